/* The string-to-number parsers of setting values: the first input byte picks
 * the base (valid or not), the rest is the text. Each parser must report
 * acceptance as 0 or 1, leave the end inside the text, give the same answer
 * without an end pointer, and the two parsers must agree on the value of a
 * text both accept in full. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cutils/cstr/zuno_cutils_cstr.h"

/* Runs one parser with and without the end pointer: its result, value and
 * end, or abort on a broken rule. */
template <typename T>
static int parse(int (*parser)(T *, const char *, char **, int), const char *text, int base,
                 T *value, char **end)
{
    const char *text_end = text + strlen(text);
    *value = 0;
    *end = nullptr;
    int result = parser(value, text, end, base);
    if ((result != 0 && result != 1) || *end < text || *end > text_end)
        abort();
    T again = 0;
    if (parser(&again, text, nullptr, base) != result || again != *value)
        abort();
    /* Nothing consumed reads as 0. */
    if (result == 0 && *end == text && *value != 0)
        abort();
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int base = (int8_t)data[0] % 40;
    std::string copy(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *text = copy.c_str();

    uint32_t u;
    int32_t s;
    char *u_end, *s_end;
    int u_result = parse(cutils_cstr_strtou32, text, base, &u, &u_end);
    int s_result = parse(cutils_cstr_strtos32, text, base, &s, &s_end);
    /* A non-negative text both accept in full has one value. */
    if (u_result == 0 && s_result == 0 && *u_end == '\0' && *s_end == '\0' && s >= 0 &&
        (uint32_t)s != u)
        abort();
    return 0;
}
