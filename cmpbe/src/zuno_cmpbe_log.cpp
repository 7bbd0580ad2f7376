/* The per-stage diagnostics log: message lines "string:line: code: text"
 * in a doubling arena buffer, positions mapped from byte offsets through a
 * copy of the sources and the recorded `#line` directives, and a sticky
 * out-of-memory flag that turns into one "F0001" line when the text is
 * copied out. */
#include <string.h>

#include "cmpbe/essl/zuno_cmpbe_essl.h"
#include "cmpbe/zuno_cmpbe_support.h"

#ifndef ZUNO_COMPILER_SUPPORT_ADDRESS
#define ZUNO_COMPILER_SUPPORT_ADDRESS "gpu-compiler-support@zuno.invalid"
#endif

#define CMPBEP_LOG_INITIAL_CAPACITY 128u

static const char *const cmpbepp_log_codes[CMPBEP_LOG_KIND_COUNT] = {
#define CMPBEP_LOG_CODE(kind, code) code,
#include "zuno_cmpbe_log_codes.def"
#undef CMPBEP_LOG_CODE
};

/* Every row is there, in kind order. */
#define CMPBEP_LOG_CODE(kind, code) +1
static_assert(0
#include "zuno_cmpbe_log_codes.def"
                  == CMPBEP_LOG_KIND_COUNT,
              "one code per kind");
#undef CMPBEP_LOG_CODE

static const char cmpbepp_support_paragraph[] =
    "            Please contact " ZUNO_COMPILER_SUPPORT_ADDRESS " with the shader causing\n"
    "            the problem, along with this error message.\n";

const char *cmpbep_log_code_name(uint32_t kind)
{
    return kind < CMPBEP_LOG_KIND_COUNT ? cmpbepp_log_codes[kind] : "<unknown>";
}

int cmpbep_log_init(cmpbep_log *log, cmpbep_pool *arena, const char *source, const int32_t *string_lengths,
                    uint32_t string_count)
{
    log->arena = arena;
    log->internal_errors = 0;
    log->errors = 0;
    log->warnings = 0;
    log->out_of_memory = 0;
    log->line_directives = nullptr;
    log->used = 0;
    log->capacity = CMPBEP_LOG_INITIAL_CAPACITY;
    log->source = nullptr;
    log->string_lengths = nullptr;
    log->string_count = string_count;
    uint64_t total = 0;
    if (string_lengths)
        for (uint32_t i = 0; i < string_count; ++i)
            if (string_lengths[i] > 0)
                total += (uint64_t)string_lengths[i];
    log->source_length = total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;

    log->text = static_cast<char *>(cmpbep_pool_alloc(arena, log->capacity));
    if (!log->text)
        return 0;
    if (source) {
        log->source = static_cast<char *>(cmpbep_pool_alloc(arena, log->source_length));
        if (!log->source)
            return 0;
        memcpy(log->source, source, log->source_length);
    }
    if (string_lengths) {
        log->string_lengths =
            static_cast<int32_t *>(cmpbep_pool_alloc(arena, (uint64_t)string_count * sizeof(int32_t)));
        if (!log->string_lengths)
            return 0;
        memcpy(log->string_lengths, string_lengths, (size_t)string_count * sizeof(int32_t));
    }
    return 1;
}

/* ---- Positions ------------------------------------------------------------ */

static int cmpbepp_is_break(char c)
{
    return c == '\r' || c == '\n';
}

void cmpbep_log_map_position(const cmpbep_log *log, uint32_t offset, uint32_t *string_out, uint32_t *line_out)
{
    const uint64_t n = offset;
    const char *src = log->source;
    const cmpbep_log_line_directive *rec = log->line_directives;
    uint64_t i = 0;
    int64_t j = 0;
    uint32_t line = 1;
    int last_break = 0;
    /* Without a copy of the sources every position is at the start. */
    uint32_t count = src && log->string_lengths ? log->string_count : 0;

    for (uint32_t k = 0; k < count; ++k, ++j) {
        if (i >= n) {
            *string_out = (uint32_t)(j < 0 ? 0 : j);
            *line_out = 1;
            return;
        }
        int32_t len = log->string_lengths[k];
        line = 1;
        last_break = 0;
        if (len <= 0)
            continue;
        uint64_t end = i + (uint64_t)len;
        while (i < end && i < log->source_length) {
            for (; rec && rec->offset <= i; rec = rec->next) {
                line = rec->line;
                j = (int32_t)rec->string;
            }
            char c = src[i];
            uint64_t next = i + 1;
            if (cmpbepp_is_break(c)) {
                /* CR LF and LF CR are one line break of two characters. */
                if (next < log->source_length && next < n && cmpbepp_is_break(src[next]) && src[next] != c)
                    next = i + 2;
                line++;
                last_break = 1;
            } else {
                last_break = 0;
            }
            if (next >= n) {
                *string_out = (uint32_t)(j < 0 ? 0 : j);
                *line_out = last_break ? line - 1 : line;
                return;
            }
            i = next;
        }
    }
    *string_out = (uint32_t)(j < 0 ? 0 : j);
    *line_out = last_break ? line - 1 : line;
}

int cmpbep_log_add_line_directive(cmpbep_log *log, uint32_t offset, const uint32_t *string, const uint32_t *line)
{
    cmpbep_log_line_directive *rec =
        static_cast<cmpbep_log_line_directive *>(cmpbep_pool_alloc(log->arena, sizeof(*rec)));
    if (!rec)
        return 0;
    uint32_t at_string, at_line;
    cmpbep_log_map_position(log, offset, &at_string, &at_line);
    rec->offset = offset;
    rec->string = string ? *string : at_string;
    rec->line = line ? *line : at_line;
    cmpbep_list_append(reinterpret_cast<cmpbep_list_node **>(&log->line_directives),
                       reinterpret_cast<cmpbep_list_node *>(rec));
    return 1;
}

/* ---- Text ----------------------------------------------------------------- */

/* Appends one formatted piece, doubling the buffer until it fits. 1; or 0
 * when the arena failed (flag set) or the format was refused. */
static int cmpbepp_log_vappend(cmpbep_log *log, const char *format, va_list ap)
{
    for (;;) {
        va_list copy;
        va_copy(copy, ap);
        uint64_t room = log->capacity - log->used;
        int len = cutils_cstr_vsnprintf(log->text + log->used, (size_t)room, format, copy);
        va_end(copy);
        if (len < 0)
            return 0; /* a refused format would never fit however large the buffer grew */
        if ((uint64_t)len < room) {
            log->used += (uint64_t)len;
            return 1;
        }
        char *bigger = static_cast<char *>(cmpbep_pool_alloc(log->arena, log->capacity * 2));
        if (!bigger) {
            log->out_of_memory = 1;
            return 0;
        }
        memcpy(bigger, log->text, (size_t)log->capacity);
        log->text = bigger;
        log->capacity *= 2;
    }
}

static int cmpbepp_log_append(cmpbep_log *log, const char *format, ...) CUTILS_PRINTF(2, 3);
static int cmpbepp_log_append(cmpbep_log *log, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ok = cmpbepp_log_vappend(log, format, ap);
    va_end(ap);
    return ok;
}

enum cmpbepp_count { CMPBEPP_COUNT_BY_KIND, CMPBEPP_COUNT_ERROR, CMPBEPP_COUNT_WARNING };

/* One message line: counted first (also once out of memory), then written
 * whole or not at all. */
static int cmpbepp_log_vreport(cmpbep_log *log, uint32_t kind, uint32_t offset, cmpbepp_count count,
                               const char *format, va_list ap)
{
    if (!log)
        return 1;
    uint32_t string, line;
    cmpbep_log_map_position(log, offset, &string, &line);
    if (count == CMPBEPP_COUNT_WARNING)
        log->warnings++;
    else if (count == CMPBEPP_COUNT_BY_KIND && kind == CMPBEP_LOG_KIND_INTERNAL)
        log->internal_errors++;
    else
        log->errors++;
    if (log->out_of_memory || !log->text)
        return 0;

    uint64_t start = log->used;
    int ok = cmpbepp_log_append(log, "%d:%d: %s: ", (int)string, (int)line, cmpbep_log_code_name(kind));
    if (ok && count == CMPBEPP_COUNT_WARNING && kind != CMPBEP_LOG_KIND_WARNING)
        ok = cmpbepp_log_append(log, "%s: ", "Warning");
    if (ok)
        ok = cmpbepp_log_vappend(log, format, ap);
    if (ok && kind == CMPBEP_LOG_KIND_INTERNAL)
        ok = cmpbepp_log_append(log, "%s", cmpbepp_support_paragraph);
    if (!ok) {
        log->used = start; /* the partial line disappears */
        log->text[start] = '\0';
        return 0;
    }
    return 1;
}

int cmpbep_log_report(cmpbep_log *log, uint32_t kind, uint32_t offset, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ok = cmpbepp_log_vreport(log, kind, offset, CMPBEPP_COUNT_BY_KIND, format, ap);
    va_end(ap);
    return ok;
}

int cmpbep_log_report_warning(cmpbep_log *log, uint32_t kind, uint32_t offset, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ok = cmpbepp_log_vreport(log, kind, offset, CMPBEPP_COUNT_WARNING, format, ap);
    va_end(ap);
    return ok;
}

int cmpbep_log_report_at(cmpbep_log *log, uint32_t kind, const cmpbep_essl_node *node, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ok = cmpbepp_log_vreport(log, kind, node->source_offset, CMPBEPP_COUNT_ERROR, format, ap);
    va_end(ap);
    return ok;
}

int cmpbep_log_report_warning_at(cmpbep_log *log, uint32_t kind, const cmpbep_essl_node *node,
                                 const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ok = cmpbepp_log_vreport(log, kind, node->source_offset, CMPBEPP_COUNT_WARNING, format, ap);
    va_end(ap);
    return ok;
}

void cmpbep_log_set_out_of_memory(cmpbep_log *log)
{
    log->out_of_memory = 1;
}

uint32_t cmpbep_log_error_count(const cmpbep_log *log)
{
    return log->internal_errors + log->errors + log->out_of_memory;
}

uint32_t cmpbep_log_warning_count(const cmpbep_log *log)
{
    return log->warnings;
}

uint64_t cmpbep_log_get_length(const cmpbep_log *log)
{
    return log->used + (log->out_of_memory ? CMPBEP_LOG_OOM_LINE_LENGTH + 1 : 1);
}

uint64_t cmpbep_log_copy_text(const cmpbep_log *log, char *buffer, uint64_t size)
{
    if (size == 0)
        return 0;
    uint64_t n = log->used < size - 1 ? log->used : size - 1;
    if (n)
        memcpy(buffer, log->text, (size_t)n);
    buffer[n] = '\0';
    if (log->out_of_memory)
        cutils_cstr_snprintf(buffer + n, (size_t)(size - n), "0:1: %s: Out of memory.\n",
                             cmpbep_log_code_name(CMPBEP_LOG_KIND_OUT_OF_MEMORY));
    return n;
}
