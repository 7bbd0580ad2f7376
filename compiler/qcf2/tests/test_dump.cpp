/* The dotted text dump: the lines of each item kind, name tables, the
 * writer's checks before printing, payload numbering and the key path. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "compiler/qcf2/zuno_qcf2.h"

using qcf2fx::arena;

namespace {

// Dumps container trees built in an arena, or read from fixture bytes, and compares the text, the
// reports and the payloads with what is expected. A collector object installs itself as the
// dumper's user data, so the callbacks append to it while the dump runs and the tests inspect it
// afterwards. Most checks look at the lines below one key path, or at the end of the text where a
// refused dump stopped. The payload counter is global to the process and moves on with each
// payload, so tests compare against a value read beforehand. The dumper's key path is heap memory
// that must be back in its starting state after a run.
struct payload_seen {
    std::vector<uint8_t> bytes;
    uint32_t number;
};

/* A dump into a string, with its reports and payloads. */
struct dump {
    // Zeroed, so the key path starts as null with length 0 and the printed keys begin at the root
    // name.
    cmpbe_chunk_dumper d = {};
    std::string text;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<payload_seen> payloads;

    // The callbacks are plain function pointers and cannot capture anything, so they find their
    // collector through user_data.
    static dump *of(cmpbe_chunk_dumper *d) { return static_cast<dump *>(d->user_data); }
    dump()
    {
        // Ties the dumper to this object's address: use a collector where it was declared, since a
        // copy's callbacks would still fill the first one and both destructors would free the same
        // path.
        d.user_data = this;
        // Reports are collected rather than failing the test, so a test can require none or
        // exactly one.
        d.report_error = [](cmpbe_chunk_dumper *c, int code, const char *m) { of(c)->errors.emplace_back(code, m); };
        // The text arrives in pieces of a given length, so it is appended by count and not as a
        // terminated string.
        d.emit = [](cmpbe_chunk_dumper *c, const char *b, size_t n) { of(c)->text.append(b, n); };
        d.emit_payload = [](cmpbe_chunk_dumper *c, const uint8_t *b, uint32_t n, uint32_t number) {
            /* The line's number is printed before the payload is handed out. */
            EXPECT_NE(of(c)->text.rfind(" " + std::to_string(number)), std::string::npos);
            // The bytes are copied, so they can be compared after the dump without relying on the
            // buffer passed to the callback.
            of(c)->payloads.push_back({ std::vector<uint8_t>(b, b + n), number });
        };
    }
    // Needed when a caller set its own path before the run; after a dump that started without one
    // the pointer is null and this does nothing.
    ~dump() { free(d.path); }
    // Returns the dump's own code: 0 when the whole tree was printed, 3 when a check refused it.
    // The name is the first key and carries its leading dot.
    int run(const cmpbe_chunk_QCF2 *root, const char *name = ".qcf2")
    {
        return cmpbe_chunk_dump_QCF2(&d, root, name);
    }
    /* The lines under `prefix`, with the prefix removed. */
    std::string under(const std::string &prefix) const
    {
        // A line counts only if the prefix ends at a key boundary: ".qcf2.vehw" takes
        // ".qcf2.vehw.core ZUNO_KQ1" and leaves ".core ZUNO_KQ1", but would pass over a key such
        // as ".qcf2.vehwx". The block's own start and stop lines come out as " start" and " stop".
        std::istringstream in(text);
        std::string line, out;
        while (std::getline(in, line))
            if (line.compare(0, prefix.size(), prefix) == 0 &&
                (line.size() == prefix.size() || line[prefix.size()] == '.' || line[prefix.size()] == ' '))
                out += line.substr(prefix.size()) + "\n";
        return out;
    }
};

/* A vertex container's one executable, empty. */
cmpbe_chunk_EBIN *one_ebin(arena &a, cmpbe_chunk_QCF2 *r)
{
    // Count and array go together, since the count says how many elements are read through the
    // pointer. The tree must still have its vertex stage, because r->cver is used unchecked.
    r->cver->cmmn.nof_ebin = 1;
    r->cver->cmmn.ebin = a.make<cmpbe_chunk_EBIN>();
    return r->cver->cmmn.ebin;
}

} // namespace

/* The counter is never reset, so the check runs in a process of its own,
 * re-executed from the start, whatever dumps ran before it in this one. */
TEST(qcf2_dump, payload_numbers_start_at_231)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed EXPECT in the child process is not seen by the parent, so the result is turned into
    // the exit code that the parent checks.
    auto in_a_fresh_process = [] {
        EXPECT_EQ(cmpbe_chunk_dump_payload_index, 231u);
        // _exit does not flush stdio buffers, so a failure message could be lost without this.
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST(qcf2_dump, vertex_container_head)
{
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
    root->vehw.core = 11;
    root->cver->cmmn.vela.lang = 2;
    dump out;
    ASSERT_EQ(out.run(root), 0);
    static const char head[] = ".qcf2 start\n"
                               ".qcf2.version 28\n"
                               ".qcf2.vehw start\n"
                               ".qcf2.vehw.core ZUNO_KQ1\n"
                               ".qcf2.vehw.major 0\n"
                               ".qcf2.vehw.minor 1\n"
                               ".qcf2.vehw stop\n"
                               ".qcf2.cver start\n"
                               ".qcf2.cver.cmmn start\n"
                               ".qcf2.cver.cmmn.vela start\n"
                               ".qcf2.cver.cmmn.vela.lang ESSL3\n"
                               ".qcf2.cver.cmmn.vela stop\n"
                               ".qcf2.cver.cmmn.sinp start\n"
                               ".qcf2.cver.cmmn.sinp.count 0\n"
                               ".qcf2.cver.cmmn.sinp stop\n";
    // Only the beginning is compared here; the rest of the cmmn block lies between this text and
    // the closing lines checked next.
    EXPECT_EQ(out.text.compare(0, strlen(head), head), 0) << out.text;
    static const char tail[] = ".qcf2.cver.cmmn stop\n.qcf2.cver stop\n.qcf2 stop\n";
    EXPECT_EQ(out.text.substr(out.text.size() - strlen(tail)), tail);
    EXPECT_TRUE(out.errors.empty());
    // Each key added on the way down is removed again, and removing the last one leaves a null
    // pointer rather than an empty string.
    EXPECT_EQ(out.d.path, nullptr);
    EXPECT_EQ(out.d.path_length, 0u);
}

TEST(qcf2_dump, payloads_are_numbered_across_dumps)
{
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
    cmpbe_chunk_EBIN *e = one_ebin(a, root);
    e->objc.size = 256;
    e->objc.data = a.make<u8>(256);
    // A mark in the last byte makes the comparison below fail if the payload is cut short.
    e->objc.data[255] = 0x5a;
    e->dbug = a.make<cmpbe_chunk_DBUG>();
    e->dbug->size = 4;
    e->dbug->data = a.make<u8>(4);

    // Read now instead of assuming 231, because other dumps in this process may already have taken
    // numbers.
    const uint32_t first = cmpbe_chunk_dump_payload_index;
    dump one;
    ASSERT_EQ(one.run(root), 0);
    /* DBUG comes before OBJC in the executable. */
    EXPECT_EQ(one.under(".qcf2.cver.cmmn.ebin.objc"), " start\n 256 " + std::to_string(first + 1) + "\n stop\n");
    EXPECT_EQ(one.under(".qcf2.cver.cmmn.ebin.dbug"), " start\n 4 " + std::to_string(first) + "\n stop\n");
    ASSERT_EQ(one.payloads.size(), 2u);
    EXPECT_EQ(one.payloads[0].number, first);
    EXPECT_EQ(one.payloads[1].number, first + 1);
    EXPECT_EQ(one.payloads[1].bytes, std::vector<uint8_t>(e->objc.data, e->objc.data + 256));

    // A new collector and dumper, yet the numbering goes on: the first run took first and first +
    // 1, this one takes first + 2 and first + 3, which leaves the counter at first + 4.
    dump two;
    ASSERT_EQ(two.run(root), 0);
    ASSERT_EQ(two.payloads.size(), 2u);
    EXPECT_EQ(two.payloads[0].number, first + 2);
    EXPECT_EQ(cmpbe_chunk_dump_payload_index, first + 4);
}

TEST(qcf2_dump, types_strings_and_arrays)
{
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
    cmpbe_chunk_SYMB *sym = a.make<cmpbe_chunk_SYMB>();
    sym->name = a.stri("main");
    sym->semantics = cmpbe_chunk_SYMB_semantics_FRAG_COLOR;
    sym->flags = cmpbe_chunk_symbol_flags_ACTIVE;
    // A type is a set of member pointers of which exactly one may be set; the pointed type below
    // follows the same rule.
    sym->type.tppo = a.make<cmpbe_chunk_TPPO>();
    // The stored value is an index, not a width: 0 prints as 8, 2 as 32 and 3 as 64.
    sym->type.tppo->scalar_size = 2;
    sym->type.tppo->address_space = 1;
    sym->type.tppo->pointed_type.tpqu = a.make<cmpbe_chunk_TPQU>();
    sym->type.tppo->pointed_type.tpqu->scalar_size = 2;
    root->cver->cmmn.sout.count = 1;
    root->cver->cmmn.sout.symb = sym;
    root->cver->cmmn.ubuf.count = 2;
    root->cver->cmmn.ubuf.sizes = a.make<u32>(2);
    root->cver->cmmn.ubuf.sizes[0] = 16;
    root->cver->cmmn.ubuf.sizes[1] = 64;

    dump out;
    ASSERT_EQ(out.run(root), 0);
    // Each nested type adds two levels to the key, one for the type and one for its member, and
    // both get their own start and stop lines.
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.sout.symb.type"), " start\n"
                                                           ".tppo start\n"
                                                           ".tppo.scalar_size 32\n"
                                                           ".tppo.address_space GLOBAL\n"
                                                           ".tppo.pointed_type start\n"
                                                           ".tppo.pointed_type.tpqu start\n"
                                                           ".tppo.pointed_type.tpqu.scalar_size 32\n"
                                                           ".tppo.pointed_type.tpqu stop\n"
                                                           ".tppo.pointed_type stop\n"
                                                           ".tppo stop\n"
                                                           " stop\n");
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.sout.symb.name"), " start\n main\n stop\n");
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.sout.symb.semantics"), " FRAG_COLOR\n");
    // Symbol flags are printed as a number, not by name, although a name table for them exists.
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.sout.symb.flags"), " 4\n");
    // An array of plain values repeats the same key once per element, with no index.
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.ubuf"), " start\n.count 2\n.sizes 16\n.sizes 64\n stop\n");
    /* Arrays of blocks: the count line, then no element for count 0. */
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.sout.symb.nof_rloc"), " 0\n");
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.sout.symb.rloc"), "");
}

TEST(qcf2_dump, empty_embedded_string)
{
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
    cmpbe_chunk_FNMD *f = one_ebin(a, root)->fnmd = a.make<cmpbe_chunk_FNMD>();
    f->late_codegen = a.stri("x");
    dump out;
    ASSERT_EQ(out.run(root), 0);
    // pilot_name is embedded and not a pointer, so it cannot be absent: with no text it still
    // prints its three lines, the middle one being the key and a single blank.
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.ebin.fnmd.pilot_name"), " start\n \n stop\n");
    EXPECT_EQ(out.under(".qcf2.cver.cmmn.ebin.fnmd.late_codegen"), " start\n x\n stop\n");
}

// Each case sets both fields but looks for one line only, so the other field just has to be
// acceptable.
struct value_case {
    int32_t major;
    uint32_t core;
    const char *line;
};

TEST(qcf2_dump, values_and_names)
{
    // The signed major is printed as an unsigned 32-bit number, so -1 becomes 4294967295. A core
    // within the limit but without a name prints INVALID and the dump still succeeds; 20 is
    // accepted here, while 21 is refused in the table of refusals below.
    static const value_case cases[] = {
        { -1, 11, ".qcf2.vehw.major 4294967295\n" },
        { 2, 3, ".qcf2.vehw.core INVALID\n" },
        { 2, 0, ".qcf2.vehw.core INVALID\n" },
        { 2, 20, ".qcf2.vehw.core ZUNO_KQ10\n" },
        { 2, 5, ".qcf2.vehw.core ZUNO_PQ3\n" },
    };
    for (const value_case &c : cases) {
        arena a;
        cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
        root->vehw.major = c.major;
        root->vehw.core = c.core;
        dump out;
        ASSERT_EQ(out.run(root), 0);
        // The line break at the end of the expected text makes the whole value match, as a shorter
        // name can be the start of a longer one (ZUNO_KQ1 and ZUNO_KQ10).
        EXPECT_NE(out.text.find(c.line), std::string::npos) << c.line;
    }
}

TEST(qcf2_dump, every_fixture_dumps_balanced_lines)
{
    for (const qcf2fx::named &f : qcf2fx::all()) {
        arena a;
        cmpbe_chunk_QCF2 *root = qcf2fx::read(a, f.bytes);
        ASSERT_NE(root, nullptr);
        dump out;
        ASSERT_EQ(out.run(root), 0) << f.name;
        std::istringstream in(out.text);
        std::string line;
        // Paths of the blocks that are started but not yet stopped, innermost last.
        std::vector<std::string> open;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] != '.')
                continue; /* the rest of a multi-line string (shader source) */
            ASSERT_EQ(line.compare(0, 5, ".qcf2"), 0) << line;
            size_t blank = line.find(' ');
            ASSERT_NE(blank, std::string::npos) << line;
            // Split at the first blank only, because a value may contain blanks itself.
            std::string path = line.substr(0, blank), rest = line.substr(blank + 1);
            if (rest == "start") {
                open.push_back(path);
            } else if (rest == "stop") {
                ASSERT_FALSE(open.empty());
                // Blocks must close in reverse order, so a stop has to name the innermost open
                // path.
                EXPECT_EQ(open.back(), path);
                open.pop_back();
            } else {
                ASSERT_FALSE(open.empty()) << line;
                // A value's key must begin with the innermost open path. It may also equal it:
                // strings and payloads print their content under the block's own key.
                EXPECT_EQ(path.compare(0, open.back().size(), open.back()), 0) << line;
            }
        }
        EXPECT_TRUE(open.empty()) << f.name;
        EXPECT_EQ(out.d.path, nullptr);
    }
}

/* ---- the writer's checks ---- */

struct refusal {
    const char *what;
    // A function pointer, so the lambdas in the table must not capture; everything they need comes
    // from the arena and the tree.
    void (*spoil)(arena &, cmpbe_chunk_QCF2 *);
    const char *message;
    const char *last_line; /* the dump's last line before it stopped */
    /* Whether the writer reaches its own check: it sizes a block before
     * writing it, and sizing a type without a member ends the process. */
    bool writer_checks = true;
};

// Each row breaks one rule in a tree that is otherwise accepted, so exactly one report is
// expected. The last lines show where the check sits: a value is checked before its own line is
// printed (core 21 stops right after ".qcf2.vehw start"), and a union is checked after the start
// line of its block.
static const refusal refusals[] = {
    { "core 21", [](arena &, cmpbe_chunk_QCF2 *r) { r->vehw.core = 21; },
      "Trying to write a value larger than VEHW_core_MAX_VALUE_ALLOWED for 'core'", ".qcf2.vehw start" },
    { "two stages", [](arena &a, cmpbe_chunk_QCF2 *r) { r->cfra = a.make<cmpbe_chunk_CFRA>(); },
      "Union 'block_qcf2' has more than one field set", ".qcf2 start" },
    { "no stage", [](arena &, cmpbe_chunk_QCF2 *r) { r->cver = nullptr; },
      "Union 'block_qcf2' has no set block", ".qcf2 start" },
    { "type without member",
      [](arena &a, cmpbe_chunk_QCF2 *r) {
          r->cver->cmmn.sinp.count = 1;
          r->cver->cmmn.sinp.symb = a.make<cmpbe_chunk_SYMB>();
      },
      "Union 'block_type' has no set block", ".qcf2.cver.cmmn.sinp.symb.type start", false },
    { "descriptor with two members",
      [](arena &a, cmpbe_chunk_QCF2 *r) {
          // Two members set still lets the block be sized, so unlike the row above this one does
          // reach the writer's check.
          cmpbe_chunk_EBIN *e = one_ebin(a, r);
          e->ktne = a.make<cmpbe_chunk_KTNE>();
          e->ktne->spdb = a.make<cmpbe_chunk_SPDb>();
          e->ktne->spdv = a.make<cmpbe_chunk_SPDv>();
      },
      "Union 'block_ktne' has more than one field set", ".qcf2.cver.cmmn.ebin.ktne start" },
    { "b8 above 1",
      [](arena &a, cmpbe_chunk_QCF2 *r) {
          // The vertex stage is cleared first; with two stages set the root's union check would
          // stop the dump before point_mode.
          r->cver = nullptr;
          r->ctse = a.make<cmpbe_chunk_CTSE>();
          r->ctse->mtes.point_mode = 2;
      },
      "Trying to write a value larger than 1 for 'point_mode'", ".qcf2.ctse.mtes.ordering UNSET" },
    { "pointer scalar size",
      [](arena &a, cmpbe_chunk_QCF2 *r) {
          r->cver->cmmn.sinp.count = 1;
          r->cver->cmmn.sinp.symb = a.make<cmpbe_chunk_SYMB>();
          r->cver->cmmn.sinp.symb->type.tppr = a.make<cmpbe_chunk_TPPR>();
          // One above the highest index, 3. The message names the limit of TPGE, which this block
          // shares.
          r->cver->cmmn.sinp.symb->type.tppr->scalar_size = 4;
      },
      "Trying to write a value larger than TPGE_scalar_size_MAX_VALUE_ALLOWED for 'scalar_size'",
      ".qcf2.cver.cmmn.sinp.symb.type.tppr start" },
    { "render-target size element",
      [](arena &a, cmpbe_chunk_QCF2 *r) {
          cmpbe_chunk_EBIN *e = one_ebin(a, r);
          e->ktne = a.make<cmpbe_chunk_KTNE>();
          cmpbe_chunk_SPDf *f = e->ktne->spdf = a.make<cmpbe_chunk_SPDf>();
          // The count covers all four arrays, so each gets two elements. Elements are checked one
          // at a time: size[0] is 0 and gets printed, then size[1] is 4 and stops the dump.
          f->rt_count = 2;
          f->rt_index = a.make<u8>(2);
          f->size = a.make<u32>(2);
          f->type = a.make<u32>(2);
          f->return_addr = a.make<u32>(2);
          f->size[1] = 4;
      },
      "Trying to write a value larger than TPGE_scalar_size_MAX_VALUE_ALLOWED for 'size'[]",
      ".qcf2.cver.cmmn.ebin.ktne.spdf.size 0" },
    { "variant word element",
      [](arena &a, cmpbe_chunk_QCF2 *r) {
          cmpbe_chunk_FNMD *f = one_ebin(a, r)->fnmd = a.make<cmpbe_chunk_FNMD>();
          f->nof_tvar = 1;
          f->tvar = a.make<u32>(1);
          f->tvar[0] = 0x4000;
      },
      "Trying to write a value larger than FSHA_variant_MAX_VALUE_ALLOWED for 'tvar'[]",
      ".qcf2.cver.cmmn.ebin.fnmd.nof_tvar 1" },
};

TEST(qcf2_dump, refuses_what_the_writer_refuses)
{
    for (const refusal &c : refusals) {
        arena a;
        cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
        c.spoil(a, root);
        if (c.writer_checks) {
            /* The writer refuses the same tree with the same message. */
            cmpbe_chunk_stream s = {};
            // Memory for the writer alone, reached by its allocation callback through user_data.
            arena scratch;
            s.user_data = &scratch;
            // Static because the report callback is a plain function pointer and can use a static
            // without capturing it. It is cleared for each case, or an earlier message could pass
            // for this one.
            static std::string writer_message;
            writer_message.clear();
            ASSERT_EQ(cmpbe_chunk_stream_init(&s, qcf2fx::arena_malloc, nullptr,
                                              [](cmpbe_chunk_stream *, int, const char *m) { writer_message = m; }),
                      0);
            EXPECT_EQ(cmpbe_chunk_write_QCF2(&s, root), 3) << c.what;
            EXPECT_EQ(writer_message, c.message) << c.what;
        }

        dump out;
        // The path has to be heap memory, because the dumper changes it and the collector frees
        // it. The length leaves out the terminator: ".prefix" is 7 characters.
        out.d.path = strdup(".prefix");
        out.d.path_length = 7;
        EXPECT_EQ(out.run(root, ".qcf2"), 3) << c.what;
        // The error code travels up through all the open blocks, but only the check that failed
        // may report.
        ASSERT_EQ(out.errors.size(), 1u) << c.what;
        EXPECT_EQ(out.errors[0], std::make_pair(3, std::string(c.message))) << c.what;
        const std::string last = std::string(".prefix") + c.last_line + "\n";
        // Without this guard the unsigned subtraction below would wrap when the text is shorter
        // than the expected line.
        ASSERT_GE(out.text.size(), last.size()) << c.what;
        EXPECT_EQ(out.text.substr(out.text.size() - last.size()), last) << c.what << "\n" << out.text;
        /* The caller's path is given back as it was. */
        EXPECT_EQ(out.d.path_length, 7u);
        EXPECT_STREQ(out.d.path, ".prefix");
    }
}

/* ---- the path helpers ---- */

TEST(qcf2_dump, path_helpers)
{
    dump out;
    cmpbe_chunk_dumper *d = &out.d;
    // A null root is no error: nothing is printed and nothing reported.
    EXPECT_EQ(out.run(nullptr), 0);
    EXPECT_EQ(out.text, "");

    // No path has been pushed yet, so there is nothing to remove and the call reports and returns
    // 3.
    EXPECT_EQ(cmpbe_chunk_dump_pop(d, 1), 3);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], std::make_pair(3, std::string("trying to remove an unassigned memory")));

    // Opening prints the start line and extends the path, while pushing extends the path without
    // printing.
    ASSERT_EQ(cmpbe_chunk_dump_open(d, ".a"), 0);
    ASSERT_EQ(cmpbe_chunk_dump_push(d, ".bc"), 0);
    EXPECT_STREQ(d->path, ".a.bc");
    EXPECT_EQ(d->path_length, 5u);
    // The key is printed behind the current path but not added to it, which is why the path is
    // still ".a.bc" afterwards. Neither the key nor the value ends the line, so the stop text
    // follows directly after the number.
    ASSERT_EQ(cmpbe_chunk_dump_key(d, ".d"), 0);
    ASSERT_EQ(cmpbe_chunk_dump_u32(d, 4294967295u), 0);
    EXPECT_STREQ(d->path, ".a.bc");
    // The argument is a number of characters, not of keys: 3 removes ".bc" and leaves ".a" for the
    // close.
    ASSERT_EQ(cmpbe_chunk_dump_pop(d, 3), 0);
    ASSERT_EQ(cmpbe_chunk_dump_close(d, ".a"), 0);
    EXPECT_EQ(out.text, ".a start\n.a.bc.d 4294967295.a stop\n");
    EXPECT_EQ(d->path, nullptr);
    EXPECT_EQ(d->path_length, 0u);

    /* Popping more than the path holds empties it. */
    ASSERT_EQ(cmpbe_chunk_dump_push(d, ".xyz"), 0);
    ASSERT_EQ(cmpbe_chunk_dump_pop(d, 100), 0);
    EXPECT_EQ(d->path, nullptr);
    // Still the one report from the first pop, so popping too much is silent as long as a path
    // exists.
    EXPECT_EQ(out.errors.size(), 1u);
}
