/* The offline-compiler interface: key/value requests into the compile
 * entry, and its results as malloc'd strings and buffers. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "cmpbe/spirv/zuno_cmpbe_json.h"
#include "cmpbe/src/zuno_cmpbe_compile_priv.h"
#include "cmpbe/zuno_cmpbe_offline.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "gles/zuno_gles.h"

namespace {

// A model name and revision text as a request spells them, with the id that zunooc_compile stores
// in the context's `hw_rev`. The strings are literals from the table, so the capability list can
// hand out their pointers without copying.
struct hardware_row {
    const char *model;
    const char *revision;
    uint32_t id;
};

// The capability list reports the rows in this order, as model and revision pairs.
const hardware_row hardware_rows[] = {
#define CMPBEP_OFFLINE_HW(model, revision, id) {model, revision, id},
#include "cmpbe/src/zuno_cmpbe_offline_hardware.def"
#undef CMPBEP_OFFLINE_HW
};
constexpr uint32_t hardware_count = sizeof(hardware_rows) / sizeof(hardware_rows[0]);
// Adding or removing a row in the .def file stops the build until this number is changed too.
static_assert(hardware_count == 18, "hardware table");

/* The row of a model and revision, by exact match of both; null for none. */
const hardware_row *find_hardware(const char *model, const char *revision)
{
    // Revisions have no ordering or fallback here: a model with an unlisted revision gives null,
    // just like an unknown model. Both arguments must be non-null because they go straight to
    // strcmp.
    for (const hardware_row &row : hardware_rows)
        if (strcmp(row.model, model) == 0 && strcmp(row.revision, revision) == 0)
            return &row;
    return nullptr;
}

// Expanded from the same .def file as `variant_bits`, so index i in one array belongs to index i
// in the other. parse_variants and cmpbep_variant_names depend on that pairing.
const char *const variant_names[] = {
#define CMPBEP_VARIANT_NAME(name, bit) name,
#include "cmpbe/src/zuno_cmpbe_variant_names.def"
#undef CMPBEP_VARIANT_NAME
};
const uint32_t variant_bits[] = {
#define CMPBEP_VARIANT_NAME(name, bit) bit,
#include "cmpbe/src/zuno_cmpbe_variant_names.def"
#undef CMPBEP_VARIANT_NAME
};
constexpr uint32_t variant_count = sizeof(variant_bits) / sizeof(variant_bits[0]);
// Ties the table to the count constant declared elsewhere, so a row added in one place alone fails
// to build.
static_assert(variant_count == CMPBEP_VARIANT_NAME_COUNT, "variant table");

/* Variant requests one compile takes. */
constexpr uint32_t max_requests = 128;

// The order matters: parse_pairs turns the index plus one into the stage number for the compile
// entry, so "vertex" is 1 and "fragment" is 5. Zero stays free to mean that no type was given.
const char *const shader_types[] = {"vertex", "tessellation_control", "tessellation_evaluation", "geometry",
                                    "fragment", "compute"};

// The allocation callback of the compile context. malloc(0) may return null, which would read as
// out of memory, so a request for zero bytes asks for one.
void *system_alloc(uint32_t size) { return malloc(size ? size : 1); }
void system_free(void *p) { free(p); }

// Copies `length` bytes and adds the terminator, so `text` may be a slice of a longer string. The
// result comes from malloc, which lets the release functions use plain free on it; null means out
// of memory.
char *dup_text(const char *text, size_t length)
{
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/* A whole string as a decimal number (an optional sign, then digits). */
int parse_decimal(const char *text, int64_t *out)
{
    // strtoll would report 0 for an empty string with `end` on the terminator, which the check
    // below could not tell from a real number.
    if (!*text)
        return 0;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number fail.
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    // Text left over, as in "12x", is an error. A lone sign is caught here too, because strtoll
    // then leaves `end` at the start of the text.
    if (*end || errno)
        return 0;
    *out = v;
    return 1;
}

/* A request walked once: what the keys set. */
struct parsed_request {
    // parse_pairs demands this and a nonzero `shader_type` at the end; the other fields may keep
    // the zeros they get from calloc.
    int have_compiler_type;
    uint32_t shader_type; /* 0: none given */
    int spirv;
    uint64_t spirv_length;
    // Borrowed from the request's pairs, like `context_json`, so the request must stay alive until
    // the compile is over.
    const char *entry_point;
    // The exact byte count of the "#define" and "#undef" lines, without the terminator. Zero means
    // that no preamble is built.
    uint64_t preamble_length;
    uint32_t llvm_option_count;
    int deserialized;
    const char *context_json;
    // Set when an "option" value names paged uniforms, so that the SPIR-V default in
    // zunooc_compile does not override an explicit choice, including an explicit 0.
    int paged_uniforms_given;
    uint32_t request_count;
    cmpbe_variant_request requests[max_requests];
};

/* One "option" value into the options record; 1, or 0 when malformed. */
int parse_options(const char *value, cmpbe_options *options, parsed_request *req)
{
    if (!*value)
        return 0;
    // The list has the form "name=3,other". A name without '=' gets the value 1, so this example
    // sets the first option to 3 and the second to 1.
    for (const char *p = value; *p;) {
        // A separator where a name should start means an empty name, as in "=1", ",a" or "a,,b";
        // the whole value is refused.
        if (*p == '=' || *p == ',')
            return 0;
        const size_t length = strcspn(p, "=,");
        uint32_t id = 0;
        // Comparing the lengths first stops a name from matching a longer one that it merely
        // begins. Id 0 stands for "not found" and also keeps the loop running, so a table entry
        // needs a nonzero id to be usable.
        for (uint32_t i = 0; i < CMPBEP_OPTION_NAME_COUNT && !id; ++i)
            if (strlen(cmpbep_option_name_table[i].name) == length &&
                memcmp(cmpbep_option_name_table[i].name, p, length) == 0)
                id = cmpbep_option_name_table[i].id;
        if (!id)
            return 0;
        p += length;
        uint32_t v = 1;
        if (*p == '=') {
            // strtol stops by itself at the ',' or the end of the text. The strcspn on the next
            // line then moves past the whole value, whatever strtol made of it.
            v = (uint32_t)strtol(p + 1, nullptr, 10);
            p += strcspn(p, ",");
        }
        // Options set before a refused one stay set in the record. That does no harm, as
        // zunooc_compile does not go on to compile after a bad request.
        if (!cmpbep_options_set(options, id, v))
            return 0;
        if (id == CMPBE_OPTION_PAGED_UNIFORMS)
            req->paged_uniforms_given = 1;
        if (*p == ',')
            ++p; /* a trailing ',' ends the list */
    }
    return 1;
}

// Appends a request with the given flags, or returns 0 once the fixed array holds `max_requests`
// entries. The entries keep the order in which the groups were written.
int add_request(parsed_request *req, uint32_t flags)
{
    if (req->request_count == max_requests)
        return 0;
    req->requests[req->request_count++] = {flags, nullptr, 0};
    return 1;
}

/* One "variants" value: groups separated by ':'. 1, or 0 when malformed or
 * past the request limit. */
int parse_variants(const char *value, parsed_request *req)
{
    for (const char *p = value; *p;) {
        const size_t length = strcspn(p, ":");
        // `p` moves past the group and its ':' right away, so the branches below work on `group`
        // and `length` alone and can `continue` freely.
        const char *group = p;
        p += length;
        if (*p == ':')
            ++p;
        // Empty groups add nothing, so "a::b" and "a:b:" give the same requests as "a:b" with or
        // without the extra colon.
        if (!length)
            continue;
        // A hexadecimal group gives the flag bits directly. A bare "0x" has length 2, fails this
        // test and is then looked up as a name.
        if (length > 2 && group[0] == '0' && group[1] == 'x') {
            char digits[16];
            // Eight hex digits fill the 32 bits of the flags. The limit also keeps the copy and
            // its terminator inside `digits`.
            if (length - 2 > 8)
                return 0;
            memcpy(digits, group + 2, length - 2);
            digits[length - 2] = '\0';
            char *end = nullptr;
            const unsigned long flags = strtoul(digits, &end, 16);
            if (*end || !add_request(req, (uint32_t)flags))
                return 0;
        } else if (length == 9 && memcmp(group, "each-once", 9) == 0) {
            // Expands to one separate request per table row, so this single group uses up
            // `variant_count` of the `max_requests` places.
            for (uint32_t i = 0; i < variant_count; ++i)
                if (!add_request(req, variant_bits[i]))
                    return 0;
        } else {
            // Names joined by ',' are combined into a single request, while ':' starts a new one:
            // "a,b:c" makes two requests, the first with the bits of both a and b, the second with
            // those of c.
            uint32_t flags = 0;
            for (const char *q = group; q < group + length;) {
                size_t n = strcspn(q, ",:");
                if (q + n > group + length)
                    n = (size_t)(group + length - q);
                // Empty names are skipped, so a group such as "," still adds a request, with no
                // bits set.
                if (n) {
                    uint32_t i = 0;
                    while (i < variant_count && !(strlen(variant_names[i]) == n && memcmp(variant_names[i], q, n) == 0))
                        ++i;
                    if (i == variant_count)
                        return 0;
                    flags |= variant_bits[i];
                }
                q += n;
                if (q < group + length && *q == ',')
                    ++q;
            }
            if (!add_request(req, flags))
                return 0;
        }
    }
    return 1;
}

/* Walks the pairs and applies every key. ZUNOOC_OK or ZUNOOC_BAD_REQUEST. */
int parse_pairs(const zunooc_request *request, cmpbe_compile_context *ctx, cmpbe_options *options,
                parsed_request *req)
{
    // Pairs are applied in order. When a key such as "shader_type" or "spirv" is repeated, the
    // last one counts, while "define", "option" and "variants" add up. The step of 2 relies on the
    // even `pair_count` that zunooc_compile checks first.
    for (uint32_t i = 0; i < request->pair_count; i += 2) {
        const char *key = request->pairs[i];
        const char *value = request->pairs[i + 1];
        // This check covers the later walks as well: build_preamble and the llvm_option loop pass
        // the same strings to strcmp without testing them, which holds because they run after this
        // function has returned ZUNOOC_OK.
        if (!key || !value)
            return ZUNOOC_BAD_REQUEST;
        int64_t number = 0;
        if (strcmp(key, "compiler_type") == 0) {
            if (strcmp(value, "openglessl") != 0)
                return ZUNOOC_BAD_REQUEST;
            req->have_compiler_type = 1;
        } else if (strcmp(key, "shader_type") == 0) {
            // Cleared first so that an unknown type is refused even after an earlier pair named a
            // valid one.
            req->shader_type = 0;
            for (uint32_t k = 0; k < 6; ++k)
                if (strcmp(value, shader_types[k]) == 0)
                    req->shader_type = k + 1;
            if (!req->shader_type)
                return ZUNOOC_BAD_REQUEST;
        } else if (strcmp(key, "spirv") == 0) {
            if (strcmp(value, "true") != 0 && strcmp(value, "false") != 0)
                return ZUNOOC_BAD_REQUEST;
            req->spirv = strcmp(value, "true") == 0;
        } else if (strcmp(key, "spirv_binary_length") == 0) {
            // The sign is tested before the conversion to unsigned, where a negative length would
            // become a huge one.
            if (!parse_decimal(value, &number) || number < 0)
                return ZUNOOC_BAD_REQUEST;
            req->spirv_length = (uint64_t)number;
        } else if (strcmp(key, "spirv_context_json") == 0) {
            /* accepted and ignored */
        } else if (strcmp(key, "spirv_entrypoint_name") == 0) {
            req->entry_point = value;
        } else if (strcmp(key, "define") == 0) {
            // The 9 is "#define " plus the newline. "A=1" counts 3 + 9 = 12, the length of
            // "#define A 1\n". build_preamble depends on this sum matching what it prints.
            req->preamble_length += strlen(value) + 9;
        } else if (strcmp(key, "undefine") == 0) {
            // The 8 is "#undef " plus the newline, so "A" counts 1 + 8 = 9.
            req->preamble_length += strlen(value) + 8;
        } else if (strcmp(key, "llvm_option") == 0) {
            // Counted now and collected later, so that zunooc_compile can allocate the pointer
            // array once at its final size.
            req->llvm_option_count++;
        } else if (strcmp(key, "option") == 0) {
            if (!parse_options(value, options, req))
                return ZUNOOC_BAD_REQUEST;
        } else if (strcmp(key, "variants") == 0) {
            if (!parse_variants(value, req))
                return ZUNOOC_BAD_REQUEST;
        } else if (strcmp(key, "deserialized_outfile") == 0) {
            if (!parse_decimal(value, &number))
                return ZUNOOC_BAD_REQUEST;
            req->deserialized = number != 0;
        } else if (strcmp(key, "context_json") == 0) {
            req->context_json = value;
        } else if (strcmp(key, "print_cycle_counts") == 0) {
            if (!parse_decimal(value, &number))
                return ZUNOOC_BAD_REQUEST;
            ctx->print_statistics = (uint8_t)number;
        } else {
            return ZUNOOC_BAD_REQUEST;
        }
    }
    // Both keys are required, but they may come at any place in the list, so this can be decided
    // only after the walk.
    return req->have_compiler_type && req->shader_type ? ZUNOOC_OK : ZUNOOC_BAD_REQUEST;
}

/* The "define" and "undefine" lines in request order, '=' read as a blank. */
char *build_preamble(const zunooc_request *request, uint64_t length)
{
    // Keeps the text and its terminator within 32 bits. The caller reports null as out of memory.
    if (length > UINT32_MAX - 1)
        return nullptr;
    char *text = static_cast<char *>(malloc((size_t)length + 1));
    if (!text)
        return nullptr;
    size_t at = 0;
    for (uint32_t i = 0; i < request->pair_count; i += 2) {
        const char *key = request->pairs[i];
        const char *format = strcmp(key, "define") == 0 ? "#define %s\n" : strcmp(key, "undefine") == 0 ? "#undef %s\n" : nullptr;
        if (!format)
            continue;
        // `length` is the sum parse_pairs made from the same pairs, so the lines fill the buffer
        // exactly. The check below stops if a printed line needs more than what is left of that
        // sum.
        const int n = snprintf(text + at, (size_t)length + 1 - at, format, request->pairs[i + 1]);
        if (n < 0 || (size_t)n > length - at) {
            free(text);
            return nullptr;
        }
        at += (size_t)n;
    }
    text[at] = '\0';
    // Turns the "NAME=value" spelling of a request into the form a #define line needs: "A=1"
    // becomes "#define A 1".
    for (char *c = text; *c; ++c)
        if (*c == '=')
            *c = ' ';
    return text;
}

/* A log line that starts a message: an integer (after blanks) and ':'. */
int starts_message(const char *line, size_t length)
{
    // Matches the string number in front of a log line: "0:12: ..." starts a message, while an
    // indented sentence does not, since no digit follows the blanks.
    size_t i = 0;
    while (i < length && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i < length && (line[i] == '-' || line[i] == '+'))
        ++i;
    const size_t digits = i;
    while (i < length && line[i] >= '0' && line[i] <= '9')
        ++i;
    // At least one digit is needed, so a line that begins with ':' alone does not count.
    return i > digits && i < length && line[i] == ':';
}

// A bounded search, needed because the log line ends at a newline rather than a terminator; strstr
// would run on into the lines that follow.
int contains(const char *text, size_t length, const char *what)
{
    const size_t n = strlen(what);
    for (size_t i = 0; i + n <= length; ++i)
        if (memcmp(text + i, what, n) == 0)
            return 1;
    return 0;
}

} // namespace

// Splits the log into one string per message, newline removed. Lines that do not start a message
// are joined to the one before, so a multi-line message stays together. On 0 the arrays may be
// partly filled; the counts and pointers are kept so that zunooc_release_outputs can free them.
int cmpbep_offline_split_log(const char *log, zunooc_outputs *outputs)
{
    uint32_t messages = 0;
    for (const char *p = log; *p;) {
        const size_t length = strcspn(p, "\n");
        // The first non-empty line counts even without a position, matching the `!last` case of
        // the second pass. If the two passes disagreed, the second could write past the arrays.
        if (length && (starts_message(p, length) || messages == 0))
            ++messages;
        p += length + (p[length] == '\n');
    }
    // Both arrays get room for the total, since it is not yet known how the messages divide.
    // calloc leaves the unused slots null.
    outputs->errors = static_cast<char **>(calloc(messages ? messages : 1, sizeof(char *)));
    outputs->warnings = static_cast<char **>(calloc(messages ? messages : 1, sizeof(char *)));
    if (!outputs->errors || !outputs->warnings)
        return 0;
    char **last = nullptr;
    for (const char *p = log; *p;) {
        const size_t length = strcspn(p, "\n");
        if (length) {
            if (starts_message(p, length) || !last) {
                // The log puts "Warning: " after the code, as in "0:3: code: Warning: text". Only
                // the first line of a message decides its list; continuation lines follow it
                // there.
                const int warning = contains(p, length, ": Warning:");
                char **slot = warning ? &outputs->warnings[outputs->warning_count++]
                                      : &outputs->errors[outputs->error_count++];
                if (!(*slot = dup_text(p, length)))
                    return 0;
                last = slot;
            } else {
                const size_t have = strlen(*last);
                // The two extra bytes are the joining newline and the terminator. If realloc
                // fails, the old string stays valid in its slot and is freed with the outputs.
                char *joined = static_cast<char *>(realloc(*last, have + 1 + length + 1));
                if (!joined)
                    return 0;
                joined[have] = '\n';
                memcpy(joined + have + 1, p, length);
                joined[have + 1 + length] = '\0';
                *last = joined;
            }
        }
        // Steps over the newline if there is one; at the end of the text it adds 0, so `p` stops
        // on the terminator.
        p += length + (p[length] == '\n');
    }
    return 1;
}

namespace {

char *format_text(const char *format, ...) CUTILS_PRINTF(1, 2);
// Formats one short statistics value and returns it as a malloc'd string that the entry will own.
char *format_text(const char *format, ...)
{
    char buffer[64];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return n < 0 ? nullptr : dup_text(buffer, (size_t)n);
}

/* One statistics entry of 15 pairs for the record at `index`. */
int add_statistics(zunooc_outputs *outputs, const cmpbe_stage_statistics *s, uint32_t index)
{
    char **strings = static_cast<char **>(calloc(30, sizeof(char *)));
    if (!strings)
        return 0;
    // The entry is counted and given its string array before the array is filled. If a later
    // allocation fails, zunooc_release_outputs can still reach and free whatever was stored.
    zunooc_statistics *entry = &outputs->stats[outputs->stat_count++];
    entry->string_count = 30;
    entry->strings = strings;
    const struct {
        const char *key;
        char *value;
    } pairs[15] = {
        {"architecture", format_text("kestrin")},
        {"result_type", format_text("openglessl")},
        {"render_target", format_text("%u", index)},
        {"spilling_used", format_text("%s", s->spilling ? "true" : "false")},
        {"work_registers_used", format_text("%d", (int)s->work_registers)},
        {"uniform_registers_used", format_text("%d", (int)s->uniform_registers)},
        {"arithmetic_cycles", format_text("%g", (double)s->arith_cycles)},
        {"arithmetic_shortest_path", format_text("%g", (double)s->arith_shortest_path)},
        {"arithmetic_longest_path", format_text("%g", (double)s->arith_longest_path)},
        {"load_store_cycles", format_text("%g", (double)s->load_store_cycles)},
        {"load_store_shortest_path", format_text("%g", (double)s->load_store_shortest_path)},
        {"load_store_longest_path", format_text("%g", (double)s->load_store_longest_path)},
        {"texture_cycles", format_text("%g", (double)s->texture_cycles)},
        {"texture_shortest_path", format_text("%g", (double)s->texture_shortest_path)},
        {"texture_longest_path", format_text("%g", (double)s->texture_longest_path)},
    };
    // The loop does not stop at a failed string: the values were already allocated when `pairs`
    // was built, and storing each of them is what hands it over to `outputs`.
    int ok = 1;
    for (uint32_t i = 0; i < 15; ++i) {
        strings[2 * i] = dup_text(pairs[i].key, strlen(pairs[i].key));
        strings[2 * i + 1] = pairs[i].value;
        ok &= strings[2 * i] && strings[2 * i + 1];
    }
    return ok;
}

} // namespace

// Makes one entry per record that has some cycles and skips the rest. "render_target" holds the
// record's index, not the entry's: with cycles in records 0 and 2, stats[0] says "0" and stats[1]
// says "2".
int cmpbep_offline_statistics(zunooc_outputs *outputs, const cmpbe_stage_statistics *records, uint32_t count)
{
    // Sized for every record, so add_statistics can append without checking for room.
    outputs->stats = static_cast<zunooc_statistics *>(calloc(count ? count : 1, sizeof(zunooc_statistics)));
    if (!outputs->stats)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_stage_statistics *s = &records[i];
        if ((s->arith_cycles > 0 || s->load_store_cycles > 0 || s->texture_cycles > 0) &&
            !add_statistics(outputs, s, i))
            return 0;
    }
    return 1;
}

namespace {

/* The arena's allocation in the container streams' shape. */
void *arena_malloc(void *arena, size_t size) { return cmpbep_pool_alloc(static_cast<cmpbep_pool *>(arena), size); }

} // namespace

// Gives out the static tables themselves, so the caller must not free them. Either pointer may be
// null when just the other table or the count is wanted.
uint32_t cmpbep_variant_names(const char *const **names_out, const uint32_t **bits_out)
{
    if (names_out)
        *names_out = variant_names;
    if (bits_out)
        *bits_out = variant_bits;
    return variant_count;
}

namespace {

/* Reads a "context_json" text into `state`, its records made in `arena`
 * (which the caller frees after the compile): ZUNOOC_OK, ZUNOOC_OUT_OF_MEMORY,
 * or ZUNOOC_BAD_REQUEST with each line of the JSON log, its newline
 * included, in `errors`. */
int read_context_json(const char *text, cmpbep_pool *arena, cmpbe_spirv_state *state, zunooc_outputs *outputs)
{
    const size_t length = strlen(text);
    // The log and the parser take the length as a signed 32-bit number.
    if (length > (size_t)INT32_MAX)
        return ZUNOOC_BAD_REQUEST;
    cmpbep_log log;
    const int32_t lengths[1] = {(int32_t)length};
    // The log keeps its text in `arena`, so the messages are copied out below before the caller
    // frees it.
    if (!cmpbep_log_init(&log, arena, text, lengths, 1))
        return ZUNOOC_OUT_OF_MEMORY;
    cmpbe_json_parser parser;
    cmpbep_json_parser_init(&parser, arena, &log);
    int r = cmpbep_json_parse(&parser, text, (int32_t)length);
    if (r == 0)
        r = cmpbep_json_read_spirv_state(&parser, state);
    if (r == 0)
        return ZUNOOC_OK;
    // Tested before the messages are copied, so that running out of memory is not reported as a
    // fault in the JSON.
    if (r == 2 || log.out_of_memory)
        return ZUNOOC_OUT_OF_MEMORY;
    uint32_t lines = 0;
    // A line ends at a newline or at the last character. "a\nb" gives 2 lines; "a\n" gives 1, as
    // its newline is also the last character.
    for (uint64_t i = 0; i < log.used; ++i)
        lines += log.text[i] == '\n' || i + 1 == log.used;
    outputs->errors = static_cast<char **>(calloc(lines ? lines : 1, sizeof(char *)));
    if (!outputs->errors)
        return ZUNOOC_OUT_OF_MEMORY;
    for (uint64_t start = 0, i = 0; i < log.used; ++i) {
        if (log.text[i] != '\n' && i + 1 != log.used)
            continue;
        // The count goes up after the copy succeeded, so it covers filled slots only.
        if (!(outputs->errors[outputs->error_count] = dup_text(log.text + start, (size_t)(i + 1 - start))))
            return ZUNOOC_OUT_OF_MEMORY;
        ++outputs->error_count;
        start = i + 1;
    }
    return ZUNOOC_BAD_REQUEST;
}

} // namespace

// Reads the first result's binary as a container and prints it as text. Returns 0 with a string
// from `context->alloc`, which the caller frees with `context->free`, or 2 with `*text_out` null
// for any failure, whether of memory or of reading.
int cmpbep_offline_write_container(const cmpbe_compile_context *context, const cmpbe_compile_result *results,
                                   char **text_out)
{
    *text_out = nullptr;
    cmpbep_allocator allocator;
    cmpbep_pool arena;
    cmpbep_allocator_init(&allocator, context->alloc, context->free);
    if (!cmpbep_pool_init(&arena, 0, &allocator))
        return 2;
    int status = 2;
    cmpbe_chunk_stream in, out;
    // Zeroed before `user_data` is set, because the initialisers leave that field alone and
    // arena_malloc needs the arena from it.
    memset(&in, 0, sizeof(in));
    memset(&out, 0, sizeof(out));
    in.user_data = &arena; /* the initialisers leave it alone */
    out.user_data = &arena;
    cmpbe_chunk_QCF2 *root = nullptr;
    cmpbe_chunk_read_stream_init(&in, arena_malloc, nullptr, nullptr, results[0].binary,
                                 (size_t)results[0].binary_size);
    if (results[0].binary && cmpbe_chunk_read_QCF2(&in, &root) == 0 && root &&
        cmpbe_chunk_stream_init(&out, arena_malloc, nullptr, nullptr) == 0) {
        if (cmpbe_chunk_print_QCF2(&out, root) == 0) {
            // The printed text lives in the arena, which is freed below, so it has to be copied
            // into the context's memory first.
            char *text = static_cast<char *>(context->alloc(out.available + 1));
            if (text) {
                memcpy(text, out.data, out.available);
                text[out.available] = '\0';
                *text_out = text;
                status = 0;
            }
        }
    }
    cmpbep_pool_free_all(&arena);
    return status;
}

ZUNO_EXPORT void zunooc_get_api_version(zunooc_api_version *version)
{
    if (!version)
        return;
    version->major = 1;
    version->minor = 0;
    version->patch = 0;
}

ZUNO_EXPORT int zunooc_release_outputs(zunooc_outputs *outputs)
{
    if (!outputs)
        return ZUNOOC_BAD_REQUEST;
    // Frees whatever zunooc_compile managed to store, also after a failed call: the loops test
    // their arrays for null, and free accepts null for strings that were not made.
    free(outputs->binary);
    for (uint32_t i = 0; outputs->stats && i < outputs->stat_count; ++i) {
        for (uint32_t k = 0; outputs->stats[i].strings && k < outputs->stats[i].string_count; ++k)
            free(outputs->stats[i].strings[k]);
        free(outputs->stats[i].strings);
    }
    free(outputs->stats);
    for (uint32_t i = 0; outputs->warnings && i < outputs->warning_count; ++i)
        free(outputs->warnings[i]);
    free(outputs->warnings);
    for (uint32_t i = 0; outputs->errors && i < outputs->error_count; ++i)
        free(outputs->errors[i]);
    free(outputs->errors);
    // With the pointers and counts cleared, a second release of the same record does nothing.
    memset(outputs, 0, sizeof(*outputs));
    return ZUNOOC_OK;
}

// Returns ZUNOOC_OK also when the shader itself fails to compile; the messages in
// `outputs->errors` tell the two apart. Other codes mean a bad request, unknown hardware or lack
// of memory. Results in `outputs` are copies and need zunooc_release_outputs, also after a
// failure, which can leave some of them filled.
ZUNO_EXPORT int zunooc_compile(const zunooc_request *request, zunooc_outputs *outputs)
{
    if (!request || !outputs)
        return ZUNOOC_BAD_REQUEST;
    // Earlier contents are overwritten, not freed, so a record that is reused must be released
    // first.
    memset(outputs, 0, sizeof(*outputs));
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.alloc = system_alloc;
    ctx.free = system_free;
    ctx.collect_statistics = 1;
    cmpbe_options options;
    cmpbe_options_init(&options);

    // True when just one of the two is given. With neither, `hw_rev` keeps its zero.
    if (!request->model != !request->revision)
        return ZUNOOC_BAD_REQUEST;
    if (request->model) {
        const hardware_row *row = find_hardware(request->model, request->revision);
        if (!row)
            return ZUNOOC_UNKNOWN_HARDWARE;
        ctx.hw_rev = row->id;
    }
    if (!request->pairs || request->pair_count == 0 || request->pair_count % 2 || !request->source)
        return ZUNOOC_BAD_REQUEST;
    // On the heap because it carries 128 variant requests; calloc gives the fields their "not
    // given" zeros. From here on the function has no early return, so the frees at the end are
    // reached on each path.
    parsed_request *req = static_cast<parsed_request *>(calloc(1, sizeof(parsed_request)));
    if (!req)
        return ZUNOOC_OUT_OF_MEMORY;
    char *preamble = nullptr;
    const char **llvm_options = nullptr;
    cmpbe_compile_result *results = nullptr;
    int status = parse_pairs(request, &ctx, &options, req);
    if (status == ZUNOOC_OK && req->preamble_length) {
        preamble = build_preamble(request, req->preamble_length);
        if (!preamble)
            status = ZUNOOC_OUT_OF_MEMORY;
    }
    if (status == ZUNOOC_OK && req->llvm_option_count) {
        llvm_options = static_cast<const char **>(calloc(req->llvm_option_count, sizeof(char *)));
        if (!llvm_options) {
            status = ZUNOOC_OUT_OF_MEMORY;
        } else {
            uint32_t n = 0;
            // The array borrows the request's strings. It is freed after the compile, since
            // `options` points to it until then.
            for (uint32_t i = 0; i < request->pair_count; i += 2)
                if (strcmp(request->pairs[i], "llvm_option") == 0)
                    llvm_options[n++] = request->pairs[i + 1];
            options.llvm_option_count = n;
            options.llvm_options = llvm_options;
        }
    }
    // Without a "variants" key, or with one that held no groups, a single request is made, so
    // results[0] has a variant to describe. The default flags differ between SPIR-V and ESSL.
    if (status == ZUNOOC_OK && req->request_count == 0)
        add_request(req, req->spirv ? 0u : 0x880u);

    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    input.options = &options;
    uint64_t length = 0;
    /* A SPIR-V stage's JSON compile context and the arena of its records. */
    cmpbep_allocator json_allocator;
    cmpbep_pool json_arena;
    bool json_arena_made = false;
    cmpbe_spirv_state json_state;
    memset(&json_state, 0, sizeof(json_state));
    if (status == ZUNOOC_OK && req->spirv) {
        // SPIR-V is binary and its length cannot be found with strlen, so "spirv_binary_length"
        // has to be given and nonzero.
        if (req->spirv_length == 0) {
            status = ZUNOOC_BAD_REQUEST;
        } else {
            if (req->context_json) {
                cmpbep_allocator_init(&json_allocator, system_alloc, system_free);
                json_arena_made = cmpbep_pool_init(&json_arena, 0, &json_allocator) != 0;
                // On malformed JSON this fills `outputs->errors` and changes the status, which
                // skips the compile and the log split that would otherwise replace that array.
                status = json_arena_made ? read_context_json(req->context_json, &json_arena, &json_state, outputs)
                                         : ZUNOOC_OUT_OF_MEMORY;
                ctx.spirv_state = &json_state;
            }
            if (!req->paged_uniforms_given)
                options.paged_uniforms = 1;
            // The same field carries the entry point name for SPIR-V and the preamble for ESSL;
            // null means that none was given.
            input.text = req->entry_point;
            ctx.spirv = 1;
            length = req->spirv_length;
        }
    } else if (status == ZUNOOC_OK) {
        if (req->context_json)
            fputs("Warning: JSON context is ignored when compiling an ESSL shader.\n", stderr);
        length = strlen(static_cast<const char *>(request->source));
        input.text = preamble;
    }

    int compiled = 0;
    if (status == ZUNOOC_OK) {
        compiled = cmpbe_compile_shader(&ctx, request->source, length, &input, req->shader_type, 7,
                                        req->request_count, req->requests, &results);
        // Only lack of memory becomes a status here. A shader that was rejected keeps ZUNOOC_OK
        // and is reported through its log further down.
        if (!results || compiled == 2)
            status = ZUNOOC_OUT_OF_MEMORY;
    }
    if (status == ZUNOOC_OK && compiled == 0 && request->want_binary == 1) {
        if (!req->deserialized) {
            // An empty binary still gets a one-byte block, so null keeps its meaning of a failed
            // allocation.
            outputs->binary = malloc(results[0].binary_size ? (size_t)results[0].binary_size : 1);
            // `binary_size` in the outputs is 32 bits wide, so a larger binary is refused rather
            // than given a truncated size.
            if (!outputs->binary || results[0].binary_size > UINT32_MAX) {
                status = ZUNOOC_OUT_OF_MEMORY;
            } else {
                memcpy(outputs->binary, results[0].binary, (size_t)results[0].binary_size);
                outputs->binary_size = (uint32_t)results[0].binary_size;
            }
        } else {
            char *text = nullptr;
            if (cmpbep_offline_write_container(&ctx, results, &text) != 0) {
                status = ZUNOOC_OUT_OF_MEMORY;
            } else {
                const size_t n = strlen(text);
                // The last character of the printed text is dropped, and the size does not count
                // the terminator: a text of 10 characters gives a size of 9.
                outputs->binary = dup_text(text, n ? n - 1 : 0);
                outputs->binary_size = n ? (uint32_t)(n - 1) : 0;
                ctx.free(text);
                if (!outputs->binary)
                    status = ZUNOOC_OUT_OF_MEMORY;
            }
        }
    }
    // Runs for failed and successful compiles alike, so warnings reach the caller along with a
    // good binary.
    if (status == ZUNOOC_OK && (results[0].error_count || results[0].warning_count) &&
        !cmpbep_offline_split_log(results[0].info_log, outputs))
        status = ZUNOOC_OUT_OF_MEMORY;
    // The records of the requests lie one after another, CMPBE_STATISTICS_TARGETS for each, so
    // "render_target" goes on counting from one request to the next.
    if (status == ZUNOOC_OK && !results[0].error_count && compiled == 0) {
        if (!cmpbep_offline_statistics(outputs, results[0].statistics,
                                       CMPBE_STATISTICS_TARGETS * req->request_count))
            status = ZUNOOC_OUT_OF_MEMORY;
    }
    // The binary, log and statistics were copied out above. The JSON arena goes after the compile
    // because `ctx.spirv_state` leads to records inside it.
    cmpbe_free_compile_results(results);
    if (json_arena_made)
        cmpbep_pool_free_all(&json_arena);
    free(llvm_options);
    free(preamble);
    free(req);
    return status;
}

ZUNO_EXPORT int zunooc_release_capabilities(zunooc_capabilities *capabilities)
{
    if (!capabilities)
        return ZUNOOC_BAD_REQUEST;
    free(capabilities->hardware);
    // Most strings in `caps` are static and must not be freed. The extension list is the one that
    // was malloc'd, and it is found by its key, so that key must stay the same as in
    // zunooc_get_capabilities.
    for (uint32_t i = 0; capabilities->caps && i + 1 < capabilities->cap_string_count; i += 2)
        if (strcmp(capabilities->caps[i], "openglessl_extensions") == 0)
            free(const_cast<char *>(capabilities->caps[i + 1]));
    free(capabilities->caps);
    memset(capabilities, 0, sizeof(*capabilities));
    return ZUNOOC_OK;
}

namespace {

// Ignores its first argument and uses malloc, which is why merged_extensions may free the two
// lists with free.
void *extension_alloc(void *, size_t size) { return malloc(size); }

/* The names of both GLES extension lists once each, in order of first
 * appearance, joined by single blanks; null on out of memory. */
char *merged_extensions()
{
    char *lists[2] = {gles_extensions_build(extension_alloc, nullptr, GLES_EXTENSION_TARGET_SELF, 0),
                      gles1_extensions_build(extension_alloc, nullptr, GLES_EXTENSION_TARGET_SELF, 0)};
    char *merged = nullptr;
    if (lists[0] && lists[1])
        merged = static_cast<char *>(malloc(strlen(lists[0]) + strlen(lists[1]) + 1));
    if (merged) {
        size_t at = 0;
        merged[0] = '\0';
        // Lists "A B" and "B C" give "A B C": a name is added when the text merged so far does not
        // hold it, which also removes repeats within one list.
        for (char *list : lists)
            for (const char *p = list; *p;) {
                p += strspn(p, " ");
                const size_t n = strcspn(p, " ");
                // Reached after trailing blanks, where no name is left.
                if (!n)
                    break;
                /* Already present as a whole name? */
                int seen = 0;
                for (const char *q = merged; *q && !seen;) {
                    const size_t m = strcspn(q, " ");
                    // The lengths must agree as well, so a name that is only the beginning of a
                    // longer one still counts as new.
                    seen = m == n && memcmp(q, p, n) == 0;
                    q += m + (q[m] == ' ');
                }
                if (!seen) {
                    if (at)
                        merged[at++] = ' ';
                    memcpy(merged + at, p, n);
                    at += n;
                    merged[at] = '\0';
                }
                p += n;
            }
    }
    // Freed whether or not the merge took place; if one list failed, the other is released here.
    free(lists[0]);
    free(lists[1]);
    return merged;
}

} // namespace

ZUNO_EXPORT int zunooc_get_capabilities(zunooc_capabilities *capabilities)
{
    if (!capabilities)
        return ZUNOOC_BAD_REQUEST;
    memset(capabilities, 0, sizeof(*capabilities));
    // Keys and values alternate, and a key may repeat, as the four language versions do. Code that
    // reads the list must therefore not stop at the first match.
    static const char *const fixed[] = {"flexible_version", "3.3.0",       "compiler_type",      "openglessl",
                                        "openglessl_version", "100",       "openglessl_version", "300",
                                        "openglessl_version", "310",       "openglessl_version", "320",
                                        "spirv",              "true",      "architecture",       "kestrin"};
    const uint32_t fixed_count = sizeof(fixed) / sizeof(fixed[0]);
    // Two strings per variant, plus two for the extension key and its list. The fills below have
    // to add up to this number.
    const uint32_t count = fixed_count + 2 * variant_count + 2;
    const char **hardware = static_cast<const char **>(calloc(2 * hardware_count, sizeof(char *)));
    const char **caps = static_cast<const char **>(calloc(count, sizeof(char *)));
    char *extensions = merged_extensions();
    // The three allocations are tested together; free accepts null, so the ones that succeeded are
    // released without further tests and `capabilities` stays zeroed.
    if (!hardware || !caps || !extensions) {
        free(hardware);
        free(caps);
        free(extensions);
        return ZUNOOC_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < hardware_count; ++i) {
        hardware[2 * i] = hardware_rows[i].model;
        hardware[2 * i + 1] = hardware_rows[i].revision;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < fixed_count; ++i)
        caps[n++] = fixed[i];
    for (uint32_t i = 0; i < variant_count; ++i) {
        caps[n++] = "variant";
        caps[n++] = variant_names[i];
    }
    caps[n++] = "openglessl_extensions";
    // Ownership of the list passes to `capabilities`; zunooc_release_capabilities frees it.
    caps[n++] = extensions;
    capabilities->hardware_count = hardware_count;
    capabilities->hardware = hardware;
    capabilities->flag = 1;
    capabilities->cap_string_count = n;
    capabilities->caps = caps;
    return ZUNOOC_OK;
}

uint32_t cmpbe_hw_rev_for_gpu(const char *model, uint32_t major, uint32_t minor)
{
    // Two digits at most for each number keep the text within `revision`: "r99p99" is 6 characters
    // plus the terminator.
    if (!model || major > 99 || minor > 99)
        return 0;
    char revision[8];
    snprintf(revision, sizeof(revision), "r%up%u", major, minor);
    // Major 1 and minor 0 become "r1p0", which must match a table row exactly. Zero is returned
    // both for unusable arguments and for hardware not in the table.
    const hardware_row *row = find_hardware(model, revision);
    return row ? row->id : 0;
}
