/* Binary symbol import: the stages' compiled containers are read and checked
 * to belong to one program, and their symbol tables become symbol trees.
 * Every node and name of a link lives in one block: a count pass over the
 * tables sizes it, a fill pass over the same tables fills it, so no node
 * is ever freed on its own. */
#include <stdlib.h>
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_priv.h"

// Takes the compiled containers of a program's stages through three steps: reading, a check that
// they fit together, and import into link_symbol trees. Reading fills roots[], the check adopts
// each stage's block into link_state, and the importers then run twice with one link_arena, in
// count mode and, after link_arena_commit, in fill mode. The passes share the arena's size and
// cursor and the lists' capacity, so both must see the same tables in the same state. Nodes, names
// and pairs live in the arena block; entry arrays and scratch come from the context's linear
// chunk. The importers return 0, 2 when memory runs out, or 3 for data they cannot represent.
#define LINKP_NO_ADDRESS 0xffffffffu
// linkp_import_symbol turns this value into -1, so a real binding of 65535 cannot be expressed.
#define LINKP_NO_BINDING 0xffffu
// LINKP_FLAG(ACTIVE) becomes cmpbe_chunk_symbol_flags_ACTIVE; the cast keeps the flag tests
// unsigned.
#define LINKP_FLAG(name) ((uint32_t)cmpbe_chunk_symbol_flags_##name)

/* ---- Container reading ---- */

void *link_container_alloc(void *user, size_t size)
{
    // The cast relies on linkp_containers_read, which puts the context into the stream's
    // user_data.
    return linkp_linear_alloc(static_cast<cctx_context *>(user), size);
}

void link_container_free(void *user, void *ptr)
{
    /* The link's chunk is released as a whole. */
    (void)user;
    (void)ptr;
}

void link_container_error(cmpbe_chunk_stream *stream, int code, const char *message)
{
    /* The reader's status says enough; the log gets the linker's line. */
    (void)stream;
    (void)code;
    (void)message;
}

/* The block of a container that belongs in `stage`'s slot. */
static const void *linkp_root_stage_block(const cmpbe_chunk_QCF2 *root, uint32_t stage)
{
    // Both the reader and the later check ask here, so null means the same to both: the container
    // has nothing for this slot. One whose cfra is null is refused in the fragment slot even if it
    // holds a vertex block.
    switch (stage) {
    case LINK_SLOT_COMPUTE:
        return root->ccom;
    case LINK_SLOT_VERTEX:
        return root->cver;
    case LINK_SLOT_TESS_CONTROL:
        return root->ctsc;
    case LINK_SLOT_TESS_EVALUATION:
        return root->ctse;
    case LINK_SLOT_GEOMETRY:
        return root->cgeo;
    case LINK_SLOT_FRAGMENT:
        return root->cfra;
    default:
        return nullptr;
    }
}

// Gives null until link_stage_containers_check has adopted the stage, and again once that check
// has cleared a refused program. The slot number alone picks the type the block is read as, so a
// block must sit in the slot of its own kind.
const cmpbe_chunk_CMMN *link_stage_common(const link_state *state, uint32_t stage)
{
    if (stage >= LINK_SLOT_COUNT || !state->stage_blocks[stage].any)
        return nullptr;
    const link_stage_block &block = state->stage_blocks[stage];
    switch (stage) {
    case LINK_SLOT_COMPUTE:
        return &block.ccom->cmmn;
    case LINK_SLOT_VERTEX:
        return &block.cver->cmmn;
    case LINK_SLOT_TESS_CONTROL:
        return &block.ctsc->cmmn;
    case LINK_SLOT_TESS_EVALUATION:
        return &block.ctse->cmmn;
    case LINK_SLOT_GEOMETRY:
        return &block.cgeo->cmmn;
    // Takes each slot not named above as the fragment stage; a new kind of slot needs its own
    // case, or its block would be read through cfra.
    default:
        return &block.cfra->cmmn;
    }
}

// All or nothing: either each stage in the mask gets a root and the result is 0, or all roots are
// null and the first failing status comes back.
static int linkp_containers_read(cctx_context *ctx, uint32_t stage_mask, const void *const containers[LINK_SLOT_COUNT],
                                 const uint64_t sizes[LINK_SLOT_COUNT], cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT],
                                 link_log *log, uint32_t skip_interface_tables, uint32_t skip_uniform_table)
{
    // Cleared up front because stages outside the mask are skipped below, and
    // link_stage_containers_check takes a null root as an absent stage.
    for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage)
        roots[stage] = nullptr;
    for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage) {
        if (!(stage_mask & (1u << stage)))
            continue;
        // Starts as invalid, so a stage that is in the mask but has no container fails on the same
        // path as an unreadable one.
        int status = CMPBE_CHUNK_INVALID;
        cmpbe_chunk_QCF2 *root = nullptr;
        if (containers[stage]) {
            cmpbe_chunk_stream stream;
            // Where size_t has 32 bits, a larger size is clamped rather than cut to its low bits,
            // which would turn 0x100000010 into 16.
            const size_t size = sizes[stage] > SIZE_MAX ? SIZE_MAX : (size_t)sizes[stage];
            cmpbe_chunk_read_stream_init(&stream, link_container_alloc, link_container_free, link_container_error,
                                         containers[stage], size);
            // Must be set before the read starts, since link_container_alloc needs the context for
            // its first allocation.
            stream.user_data = ctx;
            stream.skip_interface_tables = skip_interface_tables;
            stream.skip_uniform_table = skip_uniform_table;
            status = cmpbe_chunk_read_QCF2(&stream, &root);
        }
        /* A container of another stage kind does not fit the slot. */
        if (status == 0 && !linkp_root_stage_block(root, stage))
            status = CMPBE_CHUNK_INVALID;
        if (status != 0) {
            /* Running out of memory says nothing about the container. */
            if (status != CMPBE_CHUNK_OUT_OF_MEMORY)
                link_log_add(log, "L0001", "Invalid shader type loaded");
            // Roots of stages already read are dropped as well, so the caller never works with
            // part of a program. Their memory stays in the linear chunk.
            for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
                roots[s] = nullptr;
            return status;
        }
        roots[stage] = root;
    }
    return 0;
}

int link_stage_containers_read(cctx_context *ctx, uint32_t stage_mask, const void *const containers[LINK_SLOT_COUNT],
                               const uint64_t sizes[LINK_SLOT_COUNT], cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT],
                               link_log *log)
{
    return linkp_containers_read(ctx, stage_mask, containers, sizes, roots, log, 0, 0);
}

int link_stage_containers_read_code(cctx_context *ctx, uint32_t stage_mask,
                                    const void *const containers[LINK_SLOT_COUNT],
                                    const uint64_t sizes[LINK_SLOT_COUNT], cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT],
                                    link_log *log, int with_uniforms)
{
    // The interface tables are skipped in both cases and the uniform table on request:
    // with_uniforms = 1 passes the skip flags 1 and 0, with_uniforms = 0 passes 1 and 1.
    return linkp_containers_read(ctx, stage_mask, containers, sizes, roots, log, 1, with_uniforms ? 0 : 1);
}

// The first stage found sets the language and hardware version, and each later one is compared
// with those values, in slot order. After a refusal the adopted blocks are cleared, but
// state->language and the hw_ fields keep the first stage's values.
int link_stage_containers_check(cmpbe_chunk_QCF2 *const roots[LINK_SLOT_COUNT], link_state *state, link_log *log)
{
    int status = 0;
    int first = 1;
    for (uint32_t stage = 0; stage < LINK_SLOT_COUNT && status == 0; ++stage) {
        if (!(state->stage_mask & (1u << stage)) || !roots[stage])
            continue;
        const cmpbe_chunk_QCF2 *root = roots[stage];
        const void *block = linkp_root_stage_block(root, stage);
        if (!block)
            continue;
        state->stage_containers[stage] = root;
        // Has to be stored before link_stage_common is called, which reads the block back from the
        // state.
        state->stage_blocks[stage].any = block;
        const uint32_t language = link_stage_common(state, stage)->vela.lang;
        if (first)
            state->language = language;
        else if (language != state->language) {
            link_log_add(log, "L0001", "Shader languages do not match.");
            status = 3; /* the target is still compared for this stage */
        }
        if (first) {
            state->hw_core = root->vehw.core;
            state->hw_major = root->vehw.major;
            state->hw_minor = root->vehw.minor;
        } else if (root->vehw.core != state->hw_core || root->vehw.major != state->hw_major ||
                   root->vehw.minor != state->hw_minor) {
            link_log_add(log, "L0001", "Shader binaries are not compatible");
            status = 3;
        }
        // Reached only by a stage that was adopted, so skipped slots do not use up the role of the
        // first stage.
        first = 0;
    }
    if (status != 0) { /* nothing of a refused program stays adopted */
        memset(state->stage_containers, 0, sizeof(state->stage_containers));
        memset(state->stage_blocks, 0, sizeof(state->stage_blocks));
    }
    return status;
}

/* ---- The two-pass arena ---- */

static uint64_t linkp_round(uint64_t n)
{
    // Rounds up with a mask, which works only if LINK_ARENA_ALIGN is a power of two. With an
    // alignment of 8, 13 gives 20 & ~7 = 16, and 16 stays 16.
    return (n + LINK_ARENA_ALIGN - 1) & ~(uint64_t)(LINK_ARENA_ALIGN - 1);
}

// Starts a new count pass. The stage and the import flags are zeroed too, so callers set them
// after this call. The context is kept for the scratch array of link_import_name_pairs.
void link_arena_reset(link_arena *arena, cctx_context *ctx)
{
    memset(arena, 0, sizeof(*arena));
    arena->mode = LINK_ARENA_COUNT;
    arena->ctx = ctx;
}

void link_arena_count(link_arena *arena, uint64_t n)
{
    // Each request is rounded by itself, just as link_arena_alloc does it; rounding only the total
    // would leave the fill pass short.
    arena->size += linkp_round(n);
}

// Returns null in count mode, without a block, or when the rounded size exceeds what is left. The
// memory comes zeroed, and the fill code relies on that for the fields it does not set.
void *link_arena_alloc(link_arena *arena, uint64_t n)
{
    const uint64_t rounded = linkp_round(n);
    // Compares with the remaining length, because adding a huge size to the cursor first could
    // wrap.
    if (arena->mode != LINK_ARENA_FILL || !arena->cursor || rounded > (uint64_t)(arena->end - arena->cursor))
        return nullptr;
    void *p = arena->cursor;
    memset(p, 0, (size_t)rounded);
    arena->cursor += rounded;
    return p;
}

// Ends the count pass with one heap block of exactly the counted size, which the caller receives
// through `block`. An arena that counted nothing commits with a null block, and later allocations
// from it return null. On failure the arena stays in count mode.
int link_arena_commit(cctx_context *ctx, link_arena *arena, void **block)
{
    *block = nullptr;
    uint8_t *memory = nullptr;
    if (arena->size != 0) {
        if (arena->size > SIZE_MAX)
            return 2;
        memory = static_cast<uint8_t *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)arena->size));
        if (!memory)
            return 2;
    }
    arena->mode = LINK_ARENA_FILL;
    arena->block = memory;
    arena->cursor = memory;
    arena->end = memory ? memory + arena->size : nullptr;
    *block = memory;
    return 0;
}

/* A name copied into the arena (count pass: its size counted). */
static char *linkp_arena_name(link_arena *arena, const cmpbe_chunk_STRI &name)
{
    // A name without data counts as empty whatever its size says, so both passes agree on length +
    // 1 bytes.
    const uint64_t length = name.data ? name.size : 0;
    if (arena->mode == LINK_ARENA_COUNT) {
        link_arena_count(arena, length + 1);
        // Null is the normal result of the count pass; only in fill mode may a caller take it for
        // lack of memory.
        return nullptr;
    }
    char *copy = static_cast<char *>(link_arena_alloc(arena, length + 1));
    if (!copy)
        return nullptr;
    if (length)
        memcpy(copy, name.data, (size_t)length);
    copy[length] = '\0';
    return copy;
}

/* ---- Types ---- */

static uint32_t linkp_scalar_kind(uint32_t scalar_type)
{
    switch (scalar_type) {
    case cmpbe_chunk_TPGE_scalar_type_FLOAT:
        return LINK_TYPE_FLOAT;
    case cmpbe_chunk_TPGE_scalar_type_UINT:
        return LINK_TYPE_UINT;
    case cmpbe_chunk_TPGE_scalar_type_BOOL:
        return LINK_TYPE_BOOL;
    default:
        return LINK_TYPE_INT;
    }
}

static uint32_t linkp_scalar_unsigned(uint32_t scalar_type)
{
    // Booleans count as unsigned here, although linkp_scalar_kind gives them a kind of their own.
    return scalar_type == cmpbe_chunk_TPGE_scalar_type_UINT || scalar_type == cmpbe_chunk_TPGE_scalar_type_BOOL;
}

/* The sampler kinds whose objects take two locations. */
static uint32_t linkp_sampler_locations(uint32_t kind)
{
    // Bit 30 is masked off first, so 65 and (1u << 30) | 65 both take 2 locations, while 69 takes
    // 1.
    const uint32_t k = kind & ~(1u << 30);
    return (k >= 63 && k <= 68) || k == 71 || k == 74 ? 2 : 1;
}

/* The count pass: one node per level, member arrays, names. */
static void linkp_count_type(link_arena *arena, const cmpbe_chunk_TYPE *type)
{
    // Must count whatever linkp_fill_type and linkp_fill_members take from the arena, or the fill
    // pass runs out of room. Arrays have a single inner type and are followed in the loop; only
    // members recurse. An array of three vectors costs two nodes, one for the array and one for
    // its element, because the length adds none.
    for (;;) {
        link_arena_count(arena, sizeof(link_symbol));
        if (type->tpar) {
            type = &type->tpar->element_type;
            continue;
        }
        // Pointers are counted like arrays, but linkp_fill_type has no form for them and ends the
        // import with status 3.
        if (type->tppo) {
            type = &type->tppo->pointed_type;
            continue;
        }
        const cmpbe_chunk_TPSE *members = nullptr;
        uint32_t count = 0;
        if (type->tpst) {
            // A structure's type name is copied by the fill pass and so is counted; an interface
            // block has none copied.
            linkp_arena_name(arena, type->tpst->type_name);
            members = type->tpst->tpse;
            count = type->tpst->nof_members;
        } else if (type->tpib) {
            members = type->tpib->tpse;
            count = type->tpib->nof_members;
        }
        if (!members)
            return;
        // Room for the pointers alone; the member nodes are counted by the recursion below.
        link_arena_count(arena, (uint64_t)count * sizeof(link_symbol *));
        for (uint32_t i = 0; i < count; ++i) {
            linkp_arena_name(arena, members[i].name);
            linkp_count_type(arena, &members[i].type);
        }
        return;
    }
}

// The usage state handed down a type tree. The first three, when nonzero, become the current
// stage's bit in the node's masks, while view_dependent becomes a plain 0 or 1.
struct linkp_type_args {
    int allocated, active, used, view_dependent;
};

// Declared ahead because the two fill functions call each other for nested types.
static int linkp_fill_type(link_arena *arena, link_symbol **slot, const cmpbe_chunk_TYPE *type,
                           const linkp_type_args &args, link_log *log);

/* Members of a structure (block = 0) or an interface block (block = 1). */
static int linkp_fill_members(link_arena *arena, link_symbol *node, const cmpbe_chunk_TPSE *tpse, uint32_t count,
                              int block, const linkp_type_args &args, link_log *log)
{
    link_symbol **members = nullptr;
    if (count) {
        members = static_cast<link_symbol **>(link_arena_alloc(arena, (uint64_t)count * sizeof(link_symbol *)));
        if (!members)
            return 2;
    }
    // Structures and blocks keep their members in different fields, so `block` must agree with the
    // kind the caller has already stored in the node.
    if (block) {
        node->block.member_count = count;
        node->block.members = members;
    } else {
        node->structure.member_count = count;
        node->structure.members = members;
    }
    uint32_t locations = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_chunk_TPSE &source = tpse[i];
        // A copy for each member: block members replace `allocated` by their own ACTIVE flag, and
        // that must not carry over to the next one.
        linkp_type_args member_args = args;
        if (block)
            member_args.allocated = (source.flags & LINKP_FLAG(ACTIVE)) != 0;
        const int status = linkp_fill_type(arena, &members[i], &source.type, member_args, log);
        if (status != 0)
            return status;
        // Valid only now, since the call above stores the new node in members[i].
        link_symbol *member = members[i];
        // An unnamed member still gets a one-byte empty string, so null here can only mean that
        // the arena is full.
        member->name = linkp_arena_name(arena, source.name);
        if (!member->name)
            return 2;
        // For a member this is the offset within its parent; linkp_import_symbol stores the
        // symbol's own address in the top node.
        member->address = source.offset;
        member->semantics = source.semantics;
        if (block)
            member->explicit_location =
                (source.flags & LINKP_FLAG(EXPLICIT_LOCATION)) && source.semantics == LINK_SEM_NONE
                    ? (int32_t)source.location
                    : -1;
        // A structure of one vector and a float[3] sums up to 1 + 3 = 4 locations.
        locations += member->location_count;
    }
    // Without the flag a block keeps the 0 it got from the zeroed arena.
    if (!block || (arena->flags & LINK_IMPORT_BLOCK_LOCATIONS))
        node->location_count = locations;
    return 0;
}

// Builds one level and recurses into elements and members; the first type pointer that is set
// decides the kind. The node is linked into its slot before its contents are known, so after a
// nonzero status the tree is incomplete and must not be used.
static int linkp_fill_type(link_arena *arena, link_symbol **slot, const cmpbe_chunk_TYPE *type,
                           const linkp_type_args &args, link_log *log)
{
    link_symbol *node = static_cast<link_symbol *>(link_arena_alloc(arena, sizeof(link_symbol)));
    if (!node)
        return 2;
    *slot = node;
    // The arena's zeroes would read as location 0 in each stage.
    for (int32_t &location : node->stage_location)
        location = -1;
    node->assigned_location = -1;
    node->block_index = -1;
    /* "None" until the top level says otherwise, so members never look as
     * if they had location or binding 0. */
    node->explicit_location = -1;
    node->binding = -1;
    // The masks have eight bits, one for each stage slot: stage 4 gives 0x10.
    const uint8_t bit = (uint8_t)(1u << arena->stage);
    if (args.active)
        node->active_stages |= bit;
    if (args.allocated)
        node->allocated_stages |= bit;
    if (args.used)
        node->used_stages |= bit;
    node->declared_stages |= bit;
    node->is_view_dependent = args.view_dependent ? 1 : 0;

    if (const cmpbe_chunk_TPGE *ge = type->tpge) {
        node->kind = linkp_scalar_kind(ge->scalar_type);
        node->byte_size = ge->stride;
        // Holds a power of two, not a byte count: link_program_instance_get_uniform reads 2 as 1
        // << 2 = 4 bytes.
        node->basic.scalar_size = ge->scalar_size;
        node->basic.vector_size = ge->vector_size;
        node->basic.is_unsigned = linkp_scalar_unsigned(ge->scalar_type);
        node->basic.aux_qualifier = (uint8_t)ge->aux_qualifier;
        node->precision = ge->precision;
        node->location_count = 1;
        return 0;
    }
    if (const cmpbe_chunk_TPIB *ib = type->tpib) {
        node->kind = LINK_TYPE_BLOCK;
        // Each block gets this same size whatever its members are. The container's figure goes
        // into block_stride, which linkp_storage_bindings_create uses for the binding's size.
        node->byte_size = 65536;
        const uint32_t memory = ib->layout & cmpbe_chunk_TPIB_layout_memory_mask;
        // With this flag a block whose layout is not packed counts as active even if its symbol
        // does not. Internal blocks are exempt, which is why linkp_import_symbol marks the arena
        // before importing the type. The members still get the unchanged args.
        if ((arena->flags & LINK_IMPORT_LAYOUT_ACTIVE) && !(arena->flags & LINK_IMPORT_INTERNAL) &&
            memory != cmpbe_chunk_TPIB_layout_memory_PACKED)
            node->active_stages |= bit;
        node->block.block_stride = ib->stride;
        node->block.has_instance_name = ib->instance_name && ib->instance_name->size != 0;
        node->block.layout = ib->layout;
        return linkp_fill_members(arena, node, ib->tpse, ib->nof_members, 1, args, log);
    }
    if (const cmpbe_chunk_TPMA *ma = type->tpma) {
        node->kind = LINK_TYPE_MATRIX;
        link_symbol_matrix &m = node->matrix;
        m.column_kind = linkp_scalar_kind(ma->column_type.scalar_type);
        m.columns = ma->nof_columns;
        m.major_stride = ma->major_stride;
        m.rows = ma->column_type.vector_size;
        m.scalar_size = ma->column_type.scalar_size;
        m.is_unsigned = linkp_scalar_unsigned(ma->column_type.scalar_type);
        m.aux_qualifier = ma->column_type.aux_qualifier;
        m.is_row_major = ma->is_row_major ? 1 : 0;
        node->precision = ma->column_type.precision;
        // Size follows the stored vectors. With 2 columns, 3 rows and strides of 16, a row-major
        // matrix takes 3 * 16 = 48 bytes and a column-major one 2 * 16 = 32.
        node->byte_size = m.is_row_major ? m.rows * m.major_stride : m.columns * ma->column_type.stride;
        // The caller's flag decides whether a matrix takes one location for each stored vector or
        // one in all.
        if (arena->flags & LINK_IMPORT_MATRIX_LOCATIONS)
            node->location_count = m.is_row_major ? m.rows : m.columns;
        else
            node->location_count = 1;
        return 0;
    }
    if (const cmpbe_chunk_TPSA *sa = type->tpsa) {
        node->kind = LINK_TYPE_SAMPLER;
        node->sampler_type = sa->kind;
        // Makes the byte_size of a sampler array equal to its length, as arrays multiply the
        // element's size.
        node->byte_size = 1;
        node->location_count = linkp_sampler_locations(sa->kind);
        return 0;
    }
    if (const cmpbe_chunk_TPST *st = type->tpst) {
        node->kind = LINK_TYPE_STRUCT;
        node->byte_size = st->stride;
        node->type_name = linkp_arena_name(arena, st->type_name);
        if (!node->type_name)
            return 2;
        /* Members take the structure's own bits for the stage. */
        return linkp_fill_members(arena, node, st->tpse, st->nof_members, 0, args, log);
    }
    if (const cmpbe_chunk_TPAR *ar = type->tpar) {
        node->kind = LINK_TYPE_ARRAY;
        node->array.length = ar->array_size;
        node->array.length_copy = ar->array_size;
        // The element comes first because the array's size, stride and locations derive from it.
        // For float[2][3] with 4-byte floats the inner array has 12 bytes and 3 locations, the
        // outer one 24 bytes, a stride of 12 and 6 locations.
        const int status = linkp_fill_type(arena, &node->array.element, &ar->element_type, args, log);
        if (status != 0)
            return status;
        const link_symbol *element = node->array.element;
        node->byte_size = element->byte_size * ar->array_size;
        node->array.element_stride = element->byte_size;
        node->location_count = element->location_count * ar->array_size;
        // A block element may have become active through its layout, which args does not show, so
        // the bit is taken over from the element.
        if (element->active_stages & bit)
            node->active_stages |= bit;
        return 0;
    }
    if (const cmpbe_chunk_TPAC *ac = type->tpac) {
        node->kind = LINK_TYPE_ATOMIC_COUNTER;
        // location_count stays 0 for counters.
        node->atomic.offset = ac->offset;
        node->byte_size = 4;
        return 0;
    }
    return 3; /* pointers and the other members have no linker form */
}

// Serves both passes. In count mode it only adds to the arena's size and ignores the slot and the
// usage arguments. The symbol's own name is not included; callers handle it in both passes.
int link_import_type(link_arena *arena, link_symbol **slot, const cmpbe_chunk_TYPE *type, int allocated, int active,
                     int used, int view_dependent, link_log *log)
{
    if (arena->mode == LINK_ARENA_COUNT) {
        linkp_count_type(arena, type);
        return 0;
    }
    *slot = nullptr;
    const linkp_type_args args = { allocated, active, used, view_dependent };
    return linkp_fill_type(arena, slot, type, args, log);
}

/* ---- Tables ---- */

static void linkp_set_per_patch(link_symbol *symbol)
{
    symbol->semantics = LINK_SEM_PER_PATCH;
    // Comes after the assignment, since the call gets nothing but the symbol to take the value
    // from.
    link_symbol_propagate_semantics(symbol);
}

static int linkp_forces_active(uint32_t semantics)
{
    // Symbols with these semantics count as active as soon as the source mentions them, even
    // without the ACTIVE flag.
    switch (semantics) {
    case LINK_SEM_VERTEX_ID:
    case LINK_SEM_INSTANCE_ID:
    case LINK_SEM_FRAG_COORD:
    case LINK_SEM_NUM_WORK_GROUPS:
    case LINK_SEM_GLOBAL_INVOCATION_ID:
    case LINK_SEM_INVOCATION_ID:
        return 1;
    default:
        return 0;
    }
}

static int linkp_import_symbol(link_arena *arena, const cmpbe_chunk_SYMB &symb, uint32_t index, link_symbol **slot,
                               link_log *log)
{
    const uint32_t flags = symb.flags;
    const char *name = symb.name.data ? (const char *)symb.name.data : "";
    int active = (flags & LINKP_FLAG(ACTIVE)) != 0;
    // An internal name switches ACTIVE off and marks the arena, so that linkp_fill_type does not
    // turn it on again through the block layout.
    if (link_name_is_internal(name)) {
        active = 0;
        arena->flags |= LINK_IMPORT_INTERNAL;
    }
    // Runs after the test for internal names and therefore wins over it: an internal symbol with
    // VERTEX_ID semantics that is syntactically used ends up active.
    if (linkp_forces_active(symb.semantics) && (flags & LINKP_FLAG(IS_SYNTACTICALLY_USED)))
        active = 1;
    const int status = link_import_type(arena, slot, &symb.type, symb.address != LINKP_NO_ADDRESS, active,
                                        (flags & LINKP_FLAG(IS_SYNTACTICALLY_USED)) != 0,
                                        (flags & LINKP_FLAG(IS_VIEW_DEPENDENT)) != 0, log);
    // Cleared before the status is looked at, so an early return cannot leave the mark set for the
    // next symbol.
    arena->flags &= (uint8_t)~LINK_IMPORT_INTERNAL;
    if (status != 0)
        return status;

    link_symbol *node = *slot;
    node->address = symb.address;
    node->is_invariant = (flags & LINKP_FLAG(IS_INVARIANT)) != 0;
    const int32_t binding = symb.binding == LINKP_NO_BINDING ? -1 : (int32_t)symb.binding;
    // Each array level down to the first node that is no array gets the binding, so code that has
    // stepped to the element reads the same value. Members below keep -1.
    for (link_symbol *level = node; level; level = level->kind == LINK_TYPE_ARRAY ? level->array.element : nullptr)
        level->binding = binding;
    node->explicit_location = (flags & LINKP_FLAG(EXPLICIT_LOCATION)) ? (int32_t)symb.location : -1;
    node->needs_uniform_buffer_memory = (flags & LINKP_FLAG(NEEDS_UNIFORM_BUFFER_MEMORY)) != 0;
    node->name = linkp_arena_name(arena, symb.name);
    if (!node->name)
        return 2;

    node->semantics = symb.semantics;
    // Semantics from the container are kept. Otherwise view dependence goes before per-patch.
    if (node->semantics == LINK_SEM_NONE) {
        if (node->is_view_dependent)
            node->semantics = LINK_SEM_VIEW_DEPENDENT;
        else if (flags & LINKP_FLAG(IS_PER_PATCH))
            linkp_set_per_patch(node);
    }
    // Needs the final semantics from above: a view-dependent symbol is no longer NONE and so is no
    // user varying. The per-patch flag is tested by itself because a symbol that came as
    // UNALLOCATED was not changed above.
    node->is_user_varying = (arena->flags & LINK_IMPORT_USER_VARYINGS) && !(flags & LINKP_FLAG(IS_PER_PATCH)) &&
                            (node->semantics == LINK_SEM_NONE || node->semantics == LINK_SEM_UNALLOCATED);
    node->only_in_texelfetch = (flags & LINKP_FLAG(IS_ONLY_USED_IN_TEXELFETCH)) != 0;
    node->table_index = index;
    link_symbol_propagate_table_index(node);
    return 0;
}

/* A zeroed entry array of `count` from the link's linear chunk. */
static link_symbol_ref *linkp_entries(cctx_context *ctx, uint64_t count)
{
    // Checked by division, as the product itself could wrap.
    if (count > SIZE_MAX / sizeof(link_symbol_ref))
        return nullptr;
    const size_t bytes = (size_t)count * sizeof(link_symbol_ref);
    link_symbol_ref *entries = static_cast<link_symbol_ref *>(linkp_linear_alloc(ctx, bytes));
    if (entries)
        memset(entries, 0, bytes);
    return entries;
}

// Several tables can share one list: the count pass adds up their sizes, the first fill call
// creates the entries for all of them and later calls append. Tables of 3 and 2 symbols give
// capacity 5, and the second starts at entry 3. The capacity must therefore be 0 before the first
// count. A null table counts as empty.
int link_import_symbol_table(cctx_context *ctx, link_arena *arena, const cmpbe_chunk_SSYM *table,
                             link_symbol_list *list, link_log *log)
{
    const uint32_t count = table ? table->count : 0;
    if (arena->mode == LINK_ARENA_COUNT) {
        list->capacity += count;
        for (uint32_t i = 0; i < count; ++i) {
            linkp_arena_name(arena, table->symb[i].name);
            linkp_count_type(arena, &table->symb[i].type);
        }
        return 0;
    }
    if (!list->entries && list->capacity != 0) {
        list->entries = linkp_entries(ctx, list->capacity);
        if (!list->entries)
            return 2;
        list->count = 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        /* The fill pass visits what the count pass counted; never more. */
        if (list->count >= list->capacity)
            return 3;
        link_symbol_ref &entry = list->entries[list->count++];
        // `i` restarts for each table, so table_index is the place in the symbol's own table and
        // not in the list.
        const int status = linkp_import_symbol(arena, table->symb[i], i, &entry.symbol, log);
        if (status != 0)
            return status;
    }
    return 0;
}

static int linkp_type_is_block(const cmpbe_chunk_TYPE &type)
{
    // Looks through one array level: a block and an array of blocks both qualify.
    return type.tpib || (type.tpar && type.tpar->element_type.tpib);
}

// Replaces the list's contents, unlike link_import_symbol_table, so it runs once for a list.
// `extra` reserves zeroed entries behind the outputs, which neither count nor capacity includes.
int link_import_fragment_outputs(cctx_context *ctx, link_arena *arena, const cmpbe_chunk_FOTV *outputs,
                                 link_symbol_list *list, link_log *log, uint32_t extra)
{
    const uint32_t count = outputs ? outputs->nb_outputs : 0;
    if (arena->mode == LINK_ARENA_COUNT) {
        for (uint32_t i = 0; i < count; ++i) {
            linkp_arena_name(arena, outputs->outputs[i].name);
            linkp_count_type(arena, &outputs->outputs[i].type);
        }
        return 0;
    }
    list->entries = nullptr;
    list->count = 0;
    list->capacity = count;
    // Widened to 64 bits, so that a large `extra` cannot wrap the sum to 0.
    if (count + (uint64_t)extra == 0)
        return 0;
    list->entries = linkp_entries(ctx, count + (uint64_t)extra);
    if (!list->entries)
        return 2;
    const uint8_t fragment = 1u << LINK_SLOT_FRAGMENT;
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_chunk_OUTV &output = outputs->outputs[i];
        link_symbol_ref &entry = list->entries[list->count++];
        // Location in the low 16 bits, the number used above it: location 3 with 2 locations is
        // 0x20003. The two getters below unpack this.
        entry.words[2] = (uint64_t)output.location | (uint64_t)output.nb_locations_used << 16;
        const int block = linkp_type_is_block(output.type);
        const int status = link_import_type(arena, &entry.symbol, &output.type, 1, !block, 0, 0, log);
        if (status != 0)
            return status;
        link_symbol *node = entry.symbol;
        node->explicit_location = output.location;
        // Sets the fragment bits whatever arena->stage was during the import; blocks keep what the
        // import gave them.
        if (!block) {
            node->active_stages |= fragment;
            node->allocated_stages |= fragment;
            node->declared_stages |= fragment;
        }
        node->name = linkp_arena_name(arena, output.name);
        if (!node->name)
            return 2;
    }
    return 0;
}

uint32_t link_symbol_ref_output_location(const link_symbol_ref *ref)
{
    return (uint32_t)(ref->words[2] & 0xffffu);
}

uint32_t link_symbol_ref_output_locations_used(const link_symbol_ref *ref)
{
    return (uint32_t)((ref->words[2] >> 16) & 0xffffu);
}

// Null with a count of 0 is the normal result for an entry that linkp_add_pair has not touched.
link_name_pair *link_symbol_ref_pairs(const link_symbol_ref *ref, uint32_t *count)
{
    *count = (uint32_t)ref->words[1];
    return reinterpret_cast<link_name_pair *>((uintptr_t)ref->words[0]);
}

static const char *linkp_stri_text(const cmpbe_chunk_STRI &stri)
{
    return stri.data ? (const char *)stri.data : "";
}

// The first match wins. The result points into the list itself, so linkp_add_pair can write to it.
static link_symbol_ref *linkp_find_entry(link_symbol_list *list, const char *name)
{
    for (uint64_t i = 0; i < list->count; ++i) {
        const link_symbol *symbol = list->entries[i].symbol;
        if (symbol && symbol->name && link_names_equal(symbol->name, name))
            return &list->entries[i];
    }
    return nullptr;
}

/* Appends a pair to the entry, giving it an array of `max` on first use. */
static int linkp_add_pair(link_arena *arena, link_symbol_ref *entry, uint32_t max, const char *name, uint32_t offset)
{
    // words[0] tells whether the entry has its array yet, which works because linkp_entries zeroes
    // the words.
    if (!entry->words[0]) {
        void *pairs = link_arena_alloc(arena, (uint64_t)max * sizeof(link_name_pair));
        if (!pairs)
            return 2;
        entry->words[0] = (uint64_t)(uintptr_t)pairs;
        entry->words[1] = 0;
    }
    uint32_t count;
    link_name_pair *pairs = link_symbol_ref_pairs(entry, &count);
    if (count >= max) /* more pairs than were counted: never past the array */
        return 0;
    // Only the pointer is kept, so the container's text must outlive the pairs.
    pairs[count].name = name;
    pairs[count].offset = offset;
    entry->words[1] = count + 1;
    return 0;
}

static int linkp_name_compare(const void *a, const void *b)
{
    // qsort passes pointers to the array's slots, which hold pointers themselves, hence the double
    // indirection.
    return cutils_cstr_strncmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b),
                               LINK_NAME_COMPARE_MAX);
}

/* The largest number of names that compare equal. */
static uint32_t linkp_most_equal_names(const char **names, uint32_t count)
{
    // Sorting puts equal names side by side, so runs can be counted: a, b, a becomes a, a, b with
    // runs 1, 2, 1 and the result 2. The caller's array is left reordered.
    qsort(names, count, sizeof(char *), linkp_name_compare);
    uint32_t most = 0, run = 0;
    for (uint32_t i = 0; i < count; ++i) {
        run = i > 0 && link_names_equal(names[i - 1], names[i]) ? run + 1 : 1;
        most = run > most ? run : most;
    }
    return most;
}

int link_import_name_pairs(uint32_t count, const cmpbe_chunk_EPTA *pairs, link_symbol_list *vertex_outputs,
                           link_symbol_list *fragment_inputs, link_log *log, link_arena *arena)
{
    (void)log;
    if (arena->mode == LINK_ARENA_COUNT) {
        /* The most pairs sharing one name, on either side: the names are
         * sorted once, so container data cannot make this quadratic. */
        uint32_t max_a = 1, max_b = 1;
        if (count) {
            // The arena hands out nothing during the count pass, so the scratch comes from the
            // context given to link_arena_reset; without one the result is 2.
            const char **names =
                arena->ctx ? static_cast<const char **>(linkp_linear_alloc(arena->ctx, sizeof(char *) * count))
                           : nullptr;
            if (!names)
                return 2;
            for (int side = 0; side < 2; ++side) {
                // Filled anew for each side, because the sort has moved the first side's names.
                for (uint32_t i = 0; i < count; ++i)
                    names[i] = linkp_stri_text(side == 0 ? pairs[i].sym_lhs_name : pairs[i].sym_rhs_name);
                const uint32_t most = linkp_most_equal_names(names, count);
                uint32_t &max = side == 0 ? max_a : max_b;
                max = most > max ? most : max;
            }
        }
        vertex_outputs->max_a = fragment_inputs->max_a = max_a;
        vertex_outputs->max_b = fragment_inputs->max_b = max_b;
        if (count)
            link_arena_count(arena, 16ull * count * (3ull * max_a + max_b));
        return 0;
    }
    // The same maximum that the count pass stored; it sets the length of each array that
    // linkp_add_pair creates.
    const uint32_t max = vertex_outputs->max_a;
    for (uint32_t i = 0; i < count; ++i) {
        const char *lhs = linkp_stri_text(pairs[i].sym_lhs_name);
        const char *rhs = linkp_stri_text(pairs[i].sym_rhs_name);
        link_symbol_ref *output = linkp_find_entry(vertex_outputs, lhs);
        if (!output)
            return 0;
        if (linkp_add_pair(arena, output, max, rhs, pairs[i].sym_lhs_offset) != 0)
            return 2;
        // The input is optional: if none has this name, the pair stays on the vertex output alone.
        link_symbol_ref *input = linkp_find_entry(fragment_inputs, lhs);
        if (input && linkp_add_pair(arena, input, max, rhs, pairs[i].sym_lhs_offset) != 0)
            return 2;
    }
    return 0;
}
