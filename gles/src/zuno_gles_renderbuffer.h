/* Renderbuffers: shared objects of a share group with one instance per
 * context that uses them. The object's storage record (one surface, or two
 * for GL_DEPTH32F_STENCIL8) changes only under the object's mutex, and every
 * change of a surface moves the version on; an instance whose version
 * differs takes the record over into its image slot before it is used. The
 * slot is what framebuffer attachments read and list themselves on.
 *
 * Lock order: the renderbuffer namespace mutex, then an object's mutex. The
 * binding, the name cache and the instances belong to their context's
 * thread. */
#ifndef ZUNO_GLES_RENDERBUFFER_H
#define ZUNO_GLES_RENDERBUFFER_H

#include <stdint.h>

#include "gles/src/zuno_gles_names.h"
#include "gles/src/zuno_gles_texture.h"
#include "memory/zuno_cmem.h"

struct gles_context;
struct gles_framebuffer;
struct cmar_event;

/* Kind bits of a renderbuffer's flags (next to GLES_OBJECT_NAME_DELETED). */
enum : uint32_t {
    GLES_RENDERBUFFER_IMPLICIT_RESOLVE = 1u << 0, /* glRenderbufferStorageMultisampleEXT storage */
    GLES_RENDERBUFFER_EGL_SIBLING = 1u << 17,     /* storage shared with an EGL image */
    GLES_RENDERBUFFER_PLAIN = 1u << 18,           /* kept out of the compressed framebuffer layout */
    GLES_RENDERBUFFER_KIND_FLAGS = GLES_RENDERBUFFER_IMPLICIT_RESOLVE | GLES_RENDERBUFFER_EGL_SIBLING |
                                   GLES_RENDERBUFFER_PLAIN,
};

/* The shared object (from the share group's pool). */
struct gles_renderbuffer {
    gles_shared_object base;
    gles_image storage; /* format 0: no storage defined yet */
    gles_share_group *share_group;
};

/* One context's instance (from the context's pool). */
struct gles_renderbuffer_instance {
    gles_object_instance base;
    uint32_t flags; /* the object's kind bits as of `base.version` */
    uint32_t padding;
    gles_image_instance slot;
};

struct gles_renderbuffer_context_state {
    gles_renderbuffer_instance *bound; /* one reference, or null */
    cmem_pool instance_pool;
    uint8_t pool_ready;
    uint8_t padding[7];
    gles_object_cache cache;
};

struct gles_renderbuffer_share_state {
    gles_object_namespace names; /* values are gles_renderbuffer */
    cmem_pool pool;
    uint8_t pool_ready;
    uint8_t padding[7];
};

static inline gles_renderbuffer *gles_renderbuffer_of(const gles_renderbuffer_instance *instance)
{
    return reinterpret_cast<gles_renderbuffer *>(instance->base.object);
}

/* The calling context's instance of `name` with a reference, or null for 0,
 * an unknown name or a name never bound (the name cache is not used). */
gles_renderbuffer_instance *gles_renderbuffer_lookup_instance(gles_context *ctx, uint32_t name);
gles_image_instance *gles_renderbuffer_get_slot(gles_renderbuffer_instance *instance);
/* Takes a changed storage record over into the slot. */
void gles_renderbuffer_instance_refresh(gles_renderbuffer_instance *instance);
/* The frame that rendered into the renderbuffer ended with `event`: 0 or an
 * internal result. */
int gles_renderbuffer_note_flush(gles_renderbuffer_instance *instance, cmar_event *event);
/* Takes the storage out of the compressed framebuffer layout: 0 or an
 * internal result (nothing to do while that layout is not used). */
int gles_renderbuffer_make_uncompressed(gles_renderbuffer_instance *instance, uint32_t layout, uint32_t usage);
/* Makes the storage usable as a shader image (for copies between images):
 * 0, 1 without GPU memory, 3 when the copy into new storage failed, or
 * the result of a wait. */
int gles_renderbuffer_prepare_shader_copy(gles_renderbuffer_instance *instance);
/* Test seam: when set, the next shader copy's copy into the new storage
 * fails (the seam clears itself). */
extern int glesp_renderbuffer_copy_fail;
/* The name of the bound renderbuffer, 0 when none. */
uint32_t gles_renderbuffer_get_binding(gles_context *ctx);
/* The attach operations of renderbuffer attachments. */
const gles_fb_object_ops *gles_renderbuffer_fb_ops(void);

#endif
