/* The JSON reader: one pass over the text, a node per value. Nesting is
 * bounded, so the recursion over arrays and objects is too; integers are
 * checked for overflow; floating-point tokens keep their syntax and are
 * converted with correct rounding, independent of the locale. */
#include "cmpbe/spirv/zuno_cmpbe_json.h"

#include <string.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace {

// Returns 0 once the input is used up, so scanning loops stop at the end without a length test of
// their own. The cast to unsigned char keeps bytes from 0x80 up positive.
int jsonp_peek(const cmpbe_json_parser *p)
{
    return p->position < p->length ? (unsigned char)p->text[p->position] : 0;
}

// Look-ahead at any index: positions outside the text read as 0, which jsonp_terminator accepts,
// so a number may end exactly at the end of the input.
int jsonp_at(const cmpbe_json_parser *p, int32_t i)
{
    return i >= 0 && i < p->length ? (unsigned char)p->text[i] : 0;
}

bool jsonp_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* End of input (or a NUL), a closing bracket or brace, a comma, blank. */
bool jsonp_terminator(int c)
{
    return c == 0 || c == ']' || c == '}' || c == ',' || jsonp_space(c);
}

bool jsonp_digit(int c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hexadecimal digit in either case, or -1, which ends the digit loops; 0,
// the end of input, also gives -1.
int jsonp_hex(int c)
{
    return jsonp_digit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

void jsonp_skip(cmpbe_json_parser *p)
{
    while (jsonp_space(jsonp_peek(p)))
        ++p->position;
}

// Logs the message with the current byte offset and returns 3, the code for malformed text. The
// readers return 0 for success and 2 when the arena gives no memory, and any non-zero code is
// passed straight up.
int jsonp_fail(cmpbe_json_parser *p, const char *message)
{
    cmpbep_log_report(p->log, CMPBE_JSON_LOG_KIND, (uint32_t)p->position, "%s", message);
    return 3;
}

// No caller clears the node: the last child's next is never written and "false" stores no value,
// so the reader depends on the pool handing out zeroed memory.
cmpbe_json_value *jsonp_node(cmpbe_json_parser *p)
{
    return static_cast<cmpbe_json_value *>(cmpbep_pool_alloc(p->arena, sizeof(cmpbe_json_value)));
}

/* A string at the position into the arena: 0, 2 or 3. */
int jsonp_string(cmpbe_json_parser *p, const char **chars, uint64_t *length)
{
    if (jsonp_peek(p) != '"')
        return jsonp_fail(p, "String lacks opening '\"'.\n");
    const int32_t start = ++p->position;
    for (;;) {
        const int c = jsonp_peek(p);
        // A string may not run over a line end, so a forgotten quote is reported on its own line
        // instead of swallowing the text that follows.
        if (c == 0 || c == '\n')
            return jsonp_fail(p, "String lacks closing '\"'.\n");
        if (c == '"')
            break;
        ++p->position;
    }
    const uint64_t n = (uint64_t)(p->position - start);
    // The extra byte is not counted in the length, and it keeps the request above zero for an
    // empty string.
    char *copy = static_cast<char *>(cmpbep_pool_alloc(p->arena, n + 1));
    if (!copy)
        return 2;
    memcpy(copy, p->text + start, n);
    *chars = copy;
    *length = n;
    // Steps over the closing quote only after n was taken, so the quote is not part of the copy.
    ++p->position;
    return 0;
}

// Takes the whole run of letters first and compares afterwards, so "truth" gets the message about
// allowed values while "true1" fails at the terminator test.
int jsonp_boolean(cmpbe_json_parser *p, cmpbe_json_value *v)
{
    const int32_t start = p->position;
    while ((jsonp_peek(p) | 0x20) >= 'a' && (jsonp_peek(p) | 0x20) <= 'z')
        ++p->position;
    if (!jsonp_terminator(jsonp_peek(p)))
        return jsonp_fail(p, "Error parsing boolean value.\n");
    const int32_t n = p->position - start;
    v->kind = CMPBE_JSON_BOOLEAN;
    if (n == 4 && memcmp(p->text + start, "true", 4) == 0)
        v->value.boolean = 1;
    else if (!(n == 5 && memcmp(p->text + start, "false", 5) == 0))
        return jsonp_fail(p, "Booleans can only have values 'true' or 'false'.\n");
    return 0;
}

/* Whether the number at the position is an integer: a sign, then 0x and
 * hexadecimal digits or decimal digits (either run may be empty), ending
 * at a terminator. The position does not move. */
bool jsonp_is_integer(const cmpbe_json_parser *p)
{
    int32_t i = p->position;
    if (jsonp_at(p, i) == '+' || jsonp_at(p, i) == '-')
        ++i;
    // OR with 0x20 folds upper case to lower, so 0X1F is taken like 0x1F.
    if (jsonp_at(p, i) == '0' && (jsonp_at(p, i + 1) | 0x20) == 'x') {
        for (i += 2; jsonp_hex(jsonp_at(p, i)) >= 0; ++i) {
        }
    } else {
        while (jsonp_digit(jsonp_at(p, i)))
            ++i;
    }
    return jsonp_terminator(jsonp_at(p, i));
}

/* Whether the number is floating point: digits with at most one decimal
 * point and one exponent mark (a sign after it), at least one of the two,
 * ending at a terminator. */
bool jsonp_is_float(const cmpbe_json_parser *p)
{
    int32_t i = p->position;
    if (jsonp_at(p, i) == '-')
        ++i;
    // Each flag admits its mark once; a second point or exponent falls to the last branch and,
    // being no terminator, makes the answer false.
    bool point = false, exponent = false;
    for (;; ++i) {
        const int c = jsonp_at(p, i);
        if (jsonp_digit(c))
            continue;
        if (c == '.' && !point) {
            point = true;
        } else if ((c | 0x20) == 'e' && !exponent) {
            exponent = true;
            if (jsonp_at(p, i + 1) == '+' || jsonp_at(p, i + 1) == '-')
                ++i;
        } else {
            // Without a point or exponent the token is no float, which keeps plain digit runs out
            // of jsonp_float.
            return jsonp_terminator(c) && (point || exponent) && i > p->position;
        }
    }
}

// Gathers the digits as an unsigned magnitude and applies the sign last, so the most negative
// 64-bit value can be read without signed overflow.
int jsonp_integer(cmpbe_json_parser *p, cmpbe_json_value *v)
{
    bool negative = false;
    if (jsonp_peek(p) == '-') {
        negative = true;
        ++p->position;
    } else if (jsonp_peek(p) == '+') {
        // jsonp_is_integer lets a plus sign through, so +5 is refused here, with the integer
        // message.
        return jsonp_fail(p, "Error parsing integer value.\n");
    }
    uint64_t magnitude = 0;
    // A negative number may be one larger in magnitude: 9223372036854775808 is accepted only after
    // a minus sign.
    uint64_t limit = (uint64_t)std::numeric_limits<int64_t>::max() + (negative ? 1u : 0u);
    if (jsonp_peek(p) == '0' && (jsonp_at(p, p->position + 1) | 0x20) == 'x') {
        /* Hexadecimal words keep all 64 bits. */
        limit = negative ? limit : std::numeric_limits<uint64_t>::max();
        for (p->position += 2; jsonp_hex(jsonp_peek(p)) >= 0; ++p->position) {
            if (magnitude > limit >> 4)
                return jsonp_fail(p, "Error parsing integer value.\n");
            magnitude = magnitude << 4 | (uint64_t)jsonp_hex(jsonp_peek(p));
        }
    } else {
        for (; jsonp_digit(jsonp_peek(p)); ++p->position) {
            const uint64_t d = (uint64_t)(jsonp_peek(p) - '0');
            // Tests before multiplying, so the product cannot wrap. At magnitude
            // 922337203685477580 with the positive limit, a digit 7 still fits and a digit 8
            // fails.
            if (magnitude > (limit - d) / 10)
                return jsonp_fail(p, "Error parsing integer value.\n");
            magnitude = magnitude * 10 + d;
        }
    }
    if (!jsonp_terminator(jsonp_peek(p)))
        return jsonp_fail(p, "Error parsing integer value.\n");
    v->kind = CMPBE_JSON_INTEGER;
    // The cast keeps the bit pattern: 0xFFFFFFFFFFFFFFFF is stored as -1.
    v->value.integer = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    return 0;
}

// Walks the token to find its end and the exponent's sign, then gives exactly that range to
// from_chars, which needs no terminating NUL.
int jsonp_float(cmpbe_json_parser *p, cmpbe_json_value *v)
{
    const int32_t start = p->position;
    if (jsonp_peek(p) == '-')
        ++p->position;
    while (jsonp_digit(jsonp_peek(p)))
        ++p->position;
    bool negative_exponent = false;
    if (jsonp_peek(p) == '.') {
        /* An exponent is read only without a fraction. */
        for (++p->position; jsonp_digit(jsonp_peek(p)); ++p->position) {
        }
    } else if ((jsonp_peek(p) | 0x20) == 'e') {
        ++p->position;
        if (jsonp_peek(p) == '+' || jsonp_peek(p) == '-')
            negative_exponent = jsonp_peek(p) == '-', ++p->position;
        while (jsonp_digit(jsonp_peek(p)))
            ++p->position;
    }
    if (!jsonp_terminator(jsonp_peek(p)))
        return jsonp_fail(p, "Error parsing floating point value.\n");
    const char *first = p->text + start, *last = p->text + p->position;
    const bool negative = *first == '-';
    double d = 0.0;
    // from_chars leaves d untouched when the value is out of range, so the exponent's sign picks
    // the result: 1e400 becomes infinity and 1e-400 zero.
    const std::from_chars_result r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range)
        d = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    else if (r.ec != std::errc())
        d = 0.0; /* no digits at all: "." or "-." */
    v->kind = CMPBE_JSON_FLOAT;
    // The sign is put back here because the fallback values carry none; -1e400 gives minus
    // infinity.
    v->value.number = negative ? -std::fabs(d) : d;
    return 0;
}

int jsonp_value(cmpbe_json_parser *p, cmpbe_json_value *v, uint32_t depth);

/* The children of an array or object up to its closing character. */
int jsonp_children(cmpbe_json_parser *p, cmpbe_json_value *v, uint32_t depth, bool object)
{
    const char close = object ? '}' : ']';
    ++p->position;
    jsonp_skip(p);
    // tail points at the link to fill next, first the parent's children and then the newest
    // child's next, so children keep the order of the text.
    cmpbe_json_value **tail = &v->value.children;
    for (;;) {
        const int c = jsonp_peek(p);
        if (c == 0)
            return jsonp_fail(p, object ? "Object missing closing '}'.\n" : "Array lacks closing ']'.\n");
        // Tested before a child is made, so an empty container gets no children.
        if (c == close) {
            ++p->position;
            return 0;
        }
        cmpbe_json_value *child = jsonp_node(p);
        if (!child)
            return 2;
        *tail = child;
        tail = &child->next;
        if (object) {
            int r = jsonp_string(p, &child->name, &child->name_length);
            if (r)
                return r;
            jsonp_skip(p);
            if (jsonp_peek(p) != ':')
                return jsonp_fail(p, "Missing name separator ':'.\n");
            ++p->position;
        }
        // The depth goes on unchanged, since jsonp_value adds one only when it enters a further
        // container.
        const int r = jsonp_value(p, child, depth);
        if (r)
            return r;
        jsonp_skip(p);
        const int s = jsonp_peek(p);
        if (s == ',') {
            ++p->position;
            jsonp_skip(p);
        } else if (s == 0) {
            /* Ended inside: the missing close, never a NUL in a message. */
            return jsonp_fail(p, object ? "Object missing closing '}'.\n" : "Array lacks closing ']'.\n");
        } else if (s != close) {
            cmpbep_log_report(p->log, CMPBE_JSON_LOG_KIND, (uint32_t)p->position, "Invalid object separator: '%c'.\n",
                              s);
            return 3;
        }
    }
}

// Chooses the reader by the first character; numbers need a look-ahead over the whole token,
// because integers and floats start alike.
int jsonp_value(cmpbe_json_parser *p, cmpbe_json_value *v, uint32_t depth)
{
    jsonp_skip(p);
    const int c = jsonp_peek(p);
    if (c == 0)
        return jsonp_fail(p, "Unexpected end of input.\n");
    if (c == '"') {
        v->kind = CMPBE_JSON_STRING;
        return jsonp_string(p, &v->value.string.chars, &v->value.string.length);
    }
    if (c == '[' || c == '{') {
        // Checked before recursing, which bounds the stack use whatever the text holds.
        if (depth >= CMPBE_JSON_MAX_DEPTH)
            return jsonp_fail(p, "Nesting too deep.\n");
        v->kind = c == '[' ? CMPBE_JSON_ARRAY : CMPBE_JSON_OBJECT;
        return jsonp_children(p, v, depth + 1, c == '{');
    }
    if (c == 'f' || c == 't')
        return jsonp_boolean(p, v);
    if (jsonp_is_integer(p))
        return jsonp_integer(p, v);
    if (!jsonp_is_float(p))
        return jsonp_fail(p, "Unable to parse value.\n");
    return jsonp_float(p, v);
}

} // namespace

void cmpbep_json_parser_init(cmpbe_json_parser *parser, cmpbep_pool *arena, cmpbep_log *log)
{
    parser->text = nullptr;
    parser->length = 0;
    parser->position = 0;
    parser->root = nullptr;
    parser->arena = arena;
    parser->log = log;
}

// Parses one object and sets root only on success, so a failed parse leaves root null although
// nodes may remain in the arena. Names and strings are copied, so the tree does not point into the
// text. Null text or a length of zero or less counts as empty input.
int cmpbep_json_parse(cmpbe_json_parser *parser, const char *text, int32_t length)
{
    parser->text = text;
    parser->length = text && length > 0 ? length : 0;
    parser->position = 0;
    parser->root = nullptr;
    jsonp_skip(parser);
    // The outermost value must be an object; anything else returns 3 without a log entry.
    if (jsonp_peek(parser) != '{')
        return 3;
    cmpbe_json_value *root = jsonp_node(parser);
    if (!root)
        return 2;
    root->kind = CMPBE_JSON_OBJECT;
    // The root counts as the first nesting level, hence depth 1.
    const int r = jsonp_children(parser, root, 1, true);
    if (r == 0)
        parser->root = root;
    return r;
}
