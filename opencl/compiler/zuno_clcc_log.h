/* The build log of an OpenCL C compiler driver, and the message streams
 * through which every compiler stage reports into it.
 *
 * The log is clang's diagnostic consumer for the front end and the sink of
 * everything the driver and the middle end write themselves. Every entry is
 * filed in one of three lists by level and written as one line to the text
 * stream the driver gives it (the program's build log as the application
 * reads it). A log and its streams belong to one thread at a time; the
 * compiler context's lock serialises them. */
#ifndef ZUNO_CLCC_LOG_H
#define ZUNO_CLCC_LOG_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <clang/Basic/Diagnostic.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/Support/raw_ostream.h>

namespace clang {
class TextDiagnostic;
}

/* Levels of log entries. Levels 4 and above (remarks, ignored diagnostics)
 * are neither filed nor written. */
enum clcc_log_level : uint32_t {
    CLCC_LOG_ERROR = 0,
    CLCC_LOG_FATAL = 1,
    CLCC_LOG_WARNING = 2,
    CLCC_LOG_NOTE = 3,
    CLCC_LOG_OTHER = 4,
};

class clcc_build_log : public clang::DiagnosticConsumer {
public:
    /* `out` is not owned and must outlive the log. */
    explicit clcc_build_log(llvm::raw_ostream &out);
    ~clcc_build_log() override;
    clcc_build_log(const clcc_build_log &) = delete;
    clcc_build_log &operator=(const clcc_build_log &) = delete;

    /* Files an entry that is already formatted: into the level's list and,
     * with a newline, onto the output stream. Levels 4 and above file
     * nothing. The output stream is flushed either way. */
    void add_message(clcc_log_level level, llvm::StringRef text);
    /* The same after putting the level's prefix in front of the text. */
    void add_prefixed_message(clcc_log_level level, llvm::StringRef text);
    /* "error: ", "warning: ", "note: ", or "" for levels 4 and above. */
    static const char *level_prefix(clcc_log_level level);

    const std::vector<std::string> &errors() const { return errors_; }
    const std::vector<std::string> &warnings() const { return warnings_; }
    const std::vector<std::string> &notes() const { return notes_; }

    /* clang's consumer interface: a located diagnostic is rendered as clang
     * prints it (location, source line, caret line) while a source file is
     * open; any other is filed as its prefixed message. */
    void BeginSourceFile(const clang::LangOptions &language, const clang::Preprocessor *preprocessor) override;
    void EndSourceFile() override;
    void HandleDiagnostic(clang::DiagnosticsEngine::Level level, const clang::Diagnostic &diagnostic) override;

private:
    llvm::raw_ostream &out_;
    std::vector<std::string> errors_;
    std::vector<std::string> warnings_;
    std::vector<std::string> notes_;
    std::unique_ptr<clang::TextDiagnostic> renderer_;
    std::string render_buffer_;
    llvm::raw_string_ostream render_stream_;
};

struct clcc_log_record;

/* A handle on one message under construction. Copies share the message
 * (clcc_log_stream_retain); when the last handle goes, the text written
 * through any of them becomes one entry of the log, behind its level's
 * prefix. The usual form is a temporary:
 *
 *     clcc_log_stream_create(log) << "Linker failed.";
 */
class clcc_log_stream {
public:
    clcc_log_stream() noexcept : record_(nullptr) {}
    clcc_log_stream(const clcc_log_stream &other) noexcept;
    clcc_log_stream(clcc_log_stream &&other) noexcept : record_(other.record_) { other.record_ = nullptr; }
    clcc_log_stream &operator=(clcc_log_stream other) noexcept
    {
        std::swap(record_, other.record_);
        return *this;
    }
    /* Releases the handle. A delivery that fails for want of memory loses
     * the message rather than leave a destructor by an exception; call
     * clcc_log_stream_release to see the failure. */
    ~clcc_log_stream();

    /* The message's writer; null handles have none (check `valid`). */
    llvm::raw_ostream &out();
    bool valid() const { return record_ != nullptr; }

    template <typename T> clcc_log_stream &operator<<(const T &value)
    {
        out() << value;
        return *this;
    }

private:
    friend clcc_log_stream clcc_log_stream_create_level(clcc_build_log &log, clcc_log_level level);
    friend void clcc_log_stream_swap(clcc_log_stream &a, clcc_log_stream &b) noexcept;
    friend void clcc_log_stream_release(clcc_log_stream &handle);
    clcc_log_record *record_;
};

/* New messages on `log` at error, warning, note or any given level. */
clcc_log_stream clcc_log_stream_create(clcc_build_log &log);
clcc_log_stream clcc_log_stream_create_warning(clcc_build_log &log);
clcc_log_stream clcc_log_stream_create_note(clcc_build_log &log);
clcc_log_stream clcc_log_stream_create_level(clcc_build_log &log, clcc_log_level level);
/* A second handle on the same message. */
clcc_log_stream clcc_log_stream_retain(const clcc_log_stream &handle);
/* The two handles exchange their messages. */
void clcc_log_stream_swap(clcc_log_stream &a, clcc_log_stream &b) noexcept;
/* Ends `handle` now (it is empty afterwards); the last handle on a message
 * delivers it to its log. Throws std::bad_alloc when the entry cannot be
 * stored; the message is gone either way. */
void clcc_log_stream_release(clcc_log_stream &handle);

#endif
