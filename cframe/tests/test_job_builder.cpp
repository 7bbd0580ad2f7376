/* The job descriptor builder: invocation and work-group encodings with the
 * task-split search, the job list's append, dependencies and reorder,
 * compute jobs and their pre-jobs, rectangle lists, the stage resource
 * tables with their caches, variant selection, point pre-jobs, allocation
 * failures at every step, and built jobs run through a frame manager on
 * the simulated device. Every job is read back through the decoder. */
#include <functional>
#include <vector>

#include "cframe/src/zuno_cframe_jobs.h"
#include "cframe/tests/cframe_decode.h"
#include "cframe/tests/cframe_test_util.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/zuno_gles_render_state.h"
#include "platform/sim/zuno_sim.h"
#include "tests/zuno_test_faults.h"

namespace {

const uint8_t *cpu_of(uint64_t address)
{
    return reinterpret_cast<const uint8_t *>((uintptr_t)address);
}

uint64_t address_of(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

/* ---- Encodings ---- */

struct invocation_case {
    uint32_t vertices, instances;
    int status;
    uint32_t word, wg_z, split;
};
const invocation_case invocation_cases[] = {
    { 1, 0, 0, 0, 32, 2 },
    { 7, 0, 0, 6, 32, 2 },
    { 5, 3, 0, 4 | 2u << 3, 3, 2 },
    { 1, 1, 0, 0, 0, 2 },
    { 1u << 20, 1u << 12, 0, ((1u << 20) - 1) | ((1u << 12) - 1) << 20, 20, 2 },
    { 1u << 20, 1u << 13, 3, 0, 0, 0 }, /* 20 + 13 bits */
    { 0, 0, 3, 0, 0, 0 },               /* no vertices: nothing to encode */
};

TEST(job_encoding, invocation_words)
{
    for (const invocation_case &c : invocation_cases) {
        SCOPED_TRACE(testing::Message() << c.vertices << " x " << c.instances);
        uint8_t job[64] = {};
        uint32_t dims = 0, split = 0;
        ASSERT_EQ(cstate_invocation_encode(&dims, &split, c.vertices, c.instances), c.status);
        if (c.status)
            continue;
        memcpy(job + 32, &dims, 4);
        memcpy(job + 36, &split, 4);
        cframe_dec_invocation d;
        cframe_decode_invocation(job, &d);
        EXPECT_EQ(d.word, c.word);
        EXPECT_EQ(d.size_y_shift + d.size_z_shift + d.wg_x_shift + d.wg_y_shift, 0u);
        EXPECT_EQ(d.wg_z_shift, c.wg_z);
        EXPECT_EQ(d.split, c.split);
    }
}

TEST(job_encoding, padded_invocations)
{
    const cstate_draw_range ranges[] = { { 2, 9 }, { 20, 30 } };
    cstate_job_request r = {};
    r.ranges = ranges;
    r.range_count = 2;
    EXPECT_EQ(cstate_padded_invocations(&r), 29u);
    r.instance_count = 3;
    r.padded_count = 32 | 1; /* 3 * 2 */
    EXPECT_EQ(cstate_padded_invocations(&r), 18u);
    r.padded_count = 128 | 4; /* 9 * 16 */
    r.instance_count = 0xFFFFFFFFu;
    EXPECT_EQ(cstate_padded_invocations(&r), 144ull * 0xFFFFFFFFull);
}

/* ---- The job list ---- */

struct list_fixture {
    std::vector<cstate_job_entry> entries = std::vector<cstate_job_entry>(8);
    cstate_job_list list = {};
    list_fixture()
    {
        list.jobs = entries.data();
        list.job_capacity = (uint32_t)entries.size();
        list.last_job = 0xFFFFFFFEu;
    }
};

TEST(job_list, append_keeps_maxima_slots_and_capacity)
{
    list_fixture f;
    cstate_job_slots slots;
    memset(&slots, 0xFF, sizeof(slots));
    uint8_t job[64];
    EXPECT_EQ(cstate_job_list_append(&f.list, 9, job, 1, 5, 1, 7, &slots), 0u);
    EXPECT_EQ(cstate_job_list_append(&f.list, 4, job, 0, 2, 9, 3, &slots), 1u);
    EXPECT_EQ(cstate_job_list_append_free(&f.list, 2, job, 0, 0, 0, 0), 2u);
    EXPECT_EQ(f.list.maxima[0], 5u);
    EXPECT_EQ(f.list.maxima[1], 9u);
    EXPECT_EQ(f.list.maxima[2], 7u);
    EXPECT_EQ(slots.slots[9], 0u);
    EXPECT_EQ(slots.slots[4], 1u);
    EXPECT_EQ(slots.slots[2], 0xFFFFFFFFu) << "the free form leaves the slots alone";
    EXPECT_EQ(slots.slots[CSTATE_SLOT_LAST], 1u);
    const cstate_job_entry &e = f.entries[0];
    EXPECT_EQ(e.kind, 9u);
    EXPECT_EQ(e.view, 0u);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.live, 1u);
    EXPECT_EQ(e.pool, 1u);
    EXPECT_EQ(e.dependencies[0], -1);
    EXPECT_EQ(e.dependencies[1], -1);
    while (f.list.job_count < f.list.job_capacity)
        cstate_job_list_append_free(&f.list, 1, job, 0, 0, 0, 0);
    EXPECT_EQ(cstate_job_list_append_free(&f.list, 1, job, 0, 0, 0, 0), 0xFFFFFFFFu) << "a full list";
    EXPECT_EQ(f.list.job_count, f.list.job_capacity);
}

TEST(job_list, a_third_distinct_dependency_is_refused)
{
    list_fixture f;
    uint8_t job[64];
    for (int i = 0; i < 4; ++i)
        cstate_job_list_append_free(&f.list, 1, job, 0, 0, 0, 0);
    EXPECT_EQ(cstate_job_add_dependency(&f.list, 3, -1), 0);
    EXPECT_EQ(cstate_job_add_dependency(&f.list, 3, 0), 0);
    EXPECT_EQ(cstate_job_add_dependency(&f.list, 3, 0), 0) << "the same job again";
    EXPECT_EQ(cstate_job_add_dependency(&f.list, 3, 1), 0);
    EXPECT_EQ(cstate_job_add_dependency(&f.list, 3, 2), 3);
    EXPECT_EQ(f.entries[3].dependencies[0], 0);
    EXPECT_EQ(f.entries[3].dependencies[1], 1);
    EXPECT_EQ(cstate_job_add_dependency(&f.list, 7, 0), 3) << "no such job";
}

TEST(job_list, reorder_maps_dependencies_and_the_last_job)
{
    list_fixture f;
    uint8_t jobs[3][64];
    for (int i = 0; i < 3; ++i)
        cstate_job_list_append_free(&f.list, (uint32_t)i + 1, jobs[i], 0, 0, 0, 0);
    cstate_job_add_dependency(&f.list, 1, 0);
    cstate_job_add_dependency(&f.list, 2, 1);
    cstate_job_add_dependency(&f.list, 2, -2);
    f.list.last_job = 2;
    const uint32_t map[3] = { 2, 0, 1 };
    cstate_job_entry scratch[3];
    cstate_job_list_reorder(&f.list, map, scratch, 3);
    EXPECT_EQ(f.entries[2].descriptor, jobs[0]);
    EXPECT_EQ(f.entries[0].descriptor, jobs[1]);
    EXPECT_EQ(f.entries[0].dependencies[0], 2);
    EXPECT_EQ(f.entries[1].descriptor, jobs[2]);
    EXPECT_EQ(f.entries[1].dependencies[0], 0);
    EXPECT_EQ(f.entries[1].dependencies[1], -2) << "the last tiler job stays";
    EXPECT_EQ(f.list.last_job, 1u);
    f.list.last_job = 0xFFFFFFFEu;
    cstate_job_list_reorder(&f.list, map, scratch, 3);
    EXPECT_EQ(f.list.last_job, 0xFFFFFFFEu);
}

/* ---- A program instance as the linker hands it over ---- */

void no_destroy(cutils_refcount *) {}

/* A program whose stages are added one by one; every variant's shader
 * descriptor lives in frame memory, as compiled programs' do. */
class job_builder_test : public cframe_pass_test {
public:
    cstate_draw_state s;
    link_program_instance program = {};
    link_stage_record stages[LINK_SLOT_COUNT] = {};
    std::vector<link_variant> variants[LINK_SLOT_COUNT];
    link_variant prejobs[LINK_SLOT_COUNT] = {};
    std::vector<cstate_job_entry> entries = std::vector<cstate_job_entry>(64);
    cstate_job_list list = {};
    cstate_job_slots slots = {};
    /* One RGBA8 colour target with its render state, render-state block
     * and viewport, once use_one_target ran. */
    render_state target;
    cstate_render_block render = {};
    cstate_viewport_block viewport = {};
    bool target_used = false;

    void use_one_target()
    {
        render_state_init(&target, nullptr);
        target_used = true;
        const cobj_pixel_format rgba8 = gles_format_get_hw_format(2, 0);
        cstate_set_target_format(&s, 0, &rgba8, 0, 0);
        cstate_set_blend_target(&s, 0, &target);
        cstate_set_target_count(&s, 1);
        cstate_bind_render_state(&s, &render);
        cstate_bind_viewport_state(&s, &viewport);
        program.write_masks[0] = 0xF;
    }

    void SetUp() override
    {
        cframe_pass_test::SetUp();
        cstate_init(&s);
        cstate_set_frame_memory(&s, &m->frame->memory);
        cutils_refcount_init(&program.ref, no_destroy);
        reset_list();
    }
    void TearDown() override
    {
        cstate_term(&s);
        if (target_used)
            render_state_term(&target);
        cframe_pass_test::TearDown();
    }
    void reset_list()
    {
        list = {};
        list.bounds[2] = list.bounds[3] = 0xFFFF;
        list.last_job = 0xFFFFFFFEu;
        list.jobs = entries.data();
        list.job_capacity = (uint32_t)entries.size();
        list.layer = -2;
    }
    /* A 128-byte shader descriptor in frame memory whose first word names
     * a zeroed block of code. */
    uint8_t *shader_descriptor(uint8_t tag)
    {
        cmem_hmem_handle h, code;
        EXPECT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &h, 128, 6), 0);
        EXPECT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &code, 256, 7), 0);
        uint8_t *d = cframep_cpu(h.gpu_va);
        memset(d, 0, 128);
        memset(cframep_cpu(code.gpu_va), 0, 256);
        cframep_put64(d, 0, code.gpu_va);
        d[8] = tag;
        return d;
    }
    link_stage_record &add_stage(uint32_t stage, std::vector<uint32_t> keys = { 0 })
    {
        for (uint32_t key : keys) {
            link_variant v = {};
            v.key = key;
            v.shader = shader_descriptor((uint8_t)(stage << 4 | variants[stage].size()));
            v.sizes[0] = 4;
            v.sizes[1] = 10;
            v.sizes[2] = 0;
            variants[stage].push_back(v);
        }
        link_stage_record &rec = stages[stage];
        rec.variants.count = (uint32_t)variants[stage].size();
        rec.variants.variants = variants[stage].data();
        program.stages[stage] = &rec;
        program.stage_mask |= (uint8_t)(1u << stage);
        return rec;
    }
    void add_prejob(uint32_t stage, uint32_t flag)
    {
        prejobs[stage] = {};
        prejobs[stage].shader = shader_descriptor(0xEE);
        prejobs[stage].sizes[0] = 2;
        prejobs[stage].sizes[1] = 3;
        prejobs[stage].sizes[2] = 1;
        stages[stage].prejob = &prejobs[stage];
        stages[stage].flags |= flag;
    }
    /* A fragment stage run per instance whose pre-job fills a push block
     * an instance, published into `words` (two built-in words). */
    void per_instance_push_blocks(uint64_t *words)
    {
        link_stage_record &f = stages[LINK_SLOT_FRAGMENT];
        f.flags |= LINK_STAGE_POINT_PUSH;
        f.flags2 |= LINK_STAGE_PER_INSTANCE;
        add_prejob(LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB);
        f.layout.builtins = words;
        f.layout.builtin_count = 2;
        f.prejob_block_word = 1;
    }
    /* Every pre-job a draw can run is due, and the list already holds a
     * job the draw must follow: each builder then asks for the most
     * dependencies it ever does. */
    void pend_every_prejob()
    {
        add_prejob(LINK_SLOT_VERTEX, LINK_STAGE_VERTEX_PREJOB);
        add_prejob(LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB);
        s.pending_prejobs = CSTATE_PREJOB_POINT | CSTATE_PREJOB_VERTEX | CSTATE_PREJOB_COMPUTE;
        reset_list();
        list.last_job = 7;
    }
    /* A dependency past two is refused with 3, so a built draw asked for
     * two at most; the pre-jobs ran, so their dependencies were asked. */
    void expect_built_with_prejobs(const cstate_job_request &r, const char *form)
    {
        ASSERT_EQ(build(r), 0) << form;
        uint32_t prejobs = 0;
        for (uint32_t e = 0; e < list.job_count; ++e)
            prejobs += entries[e].kind == CSTATE_KIND_POINT_PREJOB || entries[e].kind == CSTATE_KIND_VERTEX_PREJOB;
        EXPECT_GE(prejobs, 1u) << form;
    }
    void bind() { cstate_bind_program(&s, &program.ref); }
    void compute_program(uint32_t x, uint32_t y, uint32_t z)
    {
        add_stage(LINK_SLOT_COMPUTE);
        program.local_size_declared = 1;
        program.local_size[0] = x;
        program.local_size[1] = y;
        program.local_size[2] = z;
        bind();
    }
    static cstate_job_request dispatch(uint32_t x, uint32_t y, uint32_t z)
    {
        cstate_job_request r = {};
        r.kind = CSTATE_REQUEST_COMPUTE;
        r.counts[0] = x;
        r.counts[1] = y;
        r.counts[2] = z;
        return r;
    }
    int build(const cstate_job_request &r)
    {
        cstate_job_request request = r;
        request.job_slots = &slots;
        return cstate_build_job(&s, &request, &list);
    }
    const uint8_t *job(uint32_t e) const { return entries[e].descriptor; }
    /* The list enters the frame manager, which flushes it to the device
     * and waits for it: the chain ends with `status` (0, or the fault of a
     * job the simulator does not run). */
    void record_and_flush(int32_t status = 0)
    {
        list.caller_words[0] = CFRAME_OP_GEOMETRY;
        ASSERT_EQ(cframep_attach_job_list_resources(m, &list), 0);
        ASSERT_EQ(cframep_apply_job_list(m, &list), 0);
        m->state = CFRAME_STATE_RECORDED;
        cmar_event *fence = nullptr;
        ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
        ASSERT_NE(fence, nullptr);
        EXPECT_EQ(cmar_event_wait(fence), status) << "the chains were accepted";
        cmar_event_release(fence);
    }
};

/* ---- Compute jobs ---- */

struct compute_case {
    const char *name;
    uint32_t local[3], counts[3];
    int status;
    uint32_t jobs;
    uint32_t word;
    uint32_t shifts[5];
    uint32_t split, task_split;
};
const compute_case compute_cases[] = {
    { "an empty dispatch", { 8, 1, 1 }, { 0, 5, 5 }, 0, 0, 0, {}, 0, 0 },
    { "one invocation", { 1, 1, 1 }, { 1, 1, 1 }, 0, 1, 0, { 0, 0, 0, 0, 0 }, 2, 2 },
    { "42 bits", { 1024, 1, 1 }, { 1u << 12, 1u << 12, 1u << 8 }, 3, 0, 0, {}, 0, 0 },
    { "fields in order", { 4, 2, 1 }, { 3, 5, 2 }, 0, 1, 3 | 1u << 2 | 2u << 3 | 4u << 5 | 1u << 8, { 2, 3, 3, 5, 8 },
      3, 5 },
    /* The search stops at seven tasks (one step back), else at tasks of
     * more than 63 invocations. */
    { "seven tasks", { 1, 1, 1 }, { 56, 1, 1 }, 0, 1, 55, { 0, 0, 0, 6, 6 }, 2, 2 },
    { "eight tasks", { 1, 1, 1 }, { 64, 1, 1 }, 0, 1, 63, { 0, 0, 0, 6, 6 }, 2, 3 },
    { "tasks of 128", { 64, 1, 1 }, { 1024, 1, 1 }, 0, 1, 63 | 1023u << 6, { 6, 6, 6, 16, 16 }, 6, 7 },
};

TEST_F(job_builder_test, compute_jobs_encode_their_invocation_space)
{
    for (const compute_case &c : compute_cases) {
        SCOPED_TRACE(c.name);
        program = {};
        cutils_refcount_init(&program.ref, no_destroy);
        cstate_bind_program(&s, nullptr);
        compute_program(c.local[0], c.local[1], c.local[2]);
        reset_list();
        ASSERT_EQ(build(dispatch(c.counts[0], c.counts[1], c.counts[2])), c.status);
        ASSERT_EQ(list.job_count, c.jobs);
        if (!c.jobs)
            continue;
        EXPECT_EQ(entries[0].kind, CSTATE_KIND_COMPUTE);
        EXPECT_EQ(entries[0].dependencies[0], -1) << "no pre-job";
        cframe_dec_job_header h;
        cframe_decode_job_header(job(0), &h);
        EXPECT_EQ(h.type_byte, 9u);
        EXPECT_EQ(h.type_code, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_FALSE(h.status_written);
        cframe_dec_invocation d;
        cframe_decode_invocation(job(0), &d);
        EXPECT_EQ(d.word, c.word);
        const uint32_t shifts[5] = { d.size_y_shift, d.size_z_shift, d.wg_x_shift, d.wg_y_shift, d.wg_z_shift };
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(shifts[i], c.shifts[i]) << i;
        EXPECT_EQ(d.split, c.split);
        EXPECT_EQ(cframe_decode_task_split(job(0)), c.task_split);
        cframe_dec_draw draw;
        cframe_decode_draw(job(0) + 64, &draw);
        EXPECT_FALSE(draw.unlisted);
        EXPECT_EQ(draw.always, 1u);
        EXPECT_EQ(draw.fragment, 0u);
        EXPECT_EQ(draw.shader, address_of(variants[LINK_SLOT_COMPUTE][0].shader));
        variants[LINK_SLOT_COMPUTE].clear();
        stages[LINK_SLOT_COMPUTE] = {};
    }
}

TEST_F(job_builder_test, a_dispatch_needs_a_declared_local_size_and_a_compute_stage)
{
    EXPECT_EQ(build(dispatch(1, 1, 1)), 3) << "no program";
    add_stage(LINK_SLOT_COMPUTE);
    bind();
    EXPECT_EQ(build(dispatch(1, 1, 1)), 3) << "no local size";
    cstate_job_request other = dispatch(1, 1, 1);
    other.kind = 3;
    EXPECT_EQ(build(other), 0);
    EXPECT_EQ(list.job_count, 0u);
}

TEST_F(job_builder_test, the_compute_pre_job_runs_once_after_a_bind)
{
    compute_program(8, 1, 1);
    add_prejob(LINK_SLOT_COMPUTE, LINK_STAGE_COMPUTE_PREJOB);
    EXPECT_EQ(s.pending_prejobs, 7u);
    ASSERT_EQ(build(dispatch(2, 1, 1)), 0);
    ASSERT_EQ(list.job_count, 2u);
    EXPECT_EQ(entries[0].kind, CSTATE_KIND_COMPUTE_PREJOB);
    EXPECT_EQ(entries[0].live, 0u);
    EXPECT_EQ(entries[1].kind, CSTATE_KIND_COMPUTE);
    EXPECT_EQ(entries[1].dependencies[0], 0);
    EXPECT_EQ(entries[1].dependencies[1], -1);
    EXPECT_EQ(s.pending_prejobs & CSTATE_PREJOB_COMPUTE, 0u);
    EXPECT_EQ(list.maxima[0], 4u);
    EXPECT_EQ(list.maxima[1], 6u) << "end minus first";
    EXPECT_EQ(list.maxima[2], 1u);
    const uint8_t *pre = job(0);
    cframe_dec_invocation d;
    cframe_decode_invocation(pre, &d);
    EXPECT_EQ(d.word, 0u);
    EXPECT_EQ(d.wg_z_shift, 1u);
    EXPECT_EQ(cframe_decode_task_split(pre), 5u);
    EXPECT_EQ(pre[16], 9u);
    cframe_dec_draw main_draw, pre_draw;
    cframe_decode_draw(job(1) + 64, &main_draw);
    cframe_decode_draw(pre + 64, &pre_draw);
    EXPECT_EQ(pre_draw.shader, address_of(prejobs[LINK_SLOT_COMPUTE].shader));
    EXPECT_EQ(memcmp(pre + 64, job(1) + 64, 56), 0) << "the main job's descriptor";

    reset_list();
    ASSERT_EQ(build(dispatch(2, 1, 1)), 0);
    ASSERT_EQ(list.job_count, 1u) << "nothing pending";
    EXPECT_EQ(entries[0].dependencies[0], -1);
    cstate_job_request unchained = dispatch(2, 1, 1);
    unchained.unchained = 1;
    cstate_bind_program(&s, nullptr);
    bind();
    reset_list();
    ASSERT_EQ(build(unchained), 0);
    ASSERT_EQ(list.job_count, 2u) << "a new bind asks again";
    EXPECT_EQ(entries[1].dependencies[0], -1) << "unchained";
}

/* ---- Stage resources ---- */

/* Counts the builder's transient allocations through the failure seam. */
struct allocation_counter {
    static constexpr uint32_t START = 100000;
    allocation_counter() { cframep_fail_alloc_at = START; }
    ~allocation_counter() { cframep_fail_alloc_at = 0; }
    uint32_t used() const { return START - cframep_fail_alloc_at; }
};

class stage_resources_test : public job_builder_test {
public:
    cstate_sampler_record samplers[3] = {};
    cstate_texture_record textures[2] = {};
    const uint16_t slot_list[2] = { 5, 9 };
    alignas(8) uint8_t storage[64] = {}; /* a test reads its built-ins as 64-bit words */
    link_uniform_buffer_entry uniform_entries[1] = { { 0, 4, 0 } };
    link_binding_entry bindings[2] = { { 1, 3 }, { 2, 70 } };
    uint64_t builtin_values[16] = {};

    void SetUp() override
    {
        job_builder_test::SetUp();
        link_stage_record &rec = add_stage(LINK_SLOT_COMPUTE);
        program.local_size_declared = 1;
        program.local_size[0] = program.local_size[1] = program.local_size[2] = 1;
        link_resource_layout &l = rec.layout;
        l.slot_count = 2;
        l.slots = slot_list;
        l.generation = 1;
        l.uniform_buffer_count = 3;
        l.uniform_generation = 1;
        for (uint32_t i = 0; i < sizeof(storage); ++i)
            storage[i] = (uint8_t)i;
        l.default_storage = storage;
        l.default_size = sizeof(storage);
        l.uniform_entry_count = 1;
        l.uniform_entries = uniform_entries;
        l.binding_count = 2;
        l.bindings = bindings;
        l.builtins = builtin_values;
        l.builtin_count = 16;
        l.builtin_base = -1;
        l.storage_builtin_base = 8;
        for (uint32_t i = 0; i < 3; ++i) {
            memset(samplers[i].descriptor, 0x20 + 0x40 * i, 32); /* byte 10: no bits 0..4 */
            samplers[i].compare = 1;
        }
        for (uint32_t i = 0; i < 2; ++i) {
            cutils_refcount_init(&textures[i].ref, no_destroy);
            memset(textures[i].descriptor, 0xA0 + i, 32);
            textures[i].descriptor[0] = 3u << 4; /* dimension 3: the sampler is kept */
        }
        cstate_bind_sampler_record(&s, 5, &samplers[0]);
        cstate_bind_sampler_record(&s, 9, &samplers[1]);
        cstate_bind_texture_record(&s, 5, &textures[0]);
        cstate_bind_texture_record(&s, 9, &textures[1]);
        bind();
    }
    cframe_dec_draw draw_of(uint32_t e)
    {
        cframe_dec_draw d;
        cframe_decode_draw(job(e) + 64, &d);
        return d;
    }
    /* The uniform table at `address`: the storage copy its first word
     * names, and its three words (address and units), those into the copy
     * as offsets in it (marked 0x1000), so that two builds compare. */
    void uniform_table_of(uint64_t address, std::vector<uint8_t> *copy, std::vector<uint64_t> *words)
    {
        const uint64_t *table = reinterpret_cast<const uint64_t *>(cpu_of(address));
        uint64_t base;
        uint32_t units;
        cframe_decode_uniform_entry(table[0], &base, &units);
        copy->assign(cpu_of(base), cpu_of(base) + sizeof(storage));
        for (uint32_t i = 0; i < 3; ++i) {
            uint64_t at;
            cframe_decode_uniform_entry(table[i], &at, &units);
            const bool into = at >= base && at < base + sizeof(storage);
            words->push_back(into ? at - base : at);
            words->push_back(units | (into ? 0x1000u : 0u));
        }
    }
};

TEST_F(stage_resources_test, tables_are_reused_until_a_binding_changes)
{
    allocation_counter first;
    ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
    const uint32_t first_allocations = first.used();
    const cframe_dec_draw a = draw_of(0);
    ASSERT_NE(a.textures, 0u);
    EXPECT_EQ(a.samplers, a.textures + 64) << "samplers after the textures";
    EXPECT_EQ(memcmp(cpu_of(a.textures), textures[0].descriptor, 32), 0);
    EXPECT_EQ(memcmp(cpu_of(a.textures + 32), textures[1].descriptor, 32), 0);
    EXPECT_EQ(memcmp(cpu_of(a.samplers + 32), samplers[1].descriptor, 32), 0);
    EXPECT_EQ(first_allocations, 4u) << "job, texture and sampler tables, uniform table, storage copy";

    reset_list();
    allocation_counter second;
    ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
    EXPECT_EQ(second.used(), 1u) << "only the job";
    const cframe_dec_draw b = draw_of(0);
    EXPECT_EQ(b.textures, a.textures);
    EXPECT_EQ(b.samplers, a.samplers);
    EXPECT_EQ(b.uniform_buffers, a.uniform_buffers);

    cstate_bind_sampler_record(&s, 9, &samplers[2]);
    reset_list();
    allocation_counter third;
    ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
    EXPECT_EQ(third.used(), 2u) << "the job and a sampler table";
    const cframe_dec_draw c = draw_of(0);
    EXPECT_EQ(c.textures, a.textures);
    EXPECT_NE(c.samplers, a.samplers);
    EXPECT_EQ(memcmp(cpu_of(c.samplers + 32), samplers[2].descriptor, 32), 0);
    EXPECT_EQ(c.uniform_buffers, a.uniform_buffers);

    /* A new layout generation rebuilds the textures; a new frame all. */
    stages[LINK_SLOT_COMPUTE].layout.generation = 2;
    reset_list();
    ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
    EXPECT_NE(draw_of(0).textures, a.textures);
    EXPECT_EQ(draw_of(0).uniform_buffers, a.uniform_buffers);
}

TEST_F(stage_resources_test, uniform_entries_hold_address_and_size)
{
    cstate_bind_buffer(&s, 3, 0x12340, 17);
    ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
    const uint64_t *table = reinterpret_cast<const uint64_t *>(cpu_of(draw_of(0).uniform_buffers));
    uint64_t address;
    uint32_t units;
    cframe_decode_uniform_entry(table[0], &address, &units);
    EXPECT_EQ(units, 4u);
    EXPECT_EQ(memcmp(cpu_of(address), storage, sizeof(storage)), 0) << "the default storage, copied";
    EXPECT_EQ(address % 16, 0u);
    cframe_decode_uniform_entry(table[1], &address, &units);
    EXPECT_EQ(address, 0x12340u);
    EXPECT_EQ(table[1] & 0xFFFu, 1u) << "17 bytes: two units";
    cframe_decode_uniform_entry(table[2], &address, &units);
    EXPECT_EQ(table[2] & 0xFFFu, 0u) << "binding 70 unbound: the default storage";

    /* A binding past 64 KiB keeps the largest size the field holds. */
    cstate_bind_buffer(&s, 3, 0x100000, 1u << 20);
    reset_list();
    ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
    table = reinterpret_cast<const uint64_t *>(cpu_of(draw_of(0).uniform_buffers));
    cframe_decode_uniform_entry(table[1], &address, &units);
    EXPECT_EQ(address, 0x100000u);
    EXPECT_EQ(units, 4096u);
}

TEST_F(stage_resources_test, storage_built_ins_count_whole_elements)
{
    struct storage_case {
        uint32_t base, stride, size;
        bool bound;
        uint64_t address;
        int32_t count;
    };
    static const storage_case cases[] = {
        { 16, 8, 40, true, 0x5000, 3 },
        { 16, 8, 8, true, 0x5000, 0 },  /* smaller than the base */
        { 16, 8, 23, true, 0x5000, 0 }, /* no whole element */
        { 0, 0, 64, true, 0x5000, -1 }, /* runtime-sized elements */
        { 16, 8, 0, false, 0x8000000000000000ull, 0 },
    };
    link_storage_binding_entry entry = {};
    link_resource_layout &l = stages[LINK_SLOT_COMPUTE].layout;
    l.storage = &entry;
    l.storage_count = 1;
    for (const storage_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " " << c.stride << " " << c.size);
        entry = { 4, 1, c.base, c.stride };
        cstate_set_sysval(&s, 4, c.bound ? reinterpret_cast<void *>((uintptr_t)0x5000) : nullptr, c.size);
        reset_list();
        ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
        EXPECT_EQ(builtin_values[10], c.address);
        EXPECT_EQ((int32_t)(uint32_t)builtin_values[11], c.count);
    }
}

/* A push layout that copies a storage built-in: a new binding in the same
 * frame, with the program and its uniforms unchanged, reaches both the
 * uniform copy and the push block. */
TEST_F(stage_resources_test, a_changed_built_in_reaches_the_push_block)
{
    link_resource_layout &l = stages[LINK_SLOT_COMPUTE].layout;
    l.builtins = reinterpret_cast<uint64_t *>(storage); /* built-ins live in the default storage */
    l.builtin_count = 8;
    l.storage_builtin_base = 2;
    link_storage_binding_entry entry = { 4, 0, 0, 4 };
    l.storage = &entry;
    l.storage_count = 1;
    const link_push_entry copy = { 0, 16, 0, 0, 16 };
    link_variant &v = variants[LINK_SLOT_COMPUTE][0];
    v.push_size = 16;
    v.push_count = 1;
    v.push_layout = &copy;
    for (const uint64_t address : { 0x5000ull, 0x7000ull }) {
        SCOPED_TRACE(address);
        cstate_set_sysval(&s, 4, reinterpret_cast<void *>((uintptr_t)address), 32);
        reset_list();
        ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
        const cframe_dec_draw d = draw_of(0);
        uint64_t pushed[2], copied[2], units_address;
        uint32_t units;
        ASSERT_NE(d.push, 0u);
        memcpy(pushed, cpu_of(d.push), sizeof(pushed));
        cframe_decode_uniform_entry(reinterpret_cast<const uint64_t *>(cpu_of(d.uniform_buffers))[0], &units_address,
                                    &units);
        memcpy(copied, cpu_of(units_address) + 16, sizeof(copied));
        EXPECT_EQ(pushed[0], address);
        EXPECT_EQ(pushed[1], 8u) << "eight elements of four bytes";
        EXPECT_EQ(copied[0], address);
    }
}

/* A dispatch, or a fragment stage, whose only change is a storage built-in
 * copies the last push block and uniform table and patches the words the
 * built-in reaches: each comes out byte for byte as a full build of the
 * same state, in a block of its own (the job before still reads the old
 * one). A binding that changes with the built-in builds in full. */
TEST_F(stage_resources_test, a_changed_built_in_patches_copies_equal_to_a_full_build)
{
    const link_push_entry copies[] = {
        { 0, 16, 0, 0, 16 },          /* the built-in's two words */
        { 0, 40, 16, 0, 8 },          /* storage past the built-ins */
        { 0xFFFFFFFEu, 0x5A5A5A5Au, 24, 0, 4 },
        { 0, 8, 32, 0, 16 },          /* half before the built-in, half its address */
    };
    link_storage_binding_entry entry = { 4, 0, 0, 4 };
    /* The fragment stage's record is the compute stage's, in a program
     * that has both (a fragment build reads only its own stage). */
    const link_resource_layout compute_layout = stages[LINK_SLOT_COMPUTE].layout;
    add_stage(LINK_SLOT_FRAGMENT);
    for (const uint32_t stage : { (uint32_t)LINK_SLOT_COMPUTE, (uint32_t)LINK_SLOT_FRAGMENT }) {
        SCOPED_TRACE(stage == LINK_SLOT_COMPUTE ? "a dispatch" : "a fragment stage");
        for (uint32_t i = 0; i < sizeof(storage); ++i)
            storage[i] = (uint8_t)i;
        link_resource_layout &l = stages[stage].layout;
        l = compute_layout;
        l.builtins = reinterpret_cast<uint64_t *>(storage);
        l.builtin_count = 8;
        l.storage_builtin_base = 2; /* bytes 16 to 31 of the storage */
        l.storage = &entry;
        l.storage_count = 1;
        link_variant &v = variants[stage][0];
        v.push_size = 48;
        v.push_count = 4;
        v.push_layout = copies;
        cstate_set_frame_memory(&s, &m->frame->memory);
        struct tables {
            std::vector<uint8_t> push, copy;
            std::vector<uint64_t> words; /* words into the storage copy: its offsets */
            uint64_t push_at, table_at;
        };
        auto build_tables = [&]() {
            cframe_dec_draw d;
            if (stage == LINK_SLOT_COMPUTE) {
                reset_list();
                EXPECT_EQ(build(dispatch(1, 1, 1)), 0);
                d = draw_of(0);
            } else {
                alignas(8) uint8_t dcd[CSTATE_DCD_SIZE] = {}; /* the whole descriptor, as a job holds it */
                EXPECT_EQ(cstate_build_stage_resources(&s, &s.frame_memory->gpu_alloc_1, stage, &v, 1,
                                                       reinterpret_cast<gpu_dcd *>(dcd)),
                          0);
                cframe_decode_draw(dcd, &d);
            }
            tables t;
            t.push_at = d.push;
            t.table_at = d.uniform_buffers;
            t.push.assign(cpu_of(d.push), cpu_of(d.push) + 48);
            uniform_table_of(d.uniform_buffers, &t.copy, &t.words);
            return t;
        };
        struct patch_case {
            uint64_t address, bound;
        };
        static const patch_case cases[] = {
            { 0x5000, 0x12340 }, { 0x7000, 0x12340 }, { 0x9040, 0x12340 }, { 0xB000, 0x45600 }, { 0xB000, 0x45600 },
        };
        tables last = {};
        uint64_t bound = 0;
        uint32_t patched_blocks = 0;
        for (const patch_case &c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.bound);
            cstate_set_sysval(&s, 4, reinterpret_cast<void *>((uintptr_t)c.address), 32);
            if (c.bound != bound) /* a bind marks the table stale even when equal */
                cstate_bind_buffer(&s, 3, bound = c.bound, 32);
            const tables patched = build_tables();
            uint64_t pushed[2];
            memcpy(pushed, patched.push.data(), sizeof(pushed));
            EXPECT_EQ(pushed[0], c.address);
            EXPECT_EQ(pushed[1], 8u);
            if (!last.push.empty() && last.push != patched.push) {
                EXPECT_NE(patched.push_at, last.push_at) << "a new push block";
                EXPECT_NE(patched.table_at, last.table_at) << "a new uniform table";
                EXPECT_EQ(memcmp(cpu_of(last.push_at), last.push.data(), 48), 0) << "the last block left alone";
                ++patched_blocks;
            }
            cstate_set_frame_memory(&s, &m->frame->memory); /* everything stale: a full build */
            const tables full = build_tables();
            EXPECT_EQ(patched.push, full.push);
            EXPECT_EQ(patched.copy, full.copy);
            EXPECT_EQ(patched.words, full.words);
            last = full;
        }
        EXPECT_EQ(patched_blocks, 3u) << "the three new addresses";
    }
}

/* A dispatch of the same program and request in the same frame as the one
 * before, with nothing else changed but system-value slots, copies the
 * job before: as it was when no slot its storage built-ins read was set,
 * else with those built-ins walked again and its tables patched. The same
 * run of changes built once with every dispatch in full gives the same
 * bytes at each step, so an input the copy does not pick up (a slot, a
 * binding, the uniforms, the counts, a sampler) shows as a difference.
 * Each form the copy finds when it keeps the dispatch runs the steps: a
 * push block and uniform table patched, no push block, a push block of
 * more entries than a patch follows (built again), a uniform table of
 * more words than a patch moves (built again), and more storage entries
 * reading slots than the form lists (every entry walked); a stage of two
 * entries writing the same built-in words is never kept. */
TEST_F(stage_resources_test, a_kept_dispatch_is_copied_as_a_full_build_writes_it)
{
    const std::vector<link_push_entry> copies = {
        { 0, 16, 0, 0, 16 },          /* slot 4's built-in: address and count */
        { 0, 40, 16, 0, 8 },          /* slot 7's count */
        { 0xFFFFFFFEu, 0x5A5A5A5Au, 24, 0, 4 },
        { 0, 52, 32, 0, 8 },          /* storage past the built-ins */
    };
    /* Past the 64 entries a patch follows, the last one reading slot 4's
     * address again. */
    std::vector<link_push_entry> wide = copies;
    while (wide.size() < 64)
        wide.push_back({ 0xFFFFFFFEu, 0x5A5A5A5Au, 24, 0, 4 });
    wide.push_back({ 0, 16, 40, 0, 8 });
    const std::vector<link_storage_binding_entry> two = { { 4, 0, 0, 4 }, { 7, 1, 0, 8 } };
    std::vector<link_storage_binding_entry> many = two; /* slots never set, words past the built-ins */
    for (uint32_t k = 0; many.size() <= CSTATE_COMPUTE_MEMO_ENTRIES; ++k)
        many.push_back({ 20 + k, (int32_t)(10 + k), 0, 4 });
    /* Two entries writing the same words: the later one in the stage's
     * order holds them after a full walk, whichever slot was set. */
    const std::vector<link_storage_binding_entry> shared = { { 7, 0, 0, 8 }, { 4, 0, 0, 4 } };
    struct form_case {
        const char *what;
        const std::vector<link_push_entry> *push; /* null: no push block */
        uint32_t uniform_words;
        const std::vector<link_storage_binding_entry> *entries;
        uint8_t count, push_form, uniform_form; /* the form kept (the tables' unread when unlisted) */
        bool kept = true;                       /* false: every dispatch built in full */
    };
    const form_case forms[] = {
        { "both patched", &copies, 3, &two, 2, CSTATE_FORM_PATCH, CSTATE_FORM_PATCH },
        { "no push block", nullptr, 3, &two, 2, CSTATE_FORM_NONE, CSTATE_FORM_PATCH },
        { "a push block built again", &wide, 3, &two, 2, CSTATE_FORM_BUILD, CSTATE_FORM_PATCH },
        { "a uniform table built again", &copies, 65, &two, 2, CSTATE_FORM_PATCH, CSTATE_FORM_BUILD },
        { "every entry walked", &copies, 3, &many, CSTATE_FORM_UNLISTED, CSTATE_FORM_PATCH, CSTATE_FORM_PATCH },
        { "two entries on the same words", &copies, 3, &shared, 0, 0, 0, false },
    };
    for (const form_case &f : forms) {
        SCOPED_TRACE(f.what);
        for (uint32_t i = 0; i < sizeof(storage); ++i)
            storage[i] = (uint8_t)i;
        link_resource_layout &l = stages[LINK_SLOT_COMPUTE].layout;
        l.builtins = reinterpret_cast<uint64_t *>(storage);
        l.builtin_count = 8;
        l.storage_builtin_base = 2; /* bytes 16 to 47 of the storage */
        l.storage = f.entries->data();
        l.storage_count = (uint32_t)f.entries->size();
        l.uniform_buffer_count = f.uniform_words;
        ++l.generation;
        link_variant &v = variants[LINK_SLOT_COMPUTE][0];
        v.push_size = f.push ? 48 : 0;
        v.push_count = f.push ? (uint32_t)f.push->size() : 0;
        v.push_layout = f.push ? f.push->data() : nullptr;
        bind();

        struct snapshot {
            std::vector<uint8_t> job, push, copy, textures, samplers;
            std::vector<uint64_t> words; /* words into the storage copy: its offsets */
            uint32_t allocations;
        };
        auto take = [&](uint32_t allocations) {
            snapshot t;
            t.allocations = allocations;
            const cframe_dec_draw d = draw_of(0);
            t.job.assign(job(0), job(0) + GPU_COMPUTE_JOB_BYTES);
            gpu_dcd &dcd = reinterpret_cast<gpu_compute_job *>(t.job.data())->dcd;
            /* Where the tables are differs between the runs; what they hold not. */
            dcd.uniform_remap_table_address = dcd.register_mapped_uniform_data_address = {};
            dcd.image_desc_ptr_table_address = dcd.sample_array_address = {};
            if (f.push)
                t.push.assign(cpu_of(d.push), cpu_of(d.push) + 48);
            t.textures.assign(cpu_of(d.textures), cpu_of(d.textures) + 64);
            t.samplers.assign(cpu_of(d.samplers), cpu_of(d.samplers) + 64);
            uniform_table_of(d.uniform_buffers, &t.copy, &t.words);
            return t;
        };
        auto slot = [&](uint32_t n, uint64_t address, uint32_t size) {
            return [=, this] { cstate_set_sysval(&s, n, reinterpret_cast<void *>((uintptr_t)address), size); };
        };
        uint32_t counts = 1;
        struct step {
            const char *change;
            std::function<void()> apply;
            bool copied;
        };
        const step steps[] = {
            { "the first", [&] {
                  slot(4, 0x5000, 32)();
                  slot(6, 0x6000, 16)();
                  slot(7, 0x7000, 64)();
                  cstate_bind_buffer(&s, 3, 0x12340, 32);
                  cstate_bind_sampler_record(&s, 9, &samplers[1]);
                  storage[52] = 52;
                  ++l.uniform_generation;
                  counts = 1;
              }, false },
            { "nothing", [] {}, true },
            { "a slot it reads", slot(4, 0x9040, 32), true },
            { "a slot it does not read", slot(6, 0x6100, 16), true },
            { "a slot it reads, to the value it holds", slot(4, 0x9040, 32), true },
            { "the other slot it reads, its size", slot(7, 0x7000, 24), true },
            { "both slots it reads", [&] { slot(4, 0xA000, 32)(); slot(7, 0xB000, 80)(); }, true },
            { "a uniform buffer", [&] { cstate_bind_buffer(&s, 3, 0x45600, 32); }, false },
            { "the uniforms", [&] { storage[52] = 0xCB; ++l.uniform_generation; }, false },
            { "the work groups", [&] { counts = 2; }, false },
            { "a sampler", [&] { cstate_bind_sampler_record(&s, 9, &samplers[2]); }, false },
            { "nothing again", [] {}, true },
        };
        auto run = [&](bool copies_allowed) {
            std::vector<snapshot> shots;
            cstate_set_frame_memory(&s, &m->frame->memory);
            const uint64_t copied = s.copied_dispatches;
            for (const step &st : steps) {
                SCOPED_TRACE(st.change);
                st.apply();
                if (!copies_allowed)
                    s.compute_memo.valid = 0;
                const uint64_t before = s.copied_dispatches;
                reset_list();
                allocation_counter allocations;
                EXPECT_EQ(build(dispatch(counts, 1, 1)), 0);
                EXPECT_EQ(s.copied_dispatches - before, copies_allowed && st.copied && f.kept ? 1u : 0u);
                if (copies_allowed && s.compute_memo.valid) {
                    const cstate_storage_form &form = s.compute_memo.form;
                    EXPECT_EQ(form.count, f.count);
                    if (form.count != CSTATE_FORM_UNLISTED) {
                        EXPECT_EQ(form.push, f.push_form);
                        EXPECT_EQ(form.uniforms, f.uniform_form);
                    }
                }
                shots.push_back(take(allocations.used()));
            }
            EXPECT_EQ(s.copied_dispatches - copied, copies_allowed && f.kept ? 7u : 0u);
            return shots;
        };
        const std::vector<snapshot> copied = run(true);
        const std::vector<snapshot> full = run(false);
        ASSERT_EQ(copied.size(), full.size());
        for (size_t i = 1; i < copied.size(); ++i) {
            SCOPED_TRACE(steps[i].change);
            EXPECT_EQ(copied[i].job, full[i].job);
            EXPECT_EQ(copied[i].push, full[i].push);
            EXPECT_EQ(copied[i].copy, full[i].copy);
            EXPECT_EQ(copied[i].words, full[i].words);
            EXPECT_EQ(copied[i].textures, full[i].textures);
            EXPECT_EQ(copied[i].samplers, full[i].samplers);
            EXPECT_EQ(copied[i].allocations, full[i].allocations) << "the same blocks";
        }
        /* What the copies picked up. */
        if (!f.kept)
            continue;
        EXPECT_EQ(copied[3].allocations, 1u) << "an unread slot: only the job";
        if (f.push) {
            uint64_t pushed[2];
            memcpy(pushed, copied[2].push.data(), sizeof(pushed));
            EXPECT_EQ(pushed[0], 0x9040u);
            memcpy(pushed, copied[5].push.data() + 16, 8);
            EXPECT_EQ(pushed[0], 3u) << "24 bytes: three elements of 8";
            EXPECT_EQ(copied[8].push[32], 0xCB);
        }
        uint64_t in_copy[2];
        memcpy(in_copy, copied[2].copy.data() + 16, sizeof(in_copy));
        EXPECT_EQ(in_copy[0], 0x9040u) << "the storage copy holds the new built-in";
    }
}

TEST_F(stage_resources_test, samplers_follow_the_texture_and_the_compare_rule)
{
    struct sampler_case {
        uint32_t dimension;
        uint32_t compare;
        uint32_t symbol_word;
        uint8_t byte1, byte2, byte3;
    };
    /* Sampler bytes 1 = 0x21, 2 = 0x43 (compare bit set), 3 = 0x18, 10 = 1. */
    static const sampler_case cases[] = {
        { 1, 1, 0, 0x33, 0x43, 0x00 },
        { 2, 1, 0, 0x22, 0x43, 0x00 },
        { 3, 1, 0, 0x21, 0x43, 0x00 },
        { 3, 0, 0, 0x21, 0x03, 0x00 }, /* no logical compare */
        { 3, 1, 5, 0x21, 0x03, 0x00 }, /* a sampler that never compares */
    };
    uint32_t words[2] = {};
    stages[LINK_SLOT_COMPUTE].sampler_words = words;
    stages[LINK_SLOT_COMPUTE].sampler_word_count = 2;
    uint32_t generation = 10;
    for (const sampler_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dimension << " " << c.compare << " " << c.symbol_word);
        samplers[0].descriptor[1] = 0x21;
        samplers[0].descriptor[2] = 0x43;
        samplers[0].descriptor[3] = 0x18;
        samplers[0].descriptor[10] = 1;
        samplers[0].compare = c.compare;
        words[0] = c.symbol_word;
        textures[0].descriptor[0] = (uint8_t)(c.dimension << 4);
        stages[LINK_SLOT_COMPUTE].layout.generation = ++generation;
        reset_list();
        ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
        const uint8_t *sampler = cpu_of(draw_of(0).samplers);
        EXPECT_EQ(sampler[1], c.byte1);
        EXPECT_EQ(sampler[2], c.byte2);
        EXPECT_EQ(sampler[3], c.byte3);
    }
    /* A sampler-only rebuild follows the same rules. */
    cstate_sampler_state_unmap(cstate_sampler_state_map(&samplers[0]), 1);
    reset_list();
    ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
    EXPECT_EQ(cpu_of(draw_of(0).samplers)[2], 0x03);
}

TEST_F(stage_resources_test, attribute_tables_copy_buffers_then_attributes)
{
    alignas(16) uint8_t record_bytes[sizeof(cstate_vertex_input) + 32] = {};
    cstate_vertex_input *record = reinterpret_cast<cstate_vertex_input *>(record_bytes);
    cstate_vertex_input_set_count(record, 2);
    for (uint32_t i = 0; i < CSTATE_ATTRIBUTES; ++i)
        record->attributes[i][0] = 0x100 + i;
    memset(record_bytes + sizeof(cstate_vertex_input), 0x77, 32);
    alignas(8) uint8_t dcd_bytes[CSTATE_DCD_SIZE]; /* the space a job reserves */
    memset(dcd_bytes, 0xAB, sizeof(dcd_bytes));
    gpu_dcd &dcd = *reinterpret_cast<gpu_dcd *>(dcd_bytes);
    const gpu_dcd before = dcd;
    ASSERT_EQ(cstate_build_attribute_tables(&s, &m->frame->memory.gpu_alloc_1, record, LINK_SLOT_COMPUTE, &dcd), 0);
    EXPECT_EQ(memcmp(&dcd, &before, sizeof(dcd)), 0) << "no attributes: bytes 64..79 untouched";
    stages[LINK_SLOT_COMPUTE].layout.attribute_count = 3;
    ASSERT_EQ(cstate_build_attribute_tables(&s, &m->frame->memory.gpu_alloc_1, record, LINK_SLOT_COMPUTE, &dcd), 0);
    cframe_dec_draw d;
    cframe_decode_draw(dcd_bytes, &d);
    EXPECT_EQ(d.attribute_buffers % 32, 0u);
    EXPECT_EQ(d.attributes, d.attribute_buffers + 32);
    EXPECT_EQ(memcmp(cpu_of(d.attribute_buffers), record_bytes + sizeof(cstate_vertex_input), 32), 0);
    cframe_dec_attribute a;
    cframe_decode_attribute(cpu_of(d.attributes) + 16, &a);
    EXPECT_EQ(a.buffer, 0x102u & 0x1FFu);
    EXPECT_EQ(cstate_build_attribute_tables(&s, &m->frame->memory.gpu_alloc_1, nullptr, LINK_SLOT_COMPUTE, &dcd), 3);
}

TEST_F(stage_resources_test, a_failed_allocation_leaves_the_table_to_rebuild)
{
    /* Every allocation of a first dispatch fails once in turn: the status
     * comes back, and the next dispatch builds tables equal to those of a
     * build that never failed. */
    ASSERT_EQ(build(dispatch(1, 1, 1)), 0);
    const cframe_dec_draw whole = draw_of(0);
    std::vector<uint8_t> reference(cpu_of(whole.textures), cpu_of(whole.textures) + 128);
    uint32_t failures = 0;
    for (uint32_t n = 1;; ++n) {
        cstate_set_frame_memory(&s, &m->frame->memory); /* everything stale */
        reset_list();
        cframep_fail_alloc_at = n;
        const int status = build(dispatch(1, 1, 1));
        const bool reached = cframep_fail_alloc_at == 0;
        cframep_fail_alloc_at = 0;
        if (!reached) {
            EXPECT_EQ(status, 0);
            break;
        }
        ++failures;
        EXPECT_EQ(status, CFRAME_ERROR_OUT_OF_MEMORY) << n;
        EXPECT_EQ(list.job_count, 0u) << "the job is appended last";
        reset_list();
        ASSERT_EQ(build(dispatch(1, 1, 1)), 0) << n;
        const cframe_dec_draw again = draw_of(0);
        ASSERT_NE(again.textures, 0u) << n;
        ASSERT_NE(again.uniform_buffers, 0u) << n;
        EXPECT_EQ(memcmp(cpu_of(again.textures), reference.data(), 128), 0) << n;
    }
    EXPECT_EQ(failures, 4u);
}

/* ---- Variants ---- */

TEST_F(job_builder_test, stage_variants_are_cached_by_key)
{
    link_stage_record &rec = add_stage(LINK_SLOT_VERTEX, { 0x10, 0x20 });
    bind();
    s.variant_key = 0x10;
    const link_variant *a = cstate_stage_variant(&s, LINK_SLOT_VERTEX, 0);
    EXPECT_EQ(a, &variants[LINK_SLOT_VERTEX][0]);
    EXPECT_EQ(rec.cached_key, 0x10u);
    rec.variants.count = 0; /* a hit does not search */
    EXPECT_EQ(cstate_stage_variant(&s, LINK_SLOT_VERTEX, 0), a);
    rec.variants.count = 2;
    EXPECT_EQ(cstate_stage_variant(&s, LINK_SLOT_VERTEX, 0x20), nullptr) << "0x30 matches nothing";
    s.variant_key = 0x1; /* bits outside the stage's key are dropped */
    EXPECT_EQ(cstate_stage_variant(&s, LINK_SLOT_VERTEX, 0x20), &variants[LINK_SLOT_VERTEX][1]);
    EXPECT_EQ(cstate_stage_variant(&s, LINK_SLOT_GEOMETRY, 0), nullptr);
}

TEST_F(job_builder_test, fragment_variants_are_searched_in_order)
{
    /* Key bits 17 and 18: the bit-18 form (keeping bit 17) first, then the
     * bit-17 form; a found key other than the cached one marks the render
     * state. */
    const uint32_t key = 1u << 17 | 1u << 18 | 0x4;
    link_stage_record &rec = add_stage(LINK_SLOT_FRAGMENT, { 0x60004, 0x20004 });
    bind();
    s.target_count = 2;
    s.variant_key = key;
    std::vector<link_variant> &v = variants[LINK_SLOT_FRAGMENT];
    s.dirty = 0;
    EXPECT_EQ(cstate_select_fragment_variant(&s, 0), &v[0]);
    EXPECT_EQ(s.fragment_key, 0x60004u);
    EXPECT_EQ(s.dirty & CSTATE_DIRTY_RENDER, CSTATE_DIRTY_RENDER);
    s.dirty = 0;
    EXPECT_EQ(cstate_select_fragment_variant(&s, 0), &v[0]) << "from the cache";
    EXPECT_EQ(s.dirty, 0u);
    v[0].key |= 0x100;
    rec.cached_variant = nullptr;
    EXPECT_EQ(cstate_select_fragment_variant(&s, 0), &v[1]);
    EXPECT_EQ(s.fragment_key, 0x20004u);
    v[1].key |= 0x100;
    rec.cached_variant = nullptr;
    EXPECT_EQ(cstate_select_fragment_variant(&s, 0), nullptr);
    /* One target drawn with mask 1 adds the one-target bit. */
    s.target_count = 1;
    s.draw_buffer_mask = 1;
    rec.cached_variant = nullptr;
    cstate_select_fragment_variant(&s, 0);
    EXPECT_EQ(rec.cached_key, key | 0x4000u);
}

/* ---- Rectangle lists and point pre-jobs ---- */

class rectangle_test : public job_builder_test {
public:
    void SetUp() override
    {
        job_builder_test::SetUp();
        use_one_target();
        const uint16_t scissor[4] = { 3, 4, 100, 200 };
        memcpy(viewport.descriptor + 24, scissor, sizeof(scissor));
        add_stage(LINK_SLOT_FRAGMENT);
        bind();
    }
    static cstate_job_request rectangles(uint32_t n)
    {
        cstate_job_request r = {};
        r.kind = CSTATE_REQUEST_RECTANGLES;
        r.instance_count = n;
        r.tiler_kind = CSTATE_KIND_TILER;
        r.list_value = 5;
        r.positions = 0x7000;
        r.varyings = 0x7100;
        r.varying_buffers = 0x7200;
        r.view_count = 1;
        return r;
    }
};

TEST_F(rectangle_test, rectangle_lists_draw_strips_with_restarts)
{
    struct rect_case {
        uint32_t n;
        uint32_t index_type, index_count_m1;
    };
    for (const rect_case &c : { rect_case{ 1, 0, 3 }, rect_case{ 3, 2, 13 } }) {
        SCOPED_TRACE(c.n);
        reset_list();
        ASSERT_EQ(build(rectangles(c.n)), 0);
        ASSERT_EQ(list.job_count, 1u);
        const cstate_job_entry &e = entries[0];
        EXPECT_EQ(e.kind, CSTATE_KIND_TILER);
        EXPECT_EQ(e.view, 5u);
        EXPECT_EQ(e.dependencies[0], -2) << "after the last tiler job";
        EXPECT_EQ(list.last_job, 0u);
        EXPECT_EQ(list.bounds[0], 3u);
        EXPECT_EQ(list.bounds[3], 200u);
        cframe_dec_job_header h;
        cframe_decode_job_header(job(0), &h);
        EXPECT_EQ(h.type_byte, 15u);
        cframe_dec_primitive p;
        cframe_decode_primitive(job(0), &p);
        EXPECT_FALSE(p.unlisted);
        EXPECT_EQ(p.draw_mode, 10u);
        EXPECT_EQ(p.restart_mode, 3u);
        EXPECT_EQ(p.task_split, 6u);
        EXPECT_EQ(p.restart_index, 0xFFFFu);
        EXPECT_EQ(p.index_count_m1, c.index_count_m1);
        EXPECT_EQ(p.index_type, c.index_type);
        cframe_dec_invocation inv;
        cframe_decode_invocation(job(0), &inv);
        EXPECT_EQ(inv.word, c.index_count_m1);
        EXPECT_EQ(inv.wg_z_shift, 32u);
        EXPECT_EQ(inv.split, 2u);
        cframe_dec_draw d;
        cframe_decode_draw(job(0) + 128, &d);
        EXPECT_EQ(d.fragment, 1u);
        EXPECT_EQ(d.always, 1u);
        EXPECT_EQ(d.position, 0x7000u);
        EXPECT_EQ(d.varyings, 0x7100u);
        EXPECT_EQ(d.varying_buffers, 0x7200u);
        EXPECT_NE(d.shader, 0u) << "the renderer state";
        EXPECT_NE(d.viewport, 0u);
        if (c.n == 1) {
            EXPECT_EQ(p.indices, 0u);
            continue;
        }
        const uint16_t expected[14] = { 0, 1, 2, 3, 0xFFFF, 4, 5, 6, 7, 0xFFFF, 8, 9, 10, 11 };
        EXPECT_EQ(memcmp(cpu_of(p.indices), expected, sizeof(expected)), 0);
    }
}

/* The last rectangle's indices must stay below the restart index. */
TEST_F(rectangle_test, a_list_past_the_index_range_is_refused)
{
    ASSERT_EQ(build(rectangles(16383)), 0);
    reset_list();
    EXPECT_EQ(build(rectangles(16384)), CFRAME_ERROR_INVALID);
    EXPECT_EQ(list.job_count, 0u);
}

TEST_F(rectangle_test, point_pre_jobs_walk_the_cells_of_a_frame)
{
    add_prejob(LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB);
    ASSERT_EQ(build(rectangles(1)), 0);
    ASSERT_EQ(list.job_count, 2u);
    EXPECT_EQ(entries[0].kind, CSTATE_KIND_POINT_PREJOB);
    EXPECT_EQ(entries[0].live, 0u);
    EXPECT_EQ(s.pending_prejobs & CSTATE_PREJOB_POINT, 0u);
    cframe_dec_primitive p;
    cframe_decode_primitive(job(0), &p);
    EXPECT_EQ(p.draw_mode, 1u);
    EXPECT_EQ(p.index_count_m1, 0u);
    float size;
    memcpy(&size, job(0) + 64, 4);
    EXPECT_EQ(size, 1.0f);
    cframe_dec_draw pre, main_draw;
    cframe_decode_draw(job(0) + 128, &pre);
    cframe_decode_draw(job(1) + 128, &main_draw);
    EXPECT_EQ(pre.shader, address_of(prejobs[LINK_SLOT_FRAGMENT].shader));
    EXPECT_EQ(pre.viewport, pre.shader + 96);
    EXPECT_EQ(pre.bit11, 1u);
    EXPECT_EQ(pre.uniform_buffers, main_draw.uniform_buffers);
    reset_list();
    ASSERT_EQ(build(rectangles(1)), 0);
    EXPECT_EQ(list.job_count, 1u) << "nothing pending";

    /* Cells in rows of eight; the 65th point is back in cell 0. */
    auto next_position = [&]() {
        s.pending_prejobs |= CSTATE_PREJOB_POINT;
        reset_list();
        gpu_dcd fragment = {};
        EXPECT_EQ(cstate_build_point_prejob(&s, 0, &list, &slots, &fragment), 0);
        cframe_dec_draw d;
        cframe_decode_draw(job(0) + 128, &d);
        float xy[2];
        memcpy(xy, cpu_of(d.position), sizeof(xy));
        return std::make_pair(xy[0], xy[1]);
    };
    for (uint32_t i = 1; i <= 65; ++i) {
        const auto xy = next_position();
        const uint32_t cell = i % 64;
        EXPECT_EQ(xy.first, 16.0f * (cell & 7) + 0.25f) << i;
        EXPECT_EQ(xy.second, 16.0f * ((cell >> 3) & 7) + 0.25f) << i;
    }
    /* A new frame restarts at cell 0. */
    m->frame->memory.sequence += 1;
    cstate_check_frame_change(&s);
    const auto xy = next_position();
    EXPECT_EQ(xy.first, 0.25f);
    EXPECT_EQ(xy.second, 0.25f);
    m->frame->memory.sequence -= 1;

    cstate_bind_program(&s, nullptr);
    gpu_dcd fragment = {};
    EXPECT_EQ(cstate_build_point_prejob(&s, 0, &list, &slots, &fragment), 3);
}

/* ---- Varyings ---- */

TEST(varyings, padded_counts_take_the_least_waste)
{
    struct pad_case {
        uint32_t base;
        uint8_t byte;
    };
    static const pad_case cases[] = {
        { 0, 1 },   { 1, 1 },   { 2, 1 },    { 6, 33 },   { 10, 65 }, { 12, 34 },        { 14, 97 },
        { 18, 129 }, { 24, 35 }, { 34, 130 }, { 33, 130 }, /* odd: rounded up to even */ { 0xFFFFFFFFu, 0 },
    };
    for (const pad_case &c : cases)
        EXPECT_EQ(cstate_choose_padded_count(c.base), c.byte) << c.base;
    /* Every choice covers its count. */
    for (uint32_t n = 0; n < 5000; ++n) {
        const uint8_t byte = cstate_choose_padded_count(n);
        const uint64_t count = (uint64_t)(2u * (byte >> 5) + 1) << (byte & 31u);
        ASSERT_GE(count, n) << n;
        ASSERT_LE(byte >> 5, 4u) << n;
    }
}

/* A vertex stage writing positions (kind 0) and a general buffer to a
 * fragment stage reading the general one. */
class varying_test : public job_builder_test {
public:
    std::vector<link_output_buffer> buffers;
    uint32_t producer_varyings[3][2] = { { 0 | 0x10u << 10, 0 }, { 1 | 0x10u << 10, 4 }, { 1 | 0x10u << 10, 8 } };
    uint32_t consumer_varyings[1][2] = { { 1 | 0x10u << 10, 4 } };
    cstate_draw_build b = {};

    void SetUp() override
    {
        job_builder_test::SetUp();
        add_stage(LINK_SLOT_VERTEX);
        add_stage(LINK_SLOT_FRAGMENT);
        set_buffers({ { 0, 16, 1, {} }, { 2, 12, 0, {} } });
        link_stage_record &v = stages[LINK_SLOT_VERTEX];
        v.producer_varying_count = 3;
        v.producer_varyings = producer_varyings;
        link_stage_record &f = stages[LINK_SLOT_FRAGMENT];
        f.consumer_varying_count = 1;
        f.consumer_varyings = consumer_varyings;
        program.flags = LINK_PROGRAM_RASTERISES;
        bind();
    }
    void set_buffers(std::vector<link_output_buffer> list)
    {
        buffers = list;
        stages[LINK_SLOT_VERTEX].output_buffers = buffers.data();
        stages[LINK_SLOT_VERTEX].output_buffer_count = (uint32_t)buffers.size();
    }
    static cstate_varying_request request(uint32_t vertices)
    {
        cstate_varying_request r = {};
        r.producer = LINK_SLOT_VERTEX;
        r.consumer = LINK_SLOT_FRAGMENT;
        r.vertex_count = vertices;
        r.pad_base = 0xFFFFFFFFu;
        r.view_count = 1;
        return r;
    }
    int run(const cstate_varying_request &r)
    {
        b = {};
        return cstate_build_varyings(&s, &r, &b);
    }
    cframe_dec_buffer buffer(uint32_t i) const
    {
        cframe_dec_buffer d;
        cframe_decode_buffer(cpu_of(b.varying_buffers) + 16 * i, &d);
        return d;
    }
    const uint32_t *producer(uint32_t i) const
    {
        return reinterpret_cast<const uint32_t *>(cpu_of(b.producer_varyings) + 8 * i);
    }
};

/* A consumer record holding a list per view (a program that loops over
 * its views writes each view's varyings apart) gives each view its own
 * list; a one-view record is repeated for every view; a record of other
 * views than the draw's counts whole. */
TEST_F(varying_test, per_view_consumer_lists_go_to_their_views)
{
    uint32_t per_view[2][2] = { { 1 | 0x10u << 10, 4 }, { 1 | 0x10u << 10, 8 } };
    link_stage_record &f = stages[LINK_SLOT_FRAGMENT];
    struct view_case {
        uint32_t record_views, draw_views, count;
        uint32_t view1_offset; /* word 1 of view 1's first descriptor */
    };
    const view_case cases[] = {
        {2, 2, 1, 8}, /* each view its own list */
        {0, 2, 2, 4}, /* one list for every view */
        {2, 3, 2, 4}, /* other views than the record's: the whole record per view */
    };
    for (const view_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.record_views << " " << c.draw_views);
        f.consumer_varying_count = 2;
        f.consumer_varyings = per_view;
        f.consumer_views = c.record_views;
        cstate_varying_request r = request(4);
        r.view_count = c.draw_views;
        uint64_t bytes = 0;
        ASSERT_EQ(cstate_varying_table_bytes(&s, LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT, c.draw_views, &bytes), 0);
        ASSERT_EQ(run(r), 0);
        EXPECT_EQ(b.consumer_count, c.count);
        EXPECT_EQ(bytes, 16u * 2 + 8u * 3 + 8u * c.count * c.draw_views);
        const uint32_t *lists = reinterpret_cast<const uint32_t *>(cpu_of(b.consumer_varyings));
        EXPECT_EQ(lists[1], 4u);
        EXPECT_EQ(lists[2 * c.count + 1], c.view1_offset);
    }
}

TEST_F(varying_test, buffers_are_laid_out_one_after_another)
{
    ASSERT_EQ(run(request(10)), 0);
    const cframe_dec_buffer positions = buffer(0), general = buffer(1);
    EXPECT_EQ(positions.type, 1u);
    EXPECT_EQ(positions.stride, 16u);
    EXPECT_EQ(positions.size, 192u) << "160 rounded to 64";
    EXPECT_EQ(positions.address % 64, 0u);
    EXPECT_EQ(b.positions[0], positions.address);
    EXPECT_EQ(general.address, positions.address + 192);
    EXPECT_EQ(general.stride, 12u);
    EXPECT_EQ(general.size, 120u);
    EXPECT_EQ(b.producer_varyings, b.varying_buffers + 32);
    EXPECT_EQ(b.consumer_varyings, b.producer_varyings + 24);
    EXPECT_EQ(b.consumer_count, 1u);
    EXPECT_EQ(memcmp(cpu_of(b.consumer_varyings), consumer_varyings, 8), 0);

    /* Captured only: no consumer table. */
    cstate_varying_request r = request(10);
    r.consumer = 6;
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(b.consumer_varyings, 0u);
    EXPECT_EQ(b.consumer_count, 0u);

    /* Two views, one position buffer: slot 1 repeats slot 0. */
    r = request(10);
    r.view_count = 2;
    ASSERT_EQ(run(r), 0);
    EXPECT_NE(b.positions[0], 0u);
    EXPECT_EQ(b.positions[1], b.positions[0]);
    EXPECT_EQ(b.consumer_varyings + 8, b.varying_buffers + 32 + 24 + 8) << "a consumer table per view";
}

/* Fragment varyings the vertex stage passes on read its attributes: each
 * takes its attribute's descriptor and a copy of that attribute's buffer
 * (a divisor's pair whole) after the output buffers. A linear buffer's
 * copy starts at the draw's first vertex, aligned down to 64 bytes with
 * the rest in the offset, because the fragment side counts elements from
 * it; an instanced one is copied as it is. A null varying keeps its
 * descriptor; an attribute past the tables leaves the draw unbuilt. */
TEST_F(varying_test, pass_through_varyings_read_their_attributes)
{
    alignas(16) uint8_t record_bytes[sizeof(cstate_vertex_input) + 48] = {};
    cstate_vertex_input *record = reinterpret_cast<cstate_vertex_input *>(record_bytes);
    cstate_vertex_input_set_count(record, 3);
    uint8_t *buffers = record_bytes + sizeof(cstate_vertex_input);
    const uint64_t linear = 0x10000, divided = 0x20000;
    uint64_t word = linear | 1;
    memcpy(buffers, &word, 8);
    const uint32_t linear_words[2] = { 12, 120 };
    memcpy(buffers + 8, linear_words, 8);
    word = divided | 4 | 3ull << 56;
    memcpy(buffers + 16, &word, 8);
    const uint32_t divided_words[2] = { 8, 64 };
    memcpy(buffers + 24, divided_words, 8);
    word = 0x20 | 0x1234ull << 32;
    memcpy(buffers + 32, &word, 8);
    record->attributes[0][0] = 0 | 0x2A000u << 10;
    record->attributes[0][1] = 4;
    record->attributes[1][0] = 1 | 0x2B000u << 10;
    record->attributes[1][1] = 8;
    stages[LINK_SLOT_VERTEX].layout.attribute_count = 2;
    alignas(8) uint8_t dcd_bytes[CSTATE_DCD_SIZE] = {};
    gpu_dcd &dcd = *reinterpret_cast<gpu_dcd *>(dcd_bytes);
    ASSERT_EQ(cstate_build_attribute_tables(&s, &m->frame->memory.gpu_alloc_1, record, LINK_SLOT_VERTEX, &dcd), 0);

    uint32_t consumers[3][2] = { { 1 | 0x10u << 10, 4 }, { 1 | 0x10u << 10, 12 }, { 1 | CSTATE_NULL_FORMAT << 10, 0 } };
    link_stage_record &f = stages[LINK_SLOT_FRAGMENT];
    f.consumer_varying_count = 3;
    f.consumer_varyings = consumers;
    link_pass_through list[3] = { { 0, 0 }, { 1, 1 }, { 2, 0 } };
    link_stage_record &v = stages[LINK_SLOT_VERTEX];
    v.pass_through_count = 3;
    v.pass_through = list;
    cstate_varying_request r = request(4);
    r.layered = 1;
    r.attributes = gpu_uvec2_get(dcd.primary_attr_array_address);
    r.attribute_buffers = gpu_uvec2_get(dcd.primary_attr_buffer_array_address);
    r.attribute_count = 2;
    r.attribute_buffer_count = 3;
    r.first_vertex = 7;
    ASSERT_EQ(run(r), 0);
    const uint32_t(*c)[2] = reinterpret_cast<const uint32_t(*)[2]>(cpu_of(b.consumer_varyings));
    EXPECT_EQ(c[0][0], 2 | 0x2A000u << 10) << "the attribute's format, the first copied buffer";
    EXPECT_EQ(c[0][1], 4u + 7 * 12 - 64);
    const cframe_dec_buffer from_first = buffer(2);
    EXPECT_EQ(from_first.type, 1u);
    EXPECT_EQ(from_first.address, linear + 64);
    EXPECT_EQ(from_first.stride, 12u);
    EXPECT_EQ(from_first.size, 120u - 64);
    EXPECT_EQ(c[1][0], 3 | 0x2B000u << 10);
    EXPECT_EQ(c[1][1], 8u);
    EXPECT_EQ(memcmp(cpu_of(b.varying_buffers) + 48, buffers + 16, 32), 0) << "the pair as it is";
    EXPECT_EQ(memcmp(c[2], consumers[2], 8), 0);
    EXPECT_EQ(b.producer_varyings, b.varying_buffers + 16 * (2 + 6)) << "room for two entries each";

    r.layered = 0;
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(memcmp(cpu_of(b.consumer_varyings), consumers, sizeof(consumers)), 0) << "nothing read elsewhere";

    /* The second packing: the general buffer without the passed-on part
     * (bytes 0..3) is 8 bytes a vertex, its descriptors 4 bytes earlier.
     * A capture buffer built as a general one keeps its stride and its
     * descriptors; without the copy nothing moves. */
    set_buffers({ { 0, 16, 1, {} }, { 2, 12, 0, {} }, { 9, 20, 0, {} } });
    uint32_t producers[4][2] = { { 0 | 0x10u << 10, 0 }, { 1 | 0x10u << 10, 4 }, { 1 | 0x10u << 10, 8 },
                                 { 2 | 0x10u << 10, 4 } };
    v.producer_varying_count = 4;
    v.producer_varyings = producers;
    const uint32_t minus4 = 0u - 4u;
    const uint32_t deltas[4 + 3] = { 0, minus4, minus4, minus4, minus4, minus4, 0 };
    v.layered_stride = 8;
    v.layered_producer_count = 4;
    v.layered_producer_offsets = deltas;
    v.layered_consumer_count = 3;
    v.layered_consumer_offsets = deltas + 4;
    v.pass_through_count = 1; /* consumer 0 reads attribute 0 */
    for (const bool layered : { true, false }) {
        SCOPED_TRACE(layered ? "layered" : "plain");
        r.layered = layered;
        ASSERT_EQ(run(r), 0);
        const cframe_dec_buffer general = buffer(1), captured = buffer(2);
        EXPECT_EQ(general.stride, layered ? 8u : 12u);
        EXPECT_EQ(general.size, layered ? 32u : 48u) << "four vertices";
        EXPECT_EQ(captured.stride, 20u);
        EXPECT_EQ(captured.address, general.address + 64) << "sized by its own stride after the general one";
        const uint32_t *p = producer(0);
        EXPECT_EQ(p[1], 0u) << "the position's own buffer";
        EXPECT_EQ(p[3], layered ? 0u : 4u);
        EXPECT_EQ(p[5], layered ? 4u : 8u);
        EXPECT_EQ(p[7], 4u) << "the capture buffer's descriptor";
        const uint32_t(*cv)[2] = reinterpret_cast<const uint32_t(*)[2]>(cpu_of(b.consumer_varyings));
        EXPECT_EQ(cv[0][0], layered ? (3 | 0x2A000u << 10) : consumers[0][0]) << "read from the attribute's copy";
        EXPECT_EQ(cv[1][1], layered ? 8u : 12u);
        EXPECT_EQ(memcmp(cv[2], consumers[2], 8), 0);
    }
    v.layered_producer_offsets = nullptr;
    v.layered_consumer_offsets = nullptr;
    set_buffers({ { 0, 16, 1, {} }, { 2, 12, 0, {} } });
    v.producer_varying_count = 3;
    v.producer_varyings = producer_varyings;
    v.pass_through_count = 3;

    r.layered = 1;
    list[1].attribute = 2;
    EXPECT_EQ(run(r), 3);
    list[1] = { 3, 1 };
    EXPECT_EQ(run(r), 3) << "a varying past the consumer's";
    v.pass_through_count = 0;
    v.pass_through = nullptr;
}

TEST_F(varying_test, bad_kinds_and_sizes_are_refused)
{
    for (uint32_t kind : { 5u, 6u, 18u }) {
        set_buffers({ { kind, 4, 0, {} } });
        EXPECT_EQ(run(request(4)), 3) << kind;
    }
    /* 64 KiB a vertex times 2^20 vertices: past what a draw may take, not
     * a wrapped small block. */
    set_buffers({ { 2, 0x10000, 0, {} } });
    EXPECT_EQ(run(request(1u << 20)), 3);
    set_buffers({ { 2, 0x10000, 0, {} } });
    EXPECT_EQ(run(request(16)), 0);
}

TEST_F(varying_test, deferred_buffers_carry_tokens)
{
    set_buffers({ { 0, 16, 1, {} }, { 2, 12, 0, {} }, { 2, 0, 1, {} }, { 13, 8, 1, {} } });
    cstate_varying_request r = request(10);
    r.deferred = 1;
    allocation_counter counter;
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(counter.used(), 1u) << "the descriptor tables, no buffer memory";
    const cframe_dec_buffer p = buffer(0), g = buffer(1), empty = buffer(2), one = buffer(3);
    EXPECT_EQ(p.token_kind, 0u);
    EXPECT_EQ(p.token_slot, 0u);
    EXPECT_EQ(p.token_single, 0u) << "a per-slot copy";
    EXPECT_EQ(g.token_kind, 2u);
    EXPECT_EQ(g.token_single, 1u);
    EXPECT_EQ(empty.token_kind, 0xFFu);
    EXPECT_EQ(one.token_kind, 13u);
    EXPECT_EQ(one.size, 8u) << "one element";
}

TEST_F(varying_test, transform_feedback_writes_into_its_buffers_until_they_overflow)
{
    set_buffers({ { 0, 16, 1, {} }, { 9, 12, 0, {} } });
    cstate_xfb xfb;
    cstate_xfb_clear(&xfb);
    cstate_xfb_set_buffer(&xfb, 1, 0x40010, 4096);
    xfb.buffers[1].offset = 24;
    cstate_set_transform_feedback(&s, &xfb);
    ASSERT_EQ(run(request(10)), 0);
    cframe_dec_buffer x = buffer(1);
    EXPECT_EQ(x.address, 0x40000u);
    EXPECT_EQ(x.size, 16u + 4096u);
    EXPECT_EQ(x.stride, 12u);
    EXPECT_EQ(producer(1)[1], 4u + 16 + 24) << "raised by the misalignment and the write offset";
    EXPECT_EQ(xfb.buffers[1].offset, 24u + 120);

    cstate_set_xfb_flag(&s, 1);
    ASSERT_EQ(run(request(10)), 0);
    x = buffer(1);
    EXPECT_NE(x.address, 0x40000u) << "an ordinary buffer";
    EXPECT_EQ(x.size, 120u);
    EXPECT_EQ(producer(1)[1], 4u);
    EXPECT_EQ(xfb.buffers[1].offset, 144u) << "no advance";
}

/* ---- Draws ---- */

class draw_test : public varying_test {
public:
    cstate_draw_range ranges[3] = { { 0, 2 }, { 10, 15 }, { 20, 20 } };

    void SetUp() override
    {
        varying_test::SetUp();
        use_one_target();
    }
    cstate_job_request draw(uint32_t range_count = 1)
    {
        cstate_job_request r = {};
        r.kind = CSTATE_REQUEST_DRAW;
        r.ranges = ranges;
        r.range_count = range_count;
        r.draw_mode = 4;
        r.tiler_kind = CSTATE_KIND_TILER;
        r.view_count = 1;
        return r;
    }
    /* The two sides of the combined job `job` whose vertex side runs
     * `shader`: the header and invocation word, the vertex side's outputs
     * read by the fragment side, its positions among them; the sides'
     * descriptors in `vd` and `fd`. */
    void expect_combined_sides(const uint8_t *job, uint64_t shader, uint32_t invocation, cframe_dec_draw *vd,
                               cframe_dec_draw *fd)
    {
        cframe_dec_job_header h;
        cframe_decode_job_header(job, &h);
        EXPECT_EQ(h.type_byte, 21u);
        cframe_dec_invocation inv;
        cframe_decode_invocation(job, &inv);
        EXPECT_EQ(inv.word, invocation);
        EXPECT_EQ(inv.wg_z_shift, 32u);
        cframe_decode_draw(job + 256, vd);
        cframe_decode_draw(job + 128, fd);
        EXPECT_FALSE(vd->unlisted);
        EXPECT_EQ(vd->always, 1u);
        EXPECT_EQ(vd->fragment, 0u);
        EXPECT_EQ(vd->shader, shader) << "the position half";
        ASSERT_NE(vd->varying_buffers, 0u);
        EXPECT_EQ(vd->varying_buffers % 64, 0u);
        EXPECT_EQ(fd->fragment, 1u);
        EXPECT_EQ(fd->always, 1u);
        EXPECT_EQ(fd->varying_buffers, vd->varying_buffers);
        EXPECT_NE(fd->varyings, vd->varyings) << "the consumer's varyings";
        cframe_dec_buffer positions;
        cframe_decode_buffer(cpu_of(vd->varying_buffers), &positions);
        EXPECT_EQ(fd->position, positions.address);
        EXPECT_NE(fd->shader, 0u);
    }
    /* A draw of three instances (padded count 4) whose fragment stage
     * pushes one word, 0x11223344. */
    cstate_job_request per_instance_draw()
    {
        static const link_push_entry push[1] = { { 0xFFFFFFFFu, 0x11223344u, 0, 0, 4 } };
        link_variant &v = variants[LINK_SLOT_FRAGMENT][0];
        v.push_size = 16;
        v.push_count = 1;
        v.push_layout = push;
        cstate_job_request r = draw();
        r.instance_count = 3;
        r.padded_count = 2;
        return r;
    }
};

TEST_F(draw_test, a_draw_is_a_vertex_job_and_a_tiler_job)
{
    ASSERT_EQ(build(draw()), 0);
    ASSERT_EQ(list.job_count, 2u);
    EXPECT_EQ(entries[0].kind, CSTATE_KIND_VERTEX);
    EXPECT_EQ(entries[1].kind, CSTATE_KIND_TILER);
    EXPECT_EQ(entries[1].dependencies[0], 0) << "the vertex job";
    EXPECT_EQ(entries[1].dependencies[1], -2) << "the previous tiler job";
    EXPECT_EQ(list.last_job, 1u);
    EXPECT_EQ(job(1), job(0) + 192) << "one block";

    cframe_dec_job_header h;
    cframe_decode_job_header(job(0), &h);
    EXPECT_EQ(h.type_byte, 11u);
    EXPECT_EQ(cframe_decode_task_split(job(0)), 5u);
    cframe_dec_invocation inv;
    cframe_decode_invocation(job(0), &inv);
    EXPECT_EQ(inv.word, 2u);
    EXPECT_EQ(inv.wg_z_shift, 32u);
    cframe_dec_draw vd;
    cframe_decode_draw(job(0) + 64, &vd);
    EXPECT_FALSE(vd.unlisted);
    EXPECT_EQ(vd.always, 1u);
    EXPECT_EQ(vd.fragment, 0u);
    EXPECT_EQ(vd.shader, address_of(variants[LINK_SLOT_VERTEX][0].shader));
    ASSERT_NE(vd.varying_buffers, 0u);
    EXPECT_EQ(vd.varying_buffers, address_of(job(1) + 256)) << "the varying tables follow the jobs in their block";

    cframe_decode_job_header(job(1), &h);
    EXPECT_EQ(h.type_byte, 15u);
    cframe_dec_primitive p;
    cframe_decode_primitive(job(1), &p);
    EXPECT_FALSE(p.unlisted);
    EXPECT_EQ(p.draw_mode, 4u);
    EXPECT_EQ(p.index_type, 0u);
    EXPECT_EQ(p.index_count_m1, 2u);
    EXPECT_EQ(p.task_split, 6u);
    cframe_dec_draw td;
    cframe_decode_draw(job(1) + 128, &td);
    EXPECT_EQ(td.fragment, 1u);
    EXPECT_EQ(td.varying_buffers, vd.varying_buffers);
    EXPECT_NE(td.varyings, vd.varyings) << "the consumer's varyings";
    cframe_dec_buffer positions;
    cframe_decode_buffer(cpu_of(vd.varying_buffers), &positions);
    EXPECT_EQ(td.position, positions.address);
    EXPECT_NE(td.shader, 0u);
    float width;
    memcpy(&width, job(1) + 64, 4);
    EXPECT_EQ(width, s.line_width);
}

TEST_F(draw_test, ranges_views_and_instances_repeat_jobs)
{
    /* Three ranges: a vertex and a tiler job each. */
    ASSERT_EQ(build(draw(3)), 0);
    uint32_t vertex = 0, tiler = 0;
    for (uint32_t e = 0; e < list.job_count; ++e) {
        vertex += entries[e].kind == CSTATE_KIND_VERTEX;
        tiler += entries[e].kind == CSTATE_KIND_TILER;
    }
    EXPECT_EQ(vertex, 3u);
    EXPECT_EQ(tiler, 3u);
    cframe_dec_draw second;
    cframe_decode_draw(job(1) + 64, &second);
    EXPECT_EQ(second.first_vertex, 10u);
    cframe_dec_primitive p;
    cframe_decode_primitive(job(4), &p);
    EXPECT_EQ(p.base_vertex, 10u);
    EXPECT_EQ(p.index_count_m1, 5u);
    EXPECT_EQ(entries[5].dependencies[0], 4) << "chained";
    EXPECT_EQ(list.last_job, 5u);

    /* Two views without single-pass multiview: two tiler jobs. */
    reset_list();
    cstate_job_request r = draw();
    r.view_count = 2;
    ASSERT_EQ(build(r), 0);
    ASSERT_EQ(list.job_count, 3u);
    EXPECT_EQ(entries[2].kind, CSTATE_KIND_TILER);
    EXPECT_EQ(entries[2].view, 1u);
    EXPECT_EQ(entries[2].dependencies[0], 1);
    cframe_dec_draw v0, v1;
    cframe_decode_draw(job(1) + 128, &v0);
    cframe_decode_draw(job(2) + 128, &v1);
    EXPECT_EQ(v1.position, v0.position) << "slot 1 repeats slot 0";
    EXPECT_EQ(v1.varyings, v0.varyings + 8) << "the second view's consumer table";
}

/* The first tiler job of a draw of several ranges waits at the barrier
 * for the further ranges' vertex jobs, which no dependency names; its
 * copies follow it and each other, and wait for nothing more. */
TEST_F(draw_test, only_the_first_tiler_job_of_several_ranges_waits_at_the_barrier)
{
    ASSERT_EQ(build(draw(3)), 0);
    ASSERT_EQ(list.job_count, 6u);
    const struct {
        uint32_t entry;
        uint32_t barrier;
    } rows[] = { { 0, 0 }, { 1, 0 }, { 2, 0 }, { 3, 1 }, { 4, 0 }, { 5, 0 } };
    for (const auto &row : rows) {
        cframe_dec_job_header h;
        cframe_decode_job_header(job(row.entry), &h);
        EXPECT_EQ(h.flags & 1u, row.barrier) << "entry " << row.entry << " (kind " << entries[row.entry].kind << ")";
    }
    /* Copies of a copy (the views of the last range) do not wait either. */
    reset_list();
    cstate_job_request r = draw(3);
    r.view_count = 2;
    ASSERT_EQ(build(r), 0);
    for (uint32_t e = 0; e < list.job_count; ++e) {
        cframe_dec_job_header h;
        cframe_decode_job_header(job(e), &h);
        EXPECT_EQ(h.flags & 1u, e == 3 ? 1u : 0u) << "entry " << e << " (kind " << entries[e].kind << ")";
    }
}

TEST_F(draw_test, per_instance_fragment_stages_get_a_tiler_job_and_push_block_each)
{
    uint64_t words[2] = {};
    per_instance_push_blocks(words);
    ASSERT_EQ(build(per_instance_draw()), 0);
    std::vector<uint32_t> tilers;
    for (uint32_t e = 0; e < list.job_count; ++e)
        if (entries[e].kind == CSTATE_KIND_TILER)
            tilers.push_back(e);
    ASSERT_EQ(tilers.size(), 3u);
    cframe_dec_draw d[3];
    for (uint32_t i = 0; i < 3; ++i)
        cframe_decode_draw(job(tilers[i]) + 128, &d[i]);
    ASSERT_NE(d[0].push, 0u);
    for (uint32_t i = 1; i < 3; ++i) {
        EXPECT_EQ(d[i].push, d[0].push + 512 * i);
        EXPECT_EQ(memcmp(cpu_of(d[i].push), cpu_of(d[0].push), 16), 0);
        cframe_dec_primitive p;
        cframe_decode_primitive(job(tilers[i]), &p);
        EXPECT_EQ(p.base_vertex, 4 * i);
        cframe_dec_invocation inv;
        cframe_decode_invocation(job(tilers[i]), &inv);
        EXPECT_EQ(inv.word, 2 + 4 * i);
        EXPECT_EQ(entries[tilers[i]].dependencies[0], (int32_t)tilers[i - 1]);
    }
    uint32_t value;
    memcpy(&value, cpu_of(d[2].push), 4);
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_EQ(list.last_job, tilers[2]);
    EXPECT_EQ(words[1], d[0].push) << "published for the pre-job";
}

/* With two views each view draws every instance: its first job, then its
 * copies of the others, each with its instance's push block and base
 * vertex and its view's consumer table, one after another. */
TEST_F(draw_test, per_instance_fragment_stages_draw_every_instance_in_every_view)
{
    uint64_t words[2] = {};
    per_instance_push_blocks(words);
    cstate_job_request r = per_instance_draw();
    r.view_count = 2;
    ASSERT_EQ(build(r), 0);
    std::vector<uint32_t> tilers;
    for (uint32_t e = 0; e < list.job_count; ++e)
        if (entries[e].kind == CSTATE_KIND_TILER)
            tilers.push_back(e);
    ASSERT_EQ(tilers.size(), 6u);
    cframe_dec_draw first;
    cframe_decode_draw(job(tilers[0]) + 128, &first);
    ASSERT_NE(first.push, 0u);
    for (uint32_t t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        const uint32_t view = t / 3, instance = t % 3;
        EXPECT_EQ(entries[tilers[t]].view, view);
        cframe_dec_draw d;
        cframe_decode_draw(job(tilers[t]) + 128, &d);
        EXPECT_EQ(d.push, first.push + 512 * instance);
        EXPECT_EQ(d.varyings, first.varyings + 8 * view) << "the view's consumer table";
        cframe_dec_primitive p;
        cframe_decode_primitive(job(tilers[t]), &p);
        EXPECT_EQ(p.base_vertex, 4 * instance);
        if (t > 0) {
            EXPECT_EQ(entries[tilers[t]].dependencies[0], (int32_t)tilers[t - 1]);
        }
    }
    EXPECT_EQ(list.last_job, tilers[5]);
}

/* More instances than the caller's list has entries: the list grows in
 * the frame's host memory and keeps what it held, every instance of every
 * view gets its job, chained in order; a draw of more jobs than job
 * indices number is refused as out of memory before its fragment side
 * is built: no tiler job, the pre-job still due. */
TEST_F(draw_test, per_instance_fragment_stages_of_many_instances_grow_the_list)
{
    uint64_t words[2] = {};
    per_instance_push_blocks(words);
    struct row {
        uint32_t instances, views;
    } rows[] = { { 200, 1 }, { 200, 2 }, { 31, 4 } };
    for (const row &w : rows) {
        SCOPED_TRACE(w.instances * 10 + w.views);
        reset_list();
        s.pending_prejobs = CSTATE_PREJOB_POINT;
        cstate_job_request r = per_instance_draw();
        r.instance_count = w.instances;
        r.view_count = w.views;
        ASSERT_EQ(build(r), 0);
        EXPECT_NE(list.jobs, entries.data()) << "the list grew";
        EXPECT_EQ(list.jobs[0].kind, entries[0].kind) << "and kept what it held";
        std::vector<uint32_t> tilers;
        for (uint32_t e = 0; e < list.job_count; ++e)
            if (list.jobs[e].kind == CSTATE_KIND_TILER)
                tilers.push_back(e);
        ASSERT_EQ(tilers.size(), (size_t)w.instances * w.views);
        cframe_dec_draw first;
        cframe_decode_draw(list.jobs[tilers[0]].descriptor + 128, &first);
        for (uint32_t t = 1; t < tilers.size(); ++t) {
            const uint32_t view = t / w.instances, instance = t % w.instances;
            const cstate_job_entry &e = list.jobs[tilers[t]];
            ASSERT_EQ(e.view, view) << t;
            ASSERT_EQ(e.dependencies[0], (int32_t)tilers[t - 1]) << t;
            cframe_dec_draw d;
            cframe_decode_draw(e.descriptor + 128, &d);
            ASSERT_EQ(d.push, first.push + 512 * instance) << t;
            cframe_dec_primitive p;
            cframe_decode_primitive(e.descriptor, &p);
            ASSERT_EQ(p.base_vertex, 4 * instance) << t;
        }
        EXPECT_EQ(list.last_job, tilers.back());
    }
    reset_list();
    s.pending_prejobs = CSTATE_PREJOB_POINT;
    cstate_job_request r = per_instance_draw();
    r.instance_count = 0x10000;
    EXPECT_EQ(build(r), CFRAME_ERROR_OUT_OF_MEMORY);
    uint32_t tilers = 0;
    for (uint32_t e = 0; e < list.job_count; ++e)
        tilers += list.jobs[e].kind == CSTATE_KIND_TILER;
    EXPECT_EQ(tilers, 0u);
    EXPECT_TRUE(s.pending_prejobs & CSTATE_PREJOB_POINT) << "the pre-job still due";
}

/* Without a pre-job to fill a block an instance, the instances' tiler
 * jobs share the stage's one push block (a block 512 bytes on would lie
 * past it). */
TEST_F(draw_test, per_instance_fragment_stages_without_a_pre_job_share_their_push_block)
{
    stages[LINK_SLOT_FRAGMENT].flags2 |= LINK_STAGE_PER_INSTANCE;
    ASSERT_EQ(build(per_instance_draw()), 0);
    std::vector<uint64_t> pushes;
    for (uint32_t e = 0; e < list.job_count; ++e)
        if (entries[e].kind == CSTATE_KIND_TILER) {
            cframe_dec_draw d;
            cframe_decode_draw(job(e) + 128, &d);
            pushes.push_back(d.push);
        }
    ASSERT_EQ(pushes.size(), 3u);
    ASSERT_NE(pushes[0], 0u);
    EXPECT_EQ(pushes[1], pushes[0]);
    EXPECT_EQ(pushes[2], pushes[0]);
}

/* A fragment pilot: one invocation of the pre-job shader over the draw's
 * fragment descriptor, ahead of the tiler job, that finds the push block
 * it fills through the stage's uniforms. The block carries its own
 * address, so it is published before the copy; the pilot runs again only
 * when the uniforms change. */
TEST_F(draw_test, a_fragment_pilot_runs_once_ahead_of_the_draw_over_its_push_block)
{
    link_stage_record &f = stages[LINK_SLOT_FRAGMENT];
    f.flags |= LINK_STAGE_POINT_PUSH;
    f.flags2 |= LINK_STAGE_SHADER_PREJOB;
    add_prejob(LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB);
    uint64_t storage[2] = { 0, 0x5566778899AABBCCull }; /* the block's address, a uniform */
    const link_uniform_buffer_entry entries_[1] = { { 0, 1, 0 } };
    link_resource_layout &l = f.layout;
    l.default_storage = reinterpret_cast<const uint8_t *>(storage);
    l.default_size = sizeof(storage);
    l.uniform_buffer_count = 1;
    l.uniform_entry_count = 1;
    l.uniform_entries = entries_;
    l.builtins = storage;
    l.builtin_count = 2;
    l.uniform_generation = 1;
    f.prejob_block_word = 0;
    static const link_push_entry push[2] = { { 0, 0, 8, 0, 8 }, { 0, 8, 16, 0, 8 } };
    link_variant &v = variants[LINK_SLOT_FRAGMENT][0];
    v.push_size = 24;
    v.push_count = 2;
    v.push_layout = push;

    constexpr uint32_t NO_ENTRY = 0xFFFFFFFFu;
    uint64_t blocks[2] = {};
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        reset_list();
        ASSERT_EQ(build(draw()), 0);
        uint32_t pre = NO_ENTRY, tiler = NO_ENTRY;
        for (uint32_t e = 0; e < list.job_count; ++e) {
            if (entries[e].kind == CSTATE_KIND_POINT_PREJOB)
                pre = e;
            if (entries[e].kind == CSTATE_KIND_TILER)
                tiler = e;
        }
        ASSERT_NE(tiler, NO_ENTRY);
        cframe_dec_draw td;
        cframe_decode_draw(job(tiler) + 128, &td);
        if (round == 1) {
            EXPECT_EQ(pre, NO_ENTRY) << "nothing changed";
            EXPECT_EQ(td.push, blocks[0]) << "the block the pilot filled";
            l.uniform_generation = 2;
            continue;
        }
        ASSERT_NE(pre, NO_ENTRY);
        EXPECT_LT(pre, tiler);
        EXPECT_EQ(entries[pre].live, 0u);
        cframe_dec_job_header h;
        cframe_decode_job_header(job(pre), &h);
        EXPECT_EQ(h.type_byte, 9u) << "a compute-style job";
        cframe_dec_invocation inv;
        cframe_decode_invocation(job(pre), &inv);
        EXPECT_EQ(inv.word, 0u) << "one invocation";
        cframe_dec_draw pd;
        cframe_decode_draw(job(pre) + 64, &pd);
        EXPECT_EQ(pd.shader, address_of(prejobs[LINK_SLOT_FRAGMENT].shader));
        EXPECT_EQ(pd.push, td.push);
        EXPECT_EQ(pd.uniform_buffers, td.uniform_buffers);
        ASSERT_NE(td.push, 0u);
        EXPECT_EQ(storage[0], td.push) << "published";
        uint64_t copied[2];
        memcpy(copied, cpu_of(td.push) + 8, sizeof(copied));
        EXPECT_EQ(copied[0], td.push) << "the block holds its own address";
        EXPECT_EQ(copied[1], storage[1]);
        uint64_t table_entry, address;
        uint32_t units;
        memcpy(&table_entry, cpu_of(td.uniform_buffers), 8);
        cframe_decode_uniform_entry(table_entry, &address, &units);
        uint64_t published;
        memcpy(&published, cpu_of(address), 8);
        EXPECT_EQ(published, td.push) << "the uniform copy the pilot may read";
        blocks[round / 2] = td.push;
        EXPECT_EQ(s.pending_prejobs & CSTATE_PREJOB_POINT, 0u);
    }
    EXPECT_NE(blocks[1], blocks[0]) << "a new block for the changed uniforms";

    /* A pilot that cannot find its block is not run into some other. */
    f.prejob_block_word = -1;
    l.uniform_generation = 3;
    reset_list();
    EXPECT_EQ(build(draw()), 3);
}

TEST_F(draw_test, a_draw_runs_through_a_frame_manager)
{
    /* Its stages are stand-in code: the test reads the jobs' bytes, not what
     * they compute. */
    zuno_test_allow_gpu_faults();
    zuno_sim_set_chain_check(1);
    attach_colour(1, 64, 64);
    ASSERT_EQ(build(draw()), 0);
    ASSERT_EQ(list.job_count, 2u);
    const uint32_t vertex_type = 5, tiler_type = 7;
    const zuno_sim_job_counts vertex_before = zuno_sim_get_job_counts(ctx->base.fd, vertex_type);
    const zuno_sim_job_counts tiler_before = zuno_sim_get_job_counts(ctx->base.fd, tiler_type);
    /* The stand-in vertex shader has no code the simulator runs: the
     * vertex job faults its chain, so the tiler job after it is never run. */
    record_and_flush((int32_t)(0x80000000u | ZUNO_SIM_CODE_INVALID_ENC));
    const zuno_sim_job_counts vertex = zuno_sim_get_job_counts(ctx->base.fd, vertex_type);
    const zuno_sim_job_counts tiler = zuno_sim_get_job_counts(ctx->base.fd, tiler_type);
    EXPECT_EQ(vertex.modelled, vertex_before.modelled);
    EXPECT_EQ(vertex.unmodelled, vertex_before.unmodelled + 1);
    EXPECT_EQ(tiler.modelled, tiler_before.modelled);
    EXPECT_EQ(tiler.unmodelled, tiler_before.unmodelled);
    zuno_sim_set_chain_check(0);
}

TEST_F(draw_test, a_failed_allocation_stops_the_draw_and_the_next_one_builds)
{
    uint32_t failures = 0;
    for (uint32_t n = 1;; ++n) {
        cstate_set_frame_memory(&s, &m->frame->memory); /* every table stale */
        reset_list();
        cframep_fail_alloc_at = n;
        const int status = build(draw(2));
        const bool reached = cframep_fail_alloc_at == 0;
        cframep_fail_alloc_at = 0;
        if (!reached) {
            EXPECT_EQ(status, 0);
            break;
        }
        ++failures;
        EXPECT_EQ(status, CFRAME_ERROR_OUT_OF_MEMORY) << n;
        for (uint32_t e = 0; e < list.job_count; ++e)
            EXPECT_NE(entries[e].descriptor, nullptr) << "appended jobs stay whole";
        reset_list();
        ASSERT_EQ(build(draw(2)), 0) << n;
        EXPECT_EQ(list.job_count, 4u) << n;
    }
    EXPECT_GE(failures, 4u) << "jobs with their varying tables, varying buffers, range copies";
}

TEST_F(draw_test, no_draw_form_asks_for_a_third_dependency)
{
    struct form {
        const char *name;
        cstate_job_request request;
    };
    cstate_job_request views = draw();
    views.view_count = 2;
    const form forms[] = { { "plain", draw() }, { "three ranges", draw(3) }, { "two views", views } };
    for (const form &f : forms) {
        pend_every_prejob();
        expect_built_with_prejobs(f.request, f.name);
    }
    stages[LINK_SLOT_FRAGMENT].flags2 |= LINK_STAGE_PER_INSTANCE;
    pend_every_prejob();
    expect_built_with_prejobs(per_instance_draw(), "per instance");
}

/* A per-instance block too large to allocate, or an instance count whose
 * invocations do not fit, stops the draw before any copy is appended; the
 * next draw builds. */
TEST_F(draw_test, a_per_instance_block_that_cannot_be_had_stops_the_draw)
{
    stages[LINK_SLOT_FRAGMENT].flags2 |= LINK_STAGE_PER_INSTANCE;
    for (uint32_t instances : { 1u << 24, 0xFFFFFFFFu }) {
        reset_list();
        cstate_job_request r = per_instance_draw();
        r.instance_count = instances;
        EXPECT_NE(build(r), 0) << instances;
        uint32_t tilers = 0;
        for (uint32_t e = 0; e < list.job_count; ++e) {
            EXPECT_NE(entries[e].descriptor, nullptr) << instances;
            tilers += entries[e].kind == CSTATE_KIND_TILER;
        }
        EXPECT_LE(tilers, 1u) << "no instance copies: " << instances;
        reset_list();
        ASSERT_EQ(build(per_instance_draw()), 0) << instances;
        tilers = 0;
        for (uint32_t e = 0; e < list.job_count; ++e)
            tilers += entries[e].kind == CSTATE_KIND_TILER;
        EXPECT_EQ(tilers, 3u) << instances;
    }
}

/* ---- Combined vertex-and-tiler jobs ---- */

class combined_test : public draw_test {
public:
    alignas(16) cstate_vertex_input record = {};
    cstate_index_info indices[2] = { { 6, 9 }, { 0, 3 } };

    void SetUp() override
    {
        draw_test::SetUp();
        /* The vertex stage's position half, whose descriptor names the
         * varying half's code at 56. */
        add_stage(LINK_SLOT_VERTEX, { 0x100 });
        cframep_put64(const_cast<uint8_t *>(variants[LINK_SLOT_VERTEX][1].shader), 56, 0x12340000);
        program.flags |= LINK_PROGRAM_COMBINED;
        record.address = 0x40000;
        cstate_bind_vertex_input(&s, &record);
    }
    cstate_job_request indexed()
    {
        cstate_job_request r = draw();
        r.index_info = indices;
        r.index_range_count = 1;
        r.index_type = 2;
        r.restart_mode = 2;
        r.base_index = 5;
        r.combined_allowed = 1;
        return r;
    }
};

TEST_F(combined_test, an_indexed_draw_is_one_combined_job)
{
    list.last_job = 7;
    ASSERT_EQ(build(indexed()), 0);
    ASSERT_EQ(list.job_count, 1u);
    EXPECT_EQ(entries[0].kind, CSTATE_KIND_COMBINED);
    EXPECT_EQ(entries[0].dependencies[0], 7) << "the list's last job";
    EXPECT_EQ(entries[0].dependencies[1], -1) << "no vertex pre-job";
    EXPECT_EQ(list.last_job, 0u);
    EXPECT_EQ(slots.slots[CSTATE_KIND_COMBINED], 0u);

    cframe_dec_draw vd, fd;
    /* Range 0's three vertices. */
    ASSERT_NO_FATAL_FAILURE(expect_combined_sides(job(0), address_of(variants[LINK_SLOT_VERTEX][1].shader), 2, &vd, &fd));
    EXPECT_EQ(vd.first_vertex, 0u);
    cframe_dec_primitive p;
    cframe_decode_primitive(job(0), &p);
    EXPECT_FALSE(p.unlisted);
    EXPECT_EQ(p.draw_mode, 4u);
    EXPECT_EQ(p.index_type, 2u);
    EXPECT_EQ(p.restart_mode, 2u);
    EXPECT_EQ(p.restart_index, 0xFFFFu);
    EXPECT_EQ(p.task_split, 5u);
    EXPECT_EQ(p.second_shader, 1u);
    EXPECT_EQ(p.base_vertex, 5u) << "base index - first vertex";
    EXPECT_EQ(p.index_count_m1, 8u);
    EXPECT_EQ(p.indices, 0x40000u + 6 * 2) << "from the first index";
    float width;
    memcpy(&width, job(0) + 64, 4);
    EXPECT_EQ(width, s.line_width);

    /* A descriptor without a second code leaves the bit clear (an edit in
     * place, which the draw state is told of). */
    cframep_put64(const_cast<uint8_t *>(variants[LINK_SLOT_VERTEX][1].shader), 56, 0);
    cstate_note_change(&s);
    reset_list();
    ASSERT_EQ(build(indexed()), 0);
    cframe_decode_primitive(job(0), &p);
    EXPECT_EQ(p.second_shader, 0u);
}

/* A tessellated draw whose evaluation stage has a position half: the
 * vertex job, the control stage's compute job, and one combined job
 * (kind 13) in place of the evaluation and tiler jobs, drawing the
 * domain's points through its 32-bit indices. */
class combined_tess_test : public draw_test {
public:
    cstate_tess_draw g = {};

    void SetUp() override
    {
        draw_test::SetUp();
        add_emulated_stage(LINK_SLOT_TESS_CONTROL, { 0 });
        add_emulated_stage(LINK_SLOT_TESS_EVALUATION, { 0, 0x400 });
        /* The position half's descriptor names the varying half's code. */
        cframep_put64(const_cast<uint8_t *>(variants[LINK_SLOT_TESS_EVALUATION][1].shader), 56, 0x12340000);
        program.flags |= LINK_PROGRAM_COMBINED_TESS;
        bind();
        g.input = 0x50000;
        g.input_count = 4;
        g.input_type = 3;
        g.patches = 1;
        g.instances = 1;
        g.invocations = 4;
        g.coords = 0x60000;
        g.patch_ids = 0x61000;
        g.vertices = 9;
        g.index_count = 24;
        g.indices = 0x62000;
        g.draw_mode = 4;
    }
    /* A stage between vertex and fragment reading and writing the vertex
     * stage's varyings and buffers. */
    void add_emulated_stage(uint32_t stage, std::vector<uint32_t> keys)
    {
        link_stage_record &rec = add_stage(stage, keys);
        rec.producer_varying_count = 3;
        rec.producer_varyings = producer_varyings;
        rec.consumer_varying_count = 1;
        rec.consumer_varyings = consumer_varyings;
        rec.output_buffers = buffers.data();
        rec.output_buffer_count = (uint32_t)buffers.size();
    }
    cstate_job_request tessellated()
    {
        cstate_job_request r = draw();
        ranges[0] = { 0, 3 };
        r.tessellation = &g;
        r.combined_allowed = 1;
        return r;
    }
    uint32_t count_of(uint32_t kind) const
    {
        uint32_t n = 0;
        for (uint32_t e = 0; e < list.job_count; ++e)
            n += entries[e].kind == kind;
        return n;
    }
};

TEST_F(combined_tess_test, the_evaluation_stage_and_tiler_are_one_combined_job)
{
    list.last_job = 7;
    ASSERT_EQ(build(tessellated()), 0);
    ASSERT_EQ(list.job_count, 3u);
    EXPECT_EQ(entries[0].kind, CSTATE_KIND_VERTEX);
    EXPECT_EQ(entries[1].kind, CSTATE_KIND_COMPUTE) << "the control stage";
    EXPECT_EQ(entries[2].kind, CSTATE_KIND_COMBINED_TESS);
    EXPECT_EQ(g.control_job, 1u);
    EXPECT_EQ(g.evaluation_job, 2u);
    EXPECT_EQ(g.tiler_job, 2u) << "the final tessellation job writes both jobs' counts into it";
    EXPECT_EQ(entries[2].dependencies[0], 1) << "the control job";
    EXPECT_EQ(entries[2].dependencies[1], 7) << "the list's last job";
    EXPECT_EQ(list.last_job, 2u);

    cframe_dec_draw vd, fd, control;
    /* Over the domain's nine points. */
    ASSERT_NO_FATAL_FAILURE(
        expect_combined_sides(job(2), address_of(variants[LINK_SLOT_TESS_EVALUATION][1].shader), 8, &vd, &fd));
    cframe_decode_draw(job(1) + 64, &control);
    EXPECT_EQ(vd.attribute_buffers, control.varying_buffers) << "the control stage's outputs";
    EXPECT_NE(vd.varying_buffers, control.varying_buffers);
    cframe_dec_buffer positions;
    cframe_decode_buffer(cpu_of(vd.varying_buffers), &positions);
    EXPECT_EQ(vd.position, positions.address);
    cframe_dec_primitive p;
    cframe_decode_primitive(job(2), &p);
    EXPECT_FALSE(p.unlisted);
    EXPECT_EQ(p.draw_mode, 4u);
    EXPECT_EQ(p.index_type, 3u);
    EXPECT_EQ(p.restart_mode, 2u);
    EXPECT_EQ(p.restart_index, 0xFFFFFFFFu);
    EXPECT_EQ(p.task_split, 5u);
    EXPECT_EQ(p.second_shader, 1u);
    EXPECT_EQ(p.base_vertex, 0u);
    EXPECT_EQ(p.index_count_m1, 23u);
    EXPECT_EQ(p.indices, 0x62000u) << "the domain's index list";
}

/* When later jobs place the evaluation stage's outputs for the points
 * drawn (a command read on the GPU), the combined job lays them out for
 * the one point the separate evaluation job does, not for every point
 * the domain's lists could hold: it still runs over those. */
TEST_F(combined_tess_test, outputs_placed_later_are_laid_out_for_one_point_in_either_form)
{
    g.output_vertices = 1;
    for (const bool combined : { true, false }) {
        SCOPED_TRACE(combined ? "combined" : "separate");
        reset_list();
        cstate_job_request r = tessellated();
        r.combined_allowed = combined;
        ASSERT_EQ(build(r), 0);
        ASSERT_LT(g.evaluation_job, list.job_count);
        EXPECT_EQ(entries[g.evaluation_job].kind, combined ? CSTATE_KIND_COMBINED_TESS : CSTATE_KIND_VERTEX);
        cframe_dec_draw vd;
        cframe_decode_draw(job(g.evaluation_job) + (combined ? 256 : 64), &vd);
        cframe_dec_buffer positions, general;
        cframe_decode_buffer(cpu_of(vd.varying_buffers), &positions);
        cframe_decode_buffer(cpu_of(vd.varying_buffers) + 16, &general);
        EXPECT_EQ(positions.size, 64u) << "16 bytes of one point";
        EXPECT_EQ(general.size, 12u) << "12 bytes of one point";
        EXPECT_EQ(vd.position, positions.address);
    }
}

/* The separate jobs when the program's evaluation stage has no position
 * half, the request refuses the combined path, or has no fragment stage
 * (then no tiler job either). */
TEST_F(combined_tess_test, the_separate_jobs_when_the_combined_path_is_refused)
{
    const struct {
        const char *name;
        bool flag, allowed, no_fragment;
        uint32_t evaluation_kind, tilers;
    } rows[] = {
        { "no position half", false, true, false, CSTATE_KIND_VERTEX, 1 },
        { "not allowed", true, false, false, CSTATE_KIND_VERTEX, 1 },
        { "no fragment stage", true, true, true, CSTATE_KIND_VERTEX, 0 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        program.flags = row.flag ? program.flags | LINK_PROGRAM_COMBINED_TESS : program.flags & ~LINK_PROGRAM_COMBINED_TESS;
        reset_list();
        cstate_job_request r = tessellated();
        r.combined_allowed = row.allowed;
        r.no_fragment = row.no_fragment;
        ASSERT_EQ(build(r), 0);
        EXPECT_EQ(count_of(CSTATE_KIND_COMBINED_TESS), 0u);
        EXPECT_EQ(count_of(CSTATE_KIND_TILER), row.tilers);
        ASSERT_LT(g.evaluation_job, list.job_count);
        EXPECT_EQ(entries[g.evaluation_job].kind, row.evaluation_kind);
        cframe_dec_draw vd;
        cframe_decode_draw(job(g.evaluation_job) + 64, &vd);
        EXPECT_EQ(vd.shader, address_of(variants[LINK_SLOT_TESS_EVALUATION][0].shader)) << "the whole stage";
    }
}

/* Every form of draw besides the plain and combined ones, each failing at
 * each of its transient allocations in turn. */
class draw_form_test : public combined_tess_test {
public:
    cstate_geometry_draw geometry = {};
    uint8_t earlier_job[GPU_TILER_JOB_BYTES] = {};

    void SetUp() override
    {
        combined_tess_test::SetUp();
        add_emulated_stage(LINK_SLOT_GEOMETRY, { 0 });
        geometry.input = 0x70000;
        geometry.input_count = 3;
        geometry.per_primitive = 3;
        geometry.groups[0] = 1;
        geometry.groups[1] = 1;
        geometry.invocations = 1;
        geometry.vertices = 3;
        geometry.indices = 0x71000;
        geometry.index_count = 3;
        geometry.draw_mode = 4;
    }
    /* The program with the stages of `mask` only, bound afresh (every
     * pre-job due). */
    void use_stages(uint32_t mask)
    {
        program.stage_mask = 0;
        for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage) {
            const bool used = (mask >> stage & 1u) && !variants[stage].empty();
            program.stages[stage] = used ? &stages[stage] : nullptr;
            program.stage_mask |= (uint8_t)(used ? 1u << stage : 0u);
        }
        bind();
    }
    /* A fresh list holding one earlier job the draw follows; every table
     * of the frame stale. */
    void fresh_list()
    {
        cstate_set_frame_memory(&s, &m->frame->memory);
        reset_list();
        ASSERT_EQ(cstate_job_list_append(&list, CSTATE_KIND_TILER, earlier_job, 0, 0, 0, 0, nullptr), 0u);
        list.last_job = 0;
    }
    std::vector<uint32_t> kinds() const
    {
        std::vector<uint32_t> k;
        for (uint32_t e = 0; e < list.job_count; ++e)
            k.push_back(entries[e].kind);
        return k;
    }
};

TEST_F(draw_form_test, each_failed_allocation_leaves_nothing_of_the_draw_and_the_next_draw_builds_it_whole)
{
    constexpr uint32_t PLAIN = 1u << LINK_SLOT_VERTEX | 1u << LINK_SLOT_FRAGMENT;
    constexpr uint32_t TESS_STAGES = 1u << LINK_SLOT_TESS_CONTROL | 1u << LINK_SLOT_TESS_EVALUATION;
    const struct form {
        const char *name;
        uint32_t stages;
        void (*set)(draw_form_test &, cstate_job_request &);
        uint32_t least_jobs; /* the earlier job included */
    } forms[] = {
        { "three ranges", PLAIN, [](draw_form_test &, cstate_job_request &r) { r.range_count = 3; }, 7 },
        { "two views", PLAIN, [](draw_form_test &, cstate_job_request &r) { r.view_count = 2; }, 4 },
        { "per-instance tiler jobs", PLAIN,
          [](draw_form_test &f, cstate_job_request &r) {
              f.stages[LINK_SLOT_FRAGMENT].flags2 |= LINK_STAGE_PER_INSTANCE;
              r = f.per_instance_draw();
          },
          5 },
        { "vertex and point pre-jobs", PLAIN,
          [](draw_form_test &f, cstate_job_request &) {
              f.add_prejob(LINK_SLOT_VERTEX, LINK_STAGE_VERTEX_PREJOB);
              f.add_prejob(LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB);
          },
          5 },
        { "geometry", PLAIN | 1u << LINK_SLOT_GEOMETRY,
          [](draw_form_test &f, cstate_job_request &r) { r.geometry = &f.geometry; }, 4 },
        { "tessellation", PLAIN | TESS_STAGES,
          [](draw_form_test &f, cstate_job_request &r) {
              r = f.tessellated();
              r.combined_allowed = 0;
          },
          5 },
        { "tessellation through the combined job", PLAIN | TESS_STAGES,
          [](draw_form_test &f, cstate_job_request &r) { r = f.tessellated(); }, 4 },
    };
    for (const form &f : forms) {
        SCOPED_TRACE(f.name);
        cstate_job_request r = draw();
        f.set(*this, r);
        use_stages(f.stages);
        const uint32_t due = CSTATE_PREJOB_POINT | CSTATE_PREJOB_VERTEX | CSTATE_PREJOB_COMPUTE;
        ASSERT_NO_FATAL_FAILURE(fresh_list());
        s.pending_prejobs = due;
        ASSERT_EQ(build(r), 0);
        const std::vector<uint32_t> whole = kinds();
        EXPECT_GE(whole.size(), f.least_jobs);

        uint32_t failures = 0;
        for (uint32_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            ASSERT_NO_FATAL_FAILURE(fresh_list());
            s.pending_prejobs = due;
            cframep_fail_alloc_at = n;
            const int status = build(r);
            const bool reached = cframep_fail_alloc_at == 0;
            cframep_fail_alloc_at = 0;
            if (!reached) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(kinds(), whole);
                break;
            }
            ++failures;
            EXPECT_EQ(status, CFRAME_ERROR_OUT_OF_MEMORY);
            EXPECT_EQ(list.job_count, 1u) << "only the earlier job";
            EXPECT_EQ(list.last_job, 0u);
            EXPECT_EQ(list.resource_count, 0u);
            EXPECT_EQ(s.pending_prejobs, due) << "the pre-jobs are due again";
            /* The same draw in the same frame, its stale tables rebuilt. */
            ASSERT_EQ(build(r), 0);
            EXPECT_EQ(kinds(), whole);
        }
        EXPECT_GE(failures, 2u);
        stages[LINK_SLOT_FRAGMENT].flags2 &= ~LINK_STAGE_PER_INSTANCE;
        for (uint32_t stage : { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT }) {
            stages[stage].flags &= ~(LINK_STAGE_VERTEX_PREJOB | LINK_STAGE_POINT_PREJOB);
            stages[stage].prejob = nullptr;
        }
    }
}

/* A non-indexed draw's combined job draws range 1's vertices in order,
 * as its tiler job would, with the vertex side over every instance. */
TEST_F(combined_test, a_non_indexed_draw_is_one_combined_job)
{
    cstate_job_request r = draw();
    r.combined_allowed = 1;
    r.ranges = &ranges[1]; /* vertices 10 to 15 */
    r.instance_count = 3;
    r.padded_count = 2;
    ASSERT_EQ(build(r), 0);
    ASSERT_EQ(list.job_count, 1u);
    EXPECT_EQ(entries[0].kind, CSTATE_KIND_COMBINED);

    cframe_dec_invocation inv;
    cframe_decode_invocation(job(0), &inv);
    cframe_dec_primitive p;
    cframe_decode_primitive(job(0), &p);
    EXPECT_EQ(p.index_type, 0u);
    EXPECT_EQ(p.restart_mode, 0u);
    EXPECT_EQ(p.base_vertex, 0u);
    EXPECT_EQ(p.index_count_m1, 5u) << "the range's six vertices";
    EXPECT_EQ(p.indices, 0u) << "no index buffer";
    cframe_dec_draw vd, fd;
    cframe_decode_draw(job(0) + 256, &vd);
    cframe_decode_draw(job(0) + 128, &fd);
    EXPECT_EQ(vd.first_vertex, 10u);
    EXPECT_EQ(fd.first_vertex, 10u);
    EXPECT_EQ(vd.instanced_padded, 2u);
    EXPECT_EQ(fd.instanced_padded, 2u);

    /* The same draw as separate jobs: the tiler job's invocations and
     * primitive agree with the combined job's. */
    r.combined_allowed = 0;
    reset_list();
    ASSERT_EQ(build(r), 0);
    ASSERT_EQ(list.job_count, 2u);
    cframe_dec_invocation tiler_inv;
    cframe_decode_invocation(job(1), &tiler_inv);
    EXPECT_EQ(tiler_inv.word, inv.word);
    cframe_dec_primitive tp;
    cframe_decode_primitive(job(1), &tp);
    EXPECT_EQ(tp.base_vertex, p.base_vertex);
    EXPECT_EQ(tp.index_count_m1, p.index_count_m1);
    EXPECT_EQ(tp.index_type, p.index_type);
}

/* Which draws take the combined job: one row per condition. */
TEST_F(combined_test, only_qualifying_draws_combine)
{
    const auto non_indexed = [](cstate_job_request &r) {
        r.index_type = 0;
        r.index_info = nullptr;
        r.index_range_count = 0;
        r.restart_mode = 0;
    };
    struct row {
        const char *what;
        std::function<void(cstate_job_request &)> change;
        bool combined;
    };
    const row rows[] = {
        { "an indexed draw", [](cstate_job_request &) {}, true },
        { "not allowed", [](cstate_job_request &r) { r.combined_allowed = 0; }, false },
        { "two views", [](cstate_job_request &r) { r.view_count = 2; }, false },
        { "no fragment", [](cstate_job_request &r) { r.no_fragment = 1; }, false },
        { "no index ranges", [](cstate_job_request &r) { r.index_range_count = 0; }, false },
        { "two index ranges", [](cstate_job_request &r) { r.index_range_count = 2; }, false },
        { "two draw ranges", [](cstate_job_request &r) { r.range_count = 2; }, false },
        { "an index range without an index type", [](cstate_job_request &r) { r.index_type = 0; }, false },
        { "a non-indexed draw", non_indexed, true },
        { "a non-indexed draw of two ranges",
          [&](cstate_job_request &r) {
              non_indexed(r);
              r.range_count = 2;
          },
          false },
        { "request bit 5 needs the varying programs", [](cstate_job_request &r) { r.flags = 1u << 5; }, false },
        { "which program bit 3 says are there",
          [this](cstate_job_request &r) {
              r.flags = 1u << 5;
              program.flags |= LINK_PROGRAM_COMBINED_ALT;
          },
          true },
        { "no position half", [this](cstate_job_request &) { program.flags &= ~LINK_PROGRAM_COMBINED; }, false },
        { "a program that does not rasterise",
          [this](cstate_job_request &) { program.flags &= ~LINK_PROGRAM_RASTERISES; }, false },
        { "single-pass multiview", [this](cstate_job_request &) { s.single_pass_multiview = 1; }, false },
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        const uint32_t flags = program.flags;
        cstate_job_request r = indexed();
        c.change(r);
        cstate_note_change(&s); /* the rows edit the program in place */
        reset_list();
        const int status = build(r);
        program.flags = flags;
        s.single_pass_multiview = 0;
        ASSERT_EQ(status, 0);
        ASSERT_GE(list.job_count, 1u);
        EXPECT_EQ(entries[0].kind, c.combined ? CSTATE_KIND_COMBINED : CSTATE_KIND_VERTEX);
        if (c.combined) {
            EXPECT_EQ(list.job_count, 1u);
        }
    }
}

/* Where one draw's jobs went: its job block, its varying table (in the
 * block or of its own) and its varying buffers. */
struct draw_memory {
    const uint8_t *block;
    uint32_t block_bytes;
    const uint8_t *table;
    uint32_t table_bytes;
    uint64_t buffers, buffer_bytes;
};

/* The words of a draw's block and table with every address into its own
 * memory made relative to it: two draws compare equal when they differ
 * only in where they were put. */
std::vector<uint64_t> relative_words(const draw_memory &m)
{
    std::vector<uint64_t> words;
    const auto add = [&](const uint8_t *from, uint32_t bytes) {
        for (uint32_t at = 0; at + 8 <= bytes; at += 8) {
            uint64_t w;
            memcpy(&w, from + at, 8);
            if (w - address_of(m.block) < m.block_bytes)
                w = (w - address_of(m.block)) | 1ull << 62;
            else if (m.table_bytes && w - address_of(m.table) < m.table_bytes)
                w = (w - address_of(m.table)) | 1ull << 61;
            else if (m.buffer_bytes && (w & ~63ull) - m.buffers <= m.buffer_bytes)
                w = (w - m.buffers) | 1ull << 60;
            words.push_back(w);
        }
    };
    add(m.block, m.block_bytes);
    if (m.table_bytes)
        add(m.table, m.table_bytes);
    return words;
}

/* An equal draw over unchanged state is the kept draw copied: its own job
 * block, varying table and buffers, every other byte what a full build of
 * it writes; separate jobs and a combined job. */
TEST_F(combined_test, an_equal_draw_is_the_kept_draw_in_memory_of_its_own)
{
    for (const bool combined : { false, true }) {
        SCOPED_TRACE(combined ? "a combined job" : "separate jobs");
        const cstate_job_request r = combined ? indexed() : draw();
        const uint32_t jobs = combined ? 1u : 2u;
        const auto build_one = [&](draw_memory *out) {
            reset_list();
            ASSERT_EQ(build(r), 0);
            ASSERT_EQ(list.job_count, jobs);
            EXPECT_EQ(entries[0].kind, combined ? CSTATE_KIND_COMBINED : CSTATE_KIND_VERTEX);
            if (!combined) {
                EXPECT_EQ(entries[1].kind, CSTATE_KIND_TILER);
                EXPECT_EQ(job(1), job(0) + 192);
                EXPECT_EQ(entries[1].dependencies[0], 0) << "the vertex job";
            }
            cframe_dec_draw vertex, tiler;
            cframe_decode_draw(job(0) + (combined ? 256 : 64), &vertex);
            cframe_decode_draw(job(jobs - 1) + 128, &tiler);
            ASSERT_TRUE(s.memo.valid) << "the draw is kept";
            out->block = job(0);
            out->block_bytes = s.memo.block_bytes;
            out->table = cpu_of(vertex.varying_buffers);
            out->table_bytes = s.memo.table_bytes;
            out->buffers = tiler.position;
            out->buffer_bytes = s.memo.buffer_bytes;
            cframe_dec_buffer positions;
            cframe_decode_buffer(out->table, &positions);
            EXPECT_EQ(positions.address, tiler.position);
            if (!combined) {
                EXPECT_EQ(out->table, job(0) + 448) << "its varying tables in its block";
            }
        };
        draw_memory first, copy, full;
        ASSERT_NO_FATAL_FAILURE(build_one(&first));
        const uint64_t copied = s.copied_draws;
        ASSERT_NO_FATAL_FAILURE(build_one(&copy));
        EXPECT_EQ(s.copied_draws, copied + 1);
        EXPECT_NE(copy.block, first.block);
        EXPECT_NE(copy.table, first.table);
        EXPECT_NE(copy.buffers, first.buffers) << "varying buffers of its own";
        cstate_note_change(&s);
        ASSERT_NO_FATAL_FAILURE(build_one(&full));
        EXPECT_EQ(s.copied_draws, copied + 1) << "a noted change builds in full";
        EXPECT_EQ(relative_words(copy), relative_words(full));
        EXPECT_EQ(relative_words(first), relative_words(full));
    }
}

/* A vertex stage writing capture buffers (kinds 9 and 10) is kept while a
 * capture job copies its outputs, which makes them general buffers of the
 * draw's own: the copy is a full build's words. While the builder writes
 * them into the capture records itself, each draw advances the records'
 * offsets and none is kept. */
TEST_F(draw_test, a_draw_whose_capture_buffers_are_general_ones_is_kept)
{
    set_buffers({ { 0, 16, 1, {} }, { 9, 12, 0, {} }, { 10, 8, 0, {} } });
    cstate_xfb xfb;
    cstate_xfb_clear(&xfb);
    cstate_xfb_set_buffer(&xfb, 1, 0x40010, 4096);
    cstate_xfb_set_buffer(&xfb, 2, 0x50000, 4096);
    cstate_set_transform_feedback(&s, &xfb);
    const auto build_one = [&](draw_memory *out) {
        reset_list();
        ASSERT_EQ(build(draw()), 0);
        ASSERT_EQ(list.job_count, 2u);
        cframe_dec_draw vertex, tiler;
        cframe_decode_draw(job(0) + 64, &vertex);
        cframe_decode_draw(job(1) + 128, &tiler);
        out->block = job(0);
        out->block_bytes = s.memo.valid ? s.memo.block_bytes : 0u;
        out->table = cpu_of(vertex.varying_buffers);
        out->table_bytes = s.memo.valid ? s.memo.table_bytes : 0u;
        out->buffers = tiler.position;
        out->buffer_bytes = s.memo.valid ? s.memo.buffer_bytes : 0u;
    };
    draw_memory first, copy, full;
    ASSERT_NO_FATAL_FAILURE(build_one(&first));
    EXPECT_FALSE(s.memo.valid) << "captured by the builder: not kept";
    ASSERT_NO_FATAL_FAILURE(build_one(&first));
    EXPECT_FALSE(s.memo.valid);
    EXPECT_EQ(xfb.buffers[1].offset, 2u * 3 * 12) << "both draws captured";

    cstate_set_xfb_flag(&s, 1);
    ASSERT_NO_FATAL_FAILURE(build_one(&first));
    ASSERT_TRUE(s.memo.valid) << "general buffers: kept";
    EXPECT_EQ(first.buffer_bytes, 3u * 64) << "positions and both outputs in the draw's buffers";
    const uint64_t copied = s.copied_draws;
    cstate_set_xfb_flag(&s, 1); /* as every captured draw sets it */
    ASSERT_NO_FATAL_FAILURE(build_one(&copy));
    EXPECT_EQ(s.copied_draws, copied + 1) << "the unchanged flag keeps the draw";
    EXPECT_NE(copy.buffers, first.buffers) << "varying buffers of its own";
    cstate_note_change(&s);
    ASSERT_NO_FATAL_FAILURE(build_one(&full));
    EXPECT_EQ(s.copied_draws, copied + 1);
    EXPECT_EQ(relative_words(copy), relative_words(full));
    EXPECT_EQ(xfb.buffers[1].offset, 2u * 3 * 12) << "no advance";
    cstate_set_xfb_flag(&s, 0);
    ASSERT_NO_FATAL_FAILURE(build_one(&full));
    EXPECT_EQ(s.copied_draws, copied + 1) << "the flag cleared: captured by the builder again";
    cstate_set_transform_feedback(&s, nullptr);
}

/* A pass-through draw (key bit 5: the fragment stage reads the passed-on
 * varying through a copy of its attribute's buffer descriptor in the
 * varying table) is kept too. Its copy is a full build's words but for
 * the attribute tables' own addresses, and names the attribute's buffer
 * where the vertex record, edited in place, names it now. */
TEST_F(combined_test, a_copied_pass_through_draw_names_the_attribute_buffer_of_now)
{
    add_stage(LINK_SLOT_VERTEX, { 0x60 });
    program.flags |= LINK_PROGRAM_COMBINED_ALT;
    program.key_bits |= 1u << 5; /* the request's bit 5 asks for it */
    alignas(16) uint8_t record_bytes[sizeof(cstate_vertex_input) + 16] = {};
    cstate_vertex_input *input = reinterpret_cast<cstate_vertex_input *>(record_bytes);
    input->address = 0x40000;
    cstate_vertex_input_set_count(input, 1);
    uint8_t *buffer = cstate_vertex_input_buffer(input, 0);
    const auto put_buffer = [&](uint64_t address) {
        const uint64_t word = address | 1;
        const uint32_t words[2] = { 8, 256 }; /* stride, size */
        memcpy(buffer, &word, 8);
        memcpy(buffer + 8, words, 8);
    };
    put_buffer(0x80000);
    input->attributes[0][0] = 0 | 0x2A000u << 10;
    input->attributes[0][1] = 0;
    cstate_bind_vertex_input(&s, input);
    link_stage_record &vertex = stages[LINK_SLOT_VERTEX];
    vertex.layout.attribute_count = 1;
    link_pass_through passed[1] = { { 0, 0 } }; /* consumer 0 reads attribute 0 */
    vertex.pass_through_count = 1;
    vertex.pass_through = passed;
    cstate_job_request r = indexed();
    r.flags = 1u << 5;

    /* The block and table words with the addresses of each draw's own
     * memory made relative, the vertex side's attribute table pointers
     * (fresh allocations of every build) left out; and where the consumer
     * reads. */
    struct built {
        std::vector<uint64_t> words;
        cframe_dec_buffer passed;
        uint32_t consumer[2];
    };
    const auto build_one = [&](built *out) {
        reset_list();
        ASSERT_EQ(build(r), 0);
        ASSERT_EQ(list.job_count, 1u);
        ASSERT_EQ(entries[0].kind, CSTATE_KIND_COMBINED);
        ASSERT_TRUE(s.memo.valid) << "the draw is kept";
        EXPECT_TRUE(s.memo.pass_through);
        cframe_dec_draw vd, fd;
        cframe_decode_draw(job(0) + 256, &vd);
        cframe_decode_draw(job(0) + 128, &fd);
        draw_memory memory = { job(0), s.memo.block_bytes, cpu_of(vd.varying_buffers), s.memo.table_bytes,
                               fd.position, s.memo.buffer_bytes };
        out->words = relative_words(memory);
        out->words.erase(out->words.begin() + (256 + 64) / 8, out->words.begin() + (256 + 80) / 8);
        const uint32_t own = vertex.output_buffer_count;
        cframe_decode_buffer(cpu_of(vd.varying_buffers) + 16 * own, &out->passed);
        memcpy(out->consumer, cpu_of(fd.varyings), 8);
    };
    built first, copy, full;
    ASSERT_NO_FATAL_FAILURE(build_one(&first));
    uint64_t copied = s.copied_draws;
    ASSERT_NO_FATAL_FAILURE(build_one(&copy));
    EXPECT_EQ(s.copied_draws, copied + 1);
    EXPECT_EQ(copy.passed.address, 0x80000u);
    EXPECT_EQ(copy.consumer[0] & 0x1FFu, vertex.output_buffer_count) << "the consumer reads the copied buffer";
    EXPECT_EQ(copy.words, first.words);

    /* The record's buffer moves in place (no setter): the copy reads it
     * there, as a full build does. */
    put_buffer(0xC0000);
    copied = s.copied_draws;
    ASSERT_NO_FATAL_FAILURE(build_one(&copy));
    EXPECT_EQ(s.copied_draws, copied + 1);
    EXPECT_EQ(copy.passed.address, 0xC0000u);
    cstate_note_change(&s);
    ASSERT_NO_FATAL_FAILURE(build_one(&full));
    EXPECT_EQ(s.copied_draws, copied + 1);
    EXPECT_EQ(full.passed.address, 0xC0000u);
    EXPECT_EQ(copy.words, full.words);
    EXPECT_NE(copy.words, first.words);
    vertex.pass_through_count = 0;
    vertex.pass_through = nullptr;
    cstate_bind_vertex_input(&s, &record);
}

/* Each change a draw reads, between two equal draws, makes the second a
 * full build. */
TEST_F(combined_test, a_change_between_equal_draws_builds_the_second_in_full)
{
    link_stage_record *fragment = program.stages[LINK_SLOT_FRAGMENT];
    static const struct {
        const char *what;
        void (*change)(combined_test &t, link_stage_record *fragment, cstate_job_request &r);
    } rows[] = {
        { "nothing (copied)", [](combined_test &, link_stage_record *, cstate_job_request &) {} },
        { "the line width", [](combined_test &t, link_stage_record *, cstate_job_request &) { cstate_set_line_width(&t.s, 3.0f); } },
        { "a uniform buffer",
          [](combined_test &t, link_stage_record *, cstate_job_request &) { cstate_bind_buffer(&t.s, 0, 0x9000, 64); } },
        { "the raster word",
          [](combined_test &t, link_stage_record *, cstate_job_request &) {
              const uint8_t raster[12] = { 1 };
              cstate_set_raster_state(&t.s, raster);
          } },
        { "an edited viewport",
          [](combined_test &t, link_stage_record *, cstate_job_request &) {
              cstate_viewport_state_unmap(cstate_viewport_state_map(&t.viewport), 1);
          } },
        { "a texture binding",
          [](combined_test &t, link_stage_record *, cstate_job_request &) { cstate_bind_sampler_record(&t.s, 0, nullptr); } },
        { "the fragment uniforms' generation",
          [](combined_test &, link_stage_record *f, cstate_job_request &) { f->layout.uniform_generation += 1; } },
        { "the fragment textures' generation",
          [](combined_test &, link_stage_record *f, cstate_job_request &) { f->layout.generation += 1; } },
        { "the target's blend state",
          [](combined_test &t, link_stage_record *, cstate_job_request &) {
              render_state_set_blend_enabled(&t.target, !render_state_get_blend_enabled(&t.target));
          } },
        { "the vertex record's index address",
          [](combined_test &t, link_stage_record *, cstate_job_request &) { t.record.address += 0x100; } },
        { "the request's instances", [](combined_test &, link_stage_record *, cstate_job_request &r) { r.instance_count = 2; } },
        { "the request's range",
          [](combined_test &t, link_stage_record *, cstate_job_request &r) { r.ranges = &t.ranges[1]; } },
        { "the request's index information",
          [](combined_test &t, link_stage_record *, cstate_job_request &r) { r.index_info = &t.indices[1]; } },
        { "a new frame",
          [](combined_test &t, link_stage_record *, cstate_job_request &) { t.s.frame_memory->sequence += 1; } },
        { "a rectangle list built between",
          [](combined_test &t, link_stage_record *, cstate_job_request &) {
              cstate_job_request rectangles = {};
              rectangles.kind = CSTATE_REQUEST_RECTANGLES;
              rectangles.instance_count = 1;
              rectangles.tiler_kind = CSTATE_KIND_TILER;
              EXPECT_EQ(t.build(rectangles), 0);
              t.reset_list();
          } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        cstate_job_request r = indexed();
        reset_list();
        ASSERT_EQ(build(r), 0);
        reset_list();
        const uint64_t copied = s.copied_draws;
        row.change(*this, fragment, r);
        ASSERT_EQ(build(r), 0);
        EXPECT_EQ(s.copied_draws, copied + (row.change == rows[0].change ? 1u : 0u));
        ASSERT_EQ(list.job_count, 1u);
        EXPECT_EQ(entries[0].kind, CSTATE_KIND_COMBINED);
    }
}

TEST_F(combined_test, a_failed_allocation_stops_the_combined_job)
{
    uint32_t failures = 0;
    for (uint32_t n = 1;; ++n) {
        cstate_set_frame_memory(&s, &m->frame->memory); /* every table stale */
        reset_list();
        cframep_fail_alloc_at = n;
        const int status = build(indexed());
        const bool reached = cframep_fail_alloc_at == 0;
        cframep_fail_alloc_at = 0;
        if (!reached) {
            EXPECT_EQ(status, 0);
            break;
        }
        ++failures;
        EXPECT_EQ(status, CFRAME_ERROR_OUT_OF_MEMORY) << n;
        EXPECT_EQ(list.job_count, 0u) << n;
        reset_list();
        ASSERT_EQ(build(indexed()), 0) << n;
        EXPECT_EQ(list.job_count, 1u) << n;
    }
    EXPECT_GE(failures, 3u) << "the job, its varying tables and buffers";
}

TEST_F(combined_test, a_combined_job_runs_through_a_frame_manager)
{
    /* Its stages are stand-in code: the test reads the job's bytes, not
     * what it computes. */
    zuno_test_allow_gpu_faults();
    zuno_sim_set_chain_check(1);
    attach_colour(1, 64, 64);
    ASSERT_EQ(build(indexed()), 0);
    ASSERT_EQ(list.job_count, 1u);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
    /* The stand-in vertex side has no code the simulator runs: the job
     * faults its chain and is counted as not run. */
    record_and_flush((int32_t)(0x80000000u | ZUNO_SIM_CODE_INVALID_ENC));
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_VERTEX_TILER);
    EXPECT_EQ(after.modelled, before.modelled);
    EXPECT_EQ(after.unmodelled, before.unmodelled + 1);
    zuno_sim_set_chain_check(0);
}

TEST_F(draw_test, draws_the_builder_cannot_make_say_so)
{
    add_stage(LINK_SLOT_GEOMETRY);
    EXPECT_EQ(build(draw()), 3);
    EXPECT_EQ(list.job_count, 0u);
}

/* ---- On the simulated device ---- */

TEST_F(rectangle_test, built_jobs_run_through_a_frame_manager)
{
    /* Its stages are stand-in code: the test reads the jobs' bytes, not what
     * they compute. */
    zuno_test_allow_gpu_faults();
    zuno_sim_set_chain_check(1);
    attach_colour(1, 64, 64);
    add_stage(LINK_SLOT_COMPUTE);
    program.local_size_declared = 1;
    program.local_size[0] = program.local_size[1] = program.local_size[2] = 1;
    ASSERT_EQ(build(dispatch(4, 1, 1)), 0);
    cstate_job_request r = rectangles(2);
    r.list_value = 0; /* layer 0 */
    /* The tiler reads the rectangles' corners (window x, y, depth, 1 / w):
     * eight at the origin, which cover nothing. */
    cmem_hmem_handle corners;
    ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &corners, 2 * 4 * 16, 6), 0);
    const float corner[4] = { 0.0f, 0.0f, 0.0f, 1.0f };
    for (uint32_t i = 0; i < 2 * 4; ++i)
        memcpy(cframep_cpu(corners.gpu_va) + 16 * i, corner, sizeof(corner));
    r.positions = corners.gpu_va;
    ASSERT_EQ(build(r), 0);
    ASSERT_EQ(list.job_count, 2u);
    const zuno_sim_job_counts compute_before = zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    const zuno_sim_job_counts tiler_before = zuno_sim_get_job_counts(ctx->base.fd, 7);
    /* The compute program has no code the simulator runs: it faults the
     * chain, never counted as done, and the tiler job after it is not run. */
    record_and_flush((int32_t)(0x80000000u | ZUNO_SIM_CODE_INVALID_ENC));
    const zuno_sim_job_counts compute = zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    const zuno_sim_job_counts tiler = zuno_sim_get_job_counts(ctx->base.fd, 7);
    EXPECT_EQ(compute.modelled, compute_before.modelled);
    EXPECT_EQ(compute.unmodelled, compute_before.unmodelled + 1);
    EXPECT_EQ(tiler.modelled, tiler_before.modelled);
    EXPECT_EQ(tiler.unmodelled, tiler_before.unmodelled);
    zuno_sim_set_chain_check(0);
}

/* A dispatch handed to the frame manager as a whole: the frame starts, the
 * list's jobs join its chains and the flush submits them. */
TEST_F(rectangle_test, an_added_job_list_reaches_the_device)
{
    /* Its stages are stand-in code: the test reads the jobs' bytes, not what
     * they compute. */
    zuno_test_allow_gpu_faults();
    zuno_sim_set_chain_check(1);
    attach_colour(1, 64, 64);
    add_stage(LINK_SLOT_COMPUTE);
    program.local_size_declared = 1;
    program.local_size[0] = 8;
    program.local_size[1] = program.local_size[2] = 1;
    ASSERT_EQ(build(dispatch(3, 2, 1)), 0);
    ASSERT_EQ(list.job_count, 1u);
    list.caller_words[0] = CFRAME_OP_WORK_8; /* as a GL dispatch marks its list */
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    ASSERT_EQ(cframe_manager_add_job(m, &list), 0);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
    cmar_event *fence = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
    ASSERT_NE(fence, nullptr);
    /* The stand-in program has no code the simulator runs: walked, and its
     * fault reaches the frame's fence. */
    EXPECT_EQ(cmar_event_wait(fence), (int32_t)(0x80000000u | ZUNO_SIM_CODE_INVALID_ENC));
    cmar_event_release(fence);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(after.modelled, before.modelled);
    EXPECT_EQ(after.unmodelled, before.unmodelled + 1);
    zuno_sim_set_chain_check(0);
}

} // namespace

TEST_F(combined_test, the_combined_job_asks_for_two_dependencies_at_most)
{
    pend_every_prejob();
    expect_built_with_prejobs(indexed(), "combined");
    EXPECT_EQ(entries[list.last_job].kind, CSTATE_KIND_COMBINED);
}

TEST_F(combined_tess_test, the_combined_tessellation_job_asks_for_two_dependencies_at_most)
{
    pend_every_prejob();
    expect_built_with_prejobs(tessellated(), "combined tessellation");
    EXPECT_EQ(entries[list.last_job].kind, CSTATE_KIND_COMBINED_TESS);
}

TEST_F(rectangle_test, a_rectangle_list_asks_for_two_dependencies_at_most)
{
    pend_every_prejob();
    expect_built_with_prejobs(rectangles(3), "rectangles");
}
