/* Frame-index elimination: wide spills split into aligned pieces (and at
 * 16-byte lines under address hashing), stack addresses with and without a
 * frame base, and the frame register's own save slot. */
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>

#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

/* One stack access as the test reads it back. */
struct stack_access {
    std::string opcode;
    std::string reg;     /* the value register */
    int64_t offset;      /* the offset slot */
    uint64_t mem_offset; /* of its memory operand */
    uint64_t mem_size;
};

/* A spill of `reg` to a fresh 32-byte stack object at `object_offset`, with
 * a store memory operand of the given alignment and address space; the
 * frame index is operand 4. */
MachineInstr &wide_store(kestrin_fixture &fx, MachineFunction &mf, MachineBasicBlock &block, unsigned opcode,
                         MCRegister reg, int64_t object_offset, unsigned align, unsigned addrspace, int &fi)
{
    fi = mf.getFrameInfo().CreateStackObject(32, Align(4), false);
    mf.getFrameInfo().setObjectOffset(fi, object_offset);
    MachineInstr &mi = *BuildMI(block, block.end(), DebugLoc(), fx.instrs().get(opcode))
                            .addReg(reg)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0)
                            .addFrameIndex(fi)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0xAA10);
    mi.addMemOperand(mf, mf.getMachineMemOperand(MachinePointerInfo(addrspace), MachineMemOperand::MOStore, 32,
                                                 Align(align)));
    return mi;
}

std::vector<stack_access> accesses_of(kestrin_fixture &fx, const MachineBasicBlock &block, unsigned offset_operand)
{
    std::vector<stack_access> out;
    for (const MachineInstr &mi : block.instrs()) {
        if (!mi.mayLoadOrStore(MachineInstr::IgnoreBundle))
            continue; /* the empty FMA part of an expanded access */
        /* An absolute address (no frame base) counts into the offset. */
        const MachineOperand &low = mi.getOperand(
            kestrinFindOperandSlotIndex(mi.getDesc(), mi.mayStore(MachineInstr::IgnoreBundle) ? 4 : 3));
        stack_access a{ fx.instrs().getName(mi.getOpcode()).str(), fx.regs().getName(mi.getOperand(0).getReg()),
                        mi.getOperand(offset_operand).getImm() + (low.isImm() ? low.getImm() : 0), 0, 0 };
        if (!mi.memoperands_empty()) {
            a.mem_offset = (*mi.memoperands_begin())->getOffset();
            a.mem_size = (*mi.memoperands_begin())->getSize();
        }
        out.push_back(a);
    }
    return out;
}

void expect_accesses(const std::vector<stack_access> &have, const std::vector<stack_access> &want)
{
    ASSERT_EQ(have.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(have[i].opcode, want[i].opcode) << i;
        EXPECT_EQ(have[i].reg, want[i].reg) << i;
        EXPECT_EQ(have[i].offset, want[i].offset) << i;
        EXPECT_EQ(have[i].mem_offset, want[i].mem_offset) << i;
        EXPECT_EQ(have[i].mem_size, want[i].mem_size) << i;
    }
}

} // namespace

TEST(backend_frame_index, wide_spill_is_stored_as_its_cover_in_register_order)
{
    /* A callable function (frame base): QUI1 = R1..R5 is R1, D1, D2; the
     * offsets run on from the object's, minus the stack size. */
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    MachineBasicBlock *block = nullptr;
    MachineFunction &mf = fx.machine_function_with_block("helper", block);
    mf.getFrameInfo().setStackSize(64);
    int fi = 0;
    MachineInstr &mi = wide_store(fx, mf, *block, Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i160, Kestrin::QUI1, 16, 4, 1, fi);
    fx.regs().eliminateFrameIndex(mi.getIterator(), 0, 4, nullptr);

    expect_accesses(accesses_of(fx, *block, 6), {
                                                    { "FMA_and_ADD_STORE_sBI_i32", "R1", 16 - 64, 0, 4 },
                                                    { "FMA_and_ADD_STORE_sBI_v2i32", "D1", 20 - 64, 4, 8 },
                                                    { "FMA_and_ADD_STORE_sBI_v2i32", "D2", 28 - 64, 12, 8 },
                                                });
    for (const MachineInstr &s : *block) {
        /* Address slots 4 and 5 (operands 2 and 4): the stack register and
         * the high word of a 32-bit base. */
        EXPECT_EQ(s.getOperand(2).getReg(), Kestrin::R52);
        EXPECT_TRUE(s.getOperand(4).isImm());
        EXPECT_EQ(s.getOperand(4).getImm(), 0);
    }
    /* The last access keeps the wide register alive. */
    const MachineInstr &last = block->back();
    const MachineOperand &implicit = last.getOperand(last.getNumOperands() - 1);
    EXPECT_TRUE(implicit.isReg() && implicit.isImplicit() && implicit.isUse());
    EXPECT_EQ(implicit.getReg(), Kestrin::QUI1);
}

TEST(backend_frame_index, address_hashing_splits_pieces_at_16_byte_lines)
{
    /* The lines count from the slot's place in the frame, whatever the
     * alignment its memory operand was made with (4 here). */
    struct split_case {
        unsigned opcode;
        MCRegister reg;
        int64_t at;
        unsigned addrspace;
        std::vector<stack_access> want;
    };
    const split_case cases[] = {
        /* O4 = Q1, Q2 from position 8: each Q is cut into D pieces; the
         * parts past the line are appended, then all sorted. */
        { Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i256, Kestrin::O4, 8, 0,
          { { "ADD_STORE_BI_i64", "D2", 8, 0, 8 },
            { "ADD_STORE_BI_i64", "D3", 16, 8, 8 },
            { "ADD_STORE_BI_i64", "D4", 24, 16, 8 },
            { "ADD_STORE_BI_i64", "D5", 32, 24, 8 } } },
        /* On a line: nothing crosses one. */
        { Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i256, Kestrin::O4, 16, 0,
          { { "ADD_STORE_BI_v4i32", "Q1", 16, 0, 16 },
            { "ADD_STORE_BI_v4i32", "Q2", 32, 16, 16 } } },
        /* Only private accesses (address spaces 0 and 103) are split. */
        { Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i256, Kestrin::O4, 8, 1,
          { { "ADD_STORE_BI_v4i32", "Q1", 8, 0, 16 },
            { "ADD_STORE_BI_v4i32", "Q2", 24, 16, 16 } } },
        /* QUI3 = R3, Q1 from position 8: R3 ends at 12, so Q1 keeps R4 and
         * R5..R7 is appended as R5 and D3 (there is no P at an odd start). */
        { Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i160, Kestrin::QUI3, 8, 103,
          { { "ADD_STORE_BI_i32", "R3", 8, 0, 4 },
            { "ADD_STORE_BI_i32", "R4", 12, 4, 4 },
            { "ADD_STORE_BI_i32", "R5", 16, 8, 4 },
            { "ADD_STORE_BI_i64", "D3", 20, 12, 8 } } },
    };
    for (const split_case &c : cases) {
        kestrin_fixture fx("kestrin---qcf2", "kq5"); /* tlsaddresshashing */
        MachineBasicBlock *block = nullptr;
        MachineFunction &mf = fx.machine_function_with_block("__entry", block); /* absolute addressing */
        int fi = 0;
        MachineInstr &mi = wide_store(fx, mf, *block, c.opcode, c.reg, c.at, 4, c.addrspace, fi);
        fx.regs().eliminateFrameIndex(mi.getIterator(), 0, 4, nullptr);
        SCOPED_TRACE(std::string(fx.regs().getName(c.reg)) + " at " + std::to_string(c.at));
        expect_accesses(accesses_of(fx, *block, 6), c.want);
    }
    /* Without the hashing the same access is two Q pieces. */
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    MachineBasicBlock *block = nullptr;
    MachineFunction &mf = fx.machine_function_with_block("__entry", block);
    int fi = 0;
    MachineInstr &mi = wide_store(fx, mf, *block, Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i256, Kestrin::O4, 0, 8, 0, fi);
    fx.regs().eliminateFrameIndex(mi.getIterator(), 0, 4, nullptr);
    expect_accesses(accesses_of(fx, *block, 6), { { "ADD_STORE_BI_v4i32", "Q1", 0, 0, 16 },
                                                  { "ADD_STORE_BI_v4i32", "Q2", 16, 16, 16 } });
}

TEST(backend_frame_index, wide_reload_without_frame_base_addresses_absolutely)
{
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    MachineBasicBlock *block = nullptr;
    MachineFunction &mf = fx.machine_function_with_block("__entry", block);
    const int fi = mf.getFrameInfo().CreateStackObject(24, Align(4), false);
    mf.getFrameInfo().setObjectOffset(fi, 40);
    MachineInstr &mi = *BuildMI(*block, block->end(), DebugLoc(),
                                fx.instrs().get(Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i192), Kestrin::S4)
                            .addImm(0)
                            .addImm(0)
                            .addFrameIndex(fi)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0)
                            .addImm(0xAA10);
    fx.regs().eliminateFrameIndex(mi.getIterator(), 0, 3, nullptr);
    /* S4 = R4..R9: Q1, D4; each piece becomes its clause instructions, an
     * empty FMA part and the ADD part's base-plus-offset load, with the
     * absolute address in slots 3 and 4 (operands 1 and 3) and no offset
     * left to add. Each pair sits in a bundle whose head names the
     * registers it writes, so the passes that see only bundle heads know
     * the reload's write. */
    const unsigned want_ops[] = { Kestrin::FMA_NOP_i32, Kestrin::ADD_LOAD_BI_v4i32, Kestrin::FMA_NOP_i32,
                                  Kestrin::ADD_LOAD_BI_i64 };
    const MCRegister want_regs[] = { Kestrin::Q1, Kestrin::D4 };
    ASSERT_EQ(std::distance(block->begin(), block->end()), 2);
    unsigned head = 0;
    for (const MachineInstr &b : *block) {
        ASSERT_TRUE(b.isBundle());
        EXPECT_TRUE(b.definesRegister(want_regs[head++])) << "bundle " << head;
    }
    ASSERT_EQ(std::distance(block->instr_begin(), block->instr_end()), 6);
    int64_t want_low = 40;
    unsigned k = 0;
    for (const MachineInstr &l : block->instrs()) {
        if (l.isBundle())
            continue;
        EXPECT_EQ(l.getOpcode(), want_ops[k]) << k;
        if (k++ % 2 == 0)
            continue;
        EXPECT_EQ(l.getOperand(0).getReg(), want_regs[k / 2 - 1]);
        EXPECT_TRUE(l.getOperand(0).isDef());
        EXPECT_EQ(l.getOperand(1).getImm(), want_low);
        EXPECT_EQ(l.getOperand(3).getImm(), 0);
        EXPECT_EQ(l.getOperand(5).getImm(), 0) << "the offset is in the address";
        EXPECT_EQ(uint64_t(l.getOperand(7).getImm()), 0xAA10u) << "the private segment";
        want_low += 16;
        EXPECT_EQ(l.getNumOperands(), 8u) << "a load keeps no implicit use";
    }
}

/* The address of a stack object at `object_offset` into D3 (R6, R7), in a
 * function `name` with the given stack size; the two instructions it
 * becomes. */
static std::pair<const MachineInstr *, const MachineInstr *> address_of(kestrin_fixture &fx, const char *name,
                                                                 uint64_t stack_size, int64_t object_offset)
{
    MachineBasicBlock *block = nullptr;
    MachineFunction &mf = fx.machine_function_with_block(name, block);
    mf.getFrameInfo().setStackSize(stack_size);
    const int fi = mf.getFrameInfo().CreateStackObject(4, Align(4), false);
    mf.getFrameInfo().setObjectOffset(fi, object_offset);
    MachineInstr &mi =
        *BuildMI(*block, block->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_FI_i64), Kestrin::D3).addFrameIndex(fi);
    fx.regs().eliminateFrameIndex(mi.getIterator(), 0, 1, nullptr);
    EXPECT_EQ(block->size(), 2u);
    for (const MachineInstr &i : *block)
        EXPECT_EQ(i.getOperand(0).getReg(), &i == &block->front() ? Kestrin::R6 : Kestrin::R7);
    return { &block->front(), &block->back() };
}

TEST(backend_frame_index, stack_object_addresses)
{
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    /* Without a frame base: the offset's words, flagged w0 and w1. */
    auto absolute = address_of(fx, "__entry", 48, 36);
    EXPECT_EQ(absolute.first->getOpcode(), Kestrin::FMA_MOV_i32);
    EXPECT_EQ(absolute.first->getOperand(1).getImm(), 36);
    EXPECT_EQ(absolute.first->getOperand(1).getTargetFlags(), 1u);
    EXPECT_EQ(absolute.second->getOpcode(), Kestrin::FMA_MOV_i32);
    EXPECT_EQ(absolute.second->getOperand(1).getImm(), 36);
    EXPECT_EQ(absolute.second->getOperand(1).getTargetFlags(), 2u);
    /* With a frame base: base + offset less the stack size, and the high
     * word of a stack that grows up. */
    auto based = address_of(fx, "helper", 48, 8);
    EXPECT_EQ(based.first->getOpcode(), Kestrin::FMA_IADD_i32);
    EXPECT_EQ(based.first->getOperand(1).getReg(), Kestrin::R52);
    EXPECT_EQ(based.first->getOperand(3).getImm(), 8 - 48);
    EXPECT_EQ(based.second->getOpcode(), Kestrin::FMA_MOV_i32);
    EXPECT_EQ(based.second->getOperand(1).getImm(), 0);
    EXPECT_EQ(based.second->getOperand(1).getTargetFlags(), 0u);
}

TEST(backend_frame_index, frame_register_and_its_save_slot)
{
    /* With variable-sized objects objects are addressed from the frame
     * register, less the frame offset, but the frame register's own save
     * slot from the stack register. */
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    MachineBasicBlock *block = nullptr;
    MachineFunction &mf = fx.machine_function_with_block("helper", block);
    MachineFrameInfo &mfi = mf.getFrameInfo();
    mfi.CreateVariableSizedObject(Align(4), nullptr);
    const int slot = mfi.CreateFixedObject(8, 4, true);
    const int local = mfi.CreateStackObject(4, Align(4), false);
    mfi.setObjectOffset(local, 24);
    KestrinMachineFunctionInfo &info = *mf.getInfo<KestrinMachineFunctionInfo>();
    info.setFrameRegSaveSlot(slot);
    info.setFrameOffset(16);
    for (int fi : { slot, local })
        BuildMI(*block, block->end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_and_ADD_LOAD_sBI_i32), Kestrin::R2)
            .addImm(0)
            .addImm(0)
            .addFrameIndex(fi)
            .addImm(0)
            .addImm(2)
            .addImm(0)
            .addImm(0)
            .addImm(0)
            .addImm(0xAA10);
    for (MachineInstr &mi : *block)
        fx.regs().eliminateFrameIndex(mi.getIterator(), 0, 3, nullptr);
    const MachineInstr &save = block->front();
    const MachineInstr &object = block->back();
    EXPECT_EQ(save.getOperand(1).getReg(), Kestrin::R52);
    EXPECT_EQ(save.getOperand(5).getImm(), 4 + 2);
    EXPECT_EQ(object.getOperand(1).getReg(), Kestrin::R53);
    EXPECT_EQ(object.getOperand(5).getImm(), 24 + 2 - 16);
    EXPECT_EQ(object.getOperand(3).getImm(), 0);
}
