/* Buffer copies, updates and fills: one compute job of the library program
 * "copy_buffer" per copied range, one of "fill_buffer" per fill. The
 * recorder reserves each operation's stored request before it records a
 * unit, so recording cannot fail here. */
#include <string.h>

#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_command.h"

// Takes GPU memory from the builder and clears it, so the record setters start from zero bytes.
// The pointer isn't tested before the memset: the size and its alignment padding must already be
// covered by the operation's stored request.
uint8_t *vkp_meta_take_zeroed(vkp_job_builder *builder, uint32_t alignment, uint32_t size)
{
    uint8_t *p = vkp_job_builder_take_gpu(builder, alignment, size);
    memset(p, 0, size);
    return p;
}

// Adds up what one recorded unit takes: the uniform storage, host room for a job chain, the
// attribute records, and what the binding needs for its job. record_bytes has to include
// worst-case alignment padding as well as the records. Copy passes 136, which is 64 + 32 bytes of
// records plus 32 + 8 of padding; fill passes 64, which is 16 + 8 plus 32 + 8.
vkp_job_request vkp_meta_unit_request(vkp_meta_program_binding *binding,
                                      const vkp_meta_device_state *meta, uint32_t uniform_bytes,
                                      uint32_t record_bytes)
{
    vkp_job_request request = vkp_meta_storage_memory_req(binding->program, uniform_bytes);
    vkp_job_request_part_grow(&request.host, 8, VKP_META_CHAIN_HOST_BYTES);
    vkp_job_request_part_grow(&request.gpu, 32, record_bytes);
    vkp_meta_job_add_requirements(binding, &request, meta);
    return request;
}

// The two program values index meta->programs. The uniform sizes must match the arrays copied into
// push_constants below: three 32-bit words for a copy, four for a fill.
enum : uint32_t {
    VKPP_PROGRAM_COPY_BUFFER = 2,
    VKPP_PROGRAM_FILL_BUFFER = 22,
    VKPP_COPY_UNIFORM_BYTES = 12,
    VKPP_FILL_UNIFORM_BYTES = 16,
    /* Elements a copy_buffer work group moves. */
    VKPP_COPY_GROUP_ELEMENTS = 64,
};

/* ---- Copy ---------------------------------------------------------------------- */

void vkp_meta_copy_buffer_init(vkp_meta_copy_buffer_state *op, vkp_meta_device_state *meta)
{
    op->meta = meta;
    op->binding = vkp_meta_program_binding{};
    op->request = vkp_job_request{};
    const vkp_program_record *program = meta->programs[VKPP_PROGRAM_COPY_BUFFER];
    vkp_meta_program_binding_init(&op->binding, program, 1);
    // Without a program the request stays zeroed. The copy itself uses binding.program without a
    // test.
    if (program)
        op->request = vkp_meta_unit_request(&op->binding, meta, VKPP_COPY_UNIFORM_BYTES, 136);
}

// Picks the widest element, 16 bytes down to 1, that both addresses are aligned to. Oring them
// lets one test cover both, since a low bit set in either survives in m. For 0x1008 and 0x2010, m
// is 0x3018, so the element is 8 bytes: 4 components of 16 bits, width_log2 4. The size plays no
// part; the caller handles the remainder.
vkp_meta_copy_element vkp_meta_copy_element_for(uint64_t source, uint64_t destination)
{
    const uint64_t m = source | destination;
    uint32_t bytes = 16;
    if (m % 16 != 0)
        bytes = m % 8 == 0 ? 8u : m % 4 == 0 ? 4u : m % 2 == 0 ? 2u : 1u;
    /* min(E, 4) components of E x 8 / min(E, 4) bits. */
    const uint32_t components = bytes < 4 ? bytes : 4u;
    const uint32_t bits = bytes * 8 / components;
    const uint32_t width_log2 = bits == 32 ? 5u : bits == 16 ? 4u : 3u;
    return { bytes, vkp_format_integer_attribute(width_log2, components, 1) };
}

// Describes the copy as whole elements plus a byte tail. With both addresses 16-byte aligned and
// size 100, count is 6 and the third uniform is 4, the bytes left after 96.
gpu_compute_job *vkp_meta_copy_buffer(vkp_meta_copy_buffer_state *op, vkp_job_builder *builder,
                                      vkp_draw_state *draw, vkp_command_recorder *recorder,
                                      uint64_t source, uint64_t destination, uint64_t size)
{
    (void)draw;
    const vkp_meta_copy_element element = vkp_meta_copy_element_for(source, destination);
    const uint32_t byte_format = vkp_format_integer_attribute(3, 1, 1);
    const uint32_t count = (uint32_t)(size / element.bytes);

    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, builder, op->binding.program, VKPP_COPY_UNIFORM_BYTES);
    const uint32_t uniforms[3] = { element.bytes, count,
                                   (uint32_t)(size - (uint64_t)element.bytes * count) };
    memcpy(resources.push_constants, uniforms, sizeof(uniforms));

    // Sizes for four buffer records and four attribute records. Adding a view means raising both,
    // and the 136 bytes reserved in init.
    auto *buffers = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_meta_take_zeroed(builder, 32, 64));
    auto *attributes = reinterpret_cast<vkp_attribute_record *>(vkp_meta_take_zeroed(builder, 8, 32));
    vkp_attribute_view_set(&buffers[0], &attributes[0], 0, source, size, element.bytes, element.format);
    vkp_attribute_view_set(&buffers[1], &attributes[1], 1, destination, size, element.bytes,
                           element.format);
    // Views 2 and 3 cover the same two ranges again with a one-byte stride, so the tail can be
    // addressed where a whole element would run past the end.
    vkp_attribute_view_set(&buffers[2], &attributes[2], 2, source, size, 1, byte_format);
    vkp_attribute_view_set(&buffers[3], &attributes[3], 3, destination, size, 1, byte_format);
    resources.tables.attributes = reinterpret_cast<uintptr_t>(attributes);
    resources.tables.attribute_buffers = reinterpret_cast<uintptr_t>(buffers);

    vkp_workgroup_count groups = { (count + VKPP_COPY_GROUP_ELEMENTS - 1) / VKPP_COPY_GROUP_ELEMENTS,
                                   1, 1 };
    // A copy shorter than one element has count 0 but still has tail bytes: 5 bytes between
    // 16-byte aligned addresses give count 0 and tail 5. One group must still run for them.
    if (groups.x == 0)
        groups.x = 1;
    vkp_job_chain *chain = vkp_meta_chain_for_stream(builder, recorder, VKP_META_STREAM_TRANSFER);
    return vkp_meta_append_compute_job(&op->binding, chain, 0, 0, 0, op->meta, builder, &groups,
                                       &resources.tables, "copy_buffer");
}

/* ---- Fill ---------------------------------------------------------------------- */

void vkp_meta_fill_buffer_init(vkp_meta_fill_buffer_state *op, vkp_meta_device_state *meta)
{
    op->meta = meta;
    op->binding = vkp_meta_program_binding{};
    op->request = vkp_job_request{};
    const vkp_program_record *program = meta->programs[VKPP_PROGRAM_FILL_BUFFER];
    vkp_meta_program_binding_init(&op->binding, program, 1);
    if (program)
        op->request = vkp_meta_unit_request(&op->binding, meta, VKPP_FILL_UNIFORM_BYTES, 64);
}

// Returns the largest of 4, 2 or 1 words that divides the count, so a fill never has a remainder:
// 8 words give 4, 6 give 2 and 7 give 1.
uint32_t vkp_meta_fill_element_words(uint32_t word_count)
{
    if (word_count % 4 == 0)
        return 4;
    return word_count % 2 ? 1u : 2u;
}

void vkp_meta_fill_buffer(vkp_meta_fill_buffer_state *op, vkp_job_builder *builder,
                          vkp_draw_state *draw, vkp_command_recorder *recorder, uint64_t address,
                          uint32_t word_count, uint32_t value, uint32_t meta_chain)
{
    (void)draw;
    /* No words, no job: a job of zero work groups would pack (0 - 1) into
     * its count field and run 2^32 groups. */
    if (word_count == 0)
        return;
    const uint32_t e = vkp_meta_fill_element_words(word_count);

    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, builder, op->binding.program, VKPP_FILL_UNIFORM_BYTES);
    // The value is repeated to fill the widest element, four words; narrower elements have the
    // same value in their leading components.
    const uint32_t uniforms[4] = { value, value, value, value };
    memcpy(resources.push_constants, uniforms, sizeof(uniforms));

    auto *buffer = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_meta_take_zeroed(builder, 32, 16));
    auto *attribute = reinterpret_cast<vkp_attribute_record *>(vkp_meta_take_zeroed(builder, 8, 8));
    // The 4ull makes the byte size a 64-bit product; 0x40000000 words would otherwise wrap to 0.
    // The stride is the element's size in bytes, 4 to 16.
    vkp_attribute_view_set(buffer, attribute, 0, address, 4ull * word_count, 4 * e,
                           vkp_format_integer_attribute(5, e, 1));
    resources.tables.attributes = reinterpret_cast<uintptr_t>(attribute);
    resources.tables.attribute_buffers = reinterpret_cast<uintptr_t>(buffer);

    // One group per element, and the division is exact because e divides word_count: 6 words make
    // 3 groups.
    const vkp_workgroup_count groups = { word_count / e, 1, 1 };
    const uint32_t stream = meta_chain ? VKP_META_STREAM_TRANSFER : VKP_META_STREAM_EXTENDED;
    vkp_job_chain *chain = vkp_meta_chain_for_stream(builder, recorder, stream);
    vkp_meta_append_compute_job(&op->binding, chain, 1, 0, 0, op->meta, builder, &groups,
                                &resources.tables, "fill_buffer");
    if (!meta_chain)
        chain->flags[1] |= 0x20u;
}
