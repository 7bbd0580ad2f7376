/* The language versions the front end accepts: the version table that
 * `#version` looks numbers up in and that `__VERSION__` and the messages
 * print from. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

static const struct {
    const char *number;
    const char *profile; /* required after the number, or null */
    uint32_t mask;
} cmpbepp_versions[] = {
    {"100", nullptr, CMPBEP_ESSL_VERSION_100},
    {"300", "es", CMPBEP_ESSL_VERSION_300},
    {"310", "es", CMPBEP_ESSL_VERSION_310},
    {"320", "es", CMPBEP_ESSL_VERSION_320},
};

uint32_t cmpbep_essl_version_from_text(const char *text, uint32_t length, const char **profile)
{
    *profile = nullptr;
    for (const auto &v : cmpbepp_versions)
        if (length == 3 && memcmp(text, v.number, 3) == 0) {
            *profile = v.profile;
            return v.mask;
        }
    return CMPBEP_ESSL_VERSION_UNKNOWN;
}

const char *cmpbep_essl_version_name(uint32_t version)
{
    for (const auto &v : cmpbepp_versions)
        if (v.mask == version)
            return v.number;
    return "unknown version";
}

const char *cmpbep_essl_version_profile(uint32_t version)
{
    for (const auto &v : cmpbepp_versions)
        if (v.mask == version)
            return v.profile;
    return nullptr;
}
