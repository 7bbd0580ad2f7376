/* What the texture-format files share: the table itself and the flag bits
 * of an API kind. No locks: everything here is constant data. */
#ifndef ZUNO_GLES_FORMAT_PRIV_H
#define ZUNO_GLES_FORMAT_PRIV_H

#include "gles/src/zuno_gles_format.h"

extern const gles_format_row glesp_format_table[GLES_FORMAT_LAST_ROW + 1];

/* Texture and renderbuffer flag of an API kind (0 ES 1.1, 1 ES 2.0+); 0
 * for any other kind, so that lookups through it find nothing. */
static inline uint32_t glesp_texture_flag(uint32_t api)
{
    if (api > 1)
        return 0;
    return api == 0 ? (uint32_t)GLES_FORMAT_FLAG_ES1_TEXTURE : (uint32_t)GLES_FORMAT_FLAG_ES2_TEXTURE;
}

static inline uint32_t glesp_renderbuffer_flag(uint32_t api)
{
    if (api > 1)
        return 0;
    return api == 0 ? (uint32_t)GLES_FORMAT_FLAG_ES1_RENDERBUFFER
                    : (uint32_t)GLES_FORMAT_FLAG_ES2_RENDERBUFFER;
}

/* Whether a channel of the surface layer's channel information holds data
 * (not a constant, not absent). */
static inline int glesp_channel_present(const cobj_channel_info &c)
{
    return c.type != COBJ_TYPE_ZERO && c.type != COBJ_TYPE_ONE && c.type != COBJ_TYPE_NONE;
}

#endif
