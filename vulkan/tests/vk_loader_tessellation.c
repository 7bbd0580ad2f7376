/* A tessellated draw through the Vulkan loader on the simulated GPU: the
 * device advertises tessellationShader and enables it; one quad patch of
 * four control points at levels 4 (outer and inner, from the control
 * stage's specialization constants) is drawn twice into a host-visible
 * 64 x 64 RGBA8 target. As triangles over the whole target, each domain
 * point coloured by its coordinates: every pixel away from the patch's
 * edges has the colour (u, v, 0) of its place in the domain, whatever
 * triangles the points make. In point mode, each point one pixel at
 * 4.5 + 56 (u, v): exactly the 5 x 5 grid of the domain's points is drawn,
 * in the control points' colour, and nothing else. With the argument
 * "geometry" the device also enables geometryShader and both draws go
 * through a geometry stage that passes the triangles, or the points, on as
 * they are: the same pixels. With the argument "secondary" both draws are
 * recorded in a secondary command buffer that the primary executes inside
 * the pass: the same pixels again. Exits 0 when every check holds. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_tessellation"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_quad.h"

#include "vk_loader_triangle_vert.h"
#include "vk_loader_triangle_frag.h"
#include "vk_loader_tess_levels_tesc.h"
#include "vk_loader_tess_quad_tese.h"
#include "vk_loader_tess_quad_points_tese.h"
#include "vk_loader_tess_pass_triangles_geom.h"
#include "vk_loader_tess_pass_points_geom.h"

#define SIZE 64
#define GUARD 0xA5

/* The pipeline of the four stages in `modules` (vertex, control,
 * evaluation, fragment), with geometry stage `geometry` after the
 * evaluation stage unless it is null. */
static VkPipeline tess_pipeline(VkDevice device, VkRenderPass pass, VkPipelineLayout layout,
                                const VkShaderModule modules[4], VkShaderModule geometry)
{
    static const float levels[6] = { 4, 4, 4, 4, 4, 4 };
    VkSpecializationMapEntry entries[6];
    for (uint32_t k = 0; k < 6; ++k) {
        entries[k].constantID = k;
        entries[k].offset = 4 * k;
        entries[k].size = 4;
    }
    const VkSpecializationInfo spec = { 6, entries, sizeof(levels), levels };
    const VkShaderStageFlagBits kinds[5] = { VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                             VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, VK_SHADER_STAGE_GEOMETRY_BIT };
    const VkShaderModule all[5] = { modules[0], modules[1], modules[2], modules[3], geometry };
    VkPipelineShaderStageCreateInfo stages[5];
    const uint32_t count = geometry ? 5 : 4;
    loader_stage_infos(count, kinds, all, stages);
    stages[1].pSpecializationInfo = &spec;
    VkPipelineTessellationStateCreateInfo tess = { .sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO };
    tess.patchControlPoints = 4;
    const VkPipeline pipeline = loader_position_colour_pipeline(device, pass, layout, count, stages,
                                                                VK_PRIMITIVE_TOPOLOGY_PATCH_LIST, &tess, SIZE);
    CHECK(pipeline != VK_NULL_HANDLE);
    return pipeline;
}

/* The patch drawn with `pipeline` into the target, cleared to 0: inline,
 * or when `secondary` by a secondary command buffer that the primary
 * executes inside the pass. */
static void draw(VkDevice device, VkRenderPass pass, const struct loader_target *t, VkPipeline pipeline,
                 VkBuffer vertices, int secondary)
{
    if (!secondary) {
        failures += loader_draw_and_wait(device, pass, t, SIZE, GUARD, pipeline, vertices, 4);
        return;
    }
    memset(t->pixels, GUARD, (size_t)t->image.size);
    VkCommandPool pool;
    VkCommandBuffer primary = loader_begin_commands(device, &pool);
    CHECK(primary != VK_NULL_HANDLE);
    if (!primary) {
        vkDestroyCommandPool(device, pool, NULL);
        return;
    }
    VkCommandBufferAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer drawing = VK_NULL_HANDLE;
    CHECK(vkAllocateCommandBuffers(device, &ai, &drawing) == VK_SUCCESS);
    VkCommandBufferInheritanceInfo inherit = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO };
    inherit.renderPass = pass;
    inherit.framebuffer = t->framebuffer;
    VkCommandBufferBeginInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
    bi.flags = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    bi.pInheritanceInfo = &inherit;
    CHECK(vkBeginCommandBuffer(drawing, &bi) == VK_SUCCESS);
    vkCmdBindPipeline(drawing, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(drawing, 0, 1, &vertices, &zero);
    vkCmdDraw(drawing, 4, 1, 0, 0);
    CHECK(vkEndCommandBuffer(drawing) == VK_SUCCESS);

    VkClearValue clear;
    memset(&clear, 0, sizeof(clear));
    loader_begin_pass(primary, pass, t->framebuffer, SIZE, SIZE, 1, &clear,
                      VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    vkCmdExecuteCommands(primary, 1, &drawing);
    vkCmdEndRenderPass(primary);
    CHECK(loader_submit_and_wait(device, primary) == VK_SUCCESS);
    vkDestroyCommandPool(device, pool, NULL);
    CHECK(loader_target_guards_changed(t, SIZE, GUARD) == 0);
}

int main(int argc, char **argv)
{
    int through_geometry = 0, secondary = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "geometry") == 0) {
            through_geometry = 1;
        } else if (strcmp(argv[i], "secondary") == 0) {
            secondary = 1;
        } else {
            fprintf(stderr, "usage: vk_loader_tessellation [geometry] [secondary]\n");
            return 2;
        }
    }
    struct loader_device d;
    VkPhysicalDeviceFeatures features;
    memset(&features, 0, sizeof(features));
    features.tessellationShader = VK_TRUE;
    features.geometryShader = through_geometry ? VK_TRUE : VK_FALSE;
    if (!loader_device_open_with("vk_loader_tessellation", &features, &d))
        return 1;
    VkPhysicalDeviceFeatures supported;
    memset(&supported, 0, sizeof(supported));
    vkGetPhysicalDeviceFeatures(d.physical, &supported);
    CHECK(supported.tessellationShader == VK_TRUE);
    CHECK(!through_geometry || supported.geometryShader == VK_TRUE);
    VkDevice device = d.device;
    VkRenderPass pass;
    struct loader_target t;
    VkPipelineLayout layout;
    failures += loader_plain_target_open(d.physical, device, SIZE, GUARD, &pass, &t, &layout);
    VkShaderModule modules[4] = {
        loader_shader_module(device, vk_loader_triangle_vert, sizeof(vk_loader_triangle_vert)),
        loader_shader_module(device, vk_loader_tess_levels_tesc, sizeof(vk_loader_tess_levels_tesc)),
        loader_shader_module(device, vk_loader_tess_quad_tese, sizeof(vk_loader_tess_quad_tese)),
        loader_shader_module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag)),
    };
    VkShaderModule points = loader_shader_module(device, vk_loader_tess_quad_points_tese,
                                                 sizeof(vk_loader_tess_quad_points_tese));
    CHECK(modules[0] && modules[1] && modules[2] && modules[3] && points);
    VkShaderModule geometry[2] = { VK_NULL_HANDLE, VK_NULL_HANDLE };
    if (through_geometry) {
        geometry[0] = loader_shader_module(device, vk_loader_tess_pass_triangles_geom,
                                           sizeof(vk_loader_tess_pass_triangles_geom));
        geometry[1] = loader_shader_module(device, vk_loader_tess_pass_points_geom,
                                           sizeof(vk_loader_tess_pass_points_geom));
        CHECK(geometry[0] && geometry[1]);
    }
    const VkPipeline surface = tess_pipeline(device, pass, layout, modules, geometry[0]);
    const VkShaderModule domain = modules[2];
    modules[2] = points;
    const VkPipeline grid = tess_pipeline(device, pass, layout, modules, geometry[1]);
    modules[2] = domain;

    /* The patch's corners in the order the evaluation stage mixes them,
     * over the whole target, green. */
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(d.physical, &memory);
    struct mapped vertices;
    CHECK(make_mapped(device, &memory, 4 * 32, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices));
    const float corners[4][2] = { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } };
    for (uint32_t k = 0; k < 4; ++k) {
        const float v[8] = { corners[k][0], corners[k][1], 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f };
        memcpy(vertices.data + 32 * k, v, sizeof(v));
    }
    if (failures || !surface || !grid)
        return 1;

    draw(device, pass, &t, surface, vertices.buffer, secondary);
    uint32_t wrong = 0, checked = 0;
    for (uint32_t y = 0; y < SIZE; ++y)
        for (uint32_t x = 0; x < SIZE; ++x) {
            /* The domain's colour at the pixel centre, the blue and alpha
             * exact; every pixel is inside the patch. */
            const double want[4] = { (x + 0.5) / SIZE * 255, (y + 0.5) / SIZE * 255, 0, 255 };
            const uint8_t *p = loader_target_pixel(&t, x, y);
            int bad = p[2] != 0 || p[3] != 255;
            for (int c = 0; c < 2; ++c)
                bad |= fabs(p[c] - want[c]) > 1.5;
            if (bad && wrong++ < 5)
                fprintf(stderr, "vk_loader_tessellation: pixel %u, %u is %u %u %u %u, the domain gives %.1f %.1f 0 255\n",
                        x, y, p[0], p[1], p[2], p[3], want[0], want[1]);
            ++checked;
        }
    CHECK(wrong == 0);
    CHECK(checked == SIZE * SIZE);

    draw(device, pass, &t, grid, vertices.buffer, secondary);
    wrong = 0;
    uint32_t lit = 0;
    for (uint32_t y = 0; y < SIZE; ++y)
        for (uint32_t x = 0; x < SIZE; ++x) {
            const int on_grid = x >= 4 && y >= 4 && (x - 4) % 14 == 0 && (y - 4) % 14 == 0 && x <= 60 && y <= 60;
            const uint8_t *p = loader_target_pixel(&t, x, y);
            const int green = p[0] == 0 && p[1] == 255 && p[2] == 0 && p[3] == 255;
            const int clear = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
            lit += green;
            if ((on_grid ? !green : !clear) && wrong++ < 5)
                fprintf(stderr, "vk_loader_tessellation: pixel %u, %u is %u %u %u %u, %s\n", x, y, p[0], p[1], p[2],
                        p[3], on_grid ? "a point" : "not a point");
        }
    CHECK(wrong == 0);
    CHECK(lit == 25);

    free_mapped(device, &vertices);
    vkDestroyPipeline(device, surface, NULL);
    vkDestroyPipeline(device, grid, NULL);
    for (uint32_t k = 0; k < 4; ++k)
        vkDestroyShaderModule(device, modules[k], NULL);
    vkDestroyShaderModule(device, points, NULL);
    for (uint32_t k = 0; k < 2; ++k)
        if (geometry[k])
            vkDestroyShaderModule(device, geometry[k], NULL);
    loader_plain_target_close(device, pass, &t, layout);
    loader_device_close(&d);
    if (failures)
        return 1;
    printf("vk_loader_tessellation: a quad patch at levels 4 drew its colours and its 25 points%s%s\n",
           through_geometry ? " through geometry stages" : "", secondary ? " from a secondary command buffer" : "");
    return 0;
}
