/* The hello message a tool receives first, and the registry of variables the
 * tool can set with KTRP commands: registration, the published list and the
 * reassembly of commands that arrive split across receives. */
#include <stdlib.h>
#include <unistd.h>

#include "cinstr/src/zuno_cinstr_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

/* ---- Hello message ------------------------------------------------------ */

#define CINSTRP_HELLO_SIZE 209u
#define CINSTRP_DRIVER_VERSION "v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r"
// The text must fill 49 bytes because the next field starts at 36 + 49 = 85. Another length means
// moving the later offsets and the total size.
static_assert(sizeof(CINSTRP_DRIVER_VERSION) == 49, "driver version text with its zero");

// Builds one fixed-layout message and sends it through a short-lived stream. The result is the
// status of the version query; a stream that cannot be created or reserved does not change it.
int cinstr_send_hello(base_context *ctx)
{
    uint8_t msg[CINSTRP_HELLO_SIZE] = {};
    char kernel_version[40] = {};
    uint64_t length = sizeof(kernel_version);
    int status = base_get_driver_version(ctx, kernel_version, &length);

    const base_gpu_props *props = base_get_gpu_props(ctx);
    // Nine 32-bit words fill the first 36 bytes: three values, five offsets and a final zero.
    uint8_t *p = cinstrp_put_u32(msg, 0x7a756e6fu);
    p = cinstrp_put_u32(p, (uint32_t)cinstrp_qmanager_buffer_size());
    p = cinstrp_put_u32(p, (uint32_t)getpid());
    // Each offset is the previous one plus its field's size: 36 + 49 = 85, 85 + 20 = 105, 105 + 40
    // = 145, 145 + 4 = 149. The last field has 60 bytes and ends at 209.
    static const uint32_t offsets[5] = { 36, 85, 105, 145, 149 };
    for (uint32_t off : offsets)
        p = cinstrp_put_u32(p, off);
    cinstrp_put_u32(p, 0);
    memcpy(msg + 36, CINSTRP_DRIVER_VERSION, sizeof(CINSTRP_DRIVER_VERSION));
    char gpu[20];
    cutils_cstr_snprintf(gpu, sizeof(gpu), "0x%04x R%dP%d-%d", props->gpu_id, props->major_revision,
                         props->minor_revision, props->version_status);
    memcpy(msg + 85, gpu, sizeof(gpu));
    memcpy(msg + 105, kernel_version, sizeof(kernel_version));
    cinstrp_put_u32(msg + 145, 4);
    char name[512];
    cinstrp_process_name(name);
    // At most 59 of the last 60 bytes are copied; the zeroed message supplies the terminator.
    memcpy(msg + 149, name, strnlen(name, 59));

    cinstr_stream *stream;
    if (cinstr_stream_create(&stream, CINSTR_STREAM_HELLO, 0) != 0)
        return status;
    if (void *dst = cinstr_stream_reserve(stream, sizeof(msg))) {
        memcpy(dst, msg, sizeof(msg));
        cinstr_stream_commit(stream);
    }
    // Destroyed whether or not a reservation was made, as the stream is local to this call.
    cinstr_stream_destroy(stream);
    return status;
}

/* ---- Variable registry -------------------------------------------------- */

#define CINSTRP_RPC_TEXT_MAX 64u
// A signature has at most 63 characters of at most 8 bytes each, so 504 bytes hold the payload of
// each variable that can be registered.
#define CINSTRP_RPC_PAYLOAD_MAX (8u * (CINSTRP_RPC_TEXT_MAX - 1))
#define CINSTRP_RPC_STALE_MS 2000000000ull

struct cinstrp_variable {
    char name[CINSTRP_RPC_TEXT_MAX];
    char signature[CINSTRP_RPC_TEXT_MAX];
    char description[CINSTRP_RPC_TEXT_MAX];
    cinstr_rpc_handler handler;
    // Computed once at registration; the parser relies on it to find where a command ends.
    uint32_t payload_size;
};

static struct {
    /* Guards the variables against withdrawal while the service thread
     * dispatches a command. */
    pthread_mutex_t mutex;
    // An array of pointers, so growing it does not move the variables themselves. The position in
    // it is the command id.
    cinstrp_variable **vars;
    uint32_t count;
    // While set, registration is refused and input is accepted.
    uint32_t published; /* atomic */
    /* One incomplete command: its index and payload bytes so far. */
    uint8_t partial[4 + CINSTRP_RPC_PAYLOAD_MAX];
    // Zero means no command is waiting for more bytes. Up to 4, even the index is still incomplete
    // or has just been completed.
    uint32_t partial_bytes;
    uint64_t last_input_ms;
} cinstrp_rpc = { PTHREAD_MUTEX_INITIALIZER, nullptr, 0, 0, {}, 0, 0 };

// Adds up the bytes of the arguments that a signature describes: "iII" gives 4 + 4 + 4 = 12.
// Characters not listed here add nothing.
static uint32_t cinstrp_payload_size(const char *signature)
{
    uint32_t size = 0;
    for (const char *c = signature; *c; ++c) {
        if (*c == '@' || *c == 'L' || *c == 'l')
            size += 8;
        else if (*c == 'I' || *c == 'i' || *c == 't')
            size += 4;
    }
    return size;
}

// Copies the three texts and appends a variable. Returns 3 for a text of 64 characters or more or
// once the list is published, and 2 when memory runs out.
int cinstr_rpc_register(const char *name, const char *signature, const char *description,
                        cinstr_rpc_handler handler, uint32_t *index)
{
    if (strlen(name) >= CINSTRP_RPC_TEXT_MAX || strlen(signature) >= CINSTRP_RPC_TEXT_MAX ||
        strlen(description) >= CINSTRP_RPC_TEXT_MAX)
        return 3;
    pthread_mutex_lock(&cinstrp_rpc.mutex);
    if (cinstrp_rpc.published) {
        pthread_mutex_unlock(&cinstrp_rpc.mutex);
        return 3;
    }
    cinstrp_variable *v = static_cast<cinstrp_variable *>(calloc(1, sizeof(cinstrp_variable)));
    // On failure realloc leaves the old array in place, so vars is replaced only after the result
    // was checked.
    cinstrp_variable **grown = v ? static_cast<cinstrp_variable **>(
                                       realloc(cinstrp_rpc.vars, (cinstrp_rpc.count + 1) * sizeof(*grown)))
                                 : nullptr;
    if (!grown) {
        free(v);
        pthread_mutex_unlock(&cinstrp_rpc.mutex);
        return 2;
    }
    cinstrp_rpc.vars = grown;
    strcpy(v->name, name);
    strcpy(v->signature, signature);
    strcpy(v->description, description);
    v->handler = handler;
    v->payload_size = cinstrp_payload_size(signature);
    if (index)
        *index = cinstrp_rpc.count;
    cinstrp_rpc.vars[cinstrp_rpc.count++] = v;
    pthread_mutex_unlock(&cinstrp_rpc.mutex);
    return 0;
}

// Freezes the registry and sends the list in one reservation. If the stream cannot be created the
// list stays marked as published, and the caller withdraws it.
int cinstr_rpc_publish(void)
{
    pthread_mutex_lock(&cinstrp_rpc.mutex);
    __atomic_store_n(&cinstrp_rpc.published, 1, __ATOMIC_RELEASE);
    cinstrp_rpc.partial_bytes = 0;
    uint64_t size = 6;
    for (uint32_t i = 0; i < cinstrp_rpc.count; ++i) {
        const cinstrp_variable *v = cinstrp_rpc.vars[i];
        // Must count exactly what the loop below writes. For ZUNO_FRAMESAVE with "III" and its
        // 34-character description that is 22 + 14 + 3 + 34 + 3 = 76 bytes.
        size += 22 + strlen(v->name) + strlen(v->signature) + strlen(v->description) + 3;
    }
    cinstr_stream *stream;
    int status = cinstr_stream_create(&stream, CINSTR_STREAM_VARIABLES, 0);
    if (status != 0) {
        pthread_mutex_unlock(&cinstrp_rpc.mutex);
        return status;
    }
    uint8_t *p = static_cast<uint8_t *>(cinstr_stream_reserve(stream, size));
    if (p) {
        p = cinstrp_put_u8(p, 3);
        p = cinstrp_put_u8(p, 8);
        p = cinstrp_put_u32(p, cinstrp_rpc.count);
        for (uint32_t i = 0; i < cinstrp_rpc.count; ++i) {
            const cinstrp_variable *v = cinstrp_rpc.vars[i];
            p = cinstrp_put_u32(p, i);
            p = cinstrp_put_text(p, v->name, (uint32_t)strlen(v->name));
            // "A" marks a variable with a handler, "N" one that is listed but whose commands are
            // refused.
            p = cinstrp_put_text(p, v->handler ? "A" : "N", 1);
            p = cinstrp_put_text(p, v->signature, (uint32_t)strlen(v->signature));
            p = cinstrp_put_text(p, v->description, (uint32_t)strlen(v->description));
        }
        cinstr_stream_commit(stream);
    }
    cinstr_stream_destroy(stream);
    pthread_mutex_unlock(&cinstrp_rpc.mutex);
    return 0;
}

// Empties the registry so that a later start can register again from index 0. Taking the mutex
// waits for a command that is being handled.
void cinstr_rpc_withdraw(void)
{
    pthread_mutex_lock(&cinstrp_rpc.mutex);
    __atomic_store_n(&cinstrp_rpc.published, 0, __ATOMIC_RELEASE);
    while (cinstrp_rpc.count > 0)
        free(cinstrp_rpc.vars[--cinstrp_rpc.count]);
    free(cinstrp_rpc.vars);
    cinstrp_rpc.vars = nullptr;
    cinstrp_rpc.partial_bytes = 0;
    pthread_mutex_unlock(&cinstrp_rpc.mutex);
}

/* Runs one complete command; false when its handler failed. */
static bool cinstrp_dispatch(uint32_t index, const uint8_t *payload)
{
    // The caller holds the mutex and has checked the index. Since the handler runs under that
    // mutex, it must not register, publish or withdraw.
    const cinstrp_variable *v = cinstrp_rpc.vars[index];
    if (!v->handler) {
        cdbg_print_info_message("[KTRP_RPC] error encountered - unavailable command %u.\n", index);
        // A missing handler is not a failure: the length is known, so the commands behind it can
        // still be parsed.
        return true;
    }
    if (v->handler(index, payload, v->payload_size) != 0) {
        cdbg_print_info_message("[KTRP_RPC] error encountered while processing command %u.\n", index);
        return false;
    }
    return true;
}

static bool cinstrp_index_valid(uint32_t index)
{
    if (index < cinstrp_rpc.count)
        return true;
    cdbg_print_info_message("[KTRP_RPC] invalid command id (%u) received.\n", index);
    return false;
}

// Each command is a 4-byte index followed by that variable's payload. A command left over from the
// previous call is completed first, then whole commands are run, and the rest is kept.
static void cinstrp_rpc_input_locked(const uint8_t *data, uint64_t size)
{
    uint64_t now = cinstrp_now_ms();
    if (cinstrp_rpc.partial_bytes && now - cinstrp_rpc.last_input_ms > CINSTRP_RPC_STALE_MS)
        cinstrp_rpc.partial_bytes = 0;
    cinstrp_rpc.last_input_ms = now;
    uint64_t pos = 0;

    if (cinstrp_rpc.partial_bytes) {
        uint8_t *part = cinstrp_rpc.partial;
        uint32_t have = cinstrp_rpc.partial_bytes;
        // Even the index can be split: with 3 bytes stored, 1 more is taken before it can be read.
        if (have < 4) {
            uint32_t take = (uint32_t)(size < 4 - have ? size : 4 - have);
            memcpy(part + have, data, take);
            have += take;
            pos += take;
            if (have < 4) {
                cinstrp_rpc.partial_bytes = have;
                return;
            }
        }
        uint32_t index;
        memcpy(&index, part, 4);
        if (!cinstrp_index_valid(index)) {
            // The length of an unknown command is unknown too, so the next boundary cannot be
            // found and the remaining input is dropped.
            cinstrp_rpc.partial_bytes = 0;
            return;
        }
        // The payload bytes still to come: with a 12-byte payload and 6 bytes stored, 4 + 12 - 6 =
        // 10.
        uint32_t need = 4 + cinstrp_rpc.vars[index]->payload_size - have;
        uint32_t take = (uint32_t)(size - pos < need ? size - pos : need);
        memcpy(part + have, data + pos, take);
        have += take;
        pos += take;
        if (take < need) {
            cinstrp_rpc.partial_bytes = have;
            return;
        }
        // Cleared before the handler runs, so that a failing command is not taken up again by the
        // next input.
        cinstrp_rpc.partial_bytes = 0;
        if (!cinstrp_dispatch(index, part + 4))
            return;
    }
    while (size - pos >= 4) {
        uint32_t index;
        memcpy(&index, data + pos, 4);
        if (!cinstrp_index_valid(index))
            return;
        uint32_t need = cinstrp_rpc.vars[index]->payload_size;
        // The payload has not fully arrived; pos still points at the index, so the whole command
        // is kept.
        if (size - pos - 4 < need)
            break;
        /* A copy keeps the payload aligned for the handler. */
        uint8_t payload[CINSTRP_RPC_PAYLOAD_MAX];
        memcpy(payload, data + pos + 4, need);
        pos += 4 + need;
        if (!cinstrp_dispatch(index, payload))
            return;
    }
    // What remains is a cut index or a cut command, at most 4 + 504 - 1 = 507 bytes, which fits
    // the 508 of partial.
    memcpy(cinstrp_rpc.partial, data + pos, (size_t)(size - pos));
    cinstrp_rpc.partial_bytes = (uint32_t)(size - pos);
}

// The queue manager's input handler, called on its service thread. Input that arrives while no
// list is published is discarded, and the result is 0 either way.
int cinstr_rpc_input(const uint8_t *data, uint64_t size)
{
    pthread_mutex_lock(&cinstrp_rpc.mutex);
    if (cinstrp_rpc.published)
        cinstrp_rpc_input_locked(data, size);
    pthread_mutex_unlock(&cinstrp_rpc.mutex);
    return 0;
}
