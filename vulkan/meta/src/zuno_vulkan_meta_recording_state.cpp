/* The recorder's draw-time state as the meta side keeps it: set-up and
 * reset with the draw scheduler, the finish at the end of a recording,
 * pipeline binds (which mark the bound sets' classes dirty for the bound
 * program) and the index buffer. Dynamic state and push constants belong to
 * the recorder's own operations; the reset clears them too. */
#include <stddef.h>
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

/* Everything but the device, the scheduler and the memos: render-pass
 * progress, the bindings, the per-stage tables, dynamic state, push
 * constants and the active query. The scheduler (its held batch pattern
 * alone is a kilobyte) is cleared around, not copied out and back. The
 * memos of the recording before go stale with a new epoch; only the
 * epoch's wrap clears them. */
void vkpp_clear_records(vkp_draw_state *draw)
{
    vkp_meta_device_state *meta = draw->backend;
    const uint32_t epoch = draw->memo_epoch + 1;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(draw);
    const size_t after_scheduler = offsetof(vkp_draw_state, scheduler) + sizeof(vkp_draw_scheduler);
    memset(bytes, 0, offsetof(vkp_draw_state, scheduler));
    memset(bytes + after_scheduler, 0, offsetof(vkp_draw_state, memo_epoch) - after_scheduler);
    draw->backend = meta;
    if (epoch == 0)
        memset(static_cast<void *>(draw->merged), 0, sizeof(draw->merged));
    draw->memo_epoch = epoch == 0 ? 1 : epoch;
}

} // namespace

void vkp_draw_state_init(vkp_draw_state *draw, vkp_meta_device_state *meta)
{
    draw->backend = meta;
    vkp_draw_scheduler_init(&draw->scheduler, meta);
    vkp_draw_scheduler_reset(&draw->scheduler);
    draw->memo_epoch = 0;
    memset(static_cast<void *>(draw->merged), 0, sizeof(draw->merged));
    memset(&draw->sysval_memo, 0, sizeof(draw->sysval_memo));
    memset(static_cast<void *>(draw->kept), 0, sizeof(draw->kept));
    draw->kept_victim = 0;
    vkp_meta_job_template_reset(&draw->scan_memo.pattern);
    draw->tess_memo.serial = 0;
    for (auto &kept : draw->stage_jobs)
        kept.serial = 0;
    draw->request_serial = 0;       /* no pipeline's */
    vkpp_clear_records(draw);
}

void vkp_draw_state_reset(vkp_draw_state *draw)
{
    vkp_draw_scheduler_reset(&draw->scheduler);
    vkpp_clear_records(draw);
}

void vkp_draw_state_finish(vkp_draw_state *draw, vkp_command_recorder *recorder)
{
    vkp_draw_scheduler_finish(&draw->scheduler, recorder, draw);
    recorder->last_job_index = (uint16_t)(draw->scheduler.job_counter & 0x1FFFu);
}

void vkp_draw_state_bind_pipeline(vkp_draw_state *draw, const vkp_stage_resource_maps *maps,
                                  const vkp_program_record *program, uint32_t bind_point)
{
    if (bind_point >= VKP_BIND_POINTS)
        return;
    draw->bound[bind_point] = { maps, program };
    const uint32_t stages = vkp_stage_maps_stages(maps, bind_point);
    for (uint32_t s = 0; s < VKP_STAGE_TABLES; ++s) {
        if (!(stages & (1u << s)))
            continue;
        vkp_resource_tables_mark_pipeline(vkp_draw_state_stage_tables(draw, maps, s),
                                          vkp_stage_maps_map(maps, s), draw, bind_point);
        draw->stage_cached[s] = 0;
    }
    draw->cached_descriptor = 0;
}

void vkp_draw_state_set_index_buffer(vkp_draw_state *draw, uint64_t address, uint64_t size,
                                     uint64_t offset, uint32_t index_size)
{
    const uint64_t start = address + offset;
    vkp_index_buffer_state &ib = draw->index_buffer;
    ib.base = start & ~63ull;
    ib.offset = (uint32_t)(start & 63u);
    ib.count = size > offset ? (uint32_t)(size - offset) : 0u;
    ib.index_size = (uint8_t)index_size;
    vkp_draw_state_mark_changed(draw, VKP_DRAW_CHANGED_INDEX_BUFFER);
}
