/* Selection of the uniform-buffer loads the fast-access uniforms do not
 * serve: which llvm.kestrin.ld.uniform nodes the patterns of
 * KestrinUniformLoads.td match. Without shader resource tables the load
 * reads the descriptor's plain uniform-buffer table, so only its modes are
 * taken (-1, and 0 on GPUs whose compiler passes 0 there); with them the
 * mode is the resource table the load goes through (62: the bytes of a
 * table itself), a constant the load message carries. */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"

using namespace llvm;

namespace {

/* The result types the load rows carry (8 to 128 bits). */
bool kestrinp_uniform_load_type(EVT VT)
{
    if (!VT.isSimple())
        return false;
    switch (VT.getSimpleVT().SimpleTy) {
    case MVT::i8: case MVT::i16: case MVT::f16: case MVT::v2i8:
    case MVT::i32: case MVT::f32: case MVT::v2i16: case MVT::v2f16: case MVT::v4i8:
    case MVT::i64: case MVT::f64: case MVT::v2i32: case MVT::v2f32: case MVT::v4i16: case MVT::v4f16: case MVT::v8i8:
    case MVT::v3i32: case MVT::v3f32:
    case MVT::v4i32: case MVT::v4f32: case MVT::v2i64: case MVT::v2f64: case MVT::v8i16: case MVT::v8f16:
    case MVT::v16i8:
        return true;
    default:
        return false;
    }
}

} // namespace

/* The highest table index a resource-table load names: the directory's
 * special entry, which reads a table's own bytes. */
constexpr int64_t kestrinp_table_bytes_mode = 62;

bool llvm::kestrinSelectorCoversUniformLoad(const SDNode *N, const KestrinSubtarget &ST)
{
    if (N->getOpcode() != KestrinISD::GPU_INTRINSIC_ld_uniform || N->getNumOperands() != 3 ||
        !kestrinp_uniform_load_type(N->getValueType(0)))
        return false;
    for (const SDValue &Op : N->op_values())
        if (Op.getValueType() != MVT::i32)
            return false;
    const auto *Mode = dyn_cast<ConstantSDNode>(N->getOperand(2));
    if (!Mode)
        return false;
    if (ST.hasShaderresourcetables())
        return Mode->getSExtValue() >= 0 && Mode->getSExtValue() <= kestrinp_table_bytes_mode;
    return Mode->isAllOnes() || Mode->isZero();
}
