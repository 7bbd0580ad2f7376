/* EGL configs: the built-in table, building a display's configs with the
 * back end's adjustments, eglGetConfigs, eglGetConfigAttrib, eglChooseConfig,
 * the attribute-list helpers and the config-to-format checks. */
#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "surface/include/zuno_cobj_format.h"

// Builds a display's EGL configs from a built-in table, lets the window-system back end adjust
// them, and serves the calls that list, query and choose them. A config holds an array of values
// whose slots follow the order of this attribute array, plus an optional list of extra pairs; the
// lookup helpers search both. Attribute lists are key and value pairs ended by EGL_NONE in a key
// position. Choosing merges the caller's list into defaults, filters the configs, sorts the
// survivors and copies them out. Config handles are pointers into dpy->configs, so replacing that
// array invalidates them.
const EGLint eglp_config_attributes[EGLP_CONFIG_FIELD_COUNT] = {
    EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE, EGL_DEPTH_SIZE,
    EGL_STENCIL_SIZE, EGL_SAMPLES, EGL_ALPHA_MASK_SIZE, EGL_COLOR_COMPONENT_TYPE_EXT,
    EGL_BUFFER_SIZE, EGL_LUMINANCE_SIZE, EGL_BIND_TO_TEXTURE_RGB, EGL_BIND_TO_TEXTURE_RGBA,
    EGL_COLOR_BUFFER_TYPE, EGL_CONFIG_CAVEAT, EGL_CONFIG_ID, EGL_CONFORMANT, EGL_LEVEL,
    EGL_MAX_PBUFFER_WIDTH, EGL_MAX_PBUFFER_HEIGHT, EGL_MAX_PBUFFER_PIXELS, EGL_MAX_SWAP_INTERVAL,
    EGL_MIN_SWAP_INTERVAL, EGL_NATIVE_RENDERABLE, EGL_NATIVE_VISUAL_ID, EGL_NATIVE_VISUAL_TYPE,
    EGL_RENDERABLE_TYPE, EGL_SAMPLE_BUFFERS, EGL_SURFACE_TYPE, EGL_TRANSPARENT_TYPE,
    EGL_TRANSPARENT_RED_VALUE, EGL_TRANSPARENT_GREEN_VALUE, EGL_TRANSPARENT_BLUE_VALUE,
    EGLP_CONFIG_NO_WINDOW,
};

// The initializer is positional and must follow eglp_config_attributes, which is not the order of
// the macro's parameters: sample_buffers, for instance, lands near the end, just before the
// surface type. Each row starts with EGL_PBUFFER_BIT alone, so window or pixmap support has to
// come from the back end. The pixel limit is 8192 * 8192 = 67108864. The trailing nullptr and 0
// lie outside the value array.
#define EGLP_CONFIG(id, r, g, b, a, depth, stencil, samples, sample_buffers, alpha_mask, size,   \
                    ctype, bind_rgb, bind_rgba, conformant, no_window)                           \
    { { r, g, b, a, depth, stencil, samples, alpha_mask, ctype, size, 0, bind_rgb, bind_rgba,    \
        EGL_RGB_BUFFER, EGL_NONE, id, conformant, 0, 8192, 8192, 67108864, 1, 0, 0, 0, EGL_NONE, \
        0x45, sample_buffers, EGL_PBUFFER_BIT, EGL_NONE, 0, 0, 0, no_window },                   \
      nullptr, 0 },
// Constant master copy. Each display gets its own duplicate, so back-end changes to one display do
// not reach another.
static const eglp_config eglp_builtin_configs[] = {
#include "egl/src/zuno_egl_config_rows.def"
};
#undef EGLP_CONFIG
enum { EGLP_BUILTIN_CONFIG_COUNT = ARRAY_SIZE(eglp_builtin_configs) };
static_assert(EGLP_BUILTIN_CONFIG_COUNT == 25, "built-in configs");

/* Field indices used by name below. */
enum {
    // Each index must equal the position of its attribute in eglp_config_attributes: F_RED is 0,
    // F_CTYPE is 8, F_NO_WINDOW is 33. A new field has to be added at the same place there, here
    // and in EGLP_CONFIG.
    F_RED, F_GREEN, F_BLUE, F_ALPHA, F_DEPTH, F_STENCIL, F_SAMPLES, F_ALPHA_MASK, F_CTYPE,
    F_BUFFER_SIZE, F_LUMINANCE, F_BIND_RGB, F_BIND_RGBA, F_CBT, F_CAVEAT, F_ID, F_CONFORMANT,
    F_LEVEL, F_MAX_W, F_MAX_H, F_MAX_P, F_MAX_SWAP, F_MIN_SWAP, F_NATIVE_RENDERABLE,
    F_NATIVE_VISUAL_ID, F_NATIVE_VISUAL_TYPE, F_RENDERABLE, F_SAMPLE_BUFFERS, F_SURFACE_TYPE,
    F_TRANSPARENT_TYPE, F_TR, F_TG, F_TB, F_NO_WINDOW,
};

/* ---- Attribute access ------------------------------------------------------ */

EGLint *eglp_config_find_attribute(eglp_config *config, EGLint attribute)
{
    // The fixed fields are searched first, so an extra attribute with the same key as a fixed one
    // would be hidden by it. The result points into the config itself, which lets the setter and
    // the getter share this lookup. Null means that the config has no such attribute.
    for (uint32_t i = 0; i < EGLP_CONFIG_FIELD_COUNT; ++i)
        if (eglp_config_attributes[i] == attribute)
            return &config->values[i];
    if (config->extra)
        for (EGLint *p = config->extra; *p != EGL_NONE; p += 2)
            if (p[0] == attribute)
                return &p[1];
    return nullptr;
}

EGLint eglp_config_get_attribute(const eglp_config *config, EGLint attribute)
{
    // An attribute the config lacks reads as 0, the same as a stored 0. Callers that must tell the
    // two apart use eglp_config_find_attribute. The const_cast only serves the shared lookup;
    // nothing is written here.
    const EGLint *v = eglp_config_find_attribute(const_cast<eglp_config *>(config), attribute);
    return v ? *v : 0;
}

void eglp_config_set_attribute(eglp_config *config, EGLint attribute, EGLint value)
{
    // An attribute the config lacks is skipped without any report.
    EGLint *v = eglp_config_find_attribute(config, attribute);
    if (v)
        *v = value;
}

void eglp_config_set_attributes(EGLConfig config, const EGLint *list)
{
    // A null list counts as empty. Only keys are tested for EGL_NONE, so a pair such as
    // EGL_CONFIG_CAVEAT, EGL_NONE does not end the walk.
    for (const EGLint *p = list; p && *p != EGL_NONE; p += 2)
        eglp_config_set_attribute(static_cast<eglp_config *>(config), p[0], p[1]);
}

// The reverse of eglp_config_set_attributes: the keys are already in the list and the values are
// read from the config. The list must not be null, and a key the config lacks keeps whatever value
// it had.
static void eglp_config_fill_attribute_list(const eglp_config *config, EGLint *list)
{
    for (EGLint *p = list; *p != EGL_NONE; p += 2) {
        const EGLint *v = eglp_config_find_attribute(const_cast<eglp_config *>(config), p[0]);
        if (v)
            p[1] = *v;
    }
}

int eglp_attribute_list_find(const EGLint *list, EGLint attribute, EGLint *value)
{
    // The first pair with the key wins. When the key is missing, *value is left alone, so callers
    // preset it with the default they want.
    for (const EGLint *p = list; p && *p != EGL_NONE; p += 2)
        if (p[0] == attribute) {
            if (value)
                *value = p[1];
            return 1;
        }
    return 0;
}

EGLint eglp_get_attribute_value(const EGLint *list, EGLint attribute)
{
    EGLint value;
    // EGL_BAD_ATTRIBUTE doubles as the "not found" result. `value` is read only after a hit, which
    // is what makes leaving it unset acceptable.
    return eglp_attribute_list_find(list, attribute, &value) ? value : EGL_BAD_ATTRIBUTE;
}

int eglp_check_attribute_present(const EGLint *list, EGLint attribute)
{
    return eglp_attribute_list_find(list, attribute, nullptr);
}

// Overwrites values in the criteria and never adds a pair: a user pair EGL_RED_SIZE, 8 turns the
// default EGL_RED_SIZE, 0 into 8. When a key is repeated the last one wins. Pairs merged before an
// unknown key stay merged, so the criteria should be dropped on error.
EGLint eglp_attribute_list_merge(const EGLint *user, EGLint *criteria)
{
    for (const EGLint *p = user; p && *p != EGL_NONE; p += 2) {
        // These four have no default criterion, so without this skip they would be reported as
        // unknown. Instead they are accepted and have no effect on the choice.
        if (p[0] == EGL_MAX_PBUFFER_HEIGHT || p[0] == EGL_MAX_PBUFFER_PIXELS ||
            p[0] == EGL_MAX_PBUFFER_WIDTH || p[0] == EGL_NATIVE_VISUAL_ID)
            continue;
        EGLint *c = criteria;
        while (*c != EGL_NONE && c[0] != p[0])
            c += 2;
        if (*c == EGL_NONE)
            return EGL_BAD_ATTRIBUTE;
        c[1] = p[1];
    }
    return EGL_SUCCESS;
}

/* ---- Building a display's configs ------------------------------------------- */

/* The attributes of the list handed to the back end; from index 8 on they are
 * written back into the configs. */
static const EGLint eglp_template_attributes[] = {
    EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE, EGL_LUMINANCE_SIZE,
    EGL_BUFFER_SIZE, EGL_SAMPLES, EGLP_CONFIG_NO_WINDOW, EGL_CONFIG_CAVEAT, EGL_LEVEL,
    EGL_SURFACE_TYPE, EGL_NATIVE_RENDERABLE, EGL_NATIVE_VISUAL_ID, EGL_NATIVE_VISUAL_TYPE,
    EGL_MIN_SWAP_INTERVAL, EGL_MAX_SWAP_INTERVAL, EGL_TRANSPARENT_TYPE, EGL_TRANSPARENT_BLUE_VALUE,
    EGL_TRANSPARENT_GREEN_VALUE, EGL_TRANSPARENT_RED_VALUE,
};
// The first 8 pairs, red size to EGLP_CONFIG_NO_WINDOW, only inform the back end, and its changes
// to them are dropped. Write-back starts at EGL_CONFIG_CAVEAT. Reordering the list above means
// checking this index.
enum { EGLP_TEMPLATE_PAIRS = ARRAY_SIZE(eglp_template_attributes), EGLP_WRITE_BACK_FROM = 8 };

void eglp_display_free_configs(eglp_display *dpy)
{
    // The first config's extra pointer must still be the start of the block, even if no config was
    // kept; the compaction in eglp_display_build_configs preserves that. The extra block is freed
    // first because its address is read from the config array.
    if (dpy->configs) {
        /* Every extra list lives in one block that starts at the first. */
        eglp_display_free(dpy->configs[0].extra);
        eglp_display_free(dpy->configs);
    }
    dpy->configs = nullptr;
    dpy->config_count = 0;
}

static EGLint *eglp_extra_lists_new(eglp_display *dpy, eglp_config *configs, uint32_t count)
{
    // Null means either that there are no extra attributes or that the allocation failed; the
    // caller tells them apart by the count.
    uint32_t n = dpy->extra_attribute_count;
    if (n == 0)
        return nullptr;
    // Each list takes n pairs and a terminator. With n = 2 that is 5 words, so the list of config
    // 3 starts at word 15 of the block.
    uint32_t words = 2 * n + 1;
    EGLint *block = static_cast<EGLint *>(eglp_display_alloc(dpy, count * words * sizeof(EGLint)));
    if (!block)
        return nullptr;
    for (uint32_t c = 0; c < count; ++c) {
        EGLint *list = block + c * words;
        for (uint32_t i = 0; i < n; ++i) {
            list[2 * i] = dpy->extra_attributes[i].attribute;
            list[2 * i + 1] = dpy->extra_attributes[i].default_value;
        }
        list[2 * n] = EGL_NONE;
        configs[c].extra = list;
    }
    return block;
}

// Copies the built-in rows, describes each one to the back end as an attribute list, then writes
// the answers back and closes the gaps left by dropped configs. An earlier array must already have
// been released with eglp_display_free_configs, because its pointer is simply overwritten at the
// end. On EGL_BAD_ALLOC the display's config fields are unchanged.
EGLint eglp_display_build_configs(eglp_display *dpy)
{
    uint32_t count = EGLP_BUILTIN_CONFIG_COUNT;
    eglp_config *configs = static_cast<eglp_config *>(eglp_display_alloc(dpy, sizeof(eglp_builtin_configs)));
    if (!configs)
        return EGL_BAD_ALLOC;
    memcpy(configs, eglp_builtin_configs, sizeof(eglp_builtin_configs));
    uint32_t n = dpy->extra_attribute_count;
    EGLint *extra_block = eglp_extra_lists_new(dpy, configs, count);
    // With no extra attributes a null block is the normal result, hence the test of n.
    if (n && !extra_block) {
        eglp_display_free(configs);
        return EGL_BAD_ALLOC;
    }

    // Template pairs, extra pairs and a terminator: with one extra attribute that is 2 * (20 + 1)
    // + 1 = 43 words for each config.
    uint32_t words = 2 * (EGLP_TEMPLATE_PAIRS + n) + 1;
    EGLint *lists = static_cast<EGLint *>(eglp_display_alloc(dpy, count * words * sizeof(EGLint)));
    EGLint **heads = static_cast<EGLint **>(eglp_display_alloc(dpy, count * sizeof(EGLint *)));
    if (!lists || !heads) {
        eglp_display_free(lists);
        eglp_display_free(heads);
        eglp_display_free(extra_block);
        eglp_display_free(configs);
        return EGL_BAD_ALLOC;
    }
    // The keys and the terminator must be in place before the fill, which walks the list by them.
    for (uint32_t c = 0; c < count; ++c) {
        EGLint *list = lists + c * words;
        heads[c] = list;
        for (uint32_t i = 0; i < EGLP_TEMPLATE_PAIRS; ++i)
            list[2 * i] = eglp_template_attributes[i];
        for (uint32_t i = 0; i < n; ++i)
            list[2 * (EGLP_TEMPLATE_PAIRS + i)] = dpy->extra_attributes[i].attribute;
        list[words - 1] = EGL_NONE;
        eglp_config_fill_attribute_list(&configs[c], list);
    }
    // The callback is optional. Without it the lists still hold the configs' own values, and
    // writing them back changes nothing.
    if (dpy->winsys->display_set_configs)
        dpy->winsys->display_set_configs(dpy->winsys_display, heads, count);

    /* Keep the configs that can still make some surface, in order. */
    uint32_t kept = 0;
    for (uint32_t c = 0; c < count; ++c) {
        // The answer is read from the list because it has not been written into the config yet.
        // The preset 0 means that a list without EGL_SURFACE_TYPE drops its config, just as
        // clearing all three bits does.
        EGLint surface_type = 0;
        eglp_attribute_list_find(heads[c], EGL_SURFACE_TYPE, &surface_type);
        if (!(surface_type & (EGL_PBUFFER_BIT | EGL_PIXMAP_BIT | EGL_WINDOW_BIT)))
            continue;
        // Skips 8 pairs, or 16 words, and applies the rest up to EGL_NONE, which includes the
        // extra attributes.
        eglp_config_set_attributes(&configs[c], heads[c] + 2 * EGLP_WRITE_BACK_FROM);
        // Once a config has been dropped, the later ones move down: if config 0 goes, config 1
        // lands in slot 0. The struct copy also copies the `extra` pointer, so the slot's own
        // pointer is saved and restored and only the list contents move. Otherwise
        // configs[0].extra could point into the middle of the block, and eglp_display_free_configs
        // would free the wrong address.
        if (kept != c) {
            /* Move the record, keeping the extra lists where they are. */
            EGLint *extra = configs[kept].extra;
            configs[kept] = configs[c];
            if (extra) {
                memcpy(extra, configs[c].extra, (2 * n + 1) * sizeof(EGLint));
                configs[kept].extra = extra;
            }
        }
        ++kept;
    }
    eglp_display_free(lists);
    eglp_display_free(heads);
    // The array keeps its full size; only the count shrinks, possibly to 0. Kept configs retain
    // their original ids, so ids can have gaps.
    dpy->configs = configs;
    dpy->config_count = kept;
    return EGL_SUCCESS;
}

// Replaces the display's configs with `count` identical window configs, all with id 1. The new
// array is allocated and filled before the old one is released, so a failed allocation leaves the
// old set in use.
EGLint eglp_display_create_default_configs(EGLDisplay display, uint32_t count)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_config *configs = static_cast<eglp_config *>(eglp_display_alloc(dpy, count * sizeof(eglp_config) + 1));
    if (!configs)
        return EGL_BAD_ALLOC;
    // Fields not set below stay 0, and `extra` stays null, so extra attributes read as 0 on these
    // configs.
    memset(configs, 0, count * sizeof(eglp_config));
    for (uint32_t c = 0; c < count; ++c) {
        EGLint *v = configs[c].values;
        v[F_CTYPE] = EGL_COLOR_COMPONENT_TYPE_FIXED_EXT;
        v[F_CBT] = EGL_RGB_BUFFER;
        v[F_CAVEAT] = EGL_NONE;
        v[F_ID] = 1;
        v[F_MAX_W] = 8192;
        v[F_MAX_H] = 8192;
        v[F_MAX_P] = 67108864;
        v[F_RENDERABLE] = 1;
        v[F_SURFACE_TYPE] = EGL_WINDOW_BIT;
        v[F_TRANSPARENT_TYPE] = EGL_NONE;
    }
    eglp_display_free_configs(dpy);
    dpy->configs = configs;
    dpy->config_count = count;
    return EGL_SUCCESS;
}

EGLint eglp_display_check_config(eglp_display *dpy, const eglp_config *config)
{
    // Compares addresses and does not look inside `config`, so a handle can be tested here before
    // it is dereferenced. A copy of a config is not accepted.
    for (uint32_t i = 0; i < dpy->config_count; ++i)
        if (&dpy->configs[i] == config)
            return EGL_SUCCESS;
    return EGL_BAD_CONFIG;
}

/* ---- Choosing ---------------------------------------------------------------- */

static const EGLint eglp_criteria_defaults[] = {
    EGL_CONFIG_ID, EGL_DONT_CARE,
    EGL_COLOR_COMPONENT_TYPE_EXT, EGL_COLOR_COMPONENT_TYPE_FIXED_EXT,
    EGL_BUFFER_SIZE, 0,
    EGL_RED_SIZE, 0,
    EGL_GREEN_SIZE, 0,
    EGL_BLUE_SIZE, 0,
    EGL_LUMINANCE_SIZE, 0,
    EGL_ALPHA_SIZE, 0,
    EGL_ALPHA_MASK_SIZE, 0,
    EGL_BIND_TO_TEXTURE_RGB, EGL_DONT_CARE,
    EGL_BIND_TO_TEXTURE_RGBA, EGL_DONT_CARE,
    EGL_COLOR_BUFFER_TYPE, EGL_RGB_BUFFER,
    EGL_CONFIG_CAVEAT, EGL_DONT_CARE,
    EGL_CONFORMANT, 0,
    EGL_DEPTH_SIZE, 0,
    EGL_LEVEL, 0,
    EGL_MATCH_NATIVE_PIXMAP, EGL_NONE,
    EGL_MAX_SWAP_INTERVAL, EGL_DONT_CARE,
    EGL_MIN_SWAP_INTERVAL, EGL_DONT_CARE,
    EGL_NATIVE_RENDERABLE, EGL_DONT_CARE,
    EGL_NATIVE_VISUAL_TYPE, EGL_DONT_CARE,
    EGL_RENDERABLE_TYPE, EGL_OPENGL_ES_BIT,
    EGL_SAMPLE_BUFFERS, 0,
    EGL_SAMPLES, 0,
    EGL_STENCIL_SIZE, 0,
    EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
    EGL_TRANSPARENT_TYPE, EGL_NONE,
    EGL_TRANSPARENT_RED_VALUE, EGL_DONT_CARE,
    EGL_TRANSPARENT_GREEN_VALUE, EGL_DONT_CARE,
    EGL_TRANSPARENT_BLUE_VALUE, EGL_DONT_CARE,
};
// These pairs carry no terminator. eglChooseConfig copies them, appends the extra attributes and
// then writes EGL_NONE.
static_assert(ARRAY_SIZE(eglp_criteria_defaults) == 60, "30 default criteria");

enum eglp_match_rule { EGLP_EXACT = 0, EGLP_AT_LEAST = 1, EGLP_MASK = 2 };

// EGL_DONT_CARE passes under each rule, and an attribute the config lacks is compared as 0. For
// the mask rule all requested bits must be present: request 0x5 matches value 0x45 but not value
// 0x1.
static int eglp_config_matches(const eglp_config *config, EGLint attribute, EGLint request, int rule)
{
    if (request == EGL_DONT_CARE)
        return 1;
    EGLint value = eglp_config_get_attribute(config, attribute);
    switch (rule) {
    case EGLP_EXACT: return value == request;
    case EGLP_AT_LEAST: return value >= request;
    default: return (value & request) == request;
    }
}

// Pairs an attribute with its match rule. A negative rule marks one that eglp_config_passes
// handles itself instead of comparing.
struct eglp_filter_row {
    EGLint attribute;
    int rule;
};

/* The built-in filters in their order; EGL_MATCH_NATIVE_PIXMAP is handled
 * where it stands. */
static const eglp_filter_row eglp_filters[] = {
    { EGL_COLOR_COMPONENT_TYPE_EXT, EGLP_EXACT }, { EGL_BUFFER_SIZE, EGLP_AT_LEAST },
    { EGL_RED_SIZE, EGLP_AT_LEAST },              { EGL_GREEN_SIZE, EGLP_AT_LEAST },
    { EGL_BLUE_SIZE, EGLP_AT_LEAST },             { EGL_LUMINANCE_SIZE, EGLP_AT_LEAST },
    { EGL_ALPHA_SIZE, EGLP_AT_LEAST },            { EGL_ALPHA_MASK_SIZE, EGLP_AT_LEAST },
    { EGL_BIND_TO_TEXTURE_RGB, EGLP_EXACT },      { EGL_BIND_TO_TEXTURE_RGBA, EGLP_EXACT },
    { EGL_COLOR_BUFFER_TYPE, EGLP_EXACT },        { EGL_CONFIG_CAVEAT, EGLP_EXACT },
    { EGL_CONFORMANT, EGLP_MASK },                { EGL_DEPTH_SIZE, EGLP_AT_LEAST },
    { EGL_LEVEL, EGLP_EXACT },                    { EGL_MATCH_NATIVE_PIXMAP, -1 },
    { EGL_MAX_SWAP_INTERVAL, EGLP_EXACT },        { EGL_MIN_SWAP_INTERVAL, EGLP_EXACT },
    { EGL_NATIVE_RENDERABLE, EGLP_EXACT },        { EGL_NATIVE_VISUAL_TYPE, EGLP_EXACT },
    { EGL_RENDERABLE_TYPE, EGLP_MASK },           { EGL_SAMPLE_BUFFERS, EGLP_AT_LEAST },
    { EGL_SAMPLES, EGLP_AT_LEAST },               { EGL_STENCIL_SIZE, EGLP_AT_LEAST },
    { EGL_SURFACE_TYPE, EGLP_MASK },              { EGL_TRANSPARENT_TYPE, EGLP_EXACT },
    { EGL_TRANSPARENT_RED_VALUE, EGLP_EXACT },    { EGL_TRANSPARENT_GREEN_VALUE, EGLP_EXACT },
    { EGL_TRANSPARENT_BLUE_VALUE, EGLP_EXACT },
};

static int eglp_one_of(EGLint v, std::initializer_list<EGLint> allowed)
{
    for (EGLint a : allowed)
        if (v == a)
            return 1;
    return 0;
}

/* The value checks of the criteria: EGL_SUCCESS or EGL_BAD_ATTRIBUTE. */
static EGLint eglp_check_criteria(const eglp_display *dpy, const EGLint *criteria)
{
    // A criterion that is not in the list reads as 0.
    auto get = [&](EGLint a) { EGLint v = 0; eglp_attribute_list_find(criteria, a, &v); return v; };
    const EGLint dc = EGL_DONT_CARE;
    // EGL_DONT_CARE is -1, with all bits set, so the bit-mask criteria must exempt it before
    // testing for bits outside the mask. EGL_LEVEL is the one criterion here for which it is an
    // error. The size criteria are not checked.
    if (!eglp_one_of(get(EGL_BIND_TO_TEXTURE_RGB), { dc, 0, 1 }) ||
        !eglp_one_of(get(EGL_BIND_TO_TEXTURE_RGBA), { dc, 0, 1 }) ||
        !eglp_one_of(get(EGL_COLOR_BUFFER_TYPE), { EGL_RGB_BUFFER, EGL_LUMINANCE_BUFFER, dc }) ||
        !eglp_one_of(get(EGL_CONFIG_CAVEAT), { dc, EGL_NONE, EGL_SLOW_CONFIG, EGL_NON_CONFORMANT_CONFIG }) ||
        (get(EGL_CONFORMANT) != dc && (get(EGL_CONFORMANT) & ~0x4F)) ||
        get(EGL_LEVEL) == dc ||
        !eglp_one_of(get(EGL_NATIVE_RENDERABLE), { dc, 0, 1 }) ||
        (get(EGL_RENDERABLE_TYPE) != dc && (get(EGL_RENDERABLE_TYPE) & ~0x4F)) ||
        (get(EGL_SURFACE_TYPE) != dc && (get(EGL_SURFACE_TYPE) & ~0x1667)) ||
        !eglp_one_of(get(EGL_TRANSPARENT_TYPE), { EGL_TRANSPARENT_RGB, EGL_NONE, dc }))
        return EGL_BAD_ATTRIBUTE;
    for (uint32_t i = 0; i < dpy->extra_attribute_count; ++i) {
        const eglp_extra_config_attribute &x = dpy->extra_attributes[i];
        // The validator is optional, and it is also handed EGL_DONT_CARE when that is the value.
        if (x.validate && !x.validate(get(x.attribute)))
            return EGL_BAD_ATTRIBUTE;
    }
    return EGL_SUCCESS;
}

static int eglp_config_passes(const eglp_display *dpy, const eglp_config *config, const EGLint *criteria)
{
    // A config has to pass all the filters; the first miss ends the test. EGL_CONFIG_ID is not
    // among them because eglChooseConfig deals with it beforehand.
    for (const eglp_filter_row &f : eglp_filters) {
        EGLint request = EGL_DONT_CARE;
        eglp_attribute_list_find(criteria, f.attribute, &request);
        // This has to come before eglp_config_matches, where a rule of -1 would fall into the mask
        // comparison.
        if (f.rule < 0) {
            /* A native pixmap to match: the back end here cannot say what
             * format a pixmap has, so no config matches one. */
            if (request != EGL_NONE && request != EGL_DONT_CARE)
                return 0;
            continue;
        }
        if (!eglp_config_matches(config, f.attribute, request, f.rule))
            return 0;
    }
    // Extra attributes bring their own match rule, and any rule other than exact or at-least is
    // treated as a mask.
    for (uint32_t i = 0; i < dpy->extra_attribute_count; ++i) {
        const eglp_extra_config_attribute &x = dpy->extra_attributes[i];
        EGLint request = EGL_DONT_CARE;
        eglp_attribute_list_find(criteria, x.attribute, &request);
        if (!eglp_config_matches(config, x.attribute, request, x.match_rule))
            return 0;
    }
    return 1;
}

static int eglp_caveat_rank(EGLint caveat)
{
    // Gives the sort order directly, so it does not rest on the numeric values of the EGL
    // constants. Anything other than the first two ranks last.
    return caveat == EGL_NONE ? 0 : caveat == EGL_SLOW_CONFIG ? 1 : 2;
}

// Sums the config's bits for just those components the caller asked for with a value other than 0
// and EGL_DONT_CARE. For an 8, 8, 8, 8 config, a request for red and alpha gives 16, and a request
// for none gives 0.
static EGLint eglp_colour_bits(const eglp_config *c, const EGLint *criteria)
{
    auto requested = [&](EGLint a) {
        EGLint v = 0;
        eglp_attribute_list_find(criteria, a, &v);
        return v != 0 && v != EGL_DONT_CARE;
    };
    EGLint bits = 0;
    if (c->values[F_CBT] == EGL_RGB_BUFFER) {
        if (requested(EGL_RED_SIZE))
            bits += c->values[F_RED];
        if (requested(EGL_GREEN_SIZE))
            bits += c->values[F_GREEN];
        if (requested(EGL_BLUE_SIZE))
            bits += c->values[F_BLUE];
    } else if (requested(EGL_LUMINANCE_SIZE)) {
        bits += c->values[F_LUMINANCE];
    }
    if (requested(EGL_ALPHA_SIZE))
        bits += c->values[F_ALPHA];
    return bits;
}

/* Negative when `a` sorts before `b`. */
static int eglp_config_compare(const eglp_config *a, const eglp_config *b, const EGLint *criteria)
{
    // The keys are tried in order and the first difference decides: caveat, fixed before other
    // component types, RGB before other buffer types, requested colour bits, then the sizes.
    const EGLint *x = a->values, *y = b->values;
    if (x[F_CAVEAT] != y[F_CAVEAT])
        return eglp_caveat_rank(x[F_CAVEAT]) - eglp_caveat_rank(y[F_CAVEAT]);
    int xf = x[F_CTYPE] == EGL_COLOR_COMPONENT_TYPE_FIXED_EXT, yf = y[F_CTYPE] == EGL_COLOR_COMPONENT_TYPE_FIXED_EXT;
    if (xf != yf)
        return yf - xf;
    if (x[F_CBT] != y[F_CBT])
        return x[F_CBT] == EGL_RGB_BUFFER ? -1 : 1;
    // More bits sort first here, unlike the sizes below. A request for red of at least 5 therefore
    // puts an 8-bit red config ahead of a 5-bit one.
    EGLint xb = eglp_colour_bits(a, criteria), yb = eglp_colour_bits(b, criteria);
    if (xb != yb)
        return yb > xb ? 1 : -1;
    // The id comes last as the tie-breaker, which gives configs with distinct ids a fixed order.
    static const int smaller_first[] = { F_BUFFER_SIZE, F_SAMPLE_BUFFERS, F_SAMPLES, F_DEPTH,
                                         F_STENCIL, F_ALPHA_MASK, F_ID };
    for (int f : smaller_first)
        if (x[f] != y[f])
            return x[f] < y[f] ? -1 : 1;
    return 0;
}

static void eglp_copy_out(eglp_config **found, EGLint n, EGLConfig *configs, EGLint size, EGLint *count)
{
    // A negative size counts as 0. With 7 found, size 4 writes 4 and size -1 writes none; the
    // count reports what was written, not what was found.
    EGLint out = n < (size < 0 ? 0 : size) ? n : (size < 0 ? 0 : size);
    for (EGLint i = 0; i < out; ++i)
        configs[i] = found[i];
    *count = out;
}

/* ---- Format checks -------------------------------------------------------------- */

uint64_t eglp_call_config_get_color_buffer_format(EGLConfig config)
{
    const eglp_config *c = static_cast<const eglp_config *>(config);
    const EGLint *v = c->values;
    // Sizes must match exactly, and the component type is not consulted for these rows. The names
    // are resolved through the format table, so a name missing there gives 0, the same as a config
    // that fits no row.
    struct { EGLint r, g, b, a; const char *name; } rows[] = {
        { 8, 8, 8, 8, "EGL_COLOR_BUFFER_FORMAT_ABGR8888" },
        { 8, 8, 8, 0, "EGL_COLOR_BUFFER_FORMAT_BGR888" },
        { 5, 6, 5, 0, "EGL_COLOR_BUFFER_FORMAT_RGB565" },
        { 4, 4, 4, 4, "EGL_COLOR_BUFFER_FORMAT_RGBA4444" },
        { 5, 5, 5, 1, "EGL_COLOR_BUFFER_FORMAT_RGBA5551" },
        { 10, 10, 10, 2, "EGL_COLOR_BUFFER_FORMAT_ABGR2101010" },
    };
    // Four 16-bit channels map to a format only when the component type is float; with a fixed
    // type the search below finds nothing and returns 0.
    if (v[F_RED] == 16 && v[F_GREEN] == 16 && v[F_BLUE] == 16 && v[F_ALPHA] == 16 &&
        v[F_CTYPE] == EGL_COLOR_COMPONENT_TYPE_FLOAT_EXT)
        return eglp_string_to_color_buffer_format("EGL_COLOR_BUFFER_FORMAT_ABGR16161616_FLOAT");
    for (const auto &r : rows)
        if (v[F_RED] == r.r && v[F_GREEN] == r.g && v[F_BLUE] == r.b && v[F_ALPHA] == r.a)
            return eglp_string_to_color_buffer_format(r.name);
    return 0;
}

int config_compatible_with_format(EGLDisplay, EGLConfig config, uint64_t format)
{
    const eglp_config *c = static_cast<const eglp_config *>(config);
    // This flag overrides everything, including the test for a supported format.
    if (c->matches_any_format)
        return 1;
    if (!cobj_format_is_supported(format))
        return 0;
    uint32_t sizes[4];
    // For YUV formats the Y, U, V and A sizes stand in for red, green, blue and alpha in the
    // comparison at the end.
    if (cobj_format_is_yuv(format)) {
        int32_t y = egl_color_buffer_get_yuva_comp_sizes(format, sizes);
        if (y < 0)
            return 0; /* an unlisted YUV word matches no config */
    } else {
        // As in egl_color_buffer_rgb_format_get_bpp, layout 0xc is replaced by 2 in a local copy
        // before the component query.
        uint64_t linear = format;
        if (((linear >> 23) & 0xf) == 0xc)
            linear = (linear & ~(0xfull << 23)) | (2ull << 23);
        cobj_component_info info;
        cobj_format_get_component_info(linear, &info);
        for (int i = 0; i < 4; ++i)
            sizes[i] = info.channel[i].bits;
    }
    const EGLint *v = c->values;
    // Colour sizes must be equal, but alpha may exceed what the config has: an 8, 8, 8, 0 config
    // accepts a format with 8 alpha bits, while an 8, 8, 8, 8 config refuses one without alpha.
    return (EGLint)sizes[0] == v[F_RED] && (EGLint)sizes[1] == v[F_GREEN] &&
           (EGLint)sizes[2] == v[F_BLUE] && (EGLint)sizes[3] >= v[F_ALPHA];
}

/* ---- Surface attribute checks ----------------------------------------------------- */

EGLint eglp_config_check_surface_attributes(const eglp_config *config, const EGLint *list)
{
    const EGLint *v = config->values;
    // Nonzero when the config has at least one of these renderable bits. The texture attributes
    // below need it for any value other than "off".
    int es = (v[F_RENDERABLE] & 0x45) != 0;
    // Stops at the first bad pair, so the order of the list decides which error is reported. A
    // null list succeeds.
    for (const EGLint *p = list; p && *p != EGL_NONE; p += 2) {
        EGLint a = p[0], x = p[1];
        switch (a) {
        case EGL_MIPMAP_TEXTURE:
            if ((x != 0 && x != 1) || (x == 1 && !es))
                return EGL_BAD_ATTRIBUTE;
            break;
        case EGL_TEXTURE_FORMAT:
            if (!eglp_one_of(x, { EGL_NO_TEXTURE, EGL_TEXTURE_RGB, EGL_TEXTURE_RGBA }) ||
                (x != EGL_NO_TEXTURE && !es))
                return EGL_BAD_ATTRIBUTE;
            break;
        case EGL_TEXTURE_TARGET:
            if (x != EGL_NO_TEXTURE && !(x == EGL_TEXTURE_2D && es))
                return EGL_BAD_ATTRIBUTE;
            break;
        case EGL_RENDER_BUFFER:
            if (x != EGL_SINGLE_BUFFER && x != EGL_BACK_BUFFER)
                return EGL_BAD_ATTRIBUTE;
            break;
        case EGL_VG_COLORSPACE:
            if (x != EGL_VG_COLORSPACE_sRGB && x != EGL_VG_COLORSPACE_LINEAR)
                return EGL_BAD_ATTRIBUTE;
            // A value that is not defined for the attribute gives EGL_BAD_ATTRIBUTE above; a
            // defined one that this config cannot support gives EGL_BAD_MATCH. The alpha format
            // case follows the same split.
            if (x == EGL_VG_COLORSPACE_LINEAR && !(v[F_SURFACE_TYPE] & EGL_VG_COLORSPACE_LINEAR_BIT))
                return EGL_BAD_MATCH;
            break;
        case EGL_VG_ALPHA_FORMAT:
            if (x != EGL_VG_ALPHA_FORMAT_NONPRE && x != EGL_VG_ALPHA_FORMAT_PRE)
                return EGL_BAD_ATTRIBUTE;
            if (x == EGL_VG_ALPHA_FORMAT_PRE && !(v[F_SURFACE_TYPE] & EGL_VG_ALPHA_FORMAT_PRE_BIT))
                return EGL_BAD_MATCH;
            break;
        case EGL_GL_COLORSPACE:
            if (x != EGL_GL_COLORSPACE_SRGB && x != EGL_GL_COLORSPACE_LINEAR)
                return EGL_BAD_ATTRIBUTE;
            break;
        case EGL_COLOR_COMPONENT_TYPE_EXT:
            if (x != EGL_COLOR_COMPONENT_TYPE_FIXED_EXT && x != EGL_COLOR_COMPONENT_TYPE_FLOAT_EXT)
                return EGL_BAD_ATTRIBUTE;
            break;
        case EGL_LARGEST_PBUFFER:
            if (x != 0 && x != 1)
                return EGL_BAD_ATTRIBUTE;
            break;
        case EGL_WIDTH:
        case EGL_HEIGHT:
            // Zero is accepted and no upper limit is applied here.
            if (x < 0)
                return EGL_BAD_PARAMETER;
            break;
        case 0x3286: /* multisample discard */
            if (x != 0 && x != 1)
                return EGL_BAD_ATTRIBUTE;
            if (x == 1 && v[F_SAMPLES] == 0)
                return EGL_BAD_MATCH;
            break;
        // Attributes not listed above pass unchecked, so EGL_SUCCESS does not mean that each key
        // was recognised.
        default:
            break;
        }
    }
    return EGL_SUCCESS;
}

/* ---- Entry points --------------------------------------------------------------- */

extern "C" {

ZUNO_EXPORT EGLBoolean eglGetConfigs(EGLDisplay display, EGLConfig *configs, EGLint config_size,
                                     EGLint *num_config)
{
    // Without a thread state there is nowhere to record an error, so the call just fails.
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    eglp_display *dpy = static_cast<eglp_display *>(display);
    // Only a successful check is balanced by eglp_display_release, so each path after this block
    // has to reach the release.
    ts->last_error = eglp_check_display_valid_and_retain(dpy);
    if (ts->last_error != EGL_SUCCESS)
        return EGL_FALSE;
    EGLBoolean result = EGL_FALSE;
    if (!num_config) {
        ts->last_error = EGL_BAD_PARAMETER;
    } else {
        // A null array asks for the number of configs, and config_size is then ignored. Otherwise
        // the count is the number of handles written, at most config_size.
        if (!configs) {
            *num_config = (EGLint)dpy->config_count;
        } else {
            EGLint size = config_size < 0 ? 0 : config_size;
            EGLint n = (EGLint)dpy->config_count < size ? (EGLint)dpy->config_count : size;
            for (EGLint i = 0; i < n; ++i)
                configs[i] = &dpy->configs[i];
            *num_config = n;
        }
        result = EGL_TRUE;
    }
    eglp_display_release(dpy);
    return result;
}

ZUNO_EXPORT EGLBoolean eglGetConfigAttrib(EGLDisplay display, EGLConfig config, EGLint attribute,
                                          EGLint *value)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    eglp_display *dpy = static_cast<eglp_display *>(display);
    ts->last_error = eglp_check_display_valid_and_retain(dpy);
    if (ts->last_error != EGL_SUCCESS)
        return EGL_FALSE;
    eglp_config *c = static_cast<eglp_config *>(config);
    EGLint *slot = nullptr;
    // The handle is checked first because the later branches read from it. This order also fixes
    // which error is reported when several arguments are bad. EGLP_CONFIG_NO_WINDOW is a real
    // field but is hidden from callers.
    if (!dpy->configs || eglp_display_check_config(dpy, c) != EGL_SUCCESS)
        ts->last_error = EGL_BAD_CONFIG;
    else if (!value)
        ts->last_error = EGL_BAD_PARAMETER;
    else if (attribute == EGLP_CONFIG_NO_WINDOW || !(slot = eglp_config_find_attribute(c, attribute)))
        ts->last_error = EGL_BAD_ATTRIBUTE;
    else
        *value = *slot;
    eglp_display_release(dpy);
    return ts->last_error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

// On any error *num_config and the output array are left unwritten.
ZUNO_EXPORT EGLBoolean eglChooseConfig(EGLDisplay display, const EGLint *attrib_list,
                                       EGLConfig *configs, EGLint config_size, EGLint *num_config)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    eglp_display *dpy = static_cast<eglp_display *>(display);
    ts->last_error = eglp_check_display_valid_and_retain(dpy);
    if (ts->last_error != EGL_SUCCESS)
        return EGL_FALSE;
    if (!num_config) {
        ts->last_error = EGL_BAD_PARAMETER;
        eglp_display_release(dpy);
        return EGL_FALSE;
    }

    uint32_t n_extra = dpy->extra_attribute_count;
    // Default pairs, extra pairs and a terminator: with two extra attributes that is 60 + 4 + 1 =
    // 65 words.
    uint32_t words = ARRAY_SIZE(eglp_criteria_defaults) + 2 * n_extra + 1;
    EGLint *criteria = static_cast<EGLint *>(malloc(words * sizeof(EGLint)));
    // The spare slot keeps the size above zero for a display without configs. malloc(0) may return
    // null, which would be taken for an allocation failure.
    eglp_config **found = static_cast<eglp_config **>(malloc((dpy->config_count + 1) * sizeof(eglp_config *)));
    EGLint error = EGL_SUCCESS;
    EGLint n = 0;
    if (!criteria || !found) {
        error = EGL_BAD_ALLOC;
        goto out;
    }
    memcpy(criteria, eglp_criteria_defaults, sizeof(eglp_criteria_defaults));
    // The extra attributes must be in the criteria before the merge, which rejects keys it does
    // not find there.
    for (uint32_t i = 0; i < n_extra; ++i) {
        criteria[ARRAY_SIZE(eglp_criteria_defaults) + 2 * i] = dpy->extra_attributes[i].attribute;
        criteria[ARRAY_SIZE(eglp_criteria_defaults) + 2 * i + 1] = dpy->extra_attributes[i].default_value;
    }
    criteria[words - 1] = EGL_NONE;
    error = eglp_attribute_list_merge(attrib_list, criteria);
    if (error != EGL_SUCCESS)
        goto out;

    {
        // The enclosing braces end the scope of `id` before the `out` label; C++ does not allow
        // the earlier gotos to jump past its initialization into its scope.
        EGLint id = EGL_DONT_CARE;
        eglp_attribute_list_find(criteria, EGL_CONFIG_ID, &id);
        // A requested id overrides all other criteria, and their values are not even checked. An
        // id that no config has is still a success, with 0 found.
        if (id != EGL_DONT_CARE) {
            for (uint32_t i = 0; i < dpy->config_count; ++i)
                if (dpy->configs[i].values[F_ID] == id)
                    found[n++] = &dpy->configs[i];
        } else {
            error = eglp_check_criteria(dpy, criteria);
            if (error != EGL_SUCCESS)
                goto out;
            for (uint32_t i = 0; i < dpy->config_count; ++i)
                if (eglp_config_passes(dpy, &dpy->configs[i], criteria))
                    found[n++] = &dpy->configs[i];
        }
    }
    // A null array gets the full number of matches, and the sort is skipped because nothing is
    // returned in order.
    if (!configs) {
        *num_config = n;
        goto out;
    }
    // A selection sort over all matches. It runs before the copy cuts the list to config_size, so
    // a caller with room for one config gets the best one.
    for (EGLint i = 0; i < n; ++i) {
        EGLint best = i;
        for (EGLint j = i + 1; j < n; ++j)
            if (eglp_config_compare(found[j], found[best], criteria) < 0)
                best = j;
        eglp_config *t = found[i];
        found[i] = found[best];
        found[best] = t;
    }
    eglp_copy_out(found, n, configs, config_size, num_config);

// Shared exit for success and failure. free accepts null, so it also serves the case where one of
// the two allocations failed.
out:
    free(criteria);
    free(found);
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

} /* extern "C" */
