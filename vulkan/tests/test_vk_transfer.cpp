/* Buffer copies, fills and updates: the jobs the recorder writes (element
 * sizes, views, uniforms, work groups, chains, indices), and the bytes that
 * arrive when the simulated GPU runs them, with guard bytes around every
 * destination and chain checking on. */
#include <string.h>

#include <deque>
#include <random>
#include <vector>

#include "base/zuno_base.h"
#include "common_context/zuno_cctx.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/tests/vk_test_util.h"
#include "vulkan/tests/vk_transfer_fixture.h"
#include "tests/zuno_test_faults.h"

namespace {

/* ---- What is recorded ------------------------------------------------------ */

TEST(vk_meta_jobs, dimension_packing)
{
    // One row of inputs and the three results expected from them. dims holds the packed extents,
    // split_word the bit positions at which each extent starts, and task_split the top six bits of
    // job_task_split after the call.
    struct dims_case {
        uint32_t size[3];
        vkp_workgroup_count count;
        uint32_t split_flag;
        uint32_t dims, split_word, task_split;
    };
    // The value fills only the six bits above bit 26, so it can sit in the same word as the 0x1234
    // marker below it. A row expecting keep checks that packing did not touch the field at all.
    const uint32_t keep = 0x2Au;       /* task split left as it was */
    // Each extent is stored minus one in just the bits it needs, one after another. For 8 x 8 x 1
    // in 4 x 4 x 1 groups that is 7, 7, 0, 3, 3 and 0 in 3, 3, 0, 2, 2 and 0 bits, which makes
    // 0x3FF. The fields after the first start at bits 3, 6, 6, 8 and 10, and these are the numbers
    // in the split word. The split flag changes the result for the 1 x 1 x 1 rows, but not for the
    // rows of size 32.
    const dims_case cases[] = {
        { { 1, 1, 1 }, { 1, 1, 1 }, 1, 0, 2u << 28, 2 },
        { { 1, 1, 1 }, { 1, 1, 1 }, 0, 0, 0, keep },
        { { 8, 8, 1 }, { 4, 4, 1 }, 0, 0x3FF, 3 | 6 << 5 | 6 << 10 | 8 << 16 | 10 << 22 | 6u << 28, 7 },
        { { 32, 1, 1 }, { 4, 1, 1 }, 0, 31 | 3 << 5, 5 | 5 << 5 | 5 << 10 | 7 << 16 | 7 << 22 | 5u << 28, 5 },
        { { 32, 1, 1 }, { 4, 1, 1 }, 1, 31 | 3 << 5, 5 | 5 << 5 | 5 << 10 | 7 << 16 | 7 << 22 | 5u << 28, 5 },
    };
    for (const dims_case &c : cases) {
        gpu_compute_job job = {};
        // The low 26 bits carry a marker because the packer may rewrite only the six bits above
        // them. The last check of the loop looks for the marker again.
        job.job_task_split = keep << 26 | 0x1234;
        vkp_job_pack_dims(&job, c.size, &c.count, c.split_flag);
        EXPECT_EQ(job.job_dims, c.dims) << c.size[0] << " " << c.count.x;
        EXPECT_EQ(job.job_dims_split, c.split_word) << c.size[0] << " " << c.count.x;
        EXPECT_EQ(job.job_task_split >> 26, c.task_split) << c.size[0] << " " << c.count.x;
        EXPECT_EQ(job.job_task_split & 0x3FFFFFFu, 0x1234u);
    }
    // The packed extents share one 32-bit word. A size of 1024 x 1024 takes 10 + 10 bits, so 4096
    // groups (12 bits) fill the word exactly, while 8192 groups need 13 bits and bring the sum to
    // 33.
    const uint32_t wide[3] = { 1024, 1024, 1 };
    const vkp_workgroup_count fits = { 4096, 1, 1 }, too_many = { 8192, 1, 1 };
    EXPECT_FALSE(vkp_job_dims_too_wide(wide, &fits));
    EXPECT_TRUE(vkp_job_dims_too_wide(wide, &too_many));
}

// Covers three small choices that the recorded jobs rest on: the stack class for a unit count, the
// largest element two addresses permit, and the fill element for a word count.
TEST(vk_meta_jobs, stack_classes_and_element_sizes)
{
    // The class is the base-two logarithm rounded up, with 0 units treated like 1. So 3 units need
    // class 2 (4 units), 128 is exactly class 7, and 129 spills into class 8.
    const uint32_t classes[][2] = { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 3, 2 }, { 128, 7 }, { 129, 8 } };
    for (const auto &c : classes)
        EXPECT_EQ(vkp_meta_stack_class(c[0]), c[1]) << c[0];

    // The element size is the largest power of two up to 16 that divides both addresses. 0x1004
    // and 0x2008 share only a factor of 4, so they copy 4 bytes at a time, and one odd address
    // forces single bytes.
    struct element_case { uint64_t src, dst; uint32_t bytes, width_log2, components; };
    const element_case elements[] = {
        { 0x1000, 0x2010, 16, 5, 4 }, { 0x1004, 0x2008, 4, 3, 4 }, { 0x1008, 0x2018, 8, 4, 4 },
        { 0x1001, 0x2000, 1, 3, 1 }, { 0x1002, 0x2006, 2, 3, 2 },
    };
    for (const element_case &c : elements) {
        const vkp_meta_copy_element e = vkp_meta_copy_element_for(c.src, c.dst);
        EXPECT_EQ(e.bytes, c.bytes) << std::hex << c.src;
        // The attribute format must describe exactly as many bytes as the element has. The width
        // is given as a logarithm in bits, so 16 bytes are four components of 2^5 bits, and 2
        // bytes are two components of 2^3 bits.
        EXPECT_EQ(e.format, vkp_format_integer_attribute(c.width_log2, c.components, 1)) << c.src;
    }
    // A fill uses the largest element of 4, 2 or 1 words that divides the word count, which leaves
    // no remainder to handle. 6 words go in pairs, 8 in fours, and 7 one by one.
    const uint32_t fills[][2] = { { 6, 2 }, { 7, 1 }, { 8, 4 }, { 1, 1 }, { 2, 2 } };
    for (const auto &f : fills)
        EXPECT_EQ(vkp_meta_fill_element_words(f[0]), f[1]) << f[0];
}

/* Jobs start on a 64-byte boundary with room for their 16-byte prefix in
 * front (another 64 bytes on when there is none), take the chain's next
 * index and name the previous job when asked to. */
TEST(vk_meta_jobs, placement_prefix_and_indices)
{
    alignas(64) static uint8_t memory[4096];
    vkp_program_record program = {};
    program.workgroup_size[0] = program.workgroup_size[1] = program.workgroup_size[2] = 1;
    program.descriptor_address = 0x12340;
    vkp_meta_program_binding binding = {};
    vkp_meta_program_binding_init(&binding, &program, 0);
    vkp_job_chain chain;
    vkp_job_chain_init(&chain, VKP_CHAIN_GPU, VKP_META_STREAM_TRANSFER);
    /* The uniform-buffer table (14 entries) comes first, then the job. */
    const uint32_t starts[][2] = { { 0, 128 }, { 16, 192 }, { 8, 192 }, { 32, 192 } };
    // The chain is created once, outside the loop, so its indices go on from one iteration to the
    // next. The first job of a chain has index 2, and this variable follows the expected value.
    uint16_t index = 2;
    for (const auto &c : starts) {
        // The fill pattern makes the zero checks below meaningful: a field the builder forgot to
        // write would read as 0xEE bytes and not as zero.
        memset(memory, 0xEE, sizeof(memory));
        vkp_job_builder builder = {};
        // The table takes 14 x 8 = 112 bytes. From offset 0 it ends at 112, which leaves exactly
        // the 16 prefix bytes before 128. From offset 16 it ends at 128, a boundary with no room
        // in front, so the job moves on to 192. From 32 it ends at 144, and 192 is simply the next
        // boundary.
        builder.gpu = memory + c[0];
        builder.region = 0x5151;
        vkp_resource_tables tables = {};
        const vkp_workgroup_count one = { 1, 1, 1 };
        // The dependency on the previous job is requested for each job except the first, which has
        // no predecessor to name. The checks on the word at byte 20 follow the same condition.
        gpu_compute_job *job = vkp_meta_append_compute_job(&binding, &chain, 1, 1, index > 2,
                                                           nullptr, &builder, &one, &tables, "test");
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(job);
        EXPECT_EQ(bytes - memory, c[1]) << c[0];
        // The prefix lies in the 16 bytes before the job: the builder's region value first, then a
        // second 8-byte word. Both are addressed backwards from the job, so they would be missed
        // if the job were placed without its gap.
        EXPECT_EQ(at<uint64_t>(reinterpret_cast<uintptr_t>(bytes) - 16), 0x5151u);
        EXPECT_EQ(at<uint64_t>(reinterpret_cast<uintptr_t>(bytes) - 8), 4u);
        EXPECT_EQ(bytes[16], 9u);
        EXPECT_EQ(bytes[17], 9u);                                  /* barrier and bit 3 */
        EXPECT_EQ(at<uint16_t>(reinterpret_cast<uintptr_t>(bytes), 18), index);
        EXPECT_EQ(at<uint16_t>(reinterpret_cast<uintptr_t>(bytes), 20), index > 2 ? index - 1 : 0);
        EXPECT_EQ(gpu_uvec2_get(job->dcd.rsd_address), 0x12340u);
        EXPECT_EQ(gpu_uvec2_get(job->dcd.fbd_address), 0u);       /* no thread storage */
        EXPECT_EQ(job->dcd.flags, 2u);
        EXPECT_EQ(gpu_uvec2_get(job->dcd.register_mapped_uniform_data_address), 0u);
        // The cursor must end exactly behind the job's fixed footprint, because the next append
        // starts from there.
        EXPECT_EQ(builder.gpu, bytes + VKP_META_COMPUTE_JOB_BYTES);
        ++index;
    }
}

/* Where the class-table setters put a class's sub-arrays and how they
 * describe them to shaders. */
TEST(vk_meta_jobs, class_table_setters)
{
    vkp_resource_tables t = {};
    const uint64_t b = 0x10000;
    // Builds the descriptor word a shader reads for a sub-array: the address in 16-byte units
    // above bit 12, and the number of 16-byte units minus one below it. For 0x10060 and 3 units
    // this gives 0x1006002. The address has to be a multiple of 16, since its low four bits are
    // dropped.
    auto desc = [](uint64_t address, uint64_t units) { return (address >> 4) << 12 | ((units - 1) & 0xFFF); };
    // All three stage bits start set, so the check after the call shows which stages the setter
    // marks as needing their tables built again.
    t.built_stages = 0x7;
    // Three textures lay out as follows: 3 x 32 = 96 bytes of descriptors, then 48 bytes of sizes
    // up to 144, then the levels padded to 16 bytes up to 160, then 80 bytes of YCbCr data, and
    // the flags at 240. The sub-arrays follow each other without a gap beyond that padding.
    vkp_resource_tables_set_class(&t, VKP_CLASS_TEXTURE, 3, b);
    EXPECT_EQ(t.built_stages, 0u);
    EXPECT_EQ(t.textures, b);
    EXPECT_EQ(t.slots[VKP_SLOT_TEXTURE_SIZES], b + 96);
    EXPECT_EQ(t.slots[VKP_SLOT_DESCRIPTORS + VKP_SLOT_TEXTURE_SIZES], desc(b + 96, 3));
    EXPECT_EQ(t.slots[VKP_SLOT_TEXTURE_LEVELS], b + 144);
    EXPECT_EQ(t.slots[VKP_SLOT_TEXTURE_YCBCR], b + 144 + 16);
    EXPECT_EQ(t.slots[VKP_SLOT_DESCRIPTORS + VKP_SLOT_TEXTURE_YCBCR], desc(b + 160, 5));
    EXPECT_EQ(t.texture_flags, b + 160 + 80);
    // Seventeen samplers take 17 x 32 = 544 bytes, and the mip data starts right behind them. Its
    // descriptor spans two 16-byte units, so the count is rounded up and not cut off at one.
    vkp_resource_tables_set_class(&t, VKP_CLASS_SAMPLER, 17, b);
    EXPECT_EQ(t.slots[VKP_SLOT_SAMPLER_MIPS], b + 32 * 17);
    EXPECT_EQ(t.slots[VKP_SLOT_DESCRIPTORS + VKP_SLOT_SAMPLER_MIPS], desc(b + 32 * 17, 2));
    // Three 8-byte buffer addresses need 24 bytes. They are padded to 32, so the sizes start on a
    // 16-byte boundary and the address descriptor covers two units.
    vkp_resource_tables_set_class(&t, VKP_CLASS_STORAGE_BUFFER, 3, b);
    EXPECT_EQ(t.slots[VKP_SLOT_STORAGE_SIZES], b + 32);
    EXPECT_EQ(t.slots[VKP_SLOT_DESCRIPTORS + VKP_SLOT_STORAGE_ADDRESSES], desc(b, 2));
    vkp_resource_tables_set_class(&t, VKP_CLASS_STORAGE_IMAGE, 2, b);
    EXPECT_EQ(t.image_buffers, b);
    EXPECT_EQ(t.image_attributes, b + 96);
    // The bits are set again because the texture setter cleared them. Uniform buffers clear bit 0
    // only, which turns 7 into 6.
    t.built_stages = 0x7;
    vkp_resource_tables_set_class(&t, VKP_CLASS_UNIFORM_BUFFER, 4, b);
    EXPECT_EQ(t.uniform_buffer_count, 4u);
    EXPECT_EQ(t.built_stages, 0x6u);   /* the uniform table only: the preload values never read it */
}

// Checks the pure geometry step of a blit, without a device. A region becomes an ascending box of
// destination texels plus the two source corners that belong to its low and high ends.
TEST(vk_blit_box, mirrored_axes_swap_their_source_corners_and_empty_regions_are_skipped)
{
    // min and max are inclusive texel positions, while the Vulkan offsets are exclusive at the
    // upper end. covered is the expected return value, and when it is 0 the remaining members are
    // not compared.
    struct box_case {
        const char *name;
        VkOffset3D src[2], dst[2];
        int covered;
        int32_t min[3], max[3];
        VkOffset3D want_src[2];
    };
    // With x running from 10 to 2, the box covers texels 2 to 9. The source corners 0 and 4 trade
    // places, so texel 2 still samples the end that was paired with it. Only a reversed
    // destination axis swaps corners: a reversed source alone is passed through as given. A source
    // of zero extent still draws, but a destination of zero extent does not.
    const box_case cases[] = {
        { "forward", { { 1, 2, 0 }, { 5, 6, 1 } }, { { 0, 0, 0 }, { 8, 4, 1 } }, 1,
          { 0, 0, 0 }, { 7, 3, 0 }, { { 1, 2, 0 }, { 5, 6, 1 } } },
        { "x from 10 to 2", { { 0, 0, 0 }, { 4, 4, 1 } }, { { 10, 0, 0 }, { 2, 4, 1 } }, 1,
          { 2, 0, 0 }, { 9, 3, 0 }, { { 4, 0, 0 }, { 0, 4, 1 } } },
        { "y and z backwards", { { 0, 1, 2 }, { 3, 5, 6 } }, { { 0, 7, 4 }, { 2, 3, 0 } }, 1,
          { 0, 3, 0 }, { 1, 6, 3 }, { { 0, 5, 6 }, { 3, 1, 2 } } },
        { "one texel backwards", { { 0, 0, 0 }, { 2, 2, 1 } }, { { 3, 0, 0 }, { 2, 1, 1 } }, 1,
          { 2, 0, 0 }, { 2, 0, 0 }, { { 2, 0, 0 }, { 0, 2, 1 } } },
        { "source mirrored only", { { 6, 0, 0 }, { 0, 2, 1 } }, { { 0, 0, 0 }, { 3, 1, 1 } }, 1,
          { 0, 0, 0 }, { 2, 0, 0 }, { { 6, 0, 0 }, { 0, 2, 1 } } },
        { "zero source extent", { { 3, 3, 0 }, { 3, 3, 1 } }, { { 0, 0, 0 }, { 2, 2, 1 } }, 1,
          { 0, 0, 0 }, { 1, 1, 0 }, { { 3, 3, 0 }, { 3, 3, 1 } } },
        { "zero width at 0", { { 0, 0, 0 }, { 4, 4, 1 } }, { { 0, 0, 0 }, { 0, 4, 1 } }, 0, {}, {}, {} },
        { "zero height", { { 0, 0, 0 }, { 4, 4, 1 } }, { { 2, 5, 0 }, { 6, 5, 1 } }, 0, {}, {}, {} },
        { "zero depth", { { 0, 0, 0 }, { 4, 4, 1 } }, { { 0, 0, 1 }, { 4, 4, 1 } }, 0, {}, {}, {} },
    };
    for (const box_case &c : cases) {
        SCOPED_TRACE(c.name);
        VkImageBlit region = {};
        region.srcOffsets[0] = c.src[0];
        region.srcOffsets[1] = c.src[1];
        region.dstOffsets[0] = c.dst[0];
        region.dstOffsets[1] = c.dst[1];
        vkp_blit_box box;
        // Poisons the result first, so a member the function leaves unwritten cannot match an
        // expected zero by luck.
        memset(&box, 0xA5, sizeof box);
        ASSERT_EQ(vkp_blit_region_box(&region, &box), c.covered);
        if (!c.covered)
            continue;
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(box.dst_min[a], c.min[a]) << "axis " << a;
            EXPECT_EQ(box.dst_max[a], c.max[a]) << "axis " << a;
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(box.src[k].x, c.want_src[k].x) << "corner " << k;
            EXPECT_EQ(box.src[k].y, c.want_src[k].y) << "corner " << k;
            EXPECT_EQ(box.src[k].z, c.want_src[k].z) << "corner " << k;
        }
    }
}

/* The copy job's views, uniforms and work groups, for the cases whose
 * numbers are easy to check by hand. */
TEST_F(vk_transfer_test, a_copy_job_carries_its_views_uniforms_and_work_groups)
{
    mapped_buffer &src = make_buffer(65536), &dst = make_buffer(65536);
    // stride, count and remainder are the values the shader gets: elements of stride bytes, how
    // many there are, and the bytes left over. groups is the number of work groups along x.
    struct copy_case {
        uint64_t src_off, dst_off, size;
        uint32_t stride, count, remainder, groups;
    };
    // 100 bytes between offsets 0 and 16 are 6 elements of 16 and 4 bytes left. The odd source
    // offset forces 77 single bytes, which at 64 elements a group need 2 groups. 12 bytes hold no
    // whole 16-byte element, yet one group still has to run for the remainder. 64 * 16 * 3 + 16
    // bytes are 193 elements, just past 3 groups.
    const copy_case cases[] = {
        { 0, 16, 100, 16, 6, 4, 1 },
        { 1, 0, 77, 1, 77, 0, 2 },
        { 0, 0, 12, 16, 0, 12, 1 },
        { 0, 0, 64 * 16 * 3 + 16, 16, 193, 0, 4 },
    };
    for (const copy_case &c : cases) {
        VkCommandBuffer b = begin();
        const VkBufferCopy region = { c.src_off, c.dst_off, c.size };
        vkCmdCopyBuffer(b, src.buffer, dst.buffer, 1, &region);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        vkp_command_recorder *r = recorder(b);
        ASSERT_EQ(r->chain_count, 1u);
        EXPECT_EQ(r->first_chain->stream_mask, (uint32_t)VKP_META_STREAM_TRANSFER);
        const recorded_job job(r->first_chain->first_job);
        EXPECT_EQ(job.field<uint16_t>(18), 2u);                    /* first job of a chain */
        EXPECT_EQ(job.field<uint8_t>(16), 9u);
        EXPECT_EQ(job.field<uint8_t>(17), 0u);                     /* no barrier */
        EXPECT_EQ(job.uniform(0), c.stride) << c.size;
        EXPECT_EQ(job.uniform(1), c.count) << c.size;
        EXPECT_EQ(job.uniform(2), c.remainder) << c.size;
        const uint32_t split = job.field<uint32_t>(36);
        // The group count has no fixed place in the dimension word. The split word names the bit
        // where x starts and the bit where y starts, and the bits between them hold the count
        // minus one. When the two are equal the mask is 0, and the result is one group.
        const uint32_t s3 = split >> 10 & 0x3F, s4 = split >> 16 & 0x3F;
        EXPECT_EQ((job.field<uint32_t>(32) >> s3 & ((1u << (s4 - s3)) - 1)) + 1, c.groups) << c.size;
        for (uint32_t slot = 0; slot < 4; ++slot) {
            // Even slots view the source and odd slots the destination. Slots 0 and 1 step by
            // whole elements, while slots 2 and 3 view the same ranges byte by byte for the
            // remainder.
            const uint64_t a = (slot % 2 ? address(dst) + c.dst_off : address(src) + c.src_off);
            const vkp_attribute_buffer_record rec = job.buffer(slot);
            const uint64_t base = rec.address_kind[0] | (uint64_t)rec.address_kind[1] << 32;
            // A view's address is rounded down to 64 bytes, because the low six bits of that word
            // hold the record kind, 1 here. The bytes lost to rounding come back twice: as the
            // attribute's offset and as extra size. A copy of 77 bytes from 1 past a boundary thus
            // has offset 1 and size 78.
            EXPECT_EQ(base & 63u, 1u);
            EXPECT_EQ(base & ~63ull, a & ~63ull);
            EXPECT_EQ(rec.size, c.size + a % 64);
            EXPECT_EQ(rec.stride, slot < 2 ? c.stride : 1u);
            EXPECT_EQ(job.attribute(slot).offset, a % 64);
        }
        /* A thread-storage descriptor of class 0 on a shared stack. */
        const uint64_t tsd = job.dcd(112);
        ASSERT_NE(tsd, 0u);
        EXPECT_EQ(at<uint32_t>(tsd, 0), 0u);
        EXPECT_EQ(at<uint32_t>(tsd, 4), 31u);
        EXPECT_EQ(at<uint64_t>(tsd, 8),
                  vkp_device_from_handle(device)->context.backend->thread_storage[0].gpu_va);
        vkFreeCommandBuffers(device, pool, 1, &b);
    }
}

/* An update stages its data in a direct allocation of command memory (so
 * the next flush is a whole one) and copies from there with one job. */
TEST_F(vk_transfer_test, an_update_copies_from_a_staging_block)
{
    mapped_buffer &dst = make_buffer(4096);
    const uint32_t word = 0x01020304u;
    VkCommandBuffer b = begin();
    vkp_command_memory *memory = recorder(b)->memory;
    // The counter is read before the update is recorded, since the check is on its growth by one
    // and not on its absolute value.
    const uint64_t direct = memory->gpu.direct;
    vkCmdUpdateBuffer(b, dst.buffer, 8, 4, &word);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    EXPECT_EQ(memory->gpu.direct, direct + 1);
    const recorded_job job(recorder(b)->first_chain->first_job);
    EXPECT_EQ(job.next(), 0u);
    const vkp_attribute_buffer_record src = job.buffer(0);
    // Masks off the record kind in the low six bits to get the staging block's address. The
    // attribute offset checked next must be 0, or the data would not start at this address.
    const uint64_t staging = (src.address_kind[0] | (uint64_t)src.address_kind[1] << 32) & ~63ull;
    EXPECT_EQ(job.attribute(0).offset, 0u);
    EXPECT_EQ(src.size, 4u);
    EXPECT_EQ(at<uint32_t>(staging), word);
    /* The addresses allow 8-byte elements: the 4 bytes are the remainder. */
    EXPECT_EQ(job.uniform(0), 8u);
    EXPECT_EQ(job.uniform(1), 0u);
    EXPECT_EQ(job.uniform(2), 4u);
}

/* A command buffer recorded again after a reset writes into the blocks of
 * its last recording (none mapped anew), and the jobs in them still run;
 * a reset with the release flag gives the blocks back. */
TEST_F(vk_transfer_test, a_reset_keeps_the_command_memory_and_a_release_gives_it_back)
{
    // The fills have to spread over more than one block of command memory, otherwise reuse across
    // blocks would go unnoticed. The check for at least two blocks after the loop makes sure that
    // they do.
    enum : uint32_t { FILLS = 400, BYTES = 256 };
    mapped_buffer &dst = make_buffer(FILLS * BYTES);
    // Counts the blocks the allocator holds but does not use, by walking its idle list. It takes
    // the command memory itself, so it still works once the command buffer has given that memory
    // up.
    auto idle_in = [](const vkp_command_memory *m) {
        uint32_t n = 0;
        for (const cutils_dlist_item *it = m->gpu.allocator.core.idle.first; it; it = it->next)
            ++n;
        return n;
    };
    auto idle_blocks = [&](VkCommandBuffer b) { return idle_in(vkp_command_buffer_from_handle(b)->memory); };
    VkCommandBuffer b = begin();
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    uint32_t blocks = 0;
    for (uint32_t round = 0; round < 3; ++round) {
        // The first round is already begun by begin(). Later rounds begin the same command buffer
        // again after the reset at the end of the loop.
        if (round) {
            ASSERT_EQ(vkBeginCommandBuffer(b, &bi), VK_SUCCESS);
        }
        for (uint32_t i = 0; i < FILLS; ++i)
            vkCmdFillBuffer(b, dst.buffer, i * BYTES, BYTES, round << 16 | i);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        // Once a recording of the same length has ended, each kept block must have been taken off
        // the idle list again. A block still idle here would mean that a new one was used in its
        // place.
        EXPECT_EQ(idle_blocks(b), 0u) << "round " << round << ": a kept block was left unused";
        ASSERT_EQ(submit(b), VK_SUCCESS);
        // The fill value holds the round in its upper half and the fill's number in its lower
        // half, so bytes left from the previous round cannot pass. Each fill covers 64 words: word
        // 130 in round 1 belongs to fill 2 and must read 0x10002.
        for (uint32_t i = 0; i < FILLS * BYTES / 4; ++i)
            ASSERT_EQ(reinterpret_cast<const uint32_t *>(dst.data)[i], round << 16 | i / (BYTES / 4))
                << "round " << round << ", word " << i;
        ASSERT_EQ(vkResetCommandBuffer(b, 0), VK_SUCCESS);
        // The number of blocks after the first reset is the reference. Any growth in a later round
        // means the memory was not reused.
        if (round == 0)
            blocks = idle_blocks(b);
        EXPECT_EQ(idle_blocks(b), blocks) << round;
    }
    EXPECT_GE(blocks, 2u);
    /* The memory goes back to the pool's list, without its blocks. */
    const vkp_command_memory *memory = vkp_command_buffer_from_handle(b)->memory;
    // The pointer to the memory has to be taken before this call, since afterwards the command
    // buffer no longer leads to it.
    ASSERT_EQ(vkResetCommandBuffer(b, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);
    EXPECT_EQ(idle_in(memory), 0u);
}

/* Per-thread stacks of s 16-byte units: a shared class up to 128 units,
 * above that a private area of the heap part, aligned to 4096. */
TEST_F(vk_transfer_test, stacks_use_shared_classes_up_to_128_units)
{
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    const uint64_t per_unit =
        16ull * base_get_gpu_props(&meta->ctx->base)->prop_16 * meta->core_range;
    // entry is the index into the shared thread-storage table, flags the expected bit for that
    // class, and private_bytes is zero for stacks that use a shared class.
    struct stack_case { uint32_t s; uint8_t flags; uint32_t entry; uint64_t private_bytes; };
    // The flag is 1 shifted by the class: 3 units are class 2 and set bit 2, and 128 units are
    // class 7 and set bit 7. Above that, the size rounds up to a power of two, so 129 and 200
    // units both reserve 256 and set no flag.
    const stack_case cases[] = {
        { 0, 1, 0, 0 }, { 1, 1, 0, 0 }, { 2, 2, 1, 0 }, { 3, 4, 2, 0 }, { 128, 128, 7, 0 },
        { 129, 0, 0, 256 * per_unit }, { 200, 0, 0, 256 * per_unit },
    };
    for (const stack_case &c : cases) {
        vkp_job_request_part heap = {};
        vkp_job_request_add_stack(&heap, c.s, meta);
        EXPECT_EQ(heap.flags, c.flags) << c.s;
        // The odd start makes the alignment visible. A private stack must move the cursor from
        // 0x10001 to 0x11000, which uses 4095 bytes of slack. That is why the request has to ask
        // for 4096 bytes more than the stack itself. A shared class must leave the cursor alone.
        uint64_t cursor = 0x10001;
        const uint64_t stack = vkp_stack_address(&cursor, c.s, meta);
        if (c.private_bytes) {
            EXPECT_EQ(heap.size, c.private_bytes + 4096) << c.s;
            EXPECT_EQ(heap.alignment, 4096u) << c.s;
            EXPECT_EQ(stack, 0x11000u) << c.s;
            EXPECT_EQ(cursor, 0x11000u + c.private_bytes) << c.s;
        } else {
            EXPECT_EQ(heap.size, 0u) << c.s;
            EXPECT_EQ(stack, meta->thread_storage[c.entry].gpu_va) << c.s;
            EXPECT_EQ(cursor, 0x10001u) << c.s;
        }
    }
}

/* Fills: one job per call with the element size of its word count, one
 * chain for fills and copies in a row, a zero-word fill recording nothing. */
TEST_F(vk_transfer_test, fills_and_copies_share_a_chain_and_count_their_jobs)
{
    mapped_buffer &dst = make_buffer(4096);
    VkCommandBuffer b = begin();
    vkCmdFillBuffer(b, dst.buffer, 0, 24, 1);        /* 6 words: 3 elements of 2 */
    vkCmdFillBuffer(b, dst.buffer, 100, 28, 2);      /* 7 words: 7 of 1, unaligned */
    vkCmdFillBuffer(b, dst.buffer, 256, 32, 3);      /* 8 words: 2 of 4 */
    // VK_WHOLE_SIZE from the end of the 4096-byte buffer leaves no bytes. The fill must not take a
    // job index either, which the copy's index of 5 confirms after fills 2, 3 and 4.
    vkCmdFillBuffer(b, dst.buffer, 4096, VK_WHOLE_SIZE, 4);  /* no words */
    const VkBufferCopy region = { 0, 1024, 64 };
    vkCmdCopyBuffer(b, dst.buffer, dst.buffer, 1, &region);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    vkp_command_recorder *r = recorder(b);
    ASSERT_EQ(r->chain_count, 1u);
    // The strides are the element sizes in bytes and the groups are the element counts. The
    // 28-byte fill at offset 100 has 7 words, which neither 2 nor 4 divides, so it runs 7 groups
    // with a stride of 4.
    const uint32_t groups[] = { 3, 7, 2 }, strides[] = { 8, 4, 16 }, offsets[] = { 0, 100, 256 };
    uint64_t job = r->first_chain->first_job;
    // The loop walks the chain itself and leaves job at the fourth entry, which the checks below
    // expect to be the copy.
    for (uint32_t i = 0; i < 3; ++i, job = recorded_job(job).next()) {
        const recorded_job j(job);
        EXPECT_EQ(j.field<uint16_t>(18), 2u + i);
        EXPECT_EQ(j.field<uint8_t>(17), 1u);                      /* barrier */
        // With a local size of 1 the three size fields take no bits, so the dimension word is just
        // the group count minus one and needs no shifting.
        EXPECT_EQ(j.field<uint32_t>(32), groups[i] - 1) << i;     /* local size 1 */
        EXPECT_EQ(j.buffer(0).stride, strides[i]) << i;
        EXPECT_EQ(j.attribute(0).offset, (address(dst) + offsets[i]) % 64) << i;
        EXPECT_EQ(j.uniform(3), i + 1) << i;
    }
    EXPECT_EQ(recorded_job(job).field<uint16_t>(18), 5u);          /* the copy */
    EXPECT_EQ(recorded_job(job).next(), 0u);
}

/* Copies past 4 GiB and fills past 16 GiB are recorded as several jobs,
 * each within its views' 32-bit sizes, together covering the range once.
 * The buffers are sparse: recording touches none of their pages. */
TEST_F(vk_transfer_test, long_copies_and_fills_are_split_into_jobs_that_fit)
{
    // The two buffers span about 24 GiB of addresses, which a 32-bit process cannot map.
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "the simulator maps device memory into this process";
    /* Far past the reported heap: the default budget would refuse the
     * sparse allocations. */
    struct budget_guard {
        // The budget is process-wide state. Restoring it in a destructor also covers an early
        // return from a failed ASSERT, so later tests do not run without a limit.
        budget_guard() { zuno_sim_set_memory_budget(UINT64_MAX); }
        ~budget_guard() { zuno_sim_default_memory_budget(); }
    } unlimited;
    // This is 2^32 - 64. A view's size also includes the up to 63 bytes between the 64-byte
    // boundary and its first byte, so the largest job still gives a size of at most 0xFFFFFFFF.
    const uint64_t most = 0xFFFFFFC0ull; /* one job's bytes */
    struct range_case {
        bool fill;
        uint64_t offset, size;
        uint32_t jobs;
    };
    // 2^33 bytes are two full jobs and 128 bytes more, hence 3. 2^34 bytes are four full jobs and
    // 256 bytes more, hence 5. The second row is only 80 bytes over the limit and already needs a
    // second job.
    const range_case cases[] = {
        { false, 16, most, 1 },                            /* the boundary itself */
        { false, 16, most + 0x50, 2 },                     /* just past 4 GiB */
        { false, 3, (uint64_t)1 << 33, 3 },                /* byte elements */
        { true, 64, (uint64_t)1 << 34, 5 },                /* 16 GiB */
        { true, 4, ((uint64_t)1 << 34) + 12, 5 },
    };
    mapped_buffer &src = make_sparse_buffer(((uint64_t)1 << 33) + 256);
    mapped_buffer &dst = make_sparse_buffer(((uint64_t)1 << 34) + 256);
    for (const range_case &c : cases) {
        SCOPED_TRACE(c.size);
        VkCommandBuffer b = begin();
        if (c.fill) {
            vkCmdFillBuffer(b, dst.buffer, c.offset, c.size, 0x5A5A5A5Au);
        } else {
            // Doubling the offset for the destination keeps the two addresses different and also
            // selects the element size: 16 and 32 allow 16-byte elements, while 3 and 6 allow
            // single bytes only.
            const VkBufferCopy region = { c.offset, 2 * c.offset, c.size };
            vkCmdCopyBuffer(b, src.buffer, dst.buffer, 1, &region);
        }
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        vkp_command_recorder *r = recorder(b);
        ASSERT_EQ(r->chain_count, 1u);
        uint64_t covered = 0;
        uint32_t jobs = 0;
        for (uint64_t job = r->first_chain->first_job; job; job = recorded_job(job).next(), ++jobs) {
            const recorded_job j(job);
            // Each job has to start exactly where the previous ones ended. covered is summed from
            // the jobs' own sizes, so a gap or an overlap shows up at the next job.
            const uint64_t start = address(dst) + (c.fill ? c.offset : 2 * c.offset) + covered;
            const uint32_t slot = c.fill ? 0 : 1;
            const vkp_attribute_buffer_record rec = j.buffer(slot);
            const uint64_t base = (rec.address_kind[0] | (uint64_t)rec.address_kind[1] << 32) & ~63ull;
            EXPECT_EQ(base + j.attribute(slot).offset, start) << jobs;
            const uint64_t bytes = rec.size - j.attribute(slot).offset;
            EXPECT_LE(bytes, most) << jobs;
            EXPECT_GT(bytes, 0u) << jobs;
            if (!c.fill) {
                // The widening cast matters, because the product of element size and count can
                // come close to 2^32. Whole elements plus remainder must come to the same length
                // as the view describes.
                const uint64_t moved = (uint64_t)j.uniform(0) * j.uniform(1) + j.uniform(2);
                EXPECT_EQ(moved, bytes) << jobs;
            }
            covered += bytes;
        }
        EXPECT_EQ(jobs, c.jobs);
        EXPECT_EQ(covered, c.size);
        vkFreeCommandBuffers(device, pool, 1, &b);
    }
}

/* ---- What arrives ------------------------------------------------------------ */

/* Copies of every element-size path and length, many regions in one
 * command buffer, each destination with guard bytes around it. */
TEST_F(vk_transfer_test, copied_bytes_arrive_for_every_element_size)
{
    const VkDeviceSize big = 16u << 20;
    mapped_buffer &src = make_buffer(big + 4096), &dst = make_buffer(big + 4096);
    // The fixed seed makes a failure repeatable. Random bytes show a copy that lands a few bytes
    // off, which a short repeating pattern could hide.
    std::mt19937 rng(6);
    for (VkDeviceSize i = 0; i < src.size; i += 4) {
        const uint32_t v = (uint32_t)rng();
        memcpy(src.data + i, &v, 4);
    }
    struct region_case { VkDeviceSize src, dst, size; };
    const region_case cases[] = {
        { 0, 16, 100 }, { 4, 8, 1000 }, { 8, 24, 999 }, { 1, 0, 1 }, { 2, 6, 3 }, { 3, 5, 70 },
        { 16, 32, 12 }, { 32, 64, 64 * 16 * 3 + 16 }, { 5, 13, 4096 + 7 }, { 64, 0, 65536 },
    };
    std::vector<VkBufferCopy> regions;
    VkDeviceSize place = 0;
    for (const region_case &c : cases) {
        regions.push_back({ c.src, place + c.dst, c.size });
        // Moves on to the next multiple of 4096 strictly above the region's end, so at least one
        // guard byte follows each region. The first region ends at 116 and the next slot starts at
        // 4096; the last one is 65536 bytes long and still gets a further page.
        place += (c.dst + c.size + 4096) / 4096 * 4096;
    }
    VkCommandBuffer b = begin();
    vkCmdCopyBuffer(b, src.buffer, dst.buffer, (uint32_t)regions.size(), regions.data());
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    // The expected image starts as guard bytes only, and the regions are copied into it on the
    // CPU. Comparing the whole buffer then checks the copied bytes and the untouched ones
    // together.
    std::vector<uint8_t> want(dst.size, GUARD);
    for (const VkBufferCopy &r : regions)
        memcpy(want.data() + r.dstOffset, src.data + r.srcOffset, r.size);
    EXPECT_EQ(memcmp(dst.data, want.data(), want.size()), 0);
    EXPECT_EQ(compute_jobs().modelled, regions.size());
    EXPECT_EQ(compute_jobs().unmodelled, 0u);

    /* 16 MiB in one region. */
    memset(dst.data, GUARD, dst.size);
    VkCommandBuffer whole = begin();
    const VkBufferCopy all = { 0, 16, big };
    vkCmdCopyBuffer(whole, src.buffer, dst.buffer, 1, &all);
    ASSERT_EQ(vkEndCommandBuffer(whole), VK_SUCCESS);
    ASSERT_EQ(submit(whole), VK_SUCCESS);
    EXPECT_EQ(memcmp(dst.data + 16, src.data, big), 0);
    EXPECT_EQ(dst.data[15], GUARD);
    EXPECT_EQ(dst.data[16 + big], GUARD);
}

/* Fills, updates of 4 and 65,536 bytes, and a copy of filled bytes after a
 * barrier, in one submission. */
TEST_F(vk_transfer_test, fills_updates_and_a_copy_after_a_barrier_arrive)
{
    mapped_buffer &dst = make_buffer(4 * 65536);
    std::vector<uint8_t> update(65536);
    // The pattern repeats after 256 bytes and differs between neighbours, since 7 is odd.
    for (size_t i = 0; i < update.size(); ++i)
        update[i] = (uint8_t)(i * 7 + 3);
    const uint32_t word = 0xCAFEF00Du;

    VkCommandBuffer b = begin();
    vkCmdFillBuffer(b, dst.buffer, 4, 24, word);                  /* 6 words, unaligned */
    vkCmdFillBuffer(b, dst.buffer, 100, 28, word + 1);            /* 7 words */
    vkCmdFillBuffer(b, dst.buffer, 256, 32, word + 2);            /* 8 words */
    // The fill runs to the end of the buffer: 65536 - 4096 = 61440 bytes, the length used for the
    // expected data below.
    vkCmdFillBuffer(b, dst.buffer, 3 * 65536 + 4096, VK_WHOLE_SIZE, word + 3);
    vkCmdUpdateBuffer(b, dst.buffer, 1020, 4, &word);
    vkCmdUpdateBuffer(b, dst.buffer, 65536, 65536, update.data());
    // The copy reads the 24 bytes at offset 4 that the first fill writes. Without the barrier
    // Vulkan gives no order between the two commands, and the copy could pick up guard bytes.
    transfer_barrier(b);
    const VkBufferCopy region = { 4, 2048, 24 };
    vkCmdCopyBuffer(b, dst.buffer, dst.buffer, 1, &region);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);

    std::vector<uint8_t> want(dst.size, GUARD);
    // Writes the expected words at byte offsets with memcpy, so the helper asks for no alignment.
    // The length must be a multiple of 4.
    auto fill = [&](size_t offset, size_t bytes, uint32_t v) {
        for (size_t i = 0; i < bytes; i += 4)
            memcpy(want.data() + offset + i, &v, 4);
    };
    fill(4, 24, word);
    fill(100, 28, word + 1);
    fill(256, 32, word + 2);
    fill(3 * 65536 + 4096, 65536 - 4096, word + 3);
    fill(1020, 4, word);
    memcpy(want.data() + 65536, update.data(), update.size());
    fill(2048, 24, word);
    EXPECT_EQ(memcmp(dst.data, want.data(), want.size()), 0);
    // Four fills, two updates and one copy make seven jobs.
    EXPECT_EQ(compute_jobs().modelled, 7u);
    EXPECT_EQ(compute_jobs().unmodelled, 0u);
}

/* ---- Bad input ------------------------------------------------------------------ */

/* A record that points outside its memory faults the atom; the queue is
 * lost and says so. */
TEST_F(vk_transfer_test, a_corrupted_view_faults_the_atom_and_loses_the_queue)
{
    /* The job faults on purpose. */
    zuno_test_allow_gpu_faults();
    mapped_buffer &src = make_buffer(4096, 1), &dst = make_buffer(4096);
    VkCommandBuffer b = begin();
    const VkBufferCopy region = { 0, 0, 1024 };
    vkCmdCopyBuffer(b, src.buffer, dst.buffer, 1, &region);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    const recorded_job job(recorder(b)->first_chain->first_job);
    /* Element 0 of the destination view now starts past the view's end. */
    const uint32_t offset = 1u << 20;
    // Field 72 of the call descriptor leads to the attributes, 8 bytes each with the offset in the
    // second word. Entry 1 is the destination's element view. An offset of 1 MiB lies far beyond
    // its 1024 bytes. The write has to come after recording and before submission, because the GPU
    // reads the records only when the job runs.
    ASSERT_EQ(zuno_sim_gpu_write(job.dcd(72) + 8 * 1 + 4, &offset, 4), 0);

    EXPECT_EQ(submit(b), VK_ERROR_DEVICE_LOST);
    // The fault must stop the job before it writes, so each destination byte is still a guard
    // byte.
    EXPECT_EQ(std::vector<uint8_t>(dst.data, dst.data + 4096), std::vector<uint8_t>(4096, GUARD));
    VkSubmitInfo s = {};
    s.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    s.commandBufferCount = 1;
    s.pCommandBuffers = &b;
    // The second submission goes straight to the queue to show that the loss lasts: it is refused
    // even though its predecessor has already reported the error.
    EXPECT_EQ(vkQueueSubmit(queue, 1, &s, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
}

/* A reservation that fails midway ends the command: vkEndCommandBuffer
 * reports it once, the regions before it stay recorded, later commands of
 * the buffer record nothing. */
TEST_F(vk_transfer_test, a_failed_reservation_is_reported_once_and_keeps_earlier_regions)
{
    mapped_buffer &src = make_buffer(65536), &dst = make_buffer(65536);
    std::vector<VkBufferCopy> regions(400);
    for (uint32_t i = 0; i < regions.size(); ++i)
        regions[i] = { 16ull * i, 16ull * i, 16 };
    VkCommandBuffer b = begin();
    // Records one region while memory is still plentiful, so the command buffer already owns a
    // block when the budget is closed.
    vkCmdCopyBuffer(b, src.buffer, dst.buffer, 1, regions.data());
    /* No more GPU memory: the regions that fit the block in use record. */
    zuno_sim_set_memory_budget(zuno_sim_get_mem_stats().committed_pages);
    vkCmdCopyBuffer(b, src.buffer, dst.buffer, (uint32_t)regions.size(), regions.data());
    vkCmdFillBuffer(b, dst.buffer, 0, 64, 0);
    // The budget goes back before the command buffer ends, so the error reported there must have
    // been kept from the failed copy.
    zuno_sim_default_memory_budget();
    EXPECT_EQ(vkEndCommandBuffer(b), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    vkp_command_recorder *r = recorder(b);
    uint32_t jobs = 0;
    for (vkp_job_chain *c = r->first_chain; c; c = c->next)
        for (uint64_t j = c->first_job; j; j = recorded_job(j).next())
            ++jobs;
    // One job comes from the first copy, so more than two means that regions of the failing
    // command were kept as well. Fewer than 400 means it stopped before its end.
    EXPECT_GT(jobs, 2u);
    EXPECT_LT(jobs, regions.size());
    // A reset must also clear the stored error. The same 400 regions then record without failure.
    EXPECT_EQ(vkResetCommandBuffer(b, 0), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(vkBeginCommandBuffer(b, &bi), VK_SUCCESS);
    vkCmdCopyBuffer(b, src.buffer, dst.buffer, (uint32_t)regions.size(), regions.data());
    EXPECT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
}

} // namespace

/* Image clears: one fragment job per level and layer (or 3D slice) of the
 * ranges, clamped to the image, each run by the simulated GPU; formats the
 * tile cannot hold and aspects the image lacks fail the recording. */
class vk_clear_image_test : public vk_transfer_test {
protected:
    // Each image with the memory bound to it, in order of creation. The fixture owns both until
    // TearDown.
    std::vector<std::pair<VkImage, VkDeviceMemory>> images;
    void TearDown() override
    {
        // The GPU must be finished before anything is destroyed. Each image goes before its
        // memory, and the base class comes last because these calls still need its device.
        vkDeviceWaitIdle(device);
        for (auto &i : images) {
            vkDestroyImage(device, i.first, &cb);
            vkFreeMemory(device, i.second, &cb);
        }
        vk_transfer_test::TearDown();
    }
    // Creates an image of 40 x 24 texels with memory bound, which the expected numbers in these
    // tests depend on. A depth above 1 selects a 3D image. The result is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    VkImage make_image(VkFormat format, uint32_t levels, uint32_t layers, uint32_t depth,
                       VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT)
    {
        VkImageCreateInfo ii = {};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = depth > 1 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
        ii.format = format;
        ii.extent = { 40, 24, depth };
        ii.mipLevels = levels;
        ii.arrayLayers = layers;
        ii.samples = samples;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImage(device, &ii, &cb, &image), VK_SUCCESS);
        images.emplace_back(image, bind_new_memory(image));
        return image;
    }
    /* The program of colour buffer-to-image copies. */
    const vkp_program_record *recorder_copy_program()
    {
        // The program is looked up through a recorder, so a command buffer has to be begun for it.
        // The caller uses the record after this command buffer is freed and has to check it for
        // null.
        VkCommandBuffer b = begin();
        const vkp_program_record *program = recorder(b)->copy_image[1].bindings[12 - 3].program;
        vkEndCommandBuffer(b);
        vkFreeCommandBuffers(device, pool, 1, &b);
        return program;
    }
    // Walks each chain of the recording and counts jobs only in the fragment ones, so the tiler
    // jobs of a blit do not add to the number. Zero is also the result for a deferred recording
    // that has not been submitted.
    static uint32_t fragment_jobs(VkCommandBuffer b)
    {
        uint32_t n = 0;
        for (const vkp_job_chain *c = recorder(b)->first_chain; c; c = c->next)
            if (c->kind == VKP_CHAIN_FRAGMENT)
                for (uint64_t job = c->first_job; job; job = recorded_job(job).next())
                    ++n;
        return n;
    }
};

/* Copies of block formats: the "copy_image" variant each pair of block
 * sizes takes, positions and pitches in blocks (a tiled image's pitch is
 * one row of tiles: 4 x 4 blocks of a block format, 16 x 16 texels
 * otherwise), each side's tiled word and block sizes; every job runs. */
TEST_F(vk_clear_image_test, block_copies_choose_their_variant_and_count_blocks)
{
    mapped_buffer &buffer = make_buffer(65536);
    // uni0 is width, height, source pitch and destination pitch, all in blocks. src and dst are x,
    // y and a word that is 1 when that side is tiled. block holds the logarithms of the block's
    // width and height, source first, so 4 x 4 is 2, 2 and a single texel is 0, 0.
    struct block_case {
        const char *name;
        VkFormat image, other;      /* other: 0 for a buffer copy */
        uint32_t to_buffer, row_length, x, y, width, height;
        uint32_t program, uni0[4], src[3], dst[3], block[4];
    };
    const VkFormat etc = VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, astc = VK_FORMAT_ASTC_8x8_UNORM_BLOCK,
                   flat = VK_FORMAT_R32G32B32A32_UINT;
    // A row length of 44 texels is 11 blocks, and texel (8, 4) is block (2, 1). For ASTC 8x8, 20
    // texels round up to 3 blocks, and the image's 5 blocks a row need two tiles, a pitch of 32.
    // In the uncompressed image 40 texels need three tiles of 256, a pitch of 768.
    const block_case cases[] = {
        /* 40 x 24 texels: 10 x 6 blocks, three tiles of 4 x 4 blocks a row. */
        { "ETC2 to a buffer", etc, (VkFormat)0, 1, 0, 0, 0, 40, 24, 11, { 10, 6, 48, 10 }, { 0, 0, 1 }, { 0, 0, 0 },
          { 2, 2, 2, 2 } },
        { "ETC2 from a buffer at block (2, 1)", etc, (VkFormat)0, 0, 44, 8, 4, 32, 20, 11, { 8, 5, 11, 48 },
          { 0, 0, 0 }, { 2, 1, 1 }, { 2, 2, 2, 2 } },
        /* Rows of 20 texels: 3 blocks (48 bytes); 8 x 8 blocks fix no
         * variant; 5 x 3 blocks are one row of two tiles. */
        { "ASTC 8x8 from a buffer", astc, (VkFormat)0, 0, 20, 0, 0, 20, 24, 3, { 3, 3, 3, 32 }, { 0, 0, 0 },
          { 0, 0, 1 }, { 3, 3, 3, 3 } },
        /* Into the 40 x 24 uncompressed image: 16 x 16 texel tiles, three
         * a row (768 texels). */
        { "ETC2 to an uncompressed image", etc, flat, 1, 0, 4, 0, 8, 12, 10, { 2, 3, 48, 768 }, { 1, 0, 1 },
          { 1, 0, 1 }, { 2, 2, 0, 0 } },
        { "uncompressed to ETC2", flat, etc, 1, 0, 3, 2, 2, 2, 8, { 2, 2, 768, 48 }, { 3, 2, 1 }, { 3, 2, 1 },
          { 0, 0, 2, 2 } },
    };
    for (const block_case &c : cases) {
        SCOPED_TRACE(c.name);
        const VkImage image = make_image(c.image, 1, 1, 1);
        VkCommandBuffer b = begin();
        if (!c.other) {
            VkBufferImageCopy r = {};
            r.bufferRowLength = c.row_length;
            r.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
            r.imageOffset = { (int32_t)c.x, (int32_t)c.y, 0 };
            r.imageExtent = { c.width, c.height, 1 };
            if (c.to_buffer)
                vkCmdCopyImageToBuffer(b, image, VK_IMAGE_LAYOUT_GENERAL, buffer.buffer, 1, &r);
            else
                vkCmdCopyBufferToImage(b, buffer.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        } else {
            const VkImage other = make_image(c.other, 1, 1, 1);
            VkImageCopy r = {};
            r.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
            r.dstSubresource = r.srcSubresource;
            r.srcOffset = { (int32_t)c.x, (int32_t)c.y, 0 };
            /* The destination's first block, in its own texels. */
            const bool to_blocks = c.other == etc;
            // Vulkan takes the destination offset in the destination's texels while the table
            // holds blocks. Block (3, 2) of the ETC2 image becomes texel (12, 8), and in the
            // uncompressed image a block is one texel. The extent stays in texels of the source.
            r.dstOffset = { (int32_t)(c.dst[0] * (to_blocks ? 4 : 1)), (int32_t)(c.dst[1] * (to_blocks ? 4 : 1)), 0 };
            r.extent = { c.width, c.height, 1 };
            vkCmdCopyImage(b, image, VK_IMAGE_LAYOUT_GENERAL, other, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        }
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        vkp_command_recorder *r = recorder(b);
        ASSERT_EQ(r->chain_count, 1u);
        const recorded_job job(r->first_chain->first_job);
        /* The job runs the variant's program: its code (compiled, or the
         * placeholder naming it). */
        const uint64_t code = at<uint64_t>(job.dcd(56), 0);
        EXPECT_EQ(zuno_sim_program_of_code(code) >= 0 ? (uint32_t)zuno_sim_program_of_code(code) : at<uint32_t>(code, 8),
                  c.program);
        // The uniforms are groups of four words: uni0 at 0, the source at 4, the destination at 8
        // and the block sizes at 12. Words 7 and 11 are padding behind three-part vectors and are
        // not compared.
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(job.uniform(i), c.uni0[i]) << "uni0 " << i;
            EXPECT_EQ(job.uniform(12 + i), c.block[i]) << "blockSize " << i;
        }
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(job.uniform(4 + i), c.src[i]) << "src " << i;
            EXPECT_EQ(job.uniform(8 + i), c.dst[i]) << "dst " << i;
        }
        EXPECT_EQ(job.buffer(0).stride, 16u);
        EXPECT_EQ(job.buffer(1).stride, 16u);
        EXPECT_EQ(recorded_job(job.next()).bytes, nullptr);
        // The simulator's counters keep growing over the cases, so the number of jobs run is taken
        // as a difference.
        const zuno_sim_job_counts before = compute_jobs();
        ASSERT_EQ(submit(b), VK_SUCCESS);
        EXPECT_EQ(compute_jobs().modelled - before.modelled, 1u);
        EXPECT_EQ(compute_jobs().unmodelled, 0u);
        vkFreeCommandBuffers(device, pool, 1, &b);
    }
}

/* What the GPU reads of a copy job, with the addresses of the job's own
 * records (those within `window` bytes of it) replaced by what they name:
 * the header and dimension words, the call descriptor, the thread-storage
 * descriptor, each uniform-table entry (and the data of those naming the
 * job's records: the push constants and the views' size records), the
 * preload values and the two views' records. */
std::vector<uint64_t> copy_job_reads(uint64_t job, const vkp_program_record *program)
{
    constexpr uint64_t window = 2048;
    // True for addresses less than 2048 bytes before or after the job. The window is added on both
    // sides and never subtracted, so a low address cannot wrap around.
    const auto own = [&](uint64_t a) { return a + window > job && a < job + window; };
    std::vector<uint64_t> out;
    const auto words = [&](uint64_t from, uint64_t bytes) {
        for (uint64_t k = 0; k < bytes; k += 8)
            out.push_back(at<uint64_t>(from, (uint32_t)k));
    };
    const recorded_job j(job);
    // Bytes 24 to 31 of the job are left out, so they are not compared between the two recordings.
    words(job, 24);                         /* type, flags, index, dependencies */
    words(job + 32, 32);                    /* dimensions, task split */
    for (uint32_t f = 0; f < 120; f += 8) {
        const uint64_t v = j.dcd(f);
        if (f == 0 || !own(v)) {
            out.push_back(v);
            continue;
        }
        // The marker keeps the field number in the list. If one recording points a field at its
        // own records and the other points it elsewhere, the lists differ here instead of drifting
        // apart unnoticed.
        out.push_back(1000 + f);            /* an own record, compared by content */
        switch (f) {
        case 24:
            for (uint32_t e = 0; e < vkp_uniform_table_entry_count(program); ++e) {
                // Undoes the descriptor encoding: the bits above 12 are the address in 16-byte
                // units and the low 12 bits the number of units minus one. An entry of 0x1006002
                // names 48 bytes at 0x10060.
                const uint64_t entry = at<uint64_t>(v, 8 * e), named = (entry >> 12) << 4;
                if (!entry || !own(named)) {
                    out.push_back(entry);
                } else {
                    /* At most the 48 bytes of push constants: a window
                     * reaching further sees the job's other records. */
                    const uint64_t bytes = 16 * ((entry & 0xFFF) + 1);
                    out.push_back(entry & 0xFFF);
                    words(named, bytes < 48 ? bytes : 48);
                }
            }
            break;
        case 48: words(v, 8ull * program->programs[VKP_CODE_COMPUTE]->preload_count); break;
        case 64: words(v, 2 * 48); break;  /* two buffer records, two size records */
        case 72: words(v, 16); break;
        case 112: words(v, sizeof(gpu_tsd)); break;
        default: ADD_FAILURE() << "call descriptor field " << f << " names the job's own memory"; break;
        }
    }
    return out;
}

/* Later jobs of a command are copies of an earlier one with their own
 * addresses moved: they read what jobs built in full read, across batches
 * and command-memory blocks, regions of other sizes (other dimension
 * words), layers and row lengths; every job runs. */
TEST_F(vk_clear_image_test, copied_jobs_read_what_full_builds_write)
{
    mapped_buffer &buffer = make_buffer(65536);
    const VkImage image = make_image(VK_FORMAT_R8G8B8A8_UNORM, 2, 2, 1);
    std::vector<VkBufferImageCopy> regions;
    for (uint32_t i = 0; i < 150; ++i) {
        VkBufferImageCopy r = {};
        // The moduli differ so that level, layer, offset, row length and extent change out of
        // step, and neighbouring jobs differ in changing combinations of them. The largest cases
        // still fit: level 0 reaches x = 2 + 36 = 38 of 40 and y = 3 + 20 = 23 of 24, level 1
        // reaches 20 of 20 and 11 of 12.
        const uint32_t level = i % 7 == 3;
        r.bufferOffset = 4 * (i % 13);
        r.bufferRowLength = i % 5 == 0 ? 48 : 0;
        r.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, level, i % 11 == 0 ? 0u : i % 2, i % 11 == 0 ? 2u : 1u };
        r.imageOffset = { (int32_t)(i % 3), (int32_t)(i % 4), 0 };
        r.imageExtent = { (level ? 12 : 30) + i % 7, (level ? 4 : 16) + i % 5, 1 };
        regions.push_back(r);
    }
    /* Rows of one height and other lengths, then of one length and other
     * heights, one layer each. */
    for (uint32_t i = 0; i < 6; ++i) {
        VkBufferImageCopy r = {};
        r.bufferOffset = 4 * i;
        r.bufferRowLength = i < 3 ? 20 + 4 * i : 28;
        r.bufferImageHeight = i < 3 ? 10 : 8 + 2 * (i - 3);
        r.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
        r.imageExtent = { 20, 8, 1 };
        regions.push_back(r);
    }
    const vkp_program_record *program = recorder_copy_program();
    ASSERT_NE(program, nullptr);
    std::vector<std::vector<uint64_t>> reads[2];
    VkCommandBuffer buffers[2];
    for (uint32_t full = 0; full < 2; ++full) {
        VkCommandBuffer b = begin();
        buffers[full] = b;
        // The only difference between the two recordings: 0 lets later jobs be copied from an
        // earlier one, and 1 has each job built in full. It must be set before the copy is
        // recorded.
        recorder(b)->copy_image[1].full_builds = (uint8_t)full;
        vkCmdCopyBufferToImage(b, buffer.buffer, image, VK_IMAGE_LAYOUT_GENERAL, (uint32_t)regions.size(),
                               regions.data());
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        for (const vkp_job_chain *c = recorder(b)->first_chain; c; c = c->next)
            for (uint64_t job = c->first_job; job; job = recorded_job(job).next())
                reads[full].push_back(copy_job_reads(job, program));
    }
    /* A region of two layers is two jobs. */
    ASSERT_EQ(reads[0].size(), regions.size() + 14);
    ASSERT_EQ(reads[1].size(), reads[0].size());
    for (size_t k = 0; k < reads[0].size(); ++k) {
        ASSERT_EQ(reads[0][k].size(), reads[1][k].size()) << "job " << k;
        size_t w = 0;
        // Stops at the first word that differs, so a wrong job gives one message with its position
        // and not one for each word after it.
        while (w < reads[0][k].size() && reads[0][k][w] == reads[1][k][w])
            ++w;
        EXPECT_EQ(w, reads[0][k].size()) << "job " << k << " word " << w;
    }
    // Both recordings are submitted only now, after the comparison, and stay allocated until then.
    // Their jobs are therefore in memory at the same time and cannot share blocks.
    for (VkCommandBuffer b : buffers) {
        const zuno_sim_job_counts before = compute_jobs();
        ASSERT_EQ(submit(b), VK_SUCCESS);
        EXPECT_EQ(compute_jobs().modelled - before.modelled, reads[0].size());
        EXPECT_EQ(compute_jobs().unmodelled, 0u);
        vkFreeCommandBuffers(device, pool, 1, &b);
    }
}

/* Each region of a buffer copy is checked against its own level, whatever
 * level the regions before it named: a region fitting level 0 but not
 * level 1 fails the recording after a level-0 region. */
TEST_F(vk_clear_image_test, buffer_copy_regions_are_bounded_by_their_own_level)
{
    struct bounds_case {
        const char *what;
        uint32_t levels[3], widths[3];
        VkResult result;
    };
    /* The image is 40 x 24, its level 1 is 20 x 12. */
    const bounds_case cases[] = {
        { "level 1 past its edge after level 0", { 0, 1, 0 }, { 40, 24, 40 }, VK_ERROR_OUT_OF_DEVICE_MEMORY },
        { "level 0 whole after level 1", { 1, 0, 1 }, { 20, 40, 20 }, VK_SUCCESS },
        { "level 1 past its edge after level 1", { 1, 1, 1 }, { 20, 21, 20 }, VK_ERROR_OUT_OF_DEVICE_MEMORY },
    };
    mapped_buffer &buffer = make_buffer(65536);
    const VkImage image = make_image(VK_FORMAT_R8G8B8A8_UNORM, 2, 1, 1);
    for (const bounds_case &c : cases) {
        VkBufferImageCopy regions[3] = {};
        for (uint32_t k = 0; k < 3; ++k) {
            regions[k].imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, c.levels[k], 0, 1 };
            regions[k].imageExtent = { c.widths[k], 8, 1 };
        }
        VkCommandBuffer b = begin();
        vkCmdCopyBufferToImage(b, buffer.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 3, regions);
        // The copy command returns nothing, so a rejected region is only visible in the result of
        // ending the command buffer.
        EXPECT_EQ(vkEndCommandBuffer(b), c.result) << c.what;
        vkFreeCommandBuffers(device, pool, 1, &b);
    }
}

/* Image copies record one job per layer (or 3D slice) and sample of each
 * region; a region of zero width records nothing and the next one still
 * records; every job runs. */
TEST_F(vk_clear_image_test, image_copies_record_a_job_per_layer_slice_and_sample)
{
    // jobs is the product of layers or slices and samples: 4 layers of 4 samples give 16. A
    // first_width of 0 makes the test pass two regions, of which only the second has any texels.
    struct copy_case {
        const char *name;
        uint32_t layers, depth;
        VkSampleCountFlagBits samples;
        uint32_t first_width, jobs;     /* first_width 0: a zero-width region before the real one */
    };
    const copy_case cases[] = {
        { "4 layers", 4, 1, VK_SAMPLE_COUNT_1_BIT, 8, 4 },
        { "4 layers of 4 samples", 4, 1, VK_SAMPLE_COUNT_4_BIT, 8, 16 },
        { "4 slices of a 3D image", 1, 4, VK_SAMPLE_COUNT_1_BIT, 8, 4 },
        { "a zero-width region, then 2 layers", 2, 1, VK_SAMPLE_COUNT_1_BIT, 0, 2 },
    };
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.name);
        const VkImage source = make_image(VK_FORMAT_R8G8B8A8_UNORM, 1, c.layers, c.depth, c.samples);
        const VkImage destination = make_image(VK_FORMAT_R8G8B8A8_UNORM, 1, c.layers, c.depth, c.samples);
        VkImageCopy regions[2] = {};
        for (VkImageCopy &r : regions) {
            // A 3D image has a single array layer, so its slices are chosen by the extent's depth
            // and the layer count stays at 1.
            r.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, c.depth > 1 ? 1u : c.layers };
            r.dstSubresource = r.srcSubresource;
            r.dstOffset = { 8, 4, 0 };
            r.extent = { 8, 6, c.depth };
        }
        regions[0].extent.width = c.first_width;
        const uint32_t count = c.first_width ? 1 : 2;
        const zuno_sim_job_counts before = compute_jobs();
        VkCommandBuffer b = begin();
        vkCmdCopyImage(b, source, VK_IMAGE_LAYOUT_GENERAL, destination, VK_IMAGE_LAYOUT_GENERAL, count, regions);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        uint32_t jobs = 0;
        for (const vkp_job_chain *chain = recorder(b)->first_chain; chain; chain = chain->next)
            for (uint64_t job = chain->first_job; job; job = recorded_job(job).next())
                ++jobs;
        EXPECT_EQ(jobs, c.jobs);
        ASSERT_EQ(submit(b), VK_SUCCESS);
        EXPECT_EQ(compute_jobs().modelled - before.modelled, c.jobs);
        EXPECT_EQ(compute_jobs().unmodelled, 0u);
        vkFreeCommandBuffers(device, pool, 1, &b);
    }
}

// Checks the job count in two places: in the recorded chains, and in the simulator's counters
// after submission. Recording too few jobs and failing to run them therefore show up as separate
// failures.
TEST_F(vk_clear_image_test, every_level_and_layer_of_the_ranges_gets_a_fragment_job)
{
    struct clear_case {
        const char *what;
        VkFormat format;
        uint32_t levels, layers, depth;
        VkImageSubresourceRange range;
        uint32_t jobs;
    };
    const VkImageAspectFlags colour = VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    // A 3D level has half the slices of the one before, so depth 8 over three levels gives 8 + 4 +
    // 2. From level 1 of 3 and layer 2 of 4, two levels and two layers remain, although ten layers
    // were asked for. A range that starts past the last level is no error and records nothing.
    // Depth and stencil of one layer are cleared together in one job.
    const clear_case cases[] = {
        { "3 levels, 4 layers", VK_FORMAT_R8G8B8A8_UNORM, 3, 4, 1, { colour, 0, 3, 0, 4 }, 12 },
        { "3D of depth 8", VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 8, { colour, 0, 1, 0, 1 }, 8 },
        { "3D levels halve the slices", VK_FORMAT_R8G8B8A8_UNORM, 3, 1, 8, { colour, 0, 3, 0, 1 }, 8 + 4 + 2 },
        { "remaining levels from 1, layers clamped", VK_FORMAT_B8G8R8A8_UNORM, 3, 4, 1,
          { colour, 1, VK_REMAINING_MIP_LEVELS, 2, 10 }, 2 * 2 },
        { "a range past the levels", VK_FORMAT_R8G8B8A8_UNORM, 3, 4, 1, { colour, 3, 1, 0, 4 }, 0 },
        { "depth and stencil, one layer", VK_FORMAT_D24_UNORM_S8_UINT, 1, 2, 1, { ds, 0, 1, 1, 1 }, 1 },
    };
    for (const clear_case &c : cases) {
        const VkImage image = make_image(c.format, c.levels, c.layers, c.depth);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        VkCommandBuffer b = begin();
        const VkClearColorValue colour_value = {};
        const VkClearDepthStencilValue ds_value = { 1.0f, 7 };
        // The two kinds of clear are separate Vulkan commands, and the aspect mask in the row
        // decides between them.
        if (c.range.aspectMask == colour)
            vkCmdClearColorImage(b, image, VK_IMAGE_LAYOUT_GENERAL, &colour_value, 1, &c.range);
        else
            vkCmdClearDepthStencilImage(b, image, VK_IMAGE_LAYOUT_GENERAL, &ds_value, 1, &c.range);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS) << c.what;
        EXPECT_EQ(fragment_jobs(b), c.jobs) << c.what;
        ASSERT_EQ(submit(b), VK_SUCCESS) << c.what;
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.modelled - before.modelled, c.jobs) << c.what;
        EXPECT_EQ(after.unmodelled, before.unmodelled) << c.what;
    }
}

// Each row pairs a format with an aspect the clear has to refuse. The failure appears at the end
// of the recording, and no fragment job may be left behind.
TEST_F(vk_clear_image_test, clears_the_tile_cannot_do_fail_the_recording)
{
    struct refusal { const char *what; VkFormat format; VkImageAspectFlags aspects; };
    const refusal refusals[] = {
        { "a compressed colour format", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT },
        { "colour of a depth image", VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT },
        { "depth of a colour image", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT },
    };
    for (const refusal &r : refusals) {
        const VkImage image = make_image(r.format, 1, 1, 1);
        VkCommandBuffer b = begin();
        const VkImageSubresourceRange range = { r.aspects, 0, 1, 0, 1 };
        const VkClearColorValue colour = {};
        const VkClearDepthStencilValue ds = {};
        if (r.aspects == VK_IMAGE_ASPECT_COLOR_BIT)
            vkCmdClearColorImage(b, image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
        else
            vkCmdClearDepthStencilImage(b, image, VK_IMAGE_LAYOUT_GENERAL, &ds, 1, &range);
        EXPECT_EQ(vkEndCommandBuffer(b), VK_ERROR_OUT_OF_DEVICE_MEMORY) << r.what;
        EXPECT_EQ(fragment_jobs(b), 0u) << r.what;
    }
}

/* A simultaneous-use command buffer keeps the clear's ranges and values
 * and replays them at submission. */
TEST_F(vk_clear_image_test, a_deferred_clear_replays_its_ranges)
{
    const VkImage image = make_image(VK_FORMAT_R8G8B8A8_UNORM, 3, 4, 1);
    // The simultaneous-use flag is what defers the clear to submission.
    VkCommandBuffer b = begin(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    {
        // The value and the ranges live only in this inner scope. They are gone when the buffer is
        // submitted, so the command must have taken its own copies.
        const VkClearColorValue colour = { { 0.5f, 0.5f, 0.5f, 1.0f } };
        const VkImageSubresourceRange ranges[2] = { { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 4 },
                                                    { VK_IMAGE_ASPECT_COLOR_BIT, 1, 2, 3, 1 } };
        vkCmdClearColorImage(b, image, VK_IMAGE_LAYOUT_GENERAL, &colour, 2, ranges);
    }
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    EXPECT_EQ(fragment_jobs(b), 0u);  /* nothing recorded before submission */
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    // The first range is one level with four layers, the second two levels with one layer.
    EXPECT_EQ(zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT).modelled - before.modelled, 4u + 2u);
}

/* Blits: per region, aspect, destination layer and 3D slice one pass with
 * one tiler job drawing the rectangle, both run by the simulated GPU; regions
 * without extent record nothing, and what cannot be drawn fails the
 * recording with nothing recorded for the region. */
using vk_blit_image_test = vk_clear_image_test;

// Builds a blit from the whole 40 x 24 source into x 30 down to 2 and y 3 to 20, so x is always
// mirrored. dz0 and dz1 set the destination slices, and a descending pair mirrors them too. The
// source depth stays at one slice.
static VkImageBlit vk_blit(int32_t dz0, int32_t dz1, uint32_t layers)
{
    VkImageBlit r = {};
    r.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers };
    r.dstSubresource = r.srcSubresource;
    r.srcOffsets[1] = { 40, 24, 1 };
    r.dstOffsets[0] = { 30, 3, dz0 };
    r.dstOffsets[1] = { 2, 20, dz1 };
    return r;
}

// Each drawn layer or slice must produce one fragment job and one tiler job, so the same expected
// count is compared with both counters.
TEST_F(vk_blit_image_test, every_layer_and_slice_of_a_region_gets_a_pass_and_a_tiler_job)
{
    struct blit_case {
        const char *what;
        uint32_t layers, source_depth, depth;
        std::vector<VkImageBlit> regions;
        uint32_t jobs;
        VkFormat format = VK_FORMAT_UNDEFINED; /* of both images; RGBA into BGRA without one */
    };
    VkImageBlit empty = vk_blit(0, 1, 1);
    // Sets the lower y edge equal to the upper one at 3, which leaves a region without height.
    empty.dstOffsets[1].y = 3;
    /* Depth and stencil are drawn one aspect at a time. */
    auto aspects = [](VkImageBlit r, VkImageAspectFlags a) {
        r.srcSubresource.aspectMask = r.dstSubresource.aspectMask = a;
        return r;
    };
    const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    // Slices 6 down to 2 cover 2 to 5, which is 4 passes. The 3D to 3D row stretches one source
    // slice over 8 destination slices. A region with depth and stencil needs two passes for its
    // one layer, unlike a clear.
    const blit_case cases[] = {
        { "no regions", 1, 1, 1, {}, 0 },
        { "empty regions", 1, 1, 1, { empty, empty }, 0 },
        { "three layers", 4, 1, 1, { vk_blit(0, 1, 3) }, 3 },
        { "3D slices 6 down to 2, and an empty region", 1, 1, 8, { vk_blit(6, 2, 1), empty }, 4 },
        { "3D into 2D", 1, 4, 1, { vk_blit(0, 1, 1) }, 1 },
        { "3D into 3D", 1, 4, 8, { vk_blit(0, 8, 1) }, 8 },
        { "depth", 2, 1, 1, { aspects(vk_blit(0, 1, 2), VK_IMAGE_ASPECT_DEPTH_BIT) }, 2, VK_FORMAT_D32_SFLOAT },
        { "depth and stencil", 1, 1, 1, { aspects(vk_blit(0, 1, 1), ds) }, 2, VK_FORMAT_D24_UNORM_S8_UINT },
        { "stencil", 1, 1, 1, { aspects(vk_blit(0, 1, 1), VK_IMAGE_ASPECT_STENCIL_BIT) }, 1, VK_FORMAT_S8_UINT },
        { "D16", 1, 1, 1, { aspects(vk_blit(0, 1, 1), VK_IMAGE_ASPECT_DEPTH_BIT) }, 1, VK_FORMAT_D16_UNORM },
    };
    for (const blit_case &c : cases) {
        const VkFormat format = c.format ? c.format : VK_FORMAT_R8G8B8A8_UNORM;
        const VkImage source = make_image(format, 1, c.layers, c.source_depth);
        const VkImage destination = make_image(c.format ? c.format : VK_FORMAT_B8G8R8A8_UNORM, 1, c.layers, c.depth);
        const zuno_sim_job_counts fragments = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        const zuno_sim_job_counts tilers = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_TILER);
        VkCommandBuffer b = begin();
        // Rows with a format of their own are the depth and stencil ones, and Vulkan allows only
        // nearest filtering for those.
        vkCmdBlitImage(b, source, VK_IMAGE_LAYOUT_GENERAL, destination, VK_IMAGE_LAYOUT_GENERAL,
                       (uint32_t)c.regions.size(), c.regions.data(), c.format ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS) << c.what;
        EXPECT_EQ(fragment_jobs(b), c.jobs) << c.what;
        { const VkResult sr = submit(b); char m[256] = {}; zuno_sim_last_clause_message(m, sizeof(m)); EXPECT_EQ(sr, VK_SUCCESS) << c.what << " " << m; }
        const zuno_sim_job_counts fragments_after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        const zuno_sim_job_counts tilers_after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_TILER);
        EXPECT_EQ(fragments_after.modelled - fragments.modelled, c.jobs) << c.what;
        EXPECT_EQ(tilers_after.modelled - tilers.modelled, c.jobs) << c.what;
        EXPECT_EQ(fragments_after.unmodelled, fragments.unmodelled) << c.what;
        EXPECT_EQ(tilers_after.unmodelled, tilers.unmodelled) << c.what;
        uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
        zuno_sim_get_unmodelled_reasons(fd(), reasons, ZUNO_SIM_REASON_COUNT);
        char message[256] = {};
        zuno_sim_last_clause_message(message, sizeof(message));
        // These totals are not taken as differences, so a reason recorded in an earlier case is
        // reported again in later ones.
        for (uint32_t r = 0; r < ZUNO_SIM_REASON_COUNT; ++r)
            if (reasons[r])
                ADD_FAILURE() << "reason " << r << ": " << reasons[r] << " " << message;
    }
}

// Each row has one property the blit has to refuse. The error comes out when the command buffer
// ends, and the refused region must leave no fragment job.
TEST_F(vk_blit_image_test, blits_that_cannot_be_drawn_fail_the_recording)
{
    struct refusal {
        const char *what;
        VkFormat source, destination;
        VkImageBlit region;
        VkFilter filter;
    };
    VkImageBlit outside = vk_blit(0, 1, 1);
    // The images are 40 texels wide, so an edge at 41 is just past the limit. The other regions
    // each change one member of a blit that is otherwise valid for one-layer, one-level colour
    // images.
    outside.dstOffsets[0].x = 41;
    VkImageBlit negative = vk_blit(0, 1, 1);
    negative.dstOffsets[1].y = -1;
    VkImageBlit level = vk_blit(0, 1, 1);
    level.dstSubresource.mipLevel = 1;
    VkImageBlit layers = vk_blit(0, 1, 2);
    VkImageBlit depth = vk_blit(0, 1, 1);
    depth.srcSubresource.aspectMask = depth.dstSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    VkImageBlit stencil = depth;
    stencil.srcSubresource.aspectMask = stencil.dstSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    // The source keeps the depth aspect and only the destination becomes stencil, so the two sides
    // no longer match.
    VkImageBlit crossed = depth;
    crossed.dstSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    const VkFormat rgba = VK_FORMAT_R8G8B8A8_UNORM, d24s8 = VK_FORMAT_D24_UNORM_S8_UINT;
    const refusal refusals[] = {
        { "linear depth", VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, depth, VK_FILTER_LINEAR },
        { "depth between formats", VK_FORMAT_D32_SFLOAT, d24s8, depth, VK_FILTER_NEAREST },
        { "depth into colour", VK_FORMAT_D32_SFLOAT, VK_FORMAT_R32_SFLOAT, depth, VK_FILTER_NEAREST },
        { "stencil of a depth-only format", VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, stencil, VK_FILTER_NEAREST },
        { "depth into stencil", d24s8, d24s8, crossed, VK_FILTER_NEAREST },
        { "colour of a depth image", d24s8, d24s8, vk_blit(0, 1, 1), VK_FILTER_NEAREST },
        { "an integer source into a float destination", VK_FORMAT_R8G8B8A8_UINT, rgba, vk_blit(0, 1, 1),
          VK_FILTER_NEAREST },
        { "signed into unsigned integers", VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_R8G8B8A8_UINT, vk_blit(0, 1, 1),
          VK_FILTER_NEAREST },
        { "integers filtered linearly", VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, vk_blit(0, 1, 1), VK_FILTER_LINEAR },
        { "a compressed destination", rgba, VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, vk_blit(0, 1, 1), VK_FILTER_NEAREST },
        { "a box past the destination", rgba, rgba, outside, VK_FILTER_NEAREST },
        { "a box before the destination", rgba, rgba, negative, VK_FILTER_NEAREST },
        { "a level the destination lacks", rgba, rgba, level, VK_FILTER_NEAREST },
        { "layers the images lack", rgba, rgba, layers, VK_FILTER_NEAREST },
        { "a cubic filter", rgba, rgba, vk_blit(0, 1, 1), VK_FILTER_CUBIC_IMG },
    };
    for (const refusal &r : refusals) {
        const VkImage source = make_image(r.source, 1, 1, 1);
        const VkImage destination = make_image(r.destination, 1, 1, 1);
        VkCommandBuffer b = begin();
        vkCmdBlitImage(b, source, VK_IMAGE_LAYOUT_GENERAL, destination, VK_IMAGE_LAYOUT_GENERAL, 1, &r.region,
                       r.filter);
        EXPECT_EQ(vkEndCommandBuffer(b), VK_ERROR_OUT_OF_DEVICE_MEMORY) << r.what;
        EXPECT_EQ(fragment_jobs(b), 0u) << r.what;
    }
}

/* A simultaneous-use command buffer keeps the regions and the filter and
 * replays them at submission. */
TEST_F(vk_blit_image_test, a_deferred_blit_replays_its_regions)
{
    const VkImage source = make_image(VK_FORMAT_R8G8B8A8_UNORM, 1, 2, 1);
    const VkImage destination = make_image(VK_FORMAT_R8G8B8A8_UNORM, 1, 2, 1);
    VkCommandBuffer b = begin(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    {
        // As in the deferred clear, the regions go out of scope before submission and must have
        // been copied. They ask for two layers and one layer, which gives the three passes
        // expected at the end.
        const VkImageBlit regions[2] = { vk_blit(0, 1, 2), vk_blit(0, 1, 1) };
        vkCmdBlitImage(b, source, VK_IMAGE_LAYOUT_GENERAL, destination, VK_IMAGE_LAYOUT_GENERAL, 2, regions,
                       VK_FILTER_NEAREST);
    }
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    EXPECT_EQ(fragment_jobs(b), 0u);  /* nothing recorded before submission */
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    EXPECT_EQ(after.modelled - before.modelled, 2u + 1u);
    EXPECT_EQ(after.unmodelled, before.unmodelled);
}
