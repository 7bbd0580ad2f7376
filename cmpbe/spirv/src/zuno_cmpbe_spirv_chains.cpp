/* Access chains: a pointer id's path copied and moved by each index over
 * the pointee's type description: structure members by their offsets,
 * array elements and matrix columns by their strides, vector components
 * by their element size. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"

namespace {

enum : uint32_t { SPIRVC_OP_PTR_ACCESS_CHAIN = 67 };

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

} // namespace

int SpirvTranslator::on_access_chain(uint32_t result_id)
{
    const cmpbe_spirv_id *rec = spirvt_record(this, result_id);
    if (!rec || rec->operand_count < 3)
        return spirv_report_internal_error(this);
    if (rec->opcode == SPIRVC_OP_PTR_ACCESS_CHAIN)
        return spirv_not_built(this, "pointer access chains");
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
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    const bool robust = options && options->enable_robustness;
    const bool hw59 = cmpbep_shader_query_hw59(shader) != 0;
    for (uint32_t i = 3; i < rec->operand_count; ++i) {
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
            if (robust && d->tpar->array_size)
                return spirv_not_built(this, "robust access clamping");
            const uint64_t stride = spirv_type_element_count(&d->tpar->element_type, false, hw59);
            if (!access_path_add_index(this, path, current_block, node, stride, is_signed))
                return 0;
            d = &d->tpar->element_type;
        } else if (d->tpma) {
            if (d->tpma->is_row_major)
                return spirv_not_built(this, "access chains into row-major matrices");
            if (!access_path_add_index(this, path, current_block, node, d->tpma->major_stride, is_signed))
                return 0;
            if (!(d = spirvc_wrap(this, d->tpma->column_type)))
                return spirv_report_out_of_memory(this);
        } else if (d->tpge && d->tpge->vector_size > 1) {
            if (spirvc_is_constant(this, index) && spirv_constant_bits(this, index, 0) >= d->tpge->vector_size)
                return spirvp_fail(this, "Component index of access chain %u is past the vector\n", result_id);
            cmpbe_chunk_TPGE g = *d->tpge;
            const uint32_t element = g.precision == cmpbe_chunk_TPGE_precision_MEDIUMP ? 4u : 1u << (uint32_t)g.scalar_size;
            g.vector_size = 1;
            g.stride = element;
            if (!access_path_add_index(this, path, current_block, node, element, is_signed))
                return 0;
            if (!(d = spirvc_wrap(this, g)))
                return spirv_report_out_of_memory(this);
        } else {
            return spirvp_fail(this, "Access chain %u indexes past a scalar\n", result_id);
        }
    }
    return spirvt_set_pointer(this, result_id, path);
}
