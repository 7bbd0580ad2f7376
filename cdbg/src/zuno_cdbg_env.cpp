/* Settings: one process-wide table of named string values, filled from the
 * configuration file and then from the ZUNO* environment variables. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cdbg/src/zuno_cdbg_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/zuno_cutils_defs.h"

extern char **environ;

enum {
    CDBGP_ENV_LINE_SIZE = 2048,
    /* An over-long line is discarded up to its newline, but no further than
     * this: a file whose line runs on longer is no configuration file, and
     * the rest of it is not read. */
    CDBGP_ENV_DISCARD_LIMIT = 64 * 1024,
    CDBGP_ENV_MAX_KEY = 1023,
    CDBGP_ENV_MAX_VALUE = 1023,
    CDBGP_ENV_PATH_SIZE = 512,
    CDBGP_ENV_PROCESS_SPECIFIC = 1, /* plain lines must not replace the value */
};

/* A stored value: this flag word, then the text and its NUL, in one
 * allocation of the text length + 8 bytes. */
struct cdbgp_env_value {
    uint32_t flags;
};

/* The text after the flag word (no array member: the text is longer than
 * any array the record could declare). */
static char *cdbgp_env_text(cdbgp_env_value *value)
{
    return (char *)value + sizeof(*value);
}

#define CDBGP_ENV_LOCATION(line) "In file: cdbg/src/zuno_cdbg_env  line: " #line

/* The settings table and the mutex that guards every access to it. */
cutils_dict cdbg_settings;
static pthread_mutex_t cdbgp_env_mutex;
/* Path of the configuration file of the last fill; written by the fill. */
static char cdbgp_config_path[CDBGP_ENV_PATH_SIZE];

const char *cdbgp_env_config_path(void)
{
    return cdbgp_config_path;
}

static void *cdbgp_env_dict_alloc(void *user, size_t size)
{
    ZUNO_UNUSED(user);
    return malloc(size);
}

static void cdbgp_env_dict_free(void *ptr)
{
    free(ptr);
}

/* Stores one value without taking the mutex. `flags` are added to the flag
 * word of the value it replaces. 0, 2 or 3. */
static int cdbgp_env_set(const char *name, const char *value, uint32_t flags)
{
    size_t length = cutils_cstr_strnlen(value, CDBGP_ENV_MAX_VALUE + 1);
    if (length > CDBGP_ENV_MAX_VALUE)
        return 3;
    void *found = NULL;
    cdbgp_env_value *old = NULL;
    if (cutils_dict_lookup(&cdbg_settings, name, &found) == 0)
        old = (cdbgp_env_value *)found;

    cdbgp_env_value *record = (cdbgp_env_value *)malloc(length + 8);
    if (record == NULL)
        return 2;
    record->flags = flags | (old != NULL ? old->flags : 0);
    char *text = cdbgp_env_text(record);
    memcpy(text, value, length);
    text[length] = '\0';

    int status = cutils_dict_insert(&cdbg_settings, name, record, 1);
    if (status != 0) {
        free(record);
        return status;
    }
    free(old);
    return 0;
}

/* Frees every value; the keys stay until the table is cleared or ended. */
static void cdbgp_env_free_values(void)
{
    cutils_dict_iter iter;
    void *value;
    cutils_dict_iter_init(&iter, &cdbg_settings);
    while (cutils_dict_iter_next(&iter, NULL, &value) != NULL)
        free(value);
}

/* ---- the configuration file ---- */

static void cdbgp_env_report_too_long(void)
{
    cdbgp_print_direct("INIT", "CDBG", CDBGP_ENV_LOCATION(551), "cdbgp_env_read_line",
                       "Line of default configuration file is too long to be processed");
}

/* Reads the next non-empty line into `line` (CDBGP_ENV_LINE_SIZE bytes):
 * 1 with a line, 0 at the end of the file. A line that fills the buffer
 * without a newline is dropped up to its newline and reported; so is a last
 * line without one (that report comes first when both apply). A line still
 * without a newline after CDBGP_ENV_DISCARD_LIMIT discarded bytes is
 * reported and ends the file. */
static int cdbgp_env_read_line(FILE *file, char *line)
{
    size_t n = 0;
    int too_long = 0;
    size_t discarded = 0;
    for (;;) {
        int c = getc(file);
        if (c == EOF) {
            if (n > 0)
                cdbgp_print_direct("INIT", "CDBG", CDBGP_ENV_LOCATION(547), "cdbgp_env_read_line",
                                   "No linefeed found at end of default configuration file");
            if (too_long)
                cdbgp_env_report_too_long();
            return 0;
        }
        if (c != '\n') {
            if (!too_long) {
                line[n++] = (char)c;
                too_long = n == CDBGP_ENV_LINE_SIZE; /* no room left for the NUL */
            } else if (++discarded == CDBGP_ENV_DISCARD_LIMIT) {
                cdbgp_env_report_too_long();
                return 0;
            }
        } else if (too_long) {
            cdbgp_env_report_too_long();
            too_long = 0;
            discarded = 0;
            n = 0;
        } else if (n > 0) {
            line[n] = '\0';
            return 1;
        }
    }
}

/* The name of this process: the first command-line argument after its last
 * slash; empty when it cannot be read. */
static void cdbgp_env_process_name(char *name, size_t size)
{
    char path[64];
    char cmdline[512];
    name[0] = '\0';
    cutils_cstr_snprintf(path, sizeof(path), "/proc/%d/cmdline", (int)getpid());
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return;
    size_t got = fread(cmdline, 1, sizeof(cmdline) - 1, file);
    fclose(file);
    cmdline[got] = '\0';
    const char *base = cmdline;
    for (const char *p = cmdline; *p != '\0'; ++p)
        if (*p == '/')
            base = p + 1;
    size_t length = strlen(base);
    if (length >= size)
        length = size - 1;
    memcpy(name, base, length);
    name[length] = '\0';
}

/* Interprets one configuration line; 1 when the file must not be read on. */
static int cdbgp_env_process_line(char *line, char *process_name, int *have_process_name)
{
    if (line[0] == '#')
        return 0;
    char *equals = cutils_cstr_strchr(line, '=');
    if (equals == NULL)
        return 0;
    size_t key_length = (size_t)(equals - line);
    const char *value = equals + 1;
    if (key_length == 0 || key_length > CDBGP_ENV_MAX_KEY ||
        cutils_cstr_strnlen(value, CDBGP_ENV_MAX_VALUE + 1) > CDBGP_ENV_MAX_VALUE)
        return 0;
    *equals = '\0';
    const char *key = line;
    int status;

    char *colon = (char *)memchr(key, ':', key_length);
    if (colon == NULL) {
        void *found;
        if (cutils_dict_lookup(&cdbg_settings, key, &found) == 0 &&
            (((cdbgp_env_value *)found)->flags & CDBGP_ENV_PROCESS_SPECIFIC) != 0)
            return 0;
        status = cdbgp_env_set(key, value, 0);
    } else {
        const char *setting = colon + 1;
        if (colon == key || *setting == '\0' || cutils_cstr_strchr(setting, ':') != NULL) {
            cdbgp_print_direct(
                "INIT", "CDBG", CDBGP_ENV_LOCATION(857), "cdbgp_env_read_in_default_environment",
                "Correct format for process specific variable key is {PROCESS_NAME}%c{FEATURE_NAME}",
                ':');
            cdbgp_print_direct("INIT", "CDBG", CDBGP_ENV_LOCATION(887),
                               "cdbgp_env_read_in_default_environment",
                               "Failed to set variable %s=%s from default configuration file", key,
                               value);
            return 1;
        }
        if (!*have_process_name) {
            cdbgp_env_process_name(process_name, CDBGP_ENV_PATH_SIZE);
            *have_process_name = 1;
        }
        /* The line's name only has to begin this process's name. */
        if (cutils_cstr_strncmp(process_name, key, (size_t)(colon - key)) != 0)
            return 0;
        status = cdbgp_env_set(setting, value, CDBGP_ENV_PROCESS_SPECIFIC);
    }
    if (status != 0) {
        cdbgp_print_direct("INIT", "CDBG", CDBGP_ENV_LOCATION(887),
                           "cdbgp_env_read_in_default_environment",
                           "Failed to set variable %s=%s from default configuration file", key,
                           value);
        return 1;
    }
    return 0;
}

/* ---- the process environment ---- */

enum {
    CDBGP_ENV_ITER_VALID = 0x656e766f,
    CDBGP_ENV_ITER_NONE = 0x97969a97,
};

struct cdbgp_env_iter {
    uint32_t tag;
    char **position;
};

/* 0, or 3 when the process has no environment. */
static int cdbgp_env_iter_init(cdbgp_env_iter *iter)
{
    iter->position = environ;
    iter->tag = environ != NULL ? CDBGP_ENV_ITER_VALID : CDBGP_ENV_ITER_NONE;
    return environ != NULL ? 0 : 3;
}

/* Copies the next entry's name and value, bounded and terminated, reports
 * their full lengths and advances: 1, or 0 at the end. An entry without '='
 * gives an empty name and value. */
static int cdbgp_env_iter_next(cdbgp_env_iter *iter, char *name, size_t name_size,
                               size_t *name_length, char *value, size_t value_size,
                               size_t *value_length)
{
    if (iter->tag != CDBGP_ENV_ITER_VALID || iter->position == NULL || *iter->position == NULL)
        return 0;
    const char *entry = *iter->position++;
    const char *equals = cutils_cstr_strchr(entry, '=');
    const char *value_text = "";
    size_t nlen = 0;
    if (equals != NULL) {
        nlen = (size_t)(equals - entry);
        value_text = equals + 1;
    }
    size_t vlen = strlen(value_text);
    size_t ncopy = nlen < name_size - 1 ? nlen : name_size - 1;
    size_t vcopy = vlen < value_size - 1 ? vlen : value_size - 1;
    memcpy(name, entry, ncopy);
    name[ncopy] = '\0';
    memcpy(value, value_text, vcopy);
    value[vcopy] = '\0';
    *name_length = nlen;
    *value_length = vlen;
    return 1;
}

static void cdbgp_populate_from_system_environment(void)
{
    cdbgp_env_iter iter;
    int status = cdbgp_env_iter_init(&iter);
    if (status != 0) {
        cdbgp_print_direct("INIT", "CDBG", CDBGP_ENV_LOCATION(765),
                           "cdbgp_populate_from_system_environment",
                           "Initialization of a handle to the system environment failed (%d)",
                           status);
        return;
    }
    char name[CDBGP_ENV_MAX_KEY + 1];
    char value[CDBGP_ENV_MAX_VALUE + 1];
    size_t name_length, value_length;
    while (cdbgp_env_iter_next(&iter, name, sizeof(name), &name_length, value, sizeof(value),
                               &value_length)) {
        if (name_length == 0 || name_length > CDBGP_ENV_MAX_KEY ||
            value_length > CDBGP_ENV_MAX_VALUE || strncmp(name, "ZUNO", 4) != 0)
            continue;
        if (cdbgp_env_set(name, value, 0) != 0) {
            cdbgp_print_direct("INIT", "CDBG", CDBGP_ENV_LOCATION(788),
                               "cdbgp_populate_from_system_environment",
                               "Failed to set variable %s=%s from environment", name, value);
            return;
        }
    }
}

/* Fills the table from the configuration file, then the environment; run
 * with the mutex held. Failures keep what was stored so far. */
static void cdbgp_env_read_in_default_environment(void)
{
    const char *path = getenv("ZUNO_CONFIG");
    if (path == NULL || path[0] == '\0')
        path = "./.zuno_config";
    size_t length = cutils_cstr_strnlen(path, sizeof(cdbgp_config_path) - 1);
    memcpy(cdbgp_config_path, path, length);
    cdbgp_config_path[length] = '\0';

    FILE *file = NULL;
    if (cdbg_file_open(&file, CDBG_FILE_KIND_CONFIG, path, CDBG_FILE_MODE_READ) == 0) {
        char *line = (char *)malloc(CDBGP_ENV_LINE_SIZE);
        char *process_name = (char *)malloc(CDBGP_ENV_PATH_SIZE);
        int have_process_name = 0;
        if (line != NULL && process_name != NULL)
            while (cdbgp_env_read_line(file, line))
                if (cdbgp_env_process_line(line, process_name, &have_process_name))
                    break;
        free(process_name);
        free(line);
        fclose(file);
    }
    cdbgp_populate_from_system_environment();
}

/* ---- module step and public interface ---- */

int cdbgp_env_init(void)
{
    if (pthread_mutex_init(&cdbgp_env_mutex, NULL) != 0) {
        cdbgp_print_direct("INIT", "CDBG", CDBGP_ENV_LOCATION(918), "cdbgp_env_init",
                           "Initialization of spin lock failed (%d)", 1);
        return 3;
    }
    cutils_dict_init(&cdbg_settings, NULL, cdbgp_env_dict_alloc, cdbgp_env_dict_free);
    pthread_mutex_lock(&cdbgp_env_mutex);
    cdbgp_env_read_in_default_environment();
    pthread_mutex_unlock(&cdbgp_env_mutex);
    return 0;
}

void cdbgp_env_term(void)
{
    pthread_mutex_lock(&cdbgp_env_mutex);
    cdbgp_env_free_values();
    cutils_dict_term(&cdbg_settings);
    pthread_mutex_unlock(&cdbgp_env_mutex);
    pthread_mutex_destroy(&cdbgp_env_mutex);
}

int cdbgp_env_get_string(const char *name, char *buffer, size_t size)
{
    int result = -1;
    void *found;
    if (name == NULL)
        return -1;
    if (buffer == NULL)
        size = 0;
    pthread_mutex_lock(&cdbgp_env_mutex);
    if (cutils_dict_lookup(&cdbg_settings, name, &found) == 0) {
        const char *text = cdbgp_env_text((cdbgp_env_value *)found);
        size_t length = strlen(text);
        if (size != 0) {
            size_t copy = length < size - 1 ? length : size - 1;
            memcpy(buffer, text, copy);
            buffer[copy] = '\0';
        }
        result = (int)length;
    }
    pthread_mutex_unlock(&cdbgp_env_mutex);
    return result;
}

int cdbg_env_get_string(const char *name, char *buffer, size_t size)
{
    if (cdbg_init() != 0)
        return -1;
    return cdbgp_env_get_string(name, buffer, size);
}

int cdbg_env_set_string(const char *name, const char *value)
{
    int status = cdbg_init();
    if (status != 0)
        return status;
    if (name == NULL)
        return 3;
    pthread_mutex_lock(&cdbgp_env_mutex);
    if (value != NULL) {
        status = cdbgp_env_set(name, value, 0);
    } else {
        void *old = NULL;
        status = cutils_dict_remove(&cdbg_settings, name, &old);
        free(old);
    }
    pthread_mutex_unlock(&cdbgp_env_mutex);
    return status;
}

int cdbg_env_is_set(const char *name)
{
    if (cdbg_init() != 0 || name == NULL)
        return 0;
    pthread_mutex_lock(&cdbgp_env_mutex);
    int result = cutils_dict_contains(&cdbg_settings, name);
    pthread_mutex_unlock(&cdbgp_env_mutex);
    return result;
}

void cdbg_env_reload(void)
{
    /* Before the first bring-up there is no table yet; bringing the module
     * up fills it. */
    if (!cdbg_is_initialized()) {
        cdbg_init();
        return;
    }
    pthread_mutex_lock(&cdbgp_env_mutex);
    cdbgp_env_free_values();
    cutils_dict_clear(&cdbg_settings);
    cdbgp_env_read_in_default_environment();
    pthread_mutex_unlock(&cdbgp_env_mutex);
}
