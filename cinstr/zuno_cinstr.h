/* Instrumentation: the process-wide service that hands an external profiling
 * tool, over a local socket, the driver's timeline (its own tracepoints and
 * the kernel's timeline stream) and hardware-counter samples, and lets the
 * tool set a few registered variables. It is off unless configured; off, it
 * starts no thread, opens no socket and costs callers one predictable branch
 * on cinstr_tl_enabled().
 *
 * Status convention: 0 success, 2 out of memory, 3 failure or refused. */
#ifndef ZUNO_CINSTR_H
#define ZUNO_CINSTR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct base_context;
struct cctx_context;

/* ---- Settings and start-up ------------------------------------------- */

struct cinstr_settings {
    char test_name[256];
    char output_dir[512];
    char timeline_prefix[1024];
    uint64_t buffer_size;
    uint32_t buffer_count;
    int32_t autoflush_ms;
    uint32_t lossless;
    uint32_t hwc_enabled;
    uint32_t timeline_enabled;
};

/* The timeline word the tracepoints test; non-zero only while instrumentation
 * runs with the timeline on. Read it through cinstr_tl_enabled(). */
extern uint32_t cinstrp_tl_enabled_word;

/* Whether tracepoints should emit: a plain load and a branch that predicts
 * "off", so that instrumented hot paths cost nothing measurable. */
static inline bool cinstr_tl_enabled(void)
{
    return __builtin_expect(__atomic_load_n(&cinstrp_tl_enabled_word, __ATOMIC_RELAXED) != 0, 0);
}

/* The common context's CINSTR row: always 1. Loads the settings once per
 * process and starts instrumentation on the first context; a failed start
 * leaves instrumentation off without failing the context. */
int cinstr_cctx_init(cctx_context *ctx);
/* Undoes cinstr_cctx_init for this context; the last one stops instrumentation. */
void cinstr_cctx_term(cctx_context *ctx);
/* The common context's TL row: reports the context on the timeline (always 1). */
int cctx_tl_init(cctx_context *ctx);
void cctx_tl_term(cctx_context *ctx);

/* Process-wide, counted: only the first init and the matching last term act.
 * init returns the start-up status (0 also when nothing is enabled). */
int cinstr_init(base_context *ctx);
void cinstr_term(void);
/* Whether instrumentation is running (started and not stopped). */
bool cinstr_is_running(void);

/* The loaded settings (loaded on first use). */
const cinstr_settings *cinstr_settings_get(void);
/* Re-reads the settings from the files and the driver settings; for tests
 * and for a process whose first context finds nothing loaded. */
void cinstr_settings_reload(void);

/* Configuration-file access as the settings loader uses it: the value of
 * `key` in `[section]` of `file` into value (at most 512 bytes kept); false
 * when the section or key is missing. */
bool cinstr_config_value(FILE *file, const char *section, const char *key, char *value, size_t size);
/* Value readers; false keeps the caller's default. */
bool cinstr_config_read_bool(const char *text, uint32_t *value);
bool cinstr_config_read_int(const char *text, int32_t *value);
bool cinstr_config_read_hex(const char *text, uint32_t *value);

/* Small helpers of the module. */
int cinstr_unsupported_a(void);         /* always 3 */
int cinstr_unsupported_b(void);         /* always 3 */
bool cinstr_is_zero(const void *data, size_t size);
uint32_t cinstr_counter_next(void);     /* increments, returns the new value */
uint32_t cinstr_counter_read(void);

/* ---- Queue manager, local endpoint and variables --------------------- */

/* The abstract socket name tools connect to, and the one notified once the
 * endpoint listens. */
#define CINSTR_ENDPOINT_NAME "zuno_thirdparty_server"
#define CINSTR_ENDPOINT_NOTICE_NAME "zuno_thirdparty_client"

/* One buffer handed between producers and the service thread. */
struct cinstr_buffer {
    cinstr_buffer *next;
    uint8_t *data;
    uint64_t used;
    void *owner; /* the pool, or the stream of a private buffer */
};

typedef int (*cinstr_rpc_handler)(uint32_t index, const void *payload, uint64_t size);

int cinstrp_qmanager_init(uint32_t buffer_count, uint64_t buffer_size,
                          int (*handler)(const uint8_t *data, uint64_t size));
void cinstr_qmanager_term(void);
/* A free pool buffer (used 0), or null when stopped or none is free
 * (blocking waits for one). */
cinstr_buffer *cinstr_qmanager_acquire(bool blocking);
/* Queues a filled buffer for sending, or gives it back when it is empty or
 * the manager is stopped. */
void cinstr_qmanager_submit(cinstr_buffer *buffer);
bool cinstr_qmanager_is_connected(void);
/* Whether the service runs (a failed send or a stop ends it). */
bool cinstr_qmanager_is_running(void);
/* Waits for a tool (timeout in ns, 0 for none); whether one is connected. */
bool cinstr_qmanager_wait_connection(uint64_t timeout_ns);
/* Sends the hello message; the status of the kernel driver version request. */
int cinstr_send_hello(base_context *ctx);

int cinstr_rpc_register(const char *name, const char *signature, const char *description,
                        cinstr_rpc_handler handler, uint32_t *index);
int cinstr_rpc_publish(void);
void cinstr_rpc_withdraw(void);
/* The queue manager's input handler: feeds one received chunk to the
 * command reassembly (0 always). */
int cinstr_rpc_input(const uint8_t *data, uint64_t size);

/* ---- Streams and timer core ------------------------------------------ */

enum {
    CINSTR_STREAM_HELLO = 0,
    CINSTR_STREAM_VARIABLES = 1,
    CINSTR_STREAM_HWC_NAMES = 2,
    CINSTR_STREAM_HWC_PERIODIC = 3,
    CINSTR_STREAM_HWC_FRAME = 4,
    CINSTR_STREAM_UNUSED_5 = 5,
    CINSTR_STREAM_UNUSED_6 = 6,
    CINSTR_STREAM_TL_HEADER = 7,
    CINSTR_STREAM_TL = 8,
    CINSTR_STREAM_TYPE_COUNT = 9,
};
#define CINSTR_STREAM_FLAG_LARGE 1u /* oversized messages use a private buffer */

struct cinstr_stream;

int cinstr_stream_create(cinstr_stream **stream, uint32_t type, uint32_t flags);
/* Reserves `bytes`; on success the stream stays locked until commit. Null
 * when no buffer can be had (the message is dropped). */
void *cinstr_stream_reserve(cinstr_stream *stream, uint64_t bytes);
void cinstr_stream_commit(cinstr_stream *stream);
void cinstr_stream_flush(cinstr_stream *stream);
void cinstr_stream_destroy(cinstr_stream *stream);
/* The packet stream word of a stream type. */
uint32_t cinstr_stream_word(uint32_t type);

typedef void (*cinstr_timer_callback)(void *user_data);
int cinstr_timer_core_init(void);
void cinstr_timer_core_term(void);
/* Claims a slot (waits while all 32 are taken); its index. */
uint32_t cinstr_timer_register(uint32_t period_ms, uint32_t periodic, cinstr_timer_callback callback,
                               void *user_data);
void cinstr_timer_unregister(uint32_t slot);
void cinstr_timer_start(uint32_t slot);
void cinstr_timer_stop(uint32_t slot);

/* ---- Timeline -------------------------------------------------------- */

#define CINSTR_TL_HEADER_SIZE 4947u

int cinstr_tl_start(void);
void cinstr_tl_stop(void);
int cinstr_tl_forward_start(int32_t fd, uint64_t buffer_size);
void cinstr_tl_forward_stop(void);

/* Emitters: one per message kind, then the combined ones that share one
 * timestamp and thread id. Callers test cinstr_tl_enabled() first. */
void cinstr_tl_new_kernel(const void *kernel);
void cinstr_tl_attrib_kernel_name(const void *kernel, const char *name);
void cinstr_tl_del_kernel(const void *kernel);
void cinstr_tl_attrib_thread_api_name(uint32_t api_name);
void cinstr_tl_block_queue(const void *queue);
void cinstr_tl_nblock_queue(const void *queue);
void cinstr_tl_attrib_closure_timestamps(const void *closure, uint64_t start, uint64_t end);
void cinstr_tl_ret_closure_kernel(const void *closure, const void *kernel);
void cinstr_tl_new_ctx(const void *ctx);
void cinstr_tl_attrib_ctx_api_type(const void *ctx, uint32_t api_type);
void cinstr_tl_attrib_ctx_api_version(const void *ctx, uint32_t api_version);
void cinstr_tl_attrib_ctx_ctx_nr(const void *ctx, uint32_t ctx_nr);
void cinstr_tl_ret_ctx_ctx(const void *ctx1, const void *ctx2);
void cinstr_tl_new_lpu(const void *lpu);
void cinstr_tl_attrib_lpu_lpu_nr(const void *lpu, uint32_t lpu_nr);
void cinstr_tl_lifelink_lpu_ctx(const void *lpu, const void *ctx);
void cinstr_tl_new_queue(const void *queue);
void cinstr_tl_attrib_queue_device_name(const void *queue, const char *device_name);
void cinstr_tl_ret_queue_ctx(const void *queue, const void *ctx);
void cinstr_tl_new_command(const void *command);
void cinstr_tl_attrib_command_api_name(const void *command, uint32_t api_name);
void cinstr_tl_ret_command_queue(const void *command, const void *queue);
void cinstr_tl_new_event(const void *event);
void cinstr_tl_dep_command_event(const void *command, const void *event);
void cinstr_tl_ret_event_ctx(const void *event, const void *ctx);
void cinstr_tl_dep_event_command(const void *event, const void *command, uint32_t implicit_dependency);
void cinstr_tl_ret_closure_command(const void *closure, const void *command);
void cinstr_tl_new_closure(const void *closure);
void cinstr_tl_new_atom(const void *atom, uint32_t atom_nr, uint32_t atom_type, uint32_t atom_subtype);
void cinstr_tl_ret_closure_atom(const void *closure, const void *atom);
void cinstr_tl_ret_atom_ctx(const void *atom, const void *ctx);
void cinstr_tl_ret_closure_lpu(const void *closure, const void *lpu);
void cinstr_tl_del_ctx(const void *ctx);
void cinstr_tl_del_queue(const void *queue);
void cinstr_tl_del_command(const void *command);
void cinstr_tl_del_event(const void *event);
void cinstr_tl_nret_closure_atom(const void *closure, const void *atom);
void cinstr_tl_del_atom(const void *atom);
void cinstr_tl_nret_atom_ctx(const void *atom, const void *ctx);
void cinstr_tl_nret_closure_lpu(const void *closure, const void *lpu);
void cinstr_tl_nret_closure_command(const void *closure, const void *command);

void cinstr_tl_new_named_kernel(const void *kernel, const char *name);
void cinstr_tl_block_on_queue(uint32_t api_name, const void *queue);
void cinstr_tl_new_atom_in_ctx(const void *atom, uint32_t atom_nr, uint32_t atom_type, uint32_t atom_subtype,
                               const void *ctx);
void cinstr_tl_del_atom_from_ctx(const void *atom, const void *ctx);
void cinstr_tl_new_closure_for_command(const void *closure, const void *command);
void cinstr_tl_new_lpu_in_ctx(const void *lpu, const void *ctx, uint32_t lpu_nr);
void cinstr_tl_command_event_in_ctx(const void *command, uint32_t api_name, const void *event, const void *ctx);
void cinstr_tl_command_queue_event(const void *command, const void *queue, const void *event);
void cinstr_tl_kernel_command_event(const void *closure, const void *kernel, const void *command,
                                    uint32_t api_name, const void *event, const void *ctx);
void cinstr_tl_context_new(const void *ctx, uint32_t api_type, uint32_t api_version, const void *parent);
void cinstr_tl_context_del(const void *ctx);

/* ---- Hardware counters ----------------------------------------------- */

int cinstr_hwc_start(base_context *ctx);
void cinstr_hwc_stop(void);
/* Requests a per-frame sample tagged `frame`; returns at once unless the
 * sampler is running with a reader set up. */
void cinstr_hwc_frame(uint32_t frame);

#endif
