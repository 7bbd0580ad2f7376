/* What the command-marshalling files share.
 *
 * Lock order, outermost first:
 *   context mutex (message processing, executor callbacks, deferred drain)
 *   -> queue mutex
 *   -> batch mutex or an event mutex (never two event mutexes at once)
 *   -> message mutex
 *   -> render-list or deferred-list mutex.
 * Leaves, taken alone: the executor-list mutex (executor list, hook table),
 * the atom-number allocator's mutex, the free-list mutex, the deferred-
 * callback queue mutex. The back end's kernel-event step takes the message
 * mutex and then the atom-number allocator's mutex, never the context mutex.
 * Callbacks are never called with an event mutex held. */
#ifndef ZUNO_CMAR_PRIV_H
#define ZUNO_CMAR_PRIV_H

#include "cdbg/zuno_cdbg.h"
#include "cinstr/zuno_cinstr.h"
#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"

#define CMARP_MODULE "CMAR"
#define CMARP_CHANNEL CMEM_CHANNEL(19)      /* "Channel: CMAR HMEM" */
#define CMARP_GPU_CHANNEL CMEM_CHANNEL(20)  /* "Channel: CMAR PMEM" */
#define CMARP_MESSAGE_RECORDS 32u
#define CMARP_THROTTLE 512u
#define CMARP_EXECUTOR_REPOLL_MS 500

/* Timeline tracepoints: each site tests cinstr_tl_enabled() (one load and a
 * branch predicted off) before it builds anything. */

/* The payload a command's tracepoints name: the trace-payload hook applied
 * to the stored payload unless the payload is final. */
static inline void *cmarp_trace_payload(const cmar_command *command)
{
    return command->payload_final ? command->payload : command->executor->trace_payload_hook(command->payload);
}

/* Whether a command's trace payload describes hardware work: a command of
 * the GPU job executor whose payload is not a soft job's scratch area. */
bool cmarp_traces_hardware_job(const cmar_command *command);

static inline cmar_context *cmarp_ctx(cctx_context *ctx)
{
    return &ctx->cmar;
}

static inline uint64_t cmarp_ptr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

template <typename T> static inline T *cmarp_to_ptr(uint64_t v)
{
    return reinterpret_cast<T *>((uintptr_t)v);
}

/* CLOCK_MONOTONIC_RAW in nanoseconds. */
uint64_t cmarp_now_ns(void);

/* ---- Test seams: a non-zero value makes that set-up step (1..26) or that
 * worker's start (1-based) fail in the next cmar_context_init. ---- */
extern int cmarp_fail_step;
extern int cmarp_fail_worker;

/* ---- Events (zuno_cmar_event.cpp) ---- */

/* The shared status core. `defer`: callbacks go to the back end; `notify`:
 * ready messages of dependants wake the back-end thread. */
void cmarp_event_set_status_core(cmar_event *event, int32_t status, bool defer, bool notify);
/* Runs the deferred-callback queue on the back-end thread. */
void cmarp_run_deferred_callbacks(cctx_context *ctx);
/* Releases a command's dependency references (its entries are out of every
 * dependants list by then) and frees its heap chunks. */
void cmarp_command_release_dependencies(cmar_command *command);

/* ---- Commands and queues (zuno_cmar_queue.cpp) ---- */

/* One fewer pending dependency; at 0 a command of kind 0..2 is posted ready. */
void cmarp_command_dependency_resolved(cmar_command *command, bool notify);
void cmarp_command_free(cmar_command *command);
/* Frees the heap dependency chunks and forgets every entry, without
 * touching the events (their references were dropped already). */
void cmarp_command_drop_chunks(cmar_command *command);
/* Retires completed events of the queue, oldest batch first; context mutex held. */
void cmarp_queue_retire(cmar_queue *queue);
void cmarp_queue_inner_release(cmar_queue *queue);
cmar_queue *cmarp_command_queue(const cmar_command *command);

/* ---- Back end (zuno_cmar_renderer.cpp) ---- */

/* Posting a message: 0, 2 (no record) or 3 (the eventfd write failed).
 * `embedded` is the record of types 2 and 3. */
int cmarp_post_locked(cctx_context *ctx, uint32_t type, const uint64_t payload[5], uint32_t wake,
                      cmar_message *embedded);
int cmarp_post(cctx_context *ctx, uint32_t type, const uint64_t payload[5], uint32_t wake,
               cmar_message *embedded);
int cmarp_post_blocking(cctx_context *ctx, uint32_t type, const uint64_t payload[5], uint32_t wake,
                        cmar_message *embedded);
void cmarp_message_free(cctx_context *ctx, cmar_message *message);
/* True on the back-end thread of `ctx`. */
bool cmarp_is_backend(const cctx_context *ctx);

/* A thread waiting for the back-end thread to give its caches back. */
struct cmarp_cache_flush {
    sem_t done;
    cmarp_cache_flush *next;
};
/* Processes the deferred list on an API thread. */
void cmarp_drain_deferred(cctx_context *ctx);
void *cmarp_backend_thread(void *arg);
/* Completion with the command itself. */
void cmarp_command_complete(cmar_command *command, int32_t status);
/* Writes 1 to an eventfd, retrying up to 11 times; 0 when 8 bytes went. */
int cmarp_eventfd_signal(int fd, int attempts);

/* ---- Executors and workers (zuno_cmar_executor.cpp) ---- */

void cmarp_executors_destroy(cctx_context *ctx);
/* Runs every executor with a non-empty ready list; true when one asked to
 * be called again. Context mutex held. */
bool cmarp_executors_process(cctx_context *ctx);
/* The executor named by a job-done message, when it is still registered. */
cmar_executor *cmarp_executor_find(cctx_context *ctx, cmar_executor *executor);
/* cmar_executor_create, with `gpu` marking a GPU job executor. */
cmar_executor *cmarp_executor_create(cctx_context *ctx, cmar_executor_init_fn init, cmar_executor_term_fn term,
                                     cmar_executor_process_fn process, cmar_executor_completion_fn completion,
                                     cmar_executor_profiling_fn prepare_profiling,
                                     cmar_payload_hook_fn payload_hook, cmar_payload_hook_fn trace_payload_hook,
                                     void *user_data, uint8_t gpu);
int cmarp_workers_start(cctx_context *ctx);
void cmarp_workers_stop(cctx_context *ctx, uint32_t started);

/* ---- GPU job executor (zuno_cmar_glexecutor_gpu.cpp) ---- */

/* The atom-number allocator: 0 with `n` numbers in `numbers`, or 3. */
int cmarp_atom_alloc(cmar_atom_allocator *atoms, uint32_t n, uint8_t *numbers, uint32_t *free_left);
void cmarp_atom_release(cmar_atom_allocator *atoms, uint8_t number);
void cmarp_atom_record_deps(cmar_atom_allocator *atoms, uint8_t atom, const uint8_t *deps, uint32_t count);
void cmarp_atoms_init(cmar_atom_allocator *atoms);

#endif
