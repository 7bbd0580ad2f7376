/* Surface objects on the simulated device: the module's heaps, templates and
 * their instances, versions and attributes, mappings, buffers, CRC buffers
 * and plane descriptors. */
#include <string.h>

#include <vector>

#include "surface/tests/surface_test_context.h"
#include "surface/src/zuno_surface_priv.h"
#include "surface/tests/surface_test_util.h"

using surface_test::native;

namespace {

// Drives surface templates, their instances, mappings, views and buffers through the simulated
// device. A template holds one reference on its current instance; getting or renewing an instance
// gives the caller another, which the test must release. The tests follow this with refs() and
// with channel_bytes(), which shows the memory charged to a channel and must fall back to 0 once
// the holders are gone. Mappings are unmapped before the instance they belong to is released. The
// four suite names are aliases of one fixture, which supplies ctx.
enum { SIM_SYNC = 15 };

const uint32_t kKey = 0xf;          /* CPU and GPU read/write */
const uint32_t kCachedKey = 0x100f; /* the same, CPU-cached */
const cobj_pixel_format kRgba8 = native(187, 0, COBJ_LAYOUT_LINEAR);

// Keeps what the release callback was given, so that a test can look at it after the template is
// gone.
struct release_log {
    int calls = 0;
    uint32_t plane_count = 0;
    uint64_t first_size = 0;
    bool had_crc = false;
};

// user must point to a release_log that outlives the template, and planes must hold at least one
// entry, as planes[0] is read without a check.
void log_release(uint32_t plane_count, const cobj_surface_plane *planes, const cobj_crc_buffer *crc, void *user)
{
    release_log *log = static_cast<release_log *>(user);
    ++log->calls;
    log->plane_count = plane_count;
    log->first_size = planes[0].size;
    log->had_crc = crc != nullptr;
}

} // namespace

using SurfaceModule = SurfaceContext;
using SurfaceTemplate = SurfaceContext;
using SurfaceMapping = SurfaceContext;
using SurfaceBuffer = SurfaceContext;

TEST_F(SurfaceModule, heaps_are_made_once_per_key_with_the_key_bits)
{
    cmem_hmem_heap *a = nullptr, *b = nullptr, *again = nullptr;
    ASSERT_EQ(cobj_get_heap(&a, ctx, 0xf), 0);
    ASSERT_EQ(cobj_get_heap(&b, ctx, 0x200f), 0);
    ASSERT_EQ(cobj_get_heap(&again, ctx, 0xf), 0);
    // Asking again with the same key returns the same heap. 0x200f differs from 0xf in bit 13
    // alone and still gets a heap of its own.
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);
    /* Channel 18 with the key's own bits. */
    EXPECT_EQ(cmem_flags_channel(a->core.flags), 18u);
    EXPECT_EQ(a->core.flags & 0xfffu, 0xfu);
    // A small allocation shows that the second heap can be used, not merely that its pointer
    // differs.
    cmem_hmem_handle h;
    ASSERT_EQ(cmem_hmem_alloc(b, &h, 100, 0), 0);
    cmem_hmem_free(&h);
}

TEST_F(SurfaceModule, init_failure_at_each_step_unwinds)
{
    // Each pass needs an init from scratch, so the module is taken down first.
    cobj_module_term(ctx);
    for (int step = 1; step <= 3; ++step) {
        const uint64_t live = zuno_sim_get_mem_stats().live_allocations;
        cobjp_fail_module_step = step;
        // cobj_module_init returns 0 on failure and nonzero on success, the opposite of calls such
        // as cobj_get_heap, where 0 means success.
        EXPECT_EQ(cobj_module_init(ctx), 0) << step;
        // The hook resets itself once it has fired, which shows that the chosen step was really
        // reached.
        EXPECT_EQ(cobjp_fail_module_step, 0) << step;
        EXPECT_EQ(channel_bytes(17), 0) << step;
        // Whatever the steps before the failing one had allocated must be given back, so the count
        // of live allocations returns to its value before the call.
        EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, live) << step;
    }
    // With the hook spent, init must succeed; this also leaves the module up again after the term
    // at the start.
    ASSERT_NE(cobj_module_init(ctx), 0);
}

TEST_F(SurfaceModule, term_unwinds_and_init_runs_again)
{
    cmem_hmem_heap *heap = nullptr;
    ASSERT_EQ(cobj_get_heap(&heap, ctx, kKey), 0);
    // Making a heap and a template first gives the module something to take down. The template is
    // released before the term.
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 32, 32, 1, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    cobj_surface_template_release(t);
    cobj_module_term(ctx);
    ASSERT_NE(cobj_module_init(ctx), 0);
}

TEST_F(SurfaceTemplate, create_lays_out_charges_and_aligns)
{
    struct create_case { uint32_t w, h; bool page; };
    // The cases lie around the page threshold. 8 x 8 texels of 4 bytes are 256 bytes and stay
    // below it, 32 x 32 are exactly 4096, and 100 x 17 are at least 6800. From 4096 bytes on, the
    // instance is aligned to a page, an align_log2 of 12.
    const create_case cases[] = { { 8, 8, false }, { 32, 32, true }, { 100, 17, true } };
    for (const create_case &c : cases) {
        SCOPED_TRACE(c.w);
        cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, c.w, c.h, 1, kRgba8, 0);
        ASSERT_NE(t, nullptr);
        cobj_surface_instance *inst = t->current;
        const uint64_t size = inst->planes[0].size;
        EXPECT_GE(size, (uint64_t)c.w * c.h * 4);
        EXPECT_EQ(inst->align_log2 == 12, c.page);
        EXPECT_EQ(size >= 4096, c.page);
        if (c.page) {
            EXPECT_EQ(inst->planes[0].memory.gpu_va % 4096, 0u);
        }
        EXPECT_EQ(inst->generation, 1u);
        EXPECT_EQ(inst->mapped_planes, 1u);
        EXPECT_EQ(inst->current, 1);
        // The plane size is charged to channel 8 in full, padding included, and the charge is gone
        // after the last release.
        EXPECT_EQ(channel_bytes(8), (int64_t)size);
        EXPECT_EQ(cobj_surface_template_get_width(t), c.w);
        EXPECT_EQ(cobj_surface_template_get_height(t), c.h);
        EXPECT_EQ(cobj_surface_template_get_depth(t), 1u);
        EXPECT_EQ(cobj_surface_template_get_format(t), kRgba8);
        cobj_surface_template_release(t);
        EXPECT_EQ(channel_bytes(8), 0);
    }
}

TEST_F(SurfaceTemplate, plane_offsets_follow_the_plane_alignment)
{
    /* id 47: 10-bit 4:2:0 in two planes; the second starts after the first,
     * rounded to its plane alignment. */
    const cobj_pixel_format f = native(47, 0, COBJ_LAYOUT_LINEAR);
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 64, 32, 1, f, 0);
    ASSERT_NE(t, nullptr);
    const cobj_surface_instance *inst = t->current;
    EXPECT_EQ(inst->planes[0].offset, 0u);
    EXPECT_GT(inst->planes[1].offset, 0u);
    // Both planes share one memory record and carry the same size; what tells them apart is their
    // offset.
    EXPECT_EQ(inst->planes[1].memory.record, inst->planes[0].memory.record);
    EXPECT_EQ(inst->planes[1].size, inst->planes[0].size);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceTemplate, compressed_framebuffer_header_plane_starts_zeroed)
{
    const cobj_pixel_format f = native(187, 0, COBJ_LAYOUT_CFB);
    /* Key bit 16 (protected): not touched by the CPU at creation. */
    for (uint32_t key : { kKey, 0x1000fu }) {
        cobj_surface_template *t = cobj_surface_template_create(ctx, key, 64, 64, 1, f, 0);
        ASSERT_NE(t, nullptr);
        cobj_surface_stamp s;
        cobj_surface_instance_get_version(t->current, &s);
        // Clearing the header at creation counts as a write, which takes the counter to 1 and
        // marks the attributes. With the protected key no clear happens, so counter and flags stay
        // 0.
        EXPECT_EQ(s.counter, key == kKey ? 1u : 0u);
        EXPECT_EQ(t->current->attr_flags, key == kKey ? COBJ_ATTR_ALL_MARKED : 0u);
        /* Renewals clear it whatever the memory. */
        cobj_surface_instance *next = nullptr;
        // A renewed instance gets generation 2 and a counter of 1, because its clear is counted as
        // well. The reference handed out in next is the test's to release.
        ASSERT_EQ(cobj_surface_template_next_instance(t, &next), 0);
        cobj_surface_instance_get_version(next, &s);
        EXPECT_EQ(s.generation, 2u);
        EXPECT_EQ(s.counter, 1u);
        EXPECT_EQ(next->attr_flags, COBJ_ATTR_ALL_MARKED);
        cobj_image_desc d;
        cobj_surface_mapping *m = nullptr;
        ASSERT_EQ(cobj_surface_instance_map_whole_plane(next, 0, &d, &m), 0);
        std::vector<uint8_t> zero(m->mapping.length, 0);
        // The whole mapping is compared, not only the header, so it has to read as zeros to its
        // last byte.
        EXPECT_EQ(memcmp(m->mapping.cpu, zero.data(), zero.size()), 0);
        cobj_surface_unmap(m);
        cobj_surface_instance_release(next);
        cobj_surface_template_release(t);
    }
}

TEST_F(SurfaceTemplate, renewal_versions_and_counter_wrap)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 16, 16, 1, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    // The extra reference keeps the first instance alive after the renewal below takes the
    // template's own reference away.
    cobj_surface_instance *first = cobj_surface_template_get_instance(t);
    cobj_surface_stamp o, n;
    // A bump hands back the stamp before and after it. The generation stays, and the counter goes
    // from 0 to 1, then from 1 to 2.
    cobj_surface_instance_bump_version(first, &o, &n);
    EXPECT_EQ(o.generation, 1u); EXPECT_EQ(o.counter, 0u); EXPECT_EQ(n.counter, 1u);
    cobj_surface_instance_bump_version(first, &o, &n);
    EXPECT_EQ(o.counter, 1u); EXPECT_EQ(n.counter, 2u);

    cobj_surface_instance *second = nullptr;
    ASSERT_EQ(cobj_surface_template_next_instance(t, &second), 0);
    EXPECT_EQ(second->generation, 2u);
    EXPECT_EQ(first->current, 0);
    EXPECT_EQ(second->current, 1);
    // One reference is the template's and one the caller's.
    EXPECT_EQ(refs(second), 2u);
    cobj_surface_instance_bump_version(second, &o, &n);
    EXPECT_EQ(o.generation, 2u); EXPECT_EQ(o.counter, 0u); EXPECT_EQ(n.counter, 1u);
    /* A stamp of the first instance never equals one of its successor. */
    cobj_surface_stamp s1 = { 1, 1 };
    // Both stamps have counter 1 and differ only in generation, so a comparison of counters alone
    // would take them for equal.
    EXPECT_FALSE(cobj_surface_stamp_equal(&s1, &n));
    EXPECT_TRUE(cobj_surface_stamp_equal(&n, &n));
    EXPECT_EQ(second->format, first->format);
    EXPECT_EQ(second->planes[0].size, first->planes[0].size);
    // The first instance still holds its memory, so the second must have its own; that is also why
    // the channel below shows twice the size.
    EXPECT_NE(second->planes[0].memory.gpu_va, first->planes[0].memory.gpu_va);
    /* The old instance lives on by its holder's reference. */
    EXPECT_EQ(refs(first), 1u);
    EXPECT_EQ(channel_bytes(8), (int64_t)(2 * first->planes[0].size));
    cobj_surface_instance_release(first);

    // At the highest value the next generation would wrap to 0. That value is skipped and 1 is
    // used, as 0 is the generation carried by unversioned external and wrapped instances.
    t->counter = UINT32_MAX;
    cobj_surface_instance *wrapped = nullptr;
    ASSERT_EQ(cobj_surface_template_next_instance(t, &wrapped), 0);
    EXPECT_EQ(wrapped->generation, 1u);
    cobj_surface_instance_release(wrapped);
    cobj_surface_instance_release(second);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceTemplate, a_renewal_undone_gives_the_old_instance_back_only_while_the_new_one_is_current)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 16, 16, 1, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(cobj_surface_template_enable_locking(t), 0);
    cobj_surface_instance *first = cobj_surface_template_get_instance(t);
    // The charge of a single instance, kept for comparison after the renewal has been undone.
    const int64_t one = channel_bytes(8);
    cobj_surface_instance *second = nullptr;
    ASSERT_EQ(cobj_surface_template_next_instance(t, &second), 0);
    // A return of 1 means that the undo took place: second was still current, so the template
    // takes first back with a new reference and drops the one it had on second.
    EXPECT_EQ(cobj_surface_template_restore_instance(t, first, second), 1);
    EXPECT_EQ(t->current, first);
    EXPECT_EQ(first->current, 1);
    EXPECT_EQ(second->current, 0);
    EXPECT_EQ(refs(first), 2u) << "the template's and the holder's";
    EXPECT_EQ(refs(second), 1u) << "the template let it go";
    cobj_surface_instance_release(second);
    EXPECT_EQ(channel_bytes(8), one) << "the undone instance's memory is back";

    /* Once the template has moved on, an undo changes nothing. */
    ASSERT_EQ(cobj_surface_template_next_instance(t, &second), 0);
    cobj_surface_instance *third = nullptr;
    // The third instance replaces the second, so the template no longer points at the instance
    // whose renewal is to be undone.
    ASSERT_EQ(cobj_surface_template_next_instance(t, &third), 0);
    // A return of 0 means that nothing was touched: third stays current with the references of
    // template and caller, and first keeps only its holder's.
    EXPECT_EQ(cobj_surface_template_restore_instance(t, first, second), 0);
    EXPECT_EQ(t->current, third);
    EXPECT_EQ(third->current, 1);
    EXPECT_EQ(first->current, 0);
    EXPECT_EQ(refs(first), 1u);
    EXPECT_EQ(refs(third), 2u);
    cobj_surface_instance_release(second);
    cobj_surface_instance_release(third);
    cobj_surface_instance_release(first);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceTemplate, swap_trades_references)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 16, 16, 1, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(cobj_surface_template_enable_locking(t), 0);
    // Enabling the lock a second time must succeed as well.
    ASSERT_EQ(cobj_surface_template_enable_locking(t), 0);
    cobj_surface_instance *cur = t->current;
    cobj_surface_instance *held = cobj_surface_template_get_instance(t);
    EXPECT_EQ(refs(cur), 2u);
    /* The same instance: nothing changes. */
    EXPECT_EQ(cobj_surface_template_swap_instance(t, held), cur);
    EXPECT_EQ(refs(cur), 2u);
    /* Null: one reference on the current one. */
    EXPECT_EQ(cobj_surface_template_swap_instance(t, nullptr), cur);
    EXPECT_EQ(refs(cur), 3u);
    cobj_surface_instance_release(cur);
    /* A stale one is dropped for the current one. */
    ASSERT_EQ(cobj_surface_template_next_instance(t, nullptr), 0);
    cobj_surface_instance *fresh = t->current;
    // After the renewal, held was the last reference on the old instance, and the swap consumes
    // it. The old instance must not be used after this line; the caller now holds fresh instead,
    // for a count of 2.
    EXPECT_EQ(cobj_surface_template_swap_instance(t, held), fresh);
    EXPECT_EQ(refs(fresh), 2u);
    cobj_surface_instance_release(fresh);
    cobj_surface_template_set_flag(t);
    EXPECT_EQ(cobj_surface_template_get_flag(t), 1);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceTemplate, external_memory_is_handed_back_at_the_last_release)
{
    cmem_hmem_heap *heap = nullptr;
    ASSERT_EQ(cobj_get_heap(&heap, ctx, kKey), 0);
    cobj_surface_plane planes[1] = {};
    // The test allocates this memory itself, and the templates below only refer to it. 16 rows of
    // 256 bytes, 64 texels each, fill the 4096 bytes exactly.
    ASSERT_EQ(cmem_hmem_alloc(heap, &planes[0].memory, 4096, 12), 0);
    planes[0].size = 4096;
    planes[0].row_stride = 256;
    release_log log;
    for (int unversioned : { 0, 1 }) {
        cobj_surface_template *t = cobj_surface_template_create_external(ctx, 64, 16, 1, kRgba8, 0, unversioned, planes,
                                                                         nullptr, log_release, &log);
        ASSERT_NE(t, nullptr);
        cobj_surface_instance *inst = t->current;
        EXPECT_EQ(inst->external, 1);
        EXPECT_EQ(inst->mapped_planes, 1u);
        // An unversioned instance keeps generation 0 and counter 0 even across a bump, and starts
        // with all attributes marked. A versioned one starts at generation 1 and counts as usual.
        EXPECT_EQ(inst->generation, unversioned ? 0u : 1u);
        EXPECT_EQ(inst->attr_flags, unversioned ? COBJ_ATTR_ALL_MARKED : 0u);
        cobj_surface_stamp o, n;
        cobj_surface_instance_bump_version(inst, &o, &n);
        EXPECT_EQ(n.generation, unversioned ? 0u : 1u);
        EXPECT_EQ(n.counter, unversioned ? 0u : 1u);
        // External memory can be neither renewed nor given a CRC buffer; both requests return 3.
        EXPECT_EQ(cobj_surface_template_next_instance(t, nullptr), 3);
        cobj_crc_buffer crc;
        EXPECT_EQ(cobj_surface_instance_get_crc_buffer(inst, &crc), 3);
        uint64_t addr[2] = {};
        EXPECT_EQ(cobj_surface_instance_get_plane_addresses(inst, addr, 2), 1u);
        EXPECT_EQ(addr[0], planes[0].memory.gpu_va);
        cobj_surface_template_release(t);
    }
    // One call for each of the two templates, made when its last reference went.
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(log.plane_count, 1u);
    EXPECT_EQ(log.first_size, 4096u);
    EXPECT_FALSE(log.had_crc);
    // The callback only records, so the memory is freed here, after both templates have let go of
    // it.
    cmem_hmem_free(&planes[0].memory);
}

TEST_F(SurfaceTemplate, access_attributes)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 16, 16, 1, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    cobj_surface_instance *inst = t->current;
    const uint32_t values[4] = { 11, 22, 33, 44 };
    // An empty mask asks about no attribute and always matches. Mask 1 fails because attribute 0
    // has no known value yet.
    EXPECT_EQ(cobj_surface_instance_match_attributes(inst, 0, values), 1);
    EXPECT_EQ(cobj_surface_instance_match_attributes(inst, 1, values), 0);
    /* Store attributes 0 and 1, mark 0-2. */
    cobj_access_attributes rec = { 1, 0x7, 0x7, 0x3, 0, { 11, 22, 99, 99 } };
    cobj_surface_instance_begin_access(inst, &rec, nullptr, nullptr);
    // The low four bits tell which attributes are known and the high four which are marked: 3 for
    // attributes 0 and 1, and 7 for 0 to 2.
    EXPECT_EQ(inst->attr_flags, 0x73u);
    EXPECT_EQ(inst->needs_sync, 1);
    EXPECT_EQ(cobj_surface_instance_match_attributes(inst, 3, values), 1);
    // Mask 7 includes attribute 2, which was marked but not stored, so the match fails although 0
    // and 1 agree.
    EXPECT_EQ(cobj_surface_instance_match_attributes(inst, 7, values), 0);
    /* Change mask 0 leaves attributes and flags. */
    cobj_access_attributes none = { 0, 0, 15, 15, 0, { 1, 2, 3, 4 } };
    cobj_surface_stamp o, n;
    cobj_surface_instance_begin_access(inst, &none, &o, &n);
    // The access still counts as a new version, even though it changes no attribute.
    EXPECT_EQ(n.counter, o.counter + 1);
    EXPECT_EQ(inst->attr_flags, 0x73u);
    EXPECT_EQ(inst->attributes[0], 11u);
    /* Changing only attribute 1 keeps attribute 0 known. */
    cobj_access_attributes one = { 0, 0x2, 0x0, 0x0, 0, { 0, 0, 0, 0 } };
    cobj_surface_instance_begin_access(inst, &one, nullptr, nullptr);
    // Bit 1 is cleared in both halves, as the change mask names attribute 1 and the other masks
    // are empty: 0x73 becomes 0x51.
    EXPECT_EQ(inst->attr_flags, 0x51u);
    /* The default access: all marked, none known, needs-sync cleared. */
    cobj_surface_instance_begin_access(inst, nullptr, nullptr, nullptr);
    EXPECT_EQ(inst->attr_flags, COBJ_ATTR_ALL_MARKED);
    EXPECT_EQ(inst->needs_sync, 0);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceTemplate, instance_copy_moves_contents_and_attributes)
{
    cobj_surface_template *a = cobj_surface_template_create(ctx, kKey, 16, 16, 1, kRgba8, 0);
    cobj_surface_template *b = cobj_surface_template_create(ctx, kKey, 16, 16, 1, kRgba8, 0);
    cobj_surface_template *yuv = cobj_surface_template_create(ctx, kKey, 16, 16, 1, native(47, 0, COBJ_LAYOUT_LINEAR), 0);
    ASSERT_TRUE(a && b && yuv);
    cobj_surface_mapping *m = nullptr;
    ASSERT_EQ(cobj_surface_map(&m, a->current, &a->current->planes[0].memory, UINT64_MAX, UINT64_MAX), 0);
    cobj_surface_mapping_fill(m, 0x5a);
    cobj_surface_unmap(m);
    cobj_access_attributes rec = { 0, 1, 1, 1, 0, { 7, 0, 0, 0 } };
    cobj_surface_instance_begin_access(a->current, &rec, nullptr, nullptr);
    // The flags before the copy are kept, so that the equality below proves the copy changed them
    // and they were not equal from the start.
    const uint32_t before = b->current->attr_flags;
    // The target has another format, and the copy is refused with 3.
    EXPECT_EQ(cobj_surface_instance_copy(a->current, yuv->current), 3);
    EXPECT_EQ(cobj_surface_instance_copy_via_ops(a->current, b->current, nullptr), 0);
    EXPECT_NE(b->current->attr_flags, before);
    // Flags and attribute values travel with the contents, so the target is described exactly as
    // the source is.
    EXPECT_EQ(b->current->attr_flags, a->current->attr_flags);
    EXPECT_EQ(b->current->attributes[0], 7u);
    ASSERT_EQ(cobj_surface_map(&m, b->current, &b->current->planes[0].memory, UINT64_MAX, UINT64_MAX), 0);
    // The last byte of the mapping is checked, which a copy that stops early would leave without
    // the fill value.
    EXPECT_EQ(static_cast<uint8_t *>(m->mapping.cpu)[m->mapping.length - 1], 0x5a);
    cobj_surface_unmap(m);
    cobj_surface_template_release(a);
    cobj_surface_template_release(b);
    cobj_surface_template_release(yuv);
}

TEST_F(SurfaceTemplate, crc_buffer_made_once_and_addressed)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 100, 40, 2, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    cobj_surface_instance *inst = t->current;
    cobj_crc_buffer crc, again;
    ASSERT_EQ(cobj_surface_instance_get_crc_buffer(inst, &crc), 0);
    EXPECT_EQ(crc.row_bytes, 7u * 8);         /* ceil(100 / 16) entries */
    EXPECT_EQ(crc.layer_bytes, 3u * 7 * 8);   /* ceil(40 / 16) rows */
    // One 8-byte entry stands for a block of 16 x 16 texels: 7 entries by 3 rows by 2 layers make
    // 336 bytes.
    EXPECT_EQ(crc.size, 2u * 3 * 7 * 8);
    EXPECT_EQ(channel_bytes(10), (int64_t)crc.size);
    // The second request finds the buffer already there and returns the same memory rather than
    // charging another.
    ASSERT_EQ(cobj_surface_instance_get_crc_buffer(inst, &again), 0);
    EXPECT_EQ(again.memory.gpu_va, crc.memory.gpu_va);
    EXPECT_EQ(inst->mapped_planes, 2u);
    uint64_t addr[3] = {};
    // The surface plane comes first and the CRC buffer after it. The return value is the number
    // written, which the given capacity limits; with a capacity of 0 it is 0.
    EXPECT_EQ(cobj_surface_instance_write_addresses(inst, addr, 3), 2u);
    EXPECT_EQ(addr[0], inst->planes[0].memory.gpu_va);
    EXPECT_EQ(addr[1], crc.memory.gpu_va);
    EXPECT_EQ(cobj_surface_instance_write_addresses(inst, addr, 0), 0u);
    cobj_surface_template_release(t);
    // The CRC buffer belongs to the instance and goes with it; the test never frees it.
    EXPECT_EQ(channel_bytes(10), 0);
}

/* Separate layers seen as one range: layer i at base + i * stride, each
 * instance kept; layers that cannot share a range are refused. */
TEST_F(SurfaceTemplate, layered_view_over_separate_layers)
{
    cobj_surface_template *t[3];
    for (cobj_surface_template *&each : t) {
        each = cobj_surface_template_create(ctx, kKey, 40, 30, 1, kRgba8, 0);
        ASSERT_NE(each, nullptr);
    }
    cobj_surface_instance *layers[3] = { t[0]->current, t[1]->current, t[2]->current };
    cobj_surface_layered_view *view = nullptr;
    ASSERT_EQ(cobj_surface_view_init_layered(&view, layers, 3), 0);
    EXPECT_EQ(view->view.layer_count, 3u);
    // The texels alone take 4800 bytes, more than one 4096-byte page, so the stride becomes two
    // pages.
    EXPECT_EQ(view->view.layer_stride, 8192) << "40 x 30 texels of 4 bytes, whole pages";
    EXPECT_EQ(view->view.base_address, view->set->alias.gpu_va + layers[0]->planes[0].offset);
    EXPECT_EQ(view->view.instance, layers[0]);
    EXPECT_EQ(refs(layers[0]), 3u) << "the template, the alias set and the view";
    EXPECT_EQ(refs(layers[2]), 2u);
    // The layer comes back with a reference of its own, released below. Index 3 is past the last
    // of three layers and gives null.
    cobj_surface_instance *got = cobj_surface_view_get_layer_surface(view, 2);
    EXPECT_EQ(got, layers[2]);
    cobj_surface_instance_release(got);
    EXPECT_EQ(cobj_surface_view_get_layer_surface(view, 3), nullptr);
    uint8_t d[32];
    cobj_layered_view_fill_plane_descriptor(&view->view, d, COBJ_ALL_LAYERS);
    uint32_t u32;
    memcpy(&u32, d + 12, 4);
    // Bytes 12 to 15 hold the size of all layers together, and bytes 28 to 31 the distance between
    // two of them.
    EXPECT_EQ(u32, 3u * 8192u);
    memcpy(&u32, d + 28, 4);
    EXPECT_EQ(u32, 8192u);
    cobj_surface_layered_view_release(view);
    // Releasing the view also releases its alias set, which leaves the template's reference alone.
    EXPECT_EQ(refs(layers[0]), 1u);

    /* A missing layer, another shape, memory not starting on a page. */
    cobj_surface_template *other = cobj_surface_template_create(ctx, kKey, 40, 31, 1, kRgba8, 0);
    cobj_surface_template *small[2] = { cobj_surface_template_create(ctx, kKey, 4, 4, 1, kRgba8, 0),
                                        cobj_surface_template_create(ctx, kKey, 4, 4, 1, kRgba8, 0) };
    ASSERT_TRUE(other && small[0] && small[1]);
    // The third refusal needs memory that starts inside a page. The test makes sure that at least
    // one of the two small images does, since otherwise that case would prove nothing.
    ASSERT_TRUE(((small[0]->current->planes[0].memory.gpu_va | small[1]->current->planes[0].memory.gpu_va) &
                 0xFFFu) != 0)
        << "two 64-byte images share a page";
    // Each list breaks one condition: a null entry, a layer of 31 rows beside one of 30, and
    // memory off a page boundary.
    cobj_surface_instance *gap[2] = { layers[0], nullptr };
    cobj_surface_instance *mixed[2] = { layers[0], other->current };
    cobj_surface_instance *unaligned[2] = { small[0]->current, small[1]->current };
    for (cobj_surface_instance **list : { gap, mixed, unaligned }) {
        EXPECT_EQ(cobj_surface_view_init_layered(&view, list, 2), 3);
        EXPECT_EQ(view, nullptr);
    }
    EXPECT_EQ(refs(layers[0]), 1u) << "a refusal keeps nothing";
    cobj_surface_template_release(other);
    cobj_surface_template_release(small[0]);
    cobj_surface_template_release(small[1]);
    for (cobj_surface_template *each : t)
        cobj_surface_template_release(each);
}

TEST_F(SurfaceTemplate, wrap_instance_and_alias_set)
{
    cobj_surface_template *a = cobj_surface_template_create(ctx, kKey, 32, 32, 1, kRgba8, 0);
    ASSERT_NE(a, nullptr);
    // The wrapping template shares the instance rather than copying it, taking one more reference,
    // and it cannot be renewed.
    cobj_surface_template *w = cobj_surface_template_wrap_instance(ctx, a->current);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->current, a->current);
    EXPECT_EQ(refs(a->current), 2u);
    EXPECT_EQ(cobj_surface_template_next_instance(w, nullptr), 3);
    // A null entry is allowed in an alias set, unlike in a layered view. Reading it gives null,
    // just as an index past the end does.
    cobj_surface_instance *list[2] = { a->current, nullptr };
    cobj_surface_alias_set *set = nullptr;
    ASSERT_EQ(cobj_surface_alias_set_create(&set, list, 2), 0);
    EXPECT_NE(set->alias.gpu_va, 0u);
    EXPECT_EQ(refs(a->current), 3u);
    cobj_surface_instance *got = cobj_surface_alias_set_get(set, 0);
    EXPECT_EQ(got, a->current);
    cobj_surface_instance_release(got);
    EXPECT_EQ(cobj_surface_alias_set_get(set, 1), nullptr);
    EXPECT_EQ(cobj_surface_alias_set_get(set, 2), nullptr);
    cobj_surface_alias_set_release(set);
    EXPECT_EQ(refs(a->current), 2u);
    cobj_surface_template_release(w);
    cobj_surface_template_release(a);
}

TEST(cobj_extent, level_count_and_byte_span)
{
    // The count is the base-2 logarithm of the largest side, rounded down, plus one: 256 gives 9
    // and 5 gives 3. An extent of zeros has no levels.
    const struct { cobj_extent3 e; uint32_t levels; } cases[] = {
        { { 1, 1, 1 }, 1 }, { { 256, 1, 1 }, 9 }, { { 0, 0, 0 }, 0 }, { { 255, 256, 1 }, 9 }, { { 3, 1, 5 }, 3 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(cobj_extent3_level_count(&c.e), c.levels);
    const cobj_extent3 blocks = { 10, 4, 3 };
    uint64_t start, length;
    // Ten blocks of 32 bits make a 40-byte row. The last row starts 3 * 64 bytes after the first
    // and the last slice 2 * 1024 bytes after the first, 2280 bytes in all.
    cobj_region_byte_span(64, 1024, 32, &blocks, &start, &length);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 40u + 3 * 64 + 2 * 1024);
    cobj_region_byte_span(-64, 1024, 32, &blocks, &start, &length);
    EXPECT_EQ(start, 3u * 64);
    EXPECT_EQ(length, 40u + 2 * 1024);
    const cobj_extent3 a = { 10, 9, 8 }, b = { 4, 4, 4 };
    cobj_extent3 q, r;
    // Division works side by side: 10 by 4 is 2 with 2 left, and 8 by 4 leaves 0. Rounded up, 10
    // and 9 both give 3, while 8 stays at 2.
    cobj_extent3_divmod(&a, &b, &q, &r);
    EXPECT_EQ(q.width, 2u); EXPECT_EQ(r.width, 2u); EXPECT_EQ(r.depth, 0u);
    const cobj_extent3 up = cobj_extent3_div_up(&a, &b);
    EXPECT_EQ(up.width, 3u); EXPECT_EQ(up.height, 3u); EXPECT_EQ(up.depth, 2u);
}

TEST_F(SurfaceMapping, regions_past_the_surface_and_huge_strides_are_refused)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 64, 64, 1, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    // The pointer starts out non-null so that the check below can see the refused call set it to
    // null.
    cobj_surface_mapping *m = reinterpret_cast<cobj_surface_mapping *>(1);
    // Rows 60 to 75 are asked of a surface with 64 rows.
    cobj_region past = { 0, 60, 0, 64, 16, 1 };
    cobj_image_desc d;
    EXPECT_NE(cobj_surface_instance_map_region(t->current, 0, &past, &d, &m), 0);
    EXPECT_EQ(m, nullptr);
    /* An inside box: the description addresses its first texel. */
    cobj_region box = { 3, 5, 0, 10, 4, 1 };
    ASSERT_EQ(cobj_surface_instance_map_region(t->current, 0, &box, &d, &m), 0);
    // The call rewrites the region relative to the mapping, so its origin becomes (0, 0). Applying
    // the old x and y to the returned description would count them twice.
    EXPECT_EQ(box.x, 0u);
    EXPECT_EQ(box.y, 0u);
    EXPECT_EQ(d.element_step_bits, 32);
    EXPECT_EQ(d.row_pitch_bits, t->current->planes[0].row_stride * 8);
    // Only the bytes needed are mapped: three full strides for the first rows, then 10 texels of 4
    // bytes for the last.
    EXPECT_EQ(m->mapping.length, (uint64_t)3 * t->current->planes[0].row_stride + 40);
    EXPECT_EQ(d.address, (uint64_t)(uintptr_t)m->mapping.cpu);
    // Row 5 starts five strides in, and column 3 adds 3 * 4 = 12 bytes.
    EXPECT_EQ(m->mapping.gpu_va, t->current->planes[0].memory.gpu_va + 5 * t->current->planes[0].row_stride + 12);
    cobj_surface_unmap(m);

    /* One block row keeps row pitch 0 in the description. */
    cobj_region row = { 0, 2, 0, 64, 1, 1 };
    ASSERT_EQ(cobj_surface_instance_map_region(t->current, 0, &row, &d, &m), 0);
    EXPECT_EQ(d.row_pitch_bits, 0);
    cobj_surface_unmap(m);

    /* A stride beyond what bits can express: 63, nothing mapped. */
    cobj_surface_plane planes[1] = { t->current->planes[0] };
    // In bits this stride is 0x10000000 * 8 = 2^31, one more than a signed 32-bit pitch can hold.
    planes[0].row_stride = 0x10000000;
    cobj_surface_template *big = cobj_surface_template_create_external(ctx, 4, 4, 1, kRgba8, 0, 0, planes, nullptr,
                                                                       nullptr, nullptr);
    ASSERT_NE(big, nullptr);
    // The box needs two rows, since a single row is described with pitch 0 and would not use the
    // stride at all.
    cobj_region two_rows = { 0, 0, 0, 4, 2, 1 };
    EXPECT_EQ(cobj_surface_instance_map_region(big->current, 0, &two_rows, &d, &m), 63);
    EXPECT_EQ(m, nullptr);
    // The external template refers to the memory of t, so it is released before t.
    cobj_surface_template_release(big);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceMapping, negative_row_stride_maps_the_rows_below)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 64, 64, 1, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    cobj_surface_plane planes[1] = { t->current->planes[0] };
    const int32_t stride = 256;
    planes[0].row_stride = -stride;
    // The offset points at row 0, and each later row lies 256 bytes lower. Row 63 then ends up at
    // offset 0.
    planes[0].offset = 63u * stride; /* row 0 is the last in memory */
    cobj_surface_template *flip =
        cobj_surface_template_create_external(ctx, 64, 64, 1, kRgba8, 0, 0, planes, nullptr, nullptr, nullptr);
    ASSERT_NE(flip, nullptr);
    cobj_region box = { 0, 10, 0, 64, 4, 1 };
    cobj_image_desc d;
    cobj_surface_mapping *m = nullptr;
    ASSERT_EQ(cobj_surface_instance_map_region(flip->current, 0, &box, &d, &m), 0);
    EXPECT_EQ(d.row_pitch_bits, -stride * 8);
    // Four rows of 64 texels of 4 bytes with no gap between them: 3 * 256 + 256 = 1024.
    EXPECT_EQ(m->mapping.length, 4u * stride);
    // The first row of the box is the highest in memory, three strides above the start of the
    // mapping, and the negative pitch leads down from there.
    EXPECT_EQ(d.address, (uint64_t)(uintptr_t)m->mapping.cpu + 3 * stride);
    // Row 10 sits at 53 * 256 = 13568 bytes; the mapping itself starts at row 13, 768 bytes lower.
    EXPECT_EQ(m->mapping.gpu_va + 3 * stride, planes[0].memory.gpu_va + (63 - 10) * stride);
    cobj_surface_unmap(m);
    cobj_surface_template_release(flip);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceMapping, written_mappings_are_cleaned_and_stamped)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kCachedKey, 64, 64, 1, kRgba8, 0);
    ASSERT_NE(t, nullptr);
    cobj_surface_instance *inst = t->current;
    cobj_surface_mapping *m = nullptr;
    ASSERT_EQ(cobj_surface_map(&m, inst, &inst->planes[0].memory, 0, 256), 0);
    uint64_t syncs = zuno_sim_request_count(SIM_SYNC);
    // The cached key is what makes a clean necessary at all, and only after a write.
    cobj_surface_unmap(m); /* never written: no clean */
    EXPECT_EQ(zuno_sim_request_count(SIM_SYNC), syncs);

    cobj_surface_mapping *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(cobj_surface_map(&a, inst, &inst->planes[0].memory, 0, 256), 0);
    ASSERT_EQ(cobj_surface_map(&b, inst, &inst->planes[0].memory, 1024, 256), 0);
    // One byte shorter than the other two, so that a copy into it is refused for its length.
    ASSERT_EQ(cobj_surface_map(&c, inst, &inst->planes[0].memory, 2048, 255), 0);
    memset(a->mapping.cpu, 0x11, 256);
    cobj_surface_stamp before, after;
    cobj_surface_instance_get_version(inst, &before);
    EXPECT_EQ(cobj_surface_mapping_copy(a, c), 3);
    // A refused copy must not mark its target as written, or unmapping would clean it for nothing.
    EXPECT_EQ(c->written, 0u);
    // Copying a mapping onto itself succeeds without counting as a write; the counter below rises
    // by one for all three calls together.
    EXPECT_EQ(cobj_surface_mapping_copy(a, a), 0);
    EXPECT_EQ(cobj_surface_mapping_copy(a, b), 0);
    EXPECT_EQ(b->written, 1u);
    EXPECT_EQ(static_cast<uint8_t *>(b->mapping.cpu)[255], 0x11);
    cobj_surface_instance_get_version(inst, &after);
    EXPECT_EQ(after.counter, before.counter + 1);
    EXPECT_EQ(inst->attr_flags, COBJ_ATTR_ALL_MARKED);
    syncs = zuno_sim_request_count(SIM_SYNC);
    cobj_surface_unmap(b);
    // The mapping that received the copy is marked as written, so unmapping it now does send sync
    // requests.
    EXPECT_GT(zuno_sim_request_count(SIM_SYNC), syncs);
    cobj_surface_unmap(a);
    cobj_surface_unmap(c);
    cobj_surface_unmap(nullptr);
    /* A range outside the block is refused and the record goes back. */
    EXPECT_NE(cobj_surface_map(&m, inst, &inst->planes[0].memory, inst->planes[0].size, 64), 0);
    EXPECT_EQ(m, nullptr);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceMapping, plane_descriptors)
{
    cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, 40, 30, 3, native(187, 0, COBJ_LAYOUT_TILED), 0);
    ASSERT_NE(t, nullptr);
    cobj_surface_instance *inst = t->current;
    uint8_t d[32];
    cobj_surface_instance_fill_plane_descriptor(inst, d, COBJ_ALL_LAYERS);
    uint64_t w0;
    uint32_t u32;
    uint16_t u16;
    // The descriptor is a plain byte array, so its fields are copied out with memcpy rather than
    // read through a cast pointer.
    memcpy(&w0, d, 8);
    // The low six bits of the first word hold a code, and the remaining bits the address. Sharing
    // one word works because the address is a multiple of 64.
    EXPECT_EQ(w0 & 63u, 6u);
    EXPECT_EQ(w0 & ~63ull, inst->planes[0].memory.gpu_va + inst->planes[0].offset);
    memcpy(&u32, d + 8, 4);
    EXPECT_EQ(u32, 1024u); /* one 16 x 16 tile of 4 bytes */
    memcpy(&u32, d + 12, 4);
    EXPECT_EQ(u32, (uint32_t)inst->planes[0].size);
    EXPECT_EQ(d[16], 32);
    // Width, height and layer count are stored minus one: 40 x 30 x 3 becomes 39, 29 and 2.
    memcpy(&u16, d + 18, 2); EXPECT_EQ(u16, 39);
    memcpy(&u16, d + 20, 2); EXPECT_EQ(u16, 29);
    memcpy(&u16, d + 22, 2); EXPECT_EQ(u16, 2);
    memcpy(&u32, d + 24, 4); EXPECT_EQ((int32_t)u32, inst->planes[0].row_stride);
    memcpy(&u32, d + 28, 4); EXPECT_EQ((int32_t)u32, inst->planes[0].layer_stride);
    // Choosing one layer moves the address on by two layer strides and leaves a layer count of
    // one, stored as 0.
    cobj_surface_instance_fill_plane_descriptor(inst, d, 2);
    memcpy(&w0, d, 8);
    EXPECT_EQ(w0 & ~63ull, inst->planes[0].memory.gpu_va + inst->planes[0].offset + 2 * inst->planes[0].layer_stride);
    memcpy(&u16, d + 22, 2); EXPECT_EQ(u16, 0);

    // A view of two layers over an instance that has three: the size field follows the view, two
    // strides for all of its layers and one for a single layer.
    const cobj_layered_view lv = { 2, 0, inst->planes[0].memory.gpu_va, inst->planes[0].layer_stride, inst };
    cobj_layered_view_fill_plane_descriptor(&lv, d, COBJ_ALL_LAYERS);
    memcpy(&u32, d + 12, 4);
    EXPECT_EQ(u32, 2u * inst->planes[0].layer_stride);
    cobj_layered_view_fill_plane_descriptor(&lv, d, 1);
    memcpy(&u32, d + 12, 4);
    EXPECT_EQ(u32, (uint32_t)inst->planes[0].layer_stride);
    cobj_surface_template_release(t);
}

TEST_F(SurfaceBuffer, create_renew_copy_and_wrap)
{
    cobj_surface_template *t = cobj_buffer_template_create(ctx, kKey, 1000, 6);
    ASSERT_NE(t, nullptr);
    cobj_surface_instance *a = cobj_surface_template_get_instance(t);
    EXPECT_EQ(a->kind, COBJ_INSTANCE_BUFFER);
    EXPECT_EQ(a->generation, 1u);
    // The 6 given at creation is an exponent: 2^6 = 64 bytes of alignment.
    EXPECT_EQ(a->planes[0].memory.gpu_va % 64, 0u);
    EXPECT_EQ(channel_bytes(9), 1000);
    uint64_t addr = 0;
    EXPECT_EQ(cobj_surface_instance_write_addresses(a, &addr, 1), 1u);
    EXPECT_EQ(addr, a->planes[0].memory.gpu_va);

    cobj_surface_instance *b = nullptr;
    ASSERT_EQ(cobj_surface_template_next_instance(t, &b), 0);
    EXPECT_EQ(b->generation, 2u);
    // The old buffer is still held through a, so both are charged, 1000 bytes each with no
    // rounding.
    EXPECT_EQ(channel_bytes(9), 2000);

    cobj_surface_mapping *ma = nullptr, *mb = nullptr;
    ASSERT_EQ(cobj_surface_map(&ma, a, &a->planes[0].memory, UINT64_MAX, UINT64_MAX), 0);
    ASSERT_EQ(cobj_surface_map(&mb, b, &b->planes[0].memory, UINT64_MAX, UINT64_MAX), 0);
    memset(ma->mapping.cpu, 1, 1000);
    memset(mb->mapping.cpu, 2, 1000);
    // The range names bytes of the target to leave alone, as an offset and a length: 100 to 149
    // keep the value 2, and copying goes on at 150.
    const cobj_byte_range skip = { 100, 50 };
    ASSERT_EQ(cobj_surface_instance_copy_via_ops(a, b, &skip), 0);
    const uint8_t *p = static_cast<const uint8_t *>(mb->mapping.cpu);
    EXPECT_EQ(p[0], 1); EXPECT_EQ(p[99], 1); EXPECT_EQ(p[100], 2); EXPECT_EQ(p[149], 2); EXPECT_EQ(p[150], 1);
    EXPECT_EQ(p[999], 1);
    cobj_surface_unmap(ma);
    cobj_surface_unmap(mb);

    cobj_surface_plane rec[2] = {};
    // The second argument picks the entry to fill, so rec[1] is written. It refers to the buffer's
    // own memory and full size, with 128 as the plane's offset.
    cobj_buffer_plane_record(b, 1, 64, 0, 128, rec);
    EXPECT_EQ(rec[1].memory.gpu_va, b->planes[0].memory.gpu_va);
    EXPECT_EQ(rec[1].size, 1000u);
    EXPECT_EQ(rec[1].offset, 128u);

    /* Different lengths, and a surface instance: refused. */
    cobj_surface_template *small = cobj_buffer_template_create(ctx, kKey, 999, 0);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(cobj_buffer_copy(a, small->current, nullptr), 3);
    cobj_surface_template *img = cobj_surface_template_create(ctx, kKey, 4, 4, 1, kRgba8, 0);
    EXPECT_EQ(cobj_surface_instance_copy_via_ops(a, img->current, nullptr), 3);

    // The log has to outlive w, because the callback writes into it when w is released.
    struct wrap_log { int calls = 0; uint64_t size = 0; } wl;
    cobj_surface_template *w = nullptr;
    // The wrapper borrows the memory of a. It is therefore unversioned, with generation 0, cannot
    // be renewed, and must be released while a is still held.
    ASSERT_EQ(cobj_buffer_template_wrap(&w, ctx, 1, &a->planes[0],
                                       [](const cobj_surface_plane *mem, void *arg) {
                                           auto *l = static_cast<wrap_log *>(arg);
                                           ++l->calls;
                                           l->size = mem->size;
                                       },
                                       &wl), 0);
    EXPECT_EQ(w->current->generation, 0u);
    EXPECT_EQ(cobj_surface_template_next_instance(w, nullptr), 3);
    cobj_surface_template_release(w);
    // The callback ran once, on the wrapper's last release, and was given the plane record with
    // the size of 1000 bytes.
    EXPECT_EQ(wl.calls, 1);
    EXPECT_EQ(wl.size, 1000u);

    cobj_surface_template_release(img);
    cobj_surface_template_release(small);
    cobj_surface_instance_release(a);
    cobj_surface_instance_release(b);
    cobj_surface_template_release(t);
    // The charge is back at 0 only after the two held instances and both buffer templates have
    // been released.
    EXPECT_EQ(channel_bytes(9), 0);
}
