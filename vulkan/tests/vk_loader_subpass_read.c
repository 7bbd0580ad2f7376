/* A two-subpass render pass through the Vulkan loader on the simulated
 * GPU: the first subpass clears a colour attachment and draws rectangles
 * into it, the second reads that colour as an input attachment, from the
 * tile, and writes it with its channels moved into a second attachment,
 * a host-visible linear image; the first colour is not stored, then
 * stored, in RGBA8 and then in RGBA8UI (integers written, read through an
 * unsigned subpass input and written again). Every pixel is compared with the
 * host's expectation (the last rectangle holding the pixel's centre, or
 * the clear colour), and the row padding and the memory behind the image
 * keep their guard bytes. Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Runs one draw-then-read-back scene four times, for two formats and two store operations,
   building and destroying every Vulkan object but the device in each run. One table of rectangles
   feeds both sides of the test: run turns it into vertices for the GPU, and expected walks it on
   the host to predict each output pixel. Control goes from main to run, which creates images,
   pass, descriptor set and pipelines, records both subpasses in one command buffer, waits for the
   GPU and then compares mapped memory. The guard fill has to come before the submit and the
   comparison after the wait. */
#define LOADER_PROGRAM "vk_loader_subpass_read"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"

#include "vk_loader_triangle_vert.h"
#include "vk_loader_triangle_frag.h"
#include "vk_loader_subpass_read_frag.h"
#include "vk_loader_integer_colour_frag.h"
#include "vk_loader_subpass_read_uint_frag.h"

#define WIDTH 40
#define HEIGHT 24
/* No byte that expected can return equals this value: the background gives 30 10 20 BF and the
   rectangles 00 FF 10 00, F0 00 80 BF and 66 22 44 77. An output pixel the GPU leaves untouched
   therefore fails the comparison; keep that true when changing a colour. */
#define GUARD 0xA5
/* Counts the rectangles of the first subpass; the table holds one more, at index RECTS, for the
   second. */
#define RECTS 3

/* A rectangle in pixels, [x0, x1) x [y0, y1), drawn in list order; the
 * last one covers the whole target, drawn by the second subpass. */
struct rect {
    /* The edges are whole numbers while pixel centres lie at .5, so no centre falls on an edge and
       the result does not hang on how the rasterizer breaks ties. */
    float x0, y0, x1, y1;
    uint8_t rgba[4];
};
/* The first two overlap in x 14 to 21, y 7 to 13, and the second and third in x 30 to 37, y 7 to
   20, so drawing order shows in the result. The last entry's colour goes into the vertices, but
   expected ignores it. */
static const struct rect rects[RECTS + 1] = {
    { 3.0f, 2.0f, 21.0f, 13.0f, { 0xFF, 0x10, 0x00, 0xFF } },
    { 14.0f, 7.0f, 37.0f, 20.0f, { 0x00, 0x80, 0xF0, 0x40 } },
    { 30.0f, 0.0f, 40.0f, 24.0f, { 0x22, 0x44, 0x66, 0x88 } },
    { 0.0f, 0.0f, (float)WIDTH, (float)HEIGHT, { 0, 0, 0, 0 } },
};
/* Four different values, so that swapped channels show up in uncovered pixels too. */
static const uint8_t background[4] = { 0x10, 0x20, 0x30, 0x40 };

/* Returns the image and hands its memory and that memory's size to the caller, who has to destroy
   the image and free the memory. */
static VkImage make_image(VkPhysicalDevice physical, VkDevice device, VkFormat format, VkImageTiling tiling,
                          VkImageUsageFlags usage, VkDeviceMemory *memory, VkDeviceSize *size)
{
    VkImageCreateInfo ii = loader_image_2d_info(format, WIDTH, HEIGHT, 1, tiling, usage);
    struct mapped_image bound;
    CHECK(make_mapped_image(physical, device, &ii, &bound));
    *memory = bound.memory;
    *size = bound.size;
    return bound.image;
}

static VkImageView make_view(VkDevice device, VkImage image, VkFormat format)
{
    VkImageView view = loader_image_view(device, image, format, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    CHECK(view != VK_NULL_HANDLE);
    return view;
}

/* Attachment 0 the tile colour, cleared and stored as `store` says; 1 the
 * second subpass's output, which the host reads after the pass. */
static VkRenderPass two_subpasses(VkDevice device, VkFormat format, VkAttachmentStoreOp store)
{
    VkAttachmentDescription a[2];
    memset(a, 0, sizeof(a));
    a[0].format = format;
    a[0].samples = VK_SAMPLE_COUNT_1_BIT;
    /* The clear supplies the colour of pixels no rectangle covers, which the second subpass then
       reads. */
    a[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    /* A store operation takes effect after the attachment's last use in the pass, so even with
       DONT_CARE the second subpass must still see the colour. */
    a[0].storeOp = store;
    a[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    /* Old contents may be dropped: attachment 0 is cleared and attachment 1 is wholly overwritten. */
    a[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a[0].finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    /* Takes over format, sample count, stencil operations and initial layout; the next lines
       change what differs. */
    a[1] = a[0];
    /* Nothing is loaded or cleared here, so the last rectangle has to cover every pixel of the
       target. */
    a[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    /* The host reads this linear image through a mapping, which Vulkan defines for the general
       layout but not for the optimal ones. */
    a[1].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    /* This reference and the next name the same attachment 0 in two layouts; the render pass makes
       the transition between the subpasses. */
    const VkAttachmentReference drawn = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    const VkAttachmentReference input = { 0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL };
    const VkAttachmentReference output = { 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpasses[2];
    memset(subpasses, 0, sizeof(subpasses));
    subpasses[0].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpasses[0].colorAttachmentCount = 1;
    subpasses[0].pColorAttachments = &drawn;
    subpasses[1].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpasses[1].inputAttachmentCount = 1;
    subpasses[1].pInputAttachments = &input;
    subpasses[1].colorAttachmentCount = 1;
    subpasses[1].pColorAttachments = &output;
    VkSubpassDependency deps[2];
    memset(deps, 0, sizeof(deps));
    /* Colour writes of the first subpass must be finished and visible before fragment shaders of
       the second read them as an input attachment. */
    deps[0].srcSubpass = 0;
    deps[0].dstSubpass = 1;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    deps[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[0].dstAccessMask = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
    /* An input attachment is read at the fragment's own position, so the dependency can hold
       region by region, which lets a tiled GPU keep the colour in the tile. */
    deps[0].dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    /* Makes the output visible to host reads after the pass; waiting for the submission to finish
       does not by itself do that. */
    deps[1].srcSubpass = 1;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_HOST_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    VkRenderPassCreateInfo ri = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    ri.attachmentCount = 2;
    ri.pAttachments = a;
    ri.subpassCount = 2;
    ri.pSubpasses = subpasses;
    ri.dependencyCount = 2;
    ri.pDependencies = deps;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(device, &ri, NULL, &pass) == VK_SUCCESS);
    return pass;
}

/* Builds a pipeline tied to one subpass index of the pass. Both subpasses share this vertex
   layout, and so one vertex buffer. */
static VkPipeline pipeline_of(VkDevice device, VkRenderPass pass, uint32_t subpass, VkPipelineLayout layout,
                              VkShaderModule vs, VkShaderModule fs)
{
    /* The stride is 32 bytes: a four-float position at offset 0 and a four-float colour at 16. The
       vertex loop in run writes the same layout, so change both together. */
    const VkVertexInputBindingDescription binding = { 0, 8 * sizeof(float), VK_VERTEX_INPUT_RATE_VERTEX };
    const VkVertexInputAttributeDescription attributes[2] = {
        { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
        { 1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 },
    };
    VkPipelineVertexInputStateCreateInfo vertex_input = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO };
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = 2;
    vertex_input.pVertexAttributeDescriptions = attributes;
    VkPipeline pipeline =
        loader_pipeline_in_subpass(device, pass, subpass, layout, vs, fs, &vertex_input,
                                   VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE, WIDTH, HEIGHT, VK_SAMPLE_COUNT_1_BIT,
                                   NULL);
    CHECK(pipeline != VK_NULL_HANDLE);
    return pipeline;
}

/* What the second subpass writes at pixel (x, y). */
static void expected(uint32_t x, uint32_t y, uint8_t out[4])
{
    /* Stays in force when no rectangle holds the centre. */
    const uint8_t *c = background;
    const float px = (float)x + 0.5f, py = (float)y + 0.5f;
    /* Runs on after a match so that the last one wins, as in drawing order. Pixel (20, 12) has its
       centre at (20.5, 12.5), inside the first two rectangles, and gets the second's colour. The
       full-target rectangle is left out. */
    for (uint32_t r = 0; r < RECTS; ++r)
        if (px >= rects[r].x0 && px < rects[r].x1 && py >= rects[r].y0 && py < rects[r].y1)
            c = rects[r].rgba;
    /* The output channels are blue, red, green and inverted alpha. The background 10 20 30 40
       becomes 30 10 20 BF, since 255 - 64 = 191. */
    out[0] = c[2];
    out[1] = c[0];
    out[2] = c[1];
    out[3] = (uint8_t)(255 - c[3]);
}

/* The first subpass's and the second's fragment programs for a format. */
struct read_case {
    VkFormat format;
    const uint32_t *draw_code, *read_code;
    /* Sizes in bytes, as Vulkan wants them; they are stored because sizeof on the pointers above
       would not give the arrays' lengths. */
    size_t draw_bytes, read_bytes;
    /* Nonzero selects the integer member of the clear colour union. */
    int integer;
};

static const struct read_case unorm_case = { VK_FORMAT_R8G8B8A8_UNORM, vk_loader_triangle_frag,
                                             vk_loader_subpass_read_frag, sizeof(vk_loader_triangle_frag),
                                             sizeof(vk_loader_subpass_read_frag), 0 };
static const struct read_case uint_case = { VK_FORMAT_R8G8B8A8_UINT, vk_loader_integer_colour_frag,
                                            vk_loader_subpass_read_uint_frag, sizeof(vk_loader_integer_colour_frag),
                                            sizeof(vk_loader_subpass_read_uint_frag), 1 };

/* Does one complete case: `k` picks format and shaders, `store` what happens to the first colour
   after the pass, and `name` labels the messages. The expected bytes are the same in all cases. */
static void run(VkPhysicalDevice physical, VkDevice device, const struct read_case *k, VkAttachmentStoreOp store,
                const char *name)
{
    VkDeviceMemory tile_memory = VK_NULL_HANDLE, memory = VK_NULL_HANDLE;
    VkDeviceSize tile_size = 0, size = 0;
    /* The input attachment usage is needed for the descriptor written below, the colour usage for
       the first subpass. */
    VkImage tile = make_image(physical, device, k->format, VK_IMAGE_TILING_OPTIMAL,
                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT, &tile_memory,
                              &tile_size);
    /* Linear tiling gives the host a defined place for each texel, found through the offset and
       row pitch queried below. */
    VkImage out = make_image(physical, device, k->format, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, &memory,
                             &size);
    uint8_t *pixels = NULL;
    CHECK(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, (void **)&pixels) == VK_SUCCESS);
    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout layout;
    vkGetImageSubresourceLayout(device, out, &sub, &layout);
    /* The order is the attachment numbering of two_subpasses: 0 the tile colour, 1 the output. */
    VkImageView views[2] = { make_view(device, tile, k->format), make_view(device, out, k->format) };
    VkRenderPass pass = two_subpasses(device, k->format, store);
    VkFramebuffer framebuffer = loader_framebuffer_of(device, pass, 2, views, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkPhysicalDeviceMemoryProperties memory_types;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_types);
    struct mapped vertices;
    /* Four rectangles of six 32-byte vertices, 768 bytes. */
    CHECK(make_mapped(device, &memory_types, sizeof(float) * 8 * 6 * (RECTS + 1), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                      &vertices));
    if (!pixels || !vertices.data)
        return;
    /* Fills the whole allocation, not just the texels, so that padding and trailing bytes can be
       checked too. */
    memset(pixels, GUARD, (size_t)size);
    /* Two triangles a rectangle, positions in clip space, colours. */
    float *v = (float *)vertices.data;
    /* Bit 0 of a corner picks x1 over x0 and bit 1 picks y1 over y0. The triangles 0 1 2 and 2 1 3
       share the diagonal from 1 to 2 and wind the same way. */
    static const uint32_t corners[6] = { 0, 1, 2, 2, 1, 3 };
    /* Includes index RECTS, so the full-target rectangle lands in vertices 18 to 23. */
    for (uint32_t r = 0; r <= RECTS; ++r)
        for (uint32_t c = 0; c < 6; ++c) {
            float *at = v + 8 * (6 * r + c);
            const float x = corners[c] & 1 ? rects[r].x1 : rects[r].x0;
            const float y = corners[c] & 2 ? rects[r].y1 : rects[r].y0;
            /* Maps pixels 0 to 40 onto -1 to 1: x = 3 gives -0.85. Vulkan's clip space has y
               pointing down, so the next line needs no flip. */
            at[0] = 2.0f * x / WIDTH - 1.0f;
            at[1] = 2.0f * y / HEIGHT - 1.0f;
            at[2] = 0.5f;
            at[3] = 1.0f;
            /* This `k` is the channel index and hides the case parameter inside the loop. Colours
               go in as fractions of 255 for both formats. */
            for (int k = 0; k < 4; ++k)
                at[4 + k] = rects[r].rgba[k] / 255.0f;
        }

    /* The input attachment's set. */
    const VkDescriptorSetLayoutBinding binding = { 0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1,
                                                   VK_SHADER_STAGE_FRAGMENT_BIT, NULL };
    VkDescriptorSetLayoutCreateInfo dl = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO };
    dl.bindingCount = 1;
    dl.pBindings = &binding;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorSetLayout(device, &dl, NULL, &set_layout) == VK_SUCCESS);
    const VkDescriptorPoolSize pool_size = { VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1 };
    VkDescriptorPoolCreateInfo dp = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO };
    dp.maxSets = 1;
    dp.poolSizeCount = 1;
    dp.pPoolSizes = &pool_size;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorPool(device, &dp, NULL, &descriptor_pool) == VK_SUCCESS);
    VkDescriptorSetAllocateInfo da = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO };
    da.descriptorPool = descriptor_pool;
    da.descriptorSetCount = 1;
    da.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    CHECK(vkAllocateDescriptorSets(device, &da, &set) == VK_SUCCESS);
    /* Input attachments use no sampler, hence the null handle. The layout has to match the second
       subpass's input reference. */
    const VkDescriptorImageInfo image_info = { VK_NULL_HANDLE, views[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL };
    VkWriteDescriptorSet write = { .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET };
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
    write.pImageInfo = &image_info;
    vkUpdateDescriptorSets(device, 1, &write, 0, NULL);

    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    VkPipelineLayout plain_layout = VK_NULL_HANDLE, read_layout = VK_NULL_HANDLE;
    /* Created while `li` still lists no sets, for the first subpass; the same structure then gains
       the set for the second. */
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &plain_layout) == VK_SUCCESS);
    li.setLayoutCount = 1;
    li.pSetLayouts = &set_layout;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &read_layout) == VK_SUCCESS);
    VkShaderModuleCreateInfo mi = { .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO };
    VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE, read_fs = VK_NULL_HANDLE;
    mi.codeSize = sizeof(vk_loader_triangle_vert);
    mi.pCode = vk_loader_triangle_vert;
    CHECK(vkCreateShaderModule(device, &mi, NULL, &vs) == VK_SUCCESS);
    mi.codeSize = k->draw_bytes;
    mi.pCode = k->draw_code;
    CHECK(vkCreateShaderModule(device, &mi, NULL, &fs) == VK_SUCCESS);
    mi.codeSize = k->read_bytes;
    mi.pCode = k->read_code;
    CHECK(vkCreateShaderModule(device, &mi, NULL, &read_fs) == VK_SUCCESS);
    VkPipeline draw = pipeline_of(device, pass, 0, plain_layout, vs, fs);
    VkPipeline read = pipeline_of(device, pass, 1, read_layout, vs, read_fs);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = loader_begin_commands(device, &pool);
    CHECK(cb != VK_NULL_HANDLE);
    /* Clear values are indexed by attachment; the second is ignored, as attachment 1 is not
       cleared. */
    VkClearValue clear[2];
    memset(clear, 0, sizeof(clear));
    /* The colour is a union read according to the format: 0x10 goes in as the integer 16 for
       RGBA8UI, but as 16/255, about 0.063, for RGBA8. */
    for (int c = 0; c < 4; ++c) {
        if (k->integer)
            clear[0].color.uint32[c] = background[c];
        else
            clear[0].color.float32[c] = background[c] / 255.0f;
    }
    loader_begin_pass(cb, pass, framebuffer, WIDTH, HEIGHT, 1, clear, VK_SUBPASS_CONTENTS_INLINE);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertices.buffer, &zero);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, draw);
    vkCmdDraw(cb, 6 * RECTS, 1, 0, 0);
    /* Ends the first subpass; the `read` pipeline was made for subpass 1 and may be used only from
       here on. The vertex buffer stays bound. */
    vkCmdNextSubpass(cb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, read);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, read_layout, 0, 1, &set, 0, NULL);
    /* Starts at vertex 18, the full-target rectangle, so that the second fragment shader runs once
       for each pixel. */
    vkCmdDraw(cb, 6, 1, 6 * RECTS, 0);
    vkCmdEndRenderPass(cb);
    /* The mapped pixels may be read only once this wait has returned. */
    CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);

    uint32_t wrong = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        /* Rows are rowPitch bytes apart, which may be more than the 160 bytes of their texels. */
        const uint8_t *row = pixels + layout.offset + y * layout.rowPitch;
        for (uint32_t x = 0; x < WIDTH; ++x) {
            uint8_t want[4];
            expected(x, y, want);
            /* The count goes up only on a mismatch, and details are printed only while it was
               below 4. Guard bytes changed in earlier rows add to the same count. */
            if (memcmp(row + 4 * x, want, 4) != 0 && wrong++ < 4)
                fprintf(stderr,
                        "vk_loader_subpass_read: %s: pixel (%u, %u) is %02x%02x%02x%02x, not %02x%02x%02x%02x\n",
                        name, x, y, row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3], want[0], want[1],
                        want[2], want[3]);
        }
        /* Checks from byte 160 to the row pitch, and does nothing when rows are tightly packed.
           The last row is skipped; the loop after this one starts at the end of the image's
           reported size. */
        for (VkDeviceSize i = 4 * WIDTH; i < layout.rowPitch && y + 1 < HEIGHT; ++i)
            wrong += row[i] != GUARD;
    }
    for (VkDeviceSize i = layout.offset + layout.size; i < size; ++i)
        wrong += pixels[i] != GUARD;
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_subpass_read: %s: all %u pixels read from the tile and the guard bytes are right\n", name,
               WIDTH * HEIGHT);

    /* Also frees the command buffer, which is no longer pending after the wait. */
    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyPipeline(device, draw, NULL);
    vkDestroyPipeline(device, read, NULL);
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);
    vkDestroyShaderModule(device, read_fs, NULL);
    vkDestroyPipelineLayout(device, plain_layout, NULL);
    vkDestroyPipelineLayout(device, read_layout, NULL);
    /* Frees the descriptor set along with its pool. */
    vkDestroyDescriptorPool(device, descriptor_pool, NULL);
    vkDestroyDescriptorSetLayout(device, set_layout, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyImageView(device, views[0], NULL);
    vkDestroyImageView(device, views[1], NULL);
    vkUnmapMemory(device, memory);
    /* Images go before the memory bound to them. */
    vkDestroyImage(device, tile, NULL);
    vkDestroyImage(device, out, NULL);
    vkFreeMemory(device, tile_memory, NULL);
    vkFreeMemory(device, memory, NULL);
    free_mapped(device, &vertices);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_subpass_read", &d))
        return 1;
    /* The four cases run one after another whatever the earlier ones found; the exit code is taken
       from the failure count at the end. */
    run(d.physical, d.device, &unorm_case, VK_ATTACHMENT_STORE_OP_DONT_CARE, "a colour kept in the tile only");
    run(d.physical, d.device, &unorm_case, VK_ATTACHMENT_STORE_OP_STORE, "a colour stored too");
    run(d.physical, d.device, &uint_case, VK_ATTACHMENT_STORE_OP_DONT_CARE, "an RGBA8UI colour kept in the tile only");
    run(d.physical, d.device, &uint_case, VK_ATTACHMENT_STORE_OP_STORE, "an RGBA8UI colour stored too");
    loader_device_close(&d);
    return failures ? 1 : 0;
}
