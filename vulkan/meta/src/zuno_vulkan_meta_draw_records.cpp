/* Internal draw records: the renderer state of a built-in program's draw,
 * and the tiler job of an internal rectangle draw. The
 * job is the tiler-job template (a strip of four vertices) with its four
 * corners as window positions, a viewport record whose scissor is the
 * rectangle (the record doubles as the draw's bounding box, which the
 * execution of a secondary clips to the primary's framebuffer) and the
 * caller's renderer state. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

// Offsets are bytes from the start of the job. The three DCD_ addresses are built on DCD, so
// positions sit at 144, renderer state at 184 and viewport at 224; vkp_meta_draw_emit_frame_shader
// uses the same 56 and 96 relative to a bare DCD slot, and both sets must stay in step.
enum : uint32_t {
    TILER_JOB_BYTES = 256,
    TILER_JOB_KIND = 7,       /* the saved type word of a tiler job */
    JOB_HEADER = 16,
    JOB_DIMS = 32,
    JOB_DIMS_SPLIT_HIGH = 38,
    PRIMITIVE_MODE = 40,
    PRIMITIVE_FLAGS_HIGH = 42,
    INDEX_COUNT_MINUS_1 = 52,
    DCD = 128,
    DCD_POSITIONS = DCD + 16,
    DCD_RENDERER_STATE = DCD + 56,
    DCD_VIEWPORT = DCD + 96,
    POSITION_BYTES = 64,
    /* Reserved per rectangle job: the job with its prefix and worst
     * placement plus its positions; then the viewport record. */
    RECT_JOB_RESERVE = 464,
    // The 48-byte record plus 32 bytes, which covers the worst case of aligning it to 32.
    RECT_VIEWPORT_RESERVE = 80,
};

// Copies through memcpy, so the offset needs no alignment for T. Callers name T explicitly because
// it sets the width written: a plain literal would be an int and spill two bytes past a 16-bit
// field.
template <typename T> void put(uint8_t *p, uint32_t offset, T v)
{
    memcpy(p + offset, &v, sizeof(v));
}

} // namespace

// Fills in what every strip job shares and leaves the positions, viewport and renderer state
// addresses zero; vkp_meta_rect_job_emit patches those in its own copy.
void vkp_meta_tiler_job_template_init(uint8_t job[256])
{
    memset(job, 0, TILER_JOB_BYTES);
    // The type sits above the low descriptor-size bit: 7 << 1 | 1 = 15.
    job[JOB_HEADER] = 15;                          /* type 7, 64-bit descriptors */
    put<uint32_t>(job, JOB_DIMS, 3);
    put<uint16_t>(job, JOB_DIMS_SPLIT_HIGH, 0x2800);
    job[PRIMITIVE_MODE] = 10;                      /* triangle strip */
    put<uint16_t>(job, PRIMITIVE_FLAGS_HIGH, 0x1800);
    // Stored less one, so 3 means the four corners of the strip.
    put<uint32_t>(job, INDEX_COUNT_MINUS_1, 3);
    job[DCD] = 2;
}

void vkp_meta_fragment_job_template_init(uint8_t job[64])
{
    memset(job, 0, 64);
    // Same packing as the tiler job: 9 << 1 | 1 = 19.
    job[JOB_HEADER] = 19;                          /* type 9, 64-bit descriptors */
}

// An array parameter's bound is not checked in C++, so this ties the literal 48 in the signature
// to the size the callers in this file allocate.
static_assert(VKP_VIEWPORT_RECORD_BYTES == 48, "vkp_meta_viewport_init writes a whole viewport record");

// rect is x0, y0, x1, y1 with inclusive upper bounds, over the full 0 to 1 depth range. Each bound
// must fit 16 bits: the cast keeps the low half, so 65536 would become 0.
void vkp_meta_viewport_init(uint8_t record[48], const uint32_t rect[4])
{
    const uint16_t scissor[4] = { (uint16_t)rect[0], (uint16_t)rect[1], (uint16_t)rect[2], (uint16_t)rect[3] };
    vkp_draw_viewport_record_write(record, 0.0f, 1.0f, scissor);
}

// Prepares the reusable template and adds the memory of one rectangle job to the request. The
// request is extended, not reset, so the caller must have initialised it; the memory of textures
// and varyings is asked for separately in vkp_meta_textured_draw_request.
void vkp_meta_rect_job_init(vkp_meta_rect_job_state *state, vkp_job_request *request,
                            uint32_t mode)
{
    (void)mode;                                    /* every caller draws through the tiler */
    state->meta = nullptr;
    vkp_meta_tiler_job_template_init(state->template_job);
    // Added to the 2 already in the template, which makes this byte 3.
    state->template_job[DCD] |= 1u;
    vkp_job_request_part_grow(&request->gpu, 64, RECT_JOB_RESERVE);
    vkp_job_request_part_grow(&request->gpu, 32, RECT_VIEWPORT_RESERVE);
}

// Places a copy of the template and patches bounds and framebuffer address. Bounds come in pixels
// and are stored in tiles of 16, so pixel 1919 becomes tile 119. The address is stored as given,
// so its tag bits must already be set. The job is returned without being linked into a chain.
uint8_t *vkp_meta_fragment_job_emit(vkp_job_builder *builder, const uint8_t job_template[64],
                                    const uint32_t bounds[4], uint64_t tagged_fbd)
{
    enum : uint32_t {
        FRAGMENT_JOB_BYTES = 64,
        FRAGMENT_JOB_KIND = 9, /* the prefix's saved type */
        FRAGMENT_JOB_BOUNDS = 32, /* four u16: x0, y0, x1, y1 in tiles */
        FRAGMENT_JOB_FBD = 40,
        TILE_SHIFT = 4,
    };
    uint8_t *job = vkp_job_builder_place_job(builder, FRAGMENT_JOB_BYTES, FRAGMENT_JOB_KIND);
    memcpy(job, job_template, FRAGMENT_JOB_BYTES);
    for (uint32_t k = 0; k < 4; ++k) {
        uint16_t field;
        memcpy(&field, job + FRAGMENT_JOB_BOUNDS + 2 * k, 2);
        // The tile number takes the low 12 bits; the top four bits of each field keep what the
        // template put there.
        field = (uint16_t)((field & 0xF000u) | ((bounds[k] >> TILE_SHIFT) & 0x0FFFu));
        memcpy(job + FRAGMENT_JOB_BOUNDS + 2 * k, &field, 2);
    }
    memcpy(job + FRAGMENT_JOB_FBD, &tagged_fbd, 8);
    return job;
}

// Builds the job but leaves queuing it to the caller. The renderer state is referenced by address,
// not copied, so it must stay valid until the job has run. On return args->bounding_box points at
// the viewport record.
uint8_t *vkp_meta_rect_job_emit(vkp_meta_rect_job_state *state, vkp_meta_rect_job_args *args,
                                vkp_job_builder *builder)
{
    uint8_t *job = vkp_job_builder_place_job(builder, TILER_JOB_BYTES, TILER_JOB_KIND);
    memcpy(job, state->template_job, TILER_JOB_BYTES);
    /* The corners (x0, y0), (x1 + 1, y0), (x0, y1 + 1), (x1 + 1, y1 + 1)
     * as {x, y, 0, 1}: inclusive bounds, so the strip covers them whole. */
    auto *positions = reinterpret_cast<float *>(vkp_job_builder_take_gpu(builder, 64, POSITION_BYTES));
    // Converted to float before adding 1, so the largest integer bound cannot wrap to 0. Bounds 0
    // to 63 give edges 0 and 64, while the scissor below keeps the inclusive 63.
    const float left = (float)args->x0, right = (float)args->x1 + 1.0f;
    const float top = (float)args->y0, bottom = (float)args->y1 + 1.0f;
    const float corners[16] = { left, top, 0, 1, right, top, 0, 1, left, bottom, 0, 1, right, bottom, 0, 1 };
    memcpy(positions, corners, sizeof(corners));
    uint8_t *viewport = vkp_job_builder_take_gpu(builder, 32, VKP_VIEWPORT_RECORD_BYTES);
    const uint32_t rect[4] = { args->x0, args->y0, args->x1, args->y1 };
    vkp_meta_viewport_init(viewport, rect);
    job[DCD] |= 2u;
    put<uint64_t>(job, DCD_POSITIONS, reinterpret_cast<uintptr_t>(positions));
    put<uint64_t>(job, DCD_VIEWPORT, reinterpret_cast<uintptr_t>(viewport));
    put<uint64_t>(job, DCD_RENDERER_STATE, args->block);
    args->bounding_box = viewport;
    return job;
}

// Takes a renderer state and starts it from the fragment stage's 64-byte descriptor. Without a
// fragment stage or descriptor those bytes stay zero; the memset also clears the area behind them.
uint8_t *vkp_meta_renderer_state_write(const vkp_program_record *program, vkp_job_builder *builder)
{
    const vkp_stage_program *fragment = program->programs[VKP_CODE_FRAGMENT];
    uint8_t *rsd = vkp_job_builder_take_gpu(builder, 64, VKP_META_RENDERER_STATE_BYTES);
    memset(rsd, 0, VKP_META_RENDERER_STATE_BYTES);
    if (fragment && fragment->descriptor)
        memcpy(rsd, fragment->descriptor, 64);
    // The host address of the stage program goes in at offset 192, beyond the copied descriptor,
    // and is 0 when the program has no fragment stage.
    const uint64_t record = reinterpret_cast<uintptr_t>(fragment);
    memcpy(rsd + 192, &record, sizeof(record));
    return rsd;
}

// Points an existing DCD at a new viewport record and the draw's renderer state. No positions are
// written, unlike the rectangle job, and the rest of the slot is left as the caller set it.
void vkp_meta_draw_emit_frame_shader(const vkp_meta_frame_draw *draw, vkp_job_builder *builder, uint8_t *slot)
{
    enum : uint32_t { SLOT_RENDERER_STATE = 56, SLOT_VIEWPORT = 96 };
    uint8_t *viewport = vkp_job_builder_take_gpu(builder, 32, VKP_VIEWPORT_RECORD_BYTES);
    vkp_meta_viewport_init(viewport, draw->rect);
    slot[0] |= 2u;
    put<uint64_t>(slot, SLOT_VIEWPORT, reinterpret_cast<uintptr_t>(viewport));
    put<uint64_t>(slot, SLOT_RENDERER_STATE, draw->renderer_state);
}

// Edits a written renderer state in place. The low four bits of byte 35 hold the depth compare (7
// is always) and the depth write flag (8), so 0x3C becomes 0x37: every fragment passes and depth
// is not written.
void vkp_meta_renderer_state_colour_only(uint8_t *rsd)
{
    rsd[32] = rsd[33] = 0xFF;
    rsd[34] = (uint8_t)(rsd[34] & ~5u);
    rsd[35] = (uint8_t)((rsd[35] & ~0xFu) | 7u);
}

void vkp_meta_renderer_state_aspect_copy(uint8_t *rsd, uint32_t aspect)
{
    enum : uint32_t { ALWAYS = 7, REPLACE = 1, DEPTH_WRITE = 8, STENCIL_TEST = 1 };
    // Must come first: it clears the depth write flag that the next step may set again.
    vkp_meta_renderer_state_colour_only(rsd);
    if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        rsd[35] = (uint8_t)(rsd[35] | DEPTH_WRITE);
    // Cleared for every aspect, so a depth-only copy returns with the stencil test off even if the
    // descriptor had it on.
    rsd[38] = (uint8_t)(rsd[38] & ~STENCIL_TEST);
    if (!(aspect & VK_IMAGE_ASPECT_STENCIL_BIT))
        return;
    /* Both faces: the reference (the fragment's value replaces it) under
     * a full compare mask, then both depth outcomes replace. */
    rsd[38] = (uint8_t)(rsd[38] | STENCIL_TEST);
    rsd[36] = rsd[37] = 0xFF;
    for (uint32_t face = 0; face < 2; ++face) {
        uint32_t word;
        memcpy(&word, rsd + 40 + 4 * face, 4);
        // Keeps the top four bits and gives 0x0247FF00 for the rest. The reference byte is 0, and
        // bits 19 to 21, the outcome of a failed stencil compare, can stay 0 because the compare
        // always passes.
        word = (word & 0xF0000000u) | 0xFFu << 8 | ALWAYS << 16 | REPLACE << 22 | REPLACE << 25;
        memcpy(rsd + 40 + 4 * face, &word, 4);
    }
}

// Raises the scheduler's two maxima to the program's need plus the state's, and never lowers them,
// so the order of draws does not matter. A need of 512 + 256 = 768 leaves a maximum of 1024 alone.
void vkp_meta_draw_require_thread_storage(vkp_draw_state *draw, const vkp_program_record *program,
                                          const vkp_meta_draw_state *state)
{
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t need = program->thread_storage[i] + state->storage_max[i];
        if (need > draw->scheduler.stage9_max[i])
            draw->scheduler.stage9_max[i] = need;
    }
}

// Sums the memory of one textured draw apart from its rectangle job. Each fixed part includes its
// alignment as slack, and the parts must keep covering what the write and bind helpers below and
// above take from the builder.
vkp_job_request vkp_meta_textured_draw_request(const vkp_program_record *program, uint32_t samples,
                                               uint32_t textures)
{
    vkp_job_request r = {};
    vkp_job_request_part_grow(&r.gpu, 64, 64 + VKP_META_RENDERER_STATE_BYTES);
    const vkp_job_request texture = vkp_meta_texture_memory_req(0, textures, samples);
    vkp_job_request_add(&r, &texture);
    const vkp_job_request tables = vkp_uniform_table_memory_req(program);
    vkp_job_request_add(&r, &tables);
    vkp_job_request_part_grow(&r.gpu, 8, 8 * program->rmu_count + 8);
    vkp_job_request_part_grow(&r.gpu, 32, 32 + sizeof(vkp_attribute_buffer_record));
    vkp_job_request_part_grow(&r.gpu, 8, 8 + sizeof(vkp_attribute_record));
    // Four corners of up to three float components, 48 bytes; a varying with more components would
    // need this raised.
    vkp_job_request_part_grow(&r.gpu, 64, 64 + 4 * 3 * 4);
    return r;
}

void vkp_meta_texture0_init(vkp_meta_resources *resources, vkp_job_builder *builder, const vkp_view_desc *view,
                            uint64_t samplers)
{
    vkp_meta_textures_init(resources, builder, &view, 1, samplers);
}

void vkp_meta_textures_init(vkp_meta_resources *resources, vkp_job_builder *builder, const vkp_view_desc *const *views,
                            uint32_t count, uint64_t samplers)
{
    // The largest sample count sizes every view's payload, and starting at 1 keeps the stride
    // nonzero.
    uint32_t samples = 1;
    for (uint32_t i = 0; i < count; ++i)
        if (views[i]->samples > samples)
            samples = views[i]->samples;
    // Sets the block, table and payload addresses used below, so it has to precede both the clear
    // and the descriptor writes.
    vkp_meta_texture_init(resources, builder, 0, count, samples, samplers);
    memset(reinterpret_cast<void *>(static_cast<uintptr_t>(resources->block)), 0, resources->layout->size);
    /* The texture class area: descriptors, then size records, then level
     * and sample words; each view's payload takes one surface record per
     * sample of the largest count. */
    uint8_t *textures = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(resources->tables.textures));
    for (uint32_t i = 0; i < count; ++i) {
        vkp_texture_view words;
        vkp_texture_emit(&words, views[i],
                         reinterpret_cast<void *>(static_cast<uintptr_t>(resources->texture_payload + 16ull * samples * i)));
        // With two views the descriptors land at 0 and 32, the size records at 64 and 80, and the
        // level words at 96 and 100.
        memcpy(textures + 32 * i, words.descriptor, sizeof(words.descriptor));
        memcpy(textures + 32 * count + 16 * i, words.size_record, sizeof(words.size_record));
        memcpy(textures + 48 * count + 4 * i, words.level_sample, sizeof(words.level_sample));
    }
}

// values holds one group of components per strip vertex, in the order of the job's positions:
// (left, top), (right, top), (left, bottom), (right, bottom). Two components give a stride of 8
// and 32 bytes in all. The values are copied, so the caller's array may go away afterwards.
void vkp_meta_corner_varying_bind(vkp_job_builder *builder, gpu_dcd *dcd, const float *values, uint32_t components)
{
    auto *buffer = reinterpret_cast<vkp_attribute_buffer_record *>(
        vkp_job_builder_take_gpu(builder, 32, sizeof(vkp_attribute_buffer_record)));
    auto *attribute = reinterpret_cast<vkp_attribute_record *>(
        vkp_job_builder_take_gpu(builder, 8, sizeof(vkp_attribute_record)));
    const uint32_t bytes = 4 * components * 4;
    auto *corners = vkp_job_builder_take_gpu(builder, 64, bytes);
    memcpy(corners, values, bytes);
    vkp_attribute_view_set(buffer, attribute, 0, reinterpret_cast<uintptr_t>(corners), bytes, 4 * components,
                           vkp_format_float_attribute(5, components));
    dcd->secondary_attr_buffer_array_address = gpu_uvec2_make(reinterpret_cast<uintptr_t>(buffer));
    dcd->secondary_attr_array_address = gpu_uvec2_make(reinterpret_cast<uintptr_t>(attribute));
}

void vkp_meta_textured_rect_draw(const vkp_meta_textured_rect *r, vkp_job_builder *builder, vkp_draw_state *draw)
{
    vkp_meta_resources resources;
    vkp_meta_texture0_init(&resources, builder, r->view, r->samplers);
    vkp_meta_rect_job_args args = {};
    args.meta = r->meta;
    args.block = reinterpret_cast<uintptr_t>(r->renderer_state);
    args.x0 = r->bounds[0];
    args.y0 = r->bounds[1];
    args.x1 = r->bounds[2];
    args.y1 = r->bounds[3];
    // Emitted before the varyings and textures are bound, since it copies the whole template over
    // the job and would wipe any DCD address set earlier.
    uint8_t *job = vkp_meta_rect_job_emit(r->rect, &args, builder);
    auto *dcd = reinterpret_cast<gpu_dcd *>(job + 128);
    vkp_meta_corner_varying_bind(builder, dcd, r->corners, r->components);
    vkp_meta_texture_bind(&resources, builder, r->program, dcd);
    vkp_job_set_view_words(job, draw->views[0]);
    // Queued last, once the job's addresses and view words are in place.
    vkp_draw_scheduler_add_ordered_job(&draw->scheduler, job);
}
