/* Secondary command buffers executed by a primary: their written jobs are
 * linked into the primary's chains, never copied or recorded again. Inside
 * a subpass one execute-secondary job per view carries the primary's
 * render-pass state over to the secondary's work, the secondary's view and
 * fragment chains join the primary's, its bounding boxes are clamped to the
 * primary's framebuffer and its single-view jobs are copied for the other
 * views. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

/* The internal program of the execute-secondary job. */
const vkp_internal_shader_id EXECUTE_SECONDARY_PROGRAM = 21;
/* A copied job and the GPU bytes one copy takes with its prefix and gap. */
const uint32_t VIEW_JOB_BYTES = 256;
const uint32_t VIEW_JOB_RESERVE = 336;
/* Stream masks of the chains a splice creates. */
const uint32_t STREAM_OTHER = 32;
const uint32_t STREAM_WAIT = 16;

// Job addresses serve unchanged as CPU pointers, so the address in a job's next field can be
// followed directly. Address zero gives null, which is what ends the walk in clamp_boxes.
uint8_t *job_at(uint64_t address)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

uint64_t address_of(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

/* Links a run of jobs (first to last, already linked among themselves)
 * after the chain's last job. */
void append_run(vkp_job_chain *chain, uint64_t first, uint64_t last)
{
    // A zero last_job marks the chain as empty: the run then becomes its head instead of being
    // hooked onto a predecessor. The job contents stay where they are; just the next fields
    // change.
    if (chain->last_job)
        memcpy(job_at(chain->last_job) + VKP_JOB_NEXT, &first, 8);
    else
        chain->first_job = first;
    chain->last_job = last;
    // The run's last job may still point at a successor from its old chain. Clearing the field
    // ends the list here, so a caller that walks the old chain has to read the next address before
    // calling.
    const uint64_t none = 0;
    memcpy(job_at(last) + VKP_JOB_NEXT, &none, 8);
}

/* Appends a job after the chain's last with a dependency on it. */
void link_view_job(vkp_job_chain *chain, uint8_t *job)
{
    // Taken before the link call, so that it names the job already at the end of the chain and not
    // the one being added.
    const uint16_t previous = chain->next_job_index;
    vkp_job_chain_link(chain, job);
    memcpy(job + VKP_JOB_DEP1, &previous, 2);
}

/* Inserts a chain into the recorder's list in front of `before` (at the
 * end when it is none). */
void insert_before(vkp_command_recorder *recorder, vkp_job_chain *chain, vkp_job_chain *before)
{
    if (!before) {
        // Appending may move the recorder's current chain. It is put back so that recording goes
        // on in the chain that was open before the splice.
        vkp_job_chain *current = recorder->current_chain;
        vkp_command_recorder_append_chain(recorder, chain);
        recorder->current_chain = current;
        return;
    }
    // `before` must already be in this recorder's list. When it is the head, the new chain becomes
    // first_chain. The count is raised by hand because this path does not go through
    // vkp_command_recorder_append_chain.
    chain->next = before;
    chain->previous = before->previous;
    if (before->previous)
        before->previous->next = chain;
    else
        recorder->first_chain = chain;
    before->previous = chain;
    recorder->chain_count++;
}

// Gives an upper bound on the chains that splice creates. View chains (GPU with bit 1) and
// fragment chains (other kinds with bit 2) join existing ones and are not counted. Two
// neighbouring GPU chains of other streams count as 2 here, although splice can merge them into
// one.
uint32_t new_chain_count(const vkp_command_recorder *secondary)
{
    uint32_t n = 0;
    for (const vkp_job_chain *c = secondary->first_chain; c; c = c->next) {
        const bool view_chain = c->kind == VKP_CHAIN_GPU && (c->stream_mask & 1);
        const bool fragment = c->kind != VKP_CHAIN_GPU && (c->stream_mask & 2);
        if (!view_chain && !fragment)
            ++n;
    }
    return n;
}

} // namespace

void vkp_secondary_exec_state_init(vkp_secondary_exec_state *state, vkp_meta_device_state *meta,
                                   uint32_t view_count)
{
    state->meta = meta;
    state->view_count = view_count;
    state->request = vkp_job_request{};
    // Without a device state or a built program the request stays zero, which agrees with
    // emit_view_job returning early when the binding has no program.
    const vkp_program_record *program = meta ? meta->programs[EXECUTE_SECONDARY_PROGRAM] : nullptr;
    vkp_meta_program_binding_init(&state->binding, program, 0);
    state->binding.private_descriptor_copy = 1;
    if (!program)
        return;
    // One view needs its storage block plus one compute job. The sum is added once per view, so
    // two views reserve exactly twice this amount, ahead of the one job that execution builds for
    // each.
    vkp_job_request one = vkp_meta_storage_memory_req(program, 0);
    const vkp_job_request job = vkp_meta_job_requirements(&state->binding, meta);
    vkp_job_request_add(&one, &job);
    for (uint32_t v = 0; v < view_count; ++v)
        vkp_job_request_add(&state->request, &one);
}

vkp_job_request vkp_secondary_exec_state_request(const vkp_secondary_exec_state *state,
                                                 const vkp_draw_state *draw,
                                                 const vkp_command_recorder *secondary)
{
    // Starts from the per-view amount computed at init and adds what depends on this secondary.
    // Whatever execution takes from the builder has to be counted here, because the reservation is
    // made once beforehand and the copying code does not test for a failed allocation.
    vkp_job_request r = state->request;
    vkp_geom_fixups_request(secondary->draw.geom_fixups, draw->pass.view_records, &r);
    const uint32_t n = new_chain_count(secondary);
    if (n)
        vkp_job_request_part_grow(&r.host, 8, n * (uint32_t)sizeof(vkp_job_chain) + 8);
    // View 0 uses the recorded job itself, so copies are needed for v - 1 views. With three views,
    // kind 0 adds 2 * 336 = 672 bytes, and kind 2 adds 3 * 8 more for its address table, 696 in
    // total. Kind 1 retargets its job in place and needs nothing.
    const uint32_t v = draw->view_count;
    if (v > 1)
        for (const auto *e = static_cast<const vkp_view_duplication *>(secondary->duplications); e;
             e = e->next) {
            if (e->kind == 0)
                vkp_job_request_part_grow(&r.gpu, 64, (v - 1) * VIEW_JOB_RESERVE);
            else if (e->kind == 2)
                vkp_job_request_part_grow(&r.gpu, 64, v * 8 + (v - 1) * VIEW_JOB_RESERVE);
        }
    return r;
}

namespace {

void emit_view_job(vkp_secondary_exec_state *state, vkp_job_builder *builder,
                   vkp_draw_state *draw, vkp_command_recorder *secondary, uint32_t v)
{
    const vkp_program_record *program = state->binding.program;
    if (!program || v >= VKP_META_VIEWS)
        return;
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, builder, program, 0);
    vkp_meta_storage_bind(&resources, 0, draw->render_pass_block, 40);
    vkp_meta_storage_bind(&resources, 1, secondary->render_pass_block, 40);
    vkp_execute_secondary_bind(&draw->pass.views[v], &secondary->draw.pass.views[v],
                               &resources.tables);
    const vkp_workgroup_count one = { 1, 1, 1 };
    uint8_t *job = reinterpret_cast<uint8_t *>(vkp_meta_build_compute_job(
        &state->binding, state->meta, builder, &one, &resources.tables,
        "execute_secondary_command_list"));
    job[VKP_JOB_FLAGS_BYTE] |= VKP_JOB_FLAG_BARRIER;
    // View 0's job waits in the scheduler until the second vkp_draw_scheduler_finish in the
    // execute function, while the other views' jobs are linked into their own chains at once. Both
    // happen before splice, which puts the secondary's work behind them.
    if (v == 0) {
        vkp_draw_scheduler_add_pre_job(&draw->scheduler, job);
    } else if (vkp_job_chain *chain = draw->views[v].chain) {
        job[VKP_JOB_FLAGS_BYTE] |= VKP_JOB_FLAG_3;
        link_view_job(chain, job);
    }
    draw->render_pass_block = secondary->render_pass_block;
}

void splice(vkp_job_builder *builder, vkp_draw_state *draw, vkp_command_recorder *primary,
            vkp_command_recorder *secondary, vkp_job_chain *fragment)
{
    // Tells whether a view chain of the secondary has been merged yet. The position of later event
    // and wait chains depends on it.
    bool merged_view = false;
    for (vkp_job_chain *c = secondary->first_chain, *next; c; c = next) {
        next = c->next;
        if (c->kind == VKP_CHAIN_GPU && (c->stream_mask & 1)) {
            // A layer outside the view array falls back to view 0, which keeps the index below
            // within bounds.
            const uint32_t v = c->layer < VKP_MAX_VIEWS ? c->layer : 0;
            vkp_job_chain *into = draw->views[v].chain;
            if (!into)
                continue;
            // A chain without jobs still passes on its flags and count. The stream argument 1 is
            // the bit that selected this branch; the calls below pass 32 and 2 for their streams
            // in the same way.
            if (c->first_job) {
                append_run(into, c->first_job, c->last_job);
                vkp_command_recorder_set_open_job(primary, 1, job_at(c->last_job));
            }
            into->flags_mask |= c->flags_mask;
            into->count += c->count;
            into->flags[1] |= c->flags[1];
            merged_view = true;
        } else if (c->kind == VKP_CHAIN_GPU) {
            // A GPU chain of another stream matters for its jobs or its query slots; with neither,
            // no chain is made for it.
            if (!c->first_job && !c->query_slots)
                continue;
            vkp_job_chain *into = primary->last_chain;
            // Joining is possible when the primary's last chain is itself of this stream, so
            // neighbouring chains of the kind collapse into one. An existing chain may hold query
            // slots already, hence the prepend; a new one takes the list over as it is.
            if (into && into->stream_mask == STREAM_OTHER) {
                if (c->first_job)
                    append_run(into, c->first_job, c->last_job);
                vkp_job_chain_prepend_query_slots(into, c->query_slots);
            } else {
                into = vkp_job_builder_new_chain(builder, VKP_CHAIN_GPU, STREAM_OTHER);
                insert_before(primary, into, nullptr);
                into->flags_mask |= 0x22;
                if (c->first_job)
                    append_run(into, c->first_job, c->last_job);
                into->query_slots = c->query_slots;
            }
            if (c->last_job)
                vkp_command_recorder_set_open_job(primary, 32, job_at(c->last_job));
        } else if (c->stream_mask & 2) {
            if (!fragment)
                continue;
            // Fragment jobs move one at a time because each is also registered as the open job.
            // The successor is read first, since append_run clears the next field: for A, B, C it
            // saves B, appends A with an empty link, then appending B writes A's link again. The
            // walk ends at last_job even if that job still links onward.
            for (uint64_t address = c->first_job; address;) {
                uint8_t *job = job_at(address);
                uint64_t following;
                memcpy(&following, job + VKP_JOB_NEXT, 8);
                const bool last = address == c->last_job;
                append_run(fragment, address, address);
                vkp_command_recorder_set_open_job(primary, 2, job);
                address = last ? 0 : following;
            }
            fragment->flags_mask |= c->flags_mask;
        } else {
            /* Event and wait chains keep their kind: only the payload and
             * the masks travel. */
            vkp_job_chain *chain = vkp_job_builder_new_chain(builder, c->kind, STREAM_WAIT);
            chain->payload = c->payload;
            chain->flags_mask = c->flags_mask;
            chain->stage_word = c->stage_word;
            // Keeps the order relative to the geometry. For a secondary listing wait, view, event,
            // fragment, the wait goes in front of the primary's view 0 chain, and the event, seen
            // after the merge, goes between the view and fragment chains. If the chosen chain is
            // null, insert_before appends at the end.
            insert_before(primary, chain, merged_view ? fragment : draw->views[0].chain);
        }
    }
}

// Reads the requested box and writes the effective one beside it. The request survives, so
// executing the same secondary under another framebuffer size clamps from the original values
// again.
void clamp_boxes(const vkp_draw_state *draw, vkp_command_recorder *secondary)
{
    auto *region = secondary->memory ? secondary->memory->gpu.region : nullptr;
    const uint32_t w = draw->fb_width, h = draw->fb_height;
    for (uint8_t *box = static_cast<uint8_t *>(secondary->bounding_boxes); box;) {
        uint16_t requested[4];
        memcpy(requested, box + VKP_BOX_REQUESTED, 8);
        // The maxima are inclusive. In a 1280 by 720 framebuffer, a request of (100, 50) to (2000,
        // 900) becomes (100, 50) to (1279, 719). This test also rejects a zero width or height, so
        // w - 1 and h - 1 cannot wrap around.
        if (requested[0] < w && requested[1] < h) {
            const uint16_t effective[4] = {
                requested[0], requested[1],
                (uint16_t)(requested[2] < w - 1 ? requested[2] : w - 1),
                (uint16_t)(requested[3] < h - 1 ? requested[3] : h - 1) };
            memcpy(box + VKP_BOX_EFFECTIVE, effective, 8);
        } else {
            // Read as four little-endian 16-bit values this is 1, 1, 0, 0: the minimum lies beyond
            // the maximum, so the box covers no pixel.
            const uint64_t empty = 0x10001;
            memcpy(box + VKP_BOX_EFFECTIVE, &empty, 8);
        }
        // The box was changed through the CPU mapping, so its bytes are pushed out before the GPU
        // reads them.
        if (region)
            cmem_transient_sync_range_to_gpu(region, box, 32);
        uint64_t next;
        memcpy(&next, box + VKP_BOX_NEXT, 8);
        box = job_at(next);
    }
}

uint8_t *copy_for_view(vkp_job_builder *builder, vkp_draw_state *draw, const uint8_t *job,
                       uint32_t v)
{
    uint8_t *copy = vkp_job_builder_place_job(builder, VIEW_JOB_BYTES, 7);
    // The copy brings along the original's view words, link and dependency. It has to come first,
    // because the following calls replace these with values for view v.
    memcpy(copy, job, VIEW_JOB_BYTES);
    vkp_job_set_view_words(copy, draw->views[v]);
    if (draw->views[v].chain)
        link_view_job(draw->views[v].chain, copy);
    return copy;
}

// Must run after splice: the view chains then end with the secondary's own jobs, and the jobs
// linked here follow them. Kind 1 moves the recorded job to its view, kind 0 copies it for the
// views after the first, and kind 2 also tells two other GPU records where the copies are.
void duplicate_views(vkp_job_builder *builder, vkp_draw_state *draw,
                     vkp_command_recorder *secondary)
{
    auto *region = secondary->memory ? secondary->memory->gpu.region : nullptr;
    const uint32_t views = draw->view_count;
    for (auto *e = static_cast<vkp_view_duplication *>(secondary->duplications); e; e = e->next) {
        if (e->kind == 1) {
            const uint32_t v = e->view < VKP_MAX_VIEWS ? e->view : 0;
            vkp_job_set_view_words(e->job, draw->views[v]);
            if (draw->views[v].chain)
                link_view_job(draw->views[v].chain, e->job);
            if (region)
                cmem_transient_sync_range_to_gpu(region, e->job, VIEW_JOB_BYTES);
        } else if (e->kind == 0) {
            for (uint32_t v = 1; v < views && v < VKP_MAX_VIEWS; ++v)
                copy_for_view(builder, draw, e->job, v);
        } else if (e->kind == 2) {
            uint64_t first_address, second_address, job_address;
            memcpy(&first_address, e->job + 8, 8);
            memcpy(&second_address, e->job + 88, 8);
            memcpy(&job_address, e->job + 48, 8);
            uint8_t *first = job_at(first_address), *second = job_at(second_address);
            // These words are written even for a single view, so that counts and a table address
            // left by an earlier execution with more views do not survive. With three views,
            // `first` gets 3 and a table of two addresses, `second` gets 2; with one view they get
            // 1, a zero table and 0.
            memcpy(first + 148, &views, 4);
            const uint32_t others = views ? views - 1 : 0;
            memcpy(second + 76, &others, 4);
            uint64_t table = 0;
            if (views >= 2) {
                auto *addresses = reinterpret_cast<uint64_t *>(
                    vkp_job_builder_take_gpu(builder, 8, 8ull * others));
                // View 0 has no entry, so view v sits at index v - 1.
                for (uint32_t v = 1; v < views && v < VKP_MAX_VIEWS; ++v)
                    addresses[v - 1] = address_of(copy_for_view(builder, draw, job_at(job_address), v));
                table = address_of(addresses);
            }
            memcpy(first + 56, &table, 8);
            // The ranges cover the words just written: offsets 56 and 148 of `first` lie within
            // 176 bytes, offset 76 of `second` within 112.
            if (region) {
                cmem_transient_sync_range_to_gpu(region, first, 176);
                cmem_transient_sync_range_to_gpu(region, second, 112);
            }
        }
    }
}

} // namespace

void vkp_secondary_exec_state_execute(vkp_secondary_exec_state *state, vkp_job_builder *builder,
                                      vkp_draw_state *draw, vkp_command_recorder *primary,
                                      vkp_command_recorder *secondary)
{
    vkp_command_recorder_prepare_submit(secondary);
    vkp_job_chain *fragment = draw->subpass_fragment_chain;
    // The first finish flushes the primary's pending draws so that they precede the
    // execute-secondary jobs. The second one places view 0's job before splice adds the work that
    // depends on it. Swapping these steps would let the secondary's jobs run ahead of the state
    // handed to them.
    vkp_draw_scheduler_finish(&draw->scheduler, primary, draw);
    for (uint32_t v = 0; v < state->view_count; ++v)
        emit_view_job(state, builder, draw, secondary, v);
    vkp_draw_scheduler_finish(&draw->scheduler, primary, draw);
    // The primary goes on counting from the secondary's last job index, kept to 13 bits: 8195
    // becomes 3.
    draw->scheduler.job_counter = (uint16_t)(secondary->last_job_index & 0x1FFFu);
    splice(builder, draw, primary, secondary, fragment);
    clamp_boxes(draw, secondary);
    duplicate_views(builder, draw, secondary);
    /* Layered geometry draws reach the primary's further layers through
     * tiler copies in those layers' chains. */
    vkp_geom_fixups_apply(secondary->draw.geom_fixups, draw, builder,
                          secondary->memory ? secondary->memory->gpu.region : nullptr);
    /* The secondary's jobs run with the primary's thread storage, which the
     * end of the subpass sizes for every program of the pass: the
     * secondary's stacks and workgroup storage count too. */
    vkp_draw_scheduler &into = draw->scheduler;
    const vkp_draw_scheduler &from = secondary->draw.scheduler;
    for (uint32_t i = 0; i < 2; ++i) {
        if (from.stage0_max[i] > into.stage0_max[i])
            into.stage0_max[i] = from.stage0_max[i];
        if (from.stage9_max[i] > into.stage9_max[i])
            into.stage9_max[i] = from.stage9_max[i];
    }
    if (from.workgroup_storage_max > into.workgroup_storage_max)
        into.workgroup_storage_max = from.workgroup_storage_max;
    // Peaks are merged as maxima while summary_sum accumulates, and last_nonzero changes just when
    // the secondary has a value, so an empty secondary does not erase the primary's.
    for (uint32_t i = 0; i < 3; ++i)
        if (secondary->summary_max[i] > primary->summary_max[i])
            primary->summary_max[i] = secondary->summary_max[i];
    primary->summary_sum += secondary->summary_sum;
    if (secondary->last_nonzero)
        primary->last_nonzero = secondary->last_nonzero;
    if (fragment)
        fragment->flags_mask |= secondary->chain_flags;
    vkp_command_recorder_splice_batches(primary, secondary);
}

void vkp_command_recorder_execute_outside(vkp_command_recorder *recorder,
                                          vkp_command_recorder *secondary)
{
    // Outside a subpass there is no view state to hand over, so the chains are spliced whole and
    // no jobs are built.
    vkp_command_recorder_prepare_submit(secondary);
    vkp_command_recorder_splice_chains(recorder, secondary);
    vkp_command_recorder_splice_batches(recorder, secondary);
}

int vkp_command_recorder_execute_commands(vkp_command_recorder *recorder, uint32_t count,
                                          vkp_command_recorder *const *secondaries)
{
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PASS);
    const vkp_tile_pass *pass = static_cast<const vkp_tile_pass *>(recorder->active_subpass);
    // A failed secondary is skipped and the following ones are still tried; the caller gets the
    // first error.
    int first = VKP_OK;
    for (uint32_t i = 0; i < count; ++i) {
        vkp_command_recorder *secondary = secondaries[i];
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        // The execution state lives in the active subpass and serves each secondary in turn. With
        // no active subpass it is null, the request is empty and the outside path is taken.
        vkp_secondary_exec_state *state =
            pass ? const_cast<vkp_secondary_exec_state *>(&pass->secondary) : nullptr;
        const vkp_job_request request = state
            ? vkp_secondary_exec_state_request(state, &recorder->draw, secondary)
            : vkp_job_request{};
        const int status = vkp_job_reserve(&builder, &request, recorder);
        if (status == VKP_OK) {
            if (state)
                vkp_secondary_exec_state_execute(state, &builder, &recorder->draw, recorder,
                                                 secondary);
            else
                vkp_command_recorder_execute_outside(recorder, secondary);
        } else if (first == VKP_OK) {
            first = status;
        }
        // Runs after a failed reservation too, so each builder that was set up is also committed.
        vkp_job_commit(&builder);
    }
    return first;
}
