/* The per-function record and what the register info derives from it:
 * shader kinds by name, the kind table, pointer size, the reduced register
 * file, reserved registers, the stack register and the save slot. */
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>

#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {

// Builds small machine functions that differ in triple, GPU, function name, attribute and module
// records, then checks what the per-function record and the register info conclude from them.
// Names, attributes and records are in place before fx.machine_function() runs, since the tests
// read the resulting kind and flags straight from its result. Used roles and frame objects are
// changed afterwards, and a new getReservedRegs() call has to pick them up. Expected sets are
// compared as names, in the ascending register order set_bits() yields, or by a walk over a
// register's aliases.
std::vector<std::string> reserved_names(const KestrinRegisterInfo &tri, const BitVector &regs)
{
    std::vector<std::string> out;
    for (unsigned r : regs.set_bits())
        out.push_back(tri.getName(r));
    return out;
}

/* True when every register sharing a unit with `reg` is in the set. */
bool reserves_all_aliases(const KestrinRegisterInfo &tri, const BitVector &regs, MCRegister reg)
{
    // The last argument makes the iterator visit `reg` itself as well as what overlaps it. A set
    // with R61 but without the pair D30 over it gives false, as R61 could still be handed out
    // through D30.
    for (MCRegAliasIterator alias(reg, &tri, true); alias.isValid(); ++alias)
        if (!regs.test(*alias))
            return false;
    return true;
}

} // namespace

// With no module record the name decides, by the prefix `__entry`. One letter less (`__entr`) or
// the same text further in (`x__entry`) gives a callable function, while a suffix as in
// `__entry_main` changes nothing.
TEST(backend_function_info, kind_by_name_without_module_records)
{
    struct name_case {
        const char *name;
        KestrinShaderKind kind;
    };
    static const name_case cases[] = {
        { "__entry", KestrinKindEntryWithoutStage },
        { "__entry_main", KestrinKindEntryWithoutStage },
        { "__entr", KestrinKindCallable },
        { "main", KestrinKindCallable },
        { "x__entry", KestrinKindCallable },
    };
    kestrin_fixture fx;
    for (const name_case &c : cases) {
        MachineFunction &mf = fx.machine_function(fx.function(c.name));
        const KestrinMachineFunctionInfo &info = *mf.getInfo<KestrinMachineFunctionInfo>();
        EXPECT_EQ(info.getShaderKind(), c.kind) << c.name;
        EXPECT_EQ(info.getFunction(), &mf.getFunction());
        EXPECT_EQ(info.getModule(), fx.module.get());
        // Zero stands for no save slot. It cannot clash with a fixed frame object, because LLVM
        // numbers those from -1 downwards.
        EXPECT_EQ(info.getFrameRegSaveSlot(), 0);
        EXPECT_EQ(info.getFrameOffset(), 0);
        EXPECT_FALSE(info.isVariadic());
        EXPECT_TRUE(info.getUsedRoles().empty());
        EXPECT_FALSE(kestrinIsShaderKind2(mf));
    }
}

TEST(backend_function_info, shader_kind_table)
{
    struct row {
        uint8_t entry;
        uint32_t args;
        uint8_t returns_in_registers;
        uint32_t return_node;
        uint8_t callable;
        uint8_t stack_info;
    };
    // The row number is the kind. Row 10, for callable functions, reads: not an entry, argument
    // convention 2, returns in registers, return node 2, callable, no stack info. The eleven rows
    // must grow with KestrinShaderKindCount: a kind without a row here would be compared with
    // zeros.
    static const row rows[KestrinShaderKindCount] = {
        { 1, 1, 0, 0, 0, 1 }, { 1, 0, 0, 0, 0, 1 }, { 1, 0, 0, 0, 0, 1 }, { 1, 0, 0, 0, 0, 1 },
        { 1, 0, 0, 0, 0, 1 }, { 1, 0, 0, 0, 0, 1 }, { 1, 0, 0, 0, 0, 1 }, { 1, 1, 0, 0, 0, 0 },
        { 0, 2, 0, 1, 0, 1 }, { 1, 2, 1, 0, 0, 1 }, { 0, 2, 1, 2, 1, 0 },
    };
    for (uint32_t k = 0; k < KestrinShaderKindCount; ++k) {
        const KestrinShaderKindInfo &t = kestrinShaderKindTable[k];
        // The table is indexed by the kind directly, so an entry has to stand at the position that
        // its own `kind` field names.
        EXPECT_EQ(t.kind, k);
        EXPECT_EQ(t.entry, rows[k].entry) << k;
        EXPECT_EQ(t.argument_convention, rows[k].args) << k;
        EXPECT_EQ(t.returns_in_registers, rows[k].returns_in_registers) << k;
        EXPECT_EQ(t.return_node, rows[k].return_node) << k;
        EXPECT_EQ(t.callable, rows[k].callable) << k;
        EXPECT_EQ(t.stack_info, rows[k].stack_info) << k;
    }
}

TEST(backend_function_info, pointer_size_and_reduced_register_file)
{
    struct case_row {
        const char *triple;
        const char *gpu;
        const char *function;
        uint32_t pointer_size;
        bool reduced;
    };
    // Pointer size follows the triple alone: kq1 gives 8 or 4 bytes depending on it. The reduced
    // file needs both a GPU with the trade and a function held to it, so on kq3 `helper` is
    // reduced and `__entry` is not.
    static const case_row cases[] = {
        { "kestrin---qcf2", "kq1", "helper", 8, false },
        { "kestrin32---qcf2", "kq1", "helper", 4, false },
        { "kestrin---qcf2", "kq3", "helper", 8, true }, /* numregsvsnumthreads, kind 10 */
        { "kestrin---qcf2", "kq3", "__entry", 8, false },
        { "kestrin32---qcf2", "kq9", "helper", 4, true },
    };
    for (const case_row &c : cases) {
        kestrin_fixture fx(c.triple, c.gpu);
        MachineFunction &mf = fx.machine_function(fx.function(c.function));
        const KestrinMachineFunctionInfo &info = *mf.getInfo<KestrinMachineFunctionInfo>();
        EXPECT_EQ(info.getPointerSize(), c.pointer_size) << c.triple << " " << c.gpu;
        EXPECT_EQ(info.hasReducedRegisterFile(), c.reduced) << c.gpu << " " << c.function;
        const BitVector reduced = fx.regs().getReducedFileReservedRegs(mf);
        // R16 to R47 are 47 - 16 + 1 = 32 single registers, so a count of 32 leaves no room for
        // the tuples over them. A function with the full file gets an empty set.
        EXPECT_EQ(reduced.count(), c.reduced ? 32u : 0u);
        // R30 lies inside R16 to R47 and has no other reason to be reserved in these rows, so it
        // shows whether the reduced set was merged into the general one.
        EXPECT_EQ(fx.regs().getReservedRegs(mf).test(Kestrin::R30), c.reduced);
    }
}

TEST(backend_function_info, reserved_registers)
{
    // kq1 has no reduced file, so R16 to R47 stay out of the sets and the exact list below can be
    // short.
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    const KestrinRegisterInfo &tri = fx.regs();

    /* An entry without calls reserves only the registers no allocation may
     * touch. */
    MachineFunction &entry = fx.machine_function(fx.function("__entry"));
    // The comparison is by position, so these names must stay in register number order, not merely
    // be the right names.
    const std::vector<std::string> always = { "DN", "HiddenReg", "RN", "RN1", "T0", "T1",
                                              "T2", "T3",        "T4", "T5",  "T6", "T7" };
    EXPECT_EQ(reserved_names(tri, tri.getReservedRegs(entry)), always);
    EXPECT_FALSE(tri.needsStackRegister(entry));
    EXPECT_FALSE(tri.usesFrameBaseRegister(entry));

    /* A used role 2 (rasterizer coverage) reserves R61 and its tuples. */
    entry.getInfo<KestrinMachineFunctionInfo>()->addUsedRole(KestrinRoleRasterizerCoverage);
    entry.getInfo<KestrinMachineFunctionInfo>()->addUsedRole(KestrinRoleFragmentPosition); /* not 1..3 */
    // Fetched again after the roles were added, because the set is a copy and `entry` had none of
    // this before. D30 is the pair R60 and R61, so it is blocked by R61 while R60 alone stays
    // free.
    BitVector with_role = tri.getReservedRegs(entry);
    EXPECT_TRUE(reserves_all_aliases(tri, with_role, Kestrin::R61));
    EXPECT_TRUE(with_role.test(Kestrin::D30));
    EXPECT_TRUE(with_role.test(Kestrin::O54));
    EXPECT_FALSE(with_role.test(Kestrin::R59));
    EXPECT_FALSE(with_role.test(Kestrin::R60));

    /* An entry with calls: the return register R63 and the stack register
     * R52. */
    MachineFunction &calls = fx.machine_function(fx.function("__entry_calls"));
    // The function body holds no call, so the flag is set by hand on the frame info. It has to be
    // set before the query, which works from the state at that moment.
    calls.getFrameInfo().setHasCalls(true);
    BitVector reserved = tri.getReservedRegs(calls);
    EXPECT_TRUE(reserves_all_aliases(tri, reserved, Kestrin::R63));
    EXPECT_TRUE(reserves_all_aliases(tri, reserved, Kestrin::R52));
    // Q13 is the four-register tuple starting at R52 (13 x 4). It is blocked because one part is
    // reserved, yet R53, another part of it, stays available as long as no frame register is
    // needed.
    EXPECT_TRUE(reserved.test(Kestrin::Q13));
    EXPECT_FALSE(reserved.test(Kestrin::R53));
    EXPECT_TRUE(tri.needsStackRegister(calls));

    /* A callable function reserves R63 even without calls, and addresses
     * its frame through the stack register. */
    MachineFunction &callable = fx.machine_function(fx.function("helper"));
    reserved = tri.getReservedRegs(callable);
    EXPECT_TRUE(reserves_all_aliases(tri, reserved, Kestrin::R63));
    EXPECT_TRUE(reserves_all_aliases(tri, reserved, Kestrin::R52));
    EXPECT_TRUE(tri.usesFrameBaseRegister(callable));
    EXPECT_EQ(tri.getFrameRegister(callable), Kestrin::R52);

    /* Variable-sized objects: the frame register too. */
    callable.getFrameInfo().CreateVariableSizedObject(Align(4), nullptr);
    // With an object of unknown size on the stack, offsets from the stack register are no longer
    // constants, so frame addressing moves from R52 to R53. The reserved set has to follow, or the
    // allocator could overwrite the frame base.
    EXPECT_EQ(tri.getFrameRegister(callable), Kestrin::R53);
    EXPECT_TRUE(reserves_all_aliases(tri, tri.getReservedRegs(callable), Kestrin::R53));
}

TEST(backend_function_info, reduced_file_query_leaves_the_flag_as_it_was)
{
    kestrin_fixture fx("kestrin---qcf2", "kq3");
    const KestrinRegisterInfo &tri = fx.regs();
    MachineFunction &entry = fx.machine_function(fx.function("__entry"));
    BitVector reserved;
    // The call answers what would be reserved if the function ran in the reduced file: the result
    // says whether there is an answer and the set comes back through `reserved`. ASSERT is used
    // because the checks below read that set.
    ASSERT_TRUE(tri.getReservedRegsForReducedFile(entry, reserved));
    EXPECT_TRUE(reserves_all_aliases(tri, reserved, Kestrin::R16));
    EXPECT_TRUE(reserves_all_aliases(tri, reserved, Kestrin::R47));
    // R15 and R48 are the neighbours on either side of the withheld range, which fixes its ends at
    // R16 and R47.
    EXPECT_FALSE(reserved.test(Kestrin::R15));
    EXPECT_FALSE(reserved.test(Kestrin::R48));
    // The question is hypothetical, so it must leave no trace: a flag left set would make later
    // getReservedRegs() calls withhold R16 to R47 from a function that has the full file.
    EXPECT_FALSE(entry.getInfo<KestrinMachineFunctionInfo>()->hasReducedRegisterFile());
    EXPECT_FALSE(tri.getReservedRegs(entry).test(Kestrin::R16));

    /* Already reduced, or a GPU without the trade: no answer. */
    MachineFunction &helper = fx.machine_function(fx.function("helper"));
    EXPECT_FALSE(tri.getReservedRegsForReducedFile(helper, reserved));
    kestrin_fixture kq1("kestrin---qcf2", "kq1");
    EXPECT_FALSE(kq1.regs().getReservedRegsForReducedFile(kq1.machine_function(kq1.function("__entry")), reserved));
}

/* The code-generation manager asks for a first try within the reduced
 * file through the function attribute; only GPUs with the trade take it,
 * and blend and callable shaders stay held to the reduced file. A trial
 * has spilled once a live spill slot exists. */
TEST(backend_function_info, the_attribute_asks_for_a_trial_of_the_reduced_file)
{
    struct trial_row {
        const char *gpu;
        const char *function;
        const char *file; /* the attribute's value, or null for none */
        bool reduced, trial;
    };
    // `reduced` and `trial` differ for `helper`: it is held to the reduced file whatever the
    // attribute says, so there is no full file to fall back to and no trial. On kq1 the attribute
    // is ignored altogether.
    static const trial_row rows[] = {
        { "kq3", "__entry", "reduced", true, true },  { "kq3", "__entry", "full", false, false },
        { "kq3", "__entry", nullptr, false, false },  { "kq3", "helper", "reduced", true, false },
        { "kq3", "helper", "full", true, false },     { "kq1", "__entry", "reduced", false, false },
    };
    for (const trial_row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.gpu << " " << r.function << " " << (r.file ? r.file : "-"));
        kestrin_fixture fx("kestrin---qcf2", r.gpu);
        Function &f = *fx.function(r.function);
        // Null leaves the function without the attribute, which is a different input from the
        // value "full" though both give the full file here. It is added before the machine
        // function is made, so that the record can see it.
        if (r.file)
            f.addFnAttr(KestrinRegisterFileAttr, r.file);
        MachineFunction &mf = fx.machine_function(&f);
        const KestrinMachineFunctionInfo &info = *mf.getInfo<KestrinMachineFunctionInfo>();
        EXPECT_EQ(info.hasReducedRegisterFile(), r.reduced);
        EXPECT_EQ(info.isReducedFileTrial(), r.trial);
        EXPECT_EQ(fx.regs().getReservedRegs(mf).test(Kestrin::R16), r.reduced);

        MachineFrameInfo &frame = mf.getFrameInfo();
        // The last argument marks this as an ordinary object, not a spill slot. Locals on the
        // stack must not make a trial look as if it had spilled.
        frame.CreateStackObject(16, Align(4), false);
        EXPECT_FALSE(kestrinReducedFileTrialSpilled(mf));
        const int slot = frame.CreateSpillStackObject(4, Align(4));
        // A spill slot counts only in a trial. For `helper` on kq3 the answer stays false,
        // although it uses the reduced file and has the same slot.
        EXPECT_EQ(kestrinReducedFileTrialSpilled(mf), r.trial);
        // Removing an object marks it dead but keeps its index in the frame info, so a check that
        // merely counted slots would still report a spill here.
        frame.RemoveStackObject(slot);
        EXPECT_FALSE(kestrinReducedFileTrialSpilled(mf));
    }
}

/* P > L x (1 + delta): with a reduced limit of 32 and the default 0.9, 60
 * keeps the reduced file and 61 leaves it; delta 0 leaves it on any excess;
 * the first set over its limit in index order answers. */
TEST(backend_function_info, the_first_pressure_set_past_its_margin_needs_the_full_file)
{
    struct pressure_row {
        std::vector<unsigned> pressure, limits;
        double delta;
        int set;
    };
    // 32 x 1.9 is 60.8, so 60 fits and 61 does not. In the fifth row both 70 and 90 are over, and
    // set 1 answers because it comes first. A limit of 0 stays 0 under the margin, so a pressure
    // of 1 already exceeds it. -1 means that no set is over.
    const pressure_row rows[] = {
        { { 60 }, { 32 }, 0.9, -1 },
        { { 61 }, { 32 }, 0.9, 0 },
        { { 32 }, { 32 }, 0.0, -1 },
        { { 33 }, { 32 }, 0.0, 0 },
        { { 10, 70, 90 }, { 32, 32, 32 }, 0.9, 1 },
        { { 1, 0 }, { 0, 0 }, 0.9, 0 },
        { {}, {}, 0.9, -1 },
        { { 99, 99 }, { 32 }, 0.9, 0 }, /* only the sets both lists have */
    };
    for (const pressure_row &r : rows)
        EXPECT_EQ(kestrinFirstSetNeedingFullFile(r.pressure, r.limits, r.delta), r.set)
            << r.pressure.size() << " sets, delta " << r.delta;
}

TEST(backend_function_info, frame_register_save_slot)
{
    kestrin_fixture fx;
    const KestrinRegisterInfo &tri = fx.regs();
    MachineFunction &mf = fx.machine_function(fx.function("helper"));
    // Starts at a value no fixed object can have, so that the later match with `slot` proves the
    // call wrote it.
    int fi = 1;
    EXPECT_FALSE(tri.hasReservedSpillSlot(mf, Kestrin::R53, fi));
    // The first fixed object gets index -1, so the slot differs from the 0 that means none. Before
    // it is recorded below, R53 has no reserved slot.
    const int slot = mf.getFrameInfo().CreateFixedObject(8, 0, true);
    mf.getInfo<KestrinMachineFunctionInfo>()->setFrameRegSaveSlot(slot);
    EXPECT_TRUE(tri.hasReservedSpillSlot(mf, Kestrin::R53, fi));
    EXPECT_EQ(fi, slot);
    // The slot belongs to the frame register R53; the stack register R52 must not be sent to it
    // even when it exists.
    EXPECT_FALSE(tri.hasReservedSpillSlot(mf, Kestrin::R52, fi));
}

TEST(backend_function_info, high_registers_in_use)
{
    kestrin_fixture fx;
    MachineBasicBlock *block = nullptr;
    MachineFunction &low = fx.machine_function_with_block("low", block);
    // D24 is R48 and R49 (2 x 24), just past R47. It does not count as high although its numbers
    // are larger than those in the second case.
    BuildMI(*block, block->end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32), Kestrin::R3)
        .addReg(Kestrin::D24)
        .addImm(0)
        .addImm(0);
    EXPECT_FALSE(kestrinUsesHighRegisters(low));
    // `block` now points into the second function. R44 to R47 fall in the high range and R48 does
    // not, so a tuple counts as soon as part of it is inside.
    MachineFunction &high = fx.machine_function_with_block("high", block);
    BuildMI(*block, block->end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32), Kestrin::R3)
        .addReg(Kestrin::QUI44) /* R44..R48 */
        .addImm(0)
        .addImm(0);
    EXPECT_TRUE(kestrinUsesHighRegisters(high));
}

namespace {

/* The stage records of a module record, by bit. */
enum : unsigned {
    // Each stage has its own bit, so cases can combine them with `|`, as `with_fragment |
    // with_vertex` does.
    with_blend = 1,
    with_compute = 2,
    with_fragment = 4,
    with_vertex = 8,
    with_tess_control = 16,
    with_tess_evaluation = 32,
    with_geometry = 64,
};

/* Gives the fixture's module a record with these stage records, each stage
 * of language `lang`, and a common record with the blend flag. */
cmpbe_chunk_QCF2 *module_record(kestrin_fixture &fx, unsigned stages, uint32_t lang = cmpbe_chunk_VELA_lang_ESSL3,
                                uint8_t blend_flag = 0)
{
    // Creation can fail, and null is passed on for the caller to check before it uses the record.
    cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*fx.module);
    if (!r)
        return nullptr;
    if (stages & with_blend)
        r->cble = fx.record<cmpbe_chunk_CBLE>();
    // The inner assignment allocates the stage record and links it, and the outer one sets its
    // language. The blend record above takes no language, so `lang` has no effect for a module
    // with blend alone.
    if (stages & with_compute)
        (r->ccom = fx.record<cmpbe_chunk_CCOM>())->cmmn.vela.lang = lang;
    if (stages & with_fragment)
        (r->cfra = fx.record<cmpbe_chunk_CFRA>())->cmmn.vela.lang = lang;
    if (stages & with_vertex)
        (r->cver = fx.record<cmpbe_chunk_CVER>())->cmmn.vela.lang = lang;
    if (stages & with_tess_control)
        (r->ctsc = fx.record<cmpbe_chunk_CTSC>())->cmmn.vela.lang = lang;
    if (stages & with_tess_evaluation)
        (r->ctse = fx.record<cmpbe_chunk_CTSE>())->cmmn.vela.lang = lang;
    if (stages & with_geometry)
        (r->cgeo = fx.record<cmpbe_chunk_CGEO>())->cmmn.vela.lang = lang;
    // The common record is added for every combination of stages, even none, since the blend flag
    // is kept there and not in a stage record.
    r->momd = fx.record<cmpbe_chunk_MOMD>();
    r->momd->ble_preserve_registers = blend_flag;
    return r;
}

/* The function's record with the two role flags. */
cmpbe_chunk_FNMD *function_flags(Function *f, uint8_t other, uint8_t vertex_piece)
{
    // Returns the flag record so that a caller can go on filling it, as the target-variant case
    // does. Calling this with both flags 0 still matters: the function then has a record, where
    // before it had none.
    cmpbe_chunk_EBIN *record = kestrinGetOrCreateFunctionRecord(*f);
    record->fnmd->is_other_function = other;
    record->fnmd->is_vertex_piece = vertex_piece;
    return record->fnmd;
}

} // namespace

TEST(backend_function_info, kind_from_the_container_records)
{
    struct kind_case {
        unsigned stages;
        uint32_t lang;
        int flag; /* 0 none, 1 other function, 2 vertex piece, 3 record without flags */
        const char *name;
        KestrinShaderKind kind;
    };
    // The function's own flags come first: 1 gives callable and 2 a vertex piece, whatever the
    // stage. After them the stage decides, so `__entry` in a vertex module is a vertex shader. The
    // name is used just when the record lists no stage.
    static const kind_case cases[] = {
        { with_vertex, cmpbe_chunk_VELA_lang_ESSL3, 0, "main", KestrinKindVertex },
        { with_fragment, cmpbe_chunk_VELA_lang_ESSL3, 3, "main", KestrinKindFragment },
        { with_fragment, cmpbe_chunk_VELA_lang_ESSL3, 1, "main", KestrinKindCallable },
        { with_vertex, cmpbe_chunk_VELA_lang_ESSL3, 2, "main", KestrinKindVertexPiece },
        { with_vertex, cmpbe_chunk_VELA_lang_ESSL3, 3, "__entry", KestrinKindVertex },
        { with_geometry, cmpbe_chunk_VELA_lang_ESSL320, 0, "main", KestrinKindGeometry },
        { with_tess_control, cmpbe_chunk_VELA_lang_ESSL320, 0, "main", KestrinKindTessControl },
        { with_tess_evaluation, cmpbe_chunk_VELA_lang_ESSL320, 0, "main", KestrinKindTessEvaluation },
        { with_blend, 0, 0, "main", KestrinKindBlend },
        /* OpenCL kernels (languages 3 and 5) are kind 0, other compute 6. */
        { with_compute, cmpbe_chunk_VELA_lang_OPENCL, 0, "kernel", KestrinKindStage3or5Entry },
        { with_compute, cmpbe_chunk_VELA_lang_OPENCL2, 0, "kernel", KestrinKindStage3or5Entry },
        { with_compute, cmpbe_chunk_VELA_lang_ESSL310, 0, "main", KestrinKindCompute },
        { with_compute, cmpbe_chunk_VELA_lang_OPENCL, 1, "helper", KestrinKindCallable },
        /* With a blend record the language does not matter. */
        { with_vertex | with_blend, cmpbe_chunk_VELA_lang_OPENCL, 0, "main", KestrinKindVertex },
        /* The first stage present in the order compute, fragment, vertex. */
        { with_fragment | with_vertex, cmpbe_chunk_VELA_lang_ESSL3, 0, "main", KestrinKindFragment },
        /* A record without stages: by name. */
        { 0, 0, 0, "__entry_f", KestrinKindEntryWithoutStage },
        { 0, 0, 3, "f", KestrinKindCallable },
    };
    for (const kind_case &c : cases) {
        kestrin_fixture fx;
        cmpbe_chunk_QCF2 *record = module_record(fx, c.stages, c.lang);
        ASSERT_NE(record, nullptr);
        Function *f = fx.function(c.name);
        // Flag 3 makes both comparisons false, which creates a function record with neither flag
        // set. Flag 0 creates none, so the record pointer checked below must then be null.
        if (c.flag)
            function_flags(f, c.flag == 1, c.flag == 2);
        const KestrinMachineFunctionInfo &info = *fx.machine_function(f).getInfo<KestrinMachineFunctionInfo>();
        EXPECT_EQ(info.getShaderKind(), c.kind) << "stages " << c.stages << " lang " << c.lang << " flag " << c.flag;
        EXPECT_EQ(info.getModuleRecord(), record);
        EXPECT_EQ(info.getFunctionRecord(), c.flag ? kestrinFunctionRecord(*f) : nullptr);
        EXPECT_EQ(info.getModuleContext(), kestrinContextPool(fx.ctx));
        EXPECT_EQ(info.getFunctionContext(), kestrinContextPool(fx.ctx));
    }
    // A null module record is accepted and yields no stage, which is how a module without records
    // comes to be judged by name.
    EXPECT_EQ(kestrinModuleStageIndex(nullptr), KestrinStageNone);
}

TEST(backend_function_info, fragment_shader_blending_twice_needs_a_stack)
{
    // One blend call needs no stack register, two do. The second uses another intrinsic name, so
    // the count has to cover both spellings and not repeats of one.
    for (unsigned calls : { 1u, 2u }) {
        kestrin_fixture fx;
        module_record(fx, with_fragment);
        Function *f = fx.function("main", nullptr);
        FunctionType *blend_type = FunctionType::get(Type::getVoidTy(fx.ctx), false);
        // The builder inserts ahead of the first instruction of the entry block, so the calls stay
        // in front of its terminator. The block must already hold an instruction for front() to be
        // valid.
        IRBuilder<> b(&f->getEntryBlock().front());
        b.CreateCall(fx.module->getOrInsertFunction("llvm.kestrin.blend", blend_type));
        if (calls == 2)
            b.CreateCall(fx.module->getOrInsertFunction("llvm.kestrin.blend.d3d.3", blend_type));
        MachineFunction &mf = fx.machine_function(f);
        EXPECT_TRUE(kestrinIsShaderKind2(mf));
        EXPECT_EQ(fx.regs().needsStackRegister(mf), calls == 2);
        // R52 is reserved exactly when the stack register is needed; if the two answers drifted
        // apart, the allocator could hand out the live stack pointer.
        EXPECT_EQ(fx.regs().getReservedRegs(mf).test(Kestrin::R52), calls == 2);
    }
}

TEST(backend_function_info, blend_shader_frame_base_follows_the_common_record)
{
    for (uint8_t flag : { 0, 1 }) {
        kestrin_fixture fx("kestrin---qcf2", "kq3");
        module_record(fx, with_blend, 0, flag);
        MachineFunction &mf = fx.machine_function(fx.function("blend"));
        const KestrinMachineFunctionInfo &info = *mf.getInfo<KestrinMachineFunctionInfo>();
        // The name `blend` lacks the entry prefix and would give a callable function, so this kind
        // can come only from the module's blend record.
        EXPECT_EQ(info.getShaderKind(), KestrinKindBlend);
        EXPECT_EQ(info.getCommonRecordFlag(), flag);
        EXPECT_EQ(fx.regs().usesFrameBaseRegister(mf), flag == 1);
        EXPECT_TRUE(info.hasReducedRegisterFile()) << "blend shaders on numregsvsnumthreads GPUs";
        // The list of callee-saved registers ends with a zero, so a nonzero first element means
        // that the list is not empty.
        EXPECT_NE(*fx.regs().getCalleeSavedRegs(&mf), 0u) << "not an entry";
    }
}

TEST(backend_function_info, feature_bits_and_variants_reserve_input_registers)
{
    /* A callable function reserves the id registers that any function of
     * the module reads (its feature bits). */
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    module_record(fx, with_compute, cmpbe_chunk_VELA_lang_ESSL310);
    Function *reader = fx.function("main");
    ASSERT_TRUE(KestrinFunctionMetadata::getOrCreate(*reader, 1));   /* global id x: role 14, R60 */
    ASSERT_TRUE(KestrinFunctionMetadata::getOrCreate(*reader, 25));  /* work-group id y: role 16, R58 */
    ASSERT_TRUE(KestrinFunctionMetadata::getOrCreate(*reader, 6));   /* local id z: role 18, R56 */
    ASSERT_TRUE(KestrinFunctionMetadata::getOrCreate(*reader, 4));   /* not an id */
    // `helper` reads no id itself. The ids are live in registers while it runs because `main`
    // reads them, so it must keep off R60, R58 and R56; R63 and R52 are added because it is
    // callable.
    Function *helper = fx.function("helper");
    function_flags(helper, 1, 0);
    BitVector reserved = fx.regs().getReservedRegs(fx.machine_function(helper));
    for (unsigned r : { Kestrin::R60, Kestrin::R58, Kestrin::R56, Kestrin::R63, Kestrin::R52 })
        EXPECT_TRUE(reserved.test(r)) << fx.regs().getName(r);
    // These are the neighbours of the reserved registers. They stay free, which shows that
    // reservation goes by the single id component read and not by the whole group.
    for (unsigned r : { Kestrin::R62, Kestrin::R61, Kestrin::R59, Kestrin::R57, Kestrin::R55 })
        EXPECT_FALSE(reserved.test(r)) << fx.regs().getName(r);
    /* The compute entry itself without calls reserves none of them. */
    EXPECT_FALSE(fx.regs().getReservedRegs(fx.machine_function(reader)).test(Kestrin::R60));

    /* A target-variant word with bit 8 reserves roles 10 and 11 where the
     * GPU has them. */
    for (const char *gpu : { "kq1", "kq9" }) {
        kestrin_fixture vx("kestrin---qcf2", gpu);
        module_record(vx, with_vertex);
        Function *f = vx.function("main");
        cmpbe_chunk_FNMD *fnmd = function_flags(f, 0, 0);
        fnmd->nof_tvar = 2;
        // The record is an array of two words; `[0]` turns the pointer to the array into a pointer
        // to its first word.
        fnmd->tvar = vx.record<uint32_t[2]>()[0];
        // 0x100 is 1 << 8. The bit sits in the second word, so it is found only if the count of 2
        // set above is respected.
        fnmd->tvar[1] = 0x100;
        BitVector r = vx.regs().getReservedRegs(vx.machine_function(f));
        // The expectation is taken from the subtarget's feature, not from the GPU's name, so the
        // loop holds for both kinds of GPU.
        const bool roles = !vx.subtarget().hasMallocedidvs();
        EXPECT_EQ(r.test(Kestrin::R59), roles) << gpu;
        EXPECT_EQ(r.test(Kestrin::R58), roles) << gpu;
    }
}
