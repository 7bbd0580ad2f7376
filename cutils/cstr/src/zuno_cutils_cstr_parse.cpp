/* Integer parsing of setting values, independent of the process locale. */
#include <errno.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "osu/zuno_osu.h"

/* The portable locale, created on first use and kept for the life of the
 * process (it has no destructor to run). */
static locale_t cstrp_c_locale;

static locale_t cstrp_get_c_locale(void)
{
    locale_t loc = __atomic_load_n(&cstrp_c_locale, __ATOMIC_ACQUIRE);
    if (loc)
        return loc;
    pthread_mutex_t *mutex = osup_mutex_static_get(OSU_STATIC_MUTEX_LOCALE);
    osup_mutex_lock(mutex);
    loc = cstrp_c_locale;
    if (!loc) {
        loc = newlocale(LC_ALL_MASK, "POSIX", (locale_t)0);
        if (loc)
            __atomic_store_n(&cstrp_c_locale, loc, __ATOMIC_RELEASE);
    }
    osup_mutex_unlock(mutex);
    return loc;
}

static int cstrp_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* The checks made before converting. 1 when the text is settled here (the
 * result is then 0 with value 0 and *end set); *negative says whether a
 * minus sign came first. */
static int cstrp_parse_prefix(const char *text, char **end, int base, int *negative)
{
    const char *s = text;
    while (*s == ' ' || *s == '\t')
        ++s;
    *negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;
    char c0 = (char)cstrp_lower(s[0]);
    char c1 = c0 ? (char)cstrp_lower(s[1]) : 0;
    char c2 = c1 ? (char)cstrp_lower(s[2]) : 0;
    if ((c0 == 'i' && c1 == 'n' && c2 == 'f') || (c0 == 'n' && c1 == 'a' && c2 == 'n')) {
        if (end)
            *end = const_cast<char *>(text);
        return 1;
    }
    if (base == 16 && c0 == '0' && c1 == 'x') {
        if (end)
            *end = const_cast<char *>(s + 1);
        return 1;
    }
    return 0;
}

int cutils_cstr_strtou32(uint32_t *value, const char *text, char **end, int base)
{
    int negative;
    if (cstrp_parse_prefix(text, end, base, &negative)) {
        *value = 0;
        return 0;
    }
    locale_t loc = cstrp_get_c_locale();
    if (!loc) {
        errno = ENODATA;
        *value = 0;
        return 1;
    }
    char *stop = const_cast<char *>(text); /* not set for an invalid base */
    errno = 0;
    unsigned long long v = strtoull_l(text, &stop, base, loc);
    int err = errno;
    if (end)
        *end = stop;
    if (negative) {
        *value = 0;
        return 1;
    }
    if (err == ERANGE) {
        *value = (uint32_t)v;
        return 1;
    }
    if (v > 0xffffffffull) {
        *value = 0xffffffffu;
        return 1;
    }
    if (err && !(err == EINVAL && stop == text)) {
        *value = 0;
        return 1;
    }
    *value = (uint32_t)v;
    return 0;
}

int cutils_cstr_strtos32(int32_t *value, const char *text, char **end, int base)
{
    int negative;
    if (cstrp_parse_prefix(text, end, base, &negative)) {
        *value = 0;
        return 0;
    }
    locale_t loc = cstrp_get_c_locale();
    if (!loc) {
        errno = ENODATA;
        *value = 0;
        return 1;
    }
    char *stop = const_cast<char *>(text); /* not set for an invalid base */
    errno = 0;
    long long v = strtoll_l(text, &stop, base, loc);
    int err = errno;
    if (end)
        *end = stop;
    if (v > INT32_MAX) {
        *value = INT32_MAX;
        return 1;
    }
    if (v < INT32_MIN) {
        *value = INT32_MIN;
        return 1;
    }
    if (err && !(err == EINVAL && stop == text)) {
        *value = 0;
        return 1;
    }
    *value = (int32_t)v;
    return 0;
}
