/*
 * Captures standard output and standard error around the print calls and compares the text byte
 * for byte: report header, thread name, closing newline and the markers for cut or refused text.
 * One test drives the bounded text writer directly on its own buffers. The last tests build bulk
 * messages, which share a single slot in the process, so a begin has to be matched by an end
 * before another thread's begin can return.
 */
#include "cdbg/tests/cdbg_test_util.h"
#include "tests/zuno_test_wait.h"

#include <time.h>

#include <atomic>
#include <thread>

#include "cdbg/src/zuno_cdbg_priv.h"

using namespace cdbg_test;

namespace {

const char location[] = "In file: base/src/zuno_base_device  line: 123";

struct cdbg_print : testing::Test {
    void SetUp() override
    {
        use_no_settings();
        ASSERT_EQ(cdbg_init(), 0);
    }
};

TEST_F(cdbg_print, error_report_layout)
{
    testing::internal::CaptureStderr();
    // The value -9000000000 does not fit in 32 bits, so the last conversion comes out right only
    // if ll reads the whole long long.
    EXPECT_EQ(cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "BASE", location, "base_device_open",
                               "Failed to open %s (%d, %zu, %lld)", "/dev/zuno0", -2, (size_t)7,
                               -9000000000LL),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("==>[ERROR] (") + thread_name() +
                  ") BASE: In file: base/src/zuno_base_device  line: 123 base_device_open\n"
                  "Failed to open /dev/zuno0 (-2, 7, -9000000000)\n");
}

TEST_F(cdbg_print, report_names_the_calling_thread)
{
    std::string err;
    std::thread worker([&] {
        // PR_SET_NAME names the calling thread, so it has to run inside the worker. The kernel
        // keeps at most 15 characters, and this name has 13.
        prctl(PR_SET_NAME, "zuno-worker-7", 0, 0, 0);
        testing::internal::CaptureStderr();
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARN", "CMAR", "In file: cmar/src/x  line: 1", "f",
                         "w");
        err = testing::internal::GetCapturedStderr();
    });
    worker.join();
    EXPECT_EQ(err, "==>[WARN] (zuno-worker-7) CMAR: In file: cmar/src/x  line: 1 f\nw\n");
}

TEST_F(cdbg_print, plain_messages)
{
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // A message without a newline gets one, while "info line\n" below does not get a second. The
    // module header ends at the colon, so the space before "display" comes from the format itself.
    EXPECT_EQ(cdbg_print_error_message("kernel said %u", 5u), 0);
    EXPECT_EQ(cdbg_print_info_message("info line\n"), 0);
    EXPECT_EQ(cdbg_print_module_info("EGL", " display %d", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "info line\n(" + thread_name() + ") EGL: display 1\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kernel said 5\n");
    // Channel numbers run from 0 to 3; one past each side is refused with 3.
    EXPECT_EQ(cdbg_print_error(7, "ERROR", "BASE", location, "f", "no such channel"), 3);
    EXPECT_EQ(cdbg_print_error(-1, "ERROR", "BASE", location, "f", "no such channel"), 3);
}

TEST_F(cdbg_print, long_message_is_cut_with_marker)
{
    std::string big(700, 'x');
    testing::internal::CaptureStderr();
    cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "BASE", location, "f", "%s", big.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    std::string head = header("ERROR", "BASE", location, "f");
    const std::string marker = "\n***MESSAGE TRUNCATED***\n";
    // The marker is laid over the end and does not lengthen the text: header, as many x as fit and
    // the 25-character marker add up to 511.
    ASSERT_EQ(err.size(), 511u) << "the whole 512-byte slot, less the NUL";
    EXPECT_EQ(err.substr(0, head.size()), head);
    EXPECT_EQ(err.substr(err.size() - marker.size()), marker);
    EXPECT_EQ(err.substr(head.size(), err.size() - head.size() - marker.size()),
              std::string(511 - head.size() - marker.size(), 'x'));
}

TEST_F(cdbg_print, message_that_exactly_fits_is_not_marked)
{
    /* 510 characters and the layout's newline fill the slot but for the NUL. */
    std::string text(510, 'y');
    testing::internal::CaptureStdout();
    cdbg_print_info_message("%s\n", text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text + "\n");
    /* Without its own newline the last character gives way to one. */
    std::string full(511, 'z');
    testing::internal::CaptureStdout();
    cdbg_print_info_message("%s", full.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(510, 'z') + "\n");
}

TEST_F(cdbg_print, formatting_error_marker)
{
    testing::internal::CaptureStderr();
    // The formatter refuses %e. The text "value " before it is dropped as well, and since the
    // marker starts with a newline, an empty line follows the header.
    cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "BASE", location, "f", "value %e!", 1.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              header("ERROR", "BASE", location, "f") + "\n***FORMATTING ERROR***\n");
}

// One run of the text writer. The size includes the NUL, so a size of 7 holds six characters; a
// null bad skips the failing step.
struct text_case {
    size_t size;
    std::string first, second; /* two printf pieces */
    const char *bad;           /* a format with a refused conversion after them */
    std::string expect;
};

TEST(cdbg_text, writer_markers)
{
    const std::string trunc = CDBGP_MARKER_TRUNCATED;
    const std::string ferr = CDBGP_MARKER_FORMAT_ERROR;
    ASSERT_EQ(trunc.size(), 25u);
    ASSERT_EQ(ferr.size(), 24u);
    // With size 40 there is room for 39 characters, and the 25-character marker leaves 14 of the
    // first piece. With size 30 there is room for 29, and the 24-character error marker leaves
    // five.
    const text_case cases[] = {
        { 64, "abc", "def", nullptr, "abcdef" },
        { 7, "abc", "def", nullptr, "abcdef" },                 /* exactly fits */
        { 7, "abc", "defg", nullptr, "\n***ME" },              /* shorter than the marker */
        { 40, std::string(30, 'a'), std::string(30, 'b'), nullptr,
          std::string(14, 'a') + trunc },                        /* marker over the end */
        { 64, "abc", "", "%e", "abc" + ferr },                   /* marker after the text */
        /* The failed call's partial output is not kept. */
        { 64, "abc", "", "xyz %e", "abc" + ferr },
        { 64, "", "", "xyz %e", ferr },
        { 30, std::string(20, 'c'), "", "%e", "ccccc" + ferr },  /* no room: over the end */
        { 0, "abc", "", nullptr, "" },
    };
    for (const text_case &c : cases) {
        // The extra byte is a guard that must still hold '#' afterwards. It also gives the size 0
        // case a real address to pass.
        std::vector<char> buffer(c.size + 1, '#');
        cdbgp_text text;
        cdbgp_text_init(&text, buffer.data(), c.size);
        cdbgp_text_printf(&text, "%s", c.first.c_str());
        cdbgp_text_printf(&text, "%s", c.second.c_str());
        if (c.bad) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            cdbgp_text_printf(&text, c.bad, 2.0);
#pragma GCC diagnostic pop
            // After a formatting error the writer takes no more text, so this piece must not show
            // up in the result.
            cdbgp_text_printf(&text, "ignored");
        }
        size_t length = cdbgp_text_finish(&text);
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer, size " << c.size;
        // A size of 0 leaves no room even for the NUL, so the buffer cannot be read as a string.
        if (c.size == 0)
            continue;
        EXPECT_EQ(std::string(buffer.data()), c.expect) << "size " << c.size;
        EXPECT_EQ(length, c.expect.size()) << "size " << c.size;
    }
}

TEST_F(cdbg_print, direct_start_up_message)
{
    testing::internal::CaptureStderr();
    cdbgp_print_direct("INIT", "CDBG", "In file: cdbg/src/zuno_cdbg_env  line: 547",
                       "cdbgp_env_read_line", "direct %d", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              header("INIT", "CDBG", "In file: cdbg/src/zuno_cdbg_env  line: 547",
                     "cdbgp_env_read_line") +
                  "direct 3\n");
    std::string big(1500, 'd');
    testing::internal::CaptureStderr();
    cdbgp_print_direct("INIT", "CDBG", "L", "F", "%s", big.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // Direct messages have a larger limit than channel reports: 1023 characters here against 511
    // there.
    EXPECT_EQ(err.size(), 1023u);
    EXPECT_EQ(err.substr(err.size() - 25), CDBGP_MARKER_TRUNCATED);
}

TEST_F(cdbg_print, bulk_message_in_pieces)
{
    EXPECT_EQ(cdbg_spew_printf("nothing open"), 3);
    EXPECT_EQ(cdbg_spew_end(), 3);
    testing::internal::CaptureStdout();
    ASSERT_EQ(cdbg_spew_begin(), 0);
    // The same thread is refused at once; if it waited for its own message to end, it would wait
    // forever.
    EXPECT_EQ(cdbg_spew_begin(), 3) << "only one bulk message at a time";
    EXPECT_EQ(cdbg_spew_printf("part %d,", 1), 0);
    EXPECT_EQ(cdbg_spew_printf(" part %s", "two"), 0);
    EXPECT_EQ(cdbg_spew_end(), 0);
    ASSERT_EQ(cdbg_spew_begin(), 0) << "the single slot is free again";
    // 300 pieces of nine characters make 2700, more than the 2047 a bulk message holds, so the end
    // must carry the marker.
    for (int i = 0; i < 300; ++i)
        cdbg_spew_printf("%08d|", i);
    EXPECT_EQ(cdbg_spew_end(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The first message is 17 characters with its newline, and the second starts right after it.
    ASSERT_EQ(out.substr(0, 17), "part 1, part two\n");
    std::string bulk = out.substr(17);
    EXPECT_EQ(bulk.size(), 2047u);
    EXPECT_EQ(bulk.substr(0, 18), "00000000|00000001|");
    EXPECT_EQ(bulk.substr(bulk.size() - 25), CDBGP_MARKER_TRUNCATED);
}

TEST_F(cdbg_print, bulk_messages_of_two_threads_stay_apart)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(cdbg_spew_begin(), 0);
    EXPECT_EQ(cdbg_spew_printf("first "), 0);
    /* Another thread has no message of its own to add to or end. */
    int stray[2] = { -1, -1 };
    std::thread([&] {
        stray[0] = cdbg_spew_printf("stray");
        stray[1] = cdbg_spew_end();
    }).join();
    EXPECT_EQ(stray[0], 3);
    EXPECT_EQ(stray[1], 3);
    /* A second thread's message waits until the first is sent. */
    std::atomic<int> second_done{ 0 };
    // Starting at -1 tells a call that did not run from one that returned 0 or 3.
    int second[3] = { -1, -1, -1 };
    std::thread worker([&] {
        second[0] = cdbg_spew_begin();
        second[1] = cdbg_spew_printf("second");
        second[2] = cdbg_spew_end();
        second_done = 1;
    });
    // Waits until the worker is blocked in begin. The second condition ends the wait if begin
    // wrongly lets the worker through, so the test then fails on the waiter count and does not
    // hang.
    zuno_test_poll([&] { return cdbgp_spew_waiters() != 0 || second_done; });
    EXPECT_EQ(cdbgp_spew_waiters(), 1u);
    EXPECT_EQ(cdbg_spew_printf("message"), 0);
    EXPECT_EQ(cdbg_spew_end(), 0);
    // The results are plain ints, so they may be read only after the join.
    worker.join();
    EXPECT_EQ(second[0], 0);
    EXPECT_EQ(second[1], 0);
    EXPECT_EQ(second[2], 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first message\nsecond\n");
}

} // namespace
