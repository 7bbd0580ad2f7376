/* Render passes and framebuffers as an application makes them through the
 * Vulkan loader: one subpass that clears and stores, one that neither loads
 * nor keeps, two subpasses joined by an input attachment, a multisampled
 * colour attachment resolved into a single-sampled one, and a depth/stencil
 * attachment used only in read-only layouts, each with a framebuffer over
 * views of bound images, and the render-area granularity. A second run puts
 * the Khronos validation layer in between, which must have nothing to say.
 * Exits 0 when every call answers as expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Defined ahead of the vk_loader headers so that the macro already exists while they are
   preprocessed. */
#define LOADER_PROGRAM "vk_loader_render_pass"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"

/* Every image and every framebuffer in the program has this one size, so a framebuffer can never
   be larger than the views put into it. */
#define WIDTH 64
#define HEIGHT 32
/* Capacity of the per-case arrays. attach() does not compare its index with it, so a case may
   attach at most 16 images; the cases below use one or two. */
#define MAX_OBJECTS 16

/* Set once by main() before the first case runs and read by all the helpers below, which therefore
   take no device argument. */
static VkDevice device;
static VkPhysicalDevice physical;

/* Everything one case made, destroyed together. */
struct objects {
    /* The three arrays run in parallel: index i names one image, its memory and its view, and is
       also the attachment number i in the render pass. */
    VkImage images[MAX_OBJECTS];
    VkDeviceMemory memories[MAX_OBJECTS];
    VkImageView views[MAX_OBJECTS];
    /* Number of slots in use. attach() raises it, make_pass() passes it on as the framebuffer's
       attachment count, and destroy() walks up to it. */
    uint32_t count;
    VkRenderPass pass;
    VkFramebuffer framebuffer;
};

static uint32_t memory_type(uint32_t bits)
{
    /* Picks a device-local type out of those allowed by bits. UINT32_MAX is the lookup's answer
       for no match, and it is turned into index 0 so that the caller gets an index in either case. */
    const uint32_t type = loader_memory_type(physical, bits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    return type == UINT32_MAX ? 0 : type;
}

/* A bound image of the attachment's format and samples, and a view of it. */
static void attach(struct objects *o, VkFormat format, VkSampleCountFlagBits samples,
                   VkImageUsageFlags usage, VkImageAspectFlags aspect)
{
    /* The slot is taken in call order, so the attach() calls of a case must follow the order of
       its attachment descriptions: the first call becomes attachment 0, the second attachment 1. */
    const uint32_t i = o->count++;
    VkImageCreateInfo ii = loader_image_2d_info(format, WIDTH, HEIGHT, 1, VK_IMAGE_TILING_OPTIMAL, usage);
    /* Must equal the sample count in the matching attachment description, or the framebuffer would
       not fit the render pass. */
    ii.samples = samples;
    CHECK(vkCreateImage(device, &ii, NULL, &o->images[i]) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, o->images[i], &req);
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    /* The size comes from the driver's requirements rather than from width, height and texel size,
       because an optimally tiled image may need padding. Each image gets an allocation of its own,
       which is why it is bound at offset 0. */
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits);
    CHECK(vkAllocateMemory(device, &ai, NULL, &o->memories[i]) == VK_SUCCESS);
    CHECK(vkBindImageMemory(device, o->images[i], o->memories[i], 0) == VK_SUCCESS);
    /* The view can only be made once the image has memory bound to it. Its format is the image's
       own, and it covers one mip level and one layer, as a framebuffer attachment requires of the
       level count. */
    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = o->images[i];
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    /* Has to name aspects the format really has: colour for the colour formats, depth with or
       without stencil for the others. */
    vi.subresourceRange.aspectMask = aspect;
    vi.subresourceRange.levelCount = 1;
    vi.subresourceRange.layerCount = 1;
    CHECK(vkCreateImageView(device, &vi, NULL, &o->views[i]) == VK_SUCCESS);
}

static void make_pass(struct objects *o, const VkRenderPassCreateInfo *ci)
{
    CHECK(vkCreateRenderPass(device, ci, NULL, &o->pass) == VK_SUCCESS);
    VkExtent2D granularity = { 0, 0 };
    /* The device is expected to report 32 by 32 whatever the pass holds, so the same answer is
       checked for one attachment or two, for four samples and for depth. */
    vkGetRenderAreaGranularity(device, o->pass, &granularity);
    CHECK(granularity.width == 32 && granularity.height == 32);
    VkFramebufferCreateInfo fi = { .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO };
    /* The framebuffer is built against the pass just created, so its attachment count, formats and
       sample counts must agree with the create info the case passed in. Every attach() call of the
       case has to come before this. */
    fi.renderPass = o->pass;
    fi.attachmentCount = o->count;
    fi.pAttachments = o->views;
    fi.width = WIDTH;
    fi.height = HEIGHT;
    fi.layers = 1;
    CHECK(vkCreateFramebuffer(device, &fi, NULL, &o->framebuffer) == VK_SUCCESS);
}

static void destroy(struct objects *o)
{
    /* Objects go in the reverse order of their making: the framebuffer refers to the views, a view
       to its image, and an image to its memory. No case submits any work, so there is nothing to
       wait for first. */
    vkDestroyFramebuffer(device, o->framebuffer, NULL);
    vkDestroyRenderPass(device, o->pass, NULL);
    for (uint32_t i = 0; i < o->count; ++i) {
        vkDestroyImageView(device, o->views[i], NULL);
        vkDestroyImage(device, o->images[i], NULL);
        vkFreeMemory(device, o->memories[i], NULL);
    }
    /* Clears the handles and the count, so the structure is back in the empty state that attach()
       starts from. */
    memset(o, 0, sizeof(*o));
}

static VkAttachmentDescription description(VkFormat format, VkSampleCountFlagBits samples,
                                           VkAttachmentLoadOp load, VkAttachmentStoreOp store,
                                           VkImageLayout initial, VkImageLayout final_layout)
{
    /* Zeroing also clears the flags, so no attachment is declared as sharing memory with another
       one. */
    VkAttachmentDescription a = { 0 };
    a.format = format;
    a.samples = samples;
    a.loadOp = load;
    a.storeOp = store;
    /* The stencil operations only matter for formats with a stencil part. read_only_depth()
       overwrites both when it has picked such a format. */
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.initialLayout = initial;
    a.finalLayout = final_layout;
    return a;
}

static VkRenderPassCreateInfo pass_info(const VkAttachmentDescription *attachments,
                                        uint32_t attachment_count,
                                        const VkSubpassDescription *subpasses,
                                        uint32_t subpass_count,
                                        const VkSubpassDependency *dependencies,
                                        uint32_t dependency_count)
{
    /* Only pointers are stored here, nothing is copied. The caller's arrays must stay alive until
       vkCreateRenderPass has returned, which holds because each case keeps them as locals and
       calls make_pass() before it returns. A count of 0 goes with a null pointer, as for the
       dependencies of a single subpass. */
    VkRenderPassCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    ci.attachmentCount = attachment_count;
    ci.pAttachments = attachments;
    ci.subpassCount = subpass_count;
    ci.pSubpasses = subpasses;
    ci.dependencyCount = dependency_count;
    ci.pDependencies = dependencies;
    return ci;
}

/* One colour attachment with the given ops. */
static void single_subpass(VkAttachmentLoadOp load, VkAttachmentStoreOp store)
{
    struct objects o = { 0 };
    /* The transfer-source usage is there for the final layout below: an image may only be moved to
       TRANSFER_SRC_OPTIMAL if it was created with that usage. */
    attach(&o, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
           VK_IMAGE_ASPECT_COLOR_BIT);
    /* Starting from UNDEFINED discards the old contents. That suits CLEAR and DONT_CARE, the two
       load operations main() passes; LOAD would need a real initial layout. */
    const VkAttachmentDescription a = description(
        VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, load, store, VK_IMAGE_LAYOUT_UNDEFINED,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription s = { 0 };
    s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s.colorAttachmentCount = 1;
    s.pColorAttachments = &ref;
    const VkRenderPassCreateInfo ci = pass_info(&a, 1, &s, 1, NULL, 0);
    make_pass(&o, &ci);
    destroy(&o);
}

/* The second subpass reads the first's colour attachment. */
static void input_attachment(void)
{
    struct objects o = { 0 };
    /* Attachment 0 is written as colour and then read as an input attachment, so its image needs
       both usages. The input usage also permits its final SHADER_READ_ONLY_OPTIMAL layout; the
       second image gets that permission from the sampled usage instead. */
    attach(&o, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
           VK_IMAGE_ASPECT_COLOR_BIT);
    attach(&o, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
           VK_IMAGE_ASPECT_COLOR_BIT);
    /* The first colour is needed only inside the pass, by the second subpass, so its store
       operation is DONT_CARE. The second is the result and is stored. */
    const VkAttachmentDescription a[2] = {
        description(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                    VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
        description(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                    VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
    };
    const VkAttachmentReference written = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    /* Same attachment as `written` but in another layout, so the pass has to transition it between
       the two subpasses. */
    const VkAttachmentReference read = { 0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL };
    const VkAttachmentReference out = { 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription s[2] = { { 0 }, { 0 } };
    s[0].pipelineBindPoint = s[1].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s[0].colorAttachmentCount = 1;
    s[0].pColorAttachments = &written;
    s[1].inputAttachmentCount = 1;
    s[1].pInputAttachments = &read;
    s[1].colorAttachmentCount = 1;
    s[1].pColorAttachments = &out;
    /* Makes the colour writes of subpass 0 visible to input reads in the fragment shader of
       subpass 1. Without it the two subpasses would have no defined order. BY_REGION limits the
       wait to the same area of the framebuffer, which is enough because an input attachment is
       read only at the fragment's own position. */
    const VkSubpassDependency dep = {
        0, 1, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_INPUT_ATTACHMENT_READ_BIT,
        VK_DEPENDENCY_BY_REGION_BIT,
    };
    const VkRenderPassCreateInfo ci = pass_info(a, 2, s, 2, &dep, 1);
    make_pass(&o, &ci);
    destroy(&o);
}

/* Four samples resolved into one. */
static void resolve(void)
{
    VkImageFormatProperties props;
    /* Asks with the very usage flags of the multisampled image made below, since the sample counts
       on offer can depend on usage. The answer is a bit mask, so the test for four samples is an
       AND. */
    CHECK(vkGetPhysicalDeviceImageFormatProperties(
              physical, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 0,
              &props) == VK_SUCCESS);
    CHECK(props.sampleCounts & VK_SAMPLE_COUNT_4_BIT);
    struct objects o = { 0 };
    /* Transient usage may be combined only with attachment usages, so this image has no transfer
       or sampled bit, and its final layout stays an attachment layout. */
    attach(&o, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT,
           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
           VK_IMAGE_ASPECT_COLOR_BIT);
    attach(&o, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
           VK_IMAGE_ASPECT_COLOR_BIT);
    /* The four samples are dropped once they have been resolved. The target's old contents need no
       loading because the resolve writes over them. */
    const VkAttachmentDescription a[2] = {
        description(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                    VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL),
        description(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                    VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE,
                    VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
    };
    const VkAttachmentReference colour = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    const VkAttachmentReference resolved = { 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription s = { 0 };
    s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s.colorAttachmentCount = 1;
    s.pColorAttachments = &colour;
    /* This array runs parallel to the colour attachments and takes its length from
       colorAttachmentCount, so one reference is enough here. */
    s.pResolveAttachments = &resolved;
    const VkRenderPassCreateInfo ci = pass_info(a, 2, &s, 1, NULL, 0);
    make_pass(&o, &ci);
    destroy(&o);
}

/* A depth/stencil attachment that is only read, next to a colour one. */
static void read_only_depth(void)
{
    static const VkFormat candidates[] = { VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D16_UNORM,
                                           VK_FORMAT_D32_SFLOAT };
    VkFormat depth = VK_FORMAT_UNDEFINED;
    /* Stops at the first format usable as a depth/stencil attachment with optimal tiling. The only
       candidate with stencil stands first, so the stencil path is taken wherever the device offers
       it. */
    for (uint32_t i = 0; i < 3 && depth == VK_FORMAT_UNDEFINED; ++i) {
        VkFormatProperties p;
        vkGetPhysicalDeviceFormatProperties(physical, candidates[i], &p);
        if (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
            depth = candidates[i];
    }
    CHECK(depth != VK_FORMAT_UNDEFINED);
    /* Leaves before any object is made, so there is nothing to destroy on this path. */
    if (depth == VK_FORMAT_UNDEFINED)
        return;
    /* D24_UNORM_S8_UINT gives depth and stencil together; D16_UNORM and D32_SFLOAT give depth
       alone, since a view may not name an aspect its format lacks. */
    const VkImageAspectFlags aspect =
        depth == VK_FORMAT_D24_UNORM_S8_UINT
            ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
    struct objects o = { 0 };
    attach(&o, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    attach(&o, depth, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
           aspect);
    VkAttachmentDescription a[2] = {
        description(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                    VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL),
        description(depth, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
                    VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                    VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL),
    };
    /* Stencil has load and store operations of its own; left at DONT_CARE, its values would not be
       kept across the pass. */
    if (aspect & VK_IMAGE_ASPECT_STENCIL_BIT) {
        a[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    const VkAttachmentReference colour = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    const VkAttachmentReference zs = { 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL };
    VkSubpassDescription s = { 0 };
    s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s.colorAttachmentCount = 1;
    s.pColorAttachments = &colour;
    s.pDepthStencilAttachment = &zs;
    const VkRenderPassCreateInfo ci = pass_info(a, 2, &s, 1, NULL, 0);
    make_pass(&o, &ci);
    destroy(&o);
}

int main(void)
{
    struct loader_device d;
    /* Without a device no case can run, so the program ends with 1 before the two globals are set. */
    if (!loader_device_open("vk_loader_render_pass", &d))
        return 1;
    physical = d.physical;
    device = d.device;

    single_subpass(VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE);
    single_subpass(VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE);
    input_attachment();
    resolve();
    read_only_depth();

    /* Each case has destroyed its own objects by now, as they must be gone before the device is.
       The verdict comes after the close, so a failure recorded during it counts too. */
    loader_device_close(&d);
    if (failures)
        return 1;
    printf("vk_loader_render_pass: render passes and framebuffers created and destroyed\n");
    return 0;
}
