/* Module-level settings: execution modes, a few decorations, the accepted
 * extensions and extended instruction set, the workgroup size given by a
 * constant, layered rendering and the recursion check, turned into module
 * metadata that later compile steps read by name. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"

namespace {

// The forced setter receives the value cut to 32 bits, the default setter all 64. False means that
// the metadata could not be written, which on_execution_mode and on_decoration report as out of
// memory.
bool spirvs_set(SpirvTranslator *t, const char *key, int64_t value, bool always)
{
    cmpbep_meta_dict *m = t->shader->module->metadata;
    return always ? cmpbep_meta_set_int(m, key, (uint32_t)value) != 0 : cmpbep_meta_set_int_default(m, key, value) != 0;
}

/* The literal after the mode, or 0 when the instruction has none. */
uint32_t spirvs_literal(const SpirvTranslator *t, const uint32_t *operands, uint32_t i)
{
    // Operand 0 precedes the mode in operand 1, so literal i sits at 2 + i. With an operand_count
    // of 4, literals 0 and 1 are read and literal 2 gives 0.
    return 2 + i < t->operand_count ? operands[2 + i] : 0;
}

// Modes 22 and 26 are used by geometry and tessellation stages alike, and the stage decides which
// key they write.
bool spirvs_tessellation(const SpirvTranslator *t)
{
    return t->stage == CMPBEP_STAGE_TESS_CONTROL || t->stage == CMPBEP_STAGE_TESS_EVAL;
}

/* The 32-bit workgroup-size key for axis i from constant `id`. */
bool spirvs_workgroup_axis(SpirvTranslator *t, uint32_t axis, uint32_t id)
{
    static const char *const keys[3] = {"workgroup_size.x", "workgroup_size.y", "workgroup_size.z"};
    // The low 32 bits of the constant are kept, matching the width of the key.
    const uint64_t bits = spirv_constant_bits(t, id, 0) & 0xFFFFFFFFu;
    return spirvs_set(t, keys[axis], (int64_t)bits, false);
}

} // namespace

// Each known mode becomes one metadata key, except mode 17, which writes three. Unknown modes are
// accepted without effect, so the parse goes on.
int SpirvTranslator::on_execution_mode(const uint32_t *operands)
{
    const uint32_t mode = operands[1];
    bool ok = true;
    switch (mode) {
    case 0: ok = spirvs_set(this, "gles.geom.invocations", spirvs_literal(this, operands, 0), false); break;
    case 1: case 2: case 3: ok = spirvs_set(this, "gles.tess.vertex_spacing", mode, false); break;
    // Modes 4 and 5 are stored as 1 and 2.
    case 4: case 5: ok = spirvs_set(this, "gles.tess.ordering", mode - 3, false); break;
    case 9: ok = spirvs_set(this, "gles.early_fragment_tests", 1, true); break;
    case 10: ok = spirvs_set(this, "gles.tess.point_mode", 1, true); break;
    case 17:
        // The && chain stops at the first key that cannot be written, and the single check at the
        // end reports it.
        ok = spirvs_set(this, "workgroup_size.x", spirvs_literal(this, operands, 0), false) &&
             spirvs_set(this, "workgroup_size.y", spirvs_literal(this, operands, 1), false) &&
             spirvs_set(this, "workgroup_size.z", spirvs_literal(this, operands, 2), false);
        break;
    case 19: ok = spirvs_set(this, "gles.geom.in_primitive_mode", 1, false); break;
    case 20: ok = spirvs_set(this, "gles.geom.in_primitive_mode", 2, false); break;
    case 21: ok = spirvs_set(this, "gles.geom.in_primitive_mode", 4, false); break;
    case 22:
        ok = spirvs_tessellation(this) ? spirvs_set(this, "gles.tess.primitive_mode", 1, false)
                                       : spirvs_set(this, "gles.geom.in_primitive_mode", 3, false);
        break;
    case 23: ok = spirvs_set(this, "gles.geom.in_primitive_mode", 6, false); break;
    case 24: ok = spirvs_set(this, "gles.tess.primitive_mode", 2, false); break;
    case 25: ok = spirvs_set(this, "gles.tess.primitive_mode", 3, false); break;
    case 26:
        ok = spirvs_set(this, spirvs_tessellation(this) ? "gles.tess.n_vertices" : "gles.geom.max_vertices",
                        spirvs_literal(this, operands, 0), false);
        break;
    // Modes 27 to 29 are stored as 1 to 3.
    case 27: case 28: case 29: ok = spirvs_set(this, "gles.geom.out_primitive_mode", mode - 26, false); break;
    default: break;
    }
    return ok ? 1 : spirv_report_out_of_memory(this);
}

// Reacts to the decoration kind in the first word; the target is not looked at, so each effect
// covers the whole shader. Other decorations return 1 as well.
int SpirvTranslator::on_decoration(const uint32_t *decoration, uint32_t)
{
    switch (decoration[0]) {
    case CMPBEP_SPV_DEC_SAMPLE:
        if (!spirvs_set(this, "gles.per_sample_shading", 1, true))
            return spirv_report_out_of_memory(this);
        break;
    case CMPBEP_SPV_DEC_COMPONENT:
        uses_component = 1;
        break;
    case CMPBEP_SPV_DEC_NO_CONTRACTION:
        // One decorated instruction is enough to turn contraction off for the entire shader, as
        // the option is not kept per instruction.
        cmpbep_shader_get_options(shader)->fp_contract = 0;
        break;
    default:
        break;
    }
    return 1;
}

// Returns 1 on an exact, case-sensitive match and 0 for any other name; no message is made here.
int SpirvTranslator::on_extension(const char *name)
{
    static const char *const accepted[] = {
        "SPV_KHR_shader_draw_parameters", "SPV_KHR_multiview", "SPV_KHR_variable_pointers",
        "SPV_KHR_storage_buffer_storage_class", "SPV_KHR_16bit_storage", "SPV_KHR_device_group",
    };
    for (const char *a : accepted)
        if (strcmp(name, a) == 0)
            return 1;
    return 0;
}

// Stores the handler that later extended instructions of this set go through. result_id indexes
// the id table directly, so it must already be within the id bound.
int SpirvTranslator::on_ext_inst_import(uint32_t result_id, const char *name)
{
    if (strcmp(name, "GLSL.std.450") != 0)
        return 0;
    ids[result_id].value.ext_inst = spirv_glsl_std_450;
    return 1;
}

// Operands 2, 3 and 4 are the ids of the x, y and z constants, hence the minimum of five operands.
// If an axis fails, the keys of the earlier axes stay written.
int SpirvTranslator::on_workgroup_size_constant(const uint32_t *operands)
{
    /* A failure here cannot stop the parse; a refused constant fails the
     * module at its end. */
    if (operand_count < 5)
        return 0;
    for (uint32_t axis = 0; axis < 3; ++axis)
        if (!spirvs_workgroup_axis(this, axis, operands[2 + axis]))
            return 0;
    return 1;
}

// Repeated stores write the same value again, so their number does not matter.
int SpirvTranslator::on_layer_store()
{
    return spirvs_set(this, "gles.geom.layered_rendering", 1, true);
}

// Final checks once the whole module is read, since a call cycle can be seen only when all
// functions are known. Returns 0 to fail the module.
int SpirvTranslator::on_end_module()
{
    if (constant_refused)
        return 0;
    cmpbep_function *cycle = nullptr;
    // A false result means that the search itself failed, which is an internal error; a cycle that
    // was found comes back through `cycle` instead.
    if (!cmpbep_module_find_call_cycle(shader->module, parse_pool, &cycle))
        return spirv_report_internal_error(this);
    if (cycle) {
        // The log is optional, and recursion fails the module with or without it.
        if (log)
            cmpbep_log_report(log, 69 /* "S0053" */, 0, "Callgraph has recursion\n");
        return 0;
    }
    return 1;
}
