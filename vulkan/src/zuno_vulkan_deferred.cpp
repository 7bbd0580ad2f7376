/* Deferred command lists: the recorded commands of simultaneous-use command
 * buffers, their chunks, and the replay of a list into a temporary command
 * buffer for one submission. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_command.h"

// Commands are carved from a chain of chunks, linked in recording order and later run one by one
// against a target command buffer. vkp_deferred_begin creates the list, the helpers for new
// commands and array copies fill it, vkp_deferred_end closes it, and vkp_deferred_free releases it
// as a whole, never command by command. For a submission, a zeroed record gets its own recorder
// and memory, and the list is replayed into it. Allocation failures while recording are kept in
// the command buffer's error field, where the first one stays.
static uint64_t vkpp_round8(uint64_t n)
{
    return (n + 7) & ~7ull;
}

void vkp_deferred_list_init(vkp_deferred_list *list, const vkp_host_allocator *allocator)
{
    *list = vkp_deferred_list{};
    list->allocator = allocator;
    list->capacity = VKP_DEFERRED_CHUNK;
}

// Bump allocator: a request that does not fit starts a new chunk and leaves the rest of the old
// one unused. The result is not cleared.
void *vkp_deferred_list_alloc(vkp_deferred_list *list, uint64_t n)
{
    // An oversized request leaves used above capacity, so that comparison must come before the
    // subtraction, which would otherwise wrap and appear to offer room.
    if (list->chunk && list->capacity >= list->used && list->capacity - list->used >= n) {
        void *p = list->chunk + 8 + list->used;
        list->used += vkpp_round8(n);
        return p;
    }
    // The extra 8 bytes hold the link to the previous chunk and keep the payload 8-byte aligned
    // even where pointers are 4 bytes.
    const uint64_t size = (n > list->capacity ? n : list->capacity) + 8;
    if (size != (size_t)size)
        return nullptr;
    const vkp_host_allocator *a = list->allocator;
    auto *chunk = static_cast<uint8_t *>(a->pfnAllocation(a->pUserData, (size_t)size, 8, a->scope));
    if (!chunk)
        return nullptr;
    memcpy(chunk, &list->chunk, sizeof(uint8_t *));
    list->chunk = chunk;
    list->used = vkpp_round8(n);
    return chunk + 8;
}

void vkp_deferred_list_append(vkp_deferred_list *list, vkp_recorded_command *command)
{
    command->next = nullptr;
    if (list->last)
        list->last->next = command;
    else
        list->first = command;
    list->last = command;
}

static void vkpp_out_of_memory(vkp_command_buffer *cb)
{
    if (cb->error == VK_SUCCESS)
        cb->error = VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Accepts null so that callers can pass on a failed allocation unchecked; the failure then ends up
// in the command buffer's error.
void vkp_deferred_list_append_or_fail(vkp_command_buffer *cb, vkp_recorded_command *command)
{
    if (command)
        vkp_deferred_list_append(cb->deferred_list, command);
    else
        vkpp_out_of_memory(cb);
}

// Leaves the list untouched, so one recording can be replayed for many submissions.
void vkp_deferred_list_replay(const vkp_deferred_list *list, VkCommandBuffer target)
{
    for (const vkp_recorded_command *c = list->first; c; c = c->next)
        c->execute(c, target);
}

// The commands live inside the chunks, so first and last are cleared too. Capacity stays, leaving
// the list ready for reuse.
void vkp_deferred_list_free_chunks(vkp_deferred_list *list)
{
    const vkp_host_allocator *a = list->allocator;
    while (list->chunk) {
        uint8_t *previous;
        memcpy(&previous, list->chunk, sizeof(previous));
        a->pfnFree(a->pUserData, list->chunk);
        list->chunk = previous;
    }
    list->used = 0;
    list->first = list->last = nullptr;
}

// The command is zeroed but not yet linked: the caller fills it and then appends it. One that is
// never appended is reclaimed with its chunk.
vkp_recorded_command *vkp_deferred_command_new(vkp_command_buffer *cb, size_t bytes,
                                               vkp_recorded_execute execute)
{
    auto *command = static_cast<vkp_recorded_command *>(vkp_deferred_list_alloc(cb->deferred_list, bytes));
    if (!command) {
        vkpp_out_of_memory(cb);
        return nullptr;
    }
    memset(static_cast<void *>(command), 0, bytes);
    command->execute = execute;
    return command;
}

// Copies an array the application may change once the recording call returns. A count of zero
// succeeds with a null result and never reads data.
bool vkp_deferred_copy(vkp_command_buffer *cb, const void *data, uint32_t count, size_t size,
                       const void **out)
{
    *out = nullptr;
    if (count == 0)
        return true;
    // Widened before multiplying: 0x10000000 elements of 16 bytes would give 0 in 32 bits.
    const uint64_t bytes = (uint64_t)count * size;
    void *copy = vkp_deferred_list_alloc(cb->deferred_list, bytes);
    if (!copy) {
        vkpp_out_of_memory(cb);
        return false;
    }
    memcpy(copy, data, (size_t)bytes);
    *out = copy;
    return true;
}

/* ---- Replay for a submission ------------------------------------------------------ */

void vkp_command_buffer_init(vkp_command_buffer *record)
{
    memset(record, 0, sizeof(*record));
    record->kind = VKP_KIND_COMMAND_BUFFER;
    record->owns_memory = 1;
}

VkResult vkp_command_buffer_prepare_replay(vkp_command_buffer *record, vkp_command_buffer *source)
{
    vkp_device *device = source->recorder->device;
    const vkp_host_allocator *a = &device->context.heapAllocator;
    record->private_memory = 1;
    record->allocator = a;
    auto *recorder = static_cast<vkp_command_recorder *>(
        a->pfnAllocation(a->pUserData, sizeof(vkp_command_recorder), 8, a->scope));
    if (!recorder)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    vkp_command_recorder_construct(recorder);
    // Stored before initialisation, so after a failure there the recorder is still reachable by
    // vkp_command_buffer_term.
    record->recorder = recorder;
    const int status = vkp_command_recorder_init(recorder, device, a);
    if (status != VKP_OK)
        return vkp_result_from_status(status);
    auto *memory = static_cast<vkp_command_memory *>(
        a->pfnAllocation(a->pUserData, sizeof(vkp_command_memory), 8, a->scope));
    if (!memory || vkp_command_memory_init(memory, device) != VKP_OK) {
        if (memory) {
            vkp_command_memory_term(memory);
            a->pfnFree(a->pUserData, memory);
        }
        vkp_command_recorder_destroy(recorder);
        a->pfnFree(a->pUserData, recorder);
        // The recorder is already freed here; clearing the pointer keeps vkp_command_buffer_term
        // from destroying it again.
        record->recorder = nullptr;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    recorder->memory = memory;
    // Ownership of the memory moves to the recorder, so it goes along when
    // vkp_command_buffer_take_recorder detaches the recorder.
    recorder->owns_memory = 1;
    record->memory = memory;
    record->owns_memory = 0;
    record->primary = source->primary;
    vkp_deferred_list_replay(source->deferred_list, reinterpret_cast<VkCommandBuffer>(record));
    return VK_SUCCESS;
}

// The caller becomes the owner and must end the recorder with vkp_replayed_recorder_destroy; a
// later term of the record then skips it.
vkp_command_recorder *vkp_command_buffer_take_recorder(vkp_command_buffer *record)
{
    vkp_command_recorder *recorder = record->recorder;
    record->recorder = nullptr;
    record->memory = nullptr;
    return recorder;
}

void vkp_replayed_recorder_destroy(vkp_command_recorder *recorder)
{
    // Copied out because the free callback is still needed after the recorder holding it has been
    // destroyed.
    const vkp_host_allocator host = recorder->host;
    vkp_command_recorder_destroy(recorder);
    host.pfnFree(host.pUserData, recorder);
}

void vkp_command_buffer_term(vkp_command_buffer *record)
{
    vkp_command_buffer_free_clear_blocks(record);
    if (record->recorder)
        vkp_replayed_recorder_destroy(record->recorder);
    record->recorder = nullptr;
    record->memory = nullptr;
}

/* ---- Begin and end ------------------------------------------------------------------- */

namespace {

struct recorded_begin {
    vkp_recorded_command base;
    VkCommandBufferBeginInfo info;
    VkCommandBufferInheritanceInfo inheritance;
    uint8_t has_inheritance;
};

struct recorded_end {
    vkp_recorded_command base;
};

void execute_begin(const recorded_begin *c, VkCommandBuffer target)
{
    VkCommandBufferBeginInfo info = c->info;
    // The saved info still holds the application's pointer, so a local copy is redirected to the
    // inheritance data stored in the command.
    info.pInheritanceInfo = c->has_inheritance ? &c->inheritance : nullptr;
    const VkResult result = vkBeginCommandBuffer(target, &info);
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(target);
    if (result != VK_SUCCESS && cb->error == VK_SUCCESS)
        cb->error = result;
}

void execute_end(const recorded_end *c, VkCommandBuffer target)
{
    (void)c;
    (void)vkEndCommandBuffer(target);
}

} // namespace

// Overwrites deferred_list, so an earlier list must be freed first. A secondary gets an empty list
// without a begin command, matching vkp_deferred_end.
VkResult vkp_deferred_begin(vkp_command_buffer *cb, const VkCommandBufferBeginInfo *info)
{
    const vkp_host_allocator *a = cb->allocator;
    auto *list = static_cast<vkp_deferred_list *>(
        a->pfnAllocation(a->pUserData, sizeof(vkp_deferred_list), 8, a->scope));
    if (!list)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    vkp_deferred_list_init(list, a);
    cb->deferred_list = list;
    if (!cb->primary)
        return VK_SUCCESS;
    recorded_begin *c = vkp_deferred_new<recorded_begin>(cb, execute_begin);
    if (!c) {
        vkp_deferred_free(cb);
        // The failure is returned directly, so it must not also linger as a recording error.
        cb->error = VK_SUCCESS;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    c->info = *info;
    c->info.pNext = nullptr;
    // The target is recorded for a single submission and must not be treated as simultaneous-use
    // itself: flags 0x4 become 0x1, and 0x6 become 0x3.
    c->info.flags = (info->flags & ~VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT) |
                    VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if ((info->flags & VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT) && info->pInheritanceInfo) {
        c->inheritance = *info->pInheritanceInfo;
        c->inheritance.pNext = nullptr;
        c->has_inheritance = 1;
    }
    vkp_deferred_list_append(list, &c->base);
    return VK_SUCCESS;
}

void vkp_deferred_end(vkp_command_buffer *cb)
{
    if (!cb->primary)
        return;
    recorded_end *c = vkp_deferred_new<recorded_end>(cb, execute_end);
    vkp_deferred_list_append_or_fail(cb, c ? &c->base : nullptr);
}

// Does nothing without a list, so repeated calls are harmless. The list header was allocated apart
// from the chunks and is freed last.
void vkp_deferred_free(vkp_command_buffer *cb)
{
    if (!cb->deferred_list)
        return;
    vkp_deferred_list_free_chunks(cb->deferred_list);
    cb->allocator->pfnFree(cb->allocator->pUserData, cb->deferred_list);
    cb->deferred_list = nullptr;
}
