/* Subpass inputs: a read of a SubpassData image takes the current pixel
 * from where the pipeline keeps the attachment: through a texel fetch of
 * the attachment's texture, as a texel of the texture in memory, from the
 * depth or stencil buffer of the tile or from a colour target of the
 * tile. */
#include <stdio.h>

#include <algorithm>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* Where input_physical_render_target sends an attachment. */
enum : int32_t {
    SPIRVF_DEPTH_STENCIL = -1,
    SPIRVF_TEXTURE_IN_MEMORY = -2,
    SPIRVF_TEXEL_FETCH = -3,
};

cmpbep_node *spirvf_oom(SpirvTranslator *t)
{
    spirv_report_out_of_memory(t);
    return nullptr;
}

/* `value` (one lane) in lane 0 of a four-lane `type`, the other lanes
 * (0, 0, 1). */
cmpbep_node *spirvf_with_0_0_1(SpirvTranslator *t, cmpbe_type type, cmpbep_node *value)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    const bool is_float = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT;
    const uint32_t size = cmpbep_type_element_size_code(type);
    cmpbep_node *zero = is_float ? cmpbep_node_new_const_float(sh, b, 1, size, 0.0)
                                 : cmpbep_node_new_const_int(sh, b, 0, 1, size);
    cmpbep_node *one = is_float ? cmpbep_node_new_const_float(sh, b, 1, size, 1.0)
                                : cmpbep_node_new_const_int(sh, b, 1, 1, size);
    cmpbep_node *lanes[4] = {value, zero, zero, one};
    cmpbep_node *v = zero && one ? spirv_join_lanes(t, type, lanes, 4) : nullptr;
    return v ? v : spirvf_oom(t);
}

/* Texture kinds of the texel fetch of an attachment: float, signed and
 * unsigned, single- and multisampled. */
uint32_t spirvf_fetch_kind(uint32_t result_kind, bool ms)
{
    static const uint8_t kinds[2][3] = {{5, 35, 36}, {37, 46, 47}};
    return kinds[ms][result_kind < 3 ? result_kind : 0];
}

/* Render target `target`'s colour at the pixel (and `sample`, or sample
 * 0) in the tile buffer, loaded as its physical format keeps it and
 * converted to the result's kind and width: integer formats as the
 * format's signedness, toward zero. */
cmpbep_node *spirvf_tile_colour(SpirvTranslator *t, cmpbe_type type, int32_t format, uint32_t target,
                                cmpbep_node *sample)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    if (format < 0 || (uint32_t)format >= CMPBE_BLEND_FORMATS) {
        spirv_not_built(t, "subpass reads of tile colour attachments without a render-target format");
        return nullptr;
    }
    if (!sample)
        sample = cmpbep_node_new_const_int(sh, b, 0, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *slot = cmpbep_node_new_const_int(sh, b, target, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *value = sample && slot ? cmpbep_blend_load_tile_format(sh, b, (uint32_t)format, sample, slot) : nullptr;
    if (!value || !cmpbep_meta_set_int(sh->module->metadata, "buffer_usage.color_read", 1))
        return spirvf_oom(t);
    uint32_t is_unsigned = 0;
    cmpbep_blend_format_is_integer((uint32_t)format, &is_unsigned);
    const bool loaded_float = cmpbep_type_kind(value->type) == CMPBEP_TYPE_KIND_FLOAT;
    const bool want_float = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT;
    if (loaded_float == want_float)
        value = spirv_convert_width(t, value, cmpbep_type_element_size_code(type), !is_unsigned);
    else if (loaded_float)
        value = cmpbe_build_op1_int(sh, b, is_unsigned ? CMPBE_OP_FPTOUI : CMPBE_OP_FPTOSI,
                                    cmpbep_type_with_vector_size(type, cmpbep_type_vector_size(value->type)), 2, value);
    else
        value = cmpbe_build_op1_int(sh, b, is_unsigned ? CMPBE_OP_UITOFP : CMPBE_OP_SITOFP,
                                    cmpbep_type_with_vector_size(type, cmpbep_type_vector_size(value->type)), 2, value);
    return value ? value : spirvf_oom(t);
}

/* Where the render pass keeps attachment `index`; an index past its
 * eight-entry table reads through the texel fetch. */
int32_t spirvf_where(const SpirvTranslator *t, int64_t index)
{
    const cmpbe_subpass_info *info = t->shader->spirv_state ? t->shader->spirv_state->subpass_info : nullptr;
    return info && index >= 0 && index < CMPBE_SPIRV_RENDER_TARGETS ? info->input_physical_render_target[index]
                                                                     : (int32_t)SPIRVF_TEXEL_FETCH;
}

/* Attachment `index` at the coordinate, read in the current block (which
 * moves to where a tile load ends). */
cmpbep_node *spirvf_read_attachment(SpirvTranslator *t, cmpbe_type type, cmpbep_node *address, int64_t index,
                                    cmpbep_node *coordinate, bool is_signed)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    const bool ms = cmpbep_type_vector_size(coordinate->type) == 3;
    const bool is_float = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT;
    const uint32_t result_kind = is_float ? 0 : is_signed ? 1 : 2;
    const cmpbe_subpass_info *info = sh->spirv_state ? sh->spirv_state->subpass_info : nullptr;
    const int32_t where = spirvf_where(t, index);
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type i32x2 = cmpbep_type_with_vector_size(i32, 2);
    cmpbep_node *pixel = ms ? cmpbe_build_swizzle(sh, b, i32x2, cmpbep_swizzle_identity(2), coordinate) : coordinate;
    cmpbep_node *sample = ms ? cmpbe_build_swizzle(sh, b, i32, cmpbep_swizzle_init_scalar(2), coordinate) : nullptr;
    if (!pixel || (ms && !sample))
        return spirvf_oom(t);
    cmpbep_node *value = nullptr;
    if (where == SPIRVF_TEXTURE_IN_MEMORY) {
        value = cmpbep_build_image_load(sh, type, is_signed, 0, b, address, pixel);
    } else if (where == SPIRVF_DEPTH_STENCIL) {
        const cmpbe_type lane = cmpbep_type_with_vector_size(type, 1);
        cmpbep_node *zs = is_float ? cmpbep_build_depth_tile_load(sh, &b, sample, lane)
                                   : cmpbep_build_stencil_tile_load(sh, &b, sample, lane);
        t->current_block = b;
        if (!zs || !cmpbep_meta_set_int(sh->module->metadata,
                                        is_float ? "buffer_usage.depth_read" : "buffer_usage.stencil_read", 1))
            return spirvf_oom(t);
        return spirvf_with_0_0_1(t, type, zs);
    } else if (where >= 0) {
        return spirvf_tile_colour(t, type, where < (int32_t)CMPBE_SPIRV_RENDER_TARGETS ? info->physical_format[where] : -1,
                                  (uint32_t)where, sample);
    } else {
        cmpbep_texture_params p = {};
        p.coordinate_size = 2;
        p.transform = CMPBEP_TEX_TRANSFORM_NONE;
        p.coordinate_class = CMPBEP_TEX_CLASS_2D;
        p.result_kind = result_kind;
        p.sampler_kind = spirvf_fetch_kind(result_kind, ms);
        p.multisample = ms;
        p.explicit_level = !ms;
        cmpbep_texture_operands o = {};
        o.sampler_address = address;
        o.sampler = cmpbep_node_new_const_int(sh, b, spirv_hw_query_59(t) ? 3 : 0, 1, CMPBEP_SIZE_CODE_16);
        o.coordinate = pixel;
        o.sample = sample;
        value = o.sampler ? cmpbep_build_texel_fetch(sh, b, type, &o, &p) : nullptr;
    }
    return value ? value : spirvf_oom(t);
}

} // namespace

cmpbep_node *spirv_frag_coord_pixel(SpirvTranslator *t)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    cmpbe_chunk_TYPE *d = static_cast<cmpbe_chunk_TYPE *>(cmpbep_pool_alloc(sh->arena, sizeof *d));
    cmpbe_chunk_TPGE *g = static_cast<cmpbe_chunk_TPGE *>(cmpbep_pool_alloc(sh->arena, sizeof *g));
    if (!d || !g)
        return spirvf_oom(t);
    g->scalar_type = cmpbe_chunk_TPGE_scalar_type_FLOAT;
    g->vector_size = 4;
    g->scalar_size = 2;
    g->precision = cmpbe_chunk_TPGE_precision_HIGHP;
    g->stride = 1;
    g->aux_qualifier = cmpbe_chunk_TPGE_aux_qualifier_interpolation_SMOOTH | cmpbe_chunk_TPGE_aux_qualifier_storage_NONE;
    d->tpge = g;
    cmpbep_symbol *s = cmpbep_symbol_find(sh, "gl_FragCoord", 1);
    if (!s) {
        s = cmpbe_build_symbol(sh, "gl_FragCoord", 1, 1, 1);
        if (!s)
            return spirvf_oom(t);
        s->semantics = 42;
        s->container_type = d;
    }
    if (!cmpbep_meta_set_int(s->metadata, "gles.is_used", 1))
        return spirvf_oom(t);
    cmpbep_node *address = cmpbe_build_addr_of(sh, b, cmpbep_type_make_pointer(2, 1), s);
    if (!address)
        return spirvf_oom(t);
    SpirvAccessPath path;
    access_path_init(&path, address);
    path.symbol = s;
    path.builtin = s->semantics;
    path.function = t->ir_function;
    SpirvValue v = {};
    if (!spirv_emit_load_value(t, &v, d, &path))
        return nullptr;
    if (v.kind != SPIRV_VALUE_NODE) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    b = t->current_block;
    cmpbep_node *xy = cmpbe_build_swizzle(sh, b, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 2),
                                          cmpbep_swizzle_identity(2), static_cast<cmpbep_node *>(v.value));
    cmpbep_node *pixel = xy ? cmpbe_build_op1_int(sh, b, CMPBE_OP_FPTOUI,
                                                  cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2), 2, xy)
                            : nullptr;
    return pixel ? pixel : spirvf_oom(t);
}


namespace {

/* The first operand behind the lane and width changes of an address part. */
const cmpbep_node *spirvf_behind_casts(const cmpbep_node *n)
{
    while (n && (n->op == CMPBE_OP_SWIZZLE || n->op == CMPBE_OP_BITCAST || n->op == CMPBE_OP_VECTOR_COMBINE) &&
           cmpbep_node_operand_count(n))
        n = cmpbep_node_get_operand(n, 0);
    return n;
}

/* The subpass input array a run-time-indexed address reads: its symbol,
 * or null when the address does not lead back to one (a handle passed
 * into a function). */
const cmpbep_symbol *spirvf_indexed_array(const cmpbep_node *address)
{
    const cmpbep_node *n = spirvf_behind_casts(address);
    while (n && n->op == CMPBE_OP_ADD && cmpbep_node_get_operand(n, 1)->op == CMPBE_OP_CONSTANT)
        n = spirvf_behind_casts(cmpbep_node_get_operand(n, 0));
    if (!n || n->op != CMPBE_OP_ADD)
        return nullptr;
    const cmpbep_node *base = spirvf_behind_casts(cmpbep_node_get_operand(n, 0));
    return base && base->op == CMPBE_OP_ADDR_OF ? static_cast<const cmpbep_symbol *>(base->attrs.symbol) : nullptr;
}

/* The wrapper reading attachment (parameter 1) of the array element at
 * (parameter 0) at the coordinate (parameter 2): a test of the index
 * against each attachment `first` to `last` in turn, each read in its own
 * block; an index that matches none (past the array or the render pass's
 * eight entries) reads through the texel fetch, as a constant one would.
 * The reads join in a phi of the exit block. */
cmpbep_function *spirvf_build_wrapper(SpirvTranslator *t, const char *name, cmpbe_type type, const cmpbe_type params[3],
                                      int64_t first, int64_t last, bool is_signed)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_function *f = cmpbe_build_function(sh, 1, &type, name, 0, 3, params);
    cmpbep_block *b = f ? cmpbe_build_block(sh, f) : nullptr;
    cmpbep_block *exit = b ? cmpbe_build_block(sh, f) : nullptr;
    cmpbep_node *address = exit ? cmpbe_build_getparam(sh, b, params[0], 0) : nullptr;
    cmpbep_node *index = address ? cmpbe_build_getparam(sh, b, params[1], 1) : nullptr;
    cmpbep_node *coordinate = index ? cmpbe_build_getparam(sh, b, params[2], 2) : nullptr;
    cmpbep_node *phi = coordinate ? cmpbe_build_phi(sh, exit, type) : nullptr;
    if (!phi) {
        spirvf_oom(t);
        return nullptr;
    }
    cmpbep_block *const caller = t->current_block;
    const cmpbe_type flag = cmpbep_type_with_kind(params[1], CMPBEP_TYPE_KIND_BOOL);
    bool ok = true;
    /* Each read ends where its tile load leaves the current block; the
     * current block is the caller's again afterwards. */
    auto read = [&](cmpbep_block *in, int64_t attachment) {
        t->current_block = in;
        cmpbep_node *v = spirvf_read_attachment(t, type, address, attachment, coordinate, is_signed);
        ok = v && cmpbe_build_set_terminator(sh, t->current_block, CMPBE_TERM_KIND_JUMP, nullptr, exit, nullptr) &&
             cmpbe_build_phi_input(sh, exit, phi, v, t->current_block);
        if (v && !ok)
            spirvf_oom(t);
    };
    for (int64_t i = first; ok && i <= last; ++i) {
        cmpbep_block *r = cmpbe_build_block(sh, f);
        cmpbep_block *next = r ? cmpbe_build_block(sh, f) : nullptr;
        cmpbep_node *k = next ? cmpbep_node_new_const_int(sh, b, i, 1, cmpbep_type_element_size_code(params[1]))
                              : nullptr;
        cmpbep_node *eq = k ? cmpbe_build_op2_int(sh, b, CMPBE_OP_ICMP, flag, 0, index, k) : nullptr;
        if (!eq || !cmpbe_build_set_terminator(sh, b, CMPBE_TERM_KIND_JUMP, eq, r, next)) {
            ok = false;
            spirvf_oom(t);
            break;
        }
        read(r, i);
        b = next;
    }
    if (ok)
        read(b, CMPBE_SPIRV_RENDER_TARGETS);
    t->current_block = caller;
    if (!ok)
        return nullptr;
    if (!cmpbe_build_return(sh, exit, 1, &phi)) {
        spirvf_oom(t);
        return nullptr;
    }
    /* Callees ahead of their callers. */
    cmpbep_build_function_first(sh, f);
    return f;
}

} // namespace

cmpbep_node *spirv_subpass_load(SpirvTranslator *t, cmpbe_type type, cmpbep_node *address, cmpbep_node *attachment,
                                cmpbep_node *coordinate, bool is_signed)
{
    cmpbep_shader *sh = t->shader;
    if (!address || !attachment || !coordinate) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    if (attachment->op == CMPBE_OP_CONSTANT)
        return spirvf_read_attachment(t, type, address, cmpbep_node_const_lane_int(attachment, 0), coordinate,
                                      is_signed);
    /* An attachment chosen at run time among those of one array. */
    const cmpbep_symbol *array = spirvf_indexed_array(address);
    if (!array || !array->name) {
        spirv_not_built(t, "run-time attachment indices of subpass inputs passed into functions");
        return nullptr;
    }
    const int64_t first = cmpbep_meta_get_int(array->metadata, "spirv.input_attachment_index");
    const int64_t end = std::min<int64_t>(first + (int64_t)array->size, CMPBE_SPIRV_RENDER_TARGETS);
    bool every_fetch = true;
    for (int64_t i = first; i < end; ++i)
        every_fetch = every_fetch && spirvf_where(t, i) == SPIRVF_TEXEL_FETCH;
    /* Read the same way whatever the index: no wrapper. */
    if (every_fetch)
        return spirvf_read_attachment(t, type, address, CMPBE_SPIRV_RENDER_TARGETS, coordinate, is_signed);
    const bool ms = cmpbep_type_vector_size(coordinate->type) == 3;
    const int length = snprintf(nullptr, 0, "__wrapper_%x_%s_%s_%s", (unsigned)type, is_signed ? "signed" : "",
                                ms ? "ms" : "", array->name);
    char *name = length > 0 ? static_cast<char *>(cmpbep_pool_alloc(sh->arena, (uint64_t)length + 1)) : nullptr;
    if (!name)
        return spirvf_oom(t);
    snprintf(name, (size_t)length + 1, "__wrapper_%x_%s_%s_%s", (unsigned)type, is_signed ? "signed" : "",
             ms ? "ms" : "", array->name);
    const cmpbe_type params[3] = {address->type, attachment->type, coordinate->type};
    cmpbep_function *wrapper = cmpbep_function_find(sh, name);
    if (!wrapper && !(wrapper = spirvf_build_wrapper(t, name, type, params, first, end - 1, is_signed)))
        return nullptr;
    cmpbep_node *args[3] = {address, attachment, coordinate};
    cmpbep_node *call = cmpbe_build_call(sh, t->current_block, wrapper, 3, args);
    cmpbep_node *value = call ? cmpbe_build_getresult(sh, t->current_block, type, call, 0) : nullptr;
    return value ? value : spirvf_oom(t);
}
