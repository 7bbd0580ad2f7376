/* KestrinAdjustVertexIndex on MIR fixtures: which GPUs, shader kinds and
 * variants it rebases, the sums it makes, and the refusal without the
 * driver-word buffer. */
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/sched/tests/mir_fixture.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"

using namespace llvm;

namespace {

/* The instance index (R61 on these GPUs) read twice, once by the copy
 * selection makes of it and once directly; the vertex index (R60) through
 * FMA_ADJUST_REG. */
const char *const index_mir =
    "--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\n"
    "body: |\n  bb.0:\n    liveins: $r60, $r61\n"
    "    %0:gpregs = COPY $r61\n    %1:gpregs = COPY $r60\n    %2:gpregs = FMA_ADJUST_REG %1\n"
    "    %3:gpregs = FMA_IADD_i32 %0, 0, %2, 0, 0\n    %4:gpregs = FMA_IADD_i32 $r61, 0, %3, 0, 0\n"
    "    $r0 = COPY %4\n    PSEUDO_RET\n...\n";

/* Neither index: nothing to do. */
const char *const plain_mir = "--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\n"
                              "body: |\n  bb.0:\n    liveins: $r0\n    %0:gpregs = COPY $r0\n"
                              "    %1:gpregs = FMA_IADD_i32 %0, 0, %0, 0, 0\n    $r0 = COPY %1\n    PSEUDO_RET\n...\n";

enum class stage { none, vertex, tess_evaluation, fragment };
enum class buffer { placed, unplaced, missing };

struct index_fixture : kestrin_staged_mir_fixture {
    index_fixture(const char *gpu, stage kind, uint32_t variant, buffer symbol, const char *mir = index_mir)
        : kestrin_staged_mir_fixture(gpu)
    {
        if (!parse_ir(mir))
            return;
        if (kind != stage::none) {
            cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*parsed);
            if (kind == stage::vertex)
                r->cver = record<cmpbe_chunk_CVER>();
            else if (kind == stage::tess_evaluation)
                r->ctse = record<cmpbe_chunk_CTSE>();
            else
                r->cfra = record<cmpbe_chunk_CFRA>();
        }
        KestrinFunctionMetadata md = KestrinFunctionMetadata::create(ctx, *parsed->getFunction("f"));
        md.getRecord()->fsha.variant = cmpbe_chunk_FSHA_variant(variant);
        KestrinSymbolMetadataBuilder other(*parsed);
        other.setName("u", 1);
        other.setAddress(0x20000);
        if (symbol != buffer::missing) {
            KestrinSymbolMetadataBuilder words(*parsed);
            words.setName("gl_zuno_non_rmu_buffer", 22);
            words.setAddress(symbol == buffer::placed ? 0x30000 : 0xFFFFFFFFu);
        }
        parse_functions();
    }

    /* The byte offset a driver-word load reads (a constant moved into its
     * offset register); -1 for another form. */
    int64_t offset_of(const MachineInstr &load) const
    {
        const MachineInstr *mov = load.getOperand(1).isReg() ? def(load.getOperand(1).getReg()) : nullptr;
        return mov && mov->getOpcode() == Kestrin::FMA_MOV_i32 && mov->getOperand(1).isImm()
                   ? mov->getOperand(1).getImm()
                   : -1;
    }
    /* The byte offsets of the driver-word loads, in code order, each
     * checked to read buffer 3 through the driver words' resource table. */
    std::vector<int64_t> loads() const
    {
        std::vector<int64_t> offsets;
        for (const MachineInstr &mi : mf->front())
            if (mi.getOpcode() == Kestrin::ADD_LOAD_SRT_i32) {
                EXPECT_EQ(mi.getOperand(3).getImm(), 3);
                EXPECT_EQ(mi.getOperand(5).getImm(), 4);
                offsets.push_back(offset_of(mi));
            }
        return offsets;
    }
    unsigned count(unsigned opcode) const
    {
        unsigned n = 0;
        for (const MachineInstr &mi : mf->front())
            n += mi.getOpcode() == opcode;
        return n;
    }
    /* The instruction defining virtual register `reg`. */
    const MachineInstr *def(Register reg) const { return mf->getRegInfo().getVRegDef(reg); }
};

const MachineInstr *instr(MachineFunction &mf, unsigned opcode, unsigned nth = 0)
{
    for (const MachineInstr &mi : mf.front())
        if (mi.getOpcode() == opcode && nth-- == 0)
            return &mi;
    return nullptr;
}

/* `reg` is the sum of the driver word at `offset` and the physical index
 * register `index`. */
void expect_biased(const index_fixture &f, Register reg, int64_t offset, unsigned index)
{
    const MachineInstr *sum = reg.isVirtual() ? f.def(reg) : nullptr;
    ASSERT_TRUE(sum && sum->getOpcode() == Kestrin::FMA_IADD_i32) << offset;
    EXPECT_EQ(sum->getOperand(3).getReg(), index) << offset;
    const MachineInstr *word = f.def(sum->getOperand(1).getReg());
    ASSERT_TRUE(word && word->getOpcode() == Kestrin::ADD_LOAD_SRT_i32) << offset;
    EXPECT_EQ(f.offset_of(*word), offset);
    ASSERT_EQ(word->memoperands().size(), 1u);
    EXPECT_TRUE((*word->memoperands_begin())->isInvariant());
}

} // namespace

TEST(backend_vertex_index, only_vertex_kinds_on_gpus_with_malloced_indices_are_rebased)
{
    static const struct {
        const char *gpu;
        stage kind;
        bool rebased;
    } cases[] = {
        { "kq7", stage::vertex, true },  { "kq9", stage::vertex, true },   { "kq9", stage::tess_evaluation, true },
        { "kq5", stage::vertex, false }, { "kq3", stage::vertex, false },  { "kq9", stage::fragment, false },
        { "kq9", stage::none, false },
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.gpu) + " stage " + std::to_string(int(c.kind));
        index_fixture f(c.gpu, c.kind, 0, buffer::placed);
        ASSERT_TRUE(f.mf) << what;
        KestrinAdjustVertexIndex pass;
        EXPECT_EQ(pass.runOnMachineFunction(*f.mf), c.rebased) << what;
        EXPECT_TRUE(f.mf->verify(nullptr, "after the vertex-index adjustment", false)) << what;
        EXPECT_TRUE(f.errors.empty()) << what;
        if (!c.rebased) {
            EXPECT_EQ(f.count(Kestrin::FMA_ADJUST_REG), 1u) << what;
            EXPECT_EQ(f.count(Kestrin::ADD_LOAD_SRT_i32) + f.count(Kestrin::ADD_LOAD_UBO_i32), 0u) << what;
            continue;
        }
        /* One sum per index, however many uses: base instance first
         * (made first, then pushed below by the base vertex's). */
        EXPECT_EQ(f.loads(), (std::vector<int64_t>{ 80, 84 })) << what;
        EXPECT_EQ(f.count(Kestrin::FMA_ADJUST_REG), 0u) << what;
        const MachineInstr *copy = instr(*f.mf, TargetOpcode::COPY, 2); /* the former FMA_ADJUST_REG */
        ASSERT_TRUE(copy) << what;
        expect_biased(f, copy->getOperand(1).getReg(), 80, Kestrin::R60);
        /* Both explicit reads of R61 read the rebased instance index. */
        const MachineInstr *instance = instr(*f.mf, TargetOpcode::COPY, 0);
        expect_biased(f, instance->getOperand(1).getReg(), 84, Kestrin::R61);
        const MachineInstr *direct = instr(*f.mf, Kestrin::FMA_IADD_i32, 3);
        ASSERT_TRUE(direct) << what;
        EXPECT_EQ(direct->getOperand(1).getReg(), instance->getOperand(1).getReg()) << what;
    }
}

TEST(backend_vertex_index, attribute_and_position_variants_keep_the_hardware_indices)
{
    for (const uint32_t variant : { 0x1u, 0x100u, 0x101u }) {
        index_fixture f("kq7", stage::vertex, variant, buffer::placed);
        ASSERT_TRUE(f.mf);
        KestrinAdjustVertexIndex pass;
        EXPECT_TRUE(pass.runOnMachineFunction(*f.mf)) << variant;
        EXPECT_TRUE(f.mf->verify(nullptr, "after the vertex-index adjustment", false)) << variant;
        EXPECT_EQ(f.count(Kestrin::ADD_LOAD_SRT_i32) + f.count(Kestrin::ADD_LOAD_UBO_i32), 0u) << variant;
        EXPECT_EQ(f.count(Kestrin::FMA_ADJUST_REG), 0u) << variant;
        /* The adjustment became a copy of its own source. */
        const MachineInstr *copy = instr(*f.mf, TargetOpcode::COPY, 2);
        ASSERT_TRUE(copy);
        EXPECT_EQ(f.def(copy->getOperand(1).getReg())->getOperand(1).getReg(), Kestrin::R60) << variant;
        EXPECT_EQ(instr(*f.mf, TargetOpcode::COPY, 0)->getOperand(1).getReg(), Kestrin::R61) << variant;
    }
    /* Another variant bit (the EPTA one) is rebased as the source is. */
    index_fixture f("kq7", stage::vertex, 0x2, buffer::placed);
    KestrinAdjustVertexIndex pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_EQ(f.loads().size(), 2u);
}

TEST(backend_vertex_index, a_function_without_the_indices_loads_nothing)
{
    index_fixture f("kq9", stage::vertex, 0, buffer::placed, plain_mir);
    ASSERT_TRUE(f.mf);
    KestrinAdjustVertexIndex pass;
    EXPECT_FALSE(pass.runOnMachineFunction(*f.mf));
    EXPECT_EQ(f.count(Kestrin::ADD_LOAD_SRT_i32) + f.count(Kestrin::ADD_LOAD_UBO_i32), 0u);
    /* Without the buffer too: nothing needs it, so nothing is refused. */
    index_fixture g("kq9", stage::vertex, 0, buffer::missing, plain_mir);
    EXPECT_FALSE(pass.runOnMachineFunction(*g.mf));
    EXPECT_TRUE(g.errors.empty());
}

TEST(backend_vertex_index, a_rebase_without_a_placed_driver_word_buffer_fails_the_compile)
{
    /* Rather than a load from no buffer (location -1), which faults or
     * reads another buffer's bytes. */
    for (const buffer b : { buffer::missing, buffer::unplaced }) {
        index_fixture f("kq7", stage::vertex, 0, b);
        ASSERT_TRUE(f.mf);
        KestrinAdjustVertexIndex pass;
        EXPECT_FALSE(pass.runOnMachineFunction(*f.mf));
        ASSERT_EQ(f.errors.size(), 1u) << int(b);
        EXPECT_NE(f.errors[0].find("'gl_zuno_non_rmu_buffer'"), std::string::npos) << f.errors[0];
        EXPECT_EQ(f.count(Kestrin::ADD_LOAD_SRT_i32) + f.count(Kestrin::ADD_LOAD_UBO_i32), 0u);
        EXPECT_EQ(f.count(Kestrin::FMA_ADJUST_REG), 1u);
    }
    /* The variants that keep their indices need no buffer. */
    index_fixture f("kq7", stage::vertex, 0x100, buffer::missing);
    KestrinAdjustVertexIndex pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.errors.empty());
}

TEST(backend_vertex_index, the_symbol_is_found_by_its_exact_name)
{
    index_fixture f("kq7", stage::vertex, 0, buffer::placed);
    ASSERT_TRUE(f.parsed);
    const NamedMDNode &symbols = *f.parsed->getNamedMetadata("symbols");
    EXPECT_EQ(kestrinFindNonRmuBufferSymbol(0, symbols, symbols.getNumOperands()), 1u);
    EXPECT_EQ(kestrinFindNonRmuBufferSymbol(2, symbols, symbols.getNumOperands()), 2u);
    EXPECT_EQ(kestrinFindNonRmuBufferSymbol(0, symbols, 1), 1u);
    /* A longer or shorter name is another symbol. */
    KestrinSymbolMetadataBuilder longer(*f.parsed);
    longer.setName("gl_zuno_non_rmu_buffer2", 23);
    KestrinSymbolMetadataBuilder shorter(*f.parsed);
    shorter.setName("gl_zuno_non_rmu_buffe", 21);
    EXPECT_EQ(kestrinFindNonRmuBufferSymbol(2, symbols, symbols.getNumOperands()), symbols.getNumOperands());
}
