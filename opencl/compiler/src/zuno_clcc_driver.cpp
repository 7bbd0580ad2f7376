/* The compiler driver's creation and the GPU target table. */
#include <stdlib.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "opencl/compiler/zuno_clcc_driver.h"

// Builds the target record for a GPU, sets a new driver's option defaults, and looks up a GPU's
// name and revision row. A gpu_id of 0 stays 0 in the record and becomes the default GPU only when
// the description is asked for.
clcc_target clcc_target_for_gpu(int32_t target_kind, int32_t address_bits, uint32_t gpu_id)
{
    clcc_target target = {};
    target.little_endian = 1;
    target.image_support = 1;
    target.target_kind = target_kind;
    target.address_bits = address_bits;
    target.gpu_id = gpu_id;
    target.arch_variant = cmpbe_hw_has_feature(gpu_id, 2) ? 2 : 1;
    return target;
}

clcc_driver::clcc_driver(const clcc_target &target_record)
    : target(target_record), log_stream(log_text), build_log(log_stream), opt_level(-1), codegen_flags(0),
      math_flags(0), language_version(120), workgroup_flags(0), output_flags(CLCC_OUTPUT_RUN_BACK_END),
      link_flags(0), tool_flags(0), emit_flags(0), operation(CLCC_OPERATION_COMPILE)
{
    /* Present with any value, the empty one included. */
    if (getenv("DUMP_LLVM"))
        codegen_flags |= CLCC_CODEGEN_DUMP_LLVM;
}

static const clcc_target_info clccp_gpu_targets[] = {
#define CLCC_GPU_TARGET(name, revision, id) { name, revision, id },
#include "zuno_clcc_gpu_targets.def"
#undef CLCC_GPU_TARGET
};

// A linear scan in which the first row with the id wins. An unknown id is no error: the caller
// gets a row of empty strings and id 0.
clcc_target_info clcc_target_info_for_id(uint32_t id)
{
    for (const clcc_target_info &row : clccp_gpu_targets)
        if (row.id == id)
            return row;
    return { "", "", 0 };
}

clcc_target_info clcc_target_description(const clcc_driver &driver)
{
    return clcc_target_info_for_id(driver.target.gpu_id ? driver.target.gpu_id : CLCC_DEFAULT_GPU_ID);
}

// The argument is ignored, so the front end leaves cl_khr_fp64 off by default.
bool clcc_target_has_fp64(const clcc_target_info &)
{
    return false;
}
