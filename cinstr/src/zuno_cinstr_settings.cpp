/* Instrumentation settings (configuration file and driver settings), the
 * common context's CINSTR and TL rows, and the counted start and stop of the
 * process-wide service. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cinstr/src/zuno_cinstr_priv.h"
#include "common_context/zuno_cctx.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

// Settings are read once into a shared record, from built-in defaults, then a configuration file,
// then the environment. Contexts start and stop the instrumentation through a use count: the first
// one starts the timer core, the queue manager, the kernel timeline forwarding, the event streams
// and the command registry, and the last one stops them in reverse. A failed start undoes its own
// steps and clears the enable flags in the record. The enabled word is set last and cleared first,
// so that events are not announced while the parts below are incomplete.
uint32_t cinstrp_tl_enabled_word;
// The context through which the kernel timeline was opened; null when stopped or once that context
// has gone.
base_context *cinstrp_context;

static cinstr_settings cinstrp_settings_record;
static uint32_t cinstrp_settings_loaded; /* atomic: 0 not yet, 1 loaded */
static pthread_mutex_t cinstrp_settings_mutex = PTHREAD_MUTEX_INITIALIZER;
static uint32_t cinstrp_settings_refs;   /* contexts holding the settings */
// Also counts calls that started nothing, so each cinstr_init needs its cinstr_term.
static uint32_t cinstrp_use_count;       /* cinstr_init calls not yet undone */
// Set after a complete start, and tells cinstr_term whether there is anything to stop.
static uint32_t cinstrp_running;
// Negative when no kernel timeline is held, which turns cinstrp_kernel_tl_close into a no-op.
static int32_t cinstrp_kernel_tl_fd = -1;
static uint32_t cinstrp_counter;

#define CINSTRP_LINE_MAX 512

// Space and the control characters below it, newline included. The unsigned cast keeps bytes from
// 0x80 up from counting as blanks.
static bool cinstrp_blank(char c)
{
    return (unsigned char)c < (unsigned char)'!';
}

static const char *cinstrp_skip_blanks(const char *p)
{
    while (*p && cinstrp_blank(*p))
        ++p;
    return p;
}

// Finds "key = value" in the first section with this name and copies the trimmed value. Returns
// false, with value untouched, when the file, section or key is missing.
bool cinstr_config_value(FILE *file, const char *section, const char *key, char *value, size_t size)
{
    char line[CINSTRP_LINE_MAX];
    size_t section_len = strlen(section);
    // Each lookup starts from the top, so keys can be asked for in an order unlike that of the
    // file.
    if (!file || size == 0 || fseek(file, 0, SEEK_SET) != 0)
        return false;
    bool in_section = false;
    while (!in_section && fgets(line, sizeof(line), file)) {
        const char *p = cinstrp_skip_blanks(line);
        if (*p != '[')
            continue;
        const char *close = strchr(p, ']');
        // The name must fill the brackets exactly: "[timeline]" matches, "[ timeline ]" does not.
        in_section = close && (size_t)(close - p - 1) == section_len && strncmp(p + 1, section, section_len) == 0;
    }
    if (!in_section)
        return false;
    while (fgets(line, sizeof(line), file)) {
        const char *p = cinstrp_skip_blanks(line);
        // The next section header ends the search, so a later section of the same name is not
        // looked at.
        if (*p == '[')
            return false;
        const char *eq = strchr(p, '=');
        if (!eq || *p == '#')
            continue;
        const char *key_end = eq;
        // Drops blanks before the equals sign, so "name = x" yields the key "name".
        while (key_end > p && cinstrp_blank(key_end[-1]))
            --key_end;
        if ((size_t)(key_end - p) != strlen(key) || strncmp(p, key, (size_t)(key_end - p)) != 0)
            continue;
        const char *v = cinstrp_skip_blanks(eq + 1);
        const char *end = v;
        bool quoted = false;
        // Finds the end of the value: a # starts a comment unless it stands inside quotes. From "a
        // # b" # c, with the first part quoted, the quoted part remains, quotes included.
        for (; *end; ++end) {
            if (end[0] == '\\' && end[1] == '"') {
                ++end; /* an escaped quote stays and does not toggle */
                continue;
            }
            if (*end == '"')
                quoted = !quoted;
            else if (*end == '#' && !quoted)
                break;
        }
        // Removes the line's newline along with other trailing blanks.
        while (end > v && cinstrp_blank(end[-1]))
            --end;
        size_t n = (size_t)(end - v);
        // A value that is too long is cut to leave room for the terminator, and still counts as
        // found.
        if (n > size - 1)
            n = size - 1;
        memcpy(value, v, n);
        value[n] = 0;
        return true;
    }
    return false;
}

// Accepts exactly "0" or "1". Other text such as "true" returns false and leaves the value as it
// was, so a default survives.
bool cinstr_config_read_bool(const char *text, uint32_t *value)
{
    if ((text[0] != '0' && text[0] != '1') || text[1] != 0)
        return false;
    *value = (uint32_t)(text[0] - '0');
    return true;
}

bool cinstr_config_read_int(const char *text, int32_t *value)
{
    /* strtol would read the 0 of "0x10" and stop; a hexadecimal-looking
     * value is refused instead of misread as 0. */
    const char *p = cinstrp_skip_blanks(text);
    if (*p == '+' || *p == '-')
        ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return false;
    int32_t v;
    char *end = nullptr;
    // No digits were read. The result goes through a local, so the caller's value changes only on
    // success.
    if (cutils_cstr_strtos32(&v, text, &end, 10) != 0 || end == text)
        return false;
    *value = v;
    return true;
}

// Reads base 16, so "1f" gives 31. On failure the caller's value is kept.
bool cinstr_config_read_hex(const char *text, uint32_t *value)
{
    uint32_t v;
    char *end = nullptr;
    if (cutils_cstr_strtou32(&v, text, &end, 16) != 0 || end == text)
        return false;
    *value = v;
    return true;
}

// Yields the last path component of the first command-line argument, such as "app" for
// "/usr/bin/app". The name is empty when the file cannot be opened.
void cinstrp_process_name(char name[512])
{
    char path[64];
    char args[512];
    name[0] = 0;
    cutils_cstr_snprintf(path, sizeof(path), "/proc/%d/cmdline", (int)getpid());
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    // One byte stays free for the terminator that the string functions below need.
    size_t n = fread(args, 1, sizeof(args) - 1, f);
    fclose(f);
    args[n] = 0; /* the first argument ends at its NUL */
    const char *slash = strrchr(args, '/');
    const char *base = slash ? slash + 1 : args;
    size_t len = strnlen(base, 511);
    memcpy(name, base, len);
    name[len] = 0;
}

static FILE *cinstrp_open_config(void)
{
    char process[512];
    char file[512];
    cinstrp_process_name(process);
    // Tried in this order in the current directory, and the first file that opens is used alone.
    // Without a process name the middle entry is skipped.
    const char *names[3] = { "override", process[0] ? process : nullptr, "default" };
    for (const char *name : names) {
        if (!name)
            continue;
        // A truncated name could open the wrong file, so a name that does not fit is passed over.
        if (cutils_cstr_snprintf(file, sizeof(file), "./%s.instr_config", name) >= (int)sizeof(file))
            continue;
        FILE *f = fopen(file, "r");
        if (f)
            return f;
    }
    return nullptr;
}

// Leaves the field alone when the key is missing, and cuts a longer value to the field's size.
static void cinstrp_file_text(FILE *f, const char *section, const char *key, char *field, size_t size)
{
    char value[CINSTRP_LINE_MAX + 1];
    if (!cinstr_config_value(f, section, key, value, sizeof(value)))
        return;
    size_t n = strnlen(value, size - 1);
    memcpy(field, value, n);
    field[n] = 0;
}

static void cinstrp_file_bool(FILE *f, const char *section, const char *key, uint32_t *field)
{
    char value[CINSTRP_LINE_MAX + 1];
    if (cinstr_config_value(f, section, key, value, sizeof(value)))
        cinstr_config_read_bool(value, field);
}

/* Environment text that must fit its field; otherwise the default stays. */
static void cinstrp_process_env(const char *name, char *field, size_t size, const char *fallback)
{
    const char *v = getenv(name);
    if (!v)
        return;
    // The length must be below the size, so that the terminator fits too. A text that is too long
    // also replaces a value from the file, so the fallback must itself fit.
    if (strlen(v) < size)
        memcpy(field, v, strlen(v) + 1);
    else
        memcpy(field, fallback, strlen(fallback) + 1);
}

/* A one-character driver setting: on unless it is the digit 0. */
static void cinstrp_env_switch(const char *name, uint32_t *field)
{
    char v[4];
    if (cdbg_env_get_string(name, v, sizeof(v)) == 1)
        *field = v[0] != '0';
}

// The later source wins. A value that is absent or malformed mostly leaves the earlier one in
// place, which is why the defaults are written first.
static void cinstrp_settings_load(cinstr_settings *s)
{
    memset(s, 0, sizeof(*s));
    strcpy(s->test_name, "Untitled");
    strcpy(s->output_dir, ".");
    strcpy(s->timeline_prefix, "timeline_u");
    s->buffer_size = 8192;
    s->buffer_count = 10;
    s->autoflush_ms = 2000;

    if (FILE *f = cinstrp_open_config()) {
        char value[CINSTRP_LINE_MAX + 1];
        cinstrp_file_text(f, "general", "name", s->test_name, sizeof(s->test_name));
        cinstrp_file_text(f, "general", "outdir", s->output_dir, sizeof(s->output_dir));
        cinstrp_file_bool(f, "timeline", "uds_lossless_mode", &s->lossless);
        // On a malformed number the 2000 set above remains.
        if (cinstr_config_value(f, "timeline", "autoflush_time", value, sizeof(value)))
            cinstr_config_read_int(value, &s->autoflush_ms);
        cinstrp_file_text(f, "timeline", "outfile_prefix", s->timeline_prefix, sizeof(s->timeline_prefix));
        cinstrp_file_bool(f, "hwc_stream", "enabled", &s->hwc_enabled);
        cinstrp_file_bool(f, "timeline", "enabled", &s->timeline_enabled);
        fclose(f);
    }
    cinstrp_process_env("TEST_NAME", s->test_name, sizeof(s->test_name), "Untitled");
    cinstrp_process_env("INSTR_OUTPUT_DIR", s->output_dir, sizeof(s->output_dir), ".");

    char text[16];
    int len = cdbg_env_get_string("ZUNO_TIMELINE_AUTOFLUSH_TIME", text, sizeof(text));
    if (len >= 0 && len <= 10) {
        int32_t v;
        char *end = nullptr;
        // The whole text must be a number: "1500" is taken, "1500ms" is not, because end stops at
        // the m.
        if (cutils_cstr_strtos32(&v, text, &end, 10) == 0 && end != text && *end == 0)
            s->autoflush_ms = v;
    }
    cinstrp_env_switch("ZUNO_TIMELINE_UDS_LOSSLESS_MODE", &s->lossless);
    if (cdbg_env_is_set("ZUNO_TIMELINE_OUTFILE_PREFIX"))
        cdbg_env_get_string("ZUNO_TIMELINE_OUTFILE_PREFIX", s->timeline_prefix, sizeof(s->timeline_prefix));
    cinstrp_env_switch("ZUNO_TIMELINE_ENABLE", &s->timeline_enabled);
    // Setting either variable turns the counters on, even where the file says otherwise.
    if (cdbg_env_is_set("ZUNO_HWC_DUMP_SAMPLING_INTERVAL") || cdbg_env_is_set("ZUNO_HWC_DUMP_PER_FRAME"))
        s->hwc_enabled = 1;

    if (s->buffer_size < 8192)
        s->buffer_size = 8192;
    if (s->buffer_size > 0xffffdfffull)
        s->buffer_size = 0xffffdfffull;
    if (s->buffer_count < 4)
        s->buffer_count = 4;
}

// Loads on first use. The acquire load pairs with the release store, so a thread that sees the
// flag also sees the filled record.
cinstr_settings *cinstrp_settings(void)
{
    if (!__atomic_load_n(&cinstrp_settings_loaded, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&cinstrp_settings_mutex);
        // Tested again under the mutex, because another thread may have loaded the record while
        // this one waited.
        if (!cinstrp_settings_loaded) {
            cinstrp_settings_load(&cinstrp_settings_record);
            __atomic_store_n(&cinstrp_settings_loaded, 1, __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&cinstrp_settings_mutex);
    }
    return &cinstrp_settings_record;
}

const cinstr_settings *cinstr_settings_get(void)
{
    return cinstrp_settings();
}

// Rewrites the record in place, so pointers already handed out show the new values. A running
// queue manager keeps the buffer size it was started with.
void cinstr_settings_reload(void)
{
    pthread_mutex_lock(&cinstrp_settings_mutex);
    cinstrp_settings_load(&cinstrp_settings_record);
    __atomic_store_n(&cinstrp_settings_loaded, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&cinstrp_settings_mutex);
}

/* ---- Start and stop --------------------------------------------------- */

static void cinstrp_clear_enables(void)
{
    __atomic_store_n(&cinstrp_tl_enabled_word, 0, __ATOMIC_RELAXED);
    // The record itself is changed: a later cinstr_init sees both features off and does not retry
    // until the settings are reloaded.
    cinstr_settings *s = cinstrp_settings();
    s->timeline_enabled = 0;
    s->hwc_enabled = 0;
}

/* Flushes and closes the kernel's timeline while its device is still open. */
static void cinstrp_kernel_tl_close(void)
{
    if (cinstrp_kernel_tl_fd < 0)
        return;
    // Flushed before forwarding stops, so that the flushed data can still be passed on.
    if (cinstrp_context)
        base_tl_flush(cinstrp_context);
    cinstr_tl_forward_stop();
    base_stream_close(&cinstrp_kernel_tl_fd);
    cinstrp_kernel_tl_fd = -1;
}

// Brings the parts up in order of dependence. The queue manager precedes the hello message and the
// streams because they send through it.
static int cinstrp_start(base_context *ctx)
{
    cinstr_settings *s = cinstrp_settings();
    int status = cinstr_timer_core_init();
    if (status != 0)
        goto fail;
    status = cinstrp_qmanager_init(s->buffer_count, s->buffer_size, cinstr_rpc_input);
    if (status != 0)
        goto fail_timer;
    if (s->lossless) {
        // Nothing is lost before the tool is there, since the start blocks until it connects. A
        // failed endpoint also ends the wait, and the start goes on.
        cdbg_print_info_message("Waiting for endpoint connection...\n");
        cdbg_print_info_message(cinstr_qmanager_wait_connection(0) ? "Endpoint connected.\n"
                                                                    : "Endpoint connection failed.\n");
    }
    status = cinstr_send_hello(ctx);
    if (status != 0)
        goto fail_qmanager;

    cinstrp_context = ctx;
    if (s->timeline_enabled) {
        int32_t fd = -1;
        int st = base_tl_acquire(ctx, 0, &fd);
        // A missing or busy kernel timeline is reported but does not fail the start; the remaining
        // parts run without it.
        if (st != 0) {
            cdbg_print_info_message("Failed to acquire kernel timeline stream descriptor (%d).\n", st);
            cdbg_print_info_message("Check if kernel has timeline stream enabled in its configuration.\n");
        } else if (fd < 0) {
            cdbg_print_info_message(
                "The kernel timeline stream descriptor is busy (attached to different application).\n");
        } else {
            status = cinstr_tl_forward_start(fd, s->buffer_size);
            if (status != 0) {
                // The descriptor is not yet in cinstrp_kernel_tl_fd, so the cleanup labels would
                // not close it.
                base_stream_close(&fd);
                goto fail_context;
            }
            cinstrp_kernel_tl_fd = fd;
        }
    }
    status = cinstr_tl_start();
    if (status != 0)
        goto fail_forward;
    status = cinstr_hwc_start(ctx);
    if (status != 0)
        goto fail_tl;
    // No handler is given: the tool sees the variable in the list, while a command for it is
    // logged and skipped.
    status = cinstr_rpc_register("ZUNO_GLES_WINDUMP", "iII", "skipframes, min_width, min_height", nullptr, nullptr);
    if (status == 0)
        status = cinstr_rpc_register("ZUNO_FRAMESAVE", "III", "frequency, range_start, range_stop", nullptr, nullptr);
    if (status == 0)
        status = cinstr_rpc_publish();
    if (status != 0)
        goto fail_hwc;
    // Raised last, once the streams that events go through exist.
    __atomic_store_n(&cinstrp_tl_enabled_word, s->timeline_enabled ? 1u : 0u, __ATOMIC_RELEASE);
    return 0;

// Falling through undoes the steps in reverse. Withdrawing comes first and also frees a variable
// registered before the failure.
fail_hwc:
    cinstr_rpc_withdraw();
    cinstr_hwc_stop();
fail_tl:
    cinstr_tl_stop();
fail_forward:
    cinstrp_kernel_tl_close();
fail_context:
    cinstrp_context = nullptr;
fail_qmanager:
    cinstr_qmanager_term();
fail_timer:
    cinstr_timer_core_term();
fail:
    cinstrp_clear_enables();
    return status;
}

static void cinstrp_stop(void)
{
    // Cleared first, so that code testing the word stops producing events before the streams go
    // away.
    __atomic_store_n(&cinstrp_tl_enabled_word, 0, __ATOMIC_RELEASE);
    cinstr_rpc_withdraw();
    cinstr_hwc_stop();
    cinstr_tl_stop();
    cinstrp_kernel_tl_close();
    cinstrp_context = nullptr;
    // After the parts that submit buffers, because this frees the pool they use.
    cinstr_qmanager_term();
    cinstr_timer_core_term();
}

int cinstr_init(base_context *ctx)
{
    // Only the call that raises the count from 0 tries to start. Later ones return 0, even if that
    // first start failed.
    if (__atomic_fetch_add(&cinstrp_use_count, 1, __ATOMIC_ACQ_REL) != 0)
        return 0;
    cinstr_settings *s = cinstrp_settings();
    if (!s->timeline_enabled && !s->hwc_enabled)
        return 0;
    int status = cinstrp_start(ctx);
    if (status == 0)
        __atomic_store_n(&cinstrp_running, 1, __ATOMIC_RELEASE);
    return status;
}

void cinstr_term(void)
{
    // The caller that brings the count to 0 does the stopping. The exchange below skips it when
    // nothing was started.
    if (__atomic_sub_fetch(&cinstrp_use_count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (__atomic_exchange_n(&cinstrp_running, 0, __ATOMIC_ACQ_REL))
        cinstrp_stop();
}

bool cinstr_is_running(void)
{
    return __atomic_load_n(&cinstrp_running, __ATOMIC_ACQUIRE) != 0;
}

/* ---- Common-context rows ---------------------------------------------- */

int cinstr_cctx_init(cctx_context *ctx)
{
    ctx->cinstr_active = 0;
    pthread_mutex_lock(&cinstrp_settings_mutex);
    // Loaded here directly, since cinstrp_settings takes the same mutex and would lock it twice.
    if (cinstrp_settings_refs++ == 0 && !cinstrp_settings_loaded) {
        cinstrp_settings_load(&cinstrp_settings_record);
        __atomic_store_n(&cinstrp_settings_loaded, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&cinstrp_settings_mutex);
    // The status is dropped: a context is created with or without instrumentation, and the use
    // count is taken either way.
    cinstr_init(&ctx->base);
    ctx->cinstr_active = 1;
    return 1;
}

void cinstr_cctx_term(cctx_context *ctx)
{
    if (!ctx->cinstr_active)
        return;
    /* The kernel timeline and the counter reader were opened through this
     * context's device, which goes away with it: while other contexts keep
     * instrumentation running, flush and close them now. */
    if (cinstrp_context == &ctx->base && __atomic_load_n(&cinstrp_use_count, __ATOMIC_ACQUIRE) > 1 &&
        cinstr_is_running()) {
        // cinstrp_stop calls this again later, so it has to accept a repeated stop. The timeline
        // close is guarded by its descriptor.
        cinstr_hwc_stop();
        cinstrp_kernel_tl_close();
        cinstrp_context = nullptr;
    }
    // Runs after the early close, while ctx still exists.
    cinstr_term();
    pthread_mutex_lock(&cinstrp_settings_mutex);
    if (cinstrp_settings_refs > 0)
        --cinstrp_settings_refs;
    pthread_mutex_unlock(&cinstrp_settings_mutex);
    // Makes a second call for the same context return at once, which keeps the use count balanced.
    ctx->cinstr_active = 0;
}

// The creation event goes out before the attribute that refers to the same context. The id is
// fetched whether or not the timeline is on, and the result is 1 in both cases.
int cctx_tl_init(cctx_context *ctx)
{
    if (cinstr_tl_enabled())
        cinstr_tl_new_ctx(ctx);
    uint32_t id = 0;
    base_get_context_id(&ctx->base, &id);
    if (cinstr_tl_enabled())
        cinstr_tl_attrib_ctx_ctx_nr(ctx, id);
    return 1;
}

void cctx_tl_term(cctx_context *ctx)
{
    if (cinstr_tl_enabled())
        cinstr_tl_del_ctx(ctx);
}

/* ---- Small helpers ---------------------------------------------------- */

int cinstr_unsupported_a(void)
{
    return 3;
}

int cinstr_unsupported_b(void)
{
    return 3;
}

// Stops at the first non-zero byte; a size of 0 gives true.
bool cinstr_is_zero(const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i)
        if (p[i])
            return false;
    return true;
}

// Returns the value after the increment, so the first caller gets 1. After 2^32 calls it wraps to
// 0.
uint32_t cinstr_counter_next(void)
{
    return __atomic_add_fetch(&cinstrp_counter, 1, __ATOMIC_SEQ_CST);
}

// Gives the number handed out last, or 0 before the first.
uint32_t cinstr_counter_read(void)
{
    return __atomic_load_n(&cinstrp_counter, __ATOMIC_SEQ_CST);
}
