/* Framebuffers of a GLES context: named framebuffer objects with their own
 * frame managers, the default draw and read framebuffers that stand for the
 * EGL surfaces, attachments and completeness, the flush points and the
 * tracking of the context's GPU events, clears, and fence syncs.
 *
 * Framebuffers belong to one context and are touched only by the thread on
 * which it is current. The completion callbacks of tracked events and of
 * fences run on the command-marshalling back-end thread; they touch only the
 * atomic pending counts, the semaphores and the deferred error (under its
 * mutex). Lock order: the sync namespace mutex, then nothing else; it is
 * never held across a wait. */
#ifndef ZUNO_GLES_FRAMEBUFFER_H
#define ZUNO_GLES_FRAMEBUFFER_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "gles/src/zuno_gles_enums.h"
#include "gles/src/zuno_gles_names.h"
#include "memory/zuno_cmem.h"
#include "surface/include/zuno_cobj_format.h"

struct cdeps_tracker;
struct cframe_manager;
struct cmar_event;
struct cmar_queue;
struct cobj_surface_template;
struct eglp_config;
struct gles_context;
struct gles_framebuffer;
struct gles_share_group;

/* Framebuffer bits: the attachment points in masks, draw buffers and the
 * read buffer. 3 (both depth and stencil) stands for
 * GL_DEPTH_STENCIL_ATTACHMENT. */
enum : uint32_t {
    GLES_FB_BIT_DEPTH = 1u,
    GLES_FB_BIT_STENCIL = 2u,
    GLES_FB_BIT_DEPTH_STENCIL = 3u,
    GLES_FB_BIT_COLOR0 = 4u,
    GLES_FB_BITS_COLOR = 0x3Cu,
};

/* What an attachment point holds. */
enum gles_fb_attachment_type : uint32_t {
    GLES_FB_ATTACH_NONE = 0,
    GLES_FB_ATTACH_TEXTURE = 1,
    GLES_FB_ATTACH_RENDERBUFFER = 2,
    GLES_FB_ATTACH_WINDOW = 3, /* the EGL surface of a default framebuffer */
};

/* Points of a framebuffer in record order. */
enum : uint32_t {
    GLES_FB_POINT_DEPTH = 4,
    GLES_FB_POINT_STENCIL = 5,
    GLES_FB_POINTS = 6,
};

/* ---- Attachable images ----
 * What an attachment needs of one image of a texture level or of a
 * renderbuffer's storage. The texture and renderbuffer code own the record
 * (it lives in their image instances) and fill it; the framebuffer code
 * reads it and keeps the list of attachments showing the image. */
struct gles_fb_image {
    cobj_surface_template *tmpl;
    cdeps_tracker *tracker;
    cobj_surface_template *stencil_template; /* a packed depth/stencil kept as two surfaces: the stencil half */
    cdeps_tracker *stencil_tracker;
    uint32_t width, height, depth;
    uint32_t samples;
    uint32_t fixed_locations;  /* 1 unless a multisample texture asked otherwise */
    uint32_t format;           /* gles_format_index */
    cobj_pixel_format pixel_format;
    cutils_dlist attachments;  /* gles_fb_attachment_node.link */
};

struct gles_fb_attachment;

/* The operations of one attachable kind (textures, renderbuffers). The
 * objects start with a cutils_refcount, which attachments hold. */
struct gles_fb_object_ops {
    /* Image `n` the attachment covers (0 for a single image), or null. */
    gles_fb_image *(*get_image)(void *object, const gles_fb_attachment *attachment, uint32_t n);
    /* Brings the context's instance up to date: 0 or an internal result. */
    int (*refresh)(void *object);
    /* The frame that rendered into the attachment ended with `event`. */
    int (*note_flush)(void *object, const gles_fb_attachment *attachment, cmar_event *event);
    /* The frame's images may now be read by others (texture storage slots). */
    void (*publish)(void *object, const gles_fb_attachment *attachment);
    /* The instance's flag bits that matter here: bit 0 implicit resolve. */
    uint32_t (*flags)(void *object);
    uint32_t target; /* GL texture target (0 for renderbuffers) */
};

/* One attachment point. */
struct gles_fb_attachment {
    uint32_t kind;  /* frame-manager kind: 0 stencil, 1 depth, 2 colour */
    uint32_t index; /* colour index */
    uint32_t type;  /* gles_fb_attachment_type */
    void *object;   /* one reference; null for none and window */
    const gles_fb_object_ops *ops;
    uint8_t level;
    uint8_t face;
    uint8_t layered;
    uint8_t implicit_resolve;
    uint32_t slice;
    uint32_t layer;
    uint32_t samples;
    uint32_t image_count;
    uint32_t views;
    uint32_t format; /* gles_format_index, set by the completeness check */
    cobj_pixel_format pixel_format;
    uint32_t status; /* last completeness result */
};

/* An attachment on an image's list. */
struct gles_fb_attachment_node {
    cutils_dlist_item link;
    gles_framebuffer *fb;
    gles_fb_attachment *attachment;
};

/* The attach request of gles_fb_attach_object. */
struct gles_fb_attach_request {
    uint32_t mode; /* 0 one image, 1 layered, 2 multiview */
    uint32_t views;
    uint32_t face;
    uint32_t slice;
    uint32_t level;
    uint32_t samples;
    uint32_t layer;
    uint32_t layers; /* of the object: layered attachments cover them all */
    uint32_t faces;
    uint8_t skip_unchanged;
    uint8_t padding[3];
};

/* Internal hooks EGL installs on the default framebuffers: 0 or an
 * internal result. */
typedef int (*gles_fb_hook)(void *argument);

/* A framebuffer (allocated zero-filled from the context heap). */
struct gles_framebuffer {
    uint32_t name; /* 0 for the default framebuffers */
    gles_fb_attachment points[GLES_FB_POINTS]; /* colour 0..3, depth, stencil */
    uint32_t attachment_mask;
    uint32_t view_count;
    uint32_t no_blend_mask;
    gles_fb_hook surface_hook;
    void *surface_hook_argument;
    gles_context *ctx;
    gles_fb_hook swap_hook;
    void *swap_hook_argument;
    uint8_t stale;      /* completeness must be evaluated again */
    uint8_t surface_format_known;
    uint8_t read_buffer_defaulted;
    uint8_t y_inverted;
    uint32_t samples;   /* 255 while being determined */
    uint32_t width, height;
    uint32_t max_width, max_height;
    uint32_t layers;
    uint32_t default_width, default_height, default_layers;
    uint8_t default_samples;
    uint8_t default_samples_selected;
    uint8_t default_fixed_locations;
    uint8_t fixed_locations; /* 255 while being determined */
    uint32_t rotation;
    uint32_t read_buffer;  /* framebuffer bit; 0 for GL_NONE */
    uint32_t draw_mask;    /* colour bits of glDrawBuffers */
    uint32_t color_write_mask; /* 0xf per selected colour target */
    uint32_t draw_target_mask; /* draw mask >> 2 */
    uint32_t read_count;
    char *label;
    cframe_manager *manager; /* none for a default framebuffer without surface */
};

/* The framebuffer state of a context. */
struct gles_fb_context_state {
    gles_framebuffer *default_draw;
    gles_framebuffer *default_read;
    gles_framebuffer *draw;
    gles_framebuffer *read;
    gles_object_namespace names; /* the context's own: values are gles_framebuffer */
    uint32_t draw_changed;
    uint32_t default_has_work;
    uint32_t last_flush_ended_frame;
    float clear_color[4];
    float clear_depth;
    int32_t clear_stencil;
    cmem_pool node_pool;
    uint32_t node_pool_ready;
    int32_t pending_events; /* atomic */
    sem_t idle;             /* held exactly while events are pending */
    uint32_t deferred_error; /* first internal result of a failed GPU job */
    cmar_event *heap_event;  /* the frame event a varying-heap draw tracks (reference) */
    pthread_mutex_t error_mutex;
    uint32_t frame_serial;
    cframe_manager *compute_frame;
    uint8_t compute_has_work;
    uint8_t padding[3];
};

/* ---- Fence syncs ---- */

/* A context's fences: the count of its unsignalled fences with the
 * semaphore held while it is above 0, and the barrier of its server waits.
 * Lives with the context and its fences. */
struct gles_fence_record {
    cutils_refcount ref;
    int32_t pending; /* atomic */
    sem_t idle;
    cmar_event *barrier;
};

/* The fences' pool of a share group; lives while a fence or the group does. */
struct gles_sync_share_record {
    cutils_refcount ref;
    cmem_pool pool;
};

struct gles_sync_share_state {
    gles_object_namespace names; /* values are gles_sync */
    gles_sync_share_record *record;
};

/* A fence sync. References: the name's, the completion callback's, one per
 * waiter while it waits. */
struct gles_sync {
    cutils_refcount ref;
    uint8_t signalled; /* atomic; set once */
    uint8_t padding[3];
    uint32_t object_type; /* 0: a fence */
    uint32_t condition;   /* 0 prior commands complete, 1 implicit external */
    cmar_event *event;
    gles_fence_record *fences;
    gles_sync_share_record *record;
    char *label;
};

struct gles_sync_context_state {
    cutils_growable_array events; /* cmar_event *: outstanding GPU work, one reference each */
    cmar_queue *queue;
    gles_fence_record *fences;
    uint8_t fence_inserted; /* a fence took the bound framebuffer's frame */
    uint8_t mipmap_wait;    /* a server wait the mipmap batches have not seen yet */
    uint8_t padding[2];
};

/* ---- Framebuffer objects ---- */

gles_framebuffer *gles_fb_create(gles_context *ctx, uint32_t name);
void gles_fb_destroy(gles_framebuffer *fb);
/* The framebuffer bound to `target`, or null after recording
 * GL_INVALID_ENUM. */
gles_framebuffer *gles_fb_for_target(gles_context *ctx, GLenum target);
/* Binds for drawing (0) or reading (1); null unbinds. */
void gles_fb_bind(gles_context *ctx, uint32_t which, gles_framebuffer *fb);
uint32_t gles_fb_attachment_bit(GLenum attachment, int default_fb, int depth_stencil_allowed);
gles_fb_attachment *gles_fb_get_attachment(gles_framebuffer *fb, uint32_t bit);
/* Attaches image(s) of `object` (type texture or renderbuffer; null
 * detaches) at `bit`: 0 or an internal result. */
int gles_fb_attach_object(gles_framebuffer *fb, uint32_t bit, uint32_t type, void *object,
                          const gles_fb_object_ops *ops, const gles_fb_attach_request *request);
void gles_fb_detach_attachment(gles_framebuffer *fb, gles_fb_attachment *attachment);
/* Detaches every point that holds `object` (after flushing the frame). */
void gles_fb_detach_object(gles_framebuffer *fb, void *object);
void gles_fb_detach_object_from_bound(gles_context *ctx, void *object);
int gles_fb_uses_object(const gles_framebuffer *fb, const void *object);
int gles_fb_refresh_attachments(gles_framebuffer *fb);
GLenum gles_fb_check_completeness(gles_framebuffer *fb);
/* The layers a geometry stage's gl_Layer selects among in the complete
 * framebuffer `fb`: the layer count of its layered attachments, or
 * GL_FRAMEBUFFER_DEFAULT_LAYERS without attachments; 0 when it is not
 * layered (gl_Layer is then ignored). */
uint32_t gles_get_draw_layers(const gles_framebuffer *fb);
void gles_fb_note_changed(gles_context *ctx, gles_framebuffer *fb);
/* The pair glReadPixels always accepts for the read framebuffer: 1, or 0
 * after recording GL_INVALID_FRAMEBUFFER_OPERATION for an incomplete one. */
int gles_get_implementation_color_read_format(gles_context *ctx, GLenum *out);
int gles_get_implementation_color_read_type(gles_context *ctx, GLenum *out);
/* Depth and stencil bits of a format row (0 for rows without). */
void gles_fb_depth_stencil_bits(uint32_t format, uint32_t *depth, uint32_t *stencil);
static inline int gles_fb_is_surfaceless(const gles_framebuffer *fb)
{
    return fb->name == 0 && fb->manager == nullptr;
}

/* Attachment lists of images (the image's code calls these on change). */
void gles_attachment_list_invalidate(cutils_dlist *list);
int gles_attachment_list_redeclare(cutils_dlist *list);
int gles_attachment_list_contains_fb(const cutils_dlist *list, const gles_framebuffer *fb);
/* Declares the attachment's current images (trackers, layer numbers) to the
 * framebuffer's frame manager, keeping their content: 0, -1 (an image or
 * its surface is missing), 2 (no memory) or the frame manager's result. */
int gles_fb_declare_attachment(gles_framebuffer *fb, gles_fb_attachment *a);

/* ---- Frames, default framebuffers and flushing ---- */

/* Make-current (mode 1) and release (mode 0): the EGL surfaces' frame
 * managers (null: none) become the default read and draw framebuffers;
 * configs give the buffers' sizes and samples, format indices the colour
 * format row. */
void gles_fb_bind_default_surfaces(gles_context *ctx, cframe_manager *read_manager, const eglp_config *read_config,
                                   uint32_t read_format, cframe_manager *draw_manager,
                                   const eglp_config *draw_config, uint32_t draw_format, uint32_t mode);
void gles_fb_set_default_rotation(gles_context *ctx, uint32_t which, uint32_t rotation);
void gles_fb_set_default_y_inverted(gles_context *ctx, uint32_t which, uint32_t flag);
/* EGL's hooks on the default framebuffers (which: 0 draw, 1 read). */
void gles_fb_set_surface_hook(gles_context *ctx, uint32_t which, gles_fb_hook hook, void *argument);
void gles_fb_set_swap_hook(gles_context *ctx, gles_fb_hook hook, void *argument);
/* x, y, w, h of the bound draw (0) or read (1) framebuffer's surface. */
void gles_fb_rotate_rect(gles_context *ctx, uint32_t which, const int32_t in[4], int32_t out[4]);
/* Draw-time checks: 1 ready, 0 with the error recorded. */
int gles_fb_prepare_draw(gles_context *ctx);
int gles_fb_validate_draw(gles_context *ctx, uint32_t frame_write_mask[2]);
int gles_fb_validate_read(gles_context *ctx);
/* Mode 1 ends the frame with completion tracking, mode 0 submits: 0 or an
 * internal result. */
int gles_fb_flush(gles_framebuffer *fb, uint32_t mode, uint32_t allow_swap_hook);
int gles_flush_bound_framebuffers(gles_context *ctx, uint32_t include_default, uint32_t allow_swap_hook);
void gles_flush_ex(gles_context *ctx, uint32_t allow_swap_hook);
void gles_finish_ex(gles_context *ctx, uint32_t allow_swap_hook);
int gles_fb_egl_flush(gles_context *ctx, uint32_t refresh_default);
void gles_egl_wait_native(gles_context *ctx);
/* The compute frame manager becomes the dispatch's: 1, or 0 after recording
 * an error; *out receives the manager. */
int gles_compute_frame_bind(gles_context *ctx, cframe_manager **out);
/* Submits the dispatches the compute frame holds (none: nothing): 0 or an
 * internal result. */
int gles_compute_frame_flush(gles_context *ctx);
int gles_frame_attach_completion_wait(gles_context *ctx, cframe_manager *manager);
/* The frames `manager` ends by itself (null ctx: nobody's) get the completion
 * tracking of the context's flushes. */
void gles_frame_track_self_flushes(cframe_manager *manager, gles_context *ctx);
/* Takes over the caller's reference of `event`. */
int gles_context_track_frame_event(gles_context *ctx, cmar_event *event);
void gles_context_wait_events(gles_context *ctx);

/* ---- Syncs and the context's outstanding events ---- */

/* The fence operations EGL shares are declared in gles/zuno_gles.h. */
/* The current frame's event of a frame manager (slot 0 of a compute-only
 * one, else 1) with one reference, or null. */
cmar_event *gles_frame_current_event(cframe_manager *manager);
int gles_context_events_add(gles_context *ctx, cmar_event *event);
int gles_context_events_add_frame(gles_context *ctx, cframe_manager *manager);
int gles_context_events_merge(gles_context *ctx, cmar_event **out, uint32_t condition);
int gles_context_wait_fences(gles_context *ctx);
int gles_context_frame_wait_barrier(gles_context *ctx, cframe_manager *manager);
/* Makes the next mipmap batch wait once for a server wait's barrier that
 * no batch has seen yet; a failure keeps the wait for the next batch. */
int gles_context_mipmap_wait_barrier(gles_context *ctx, cframe_mipmap_context *batches);
uint8_t gles_context_fence_inserted(const gles_context *ctx);
/* Returns once no mipmap batch of the context is pending. The query hooks
 * are declared in zuno_gles_query_objects.h. */
void gles_mipmap_state_wait_idle(gles_context *ctx);
void gles_context_clear_fence_inserted(gles_context *ctx);

#endif
