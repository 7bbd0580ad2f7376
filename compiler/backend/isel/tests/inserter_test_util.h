/* What the custom inserter's tests share: a machine function holding one
 * pseudo-instruction over inputs copied from physical registers, and an
 * evaluator that runs the machine instructions of its expansion (blocks,
 * branches and PHIs included) through the simulated GPU's semantics
 * library, so an expansion is checked by the values it computes. */
#ifndef ZUNO_INSERTER_TEST_UTIL_H
#define ZUNO_INSERTER_TEST_UTIL_H

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/IR/Constants.h>

#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_mi_builder.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "platform/sim/zuno_sim_semantics.h"

/* The seed of a seeded random test: ZUNO_TEST_SEED when set. */
inline uint64_t kestrin_test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s && *s ? strtoull(s, nullptr, 0) : 0x5eed1234u;
}

/* How many seeded operand pairs a division test runs: ZUNO_DIVIDE_SWEEP
 * when set (a long run, by hand; the 16-bit forms then take every
 * numerator by each seeded divisor), otherwise `fallback`. */
inline unsigned kestrin_divide_sweep(unsigned fallback)
{
    const char *s = getenv("ZUNO_DIVIDE_SWEEP");
    const unsigned long n = s && *s ? strtoul(s, nullptr, 0) : 0;
    return n ? unsigned(n) : fallback;
}

/* 64-bit saturating sums and differences, the references of the
 * expansions and of the selection that picks them. */
inline uint64_t kestrin_ref_add_sat_s64(uint64_t a, uint64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(int64_t(a), int64_t(b), &r))
        return int64_t(a) < 0 ? uint64_t(INT64_MIN) : uint64_t(INT64_MAX);
    return uint64_t(r);
}
inline uint64_t kestrin_ref_sub_sat_s64(uint64_t a, uint64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(int64_t(a), int64_t(b), &r))
        return int64_t(a) < 0 ? uint64_t(INT64_MIN) : uint64_t(INT64_MAX);
    return uint64_t(r);
}
inline uint64_t kestrin_ref_add_sat_u64(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t(0) : a + b; }
inline uint64_t kestrin_ref_sub_sat_u64(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

/* Runs the instructions of a machine function from its first block. */
struct kestrin_mi_eval {
    /* Up to four words of a register. */
    struct words {
        uint32_t w[4] = { 0, 0, 0, 0 };
        uint8_t n = 0;
    };
    const llvm::MachineFunction &mf;
    const llvm::TargetRegisterInfo &tri;
    std::vector<words> vregs;                  /* by virtual register index */
    std::map<unsigned, words> phys;            /* inputs */
    std::string error;
    /* The value of a symbol, block or global operand (unset: an error). */
    std::function<uint64_t(const llvm::MachineOperand &)> symbol;

    explicit kestrin_mi_eval(const llvm::MachineFunction &f)
        : mf(f), tri(*f.getSubtarget().getRegisterInfo()), vregs(f.getRegInfo().getNumVirtRegs())
    {
    }

    void set(llvm::MCRegister reg, uint64_t v)
    {
        words &x = phys[reg];
        x.w[0] = uint32_t(v);
        x.w[1] = uint32_t(v >> 32);
        x.n = 2;
    }

    unsigned words_of(llvm::Register r) const
    {
        if (r.isVirtual())
            return tri.getRegSizeInBits(*mf.getRegInfo().getRegClass(r)) / 32;
        return 2;
    }

    words *slot(llvm::Register r)
    {
        if (r.isVirtual()) {
            const unsigned i = r.virtRegIndex();
            return i < vregs.size() ? &vregs[i] : nullptr;
        }
        auto it = phys.find(r);
        return it == phys.end() ? nullptr : &it->second;
    }

    words read(const llvm::MachineOperand &op)
    {
        words *x = slot(op.getReg());
        if (!x || !x->n) {
            error = "read of an undefined register";
            return words();
        }
        if (unsigned sub = op.getSubReg()) {
            const unsigned first = tri.getSubRegIdxOffset(sub) / 32, n = tri.getSubRegIdxSize(sub) / 32;
            words part;
            for (unsigned i = 0; i < n && i < 4; ++i)
                part.w[i] = first + i < 4 ? x->w[first + i] : 0;
            part.n = uint8_t(n);
            return part;
        }
        return *x;
    }

    uint64_t read64(const llvm::MachineOperand &op)
    {
        if (op.isImm()) {
            /* Target flags pick a half: 1 the low word, 2 the high word. */
            const uint64_t v = uint64_t(op.getImm());
            return op.getTargetFlags() == 1 ? v & 0xFFFFFFFFu : op.getTargetFlags() == 2 ? v >> 32 : v;
        }
        if (op.isFPImm())
            return op.getFPImm()->getValueAPF().bitcastToAPInt().getZExtValue();
        if (!op.isReg()) {
            if (symbol)
                return symbol(op);
            error = "no value for a symbol operand";
            return 0;
        }
        const words w = read(op);
        return uint64_t(w.w[0]) | (w.n > 1 ? uint64_t(w.w[1]) << 32 : 0);
    }

    void write(const llvm::MachineOperand &def, const words &v)
    {
        words *x = slot(def.getReg());
        if (!x) {
            error = "write of an unknown register";
            return;
        }
        if (!x->n)
            x->n = uint8_t(words_of(def.getReg()));
        unsigned first = 0, n = x->n;
        if (unsigned sub = def.getSubReg()) {
            first = tri.getSubRegIdxOffset(sub) / 32;
            n = tri.getSubRegIdxSize(sub) / 32;
        }
        for (unsigned i = 0; i < n && first + i < 4; ++i)
            x->w[first + i] = i < 4 ? v.w[i] : 0;
    }

    static words of64(uint64_t v)
    {
        words x;
        x.w[0] = uint32_t(v);
        x.w[1] = uint32_t(v >> 32);
        x.n = 2;
        return x;
    }

    /* Runs to the end of the function (or a return); false with `error`
     * set on anything it cannot run. */
    bool run()
    {
        const llvm::MachineBasicBlock *block = &mf.front(), *from = nullptr;
        for (unsigned steps = 0; block && steps < 100000; ++steps) {
            const llvm::MachineBasicBlock *next = block->getNextNode();
            /* PHIs read their values on entry, all at once. */
            std::vector<std::pair<const llvm::MachineOperand *, words>> phis;
            for (const llvm::MachineInstr &mi : block->phis())
                for (unsigned i = 1; i + 1 < mi.getNumOperands(); i += 2)
                    if (mi.getOperand(i + 1).getMBB() == from)
                        phis.push_back({ &mi.getOperand(0), read(mi.getOperand(i)) });
            for (auto &p : phis)
                write(*p.first, p.second);
            bool jumped = false;
            for (const llvm::MachineInstr &mi : block->instrs()) {
                if (mi.isPHI())
                    continue;
                if (mi.isReturn())
                    return error.empty();
                const llvm::MachineBasicBlock *target = nullptr;
                if (!step(mi, target))
                    return false;
                if (target) {
                    next = target;
                    jumped = true;
                    break;
                }
            }
            (void)jumped;
            from = block;
            block = next;
            if (!error.empty())
                return false;
        }
        return error.empty();
    }

    bool step(const llvm::MachineInstr &mi, const llvm::MachineBasicBlock *&target)
    {
        using namespace llvm;
        switch (mi.getOpcode()) {
        case TargetOpcode::IMPLICIT_DEF:
        {
            words junk;
            for (uint32_t &w : junk.w)
                w = 0xDEADBEEF;
            junk.n = 4;
            write(mi.getOperand(0), junk);
        }
            return true;
        case TargetOpcode::COPY:
            write(mi.getOperand(0), read(mi.getOperand(1)));
            return true;
        case TargetOpcode::REG_SEQUENCE: {
            words w;
            for (unsigned i = 1; i + 1 < mi.getNumOperands(); i += 2) {
                const words part = read(mi.getOperand(i));
                const unsigned first = tri.getSubRegIdxOffset(unsigned(mi.getOperand(i + 1).getImm())) / 32;
                for (unsigned j = 0; j < part.n && first + j < 4; ++j)
                    w.w[first + j] = part.w[j];
            }
            write(mi.getOperand(0), w);
            return true;
        }
        case TargetOpcode::INSERT_SUBREG: {
            words w = read(mi.getOperand(1));
            const words part = read(mi.getOperand(2));
            const unsigned sub = unsigned(mi.getOperand(3).getImm());
            const unsigned first = tri.getSubRegIdxOffset(sub) / 32;
            for (unsigned i = 0; i < part.n && first + i < 4; ++i)
                w.w[first + i] = part.w[i];
            write(mi.getOperand(0), w);
            return true;
        }
        default:
            break;
        }
        const kestrin_isa_row *row = kestrinGetOpcodeEncodingInfo(mi.getOpcode());
        if (!row || kestrinLoweringKind(mi.getOpcode()) != 0) {
            error = std::string("no semantics for ") + mf.getSubtarget().getInstrInfo()->getName(mi.getOpcode()).str();
            return false;
        }
        zuno_sim_sem_op op = {};
        op.sem = row->Semantics;
        op.width = row->Width;
        op.is64 = row->Is64;
        const MCInstrDesc &d = mi.getDesc();
        for (unsigned s = 3; s <= 8; ++s) {
            const unsigned i = kestrinFindOperandSlotIndex(d, s);
            if (i == ~0u || i >= mi.getNumOperands())
                break;
            const MachineOperand &v = mi.getOperand(i);
            if (v.isMBB())
                target = v.getMBB();
            else
                op.src[s - 3] = read64(v);
            const unsigned m = kestrinFindOperandSlotIndex(d, s + 6);
            if (m != ~0u && m < mi.getNumOperands())
                op.src_mods[s - 3] = uint64_t(mi.getOperand(m).getImm());
            op.nsrc = s - 2;
        }
        const unsigned last = kestrinFindOperandSlotIndex(d, 15);
        if (last != ~0u && last < mi.getNumOperands())
            op.mods = uint64_t(mi.getOperand(last).getImm());
        uint64_t out = 0;
        switch (zuno_sim_sem_eval(&op, &out)) {
        case ZUNO_SIM_SEM_VALUE:
            target = nullptr;
            write(mi.getOperand(0), of64(out));
            return true;
        case ZUNO_SIM_SEM_BRANCH:
            if (!out)
                target = nullptr;
            return true;
        case ZUNO_SIM_SEM_NOTHING:
            target = nullptr;
            return true;
        default:
            error = std::string("unsupported class of ") + mf.getSubtarget().getInstrInfo()->getName(mi.getOpcode()).str();
            return false;
        }
    }
};

/* A machine function "__entry_main" of one pseudo over inputs from
 * physical registers: input k comes from Dk when 64-bit, else from the
 * low register of Dk. */

/* Replaces the pair pseudos of `mf` by their hardware parts (after
 * verifying: the parts define sub-registers, which SSA form does not
 * allow), so the evaluator runs them. */
inline void kestrin_lower_pairs(llvm::MachineFunction &mf)
{
    const auto &tii = *static_cast<const llvm::KestrinInstrInfo *>(mf.getSubtarget().getInstrInfo());
    for (llvm::MachineBasicBlock &b : mf)
        for (auto it = b.instr_begin(); it != b.instr_end();) {
            llvm::MachineInstr &mi = *it++;
            const unsigned kind = llvm::kestrinLoweringKind(mi.getOpcode());
            if (kind == 1 || kind == 2)
                tii.expandToClauseInstrs(mi);
        }
}

/* The modifiers of `mf`'s hardware rows that no field of their row holds
 * (the encoder refuses them), one "ROW.modifier (slot S)" a line. */
inline std::string kestrin_dropped_modifiers(const llvm::MachineFunction &mf)
{
    const llvm::TargetInstrInfo &tii = *mf.getSubtarget().getInstrInfo();
    std::string text;
    for (const llvm::MachineBasicBlock &b : mf)
        for (const llvm::MachineInstr &mi : b.instrs()) {
            if (!llvm::kestrinHasEncodingRow(mi.getOpcode()))
                continue;
            llvm::KestrinModifierSet one;
            one.init(mi);
            unsigned slot = 0, id = 0;
            while (llvm::kestrinFindUnplacedModifier(one, slot, id)) {
                text += tii.getName(mi.getOpcode()).str() + "." + llvm::kestrinModifierName(id).str() + " (slot " +
                        std::to_string(slot) + ")\n";
                /* Take it off the list and look for the next. */
                uint64_t &list = one.Slot[slot - 9];
                llvm::SmallVector<unsigned, 7> ids = llvm::kestrinModifierListIds(list);
                ids.erase(std::find(ids.begin(), ids.end(), id));
                list = llvm::kestrinModifierListOf(ids) | (list & 15);
            }
        }
    return text;
}

struct kestrin_inserter_fixture : kestrin_fixture {
    llvm::MachineFunction *mf = nullptr;
    llvm::MachineBasicBlock *bb = nullptr;
    llvm::MachineInstr *pseudo = nullptr;
    std::vector<llvm::MCRegister> inputs;

    explicit kestrin_inserter_fixture(const char *gpu = "kq1") : kestrin_fixture("kestrin---qcf2", gpu)
    {
        if (tm)
            mf = &machine_function_with_block("__entry_main", bb);
    }

    const llvm::KestrinInstrInfo &tii() const { return static_cast<const llvm::KestrinInstrInfo &>(instrs()); }
    const llvm::KestrinTargetLowering &tl() const
    {
        return *static_cast<const llvm::KestrinTargetLowering *>(subtarget().getTargetLowering());
    }

    llvm::Register input(bool wide)
    {
        const unsigned n = unsigned(inputs.size());
        const llvm::MCRegister phys = wide ? llvm::MCRegister(llvm::Kestrin::D0 + n) : llvm::kestrinR(2 * n);
        inputs.push_back(phys);
        bb->addLiveIn(phys);
        const llvm::Register v = mf->getRegInfo().createVirtualRegister(
            wide ? &llvm::Kestrin::GP64RegsRegClass : &llvm::Kestrin::GPRegsRegClass);
        llvm::BuildMI(*bb, bb->end(), llvm::DebugLoc(), tii().get(llvm::TargetOpcode::COPY), v).addReg(phys);
        return v;
    }

    /* The pseudo with `dst` and its operands; then the return. */
    llvm::MachineInstrBuilder build(unsigned opcode, llvm::Register dst)
    {
        llvm::MachineInstrBuilder b = llvm::BuildMI(*bb, bb->end(), llvm::DebugLoc(), tii().get(opcode), dst);
        pseudo = b.getInstr();
        return b;
    }

    /* Adds the return, then expands; the block emission continues in. */
    llvm::MachineBasicBlock *expand()
    {
        llvm::BuildMI(*bb, bb->end(), llvm::DebugLoc(), tii().get(llvm::Kestrin::PSEUDO_RET));
        return tl().EmitInstrWithCustomInserter(*pseudo, bb);
    }

    /* LLVM's machine verifier on the function; its report on failure. */
    std::string verify()
    {
        std::string text;
        llvm::raw_string_ostream out(text);
        const bool ok = mf->verify(nullptr, "after the custom inserter", false);
        if (!ok)
            mf->print(out);
        if (!ok)
            return "machine verifier failed:\n" + out.str();
        const std::string dropped = kestrin_dropped_modifiers(*mf);
        return dropped.empty() ? std::string() : "modifiers no field of their row holds:\n" + dropped;
    }

    /* Replaces the pair pseudos by their hardware parts (after verifying:
     * the parts define sub-registers, which SSA form does not allow). */
    void lower_pairs() { kestrin_lower_pairs(*mf); }

    /* The expansion's result for input values `in`; `ok` false (with the
     * evaluator's error as a test failure) when it cannot run. */
    uint64_t eval(const std::vector<uint64_t> &in, llvm::Register result, bool &ok)
    {
        kestrin_mi_eval e(*mf);
        for (size_t i = 0; i < in.size() && i < inputs.size(); ++i)
            e.set(inputs[i], in[i]);
        ok = e.run();
        if (!ok) {
            ADD_FAILURE() << e.error;
            return 0;
        }
        const kestrin_mi_eval::words *w = e.slot(result);
        return w ? uint64_t(w->w[0]) | (w->n > 1 ? uint64_t(w->w[1]) << 32 : 0) : 0;
    }
};

#endif
