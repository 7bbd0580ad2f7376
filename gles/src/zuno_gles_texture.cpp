/* Texture objects: the shared record with its image array, the per-context
 * instances that catch up through the version, the write protocol of every
 * specification command, the storage template with its slots, completeness
 * and descriptors, and the small-texture and rewrite rules. */
#include <string.h>

#include "egl/zuno_egl.h"
#include "gles/src/zuno_gles_priv.h"

int glesp_texture_cfb_layout_enabled;
uint32_t glesp_texture_layout_override;

namespace {

/* Per target: faces, kind of the storage template. */
const uint8_t glesp_target_faces[GLES_TEXTURE_TARGETS] = { 1, 6, 1, 1, 1, 1, 1, 6, 1 };
// Both tables run in target-index order, the same order as glesp_fb_ops below; the two 6s in the
// faces table belong to the cube map and the cube map array. The kind is handed to
// cobj_surface_template_create_mipmapped when an instance's storage is made, so a new target needs
// an entry in all three tables.
const uint8_t glesp_target_kind[GLES_TEXTURE_TARGETS] = { 2, 4, 2, 3, 2, 8, 8, 4, 1 };

// Decides which targets get one dependency tracker per level in glesp_instance_grow. The plain
// cube map counts here because a level of it holds six images, yet it has no array layers, which
// is why the completeness check excludes it again before it counts layers.
inline bool glesp_target_layered(uint32_t target)
{
    return target == GLES_TEXTURE_CUBE || target == GLES_TEXTURE_2D_ARRAY || target == GLES_TEXTURE_2D_MS_ARRAY ||
           target == GLES_TEXTURE_CUBE_ARRAY;
}

inline uint32_t glesp_flags(const gles_texture *t)
{
    return __atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE);
}

inline void glesp_set_shared_flags(gles_texture *t, uint32_t bits)
{
    __atomic_fetch_or(&t->base.flags, bits, __ATOMIC_ACQ_REL);
}

inline void glesp_lock(gles_texture *t)
{
    pthread_mutex_lock(&t->base.mutex);
}

inline void glesp_unlock(gles_texture *t)
{
    pthread_mutex_unlock(&t->base.mutex);
}

// The acquire load pairs with the release store in glesp_publish: a thread that sees a new number
// also sees the shared fields written before it. That lets gles_texture_instance_validate compare
// versions without taking the mutex.
inline uint32_t glesp_shared_version(const gles_texture *t)
{
    return __atomic_load_n(&t->base.version, __ATOMIC_ACQUIRE);
}

/* A change of the shared state: the version moves on, and an instance that
 * was in step keeps its copy current. */
void glesp_publish(gles_texture_instance *instance)
{
    // Runs with the texture mutex held, since the read and the store of the version are two
    // separate steps. With the shared version at 7, an instance at 7 moves to 8 along with it,
    // while one at 5 stays at 5 and catches up in its next validation.
    gles_texture *t = gles_texture_of(instance);
    const uint32_t old = t->base.version;
    __atomic_store_n(&t->base.version, old + 1, __ATOMIC_RELEASE);
    if (instance->base.version == old)
        instance->base.version = old + 1;
}

// Count is the number of levels the array was made for. Each tracker is detached before its memory
// goes, so no tracker tree is left pointing at freed memory; empty entries and a null array are
// accepted.
void glesp_free_level_trackers(gles_context *ctx, cdeps_tracker **trackers, uint32_t count)
{
    if (!trackers)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        if (trackers[i]) {
            cdeps_tracker_detach(trackers[i]);
            cmem_heap_free(trackers[i]);
        }
    }
    cmem_heap_free(trackers);
    ZUNO_UNUSED(ctx);
}

/* The tracker an image's own tracker hangs under. */
cdeps_tracker *glesp_image_parent_tracker(gles_texture_instance *instance, uint32_t index)
{
    // Layered targets have a tracker per level between the instance's and the images', so a whole
    // level can be addressed at once. Other targets have no such array and their images hang
    // directly under the instance.
    if (instance->level_trackers) {
        uint32_t level, face, layer;
        gles_texture_index_split(instance, index, &level, &face, &layer);
        if (level < instance->levels && instance->level_trackers[level])
            return instance->level_trackers[level];
    }
    return &instance->tracker;
}

} // namespace

/* ---- Indices ---- */

void gles_texture_index_split(const gles_texture_instance *instance, uint32_t index, uint32_t *level,
                              uint32_t *face, uint32_t *layer)
{
    // This is the inverse of gles_texture_image_index. A level count of zero is taken as 1 so that
    // the divisions below stay defined. Example for a cube array with 3 levels: index 26 gives
    // level 26 / 6 % 3 = 1, layer 26 / 18 = 1 and face 26 % 6 = 2, and back again 2 + 6 * (1 + 3 *
    // 1) = 26.
    const uint32_t levels = instance->levels ? instance->levels : 1;
    *face = 0;
    *layer = 0;
    switch (instance->target) {
    case GLES_TEXTURE_CUBE:
        *level = index / 6;
        *face = index % 6;
        break;
    case GLES_TEXTURE_2D_ARRAY:
    case GLES_TEXTURE_2D_MS_ARRAY:
        *level = index % levels;
        *layer = index / levels;
        break;
    case GLES_TEXTURE_CUBE_ARRAY:
        *level = index / 6 % levels;
        *layer = index / (6 * levels);
        *face = index % 6;
        break;
    // These targets have one face and one layer, so the index is the level itself.
    default:
        *level = index;
        break;
    }
}

// Faces vary fastest, then levels, then layers. The level count is part of the stride, so an index
// holds just as long as that count: when levels are added, the images of every layer above 0 move.
// Both grow functions therefore copy entry by entry, and an index must not be kept across a call
// that may grow the array.
uint32_t gles_texture_image_index(const gles_texture_instance *instance, uint32_t level, uint32_t face,
                                  uint32_t layer)
{
    return face + instance->faces * (level + instance->levels * layer);
}

/* ---- The shared record ---- */

static void glesp_texture_destroy(cutils_refcount *ref)
{
    // Runs when the last reference to the shared record goes. Each image gives up what it holds
    // before its record returns to the pool, and the base is terminated before the memory that
    // contains it is freed.
    gles_texture *t = CUTILS_CONTAINER_OF(ref, gles_texture, base.ref);
    gles_texture_share_state *s = &t->share_group->textures;
    const uint32_t n = (uint32_t)t->levels * t->layers * t->faces;
    for (uint32_t i = 0; i < n; ++i) {
        if (t->images[i]) {
            gles_image_release(t->images[i]);
            cmem_pool_free(t->images[i]);
        }
    }
    cmem_heap_free(t->images);
    if (t->buffer)
        gles_object_release(t->buffer);
    gles_shared_object_term(&t->base);
    cmem_pool_free(t);
    ZUNO_UNUSED(s);
}

// Returns null if the pool, the base object or the image array cannot be had, after undoing the
// earlier steps. No GL error is recorded here, so that is left to the caller.
gles_texture *gles_texture_create(gles_context *ctx, uint32_t target, uint32_t name)
{
    gles_share_group *group = ctx->share_group;
    gles_texture *t = static_cast<gles_texture *>(cmem_pool_alloc(&group->textures.texture_pool));
    if (!t)
        return nullptr;
    memset(t, 0, sizeof(*t));
    if (!gles_shared_object_init(&t->base, name, glesp_texture_destroy)) {
        cmem_pool_free(t);
        return nullptr;
    }
    t->share_group = group;
    // The face count has to be set before gles_texture_grow below, which sizes the image array
    // from it.
    t->faces = glesp_target_faces[target];
    t->target = target;
    t->layers = 1;
    t->astc_precision = GL_RGBA16F;
    // The record was cleared, so it has zero levels and no array; this call makes level 0 of layer
    // 0, one entry for a 2D texture and six for a cube map. From here on the array exists, which
    // the destroy callback relies on.
    if (!gles_texture_grow(t, 0, 0)) {
        gles_shared_object_term(&t->base);
        cmem_pool_free(t);
        return nullptr;
    }
    for (uint32_t i = 0; i < 4; ++i)
        t->swizzle[i] = i;
    t->max_level = 1000;
    t->min_lod = -1000.0f;
    t->max_lod = 1000.0f;
    t->max_anisotropy = 1.0f;
    t->constant_one = 1;
    uint32_t flags = GLES_TEXTURE_FIXED_LOCATIONS;
    gles_sampler_default_descriptor(t->sampler);
    // Passed by address to the minification setter and then on to the LOD range, so the filter has
    // to be chosen before the range is set. The mipmapped targets skip the setter and keep the 1.
    int mipmap = 1;
    // External images have no mipmaps and may not repeat, so GL gives them linear filtering and
    // clamping to the edge as defaults, unlike the other targets.
    if (target == GLES_TEXTURE_EXTERNAL) {
        flags |= GLES_TEXTURE_LINEAR;
        t->external_layout = 2;
        gles_sampler_set_min_filter(t->sampler, nullptr, GL_LINEAR, &mipmap);
        for (uint32_t c = 0; c < 3; ++c)
            gles_sampler_set_wrap(t->sampler, nullptr, c, GL_CLAMP_TO_EDGE);
    } else if (target != GLES_TEXTURE_2D_MS && target != GLES_TEXTURE_2D_MS_ARRAY && target != GLES_TEXTURE_BUFFER) {
        flags |= GLES_TEXTURE_LINEAR | GLES_TEXTURE_MIPMAP_FILTER;
    } else {
        gles_sampler_set_min_filter(t->sampler, nullptr, GL_NEAREST, &mipmap);
        gles_sampler_set_mag_filter(t->sampler, nullptr, GL_NEAREST);
    }
    gles_sampler_set_lod_range(t->sampler, nullptr, mipmap, t->min_lod, t->max_lod);
    t->base.flags |= flags;
    return t;
}

int gles_texture_grow(gles_texture *t, uint32_t level, uint32_t layer)
{
    // For a cube array the layer argument counts layer-faces: layer 13 needs 13 / 6 + 1 = 3 cubes.
    // For other targets layer 13 needs 14 layers. The two maxima that follow mean the array can
    // grow but does not shrink.
    const uint32_t needed = t->target == GLES_TEXTURE_CUBE_ARRAY ? layer / 6 + 1 : layer + 1;
    const uint32_t layers = needed > t->layers ? needed : t->layers;
    const uint32_t levels = level + 1 > t->levels ? level + 1 : t->levels;
    if (t->images && layers == t->layers && levels == t->levels)
        return 1;
    // The counts are stored in 8 and 16 bits below; larger values would be cut off by the casts
    // and no longer match the array.
    if (levels > 255 || layers > 0xFFFF)
        return 0;
    const size_t n = (size_t)layers * levels * t->faces;
    gles_image **images = static_cast<gles_image **>(cmem_heap_alloc(&t->share_group->textures.heap, n * sizeof(*images)));
    if (!images)
        return 0;
    memset(images, 0, n * sizeof(*images));
    // Entries are moved one at a time because the stride changes with the level count. With one
    // face and growth from 2 to 3 levels, layer 1 level 0 moves from index 2 to index 3.
    for (uint32_t y = 0; y < t->layers && t->images; ++y)
        for (uint32_t l = 0; l < t->levels; ++l)
            for (uint32_t f = 0; f < t->faces; ++f)
                images[f + t->faces * (l + levels * y)] = t->images[f + t->faces * (l + t->levels * y)];
    cmem_heap_free(t->images);
    t->images = images;
    t->layers = (uint16_t)layers;
    t->levels = (uint8_t)levels;
    // The instances still have arrays of the old size. Moving the version makes each of them see a
    // difference and extend its own array in its next sync; gles_texture_make_writable depends on
    // this right after it grows the texture.
    __atomic_add_fetch(&t->base.version, 1, __ATOMIC_ACQ_REL);
    return 1;
}

// The index must lie inside the array, so gles_texture_grow comes first, and the slot should be
// empty because the new record simply takes its place. The version does not move here; the caller
// reports the change through gles_texture_end_write.
gles_image *gles_texture_image_create(gles_texture *t, uint32_t index)
{
    gles_image *image = static_cast<gles_image *>(cmem_pool_alloc(&t->share_group->textures.image_pool));
    if (!image)
        return nullptr;
    memset(image, 0, sizeof(*image));
    t->images[index] = image;
    return image;
}

void gles_texture_set_image_job(gles_texture *t, uint32_t index, cmar_event *job)
{
    if (t->images[index])
        gles_image_set_last_job(t->images[index], job);
}

/* ---- Instances ---- */

static void glesp_texture_instance_destroy(gles_texture_instance *instance)
{
    // Also takes down an instance whose first sync failed, hence the test for a null image array.
    // The images go before the level trackers, and those before the instance's tracker, so that
    // children leave the tracker tree ahead of their parents.
    gles_context *ctx = instance->base.ctx;
    const uint32_t n = (uint32_t)instance->levels * instance->layers * instance->faces;
    for (uint32_t i = 0; i < n && instance->images; ++i) {
        if (instance->images[i]) {
            gles_image_instance_term(instance->images[i]);
            cmem_pool_free(instance->images[i]);
        }
    }
    cmem_heap_free(instance->images);
    glesp_free_level_trackers(ctx, instance->level_trackers, instance->levels);
    gles_texture_drop_descriptors(instance, 1);
    if (instance->storage)
        cobj_surface_template_release(instance->storage);
    cdeps_tracker_detach(&instance->tracker);
    cmem_pool_free(instance);
}

// The release path of the last reference. It passes the mutex of the share group's texture names
// to the base, so the last reference must not be dropped by a caller that already holds that
// mutex.
static void glesp_texture_instance_free(cutils_refcount *ref)
{
    gles_texture_instance *instance = CUTILS_CONTAINER_OF(ref, gles_texture_instance, base.ref);
    gles_texture *t = gles_texture_of(instance);
    if (t)
        gles_object_instance_term(&instance->base, &t->share_group->textures.names.mutex);
    glesp_texture_instance_destroy(instance);
}

gles_texture_instance *gles_texture_instance_create(gles_context *ctx, gles_texture *t)
{
    gles_texture_instance *instance =
        static_cast<gles_texture_instance *>(cmem_pool_alloc(&ctx->textures.instance_pool));
    if (!instance) {
        gles_set_error_from_result(ctx, 2);
        return nullptr;
    }
    memset(instance, 0, sizeof(*instance));
    instance->target = t->target;
    instance->layers = 1;
    instance->faces = glesp_target_faces[t->target];
    instance->astc_precision = GL_RGBA16F;
    int status = cdeps_tracker_init(&instance->tracker, ctx->cctx);
    if (status != 0) {
        cmem_pool_free(instance);
        gles_set_error_from_result(ctx, status);
        return nullptr;
    }
    // The instance has to be linked to its shared record before the sync, which finds the record
    // through it. The failure path below undoes this by hand: it unlinks the instance and gives
    // back the reference to the shared record.
    gles_object_instance_init(&instance->base, ctx, &t->base, glesp_texture_instance_free);
    if (!gles_texture_instance_sync(instance)) {
        /* Nothing else holds it: unlink and free without the release path,
         * which would take the namespace mutex the caller holds. */
        cutils_dlist_remove(&t->base.instances, &instance->base.link);
        instance->base.object = nullptr;
        gles_object_release(&t->base);
        glesp_texture_instance_destroy(instance);
        return nullptr;
    }
    return instance;
}

// Returns null with the slot unchanged if memory or the initialisation fails. The level trackers
// must already cover the image's level, as they do after glesp_instance_grow, for the image to
// hang under its level and not directly under the instance.
gles_image_instance *gles_texture_instance_image_create(gles_texture_instance *instance, uint32_t index)
{
    gles_context *ctx = instance->base.ctx;
    gles_image_instance *image = static_cast<gles_image_instance *>(cmem_pool_alloc(&ctx->textures.image_pool));
    if (!image)
        return nullptr;
    if (gles_image_instance_init(ctx, image) != 0) {
        cmem_pool_free(image);
        return nullptr;
    }
    cdeps_tracker_add_child(glesp_image_parent_tracker(instance, index), &image->own_tracker);
    instance->images[index] = image;
    return image;
}

// Passes on the change bits of the backing. The cached framebuffer attachments describe the
// previous backing, so they are invalidated whenever it changed.
uint32_t gles_texture_image_refresh(gles_image_instance *image, gles_image *shared)
{
    const uint32_t changed = gles_image_set_backing(image, shared);
    if (changed)
        gles_attachment_list_invalidate(&image->fb.attachments);
    return changed;
}

/* Makes the instance's array cover the shared dimensions. 1, or 0 with
 * nothing changed. */
static int glesp_instance_grow(gles_texture_instance *instance, gles_texture *t)
{
    gles_context *ctx = instance->base.ctx;
    const uint32_t L = t->levels, F = t->faces, Y = t->layers;
    const uint32_t n = L * F * Y;
    // The shared dimensions do not shrink and the face count is fixed by the target, so a smaller
    // product means that levels or layers were added.
    const int grow = (uint32_t)instance->levels * instance->faces * instance->layers < n || !instance->images;
    cdeps_tracker **levels = nullptr;
    // Level trackers depend on the number of levels alone. New layers without new levels keep the
    // present array, and their images hang under the existing trackers.
    if (L > instance->levels && glesp_target_layered(t->target)) {
        levels = static_cast<cdeps_tracker **>(cmem_heap_alloc(ctx->heap, L * sizeof(*levels)));
        if (!levels)
            return 0;
        memset(levels, 0, L * sizeof(*levels));
        for (uint32_t l = 0; l < L; ++l) {
            // Trackers of known levels are carried over by pointer, not remade, because the
            // trackers of existing images already hang under them. On failure only those from
            // instance->levels upwards are freed, since the lower ones still belong to the old
            // array.
            if (l < instance->levels && instance->level_trackers) {
                levels[l] = instance->level_trackers[l];
                continue;
            }
            levels[l] = static_cast<cdeps_tracker *>(cmem_heap_alloc(ctx->heap, sizeof(cdeps_tracker)));
            if (!levels[l] || cdeps_tracker_init(levels[l], ctx->cctx) != 0) {
                cmem_heap_free(levels[l]);
                levels[l] = nullptr;
                for (uint32_t k = instance->levels; k < l; ++k) {
                    cdeps_tracker_detach(levels[k]);
                    cmem_heap_free(levels[k]);
                }
                cmem_heap_free(levels);
                return 0;
            }
            cdeps_tracker_add_child(&instance->tracker, levels[l]);
        }
    }
    if (grow) {
        gles_image_instance **images =
            static_cast<gles_image_instance **>(cmem_heap_alloc(ctx->heap, (size_t)n * sizeof(*images)));
        cobj_surface_template *storage = nullptr;
        // The storage starts as a 1x1x1 surface in the default format. The real format, size,
        // layer count and level range are set from the base image by
        // gles_texture_check_completeness. The image array and the storage are both obtained
        // before the instance is touched, so a failure leaves it usable.
        const cobj_extent3 extent = { 1, 1, 1 };
        if (!images || cobj_surface_template_create_mipmapped(&storage, ctx->cctx, glesp_target_kind[t->target], &extent,
                                                              gles_format_default_word(), L, Y) != 0) {
            cmem_heap_free(images);
            if (levels) {
                for (uint32_t k = instance->levels; k < L; ++k) {
                    cdeps_tracker_detach(levels[k]);
                    cmem_heap_free(levels[k]);
                }
                cmem_heap_free(levels);
            }
            return 0;
        }
        memset(images, 0, (size_t)n * sizeof(*images));
        for (uint32_t y = 0; y < instance->layers && instance->images; ++y)
            for (uint32_t l = 0; l < instance->levels; ++l)
                for (uint32_t f = 0; f < instance->faces; ++f)
                    images[f + F * (l + L * y)] = instance->images[f + F * (l + instance->levels * y)];
        cmem_heap_free(instance->images);
        instance->images = images;
        if (instance->storage)
            cobj_surface_template_release(instance->storage);
        instance->storage = storage;
        cobj_surface_template_set_component_mapping(storage, t->swizzle);
        // The swizzle goes into the new storage and the instance's copy together, so the
        // comparison in gles_texture_instance_sync finds them equal and does not apply it again.
        // The descriptors were made from the old storage and have to go with it.
        memcpy(instance->swizzle, t->swizzle, sizeof(instance->swizzle));
        gles_texture_drop_descriptors(instance, 1);
    }
    // Just the old pointer array is freed; the trackers it listed now belong to the new one.
    if (levels) {
        cmem_heap_free(instance->level_trackers);
        instance->level_trackers = levels;
    }
    // The dimensions change last because the copy loops and the failure paths above still need the
    // old values.
    if (grow || levels) {
        instance->levels = (uint8_t)L;
        instance->layers = (uint16_t)Y;
        instance->faces = (uint8_t)F;
    }
    return 1;
}

// Brings the instance in step with the shared record and returns 1, or 0 if memory ran out.
// Callers working on a texture that other contexts can reach hold its mutex, because the shared
// fields are read here one after another.
int gles_texture_instance_sync(gles_texture_instance *instance)
{
    gles_texture *t = gles_texture_of(instance);
    if (!glesp_instance_grow(instance, t))
        return 0;
    // The low three bits belong to the instance and the rest are copied from the shared record.
    // With shared flags 0x25 and instance flags 0x12 the result is 0x20 | 0x02 = 0x22.
    instance->flags = (glesp_flags(t) & ~0x7u) | (instance->flags & 0x7u);
    if (memcmp(instance->swizzle, t->swizzle, sizeof(t->swizzle)) != 0) {
        memcpy(instance->swizzle, t->swizzle, sizeof(t->swizzle));
        cobj_surface_template_set_component_mapping(instance->storage, t->swizzle);
        gles_texture_drop_descriptors(instance, 1);
    }
    // Storage slots are numbered from the base level, so a new range can put every image in a
    // different slot. The mark makes the next completeness check that finds a base image fill the
    // slots again.
    if (instance->base_level != t->base_level || instance->max_level != t->max_level)
        instance->parameters_changed = 1;
    instance->base_level = t->base_level;
    instance->max_level = t->max_level;
    memcpy(instance->border_color, t->border_color, sizeof(t->border_color));
    memcpy(instance->crop, t->crop, sizeof(t->crop));
    /* What the storage shows of an EGL image with a crop rectangle. */
    if (instance->storage) {
        const cobj_crop egl = { t->egl_crop[0], t->egl_crop[1], 0, t->egl_crop[2], t->egl_crop[3], 1 };
        if (cobj_surface_template_set_crop(instance->storage, (glesp_flags(t) & GLES_TEXTURE_EGL_CROP) != 0, &egl))
            gles_texture_drop_descriptors(instance, 1);
    }
    instance->astc_precision = t->astc_precision;
    instance->min_lod = t->min_lod;
    instance->max_lod = t->max_lod;
    instance->max_anisotropy = t->max_anisotropy;
    cstate_sampler_record *record = cstate_sampler_state_map(&instance->sampler);
    // Either difference counts, the descriptor words or the compare state, and the unmap is told
    // whether there was one. An unchanged sampler is thus not reported as new.
    int record_changed = memcmp(record->descriptor, t->sampler, sizeof(t->sampler)) != 0;
    memcpy(record->descriptor, t->sampler, sizeof(t->sampler));
    record_changed |= cstate_sampler_set_compare(record, t->srgb_skip);
    cstate_sampler_state_unmap(record, record_changed);

    const uint32_t n = (uint32_t)t->levels * t->layers * t->faces;
    uint32_t changes = 0;
    int missing = 0;
    for (uint32_t i = 0; i < n; ++i) {
        gles_image *shared = t->images[i];
        // Shared slots may be empty, as nothing has defined that image yet. Images defined by
        // another context get their instance here, on first sight.
        if (!shared)
            continue;
        gles_image_instance *image = instance->images[i];
        if (!image && !(image = gles_texture_instance_image_create(instance, i))) {
            // One failed image does not stop the loop, so the others still become current. The
            // result is then 0 and the version stays behind, which makes the next validation try
            // again.
            missing = 1;
            continue;
        }
        const uint32_t changed = gles_texture_image_refresh(image, shared);
        changes |= changed;
        /* Another context's storage call chose the sample locations. */
        image->fb.fixed_locations = (instance->flags & GLES_TEXTURE_FIXED_LOCATIONS) ? 1u : 0u;
        if (changed && !(image->fb.tmpl && cobj_surface_template_get_flag(image->fb.tmpl)))
            cdeps_tracker_reset_tree(&image->own_tracker);
        // Done even for an image that did not change, because glesp_instance_grow may just have
        // replaced the storage with a new one that has none of the images in it.
        gles_texture_storage_update_slot(instance, i);
    }
    if (changes)
        gles_texture_drop_descriptors(instance, 1);
    if (missing)
        return 0;
    // Set last and only on full success: equal versions are the promise that nothing is left to
    // copy.
    instance->base.version = glesp_shared_version(t);
    return 1;
}

// The usual case costs two atomic loads and no lock. A texture with the EGL image flag syncs on
// each call, whatever its version says.
int gles_texture_instance_validate(gles_texture_instance *instance)
{
    gles_texture *t = gles_texture_of(instance);
    if (!(glesp_flags(t) & GLES_TEXTURE_EGL_IMAGE) && instance->base.version == glesp_shared_version(t))
        return 1;
    glesp_lock(t);
    const int result = gles_texture_instance_sync(instance);
    glesp_unlock(t);
    return result;
}

// Gives the highest layer with a stored image in the levels first to last, plus one, looking at
// face 0 alone. Gaps count: with images in layers 0 and 4 the result is 5. With nothing stored it
// is 1, so a surface never gets zero layers. For a cube array the unit is a whole cube.
uint32_t gles_texture_count_layers(gles_texture_instance *instance, uint32_t first, uint32_t last)
{
    uint32_t top = 0;
    const uint32_t end = last < (uint32_t)instance->levels - 1 ? last : (uint32_t)instance->levels - 1;
    for (uint32_t y = 0; y < instance->layers; ++y)
        for (uint32_t l = first; l <= end; ++l) {
            gles_image_instance *image = instance->images[gles_texture_image_index(instance, l, 0, y)];
            if (image && image->fb.tmpl && y + 1 > top)
                top = y + 1;
        }
    return top ? top : 1;
}

/* ---- Write protocol ---- */

static int glesp_flush_if_attached(gles_texture_instance *instance)
{
    // Draws already recorded into this texture must reach it before its image is replaced.
    // Framebuffer 0 is the window's and cannot have a texture attached, so it is passed over.
    gles_context *ctx = instance->base.ctx;
    gles_framebuffer *fb = ctx->fb.draw;
    if (fb && fb->name != 0 && gles_fb_uses_object(fb, instance))
        return gles_fb_flush(fb, 1, 0);
    return 0;
}

// On 0 the texture mutex is held, and the caller must end with gles_texture_end_write even if its
// own work fails. On any other result the mutex is free and gles_texture_result_to_error turns the
// code into a GL error: 3 for an immutable texture, 2 for lack of memory.
int gles_texture_make_writable(gles_texture_instance *instance, uint32_t level, uint32_t layer)
{
    // The flush comes before the lock because framebuffer callbacks in this file, such as
    // glesp_fb_publish, take the same mutex themselves.
    int status = glesp_flush_if_attached(instance);
    if (status != 0)
        return status;
    gles_texture *t = gles_texture_of(instance);
    glesp_lock(t);
    if (glesp_flags(t) & GLES_TEXTURE_IMMUTABLE) {
        glesp_unlock(t);
        return 3;
    }
    if (!gles_texture_grow(t, level, layer)) {
        glesp_unlock(t);
        return 2;
    }
    // Growing moved the version, so this test also catches an instance whose array is now too
    // small. After it, the instance covers the requested level and layer.
    if (((glesp_flags(t) & GLES_TEXTURE_EGL_IMAGE) || instance->base.version != t->base.version) &&
        !gles_texture_instance_sync(instance)) {
        glesp_unlock(t);
        return 2;
    }
    return 0;
}

// The variant for changes that define no new level or layer: it neither grows the array nor
// refuses immutable textures, whose contents may still be written. The rule about the held mutex
// is the same as in gles_texture_make_writable.
int gles_texture_make_writable_base(gles_texture_instance *instance)
{
    int status = glesp_flush_if_attached(instance);
    if (status != 0)
        return status;
    gles_texture *t = gles_texture_of(instance);
    glesp_lock(t);
    if (((glesp_flags(t) & GLES_TEXTURE_EGL_IMAGE) || instance->base.version != t->base.version) &&
        !gles_texture_instance_sync(instance)) {
        glesp_unlock(t);
        return 2;
    }
    return 0;
}

// Closes a successful make_writable call. With changed at zero the version stays, so the other
// contexts are not made to sync for nothing.
void gles_texture_end_write(gles_texture_instance *instance, uint32_t changed)
{
    gles_texture *t = gles_texture_of(instance);
    if (changed)
        glesp_publish(instance);
    glesp_unlock(t);
    /* EGL takes its own locks: it learns of an ended surface binding only
     * after the storage mutex is free. */
    gles_texture_context_state *s = &instance->base.ctx->textures;
    if (s->egl_release_pending) {
        // Cleared before the call, so a write that ends during the release does not start the same
        // release again.
        s->egl_release_pending = 0;
        eglp_release_tex_image_for_texture(s->pending_egl_release, instance->base.ctx->share_group);
    }
}

// For failures only: every code other than 1 and 3 is reported as lack of CPU memory, and that
// would include 0.
void gles_texture_result_to_error(gles_context *ctx, int result)
{
    if (result == 1)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
    else if (result == 3)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_IMMUTABLE);
    else
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

/* ---- Storage and descriptors ---- */

int gles_texture_storage_update_slot(gles_texture_instance *instance, uint32_t index)
{
    // A result of 0 means that no slot changed; an unusable base level, an empty image slot and a
    // level below the base all end that way.
    if (!instance->storage || instance->base_level < 0 || (uint32_t)instance->base_level >= instance->levels)
        return 0;
    gles_image_instance *image = instance->images[index];
    if (!image)
        return 0;
    uint32_t level, face, layer;
    gles_texture_index_split(instance, index, &level, &face, &layer);
    if (level < (uint32_t)instance->base_level)
        return 0;
    // The base level becomes level 0 of the storage, while the layer stride keeps the full level
    // count. With one face, 5 levels and base level 2, level 3 of layer 1 has image index 8 and
    // goes to slot (3 - 2) + 5 * 1 = 6.
    const uint64_t slot = face + (uint64_t)instance->faces * ((level - instance->base_level) +
                                                              (uint64_t)instance->levels * layer);
    cobj_surface_template *source = image->fb.tmpl;
    if ((instance->flags & GLES_TEXTURE_STENCIL_MODE) && image->fb.stencil_template)
        source = image->fb.stencil_template;
    return cobj_surface_template_update_slot(instance->storage, slot, source);
}

void gles_texture_storage_publish_slot(gles_texture_instance *instance, uint32_t index)
{
    // Takes the mutex itself further down, so it must not be called between make_writable and
    // end_write. An unchanged slot ends the call here, without a new version and without
    // rebuilding descriptors.
    if (!gles_texture_storage_update_slot(instance, index))
        return;
    gles_texture *t = gles_texture_of(instance);
    glesp_lock(t);
    glesp_publish(instance);
    glesp_unlock(t);
    // With 0 the completeness verdict is kept: the descriptors are rebuilt, but the levels are not
    // examined again.
    gles_texture_drop_descriptors(instance, 0);
}

uint32_t gles_texture_check_completeness(gles_texture_instance *instance)
{
    // The verdict is cached in the instance's flags until gles_texture_drop_descriptors is called
    // with reset set. Besides the verdict, a fresh check leaves the storage set up with the
    // format, size, layers and level range that gles_texture_build_descriptors then uses.
    uint32_t state = instance->flags & GLES_TEXTURE_COMPLETENESS;
    if (state != GLES_COMPLETENESS_UNKNOWN)
        return state;
    const int immutable = (instance->flags & GLES_TEXTURE_IMMUTABLE) != 0;
    int32_t base = instance->base_level, top = instance->max_level;
    const uint8_t storage_levels = gles_texture_of(instance)->immutable_levels;
    const int32_t levels = immutable && storage_levels && storage_levels < instance->levels ? storage_levels
                                                                                             : instance->levels;
    // GL clamps the level range of an immutable texture into the levels it has. With 4 levels, a
    // base of 6 and a maximum of 1000 both become 3. A mutable texture is not clamped: a base
    // outside its levels finds no first image and is incomplete.
    if (immutable) {
        base = base < levels - 1 ? base : levels - 1;
        top = top < levels - 1 ? top : levels - 1;
        top = top > base ? top : base;
    }
    state = GLES_INCOMPLETE;
    gles_image_instance *first = base >= 0 && base < levels ? instance->images[gles_texture_image_index(instance, (uint32_t)base, 0, 0)] : nullptr;
    cobj_surface_template *surface = nullptr;
    if (first && instance->storage) {
        surface = first->fb.tmpl;
        if ((instance->flags & GLES_TEXTURE_STENCIL_MODE) && first->fb.stencil_template) {
            surface = first->fb.stencil_template;
            // The slots may still show the depth or colour templates; marking them changed makes
            // the loop below fill them again, and gles_texture_storage_update_slot then picks the
            // stencil template.
            instance->parameters_changed = 1;
        }
    }
    if (surface) {
        const gles_format_index format = first->fb.format;
        cobj_pixel_format view = gles_format_get_view_word(format, cobj_surface_template_get_format(surface),
                                                           surface != first->fb.tmpl, instance->astc_precision);
        if (view == 0)
            view = cobj_surface_template_get_format(surface);
        cobj_extent3 extent;
        cobj_surface_template_get_dimensions(surface, &extent.width, &extent.height, &extent.depth);
        // Only a 3D texture gets smaller in depth from level to level, so the depth is left out
        // for the others and cannot lengthen their chain.
        const cobj_extent3 level_extent = { extent.width, extent.height,
                                            instance->target == GLES_TEXTURE_3D ? extent.depth : 0 };
        const int32_t chain = (int32_t)cobj_extent3_level_count(&level_extent);
        // Levels past the end of the chain are not required. If the base size allows 7 levels and
        // the base level is 2, a maximum of 1000 becomes 2 + 7 - 1 = 8.
        if (top > base + chain - 1)
            top = base + chain - 1;
        if (instance->parameters_changed) {
            // At this point top may still lie beyond the array, since a mutable texture can ask
            // for more levels than it has, so the refill stops at the last existing level.
            const int32_t end = top < levels - 1 ? top : levels - 1;
            for (int32_t l = base; l <= end; ++l)
                for (uint32_t y = 0; y < instance->layers; ++y)
                    for (uint32_t f = 0; f < instance->faces; ++f)
                        gles_texture_storage_update_slot(instance, gles_texture_image_index(instance, (uint32_t)l, f, y));
            instance->parameters_changed = 0;
        }
        if (gles_format_flags(format) & GLES_FORMAT_FLAG_NOT_FILTERABLE)
            instance->flags &= ~GLES_TEXTURE_FILTERABLE;
        else
            instance->flags |= GLES_TEXTURE_FILTERABLE;
        cobj_surface_template *s = instance->storage;
        cobj_surface_template_set_format(s, view);
        const int layered = instance->target != GLES_TEXTURE_3D && glesp_target_layered(instance->target) &&
                            instance->target != GLES_TEXTURE_CUBE;
        cobj_surface_template_set_layer_count(
            s, layered ? gles_texture_count_layers(instance, (uint32_t)base, (uint32_t)top) : 1);
        cobj_surface_template_set_dimensions(s, &extent);
        cobj_surface_template_set_component_mapping(s, instance->swizzle);
        // The range is given in 1/256 of a level, so three levels give 2 * 256 = 512. The test of
        // top against levels also protects the loop below, which indexes the array up to top, and
        // a maximum below the base fails here and falls back to the base level.
        if (top >= base && top < levels &&
            cobj_surface_template_set_level_range(s, 0, (uint16_t)((top - base) * 256)) >= 0 &&
            cobj_surface_template_check_complete(s) == 0) {
            state = GLES_COMPLETE_MIPMAP;
            // The levels of an immutable texture were all specified together with one format, so
            // comparing them one by one is needed for mutable textures only.
            if (!immutable) {
                for (int32_t l = base; l <= top && state == GLES_COMPLETE_MIPMAP; ++l)
                    for (uint32_t y = 0; y < instance->layers && state == GLES_COMPLETE_MIPMAP; ++y)
                        for (uint32_t f = 0; f < instance->faces; ++f) {
                            gles_image_instance *image =
                                instance->images[gles_texture_image_index(instance, (uint32_t)l, f, y)];
                            if (!image || !image->fb.tmpl) {
                                // The array may have more layers than were stored, so a gap in a
                                // higher layer of an array texture is accepted. Layer 0 must be
                                // there in every level of the range.
                                if (y == 0 || !layered)
                                    state = GLES_INCOMPLETE;
                                continue;
                            }
                            const bool same = format <= GLES_FORMAT_LAST_ROW
                                                  ? image->fb.format == format
                                                  : cobj_format_is_copy_compatible(image->fb.pixel_format,
                                                                                   first->fb.pixel_format, nullptr);
                            if (!same) {
                                state = GLES_INCOMPLETE;
                                // Leaves the face loop alone; the two outer loops stop through
                                // their own test of the state.
                                break;
                            }
                        }
            }
        }
        // Without a full chain the base level may still serve filters that use no mipmaps. The
        // storage is cut to that one level, its layers are counted from that level alone, and the
        // check is repeated.
        if (state != GLES_COMPLETE_MIPMAP) {
            if (layered)
                cobj_surface_template_set_layer_count(s, gles_texture_count_layers(instance, (uint32_t)base, (uint32_t)base));
            cobj_surface_template_set_level_range(s, 0, 0);
            state = cobj_surface_template_check_complete(s) == 0 ? GLES_COMPLETE_BASE : GLES_INCOMPLETE;
        }
    }
    instance->flags = (instance->flags & ~GLES_TEXTURE_COMPLETENESS) | state;
    return state;
}

/* A descriptor as the draw state takes it: the surface's prebuilt
 * descriptor words in a reference-counted record that keeps the surface. */
struct glesp_texture_record {
    // CUTILS_CONTAINER_OF gets from this member back to the whole structure, in the destroy
    // callback and in gles_texture_record_surface. Only records made by gles_texture_record_new
    // may therefore be passed to the latter.
    cstate_texture_record record;
    cobj_surface_instance *surface; /* one reference */
};

static void glesp_texture_record_destroy(cutils_refcount *ref)
{
    glesp_texture_record *r = CUTILS_CONTAINER_OF(ref, glesp_texture_record, record.ref);
    cobj_surface_instance_release(r->surface);
    cmem_heap_free(r);
}

cstate_texture_record *gles_texture_record_new(gles_context *ctx, cobj_surface_instance *surface)
{
    glesp_texture_record *r = static_cast<glesp_texture_record *>(cmem_heap_alloc(ctx->heap, sizeof(*r)));
    if (!r)
        return nullptr;
    memset(r, 0, sizeof(*r));
    cutils_refcount_init(&r->record.ref, glesp_texture_record_destroy);
    static_assert(sizeof(r->record.descriptor) == sizeof(cobj_texture_header), "texture descriptor words");
    // The words come from the header of a composite instance, so the surface must be of that kind.
    // They are a copy: the record goes on describing the surface as it was at this moment.
    memcpy(r->record.descriptor, &reinterpret_cast<cobj_composite_instance *>(surface)->header,
           sizeof(r->record.descriptor));
    r->record.format = surface->format;
    // The record takes a reference of its own; the caller's stays with the caller and must still
    // be released.
    cobj_surface_instance_retain(surface);
    r->surface = surface;
    return &r->record;
}

// The surface is borrowed: it lives as long as the record does, and a caller that needs it longer
// must retain it.
cobj_surface_instance *gles_texture_record_surface(const cstate_texture_record *record)
{
    return CUTILS_CONTAINER_OF(const_cast<cstate_texture_record *>(record), glesp_texture_record, record)->surface;
}

void gles_texture_record_release(cstate_texture_record *record)
{
    if (record)
        cutils_refcount_release(&record->ref);
}

static void glesp_release_descriptors(gles_texture_instance *instance)
{
    // The context is told even when no descriptors are held, because the caller has changed
    // something they would be made from.
    gles_texture_selection_changed(instance->base.ctx);
    // The two surfaces and two records are set together in gles_texture_build_descriptors, so
    // testing the first one covers all four.
    if (instance->descriptor) {
        cobj_surface_instance_release(instance->descriptor);
        cobj_surface_instance_release(instance->descriptor_mip);
        instance->descriptor = instance->descriptor_mip = nullptr;
        gles_texture_record_release(instance->records[0]);
        gles_texture_record_release(instance->records[1]);
        instance->records[0] = instance->records[1] = nullptr;
    }
}

int gles_texture_build_descriptors(gles_texture_instance *instance)
{
    gles_context *ctx = instance->base.ctx;
    const uint32_t state = gles_texture_check_completeness(instance);
    cobj_surface_instance *dummy = ctx->cctx->gles.default_textures[instance->target];
    // The plain descriptor serves filters without mipmaps, the other one mipmapped filters. An
    // incomplete texture uses the default texture for both, one complete in its base level uses
    // its storage for the first only, and one with a full chain uses its storage for both.
    cobj_surface_instance *plain = dummy, *mip = dummy;
    cobj_surface_instance *storage = nullptr;
    if (state != GLES_INCOMPLETE) {
        storage = cobj_surface_template_get_or_create_instance(instance->storage);
        if (!storage)
            return 2;
        plain = storage;
        if (state == GLES_COMPLETE_MIPMAP)
            mip = storage;
    }
    // The new records are made before the old ones are let go, so when memory runs out the
    // instance keeps the descriptors it had.
    cstate_texture_record *records[2] = { gles_texture_record_new(ctx, plain), nullptr };
    if (records[0])
        records[1] = mip == plain ? records[0] : gles_texture_record_new(ctx, mip);
    if (!records[1]) {
        gles_texture_record_release(records[0]);
        cobj_surface_instance_release(storage);
        return 2;
    }
    // When both entries are the same record it needs a second reference, because
    // glesp_release_descriptors releases the two entries separately. The surfaces follow the same
    // rule: each pointer has its own reference.
    if (records[1] == records[0])
        cutils_refcount_retain(&records[0]->ref);
    cobj_surface_instance_retain(plain);
    cobj_surface_instance_retain(mip);
    cobj_surface_instance_release(storage);
    /* The layered views show the images, not the descriptors: they stay. */
    glesp_release_descriptors(instance);
    instance->descriptor = plain;
    instance->descriptor_mip = mip;
    instance->records[0] = records[0];
    instance->records[1] = records[1];
    return 0;
}

// Reset must be set when the completeness verdict may have changed as well, for example after
// images were replaced. The layered views go in either case.
void gles_texture_drop_descriptors(gles_texture_instance *instance, int reset)
{
    glesp_release_descriptors(instance);
    if (reset)
        instance->flags &= ~GLES_TEXTURE_COMPLETENESS;
    gles_texture_release_layered_views(instance);
}

void gles_texture_release_layered_views(gles_texture_instance *instance)
{
    if (!instance->layered_views)
        return;
    for (uint32_t l = 0; l < instance->layered_view_levels; ++l)
        cobj_surface_layered_view_release(instance->layered_views[l]);
    cmem_heap_free(instance->layered_views);
    instance->layered_views = nullptr;
    instance->layered_view_levels = 0;
}

void gles_texture_mark_small(gles_texture_instance *instance, uint32_t index, uint32_t width, uint32_t height,
                             uint32_t depth)
{
    gles_texture *t = gles_texture_of(instance);
    const uint32_t target = instance->target;
    if (depth != 1 || width == 0 || height == 0 ||
        (glesp_flags(t) & (GLES_TEXTURE_EGL_SURFACE | GLES_TEXTURE_PLAIN)) || target == GLES_TEXTURE_EXTERNAL ||
        target == GLES_TEXTURE_3D || target == GLES_TEXTURE_2D_MS || target == GLES_TEXTURE_2D_MS_ARRAY ||
        target == GLES_TEXTURE_BUFFER)
        return;
    uint32_t level, face, layer;
    gles_texture_index_split(instance, index, &level, &face, &layer);
    // The smaller side is scaled back to what it would be at level 0. A 4x8 image at level 1 gives
    // 4 << 1 = 8 and is marked; at level 2 it gives 16, which is over the limit of 15.
    const uint64_t side = (uint64_t)(width < height ? width : height) << level;
    if (side > 15)
        return;
    const uint32_t n = (uint32_t)instance->levels * instance->layers * instance->faces;
    // The mark can be set only before the first image is stored. Once any image has storage, the
    // layout it was made with stands.
    for (uint32_t i = 0; i < n; ++i)
        if (instance->images[i] && instance->images[i]->fb.tmpl)
            return;
    // The shared flag reaches the other contexts in their next sync. This instance sets its own
    // copy at once, since the storage about to be made reads it without another sync.
    glesp_set_shared_flags(t, GLES_TEXTURE_PLAIN);
    instance->flags |= GLES_TEXTURE_PLAIN;
}

int gles_texture_convert_layout(gles_texture_instance *instance, uint32_t, uint32_t)
{
    /* Only a texture all of whose stored images are in the compressed
     * framebuffer layout is moved, and none is: that layout stays switched
     * off (neither the CPU nor the simulated GPU can write or check its
     * encoding), so every texture returns here unchanged. */
    const uint32_t count = (uint32_t)instance->levels * instance->layers * instance->faces;
    if (instance->flags & GLES_TEXTURE_EGL_SUPPLIED)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const gles_image_instance *image = instance->images[i];
        if (image && image->fb.tmpl && !gles_format_is_compressed_layout(image->fb.pixel_format))
            return 0;
    }
    bool stored = false;
    for (uint32_t i = 0; i < count && !stored; ++i)
        stored = instance->images[i] && instance->images[i]->fb.tmpl;
    /* Reallocating into the plain layout would need the copy engine's
     * conversion of that encoding. */
    return stored ? 3 : 0;
}

int gles_texture_prepare_level_rewrite(gles_texture_instance *instance, uint32_t index)
{
    // An index outside the array counts as an image that does not exist, so a caller may ask about
    // a level that has not been defined yet.
    gles_image_instance *image = index < (uint32_t)instance->levels * instance->layers * instance->faces
                                     ? instance->images[index]
                                     : nullptr;
    if (!image || !image->fb.tmpl || !gles_format_is_compressed_layout(image->fb.pixel_format))
        return 0;
    return gles_texture_convert_layout(instance, 1, 0x100F);
}

/* ---- Deletion ---- */

void gles_texture_unbind_everywhere(gles_object_instance *object_instance, gles_context *ctx)
{
    // The cast relies on the base being the first member of the texture instance.
    gles_texture_instance *instance = reinterpret_cast<gles_texture_instance *>(object_instance);
    const uint32_t target = instance->target;
    for (int32_t unit = GLES_TEXTURE_UNITS - 1; unit >= 0; --unit) {
        // One bit per unit, 32 to a word: unit 37 is bit 5 of word 1. Units that do not hold this
        // texture are skipped.
        if (!(instance->bound_units[unit / 32] & (1u << (unit % 32))))
            continue;
        gles_texture_instance *def = ctx->textures.bindings[target][GLES_TEXTURE_DEFAULT_ENTRY];
        // Every unit that falls back to the default texture gets a reference of its own for the
        // new binding.
        cutils_refcount_retain(&def->base.ref);
        gles_texture_bind_unit(ctx, target, (uint32_t)unit, def);
    }
    for (uint32_t u = 0; u < GLES_IMAGE_UNITS; ++u) {
        if (ctx->textures.image_units[u].texture == instance)
            gles_image_unit_set(ctx, u, 0, 0, 0, 0, 0, nullptr);
    }
    gles_fb_detach_object_from_bound(ctx, instance);
}

/* ---- Framebuffer attachments ---- */

int gles_texture_get_image_for_attachment(gles_image_instance **out, gles_texture_instance *instance,
                                          uint32_t level, uint32_t face, uint32_t layer)
{
    *out = nullptr;
    // The first pass looks for the image. If it is missing, an empty one is defined and the second
    // pass finds it, so a level can be attached before it has been given a size.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (level < instance->levels && face < instance->faces && layer < instance->layers) {
            gles_image_instance *image = instance->images[gles_texture_image_index(instance, level, face, layer)];
            if (image) {
                int status = 0;
                if (image->fb.tmpl) {
                    gles_texture *t = gles_texture_of(instance);
                    // The template can be reached from other contexts through the shared image, so
                    // its locking is switched on under the texture mutex.
                    glesp_lock(t);
                    status = cobj_surface_template_enable_locking(image->fb.tmpl);
                    glesp_unlock(t);
                }
                if (status == 0)
                    *out = image;
                return status;
            }
        }
        if (attempt == 1)
            break;
        // gles_texture_grow expects layer-faces for a cube array, and the last face of the cube is
        // passed: cube 2 gives 17, and 17 / 6 + 1 = 3 cubes.
        const uint32_t writable_layer = instance->target == GLES_TEXTURE_CUBE_ARRAY ? layer * 6 + 5 : layer;
        int status = gles_texture_make_writable(instance, level, writable_layer);
        // An immutable texture cannot gain an image. That is no failure here: the result is 0 with
        // a null image, and callers must test both, as glesp_fb_get_image does.
        if (status == 3)
            return 0;
        if (status != 0)
            return status;
        // Worked out after make_writable, because growing may have changed the level count that
        // the index depends on.
        const uint32_t index = face + (uint32_t)instance->faces * (level + (uint32_t)instance->levels * layer);
        uint32_t changed = 0;
        const int defined = gles_texture_define_image(instance, index, 0, 0, 0, 0, 0, 1, 0, GLES_FORMAT_NONE,
                                                      GLES_FORMAT_NONE, 0, nullptr, GLES_SOURCE_CLIENT, nullptr,
                                                      &changed);
        // Comes before the result is tested, so the mutex is released whether or not the image was
        // defined.
        gles_texture_end_write(instance, changed);
        if (!defined)
            return 2;
    }
    return 0;
}

namespace {

/* Face and layer of image n of an attachment: the attachment's own, or for
 * a layered attachment the nth face or layer from there. */
void glesp_attachment_position(const gles_texture_instance *instance, const gles_fb_attachment *a, uint32_t n,
                               uint32_t *face, uint32_t *layer)
{
    *face = a->face;
    *layer = a->layer;
    // A layered cube attachment walks through faces first: image 8 from layer 1 is face 8 % 6 = 2
    // of layer 1 + 8 / 6 = 2. The attachment's own face plays no part then.
    if (a->layered && instance->faces == 6) {
        *face = n % 6;
        *layer += n / 6;
    } else if (a->layered) {
        *layer += n;
    }
}

gles_fb_image *glesp_fb_get_image(void *object, const gles_fb_attachment *a, uint32_t n)
{
    gles_texture_instance *instance = static_cast<gles_texture_instance *>(object);
    // An attachment that is not layered has a single image, so any other number ends the caller's
    // walk.
    if (!a->layered && n != 0)
        return nullptr;
    uint32_t face, layer;
    glesp_attachment_position(instance, a, n, &face, &layer);
    if (instance->target == GLES_TEXTURE_3D) {
        /* A 3D level is one image; its slices are the attachment's layers. */
        layer = 0;
    }
    gles_image_instance *image = nullptr;
    if (gles_texture_get_image_for_attachment(&image, instance, a->level, face, layer) != 0 || !image)
        return nullptr;
    return &image->fb;
}

int glesp_fb_refresh(void *object)
{
    // The two conventions are opposite: validation returns 1 for success, while the framebuffer
    // code expects 0 for success and a result code otherwise.
    return gles_texture_instance_validate(static_cast<gles_texture_instance *>(object)) ? 0 : 2;
}

/* A render into an image in the plain layout needs no record: only a later
 * conversion of the compressed framebuffer layout waits for such jobs, and
 * no image is made in that layout while it is switched off. */
int glesp_fb_note_flush(void *, const gles_fb_attachment *, cmar_event *)
{
    return 0;
}

void glesp_fb_publish(void *object, const gles_fb_attachment *a)
{
    gles_texture_instance *instance = static_cast<gles_texture_instance *>(object);
    // An image count of zero still publishes one image. Each slot is published under its own lock
    // of the texture mutex, so the caller must not hold it.
    const uint32_t count = a->layered ? (a->image_count ? a->image_count : 1) : 1;
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t face, layer;
        glesp_attachment_position(instance, a, n, &face, &layer);
        if (a->level < instance->levels && face < instance->faces && layer < instance->layers)
            gles_texture_storage_publish_slot(instance, gles_texture_image_index(instance, a->level, face, layer));
    }
}

uint32_t glesp_fb_flags(void *)
{
    return 0;
}

#define GLESP_FB_OPS(target) { glesp_fb_get_image, glesp_fb_refresh, glesp_fb_note_flush, glesp_fb_publish, glesp_fb_flags, target }
// Indexed by the internal target, so the entries must stay in that order. The callbacks are the
// same for all targets and the GL name is all that differs.
const gles_fb_object_ops glesp_fb_ops[GLES_TEXTURE_TARGETS] = {
    GLESP_FB_OPS(GL_TEXTURE_2D),
    GLESP_FB_OPS(GL_TEXTURE_CUBE_MAP),
    GLESP_FB_OPS(GL_TEXTURE_EXTERNAL_OES),
    GLESP_FB_OPS(GL_TEXTURE_3D),
    GLESP_FB_OPS(GL_TEXTURE_2D_ARRAY),
    GLESP_FB_OPS(GL_TEXTURE_2D_MULTISAMPLE),
    GLESP_FB_OPS(GL_TEXTURE_2D_MULTISAMPLE_ARRAY),
    GLESP_FB_OPS(GL_TEXTURE_CUBE_MAP_ARRAY),
    GLESP_FB_OPS(GL_TEXTURE_BUFFER),
};
#undef GLESP_FB_OPS

} // namespace

const gles_fb_object_ops *gles_texture_fb_ops(uint32_t target)
{
    return &glesp_fb_ops[target];
}

int gles_texture_is_attached_to_draw_fb(gles_context *ctx, gles_texture_instance *instance, int any_level,
                                        int32_t level)
{
    gles_framebuffer *fb = ctx->fb.draw;
    // An incomplete texture is sampled through the default texture and not its own images, so it
    // cannot clash with the framebuffer.
    if (!fb || gles_texture_check_completeness(instance) == GLES_INCOMPLETE)
        return 0;
    const int32_t levels = instance->levels;
    const int32_t base = instance->base_level < levels - 1 ? instance->base_level : levels - 1;
    // A negative level stands for the base level. With any_level set the argument is ignored and
    // the whole sampled range counts: 5 levels, base 1 and a maximum of 1000 give levels 1 to 4.
    int32_t first = level < 0 ? base : level, last = first;
    if (any_level) {
        const int32_t top = instance->max_level < levels - 1 ? instance->max_level : levels - 1;
        first = base;
        last = top > base ? top : base;
    }
    for (uint32_t p = 0; p < GLES_FB_POINTS; ++p) {
        const gles_fb_attachment &a = fb->points[p];
        const bool colour = p < GLES_FB_POINT_DEPTH;
        // A colour point counts only if its bit is in the framebuffer's attachment mask; the depth
        // point and those after it are compared without that test.
        if (colour && !(fb->attachment_mask & (GLES_FB_BIT_COLOR0 << p)))
            continue;
        if (a.type == GLES_FB_ATTACH_TEXTURE && a.object == instance && (int32_t)a.level >= first &&
            (int32_t)a.level <= last)
            return 1;
    }
    return 0;
}
