/* Stage linking: turns each stage's compiled container into what a program
 * keeps and the draw code uses. The program of each stage is chosen among
 * the compiled variants and uploaded with its program descriptor; the
 * varyings of consecutive stages are matched output to input; per-stage
 * facts (vertex input types, tessellation, geometry and compute parameters,
 * storage-block sizes) are gathered; a program without a pipeline layout
 * gets resource layouts built from its symbols. Everything permanent comes
 * from the program's allocator, intermediate lists from the scratch one.
 *
 * Containers of format 4 may come from a pipeline cache the application
 * loaded, so every index read from a tree is checked before it is used: a
 * tree that does not hold together fails the link with status 3. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

/* FSHA flag and variant bits the link reads. */
enum : uint32_t {
    // Tested against fsha.flags, whereas the VARIANT bits below are tested against fsha.variant.
    // The two words are separate, so a bit of one must not be looked for in the other.
    VKPP_FLAG_AUX_SHADER = 1u << 29,     /* a pilot program */
    VKPP_VARIANT_ATTRIBUTE = 0x1,
    VKPP_VARIANT_GEOMETRY_COUNT = 0x4,
    VKPP_VARIANT_PILOT = 0x80,
    VKPP_VARIANT_POSITION = 0x100,
};

// VKPP_SLOT_BYTES is the unit handed to the slot counting for resource tables, whose member
// offsets are in bytes; interface tables pass VKP_SLOT_UNIT_LOCATIONS instead.
enum : uint32_t { VKPP_NO_ADDRESS = 0xFFFFFFFFu, VKPP_SLOT_BYTES = 16u };

// Indexed by stage number. The order matters twice: vkpp_choose_programs looks up a stage's code
// here, and vkp_program_record_build walks the array to find the first main program in stage
// order.
const uint8_t vkpp_main_code[6] = { VKP_CODE_VERTEX, VKP_CODE_TESS_CONTROL,
                                    VKP_CODE_TESS_EVALUATION, VKP_CODE_GEOMETRY,
                                    VKP_CODE_FRAGMENT, VKP_CODE_COMPUTE };
// Indexed by stage number like vkpp_main_code, so the two must stay in step.
const uint8_t vkpp_pilot_code[6] = { VKP_CODE_VERTEX_PILOT, VKP_CODE_TESS_CONTROL_PILOT,
                                     VKP_CODE_TESS_EVALUATION_PILOT, VKP_CODE_GEOMETRY_PILOT,
                                     VKP_CODE_FRAGMENT_PILOT, VKP_CODE_COMPUTE_PILOT };

/* ---- Symbols -------------------------------------------------------------- */

/* The location a symbol's address word names; -1 when it is unused. */
int32_t symbol_location(const cmpbe_chunk_SYMB &s)
{
    // This test must come first: the marker has a nonzero upper half and would otherwise be read
    // as location 0xFFFF.
    if (s.address == VKPP_NO_ADDRESS)
        return -1;
    // A nonzero upper half wins, and the lower half counts only when the upper one is zero. So
    // 0x00090010 gives 9, with 0x10 left as an offset, while 0x00000005 gives 5.
    return (s.address >> 16) ? static_cast<int32_t>(s.address >> 16)
                             : static_cast<int32_t>(s.address & 0xFFFF);
}

/* Bytes of one value of a type, as a trailing array's element takes them. */
uint64_t type_bytes(const cmpbe_chunk_TYPE *t)
{
    // The members of a type act as alternatives, one pointer per kind of type, so the first that
    // is set decides and the order of the tests has no deeper meaning.
    if (t->tpge)
        return t->tpge->stride;
    if (t->tpst)
        return t->tpst->stride;
    if (t->tpma)
        return (uint64_t)t->tpma->major_stride * t->tpma->nof_columns;
    // Arrays multiply through their nesting: 3 elements of an array of 4 values with stride 16
    // give 3 * 4 * 16 = 192 bytes. The product is formed in 64 bits.
    if (t->tpar)
        return (uint64_t)t->tpar->array_size * type_bytes(&t->tpar->element_type);
    if (t->tpib)
        return t->tpib->stride;
    // A type with none of the known descriptions has size 0 rather than being an error.
    return 0;
}

/* The compiler's scalar type codes: what must agree across an interface. */
uint8_t type_code(const cmpbe_chunk_TYPE *t)
{
    // A matrix is judged by its column type. Arrays, structures and blocks have no scalar type of
    // their own and give 0, which callers must not take for a real code.
    const cmpbe_chunk_TPGE *g = t->tpge ? t->tpge : t->tpma ? &t->tpma->column_type : nullptr;
    if (!g)
        return 0;
    uint8_t code = 0;
    switch (g->scalar_type) {
    case 1: code = g->scalar_size == 1 ? 0x1E : 0x20; break;   /* half, float */
    case 2: code = 0x1F; break;                                 /* signed */
    case 3: code = 0x22; break;                                 /* unsigned */
    case 4: code = 0x21; break;                                 /* bool */
    default: return 0;
    }
    // Bit 0x40 keeps matrices apart from vectors of the same scalar: a float vector is 0x20, a
    // float matrix 0x60. The interface match compares the codes for equality, so a matrix does not
    // pair with a vector.
    return t->tpma ? static_cast<uint8_t>(code | 0x40) : code;
}

uint8_t type_components(const cmpbe_chunk_TYPE *t)
{
    // For a matrix this is the height of a column, not the number of columns, which
    // vkpp_add_varying stores separately.
    if (t->tpge)
        return t->tpge->vector_size;
    if (t->tpma)
        return t->tpma->column_type.vector_size;
    return 0;
}

/* The kind of a varying of built-in `semantics`; `flags` are its symbol's. */
uint8_t varying_kind(uint32_t semantics, uint32_t flags)
{
    // The kinds are this linker's own numbering, and other functions here test them as plain
    // numbers. Kinds 1 and 2 are user variables, matched by location or name; 3 and 6 are what
    // gl_Position and gl_PointSize are looked up as. Kind 0 is not produced here: the matcher
    // assigns it to records it takes out of matching.
    switch (semantics) {
    case 0: return (flags & 0x40) ? 2 : 1;       /* per-patch variables: kind 2 */
    case 0x46: return 3;
    case 0x47: return 6;
    case 0x40: return 4;
    case 0x41: return 5;
    case 0x21: return 13;
    case 0x27: return 9;
    case 0x29: return 7;
    case 0x2A: return 8;
    case 0x37: return 15;
    case 0x3A: return 16;
    case 0x3B: return 14;
    case 0x3C: return 11;
    case 0x3D: return 12;
    case 0x3E: return 10;
    case 0x3F: return 17;
    // All remaining built-ins share kind 18, so the matcher cannot tell them apart from one
    // another.
    default: return 18;
    }
}

const cmpbe_chunk_CMMN *stage_common(const cmpbe_chunk_QCF2 *root, uint32_t stage)
{
    // Returns null both for an unknown stage and for a container that lacks the chunk of the stage
    // asked for. vkp_link_stage refuses null, and the later functions use the stage's chunk
    // without a further test on the strength of that.
    switch (stage) {
    case VKP_STAGE_VERTEX: return root->cver ? &root->cver->cmmn : nullptr;
    case VKP_STAGE_TESS_CONTROL: return root->ctsc ? &root->ctsc->cmmn : nullptr;
    case VKP_STAGE_TESS_EVALUATION: return root->ctse ? &root->ctse->cmmn : nullptr;
    case VKP_STAGE_GEOMETRY: return root->cgeo ? &root->cgeo->cmmn : nullptr;
    case VKP_STAGE_FRAGMENT: return root->cfra ? &root->cfra->cmmn : nullptr;
    case VKP_STAGE_COMPUTE: return root->ccom ? &root->ccom->cmmn : nullptr;
    default: return nullptr;
    }
}

/* ---- Growable scratch lists ------------------------------------------------ */

/* No stage has more varyings than locations; more means a broken tree. */
enum : uint32_t { VKPP_MAX_VARYINGS = 0x10000u, VKPP_MAX_INDEX = 0xFFFFu, VKPP_MAX_DEPTH = 16u };

int list_push(vkp_varying_list *list, vkp_tracking_allocator *scratch, const vkp_varying &v)
{
    // The limit is tested before growth. Capacities run 64, 128 and so on up to 65536, which is
    // exactly the limit, so the doubling cannot overflow.
    if (list->count == VKPP_MAX_VARYINGS)
        return VKP_ERROR_FAILED;
    if (list->count == list->capacity) {
        const uint32_t capacity = list->capacity ? 2 * list->capacity : 64;
        auto *items = static_cast<vkp_varying *>(
            vkp_tracking_allocator_alloc_host(scratch, capacity * sizeof(vkp_varying), 8));
        if (!items)
            return VKP_ERROR_HOST_MEMORY;
        // An empty list has a null items pointer, which must not be given to memcpy.
        if (list->count)
            memcpy(items, list->items, list->count * sizeof(vkp_varying));
        list->items = items;        /* the old array dies with the scratch allocator */
        list->capacity = capacity;
    }
    list->items[list->count++] = v;
    return VKP_OK;
}

} // namespace

// Pairs a built program with the code that is its index in the summary's program table.
struct vkpp_chosen {
    vkp_stage_program *program;
    uint8_t code;
};

// What one stage contributes to the link. vkp_link_stage sets root and common, the varying lists
// grow in scratch memory, and chosen lists the programs in the order they were built. All of it
// starts zeroed, so an absent stage has a null common and empty lists.
struct vkpp_stage_state {
    vkp_varying_list inputs;
    vkp_varying_list outputs;
    vkpp_chosen chosen[3];
    uint32_t chosen_count;
    const cmpbe_chunk_QCF2 *root;
    const cmpbe_chunk_CMMN *common;
};

// The state shared by all stages of one link. At most one of maps and own_maps is set: own_maps is
// used when the environment supplies no maps. stage_mask gains a stage's bit once a program of
// that stage has been built.
struct vkp_link_state {
    vkp_device_backend *backend;
    vkp_tracking_allocator *allocator;
    vkp_tracking_allocator *scratch;
    const vkp_stage_resource_maps *maps;
    vkp_stage_resource_maps *own_maps;
    vkp_resource_layout *own_layouts;
    vkp_link_capture *capture;
    const vkp_xfb_description *xfb;
    uint32_t mode;
    vkpp_stage_state stages[6];
    uint32_t stage_mask;
    vkp_program_facts facts;
    uint32_t storage_buffer_entries;
    uint32_t geometry_present; /* the pipeline has a geometry stage */
};

/* ---- Symbol helpers ---------------------------------------------------------- */

uint32_t vkp_symbol_slot_count(const cmpbe_chunk_TYPE *type, uint32_t unit)
{
    // Array sizes multiply, so nested arrays of a broken tree could exceed 32 bits. The product is
    // taken in 64 bits and clamped, which keeps the result large enough to be refused by the range
    // checks. An array of size 0 takes no slots.
    if (type->tpar) {
        const uint64_t slots = (uint64_t)type->tpar->array_size *
                               vkp_symbol_slot_count(&type->tpar->element_type, unit);
        return slots > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(slots);
    }
    // One slot per column, whatever the unit and the column height.
    if (type->tpma)
        return type->tpma->nof_columns;
    const cmpbe_chunk_TPSE *members = nullptr;
    uint32_t count = 0;
    if (type->tpst) {
        members = type->tpst->tpse;
        count = type->tpst->nof_members;
    } else if (type->tpib && unit == VKP_SLOT_UNIT_LOCATIONS) {
        members = type->tpib->tpse;
        count = type->tpib->nof_members;
    } else {
        // The block test above depends on the unit: as a stage interface a block spreads over the
        // locations of its members, as a resource it is one binding whatever its size.
        return 1;                   /* a basic type, or a block bound as one resource */
    }
    // Takes the furthest end of any member rather than that of the last, so the members need not
    // be in offset order. With a unit of 16, a vector at offset 0 and a 4-column matrix at offset
    // 16 end at 16 + 4 * 16 = 80, which makes 5 slots.
    uint64_t end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = members[i].offset +
            (uint64_t)vkp_symbol_slot_count(&members[i].type, unit) * unit;
        if (e > end)
            end = e;
    }
    // Rounds up, so a partly used last slot counts as a whole one. A unit of 0 gives 0 instead of
    // a division by zero.
    const uint64_t slots = unit ? (end + unit - 1) / unit : 0;
    return slots > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(slots);
}

int32_t vkp_symbol_table_highest_index(const cmpbe_chunk_SSYM *table, uint32_t unit,
                                       uint32_t uniforms_only)
{
    // Starts at -1, which is also the result for a table without used symbols; callers add one to
    // get a count, so an empty table becomes 0.
    int64_t highest = -1;
    for (uint32_t i = 0; i < table->count; ++i) {
        const cmpbe_chunk_SYMB &s = table->symb[i];
        const int32_t location = symbol_location(s);
        // With uniforms_only set, buffers below VKP_INTERNAL_UNIFORM_BUFFERS are left out, so the
        // result is either -1 or at least that constant. vkpp_own_layout subtracts the constant
        // and relies on this.
        if (location < 0 || (uniforms_only && location < (int32_t)VKP_INTERNAL_UNIFORM_BUFFERS))
            continue;
        // In uniform mode the location is a buffer number, so a symbol counts as one slot however
        // large it is.
        const uint32_t slots = uniforms_only ? 1 : vkp_symbol_slot_count(&s.type, unit);
        // A symbol of zero slots still occupies its own location. An array of 4 samplers at
        // location 2 gives 2 + 4 - 1 = 5.
        const int64_t top = (int64_t)location + (slots ? slots : 1) - 1;
        if (top > highest)
            highest = top;
    }
    // The running maximum is 64 bits wide because a clamped slot count plus a location does not
    // fit in 32 bits.
    return highest > INT32_MAX ? INT32_MAX : static_cast<int32_t>(highest);
}

/* ---- Varyings -------------------------------------------------------------- */

static int vkpp_add_varying(vkp_varying_list *list, vkp_tracking_allocator *scratch,
                            const cmpbe_chunk_SYMB &s, const cmpbe_chunk_TYPE *type,
                            int32_t index, int32_t element, const char *member,
                            uint32_t semantics, uint32_t input_side, uint32_t slot)
{
    // Exactly one of output_index and input_index is set here; the other stays -1, meaning no
    // partner yet. The matcher later fills in the input index of an output that finds its
    // consumer.
    vkp_varying v = {};
    v.kind = varying_kind(semantics, s.flags);
    v.output_index = input_side ? -1 : index;
    v.input_index = input_side ? index : -1;
    v.array_element = element;
    /* An element or member is matched at its own location, `slot`
     * locations past its variable's. */
    v.location = (s.flags & 0x2) ? s.location + (int32_t)slot : -1;
    // The outermost array size of the variable, taken from the symbol and not from the walked
    // type, so each element's record carries it. 0 means that the variable is no array.
    v.size_code = s.type.tpar ? static_cast<int32_t>(s.type.tpar->array_size) : 0;
    // name and member point into the container and are not copied; vkp_program_record_build makes
    // the lasting copies. A missing name becomes an empty string, so later string calls need no
    // null test.
    v.name = s.name.data ? reinterpret_cast<const char *>(s.name.data) : "";
    v.member = member;
    // -1 means not captured. vkp_link_bind_transform_feedback replaces it, and the matcher keeps
    // captured outputs unchanged on that sign.
    v.xfb_buffer = -1;
    v.type_code = type_code(type);
    v.precision = type->tpge ? type->tpge->precision
                             : type->tpma ? type->tpma->column_type.precision : 0;
    v.components = type_components(type);
    v.component = type->tpge ? type->tpge->component : 0;
    v.columns = type->tpma ? static_cast<uint8_t>(type->tpma->nof_columns) : 1;
    return list_push(list, scratch, v);
}

/* The records of one value of `type`, `slot` locations past its
 * variable's (at `base`, or -1 without an address): a vector or matrix is
 * one record; an array's elements and a structure's or block's members
 * are each walked at their own locations (a stage interface lays them out
 * in locations, not bytes), a member of its own kind when it is a
 * built-in, as the members of gl_in are. `element` and `member` name the
 * outermost element and member the walk went through. */
static int vkpp_add_varyings(vkp_varying_list *list, vkp_tracking_allocator *scratch,
                             const cmpbe_chunk_SYMB &s, const cmpbe_chunk_TYPE *type, int32_t base,
                             uint64_t slot, int32_t element, const char *member, uint32_t semantics,
                             uint32_t input_side, uint32_t depth)
{
    // Bounds the recursion and both the slot and the final index, so a broken tree cannot exhaust
    // the stack. It also makes the narrowing casts of slot at the end of this function lossless. A
    // base of -1 skips the address test and leaves the slot limit.
    if (depth > VKPP_MAX_DEPTH || slot > VKPP_MAX_INDEX ||
        (base >= 0 && (uint64_t)base + slot > VKPP_MAX_INDEX))
        return VKP_ERROR_FAILED;
    if (type->tpar) {
        const cmpbe_chunk_TYPE *inner = &type->tpar->element_type;
        // Without this limit a huge array whose elements produce no record would keep the loop
        // running, since list_push could not stop it.
        if (type->tpar->array_size > VKPP_MAX_VARYINGS)
            return VKP_ERROR_FAILED;
        const uint32_t slots = vkp_symbol_slot_count(inner, VKP_SLOT_UNIT_LOCATIONS);
        int status = VKP_OK;
        // Each element starts a whole element's slots after the one before: for an array of
        // 4-column matrices, element 2 lies at slot + 8. Only an array at depth 0 sets the element
        // number; deeper ones hand on the number they were given. An array of size 0 adds nothing
        // and succeeds.
        for (uint32_t e = 0; e < type->tpar->array_size && status == VKP_OK; ++e)
            status = vkpp_add_varyings(list, scratch, s, inner, base, slot + (uint64_t)e * slots,
                                       depth ? element : (int32_t)e, member, semantics, input_side,
                                       depth + 1);
        return status;
    }
    if (type->tpst || type->tpib) {
        const cmpbe_chunk_TPSE *members = type->tpst ? type->tpst->tpse : type->tpib->tpse;
        const uint32_t count = type->tpst ? type->tpst->nof_members : type->tpib->nof_members;
        int status = VKP_OK;
        for (uint32_t m = 0; m < count && status == VKP_OK; ++m) {
            const char *name = members[m].name.data
                                   ? reinterpret_cast<const char *>(members[m].name.data)
                                   : "";
            // The member's offset is added to slot directly, so interface types must carry offsets
            // in locations. A member without semantics of its own inherits those of its parent, so
            // members of a user block remain user variables.
            status = vkpp_add_varyings(list, scratch, s, &members[m].type, base,
                                       slot + members[m].offset, element, depth ? member : name,
                                       members[m].semantics ? members[m].semantics : semantics,
                                       input_side, depth + 1);
        }
        return status;
    }
    // A vector or matrix ends the walk here. The index becomes -1 when the symbol has no address,
    // and the matcher drops outputs and inputs whose index is negative, except captured outputs.
    return vkpp_add_varying(list, scratch, s, type, base < 0 ? -1 : base + (int32_t)slot, element,
                            member, semantics, input_side, (uint32_t)slot);
}

// Appends to the list and does not clear it. Symbols without an address are recorded too:
// transform feedback may name an output that no program address was given to. On failure the list
// keeps what was added so far.
int vkp_link_collect_varyings(vkp_varying_list *list, vkp_tracking_allocator *scratch,
                              const cmpbe_chunk_SSYM *table, uint32_t input_side)
{
    for (uint32_t i = 0; i < table->count; ++i) {
        const cmpbe_chunk_SYMB &s = table->symb[i];
        const int status = vkpp_add_varyings(list, scratch, s, &s.type, symbol_location(s), 0, -1,
                                             nullptr, s.semantics, input_side, 0);
        if (status != VKP_OK)
            return status;
    }
    return VKP_OK;
}

/* A capture name: the variable, then an optional "[n]" (no leading zeros)
 * or ".member". */
static bool vkpp_xfb_name_matches(const char *want, const vkp_varying &v)
{
    // Compares the variable's name as a prefix, then lets the rest of the wanted name decide. For
    // a variable "foo", the name "foobar" passes the prefix test but is refused below because "b"
    // is neither the end, "." nor "[".
    const size_t length = strlen(v.name);
    if (strncmp(want, v.name, length) != 0)
        return false;
    const char *rest = want + length;
    // A bare name matches a record that is neither an array element nor a member.
    if (*rest == 0)
        return v.array_element < 0 && !v.member;
    if (*rest == '.')
        return v.member && strcmp(rest + 1, v.member) == 0;
    if (*rest != '[' || v.array_element < 0)
        return false;
    ++rest;
    // "[0]" is accepted while "[01]" is refused, so each element has a single spelling.
    if (*rest == '0' && rest[1] != ']')
        return false;
    uint64_t n = 0;
    const char *digits = rest;
    // The loop stops once n exceeds INT32_MAX, so the 64-bit value cannot wrap on a long run of
    // digits. What is left is then a digit and not "]", or a number no element has, and the match
    // fails either way.
    while (*rest >= '0' && *rest <= '9' && n <= INT32_MAX)
        n = n * 10 + static_cast<uint64_t>(*rest++ - '0');
    // Refuses "[]" because no digit was consumed, and also refuses text after the bracket.
    return rest != digits && rest[0] == ']' && rest[1] == 0 && n == (uint64_t)v.array_element;
}

int vkp_link_bind_transform_feedback(const vkp_xfb_description *xfb, vkp_varying_list *outputs)
{
    // The next free byte of each buffer. In interleaved mode only entry 0 is used, so the captures
    // follow one another in the order of the names.
    int32_t offsets[64] = {};
    for (uint32_t n = 0; n < xfb->name_count; ++n) {
        const char *name = xfb->names[n];
        const uint8_t kind = strcmp(name, "gl_Position") == 0    ? 3
                             : strcmp(name, "gl_PointSize") == 0 ? 6
                                                                 : 1;
        // With separate buffers the n-th name goes to buffer n, which limits such a description to
        // 64 names; interleaved captures are not limited by this test.
        const uint32_t buffer = xfb->separate ? n : 0;
        if (buffer >= 64)
            return VKP_ERROR_FAILED;
        vkp_varying *match = nullptr;
        for (uint32_t i = 0; i < outputs->count && !match; ++i) {
            // The first fitting output wins. User names go through the name matcher, while the two
            // built-ins are found by kind alone.
            vkp_varying &v = outputs->items[i];
            if (kind == 1 ? (v.kind == 1 || v.kind == 2) && vkpp_xfb_name_matches(name, v)
                          : v.kind == kind)
                match = &v;
        }
        if (!match)
            return VKP_ERROR_FAILED;
        // Set along with the buffer so that the captured value keeps its precision:
        // vkp_link_match_interfaces does not lower that of a record with a capture buffer.
        match->precision = 5;
        match->xfb_buffer = static_cast<int32_t>(buffer);
        match->xfb_offset = offsets[buffer];
        // Captures are packed at 4 bytes a component. Interleaved, a 3-component vector at offset
        // 0 puts the next capture at offset 12.
        offsets[buffer] += 4 * match->components;
    }
    return VKP_OK;
}

/* Whether a consumer of stage `to` takes outputs of `kind` from `from`. */
static bool vkpp_consumer_refuses(uint32_t from, uint32_t to, uint8_t kind)
{
    // True means refused: the matcher then turns the output into kind 0, which no input can pair
    // with. The cases are tested from specific to general, so the vertex pairs come before the
    // test for a vertex producer alone, and the order must be kept.
    if (from == VKP_STAGE_VERTEX &&
        (to == VKP_STAGE_TESS_CONTROL || to == VKP_STAGE_GEOMETRY))
        return kind == 4 || kind == 5 || kind == 6 || kind == 13;
    if (from == VKP_STAGE_VERTEX && to == VKP_STAGE_FRAGMENT)
        return kind == 3 || kind == 6;
    if (from == VKP_STAGE_VERTEX)
        return kind == 4 || kind == 5 || kind == 6;
    // Reached for producers other than the vertex stage, since all vertex cases have returned by
    // now.
    if (to == VKP_STAGE_FRAGMENT)
        return kind == 3 || kind == 5 || kind == 6;
    return kind == 4 || kind == 5 || kind == 6;
}

int vkp_link_match_interfaces(vkp_link_matcher *m)
{
    // Works through neighbouring pairs of the stages present, in the order the caller listed them.
    // For vertex, geometry and fragment this gives two interfaces, vertex to geometry and geometry
    // to fragment. A single stage gives none.
    m->interface_count = 0;
    for (uint32_t s = 1; s < m->stage_count; ++s) {
        const uint32_t from = m->stages[s - 1], to = m->stages[s];
        const cmpbe_chunk_QCF2 *a = m->roots[s - 1], *b = m->roots[s];
        // Both sides must be compiled for the same hardware core and version and carry the same
        // common word; anything else fails the link.
        if (a->vehw.core != b->vehw.core || a->vehw.major != b->vehw.major ||
            a->vehw.minor != b->vehw.minor || m->common_words[s - 1] != m->common_words[s])
            return VKP_ERROR_FAILED;

        const vkp_varying_list *out = m->outputs[s - 1];
        const vkp_varying_list *in = m->inputs[s];
        // Enough for the worst case, where nothing matches: each output and each input contributes
        // at most one record. The two append loops below rely on it and do no bounds checks.
        const uint64_t room = (uint64_t)out->count + in->count;
        auto *merged = static_cast<vkp_varying *>(vkp_tracking_allocator_alloc_host(
            m->scratch, room ? room * sizeof(vkp_varying) : 1, 8));
        if (!merged)
            return VKP_ERROR_HOST_MEMORY;
        uint32_t count = 0;
        for (uint32_t i = 0; i < out->count; ++i) {
            vkp_varying v = out->items[i];
            // An output without an address is kept when it is captured, because transform feedback
            // still needs its record.
            if (v.output_index < 0 && v.xfb_buffer < 0)
                continue;
            // A captured output keeps its kind even if the consumer has no use for it.
            if (v.xfb_buffer < 0 && vkpp_consumer_refuses(from, to, v.kind))
                v.kind = 0;
            merged[count++] = v;
        }
        // Fixes the end of the outputs. Inputs without a partner are appended behind it, and the
        // search below stops here so that one input cannot pair with another.
        const uint32_t produced = count;

        for (uint32_t i = 0; i < in->count; ++i) {
            vkp_varying input = in->items[i];
            if (input.input_index < 0)
                continue;
            // Inputs of kind 0 skip the search and become records of their own. The kind is
            // changed in a local copy, so the stage's own list keeps what was collected.
            if (input.kind == 4 || input.kind == 5 || input.kind == 6 ||
                (input.kind == 3 && to == VKP_STAGE_FRAGMENT))
                input.kind = 0;
            else if (input.kind == 13 && from == VKP_STAGE_VERTEX &&
                     (to == VKP_STAGE_TESS_CONTROL || to == VKP_STAGE_GEOMETRY))
                input.kind = 0;
            else if (input.kind == 13 && from == VKP_STAGE_GEOMETRY)
                input.kind = 14;
            // Takes the first fitting output. User variables pair by location and component when
            // the input has a location; without one, the name, array size, element and member must
            // all agree.
            vkp_varying *match = nullptr;
            if (input.kind != 0) {
                for (uint32_t j = 0; j < produced && !match; ++j) {
                    vkp_varying &v = merged[j];
                    if (v.kind != input.kind)
                        continue;
                    if (input.kind == 1 || input.kind == 2) {
                        if (input.location >= 0 ? v.location == input.location &&
                                                      v.component == input.component
                                                : strncmp(v.name, input.name, 1024) == 0 &&
                                                      v.size_code == input.size_code &&
                                                      v.array_element == input.array_element &&
                                                      ((!v.member && !input.member) ||
                                                       (v.member && input.member &&
                                                        strncmp(v.member, input.member,
                                                                1024) == 0)))
                            match = &v;
                    } else if (v.input_index < 0) {
                        // Built-ins pair by kind alone. Requiring an output without a consumer yet
                        // makes repeated records of one kind pair off in order, the first input
                        // with the first output and so on.
                        match = &v;
                    }
                }
            }
            if (!match) {
                // An input that nothing produces is not an error: it stays in the merged list with
                // its output index at -1.
                merged[count++] = input;
                continue;
            }
            // The producer may write more components than the consumer reads, but not fewer: 4
            // feeding 3 is accepted, 3 feeding 4 fails. The scalar type must be identical.
            if (match->type_code != input.type_code || match->components < input.components)
                return VKP_ERROR_FAILED;
            // The pair takes the smaller of the two precision values. Captured outputs are exempt,
            // as their value also goes to a buffer.
            if (match->xfb_buffer < 0 && input.precision < match->precision)
                match->precision = input.precision;
            // From here on the record describes both ends, with output_index from the producer and
            // input_index from the consumer.
            match->input_index = input.input_index;
        }
        if (m->interface_count == VKP_MAX_INTERFACES)
            return VKP_ERROR_FAILED;
        m->interfaces[m->interface_count++] =
            vkp_link_interface{ static_cast<uint8_t>(from), static_cast<uint8_t>(to), count,
                                merged };
    }
    return VKP_OK;
}

/* ---- Programs ------------------------------------------------------------- */

/* The result's program flags from the container's flag and variant words. */
static uint32_t vkpp_program_flags(const cmpbe_chunk_EBIN &e, uint32_t common_word)
{
    // Each pair is the result's bit followed by the container's bit. The entry { 0, 18 } moves bit
    // 18 of the container's word to bit 0 of the result, so a container word of 1 << 18 yields 1.
    // Bits not listed are dropped.
    static const uint8_t from[][2] = { { 0, 18 }, { 1, 2 },  { 2, 4 },  { 3, 0 },
                                       { 4, 3 },  { 5, 5 },  { 6, 20 }, { 7, 16 },
                                       { 8, 6 },  { 9, 1 },  { 10, 21 }, { 13, 10 } };
    const uint32_t f = e.fsha.flags;
    uint32_t flags = 0;
    for (const auto &m : from)
        flags |= ((f >> m[1]) & 1u) << m[0];
    // The variant bits and the other facts go to result bits 11, 12 and 15 to 17, which the table
    // above leaves free.
    if (e.fsha.variant & 0x100)
        flags |= 1u << 11;
    if (e.fsha.variant & 0x1)
        flags |= 1u << 12;
    if (common_word == 1)
        flags |= 1u << 15;
    if (e.ktne && e.ktne->allow_forward_pixel_kill)
        flags |= 1u << 16;
    // Marks that the optional chunk is absent, which sets that case apart from a chunk whose
    // forward pixel kill is off.
    if (!e.ktne)
        flags |= 1u << 17;
    return flags;
}

static uint16_t vkpp_preload_word(const cmpbe_chunk_EBIN &e)
{
    // The first descriptor present supplies the word, tested in the order compute, fragment,
    // vertex. A program with none of them has a preload word of 0.
    if (!e.ktne)
        return 0;
    if (e.ktne->spdc)
        return e.ktne->spdc->preload_compute;
    if (e.ktne->spdf)
        return e.ktne->spdf->preload_fragment;
    if (e.ktne->spdv)
        return e.ktne->spdv->preload_vertex;
    return 0;
}

/* Uploads the code and makes the record of its address. */
static int vkpp_upload_program(vkp_link_state *st, const cmpbe_chunk_EBIN &e, uint64_t **binary,
                               uint64_t **second_entry)
{
    *binary = nullptr;
    *second_entry = nullptr;
    // Stays 0 for a program without code. Such a program still gets an address record, holding 0,
    // so later users find a record in either case.
    uint64_t address = 0;
    // Allocates GPU memory, maps it, copies the code and unmaps it again before the address is
    // handed out. An early return frees nothing here, because the memory belongs to the tracking
    // allocator.
    if (e.objc.size) {
        cmem_hmem_handle handle;
        const int status = vkp_tracking_allocator_alloc_code(st->allocator, e.objc.size, 128,
                                                             &handle);
        if (status != VKP_OK)
            return status;
        cmem_mapping mapping = {};
        void *cpu = vkp_tracking_allocator_map_gpu(st->allocator, &handle, &mapping);
        if (!cpu)
            return VKP_ERROR_GPU_MEMORY;
        memcpy(cpu, e.objc.data, e.objc.size);
        vkp_tracking_allocator_unmap_gpu(st->allocator, &mapping);
        address = handle.gpu_va;
    }
    int status = vkp_program_binary_record_create(binary, address, e.objc.data, st->allocator);
    if (status == VKP_OK && e.vlkn && e.vlkn->offset_first_sw_blend && address) {
        // The second entry is an address inside the same code, so its offset must lie below the
        // code size; with 256 bytes of code, 255 passes and 256 fails.
        if (e.vlkn->offset_first_sw_blend >= e.objc.size)
            return VKP_ERROR_FAILED;
        status = vkp_program_binary_record_create(
            second_entry, address + e.vlkn->offset_first_sw_blend, e.objc.data, st->allocator);
    }
    return status;
}

/* One program part of a compile result: uploads the code. */
static int vkpp_fill_part(vkp_link_state *st, const vkpp_stage_state &stage,
                          const cmpbe_chunk_EBIN &e, vkp_program_part *part,
                          uint64_t **second_entry)
{
    // Guards the subtraction for second_size below, which is unsigned and would wrap. With
    // tls_size 96 and offset 32 the part gets a local size of 32 and a second size of 64.
    if (e.fsha.offset > e.fsha.tls_size)
        return VKP_ERROR_FAILED;
    uint64_t *binary = nullptr;
    const int status = vkpp_upload_program(st, e, &binary, second_entry);
    if (status != VKP_OK)
        return status;
    part->binary = binary;
    part->code_size = e.objc.size;
    part->registers = e.fsha.nof_reg;
    part->preload_count = e.fsha.nof_rmu;
    part->local_size = e.fsha.offset;
    part->second_size = e.fsha.tls_size - e.fsha.offset;
    part->flags = vkpp_program_flags(e, stage.common->vela.lang);
    part->preload_word = vkpp_preload_word(e);
    // The fragment properties are optional; without the chunk the pointer stays null, since the
    // caller zeroed the result.
    if (e.ktne && e.ktne->pdsc) {
        auto *p = static_cast<vkp_fragment_properties *>(
            vkp_tracking_allocator_alloc_host(st->allocator, sizeof(vkp_fragment_properties), 2));
        if (!p)
            return VKP_ERROR_HOST_MEMORY;
        *p = vkp_fragment_properties{ e.ktne->pdsc->varying0, e.ktne->pdsc->varying1,
                                      e.ktne->pdsc->primary_shader_wait };
        part->fragment_properties = p;
    }
    return VKP_OK;
}

/* The preload list of a program: ranges of its uniforms, or the two special
 * entries. */
static int vkpp_preload_entries(vkp_link_state *st, const cmpbe_chunk_CMMN &common,
                                const cmpbe_chunk_EBIN &e, vkp_stage_compile_result *r)
{
    r->preload_entry_count = e.nof_rloc;
    // An empty list is valid and leaves the entry pointer null.
    if (!e.nof_rloc)
        return VKP_OK;
    r->preload_entries = static_cast<vkp_preload_entry *>(vkp_tracking_allocator_alloc_host(
        st->allocator, (size_t)e.nof_rloc * sizeof(vkp_preload_entry), 8));
    if (!r->preload_entries)
        return VKP_ERROR_HOST_MEMORY;
    for (uint32_t i = 0; i < e.nof_rloc; ++i) {
        const cmpbe_chunk_RLOC &l = e.rloc[i];
        vkp_preload_entry &p = r->preload_entries[i];
        // Two reserved symbol indices come before the table lookup, as they name no uniform. They
        // are stored as buffers -2 and -1, which no ordinary entry can have, because a 16-bit
        // shift result is not negative.
        if (l.sym_idx == 0xFFFE) {
            p = vkp_preload_entry{ -2, l.uni_offset, l.reg_offset, 2 };
        } else if (l.sym_idx == 0xFFFF) {
            // Here size does not hold a length but the upper part of the offset: uni_offset 16
            // with size 1 gives 65536 + 16 = 65552. The length is fixed at 4.
            p = vkp_preload_entry{ -1, l.uni_offset + 65536u * l.size, l.reg_offset, 4 };
        } else {
            if (l.sym_idx >= common.suni.count)
                return VKP_ERROR_FAILED;
            // Splits the symbol's address into buffer and byte offset. With the word 0x00080020
            // and uni_offset 16 the entry reads buffer 8 at offset 0x20 + 16 = 48. Unlike
            // symbol_location, this does not fall back on the lower half when the upper one is
            // zero.
            const uint32_t word = common.suni.symb[l.sym_idx].address;
            p = vkp_preload_entry{ static_cast<int32_t>(word >> 16), l.uni_offset + (word & 0xFFFF),
                                   l.reg_offset, l.size };
        }
    }
    return VKP_OK;
}

/* The render targets of a fragment program, from its blend information. */
static void vkpp_fragment_targets(const cmpbe_chunk_QCF2 *root, const cmpbe_chunk_EBIN &e,
                                  const uint64_t *second_entry, vkp_stage_compile_result *r)
{
    // Sets defaults for all targets first, so those that the program does not mention end with no
    // return offset. All targets share the one second entry, which is null when the program has
    // none.
    for (auto &t : r->targets) {
        t.blend_binary = second_entry;
        t.return_offset = VKP_NO_INDEX;
    }
    const cmpbe_chunk_SPDf *f = e.ktne ? e.ktne->spdf : nullptr;
    for (uint32_t i = 0; f && i < f->rt_count; ++i) {
        const uint32_t rt = f->rt_index[i];
        // Target numbers come from the container and index an array of eight, so larger ones are
        // skipped instead of written past its end.
        if (rt >= 8)
            continue;
        const uint32_t type = f->type[i], size = f->size[i];
        // The code combines type and size: type 2 with sizes 1 to 3 gives 3 to 5, type 3 gives 6
        // to 8, and type 1 with sizes 2 and 3 gives 1 and 2. Any other combination stays 0.
        uint8_t code = 0;
        if (type == 2 && size >= 1 && size <= 3)
            code = static_cast<uint8_t>(2 + size);
        else if (type == 3 && size >= 1 && size <= 3)
            code = static_cast<uint8_t>(5 + size);
        else if (type == 1 && (size == 2 || size == 3))
            code = static_cast<uint8_t>(size - 1);
        r->targets[rt].conversion = code;
        r->targets[rt].return_offset = f->return_addr[i];
    }
    const cmpbe_chunk_AINF *alpha = root->cfra ? root->cfra->alpha_info : nullptr;
    for (uint32_t i = 0; alpha && i < alpha->count; ++i) {
        const cmpbe_chunk_ACHN &c = alpha->achn[i];
        if (c.rt >= 8)
            continue;
        // Kinds 1 and 2 are stored as they are, kind 6 is translated, and others leave the
        // target's value untouched.
        if (c.kind == 1 || c.kind == 2)
            r->targets[c.rt].blend_kind = static_cast<uint8_t>(c.kind);
        else if (c.kind == 6)
            r->targets[c.rt].blend_kind = VKP_STAGE_FRAGMENT;
    }
}

// Builds one program of a stage from the compiled variant at `index`, with an optional second
// variant folded into the same program; a negative `secondary` means none. The caller has to pass
// an index below nof_ebin. Errors return at once and leave the memory to the allocator.
static int vkpp_build_stage_program(vkp_link_state *st, uint32_t stage, uint32_t index,
                                    int32_t secondary, uint8_t code)
{
    vkpp_stage_state &s = st->stages[stage];
    const cmpbe_chunk_CMMN &common = *s.common;
    const cmpbe_chunk_EBIN &e = common.ebin[index];
    vkp_stage_compile_result r = {};
    r.stage_code = code;
    uint64_t *second_entry = nullptr;
    int status = vkpp_fill_part(st, s, e, &r.main, &second_entry);
    if (status == VKP_OK && secondary >= 0) {
        // The second variant's own second entry is not kept: the targets take the one of the main
        // variant.
        uint64_t *unused = nullptr;
        r.has_secondary = 1;
        status = vkpp_fill_part(st, s, common.ebin[secondary], &r.secondary, &unused);
    }
    if (status == VKP_OK)
        status = vkpp_preload_entries(st, common, e, &r);
    if (status != VKP_OK)
        return status;
    // The other stages have no targets, but their entries still need VKP_NO_INDEX, because the
    // zero from the initialisation would read as a real offset.
    if (stage == VKP_STAGE_FRAGMENT)
        vkpp_fragment_targets(s.root, e, second_entry, &r);
    else
        for (auto &t : r.targets)
            t.return_offset = VKP_NO_INDEX;

    // One sampler table stands for textures and samplers alike, so both classes get the same
    // highest index.
    const int32_t samplers = vkp_symbol_table_highest_index(&common.ssmp, VKPP_SLOT_BYTES, 0);
    r.highest[VKP_HIGHEST_SAMPLER] = samplers;
    r.highest[VKP_HIGHEST_TEXTURE] = samplers;
    r.highest[VKP_HIGHEST_IMAGE] = vkp_symbol_table_highest_index(&common.simg, VKPP_SLOT_BYTES, 0);
    r.highest[VKP_HIGHEST_UNIFORM] =
        vkp_symbol_table_highest_index(&common.suni, VKPP_SLOT_BYTES, 1);
    r.highest[VKP_HIGHEST_INPUT] =
        vkp_symbol_table_highest_index(&common.sinp, VKP_SLOT_UNIT_LOCATIONS, 0);
    r.highest[VKP_HIGHEST_OUTPUT] =
        vkp_symbol_table_highest_index(&common.sout, VKP_SLOT_UNIT_LOCATIONS, 0);
    // Without the link chunk the program is taken to use no descriptor sets.
    r.used_sets = e.vlkn ? e.vlkn->used_set_bitmask : 0;

    auto *program = static_cast<vkp_stage_program *>(
        vkp_tracking_allocator_alloc_host(st->allocator, sizeof(vkp_stage_program), 8));
    if (!program)
        return VKP_ERROR_HOST_MEMORY;
    memset(program, 0, sizeof(*program));
    status = vkp_stage_program_build(program, &r, st->allocator);
    if (status != VKP_OK)
        return status;
    // chosen has room for three programs, enough for a pilot, the main one and the geometry count
    // program.
    if (s.chosen_count == 3)
        return VKP_ERROR_FAILED;
    s.chosen[s.chosen_count++] = vkpp_chosen{ program, code };
    // Set after the program was built, so the bits in stage_mask name stages that have something
    // to run.
    st->stage_mask |= 1u << stage;
    return VKP_OK;
}

/* The first program whose variant flags hold all of `want` (exactly none
 * when `want` is 0) and, of the bits in `exact`, no others; never a pilot
 * program itself. -1 when there is none. */
static int32_t vkpp_find_program(const cmpbe_chunk_CMMN &c, uint32_t want, uint32_t exact = 0)
{
    for (uint32_t i = 0; i < c.nof_ebin; ++i) {
        const cmpbe_chunk_EBIN &e = c.ebin[i];
        if (e.fsha.flags & VKPP_FLAG_AUX_SHADER)
            continue;
        const uint32_t v = e.fsha.variant;
        // Asking for 0 means a variant word of exactly 0, since a plain mask test would accept
        // every program. For want 0x1 and exact 0x81, variant 0x1 is accepted and 0x81 is refused,
        // because its pilot bit was not asked for.
        if ((want ? (v & want) == want : v == 0) && (v & exact) == (want & exact))
            return static_cast<int32_t>(i);
    }
    return -1;
}

static int vkpp_choose_programs(vkp_link_state *st, uint32_t stage, uint32_t tess_present)
{
    // Picks the best variant the container offers, then builds its pilot, itself and, for
    // geometry, the count program. Each search falls back to a simpler variant when the preferred
    // one was not compiled; the link fails when the last fallback is missing too.
    const cmpbe_chunk_CMMN &c = *st->stages[stage].common;
    int32_t chosen = -1, count_program = -1;
    switch (stage) {
    case VKP_STAGE_VERTEX:
        if (!tess_present) {
            // Preference runs from both features together, to position alone, to pilot alone, to
            // the plain program.
            chosen = vkpp_find_program(c, VKPP_VARIANT_POSITION | VKPP_VARIANT_PILOT);
            if (chosen < 0)
                chosen = vkpp_find_program(c, VKPP_VARIANT_POSITION);
            if (chosen < 0)
                chosen = vkpp_find_program(c, VKPP_VARIANT_PILOT);
            /* Compiled beside a geometry stage, the vertex stage has neither
             * position nor pilot programs: its plain one serves. */
            if (chosen < 0)
                chosen = vkpp_find_program(c, 0);
            break;
        }
        /* With tessellation the vertex stage is an ordinary one. */
        [[fallthrough]];
    // Also reached by a vertex stage in front of tessellation, which then looks for a pilot
    // variant and after that the plain one.
    case VKP_STAGE_FRAGMENT:
    case VKP_STAGE_COMPUTE:
        chosen = vkpp_find_program(c, VKPP_VARIANT_PILOT);
        if (chosen < 0)
            chosen = vkpp_find_program(c, 0);
        break;
    case VKP_STAGE_TESS_EVALUATION:
        chosen = vkpp_find_program(c, VKPP_VARIANT_POSITION);
        /* Compiled before a geometry stage, the evaluation stage feeds that
         * stage rather than the tiler: like a vertex stage there, it has no
         * position program and its plain one serves. */
        if (chosen < 0 && st->geometry_present)
            chosen = vkpp_find_program(c, 0);
        break;
    case VKP_STAGE_GEOMETRY:
        chosen = vkpp_find_program(c, 0);
        // The count program is optional: -1 here just means that none is built, whereas a missing
        // main program is an error.
        count_program = vkpp_find_program(c, VKPP_VARIANT_GEOMETRY_COUNT);
        break;
    case VKP_STAGE_TESS_CONTROL:
        chosen = vkpp_find_program(c, 0);
        break;
    }
    if (chosen < 0)
        return VKP_ERROR_FAILED;

    const cmpbe_chunk_EBIN &e = c.ebin[chosen];
    int status = VKP_OK;
    if (e.fsha.variant & VKPP_VARIANT_PILOT) {
        /* The pilot program runs ahead of the one it serves: built first. */
        if (e.aux_idx >= c.nof_ebin)
            return VKP_ERROR_FAILED;
        status = vkpp_build_stage_program(st, stage, e.aux_idx, -1, vkpp_pilot_code[stage]);
    }
    int32_t secondary = -1;
    // A position variant needs the attribute variant beside it. The search insists on the same
    // pilot bit: position with pilot, 0x180, pairs with 0x81 and plain position, 0x100, with 0x1.
    // If there is none, the program is built without a secondary part.
    if ((stage == VKP_STAGE_VERTEX || stage == VKP_STAGE_TESS_EVALUATION) &&
        (e.fsha.variant & VKPP_VARIANT_POSITION))
        secondary = vkpp_find_program(
            c, VKPP_VARIANT_ATTRIBUTE | (e.fsha.variant & VKPP_VARIANT_PILOT),
            VKPP_VARIANT_ATTRIBUTE | VKPP_VARIANT_PILOT);
    if (status == VKP_OK)
        status = vkpp_build_stage_program(st, stage, static_cast<uint32_t>(chosen), secondary,
                                          vkpp_main_code[stage]);
    if (status == VKP_OK && count_program >= 0)
        status = vkpp_build_stage_program(st, stage, static_cast<uint32_t>(count_program), -1,
                                          VKP_CODE_GEOMETRY_COUNT);
    return status;
}

/* ---- Per-stage facts ------------------------------------------------------ */

static int vkpp_storage_block_sizes(vkp_link_state *st, uint32_t stage,
                                    const cmpbe_chunk_SSYM &blocks)
{
    // The table is indexed by location, so it must reach the highest one in use and not merely the
    // number of blocks. Blocks at locations 0 and 5 give 6 entries, of which 1 to 4 stay zero.
    const int32_t highest = vkp_symbol_table_highest_index(&blocks, VKPP_SLOT_BYTES, 0);
    if (highest < 0)
        return VKP_OK;
    const uint32_t count = static_cast<uint32_t>(highest) + 1;
    auto *table = static_cast<vkp_storage_block_size *>(vkp_tracking_allocator_alloc_host(
        st->allocator, (size_t)count * sizeof(vkp_storage_block_size), 8));
    if (!table)
        return VKP_ERROR_HOST_MEMORY;
    memset(table, 0, (size_t)count * sizeof(vkp_storage_block_size));
    for (uint32_t i = 0; i < blocks.count; ++i) {
        const cmpbe_chunk_SYMB &s = blocks.symb[i];
        const int32_t location = symbol_location(s);
        if (location < 0)
            continue;
        const cmpbe_chunk_TYPE *t = &s.type;
        // An array of blocks takes one location per element, and each element gets the same sizes.
        uint32_t elements = 1;
        if (t->tpar) {
            elements = t->tpar->array_size;
            t = &t->tpar->element_type;
        }
        vkp_storage_block_size size = {};
        if (t->tpib) {
            size.fixed_size = t->tpib->stride;
            const uint32_t n = t->tpib->nof_members;
            const cmpbe_chunk_TPSE *last = n ? &t->tpib->tpse[n - 1] : nullptr;
            // A last member declared as an array of size 0 is a run-time sized array. The fixed
            // part then ends where that array starts: with the array at offset 16 and a stride of
            // 4, fixed_size is 16 and element_size 4. Other blocks keep an element_size of 0.
            if (last && last->type.tpar && last->type.tpar->array_size == 0) {
                size.fixed_size = last->offset;
                size.element_size = static_cast<uint32_t>(type_bytes(&last->type.tpar->element_type));
            }
        }
        // The bound on count keeps the writes inside the table whatever array size the container
        // states.
        for (uint32_t e = 0; e < elements && (uint64_t)location + e < count; ++e)
            table[location + e] = size;
    }
    st->facts.storage_block_count[stage] = count;
    st->facts.storage_blocks[stage] = table;
    return VKP_OK;
}

static int vkpp_stage_facts(vkp_link_state *st, uint32_t stage, uint32_t lower_left)
{
    const cmpbe_chunk_QCF2 *root = st->stages[stage].root;
    const cmpbe_chunk_CMMN &c = *st->stages[stage].common;
    vkp_program_facts &f = st->facts;
    if (stage == VKP_STAGE_VERTEX) {
        // A first pass counts the inputs with a location, to size the array. It is an upper bound:
        // the second pass records those whose type is one of the four codes tested, and
        // vertex_input_count tells how many entries are valid.
        uint32_t listed = 0;
        for (uint32_t i = 0; i < c.sinp.count; ++i)
            listed += symbol_location(c.sinp.symb[i]) >= 0;
        if (listed) {
            f.vertex_inputs = static_cast<vkp_vertex_input_type *>(
                vkp_tracking_allocator_alloc_host(st->allocator,
                                                  listed * sizeof(vkp_vertex_input_type), 4));
            if (!f.vertex_inputs)
                return VKP_ERROR_HOST_MEMORY;
        }
        for (uint32_t i = 0; i < c.sinp.count; ++i) {
            const int32_t location = symbol_location(c.sinp.symb[i]);
            const uint8_t code = type_code(&c.sinp.symb[i].type);
            if (location < 0)
                continue;
            // Class 0 is for half and float inputs, class 1 for signed and unsigned integers.
            if (code == 0x1E || code == 0x20)
                f.vertex_inputs[f.vertex_input_count++] = { 0, (uint32_t)location };
            else if (code == 0x1F || code == 0x22)
                f.vertex_inputs[f.vertex_input_count++] = { 1, (uint32_t)location };
        }
    }
    // The chunk of the stage is known to exist, because vkp_link_stage has already refused a root
    // without it.
    const cmpbe_chunk_MTES *tess = stage == VKP_STAGE_TESS_CONTROL       ? &root->ctsc->mtes
                                   : stage == VKP_STAGE_TESS_EVALUATION ? &root->ctse->mtes
                                                                         : nullptr;
    if (tess) {
        // Zero means that the stage does not state the value. Either tessellation stage may state
        // it, so zero must not overwrite what the other one set; if both do, the evaluation stage
        // wins because it is linked later.
        if (tess->n_vertices)
            f.tess_output_vertices = tess->n_vertices;
        // Container values start at 1, the stored ones at 0, with everything from 3 up stored as
        // 2.
        if (tess->primitive_mode)
            f.tess_primitive_mode = static_cast<uint8_t>(
                tess->primitive_mode >= 3 ? 2 : tess->primitive_mode - 1);
        if (tess->vertex_spacing)
            f.tess_spacing = static_cast<uint8_t>(
                tess->vertex_spacing >= 4 ? 3 : tess->vertex_spacing - 1);
        // The origin flips the winding. Ordering 1 gives 1 with an upper-left origin and 0 with a
        // lower-left one; ordering 2 gives the opposite.
        if (tess->ordering == 1 || tess->ordering == 2)
            f.tess_vertex_order = static_cast<uint8_t>((tess->ordering == 1) ^ (lower_left != 0));
        // Combined with OR, so it is enough that one of the two stages asks for point mode.
        f.tess_point_mode |= tess->point_mode;
    }
    if (stage == VKP_STAGE_GEOMETRY) {
        static const uint8_t inputs[8] = { 0, 0, 1, 2, 3, 0, 4, 5 };
        const cmpbe_chunk_MGEO &g = root->cgeo->mgeo;
        f.geometry_invocations = g.n_invocations;
        f.geometry_max_vertices = g.max_vertices;
        f.geometry_layered = g.layered_rendering;
        // The table turns the container's mode into the stored number, for example 4 into 3 and 6
        // into 4. Modes outside the table become 0 instead of reading past its end.
        f.geometry_input = g.input_primitive_mode < 8 ? inputs[g.input_primitive_mode] : 0;
        f.geometry_output = static_cast<uint8_t>(
            g.output_primitive_mode ? g.output_primitive_mode - 1 : 0);
        if (const cmpbe_chunk_GSVC *v = root->cgeo->gsvc) {
            f.geometry_counts_present = 1;
            f.geometry_vertex_count = v->nof_vertices;
            f.geometry_primitives = v->primitives_generated;
            f.geometry_layer_count = v->nof_layers;
            if (v->nof_layers) {
                // The counts are copied because the container's memory does not outlive the link,
                // while the facts stay in the program record.
                f.geometry_index_counts = static_cast<uint32_t *>(vkp_tracking_allocator_alloc_host(
                    st->allocator, v->nof_layers * sizeof(uint32_t), 4));
                if (!f.geometry_index_counts)
                    return VKP_ERROR_HOST_MEMORY;
                memcpy(f.geometry_index_counts, v->index_counts, v->nof_layers * sizeof(uint32_t));
            }
        }
    }
    if (stage == VKP_STAGE_COMPUTE) {
        f.compute_local_memory = root->ccom->kern.workgroup_local_size;
        // Without this chunk the three sizes stay 0 from the initialisation.
        if (const cmpbe_chunk_KWGS *w = root->ccom->kern.workgroup_size) {
            f.workgroup_size[0] = w->x;
            f.workgroup_size[1] = w->y;
            f.workgroup_size[2] = w->z;
        }
    }
    return vkpp_storage_block_sizes(st, stage, c.s3bo);
}

/* ---- A program's own resource layout -------------------------------------- */

static int vkpp_own_layout(vkp_link_state *st, uint32_t stage)
{
    const cmpbe_chunk_CMMN &c = *st->stages[stage].common;
    struct view { const cmpbe_chunk_SSYM *table; uint8_t resource_class; };
    // The sampler table appears twice, so that it produces both a texture and a sampler binding
    // with the same count.
    const view views[] = { { &c.ssmp, VKP_CLASS_TEXTURE },       { &c.ssmp, VKP_CLASS_SAMPLER },
                           { &c.simg, VKP_CLASS_STORAGE_IMAGE }, { &c.s3bo, VKP_CLASS_STORAGE_BUFFER },
                           { &c.suni, VKP_CLASS_UNIFORM_BUFFER } };
    uint32_t counts[VKP_RESOURCE_CLASS_COUNT] = {};
    for (const view &v : views) {
        const bool uniforms = v.resource_class == VKP_CLASS_UNIFORM_BUFFER;
        const int32_t highest = vkp_symbol_table_highest_index(v.table, VKPP_SLOT_BYTES, uniforms);
        // Uniform indices include the internal buffers, which get bindings of their own below, so
        // they are taken off. The subtraction cannot wrap: in uniform mode a highest index that is
        // not negative is at least VKP_INTERNAL_UNIFORM_BUFFERS.
        if (highest >= 0)
            counts[v.resource_class] = static_cast<uint32_t>(highest) + 1 -
                                       (uniforms ? VKP_INTERNAL_UNIFORM_BUFFERS : 0);
    }
    /* Internal slots 0-7 that uniforms use, one binding each. */
    uint32_t internal_mask = 0;
    // A mask and not a counter, because several uniforms can live in the same internal buffer and
    // must give a single binding.
    for (uint32_t i = 0; i < c.suni.count; ++i) {
        const int32_t location = symbol_location(c.suni.symb[i]);
        if (location >= 0 && location < 8)
            internal_mask |= 1u << location;
    }
    // One binding for each internal slot in use plus one for each class with a count. This must
    // agree with the two filling loops below, which do not check the array's end.
    uint32_t total = __builtin_popcount(internal_mask);
    for (uint32_t n : counts)
        total += n ? 1 : 0;

    vkp_resource_binding *bindings = nullptr;
    if (total) {
        bindings = static_cast<vkp_resource_binding *>(
            vkp_tracking_allocator_alloc_host(st->scratch, total * sizeof(*bindings), 4));
        if (!bindings)
            return VKP_ERROR_HOST_MEMORY;
    }
    uint32_t n = 0;
    const uint32_t stage_mask = 1u << stage;
    for (const view &v : views)
        if (counts[v.resource_class]) {
            bindings[n++] = { v.resource_class, 0, counts[v.resource_class], VKP_NO_INDEX,
                              stage_mask, 0, VKP_NO_DESCRIPTOR_TYPE, nullptr };
            counts[v.resource_class] = 0;   /* one binding per class */
        }
    for (uint32_t slot = 0; slot < 8; ++slot)
        if (internal_mask & (1u << slot))
            bindings[n++] = { VKP_CLASS_INTERNAL, slot, 1, VKP_NO_INDEX, stage_mask, 0,
                              VKP_NO_DESCRIPTOR_TYPE, nullptr };
    // Each graphics stage has a layout at its own stage number and compute takes number 0.
    // vkp_link_stages computes the set number by the same rule when it adds the layouts to the
    // map, so both places must change together.
    vkp_resource_layout *layout = &st->own_layouts[stage == VKP_STAGE_COMPUTE ? 0 : stage];
    vkp_resource_layout_build(layout, bindings, n, 0, 0);
    return VKP_OK;
}

int vkp_link_stage(vkp_link_state *st, uint32_t stage, const vkp_stage_binary *binary,
                   uint32_t tess_present, uint32_t lower_left)
{
    // The per-stage arrays have six entries.
    if (stage >= 6)
        return VKP_ERROR_FAILED;
    vkpp_stage_state &s = st->stages[stage];
    const cmpbe_chunk_QCF2 *root = nullptr;
    // A container is parsed into scratch memory, a tree is used in place and must therefore stay
    // valid during the link. Any other format leaves root null and fails below.
    if (binary->format == VKP_BINARY_CONTAINER) {
        const int status = vkp_read_stage_container(binary->data, binary->size, &root, st->scratch);
        if (status != VKP_OK)
            return status;
    } else if (binary->format == VKP_BINARY_TREE) {
        root = static_cast<const cmpbe_chunk_QCF2 *>(binary->data);
    }
    if (!root)
        return VKP_ERROR_FAILED;
    s.root = root;
    s.common = stage_common(root, stage);
    if (!s.common)
        return VKP_ERROR_FAILED;
    /* Indices beyond what any stage can address mean a broken tree; the
     * tables sized by them below must not be. */
    const cmpbe_chunk_SSYM *tables[] = { &s.common->sinp, &s.common->sout, &s.common->suni,
                                         &s.common->simg, &s.common->ssmp, &s.common->s3bo };
    for (const cmpbe_chunk_SSYM *t : tables) {
        const bool interface = t == &s.common->sinp || t == &s.common->sout;
        // Limits what later code allocates from these indices: with a highest index of at most
        // 0xFFFF, a table has at most 65536 entries. It has to run before the layout, facts and
        // program steps.
        if (vkp_symbol_table_highest_index(t, interface ? VKP_SLOT_UNIT_LOCATIONS : VKPP_SLOT_BYTES, 0) >
            (int32_t)VKPP_MAX_INDEX)
            return VKP_ERROR_FAILED;
    }
    if (st->capture) {
        // Copies the root structure itself; the chunks it points to are still those of the stage's
        // tree, so the capture is valid only as long as they are.
        st->capture->roots[stage] = *root;
        st->capture->common_words[stage] = s.common->vela.lang;
    }
    int status = VKP_OK;
    if (st->own_maps)
        status = vkpp_own_layout(st, stage);
    // Varyings are needed to match graphics stages in mode 0. Vertex inputs and fragment outputs
    // are left out because no stage lies on their other side.
    if (status == VKP_OK && st->mode == 0 && stage != VKP_STAGE_COMPUTE) {
        if (stage != VKP_STAGE_VERTEX)
            status = vkp_link_collect_varyings(&s.inputs, st->scratch, &s.common->sinp, 1);
        if (status == VKP_OK && stage != VKP_STAGE_FRAGMENT)
            status = vkp_link_collect_varyings(&s.outputs, st->scratch, &s.common->sout, 0);
        // Must follow the collection of the outputs, whose records it marks, and precede the
        // matching, which reads the marks.
        if (status == VKP_OK && st->xfb && st->xfb->stage == stage)
            status = vkp_link_bind_transform_feedback(st->xfb, &s.outputs);
    }
    if (status == VKP_OK)
        status = vkpp_stage_facts(st, stage, lower_left);
    if (status == VKP_OK)
        status = vkpp_choose_programs(st, stage, tess_present);
    return status;
}

/* ---- Linking a program ----------------------------------------------------- */

int vkp_link_stages(vkp_link_request *request, uint32_t mode,
                    vkp_tracking_allocator *pipeline_allocator, vkp_tracking_allocator *scratch,
                    vkp_program_record *program)
{
    vkp_link_state st = {};
    const vkp_compile_environment *env = request->environment;
    // The topology recorded when no environment supplies one.
    uint8_t topology = 12;
    st.backend = request->backend;
    st.allocator = pipeline_allocator;
    st.scratch = scratch;
    st.mode = mode;
    if (mode == 0) {
        if (!request->internal && env) {
            st.maps = env->resource_maps;
            topology = env->topology;
        }
        if (request->internal && env)
            st.xfb = env->xfb;
        // The program builds its own layouts when the environment gave none and the caller
        // provided room for both the maps and the layouts.
        if (!st.maps && request->own_maps && request->own_layouts) {
            st.own_maps = request->own_maps;
            st.own_layouts = request->own_layouts;
            vkp_stage_resource_map_init(st.own_maps, 1);
        }
        st.capture = request->capture;
    }
    if (st.maps) {
        /* The largest last index of class 4 over all sets, plus one. */
        uint32_t entries = 0;
        for (const vkp_stage_set_record &set : st.maps->maps[0].sets)
            if (set.last_index[VKP_CLASS_STORAGE_BUFFER] != VKP_NO_INDEX &&
                set.last_index[VKP_CLASS_STORAGE_BUFFER] + 1 > entries)
                entries = set.last_index[VKP_CLASS_STORAGE_BUFFER] + 1;
        st.storage_buffer_entries = entries;
    }

    const vkp_stage_binary *const *binaries = request->binaries;
    const uint32_t tess_present = binaries[VKP_STAGE_TESS_EVALUATION] != nullptr;
    st.geometry_present = binaries[VKP_STAGE_GEOMETRY] != nullptr;
    // In mode 1 the lower-left origin is fixed; otherwise the environment decides, with upper left
    // when there is none. It affects the winding of tessellated primitives.
    const uint32_t lower_left = mode == 1 ? 1 : (env ? env->lower_left_origin : 0);
    // Stages are linked in ascending order. The matching further down and the tessellation facts,
    // where a later stage overrides an earlier one, depend on it.
    for (uint32_t stage = 0; stage < 6; ++stage) {
        if (!binaries[stage])
            continue;
        const int status = vkp_link_stage(&st, stage, binaries[stage], tess_present, lower_left);
        if (status != VKP_OK) {
            // failure_kind 1 marks a stage that could not be linked and 2 stages that do not fit
            // together. Running out of memory leaves it at 0, so the caller can tell the cases
            // apart.
            if (status == VKP_ERROR_FAILED)
                request->failure_kind = 1;
            return status;
        }
    }

    vkp_link_summary summary = {};
    summary.topology = topology;
    summary.stage_mask = st.stage_mask;
    for (uint32_t stage = 0; stage < 6; ++stage) {
        const vkpp_stage_state &s = st.stages[stage];
        // Programs are filed under their code, so a pilot and the main program of one stage get
        // separate places. Codes without a program stay null.
        for (uint32_t i = 0; i < s.chosen_count; ++i)
            summary.programs[s.chosen[i].code] = s.chosen[i].program;
        if (!st.own_maps || !(st.stage_mask & (1u << stage)))
            continue;
        const uint32_t set_number = stage == VKP_STAGE_COMPUTE ? 0 : stage;
        const vkp_resource_layout *layout = &st.own_layouts[set_number];
        const int status = vkp_stage_resource_map_add(st.own_maps, pipeline_allocator, &layout,
                                                      &set_number, 1, 0, 2, stage);
        if (status != VKP_OK)
            return status;
    }
    // Takes the value of the view mask as it stands; 1 is used in mode 1, without an environment
    // or when the mask is zero.
    summary.view_count = mode == 0 && env && env->view_mask ? env->view_mask : 1;

    // A single stage has no neighbour to match, so its interface count stays 0.
    if (__builtin_popcount(st.stage_mask) > 1) {
        vkp_link_matcher matcher = {};
        matcher.scratch = scratch;
        for (uint32_t stage = 0; stage < 6; ++stage) {
            if (!(st.stage_mask & (1u << stage)))
                continue;
            // Packs the stages present without gaps, so that neighbours in the matcher's arrays
            // are neighbours in the pipeline even when the stages between them are absent.
            const uint32_t n = matcher.stage_count++;
            matcher.stages[n] = static_cast<uint8_t>(stage);
            matcher.inputs[n] = &st.stages[stage].inputs;
            matcher.outputs[n] = &st.stages[stage].outputs;
            matcher.roots[n] = st.stages[stage].root;
            matcher.common_words[n] = st.stages[stage].common->vela.lang;
        }
        const int status = vkp_link_match_interfaces(&matcher);
        if (status == VKP_ERROR_FAILED)
            request->failure_kind = 2;
        if (status != VKP_OK)
            return status;
        summary.interface_count = matcher.interface_count;
        memcpy(summary.interfaces, matcher.interfaces, sizeof(matcher.interfaces));
    }
    summary.facts = st.facts;
    int status = vkp_program_record_build(program, &summary, pipeline_allocator);
    // Has to come after vkp_program_record_build, which clears the whole record. 0xFF marks a
    // binding without a texture, which is why locations of 0xFF and above are not entered below.
    memset(program->texture_of_binding, 0xFF, sizeof(program->texture_of_binding));
    if (st.stages[VKP_STAGE_FRAGMENT].common) {
        const cmpbe_chunk_SSYM &samplers = st.stages[VKP_STAGE_FRAGMENT].common->ssmp;
        for (uint32_t i = 0; i < samplers.count; ++i) {
            const int32_t location = symbol_location(samplers.symb[i]);
            const uint32_t binding = samplers.symb[i].binding;
            // Bindings beyond the array are skipped. When two samplers share a binding, the later
            // symbol's location stays.
            if (location >= 0 && location < 0xFF && binding < sizeof(program->texture_of_binding))
                program->texture_of_binding[binding] = (uint8_t)location;
        }
    }
    // The interface step works on the finished record, so it is skipped when building the record
    // failed.
    if (status == VKP_OK)
        status = vkp_program_interface_build(program, pipeline_allocator);
    return status;
}

int vkp_link_pipeline(vkp_link_request *request, vkp_tracking_allocator *pipeline_allocator,
                      vkp_tracking_allocator *scratch, vkp_program_record *program)
{
    // Cleared first, so that an error from the table preparation does not show the kind of an
    // earlier link.
    request->failure_kind = 0;
    /* Only tessellation reads the connectivity tables; their descriptor
     * block goes where the other meta records the GPU reads live. */
    if (request->binaries[VKP_STAGE_TESS_CONTROL] || request->binaries[VKP_STAGE_TESS_EVALUATION]) {
        const int status = vkp_tess_tables_prepare(&request->backend->tess_tables,
                                                   &request->backend->general_heap,
                                                   &request->backend->descriptor_heap);
        if (status != VKP_OK)
            return status;
    }
    return vkp_link_stages(request, 0, pipeline_allocator, scratch, program);
}

// Links in mode 1, which takes no resource maps, builds no layouts of its own, collects no
// varyings and captures nothing. Interfaces between several stages would therefore come out
// without records.
int vkp_link_internal_program(vkp_link_request *request, vkp_tracking_allocator *allocator,
                              vkp_tracking_allocator *scratch, vkp_program_record *program)
{
    request->failure_kind = 0;
    return vkp_link_stages(request, 1, allocator, scratch, program);
}

/* ---- The program record ----------------------------------------------------- */

int vkp_program_binary_record_create(uint64_t **out, uint64_t address, const void *code,
                                     vkp_tracking_allocator *allocator)
{
    (void)code;
    /* Every program gets its record, internal ones too: the descriptor and
     * the meta jobs find the code's address through it. */
    *out = static_cast<uint64_t *>(vkp_tracking_allocator_alloc_host(allocator, 8, 8));
    // The record is a single 8-byte cell holding the address, and *out is null on failure.
    if (!*out)
        return VKP_ERROR_HOST_MEMORY;
    **out = address;
    return VKP_OK;
}

/* A copy of a varying's name (at most 1024 characters, as matched) in
 * the program's memory; false without memory. */
static bool vkpp_keep_name(const char **name, vkp_tracking_allocator *allocator)
{
    // A null name is allowed, as member is null for records outside a structure, and it stays
    // null.
    if (!*name)
        return true;
    // strnlen stops at 1024, so the copy has at most 1025 bytes with its terminator. Cutting a
    // longer name loses nothing the matcher compared.
    const size_t length = strnlen(*name, 1024);
    auto *copy = static_cast<char *>(vkp_tracking_allocator_alloc_host(allocator, length + 1, 1));
    if (!copy)
        return false;
    memcpy(copy, *name, length);
    copy[length] = '\0';
    *name = copy;
    return true;
}

int vkp_program_record_build(vkp_program_record *record, const vkp_link_summary *summary,
                             vkp_tracking_allocator *allocator)
{
    // Clears everything, including fields that callers may have set, so anything to be kept must
    // be written afterwards.
    memset(record, 0, sizeof(*record));
    record->topology = summary->topology;
    record->stage_mask = summary->stage_mask;
    record->view_count = summary->view_count;
    // A shallow copy: the arrays the facts point to came from the program's allocator and now
    // belong to the record.
    record->facts = summary->facts;
    memcpy(record->workgroup_size, summary->facts.workgroup_size, sizeof(record->workgroup_size));
    /* The matched lists live in scratch memory: the record keeps copies. */
    record->interface_count = summary->interface_count;
    for (uint32_t i = 0; i < summary->interface_count && i < VKP_MAX_INTERFACES; ++i) {
        vkp_link_interface &to = record->interfaces[i];
        to = summary->interfaces[i];
        // An empty interface keeps its stage pair but needs no copy.
        if (!to.count)
            continue;
        auto *records = static_cast<vkp_varying *>(
            vkp_tracking_allocator_alloc_host(allocator, sizeof(vkp_varying) * to.count, 8));
        if (!records)
            return VKP_ERROR_HOST_MEMORY;
        // The records are copied first and their name pointers replaced one by one afterwards; the
        // interface is pointed at the copy once all names are kept.
        memcpy(records, to.records, sizeof(vkp_varying) * to.count);
        /* Names point into the containers, which go with the scratch. */
        for (uint32_t j = 0; j < to.count; ++j)
            if (!vkpp_keep_name(&records[j].name, allocator) ||
                !vkpp_keep_name(&records[j].member, allocator))
                return VKP_ERROR_HOST_MEMORY;
        to.records = records;
    }
    for (uint32_t code = 0; code < VKP_STAGE_CODE_COUNT; ++code) {
        record->programs[code] = summary->programs[code];
        // Collects the flags of all programs, pilots and the count program included.
        if (record->programs[code])
            record->flags |= record->programs[code]->flags;
    }
    /* The leading fields describe the first main program in stage order. */
    for (uint8_t code : vkpp_main_code) {
        const vkp_stage_program *p = record->programs[code];
        if (!p)
            continue;
        record->rmu_count = p->preload_count;
        record->descriptor_address = p->descriptor_address;
        record->copy_count = static_cast<uint32_t>(p->preload_entry_count);
        record->copies = p->preload_entries;
        // Stops at the first program found, so with vertex and fragment stages these fields
        // describe the vertex one.
        break;
    }
    /* The thread storage every job of the pipeline shares is as large as
     * its largest stage's: a later stage's private memory (a geometry
     * stage's local arrays) lies in it too. */
    for (uint8_t code : vkpp_main_code) {
        const vkp_stage_program *p = record->programs[code];
        if (!p)
            continue;
        // A maximum and not a sum. Main programs with local sizes of 8 and 32 give 16 * 32 = 512.
        if (16 * p->local_size > record->thread_storage[0])
            record->thread_storage[0] = 16 * p->local_size;
        if (16 * p->second_size > record->thread_storage[1])
            record->thread_storage[1] = 16 * p->second_size;
    }
    // Each program points back at the record, so the record must stay at this address for as long
    // as its programs are used.
    for (vkp_stage_program *p : record->programs)
        if (p)
            p->record = record;
    /* Every draw's uniform tables take this shape. */
    record->uniform_entries = vkp_program_uniform_entries(record);
    // These last two values are computed from the record itself, so they come after its programs
    // and facts are in place.
    record->uniform_table_copies = vkp_program_uniform_table_copies(record);
    return VKP_OK;
}
