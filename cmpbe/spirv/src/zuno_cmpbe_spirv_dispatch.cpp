/* The instruction dispatch: every visited instruction of a reachable body
 * reaches its family's translation; one not translated yet fails the
 * translation with a line naming its opcode, never silently. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

enum : uint32_t {
    SPIRVD_OP_NOP = 0,
    SPIRVD_OP_EMIT_VERTEX = 218,
    SPIRVD_OP_END_PRIMITIVE = 219,
    SPIRVD_OP_CONTROL_BARRIER = 224,
    SPIRVD_OP_MEMORY_BARRIER = 225,
    SPIRVD_OP_NO_LINE = 317,
    SPIRVD_OP_MODULE_PROCESSED = 330,
    /* Every address space a barrier orders. */
    SPIRVD_ALL_SPACES = 0xcb,
};

} // namespace

int spirv_value_missing(SpirvTranslator *t, uint32_t id)
{
    return spirvp_fail(t, "Operand %u has no value\n", id);
}

int SpirvTranslator::on_instruction(uint32_t opcode, const uint32_t *operands, uint32_t count)
{
    if (opcode == SPIRVD_OP_NOP || opcode == SPIRVD_OP_NO_LINE || opcode == SPIRVD_OP_MODULE_PROCESSED)
        return 1;
    if (!current_block)
        return spirvp_fail(this, "Function body instruction outside a block\n");
    /* A geometry shader's vertices and primitives go through the
     * emulation's dispatch functions. */
    if ((opcode == SPIRVD_OP_EMIT_VERTEX || opcode == SPIRVD_OP_END_PRIMITIVE) && stage == CMPBEP_STAGE_GEOMETRY)
        return (opcode == SPIRVD_OP_EMIT_VERTEX ? cmpbep_build_emit_vertex(shader, current_block)
                                                : cmpbep_build_end_primitive(shader, current_block))
                   ? 1
                   : spirv_report_out_of_memory(this);
    if (opcode == SPIRVD_OP_CONTROL_BARRIER)
        return cmpbe_build_barrier(shader, current_block, 2, SPIRVD_ALL_SPACES) ? 1 : spirv_report_out_of_memory(this);
    if (opcode == SPIRVD_OP_MEMORY_BARRIER)
        return cmpbe_build_memory_fence(shader, current_block, 2, SPIRVD_ALL_SPACES) ? 1
                                                                                     : spirv_report_out_of_memory(this);
    int r = spirv_translate_arith(this, opcode, operands, count);
    if (r < 0)
        r = spirv_translate_memory(this, opcode, operands, count);
    if (r < 0)
        r = spirv_translate_image(this, opcode, operands, count);
    if (r < 0)
        r = spirv_translate_composite(this, opcode, operands, count);
    if (r >= 0)
        return r;
    if (log)
        cmpbep_log_report(log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "Internal compiler error: the SPIR-V translation of opcode %u is not available\n", opcode);
    return 0;
}
