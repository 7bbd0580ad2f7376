/* The container builder: block trees built from a module's template records
 * and symbols, the fillers it leaves in the link state, and containers that
 * the object streamer writes and the driver's kernel loader reads back. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>

#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "compiler/backend/llvmext/tests/llvmext_test_util.h"
#include "compiler/backend/mc/tests/streamer_test_util.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_qcf2_builder.h"
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"
#include "compiler/backend/zuno_backend.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/zuno_gles_binary.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "memory/zuno_cmem.h"
#include "platform/sim/zuno_sim.h"

using namespace llvm;

namespace {

// The stage picks which template block BuilderRig::stage() creates; the tests also use it to work
// out which descriptor form an entry must get.
enum Stage { Vertex, Fragment, Compute, TessControl, TessEval, Geometry };

/* A module with template records, and the streamer whose link state the
 * builder fills. */
struct BuilderRig {
    // Template records live in the module's pool while the built tree goes into the link state's
    // pool, so a test can compare the two and see whether a record was copied or shared.
    md_module m;
    StreamerRig rig;
    cmpbe_chunk_QCF2 *T = nullptr;
    KestrinQCFBuilderFlags flags;

    // No constructor runs on this memory, so R has to be a plain record. The tests set a few
    // fields and count on the rest reading as zero, such as the null type of the fragment output
    // in the refusal cases.
    template <typename R> R *make(uint64_t n = 1) { return static_cast<R *>(kestrin_pool_alloc(m.pool(), sizeof(R) * n)); }
    cmpbe_chunk_STRI text(const char *s)
    {
        // One byte more than the text is allocated, but the returned size leaves it out: "k" gives
        // size 1.
        uint8_t *d = make<uint8_t>(strlen(s) + 1);
        memcpy(d, s, strlen(s));
        return { (uint32_t)strlen(s), d };
    }

    /* The template root with one stage record of language `lang`. */
    void stage(Stage st, uint32_t lang)
    {
        // The root record has to exist before a block can hang from it. Tests that touch T, and
        // renderTargetOutput(), therefore need stage() first; without it T stays null.
        T = kestrinCreateModuleRecord(*m.module);
        T->vehw = { (cmpbe_chunk_VEHW_core)11, 1, 2 };
        cmpbe_chunk_CMMN *c = nullptr;
        switch (st) {
        case Vertex: c = &(T->cver = make<cmpbe_chunk_CVER>())->cmmn; break;
        case Fragment: c = &(T->cfra = make<cmpbe_chunk_CFRA>())->cmmn; break;
        case Compute:
            c = &(T->ccom = make<cmpbe_chunk_CCOM>())->cmmn;
            // The sizes set here and for the other stages are arbitrary but distinct (96, 12, 3,
            // 9), so a value that reaches the wrong block shows up in the checks.
            T->ccom->kern.name = text("k");
            T->ccom->kern.workgroup_local_size = 96;
            break;
        case TessControl:
            c = &(T->ctsc = make<cmpbe_chunk_CTSC>())->cmmn;
            T->ctsc->workgroup_local_size = 12;
            T->ctsc->mtes.n_vertices = 3;
            break;
        case TessEval: c = &(T->ctse = make<cmpbe_chunk_CTSE>())->cmmn; break;
        case Geometry:
            c = &(T->cgeo = make<cmpbe_chunk_CGEO>())->cmmn;
            T->cgeo->mgeo.max_vertices = 9;
            break;
        }
        // The language decides the form of a compute block: 3 yields a kernel with parameters and
        // a named entry, 4 yields a plain compute shader.
        c->vela.lang = lang;
    }
    /* An entry function with its template record. */
    cmpbe_chunk_EBIN *entry(const char *name, uint32_t features = 0)
    {
        // The function is created along with its record, so kernelArgs() and threadHint(), which
        // look the function up by name and use the result unchecked, must come after this call.
        Function *f = m.function(name);
        cmpbe_chunk_EBIN *r = kestrinGetOrCreateFunctionRecord(*f);
        // Features are the input from which the builder derives both the header flags and the
        // descriptor's preload word. The register count and the tls size are carried over
        // unchanged.
        r->fnmd->feature_set = features;
        r->fsha.nof_reg = 32;
        r->fsha.tls_size = 16;
        return r;
    }
    cmpbe_chunk_SYMB *symbol(const char *name, uint32_t cls, uint32_t address, uint32_t size = 4)
    {
        // An address of 0xFFFFFFFF marks a symbol without a location. Each symbol made here gets a
        // scalar type, because the builder refuses one that has a location and no type; tests that
        // need a typeless symbol use the metadata builder directly.
        KestrinSymbolMetadataBuilder b(*m.module);
        b.setName(name, (uint32_t)strlen(name));
        b.setAddressSpace(cls);
        b.setAddress(address);
        b.setSize(size);
        b.setScalarType(1, 2, 1);
        return b.getRecord();
    }
    /* The template's output table: one output `name` at render target `location`. */
    void renderTargetOutput(const char *name, uint32_t location)
    {
        // The names and the locations are parallel arrays, so index 0 of both describes the same
        // output. The builder finds the output's symbol by this name, which is why a missing
        // symbol is an error.
        T->momd = make<cmpbe_chunk_MOMD>();
        T->momd->nof_syms = 1;
        T->momd->sym_rt = make<uint32_t>();
        T->momd->sym_rt[0] = location;
        T->momd->syms = make<cmpbe_chunk_STRI>();
        T->momd->syms[0] = text(name);
    }
    void kernelArgs(const char *fn, std::vector<const char *> names)
    {
        // An empty list still attaches a node. That differs from having no node: a kernel without
        // "kernel_arg_name" is refused, while one with zero names builds.
        std::vector<Metadata *> ops;
        for (const char *n : names)
            ops.push_back(MDString::get(m.llvm(), n));
        m.module->getFunction(fn)->setMetadata("kernel_arg_name", MDNode::get(m.llvm(), ops));
    }
    void threadHint(const char *fn, Constant *value)
    {
        // The value is wrapped as constant metadata; a string in the same place is refused as not
        // being a constant integer.
        m.module->getFunction(fn)->setMetadata(
            "qxr_thread_limit_hint", MDNode::get(m.llvm(), { ConstantAsMetadata::get(value) }));
    }
    cmpbe_chunk_QCF2 *build()
    {
        // A null result means the module was refused, and the reason is then found in errors().
        // The tree also leaves fillers in the link state for the entry's code, relocations and
        // data start.
        return kestrinBuildQCFContainer(rig.LS(), *rig.H.Ctx, *m.module, flags, *rig.LS().pool());
    }
    // Warnings land in this text too, so a non-empty string doesn't mean failure; the context's
    // hadError() tells the two apart.
    std::string errors() const { return rig.H.Errors; }
};

// Takes the first block present and returns null for a root with none. The stage test checks
// separately that exactly one block exists, so the order here doesn't matter to it.
const cmpbe_chunk_CMMN *commonOf(const cmpbe_chunk_QCF2 *r)
{
    if (r->ccom)
        return &r->ccom->cmmn;
    if (r->cfra)
        return &r->cfra->cmmn;
    if (r->cver)
        return &r->cver->cmmn;
    if (r->ctsc)
        return &r->ctsc->cmmn;
    if (r->ctse)
        return &r->ctse->cmmn;
    return r->cgeo ? &r->cgeo->cmmn : nullptr;
}

// Goes by the stored size and not by a terminator; a null data pointer reads as the empty string.
std::string name(const cmpbe_chunk_STRI &s) { return s.data ? std::string((const char *)s.data, s.size) : ""; }

// Keeps the table's order, so comparing the result also checks the order in which the builder
// lists the symbols.
std::vector<std::string> names(const cmpbe_chunk_SSYM &t)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < t.count; ++i)
        out.push_back(name(t.symb[i].name));
    return out;
}

/* Whether `text` equals the golden document mc/tests/fixtures/builder/
 * <name>.yaml (which it rewrites when ZUNO_UPDATE_GOLDEN is set). */
::testing::AssertionResult matches_golden(const std::string &text, const char *name)
{
    const std::string path = std::string(ZUNO_MC_FIXTURES) + "/builder/" + name + ".yaml";
    // In update mode nothing is compared: the file is rewritten and the check passes if the write
    // succeeds, so the new documents have to be read through by hand.
    if (getenv("ZUNO_UPDATE_GOLDEN")) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        return out.good() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "cannot write " << path;
    }
    // Binary mode on both the write and the read keeps line ends as they are, so the comparison is
    // byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    // Copying through rdbuf() leaves the state of `in` alone, so this catches a file that did not
    // open. An empty file gets past it and fails the comparison below.
    if (!in)
        return ::testing::AssertionFailure() << "cannot read " << path;
    if (golden.str() == text)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " differs; the tree prints:\n" << text;
}

/* The 128-byte program that does nothing. */
std::string emptyProgram()
{
    // Bytes past the head are zero apart from byte 13. Byte 12 has to stay zero for the program to
    // count as empty, as the test on empty programs shows by setting it to 1.
    std::string p(128, '\0');
    const uint8_t head[12] = { 0x49, 0, 0, 0, 0x44, 0x18, 0xCB, 0x80, 0x93, 0x65, 0x07, 0x0C };
    memcpy(&p[0], head, sizeof(head));
    p[13] = 0x77; /* not examined */
    return p;
}

} // namespace

// Runs each stage kind through the same four symbols and two functions, so the differences between
// the results come from the stage and its language alone.
TEST(backend_qcf2_builder, stages_get_their_block_and_symbol_tables)
{
    struct Case {
        Stage st;
        uint32_t lang;
        // Names expected in the input and output tables. A fragment shader has the classes the
        // other way round: class 105 lands in sinp and class 104 in sout. The patch classes appear
        // for one tessellation stage each, 109 in the control stage's outputs and 111 in the
        // evaluation stage's inputs.
        std::vector<std::string> sinp, sout;
        const char *golden; /* the tree's YAML document */
    };
    /* One symbol per interface class: in104, out105, patch_out109, patch_in111. */
    const Case cases[] = {
        { Vertex, 2, { "in104" }, { "out105" }, "vertex" },
        { Fragment, 2, { "out105" }, { "in104" }, "fragment" },
        { Compute, 4, { "in104" }, { "out105" }, "compute" },
        { Compute, 3, {}, {}, "kernel" }, /* no interface tables for kernels */
        { TessControl, 4, { "in104" }, { "out105", "patch_out109" }, "tess_control" },
        { TessEval, 4, { "in104", "patch_in111" }, { "out105" }, "tess_eval" },
        { Geometry, 4, { "in104" }, { "out105" }, "geometry" },
    };
    for (const Case &c : cases) {
        BuilderRig r;
        r.stage(c.st, c.lang);
        r.entry("main");
        // Marks the function as no entry point: it must yield neither an EBIN nor a filler, which
        // the counts below check.
        r.entry("helper")->fnmd->is_other_function = 1;
        r.symbol("in104", 104, 0);
        r.symbol("out105", 105, 0);
        r.symbol("patch_out109", 109, 0);
        r.symbol("patch_in111", 111, 0);
        // The kernel form insists on the argument name node even when there are no parameters.
        if (c.lang == 3) {
            r.kernelArgs("main", {});
        }
        cmpbe_chunk_QCF2 *root = r.build();
        ASSERT_TRUE(root) << c.st << ": " << r.errors();
        EXPECT_EQ(root->vehw.core, 11u);
        EXPECT_EQ(root->vehw.major, 1);
        EXPECT_EQ(root->version, 0u) << "the writer supplies it";
        // Each double negation turns a pointer into 0 or 1, so the sum counts the stage blocks; a
        // block left over from another stage would make it 2.
        const int present = !!root->ccom + !!root->cfra + !!root->cver + !!root->ctsc + !!root->ctse + !!root->cgeo;
        EXPECT_EQ(present, 1) << c.st;
        const cmpbe_chunk_CMMN *cm = commonOf(root);
        ASSERT_TRUE(cm);
        EXPECT_EQ(cm->vela.lang, c.lang);
        ASSERT_EQ(cm->nof_ebin, 1u) << "the other function has no EBIN";
        EXPECT_EQ(names(cm->sinp), c.sinp) << c.st << " lang " << c.lang;
        EXPECT_EQ(names(cm->sout), c.sout) << c.st << " lang " << c.lang;
        const cmpbe_chunk_EBIN &e = cm->ebin[0];
        EXPECT_EQ(e.fsha.nof_reg, 32u);
        EXPECT_EQ(e.fsha.tls_size, 16u);
        EXPECT_EQ(e.aux_idx, 0xFFFFFFFFu);
        ASSERT_TRUE(e.ktne);
        // Three descriptor forms serve six stages: vertex and tessellation evaluation use spdv,
        // fragment uses spdf, and compute, tessellation control and geometry share spdc.
        const bool vertexLike = c.st == Vertex || c.st == TessEval;
        EXPECT_EQ(!!e.ktne->spdv, vertexLike);
        EXPECT_EQ(!!e.ktne->spdf, c.st == Fragment);
        EXPECT_EQ(!!e.ktne->spdc, !vertexLike && c.st != Fragment);
        EXPECT_EQ(!!e.entrypoint_name, c.lang == 3) << "kernels name their entry";
        if (c.st == TessControl) {
            EXPECT_EQ(root->ctsc->workgroup_local_size, 12u);
            EXPECT_EQ(root->ctsc->mtes.n_vertices, 3u);
        }
        if (c.st == Geometry) {
            EXPECT_EQ(root->cgeo->mgeo.max_vertices, 9u);
        }
        if (c.st == Compute) {
            EXPECT_EQ(root->ccom->kern.workgroup_local_size, 96u);
        }
        /* The tree as YAML: the golden document of its stage kind (only its
         * stage's block, no empty symbol table, no code bytes), read back
         * to the same text. */
        std::string yaml;
        raw_string_ostream os(yaml);
        kestrinWriteQCF2YAML(os, *root);
        // The stream may still hold text in its buffer, so it is flushed before the string behind
        // it is compared.
        os.flush();
        EXPECT_TRUE(matches_golden(yaml, c.golden));
        std::string error;
        // Printing the tree that was read back must give the same text, so a field that the reader
        // drops or changes appears as a difference even when the first print matches the golden
        // document.
        const cmpbe_chunk_QCF2 *again = kestrinReadQCF2YAML(yaml, *r.rig.LS().pool(), error);
        ASSERT_TRUE(again) << error;
        std::string reprinted;
        raw_string_ostream os2(reprinted);
        kestrinWriteQCF2YAML(os2, *again);
        EXPECT_EQ(os2.str(), yaml) << c.golden;
        /* The fillers of the entry wait in the link state. */
        EXPECT_EQ(r.rig.LS().CodeCallbacks.count(r.rig.sym("main")), 1u);
        // A filler for the helper would have no EBIN to write to.
        EXPECT_EQ(r.rig.LS().CodeCallbacks.count(r.rig.sym("helper")), 0u);
        EXPECT_EQ(r.rig.LS().RelocationCallbacks.count(r.rig.sym("main")), 1u);
        EXPECT_EQ(r.rig.LS().DataStartCallbacks.count(r.rig.sym("main")), 1u);
    }
}

// The same feature bit maps to different descriptor bits depending on the layout flag: fragment
// feature 11 gives 0x40 without it and 0x8000 with it. The 0x80 in the fragment rows without the
// layout needs no feature; the test on return labels gets it with none set.
TEST(backend_qcf2_builder, descriptor_bits_follow_the_layout)
{
    struct Case {
        Stage st;
        uint32_t features;
        // For a vertex shader this decides whether features 7 and 8 count: with 0x100 they give
        // 0x800 | 0x400, with 0 they give nothing.
        uint32_t variant;
        bool layout;
        uint32_t word;
    };
    const Case cases[] = {
        { Fragment, 1u << 11, 0, false, 0x40 | 0x80 },
        { Fragment, 1u << 11, 0, true, 0x8000 },
        { Fragment, (1u << 0) | (1u << 9) | (1u << 12), 0, false, 0x800 | 0x400 | 0x2000 | 0x80 },
        { Compute, (1u << 11) | (1u << 5) | (1u << 26), 0, false, 0x40 | 0x80 | 0x800 },
        { Compute, 1u << 11, 0, true, 0x8000 },
        { Vertex, (1u << 7) | (1u << 8), 0x100, false, 0x800 | 0x400 },
        { Vertex, (1u << 7) | (1u << 8), 0, false, 0 }, /* not a position variant */
        { Vertex, (1u << 23) | (1u << 4), 0, false, 0x2000 | 0x4000 },
        { Vertex, (1u << 23) | (1u << 28), 0, true, 0x1000 | 0x800 },
    };
    for (const Case &c : cases) {
        BuilderRig r;
        // Must be set before build(), which takes the flags as they stand at the call.
        r.flags.DescriptorLayout = c.layout;
        r.stage(c.st, 2);
        r.entry("main", c.features)->fsha.variant = c.variant;
        cmpbe_chunk_QCF2 *root = r.build();
        ASSERT_TRUE(root) << r.errors();
        const cmpbe_chunk_KTNE &k = *commonOf(root)->ebin[0].ktne;
        // Reads the word from whichever descriptor the entry has, trying fragment, then compute,
        // then vertex.
        const uint32_t word = k.spdf ? k.spdf->preload_fragment : k.spdc ? k.spdc->preload_compute
                                                                          : k.spdv->preload_vertex;
        EXPECT_EQ(word, c.word) << "stage " << c.st << " features 0x" << std::hex << c.features;
    }

    /* A bit the word uses with no entry under this layout is refused. */
    BuilderRig r;
    r.flags.DescriptorLayout = true;
    r.stage(Vertex, 2);
    // Variant 0x100 is needed here because feature 7 is ignored on other vertex variants. The same
    // pair is accepted without the layout flag in the table above, so the layout is what causes
    // the refusal.
    r.entry("main", 1u << 7)->fsha.variant = 0x100;
    EXPECT_FALSE(r.build());
    EXPECT_NE(r.errors().find("feature bit 7 of 'main' has no shader descriptor bit"), std::string::npos)
        << r.errors();
}

// Flags come from three places that are combined: feature bits, flags already in the template, and
// facts about the shader. In the third row the template's 0x400 survives and an mrtt of 2 adds
// 0x800000.
TEST(backend_qcf2_builder, header_flags_come_from_features_and_the_template)
{
    struct Case {
        uint32_t features;
        uint32_t templateFlags;
        uint32_t mrtt;
        // The last two rows differ in the template flag 0x20000000. With it, a sampler symbol adds
        // 0x40000 | 0x200000; without it, the same symbol adds nothing.
        bool sampler;
        uint32_t flags;
    };
    const Case cases[] = {
        { 1u << 17, 0, 0, false, 0x1 | 0x40 },
        { (1u << 14) | (1u << 27) | (1u << 21), 0, 0, false, 0x10000 | 0x80000 | 0x8 },
        { 0, 0x400, 2, false, 0x400 | 0x800000 },
        { 0, 0x20000000, 0, true, 0x20000000 | 0x40000 | 0x200000 },
        { 0, 0, 0, true, 0 }, /* a texture counts only for pilots */
    };
    for (const Case &c : cases) {
        BuilderRig r;
        r.stage(Fragment, 2);
        cmpbe_chunk_EBIN *t = r.entry("main", c.features);
        t->fsha.flags = c.templateFlags;
        // With every bit set, the value can't be a valid variant, so the built header must hold 0
        // and not a masked remainder.
        t->fsha.variant = 0xFFFFFFFFu;
        t->fnmd->mrtt = c.mrtt;
        if (c.sampler)
            r.symbol("s", 107, 0x10000);
        cmpbe_chunk_QCF2 *root = r.build();
        ASSERT_TRUE(root) << r.errors();
        const cmpbe_chunk_FSHA &h = commonOf(root)->ebin[0].fsha;
        EXPECT_EQ(h.flags, c.flags) << std::hex << c.features;
        EXPECT_EQ(h.variant, 0u) << "a variant past the named bits is not kept";
        EXPECT_EQ(h.offset, 0u);
    }
}

// Covers how uniforms are listed, how their flags are worked out afresh, and how their addresses
// give the number and the sizes of the uniform buffers.
TEST(backend_qcf2_builder, uniform_symbols_and_buffers)
{
    BuilderRig r;
    r.stage(Vertex, 2);
    r.entry("main");
    // A uniform address holds the buffer in its upper 16 bits and the byte offset in the lower 16.
    // 0x00020010 is offset 0x10 of buffer 2, so with 12 bytes this symbol makes that buffer 28
    // bytes long.
    cmpbe_chunk_SYMB *a = r.symbol("a", 100, 0x00020010, 12);
    a->nof_rloc = 2;
    a->rloc = r.make<cmpbe_chunk_RLOC>(2);
    // The index 9 is wrong on purpose. The container's copy must carry the symbol's position in
    // the table, 0, while the record in the module keeps the 9.
    a->rloc[0] = { 9, 4, 0, 8 };
    a->rloc[1] = { 9, 6, 8, 4 };
    // Two symbols without an address that differ in the name prefix: the gl_ one is dropped from
    // the table, the other stays with no flags set.
    r.symbol("gl_unused", 100, 0xFFFFFFFFu);
    r.symbol("unused", 100, 0xFFFFFFFFu);
    cmpbe_chunk_SYMB *b = r.symbol("b", 100, 0x00000000, 6);
    b->location = 3;
    // The builder doesn't take these flags as they are. It keeps 0x1, drops 0x80 because this is
    // no sampler, and adds 0x2 for the location set above, which gives 0x7.
    b->flags = 0x1 | 0x4 | 0x80;
    cmpbe_chunk_QCF2 *root = r.build();
    ASSERT_TRUE(root) << r.errors();
    const cmpbe_chunk_CMMN &cm = root->cver->cmmn;
    EXPECT_EQ(names(cm.suni), (std::vector<std::string>{ "a", "unused", "b" })) << "gl_ names without address go";
    // The count is the highest buffer index plus one. Buffer 1 is used by no symbol but still has
    // a slot, with size 0, so that index 2 stays valid.
    ASSERT_EQ(cm.ubuf.count, 3u);
    EXPECT_EQ(cm.ubuf.sizes[0], 8u) << "6 rounded up to 4";
    EXPECT_EQ(cm.ubuf.sizes[1], 0u);
    EXPECT_EQ(cm.ubuf.sizes[2], 28u) << "0x10 + 12";
    const cmpbe_chunk_SYMB &sa = cm.suni.symb[0];
    EXPECT_EQ(sa.flags, 0x4u) << "active, no explicit location";
    const cmpbe_chunk_SYMB &sb = cm.suni.symb[2];
    EXPECT_EQ(sb.flags, 0x1u | 0x2u | 0x4u) << "explicit location; texel-fetch only for samplers";
    EXPECT_EQ(cm.suni.symb[1].flags, 0u);
    ASSERT_EQ(sa.nof_rloc, 2u);
    EXPECT_EQ(sa.rloc[0].sym_idx, 0u) << "the index in the table";
    EXPECT_EQ(a->rloc[0].sym_idx, 9u) << "the descriptor is not changed";
    // The entry lists the relocations of its uniforms again, in table order; both come from "a".
    ASSERT_EQ(cm.ebin[0].nof_rloc, 2u);
    EXPECT_EQ(cm.ebin[0].rloc[1].reg_offset, 6u);

    /* More buffers than the container can size fail the compile. */
    BuilderRig many;
    many.stage(Vertex, 2);
    many.entry("main");
    // The address is offset 0 of buffer 32, so a single symbol is enough to require 33 buffers.
    many.symbol("far", 100, 32u << 16, 4);
    EXPECT_FALSE(many.build());
    EXPECT_NE(many.errors().find("needs 33 uniform buffers"), std::string::npos) << many.errors();
}

// The kernel form ties three sources together: the names in the metadata, the kernel_param_N
// symbols found by index, and the optional thread hint.
TEST(backend_qcf2_builder, kernels_list_their_parameters)
{
    struct Case {
        // A function and not a ready constant, because an LLVM constant belongs to one context and
        // each case makes its own module. Null means no hint is attached, and the limit is then 0.
        Constant *(*hint)(LLVMContext &);
        uint16_t limit;
    };
    const Case cases[] = {
        { nullptr, 0 },
        { [](LLVMContext &c) -> Constant * { return ConstantInt::get(Type::getInt32Ty(c), 256); }, 256 },
        { [](LLVMContext &c) -> Constant * {
              // 2^100 doesn't fit in 64 bits, where reading the constant as a plain 64-bit integer
              // would assert. The result has to saturate at the 16-bit maximum.
              return ConstantInt::get(c, APInt(128, 1).shl(100));
          },
          0xFFFF },
    };
    for (const Case &c : cases) {
        BuilderRig r;
        r.stage(Compute, 3);
        r.T->ccom->kern.workgroup_size = r.make<cmpbe_chunk_KWGS>();
        r.T->ccom->kern.workgroup_size->x = 8;
        r.entry("k");
        r.kernelArgs("k", { "src", "dst" });
        if (c.hint)
            r.threadHint("k", c.hint(r.m.llvm()));
        r.symbol("kernel_param_0", 100, 0);
        // A parameter without an address is still listed, so that the argument positions stay
        // right, but its flags are 0 where the placed one has 1.
        r.symbol("kernel_param_1", 100, 0xFFFFFFFFu);
        cmpbe_chunk_QCF2 *root = r.build();
        ASSERT_TRUE(root) << r.errors();
        const cmpbe_chunk_KERN &k = root->ccom->kern;
        EXPECT_EQ(name(k.name), "k");
        EXPECT_EQ(k.thread_limit_hint, c.limit);
        // Since the pointer is the template's own, the module's pool has to outlive the container
        // tree, and a later change to the template would show in the tree.
        EXPECT_EQ(k.workgroup_size, r.T->ccom->kern.workgroup_size) << "shared in the kernel form";
        ASSERT_EQ(k.nof_kpar, 2u);
        EXPECT_EQ(name(k.kpar[0].declared_name), "src");
        EXPECT_EQ(name(k.kpar[1].uniform_name), "kernel_param_1");
        EXPECT_EQ(k.kpar[0].flags, 1u);
        EXPECT_EQ(k.kpar[1].flags, 0u);
        EXPECT_EQ(name(*root->ccom->cmmn.ebin[0].entrypoint_name), "k");
    }

    /* A GLSL ES compute shader gets the compute form: its own copy of the
     * work-group size and no parameters. */
    BuilderRig r;
    r.stage(Compute, 4);
    r.T->ccom->kern.workgroup_size = r.make<cmpbe_chunk_KWGS>();
    r.T->ccom->kern.workgroup_size->y = 4;
    r.entry("main");
    cmpbe_chunk_QCF2 *root = r.build();
    ASSERT_TRUE(root) << r.errors();
    ASSERT_TRUE(root->ccom->kern.workgroup_size);
    // Different pointers with an equal y show a copy was made, unlike in the kernel form above.
    EXPECT_NE(root->ccom->kern.workgroup_size, r.T->ccom->kern.workgroup_size);
    EXPECT_EQ(root->ccom->kern.workgroup_size->y, 4u);
    EXPECT_EQ(root->ccom->kern.nof_kpar, 0u);
}

// Each case leaves out or spoils one thing in an otherwise buildable module and expects a null
// tree and a message that names the function or symbol at fault.
TEST(backend_qcf2_builder, records_that_cannot_be_built_are_refused)
{
    struct Case {
        const char *what;
        void (*setup)(BuilderRig &);
        const char *message;
    };
    const Case cases[] = {
        { "no module record", [](BuilderRig &r) { r.entry("main"); }, "no \"module_metadata\"" },
        { "kernel without argument names",
          [](BuilderRig &r) {
              r.stage(Compute, 3);
              r.entry("k");
          },
          "kernel 'k' has no \"kernel_arg_name\"" },
        { "thread hint not a constant",
          [](BuilderRig &r) {
              r.stage(Compute, 3);
              r.entry("k");
              r.kernelArgs("k", {});
              // The text "256" looks like a number but is a string node, so it must be refused and
              // not parsed.
              r.m.module->getFunction("k")->setMetadata(
                  "qxr_thread_limit_hint", MDNode::get(r.m.llvm(), { MDString::get(r.m.llvm(), "256") }));
          },
          "\"qxr_thread_limit_hint\" of 'k' is not a constant integer" },
        { "parameter without symbol",
          [](BuilderRig &r) {
              r.stage(Compute, 3);
              r.entry("k");
              r.kernelArgs("k", { "x" });
          },
          "kernel parameter 0 of 'k' has no symbol 'kernel_param_0'" },
        { "render target without symbol",
          [](BuilderRig &r) {
              r.stage(Fragment, 2);
              r.entry("main");
              r.renderTargetOutput("color", 0);
          },
          "render target output 'color' has no symbol" },
        { "render target past 7",
          [](BuilderRig &r) {
              r.stage(Fragment, 2);
              r.entry("main");
              // This symbol exists so that the lookup by name succeeds and the range check is what
              // fails. Locations run from 0 to 7, and 8 is the first one past them.
              r.symbol("color", 104, 0);
              r.renderTargetOutput("color", 8);
          },
          "render target output 'color' lies past location 7" },
        { "input with a location and no type",
          [](BuilderRig &r) {
              r.stage(Fragment, 2);
              r.entry("main");
              // Built without setScalarType(), which symbol() would have called. The address 4
              // counts as a location, and that is what makes the missing type an error.
              KestrinSymbolMetadataBuilder b(*r.m.module);
              b.setName("v", 1);
              b.setAddressSpace(104);
              b.setAddress(4);
              b.setSize(16);
          },
          "the symbol 'v' has a location but no type" },
        { "fragment output without a type",
          [](BuilderRig &r) {
              r.stage(Fragment, 2);
              r.entry("main");
              auto *list = r.make<cmpbe_chunk_FOTV>();
              list->nb_outputs = 1;
              list->outputs = r.make<cmpbe_chunk_OUTV>();
              list->outputs[0].name = r.text("color");
              r.T->cfra->output_vars = list;
          },
          "the fragment output 'color' has no type" },
    };
    for (const Case &c : cases) {
        // A fresh rig for each case keeps the message of one refusal from satisfying the check of
        // the next.
        BuilderRig r;
        c.setup(r);
        EXPECT_FALSE(r.build()) << c.what;
        EXPECT_NE(r.errors().find(c.message), std::string::npos) << c.what << ": " << r.errors();
    }
}

/* A symbol record without a type and without a location (a built-in the
 * shader never reads) stays out of the tables; the container is written. */
TEST(backend_qcf2_builder, a_typeless_symbol_without_location_stays_out_of_the_tables)
{
    BuilderRig r;
    r.stage(Fragment, 2);
    r.entry("main");
    r.symbol("v", 104, 0);
    KestrinSymbolMetadataBuilder b(*r.m.module);
    b.setName("gl_FragCoord", 12);
    b.setAddressSpace(104);
    // This address is what separates the symbol from the refused 'v' in the cases above: neither
    // has a type, but here there is no location that would need one.
    b.setAddress(0xFFFFFFFFu);
    b.setSize(16);
    const cmpbe_chunk_QCF2 *q = r.build();
    ASSERT_TRUE(q) << r.errors();
    ASSERT_TRUE(q->cfra);
    // Class 104 symbols are a fragment shader's sout, so both symbols would have been listed here;
    // "v" alone remains.
    EXPECT_EQ(names(q->cfra->cmmn.sout), std::vector<std::string>{ "v" });
}

/* The fragment descriptor's render targets: copied from the template, typed
 * by the bound outputs, return addresses from the labels once the code is
 * final; the template itself keeps its values. */
TEST(backend_qcf2_builder, return_labels_fill_the_fragment_descriptor)
{
    for (bool localStorage : { false, true }) {
        BuilderRig r;
        r.stage(Fragment, 2);
        cmpbe_chunk_EBIN *t = r.entry("main");
        // With 0x100 in the header flags the builder leaves the descriptor without render targets,
        // although the outputs and labels set below are the same in both rounds.
        if (localStorage)
            t->fsha.flags = 0x100;
        // Targets 0 and 2 are in use, each with type 1. The descriptor packs them, so target 2
        // takes slot 1, and the type checks below index by slot.
        const KestrinOutput outs[] = { { 0, 1 }, { 2, 1 } };
        ASSERT_TRUE(KestrinFunctionMetadata::create(r.m.llvm(), *r.m.module->getFunction("main"))
                        .setOutputs(outs, false));
        t->fnmd->nof_rt = 2;
        // Two slots, but just the first gets a label name; the empty second one must end up with
        // the address 0xFFFFFFFF.
        t->fnmd->ret_labels = r.make<cmpbe_chunk_STRI>(2);
        t->fnmd->ret_labels[0] = r.text("ret0");
        cmpbe_chunk_SYMB *color = r.symbol("color", 104, 0);
        // A type other than the 1 given to setOutputs(), so the check can tell that slot 1 took
        // its type from the bound symbol.
        color->type.tpge->scalar_type = (cmpbe_chunk_TPGE_scalar_type)3;
        r.renderTargetOutput("color", 2);

        // 48 bytes of code come before the label, so ret0 has to resolve to 48.
        r.rig.record("main", KESTRIN_RECORD_FUNCTION, 0, 48);
        r.rig.S->emitLabel(r.rig.sym("ret0"));
        r.rig.S->emitBytes(std::string(16, '\x22'));
        cmpbe_chunk_QCF2 *root = r.build();
        ASSERT_TRUE(root) << r.errors();
        // The tree built above is handed over and the streamer's own builder is taken away,
        // because the checks read the return addresses from this very root once Finish() has run.
        r.rig.LS().setContainerModel(root);
        r.rig.TS->setContainerBuilder(nullptr);
        r.rig.S->Finish();
        ASSERT_FALSE(r.rig.H.Ctx->hadError()) << r.errors();

        const cmpbe_chunk_SPDf &d = *root->cfra->cmmn.ebin[0].ktne->spdf;
        // The template's descriptor is read after Finish() to show that neither building nor
        // filling in the addresses wrote through to it.
        const cmpbe_chunk_SPDf &tpl = *t->ktne->spdf;
        EXPECT_NE(&d, &tpl);
        if (localStorage) {
            EXPECT_EQ(d.rt_count, 0u) << "local-storage writes keep no render targets";
            continue;
        }
        ASSERT_EQ(d.rt_count, 2u);
        EXPECT_EQ(d.return_addr[0], 48u);
        EXPECT_EQ(d.return_addr[1], 0xFFFFFFFFu) << "no label";
        EXPECT_EQ((uint32_t)d.type[0], 1u) << "nothing bound at 0";
        EXPECT_EQ((uint32_t)d.type[1], 3u) << "the output bound at 2";
        EXPECT_EQ(d.preload_fragment, 0x80u);
        EXPECT_EQ(tpl.return_addr[0], 0xFFFFFFFFu) << "the template is not written";
        EXPECT_EQ((uint32_t)tpl.type[1], 1u);
        EXPECT_EQ(tpl.preload_fragment, 0u);
    }
}

// First the recognizer alone, then its use: the same 128 bytes are dropped for variant 1 and kept
// for variant 0.
TEST(backend_qcf2_builder, the_empty_program_is_dropped_only_where_it_means_nothing)
{
    EXPECT_TRUE(kestrinIsEmptyProgram(emptyProgram().data(), 128));
    std::string zeroEleven = emptyProgram();
    // Byte 11 may differ from the usual head and the program still counts as empty.
    zeroEleven[11] = 0;
    EXPECT_TRUE(kestrinIsEmptyProgram(zeroEleven.data(), 128));
    std::string other = emptyProgram();
    other[12] = 1;
    EXPECT_FALSE(kestrinIsEmptyProgram(other.data(), 128));
    // The right bytes with a length one short of the full program do not match.
    EXPECT_FALSE(kestrinIsEmptyProgram(emptyProgram().data(), 127));

    for (uint32_t variant : { 0x1u, 0x0u }) {
        BuilderRig r;
        r.stage(Vertex, 2);
        r.entry("main")->fsha.variant = variant;
        cmpbe_chunk_QCF2 *root = r.build();
        ASSERT_TRUE(root) << r.errors();
        const std::string code = emptyProgram();
        // Calls the entry's code filler directly, with no code emitted through the streamer; it
        // writes into the objc of the tree just built.
        ASSERT_TRUE(r.rig.LS().CodeCallbacks[r.rig.sym("main")](code.data(), code.size()));
        const cmpbe_chunk_OBJC &objc = root->cver->cmmn.ebin[0].objc;
        if (variant) {
            EXPECT_EQ(objc.data, nullptr) << "an attribute variant without work has no code";
            EXPECT_EQ(objc.size, 0u);
        } else {
            ASSERT_EQ(objc.size, 128u) << "an ordinary shader keeps its bytes";
            EXPECT_EQ(std::string((const char *)objc.data, 128), code);
        }
    }
}

namespace {

/* A kernel module whose code holds a data word with its address and a
 * reference to its parameter's value. */
void kernelModule(BuilderRig &r)
{
    // The finished code is 8 bytes, the label "here", 24 more bytes, then the 8-byte word of "g"
    // at offset 32. That makes 40 bytes, which the container rounds up to 48.
    r.stage(Compute, 3);
    r.T->ccom->kern.name = r.text("k");
    // Feature 14 becomes the header flag 0x10000, which the container test reads back.
    r.entry("k", 1u << 14)->fsha.variant = 0xFFFFFFFFu;
    r.kernelArgs("k", { "n" });
    cmpbe_chunk_SYMB *p = r.symbol("kernel_param_0", 100, 0, 4);
    p->nof_rloc = 1;
    p->rloc = r.make<cmpbe_chunk_RLOC>();
    p->rloc[0] = { 0, 2, 0, 4 };
    p->flags = 0x20;

    MCContext &ctx = *r.rig.H.Ctx;
    r.rig.record("k", KESTRIN_RECORD_FUNCTION, 0, 8, { "g" });
    r.rig.S->emitLabel(r.rig.sym("here"));
    r.rig.S->emitBytes(std::string(24, '\x5A'));
    // The fixup belongs to "k", so its record is fetched while it is still the current one, before
    // "g" is recorded.
    KestrinSymbolRecord &k = *r.rig.LS().current();
    // The parameter has no definition in the code, so this reference can't be resolved here. It
    // comes out as a fixp entry on the parameter's symbol, with the offset 24 and the addend 0x30.
    k.Fixups.push_back({ MCFixup::create(24, KestrinMCExpr::create(r.rig.ref("kernel_param_0", 0x30), 2, 0, ctx),
                                         MCFixupKind(fixup_R_KESTRIN_LL28)),
                         16 });
    r.rig.record("g", KESTRIN_RECORD_GLOBAL, 16, 0);
    // An address is known only once the code is loaded. The word therefore holds the label's
    // offset, 8, and an ABS64 relocation at offset 32 is recorded for the loader.
    r.rig.S->emitValue(r.rig.ref("here"), 8);
}

/* The simulated device with a common context, where the driver's kernel
 * loader runs; the loaded kernel is released with it. */
struct DriverRig {
    cctx_context *cctx = nullptr;
    gles_binary_shader *shader = nullptr;
    DriverRig()
    {
        // The simulator has to be in place and reset before the context is created on top of it.
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
        cctx = cctx_create_default();
    }
    ~DriverRig()
    {
        // Teardown runs in reverse: the shader goes before the context it was loaded in, and the
        // platform operations are removed last because both releases may still need them.
        if (shader)
            gles_binary_shader_release(shader);
        if (cctx)
            cctx_release(cctx);
        base_platform_set_ops(nullptr);
    }
    uint32_t load(const std::string &bytes)
    {
        // Without a context the load reports ~0u, so a failed setup shows up at the caller's check
        // for GLES_BINARY_OK.
        return cctx ? gles_binary_shader_load(cctx, &shader, bytes.data(), nullptr, bytes.size()) : ~0u;
    }
};

} // namespace

// Follows one kernel the whole way: the streamer writes the container, the chunk reader shows the
// stored form, and the driver's loader shows what is done with it at load time.
TEST(backend_qcf2_builder, a_kernel_container_is_written_and_loads_in_the_driver)
{
    BuilderRig r;
    kernelModule(r);
    // No tree is built by hand here: endModule() leads to the container's construction from the
    // module, and Finish() writes it out with code and relocations.
    r.rig.TS->endModule(*r.m.module, *r.rig.H.TM);
    r.rig.S->Finish();
    ASSERT_FALSE(r.rig.H.Ctx->hadError()) << r.errors();
    const std::string bytes(r.rig.out.data(), r.rig.out.size());
    ASSERT_GE(bytes.size(), 4u);

    /* Read back: code, relocations and symbol references are in place. */
    qcf2fx::arena arena;
    cmpbe_chunk_stream in;
    cmpbe_chunk_read_stream_init(&in, qcf2fx::arena_malloc, qcf2fx::arena_free, nullptr, bytes.data(), bytes.size());
    // The read allocates from this arena, so it is set before the read starts. The tree in `back`
    // lives in the arena and is used down to the end of the test.
    in.user_data = &arena;
    cmpbe_chunk_QCF2 *back = nullptr;
    ASSERT_EQ(cmpbe_chunk_read_QCF2(&in, &back), CMPBE_CHUNK_OK);
    ASSERT_TRUE(back->ccom);
    const cmpbe_chunk_CMMN &cm = back->ccom->cmmn;
    ASSERT_EQ(cm.nof_ebin, 1u);
    const cmpbe_chunk_EBIN &e = cm.ebin[0];
    // The 40 bytes of code and data come padded to 48.
    ASSERT_EQ(e.objc.size, 48u);
    uint64_t word = 0;
    memcpy(&word, e.objc.data + 32, 8);
    EXPECT_EQ(word, 8u) << "the data word holds the code's offset";
    EXPECT_EQ(e.data_section_offset, 32u);
    ASSERT_TRUE(e.grel);
    ASSERT_EQ(e.grel->nof_global_relo, 1u);
    EXPECT_EQ(e.grel->relo[0].offset, 32u);
    EXPECT_EQ(e.grel->relo[0].kind, cmpbe_chunk_RELO_kind_ABS64);
    EXPECT_EQ(e.grel->relo[0].section_idx, 0u);
    EXPECT_EQ(e.fsha.flags, 0x10000u) << "a barrier";
    ASSERT_EQ(cm.suni.count, 1u);
    const cmpbe_chunk_SYMB &param = cm.suni.symb[0];
    ASSERT_EQ(param.nof_fixp, 1u);
    EXPECT_EQ(param.fixp[0].kind, 128u);
    EXPECT_EQ(param.fixp[0].offset, 24u);
    EXPECT_EQ(param.fixp[0].value, 0x30u);
    EXPECT_EQ(param.fixp[0].needs_high, 1u);
    EXPECT_EQ(cm.ubuf.count, 1u);

    /* The driver's loader takes it: the kernel's name and parameter, the
     * code uploaded with its relocation applied. */
    DriverRig driver;
    ASSERT_EQ(driver.load(bytes), GLES_BINARY_OK);
    const gles_binary_shader *shader = driver.shader;
    EXPECT_STREQ(shader->name, "k");
    ASSERT_EQ(shader->kernel_arg_count, 1u);
    EXPECT_STREQ(shader->kernel_args[0].name, "n");
    EXPECT_EQ(shader->symbols.count, 1u);
    EXPECT_EQ(shader->work_registers, 32u);
    cmem_mapping mapping = {};
    ASSERT_EQ(cmem_hmem_map(&driver.shader->code, &mapping), 0);
    uint64_t loaded = 0;
    memcpy(&loaded, static_cast<uint8_t *>(mapping.cpu) + 32, 8);
    // The stored word was 8, and the relocation added the address of the upload. It now points at
    // "here" in the loaded code.
    EXPECT_EQ(loaded, shader->shader_address + 8) << "the address word points into the uploaded code";
    // The comparison stops at 24 because the parameter reference sits there, and the code from
    // that point on may be patched by the loader.
    EXPECT_EQ(memcmp(mapping.cpu, e.objc.data, 24), 0);
    // The mapping is given back before the driver rig releases the shader whose code it covers.
    cmem_mapping_unmap(&mapping);
}

// Two paths are tried, one that can be written and one in a directory that doesn't exist; the
// build has to return a tree for both.
TEST(backend_qcf2_builder, the_yaml_dump_never_stops_the_compile)
{
    const std::string file = testing::TempDir() + "qcf2_builder_dump.yaml";
    for (const std::string &path : { file, testing::TempDir() + "no/such/dir/dump.yaml" }) {
        kestrinBackendOptions().PrintQCF2YAML = path;
        BuilderRig r;
        r.stage(Vertex, 2);
        r.entry("main");
        cmpbe_chunk_QCF2 *root = r.build();
        // The option is shared by the whole process. It is cleared before the assertion, which may
        // leave the test early, so that later tests don't write dumps.
        kestrinBackendOptions().PrintQCF2YAML = "";
        ASSERT_TRUE(root) << r.errors();
        if (path == file) {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            // rfind() with position 0 can match at the start alone, so this checks that the text
            // begins with the document header.
            EXPECT_EQ(text.str().rfind("---\nversion:", 0), 0u) << text.str();
            EXPECT_NE(text.str().find("cver:"), std::string::npos);
            remove(file.c_str());
        } else {
            EXPECT_NE(r.errors().find("Error writing QCF2 YAML!"), std::string::npos) << r.errors();
            EXPECT_FALSE(r.rig.H.Ctx->hadError()) << "a warning only";
        }
    }
}

/* The OpenCL bridge's own records for a kernel (root, function records,
 * parameter symbols with their type trees) build a container that the
 * driver's loader takes with its parameters. */
TEST(backend_qcf2_builder, the_opencl_bridge_records_build_a_loadable_kernel)
{
    BuilderRig r;
    LLVMContext &c = r.m.llvm();
    Module &module = *r.m.module;
    // Set before the symbols are made, since their sizes are taken from the layout: 8 bytes for
    // the pointer and 4 for the integer.
    module.setDataLayout("e-p:64:64-i64:64-n32:64");
    Type *global = PointerType::get(Type::getFloatTy(c), 1);
    Function *k = Function::Create(FunctionType::get(Type::getVoidTy(c), { global, Type::getInt32Ty(c) }, false),
                                   GlobalValue::ExternalLinkage, "k", &module);
    ReturnInst::Create(c, BasicBlock::Create(c, "entry", k));
    clcc_build_options options;
    options.kernel_name = "k";
    clcc_record_allocator records;
    // The records are made in the bridge's order of root, function, then symbols, and one
    // allocator serves them all. The tests' own stage() and entry() are not used here.
    ASSERT_TRUE(kestrin_create_root_records(module, options, records));
    ASSERT_TRUE(kestrin_create_function_records(module, k, records));
    MDNode *p0 = kestrin_create_symbol("kernel_param_0", global, module.getDataLayout(), nullptr, records, module);
    MDNode *p1 = kestrin_create_symbol("kernel_param_1", Type::getInt32Ty(c), module.getDataLayout(), nullptr,
                                       records, module);
    ASSERT_TRUE(p0 && p1);
    /* Where uniform allocation would place them. */
    auto *s0 = static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(p0));
    auto *s1 = static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(p1));
    s0->address = 0;
    s1->address = 8;
    // The bridge calls above are not relied on for the argument names; they are attached here, in
    // the order of the kernel_param_N symbols.
    r.kernelArgs("k", { "data", "count" });

    r.rig.record("k", KESTRIN_RECORD_FUNCTION, 0, 32);
    r.rig.TS->endModule(module, *r.rig.H.TM);
    r.rig.S->Finish();
    ASSERT_FALSE(r.rig.H.Ctx->hadError()) << r.errors();
    const std::string bytes(r.rig.out.data(), r.rig.out.size());

    DriverRig driver;
    ASSERT_EQ(driver.load(bytes), GLES_BINARY_OK);
    const gles_binary_shader *shader = driver.shader;
    EXPECT_STREQ(shader->name, "k");
    ASSERT_EQ(shader->kernel_arg_count, 2u);
    EXPECT_STREQ(shader->kernel_args[0].name, "data");
    EXPECT_STREQ(shader->kernel_args[1].name, "count");
    EXPECT_EQ(shader->kernel_args[0].flag, 1u) << "used";
    ASSERT_EQ(shader->uniform_buffer_count, 1u);
    EXPECT_EQ(shader->uniform_buffer_sizes[0], 16) << "8 + 4, rounded up to 16 by the loader";
}
