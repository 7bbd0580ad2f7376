/* The internal shader library: the constant entry table over the container
 * trees that the build prints from the descriptions in vulkan/meta/shaders,
 * and the registration of its 66 programs into a device's program cache.
 * Nothing here is compiled or parsed at run time. */
#include "platform/sim/zuno_sim.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"

/* The printed roots, one namespace per program. */
#define VKP_SHADER(id, name, ...) \
    namespace vkp_shader_tree_##name { extern cmpbe_chunk_QCF2 QCF2; }
#include "vulkan/meta/shaders/vkp_internal_shaders.def"

const vkp_internal_shader_entry vkp_internal_shader_library[VKP_INTERNAL_SHADER_COUNT] = {
#define VKP_SHADER(id, name, stage, ...) \
    { id, &vkp_shader_tree_##name::QCF2, VKP_STAGE_##stage, #name },
#include "vulkan/meta/shaders/vkp_internal_shaders.def"
};

int vkpp_register_programs(const vkp_internal_shader_entry *rows, size_t row_count,
                           vkp_program_record **slots, vkp_internal_program_cache *cache,
                           vkpp_program_create_fn create)
{
    for (uint32_t id = 0; id < VKP_INTERNAL_SHADER_COUNT; ++id) {
        /* The rows are not in identifier order: compute programs come first. */
        const vkp_internal_shader_entry *row = nullptr;
        for (size_t i = 0; i < row_count && !row; ++i)
            if (rows[i].id == static_cast<int32_t>(id))
                row = &rows[i];
        if (!row)
            continue;
        const int status = create(cache, id, row->tree, row->stage, &slots[id]);
        if (status != 0)
            return status;
    }
    return 0;
}

int vkp_register_internal_programs(vkp_program_record **slots, vkp_internal_program_cache *cache)
{
    return vkpp_register_programs(vkp_internal_shader_library, VKP_INTERNAL_SHADER_COUNT, slots,
                                  cache, vkp_internal_program_cache_get_from_module);
}

bool vkp_internal_program_has_code(uint32_t id)
{
    for (const zuno_sim_program_digest *d = zuno_sim_program_digests; d->id != ZUNO_SIM_NO_PROGRAM; ++d)
        if (d->id == id)
            return true;
    return false;
}

bool (*vkp_internal_program_code_seam)(uint32_t id) = vkp_internal_program_has_code;
