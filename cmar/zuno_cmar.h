/* Command marshalling: the road every API's work takes to the GPU. Callers
 * fill a dependency list, a callback list and a slot set, enqueue commands
 * with an executor and a payload on a queue and flush it; the back-end thread
 * of the context marks them submitted, ready, running and complete, the GPU
 * job executor turns them into kernel job atoms, and the kernel's job events
 * complete them, which runs their events' callbacks and wakes their waiters.
 *
 * Status codes: CMAR_OK 0, CMAR_ERROR_OUT_OF_MEMORY 2, CMAR_ERROR_REFUSED 3
 * (wrong state, timed out, resource exhausted, owner shutting down).
 *
 * Event statuses only decrease: 3 queued, 2 submitted, 1 running, 0
 * complete, below 0 failed with that code. */
#ifndef ZUNO_CMAR_H
#define ZUNO_CMAR_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "base/zuno_base_kernel.h"
#include "cutils/list/zuno_cutils_list.h"
#include "memory/zuno_cmem.h"
#include "osu/zuno_osu.h"

struct cctx_context;
struct cmar_batch;
struct cmar_command;
struct cmar_executor;
struct cmar_queue;
struct cmar_worker_table;

enum {
    CMAR_OK = 0,
    CMAR_ERROR_OUT_OF_MEMORY = 2,
    CMAR_ERROR_REFUSED = 3,
};

enum {
    CMAR_EVENT_COMPLETE = 0,
    CMAR_EVENT_RUNNING = 1,
    CMAR_EVENT_SUBMITTED = 2,
    CMAR_EVENT_QUEUED = 3,
    CMAR_EVENT_STATUS_NONE = 4, /* stored status: no completion requested */
};

/* The status a command whose failure-propagating dependency failed ends with. */
#define CMAR_STATUS_DEPENDENCY_FAILED (-3)

/* Dependency flags. */
enum {
    CMAR_DEP_PROPAGATE = 1, /* a failed dependency fails the dependant */
    CMAR_DEP_ORDER = 2,     /* ordering only */
};

/* Queue creation flags. */
enum {
    CMAR_QUEUE_OUT_OF_ORDER = 1u << 0,
    CMAR_QUEUE_PROFILING = 1u << 1,
};

/* Command kinds. */
enum {
    CMAR_KIND_EXECUTOR = 0,   /* run by its executor */
    CMAR_KIND_NOP = 1,        /* completes once its dependencies have */
    CMAR_KIND_WAIT_MARKER = 2,/* marker on events */
    CMAR_KIND_MARKER = 3,     /* completes when everything before it has */
    CMAR_KIND_BARRIER = 4,    /* the same, recording its run times */
};

/* Message types of the back-end thread. */
enum {
    CMAR_MSG_SUBMIT_BATCH = 0,
    CMAR_MSG_JOB_DONE = 1,
    CMAR_MSG_COMMAND_READY = 2,
    CMAR_MSG_WORKER_FREE = 3,
    CMAR_MSG_USER_STATUS = 4,
    CMAR_MSG_QUIT = 5,
    CMAR_MSG_FLUSH_CACHES = 6,
};

#define CMAR_MAX_WORKERS 32
#define CMAR_ATOM_BATCH 50
#define CMAR_ATOM_NUMBERS 256
#define CMAR_HOOK_KINDS 8
#define CMAR_HOOK_PHASES 3
#define CMAR_INLINE_DEPENDENCIES 47
#define CMAR_INLINE_CALLBACKS 4

/* ---- Messages ----------------------------------------------------------- */

struct cmar_message {
    cutils_dlist_item link;
    uint32_t type;
    uint32_t padding;
    uint64_t payload[5];
};

/* ---- Events and the records filled before an enqueue --------------------- */

typedef void (*cmar_callback_fn)(void *first, int32_t status, void *data);

struct cmar_callback_entry {
    cutils_dlist_item link;
    cmar_callback_fn function;
    void *first;
    void *data;
};

struct cmar_event;

/* Hands a level's detached callbacks to the back-end thread. */
struct cmar_deferred_record {
    cutils_dlist_item link;
    cutils_dlist callbacks;
    int32_t status;
    uint32_t heap;      /* 1: an extra record from the heap */
    cmar_event *owner;  /* null while free */
};

struct cmar_event {
    cutils_dlist_item batch_link;
    cctx_context *ctx;
    cmar_command *command;           /* null for user events and once complete */
    cutils_refcount ref;
    osup_sync_object done;           /* set once the status is final */
    cutils_dlist callbacks[3];       /* index = level */
    pthread_mutex_t mutex;
    cutils_dlist dependants;         /* cmar_dependency entries */
    int32_t status;
    int32_t stored_status;
    uint8_t user;
    uint8_t atom_number;
    uint8_t inline_used;
    uint8_t padding;
    uint32_t atom_sequence;
    cmar_callback_entry inline_callbacks[CMAR_INLINE_CALLBACKS];
    cmar_deferred_record deferred[3];
    uint64_t profiling[4];           /* queued, submitted, started, ended (ns) */
    cmar_event *parent;
};

struct cmar_dependency_item {
    cmar_event *event;
    uint8_t flag;
};

struct cmar_dependency_list {
    cmar_dependency_list *next_free;
    cctx_context *owner;
    cutils_growable_array entries; /* cmar_dependency_item */
};

struct cmar_callback_item {
    cmar_callback_fn function;
    uint32_t kind; /* 0: level 2, 1: level 1, else level 0 */
    void *data;
};

struct cmar_callback_list {
    cmar_callback_list *next_free;
    cctx_context *owner;
    cutils_growable_array entries; /* cmar_callback_item */
};

struct cmar_slot_set {
    cmar_slot_set *next_free;
    cctx_context *owner;
    void *slots[8];
};

/* ---- Commands, batches, queues --------------------------------------------- */

struct cmar_dependency_chunk;

/* One dependency of a command on an event. */
struct cmar_dependency {
    cutils_dlist_item link;          /* in the event's dependants while pending */
    cmar_dependency_chunk *chunk;
    cmar_command *command;
    cmar_event *event;               /* retained */
    uint8_t flag;
    uint8_t listed;                  /* in the event's dependants list */
};

struct cmar_dependency_chunk {
    cmar_dependency_chunk *next;
    uint16_t heap;
    uint16_t count;
    uint16_t capacity;
};

static inline cmar_dependency *cmar_dependency_chunk_entries(cmar_dependency_chunk *chunk)
{
    return reinterpret_cast<cmar_dependency *>(
        reinterpret_cast<char *>(chunk) +
        ((sizeof(cmar_dependency_chunk) + alignof(cmar_dependency) - 1) & ~(alignof(cmar_dependency) - 1)));
}

struct cmar_inline_dependencies {
    cmar_dependency_chunk header;
    alignas(cmar_dependency) cmar_dependency entries[CMAR_INLINE_DEPENDENCIES];
};

struct cmar_atom_ref {
    uint8_t atom;
    uint8_t type;
};

struct cmar_profiling_buffer {
    uint64_t gpu_va;
    cmem_linear_chunk *chunks[2];
};

struct cmar_command {
    cutils_dlist_item link;          /* in an executor's ready list */
    cmar_batch *batch;
    cmar_event *event;
    cmar_executor *executor;
    void *payload;                   /* CMAR_PAYLOAD_POSTED: marker already posted */
    int32_t pending;                 /* atomic */
    cmar_dependency_chunk *chunks;
    cmar_message ready_message;
    int32_t error;                   /* first kernel failure, bit 31 set */
    uint8_t kind;
    uint8_t dependency_failed;       /* atomic */
    uint8_t payload_final;
    uint8_t payload_in_slot;
    cmar_atom_ref pre_deps[2];
    cmar_inline_dependencies inline_deps;
    void *slots[8];
    cmar_profiling_buffer profiling[2];
    alignas(8) uint8_t inline_payload[64];
};

#define CMAR_PAYLOAD_POSTED (reinterpret_cast<void *>(static_cast<uintptr_t>(1)))

struct cmar_batch {
    cutils_dlist_item link;          /* in the queue's submitted list */
    cmar_queue *queue;
    cutils_dlist events;             /* enqueue order */
    pthread_mutex_t mutex;
    cmem_linear_chunk *chunk;
};

struct cmar_queue {
    cutils_refcount user_ref;
    cutils_refcount inner_ref;
    cctx_context *ctx;
    uint8_t realtime;
    uint32_t flags;
    cmar_batch *open_batch;
    cmem_linear_chunk *open_chunk;
    cmem_linear memory;
    pthread_mutex_t mutex;
    cutils_dlist submitted;          /* oldest first; the context mutex guards it */
    void *user_data;
    cmar_event *last_event;
    uint32_t failed;                 /* atomic: a command failed */
    uint32_t faulted;                /* atomic: a command's own work failed */
};

/* ---- Executors -------------------------------------------------------- */

typedef int (*cmar_executor_init_fn)(cctx_context *ctx, void **private_data, cmar_executor *executor);
typedef void (*cmar_executor_term_fn)(void *private_data, cmar_executor *executor);
/* Non-zero: call again after at most 500 ms even without new work. */
typedef uint8_t (*cmar_executor_process_fn)(cmar_executor *executor, cutils_dlist *ready);
typedef void (*cmar_executor_completion_fn)(cmar_executor *executor, uint64_t word);
typedef int (*cmar_executor_profiling_fn)(cmar_executor *executor, cmar_command *command);
typedef void *(*cmar_payload_hook_fn)(void *payload);

struct cmar_executor {
    cmar_executor *next;
    cctx_context *ctx;
    void *private_data;
    cmar_executor_process_fn process;
    cmar_executor_completion_fn completion;
    cmar_executor_term_fn term;
    cmar_executor_profiling_fn prepare_profiling;
    cmar_payload_hook_fn payload_hook;
    cmar_payload_hook_fn trace_payload_hook;
    void *user_data;
    cutils_dlist ready;              /* cmar_command, by link */
    uint8_t gpu;                     /* made by cmar_gl_executor_create */
};

/* ---- GPU job payloads --------------------------------------------------- */

/* Objects a GPU command hands the job executor and its hooks, by kind:
 * 0 external-resource list {u64 count; entries}, 1 a hook-only object,
 * 2 fence job, 3 soft-event job, 4 handle-list job, 5 record job, 6 byte job. */
struct cmar_job_record {
    void *objects[7];
};

struct cmar_job_record_node {
    cmar_job_record *record;
    cmar_job_record_node *next;
};

struct cmar_job_payload {
    uint64_t job_chain;              /* first job, 0 = none */
    uint32_t requirements;
    uint8_t atom_byte;
    cmar_job_record_node records;    /* first node inline */
    cmar_job_record_node *records_tail;
    uint64_t end_job;                /* profiling */
    uint64_t timestamps;             /* profiling: GPU address of two u64 */
    cmem_linear_chunk *profiling_chunk;
};
static_assert(sizeof(cmar_job_payload) <= 64, "a job payload fits a command's inline payload");

/* Blocks the soft-job enqueues allocate; the scratch area becomes the
 * command's payload. */
struct cmar_fence_block {
    uint64_t value;
    uint8_t type;                    /* 1 trigger, 2 wait */
    uint8_t padding[7];
    alignas(8) uint8_t scratch[64];
};

struct cmar_soft_event_block {
    uint64_t address;
    uint16_t code;
    uint8_t padding[6];
    alignas(8) uint8_t scratch[64];
};

struct cmar_handle_block {
    uint16_t code;
    uint8_t padding[6];
    alignas(8) uint8_t scratch[64];
    uint64_t count;
    uint64_t handles[10];
};

struct cmar_record_block {
    alignas(8) uint8_t scratch[64];
    uint8_t record[40];
};

struct cmar_byte_block {
    alignas(8) uint8_t scratch[64];
    uint8_t value;
};

struct cmar_handle_list {
    uint64_t count;
    const uint64_t *handles;
};

/* ---- Utility workers -------------------------------------------------- */

typedef uint64_t (*cmar_worker_fn)(void *argument);

struct cmar_worker_slot {
    cmar_worker_table *table;
    cmar_executor *owner;
    pthread_t thread;
    uint32_t index;
    sem_t semaphore;
    cmar_worker_fn job;              /* null tells the thread to end */
    void *argument;
    uint32_t requested_deferrability;
    uint32_t current_deferrability;
    cmar_message free_message;
    cctx_context *ctx;
};

struct cmar_worker_table {
    uint32_t count;
    uint32_t free_mask;              /* bit i: worker i is free */
    cmar_worker_slot *slots;
};

/* ---- The context ------------------------------------------------------ */

typedef void (*cmar_hook_fn)(void *object);

struct cmar_atom_allocator {
    pthread_mutex_t mutex;
    uint32_t free_count;
    uint32_t free_mask[CMAR_ATOM_NUMBERS / 32];          /* bit set = free */
    uint32_t masks[CMAR_ATOM_NUMBERS][CMAR_ATOM_NUMBERS / 32]; /* transitive dependencies */
    uint32_t sequence[CMAR_ATOM_NUMBERS];                 /* 0 = not in use */
    uint32_t next_sequence;
};

struct cmar_atom_batch {
    base_jd_atom atoms[CMAR_ATOM_BATCH];
    void *payloads[CMAR_ATOM_BATCH];
    cmar_command *commands[CMAR_ATOM_BATCH]; /* the command of each payload */
    uint8_t atom_capacity;
    uint8_t payload_capacity;
    uint8_t atom_count;
    uint8_t payload_count;
};

/* The command-marshalling area of the common context. Lock order, outermost
 * first: context mutex; queue mutex; batch mutex or an event mutex; message
 * mutex; render-list or deferred-list mutex. The executor-list mutex, the
 * atom-number allocator's mutex, the free-list mutex and the deferred-
 * callback queue mutex are leaves. */
struct cmar_context {
    pthread_mutex_t mutex;
    pthread_mutex_t executor_mutex;
    cmar_executor *executors;        /* newest first */
    cmem_heap heap;
    cmem_pool event_pool;
    cmem_pool command_pool;
    pthread_t backend;
    uint32_t realtime;
    int eventfd_render;
    int eventfd_poll;
    int eventfd_deferred;
    cutils_dlist render_list;
    pthread_mutex_t render_mutex;
    cutils_dlist deferred_list;
    pthread_mutex_t deferred_mutex;
    uint32_t message_free_count;
    cutils_dlist message_free;
    uint32_t message_total;
    sem_t record_sem;
    sem_t throttle_sem;
    pthread_mutex_t message_mutex;
    cmar_worker_table *workers;
    pthread_mutex_t free_list_mutex;
    cmar_dependency_list *dependency_lists;
    cmem_pool dependency_list_pool;
    cmar_callback_list *callback_lists;
    cmem_pool callback_list_pool;
    cmar_slot_set *slot_sets;
    cmem_pool slot_set_pool;
    cmar_atom_allocator atoms;
    cmar_atom_batch batch;
    cutils_growable_array dependency_array; /* cmar_dependency pointers */
    uint32_t resume_index;
    uint32_t job_index;
    cmar_hook_fn hooks[CMAR_HOOK_KINDS][CMAR_HOOK_PHASES];
    uint32_t stopped;
    uint32_t in_flight;
    cutils_dlist callback_queue;     /* cmar_deferred_record */
    pthread_mutex_t callback_queue_mutex;
    osup_sync_object drained;        /* set while the callback queue is empty */
    uint32_t workers_started;
    uint32_t ready;                  /* set-up completed */
    struct cmarp_cache_flush *cache_flush_waiters; /* the back-end thread's own */
};

/* ---- Context ------------------------------------------------------------ */

/* The CMAR step of the common context: 1 on success, 0 on failure with
 * everything undone. Needs the base context, the memory step and the
 * channels of `ctx`. */
int cmar_context_init(cctx_context *ctx);
/* Full teardown: executors, back-end thread, workers, lists, pools, heap. */
void cmar_context_term(cctx_context *ctx);
/* Stops the back-end thread early (process exit); the later teardown does
 * not stop it again. */
void cmar_context_stop_backend(cctx_context *ctx);
/* The back-end thread frees for every API thread (retired commands and
 * events, completion callbacks) into its own memory caches: this makes it
 * give them back once the messages and callbacks queued before have run,
 * and returns when it has. CMAR_OK, or an error without a message record. */
int cmar_context_flush_caches(cctx_context *ctx);
/* Installs a hook of kind 0..7 for phase 0 (before submission), 1 (after
 * it) or 2 (when the command's last atom is done). */
void cmar_context_set_hook(cctx_context *ctx, uint32_t kind, uint32_t phase, cmar_hook_fn hook);

/* ---- Events --------------------------------------------------------------- */

/* A user event: status 3, count 1; null when out of memory. */
cmar_event *cmar_user_event_create(cctx_context *ctx);
/* A command's event (used by the enqueue). */
cmar_event *cmar_event_new(cctx_context *ctx, cmar_command *command);
static inline void cmar_event_retain(cmar_event *event)
{
    cutils_refcount_retain(&event->ref);
}
/* Null does nothing. */
static inline void cmar_event_release(cmar_event *event)
{
    if (event)
        cutils_refcount_release(&event->ref);
}
/* Dependencies on `event` wait for `parent` instead; the parent is retained
 * until the event goes. */
void cmar_event_set_parent(cmar_event *event, cmar_event *parent);
/* Calls function(event, status, data) once the status reaches `level`
 * (2, 1 or 0); at once when it already has. 0 or 2. */
int cmar_event_add_callback(cmar_event *event, cmar_callback_fn function, void *data, int32_t level);
int cmar_event_add_callback_ex(cmar_event *event, cmar_callback_fn function, void *first, void *data,
                               int32_t level);
/* Sets the status and runs what it releases on the calling thread. */
void cmar_event_set_status(cmar_event *event, int32_t status);
/* A user event's completion through the back-end thread: 0, 3 in the wrong
 * state, or the posting failure. Completions wait while 512 are in flight. */
int cmar_user_event_set_status(cmar_event *event, int32_t status);
/* Marks a CPU executor's command running; its callbacks run on the back end. */
void cmar_command_set_running(cmar_command *command);
/* Waits for the final status and for the callbacks queued before it. */
int32_t cmar_event_wait(cmar_event *event);
/* 0 (status stored when `status` is not null) or 3 when the time-out passed. */
int cmar_event_wait_timeout(cmar_event *event, int32_t *status, uint64_t timeout_ns);
/* The lowest of 0 and every status; 0 for no events. */
int32_t cmar_events_wait(uint32_t count, cmar_event *const *events);
/* Nonzero on the back-end thread of the event's context: the thread that
 * completes work and runs its callbacks, so it must never wait for an event
 * that is not complete yet. */
int cmar_event_on_backend_thread(const cmar_event *event);
uint64_t *cmar_event_get_profiling(cmar_event *event);
static inline int32_t cmar_event_get_status(const cmar_event *event)
{
    return __atomic_load_n(&event->status, __ATOMIC_ACQUIRE);
}

/* ---- Dependency lists, callback lists, slot sets --------------------------- */

cmar_dependency_list *cmar_dependency_list_create(cctx_context *ctx);
/* Adding the event the last entry already holds merges the flags. 0 or 2. */
int cmar_dependency_list_add(cmar_dependency_list *list, cmar_event *event, uint8_t flag);
int cmar_dependency_list_append(cmar_dependency_list *destination, const cmar_dependency_list *source);
void cmar_dependency_list_clear(cmar_dependency_list *list);
void cmar_dependency_list_release(cmar_dependency_list *list);

cmar_callback_list *cmar_callback_list_create(cctx_context *ctx);
int cmar_callback_list_add(cmar_callback_list *list, uint32_t kind, cmar_callback_fn function, void *data);
void cmar_callback_list_clear(cmar_callback_list *list);
void cmar_callback_list_release(cmar_callback_list *list);

cmar_slot_set *cmar_slot_set_create(cctx_context *ctx);
int cmar_slot_set_put(cmar_slot_set *set, uint32_t slot, void *pointer);
void cmar_slot_set_clear(cmar_slot_set *set);
void cmar_slot_set_release(cmar_slot_set *set);

/* ---- Queues and enqueue -------------------------------------------------- */

cmar_queue *cmar_queue_create(cctx_context *ctx, uint32_t flags, void *user_data);
void cmar_queue_retain(cmar_queue *queue);
/* The last user release flushes what is still open. */
void cmar_queue_release(cmar_queue *queue);
/* 1 once a command of the queue has failed, 0 before. */
uint32_t cmar_queue_get_error(cmar_queue *queue);
/* The same for a command that failed itself (its work faulted or was
 * refused), not because a dependency failed: what a queue's later
 * commands then end with on an in-order queue. */
uint32_t cmar_queue_get_fault(cmar_queue *queue);

/* Out events are returned retained. */
int cmar_enqueue_command(cmar_queue *queue, cmar_executor *executor, void *payload,
                         const cmar_dependency_list *dependencies, const cmar_callback_list *callbacks,
                         const cmar_slot_set *slots, cmar_event **out);
int cmar_enqueue_command_with_wait_list(cmar_queue *queue, cmar_executor *executor, uint32_t count,
                                        cmar_event *const *events, const cmar_callback_list *callbacks,
                                        cmar_event **out, uint8_t flag);
int cmar_enqueue_marker(cmar_queue *queue, uint32_t count, cmar_event *const *events,
                        const cmar_callback_list *callbacks, cmar_event **out);
int cmar_enqueue_barrier(cmar_queue *queue, uint32_t count, cmar_event *const *events,
                         const cmar_callback_list *callbacks, cmar_event **out);

/* Soft jobs: one kernel job per command. */
int cmar_enqueue_soft_job_05(cmar_queue *queue, cmar_executor *executor,
                             const cmar_dependency_list *dependencies, uint64_t address, cmar_event **out);
int cmar_enqueue_soft_job_06(cmar_queue *queue, cmar_executor *executor,
                             const cmar_dependency_list *dependencies, uint64_t address, cmar_event **out);
int cmar_enqueue_soft_job_07(cmar_queue *queue, cmar_executor *executor,
                             const cmar_dependency_list *dependencies, uint64_t address, cmar_event **out);
/* 1 to 10 handles, else 3. */
int cmar_enqueue_soft_job_0b(cmar_queue *queue, cmar_executor *executor,
                             const cmar_dependency_list *dependencies, const cmar_handle_list *list,
                             cmar_event **out);
int cmar_enqueue_soft_job_0c(cmar_queue *queue, cmar_executor *executor,
                             const cmar_dependency_list *dependencies, const cmar_handle_list *list,
                             cmar_event **out);
int cmar_enqueue_soft_job_09(cmar_queue *queue, cmar_executor *executor,
                             const cmar_dependency_list *dependencies, const uint8_t record[40],
                             cmar_event **out);
int cmar_enqueue_soft_job_0a(cmar_queue *queue, cmar_executor *executor,
                             const cmar_dependency_list *dependencies, uint8_t value, cmar_event **out);

/* Memory that lives until the batch it is flushed with has retired. */
void *cmar_queue_alloc_command_memory(cmar_queue *queue, size_t size);
int cmar_queue_flush(cmar_queue *queue);
int cmar_queue_flush_ex(cmar_queue *queue, uint32_t wake);
/* Flushes and waits until everything enqueued before has completed. */
int cmar_queue_finish(cmar_queue *queue);
/* 1: the back-end thread runs at real-time priority for this queue's work. */
void cmar_queue_set_realtime(cmar_queue *queue, uint8_t enable);

/* ---- Executors ------------------------------------------------------------ */

cmar_executor *cmar_executor_create(cctx_context *ctx, cmar_executor_init_fn init, cmar_executor_term_fn term,
                                    cmar_executor_process_fn process, cmar_executor_completion_fn completion,
                                    cmar_executor_profiling_fn prepare_profiling,
                                    cmar_payload_hook_fn payload_hook, cmar_payload_hook_fn trace_payload_hook,
                                    void *user_data);
/* Only the context teardown destroys executors. */
void cmar_executor_destroy(cmar_executor *executor);
void *cmar_executor_get_user_data(const cmar_executor *executor);
cctx_context *cmar_executor_get_context(const cmar_executor *executor);
/* The payload the executor sees for a command. */
void *cmar_executor_payload(const cmar_executor *executor, const cmar_command *command);

/* The GPU job executor: its process callback and its registration. A caller
 * may register it with a process entry of its own that hands commands on to
 * cmar_gl_executor (so that its executors stay apart from other callers'). */
uint8_t cmar_gl_executor(cmar_executor *executor, cutils_dlist *ready);
cmar_executor *cmar_gl_executor_create(cctx_context *ctx, cmar_executor_process_fn process, void *user_data);
/* An executor whose commands become kernel atoms: one made by
 * cmar_gl_executor_create, whatever its process entry. */
bool cmar_executor_is_gpu(const cmar_executor *executor);

/* Completes a command with `status` (0 or a negative code); called by
 * executors under the context mutex. */
void cmar_command_complete(cmar_event *event, int32_t status);

/* ---- Utility workers -------------------------------------------------- */

/* Null when every worker is borrowed. Called from a process callback. */
cmar_worker_slot *cmar_worker_acquire(cmar_executor *executor);
void cmar_worker_post(cmar_worker_slot *slot, cmar_worker_fn job, void *argument, uint32_t deferrability);
void cmar_worker_release(cmar_worker_slot *slot);
/* The worker thread (its argument is its slot): runs one posted job at a
 * time and reports each result to the owner on the back-end thread. */
void *cmar_utility_worker_main(void *slot);

#endif
