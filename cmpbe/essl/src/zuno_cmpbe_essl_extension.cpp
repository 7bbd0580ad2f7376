/* Extensions: the table of the 48 extensions the front end knows (the
 * versions a shader may name each in, the versions whose language includes
 * it, the keywords it brings, the EXT and OES twins), the behaviours that
 * #extension sets and the rules that tie them together, and the queries
 * every later phase asks.
 *
 * The behaviours live in the language context. Keywords go into the
 * lexer's keyword table, which only the preprocessor reaches: the
 * operations the preprocessor calls take it, the queries take the language
 * context. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"

// These short names exist while the tables below are being expanded and are undefined right after
// them, so they cannot leak into the rest of the file.
#define V100 CMPBEP_ESSL_VERSION_100
#define V300 CMPBEP_ESSL_VERSION_300
#define V310 CMPBEP_ESSL_VERSION_310
#define V320 CMPBEP_ESSL_VERSION_320

/* No hardware check for an extension of this feature code. */
#define CMPBEPP_ANY_HARDWARE 61u

// Indexed directly by extension id. The two version fields are bit masks tested with & against the
// language version, so each version constant must have a bit of its own.
static const struct {
    const char *name;
    uint32_t allowed; /* versions a shader may name it in */
    uint32_t part_of; /* versions whose language includes it */
    uint32_t feature; /* hardware feature it needs */
} cmpbepp_extensions[CMPBEP_ESSL_EXTENSION_COUNT] = {
#define CMPBEP_ESSL_EXTENSION(id, ident, name, allowed, part_of, feature) {name, allowed, part_of, feature},
#include "cmpbe/essl/src/zuno_cmpbe_essl_extensions.def"
#undef CMPBEP_ESSL_EXTENSION
};
// The rows are expanded a second time to compare each row's id with its enumerator at compile
// time. Code below indexes the table with those enumerators, so a renumbered one stops the build
// instead of reading another extension's versions.
#define CMPBEP_ESSL_EXTENSION(id, ident, name, allowed, part_of, feature)                                          \
    static_assert(CMPBEP_ESSL_EXT_##ident == id, "extension row order");
#include "cmpbe/essl/src/zuno_cmpbe_essl_extensions.def"
#undef CMPBEP_ESSL_EXTENSION

// One row for each word, searched linearly by owner. The words of a pair are looked up under its
// OES id, so a row filed under the EXT id of a pair would not be found.
static const struct {
    const char *word;
    uint32_t extension;
    uint32_t kind;
} cmpbepp_keywords[] = {
#define CMPBEP_ESSL_EXTENSION_KEYWORD(word, extension, kind) {word, extension, kind},
#include "cmpbe/essl/src/zuno_cmpbe_essl_extension_keywords.def"
#undef CMPBEP_ESSL_EXTENSION_KEYWORD
};

// The text is the name that messages use for either member of the pair.
static const struct {
    uint32_t ext; /* the EXT member */
    uint32_t oes; /* the OES member, whose keywords serve both */
    const char *text;
} cmpbepp_pairs[] = {
#define CMPBEP_ESSL_EXTENSION_PAIR(ext, oes, text) {ext, oes, text},
#include "cmpbe/essl/src/zuno_cmpbe_essl_extension_pairs.def"
#undef CMPBEP_ESSL_EXTENSION_PAIR
};

#undef V100
#undef V300
#undef V310
#undef V320

/* The vendor extensions "all" leaves alone: every QXR one but the two
 * framebuffer-fetch ones that "all" may address. */
static int cmpbepp_all_skips(uint32_t id)
{
    // The range test relies on the order of the enumerators: an id inserted between these two ends
    // is skipped by "all" as well.
    return (id >= CMPBEP_ESSL_EXT_QXR_all_samples_equal && id <= CMPBEP_ESSL_EXT_QXR_packed_arithmetic) ||
           id == CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch_raw_explicit ||
           id == CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch_v2;
}

/* The pair an id belongs to, or -1. */
static int cmpbepp_pair_of(uint32_t id)
{
    for (uint32_t i = 0; i < sizeof(cmpbepp_pairs) / sizeof(cmpbepp_pairs[0]); ++i)
        if (cmpbepp_pairs[i].ext == id || cmpbepp_pairs[i].oes == id)
            return (int)i;
    return -1;
}

/* ---- Queries ------------------------------------------------------------------ */

uint32_t cmpbep_essl_extension_behaviour(const uint32_t *behaviours, uint32_t id)
{
    // An id outside the table reads as 0, which the reconciling step below also treats as off.
    return id < CMPBEP_ESSL_EXTENSION_COUNT ? behaviours[id] : 0;
}

// Tells whether the language accepts what the extension brings. A version that already includes
// the extension makes it usable even after the shader disables it, and any behaviour other than
// disable, warn included, counts as usable.
int cmpbep_essl_extension_usable(const cmpbep_essl_lang_context *lang, uint32_t id)
{
    if (id >= CMPBEP_ESSL_EXTENSION_COUNT)
        return 0;
    return lang->behaviours[id] != CMPBEP_ESSL_BEHAVIOUR_DISABLE || (lang->version & cmpbepp_extensions[id].part_of);
}

// Returns the overlap of the two masks rather than 0 or 1; one common version is enough to make it
// nonzero.
uint32_t cmpbep_essl_extension_allowed_in(uint32_t id, uint32_t version_mask)
{
    return id < CMPBEP_ESSL_EXTENSION_COUNT ? cmpbepp_extensions[id].allowed & version_mask : 0;
}

// The string belongs to the static tables, so the caller must not free it. An id without a pair
// falls back to its own name even when pair text is requested.
const char *cmpbep_essl_extension_display_name(uint32_t id, int use_pair_text)
{
    if (id >= CMPBEP_ESSL_EXTENSION_COUNT)
        return "";
    const int pair = use_pair_text ? cmpbepp_pair_of(id) : -1;
    return pair >= 0 ? cmpbepp_pairs[pair].text : cmpbepp_extensions[id].name;
}

// Writes a warning and returns 1 when the extension is set to warn, otherwise returns 0 and logs
// nothing. The format must take the display name first, then as many strings as are passed on.
int cmpbep_essl_extension_notice(const cmpbep_essl_lang_context *lang, const char *format, uint32_t id,
                                 const char *first, const char *second, uint32_t position)
{
    if (id >= CMPBEP_ESSL_EXTENSION_COUNT || lang->behaviours[id] != CMPBEP_ESSL_BEHAVIOUR_WARN)
        return 0;
    const char *name = cmpbep_essl_extension_display_name(id, 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The second string is tested first because it implies the first: given a second, both are
    // passed, so first must not be null then. The compiler cannot check the format here, as it is
    // not a literal.
    if (second)
        cmpbep_log_report_warning(lang->log, CMPBEP_LOG_KIND_WARNING, position, format, name, first, second);
    else if (first)
        cmpbep_log_report_warning(lang->log, CMPBEP_LOG_KIND_WARNING, position, format, name, first);
    else
        cmpbep_log_report_warning(lang->log, CMPBEP_LOG_KIND_WARNING, position, format, name);
#pragma GCC diagnostic pop
    return 1;
}

/* ---- Behaviours ----------------------------------------------------------------- */

/* Whether a shader of the current version on this hardware may name an id.
 * No version names the r8 layout of the driver's YUV write: only its own
 * programs, compiled as internal shaders, may. */
static int cmpbepp_available(const cmpbep_essl_pp *pp, uint32_t id)
{
    const uint32_t feature = cmpbepp_extensions[id].feature;
    const cmpbep_shader_desc *stage = pp->language->stage;
    const bool internal = id == CMPBEP_ESSL_EXT_QXR_internal_r8_layout && stage && stage->options &&
                          stage->options->internal_shader;
    // The internal case waives the version test alone; the hardware test below still applies to
    // it.
    if (!(cmpbepp_extensions[id].allowed & pp->language->version) && !internal)
        return 0;
    if (feature == CMPBEPP_ANY_HARDWARE)
        return 1;
    // Without a stage, options or a nonzero revision, the default revision decides.
    const uint32_t rev = stage && stage->options && stage->options->hw_rev ? stage->options->hw_rev : CMPBE_DEFAULT_HW_REV;
    return cmpbe_hw_has_feature(rev, feature);
}

// Disable withdraws the words filed under this id; any other behaviour registers them. A failed
// registration ends the walk, leaving the words already registered in place. Callers must pass the
// OES id for a pair.
int cmpbep_essl_set_extension_keywords(cmpbep_essl_pp *pp, uint32_t id, uint32_t behaviour)
{
    for (const auto &k : cmpbepp_keywords) {
        if (k.extension != id)
            continue;
        if (behaviour == CMPBEP_ESSL_BEHAVIOUR_DISABLE)
            cmpbep_essl_lexer_withdraw_extension_word(pp->lexer, k.word, k.kind);
        else if (!cmpbep_essl_lexer_register_extension_word(pp->lexer, k.word, k.kind, id))
            return cmpbep_essl_pp_oom(pp);
    }
    return 1;
}

// Stores the behaviour and brings the keywords in line with it, returning 0 when a keyword cannot
// be registered. The id is not range checked, so it must be a valid one. The twin's own behaviour
// stays as it was until cmpbep_essl_reconcile_extensions merges the two.
int cmpbep_essl_set_extension_behaviour(cmpbep_essl_pp *pp, uint32_t id, uint32_t behaviour)
{
    uint32_t *behaviours = pp->language->behaviours;
    // Must come before the twin comparison below, which reads the new value.
    behaviours[id] = behaviour;
    /* Twins share the OES member's keywords: they go only when both are
     * disabled. */
    const int pair = cmpbepp_pair_of(id);
    if (pair >= 0) {
        const uint32_t oes = cmpbepp_pairs[pair].oes, ext = cmpbepp_pairs[pair].ext;
        // With both twins enabled, disabling EXT leaves the behaviours unequal, so the shared
        // words stay. Disabling OES next makes both equal to disable, and the words go.
        if ((behaviour != CMPBEP_ESSL_BEHAVIOUR_DISABLE || behaviours[oes] == behaviours[ext]) &&
            !cmpbep_essl_set_extension_keywords(pp, oes, behaviour))
            return 0;
    } else if (!cmpbep_essl_set_extension_keywords(pp, id, behaviour)) {
        return 0;
    }
    if (id != CMPBEP_ESSL_EXT_ANDROID_extension_pack_es31a)
        return 1;

    /* The Android extension pack is a set of extensions. */
    static const uint32_t stored[] = {CMPBEP_ESSL_EXT_KHR_blend_equation_advanced,
                                      CMPBEP_ESSL_EXT_OES_sample_variables, CMPBEP_ESSL_EXT_OES_shader_image_atomic};
    static const uint32_t set[] = {
        CMPBEP_ESSL_EXT_OES_shader_multisample_interpolation,
        CMPBEP_ESSL_EXT_OES_texture_storage_multisample_2d_array,
        CMPBEP_ESSL_EXT_EXT_geometry_shader,
        CMPBEP_ESSL_EXT_EXT_gpu_shader5,
        CMPBEP_ESSL_EXT_EXT_primitive_bounding_box,
        CMPBEP_ESSL_EXT_EXT_shader_io_blocks,
        CMPBEP_ESSL_EXT_EXT_tessellation_shader,
        CMPBEP_ESSL_EXT_EXT_texture_buffer,
        CMPBEP_ESSL_EXT_EXT_texture_cube_map_array,
    };
    // These members are written directly, with keywords looked up under their own ids; the second
    // list goes through this function again so that pairs are handled. The recursion ends after
    // one level because the pack is not in its own list.
    for (uint32_t other : stored) {
        behaviours[other] = behaviour;
        if (!cmpbep_essl_set_extension_keywords(pp, other, behaviour))
            return 0;
    }
    for (uint32_t other : set)
        if (!cmpbep_essl_set_extension_behaviour(pp, other, behaviour))
            return 0;
    return 1;
}

// Applies one #extension line to the named extension, or to each one "all" may address. Returns 1
// if at least one was set, and 0 if none matched or setting one failed.
int cmpbep_essl_extension_directive(cmpbep_essl_pp *pp, const char *name, uint32_t length, uint32_t behaviour)
{
    const int all = length == 3 && memcmp(name, "all", 3) == 0;
    int matched = 0;
    for (uint32_t id = 1; id < CMPBEP_ESSL_EXTENSION_COUNT; ++id) {
        // The lengths are compared first, so memcmp stays inside the table's name and the
        // directive's name needs no terminator.
        if (all ? cmpbepp_all_skips(id)
                : strlen(cmpbepp_extensions[id].name) != length || memcmp(cmpbepp_extensions[id].name, name, length))
            continue;
        // An extension this version or hardware cannot have is passed over like an unknown name,
        // so naming it alone yields 0.
        if (!cmpbepp_available(pp, id))
            continue;
        if (!cmpbep_essl_set_extension_behaviour(pp, id, behaviour))
            return 0;
        matched = 1;
    }
    return matched;
}

int cmpbep_essl_define_extension_macros(cmpbep_essl_pp *pp)
{
    // Starts at the Android pack, so lower ids get no macro here. The version mask alone decides.
    for (uint32_t id = CMPBEP_ESSL_EXT_ANDROID_extension_pack_es31a; id < CMPBEP_ESSL_EXTENSION_COUNT; ++id)
        if ((cmpbepp_extensions[id].allowed & pp->language->version) &&
            !cmpbep_essl_pp_define_one(pp, cmpbepp_extensions[id].name))
            return cmpbep_essl_pp_oom(pp);
    return 1;
}

// Makes the lexer know the words of each extension the version allows, before any directive
// enables one. The behaviours are left alone, so knowing a word does not make its extension
// usable.
int cmpbep_essl_register_extension_keywords(cmpbep_essl_pp *pp)
{
    for (uint32_t id = 1; id < CMPBEP_ESSL_EXTENSION_COUNT; ++id) {
        if (!(cmpbepp_extensions[id].allowed & pp->language->version))
            continue;
        const int pair = cmpbepp_pair_of(id);
        // If the version allows just the EXT member, its words still have to be found under the
        // OES id. If it allows both, the same words are registered twice.
        const uint32_t owner = pair >= 0 ? cmpbepp_pairs[pair].oes : id;
        if (!cmpbep_essl_set_extension_keywords(pp, owner, CMPBEP_ESSL_BEHAVIOUR_ENABLE))
            return 0;
    }
    return 1;
}

// Settles the behaviours once they have been set, so that later queries see one consistent state.
// The pair loop must run first: the tests after it look at OES ids, and for paired ids these then
// reflect a behaviour set through the EXT twin.
int cmpbep_essl_reconcile_extensions(cmpbep_essl_pp *pp)
{
    uint32_t *b = pp->language->behaviours;
    cmpbep_log *log = pp->log;
    // For example, EXT enable with OES warn gives warn for both, and EXT disable with OES enable
    // gives enable for both.
    for (const auto &p : cmpbepp_pairs) {
        /* Warn wins over enable. */
        if (b[p.ext] == CMPBEP_ESSL_BEHAVIOUR_WARN || b[p.oes] == CMPBEP_ESSL_BEHAVIOUR_WARN)
            b[p.ext] = b[p.oes] = CMPBEP_ESSL_BEHAVIOUR_WARN;
        else if (b[p.ext] == CMPBEP_ESSL_BEHAVIOUR_ENABLE || b[p.oes] == CMPBEP_ESSL_BEHAVIOUR_ENABLE)
            b[p.ext] = b[p.oes] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
    }
    // Either shader stage brings the io blocks with it, and enable replaces whatever behaviour
    // they had, warn included.
    if (b[CMPBEP_ESSL_EXT_OES_tessellation_shader] || b[CMPBEP_ESSL_EXT_OES_geometry_shader])
        b[CMPBEP_ESSL_EXT_OES_shader_io_blocks] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
    // An enabled multiview is carried on by multiview2 alone, so later checks must ask for that
    // id. A multiview set to warn is not moved.
    if (b[CMPBEP_ESSL_EXT_OVR_multiview] == CMPBEP_ESSL_BEHAVIOUR_ENABLE) {
        b[CMPBEP_ESSL_EXT_OVR_multiview2] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
        b[CMPBEP_ESSL_EXT_OVR_multiview] = CMPBEP_ESSL_BEHAVIOUR_DISABLE;
    }
    if (b[CMPBEP_ESSL_EXT_EXT_primitive_bounding_box] && b[CMPBEP_ESSL_EXT_OES_primitive_bounding_box])
        cmpbep_log_report_warning(log, CMPBEP_LOG_KIND_WARNING, 0,
                                  "Both GL_EXT_primitive_bounding_box and GL_OES_primitive_bounding_box are enabled, "
                                  "writing to both gl_BoundingBoxEXT and gl_BoundingBoxOES is not supported\n");
    if (b[CMPBEP_ESSL_EXT_OES_EGL_image_external]) {
        // The comparison needs the version constants to increase with the language version.
        if (pp->language->version > CMPBEP_ESSL_VERSION_100)
            cmpbep_log_report_warning(log, CMPBEP_LOG_KIND_WARNING, 0,
                                      "GL_OES_EGL_image_external is deprecated in ESSL 3 and later versions. Use "
                                      "GL_OES_EGL_image_external_essl3 instead\n");
        if (b[CMPBEP_ESSL_EXT_OES_EGL_image_external_essl3]) {
            cmpbep_log_report_warning(log, CMPBEP_LOG_KIND_WARNING, 0,
                                      "Behavior of GL_OES_EGL_image_external ignored, "
                                      "GL_OES_EGL_image_external_essl3 will be used with the specified behavior.\n");
            // The essl3 extension wins when both are on. The behaviour slot answers later queries
            // while the lexer holds the words, so both have to be changed.
            b[CMPBEP_ESSL_EXT_OES_EGL_image_external] = CMPBEP_ESSL_BEHAVIOUR_DISABLE;
            /* Withdrawing cannot fail. */
            cmpbep_essl_set_extension_keywords(pp, CMPBEP_ESSL_EXT_OES_EGL_image_external,
                                               CMPBEP_ESSL_BEHAVIOUR_DISABLE);
        }
    }
    return 1;
}
