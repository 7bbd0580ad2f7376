/* Recording helpers for tests: a command recorder of its own over command
 * memory of its own, for tests that drive the recorder's internals without
 * a command buffer (set up after the base fixture's device, destroyed
 * before it), and the smallest recorded command buffer. */
#ifndef ZUNO_VK_RECORDER_FIXTURE_H
#define ZUNO_VK_RECORDER_FIXTURE_H

#include "vk_test_util.h"
#include "vulkan/src/zuno_vulkan_command.h"

template <typename Base>
class vk_recorder_fixture : public Base {
protected:
    vkp_command_memory memory = {};
    vkp_command_recorder recorder;
    vkp_host_allocator host = {};

    void SetUp() override
    {
        Base::SetUp();
        vkp_command_recorder_construct(&recorder);   /* TearDown destroys it whatever happens */
        if (this->HasFatalFailure())
            return;
        vkp_device *dev = vkp_device_from_handle(this->device);
        ASSERT_EQ(vkp_command_memory_init(&memory, dev), VKP_OK);
        host = dev->context.objectAllocator;
        ASSERT_EQ(vkp_command_recorder_init(&recorder, dev, &host), VKP_OK);
        recorder.memory = &memory;
    }
    void TearDown() override
    {
        vkp_command_recorder_destroy(&recorder);
        vkp_command_memory_term(&memory);
        Base::TearDown();
    }
};

/* Records `b` (allocated, not begun) as one compute barrier: one chain,
 * given `stream_mask` as the mask of the work copy and dispatch commands
 * would put into it. Returns its recorder. */
inline vkp_command_recorder *vk_record_one_barrier(VkCommandBuffer b, uint32_t stream_mask)
{
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    EXPECT_EQ(vkBeginCommandBuffer(b, &begin), VK_SUCCESS);
    vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                         nullptr, 0, nullptr, 0, nullptr);
    EXPECT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    vkp_command_recorder *r = vkp_command_buffer_from_handle(b)->recorder;
    if (r->first_chain)
        r->first_chain->stream_mask = stream_mask;
    return r;
}

#endif
