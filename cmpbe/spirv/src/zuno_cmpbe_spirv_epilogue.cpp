/* The end of the entry point: output variables are ordinary memory while
 * the body runs; here their final values become the stage's interface.
 * A vertex shader copies each output into a varying symbol (position and
 * point size through their transform-feedback copies and fixed-function
 * rewrites); a fragment shader gathers its outputs per location into one
 * colour per render target and ends with the alpha test, the depth write
 * and one blend per target. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

constexpr uint32_t spirvo_position = 64;
constexpr uint32_t spirvo_point_size = 65;
constexpr uint32_t spirvo_xfb_position = 70;
constexpr uint32_t spirvo_xfb_point_size = 71;
constexpr uint32_t spirvo_targets = 8;

int spirvo_oom(SpirvTranslator *t)
{
    return spirv_report_out_of_memory(t);
}

/* The members of a structure or block description, or none. */
const cmpbe_chunk_TPSE *spirvo_members(const cmpbe_chunk_TYPE *d, uint32_t *count)
{
    *count = d->tpst ? d->tpst->nof_members : d->tpib ? d->tpib->nof_members : 0;
    return d->tpst ? d->tpst->tpse : d->tpib ? d->tpib->tpse : nullptr;
}

bool spirvo_is_position_or_point_size(uint32_t semantics)
{
    return semantics == spirvo_position || semantics == spirvo_point_size;
}

/* The unchanged copy of the position or point size (`semantics` 70 or
 * 71): what transform feedback captures and what a geometry stage reads
 * as gl_in[].gl_Position and gl_in[].gl_PointSize. */
bool spirvo_declare_capture(SpirvTranslator *t, uint32_t semantics, cmpbe_chunk_TYPE *layout, uint32_t locations)
{
    const char *name = cmpbep_builtin_semantics_name(semantics);
    if (cmpbep_symbol_find(t->shader, name, CMPBEP_AS_ATTRIBUTE_SECONDARY))
        return true;
    cmpbep_symbol *copy =
        cmpbe_build_symbol(t->shader, name, CMPBEP_AS_ATTRIBUTE_SECONDARY, locations ? locations : 1, 1);
    if (!copy)
        return spirvo_oom(t);
    copy->container_type = layout;
    copy->semantics = semantics;
    return cmpbep_meta_set_int(copy->metadata, "gles.is_used", 1) != 0;
}

/* Where the copies of the tessellation stages go: the vertex (or patch)
 * the interface symbol is written at, and whether it is a per-patch
 * output. */
struct spirvo_place {
    cmpbep_node *vertex;
    bool per_patch;
};

/* One varying symbol for an output of description `d`, holding the value
 * read through `source` (null: the output was never accessed, and the
 * symbol only carries its location). */
bool spirvo_copy_output(SpirvTranslator *t, const char *name, uint32_t semantics, const cmpbe_chunk_TYPE *d,
                        uint32_t location, uint32_t component, const SpirvAccessPath *source,
                        const spirvo_place *place = nullptr)
{
    cmpbe_chunk_TYPE *layout = static_cast<cmpbe_chunk_TYPE *>(cmpbep_pool_alloc(t->shader->arena, sizeof *layout));
    uint32_t locations = 0;
    if (!layout)
        return spirvo_oom(t);
    if (!spirv_type_location_layout(t, d, layout, &locations))
        return false;
    if (t->stage == CMPBEP_STAGE_TESS_CONTROL)
        spirv_rename_per_vertex_members(layout);
    cmpbep_symbol *symbol = cmpbe_build_symbol(t->shader, name, 1, locations ? locations : 1, 1);
    if (!symbol)
        return spirvo_oom(t);
    symbol->container_type = layout;
    symbol->semantics = semantics;
    cmpbep_meta_dict *m = symbol->metadata;
    if (!cmpbep_meta_set_int_default(m, "gles.component", component) ||
        !cmpbep_meta_set_int_default(m, "gles.location", location) ||
        (place && place->per_patch && !cmpbep_meta_set_int(m, "gles.per_patch", 1)))
        return spirvo_oom(t);
    if (!source)
        return true;
    if (!cmpbep_meta_set_int(m, "gles.is_used", 1))
        return false;
    cmpbep_block *entry = t->ir_function->cfg->entry;
    cmpbep_node *address = cmpbe_build_addr_of(t->shader, entry, cmpbep_type_make_pointer(2, 1), symbol);
    if (!address)
        return spirvo_oom(t);
    SpirvAccessPath target = {};
    access_path_init(&target, address);
    target.symbol = symbol;
    target.builtin = semantics;
    target.function = t->ir_function;
    target.vertex = place ? place->vertex : nullptr;
    cmpbep_node *vertex = target.vertex;
    SpirvValue value = {};
    if (!spirv_emit_load_value(t, &value, d, source))
        return false;
    if (spirvo_is_position_or_point_size(semantics)) {
        /* Transform feedback captures the values as written; the stage
         * interface gets the window-space position and the clamped
         * point size. */
        cmpbep_node *v = value.kind == SPIRV_VALUE_NODE ? static_cast<cmpbep_node *>(value.value) : nullptr;
        if (!v)
            return spirv_report_internal_error(t);
        cmpbep_block *block = t->current_block;
        if (!spirvo_declare_capture(t, semantics == spirvo_position ? spirvo_xfb_position : spirvo_xfb_point_size,
                                    layout, locations))
            return false;
        if (semantics == spirvo_position) {
            if (!cmpbep_build_xfb_position_store(t->shader, block, v, vertex))
                return spirvo_oom(t);
            v = cmpbe_build_op1(t->shader, block, CMPBE_OP_VIEWPORT_TRANSFORM, v->type, v);
        } else {
            v = cmpbep_build_point_size_output(t->shader, block, v, vertex);
        }
        if (!v)
            return spirvo_oom(t);
        value.value = v;
    }
    return spirv_emit_store_value(t, layout, &target, &value);
}

/* The copy of every output into its interface symbol, at `place` (null:
 * the vertex stage's own vertex). */
bool spirvo_copy_outputs(SpirvTranslator *t, const spirvo_place *place)
{
    for (uint32_t i = 0; i < t->outputs.count; ++i) {
        const spirv_interface_entry &e = t->outputs.entries[i];
        const cmpbep_symbol *variable = static_cast<const cmpbep_symbol *>(e.variable->value);
        if (t->stage == CMPBEP_STAGE_GEOMETRY && (variable->semantics == 58 || variable->semantics == 59)) {
            /* Stored by the emulation at each vertex from what it captured
             * of the variable: the interface symbol only takes its
             * metadata. */
            cmpbep_symbol *out = cmpbep_symbol_find(t->shader, variable->name, 1);
            if (!out)
                return spirv_report_internal_error(t);
            if (!cmpbep_meta_set_int_default(out->metadata, "gles.component",
                                             cmpbep_meta_get_int(variable->metadata, "gles.component")) ||
                !cmpbep_meta_set_int_default(out->metadata, "gles.location", e.location) ||
                (e.variable->path && !cmpbep_meta_set_int(out->metadata, "gles.is_used", 1)))
                return spirvo_oom(t);
            continue;
        }
        const cmpbe_chunk_TYPE *d = static_cast<const cmpbe_chunk_TYPE *>(e.variable->aux);
        const uint32_t component = (uint32_t)cmpbep_meta_get_int32(variable->metadata, "gles.component");
        const SpirvAccessPath *source = e.variable->path ? spirv_variable_access_path(t, e.id) : nullptr;
        if (e.variable->path && !source)
            return false;
        uint32_t count = 0;
        const cmpbe_chunk_TPSE *members = spirvo_members(d, &count);
        bool per_vertex = false;
        for (uint32_t k = 0; k < count; ++k)
            per_vertex |= spirvo_is_position_or_point_size(members[k].semantics);
        if (!per_vertex) {
            if (!spirvo_copy_output(t, variable->name, variable->semantics, d, e.location, component, source, place))
                return false;
            continue;
        }
        /* The built-in block: position and point size become the
         * varyings the fixed-function stages read, each its own symbol. */
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t semantics = members[k].semantics;
            if (!spirvo_is_position_or_point_size(semantics))
                continue;
            SpirvAccessPath member = {};
            if (source) {
                member = *source;
                access_path_add_constant(&member, members[k].offset);
                member.builtin = semantics;
            }
            if (!spirvo_copy_output(t, cmpbep_builtin_semantics_name(semantics), semantics, &members[k].type,
                                    e.location, component, source ? &member : nullptr, place))
                return false;
        }
    }
    return true;
}

bool spirvo_vertex_outputs(SpirvTranslator *t)
{
    /* The evaluation stage writes its outputs at the vertex it makes. */
    if (t->stage != CMPBEP_STAGE_TESS_EVAL)
        return spirvo_copy_outputs(t, nullptr);
    spirvo_place at_vertex = {};
    if (!(at_vertex.vertex = cmpbep_build_input_vertex_index(t->shader, t->current_block, nullptr, 0, 0)))
        return spirvo_oom(t);
    return spirvo_copy_outputs(t, &at_vertex);
}

/* The geometry stage: the outputs are copied at every emitted vertex by
 * "__global_to_attribute" (the emulation calls it), at the vertex number
 * the output pass has reached; the entry function becomes the output
 * pass and a copy of it the counting pass, each with the emulation's
 * start and end. */
bool spirvo_geometry_outputs(SpirvTranslator *t)
{
    cmpbep_shader *shader = t->shader;
    cmpbep_function *entry = t->ir_function;
    cmpbep_block *exit = t->current_block;
    cmpbep_function *copy_out = cmpbep_function_find(shader, "__global_to_attribute");
    if (!copy_out || !copy_out->cfg || !copy_out->cfg->entry)
        return spirv_report_internal_error(t);
    t->ir_function = copy_out;
    t->current_block = copy_out->cfg->entry;
    spirvo_place at_vertex = {};
    at_vertex.vertex = cmpbep_build_input_vertex_index(shader, t->current_block, nullptr, 0, 0);
    if (!at_vertex.vertex)
        return spirvo_oom(t);
    const bool copied = spirvo_copy_outputs(t, &at_vertex);
    t->ir_function = entry;
    t->current_block = exit;
    if (!copied)
        return false;
    /* The copy and the emulation's lowering check the IR they edit: IR the
     * module's operands broke is refused first. */
    if (!spirv_verify_translated(shader, entry) || !spirv_verify_translated(shader, copy_out))
        return false;
    if (!cmpbep_function_renumber(shader->arena, entry))
        return spirvo_oom(t);
    cmpbep_function *counting = cmpbep_function_clone(shader, "__start_geometry_count", entry);
    cmpbep_function_cell *cell =
        counting ? static_cast<cmpbep_function_cell *>(cmpbep_shader_alloc(shader, sizeof *cell)) : nullptr;
    if (!cell || !cmpbep_function_renumber(shader->arena, counting))
        return spirvo_oom(t);
    cell->function = counting;
    cell->next = nullptr;
    cmpbep_function_cell **tail = &shader->module->functions;
    while (*tail)
        tail = &(*tail)->next;
    *tail = cell;
    if (!counting->cfg || !counting->cfg->exit || !entry->cfg->exit)
        return spirv_report_internal_error(t);
    if (!cmpbep_build_geom_prologue(shader, entry, entry->cfg->exit, 0) ||
        !cmpbep_build_geom_prologue(shader, counting, counting->cfg->exit, 1))
        return spirvo_oom(t);
    return true;
}

/* The tessellation control stage: per-vertex outputs were written where
 * they go; the per-patch ones (and all outputs of a one-vertex patch) are
 * copied out by invocation 0 once every invocation has passed a barrier,
 * so that none still writes them. */
bool spirvo_tess_control_outputs(SpirvTranslator *t)
{
    cmpbep_shader *shader = t->shader;
    const int64_t n = cmpbep_meta_get_int(shader->module->metadata, "gles.tess.n_vertices");
    bool any_patch = false;
    for (uint32_t i = 0; i < t->outputs.count; ++i) {
        const cmpbep_symbol *variable = static_cast<const cmpbep_symbol *>(t->outputs.entries[i].variable->value);
        any_patch |= cmpbep_meta_get_int(variable->metadata, "gles.per_patch") != 0;
    }
    cmpbep_block *before = t->current_block;
    cmpbep_block *a = nullptr, *b = nullptr;
    if (n > 1 && any_patch) {
        a = cmpbep_block_new(shader, t->ir_function);
        b = a ? cmpbep_block_new(shader, t->ir_function) : nullptr;
        if (!b)
            return spirvo_oom(t);
        t->current_block = b;
    }
    for (uint32_t i = 0; i < t->outputs.count; ++i) {
        const spirv_interface_entry &e = t->outputs.entries[i];
        const cmpbep_symbol *variable = static_cast<const cmpbep_symbol *>(e.variable->value);
        const bool per_patch = cmpbep_meta_get_int(variable->metadata, "gles.per_patch") != 0;
        if (n > 1 && !per_patch)
            continue;
        const cmpbe_chunk_TYPE *d = static_cast<const cmpbe_chunk_TYPE *>(e.variable->aux);
        const uint32_t component = (uint32_t)cmpbep_meta_get_int32(variable->metadata, "gles.component");
        SpirvAccessPath *source = e.variable->path ? spirv_variable_access_path(t, e.id) : nullptr;
        if (e.variable->path && !source)
            return false;
        /* A one-vertex patch's per-vertex output is still an array of one
         * vertex: its element is what the interface holds. */
        SpirvAccessPath element = {};
        if (!per_patch && !variable->semantics && d->tpar) {
            d = &d->tpar->element_type;
            if (source) {
                element = *source;
                source = &element;
            }
        }
        spirvo_place place = {};
        place.per_patch = per_patch;
        place.vertex = per_patch ? cmpbep_build_input_vertex_index(shader, t->current_block, nullptr, 0, 1)
                                 : cmpbep_build_input_vertex_index(
                                       shader, t->current_block,
                                       cmpbep_node_new_const_int(shader, t->current_block, 0, 1, CMPBEP_SIZE_CODE_32),
                                       0, 0);
        if (!place.vertex)
            return spirvo_oom(t);
        if (!spirvo_copy_output(t, variable->name, variable->semantics, d, e.location, component, source, &place))
            return false;
    }
    if (!a)
        return true;
    /* The barrier and the choice of invocation 0 end the block the body
     * ended in; the copies run between it and the way out. */
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *id = cmpbe_build_barrier(shader, before, 2, 203)
                          ? cmpbep_build_system_value(shader, before, 53, i32)
                          : nullptr;
    cmpbep_node *zero = id ? cmpbep_node_new_const_int(shader, before, 0, 1, CMPBEP_SIZE_CODE_32) : nullptr;
    cmpbep_node *first = zero ? cmpbe_build_op2_int(shader, before, CMPBE_OP_ICMP, b32, 0, id, zero) : nullptr;
    if (!first || !cmpbep_block_set_terminator(shader, before, CMPBE_TERM_KIND_JUMP, first, b, a) ||
        !cmpbep_block_set_terminator(shader, t->current_block, CMPBE_TERM_KIND_JUMP, nullptr, a, nullptr) ||
        !cmpbep_block_set_terminator(shader, a, CMPBE_TERM_KIND_EXIT, nullptr, nullptr, nullptr))
        return spirvo_oom(t);
    t->current_block = a;
    return true;
}

/* The vector `v` (or none) with the lanes of `x` placed from lane `first`
 * on, as wide as both need. */
cmpbep_node *spirvo_insert_lanes(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *v, cmpbep_node *x,
                                 uint32_t first)
{
    const uint32_t n = cmpbep_type_vector_size(x->type);
    const uint32_t w = v ? cmpbep_type_vector_size(v->type) : 0;
    const uint32_t width = w > first + n ? w : first + n;
    if (!v && first == 0)
        return x;
    const cmpbe_type type = cmpbep_type_with_vector_size(x->type, width);
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    for (uint32_t i = 0; i < n; ++i)
        pick[first + i] = (uint8_t)i;
    uint64_t lo, hi;
    memcpy(&lo, pick, 8);
    memcpy(&hi, pick + 8, 8);
    cmpbep_node *moved = cmpbep_node_new_swizzle(t->shader, block, type, lo, hi, x);
    if (!moved || !v)
        return moved;
    if (w < width && !(v = cmpbe_build_swizzle(t->shader, block, cmpbep_type_with_vector_size(v->type, width),
                                               cmpbep_swizzle_identity_padded(w, width), v)))
        return nullptr;
    memset(pick, 0, sizeof pick);
    for (uint32_t i = 0; i < n; ++i)
        pick[first + i] = 1;
    memcpy(&lo, pick, 8);
    memcpy(&hi, pick + 8, 8);
    cmpbep_node *parts[2] = {v, moved};
    return cmpbe_build_vector_combine(t->shader, block, type, lo, hi, 2, parts);
}

/* One location's value, with what the blend unit and the back end need
 * to know of its scalar type. */
struct spirvo_target {
    cmpbep_node *colour;
    uint8_t is_signed;
    uint8_t precision; /* 1 full, 2 relaxed */
};

bool spirvo_merge(SpirvTranslator *t, spirvo_target *target, const SpirvValue &value, const cmpbe_chunk_TYPE *d,
                  uint32_t component)
{
    if (value.kind != SPIRV_VALUE_NODE || !d->tpge)
        return spirv_not_built(t, "fragment outputs other than scalars, vectors and their arrays");
    target->colour = spirvo_insert_lanes(t, t->current_block, target->colour, static_cast<cmpbep_node *>(value.value),
                                         component);
    target->is_signed = d->tpge->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    target->precision = d->tpge->precision == cmpbe_chunk_TPGE_precision_MEDIUMP ? 2 : 1;
    return target->colour || spirvo_oom(t);
}

bool spirvo_fragment_outputs(SpirvTranslator *t)
{
    cmpbep_shader *shader = t->shader;
    cmpbep_node *depth = nullptr;
    const spirv_output_slot &z = t->depth_output;
    if (z.variable && z.variable->path) {
        const SpirvAccessPath *path = spirv_variable_access_path(t, z.id);
        SpirvValue value = {};
        if (!path || !spirv_emit_load_value(t, &value, static_cast<const cmpbe_chunk_TYPE *>(z.variable->aux), path))
            return false;
        if (value.kind != SPIRV_VALUE_NODE)
            return spirv_report_internal_error(t);
        depth = static_cast<cmpbep_node *>(value.value);
    }
    spirvo_target targets[spirvo_targets] = {};
    bool any = false;
    for (uint32_t location = 0; location < spirvo_targets; ++location) {
        for (uint32_t component = 0; component < 4; ++component) {
            const spirv_output_slot &s = t->fragment_outputs[location][component];
            /* The later elements of an array hold no id: the first one
             * spreads the whole array. */
            if (!s.variable || !s.id)
                continue;
            any = true;
            const SpirvAccessPath *path = spirv_variable_access_path(t, s.id);
            const cmpbe_chunk_TYPE *d = static_cast<const cmpbe_chunk_TYPE *>(s.variable->aux);
            SpirvValue value = {};
            if (!path || !spirv_emit_load_value(t, &value, d, path))
                return false;
            if (!d->tpar) {
                if (!spirvo_merge(t, &targets[location], value, d, component))
                    return false;
                continue;
            }
            const SpirvValue *elements = static_cast<const SpirvValue *>(value.value);
            for (uint32_t i = 0; i < value.count; ++i)
                if (!spirvo_merge(t, &targets[location + i], elements[i], &d->tpar->element_type, component))
                    return false;
        }
    }
    cmpbep_meta_dict *module = shader->module->metadata;
    if (any && !cmpbep_meta_set_int(module, "buffer_usage.color_write", 1))
        return spirvo_oom(t);
    /* The render pass maps locations to render targets. */
    const cmpbe_spirv_state *state = shader->spirv_state;
    if (state && state->subpass_info) {
        spirvo_target located[spirvo_targets];
        memcpy(located, targets, sizeof targets);
        memset(targets, 0, sizeof targets);
        for (uint32_t location = 0; location < spirvo_targets; ++location) {
            const uint32_t physical = state->subpass_info->output_to_physical[location];
            if (physical < spirvo_targets && located[location].colour)
                targets[physical] = located[location];
        }
    }

    /* The alpha test: with the shader's alpha; with early fragment tests
     * before the shader runs and without it, and only where something may
     * still change the coverage (a side-effect guard, alpha to coverage;
     * without the pipeline's state that is not known, so it stays). */
    cmpbep_block *block = t->current_block;
    cmpbep_node *alpha = nullptr;
    cmpbep_node *first = targets[0].colour;
    if (first && cmpbep_type_kind(first->type) == CMPBEP_TYPE_KIND_FLOAT) {
        const uint32_t lanes = cmpbep_type_vector_size(first->type);
        alpha = lanes >= 4 ? cmpbe_build_swizzle(shader, block, cmpbep_type_with_vector_size(first->type, 1),
                                                 cmpbep_swizzle_init_scalar(3), first)
                           : nullptr;
        if (lanes >= 4 && !alpha)
            return spirvo_oom(t);
    }
    /* A written sample mask replaces the coverage the alpha test keeps. */
    if (t->sample_mask_output.variable && t->sample_mask_output.variable->path &&
        !cmpbep_meta_set_int(module, "coverage_modified", 1))
        return spirvo_oom(t);
    const bool early = cmpbep_meta_get_int32(module, "gles.early_fragment_tests") != 0;
    const bool early_test = cmpbep_meta_get_int32(module, "spirv.needs_side_effect_guard") != 0 || !state ||
                            state->is_alpha_to_coverage_enabled;
    if (!early ? !cmpbep_build_atest(shader, block, alpha)
               : early_test && !cmpbep_build_atest(shader, t->ir_function->cfg->entry, nullptr))
        return spirvo_oom(t);
    if (!cmpbep_build_zs_emit(shader, block, depth, nullptr))
        return spirvo_oom(t);
    char types[spirvo_targets + 1] = "AAAAAAAA";
    char precisions[spirvo_targets + 1] = "AAAAAAAA";
    for (uint32_t i = 0; i < spirvo_targets; ++i) {
        const spirvo_target &r = targets[i];
        if (!r.colour)
            continue;
        if (!cmpbep_build_blend(shader, block, r.colour, i))
            return spirvo_oom(t);
        types[i] = cmpbep_type_kind(r.colour->type) == CMPBEP_TYPE_KIND_FLOAT ? 'B' : r.is_signed ? 'C' : 'D';
        precisions[i] = (char)('A' + r.precision);
    }
    if (!cmpbep_meta_set_string(module, "spirv.spdf_scalar_types", types) ||
        !cmpbep_meta_set_string(module, "spirv.output_precisions", precisions))
        return spirvo_oom(t);
    return true;
}

} // namespace

bool spirv_emit_stage_outputs(SpirvTranslator *t)
{
    switch (t->stage) {
    case CMPBEP_STAGE_VERTEX:
    case CMPBEP_STAGE_TESS_EVAL: return spirvo_vertex_outputs(t);
    case CMPBEP_STAGE_TESS_CONTROL: return spirvo_tess_control_outputs(t);
    case CMPBEP_STAGE_GEOMETRY: return spirvo_geometry_outputs(t);
    case CMPBEP_STAGE_FRAGMENT: return spirvo_fragment_outputs(t);
    case CMPBEP_STAGE_COMPUTE: return true;
    default: return true;
    }
}
