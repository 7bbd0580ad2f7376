/* Entry points of objects and commands that are not built yet.
 * They are exported and listed in the lookup table so that the loader, which
 * asks for every core command while it creates an instance, and the export
 * list see the whole API. Until its object exists each one fails with a
 * result its command may return (VK_ERROR_OUT_OF_HOST_MEMORY where the
 * command has it, emptying the handle arrays a failed creation must empty),
 * answers that nothing is supported, or does nothing; an entry point leaves
 * this file when its object is built. */
#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_command.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

/* A command whose recorder operation is not built records nothing: the
 * recording fails instead of pretending the work was done. */
static void vkpp_not_built(VkCommandBuffer commandBuffer, const char *command)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", "In file: vulkan/src/zuno_vulkan_pending",
                     command, "the command is not supported yet\n");
    if (cb->error == VK_SUCCESS)
        cb->error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

VKP_EXPORT void VKAPI_CALL vkCmdBlitImage(VkCommandBuffer commandBuffer, VkImage srcImage,
    VkImageLayout srcImageLayout, VkImage dstImage, VkImageLayout dstImageLayout,
    uint32_t regionCount, const VkImageBlit* pRegions, VkFilter filter)
{
    /* Regions with a zero destination extent record nothing; a blit made
     * only of them is complete without any work. */
    vkp_blit_box box;
    for (uint32_t r = 0; r < regionCount; ++r) {
        if (vkp_blit_region_box(&pRegions[r], &box)) {
            vkpp_not_built(commandBuffer, __func__);
            return;
        }
    }
}
