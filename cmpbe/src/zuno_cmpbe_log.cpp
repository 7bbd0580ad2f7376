/* The per-stage diagnostics log: message lines "string:line: code: text"
 * in a doubling arena buffer, at most CMPBEP_LOG_MESSAGE_LIMIT of them,
 * positions mapped from byte offsets through an index of the sources' line
 * breaks and the recorded `#line` directives, and a sticky out-of-memory
 * flag that turns into one "F0001" line when the text is copied out.
 *
 * Shader text is untrusted: the front ends report at positions and expand
 * `__LINE__` as often as the source asks, so a position costs a few binary
 * searches, never a walk over the text before it. */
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

/* ---- Line index ------------------------------------------------------------ */

static int cmpbepp_is_break(char c)
{
    return c == '\r' || c == '\n';
}

/* The number of leading entries for which `before(i)` holds, where it holds
 * for a prefix of the entries. */
template <typename F> static uint32_t cmpbepp_prefix(uint32_t n, F before)
{
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (before(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Entries of a sorted array below or at `value`. */
static uint32_t cmpbepp_count_le(const uint32_t *a, uint32_t n, uint32_t value)
{
    return cmpbepp_prefix(n, [&](uint32_t i) { return a[i] <= value; });
}

static void *cmpbepp_log_alloc_words(cmpbep_log *log, uint64_t count)
{
    return count ? cmpbep_pool_alloc(log->arena, count * sizeof(uint32_t)) : nullptr;
}

/* Whether the line break at `at` is a CR LF or LF CR pair: one break of two
 * characters, also when the pair straddles the end of a source string. */
static int cmpbepp_break_is_pair(const cmpbep_log *log, uint32_t at)
{
    const uint64_t next = (uint64_t)at + 1;
    return next < log->source_length && cmpbepp_is_break(log->source[next]) &&
           log->source[next] != log->source[at];
}

/* Reads the sources once as positions read them: each string from where
 * the one before ended (one character late after a pair that straddled the
 * end), stopping at the copy's end. Records where the strings and the line
 * breaks start. */
static int cmpbepp_log_index_lines(cmpbep_log *log)
{
    const char *src = log->source;
    uint64_t breaks = 0;
    for (uint32_t i = 0; i < log->source_length; ++i)
        breaks += cmpbepp_is_break(src[i]);
    log->string_offsets = static_cast<uint32_t *>(cmpbepp_log_alloc_words(log, log->string_count));
    log->break_offsets = static_cast<uint32_t *>(cmpbepp_log_alloc_words(log, breaks));
    if ((log->string_count && !log->string_offsets) || (breaks && !log->break_offsets))
        return 0;
    uint64_t i = 0;
    uint32_t n = 0;
    for (uint32_t k = 0; k < log->string_count; ++k) {
        log->string_offsets[k] = (uint32_t)i;
        if (log->string_lengths[k] <= 0)
            continue;
        const uint64_t end = i + (uint64_t)log->string_lengths[k];
        while (i < end && i < log->source_length) {
            if (cmpbepp_is_break(src[i])) {
                log->break_offsets[n++] = (uint32_t)i;
                i += cmpbepp_break_is_pair(log, (uint32_t)i) ? 2 : 1;
            } else {
                ++i;
            }
        }
    }
    log->break_count = n;
    log->text_end = (uint32_t)i;
    return 1;
}

int cmpbep_log_init(cmpbep_log *log, cmpbep_pool *arena, const char *source, const int32_t *string_lengths,
                    uint32_t string_count)
{
    memset(log, 0, sizeof(*log));
    log->arena = arena;
    log->capacity = CMPBEP_LOG_INITIAL_CAPACITY;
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
    if (log->source && log->string_lengths)
        return cmpbepp_log_index_lines(log);
    return 1;
}

/* ---- Positions ------------------------------------------------------------ */

/* A position is the line of the character before it. Lines count from 1 at
 * the start of each source string, and from a `#line` record's line where
 * the record takes effect; string numbers count up by one per string from
 * 0, or from a record's string number. */

/* Positions count only with a copy of the sources. */
static uint32_t cmpbepp_log_strings(const cmpbep_log *log)
{
    return log->source && log->string_lengths ? log->string_count : 0;
}

/* Whether the character at `c` is the second of a pair, read together with
 * the first. */
static int cmpbepp_log_is_pair_tail(const cmpbep_log *log, uint32_t c)
{
    if (c == 0)
        return 0;
    const uint32_t n = cmpbepp_count_le(log->break_offsets, log->break_count, c - 1);
    return n && log->break_offsets[n - 1] == c - 1 && cmpbepp_break_is_pair(log, c - 1);
}

/* String number (before clamping), line and string index of the character
 * at `c`, which lies before `text_end`. */
static void cmpbepp_log_locate(const cmpbep_log *log, uint32_t c, int64_t *string, uint32_t *line, uint32_t *index)
{
    const uint32_t *breaks = log->break_offsets;
    const uint32_t at = c - (uint32_t)cmpbepp_log_is_pair_tail(log, c); /* where the read that takes c starts */
    const uint32_t k = cmpbepp_count_le(log->string_offsets, log->string_count, at) - 1;
    const uint32_t applied =
        cmpbepp_prefix(log->directive_count, [&](uint32_t i) { return log->directives[i]->applies_at <= at; });
    uint32_t from = log->string_offsets[k], first_line = 1;
    int64_t j = k;
    if (applied) {
        const cmpbep_log_line_directive *rec = log->directives[applied - 1];
        j = (int64_t)(int32_t)rec->string + (int64_t)(k - rec->string_index);
        if (rec->string_index == k) {
            from = rec->applies_at;
            first_line = rec->line;
        }
    }
    const uint32_t breaks_before = cmpbepp_prefix(log->break_count, [&](uint32_t i) { return breaks[i] < at; });
    const uint32_t breaks_before_from =
        cmpbepp_prefix(log->break_count, [&](uint32_t i) { return breaks[i] < from; });
    *string = j;
    *line = first_line + (breaks_before - breaks_before_from);
    *index = k;
}

void cmpbep_log_map_position(const cmpbep_log *log, uint32_t offset, uint32_t *string_out, uint32_t *line_out)
{
    const uint32_t count = cmpbepp_log_strings(log);
    int64_t j = 0;
    uint32_t line = 1, k = 0;
    if (count == 0 || offset == 0) {
        /* the start */
    } else if (offset <= log->text_end) {
        cmpbepp_log_locate(log, offset - 1, &j, &line, &k);
    } else if (log->text_end == 0) {
        j = count; /* only empty strings */
    } else {
        /* Past the end: after the last string, on the last line read
         * unless empty strings followed it. */
        cmpbepp_log_locate(log, log->text_end - 1, &j, &line, &k);
        j += count - k;
        if (k != count - 1)
            line = 1;
    }
    *string_out = (uint32_t)(j < 0 ? 0 : j);
    *line_out = line;
}

int cmpbep_log_add_line_directive(cmpbep_log *log, uint32_t offset, const uint32_t *string, const uint32_t *line)
{
    cmpbep_log_line_directive *rec =
        static_cast<cmpbep_log_line_directive *>(cmpbep_pool_alloc(log->arena, sizeof(*rec)));
    if (!rec)
        return 0;
    if (log->directive_count == log->directive_capacity) {
        const uint32_t capacity = log->directive_capacity ? log->directive_capacity * 2 : 16;
        cmpbep_log_line_directive **grown = static_cast<cmpbep_log_line_directive **>(
            cmpbep_pool_alloc(log->arena, (uint64_t)capacity * sizeof(*grown)));
        if (!grown)
            return 0;
        if (log->directive_count)
            memcpy(grown, log->directives, (size_t)log->directive_count * sizeof(*grown));
        log->directives = grown;
        log->directive_capacity = capacity;
    }
    uint32_t at_string, at_line;
    cmpbep_log_map_position(log, offset, &at_string, &at_line);
    rec->offset = offset;
    rec->string = string ? *string : at_string;
    rec->line = line ? *line : at_line;
    /* Records take effect in the order recorded, each once the position
     * map reads a character at or after its offset. */
    cmpbep_log_line_directive *last = log->directive_count ? log->directives[log->directive_count - 1] : nullptr;
    rec->applies_at = offset;
    if (cmpbepp_log_strings(log))
        rec->applies_at += (uint32_t)cmpbepp_log_is_pair_tail(log, offset);
    if (last && last->applies_at > rec->applies_at)
        rec->applies_at = last->applies_at;
    rec->string_index =
        cmpbepp_log_strings(log) ? cmpbepp_count_le(log->string_offsets, log->string_count, rec->applies_at) - 1 : 0;
    if (last)
        last->next = rec;
    else
        log->line_directives = rec;
    log->directives[log->directive_count++] = rec;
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

/* "string:line: code: ", and "Warning: " for a coded warning. */
static int cmpbepp_log_prefix(cmpbep_log *log, uint32_t kind, uint32_t offset, cmpbepp_count count)
{
    uint32_t string, line;
    cmpbep_log_map_position(log, offset, &string, &line);
    int ok = cmpbepp_log_append(log, "%d:%d: %s: ", (int)string, (int)line, cmpbep_log_code_name(kind));
    if (ok && count == CMPBEPP_COUNT_WARNING && kind != CMPBEP_LOG_KIND_WARNING)
        ok = cmpbepp_log_append(log, "%s: ", "Warning");
    return ok;
}

/* One message line: counted first (also once out of memory or past the
 * limit), then written whole or not at all. The first message past the
 * limit is replaced by a line that says so; later ones cost no more than
 * their count. */
static int cmpbepp_log_vreport(cmpbep_log *log, uint32_t kind, uint32_t offset, cmpbepp_count count,
                               const char *format, va_list ap)
{
    if (!log)
        return 1;
    if (count == CMPBEPP_COUNT_WARNING)
        log->warnings++;
    else if (count == CMPBEPP_COUNT_BY_KIND && kind == CMPBEP_LOG_KIND_INTERNAL)
        log->internal_errors++;
    else
        log->errors++;
    if (log->out_of_memory || !log->text || log->messages > CMPBEP_LOG_MESSAGE_LIMIT)
        return 0;

    const uint64_t start = log->used;
    const int past_limit = log->messages++ == CMPBEP_LOG_MESSAGE_LIMIT;
    int ok = cmpbepp_log_prefix(log, kind, offset, count);
    if (ok && past_limit)
        ok = cmpbepp_log_append(log, "%s", "Too many errors, no further messages are shown\n");
    else if (ok)
        ok = cmpbepp_log_vappend(log, format, ap);
    if (ok && !past_limit && kind == CMPBEP_LOG_KIND_INTERNAL)
        ok = cmpbepp_log_append(log, "%s", cmpbepp_support_paragraph);
    if (!ok) {
        log->used = start; /* the partial line disappears */
        log->text[start] = '\0';
        return 0;
    }
    return !past_limit;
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
