/* Query objects: the records behind glGenQueries and glBeginQuery, the
 * context's six active-query slots, and how results are produced on the
 * GPU timeline. Nothing is submitted for a query: its measurements ride on
 * the frames the frame managers flush, and its result is computed by the
 * completion that runs when every frame it depends on and the previously
 * ended query of its class have completed.
 *
 * Threads: every entry point, the frame hooks and polling run on the
 * context's thread. Frame and chain callbacks, and so completions, run on
 * the command-marshalling back-end thread (or inline when the event has
 * already completed). Reference counts, pending holds and sample holds are
 * atomic; a completion writes the result, then (release) availability 1,
 * and readers load availability (acquire) before the result. */
#ifndef ZUNO_GLES_QUERY_OBJECTS_H
#define ZUNO_GLES_QUERY_OBJECTS_H

#include <stdint.h>

#include "gles/src/zuno_gles_names.h"
#include "memory/zuno_cmem.h"

struct cframe_manager;
struct cmar_event;
struct gles_context;
struct gles_framebuffer;

/* Query kinds; the kind is also the active slot. */
enum gles_query_kind : uint32_t {
    GLES_QUERY_ANY_SAMPLES = 0,
    GLES_QUERY_ANY_SAMPLES_CONSERVATIVE = 1,
    GLES_QUERY_PRIMITIVES_WRITTEN = 2,
    GLES_QUERY_PRIMITIVES_GENERATED = 3,
    GLES_QUERY_TIME_ELAPSED = 4,
    GLES_QUERY_TIMESTAMP = 5,
    GLES_QUERY_KINDS = 6,
};
/* Classes decide which names may be reused for which target and which
 * queries complete in order: 0 occlusion, 1 written, 2 generated, 3
 * elapsed time, 4 time stamp. */
#define GLES_QUERY_CLASSES 5u

/* The class of a kind; 5 for anything above the kinds. */
uint32_t gles_query_kind_class(uint32_t kind);

/* Memory of the context's queries, shared by the records (each holds one
 * reference) so that records completing after the context's end still
 * have their pools. */
struct gles_query_heap {
    cutils_refcount ref;
    cmem_heap cpu;               /* the query records */
    uint32_t unit_count;         /* the GPU's shader cores */
    uint32_t occlusion_size;     /* unit_count x 64 bytes */
    cmem_tagged_heap occlusion;  /* per-unit occlusion words */
    cmem_tagged_heap timer;      /* 2048-byte time-stamp chunks */
    cmem_tagged_heap counter;    /* 64-byte primitive counters */
    uint8_t pools_ready;         /* bit n: pool n was initialised */
    uint8_t padding[7];
};

#define GLES_QUERY_TIMER_CHUNK_SIZE 2048u
#define GLES_QUERY_COUNTER_SIZE 64u
#define GLES_QUERY_SAMPLE_WORDS 4u /* one frame's two time-stamp pairs */

/* A frame a query or the context depends on: its completion event (one
 * reference) and its frame manager. The manager is touched only while the
 * event is still queued, i.e. while the frame is open (a deleted manager
 * ends its frame first). */
struct gles_query_note {
    cmar_event *event;
    cframe_manager *manager;
};

/* 64-bit time stamps the GPU writes, four per frame sample. */
struct gles_query_chunk {
    cmem_hmem_handle memory; /* the GPU address is also the CPU address */
    uint32_t used;           /* words */
    uint32_t capacity;       /* bytes */
};

struct gles_query {
    uint32_t name;
    uint32_t kind;
    uint32_t ref;            /* atomic: the name's, a slot's, one per pending callback */
    uint32_t pending;        /* atomic: the completion runs when it reaches 0 */
    uint32_t sample_holds;   /* atomic, timer kinds: a pending hold is dropped at 0 */
    uint32_t available;      /* atomic: 0 between the end and the completion */
    uint64_t result;         /* CPU-counted primitives until the completion */
    cmar_event *user_event;  /* made at each begin, completed by the completion */
    gles_query_heap *heap;   /* one reference */
    gles_query_note first;   /* a frame the query depends on */
    gles_query_note second;  /* timers: the default framebuffer's frame */
    char *label;
    cmem_hmem_handle counter;  /* kinds 0 to 3 */
    gles_query_chunk *chunks;  /* timer kinds */
    uint32_t chunk_index;
    uint32_t chunk_count;
    uint32_t sampled_default;  /* the query sampled the default framebuffer */
    uint32_t padding;
};

/* The query state of an ES 2.0+ context. */
struct gles_query_context_state {
    gles_object_namespace names;          /* values are gles_query records */
    uint8_t names_ready;
    uint8_t padding[3];
    uint32_t active_mask;                 /* bit k while slot k is occupied */
    gles_query *active[GLES_QUERY_KINDS]; /* one reference each; slot 5 only inside glQueryCounterEXT */
    cmar_event *last_ended[GLES_QUERY_CLASSES]; /* the newest ended query's user event, retained */
    gles_query_note noted;                /* the default framebuffer's frame to flush on polls */
    gles_query_heap *heap;                /* one reference */
};

/* ---- Records (zuno_gles_query_objects.cpp) ---- */

void gles_query_retain(gles_query *query);
/* The last reference destroys the record (any thread). */
void gles_query_release(gles_query *query);
/* The activity bits of the context's draw flags, from the active mask. */
void gles_query_update_activity(gles_context *ctx);

/* ---- The GPU timeline (zuno_gles_query_results.cpp) ---- */

/* Starts a measurement: a new user event, result 0, available, then the
 * kind's begin. 1, or 0 (gles_query_abort undoes it). */
int gles_query_start(gles_context *ctx, gles_query *query);
/* Undoes what a failed start left in the draw state and the samples. */
void gles_query_abort(gles_context *ctx, gles_query *query);
/* Ends a measurement; completes in class order. 1, or 0 on failure. */
int gles_query_finish(gles_context *ctx, gles_query *query);
/* Flushes the frames the query is noted on and, with `wait`, waits for its
 * result; failures are recorded. */
void gles_query_poll(gles_context *ctx, gles_query *query, int wait);
/* Flushes a noted frame that is still open and forgets the note. */
int gles_query_flush_noted_frame(gles_context *ctx, gles_query_note *note);
/* Releases a note's event. */
void gles_query_note_clear(gles_query_note *note);

/* Before `fb`'s frame is flushed (or drawing leaves it): every active
 * query hooks the frame; unless `skip_note`, the frame becomes the
 * context's noted frame. 0 or a status. */
int gles_query_before_fb_flush(gles_context *ctx, gles_framebuffer *fb, uint32_t skip_note);
/* After `fb`'s frame ended (or drawing enters it): an active timer query
 * takes a sample in the framebuffer's new frame. 0 or a status. */
int gles_query_flush_for_frame(gles_context *ctx, gles_framebuffer *fb);
/* The draw path's count of primitives captured by a draw while a written-
 * primitives query is active: count x instances for class code 1 (points),
 * count / 2 for 2 (lines), count / 3 for 8 (triangles), modulo 2^32. */
void gles_query_add_primitives_written(gles_context *ctx, uint32_t class_code, uint32_t count,
                                       uint32_t instances);
/* The draw path's count of the primitives a draw generated, known on the
 * CPU when no stage emulation runs: added to the active generated-
 * primitives query. */
void gles_query_add_primitives_generated(gles_context *ctx, uint64_t primitives);
/* The active generated-primitives query's counter (address, 64), or 0. */
uint64_t gles_query_generated_counter_address(gles_context *ctx);
uint32_t gles_query_generated_counter_size(gles_context *ctx);
/* The active written-primitives query's counter address, or 0. */
uint64_t gles_query_written_counter_address(gles_context *ctx);

#endif
