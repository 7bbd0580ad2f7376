/* The timeline as a tool receives it: the header, the common context's rows,
 * the emitters, and the kernel's timeline forwarded untouched. */
#include <unistd.h>

#include <algorithm>

#include "cinstr/tests/cinstr_test_util.h"

/* Instrumentation with the timeline on, and a tool that has read the
 * packets sent at start-up. */
class cinstr_timeline_test : public cinstr_test {
public:
    cinstr_test_tool tool;
    // Kept from start-up for the header test, because SetUp has already taken this packet off the
    // socket.
    cinstr_test_packet header;

    void SetUp() override
    {
        cinstr_test::SetUp();
        set_setting("ZUNO_TIMELINE_ENABLE", "1");
        // With a short period, messages reach the tool without an explicit flush.
        set_setting("ZUNO_TIMELINE_AUTOFLUSH_TIME", "10");
        ctx = make_context();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(cinstr_cctx_init(ctx), 1);
        ASSERT_TRUE(cinstr_tl_enabled());
        ASSERT_TRUE(tool.connect_endpoint());
        // The three start-up packets are read in the order they are sent. Left unread, they would
        // be taken for the packets a test waits for.
        cinstr_test_packet hello, list;
        ASSERT_TRUE(tool.read_packet(&hello));
        EXPECT_EQ(hello.word, 0u);
        ASSERT_TRUE(tool.read_packet(&header));
        EXPECT_EQ(header.word, 0x04000000u);
        ASSERT_TRUE(tool.read_packet(&list));
        EXPECT_EQ(list.word, 0x00010000u);
    }
    void TearDown() override
    {
        // Instrumentation stops before the base class cleans up. ctx can still be null when SetUp
        // gave up early.
        if (ctx)
            cinstr_cctx_term(ctx);
        cinstr_test::TearDown();
    }
};

/* One decoded timeline message. */
struct tl_message {
    uint32_t id;
    uint64_t timestamp;
    uint32_t thread;
    std::vector<uint64_t> args; /* numbers; texts go to `texts` */
    std::vector<std::string> texts;
};

static const char *const tl_formats[41] = {
    "p", "ps", "p", "I", "p", "p", "pLL", "pp", "p", "pI", "pI", "pI", "pp", "p", "pI", "pp", "p", "ps", "pp", "p",
    "pI", "pp", "p", "pp", "pp", "ppI", "pp", "p", "pIII", "pp", "pp", "pp", "p", "p", "p", "p", "pp", "p", "pp", "pp",
    "pp",
};

// Splits a payload into messages. Nothing in the data gives a message's size, so each next start
// depends on having decoded the one before it with the right format.
static std::vector<tl_message> decode(const std::vector<uint8_t> &payload)
{
    std::vector<tl_message> out;
    const uint8_t *p = payload.data(), *end = p + payload.size();
    while (p < end) {
        tl_message m;
        m.id = cinstr_test_u32(p);
        m.timestamp = cinstr_test_u64(p + 4);
        m.thread = cinstr_test_u32(p + 12);
        // The fixed head is a 4-byte id, an 8-byte timestamp and a 4-byte thread.
        p += 16;
        // Checked before the id indexes tl_formats. An unknown id has no known length, so the rest
        // of the payload can't be split either.
        if (m.id >= 41) {
            ADD_FAILURE() << "message id " << m.id;
            break;
        }
        for (const char *f = tl_formats[m.id]; *f; ++f) {
            if (*f == 'I') {
                m.args.push_back(cinstr_test_u32(p));
                p += 4;
            } else if (*f == 's') {
                uint32_t len = cinstr_test_u32(p);
                // The length counts the closing zero: "vector_add" is stored with length 11 and
                // yields 10 characters.
                m.texts.emplace_back(reinterpret_cast<const char *>(p + 4), len - 1);
                p += 4 + len;
            } else {
                m.args.push_back(cinstr_test_u64(p));
                p += 8;
            }
        }
        out.push_back(m);
    }
    return out;
}

/* Reads timeline packets until `count` messages arrived. */
static std::vector<tl_message> read_messages(cinstr_test_tool &tool, size_t count)
{
    std::vector<tl_message> all;
    cinstr_test_packet packet;
    // Packets are taken whole, so the result can hold more than count messages. It holds fewer
    // when read_until fails, which is why callers check the size.
    while (all.size() < count && tool.read_until(0x04010000u, &packet)) {
        std::vector<tl_message> more = decode(packet.payload);
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

// Reads one length-prefixed text and moves the caller's pointer past it, so successive calls walk
// through the header.
static std::string take_text(const uint8_t *&p)
{
    uint32_t len = cinstr_test_u32(p);
    std::string s(reinterpret_cast<const char *>(p + 4), len - 1);
    p += 4 + len;
    return s;
}

TEST_F(cinstr_timeline_test, header_describes_every_kind_and_value)
{
    ASSERT_EQ(header.payload.size(), 4947u);
    const uint8_t *p = header.payload.data();
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[1], 8);
    // The 41 timeline messages of tl_formats plus two further kinds, 41 and 42, which the header
    // itself uses below.
    EXPECT_EQ(cinstr_test_u32(p + 2), 43u);
    p += 6;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 43; ++i) {
        EXPECT_EQ(cinstr_test_u32(p), i);
        p += 4;
        names.push_back(take_text(p));
        // Initialisers in one declaration run from left to right, which matches the order of the
        // texts in the header.
        std::string desc = take_text(p), format = take_text(p), args = take_text(p);
        if (i < 41) {
            // The @t prefix has no argument names of its own. "@tpIII" has 6 characters, so 4
            // names and 3 commas are expected.
            EXPECT_EQ(format, std::string("@t") + tl_formats[i]) << names.back();
            /* One argument name per argument. */
            EXPECT_EQ((size_t)std::count(args.begin(), args.end(), ',') + 1, format.size() - 2) << names.back();
        }
        if (i == 3) {
            EXPECT_EQ(desc, "");
        }
    }
    EXPECT_EQ(names[16], "CINSTR_TL_NEW_QUEUE");
    EXPECT_EQ(names[42], "CINSTR_PROCESS_ATTRIB");
    // After the descriptions come the records: one of kind 42 with the process id, then records of
    // kind 41 up to the end of the payload.
    EXPECT_EQ(cinstr_test_u32(p), 42u);
    EXPECT_EQ(cinstr_test_u32(p + 4), (uint32_t)getpid());
    p += 8;
    int api_names = 0;
    std::string last;
    while (p < header.payload.data() + header.payload.size()) {
        EXPECT_EQ(cinstr_test_u32(p), 41u);
        p += 4;
        std::string arg = take_text(p);
        uint32_t value = cinstr_test_u32(p);
        p += 4;
        last = take_text(p);
        if (arg == "api_name") {
            // The API name values must run 0, 1, 2 and so on without a gap, in the order they
            // appear.
            EXPECT_EQ(value, (uint32_t)api_names++);
        }
    }
    EXPECT_EQ(api_names, 32);
    EXPECT_EQ(last, "ATOM_TYPE_GPU");
}

TEST_F(cinstr_timeline_test, context_rows_report_the_context)
{
    EXPECT_EQ(cctx_tl_init(ctx), 1);
    cctx_tl_term(ctx);
    // The init emits two messages and the term one.
    std::vector<tl_message> m = read_messages(tool, 3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].id, 8u);
    EXPECT_EQ(m[0].args[0], (uint64_t)(uintptr_t)ctx);
    EXPECT_EQ(m[1].id, 11u);
    uint32_t id = 0;
    base_get_context_id(&ctx->base, &id);
    EXPECT_EQ(m[1].args[1], id);
    EXPECT_EQ(m[2].id, 32u);
    // Messages carry only the low 32 bits of the thread handle.
    EXPECT_EQ(m[0].thread, (uint32_t)(uintptr_t)pthread_self());
    EXPECT_LE(m[0].timestamp, m[2].timestamp);
}

TEST_F(cinstr_timeline_test, combined_emitters_share_timestamp_and_thread)
{
    // Only the addresses of these matter: they stand in for objects in the messages.
    int parent = 0, kernel = 0;
    // Emits four messages; the named kernel adds two and the dependency one, which makes the seven
    // read below.
    cinstr_tl_context_new(ctx, 2, (3 << 16) | 2, &parent);
    cinstr_tl_new_named_kernel(&kernel, "vector_add");
    cinstr_tl_dep_event_command(&parent, &kernel, 1);
    std::vector<tl_message> m = read_messages(tool, 7);
    ASSERT_EQ(m.size(), 7u);
    const uint32_t ids[] = { 8, 9, 10, 12, 0, 1, 25 };
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(m[i].id, ids[i]);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(m[i].timestamp, m[0].timestamp);
        EXPECT_EQ(m[i].thread, m[0].thread);
    }
    EXPECT_EQ(m[5].timestamp, m[4].timestamp);
    EXPECT_EQ(m[1].args[1], 2u);
    EXPECT_EQ(m[2].args[1], 0x30002u);
    EXPECT_EQ(m[3].args[1], (uint64_t)(uintptr_t)&parent);
    EXPECT_EQ(m[5].texts[0], "vector_add");
    EXPECT_EQ(m[6].args[2], 1u);
}

TEST_F(cinstr_timeline_test, kernel_timeline_is_forwarded_until_its_end)
{
    ASSERT_EQ(zuno_sim_timeline_write("KTL:0123", 8), 0);
    // The ninth byte stays zero and ends the string for the comparison.
    char raw[9] = {};
    ASSERT_TRUE(tool.read_exact(raw, 8)); /* as the kernel wrote it, no header */
    EXPECT_STREQ(raw, "KTL:0123");
    zuno_sim_timeline_end();
    ASSERT_TRUE(zuno_test_poll([] { return !cinstr_test_has_thread("zuno-cinstr-bsr"); }));
    // The driver's own messages must still arrive after the kernel stream has ended.
    int queue = 0;
    cinstr_tl_new_queue(&queue);
    std::vector<tl_message> m = read_messages(tool, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, 16u);
}

/* Command marshalling's tracepoints, seen by a tool: worker LPUs, a queue, a
 * marker's command and event, and their deletion. */
TEST_F(cinstr_timeline_test, command_marshalling_tracepoints)
{
    cmem_cctx_channels_init(ctx);
    ASSERT_TRUE(cmem_cctx_init(ctx));
    ASSERT_TRUE(cmar_context_init(ctx));
    // Read now, because the workers belong to the context part that is torn down before the
    // comparison.
    uint32_t workers = ctx->cmar.workers->count;
    cmar_queue *queue = cmar_queue_create(ctx, 0, nullptr);
    ASSERT_NE(queue, nullptr);
    cmar_event *event = nullptr;
    ASSERT_EQ(cmar_enqueue_marker(queue, 0, nullptr, nullptr, &event), 0);
    // Waits for the marker to complete before its event and queue are released.
    ASSERT_EQ(cmar_queue_finish(queue), 0);
    cmar_event_release(event);
    cmar_queue_release(queue);
    cmar_context_term(ctx);
    cmem_cctx_term(ctx);

    std::vector<tl_message> all;
    auto seen = [&](uint32_t id) {
        return std::count_if(all.begin(), all.end(), [&](const tl_message &m) { return m.id == id; });
    };
    cinstr_test_packet packet;
    // Reads until the deletions of the queue, the command and the event have all been seen, or no
    // more packets come.
    while (!(seen(33) && seen(34) && seen(35)) && tool.read_until(0x04010000u, &packet)) {
        std::vector<tl_message> more = decode(packet.payload);
        all.insert(all.end(), more.begin(), more.end());
    }
    EXPECT_EQ(seen(13), workers);
    EXPECT_EQ(seen(15), workers);
    // Both objects are released by now; their addresses serve only as numbers to look for.
    const uint64_t q = (uint64_t)(uintptr_t)queue, e = (uint64_t)(uintptr_t)event;
    // Compares only the leading arguments given, so { q } matches whatever follows. args must not
    // be longer than the message's own list.
    auto has = [&](uint32_t id, std::vector<uint64_t> args) {
        return std::any_of(all.begin(), all.end(), [&](const tl_message &m) {
            return m.id == id && std::equal(args.begin(), args.end(), m.args.begin());
        });
    };
    /* The marker's command is the one whose event the caller got. */
    uint64_t command = 0;
    // The caller never gets the command itself, so its address is taken from the message that
    // links it to the event.
    for (const tl_message &m : all)
        if (m.id == 23 && m.args[1] == e)
            command = m.args[0];
    ASSERT_NE(command, 0u);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const tl_message &m) { return m.id == 14 && m.args[1] == 3; }));
    EXPECT_TRUE(has(16, { q }));
    EXPECT_TRUE(has(19, { command }));
    EXPECT_TRUE(has(20, { command, 27 }));
    EXPECT_TRUE(has(22, { e }));
    EXPECT_TRUE(has(21, { command, q }));
    EXPECT_TRUE(has(34, { command }));
    EXPECT_TRUE(has(35, { e }));
    EXPECT_TRUE(has(33, { q }));
}

/* Without a tool the kernel's timeline is read and dropped once the pool is
 * full: forwarding never stalls, and stopping does not hang. */
TEST(cinstr_timeline_no_tool, kernel_timeline_without_a_tool_is_dropped)
{
    // Sets the base fixture up by hand, since the timeline fixture would connect a tool. TestBody
    // is pure virtual in testing::Test and needs a body before an object can be made.
    struct fixture : cinstr_test {
        void TestBody() override {}
    } f;
    f.SetUp();
    f.set_setting("ZUNO_TIMELINE_ENABLE", "1");
    f.ctx = f.make_context();
    ASSERT_NE(f.ctx, nullptr);
    ASSERT_EQ(cinstr_cctx_init(f.ctx), 1);
    static uint8_t chunk[8192];
    // The default pool has 10 buffers, so the last 4 of the 14 chunks arrive when nothing is free.
    for (int i = 0; i < 14; ++i) {
        ASSERT_EQ(zuno_sim_timeline_write(chunk, sizeof(chunk)), 0);
        // Each chunk must be drained before the next is written. A forwarder that waited for a
        // free buffer would leave bytes pending and fail here.
        ASSERT_TRUE(zuno_test_poll([] { return zuno_sim_timeline_pending() == 0; })) << i;
    }
    // Has to return although filled buffers are still queued with no tool to take them.
    cinstr_cctx_term(f.ctx);
    EXPECT_FALSE(cinstr_is_running());
    f.TearDown();
}
