/* Sampler objects: names, the shared sampler and its per-context
 * instances, unit bindings, the parameter entries and the packing of the
 * sampling state into the hardware sampler descriptor. */
#include <math.h>
#include <string.h>

#include "gles/src/zuno_gles_priv.h"
#include "gles/src/zuno_gles_sampler.h"

// Changes travel between contexts through version numbers. A parameter call finds the calling
// context's instance, locks the shared sampler (which first brings the instance up to date),
// writes the same bits into the instance's record and the shared descriptor, and moves the version
// on while unlocking. Instances in other contexts notice the difference and copy the shared state
// at their next lock. Units hold counted references to instances, and each instance keeps a mask
// of its units so that a change of filtering or comparison can make the textures there choose
// descriptors again. At teardown, instances and samplers are released before the pools they live
// in.
#define GLESP_SAMPLER_CHANNEL CMEM_CHANNEL(22)

// Message numbers that go to gles_set_error next to the GL error; the callers choose the error
// itself, so one number is not tied to one error code.
enum : uint32_t {
    GLESP_SAMPLER_MSG_PNAME = 11,
    GLESP_SAMPLER_MSG_PARAM = 65,
    GLESP_SAMPLER_MSG_INPUT_NULL = 59,
    GLESP_SAMPLER_MSG_OUTPUT_NULL = 61,
    GLESP_SAMPLER_MSG_UNIT = 62,
    GLESP_SAMPLER_MSG_NOT_SAMPLER = 172,
};

// Moves up once for each unit that glesp_reselect_unit handles, summed over all contexts.
uint32_t glesp_sampler_reselections;

/* ---- Descriptor packing ----
 * Byte 3: bit 3 minification nearest, bit 4 magnification nearest, bits
 * 6..7 the mipmap mode (0 nearest, 1 none, 3 linear). Bytes 4..5: minimum
 * LOD code (bits 0..12) and compare function (13..15); bytes 6..7: maximum
 * LOD code. Wrap codes: S byte 2 low nibble, T byte 1 high, R byte 1 low. */

/* Writes `value` into the bits `mask` of byte `offset` of both records;
 * 1 when the first changed. */
static int glesp_put_bits(uint8_t *descriptor, uint8_t *other, uint32_t offset, uint8_t mask, uint8_t value)
{
    // Bits outside the mask survive, which matters because several settings share a byte: byte 3
    // holds both filters and the mipmap mode.
    const uint8_t now = (uint8_t)((descriptor[offset] & ~mask) | (value & mask));
    // Only the first record decides the result. The setters below pass the instance's record first
    // and the shared descriptor second; both were made equal under the lock, so one answer serves
    // for the two.
    const int changed = now != descriptor[offset];
    descriptor[offset] = now;
    if (other)
        other[offset] = (uint8_t)((other[offset] & ~mask) | (value & mask));
    return changed;
}

// The 16-bit form of glesp_put_bits, with the same result rule. The masks 0x1FFF and 0xE000 split
// a word, so a new minimum LOD leaves the compare function in bytes 4..5 alone.
static int glesp_put16_bits(uint8_t *descriptor, uint8_t *other, uint32_t offset, uint16_t mask, uint16_t value)
{
    const uint16_t old = glesp_get16(descriptor, offset);
    const uint16_t now = (uint16_t)((old & ~mask) | (value & mask));
    glesp_put16(descriptor, offset, now);
    if (other)
        glesp_put16(other, offset, (uint16_t)((glesp_get16(other, offset) & ~mask) | (value & mask)));
    return now != old;
}

// Fills in the state of a new sampler while keeping the bits that the masks spare, so the input
// bytes must already be initialised; glesp_sampler_create passes zeroed ones.
void gles_sampler_default_descriptor(uint8_t *d)
{
    d[0] = (uint8_t)((d[0] & 0xF0u) | 0x1u);
    // Code 8 in both nibbles is GL_REPEAT for T and R; the low nibble of byte 2 gets the same code
    // for S.
    d[1] = 0x88;
    d[2] = (uint8_t)((d[2] & 0x70u) | 0x88u);
    // 0xCA sets bit 3 and mipmap mode 3 and leaves bit 4 clear, which reads back as
    // GL_NEAREST_MIPMAP_LINEAR for minification and GL_LINEAR for magnification.
    d[3] = (uint8_t)((d[3] & 0x05u) | 0xCAu);
    // The top three bits are 110, the reversed form of 3, so the compare function is GL_LEQUAL;
    // the minimum LOD code is 0.
    glesp_put16(d, 4, 0xC000);
    glesp_put16(d, 6, (uint16_t)((glesp_get16(d, 6) & 0xE000u) | GLES_SAMPLER_LOD_NONE));
    d[8] = 0;
    d[9] = 0;
    d[10] &= 0xE0u;
    d[11] &= 0xFCu;
}

// Returns -1 for a refused value with nothing written, otherwise 0 or 1 for unchanged or changed.
// The other enum setters follow the same convention.
int gles_sampler_set_mag_filter(uint8_t *descriptor, uint8_t *other, GLenum value)
{
    if (value != GL_NEAREST && value != GL_LINEAR)
        return -1;
    return glesp_put_bits(descriptor, other, 3, 0x10, value == GL_NEAREST ? 0x10 : 0);
}

// Sets the minification bit and the mipmap mode together and reports through `mipmap` whether the
// filter uses mipmaps. On a refused value `mipmap` keeps what the caller put in.
// GL_LINEAR_MIPMAP_LINEAR, for instance, gives nearest 0 and mode 3, so the masked bits become
// 0xC0.
int gles_sampler_set_min_filter(uint8_t *descriptor, uint8_t *other, GLenum value, int *mipmap)
{
    uint8_t nearest, mode;
    switch (value) {
    case GL_NEAREST: nearest = 1; mode = 1; break;
    case GL_LINEAR: nearest = 0; mode = 1; break;
    case GL_NEAREST_MIPMAP_NEAREST: nearest = 1; mode = 0; break;
    case GL_LINEAR_MIPMAP_NEAREST: nearest = 0; mode = 0; break;
    case GL_NEAREST_MIPMAP_LINEAR: nearest = 1; mode = 3; break;
    case GL_LINEAR_MIPMAP_LINEAR: nearest = 0; mode = 3; break;
    default: return -1;
    }
    *mipmap = mode != 1;
    int changed = glesp_put_bits(descriptor, other, 3, 0xC8, (uint8_t)((nearest << 3) | (mode << 6)));
    changed |= glesp_put16_bits(descriptor, other, 6, 0x1FFF, *mipmap ? GLES_SAMPLER_LOD_NONE : 1);
    return changed;
}

// Must stay the inverse of the switch in gles_sampler_wrap_enum, or queries would return another
// mode than the one set.
static int glesp_wrap_code(GLenum value)
{
    switch (value) {
    case GL_REPEAT: return 8;
    case GL_CLAMP_TO_EDGE: return 9;
    case GL_CLAMP_TO_BORDER: return 11;
    case GL_MIRRORED_REPEAT: return 12;
    default: return -1;
    }
}

// Coordinate 0 is S, 1 is T and any other value is R. T and R share byte 1: GL_MIRRORED_REPEAT for
// T over the default 0x88 writes 0xC0 under mask 0xF0 and gives 0xC8, with R still at code 8.
int gles_sampler_set_wrap(uint8_t *descriptor, uint8_t *other, uint32_t coordinate, GLenum value)
{
    const int code = glesp_wrap_code(value);
    if (code < 0)
        return -1;
    switch (coordinate) {
    case 0: return glesp_put_bits(descriptor, other, 2, 0x0F, (uint8_t)code);
    case 1: return glesp_put_bits(descriptor, other, 1, 0xF0, (uint8_t)(code << 4));
    default: return glesp_put_bits(descriptor, other, 1, 0x0F, (uint8_t)code);
    }
}

// Reads the nibble that gles_sampler_set_wrap wrote; a code that the setter never produces comes
// back as 0.
GLenum gles_sampler_wrap_enum(const uint8_t *descriptor, uint32_t coordinate)
{
    const uint32_t code = coordinate == 0 ? descriptor[2] & 0xFu
                          : coordinate == 1 ? descriptor[1] >> 4
                                            : descriptor[1] & 0xFu;
    switch (code) {
    case 8: return GL_REPEAT;
    case 9: return GL_CLAMP_TO_EDGE;
    case 11: return GL_CLAMP_TO_BORDER;
    case 12: return GL_MIRRORED_REPEAT;
    default: return 0;
    }
}

/* The three bits of (function - GL_NEVER) in reverse order. */
static uint16_t glesp_reverse3(uint32_t v)
{
    // Bits 0 and 2 trade places and bit 1 stays: 3 (011) becomes 6 (110). Applying it twice gives
    // the input back, so setter and getter can share it.
    return (uint16_t)(((v & 1u) << 2) | (v & 2u) | ((v >> 2) & 1u));
}

int gles_sampler_set_compare_func(uint8_t *descriptor, uint8_t *other, GLenum value)
{
    // The eight compare functions have consecutive values from GL_NEVER to GL_ALWAYS, so a range
    // check is enough and the difference fits three bits.
    if (value < GL_NEVER || value > GL_ALWAYS)
        return -1;
    // GL_LEQUAL is GL_NEVER + 3, which reverses to 6 and lands in the word as 0xC000, the same
    // value the default descriptor holds.
    return glesp_put16_bits(descriptor, other, 4, 0xE000, (uint16_t)(glesp_reverse3(value - GL_NEVER) << 13));
}

GLenum gles_sampler_compare_func_enum(const uint8_t *descriptor)
{
    return GL_NEVER + glesp_reverse3((uint32_t)glesp_get16(descriptor, 4) >> 13);
}

GLenum gles_sampler_mag_filter_enum(const uint8_t *descriptor)
{
    return (descriptor[3] & 0x10u) ? GL_NEAREST : GL_LINEAR;
}

// The caller has to supply `mipmap`, since the test of the mode below does not tell "none" from
// "linear".
GLenum gles_sampler_min_filter_enum(const uint8_t *descriptor, int mipmap)
{
    const int nearest = (descriptor[3] & 0x08u) != 0;
    if (!mipmap)
        return nearest ? GL_NEAREST : GL_LINEAR;
    // Modes 1 and 3 both pass this test. GL_LINEAR stores mode 1, so without the early return
    // above it would be reported as GL_LINEAR_MIPMAP_LINEAR.
    if ((descriptor[3] >> 6) != 0)
        return nearest ? GL_NEAREST_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_LINEAR;
    return nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_NEAREST;
}

// True when any stage of the filtering blends: either filter is linear, or the mode between mip
// levels is. Only nearest for both filters with mode 0 or 1 gives 0; the default 0xCA counts as
// linear because bit 4 is clear.
int gles_sampler_is_linear(const uint8_t *descriptor)
{
    return (descriptor[3] & 0x18u) != 0x18u || (descriptor[3] >> 6) == 3;
}

/* Unsigned 5.8 fixed point, clamped to the code range. */
static uint16_t glesp_lod_code(float lod)
{
    // Written as a negated comparison so that NaN ends up here too, along with zero and negative
    // values such as the default minimum of -1000.
    if (!(lod > 0.0f))
        return 0;
    if (lod > (float)GLES_SAMPLER_LOD_NONE / 256.0f)
        return GLES_SAMPLER_LOD_NONE;
    // Adding 0.5 rounds to the nearest step of 1/256: 1.5 becomes 384.5 and is cut to 384.
    return (uint16_t)(lod * 256.0f + 0.5f);
}

// Works from the LOD values as the application gave them, which the callers keep as floats,
// because the codes have lost the sign and everything beyond the range. Without mipmapping the
// limits are ignored and the widest range is written.
int gles_sampler_set_lod_range(uint8_t *descriptor, uint8_t *other, int mipmap, float min_lod, float max_lod)
{
    uint16_t lo = 0, hi = GLES_SAMPLER_LOD_NONE;
    if (mipmap) {
        lo = glesp_lod_code(min_lod);
        hi = glesp_lod_code(max_lod);
        // A reversed range collapses to the top code at both ends. With a minimum of 4 and a
        // maximum of 2 the codes 1024 and 512 are both replaced, so the descriptor does not hold a
        // maximum below its minimum.
        if (hi < lo)
            lo = hi = GLES_SAMPLER_LOD_NONE;
    }
    int changed = glesp_put16_bits(descriptor, other, 4, 0x1FFF, lo);
    changed |= glesp_put16_bits(descriptor, other, 6, 0x1FFF, hi);
    return changed;
}

float gles_sampler_max_anisotropy_limit(void)
{
    return 16.0f;
}

// Values are clamped to 1..16 and cut to whole numbers, then stored less one: 2.7 gives n = 2 and
// code 1, while 16 gives code 15. The two bits in byte 11 are set only when n is above 1.
int gles_sampler_set_max_anisotropy(uint8_t *descriptor, uint8_t *other, float value)
{
    const float limit = gles_sampler_max_anisotropy_limit();
    const uint32_t n = value >= limit ? (uint32_t)limit : value <= 1.0f ? 1u : (uint32_t)value;
    int changed = glesp_put_bits(descriptor, other, 10, 0x1F, (uint8_t)(n - 1));
    changed |= glesp_put_bits(descriptor, other, 11, 0x03, n > 1 ? 3 : 0);
    return changed;
}

// Returns 0 with the error already recorded and `compare` unwritten, so a caller must not read it
// or record a second error then.
int gles_parse_compare_mode(gles_context *ctx, GLint value, int *compare)
{
    if (value != GL_NONE && value != GL_COMPARE_REF_TO_TEXTURE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_SAMPLER_MSG_PARAM);
        return 0;
    }
    *compare = value == GL_COMPARE_REF_TO_TEXTURE;
    return 1;
}

/* ---- Records ---- */

static void glesp_sampler_destroy(cutils_refcount *ref)
{
    // The count reached zero, so no instance or name refers to the sampler; the base has to be
    // ended before its memory goes back to the share group's pool.
    gles_sampler *sampler = CUTILS_CONTAINER_OF(ref, gles_sampler, base.ref);
    gles_shared_object_term(&sampler->base);
    cmem_pool_free(sampler);
}

// Handed to gles_object_lookup_or_create as the maker of the shared half. Null means that the pool
// or the base's setup failed.
static gles_shared_object *glesp_sampler_create(gles_context *ctx, uint32_t name)
{
    gles_sampler *sampler = static_cast<gles_sampler *>(cmem_pool_alloc(&ctx->share_group->samplers.pool));
    if (!sampler)
        return nullptr;
    memset(sampler, 0, sizeof(*sampler));
    if (!gles_shared_object_init(&sampler->base, name, glesp_sampler_destroy)) {
        // The base was not set up, so the memory goes straight back to the pool instead of through
        // glesp_sampler_destroy.
        cmem_pool_free(sampler);
        return nullptr;
    }
    gles_sampler_default_descriptor(sampler->descriptor);
    sampler->flags = GLES_SAMPLER_DEFAULT_FLAGS;
    // These are GL's initial LOD limits. They convert to code 0 and to the top code, which matches
    // the range in the default descriptor.
    sampler->min_lod = -1000.0f;
    sampler->max_lod = 1000.0f;
    return &sampler->base;
}

static gles_sampler *glesp_sampler_of(const gles_sampler_instance *instance)
{
    // The cast holds only while `base` is the first member of gles_sampler.
    return reinterpret_cast<gles_sampler *>(instance->base.object);
}

/* Takes the shared state over (the sampler's mutex held). */
static void glesp_sampler_instance_sync(gles_sampler_instance *instance)
{
    const gles_sampler *s = glesp_sampler_of(instance);
    cstate_sampler_record *record = cstate_sampler_state_map(&instance->record);
    // Collects whether the record really differs, and unmap is told so; a version may have moved
    // for state that lies outside the record.
    int changed = 0;
    if (memcmp(record->descriptor, s->descriptor, sizeof(s->descriptor)) != 0) {
        memcpy(record->descriptor, s->descriptor, sizeof(s->descriptor));
        changed = 1;
    }
    // The record's compare setting carries the sRGB skip-decode choice. GL_TEXTURE_COMPARE_MODE is
    // kept apart from it, in the GLES_SAMPLER_COMPARE flag.
    changed |= cstate_sampler_set_compare(record, (s->flags & GLES_SAMPLER_SKIP_DECODE) ? 1 : 0);
    cstate_sampler_state_unmap(record, changed);
    instance->min_lod = s->min_lod;
    instance->max_lod = s->max_lod;
    // Skip-decode is left out of the instance's flags since the record has just taken it; the
    // three flags kept are those that affect which texture descriptor is chosen.
    instance->flags = s->flags & (GLES_SAMPLER_LINEAR | GLES_SAMPLER_COMPARE | GLES_SAMPLER_MIPMAP);
    memcpy(instance->border_color, s->border_color, sizeof(s->border_color));
    instance->base.version = s->base.version;
}

static void glesp_sampler_instance_free(cutils_refcount *ref)
{
    gles_sampler_instance *instance = CUTILS_CONTAINER_OF(ref, gles_sampler_instance, base.ref);
    // The zeroed memory leaves this pointer null until an object is attached, and there is nothing
    // to detach from in that case.
    if (instance->base.object)
        gles_object_instance_term(&instance->base, &instance->base.ctx->share_group->samplers.names.mutex);
    cmem_pool_free(instance);
}

static gles_object_instance *glesp_sampler_instance_create(gles_context *ctx, gles_shared_object *object)
{
    gles_sampler_instance *instance =
        static_cast<gles_sampler_instance *>(cmem_pool_alloc(&ctx->samplers.instance_pool));
    if (!instance)
        return nullptr;
    memset(instance, 0, sizeof(*instance));
    gles_object_instance_init(&instance->base, ctx, object, glesp_sampler_instance_free);
    // A fresh instance starts with the current shared state and version, so its first lock finds
    // nothing to copy unless another context has changed the sampler since.
    glesp_sampler_instance_sync(instance);
    return &instance->base;
}

/* ---- Lookup and locking ---- */

/* The context's instance of a generated sampler name with a new reference,
 * created on first use; null after recording 172 for a name that was never
 * generated (or 0), or GL_OUT_OF_MEMORY. */
static gles_sampler_instance *glesp_sampler_lookup(gles_context *ctx, GLuint name)
{
    gles_object_namespace *ns = &ctx->share_group->samplers.names;
    // A cache hit needs no namespace mutex, which keeps repeated parameter calls on one sampler
    // cheap.
    gles_object_instance *instance = gles_object_cache_lookup(&ctx->samplers.cache, ns, name);
    if (instance)
        return reinterpret_cast<gles_sampler_instance *>(instance);
    pthread_mutex_lock(&ns->mutex);
    // The name is checked before the creating lookup so that 0 and names never generated end in
    // GL_INVALID_OPERATION.
    const int known = name != 0 && gles_object_namespace_contains(ns, name);
    pthread_mutex_unlock(&ns->mutex);
    if (!known) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_SAMPLER_MSG_NOT_SAMPLER);
        return nullptr;
    }
    return reinterpret_cast<gles_sampler_instance *>(gles_object_lookup_or_create(
        ctx, ns, &ctx->samplers.cache, name, glesp_sampler_create, glesp_sampler_instance_create));
}

/* Locks the shared sampler and brings the instance up to date. */
static gles_sampler *glesp_sampler_lock(gles_sampler_instance *instance)
{
    gles_sampler *s = glesp_sampler_of(instance);
    pthread_mutex_lock(&s->base.mutex);
    // Syncing before any edit matters: setters write single bit fields into both copies, so an
    // instance that was behind would otherwise keep old values in the other fields and still be
    // marked current by glesp_sampler_unlock.
    if (instance->base.version != s->base.version)
        glesp_sampler_instance_sync(instance);
    return s;
}

/* A change moves the shared version on, and the instance with it (it made
 * the change itself). */
static void glesp_sampler_unlock(gles_sampler_instance *instance, gles_sampler *s, int changed)
{
    if (changed) {
        // The increment needs no atomic addition because the mutex is held. The release store is
        // for gles_bind_sampler, which reads the version without the mutex. From 7 the shared
        // version and this instance go to 8, while another context's instance stays at 7 and
        // copies at its next lock.
        __atomic_store_n(&s->base.version, s->base.version + 1, __ATOMIC_RELEASE);
        instance->base.version = s->base.version;
    }
    pthread_mutex_unlock(&s->base.mutex);
}

// The pointer is borrowed from the binding: no reference is added, so it lasts only as long as
// something else holds the instance. An out-of-range unit gives null.
gles_sampler_instance *gles_sampler_bound(gles_context *ctx, uint32_t unit)
{
    return unit < GLES_TEXTURE_UNITS ? ctx->samplers.bindings[unit] : nullptr;
}

static void glesp_unit_mask_set(uint32_t *mask, uint32_t unit, bool on)
{
    if (on)
        mask[unit / 32] |= 1u << (unit % 32);
    else
        mask[unit / 32] &= ~(1u << (unit % 32));
}

/* The textures at `unit` choose their descriptors again: the sampler state
 * that applies there changed. */
static void glesp_reselect_unit(gles_context *ctx, uint32_t unit)
{
    glesp_sampler_reselections++;
    gles_texture_reselect_unit(ctx, unit);
}

// Walks the instance's own mask, which covers the units of its one context.
static void glesp_sampler_rebind_units(gles_sampler_instance *instance)
{
    for (uint32_t unit = 0; unit < GLES_TEXTURE_UNITS; ++unit)
        if (instance->bound_units[unit / 32] & (1u << (unit % 32)))
            glesp_reselect_unit(instance->base.ctx, unit);
}

/* Binds nothing at every unit of this context that holds the instance. */
static void glesp_sampler_unbind_all(gles_object_instance *object_instance, gles_context *ctx)
{
    gles_sampler_instance *instance = reinterpret_cast<gles_sampler_instance *>(object_instance);
    for (uint32_t unit = 0; unit < GLES_TEXTURE_UNITS; ++unit) {
        if (ctx->samplers.bindings[unit] != instance)
            continue;
        // The mask is updated while this unit's reference still keeps the instance alive; the
        // release below may be the last one. Each bound unit owns a reference of its own, so a
        // sampler at three units is released three times.
        glesp_unit_mask_set(instance->bound_units, unit, false);
        ctx->samplers.bindings[unit] = nullptr;
        gles_object_release(&instance->base);
        glesp_reselect_unit(ctx, unit);
    }
}

/* ---- Names and binding ---- */

void gles_gen_samplers(gles_context *ctx, GLsizei n, GLuint *samplers)
{
    // Only names are reserved here. The shared sampler comes into being when a lookup first needs
    // it.
    if (!gles_object_names_args(ctx, n, samplers, 1))
        return;
    gles_object_namespace *ns = &ctx->share_group->samplers.names;
    pthread_mutex_lock(&ns->mutex);
    const int done = gles_object_namespace_gen(ns, (uint32_t)n, samplers);
    pthread_mutex_unlock(&ns->mutex);
    if (!done)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

void gles_delete_samplers(gles_context *ctx, GLsizei n, const GLuint *samplers)
{
    if (!gles_object_names_args(ctx, n, samplers, 0))
        return;
    /* Cached instances would keep the deleted samplers alive. */
    gles_object_cache_clear(&ctx->samplers.cache);
    gles_object_namespace *ns = &ctx->share_group->samplers.names;
    pthread_mutex_lock(&ns->mutex);
    for (GLsizei i = 0; i < n; ++i) {
        if (samplers[i] == 0)
            continue;
        gles_shared_object *object = nullptr;
        // A name that was generated but never used has no object, so there is nothing to unbind
        // and only the name goes away.
        gles_object_namespace_lookup(ns, samplers[i], &object);
        // The callback touches only this context's bindings. A sampler bound in another context
        // stays bound there, kept alive by that binding's reference.
        if (object)
            gles_object_foreach_instance(object, ctx, glesp_sampler_unbind_all);
        gles_object_namespace_delete(ns, samplers[i]);
    }
    pthread_mutex_unlock(&ns->mutex);
}

GLboolean gles_is_sampler(gles_context *ctx, GLuint sampler)
{
    gles_object_namespace *ns = &ctx->share_group->samplers.names;
    pthread_mutex_lock(&ns->mutex);
    const int known = sampler != 0 && gles_object_namespace_contains(ns, sampler);
    pthread_mutex_unlock(&ns->mutex);
    // Unknown names have to be answered before the lookup, which would record an error for them;
    // this query just returns GL_FALSE.
    if (!known)
        return GL_FALSE;
    // Asking about a name creates its sampler and instance if they do not exist yet, so GL_FALSE
    // for a known name means that creation failed.
    gles_sampler_instance *instance = glesp_sampler_lookup(ctx, sampler);
    if (!instance)
        return GL_FALSE;
    gles_object_release(&instance->base);
    return GL_TRUE;
}

void gles_bind_sampler(gles_context *ctx, GLuint unit, GLuint sampler)
{
    if (unit >= ctx->textures.unit_count) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_SAMPLER_MSG_UNIT);
        return;
    }
    gles_sampler_instance *old = ctx->samplers.bindings[unit];
    if (old && sampler != 0) {
        // Rebinding the same sampler can be skipped only if three things hold: the name matches,
        // it was not deleted (a deleted name may since stand for a new sampler), and the instance
        // has seen the latest version.
        const gles_sampler *s = glesp_sampler_of(old);
        if (s->base.name == sampler &&
            !(__atomic_load_n(&s->base.flags, __ATOMIC_RELAXED) & GLES_OBJECT_NAME_DELETED) &&
            old->base.version == __atomic_load_n(&s->base.version, __ATOMIC_ACQUIRE))
            return;
    }
    gles_sampler_instance *instance = nullptr;
    if (sampler != 0) {
        instance = glesp_sampler_lookup(ctx, sampler);
        if (!instance)
            return;
        // Locking and unlocking with no change has one purpose: it pulls in what other contexts
        // changed before the unit starts to use the instance.
        glesp_sampler_unlock(instance, glesp_sampler_lock(instance), 0);
    }
    // Reached for the same sampler when its version had moved on, or when nothing was and is
    // bound. The unit already owns a reference, so the one from the lookup is given back, and the
    // textures choose again because the sync may have altered the flags.
    if (instance == old) {
        if (instance)
            gles_object_release(&instance->base);
        glesp_reselect_unit(ctx, unit);
        return;
    }
    if (old) {
        // Clear the bit before the release, which can free the old instance.
        glesp_unit_mask_set(old->bound_units, unit, false);
        gles_object_release(&old->base);
    }
    if (instance)
        glesp_unit_mask_set(instance->bound_units, unit, true);
    // The lookup's reference passes to the unit here, hence no release on this path.
    ctx->samplers.bindings[unit] = instance;
    glesp_reselect_unit(ctx, unit);
}

// Other pnames leave `value` untouched.
void gles_sampler_get_state(gles_context *ctx, GLenum pname, uint32_t *value)
{
    if (pname != GL_SAMPLER_BINDING)
        return;
    const gles_sampler_instance *instance = ctx->samplers.bindings[ctx->textures.active_unit];
    *value = instance ? glesp_sampler_of(instance)->base.name : 0;
}

void gles_shared_name_label(gles_context *ctx, gles_shared_name_table table, GLuint name, gles_label_args *args,
                            gles_label_fn fn)
{
    // Any table value other than the sampler one selects the texture names.
    gles_object_namespace *ns = table == GLES_SHARED_NAMES_SAMPLER ? &ctx->share_group->samplers.names
                                                                   : &ctx->share_group->textures.names;
    gles_object_namespace_label(ns, ctx, name, args, fn);
}

/* ---- Parameters ---- */

static const uint32_t glesp_instance_flag_mask = GLES_SAMPLER_LINEAR | GLES_SAMPLER_COMPARE | GLES_SAMPLER_MIPMAP;

/* Sets or clears `bit` in the instance's and the shared flags. */
static void glesp_sampler_flag(gles_sampler_instance *instance, gles_sampler *s, uint32_t bit, bool on)
{
    // For skip-decode the mask drops the bit from the instance's flags, so only the shared flags
    // record it; the instance has it in its record.
    if (on) {
        instance->flags |= bit & glesp_instance_flag_mask;
        s->flags |= bit;
    } else {
        instance->flags &= ~bit;
        s->flags &= ~bit;
    }
}

/* A float as the integer pnames take it: truncated toward zero, NaN as 0,
 * out-of-range values saturated. */
static GLint glesp_truncate(GLfloat value)
{
    // NaN is the only value that differs from itself.
    if (value != value)
        return 0;
    // 2147483647.0f is rounded to 2147483648 as a float, so this comparison catches the first
    // value whose cast would overflow.
    if (value >= 2147483647.0f)
        return 2147483647;
    if (value <= -2147483648.0f)
        return (GLint)-2147483647 - 1;
    return (GLint)value;
}

static void glesp_sampler_set_lod(gles_context *ctx, GLuint name, GLenum pname, GLfloat value)
{
    // The lookup's reference is held until the end, so the instance cannot go away between lock
    // and unlock.
    gles_sampler_instance *instance = glesp_sampler_lookup(ctx, name);
    if (!instance)
        return;
    gles_sampler *s = glesp_sampler_lock(instance);
    float *shared = pname == GL_TEXTURE_MIN_LOD ? &s->min_lod : &s->max_lod;
    float *own = pname == GL_TEXTURE_MIN_LOD ? &instance->min_lod : &instance->max_lod;
    int changed = 0;
    if (*own != value) {
        *own = *shared = value;
        cstate_sampler_record *record = cstate_sampler_state_map(&instance->record);
        // Both limits are passed even though one changed, since the codes depend on the pair.
        const int record_changed = gles_sampler_set_lod_range(
            record->descriptor, s->descriptor, (instance->flags & GLES_SAMPLER_MIPMAP) != 0, s->min_lod, s->max_lod);
        cstate_sampler_state_unmap(record, record_changed);
        // The version moves even if the codes stay the same. Changing the minimum from -1000 to -5
        // keeps code 0, yet other contexts must still take over the new float for their queries.
        changed = 1;
    }
    glesp_sampler_unlock(instance, s, changed);
    gles_object_release(&instance->base);
}

// Every failure inside the switch leaves by `break` so that the unmap, unlock and release at the
// end run on all paths. A result of -1 asks for the common parameter error; cases that recorded
// their own error leave it at 0.
static void glesp_sampler_set_int(gles_context *ctx, GLuint name, GLenum pname, GLint value)
{
    if (pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD) {
        glesp_sampler_set_lod(ctx, name, pname, (GLfloat)value);
        return;
    }
    gles_sampler_instance *instance = glesp_sampler_lookup(ctx, name);
    if (!instance)
        return;
    gles_sampler *s = glesp_sampler_lock(instance);
    cstate_sampler_record *record = cstate_sampler_state_map(&instance->record);
    // Taken after the lock, so it shows the flags with other contexts' changes already in, and the
    // comparison at the end sees just this call's effect.
    const uint32_t flags_before = instance->flags;
    const GLenum v = (GLenum)value;
    int result = 0;       /* the packer's: -1 refused, 1 changed */
    int state_changed = 0; /* shared state outside the descriptor */
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER:
    case GL_TEXTURE_MIN_FILTER: {
        // Starts from the current flag because the magnification setter does not touch it; writing
        // it back is then a no-op for that pname.
        int mipmap = (instance->flags & GLES_SAMPLER_MIPMAP) != 0;
        result = pname == GL_TEXTURE_MAG_FILTER ? gles_sampler_set_mag_filter(record->descriptor, s->descriptor, v)
                                                : gles_sampler_set_min_filter(record->descriptor, s->descriptor, v,
                                                                              &mipmap);
        if (result < 0)
            break;
        glesp_sampler_flag(instance, s, GLES_SAMPLER_MIPMAP, mipmap != 0);
        // Computed from the finished descriptor, since either filter and the mipmap mode can each
        // make it true.
        glesp_sampler_flag(instance, s, GLES_SAMPLER_LINEAR, gles_sampler_is_linear(record->descriptor) != 0);
        // A new filter can turn mipmapping on or off, which decides whether the application's LOD
        // limits apply, so the range is rebuilt from the stored floats. Its result can be dropped
        // because `result` already reports a change.
        if (result)
            gles_sampler_set_lod_range(record->descriptor, s->descriptor, mipmap, s->min_lod, s->max_lod);
        break;
    }
    case GL_TEXTURE_WRAP_S: result = gles_sampler_set_wrap(record->descriptor, s->descriptor, 0, v); break;
    case GL_TEXTURE_WRAP_T: result = gles_sampler_set_wrap(record->descriptor, s->descriptor, 1, v); break;
    case GL_TEXTURE_WRAP_R: result = gles_sampler_set_wrap(record->descriptor, s->descriptor, 2, v); break;
    case GL_TEXTURE_COMPARE_MODE: {
        int compare;
        // The error is already recorded, and `result` stays 0 so that the code after the switch
        // adds no second one.
        if (!gles_parse_compare_mode(ctx, value, &compare))
            break;
        // The compare mode exists only as a flag, so it moves the version without marking the
        // record as changed.
        state_changed = ((instance->flags & GLES_SAMPLER_COMPARE) != 0) != (compare != 0);
        glesp_sampler_flag(instance, s, GLES_SAMPLER_COMPARE, compare != 0);
        break;
    }
    case GL_TEXTURE_COMPARE_FUNC: result = gles_sampler_set_compare_func(record->descriptor, s->descriptor, v); break;
    case GL_TEXTURE_SRGB_DECODE_EXT:
        if (v != GL_DECODE_EXT && v != GL_SKIP_DECODE_EXT) {
            result = -1;
            break;
        }
        state_changed = cstate_sampler_set_compare(record, v == GL_SKIP_DECODE_EXT);
        if (state_changed)
            glesp_sampler_flag(instance, s, GLES_SAMPLER_SKIP_DECODE, v == GL_SKIP_DECODE_EXT);
        break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_SAMPLER_MSG_PNAME); break;
    }
    if (result < 0)
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_SAMPLER_MSG_PARAM);
    // The decode setting is written into the record itself, unlike the compare mode, so its change
    // counts as a record change as well.
    const int record_changed = result > 0 || (pname == GL_TEXTURE_SRGB_DECODE_EXT && state_changed);
    cstate_sampler_state_unmap(record, record_changed);
    glesp_sampler_unlock(instance, s, record_changed || state_changed);
    /* Only what decides between a texture's descriptors makes the units
     * choose again; wrap modes and the like live in the sampler record. */
    if ((flags_before ^ instance->flags) & glesp_instance_flag_mask)
        glesp_sampler_rebind_units(instance);
    // Comes after the units were walked, because the walk still reads the instance's mask and
    // context.
    gles_object_release(&instance->base);
}

void gles_sampler_parameteri(gles_context *ctx, GLuint sampler, GLenum pname, GLint param)
{
    glesp_sampler_set_int(ctx, sampler, pname, param);
}

void gles_sampler_parameterf(gles_context *ctx, GLuint sampler, GLenum pname, GLfloat param)
{
    // LOD limits must skip the truncation: 1.5 stays 1.5 here, while the integer path would make
    // it 1. An enum passed as a float, such as 9729.0 for GL_LINEAR, survives the truncation
    // exactly.
    if (pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD)
        glesp_sampler_set_lod(ctx, sampler, pname, param);
    else
        glesp_sampler_set_int(ctx, sampler, pname, glesp_truncate(param));
}

/* The border colour in the form its setter gave (floats, scaled, signed
 * or unsigned integers). */
static void glesp_sampler_set_border(gles_context *ctx, GLuint name, gles_border_form form, const void *values)
{
    gles_sampler_instance *instance = glesp_sampler_lookup(ctx, name);
    if (!instance)
        return;
    gles_sampler *s = glesp_sampler_lock(instance);
    cstate_sampler_record *record = cstate_sampler_state_map(&instance->record);
    // One call updates all four places, the instance's and the shared colour and both descriptors,
    // so the version step below covers them together.
    const int changed = gles_border_color_set(form, instance->border_color, s->border_color, record->descriptor,
                                              s->descriptor, values);
    cstate_sampler_state_unmap(record, changed);
    glesp_sampler_unlock(instance, s, changed);
    gles_object_release(&instance->base);
}

static void glesp_sampler_set_vector(gles_context *ctx, GLuint name, GLenum pname, const void *param,
                                     gles_border_form form)
{
    // Tested before the name is looked up, so a null pointer with an unknown name records the null
    // error alone.
    if (!param) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_SAMPLER_MSG_INPUT_NULL);
        return;
    }
    // `form` describes how to read the four border values. For the scalar pnames it only separates
    // floats, which go through the float entry to keep LOD fractions, from integers.
    if (pname == GL_TEXTURE_BORDER_COLOR)
        glesp_sampler_set_border(ctx, name, form, param);
    else if (form == GLES_BORDER_FLOAT)
        gles_sampler_parameterf(ctx, name, pname, *static_cast<const GLfloat *>(param));
    else
        glesp_sampler_set_int(ctx, name, pname, *static_cast<const GLint *>(param));
}

void gles_sampler_parameteriv(gles_context *ctx, GLuint sampler, GLenum pname, const GLint *param)
{
    glesp_sampler_set_vector(ctx, sampler, pname, param, GLES_BORDER_INT);
}

void gles_sampler_parameterfv(gles_context *ctx, GLuint sampler, GLenum pname, const GLfloat *param)
{
    glesp_sampler_set_vector(ctx, sampler, pname, param, GLES_BORDER_FLOAT);
}

// Differs from gles_sampler_parameteriv only for the border colour, whose integers are taken as
// they are instead of being scaled.
void gles_sampler_parameter_iiv(gles_context *ctx, GLuint sampler, GLenum pname, const GLint *param)
{
    glesp_sampler_set_vector(ctx, sampler, pname, param, GLES_BORDER_INT_RAW);
}

void gles_sampler_parameter_iuiv(gles_context *ctx, GLuint sampler, GLenum pname, const GLuint *param)
{
    glesp_sampler_set_vector(ctx, sampler, pname, param, GLES_BORDER_UINT);
}

/* The query core: the enum-valued state of the instance into *out (four
 * words for the border colour). 0 after recording the error. */
static int glesp_sampler_get(gles_context *ctx, GLuint name, GLenum pname, uint32_t *out, float *lod)
{
    gles_sampler_instance *instance = glesp_sampler_lookup(ctx, name);
    if (!instance)
        return 0;
    // Locking brings the instance up to date, so the query can answer from the instance and still
    // reflect changes made in other contexts.
    gles_sampler *s = glesp_sampler_lock(instance);
    const uint8_t *d = instance->record.descriptor;
    int ok = 1;
    switch (pname) {
    case GL_TEXTURE_BORDER_COLOR: memcpy(out, instance->border_color, sizeof(instance->border_color)); break;
    case GL_TEXTURE_MAG_FILTER: out[0] = gles_sampler_mag_filter_enum(d); break;
    case GL_TEXTURE_MIN_FILTER:
        out[0] = gles_sampler_min_filter_enum(d, (instance->flags & GLES_SAMPLER_MIPMAP) != 0);
        break;
    case GL_TEXTURE_WRAP_S: out[0] = gles_sampler_wrap_enum(d, 0); break;
    case GL_TEXTURE_WRAP_T: out[0] = gles_sampler_wrap_enum(d, 1); break;
    case GL_TEXTURE_WRAP_R: out[0] = gles_sampler_wrap_enum(d, 2); break;
    case GL_TEXTURE_COMPARE_MODE:
        out[0] = (instance->flags & GLES_SAMPLER_COMPARE) ? GL_COMPARE_REF_TO_TEXTURE : GL_NONE;
        break;
    case GL_TEXTURE_COMPARE_FUNC: out[0] = gles_sampler_compare_func_enum(d); break;
    case GL_TEXTURE_SRGB_DECODE_EXT:
        out[0] = cstate_sampler_get_compare(&instance->record) ? GL_SKIP_DECODE_EXT : GL_DECODE_EXT;
        break;
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD:
        // The LOD limits are floats and leave through `lod`, with `out` unwritten; callers have to
        // pick the variable by pname. Without a place for them the pname is treated as unknown.
        if (lod) {
            *lod = pname == GL_TEXTURE_MIN_LOD ? instance->min_lod : instance->max_lod;
            break;
        }
        /* fall through */
    default:
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_SAMPLER_MSG_PNAME);
        ok = 0;
        break;
    }
    // A query changes nothing, so the version stays and other contexts are not made to copy.
    glesp_sampler_unlock(instance, s, 0);
    gles_object_release(&instance->base);
    return ok;
}

static bool glesp_output_ok(gles_context *ctx, const void *out)
{
    if (out)
        return true;
    gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_SAMPLER_MSG_OUTPUT_NULL);
    return false;
}

static uint32_t glesp_result_count(GLenum pname)
{
    return pname == GL_TEXTURE_BORDER_COLOR ? 4u : 1u;
}

void gles_get_sampler_parameteriv(gles_context *ctx, GLuint sampler, GLenum pname, GLint *params)
{
    if (!glesp_output_ok(ctx, params))
        return;
    // Only the words that belong to the pname are filled in, which is why the copy below is
    // limited by glesp_result_count.
    uint32_t words[4];
    float lod;
    // On failure `params` is left as the caller had it.
    if (!glesp_sampler_get(ctx, sampler, pname, words, &lod))
        return;
    if (pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD)
        gles_convert_values(params, GLES_VALUE_INT, &lod, GLES_VALUE_FLOAT, 1);
    else
        memcpy(params, words, glesp_result_count(pname) * sizeof(uint32_t));
}

void gles_get_sampler_parameterfv(gles_context *ctx, GLuint sampler, GLenum pname, GLfloat *params)
{
    if (!glesp_output_ok(ctx, params))
        return;
    uint32_t words[4];
    float lod;
    if (!glesp_sampler_get(ctx, sampler, pname, words, &lod))
        return;
    if (pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD)
        params[0] = lod;
    else if (pname == GL_TEXTURE_BORDER_COLOR)
        memcpy(params, words, sizeof(words));
    else
        params[0] = (GLfloat)words[0];
}

void gles_get_sampler_parameter_iiv(gles_context *ctx, GLuint sampler, GLenum pname, GLint *params)
{
    gles_get_sampler_parameteriv(ctx, sampler, pname, params);
}

void gles_get_sampler_parameter_iuiv(gles_context *ctx, GLuint sampler, GLenum pname, GLuint *params)
{
    gles_get_sampler_parameteriv(ctx, sampler, pname, reinterpret_cast<GLint *>(params));
}

/* ---- Context and share-group state ---- */

int gles_sampler_context_init(gles_context *ctx)
{
    gles_sampler_context_state *s = &ctx->samplers;
    // The cache is set up before the pool can fail, so gles_sampler_context_term can clear it
    // either way.
    gles_object_cache_init(&s->cache);
    const int status = cmem_pool_init(&s->instance_pool, ctx->cctx, sizeof(gles_sampler_instance),
                                      GLESP_SAMPLER_CHANNEL);
    if (status == 0)
        s->pool_ready = 1;
    return status;
}

// Run for each sampler in the namespace to drop the instance that belongs to the context in
// `user`.
static void glesp_sampler_release_instance(gles_shared_object *object, void *user)
{
    gles_object_release_instance(object, static_cast<gles_context *>(user));
}

// Releases in order: unit bindings, cached references, then the instances reached through the
// shared samplers. The instance pool ends last because all of them live in it.
void gles_sampler_context_term(gles_context *ctx)
{
    gles_sampler_context_state *s = &ctx->samplers;
    for (uint32_t unit = 0; unit < GLES_TEXTURE_UNITS; ++unit) {
        gles_sampler_instance *instance = s->bindings[unit];
        if (!instance)
            continue;
        glesp_unit_mask_set(instance->bound_units, unit, false);
        s->bindings[unit] = nullptr;
        gles_object_release(&instance->base);
    }
    gles_object_cache_clear(&s->cache);
    // Instances come only from this pool, so without it no sampler can have one to release.
    // Clearing the mark at the end also makes a second call skip this part.
    if (!s->pool_ready)
        return;
    gles_object_namespace *ns = &ctx->share_group->samplers.names;
    pthread_mutex_lock(&ns->mutex);
    gles_object_namespace_foreach(ns, glesp_sampler_release_instance, ctx);
    pthread_mutex_unlock(&ns->mutex);
    cmem_pool_term(&s->instance_pool);
    s->pool_ready = 0;
}

int gles_sampler_share_init(gles_context *ctx, gles_share_group *group)
{
    gles_sampler_share_state *s = &group->samplers;
    int status = gles_object_namespace_init(ctx, &s->names);
    if (status != 0)
        return status;
    status = cmem_pool_init(&s->pool, ctx->cctx, sizeof(gles_sampler), GLESP_SAMPLER_CHANNEL);
    // Undoes the first step, so a failed call leaves no namespace behind for the caller to end.
    if (status != 0)
        gles_object_namespace_term(&s->names);
    return status;
}

static void glesp_sampler_drop_name(gles_shared_object *object, void *)
{
    gles_object_release(object);
}

// The names mutex is not taken, so no context of the group may still be using its samplers.
// Dropping the names' references can run glesp_sampler_destroy, which returns memory to the pool;
// the pool must therefore outlive the walk.
void gles_sampler_share_term(gles_share_group *group)
{
    gles_sampler_share_state *s = &group->samplers;
    gles_object_namespace_foreach(&s->names, glesp_sampler_drop_name, nullptr);
    gles_object_namespace_term(&s->names);
    cmem_pool_term(&s->pool);
}
