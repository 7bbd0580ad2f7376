/* Storage images of an application's compute shader on the simulated GPU
 * through the Vulkan loader: a 16 x 8 dispatch loads each texel of a
 * linear R32_UINT image, stores its four bytes as an R8G8B8A8_UNORM texel
 * (unpackUnorm4x8, so the bytes come back unchanged) and v x 3 + 1 as an
 * R32_UINT texel of a linear and of an optimal (tiled) image, the latter
 * then copied to a buffer; every texel is checked and the linear rows'
 * padding and the images' last bytes keep their guard. With the argument
 * "locals" the shader is an HLSL one that keeps the images in local
 * variables and a local array chosen at run time and leaves the RGBA8
 * image alone. Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Runs one compute dispatch over four small images and compares the results on the CPU.
   make_storage_image creates each image, and main fills the mapped ones with guard bytes and then
   writes the input texels into image 0. to_general makes all four accessible to the shader before
   the dispatch. Afterwards texel reads the linear images in place, while the optimal one is read
   from a buffer it was copied to. Setup errors and wrong texels both end up in the failures
   counter, which main tests before going on to steps that need earlier objects and again for the
   exit code. */
#define LOADER_PROGRAM "vk_loader_storage_images"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"

#include "vk_loader_storage_images_locals_shader.h" /* vk_loader_storage_images_locals_spirv */
#include "vk_loader_storage_images_shader.h"        /* vk_loader_storage_images_spirv */

/* LINEAR is both the number of linear images (indices 0 to 2) and the index of the single optimal
   one, so the loops below rely on the linear images coming first. W and H must stay multiples of 8
   because the dispatch divides them by 8. */
enum { W = 16, H = 8, IMAGES = 4, LINEAR = 3, GUARD = 0xA5 };

/* layout is filled in only for linear images, and memory.data is a valid pointer only for them;
   neither may be used for the optimal image. */
struct storage_image {
    struct mapped_image memory;
    VkImageView view;
    VkSubresourceLayout layout;
};

static void make_storage_image(struct loader_device *d, VkFormat format, VkImageTiling tiling,
                               struct storage_image *out)
{
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(d->physical, format, &fp);
    /* Format features are reported separately for each tiling, so the test has to look at the set
       that matches the image being made. */
    CHECK((tiling == VK_IMAGE_TILING_LINEAR ? fp.linearTilingFeatures : fp.optimalTilingFeatures) &
          VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT);
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = (VkExtent3D){ W, H, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = tiling;
    ii.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    /* A linear image starts PREINITIALIZED so that what the host writes through the mapping
       survives the first layout transition. The optimal image has no host-written contents to
       keep, so UNDEFINED will do. */
    ii.initialLayout = tiling == VK_IMAGE_TILING_LINEAR ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
    out->view = VK_NULL_HANDLE;
    CHECK(make_mapped_image(d->physical, d->device, &ii, &out->memory));
    out->memory.data = NULL;
    /* Only linear tiling has a row layout the host can query and address. The pointer stays null
       for the optimal image, whose texel order is up to the implementation. */
    if (tiling == VK_IMAGE_TILING_LINEAR) {
        CHECK(vkMapMemory(d->device, out->memory.memory, 0, VK_WHOLE_SIZE, 0, (void **)&out->memory.data) ==
              VK_SUCCESS);
        const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
        vkGetImageSubresourceLayout(d->device, out->memory.image, &sub, &out->layout);
    }
    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = out->memory.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = (VkImageSubresourceRange){ VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    CHECK(vkCreateImageView(d->device, &vi, NULL, &out->view) == VK_SUCCESS);
}

/* Works for each format used here because all have four bytes per texel. The row pitch may be
   larger than 4 * W: with offset 0 and a pitch of 256, texel (3, 2) lies at 2 * 256 + 12 = byte
   524. Coordinates are not checked. */
static uint32_t *texel(struct storage_image *i, uint32_t x, uint32_t y)
{
    return (uint32_t *)(i->memory.data + i->layout.offset + y * i->layout.rowPitch + 4 * x);
}

/* The images made usable by the shader. */
static void to_general(VkCommandBuffer cb, struct storage_image *images)
{
    VkImageMemoryBarrier b[IMAGES];
    memset(b, 0, sizeof(b));
    for (uint32_t i = 0; i < IMAGES; ++i) {
        b[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b[i].srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
        b[i].dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        /* Must agree with the initialLayout chosen in make_storage_image. UNDEFINED for a linear
           image would allow the driver to drop the input texels and the guard bytes. */
        b[i].oldLayout = i < LINEAR ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
        b[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b[i].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b[i].image = images[i].memory.image;
        b[i].subresourceRange = (VkImageSubresourceRange){ VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    }
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, NULL, 0, NULL,
                         IMAGES, b);
}

int main(int argc, char **argv)
{
    const int locals = argc > 1 && strcmp(argv[1], "locals") == 0;
    struct loader_device d;
    if (!loader_device_open("vk_loader_storage_images", &d))
        return 1;

    struct storage_image images[IMAGES];
    const VkFormat formats[IMAGES] = { VK_FORMAT_R32_UINT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_UINT,
                                       VK_FORMAT_R32_UINT };
    for (uint32_t i = 0; i < IMAGES; ++i)
        make_storage_image(&d, formats[i], i < LINEAR ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL,
                           &images[i]);
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(d.physical, &memory);
    struct mapped copied;
    /* The texels take 4 * 16 * 8 = 512 bytes; the 64 bytes after them hold guards that show
       whether the copy writes too far. */
    CHECK(make_mapped(d.device, &memory, 4 * W * H + 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &copied));
    if (failures)
        return 1;
    /* Fills the whole memory, padding and tail included, and has to come before the input is
       written or it would erase it. */
    for (uint32_t i = 0; i < LINEAR; ++i)
        memset(images[i].memory.data, GUARD, images[i].memory.size);
    memset(copied.data, GUARD, 4 * W * H + 64);
    /* The product wraps modulo 2^32, and the odd factor gives each of the 128 texels a different
       value: the first is 0x9E3779B9, the second 0x3C6EF372. */
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            *texel(&images[0], x, y) = 0x9E3779B9u * (x + W * y + 1);

    /* Binding i is image i, here and in the descriptor writes below; both shaders share this
       layout. */
    VkDescriptorSetLayoutBinding bindings[IMAGES];
    for (uint32_t i = 0; i < IMAGES; ++i)
        bindings[i] = (VkDescriptorSetLayoutBinding){ i, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1,
                                                      VK_SHADER_STAGE_COMPUTE_BIT, NULL };
    struct loader_compute compute;
    if (locals)
        loader_compute_create(d.device, bindings, IMAGES, vk_loader_storage_images_locals_spirv,
                              sizeof(vk_loader_storage_images_locals_spirv), &compute, &failures);
    else
        loader_compute_create(d.device, bindings, IMAGES, vk_loader_storage_images_spirv,
                              sizeof(vk_loader_storage_images_spirv), &compute, &failures);

    const VkDescriptorPoolSize size = { VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, IMAGES };
    VkDescriptorPoolCreateInfo dpi = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO };
    dpi.maxSets = 1;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorPool(d.device, &dpi, NULL, &pool) == VK_SUCCESS);
    VkDescriptorSetAllocateInfo dai = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO };
    dai.descriptorPool = pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &compute.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    CHECK(vkAllocateDescriptorSets(d.device, &dai, &set) == VK_SUCCESS);
    if (failures)
        return 1;
    /* The writes hold pointers into infos, so it must stay alive until vkUpdateDescriptorSets
       returns. The layout named here has to be the one to_general establishes. */
    VkDescriptorImageInfo infos[IMAGES];
    VkWriteDescriptorSet writes[IMAGES];
    memset(writes, 0, sizeof(writes));
    for (uint32_t i = 0; i < IMAGES; ++i) {
        infos[i] = (VkDescriptorImageInfo){ VK_NULL_HANDLE, images[i].view, VK_IMAGE_LAYOUT_GENERAL };
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        writes[i].pImageInfo = &infos[i];
    }
    vkUpdateDescriptorSets(d.device, IMAGES, writes, 0, NULL);

    VkCommandPoolCreateInfo cpi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    VkCommandPool command_pool = VK_NULL_HANDLE;
    CHECK(vkCreateCommandPool(d.device, &cpi, NULL, &command_pool) == VK_SUCCESS);
    VkCommandBuffer cb = loader_begin_in(d.device, command_pool, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    CHECK(cb != VK_NULL_HANDLE);
    if (failures)
        return 1;
    to_general(cb, images);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, compute.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, compute.layout, 0, 1, &set, 0, NULL);
    /* 2 x 1 workgroups, which cover the 16 x 8 texels at 8 x 8 texels a group. */
    vkCmdDispatch(cb, W / 8, H / 8, 1);
    /* Makes the shader's writes available to the copy and changes the layout of the optimal image
       alone. The linear images stay in GENERAL, where the host may read them. */
    VkImageMemoryBarrier ib = { .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER };
    ib.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    ib.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = images[LINEAR].memory.image;
    ib.subresourceRange = (VkImageSubresourceRange){ VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL,
                         1, &ib);
    /* A zero bufferRowLength means tightly packed rows, so texel (x, y) lands at byte 4 * (x + 16
       * y), for example (3, 2) at 140. */
    VkBufferImageCopy region = { 0 };
    region.imageSubresource = (VkImageSubresourceLayers){ VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.imageExtent = (VkExtent3D){ W, H, 1 };
    vkCmdCopyImageToBuffer(cb, images[LINEAR].memory.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copied.buffer, 1,
                           &region);
    /* Covers both the shader's writes to the linear images and the copy's write to the buffer.
       Waiting for the submission does not by itself make device writes visible to the host. */
    VkMemoryBarrier mb = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, NULL, 0, NULL);
    /* The timeout is 60 seconds in nanoseconds. */
    CHECK(loader_submit_and_wait_for(d.device, cb, 60ull * 1000000000ull) == VK_SUCCESS);

    /* Shared by the three checks below. In each, wrong++ is reached only on a mismatch, so every
       mismatch is counted but only the first eight are printed. */
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint32_t v = *texel(&images[0], x, y);
            uint32_t through_copy;
            memcpy(&through_copy, copied.data + 4 * (x + W * y), 4);
            const uint32_t got[3] = { *texel(&images[1], x, y), *texel(&images[2], x, y), through_copy };
            /* The multiplication repeats the guard byte as 0xA5A5A5A5, the value image 1 keeps
               when the shader leaves it alone. The others wrap like 32-bit shader arithmetic: v =
               0x9E3779B9 gives 0xDAA66D2C. */
            const uint32_t want[3] = { locals ? GUARD * 0x01010101u : v, v * 3u + 1u, v * 3u + 1u };
            for (uint32_t k = 0; k < 3; ++k)
                if (got[k] != want[k] && wrong++ < 8)
                    fprintf(stderr, "vk_loader_storage_images: image %u texel (%u, %u) is 0x%08x, expected 0x%08x\n",
                            k + 1, x, y, got[k], want[k]);
        }
    /* Nothing outside the texels: each row's padding and the rest. */
    for (uint32_t b = 4 * W * H; b < 4 * W * H + 64; ++b)
        if (copied.data[b] != GUARD && wrong++ < 8)
            fprintf(stderr, "vk_loader_storage_images: the copy wrote byte %u past its rows\n", b);
    for (uint32_t i = 1; i < LINEAR; ++i) {
        const struct storage_image *im = &images[i];
        for (VkDeviceSize b = 0; b < im->memory.size; ++b) {
            /* This wraps for a byte before the offset, which is harmless because inside tests b
               against the offset first. With offset 0 and a pitch of 256, byte 300 is in row 1 at
               column byte 44, below 64, so it is a texel; byte 330 is at 74, so it is padding and
               must still be the guard. */
            const VkDeviceSize at = b - im->layout.offset;
            const int inside = b >= im->layout.offset && at / im->layout.rowPitch < H &&
                               at % im->layout.rowPitch < 4 * W;
            if (!inside && im->memory.data[b] != GUARD && wrong++ < 8)
                fprintf(stderr, "vk_loader_storage_images: image %u byte %llu outside the texels written\n", i,
                        (unsigned long long)b);
        }
    }
    failures += wrong != 0;

    /* The device goes last since the other destroy calls need it, and each view goes before its
       image. failures is tested after this, so mismatched texels do not skip the cleanup. */
    vkDestroyCommandPool(d.device, command_pool, NULL);
    vkDestroyDescriptorPool(d.device, pool, NULL);
    loader_compute_destroy(d.device, &compute);
    free_mapped(d.device, &copied);
    for (uint32_t i = 0; i < IMAGES; ++i) {
        vkDestroyImageView(d.device, images[i].view, NULL);
        free_mapped_image(d.device, &images[i].memory);
    }
    loader_device_close(&d);
    if (failures)
        return 1;
    printf("vk_loader_storage_images: every texel loaded and stored through its format\n");
    return 0;
}
