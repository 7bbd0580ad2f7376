/* lir2llvm's vendor records: the module record under "module_metadata"
 * with the record of the shader's stage and the common record, one symbol
 * record per IR symbol under "symbols", and the record of each translated
 * function. Everything is allocated from the context's pool (the shader's
 * arena); a failing pool fails the pass. Values from the module's keys
 * that the records have no room for are refused, not truncated. */
#include <string.h>

#include <llvm/ADT/StringRef.h>
#include <llvm/IR/Function.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"

using namespace llvm;

/* The entry-point output arrays of the common record hold this many. */
#define LIR2LLVM_MAX_OUTPUTS 8u
/* The most geometry layers a module may describe. */
#define LIR2LLVM_MAX_LAYERS 256u

// Reports an exhausted pool itself, so callers test for null and return 0 without a message of
// their own. No constructor runs on the memory and nothing here frees it: it lives as long as the
// pool.
template <typename T> static T *lir2llvmp_alloc(lir2llvm_translator *t, uint64_t count = 1)
{
    T *p = static_cast<T *>(kestrin_pool_alloc(t->meta.pool, sizeof(T) * count));
    if (!p)
        lir2llvm_fail(t, "lir2llvm: out of memory for the module's records");
    return p;
}

/* A NUL-terminated pool copy of `length` characters as a string record. */
static int lir2llvmp_copy_string(lir2llvm_translator *t, cmpbe_chunk_STRI *out, const char *text, size_t length)
{
    u8 *copy = lir2llvmp_alloc<u8>(t, length + 1);
    if (!copy)
        return 0;
    memcpy(copy, text, length);
    // The size counts the characters alone, without the extra byte allocated for the terminator.
    out->size = uint32_t(length);
    out->data = copy;
    return 1;
}

// Creates the common record on first use and returns the same one afterwards, so the module, stage
// and symbol steps can all call it in any order. Null means the allocation failed and the failure
// is already reported.
static cmpbe_chunk_MOMD *lir2llvmp_common(lir2llvm_translator *t)
{
    if (!t->meta.record->momd)
        t->meta.record->momd = lir2llvmp_alloc<cmpbe_chunk_MOMD>(t);
    return t->meta.record->momd;
}

// The module's own description wins over the shader's; the stage kind, the blend value and the
// fixed-function flag are all read through here so that they come from the same one.
static cmpbep_shader_desc *lir2llvmp_desc(const lir2llvm_translator *t)
{
    return t->pass->module->desc ? t->pass->module->desc : t->pass->shader->desc;
}

/* ---- module record ----------------------------------------------------------------------------------------------- */

static uint32_t lir2llvmp_language_code(const char *text)
{
    // A missing description counts as VERSION_100, code 1, while a string that is present but not
    // in the table gives 8. Code 7 matters later: it makes the fragment's outputs come from the
    // SPIR-V scalar types.
    if (!text)
        return 1;
    static const struct {
        const char *name;
        uint32_t code;
    } codes[] = {{"VERSION_100", 1}, {"VERSION_300_ES", 2}, {"VERSION_310_ES", 4}, {"VERSION_SPIRV", 7}};
    for (const auto &c : codes)
        if (!strcmp(text, c.name))
            return c.code;
    return 8;
}

/* A code from a key's value through a table; `other` for values past it. */
static uint32_t lir2llvmp_code(int64_t value, std::initializer_list<uint32_t> table, uint32_t other)
{
    // Values count from 1. With {1, 2, 4, 3}, value 3 reads index 2 and gives 4; 0, 5 and negative
    // values give `other`. The test for at least 1 comes first, so the index never goes below
    // zero.
    return value >= 1 && uint64_t(value) <= table.size() ? table.begin()[value - 1] : other;
}

/* The array length of a symbol's type: its slot count as an output. */
static uint32_t lir2llvmp_slot_count(const cmpbep_symbol *symbol)
{
    const auto *type = static_cast<const cmpbe_chunk_TYPE *>(symbol->container_type);
    /* A zero length would never advance the walk. */
    return type && type->tpar && type->tpar->array_size ? type->tpar->array_size : 1u;
}

/* The fragment's output-symbol list from "entry_point_output_syms": the
 * first eight non-empty tokens name output slots 0 to 7. */
static int lir2llvmp_output_symbols(lir2llvm_translator *t, cmpbe_chunk_CFRA *fragment, const char *text)
{
    if (!text)
        return 1;
    const cmpbep_symbol *slots[LIR2LLVM_MAX_OUTPUTS] = {};
    SmallVector<StringRef, 8> tokens;
    // Empty tokens are dropped here, so a slot number counts non-empty tokens. "a$$.b$c" puts a in
    // slot 0, leaves slot 1 null for .b and puts c in slot 2. The common record splits the same
    // string with empty fields kept, so its positions can differ from these.
    StringRef(text).split(tokens, '$', -1, false);
    for (uint32_t j = 0; j < tokens.size() && j < LIR2LLVM_MAX_OUTPUTS; ++j)
        if (!tokens[j].startswith(".")) {
            // A token is a view into the whole string with no terminator of its own, so the lookup
            // by C string needs a copy.
            const std::string name = tokens[j].str();
            slots[j] = cmpbep_symbol_find(t->pass->shader, name.c_str(), CMPBEP_AS_THREAD_LOCAL);
        }
    SmallVector<std::pair<const cmpbep_symbol *, uint32_t>, 8> outputs;
    // An array takes as many slots as its length, and names inside that span are passed over. An
    // array of 3 found in slot 0 is listed once at location 0 and the walk goes on at slot 3. At
    // most eight entries result, since the walk moves on by at least one slot per entry.
    for (uint32_t slot = 0; slot < LIR2LLVM_MAX_OUTPUTS;) {
        if (!slots[slot]) {
            ++slot;
            continue;
        }
        outputs.push_back({slots[slot], slot});
        slot += lir2llvmp_slot_count(slots[slot]);
    }
    // Having no outputs is not an error: the fragment record is left without a list and the pass
    // goes on.
    if (outputs.empty())
        return 1;
    auto *list = lir2llvmp_alloc<cmpbe_chunk_FOTV>(t);
    auto *entries = list ? lir2llvmp_alloc<cmpbe_chunk_OUTV>(t, outputs.size()) : nullptr;
    if (!entries)
        return 0;
    list->nb_outputs = u8(outputs.size());
    list->outputs = entries;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const cmpbep_symbol *s = outputs[i].first;
        // The name is not copied. The entry points at the symbol's own characters, which must stay
        // alive and unchanged as long as the record is read.
        entries[i].name.size = uint32_t(strlen(s->name));
        entries[i].name.data = reinterpret_cast<u8 *>(const_cast<char *>(s->name));
        // The type is copied by value but shallowly: pointers inside it, such as tpar, still refer
        // to the symbol's type.
        if (s->container_type)
            entries[i].type = *static_cast<const cmpbe_chunk_TYPE *>(s->container_type);
        entries[i].location = u16(outputs[i].second);
        entries[i].nb_locations_used = u16(lir2llvmp_slot_count(s));
    }
    // The list is attached after its last entry is filled in, so the fragment record never points
    // at a half-written one.
    fragment->output_vars = list;
    return 1;
}

/* The common record's entry-point outputs and the output-slot list. */
static int lir2llvmp_entry_point_outputs(lir2llvm_translator *t, const cmpbep_meta_dict *keys, uint32_t language)
{
    cmpbe_chunk_MOMD *common = lir2llvmp_common(t);
    // Each allocation depends on the one before, so a single null test on the last covers all
    // three. Both arrays have the full eight elements however many outputs are named.
    u32 *slots = common ? lir2llvmp_alloc<u32>(t, LIR2LLVM_MAX_OUTPUTS) : nullptr;
    auto *names = slots ? lir2llvmp_alloc<cmpbe_chunk_STRI>(t, LIR2LLVM_MAX_OUTPUTS) : nullptr;
    if (!names)
        return 0;
    common->sym_rt = slots;
    common->syms = names;
    // This string takes precedence: when it is present, the SPIR-V scalar types further down are
    // not consulted.
    if (const char *text = cmpbep_meta_get_string(keys, "entry_point_output_syms")) {
        SmallVector<StringRef, 8> fields;
        StringRef(text).split(fields, '$', -1, true);
        uint32_t count = 0;
        for (uint32_t j = 0; j < fields.size(); ++j) {
            // Fields that start with a dot are skipped but still use up a position. Empty fields
            // are kept, with a name of length zero.
            if (!fields[j].empty() && fields[j].startswith("."))
                continue;
            // Tested before the store, so a ninth output fails the pass instead of running past
            // the arrays. Dotted fields do not count towards the eight, so the string itself may
            // have more fields than that.
            if (count == LIR2LLVM_MAX_OUTPUTS) {
                lir2llvm_fail(t, "lir2llvm: \"entry_point_output_syms\" names more than %u outputs",
                              LIR2LLVM_MAX_OUTPUTS);
                return 0;
            }
            if (!lir2llvmp_copy_string(t, &names[count], fields[j].data(), fields[j].size()))
                return 0;
            // What is stored is the position in the string, not the running count. ".a$b$$c" skips
            // position 0 and stores 1, 2 and 3, with a count of 3.
            slots[count++] = j;
            t->meta.outputs.push_back({j, 1});
        }
        common->nof_syms = count;
        return 1;
    }
    // 7 is the code of VERSION_SPIRV. Shaders in other languages with no symbol string end up with
    // no outputs, which is a success.
    if (language != 7)
        return 1;
    const char *types = cmpbep_meta_get_string(keys, "spirv.spdf_scalar_types");
    if (!types)
        return 1;
    // The length is checked first because the loops below read exactly eight characters.
    bool letters = strlen(types) == LIR2LLVM_MAX_OUTPUTS;
    for (uint32_t k = 0; letters && k < LIR2LLVM_MAX_OUTPUTS; ++k)
        letters = types[k] >= 'A' && types[k] <= 'Z';
    if (!letters) {
        lir2llvm_fail(t, "lir2llvm: \"spirv.spdf_scalar_types\" is not 8 capital letters");
        return 0;
    }
    // The letter's distance from 'A' is the value of the slot, and 'A' itself, value 0, means no
    // output there. "ACAAAAAB" gives {1, 2} and {7, 1}. The function records read these pairs
    // later.
    for (uint32_t k = 0; k < LIR2LLVM_MAX_OUTPUTS; ++k)
        if (types[k] != 'A')
            t->meta.outputs.push_back({k, uint32_t(types[k] - 'A')});
    return 1;
}

// Sets meta.stage to the common part embedded in the fragment record, through which the caller
// writes the language code. The output symbols, local storage and blend parts are optional and are
// attached when the keys call for them.
static int lir2llvmp_fragment(lir2llvm_translator *t, const cmpbep_meta_dict *keys)
{
    auto *fragment = lir2llvmp_alloc<cmpbe_chunk_CFRA>(t);
    if (!fragment)
        return 0;
    t->meta.record->cfra = fragment;
    t->meta.stage = &fragment->cmmn;
    if (!lir2llvmp_output_symbols(t, fragment, cmpbep_meta_get_string(keys, "entry_point_output_syms")))
        return 0;
    if (const int64_t size = cmpbep_meta_get_int(keys, "gles.local_storage_size")) {
        if (!(fragment->lcal = lir2llvmp_alloc<cmpbe_chunk_LCAL>(t)))
            return 0;
        fragment->lcal->local_storage_size = u8(size);
    }
    // The order of this table is the bit order of the flags: multiply is bit 0 and hsl_luminosity
    // is bit 14. Moving or inserting a name changes the meaning of the bits after it.
    static const char *const blend_keys[] = {
        "gles.blend_advanced.multiply",   "gles.blend_advanced.screen",         "gles.blend_advanced.overlay",
        "gles.blend_advanced.darken",     "gles.blend_advanced.lighten",        "gles.blend_advanced.colordodge",
        "gles.blend_advanced.colorburn",  "gles.blend_advanced.hardlight",      "gles.blend_advanced.softlight",
        "gles.blend_advanced.difference", "gles.blend_advanced.exclusion",      "gles.blend_advanced.hsl_hue",
        "gles.blend_advanced.hsl_saturation", "gles.blend_advanced.hsl_color", "gles.blend_advanced.hsl_luminosity",
    };
    uint32_t mask = 0;
    // Multiply and overlay both set to 1 give 1 + 4 = 5. The keys must hold 0 or 1: a 2 for
    // multiply would add screen's bit.
    for (uint32_t bit = 0; bit < sizeof(blend_keys) / sizeof(blend_keys[0]); ++bit)
        mask += cmpbep_meta_get_int32(keys, blend_keys[bit]) << bit;
    if (mask) {
        if (!(fragment->bldm = lir2llvmp_alloc<cmpbe_chunk_BLDM>(t)))
            return 0;
        fragment->bldm->flags = mask;
    }
    return 1;
}

// The primitive modes are renumbered from the key's values: input mode 3 becomes 4, 4 becomes 3,
// and values outside 1 to 4 become 6. The layer information is a separate record, attached when
// geometry_info.is_present is set.
static int lir2llvmp_geometry(lir2llvm_translator *t, const cmpbep_meta_dict *keys)
{
    auto *geometry = lir2llvmp_alloc<cmpbe_chunk_CGEO>(t);
    if (!geometry)
        return 0;
    t->meta.record->cgeo = geometry;
    t->meta.stage = &geometry->cmmn;
    cmpbe_chunk_MGEO &m = geometry->mgeo;
    m.n_invocations = u16(cmpbep_meta_get_int(keys, "gles.geom.invocations"));
    m.max_vertices = u16(cmpbep_meta_get_int(keys, "gles.geom.max_vertices"));
    m.layered_rendering = b8(cmpbep_meta_get_int32(keys, "gles.geom.layered_rendering"));
    m.input_primitive_mode = lir2llvmp_code(cmpbep_meta_get_int(keys, "gles.geom.in_primitive_mode"), {1, 2, 4, 3}, 6);
    m.output_primitive_mode = lir2llvmp_code(cmpbep_meta_get_int(keys, "gles.geom.out_primitive_mode"), {1, 2}, 3);
    if (!cmpbep_meta_get_int32(keys, "geometry_info.is_present"))
        return 1;
    const int64_t layers = cmpbep_meta_get_int(keys, "geometry_info.nof_layers");
    // This limit also guards the fixed buffer below, which has room for 256 layers of four bytes,
    // and the negative test keeps the later conversions to unsigned types valid.
    if (layers < 0 || layers > LIR2LLVM_MAX_LAYERS) {
        lir2llvm_fail(t, "lir2llvm: a geometry shader with %lld layers", (long long)layers);
        return 0;
    }
    auto *info = lir2llvmp_alloc<cmpbe_chunk_GSVC>(t);
    u32 *counts = info && layers ? lir2llvmp_alloc<u32>(t, uint64_t(layers)) : nullptr;
    // Zero layers is valid and leaves the counts null, so a null array is a failure just when
    // there are layers to describe.
    if (!info || (layers && !counts))
        return 0;
    info->nof_layers = u16(layers);
    info->nof_vertices = u32(cmpbep_meta_get_int(keys, "geometry_info.nof_vertices"));
    info->primitives_generated = u32(cmpbep_meta_get_int(keys, "geometry_info.nof_primitives_generated"));
    // Cleared first, so bytes that the blob call does not write are read as zero counts.
    uint8_t bytes[LIR2LLVM_MAX_LAYERS * 4] = {};
    cmpbep_meta_get_blob(keys, "geometry_info.index_counts", bytes, uint32_t(layers * 4));
    // The counts are stored low byte first and put together by shifts, so the result does not
    // depend on the host's byte order: 01 02 00 00 gives 513.
    for (int64_t i = 0; i < layers; ++i)
        counts[i] = u32(bytes[4 * i]) | u32(bytes[4 * i + 1]) << 8 | u32(bytes[4 * i + 2]) << 16 |
                    u32(bytes[4 * i + 3]) << 24;
    info->index_counts = counts;
    geometry->gsvc = info;
    return 1;
}

// Shared by the control and evaluation stages, whose records both embed this part. The keys count
// from 1 but the record has its own numbering: primitive modes 1, 2, 3 become 2, 3, 1 and the two
// orderings swap. Values outside the tables become 0.
static void lir2llvmp_tessellation(cmpbe_chunk_MTES *m, const cmpbep_meta_dict *keys)
{
    m->n_vertices = u32(cmpbep_meta_get_int(keys, "gles.tess.n_vertices"));
    m->primitive_mode = lir2llvmp_code(cmpbep_meta_get_int(keys, "gles.tess.primitive_mode"), {2, 3, 1}, 0);
    m->vertex_spacing = lir2llvmp_code(cmpbep_meta_get_int(keys, "gles.tess.vertex_spacing"), {1, 2, 3, 4}, 0);
    m->ordering = lir2llvmp_code(cmpbep_meta_get_int(keys, "gles.tess.ordering"), {2, 1}, 0);
    m->point_mode = b8(cmpbep_meta_get_int32(keys, "gles.tess.point_mode"));
}

// Creates the record of one stage and leaves meta.stage at its common part, except for the blend
// stage, which has none and leaves it null. A kind without a case of its own is treated as
// geometry.
static int lir2llvmp_stage(lir2llvm_translator *t, uint32_t kind, const cmpbep_meta_dict *keys)
{
    cmpbe_chunk_QCF2 *record = t->meta.record;
    switch (kind) {
    case CMPBEP_STAGE_VERTEX: {
        auto *vertex = lir2llvmp_alloc<cmpbe_chunk_CVER>(t);
        if (!vertex)
            return 0;
        record->cver = vertex;
        t->meta.stage = &vertex->cmmn;
        if (const int64_t views = cmpbep_meta_get_int(keys, "gles.vert.num_views")) {
            if (!(vertex->vmvw = lir2llvmp_alloc<cmpbe_chunk_VMVW>(t)))
                return 0;
            vertex->vmvw->num_views = u8(views);
        }
        return 1;
    }
    case CMPBEP_STAGE_FRAGMENT: return lir2llvmp_fragment(t, keys);
    case CMPBEP_STAGE_BLEND: {
        cmpbe_chunk_MOMD *common = lir2llvmp_common(t);
        if (!common || !(record->cble = lir2llvmp_alloc<cmpbe_chunk_CBLE>(t)))
            return 0;
        // A blend shader's value goes into the common record, not the blend record, which is why
        // both must exist by this point.
        common->ble_preserve_registers = u8(lir2llvmp_desc(t)->blend_value);
        return 1;
    }
    case CMPBEP_STAGE_COMPUTE: {
        auto *compute = lir2llvmp_alloc<cmpbe_chunk_CCOM>(t);
        if (!compute)
            return 0;
        record->ccom = compute;
        t->meta.stage = &compute->cmmn;
        static const char main_name[] = "main";
        compute->kern.name.size = 4;
        // The record points straight at the static array, which outlives any pool, so no copy is
        // needed.
        compute->kern.name.data = reinterpret_cast<u8 *>(const_cast<char *>(main_name));
        const int64_t x = cmpbep_meta_get_int(keys, "workgroup_size.x");
        const int64_t y = cmpbep_meta_get_int(keys, "workgroup_size.y");
        const int64_t z = cmpbep_meta_get_int(keys, "workgroup_size.z");
        // One non-zero dimension is enough to write the record, and the others are stored as they
        // are, so 8, 0, 0 keeps its zeros. With all three at zero there is no size record.
        if (x || y || z) {
            if (!(compute->kern.workgroup_size = lir2llvmp_alloc<cmpbe_chunk_KWGS>(t)))
                return 0;
            *compute->kern.workgroup_size = {u32(x), u32(y), u32(z)};
        }
        return 1;
    }
    case CMPBEP_STAGE_TESS_CONTROL: {
        auto *control = lir2llvmp_alloc<cmpbe_chunk_CTSC>(t);
        if (!control)
            return 0;
        record->ctsc = control;
        t->meta.stage = &control->cmmn;
        lir2llvmp_tessellation(&control->mtes, keys);
        return 1;
    }
    case CMPBEP_STAGE_TESS_EVAL: {
        auto *evaluation = lir2llvmp_alloc<cmpbe_chunk_CTSE>(t);
        if (!evaluation)
            return 0;
        record->ctse = evaluation;
        t->meta.stage = &evaluation->cmmn;
        lir2llvmp_tessellation(&evaluation->mtes, keys);
        return 1;
    }
    default: return lir2llvmp_geometry(t, keys);
    }
}

// Must run before the symbol and function writers: they use the record, the pool and the outputs
// set up here. State left from an earlier module is reset first, so its outputs do not reach this
// one's functions.
int lir2llvm_write_module_metadata(lir2llvm_translator *t)
{
    t->meta.module = t->pass->module;
    t->meta.pool = kestrinContextPool(*t->context);
    t->meta.stage = nullptr;
    t->meta.outputs.clear();
    // Without a pool no record is created, so both failures end in the same test below.
    t->meta.record = t->meta.pool ? kestrinCreateModuleRecord(*t->module) : nullptr;
    if (!t->meta.record) {
        lir2llvm_fail(t, "lir2llvm: out of memory for the module record");
        return 0;
    }
    cmpbep_meta_dict *keys = t->pass->module->metadata;
    const uint32_t kind = lir2llvmp_desc(t)->kind;
    if (!lir2llvmp_common(t) || !lir2llvmp_stage(t, kind, keys))
        return 0;
    uint32_t language = 0;
    // The blend stage leaves meta.stage null, so the write through it at the end of this block has
    // to be skipped for that stage.
    if (kind != CMPBEP_STAGE_BLEND) {
        const char *text = cmpbep_meta_get_string(keys, "gles.lang_desc");
        language = lir2llvmp_language_code(text);
        // The key is removed once its code is known, and the text is not used after that. Running
        // this again on the same module would find no key and give code 1.
        if (text)
            cmpbep_meta_remove(keys, "gles.lang_desc");
        t->meta.stage->vela.lang = language;
    }
    const cmpbe_options *options = cmpbep_shader_get_options(t->pass->shader);
    // Missing options and a revision of zero both select the default revision.
    kestrinVehwFromRevision(&t->meta.record->vehw,
                            options && options->hw_rev ? options->hw_rev : CMPBE_DEFAULT_HW_REV);
    if (kind == CMPBEP_STAGE_FRAGMENT)
        return lir2llvmp_entry_point_outputs(t, keys, language);
    return 1;
}

/* ---- symbol records ------------------------------------------------------------------------------------------------- */

static bool lir2llvmp_address_is_hidden(uint32_t type_code)
{
    // Symbols with these semantics get 0xffffffff as their address even when their list allows
    // addresses.
    switch (type_code) {
    case 30: case 31: case 32: case 34: case 39: case 41: case 42: case 78: return true;
    default: return false;
    }
}

/* Writes the record of one symbol as kind `kind`; 0 after lir2llvm_fail. */
static int lir2llvmp_symbol(lir2llvm_translator *t, const cmpbep_symbol *symbol, uint32_t kind, bool address_flag)
{
    KestrinSymbolMetadataBuilder builder(*t->module);
    cmpbe_chunk_SYMB *record = builder.getRecord();
    if (!record) {
        lir2llvm_fail(t, "lir2llvm: out of memory for the record of '%s'", symbol->name ? symbol->name : "");
        return 0;
    }
    builder.setName(symbol->name, symbol->name ? uint32_t(strlen(symbol->name)) : 0);
    const uint32_t code = symbol->semantics;
    // 0xffffffff stands for no address, and a symbol whose address is still -1 converts to the
    // same value.
    builder.setAddress(address_flag && !lir2llvmp_address_is_hidden(code) ? uint32_t(symbol->address) : 0xffffffffu);
    builder.setAddressSpace(lir2llvm_address_space(kind));
    builder.setSize(uint32_t(symbol->size));
    builder.setAlignment(symbol->alignment);
    builder.setType(static_cast<const cmpbe_chunk_TYPE *>(symbol->container_type));
    // Codes above 78 are written as 0. The address test above uses the code as it was before this
    // limit.
    builder.setSemantics(code <= 78 ? code : 0);
    // Bit 7 starts out set and is cleared below by non_texelFetch_use; the other keys add bits.
    // With is_used and non_texelFetch_use both 1, 128 becomes 160 and then 32. These keys must
    // hold 0 or 1, or the shifts reach into neighbouring bits.
    record->flags = 128;
    // All ones means no index. The key is looked up before it is read so that an index of 0 can be
    // told from a missing key.
    record->symd->srt_index = 0xffffffffu;
    const cmpbep_meta_dict *keys = symbol->metadata;
    if (keys) {
        if (cmpbep_meta_lookup(keys, "srt_index"))
            record->symd->srt_index = uint32_t(cmpbep_meta_get_int(keys, "srt_index"));
        record->flags |= cmpbep_meta_get_int32(keys, "gles.is_used") << 5;
        record->flags &= ~(cmpbep_meta_get_int32(keys, "non_texelFetch_use") << 7);
        record->flags |= cmpbep_meta_get_int32(keys, "gles.per_patch") << 6;
        record->flags |= cmpbep_meta_get_int32(keys, "gles.is_view_dependent") << 3;
        record->flags |= cmpbep_meta_get_int32(keys, "gles.is_invariant");
        // Written when the key exists, even if its value is 0; otherwise the field stays as the
        // builder left it. The binding follows the same rule.
        if (cmpbep_meta_lookup(keys, "gles.location"))
            record->location = u16(cmpbep_meta_get_int(keys, "gles.location"));
        if (cmpbep_meta_lookup(keys, "gles.binding"))
            record->binding = u16(cmpbep_meta_get_int(keys, "gles.binding"));
        if (const char *named = cmpbep_meta_get_string(keys, "gles.is_named_name")) {
            auto *copy = lir2llvmp_alloc<cmpbe_chunk_STRI>(t);
            if (!copy || !lir2llvmp_copy_string(t, copy, named, strlen(named)))
                return 0;
            record->symd->named_name = copy;
        }
    }
    // This tests the kind passed in, not the symbol's own, so special symbols recorded as primary
    // attributes in a compute shader come through here too. It runs after the location has been
    // stored.
    if (lir2llvmp_desc(t)->kind == CMPBEP_STAGE_COMPUTE &&
        (kind == CMPBEP_AS_ATTRIBUTE_PRIMARY || kind == CMPBEP_AS_ATTRIBUTE_SECONDARY))
        builder.useLocationAsAddress();
    // The paged-uniform step finds a symbol's record through this map, so the entry is needed for
    // every symbol written.
    t->symbol_nodes[symbol] = builder.getTuple();
    return 1;
}

int lir2llvm_write_symbol_metadata(lir2llvm_translator *t)
{
    cmpbep_module *module = t->pass->module;
    const uint32_t stage = lir2llvmp_desc(t)->kind;
    const bool spirv = t->pass->shader->source_language == CMPBEP_BACKEND_SPIRV;
    const bool fixed = lir2llvmp_desc(t)->fixed_function != 0;
    bool primary = false, secondary = false;
    // Decides whether attribute symbols show their addresses. A vertex shader always shows the
    // primary ones; its secondary ones, and both lists of a fragment shader, need fixed function
    // or SPIR-V. Tessellation and geometry need SPIR-V, and the remaining stages show neither.
    switch (stage) {
    case CMPBEP_STAGE_VERTEX:
        primary = true;
        secondary = fixed || spirv;
        break;
    case CMPBEP_STAGE_FRAGMENT: primary = secondary = fixed || spirv; break;
    case CMPBEP_STAGE_TESS_CONTROL:
    case CMPBEP_STAGE_TESS_EVAL:
    case CMPBEP_STAGE_GEOMETRY: primary = secondary = spirv; break;
    default: break;
    }
    const struct {
        uint32_t list;
        bool address_flag;
    } order[] = {{CMPBEP_AS_ATTRIBUTE_PRIMARY, primary},
                 {CMPBEP_AS_ATTRIBUTE_SECONDARY, secondary},
                 {CMPBEP_AS_THREAD_LOCAL, true},
                 {CMPBEP_AS_SPECIAL, true},
                 {CMPBEP_AS_IMAGE, true},
                 {CMPBEP_AS_SAMPLER, true},
                 {CMPBEP_AS_GLOBAL, true}, /* with the ssbo symbols */
                 {CMPBEP_AS_UNIFORM, true}};
    for (const auto &o : order)
        for (cmpbep_symbol_cell *c = module->symbols[o.list]; c; c = c->next) {
            const cmpbep_symbol *s = c->symbol;
            // The kind comes from the symbol while the address flag comes from the list it is in,
            // so symbols of different kinds can share a list.
            uint32_t kind = s->kind;
            // Thread-local symbols with a gl_ name and no address get no record. One that has an
            // address is written like the others.
            if (kind == CMPBEP_AS_THREAD_LOCAL && s->address == -1 && s->name && !strncmp(s->name, "gl_", 3))
                continue;
            if (kind == CMPBEP_AS_SPECIAL) {
                // A special symbol is recorded when it is marked as used and has semantics, and
                // never for a vertex shader.
                if (!s->metadata || !cmpbep_meta_get_int32(s->metadata, "gles.is_used") || !s->semantics ||
                    stage == CMPBEP_STAGE_VERTEX)
                    continue;
                // Recorded as an attribute instead, though it keeps the address flag of the
                // special list. The comparison relies on the numeric order of the stage constants,
                // so renumbering them changes which kind is chosen.
                kind = stage >= CMPBEP_STAGE_COMPUTE ? CMPBEP_AS_ATTRIBUTE_PRIMARY : CMPBEP_AS_ATTRIBUTE_SECONDARY;
            }
            if (!lir2llvmp_symbol(t, s, kind, o.address_flag))
                return 0;
        }
    /* Uniform blocks are addressed once the back end allocates their pages;
     * the common record says whether any of them has an address. */
    const cmpbe_options *options = cmpbep_shader_get_options(t->pass->shader);
    // Runs after the loop above because it changes records that loop created. It also stores the
    // address of symbols whose semantics had kept it out of their record.
    if (options && options->paged_uniforms)
        for (cmpbep_symbol_cell *c = module->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next) {
            if (c->symbol->address == -1)
                continue;
            cmpbe_chunk_MOMD *common = lir2llvmp_common(t);
            if (!common)
                return 0;
            // One uniform symbol with an address is enough to set this; if all are at -1 the flag
            // is not touched.
            common->prealloc_uni_buffers = 1;
            auto *record = static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(t->symbol_nodes[c->symbol]));
            if (record)
                record->address = uint32_t(c->symbol->address);
        }
    return 1;
}

/* ---- function records ----------------------------------------------------------------------------------------------- */

int lir2llvm_write_function_metadata(lir2llvm_translator *t, cmpbep_function *function)
{
    // The record is attached to t->function, so that must already be the LLVM function translated
    // from `function`.
    KestrinFunctionMetadata record = KestrinFunctionMetadata::create(*t->context, *t->function);
    if (!record) {
        lir2llvm_fail(t, "lir2llvm: out of memory for the record of '%s'", function->name);
        return 0;
    }
    cmpbe_chunk_EBIN *ebin = record.getRecord();
    if (const cmpbep_meta_dict *keys = function->metadata) {
        // The key's presence decides, not its value, so a stored 0 also sets bit 29. The mrtt and
        // variant keys are tested for presence too, but there the value is what gets written.
        if (cmpbep_meta_lookup(keys, "gles.is_pilot"))
            record.orFlags(1u << 29);
        if (cmpbep_meta_lookup(keys, "mrtt"))
            record.setMrtt(cmpbep_meta_get_int32(keys, "mrtt"));
        if (cmpbep_meta_lookup(keys, "current_variant_flags"))
            ebin->fsha.variant = uint32_t(cmpbep_meta_get_int(keys, "current_variant_flags"));
        if (const char *variants = cmpbep_meta_get_string(keys, "target_variants_flags"))
            if (!record.setTargetVariants(variants, strlen(variants))) {
                lir2llvm_fail(t, "lir2llvm: out of memory for the variants of '%s'", function->name);
                return 0;
            }
        if (const char *pilot = cmpbep_meta_get_string(keys, "gles.pilot"))
            record.setPilotName(pilot);
    }
    // These keys belong to the module, so their bits are repeated in the record of each function
    // translated from it.
    const cmpbep_meta_dict *module_keys = t->pass->module->metadata;
    static const struct {
        const char *key;
        uint32_t bit;
    } module_bits[] = {{"coverage_modified", 1},           {"buffer_usage.local_storage_read", 7},
                       {"buffer_usage.local_storage_write", 8}, {"gles.per_sample_shading", 10},
                       {"gles.read_helper_invocation", 18}, {"gles.early_fragment_tests", 20},
                       {"gles.yuv_output", 22}};
    uint32_t bits = 0;
    for (const auto &m : module_bits)
        bits |= cmpbep_meta_get_int32(module_keys, m.key) << m.bit;
    record.orFlags(bits);
    if (!record.setUsedSetBitmask(cmpbep_meta_get_int32(module_keys, "spirv.used_sets"))) {
        lir2llvm_fail(t, "lir2llvm: out of memory for the record of '%s'", function->name);
        return 0;
    }
    const cmpbe_chunk_QCF2 *module = t->meta.record;
    // Outputs are written for functions of a fragment module. The slots were collected by the
    // module writer, and an empty list is still passed on.
    if (!module->ccom && module->cfra) {
        SmallVector<KestrinOutput, 8> outputs;
        for (const lir2llvm_output_slot &o : t->meta.outputs)
            outputs.push_back({o.slot, o.value});
        // Language code 1 covers both VERSION_100 and a module that had no language description.
        const bool single = module->cble || module->cfra->cmmn.vela.lang == 1;
        if (!record.setOutputs(outputs, single)) {
            lir2llvm_fail(t, "lir2llvm: out of memory for the outputs of '%s'", function->name);
            return 0;
        }
    }
    // Helper functions of a vertex shader are marked so that they can be told from its entry
    // point; other stages do not get this mark.
    if (lir2llvmp_desc(t)->kind == CMPBEP_STAGE_VERTEX && !function->entry_point)
        ebin->fnmd->is_other_function = 1;
    return 1;
}
