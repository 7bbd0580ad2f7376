/* The YAML view of container trees: the keys each block prints and leaves
 * out, the quoting of names, coded fields by name (or number), and text
 * that reads back into the tree it was written from. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <string>

#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/tests/llvmext_test_util.h"
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"

using namespace llvm;

namespace {

std::string yaml(const cmpbe_chunk_QCF2 &root)
{
    std::string text;
    raw_string_ostream os(text);
    kestrinWriteQCF2YAML(os, root);
    return os.str();
}

/* Writes, reads back and writes again: the same text. */
void expectRoundTrip(const cmpbe_chunk_QCF2 &root, const std::string &what)
{
    counted_pool pool;
    const std::string first = yaml(root);
    std::string error;
    cmpbe_chunk_QCF2 *back = kestrinReadQCF2YAML(first, pool.pool, error);
    ASSERT_TRUE(back) << what << ": " << error << "\n" << first;
    EXPECT_EQ(yaml(*back), first) << what;
}

cmpbe_chunk_STRI text(const char *s) { return { (uint32_t)strlen(s), (uint8_t *)const_cast<char *>(s) }; }

} // namespace

TEST(backend_qcf2_yaml, a_fragment_root_prints_its_blocks_in_order)
{
    cmpbe_chunk_TPGE vec4 = { (cmpbe_chunk_TPGE_scalar_type)1, 4, (cmpbe_chunk_TPGE_scalar_size)2,
                              (cmpbe_chunk_TPGE_precision)2, 0, (cmpbe_chunk_TPGE_aux_qualifier)0x11, 0 };
    cmpbe_chunk_SYMB symbols[2] = {};
    symbols[0].name = text("true");
    symbols[0].flags = 0x4 | 0x2;
    symbols[0].semantics = (cmpbe_chunk_SYMB_semantics)70;
    symbols[0].location = 0;
    symbols[0].binding = 0xFFFF;
    symbols[0].type.tpge = &vec4;
    symbols[1].name = text("gl_Position");
    symbols[1].semantics = (cmpbe_chunk_SYMB_semantics)28; /* no name: its number */
    uint8_t code[4] = { 1, 2, 3, 4 };
    uint32_t sizes[1] = { 28 };
    cmpbe_chunk_EBIN ebin = {};
    ebin.aux_idx = 0xFFFFFFFFu;
    ebin.fsha.nof_reg = 32;
    ebin.fsha.variant = (cmpbe_chunk_FSHA_variant)0x101;
    ebin.objc = { 4, code };
    cmpbe_chunk_STRI empty = {};
    ebin.entrypoint_name = &empty;
    cmpbe_chunk_QCF2 root = {};
    root.vehw = { (cmpbe_chunk_VEHW_core)11, 1, 0 };
    cmpbe_chunk_CFRA fragment = {};
    fragment.cmmn.vela.lang = (cmpbe_chunk_VELA_lang)2;
    fragment.cmmn.sout = { 2, symbols };
    fragment.cmmn.ubuf = { 1, sizes };
    fragment.cmmn.nof_ebin = 1;
    fragment.cmmn.ebin = &ebin;
    root.cfra = &fragment;

    const std::string expected = "---\n"
                                 "version:         0\n"
                                 "vehw:\n"
                                 "  core:            ZUNO_KQ1\n"
                                 "  major:           1\n"
                                 "  minor:           0\n"
                                 "cfra:\n"
                                 "  cmmn:\n"
                                 "    vela:\n"
                                 "      lang:            ESSL3\n"
                                 "    sout:\n"
                                 "      symb:\n"
                                 "        - name:            'true'\n"
                                 "          flags:           [ EXPLICIT_LOCATION, ACTIVE ]\n"
                                 "          semantics:       POSITION\n"
                                 "          address:         0\n"
                                 "          binding:         65535\n"
                                 "          location:        0\n"
                                 "          type:\n"
                                 "            tpge:\n"
                                 "              scalar_type:     FLOAT\n"
                                 "              vector_size:     4\n"
                                 "              scalar_size:     32\n"
                                 "              precision:       MEDIUMP\n"
                                 "              stride:          0\n"
                                 "              aux_qualifier:   [ interpolation_NONE, interpolation_SMOOTH, "
                                 "storage_CENTROID ]\n"
                                 "              component:       0\n"
                                 "        - name:            gl_Position\n"
                                 "          flags:           [  ]\n"
                                 "          semantics:       28\n"
                                 "          address:         0\n"
                                 "          binding:         0\n"
                                 "          location:        0\n"
                                 "    ubuf:\n"
                                 "      sizes:\n"
                                 "        - 28\n"
                                 "    ebin:\n"
                                 "      - rt_num:          0\n"
                                 "        aux_idx:         4294967295\n"
                                 "        data_section_offset: 0\n"
                                 "        fsha:\n"
                                 "          tls_size:        0\n"
                                 "          offset:          0\n"
                                 "          nof_reg:         32\n"
                                 "          nof_rmu:         0\n"
                                 "          flags:           [  ]\n"
                                 "          variant:         [ IS_ATTRIBUTE_VARIANT, IS_POSITION_VARIANT ]\n"
                                 "...\n";
    EXPECT_EQ(yaml(root), expected);
    expectRoundTrip(root, "fragment");
}

TEST(backend_qcf2_yaml, names_are_quoted_only_when_a_reader_could_mistake_them)
{
    struct Case {
        const char *name;
        bool quoted;
    };
    const Case cases[] = {
        { "gl_Position", false }, { "a.b-c/d^e,f g", false }, { "true", true },  { "FALSE", true },
        { "null", true },         { "~", true },             { "12", true },    { ".nan", true },
        { "0x1F", true },         { " lead", true },         { "trail ", true }, { ",comma", true },
        { "a:b", true },          { "it's", true },
    };
    for (const Case &c : cases) {
        cmpbe_chunk_QCF2 root = {};
        cmpbe_chunk_STRI variants = text(c.name);
        root.variants = &variants;
        const std::string out = yaml(root);
        const size_t at = out.find("variants:");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string value = out.substr(at + 9, out.find('\n', at) - at - 9);
        const std::string trimmed = value.substr(value.find_first_not_of(' '));
        EXPECT_EQ(trimmed[0] == '\'', c.quoted) << c.name << " printed as " << trimmed;
        expectRoundTrip(root, c.name);
    }
    cmpbe_chunk_QCF2 root = {};
    cmpbe_chunk_STRI empty = {};
    root.variants = &empty;
    EXPECT_EQ(yaml(root).find("variants"), std::string::npos) << "an empty string is left out";
}

TEST(backend_qcf2_yaml, every_fixture_reads_back_to_the_same_text)
{
    for (const qcf2fx::named &f : qcf2fx::all()) {
        qcf2fx::arena a;
        cmpbe_chunk_QCF2 *root = qcf2fx::read(a, f.bytes);
        ASSERT_TRUE(root) << f.name;
        const std::string text = yaml(*root);
        EXPECT_EQ(text.find("objc"), std::string::npos) << "code bytes are never printed";
        expectRoundTrip(*root, f.name);
    }
}

TEST(backend_qcf2_yaml, text_that_is_no_container_is_refused)
{
    const char *cases[] = {
        "",
        "version: [",
        "version: 0\nnot_a_key: 1\n",
        "vehw:\n  core: NOT_A_GPU\n  major: 0\n  minor: 0\n",
        "cfra:\n  cmmn:\n    vela:\n      lang: 7\n    ubuf:\n      sizes: [ x ]\n",
        "ccom:\n  cmmn:\n    ebin:\n      - fsha:\n          flags: [ NO_SUCH_FLAG ]\n",
    };
    for (const char *c : cases) {
        counted_pool pool;
        std::string error;
        cmpbe_chunk_QCF2 *root = kestrinReadQCF2YAML(c, pool.pool, error);
        if (!*c) {
            /* An empty document is an empty tree. */
            continue;
        }
        EXPECT_FALSE(root) << c;
        EXPECT_FALSE(error.empty()) << c;
    }
    std::string deep = "version: 0\nmomd: ";
    for (int i = 0; i < 100; ++i)
        deep += "[";
    counted_pool pool;
    std::string error;
    EXPECT_FALSE(kestrinReadQCF2YAML(deep, pool.pool, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

/* Damaged documents: every mutation of a fixture's text is either refused
 * with a message or read into a tree whose text reads back the same. */
TEST(backend_qcf2_yaml, damaged_text_is_refused_or_read_consistently)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : std::random_device()();
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    for (const qcf2fx::named &f : qcf2fx::all()) {
        qcf2fx::arena a;
        if (cmpbe_chunk_QCF2 *root = qcf2fx::read(a, f.bytes))
            texts.push_back(yaml(*root));
    }
    ASSERT_FALSE(texts.empty());
    const char alphabet[] = " \n-:[],'\"{}#&*!|>%@`0123456789abcXYZ_~.";
    for (int round = 0; round < 400; ++round) {
        std::string text = texts[random() % texts.size()];
        const int edits = 1 + (int)(random() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = alphabet[random() % (sizeof(alphabet) - 1)]; break;
            case 1: text.erase(at, 1 + random() % 8); break;
            default: text.insert(at, 1, alphabet[random() % (sizeof(alphabet) - 1)]); break;
            }
        }
        counted_pool pool;
        std::string error;
        cmpbe_chunk_QCF2 *root = kestrinReadQCF2YAML(text, pool.pool, error);
        if (!root) {
            EXPECT_FALSE(error.empty()) << "seed " << seed << " round " << round;
            continue;
        }
        const std::string first = yaml(*root);
        cmpbe_chunk_QCF2 *again = kestrinReadQCF2YAML(first, pool.pool, error);
        ASSERT_TRUE(again) << "seed " << seed << " round " << round << ": " << error << "\n" << first;
        EXPECT_EQ(yaml(*again), first) << "seed " << seed << " round " << round;
    }
}

/* The seeds of the reader's fuzz target are documents as the writer prints
 * them: each reads and prints back to itself. */
TEST(backend_qcf2_yaml, the_seed_documents_are_what_the_writer_prints)
{
    for (const char *name : { "fragment.yaml", "kernel.yaml" }) {
        std::ifstream in(std::string(ZUNO_QCF2_YAML_SEEDS) + "/" + name);
        ASSERT_TRUE(in) << name;
        std::stringstream text;
        text << in.rdbuf();
        counted_pool pool;
        std::string error;
        cmpbe_chunk_QCF2 *root = kestrinReadQCF2YAML(text.str(), pool.pool, error);
        ASSERT_TRUE(root) << name << ": " << error;
        EXPECT_EQ(yaml(*root), text.str()) << name;
    }
}
