/* The shared fixture of the frame module's tests. */
#include "cframe/tests/cframe_test_util.h"

// Called through the reference count with only the embedded `ref`, from which the enclosing object
// is found. It adds one to the test's counter and frees nothing, so the object's memory stays with
// the test.
static void cframe_test_object_destroy(cutils_refcount *ref)
{
    ++*CUTILS_CONTAINER_OF(ref, cframe_test_object, ref)->destroyed;
}

// `destroyed` is borrowed and not reset: it must outlive the object, and several objects can share
// one counter.
void cframe_test_object_init(cframe_test_object *object, int *destroyed)
{
    cutils_refcount_init(&object->ref, cframe_test_object_destroy);
    object->destroyed = destroyed;
}

/* The frame module's part on top of command marshalling's test context. */
static bool cframe_test_add(cctx_context *c, uint32_t flags, bool with_frame)
{
    c->flags = flags;
    c->default_executor = cmar_gl_executor_create(c, cmar_gl_executor, nullptr);
    if (!c->default_executor)
        return false;
    if (!with_frame)
        return true;
    /* The drawn clears and loads compile their programs. */
    if (!cpom_init(c))
        return false;
    if (cframe_cctx_init(c))
        return true;
    // Only cpom_init is undone here. The executor stays in c->default_executor on failure, and the
    // caller disposes of the context as a whole.
    cpom_term(c);
    return false;
}

void cframe_test::SetUp()
{
    cmar_test::SetUp();
    ASSERT_TRUE(cframe_test_add(ctx, 3, true));
}

void cframe_test::TearDown()
{
    // The test framework runs TearDown even after a failed SetUp, so there may be no context. The
    // frame row goes before cpom, the reverse of cframe_test_add.
    if (ctx) {
        cframe_cctx_term(ctx);
        cpom_term(ctx);
    }
    // The mode belongs to the simulator and not to the context, so one set by a test would carry
    // over into the next.
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    cmar_test::TearDown();
}

cctx_context *cframe_test::make_frame_context(uint32_t flags, bool with_frame)
{
    cctx_context *c = make_context();
    // A failed cframe_test_add has already taken back its module rows, which leaves only the plain
    // context to destroy.
    if (c && !cframe_test_add(c, flags, with_frame)) {
        destroy_context(c);
        c = nullptr;
    }
    return c;
}

// `with_frame` must be what make_frame_context was given, or rows would be ended that were never
// set up.
void cframe_test::destroy_frame_context(cctx_context *c, bool with_frame)
{
    if (with_frame) {
        cframe_cctx_term(c);
        cpom_term(c);
    }
    destroy_context(c);
}

cframe_test_books cframe_test_books_of(cctx_context *ctx)
{
    cframe_test_books b = {};
    /* Blocks freed by the back-end thread (retired commands and events, the
     * frames' completion work) wait in its caches, those freed here in this
     * thread's: both count as in use until given back. */
    EXPECT_EQ(cmar_context_flush_caches(ctx), CMAR_OK);
    // The order matters: blocks leave the threads' caches first, and only then can the base
    // allocator give back the memory they occupied. UINT64_MAX sets no limit on how much it
    // returns.
    cmem_flush_thread_caches();
    cmem_base_give_back(&ctx->mem.base_alloc, UINT64_MAX);
    for (uint32_t ch = 0; ch < CMEM_CHANNEL_COUNT; ++ch)
        b.channels[ch] = cmem_test_channel_bytes(ctx, ch);
    b.live_allocations = zuno_sim_get_mem_stats().live_allocations;
    return b;
}

void cframe_manager_test::SetUp()
{
    cframe_test::SetUp();
    // These two report success as non-zero, unlike the manager calls, where 0 is success.
    ASSERT_NE(cobj_module_init(ctx), 0);
    ASSERT_NE(cctxp_copy_queue_init_steps(ctx), 0);
}

void cframe_manager_test::TearDown()
{
    zuno_sim_release_all(ctx->base.fd);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    cctxp_copy_queue_term_steps(ctx);
    cobj_module_term(ctx);
    cframe_test::TearDown();
}

cobj_surface_template *cframe_manager_test::make_template(uint32_t width, uint32_t height, uint64_t format)
{
    return cobj_surface_template_create(ctx, 0xf, width, height, 1, format, 0);
}

void cframe_with_manager_test::SetUp()
{
    cframe_manager_test::SetUp();
    m = cframe_manager_new(ctx, 0, 1);
    ASSERT_NE(m, nullptr);
}

void cframe_with_manager_test::TearDown()
{
    // The manager goes first because its slots hold references of their own. The list's references
    // follow, while the surface module is still up.
    cframe_manager_delete(m);
    for (cobj_surface_template *t : templates)
        cobj_surface_template_release(t);
    cframe_manager_test::TearDown();
}

// The reference belongs to `templates`, so a test must not release the result. A null is reported
// but not listed, as TearDown releases each entry.
cobj_surface_template *cframe_with_manager_test::kept_template(uint32_t width, uint32_t height, uint64_t format)
{
    cobj_surface_template *t = make_template(width, height, format);
    EXPECT_NE(t, nullptr);
    if (t)
        templates.push_back(t);
    return t;
}

void cframe_pass_test::attach_colour(uint32_t layers, uint32_t width, uint32_t height, cdeps_tracker *const *trackers)
{
    std::vector<cobj_surface_template *> layer_templates;
    for (uint32_t l = 0; l < layers; ++l)
        layer_templates.push_back(kept_template(width, height, cframe_test_rgba8));
    ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, layer_templates.data(), trackers, nullptr, layers,
                                            0),
              0);
    cframe_manager_add_full_render_area(m);
}

void cframe_pass_test::write_colour()
{
    cframe_attachment_slot &slot = m->attachments.slots[0];
    for (uint32_t l = 0; l < slot.layer_count; ++l) {
        // The slot owns a reference to its write instance, so the old one is released before the
        // pointer is overwritten.
        cobj_surface_instance_release(slot.layers[l].write_instance);
        slot.layers[l].write_instance = cobj_surface_template_get_instance(slot.layers[l].tmpl);
        // Each layer has CFRAME_LAYER_ENTRIES records in a row, and number 2 is colour 0's: layer
        // 1's is at CFRAME_LAYER_ENTRIES + 2.
        m->layer_entries.entries[l * CFRAME_LAYER_ENTRIES + 2].changed_outside = 0;
    }
    cframe_attachments_mark_written(&m->attachments, cframe_colour_bits(0));
}

std::vector<base_jd_atom> cframe_pass_test::fragment_atoms()
{
    std::vector<base_jd_atom> out;
    cmar_test_atoms &r = cmar_test_recorded();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The mask includes the soft-job bit, so a soft job is left out even with the fragment bit
    // set, as is an atom without a chain. Copies are returned, to be read without the lock.
    for (const base_jd_atom &a : r.atoms)
        if ((a.core_req & (BASE_JD_REQ_SOFT_JOB | CFRAME_REQ_FRAGMENT)) == CFRAME_REQ_FRAGMENT && a.jc)
            out.push_back(a);
    return out;
}

std::vector<uint8_t *> cframe_pass_test::jobs_of(uint64_t head)
{
    std::vector<uint8_t *> jobs;
    // Job addresses are used directly as CPU pointers. A head of 0 gives an empty list, and the
    // limit of 1000 ends the walk if a chain loops.
    for (uint64_t at = head; at && jobs.size() < 1000; at = reinterpret_cast<cframe_job_header *>((uintptr_t)at)->next)
        jobs.push_back(reinterpret_cast<uint8_t *>((uintptr_t)at));
    return jobs;
}

void cframe_pass_test::wait_pass()
{
    // The flush comes first, because the pass event cannot complete while its commands are still
    // queued.
    ASSERT_EQ(cframe_frame_flush_queue(m->frame), 0);
    ASSERT_NE(m->pass_event, nullptr);
    EXPECT_EQ(cmar_event_wait(m->pass_event), 0);
}
