/* The timeline: its self-describing header, the emitters the instrumented
 * modules call, and the thread that forwards the kernel's own timeline. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/zuno_base_platform.h"
#include "cinstr/src/zuno_cinstr_priv.h"
#include "osu/zuno_osu.h"

struct cinstrp_tl_kind {
    uint32_t id;
    const char *texts[4]; /* name, description, format, argument names */
};

static const cinstrp_tl_kind cinstrp_tl_kinds[] = {
#define CINSTRP_TL_KIND(id, name, desc, format, args) { id, { name, desc, format, args } },
#include "cinstr/src/zuno_cinstr_tl_kinds.def"
#undef CINSTRP_TL_KIND
};
static_assert(ARRAY_SIZE(cinstrp_tl_kinds) == 43, "timeline message kinds");

struct cinstrp_tl_enum {
    const char *arg;
    uint32_t value;
    const char *name;
};

static const cinstrp_tl_enum cinstrp_tl_enums[] = {
#define CINSTRP_TL_ENUM(arg, value, name) { arg, value, name },
#include "cinstr/src/zuno_cinstr_tl_enums.def"
#undef CINSTRP_TL_ENUM
};

enum { CINSTRP_TL_ENUM_ID = 41, CINSTRP_TL_PROCESS_ID = 42 };

/* The timeline writer (stream type 8) while the timeline runs. */
static cinstr_stream *cinstrp_tl_writer;

/* ---- Emitting ----------------------------------------------------------- */

/* One argument: a number (pointer, u32, u64) or a text. */
struct cinstrp_tl_arg {
    uint64_t value;
    const char *text;
};

struct cinstrp_tl_msg {
    uint32_t id;
    cinstrp_tl_arg args[4];
};

#define TLP(x) { (uint64_t)(uintptr_t)(x), nullptr }
#define TLN(x) { (uint64_t)(x), nullptr }
#define TLS(x) { 0, (x) ? (x) : "" }

/* Writes `count` messages in one reservation, with one timestamp and thread
 * id. The argument kinds come from each message's format. */
static void cinstrp_tl_write(const cinstrp_tl_msg *msgs, uint32_t count)
{
    cinstr_stream *writer = __atomic_load_n(&cinstrp_tl_writer, __ATOMIC_ACQUIRE);
    if (!writer)
        return;
    uint64_t size = 0;
    for (uint32_t m = 0; m < count; ++m) {
        const char *format = cinstrp_tl_kinds[msgs[m].id].texts[2] + 2; /* after "@t" */
        size += 16;
        for (uint32_t a = 0; format[a]; ++a) {
            char k = format[a];
            size += k == 'I' ? 4 : k == 's' ? 4 + strlen(msgs[m].args[a].text) + 1 : 8;
        }
    }
    uint8_t *p = static_cast<uint8_t *>(cinstr_stream_reserve(writer, size));
    if (!p)
        return;
    uint64_t now = cinstrp_now_ns();
    uint32_t thread = cinstrp_thread_id();
    for (uint32_t m = 0; m < count; ++m) {
        const char *format = cinstrp_tl_kinds[msgs[m].id].texts[2] + 2;
        p = cinstrp_put_u32(p, msgs[m].id);
        p = cinstrp_put_u64(p, now);
        p = cinstrp_put_u32(p, thread);
        for (uint32_t a = 0; format[a]; ++a) {
            const cinstrp_tl_arg &arg = msgs[m].args[a];
            switch (format[a]) {
            case 'I':
                p = cinstrp_put_u32(p, (uint32_t)arg.value);
                break;
            case 's':
                p = cinstrp_put_text(p, arg.text, (uint32_t)strlen(arg.text));
                break;
            default:
                p = cinstrp_put_u64(p, arg.value);
                break;
            }
        }
    }
    cinstr_stream_commit(writer);
}

static void cinstrp_tl_one(const cinstrp_tl_msg &msg)
{
    cinstrp_tl_write(&msg, 1);
}

void cinstr_tl_new_kernel(const void *kernel) { cinstrp_tl_one({ 0, { TLP(kernel) } }); }
void cinstr_tl_attrib_kernel_name(const void *kernel, const char *name) { cinstrp_tl_one({ 1, { TLP(kernel), TLS(name) } }); }
void cinstr_tl_del_kernel(const void *kernel) { cinstrp_tl_one({ 2, { TLP(kernel) } }); }
void cinstr_tl_attrib_thread_api_name(uint32_t api_name) { cinstrp_tl_one({ 3, { TLN(api_name) } }); }
void cinstr_tl_block_queue(const void *queue) { cinstrp_tl_one({ 4, { TLP(queue) } }); }
void cinstr_tl_nblock_queue(const void *queue) { cinstrp_tl_one({ 5, { TLP(queue) } }); }
void cinstr_tl_attrib_closure_timestamps(const void *closure, uint64_t start, uint64_t end)
{
    cinstrp_tl_one({ 6, { TLP(closure), TLN(start), TLN(end) } });
}
void cinstr_tl_ret_closure_kernel(const void *closure, const void *kernel) { cinstrp_tl_one({ 7, { TLP(closure), TLP(kernel) } }); }
void cinstr_tl_new_ctx(const void *ctx) { cinstrp_tl_one({ 8, { TLP(ctx) } }); }
void cinstr_tl_attrib_ctx_api_type(const void *ctx, uint32_t api_type) { cinstrp_tl_one({ 9, { TLP(ctx), TLN(api_type) } }); }
void cinstr_tl_attrib_ctx_api_version(const void *ctx, uint32_t v) { cinstrp_tl_one({ 10, { TLP(ctx), TLN(v) } }); }
void cinstr_tl_attrib_ctx_ctx_nr(const void *ctx, uint32_t ctx_nr) { cinstrp_tl_one({ 11, { TLP(ctx), TLN(ctx_nr) } }); }
void cinstr_tl_ret_ctx_ctx(const void *ctx1, const void *ctx2) { cinstrp_tl_one({ 12, { TLP(ctx1), TLP(ctx2) } }); }
void cinstr_tl_new_lpu(const void *lpu) { cinstrp_tl_one({ 13, { TLP(lpu) } }); }
void cinstr_tl_attrib_lpu_lpu_nr(const void *lpu, uint32_t lpu_nr) { cinstrp_tl_one({ 14, { TLP(lpu), TLN(lpu_nr) } }); }
void cinstr_tl_lifelink_lpu_ctx(const void *lpu, const void *ctx) { cinstrp_tl_one({ 15, { TLP(lpu), TLP(ctx) } }); }
void cinstr_tl_new_queue(const void *queue) { cinstrp_tl_one({ 16, { TLP(queue) } }); }
void cinstr_tl_attrib_queue_device_name(const void *queue, const char *name) { cinstrp_tl_one({ 17, { TLP(queue), TLS(name) } }); }
void cinstr_tl_ret_queue_ctx(const void *queue, const void *ctx) { cinstrp_tl_one({ 18, { TLP(queue), TLP(ctx) } }); }
void cinstr_tl_new_command(const void *command) { cinstrp_tl_one({ 19, { TLP(command) } }); }
void cinstr_tl_attrib_command_api_name(const void *command, uint32_t api) { cinstrp_tl_one({ 20, { TLP(command), TLN(api) } }); }
void cinstr_tl_ret_command_queue(const void *command, const void *queue) { cinstrp_tl_one({ 21, { TLP(command), TLP(queue) } }); }
void cinstr_tl_new_event(const void *event) { cinstrp_tl_one({ 22, { TLP(event) } }); }
void cinstr_tl_dep_command_event(const void *command, const void *event) { cinstrp_tl_one({ 23, { TLP(command), TLP(event) } }); }
void cinstr_tl_ret_event_ctx(const void *event, const void *ctx) { cinstrp_tl_one({ 24, { TLP(event), TLP(ctx) } }); }
void cinstr_tl_dep_event_command(const void *event, const void *command, uint32_t implicit)
{
    cinstrp_tl_one({ 25, { TLP(event), TLP(command), TLN(implicit) } });
}
void cinstr_tl_ret_closure_command(const void *closure, const void *command) { cinstrp_tl_one({ 26, { TLP(closure), TLP(command) } }); }
void cinstr_tl_new_closure(const void *closure) { cinstrp_tl_one({ 27, { TLP(closure) } }); }
void cinstr_tl_new_atom(const void *atom, uint32_t atom_nr, uint32_t atom_type, uint32_t atom_subtype)
{
    cinstrp_tl_one({ 28, { TLP(atom), TLN(atom_nr), TLN(atom_type), TLN(atom_subtype) } });
}
void cinstr_tl_ret_closure_atom(const void *closure, const void *atom) { cinstrp_tl_one({ 29, { TLP(closure), TLP(atom) } }); }
void cinstr_tl_ret_atom_ctx(const void *atom, const void *ctx) { cinstrp_tl_one({ 30, { TLP(atom), TLP(ctx) } }); }
void cinstr_tl_ret_closure_lpu(const void *closure, const void *lpu) { cinstrp_tl_one({ 31, { TLP(closure), TLP(lpu) } }); }
void cinstr_tl_del_ctx(const void *ctx) { cinstrp_tl_one({ 32, { TLP(ctx) } }); }
void cinstr_tl_del_queue(const void *queue) { cinstrp_tl_one({ 33, { TLP(queue) } }); }
void cinstr_tl_del_command(const void *command) { cinstrp_tl_one({ 34, { TLP(command) } }); }
void cinstr_tl_del_event(const void *event) { cinstrp_tl_one({ 35, { TLP(event) } }); }
void cinstr_tl_nret_closure_atom(const void *closure, const void *atom) { cinstrp_tl_one({ 36, { TLP(closure), TLP(atom) } }); }
void cinstr_tl_del_atom(const void *atom) { cinstrp_tl_one({ 37, { TLP(atom) } }); }
void cinstr_tl_nret_atom_ctx(const void *atom, const void *ctx) { cinstrp_tl_one({ 38, { TLP(atom), TLP(ctx) } }); }
void cinstr_tl_nret_closure_lpu(const void *closure, const void *lpu) { cinstrp_tl_one({ 39, { TLP(closure), TLP(lpu) } }); }
void cinstr_tl_nret_closure_command(const void *closure, const void *command) { cinstrp_tl_one({ 40, { TLP(closure), TLP(command) } }); }

void cinstr_tl_new_named_kernel(const void *kernel, const char *name)
{
    const cinstrp_tl_msg msgs[] = { { 0, { TLP(kernel) } }, { 1, { TLP(kernel), TLS(name) } } };
    cinstrp_tl_write(msgs, 2);
}

void cinstr_tl_block_on_queue(uint32_t api_name, const void *queue)
{
    const cinstrp_tl_msg msgs[] = { { 3, { TLN(api_name) } }, { 4, { TLP(queue) } } };
    cinstrp_tl_write(msgs, 2);
}

void cinstr_tl_new_atom_in_ctx(const void *atom, uint32_t atom_nr, uint32_t atom_type, uint32_t atom_subtype,
                               const void *ctx)
{
    const cinstrp_tl_msg msgs[] = {
        { 28, { TLP(atom), TLN(atom_nr), TLN(atom_type), TLN(atom_subtype) } },
        { 30, { TLP(atom), TLP(ctx) } },
    };
    cinstrp_tl_write(msgs, 2);
}

void cinstr_tl_del_atom_from_ctx(const void *atom, const void *ctx)
{
    const cinstrp_tl_msg msgs[] = { { 38, { TLP(atom), TLP(ctx) } }, { 37, { TLP(atom) } } };
    cinstrp_tl_write(msgs, 2);
}

void cinstr_tl_new_closure_for_command(const void *closure, const void *command)
{
    const cinstrp_tl_msg msgs[] = { { 27, { TLP(closure) } }, { 26, { TLP(closure), TLP(command) } } };
    cinstrp_tl_write(msgs, 2);
}

void cinstr_tl_new_lpu_in_ctx(const void *lpu, const void *ctx, uint32_t lpu_nr)
{
    const cinstrp_tl_msg msgs[] = {
        { 13, { TLP(lpu) } }, { 15, { TLP(lpu), TLP(ctx) } }, { 14, { TLP(lpu), TLN(lpu_nr) } },
    };
    cinstrp_tl_write(msgs, 3);
}

void cinstr_tl_command_event_in_ctx(const void *command, uint32_t api_name, const void *event, const void *ctx)
{
    const cinstrp_tl_msg msgs[] = { { 20, { TLP(command), TLN(api_name) } }, { 24, { TLP(event), TLP(ctx) } } };
    cinstrp_tl_write(msgs, 2);
}

void cinstr_tl_command_queue_event(const void *command, const void *queue, const void *event)
{
    const cinstrp_tl_msg msgs[] = { { 21, { TLP(command), TLP(queue) } }, { 23, { TLP(command), TLP(event) } } };
    cinstrp_tl_write(msgs, 2);
}

void cinstr_tl_kernel_command_event(const void *closure, const void *kernel, const void *command,
                                    uint32_t api_name, const void *event, const void *ctx)
{
    const cinstrp_tl_msg msgs[] = {
        { 7, { TLP(closure), TLP(kernel) } },
        { 20, { TLP(command), TLN(api_name) } },
        { 24, { TLP(event), TLP(ctx) } },
    };
    cinstrp_tl_write(msgs, 3);
}

void cinstr_tl_context_new(const void *ctx, uint32_t api_type, uint32_t api_version, const void *parent)
{
    const cinstrp_tl_msg msgs[] = {
        { 8, { TLP(ctx) } },
        { 9, { TLP(ctx), TLN(api_type) } },
        { 10, { TLP(ctx), TLN(api_version) } },
        { 12, { TLP(ctx), TLP(parent) } },
    };
    cinstrp_tl_write(msgs, 4);
}

void cinstr_tl_context_del(const void *ctx)
{
    cinstr_tl_del_ctx(ctx);
}

/* ---- Header and writer -------------------------------------------------- */

static uint8_t *cinstrp_put_cstr(uint8_t *p, const char *s)
{
    return cinstrp_put_text(p, s, (uint32_t)strlen(s));
}

int cinstr_tl_start(void)
{
    if (!cinstrp_settings()->timeline_enabled)
        return 0;
    cinstr_stream *writer;
    int status = cinstr_stream_create(&writer, CINSTR_STREAM_TL, 0);
    if (status != 0)
        return status;
    cinstr_stream *header;
    status = cinstr_stream_create(&header, CINSTR_STREAM_TL_HEADER, 0);
    if (status != 0) {
        cinstr_stream_destroy(writer);
        return status;
    }
    uint8_t *start = static_cast<uint8_t *>(cinstr_stream_reserve(header, CINSTR_TL_HEADER_SIZE));
    if (!start) {
        cinstr_stream_destroy(header);
        cinstr_stream_destroy(writer);
        return 3;
    }
    uint8_t *p = cinstrp_put_u8(start, 3);
    p = cinstrp_put_u8(p, 8);
    p = cinstrp_put_u32(p, ARRAY_SIZE(cinstrp_tl_kinds));
    for (const cinstrp_tl_kind &k : cinstrp_tl_kinds) {
        p = cinstrp_put_u32(p, k.id);
        for (const char *text : k.texts)
            p = cinstrp_put_cstr(p, text);
    }
    p = cinstrp_put_u32(p, CINSTRP_TL_PROCESS_ID);
    p = cinstrp_put_u32(p, (uint32_t)getpid());
    for (const cinstrp_tl_enum &e : cinstrp_tl_enums) {
        p = cinstrp_put_u32(p, CINSTRP_TL_ENUM_ID);
        p = cinstrp_put_cstr(p, e.arg);
        p = cinstrp_put_u32(p, e.value);
        p = cinstrp_put_cstr(p, e.name);
    }
    if (p - start != (ptrdiff_t)CINSTR_TL_HEADER_SIZE) {
        /* The tables and the size disagree: nothing partial goes out. */
        memset(start, 0, CINSTR_TL_HEADER_SIZE);
    }
    cinstr_stream_commit(header);
    cinstr_stream_destroy(header);
    __atomic_store_n(&cinstrp_tl_writer, writer, __ATOMIC_RELEASE);
    return 0;
}

void cinstr_tl_stop(void)
{
    cinstr_stream *writer = __atomic_exchange_n(&cinstrp_tl_writer, nullptr, __ATOMIC_ACQ_REL);
    cinstr_stream_destroy(writer);
}

/* ---- Kernel timeline forwarding ----------------------------------------- */

static struct {
    int32_t fd;
    uint64_t buffer_size;
    int stop_pipe[2];
    pthread_t thread;
    bool running;
} cinstrp_bsr = { -1, 0, { -1, -1 }, {}, false };

static void *cinstrp_bsr_thread(void *)
{
    osup_thread_setname("zuno-cinstr-bsr");
    const base_platform_ops *ops = base_platform_get_ops();
    for (;;) {
        struct pollfd fds[2] = { { cinstrp_bsr.stop_pipe[0], POLLIN, 0 }, { cinstrp_bsr.fd, POLLIN, 0 } };
        if (ops->poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        if (fds[0].revents)
            return nullptr;
        if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        /* Buffers are waited for only where stream output waits too: with
         * no tool and lossless mode off the kernel's data is read and
         * dropped, so that a full pool never stalls this thread (and the
         * stop that joins it). */
        bool blocking = cinstrp_settings()->lossless || cinstr_qmanager_is_connected();
        cinstr_buffer *b = cinstr_qmanager_acquire(blocking);
        if (!b) {
            if (!cinstr_qmanager_is_running())
                return nullptr;
            uint8_t scratch[4096];
            ssize_t n = ops->read(cinstrp_bsr.fd, scratch, sizeof(scratch));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return nullptr;
            continue;
        }
        uint64_t size = cinstrp_bsr.buffer_size < cinstrp_qmanager_buffer_size() ? cinstrp_bsr.buffer_size
                                                                                 : cinstrp_qmanager_buffer_size();
        ssize_t n = ops->read(cinstrp_bsr.fd, b->data, (size_t)size);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            b->used = 0;
            cinstr_qmanager_submit(b);
            continue;
        }
        b->used = n > 0 ? (uint64_t)n : 0;
        cinstr_qmanager_submit(b);
        if (n <= 0)
            return nullptr; /* a read error or the end of the kernel's stream */
    }
}

int cinstr_tl_forward_start(int32_t fd, uint64_t buffer_size)
{
    if (pipe2(cinstrp_bsr.stop_pipe, O_CLOEXEC) != 0)
        return 3;
    cinstrp_bsr.fd = fd;
    cinstrp_bsr.buffer_size = buffer_size;
    if (osup_thread_create(&cinstrp_bsr.thread, cinstrp_bsr_thread, nullptr) != 0) {
        close(cinstrp_bsr.stop_pipe[0]);
        close(cinstrp_bsr.stop_pipe[1]);
        return 3;
    }
    cinstrp_bsr.running = true;
    return 0;
}

void cinstr_tl_forward_stop(void)
{
    if (!cinstrp_bsr.running)
        return;
    uint32_t zero = 0;
    ssize_t ignored = write(cinstrp_bsr.stop_pipe[1], &zero, sizeof(zero));
    (void)ignored;
    pthread_join(cinstrp_bsr.thread, nullptr);
    close(cinstrp_bsr.stop_pipe[0]);
    close(cinstrp_bsr.stop_pipe[1]);
    cinstrp_bsr.running = false;
}
