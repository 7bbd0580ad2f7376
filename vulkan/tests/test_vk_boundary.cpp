/* The Vulkan boundary headers: each compiles on its own (this file and the
 * two vk_boundary_*.cpp files each include a different one first), the GPU
 * records keep their layouts in this build, every listed stand-in exists,
 * and the request and chain helpers follow their rules. */
#include "vulkan/vkp_boundary.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/meta/vkp_meta_iface.h"

/* The records the internal programs bind, checked again where both builds
 * compile the test (the headers assert them too). */
static_assert(offsetof(gpu_compute_job, dcd) == 64, "compute job descriptor");
static_assert(offsetof(gpu_tiler_job, dcd) == 128, "tiler job descriptor");
static_assert(offsetof(gpu_compute_job, dcd) + sizeof(gpu_dcd) == 184, "compute job end");
static_assert(offsetof(gpu_tiler_job, padding) + sizeof(gpu_uvec2) == 256, "tiler job end");
static_assert(sizeof(vkp_draw_batch) == 96, "draw batch");
static_assert(sizeof(vkp_format_row) * VKP_FORMAT_COUNT == 13832, "format table");

namespace {

struct standin_row {
    const void *address;
    const char *name;
    const char *folder;
    const char *replaced_by;
};

const standin_row standins[] = {
#define VKP_STANDIN(name, folder, replaced_by) \
    { reinterpret_cast<const void *>(&name), #name, folder, replaced_by },
#include "vulkan/zuno_vulkan_standins.def"
#undef VKP_STANDIN
};

} // namespace

TEST(vk_boundary, every_standin_is_listed_once_in_its_folder)
{
    std::set<std::string> names;
    for (const standin_row &row : standins) {
        EXPECT_NE(row.address, nullptr) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " listed twice";
        EXPECT_TRUE(strcmp(row.folder, "vulkan/src") == 0 || strcmp(row.folder, "vulkan/meta") == 0)
            << row.name << ": " << row.folder;
        EXPECT_GT(strlen(row.replaced_by), 0u) << row.name;
    }
}

TEST(vk_boundary, request_sums_add_sizes_take_largest_alignment_and_or_flags)
{
    vkp_job_request sum = {};
    sum.host = { 280, 8, 0, {} };
    sum.gpu = { 136, 64, 0, {} };
    vkp_job_request add = {};
    add.host = { 24, 4, 0, {} };
    add.gpu = { 16, 128, 2, {} };
    add.heap = { 4096, 4096, 0x81, {} };
    vkp_job_request_add(&sum, &add);
    EXPECT_EQ(sum.host.size, 304u);
    EXPECT_EQ(sum.host.alignment, 8u);
    EXPECT_EQ(sum.gpu.size, 152u);
    EXPECT_EQ(sum.gpu.alignment, 128u);
    EXPECT_EQ(sum.gpu.flags, 2u);
    EXPECT_EQ(sum.heap.size, 4096u);
    EXPECT_EQ(sum.heap.alignment, 4096u);
    EXPECT_EQ(sum.heap.flags, 0x81u);
}

TEST(vk_boundary, new_chain_starts_at_job_index_one_without_event_index)
{
    vkp_job_chain chain;
    memset(&chain, 0xA5, sizeof(chain));
    vkp_job_chain_init(&chain, VKP_CHAIN_GPU, 0x28);
    EXPECT_EQ(chain.next_job_index, 1u);
    EXPECT_EQ(chain.event_index, -1);
    EXPECT_EQ(chain.kind, VKP_CHAIN_GPU);
    EXPECT_EQ(chain.stream_mask, 0x28u);
    EXPECT_EQ(chain.first_job, 0u);
    EXPECT_EQ(chain.previous, nullptr);
    EXPECT_EQ(chain.query_slots, nullptr);
    EXPECT_EQ(chain.payload, 0u);
}

TEST(vk_boundary, gpu_addresses_split_low_word_first)
{
    gpu_uvec2 v = gpu_uvec2_make(0x123456789ABCDEF0ull);
    EXPECT_EQ(v.lo, 0x9ABCDEF0u);
    EXPECT_EQ(v.hi, 0x12345678u);
    EXPECT_EQ(gpu_uvec2_get(v), 0x123456789ABCDEF0ull);
}
