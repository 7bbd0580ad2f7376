/* The queue manager: the buffer pool, the list of filled buffers, and the
 * service thread that owns the local endpoint a profiling tool connects to.
 *
 * The endpoint lives in the abstract socket namespace, which has no file
 * permissions: every connection's peer credentials are checked, and only a
 * process of this process's own user is served. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cinstr/src/zuno_cinstr_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "osu/zuno_osu.h"

// Producers take fixed-size buffers from a pool, fill and submit them; one background thread sends
// them in submission order over a local socket to a connected tool. Submitting appends to a
// mutex-guarded list and writes a byte to a pipe, which ends the thread's poll. A sent or dropped
// pool buffer goes back on the free list and the semaphore is posted. One atomic state steers
// everything: init sets it to waiting, the thread moves it to connected, and a failed send, a
// failed endpoint or term sets it to stopped. Term joins the thread before freeing what it uses.
enum {
    CINSTRP_QM_STOPPED = 0,
    CINSTRP_QM_WAITING = 1,
    CINSTRP_QM_CONNECTED = 2,
    CINSTRP_QM_INPUT_SIZE = 1024,
};

static struct {
    // Only the service thread moves this from waiting to connected. It does not go back to waiting
    // until the next init.
    uint32_t state; /* atomic */
    pthread_mutex_t queue_mutex;
    cinstr_buffer *pending_first; /* send order */
    // Reset together with pending_first, because enqueue tests this pointer to decide whether the
    // list is empty.
    cinstr_buffer *pending_last;
    // Read end for the service thread, write end for submitters. The bytes carry no data, they
    // only end the poll.
    int pipe_fds[2];
    osup_sync_object left_waiting; /* set whenever the state leaves 1 */
    // May be null: then no input buffer is allocated and the connection is not polled for input.
    int (*handler)(const uint8_t *data, uint64_t size);
    /* pool */
    uint8_t *block;
    cinstr_buffer *descriptors;
    uint32_t count;
    uint64_t size;
    pthread_mutex_t pool_mutex;
    cinstr_buffer *free_list;
    // Counts the buffers on free_list. It is posted after a push and waited on before a pop, so a
    // pop finds a non-empty list.
    sem_t free_count;
    pthread_t thread;
} cinstrp_qm;

// Owner value that marks a pool buffer; the other owners are streams with a private buffer.
#define CINSTRP_QM_POOL (&cinstrp_qm)

static void cinstrp_qm_fatal(int line, const char *function, const char *message)
{
    char location[96];
    cutils_cstr_snprintf(location, sizeof(location), "In file: cinstr/src/zuno_cinstr_qmanager  line: %d", line);
    cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", CINSTRP_MODULE, location, function, message,
                     (void *)&cinstrp_qm);
    cdbg_fatal_abort();
}

uint64_t cinstrp_qmanager_buffer_size(void)
{
    return cinstrp_qm.size;
}

static void cinstrp_qm_wake(void)
{
    uint8_t byte = 1;
    // The result can be ignored: the write end is non-blocking, and a full pipe already holds
    // bytes that will wake the thread.
    ssize_t ignored = write(cinstrp_qm.pipe_fds[1], &byte, 1);
    (void)ignored;
}

/* A pool buffer goes back to the free list; a private one is freed and its
 * stream told. */
static void cinstrp_qm_give_back(cinstr_buffer *b)
{
    if (b->owner == CINSTRP_QM_POOL) {
        pthread_mutex_lock(&cinstrp_qm.pool_mutex);
        b->next = cinstrp_qm.free_list;
        cinstrp_qm.free_list = b;
        pthread_mutex_unlock(&cinstrp_qm.pool_mutex);
        // Posted after the buffer is on the list; the other way round, a woken acquirer could pop
        // from an empty list.
        osup_sem_post(&cinstrp_qm.free_count);
        return;
    }
    free(b->data);
    // The owner is read from the descriptor here, so the descriptor itself must be freed last.
    cinstrp_stream_private_release(b->owner);
    free(b);
}

static void cinstrp_qm_enqueue(cinstr_buffer *b)
{
    b->next = nullptr;
    pthread_mutex_lock(&cinstrp_qm.queue_mutex);
    if (cinstrp_qm.pending_last)
        cinstrp_qm.pending_last->next = b;
    else
        cinstrp_qm.pending_first = b;
    cinstrp_qm.pending_last = b;
    pthread_mutex_unlock(&cinstrp_qm.queue_mutex);
    // The wake follows the append, so that the thread finds the buffer in the list when it reacts
    // to the byte.
    cinstrp_qm_wake();
}

// Returns an empty buffer, or null when the manager is stopped or, without blocking, when none is
// free. A blocking call sleeps until some other user gives a buffer back.
cinstr_buffer *cinstr_qmanager_acquire(bool blocking)
{
    if (__atomic_load_n(&cinstrp_qm.state, __ATOMIC_ACQUIRE) == CINSTRP_QM_STOPPED)
        return nullptr;
    if (blocking) {
        // Repeated because a wait can end without having taken a count.
        while (osup_sem_wait(&cinstrp_qm.free_count) != 0) {
        }
    } else if (osup_sem_trywait(&cinstrp_qm.free_count) != 0) {
        return nullptr;
    }
    pthread_mutex_lock(&cinstrp_qm.pool_mutex);
    cinstr_buffer *b = cinstrp_qm.free_list;
    cinstrp_qm.free_list = b->next;
    pthread_mutex_unlock(&cinstrp_qm.pool_mutex);
    b->next = nullptr;
    b->used = 0;
    return b;
}

// Takes over the buffer's data in each case: it is queued when the manager runs and the buffer
// holds bytes, otherwise released at once. The caller must not touch a pool buffer afterwards.
void cinstr_qmanager_submit(cinstr_buffer *b)
{
    bool live = __atomic_load_n(&cinstrp_qm.state, __ATOMIC_ACQUIRE) != CINSTRP_QM_STOPPED && b->used != 0;
    if (b->owner == CINSTRP_QM_POOL) {
        if (live)
            cinstrp_qm_enqueue(b);
        else
            cinstrp_qm_give_back(b);
        return;
    }
    /* A stream's private buffer: the stream keeps its own descriptor. */
    if (live) {
        // The queue needs a descriptor that outlives this call, so a heap copy travels with the
        // data and cinstrp_qm_give_back frees both.
        cinstr_buffer *copy = static_cast<cinstr_buffer *>(malloc(sizeof(cinstr_buffer)));
        if (copy) {
            *copy = *b;
            cinstrp_qm_enqueue(copy);
            return;
        }
    }
    // Reached when stopped, empty or out of memory: the data is dropped here and the stream is
    // told, just as after a send.
    free(b->data);
    cinstrp_stream_private_release(b->owner);
}

bool cinstr_qmanager_is_running(void)
{
    return __atomic_load_n(&cinstrp_qm.state, __ATOMIC_ACQUIRE) != CINSTRP_QM_STOPPED;
}

bool cinstr_qmanager_is_connected(void)
{
    return __atomic_load_n(&cinstrp_qm.state, __ATOMIC_ACQUIRE) == CINSTRP_QM_CONNECTED;
}

// A timeout of 0 waits without limit. The event is also set when the service stops, so the result
// comes from the state and not from the wait.
bool cinstr_qmanager_wait_connection(uint64_t timeout_ns)
{
    if (timeout_ns == 0)
        osup_sync_object_wait(&cinstrp_qm.left_waiting);
    else
        osup_sync_object_timedwait(&cinstrp_qm.left_waiting, timeout_ns);
    return cinstr_qmanager_is_connected();
}

/* ---- Service thread --------------------------------------------------- */

static socklen_t cinstrp_abstract_address(sockaddr_un *addr, const char *name)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The name starts at the second byte; the zero byte before it is what selects the abstract
    // namespace.
    memcpy(addr->sun_path + 1, name, strlen(name));
    // The whole structure counts as the address, so the trailing zeros belong to the name and a
    // peer must connect with the same full length.
    return (socklen_t)sizeof(*addr);
}

static int cinstrp_endpoint_open(void)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr;
    socklen_t len = cinstrp_abstract_address(&addr, CINSTR_ENDPOINT_NAME);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    /* Tell a tool waiting on its own name that the endpoint is up. */
    int notice = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (notice >= 0) {
        len = cinstrp_abstract_address(&addr, CINSTR_ENDPOINT_NOTICE_NAME);
        // The connection attempt is itself the message, so nothing is sent. A tool that is not
        // listening does not affect the result.
        if (connect(notice, reinterpret_cast<sockaddr *>(&addr), len) == 0 || errno == EINPROGRESS)
            shutdown(notice, SHUT_RDWR);
        close(notice);
    }
    return fd;
}

// Setting the descriptor to -1 makes a second call do nothing, so several exit paths can call this
// without closing a reused number.
static void cinstrp_close_connection(int *conn)
{
    if (*conn < 0)
        return;
    shutdown(*conn, SHUT_RDWR);
    close(*conn);
    *conn = -1;
}

/* Accepts one connection; only a peer of this process's user is kept. */
static int cinstrp_accept_tool(int listener)
{
    // On Linux the accepted socket does not inherit the listener's non-blocking mode. Sends may
    // therefore block, and the receive asks for MSG_DONTWAIT itself.
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
        cred.uid != geteuid()) {
        cinstrp_close_connection(&fd);
        return -1;
    }
    return fd;
}

/* Sends everything pending; a failed or short send ends the service. */
static bool cinstrp_send_pending(int *conn)
{
    // The whole list is detached under the lock and sent outside it, so submitters do not wait for
    // the socket.
    pthread_mutex_lock(&cinstrp_qm.queue_mutex);
    cinstr_buffer *b = cinstrp_qm.pending_first;
    cinstrp_qm.pending_first = cinstrp_qm.pending_last = nullptr;
    pthread_mutex_unlock(&cinstrp_qm.queue_mutex);
    bool failed = false;
    while (b) {
        // Read before the buffer is given back, since that relinks or frees the descriptor.
        cinstr_buffer *next = b->next;
        if (!failed) {
            // A connection already closed counts as a failed send. MSG_NOSIGNAL turns a vanished
            // peer into an error instead of a SIGPIPE that could end the process.
            ssize_t sent = *conn >= 0 ? send(*conn, b->data, (size_t)b->used, MSG_NOSIGNAL) : -1;
            if (sent < 0 || (uint64_t)sent != b->used) {
                cinstrp_close_connection(conn);
                failed = true;
            }
        }
        // Given back after a failure too, so the pool stays complete and blocked acquirers wake
        // up.
        cinstrp_qm_give_back(b);
        b = next;
    }
    return !failed;
}

static void cinstrp_drop_pending(void)
{
    pthread_mutex_lock(&cinstrp_qm.queue_mutex);
    cinstr_buffer *b = cinstrp_qm.pending_first;
    cinstrp_qm.pending_first = cinstrp_qm.pending_last = nullptr;
    pthread_mutex_unlock(&cinstrp_qm.queue_mutex);
    while (b) {
        cinstr_buffer *next = b->next;
        cinstrp_qm_give_back(b);
        b = next;
    }
}

static void cinstrp_qm_set_stopped(void)
{
    // The state is stored before the event is set, so that a woken waiter reads the final state.
    __atomic_store_n(&cinstrp_qm.state, CINSTRP_QM_STOPPED, __ATOMIC_RELEASE);
    osup_sync_object_set_and_broadcast(&cinstrp_qm.left_waiting);
}

// Runs from init until the state becomes stopped. The listener, the connection and the input
// buffer are locals of this thread, so they need no lock.
static void *cinstrp_qmanager_service_thread(void *)
{
    osup_thread_setname("zuno-cinstr-qmanager");
    int listener = cinstrp_endpoint_open();
    int conn = -1;
    uint8_t *input = nullptr;
    if (listener < 0) {
        cdbg_print_info_message("KTRP endpoint init failed\n");
        // Init does not wait for the endpoint, so this failure shows in the state and not in
        // init's result. Waiters for a connection are released.
        cinstrp_qm_set_stopped();
    }
    while (listener >= 0 && __atomic_load_n(&cinstrp_qm.state, __ATOMIC_ACQUIRE) != CINSTRP_QM_STOPPED) {
        // Poll ignores an entry whose descriptor is -1, which switches off the connection slot
        // while there is no peer or no input buffer.
        struct pollfd fds[3] = {
            { cinstrp_qm.pipe_fds[0], POLLIN, 0 },
            { input ? conn : -1, POLLIN, 0 },
            { listener, POLLIN, 0 },
        };
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            cinstrp_qm_fatal(323, "cinstrp_qmanager_service_thread", " [QUEUE_MANAGER] %p poll failed\n");
        }
        /* Drained before the pending list is taken: a buffer queued after
         * the drain writes a new byte and wakes the next poll. */
        if (fds[0].revents & POLLIN) {
            uint8_t drain[128];
            while (read(cinstrp_qm.pipe_fds[0], drain, sizeof(drain)) > 0) {
            }
        }
        // Loaded again because term may have changed it during the poll; stopped matches neither
        // branch and ends the loop.
        uint32_t state = __atomic_load_n(&cinstrp_qm.state, __ATOMIC_ACQUIRE);
        if (state == CINSTRP_QM_WAITING) {
            if (conn < 0 && (fds[2].revents & POLLIN))
                conn = cinstrp_accept_tool(listener);
            if (conn >= 0) {
                uint32_t expected = CINSTRP_QM_WAITING;
                // A compare-and-exchange, because a plain store could overwrite a stop set by term
                // since the load above.
                __atomic_compare_exchange_n(&cinstrp_qm.state, &expected, CINSTRP_QM_CONNECTED, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
                osup_sync_object_set_and_broadcast(&cinstrp_qm.left_waiting);
                if (cinstrp_qm.handler) {
                    // Allocated once per run, as the waiting state does not come back.
                    input = static_cast<uint8_t *>(malloc(CINSTRP_QM_INPUT_SIZE));
                    if (!input)
                        cinstrp_qm_fatal(271, "cinstrp_qmanager_service_thread",
                                         " [QUEUE_MANAGER] %p input buffer allocation failed\n");
                }
                // Sends what was queued before a tool connected, such as the hello message.
                if (!cinstrp_send_pending(&conn))
                    cinstrp_qm_set_stopped();
            }
        } else if (state == CINSTRP_QM_CONNECTED) {
            if (conn >= 0 && input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(conn, input, CINSTRP_QM_INPUT_SIZE, MSG_DONTWAIT);
                if (n > 0)
                    cinstrp_qm.handler(input, (uint64_t)n);
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    cinstrp_close_connection(&conn);
            }
            if ((fds[0].revents & POLLIN) && !cinstrp_send_pending(&conn))
                cinstrp_qm_set_stopped();
            if (fds[2].revents & POLLIN) {
                /* One tool at a time: a further connection is closed at once. */
                int extra = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                cinstrp_close_connection(&extra);
            }
        }
    }
    // Buffers still queued go back without being sent, so a blocked acquirer can continue.
    cinstrp_drop_pending();
    cinstrp_close_connection(&conn);
    if (listener >= 0)
        close(listener);
    free(input);
    return nullptr;
}

/* ---- Start and stop ----------------------------------------------------- */

int cinstrp_qmanager_init(uint32_t buffer_count, uint64_t buffer_size,
                          int (*handler)(const uint8_t *data, uint64_t size))
{
    // The result is 0 on success, 2 when memory runs out and 3 for other failures. This variable
    // holds the code for the next step that can fail.
    int status = 3;
    if (pthread_mutex_init(&cinstrp_qm.queue_mutex, nullptr) != 0)
        return 3;
    if (pthread_mutex_init(&cinstrp_qm.pool_mutex, nullptr) != 0)
        goto fail_queue_mutex;
    if (osup_sem_init(&cinstrp_qm.free_count, buffer_count) != 0)
        goto fail_pool_mutex;
    // Both limits are 32767, so the product below stays near 2^30. The default of 10 buffers of
    // 8192 bytes takes 81920 bytes.
    if (buffer_count > 0x7fff || buffer_size > 0x7fff || buffer_count == 0 || buffer_size <= 8)
        goto fail_sem;
    status = 2;
    cinstrp_qm.block = static_cast<uint8_t *>(malloc((size_t)(buffer_count * buffer_size)));
    if (!cinstrp_qm.block)
        goto fail_sem;
    cinstrp_qm.descriptors = static_cast<cinstr_buffer *>(calloc(buffer_count, sizeof(cinstr_buffer)));
    if (!cinstrp_qm.descriptors)
        goto fail_block;
    cinstrp_qm.count = buffer_count;
    cinstrp_qm.size = buffer_size;
    cinstrp_qm.free_list = nullptr;
    // Counting down leaves descriptor 0 at the head, so buffers are first handed out in address
    // order.
    for (uint32_t i = buffer_count; i-- > 0;) {
        cinstr_buffer *b = &cinstrp_qm.descriptors[i];
        b->data = cinstrp_qm.block + (size_t)i * buffer_size;
        b->owner = CINSTRP_QM_POOL;
        b->next = cinstrp_qm.free_list;
        cinstrp_qm.free_list = b;
    }
    status = 3;
    if (osup_sync_object_init(&cinstrp_qm.left_waiting) != 0)
        goto fail_descriptors;
    if (pipe2(cinstrp_qm.pipe_fds, O_CLOEXEC) != 0)
        goto fail_sync;
    // The read end must not block or the drain loop would hang once the pipe is empty; the write
    // end must not block submitters.
    if (fcntl(cinstrp_qm.pipe_fds[0], F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(cinstrp_qm.pipe_fds[1], F_SETFL, O_NONBLOCK) != 0)
        cinstrp_qm_fatal(502, "cinstrp_qmanager_init",
                         " [QUEUE_MANAGER] %p failed to set non-blocking mode on pipe descriptors\n");
    cinstrp_qm.pending_first = cinstrp_qm.pending_last = nullptr;
    cinstrp_qm.handler = handler;
    // Set before the thread starts, because the thread leaves its loop as soon as it sees the
    // stopped state.
    __atomic_store_n(&cinstrp_qm.state, CINSTRP_QM_WAITING, __ATOMIC_RELEASE);
    if (osup_thread_create(&cinstrp_qm.thread, cinstrp_qmanager_service_thread, nullptr) != 0)
        goto fail_pipe;
    return 0;

// The labels undo the steps in reverse; each failure jumps to the label of the last step that
// succeeded.
fail_pipe:
    __atomic_store_n(&cinstrp_qm.state, CINSTRP_QM_STOPPED, __ATOMIC_RELEASE);
    close(cinstrp_qm.pipe_fds[0]);
    close(cinstrp_qm.pipe_fds[1]);
fail_sync:
    osup_sync_object_term(&cinstrp_qm.left_waiting);
fail_descriptors:
    free(cinstrp_qm.descriptors);
    cinstrp_qm.descriptors = nullptr;
fail_block:
    free(cinstrp_qm.block);
    cinstrp_qm.block = nullptr;
fail_sem:
    osup_sem_term(&cinstrp_qm.free_count);
fail_pool_mutex:
    pthread_mutex_destroy(&cinstrp_qm.pool_mutex);
fail_queue_mutex:
    pthread_mutex_destroy(&cinstrp_qm.queue_mutex);
    return status;
}

// Requires a successful init. Pool buffers must have been submitted by now, since their
// descriptors and memory are freed here.
void cinstr_qmanager_term(void)
{
    __atomic_store_n(&cinstrp_qm.state, CINSTRP_QM_STOPPED, __ATOMIC_RELEASE);
    // The poll has no timeout; without this byte the thread could sleep on and the join would not
    // return.
    cinstrp_qm_wake();
    pthread_join(cinstrp_qm.thread, nullptr);
    close(cinstrp_qm.pipe_fds[0]);
    close(cinstrp_qm.pipe_fds[1]);
    osup_sync_object_term(&cinstrp_qm.left_waiting);
    free(cinstrp_qm.descriptors);
    cinstrp_qm.descriptors = nullptr;
    free(cinstrp_qm.block);
    cinstrp_qm.block = nullptr;
    osup_sem_term(&cinstrp_qm.free_count);
    pthread_mutex_destroy(&cinstrp_qm.pool_mutex);
    pthread_mutex_destroy(&cinstrp_qm.queue_mutex);
}
