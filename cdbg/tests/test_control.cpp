/*
 * Checks how the debug module comes up and goes down, and the per-module permissions that the
 * bring-up reads from a setting. A listener takes the module down before each test, so the tests
 * need no cleanup of their own. To reach code that runs inside the bring-up, the program replaces
 * getpid: an armed call makes public debug calls from there and stores what they return. The
 * remaining tests cover module names, aborting after a report and the allocation adapters.
 */
#include "cdbg/tests/cdbg_test_util.h"

#include <sys/syscall.h>

#include <atomic>
#include <thread>

using namespace cdbg_test;

namespace {

/* What the debug module's public calls returned when made from inside its
 * own bring-up. */
struct reentry_results {
    int init, print, get, is_set, should_fail;
};
// Armed for one call only: the exchange in getpid clears it before the debug calls run, so a
// lookup of the process id from within them cannot start the hook again.
std::atomic<int> reentry_armed(0);
reentry_results reentry;

/* The tests are written as if each ran in a process of its own, as CI runs
 * them: every test starts with the module down, whatever the test before
 * it in the same process left up. */
struct module_down_at_each_test : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { cdbg_term(); }
};
// The initializer runs before the tests start, so the listener is in place for the first one; the
// listener list takes ownership of the object.
const bool module_down_registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new module_down_at_each_test);
    return true;
}();

} // namespace

/* The settings fill asks for the process id when it meets a process-specific
 * line, on the bring-up thread, with the bring-up lock held: this stands in
 * for a step that prints while the module comes up. */
extern "C" pid_t getpid(void) noexcept
{
    if (reentry_armed.exchange(0) != 0) {
        reentry.init = cdbg_init();
        reentry.print = cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "CDBG", "L", "F", "lost");
        char buffer[8];
        reentry.get = cdbg_env_get_string("ZUNO_CONFIG", buffer, sizeof(buffer));
        reentry.is_set = cdbg_env_is_set("ZUNO_CONFIG");
        reentry.should_fail = cdbg_failure_should_fail();
    }
    // The system call goes to the kernel directly, since a call to getpid here would end up in
    // this function again.
    return (pid_t)syscall(SYS_getpid);
}

namespace {

TEST(cdbg_control, calls_from_inside_the_bring_up_get_3_not_a_deadlock)
{
    clear_zuno_environment();
    temp_dir dir;
    // Only the middle line names a process, so it triggers the hook; the line after it shows
    // whether the fill carries on.
    std::string config = dir.write("zuno.cfg", "ZUNO_BEFORE=1\nany:ZUNO_X=1\nZUNO_AFTER=2\n");
    setenv("ZUNO_CONFIG", config.c_str(), 1);
    // No call is expected to return -9, so a field left at that means the call was never made.
    reentry = reentry_results{ -9, -9, -9, -9, -9 };
    reentry_armed.store(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cdbg_init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the report is dropped";
    EXPECT_EQ(reentry_armed.load(), 0) << "the fill did not look up the process";
    EXPECT_EQ(reentry.init, 3);
    EXPECT_EQ(reentry.print, 3);
    EXPECT_EQ(reentry.get, -1);
    EXPECT_EQ(reentry.is_set, 0);
    EXPECT_EQ(reentry.should_fail, 0);
    EXPECT_EQ(cdbg_is_initialized(), 1);
    EXPECT_EQ(setting("ZUNO_AFTER"), "2") << "the fill went on";
    EXPECT_EQ(cdbg_init(), 0);
}

TEST(cdbg_control, module_name_table)
{
    static const char *const names[] = {
        "UNKNOWN", "BASE",   "CCTX", "CDBG", "CDEPS", "CDSB",          "CFRAME", "CINSTR",
        "CMAR",    "CMATH",  "CMEM", "COBJ", "CPOM",  "CSTATE",        "CUTILS", "EGL",
        "GLES",    "CL",     "COMP", "GPU",  "OSU",   "STDLIB",        "VG",     "CMEMBASEALLOC",
        "VK",      "VKPPLCACHE", "GFX", "GFXPROG", "HAL", "CLPOM",
    };
    // The index is the module number. The length check keeps the loop below from running past the
    // list.
    static_assert(sizeof(names) / sizeof(names[0]) == CDBG_MODULE_COUNT, "30 modules");
    for (unsigned i = 0; i < CDBG_MODULE_COUNT; ++i) {
        EXPECT_STREQ(cdbg_module_name(i), names[i]) << i;
        EXPECT_LT(strlen(cdbg_module_name(i)), 32u);
    }
    EXPECT_STREQ(cdbg_module_name(CDBG_MODULE_CMAR), "CMAR");
    EXPECT_STREQ(cdbg_module_name(30), "UNKNOWN");
    EXPECT_STREQ(cdbg_module_name(1000000), "UNKNOWN");
}

// The line number is part of the compared text, so each parse error is recognized by its own place
// in the parser. The header takes the name of the calling thread, which must be the one that
// brings the module up.
std::string control_report(int line, const std::string &message)
{
    std::string location = "In file: cdbg/src/zuno_cdbg_control  line: " + std::to_string(line);
    return header("INIT", "CDBG", location.c_str(), "process_permissions") + message + "\n";
}

struct perm_case {
    const char *value;            /* null: setting absent */
    uint32_t others;              /* every module not listed below */
    unsigned module[2];
    uint32_t mask[2];
    int report_line;              /* 0: nothing printed */
    const char *report;
};

const uint32_t WARN_ERROR = CDBG_FEATURE_WARN | CDBG_FEATURE_ERROR;
// Equal to the module count, so an unused entry matches no module in the loop of the test.
const unsigned NONE = CDBG_MODULE_COUNT;

// The beginning of a name is enough: CM selects CMAR, the first such name in the table, E selects
// ERROR, and a missing feature name selects INFO. Entries add up, so CMAR_INFO,ALL_ERROR leaves
// CMAR with both bits. The first bad entry ends the parsing: EGL_INFO before CMAR_BOGUS still
// counts, while GLES_INFO after a bare CMAR does not.
const perm_case perm_cases[] = {
    { nullptr, WARN_ERROR, { NONE, NONE }, { 0, 0 }, 0, nullptr },
    { "", 0, { NONE, NONE }, { 0, 0 }, 0, nullptr },
    { "CMAR_INFO,ALL_ERROR", CDBG_FEATURE_ERROR, { CDBG_MODULE_CMAR, NONE },
      { CDBG_FEATURE_INFO | CDBG_FEATURE_ERROR, 0 }, 0, nullptr },
    { "CM_WARN", 0, { CDBG_MODULE_CMAR, NONE }, { CDBG_FEATURE_WARN, 0 }, 0, nullptr },
    { "ALL_ALL", 7, { NONE, NONE }, { 0, 0 }, 0, nullptr },
    { "  EGL_E  , VK_FAIL", 0, { CDBG_MODULE_EGL, CDBG_MODULE_VK },
      { CDBG_FEATURE_ERROR, CDBG_FEATURE_FAIL }, 0, nullptr },
    { "GLES_", 0, { CDBG_MODULE_GLES, NONE }, { CDBG_FEATURE_INFO, 0 }, 0, nullptr },
    /* longer than the first read's 32-byte buffer */
    { "GLES_INFO,GLES_INFO,GLES_INFO,VK_WARN", 0, { CDBG_MODULE_GLES, CDBG_MODULE_VK },
      { CDBG_FEATURE_INFO, CDBG_FEATURE_WARN }, 0, nullptr },
    { "GLES_WARN,", 0, { CDBG_MODULE_GLES, NONE }, { CDBG_FEATURE_WARN, 0 }, 217,
      "Trailing ',' at end of permissions 'GLES_WARN,'" },
    { "CMAR", 0, { NONE, NONE }, { 0, 0 }, 221, "Missing '_' in permissions 'CMAR'" },
    { "CMAR,GLES_INFO", 0, { NONE, NONE }, { 0, 0 }, 227,
      "Unexpected ',' in permissions 'CMAR,GLES_INFO'" },
    { "EGL_INFO,CMAR_BOGUS", 0, { CDBG_MODULE_EGL, NONE }, { CDBG_FEATURE_INFO, 0 }, 251,
      "Unrecognized feature name 'BOGUS' in permissions 'EGL_INFO,CMAR_BOGUS'" },
    { "XYZ_INFO", 0, { NONE, NONE }, { 0, 0 }, 264,
      "Unrecognized module ID 'XYZ' in permissions 'XYZ_INFO'" },
};

TEST(cdbg_control, permission_parsing)
{
    use_no_settings();
    for (const perm_case &c : perm_cases) {
        std::string label = c.value != nullptr ? c.value : "<absent>";
        if (c.value != nullptr)
            setenv("ZUNO_CDBG_PERMISSIONS", c.value, 1);
        else
            unsetenv("ZUNO_CDBG_PERMISSIONS");
        // The permissions are read during the bring-up, so the module must go down after each
        // change of the variable.
        cdbg_term();
        testing::internal::CaptureStderr();
        ASSERT_EQ(cdbg_init(), 0) << label;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.report_line != 0 ? control_report(c.report_line, c.report) : "")
            << label;
        for (unsigned m = 0; m < CDBG_MODULE_COUNT; ++m) {
            uint32_t want = c.others;
            for (int k = 0; k < 2; ++k)
                if (c.module[k] == m)
                    want = c.mask[k];
            for (uint32_t bit = 1; bit <= CDBG_FEATURE_FAIL; bit <<= 1)
                EXPECT_EQ(cdbg_permission_test(m, bit), (want & bit) != 0 ? 1 : 0)
                    << label << " module " << m << " bit " << bit;
        }
    }
}

TEST(cdbg_control, enable_and_disable)
{
    clear_zuno_environment();
    setenv("ZUNO_CDBG_PERMISSIONS", "", 1);
    // There is no cdbg_init before this: the first permission call has to cope with a module that
    // is down.
    cdbg_permission_enable(CDBG_MODULE_EGL, CDBG_FEATURE_INFO | CDBG_FEATURE_FAIL);
    EXPECT_EQ(cdbg_permission_test(CDBG_MODULE_EGL, CDBG_FEATURE_FAIL), 1);
    EXPECT_EQ(cdbg_permission_test(CDBG_MODULE_GLES, CDBG_FEATURE_INFO), 0);
    cdbg_permission_enable(CDBG_MODULE_ALL, CDBG_FEATURE_WARN);
    cdbg_permission_disable(CDBG_MODULE_EGL, CDBG_FEATURE_FAIL);
    EXPECT_EQ(cdbg_permission_test(CDBG_MODULE_EGL, CDBG_FEATURE_FAIL), 0);
    EXPECT_EQ(cdbg_permission_test(CDBG_MODULE_EGL, CDBG_FEATURE_INFO), 1);
    for (unsigned m = 0; m < CDBG_MODULE_COUNT; ++m)
        EXPECT_EQ(cdbg_permission_test(m, CDBG_FEATURE_WARN), 1) << m;
    cdbg_permission_disable(CDBG_MODULE_ALL, ~0u);
    EXPECT_EQ(cdbg_permission_test(CDBG_MODULE_EGL, ~0u), 0);
    cdbg_permission_enable(31, ~0u); /* no such module: ignored */
    EXPECT_EQ(cdbg_permission_test(CDBG_MODULE_CLPOM, ~0u), 0);
    EXPECT_EQ(cdbg_permission_test(CDBG_MODULE_ALL, ~0u), 0);
}

TEST(cdbg_control, concurrent_first_use_brings_up_once)
{
    use_no_settings();
    std::atomic<int> go(0), ok(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // The threads wait here until all have been started, so that their first calls collide
            // in the bring-up.
            while (go.load() == 0)
                std::this_thread::yield();
            if (cdbg_init() == 0 && cdbg_env_set_string("ZUNO_RACE", "1") == 0)
                ok.fetch_add(1);
        });
    go.store(1);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(cdbg_is_initialized(), 1);
    EXPECT_EQ(cdbg_cctx_step_init(nullptr), 1);
}

TEST(cdbg_control, term_then_init_again)
{
    clear_zuno_environment();
    EXPECT_EQ(cdbg_cctx_step_init(nullptr), 1);
    // The end of the step leaves the module up; cdbg_term takes it down, and a second call to it
    // changes nothing.
    cdbg_cctx_step_term(nullptr);
    EXPECT_EQ(cdbg_is_initialized(), 1);
    cdbg_term();
    EXPECT_EQ(cdbg_is_initialized(), 0);
    cdbg_term();
    EXPECT_EQ(cdbg_init(), 0);
    EXPECT_EQ(cdbg_print_info_message("after restart"), 0);
}

TEST(cdbg_control_death, fatal_abort_after_report)
{
    // The statement runs in a child process whose stderr is matched against the pattern, so the
    // report must be out before the abort. The pattern accepts any thread name, because that
    // depends on how the test is run.
    EXPECT_DEATH(
        {
            cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "BASE",
                             "In file: base/src/zuno_base_device  line: 123", "base_device_open",
                             "fatal %d", 7);
            cdbg_fatal_abort();
        },
        "==>\\[ERROR\\] \\([^)]*\\) BASE: In file: base/src/zuno_base_device  line: 123 "
        "base_device_open\nfatal 7\n");
}

TEST(cdbg_control, allocation_adapters)
{
    // Both allocators pair with the same free function. Filling each block touches every byte that
    // was asked for.
    void *a = cdbgp_system_alloc(64);
    void *b = cdbgp_system_alloc_ctx(nullptr, 128);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    memset(a, 1, 64);
    memset(b, 2, 128);
    cdbgp_system_free(a);
    cdbgp_system_free(b);
}

} // namespace
