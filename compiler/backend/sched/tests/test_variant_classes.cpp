/* The variant post-processing on MIR fixtures: which choice each select
 * takes for a variant word, the copy or move it becomes, and the functions
 * it leaves alone. */
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/sched/tests/mir_fixture.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"

using namespace llvm;

namespace {

/* One select of each kind over the mask `MASK`: ALL between two registers,
 * ANY between an immediate (7) and a register. `CALL` is the IR's call of
 * the intrinsic (or none). */
std::string select_mir(uint64_t mask, bool call)
{
    std::string ir = call ? "  declare i32 @llvm.kestrin.variant.select.any.i32(i32, i32, i32)\n"
                            "  define void @f() {\n    %v = call i32 @llvm.kestrin.variant.select.any.i32(i32 1, i32 2, "
                            "i32 3)\n    ret void\n  }\n"
                          : "  define void @f() { ret void }\n";
    const std::string m = std::to_string(mask);
    return "--- |\n" + ir + "...\n---\nname: f\ntracksRegLiveness: true\nbody: |\n  bb.0:\n    liveins: $r0, $r1\n" +
           "    %0:gpregs = COPY $r0\n    %1:gpregs = COPY $r1\n" + "    %2:gpregs = ADD_VSEL_ALL_i32 %0, 0, %1, 0, " + m +
           "\n    %3:gpregs = ADD_VSEL_ANY_i32 7, 0, %1, 0, " + m + "\n" +
           "    %4:gpregs = FMA_IADD_i32 %2, 0, %3, 0, 0\n    $r0 = COPY %4\n    PSEUDO_RET\n...\n";
}

struct select_fixture : kestrin_staged_mir_fixture {
    /* `variant` < 0: the function has no record. */
    select_fixture(uint64_t mask, int64_t variant, bool call = true) : kestrin_staged_mir_fixture("kq7")
    {
        if (!parse_ir(select_mir(mask, call)))
            return;
        if (variant >= 0) {
            KestrinFunctionMetadata md = KestrinFunctionMetadata::create(ctx, *parsed->getFunction("f"));
            md.getRecord()->fsha.variant = cmpbe_chunk_FSHA_variant(variant);
        }
        parse_functions();
    }
    /* The instruction defining virtual register `n` of the fixture. */
    const MachineInstr *def(unsigned n) const
    {
        return mf->getRegInfo().getVRegDef(Register::index2VirtReg(n));
    }
    unsigned count(unsigned opcode) const
    {
        unsigned n = 0;
        for (const MachineInstr &mi : mf->front())
            n += mi.getOpcode() == opcode;
        return n;
    }
};

} // namespace

TEST(backend_variant_selects, each_select_takes_its_choice_by_the_function_variant_word)
{
    /* all / any: whether ALL took its first choice (%0) and ANY its first
     * (the immediate 7). */
    static const struct {
        int64_t variant;
        uint64_t mask;
        bool all, any;
    } cases[] = {
        { 0b0110, 0b0010, true, true },    /* every named variant served; one named */
        { 0b0110, 0b1010, false, true },   /* one of two served */
        { 0b0110, 0b1001, false, false },  /* none served */
        { 0b0110, 0, true, false },        /* no variant named */
        { 0x101, 0x101, true, true },      /* the multiview views' mask on a position variant */
        { 0, 0x101, false, false },        /* on the plain shader */
        { -1, 0b0010, false, false },      /* no record: the word is 0 */
        { -1, 0, true, false },
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.variant) + " / " + std::to_string(c.mask);
        select_fixture f(c.mask, c.variant);
        ASSERT_TRUE(f.mf) << what;
        KestrinPostProcessVariants pass;
        EXPECT_TRUE(pass.runOnMachineFunction(*f.mf)) << what;
        EXPECT_TRUE(f.mf->verify(nullptr, "after the variant post-processing", false)) << what;
        EXPECT_EQ(f.count(Kestrin::ADD_VSEL_ALL_i32) + f.count(Kestrin::ADD_VSEL_ANY_i32), 0u) << what;

        const MachineInstr *all = f.def(2);
        ASSERT_TRUE(all && all->getOpcode() == TargetOpcode::COPY) << what;
        EXPECT_EQ(all->getOperand(1).getReg(), Register::index2VirtReg(c.all ? 0 : 1)) << what;

        /* An immediate choice is moved with zero modifiers; a register
         * choice copied. */
        const MachineInstr *any = f.def(3);
        ASSERT_TRUE(any) << what;
        if (c.any) {
            ASSERT_EQ(any->getOpcode(), unsigned(Kestrin::FMA_MOV_i32)) << what;
            ASSERT_EQ(any->getNumOperands(), 4u) << what;
            EXPECT_EQ(any->getOperand(1).getImm(), 7) << what;
            EXPECT_EQ(any->getOperand(2).getImm(), 0) << what;
            EXPECT_EQ(any->getOperand(3).getImm(), 0) << what;
        } else {
            ASSERT_EQ(any->getOpcode(), unsigned(TargetOpcode::COPY)) << what;
            EXPECT_EQ(any->getOperand(1).getReg(), Register::index2VirtReg(1)) << what;
        }
        /* In place: the sum still reads both. */
        EXPECT_EQ(f.def(4)->getOperand(1).getReg(), Register::index2VirtReg(2)) << what;
    }
}

TEST(backend_variant_selects, a_function_without_the_intrinsics_is_left_alone)
{
    select_fixture f(0b0010, 0b0010, false);
    ASSERT_TRUE(f.mf);
    KestrinPostProcessVariants pass;
    EXPECT_FALSE(pass.runOnMachineFunction(*f.mf));
    EXPECT_EQ(f.count(Kestrin::ADD_VSEL_ALL_i32), 1u);
    EXPECT_EQ(f.count(Kestrin::ADD_VSEL_ANY_i32), 1u);
}

namespace {

/* Two output stores, at locations `a` and `b`: %2 feeds only the first,
 * %3 only the second, %1 both (through %2 and %3). `b_register`: the
 * second store's address takes its location from a register. */
std::string stores_mir(unsigned a, unsigned b, bool b_register = false)
{
    const std::string second = b_register ? "%0" : std::to_string(b);
    return "--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\nbody: |\n  bb.0:\n"
           "    liveins: $r0\n    %0:gpregs = COPY $r0\n    %1:gpregs = FMA_FADD_f32 %0, 0, %0, 0, 0\n"
           "    %2:gpregs = FMA_FADD_f32 %1, 0, %1, 0, 0\n    %3:gpregs = FMA_FADD_f32 %1, 0, %0, 0, 0\n"
           "    %4:gp96regs = ADD_LEA_ATTR_f32 %0, 0, %0, 0, " +
           std::to_string(a) +
           ", 0, 0, 0, 0\n    ADD_ST_CVT_CO_i32 %2, 0, %4, 0, 0\n"
           "    %5:gp96regs = ADD_LEA_ATTR_f32 %0, 0, %0, 0, " +
           second + ", 0, 0, 0, 0\n    ADD_ST_CVT_CO_i32 %3, 0, %5, 0, 0\n    PSEUDO_RET\n...\n";
}

/* Outputs: gl_Position at 0, the pass-through output "v" at 1, "w" at 2,
 * the point size at 3. */
struct class_fixture : kestrin_staged_mir_fixture {
    class_fixture(const char *gpu, std::vector<uint32_t> requests, const std::string &mir) : kestrin_staged_mir_fixture(gpu)
    {
        if (!parse_ir(mir))
            return;
        struct output {
            const char *name;
            uint32_t location, semantics;
        };
        for (const output &o : { output{ "gl_Position", 0, 64 }, output{ "v", 1, 0 }, output{ "w", 2, 0 },
                                 output{ "gl_PointSize", 3, 65 } }) {
            KestrinSymbolMetadataBuilder s(*parsed);
            s.setName(o.name, uint32_t(strlen(o.name)));
            s.setAddress(o.location);
            s.setSemantics(o.semantics);
            s.getRecord()->symd->addressspace = 105;
        }
        KestrinFunctionMetadata md = KestrinFunctionMetadata::create(ctx, *parsed->getFunction("f"));
        cmpbe_chunk_EBIN *r = md.getRecord();
        r->fnmd->nof_tvar = uint32_t(requests.size());
        r->fnmd->tvar = reinterpret_cast<cmpbe_chunk_FSHA_variant *>(record<uint32_t[8]>());
        for (size_t i = 0; i < requests.size(); ++i)
            r->fnmd->tvar[i] = cmpbe_chunk_FSHA_variant(requests[i]);
        r->nof_epta = 1;
        r->epta = record<cmpbe_chunk_EPTA>();
        r->epta->sym_lhs_name.data = reinterpret_cast<uint8_t *>(const_cast<char *>("v"));
        r->epta->sym_lhs_name.size = 1;
        parse_functions();
    }
    unsigned of(unsigned vreg) const
    {
        return kestrinVariantClass(*mf->getRegInfo().getVRegDef(Register::index2VirtReg(vreg)));
    }
    /* The classes of the two stores. */
    std::pair<unsigned, unsigned> stores() const
    {
        std::vector<unsigned> c;
        for (const MachineInstr &mi : mf->front())
            if (kestrinIsStoreConvertCO(mi))
                c.push_back(kestrinVariantClass(mi));
        return c.size() == 2 ? std::make_pair(c[0], c[1]) : std::make_pair(99u, 99u);
    }
};

} // namespace

TEST(backend_variant_classes, the_join_is_symmetric_with_0_as_identity_and_7_absorbing)
{
    for (unsigned a = 0; a < 8; ++a) {
        EXPECT_EQ(kestrinVariantJoin(a, 0), a);
        EXPECT_EQ(kestrinVariantJoin(a, 7), 7u);
        for (unsigned b = 0; b < 8; ++b)
            EXPECT_EQ(kestrinVariantJoin(a, b), kestrinVariantJoin(b, a)) << a << " " << b;
    }
    EXPECT_EQ(kestrinVariantJoin(3, 5), 4u);
    EXPECT_EQ(kestrinVariantJoin(1, 2), 7u);
    EXPECT_EQ(kestrinVariantJoin(5, 6), 2u);
}

TEST(backend_variant_classes, stores_seed_the_classes_their_values_flow_back_through)
{
    static const struct {
        const char *gpu;
        std::vector<uint32_t> requests;
        unsigned a, b;
        bool b_register;
        unsigned store_a, store_b, shared;
    } cases[] = {
        /* With the position split: the position 3, a pass-through output
         * 5, another output 2; what feeds two of them joins them. */
        { "kq7", { 0, 0x100, 0x1, 0x3 }, 0, 1, false, 3, 5, 4 },
        { "kq7", { 0, 0x100, 0x1, 0x3 }, 1, 2, false, 5, 2, 2 },
        { "kq7", { 0, 0x100, 0x1, 0x3 }, 0, 2, false, 3, 2, 7 },
        /* Only the pass-through variant asked: named 1, the rest 7. */
        { "kq7", { 0, 0x2 }, 1, 2, false, 1, 7, 7 },
        /* Pass-through not asked: no output is named. */
        { "kq7", { 0, 0x100 }, 1, 2, false, 2, 2, 2 },
        /* An address whose location is a register: 7. */
        { "kq7", { 0, 0x100, 0x1 }, 0, 2, true, 3, 7, 7 },
        /* Without malloced indices a point-size store turns the position
         * split off. */
        { "kq5", { 0, 0x100, 0x1 }, 0, 3, false, 7, 7, 7 },
        { "kq7", { 0, 0x100, 0x1 }, 0, 3, false, 3, 3, 3 },
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.gpu) + " " + std::to_string(c.a) + "/" + std::to_string(c.b);
        class_fixture f(c.gpu, c.requests, stores_mir(c.a, c.b, c.b_register));
        ASSERT_TRUE(f.mf) << what;
        KestrinVariants pass;
        EXPECT_TRUE(pass.runOnMachineFunction(*f.mf)) << what;
        EXPECT_EQ(f.stores(), std::make_pair(c.store_a, c.store_b)) << what;
        EXPECT_EQ(f.of(2), c.store_a) << what;
        EXPECT_EQ(f.of(3), c.store_b) << what;
        EXPECT_EQ(f.of(1), c.shared) << what;
        EXPECT_EQ(f.of(4), c.store_a) << what;
    }
}

TEST(backend_variant_classes, a_block_of_outputs_places_the_position_at_its_member)
{
    /* Without a plain gl_Position, only a block at 4 whose member 1 is the
     * position gives the split: its store is 3, the output "w" 2. */
    class_fixture f("kq7", { 0, 0x100, 0x1 }, stores_mir(5, 2));
    ASSERT_TRUE(f.parsed);
    const NamedMDNode &symbols = *f.parsed->getNamedMetadata("symbols");
    static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(symbols.getOperand(0)))->semantics =
        cmpbe_chunk_SYMB_semantics(0);
    KestrinSymbolMetadataBuilder block(*f.parsed);
    block.setName("gl_PerVertex", 12);
    block.setAddress(4);
    block.getRecord()->symd->addressspace = 105;
    cmpbe_chunk_TPIB *members = f.record<cmpbe_chunk_TPIB>();
    members->nof_members = 2;
    members->tpse = f.record<cmpbe_chunk_TPSE[2]>()[0];
    members->tpse[1].semantics = 64;
    block.getRecord()->type.tpib = members;
    KestrinVariants pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_EQ(f.stores(), std::make_pair(3u, 2u));
    EXPECT_EQ(f.of(1), 7u);
}

TEST(backend_variant_classes, functions_not_asked_for_the_split_variants_are_not_marked)
{
    for (const std::vector<uint32_t> &requests : { std::vector<uint32_t>{ 0x4 }, std::vector<uint32_t>{} }) {
        class_fixture f("kq7", requests, stores_mir(0, 1));
        ASSERT_TRUE(f.mf);
        KestrinVariants pass;
        EXPECT_FALSE(pass.runOnMachineFunction(*f.mf));
        EXPECT_EQ(f.stores(), std::make_pair(0u, 0u));
        EXPECT_EQ(f.of(1), 0u);
    }
}
