/* The build log: message streams file one entry with its prefix when the
 * last handle goes; clang's diagnostics land by level, located ones as
 * clang renders them. */
#include <gtest/gtest.h>

#include <clang/Basic/Diagnostic.h>
#include <clang/Basic/DiagnosticIDs.h>
#include <clang/Basic/DiagnosticOptions.h>

#include "clcc_test_parse.h"
#include "opencl/compiler/zuno_clcc_log.h"

namespace {

struct log_fixture : ::testing::Test {
    std::string text;
    llvm::raw_string_ostream out{ text };
    clcc_build_log log{ out };
};

typedef std::vector<std::string> lines;

} // namespace

TEST_F(log_fixture, streams_deliver_when_the_last_handle_goes)
{
    {
        clcc_log_stream a = clcc_log_stream_create(log);
        a << "Linker " << "failed" << '.';
        clcc_log_stream b = clcc_log_stream_retain(a);
        clcc_log_stream_release(a);
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(text, ""); /* b still holds it */
        b << " Twice\nover";
        clcc_log_stream_create_note(log); /* a temporary: delivered at once, empty */
        clcc_log_stream_release(b);
        clcc_log_stream_release(b); /* an empty handle: nothing */
    }
    clcc_log_stream_create_warning(log) << "w " << 7;
    clcc_log_stream_create_level(log, CLCC_LOG_OTHER) << "remark";
    clcc_log_stream_create_level(log, (clcc_log_level)9) << "also nothing";
    clcc_log_stream_create_level(log, CLCC_LOG_FATAL) << "fatal";
    EXPECT_EQ(text, "note: \nerror: Linker failed. Twice\nover\nwarning: w 7\nerror: fatal\n");
    EXPECT_EQ(log.errors(), (lines{ "error: Linker failed. Twice\nover", "error: fatal" }));
    EXPECT_EQ(log.warnings(), (lines{ "warning: w 7" }));
    EXPECT_EQ(log.notes(), (lines{ "note: " }));
}

/* Entries come in the order streams finish, not the order they open. */
TEST_F(log_fixture, order_of_finishing_and_swap)
{
    clcc_log_stream first = clcc_log_stream_create(log), second = clcc_log_stream_create_warning(log);
    first << "first";
    second << "second";
    clcc_log_stream_swap(first, second);
    clcc_log_stream_release(first); /* now the warning */
    clcc_log_stream moved = std::move(second);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(text, "warning: second\n");
    moved = clcc_log_stream(); /* the assignment releases what it held */
    EXPECT_EQ(text, "warning: second\nerror: first\n");
}

TEST_F(log_fixture, unlocated_diagnostics_by_level)
{
    clang::DiagnosticsEngine engine(new clang::DiagnosticIDs(), new clang::DiagnosticOptions(), &log, false);
    const struct {
        clang::DiagnosticsEngine::Level level;
        const char *message;
    } diagnostics[] = {
        { clang::DiagnosticsEngine::Ignored, "ignored" }, { clang::DiagnosticsEngine::Note, "a note" },
        { clang::DiagnosticsEngine::Remark, "a remark" }, { clang::DiagnosticsEngine::Warning, "a warning" },
        { clang::DiagnosticsEngine::Error, "an error" },  { clang::DiagnosticsEngine::Fatal, "a fatal error" },
    };
    for (const auto &d : diagnostics)
        log.HandleDiagnostic(d.level, clang::Diagnostic(&engine, d.message));
    EXPECT_EQ(text, "note: a note\nwarning: a warning\nerror: an error\nerror: a fatal error\n");
    EXPECT_EQ(log.errors(), (lines{ "error: an error", "error: a fatal error" }));
    EXPECT_EQ(log.getNumErrors(), 2u);
    EXPECT_EQ(log.getNumWarnings(), 1u);
    log.clear(); /* the counts only */
    EXPECT_EQ(log.getNumErrors(), 0u);
    EXPECT_EQ(log.errors().size(), 2u);
    EXPECT_EQ(text, "note: a note\nwarning: a warning\nerror: an error\nerror: a fatal error\n");
}

/* A real parse: located diagnostics as clang renders them, each block
 * followed by an empty line; the note clang attaches to an error is an
 * entry of its own. */
TEST_F(log_fixture, clang_parse_lands_by_level)
{
    const std::string source = "#warning careful\n"
                               "int f(void) { return 0; }\n"
                               "int f(void) { return 1; }\n";
    EXPECT_FALSE(clcc_test_parse(source, {}, log));
    EXPECT_EQ(text, "input.cl:1:2: warning: careful\n#warning careful\n ^\n\n"
                    "input.cl:3:5: error: redefinition of 'f'\nint f(void) { return 1; }\n    ^\n\n"
                    "input.cl:2:5: note: previous definition is here\nint f(void) { return 0; }\n    ^\n\n");
    ASSERT_EQ(log.warnings().size(), 1u);
    ASSERT_EQ(log.errors().size(), 1u);
    ASSERT_EQ(log.notes().size(), 1u);
    EXPECT_EQ(log.notes()[0], "input.cl:2:5: note: previous definition is here\nint f(void) { return 0; }\n    ^\n");
}

TEST_F(log_fixture, ignored_warnings_and_fatal_errors)
{
    EXPECT_FALSE(clcc_test_parse("#warning hidden\n#include \"missing.h\"\nint x = y;\n", { "-w" }, log));
    EXPECT_EQ(text, "input.cl:2:10: fatal error: 'missing.h' file not found\n#include \"missing.h\"\n         ^~~~~~~~~~~\n\n");
    EXPECT_EQ(log.errors().size(), 1u);
    EXPECT_TRUE(log.warnings().empty());
}
