/* The fragment-job model: hand-written jobs and framebuffer descriptors over
 * linear and tiled RGBA8 targets, checked pixel by pixel against a model of
 * what the job asks for, with guard bytes everywhere else; the jobs the
 * model must not run; and the faults. */
#include <string.h>

#include <algorithm>
#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"
#include "platform/sim/tests/sim_argument_clause.h"
#include "platform/sim/tests/sim_test_util.h"
#include "vulkan/meta/vkp_meta_iface.h"

namespace {

/* Field offsets of the GPU formats, as the tests write them. */
constexpr uint32_t JOB_TYPE = 16, JOB_BOUNDS = 32, JOB_FBD = 40, JOB_MAP = 48, JOB_MAP_STRIDE = 56;
constexpr uint32_t FB_WIDTH = 32, FB_HEIGHT = 34, FB_FORMAT = 44, FB_TILER = 56, FB_PARAMS = 128;
constexpr uint32_t RT_FORMAT = 3, RT_ENABLE = 4, RT_LAYOUT = 5, RT_SWIZZLE = 6, RT_ADDRESS = 32, RT_STRIDE = 40,
                   RT_CLEAR = 48;
constexpr uint8_t GUARD = 0xA5;

template <typename T> void put(std::vector<uint8_t> &b, uint32_t at, T v)
{
    memcpy(b.data() + at, &v, sizeof(v));
}

/* Element number of (x, y) in a 16 x 16 tile: the rows the layout's table
 * lists, and the bit rule for the others. */
uint32_t tile_order(uint32_t x, uint32_t y)
{
    static const uint8_t row0[16] = { 0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85 };
    static const uint8_t row15[16] = { 255, 254, 251, 250, 239, 238, 235, 234,
                                       191, 190, 187, 186, 175, 174, 171, 170 };
    if (y == 0)
        return row0[x];
    if (y == 15)
        return row15[x];
    uint32_t n = 0;
    for (uint32_t k = 0; k < 4; ++k)
        n |= (((x >> k) ^ (y >> k)) & 1u) << (2 * k) | ((y >> k) & 1u) << (2 * k + 1);
    return n;
}

/* Frame-shader slot `slot` of the descriptors at `slots` (laid out in
 * `d` from there): its program descriptor at +448 naming the model clause
 * of `program` at +512, its image buffer records at +256 and attribute
 * records at +384. */
void slot_program(std::vector<uint8_t> &d, uint32_t slot, uint64_t slots, uint32_t program)
{
    put<uint64_t>(d, 128 * slot + 56, slots + 448);
    put<uint64_t>(d, 128 * slot + 64, slots + 256);
    put<uint64_t>(d, 128 * slot + 72, slots + 384);
    put<uint64_t>(d, 448, slots + 512);
    memcpy(d.data() + 512, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES);
    put<uint32_t>(d, 512 + 8, program);
    put<uint32_t>(d, 512 + 12, 1);
}

/* One render target of a test framebuffer. */
struct rt_desc {
    bool tiled = false;
    uint64_t address = 0;
    int32_t stride = 0;
    uint32_t clear = 0x44332211u;
    uint16_t swizzle = 0x688; /* identity */
    uint8_t tile_format = 1, writeback = 19, layout = 2;
    bool enabled = true;
    uint8_t sample_mode = 0;  /* 0 sample 0, 1 average, 3 every sample */
    int32_t sample_stride = 0;
    uint16_t offset = 0;      /* in the tile buffer: equal offsets share a tile */
};

struct fb_desc {
    uint32_t width = 0, height = 0;
    uint32_t tiles[4] = {};   /* x0, y0, x1, y1 */
    uint64_t map = 0;         /* 0: no tile enable map */
    uint32_t map_stride = 0;
    uint32_t pass_modes = 0;
    uint32_t samples_log2 = 0;
    uint64_t tiler = 0;
    uint64_t sample_positions = 0;
    uint64_t slots = 0;        /* the frame-shader draw descriptors */
    uint8_t stencil_write = 0; /* parameter byte 49 */
    uint16_t flags = 0;        /* parameter bytes 50..51 */
    uint8_t stencil_clear = 0; /* parameter byte 48 */
    float depth_clear = 0.0f;  /* parameter word 52 */
    std::vector<uint8_t> extension; /* the 64-byte depth/stencil extension, when given */
    std::vector<rt_desc> targets;
};

class sim_fragment : public sim_test {
protected:
    uint64_t va = 0; /* jobs and descriptors */
    uint8_t number = 1;

    void SetUp() override
    {
        sim_test::SetUp();
        va = alloc(4);
    }

    /* Writes the job at va and its descriptor at va + 256. */
    void write_job(const fb_desc &fb)
    {
        const uint32_t targets_at = FB_PARAMS + (uint32_t)fb.extension.size();
        std::vector<uint8_t> job(64, 0), fbd(targets_at + 64 * fb.targets.size(), 0);
        job[JOB_TYPE] = 19;
        put<uint16_t>(job, JOB_BOUNDS, (uint16_t)fb.tiles[0]);
        put<uint16_t>(job, JOB_BOUNDS + 2, (uint16_t)fb.tiles[1]);
        put<uint16_t>(job, JOB_BOUNDS + 4, (uint16_t)fb.tiles[2]);
        put<uint16_t>(job, JOB_BOUNDS + 6, (uint16_t)(fb.tiles[3] | (fb.map ? 0x8000u : 0)));
        put<uint64_t>(job, JOB_FBD,
                      (va + 256) | 1u | (fb.extension.empty() ? 0u : 2u) | (uint64_t)(fb.targets.size() - 1) << 2);
        put<uint64_t>(job, JOB_MAP, fb.map);
        put<uint32_t>(job, JOB_MAP_STRIDE, fb.map_stride);
        put<uint32_t>(fbd, 0, fb.pass_modes);
        put<uint64_t>(fbd, 16, fb.sample_positions);
        put<uint64_t>(fbd, 24, fb.slots);
        put<uint16_t>(fbd, FB_WIDTH, (uint16_t)(fb.width - 1));
        put<uint16_t>(fbd, FB_HEIGHT, (uint16_t)(fb.height - 1));
        put<uint32_t>(fbd, FB_FORMAT, fb.samples_log2 | 8u << 9 | (uint32_t)(fb.targets.size() - 1) << 19);
        put<uint64_t>(fbd, FB_TILER, fb.tiler);
        fbd[48] = fb.stencil_clear;
        fbd[49] = fb.stencil_write;
        put<uint16_t>(fbd, 50, fb.flags);
        put<float>(fbd, 52, fb.depth_clear);
        std::copy(fb.extension.begin(), fb.extension.end(), fbd.begin() + FB_PARAMS);
        for (size_t i = 0; i < fb.targets.size(); ++i) {
            const rt_desc &t = fb.targets[i];
            const uint32_t at = targets_at + 64 * (uint32_t)i;
            fbd[at + RT_FORMAT] = (uint8_t)(t.tile_format << 2);
            fbd[at + RT_ENABLE] = (uint8_t)(t.writeback << 3 | (t.enabled ? 1 : 0));
            fbd[at + RT_LAYOUT] = (uint8_t)((t.tiled ? 1 : t.layout) | t.sample_mode << 4);
            put<uint16_t>(fbd, at, t.offset);
            put<int32_t>(fbd, at + 44, t.sample_stride);
            put<uint16_t>(fbd, at + RT_SWIZZLE, t.swizzle);
            put<uint64_t>(fbd, at + RT_ADDRESS, t.address);
            put<int32_t>(fbd, at + RT_STRIDE, t.stride);
            for (uint32_t w = 0; w < 4; ++w)
                put<uint32_t>(fbd, at + RT_CLEAR + 4 * w, t.clear);
        }
        ASSERT_EQ(zuno_sim_gpu_write(va, job.data(), job.size()), 0);
        ASSERT_EQ(zuno_sim_gpu_write(va + 256, fbd.data(), fbd.size()), 0);
    }

    /* Runs the chain at `chain` as one atom; the event code. */
    uint32_t run(uint64_t chain)
    {
        base_jd_atom a = atom(number++, chain, 0x1);
        EXPECT_EQ(submit(&a, 1), 0);
        base_jd_event ev = {};
        EXPECT_TRUE(event(&ev));
        return ev.event_code;
    }

    zuno_sim_job_counts fragment_counts() { return zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_FRAGMENT); }

    std::vector<uint8_t> read(uint64_t address, size_t size)
    {
        std::vector<uint8_t> b(size);
        EXPECT_EQ(zuno_sim_gpu_read(address, b.data(), size), 0);
        return b;
    }

    void fill(uint64_t address, size_t size, uint8_t byte)
    {
        std::vector<uint8_t> b(size, byte);
        ASSERT_EQ(zuno_sim_gpu_write(address, b.data(), size), 0);
    }
};

/* What the job should have written: a pixel is covered when it lies in the
 * framebuffer, its 16 x 16 tile in the bounds and enabled in the map (map
 * rows of 32 x 32 tiles given as bytes). */
bool covered(const fb_desc &fb, const std::vector<uint8_t> &map, uint32_t x, uint32_t y)
{
    if (x >= fb.width || y >= fb.height)
        return false;
    const uint32_t tx = x / 16, ty = y / 16;
    if (tx < fb.tiles[0] || tx > fb.tiles[2] || ty < fb.tiles[1] || ty > fb.tiles[3])
        return false;
    if (!fb.map)
        return true;
    const uint32_t mx = x / 32, my = y / 32;
    return (map[my * fb.map_stride + mx / 8] >> (mx % 8)) & 1u;
}

TEST_F(sim_fragment, clear_colour_lands_on_exactly_the_enabled_tiles)
{
    struct layout_case {
        const char *what;
        bool tiled;
        uint32_t width, height; /* framebuffer: the last tiles are cut */
    };
    static const layout_case cases[] = {
        { "linear", false, 56, 40 },
        { "tiled", true, 43, 37 },
    };
    /* A 64 x 48 target in the middle of an allocation, guards around it. */
    const uint32_t target_w = 64, target_h = 48;
    const uint64_t memory = alloc(16);
    for (const layout_case &c : cases) {
        fill(memory, 16 * 4096, GUARD);
        fb_desc fb;
        fb.width = c.width;
        fb.height = c.height;
        fb.tiles[0] = 1, fb.tiles[1] = 0, fb.tiles[2] = 3, fb.tiles[3] = 2;
        /* Map rows 0 and 1: 32-pixel columns {0, 1} and {1}. */
        const std::vector<uint8_t> map = { 0x3, 0, 0, 0, 0x2, 0, 0, 0 };
        fb.map = va + 2048;
        fb.map_stride = 4;
        ASSERT_EQ(zuno_sim_gpu_write(fb.map, map.data(), map.size()), 0);
        rt_desc t;
        t.tiled = c.tiled;
        t.address = memory + 4096;
        t.stride = c.tiled ? (int32_t)(target_w / 16 * 256 * 4) : (int32_t)(target_w * 4);
        fb.targets.assign(1, t);
        write_job(fb);

        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        base_jd_atom a = atom(number++, va, 0x1);
        ASSERT_EQ(submit(&a, 1), 0);
        std::vector<uint8_t> before = read(memory, 16 * 4096);
        EXPECT_EQ(std::count(before.begin(), before.end(), GUARD), 16 * 4096) << c.what << ": ran before release";
        zuno_sim_release_all(fd);
        base_jd_event ev;
        ASSERT_TRUE(event(&ev));
        EXPECT_EQ(ev.event_code, BASE_JD_EVENT_DONE) << c.what;
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);

        std::vector<uint8_t> expected(16 * 4096, GUARD);
        for (uint32_t y = 0; y < target_h; ++y)
            for (uint32_t x = 0; x < target_w; ++x) {
                if (!covered(fb, map, x, y))
                    continue;
                const size_t at = c.tiled ? (y / 16) * (size_t)t.stride + (x / 16) * 1024 +
                                                tile_order(x % 16, y % 16) * 4
                                          : y * (size_t)t.stride + x * 4;
                for (uint32_t b = 0; b < 4; ++b)
                    expected[4096 + at + b] = (uint8_t)(t.clear >> (8 * b));
            }
        const std::vector<uint8_t> after = read(memory, 16 * 4096);
        size_t wrong = 0, first = 0;
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != expected[i] && wrong++ == 0)
                first = i;
        EXPECT_EQ(wrong, 0u) << c.what << ": first wrong byte at " << first;
        EXPECT_EQ(fragment_counts().modelled, 1u) << c.what;
        zuno_sim_reset();
    }
}

TEST_F(sim_fragment, swizzle_places_the_channels)
{
    struct swizzle_case {
        const char *what;
        uint16_t swizzle;
        uint8_t writeback;
        uint8_t bytes[4]; /* the first four bytes of a row */
    };
    /* Clear word bytes: R 0x11, G 0x22, B 0x33, A 0x44. */
    static const swizzle_case cases[] = {
        { "RGBA", 0x688, 19, { 0x11, 0x22, 0x33, 0x44 } },
        { "BGRX", 0x80A, 19, { 0x33, 0x22, 0x11, 0x00 } }, /* {2, 1, 0, 4} */
        { "BGRA", 0x60A, 19, { 0x33, 0x22, 0x11, 0x44 } },
        { "RGB1", 0xA88, 19, { 0x11, 0x22, 0x33, 0xFF } }, /* alpha from 5: one */
        { "RGB8", 0x688, 18, { 0x11, 0x22, 0x33, 0x11 } }, /* then the next pixel */
    };
    const uint64_t memory = alloc(1);
    for (const swizzle_case &c : cases) {
        fill(memory, 4096, GUARD);
        fb_desc fb;
        fb.width = fb.height = 16;
        fb.tiles[2] = fb.tiles[3] = 0;
        rt_desc t;
        t.address = memory;
        t.stride = 16 * (c.writeback == 18 ? 3 : 4);
        t.swizzle = c.swizzle;
        t.writeback = c.writeback;
        fb.targets.assign(1, t);
        write_job(fb);
        EXPECT_EQ(run(va), BASE_JD_EVENT_DONE) << c.what;
        const std::vector<uint8_t> got = read(memory + 5 * t.stride, 4); /* row 5, pixel 0 */
        EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + 4), got) << c.what;
    }
}

TEST_F(sim_fragment, jobs_the_model_cannot_run_are_counted_and_write_nothing)
{
    const uint64_t memory = alloc(1);
    const uint64_t tiler_context = va + 3072;
    struct skip_case {
        const char *what;
        void (*change)(fb_desc &fb, uint64_t context);
        uint32_t reason;
    };
    static const skip_case cases[] = {
        /* A frame-shader slot only on tiles with geometry. */
        { "pass mode", [](fb_desc &fb, uint64_t) { fb.pass_modes = 2u << 6; }, ZUNO_SIM_REASON_FEATURE },
        { "32 samples", [](fb_desc &fb, uint64_t) { fb.samples_log2 = 5; }, ZUNO_SIM_REASON_MULTISAMPLE },
        /* Codes 1, 2, 12 and 13 are the layouts the tile unit writes. */
        { "layout 3", [](fb_desc &fb, uint64_t) { fb.targets[0].layout = 3; }, ZUNO_SIM_REASON_LAYOUT },
        { "8-8-8-2", [](fb_desc &fb, uint64_t) { fb.targets[0].tile_format = 3, fb.targets[0].writeback = 19; },
          ZUNO_SIM_REASON_FORMAT },
        { "second target unmodelled", [](fb_desc &fb, uint64_t) {
              fb.targets.push_back(fb.targets[0]);
              fb.targets[1].writeback = 21;
          }, ZUNO_SIM_REASON_FORMAT },
        /* Depth of a format kind and code the model does not convert (0,
         * 0), and a stencil surface in no layout it writes. */
        { "depth write", [](fb_desc &fb, uint64_t) { fb.flags = 1u << 2 | 1u << 5; }, ZUNO_SIM_REASON_FORMAT },
        { "stencil write", [](fb_desc &fb, uint64_t) { fb.stencil_write = 1, fb.flags = 1u << 5; },
          ZUNO_SIM_REASON_LAYOUT },
        /* Last: takes the mark. */
        { "tiler work", [](fb_desc &fb, uint64_t context) { fb.tiler = context; }, ZUNO_SIM_REASON_FEATURE },
    };
    for (const skip_case &c : cases) {
        fill(memory, 4096, GUARD);
        fb_desc fb;
        fb.width = fb.height = 16;
        rt_desc t;
        t.address = memory;
        t.stride = 64;
        fb.targets.assign(1, t);
        c.change(fb, tiler_context);
        write_job(fb);
        /* A tiler job naming the context before the fragment job; it is
         * not run, so it faults its own atom. */
        std::vector<uint8_t> tiler(128, 0);
        tiler[JOB_TYPE] = 15;
        put<uint64_t>(tiler, 72, tiler_context);
        ASSERT_EQ(zuno_sim_gpu_write(va + 1024, tiler.data(), tiler.size()), 0);

        const zuno_sim_job_counts before = fragment_counts();
        uint64_t reasons_before[ZUNO_SIM_REASON_COUNT], reasons[ZUNO_SIM_REASON_COUNT];
        zuno_sim_get_unmodelled_reasons(fd, reasons_before, ZUNO_SIM_REASON_COUNT);
        EXPECT_EQ(run(va + 1024), ZUNO_SIM_CODE_JOB_FAULT) << c.what;
        EXPECT_EQ(run(va), ZUNO_SIM_CODE_JOB_FAULT) << c.what;
        EXPECT_EQ(fragment_counts().unmodelled, before.unmodelled + 1) << c.what;
        /* The fragment job's reason, and the tiler job's (no draw mode). */
        zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
        for (uint32_t r = 0; r < ZUNO_SIM_REASON_COUNT; ++r)
            EXPECT_EQ(reasons[r] - reasons_before[r], (r == c.reason) + (r == ZUNO_SIM_REASON_FEATURE)) << c.what << r;
        EXPECT_EQ(fragment_counts().modelled, before.modelled) << c.what;
        const std::vector<uint8_t> after = read(memory, 4096);
        EXPECT_EQ(std::count(after.begin(), after.end(), GUARD), 4096) << c.what;
    }
    EXPECT_EQ(zuno_sim_get_job_counts(fd, 7).unmodelled, std::size(cases)); /* the tiler jobs */

    /* The tiler work was drawn by the job that named it: the next fragment
     * job of that context runs. */
    fb_desc fb;
    fb.width = fb.height = 16;
    fb.tiler = tiler_context;
    rt_desc t;
    t.address = memory;
    t.stride = 64;
    fb.targets.assign(1, t);
    write_job(fb);
    EXPECT_EQ(run(va), BASE_JD_EVENT_DONE);
    EXPECT_EQ(fragment_counts().modelled, 1u);
    EXPECT_EQ(read(memory, 4)[0], 0x11);
}

/* Depth and stencil go back in the element the depth format kind and the
 * description's writeback code name: each case writes the cleared depth
 * 0.5 and stencil 0x3C of a 16 x 16 frame into a linear surface of
 * guard bytes; a pair the model does not know is refused and writes
 * nothing. */
TEST_F(sim_fragment, depth_and_stencil_go_back_in_the_element_their_codes_name)
{
    const uint64_t memory = alloc(1);
    const float half = 0.5f;
    uint32_t half_bits;
    memcpy(&half_bits, &half, 4);
    struct element_case {
        const char *what;
        uint32_t kind, code;
        bool depth, stencil;
        uint32_t bytes;    /* of a pixel; 0: refused */
        uint32_t expected; /* a pixel's little-endian bytes, the guard where kept */
    };
    const element_case cases[] = {
        { "16-bit depth", 0, 1, true, false, 2, 0x8000u },
        { "24-bit depth with the stencil byte", 1, 5, true, false, 4, 0x3C800000u },
        { "24-bit depth keeping the stencil byte", 1, 4, true, false, 4, 0xA5800000u },
        { "float depth", 2, 14, true, false, 4, half_bits },
        { "float depth of a depth/stencil format", 2, 15, true, false, 4, half_bits },
        { "the stencil byte of a packed surface", 1, 5, false, true, 4, 0x3CA5A5A5u },
        { "stencil alone", 0, 1, false, true, 1, 0x3Cu },
        { "stencil alone beside a float depth", 2, 0, false, true, 1, 0x3Cu },
        { "code 0", 1, 0, true, false, 0, 0 },
        { "float depth with a 24-bit code", 2, 5, true, false, 0, 0 },
        { "16-bit code of kind 1", 1, 1, true, false, 0, 0 },
        { "stencil alone, kind 1 keeping it", 1, 4, false, true, 0, 0 },
    };
    for (const element_case &c : cases) {
        fill(memory, 4096, GUARD);
        fb_desc fb;
        fb.width = fb.height = 16;
        fb.depth_clear = 0.5f;
        fb.stencil_clear = 0x3C;
        fb.stencil_write = c.stencil ? 1 : 0;
        fb.flags = (uint16_t)(c.kind | (c.depth ? 1u << 2 : 0u) | 1u << 5);
        fb.extension.assign(64, 0);
        fb.extension[12] = (uint8_t)(2u << 4 | c.code); /* linear */
        put<uint64_t>(fb.extension, 16, memory);
        put<int32_t>(fb.extension, 24, 64);
        rt_desc t;
        t.enabled = false;
        fb.targets.assign(1, t);
        write_job(fb);
        const zuno_sim_job_counts before = fragment_counts();
        uint64_t reasons_before[ZUNO_SIM_REASON_COUNT], reasons[ZUNO_SIM_REASON_COUNT];
        zuno_sim_get_unmodelled_reasons(fd, reasons_before, ZUNO_SIM_REASON_COUNT);
        EXPECT_EQ(run(va), c.bytes ? (uint32_t)BASE_JD_EVENT_DONE : (uint32_t)ZUNO_SIM_CODE_JOB_FAULT) << c.what;
        const std::vector<uint8_t> after = read(memory, 4096);
        if (!c.bytes) {
            zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
            EXPECT_EQ(reasons[ZUNO_SIM_REASON_FORMAT], reasons_before[ZUNO_SIM_REASON_FORMAT] + 1) << c.what;
            EXPECT_EQ(fragment_counts().unmodelled, before.unmodelled + 1) << c.what;
            EXPECT_EQ(std::count(after.begin(), after.end(), GUARD), 4096) << c.what;
            continue;
        }
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t i = 0; i < 64; ++i) {
                const uint32_t x = i / c.bytes, b = i % c.bytes;
                const uint8_t want = x < 16 ? (uint8_t)(c.expected >> (8 * b)) : GUARD;
                ASSERT_EQ(after[y * 64 + i], want) << c.what << " at " << x << "," << y << " byte " << b;
            }
        EXPECT_EQ(std::count(after.begin() + 16 * 64, after.end(), GUARD), 4096 - 16 * 64) << c.what;
    }
}

TEST_F(sim_fragment, compressed_depth_goes_back_through_its_block_headers)
{
    /* Packed 24-bit depth and stencil in the compressed layout (byte 13
     * bit 6), one 16 x 16 superblock: the cleared block is solid, its
     * texel in the header (zuno_sim_cfb.h), its body untouched. A
     * separate stencil surface beside a compressed depth has no room in
     * the description (its address is the body's): unmodelled. */
    const uint64_t memory = alloc(1);
    for (const bool separate_stencil : { false, true }) {
        fill(memory, 4096, GUARD);
        fb_desc fb;
        fb.width = fb.height = 16;
        fb.depth_clear = 0.5f;
        fb.stencil_clear = 0x3C;
        fb.stencil_write = separate_stencil ? 1 : 0;
        fb.flags = (uint16_t)(1u | 1u << 2 | 1u << 5);
        fb.extension.assign(64, 0);
        fb.extension[12] = (uint8_t)(12u << 4 | 5u);
        fb.extension[13] = 0x40;
        put<uint64_t>(fb.extension, 16, memory);
        put<uint32_t>(fb.extension, 24, 8); /* one header a row, in eighths */
        put<uint64_t>(fb.extension, 32, memory + 1024);
        rt_desc t;
        t.enabled = false;
        fb.targets.assign(1, t);
        write_job(fb);
        EXPECT_EQ(run(va), separate_stencil ? (uint32_t)ZUNO_SIM_CODE_JOB_FAULT : (uint32_t)BASE_JD_EVENT_DONE);
        const std::vector<uint8_t> after = read(memory, 4096);
        std::vector<uint8_t> header(16, 0);
        put<uint32_t>(header, 8, 0x3C800000u);
        if (separate_stencil)
            header.assign(16, GUARD);
        EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 16), header) << separate_stencil;
        EXPECT_EQ(std::count(after.begin() + 16, after.end(), GUARD), 4096 - 16) << separate_stencil;
    }
}

TEST_F(sim_fragment, writes_and_reads_outside_gpu_memory_fault_the_atom)
{
    const uint64_t memory = alloc(1);
    struct fault_case {
        const char *what;
        uint64_t address;
        int32_t stride;
        uint64_t descriptor; /* 0: the written one */
    };
    const fault_case cases[] = {
        { "last row past the end", memory + 4096 - 15 * 64, 64, 0 },
        { "rows going down below the start", memory + 64, -64, 0 },
        { "no allocation", 0x7000000000ull, 64, 0 },
        { "descriptor outside", memory, 64, 0x7000000001ull },
        { "descriptor word without bit 0", memory, 64, va + 256 },
    };
    for (const fault_case &c : cases) {
        fill(memory, 4096, GUARD);
        fb_desc fb;
        fb.width = fb.height = 16;
        rt_desc t;
        t.address = c.address;
        t.stride = c.stride;
        fb.targets.assign(1, t);
        write_job(fb);
        if (c.descriptor) {
            ASSERT_EQ(zuno_sim_gpu_write(va + JOB_FBD, &c.descriptor, 8), 0);
        }
        EXPECT_EQ(run(va), ZUNO_SIM_CODE_JOB_FAULT) << c.what;
        const std::vector<uint8_t> after = read(memory, 4096);
        EXPECT_EQ(std::count(after.begin(), after.end(), GUARD), 4096) << c.what;
    }
    EXPECT_EQ(fragment_counts().modelled, 0u);

    /* A row stride that goes down from the last row is fine. */
    fb_desc fb;
    fb.width = fb.height = 16;
    rt_desc t;
    t.address = memory + 15 * 64;
    t.stride = -64;
    fb.targets.assign(1, t);
    write_job(fb);
    EXPECT_EQ(run(va), BASE_JD_EVENT_DONE);
    EXPECT_EQ(read(memory, 4)[0], 0x11);
}

} // namespace

/* Four samples: target 0 writes every sample of a multisampled surface
 * (samples a stride apart), target 1 shares its tile and writes the
 * samples' average to a single-sampled surface, target 2 sample 0 of its
 * own tile; nothing else changes. */
TEST_F(sim_fragment, multisampled_targets_write_their_samples_or_their_average)
{
    const uint64_t memory = alloc(4), positions = va + 3072;
    static const uint32_t standard[4] = { 0x00200060u, 0x006000E0u, 0x00A00020u, 0x00E000A0u };
    ASSERT_EQ(zuno_sim_gpu_write(positions, standard, sizeof(standard)), 0);
    fill(memory, 4 * 4096, GUARD);
    fb_desc fb;
    fb.width = fb.height = 16;
    fb.samples_log2 = 2;
    fb.sample_positions = positions;
    rt_desc all;
    all.address = memory;
    all.stride = 64;
    all.sample_mode = 3;
    all.sample_stride = 2048;
    rt_desc average = all;
    average.address = memory + 2 * 4096;
    average.sample_mode = 1;
    average.clear = 0x01020304u;  /* unused: it shares target 0's tile */
    rt_desc first = average;
    first.address = memory + 3 * 4096;
    first.sample_mode = 0;
    first.offset = 0x400;
    first.clear = 0x0A0B0C0Du;
    fb.targets.push_back(all);
    fb.targets.push_back(average);
    fb.targets.push_back(first);
    write_job(fb);
    EXPECT_EQ(run(va), BASE_JD_EVENT_DONE);

    std::vector<uint8_t> expected(4 * 4096, GUARD);
    auto put_pixels = [&](size_t at, uint32_t colour) {
        for (uint32_t p = 0; p < 16 * 16; ++p)
            memcpy(expected.data() + at + 4 * p, &colour, 4);
    };
    for (uint32_t s = 0; s < 4; ++s)
        put_pixels(2048 * s, all.clear);
    put_pixels(2 * 4096, all.clear);
    put_pixels(3 * 4096, first.clear);
    EXPECT_EQ(read(memory, 4 * 4096), expected);
}

/* Frame slots run compiled programs only: slot 0 or slot 1 whose program
 * is a model clause (of a built-in copy, say) leaves the job unmodelled
 * and counted, and writes nothing. */
TEST_F(sim_fragment, a_frame_slot_with_a_model_clause_leaves_the_job_unmodelled)
{
    const uint64_t memory = alloc(2), slots = va + 2048;
    const struct {
        const char *what;
        uint32_t slot;
    } cases[] = { { "slot 0", 0 }, { "slot 1", 1 } };
    for (const auto &c : cases) {
        fill(memory, 2 * 4096, GUARD);
        std::vector<uint8_t> d(1024, 0);
        slot_program(d, c.slot, slots, ZUNO_SIM_MODEL_BUILTIN(7 + 2 * c.slot));
        ASSERT_EQ(zuno_sim_gpu_write(slots, d.data(), d.size()), 0);
        fb_desc fb;
        fb.width = fb.height = 16;
        fb.pass_modes = 1u << (3 * c.slot);
        fb.slots = slots;
        rt_desc t;
        t.address = memory;
        t.stride = 64;
        fb.targets.push_back(t);
        write_job(fb);
        const zuno_sim_job_counts before = fragment_counts();
        EXPECT_EQ(run(va), ZUNO_SIM_CODE_JOB_FAULT) << c.what;
        EXPECT_EQ(read(memory, 2 * 4096), std::vector<uint8_t>(2 * 4096, GUARD)) << c.what;
        EXPECT_EQ(fragment_counts().unmodelled - before.unmodelled, 1u) << c.what;
    }
}

/* The draw scheduler's pilot frame: frame-shader slot 0 in mode 1 running
 * fragment_pilots (program 23) over its memory view of 16-byte entries,
 * one per pixel of the 35 x 2 frame. Entries without a program run
 * nothing; a frame whose view is shorter than its pixels faults; an entry
 * past the 64 draws, or a pilot without compiled code, leaves the frame
 * unrun and counted. None writes into the table. */
TEST_F(sim_fragment, the_pilot_frame_runs_its_tables_entries)
{
    const uint64_t slots = va + 2048, table = alloc(1);
    constexpr uint32_t PIXELS = 70;
    struct pilot_case {
        const char *what;
        uint32_t table_bytes;
        int32_t entry;          /* the entry given a program, -1 none */
        uint32_t event;
        bool unmodelled;
    };
    const pilot_case cases[] = {
        { "no pilots", 16 * PIXELS, -1, BASE_JD_EVENT_DONE, false },
        { "view too short", 16 * PIXELS - 16, -1, ZUNO_SIM_CODE_JOB_FAULT, false },
        { "a pending entry", 16 * PIXELS, 64, ZUNO_SIM_CODE_JOB_FAULT, true },
        { "a pilot without code", 16 * PIXELS, 3, ZUNO_SIM_CODE_INVALID_ENC, true },
    };
    for (const pilot_case &c : cases) {
        /* Slot 0: its program, the view's buffer and attribute records,
         * and an empty program descriptor for the entry's pilot. */
        std::vector<uint8_t> d(1024, 0);
        slot_program(d, 0, slots, 23);
        put<uint64_t>(d, 256, table | 1u);
        put<uint32_t>(d, 256 + 8, 16);
        put<uint32_t>(d, 256 + 12, c.table_bytes);
        put<uint32_t>(d, 384, (5u | 3u << 3) << 22);
        put<uint64_t>(d, 640, slots + 768);     /* the pilot's descriptor: code of zeros */
        ASSERT_EQ(zuno_sim_gpu_write(slots, d.data(), d.size()), 0);
        std::vector<uint8_t> entries(4096, 0);
        if (c.entry >= 0) {
            put<uint64_t>(entries, 16 * c.entry, va + 3072);
            put<uint64_t>(entries, 16 * c.entry + 8, slots + 640);
        }
        ASSERT_EQ(zuno_sim_gpu_write(table, entries.data(), entries.size()), 0);

        fb_desc fb;
        fb.width = 35;
        fb.height = 2;
        fb.tiles[2] = 2;
        fb.pass_modes = 1;
        fb.slots = slots;
        rt_desc t;
        t.address = va + 3072;
        t.stride = 64;
        fb.targets.push_back(t);
        write_job(fb);
        const zuno_sim_job_counts before = fragment_counts();
        EXPECT_EQ(run(va), c.event) << c.what;
        EXPECT_EQ(read(table, 4096), entries) << c.what;
        EXPECT_EQ(fragment_counts().unmodelled - before.unmodelled, c.unmodelled ? 1u : 0u) << c.what;
    }
}

/* The library's compiled fragment_pilots drawing the pilot frame, against
 * its model (the simulator switched to models): the same table, whose
 * entries at the row ends, at the edges of the frame's three tiles and on
 * the second row (the last column's quads have helper lanes outside the
 * frame) and at the last draw enter a pilot
 * that stores the low word of its argument at that address; an entry
 * past the draws without a program (a handed-on value) does nothing.
 * Without a tile enable map, or with one enabling the frame's first two
 * tiles (one map bit) or its third, each pilot in an enabled tile stores
 * once, nothing else changes, and the job counts as run. */
TEST_F(sim_fragment, the_compiled_pilot_frame_runs_each_pilot_once_as_its_model_does)
{
    constexpr uint32_t FRAGMENT_PILOTS = 23, PIXELS = 70;
    const vkp_internal_shader_entry *row = nullptr;
    for (const vkp_internal_shader_entry &r : vkp_internal_shader_library)
        if (r.id == (int32_t)FRAGMENT_PILOTS)
            row = &r;
    ASSERT_TRUE(row && row->tree->cfra);
    const cmpbe_chunk_EBIN &e = row->tree->cfra->cmmn.ebin[0];
    ASSERT_NE(memcmp(e.objc.data, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES), 0) << "compiled code";
    std::string errors;
    const std::string store = sim_store_argument_clause(&errors);
    ASSERT_FALSE(store.empty()) << errors;

    const uint64_t slots = va + 2048, table = alloc(1), code = alloc(1), calls = alloc(1), map = alloc(1);
    const uint32_t with_pilot[] = { 0, 15, 16, 33, 34, 35, 63 };
    struct map_case {
        const char *what;
        bool used;
        uint8_t bits;       /* the map's one row, byte 0 */
    };
    const map_case map_cases[] = {
        { "no map", false, 0 }, { "tiles 0 and 1", true, 0x01 }, { "tile 2", true, 0x02 }, { "none", true, 0x00 },
    };
    /* Each case by the code, then by the model, against the same bytes. */
    for (size_t k = 0; k < 2 * std::size(map_cases); ++k) {
        const map_case &m = map_cases[k / 2];
        const int mode = k % 2 ? ZUNO_SIM_PROGRAMS_MODELS : ZUNO_SIM_PROGRAMS_CODE;
        SCOPED_TRACE(m.what);
        SCOPED_TRACE(mode ? "models" : "code");
        std::vector<uint8_t> bitmap(64, 0);
        bitmap[0] = m.bits;
        ASSERT_EQ(zuno_sim_gpu_write(map, bitmap.data(), bitmap.size()), 0);
        /* A pixel's 32-pixel map column: its bit. */
        auto enabled = [&](uint32_t slot) { return !m.used || ((m.bits >> ((slot % 35) / 32)) & 1u); };
        /* Slot 0: the compiled program, its view of the table (uvec4
         * elements), no push words. */
        std::vector<uint8_t> d(1024, 0);
        put<uint64_t>(d, 56, slots + 448);
        put<uint64_t>(d, 64, slots + 256);
        put<uint64_t>(d, 72, slots + 384);
        put<uint64_t>(d, 448, code);
        put<uint32_t>(d, 448 + 48, e.ktne->spdf->preload_fragment | 0x80u);
        put<uint64_t>(d, 256, table | 1u);
        put<uint32_t>(d, 256 + 8, 16);
        put<uint32_t>(d, 256 + 12, 16 * PIXELS);
        put<uint32_t>(d, 384, (4u * 32 + 3 * 8 + 5) << 22);
        ASSERT_EQ(zuno_sim_gpu_write(slots, d.data(), d.size()), 0);
        /* The pilot's program descriptor and code after the program's. */
        std::vector<uint8_t> page(4096, 0);
        std::copy(e.objc.data, e.objc.data + e.objc.size, page.begin());
        put<uint64_t>(page, 3072, code + 3584);
        std::copy(store.begin(), store.end(), page.begin() + 3584);
        ASSERT_EQ(zuno_sim_gpu_write(code, page.data(), page.size()), 0);
        std::vector<uint8_t> entries(16 * PIXELS, 0);
        for (const uint32_t slot : with_pilot) {
            put<uint64_t>(entries, 16 * slot, calls + 64 * slot);
            put<uint64_t>(entries, 16 * slot + 8, code + 3072);
        }
        put<uint64_t>(entries, 16 * 64, calls + 64 * 64);
        ASSERT_EQ(zuno_sim_gpu_write(table, entries.data(), entries.size()), 0);
        fill(calls, 4096, GUARD);

        fb_desc fb;
        fb.width = 35;
        fb.height = 2;
        fb.tiles[2] = 2;    /* every tile of the frame */
        fb.pass_modes = 1;
        fb.slots = slots;
        fb.map = m.used ? map : 0;
        fb.map_stride = 64;
        rt_desc t;
        t.enabled = false;
        fb.targets.push_back(t);
        write_job(fb);
        zuno_sim_set_program_mode(mode);
        const zuno_sim_job_counts before = fragment_counts();
        const uint32_t event = run(va);
        zuno_sim_set_program_mode(ZUNO_SIM_PROGRAMS_CODE);
        char why[256] = "";
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(event, BASE_JD_EVENT_DONE) << why;
        EXPECT_EQ(fragment_counts().modelled - before.modelled, 1u);
        EXPECT_EQ(read(table, entries.size()), entries);
        std::vector<uint8_t> want(4096, GUARD);
        for (const uint32_t slot : with_pilot)
            if (enabled(slot))
                put<uint32_t>(want, 64 * slot, (uint32_t)(calls + 64 * slot));
        const std::vector<uint8_t> got = read(calls, 4096);
        for (uint32_t slot = 0; slot < 4096 / 64; ++slot)
            EXPECT_TRUE(std::equal(got.begin() + 64 * slot, got.begin() + 64 * slot + 64, want.begin() + 64 * slot))
                << "the call of slot " << slot;
    }
}
