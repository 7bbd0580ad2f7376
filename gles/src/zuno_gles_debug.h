/* KHR_debug output of a GLES context: the message filter with its debug-group
 * stack, delivery to the application's callback or into the bounded message
 * log, and the allocation, replacement and copy-out of object labels.
 *
 * Every message is delivered synchronously, on the thread on which the
 * context is current, inside the GL call that raised it. Nothing here locks. */
#ifndef ZUNO_GLES_DEBUG_H
#define ZUNO_GLES_DEBUG_H

#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "gles/src/zuno_gles_gl.h"

struct gles_context;

/* The limits that glGet reports. */
#define GLES_DEBUG_MAX_MESSAGE_LENGTH 1024u
#define GLES_DEBUG_MAX_LOGGED_MESSAGES 256u
#define GLES_DEBUG_MAX_GROUP_STACK_DEPTH 64u
#define GLES_DEBUG_MAX_LABEL_LENGTH 256u

/* Message attributes as bit sets: one bit per value, in the order of the GL
 * enums; GLES_DEBUG_ANY (GL_DONT_CARE) stands for every value. */
#define GLES_DEBUG_ANY 0xFFFFu

#define GLES_DEBUG_SOURCE_API 0x01u
#define GLES_DEBUG_SOURCE_WINDOW_SYSTEM 0x02u
#define GLES_DEBUG_SOURCE_SHADER_COMPILER 0x04u
#define GLES_DEBUG_SOURCE_THIRD_PARTY 0x08u
#define GLES_DEBUG_SOURCE_APPLICATION 0x10u
#define GLES_DEBUG_SOURCE_OTHER 0x20u
#define GLES_DEBUG_SOURCE_COUNT 6u

#define GLES_DEBUG_TYPE_ERROR 0x001u
#define GLES_DEBUG_TYPE_DEPRECATED_BEHAVIOR 0x002u
#define GLES_DEBUG_TYPE_UNDEFINED_BEHAVIOR 0x004u
#define GLES_DEBUG_TYPE_PORTABILITY 0x008u
#define GLES_DEBUG_TYPE_PERFORMANCE 0x010u
#define GLES_DEBUG_TYPE_OTHER 0x020u
#define GLES_DEBUG_TYPE_MARKER 0x040u
#define GLES_DEBUG_TYPE_PUSH_GROUP 0x080u
#define GLES_DEBUG_TYPE_POP_GROUP 0x100u
#define GLES_DEBUG_TYPE_COUNT 9u

#define GLES_DEBUG_SEVERITY_HIGH 0x1u
#define GLES_DEBUG_SEVERITY_MEDIUM 0x2u
#define GLES_DEBUG_SEVERITY_LOW 0x4u
#define GLES_DEBUG_SEVERITY_NOTIFICATION 0x8u
#define GLES_DEBUG_SEVERITY_COUNT 4u

/* One bit per (source, type, severity) combination. */
#define GLES_DEBUG_CATEGORY_BITS \
    (GLES_DEBUG_SOURCE_COUNT * GLES_DEBUG_TYPE_COUNT * GLES_DEBUG_SEVERITY_COUNT)
/* One bit per message-table id. */
#define GLES_DEBUG_MESSAGE_BITS 312u

/* The two id-filter lists of a group. */
#define GLES_DEBUG_FILTER_APPLICATION 0u
#define GLES_DEBUG_FILTER_THIRD_PARTY 1u

/* A per-id filter of APPLICATION or THIRD_PARTY messages. For type index t,
 * bits 5t to 5t+3 enable the severities HIGH, MEDIUM, LOW and NOTIFICATION
 * and bit 5t+4 delivers the type's enabled severities whatever the category
 * mask says. */
struct gles_debug_id_filter {
    uint64_t mask;
    uint32_t id;
    cutils_dlist_item link;
};
/* Every severity of every type, no explicit bit. */
#define GLES_DEBUG_FILTER_DEFAULT_MASK 0xF7BDEF7BDEFull

/* One level of the debug-group stack. Errors (API, ERROR, HIGH) are filtered
 * per message id; every other message by its category bit,
 * (source index * 9 + type index) * 4 + severity index. */
struct gles_debug_group {
    uint32_t message_mask[(GLES_DEBUG_MESSAGE_BITS + 31) / 32];
    uint32_t category_mask[(GLES_DEBUG_CATEGORY_BITS + 31) / 32];
    cutils_dlist filters[2]; /* gles_debug_id_filter, by GLES_DEBUG_FILTER_* */
    uint32_t id;             /* as given to glPushDebugGroup */
    uint32_t source;         /* source bit */
    char message[GLES_DEBUG_MAX_MESSAGE_LENGTH];
};

struct gles_debug_log_entry {
    uint32_t source; /* GL enums */
    uint32_t type;
    uint32_t id;
    uint32_t severity;
    char text[GLES_DEBUG_MAX_MESSAGE_LENGTH];
};

/* The debug state of a context. The groups above the top hold no filter
 * nodes. The log fills at the write index and empties at the read index; the
 * two are equal both when it is empty (empty flag 1) and when it is full. */
struct gles_debug_state {
    GLDEBUGPROC callback; /* null: messages go to the log */
    const void *user_param;
    uint32_t group_top;
    uint32_t log_write;
    uint32_t log_read;
    uint8_t log_empty;
    uint8_t padding[3];
    gles_debug_group groups[GLES_DEBUG_MAX_GROUP_STACK_DEPTH];
    gles_debug_log_entry log[GLES_DEBUG_MAX_LOGGED_MESSAGES];
};

/* Sets up the debug state of a zero-filled context: output on exactly for a
 * context created with the debug flag, LOW severity off, the log empty. */
void glesp_debug_init(gles_context *ctx);
/* Frees the filter nodes of every group. */
void glesp_debug_term(gles_context *ctx);

/* Filters and delivers one message (attributes as bit sets). API messages
 * are formatted "Type:entry point::text"; others keep their text. */
void glesp_debug_message(gles_context *ctx, uint32_t source, uint32_t type, uint32_t id,
    uint32_t severity, uint32_t length, const char *text);
/* The type word of a formatted message ("Error", "Warning", ...). */
const char *glesp_debug_type_name(uint32_t type);

/* Sets or clears the per-id filter of `type` (one type bit) for `id` in a
 * filter list, adding a node when needed. 0 after recording
 * GL_OUT_OF_MEMORY, with the list unchanged. */
int glesp_debug_set_id_filter(gles_context *ctx, cutils_dlist *list, uint32_t type, uint32_t id,
    int enabled);
/* Sets or clears the severity bits of `type` x `severity` (bit sets, any
 * number of bits) in every node of a list; explicit bits stay. */
void glesp_debug_update_id_filters(cutils_dlist *list, uint32_t type, uint32_t severity,
    int enabled);

/* GL_DEBUG_LOGGED_MESSAGES, GL_DEBUG_NEXT_LOGGED_MESSAGE_LENGTH (with the
 * NUL; 0 for an empty log) and GL_DEBUG_GROUP_STACK_DEPTH. */
uint32_t glesp_debug_get_logged_count(const gles_context *ctx);
uint32_t glesp_debug_get_next_length(const gles_context *ctx);
uint32_t glesp_debug_get_group_depth(const gles_context *ctx);

/* The heap copy of a label given to glObjectLabel or glObjectPtrLabel, in
 * *out (null for a label that removes the object's one). 0 after recording
 * why the call must stop (too long, out of memory). */
int glesp_label_new(gles_context *ctx, GLsizei length, const GLchar *label, char **out);

/* Test seam: when non-zero, counts down on every allocation of a filter node
 * or a label, and the allocation that brings it to zero fails. */
extern int glesp_debug_fail_alloc;

#endif
