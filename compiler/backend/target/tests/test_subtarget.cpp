/* The subtarget: the 24 GPUs and their feature sets, the feature table and
 * flags, the triple's pointer width, the feature string, the itinerary
 * model, the source-modifier rules and the DAG scheduler choice. */
#include <algorithm>
#include <set>

#include <llvm/CodeGen/SchedulerRegistry.h>
#include <llvm/MC/MCSchedule.h>

#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace llvm {
// Checks what a GPU name, a triple and a feature string turn into on a KestrinSubtarget. Small
// functions build the expected key sets, most of them by editing the set of another GPU, gpu_cases
// ties the sets to GPU names, and features_of reads the actual keys back through KestrinFeatureKV,
// a table that is itself checked row by row. The flag getters are compared with the feature bits
// by expanding zuno_backend_flags.def with macros defined just before each include. The remaining
// tests read the itineraries, the source-modifier rules and the DAG scheduler from subtargets
// built by kestrin_fixture.
extern const SubtargetFeatureKV KestrinFeatureKV[];
}

namespace {

using key_set = std::set<std::string>;

// Added only to the kq1 set as a block; the later sets name the few issues they keep one by one,
// so a new entry here changes the expected count of the kq1 rows alone.
const char *const hw_issues[] = { "hw_issue_kq6_1157", "hw_issue_kq2_753",  "hw_issue_kq1_7788", "hw_issue_kq1_7789",
                                  "hw_issue_kq1_7958", "hw_issue_kq1_8248", "hw_issue_kq1_8296", "hw_issue_kq1_8301",
                                  "hw_issue_kq1_8316", "hw_issue_kq1_8343", "hw_issue_kq1_8350", "hw_issue_kq1_8395",
                                  "hw_issue_kq1_8467" };

// 29 keys are listed here and the 13 of hw_issues are added, which gives the 42 that gpu_cases
// expects.
key_set set_k1()
{
    key_set s = { "arch_warpwidth4",
                  "family_kestrin",
                  "isa_implements_64_bit_clauses",
                  "isa_implements_instruction_csel_64",
                  "isa_implements_instruction_davg",
                  "isa_implements_instruction_delta",
                  "isa_implements_instruction_fadd_ascale",
                  "isa_implements_instruction_fma_mscale",
                  "isa_implements_instruction_fma_pipe_ldexp",
                  "isa_implements_instruction_fma_pipe_mux",
                  "isa_implements_instruction_fma_pipe_swz",
                  "isa_implements_instruction_frexpe_de",
                  "isa_implements_instruction_permute",
                  "isa_implements_instruction_vn_asst3",
                  "isa_implements_instructions_add_pipe_compare_and_additions",
                  "isa_implements_instructions_add_pipe_shift_logic",
                  "isa_implements_instructions_double_width_shifts",
                  "isa_implements_instructions_fma_pipe_all_comparisons",
                  "isa_implements_instructions_fma_pipe_all_conversions",
                  "isa_implements_instructions_fma_pipe_integer_additions",
                  "isa_implements_instructions_fma_pipe_logb_ilogb",
                  "isa_implements_instructions_fma_pipe_shift_logic",
                  "isa_implements_instructions_fp64",
                  "isa_implements_instructions_iaddc_isubb",
                  "isa_implements_instructions_insert_extract",
                  "isa_implements_instructions_rot_32",
                  "isa_implements_instructions_rot_xor_64",
                  "isa_implements_instructions_shift_add",
                  "positionvariantepilogue" };
    s.insert(std::begin(hw_issues), std::end(hw_issues));
    return s;
}
key_set set_k2()
{
    return { "arch_warpwidth4",
             "family_kestrin",
             "isa_implements_64_bit_clauses",
             "isa_implements_instruction_clper",
             "isa_implements_instructions_double_width_shifts",
             "isa_implements_instructions_fma_pipe_shift_logic",
             "isa_implements_instructions_iaddc_isubb",
             "isa_implements_instructions_rot_xor_64",
             "isa_implements_instructions_table2",
             "limitedmodifierswithfmatoaddtemporaries",
             "positionvariantepilogue",
             "hw_issue_kq6_1157",
             "hw_issue_kq2_753",
             "hw_issue_kq1_7788" };
}
// The kq2 set less one issue and plus three keys: 14 - 1 + 3 = 16. Because the sets are chained,
// an edit to set_k2 also moves the expectations for kq3 and kq4.
key_set set_k3()
{
    key_set s = set_k2();
    s.erase("hw_issue_kq2_753");
    s.insert({ "messagepreloaddescriptor", "numregsvsnumthreads", "pixelformatdescriptor_v7" });
    return s;
}
// Shared by the r1 revisions of kq3 and by kq4; the single extra key takes the count from 16 to
// 17.
key_set set_k3w()
{
    key_set s = set_k3();
    s.insert("primaryshaderwait67");
    return s;
}
// Base of the kq5, kq6, kq7 and kq9 sets, written out in full because it swaps arch_warpwidth4 for
// arch_warpwidth8 and drops isa_implements_64_bit_clauses.
key_set set_k5()
{
    return { "arch_warpwidth8",
             "family_kestrin",
             "isa_implements_instruction_clper",
             "isa_implements_instruction_idp",
             "isa_implements_instruction_imuld",
             "isa_implements_instructions_double_width_shifts",
             "isa_implements_instructions_fma_pipe_shift_logic",
             "isa_implements_instructions_iaddc_isubb",
             "isa_implements_instructions_rot_xor_64",
             "isa_implements_instructions_table2",
             "isa_implements_instructions_warp_lane_mask",
             "isa_implements_sample_location_message_preloads",
             "limitedmodifierswithfmatoaddtemporaries",
             "messagepreloaddescriptor",
             "numregsvsnumthreads",
             "pixelformatdescriptor_v7",
             "positionvariantepilogue",
             "primaryshaderwait67",
             "tlsaddresshashing",
             "hw_issue_kq6_1157",
             "hw_issue_kq1_7788" };
}
// Only kq6.r1p0 uses this set, where one issue of the kq5 set is gone: 21 - 1 = 20.
key_set set_k5f()
{
    key_set s = set_k5();
    s.erase("hw_issue_kq6_1157");
    return s;
}
// One key leaves and two come in, so the count is 21 - 1 + 2 = 22. set_k7 builds on this set, not
// on set_k5, and so also lacks positionvariantepilogue.
key_set set_k9()
{
    key_set s = set_k5();
    s.erase("positionvariantepilogue");
    s.insert({ "mallocedidvs", "shaderresourcetables" });
    return s;
}
key_set set_k7()
{
    key_set s = set_k9();
    s.insert("isa_implements_instruction_dtsel");
    return s;
}

struct gpu_case {
    const char *gpu;
    // A function, not a ready-made set, so each row builds its expected keys only when the test
    // reaches it.
    key_set (*set)();
    // The size written out by hand. A std::set drops duplicates silently, so a key listed twice
    // above would shorten the expected set without notice; this number catches that.
    size_t count;
};
// A name without a revision expects the same set as its r0p0. Where revisions differ, as in kq3
// and kq6, the rows switch to another set function from r1p0 on.
const gpu_case gpu_cases[] = {
    { "kq1", set_k1, 42 },       { "kq1.r0p0", set_k1, 42 },  { "kq1.r0p1", set_k1, 42 },
    { "kq2", set_k2, 14 },       { "kq2.r0p0", set_k2, 14 },  { "kq2.r0p1", set_k2, 14 },
    { "kq2.r0p2", set_k2, 14 },  { "kq2.r0p3", set_k2, 14 },  { "kq3", set_k3, 16 },
    { "kq3.r0p0", set_k3, 16 },  { "kq3.r0p1", set_k3, 16 },  { "kq3.r1p0", set_k3w, 17 },
    { "kq3.r1p1", set_k3w, 17 }, { "kq4", set_k3w, 17 },      { "kq4.r0p0", set_k3w, 17 },
    { "kq5", set_k5, 21 },       { "kq5.r0p0", set_k5, 21 },  { "kq6", set_k5, 21 },
    { "kq6.r0p0", set_k5, 21 },  { "kq6.r1p0", set_k5f, 20 }, { "kq7", set_k7, 23 },
    { "kq7.r0p0", set_k7, 23 },  { "kq9", set_k9, 22 },       { "kq9.r0p0", set_k9, 22 },
};

// KestrinFeatureKV is declared without a size, so this constant is the loop bound for each walk
// over it. It must match the real number of rows: too large a value reads past the table, too
// small a value leaves rows unchecked.
constexpr size_t feature_count = 75;

/* The keys of the features a subtarget has, from LLVM's feature bits. */
key_set features_of(const KestrinSubtarget &st)
{
    // The row's Value is the bit index, so the result does not depend on the order of the table.
    // For a bit that is off the key is left out.
    key_set s;
    for (size_t i = 0; i < feature_count; ++i)
        if (st.getFeatureBits()[KestrinFeatureKV[i].Value])
            s.insert(KestrinFeatureKV[i].Key);
    return s;
}

/* Every flag is on exactly when its feature bit is. */
void expect_flags_match_bits(const KestrinSubtarget &st)
{
// Expanded once for each row of the included list. The name is pasted onto "has" to form the
// getter, and the key is streamed so that a failure says which flag is out of step.
#define KESTRIN_FLAG(bit, key, name) EXPECT_EQ(st.has##name(), st.getFeatureBits()[bit]) << key;
// The list has a second kind of row; here it is checked in the same way, so it simply forwards.
#define KESTRIN_LATE_FLAG(bit, key, name) KESTRIN_FLAG(bit, key, name)
#include "compiler/backend/target/zuno_backend_flags.def"
}

} // namespace

TEST(backend_subtarget, each_gpu_has_its_feature_set)
{
    for (const gpu_case &c : gpu_cases) {
        kestrin_fixture fx("kestrin---qcf2", c.gpu);
        // An ASSERT, because the lines below go through the target machine; without one the test
        // has to stop here.
        ASSERT_TRUE(fx.tm) << c.gpu;
        const key_set have = features_of(fx.subtarget());
        EXPECT_EQ(have, c.set()) << c.gpu;
        // Together with the comparison above this also pins the size of the expected set itself.
        EXPECT_EQ(have.size(), c.count) << c.gpu;
        expect_flags_match_bits(fx.subtarget());
        /* One warp width each; no GPU sets the four switches of the
         * compile's own choosing. */
        EXPECT_NE(fx.subtarget().hasArchWarpwidth4(), fx.subtarget().hasArchWarpwidth8()) << c.gpu;
        EXPECT_TRUE(fx.subtarget().hasFamilyKestrin());
        EXPECT_FALSE(fx.subtarget().hasPointers32() || fx.subtarget().hasInitializeRegisterValues() ||
                     fx.subtarget().hasSuppressInfAndNan() || fx.subtarget().hasFlushToZeroDx11())
            << c.gpu;
    }
}

// The full sets are already compared for each GPU; this test isolates the two keys by which
// revisions of one GPU differ, so that a failure points straight at them.
TEST(backend_subtarget, revisions_differ_in_two_places)
{
    // The fixture is a temporary that lives until the end of the full expression, so the subtarget
    // reference stays valid for the getter call. Keeping that reference for a later statement
    // would leave it dangling.
    EXPECT_TRUE(kestrin_fixture("kestrin", "kq6").subtarget().hasHwIssueKq6_1157());
    EXPECT_TRUE(kestrin_fixture("kestrin", "kq6.r0p0").subtarget().hasHwIssueKq6_1157());
    EXPECT_FALSE(kestrin_fixture("kestrin", "kq6.r1p0").subtarget().hasHwIssueKq6_1157());
    // The plain name kq3 stands with the r0 revisions, so the flag is off for it and turns on only
    // with r1p0.
    for (const char *gpu : { "kq3", "kq3.r0p0", "kq3.r0p1" })
        EXPECT_FALSE(kestrin_fixture("kestrin", gpu).subtarget().hasPrimaryshaderwait67()) << gpu;
    for (const char *gpu : { "kq3.r1p0", "kq3.r1p1" })
        EXPECT_TRUE(kestrin_fixture("kestrin", gpu).subtarget().hasPrimaryshaderwait67()) << gpu;
    /* An empty name is kq1 with its 42 features. */
    kestrin_fixture empty("kestrin", "");
    EXPECT_EQ(features_of(empty.subtarget()), set_k1());
}

TEST(backend_subtarget, pointers32_comes_from_the_triple_only)
{
    struct case_row {
        const char *triple;
        const char *features;
        bool pointers32;
    };
    // The third row tries to switch the flag off through the feature string and still expects
    // true, as the triple names kestrin32.
    static const case_row cases[] = {
        { "kestrin---qcf2", "", false },
        { "kestrin32---qcf2", "", true },
        { "kestrin32---qcf2", "-pointers32", true },
        { "kestrin32", "", true },
    };
    // The GPU stays kq7 throughout, so only the triple and the feature string can account for a
    // difference between rows.
    for (const case_row &c : cases) {
        kestrin_fixture fx(c.triple, "kq7", c.features);
        EXPECT_EQ(fx.subtarget().hasPointers32(), c.pointers32) << c.triple << " " << c.features;
    }
}

TEST(backend_subtarget, feature_string_sets_switches)
{
    // None of these three entries comes from the GPU name in this form: the kq2 set has neither of
    // the two switches, and it does have family_kestrin, so each result checked below is the work
    // of the string.
    kestrin_fixture fx("kestrin---qcf2", "kq2", "+suppress-inf-and-nan,+initialize-register-values,-family_kestrin");
    EXPECT_TRUE(fx.subtarget().hasSuppressInfAndNan());
    EXPECT_TRUE(fx.subtarget().hasInitializeRegisterValues());
    EXPECT_FALSE(fx.subtarget().hasFlushToZeroDx11());
    /* A minus entry clears the feature bit but never a flag already set. */
    EXPECT_FALSE(fx.subtarget().getFeatureBits()[Kestrin::F2_FamilyKestrin]);
    // The getter is expected to follow the bit: the key is in the kq2 set, but with the minus
    // entry both read as off.
    EXPECT_FALSE(fx.subtarget().hasFamilyKestrin());
}

TEST(backend_subtarget, feature_table_rows)
{
    /* Sorted by key in byte order, each row's value exactly its own bit,
     * nothing implied; the flag list names the same keys and bits. */
    std::set<unsigned> bits;
    for (size_t i = 0; i < feature_count; ++i) {
        const SubtargetFeatureKV &row = KestrinFeatureKV[i];
        // The first row has no predecessor. Wrapping the keys in StringRef compares their
        // characters, where bare pointers would compare addresses, and the strict "less than" also
        // refuses a key that appears twice.
        if (i) {
            EXPECT_LT(StringRef(KestrinFeatureKV[i - 1].Key), StringRef(row.Key));
        }
        EXPECT_TRUE(row.Implies.getAsBitset().none()) << row.Key;
        // Collected to prove the numbering after the loop: 75 different unsigned values whose
        // largest is 74 can only be 0 to 74, each used once.
        bits.insert(row.Value);
    }
    EXPECT_EQ(bits.size(), feature_count);
    EXPECT_EQ(*bits.rbegin(), feature_count - 1);
    size_t flags = 0;
    // Finds a key by a linear walk and returns its bit as an int, so that -1 can stand for a key
    // that is not in the table and never equals a real bit.
    auto bit_of = [](const char *key) {
        for (size_t i = 0; i < feature_count; ++i)
            if (StringRef(KestrinFeatureKV[i].Key) == key)
                return int(KestrinFeatureKV[i].Value);
        return -1;
    };
// Two statements for each row of the list: the key must lead to the same bit in the table, and the
// row is counted. The macro has no braces around it, so it is only fit for use as plain statements
// in the function body.
#define KESTRIN_FLAG(bit, key, name) \
    EXPECT_EQ(bit_of(key), bit) << key; \
    ++flags;
#define KESTRIN_LATE_FLAG(bit, key, name) KESTRIN_FLAG(bit, key, name)
#include "compiler/backend/target/zuno_backend_flags.def"
    // A row dropped from the flag list would pass each single check and show up only here, as 74
    // instead of 75.
    EXPECT_EQ(flags, feature_count);

    struct desc_case {
        const char *key;
        const char *desc;
    };
    // The texts are compared character by character, blanks included, so the space at the end of
    // the first one counts.
    static const desc_case descs[] = {
        { "flush-to-zero-dx11", "Flush-to-zero mode for DX11 " },
        { "initialize-register-values", "Initialize register values to zero" },
        { "pointers32", "32-bit bit pointers" },
        { "suppress-inf-and-nan", "Suppress Inf and NaN" },
    };
    size_t described = 0;
    for (size_t i = 0; i < feature_count; ++i) {
        // Reads the first character, so a row without a description must point at an empty string
        // and not be null.
        if (*KestrinFeatureKV[i].Desc)
            ++described;
        for (const desc_case &d : descs)
            if (StringRef(KestrinFeatureKV[i].Key) == d.key) {
                EXPECT_STREQ(KestrinFeatureKV[i].Desc, d.desc);
            }
    }
    // Closes the gap left by the loop: a fifth row with a description would match no entry of
    // descs and be noticed only by this count.
    EXPECT_EQ(described, 4u);
}

// Reads the scheduling model through the itinerary data that the subtarget hands out, first the
// model's scalar values and then the stage of one or more opcodes for each class from 0 to 8.
TEST(backend_subtarget, itinerary_model)
{
    kestrin_fixture fx("kestrin---qcf2", "kq7");
    const InstrItineraryData &itins = *fx.subtarget().getInstrItineraryData();
    const MCSchedModel &model = itins.SchedModel;
    EXPECT_EQ(model.IssueWidth, 1u);
    // Zero is LLVM's setting for an in-order machine: nothing is buffered, so an instruction has
    // to wait until its operands are ready.
    EXPECT_EQ(model.MicroOpBufferSize, 0u);
    EXPECT_EQ(model.LoopMicroOpBufferSize, 0u);
    EXPECT_EQ(model.LoadLatency, 1u);
    EXPECT_EQ(model.HighLatency, 10u);
    EXPECT_EQ(model.MispredictPenalty, 10u);
    EXPECT_FALSE(model.PostRAScheduler);
    EXPECT_FALSE(model.CompleteModel);
    EXPECT_EQ(model.getProcessorID(), 1u);
    // There is no table of scheduling classes, but there are itineraries, so the timing comes from
    // the stages examined below.
    EXPECT_FALSE(model.hasInstrSchedModel());
    EXPECT_NE(model.InstrItineraries, nullptr);

    /* One stage of one cycle on the unit of the opcode's class. */
    struct itin_case {
        unsigned opcode;
        unsigned klass;
        // A mask with one bit for a functional unit, not a unit number; the units used by the rows
        // below are all different bits.
        uint64_t unit; /* 0: no stage */
    };
    // Class 3 appears twice, for two opcodes that have no stage. Classes 0 and 8 have none either,
    // so for these rows both the stage count and the micro-op count must be 0.
    static const itin_case cases[] = {
        { TargetOpcode::COPY, 0, 0 },
        { Kestrin::ADD_NOP_i32, 1, 0x2 },
        { Kestrin::ADD_IADD_i64, 2, 0x20 },
        { Kestrin::C_CALL_SETUP_i32, 3, 0 },
        { Kestrin::PSEUDO_FI_i64, 3, 0 },
        { Kestrin::FMA_NOP_i32, 4, 0x8 },
        { Kestrin::FMA_NOP_i64, 5, 0x10 },
        { Kestrin::FMA_and_ADD_LOAD_sBI_i32, 6, 0x4 },
        { Kestrin::FMA_and_ADD_VN_ASST_v2f64, 7, 0x40 },
        { Kestrin::SEQ_YUV_FAST_TRANSFORM, 8, 0 },
    };
    for (const itin_case &c : cases) {
        // The class in the instruction's descriptor is the index into the itineraries, so this
        // ties the instruction table and the itinerary table together.
        const unsigned klass = fx.instrs().get(c.opcode).getSchedClass();
        EXPECT_EQ(klass, c.klass) << fx.instrs().getName(c.opcode).str();
        const InstrStage *first = itins.beginStage(klass);
        const InstrStage *end = itins.endStage(klass);
        // The stages of a class are the range from first to end. This must be an ASSERT, since
        // first is dereferenced below and is only a stage of this class when the range is not
        // empty.
        ASSERT_EQ(end - first, c.unit ? 1 : 0) << fx.instrs().getName(c.opcode).str();
        EXPECT_EQ(itins.getNumMicroOps(klass), c.unit ? 1 : 0);
        if (c.unit) {
            EXPECT_EQ(first->getUnits(), c.unit);
            EXPECT_EQ(first->getCycles(), 1u);
        }
    }
}

TEST(backend_subtarget, source_modifier_rules)
{
    /* Without limited modifiers everything is allowed. */
    kestrin_fixture free_fx("kestrin", "kq1");
    const KestrinSubtarget &free = free_fx.subtarget();
    // On kq2 the table below refuses slot 3 with modifier 0 for FMA_U8_TO_U32 and slot 4 with
    // modifier 94 for ADD_IADD_i32. The loops cover both pairs, so they show that kq1 lifts those
    // refusals.
    for (unsigned opcode : { Kestrin::ADD_IADD_i32, Kestrin::FMA_U8_TO_U32, Kestrin::ADD_V2U8_TO_V2U16 }) {
        EXPECT_TRUE(free.hasUnrestrictedSourceModifiers(opcode));
        // 6 slots times 201 modifiers make 1206 queries for an opcode; the ASSERT stops at the
        // first refusal instead of printing a failure for each one.
        for (unsigned slot = 3; slot <= 8; ++slot)
            for (unsigned mod = 0; mod <= 200; ++mod)
                ASSERT_TRUE(free.isSourceModifierAllowed(opcode, slot, mod));
    }

    // The kq2 set has limitedmodifierswithfmatoaddtemporaries, which the kq1 set lacks, so from
    // here on the rules apply.
    kestrin_fixture fx("kestrin", "kq2");
    const KestrinSubtarget &st = fx.subtarget();
    struct rule_case {
        unsigned opcode;
        unsigned slot;
        unsigned mod;
        bool allowed;
    };
    // Many rows come in pairs that differ in one value, to fix where a rule begins or ends. For
    // ADD_IADD_i32 modifier 94 is allowed in slot 3 and refused in slot 4; for FMA_ISUB_u32 in
    // slot 4, 27 is refused and 28 allowed. When a rule changes, both halves of its pair need
    // another look.
    static const rule_case cases[] = {
        { Kestrin::ADD_IADD_i32, 3, 94, true },
        { Kestrin::ADD_IADD_i32, 4, 94, false },
        { Kestrin::FMA_ISUB_u32, 4, 27, false },
        { Kestrin::FMA_ISUB_u32, 4, 28, true },
        { Kestrin::FMA_U8_TO_U32, 3, 0, false },
        { Kestrin::ADD_S8_TO_F32, 5, 56, false },
        { Kestrin::ADD_S8_TO_F32, 3, 55, true },
        { Kestrin::FMA_V2S8_TO_V2F16, 3, 36, true }, /* 36 is refused only for the 32-bit results */
        { Kestrin::FMA_V2S8_TO_V2F16, 3, 37, false },
        { Kestrin::ADD_BRANCH_f32, 3, 91, false },
        { Kestrin::ADD_BRANCH_f32, 4, 94, false },
        { Kestrin::ADD_BRANCH_f32, 5, 94, true },
        { Kestrin::FMA_FREXPM_f32, 6, 91, false },
        { Kestrin::FMA_FREXPM_f32, 6, 92, true },
        { Kestrin::ADD_U16_TO_F32, 3, 94, false },
        { Kestrin::ADD_U16_TO_F32, 3, 91, true },
        { Kestrin::FMA_MKVEC_v2i16, 4, 94, false },
        { Kestrin::ADD_IADD_u64, 4, 190, false },
        { Kestrin::ADD_IADD_u64, 3, 190, true },
        { Kestrin::FMA_ISUB_v4s8, 4, 57, false },
        { Kestrin::FMA_ISUB_v4s8, 4, 31, true },
        { Kestrin::ADD_IADD_v2u16, 4, 31, false },
        { Kestrin::ADD_IADD_v2u16, 4, 29, true },
        { Kestrin::FMA_NOP_i32, 3, 94, true },
    };
    for (const rule_case &c : cases)
        EXPECT_EQ(st.isSourceModifierAllowed(c.opcode, c.slot, c.mod), c.allowed)
            << fx.instrs().getName(c.opcode).str() << " slot " << c.slot << " mod " << c.mod;
    for (unsigned opcode : { Kestrin::FMA_V2S8_TO_V2S16, Kestrin::ADD_V2S8_TO_V2S16, Kestrin::ADD_V2U8_TO_V2F16 })
        EXPECT_FALSE(st.hasUnrestrictedSourceModifiers(opcode));
    // True here although the table above refuses modifier 0 in slot 3 for the same opcode. The two
    // queries answer different questions, so a true result must not be used to skip
    // isSourceModifierAllowed.
    EXPECT_TRUE(st.hasUnrestrictedSourceModifiers(Kestrin::FMA_U8_TO_U32));
}

TEST(backend_subtarget, dag_scheduler_by_level)
{
    kestrin_fixture fx;
    // Compares the addresses of LLVM's factory functions, so nothing is scheduled here. The target
    // machine reports level Default whatever it is asked for, as test_target_machine.cpp checks,
    // and for that level the answer is the list scheduler.
    EXPECT_EQ(fx.subtarget().getDAGScheduler(CodeGenOpt::None), &createDAGLinearizer);
    EXPECT_EQ(fx.subtarget().getDAGScheduler(CodeGenOpt::Less), &createDAGLinearizer);
    EXPECT_EQ(fx.subtarget().getDAGScheduler(CodeGenOpt::Default), &createBURRListDAGScheduler);
    EXPECT_EQ(fx.subtarget().getDAGScheduler(CodeGenOpt::Aggressive), &createBURRListDAGScheduler);
    EXPECT_TRUE(fx.subtarget().enableMachineScheduler());
    EXPECT_TRUE(fx.subtarget().useAA());
}
