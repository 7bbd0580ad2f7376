/*
 * Follows a message from the print calls through a ring slot to the output stream, and checks the
 * opener for debug files. The channel tests capture the standard streams and then read the ring
 * directly through the private header, because a committed slot stays there after its text was
 * written out. The table and CR LF conversion tests use the module without bringing it up. The
 * file tests move the process into a temporary directory, so that relative names resolve there.
 */
#include "cdbg/tests/cdbg_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "cdbg/src/zuno_cdbg_priv.h"

using namespace cdbg_test;

namespace {

/* Each test brings the module up afresh and takes it down again, so what
 * one test changes (destination modes, settings) never reaches the next
 * when they share a process. */
struct cdbg_channel_output : testing::Test {
    void SetUp() override
    {
        use_no_settings();
        cdbg_term();
        ASSERT_EQ(cdbg_init(), 0);
    }
    void TearDown() override { cdbg_term(); }
};

TEST(cdbg_channels, tables)
{
    // Each word is a sum of the destination bits: 0xd is 8 + 4 + 1, a shared destination with a
    // mutex and CR LF line ends, while 0x4 has a mutex but is not shared between the channels.
    static const uint32_t words[] = { 0xc, 0xc, 0x4, 0xd };
    for (int d = 0; d < CDBGP_DEST_COUNT; ++d)
        EXPECT_EQ(cdbgp_dest_words[d], words[d]) << d;
    // The slot count is a power of two: 4 gives 16 slots, 0 gives one. In the last row the wide
    // buffer is 204 bytes larger than the slot (2252 - 2048), which leaves room for added carriage
    // returns.
    struct row { uint32_t log2; uint64_t slot, wide; uint32_t dests; const char *file; };
    static const row rows[] = {
        { 4, 512, 0, 1, "zuno.out" },
        { 4, 512, 0, 2, "zuno.warn" },
        { 4, 512, 0, 2, "zuno.err" },
        { 0, 2048, 2252, 1, "zuno.spew" },
    };
    for (int c = 0; c < CDBG_CHANNEL_COUNT; ++c) {
        const cdbgp_channel_row &r = cdbgp_channel_rows[c];
        EXPECT_EQ(r.log2_slots, rows[c].log2) << c;
        EXPECT_EQ(r.slot_size, rows[c].slot) << c;
        EXPECT_EQ(r.wide_size, rows[c].wide) << c;
        EXPECT_EQ(r.dests, rows[c].dests) << c;
        EXPECT_STREQ(r.file_name, rows[c].file) << c;
        /* the wide buffer must hold a slot's text turned to CR LF endings */
        EXPECT_TRUE(r.wide_size == 0 || r.wide_size >= r.slot_size) << c;
    }
    /* Writes to a shared destination hold its mutex, so it must have one. */
    for (int d = 0; d < CDBGP_DEST_COUNT; ++d) {
        if ((words[d] & CDBGP_DEST_SHARED) != 0) {
            EXPECT_NE(words[d] & CDBGP_DEST_HAS_MUTEX, 0u) << d;
        }
    }
}

// The channel has 2^4 = 16 slots, so the seventeenth message needs the slot of the oldest. All
// seventeen still reach stdout, since each is written out by its own print call and not when its
// slot is reused.
TEST_F(cdbg_channel_output, seventeen_messages_on_channel_0)
{
    testing::internal::CaptureStdout();
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(cdbg_print_info_message("message %d", i), 0);
    std::string expected;
    for (int i = 0; i < 17; ++i)
        expected += "message " + std::to_string(i) + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    /* The ring keeps the newest sixteen; the first was dropped for room. */
    cdbg_channel *channel = cdbgp_channel_get(CDBG_CHANNEL_INFO);
    // Reading takes the oldest slot first and a released slot is gone, so the loop starts at
    // message 1 and one more read finds the ring empty.
    for (int i = 1; i < 17; ++i) {
        cmar_ring_slot *slot = cmar_ring_acquire_read(&channel->ring);
        ASSERT_NE(slot, nullptr) << i;
        EXPECT_STREQ((const char *)slot->data, ("message " + std::to_string(i) + "\n").c_str());
        cmar_ring_release_read(&channel->ring, slot);
    }
    EXPECT_EQ(cmar_ring_acquire_read(&channel->ring), nullptr);
}

TEST_F(cdbg_channel_output, write_marks_bad_lengths)
{
    cdbg_channel *channel = cdbgp_channel_get(CDBG_CHANNEL_WARN);
    uint64_t size = 0;
    cmar_ring_slot *slot = cdbgp_channel_acquire_slot(channel, &size);
    ASSERT_EQ(size, 512u);
    strcpy((char *)slot->data, "partial");
    testing::internal::CaptureStderr();
    // A negative length says that formatting failed: the seven characters already in the slot are
    // kept and the marker goes after them. The call returns 0 because the write itself worked.
    EXPECT_EQ(cdbgp_channel_write(channel, slot, -1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "partial\n***FORMATTING ERROR***\n");

    slot = cdbgp_channel_acquire_slot(channel, &size);
    memset(slot->data, 'q', 512);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cdbgp_channel_write(channel, slot, 600), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // A length of 600 exceeds the slot. The 512 bytes hold 511 characters and a NUL, and the
    // 25-character marker goes over the end of the text, which leaves 486 of the q's.
    EXPECT_EQ(err, std::string(511 - 25, 'q') + CDBGP_MARKER_TRUNCATED);
}

/* No table row selects CR LF endings; switch the standard streams to them
 * to run that path of the channel write. */
TEST_F(cdbg_channel_output, crlf_destinations_get_converted_text)
{
    const uint32_t streams = CDBGP_DEST_STDOUT | CDBGP_DEST_STDERR;
    // The masks are filled when the channels come up, so the change has to follow the bring-up in
    // SetUp, and the next bring-up undoes it.
    cdbgp_mode_mask[0] &= ~streams;
    cdbgp_mode_mask[1] |= streams;

    testing::internal::CaptureStderr();
    EXPECT_EQ(cdbg_print_error_message("one\ntwo"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "one\r\ntwo\r\n");

    /* 510 characters turn into 765: the 563-byte stack buffer bounds them. */
    std::string lines;
    for (int i = 0; i < 255; ++i)
        lines += "a\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(cdbg_print_error_message("%s", lines.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(err.size(), 562u);
    EXPECT_EQ(err.substr(0, 9), "a\r\na\r\na\r\n");
    EXPECT_EQ(err.substr(err.size() - 2), "\r\n");

    /* The bulk channel converts in its wide buffer. */
    testing::internal::CaptureStdout();
    ASSERT_EQ(cdbg_spew_begin(), 0);
    cdbg_spew_printf("x\ny");
    EXPECT_EQ(cdbg_spew_end(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\r\ny\r\n");
}

TEST_F(cdbg_channel_output, failed_write_is_reported_and_the_slot_kept)
{
    // Anything still buffered must leave now, or it would go to /dev/full, where every write fails
    // for lack of space.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(full, 0);
    ASSERT_EQ(dup2(full, STDOUT_FILENO), STDOUT_FILENO);
    // The status is checked only once stdout is back, because a failed expectation would print to
    // the full device.
    int status = cdbg_print_info_message("lost");
    fflush(stdout);
    // The error flag of a stream stays set after a failed write, so it is cleared for the tests
    // that follow.
    clearerr(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(full);
    EXPECT_EQ(status, 3);

    cdbg_channel *channel = cdbgp_channel_get(CDBG_CHANNEL_INFO);
    cmar_ring_slot *slot = cmar_ring_acquire_read(&channel->ring);
    ASSERT_NE(slot, nullptr) << "the slot is committed even when the write fails";
    EXPECT_STREQ((const char *)slot->data, "lost\n");
    cmar_ring_release_read(&channel->ring, slot);
}

TEST(cdbg_channels, crlf_conversion)
{
    struct crlf_case { size_t size; const char *in; const char *out; };
    // The size includes the NUL. With size 8, seven characters fit: five of the text and the CR
    // LF. A text that already ends with a newline gets no second line end.
    static const crlf_case cases[] = {
        { 64, "a\nb", "a\r\nb\r\n" },
        { 64, "abc\n", "abc\r\n" },
        { 64, "\n\n", "\r\n\r\n" },
        { 8, "abcdefghij", "abcde\r\n" },
        { 8, "ab\ncd\nef", "ab\r\nc\r\n" },
        { 7, "ab\ncdef", "ab\r\n\r\n" },  /* CR LF over the last two */
    };
    for (const crlf_case &c : cases) {
        // The extra byte behind the buffer must still be '#' afterwards; a write past the given
        // size would change it.
        std::vector<char> out(c.size + 1, '#');
        size_t n = cdbgp_crlf_convert(out.data(), c.size, c.in, strlen(c.in));
        EXPECT_STREQ(out.data(), c.out) << c.in;
        EXPECT_EQ(n, strlen(c.out)) << c.in;
        EXPECT_EQ(out[c.size], '#') << c.in;
    }
}

TEST_F(cdbg_channel_output, concurrent_messages_stay_whole)
{
    const int threads = 8, per_thread = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                cdbg_print_error_message("thread %d message %d ----------------------------", t,
                                         i);
        });
    for (std::thread &w : workers)
        w.join();
    std::string err = testing::internal::GetCapturedStderr();
    std::set<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.insert(err.substr(start, nl - start));
    EXPECT_EQ(start, err.size());
    // Sixteen hundred distinct lines, with every expected one among them, leave no room for a line
    // mixed from two messages.
    EXPECT_EQ(lines.size(), (size_t)(threads * per_thread));
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i)
            EXPECT_EQ(lines.count("thread " + std::to_string(t) + " message " + std::to_string(i) +
                                  " ----------------------------"),
                      1u);
}

// The directory member is destroyed after TearDown, which has by then moved the process out of it;
// otherwise the next getcwd would fail in a removed directory.
struct cdbg_file_open_test : testing::Test {
    temp_dir dir;
    char old_cwd[4096];
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(old_cwd), 0);
        cdbg_term();
    }
};

TEST_F(cdbg_file_open_test, refuses_names_that_leave_the_directory)
{
    static const char *const refused[] = {
        "../x", "./x", "a/../b", "a..b", "a//b", "a\\b", "a:b", "a*b", "a?b",
        "a\"b", "a<b",  "a>b",    "a|b",  "x.",   "dir/", "",
    };
    for (const char *name : refused)
        for (int kind = 0; kind <= 1; ++kind) {
            FILE *f = nullptr;
            EXPECT_EQ(cdbg_file_open(&f, kind, name, CDBG_FILE_MODE_WRITE), 1) << name;
            EXPECT_EQ(f, nullptr) << name;
        }
    struct stat st;
    EXPECT_NE(stat("a:b", &st), 0) << "a refused name creates nothing";
}

TEST_F(cdbg_file_open_test, opens_plain_names_in_the_current_directory)
{
    FILE *f = nullptr;
    ASSERT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_OUTPUT, "zuno.out", CDBG_FILE_MODE_WRITE), 0);
    dir.files.push_back(dir.path + "/zuno.out");
    fputs("0123456789", f);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat((dir.path + "/zuno.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);

    ASSERT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_CURRENT_DIR, "zuno.out", CDBG_FILE_MODE_APPEND),
              0);
    fputs("ab", f);
    fclose(f);
    ASSERT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_CURRENT_DIR, "zuno.out", CDBG_FILE_MODE_READ), 0);
    // The remaining size counts from the read position: 10 bytes written plus 2 appended are 12,
    // and 4 bytes read leave 8.
    EXPECT_EQ(cdbg_file_remaining_size(f), 12u);
    char buf[4];
    ASSERT_EQ(fread(buf, 1, 4, f), 4u);
    EXPECT_EQ(cdbg_file_remaining_size(f), 8u);
    fclose(f);

    EXPECT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_OUTPUT, "zuno.out", 3), 1) << "no mode 3";
    EXPECT_EQ(cdbg_file_open(&f, 4, "zuno.out", CDBG_FILE_MODE_READ), 1) << "no kind 4";
    EXPECT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_ANY, std::string(600, 'n').c_str(),
                             CDBG_FILE_MODE_WRITE),
              1)
        << "a path that does not fit is refused, not cut";
}

TEST_F(cdbg_file_open_test, directories_and_configuration_kind)
{
    FILE *f = nullptr;
    // On Linux fopen can open a directory for reading, so the refusal needs a check of its own.
    EXPECT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_ANY, dir.path.c_str(), CDBG_FILE_MODE_READ), 1);
    EXPECT_EQ(f, nullptr);

    std::string config = dir.write("my.cfg", "ZUNO_K=1\n");
    clear_zuno_environment();
    setenv("ZUNO_CONFIG", config.c_str(), 1);
    cdbg_term(); /* the bring-up reads this configuration, not an earlier one */
    ASSERT_EQ(cdbg_init(), 0);
    EXPECT_EQ(setting("ZUNO_K"), "1");
    ASSERT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_CONFIG, config.c_str(), CDBG_FILE_MODE_READ), 0);
    fclose(f);
    std::string other = dir.write("other.cfg", "");
    // The file exists and opens below under another kind, but the configuration kind takes the
    // path the settings were read from.
    EXPECT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_CONFIG, other.c_str(), CDBG_FILE_MODE_READ), 1);
    ASSERT_EQ(cdbg_file_open(&f, CDBG_FILE_KIND_ANY, other.c_str(), CDBG_FILE_MODE_READ), 0);
    fclose(f);
}

} // namespace
