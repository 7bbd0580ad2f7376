/* A selection DAG made in the test over a machine function of the target
 * fixture, opaque values to build nodes from, and a small bit-level
 * evaluator of the nodes the lowerings produce, so a lowering's result can
 * be checked by value against a reference. */
#ifndef ZUNO_ISEL_TEST_UTIL_H
#define ZUNO_ISEL_TEST_UTIL_H

#include <map>
#include <memory>

#include <llvm/ADT/APInt.h>
#include <llvm/Analysis/OptimizationRemarkEmitter.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/SelectionDAG.h>
#include <llvm/IR/Intrinsics.h>

#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/target/tests/backend_test_util.h"

/* The lowering of the fixture's subtarget. */
inline const llvm::KestrinTargetLowering &kestrin_lowering(const kestrin_fixture &fx)
{
    return *static_cast<const llvm::KestrinTargetLowering *>(fx.subtarget().getTargetLowering());
}

struct kestrin_dag_fixture : kestrin_fixture {
    llvm::Function *f = nullptr;
    llvm::MachineFunction *mf = nullptr;
    std::unique_ptr<llvm::OptimizationRemarkEmitter> ore;
    std::unique_ptr<llvm::SelectionDAG> dag;
    llvm::SDLoc dl;

    explicit kestrin_dag_fixture(const char *name = "__entry_main", const char *triple = "kestrin---qcf2",
                                 const char *gpu = "kq1", const char *features = "")
        : kestrin_fixture(triple, gpu, features)
    {
        if (!tm)
            return;
        f = function(name);
        start();
    }

    /* A fresh DAG over `f`'s machine function (after the test changed the
     * module's records, say). */
    void start()
    {
        mf = &machine_function(f);
        ore = std::make_unique<llvm::OptimizationRemarkEmitter>(f);
        dag = std::make_unique<llvm::SelectionDAG>(*tm, llvm::CodeGenOpt::Default);
        dag->init(*mf, *ore, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    const llvm::KestrinTargetLowering &tl() const
    {
        return static_cast<const llvm::KestrinTargetLowering &>(dag->getTargetLoweringInfo());
    }

    /* An opaque value of type `vt` (a copy from a new virtual register of
     * the type's class, or of i32 for types without one). */
    llvm::SDValue value(llvm::EVT vt)
    {
        const llvm::TargetRegisterClass *rc = &llvm::Kestrin::GPRegsRegClass;
        if (vt.isSimple() && tl().isTypeLegal(vt))
            rc = tl().getRegClassFor(vt.getSimpleVT());
        llvm::Register reg = mf->getRegInfo().createVirtualRegister(rc);
        return dag->getCopyFromReg(dag->getEntryNode(), dl, reg, vt);
    }

    llvm::SDValue node(unsigned opcode, llvm::EVT vt, llvm::ArrayRef<llvm::SDValue> ops)
    {
        return dag->getNode(opcode, dl, vt, ops);
    }
    llvm::SDValue lower(llvm::SDValue op) { return tl().LowerOperation(op, *dag); }
};

/* The bits of an i32 target constant holding a sub-register index. */
inline unsigned kestrin_subreg_of(llvm::SDValue v, unsigned operand)
{
    return unsigned(llvm::cast<llvm::ConstantSDNode>(v.getOperand(operand))->getZExtValue());
}

/* Evaluates the value of a DAG node from the values given to opaque
 * inputs. Every value is its register bits (vectors packed from element 0
 * upwards); EXTRACT_REGISTER and INSERT_REGISTER read and write the word or
 * pair their sub-register index names. Fails the test on a node it does not
 * know. */
struct kestrin_dag_eval {
    std::map<llvm::SDNode *, llvm::APInt> inputs;

    static unsigned bits(llvm::SDValue v) { return unsigned(v.getValueSizeInBits()); }

    /* The first bit and width of a sub-register index. */
    static void subreg_range(unsigned index, unsigned &first, unsigned &width)
    {
        using namespace llvm;
        static const unsigned words[8] = { Kestrin::subreg_0, Kestrin::subreg_1, Kestrin::subreg_2, Kestrin::subreg_3,
                                           Kestrin::subreg_4, Kestrin::subreg_5, Kestrin::subreg_6, Kestrin::subreg_7 };
        static const unsigned pairs[4] = { Kestrin::subreg_0_subreg_1, Kestrin::subreg_2_subreg_3,
                                           Kestrin::subreg_4_subreg_5, Kestrin::subreg_6_subreg_7 };
        for (unsigned k = 0; k < 8; ++k)
            if (words[k] == index) {
                first = 32 * k, width = 32;
                return;
            }
        for (unsigned k = 0; k < 4; ++k)
            if (pairs[k] == index) {
                first = 64 * k, width = 64;
                return;
            }
        ADD_FAILURE() << "unknown sub-register index " << index;
        first = 0, width = 32;
    }

    llvm::APInt eval(llvm::SDValue v)
    {
        using namespace llvm;
        SDNode *n = v.getNode();
        const unsigned w = bits(v);
        auto in = inputs.find(n);
        if (in != inputs.end())
            return in->second;
        auto op = [&](unsigned i) { return eval(n->getOperand(i)); };
        auto shift_amount = [&](unsigned i) { return unsigned(op(i).getZExtValue()); };
        switch (n->getOpcode()) {
        case ISD::Constant:
        case ISD::TargetConstant:
            return cast<ConstantSDNode>(n)->getAPIntValue().zextOrTrunc(w);
        case ISD::UNDEF:
            return APInt(w, 0);
        case ISD::ADD:
            return op(0) + op(1);
        case ISD::SUB:
            return op(0) - op(1);
        case ISD::MUL:
            return op(0) * op(1);
        case ISD::AND:
            return op(0) & op(1);
        case ISD::OR:
            return op(0) | op(1);
        case ISD::XOR:
            return op(0) ^ op(1);
        case ISD::SHL:
            return op(0).shl(shift_amount(1));
        case ISD::SRL:
            return op(0).lshr(shift_amount(1));
        case ISD::SRA:
            return op(0).ashr(shift_amount(1));
        case ISD::ZERO_EXTEND:
            return op(0).zext(w);
        case ISD::SIGN_EXTEND:
            return op(0).sext(w);
        case ISD::TRUNCATE:
            return op(0).trunc(w);
        case ISD::CTTZ:
        case ISD::CTTZ_ZERO_UNDEF:
            return APInt(w, op(0).countTrailingZeros());
        case ISD::CTLZ:
            return APInt(w, op(0).countLeadingZeros());
        case ISD::CTPOP:
            return APInt(w, op(0).countPopulation());
        case ISD::BITREVERSE:
            return op(0).reverseBits();
        case ISD::INTRINSIC_WO_CHAIN:
            if (n->getConstantOperandVal(0) == Intrinsic::bitreverse)
                return op(1).reverseBits();
            break;
        case ISD::SETCC: {
            APInt a = op(0), b = op(1);
            bool r = false;
            switch (cast<CondCodeSDNode>(n->getOperand(2))->get()) {
            case ISD::SETEQ:
                r = a == b;
                break;
            case ISD::SETNE:
                r = a != b;
                break;
            case ISD::SETLT:
                r = a.slt(b);
                break;
            case ISD::SETUGT:
                r = a.ugt(b);
                break;
            default:
                ADD_FAILURE() << "condition not modelled";
            }
            return r ? APInt(w, 1) : APInt(w, 0);
        }
        case ISD::SELECT:
            return !op(0).isZero() ? op(1) : op(2);
        case ISD::BITCAST:
        case KestrinISD::PROPAGATE_REGISTER:
            return op(0).zextOrTrunc(w);
        case KestrinISD::IN_NEG:
            return -op(0);
        case KestrinISD::NOT:
            return ~op(0);
        case KestrinISD::OUT_SPLAT_BIT0:
            return op(0)[0] ? APInt::getAllOnes(w) : APInt(w, 0);
        case KestrinISD::IMULD:
            return op(0).zext(64) * op(1).zext(64);
        case KestrinISD::IN_LANE1:
        case KestrinISD::IN_LANE2:
        case KestrinISD::IN_LANE3: {
            const unsigned lane = n->getOpcode() - KestrinISD::IN_LANE1 + 1;
            return op(0).lshr(8 * lane).zextOrTrunc(w);
        }
        case KestrinISD::IN_SWIZZLE_YY: {
            /* The high half, in each half of a pair. */
            const APInt h = op(0).extractBits(16, 16);
            return w == 16 ? h : (h.zext(w) | h.zext(w).shl(16));
        }
        case ISD::BUILD_VECTOR: {
            /* Element i at bit (element width) * i. */
            const unsigned ew = unsigned(v.getValueType().getScalarSizeInBits());
            APInt whole(w, 0);
            for (unsigned i = 0; i < n->getNumOperands(); ++i)
                whole.insertBits(op(i).zextOrTrunc(ew), ew * i);
            return whole;
        }
        case ISD::EXTRACT_VECTOR_ELT: {
            unsigned ew = unsigned(n->getOperand(0).getValueType().getScalarSizeInBits());
            return op(0).extractBits(ew, ew * shift_amount(1)).zextOrTrunc(w);
        }
        case KestrinISD::EXTRACT_REGISTER: {
            unsigned first, width;
            subreg_range(kestrin_subreg_of(v, 1), first, width);
            return op(0).extractBits(std::min(width, w), first).zextOrTrunc(w);
        }
        case KestrinISD::INSERT_REGISTER: {
            unsigned first, width;
            subreg_range(kestrin_subreg_of(v, 2), first, width);
            APInt whole = op(0), part = op(1);
            whole.insertBits(part.zextOrTrunc(std::min<unsigned>(part.getBitWidth(), width)), first);
            return whole;
        }
        default:
            break;
        }
        ADD_FAILURE() << "node not modelled: " << n->getOperationName();
        return APInt(w, 0);
    }
};

#endif
