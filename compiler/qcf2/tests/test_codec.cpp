/* The generated container reader and writer: round trips, the reader's
 * checks and messages, the writer's checks, and the reader's behaviour on
 * forged input. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "compiler/qcf2/zuno_qcf2.h"

using qcf2fx::arena;
using bytes = std::vector<uint8_t>;

namespace {

/* Builds payloads by hand: integers, strings and nested blocks whose inner
 * sizes are filled in from their payloads. */
struct payload {
    // The bytes built so far. They hold a bare payload with no tag or size of its own; block()
    // puts that header on when this payload is placed in a parent.
    bytes b;
    // The other builders end up here or in raw(). Returning *this lets a whole block be written as
    // one chain, in the order its fields lie in the container.
    payload &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    // Low byte first, so u16(0x1234) appends 34 12. u32 splits the same way, low half first:
    // u32(28) appends 1C 00 00 00.
    payload &u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    payload &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    payload &raw(const bytes &r)
    {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
    // Appends a four-byte tag, the payload's size and the payload. The size leaves out the eight
    // header bytes, so a block around one u32 says 4 and takes 12 bytes. The child is copied as it
    // stands now, so it must be complete before this call.
    payload &block(const char *tag, const payload &p)
    {
        raw(bytes(tag, tag + 4));
        u32(static_cast<uint32_t>(p.b.size()));
        return raw(p.b);
    }
    // Appends a STRI block. The do loop adds at least one NUL and then fills up to a multiple of
    // 4: "abc" gives a payload of 4 bytes, "main" gives 8 because its terminator starts a new
    // word, and "" gives 4.
    payload &stri(const char *tag_text)
    {
        payload p;
        size_t n = strlen(tag_text);
        p.raw(bytes(tag_text, tag_text + n));
        do
            p.u8(0);
        while (p.b.size() % 4);
        return block("STRI", p);
    }
};

// A symbol table whose payload is just a count of 0; with its header it takes 12 bytes.
payload empty_ssym() { return payload().u32(0); }

// The smallest common part: VELA, six symbol tables, UBUF and an executable count of 0. Eight
// 12-byte blocks and one word make 100 bytes. The order is fixed, because the reader expects these
// blocks one after another.
payload empty_cmmn()
{
    payload c;
    c.block("VELA", payload().u32(0));
    for (int i = 0; i < 6; ++i)
        c.block("SSYM", empty_ssym());
    c.block("UBUF", payload().u32(0));
    return c.u32(0); /* nof_ebin */
}

// Six words, 24 bytes, with the flags as the fifth. They are the one field the tests vary, to
// probe its limit.
payload fsha(uint32_t flags = 0)
{
    return payload().u32(0).u32(0).u32(0).u32(0).u32(flags).u32(0);
}

/* An EBIN whose optional run is given by hand, ending in OBJC. */
payload ebin(const payload &optional_run, uint32_t fsha_flags = 0)
{
    // Five plain words come before FSHA. With an empty optional run the payload is 20 + 32 + 8 =
    // 60 bytes.
    payload e;
    e.u32(0).u32(0).u32(0).u32(0).u32(0).block("FSHA", fsha(fsha_flags));
    e.raw(optional_run.b);
    return e.block("OBJC", payload());
}

// Wraps a stage payload in a complete container. The tail goes in raw behind the stage block but
// still inside the root, which is where optional root blocks such as SSRC and D3DS belong.
bytes container(const char *stage_tag, const payload &stage, const payload &tail = payload())
{
    payload root;
    // Tests patch this layout by offset: root tag at 0, root size at 4, version at 8, VEHW tag at
    // 12, its size at 16 and its first field, the core, at 20.
    root.u32(28).block("VEHW", payload().u32(11).u32(0).u32(1)).block(stage_tag, stage).raw(tail.b);
    return payload().block("QCF2", root).b;
}

} // namespace

namespace {

// What one read produced. The tree under root lives in the arena of the reader that made it, so it
// must not be used after that reader is gone.
struct read_result {
    // Starts at -1, which is none of the codes the tests expect, so a result that was never filled
    // in cannot pass for success.
    int rc = -1;
    cmpbe_chunk_QCF2 *root = nullptr;
    std::vector<std::pair<int, std::string>> errors;
};

/* Each read gets its own arena, kept alive in `keep` while the test runs. */
struct reader {
    // One arena per read, added to and never cleared. A tree from an earlier read stays valid as
    // long as the reader object lives, even after `last` has moved on.
    std::vector<std::unique_ptr<arena>> keep;
    int fail_at = -1; /* the malloc call that fails, counted from 0 */
    int calls = 0;
    // The largest single request seen. It is not reset between reads, so a bound checked late in a
    // test covers the earlier reads by the same reader too.
    size_t largest = 0;
    read_result last;

    // Allocation callback for the stream. `user` is the reader itself, which operator() stores in
    // user_data; memory comes from the arena of the current read, the last one in `keep`.
    static void *alloc(void *user, size_t size)
    {
        reader *r = static_cast<reader *>(user);
        if (size > r->largest)
            r->largest = size;
        // The count goes up on the failing call as well. With fail_at at -1 the comparison never
        // holds, so nothing is made to fail.
        if (r->calls++ == r->fail_at)
            return nullptr;
        return r->keep.back()->alloc(size);
    }
    // Collects reports rather than checking them here, so a test can also notice a failure that
    // was reported twice or not at all.
    static void report(cmpbe_chunk_stream *s, int code, const char *message)
    {
        static_cast<reader *>(s->user_data)->last.errors.emplace_back(code, message);
    }

    // Copied into the stream of the reads that follow. Nonzero makes the codec leave the interface
    // symbol tables empty.
    uint32_t skip_interface_tables = 0;

    // Reads one container from a fresh stream and arena. The reference returned is to `last`,
    // which the next call overwrites, so comparing two results side by side takes two readers.
    read_result &operator()(const bytes &in)
    {
        keep.push_back(std::make_unique<arena>());
        // Counting restarts with each read, so fail_at names the same allocation whenever the same
        // bytes are read again.
        calls = 0;
        last = read_result();
        cmpbe_chunk_stream s = {};
        s.user_data = this;
        cmpbe_chunk_read_stream_init(&s, alloc, nullptr, report, in.data(), in.size());
        EXPECT_EQ(s.skip_interface_tables, 0u);
        // Set between init and read: init is expected to leave the field at 0, and the read has to
        // see the chosen value.
        s.skip_interface_tables = skip_interface_tables;
        last.rc = cmpbe_chunk_read_QCF2(&s, &last.root);
        return last;
    }
};

/* Expects one failure with `code` and `message`, reported exactly once. */
void expect_failure(const read_result &r, int code, const std::string &message)
{
    EXPECT_EQ(r.rc, code) << message;
    // ASSERT leaves this helper at once, which keeps errors[0] below from being touched when the
    // list is empty. It does not end the calling test.
    ASSERT_EQ(r.errors.size(), 1u) << message;
    EXPECT_EQ(r.errors[0].first, code);
    EXPECT_EQ(r.errors[0].second, message);
}

// A write's return code, the bytes produced up to where it stopped, and its reports. It owns its
// copy of the bytes, so it outlives the stream.
struct write_result {
    int rc;
    bytes out;
    std::vector<std::pair<int, std::string>> errors;
};

// Slot 1 of the user array is the write_result; slot 0 is the arena used by write_alloc. The two
// callbacks and the array in write_tree must agree on this order.
void collect_write_error(cmpbe_chunk_stream *s, int code, const char *message)
{
    static_cast<write_result *>(static_cast<void **>(s->user_data)[1])->errors.emplace_back(code, message);
}

void *write_alloc(void *user, size_t size)
{
    return static_cast<arena *>(static_cast<void **>(user)[0])->alloc(size);
}

// Writes a tree with its own arena and error list. Unlike a read, a failed write still returns its
// partial output, which the writer tests inspect.
write_result write_tree(const cmpbe_chunk_QCF2 *root)
{
    arena a;
    write_result w;
    // A stream carries a single user pointer, so the arena and the result travel together in an
    // array. Both have to live until the write returns.
    void *user[2] = { &a, &w };
    cmpbe_chunk_stream s = {};
    s.user_data = user;
    EXPECT_EQ(cmpbe_chunk_stream_init(&s, write_alloc, nullptr, collect_write_error), 0);
    w.rc = cmpbe_chunk_write_QCF2(&s, root);
    // Copied out here because the stream's buffer belongs to the local arena and goes away with
    // it. `position` is the number of bytes written, which after a failure is less than the full
    // container.
    w.out.assign(s.data, s.data + s.position);
    return w;
}

// Returns the offset of the first match, so +4 is the block's size field and +8 its payload. Steps
// of 4 are enough because blocks in a well-formed container start on word boundaries. A missing
// tag is a test failure and yields the buffer's size, which is not a valid index.
size_t find_tag(const bytes &b, const char *tag, size_t from = 0)
{
    for (size_t i = from; i + 4 <= b.size(); i += 4)
        if (memcmp(&b[i], tag, 4) == 0)
            return i;
    ADD_FAILURE() << "no " << tag;
    return b.size();
}

// Overwrites a word in place, in the machine's own byte order; that matches payload::u32 on a
// little-endian machine. `at` + 4 must not pass the end of the buffer.
void put32(bytes &b, size_t at, uint32_t v)
{
    memcpy(&b[at], &v, 4);
}

} // namespace

/* ---- round trips ---- */

TEST(qcf2_codec, every_fixture_round_trips_byte_for_byte)
{
    for (const qcf2fx::named &f : qcf2fx::all()) {
        ASSERT_FALSE(f.bytes.empty()) << f.name;
        EXPECT_EQ(f.bytes.size() % 4, 0u) << f.name;
        reader read;
        read_result &r = read(f.bytes);
        ASSERT_EQ(r.rc, 0) << f.name;
        EXPECT_TRUE(r.errors.empty()) << f.name;
        // Comparing the bytes catches a field lost or altered on either side, without a list of
        // all the fields.
        EXPECT_EQ(qcf2fx::write(r.root), f.bytes) << f.name;
        /* The size function agrees with what the reader was given. */
        EXPECT_EQ(cmpbe_chunk_get_inner_size_QCF2(r.root) + 8, f.bytes.size()) << f.name;
    }
}

/* The stage block's common part of a root, or null. */
cmpbe_chunk_CMMN *common_of(cmpbe_chunk_QCF2 *root)
{
    if (!root)
        return nullptr;
    if (root->cver)
        return &root->cver->cmmn;
    if (root->cfra)
        return &root->cfra->cmmn;
    if (root->ccom)
        return &root->ccom->cmmn;
    if (root->ctsc)
        return &root->ctsc->cmmn;
    if (root->ctse)
        return &root->ctse->cmmn;
    if (root->cgeo)
        return &root->cgeo->cmmn;
    // Reached for a root without one of the stages above. A CBLE stage ends up here, since it
    // holds its symbol tables directly and has no common part.
    return nullptr;
}

// Reads each fixture twice, whole and with the tables skipped, then puts the skipped tables back.
// If the result writes out as the original bytes, nothing else was dropped.
TEST(qcf2_codec, a_code_reader_skips_the_interface_tables_and_nothing_else)
{
    size_t skipped = 0;
    for (const qcf2fx::named &f : qcf2fx::all()) {
        reader whole, code;
        code.skip_interface_tables = 1;
        read_result &full = whole(f.bytes);
        read_result &part = code(f.bytes);
        ASSERT_EQ(full.rc, 0) << f.name;
        ASSERT_EQ(part.rc, 0) << f.name;
        cmpbe_chunk_CMMN *a = common_of(full.root), *b = common_of(part.root);
        // No common part means there was nothing to skip, so the setting must have had no effect
        // and the output must match as it is.
        if (!a) {
            EXPECT_EQ(qcf2fx::write(part.root), f.bytes) << f.name;
            continue;
        }
        ASSERT_NE(b, nullptr);
        // Pairs of the same table in the full tree and in the reduced one. The uniforms table,
        // suni, is left out on purpose and checked after the loop.
        cmpbe_chunk_SSYM *tables[][2] = { { &a->sinp, &b->sinp }, { &a->sout, &b->sout }, { &a->simg, &b->simg },
                                          { &a->ssmp, &b->ssmp }, { &a->s3bo, &b->s3bo } };
        for (auto &t : tables) {
            EXPECT_EQ(t[1]->count, 0u) << f.name;
            EXPECT_EQ(t[1]->symb, nullptr) << f.name;
            // Keeps the test from passing emptily: the sum has to end above 0, or no fixture had
            // an interface symbol to skip.
            skipped += t[0]->count;
            *t[1] = *t[0];
        }
        /* The uniforms stay: relocations name them. */
        EXPECT_EQ(b->suni.count, a->suni.count) << f.name;
        /* With the tables put back, the tree is the container again. */
        EXPECT_EQ(qcf2fx::write(part.root), f.bytes) << f.name;
    }
    EXPECT_GT(skipped, 0u);
}

TEST(qcf2_codec, smallest_containers)
{
    arena a;
    bytes vertex = qcf2fx::write(qcf2fx::smallest_vertex(a));
    bytes blend = qcf2fx::write(qcf2fx::smallest_blend(a));
    // Vertex: a common part of 100 bytes, +8 for CMMN, +8 for CVER, +24 for version and VEHW, +8
    // for the root, is 148. Blend: three 12-byte blocks and a 68-byte EBIN are 104, and 8 + 24 + 8
    // more make 144.
    EXPECT_EQ(vertex.size(), 148u);
    EXPECT_EQ(blend.size(), 144u);
    /* The hand-built form of the smallest vertex container is the same. */
    EXPECT_EQ(container("CVER", payload().block("CMMN", empty_cmmn())), vertex);
}

TEST(qcf2_codec, read_tree_holds_what_was_written)
{
    arena a;
    cmpbe_chunk_QCF2 *tree = qcf2fx::every_block(a);
    reader read;
    read_result &r = read(qcf2fx::write(tree));
    ASSERT_EQ(r.rc, 0);
    const cmpbe_chunk_CFRA *cfra = r.root->cfra;
    ASSERT_NE(cfra, nullptr);
    EXPECT_EQ(r.root->version, 28u);
    EXPECT_EQ(r.root->vehw.core, cmpbe_chunk_VEHW_core_kq1);
    EXPECT_EQ(r.root->vehw.minor, 1);
    ASSERT_EQ(cfra->output_vars->nb_outputs, 2);
    EXPECT_STREQ((const char *)cfra->output_vars->outputs[1].name.data, "o_id");
    EXPECT_EQ(cfra->output_vars->outputs[1].location, 1);
    const cmpbe_chunk_EBIN &e = cfra->cmmn.ebin[0];
    EXPECT_EQ(e.objc.size, 128u);
    EXPECT_EQ(e.objc.data[0] & 0xF8, 0x28);
    EXPECT_EQ(e.dbug->size, 8u); /* the padded size */
    ASSERT_NE(e.ktne->spdf, nullptr);
    EXPECT_EQ(e.ktne->spdf->rt_count, 2u);
    // The type and size arrays take less room in the container than in the tree, so the second
    // element is the one that shows whether the reader stepped by the right width.
    EXPECT_EQ(e.ktne->spdf->type[1], (uint32_t)cmpbe_chunk_TPGE_scalar_type_UINT); /* widened */
    EXPECT_EQ(e.ktne->spdf->size[0], 2u);
    EXPECT_EQ(e.ktne->spdf->return_addr[1], 0x40u);
    EXPECT_EQ(e.fnmd->tvar[1], (uint32_t)cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT);
    EXPECT_EQ(e.fnmd->late_codegen.size, 0u);
    EXPECT_STREQ((const char *)e.fnmd->ret_labels[1].data, "ret_1");
    // The right-hand name is optional per element: null in the first and present in the second, so
    // one missing name must not shift the read of the next.
    EXPECT_EQ(e.xpta->xptl->xptr[0].sym_rhs_name, nullptr);
    EXPECT_STREQ((const char *)e.xpta->xptl->xptr[1].sym_rhs_name->data, "x_rhs");
    const cmpbe_chunk_SYMB &u = cfra->cmmn.suni.symb[0];
    EXPECT_EQ(u.type.tpma->nof_columns, 4);
    EXPECT_EQ(u.sini->values[0], 0x3F800000u);
    EXPECT_EQ(r.root->momd->sym_rt[1], 7u);
    EXPECT_EQ(r.root->d3ds->size, 4u);
}

/* ---- the reader's checks ---- */

TEST(qcf2_codec, root_checks)
{
    reader read;
    // No bytes at all counts as a wrong tag, while the three bytes on the next line count as a
    // truncated stream. The two messages are not interchangeable.
    expect_failure(read({}), 3, "Unexpected block type (was expecting QCF2)");
    expect_failure(read({ 'Q', 'C', 'F' }), 3, "Stream truncated");

    bytes smallest = container("CVER", payload().block("CMMN", empty_cmmn()));
    bytes wrong = smallest;
    put32(wrong, 0, CMPBE_CHUNK_TAG_CVER);
    expect_failure(read(wrong), 3, "Unexpected block type (was expecting QCF2)");
    bytes small = smallest;
    // Version and VEHW take 4 + 20 bytes and a stage header 8 more, so a root needs at least 32;
    // 31 falls one short.
    put32(small, 4, 31);
    expect_failure(read(small), 3, "Reported size for block QCF2 is smaller than expected");
    // One below and one above the expected 28, so the check has to be for equality and not for a
    // minimum.
    for (uint32_t version : { 27u, 29u }) {
        bytes v = smallest;
        put32(v, 8, version);
        expect_failure(read(v), 3, "Binary version (" + std::to_string(version) + ") differs from expected (28)");
        EXPECT_NE(read.last.root, nullptr); /* stored as soon as allocated */
    }
    bytes core = smallest;
    // Offset 20 is the first word of the VEHW payload, where container() had put 11.
    put32(core, 20, 21);
    expect_failure(read(core), 3, "Value read for 'core' larger than VEHW_core_MAX_VALUE_ALLOWED");

    /* A root that claims more than the stream holds. */
    bytes longer = smallest;
    // The true root payload is 148 - 8 = 140 bytes, so 144 asks for one word more than there is.
    // The message is left open; what matters is one report and code 3.
    put32(longer, 4, 144);
    EXPECT_EQ(read(longer).rc, 3);
    EXPECT_EQ(read.last.errors.size(), 1u);

    /* Trailing bytes after the root are never looked at. */
    bytes trailing = smallest;
    trailing.insert(trailing.end(), { 1, 2, 3, 4, 5 });
    ASSERT_EQ(read(trailing).rc, 0);
    EXPECT_NE(read.last.root->cver, nullptr);

    // SSRC is a real block but not a stage. Where one of several blocks may stand, the message is
    // this general one; where a single block is required, it names that block.
    bytes ssrc_stage = container("SSRC", payload().u32(0).stri("x"));
    expect_failure(read(ssrc_stage), 3, "Expected chunk not found");
}

TEST(qcf2_codec, optional_chain_reads_in_table_order_and_skips_the_rest)
{
    reader read;
    /* BLDM then FOTV: BLDM is read, FOTV comes after it in no allowed order. */
    payload stage;
    // The reader tries the optional blocks once each in a fixed order. Having taken BLDM it is
    // already past the place of FOTV, so the block is left unread and the read still succeeds.
    stage.block("CMMN", empty_cmmn()).block("BLDM", payload().u32(3)).block("FOTV", payload().u32(0));
    ASSERT_EQ(read(container("CFRA", stage)).rc, 0);
    EXPECT_EQ(read.last.root->cfra->output_vars, nullptr);
    EXPECT_EQ(read.last.root->cfra->lcal, nullptr);
    ASSERT_NE(read.last.root->cfra->bldm, nullptr);
    EXPECT_EQ(read.last.root->cfra->bldm->flags, 3u);

    /* Two SSRC blocks: the first is read, everything from the second on is not. */
    payload tail;
    // The second SSRC stops the optional run, so even the STRI behind it, which would be valid on
    // its own, is not reached and `variants` stays null.
    tail.block("SSRC", payload().u32(1).stri("one")).block("SSRC", payload().u32(2).stri("two"));
    tail.stri("variants");
    ASSERT_EQ(read(container("CVER", payload().block("CMMN", empty_cmmn()), tail)).rc, 0);
    ASSERT_NE(read.last.root->ssrc, nullptr);
    EXPECT_EQ(read.last.root->ssrc->extra, 1u);
    EXPECT_EQ(read.last.root->ssrc->linked_shader_src, nullptr);
    EXPECT_EQ(read.last.root->d3ds, nullptr);
    EXPECT_EQ(read.last.root->variants, nullptr);
    EXPECT_EQ(read.last.root->momd, nullptr);

    /* An optional run with 1 to 7 bytes left. */
    payload cut;
    // One word is left after CMMN. It is too short for an eight-byte block header, so the reader
    // reports it instead of ignoring it as it does an unknown block.
    cut.block("CMMN", empty_cmmn()).u32(0);
    expect_failure(read(container("CVER", cut)), 3, "Stream truncated");
}

TEST(qcf2_codec, executable_optional_run_ends_in_objc)
{
    // Builds a blend container around one executable. This is the shortest way to an EBIN, since
    // it needs no common part.
    auto cble = [](const payload &ebin_payload) {
        payload p;
        p.block("SSYM", empty_ssym()).block("UBUF", payload().u32(0)).block("SSYM", empty_ssym());
        return container("CBLE", p.block("EBIN", ebin_payload));
    };
    reader read;
    /* DBUG before the entry-point STRI: out of order, so OBJC is expected. */
    payload wrong_order;
    // STRI comes before DBUG in the fixed order. Unlike the optional runs of a stage or root, this
    // one is followed by a required block, so a leftover block is an error here and not skipped.
    wrong_order.block("DBUG", payload().u32(0)).stri("main");
    expect_failure(read(cble(ebin(wrong_order))), 3, "Unexpected block type (was expecting OBJC)");

    payload right_order;
    right_order.stri("main").block("DBUG", payload().u32(0));
    ASSERT_EQ(read(cble(ebin(right_order))).rc, 0);
    const cmpbe_chunk_EBIN &e = read.last.root->cble->ebin;
    EXPECT_STREQ((const char *)e.entrypoint_name->data, "main");
    EXPECT_EQ(e.dbug->size, 4u);
    /* An empty OBJC: size 0 and no data; no FNMD after it. */
    EXPECT_EQ(e.objc.size, 0u);
    EXPECT_EQ(e.objc.data, nullptr);
    EXPECT_EQ(e.fnmd, nullptr);

    /* FSHA flags: the limit is compared as a number. */
    EXPECT_EQ(read(cble(ebin(payload(), 0x31FD05FF))).rc, 0);
    EXPECT_EQ(read(cble(ebin(payload(), 0x200))).rc, 0);
    expect_failure(read(cble(ebin(payload(), 0x31FD0600))), 3,
                   "Value read for 'flags' larger than FSHA_flags_MAX_VALUE_ALLOWED");
}

TEST(qcf2_codec, array_element_checks)
{
    reader read;
    /* KERN with nof_kpar 2 whose second element is a KWGS. */
    payload kpar;
    kpar.stri("a").stri("b").u32(1);
    payload kern;
    // The count says 2, so the reader wants a second KPAR and must check the tag of each element,
    // not just that of the first.
    kern.stri("main").u32(2).block("KPAR", kpar).block("KWGS", payload().u32(1).u32(1).u32(1));
    kern.u32(64).u16(0).u16(0);
    payload ccom;
    ccom.block("CMMN", empty_cmmn()).block("KERN", kern);
    expect_failure(read(container("CCOM", ccom)), 3, "Unexpected block type (was expecting KPAR)");

    /* A failure in the last element: the root is stored, the array allocated,
     * the code is the element's. */
    payload kpar_bad;
    // The same element with its last word changed from 1 to 2, one above the largest flags value
    // accepted.
    kpar_bad.stri("a").stri("b").u32(2);
    payload kern2;
    kern2.stri("main").u32(2).block("KPAR", kpar).block("KPAR", kpar_bad).u32(64).u16(0).u16(0);
    payload ccom2;
    ccom2.block("CMMN", empty_cmmn()).block("KERN", kern2);
    expect_failure(read(container("CCOM", ccom2)), 3, "Value read for 'flags' larger than KPAR_flags_MAX_VALUE_ALLOWED");
    ASSERT_NE(read.last.root, nullptr);
    ASSERT_NE(read.last.root->ccom, nullptr);
    ASSERT_NE(read.last.root->ccom->kern.kpar, nullptr);
    EXPECT_EQ(read.last.root->ccom->kern.kpar[1].flags, 2u); /* stored before its check */
}

/* One field broken at a time in a fixture that has all the blocks. */
TEST(qcf2_codec, field_checks_name_the_field)
{
    arena a;
    bytes good = qcf2fx::write(qcf2fx::every_block(a));
    // One broken byte and the message it must cause. `offset` counts from the payload, behind the
    // eight header bytes.
    struct field_case {
        const char *tag;
        size_t offset; /* from the block's payload */
        uint8_t value;
        const char *message;
    };
    // Fields wider than a byte are broken through one of their bytes: 0x80 at offset 2 of BLDM
    // sets bit 23 of the flags. In SPDf the offsets 10, 14 and 18 hit the padding behind three
    // arrays of narrow elements.
    const field_case cases[] = {
        { "TPMA", 1, 1, "Padding is not set to zero in field 'reserved'" },
        { "TPMA", 2, 2, "Value read for 'is_row_major' larger than 1" },
        { "TPGE", 8, 64, "Value read for 'aux_qualifier' larger than TPGE_aux_qualifier_MAX_VALUE_ALLOWED" },
        { "TPGE", 0, 5, "Value read for 'scalar_type' larger than TPGE_scalar_type_MAX_VALUE_ALLOWED" },
        { "TPPO", 0, 4, "Value read for 'scalar_size' larger than TPGE_scalar_size_MAX_VALUE_ALLOWED" },
        { "TPPO", 1, 4, "Value read for 'address_space' larger than TPPO_address_space_MAX_VALUE_ALLOWED" },
        { "TPQU", 0, 4, "Value read for 'scalar_size' larger than TPGE_scalar_size_MAX_VALUE_ALLOWED" },
        { "FIXP", 12, 2, "Value read for 'needs_high' larger than 1" },
        { "FIXP", 15, 1, "Padding is not set to zero in field 'reserved'" },
        { "RELO", 4, 14, "Value read for 'kind' larger than RELO_kind_MAX_VALUE_ALLOWED" },
        { "FD3D", 0, 4, "Value read for 'output_type' larger than FD3D_output_type_MAX_VALUE_ALLOWED" },
        { "ACHN", 28, 7, "Value read for 'kind' larger than ACHN_kind_MAX_VALUE_ALLOWED" },
        { "VELA", 0, 9, "Value read for 'lang' larger than VELA_lang_MAX_VALUE_ALLOWED" },
        { "BLDM", 2, 0x80, "Value read for 'flags' larger than BLDM_flags_MAX_VALUE_ALLOWED" },
        { "SPDf", 10, 1, "Padding is not set to zero in field 'rt_index'" },
        { "SPDf", 14, 1, "Padding is not set to zero in field 'size'" },
        { "SPDf", 18, 1, "Padding is not set to zero in field 'type'" },
        { "LCAL", 3, 1, "Padding is not set to zero in field 'reserved'" },
    };
    reader read;
    for (const field_case &c : cases) {
        bytes b = good;
        // find_tag takes the first block with this tag, so the earliest one in the fixture is
        // damaged. The failure must then come from that block before any later one is looked at.
        size_t at = find_tag(b, c.tag) + 8 + c.offset;
        b[at] = c.value;
        expect_failure(read(b), 3, c.message);
    }
    /* The largest value of a limited field is accepted. */
    bytes b = good;
    // Payload offset 8 is aux_qualifier, the same byte that the table above breaks with 64.
    b[find_tag(b, "TPGE") + 8 + 8] = 63;
    EXPECT_EQ(read(b).rc, 0);
}

TEST(qcf2_codec, symbol_and_type_edge_cases)
{
    // Puts one symbol into the first of the six tables, which the reader stores as `sinp`, and
    // leaves the other five empty.
    auto with_symbol = [](const payload &symb) {
        payload cmmn;
        cmmn.block("VELA", payload().u32(1));
        cmmn.block("SSYM", payload().u32(1).block("SYMB", symb));
        for (int i = 0; i < 5; ++i)
            cmmn.block("SSYM", empty_ssym());
        cmmn.block("UBUF", payload().u32(0)).u32(0);
        return container("CVER", payload().block("CMMN", cmmn));
    };
    // `type` is the payload of the TYPE block and `tail` goes behind the three closing words,
    // where the symbol's optional blocks stand.
    auto symb = [](uint8_t semantics, const payload &type, const payload &tail) {
        payload s;
        s.stri("s").u8(0).u8(semantics).u16(0).u32(0).u16(0).u16(0).block("TYPE", type);
        return s.u32(0).u32(0).u32(0).raw(tail.b);
    };
    payload tpge_type;
    tpge_type.block("TPGE", payload().u8(1).u8(4).u8(2).u8(1).u32(16).u8(0).u8(0).u16(0));
    reader read;
    // 78 is the largest semantics value accepted and 79 the first refused, so the two reads pin
    // the limit from both sides.
    EXPECT_EQ(read(with_symbol(symb(78, tpge_type, payload()))).rc, 0);
    expect_failure(read(with_symbol(symb(79, tpge_type, payload()))), 3,
                   "Value read for 'semantics' larger than SYMB_semantics_MAX_VALUE_ALLOWED");

    /* SYMD without SINI. */
    payload symd;
    symd.block("SYMD", payload().u32(4).u32(4).u32(0).u32(0));
    ASSERT_EQ(read(with_symbol(symb(0, tpge_type, symd))).rc, 0);
    const cmpbe_chunk_SYMB &s = read.last.root->cver->cmmn.sinp.symb[0];
    EXPECT_EQ(s.sini, nullptr);
    ASSERT_NE(s.symd, nullptr);
    EXPECT_EQ(s.symd->size, 4u);
    EXPECT_EQ(read.last.root->cver->cmmn.sout.symb, nullptr); /* count 0 */

    /* A TYPE member tag outside the union, and a TYPE of the minimum size
     * that holds only a header. */
    payload not_a_type;
    not_a_type.block("SYMD", payload().u32(0).u32(0).u32(0).u32(0));
    expect_failure(read(with_symbol(symb(0, not_a_type, payload()))), 3, "Expected chunk not found");
    payload short_type;
    // The report names TPAC and not TYPE: the tag is a valid choice, and it is the member's own
    // size of 0 that is too small.
    short_type.block("TPAC", payload());
    expect_failure(read(with_symbol(symb(0, short_type, payload()))), 3,
                   "Reported size for block TPAC is smaller than expected");

    /* A KTNE member outside its union. */
    payload ktne;
    ktne.u8(0).u8(0).u16(0).block("PDSC", payload().u32(0).u32(0));
    payload run;
    run.block("KTNE", ktne);
    payload cble;
    cble.block("SSYM", empty_ssym()).block("UBUF", payload().u32(0)).block("SSYM", empty_ssym());
    cble.block("EBIN", ebin(run));
    expect_failure(read(container("CBLE", cble)), 3, "Expected chunk not found");
}

TEST(qcf2_codec, string_and_payload_reads)
{
    payload tail;
    // Eight bytes that end in zeros. They must all be kept, because this payload is measured by
    // its block size and not by a terminator.
    tail.block("D3DS", payload().u8(1).u8(2).u8(3).u8(0).u8(0).u8(0).u8(0).u8(0));
    payload not_terminated;
    // Four characters fill the word exactly, so there is no NUL at the end of the block. A reader
    // that let this through would hand out a string with no end.
    not_terminated.u8('a').u8('b').u8('c').u8('d');
    tail.block("STRI", not_terminated);
    reader read;
    expect_failure(read(container("CVER", payload().block("CMMN", empty_cmmn()), tail)), 3,
                   "Data for binary 'stri' was not null-terminated");
    // The block before the bad string was complete, so it is already in the tree when the read
    // fails.
    ASSERT_NE(read.last.root->d3ds, nullptr);
    EXPECT_EQ(read.last.root->d3ds->size, 8u);
}

/* ---- forged input ---- */

TEST(qcf2_codec, forged_counts_allocate_nothing_large)
{
    reader read;
    /* A symbol table claiming 2^32 - 1 symbols in a 4-byte payload. */
    payload cmmn;
    cmmn.block("VELA", payload().u32(1)).block("SSYM", payload().u32(0xFFFFFFFF));
    for (int i = 0; i < 5; ++i)
        cmmn.block("SSYM", empty_ssym());
    cmmn.block("UBUF", payload().u32(0)).u32(0);
    // The count must be held against the bytes present before it sizes an allocation; the
    // 4096-byte bound below would show a request made from the claimed number.
    EXPECT_EQ(read(container("CVER", payload().block("CMMN", cmmn))).rc, 3);
    EXPECT_EQ(read.last.errors.size(), 1u);
    EXPECT_LT(read.largest, 4096u);

    /* A u32 array of 2^30 elements in a short block. */
    bytes b = container("CVER", payload().block("CMMN", empty_cmmn()));
    size_t ubuf = find_tag(b, "UBUF");
    // The count is the first payload word of UBUF. 0x40000000 elements of 4 bytes are 2^32 bytes,
    // which wraps to 0 in 32 bits, so a size check done in that width would see nothing wrong.
    put32(b, ubuf + 8, 0x40000000);
    EXPECT_EQ(read(b).rc, 3);
    EXPECT_EQ(read.last.errors.size(), 1u);
    EXPECT_LT(read.largest, 4096u);

    /* A block size that passes its parent's end, and one that is not a
     * multiple of 4 (the next field is then misaligned). */
    bytes past = container("CVER", payload().block("CMMN", empty_cmmn()));
    // VELA's real size is 4; 0x1000 reaches past its parent CMMN and past the whole stream.
    put32(past, find_tag(past, "VELA") + 4, 0x1000);
    EXPECT_EQ(read(past).rc, 3);
    EXPECT_EQ(read.last.errors.size(), 1u);
    payload odd_cmmn;
    // A payload of 5 bytes, so the first SSYM starts one byte off a word boundary.
    odd_cmmn.block("VELA", payload().u32(1).u8(0));
    for (int i = 0; i < 6; ++i)
        odd_cmmn.block("SSYM", empty_ssym());
    odd_cmmn.block("UBUF", payload().u32(0)).u32(0);
    bytes odd = container("CVER", payload().block("CMMN", odd_cmmn));
    EXPECT_EQ(read(odd).rc, 3);
    EXPECT_EQ(read.last.errors.size(), 1u);
}

TEST(qcf2_codec, type_nesting_is_bounded)
{
    // Depth counts TYPE blocks, with the one in the symbol as the first: nested(1) is a plain
    // TPGE, and nested(64) goes through the loop 63 times.
    auto nested = [](int depth) {
        payload type;
        type.block("TPGE", payload().u8(1).u8(1).u8(2).u8(1).u32(4).u8(0).u8(0).u16(0));
        for (int i = 1; i < depth; ++i) {
            payload tpar;
            // `type` is copied into the new block before it is replaced, so the nesting grows from
            // the inside out. A level adds 20 bytes: two headers and one word.
            tpar.u32(2).block("TYPE", type);
            type = payload().block("TPAR", tpar);
        }
        payload s;
        s.stri("deep").u8(0).u8(0).u16(0).u32(0).u16(0).u16(0).block("TYPE", type).u32(0).u32(0).u32(0);
        payload cmmn;
        cmmn.block("VELA", payload().u32(1)).block("SSYM", payload().u32(1).block("SYMB", s));
        for (int i = 0; i < 5; ++i)
            cmmn.block("SSYM", empty_ssym());
        cmmn.block("UBUF", payload().u32(0)).u32(0);
        return container("CVER", payload().block("CMMN", cmmn));
    };
    reader read;
    bytes deepest = nested(64);
    ASSERT_EQ(read(deepest).rc, 0);
    EXPECT_EQ(qcf2fx::write(read.last.root), deepest);
    expect_failure(read(nested(65)), 3, "Block TYPE nested deeper than 64 levels");
    // Far beyond the limit, the reader must still return an error instead of recursing all the way
    // down.
    EXPECT_EQ(read(nested(5000)).rc, 3);
}

/* Every allocation of a read fails in turn: code 2, one report naming what
 * could not be allocated, and nothing else goes wrong. */
TEST(qcf2_codec, each_failed_allocation_is_reported_once)
{
    arena a;
    bytes good = qcf2fx::write(qcf2fx::every_block(a));
    reader read;
    // A read with no failure gives the number of allocations, and with it the range of fail_at for
    // the loop.
    ASSERT_EQ(read(good).rc, 0);
    int total = read.calls;
    // A guard against an empty loop: with few or no allocations counted, the test would prove
    // little.
    ASSERT_GT(total, 50);
    std::vector<std::string> seen;
    for (int n = 0; n < total; ++n) {
        read.fail_at = n;
        read_result &r = read(good);
        ASSERT_EQ(r.rc, 2) << n;
        ASSERT_EQ(r.errors.size(), 1u) << n;
        EXPECT_EQ(r.errors[0].first, 2);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(r.errors[0].second.rfind("Could not allocate memory for ", 0), 0u) << r.errors[0].second;
        seen.push_back(r.errors[0].second);
    }
    EXPECT_EQ(seen.front(), "Could not allocate memory for root block QCF2");
    // CFRA comes directly after the root because VEHW is a member of the root struct and needs no
    // allocation of its own.
    EXPECT_EQ(seen[1], "Could not allocate memory for optional_block CFRA");
    auto has = [&](const char *m) { return std::find(seen.begin(), seen.end(), m) != seen.end(); };
    EXPECT_TRUE(has("Could not allocate memory for binary"));
    EXPECT_TRUE(has("Could not allocate memory for block SYMB"));
    EXPECT_TRUE(has("Could not allocate memory for block STRI"));
    EXPECT_TRUE(has("Could not allocate memory for optional_block TPGE"));
    EXPECT_TRUE(has("Could not allocate memory for block GREL"));
}

/* Every byte of a container changed in a few ways: the reader returns 0, 2
 * or 3, reports each failure once and never reads out of range (the
 * sanitizer build checks that). A tree it accepts writes without trouble
 * unless an element limit it leaves to the writer is broken. */
TEST(qcf2_codec, damaged_containers_fail_cleanly)
{
    for (const qcf2fx::named &f : qcf2fx::all()) {
        if (f.name != "every_block" && f.name != "compute" && f.name != "vertex")
            continue;
        for (size_t i = 0; i < f.bytes.size(); ++i) {
            for (uint8_t change : { 0x01, 0x80, 0xFF }) {
                bytes b = f.bytes;
                // XOR with a nonzero value makes sure that the byte really changes. For the
                // version byte 0x1C the three results are 0x1D, 0x9C and 0xE3.
                b[i] ^= change;
                // A new reader for each damaged copy, so its arena is freed at once and does not
                // pile up over thousands of reads.
                reader read;
                read_result &r = read(b);
                // Code 2 is not accepted here: no allocation is made to fail, so a 2 would mean
                // that a damaged size led to a request that could not be met.
                ASSERT_TRUE(r.rc == 0 || r.rc == 3) << f.name << " byte " << i;
                ASSERT_EQ(r.errors.size(), r.rc ? 1u : 0u) << f.name << " byte " << i;
                if (r.rc == 0) {
                    // Writing walks the whole accepted tree, so a bad pointer or count that the
                    // reader let through shows up here.
                    write_result w = write_tree(r.root);
                    ASSERT_TRUE(w.rc == 0 || w.rc == 3) << f.name << " byte " << i;
                }
            }
        }
    }
}

/* ---- the writer ---- */

TEST(qcf2_codec, writer_union_and_version_rules)
{
    cmpbe_chunk_QCF2 root = {};
    write_result none = write_tree(&root);
    EXPECT_EQ(none.rc, 3);
    // The tag is out before the union is checked, and the size is not, which is why a refused root
    // leaves exactly four bytes.
    EXPECT_EQ(none.out, bytes({ 'Q', 'C', 'F', '2' }));
    ASSERT_EQ(none.errors.size(), 1u);
    EXPECT_EQ(none.errors[0].second, "Union 'block_qcf2' has no set block");

    cmpbe_chunk_CFRA cfra = {};
    cmpbe_chunk_CVER cver = {};
    // Empty stage structs are enough, since the writer has to count the set pointers before it
    // goes into any of them.
    root.cfra = &cfra;
    root.cver = &cver;
    write_result two = write_tree(&root);
    EXPECT_EQ(two.rc, 3);
    EXPECT_EQ(two.out.size(), 4u);
    EXPECT_EQ(two.errors.at(0).second, "Union 'block_qcf2' has more than one field set");

    root.cfra = nullptr;
    // The writer puts its own version in whatever the tree says, so the 5 must come out as 28. The
    // stage is an empty CVER, hence the 148 bytes of the smallest vertex container.
    root.version = 5;
    write_result v = write_tree(&root);
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(v.out.size(), 148u);
    uint32_t version;
    memcpy(&version, &v.out[8], 4);
    EXPECT_EQ(version, 28u);

    // Neither a buffer nor callbacks are set, so the call has to return before it uses the stream.
    cmpbe_chunk_stream s = {};
    EXPECT_EQ(cmpbe_chunk_write_QCF2(&s, nullptr), 0); /* a null root writes nothing */
    EXPECT_EQ(s.position, 0u);
}

TEST(qcf2_codec, writer_refuses_values_above_their_limits)
{
    arena a;
    struct limit_case {
        const char *message;
        // A plain function pointer, so the lambdas in the table cannot capture anything; the tree
        // to break comes in as the argument.
        void (*breaks)(cmpbe_chunk_QCF2 *);
    };
    const limit_case cases[] = {
        { "Trying to write a value larger than VEHW_core_MAX_VALUE_ALLOWED for 'core'",
          [](cmpbe_chunk_QCF2 *r) { r->vehw.core = 21; } },
        { "Trying to write a value larger than TPGE_aux_qualifier_MAX_VALUE_ALLOWED for 'aux_qualifier'",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.sinp.symb[0].type.tpge->aux_qualifier = 64; } },
        { "Trying to write a value larger than symbol_flags_MAX_VALUE_ALLOWED for 'flags'",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.sinp.symb[0].flags = 256; } },
        { "Trying to write a value larger than TPGE_scalar_size_MAX_VALUE_ALLOWED for 'scalar_size'",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.simg.symb[4].type.tppo->scalar_size = 4; } },
        { "Trying to write a value larger than 1 for 'needs_high'",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.suni.symb[0].fixp->needs_high = 2; } },
        { "Trying to write a value larger than TPGE_scalar_size_MAX_VALUE_ALLOWED for 'size'[]",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.ebin[0].ktne->spdf->size[1] = 4; } },
        { "Trying to write a value larger than TPGE_scalar_type_MAX_VALUE_ALLOWED for 'type'[]",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.ebin[0].ktne->spdf->type[0] = 5; } },
        { "Trying to write a value larger than FSHA_variant_MAX_VALUE_ALLOWED for 'tvar'[]",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.ebin[0].fnmd->tvar[0] = 0x4000; } },
        { "Trying to write a value larger than FSHA_flags_MAX_VALUE_ALLOWED for 'flags'",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.ebin[0].fsha.flags = 0x31FD0600; } },
        { "Trying to write a value larger than RELO_kind_MAX_VALUE_ALLOWED for 'kind'",
          [](cmpbe_chunk_QCF2 *r) { r->cfra->cmmn.ebin[0].grel->relo[0].kind = 14; } },
        { "Union 'block_type' has more than one field set",
          [](cmpbe_chunk_QCF2 *r) {
              // This type already has tpge set. Borrowing a tpac from another symbol of the same
              // tree gives a second valid pointer, so the count of set members is the one thing
              // wrong.
              cmpbe_chunk_TYPE &t = r->cfra->cmmn.sinp.symb[0].type;
              t.tpac = r->cfra->cmmn.simg.symb[0].type.tpac;
          } },
        { "Union 'block_ktne' has more than one field set",
          [](cmpbe_chunk_QCF2 *r) {
              // Static because the tree keeps its address after the lambda returns.
              static cmpbe_chunk_SPDc spdc;
              r->cfra->cmmn.ebin[0].ktne->spdc = &spdc;
          } },
    };
    for (const limit_case &c : cases) {
        arena tree_arena;
        // A fresh tree for each case, so that one broken value does not carry over and hide the
        // next.
        cmpbe_chunk_QCF2 *tree = qcf2fx::every_block(tree_arena);
        // Measured before the tree is broken; it is the upper bound for the partial output below.
        size_t good_size = qcf2fx::write(tree).size();
        c.breaks(tree);
        write_result w = write_tree(tree);
        EXPECT_EQ(w.rc, 3) << c.message;
        ASSERT_EQ(w.errors.size(), 1u) << c.message;
        EXPECT_EQ(w.errors[0], std::make_pair(3, std::string(c.message)));
        EXPECT_GT(w.out.size(), 8u) << c.message; /* partial output stays */
        EXPECT_LT(w.out.size(), good_size) << c.message;
    }
}

TEST(qcf2_codec, writer_pads_strings_and_payloads)
{
    arena a;
    struct pad_case {
        uint32_t size;
        uint32_t inner;
    };
    // `size` is the text length without its terminator. The inner size is size + 4 rounded down to
    // a multiple of 4, so 3 gives 4 with one NUL, while 4 gives 8 with four.
    for (const pad_case &c : { pad_case{ 0, 4 }, pad_case{ 3, 4 }, pad_case{ 4, 8 }, pad_case{ 7, 8 } }) {
        cmpbe_chunk_STRI s = a.stri(std::string(c.size, 'x'));
        cmpbe_chunk_stream out = {};
        out.user_data = &a;
        ASSERT_EQ(cmpbe_chunk_stream_init(&out, qcf2fx::arena_malloc, nullptr, nullptr), 0);
        ASSERT_EQ(cmpbe_chunk_write_STRI(&out, &s), 0);
        ASSERT_EQ(out.position, 8 + c.inner);
        uint32_t inner;
        memcpy(&inner, out.data + 4, 4);
        EXPECT_EQ(inner, c.inner);
        for (uint32_t i = c.size; i < c.inner; ++i)
            EXPECT_EQ(out.data[8 + i], 0);
    }
    /* A text with no terminator in the record still gets its NUL. */
    cmpbe_chunk_STRI abc = { 3, (u8 *)"abcX" };
    cmpbe_chunk_stream out = {};
    out.user_data = &a;
    ASSERT_EQ(cmpbe_chunk_stream_init(&out, qcf2fx::arena_malloc, nullptr, nullptr), 0);
    ASSERT_EQ(cmpbe_chunk_write_STRI(&out, &abc), 0);
    // The fourth byte must be 0 and not the X that follows the text in memory: the writer goes by
    // the size of 3 and adds the terminator itself.
    EXPECT_EQ(bytes(out.data, out.data + 12), bytes({ 'S', 'T', 'R', 'I', 4, 0, 0, 0, 'a', 'b', 'c', 0 }));

    u8 five[5] = { 1, 2, 3, 4, 5 };
    // Binary payloads are padded as well: 5 bytes become 8, and the size field holds the 8. A
    // reader therefore sees the padded size and cannot tell the padding from data.
    cmpbe_chunk_DBUG dbug = { 5, five };
    cmpbe_chunk_stream d = {};
    d.user_data = &a;
    ASSERT_EQ(cmpbe_chunk_stream_init(&d, qcf2fx::arena_malloc, nullptr, nullptr), 0);
    ASSERT_EQ(cmpbe_chunk_write_DBUG(&d, &dbug), 0);
    EXPECT_EQ(bytes(d.data, d.data + d.position),
              bytes({ 'D', 'B', 'U', 'G', 8, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0 }));

    // A table with count 0 and a null array is still written as a block, with its count as the
    // payload.
    cmpbe_chunk_SSYM empty = {};
    cmpbe_chunk_stream e = {};
    e.user_data = &a;
    ASSERT_EQ(cmpbe_chunk_stream_init(&e, qcf2fx::arena_malloc, nullptr, nullptr), 0);
    ASSERT_EQ(cmpbe_chunk_write_SSYM(&e, &empty), 0);
    EXPECT_EQ(bytes(e.data, e.data + e.position), bytes({ 'S', 'S', 'Y', 'M', 4, 0, 0, 0, 0, 0, 0, 0 }));
}

TEST(qcf2_codec, writer_reports_a_buffer_that_cannot_grow)
{
    arena tree_arena;
    cmpbe_chunk_QCF2 *tree = qcf2fx::every_block(tree_arena);
    struct limited {
        arena a;
        int left = 1; /* the initial buffer only */
    } lim;
    write_result w;
    cmpbe_chunk_stream s = {};
    s.user_data = &lim;
    auto alloc = [](void *user, size_t size) -> void * {
        limited *l = static_cast<limited *>(user);
        // The first request gets memory and the rest get null. `left` keeps falling below zero, so
        // the allocator does not recover on a later try.
        return l->left-- > 0 ? l->a.alloc(size) : nullptr;
    };
    // The report callback must be a plain function pointer, so its lambda cannot capture `w`. It
    // reaches the list through this static pointer, which has to be set before the stream can
    // report anything.
    static std::vector<std::pair<int, std::string>> *sink;
    sink = &w.errors;
    auto report = [](cmpbe_chunk_stream *, int code, const char *m) { sink->emplace_back(code, m); };
    ASSERT_EQ(cmpbe_chunk_stream_init(&s, alloc, nullptr, report), 0);
    EXPECT_EQ(cmpbe_chunk_write_QCF2(&s, tree), 2);
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], std::make_pair(2, std::string("Could not expand memory buffer")));
    // The position must not run past the memory the stream really has, even though the write that
    // needed more was refused.
    EXPECT_LE(s.position, 256u);
}

TEST(qcf2_codec_death, streams_are_required)
{
    cmpbe_chunk_QCF2 root = {};
    // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
    // so the test itself survives the abort.
    EXPECT_DEATH(cmpbe_chunk_write_QCF2(nullptr, &root), "stream");
    // The stream exists but was never initialised, so it is the missing allocator that must stop
    // the read, before `out` is looked at.
    cmpbe_chunk_stream s = {};
    cmpbe_chunk_QCF2 *out;
    EXPECT_DEATH(cmpbe_chunk_read_QCF2(&s, &out), "stream->malloc");
}
