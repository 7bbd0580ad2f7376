/* What the frame module's tests share: command marshalling's test context
 * (base context over the simulated device, memory, command marshalling)
 * with the GPU job executor as default executor and the frame module's own
 * rows. */
#ifndef ZUNO_CFRAME_TEST_UTIL_H
#define ZUNO_CFRAME_TEST_UTIL_H

#include "cframe/src/zuno_cframe_priv.h"
#include "cmar/tests/cmar_test_util.h"
#include "memory/tests/cmem_test_util.h"

#include <vector>

/* A reference-counted test object that counts its destruction. */
struct cframe_test_object {
    cutils_refcount ref;
    int *destroyed;
};
void cframe_test_object_init(cframe_test_object *object, int *destroyed);

class cframe_test : public cmar_test {
public:
    void SetUp() override;
    void TearDown() override;
    /* A further context with `flags`; the frame rows only with
     * `with_frame`. Null on failure. */
    cctx_context *make_frame_context(uint32_t flags, bool with_frame);
    void destroy_frame_context(cctx_context *c, bool with_frame);
};

/* What the context's memory books say: the bytes of every channel (with the
 * base allocator's spare memory given back) and the simulator's live
 * allocations. Equal books: nothing was left behind. */
struct cframe_test_books {
    int64_t channels[CMEM_CHANNEL_COUNT];
    uint64_t live_allocations;
    bool operator==(const cframe_test_books &o) const
    {
        return memcmp(channels, o.channels, sizeof(channels)) == 0 && live_allocations == o.live_allocations;
    }
};
cframe_test_books cframe_test_books_of(cctx_context *ctx);

/* The frame fixture with the surface module's row, for frame managers and
 * their attachments. */
class cframe_manager_test : public cframe_test {
public:
    void SetUp() override;
    void TearDown() override;
    /* A 2D template of `format` (0x2000...: native words) for attachments. */
    cobj_surface_template *make_template(uint32_t width, uint32_t height, uint64_t format);
};

/* With a frame manager (one tiler-heap slot) and the templates a test makes
 * for it, released with the fixture. */
class cframe_with_manager_test : public cframe_manager_test {
public:
    cframe_manager *m = nullptr;
    std::vector<cobj_surface_template *> templates;
    void SetUp() override;
    void TearDown() override;
    cobj_surface_template *kept_template(uint32_t width, uint32_t height, uint64_t format);
};

/* A manager with colour attachment 0 for render passes. Atoms the frame
 * submits are recorded (cmar_test_recorded) and their chains checked by the
 * simulator. */
class cframe_pass_test : public cframe_with_manager_test {
public:
    /* Ends the frame's batch and waits until it is done. */
    void end_batch()
    {
        cmar_event *done = cframe_frame_get_done_event(m->frame);
        ASSERT_NE(done, nullptr);
        cmar_event_retain(done);
        cframe_frame_end(m->frame);
        EXPECT_EQ(cmar_event_wait(done), 0);
        cmar_event_release(done);
    }
    /* `layers` layers of width x height RGBA8 (linear) as colour 0, the
     * whole framebuffer as render area. */
    void attach_colour(uint32_t layers, uint32_t width, uint32_t height, cdeps_tracker *const *trackers = nullptr);
    /* Stands in for the frame start's attachment refresh: every layer of
     * colour 0 writes its template's current instance, counts as written
     * and as unchanged outside the frame. */
    void write_colour();
    /* The fragment chains submitted so far (atoms of requirement bit 0),
     * oldest first: their heads. */
    std::vector<base_jd_atom> fragment_atoms();
    /* The jobs of a chain from its head. */
    static std::vector<uint8_t *> jobs_of(uint64_t head);
    /* Flushes the frame's queue and waits for the manager's last pass. */
    void wait_pass();
};

/* A native RGBA8 word in the linear layout. */
static const uint64_t cframe_test_rgba8 = 0x200010BB000ull;

#endif
