/* The local endpoint as a profiling tool sees it: the hello message, the
 * variable list, one tool at a time, peers of other users refused, and KTRP
 * commands with their reassembly and errors. */
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "cinstr/tests/cinstr_test_util.h"

// Drives the service through a client socket and checks the bytes that arrive. Some tests start
// the whole instrumentation, others just the timer core and the queue manager. cinstr_rpc_test
// adds three registered variables, publishes them and consumes the list, so its tests begin with
// commands. These go through command() and send() to the service thread, whose handlers record
// into shared atomics that the tests poll. Start-up runs timer core, queue manager, registration,
// publish; shutdown runs the other way.
class cinstr_endpoint_test : public cinstr_test {};

struct variable_entry {
    uint32_t index;
    std::string name, access, signature, description;
};

// Reads one length-prefixed text and moves p past it. The length counts the terminating zero:
// "iIL" is stored as 4 and four bytes, so p advances by 8. For length 0 the terminator check lands
// on p[3], the top byte of the length itself, which is zero.
static std::string take_text(const uint8_t *&p)
{
    uint32_t len = cinstr_test_u32(p);
    std::string s(reinterpret_cast<const char *>(p + 4), len ? len - 1 : 0);
    EXPECT_EQ(p[4 + len - 1], 0);
    p += 4 + len;
    return s;
}

// Decodes a variable list: two fixed bytes, a 4-byte count, then for each variable its index and
// four texts in wire order. The closing pointer comparison catches a wrong count or trailing
// bytes.
static std::vector<variable_entry> parse_variables(const std::vector<uint8_t> &payload)
{
    std::vector<variable_entry> vars;
    const uint8_t *p = payload.data();
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[1], 8);
    uint32_t count = cinstr_test_u32(p + 2);
    p += 6;
    for (uint32_t i = 0; i < count; ++i) {
        variable_entry v;
        v.index = cinstr_test_u32(p);
        p += 4;
        v.name = take_text(p);
        v.access = take_text(p);
        v.signature = take_text(p);
        v.description = take_text(p);
        vars.push_back(v);
    }
    EXPECT_EQ(p, payload.data() + payload.size());
    return vars;
}

// The tool must get three packets in a fixed order: hello, counter names, variable list. Each
// read_packet takes the next one without skipping, so a changed order fails here.
TEST_F(cinstr_endpoint_test, tool_receives_hello_names_and_variables)
{
    write_file("default.instr_config", "[hwc_stream]\nenabled = 1\n");
    ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(cinstr_cctx_init(ctx), 1);
    ASSERT_TRUE(cinstr_is_running());
    cinstr_test_tool tool;
    ASSERT_TRUE(tool.connect_endpoint());

    cinstr_test_packet hello;
    ASSERT_TRUE(tool.read_packet(&hello));
    EXPECT_EQ(hello.word, 0u);
    // Three words and six offsets fill the first 36 bytes, which is why the first text starts at
    // 36. It has 48 characters and a terminator, so the next field begins at 85.
    ASSERT_EQ(hello.payload.size(), 209u);
    const uint8_t *h = hello.payload.data();
    EXPECT_EQ(cinstr_test_u32(h), 0x7a756e6fu);
    EXPECT_EQ(cinstr_test_u32(h + 4), 8192u);
    EXPECT_EQ(cinstr_test_u32(h + 8), (uint32_t)getpid());
    // Offsets count from the start of the payload. The first five lead to the fields checked
    // below; the sixth is zero.
    const uint32_t offsets[] = { 36, 85, 105, 145, 149, 0 };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(cinstr_test_u32(h + 12 + 4 * i), offsets[i]);
    EXPECT_STREQ(reinterpret_cast<const char *>(h + 36), "v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r");
    EXPECT_STREQ(reinterpret_cast<const char *>(h + 85), "0x7003 R0P0-0");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h + 105)), "U:v13a0-01rel0 zuno-sim 1.0");
    EXPECT_EQ(cinstr_test_u32(h + 145), 4u);
    // The adjacent literals join to "zuno_cinstr_tests". At 17 characters it is longer than a
    // kernel thread name can be, so the full program name has to arrive.
    EXPECT_STREQ(reinterpret_cast<const char *>(h + 149), "zuno_cinstr_tes"
                                                           "ts");

    cinstr_test_packet names;
    ASSERT_TRUE(tool.read_packet(&names));
    EXPECT_EQ(names.word, 0x00020000u);
    std::map<uint16_t, std::string> counters;
    // This packet carries no count: pairs of a 2-byte code and a text run to the end of the
    // payload.
    for (const uint8_t *p = names.payload.data(); p < names.payload.data() + names.payload.size();) {
        uint16_t code = cinstr_test_u16(p);
        p += 2;
        counters[code] = take_text(p);
    }
    // Compared before the lookups below, because operator[] on a map adds an entry for a missing
    // key. A code sent twice would also show up as a smaller size.
    EXPECT_EQ(counters.size(), 181u);
    EXPECT_EQ(counters[4], "KQ3_MESSAGES_SENT");
    EXPECT_EQ(counters[69], "KQ3_JOBS_PROCESSED");
    // Codes advance by 64 per counter block, so the third block starts at 128 and its counter 56
    // has code 184.
    EXPECT_EQ(counters[128 + 56], "KQ3_L2_EXT_SNOOP_INTERNAL");
    EXPECT_EQ(counters[255], "KQ3_BEATS_WR_LSC_WB");
    EXPECT_EQ(counters.count(11), 0u); /* reserved */

    cinstr_test_packet list;
    ASSERT_TRUE(tool.read_packet(&list));
    EXPECT_EQ(list.word, 0x00010000u);
    std::vector<variable_entry> vars = parse_variables(list.payload);
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[0].name, "ZUNO_GPUPERF_PERIOD");
    EXPECT_EQ(vars[0].access, "A");
    EXPECT_EQ(vars[0].signature, "iIL");
    EXPECT_EQ(vars[0].description, "microseconds, start_index, enable_map");
    EXPECT_EQ(vars[1].name, "ZUNO_GLES_WINDUMP");
    EXPECT_EQ(vars[1].access, "N");
    EXPECT_EQ(vars[1].signature, "iII");
    EXPECT_EQ(vars[2].name, "ZUNO_FRAMESAVE");
    EXPECT_EQ(vars[2].access, "N");
    EXPECT_EQ(vars[2].description, "frequency, range_start, range_stop");
    EXPECT_EQ(vars[2].index, 2u);
    /* Neither interval nor per-frame sampling: only the variable exists. */
    EXPECT_FALSE(cinstr_test_has_thread("zuno-cinstr-hwcf"));
    // Instrumentation ends while the context still exists; TearDown then frees the context.
    cinstr_cctx_term(ctx);
}

TEST_F(cinstr_endpoint_test, second_tool_is_accepted_and_closed)
{
    ASSERT_EQ(cinstr_timer_core_init(), 0);
    ASSERT_EQ(cinstrp_qmanager_init(10, 8192, cinstr_rpc_input), 0);
    cinstr_test_tool first, second;
    ASSERT_TRUE(first.connect_endpoint());
    // connect returns once the connection is queued, before the service has accepted it. Waiting
    // here settles which tool is the first.
    ASSERT_TRUE(zuno_test_poll([] { return cinstr_qmanager_is_connected(); }));
    ASSERT_TRUE(second.connect_endpoint());
    EXPECT_TRUE(second.closed_by_peer());
    EXPECT_TRUE(cinstr_qmanager_is_connected());
    /* The first tool still gets output. */
    cinstr_buffer *b = cinstr_qmanager_acquire(true);
    // The queue manager sends buffers as they are, with no packet header added, so the client
    // reads exactly these eight bytes.
    ASSERT_NE(b, nullptr);
    memcpy(b->data, "12345678", 8);
    b->used = 8;
    cinstr_qmanager_submit(b);
    char got[9] = {};
    ASSERT_TRUE(first.read_exact(got, 8));
    EXPECT_STREQ(got, "12345678");
    cinstr_qmanager_term();
    cinstr_timer_core_term();
}

TEST_F(cinstr_endpoint_test, peer_of_another_user_is_refused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching user needs root";
    ASSERT_EQ(cinstr_timer_core_init(), 0);
    ASSERT_EQ(cinstrp_qmanager_init(10, 8192, cinstr_rpc_input), 0);
    // Submitted before anyone connects, so the output is pending when the refused peer arrives. It
    // must neither reach that peer nor be lost through the refusal.
    cinstr_buffer *b = cinstr_qmanager_acquire(true);
    ASSERT_NE(b, nullptr);
    memcpy(b->data, "secret!!", 8);
    b->used = 8;
    cinstr_qmanager_submit(b);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child has no service thread, since fork copies just the calling one; the parent serves
    // it. It leaves by _exit, so no test framework or exit handlers run twice, and the code names
    // the step that failed. The group changes before the user, because without root the group
    // could no longer be changed.
    if (child == 0) {
        /* The client runs as "nobody": it must get nothing and be closed. */
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        int fd = -1;
        // Abstract names have no file permissions, so connecting works for any user and the
        // refusal has to come after the accept.
        if (!zuno_test_poll([&] { return (fd = cinstr_test_connect_once()) >= 0; }, 10))
            _exit(3);
        char byte;
        struct pollfd pfd = { fd, POLLIN, 0 };
        if (poll(&pfd, 1, 10000) != 1)
            _exit(4);
        // Zero bytes mean an orderly close; a received byte means that output reached the wrong
        // user.
        _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(cinstr_qmanager_is_connected());

    /* A tool of the same user is still served, and gets the pending output. */
    cinstr_test_tool tool;
    ASSERT_TRUE(tool.connect_endpoint());
    char got[9] = {};
    ASSERT_TRUE(tool.read_exact(got, 8));
    EXPECT_STREQ(got, "secret!!");
    cinstr_qmanager_term();
    cinstr_timer_core_term();
}

/* Variables with handlers that record what they were given. */
static std::atomic<int> calls_a{ 0 }, calls_b{ 0 };
static std::atomic<uint64_t> last_a{ 0 };

// Serves the signatures "iI" and "L" alike, since both make an 8-byte payload.
static int handler_a(uint32_t index, const void *payload, uint64_t size)
{
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(size, 8u);
    uint64_t v;
    // Copied because the payload need not be aligned for a 64-bit read.
    memcpy(&v, payload, 8);
    // Stored before the counter goes up, so a test that has seen the new count also reads the
    // value that belongs to it.
    last_a = v;
    ++calls_a;
    return 0;
}

static int handler_b(uint32_t, const void *, uint64_t size)
{
    EXPECT_EQ(size, 12u);
    ++calls_b;
    return 1; /* always fails */
}

class cinstr_rpc_test : public cinstr_test {
public:
    cinstr_test_tool tool;
    void SetUp() override
    {
        cinstr_test::SetUp();
        calls_a = calls_b = 0;
        ASSERT_EQ(cinstr_timer_core_init(), 0);
        ASSERT_EQ(cinstrp_qmanager_init(10, 8192, cinstr_rpc_input), 0);
        // Starts at a value that no registration here returns, so the checks below prove that the
        // index was written.
        uint32_t index = 99;
        ASSERT_EQ(cinstr_rpc_register("VAR_A", "iI", "a", handler_a, &index), 0);
        EXPECT_EQ(index, 0u);
        ASSERT_EQ(cinstr_rpc_register("VAR_B", "Ixyz@", "b", handler_b, &index), 0);
        EXPECT_EQ(index, 1u);
        // With no handler the variable is still listed, but with access "N" instead of "A".
        ASSERT_EQ(cinstr_rpc_register("VAR_C", "t", "c", nullptr, &index), 0);
        EXPECT_EQ(index, 2u);
        ASSERT_EQ(cinstr_rpc_publish(), 0);
        ASSERT_TRUE(tool.connect_endpoint());
        // Reading the list here empties the stream and proves that the service has taken the
        // connection before a test sends anything.
        cinstr_test_packet list;
        ASSERT_TRUE(tool.read_packet(&list));
        std::vector<variable_entry> vars = parse_variables(list.payload);
        ASSERT_EQ(vars.size(), 3u);
        EXPECT_EQ(vars[0].access, "A");
        EXPECT_EQ(vars[2].access, "N");
    }
    void TearDown() override
    {
        tool.disconnect();
        cinstr_rpc_withdraw();
        cinstr_qmanager_term();
        cinstr_timer_core_term();
        cinstr_test::TearDown();
    }
    /* A command: index and payload bytes. */
    static std::vector<uint8_t> command(uint32_t index, std::vector<uint8_t> payload)
    {
        // The index is followed directly by the payload, with no length. The receiver finds the
        // end from the variable's signature, so nothing after an unknown index can be located.
        std::vector<uint8_t> c(4);
        memcpy(c.data(), &index, 4);
        c.insert(c.end(), payload.begin(), payload.end());
        return c;
    }
    /* Sends one chunk and waits until the service thread has received it,
     * so that the next send arrives as a chunk of its own. */
    void send(const std::vector<uint8_t> &bytes)
    {
        // On a Unix socket SIOCOUTQ counts what the peer has not yet received. Zero means taken
        // from the socket, not yet handled, so tests still poll for the effect.
        ASSERT_TRUE(tool.send_bytes(bytes.data(), bytes.size()));
        ASSERT_TRUE(zuno_test_poll([&] {
            int queued = -1;
            return ioctl(tool.fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        }));
    }
};

TEST_F(cinstr_rpc_test, registration_rules)
{
    std::string long_name(64, 'x');
    EXPECT_EQ(cinstr_rpc_register("LATE", "I", "", nullptr, nullptr), 3); /* already published */
    // Withdrawing opens registration again. The next two calls then test the length limit: 64
    // characters are rejected, 63 accepted.
    cinstr_rpc_withdraw();
    EXPECT_EQ(cinstr_rpc_register(long_name.c_str(), "I", "", nullptr, nullptr), 3);
    EXPECT_EQ(cinstr_rpc_register(long_name.substr(1).c_str(), "I", "", nullptr, nullptr), 0);
}

TEST_F(cinstr_rpc_test, command_split_across_receives_is_dispatched_once)
{
    // The 12 bytes are cut after 2 and after 7, so one cut falls inside the index and the other
    // three bytes into the payload.
    std::vector<uint8_t> c = command(0, { 1, 2, 3, 4, 5, 6, 7, 8 });
    send(std::vector<uint8_t>(c.begin(), c.begin() + 2)); /* inside the index */
    /* Nothing is dispatched before the rest arrives; the next chunk is only
     * taken after this one was handled (one service thread). */
    send(std::vector<uint8_t>(c.begin() + 2, c.begin() + 7));
    send(std::vector<uint8_t>(c.begin() + 7, c.end()));
    ASSERT_TRUE(zuno_test_poll([] { return calls_a == 1; }));
    EXPECT_EQ(last_a, 0x0807060504030201ull);

    /* Two whole commands and the start of a third in one chunk. */
    std::vector<uint8_t> chunk = command(0, { 9, 0, 0, 0, 0, 0, 0, 0 });
    std::vector<uint8_t> second = command(0, { 10, 0, 0, 0, 0, 0, 0, 0 });
    // The chunk holds 12 + 12 + 6 bytes, and the third command breaks off two bytes into its
    // payload. With the earlier dispatch the count must reach 1 + 3 = 4.
    chunk.insert(chunk.end(), second.begin(), second.end());
    chunk.insert(chunk.end(), second.begin(), second.begin() + 6);
    send(chunk);
    send(std::vector<uint8_t>(second.begin() + 6, second.end()));
    ASSERT_TRUE(zuno_test_poll([] { return calls_a == 4; }));
    EXPECT_EQ(last_a, 10u);
}

TEST_F(cinstr_rpc_test, invalid_unavailable_and_failing_commands)
{
    testing::internal::CaptureStdout();
    /* Index 5 of three variables: the message, and the chunk's rest is gone. */
    std::vector<uint8_t> chunk = command(5, {});
    // Appended after a bad command twice below. Had either copy been dispatched, calls_a would
    // have gone up for it.
    std::vector<uint8_t> valid = command(0, { 1, 0, 0, 0, 0, 0, 0, 0 });
    chunk.insert(chunk.end(), valid.begin(), valid.end());
    send(chunk);
    send(command(2, { 0, 0, 0, 0 })); /* no handler */
    /* A failing handler drops what follows it in the chunk. */
    chunk = command(1, std::vector<uint8_t>(12, 0));
    chunk.insert(chunk.end(), valid.begin(), valid.end());
    send(chunk);
    send(command(0, { 7, 0, 0, 0, 0, 0, 0, 0 }));
    // One thread handles the chunks in order, so once this last command has run, the earlier
    // messages are already in the captured output.
    ASSERT_TRUE(zuno_test_poll([] { return calls_a == 1; }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(last_a, 7u);
    EXPECT_EQ(calls_b, 1);
    EXPECT_EQ(out, "[KTRP_RPC] invalid command id (5) received.\n"
                   "[KTRP_RPC] error encountered - unavailable command 2.\n"
                   "[KTRP_RPC] error encountered while processing command 1.\n");
}

TEST_F(cinstr_rpc_test, withdrawn_list_ignores_commands)
{
    cinstr_rpc_withdraw();
    send(command(0, { 1, 0, 0, 0, 0, 0, 0, 0 }));
    /* Registering and publishing again brings commands back. */
    ASSERT_EQ(cinstr_rpc_register("VAR_A", "L", "a", handler_a, nullptr), 0);
    // The new list numbers from 0 again, which handler_a checks. The values 1 and 2 tell the
    // ignored command from the accepted one.
    ASSERT_EQ(cinstr_rpc_publish(), 0);
    send(command(0, { 2, 0, 0, 0, 0, 0, 0, 0 }));
    ASSERT_TRUE(zuno_test_poll([] { return calls_a == 1; }));
    EXPECT_EQ(last_a, 2u);
}
