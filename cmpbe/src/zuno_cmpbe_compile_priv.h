/* What the compile entry's files share: the record of one compile call,
 * the variant step and the back-end run.
 *
 * Threads: a call runs on its caller's thread, except that a call of
 * exactly two stages compiled to binaries runs the second stage's back end
 * on one thread of its own, joined before the call returns. That thread
 * touches only its own work item, shader, result entry, log and arena; the
 * call record and the compile context are only read by it. */
#ifndef ZUNO_CMPBE_COMPILE_PRIV_H
#define ZUNO_CMPBE_COMPILE_PRIV_H

#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "cmpbe/zuno_cmpbe_support.h"

/* Allocation on one thread of a call: every block the call asks for goes
 * through the caller's `alloc` and a failure is remembered, so that out of
 * memory anywhere (also inside a step that only says "null") ends the call
 * with 2. */
struct cmpbep_alloc_watch {
    cmpbe_alloc_fn alloc;
    uint32_t failed;
};

/* Makes `watch` the current thread's until the matching end; calls nest. */
void cmpbep_alloc_watch_begin(cmpbep_alloc_watch *watch, cmpbep_alloc_watch **saved);
void cmpbep_alloc_watch_end(cmpbep_alloc_watch *saved);
/* The caller's `alloc` through the current thread's watch; null without one. */
void *cmpbep_watched_alloc(uint32_t size);

/* One stage's back-end run. */
struct cmpbep_variant_work {
    const cmpbe_compile_context *context;
    cmpbep_shader *shader;
    cmpbe_compile_result *result;
    cmpbep_pool *arena;          /* where its word stream grows */
    cmpbep_alloc_watch *watch;   /* the watch of the thread it runs on (the second thread installs its own) */
    uint32_t status;             /* 0, 2 or 3 */
};

/* One compile call. */
struct cmpbep_compile_call {
    const cmpbe_compile_context *context;
    uint32_t stage_count; /* entries of every per-stage array below that are in use */
    uint32_t flags;
    const cmpbe_stage_input *inputs;
    uint32_t api_kinds[CMPBE_MAX_STAGES];
    uint32_t kinds[CMPBE_MAX_STAGES]; /* compiler kinds */
    uint32_t kind_mask;               /* bit (1 << API kind) of every stage */
    uint32_t variant_count;
    const cmpbe_variant_request *variants;
    cmpbe_compile_result *results;
    cmpbep_alloc_watch watch;  /* the calling thread's */
    cmpbep_allocator allocator;
    cmpbep_pool arena;
    cmpbep_alloc_watch second_watch; /* the second thread's */
    cmpbep_allocator second_allocator;
    cmpbep_pool second_arena;
    uint32_t second_arena_live;
    cmpbe_options *options[CMPBE_MAX_STAGES];
    cmpbep_log *logs[CMPBE_MAX_STAGES];
    cmpbep_shader *shaders[CMPBE_MAX_STAGES]; /* alive until the finish step */
    cmpbep_variant_work work[CMPBE_MAX_STAGES];
    /* Distinct variant words of each stage after the variant selection. */
    uint32_t *words[CMPBE_MAX_STAGES];
    uint32_t word_count[CMPBE_MAX_STAGES];
};

/* The variant selection over every stage of the call: kill masks, distinct
 * words, and the words recorded on each entry-point function. 0, 2 or 3. */
uint32_t cmpbep_variants_select(cmpbep_compile_call *call);
/* The second segment and the back end of every stage, the second of two on
 * its own thread named "zuno-cmpbe-stage". 0, or the first failure. */
uint32_t cmpbep_variants_run(cmpbep_compile_call *call);
/* Runs one work item (the second thread's start routine); its status is in
 * the item. Returns null. */
void *cmpbep_variant_thread(void *work);

/* The name the second-stage thread takes. */
#define CMPBEP_STAGE_THREAD_NAME "zuno-cmpbe-stage"

/* The module step the entry runs (cmpbep_compile_module unless a test put
 * a stand-in in its place, for as long as the back end's own lowering
 * passes are missing); null restores the real one. Set it only while no
 * compile runs. */
typedef cmpbep_module_output *(*cmpbep_module_step_fn)(cmpbep_shader *shader,
                                                       const cmpbep_module_compile_request *request);
void cmpbep_compile_set_module_step(cmpbep_module_step_fn step);
cmpbep_module_output *cmpbep_compile_run_module_step(cmpbep_shader *shader,
                                                     const cmpbep_module_compile_request *request);

/* ---- Offline interface ------------------------------------------------------------ */

#define CMPBEP_VARIANT_NAME_COUNT 14u

/* The variant names and their bits in table order (either out pointer may
 * be null); returns the row count. */
uint32_t cmpbep_variant_names(const char *const **names_out, const uint32_t **bits_out);
/* The first result's binary read as a container and printed as source
 * text, NUL-terminated, from the context's `alloc`. 0, or 2 (nothing kept)
 * for an unreadable container or out of memory. */
struct zunooc_outputs;
/* Splits a compile log into the outputs' error and warning messages: a line
 * that begins with a number and ':' starts a message (a warning when it
 * holds ": Warning:"), any other line continues the last one, or, before
 * the first, is an error of its own. The arrays are sized by the messages
 * found. 1, or 0 on out of memory (what was made stays in the outputs). */
int cmpbep_offline_split_log(const char *log, zunooc_outputs *outputs);
/* A statistics entry for every record with cycles, named by the record's
 * index. 1, or 0 on out of memory. */
int cmpbep_offline_statistics(zunooc_outputs *outputs, const cmpbe_stage_statistics *records, uint32_t count);
int cmpbep_offline_write_container(const cmpbe_compile_context *context, const cmpbe_compile_result *results,
                                   char **text_out);

#endif
