/* The entry-point frame every `cl` function follows: handle checks by tag,
 * argument checks, the internal status mapped to a CL code through one table,
 * and the diagnostics sent to a context's notification callback. */
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "opencl/src/zuno_opencl_priv.h"

// Holds the helpers shared by the entry points: status mapping, handle validation, diagnostics and
// argument checks. The status table is built by including the list with ZCL_STATUS defined to keep
// just the CL code, so a status value is the index of its code and the order of the list matters.
// The checks return CL codes, booleans or internal statuses and leave the final mapping to the
// caller.
#define ZCL_STATUS(status, code) code,
static const int16_t zclp_status_codes[] = {
#include "opencl/src/zuno_opencl_status.def"
};
#undef ZCL_STATUS
static_assert(ARRAY_SIZE(zclp_status_codes) == ZCL_STATUS_COUNT, "one CL code per status");

int32_t zcl_status_to_cl_error(uint32_t status)
{
    // A value beyond the table, such as ZCL_STATUS_COUNT itself, reads as CL_OUT_OF_HOST_MEMORY.
    return status < ZCL_STATUS_COUNT ? zclp_status_codes[status] : CL_OUT_OF_HOST_MEMORY;
}

/* ---- Handles ---- */

zcl_class_object *zcl_class_from_handle(const void *handle, uint32_t tag)
{
    /* A handle equal to the displacement stands for a null instance. */
    if (!handle || reinterpret_cast<uintptr_t>(handle) == ZCL_CLASS_DISPLACEMENT)
        return nullptr;
    const zcl_handle *h = static_cast<const zcl_handle *>(handle);
    if (h->tag != tag)
        return nullptr;
    // The handle is the address of a member, so the object's start is found by stepping back over
    // that member's offset.
    return CUTILS_CONTAINER_OF(const_cast<zcl_handle *>(h), zcl_class_object, handle);
}

// Null is ruled out before any read; after that an object counts as valid while it has references
// and carries the expected tag.
bool zcl_header_valid(const void *handle, uint32_t tag)
{
    const zcl_object_header *h = static_cast<const zcl_object_header *>(handle);
    return h && __atomic_load_n(&h->ref.count, __ATOMIC_ACQUIRE) != 0 && h->tag == tag;
}

cl_int zcl_invalid_handle_error(uint32_t tag)
{
    switch (tag) {
    case ZCL_TAG_PLATFORM: return CL_INVALID_PLATFORM;
    case ZCL_TAG_DEVICE: return CL_INVALID_DEVICE;
    case ZCL_TAG_CONTEXT: return CL_INVALID_CONTEXT;
    case ZCL_TAG_QUEUE: return CL_INVALID_COMMAND_QUEUE;
    case ZCL_TAG_MEM: return CL_INVALID_MEM_OBJECT;
    case ZCL_TAG_PROGRAM: return CL_INVALID_PROGRAM;
    case ZCL_TAG_KERNEL: return CL_INVALID_KERNEL;
    case ZCL_TAG_EVENT: return CL_INVALID_EVENT;
    case ZCL_TAG_SAMPLER: return CL_INVALID_SAMPLER;
    default: return CL_INVALID_VALUE;
    }
}

/* ---- Context diagnostics ---- */

static const char *const zclp_log_level_names[] = { "Error", "Warning", "Performance", "Info" };

// Lower levels are more severe. A notifier at level 1 admits errors (0) and warnings (1) and drops
// 2 and 3. The bound also protects the callers' index into the name table.
static bool zclp_log_admitted(const zcl_notifier *notifier, uint32_t level)
{
    return notifier->notify && level < ARRAY_SIZE(zclp_log_level_names) &&
           level <= __atomic_load_n(&notifier->level, __ATOMIC_ACQUIRE);
}

void zcl_context_log(zcl_notifier *notifier, uint32_t level, const char *short_name,
                     const char *format, ...)
{
    if (!zclp_log_admitted(notifier, level))
        return;
    char message_format[768];
    // Formatting takes two passes. This one puts the prefix before the caller's format, whose
    // conversions are copied as plain text; the second expands them with the arguments. short_name
    // becomes part of that format, so it must contain no percent sign.
    if (cutils_cstr_snprintf(message_format, sizeof(message_format), "%s:%s:%s:%s",
                             zclp_log_level_names[level], "", short_name, format) < 0)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = cutils_cstr_vsnprintf(text, sizeof(text), message_format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (n < 0)
        return;
    notifier->notify(text, nullptr, 0, notifier->user_data);
}

// For finished text: it is passed as an argument and never as a format, so percent signs come
// through unchanged.
void zcl_context_log_text(zcl_notifier *notifier, uint32_t level, const char *text)
{
    if (!zclp_log_admitted(notifier, level))
        return;
    char message[1024];
    if (cutils_cstr_snprintf(message, sizeof(message), "%s:%s::%s", zclp_log_level_names[level], "",
                             text) < 0)
        return;
    notifier->notify(message, nullptr, 0, notifier->user_data);
}

/* ---- Argument checks ---- */

cl_int zcl_check_event_wait_list(cl_uint count, const cl_event *list, const void *context)
{
    if ((count == 0) != (list == nullptr))
        return CL_INVALID_EVENT_WAIT_LIST;
    const zcl_object_header *reference = static_cast<const zcl_object_header *>(context);
    for (cl_uint i = 0; i < count; ++i) {
        const zcl_object_header *event = reinterpret_cast<const zcl_object_header *>(list[i]);
        if (!zcl_header_valid(event, ZCL_TAG_EVENT))
            return CL_INVALID_EVENT_WAIT_LIST;
        // Without a context, the first event's parent sets the one that the rest must match.
        if (!reference)
            reference = event->parent;
        if (event->parent != reference)
            return CL_INVALID_CONTEXT;
    }
    return CL_SUCCESS;
}

bool zcl_check_addressing_mode(cl_uint mode, uint32_t *internal)
{
    *internal = mode - CL_ADDRESS_NONE;
    // The subtraction is unsigned, so modes below CL_ADDRESS_NONE wrap to huge values and fail
    // too. CL_ADDRESS_REPEAT (0x1133) gives 3. *internal is meaningful only on true.
    return *internal <= 4;
}

bool zcl_check_filter_mode(cl_uint mode, uint32_t *internal)
{
    *internal = mode - CL_FILTER_NEAREST;
    return *internal <= 1;
}

bool zcl_check_map_flags(cl_map_flags *flags)
{
    if (*flags > 7)
        return false;
    // Invalidation must stand alone: 4 passes, while 5, which adds CL_MAP_READ, fails.
    if ((*flags & CL_MAP_WRITE_INVALIDATE_REGION) && *flags != CL_MAP_WRITE_INVALIDATE_REGION)
        return false;
    // No flags means read and write, and the caller's variable is updated to 3.
    if (*flags == 0)
        *flags = CL_MAP_READ | CL_MAP_WRITE;
    return true;
}

// A null value asks for the size alone. If the buffer is too small, neither output is written.
uint32_t zcl_info_copy(const void *src, size_t n, size_t size, void *value, size_t *size_ret)
{
    if (value) {
        if (size < n)
            return ZCL_ERR_INVALID_VALUE;
        memcpy(value, src, n);
    }
    if (size_ret)
        *size_ret = n;
    return ZCL_OK;
}
