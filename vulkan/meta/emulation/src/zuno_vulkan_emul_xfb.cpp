/* Transform feedback of one draw: which capture program runs and how many
 * primitives the bound buffers can take. The fast path copies the outputs
 * of a draw whose vertices are its primitives in order; every other draw
 * (indexed, strips, loops and fans, or outputs of emulated stages) takes
 * the slow path, whose capture job walks an index list. */
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"

namespace {

/* Vertices of one captured primitive, 0 for a mode that captures none. */
uint32_t vkpp_vertices_per_primitive(uint32_t mode)
{
    return mode == 0 ? 1u : mode == 1 ? 2u : mode == 2 ? 3u : 0u;
}

/* Elements buffer i holds; a zero stride holds none (and divides nothing). */
uint64_t vkpp_elements(const vkp_xfb_bound_buffer &buffer, uint32_t stride)
{
    return stride ? buffer.size / stride : 0u;
}

} // namespace

bool vkp_xfb_slow_path(const vkp_emulation_stages *s, uint32_t indexed)
{
    if (indexed || s->tess_evaluation || s->geometry)
        return true;
    switch (s->topology) {
    case 2: case 3: case 5: case 6:
        return true;
    default:
        return false;
    }
}

uint32_t vkp_xfb_max_primitives(const vkp_xfb_bound_buffer *buffers, const uint32_t *strides, uint32_t count,
                                uint32_t mode)
{
    const uint32_t per = vkpp_vertices_per_primitive(mode);
    if (!count || !per)
        return 0xFFFFFFFFu;
    uint64_t least = UINT64_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t primitives = vkpp_elements(buffers[i], strides[i]) / per;
        least = primitives < least ? primitives : least;
    }
    return least < 0xFFFFFFFFu ? (uint32_t)least : 0xFFFFFFFFu;
}

uint32_t vkp_xfb_capacity(const vkp_xfb_bound_buffer *buffers, const uint32_t *strides, uint32_t count,
                          uint32_t mode)
{
    uint64_t least = UINT64_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t elements = vkpp_elements(buffers[i], strides[i]);
        least = elements < least ? elements : least;
    }
    if (!count)
        return 0;
    const uint32_t per = vkpp_vertices_per_primitive(mode);
    if (per > 1)
        least -= least % per;
    return least < 0xFFFFFFFFu ? (uint32_t)least : 0xFFFFFFFFu;
}
