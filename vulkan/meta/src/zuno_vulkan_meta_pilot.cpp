/* The draw scheduler's pilot pass: the fragment pilots of a batch's draws
 * run before any fragment of the subpass is shaded. Each batch gets a tiny
 * framebuffer of ceil(S / 2) x 2 pixels without attachments, one pixel per
 * slot of the batch's stage-9 table (64 draws, then 6 pending entries),
 * whose frame-shader slot 0 runs `fragment_pilots` over the table (its
 * `pilot_pc` memory view). The batch's fragment job goes in front of the
 * subpass's fragment chain when the batch has stage-9 work, and only such
 * a batch writes it (the draw scheduler sets its space aside at the batch
 * start and writes it at the first stage-9 entry or at the close). */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

enum : uint32_t {
    PILOT_PROGRAM = 23,             /* fragment_pilots */
    CRC_FLAGS_PROGRAM = 18,         /* crc_flags_pilot */
    SLOT_BYTES = 128,
    DCD_ATTRIBUTE_BUFFERS = 64,
    DCD_ATTRIBUTES = 72,
    FRAGMENT_JOB_BYTES = 64,
    TABLE_BYTES = (VKP_SCHEDULER_BATCH_DRAWS + VKP_SCHEDULER_PENDING) * 16,
    NO_WORKGROUP_STORAGE = 31,
};

uint64_t address_of(const void *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

/* The fragment stage of an internal program, or none. */
const vkp_stage_program *fragment_stage(const vkp_program_record *program)
{
    return program ? program->programs[VKP_CODE_FRAGMENT] : nullptr;
}

/* Threads a register mode allows (bits 4-5 of descriptor byte 17): 0
 * gives 64, 2 gives 32, the others none. */
uint32_t mode_limit(const vkp_stage_program *stage)
{
    if (!stage || !stage->descriptor)
        return 0;
    const uint32_t mode = (stage->descriptor[17] >> 4) & 3u;
    return mode == 0 ? 64u : mode == 2 ? 32u : 0u;
}

uint32_t storage_units(const vkp_pilot_pass *pass)
{
    const uint64_t bytes = (uint64_t)pass->storage[0] + pass->storage[1];
    return (uint32_t)((bytes + 15) / 16);
}

/* The stack of the pass's current thread storage into a descriptor. */
void set_stack(gpu_tsd *tsd, const vkp_pilot_pass *pass, vkp_job_builder *builder)
{
    const uint32_t units = storage_units(pass);
    const uint64_t stack = vkp_stack_address(&builder->heap, units, pass->meta);
    tsd->words[0] = (tsd->words[0] & ~0x1Fu) | (vkp_meta_stack_class(units) & 0x1Fu);
    tsd->words[2] = (uint32_t)stack;
    tsd->words[3] = (uint32_t)(stack >> 32);
}

/* The stack of a new pilot framebuffer. Every framebuffer written since
 * the reset holds a stack for the pass's current storage (a raise patches
 * them all), so a new one shares theirs; the first takes the stack held
 * at its batch's start when the storage is still what it was then, and
 * only otherwise (its draw raised the storage, and the draw's reservation
 * holds that stack) a new one. */
void give_stack(gpu_tsd *tsd, vkp_pilot_pass *pass, vkp_job_builder *builder)
{
    if (const vkp_pilot_pending *last = pass->pending) {
        const auto *shared = reinterpret_cast<const gpu_tsd *>(static_cast<uintptr_t>(last->thread_storage));
        tsd->words[0] = (tsd->words[0] & ~0x1Fu) | (shared->words[0] & 0x1Fu);
        tsd->words[2] = shared->words[2];
        tsd->words[3] = shared->words[3];
        return;
    }
    const uint32_t units = storage_units(pass);
    if (pass->held_stack && pass->held_units == units) {
        tsd->words[0] = (tsd->words[0] & ~0x1Fu) | (vkp_meta_stack_class(units) & 0x1Fu);
        tsd->words[2] = (uint32_t)pass->held_stack;
        tsd->words[3] = (uint32_t)(pass->held_stack >> 32);
        return;
    }
    set_stack(tsd, pass, builder);
}

} // namespace

void vkp_pilot_pass_init(vkp_pilot_pass *pass, vkp_meta_device_state *meta, uint32_t batch_size)
{
    memset(static_cast<void *>(pass), 0, sizeof(*pass));
    pass->meta = meta;
    pass->program = meta ? meta->programs[PILOT_PROGRAM] : nullptr;
    pass->crc_program = meta ? meta->programs[CRC_FLAGS_PROGRAM] : nullptr;
    pass->slots = (uint16_t)(batch_size + VKP_SCHEDULER_PENDING);
    pass->bounds[2] = (pass->slots + 1u) / 2u - 1u;
    pass->bounds[3] = 1;

    vkp_meta_attachment_desc depth_stencil = {};
    depth_stencil.store = 1;
    depth_stencil.stencil_store = 1;
    depth_stencil.resolve_target = VKP_META_NO_TARGET;
    depth_stencil.tile_alias = VKP_META_NO_TARGET;
    if (meta)
        vkp_meta_framebuffer_build(&pass->framebuffer, meta, 0, nullptr, &depth_stencil, 1, 0);
    pass->framebuffer.variant = 0;

    vkp_meta_fragment_job_template_init(pass->fragment_job_template);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t a = pass->program ? pass->program->thread_storage[i] : 0;
        const uint32_t b = pass->crc_program ? pass->crc_program->thread_storage[i] : 0;
        pass->base_storage[i] = a > b ? a : b;
        pass->storage[i] = pass->base_storage[i];
    }
}

bool vkp_pilot_pass_ready(const vkp_pilot_pass *pass)
{
    const vkp_stage_program *stage = fragment_stage(pass->program);
    return pass->meta && stage && stage->descriptor;
}

uint64_t vkp_pilot_program_code(const vkp_pilot_pass *pass)
{
    const vkp_stage_program *stage = fragment_stage(pass->program);
    if (!stage)
        return 0;
    if (stage->code_address || !stage->descriptor)
        return stage->code_address;
    uint64_t second;
    memcpy(&second, stage->descriptor + 56, sizeof(second));
    return second;
}

void vkp_pilot_pass_requirements(const vkp_pilot_pass *pass, vkp_job_request *request)
{
    if (!vkp_pilot_pass_ready(pass))
        return;
    vkp_meta_framebuffer_reserve(pass->meta, 0, request);
    /* The program's renderer state, the slot's viewport record, the
     * table's buffer and attribute records, then the fragment job behind
     * its prefix, each with its worst alignment gap. */
    vkp_job_request_part_grow(&request->gpu, 64,
                              VKP_META_RENDERER_STATE_BYTES + 63 + VKP_VIEWPORT_RECORD_BYTES + 31 + 16 + 31 + 8 +
                                  7 + VKP_JOB_PREFIX_BYTES + 63 + FRAGMENT_JOB_BYTES + 64);
    vkp_job_request_part_grow(&request->host, 8, sizeof(vkp_pilot_pending) + 7);
    vkp_job_request_add_stack(&request->heap, storage_units(pass), pass->meta);
}

void vkp_pilot_pass_write_framebuffer(vkp_pilot_pass *pass, vkp_job_builder *builder, const uint32_t bounds[4],
                                      vkp_meta_framebuffer_out *out)
{
    /* The pilot framebuffer has no attachment: nothing to describe. */
    vkp_meta_framebuffer_write_bare(&pass->framebuffer, pass->meta, bounds[2] + 1, bounds[3] + 1, bounds, builder,
                                    out);
    if (auto *tsd = reinterpret_cast<gpu_tsd *>(static_cast<uintptr_t>(out->thread_storage))) {
        memset(tsd, 0, sizeof(*tsd));
        tsd->words[1] = NO_WORKGROUP_STORAGE;
        give_stack(tsd, pass, builder);
        builder->host += (0 - reinterpret_cast<uintptr_t>(builder->host)) & 7u;
        auto *node = reinterpret_cast<vkp_pilot_pending *>(builder->host);
        builder->host += sizeof(*node);
        node->thread_storage = out->thread_storage;
        node->next = pass->pending;
        pass->pending = node;
    }
}

void vkp_pilot_pass_patch_thread_storage(vkp_pilot_pass *pass, vkp_job_builder *builder)
{
    const vkp_pilot_pending *last = pass->pending;
    if (!last)
        return;
    auto *first = reinterpret_cast<gpu_tsd *>(static_cast<uintptr_t>(last->thread_storage));
    set_stack(first, pass, builder);
    for (const vkp_pilot_pending *n = last->next; n; n = n->next) {
        auto *tsd = reinterpret_cast<gpu_tsd *>(static_cast<uintptr_t>(n->thread_storage));
        tsd->words[0] = (tsd->words[0] & ~0x1Fu) | (first->words[0] & 0x1Fu);
        tsd->words[2] = first->words[2];
        tsd->words[3] = first->words[3];
    }
}

void vkp_pilot_pass_hold_stack(vkp_pilot_pass *pass, vkp_job_builder *builder)
{
    pass->held_stack = 0;
    const uint32_t units = storage_units(pass);
    if (units <= 128 || pass->pending)
        return;
    pass->held_stack = vkp_stack_address(&builder->heap, units, pass->meta);
    pass->held_units = units;
}

uint8_t *vkp_pilot_pass_record_job(vkp_pilot_pass *pass, vkp_job_builder *builder, vkp_draw_batch *batch,
                                   uint64_t words[2])
{
    words[0] = words[1] = 0;
    if (!vkp_pilot_pass_ready(pass))
        return nullptr;
    vkp_meta_framebuffer_out &out = pass->out;
    vkp_pilot_pass_write_framebuffer(pass, builder, pass->bounds, &out);
    if (!out.slots || !out.fbd)
        return nullptr;

    /* Frame-shader slot 0 in mode 1 runs the pilot program over the
     * table: its renderer state, the stage-9 table as its memory view 0. */
    uint8_t *descriptor = vkp_meta_renderer_state_write(pass->program, builder);
    /* Every sample covered and no depth, stencil or blend work: a pilot
     * pixel only runs the program. */
    const uint16_t all_samples = 0xFFFF;
    memcpy(descriptor + 32, &all_samples, 2);
    descriptor[35] = (uint8_t)((descriptor[35] & ~0x0Fu) | 7u);
    descriptor[34] &= (uint8_t)~1u;
    descriptor[38] &= (uint8_t)~3u;
    uint16_t properties;
    memcpy(&properties, descriptor + 18, 2);
    properties = (uint16_t)((properties & ~0x8u) | 0x1E0u);
    memcpy(descriptor + 18, &properties, 2);
    pass->copied_state = descriptor;
    auto *buffer = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_job_builder_take_gpu(builder, 32, 16));
    auto *attribute = reinterpret_cast<vkp_attribute_record *>(vkp_job_builder_take_gpu(builder, 8, 8));
    vkp_attribute_view_set(buffer, attribute, 0, batch->stage9_table, TABLE_BYTES, 16,
                           vkp_format_integer_attribute(5, 4, 1));
    uint8_t *slot = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(out.slots));
    memset(slot, 0, SLOT_BYTES);
    vkp_meta_frame_draw draw = {};
    draw.renderer_state = address_of(descriptor);
    memcpy(draw.rect, pass->bounds, sizeof(draw.rect));
    vkp_meta_draw_emit_frame_shader(&draw, builder, slot);
    const uint64_t buffers = address_of(buffer), attributes = address_of(attribute);
    memcpy(slot + DCD_ATTRIBUTE_BUFFERS, &buffers, 8);
    memcpy(slot + DCD_ATTRIBUTES, &attributes, 8);
    slot[1] |= 8u;
    uint8_t *fbd = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(out.fbd));
    uint32_t modes;
    memcpy(&modes, fbd, sizeof(modes));
    modes = (modes & ~7u) | 1u;
    memcpy(fbd, &modes, sizeof(modes));

    uint8_t *job = vkp_meta_fragment_job_emit(builder, pass->fragment_job_template, pass->bounds, out.tagged_fbd);
    words[0] = address_of(job);
    return job;
}

uint32_t vkp_pilot_register_limit(const vkp_pilot_pass *pass)
{
    return mode_limit(fragment_stage(pass->crc_program));
}

void vkp_pilot_raise_register_mode(vkp_pilot_pass *pass, uint32_t needed)
{
    if (mode_limit(fragment_stage(pass->program)) >= needed || !pass->copied_state)
        return;
    uint8_t &b = pass->copied_state[17];
    b = (uint8_t)((b & ~0x30u) | (needed <= 32 ? 0x20u : 0u));
}
