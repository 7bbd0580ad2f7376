/*
 * Checks how the settings are put together from a configuration file and the environment. Most
 * tests write a file into a temporary directory, let start() point ZUNO_CONFIG at it and bring the
 * module up, then read the settings back and often compare the bring-up's stderr text exactly. The
 * settings are filled at bring-up or on a reload, so files and variables must be in place before
 * that. Later tests stop one thread inside the fill through the wrapped getenv, or watch for a
 * fill that never ends.
 */
#include "cdbg/tests/cdbg_test_util.h"
#include "tests/zuno_test_wait.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace cdbg_test;

namespace {

/* The process name the settings use: the first argument after its last '/'. */
std::string process_name()
{
    char cmdline[512] = {};
    FILE *f = fopen("/proc/self/cmdline", "rb");
    if (f == nullptr)
        return "";
    size_t got = fread(cmdline, 1, sizeof(cmdline) - 1, f);
    fclose(f);
    cmdline[got] = '\0';
    const char *slash = strrchr(cmdline, '/');
    return slash != nullptr ? slash + 1 : cmdline;
}

struct cdbg_env : testing::Test {
    temp_dir dir;
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        clear_zuno_environment();
    }
    /* Each test brings the module up from its own settings. */
    void TearDown() override { cdbg_term(); }
    /* Writes the configuration file, points ZUNO_CONFIG at it and brings the
     * module up; returns what the bring-up printed on stderr. */
    std::string start(const std::string &config)
    {
        // The module must be down here, or cdbg_init would have no reason to read the new file.
        // Writing the same file name again replaces its content.
        std::string path = dir.write("zuno.cfg", config);
        setenv("ZUNO_CONFIG", path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cdbg_init(), 0);
        return testing::internal::GetCapturedStderr();
    }
};

const char env_file[] = "cdbg/src/zuno_cdbg_env";

std::string env_report(int line, const char *function, const std::string &message)
{
    std::string location = std::string("In file: ") + env_file + "  line: " + std::to_string(line);
    return header("INIT", "CDBG", location.c_str(), function) + message + "\n";
}

TEST_F(cdbg_env, environment_overrides_file)
{
    setenv("ZUNO_TEST_A", "2", 1);
    std::string err = start("ZUNO_TEST_A=1\nZUNO_TEST_B=file\nplain_key=x\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(setting("ZUNO_TEST_A"), "2");
    EXPECT_EQ(setting("ZUNO_TEST_B"), "file");
    EXPECT_EQ(setting("plain_key"), "x");
    EXPECT_EQ(setting("ZUNO_CONFIG"), dir.path + "/zuno.cfg");
}

TEST_F(cdbg_env, process_specific_lines)
{
    std::string name = process_name();
    ASSERT_GE(name.size(), 5u);
    // Four characters of a name with at least five make a true beginning of it, which is enough to
    // match. The longer name with -2 and the name behind zzzz do not match.
    std::string prefix = name.substr(0, 4);
    setenv("ZUNO_PS_D", "env", 1);
    // The environment ranks above process-specific lines and those above plain ones, whatever the
    // order in the file: ZUNO_PS_A has its specific line first, ZUNO_PS_C has it last.
    start(prefix + ":ZUNO_PS_A=specific\n"
          "ZUNO_PS_A=plain\n" /* must not replace the process-specific value */
          + name + "-2:ZUNO_PS_B=other\n" /* not a prefix of our name */
          "ZUNO_PS_C=plain\n" + prefix + ":ZUNO_PS_C=specific\n" +
          name + ":ZUNO_PS_D=file\n" /* the environment still wins */
          "zzzz" + name + ":ZUNO_PS_E=no\n");
    EXPECT_EQ(setting("ZUNO_PS_A"), "specific");
    EXPECT_EQ(setting("ZUNO_PS_B"), "<unset>");
    EXPECT_EQ(setting("ZUNO_PS_C"), "specific");
    EXPECT_EQ(setting("ZUNO_PS_D"), "env");
    EXPECT_EQ(setting("ZUNO_PS_E"), "<unset>");
    EXPECT_EQ(cdbg_env_is_set(prefix.c_str()), 0);
}

TEST_F(cdbg_env, line_length_limits)
{
    std::string key(1023, 'K');
    std::string value(1023, 'v');
    // Key and value may have 1023 characters each, and with the equals sign that makes 2047, the
    // longest line accepted; 2048 is one too many.
    std::string longest = key + "=" + value; /* 2047 characters */
    ASSERT_EQ(longest.size(), 2047u);
    std::string too_long = "ZUNO_LONG=" + std::string(2048 - 10, 'w'); /* 2048 characters */
    // Two lines, of 2048 and 3000 characters, are too long and are reported, and reading goes on
    // after each. The 1024-character key and value sit on lines of acceptable length, so they are
    // dropped without a report.
    std::string err = start(longest + "\n" + too_long + "\nZUNO_NEXT=1\n" + std::string(3000, 'q') +
                            "\nZUNO_LAST=2\n" + std::string(1024, 'k') + "=1\nZUNO_BIGVAL=" +
                            std::string(1024, 'v') + "\nZUNO_MAXVAL=" + std::string(1023, 'm') +
                            "\n");
    std::string too_long_report =
        env_report(551, "cdbgp_env_read_line",
                   "Line of default configuration file is too long to be processed");
    EXPECT_EQ(err, too_long_report + too_long_report);
    EXPECT_EQ(setting(key.c_str()), value);
    EXPECT_EQ(setting("ZUNO_LONG"), "<unset>");
    EXPECT_EQ(setting("ZUNO_NEXT"), "1");
    EXPECT_EQ(setting("ZUNO_LAST"), "2");
    EXPECT_EQ(cdbg_env_is_set(std::string(1024, 'k').c_str()), 0);
    EXPECT_EQ(setting("ZUNO_BIGVAL"), "<unset>");
    EXPECT_EQ(setting("ZUNO_MAXVAL"), std::string(1023, 'm'));
}

TEST_F(cdbg_env, missing_final_newline)
{
    // Empty lines are passed over silently. The last line has no newline and is dropped whole,
    // although it reads like a valid setting.
    std::string err = start("ZUNO_X=1\n\n\nZUNO_Y=2");
    EXPECT_EQ(err, env_report(547, "cdbgp_env_read_line",
                              "No linefeed found at end of default configuration file"));
    EXPECT_EQ(setting("ZUNO_X"), "1");
    EXPECT_EQ(setting("ZUNO_Y"), "<unset>");
}

TEST_F(cdbg_env, over_long_last_line_without_newline)
{
    std::string err = start("ZUNO_X=1\n" + std::string(2100, 'z'));
    EXPECT_EQ(err, env_report(547, "cdbgp_env_read_line",
                              "No linefeed found at end of default configuration file") +
                       env_report(551, "cdbgp_env_read_line",
                                  "Line of default configuration file is too long to be processed"));
    EXPECT_EQ(setting("ZUNO_X"), "1");
}

TEST_F(cdbg_env, nothing_is_trimmed)
{
    // The first equals sign splits the line, and spaces stay part of the key or value. Lines
    // without a key, without an equals sign or starting with # are skipped without a report.
    // ZUNO_EMPTY is set to an empty text, which differs from not being set.
    std::string err = start("ZUNO_SP =a\n=b\nno_equals_here\n# ZUNO_C=1\n  ZUNO_LEAD=2\n"
                            "ZUNO_V= x \nZUNO_EMPTY=\nZUNO_EQ=a=b\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(setting("ZUNO_SP "), "a");
    EXPECT_EQ(setting("ZUNO_SP"), "<unset>");
    EXPECT_EQ(setting("# ZUNO_C"), "<unset>");
    EXPECT_EQ(setting("no_equals_here"), "<unset>");
    EXPECT_EQ(setting("  ZUNO_LEAD"), "2");
    EXPECT_EQ(setting("ZUNO_V"), " x ");
    EXPECT_EQ(setting("ZUNO_EMPTY"), "");
    EXPECT_EQ(setting("ZUNO_EQ"), "a=b");
}

TEST_F(cdbg_env, malformed_process_key_stops_the_file)
{
    struct bad_case { const char *line; } cases[] = { { ":ZUNO_E=1" }, { "proc:=1" },
                                                      { "proc:a:b=1" } };
    for (const bad_case &c : cases) {
        cdbg_term();
        std::string err = start(std::string("ZUNO_OK=1\n") + c.line + "\nZUNO_AFTER=1\n");
        std::string key_value = c.line;
        std::string expected =
            env_report(857, "cdbgp_env_read_in_default_environment",
                       "Correct format for process specific variable key is "
                       "{PROCESS_NAME}:{FEATURE_NAME}") +
            env_report(887, "cdbgp_env_read_in_default_environment",
                       "Failed to set variable " + key_value + " from default configuration file");
        // Two reports come for the one bad line, and the rest of the file is skipped; ZUNO_OK,
        // read before it, stays.
        EXPECT_EQ(err, expected) << c.line;
        EXPECT_EQ(setting("ZUNO_OK"), "1") << c.line;
        EXPECT_EQ(setting("ZUNO_AFTER"), "<unset>") << c.line;
    }
}

TEST_F(cdbg_env, environment_import_rules)
{
    setenv("ZUNOFOO", "1", 1);
    setenv("zuno_lower", "1", 1);
    setenv("MY_ZUNO", "1", 1);
    setenv("ZUNO_EMPTY_VALUE", "", 1);
    setenv("ZUNO_BIG", std::string(1024, 'b').c_str(), 1);
    setenv("ZUNO_FITS", std::string(1023, 'f').c_str(), 1);
    // Four letters plus 1019 make 1023 characters, the longest name taken over; with 1020 it is
    // one too long.
    const std::string longest_name = "ZUNO" + std::string(1019, 'N');
    const std::string too_long_name = "ZUNO" + std::string(1020, 'N');
    setenv(longest_name.c_str(), "1", 1);
    setenv(too_long_name.c_str(), "1", 1);
    start("");
    EXPECT_EQ(setting(longest_name.c_str()), "1");
    EXPECT_EQ(cdbg_env_is_set(too_long_name.c_str()), 0);
    // The match is on ZUNO at the start, in capitals, with no underscore required.
    EXPECT_EQ(setting("ZUNOFOO"), "1");
    EXPECT_EQ(setting("zuno_lower"), "<unset>");
    EXPECT_EQ(setting("MY_ZUNO"), "<unset>");
    EXPECT_EQ(setting("ZUNO_EMPTY_VALUE"), "");
    EXPECT_EQ(setting("ZUNO_BIG"), "<unset>");
    EXPECT_EQ(setting("ZUNO_FITS"), std::string(1023, 'f'));
}

TEST_F(cdbg_env, missing_file_still_imports_environment)
{
    setenv("ZUNO_ONLY_ENV", "yes", 1);
    // A missing file is not an error: nothing is printed and the bring-up succeeds.
    setenv("ZUNO_CONFIG", (dir.path + "/absent").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cdbg_init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(setting("ZUNO_ONLY_ENV"), "yes");
}

TEST_F(cdbg_env, default_configuration_path)
{
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    dir.write(".zuno_config", "ZUNO_DEFAULT=here\n");
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The unset case has to come first, since the loop sets the variable and never removes it.
    for (const char *value : { (const char *)nullptr, "" }) {
        if (value != nullptr)
            setenv("ZUNO_CONFIG", value, 1);
        cdbg_term();
        EXPECT_EQ(cdbg_init(), 0);
        EXPECT_EQ(setting("ZUNO_DEFAULT"), "here") << (value != nullptr ? "empty" : "unset");
    }
    EXPECT_EQ(chdir(old_cwd), 0);
}

TEST_F(cdbg_env, no_environment_at_all)
{
    // With glibc, clearenv leaves environ null instead of pointing to an empty list; this is
    // reported but does not stop the bring-up.
    clearenv();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cdbg_init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              env_report(765, "cdbgp_populate_from_system_environment",
                         "Initialization of a handle to the system environment failed (3)"));
}

TEST_F(cdbg_env, get_string_reports_full_length)
{
    start("ZUNO_TEN=0123456789\n");
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    // The result is the full length, 10, however much was copied. Size 4 takes three characters
    // and the NUL, size 1 just the NUL, and size 0 leaves the buffer alone.
    EXPECT_EQ(cdbg_env_get_string("ZUNO_TEN", buffer, 4), 10);
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(buffer[4], '#');
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(cdbg_env_get_string("ZUNO_TEN", buffer, 0), 10);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(cdbg_env_get_string("ZUNO_TEN", buffer, 1), 10);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(cdbg_env_get_string("ZUNO_NONE", buffer, sizeof(buffer)), -1);
}

TEST_F(cdbg_env, set_string_limits_and_removal)
{
    start("");
    EXPECT_EQ(cdbg_env_set_string("ZUNO_S", std::string(1023, 's').c_str()), 0);
    EXPECT_EQ(setting("ZUNO_S"), std::string(1023, 's'));
    EXPECT_EQ(cdbg_env_set_string("ZUNO_S", std::string(1024, 't').c_str()), 3);
    EXPECT_EQ(setting("ZUNO_S"), std::string(1023, 's')) << "a refused value loses nothing";
    EXPECT_EQ(cdbg_env_set_string("", "x"), 3);
    EXPECT_EQ(cdbg_env_set_string(std::string(1025, 'n').c_str(), "x"), 3);
    // A name set by a call may have 1024 characters, one more than a name from the file or the
    // environment.
    EXPECT_EQ(cdbg_env_set_string(std::string(1024, 'n').c_str(), "x"), 0);
    EXPECT_EQ(cdbg_env_set_string("ZUNO_S", "short"), 0);
    EXPECT_EQ(setting("ZUNO_S"), "short");
    EXPECT_EQ(cdbg_env_is_set("ZUNO_S"), 1);
    // A null value removes the setting; removing it once more fails with 3.
    EXPECT_EQ(cdbg_env_set_string("ZUNO_S", nullptr), 0);
    EXPECT_EQ(cdbg_env_is_set("ZUNO_S"), 0);
    EXPECT_EQ(cdbg_env_set_string("ZUNO_S", nullptr), 3);
}

TEST_F(cdbg_env, reload_and_common_context_step_reread)
{
    start("ZUNO_R=1\n");
    cdbg_env_set_string("ZUNO_RUNTIME", "x");
    dir.write("zuno.cfg", "ZUNO_R=2\nZUNO_NEW=3\n");
    setenv("ZUNO_FROM_ENV", "4", 1);
    // The module is already up, so the step reads file and environment again. A value set by a
    // call is lost with it, because the settings are replaced and not merged.
    EXPECT_EQ(cdbg_cctx_step_init(nullptr), 1);
    EXPECT_EQ(setting("ZUNO_R"), "2");
    EXPECT_EQ(setting("ZUNO_NEW"), "3");
    EXPECT_EQ(setting("ZUNO_FROM_ENV"), "4");
    EXPECT_EQ(setting("ZUNO_RUNTIME"), "<unset>");
    dir.write("zuno.cfg", "ZUNO_R=5\n");
    cdbg_env_reload();
    EXPECT_EQ(setting("ZUNO_R"), "5");
    EXPECT_EQ(setting("ZUNO_NEW"), "<unset>");
}

TEST_F(cdbg_env, getters_bring_the_module_up)
{
    std::string path = dir.write("zuno.cfg", "ZUNO_LAZY=1\n");
    setenv("ZUNO_CONFIG", path.c_str(), 1);
    // Asking whether the module is up does not bring it up, but the first lookup does.
    EXPECT_EQ(cdbg_is_initialized(), 0);
    EXPECT_EQ(setting("ZUNO_LAZY"), "1");
    EXPECT_EQ(cdbg_is_initialized(), 1);
}

/* The test program links with getenv wrapped (see the module's
 * CMakeLists.txt): once armed, the next lookup of ZUNO_CONFIG, which the fill
 * makes first, waits until released, holding a thread inside the fill. */
struct fill_hold {
    std::mutex mutex;
    std::condition_variable changed;
    // Nothing resets entered or released, so an object can hold a thread once. The one condition
    // variable serves both sides, which is why each wait tests its own flag.
    bool armed = false, entered = false, released = false;

    void arm()
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = true;
    }
    void hold()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed)
            return;
        // Disarming before the wait lets later lookups through, such as those of other threads or
        // tests.
        armed = false;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};
fill_hold config_hold;

TEST_F(cdbg_env, other_threads_wait_for_the_bring_up)
{
    std::string path = dir.write("zuno.cfg", "ZUNO_HELD=from-file\n");
    setenv("ZUNO_CONFIG", path.c_str(), 1);
    // Arming comes before the thread starts, or its lookup could slip past.
    config_hold.arm();
    int first = -1;
    std::string second;
    std::thread bringer([&] { first = cdbg_init(); });
    /* The bring-up thread is inside the fill, holding the bring-up lock. */
    config_hold.wait_entered();
    std::thread reader([&] { second = setting("ZUNO_HELD"); });
    config_hold.release();
    bringer.join();
    reader.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, "from-file") << "a second thread must wait for the fill, not fail";
}

/* Brings the module up, or reloads the settings when it is up, on its own
 * thread, and waits for that with a generous bound, so a fill that hangs
 * fails the test instead of stalling it. */
bool fill_finishes()
{
    // The detached thread may outlive this call when the fill hangs, so both share ownership of
    // the flag.
    auto done = std::make_shared<std::atomic<int>>(0);
    std::thread([done] {
        if (cdbg_is_initialized())
            cdbg_env_reload();
        else
            cdbg_init();
        *done = 1;
    }).detach();
    return zuno_test_poll([&] { return *done != 0; }, 10);
}

struct special_file_case {
    const char *what;
    std::string path;
};

TEST_F(cdbg_env, only_a_regular_configuration_file_is_read)
{
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero delivers
    // bytes without end and without a newline.
    std::string fifo = dir.path + "/fifo.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    dir.files.push_back(fifo);
    const special_file_case cases[] = {
        { "a FIFO without a writer", fifo },
        { "a device without end", "/dev/zero" },
        { "a directory", dir.path },
    };
    for (const special_file_case &c : cases) {
        setenv("ZUNO_CONFIG", c.path.c_str(), 1);
        setenv("ZUNO_FROM_ENV", "yes", 1);
        // The test stops here on a hang, since the lookups below would wait for the same fill. The
        // first round brings the module up, the later ones reload it.
        ASSERT_TRUE(fill_finishes()) << c.what << ": reading the settings hangs";
        EXPECT_EQ(setting("ZUNO_FROM_ENV"), "yes") << c.what;
        EXPECT_EQ(setting("ZUNO_CONFIG"), c.path) << c.what;
    }
}

TEST_F(cdbg_env, endless_line_stops_the_file_at_a_bound)
{
    // After the 3000-character line in an earlier test reading went on, but 70000 characters
    // exceed a further bound: one report comes, and the rest of the file is dropped.
    std::string err = start("ZUNO_BEFORE=1\n" + std::string(70000, 'x') + "\nZUNO_AFTER=2\n");
    EXPECT_EQ(err, env_report(551, "cdbgp_env_read_line",
                              "Line of default configuration file is too long to be processed"));
    EXPECT_EQ(setting("ZUNO_BEFORE"), "1");
    EXPECT_EQ(setting("ZUNO_AFTER"), "<unset>") << "a file with such a line is read no further";
}

} // namespace

// The linker's wrap option sends the program's getenv calls to __wrap_getenv, and __real_getenv
// names the C library's own function.
extern "C" char *__real_getenv(const char *name);
extern "C" char *__wrap_getenv(const char *name)
{
    if (name != nullptr && strcmp(name, "ZUNO_CONFIG") == 0)
        config_hold.hold();
    return __real_getenv(name);
}
