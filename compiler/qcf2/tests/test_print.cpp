/* The container printer: the build-time round trip through compiled source,
 * the text's frame and object shapes, string-literal escapes checked against
 * a reference decoder, and the output buffer's growth and failure. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/qcf2/src/zuno_qcf2_priv.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "compiler/qcf2/tests/printed_fixtures.h"

using qcf2fx::arena;

namespace {

/* A heap stream that records its allocations and reports, and can be told
 * to refuse allocations from a given one on. */
struct printer {
    std::vector<size_t> sizes;
    std::vector<std::pair<int, std::string>> errors;
    size_t fail_from = SIZE_MAX;
    cmpbe_chunk_stream s = {};

    static void *do_malloc(void *user, size_t size)
    {
        printer *p = static_cast<printer *>(user);
        if (p->sizes.size() >= p->fail_from)
            return nullptr;
        p->sizes.push_back(size);
        return malloc(size);
    }
    static void do_free(void *, void *ptr) { free(ptr); }
    static void do_error(cmpbe_chunk_stream *s, int code, const char *message)
    {
        static_cast<printer *>(s->user_data)->errors.emplace_back(code, message);
    }
    printer()
    {
        s.user_data = this;
        EXPECT_EQ(cmpbe_chunk_stream_init(&s, do_malloc, do_free, do_error), 0);
    }
    ~printer() { cmpbe_chunk_stream_destroy(&s); }
    std::string text() const { return std::string(reinterpret_cast<const char *>(s.data), s.available); }
    std::string print(const cmpbe_chunk_QCF2 *root)
    {
        EXPECT_EQ(cmpbe_chunk_print_QCF2(&s, root), 0);
        return text();
    }
};

std::string hex(const void *p)
{
    char buf[24];
    snprintf(buf, sizeof(buf), "%zx", static_cast<size_t>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

/* Decodes the body of a C string literal as the compiler does: an \x escape
 * takes every hexadecimal digit after it, and "" joins two literals. */
bool decode_literal(const std::string &body, std::vector<uint8_t> *out)
{
    for (size_t i = 0; i < body.size();) {
        if (body.compare(i, 2, "\"\"") == 0) {
            i += 2;
        } else if (body.compare(i, 2, "\\x") == 0) {
            i += 2;
            unsigned v = 0;
            size_t digits = 0;
            while (i < body.size() && isxdigit(static_cast<unsigned char>(body[i]))) {
                v = v * 16 + static_cast<unsigned>(strtoul(body.substr(i, 1).c_str(), nullptr, 16));
                ++i;
                ++digits;
            }
            if (digits == 0 || v > 255)
                return false;
            out->push_back(static_cast<uint8_t>(v));
        } else {
            const unsigned char c = static_cast<unsigned char>(body[i]);
            if (c < 32 || c >= 127 || c == '"' || c == '\\' || c == '?')
                return false; /* the compiler would read these otherwise, or not at all */
            out->push_back(c);
            ++i;
        }
    }
    return true;
}

std::vector<uint8_t> fixture(const char *name)
{
    for (const qcf2fx::named &f : qcf2fx::all())
        if (f.name == name)
            return f.bytes;
    ADD_FAILURE() << "no fixture " << name;
    return {};
}

std::string literal_body(const std::vector<uint8_t> &bytes)
{
    printer p;
    EXPECT_EQ(cmpbe_chunkp_print_bytes(&p.s, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    return p.text();
}

} // namespace

/* ---- the round trip through compiled source ---- */

TEST(qcf2_print, printed_fixtures_compile_back_to_the_same_containers)
{
    std::vector<qcf2fx::named> fixtures = qcf2fx::all();
    /* Every fixture is printed at build time, so every block kind is covered. */
    ASSERT_EQ(qcf2_printed_fixture_count, fixtures.size());
    for (size_t i = 0; i < qcf2_printed_fixture_count; ++i) {
        const qcf2_printed_fixture &printed = qcf2_printed_fixtures[i];
        const qcf2fx::named *original = nullptr;
        for (const qcf2fx::named &f : fixtures)
            if (f.name == printed.name)
                original = &f;
        ASSERT_NE(original, nullptr) << printed.name;
        EXPECT_EQ(qcf2fx::write(printed.root), original->bytes) << printed.name;
    }
}

extern "C" const cmpbe_chunk_QCF2 *qcf2_printed_trigraphs_c11(void);
const cmpbe_chunk_QCF2 *qcf2_printed_trigraphs_cxx14();

TEST(qcf2_print, payloads_survive_compilers_that_read_trigraphs)
{
    /* The same printout compiled as ISO C11 and as C++14, where "??=" would
     * become "#" (and so on) if the printer let two question marks meet. */
    const std::vector<uint8_t> original = fixture("trigraphs");
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(qcf2fx::write(qcf2_printed_trigraphs_c11()), original);
    EXPECT_EQ(qcf2fx::write(qcf2_printed_trigraphs_cxx14()), original);
}

/* ---- the text ---- */

TEST(qcf2_print, every_printout_is_framed_and_a_multiple_of_4_long)
{
    static const char prologue[] = "#if defined(__GNUC__)\n#pragma GCC diagnostic push\n"
                                   "#pragma GCC diagnostic ignored \"-Wpedantic\"\n#endif\n";
    static const char epilogue[] = "#if defined(__GNUC__)\n#pragma GCC diagnostic pop\n#endif\n";
    ASSERT_EQ(strlen(epilogue), 56u);
    for (const qcf2fx::named &f : qcf2fx::all()) {
        arena a;
        cmpbe_chunk_QCF2 *root = qcf2fx::read(a, f.bytes);
        ASSERT_NE(root, nullptr) << f.name;
        printer p;
        std::string text = p.print(root);
        EXPECT_EQ(text.size() % 4, 0u) << f.name;
        EXPECT_EQ(text.compare(0, strlen(prologue), prologue), 0) << f.name;
        ASSERT_GE(text.size(), strlen(epilogue));
        EXPECT_EQ(text.substr(text.size() - strlen(epilogue)), epilogue) << f.name;
        EXPECT_EQ(p.s.data[p.s.available], 0) << "NUL after the text";
        /* The root comes last, once, and is neither static nor const. */
        size_t root_at = text.find("\ncmpbe_chunk_QCF2 QCF2 =\n{\n\t.version = 28,\n");
        ASSERT_NE(root_at, std::string::npos) << f.name;
        EXPECT_EQ(text.find("static", root_at), std::string::npos) << f.name;
        EXPECT_TRUE(p.errors.empty());
        /* Every object has a name of its own. */
        std::set<std::string> names;
        for (size_t at = text.find("static "); at != std::string::npos; at = text.find("\nstatic ", at + 1)) {
            size_t end = text.find_first_of("[=", at);
            size_t begin = text.rfind(' ', text.find_last_not_of(' ', end - 1)) + 1;
            std::string name = text.substr(begin, text.find_last_not_of(' ', end - 1) + 1 - begin);
            EXPECT_TRUE(names.insert(name).second) << f.name << ": " << name;
        }
        EXPECT_GT(names.size(), 3u);
    }
}

TEST(qcf2_print, object_shapes)
{
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
    root->vehw.major = -1;
    root->version = 7; /* the root prints the format's version whatever it holds */
    root->variants = a.make<cmpbe_chunk_STRI>();
    *root->variants = a.stri("");
    cmpbe_chunk_CMMN &c = root->cver->cmmn;
    c.ubuf.count = 2;
    c.ubuf.sizes = a.make<u32>(2);
    c.ubuf.sizes[0] = 16;
    c.ubuf.sizes[1] = 64;
    c.nof_ebin = 1;
    c.ebin = a.make<cmpbe_chunk_EBIN>();
    c.ebin->objc.size = 4;
    c.ebin->objc.data = a.make<u8>(4);
    memcpy(c.ebin->objc.data, "\x01" "7/a", 4);

    printer p;
    std::string text = p.print(root);
    const std::string v = hex(&root->vehw);
    EXPECT_NE(text.find("static const cmpbe_chunk_VEHW VEHW_" + v + " =\n{\n"
                        "\t.core = (cmpbe_chunk_VEHW_core) 0xb,\n"
                        "\t.major = (s32) 0xffffffff,\n"
                        "\t.minor = (s32) 0x1,\n};\n"),
              std::string::npos);
    /* An empty string: an empty literal and size 0. */
    const std::string s = hex(root->variants);
    EXPECT_NE(text.find("static const u8 b_" + s + "[] = \"\";\nstatic const cmpbe_chunk_STRI STRI_" + s +
                        " = { .size = 0, .data = (u8*)b_" + s + " };\n"),
              std::string::npos);
    EXPECT_NE(text.find("\t.variants = (cmpbe_chunk_STRI*)&STRI_" + s + ",\n"), std::string::npos);
    /* A scalar array, and the array of blocks after its elements. */
    const std::string d = hex(c.ubuf.sizes);
    EXPECT_NE(text.find("static u32 d_" + d + "[2] = { 0x10, 0x40 };\n"), std::string::npos);
    EXPECT_NE(text.find("\t.sizes = (u32*) d_" + d + ",\n"), std::string::npos);
    const std::string e = hex(c.ebin);
    size_t element = text.find("static const cmpbe_chunk_EBIN EBIN_" + e + " =\n");
    size_t array = text.find("static cmpbe_chunk_EBIN a_" + e + "[1] = { EBIN_" + e + ", };\n");
    ASSERT_NE(element, std::string::npos);
    ASSERT_NE(array, std::string::npos);
    EXPECT_LT(element, array);
    EXPECT_NE(text.find("\t.ebin = a_" + e + ",\n"), std::string::npos);
    /* The payload's bytes: an escape, a digit that must not extend it, an
     * escaped slash and a letter that must not extend that; the embedded record is named by its own address. */
    const std::string o = hex(&c.ebin->objc);
    EXPECT_NE(text.find("static const u8 b_" + o + "[] = \"\\x01\"\"7\\x2f\"\"a\";\n"
                        "static const cmpbe_chunk_OBJC OBJC_" + o + " = { .size = 4, .data = (u8*)b_" + o + " };\n"),
              std::string::npos);
    EXPECT_NE(text.find("\t.objc = OBJC_" + o + ",\n"), std::string::npos);
    /* Empty arrays: their count, and NULL. */
    EXPECT_NE(text.find("\t.count = (u32) 0x0,\n\t.symb = NULL,\n"), std::string::npos);
    EXPECT_NE(text.find("\t.nof_rloc = (u32) 0x0,\n"), std::string::npos);
    EXPECT_NE(text.find("\t.rloc = NULL,\n"), std::string::npos);
    EXPECT_NE(text.find("\t.version = 28,\n"), std::string::npos);
}

TEST(qcf2_print, missing_union_members_print_null)
{
    /* Neither tree is one the writer accepts; the printer prints it as it is. */
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
    cmpbe_chunk_SYMB *sym = a.make<cmpbe_chunk_SYMB>();
    sym->name = a.stri("x");
    root->cver->cmmn.sinp.count = 1;
    root->cver->cmmn.sinp.symb = sym;
    printer p;
    std::string text = p.print(root);
    std::string nulls;
    for (const char *m : { "tpac", "tpar", "tpge", "tpib", "tpma", "tppo", "tpqu", "tppr", "tppw", "tpsa", "tpst" })
        nulls += std::string("\t.") + m + " = NULL,\n";
    EXPECT_NE(text.find("static const cmpbe_chunk_TYPE TYPE_" + hex(&sym->type) + " =\n{\n" + nulls + "};\n"),
              std::string::npos);

    root->cver = nullptr;
    printer q;
    text = q.print(root);
    EXPECT_NE(text.find("\t.vehw = VEHW_" + hex(&root->vehw) + ",\n\t.cble = NULL,\n\t.ccom = NULL,\n\t.cfra = NULL,\n"
                        "\t.cver = NULL,\n\t.ctsc = NULL,\n\t.ctse = NULL,\n\t.cgeo = NULL,\n"),
              std::string::npos);
    EXPECT_EQ(text.find("CVER"), std::string::npos);
}

struct escape_case {
    std::vector<uint8_t> in;
    const char *out;
};

TEST(qcf2_print, string_literal_escapes)
{
    static const escape_case cases[] = {
        { { 0x01, '7' }, "\\x01\"\"7" },
        { { '"', '/', '\\' }, "\\x22\\x2f\\x5c" },
        { { 0x7f, 'b', 'g' }, "\\x7f\"\"bg" },
        { { 0x80, 'g', 'F' }, "\\x80gF" },
        { { 0x00, 'A', 'A' }, "\\x00\"\"AA" },
        { { 'm', 'a', 'i', 'n' }, "main" },
        { { '?', '?', '=', '?', 'a' }, "\\x3f\\x3f=\\x3f\"\"a" }, /* no trigraph can form */
        { { 0xff, '\n', 0x1f, ' ', '~' }, "\\xff\\x0a\\x1f ~" },
    };
    for (const escape_case &c : cases)
        EXPECT_EQ(literal_body(c.in), c.out);
}

TEST(qcf2_print, string_literals_decode_to_their_bytes)
{
    /* Random payloads, biased towards escapes followed by digits. */
    std::mt19937 rng(1234);
    const char pool[] = "0123456789abcdefABCDEFxg\"/\\ ?=(";
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> bytes(rng() % 64);
        for (uint8_t &b : bytes)
            b = rng() % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(pool[rng() % (sizeof(pool) - 1)]);
        std::vector<uint8_t> decoded;
        std::string body = literal_body(bytes);
        ASSERT_TRUE(decode_literal(body, &decoded)) << body;
        ASSERT_EQ(decoded, bytes) << body;
        EXPECT_EQ(body.find("/*"), std::string::npos);
    }
}

/* ---- the buffer ---- */

TEST(qcf2_print, buffer_grows_by_four_before_each_piece_needs_it)
{
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::read(a, fixture("vertex"));
    ASSERT_NE(root, nullptr);
    printer p;
    std::string text = p.print(root);
    ASSERT_GT(text.size(), 16384u);
    /* 256 at init, 1024 before the first piece, then four times each time. */
    ASSERT_GE(p.sizes.size(), 5u);
    EXPECT_EQ(p.sizes[0], 256u);
    EXPECT_EQ(p.sizes[1], 1024u);
    EXPECT_EQ(p.sizes[2], 4096u);
    EXPECT_EQ(p.sizes[3], 16384u);
    EXPECT_GE(p.s.allocated - p.s.available, 1u) << "room for the NUL";
}

TEST(qcf2_print, failed_growth_stops_the_printout)
{
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::read(a, fixture("vertex"));
    ASSERT_NE(root, nullptr);
    for (size_t fail_from : { 1u, 2u, 3u, 4u }) {
        printer p;
        p.fail_from = fail_from;
        EXPECT_EQ(cmpbe_chunk_print_QCF2(&p.s, root), 2);
        ASSERT_EQ(p.errors.size(), 1u);
        EXPECT_EQ(p.errors[0], std::make_pair(2, std::string("Could not expand memory buffer")));
        /* What was printed before stays, and ends where a piece ended. */
        EXPECT_EQ(p.s.available, p.s.position);
        EXPECT_LT(p.s.available, p.s.allocated);
    }
}

TEST(qcf2_print_death, pieces_are_bounded)
{
    printer p;
    std::string long_piece(1024, 'x');
    EXPECT_DEATH((void)stream_printf(&p.s, "%s", long_piece.c_str()), "Line too long");
}
