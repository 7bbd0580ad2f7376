/* The debug module: settings, debug output channels, per-module permissions
 * and failure simulation. Every public operation brings the module up on
 * first use; it then lives until the process ends.
 *
 * Status convention: 0 success, 2 out of memory, 3 failure or refused. */
#ifndef ZUNO_CDBG_H
#define ZUNO_CDBG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct cctx_context;

#define CDBG_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

/* Module numbers, the indices of the module-name table. */
enum cdbg_module_id {
    CDBG_MODULE_UNKNOWN = 0,
    CDBG_MODULE_BASE = 1,
    CDBG_MODULE_CCTX = 2,
    CDBG_MODULE_CDBG = 3,
    CDBG_MODULE_CDEPS = 4,
    CDBG_MODULE_CDSB = 5,
    CDBG_MODULE_CFRAME = 6,
    CDBG_MODULE_CINSTR = 7,
    CDBG_MODULE_CMAR = 8,
    CDBG_MODULE_CMATH = 9,
    CDBG_MODULE_CMEM = 10,
    CDBG_MODULE_COBJ = 11,
    CDBG_MODULE_CPOM = 12,
    CDBG_MODULE_CSTATE = 13,
    CDBG_MODULE_CUTILS = 14,
    CDBG_MODULE_EGL = 15,
    CDBG_MODULE_GLES = 16,
    CDBG_MODULE_CL = 17,
    CDBG_MODULE_COMP = 18,
    CDBG_MODULE_GPU = 19,
    CDBG_MODULE_OSU = 20,
    CDBG_MODULE_STDLIB = 21,
    CDBG_MODULE_VG = 22,
    CDBG_MODULE_CMEMBASEALLOC = 23,
    CDBG_MODULE_VK = 24,
    CDBG_MODULE_VKPPLCACHE = 25,
    CDBG_MODULE_GFX = 26,
    CDBG_MODULE_GFXPROG = 27,
    CDBG_MODULE_HAL = 28,
    CDBG_MODULE_CLPOM = 29,
    CDBG_MODULE_COUNT = 30,
    CDBG_MODULE_ALL = 30, /* permission enable/disable: every module */
};

/* Permission feature bits. */
enum {
    CDBG_FEATURE_INFO = 1,
    CDBG_FEATURE_WARN = 2,
    CDBG_FEATURE_ERROR = 4,
    CDBG_FEATURE_FAIL = 8,
};

/* Output channels. */
enum {
    CDBG_CHANNEL_INFO = 0,  /* standard output */
    CDBG_CHANNEL_WARN = 1,  /* standard error */
    CDBG_CHANNEL_ERROR = 2, /* standard error; every error report */
    CDBG_CHANNEL_SPEW = 3,  /* bulk output, standard output */
    CDBG_CHANNEL_COUNT = 4,
};

/* Directory kinds and modes of cdbg_file_open. */
enum {
    CDBG_FILE_KIND_CURRENT_DIR = 0, /* plain name in the current directory */
    CDBG_FILE_KIND_OUTPUT = 1,      /* same; the debug channels' files */
    CDBG_FILE_KIND_CONFIG = 2,      /* name must begin with the configuration path */
    CDBG_FILE_KIND_ANY = 3,         /* any name, used as given */
};
enum {
    CDBG_FILE_MODE_READ = 0,   /* "rb" */
    CDBG_FILE_MODE_WRITE = 1,  /* "wb" */
    CDBG_FILE_MODE_APPEND = 2, /* "ab" */
};

/* Bring-up and teardown. cdbg_init: 0 when the module is up; 3 when called
 * by the thread that is bringing the module up; else the failing step's
 * status. Safe from any thread. */
int cdbg_init(void);
int cdbg_is_initialized(void);
/* Takes the module down if it is up (done at library unload). */
void cdbg_term(void);
/* The common context's CDBG step: brings the module up, or re-reads the
 * settings when it already is. 1 on success, 0 on failure. */
int cdbg_cctx_step_init(cctx_context *ctx);
void cdbg_cctx_step_term(cctx_context *ctx);

/* The module's name, such as "CMAR"; "UNKNOWN" for numbers outside the table. */
const char *cdbg_module_name(unsigned index);

/* Permissions parsed from "ZUNO_CDBG_PERMISSIONS"; no output path consults
 * them. test: 1 when the module has any of the bits, else 0. enable/disable
 * take CDBG_MODULE_ALL for every module. */
int cdbg_permission_test(unsigned module, uint32_t mask);
void cdbg_permission_enable(unsigned module, uint32_t mask);
void cdbg_permission_disable(unsigned module, uint32_t mask);

/* Printing. Formats go through the driver's formatter (l, ll, z, t read
 * long, long long, size_t, ptrdiff_t). Results: 0, 3 when a write failed or
 * the channel does not exist, or the bring-up status. */
/* A report: "==>[severity] (thread) module: location function" and the
 * message. Location text: "In file: <path>  line: <n>". */
int cdbg_print_error(int channel, const char *severity, const char *module, const char *location,
                     const char *function, const char *format, ...) CDBG_PRINTF(6, 7);
/* The message alone on the error channel. */
int cdbg_print_error_message(const char *format, ...) CDBG_PRINTF(1, 2);
/* The message alone on the information channel. */
int cdbg_print_info_message(const char *format, ...) CDBG_PRINTF(1, 2);
/* "(thread) module:" and the message on the information channel. */
int cdbg_print_module_info(const char *module, const char *format, ...) CDBG_PRINTF(2, 3);

/* One bulk message on channel 3 built in pieces; only one can be open in the
 * process at a time. Begin waits while another thread's message is open and
 * returns 3 when the calling thread already has one open; printf and end act
 * on the calling thread's open message and return 3 when it has none. */
int cdbg_spew_begin(void);
int cdbg_spew_printf(const char *format, ...) CDBG_PRINTF(1, 2);
int cdbg_spew_end(void);

/* Ends the process (after a fatal error report). */
[[noreturn]] void cdbg_fatal_abort(void);
[[noreturn]] void cdbg_abort(void);

/* Settings. get_string: the value's full length, or -1 when the setting does
 * not exist or the module cannot come up; copies at most size - 1 characters
 * and a NUL when size is not 0. set_string: 0; 3 for a value of 1024 or more
 * characters or an invalid name; 2 without memory; a null value removes the
 * setting (3 if it did not exist). reload: re-reads file and environment. */
int cdbg_env_get_string(const char *name, char *buffer, size_t size);
int cdbg_env_set_string(const char *name, const char *value);
int cdbg_env_is_set(const char *name);
void cdbg_env_reload(void);

/* Failure simulation: the questions whose ordinal falls in [start, end) are
 * answered with 1 (fail). */
int cdbg_failure_should_fail(void);
int cdbg_failure_set_range(uint64_t start, uint64_t end);
uint64_t cdbg_failure_get_count(void);
int cdbg_failure_simulated(void);
void cdbg_failure_restrict_to_current_thread(void);
void cdbg_failure_unrestrict(void);

/* Opens a file for the debug module and its users: 0 with *stream set, 1 when
 * the name is refused or the file cannot be opened (or is a directory). A
 * file opened for reading must be a regular file; nothing else is opened. */
int cdbg_file_open(FILE **stream, int kind, const char *name, int mode);
/* File size minus the current position; 0 when unknown. */
uint64_t cdbg_file_remaining_size(FILE *stream);

/* System allocator adapters handed to components that take callbacks. */
void *cdbgp_system_alloc(uint32_t size);
void *cdbgp_system_alloc_ctx(void *ctx, size_t size);
void cdbgp_system_free(void *ptr);

#endif
