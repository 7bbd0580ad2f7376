/* The build log and its message streams. */
#include <clang/Basic/DiagnosticOptions.h>
#include <clang/Basic/DiagnosticSema.h>
#include <clang/Basic/SourceLocation.h>
#include <clang/Frontend/TextDiagnostic.h>
#include <llvm/ADT/SmallString.h>

#include "opencl/compiler/zuno_clcc_log.h"

// Collects compiler messages into separate error, warning and note lists and echoes each filed
// entry to the output stream as it arrives. Text comes in by two paths: clang calls
// HandleDiagnostic, and other code writes into a counted stream handle whose last release files
// the finished message. Both paths end in add_message, the one place where the lists and the
// output change. Source excerpts are rendered into a shared buffer first, which works only between
// BeginSourceFile and EndSourceFile.
clcc_build_log::clcc_build_log(llvm::raw_ostream &out) : out_(out), render_stream_(render_buffer_) {}

clcc_build_log::~clcc_build_log() = default;

const char *clcc_build_log::level_prefix(clcc_log_level level)
{
    switch (level) {
    case CLCC_LOG_ERROR:
    // A fatal message reads like a plain error here, just as add_message puts both in the error
    // list.
    case CLCC_LOG_FATAL:
        return "error: ";
    case CLCC_LOG_WARNING:
        return "warning: ";
    case CLCC_LOG_NOTE:
        return "note: ";
    default:
        return "";
    }
}

// Files the text as given, without a prefix. An unlisted level leaves the list pointer null, so
// nothing is stored or written and only the flush happens.
void clcc_build_log::add_message(clcc_log_level level, llvm::StringRef text)
{
    std::vector<std::string> *list = nullptr;
    switch (level) {
    case CLCC_LOG_ERROR:
    case CLCC_LOG_FATAL:
        list = &errors_;
        break;
    case CLCC_LOG_WARNING:
        list = &warnings_;
        break;
    case CLCC_LOG_NOTE:
        list = &notes_;
        break;
    default:
        break;
    }
    if (list) {
        list->push_back(text.str());
        out_ << text << '\n';
    }
    /* The build log text is complete after every entry. */
    out_.flush();
}

void clcc_build_log::add_prefixed_message(clcc_log_level level, llvm::StringRef text)
{
    // Relies on the enum order: levels that are filed must not sort after CLCC_LOG_NOTE. For a
    // filed level, a warning "x" is stored as "warning: x".
    if (level > CLCC_LOG_NOTE) {
        add_message(level, text);
        return;
    }
    std::string entry = level_prefix(level);
    entry.append(text.data(), text.size());
    add_message(level, entry);
}

void clcc_build_log::BeginSourceFile(const clang::LangOptions &language, const clang::Preprocessor *)
{
    // The renderer keeps a reference to the language options, so it must not outlive them;
    // EndSourceFile drops it. It takes shared ownership of the new options object.
    renderer_.reset(new clang::TextDiagnostic(render_stream_, language, new clang::DiagnosticOptions()));
}

void clcc_build_log::EndSourceFile()
{
    renderer_.reset();
}

static clcc_log_level clccp_log_level_of(clang::DiagnosticsEngine::Level level)
{
    switch (level) {
    case clang::DiagnosticsEngine::Note:
        return CLCC_LOG_NOTE;
    case clang::DiagnosticsEngine::Warning:
        return CLCC_LOG_WARNING;
    case clang::DiagnosticsEngine::Error:
        return CLCC_LOG_ERROR;
    case clang::DiagnosticsEngine::Fatal:
        return CLCC_LOG_FATAL;
    default: /* ignored, remark */
        return CLCC_LOG_OTHER;
    }
}

void clcc_build_log::HandleDiagnostic(clang::DiagnosticsEngine::Level level, const clang::Diagnostic &diagnostic)
{
    // The base class keeps the warning and error counts that clang reads back, so this call comes
    // before any early return.
    DiagnosticConsumer::HandleDiagnostic(level, diagnostic);
    llvm::SmallString<256> message;
    /* The system's own words where clang 14 words a condition otherwise. */
    if (diagnostic.getID() == clang::diag::err_opencl_implicit_function_decl)
        message = "implicit declarations are not allowed";
    else
        diagnostic.FormatDiagnostic(message);
    const clcc_log_level mapped = clccp_log_level_of(level);
    /* A located diagnostic outside a source file has nobody to render it:
     * it is filed as its message, like an unlocated one. Entries that would
     * not be filed are not rendered either. */
    if (mapped > CLCC_LOG_NOTE || !renderer_ || !diagnostic.getLocation().isValid() ||
        !diagnostic.hasSourceManager()) {
        add_prefixed_message(mapped, message);
        return;
    }
    renderer_->emitDiagnostic(clang::FullSourceLoc(diagnostic.getLocation(), diagnostic.getSourceManager()), level,
                              message, diagnostic.getRanges(), llvm::None, &diagnostic);
    // Pushes buffered text into render_buffer_ before it is taken below.
    render_stream_.flush();
    /* The rendered block names its level already. */
    std::string entry;
    // The swap takes the block without copying and leaves the buffer empty, so the next diagnostic
    // does not repeat this one.
    entry.swap(render_buffer_);
    add_message(mapped, entry);
}

/* One message under construction. The count is a plain counter: a message
 * and its handles stay on one thread. */
struct clcc_log_record {
    // Must stay declared before the writer, which holds a reference to it and can still flush into
    // it when destroyed.
    std::string text;
    llvm::raw_string_ostream writer{text};
    clcc_log_level level;
    clcc_build_log *destination;
    // Number of handles sharing the record; the release that brings it to zero files the text.
    uint64_t count;
};

clcc_log_stream::clcc_log_stream(const clcc_log_stream &other) noexcept : record_(other.record_)
{
    if (record_)
        ++record_->count;
}

clcc_log_stream::~clcc_log_stream()
{
    // Filing allocates and may throw, and an exception leaving a destructor would end the program.
    try {
        clcc_log_stream_release(*this);
    } catch (...) {
        /* Lost for want of memory; the record is freed already. */
    }
}

llvm::raw_ostream &clcc_log_stream::out()
{
    return record_->writer;
}

clcc_log_stream clcc_log_stream_create_level(clcc_build_log &log, clcc_log_level level)
{
    clcc_log_stream handle;
    handle.record_ = new clcc_log_record();
    handle.record_->level = level;
    handle.record_->destination = &log;
    // The handle being returned is the first owner, so the count starts at one.
    handle.record_->count = 1;
    return handle;
}

clcc_log_stream clcc_log_stream_create(clcc_build_log &log)
{
    return clcc_log_stream_create_level(log, CLCC_LOG_ERROR);
}

clcc_log_stream clcc_log_stream_create_warning(clcc_build_log &log)
{
    return clcc_log_stream_create_level(log, CLCC_LOG_WARNING);
}

clcc_log_stream clcc_log_stream_create_note(clcc_build_log &log)
{
    return clcc_log_stream_create_level(log, CLCC_LOG_NOTE);
}

// The copy constructor does the counting: with one handle, the returned copy makes the count 2,
// and two releases are then needed to file the message.
clcc_log_stream clcc_log_stream_retain(const clcc_log_stream &handle)
{
    return handle;
}

// Counts stay as they are, since each record still has the same number of handles.
void clcc_log_stream_swap(clcc_log_stream &a, clcc_log_stream &b) noexcept
{
    std::swap(a.record_, b.record_);
}

void clcc_log_stream_release(clcc_log_stream &handle)
{
    // Owning the record from here on frees it even if filing throws. The handle is cleared at
    // once, so releasing it again does nothing.
    std::unique_ptr<clcc_log_record> record(handle.record_);
    handle.record_ = nullptr;
    if (!record || --record->count != 0) {
        // Gives up ownership without deleting, because other handles still use the record.
        record.release();
        return;
    }
    record->writer.flush();
    record->destination->add_prefixed_message(record->level, record->text);
}
