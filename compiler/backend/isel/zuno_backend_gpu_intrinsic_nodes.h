/* The target nodes the lowering makes of the GPU intrinsics it leaves to
 * the matcher: one node per row of the intrinsic table, in the table's
 * order, right after the last node of the target's first run. A node has
 * the intrinsic's operands without its identifier (the chain first when
 * the intrinsic has one) and the intrinsic's results.
 *
 * The selection patterns name these nodes (KestrinISD::GPU_INTRINSIC_<row>)
 * instead of LLVM intrinsic records, whose numbering TableGen would take
 * from LLVM's own targets. */
#ifndef ZUNO_BACKEND_GPU_INTRINSIC_NODES_H
#define ZUNO_BACKEND_GPU_INTRINSIC_NODES_H

#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

namespace llvm {
namespace KestrinISD {

enum GpuIntrinsicNode : unsigned {
    GPU_INTRINSIC_BEFORE_FIRST = FCLAMP,
#define KESTRIN_INTRINSIC(e, name, attrs, result, params, builtin) GPU_INTRINSIC_##e,
#include "compiler/backend/target/zuno_backend_intrinsics.def"
    GPU_INTRINSIC_END,
    GPU_INTRINSIC_FIRST = GPU_INTRINSIC_BEFORE_FIRST + 1,
};
static_assert(unsigned(GPU_INTRINSIC_END) <= unsigned(FIRST_MEMORY),
              "the GPU-intrinsic nodes overlap the memory nodes");
static_assert(GPU_INTRINSIC_END - GPU_INTRINSIC_FIRST == KestrinIntrinsic::Count,
              "one GPU-intrinsic node per intrinsic");

} // namespace KestrinISD

/* Whether an opcode is one of the GPU-intrinsic nodes, and the intrinsic
 * id it stands for. */
inline bool kestrinIsGpuIntrinsicNode(unsigned Opcode)
{
    return Opcode >= KestrinISD::GPU_INTRINSIC_FIRST && Opcode < KestrinISD::GPU_INTRINSIC_END;
}
inline unsigned kestrinGpuIntrinsicNodeID(unsigned Opcode)
{
    return Opcode - KestrinISD::GPU_INTRINSIC_FIRST + KestrinIntrinsic::kestrin_first;
}
inline unsigned kestrinGpuIntrinsicNodeOf(unsigned ID)
{
    return ID - KestrinIntrinsic::kestrin_first + KestrinISD::GPU_INTRINSIC_FIRST;
}

} // namespace llvm

#endif
