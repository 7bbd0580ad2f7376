/* The per-colour-target blend and output state (render_state): the GLES
 * contexts hold four, the Vulkan back end one per colour attachment, the
 * frame manager's internal draws their own. Setters keep the API-level
 * fields and the packed key (blend word, flags word) in step and mark the
 * state dirty only when what a draw sees changed; the draw-state builder
 * makes it clean again when it fetches the descriptor. One thread at a time
 * per state; only the blend-shader references are shared (atomic counts). */
#ifndef ZUNO_GLES_RENDER_STATE_H
#define ZUNO_GLES_RENDER_STATE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"
#include "memory/zuno_cmem.h"
#include "surface/include/zuno_cobj_format.h"

struct cctx_context;

#define RENDER_STATE_RETIRED_SHADERS 24u

/* What identifies a blend shader: the state's packed key (blend word with
 * the output type in bits 0-5, flags word with the sample code in bits
 * 8-10, the constants, the output target), then how two keys compare. The
 * blend-shader generator reads the leading fields up to multi_target, so
 * this layout is fixed. */
struct blend_key {
    uint32_t blend_word;
    uint32_t flags_word;
    uint32_t reserved[2];
    float constants[4]; /* R, G, B, A */
    uint16_t target_index;
    uint16_t multi_target;
    uint32_t blend_mask; /* bits of the blend word that tell keys apart */
    uint32_t flags_mask; /* likewise for the flags word */
    uint8_t reserved2;
    uint8_t colour_significant; /* R, G and B take part */
    uint8_t alpha_significant;  /* A takes part */
    uint8_t padding;
    uint64_t hash;
};
static_assert(offsetof(blend_key, blend_word) == 0, "blend key");
static_assert(offsetof(blend_key, flags_word) == 4, "blend key");
static_assert(offsetof(blend_key, reserved) == 8, "blend key");
static_assert(offsetof(blend_key, constants) == 16, "blend key");
static_assert(offsetof(blend_key, target_index) == 32, "blend key");
static_assert(offsetof(blend_key, multi_target) == 34, "blend key");
static_assert(offsetof(blend_key, blend_mask) == 36, "blend key");
static_assert(offsetof(blend_key, flags_mask) == 40, "blend key");
static_assert(offsetof(blend_key, reserved2) == 44, "blend key");
static_assert(offsetof(blend_key, colour_significant) == 45, "blend key");
static_assert(offsetof(blend_key, alpha_significant) == 46, "blend key");
static_assert(offsetof(blend_key, hash) == 48, "blend key");
static_assert(sizeof(blend_key) == 56, "blend key");
/* The part of the key a generator reads and a cache entry keeps. */
#define BLEND_KEY_FIELDS_SIZE 36u

/* Generates the blend shader of a key: a compiled-shader container in a
 * buffer from `alloc` (the caller frees it with `free_fn`) and its size in
 * *size, or null. `revision` 0 is the default hardware revision. */
typedef void *(*render_state_blend_generator)(const blend_key *key, uint32_t *size, uint32_t revision,
                                             void *(*alloc)(uint32_t size), void (*free_fn)(void *ptr));

/* One blend group: equation code (0-19), source mode and factor,
 * destination mode and factor (modes 0 zero, 1 one, 2 factor, 3 one minus
 * factor; API factors 0-7). */
struct render_state_blend {
    uint32_t equation;
    uint32_t source_mode;
    uint32_t source_factor;
    uint32_t destination_mode;
    uint32_t destination_factor;
};

struct render_state {
    cctx_context *owner;
    uint8_t blend_enabled;
    uint8_t srgb_write;
    uint8_t force_blend_shader;
    uint8_t alpha_to_one;
    uint8_t dither_disabled;
    uint8_t color_mask;
    uint8_t logic_op_enabled;
    uint8_t padding0;
    render_state_blend rgb;
    render_state_blend alpha;
    uint32_t constant_class;
    uint32_t source_alpha_hint;
    uint32_t logic_op;
    uint32_t padding1;
    cobj_pixel_format target_format; /* 0: no colour buffer bound */
    uint8_t sample_count;
    uint8_t target_index;
    uint8_t target_count;
    uint8_t index_forced;
    uint8_t format_variant;
    uint8_t output_variant;
    uint8_t per_sample;
    uint8_t pls_enabled;
    uint32_t register_format;
    uint32_t blend_return_address;
    uint8_t dirty;
    uint8_t padding2[3];
    /* The first fields of the blend key, in this order. */
    uint32_t blend_word;
    uint32_t flags_word;
    uint32_t reserved[2];
    float blend_constant[4];
    uint16_t output_target_index;
    uint16_t multi_target;
    uint32_t conversion_word;
    uint32_t output_type;
    uint32_t sample_code;
    cutils_refcount *blend_shader; /* counted reference, or null */
    uint16_t fixed_rgb_function;
    uint16_t fixed_alpha_function;
    float constant_value;
    uint8_t opaque;
    uint8_t keeps_destination;
    uint8_t components;
    uint8_t shader_format;
    uint8_t has_alpha;
    uint8_t clamp_constant;
    uint8_t signed_constant;
    uint8_t reads_destination;
    cutils_refcount *retired[RENDER_STATE_RETIRED_SHADERS];
    uint32_t retired_next;
};

static_assert(offsetof(render_state, multi_target) - offsetof(render_state, blend_word) ==
                  offsetof(blend_key, multi_target) - offsetof(blend_key, blend_word),
              "the state's key fields lie as the blend key's");

/* A generated blend shader uploaded once and shared by every state of the
 * common context that needs it (a render state's blend_shader points at
 * `ref`). The cache holds one reference, every state and retired-ring slot
 * using it one more; the last release frees the code and the entry. */
struct render_state_blend_entry {
    cutils_refcount ref; /* must stay first */
    cutils_dlist_item link; /* the cache's recency list, under the cache mutex */
    blend_key key;          /* fields up to multi_target; masks and hash as built */
    cmem_hmem_handle code;
    uint64_t gpu_address;
    uint16_t register_count;
    uint8_t flag;     /* bit 1 of the executable's flags */
    uint8_t in_table; /* the hash table maps the hash to this entry */
    /* Set without the cache mutex when a state takes the entry back from
     * its retired ring; the recycler treats a set flag as a use it has not
     * yet moved to the back of the recency list. */
    uint8_t used_since_touch;
    uint32_t tls_size;
    uint32_t offset;
};

static inline const render_state_blend_entry *render_state_get_blend_entry(const render_state *state)
{
    return reinterpret_cast<const render_state_blend_entry *>(state->blend_shader);
}

/* Blend-word and flags-word fields. */
#define RENDER_STATE_BLEND_ENABLED (1u << 6)
#define RENDER_STATE_DEFAULT_BLEND_WORD 0x01002000u
#define RENDER_STATE_DEFAULT_FLAGS_WORD 0x0001E006u

/* One blend factor's four blend-word bits: mode bit 0 (ONE and ONE_MINUS
 * modes), then the hardware factor, which swaps the two constants and is 0
 * for the modes zero and one. The bits tell every valid (mode, factor)
 * pair apart, so callers may compare factors by the word. */
static inline uint32_t render_state_factor_bits(uint32_t mode, uint32_t factor)
{
    uint32_t hw = 0;
    if (mode >= 2)
        hw = factor == 5 ? 6 : factor == 6 ? 5 : factor;
    return (mode & 1u) | (hw & 7u) << 1;
}
#define RENDER_STATE_RGB_FACTORS_SHIFT 13u
#define RENDER_STATE_ALPHA_FACTORS_SHIFT 24u

/* Clears the state, stores the owner, applies the defaults; dirty. */
void render_state_init(render_state *state, cctx_context *owner);
/* Releases the blend shader and every retired one; clears the owner. */
void render_state_term(render_state *state);

void render_state_set_color_mask(render_state *state, uint32_t mask);
void render_state_set_blend_enabled(render_state *state, uint32_t enabled);
/* Equations and factors mark the state dirty only while blending is on. */
void render_state_set_rgb_equation(render_state *state, uint32_t code);
void render_state_set_rgb_factors(render_state *state, uint32_t source_mode, uint32_t source_factor,
                                  uint32_t destination_mode, uint32_t destination_factor);
void render_state_set_alpha_equation(render_state *state, uint32_t code);
void render_state_set_alpha_factors(render_state *state, uint32_t source_mode, uint32_t source_factor,
                                    uint32_t destination_mode, uint32_t destination_factor);
void render_state_set_blend_constant(render_state *state, float r, float g, float b, float a);
void render_state_set_logic_op_enabled(render_state *state, uint32_t enabled);
/* Marks dirty only while the logic op is on. */
void render_state_set_logic_op(render_state *state, uint32_t code);
void render_state_set_alpha_to_one(render_state *state, uint32_t enabled);
void render_state_set_dither_disabled(render_state *state, uint32_t disabled);
void render_state_set_flag17(render_state *state, uint32_t enabled);
void render_state_set_srgb_write(render_state *state, uint32_t enabled);
void render_state_set_pls_enabled(render_state *state, uint32_t enabled);
void render_state_set_target_kind(render_state *state, uint32_t code);
void render_state_set_target_word(render_state *state, uint32_t word);
void render_state_set_misc_word(render_state *state, uint32_t word);
void render_state_set_output_variant(render_state *state, uint32_t variant);
/* Stored without marking dirty (set right after init). */
void render_state_set_force_blend_shader(render_state *state, uint32_t force);
/* 0 when the format (null = none), sample count and variant are what the
 * state has; else stores them, marks dirty and returns 1. */
int render_state_set_target_format(render_state *state, const cobj_pixel_format *format, uint32_t samples,
                                   uint32_t variant);
/* 0 when index and count are unchanged (and the index was not forced);
 * else stores them with the key's output index, marks dirty, returns 1. */
int render_state_set_target_index(render_state *state, uint32_t index, uint32_t count);
int render_state_set_target_slot(render_state *state, uint32_t index, uint32_t count, uint32_t forced);

cctx_context *render_state_get_owner(const render_state *state);
uint32_t render_state_get_color_mask(const render_state *state);
uint32_t render_state_get_blend_enabled(const render_state *state);
const render_state_blend *render_state_get_rgb_blend(const render_state *state);
const render_state_blend *render_state_get_alpha_blend(const render_state *state);
const float *render_state_get_blend_constant(const render_state *state);
uint32_t render_state_get_logic_op_enabled(const render_state *state);
uint32_t render_state_get_logic_op(const render_state *state);
uint32_t render_state_get_alpha_to_one(const render_state *state);
uint32_t render_state_get_dither_disabled(const render_state *state);
uint32_t render_state_get_reads_destination(const render_state *state);
uint32_t render_state_get_pls_enabled(const render_state *state);
uint32_t render_state_get_srgb_write(const render_state *state);
uint32_t render_state_get_output_type(const render_state *state);

/* 0 when the blend shader's descriptor words are zero (no shader), else
 * its `tls_size` and `offset`. */
void render_state_get_descriptor_pair(const render_state *state, uint32_t *first, uint32_t *second);
/* 0 without a blend shader; else copies the bound shader's key fields
 * (blend word to multi-target flag) into `out` and returns 1. */
int render_state_get_blend_shader_key(const render_state *state, blend_key *out);
/* The state's key with the output type and sample code in place; the
 * finish step adds the clamped constants. Masks, significance and hash are
 * the cache's (render_state_get_blend_shader). */
void render_state_build_blend_key(const render_state *state, blend_key *key);
void render_state_finish_blend_key(const render_state *state, blend_key *key);

/* ---- The blend-shader cache of the common context ---- */

/* Lives in the common context's GLES area; made by the CBLEND step. */
struct cblend_cache {
    pthread_mutex_t mutex;
    cmem_pool entries;         /* render_state_blend_entry records */
    cutils_ptrdict table;      /* key hash -> entry */
    cutils_dlist recency;      /* least recently used first */
    uint32_t count;            /* entries made (recycled ones count once) */
    uint32_t ready;
    cmem_hmem_heap code_heap;  /* the uploaded blend code */
    render_state_blend_generator generator;
};

/* Gets or builds the blend shader of `key` (its masks, significance and
 * hash are filled here) and makes it the state's current one, retiring the
 * previous. 0; 2 out of CPU memory; 3 no usable executable (no owner, no
 * generated container or no code in it); else the GPU allocation's or
 * mapping's result. On failure the state keeps its shader. A null
 * generator means the cache's. Any thread. */
int render_state_get_blend_shader(render_state *state, blend_key *key, render_state_blend_generator generator);
/* Installs the generator (null: the compiler's, the default); returns the
 * previous one. */
render_state_blend_generator cblend_set_generator(cctx_context *ctx, render_state_blend_generator generator);
/* Entries the cache holds now. */
uint32_t cblend_entry_count(cctx_context *ctx);
/* Fills the compare masks, the significance bytes and the hash. */
void cblend_key_finish(blend_key *key);
/* Whether the stored key fields serve `key` (with its masks). */
int cblend_key_matches(const blend_key *key, const blend_key *stored);

/* ---- Hardware form (fixed-function unit and blend descriptors) ---- */

/* Classifies the target format and recomputes the conversion word. */
void render_state_update_conversion(render_state *state);
/* Whether a format (0: none) with a format variant has an output class. */
int render_state_format_is_classified(cobj_pixel_format format, uint32_t variant);
/* The output type (the render-target format id blend and tile accesses
 * use) of a format (0: none) with a format variant, sRGB-writing when
 * `srgb_write` is set and the format has sRGB encoding; -1 for a format
 * without an output class. */
int render_state_format_output_type(cobj_pixel_format format, uint32_t variant, uint32_t srgb_write);
/* Fixed functions, constant and reads-destination for the state: 1 when
 * the fixed-function unit can do the blend, else 0 (a blend shader). */
int render_state_compute_fixed_function(render_state *state);
/* The above plus the opaque and keeps-destination marks; 0 also for a
 * non-opaque state on a format the unit cannot blend. */
int render_state_fixed_function_possible(render_state *state);
/* Whether the unit can do one blend group; several targets rule out the
 * constant-alpha factor. */
int render_state_group_is_representable(const render_state_blend *group, int several_targets);
/* The 12-bit blend function of a representable group. */
uint32_t render_state_fixed_function_code(const render_state_blend *group);

/* The target's 16-byte blend descriptor; `written`: the draw writes the
 * target. */
void render_state_pack_blend_words(const render_state *state, uint32_t written, uint8_t out[16]);
/* A copy of `template_words` for a slot without a bound target: enabled
 * only when `request` and the state's pixel local storage are on (state may
 * be null), else the off form; the state's target index in word 2. */
void render_state_pack_template_descriptor(const render_state *state, const uint8_t template_words[16],
                                           uint32_t request, uint8_t out[16]);
void render_state_pack_template_descriptor_at(const uint8_t template_words[16], uint32_t enable, uint32_t index,
                                              uint8_t out[16]);
/* Opaque, four components, full mask, replace functions. */
void render_state_init_default_words(uint8_t out[16]);
/* The conversion word with `register_format` in bits 24-31 (0x0349D000
 * without a target); low byte 0x10 for RGB565 targets. */
uint32_t render_state_get_conversion_word(const render_state *state, uint32_t register_format);
/* Over the draw's targets: byte 1 = a source alpha of 0 leaves every
 * destination, byte 2 = a source alpha of 1 stores the source everywhere
 * (both only when the alpha hints allow), byte 3 = the most registers a
 * bound blend shader needs. */
void render_state_scan_alpha_shortcuts(uint32_t count, render_state *const *states, uint8_t out[4]);
/* Applies the scan to the draw's 64-byte renderer state. */
void render_state_pack_output_format(uint32_t count, render_state *const *states, uint8_t renderer_state[64]);
/* Byte 0 = target 0's source alpha is known to be 1, bytes 1-3 the scan. */
void render_state_scan_targets_vulkan(uint32_t count, render_state *const *states, uint8_t out[4]);

/* Whether blending reads the destination for the colour mask alone: not
 * for masks 0 and 15, for mask 7 when the format has alpha, else always. */
void render_state_update_mask_read(render_state *state);
/* Moves the current blend shader into the ring of the last 24 replaced
 * ones, releasing the reference the ring slot held; no shader stays bound. */
void render_state_retire_blend_shader(render_state *state);

/* What the descriptor fetch hands the draw-state builder. */
struct render_state_descriptor {
    cutils_refcount *blend_shader;
    uint8_t changed;
};
/* The dirty half of render_state_get_descriptor. */
int render_state_update_descriptor(render_state *state, render_state_descriptor *out);
/* Rebuilds what a dirty state needs (fixed-function descriptor or blend
 * shader) and makes it clean: 0, or an internal result with the state
 * still dirty and `out` unwritten. A clean state (every target of most
 * draws) answers inline. */
static inline int render_state_get_descriptor(render_state *state, render_state_descriptor *out)
{
    if (state->dirty)
        return render_state_update_descriptor(state, out);
    out->blend_shader = state->blend_shader;
    out->changed = 0;
    return 0;
}
/* Checks that the state can be drawn with: 0 or an internal result. */
int render_state_validate(render_state *state);

#endif
