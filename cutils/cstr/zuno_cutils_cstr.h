/* Bounded strings and the driver's own printf-style formatter.
 *
 * Every formatted text of the driver goes through cutils_cstrp_vformat, so
 * the output is the same on every platform. Conversions: d i u o x X c s p n
 * f and %%; length modifiers hh h l ll z t, where l, ll, z and t read long,
 * long long, size_t and ptrdiff_t. Anything else makes the call return -1. */
#ifndef ZUNO_CUTILS_CSTR_H
#define ZUNO_CUTILS_CSTR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define CUTILS_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

/* Receives each output character; a negative result ends formatting and
 * becomes the formatter's result. */
typedef int (*cutils_cstrp_sink)(void *user, char c);

/* Formats into `sink`. Result: the number of characters sent, -1 for a
 * refused format (or an output longer than INT_MAX), or the sink's negative
 * result. Allocates nothing. */
int cutils_cstrp_vformat(cutils_cstrp_sink sink, void *user, const char *format, va_list ap)
    CUTILS_PRINTF(3, 0);

/* Stores at most size - 1 characters and, when size is not 0, a NUL after
 * them. Result: the length of the whole output (>= size means truncated), or
 * -1 for a refused format (the buffer then holds what came before it). */
int cutils_cstr_snprintf(char *buf, size_t size, const char *format, ...) CUTILS_PRINTF(3, 4);
int cutils_cstr_vsnprintf(char *buf, size_t size, const char *format, va_list ap) CUTILS_PRINTF(3, 0);

/* -1, 0 or 1 comparing at most `count` unsigned bytes; stops after a NUL
 * both strings share. */
int cutils_cstr_strncmp(const char *a, const char *b, size_t count);
/* Index of the first NUL, or `max` when none comes before it. */
size_t cutils_cstr_strnlen(const char *s, size_t max);
/* First occurrence of `c` (searching for NUL finds the terminator), or null. */
char *cutils_cstr_strchr(const char *s, int c);
/* Copies `src` up to and including its NUL but at most `src_max` bytes (no
 * NUL is added when the maximum cuts the source). Ends the process when the
 * bytes to copy do not fit in `dst_size`. Returns `dst`. */
char *cutils_cstr_strncpy(char *dst, size_t dst_size, const char *src, size_t src_max);
/* Appends at most `src_max` characters of `src` and a NUL. Ends the process
 * on a zero size, a null destination, a destination without a NUL within
 * `dst_size`, or a result that does not fit. Returns `dst`. */
char *cutils_cstr_strncat(char *dst, size_t dst_size, const char *src, size_t src_max);

/* Integer parsing of setting values in the portable locale. 0 = accepted,
 * 1 = rejected (out of range: the value is clamped; a negative text given
 * to the unsigned parser: 0). `end` (optional) receives where the
 * conversion stopped; callers that need the whole text check it. */
int cutils_cstr_strtou32(uint32_t *value, const char *text, char **end, int base);
int cutils_cstr_strtos32(int32_t *value, const char *text, char **end, int base);

#endif
