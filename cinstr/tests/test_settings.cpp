/* Instrumentation settings: the configuration file, the driver settings that
 * override it, and the counted start and stop through the common context. */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cinstr/tests/cinstr_test_util.h"

// Exercises the settings loader, its value readers and the counted start and stop through their
// public calls. The loader tests write a file or change a setting and read the outcome through
// cinstr_settings_get, with an explicit reload after plain file or environment changes because
// loaded settings are kept. The start-up tests judge the service by its effects: thread names,
// connection attempts, printed text and counts of simulated kernel requests. Since the service is
// process-wide and counted, each cinstr_cctx_init needs its cinstr_cctx_term before the test ends.
class cinstr_settings_test : public cinstr_test {};

// One lookup and its outcome; value is compared only when found is true.
struct config_case {
    const char *section;
    const char *key;
    bool found;
    const char *value;
};

TEST_F(cinstr_settings_test, config_file_values)
{
    // The # inside the quotes is text, while the one after the closing quote starts a comment. The
    // escaped quote in outdir opens no quoted run, so the # after dir still ends the value.
    // [timelinex] holds enabled=1 so that running on into it would turn the expected "yes" into 1.
    write_file("default.instr_config",
               "# leading comment\n"
               "  [general]\n"
               "name = \"run #1\" # the run\n"
               "outdir=out\\\"dir # kept quote\n"
               "[timeline]\n"
               "#autoflush_time = 7\n"
               "autoflush_time = 500 # c\n"
               "enabled=yes\n"
               "[timelinex]\n"
               "enabled=1\n"
               "[hwc_stream]\n"
               "  enabled   =\t1  \n");
    FILE *f = fopen("default.instr_config", "r");
    ASSERT_NE(f, nullptr);
    static const config_case cases[] = {
        { "general", "name", true, "\"run #1\"" },
        { "general", "outdir", true, "out\\\"dir" },
        { "timeline", "autoflush_time", true, "500" },
        { "timeline", "enabled", true, "yes" },
        { "hwc_stream", "enabled", true, "1" },
        { "timeline", "outfile_prefix", false, "" },
        { "missing", "enabled", false, "" },
        { "timeline", "autoflush", false, "" }, /* keys match in full */
    };
    // One open FILE serves all rows. The second "general" lookup needs a section header that was
    // already read past, so a lookup can't rely on where the previous one stopped.
    for (const config_case &c : cases) {
        char value[600] = {};
        EXPECT_EQ(cinstr_config_value(f, c.section, c.key, value, sizeof(value)), c.found) << c.key;
        if (c.found) {
            EXPECT_STREQ(value, c.value) << c.key;
        }
    }
    fclose(f);

    cinstr_settings_reload();
    const cinstr_settings *s = cinstr_settings_get();
    EXPECT_EQ(s->autoflush_ms, 500);
    EXPECT_EQ(s->timeline_enabled, 0u); /* "yes" is not a boolean */
    EXPECT_EQ(s->hwc_enabled, 1u);
    // The quotes protect the # but remain part of the value.
    EXPECT_STREQ(s->test_name, "\"run #1\"");
    // The file sets none of the next three values, so they show the built-in defaults.
    EXPECT_STREQ(s->timeline_prefix, "timeline_u");
    EXPECT_EQ(s->buffer_size, 8192u);
    EXPECT_EQ(s->buffer_count, 10u);
}

TEST_F(cinstr_settings_test, value_readers)
{
    struct int_case {
        const char *text;
        bool ok;
        int32_t value;
    };
    // A hex prefix is refused rather than read as 0, and 2147483648 is one more than an int32_t
    // holds. Trailing letters are tolerated after digits, so "12ab" gives 12.
    static const int_case ints[] = {
        { "500", true, 500 },   { "0x10", false, 0 }, { "0X10", false, 0 }, { "-12", true, -12 },
        { "", false, 0 },       { "abc", false, 0 },  { "2147483648", false, 0 }, { "12ab", true, 12 },
    };
    for (const int_case &c : ints) {
        int32_t v = 0;
        EXPECT_EQ(cinstr_config_read_int(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Starts at neither 0 nor 1, so the 1 checked below must have been stored by the reader.
    uint32_t b = 7;
    EXPECT_TRUE(cinstr_config_read_bool("1", &b));
    EXPECT_EQ(b, 1u);
    EXPECT_FALSE(cinstr_config_read_bool("yes", &b));
    // Unlike the integer reader, this one wants the whole text to match: a leading 1 is not
    // enough.
    EXPECT_FALSE(cinstr_config_read_bool("10", &b));
    uint32_t h = 0;
    EXPECT_TRUE(cinstr_config_read_hex("ffffffff", &h));
    EXPECT_EQ(h, 0xffffffffu);
    // Needs 33 bits; the ffffffff above is the largest value that fits.
    EXPECT_FALSE(cinstr_config_read_hex("100000000", &h));

    EXPECT_EQ(cinstr_unsupported_a(), 3);
    EXPECT_EQ(cinstr_unsupported_b(), 3);
    // The non-zero byte comes last, so a scan that stops early would miss it, and both sizes are
    // odd, so a scan by whole words would leave bytes over.
    const uint8_t zeros[5] = {}, one[3] = { 0, 0, 1 };
    EXPECT_TRUE(cinstr_is_zero(zeros, sizeof(zeros)));
    EXPECT_FALSE(cinstr_is_zero(one, sizeof(one)));
    EXPECT_EQ(cinstr_counter_next(), 1u);
    EXPECT_EQ(cinstr_counter_next(), 2u);
    EXPECT_EQ(cinstr_counter_read(), 2u);
}

TEST_F(cinstr_settings_test, file_order_and_overrides)
{
    write_file("default.instr_config", "[timeline]\nautoflush_time=0x10\nenabled=1\n");
    cinstr_settings_reload();
    EXPECT_EQ(cinstr_settings_get()->autoflush_ms, 2000); /* 0x10 keeps the default */
    // A refused value costs only its own key: the enabled line after it still counts.
    EXPECT_EQ(cinstr_settings_get()->timeline_enabled, 1u);

    write_file("override.instr_config", "[timeline]\nautoflush_time=300\nuds_lossless_mode=1\n");
    cinstr_settings_reload();
    EXPECT_EQ(cinstr_settings_get()->autoflush_ms, 300);
    EXPECT_EQ(cinstr_settings_get()->timeline_enabled, 0u); /* the override file alone counts */
    EXPECT_EQ(cinstr_settings_get()->lossless, 1u);

    // The default file is still there with enabled=1, so the 0 expected next has to come from the
    // driver setting.
    unlink("override.instr_config");
    set_setting("ZUNO_TIMELINE_ENABLE", "0");
    EXPECT_EQ(cinstr_settings_get()->timeline_enabled, 0u);
    set_setting("ZUNO_TIMELINE_ENABLE", "x");
    EXPECT_EQ(cinstr_settings_get()->timeline_enabled, 1u);
    // Too large for an int32_t, and the file's 0x10 is refused as well, which leaves the default
    // of 2000.
    set_setting("ZUNO_TIMELINE_AUTOFLUSH_TIME", "12345678901");
    EXPECT_EQ(cinstr_settings_get()->autoflush_ms, 2000);
    set_setting("ZUNO_TIMELINE_AUTOFLUSH_TIME", "250");
    EXPECT_EQ(cinstr_settings_get()->autoflush_ms, 250);
    set_setting("ZUNO_TIMELINE_OUTFILE_PREFIX", "tl_");
    EXPECT_STREQ(cinstr_settings_get()->timeline_prefix, "tl_");
    EXPECT_EQ(cinstr_settings_get()->hwc_enabled, 0u);
    set_setting("ZUNO_HWC_DUMP_PER_FRAME", "0");
    EXPECT_EQ(cinstr_settings_get()->hwc_enabled, 1u); /* existing is enough */

    // Longer than the 256 bytes of test_name. The expected result is the default name, not a
    // shortened one.
    std::string long_name(300, 'n');
    setenv("TEST_NAME", long_name.c_str(), 1);
    setenv("INSTR_OUTPUT_DIR", "/tmp/out", 1);
    // setenv only changes the environment, so the new values show up after a reload.
    cinstr_settings_reload();
    EXPECT_STREQ(cinstr_settings_get()->test_name, "Untitled");
    EXPECT_STREQ(cinstr_settings_get()->output_dir, "/tmp/out");
}

TEST_F(cinstr_settings_test, off_starts_no_thread_and_no_socket)
{
    ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    // Counted after the context is made, so threads that came with the context are not blamed on
    // instrumentation.
    size_t threads = cinstr_test_thread_names().size();
    EXPECT_EQ(cinstr_cctx_init(ctx), 1);
    // Records that this context did its init, not that the service runs; the term below clears it.
    EXPECT_EQ(ctx->cinstr_active, 1u);
    EXPECT_FALSE(cinstr_is_running());
    EXPECT_FALSE(cinstr_tl_enabled());
    EXPECT_EQ(cinstr_test_thread_names().size(), threads);
    EXPECT_EQ(cinstr_test_connect_once(), -1);
    // The timeline row succeeds with the timeline off too, so it can't fail a context.
    EXPECT_EQ(cctx_tl_init(ctx), 1);
    cctx_tl_term(ctx);
    cinstr_cctx_term(ctx);
    EXPECT_EQ(ctx->cinstr_active, 0u);
}

TEST_F(cinstr_settings_test, first_context_starts_and_last_stops)
{
    set_setting("ZUNO_TIMELINE_ENABLE", "1");
    ctx = make_context();
    cctx_context *second = make_context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(cinstr_cctx_init(ctx), 1);
    EXPECT_TRUE(cinstr_is_running());
    EXPECT_TRUE(cinstr_tl_enabled());
    for (const char *name : { "zuno-cinstr-qmanager", "zuno-cinstr-timer-core", "zuno-cinstr-bsr" })
        EXPECT_TRUE(zuno_test_poll([&] { return cinstr_test_has_thread(name); })) << name;
    // Only raises the count, as the service already runs.
    EXPECT_EQ(cinstr_cctx_init(second), 1);

    /* The first context leaves first: its kernel timeline goes with it while
     * the service goes on for the second. */
    uint64_t flushes = zuno_sim_request_count(19);
    cinstr_cctx_term(ctx);
    // Compared with a count taken just before the term, because earlier steps may have made the
    // same request.
    EXPECT_EQ(zuno_sim_request_count(19), flushes + 1);
    EXPECT_TRUE(cinstr_is_running());
    EXPECT_TRUE(zuno_test_poll([] { return !cinstr_test_has_thread("zuno-cinstr-bsr"); }));
    cinstr_cctx_term(second);
    EXPECT_FALSE(cinstr_is_running());
    EXPECT_FALSE(cinstr_tl_enabled());
    // The threads are looked for by prefix. Its 11 characters fit in the 15 that Linux keeps of a
    // thread name, so shortened names match too.
    EXPECT_TRUE(zuno_test_poll([] {
        for (const std::string &n : cinstr_test_thread_names())
            if (n.rfind("zuno-cinstr", 0) == 0)
                return false;
        return true;
    }));
    EXPECT_EQ(cinstr_test_connect_once(), -1);
    destroy_context(second);
}

TEST_F(cinstr_settings_test, failed_start_leaves_everything_off)
{
    set_setting("ZUNO_TIMELINE_ENABLE", "1");
    ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    // Armed after make_context, so that the failure meets the start of instrumentation and not the
    // making of the context.
    zuno_sim_fail_request(13, 1, 1, EIO); /* the driver version of the hello message */
    EXPECT_EQ(cinstr_cctx_init(ctx), 1);  /* the context is still made */
    EXPECT_FALSE(cinstr_is_running());
    EXPECT_FALSE(cinstr_tl_enabled());
    // The driver setting still says 1: the failed start itself turns the loaded value off.
    EXPECT_EQ(cinstr_settings_get()->timeline_enabled, 0u);
    EXPECT_TRUE(zuno_test_poll([] {
        for (const std::string &n : cinstr_test_thread_names())
            if (n.rfind("zuno-cinstr", 0) == 0)
                return false;
        return true;
    }));
    cinstr_cctx_term(ctx);
}

TEST_F(cinstr_settings_test, busy_kernel_timeline_is_reported_and_skipped)
{
    set_setting("ZUNO_TIMELINE_ENABLE", "1");
    // Must come before cinstr_cctx_init, which is where the kernel stream gets attached.
    zuno_sim_set_timeline_busy(1);
    ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cinstr_cctx_init(ctx), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("The kernel timeline stream descriptor is busy (attached to different application)."),
              std::string::npos)
        << out;
    // The driver's own tracepoints don't need the kernel stream, so the service runs on without
    // the forwarding thread.
    EXPECT_TRUE(cinstr_is_running());
    EXPECT_FALSE(cinstr_test_has_thread("zuno-cinstr-bsr"));
    cinstr_cctx_term(ctx);
}

TEST_F(cinstr_settings_test, lossless_start_waits_for_a_tool)
{
    set_setting("ZUNO_TIMELINE_ENABLE", "1");
    set_setting("ZUNO_TIMELINE_UDS_LOSSLESS_MODE", "1");
    ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    std::atomic<int> done{ 0 };
    testing::internal::CaptureStdout();
    // A lossless init blocks until a tool connects, so it gets its own thread while this one acts
    // as the tool. Called directly here, it would never return.
    std::thread starter([&] {
        cinstr_cctx_init(ctx);
        done = 1;
    });
    cinstr_test_tool tool;
    ASSERT_TRUE(tool.connect_endpoint());
    // Joining before the capture ends makes sure that both printed lines are in it.
    starter.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(out, "Waiting for endpoint connection...\nEndpoint connected.\n");
    EXPECT_TRUE(cinstr_is_running());
    cinstr_test_packet hello;
    ASSERT_TRUE(tool.read_packet(&hello));
    EXPECT_EQ(hello.payload.size(), 209u);
    cinstr_cctx_term(ctx);
}
