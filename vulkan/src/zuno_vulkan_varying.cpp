/* Attribute tables: the vertex-input layout of a graphics pipeline, built
 * from its vertex-input state, and the varying tables of each stage
 * interface, which the program interface code fills through the operations
 * here (count the items, allocate, add buffers, place items, replicate for
 * multiview) and each draw instantiates.
 *
 * Attribute record: bits 0-8 buffer slot, bit 9 offset enable, bits 10-31
 * format word, then the byte offset. Buffer record: bits 0-5 type, the
 * address above, then stride and size. */
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

constexpr uint32_t SLOT_MASK = 0x1FFu;

vkp_attribute_record make_record(uint32_t slot, uint32_t format, uint32_t offset)
{
    return vkp_attribute_record{ (slot & SLOT_MASK) | format << 10, offset };
}

vkp_attribute_record default_record()
{
    return make_record(0, vkp_format_constant_word(), 0);
}

uint32_t max_u32(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

} // namespace

/* ---- Vertex input ------------------------------------------------------------ */

int vkp_vertex_input_build(vkp_vertex_input_layout *layout, const void *vertex_input_state,
                           const void *special_input_state)
{
    const auto *state = static_cast<const vkp_vertex_input_state *>(vertex_input_state);
    const auto *special = static_cast<const vkp_special_input_state *>(special_input_state);
    memset(layout, 0, sizeof(*layout));
    if (state->binding_count > VKP_VERTEX_INPUTS || state->attribute_count > VKP_VERTEX_INPUTS ||
        (special && special->count > VKP_SPECIAL_INPUTS))
        return VKP_ERROR_FAILED;

    /* A per-instance binding needs the divisor type, which takes an even
     * slot and its successor. */
    uint8_t slot_of[VKP_VERTEX_INPUTS];
    memset(slot_of, 0xFF, sizeof(slot_of));
    uint32_t slot = 0;
    for (uint32_t i = 0; i < state->binding_count; ++i) {
        const vkp_vertex_binding_state &b = state->bindings[i];
        if (b.binding >= VKP_VERTEX_INPUTS)
            return VKP_ERROR_FAILED;
        vkp_vertex_input_binding &out = layout->bindings[i];
        out.binding = static_cast<uint8_t>(b.binding);
        out.stride = b.stride;
        if (b.input_rate == 1) {
            slot += slot & 1;
            out.type = VKP_ATTRIBUTE_BUFFER_DIVISOR;
            out.divisor = 1;
            out.slot = static_cast<uint8_t>(slot);
            slot += 2;
            layout->divisor = 1;
        } else {
            out.type = VKP_ATTRIBUTE_BUFFER_LINEAR;
            out.slot = static_cast<uint8_t>(slot);
            slot += 1;
        }
        slot_of[b.binding] = out.slot;
    }
    layout->binding_count = state->binding_count;

    for (uint32_t i = 0; i < state->attribute_count; ++i) {
        const vkp_vertex_attribute_state &a = state->attributes[i];
        if (a.location >= VKP_VERTEX_INPUTS || a.binding >= VKP_VERTEX_INPUTS ||
            slot_of[a.binding] == 0xFF)
            return VKP_ERROR_FAILED;
        layout->record_count = max_u32(layout->record_count, a.location + 1);
        const uint32_t format = a.format ? vkp_format_hw_format(a.format) : 0;
        vkp_attribute_record r = make_record(slot_of[a.binding], format, a.offset);
        r.buffer_format |= VKP_ATTRIBUTE_OFFSET_ENABLE;
        layout->templates[a.location] = r;
        layout->attribute_map[i].location = static_cast<uint8_t>(a.location);
        layout->attribute_map[i].binding = static_cast<uint8_t>(a.binding);
    }
    layout->attribute_count = state->attribute_count;

    /* Special inputs read one 32-bit component from a buffer of their own,
     * without the offset enable; the draw code sets its address. */
    for (uint32_t i = 0; special && i < special->count; ++i) {
        const uint32_t location = special->inputs[i].location;
        if (special->inputs[i].kind > 1)
            continue;
        if (location >= VKP_VERTEX_LOCATIONS)
            return VKP_ERROR_FAILED;
        layout->templates[location] =
            make_record(slot, vkp_format_integer_attribute(5, 1, 1), 0);
        vkp_vertex_input_binding &out = layout->bindings[layout->binding_count++];
        out.slot = static_cast<uint8_t>(slot);
        out.type = VKP_ATTRIBUTE_BUFFER_LINEAR;
        out.special = 1;
        slot += 1;
        layout->record_count = max_u32(layout->record_count, location + 1);
    }
    layout->slot_count = slot;
    return VKP_OK;
}

vkp_job_request vkp_vertex_input_memory_req(const vkp_vertex_input_layout *layout)
{
    uint64_t bytes = 16ull * layout->slot_count + 8ull * layout->record_count + 40;
    if (layout->divisor)
        bytes += 8ull * max_u32(layout->slot_count, layout->record_count) + 8;
    vkp_job_request request = {};
    request.gpu.size = static_cast<uint32_t>(bytes);
    request.gpu.alignment = 32;
    return request;
}

namespace {

/* A bound vertex buffer as the hardware reads it: from the 64-byte
 * boundary below its first byte, with the bytes up to the first one
 * counted into the size and added to the attribute offsets. */
struct bound_buffer {
    uint64_t aligned;
    uint32_t low;
    uint64_t size;
};

bound_buffer bound_of(const vkp_vertex_buffer_slot &slot)
{
    const uint64_t first = slot.address + slot.offset;
    const uint64_t rest = slot.offset ? (slot.size > slot.offset ? slot.size - slot.offset : 0)
                                      : slot.size;
    const uint32_t low = static_cast<uint32_t>(first & 0x3F);
    return bound_buffer{ first & ~uint64_t(0x3F), low, rest + low };
}

} // namespace

void vkp_vertex_input_emit(vkp_vertex_input_layout *layout, vkp_job_builder *builder,
                           vkp_draw_state *draw, void *vertex_record)
{
    auto *buffers = reinterpret_cast<vkp_attribute_buffer_record *>(
        vkp_job_builder_take_gpu(builder, 32, 16ull * layout->slot_count));
    auto *records = reinterpret_cast<vkp_attribute_record *>(
        vkp_job_builder_take_gpu(builder, 8, 8ull * layout->record_count));
    memset(buffers, 0, 16ull * layout->slot_count);
    uint32_t next = 0;
    for (uint32_t i = 0; i < layout->binding_count; ++i) {
        const vkp_vertex_input_binding &b = layout->bindings[i];
        for (; next < b.slot; ++next)
            buffers[next].address_kind[0] = VKP_ATTRIBUTE_BUFFER_CONTINUATION;
        next = b.slot + (b.type == VKP_ATTRIBUTE_BUFFER_DIVISOR ? 2u : 1u);
        vkp_attribute_buffer_record &r = buffers[b.slot];
        r.address_kind[0] = b.type;
        if (b.type == VKP_ATTRIBUTE_BUFFER_DIVISOR && b.slot + 1u < layout->slot_count)
            buffers[b.slot + 1].address_kind[0] = VKP_ATTRIBUTE_BUFFER_CONTINUATION;
        if (b.special || b.binding >= VKP_VERTEX_BUFFER_SLOTS)
            continue;
        const bound_buffer bound = bound_of(draw->vertex_buffers[b.binding]);
        r.address_kind[0] = static_cast<uint32_t>(bound.aligned) | b.type;
        r.address_kind[1] = static_cast<uint32_t>(bound.aligned >> 32);
        r.stride = b.stride;
        r.size = bound.size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound.size);
    }
    for (; next < layout->slot_count; ++next)
        buffers[next].address_kind[0] = VKP_ATTRIBUTE_BUFFER_CONTINUATION;

    memcpy(records, layout->templates, 8ull * layout->record_count);
    for (uint32_t i = 0; i < layout->attribute_count; ++i) {
        const uint32_t binding = layout->attribute_map[i].binding;
        records[layout->attribute_map[i].location].offset +=
            bound_of(draw->vertex_buffers[binding]).low;
    }
    vkp_resource_tables &tables = draw->tables[VKP_STAGE_VERTEX];
    tables.attributes = reinterpret_cast<uintptr_t>(records);
    tables.attribute_buffers = reinterpret_cast<uintptr_t>(buffers);

    auto *out = static_cast<vkp_vertex_input_tables *>(vertex_record);
    if (!out)
        return;
    *out = vkp_vertex_input_tables{ records, layout->record_count, layout->slot_count, buffers,
                                    nullptr };
    if (!layout->divisor)
        return;
    const uint32_t pairs = max_u32(layout->slot_count, layout->record_count);
    out->divisors = reinterpret_cast<uint32_t *>(vkp_job_builder_take_gpu(builder, 8, 8ull * pairs));
    memset(out->divisors, 0, 8ull * pairs);
    for (uint32_t i = 0; i < layout->attribute_count; ++i) {
        const uint32_t location = layout->attribute_map[i].location;
        out->divisors[2 * location] = layout->templates[location].offset +
                                      bound_of(draw->vertex_buffers[layout->attribute_map[i].binding]).low;
    }
    for (uint32_t i = 0; i < layout->binding_count; ++i)
        out->divisors[2 * layout->bindings[i].slot + 1] = layout->bindings[i].divisor;
}

/* ---- Varying tables ------------------------------------------------------------ */

void vkp_varying_table_init(vkp_varying_table *table, uint32_t copies, uint32_t image_count)
{
    memset(table, 0, sizeof(*table));
    table->copies = copies ? copies : 1;
    table->image_count = image_count;
}

void vkp_varying_table_count(vkp_varying_table *table, const vkp_varying_item *item)
{
    if (item->output_index >= 0)
        table->output_count = max_u32(table->output_count, item->output_index + 1u);
    if (item->input_index >= 0)
        table->input_count = max_u32(table->input_count, item->input_index + 1u);
    if (item->xfb_buffer >= 0) {
        ++table->capture_count;
        ++table->xfb_count;
    }
}

int vkp_varying_table_alloc(vkp_varying_table *table, vkp_tracking_allocator *allocator)
{
    /* Each copy holds the output then the input records; the capture
     * records follow the last copy, so no copy overwrites them. */
    const uint64_t per_copy = (uint64_t)table->output_count + table->input_count;
    const uint64_t captures = table->capture_count ? max_u32(table->capture_count,
                                                             VKP_XFB_RECORDS) : 0;
    const uint64_t records = per_copy * table->copies + captures;
    if (records) {
        auto *r = static_cast<vkp_attribute_record *>(
            vkp_tracking_allocator_alloc_transient(allocator, 8 * records, 8));
        if (!r)
            return VKP_ERROR_GPU_MEMORY;
        for (uint64_t i = 0; i < records; ++i)
            r[i] = default_record();
        table->outputs = r;
        table->inputs = r + table->output_count;
        table->captures = table->capture_count ? r + per_copy * table->copies : nullptr;
        table->record_capacity = static_cast<uint32_t>(per_copy);
    }
    if (table->xfb_count) {
        const uint32_t n = max_u32(table->xfb_count, VKP_XFB_RECORDS);
        table->xfb = static_cast<vkp_attribute_record *>(
            vkp_tracking_allocator_alloc_host(allocator, 8ull * n, 8));
        if (!table->xfb)
            return VKP_ERROR_HOST_MEMORY;
        for (uint32_t i = 0; i < n; ++i)
            table->xfb[i] = default_record();
    }
    table->buffer_count = 2 * table->image_count;
    const uint64_t m = per_copy + 2ull * table->image_count;
    if (m) {
        table->buffers = static_cast<vkp_attribute_buffer_record *>(
            vkp_tracking_allocator_alloc_host(allocator, 16 * m, 8));
        if (!table->buffers)
            return VKP_ERROR_HOST_MEMORY;
        memset(table->buffers, 0, 16 * m);
        table->kinds = static_cast<uint32_t *>(
            vkp_tracking_allocator_alloc_transient(allocator, 4 * m, 4));
        if (!table->kinds)
            return VKP_ERROR_GPU_MEMORY;
        for (uint64_t i = 0; i < m; ++i)
            table->kinds[i] = i < 2ull * table->image_count ? VKP_VARYING_KIND_IMAGE : 0;
        table->buffer_capacity = static_cast<uint32_t>(m);
    }
    for (uint32_t k = 0; k <= VKP_VARYING_KINDS; ++k) {
        table->kind_slot[k] = -1;
        table->kind_input[k] = -1;
    }
    return VKP_OK;
}

int32_t vkp_varying_table_add_buffer(vkp_varying_table *table, uint32_t kind)
{
    if (table->buffer_count >= table->buffer_capacity || kind > VKP_VARYING_KINDS)
        return -1;
    const uint32_t slot = table->buffer_count++;
    table->kind_slot[kind] = static_cast<int32_t>(slot);
    table->kinds[slot] = kind;
    table->buffers[slot].address_kind[0] = VKP_ATTRIBUTE_BUFFER_LINEAR;
    return static_cast<int32_t>(slot);
}

void vkp_varying_table_set_stride(vkp_varying_table *table, int32_t slot, uint32_t stride)
{
    if (slot >= 0 && static_cast<uint32_t>(slot) < table->buffer_count)
        table->buffers[slot].stride = stride;
}

void vkp_varying_table_place(vkp_varying_table *table, const vkp_varying_item *item,
                             uint32_t format, int32_t slot, uint32_t offset)
{
    const vkp_attribute_record r = make_record(static_cast<uint32_t>(slot), format, offset);
    if (item->output_index >= 0 && static_cast<uint32_t>(item->output_index) < table->output_count)
        table->outputs[item->output_index] = r;
    if (item->input_index >= 0 && static_cast<uint32_t>(item->input_index) < table->input_count) {
        table->inputs[item->input_index] = r;
        if (item->kind <= VKP_VARYING_KINDS)
            table->kind_input[item->kind] = item->input_index;
    }
    if (item->xfb_buffer < 0 || item->xfb_buffer >= static_cast<int32_t>(VKP_XFB_BUFFERS) ||
        table->xfb_used >= table->xfb_count)
        return;
    const uint32_t capture = vkp_format_uint_word(item->components);
    table->xfb[table->xfb_used] =
        make_record(static_cast<uint32_t>(item->xfb_buffer), capture, item->xfb_offset);
    table->captures[table->xfb_used] = make_record(static_cast<uint32_t>(slot), capture, offset);
    ++table->xfb_used;
    const uint32_t end = item->xfb_offset + 4 * item->components;
    uint32_t &stride = table->xfb_strides[item->xfb_buffer];
    stride = max_u32(stride, end);
    table->xfb_buffer_count = max_u32(table->xfb_buffer_count, item->xfb_buffer + 1u);
}

void vkp_varying_table_replicate(vkp_varying_table *table)
{
    const uint32_t per_copy = table->output_count + table->input_count;
    for (uint32_t c = 1; c < table->copies; ++c) {
        vkp_attribute_record *copy = table->outputs + c * per_copy;
        for (uint32_t j = 0; j < per_copy; ++j) {
            vkp_attribute_record r = table->outputs[j];
            const uint32_t slot = (r.buffer_format & SLOT_MASK) + c * table->buffer_count;
            r.buffer_format = (r.buffer_format & ~SLOT_MASK) | (slot & SLOT_MASK);
            copy[j] = r;
        }
    }
}

vkp_job_request vkp_varying_table_memory_req(const vkp_varying_table *table)
{
    uint64_t bytes = 0;
    uint32_t alignment = 8;
    if (table->image_count)
        bytes += 8ull * table->output_count + 8;
    if (table->kind_slot[VKP_VARYING_KIND_SPECIAL] >= 0)
        bytes += 8ull * table->input_count + 8;
    if (table->buffer_count) {
        bytes += 16ull * table->buffer_count * table->copies + 32;
        alignment = 32;
    }
    bytes += 40;
    if (table->xfb_used) {
        bytes += 16ull * (table->xfb_buffer_count + 1) + 8ull * (table->xfb_count + 1);
        alignment = 32;
    }
    vkp_job_request request = {};
    request.gpu.size = static_cast<uint32_t>(bytes);
    request.gpu.alignment = alignment;
    return request;
}

void vkp_varying_table_instantiate(const vkp_varying_table *table, vkp_job_builder *builder, void *out)
{
    auto *copies = static_cast<vkp_varying_copies *>(out);
    copies->outputs = table->outputs;
    copies->inputs = table->inputs;
    copies->buffers = nullptr;
    if (table->image_count) {
        /* The first image-count records are the draw's to fill. */
        copies->outputs = reinterpret_cast<vkp_attribute_record *>(
            vkp_job_builder_take_gpu(builder, 8, 8ull * table->output_count));
        for (uint32_t i = table->image_count; i < table->output_count; ++i)
            copies->outputs[i] = table->outputs[i];
    }
    if (table->kind_slot[VKP_VARYING_KIND_SPECIAL] >= 0) {
        copies->inputs = reinterpret_cast<vkp_attribute_record *>(
            vkp_job_builder_take_gpu(builder, 8, 8ull * table->input_count));
        memcpy(copies->inputs, table->inputs, 8ull * table->input_count);
    }
    if (table->buffer_count) {
        copies->buffers = reinterpret_cast<vkp_attribute_buffer_record *>(
            vkp_job_builder_take_gpu(builder, 32, 16ull * table->buffer_count * table->copies));
        const uint32_t images = 2 * table->image_count;
        /* A few records a draw: copied one by one inline, not by a call. */
        for (uint32_t c = 0; c < table->copies; ++c)
            for (uint32_t i = images; i < table->buffer_count; ++i)
                memcpy(copies->buffers + c * table->buffer_count + i, table->buffers + i,
                       sizeof(vkp_attribute_buffer_record));
    }
}

void *vkp_varying_special_record(const vkp_varying_table *table, void *copies)
{
    const int32_t index = table->kind_input[VKP_VARYING_KIND_SPECIAL];
    if (index < 0 || !copies)
        return nullptr;
    return static_cast<vkp_varying_copies *>(copies)->inputs + index;
}

void *vkp_varying_special_buffer(const vkp_varying_table *table, void *copies)
{
    const int32_t slot = table->kind_slot[VKP_VARYING_KIND_SPECIAL];
    if (slot < 0 || !copies || !static_cast<vkp_varying_copies *>(copies)->buffers)
        return nullptr;
    return static_cast<vkp_varying_copies *>(copies)->buffers + slot;
}

void vkp_varying_special_set(const vkp_varying_table *table, void *copies, uint32_t size_log2,
                             uint32_t components, uint64_t address, uint32_t extra_offset)
{
    auto *record = static_cast<vkp_attribute_record *>(vkp_varying_special_record(table, copies));
    auto *buffer =
        static_cast<vkp_attribute_buffer_record *>(vkp_varying_special_buffer(table, copies));
    if (!record || !buffer)
        return;
    const uint32_t format = vkp_format_integer_attribute(size_log2, components, 1);
    record->buffer_format = (record->buffer_format & 0x3FFu) | format << 10;
    const uint64_t word = (address & ~uint64_t(0x3F)) | (buffer->address_kind[0] & 0x3Fu);
    buffer->address_kind[0] = static_cast<uint32_t>(word);
    buffer->address_kind[1] = static_cast<uint32_t>(word >> 32);
    buffer->stride = size_log2 >= 3 ? components << (size_log2 - 3) : components;
    buffer->size = extra_offset + static_cast<uint32_t>(address & 0x3F);
}

void vkp_varying_special_set_indirect(const vkp_varying_table *table, void *copies,
                                      uint32_t stride)
{
    auto *record = static_cast<vkp_attribute_record *>(vkp_varying_special_record(table, copies));
    auto *buffer =
        static_cast<vkp_attribute_buffer_record *>(vkp_varying_special_buffer(table, copies));
    if (!record || !buffer)
        return;
    record->buffer_format =
        (record->buffer_format & 0x3FFu) | vkp_format_integer_attribute(5, 4, 1) << 10;
    record->offset = 0;
    buffer->address_kind[0] = (buffer->address_kind[0] & ~0x3Fu) | VKP_ATTRIBUTE_BUFFER_SPECIAL;
    buffer->address_kind[1] = (buffer->address_kind[1] & ~(3u << 29)) | 1u << 31;
    buffer->stride = stride;
}
