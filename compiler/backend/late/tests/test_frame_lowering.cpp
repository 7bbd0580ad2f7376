/* The frame lowering: prologue, epilogue, call-frame pseudos and callee
 * saves, checked by the instructions they leave and by running them. */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/Support/MemoryBuffer.h>

#include "compiler/backend/isel/tests/inserter_test_util.h"
#include "compiler/backend/late/zuno_backend_frame_lowering.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

struct frame_case {
    const char *name;     /* "__entry..." an entry point, else a callable function */
    bool calls;           /* the frame has calls */
    bool var_sized;       /* a variable-sized object */
    uint64_t stack_size;
    bool no_init_sp;
};

/* One block: a call frame of 16 bytes set up and destroyed, then the
 * return; lowered as LLVM's prologue/epilogue inserter would. */
struct frame_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;

    explicit frame_fixture(const frame_case &c)
    {
        if (!tm)
            return;
        mf = &machine_function_with_block(c.name, bb);
        const TargetInstrInfo &tii = instrs();
        BuildMI(*bb, bb->end(), DebugLoc(), tii.get(Kestrin::C_CALL_SETUP_i32)).addImm(16).addImm(0);
        BuildMI(*bb, bb->end(), DebugLoc(), tii.get(Kestrin::C_CALL_DESTROY_i32)).addImm(16).addImm(0);
        BuildMI(*bb, bb->end(), DebugLoc(), tii.get(Kestrin::PSEUDO_RET));
        MachineFrameInfo &mfi = mf->getFrameInfo();
        mfi.setHasCalls(c.calls);
        if (c.var_sized)
            mfi.CreateVariableSizedObject(Align(4), nullptr);
        mf->getRegInfo().freezeReservedRegs(*mf);
        kestrinBackendOptions().NoInitSP = c.no_init_sp;
        lower(c.stack_size);
        kestrinBackendOptions().NoInitSP = false;
    }

    const KestrinFrameLowering &tfl() const
    {
        return *static_cast<const KestrinFrameLowering *>(subtarget().getFrameLowering());
    }

    void lower(uint64_t stack_size)
    {
        BitVector saved;
        tfl().determineCalleeSaves(*mf, saved, nullptr);
        mf->getFrameInfo().setStackSize(stack_size);
        tfl().emitPrologue(*mf, *bb);
        for (MachineBasicBlock::iterator i = bb->begin(); i != bb->end();) {
            const unsigned op = i->getOpcode();
            if (op == Kestrin::C_CALL_SETUP_i32 || op == Kestrin::C_CALL_DESTROY_i32)
                i = tfl().eliminateCallFramePseudoInstr(*mf, *bb, i);
            else
                ++i;
        }
        tfl().emitEpilogue(*mf, *bb);
    }

    std::vector<std::string> opcodes() const
    {
        std::vector<std::string> names;
        for (const MachineInstr &mi : *bb)
            names.push_back(instrs().getName(mi.getOpcode()).str());
        return names;
    }

    /* Runs the block with the stack and frame registers at `sp` and `fp`
     * (the frame register's save slot as memory of its own); the two
     * registers at the return. */
    bool run(uint32_t sp, uint32_t fp, uint32_t &sp_out, uint32_t &fp_out, std::string &error)
    {
        kestrin_mi_eval eval(*mf);
        eval.set(Kestrin::R52, sp);
        eval.set(Kestrin::R53, fp);
        std::map<int, uint64_t> slots;
        for (const MachineInstr &mi : *bb) {
            if (mi.isReturn())
                break;
            const MachineBasicBlock *target = nullptr;
            if (mi.getOpcode() == Kestrin::FMA_and_ADD_STORE_sBI_i32) {
                slots[mi.getOperand(2).getIndex()] = eval.read64(mi.getOperand(0));
            } else if (mi.getOpcode() == Kestrin::FMA_and_ADD_LOAD_sBI_i32) {
                eval.write(mi.getOperand(0), kestrin_mi_eval::of64(slots.at(mi.getOperand(3).getIndex())));
            } else if (!eval.step(mi, target)) {
                error = eval.error;
                return false;
            }
        }
        sp_out = uint32_t(eval.phys[Kestrin::R52].w[0]);
        fp_out = uint32_t(eval.phys[Kestrin::R53].w[0]);
        error = eval.error;
        return error.empty();
    }
};

} // namespace

TEST(backend_frame_lowering, prologue_and_epilogue_by_function_and_frame)
{
    struct row {
        frame_case c;
        std::vector<std::string> code;
    };
    const std::string ret = "FMA_and_ADD_RETURN_i64";
    const row rows[] = {
        /* An entry without calls or a stack: only the return. */
        { { "__entry_plain", false, false, 0, false }, { ret } },
        /* An entry that calls starts from 0 and grows; never gives back. */
        { { "__entry_calls", true, false, 64, false }, { "FMA_MOV_i32", "FMA_IADD_i32", ret } },
        { { "__entry_calls", true, false, 64, true }, { "FMA_IADD_i32", ret } },
        { { "__entry_calls", true, false, 0, false }, { "FMA_MOV_i32", ret } },
        /* A callable function gives its frame back. */
        { { "callable", false, false, 0, false }, { ret } },
        { { "callable", false, false, 48, false }, { "FMA_IADD_i32", "FMA_ISUB_i32", ret } },
        /* Variable-sized objects: a frame register saved and restored, and
         * the call frame adjusted at the call. */
        { { "callable", true, true, 32, false },
          { "FMA_and_ADD_STORE_sBI_i32", "FMA_IADD_i32", "FMA_IADD_i32", "FMA_IADD_i32", "FMA_ISUB_i32",
            "FMA_ISUB_i32", "FMA_and_ADD_LOAD_sBI_i32", ret } },
        /* An entry with them starts both at 0 and restores nothing. */
        { { "__entry_alloca", true, true, 32, false },
          { "FMA_MOV_i32", "FMA_MOV_i32", "FMA_and_ADD_STORE_sBI_i32", "FMA_IADD_i32", "FMA_IADD_i32",
            "FMA_IADD_i32", "FMA_ISUB_i32", "FMA_ISUB_i32", ret } },
    };
    for (const row &r : rows) {
        frame_fixture fx(r.c);
        ASSERT_TRUE(fx.mf);
        EXPECT_EQ(fx.opcodes(), r.code) << r.c.name << " " << r.c.stack_size << " " << r.c.no_init_sp;
        std::string text;
        raw_string_ostream out(text);
        EXPECT_TRUE(fx.mf->verify(nullptr, "after frame lowering", false)) << r.c.name;
        /* The stack register is live everywhere once the function needs it. */
        const bool stack = r.c.calls || std::string(r.c.name) == "callable";
        EXPECT_EQ(fx.bb->isLiveIn(Kestrin::R52), stack) << r.c.name;
        EXPECT_EQ(fx.bb->isLiveIn(Kestrin::R53), r.c.var_sized) << r.c.name;
    }
}

TEST(backend_frame_lowering, frames_balance_when_run)
{
    struct row {
        frame_case c;
        uint32_t sp_in, fp_in, sp_out, fp_out;
    };
    const row rows[] = {
        /* A callable function returns with the stack register it had. */
        { { "callable", false, false, 48, false }, 0x400, 0x77, 0x400, 0x77 },
        { { "callable", true, true, 32, false }, 0x400, 0x77, 0x400, 0x77 },
        /* An entry starts at 0 and keeps its frame. */
        { { "__entry_calls", true, false, 64, false }, 0x999, 0x77, 64, 0x77 },
        { { "__entry_calls", true, false, 64, true }, 0x100, 0x77, 0x140, 0x77 },
        { { "__entry_alloca", true, true, 32, false }, 0x999, 0x888, 0, 0 },
    };
    for (const row &r : rows) {
        frame_fixture fx(r.c);
        ASSERT_TRUE(fx.mf);
        uint32_t sp = 0, fp = 0;
        std::string error;
        ASSERT_TRUE(fx.run(r.sp_in, r.fp_in, sp, fp, error)) << r.c.name << ": " << error;
        EXPECT_EQ(sp, r.sp_out) << r.c.name;
        EXPECT_EQ(fp, r.fp_out) << r.c.name;
    }
}

TEST(backend_frame_lowering, the_return_follows_the_return_address_and_the_kind)
{
    /* 32-bit pointers: the 32-bit return through R48. */
    {
        kestrin_fixture fx("kestrin32---qcf2");
        ASSERT_TRUE(fx.tm);
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = fx.machine_function_with_block("callable", bb);
        BuildMI(*bb, bb->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET))
            .addReg(Kestrin::R0, RegState::Implicit);
        mf.getRegInfo().freezeReservedRegs(mf);
        const TargetFrameLowering &tfl = *fx.subtarget().getFrameLowering();
        tfl.emitEpilogue(mf, *bb);
        ASSERT_EQ(bb->size(), 1u);
        const MachineInstr &mi = bb->front();
        EXPECT_EQ(mi.getOpcode(), Kestrin::FMA_and_ADD_RETURN_i32);
        EXPECT_EQ(mi.getOperand(0).getReg(), Kestrin::R63);
        EXPECT_TRUE(mi.getOperand(1).isKill());
        EXPECT_EQ(mi.getOperand(3).getReg(), Kestrin::R48);
        /* The return keeps the pseudo's implicit operands. */
        ASSERT_EQ(mi.getNumOperands(), 7u);
        EXPECT_EQ(mi.getOperand(6).getReg(), Kestrin::R0);
    }
    /* 64-bit: high word R49 first, then R48. */
    {
        kestrin_fixture fx;
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = fx.machine_function_with_block("callable", bb);
        BuildMI(*bb, bb->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET));
        mf.getRegInfo().freezeReservedRegs(mf);
        fx.subtarget().getFrameLowering()->emitEpilogue(mf, *bb);
        ASSERT_EQ(bb->size(), 1u);
        EXPECT_EQ(bb->front().getOpcode(), Kestrin::FMA_and_ADD_RETURN_i64);
        EXPECT_EQ(bb->front().getOperand(3).getReg(), Kestrin::R49);
        EXPECT_EQ(bb->front().getOperand(5).getReg(), Kestrin::R48);
    }
    /* Selection gives the returned registers as the pseudo's own operands
     * (after the copies that fill them): the return reads them, so a copy
     * into them is not taken for dead at the end of the function. */
    {
        kestrin_fixture fx;
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = fx.machine_function_with_block("callable", bb);
        BuildMI(*bb, bb->end(), DebugLoc(), fx.instrs().get(TargetOpcode::COPY), Kestrin::R0).addReg(Kestrin::R3);
        BuildMI(*bb, bb->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET))
            .addReg(Kestrin::R0)
            .addReg(Kestrin::R1, RegState::Kill);
        mf.getRegInfo().freezeReservedRegs(mf);
        fx.subtarget().getFrameLowering()->emitEpilogue(mf, *bb);
        ASSERT_EQ(bb->size(), 2u);
        const MachineInstr &back = bb->back();
        EXPECT_EQ(back.getOpcode(), Kestrin::FMA_and_ADD_RETURN_i64);
        EXPECT_TRUE(back.readsRegister(Kestrin::R0)) << "the result the copy wrote";
        EXPECT_TRUE(back.killsRegister(Kestrin::R1));
        for (unsigned i = back.getDesc().getNumOperands(); i < back.getNumOperands(); ++i)
            EXPECT_TRUE(back.getOperand(i).isImplicit() && back.getOperand(i).isUse()) << i;
    }
    /* A blend shader returns through R48; a block without the pseudo gets
     * nothing. */
    {
        kestrin_fixture fx;
        cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*fx.module);
        ASSERT_TRUE(r);
        r->cble = fx.record<cmpbe_chunk_CBLE>();
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = fx.machine_function_with_block("main", bb);
        ASSERT_EQ(mf.getInfo<KestrinMachineFunctionInfo>()->getShaderKind(), KestrinKindBlend);
        BuildMI(*bb, bb->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET));
        MachineBasicBlock *other = mf.CreateMachineBasicBlock();
        mf.push_back(other);
        BuildMI(*other, other->end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32), Kestrin::R1)
            .addImm(0)
            .addImm(0)
            .addImm(0);
        mf.getRegInfo().freezeReservedRegs(mf);
        const TargetFrameLowering &tfl = *fx.subtarget().getFrameLowering();
        tfl.emitEpilogue(mf, *bb);
        tfl.emitEpilogue(mf, *other);
        ASSERT_EQ(bb->size(), 1u);
        EXPECT_EQ(bb->front().getOpcode(), Kestrin::ADD_JUMP_IND);
        EXPECT_EQ(bb->front().getOperand(0).getReg(), Kestrin::R48);
        ASSERT_EQ(other->size(), 1u);
        EXPECT_EQ(other->front().getOpcode(), Kestrin::FMA_MOV_i32);
    }
}

/* With private addresses hashed by 16-byte lines (kq5 onwards), a spill
 * slot is aligned so that its whole reload never crosses a line: to its
 * size rounded up to a power of two, at most 16; other objects, and every
 * slot on a GPU without the hashing, keep their alignment. */
TEST(backend_frame_lowering, spill_slots_never_cross_a_line_under_address_hashing)
{
    for (const char *gpu : { "kq6", "kq1" }) {
        SCOPED_TRACE(gpu);
        kestrin_fixture fx("kestrin---qcf2", gpu);
        ASSERT_TRUE(fx.tm);
        const bool hashing = std::string(gpu) == "kq6";
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = fx.machine_function_with_block("__entry", bb);
        MachineFrameInfo &mfi = mf.getFrameInfo();
        const struct {
            uint64_t size;
            uint64_t hashed;
        } slots[] = { { 4, 4 }, { 8, 8 }, { 12, 16 }, { 16, 16 }, { 32, 16 } };
        std::vector<int> spills;
        for (const auto &slot : slots)
            spills.push_back(mfi.CreateSpillStackObject(slot.size, Align(4)));
        const int object = mfi.CreateStackObject(8, Align(4), false);
        fx.subtarget().getFrameLowering()->processFunctionBeforeFrameFinalized(mf, nullptr);
        for (size_t i = 0; i < spills.size(); ++i)
            EXPECT_EQ(mfi.getObjectAlign(spills[i]).value(), hashing ? slots[i].hashed : 4u) << slots[i].size;
        EXPECT_EQ(mfi.getObjectAlign(object).value(), 4u);
    }
}

TEST(backend_frame_lowering, callee_saves_are_the_written_callee_saved_registers_as_tuples)
{
    struct row {
        const char *name;
        std::vector<unsigned> written; /* 32-bit register numbers */
        std::vector<MCRegister> saved;
    };
    const row rows[] = {
        { "callable", { 17, 18, 19, 20, 21 }, { Kestrin::R17, Kestrin::D9, Kestrin::D10 } },
        { "callable", { 20, 21, 22, 23 }, { Kestrin::Q5 } },
        /* R14 and R15 are the caller's: a write to R16 saves R16 alone. */
        { "callable", { 14, 15, 16 }, { Kestrin::R16 } },
        { "callable", { 3 }, {} },
        /* Entry points save nothing. */
        { "__entry_main", { 20, 21 }, {} },
    };
    for (const row &r : rows) {
        kestrin_fixture fx;
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = fx.machine_function_with_block(r.name, bb);
        for (unsigned n : r.written)
            BuildMI(*bb, bb->end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32), kestrinR(n))
                .addImm(0)
                .addImm(0)
                .addImm(0);
        BuildMI(*bb, bb->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET));
        mf.getRegInfo().freezeReservedRegs(mf);
        BitVector saved;
        fx.subtarget().getFrameLowering()->determineCalleeSaves(mf, saved, nullptr);
        std::vector<MCRegister> got;
        for (unsigned reg : saved.set_bits())
            got.push_back(MCRegister(reg));
        std::vector<MCRegister> want = r.saved;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << r.name << " " << r.written.front();
    }
}

TEST(backend_frame_lowering, frame_register_slot_and_kernel_fixed_byte)
{
    /* A variable-sized object: an 8-byte fixed slot at the frame offset,
     * recorded in the function info; R53 is not saved as a callee save. */
    {
        kestrin_fixture fx;
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = fx.machine_function_with_block("callable", bb);
        BuildMI(*bb, bb->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET));
        mf.getFrameInfo().CreateVariableSizedObject(Align(4), nullptr);
        mf.getRegInfo().freezeReservedRegs(mf);
        BitVector saved;
        fx.subtarget().getFrameLowering()->determineCalleeSaves(mf, saved, nullptr);
        const int slot = mf.getInfo<KestrinMachineFunctionInfo>()->getFrameRegSaveSlot();
        ASSERT_LT(slot, 0);
        EXPECT_EQ(mf.getFrameInfo().getObjectSize(slot), 8);
        EXPECT_EQ(mf.getFrameInfo().getObjectOffset(slot), 0);
        EXPECT_TRUE(saved.none() || !saved.test(Kestrin::R53));
    }
    /* An OpenCL kernel that calls gets a 1-byte fixed object at 0. */
    for (bool calls : { false, true }) {
        kestrin_fixture fx;
        cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*fx.module);
        ASSERT_TRUE(r);
        (r->ccom = fx.record<cmpbe_chunk_CCOM>())->cmmn.vela.lang = cmpbe_chunk_VELA_lang_OPENCL;
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = fx.machine_function_with_block("kernel", bb);
        ASSERT_EQ(mf.getInfo<KestrinMachineFunctionInfo>()->getShaderKind(), KestrinKindStage3or5Entry);
        mf.getFrameInfo().setHasCalls(calls);
        mf.getRegInfo().freezeReservedRegs(mf);
        BitVector saved;
        fx.subtarget().getFrameLowering()->determineCalleeSaves(mf, saved, nullptr);
        ASSERT_EQ(mf.getFrameInfo().getNumFixedObjects(), calls ? 1u : 0u);
        if (calls) {
            EXPECT_EQ(mf.getFrameInfo().getObjectSize(-1), 1);
            EXPECT_EQ(mf.getFrameInfo().getObjectOffset(-1), 0);
        }
    }
}

namespace {

/* frames.mir through LLVM's prologue/epilogue inserter, in a pass manager
 * that owns the machine functions. */
struct inserted_frames : kestrin_fixture {
    std::unique_ptr<Module> parsed;
    legacy::PassManager pm;
    MachineModuleInfoWrapperPass *wrapper = nullptr;
    bool ran = false;

    explicit inserted_frames(bool no_init_sp)
    {
        if (!tm)
            return;
        std::ifstream in(std::string(ZUNO_LATE_FIXTURES) + "/frames.mir");
        std::stringstream text;
        text << in.rdbuf();
        std::unique_ptr<MIRParser> parser = createMIRParser(MemoryBuffer::getMemBufferCopy(text.str()), ctx);
        parsed = parser->parseIRModule();
        if (!parsed) {
            ADD_FAILURE() << "frames.mir does not parse";
            return;
        }
        parsed->setTargetTriple(module->getTargetTriple());
        parsed->setDataLayout(tm->createDataLayout());
        wrapper = new MachineModuleInfoWrapperPass(tm.get());
        pm.add(wrapper);
        if (parser->parseMachineFunctions(*parsed, wrapper->getMMI())) {
            ADD_FAILURE() << "frames.mir: " << (errors.empty() ? "" : errors.back());
            return;
        }
        const PassInfo *pei = zunoLookupPass("prologepilog");
        if (!pei) {
            ADD_FAILURE() << "no prologepilog pass";
            return;
        }
        pm.add(pei->createPass());
        kestrinBackendOptions().NoInitSP = no_init_sp;
        pm.run(*parsed);
        kestrinBackendOptions().NoInitSP = false;
        ran = errors.empty();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    MachineFunction *mf(StringRef name) const
    {
        const Function *f = parsed ? parsed->getFunction(name) : nullptr;
        return ran && f ? wrapper->getMMI().getMachineFunction(*f) : nullptr;
    }
};

/* Runs the inserted code: the 64 registers and private memory by word;
 * an instruction with semantics goes to the semantics library, loads and
 * stores to the memory here, and a call pseudo runs its callee on the same
 * registers and memory. A function may write no word below the stack
 * register it was entered with: that is its caller's frame. */
struct frame_machine {
    const inserted_frames &fx;
    uint32_t file[64] = {};
    std::map<uint32_t, uint32_t> memory;
    uint32_t floor = 0;
    std::string error;
    unsigned calls = 0;

    explicit frame_machine(const inserted_frames &f) : fx(f) {}

    std::vector<unsigned> words_of(MCRegister reg) const
    {
        std::vector<unsigned> out;
        const TargetRegisterInfo &tri = fx.regs();
        for (MCRegUnitIterator unit(reg, &tri); unit.isValid(); ++unit)
            for (MCRegUnitRootIterator root(*unit, &tri); root.isValid(); ++root)
                if (Kestrin::GPRegsRegClass.contains(*root))
                    out.push_back(*root - Kestrin::R0);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    uint64_t value(const MachineInstr &mi, unsigned slot)
    {
        const unsigned i = kestrinFindOperandSlotIndex(mi.getDesc(), slot);
        if (i >= mi.getNumOperands()) {
            error = "no slot " + std::to_string(slot);
            return 0;
        }
        const MachineOperand &mo = mi.getOperand(i);
        if (mo.isImm())
            return uint64_t(mo.getImm());
        if (mo.isReg())
            return file[words_of(mo.getReg()).front()];
        error = "an address operand of another kind (a frame index left?)";
        return 0;
    }

    /* Base, its high word and the offset: one 32-bit private address. */
    uint32_t address(const MachineInstr &mi, unsigned low_slot)
    {
        const uint64_t low = value(mi, low_slot), high = value(mi, low_slot + 1), offset = value(mi, low_slot + 2);
        const uint64_t full = low + (high << 32) + offset;
        if (full >> 32)
            error = "a private address beyond 32 bits";
        return uint32_t(full);
    }

    bool access(const MachineInstr &mi, StringRef function)
    {
        if (mi.mayStore(MachineInstr::IgnoreBundle)) {
            const uint32_t at = address(mi, 4);
            const unsigned v = kestrinFindOperandSlotIndex(mi.getDesc(), 3);
            const std::vector<unsigned> regs = words_of(mi.getOperand(v).getReg());
            if (at < floor)
                error = function.str() + " writes below the stack it was entered with";
            for (size_t k = 0; k < regs.size(); ++k)
                memory[at + 4 * uint32_t(k)] = file[regs[k]];
        } else {
            const uint32_t at = address(mi, 3);
            const std::vector<unsigned> regs = words_of(mi.getOperand(0).getReg());
            for (size_t k = 0; k < regs.size(); ++k) {
                auto it = memory.find(at + 4 * uint32_t(k));
                if (it == memory.end())
                    error = function.str() + " reads a word nobody wrote";
                else
                    file[regs[k]] = it->second;
            }
        }
        return error.empty();
    }

    bool step(const MachineFunction &mf, const MachineInstr &mi)
    {
        kestrin_mi_eval eval(mf);
        for (const MachineOperand &mo : mi.operands()) {
            if (!mo.isReg() || !mo.getReg().isPhysical())
                continue;
            kestrin_mi_eval::words w;
            for (unsigned r : words_of(mo.getReg()))
                w.w[w.n++] = file[r];
            eval.phys[mo.getReg()] = w;
        }
        const MachineBasicBlock *target = nullptr;
        if (!eval.step(mi, target) || target) {
            error = eval.error.empty() ? "a branch in a one-block function" : eval.error;
            return false;
        }
        for (const MachineOperand &mo : mi.defs()) {
            const std::vector<unsigned> regs = words_of(mo.getReg());
            for (size_t k = 0; k < regs.size(); ++k)
                file[regs[k]] = eval.phys[mo.getReg()].w[k];
        }
        return true;
    }

    bool run(const MachineFunction &mf)
    {
        if (mf.size() != 1) {
            error = mf.getName().str() + " is not one block";
            return false;
        }
        for (const MachineInstr &mi : mf.front().instrs()) {
            if (mi.isBundle() || mi.isDebugInstr() || mi.getOpcode() == Kestrin::FMA_NOP_i32)
                continue;
            if (mi.isReturn())
                return error.empty();
            if (mi.getOpcode() == Kestrin::FMA_and_ADD_PSEUDO_CALL_i32) {
                const MachineFunction *callee = fx.mf(mi.getOperand(0).getGlobal()->getName());
                if (!callee || ++calls > 8) {
                    error = "no callee";
                    return false;
                }
                const uint32_t caller_floor = floor;
                floor = file[52];
                if (!run(*callee))
                    return false;
                floor = caller_floor;
                continue;
            }
            const bool ok = mi.mayLoadOrStore(MachineInstr::IgnoreBundle) ? access(mi, mf.getName()) : step(mf, mi);
            if (!ok)
                return false;
        }
        error = mf.getName().str() + " has no return";
        return false;
    }
};

} // namespace

TEST(backend_frame_lowering, inserted_frames_keep_the_callers_values_across_calls)
{
    /* Entry -> middle -> leaf, each passing stack arguments below its
     * stack register: every frame comes back as it was left. */
    for (bool no_init_sp : { false, true }) {
        SCOPED_TRACE(no_init_sp ? "kestrin-no-init-sp" : "");
        inserted_frames fx(no_init_sp);
        MachineFunction *entry = fx.mf("__entry_caller");
        ASSERT_TRUE(entry);
        for (const char *name : { "__entry_caller", "middle", "leaf", "dynamic", "__entry_dynamic" })
            EXPECT_TRUE(fx.mf(name)->verify(nullptr, "after prologue/epilogue insertion", false)) << name;
        /* An entry addresses its frame from 0: it sets the stack register
         * to 0 itself, or, with the option, is launched with 0 in it. */
        unsigned zeroings = 0;
        for (const MachineInstr &mi : entry->front().instrs())
            zeroings += mi.getOpcode() == Kestrin::FMA_MOV_i32 && mi.getOperand(0).getReg() == Kestrin::R52;
        EXPECT_EQ(zeroings, no_init_sp ? 0u : 1u);
        frame_machine m(fx);
        m.file[52] = no_init_sp ? 0 : 0x999;
        m.file[53] = 0x77;
        ASSERT_TRUE(m.run(*entry)) << m.error;
        EXPECT_EQ(m.calls, 2u);
        EXPECT_EQ(m.file[3], 0x1111u) << "the entry's local";
        EXPECT_EQ(m.file[16], 0x1616u) << "the entry's R16";
        EXPECT_EQ(m.file[7], 0x2322u) << "middle's R16 after the leaf";
        /* The leaf's result (its two arguments) plus middle's local. */
        EXPECT_EQ(m.file[6], 0x2223u + 2 * 0x2322u);
        /* An entry starts its stack at 0 and keeps its frame. */
        const uint64_t size = entry->getFrameInfo().getStackSize();
        EXPECT_GE(size, 8u);
        EXPECT_EQ(m.file[52], size);
        EXPECT_EQ(m.file[53], 0x77u);
    }
}

TEST(backend_frame_lowering, inserted_frames_with_variable_sized_objects_balance)
{
    inserted_frames fx(false);
    /* A callable function gives back what the object took, and its
     * caller's frame register. */
    {
        MachineFunction *mf = fx.mf("dynamic");
        ASSERT_TRUE(mf);
        frame_machine m(fx);
        m.file[52] = m.floor = 0x400;
        m.file[53] = 0x77;
        ASSERT_TRUE(m.run(*mf)) << m.error;
        EXPECT_EQ(m.file[6], 0x5151u);
        EXPECT_EQ(m.file[52], 0x400u);
        EXPECT_EQ(m.file[53], 0x77u);
        EXPECT_EQ(m.memory.count(0x400 - 4), 0u);
    }
    /* An entry point keeps its local past the object and a call. */
    {
        MachineFunction *mf = fx.mf("__entry_dynamic");
        ASSERT_TRUE(mf);
        frame_machine m(fx);
        m.file[52] = 0x999;
        m.file[53] = 0x888;
        ASSERT_TRUE(m.run(*mf)) << m.error;
        EXPECT_EQ(m.calls, 1u);
        EXPECT_EQ(m.file[3], 0x5151u);
        EXPECT_EQ(m.file[6], 6u);
        EXPECT_EQ(m.file[52], 0u);
    }
}
