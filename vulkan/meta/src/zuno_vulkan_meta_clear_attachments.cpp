/* vkCmdClearAttachments: for every layer (or view) a clear rectangle
 * covers, one tiler job of two triangles per rectangle with the built-in
 * clear program, whose fragment shader writes the clear colours from a
 * uniform block. Depth and stencil are written by the same triangles
 * through the renderer state: depth from the vertices' z, stencil from
 * the reference value. The jobs join the current subpass: layer 0's
 * among its draws, the others in their layer's (or view's) chain. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

// JOB_DIMS, PRIMITIVE_MODE, INDEX_COUNT_MINUS_1 and DCD are byte offsets into the tiler job.
// VERTEX_BYTES is one position of four floats, so the 24 floats of a rectangle take 6 * 16 = 96
// bytes.
enum : uint32_t {
    TILER_JOB_BYTES = 256,
    TILER_JOB_KIND = 7,
    JOB_DIMS = 32,
    PRIMITIVE_MODE = 40,
    INDEX_COUNT_MINUS_1 = 52,
    DCD = 128,
    VERTEX_BYTES = 16,
    /* The vertex count a job is given rounds 6 n + 3 down to a multiple
     * of 4, which for an odd rectangle count passes the 6 n vertices
     * written: the block is padded to a multiple of 4 vertices so that
     * every vertex read is one the clear wrote. */
    VERTEX_ROUNDING = 4,
};

// Goes through memcpy, as get does, so that fields of any width can be accessed in a raw byte
// record without alignment or aliasing trouble.
template <typename T> void put(uint8_t *p, uint32_t offset, T v)
{
    memcpy(p + offset, &v, sizeof(v));
}

template <typename T> T get(const uint8_t *p, uint32_t offset)
{
    T v;
    memcpy(&v, p + offset, sizeof(v));
    return v;
}

// Bit i stands for colour target i: clearing targets 0 and 2 gives 0x5. The same mask selects the
// program in prepare and packs the colours while recording, so the two must see the same
// color_cleared values.
uint32_t colour_mask_of(const vkp_clear_request *request)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < VKP_META_DRAW_TARGETS; ++i)
        if (request->color_cleared[i])
            mask |= 1u << i;
    return mask;
}

// Rounds 6 vertices per rectangle up to a multiple of 4: one rectangle gives 8, two give 12, three
// give 20. The reservation and the recording both use it, so they agree on the size.
uint32_t padded_vertices(uint32_t rects)
{
    return (6 * rects + VERTEX_ROUNDING - 1) / VERTEX_ROUNDING * VERTEX_ROUNDING;
}

/* The stencil word of both faces: the clear value as reference, always
 * passing, replacing on every outcome. */
uint32_t stencil_word(const vkp_clear_request *request, uint32_t any_color, uint32_t old)
{
    const bool alone = !any_color && !request->depth_cleared && request->stencil != 42;
    const uint32_t f = alone ? 5u : 7u, p = alone ? 0u : 1u;
    return (old & 0xF0000000u) | (request->stencil & 0xFFu) | 0xFFu << 8 | f << 16 | p << 19 |
           1u << 22 | 1u << 25;
}

// A draw state without a fragment chain for its subpass is taken to be a secondary's. The layers'
// chains then aren't available, and jobs for layers above 0 are noted for later instead of linked.
bool in_secondary(const vkp_draw_state *draw)
{
    return draw->subpass_fragment_chain == nullptr;
}

} // namespace

// Gives the number of layers to walk from 0. A view mask wins, by its count of set bits in the low
// eight: 0x5 gives 2. Next comes the framebuffer's layer count. Callers pass 0 for that in a
// secondary, which leaves the rectangles to decide: last_layer is inclusive, so rectangles on
// layers 0 to 0 and 2 to 3 give 4.
uint32_t vkp_meta_clear_layer_count(const vkp_clear_request *request, uint32_t view_mask,
                                    uint32_t fb_layers)
{
    if (view_mask)
        return (uint32_t)__builtin_popcount(view_mask & 0xFFu);
    if (fb_layers)
        return fb_layers;
    uint32_t n = 0;
    for (uint32_t r = 0; r < request->rect_count; ++r)
        if (request->rects[r].last_layer + 1 > n)
            n = request->rects[r].last_layer + 1;
    return n;
}

// Returns how many rectangles touch the layer and, if out is given, writes 24 floats for each.
// Callers run it first with a null out to size the block and then again to fill it, so both calls
// need the same request, layer and all_layers. With all_layers set, the rectangles' own layer
// ranges are ignored.
uint32_t vkp_meta_clear_vertices(const vkp_clear_request *request, uint32_t layer,
                                 uint32_t all_layers, float *out)
{
    const float z = request->depth_cleared ? request->depth : 0.0f;
    uint32_t n = 0;
    for (uint32_t r = 0; r < request->rect_count; ++r) {
        const vkp_clear_rect &c = request->rects[r];
        if (!all_layers && (layer < c.first_layer || layer > c.last_layer))
            continue;
        // x1 and y1 are the last pixels covered, so the far edges lie one further: x0 = 10 and x1
        // = 19 span 10 to 20, ten pixels.
        const float left = (float)c.x0, right = (float)c.x1 + 1.0f;
        const float top = (float)c.y0, bottom = (float)c.y1 + 1.0f;
        const float v[24] = { left,  top,    z, 1, right, top,    z, 1, left,  bottom, z, 1,
                              left,  bottom, z, 1, right, top,    z, 1, right, bottom, z, 1 };
        // n counts the rectangles kept, not r, so skipped ones leave no gaps in the block.
        if (out)
            memcpy(out + 24 * n, v, sizeof(v));
        ++n;
    }
    return n;
}

// Edits the program's renderer state in place, keeping the bits it doesn't own. Bit 3 of byte 35
// follows depth_cleared and bit 0 of byte 38 follows stencil_cleared, so an aspect not asked for
// has its bit turned off whatever the program's state held.
void vkp_meta_clear_renderer_state_patch(const vkp_clear_request *request, uint32_t any_color,
                                         uint8_t *rsd)
{
    put<uint16_t>(rsd, 32, 0xFFFF);
    rsd[35] = (uint8_t)((rsd[35] & ~0xFu) | 7u | (request->depth_cleared ? 8u : 0u));
    put<uint16_t>(rsd, 18, (uint16_t)(get<uint16_t>(rsd, 18) & ~(1u << 12)));
    rsd[38] = (uint8_t)((rsd[38] & ~1u) | (request->stencil_cleared ? 1u : 0u));
    if (request->stencil_cleared) {
        // Both faces get the same write mask, so the triangles' winding doesn't matter. Without a
        // stencil clear, the masks and both stencil words stay as they were.
        rsd[36] = rsd[37] = request->stencil_write_mask;
        put<uint32_t>(rsd, 40, stencil_word(request, any_color, get<uint32_t>(rsd, 40)));
        put<uint32_t>(rsd, 44, stencil_word(request, any_color, get<uint32_t>(rsd, 44)));
    }
}

// Tells whether each layer the rectangles name can be recorded. The recording loop returns no
// error: it stops at VKP_MAX_VIEWS and passes over a layer without a chain, so such a clear would
// be lost silently.
bool vkp_meta_clear_layers_reachable(const vkp_draw_state *draw, const vkp_clear_request *request)
{
    const bool secondary = in_secondary(draw);
    for (uint32_t r = 0; r < request->rect_count; ++r) {
        const uint32_t last = request->rects[r].last_layer;
        if (last >= VKP_MAX_VIEWS)
            return false;
        // Layers past the framebuffer aren't looked at, and layer 0 needs no chain because its job
        // goes to the draw scheduler. In a secondary only the VKP_MAX_VIEWS limit applies.
        for (uint32_t i = request->rects[r].first_layer; !secondary && i <= last && i < draw->fb_layers; ++i)
            if (i > 0 && !draw->views[i].chain)
                return false;
    }
    return true;
}

// Builds the tiler job template once. Recording copies it for each layer and patches the copy, so
// the template itself stays unchanged between clears.
void vkp_meta_clear_attachments_init(vkp_meta_clear_attachments_state *op,
                                     vkp_meta_device_state *meta)
{
    op->meta = meta;
    op->program = nullptr;
    vkp_meta_tiler_job_template_init(op->tiler_template);
    op->tiler_template[PRIMITIVE_MODE] = 8;        /* triangles */
    op->tiler_template[DCD] |= 1u;
    vkp_meta_draw_state_bind(&op->draw_state, meta);
    op->view_mask = 0;
    op->depth_stencil_word = 0;
}

void vkp_meta_clear_attachments_term(vkp_meta_clear_attachments_state *op)
{
    vkp_meta_draw_state_term(&op->draw_state);
}

// Must succeed before the requirements or the recording are asked for: both read op->program and
// op->view_mask, and the recording packs the draw state built here. The program depends on which
// colours are cleared, so a request with another set needs its own prepare.
int vkp_meta_clear_attachments_prepare(vkp_meta_clear_attachments_state *op,
                                       vkp_clear_request *request, uint32_t color_count,
                                       uint32_t view_mask, uint32_t samples,
                                       const vkp_format_id *color_formats,
                                       uint32_t depth_stencil_word)
{
    op->view_mask = (uint8_t)view_mask;
    op->depth_stencil_word = depth_stencil_word;
    const uint32_t mask = colour_mask_of(request);
    op->program = vkp_meta_program_clear(op->meta, color_formats, mask);
    if (!op->program)
        return VKP_ERROR_HOST_MEMORY;
    const vkp_render_target_entry *outputs = vkp_meta_program_outputs(op->program);
    // A table of zeroes passed when the program has no outputs, so the description always points
    // at a full array.
    static const vkp_render_target_entry none[VKP_META_DRAW_TARGETS] = {};
    const vkp_meta_draw_desc desc = { color_count, mask, color_formats, samples, 0,
                                      outputs ? outputs : none, request->color_write_mask };
    return vkp_meta_draw_state_build(&op->draw_state, &desc);
}

// Mirrors what vkp_meta_clear_attachments takes from the builder and has to change along with it.
// Each size includes one extra alignment's worth of bytes for padding. It may reserve too much,
// such as the colour block for a clear without colours, but must not reserve too little.
vkp_job_request vkp_meta_clear_attachments_requirements(vkp_meta_clear_attachments_state *op,
                                                        vkp_draw_state *draw,
                                                        const vkp_clear_request *request)
{
    vkp_job_request r = {};
    /* Viewport record and renderer state. */
    vkp_job_request_part_grow(&r.gpu, 32, 32 + VKP_VIEWPORT_RECORD_BYTES);
    vkp_job_request_part_grow(&r.gpu, 64, 64 + VKP_META_RENDERER_STATE_BYTES);
    /* The uniform block, the merged uniform-buffer area and the table. */
    vkp_job_request_part_grow(&r.gpu, 16, 16 + 16 * VKP_META_DRAW_TARGETS);
    vkp_job_request_part_grow(&r.gpu, 8, 8 + 8 * (VKP_INTERNAL_UNIFORM_BUFFERS + 1));
    const vkp_job_request tables = vkp_uniform_table_memory_req(op->program);
    vkp_job_request_add(&r, &tables);
    const bool secondary = in_secondary(draw);
    const uint32_t layers = vkp_meta_clear_layer_count(request, op->view_mask,
                                                       secondary ? 0 : draw->fb_layers);
    for (uint32_t i = 0; i < layers && i < VKP_MAX_VIEWS; ++i) {
        const uint32_t j = vkp_meta_clear_vertices(request, i, op->view_mask != 0, nullptr);
        if (j == 0)
            continue;
        vkp_job_request_part_grow(&r.gpu, 64, 64 + 16 + TILER_JOB_BYTES);
        vkp_job_request_part_grow(&r.gpu, 64, 64 + VERTEX_BYTES * padded_vertices(j));
        /* The register-mapped uniforms each call descriptor gets. */
        vkp_job_request_part_grow(&r.gpu, 8, 8 * op->program->rmu_count + 8);
        // Matches the duplication entry taken by hand while recording; the extra 8 bytes cover
        // rounding the pointer up.
        if (secondary && i > 0)
            vkp_job_request_part_grow(&r.gpu, 8, 8 + sizeof(vkp_view_duplication));
    }
    return r;
}

// The viewport, renderer state and uniform tables are written once and shared by the jobs of all
// layers. Only the vertices, the tiler job and the tables attached to its descriptor are made per
// layer.
void vkp_meta_clear_attachments(vkp_meta_clear_attachments_state *op, vkp_job_builder *builder,
                                vkp_command_recorder *recorder, vkp_draw_state *draw,
                                const vkp_clear_request *request)
{
    const vkp_program_record *program = op->program;
    vkp_meta_draw_require_thread_storage(draw, program, &op->draw_state);

    /* The viewport: the whole framebuffer, or everything while a secondary
     * does not know it yet (its execution clips the box to the primary's
     * framebuffer). */
    uint8_t *viewport = vkp_job_builder_take_gpu(builder, 32, VKP_VIEWPORT_RECORD_BYTES);
    const bool sized = draw->fb_width != 0 && draw->fb_height != 0;
    // The box holds inclusive maxima, hence the - 1: a width of 1920 gives 1919.
    const uint32_t rect[4] = { 0, 0, sized ? draw->fb_width - 1 : 0xFFFFu, sized ? draw->fb_height - 1 : 0xFFFFu };
    vkp_meta_viewport_init(viewport, rect);
    memcpy(viewport + VKP_BOX_REQUESTED, viewport + VKP_BOX_EFFECTIVE, 8);
    if (!sized) {
        // Pushes the viewport onto the recorder's list of boxes. The old head has to be saved in
        // the record before the head is replaced, or the earlier boxes would be lost.
        const uint64_t next = reinterpret_cast<uintptr_t>(recorder->bounding_boxes);
        memcpy(viewport + VKP_BOX_NEXT, &next, 8);
        recorder->bounding_boxes = viewport;
    }

    const uint32_t mask = colour_mask_of(request);
    uint8_t *rsd = vkp_meta_renderer_state_write(program, builder);
    vkp_meta_clear_renderer_state_patch(request, mask != 0, rsd);
    // Comes after the patch and works on the same renderer state, which must be complete before a
    // job is given its address.
    vkp_meta_draw_state_pack(&op->draw_state, rsd);

    /* The cleared colours, packed in position order, as the program's
     * uniform block (binding 0, the first buffer after the internal ones). */
    vkp_resource_tables tables = {};
    if (mask) {
        uint8_t *block = vkp_job_builder_take_gpu(builder, 16, 16 * VKP_META_DRAW_TARGETS);
        // k counts the cleared colours, not the targets: for mask 0x5, colour 0 lands at byte 0
        // and colour 2 at byte 16. The descriptor then covers 16 * 2 = 32 bytes, leaving out the
        // unwritten rest of the block.
        uint32_t k = 0;
        for (uint32_t i = 0; i < VKP_META_DRAW_TARGETS; ++i)
            if (mask & (1u << i))
                memcpy(block + 16 * k++, &request->colors[i], 16);
        auto *merged = reinterpret_cast<uint64_t *>(
            vkp_job_builder_take_gpu(builder, 8, 8 * (VKP_INTERNAL_UNIFORM_BUFFERS + 1)));
        // The internal buffers' entries are left zero here; only the entry after them, the colour
        // block, is filled in.
        memset(merged, 0, 8 * (VKP_INTERNAL_UNIFORM_BUFFERS + 1));
        merged[VKP_INTERNAL_UNIFORM_BUFFERS] =
            vkp_table_descriptor(reinterpret_cast<uintptr_t>(block), 16ull * k);
        tables.uniform_buffers = reinterpret_cast<uintptr_t>(merged);
        tables.uniform_buffer_count = 1;
    }
    vkp_uniform_table_build(&tables, builder, program);

    const bool secondary = in_secondary(draw);
    const uint32_t layers = vkp_meta_clear_layer_count(request, op->view_mask,
                                                       secondary ? 0 : draw->fb_layers);
    for (uint32_t i = 0; i < layers && i < VKP_MAX_VIEWS; ++i) {
        const uint32_t j = vkp_meta_clear_vertices(request, i, op->view_mask != 0, nullptr);
        if (j == 0)
            continue;
        // Null has two meanings here: layer 0 uses the scheduler and a secondary has no chain to
        // give. Only a null chain for a higher layer outside a secondary means there is nowhere to
        // put the job.
        vkp_job_chain *chain = i == 0 || secondary ? nullptr : draw->views[i].chain;
        if (i > 0 && !secondary && !chain)
            continue;
        const uint32_t padded = padded_vertices(j);
        auto *vertices = reinterpret_cast<float *>(
            vkp_job_builder_take_gpu(builder, 64, VERTEX_BYTES * padded));
        // Clears the padding too. With an odd number of rectangles the last two vertices are never
        // written by the call below, yet the job's count includes them.
        memset(vertices, 0, VERTEX_BYTES * padded);
        vkp_meta_clear_vertices(request, i, op->view_mask != 0, vertices);

        uint8_t *job = vkp_job_builder_place_job(builder, TILER_JOB_BYTES, TILER_JOB_KIND);
        memcpy(job, op->tiler_template, TILER_JOB_BYTES);
        // The index of the last vertex, since the fields hold the count minus one. Three
        // rectangles give 21 / 4 * 4 - 1 = 19, matching the 20 vertices allocated by
        // padded_vertices.
        const uint32_t count = (6 * j + 3) / 4 * 4 - 1;
        put<uint32_t>(job, JOB_DIMS, count);
        put<uint32_t>(job, INDEX_COUNT_MINUS_1, count);
        auto *dcd = reinterpret_cast<gpu_dcd *>(job + DCD);
        dcd->vertex_position_array_address = gpu_uvec2_make(reinterpret_cast<uintptr_t>(vertices));
        dcd->rsd_address = gpu_uvec2_make(reinterpret_cast<uintptr_t>(rsd));
        dcd->viewport_desc_address = gpu_uvec2_make(reinterpret_cast<uintptr_t>(viewport));
        vkp_resource_tables_to_draw(&tables, builder, program, VKP_CODE_FRAGMENT, dcd);

        // Layer 0 takes this path in a secondary as well, so only higher layers need a duplication
        // entry.
        if (i == 0) {
            vkp_job_set_view_words(job, draw->views[0]);
            vkp_draw_scheduler_add_ordered_job(&draw->scheduler, job);
        } else if (chain) {
            vkp_job_set_view_words(job, draw->views[i]);
            const uint16_t dependency = chain->next_job_index;
            put<uint16_t>(job, VKP_JOB_DEP1, dependency);
            vkp_job_chain_link(chain, job);
        } else {
            /* A secondary: its execution moves the job into that layer's
             * chain of the primary. */
            builder->gpu += (8 - reinterpret_cast<uintptr_t>(builder->gpu) % 8) % 8;
            auto *entry = reinterpret_cast<vkp_view_duplication *>(builder->gpu);
            builder->gpu += sizeof(vkp_view_duplication);
            entry->kind = 1;
            entry->view = i;
            // The entry only points to the job, so the job's memory has to stay valid until the
            // secondary is executed.
            entry->job = job;
            vkp_recorder_add_duplication(recorder, entry);
        }
    }
}
