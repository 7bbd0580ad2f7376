/* Subpass inputs: a read of a SubpassData image takes the current pixel
 * from where the pipeline keeps the attachment: through a texel fetch of
 * the attachment's texture, as a texel of the texture in memory, from the
 * depth or stencil buffer of the tile or from a colour target of the
 * tile. */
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

cmpbep_node *spirv_subpass_load(SpirvTranslator *t, cmpbe_type type, cmpbep_node *address, cmpbep_node *attachment,
                                cmpbep_node *coordinate, bool is_signed)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    if (!address || !attachment || attachment->op != CMPBE_OP_CONSTANT || !coordinate) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    const int64_t index = cmpbep_node_const_lane_int(attachment, 0);
    const bool ms = cmpbep_type_vector_size(coordinate->type) == 3;
    const bool is_float = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT;
    const uint32_t result_kind = is_float ? 0 : is_signed ? 1 : 2;
    /* The render pass says where the attachment is; an index past its
     * eight-entry table reads through the texel fetch. */
    const cmpbe_subpass_info *info = sh->spirv_state ? sh->spirv_state->subpass_info : nullptr;
    const int32_t where = info && index >= 0 && index < CMPBE_SPIRV_RENDER_TARGETS
                              ? info->input_physical_render_target[index]
                              : (int32_t)SPIRVF_TEXEL_FETCH;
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
