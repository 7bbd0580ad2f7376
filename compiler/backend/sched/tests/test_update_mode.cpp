/* The varying update modes on MIR fixtures: the groups each GPU forms, the
 * modes, HiddenReg operands and order of the rebuilt loads, and the loads
 * left alone. */
#include "compiler/backend/sched/tests/mir_fixture.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

/* Modifier ids. */
constexpr unsigned center = 67, centroid = 68, clobber = 72, conditional = 74, retrieve = 141, sample = 151;

std::string list(std::initializer_list<unsigned> ids)
{
    return std::to_string(kestrinModifierListOf(ids));
}

struct mode_fixture : kestrin_staged_mir_fixture {
    /* `body`: the block's instructions after the live-in copies %0 = $r0
     * and %1 = COPY $r61 (the coverage register). With `entry` false the
     * block follows an entry block that holds only those copies, so that
     * none of its reads can become a message preload. */
    mode_fixture(const char *gpu, const std::string &body, bool entry = true) : kestrin_staged_mir_fixture(gpu)
    {
        block = entry ? 0 : 1;
        if (parse_ir("--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\n"
                     "body: |\n  bb.0:\n" +
                     std::string(entry ? "" : "    successors: %bb.1\n") +
                     "    liveins: $r0, $r61\n    %0:gpregs = COPY $r0\n"
                     "    %1:gpregs = COPY $r61\n" +
                     std::string(entry ? "" : "  bb.1:\n") + body + "    PSEUDO_RET\n...\n"))
            parse_functions();
    }
    unsigned block = 0;
    const MachineBasicBlock &reads() const { return *std::next(mf->begin(), block); }

    /* The varying loads in block order: the virtual register each defines
     * (its number), its list and how it touches HiddenReg ('s' stores,
     * 'r' reads, 'k' reads and kills, 'd' a dead definition). */
    struct load {
        unsigned reg;
        std::vector<unsigned> ids;
        char state;
        bool operator==(const load &o) const { return reg == o.reg && ids == o.ids && state == o.state; }
    };
    std::vector<load> loads() const
    {
        std::vector<load> out;
        for (const MachineInstr &mi : reads()) {
            if (kestrinGetMessageDescriptor(mi.getOpcode()) == nullptr || !mi.getNumExplicitDefs())
                continue;
            load l{ Register::virtReg2Index(mi.getOperand(0).getReg()), {}, '-' };
            for (unsigned id : kestrinModifierListIds(mi.getOperand(mi.getNumExplicitOperands() - 1).getImm()))
                l.ids.push_back(id);
            for (const MachineOperand &mo : mi.implicit_operands())
                if (mo.isReg() && mo.getReg() == Kestrin::HiddenReg)
                    l.state = mo.isDef() ? (mo.isDead() ? 'd' : 's') : (mo.isKill() ? 'k' : 'r');
            out.push_back(l);
        }
        return out;
    }
};

std::ostream &operator<<(std::ostream &os, const mode_fixture::load &l)
{
    os << "%" << l.reg << " " << l.state << " [";
    for (unsigned id : l.ids)
        os << id << " ";
    return os << "]";
}

/* A load of varying word `word` at sampling value `at` with list `ids`. */
std::string ld(unsigned dst, const std::string &at, std::initializer_list<unsigned> ids, unsigned word = 0)
{
    return "    %" + std::to_string(dst) + ":gpregs = ADD_LD_VAR_f32 " + std::to_string(word) + ", 0, " + at + ", 0, " +
           list(ids) + "\n";
}

using L = mode_fixture::load;

} // namespace

TEST(backend_update_mode, centre_loads_share_one_state_where_the_gpu_samples_at_the_centre)
{
    /* kq2: the home sampling is the centre; every centre load of the block
     * is one group whatever its varying. */
    mode_fixture f("kq2", ld(2, "0", { center }, 0) + "    %3:gpregs = FMA_FADD_f32 %2, 0, %2, 0, 0\n" +
                              ld(4, "0", { center }, 4) + ld(5, "0", { center }, 8));
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 2, { center }, 's' }, { 4, { retrieve }, 'r' }, { 5, { retrieve }, 'k' } }));
    /* The loads lead the block (after the two live-in copies); the add
     * that read the first one follows them. */
    auto it = f.mf->front().begin();
    std::advance(it, 2);
    EXPECT_EQ(it->getOpcode(), unsigned(Kestrin::ADD_LD_VAR_f32));
    std::advance(it, 3);
    EXPECT_EQ(it->getOpcode(), unsigned(Kestrin::FMA_FADD_f32));
}

TEST(backend_update_mode, buckets_group_by_the_value_that_places_the_sample)
{
    /* kq5 samples per sample at home: centre loads go to their bucket,
     * grouped by key, sorted (7, 5, 7 become 5, 7, 7). */
    mode_fixture f("kq5", ld(2, "7", { center }) + ld(3, "5", { center }) + ld(4, "7", { center }));
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 3, { center }, 's' }, { 2, { center }, 's' }, { 4, { retrieve }, 'k' } }));

    /* Per-sample loads at the coverage register are the home chain there;
     * the copy feeding them moves above them. */
    mode_fixture g("kq5",
                   "    %2:gpregs = FMA_FADD_f32 %0, 0, %0, 0, 0\n" + ld(3, "%1", { sample }) + ld(4, "%1", { sample }, 4),
                   false);
    KestrinUpdateMode again;
    EXPECT_TRUE(again.runOnMachineFunction(*g.mf));
    EXPECT_TRUE(g.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(g.loads(), (std::vector<L>{ { 3, { sample }, 's' }, { 4, { retrieve }, 'k' } }));
    /* The copy moves within its own block; the loads lead theirs. */
    EXPECT_EQ(g.mf->front().front().getOpcode(), unsigned(TargetOpcode::COPY));
    EXPECT_EQ(g.reads().front().getOpcode(), unsigned(Kestrin::ADD_LD_VAR_f32));
}

TEST(backend_update_mode, the_first_centroid_load_at_the_coverage_register_is_conditional)
{
    static const struct {
        const char *gpu;
        std::vector<L> expect;
    } cases[] = {
        /* Centre home, no kq1_8248: the first centroid load stores
         * conditionally, the second retrieves and kills. */
        { "kq2", { { 2, { centroid, conditional }, 's' }, { 3, { retrieve }, 'k' } } },
        /* kq1_8248: no conditional mode. */
        { "kq1", { { 2, { centroid }, 's' }, { 3, { retrieve }, 'k' } } },
        /* Sample-location preloads: none either. */
        { "kq5", { { 2, { centroid }, 's' }, { 3, { retrieve }, 'k' } } },
    };
    for (const auto &c : cases) {
        mode_fixture f(c.gpu, ld(2, "%1", { centroid }) + ld(3, "%1", { centroid }, 4));
        ASSERT_TRUE(f.mf) << c.gpu;
        KestrinUpdateMode pass;
        EXPECT_TRUE(pass.runOnMachineFunction(*f.mf)) << c.gpu;
        EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false)) << c.gpu;
        EXPECT_EQ(f.loads(), c.expect) << c.gpu;
    }
}

TEST(backend_update_mode, loads_the_pass_cannot_group_only_gain_a_dead_state_definition)
{
    /* A flat load, one that clobbers the state, one sampled at a computed
     * register, and a single home load (nothing to share). */
    const std::string body = "    %2:gpregs = ADD_LD_VAR_FLAT_i32 0, 0, 0, 0, 0\n" + ld(3, "0", { center, clobber }) +
                             "    %4:gpregs = FMA_FADD_f32 %0, 0, %0, 0, 0\n" + ld(5, "%4", { sample }, 4);
    mode_fixture f("kq2", body);
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_FALSE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 2, {}, 'd' }, { 3, { center, clobber }, 'd' }, { 5, { sample }, 'd' } }));

    mode_fixture g("kq2", ld(2, "0", { center }));
    KestrinUpdateMode single;
    EXPECT_TRUE(single.runOnMachineFunction(*g.mf));
    EXPECT_EQ(g.loads(), (std::vector<L>{ { 2, { center }, 's' } }));

    mode_fixture none("kq2", "    %2:gpregs = FMA_FADD_f32 %0, 0, %0, 0, 0\n");
    KestrinUpdateMode empty;
    EXPECT_FALSE(empty.runOnMachineFunction(*none.mf));
}

TEST(backend_update_mode, keyless_records_sort_first_and_share_one_group)
{
    /* kq2 (centre home): per-sample loads go to their bucket. The two read
     * at the coverage register have no key and come first, one group; the
     * one at the immediate 3 follows, a group of its own. A load at a copy
     * of another register is not grouped at all. */
    mode_fixture f("kq2", ld(2, "3", { sample }) + ld(3, "%1", { sample }) + ld(4, "%1", { sample }, 4) +
                              "    %5:gpregs = COPY %0\n" + ld(6, "%5", { sample }, 8));
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 3, { sample }, 's' },
                                          { 4, { retrieve }, 'k' },
                                          { 2, { sample }, 's' },
                                          { 6, { sample }, 'd' } }));
}

namespace {

constexpr unsigned computed_lod = 73, store = 163;

/* A varying-texture read of varying slot `slot` with image and sampler
 * `image` into the four floats `dst`; `conv`: at the computed level. */
std::string var_tex(unsigned dst, unsigned slot, unsigned image, bool conv)
{
    return "    %" + std::to_string(dst) + ":gp128regs = ADD_VAR_TEX_W_" + (conv ? "CONV" : "NOCONV") + "_v4f32 " +
           std::to_string(slot) + ", 0, " + std::to_string(image) + ", 0, " +
           (conv ? list({ computed_lod }) : std::string("0")) + "\n";
}

/* The opcodes of the block's instructions after the two live-in copies,
 * up to the return. */
std::vector<unsigned> opcodes(const MachineBasicBlock &mbb)
{
    std::vector<unsigned> out;
    for (const MachineInstr &mi : mbb)
        if (!mi.isCopy() && mi.getOpcode() != Kestrin::PSEUDO_RET)
            out.push_back(mi.getOpcode());
    return out;
}

} // namespace

TEST(backend_update_mode, varying_texture_reads_follow_the_home_loads_state)
{
    /* kq2 (centre home, no message preloads): the home load stores, both
     * reads retrieve after it and the last one kills; the reads reach the
     * block's end and stay. */
    mode_fixture f("kq2", var_tex(2, 3, 1, true) + ld(3, "0", { center }, 4) + var_tex(4, 5, 2, false));
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 3, { center }, 's' },
                                          { 2, { computed_lod, retrieve }, 'r' },
                                          { 4, { retrieve }, 'k' } }));

    /* Reads alone: the first stores, the others retrieve. */
    mode_fixture g("kq2", var_tex(2, 3, 1, false) + var_tex(3, 4, 1, false));
    KestrinUpdateMode reads;
    EXPECT_TRUE(reads.runOnMachineFunction(*g.mf));
    EXPECT_TRUE(g.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(g.loads(), (std::vector<L>{ { 2, {}, 's' }, { 3, { retrieve }, 'k' } }));
}

TEST(backend_update_mode, a_varying_texture_read_the_unit_cannot_keep_is_a_load_and_a_sample)
{
    /* kq5 samples varyings per sample: a read that would store is a
     * per-sample load at the coverage register and a 2D sample of its
     * image at the read's level; one that retrieves the home load's state
     * stays. */
    mode_fixture f("kq5", var_tex(2, 3, 1, true), false);
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(opcodes(f.reads()),
              (std::vector<unsigned>{ Kestrin::ADD_LD_VAR_v2f32, Kestrin::ADD_TEXS_2D_LOD_v4f32 }));
    for (const MachineInstr &mi : f.reads()) {
        if (mi.getOpcode() == Kestrin::ADD_LD_VAR_v2f32) {
            EXPECT_EQ(mi.getOperand(1).getImm(), 3);
            const MachineInstr *at = f.mf->getRegInfo().getVRegDef(mi.getOperand(3).getReg());
            EXPECT_TRUE(at && at->isCopy() && at->getOperand(1).getReg() == Kestrin::R61);
            EXPECT_EQ(f.loads().front().ids, (std::vector<unsigned>{ sample, store }));
            EXPECT_EQ(f.loads().front().state, 's');
        }
        if (mi.getOpcode() == Kestrin::ADD_TEXS_2D_LOD_v4f32) {
            EXPECT_EQ(Register::virtReg2Index(mi.getOperand(0).getReg()), 2u);
            EXPECT_EQ(mi.getOperand(1).getSubReg(), unsigned(Kestrin::subreg_0));
            EXPECT_EQ(mi.getOperand(3).getSubReg(), unsigned(Kestrin::subreg_1));
            EXPECT_EQ(mi.getOperand(5).getImm(), 1);
            EXPECT_EQ(mi.getOperand(7).getImm(), 1);
        }
    }

    mode_fixture g("kq5", ld(2, "%1", { sample }) + var_tex(3, 4, 1, false), false);
    KestrinUpdateMode kept;
    EXPECT_TRUE(kept.runOnMachineFunction(*g.mf));
    EXPECT_EQ(opcodes(g.reads()),
              (std::vector<unsigned>{ Kestrin::ADD_LD_VAR_f32, Kestrin::ADD_VAR_TEX_W_NOCONV_v4f32 }));
    EXPECT_EQ(g.loads(), (std::vector<L>{ { 2, { sample }, 's' }, { 3, { retrieve }, 'k' } }));
}

TEST(backend_update_mode, a_varying_texture_read_that_misses_an_end_of_the_shader_is_split)
{
    /* kq2: the read in a block that does not dominate the shader's end is
     * a centre load and a base-level sample; in the entry block it stays. */
    for (const bool branch : { true, false }) {
        SCOPED_TRACE(branch ? "under a branch" : "in the entry block");
        kestrin_staged_mir_fixture f("kq2");
        const std::string read = var_tex(2, 3, 1, false);
        const std::string blocks =
            branch ? "    ADD_BRANCHZ_i32 %0, 0, %bb.2, 0, 0\n  bb.1:\n    successors: %bb.2\n" + read +
                         "  bb.2:\n    PSEUDO_RET\n"
                   : read + "    PSEUDO_RET\n";
        ASSERT_TRUE(f.parse_ir("--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\n"
                               "body: |\n  bb.0:\n" +
                               std::string(branch ? "    successors: %bb.2, %bb.1\n" : "") +
                               "    liveins: $r0, $r61\n    %0:gpregs = COPY $r0\n    %1:gpregs = COPY $r61\n" +
                               blocks + "...\n"));
        f.parse_functions();
        ASSERT_TRUE(f.mf);
        KestrinUpdateMode pass;
        EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
        EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
        const MachineBasicBlock &mbb = *std::next(f.mf->begin(), branch ? 1 : 0);
        std::vector<unsigned> got;
        for (const MachineInstr &mi : mbb)
            if (kestrinGetMessageDescriptor(mi.getOpcode()))
                got.push_back(mi.getOpcode());
        const std::vector<unsigned> split{ Kestrin::ADD_LD_VAR_v2f32, Kestrin::ADD_TEXS_2D_NOLOD_v4f32 };
        const std::vector<unsigned> kept{ Kestrin::ADD_VAR_TEX_W_NOCONV_v4f32 };
        EXPECT_EQ(got, branch ? split : kept);
        for (const MachineInstr &mi : mbb)
            if (mi.getOpcode() == Kestrin::ADD_LD_VAR_v2f32) {
                EXPECT_TRUE(mi.getOperand(3).isImm());
                EXPECT_EQ(kestrinModifierListIds(uint64_t(mi.getOperand(5).getImm())),
                          (SmallVector<unsigned, 7>{ center, store }));
            }
    }
}

namespace {

/* The function's message preload descriptors as its record holds them;
 * {~0, ~0} when it has no record or none. */
std::pair<unsigned, unsigned> preload_words(const MachineFunction &mf)
{
    const cmpbe_chunk_EBIN *r = kestrinFunctionRecord(mf.getFunction());
    if (!r || !r->ktne || !r->ktne->pdsc)
        return { ~0u, ~0u };
    return { r->ktne->pdsc->varying0, r->ktne->pdsc->varying1 };
}

/* The physical register the value of `reg` is a copy of, or 0. */
unsigned copied_from(const MachineFunction &mf, Register reg)
{
    const MachineInstr *def = mf.getRegInfo().getVRegDef(reg);
    return def && def->isCopy() && def->getOperand(1).getReg().isPhysical() ? unsigned(def->getOperand(1).getReg())
                                                                              : 0u;
}

/* The register the add reading `reg`'s value through %dst reads. */
std::string reader(unsigned dst, const std::string &reg)
{
    return "    %" + std::to_string(dst) + ":gpregs = FMA_FADD_f32 " + reg + ", 0, " + reg + ", 0, 0\n";
}

} // namespace

TEST(backend_update_mode, entry_block_home_loads_become_message_preloads)
{
    /* kq4 (centre home, message preloads): the first two eligible home
     * loads are preloads, the 8-byte one in D0, the 12-byte one in P2;
     * their readers read the preloaded registers; the third load stays
     * and retrieves the state the preloads stored, and kills it. A load
     * of varying word 32 is never preloaded. */
    const std::string body = "    %2:gp64regs = ADD_LD_VAR_v2f32 1, 0, 0, 0, " + list({ center }) + "\n" +
                             ld(3, "0", { center }, 32) +
                             "    %4:gp96regs = ADD_LD_VAR_v3f32 2, 0, 0, 0, " + list({ center }) + "\n" +
                             ld(5, "0", { center }, 3) + reader(6, "%2.subreg_1") + reader(7, "%4.subreg_2") +
                             reader(8, "%5");
    mode_fixture f("kq4", body);
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(preload_words(*f.mf), std::make_pair(0x1u | 1u << 4 | 1u << 11, 0x1u | 2u << 4 | 2u << 11));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 3, { retrieve }, 'r' }, { 5, { retrieve }, 'k' } }));
    for (const MachineInstr &mi : f.mf->front())
        if (mi.getOpcode() == Kestrin::FMA_FADD_f32) {
            const unsigned dst = Register::virtReg2Index(mi.getOperand(0).getReg());
            const unsigned from = copied_from(*f.mf, mi.getOperand(1).getReg());
            EXPECT_EQ(from, dst == 6 ? unsigned(Kestrin::D0) : dst == 7 ? unsigned(Kestrin::P2) : 0u) << dst;
        }
    EXPECT_TRUE(f.mf->front().isLiveIn(Kestrin::D0));
    EXPECT_TRUE(f.mf->front().isLiveIn(Kestrin::P2));

    /* Halves: the f16 bit; a four-half load is 8 bytes (D0). */
    mode_fixture h("kq4", "    %2:gpregs = ADD_LD_VAR_v2f16 5, 0, 0, 0, " + list({ center }) + "\n" + reader(3, "%2"));
    KestrinUpdateMode halves;
    halves.runOnMachineFunction(*h.mf);
    EXPECT_EQ(preload_words(*h.mf), std::make_pair(0x1u | 5u << 4 | 0x200u | 1u << 11, 0u));
    EXPECT_TRUE(h.loads().empty());

    /* Without message preloads (kq2), or outside the entry block, nothing
     * is preloaded and the function's record is not touched. */
    for (const bool entry : { true, false }) {
        mode_fixture g(entry ? "kq2" : "kq4", body, entry);
        KestrinUpdateMode none;
        EXPECT_TRUE(none.runOnMachineFunction(*g.mf));
        EXPECT_EQ(kestrinFunctionRecord(g.mf->getFunction()), nullptr) << entry;
        EXPECT_EQ(g.loads().size(), 4u) << entry;
    }
}

TEST(backend_update_mode, varying_texture_reads_are_preloaded_before_home_loads)
{
    /* kq4: the reads go first whatever their order in the block: varying
     * 3 with image 1 at the computed level into four floats, then varying
     * 5 with image 2 at the base level into four halves; the home load
     * stays and retrieves. A read of varying 9 (past the descriptor's
     * field) is never preloaded. */
    mode_fixture f("kq4", ld(2, "0", { center }, 4) + var_tex(3, 9, 1, false) + var_tex(4, 3, 1, true) +
                              "    %5:gp64regs = ADD_VAR_TEX_W_NOCONV_v4f16 5, 0, 2, 0, 0\n" +
                              reader(6, "%4.subreg_0") + reader(7, "%5.subreg_1"));
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(preload_words(*f.mf),
              std::make_pair(0x2u | 3u << 4 | 1u << 7, 0x2u | 5u << 4 | 2u << 7 | 0x200u | 0x8000u));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 2, { retrieve }, 'r' }, { 3, { retrieve }, 'k' } }));
    for (const MachineInstr &mi : f.mf->front())
        if (mi.getOpcode() == Kestrin::FMA_FADD_f32) {
            const unsigned dst = Register::virtReg2Index(mi.getOperand(0).getReg());
            EXPECT_EQ(copied_from(*f.mf, mi.getOperand(1).getReg()), dst == 6 ? unsigned(Kestrin::Q0)
                                                                               : unsigned(Kestrin::D2))
                << dst;
        }
}
