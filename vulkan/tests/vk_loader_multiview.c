/* Multiview render passes on the simulated GPU, through the Vulkan loader:
 * a subpass with a view mask draws one triangle into every layer its mask
 * names of a four-layer linear RGBA8 image. The vertex shader moves the
 * triangle and sets its red channel by gl_ViewIndex, the fragment shader
 * (in the pipelines that read it there) its green channel, so every view's pixels show
 * that the view ran with its own index and its own vertex results. View
 * masks 0b11, 0b1111 and 0b101 (a gap: layer 1 is not rendered) with the
 * pass's clear, a vkCmdClearAttachments rectangle that every view of the
 * mask gets, and a second pass over the same views that loads what the
 * first stored and clears the rectangle, and a draw recorded in a secondary
 * that continues the pass; a four-sample pass resolved per view at the end
 * of its subpass (the mean of the samples the view covers). Every pixel of
 * a rendered layer equals a CPU rasteriser's
 * (top-left rule, rows from the top); the layers outside the mask, the row
 * padding and the memory behind the image keep their guard bytes. The
 * physical device must advertise the multiview feature and no view count
 * below six. A second run puts the Khronos validation layer in between,
 * which must have nothing to say. Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_multiview"
#include "vk_loader_check.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"
#include "../../egl/tests/reference_raster.h"

#include "vk_loader_multiview_vert.h"
#include "vk_loader_multiview_frag.h"
#include "vk_loader_triangle_frag.h"

#define WIDTH 37
#define HEIGHT 21
#define LAYERS 4
#define GUARD 0xA5

/* {position, colour}: the lower-left half of the target before a view
 * moves it. */
static const float corners[3][8] = {
    { -1.0f, -1.0f, 0.5f, 1.0f, 1.0f, 0.75f, 0.5f, 1.0f },
    { 0.5f, -1.0f, 0.5f, 1.0f, 1.0f, 0.75f, 0.5f, 1.0f },
    { -1.0f, 1.0f, 0.5f, 1.0f, 1.0f, 0.75f, 0.5f, 1.0f },
};

static const uint8_t background[4] = { 0x00, 0xFF, 0x40, 0xFF };
static const uint8_t cleared[4] = { 0x10, 0x20, 0x30, 0x40 };
/* The rectangle vkCmdClearAttachments clears in every view. */
static const VkRect2D clear_rect = { { 20, 3 }, { 9, 6 } };

struct device {
    VkInstance instance;
    VkPhysicalDevice physical;
    VkDevice device;
};

/* The instance, its first physical device (which must advertise
 * multiview) and a device with VK_KHR_multiview and the feature on. */
static int open_device(struct device *d)
{
    memset(d, 0, sizeof(*d));
    VkApplicationInfo app = { .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO };
    app.pApplicationName = "vk_loader_multiview";
    app.apiVersion = VK_MAKE_VERSION(1, 0, 0);
    const char *instance_extension = VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME;
    VkInstanceCreateInfo ici = { .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO };
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = &instance_extension;
    if (vkCreateInstance(&ici, NULL, &d->instance) != VK_SUCCESS) {
        fprintf(stderr, "vk_loader_multiview: no instance\n");
        return 0;
    }
    uint32_t count = 1;
    vkEnumeratePhysicalDevices(d->instance, &count, &d->physical);
    if (count == 0)
        return 0;
    PFN_vkGetPhysicalDeviceFeatures2KHR features2 = (PFN_vkGetPhysicalDeviceFeatures2KHR)vkGetInstanceProcAddr(
        d->instance, "vkGetPhysicalDeviceFeatures2KHR");
    PFN_vkGetPhysicalDeviceProperties2KHR properties2 =
        (PFN_vkGetPhysicalDeviceProperties2KHR)vkGetInstanceProcAddr(d->instance,
                                                                    "vkGetPhysicalDeviceProperties2KHR");
    CHECK(features2 && properties2);
    if (!features2 || !properties2)
        return 0;
    VkPhysicalDeviceMultiviewFeaturesKHR multiview = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES_KHR };
    VkPhysicalDeviceFeatures2KHR features = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2_KHR,
                                              .pNext = &multiview };
    features2(d->physical, &features);
    CHECK(multiview.multiview == VK_TRUE);
    VkPhysicalDeviceMultiviewPropertiesKHR limits = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_PROPERTIES_KHR };
    VkPhysicalDeviceProperties2KHR properties = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2_KHR,
                                                  .pNext = &limits };
    properties2(d->physical, &properties);
    CHECK(limits.maxMultiviewViewCount >= 6);
    CHECK(limits.maxMultiviewInstanceIndex >= (1u << 27) - 1);

    VkPhysicalDeviceMultiviewFeaturesKHR enable = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES_KHR };
    enable.multiview = VK_TRUE;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi = { .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO };
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    const char *extension = VK_KHR_MULTIVIEW_EXTENSION_NAME;
    VkDeviceCreateInfo di = { .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, .pNext = &enable };
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = 1;
    di.ppEnabledExtensionNames = &extension;
    if (vkCreateDevice(d->physical, &di, NULL, &d->device) != VK_SUCCESS) {
        fprintf(stderr, "vk_loader_multiview: no device\n");
        return 0;
    }
    return 1;
}

static VkShaderModule module(VkDevice device, const uint32_t *code, size_t bytes)
{
    const VkShaderModule m = loader_shader_module(device, code, bytes);
    CHECK(m != VK_NULL_HANDLE);
    return m;
}

/* One cleared (or loaded) and stored colour attachment drawn by one
 * subpass with view mask `mask` (all views correlated). */
static VkRenderPass multiview_pass(VkDevice device, uint32_t mask, VkAttachmentLoadOp load)
{
    const VkAttachmentDescription a = loader_colour_attachment(VK_FORMAT_R8G8B8A8_UNORM, load);
    const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpass = { 0 };
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    VkSubpassDependency deps[2] = { { 0 } };
    VkSubpassDependency before = { 0 };
    before.srcSubpass = VK_SUBPASS_EXTERNAL;
    before.dstSubpass = 0;
    before.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    before.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    before.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    before.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkSubpassDependency after = { 0 };
    after.srcSubpass = 0;
    after.dstSubpass = VK_SUBPASS_EXTERNAL;
    after.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    after.dstStageMask = VK_PIPELINE_STAGE_HOST_BIT;
    after.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    VkRenderPassMultiviewCreateInfoKHR views = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO_KHR };
    views.subpassCount = 1;
    views.pViewMasks = &mask;
    views.correlationMaskCount = 1;
    views.pCorrelationMasks = &mask;
    VkRenderPassCreateInfo ri = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, .pNext = &views };
    ri.attachmentCount = 1;
    ri.pAttachments = &a;
    ri.subpassCount = 1;
    ri.pSubpasses = &subpass;
    deps[0] = after;
    deps[1] = before;
    ri.dependencyCount = 2;   /* the same in both passes: they stay compatible */
    ri.pDependencies = deps;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(device, &ri, NULL, &pass) == VK_SUCCESS);
    return pass;
}

static uint8_t unorm8(double v)
{
    return (uint8_t)(v * 255.0 + 0.5);
}

/* What layer `view` holds after the pass: the clear, the view's triangle
 * (moved right by a quarter of the clip space per view index), then the
 * cleared rectangle when the pass records one. */
static void expect_view(uint32_t view, int fragment_views, int clear_attachments, uint8_t *want)
{
    static float depth[HEIGHT * WIDTH];
    static uint8_t any[HEIGHT * WIDTH];
    for (uint32_t i = 0; i < WIDTH * HEIGHT; ++i) {
        memcpy(want + 4 * i, background, 4);
        depth[i] = 1.0f;
    }
    memset(any, 0, sizeof(any));
    const uint8_t colour[4] = { unorm8(0.125 * view), fragment_views ? unorm8(0.25 * view) : unorm8(0.75),
                                unorm8(0.5), 0xFF };
    struct ref_target target = { WIDTH, HEIGHT, want, depth, any, 1 };
    const struct ref_texture flat = { 1, 1, colour, 0, 0, NULL };
    struct ref_vertex v[3];
    for (int k = 0; k < 3; ++k) {
        memcpy(v[k].clip, corners[k], sizeof(v[k].clip));
        v[k].clip[0] += 0.25f * (float)view;
        v[k].coord[0] = v[k].coord[1] = 0.5f;
    }
    ref_draw_triangle(&target, v, &flat);
    if (!clear_attachments)
        return;
    for (uint32_t y = clear_rect.offset.y; y < clear_rect.offset.y + clear_rect.extent.height; ++y)
        for (uint32_t x = clear_rect.offset.x; x < clear_rect.offset.x + clear_rect.extent.width; ++x)
            memcpy(want + 4 * (y * WIDTH + x), cleared, 4);
}

/* A four-layer RGBA8 image of `samples` samples (linear when single-
 * sampled) bound to host-visible memory, and its 2D-array view. */
static void make_layers(VkPhysicalDevice physical, VkDevice device, VkSampleCountFlagBits samples,
                        struct mapped_image *image, VkImageView *view)
{
    const VkImageTiling tiling = samples == VK_SAMPLE_COUNT_1_BIT ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
    VkImageCreateInfo ii = loader_image_2d_info(VK_FORMAT_R8G8B8A8_UNORM, WIDTH, HEIGHT, LAYERS, tiling,
                                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ii.samples = samples;
    CHECK(make_mapped_image(physical, device, &ii, image));
    *view = loader_image_view(device, image->image, ii.format, VK_IMAGE_ASPECT_COLOR_BIT, LAYERS);
    CHECK(*view != VK_NULL_HANDLE);
}

/* Maps a single-sample layered image full of guard bytes; its layers'
 * layouts in sub. Null on failure. */
static uint8_t *map_guarded(VkDevice device, const struct mapped_image *image, VkSubresourceLayout sub[LAYERS])
{
    uint8_t *pixels = NULL;
    CHECK(vkMapMemory(device, image->memory, 0, VK_WHOLE_SIZE, 0, (void **)&pixels) == VK_SUCCESS);
    if (!pixels)
        return NULL;
    memset(pixels, GUARD, (size_t)image->size);
    for (uint32_t l = 0; l < LAYERS; ++l) {
        const VkImageSubresource s = { VK_IMAGE_ASPECT_COLOR_BIT, 0, l };
        vkGetImageSubresourceLayout(device, image->image, &s, &sub[l]);
    }
    return pixels;
}

/* The triangle's vertex buffer. */
static void make_vertices(VkPhysicalDevice physical, VkDevice device, struct mapped *vertices)
{
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    CHECK(make_mapped(device, &memory, sizeof(corners), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices));
    if (vertices->data)
        memcpy(vertices->data, corners, sizeof(corners));
}

/* A primary command buffer of a new pool, begun. */
static VkCommandBuffer begin_commands(VkDevice device, VkCommandPool *pool)
{
    const VkCommandBuffer buffer = loader_begin_commands(device, pool);
    CHECK(buffer != VK_NULL_HANDLE);
    return buffer;
}

/* Ends `buffer`, submits it and waits for it. */
static void submit_and_wait(VkDevice device, VkCommandBuffer buffer)
{
    CHECK(loader_submit_and_wait(device, buffer) == VK_SUCCESS);
}

/* With `reload`, a second pass of the same views loads the attachment and
 * records the attachment clear instead of the first. */
static void run(VkPhysicalDevice physical, VkDevice device, uint32_t mask, int fragment_views, int clear_attachments,
                int reload, int secondary)
{
    struct mapped_image image;
    VkImageView view;
    make_layers(physical, device, VK_SAMPLE_COUNT_1_BIT, &image, &view);
    VkSubresourceLayout sub[LAYERS];
    uint8_t *pixels = map_guarded(device, &image, sub);
    if (!pixels)
        return;
    struct mapped vertices;
    make_vertices(physical, device, &vertices);

    VkRenderPass pass = multiview_pass(device, mask, VK_ATTACHMENT_LOAD_OP_CLEAR);
    VkRenderPass loading =
        reload ? multiview_pass(device, mask, VK_ATTACHMENT_LOAD_OP_LOAD) : VK_NULL_HANDLE;
    VkFramebuffer framebuffer = loader_framebuffer(device, pass, view, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkShaderModule vs = module(device, vk_loader_multiview_vert, sizeof(vk_loader_multiview_vert));
    VkShaderModule fs = fragment_views ? module(device, vk_loader_multiview_frag, sizeof(vk_loader_multiview_frag))
                                       : module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag));
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &layout) == VK_SUCCESS);
    VkPipeline pipeline = loader_passthrough_pipeline(device, pass, layout, vs, fs,
                                                      VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE, WIDTH, HEIGHT);
    CHECK(pipeline != VK_NULL_HANDLE);

    VkCommandPool pool;
    VkCommandBuffer buffer = begin_commands(device, &pool);
    VkClearValue clear;
    for (int c = 0; c < 4; ++c)
        clear.color.float32[c] = background[c] / 255.0f;
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.renderPass = pass;
    rb.framebuffer = framebuffer;
    rb.renderArea.extent.width = WIDTH;
    rb.renderArea.extent.height = HEIGHT;
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    /* The draw, recorded in the primary or in a secondary that continues
     * the pass. */
    VkCommandBuffer inner = VK_NULL_HANDLE;
    if (secondary) {
        VkCommandBufferAllocateInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
        bi.commandPool = pool;
        bi.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        bi.commandBufferCount = 1;
        CHECK(vkAllocateCommandBuffers(device, &bi, &inner) == VK_SUCCESS);
        VkCommandBufferInheritanceInfo inherit = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO };
        inherit.renderPass = pass;
        inherit.framebuffer = framebuffer;
        VkCommandBufferBeginInfo sb = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
        sb.flags = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
        sb.pInheritanceInfo = &inherit;
        CHECK(vkBeginCommandBuffer(inner, &sb) == VK_SUCCESS);
    }
    else
        vkCmdBeginRenderPass(buffer, &rb, VK_SUBPASS_CONTENTS_INLINE);
    VkCommandBuffer draws = secondary ? inner : buffer;
    vkCmdBindPipeline(draws, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(draws, 0, 1, &vertices.buffer, &zero);
    vkCmdDraw(draws, 3, 1, 0, 0);
    if (secondary) {
        CHECK(vkEndCommandBuffer(inner) == VK_SUCCESS);
        vkCmdBeginRenderPass(buffer, &rb, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
        vkCmdExecuteCommands(buffer, 1, &inner);
    }
    if (reload) {
        vkCmdEndRenderPass(buffer);
        rb.renderPass = loading;
        rb.clearValueCount = 0;
        vkCmdBeginRenderPass(buffer, &rb, VK_SUBPASS_CONTENTS_INLINE);
    }
    if (clear_attachments) {
        VkClearAttachment what;
        memset(&what, 0, sizeof(what));
        what.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        for (int c = 0; c < 4; ++c)
            what.clearValue.color.float32[c] = cleared[c] / 255.0f;
        const VkClearRect rect = { clear_rect, 0, 1 };
        vkCmdClearAttachments(buffer, 1, &what, 1, &rect);
    }
    vkCmdEndRenderPass(buffer);
    submit_and_wait(device, buffer);

    static uint8_t want[HEIGHT * WIDTH * 4];
    uint32_t wrong = 0;
    VkDeviceSize end = 0;
    for (uint32_t l = 0; l < LAYERS; ++l) {
        const int rendered = (mask >> l) & 1u;
        if (rendered)
            expect_view(l, fragment_views, clear_attachments, want);
        else
            memset(want, GUARD, sizeof(want));
        const uint8_t *base = pixels + sub[l].offset;
        for (uint32_t y = 0; y < HEIGHT; ++y) {
            const uint8_t *row = base + y * sub[l].rowPitch;
            for (uint32_t x = 0; x < WIDTH; ++x) {
                const uint8_t *w = want + 4 * (y * WIDTH + x);
                if (memcmp(row + 4 * x, w, 4) != 0 && wrong++ < 8)
                    fprintf(stderr, "vk_loader_multiview: mask 0x%x layer %u (%u, %u) is %02x%02x%02x%02x, not "
                            "%02x%02x%02x%02x\n", mask, l, x, y, row[4 * x], row[4 * x + 1], row[4 * x + 2],
                            row[4 * x + 3], w[0], w[1], w[2], w[3]);
            }
            for (VkDeviceSize i = 4 * WIDTH; i < sub[l].rowPitch && y + 1 < HEIGHT; ++i)
                wrong += row[i] != GUARD;
        }
        if (sub[l].offset + sub[l].size > end)
            end = sub[l].offset + sub[l].size;
    }
    for (VkDeviceSize i = end; i < image.size; ++i)
        wrong += pixels[i] != GUARD;
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_multiview: view mask 0x%x%s%s%s%s: every layer right\n", mask,
               secondary ? ", drawn by a secondary" : "", fragment_views ? ", view index in both stages" : "",
               clear_attachments ? ", attachment clear" : "", reload ? " in a second pass that loads the views" : "");

    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyPipeline(device, pipeline, NULL);
    vkDestroyPipelineLayout(device, layout, NULL);
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    if (loading)
        vkDestroyRenderPass(device, loading, NULL);
    vkDestroyImageView(device, view, NULL);
    free_mapped(device, &vertices);
    vkUnmapMemory(device, image.memory);
    free_mapped_image(device, &image);
}

/* The standard locations of four samples in a pixel (rows from the top). */
static const float sample_xy[4][2] = { { 0.375f, 0.125f }, { 0.875f, 0.375f }, { 0.125f, 0.625f },
                                       { 0.625f, 0.875f } };

/* How many of pixel (x, y)'s four samples view `view`'s triangle covers;
 * -1 when a sample lies on an edge (either answer is right). */
static int covered_samples(uint32_t view, uint32_t x, uint32_t y)
{
    double px[3], py[3];
    for (int k = 0; k < 3; ++k) {
        px[k] = (corners[k][0] + 0.25 * view + 1.0) * WIDTH / 2.0;
        py[k] = (corners[k][1] + 1.0) * HEIGHT / 2.0;   /* clip y -1 is the top row */
    }
    int n = 0;
    for (int s = 0; s < 4; ++s) {
        const double sx = x + sample_xy[s][0], sy = y + sample_xy[s][1];
        int positive = 0, negative = 0;
        for (int k = 0; k < 3; ++k) {
            const int j = (k + 1) % 3;
            const double e = (px[j] - px[k]) * (sy - py[k]) - (py[j] - py[k]) * (sx - px[k]);
            if (e > -1e-9 && e < 1e-9)
                return -1;
            positive += e > 0;
            negative += e < 0;
        }
        n += positive == 3 || negative == 3;
    }
    return n;
}

/* A four-sample multiview pass resolved at the end of its subpass into a
 * layered single-sample image: every view's pixel is the mean of its
 * samples (the view's triangle colour for those it covers, the clear
 * colour for the others), the layers outside the mask keep their guard
 * bytes. */
static void run_resolve(VkPhysicalDevice physical, VkDevice device, uint32_t mask)
{
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    struct mapped_image ms, image;
    VkImageView views[2];
    make_layers(physical, device, VK_SAMPLE_COUNT_4_BIT, &ms, &views[0]);
    make_layers(physical, device, VK_SAMPLE_COUNT_1_BIT, &image, &views[1]);
    VkSubresourceLayout sub[LAYERS];
    uint8_t *pixels = map_guarded(device, &image, sub);
    if (!pixels)
        return;
    struct mapped vertices;
    make_vertices(physical, device, &vertices);

    VkAttachmentDescription a[2];
    memset(a, 0, sizeof(a));
    a[0].format = format;
    a[0].samples = VK_SAMPLE_COUNT_4_BIT;
    a[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a[0].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a[1] = a[0];
    a[1].samples = VK_SAMPLE_COUNT_1_BIT;
    a[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a[1].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    const VkAttachmentReference colour = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    const VkAttachmentReference resolve = { 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpass = { 0 };
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    subpass.pResolveAttachments = &resolve;
    VkRenderPassMultiviewCreateInfoKHR multiview = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO_KHR };
    multiview.subpassCount = 1;
    multiview.pViewMasks = &mask;
    VkRenderPass pass = loader_host_read_pass(device, 2, a, &subpass, &multiview);
    CHECK(pass != VK_NULL_HANDLE);
    VkFramebuffer framebuffer = loader_framebuffer_of(device, pass, 2, views, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkShaderModule vs = module(device, vk_loader_multiview_vert, sizeof(vk_loader_multiview_vert));
    VkShaderModule fs = module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag));
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &layout) == VK_SUCCESS);
    VkPipeline pipeline = loader_passthrough_pipeline_samples(device, pass, layout, vs, fs,
                                                              VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE, WIDTH,
                                                              HEIGHT, VK_SAMPLE_COUNT_4_BIT);
    CHECK(pipeline != VK_NULL_HANDLE);

    VkCommandPool pool;
    VkCommandBuffer buffer = begin_commands(device, &pool);
    VkClearValue clear[2];
    memset(clear, 0, sizeof(clear));
    for (int c = 0; c < 4; ++c)
        clear[0].color.float32[c] = background[c] / 255.0f;
    loader_begin_pass(buffer, pass, framebuffer, WIDTH, HEIGHT, 2, clear, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(buffer, 0, 1, &vertices.buffer, &zero);
    vkCmdDraw(buffer, 3, 1, 0, 0);
    vkCmdEndRenderPass(buffer);
    submit_and_wait(device, buffer);

    uint32_t wrong = 0, mixed = 0;
    for (uint32_t l = 0; l < LAYERS; ++l) {
        const int rendered = (mask >> l) & 1u;
        const uint8_t drawn[4] = { unorm8(0.125 * l), unorm8(0.75), unorm8(0.5), 0xFF };
        for (uint32_t y = 0; y < HEIGHT; ++y) {
            const uint8_t *row = pixels + sub[l].offset + y * sub[l].rowPitch;
            for (uint32_t x = 0; x < WIDTH; ++x) {
                uint8_t want[4];
                const int n = rendered ? covered_samples(l, x, y) : 0;
                if (n < 0)
                    continue;
                for (int c = 0; c < 4; ++c)
                    want[c] = rendered ? (uint8_t)((n * drawn[c] + (4 - n) * background[c] + 2) / 4) : GUARD;
                mixed += n > 0 && n < 4;
                if (memcmp(row + 4 * x, want, 4) != 0 && wrong++ < 8)
                    fprintf(stderr, "vk_loader_multiview: resolved mask 0x%x layer %u (%u, %u) is %02x%02x%02x%02x, "
                            "not %02x%02x%02x%02x (%d samples covered)\n", mask, l, x, y, row[4 * x], row[4 * x + 1],
                            row[4 * x + 2], row[4 * x + 3], want[0], want[1], want[2], want[3], n);
            }
        }
    }
    CHECK(wrong == 0);
    CHECK(mixed > 0);
    if (wrong == 0)
        printf("vk_loader_multiview: view mask 0x%x, 4 samples resolved: every layer right (%u partly covered "
               "pixels)\n", mask, mixed);

    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyPipeline(device, pipeline, NULL);
    vkDestroyPipelineLayout(device, layout, NULL);
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    for (int i = 0; i < 2; ++i)
        vkDestroyImageView(device, views[i], NULL);
    free_mapped(device, &vertices);
    vkUnmapMemory(device, image.memory);
    free_mapped_image(device, &image);
    free_mapped_image(device, &ms);
}

int main(void)
{
    struct device d;
    if (!open_device(&d)) {
        if (d.instance)
            vkDestroyInstance(d.instance, NULL);
        return 1;
    }
    static const struct {
        uint32_t mask;
        int fragment_views, clear_attachments, reload, secondary;
    } cases[] = {
        { 0x3, 0, 0, 0, 0 },
        { 0xF, 0, 0, 0, 0 },
        { 0x5, 0, 0, 0, 0 },
        { 0xF, 1, 0, 0, 0 },
        { 0xA, 1, 1, 0, 0 },
        { 0x6, 0, 1, 1, 0 },
        { 0xD, 1, 0, 0, 1 },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        run(d.physical, d.device, cases[i].mask, cases[i].fragment_views, cases[i].clear_attachments,
            cases[i].reload, cases[i].secondary);
    run_resolve(d.physical, d.device, 0x9);
    vkDestroyDevice(d.device, NULL);
    vkDestroyInstance(d.instance, NULL);
    return failures ? 1 : 0;
}
