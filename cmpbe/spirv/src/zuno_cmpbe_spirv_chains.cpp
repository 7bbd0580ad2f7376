/* Access chains: a pointer id's path copied and moved by each index over
 * the pointee's type description: structure members by their offsets,
 * array elements and matrix columns by their strides, vector components
 * by their element size. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

enum : uint32_t { SPIRVC_OP_IN_BOUNDS_ACCESS_CHAIN = 66, SPIRVC_OP_PTR_ACCESS_CHAIN = 67 };

/* The pointee description of a pointer id's type. */
const cmpbe_chunk_TYPE *spirvc_pointee(SpirvTranslator *t, uint32_t id)
{
    const cmpbe_chunk_TYPE *p = spirv_type_of(t, spirvt_operand(spirvt_record(t, id), 0));
    return p && p->tppo ? &p->tppo->pointed_type : nullptr;
}

bool spirvc_is_constant(const SpirvTranslator *t, uint32_t id)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, id);
    return rec && (rec->opcode == CMPBEP_SPV_OP_CONSTANT || rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT ||
                   rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_OP || rec->opcode == CMPBEP_SPV_OP_CONSTANT_NULL);
}

bool spirvc_index_signed(const SpirvTranslator *t, uint32_t id)
{
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, spirvt_operand(spirvt_record(t, id), 0));
    return g && g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
}

/* A description holding only `g`, from the shader arena. */
const cmpbe_chunk_TYPE *spirvc_wrap(SpirvTranslator *t, const cmpbe_chunk_TPGE &g)
{
    cmpbe_chunk_TYPE *d = static_cast<cmpbe_chunk_TYPE *>(cmpbep_pool_alloc(t->shader->arena, sizeof *d));
    cmpbe_chunk_TPGE *copy = static_cast<cmpbe_chunk_TPGE *>(cmpbep_pool_alloc(t->shader->arena, sizeof *copy));
    if (!d || !copy)
        return nullptr;
    memset(d, 0, sizeof *d);
    *copy = g;
    d->tpge = copy;
    return d;
}

/* Under robust access an index is kept at or below `last` (unsigned, so a
 * negative index lands on `last` too); otherwise it is left as it is. */
cmpbep_node *spirvc_clamp(SpirvTranslator *t, bool robust, cmpbep_node *index, uint64_t last)
{
    if (!robust)
        return index;
    const uint32_t code = cmpbep_type_element_size_code(index->type);
    if (index->op == CMPBE_OP_CONSTANT) {
        const uint64_t mask = code >= CMPBEP_SIZE_CODE_64 ? ~0ull : (1ull << (8u << code)) - 1;
        if ((cmpbep_node_const_lane_bits(index, 0) & mask) <= last)
            return index;
        return cmpbep_node_new_const_int(t->shader, t->current_block, (int64_t)last, 1, code);
    }
    cmpbep_node *k = cmpbep_node_new_const_int(t->shader, t->current_block, (int64_t)last, 1, code);
    return k ? cmpbe_build_op2(t->shader, t->current_block, CMPBE_OP_UMIN, index->type, index, k) : nullptr;
}

/* The locations a description laid out in locations takes. */
uint64_t spirvc_locations(const cmpbe_chunk_TYPE *d)
{
    if (d->tpar)
        return d->tpar->array_size * spirvc_locations(&d->tpar->element_type);
    if (d->tpma)
        return d->tpma->nof_columns;
    if (d->tpst)
        return d->tpst->stride;
    if (d->tpib)
        return d->tpib->stride;
    return 1;
}

} // namespace

bool spirv_hw_query_59(const SpirvTranslator *t)
{
    return cmpbep_shader_query_hw59(t->shader) != 0;
}

int SpirvTranslator::on_access_chain(uint32_t result_id)
{
    const cmpbe_spirv_id *rec = spirvt_record(this, result_id);
    if (!rec || rec->operand_count < (rec->opcode == SPIRVC_OP_PTR_ACCESS_CHAIN ? 4u : 3u))
        return spirv_report_internal_error(this);
    const uint32_t base = rec->operands[2];
    SpirvAccessPath *from = spirv_variable_access_path(this, base);
    const cmpbe_chunk_TYPE *d = spirvc_pointee(this, base);
    if (!from)
        return 0;
    if (!d)
        return spirvp_fail(this, "Access chain %u has no pointer base\n", result_id);
    SpirvAccessPath *path = access_path_copy(this, from);
    if (!path)
        return 0;
    /* A chain from a chain goes on from the layout the first one reached. */
    if (from->layout)
        d = from->layout;
    /* The tessellation and geometry stages' interface symbols and a
     * fragment shader's inputs are laid out in locations: the walk follows
     * the symbol's own description, and the outer index of a per-vertex
     * array names the vertex. */
    const bool locations = spirv_interface_in_locations(stage, from->symbol);
    if (locations && !from->layout)
        d = static_cast<const cmpbe_chunk_TYPE *>(from->symbol->container_type);
    uint32_t first = 3;
    if (locations && path->per_vertex && rec->opcode != SPIRVC_OP_PTR_ACCESS_CHAIN && first < rec->operand_count) {
        const uint32_t index = rec->operands[first++];
        cmpbep_node *node = spirv_node_of(this, index, nullptr);
        if (!node)
            return spirvp_fail(this, "Index %u of access chain %u has no value\n", index, result_id);
        path->vertex = cmpbep_build_input_vertex_index(shader, current_block, node, from->symbol->kind == 0, 0);
        if (!path->vertex)
            return spirv_report_out_of_memory(this);
        path->per_vertex = 0;
    }
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    const bool robust = options && options->enable_robustness;
    const uint32_t pointer_type = spirvt_operand(spirvt_record(this, base), 0);
    const uint64_t pointee_size = values[pointer_type].count;
    bool unsized = false; /* the chain went into a runtime array */
    /* An in-bounds chain is clamped on its own indexes: the base's offset
     * is set aside and added back afterwards. */
    const bool in_bounds = rec->opcode == SPIRVC_OP_IN_BOUNDS_ACCESS_CHAIN;
    const SpirvAccessPath base_offset = *path;
    if (in_bounds) {
        path->const_offset = 0;
        path->dynamic_offset = nullptr;
        path->alignment = 0;
    }
    if (rec->opcode == SPIRVC_OP_PTR_ACCESS_CHAIN) {
        /* The Element operand steps over whole pointees: by the pointer
         * type's ArrayStride, else by the pointee's size. */
        const uint32_t element = rec->operands[first++];
        uint32_t stride = 0;
        if (!spirv_decorations_find(&ids[pointer_type].decorations, CMPBEP_SPV_DEC_ARRAY_STRIDE, &stride))
            stride = (uint32_t)pointee_size;
        cmpbep_node *node = spirv_node_of(this, element, nullptr);
        if (!node)
            return spirvp_fail(this, "Element %u of access chain %u has no value\n", element, result_id);
        if (!access_path_add_index(this, path, current_block, node, stride, spirvc_index_signed(this, element)))
            return 0;
    }
    for (uint32_t i = first; i < rec->operand_count; ++i) {
        const uint32_t index = rec->operands[i];
        if (d->tpst || d->tpib) {
            const uint32_t members = d->tpst ? d->tpst->nof_members : d->tpib->nof_members;
            const cmpbe_chunk_TPSE *tpse = d->tpst ? d->tpst->tpse : d->tpib->tpse;
            if (!spirvc_is_constant(this, index))
                return spirvp_fail(this, "Structure index %u of access chain %u is not a constant\n", index,
                                   result_id);
            const uint64_t k = spirv_constant_bits(this, index, 0);
            if (constant_refused)
                return 0;
            if (k >= members)
                return spirvp_fail(this, "Member index %llu of access chain %u is past the structure's %u members\n",
                                   (unsigned long long)k, result_id, members);
            access_path_add_constant(path, tpse[k].offset);
            d = &tpse[k].type;
            continue;
        }
        cmpbep_node *node = spirv_node_of(this, index, nullptr);
        if (!node)
            return spirvp_fail(this, "Index %u of access chain %u has no value\n", index, result_id);
        const bool is_signed = spirvc_index_signed(this, index);
        if (d->tpar) {
            /* Runtime arrays (length 0) are bounded by the buffer's robust
             * address instead. */
            if (d->tpar->array_size && !(node = spirvc_clamp(this, robust, node, d->tpar->array_size - 1)))
                return spirv_report_out_of_memory(this);
            unsized = unsized || !d->tpar->array_size;
            const uint64_t stride = locations ? spirvc_locations(&d->tpar->element_type)
                                              : spirv_type_element_count(this, &d->tpar->element_type, false);
            if (!access_path_add_index(this, path, current_block, node, stride, is_signed))
                return 0;
            d = &d->tpar->element_type;
        } else if (d->tpma) {
            const cmpbe_chunk_TPMA *m = d->tpma;
            const uint32_t element = spirvt_lane_bytes(m->column_type);
            if (!m->nof_columns || !(node = spirvc_clamp(this, robust, node, m->nof_columns - 1u)))
                return m->nof_columns ? spirv_report_out_of_memory(this) : spirv_report_internal_error(this);
            if (!m->is_row_major) {
                if (!access_path_add_index(this, path, current_block, node, m->major_stride, is_signed))
                    return 0;
                if (!(d = spirvc_wrap(this, m->column_type)))
                    return spirv_report_out_of_memory(this);
                continue;
            }
            /* Row-major: a column's lanes lie one row stride apart. */
            if (!access_path_add_index(this, path, current_block, node, element, is_signed))
                return 0;
            access_path_set_element_size(path, m->major_stride);
            cmpbe_chunk_TPGE g = m->column_type;
            if (i + 1 < rec->operand_count) {
                const uint32_t row = rec->operands[++i];
                cmpbep_node *r = spirv_node_of(this, row, nullptr);
                if (!r)
                    return spirvp_fail(this, "Index %u of access chain %u has no value\n", row, result_id);
                if (spirvc_is_constant(this, row) && spirv_constant_bits(this, row, 0) >= g.vector_size)
                    return spirvp_fail(this, "Component index of access chain %u is past the vector\n", result_id);
                if (!g.vector_size || !(r = spirvc_clamp(this, robust, r, g.vector_size - 1u)))
                    return g.vector_size ? spirv_report_out_of_memory(this) : spirv_report_internal_error(this);
                if (!access_path_add_index(this, path, current_block, r, m->major_stride,
                                           spirvc_index_signed(this, row)))
                    return 0;
                path->has_element_size = 0;
                g.vector_size = 1;
                g.stride = element;
            }
            if (!(d = spirvc_wrap(this, g)))
                return spirv_report_out_of_memory(this);
        } else if (d->tpge && d->tpge->vector_size > 1) {
            if (spirvc_is_constant(this, index) && spirv_constant_bits(this, index, 0) >= d->tpge->vector_size)
                return spirvp_fail(this, "Component index of access chain %u is past the vector\n", result_id);
            if (locations) {
                /* A location holds the whole vector: the lane is taken
                 * from it, not addressed. */
                cmpbe_chunk_TPGE g = *d->tpge;
                path->has_lane = 1;
                if (spirvc_is_constant(this, index)) {
                    path->lane = (uint8_t)spirv_constant_bits(this, index, 0);
                } else if (!(path->lane_index = spirv_convert_width(this, node, CMPBEP_SIZE_CODE_32, is_signed))) {
                    return spirv_report_out_of_memory(this);
                }
                path->lanes = (uint8_t)g.vector_size;
                g.vector_size = 1;
                if (!(d = spirvc_wrap(this, g)))
                    return spirv_report_out_of_memory(this);
                continue;
            }
            cmpbe_chunk_TPGE g = *d->tpge;
            /* A row-major column's lanes are a row stride apart. */
            const uint32_t element = path->has_element_size ? path->element_size : spirvt_lane_bytes(g);
            path->has_element_size = 0;
            g.vector_size = 1;
            g.stride = spirvt_lane_bytes(g);
            if (!(node = spirvc_clamp(this, robust, node, d->tpge->vector_size - 1u)))
                return spirv_report_out_of_memory(this);
            if (!access_path_add_index(this, path, current_block, node, element, is_signed))
                return 0;
            if (!(d = spirvc_wrap(this, g)))
                return spirv_report_out_of_memory(this);
        } else {
            return spirvp_fail(this, "Access chain %u indexes past a scalar\n", result_id);
        }
    }
    /* An in-bounds chain promises to stay within its base's pointee; a
     * runtime array reaches past the pointee's static size, so a chain
     * into one is left alone. */
    path->layout = d;
    if (in_bounds) {
        if (pointee_size && !unsized && !access_path_clamp(this, path, current_block, pointee_size - 1))
            return 0;
        if (!access_path_add_offset(this, path, current_block, &base_offset))
            return 0;
    }
    return spirvt_set_pointer(this, result_id, path);
}
