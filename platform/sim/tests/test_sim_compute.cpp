/* The compute-job models: hand-written copy_buffer and fill_buffer jobs over
 * random offsets and sizes, checked against a plain byte loop with guard
 * bytes around every destination; jobs without a model; and the faults.
 *
 * A job of a library program that has compiled code is run three times
 * from the same memory (run()): its model on the placeholder clause, then
 * the compiled code on the clause interpreter, then the compiled code with
 * the simulator switched to models (which recognises it by its digest).
 * The three must leave byte-identical memory and agree on completing or
 * faulting: the models are the code's oracles. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"
#include "platform/sim/src/zuno_sim_images.h"
#include "platform/sim/tests/sim_argument_clause.h"
#include "platform/sim/tests/sim_test_util.h"
#include "tests/zuno_test_primitives.h"
#include "tests/zuno_test_tess_mesh.h"
#include "vulkan/meta/vkp_meta_iface.h"

namespace {

constexpr uint8_t GUARD = 0xA5;
constexpr uint32_t DATA_BYTES = 3 * 4096;

uint32_t ceil_log2(uint32_t v)
{
    uint32_t n = 0;
    while ((1ull << n) < v)
        ++n;
    return n;
}

uint32_t test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : std::random_device{}();
}

/* The integer format word of `components` components of 2^width_log2 bits. */
uint32_t int_format(uint32_t width_log2, uint32_t components)
{
    return (4u * 32 + (components - 1) * 8 + width_log2) << 12 | (components < 4 ? 16u : 0u);
}

/* The unsigned integer format the copies bind an element of `bytes` in. */
uint32_t element_format(uint32_t bytes)
{
    return bytes % 4 == 0 ? int_format(5, bytes / 4) : bytes % 2 == 0 ? int_format(4, bytes / 2) : int_format(3, bytes);
}

class sim_compute : public sim_test {
protected:
    uint64_t base = 0;      /* descriptors, code, uniforms */
    uint64_t data = 0;      /* source and destination memory */
    uint64_t code_page = 0; /* compiled code and its push words */
    uint64_t repeated = 0;  /* jobs run again on compiled code */
    uint32_t data_bytes = DATA_BYTES; /* what run() compares: a fixture may set more */
    void SetUp() override
    {
        sim_test::SetUp();
        zuno_sim_set_chain_check(1);
        base = alloc(4);
        data = alloc(data_bytes / 4096);
    }
    template <typename T> void put(uint64_t at, T v) { ASSERT_EQ(zuno_sim_gpu_write(at, &v, sizeof(v)), 0); }
    void put_bytes(uint64_t at, const std::vector<uint8_t> &b)
    {
        ASSERT_EQ(zuno_sim_gpu_write(at, b.data(), b.size()), 0);
    }
    std::vector<uint8_t> get(uint64_t at, size_t n)
    {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(zuno_sim_gpu_read(at, b.data(), n), 0);
        return b;
    }

    /* A JIT region record at `region` of `used + room` bytes from `heap`,
     * `used` of them taken, its error word at `error` (cleared). */
    void put_region(uint64_t region, uint64_t heap, uint32_t used, uint32_t room, uint64_t error)
    {
        put(region, heap);
        put(region + 8, used + room);
        put(region + 12, used);
        put(region + 24, error);
        put(error, 0u);
    }
    /* A value of the data memory at byte `offset`. */
    template <typename T> T at(uint64_t offset)
    {
        T v;
        memcpy(&v, get(data + offset, sizeof(T)).data(), sizeof(T));
        return v;
    }
    /* Words of the data memory at byte `at`. */
    std::vector<uint32_t> words(uint64_t at, uint32_t count)
    {
        std::vector<uint32_t> out(count);
        if (count) {
            EXPECT_EQ(zuno_sim_gpu_read(data + at, out.data(), 4ull * count), 0);
        }
        return out;
    }
    void put_words(uint64_t at, const std::vector<uint32_t> &w)
    {
        if (!w.empty()) {
            ASSERT_EQ(zuno_sim_gpu_write(data + at, w.data(), 4 * w.size()), 0);
        }
    }

    /* Layout of the descriptor page (up to 18 views). */
    static constexpr uint32_t JOB = 0, CODE = 256, RSD = 320, TABLE = 384, UNIFORMS = 512,
                              BUFFERS = 576, ATTRIBUTES = 896;

    /* A job of `program` (clause id; -1: no clause), local size sx and cx
     * work groups, with views {address, bytes, stride, format}. */
    struct view_args {
        uint64_t address, bytes;
        uint32_t stride, format;
    };
    void write_job(int program, uint32_t sx, uint32_t cx, const void *uniforms, uint32_t uniform_bytes,
                   const std::vector<view_args> &views, uint32_t sy = 1, uint32_t cy = 1)
    {
        std::vector<uint8_t> page(4096, 0);
        auto at = [&](uint32_t off, auto v) { memcpy(page.data() + off, &v, sizeof(v)); };
        page[JOB + 16] = 9;
        const uint32_t s1 = ceil_log2(sx), s2 = s1 + ceil_log2(sy), s4 = s2 + ceil_log2(cx), s5 = s4 + ceil_log2(cy);
        at(JOB + 32, (sx - 1) | (sy - 1) << s1 | (cx - 1) << s2 | (cy - 1) << s4);
        at(JOB + 36, s1 | s2 << 5 | s2 << 10 | s4 << 16 | s5 << 22);
        at(JOB + 64 + 24, base + TABLE);
        at(JOB + 64 + 56, base + RSD);
        at(JOB + 64 + 64, base + BUFFERS);
        at(JOB + 64 + 72, base + ATTRIBUTES);
        if (program >= 0) {
            memcpy(page.data() + CODE, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES);
            at(CODE + 8, (uint32_t)program);
            at(CODE + 12, 1u);
        }
        at(RSD, base + CODE);
        at(TABLE + 80, ((base + UNIFORMS) >> 4) << 12 | ((uniform_bytes + 15) / 16 - 1));
        memcpy(page.data() + UNIFORMS, uniforms, uniform_bytes);
        for (uint32_t i = 0; i < views.size(); ++i) {
            const view_args &v = views[i];
            at(BUFFERS + 16 * i, (v.address & ~63ull) | 1u);
            at(BUFFERS + 16 * i + 8, v.stride);
            at(BUFFERS + 16 * i + 12, (uint32_t)(v.bytes + v.address % 64));
            at(ATTRIBUTES + 8 * i, i | v.format << 10);
            at(ATTRIBUTES + 8 * i + 4, (uint32_t)(v.address % 64));
        }
        put_bytes(base, page);
    }
    /* Runs the job of the descriptor page at `page` (0: the first, at
     * base) as one atom: its event code. */
    uint32_t run_once(uint64_t page = 0)
    {
        base_jd_atom a = atom(1, (page ? page : base) + JOB, 0x10);
        EXPECT_EQ(submit(&a, 1), 0);
        base_jd_event ev = {};
        EXPECT_TRUE(event(&ev));
        return ev.event_code;
    }

    /* A library program's compiled executable and its container's uniform
     * symbols. */
    struct executable {
        const cmpbe_chunk_EBIN *ebin = nullptr;
        const cmpbe_chunk_SYMB *uniforms = nullptr;
        uint32_t shared = 0;    /* work-group storage bytes */
    };
    static executable compiled(uint32_t program)
    {
        for (const zuno_sim_program_digest *d = zuno_sim_program_digests; d->id != ZUNO_SIM_NO_PROGRAM; ++d)
            if (d->id == program)
                for (const vkp_internal_shader_entry &row : vkp_internal_shader_library)
                    if (row.id == (int32_t)program && row.tree->ccom)
                        return { &row.tree->ccom->cmmn.ebin[0], row.tree->ccom->cmmn.suni.symb,
                                 row.tree->ccom->kern.workgroup_local_size };
        return {};
    }

    /* Turns the job's model clause of `program` into its compiled code in
     * a page of its own, with the preload word and the push words the
     * driver writes: each preloaded range from the uniform buffer its
     * symbol names (the default block, the storage-address or size table)
     * through the job's uniform-buffer table. */
    void use_compiled_code(const executable &x, uint64_t page)
    {
        const cmpbe_chunk_EBIN &e = *x.ebin;
        if (!code_page)
            code_page = alloc(16);
        ASSERT_LE(e.objc.size + 1024, 16u * 4096);
        put_bytes(code_page, std::vector<uint8_t>(e.objc.data, e.objc.data + e.objc.size));
        put(page + RSD, code_page);
        /* Bits 0-14 are the preloads; the container's call bit above them
         * is bit 6 of the descriptor's word, as the library writes it. */
        const uint32_t preload = e.ktne->spdc->preload_compute;
        put(page + RSD + 48, (uint32_t)((preload & 0x7FFFu) | (preload & 0x8000u ? 0x40u : 0u) | e.fsha.nof_rmu << 15));
        const uint64_t push = code_page + 15u * 4096;
        std::vector<uint8_t> words(8ull * e.fsha.nof_rmu, 0);
        const cmpbe_chunk_SYMB *uniforms = x.uniforms;
        for (uint32_t i = 0; i < e.nof_rloc; ++i) {
            const cmpbe_chunk_RLOC &r = e.rloc[i];
            const uint32_t buffer = uniforms[r.sym_idx].address >> 16;
            uint64_t entry = 0;
            ASSERT_EQ(zuno_sim_gpu_read(page + TABLE + 8 * buffer, &entry, 8), 0);
            ASSERT_LE(r.reg_offset + r.size, words.size());
            ASSERT_EQ(zuno_sim_gpu_read(((entry >> 12) << 4) + r.uni_offset, words.data() + r.reg_offset, r.size),
                      0);
        }
        put_bytes(push, words);
        put(page + JOB + 64 + 48, push);
        /* Thread storage for code that spills: a slice of 16 << code bytes
         * for each of the few threads these jobs run; work-group storage
         * for code that shares: one instance of 2^(c - 1) bytes, which the
         * work groups, run one after another, take in turn. */
        if (e.fsha.tls_size || x.shared) {
            uint32_t code = 0, c = 1;
            while ((16u << code) < e.fsha.tls_size)
                ++code;
            while ((1u << (c - 1)) < x.shared)
                ++c;
            ASSERT_LE(16ull << code, 4096u);
            ASSERT_LE(x.shared, 4096u);
            const uint64_t lsd = code_page + 14u * 4096, tls = code_page + 8u * 4096, wls = code_page + 13u * 4096;
            put(lsd, code);
            put(lsd + 4, x.shared ? c << 8 : 31u);
            put(lsd + 8, e.fsha.tls_size ? tls : uint64_t(0));
            put(lsd + 16, x.shared ? wls : uint64_t(0));
            put(page + JOB + 64 + 112, lsd);
        }
    }

    /* The job of the descriptor page at `page` (0: the first), laid out
     * as write_job lays out the first. Besides the data, what the job
     * writes to the other descriptor pages (jobs it sizes, records it
     * moves) must agree; the model's writes there are kept. */
    uint32_t run(uint64_t page = 0)
    {
        page = page ? page : base;
        uint32_t clause[4] = {};
        EXPECT_EQ(zuno_sim_gpu_read(page + CODE, clause, sizeof(clause)), 0);
        const bool model = memcmp(clause, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES) == 0;
        const executable e = model ? compiled(clause[2]) : executable{};
        if (!e.ebin)
            return run_once(page);
        const std::vector<uint8_t> before_data = get(data, data_bytes), before_base = get(base, 4 * 4096);
        const uint32_t by_model = run_once(page);
        const std::vector<uint8_t> modelled = get(data, data_bytes);
        std::vector<uint8_t> modelled_base = get(base, 4 * 4096);
        const size_t own = page - base;
        std::copy(before_base.begin() + own, before_base.begin() + own + 4096, modelled_base.begin() + own);
        for (const int mode : { ZUNO_SIM_PROGRAMS_CODE, ZUNO_SIM_PROGRAMS_MODELS }) {
            put_bytes(data, before_data);
            put_bytes(base, before_base);
            use_compiled_code(e, page);
            zuno_sim_set_program_mode(mode);
            const uint32_t by_code = run_once(page);
            zuno_sim_set_program_mode(ZUNO_SIM_PROGRAMS_CODE);
            char message[256] = {};
            zuno_sim_last_clause_message(message, sizeof(message));
            EXPECT_EQ(by_code == BASE_JD_EVENT_DONE, by_model == BASE_JD_EVENT_DONE)
                << "program " << clause[2] << (mode ? " by digest" : " on code") << ": " << message;
            const std::vector<uint8_t> after = get(data, data_bytes);
            size_t at = 0;
            while (at < after.size() && after[at] == modelled[at])
                ++at;
            EXPECT_EQ(at, after.size()) << "program " << clause[2] << (mode ? " by digest" : " on code")
                                        << " wrote other bytes, the first at data + " << at;
            std::vector<uint8_t> after_base = get(base, 4 * 4096);
            std::copy(before_base.begin() + own, before_base.begin() + own + 4096, after_base.begin() + own);
            at = 0;
            while (at < after_base.size() && after_base[at] == modelled_base[at])
                ++at;
            EXPECT_EQ(at, after_base.size()) << "program " << clause[2] << (mode ? " by digest" : " on code")
                                             << " wrote other descriptor bytes, the first at base + " << at;
        }
        repeated += 2;
        put_bytes(base, modelled_base);
        return by_model;
    }
    /* Runs the job, which must fault and leave the data memory as it
     * was. */
    ::testing::AssertionResult fault_with_nothing_written()
    {
        const std::vector<uint8_t> before = get(data, data_bytes);
        const uint32_t code = run();
        if (code != ZUNO_SIM_CODE_JOB_FAULT)
            return ::testing::AssertionFailure() << "the job ended with event " << code << ", not a fault";
        if (get(data, data_bytes) != before)
            return ::testing::AssertionFailure() << "the faulting job wrote to the data memory";
        return ::testing::AssertionSuccess();
    }
    /* A copy job as the driver records it. */
    void write_copy(uint64_t src, uint64_t dst, uint32_t len)
    {
        const uint64_t m = src | dst;
        const uint32_t e = m % 16 == 0 ? 16 : m % 8 == 0 ? 8 : m % 4 == 0 ? 4 : m % 2 == 0 ? 2 : 1;
        const uint32_t comps = e < 4 ? e : 4, bits = e * 8 / comps;
        const uint32_t fmt = int_format(bits == 32 ? 5 : bits == 16 ? 4 : 3, comps);
        const uint32_t u[3] = { e, len / e, len % e };
        const uint32_t groups = u[1] ? (u[1] + 63) / 64 : 1;
        write_job(2, 32, groups, u, 12,
                  { { src, len, e, fmt }, { dst, len, e, fmt }, { src, len, 1, int_format(3, 1) },
                    { dst, len, 1, int_format(3, 1) } });
    }
    void write_fill(uint64_t dst, uint32_t words, uint32_t value)
    {
        const uint32_t e = words % 4 == 0 ? 4 : words % 2 ? 1 : 2;
        const uint32_t u[4] = { value, value, value, value };
        write_job(22, 1, words / e, u, 16, { { dst, 4ull * words, 4 * e, int_format(5, e) } });
    }
};

TEST_F(sim_compute, models_agree_with_a_byte_loop_over_random_ranges)
{
    std::mt19937 rng(82);
    for (int round = 0; round < 120; ++round) {
        std::vector<uint8_t> memory(DATA_BYTES);
        for (size_t i = 0; i < DATA_BYTES / 2; ++i)
            memory[i] = (uint8_t)rng();
        std::fill(memory.begin() + DATA_BYTES / 2, memory.end(), GUARD);
        put_bytes(data, memory);
        const bool fill = round % 3 == 0;
        const uint32_t dst_off = DATA_BYTES / 2 + (fill ? 4 * (rng() % 40) : rng() % 160);
        std::vector<uint8_t> want = memory;
        if (fill) {
            const uint32_t words = 1 + rng() % 700, value = (uint32_t)rng();
            for (uint32_t w = 0; w < words; ++w)
                memcpy(want.data() + dst_off + 4 * w, &value, 4);
            write_fill(data + dst_off, words, value);
        } else {
            const uint32_t src_off = rng() % 160, len = rng() % 2 ? rng() % 40 : rng() % 4000;
            memcpy(want.data() + dst_off, want.data() + src_off, len);
            write_copy(data + src_off, data + dst_off, len);
        }
        ASSERT_EQ(run(), BASE_JD_EVENT_DONE) << round;
        ASSERT_EQ(get(data, DATA_BYTES), want) << round;
    }
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 120u + repeated);
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u);
}

/* Views that the programs read element by element (strides wider than the
 * element) and a copy whose work groups reach only part of the elements. */
TEST_F(sim_compute, strides_and_the_invocation_space_bound_the_work)
{
    std::vector<uint8_t> memory(DATA_BYTES, GUARD);
    for (uint32_t i = 0; i < 256; ++i)
        memory[i] = (uint8_t)i;
    put_bytes(data, memory);
    /* 200 elements of 4 bytes, but one work group of 32 moves 64 of them. */
    const uint32_t u[3] = { 4, 200, 0 };
    const uint32_t fmt = int_format(3, 4);
    write_job(2, 32, 1, u, 12,
              { { data, 800, 4, fmt }, { data + 4096, 800, 4, fmt }, { data, 800, 1, int_format(3, 1) },
                { data + 4096, 800, 1, int_format(3, 1) } });
    ASSERT_EQ(run(), BASE_JD_EVENT_DONE);
    std::vector<uint8_t> got = get(data + 4096, 800);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 256, memory.begin()));
    EXPECT_EQ(got[256], GUARD);

    /* A fill with one word per element, 8 bytes apart. */
    const uint32_t v[4] = { 0x11223344u, 0, 0, 0 };
    write_job(22, 1, 5, v, 16, { { data + 8192, 40, 8, int_format(5, 1) } });
    ASSERT_EQ(run(), BASE_JD_EVENT_DONE);
    got = get(data + 8192, 40);
    for (uint32_t i = 0; i < 40; i += 4)
        EXPECT_EQ(got[i], i % 8 == 0 ? 0x44 : GUARD) << i;
}

TEST_F(sim_compute, jobs_without_a_model_are_counted_unmodelled)
{
    const uint32_t u[4] = {};
    put_bytes(data, std::vector<uint8_t>(64, GUARD));
    /* Code that is no model clause and no code the interpreter runs faults
     * as code the GPU cannot decode; an internal program's placeholder
     * without a model is not passed over either: no model, a job fault. */
    const struct { int program; uint32_t code; } cases[] = { { -1, ZUNO_SIM_CODE_INVALID_ENC },
                                                             { 34, ZUNO_SIM_CODE_JOB_FAULT } };
    for (const auto &c : cases) {
        write_job(c.program, 1, 4, u, 16, { { data, 16, 4, int_format(5, 1) } });
        ASSERT_EQ(run(), c.code) << c.program;
    }
    EXPECT_EQ(get(data, 64), std::vector<uint8_t>(64, GUARD));
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 2u);
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 0u);
    uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
    zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
    EXPECT_EQ(reasons[ZUNO_SIM_REASON_NO_MODEL], 1u);
    EXPECT_EQ(reasons[ZUNO_SIM_REASON_INSTRUCTION], 1u);
}

/* Every malformed record faults the atom before anything is written. */
TEST_F(sim_compute, bad_records_fault_with_nothing_written)
{
    struct bad_case {
        const char *what;
        uint32_t offset;        /* into the descriptor page */
        uint64_t value;
        uint32_t bytes;
    };
    const bad_case cases[] = {
        { "element past its view", BUFFERS + 16 + 12, 100, 4 },
        { "view of another kind", BUFFERS + 16, 0, 8 },
        { "view outside GPU memory", BUFFERS + 16, 0x10000001ull, 8 },
        { "uniform block smaller than read", TABLE + 80, 0, 8 },
        { "program descriptor outside GPU memory", JOB + 64 + 56, 0x40, 8 },
        { "uniform table outside GPU memory", JOB + 64 + 24, 0x40, 8 },
    };
    for (const bad_case &c : cases) {
        put_bytes(data, std::vector<uint8_t>(DATA_BYTES, GUARD));
        write_copy(data, data + 4096, 1000);
        ASSERT_EQ(zuno_sim_gpu_write(base + c.offset, &c.value, c.bytes), 0);
        /* The compiled code reads the views too, but its uniforms come
         * from the preloaded words: the uniform records are the model's
         * alone. */
        const bool views = c.offset >= BUFFERS && c.offset < ATTRIBUTES;
        EXPECT_EQ(views ? run() : run_once(), ZUNO_SIM_CODE_JOB_FAULT) << c.what;
        EXPECT_EQ(get(data + 4096, 1024), std::vector<uint8_t>(1024, GUARD)) << c.what;
    }
    /* A fill whose work groups reach past its view: 8 invocations, 2
     * elements. */
    const uint32_t value[4] = { 7, 7, 7, 7 };
    write_job(22, 1, 8, value, 16, { { data, 32, 16, int_format(5, 4) } });
    EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT);
    EXPECT_EQ(get(data, 64), std::vector<uint8_t>(64, GUARD));
    /* A copy whose counted elements pass its destination view. */
    const uint32_t u[3] = { 4, 64, 0 };
    write_job(2, 32, 1, u, 12,
              { { data, 256, 4, int_format(3, 4) }, { data + 4096, 128, 4, int_format(3, 4) },
                { data, 256, 1, int_format(3, 1) }, { data + 4096, 128, 1, int_format(3, 1) } });
    EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT);
    EXPECT_EQ(get(data + 4096, 1024), std::vector<uint8_t>(1024, GUARD));
}

/* copy_query_pool_results over random values with every flag word, and
 * process_occlusion_query over random per-core counters, against a CPU
 * reference with guard bytes around every destination. */
TEST_F(sim_compute, query_copies_follow_their_flags_and_occlusion_sums_add_the_cores)
{
    constexpr uint64_t VALUES = 0, AVAILABLE = 512, R32 = 1024, A32 = 1536, R64 = 2048, A64 = 3072;
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    const uint32_t u32 = int_format(5, 1), u64 = int_format(5, 2);
    for (uint32_t round = 0; round < 64; ++round) {
        const uint32_t flags = round % 16, n = 1 + random() % 40;
        std::vector<uint8_t> memory(4096, GUARD);
        std::vector<uint64_t> values(n), words(n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t kind = random() % 4;
            values[i] = kind == 0 ? 0 : kind == 1 ? random() : (uint64_t)random() << 32 | random();
            words[i] = random() % 3 == 0 ? 0 : (uint64_t)random() << (random() % 2 ? 32 : 0);
            memcpy(memory.data() + VALUES + 8 * i, &values[i], 8);
            memcpy(memory.data() + AVAILABLE + 8 * i, &words[i], 8);
        }
        std::vector<uint8_t> want = memory;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t available = ((flags & 8) ? words[i] : values[i]) != 0;
            const uint64_t narrow = values[i] > 0xFFFFFFFFull ? 0xFFFFFFFFull : values[i];
            if (available || (flags & 4)) {
                if (flags & 1)
                    memcpy(want.data() + R32 + 4 * i, &narrow, 4);
                else
                    memcpy(want.data() + R64 + 8 * i, &values[i], 8);
            }
            if (!(flags & 2)) {
                if (flags & 1)
                    memcpy(want.data() + A32 + 4 * i, &available, 4);
                else
                    memcpy(want.data() + A64 + 8 * i, &available, 8);
            }
        }
        put_bytes(data, memory);
        const uint32_t params[2] = { n, flags };
        write_job(17, 1, 1, params, 8,
                  { { data + VALUES, 8ull * n, 8, u64 }, { data + AVAILABLE, 8ull * n, 8, u64 },
                    { data + R32, 4ull * n, 4, u32 }, { data + A32, 4ull * n, 4, u32 },
                    { data + R64, 8ull * n, 8, u64 }, { data + A64, 8ull * n, 8, u64 } });
        ASSERT_EQ(run(), BASE_JD_EVENT_DONE) << "flags " << flags;
        ASSERT_EQ(get(data, 4096), want) << "flags " << flags << " queries " << n;
    }
    for (uint32_t round = 0; round < 16; ++round) {
        const uint32_t cores = round == 0 ? 0 : 1 + random() % 64;
        std::vector<uint8_t> memory(4096, GUARD);
        uint64_t sum = 0;
        for (uint32_t c = 0; c < cores; ++c) {
            const uint64_t counter = random() % 2 ? random() : (uint64_t)random() << 31 | random();
            sum += counter;
            memcpy(memory.data() + 8 * c, &counter, 8);
        }
        std::vector<uint8_t> want = memory;
        const uint64_t result[2] = { sum, 1 };
        memcpy(want.data() + 1024, result, 16);
        put_bytes(data, memory);
        write_job(37, 1, 1, &cores, 4, { { data, 8ull * (cores ? cores : 1), 8, u64 }, { data + 1024, 16, 8, u64 } });
        ASSERT_EQ(run(), BASE_JD_EVENT_DONE) << cores;
        ASSERT_EQ(get(data, 4096), want) << cores;
    }
    /* A sum over more cores than its view holds faults with nothing written. */
    put_bytes(data, std::vector<uint8_t>(4096, GUARD));
    const uint32_t cores = 9;
    write_job(37, 1, 1, &cores, 4, { { data, 64, 8, u64 }, { data + 1024, 16, 8, u64 } });
    EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT);
    EXPECT_EQ(get(data, 4096), std::vector<uint8_t>(4096, GUARD));
}

} // namespace

namespace {

/* dispatch_indirect: the command's counts become the target job's count
 * fields and its system values; a zero count or counts beyond the 32-bit
 * word make the target a null job with zero counts; a storage table too
 * small for three addresses faults with nothing written. */
TEST_F(sim_compute, the_indirect_patch_rewrites_the_dispatch_job)
{
    constexpr uint64_t COMMAND = 0, TARGET = 256, VALUES = 512, ADDRESSES = 1024;
    struct patch_case {
        const char *what;
        uint32_t counts[3];
        uint32_t table_bytes;
        uint32_t code;          /* event code */
        uint8_t type;           /* the target's type byte afterwards */
        uint32_t dims, split;   /* afterwards */
        uint32_t written[3];
    };
    /* Target: workgroup 8 x 1 x 1, recorded with one workgroup. */
    const uint32_t dims = 7, split = 3 | 3 << 5 | 3 << 10 | 3 << 16 | 3 << 22 | 3u << 28;
    const patch_case cases[] = {
        { "5 x 2 x 3", { 5, 2, 3 }, 32, 1, 9, 7 | 4 << 3 | 1 << 6 | 2 << 7,
          3 | 3 << 5 | 3 << 10 | 6 << 16 | 7 << 22 | 3u << 28, { 5, 2, 3 } },
        { "zero count", { 4, 0, 1 }, 32, 1, 3, dims, split, { 0, 0, 0 } },
        { "too wide", { 65536, 65536, 2 }, 32, 1, 3, dims, split, { 0, 0, 0 } },
        { "table of two", { 5, 2, 3 }, 16, ZUNO_SIM_CODE_JOB_FAULT, 9, dims, split,
          { 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu } },
    };
    for (const patch_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t unused[4] = {};
        write_job(19, 1, 1, unused, 16, {});
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | (c.table_bytes / 16 - 1));
        put(data + ADDRESSES, data + COMMAND);
        put(data + ADDRESSES + 8, data + TARGET);
        put(data + ADDRESSES + 16, data + VALUES);
        put_bytes(data, std::vector<uint8_t>(1024, 0xFF));
        put_bytes(data + COMMAND, std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(c.counts),
                                                       reinterpret_cast<const uint8_t *>(c.counts) + 12));
        put(data + TARGET + 16, (uint8_t)9);
        put(data + TARGET + 32, dims);
        put(data + TARGET + 36, split);
        /* The compiled code reads the addresses from its preloaded words,
         * not through the table: a short table is the model's check. */
        EXPECT_EQ(c.table_bytes >= 24 ? run() : run_once(), c.code);
        EXPECT_EQ(get(data + TARGET + 16, 1)[0], c.type);
        const std::vector<uint8_t> job = get(data + TARGET + 32, 8);
        uint32_t after[2];
        memcpy(after, job.data(), 8);
        EXPECT_EQ(after[0], c.dims);
        EXPECT_EQ(after[1], c.split);
        const std::vector<uint8_t> values = get(data + VALUES + 32, 12);
        uint32_t written[3];
        memcpy(written, values.data(), 12);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(written[i], c.written[i]) << i;
    }
}

/* drawcalls: each work group completes one draw record. A direct draw
 * gets its vertex range in both jobs' invocation spaces, its index count,
 * first vertex and padded count in the calls, and its buffers from the
 * growable region: the position buffer in both calls and behind the
 * kind-1 output record, the other outputs after it. No vertex, an empty
 * viewport or a full region makes both jobs null jobs (a full region also
 * sets the error word). An indexed draw shades its scanned index range
 * plus the vertex offset and hands the tiler its indices, restart index
 * and base-vertex offset; an empty range or indices past the bound buffer
 * make null jobs. */
class sim_drawcalls : public sim_compute {
protected:
    static constexpr uint64_t ADDRESSES = 0, REGION = 64, ERROR = 128, PARAMS = 256, RECORD = 512,
                              VERTEX = 1024, TILER = 1280, OUTPUTS = 1600, KINDS = 1664, VIEWPORT = 1728,
                              STAGE0 = 2048, HEAP = 4096;
    /* `pilot_pc`: the batch's stage-0 table of uvec4 entries in the
     * format the scheduler binds it in, here without pilots (zero),
     * `table_bytes` long. */
    const uint32_t UVEC4 = int_format(5, 4);
    /* One draw record of {count, instances, first, fourth, fifth}. */
    void write_draw(const uint32_t params[5], uint32_t region_bytes, uint8_t index_type, bool empty_viewport,
                    uint32_t table_bytes = 1024, uint32_t views = 1)
    {
        const uint32_t unused[4] = {};
        write_job(20, 1, 1, unused, 16, { { data + STAGE0, table_bytes, 16, UVEC4 } }, 1, views);
        put_bytes(data, std::vector<uint8_t>(DATA_BYTES, 0));
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES, data + REGION);
        put(data + ADDRESSES + 8, data + RECORD);
        put(data + REGION, data + HEAP);
        put(data + REGION + 8, region_bytes);
        put(data + REGION + 12, 64u);
        put(data + REGION + 24, data + ERROR);
        for (int i = 0; i < 5; ++i)
            put(data + PARAMS + 4 * i, params[i]);
        put(data + RECORD + 32, data + PARAMS);
        put(data + RECORD + 40, data + VERTEX);
        put(data + RECORD + 48, data + TILER);
        put(data + RECORD + 72, data + OUTPUTS);
        put(data + RECORD + 96, data + KINDS);
        put(data + RECORD + 136, 2u);
        if (empty_viewport) {
            put(data + RECORD + 112, data + VIEWPORT);
            const uint16_t rect[4] = { 5, 5, 4, 9 };
            for (int i = 0; i < 4; ++i)
                put(data + VIEWPORT + 24 + 2 * i, rect[i]);
        }
        put(data + VERTEX + 16, (uint8_t)11);
        put(data + TILER + 16, (uint8_t)15);
        put(data + VERTEX + 36, 1u << 29);
        put(data + TILER + 41, index_type);
        put(data + OUTPUTS, 1ull);
        put(data + OUTPUTS + 8, 16u);
        put(data + OUTPUTS + 16, 1ull);
        put(data + OUTPUTS + 24, 8u);
        put(data + KINDS, 1u);
        put(data + KINDS + 4, 3u);
    }
    uint32_t u32(uint64_t at)
    {
        uint32_t v;
        memcpy(&v, get(data + at, 4).data(), 4);
        return v;
    }
    uint64_t u64(uint64_t at)
    {
        uint64_t v;
        memcpy(&v, get(data + at, 8).data(), 8);
        return v;
    }
    /* Both jobs ran (or were nulled) and the buffers of `slots` slots. */
    void expect_completed(bool runs, uint32_t dims, uint32_t split, uint8_t padded, uint64_t slots)
    {
        EXPECT_EQ(get(data + VERTEX + 16, 1)[0], runs ? 11u : 3u);
        EXPECT_EQ(get(data + TILER + 16, 1)[0], runs ? 15u : 3u);
        if (!runs)
            return;
        const uint64_t position = data + HEAP + 64;
        for (uint64_t job : { VERTEX, TILER }) {
            EXPECT_EQ(u32(job + 32), dims);
            EXPECT_EQ(u32(job + 36) & 0x0FFFFFFFu, split);
        }
        EXPECT_EQ(u32(VERTEX + 36) >> 28, 2u) << "the bits above the split are kept";
        EXPECT_EQ(get(data + VERTEX + 64 + 2, 1)[0], padded);
        EXPECT_EQ(get(data + TILER + 128 + 2, 1)[0], padded);
        EXPECT_EQ(u64(VERTEX + 64 + 16), position);
        EXPECT_EQ(u64(TILER + 128 + 16), position);
        EXPECT_EQ(u64(OUTPUTS), position | 1);
        EXPECT_EQ(u32(OUTPUTS + 12), slots * 16);
        EXPECT_EQ(u64(OUTPUTS + 16), (position + ((slots * 16 + 63) & ~63ull)) | 1);
        EXPECT_EQ(u32(OUTPUTS + 28), slots * 8);
    }
};

TEST_F(sim_drawcalls, completes_the_batch_draws)
{
    struct draw_case {
        const char *what;
        uint32_t count, instances, region_bytes;
        bool empty_viewport;
        bool runs;              /* false: null jobs */
        uint32_t dims, split;   /* both jobs, when run */
        uint8_t padded;
        uint32_t used, error;   /* afterwards */
    };
    const uint32_t s2 = 2 | 2 << 5 | 2 << 10 | 2 << 16 | 2 << 22;
    const draw_case cases[] = {
        { "three vertices", 3, 1, 4096, false, true, 2, s2, 0, 64 + 64 + 64, 0 },
        { "two instances", 3, 2, 4096, false, true, 2 | 1 << 2, s2, 1 << 5, 64 + 128 + 64, 0 },
        { "no vertices", 0, 1, 4096, false, false, 0, 0, 0, 64, 0 },
        { "no instances", 3, 0, 4096, false, false, 0, 0, 0, 64, 0 },
        { "empty viewport", 3, 1, 4096, true, false, 0, 0, 0, 64, 0 },
        { "full region", 3, 1, 128, false, false, 0, 0, 0, 64, 1 },
    };
    for (const draw_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t params[5] = { c.count, c.instances, 5, 0, 0 };
        write_draw(params, c.region_bytes, 0, c.empty_viewport);
        EXPECT_EQ(run(), 1u);
        EXPECT_EQ(u32(REGION + 12), c.used);
        EXPECT_EQ(u32(ERROR), c.error);
        expect_completed(c.runs, c.dims, c.split, c.padded, uint64_t(c.instances > 1 ? 3 : c.count) * c.instances);
        if (!c.runs)
            continue;
        EXPECT_EQ(u32(TILER + 52), c.count - 1);
        EXPECT_EQ(u32(VERTEX + 64 + 4), 5u);
    }
}

/* Per-instance vertex inputs: drawcalls turns each marked buffer (type 4
 * and its continuation) into a divider of the slot by the padded count
 * times the binding's divisor, which divides exactly for every slot, and
 * moves the attributes reading it to the first instance's element less
 * the first vertex; the draw parameters get the first instance, the base
 * vertex and draw 0. */
TEST_F(sim_drawcalls, per_instance_inputs_divide_their_slots_and_take_the_first_instance)
{
    static constexpr uint64_t NON_RMU = 1792, ATTRIBUTES = 1920, BUFFERS = 1952, DIVISORS = 2000;
    struct instance_case {
        uint32_t count, instances, divisor, first_vertex, first_instance;
        uint32_t type, period;       /* the divider written and what it divides by */
    };
    const instance_case cases[] = {
        { 3, 2, 1, 5, 7, 4, 3 },     /* padded count 3 */
        { 4, 1, 1, 0, 2, 2, 4 },     /* one instance: the vertex count, a power of two */
        { 3, 2, 2, 0, 9, 4, 6 },
        { 9, 3, 1, 2, 1, 4, 9 },
    };
    for (const instance_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.instances << " / " << c.divisor);
        const uint32_t params[5] = { c.count, c.instances, c.first_vertex, c.first_instance, 0 };
        write_draw(params, 4096, 0, false);
        put(data + RECORD + 88, data + NON_RMU);
        put(data + RECORD + 56, data + ATTRIBUTES);
        put(data + RECORD + 64, data + BUFFERS);
        put(data + RECORD + 104, data + DIVISORS);
        put(data + RECORD + 128, 2u);
        put(data + RECORD + 132, 3u);
        const uint64_t vertices = data + 8192, colours = data + 8448;
        put(data + BUFFERS, vertices | 1);
        put(data + BUFFERS + 8, 16u);
        put(data + BUFFERS + 12, 256u);
        put(data + BUFFERS + 16, colours | 4);
        put(data + BUFFERS + 24, 16u);
        put(data + BUFFERS + 28, 256u);
        put(data + BUFFERS + 32, 0x20ull);
        put(data + ATTRIBUTES, 0u);
        put(data + ATTRIBUTES + 4, 0u);
        put(data + ATTRIBUTES + 8, 1u);
        put(data + ATTRIBUTES + 12, 0xDEADu);  /* the array's offset replaces it */
        const uint32_t table[6] = { 0, 0, 4, c.divisor, 0, 0 };
        for (uint32_t i = 0; i < 6; ++i)
            put(data + DIVISORS + 4 * i, table[i]);
        EXPECT_EQ(run(), 1u);

        const uint64_t word = u64(BUFFERS + 16);
        EXPECT_EQ(word & 63u, c.type);
        EXPECT_EQ(word & 0x00FFFFFFFFFFFFC0ull, colours);
        EXPECT_EQ(u64(BUFFERS) , vertices | 1) << "a per-vertex buffer stays linear";
        const uint32_t shift = (uint32_t)(word >> 56) & 31, round = (uint32_t)(word >> 61) & 1;
        const uint64_t magic = (uint64_t)u32(BUFFERS + 36) + 0x80000000ull;
        for (uint64_t slot = 0; slot < 4096; ++slot) {
            const uint64_t element = c.type == 2 ? slot >> shift : ((slot + round) * magic) >> (32 + shift);
            ASSERT_EQ(element, slot / c.period) << "slot " << slot;
        }
        EXPECT_EQ(u32(ATTRIBUTES + 12), 4 + (c.first_instance / c.divisor - c.first_vertex) * 16);
        EXPECT_EQ(u32(ATTRIBUTES + 4), 0u) << "an attribute of another buffer keeps its offset";
        const uint32_t ids[5] = { 0, c.first_instance, c.first_vertex, c.first_instance, 0 };
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(u32(NON_RMU + 80 + 4 * i), ids[i]) << i;
    }
}

/* The batch job reads its draws' entries of `pilot_pc`: a table too short
 * for them, or a job without the view, faults the job before it writes
 * anything. */
TEST_F(sim_drawcalls, a_stage_table_without_the_draws_entries_faults)
{
    for (const bool bound : { true, false }) {
        SCOPED_TRACE(bound ? "a short table" : "no view");
        const uint32_t params[5] = { 3, 1, 5, 0, 0 };
        write_draw(params, 4096, 0, false, 8);
        if (!bound)
            put(base + JOB + 64 + 72, uint64_t(0));
        EXPECT_NE(run(), 1u);
        EXPECT_EQ(u32(REGION + 12), 64u) << "nothing allocated";
        EXPECT_EQ(get(data + VERTEX + 16, 1)[0], 11u) << "the draw's jobs untouched";
    }
}

/* Each draw's vertex pilot runs once, drawn or not, with its call
 * descriptor's address as its argument: the pilot here stores the low
 * word of that address into the descriptor's first word. The jump takes
 * the low word of the pilot's code address, the rest being the batch
 * program's: an upper half of another 4 GiB is not read. */
TEST_F(sim_drawcalls, each_draw_runs_its_vertex_pilot)
{
    static constexpr uint64_t CALL = 3072, PILOT = 3200, PILOT_CODE = 3328;
    std::string errors;
    const std::string code = sim_store_argument_clause(&errors);
    ASSERT_FALSE(code.empty()) << errors;
    struct pilot_case {
        const char *what;
        uint32_t count;
        uint64_t upper;     /* XORed into the code word's upper half */
    };
    const pilot_case cases[] = {
        { "a draw", 3, 0 },
        { "a draw of null jobs", 0, 0 },
        { "a code word of other 4 GiB", 3, 0x5A5ull << 32 },
    };
    for (const pilot_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t count = c.count;
        const uint32_t params[5] = { count, 1, 5, 0, 0 };
        write_draw(params, 4096, 0, false);
        put(data + STAGE0, data + CALL);
        put(data + STAGE0 + 8, data + PILOT);
        put(data + PILOT, (data + PILOT_CODE) ^ c.upper);
        put_bytes(data + PILOT_CODE, std::vector<uint8_t>(code.begin(), code.end()));
        EXPECT_EQ(run(), 1u);
        EXPECT_EQ(u32(CALL), uint32_t(data + CALL)) << "the pilot ran with its call";
        EXPECT_EQ(get(data + VERTEX + 16, 1)[0], count ? 11u : 3u);
    }
}

/* A multiview pass: work group (x, y) draws record x for view y, whose
 * jobs lie y strides after view 0's (vertex 256 bytes, tiler 320) and
 * whose output records follow view 0's. Each view has buffers of its own,
 * bumped in view order. A captured draw in a second view is not done. */
TEST_F(sim_drawcalls, every_view_gets_its_own_jobs_and_buffers)
{
    static constexpr uint64_t VIEW_VERTEX = 8192, VIEW_TILER = 8704, XFB = 9728;
    const uint32_t s2 = 2 | 2 << 5 | 2 << 10 | 2 << 16 | 2 << 22;
    for (const bool captured : { false, true }) {
        SCOPED_TRACE(captured ? "captured" : "plain");
        const uint32_t params[5] = { 3, 1, 5, 0, 0 };
        write_draw(params, 4096, 0, false, 1024, 2);
        put(data + RECORD + 40, data + VIEW_VERTEX);
        put(data + RECORD + 48, data + VIEW_TILER);
        for (uint32_t v = 0; v < 2; ++v) {
            put(data + VIEW_VERTEX + 256 * v + 16, (uint8_t)11);
            put(data + VIEW_VERTEX + 256 * v + 36, 1u << 29);
            put(data + VIEW_TILER + 320 * v + 16, (uint8_t)15);
            put(data + OUTPUTS + 32 * v, 1ull);
            put(data + OUTPUTS + 32 * v + 8, 16u);
            put(data + OUTPUTS + 32 * v + 16, 1ull);
            put(data + OUTPUTS + 32 * v + 24, 8u);
        }
        if (captured)
            put(data + RECORD + 16, data + XFB);
        const uint32_t event = run();
        if (captured) {
            EXPECT_NE(event, 1u);
            EXPECT_EQ(u32(REGION + 12), 64u) << "nothing allocated";
            continue;
        }
        ASSERT_EQ(event, 1u);
        EXPECT_EQ(u32(REGION + 12), 64u + 2 * 128u);
        for (uint32_t v = 0; v < 2; ++v) {
            SCOPED_TRACE(v);
            const uint64_t position = data + HEAP + 64 + 128 * v;
            const uint64_t vertex = VIEW_VERTEX + 256 * v, tiler = VIEW_TILER + 320 * v;
            EXPECT_EQ(u32(vertex + 32), 2u);
            EXPECT_EQ(u32(vertex + 36) & 0x0FFFFFFFu, s2);
            EXPECT_EQ(u32(tiler + 32), 2u);
            EXPECT_EQ(u32(tiler + 52), 2u);
            EXPECT_EQ(u32(vertex + 64 + 4), 5u);
            EXPECT_EQ(u64(vertex + 64 + 16), position);
            EXPECT_EQ(u64(tiler + 128 + 16), position);
            EXPECT_EQ(u64(OUTPUTS + 32 * v), position | 1);
            EXPECT_EQ(u64(OUTPUTS + 32 * v + 16), (position + 64) | 1);
        }
    }
}

TEST_F(sim_drawcalls, completes_indexed_draws)
{
    constexpr uint64_t INDICES = 0x2000;
    struct indexed_case {
        const char *what;
        uint32_t count, instances, first_index;
        int32_t vertex_offset;
        uint32_t minimum, maximum, bound_indices;
        bool runs;
        uint32_t dims, split;   /* both jobs, when run */
        uint8_t padded;
        uint64_t slots;
    };
    /* The range 4-9 is 6 slots: local-size fields of 3 bits. */
    const uint32_t s3 = 3 | 3 << 5 | 3 << 10 | 3 << 16 | 3 << 22;
    const indexed_case cases[] = {
        { "range 4-9, offset 10", 6, 1, 2, 10, 4, 9, 16, true, 5, s3, 0, 6 },
        { "negative offset", 6, 1, 2, -4, 4, 9, 16, true, 5, s3, 0, 6 },
        { "two instances pad the range to 7", 6, 2, 2, 0, 4, 9, 16, true, 5 | 1 << 3, s3, 3 << 5, 14 },
        { "nothing scanned", 6, 1, 2, 0, 0xFFFFFFFFu, 0, 16, false, 0, 0, 0, 0 },
        { "indices past the buffer", 6, 1, 11, 0, 4, 9, 16, false, 0, 0, 0, 0 },
        { "no indices", 0, 1, 0, 0, 4, 9, 16, false, 0, 0, 0, 0 },
    };
    for (const indexed_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t params[5] = { c.count, c.instances, c.first_index, (uint32_t)c.vertex_offset, 0 };
        write_draw(params, 4096, 2, false);
        put(data + RECORD + 80, data + INDICES);
        put(data + RECORD + 120, 2u);
        put(data + RECORD + 124, c.bound_indices);
        put(data + RECORD + 144, 0xFFFFu);
        put(data + RECORD + 148, c.minimum);
        put(data + RECORD + 152, c.maximum);
        EXPECT_EQ(run(), 1u);
        EXPECT_EQ(u32(ERROR), 0u);
        expect_completed(c.runs, c.dims, c.split, c.padded, c.slots);
        if (!c.runs)
            continue;
        EXPECT_EQ(u32(TILER + 52), c.count - 1) << "the tiler walks every index";
        EXPECT_EQ(u32(VERTEX + 64 + 4), c.minimum + (uint32_t)c.vertex_offset) << "first vertex";
        EXPECT_EQ(u32(TILER + 44), 0u - c.minimum) << "index - minimum is the slot";
        EXPECT_EQ(u32(TILER + 48), 0xFFFFu);
        EXPECT_EQ(u64(TILER + 56), data + INDICES + 2 * c.first_index);
    }

    /* A record whose index size disagrees with the tiler job, other than
     * an adjacency draw's 32-bit job, or is no index size, faults with
     * nothing written. */
    const struct {
        uint32_t record_size;
        uint8_t job_type;
    } disagreeing[] = { { 2, 1 }, { 4, 2 }, { 0, 1 }, { 3, 3 }, { 2, 4 } };
    for (const auto &c : disagreeing) {
        SCOPED_TRACE(testing::Message() << "record " << c.record_size << ", job " << int(c.job_type));
        const uint32_t params[5] = { 6, 1, 0, 0, 0 };
        write_draw(params, 4096, c.job_type, false);
        put(data + RECORD + 120, c.record_size);
        put(data + RECORD + 124, 16u);
        put(data + RECORD + 152, 9u);
        EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT);
        EXPECT_EQ(get(data + TILER + 16, 1)[0], 15u);
        EXPECT_EQ(u32(REGION + 12), 64u);
    }
}

/* An adjacency draw's tiler job draws the 32-bit list the adjacency
 * removal writes, whatever the draw's indices: drawcalls sizes the draw
 * by the record's index size and gives the job its space, base vertex and
 * a restart index that never matches, and leaves the list and its count
 * to the removal. A 32-bit indexed one it completes as any indexed draw. */
TEST_F(sim_drawcalls, adjacency_draws_leave_their_list_to_the_removal)
{
    constexpr uint64_t INDICES = 0x2000;
    const uint32_t s3 = 3 | 3 << 5 | 3 << 10 | 3 << 16 | 3 << 22;
    const struct {
        const char *what;
        uint32_t index_size;    /* 0: no indices */
        uint32_t first_vertex;  /* the shaded range's first */
        uint32_t base_vertex, restart, index_count;
        uint64_t indices;
    } cases[] = {
        { "no indices", 0, 2, 0, 0xFFFFFFFFu, 0xA5A5A5A5u, 0xA5A5A5A5A5A5A5A5ull },
        { "8-bit indices", 1, 4 + 10, 0u - 4, 0xFFFFFFFFu, 0xA5A5A5A5u, 0xA5A5A5A5A5A5A5A5ull },
        { "16-bit indices", 2, 4 + 10, 0u - 4, 0xFFFFFFFFu, 0xA5A5A5A5u, 0xA5A5A5A5A5A5A5A5ull },
        { "32-bit indices", 4, 4 + 10, 0u - 4, 0xFFFFu, 5, data + INDICES + 4 * 2 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* Six vertices, or six indices from index 2 over the range 4-9. */
        const uint32_t params[5] = { 6, 1, 2, c.index_size ? 10u : 0u, 0 };
        write_draw(params, 4096, 3, false);
        put(data + TILER + 52, 0xA5A5A5A5u);
        put(data + TILER + 56, 0xA5A5A5A5A5A5A5A5ull);
        if (c.index_size) {
            put(data + RECORD + 80, data + INDICES);
            put(data + RECORD + 120, c.index_size);
            put(data + RECORD + 124, 16u);
            put(data + RECORD + 144, 0xFFFFu);
            put(data + RECORD + 148, 4u);
            put(data + RECORD + 152, 9u);
        }
        EXPECT_EQ(run(), 1u);
        EXPECT_EQ(u32(ERROR), 0u);
        expect_completed(true, 5, s3, 0, 6);
        EXPECT_EQ(u32(VERTEX + 64 + 4), c.first_vertex);
        EXPECT_EQ(u32(TILER + 44), c.base_vertex);
        EXPECT_EQ(u32(TILER + 48), c.restart);
        EXPECT_EQ(u32(TILER + 52), c.index_count);
        EXPECT_EQ(u64(TILER + 56), c.indices);
    }
}

/* A tessellated draw: its description gets the patch and block counts and
 * the chain's per-patch and scan jobs their work-group counts (32-wide
 * jobs keep their work-group size); from the region after the draw's,
 * 64-byte aligned, the control stage's outputs (a control point or a patch
 * an element; the levels' buffer also the chain's record 1), then the
 * chain's per-patch and scan buffers (records 5-9: 8 bytes a patch, 16 a
 * patch twice, 16 a block, 16 a group);
 * the vertex job runs as for a plain draw and the tiler job is left to
 * the chain's allocator. A draw without a whole patch nulls the control
 * job, the chain's jobs and its own. A geometry stage after the chain is
 * the chain's allocator's to size: its description is left as it is and
 * the draw takes no bytes for it. */
TEST_F(sim_drawcalls, fills_the_tessellation_description)
{
    constexpr uint64_t TESS = 8192, JOBS = 8448, TABLE_AT = 9216; /* jobs: control, pass 1, pass2 x3, pass3 x2 */
    /* The control stage's outputs: a packed buffer of stride 16 a control
     * point, the levels' buffer (24 bytes a patch), an image, the
     * evaluation stage's coordinates and patch numbers (the allocator's). */
    constexpr uint64_t CONTROL = 9600, CONTROL_KINDS = 9688, NON_RMU = 9728, POINTS_OUT = 4, GEOM_DESC = 9856;
    constexpr uint32_t CONTROL_KIND[5] = { 3, 10, 13, 7, 8 }, CONTROL_STRIDE[5] = { 16, 24, 0, 4, 4 };
    const uint32_t wide = 5 | 5 << 5 | 5 << 10;
    struct tess_case {
        const char *what;
        uint32_t count, instances, points;
        uint32_t patches, blocks, groups; /* 0 patches: null jobs */
        bool geometry = false;
    };
    const tess_case cases[] = {
        { "four triangles twice", 12, 2, 3, 8, 1, 1 },
        { "four triangles twice into a geometry stage", 12, 2, 3, 8, 1, 1, true },
        { "a partial patch is dropped", 14, 1, 4, 3, 1, 1 },
        { "many patches", 100, 41, 1, 4100, 129, 5 },
        { "no whole patch", 2, 3, 3, 0, 0, 0 },
        { "no points per patch", 12, 1, 0, 0, 0, 0 },
    };
    /* Triangles in, an invocation each, one layer: drawcalls would write
     * the input count and the invocations were the draw not tessellated. */
    std::vector<uint8_t> geometry_description(176, 0);
    const uint32_t geometry_words[4] = { 1, 4, 0, 1 }; /* invocations, input type, count, layers */
    memcpy(geometry_description.data() + 136, geometry_words, sizeof(geometry_words));
    for (const tess_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t params[5] = { c.count, c.instances, 0, 0, 0 };
        const auto write_tess_draw = [&](uint32_t region_bytes) {
            write_draw(params, region_bytes, 0, false);
            put(data + RECORD + 88, data + NON_RMU);
            put(data + RECORD + 0, data + TESS);
            put(data + TESS + 116, c.points);
            put(data + TESS + 80, data + TABLE_AT);
            put_bytes(data + TABLE_AT, std::vector<uint8_t>(288, 0));
            put(data + TESS + 88, data + CONTROL_KINDS);
            put(data + TESS + 104, data + CONTROL);
            put(data + TESS + 112, 5u);
            put(data + TESS + 120, (uint32_t)POINTS_OUT);
            if (c.geometry) {
                put_bytes(data + GEOM_DESC, geometry_description);
                put(data + RECORD + 8, data + GEOM_DESC);
            }
            for (uint32_t k = 0; k < 5; ++k) {
                put(data + CONTROL + 16 * k, uint64_t(0x40) * (k + 1) | 1u);
                put(data + CONTROL + 16 * k + 8, CONTROL_STRIDE[k]);
                put(data + CONTROL + 16 * k + 12, 0u);
                put(data + CONTROL_KINDS + 4 * k, CONTROL_KIND[k]);
            }
            for (uint32_t k = 0; k < 7; ++k) {
                const uint64_t job = JOBS + 64 * k;
                put(data + TESS + 24 + 8 * k, data + job);
                put(data + job + 16, (uint8_t)9);
                const bool scan = k == 2 || k == 3; /* tess_pass2_patch and _block: 32 wide */
                put(data + job + 32, scan ? 31u : 0u);
                put(data + job + 36, scan ? wide : 0u);
            }
        };
        /* Room for the vertex buffers: the region's memory is not written. */
        write_tess_draw(1u << 22);
        EXPECT_EQ(run(), 1u);
        const bool runs = c.patches != 0;
        EXPECT_EQ(get(data + VERTEX + 16, 1)[0], runs ? 11u : 3u);
        EXPECT_EQ(get(data + TILER + 16, 1)[0], runs ? 15u : 3u);
        EXPECT_EQ(u32(TILER + 32), 0u) << "the allocator sets the tiler job";
        EXPECT_EQ(u32(TILER + 52), 0u);
        EXPECT_EQ(u64(TILER + 128 + 16), 0u);
        for (uint32_t k = 0; k < 7; ++k)
            EXPECT_EQ(get(data + JOBS + 64 * k + 16, 1)[0], runs ? 9u : 3u) << k;
        if (!runs)
            continue;
        EXPECT_EQ(u32(TESS + 124), c.patches);
        EXPECT_EQ(u32(TESS + 128), c.blocks);
        EXPECT_EQ(u32(TESS + 132), c.groups);
        /* The control outputs first: the packed buffer for every control
         * point, the levels a patch (also the table's record 1), the
         * image left alone. */
        uint64_t at = u64(CONTROL) & ~63ull;
        EXPECT_GT(at, u64(REGION)) << "from the region";
        EXPECT_EQ(u64(CONTROL), at | 1u);
        EXPECT_EQ(u32(CONTROL + 12), c.patches * POINTS_OUT * 16);
        at += (c.patches * POINTS_OUT * 16 + 63) & ~63ull;
        EXPECT_EQ(u64(CONTROL + 16), at | 1u);
        EXPECT_EQ(u32(CONTROL + 28), c.patches * 24);
        EXPECT_EQ(u64(TABLE_AT + 16), at | 1u) << "the levels";
        EXPECT_EQ(u32(TABLE_AT + 24), 24u);
        EXPECT_EQ(u32(TABLE_AT + 28), c.patches * 24);
        at += (c.patches * 24 + 63) & ~63ull;
        EXPECT_EQ(u64(CONTROL + 32), 0xC0u | 1u) << "the image";
        EXPECT_EQ(u32(CONTROL + 44), 0u);
        EXPECT_EQ(u64(CONTROL + 48), 0x100u | 1u) << "the coordinates, the allocator's";
        EXPECT_EQ(u32(CONTROL + 60), 0u);
        EXPECT_EQ(u64(CONTROL + 64), 0x140u | 1u) << "the patch numbers, the allocator's";
        EXPECT_EQ(u32(CONTROL + 76), 0u);
        const uint32_t strides[5] = { 8, 16, 16, 16, 16 }, elements[5] = { c.patches, c.patches, c.patches,
                                                                           c.blocks, c.groups };
        for (uint32_t k = 0; k < 5; ++k) {
            SCOPED_TRACE("record " + std::to_string(5 + k));
            EXPECT_EQ(u64(TABLE_AT + 16 * (5 + k)), at | 1u);
            EXPECT_EQ(u32(TABLE_AT + 16 * (5 + k) + 8), strides[k]);
            EXPECT_EQ(u32(TABLE_AT + 16 * (5 + k) + 12), strides[k] * elements[k]);
            at += (strides[k] * elements[k] + 63) & ~63ull;
        }
        EXPECT_EQ(u64(REGION) + u32(REGION + 12), at) << "the chain's buffers end the region's used bytes";
        if (c.geometry) {
            EXPECT_EQ(get(data + GEOM_DESC, 176), geometry_description) << "the geometry description is the allocator's";
        }
        EXPECT_EQ(get(data + TABLE_AT, 16), std::vector<uint8_t>(16, 0)) << "record 0 is not the draw's";
        EXPECT_EQ(get(data + TABLE_AT + 32, 48), std::vector<uint8_t>(48, 0)) << "no box: records 2-4 stay";
        EXPECT_EQ(get(data + TABLE_AT + 160, 128), std::vector<uint8_t>(128, 0)) << "records 10-17 are the allocator's";
        EXPECT_EQ(u32(VERTEX + 32) & ((1u << ceil_log2(c.count)) - 1), c.count - 1) << "vertex job as drawn";
        /* pass 1, pass2 patch, block, sum, pass3 index, point */
        const uint32_t groups[6] = { c.patches, c.blocks, c.groups, c.patches, c.patches, c.patches };
        for (uint32_t k = 0; k < 6; ++k) {
            SCOPED_TRACE(k);
            const uint64_t job = JOBS + 64 * (k + 1);
            /* Fields at the split's boundaries: size x at 0, counts at
             * boundaries 3, 4 and 5. */
            const uint32_t word = u32(job + 32), split = u32(job + 36);
            const uint32_t s1 = split & 0x1Fu, s3 = split >> 10 & 0x3Fu, s4 = split >> 16 & 0x3Fu,
                           s5 = split >> 22 & 0x3Fu;
            auto field = [&](uint32_t from, uint32_t to) {
                return (uint32_t)(((uint64_t)word >> from) & ((1ull << (to - from)) - 1)) + 1;
            };
            EXPECT_EQ(field(0, s1), k == 1 || k == 2 ? 32u : 1u);
            EXPECT_EQ(field(s3, s4), groups[k]);
            EXPECT_EQ(s5, s4) << "one work group in y";
            EXPECT_EQ(field(s5, 32), 1u);
        }
        {
            /* The control job: a work group a patch of an instance in x,
             * an instance in y, its size kept; the counts in
             * NumWorkGroups_tc, which the stage numbers its patch by. */
            const uint32_t word = u32(JOBS + 32), split = u32(JOBS + 36);
            const uint32_t s3 = split >> 10 & 0x3Fu, s4 = split >> 16 & 0x3Fu, s5 = split >> 22 & 0x3Fu;
            auto field = [&](uint32_t from, uint32_t to) {
                return (uint32_t)(((uint64_t)word >> from) & ((1ull << (to - from)) - 1)) + 1;
            };
            EXPECT_EQ(field(s3, s4), c.patches / c.instances) << "the control job's patches";
            EXPECT_EQ(field(s4, s5), c.instances) << "the control job's instances";
            EXPECT_EQ(u32(NON_RMU + 48), c.patches / c.instances);
            EXPECT_EQ(u32(NON_RMU + 52), c.instances);
        }
        /* A region a byte short of the chain's buffers: the error word,
         * and every job of the draw a null job. */
        write_tess_draw(u32(REGION + 12) - 1);
        EXPECT_EQ(run(), 1u);
        EXPECT_EQ(u32(ERROR), 1u) << "a region one byte short";
        EXPECT_EQ(get(data + VERTEX + 16, 1)[0], 3u);
        for (uint32_t k = 0; k < 7; ++k)
            EXPECT_EQ(get(data + JOBS + 64 * k + 16, 1)[0], 3u) << k;
    }
}

/* A geometry draw: the description gets the draw's count, the stage's
 * invocations (a primitive of the input type an invocation group, each
 * instance again) and, with a count variant, the scan's words, blocks and
 * groups; the count and output jobs one work group a primitive in x and
 * an instance in y, the scan jobs theirs; the four pass buffers come from
 * the region after the vertex buffers, the first two also named in the
 * non-RMU buffer for the stage. With a count variant the tiler job is the
 * allocator's to set; without one this program takes the stage's outputs
 * as the static count table sizes them (F x A slots in each output buffer
 * but the image's, the list of F x sum indices layer after layer) and
 * points each layer's tiler job at its part of the list, a layer without
 * indices getting a null job. The tiler's 32-bit indices do not make the
 * draw indexed. No invocation (or no room) makes every job of the chain
 * and every further layer's tiler job a null job and the invocation count
 * 0. */
TEST_F(sim_drawcalls, fills_the_geometry_description)
{
    constexpr uint64_t GEOM = 8192, JOBS = 8448, PASSES = 8896, NON_RMU = 8960;
    /* The static count table, the last layout's buffer records (position,
     * a buffer of its own of 32-byte slots, an image) and kinds, the
     * further layers' tiler jobs and their array. */
    constexpr uint64_t STATIC = 9216, GOUT = 9280, GKINDS = 9344, TILER_ARRAY = 9408, LAYER_TILERS = 9472;
    constexpr uint32_t A = 4, OWN_STRIDE = 32;
    const uint32_t wide = 5 | 5 << 5 | 5 << 10;
    struct geom_case {
        const char *what;
        uint32_t type, count, instances, invocations;
        bool counted;
        uint32_t uses_layers, layers;
        uint32_t primitives; /* of an instance; 0: null jobs */
        uint32_t region_bytes = 1u << 22;
        std::vector<uint32_t> index_counts = { 5 }; /* of the static table, by layer */
    };
    const geom_case cases[] = {
        { "points", 0, 5, 1, 1, false, 0, 0, 5 },
        { "lines drop a lone vertex", 1, 7, 2, 1, true, 0, 0, 3 },
        { "a line strip", 2, 6, 1, 2, true, 0, 0, 5 },
        { "a line loop", 3, 4, 1, 1, true, 0, 0, 4 },
        { "a lone vertex makes no loop", 3, 1, 1, 1, true, 0, 0, 0 },
        { "triangles on three layers", 4, 9, 3, 1, true, 1, 3, 3 },
        { "a triangle strip", 5, 6, 1, 3, true, 1, 0, 4 },
        { "a triangle fan", 6, 5, 4, 1, false, 0, 0, 3 },
        { "lines with adjacency", 7, 9, 1, 1, true, 0, 0, 2 },
        { "a line strip with adjacency", 8, 6, 2, 1, true, 0, 0, 3 },
        { "triangles with adjacency", 9, 13, 1, 1, true, 0, 0, 2 },
        { "a triangle strip with adjacency", 10, 11, 1, 1, true, 0, 0, 3 },
        { "too short a strip with adjacency", 10, 5, 1, 1, true, 0, 0, 0 },
        { "many invocations over groups of blocks", 4, 300, 11, 32, true, 1, 2, 100 },
        { "no room for the pass buffers", 4, 9, 1, 1, true, 0, 0, 0, 64 + 192 + 128 },
        { "static outputs on two of three layers", 4, 9, 2, 2, false, 1, 3, 3, 1u << 22, { 2, 3 } },
        { "no room for the static outputs", 4, 9, 1, 1, false, 0, 0, 0, 64 + 192 + 128 + 640 - 1 },
        { "nothing to draw on three layers", 4, 0, 1, 1, false, 1, 3, 0, 1u << 22, { 2, 3 } },
        { "no room for the static outputs on three layers", 4, 9, 1, 1, false, 1, 3, 0, 64 + 192 + 128 + 640 - 1,
          { 2, 3 } },
        { "a counted stage with nothing to draw", 4, 2, 1, 1, true, 1, 3, 0 },
    };
    for (const geom_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t params[5] = { c.count, c.instances, 0, 0, 0 };
        /* The stage's tiler job draws 32-bit indices (type 3) whatever
         * the draw: the record's index size 0 makes it a direct draw. */
        write_draw(params, c.region_bytes, 3, false);
        put(data + RECORD + 8, data + GEOM);
        put(data + RECORD + 88, data + NON_RMU);
        put(data + GEOM + 132, c.uses_layers);
        put(data + GEOM + 136, c.invocations);
        put(data + GEOM + 140, c.type);
        put(data + GEOM + 148, c.layers);
        if (c.counted) {
            put(data + GEOM + 104, data + PASSES);
        } else {
            const uint32_t n = (uint32_t)c.index_counts.size();
            const uint32_t sum = std::accumulate(c.index_counts.begin(), c.index_counts.end(), 0u);
            put(data + GEOM + 96, data + STATIC);
            put(data + STATIC, A);
            put(data + STATIC + 4, n);
            put(data + STATIC + 8, sum);
            for (uint32_t l = 0; l < n; ++l)
                put(data + STATIC + 16 + 4 * l, c.index_counts[l]);
            put(data + GEOM + 112, data + GKINDS);
            put(data + GEOM + 120, data + GOUT);
            put(data + GEOM + 128, 3u);
            const uint32_t kinds[3] = { 1, 2, 13 }, strides[3] = { 16, OWN_STRIDE, 0 };
            for (uint32_t k = 0; k < 3; ++k) {
                put(data + GKINDS + 4 * k, kinds[k]);
                put(data + GOUT + 16 * k, (uint64_t)kinds[k]);
                put(data + GOUT + 16 * k + 8, strides[k]);
            }
            put(data + GEOM + 148, c.layers);
            put(data + GEOM + 56, data + TILER_ARRAY);
            for (uint32_t l = 1; l < std::max(c.layers, 1u); ++l) {
                put(data + TILER_ARRAY + 8 * (l - 1), data + LAYER_TILERS + 256 * (l - 1));
                put(data + LAYER_TILERS + 256 * (l - 1) + 16, (uint8_t)15);
            }
        }
        /* reorder, count, layer, block, sum, output */
        const uint32_t size_log2 = ceil_log2(c.invocations), stage = size_log2 | size_log2 << 5 | size_log2 << 10;
        for (uint32_t k = 0; k < 6; ++k) {
            const uint64_t job = JOBS + 64 * k;
            if (!c.counted && k >= 1 && k <= 4)
                continue;
            put(data + GEOM + 8 * k, data + job);
            put(data + job + 16, (uint8_t)9);
            const bool scan = k == 2 || k == 3, staged = k == 1 || k == 5;
            put(data + job + 32, scan ? 31u : staged ? c.invocations - 1 : 0u);
            put(data + job + 36, scan ? wide : staged ? stage : 0u);
        }
        /* What an earlier run of the draw left. */
        put(data + GEOM + 152, 77u);
        EXPECT_EQ(run(), 1u);
        const bool runs = c.primitives != 0 && c.region_bytes == 1u << 22;
        EXPECT_EQ(u32(ERROR), c.region_bytes == 1u << 22 ? 0u : 1u);
        EXPECT_EQ(get(data + VERTEX + 16, 1)[0], runs ? 11u : 3u);
        EXPECT_EQ(get(data + TILER + 16, 1)[0], runs ? 15u : 3u);
        if (c.counted || !runs) {
            EXPECT_EQ(u32(TILER + 32), 0u) << "the allocator sets the tiler job";
            EXPECT_EQ(u64(TILER + 128 + 16), 0u);
        }
        for (uint32_t k = 0; k < 6; ++k) {
            if (u64(GEOM + 8 * k)) {
                EXPECT_EQ(get(data + JOBS + 64 * k + 16, 1)[0], runs ? 9u : 3u) << k;
            }
        }
        if (!runs) {
            /* No invocation for a counted stage's allocator to size, and
             * no further layer's tiler copy left to run unfilled. */
            EXPECT_EQ(u32(GEOM + 152), 0u);
            for (uint32_t l = 1; !c.counted && l < c.layers; ++l)
                EXPECT_EQ(get(data + LAYER_TILERS + 256 * (l - 1) + 16, 1)[0], 3u) << "layer " << l;
            continue;
        }
        const uint32_t f = c.primitives * c.instances * c.invocations;
        const uint32_t n = c.counted ? f * ((c.uses_layers ? std::max(c.layers, 1u) : 1u) + 1) : 0;
        const uint32_t blocks = (n + 31) / 32, groups = (blocks + 31) / 32;
        EXPECT_EQ(u32(GEOM + 144), c.count);
        EXPECT_EQ(u32(GEOM + 152), f);
        EXPECT_EQ(u32(GEOM + 156), n);
        EXPECT_EQ(u32(GEOM + 160), blocks);
        EXPECT_EQ(u32(GEOM + 164), groups);
        EXPECT_EQ(u32(NON_RMU + 64), c.primitives);
        EXPECT_EQ(u32(NON_RMU + 68), c.instances);
        /* The stage finds count_array and offset_array through the
         * non-RMU buffer's first two words. */
        EXPECT_EQ(u64(NON_RMU), c.counted ? u64(PASSES) & ~63ull : 0u);
        EXPECT_EQ(u64(NON_RMU + 8), c.counted ? u64(PASSES + 16) & ~63ull : 0u);
        /* count, layer, block, sum, output: size x and counts x, y, z */
        const uint32_t shapes[5][4] = { { c.invocations, c.primitives, c.instances, 1 },
                                        { 32, blocks, 1, 1 },
                                        { 32, groups, 1, 1 },
                                        { 1, std::max(n, 1u), 1, 1 },
                                        { c.invocations, c.primitives, c.instances, 1 } };
        for (uint32_t k = 1; k < 6; ++k) {
            SCOPED_TRACE(k);
            if (!u64(GEOM + 8 * k))
                continue;
            const uint64_t job = JOBS + 64 * k;
            const uint32_t word = u32(job + 32), split = u32(job + 36);
            const uint32_t s1 = split & 0x1Fu, s3 = split >> 10 & 0x3Fu, s4 = split >> 16 & 0x3Fu,
                           s5 = split >> 22 & 0x3Fu;
            auto field = [&](uint32_t from, uint32_t to) {
                return (uint32_t)(((uint64_t)word >> from) & ((1ull << (to - from)) - 1)) + 1;
            };
            EXPECT_EQ(field(0, s1), shapes[k - 1][0]);
            EXPECT_EQ(field(s3, s4), shapes[k - 1][1]);
            EXPECT_EQ(field(s4, s5), shapes[k - 1][2]);
            EXPECT_EQ(field(s5, 32), shapes[k - 1][3]);
        }
        if (!c.counted) {
            EXPECT_EQ(u64(PASSES), 0u);
            /* After the vertex buffers: the positions, the own buffer,
             * the index list. */
            const uint64_t slots = (uint64_t)f * A;
            const uint64_t position = (u64(OUTPUTS + 16) & ~63ull) + ((u32(OUTPUTS + 28) + 63) & ~63u);
            const uint64_t own = position + ((16 * slots + 63) & ~63ull);
            const uint64_t list = own + ((OWN_STRIDE * slots + 63) & ~63ull);
            const uint32_t sum = std::accumulate(c.index_counts.begin(), c.index_counts.end(), 0u);
            EXPECT_EQ(u64(GOUT), position | 1) << "kind bits kept";
            EXPECT_EQ(u32(GOUT + 12), 16 * slots);
            EXPECT_EQ(u64(GOUT + 16), own | 2);
            EXPECT_EQ(u32(GOUT + 28), OWN_STRIDE * slots);
            EXPECT_EQ(u64(GOUT + 32), 13u) << "an image is no buffer to take";
            EXPECT_EQ(u64(NON_RMU + 16), list) << "index_buffer_out_ptr";
            EXPECT_EQ(u32(GEOM + 168), f * sum) << "total_sum";
            EXPECT_EQ(data + HEAP + u32(REGION + 12), list + ((4ull * f * sum + 63) & ~63ull));
            /* Layer l's tiler job draws its F x count(l) indices. */
            uint64_t start = list;
            for (uint32_t l = 0; l < std::max(c.layers, 1u); ++l) {
                SCOPED_TRACE("layer " + std::to_string(l));
                const uint64_t tiler = l ? LAYER_TILERS + 256 * (l - 1) : TILER;
                const uint32_t per = c.uses_layers ? (l < c.index_counts.size() ? c.index_counts[l] : 0u)
                                                   : (l ? 0u : sum);
                if (!per) {
                    EXPECT_EQ(get(data + tiler + 16, 1)[0], 3u) << "no indices: a null job";
                    continue;
                }
                EXPECT_EQ(get(data + tiler + 16, 1)[0], 15u);
                EXPECT_EQ(u32(tiler + 32), slots - 1) << "the slots, one instance";
                EXPECT_EQ(u32(tiler + 44), 0u);
                EXPECT_EQ(u32(tiler + 48), 0xFFFFFFFFu);
                EXPECT_EQ(u32(tiler + 52), f * per - 1);
                EXPECT_EQ(u64(tiler + 56), start);
                EXPECT_EQ(u64(tiler + 128 + 16), position);
                start += 4ull * f * per;
            }
            continue;
        }
        /* count_array, offset_array, block_sum, block_block_sum, 64-byte
         * aligned after the last vertex buffer, up to the region's use. */
        const uint32_t words[4] = { n, n, blocks, groups };
        uint64_t at = (u64(OUTPUTS + 16) & ~63ull) + ((u32(OUTPUTS + 28) + 63) & ~63u);
        for (uint32_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(u64(PASSES + 16 * k), at | 1) << "kind 1";
            EXPECT_EQ(u32(PASSES + 16 * k + 8), 4u);
            EXPECT_EQ(u32(PASSES + 16 * k + 12), 4 * words[k]);
            at += (4ull * words[k] + 63) & ~63ull;
        }
        EXPECT_EQ(at, data + HEAP + u32(REGION + 12));
    }
}

/* An emulated stage reading the vertex job's outputs (a geometry stage,
 * a tessellated draw's control stage) reads an index (implicit for a
 * direct draw, from the index buffer for an indexed one) and finds the
 * vertex's slot by adding its index offset (0 - the scanned minimum of an
 * indexed draw, whose slot 0 holds it) and the instance times its padded
 * instance size: IndexOffset_g and PaddedInstanceSize_g, or
 * IndexOffset_tc and PaddedInstanceSize_tc, words of the non-RMU buffer
 * the other stage's words leave alone. An indexed draw's index view (the
 * geometry description's or the tessellation description's) starts at
 * the first index: the bound offset's low bits (the index-buffer word's
 * low word) plus its bytes. The stage's index view (kind 12) in the
 * vertex outputs is the host's, not a buffer the draw takes. */
TEST_F(sim_drawcalls, emulated_stages_find_their_input_vertices)
{
    constexpr uint64_t STAGE = 8192, JOB = 8448, NON_RMU = 8960, VIEW = 9600;
    const uint64_t special = 0x123400ull | 1, untouched = 0xAAAAu;
    struct input_case {
        const char *what;
        uint32_t index_bytes, count, instances, first, minimum, maximum;
        uint32_t index_offset, padded;
    };
    const input_case cases[] = {
        { "direct", 0, 5, 1, 3, 0, 0, 0, 5 },
        { "direct, two instances", 0, 6, 2, 0, 0, 0, 0, 7 },
        { "16-bit indices 4-9 from index 2", 2, 6, 1, 2, 4, 9, 0u - 4, 6 },
        { "32-bit indices 4-9, two instances", 4, 6, 2, 1, 4, 9, 0u - 4, 7 },
    };
    /* Where each stage's words lie: its index offset and padded size in
     * the non-RMU buffer, its description's index-view record. */
    struct stage_case {
        const char *what;
        bool tessellation;
        uint32_t offset_word, padded_word, view_record;
        uint32_t other_offset_word, other_padded_word;
    };
    const stage_case stages[] = {
        { "geometry", false, 44, 60, 80, 24, 28 },
        { "tessellation control", true, 24, 28, 96, 44, 60 },
    };
    for (const stage_case &s : stages)
        for (const input_case &c : cases) {
            SCOPED_TRACE(testing::Message() << s.what << ", " << c.what);
            const uint32_t params[5] = { c.count, c.instances, c.first, 0, 0 };
            write_draw(params, 1u << 22, 3, false);
            put(data + RECORD + (s.tessellation ? 0 : 8), data + STAGE);
            put(data + RECORD + 88, data + NON_RMU);
            if (c.index_bytes) {
                put(data + RECORD + 80, 6ull | 1ull << 32);
                put(data + RECORD + 120, c.index_bytes);
                put(data + RECORD + 124, 16u);
                put(data + RECORD + 148, c.minimum);
                put(data + RECORD + 152, c.maximum);
            }
            put(data + RECORD + 136, 3u);
            put(data + OUTPUTS + 32, special);
            put(data + OUTPUTS + 40, 2u);
            put(data + OUTPUTS + 44, 99u);
            put(data + KINDS + 8, 12u);
            put(data + STAGE + s.view_record, data + VIEW);
            put(data + VIEW + 4, (uint32_t)untouched);
            if (s.tessellation) {
                put(data + STAGE + 116, 3u); /* a patch an instance */
            } else {
                put(data + STAGE + 136, 1u);
                put(data + STAGE + 40, data + JOB);
                put(data + JOB + 16, (uint8_t)9);
            }
            EXPECT_EQ(run(), 1u);
            EXPECT_EQ(u32(ERROR), 0u);
            if (s.tessellation) {
                EXPECT_EQ(u32(STAGE + 124), c.count / 3 * c.instances) << "patches";
            } else {
                EXPECT_EQ(get(data + JOB + 16, 1)[0], 9u);
            }
            EXPECT_EQ(u32(NON_RMU + s.offset_word), c.index_offset) << "index offset";
            EXPECT_EQ(u32(NON_RMU + s.padded_word), c.padded) << "padded instance size";
            EXPECT_EQ(u32(NON_RMU + s.other_offset_word), 0u) << "the other stage's index offset";
            EXPECT_EQ(u32(NON_RMU + s.other_padded_word), 0u) << "the other stage's padded size";
            EXPECT_EQ(u32(VIEW + 4), c.index_bytes ? 6 + c.first * c.index_bytes : untouched);
            EXPECT_EQ(u64(OUTPUTS + 32), special) << "the host's view";
            EXPECT_EQ(u32(OUTPUTS + 40), 2u);
            EXPECT_EQ(u32(OUTPUTS + 44), 99u);
            const uint64_t slots = (uint64_t)c.padded * c.instances;
            /* A tessellated draw also takes the chain's per-patch and scan
             * buffers (here without a table to record them in): a patch an
             * instance, one block, one group. */
            const uint64_t patches = c.count / 3 * c.instances;
            const uint64_t chain = s.tessellation ? 64 + 2 * ((16 * patches + 63) & ~63ull) + 64 + 64 : 0;
            EXPECT_EQ(u32(REGION + 12), 64 + ((16 * slots + 63) & ~63ull) + ((8 * slots + 63) & ~63ull) + chain)
                << "positions, the one output buffer and the chain's buffers";
        }
}

/* A captured draw: the description gets the tiler's draw mode, the padded
 * slots of an instance and the draw's parameters, first vertex for a
 * direct draw and first index, vertex offset and the index of vertex slot
 * 0 (the scanned minimum, as first vertex) for an indexed one; the draw
 * itself completes as without capture. */
TEST_F(sim_drawcalls, fills_the_transform_feedback_description)
{
    constexpr uint64_t XFB = 8192, INDICES = 0x2000;
    struct xfb_case {
        const char *what;
        uint8_t index_type;
        uint32_t params[5];
        uint32_t expected[8]; /* primitive_type .. max_primitives */
    };
    const xfb_case cases[] = {
        { "direct", 0, { 3, 1, 5, 0, 0 }, { 4, 3, 3, 1, 5, 0, 0, 0xFFFFFFFFu } },
        { "two instances pad to 3", 0, { 3, 2, 7, 0, 0 }, { 4, 3, 3, 2, 7, 0, 0, 0xFFFFFFFFu } },
        { "indexed: slot 0 is index 4", 2, { 6, 2, 2, 10, 0 }, { 4, 7, 6, 2, 4, 2, 10, 0xFFFFFFFFu } },
    };
    for (const xfb_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_draw(c.params, 4096, c.index_type, false);
        put(data + TILER + 40, (uint8_t)4);
        put(data + RECORD + 16, data + XFB);
        if (c.index_type) {
            put(data + RECORD + 80, data + INDICES);
            put(data + RECORD + 120, 2u);
            put(data + RECORD + 124, 16u);
            put(data + RECORD + 148, 4u);
            put(data + RECORD + 152, 9u);
        }
        EXPECT_EQ(run(), 1u);
        EXPECT_EQ(get(data + TILER + 16, 1)[0], 15u);
        EXPECT_EQ(u32(TILER + 52), c.params[0] - 1);
        for (uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(u32(XFB + 8 + 4 * k), c.expected[k]) << k;
    }
}

/* A counted draw: the counting description gets the tiler's draw mode
 * (bit 8 when the tiler restarts), the first index or vertex, the count,
 * the instances and the restart index (0xFFFFFFFF when the draw does not
 * restart). */
TEST_F(sim_drawcalls, fills_the_counting_description)
{
    constexpr uint64_t PG = 8192, INDICES = 0x2000;
    struct pg_case {
        const char *what;
        uint8_t index_type;
        bool restarts;
        uint32_t params[5];
        uint32_t expected[5];
    };
    const pg_case cases[] = {
        { "direct", 0, false, { 3, 2, 5, 0, 0 }, { 8, 5, 3, 2, 0xFFFFFFFFu } },
        { "indexed", 2, false, { 6, 1, 2, 10, 0 }, { 8, 2, 6, 1, 0xFFFFFFFFu } },
        { "indexed, restarting", 2, true, { 6, 1, 2, 10, 0 }, { 8 | 0x100, 2, 6, 1, 0xFFFFu } },
    };
    for (const pg_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_draw(c.params, 4096, c.index_type, false);
        put(data + TILER + 40, (uint8_t)8);
        if (c.restarts)
            put(data + TILER + 42, (uint16_t)(1u << 4));
        put(data + RECORD + 24, data + PG);
        if (c.index_type) {
            put(data + RECORD + 80, data + INDICES);
            put(data + RECORD + 120, 2u);
            put(data + RECORD + 124, 16u);
            put(data + RECORD + 144, c.restarts ? 0xFFFFu : 0u);
            put(data + RECORD + 148, 4u);
            put(data + RECORD + 152, 9u);
        }
        EXPECT_EQ(run(), 1u);
        EXPECT_EQ(get(data + TILER + 16, 1)[0], 15u);
        for (uint32_t k = 0; k < 5; ++k)
            EXPECT_EQ(u32(PG + 4 * k), c.expected[k]) << k;
    }
}

/* Batches of 1 to 64 draws at random, direct and indexed (index sizes 1, 2
 * and 4; scanned ranges, empty ones, indices past the bound buffer,
 * vertex offsets of either sign), some with no vertex or instance or an
 * empty viewport, in a region that runs out part-way through the batch:
 * run() holds the compiled drawcalls to its model byte for byte (code and
 * by digest). Across the batches draws must both fit and find the region
 * full, so the partial batches are covered. */
class sim_drawcalls_batch : public sim_drawcalls {
protected:
    sim_drawcalls_batch() { data_bytes = 40 * 4096; }
    static constexpr uint64_t BATCH_STAGE0 = 256, BATCH_RECORDS = 2048, DRAWS = 12288, DRAW_BYTES = 1024,
                              BATCH_HEAP = 81920, HEAP_BYTES = 40 * 4096 - BATCH_HEAP;
    /* One draw's memory: parameters, output records and kinds, viewport,
     * vertex job, tiler job. */
    enum : uint32_t { D_PARAMS = 0, D_OUTPUTS = 64, D_KINDS = 96, D_VIEWPORT = 128, D_VERTEX = 256, D_TILER = 512 };
};

TEST_F(sim_drawcalls_batch, random_batches_agree_with_the_model_as_the_region_fills)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    std::mt19937 rng(seed);
    const auto pick = [&rng](uint32_t m) { return (uint32_t)(rng() % m); };
    uint32_t fitted = 0, full = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const uint32_t n = round < 2 ? (round ? 64u : 1u) : 1u + pick(64);
        const uint32_t unused[4] = {};
        write_job(20, 1, n, unused, 16, { { data + BATCH_STAGE0, 16ull * n, 16, UVEC4 } });
        put_bytes(data, std::vector<uint8_t>(data_bytes, 0));
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES, data + REGION);
        put(data + ADDRESSES + 8, data + BATCH_RECORDS);
        /* The full batch of round 1 gets the smallest region, so that some
         * batch runs out of room whatever the seed. */
        const uint32_t region_bytes = round == 1 ? 64u : 64 + pick((uint32_t)HEAP_BYTES);
        put(data + REGION, data + BATCH_HEAP);
        put(data + REGION + 8, region_bytes);
        put(data + REGION + 12, 64u);
        put(data + REGION + 24, data + ERROR);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t r = BATCH_RECORDS + 160ull * i, d = DRAWS + DRAW_BYTES * i;
            const uint8_t index_type = (uint8_t)(pick(2) ? 0 : 1 + pick(3));
            const uint32_t count = pick(8) ? pick(48) : 0, instances = pick(8) ? 1 + pick(3) : 0;
            const uint32_t params[5] = { count, instances, pick(40), index_type ? pick(41) - 20u : pick(3),
                                         pick(3) };
            for (int k = 0; k < 5; ++k)
                put(data + d + D_PARAMS + 4 * k, params[k]);
            put(data + r + 32, data + d + D_PARAMS);
            put(data + r + 40, data + d + D_VERTEX);
            put(data + r + 48, data + d + D_TILER);
            put(data + r + 72, data + d + D_OUTPUTS);
            put(data + r + 96, data + d + D_KINDS);
            put(data + r + 136, 2u);
            if (pick(10) == 0) {
                put(data + r + 112, data + d + D_VIEWPORT);
                const uint16_t rect[4] = { 5, 5, 4, 9 };
                for (int k = 0; k < 4; ++k)
                    put(data + d + D_VIEWPORT + 24 + 2 * k, rect[k]);
            }
            if (index_type) {
                const uint32_t lo = pick(100), hi = pick(8) ? lo + pick(60) : lo - 1;  /* lo - 1: nothing scanned */
                put(data + r + 80, data + 0x9000 + 64 * i);
                put(data + r + 120, 1u << (index_type - 1));
                put(data + r + 124, params[2] + count + (pick(6) ? pick(8) : 0u) - (pick(6) ? 0u : 1u));
                put(data + r + 144, 0xFFFFu);
                put(data + r + 148, lo);
                put(data + r + 152, hi);
            }
            put(data + d + D_VERTEX + 16, (uint8_t)11);
            put(data + d + D_TILER + 16, (uint8_t)15);
            put(data + d + D_VERTEX + 36, 1u << 29);
            put(data + d + D_TILER + 41, index_type);
            put(data + d + D_OUTPUTS, 1ull);
            put(data + d + D_OUTPUTS + 8, 16u);
            put(data + d + D_OUTPUTS + 16, 1ull);
            put(data + d + D_OUTPUTS + 24, 8u);
            put(data + d + D_KINDS, 1u);
            put(data + d + D_KINDS + 4, 3u);
        }
        ASSERT_EQ(run(), BASE_JD_EVENT_DONE);
        for (uint32_t i = 0; i < n; ++i)
            if (get(data + DRAWS + DRAW_BYTES * i + D_TILER + 16, 1)[0] == 15)
                ++fitted;
        full += u32(ERROR);
    }
    EXPECT_GT(fitted, 0u);
    EXPECT_GT(full, 0u) << "no batch ran out of room";
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u);
}

/* The texel handle of an image's attribute word in either of its forms: a
 * conversion the host gives (bit 31 of the high half; a tiled record's
 * element a whole tile), or the conversion of the pixel format word with
 * the high half the first texel's byte offset and the record's element
 * the step between texels (what the Vulkan records hold). */
TEST_F(sim_compute, image_attribute_words_give_the_texel_and_its_conversion_in_either_form)
{
    constexpr uint32_t GIVEN = SIMP_IMAGE_EXPLICIT_CONVERSION, MEMORY = 8192;
    struct handle_case {
        const char *what;
        uint32_t format, high, kind, element, row, x, y;
        uint32_t offset, conversion, bytes; /* bytes 0: the access faults */
    };
    const handle_case cases[] = {
        { "given, linear", 2, GIVEN | 0x1A, 5, 4, 256, 3, 2, 524, 0x1A, 4 },
        { "given, a tiled record's element a tile", 2, GIVEN | 0x1A, 6, 1024, 4096, 17, 3, 1080, 0x1A, 4 },
        { "R8UI at byte 3 of 4-byte steps", 0x83010, 3, 5, 4, 256, 2, 1, 267, 0x18, 1 },
        { "BGRA8 in tiles", 0xBB004, 0, 6, 4, 4096, 5, 17, 4168, 0xC641, 4 },
        { "RGBA32F past a 16-byte offset", 0xBF000, 16, 5, 16, 1024, 1, 1, 1056, 0xE44C, 16 },
        { "RG16I", 0xCC010, 0, 5, 4, 256, 0, 0, 0, 0x426, 4 },
        { "RGB8UI", 0x93010, 0, 5, 3, 256, 1, 0, 3, 0x2438, 3 },
        { "a format of no conversion", 0x12345, 0, 5, 4, 256, 0, 0, 0, 0, 4 },
        { "one component with the four-component order", 0x85000, 0, 5, 4, 256, 0, 0, 0, 0, 4 },
        { "an offset past the memory", 0x9B000, MEMORY - 2, 5, 4, 256, 0, 0, 0, 0, 0 },
    };
    const uint64_t attributes = base + ATTRIBUTES, buffers = base + BUFFERS;
    for (const handle_case &c : cases) {
        SCOPED_TRACE(c.what);
        put(buffers, data | c.kind);
        put(buffers + 8, c.element);
        put(buffers + 12, MEMORY);
        put(buffers + 16, 0x20u | 63u << 16);
        put(buffers + 20, (uint16_t)63);
        put(buffers + 22, (uint16_t)0);
        put(buffers + 24, c.row);
        put(buffers + 28, 0u);
        put(attributes, (uint64_t)c.high << 32 | c.format << 10);
        uint32_t handle[3] = {};
        const char *why = simp_image_texel_handle(attributes, buffers, 0, c.x | c.y << 16, 0,
                                                  SIMP_IMAGE_VALUE_U32, handle);
        if (!c.bytes) {
            EXPECT_NE(why, nullptr);
            continue;
        }
        ASSERT_EQ(why, nullptr) << why;
        EXPECT_EQ(handle[0] | (uint64_t)handle[1] << 32, data + c.offset);
        EXPECT_EQ(handle[2], c.conversion | SIMP_IMAGE_VALUE_U32 << 16 | c.bytes << 24);
    }
}

/* copy_image_uncompressed: raw texels between two storage images, linear
 * or in 16 x 16 tiles, against a plain loop over the texels; a rectangle
 * outside either image faults with nothing written. */
TEST_F(sim_compute, copy_image_moves_texels_between_layouts)
{
    constexpr uint32_t W = 40, H = 24, E = 4, TILED_ROW = 3 * 256 * E;  /* three tiles a tile row */
    constexpr uint64_t SRC = 0, DST = 6144;
    auto tiled_offset = [](uint32_t x, uint32_t y) {
        uint32_t n = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t xk = (x >> k) & 1u, yk = (y >> k) & 1u;
            n |= (xk ^ yk) << (2 * k) | yk << (2 * k + 1);
        }
        return (y / 16) * TILED_ROW + (x / 16) * 256 * E + n * E;
    };
    /* `short_x`: work groups fewer in x than the bounds need, whose
     * columns stay as they are. */
    struct image_case { bool src_tiled, dst_tiled; uint32_t w, h, sx, sy, dx, dy; uint32_t code, short_x = 0; };
    const image_case cases[] = {
        { true, false, 40, 24, 0, 0, 0, 0, 1 },
        { false, true, 13, 7, 20, 15, 3, 9, 1 },
        { true, true, 17, 17, 1, 2, 22, 6, 1 },
        { false, true, 40, 9, 0, 0, 0, 3, 1, 2 },
        { false, false, 41, 1, 0, 0, 0, 0, ZUNO_SIM_CODE_JOB_FAULT },   /* wider than the image */
        { true, false, 8, 8, 0, 20, 0, 0, ZUNO_SIM_CODE_JOB_FAULT },    /* past the last row */
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.src_tiled << c.dst_tiled << " " << c.w << "x" << c.h);
        std::vector<uint8_t> memory(DATA_BYTES);
        for (size_t i = 0; i < memory.size(); ++i)
            memory[i] = (uint8_t)(i * 13 + 7);
        put_bytes(data, memory);
        const uint32_t u[12] = { c.w, c.h, 0, 0, c.sx, c.sy, 0, 0, c.dx, c.dy, 0, 0 };
        write_job(12, 8, (c.w + 7) / 8 - c.short_x, u, sizeof(u), {}, 8, (c.h + 7) / 8);
        const bool tiled[2] = { c.src_tiled, c.dst_tiled };
        const uint64_t at[2] = { data + SRC, data + DST };
        for (uint32_t k = 0; k < 2; ++k) {
            const uint64_t record = base + BUFFERS + 32 * k;
            put(record, at[k] | (tiled[k] ? 6u : 5u));
            put(record + 8, E);
            put(record + 12, tiled[k] ? 2 * TILED_ROW : W * H * E);
            put(record + 16, 0x20u | (W - 1) << 16);
            put(record + 20, (uint16_t)(H - 1));
            put(record + 22, (uint16_t)0);
            put(record + 24, tiled[k] ? TILED_ROW : W * E);
            put(record + 28, 0u);
            put(base + ATTRIBUTES + 8 * k, 2 * k | int_format(5, 1) << 10);
            put(base + ATTRIBUTES + 8 * k + 4, 0u);
        }
        EXPECT_EQ(run(), c.code);
        std::vector<uint8_t> want = memory;
        if (c.code == 1)
            for (uint32_t y = 0; y < c.h; ++y)
                for (uint32_t x = 0; x < std::min(c.w, ((c.w + 7) / 8 - c.short_x) * 8); ++x) {
                    const uint32_t sx = c.sx + x, sy = c.sy + y, dx = c.dx + x, dy = c.dy + y;
                    const uint64_t from = SRC + (c.src_tiled ? tiled_offset(sx, sy) : (sy * W + sx) * E);
                    const uint64_t to = DST + (c.dst_tiled ? tiled_offset(dx, dy) : (dy * W + dx) * E);
                    memcpy(want.data() + to, memory.data() + from, E);
                }
        EXPECT_EQ(get(data, DATA_BYTES), want);
    }
}

/* The copy programs 12-16 over random rectangles, layouts and texel sizes
 * against a byte loop: each moves its bytes of every texel and keeps the
 * destination's others and everything outside the rectangle. */
TEST_F(sim_compute, copy_image_variants_move_their_bytes)
{
    constexpr uint32_t W = 40, H = 24;
    constexpr uint64_t SRC = 0, DST = 6144;   /* two rows of 4-byte tiles apart */
    struct variant { uint32_t program, src_bytes, dst_bytes, from, to, count; };
    static const variant variants[] = {
        { 12, 1, 1, 0, 0, 1 }, { 12, 2, 2, 0, 0, 2 }, { 12, 4, 4, 0, 0, 4 },
        { 13, 4, 4, 0, 0, 3 }, { 14, 4, 4, 3, 3, 1 }, { 15, 1, 4, 0, 3, 1 }, { 16, 4, 1, 3, 0, 1 },
    };
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    auto offset = [](bool tiled, uint32_t e, uint32_t x, uint32_t y) -> uint64_t {
        if (!tiled)
            return ((uint64_t)y * W + x) * e;
        uint32_t n = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t xk = (x >> k) & 1u, yk = (y >> k) & 1u;
            n |= (xk ^ yk) << (2 * k) | yk << (2 * k + 1);
        }
        return (uint64_t)(y / 16) * 3 * 256 * e + (x / 16) * 256 * e + n * e;
    };
    for (int round = 0; round < 28; ++round) {
        const variant &v = variants[round % 7];
        const bool tiled[2] = { random() % 2 == 0, random() % 2 == 0 };
        const uint32_t w = 1 + random() % W, h = 1 + random() % H;
        const uint32_t sx = random() % (W - w + 1), sy = random() % (H - h + 1);
        const uint32_t dx = random() % (W - w + 1), dy = random() % (H - h + 1);
        SCOPED_TRACE(testing::Message() << "program " << v.program << " " << w << "x" << h);
        std::vector<uint8_t> memory(DATA_BYTES);
        for (size_t i = 0; i < memory.size(); ++i)
            memory[i] = (uint8_t)random();
        put_bytes(data, memory);
        const uint32_t u[12] = { w, h, 0, 0, sx, sy, 0, 0, dx, dy, 0, 0 };
        write_job(v.program, 8, (w + 7) / 8, u, sizeof(u), {}, 8, (h + 7) / 8);
        const uint64_t at[2] = { data + SRC, data + DST };
        const uint32_t bytes[2] = { v.src_bytes, v.dst_bytes };
        for (uint32_t k = 0; k < 2; ++k) {
            const uint64_t record = base + BUFFERS + 32 * k;
            const uint32_t row = tiled[k] ? 3 * 256 * bytes[k] : W * bytes[k];
            put(record, at[k] | (tiled[k] ? 6u : 5u));
            put(record + 8, bytes[k]);
            put(record + 12, tiled[k] ? 2 * row : W * H * bytes[k]);
            put(record + 16, 0x20u | (W - 1) << 16);
            put(record + 20, (uint16_t)(H - 1));
            put(record + 22, (uint16_t)0);
            put(record + 24, row);
            put(record + 28, 0u);
            put(base + ATTRIBUTES + 8 * k, 2 * k | element_format(bytes[k]) << 10);
            put(base + ATTRIBUTES + 8 * k + 4, 0u);
        }
        EXPECT_EQ(run(), 1u);
        std::vector<uint8_t> want = memory;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                memcpy(want.data() + DST + offset(tiled[1], v.dst_bytes, dx + x, dy + y) + v.to,
                       memory.data() + SRC + offset(tiled[0], v.src_bytes, sx + x, sy + y) + v.from, v.count);
        EXPECT_EQ(get(data, DATA_BYTES), want);
    }
}

/* The "copy_image" family (ids 3-11): whole blocks between two linear
 * memory views, each side linear or in tiles (4 x 4 blocks of a block
 * format, 16 x 16 texels otherwise), over random rectangles, pitches and
 * block sizes against a byte loop; the variants run only with the block
 * sizes their names fix, and a rectangle outside a view faults with
 * nothing written. */
TEST_F(sim_compute, copy_image_blocks_move_whole_blocks_between_layouts)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    constexpr uint64_t SRC = 0, DST = DATA_BYTES / 2;
    /* Element index of block (x, y): `tile` 0 linear. */
    auto element = [](uint32_t tile, uint32_t pitch, uint32_t x, uint32_t y) -> uint64_t {
        if (!tile)
            return (uint64_t)y * pitch + x;
        uint32_t n = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t xk = ((x % tile) >> k) & 1u, yk = ((y % tile) >> k) & 1u;
            n |= (xk ^ yk) << (2 * k) | yk << (2 * k + 1);
        }
        return (uint64_t)(y / tile) * pitch + (uint64_t)(x / tile) * tile * tile + n;
    };
    /* log2 block sizes of a side: 1x1, 4x4, or 8x8 / 2x1 (no variant). */
    const uint32_t classes[] = { 0x0000, 0x0202, 0x0303, 0x0001 };
    for (int round = 0; round < 40; ++round) {
        const uint32_t bytes = random() % 2 ? 16 : 8;
        const uint32_t cls[2] = { classes[random() % 4], classes[random() % 4] };
        /* The variant the driver picks for the pair. */
        const uint32_t part_s = cls[0] == 0 ? 4 : cls[0] == 0x0202 ? 7 : 1;
        const uint32_t part_d = cls[1] == 0 ? 1 : cls[1] == 0x0202 ? 2 : 0;
        const uint32_t program = 2 + part_s + part_d;
        uint32_t tile[2], pitch[2], x0[2], y0[2];
        const uint32_t w = 1 + random() % 12, h = 1 + random() % 12;
        for (uint32_t k = 0; k < 2; ++k) {
            tile[k] = random() % 2 ? (cls[k] ? 4u : 16u) : 0u;
            x0[k] = random() % 8;
            y0[k] = random() % 8;
            pitch[k] = tile[k] ? tile[k] * tile[k] * ((x0[k] + w + tile[k] - 1) / tile[k])
                               : x0[k] + w + random() % 5;
        }
        SCOPED_TRACE(testing::Message() << "round " << round << " program " << program << " " << w << "x" << h);
        std::vector<uint8_t> memory(DATA_BYTES);
        for (auto &m : memory)
            m = (uint8_t)random();
        put_bytes(data, memory);
        const uint32_t u[16] = { w, h, pitch[0], pitch[1], x0[0], y0[0], tile[0] != 0, 0, x0[1], y0[1],
                                 tile[1] != 0, 0, cls[0] & 0xFFu, cls[0] >> 8, cls[1] & 0xFFu, cls[1] >> 8 };
        const uint32_t fmt = int_format(5, bytes / 4);
        /* 8 x 8 work groups over the blocks, as the driver records them. */
        write_job((int)program, 8, (w + 7) / 8, u, sizeof(u),
                  { { data + SRC, DATA_BYTES / 2, bytes, fmt }, { data + DST, DATA_BYTES / 2, bytes, fmt } }, 8,
                  (h + 7) / 8);
        uint64_t last[2];
        for (uint32_t k = 0; k < 2; ++k)
            last[k] = tile[k] ? element(tile[k], pitch[k], x0[k] + w - 1, y0[k] + h - 1) | (tile[k] * tile[k] - 1)
                              : element(0, pitch[k], x0[k] + w - 1, y0[k] + h - 1);
        const bool fits = (last[0] + 1) * bytes <= DATA_BYTES / 2 && (last[1] + 1) * bytes <= DATA_BYTES / 2;
        std::vector<uint8_t> want = memory;
        if (fits)
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    memcpy(want.data() + DST + element(tile[1], pitch[1], x0[1] + x, y0[1] + y) * bytes,
                           memory.data() + SRC + element(tile[0], pitch[0], x0[0] + x, y0[0] + y) * bytes, bytes);
        /* A view ending inside a touched tile is the model's check (it
         * asks for whole tiles; the code reads only the blocks it moves). */
        EXPECT_EQ(fits ? run() : run_once(), fits ? 1u : ZUNO_SIM_CODE_JOB_FAULT);
        EXPECT_EQ(get(data, DATA_BYTES), want);

        /* The variant fixing the other block size for a fixed side does
         * not run the copy. */
        if (part_s != 1 && round % 4 == 0) {
            const uint32_t other = 2 + (part_s == 4 ? 7 : 4) + part_d;
            write_job((int)other, 8, (w + 7) / 8, u, sizeof(u),
                      { { data + SRC, DATA_BYTES / 2, bytes, fmt }, { data + DST, DATA_BYTES / 2, bytes, fmt } }, 8,
                      (h + 7) / 8);
            /* The model's check: the variant's code would take its own
             * size for the side. */
            EXPECT_EQ(run_once(), ZUNO_SIM_CODE_INVALID_ENC) << other;
            EXPECT_EQ(get(data, DATA_BYTES), want);
        }
    }
}

/* index_scan: the five programs fold the draw's indices into the
 * description's minimum and maximum; the restart variants skip the restart
 * index. Random index buffers of every size against a CPU scan. */
TEST_F(sim_compute, index_scan_finds_the_index_range)
{
    constexpr uint64_t ADDRESSES = 0, COMMAND = 64, RECORD = 128, INDICES = 512;
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (int round = 0; round < 60; ++round) {
        const int program = 29 + round % 5;
        const bool restart_variant = program >= 30 && program <= 32;
        const uint32_t size = 1u << (round / 5 % 3);
        const uint32_t capacity = (DATA_BYTES - INDICES) / size;
        const uint32_t first = random() % 64, count = random() % (capacity - first + 1);
        const uint32_t restart = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
        std::vector<uint8_t> indices((size_t)capacity * size);
        uint32_t lo = 0xFFFFFFFFu, hi = 0;
        for (uint32_t i = 0; i < capacity; ++i) {
            uint32_t v = random() % 8 == 0 ? restart : (uint32_t)random() & restart;
            memcpy(indices.data() + (size_t)i * size, &v, size);
            if (i < first || i >= first + count || (restart_variant && v == restart))
                continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        const uint32_t width_log2 = size == 1 ? 3 : size == 2 ? 4 : 5;
        const uint32_t fmt = int_format(width_log2, 1);
        const uint32_t unused[4] = {};
        write_job(program, 32, 8, unused, 16,
                  { { data + INDICES, indices.size(), size, int_format(width_log2, 4) },
                    { data + INDICES, indices.size(), size, fmt } });
        /* Both attribute records name buffer record 0. */
        put(base + ATTRIBUTES + 8, 0u | fmt << 10);
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES, data + COMMAND);
        put(data + ADDRESSES + 8, data + RECORD);
        const uint32_t command[5] = { count, 1, first, 7, 0 };
        for (int i = 0; i < 5; ++i)
            put(data + COMMAND + 4 * i, command[i]);
        put(data + RECORD + 124, capacity);
        put(data + RECORD + 144, restart_variant ? restart : 0u);
        put(data + RECORD + 148, 0xFFFFFFFFu);
        put(data + RECORD + 152, 0u);
        put_bytes(data + INDICES, indices);
        ASSERT_EQ(run(), 1u) << program << " size " << size;
        uint32_t out[2];
        memcpy(out, get(data + RECORD + 148, 8).data(), 8);
        EXPECT_EQ(out[0], lo) << program << " size " << size << " first " << first << " count " << count;
        EXPECT_EQ(out[1], hi) << program << " size " << size;
    }

    /* Of a draw past the bound indices only those inside are read; a view
     * shorter than the bound count the record claims faults the job with
     * nothing written. */
    struct bound_case { uint32_t first, count, bound; uint32_t code, lo, hi; };
    const bound_case bounds[] = {
        { 2, 9, 8, 1, 2, 7 },                           /* indices 2-7 of 8 */
        { 9, 4, 8, 1, 0xFFFFFFFFu, 0 },                 /* none inside */
        { 0, 9, 9, ZUNO_SIM_CODE_JOB_FAULT, 0xFFFFFFFFu, 0 },
    };
    for (const bound_case &c : bounds) {
        SCOPED_TRACE(c.first);
        const uint32_t fmt = int_format(4, 1);
        const uint32_t unused[4] = {};
        write_job(29, 32, 1, unused, 16, { { data + INDICES, 16, 2, fmt }, { data + INDICES, 16, 2, fmt } });
        put(base + ATTRIBUTES + 8, 0u | fmt << 10);
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES, data + COMMAND);
        put(data + ADDRESSES + 8, data + RECORD);
        for (uint16_t i = 0; i < 12; ++i)
            put(data + INDICES + 2 * i, i);
        put(data + COMMAND, c.count);
        put(data + COMMAND + 8, c.first);
        put(data + RECORD + 124, c.bound);
        put(data + RECORD + 144, 0u);
        put(data + RECORD + 148, 0xFFFFFFFFu);
        put(data + RECORD + 152, 0u);
        EXPECT_EQ(run(), c.code);
        uint32_t out[2];
        memcpy(out, get(data + RECORD + 148, 8).data(), 8);
        EXPECT_EQ(out[0], c.lo);
        EXPECT_EQ(out[1], c.hi);
    }
}

} // namespace

namespace {

/* begin_subpass: the view's growable region becomes its tiler heap (size,
 * base, bottom, top) and the polygon list starts empty; the descriptors'
 * other words are kept. A region never allocated, or one whose end wraps,
 * gives an empty heap; a storage table of fewer than three addresses
 * faults with nothing written. */
TEST_F(sim_compute, begin_subpass_makes_the_region_the_views_heap)
{
    constexpr uint64_t ADDRESSES = 0, REGION = 64, HEAP = 128, TILER = 192;
    struct begin_case {
        const char *what;
        uint64_t base;
        uint32_t size, table_bytes;
        uint32_t code;
        uint64_t heap[3];       /* heap, bottom, top afterwards */
        uint32_t heap_size;
    };
    const uint64_t b = 0x7F0000000000ull;
    const begin_case cases[] = {
        { "allocated", b, 0x5000000, 32, 1, { b, b, b + 0x5000000 }, 0x5000000 },
        { "not allocated", 0, 0x5000000, 32, 1, { 0, 0, 0 }, 0 },
        { "wrapping", ~0ull - 0xFFF, 0x2000, 32, 1, { 0, 0, 0 }, 0 },
        { "table of two", b, 0x5000000, 16, ZUNO_SIM_CODE_JOB_FAULT,
          { ~0ull, ~0ull, ~0ull }, ~0u },
    };
    for (const begin_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t unused[4] = {};
        write_job(0, 1, 1, unused, 16, {});
        put_bytes(data, std::vector<uint8_t>(1024, 0xFF));
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | (c.table_bytes / 16 - 1));
        put(data + ADDRESSES, data + REGION);
        put(data + ADDRESSES + 8, data + HEAP);
        put(data + ADDRESSES + 16, data + TILER);
        put(data + REGION, c.base);
        put(data + REGION + 8, c.size);
        /* A short table is the model's check: the code reads the addresses
         * from its preloaded words. */
        EXPECT_EQ(c.table_bytes >= 24 ? run() : run_once(), c.code);
        const std::vector<uint8_t> heap = get(data + HEAP, 32), tiler = get(data + TILER, 192);
        uint32_t heap_size;
        uint64_t pointers[3], polygon_list;
        memcpy(&heap_size, heap.data() + 4, 4);
        memcpy(pointers, heap.data() + 8, 24);
        memcpy(&polygon_list, tiler.data(), 8);
        EXPECT_EQ(heap_size, c.heap_size);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(pointers[i], c.heap[i]) << i;
        EXPECT_EQ(polygon_list, c.code == 1 ? 0 : ~0ull);
        EXPECT_EQ(std::vector<uint8_t>(heap.begin(), heap.begin() + 4), std::vector<uint8_t>(4, 0xFF));
        EXPECT_EQ(std::vector<uint8_t>(tiler.begin() + 8, tiler.end()), std::vector<uint8_t>(184, 0xFF));
    }
}

/* execute_secondary: each of the secondary's records (region, tiler and
 * thread-storage descriptors) becomes a copy of the primary's, and nothing
 * past them changes; a secondary record outside GPU memory faults the job
 * with nothing written. */
TEST_F(sim_compute, execute_secondary_copies_the_primary_records)
{
    constexpr uint64_t ADDRESSES = 0, PRIMARY = 64, SECONDARY = 1024;
    const uint32_t sizes[3] = { 32, 192, 48 }, offsets[3] = { 0, 64, 320 };
    for (const bool bad : { false, true }) {
        SCOPED_TRACE(bad ? "secondary thread storage outside GPU memory" : "copied");
        const uint32_t unused[4] = {};
        write_job(21, 1, 1, unused, 16, {});
        std::vector<uint8_t> bytes(2048);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (uint8_t)(i < SECONDARY ? i * 7 + 1 : GUARD);
        put_bytes(data, bytes);
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 2);
        for (uint32_t k = 0; k < 3; ++k) {
            put(data + ADDRESSES + 16 * k, data + PRIMARY + offsets[k]);
            put(data + ADDRESSES + 16 * k + 8, data + SECONDARY + offsets[k]);
        }
        if (bad)
            put(data + ADDRESSES + 40, 0x40ull);
        EXPECT_EQ(run(), bad ? ZUNO_SIM_CODE_JOB_FAULT : 1u);
        std::vector<uint8_t> expected(bytes.begin() + SECONDARY, bytes.end());
        if (!bad)
            for (uint32_t k = 0; k < 3; ++k)
                memcpy(expected.data() + offsets[k], bytes.data() + PRIMARY + offsets[k], sizes[k]);
        EXPECT_EQ(get(data + SECONDARY, 1024), expected);
    }
}

/* compute_pilots: work group x runs the pilot of entry x of `pilot_pc`
 * (a row in y serving the same entries again), with the entry's call
 * descriptor as its context; entries without a program run nothing. The
 * pilot here stores the low
 * word of its call descriptor's address into the descriptor's first word,
 * so every call whose pilot ran holds its own address. A view short of
 * the groups' entries runs no pilot; a pilot without code ends the job
 * unrun and counted. */
TEST_F(sim_compute, compute_pilots_run_each_groups_pilot_once)
{
    /* `pilot_pc` in the format the scheduler binds its tables in. */
    const uint32_t UVEC4 = int_format(5, 4);
    constexpr uint64_t TABLE_AT = 0, CALLS = 1024, CALL_BYTES = 128, PILOT = 2048, PILOT_CODE = 2304,
                       NO_CODE = 2112;
    std::string errors;
    const std::string code = sim_store_argument_clause(&errors);
    ASSERT_FALSE(code.empty()) << errors;

    struct pilot_case {
        const char *what;
        uint32_t groups_x, groups_y, table_entries;
        std::vector<uint32_t> with_pilot;   /* entries naming the pilot */
        bool no_code;                        /* they name a descriptor of code zeros instead */
        uint32_t event;
    };
    const pilot_case cases[] = {
        { "three groups, two pilots", 3, 1, 3, { 0, 2 }, false, BASE_JD_EVENT_DONE },
        { "rows in y serve the same entries", 2, 3, 2, { 1 }, false, BASE_JD_EVENT_DONE },
        { "no pilots", 4, 1, 4, {}, false, BASE_JD_EVENT_DONE },
        { "a view short of the groups", 4, 1, 3, { 0 }, false, ZUNO_SIM_CODE_JOB_FAULT },
        { "a pilot without code", 2, 1, 2, { 1 }, true, ZUNO_SIM_CODE_INVALID_ENC },
    };
    for (const pilot_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t unused[4] = {};
        write_job(1, 1, c.groups_x, unused, 16, { { data + TABLE_AT, 16ull * c.table_entries, 16, UVEC4 } }, 1,
                  c.groups_y);
        std::vector<uint8_t> memory(DATA_BYTES, GUARD);
        auto at = [&](uint64_t off, uint64_t v) { memcpy(memory.data() + off, &v, 8); };
        for (uint32_t i = 0; i < 8; ++i) {
            at(TABLE_AT + 16 * i, data + CALLS + CALL_BYTES * i);
            at(TABLE_AT + 16 * i + 8, 0);
        }
        for (uint32_t i : c.with_pilot)
            at(TABLE_AT + 16 * i + 8, data + (c.no_code ? NO_CODE : PILOT));
        /* The calls name no tables: the pilot reads nothing but its
         * argument. */
        for (uint32_t i = 0; i < 8; ++i)
            memset(memory.data() + CALLS + CALL_BYTES * i, 0, CALL_BYTES);
        memset(memory.data() + PILOT, 0, 64);
        at(PILOT, data + PILOT_CODE);
        memset(memory.data() + NO_CODE, 0, 64);
        at(NO_CODE, data + PILOT_CODE + 1024);
        memset(memory.data() + PILOT_CODE + 1024, 0, 64);
        memcpy(memory.data() + PILOT_CODE, code.data(), code.size());
        put_bytes(data, memory);
        const uint64_t unmodelled = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled;

        const uint64_t runs = repeated;
        EXPECT_EQ(run(), c.event);
        std::vector<uint8_t> expected = memory;
        if (c.event == BASE_JD_EVENT_DONE)
            for (uint32_t i : c.with_pilot) {
                const uint32_t low = uint32_t(data + CALLS + CALL_BYTES * i);
                memcpy(expected.data() + CALLS + CALL_BYTES * i, &low, 4);
            }
        EXPECT_EQ(get(data, DATA_BYTES), expected);
        /* Counted once by each run: the model's, and the code's. */
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled - unmodelled,
                  c.no_code ? 1 + repeated - runs : 0u);
    }
}

} // namespace

/* ---- Primitives-generated counting -------------------------------------- */

namespace {

/* Draw modes of the tiler and the counting description's restart bit. */
constexpr uint32_t DRAW_MODES[] = { 1, 2, 4, 6, 8, 10, 12 };
constexpr uint32_t PG_RESTARTS = 0x100;
constexpr uint32_t NULL_FORMAT = 0x5F0E7;   /* what the host binds for a draw without indices */

/* The CPU count: primitive assembly vertex by vertex, a restart index
 * dropping the primitive under way. */
uint64_t assembled_primitives(uint32_t mode, const std::vector<uint32_t> &indices, bool restarts, uint32_t restart)
{
    uint64_t primitives = 0;
    uint32_t run = 0;
    auto close_run = [&] {
        if (mode == 6 && run >= 2)
            ++primitives;       /* the loop's closing line */
        run = 0;
    };
    for (uint32_t index : indices) {
        if (restarts && index == restart) {
            close_run();
            continue;
        }
        ++run;
        const bool list_end = (mode == 1) || (mode == 2 && run % 2 == 0) || (mode == 8 && run % 3 == 0);
        const bool strip_next = ((mode == 4 || mode == 6) && run >= 2) || ((mode == 10 || mode == 12) && run >= 3);
        if (list_end || strip_next)
            ++primitives;
    }
    close_run();
    return primitives;
}

class sim_pg_query : public sim_compute {
protected:
    static constexpr uint64_t ADDRESSES = 0, DESC = 64, RESULT = 128, TILER = 256, GEOM = 512, LIST_RECORD = 768,
                              INDICES = 1024;
    /* A pg_query job over the description at DESC, indices through the
     * view of `format` at INDICES. */
    void write_query(const uint32_t desc[5], uint32_t format, uint32_t element, uint64_t index_bytes)
    {
        const uint32_t unused[4] = {};
        write_job(35, 1, 1, unused, 16, { { data + INDICES, index_bytes, element, format } });
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 2);
        put(data + ADDRESSES, data + DESC);
        put(data + ADDRESSES + 32, data + RESULT);
        for (int i = 0; i < 5; ++i)
            put(data + DESC + 4 * i, desc[i]);
    }
    uint32_t u32(uint64_t at)
    {
        uint32_t v;
        memcpy(&v, get(data + at, 4).data(), 4);
        return v;
    }
};

/* pg_query adds the primitives of every draw mode, once an instance, to
 * the result it finds; a draw that restarts is cut into runs at its
 * restart index, of 8-, 16- and 32-bit indices; one that does not is
 * counted from its count alone, its view (the null format) unread. */
TEST_F(sim_pg_query, counts_the_primitives_of_every_draw_mode)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (int round = 0; round < 84; ++round) {
        const uint32_t mode = DRAW_MODES[round % 7];
        const bool restarts = round / 7 % 4 != 0;
        const uint32_t size = 1u << (round / 7 % 3);
        const uint32_t restart = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
        const uint32_t capacity = 600, first = random() % 40, count = round % 5 == 0 ? random() % 4 : random() % 500;
        const uint32_t instances = random() % 4, before = (uint32_t)random();
        std::vector<uint8_t> bytes((size_t)capacity * size);
        std::vector<uint32_t> drawn;
        for (uint32_t i = 0; i < capacity; ++i) {
            const uint32_t v = random() % 6 == 0 ? restart : (uint32_t)random() & restart;
            memcpy(bytes.data() + (size_t)i * size, &v, size);
            if (i >= first && i < first + count)
                drawn.push_back(v);
        }
        const uint32_t desc[5] = { mode | (restarts ? PG_RESTARTS : 0u), first, count, instances,
                                   restarts ? restart : 0xFFFFFFFFu };
        write_query(desc, restarts ? int_format(size == 1 ? 3 : size == 2 ? 4 : 5, 1) : NULL_FORMAT, size,
                    bytes.size());
        put_bytes(data + INDICES, bytes);
        put(data + RESULT, before);
        ASSERT_EQ(run(), 1u) << "mode " << mode << " size " << size;
        const uint32_t want = before + (uint32_t)(assembled_primitives(mode, drawn, restarts, restart) * instances);
        EXPECT_EQ(u32(RESULT), want) << "mode " << mode << " restarts " << restarts << " size " << size
                                     << " count " << count;
    }
    /* Indices past the view fault the job with the result unwritten. */
    const uint32_t desc[5] = { 8 | PG_RESTARTS, 4, 9, 1, 0xFFFFu };
    write_query(desc, int_format(4, 1), 2, 24);
    put(data + RESULT, 7u);
    EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT);
    EXPECT_EQ(u32(RESULT), 7u);
}

/* pg_query_prepare leaves a draw without emulated stages as drawcalls
 * described it; with them the description becomes the emulation's index
 * list: the tiler job's count (none for an empty job), or a layered
 * geometry stage's whole output; the view on it is 64-aligned with the
 * rounding in the first index. Then pg_query counts that list. */
TEST_F(sim_pg_query, prepare_describes_the_emulated_index_list)
{
    struct prepare_case {
        const char *what;
        uint32_t has_tess, has_geom, layers, dims, last, total, misalignment;
        uint32_t first, count;  /* expected; count 0xFFFFFFFF: nothing written */
    };
    const prepare_case cases[] = {
        { "no emulated stage", 0, 0, 0, 0x21, 11, 0, 0, 0, 0xFFFFFFFFu },
        { "tessellation", 1, 0, 0, 0x21, 11, 99, 8, 2, 12 },
        { "tessellation, nothing generated", 1, 0, 0, 0, 0, 0, 0, 0, 0 },
        { "one index of a real span", 1, 0, 0, 1, 0, 0, 4, 1, 1 },
        { "geometry", 0, 1, 0, 0x21, 11, 40, 60, 15, 12 },
        { "layered geometry", 0, 1, 1, 0x21, 11, 17, 0, 0, 17 },
    };
    for (const prepare_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t u[4] = { c.has_tess, c.has_geom, 0, 0 };
        write_job(36, 1, 1, u, 16, {});
        put_bytes(data, std::vector<uint8_t>(DATA_BYTES, 0));
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 1);
        put(data + ADDRESSES, data + DESC);
        put(data + ADDRESSES + 8, data + TILER);
        put(data + ADDRESSES + 16, data + GEOM);
        put(data + ADDRESSES + 24, data + LIST_RECORD);
        const uint32_t drawn[5] = { 8 | PG_RESTARTS, 3, 30, 2, 0xFFFFu };
        for (int i = 0; i < 5; ++i)
            put(data + DESC + 4 * i, drawn[i]);
        put(data + TILER + 32, c.dims);
        put(data + TILER + 52, c.last);
        put(data + TILER + 56, data + INDICES + c.misalignment);
        put(data + GEOM + 132, c.layers);
        put(data + GEOM + 168, c.total);
        ASSERT_EQ(run(), 1u);
        if (c.count == 0xFFFFFFFFu) {
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(u32(DESC + 4 * i), drawn[i]) << i;
            EXPECT_EQ(u32(LIST_RECORD + 12), 0u);
            continue;
        }
        EXPECT_EQ(u32(DESC), drawn[0]) << "the draw mode is drawcalls'";
        EXPECT_EQ(u32(DESC + 4), c.first);
        EXPECT_EQ(u32(DESC + 8), c.count);
        EXPECT_EQ(u32(DESC + 12), 1u);
        EXPECT_EQ(u32(DESC + 16), 0xFFFFFFFFu);
        uint64_t address;
        memcpy(&address, get(data + LIST_RECORD, 8).data(), 8);
        EXPECT_EQ(address, (data + INDICES) | 1u);
        EXPECT_EQ(u32(LIST_RECORD + 8), 4u);
        EXPECT_EQ(u32(LIST_RECORD + 12), c.count * 4 + c.misalignment);
    }

    /* The chain: a geometry stage's two line strips of 3 and 4 vertices,
     * restarted at 0xFFFFFFFF, counted through the view prepare wrote. */
    const uint32_t u[4] = { 0, 1, 0, 0 };
    write_job(36, 1, 1, u, 16, {});
    put_bytes(data, std::vector<uint8_t>(DATA_BYTES, 0));
    put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 1);
    put(data + ADDRESSES, data + DESC);
    put(data + ADDRESSES + 8, data + TILER);
    put(data + ADDRESSES + 16, data + GEOM);
    put(data + ADDRESSES + 24, data + LIST_RECORD);
    put(data + DESC, 4u | PG_RESTARTS);
    const uint32_t list[8] = { 0, 1, 2, 0xFFFFFFFFu, 3, 4, 5, 6 };
    for (uint32_t i = 0; i < 8; ++i)
        put(data + INDICES + 12 + 4 * i, list[i]);
    put(data + TILER + 32, 0x7u);
    put(data + TILER + 52, 7u);
    put(data + TILER + 56, data + INDICES + 12);
    ASSERT_EQ(run(), 1u);
    uint32_t desc[5];
    memcpy(desc, get(data + DESC, 20).data(), 20);
    write_query(desc, int_format(5, 1), 4, 4096);
    const std::vector<uint8_t> record = get(data + LIST_RECORD, 16);
    put_bytes(base + BUFFERS, record);
    put(data + RESULT, 0u);
    ASSERT_EQ(run(), 1u);
    EXPECT_EQ(u32(RESULT), 2u + 3u);
}

} // namespace

/* ---- Transform-feedback capture ------------------------------------------ */

namespace {

class sim_xfb : public sim_compute {
protected:
    static constexpr uint64_t ADDRESSES = 0, DESC = 64, IN = 256, OUT = 6144;
    /* A fast capture job of width x height invocations over n input views
     * (16 bytes a slot, `slots` slots each) and n interleaved output views
     * (attribute a at byte 16a of a vertex of 16n bytes, `out_vertices`
     * vertices), the description's padded size and count. */
    void write_fast(uint32_t n, uint32_t width, uint32_t height, uint32_t padded, uint32_t count, uint32_t slots,
                    uint32_t out_vertices, uint32_t out_format)
    {
        const uint32_t u[4] = { n, 0, 0, 0 };
        std::vector<view_args> views;
        for (uint32_t a = 0; a < n; ++a)
            views.push_back({ data + IN + 16ull * slots * a, 16ull * slots, 16, int_format(5, 4) });
        for (uint32_t a = 0; a < n; ++a)
            views.push_back({ data + OUT + 16ull * a, 16ull * n * out_vertices - 16ull * a, 16 * n, out_format });
        write_job(63, 1, width, u, 16, views, 1, height);
        put(base + JOB + 64 + 80, base + BUFFERS);
        put(base + JOB + 64 + 88, base + ATTRIBUTES + 8ull * n);
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES, data + DESC);
        put(data + DESC + 12, padded);
        put(data + DESC + 16, count);
    }
};

/* The fast capture copies vertex x of instance y (slot y x padded + x) to
 * captured vertex y x count + x, the first num_attributes outputs each,
 * into interleaved buffers, and touches no other byte; a narrower output
 * format keeps its own components; an output view too short for the job
 * faults it with nothing written. */
TEST_F(sim_xfb, the_fast_capture_copies_each_vertex_of_each_instance)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (int round = 0; round < 24; ++round) {
        const uint32_t n = 1 + random() % 4, count = 1 + random() % 12, instances = 1 + random() % 3;
        const uint32_t padded = count + random() % 4, slots = padded * instances;
        const uint32_t components = round % 4 == 3 ? 2 : 4;
        const uint32_t captured = n == 4 ? 0 : 1 + random() % n; /* num_attributes: 0 captures nothing */
        std::vector<uint8_t> memory(DATA_BYTES);
        for (uint8_t &b : memory)
            b = (uint8_t)random();
        put_bytes(data, memory);
        write_fast(n, count, instances, padded, count, slots, count * instances, int_format(5, components));
        put(base + UNIFORMS, captured);
        std::vector<uint8_t> want = get(data, DATA_BYTES);
        for (uint32_t y = 0; y < instances; ++y)
            for (uint32_t x = 0; x < count; ++x)
                for (uint32_t a = 0; a < captured; ++a)
                    memcpy(want.data() + OUT + 16 * n * (y * count + x) + 16 * a,
                           want.data() + IN + 16 * slots * a + 16 * (y * padded + x), 4 * components);
        ASSERT_EQ(run(), 1u) << "round " << round;
        ASSERT_EQ(get(data, DATA_BYTES), want) << "round " << round << ": " << n << " views, " << captured
                                               << " captured, " << count << " x " << instances;
    }
    /* One vertex more than the outputs hold. */
    write_fast(2, 5, 2, 6, 5, 12, 9, int_format(5, 4));
    put(base + UNIFORMS, 2u);
    const std::vector<uint8_t> before = get(data, DATA_BYTES);
    EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT);
    EXPECT_EQ(get(data, DATA_BYTES), before);
}

} // namespace

namespace {

/* The capture chain as the host records it: output views through the
 * secondary tables (buffer record 0 the transform-feedback buffer, record
 * 1 the index view; attribute 0 the index view on the slow path, then one
 * record an output), inputs through the primary ones, and xfb_prepare, a
 * job of its own in page 2 of the descriptors. */
class sim_xfb_chain : public sim_xfb {
protected:
    static constexpr uint64_t BUFS = 128, COUNTER = 192, SIZES = 224, INDEX = 3072;
    static constexpr uint64_t SECONDARY_BUFFERS = 2048, SECONDARY_ATTRIBUTES = 2304, PREPARE = 2 * 4096;
    static constexpr uint64_t UNMOVED = SECONDARY_ATTRIBUTES + 512;
    /* With emulated stages: their tiler job, the geometry description and
     * the index view prepare fills (the capture's buffer record 1). */
    static constexpr uint64_t EMULATION_TILER = 3 * 4096, EMULATION_GEOM = EMULATION_TILER + 256,
                              LIST_RECORD = SECONDARY_BUFFERS + 16;
    static constexpr uint64_t NONE = 0x8000000000000000ull;
    uint32_t n = 0, slow = 0;
    uint32_t buffers = 1;   /* the xfb_buffer records prepare is given */
    uint32_t u32(uint64_t at)
    {
        uint32_t v;
        memcpy(&v, get(data + at, 4).data(), 4);
        return v;
    }
    /* A capture job of `program` reading n input views of `slots` slots
     * and writing one interleaved buffer of `vertices` vertices; the slow
     * job's index view of `index_size`-byte indices. */
    void write_capture(int program, uint32_t views, const uint32_t *uniforms, uint32_t uniform_bytes, uint32_t slots,
                       uint32_t vertices, uint32_t index_size)
    {
        n = views;
        slow = program == 64;
        std::vector<view_args> in;
        for (uint32_t a = 0; a < n; ++a)
            in.push_back({ data + IN + 16ull * slots * a, 16ull * slots, 16, int_format(5, 4) });
        write_job(program, 1, 1, uniforms, uniform_bytes, in);
        const uint64_t out = data + OUT;
        put(base + SECONDARY_BUFFERS, (out & ~63ull) | 1u);
        put(base + SECONDARY_BUFFERS + 8, 16 * n);
        put(base + SECONDARY_BUFFERS + 12, (uint32_t)(16ull * n * vertices + out % 64));
        if (index_size) {
            put(base + SECONDARY_BUFFERS + 16, ((data + INDEX) & ~63ull) | 1u);
            put(base + SECONDARY_BUFFERS + 24, index_size);
            put(base + SECONDARY_BUFFERS + 28, (uint32_t)(1024 + (data + INDEX) % 64));
            const uint32_t fmt = int_format(index_size == 1 ? 3 : index_size == 2 ? 4 : 5, 1);
            put(base + SECONDARY_ATTRIBUTES, 1u | fmt << 10);
            put(base + SECONDARY_ATTRIBUTES + 4, (uint32_t)((data + INDEX) % 64));
        }
        /* The records, and the host's unmoved copy xfb_prepare moves them
         * from, 512 bytes on (nothing reads the first ones' offsets). */
        for (uint32_t a = 0; a < n; ++a)
            for (uint64_t at : { base + SECONDARY_ATTRIBUTES + 8 * (slow + a), base + UNMOVED + 8 * (slow + a) }) {
                put(at, 0u | int_format(5, 4) << 10);
                put(at + 4, at == base + UNMOVED + 8 * (slow + a) ? (uint32_t)(out % 64 + 16 * a) : 0xDEADu);
            }
        put(base + JOB + 64 + 80, base + SECONDARY_BUFFERS);
        put(base + JOB + 64 + 88, base + SECONDARY_ATTRIBUTES);
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 1);
        put(base + TABLE + 8, ((data + SIZES) >> 4) << 12 | 0);
        put(data + ADDRESSES, data + DESC);
        put(data + ADDRESSES + 8, data + BUFS);
        put(data + SIZES + 4, 8u);
    }
    /* The description drawcalls fills (max_primitives 0xFFFFFFFF) and the
     * host's strides, the buffer's position and the counter. */
    void write_draw(uint32_t mode, uint32_t padded, uint32_t count, uint32_t instances, uint32_t first_vertex,
                    uint32_t first_index, uint32_t position, uint64_t counter)
    {
        const uint32_t d[12] = { mode, padded, count, instances, first_vertex, first_index, 0, 0xFFFFFFFFu, 16 * n, 0, 0, 0 };
        put(data + DESC, base + JOB);
        for (uint32_t i = 0; i < 12; ++i)
            put(data + DESC + 8 + 4 * i, d[i]);
        put(data + BUFS, 0x10000u);
        put(data + BUFS + 4, position);
        put(data + ADDRESSES + 24, counter);
        put(data + COUNTER, 100u);
        put(data + COUNTER + 4, 200u);
    }
    /* xfb_prepare for the draw (slow or fast), its uniform max_primitives:
     * a job of its own in descriptor page 2, laid out as the first, run
     * on its model and its code (and by digest) as run() runs them. */
    uint32_t prepare(uint32_t max_primitives, uint32_t has_tess = 0, uint32_t has_geom = 0)
    {
        std::vector<uint8_t> page(4096, 0);
        auto at = [&](uint32_t off, auto v) { memcpy(page.data() + off, &v, sizeof(v)); };
        const uint64_t job = base + PREPARE;
        page[JOB + 16] = 9;
        at(JOB + 64 + 24, job + TABLE);
        at(JOB + 64 + 56, job + RSD);
        memcpy(page.data() + CODE, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES);
        at(CODE + 8, 65u);
        at(CODE + 12, 1u);
        at(RSD, job + CODE);
        at(TABLE, ((job + 1024) >> 4) << 12 | 3);             /* seven addresses */
        at(TABLE + 8, ((job + 1088) >> 4) << 12 | 1);         /* seven sizes */
        at(TABLE + 80, ((job + 1152) >> 4) << 12 | 0);
        const uint64_t blocks[4] = { data + DESC, data + BUFS, base + SECONDARY_ATTRIBUTES + 8 * slow, 0 };
        memcpy(page.data() + 1024, blocks, sizeof(blocks));
        uint64_t counter;
        memcpy(&counter, get(data + ADDRESSES + 24, 8).data(), 8);
        at(1024 + 24, counter);
        if (has_tess || has_geom) {
            at(1024 + 32, base + EMULATION_TILER);
            at(1024 + 40, base + LIST_RECORD);
        }
        if (has_geom)
            at(1024 + 48, base + EMULATION_GEOM);
        const uint32_t sizes[3] = { 56, 8 * buffers, 8 * n };
        memcpy(page.data() + 1088, sizes, sizeof(sizes));
        const uint32_t u[4] = { slow, has_tess, has_geom, max_primitives };
        memcpy(page.data() + 1152, u, sizeof(u));
        put_bytes(job, page);
        return run(job);
    }
    /* Random bytes everywhere: the inputs, and guards around the rest. */
    std::vector<uint8_t> fill_inputs(std::mt19937 &random)
    {
        std::vector<uint8_t> memory(DATA_BYTES);
        for (uint8_t &b : memory)
            b = (uint8_t)random();
        put_bytes(data, memory);
        return memory;
    }
};

/* The fast path: xfb_prepare sizes the capture (whole primitives of each
 * instance, or whole instances of the room left past the buffer's write
 * position), moves the output records to the position, advances it and
 * adds {written, needed} to the counter; the capture (compiled code,
 * against its model) then writes exactly those vertices. */
TEST_F(sim_xfb_chain, prepare_sizes_the_fast_capture_to_the_room_left)
{
    struct fast_case {
        const char *what;
        uint32_t mode, count, instances, padded, position_vertices, max_primitives;
        bool counter;
        uint32_t width, height;     /* expected space: vertices of an instance, instances */
    };
    const fast_case cases[] = {
        { "triangles", 8, 9, 2, 10, 0, 0xFFFFFFFFu, true, 9, 2 },
        { "a partial triangle dropped", 8, 8, 1, 8, 0, 0xFFFFFFFFu, true, 6, 1 },
        { "lines after a position", 2, 6, 3, 7, 4, 0xFFFFFFFFu, false, 6, 3 },
        { "points, whole instances of the room", 1, 5, 3, 5, 3, 13, true, 5, 2 },
        { "one instance, its room", 8, 12, 1, 12, 3, 3, true, 6, 1 },
        { "a position inside a primitive uses it", 8, 12, 1, 12, 4, 3, true, 3, 1 },
        { "no room", 2, 4, 1, 4, 8, 4, true, 0, 0 },
    };
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (const fast_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t views = 2, slots = c.padded * c.instances, per = c.mode == 8 ? 3 : c.mode == 2 ? 2 : 1;
        const std::vector<uint8_t> memory = fill_inputs(random);
        const uint32_t u[4] = { views, 0, 0, 0 };
        write_capture(63, views, u, 16, slots, 32, 0);
        write_draw(c.mode, c.padded, c.count, c.instances, 0, 0, c.position_vertices * 16 * views,
                   c.counter ? data + COUNTER : NONE);
        ASSERT_EQ(prepare(c.max_primitives), 1u);
        EXPECT_EQ(u32(BUFS + 4), (c.position_vertices + c.width * c.height) * 16 * views);
        const uint32_t written = c.width / per * c.height;
        EXPECT_EQ(u32(COUNTER), c.counter ? 100u + written : 100u);
        EXPECT_EQ(u32(COUNTER + 4), c.counter ? 200u + c.count / per * c.instances : 200u);
        if (!c.width) {
            EXPECT_EQ(get(base + JOB + 16, 1)[0], 3u) << "a null job";
            continue;
        }
        std::vector<uint8_t> want = get(data, DATA_BYTES);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                for (uint32_t a = 0; a < views; ++a)
                    memcpy(want.data() + OUT + 16 * views * (c.position_vertices + y * c.width + x) + 16 * a,
                           memory.data() + IN + 16 * slots * a + 16 * (y * c.padded + x), 16);
        ASSERT_EQ(run(), 1u);
        EXPECT_EQ(get(data, DATA_BYTES), want);
    }
}

/* Several buffers: each position uses whole primitives of its own stride
 * (a stride whose primitive passes 32 bits uses one as soon as anything
 * is written, a stride of 0 none), the room is what the fullest leaves,
 * each record moves by its own buffer's position (a record of a buffer
 * past the bound ones stays), and every position advances by its stride. */
TEST_F(sim_xfb_chain, prepare_takes_each_buffer_at_its_own_stride)
{
    struct buffer_row {
        uint32_t stride, position;
    };
    const buffer_row rows[4] = { { 48, 100 }, { 16, 40 }, { 0x80000000u, 7 }, { 0, 1000 } };
    const uint32_t record_buffer[4] = { 0, 1, 2, 5 };
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    fill_inputs(random);
    const uint32_t u[4] = { 4, 0, 0, 0 };
    write_capture(63, 4, u, 16, 9, 32, 0);
    write_draw(8, 9, 9, 1, 0, 0, 0, data + COUNTER);
    buffers = 4;
    for (uint32_t b = 0; b < 4; ++b) {
        put(data + DESC + 40 + 4 * b, rows[b].stride);
        put(data + BUFS + 8 * b, 0x10000u);
        put(data + BUFS + 8 * b + 4, rows[b].position);
    }
    for (uint32_t a = 0; a < 4; ++a)
        put(base + UNMOVED + 8 * a, record_buffer[a] | int_format(5, 4) << 10);
    /* Room 20 less one triangle each for the first three buffers. */
    ASSERT_EQ(prepare(20), 1u);
    EXPECT_EQ(u32(DESC + 36), 17u) << "max_primitives";
    EXPECT_EQ(u32(DESC + 16), 9u) << "the instance's captured vertices";
    for (uint32_t b = 0; b < 4; ++b)
        EXPECT_EQ(u32(BUFS + 8 * b + 4), rows[b].position + 9 * rows[b].stride) << "buffer " << b;
    for (uint32_t a = 0; a < 4; ++a) {
        uint32_t moved;
        memcpy(&moved, get(base + SECONDARY_ATTRIBUTES + 8 * a + 4, 4).data(), 4);
        const uint32_t b = record_buffer[a];
        EXPECT_EQ(moved, (uint32_t)((data + OUT) % 64 + 16 * a) + (b < 4 ? rows[b].position : 0u)) << "record " << a;
    }
    EXPECT_EQ(u32(COUNTER), 103u);
    EXPECT_EQ(u32(COUNTER + 4), 203u);
    buffers = 1;
}

/* The same commands run again capture to the same place: xfb_prepare
 * moves the records from the host's unmoved copy, not from what it wrote
 * last time, and a capture job it made null for want of room is a compute
 * job again once there is room. Each row runs prepare and capture twice,
 * the position and counter reset between runs as a new start of capture
 * resets them. */
TEST_F(sim_xfb_chain, the_same_commands_run_again_capture_to_the_same_place)
{
    struct rerun_case {
        const char *what;
        uint32_t positions[2];      /* vertices at each run's start */
        uint32_t captured[2];       /* triangles each run captures */
    };
    const rerun_case cases[] = {
        { "from the same position", { 3, 3 }, { 2, 2 } },
        { "from an earlier position", { 3, 0 }, { 2, 2 } },
        { "no room, then room", { 9, 0 }, { 0, 2 } },
    };
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    constexpr uint32_t views = 2, padded = 6, vertex_bytes = 16 * views;
    for (const rerun_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> memory = fill_inputs(random);
        const uint32_t u[4] = { views, 0, 0, 0 };
        write_capture(63, views, u, 16, padded, 9, 0);
        for (int r = 0; r < 2; ++r) {
            SCOPED_TRACE(r ? "second run" : "first run");
            put_bytes(data + OUT, std::vector<uint8_t>(vertex_bytes * 9, 0));
            write_draw(8, padded, 6, 1, 0, 0, c.positions[r] * vertex_bytes, data + COUNTER);
            ASSERT_EQ(prepare(3), 1u);     /* room for 9 vertices */
            EXPECT_EQ(u32(COUNTER), 100u + c.captured[r]);
            std::vector<uint8_t> want(vertex_bytes * 9, 0);
            for (uint32_t x = 0; x < 3 * c.captured[r]; ++x)
                for (uint32_t a = 0; a < views; ++a)
                    memcpy(want.data() + vertex_bytes * (c.positions[r] + x) + 16 * a,
                           memory.data() + IN + 16 * padded * a + 16 * x, 16);
            if (c.captured[r])
                ASSERT_EQ(run(), 1u);
            else
                EXPECT_EQ(get(base + JOB + 16, 1)[0], 3u) << "a null job";
            EXPECT_EQ(get(data + OUT, vertex_bytes * 9), want);
        }
    }
}

/* The slow path splits every draw mode into its primitives (Vulkan's
 * vertex order for strips and fans, the loop closed), restarts at the
 * restart index of an indexed draw, takes slot = index - first vertex
 * plus the instance's padded slots, writes whole primitives up to the
 * room and counts the rest as needed; the counter is left alone at the
 * none address. Against a CPU capture built from the topology rules. */
TEST_F(sim_xfb_chain, the_slow_capture_splits_every_draw_mode)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (int round = 0; round < 56; ++round) {
        const uint32_t mode = DRAW_MODES[round % 7];
        const bool indexed = round / 7 % 2 == 1, with_counter = round / 14 % 2 == 0;
        const uint32_t count = random() % 14, instances = 1 + random() % 2, first_vertex = indexed ? 3 : 0;
        const uint32_t padded = 20, slots = padded * instances, views = 1 + random() % 2;
        const uint32_t room_limit = round / 28 ? 1 + random() % 5 : 0xFFFFFFFFu;
        const uint32_t restart = 0xFFFFu, first_index = random() % 8;
        const std::vector<uint8_t> memory = fill_inputs(random);
        std::vector<uint16_t> indices(first_index + count);
        for (uint16_t &x : indices)
            x = random() % 7 == 0 ? restart : (uint16_t)(first_vertex + random() % padded);
        const uint32_t u[4] = { views, indexed ? restart : 0xFFFFFFFFu, indexed ? 1u : 0u, 0 };
        write_capture(64, views, u, 16, slots, 128, indexed ? 2 : 0);
        for (uint32_t i = 0; i < indices.size(); ++i)
            put(data + INDEX + 2 * i, indices[i]);
        write_draw(mode, padded, count, instances, first_vertex, first_index, 0, with_counter ? data + COUNTER : NONE);
        put(data + ADDRESSES + 24, with_counter ? data + COUNTER : NONE);
        ASSERT_EQ(prepare(room_limit), 1u);

        /* The reference: each run's primitives by the topology's rules. */
        const uint32_t per = mode == 1 ? 1 : mode <= 6 ? 2 : 3;
        std::vector<uint32_t> captured;
        uint32_t needed = 0;
        for (uint32_t i = 0; i < instances; ++i) {
            std::vector<uint32_t> run_slots;
            auto primitives = [&] {
                const uint32_t m = (uint32_t)run_slots.size();
                std::vector<std::vector<uint32_t>> p;
                for (uint32_t s = 0; m && s < m; ++s) {
                    if (mode == 1) p.push_back({ s });
                    if (mode == 2 && s % 2 == 1) p.push_back({ s - 1, s });
                    if ((mode == 4 || mode == 6) && s >= 1) p.push_back({ s - 1, s });
                    if (mode == 8 && s % 3 == 2) p.push_back({ s - 2, s - 1, s });
                    if (mode == 10 && s >= 2) p.push_back({ s - 2, s - 2 + 1 + (s - 2) % 2, s - 2 + 2 - (s - 2) % 2 });
                    if (mode == 12 && s >= 2) p.push_back({ s - 1, s, 0 });
                }
                if (mode == 6 && m >= 2)
                    p.push_back({ m - 1, 0 });
                for (const auto &prim : p) {
                    if (++needed <= room_limit)
                        for (uint32_t s : prim)
                            captured.push_back(run_slots[s]);
                }
                run_slots.clear();
            };
            for (uint32_t v = 0; v < count; ++v) {
                if (indexed && indices[first_index + v] == restart) {
                    primitives();
                    continue;
                }
                run_slots.push_back((indexed ? indices[first_index + v] - first_vertex : v) + i * padded);
            }
            primitives();
        }
        std::vector<uint8_t> want = get(data, DATA_BYTES);
        for (uint32_t w = 0; w < captured.size(); ++w)
            for (uint32_t a = 0; a < views; ++a)
                memcpy(want.data() + OUT + 16 * views * w + 16 * a, memory.data() + IN + 16 * slots * a + 16 * captured[w],
                       16);
        const uint32_t position = (uint32_t)captured.size() * 16 * views;
        memcpy(want.data() + BUFS + 4, &position, 4);
        if (with_counter) {
            const uint32_t words[2] = { 100u + (uint32_t)captured.size() / per, 200u + needed };
            memcpy(want.data() + COUNTER, words, 8);
        }
        ASSERT_EQ(run(), 1u) << "mode " << mode;
        ASSERT_EQ(get(data, DATA_BYTES), want) << "mode " << mode << (indexed ? " indexed" : "") << ", " << count
                                               << " vertices, " << captured.size() << " captured";
    }
}

/* A draw mode neither program takes (3, no mode) ends the prepare and the
 * slow capture job with nothing written: the code faults, the model has
 * none for it. */
TEST_F(sim_xfb_chain, a_draw_mode_without_primitives_faults_both_jobs)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    fill_inputs(random);
    const uint32_t u[4] = { 1, 0xFFFFFFFFu, 0u, 0 };
    write_capture(64, 1, u, 16, 8, 32, 0);
    write_draw(3, 8, 6, 1, 0, 0, 0, data + COUNTER);
    const std::vector<uint8_t> before = get(data, DATA_BYTES), before_base = get(base, 4 * 4096);
    EXPECT_NE(prepare(0xFFFFFFFFu), (uint32_t)BASE_JD_EVENT_DONE);
    EXPECT_NE(run(), (uint32_t)BASE_JD_EVENT_DONE);
    EXPECT_EQ(get(data, DATA_BYTES), before);
    std::vector<uint8_t> after_base = get(base, 4 * 4096);
    std::copy(before_base.begin() + PREPARE, before_base.begin() + PREPARE + 4096, after_base.begin() + PREPARE);
    EXPECT_EQ(after_base, before_base) << "no descriptor byte but the prepare job's own page";
}

/* With emulated stages the draw is their index list: xfb_prepare points
 * the capture's index view at the tiler job's indices (64-aligned, the
 * rounding in the first index), takes their count (none from a job that
 * draws nothing, a layered geometry stage's total_sum), one instance from
 * slot 0; the slow capture then walks that list, restarting at
 * 0xFFFFFFFF, and counts what it wrote. */
TEST_F(sim_xfb_chain, emulated_stages_capture_their_index_list)
{
    struct emulated_case {
        const char *what;
        uint32_t tess, geom, layered, dims, last, total;
        uint32_t count;             /* indices captured from */
    };
    const emulated_case cases[] = {
        { "tessellated triangles", 1, 0, 0, 5, 11, 0, 12 },
        { "a geometry stage", 0, 1, 0, 7, 8, 99, 9 },
        { "a layered geometry stage's whole list", 0, 1, 1, 7, 3, 10, 10 },
        { "a tiler job that draws nothing", 1, 0, 0, 0, 0, 0, 0 },
    };
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    constexpr uint32_t views = 2, padded = 16, list_offset = 8;
    for (const emulated_case &c : cases) {
        SCOPED_TRACE(c.what);
        fill_inputs(random);
        const uint32_t u[4] = { views, 0xFFFFFFFFu, 1u, 0 };
        write_capture(64, views, u, 16, padded, 128, 4);
        put(base + SECONDARY_ATTRIBUTES + 4, 0u);   /* the view starts at its record's address */
        std::vector<uint32_t> list(16);
        uint32_t needed = 0, run_length = 0;
        for (uint32_t i = 0; i < list.size(); ++i) {
            list[i] = i % 5 == 4 ? 0xFFFFFFFFu : (uint32_t)(random() % padded);
            put(data + INDEX + list_offset + 4 * i, list[i]);
        }
        for (uint32_t i = 0; i <= c.count; ++i) {
            if (i == c.count || list[i] == 0xFFFFFFFFu) {
                needed += run_length / 3;
                run_length = 0;
            } else {
                ++run_length;
            }
        }
        /* Draw members the emulation replaces: another first index,
         * count, instance count and first vertex. */
        write_draw(8, padded, 40, 3, 5, 7, 0, data + COUNTER);
        put(base + EMULATION_TILER + 32, c.dims);
        put(base + EMULATION_TILER + 52, c.last);
        put(base + EMULATION_TILER + 56, data + INDEX + list_offset);
        put(base + EMULATION_GEOM + 132, c.layered);
        put(base + EMULATION_GEOM + 168, c.total);
        ASSERT_EQ(prepare(0xFFFFFFFFu, c.tess, c.geom), 1u);
        EXPECT_EQ(u32(DESC + 16), c.count);
        EXPECT_EQ(u32(DESC + 20), 1u) << "one instance";
        EXPECT_EQ(u32(DESC + 24), 0u) << "from slot 0";
        EXPECT_EQ(u32(DESC + 28), list_offset / 4) << "the first index the rounding";
        const std::vector<uint8_t> record = get(base + LIST_RECORD, 16);
        uint32_t words[4];
        memcpy(words, record.data(), 16);
        EXPECT_EQ(words[0], (uint32_t)((data + INDEX) | 1u));
        EXPECT_EQ(words[2], 4u);
        EXPECT_EQ(words[3], 4 * c.count + list_offset);
        ASSERT_EQ(run(), 1u);
        EXPECT_EQ(u32(COUNTER), 100u + needed);
        EXPECT_EQ(u32(COUNTER + 4), 200u + needed);
        EXPECT_EQ(u32(BUFS + 4), 3 * needed * 16 * views) << "the write position";
    }
}

} // namespace

/* ---- The geometry scan ---------------------------------------------------- */

namespace {

/* The draws of the scan: F invocations, L layers, and how the counts are
 * drawn (vertex counts up to `most`, some layers left empty, or counts so
 * large the sums wrap). */
struct scan_case {
    const char *what;
    uint32_t invocations, layers, most;
    bool empty_layers;
};
const scan_case SCAN_CASES[] = {
    { "one invocation, one layer", 1, 1, 8, false },
    { "a block exactly", 16, 1, 8, false },
    { "F one short of a block", 31, 1, 8, false },
    { "F one past a block", 33, 2, 8, false },
    { "three layers across blocks", 21, 3, 40, false },
    { "empty layers", 45, 4, 12, true },
    { "no invocations", 0, 2, 8, false },
    { "the largest counts wrap", 70, 2, 0xFFFFFFFFu, false },
    { "groups of blocks", 1000, 2, 64, false },
    { "many groups, layers empty", 777, 3, 300, true },
};

/* The counts of a case, vertex counts first, then each layer's. */
std::vector<uint32_t> scan_counts(const scan_case &c, std::mt19937 &random)
{
    const uint32_t n = c.invocations * (c.layers + 1);
    std::vector<uint32_t> counts(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t layer = i / (c.invocations ? c.invocations : 1);
        const bool empty = c.empty_layers && layer % 2 == 1;
        counts[i] = empty ? 0u : c.most == 0xFFFFFFFFu ? (uint32_t)random() : (uint32_t)(random() % (c.most + 1));
    }
    return counts;
}

/* The three scan jobs over a count array of a geometry draw (F
 * invocations' vertex counts, then each layer's index counts), each run
 * on its model, its code and by its digest, and checked against plain
 * sums. */
class sim_geom_scan : public sim_compute {
protected:
    static constexpr uint32_t MAX_WORDS = 3200, PROGRAM_BLOCK = 25, PROGRAM_LAYER = 26, PROGRAM_SUM = 28;
    static constexpr uint64_t DESC = 0, ADDRESSES = 256, COUNTS = 512, OFFSETS = COUNTS + 4 * MAX_WORDS,
                              BLOCKS = OFFSETS + 4 * MAX_WORDS, GROUPS = BLOCKS + 4 * (MAX_WORDS / 32 + 1);
    sim_geom_scan() { data_bytes = 8 * 4096; }

    /* The description's counts: array_size, invocation_count and the
     * block and group counts they give. */
    uint32_t n = 0, f = 0, blocks = 0, groups = 0;
    void describe(uint32_t words, uint32_t invocations)
    {
        n = words;
        f = invocations;
        blocks = (n + 31) / 32;
        groups = (blocks + 31) / 32;
        put(data + DESC + 152, invocations);
        put(data + DESC + 156, n);
        put(data + DESC + 160, blocks);
        put(data + DESC + 164, groups);
    }
    /* A scan job of `program` over the four pass views, `short_view`
     * (0-3, or 4: none) one word shorter than the scan needs. */
    void write_scan(uint32_t program, uint32_t local, uint32_t work_groups, uint32_t short_view = 4)
    {
        const uint32_t unused[4] = {}, format = int_format(5, 1);
        const uint32_t words[4] = { n, n, blocks, groups };
        const uint64_t at[4] = { COUNTS, OFFSETS, BLOCKS, GROUPS };
        std::vector<view_args> views;
        for (uint32_t v = 0; v < 4; ++v)
            views.push_back({ data + at[v], 4ull * words[v] - (v == short_view ? 4 : 0), 4, format });
        write_job((int)program, local, std::max(work_groups, 1u), unused, 16, views);
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES + 8, data + DESC);
    }
    /* Guard bytes everywhere, then the description and count array of a
     * case: its counts. */
    std::vector<uint32_t> start_case(const scan_case &c, std::mt19937 &random)
    {
        const std::vector<uint32_t> counts = scan_counts(c, random);
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        describe((uint32_t)counts.size(), c.invocations);
        put_words(COUNTS, counts);
        return counts;
    }
};

/* geom_layer: each count's start inside its block and its run (the block
 * holding word F starts its index words from 0) and each block's sum (of
 * its index words for that block); with a view one word short the job
 * faults with nothing written. */
TEST_F(sim_geom_scan, layer_scans_each_block_within_its_run)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (const scan_case &c : SCAN_CASES) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> counts = start_case(c, random);
        write_scan(PROGRAM_LAYER, 32, blocks);
        ASSERT_EQ(run(), 1u);
        std::vector<uint32_t> starts(n), sums(blocks, 0);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t first = i / 32 * 32;
            for (uint32_t k = std::max(first, i >= f ? f : 0u); k < i; ++k)
                starts[i] += counts[k];
            if (i >= f || first + 32 <= f)
                sums[i / 32] += counts[i];
        }
        EXPECT_EQ(words(OFFSETS, n), starts);
        EXPECT_EQ(words(BLOCKS, blocks), sums);
        EXPECT_EQ(words(BLOCKS + 4 * blocks, 1)[0], 0xA5A5A5A5u) << "past the blocks";
    }
    for (const uint32_t v : { 0u, 1u, 2u }) {
        describe(100, 40);
        write_scan(PROGRAM_LAYER, 32, blocks, v);
        EXPECT_TRUE(fault_with_nothing_written()) << "view " << v << " short";
    }
}

/* geom_block: each block sum becomes its start inside its group of 32,
 * each group's sum goes to block_block_sum. */
TEST_F(sim_geom_scan, block_scans_each_group_of_blocks)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (const uint32_t words_n : { 0u, 32u, 33u * 32, 1024u, 1025u, 2100u, MAX_WORDS }) {
        SCOPED_TRACE(std::to_string(words_n) + " words");
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        describe(words_n, words_n / 3);
        std::vector<uint32_t> sums(blocks);
        for (uint32_t &s : sums)
            s = words_n == MAX_WORDS ? (uint32_t)random() : (uint32_t)(random() % 5000);
        put_words(BLOCKS, sums);
        write_scan(PROGRAM_BLOCK, 32, groups);
        ASSERT_EQ(run(), 1u);
        std::vector<uint32_t> starts(blocks, 0), totals(groups, 0);
        for (uint32_t b = 0; b < blocks; ++b) {
            for (uint32_t k = b / 32 * 32; k < b; ++k)
                starts[b] += sums[k];
            totals[b / 32] += sums[b];
        }
        EXPECT_EQ(words(BLOCKS, blocks), starts);
        EXPECT_EQ(words(GROUPS, groups), totals);
    }
    describe(2100, 700);
    write_scan(PROGRAM_BLOCK, 32, groups, 3);
    EXPECT_TRUE(fault_with_nothing_written()) << "block_block_sum one short";
}

/* The three jobs in turn, geom_sum last: every vertex word's start is the
 * sum of the vertex counts before it, every index word's the sum of the
 * index counts before it over the layers in order, and total_sum the
 * index counts of all layers; over an empty array geom_sum's one work
 * group stores a total of 0. */
TEST_F(sim_geom_scan, the_three_jobs_give_every_start_and_the_total)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (const scan_case &c : SCAN_CASES) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> counts = start_case(c, random);
        put(data + DESC + 168, 0xA5A5A5A5u);
        write_scan(PROGRAM_LAYER, 32, blocks);
        ASSERT_EQ(run(), 1u);
        write_scan(PROGRAM_BLOCK, 32, groups);
        ASSERT_EQ(run(), 1u);
        write_scan(PROGRAM_SUM, 1, n);
        ASSERT_EQ(run(), 1u);
        std::vector<uint32_t> starts(n);
        uint32_t vertices = 0, indices = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t &sum = i < f ? vertices : indices;
            starts[i] = sum;
            sum += counts[i];
        }
        EXPECT_EQ(words(OFFSETS, n), starts);
        EXPECT_EQ(words(DESC + 168, 1)[0], indices) << "total_sum";
        EXPECT_EQ(words(OFFSETS + 4 * n, 1)[0], 0xA5A5A5A5u) << "past the array";
    }
    /* An offset_array one word short: nothing written, total_sum kept. */
    describe(96, 32);
    put(data + DESC + 168, 7u);
    write_scan(PROGRAM_SUM, 1, n, 1);
    EXPECT_TRUE(fault_with_nothing_written());
}

} // namespace

/* ---- The tessellation scan ------------------------------------------------- */

namespace {

/* The three jobs of the tessellation scan over per-patch counts (four
 * components an element, patch_size to patch_offset), each run on its
 * model, its code and by its digest, and checked against plain sums. */
class sim_tess_scan : public sim_compute {
protected:
    static constexpr uint32_t MAX_PATCHES = 2100, PROGRAM_BLOCK = 47, PROGRAM_PATCH = 48, PROGRAM_SUM = 49;
    /* Each array with an element of guard bytes after it. */
    static constexpr uint64_t DESC = 0, ADDRESSES = 256, SIZES = 512, OFFSETS = SIZES + 16 * (MAX_PATCHES + 1),
                              BLOCKS = OFFSETS + 16 * (MAX_PATCHES + 1), GROUPS = BLOCKS + 16 * (MAX_PATCHES / 32 + 2),
                              END = GROUPS + 16 * 4;
    sim_tess_scan() { data_bytes = (uint32_t)((END + 4095) / 4096 * 4096); }

    uint32_t n = 0, blocks = 0, groups = 0;
    void describe(uint32_t patches)
    {
        n = patches;
        blocks = (n + 31) / 32;
        groups = (blocks + 31) / 32;
        const uint32_t counts[3] = { n, blocks, groups };
        ASSERT_EQ(zuno_sim_gpu_write(data + DESC + 124, counts, sizeof(counts)), 0);
    }
    /* A scan job of `program` over slots 6-9, `short_slot` (6-9, or 0:
     * none) one element shorter than the scan needs; slots 0-5 are
     * views the scan never reads. */
    void write_scan(uint32_t program, uint32_t local, uint32_t work_groups, uint32_t short_slot = 0)
    {
        const uint32_t unused[4] = {}, format = int_format(5, 4);
        std::vector<view_args> views(6, view_args{ data + END, 16, 16, format });
        const uint32_t elements[4] = { n, n, blocks, groups };
        const uint64_t at[4] = { SIZES, OFFSETS, BLOCKS, GROUPS };
        for (uint32_t v = 0; v < 4; ++v)
            views.push_back({ data + at[v], 16ull * elements[v] - (v + 6 == short_slot ? 16 : 0), 16, format });
        write_job((int)program, local, std::max(work_groups, 1u), unused, 16, views);
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES + 8, data + DESC);
    }
    /* Guard bytes everywhere, then the description and `patches` random
     * patch sizes up to `most` a count (any word with 0xFFFFFFFF, so
     * that the sums wrap): the sizes, four words a patch. */
    std::vector<uint32_t> start_case(uint32_t patches, uint32_t most, std::mt19937 &random)
    {
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        describe(patches);
        std::vector<uint32_t> sizes(4ull * patches);
        for (uint32_t &w : sizes)
            w = most == 0xFFFFFFFFu ? (uint32_t)random() : (uint32_t)(random() % (most + 1));
        put_words(SIZES, sizes);
        return sizes;
    }
};

const struct {
    const char *what;
    uint32_t patches, most;
} TESS_SCAN_CASES[] = {
    { "one patch", 1, 100 },
    { "one short of a block", 31, 100 },
    { "a block exactly", 32, 100 },
    { "one past a block", 33, 5000 },
    { "a group of blocks exactly", 1024, 300 },
    { "past a group", 1025, 300 },
    { "three groups", 2100, 64 },
    { "the largest counts wrap", 70, 0xFFFFFFFFu },
};

/* tess_pass2_patch: each patch's start inside its block, each block's
 * sum, component by component; tess_pass2_block: each block sum becomes
 * its start inside its group, each group's sum goes to block_block_sum.
 * A view one element short faults the job with nothing written. */
TEST_F(sim_tess_scan, the_first_two_levels_scan_blocks_and_groups_of_blocks)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (const auto &c : TESS_SCAN_CASES) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> sizes = start_case(c.patches, c.most, random);
        write_scan(PROGRAM_PATCH, 32, blocks);
        ASSERT_EQ(run(), 1u);
        std::vector<uint32_t> starts(4ull * n, 0), sums(4ull * blocks, 0);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t k = 0; k < 4; ++k) {
                for (uint32_t p = i / 32 * 32; p < i; ++p)
                    starts[4 * i + k] += sizes[4 * p + k];
                sums[4 * (i / 32) + k] += sizes[4 * i + k];
            }
        EXPECT_EQ(words(OFFSETS, 4 * n), starts);
        EXPECT_EQ(words(BLOCKS, 4 * blocks), sums);
        EXPECT_EQ(words(BLOCKS + 16 * blocks, 1)[0], 0xA5A5A5A5u) << "past the blocks";

        write_scan(PROGRAM_BLOCK, 32, groups);
        ASSERT_EQ(run(), 1u);
        std::vector<uint32_t> block_starts(4ull * blocks, 0), totals(4ull * groups, 0);
        for (uint32_t b = 0; b < blocks; ++b)
            for (uint32_t k = 0; k < 4; ++k) {
                for (uint32_t p = b / 32 * 32; p < b; ++p)
                    block_starts[4 * b + k] += sums[4 * p + k];
                totals[4 * (b / 32) + k] += sums[4 * b + k];
            }
        EXPECT_EQ(words(BLOCKS, 4 * blocks), block_starts);
        EXPECT_EQ(words(GROUPS, 4 * groups), totals);
        EXPECT_EQ(words(GROUPS + 16 * groups, 1)[0], 0xA5A5A5A5u) << "past the groups";
    }
    for (const auto &[program, slot] : { std::pair{ PROGRAM_PATCH, 6u }, std::pair{ PROGRAM_PATCH, 7u },
                                         std::pair{ PROGRAM_PATCH, 8u }, std::pair{ PROGRAM_BLOCK, 9u } }) {
        describe(MAX_PATCHES);
        write_scan(program, 32, program == PROGRAM_PATCH ? blocks : groups, slot);
        EXPECT_TRUE(fault_with_nothing_written()) << "program " << program << ", slot " << slot << " short";
    }
}

/* The three jobs in turn, tess_pass2_sum last: every patch's offsets are
 * the sums of the sizes of the patches before it and total_sum those of
 * all patches; over no patches the one work group of tess_pass2_sum
 * stores a total of 0. */
TEST_F(sim_tess_scan, the_three_jobs_give_every_offset_and_the_totals)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (const auto &c : TESS_SCAN_CASES) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> sizes = start_case(c.patches, c.most, random);
        write_scan(PROGRAM_PATCH, 32, blocks);
        ASSERT_EQ(run(), 1u);
        write_scan(PROGRAM_BLOCK, 32, groups);
        ASSERT_EQ(run(), 1u);
        write_scan(PROGRAM_SUM, 1, n);
        ASSERT_EQ(run(), 1u);
        std::vector<uint32_t> starts(4ull * n), total(4, 0);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t k = 0; k < 4; ++k) {
                starts[4 * i + k] = total[k];
                total[k] += sizes[4 * i + k];
            }
        EXPECT_EQ(words(OFFSETS, 4 * n), starts);
        EXPECT_EQ(words(DESC, 4), total) << "total_sum";
        EXPECT_EQ(words(OFFSETS + 16 * n, 1)[0], 0xA5A5A5A5u) << "past the patches";
    }
    put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
    describe(0);
    write_scan(PROGRAM_SUM, 1, 1);
    ASSERT_EQ(run(), 1u);
    EXPECT_EQ(words(DESC, 4), std::vector<uint32_t>(4, 0)) << "no patches";
    /* A block_block_sum one element short: nothing written. */
    describe(MAX_PATCHES);
    write_scan(PROGRAM_SUM, 1, n, 9);
    EXPECT_TRUE(fault_with_nothing_written());
}

} // namespace

/* ---- Tessellation pass 1 ---------------------------------------------------- */

namespace {

/* The float format word of `components` 32-bit floats. */
uint32_t float_format(uint32_t components)
{
    return (0xA7u + (components - 1) * 8) << 12 | (components < 4 ? 16u : 0u);
}


/* Pass-1 jobs of many patches, one work group each, over a table of
 * levels, spacings and bounding boxes, each run on its model, its code
 * and by its digest. */
class sim_tess_pass1 : public sim_compute {
protected:
    static constexpr uint32_t MAX_PATCHES = 256;
    static constexpr uint64_t LEVELS = 0, BOXES = LEVELS + 32 * MAX_PATCHES, INFO = BOXES + 32 * MAX_PATCHES,
                              SIZES = INFO + 8 * MAX_PATCHES, END = SIZES + 16 * MAX_PATCHES,
                              ADDRESSES = END + 64, LENGTHS = ADDRESSES + 64, LENGTH_BYTES = 18960;
    sim_tess_pass1() { data_bytes = (uint32_t)((LENGTHS + LENGTH_BYTES + 64 + 4095) / 4096 * 4096); }

    struct parameters {
        int32_t output_primitive = 1, partitioning = 0;
        int32_t viewport_size[2] = { 640, 480 };
        float viewport_transform[8] = { 320, -240, 1, 0, 320, 240, 0, 0 };
        float half_line_width = 0;
        uint32_t bbox_test_enabled = 0;
    };
    /* A job of `program` over `patches` patches, levels and boxes as
     * written; `short_slot` (1-6) one element short. */
    void write_pass1(uint32_t program, uint32_t patches, const parameters &u, uint32_t short_slot = 0)
    {
        auto shorter = [&](uint32_t slot, uint64_t bytes) { return slot == short_slot ? bytes - 16 : bytes; };
        const std::vector<view_args> views = {
            { data + END, 16, 16, int_format(3, 4) },
            { data + LEVELS, shorter(1, 32ull * patches - 16), 32, float_format(4) },
            { data + LEVELS + 16, shorter(2, 32ull * patches - 16), 32, float_format(2) },
            { data + BOXES, shorter(3, 32ull * patches - 16), 32, float_format(4) },
            { data + BOXES + 16, shorter(4, 32ull * patches - 16), 32, float_format(4) },
            { data + INFO, shorter(5, 8ull * patches), 8, int_format(5, 2) },
            { data + SIZES, shorter(6, 16ull * patches), 16, int_format(5, 4) },
        };
        write_job((int)program, 1, patches, &u, sizeof(u), views);
    }
    /* The job's storage block 0, the length table at LENGTHS, or with
     * `bound` clear a null address (as the host leaves it in point mode). */
    void bind_length_table(bool bound)
    {
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES, bound ? data + LENGTHS : uint64_t(0));
    }
    /* Guard bytes everywhere, the length table and the patches' levels
     * (outer 0-3, inner 0, 1), then a pass-1 job of `program` over them,
     * run; the patches' sizes. */
    std::vector<uint32_t> run_pass1(uint32_t program, const std::vector<std::array<float, 6>> &patches,
                                    const parameters &u, const std::vector<uint8_t> &lengths)
    {
        const uint32_t n = (uint32_t)patches.size();
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        put_bytes(data + LENGTHS, lengths);
        for (uint32_t p = 0; p < n; ++p) {
            const auto &l = patches[p];
            put_floats(LEVELS + 32 * p, { l[0], l[1], l[2], l[3], l[4], l[5] });
        }
        write_pass1(program, n, u);
        bind_length_table(u.output_primitive == 2 || u.output_primitive == 3);
        EXPECT_EQ(run(), 1u) << "pass 1";
        return words(SIZES, 4 * n);
    }
    /* The scan's offsets of `sizes` (exclusive, component by component),
     * written to `at`, and the totals. */
    std::vector<uint32_t> put_offsets(uint64_t at, const std::vector<uint32_t> &sizes, std::vector<uint32_t> *offsets)
    {
        std::vector<uint32_t> total(4, 0);
        offsets->resize(sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            (*offsets)[i] = total[i % 4];
            total[i % 4] += sizes[i];
        }
        put_words(at, *offsets);
        return total;
    }
    void put_floats(uint64_t at, std::initializer_list<float> f)
    {
        ASSERT_EQ(zuno_sim_gpu_write(data + at, std::data(f), 4 * f.size()), 0);
    }
    /* A data area of `bytes` and a guard line (whole pages), and the
     * device's connectivity and length tables. */
    void alloc_data_and_tables(uint64_t bytes, std::vector<uint8_t> *connectivity, std::vector<uint8_t> *lengths)
    {
        data_bytes = (uint32_t)((bytes + 64 + 4095) / 4096 * 4096);
        data = alloc(data_bytes / 4096);
        connectivity->assign(2426880, 0);
        lengths->assign(18960, 0);
        ASSERT_EQ(vkp_tess_tables_generate(connectivity->data(), lengths->data()), 0);
    }
    /* The views of a pass-3 job over n patches, all 18 slots (the unused
     * ones a small view at END): processed_patch_info, the offsets at
     * `offsets_at` and `records` records at `record_at` in `record_slot`. */
    std::vector<view_args> pass3_views(uint32_t n, uint64_t offsets_at, uint32_t record_slot, uint64_t record_at,
                                       uint32_t records)
    {
        std::vector<view_args> views(18, view_args{ data + END, 16, 16, int_format(5, 4) });
        views[5] = { data + INFO, 8ull * n, 8, int_format(5, 2) };
        views[7] = { data + offsets_at, 16ull * n, 16, int_format(5, 4) };
        views[record_slot] = { data + record_at, 16ull * records, 16, int_format(5, 4) };
        return views;
    }
};

const float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
/* Levels of the table: whole, fractional, at and past the ends, not
 * above 0. */
const float LEVEL_TABLE[] = { 1, 2, 3, 7.5f, 64, 0.25f, 1.0001f, 2.5f, 62.5f, 63.2f, 100, 0, -1, NOT_A_NUMBER };

/* Boxes of patches against the view, with the verdict of the clip
 * volume (drawn) and, for isolines, of the view widened by half a line
 * width of 8 pixels (drawn_wide): the viewport scale is 320 x 240 pixels
 * a unit, so it widens |x| <= w by 8 / 320 w and |y| <= w by 8 / 240 w. */
const struct {
    const char *what;
    float lo[4], hi[4];
    bool drawn, drawn_wide;
} BOX_TABLE[] = {
    { "inside", { -0.5f, -0.5f, 0, 1 }, { 0.5f, 0.5f, 0.5f, 1 }, true, true },
    { "straddling the right edge", { 0.9f, 0, 0, 1 }, { 1.5f, 0.1f, 0, 1 }, true, true },
    { "past the right edge", { 1.01f, 0, 0, 1 }, { 2, 0.5f, 0, 1 }, false, true },
    { "past the widened right edge", { 1.03f, 0, 0, 1 }, { 2, 0.5f, 0, 1 }, false, false },
    { "past the left edge", { -3, 0, 0, 2 }, { -2.04f, 0.5f, 0, 2 }, false, true },
    { "past the bottom", { 0, 1.02f, 0, 1 }, { 0.5f, 3, 0, 1 }, false, true },
    { "past the widened top", { 0, -3, 0, 1 }, { 0.5f, -1.04f, 0, 1 }, false, false },
    { "behind the eye", { -1, -1, -1, -2 }, { 1, 1, 1, 0 }, false, false },
    { "out in x, in y", { 5, -0.5f, 0, 1 }, { 6, 0.5f, 0, 1 }, false, false },
};

/* Isolines: the lines and segments of every pair of outer levels of the
 * table under each spacing, against the reference; the inner levels and
 * output_primitive never matter; a level not above 0 discards the patch. */
TEST_F(sim_tess_pass1, isolines_count_their_lines_and_segments)
{
    constexpr uint32_t ISOLINE = 41;
    const uint32_t levels = sizeof(LEVEL_TABLE) / sizeof(LEVEL_TABLE[0]);
    for (const int spacing : { 0, 2, 3 }) {
        SCOPED_TRACE("spacing " + std::to_string(spacing));
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        uint32_t patches = 0;
        for (const float a : LEVEL_TABLE)
            for (const float b : LEVEL_TABLE) {
                put_floats(LEVELS + 32 * patches, { a, b, 5, 9, NOT_A_NUMBER, -3 });
                ++patches;
            }
        ASSERT_LE(patches, MAX_PATCHES);
        for (const int32_t output_primitive : { 1, 0 }) {
            parameters u;
            u.partitioning = spacing;
            u.output_primitive = output_primitive;
            write_pass1(ISOLINE, patches, u);
            ASSERT_EQ(run(), 1u);
            const std::vector<uint32_t> info = words(INFO, 2 * patches), sizes = words(SIZES, 4 * patches);
            for (uint32_t p = 0; p < patches; ++p) {
                const double a = LEVEL_TABLE[p / levels], b = LEVEL_TABLE[p % levels];
                SCOPED_TRACE("levels " + std::to_string(a) + ", " + std::to_string(b));
                const bool drawn = a > 0 && b > 0;
                const uint32_t lines = drawn ? tess_mesh::reference_segments(a, 0) : 0;
                const uint32_t segments = drawn ? tess_mesh::reference_segments(b, spacing) : 0;
                /* Each line a strip of its points and a restart. */
                const std::vector<uint32_t> size = { lines, lines, lines * (segments + 2), lines * (segments + 1) };
                EXPECT_EQ(std::vector<uint32_t>(sizes.begin() + 4 * p, sizes.begin() + 4 * p + 4), size);
                EXPECT_EQ(info[2 * p], lines | segments << 8);
                const double lo = spacing == 3 ? 2 : 1, hi = spacing == 2 ? 63 : 64;
                const uint32_t code = spacing ? (uint32_t)std::ceil(16 * (float)std::min(std::max(b, lo), hi)) : 16 * segments;
                EXPECT_EQ(info[2 * p + 1], drawn ? code : 0u) << "the code the positions follow";
            }
            EXPECT_EQ(words(INFO + 8 * patches, 1)[0], 0xA5A5A5A5u) << "past the patches";
        }
    }
}

/* The isoline bounding-box test: a patch is discarded only when its box
 * lies wholly outside the viewport widened by half the line width (in x
 * or y), or wholly at w <= 0; with the test off every patch is drawn. */
TEST_F(sim_tess_pass1, the_isoline_box_test_widens_the_view_by_half_the_line_width)
{
    constexpr uint32_t ISOLINE = 41;
    const uint32_t n = sizeof(BOX_TABLE) / sizeof(BOX_TABLE[0]);
    for (const float width : { 0.0f, 8.0f })
        for (const uint32_t test : { 1u, 0u }) {
            SCOPED_TRACE("half width " + std::to_string(width) + (test ? ", test on" : ", test off"));
            put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
            for (uint32_t p = 0; p < n; ++p) {
                put_floats(LEVELS + 32 * p, { 2, 3, 0, 0 });
                const auto &b = BOX_TABLE[p];
                put_floats(BOXES + 32 * p, { b.lo[0], b.lo[1], b.lo[2], b.lo[3], b.hi[0], b.hi[1], b.hi[2], b.hi[3] });
            }
            parameters u;
            u.half_line_width = width;
            u.bbox_test_enabled = test;
            write_pass1(ISOLINE, n, u);
            ASSERT_EQ(run(), 1u);
            const std::vector<uint32_t> sizes = words(SIZES, 4 * n);
            for (uint32_t p = 0; p < n; ++p) {
                const bool drawn = !test || (width ? BOX_TABLE[p].drawn_wide : BOX_TABLE[p].drawn);
                EXPECT_EQ(sizes[4 * p + 3], drawn ? 8u : 0u) << BOX_TABLE[p].what;
            }
        }
    /* A view one element short faults the job with nothing written; the
     * boxes are read only with the test on. */
    parameters u;
    u.bbox_test_enabled = 1;
    for (const uint32_t slot : { 1u, 3u, 4u, 5u, 6u }) {
        write_pass1(ISOLINE, n, u, slot);
        EXPECT_TRUE(fault_with_nothing_written()) << "slot " << slot << " short";
    }
    u.bbox_test_enabled = 0;
    write_pass1(ISOLINE, n, u, 3);
    EXPECT_EQ(run(), 1u) << "the boxes unread with the test off";
}

/* Pass 3 of isolines: an index record and a point record a line, from
 * the patch's offsets, for patches of random lines and segments and
 * random offsets (the records of a patch never overlap another's);
 * output_primitive never matters; a record past its view faults the job
 * with nothing written. */
TEST_F(sim_tess_pass1, isoline_pass3_writes_a_record_a_line)
{
    constexpr uint32_t INDEX = 52, POINT = 57, PATCHES = 40, RECORDS = 2048;
    constexpr uint64_t RECORD_AT = END + 64;
    data_bytes = (uint32_t)((RECORD_AT + 16 * RECORDS + 4095) / 4096 * 4096);
    data = alloc(data_bytes / 4096);
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
    std::vector<uint32_t> info(2 * PATCHES), offsets(4 * PATCHES);
    uint32_t records = 0, index_words = 0, points = 0;
    for (uint32_t p = 0; p < PATCHES; ++p) {
        const uint32_t lines = p % 7 == 3 ? 0 : 1 + random() % 64, segments = lines ? 1 + random() % 64 : 0;
        info[2 * p] = lines | segments << 8;
        info[2 * p + 1] = random();
        offsets[4 * p] = offsets[4 * p + 1] = records;
        offsets[4 * p + 2] = index_words;
        offsets[4 * p + 3] = points + (p == 5 ? 0xFFFFFFF0u : 0u);   /* point numbers that wrap */
        records += lines;
        index_words += lines * (segments + 2);
        points += lines * (segments + 1);
    }
    ASSERT_LE(records, RECORDS);
    ASSERT_EQ(zuno_sim_gpu_write(data + INFO, info.data(), 4 * info.size()), 0);
    ASSERT_EQ(zuno_sim_gpu_write(data + SIZES, offsets.data(), 4 * offsets.size()), 0);
    auto write_pass3 = [&](uint32_t program, uint32_t record_bytes, int32_t output_primitive) {
        std::vector<view_args> views(12, view_args{ data + END, 16, 16, int_format(5, 4) });
        views[5] = { data + INFO, 8ull * PATCHES, 8, int_format(5, 2) };
        views[7] = { data + SIZES, 16ull * PATCHES, 16, int_format(5, 4) };
        views[program == INDEX ? 10 : 11] = { data + RECORD_AT, record_bytes, 16, int_format(5, 4) };
        parameters u;
        u.output_primitive = output_primitive;
        write_job((int)program, 1, PATCHES, &u, 52, views);
    };
    for (const uint32_t program : { INDEX, POINT })
        for (const int32_t output_primitive : { 1, 0 }) {
            SCOPED_TRACE(program == INDEX ? "index records" : "point records");
            put_bytes(data + RECORD_AT, std::vector<uint8_t>(16 * RECORDS, GUARD));
            write_pass3(program, 16 * records, output_primitive);
            ASSERT_EQ(run(), 1u);
            std::vector<uint32_t> want;
            for (uint32_t p = 0; p < PATCHES; ++p) {
                const uint32_t lines = info[2 * p] & 0xFF, segments = info[2 * p] >> 8;
                for (uint32_t l = 0; l < lines; ++l) {
                    const uint32_t first = offsets[4 * p + 3] + (segments + 1) * l;
                    const std::vector<uint32_t> r =
                        program == INDEX
                            ? std::vector<uint32_t>{ offsets[4 * p + 2] + (segments + 2) * l, first, first,
                                                     0x80000000u | segments }
                            : std::vector<uint32_t>{ first, p, segments + 1, l };
                    want.insert(want.end(), r.begin(), r.end());
                }
            }
            EXPECT_EQ(words(RECORD_AT, 4 * records), want);
            EXPECT_EQ(words(RECORD_AT + 16 * records, 1)[0], 0xA5A5A5A5u) << "past the records";
            write_pass3(program, 16 * records - 16, output_primitive);
            EXPECT_TRUE(fault_with_nothing_written()) << "the last record past the view";
        }
}

/* The counts the Vulkan rules give a triangle or quad patch, in double,
 * and the layout's rings: the segments of each level (an inner level of
 * one segment taken as 1 + epsilon unless the patch is the unsubdivided
 * one), the triangles, the distinct points, the rings (ring 0 along the
 * outer edges, then one every two inner segments down to the centre),
 * the closed ones among them, the index records of the bands' sides and
 * the centre. */
struct surface_reference {
    uint32_t outer[4] = {}, inner[2] = {};
    double fraction[6] = {};   /* the level the code follows: inner 0, 1, outer 0-3 */
    uint32_t triangles = 0, points = 0, rings = 1, closed = 0, records = 1;
    std::vector<uint32_t> ring_points;   /* the distinct points of each ring */
    std::vector<bool> ring_closed;
};

surface_reference reference_surface(bool quad, const float *outer, const float *inner, int spacing)
{
    surface_reference r;
    const uint32_t edges = quad ? 4 : 3, axes = quad ? 2 : 1;
    const double lo = spacing == 3 ? 2 : 1, hi = spacing == 2 ? 63 : 64;
    auto clamped = [&](double level) { return std::isnan(level) ? lo : std::min(std::max(level, lo), hi); };
    bool whole = true;
    for (uint32_t k = 0; k < edges; ++k) {
        r.outer[k] = tess_mesh::reference_segments(outer[k], spacing);
        r.fraction[2 + k] = spacing ? clamped(outer[k]) : r.outer[k];
        whole = whole && r.outer[k] == 1;
    }
    for (uint32_t k = 0; k < axes; ++k) {
        r.inner[k] = tess_mesh::reference_segments(inner[k], spacing);
        r.fraction[k] = spacing ? clamped(inner[k]) : r.inner[k];
        whole = whole && r.inner[k] == 1;
    }
    if (whole) {
        r.triangles = quad ? 2 : 1;
        r.points = quad ? 4 : 3;
        r.ring_points = { r.points };
        r.ring_closed = { false };
        return r;
    }
    for (uint32_t k = 0; k < axes; ++k)
        if (r.inner[k] == 1) {
            r.inner[k] = spacing == 2 ? 3 : 2;
            r.fraction[k] = spacing ? 1 + std::ldexp(1.0, -23) : r.inner[k];
        }
    r.closed = 1;
    r.records = edges;
    if (!quad) {
        /* Ring 0 against a triangle of n - 2 segments a side; each ring
         * of m segments against the next, of m - 2; a ring of one
         * segment is a triangle, of none a point. */
        const int n = (int)r.inner[0];
        for (uint32_t k = 0; k < 3; ++k) {
            r.triangles += r.outer[k] + n - 2;
            r.points += r.outer[k];
        }
        r.ring_points = { r.points };
        r.ring_closed = { true };
        for (int m = n - 2; m >= 0; m -= 2) {
            ++r.rings;
            r.points += m ? 3 * m : 1;
            r.closed += m > 0;
            r.ring_points.push_back(m ? 3 * m : 1);
            r.ring_closed.push_back(m > 0);
            if (m == 1) {
                r.triangles += 1;
                r.records += 1;
            } else if (m > 1) {
                r.triangles += 3 * (2 * m - 2);
                r.records += 3;
            }
        }
        return r;
    }
    /* Quads: ring 0 against the rectangle of n0 - 2 by n1 - 2; each ring
     * of a by b against the next; a ring one wide is a strip of quads, a
     * ring of no width a line (or a point). */
    int a = (int)r.inner[0] - 2, b = (int)r.inner[1] - 2;
    r.triangles = r.outer[0] + r.outer[2] + 2 * b + r.outer[1] + r.outer[3] + 2 * a;
    r.points = r.outer[0] + r.outer[1] + r.outer[2] + r.outer[3];
    r.ring_points = { r.points };
    r.ring_closed = { true };
    for (;; a -= 2, b -= 2) {
        ++r.rings;
        if (std::min(a, b) == 0) {
            r.points += std::max(a, b) + 1;
            r.ring_points.push_back(std::max(a, b) + 1);
            r.ring_closed.push_back(false);
            break;
        }
        r.points += 2 * (a + b);
        ++r.closed;
        r.ring_points.push_back(2 * (a + b));
        r.ring_closed.push_back(true);
        if (std::min(a, b) == 1) {
            r.triangles += 2 * std::max(a, b);
            r.records += 1;
            break;
        }
        r.triangles += 2 * (2 * a - 2) + 2 * (2 * b - 2);
        r.records += 4;
    }
    return r;
}

/* Patches of triangles and quads (outer levels 0-3, inner 0, 1): every
 * level of the table as inner level 0 against every one as outer level
 * 0, the other levels positive ones in turn; then the unsubdivided patch
 * and, next to it, patches of one outer edge or one inner level more. */
std::vector<std::array<float, 6>> surface_patches()
{
    const float positive[] = { 1, 2, 3, 7.5f, 64, 0.25f, 1.0001f, 2.5f, 62.5f, 63.2f, 100, 4, 5, 6 };
    const uint32_t levels = sizeof(LEVEL_TABLE) / sizeof(LEVEL_TABLE[0]), more = sizeof(positive) / sizeof(positive[0]);
    static_assert(sizeof(LEVEL_TABLE) == sizeof(positive), "two tables of one length");
    std::vector<std::array<float, 6>> patches;
    for (uint32_t x = 0; x < levels; ++x)
        for (uint32_t y = 0; y < levels; ++y)
            patches.push_back({ LEVEL_TABLE[y], positive[(x + y) % more], positive[(x + 2 * y + 1) % more],
                                positive[(3 * x + y) % more], LEVEL_TABLE[x], positive[(x + 5 * y) % more] });
    for (const std::array<float, 6> &p : std::vector<std::array<float, 6>>{
             { 1, 1, 1, 1, 1, 1 }, { 0.5f, 1, 1, 1, 0.5f, 0.75f }, { 1, 1, 2, 1, 1, 1 }, { 1, 1, 1, 1, 1, 2 },
             { 1, 1, 1, 1.5f, 1, 1 }, { 1, 1, 1, 1, 3, 1 } })
        patches.push_back(p);
    return patches;
}

/* Triangles and quads, on pass 1 programs 43 and 42 (and their
 * GEOMETRY twins, 40 and 39): every patch of a table of levels under
 * each spacing, for both vertex orders and point mode, against the
 * reference: the four counts, each level's code (16 x the segments for
 * equal spacing, ceil(16 f) for fractional), the spacing. The length
 * table is the device's, as the host generates it; in point mode it is
 * not bound and never read. */
TEST_F(sim_tess_pass1, triangles_and_quads_count_their_rings_bands_and_points)
{
    std::vector<uint8_t> connectivity(2426880), lengths(18960);
    ASSERT_EQ(vkp_tess_tables_generate(connectivity.data(), lengths.data()), 0);
    for (const bool quad : { false, true }) {
        const std::vector<std::array<float, 6>> patches = surface_patches();
        const uint32_t n = (uint32_t)patches.size();
        ASSERT_LE(n, MAX_PATCHES);
        for (const int spacing : { 0, 2, 3 })
            for (const int32_t output_primitive : { 2, 3, 0 }) {
                const uint32_t program = (quad ? 42 : 43) - (spacing == 2 && output_primitive == 3 ? 3 : 0);
                SCOPED_TRACE(std::string(quad ? "quads" : "triangles") + ", spacing " + std::to_string(spacing) +
                             ", output_primitive " + std::to_string(output_primitive) + ", program " +
                             std::to_string(program));
                parameters u;
                u.partitioning = spacing;
                u.output_primitive = output_primitive;
                const std::vector<uint32_t> sizes = run_pass1(program, patches, u, lengths);
                ASSERT_FALSE(HasFailure());
                const std::vector<uint32_t> info = words(INFO, 2 * n);
                for (uint32_t p = 0; p < n; ++p) {
                    const auto &l = patches[p];
                    SCOPED_TRACE("patch " + std::to_string(p) + ": outer " + std::to_string(l[0]) + " " +
                                 std::to_string(l[1]) + " " + std::to_string(l[2]) + " " + std::to_string(l[3]) +
                                 ", inner " + std::to_string(l[4]) + " " + std::to_string(l[5]));
                    const std::vector<uint32_t> size(sizes.begin() + 4 * p, sizes.begin() + 4 * p + 4);
                    bool drawn = l[0] > 0 && l[1] > 0 && l[2] > 0 && (!quad || l[3] > 0);
                    if (!drawn) {
                        EXPECT_EQ(size, std::vector<uint32_t>(4, 0));
                        EXPECT_EQ(info[2 * p] | info[2 * p + 1], 0u);
                        continue;
                    }
                    const surface_reference r = reference_surface(quad, l.data(), l.data() + 4, spacing);
                    if (output_primitive)
                        EXPECT_EQ(size, (std::vector<uint32_t>{ r.records, r.rings, 3 * r.triangles,
                                                                r.points + r.closed }));
                    else
                        EXPECT_EQ(size, (std::vector<uint32_t>{ (r.points + 63) / 64, r.rings, r.points, r.points }));
                    /* The codes: inner 0, 1, outer 0-3 in 10 bits each. */
                    const uint32_t code_at[6][2] = { { 0, 0 }, { 0, 10 }, { 0, 20 }, { 1, 0 }, { 1, 10 }, { 1, 20 } };
                    for (uint32_t k = 0; k < 6; ++k) {
                        const bool used = quad || (k != 1 && k != 5);
                        const uint32_t code = (info[2 * p + code_at[k][0]] >> code_at[k][1] & 0x3FF) + (used ? 16 : 0);
                        const uint32_t segments = k < 2 ? r.inner[k] : r.outer[k - 2];
                        const double want = !used ? 0 : spacing ? std::ceil(16 * r.fraction[k]) : 16.0 * segments;
                        EXPECT_EQ(code, (uint32_t)want) << "level " << k;
                    }
                    EXPECT_EQ(info[2 * p] >> 30, (uint32_t)spacing);
                    EXPECT_EQ(info[2 * p + 1] >> 30, quad ? 1u : 0u) << "the quad domain";
                }
                EXPECT_EQ(words(INFO + 8 * n, 1)[0], 0xA5A5A5A5u) << "past the patches";
            }
    }
}

/* The indices of an index record as pass 4 expands it: a line run's
 * points and the restart index after them, a point list's points, a connectivity record's strips as a
 * triangle list (outer vertex v the point y + v - 128, inner z + v, or z -
 * v for a reversed inner row). */
std::vector<uint32_t> record_indices(const uint32_t *rec, const std::vector<uint8_t> &connectivity)
{
    std::vector<uint32_t> out;
    if (rec[3] & 0x80000000u) {
        for (uint32_t k = 0; k <= (rec[3] & 0xFFFF); ++k)
            out.push_back(rec[1] + k);
        out.push_back(0xFFFFFFFFu);
        return out;
    }
    const uint32_t r = rec[3] & 0x3FFF;
    const bool reversed = rec[3] & 1u << 30, points = r % 4740 >= 4672 && r % 4740 < 4738;
    const uint8_t *bytes = &connectivity[256ull * r];
    uint32_t count;
    memcpy(&count, bytes, 4);
    std::vector<uint32_t> strip;
    for (uint32_t b = 0; b <= count; ++b) {
        if (bytes[4 + b] != 255) {
            const uint32_t v = bytes[4 + b];
            strip.push_back(v >= 128 ? rec[1] + v - 128 : reversed ? rec[2] - v : rec[2] + v);
            continue;
        }
        if (points)
            out.insert(out.end(), strip.begin(), strip.end());
        for (size_t t = 0; !points && t + 2 < strip.size(); ++t)
            out.insert(out.end(), { strip[t + (t % 2)], strip[t + 1 - (t % 2)], strip[t + 2] });
        strip.clear();
    }
    return out;
}

/* The bands' index records of every drawn patch, expanded through the
 * connectivity table (inner vertex v of a reversed inner row the point
 * y' - v), against the reference: the triangles and index words the
 * counts give, every vertex a point of the patch, and, with each closed
 * ring's repeated point taken as its first, a disc: no triangle
 * degenerate, no directed edge twice, no edge in more than two
 * triangles, the edges of one triangle the outer edges' segments, and
 * points - edges + triangles = 1 with the reference's points. */
void check_bands(bool quad, const std::vector<std::array<float, 6>> &patches, const std::vector<uint32_t> &offsets,
                 const std::vector<uint32_t> &sizes, const std::vector<uint32_t> &point_records,
                 const std::vector<uint32_t> &records, const std::vector<uint8_t> &connectivity, int spacing)
{
    std::map<uint32_t, uint32_t> repeated;   /* a closed ring's last point: its first */
    for (size_t r = 0; r < point_records.size(); r += 4)
        if (point_records[r + 3] & 1u << 27)
            repeated[point_records[r] + point_records[r + 2] - 1] = point_records[r];
    for (uint32_t p = 0; p < patches.size(); ++p) {
        const auto &l = patches[p];
        if (!(l[0] > 0 && l[1] > 0 && l[2] > 0 && (!quad || l[3] > 0)))
            continue;
        SCOPED_TRACE("patch " + std::to_string(p));
        const surface_reference ref = reference_surface(quad, l.data(), l.data() + 4, spacing);
        const uint32_t first_point = offsets[4 * p + 3], last_point = first_point + sizes[4 * p + 3];
        uint32_t words = offsets[4 * p + 2];
        std::vector<std::array<uint32_t, 3>> triangles;
        for (uint32_t x = offsets[4 * p]; x < offsets[4 * p] + sizes[4 * p]; ++x) {
            const uint32_t *rec = &records[4 * x];
            EXPECT_EQ(rec[0], words) << "record " << x << ": its first index word";
            const std::vector<uint32_t> list = record_indices(rec, connectivity);
            for (size_t t = 0; t + 2 < list.size(); t += 3)
                triangles.push_back({ list[t], list[t + 1], list[t + 2] });
            words = offsets[4 * p + 2] + 3 * (uint32_t)triangles.size();
        }
        EXPECT_EQ(triangles.size(), ref.triangles);
        EXPECT_EQ(3 * triangles.size(), sizes[4 * p + 2]) << "the index words";
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> directed;
        std::set<uint32_t> used;
        for (auto t : triangles) {
            for (uint32_t &v : t) {
                ASSERT_TRUE(v >= first_point && v < last_point) << "point " << v << " not of the patch";
                if (repeated.count(v))
                    v = repeated[v];
                used.insert(v);
            }
            ASSERT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) << "a degenerate triangle";
            for (uint32_t e = 0; e < 3; ++e)
                EXPECT_EQ(++directed[std::make_pair(t[e], t[(e + 1) % 3])], 1u) << "a directed edge twice";
        }
        uint32_t edges = 0, boundary = 0;
        for (const auto &[edge, c] : directed) {
            const bool twin = directed.count({ edge.second, edge.first }) != 0;
            edges += twin ? (edge.first < edge.second) : 1;
            boundary += !twin;
        }
        EXPECT_EQ(boundary, ref.ring_points[0]) << "the edges of one triangle";
        EXPECT_EQ(used.size(), ref.points);
        EXPECT_EQ((int64_t)used.size() - edges + (int64_t)triangles.size(), 1);
    }
}

/* Pass 3 of triangles and quads after pass 1 over the patch table, the
 * offsets the scan gives: a point record a ring (the programs of the two
 * domains are one, telling them by processed_patch_info), its points
 * after those of the rings before it, a closed ring repeating its first
 * point outside point mode; in point mode the index records list the
 * patch's points 64 at a time. The rings are the reference's; a record
 * past its view faults the job with nothing written. */
TEST_F(sim_tess_pass1, triangle_and_quad_pass3_writes_a_point_record_a_ring)
{
    constexpr uint32_t RECORDS = 16384;
    constexpr uint64_t OFFSETS = BOXES, RECORD_AT = (LENGTHS + LENGTH_BYTES + 63) / 64 * 64;
    data_bytes = (uint32_t)((RECORD_AT + 16 * RECORDS + 4095) / 4096 * 4096);
    data = alloc(data_bytes / 4096);
    std::vector<uint8_t> connectivity(2426880), lengths(18960);
    ASSERT_EQ(vkp_tess_tables_generate(connectivity.data(), lengths.data()), 0);
    const std::vector<std::array<float, 6>> patches = surface_patches();
    const uint32_t n = (uint32_t)patches.size();
    for (const bool quad : { false, true })
        for (const int spacing : { 0, 2, 3 })
            for (const int32_t output_primitive : { 3, 0 }) {
                SCOPED_TRACE(std::string(quad ? "quads" : "triangles") + ", spacing " + std::to_string(spacing) +
                             ", output_primitive " + std::to_string(output_primitive));
                parameters u;
                u.partitioning = spacing;
                u.output_primitive = output_primitive;
                const std::vector<uint32_t> sizes = run_pass1(quad ? 42 : 43, patches, u, lengths);
                ASSERT_FALSE(HasFailure());
                std::vector<uint32_t> offsets;
                const std::vector<uint32_t> total = put_offsets(OFFSETS, sizes, &offsets);
                auto write_pass3 = [&](uint32_t program, uint32_t slot, uint32_t records) {
                    std::vector<view_args> views(12, view_args{ data + END, 16, 16, int_format(5, 4) });
                    views[5] = { data + INFO, 8ull * n, 8, int_format(5, 2) };
                    views[7] = { data + OFFSETS, 16ull * n, 16, int_format(5, 4) };
                    views[slot] = { data + RECORD_AT, 16ull * records, 16, int_format(5, 4) };
                    write_job((int)program, 1, n, &u, 52, views);
                };
                const bool repeat = output_primitive != 0;
                std::vector<uint32_t> points, lists;
                for (uint32_t p = 0; p < n; ++p) {
                    const auto &l = patches[p];
                    if (!(l[0] > 0 && l[1] > 0 && l[2] > 0 && (!quad || l[3] > 0)))
                        continue;
                    const surface_reference r = reference_surface(quad, l.data(), l.data() + 4, spacing);
                    uint32_t first = offsets[4 * p + 3];
                    for (uint32_t k = 0; k < r.ring_points.size(); ++k) {
                        const bool again = repeat && r.ring_closed[k];
                        const uint32_t count = r.ring_points[k] + again;
                        points.insert(points.end(),
                                      { first, p, count, (quad ? 2u : 1u) << 28 | (again ? 1u << 27 : 0u) | k });
                        first += count;
                    }
                    EXPECT_EQ(first - offsets[4 * p + 3], sizes[4 * p + 3]) << "patch " << p << ": its points";
                    EXPECT_EQ(r.ring_points.size(), sizes[4 * p + 1]) << "patch " << p << ": its rings";
                    for (uint32_t at = 0; !repeat && at < r.points; at += 64)
                        lists.insert(lists.end(), { offsets[4 * p + 2] + at, offsets[4 * p + 3] + at,
                                                    offsets[4 * p + 3] + at, 4672 + std::min(r.points - at, 64u) });
                }
                ASSERT_LE(total[1], RECORDS);
                ASSERT_LE(total[0], RECORDS);
                write_pass3(quad ? 58 : 59, 11, total[1]);
                ASSERT_EQ(run(), 1u);
                EXPECT_EQ(words(RECORD_AT, 4 * total[1]), points);
                EXPECT_EQ(words(RECORD_AT + 16 * total[1], 1)[0], 0xA5A5A5A5u) << "past the point records";
                write_pass3(quad ? 58 : 59, 11, total[1] - 1);
                EXPECT_TRUE(fault_with_nothing_written()) << "the last point record past its view";
                if (repeat) {
                    put_bytes(data + RECORD_AT, std::vector<uint8_t>(16 * RECORDS, GUARD));
                    const uint32_t program = quad ? (spacing == 2 ? 50 : 54) : (spacing == 2 ? 51 : 56);
                    write_pass3(program, 10, total[0]);
                    bind_length_table(true);
                    ASSERT_EQ(run(), 1u);
                    check_bands(quad, patches, offsets, sizes, points, words(RECORD_AT, 4 * total[0]), connectivity,
                                spacing);
                    EXPECT_EQ(words(RECORD_AT + 16 * total[0], 1)[0], 0xA5A5A5A5u) << "past the index records";
                    write_pass3(program, 10, total[0] - 1);
                    bind_length_table(true);
                    EXPECT_TRUE(fault_with_nothing_written()) << "the last index record past its view";
                    continue;
                }
                put_bytes(data + RECORD_AT, std::vector<uint8_t>(16 * RECORDS, GUARD));
                write_pass3(quad ? 53 : 55, 10, total[0]);
                ASSERT_EQ(run(), 1u);
                EXPECT_EQ(words(RECORD_AT, 4 * total[0]), lists);
                EXPECT_EQ(words(RECORD_AT + 16 * total[0], 1)[0], 0xA5A5A5A5u) << "past the index records";
                write_pass3(quad ? 53 : 55, 10, total[0] - 1);
                EXPECT_TRUE(fault_with_nothing_written()) << "the last index record past its view";
            }
}

/* Pass 4's index programs after passes 1 and 3 (the scan's offsets
 * between them) over a few patches of each domain: isolines (line strips),
 * triangles and quads outside point mode (bands) and in point mode
 * (point lists). The index buffer holds each record's indices from its
 * first index word, written four at a time where a whole aligned group
 * of four of a record's words allows it (tess_pass4_index) or one at a
 * time (tess_pass4_index_GEOMETRY); an index past its view faults the job
 * with nothing written. */
TEST_F(sim_tess_pass1, pass4_expands_the_index_records)
{
    constexpr uint32_t WORDS = 16384;
    constexpr uint64_t OFFSETS = BOXES, RECORD_AT = (LENGTHS + LENGTH_BYTES + 63) / 64 * 64,
                       CONNECTIVITY = RECORD_AT + 16 * 1024, INDICES = CONNECTIVITY + 2426880;
    std::vector<uint8_t> connectivity, lengths;
    alloc_data_and_tables(INDICES + 4 * WORDS, &connectivity, &lengths);
    const std::vector<std::array<float, 6>> patches = {
        { 3, 4, 5, 2, 3, 2 }, { 1, 1, 1, 1, 1, 1 }, { 2.5f, 7.5f, 1, 3, 4, 6 }, { 1, 1, 2, 1, 1, 5 },
        { 6, 2, 3, 4, 5, 1 }, { 0, 3, 3, 3, 3, 3 }, { 4, 4, 4, 4, 7, 3 },
    };
    const uint32_t n = (uint32_t)patches.size();
    const struct {
        const char *what;
        uint32_t pass1, pass3;
        int32_t output_primitive;
    } chains[] = {
        { "isolines", 41, 52, 1 },       { "triangles", 43, 56, 3 }, { "quads", 42, 54, 2 },
        { "triangle points", 43, 55, 0 }, { "quad points", 42, 53, 0 },
    };
    for (const auto &c : chains)
        for (const uint32_t pass4 : { 60u, 61u }) {
            SCOPED_TRACE(std::string(c.what) + ", program " + std::to_string(pass4));
            parameters u;
            u.output_primitive = c.output_primitive;
            const std::vector<uint32_t> sizes = run_pass1(c.pass1, patches, u, lengths);
            ASSERT_FALSE(HasFailure());
            put_bytes(data + CONNECTIVITY, connectivity);
            std::vector<uint32_t> offsets;
            const std::vector<uint32_t> total = put_offsets(OFFSETS, sizes, &offsets);
            ASSERT_LE(total[0], 1024u);
            ASSERT_LE(total[2], WORDS);
            std::vector<view_args> views = pass3_views(n, OFFSETS, 10, RECORD_AT, total[0]);
            write_job((int)c.pass3, 1, n, &u, 52, views);
            bind_length_table(c.output_primitive >= 2);
            ASSERT_EQ(run(), 1u);
            const std::vector<uint32_t> records = words(RECORD_AT, 4 * total[0]);
            std::vector<uint32_t> want;
            for (uint32_t x = 0; x < total[0]; ++x) {
                EXPECT_EQ(records[4 * x], (uint32_t)want.size()) << "record " << x;
                const std::vector<uint32_t> list = record_indices(&records[4 * x], connectivity);
                want.insert(want.end(), list.begin(), list.end());
            }
            ASSERT_EQ(want.size(), total[2]);
            auto write_pass4 = [&](uint32_t words_in_view) {
                views[12] = { data + INDICES, 4ull * words_in_view, 4, int_format(5, 1) };
                views[15] = { data + INDICES, 4ull * words_in_view, 16, int_format(5, 4) };
                const uint32_t none[4] = {};
                write_job((int)pass4, 1, total[0], none, 16, views);
                put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
                put(data + ADDRESSES, data + CONNECTIVITY);
            };
            write_pass4(total[2]);
            ASSERT_EQ(run(), 1u);
            EXPECT_EQ(words(INDICES, total[2]), want);
            EXPECT_EQ(words(INDICES + 4 * total[2], 1)[0], 0xA5A5A5A5u) << "past the indices";
            write_pass4(total[2] - 1);
            EXPECT_TRUE(fault_with_nothing_written()) << "the last index past its view";
        }
}


/* Pass 4's point program after passes 1 and 3 of isolines, triangles
 * and quads (in and out of point mode) under each spacing: every point's
 * coordinate word within half a unit of the reference's in both u and
 * v, its patch number, both written two (four) at a time where a whole
 * aligned pair (group of four) of a record's points allows it. Every
 * outer edge of a patch holds points mirrored about its middle, and
 * edges of the same level in any two patches the very same words, so
 * that patches sharing an edge meet without cracks whichever way each
 * runs it. A view one element short faults the job with nothing
 * written. */
TEST_F(sim_tess_pass1, pass4_places_the_points_of_each_record)
{
    constexpr uint32_t POINTS = 8192;
    constexpr uint64_t OFFSETS = BOXES, RECORD_AT = (LENGTHS + LENGTH_BYTES + 63) / 64 * 64,
                       COORDS = RECORD_AT + 16 * 2048, PATCHES = COORDS + 4 * POINTS;
    std::vector<uint8_t> connectivity, lengths;
    alloc_data_and_tables(PATCHES + 4 * POINTS, &connectivity, &lengths);
    const std::vector<std::array<float, 6>> patches = {
        { 3, 4, 5, 2, 3, 2 },    { 1, 1, 1, 1, 1, 1 },      { 5, 2.5f, 7.5f, 3, 4, 6 }, { 1, 1, 2, 1, 1, 5 },
        { 7.5f, 2, 3, 4, 5, 1 }, { 0, 3, 3, 3, 3, 3 },      { 4, 4, 4, 4, 7, 3 },       { 2.5f, 5, 4, 7.5f, 6.5f, 9 },
        { 64, 63.2f, 1, 2, 62.5f, 1.0001f }, { 2, 3, 4, 5, 1, 4 },
    };
    const uint32_t n = (uint32_t)patches.size();
    const struct {
        const char *what;
        uint32_t domain, pass1, pass3;
        int32_t output_primitive;
    } chains[] = {
        { "isolines", 0, 41, 57, 1 },        { "triangles", 1, 43, 59, 3 }, { "quads", 2, 42, 58, 2 },
        { "triangle points", 1, 43, 59, 0 }, { "quad points", 2, 42, 58, 0 },
    };
    for (const auto &c : chains)
        for (const int spacing : { 0, 2, 3 }) {
            SCOPED_TRACE(std::string(c.what) + ", spacing " + std::to_string(spacing));
            parameters u;
            u.output_primitive = c.output_primitive;
            u.partitioning = spacing;
            const std::vector<uint32_t> sizes = run_pass1(c.pass1, patches, u, lengths);
            ASSERT_FALSE(HasFailure());
            std::vector<uint32_t> offsets;
            const std::vector<uint32_t> total = put_offsets(OFFSETS, sizes, &offsets);
            ASSERT_LE(total[1], 2048u);
            ASSERT_LE(total[3], POINTS);
            std::vector<view_args> views = pass3_views(n, OFFSETS, 11, RECORD_AT, total[1]);
            write_job((int)c.pass3, 1, n, &u, 52, views);
            ASSERT_EQ(run(), 1u) << "pass 3";
            auto write_pass4 = [&](uint32_t coords, uint32_t numbers) {
                views[13] = { data + COORDS, 4ull * coords, 4, int_format(5, 1) };
                views[16] = { data + COORDS, 4ull * coords, 8, int_format(5, 2) };
                views[14] = { data + PATCHES, 4ull * numbers, 4, int_format(5, 1) };
                views[17] = { data + PATCHES, 4ull * numbers, 16, int_format(5, 4) };
                const uint32_t none[4] = {};
                write_job(62, 1, total[1], none, 16, views);
            };
            write_pass4(total[3], total[3]);
            ASSERT_EQ(run(), 1u);
            const std::vector<uint32_t> got = words(COORDS, total[3]), numbers = words(PATCHES, total[3]);
            EXPECT_EQ(words(COORDS + 4 * total[3], 1)[0], 0xA5A5A5A5u) << "past the points";
            EXPECT_EQ(words(PATCHES + 4 * total[3], 1)[0], 0xA5A5A5A5u) << "past the patch numbers";
            /* Each edge's parameters by the level's bits: the same in
             * every patch. */
            std::map<uint32_t, std::set<uint32_t>> edges;
            for (uint32_t p = 0; p < n; ++p) {
                SCOPED_TRACE("patch " + std::to_string(p));
                const auto want = tess_mesh::reference_points(c.domain, patches[p], spacing, c.output_primitive >= 2);
                ASSERT_EQ(want.size(), sizes[4 * p + 3]);
                const uint32_t at = offsets[4 * p + 3];
                for (uint32_t k = 0; k < want.size(); ++k) {
                    const uint32_t w = got[at + k];
                    EXPECT_NEAR((w & 0xFFFF) / 32768.0, want[k][0], 0.5 / 32768 + 1e-12) << "point " << k;
                    EXPECT_NEAR((w >> 16) / 32768.0, want[k][1], 0.5 / 32768 + 1e-12) << "point " << k;
                    EXPECT_EQ(numbers[at + k], p) << "point " << k;
                }
                if (c.domain == 0 || want.empty())
                    continue;
                /* The outer edges: (level, the coordinate that is 0 or
                 * 1 along it, which end, the one that runs). */
                const bool quad = c.domain == 2;
                struct side {
                    float level;
                    int fixed;
                    uint32_t value;
                } sides[4] = { { patches[p][1], 1, 0 }, { patches[p][2], quad ? 0 : 2, 0x8000 },
                               { quad ? patches[p][3] : patches[p][0], quad ? 1 : 0, quad ? 0x8000u : 0u },
                               { patches[p][0], 0, 0 } };
                for (uint32_t s = 0; s < (quad ? 4u : 3u); ++s) {
                    std::set<uint32_t> along, mirrored;
                    for (uint32_t k = 0; k < want.size(); ++k) {
                        const uint32_t w = got[at + k], x = w & 0xFFFF, y = w >> 16;
                        const bool on = sides[s].fixed == 2 ? x + y == 0x8000 : (sides[s].fixed ? y : x) == sides[s].value;
                        if (on) {
                            const uint32_t t = sides[s].fixed == 1 ? x : y;
                            along.insert(t);
                            mirrored.insert(0x8000 - t);
                        }
                    }
                    EXPECT_EQ(along, mirrored) << "edge " << s << " is not mirrored about its middle";
                    uint32_t key;
                    memcpy(&key, &sides[s].level, 4);
                    const auto known = edges.emplace(key, along);
                    EXPECT_EQ(known.first->second, along) << "edge " << s << " of level " << sides[s].level
                                                          << " differs from another patch's";
                }
            }
            write_pass4(total[3] - 1, total[3]);
            EXPECT_TRUE(fault_with_nothing_written()) << "the last coordinate past its view";
            write_pass4(total[3], total[3] - 1);
            EXPECT_TRUE(fault_with_nothing_written()) << "the last patch number past its view";
        }
}

/* The triangle and quad box test: the clip volume without widening
 * (|x|, |y| <= w); the boxes are read only with the test on, and a view
 * one element short faults the job with nothing written. */
TEST_F(sim_tess_pass1, the_triangle_and_quad_box_test_keeps_patches_within_the_clip_volume)
{
    std::vector<uint8_t> connectivity(2426880), lengths(18960);
    ASSERT_EQ(vkp_tess_tables_generate(connectivity.data(), lengths.data()), 0);
    const uint32_t n = sizeof(BOX_TABLE) / sizeof(BOX_TABLE[0]);
    for (const uint32_t program : { 43u, 42u }) {
        for (const uint32_t test : { 1u, 0u }) {
            SCOPED_TRACE("program " + std::to_string(program) + (test ? ", test on" : ", test off"));
            put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
            put_bytes(data + LENGTHS, lengths);
            for (uint32_t p = 0; p < n; ++p) {
                put_floats(LEVELS + 32 * p, { 2, 3, 4, 5, 3, 2 });
                const auto &b = BOX_TABLE[p];
                put_floats(BOXES + 32 * p, { b.lo[0], b.lo[1], b.lo[2], b.lo[3], b.hi[0], b.hi[1], b.hi[2], b.hi[3] });
            }
            parameters u;
            u.output_primitive = 3;
            u.bbox_test_enabled = test;
            u.half_line_width = 8;   /* which these programs never read */
            write_pass1(program, n, u);
            bind_length_table(true);
            ASSERT_EQ(run(), 1u);
            const std::vector<uint32_t> sizes = words(SIZES, 4 * n);
            for (uint32_t p = 0; p < n; ++p)
                EXPECT_EQ(sizes[4 * p + 1], !test || BOX_TABLE[p].drawn ? 2u : 0u) << BOX_TABLE[p].what;
        }
        /* Every patch drawn (the test off) but for the boxes' slots, so
         * that the code reaches the last element of each. */
        parameters u;
        u.output_primitive = 2;
        for (const uint32_t slot : { 1u, 2u, 3u, 4u, 5u, 6u }) {
            SCOPED_TRACE("slot " + std::to_string(slot) + " short");
            u.bbox_test_enabled = slot == 3 || slot == 4;
            write_pass1(program, n, u, slot);
            bind_length_table(true);
            EXPECT_TRUE(fault_with_nothing_written()) << "slot " << slot << " short";
        }
    }
}

} // namespace

/* ---- The geometry allocator ------------------------------------------------ */

namespace {

/* geom_allocator over a scanned geometry draw: F invocations, L layers,
 * each invocation's index words of each layer (the scan's starts are
 * their running sums over the layers in order), and the room left in the
 * region. */
class sim_geom_allocator : public sim_compute {
protected:
    static constexpr uint32_t PROGRAM = 24, TILER_BYTES = 256, LAYERS_MAX = 3;
    static constexpr uint64_t ADDRESSES = 0, SIZES = 64, REGION = 128, ERROR = 160, DESC = 256, NON_RMU = 512,
                              OUT_ABD = 640, KINDS = 768, OUTPUT = 1024, TILERS = 1280, TILER_ARRAY = 2048,
                              OFFSETS = 2304, HEAP = 4096;
    /* The stage layout's buffers: the positions, a buffer of its own of
     * stride 16, an image (not the draw's to place), one of stride 8. */
    static constexpr uint32_t KIND[4] = { 1, 2, 13, 3 }, STRIDE[4] = { 16, 16, 0, 8 };
    sim_geom_allocator() { data_bytes = 8 * 4096; }

    void write_allocator(uint32_t f, uint32_t layers, const std::vector<uint32_t> &starts, uint32_t total,
                         uint32_t used, uint32_t room, uint32_t offset_words)
    {
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        const uint32_t unused[4] = {};
        /* offset_array is view 1, as the scan jobs see it. */
        const view_args offsets = { data + OFFSETS, 4ull * offset_words, 4, int_format(5, 1) };
        write_job((int)PROGRAM, 1, 1, unused, 16, { offsets, offsets });
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 2);
        put(base + TABLE + 8, ((data + SIZES) >> 4) << 12 | 1);
        const uint64_t blocks[6] = { data + REGION, data + DESC, data + NON_RMU, data + OUT_ABD, data + OUTPUT,
                                     data + KINDS };
        const uint32_t sizes[8] = { 32, 172, 100, 16 + 16 * 4, 184, 4 * 4, 0, 0 };
        for (uint32_t k = 0; k < 6; ++k)
            put(data + ADDRESSES + 8 * k, blocks[k]);
        for (uint32_t k = 0; k < 8; ++k)
            put(data + SIZES + 4 * k, sizes[k]);
        put_region(data + REGION, data + HEAP, used, room, data + ERROR);
        put(data + DESC + 48, data + TILERS);
        put(data + DESC + 56, data + TILER_ARRAY);
        put(data + DESC + 148, layers);
        put(data + DESC + 152, f);
        put(data + DESC + 168, total);
        for (uint32_t k = 0; k < 4; ++k) {
            put(data + OUT_ABD + 16 * k, uint64_t(0x40) * (k + 1) | 1u);
            put(data + OUT_ABD + 16 * k + 8, STRIDE[k]);
            put(data + OUT_ABD + 16 * k + 12, 0u);
            put(data + KINDS + 4 * k, KIND[k]);
        }
        put_bytes(data + OUTPUT, std::vector<uint8_t>(192, 0));
        put(data + OUTPUT + 16, uint8_t(9));
        for (uint32_t l = 0; l < LAYERS_MAX; ++l) {
            put_bytes(data + TILERS + TILER_BYTES * l, std::vector<uint8_t>(TILER_BYTES, 0));
            put(data + TILERS + TILER_BYTES * l + 16, uint8_t(5));
            if (l)
                put(data + TILER_ARRAY + 8 * (l - 1), data + TILERS + TILER_BYTES * l);
        }
        for (uint32_t l = 0; l < layers && l < starts.size(); ++l)
            put(data + OFFSETS + 4ull * f * (l + 1), starts[l]);
    }
};

/* The outputs come from the region after its used bytes, each 64-byte
 * aligned: V = total_sum vertex slots of positions, then each buffer of
 * its own, then the index list; the records get their addresses (kind
 * bits kept) and sizes, the image record stays, the non-RMU buffer gets
 * the list, and each layer's tiler job its part: the indices from its
 * start to the next layer's, over V slots (an empty layer's job a null
 * job). A region without room sets the error word and makes the output
 * job and every tiler job null jobs, its used bytes kept; so does nothing
 * to draw, without the error. */
TEST_F(sim_geom_allocator, takes_the_outputs_for_the_scanned_totals)
{
    struct allocator_case {
        const char *what;
        uint32_t f, layers;
        std::vector<uint32_t> per_layer; /* index words of all invocations of each layer */
        uint32_t used, room;
        bool full;
    };
    const allocator_case cases[] = {
        { "one layer", 5, 1, { 40 }, 100, 8000, false },
        { "three layers, the middle one empty", 7, 3, { 12, 0, 30 }, 0, 8000, false },
        { "a region one byte short", 7, 2, { 12, 30 }, 64, 0, true },
        { "nothing emitted", 4, 2, { 0, 0 }, 64, 8000, false },
    };
    for (const allocator_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> starts;
        uint32_t total = 0;
        for (uint32_t w : c.per_layer) {
            starts.push_back(total);
            total += w;
        }
        const auto up = [](uint64_t v) { return (v + 63) & ~63ull; };
        const uint64_t v = total;
        const uint64_t need = up(16 * v) + up(16 * v) + up(8 * v) + up(4ull * total);
        const uint32_t room = c.full ? uint32_t(need - 1 - (up(c.used) - c.used)) : c.room;
        write_allocator(c.f, c.layers, starts, total, c.used, room, c.f * (c.layers + 1));
        const std::vector<uint8_t> records_before = get(data + OUT_ABD, 64);
        ASSERT_EQ(run(), 1u);
        const bool drawn = !c.full && total;
        EXPECT_EQ(at<uint32_t>(ERROR), c.full ? 1u : 0u);
        EXPECT_EQ(at<uint8_t>(OUTPUT + 16), drawn ? 9u : 3u) << "output job";
        if (!drawn) {
            EXPECT_EQ(at<uint32_t>(REGION + 12), c.used);
            EXPECT_EQ(get(data + OUT_ABD, 64), records_before);
            for (uint32_t l = 0; l < c.layers; ++l)
                EXPECT_EQ(at<uint8_t>(TILERS + TILER_BYTES * l + 16), 3u) << "layer " << l;
            continue;
        }
        const uint64_t position = data + HEAP + up(c.used), own16 = position + up(16 * v), own8 = own16 + up(16 * v);
        const uint64_t list = own8 + up(8 * v);
        EXPECT_EQ(at<uint32_t>(REGION + 12), uint32_t(list + up(4ull * total) - (data + HEAP))) << "used bytes";
        EXPECT_EQ(at<uint64_t>(NON_RMU + 16), list) << "index_buffer_out_ptr";
        const uint64_t addresses[4] = { position | 1u, own16 | 1u, 0xC0u | 1u, own8 | 1u };
        const uint32_t bytes[4] = { uint32_t(16 * v), uint32_t(16 * v), 0u, uint32_t(8 * v) };
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(at<uint64_t>(OUT_ABD + 16 * k), addresses[k]) << "record " << k;
            EXPECT_EQ(at<uint32_t>(OUT_ABD + 16 * k + 8), STRIDE[k]) << "record " << k;
            EXPECT_EQ(at<uint32_t>(OUT_ABD + 16 * k + 12), bytes[k]) << "record " << k;
        }
        for (uint32_t l = 0; l < c.layers; ++l) {
            SCOPED_TRACE("layer " + std::to_string(l));
            const uint64_t job = TILERS + TILER_BYTES * l;
            if (!c.per_layer[l]) {
                EXPECT_EQ(at<uint8_t>(job + 16), 3u);
                continue;
            }
            EXPECT_EQ(at<uint8_t>(job + 16), 5u);
            EXPECT_EQ(at<uint32_t>(job + 32), uint32_t(v - 1)) << "vertex slots";
            EXPECT_EQ(at<uint32_t>(job + 44), 0u) << "base vertex";
            EXPECT_EQ(at<uint32_t>(job + 48), 0xFFFFFFFFu) << "restart index";
            EXPECT_EQ(at<uint32_t>(job + 52), c.per_layer[l] - 1) << "index count";
            EXPECT_EQ(at<uint64_t>(job + 56), list + 4ull * starts[l]) << "indices";
            EXPECT_EQ(at<uint64_t>(job + 128 + 16), position) << "positions";
        }
        if (c.layers < LAYERS_MAX) {
            EXPECT_EQ(at<uint8_t>(TILERS + TILER_BYTES * c.layers + 16), 5u) << "the layer past the draw's";
        }
    }
    /* What is not a scan's result faults the job with nothing written: an
     * offset_array short of the last layer's first word, a layer starting
     * past the next. */
    const struct {
        const char *what;
        std::vector<uint32_t> starts;
        uint32_t offset_words;
    } bad[] = {
        { "offset_array one word short", { 0, 10 }, 5 * 2 },
        { "a layer past the next", { 20, 10 }, 5 * 3 },
    };
    for (const auto &b : bad) {
        write_allocator(5, 2, b.starts, 30, 0, 8000, b.offset_words);
        const std::vector<uint8_t> before = get(data, data_bytes);
        EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT) << b.what;
        EXPECT_EQ(get(data, data_bytes), before) << b.what;
    }
}

} // namespace

/* ---- The tessellation allocators ------------------------------------------- */

namespace {

/* tess_pass2_allocator (44), its IDVS twin (46) and its geometry twin (45) over a scanned draw:
 * the four totals, the room left in the region, and the evaluation
 * stage's output records beside two control-stage records. */
class sim_tess_allocator : public sim_compute {
protected:
    static constexpr uint32_t ALLOCATOR = 44, IDVS = 46, GEOMETRY = 45, COMPUTE_JOBS = 5, JOB_STRIDE = 256,
                              EVAL_JOB = 4;
    static constexpr uint64_t ADDRESSES = 0, SIZES = 128, REGION = 192, ERROR = 224, DESC = 256, TABLE_AT = 512,
                              JOBS = 1024, TILER = JOBS + COMPUTE_JOBS * JOB_STRIDE, CTRL_ABD = 2688,
                              EVAL_ABD = 2816, CTRL_KINDS = 2944, EVAL_KINDS = 3008, HEAP = 4096;
    static constexpr uint64_t SHARED = 0x7000; /* a control output buffer (data + SHARED) */
    /* Evaluation outputs: the positions, a buffer of its own of stride 16,
     * an image, one the control stage's buffer holds, one of stride 12. */
    static constexpr uint32_t EVAL_KIND[5] = { 1, 2, 13, 3, 2 }, EVAL_STRIDE[5] = { 16, 16, 0, 8, 12 };
    /* The eval job's work groups are 4 invocations (bits 0-1 of its
     * dimension word), the others 1. */
    static constexpr uint32_t EVAL_SIZE_BITS = 2;
    sim_tess_allocator() { data_bytes = 8 * 4096; }

    void write_allocator(uint32_t program, const std::array<uint32_t, 4> &total, uint32_t used, uint32_t room,
                         uint32_t index_split = 0, uint32_t other_sizes = 0)
    {
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        const uint32_t unused[4] = {};
        write_job((int)program, 1, 1, unused, 16, {});
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 6);
        put(base + TABLE + 8, ((data + SIZES) >> 4) << 12 | 3);
        const bool idvs = program == IDVS;
        uint64_t blocks[13] = { data + REGION, data + DESC, data + TABLE_AT };
        uint32_t sizes[13] = { 32, 136, 288, 184, 184, 184, 184, 184, 256, 4 * 16, 5 * 16, 4 * 4, 5 * 4 };
        for (uint32_t k = 0; k < COMPUTE_JOBS; ++k)
            blocks[3 + k] = data + JOBS + JOB_STRIDE * k;
        blocks[8] = data + TILER;
        blocks[9] = data + CTRL_ABD;
        blocks[10] = data + EVAL_ABD;
        blocks[11] = data + CTRL_KINDS;
        blocks[12] = data + EVAL_KINDS;
        if (idvs)
            blocks[7] = 0, sizes[7] = 0;
        if (program == GEOMETRY)
            blocks[8] = 0, sizes[8] = 0;
        /* Only the two record tables' sizes count. */
        for (uint32_t k = 0; other_sizes && k < 13; ++k)
            if (k != 9 && k != 10)
                sizes[k] = other_sizes;
        for (uint32_t k = 0; k < 13; ++k) {
            put(data + ADDRESSES + 8 * k, blocks[k]);
            put(data + SIZES + 4 * k, sizes[k]);
        }
        put_region(data + REGION, data + HEAP, used, room, data + ERROR);
        for (uint32_t k = 0; k < 4; ++k)
            put(data + DESC + 4 * k, total[k]);
        for (uint32_t k = 0; k < 18; ++k) {
            put(data + TABLE_AT + 16 * k, uint64_t(0x1000 + 0x40 * k) | 1u);
            put(data + TABLE_AT + 16 * k + 8, 0x11110000u + k);
            put(data + TABLE_AT + 16 * k + 12, 0x22220000u + k);
        }
        for (uint32_t k = 0; k < COMPUTE_JOBS; ++k) {
            const uint64_t job = JOBS + JOB_STRIDE * k;
            put_bytes(data + job, std::vector<uint8_t>(192, 0));
            put(data + job + 16, uint8_t(9));
            const uint32_t s = k == EVAL_JOB ? EVAL_SIZE_BITS : 0;
            put(data + job + 32, (1u << s) - 1);
            put(data + job + 36, k == 2 ? index_split : s | s << 5 | s << 10 | s << 16 | s << 22);
        }
        put_bytes(data + TILER, std::vector<uint8_t>(256, 0));
        put(data + TILER + 16, uint8_t(5));
        put(data + TILER + 36, 0xA0000000u);
        /* Control records: a buffer the draw placed (that an evaluation
         * output shares), the positions, the evaluation stage's
         * coordinates and patch numbers (kinds 7 and 8, stride 4), the
         * allocator's to place. */
        const uint64_t control_at[4] = { data + SHARED, data + 0x7400, 0, 0 };
        const uint32_t control_kind[4] = { 2, 1, 7, 8 }, control_stride[4] = { 16, 16, 4, 4 };
        for (uint32_t c = 0; c < 4; ++c) {
            put(data + CTRL_ABD + 16 * c, control_at[c] | 1u);
            put(data + CTRL_ABD + 16 * c + 8, control_stride[c]);
            put(data + CTRL_ABD + 16 * c + 12, c < 2 ? 0x100u : 0u);
            put(data + CTRL_KINDS + 4 * c, control_kind[c]);
        }
        for (uint32_t k = 0; k < 5; ++k) {
            put(data + EVAL_ABD + 16 * k, k == 3 ? (data + SHARED) | 1u : uint64_t(0x40) * (k + 1) | 1u);
            put(data + EVAL_ABD + 16 * k + 8, EVAL_STRIDE[k]);
            put(data + EVAL_ABD + 16 * k + 12, 0u);
            put(data + EVAL_KINDS + 4 * k, EVAL_KIND[k]);
        }
    }

    /* The geometry stage after the chain (program 45): its description
     * at GEOM_DESC (the tessellation description's geom_address), of
     * `input_type` primitives, one invocation each, without a count
     * variant: each invocation emits 3 vertices and 3 indices (the static
     * count table), into a position buffer and one of its own of stride
     * 16; its output job and its one layer's tiler job; the non-RMU
     * buffer; its input view record, which is (as the host lays it out)
     * a sixth evaluation output record, of the next stage's index view
     * (kind 12), the host's stride the indices one primitive takes; a
     * seventh, of the points' patch numbers (kind 8: the stage's primitive
     * ids), which the allocator points at buffer 14. */
    static constexpr uint64_t GEOM_DESC = 3072, GEOM_NON_RMU = 3328, GEOM_INPUT = EVAL_ABD + 16 * 5,
                              GEOM_STATIC = 3520, GEOM_ABD = 3584, GEOM_KINDS = 3648, GEOM_TILER = 3712,
                              GEOM_JOB = 0x7800;
    static uint32_t input_stride(uint32_t input_type) { return input_type == 4 ? 12u : input_type == 1 ? 8u : 4u; }
    void write_geometry(uint32_t input_type)
    {
        put(data + SIZES + 4 * 10, 7u * 16);
        put(data + SIZES + 4 * 12, 7u * 4);
        put(data + EVAL_KINDS + 4 * 5, 12u);
        put(data + EVAL_KINDS + 4 * 6, 8u);
        put(data + EVAL_ABD + 16 * 6, uint64_t(1));
        put(data + EVAL_ABD + 16 * 6 + 8, 4u);
        put(data + EVAL_ABD + 16 * 6 + 12, 0u);
        put(data + DESC + 16, data + GEOM_DESC);
        put_bytes(data + GEOM_DESC, std::vector<uint8_t>(176, 0));
        put(data + GEOM_DESC + 40, data + GEOM_JOB);
        put(data + GEOM_DESC + 48, data + GEOM_TILER);
        put(data + GEOM_DESC + 64, data + GEOM_NON_RMU);
        put(data + GEOM_DESC + 72, data + GEOM_INPUT);
        put(data + GEOM_DESC + 96, data + GEOM_STATIC);
        put(data + GEOM_DESC + 112, data + GEOM_KINDS);
        put(data + GEOM_DESC + 120, data + GEOM_ABD);
        put(data + GEOM_DESC + 128, 2u);
        put(data + GEOM_DESC + 136, 1u);
        put(data + GEOM_DESC + 140, input_type);
        put(data + GEOM_DESC + 148, 1u);
        put_bytes(data + GEOM_NON_RMU, std::vector<uint8_t>(100, 0));
        put(data + GEOM_INPUT, uint64_t(1));
        put(data + GEOM_INPUT + 8, input_stride(input_type));
        put(data + GEOM_INPUT + 12, 0u);
        const uint32_t counts[5] = { 3, 1, 3, 0, 3 };
        for (uint32_t k = 0; k < 5; ++k)
            put(data + GEOM_STATIC + 4 * k, counts[k]);
        for (uint32_t k = 0; k < 2; ++k) {
            put(data + GEOM_ABD + 16 * k, uint64_t(0x40) * (k + 1) | 1u);
            put(data + GEOM_ABD + 16 * k + 8, 16u);
            put(data + GEOM_ABD + 16 * k + 12, 0u);
            put(data + GEOM_KINDS + 4 * k, k + 1);
        }
        put_bytes(data + GEOM_JOB, std::vector<uint8_t>(192, 0));
        put(data + GEOM_JOB + 16, uint8_t(9));
        put_bytes(data + GEOM_TILER, std::vector<uint8_t>(256, 0));
        put(data + GEOM_TILER + 16, uint8_t(5));
        put(data + GEOM_TILER + 36, 0xA0000000u);
    }
};

/* From the region's used bytes, each 64-byte aligned: the index records
 * (16 x), the point records (16 y), the index words (4 z), the coordinate
 * words and the patch numbers (4 w each), the evaluation positions (16
 * w), then each evaluation buffer of its own (w elements), the image and
 * the output a control buffer holds left alone. Table records 10-14 name
 * those buffers, 15-17 buffers 12-14 again with strides 16, 8, 16, the
 * control layout's coordinate and patch-number records (kinds 7, 8)
 * buffers 13 and 14; the
 * pass-4 jobs get x and y work groups, the evaluation job w (its size
 * kept), the tiler job w vertex slots, z indices from buffer 12 and the
 * positions. A region without room sets the error word and makes every
 * later job a null job, nothing else written; so does a draw whose every
 * patch was discarded, without the error. */
TEST_F(sim_tess_allocator, takes_the_chain_outputs_for_the_scanned_totals)
{
    struct allocator_case {
        const char *what;
        std::array<uint32_t, 4> total;
        uint32_t used;
        bool full;
        uint32_t program;
    };
    const allocator_case cases[] = {
        { "triangles", { 12, 3, 96, 25 }, 100, false, ALLOCATOR },
        { "one unsubdivided patch", { 1, 1, 3, 3 }, 0, false, ALLOCATOR },
        { "points, no evaluation job", { 2, 1, 70, 70 }, 64, false, IDVS },
        { "a region one byte short", { 12, 3, 96, 25 }, 100, true, ALLOCATOR },
        { "a region one byte short, no evaluation job", { 2, 1, 70, 70 }, 8, true, IDVS },
        { "every patch discarded", { 0, 0, 0, 0 }, 64, false, ALLOCATOR },
    };
    const auto up = [](uint64_t v) { return (v + 63) & ~63ull; };
    for (const allocator_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t x = c.total[0], y = c.total[1], z = c.total[2], w = c.total[3];
        const uint64_t chain[5] = { 16 * x, 16 * y, 4 * z, 4 * w, 4 * w };
        uint64_t need = up(16 * w) + up(16 * w) + up(12 * w);
        for (uint64_t b : chain)
            need += up(b);
        const uint32_t room = c.full ? uint32_t(need - 1 - (up(c.used) - c.used)) : 8000;
        write_allocator(c.program, c.total, c.used, room);
        const std::vector<uint8_t> table_before = get(data + TABLE_AT, 288), eval_before = get(data + EVAL_ABD, 80),
                                   control_before = get(data + CTRL_ABD, 64);
        const std::vector<uint8_t> eval_job_before = get(data + JOBS + JOB_STRIDE * EVAL_JOB, 192);
        ASSERT_EQ(run(), 1u);
        const bool idvs = c.program == IDVS, drawn = !c.full && x;
        EXPECT_EQ(at<uint32_t>(ERROR), c.full ? 1u : 0u);
        for (uint32_t k = 0; k < COMPUTE_JOBS; ++k)
            EXPECT_EQ(at<uint8_t>(JOBS + JOB_STRIDE * k + 16), drawn || (idvs && k == EVAL_JOB) ? 9u : 3u)
                << "job " << k;
        EXPECT_EQ(at<uint8_t>(TILER + 16), drawn ? 5u : 3u) << "tiler job";
        if (idvs) {
            EXPECT_EQ(get(data + JOBS + JOB_STRIDE * EVAL_JOB, 192), eval_job_before) << "no evaluation job";
        }
        if (!drawn) {
            EXPECT_EQ(at<uint32_t>(REGION + 12), c.used);
            EXPECT_EQ(get(data + TABLE_AT, 288), table_before);
            EXPECT_EQ(get(data + EVAL_ABD, 80), eval_before);
            EXPECT_EQ(get(data + CTRL_ABD, 64), control_before);
            continue;
        }
        uint64_t cursor = data + HEAP + up(c.used), buffer[5];
        for (uint32_t k = 0; k < 5; ++k) {
            buffer[k] = cursor;
            cursor += up(chain[k]);
        }
        const uint64_t position = cursor, own16 = position + up(16 * w), own12 = own16 + up(16 * w);
        EXPECT_EQ(at<uint32_t>(REGION + 12), uint32_t(own12 + up(12 * w) - (data + HEAP))) << "used bytes";
        EXPECT_EQ(get(data + TABLE_AT, 160), std::vector<uint8_t>(table_before.begin(), table_before.begin() + 160))
            << "the records before the chain's outputs";
        const uint32_t shares[8] = { 0, 1, 2, 3, 4, 2, 3, 4 }, strides[8] = { 16, 16, 4, 4, 4, 16, 8, 16 };
        for (uint32_t k = 0; k < 8; ++k) {
            SCOPED_TRACE("table record " + std::to_string(10 + k));
            EXPECT_EQ(at<uint64_t>(TABLE_AT + 16 * (10 + k)), buffer[shares[k]] | 1u);
            EXPECT_EQ(at<uint32_t>(TABLE_AT + 16 * (10 + k) + 8), strides[k]);
            EXPECT_EQ(at<uint32_t>(TABLE_AT + 16 * (10 + k) + 12), uint32_t(chain[shares[k]]));
        }
        EXPECT_EQ(get(data + CTRL_ABD, 32), std::vector<uint8_t>(control_before.begin(), control_before.begin() + 32))
            << "the draw's control records";
        EXPECT_EQ(at<uint64_t>(CTRL_ABD + 32), buffer[3] | 1u) << "the coordinates: buffer 13";
        EXPECT_EQ(at<uint32_t>(CTRL_ABD + 40), 4u);
        EXPECT_EQ(at<uint32_t>(CTRL_ABD + 44), uint32_t(4 * w));
        EXPECT_EQ(at<uint64_t>(CTRL_ABD + 48), buffer[4] | 1u) << "the patch numbers: buffer 14";
        EXPECT_EQ(at<uint32_t>(CTRL_ABD + 56), 4u);
        EXPECT_EQ(at<uint32_t>(CTRL_ABD + 60), uint32_t(4 * w));
        const uint64_t addresses[5] = { position | 1u, own16 | 1u, 0xC0u | 1u, (data + SHARED) | 1u, own12 | 1u };
        const uint32_t bytes[5] = { uint32_t(16 * w), uint32_t(16 * w), 0u, 0u, uint32_t(12 * w) };
        for (uint32_t k = 0; k < 5; ++k) {
            SCOPED_TRACE("evaluation record " + std::to_string(k));
            EXPECT_EQ(at<uint64_t>(EVAL_ABD + 16 * k), addresses[k]);
            EXPECT_EQ(at<uint32_t>(EVAL_ABD + 16 * k + 8), EVAL_STRIDE[k]);
            EXPECT_EQ(at<uint32_t>(EVAL_ABD + 16 * k + 12), bytes[k]);
        }
        const auto log2up = [](uint64_t v) { uint32_t s = 0; while ((1ull << s) < v) ++s; return s; };
        /* Pass 4: x and y work groups of one. */
        for (uint32_t k = 2; k < 4; ++k) {
            const uint64_t groups = k == 2 ? x : y;
            const uint32_t s4 = log2up(groups);
            EXPECT_EQ(at<uint32_t>(JOBS + JOB_STRIDE * k + 32), uint32_t(groups - 1)) << "job " << k;
            EXPECT_EQ(at<uint32_t>(JOBS + JOB_STRIDE * k + 36), s4 << 16 | s4 << 22) << "job " << k;
        }
        if (!idvs) {
            const uint32_t s = EVAL_SIZE_BITS, s4 = s + log2up(w);
            EXPECT_EQ(at<uint32_t>(JOBS + JOB_STRIDE * EVAL_JOB + 32), uint32_t(3 | (w - 1) << s));
            EXPECT_EQ(at<uint32_t>(JOBS + JOB_STRIDE * EVAL_JOB + 36), s | s << 5 | s << 10 | s4 << 16 | s4 << 22);
        }
        const uint32_t s = log2up(w);
        EXPECT_EQ(at<uint32_t>(TILER + 32), uint32_t(w - 1)) << "vertex slots";
        EXPECT_EQ(at<uint32_t>(TILER + 36), 0xA0000000u | s | s << 5 | s << 10 | s << 16 | s << 22);
        EXPECT_EQ(at<uint32_t>(TILER + 52), uint32_t(z - 1)) << "index count";
        EXPECT_EQ(at<uint64_t>(TILER + 56), buffer[2]) << "indices";
        EXPECT_EQ(at<uint64_t>(TILER + 128 + 16), position) << "positions";
    }
    /* The sizes of the other bindings change nothing. */
    std::vector<uint8_t> first;
    for (const uint32_t other : { 0u, 4u, 0xFFFFFFF0u }) {
        write_allocator(ALLOCATOR, { 12, 3, 96, 25 }, 100, 8000, 0, other);
        ASSERT_EQ(run(), 1u);
        std::vector<uint8_t> after = get(data + REGION, data_bytes - REGION);
        if (first.empty())
            first = after;
        EXPECT_EQ(after, first) << "other binding sizes " << other;
    }
    /* Work groups that do not fit the pass-4 index job's dimension word
     * (a work-group size of 2^10 and 2^23 records) fault the job with
     * nothing written. */
    write_allocator(ALLOCATOR, { 1u << 23, 1, 3, 3 }, 0, 8000, 10u << 10);
    EXPECT_TRUE(fault_with_nothing_written());
}

/* The geometry program: the chain's outputs as the other programs take
 * them (no tiler job of its own), then, from the region after the
 * evaluation outputs, the geometry stage sized as a draw of the z index
 * words and one instance: its description's input count, invocations
 * and total, its input view the index words (table record 12 again), the
 * non-RMU words (NumWorkGroups_g, IndexOffset_g 0, PaddedInstanceSize_g
 * w, the index list), its output job a work group a primitive, its
 * outputs (positions, a buffer of its own, the index list: 3 a primitive)
 * and its layer's tiler job drawing the list. No room sets the error
 * word and makes the chain's and the geometry's jobs null jobs; fewer
 * index words than one input primitive does that without the error. */
TEST_F(sim_tess_allocator, sizes_the_geometry_stage_after_the_chain)
{
    struct geometry_case {
        const char *what;
        uint32_t input_type, primitives; /* of the 96 index words (2 for "too few") */
        bool full, too_few;
    };
    const geometry_case cases[] = {
        { "triangles", 4, 32, false, false },
        { "lines", 1, 48, false, false },
        { "points", 0, 96, false, false },
        { "a region one byte short", 4, 32, true, false },
        { "too few index words for a triangle", 4, 0, false, true },
    };
    const auto up = [](uint64_t v) { return (v + 63) & ~63ull; };
    const auto log2up = [](uint64_t v) { uint32_t s = 0; while ((1ull << s) < v) ++s; return s; };
    for (const geometry_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::array<uint32_t, 4> total = { 12, 3, c.too_few ? 2u : 96u, 25 };
        const uint64_t x = total[0], y = total[1], z = total[2], w = total[3], f = c.primitives;
        const uint64_t chain[5] = { 16 * x, 16 * y, 4 * z, 4 * w, 4 * w };
        const uint32_t used = 100;
        uint64_t need = up(16 * w) + up(16 * w) + up(12 * w) + 2 * up(16 * 3 * f) + up(4 * 3 * f);
        for (uint64_t b : chain)
            need += up(b);
        const uint32_t room = c.full ? uint32_t(need - 1 - (up(used) - used)) : 16000;
        write_allocator(GEOMETRY, total, used, room);
        write_geometry(c.input_type);
        const std::vector<uint8_t> non_rmu_before = get(data + GEOM_NON_RMU, 100);
        ASSERT_EQ(run(), 1u);
        const bool drawn = !c.full && !c.too_few;
        EXPECT_EQ(at<uint32_t>(ERROR), c.full ? 1u : 0u);
        for (uint32_t k = 0; k < COMPUTE_JOBS; ++k)
            EXPECT_EQ(at<uint8_t>(JOBS + JOB_STRIDE * k + 16), drawn ? 9u : 3u) << "job " << k;
        EXPECT_EQ(at<uint8_t>(TILER + 16), 5u) << "the draw's tiler job is not the program's";
        EXPECT_EQ(at<uint8_t>(GEOM_JOB + 16), drawn ? 9u : 3u) << "geometry output job";
        EXPECT_EQ(at<uint8_t>(GEOM_TILER + 16), drawn ? 5u : 3u) << "geometry tiler job";
        if (!drawn) {
            EXPECT_EQ(at<uint32_t>(REGION + 12), used);
            EXPECT_EQ(at<uint32_t>(GEOM_DESC + 152), 0u) << "no invocation";
            EXPECT_EQ(get(data + GEOM_NON_RMU, 100), non_rmu_before);
            continue;
        }
        uint64_t cursor = data + HEAP + up(used), buffer[5];
        for (uint32_t k = 0; k < 5; ++k) {
            buffer[k] = cursor;
            cursor += up(chain[k]);
        }
        cursor += up(16 * w) + up(16 * w) + up(12 * w);
        const uint64_t position = cursor, own = position + up(16 * 3 * f), list = own + up(16 * 3 * f);
        EXPECT_EQ(at<uint32_t>(REGION + 12), uint32_t(list + up(4 * 3 * f) - (data + HEAP))) << "used bytes";
        EXPECT_EQ(at<uint64_t>(TABLE_AT + 16 * 12), buffer[2] | 1u);
        /* The index words from their start (table record 12's), the
         * kind and stride kept, written over the stale copy the
         * evaluation records were read with. */
        EXPECT_EQ(at<uint64_t>(GEOM_INPUT), buffer[2] | 1u) << "the stage's input view";
        EXPECT_EQ(at<uint32_t>(GEOM_INPUT + 8), input_stride(c.input_type)) << "the host's stride";
        EXPECT_EQ(at<uint32_t>(GEOM_INPUT + 12), uint32_t(4 * z)) << "the index words' size";
        EXPECT_EQ(at<uint64_t>(EVAL_ABD + 16 * 6), buffer[4] | 1u) << "the patch numbers: buffer 14";
        EXPECT_EQ(at<uint32_t>(EVAL_ABD + 16 * 6 + 8), 4u);
        EXPECT_EQ(at<uint32_t>(EVAL_ABD + 16 * 6 + 12), uint32_t(4 * w));
        EXPECT_EQ(at<uint32_t>(GEOM_DESC + 144), uint32_t(z)) << "input_index_count";
        EXPECT_EQ(at<uint32_t>(GEOM_DESC + 152), uint32_t(f)) << "invocation_count";
        EXPECT_EQ(at<uint32_t>(GEOM_DESC + 156), 0u) << "no count variant: no scan";
        EXPECT_EQ(at<uint32_t>(GEOM_DESC + 168), uint32_t(3 * f)) << "total_sum";
        EXPECT_EQ(at<uint64_t>(GEOM_NON_RMU + 0), 0u) << "no scan arrays";
        EXPECT_EQ(at<uint64_t>(GEOM_NON_RMU + 16), list) << "the index list";
        EXPECT_EQ(at<uint32_t>(GEOM_NON_RMU + 44), 0u) << "IndexOffset_g";
        EXPECT_EQ(at<uint32_t>(GEOM_NON_RMU + 60), uint32_t(w)) << "PaddedInstanceSize_g";
        EXPECT_EQ(at<uint32_t>(GEOM_NON_RMU + 64), uint32_t(f)) << "NumWorkGroups_g x";
        EXPECT_EQ(at<uint32_t>(GEOM_NON_RMU + 68), 1u) << "NumWorkGroups_g y";
        const uint64_t addresses[2] = { position | 1u, own | 1u };
        for (uint32_t k = 0; k < 2; ++k) {
            SCOPED_TRACE("geometry record " + std::to_string(k));
            EXPECT_EQ(at<uint64_t>(GEOM_ABD + 16 * k), addresses[k]);
            EXPECT_EQ(at<uint32_t>(GEOM_ABD + 16 * k + 12), uint32_t(16 * 3 * f));
        }
        const uint32_t s4 = log2up(f);
        EXPECT_EQ(at<uint32_t>(GEOM_JOB + 32), uint32_t(f - 1)) << "a work group a primitive";
        EXPECT_EQ(at<uint32_t>(GEOM_JOB + 36), s4 << 16 | s4 << 22);
        const uint32_t s = log2up(3 * f);
        EXPECT_EQ(at<uint32_t>(GEOM_TILER + 32), uint32_t(3 * f - 1)) << "vertex slots";
        EXPECT_EQ(at<uint32_t>(GEOM_TILER + 36), 0xA0000000u | s | s << 5 | s << 10 | s << 16 | s << 22);
        EXPECT_EQ(at<uint32_t>(GEOM_TILER + 48), 0xFFFFFFFFu) << "restart";
        EXPECT_EQ(at<uint32_t>(GEOM_TILER + 52), uint32_t(3 * f - 1)) << "index count";
        EXPECT_EQ(at<uint64_t>(GEOM_TILER + 56), list) << "indices";
        EXPECT_EQ(at<uint64_t>(GEOM_TILER + 128 + 16), position) << "positions";
        /* The evaluation job still gets its w invocations. */
        EXPECT_EQ(at<uint32_t>(JOBS + JOB_STRIDE * EVAL_JOB + 32), uint32_t(3 | (w - 1) << EVAL_SIZE_BITS));
    }
    /* A geometry description outside GPU memory faults the job with
     * nothing written. */
    write_allocator(GEOMETRY, { 12, 3, 96, 25 }, 100, 8000);
    write_geometry(4);
    put(data + DESC + 16, uint64_t(0x10000000ull));
    EXPECT_TRUE(fault_with_nothing_written());
}

} // namespace

/* ---- The geometry input reorder -------------------------------------------- */

namespace {

/* The primitives' vertex lists a geometry stage reads, from an
 * independent reading of the primitive rules: each run between restarts
 * cut into its primitives, their vertices in the order the stage's input
 * array takes them, the first vertex the provoking one. Strips with
 * adjacency follow the classic table (1-based) and rotate an odd
 * triangle to start at its provoking vertex. */
std::vector<uint32_t> reference_primitives(uint32_t type, const std::vector<uint32_t> &values, uint32_t restart)
{
    std::vector<std::vector<uint32_t>> runs(1);
    for (uint32_t x : values) {
        if (restart && x == restart)
            runs.emplace_back();
        else
            runs.back().push_back(x);
    }
    std::vector<uint32_t> out;
    const auto emit = [&](std::initializer_list<uint32_t> v) { out.insert(out.end(), v); };
    for (const std::vector<uint32_t> &r : runs) {
        const size_t m = r.size();
        switch (type) {
        case 0: for (size_t i = 0; i < m; ++i) emit({ r[i] }); break;
        case 1: for (size_t i = 0; i + 2 <= m; i += 2) emit({ r[i], r[i + 1] }); break;
        case 2: for (size_t i = 0; i + 1 < m; ++i) emit({ r[i], r[i + 1] }); break;
        case 3: for (size_t i = 0; m >= 2 && i < m; ++i) emit({ r[i], r[(i + 1) % m] }); break;
        case 4: for (size_t i = 0; i + 3 <= m; i += 3) emit({ r[i], r[i + 1], r[i + 2] }); break;
        case 5:
            for (size_t i = 0; i + 2 < m; ++i)
                i % 2 ? emit({ r[i], r[i + 2], r[i + 1] }) : emit({ r[i], r[i + 1], r[i + 2] });
            break;
        case 6: for (size_t i = 0; i + 2 < m; ++i) emit({ r[i + 1], r[i + 2], r[0] }); break;
        case 7: for (size_t i = 0; i + 4 <= m; i += 4) emit({ r[i], r[i + 1], r[i + 2], r[i + 3] }); break;
        case 8: for (size_t i = 0; i + 3 < m; ++i) emit({ r[i], r[i + 1], r[i + 2], r[i + 3] }); break;
        case 9:
            for (size_t i = 0; i + 6 <= m; i += 6)
                emit({ r[i], r[i + 1], r[i + 2], r[i + 3], r[i + 4], r[i + 5] });
            break;
        case 10: {
            const uint32_t t = m >= 6 ? uint32_t(m - 4) / 2 : 0;
            for (uint32_t i = 0; i < t; ++i) {
                uint32_t v[6];
                zuno_test_strip_adjacency_triangle(i, t, v);
                const uint32_t shift = i % 2 ? 2 : 0;
                for (uint32_t k = 0; k < 6; ++k)
                    out.push_back(r[v[(k + shift) % 6]]);
            }
            break;
        }
        }
    }
    return out;
}

/* geom_reorder after drawcalls sized a geometry draw for its primitives
 * without restarts: the description, the non-RMU buffer, the chain's jobs
 * (count, layer, block, sum, output: a work group of `invocations`
 * invocations), each layer's tiler job, the static count table or the
 * pass records, the stage's input view record and the region. */
class sim_geom_reorder : public sim_compute {
protected:
    static constexpr uint32_t PROGRAM = 27, TILER_BYTES = 256, LAYERS_MAX = 3;
    static constexpr uint64_t ADDRESSES = 0, REGION = 128, ERROR = 160, DESC = 256, NON_RMU = 512, RECORD = 640,
                              JOBS = 1024, TILERS = 2304, TILER_ARRAY = 3072, TABLE_AT = 3136, PASSES = 3200,
                              INDICES = 4096, HEAP = 8192, LIST = 24576;
    sim_geom_reorder() { data_bytes = 8 * 4096; }

    struct draw {
        uint32_t type = 5, size = 0;   /* index bytes, 0: implicit indices */
        std::vector<uint32_t> values;  /* the indices, or as many positions */
        uint32_t restart = 0;
        uint32_t instances = 1, invocations = 1, layers = 1;
        bool counted = false, layered = false, record = true;
        std::vector<uint32_t> table = { 4, 1, 6, 0, 6 }; /* A, n, sum, B, the n counts */
        uint32_t used = 100, room = 8000;
        uint32_t sized = 0;            /* NumWorkGroups_g x: the primitives without restarts */
    };
    static uint32_t job_at(uint32_t k) { return JOBS + 256 * k; } /* count, layer, block, sum, output */
    /* The packed space of a job of `size` invocations a work group and
     * (x, y) work groups, as write_job packs it. */
    static std::pair<uint32_t, uint32_t> packed(uint32_t size, uint32_t x, uint32_t y)
    {
        const uint32_t s1 = ceil_log2(size), s4 = s1 + ceil_log2(x), s5 = s4 + ceil_log2(y);
        return { (size - 1) | (x - 1) << s1 | (y - 1) << s4, s1 | s1 << 5 | s1 << 10 | s4 << 16 | s5 << 22 };
    }

    void write_reorder(const draw &c, uint32_t index_offset = 0)
    {
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        const uint32_t n = (uint32_t)c.values.size();
        const uint32_t log2 = c.size == 1 ? 3 : c.size == 2 ? 4 : 5;
        const uint32_t bytes = c.size ? c.size * n : 4;
        const view_args indices = { data + INDICES + index_offset, bytes, c.size ? c.size : 4, int_format(log2, 1) };
        const uint32_t u[5] = { uint32_t(data + DESC), uint32_t((data + DESC) >> 32), c.type, c.size ? 0u : 1u,
                                c.restart };
        write_job((int)PROGRAM, 1, 1, u, sizeof(u), { indices });
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 0);
        put(data + ADDRESSES, data + REGION);
        put(data + REGION, data + HEAP);
        put(data + REGION + 8, c.used + c.room);
        put(data + REGION + 12, c.used);
        put(data + REGION + 24, data + ERROR);
        put(data + ERROR, 0u);
        for (uint32_t i = 0; i < n && c.size; ++i)
            put_bytes(data + INDICES + index_offset + c.size * i,
                      std::vector<uint8_t>((const uint8_t *)&c.values[i], (const uint8_t *)&c.values[i] + c.size));
        put_bytes(data + DESC, std::vector<uint8_t>(176, 0));
        for (uint32_t k = 0; k < 5; ++k)
            put(data + DESC + 8 + 8 * k, k == 4 || c.counted ? data + job_at(k) : uint64_t(0));
        put(data + DESC + 48, data + TILERS);
        put(data + DESC + 56, data + TILER_ARRAY);
        put(data + DESC + 64, data + NON_RMU);
        put(data + DESC + 88, c.record ? data + RECORD : uint64_t(0));
        put(data + DESC + 96, c.counted ? uint64_t(0) : data + TABLE_AT);
        put(data + DESC + 104, c.counted ? data + PASSES : uint64_t(0));
        put(data + DESC + 120, c.counted ? uint64_t(0) : data + 0x7000);
        put(data + DESC + 132, c.layered ? 1u : 0u);
        put(data + DESC + 136, c.invocations);
        put(data + DESC + 140, c.type);
        put(data + DESC + 144, n);
        put(data + DESC + 148, c.layers);
        const uint32_t f = c.sized * c.instances * c.invocations;
        put(data + DESC + 152, f);
        put(data + DESC + 168, c.counted ? 0u : f * c.table[2]);
        put(data + NON_RMU + 16, data + LIST);
        put(data + NON_RMU + 64, c.sized);
        put(data + NON_RMU + 68, c.instances);
        /* The view record as the host leaves it: kind 1, address 0, its stride. */
        put(data + RECORD, uint64_t(1));
        put(data + RECORD + 8, 4u * (c.type < 9 ? std::min(c.type + 1, 4u) : 3u));
        put(data + RECORD + 12, 0u);
        for (uint32_t k = 0; k < 5; ++k) {
            put_bytes(data + job_at(k), std::vector<uint8_t>(192, 0));
            put(data + job_at(k) + 16, uint8_t(9));
            const auto p = k == 0 || k == 4 ? packed(c.invocations, c.sized, c.instances) : packed(32, 7, 1);
            put(data + job_at(k) + 32, p.first);
            put(data + job_at(k) + 36, p.second);
        }
        for (uint32_t l = 0; l < LAYERS_MAX; ++l) {
            const uint64_t job = data + TILERS + TILER_BYTES * l;
            put_bytes(job, std::vector<uint8_t>(TILER_BYTES, 0));
            put(job + 16, uint8_t(5));
            put(job + 32, 0x1Fu);
            put(job + 36, 0x50000000u);
            put(job + 52, 7u);
            if (l)
                put(data + TILER_ARRAY + 8 * (l - 1), job);
        }
        for (uint32_t k = 0; k < c.table.size(); ++k)
            put(data + TABLE_AT + 4 * k, c.table[k]);
    }
    /* Checks what the job left for draw c: the list, the record, the
     * region, and the jobs sized for the primitives the runs give. */
    void check(const draw &c)
    {
        const std::vector<uint32_t> want = reference_primitives(c.type, c.values, c.size ? c.restart : 0);
        static const uint32_t per_type[11] = { 1, 2, 2, 2, 3, 3, 3, 4, 4, 6, 6 };
        const uint32_t per = per_type[c.type], p = uint32_t(want.size()) / per;
        const auto up = [](uint64_t v) { return (v + 63) & ~63ull; };
        const uint64_t list = data + HEAP + up(c.used);
        if (!p) {
            for (uint32_t k = 0; k < 5; ++k)
                EXPECT_EQ(at<uint8_t>(job_at(k) + 16), k == 4 || c.counted ? 3u : 9u) << "job " << k;
            for (uint32_t l = 0; l < c.layers; ++l) {
                const uint64_t job = TILERS + TILER_BYTES * l;
                EXPECT_EQ(at<uint8_t>(job + 16), 3u) << "layer " << l;
                EXPECT_EQ(at<uint32_t>(job + 32), 0u) << "layer " << l;
                EXPECT_EQ(at<uint32_t>(job + 52), 0u) << "layer " << l;
            }
            EXPECT_EQ(at<uint32_t>(REGION + 12), c.used);
            EXPECT_EQ(at<uint32_t>(ERROR), 0u);
            return;
        }
        if (c.record) {
            std::vector<uint32_t> got(want.size());
            memcpy(got.data(), get(list, 4 * got.size()).data(), 4 * got.size());
            EXPECT_EQ(got, want) << "the primitives' vertices";
            EXPECT_EQ(at<uint64_t>(RECORD), list | 1u) << "the view's address";
            EXPECT_EQ(at<uint32_t>(RECORD + 12), 4 * per * p) << "the view's size";
            EXPECT_EQ(at<uint32_t>(REGION + 12), uint32_t(up(c.used) + up(4 * per * p)));
        } else {
            EXPECT_EQ(at<uint32_t>(REGION + 12), c.used);
        }
        if (p == c.sized) {
            /* As drawcalls sized it. */
            EXPECT_EQ(at<uint32_t>(NON_RMU + 64), p);
            EXPECT_EQ(at<uint32_t>(job_at(4) + 32), packed(c.invocations, p, c.instances).first);
            EXPECT_EQ(at<uint32_t>(TILERS + 52), 7u);
            return;
        }
        const uint32_t f = p * c.instances * c.invocations;
        EXPECT_EQ(at<uint32_t>(NON_RMU + 64), p);
        EXPECT_EQ(at<uint32_t>(DESC + 152), f) << "invocation_count";
        const auto groups = packed(c.invocations, p, c.instances);
        EXPECT_EQ(at<uint32_t>(job_at(4) + 32), groups.first) << "output job";
        EXPECT_EQ(at<uint32_t>(job_at(4) + 36), groups.second) << "output job";
        if (c.counted) {
            EXPECT_EQ(at<uint32_t>(job_at(0) + 32), groups.first) << "count job";
            const uint32_t words = f * ((c.layered ? c.layers : 1) + 1), blocks = (words + 31) / 32;
            EXPECT_EQ(at<uint32_t>(DESC + 156), words);
            EXPECT_EQ(at<uint32_t>(DESC + 160), blocks);
            EXPECT_EQ(at<uint32_t>(DESC + 164), (blocks + 31) / 32);
            const uint32_t scan[3] = { blocks, (blocks + 31) / 32, std::max(words, 1u) };
            for (uint32_t k = 0; k < 3; ++k)
                EXPECT_EQ(at<uint32_t>(job_at(1 + k) + 32), packed(32, scan[k], 1).first) << "scan job " << k;
            return;
        }
        EXPECT_EQ(at<uint32_t>(DESC + 168), f * c.table[2]) << "total_sum";
        uint64_t start = data + LIST;
        for (uint32_t l = 0; l < c.layers; ++l) {
            SCOPED_TRACE("layer " + std::to_string(l));
            const uint64_t job = TILERS + TILER_BYTES * l;
            const uint32_t count = c.layered ? (l < c.table[1] ? c.table[4 + l] : 0) : (l ? 0 : c.table[2]);
            if (!count) {
                EXPECT_EQ(at<uint8_t>(job + 16), 3u);
                continue;
            }
            const uint32_t slots = f * c.table[0], s = ceil_log2(slots);
            EXPECT_EQ(at<uint8_t>(job + 16), 5u);
            EXPECT_EQ(at<uint32_t>(job + 32), slots - 1);
            EXPECT_EQ(at<uint32_t>(job + 36), 0x50000000u | s | s << 5 | s << 10 | s << 16 | s << 22);
            EXPECT_EQ(at<uint32_t>(job + 52), f * count - 1) << "index count";
            EXPECT_EQ(at<uint64_t>(job + 56), start) << "indices";
            start += 4ull * f * count;
        }
    }
};

uint32_t sized_primitives(uint32_t type, uint32_t n)
{
    switch (type) {
    case 0: return n;
    case 1: return n / 2;
    case 2: return n >= 2 ? n - 1 : 0;
    case 3: return n >= 2 ? n : 0;
    case 4: return n / 3;
    case 5: case 6: return n >= 3 ? n - 2 : 0;
    case 7: return n / 4;
    case 8: return n >= 4 ? n - 3 : 0;
    case 9: return n / 6;
    default: return n >= 6 ? (n - 4) / 2 : 0;
    }
}

/* A random draw's indices: none (`size` 0, the vertex numbers, and now
 * and then a restart index they must ignore) or 8-, 16- or 32-bit ones,
 * up to 39 of them, which restart at the size's all-ones value in two
 * draws of three (about one index in `restart_one_in`). Returns the
 * count. */
uint32_t random_indices(std::mt19937 &random, uint32_t restart_one_in, uint32_t *size, uint32_t *restart,
                        std::vector<uint32_t> *values)
{
    const uint32_t sizes[4] = { 0, 1, 2, 4 };
    *size = sizes[random() % 4];
    const uint32_t n = random() % 40;
    const bool restarts = *size && random() % 3 != 0;
    *restart = restarts ? (*size == 1 ? 0xFFu : *size == 2 ? 0xFFFFu : 0xFFFFFFFFu) : 0u;
    if (!*size && random() % 2)
        *restart = 3; /* implicit indices never restart */
    for (uint32_t i = 0; i < n; ++i)
        values->push_back(restarts && random() % restart_one_in == 0 ? *restart : *size ? (uint32_t)random() % 200 : i);
    return n;
}

/* Seeded random draws of every input type: implicit indices and 8-, 16-
 * and 32-bit ones, with and without restarts, static outputs in one or
 * several layers and counted ones, against the reference; the code runs
 * the same draws (run()). */
TEST_F(sim_geom_reorder, lists_the_primitives_of_random_draws)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    for (uint32_t round = 0; round < 66; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        draw c;
        c.type = round % 11;
        const uint32_t n = random_indices(random, 5, &c.size, &c.restart, &c.values);
        c.sized = sized_primitives(c.type, n);
        c.instances = 1 + random() % 3;
        c.invocations = 1 + random() % 2;
        c.counted = random() % 2;
        c.layered = random() % 2;
        c.layers = 1 + random() % LAYERS_MAX;
        c.table = { 1 + (uint32_t)random() % 4, 2, 0, 0, (uint32_t)random() % 5, 1 + (uint32_t)random() % 5 };
        c.table[2] = c.table[4] + c.table[5];
        c.record = random() % 8 != 0;
        if (!c.sized)
            continue; /* drawcalls makes the chain's jobs null jobs */
        write_reorder(c, 4 * (random() % 4));
        ASSERT_EQ(run(), 1u);
        check(c);
    }
}

/* The edges: a restart that leaves fewer primitives, a region one byte
 * short (its error word set, the chain's and the layers' tiler jobs null
 * jobs, the tiler jobs drawing no index, the region and the record kept)
 * and one just large enough, no room taken without a view to fill; and what is not drawcalls' sizing, an unknown
 * type, or an index past the view faults the job with nothing written. */
TEST_F(sim_geom_reorder, edges_and_refusals)
{
    draw strip;
    strip.size = 2;
    strip.restart = 0xFFFF;
    strip.values = { 3, 4, 0xFFFF, 5, 6 };
    strip.sized = 3;
    strip.layers = 2;
    write_reorder(strip);
    ASSERT_EQ(run(), 1u);
    check(strip);

    draw full = strip;
    full.values = { 3, 4, 5, 0xFFFF, 6, 7, 8, 9 };
    full.sized = 6;
    full.used = 64;
    full.room = 63;
    write_reorder(full);
    const std::vector<uint8_t> record = get(data + RECORD, 16);
    ASSERT_EQ(run(), 1u);
    EXPECT_EQ(at<uint32_t>(ERROR), 1u);
    EXPECT_EQ(at<uint32_t>(REGION + 12), 64u);
    EXPECT_EQ(get(data + RECORD, 16), record);
    EXPECT_EQ(at<uint8_t>(job_at(4) + 16), 3u);
    for (uint32_t l = 0; l < full.layers; ++l) {
        EXPECT_EQ(at<uint8_t>(TILERS + TILER_BYTES * l + 16), 3u) << "layer " << l;
        EXPECT_EQ(at<uint32_t>(TILERS + TILER_BYTES * l + 52), 0u) << "layer " << l;
    }
    full.room = 64;
    write_reorder(full);
    ASSERT_EQ(run(), 1u);
    check(full);
    full.record = false;
    full.room = 0;
    write_reorder(full);
    ASSERT_EQ(run(), 1u);
    check(full);

    struct bad_case {
        const char *what;
        draw c;
        uint32_t sized;
        uint32_t view_indices = 0; /* the view's size in indices; 0: all of them */
    };
    draw unknown = strip;
    unknown.type = 11;
    draw short_view = strip;
    short_view.restart = 0;
    short_view.values = { 3, 4, 5, 6, 7 };
    draw more = strip;
    more.restart = 0;
    const bad_case bad[] = {
        { "more primitives than drawcalls sized", more, 2 },
        { "an unknown input type", unknown, 3 },
        { "an index past the view", short_view, 3, 4 },
    };
    for (const bad_case &b : bad) {
        draw c = b.c;
        c.sized = b.sized;
        write_reorder(c);
        if (b.view_indices)
            put(base + BUFFERS + 12, uint32_t(c.size * b.view_indices + (data + INDICES) % 64));
        const std::vector<uint8_t> before = get(data, data_bytes);
        EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT) << b.what;
        EXPECT_EQ(get(data, data_bytes), before) << b.what;
    }
}

} // namespace

/* remove_adjacency after drawcalls completed an adjacency draw without a
 * geometry stage: the draw's parameters, its tiler job, the region and,
 * for an indexed draw, the view on the bound index buffer. */
class sim_remove_adjacency : public sim_compute {
protected:
    static constexpr uint32_t PROGRAM = 38;
    static constexpr uint64_t ADDRESSES = 0, REGION = 64, ERROR = 128, PARAMS = 192, TILER = 256, INDICES = 1024,
                              HEAP = 4096;
    sim_remove_adjacency() { data_bytes = 8 * 4096; }

    struct draw {
        uint32_t type = 8, size = 0;   /* index bytes, 0: implicit indices */
        std::vector<uint32_t> values;  /* the indices, or as many vertices */
        uint32_t first = 0;            /* the first index's element */
        uint32_t restart = 0;
        uint32_t used = 100, room = 8000;
        bool null_tiler = false;       /* drawcalls found nothing to draw */
    };
    void write_removal(const draw &c, uint32_t view_indices = 0)
    {
        put_bytes(data, std::vector<uint8_t>(data_bytes, GUARD));
        const uint32_t n = (uint32_t)c.values.size();
        const uint32_t log2 = c.size == 1 ? 3 : c.size == 2 ? 4 : 5;
        const uint32_t bytes = c.size ? c.size * (view_indices ? view_indices : c.first + n) : 4;
        const view_args indices = { data + INDICES, bytes, c.size ? c.size : 4, int_format(log2, 1) };
        const uint32_t u[3] = { c.type, c.size ? 0u : 1u, c.restart };
        write_job((int)PROGRAM, 1, 1, u, sizeof(u), { indices });
        put(base + TABLE, ((data + ADDRESSES) >> 4) << 12 | 1);
        put(data + ADDRESSES, data + REGION);
        put(data + ADDRESSES + 8, data + PARAMS);
        put(data + ADDRESSES + 16, data + TILER);
        put(data + REGION, data + HEAP);
        put(data + REGION + 8, c.used + c.room);
        put(data + REGION + 12, c.used);
        put(data + REGION + 24, data + ERROR);
        put(data + ERROR, 0u);
        const uint32_t params[5] = { n, 1, c.first, 0, 0 };
        for (uint32_t k = 0; k < 5; ++k)
            put(data + PARAMS + 4 * k, params[k]);
        for (uint32_t i = 0; i < n && c.size; ++i)
            put_bytes(data + INDICES + c.size * (c.first + i),
                      std::vector<uint8_t>((const uint8_t *)&c.values[i], (const uint8_t *)&c.values[i] + c.size));
        put_bytes(data + TILER, std::vector<uint8_t>(256, 0));
        put(data + TILER + 16, uint8_t(c.null_tiler ? 3 : 5));
        put(data + TILER + 32, 0x1Fu);
        put(data + TILER + 52, 7u);
        put(data + TILER + 56, uint64_t(0xA5A5A5A5A5A5A5A5ull));
    }
    /* The plain list the tiler job draws, from the geometry input's
     * reference: each primitive's vertices without its adjacent ones. */
    static std::vector<uint32_t> reference_list(const draw &c)
    {
        std::vector<uint32_t> values = c.values;
        if (!c.size)
            std::iota(values.begin(), values.end(), 0u);
        const std::vector<uint32_t> full = reference_primitives(c.type, values, c.size ? c.restart : 0);
        const std::vector<uint32_t> keep = c.type <= 8 ? std::vector<uint32_t>{ 1, 2 } : std::vector<uint32_t>{ 0, 2, 4 };
        const uint32_t per = c.type <= 8 ? 4 : 6;
        std::vector<uint32_t> out;
        for (size_t p = 0; p + per <= full.size(); p += per)
            for (uint32_t k : keep)
                out.push_back(full[p + k]);
        return out;
    }
    void check(const draw &c, const std::vector<uint32_t> &want)
    {
        const auto up = [](uint64_t v) { return (v + 63) & ~63ull; };
        EXPECT_EQ(at<uint32_t>(ERROR), 0u);
        if (want.empty()) {
            EXPECT_EQ(at<uint8_t>(TILER + 16), 3u);
            EXPECT_EQ(at<uint32_t>(TILER + 32), 0u) << "no space";
            EXPECT_EQ(at<uint32_t>(TILER + 52), 0u) << "no index";
            EXPECT_EQ(at<uint32_t>(REGION + 12), c.used);
            return;
        }
        const uint64_t list = data + HEAP + up(c.used);
        std::vector<uint32_t> got(want.size());
        memcpy(got.data(), get(list, 4 * got.size()).data(), 4 * got.size());
        EXPECT_EQ(got, want) << "the list";
        EXPECT_EQ(at<uint8_t>(TILER + 16), 5u);
        EXPECT_EQ(at<uint32_t>(TILER + 32), 0x1Fu) << "the space is drawcalls'";
        EXPECT_EQ(at<uint32_t>(TILER + 52), want.size() - 1);
        EXPECT_EQ(at<uint64_t>(TILER + 56), list);
        EXPECT_EQ(at<uint32_t>(REGION + 12), uint32_t(up(c.used) + up(4 * want.size())));
    }
};

/* Each topology's order, written out: the non-adjacent vertices of each
 * primitive, the provoking one first, an odd strip triangle keeping the
 * first one's winding. */
TEST_F(sim_remove_adjacency, keeps_the_vertices_of_each_primitive_in_order)
{
    const struct {
        uint32_t type, n;
        std::vector<uint32_t> want;
    } cases[] = {
        { 7, 9, { 1, 2, 5, 6 } },
        { 8, 6, { 1, 2, 2, 3, 3, 4 } },
        { 9, 13, { 0, 2, 4, 6, 8, 10 } },
        { 10, 10, { 0, 2, 4, 2, 6, 4, 4, 6, 8 } },
        { 10, 6, { 0, 2, 4 } },
    };
    for (const auto &t : cases) {
        SCOPED_TRACE("type " + std::to_string(t.type));
        draw c;
        c.type = t.type;
        c.values.resize(t.n);
        write_removal(c);
        ASSERT_EQ(run(), 1u);
        check(c, t.want);
        /* The same through 16-bit indices from element 3: the raw indices. */
        c.size = 2;
        c.first = 3;
        for (uint32_t i = 0; i < t.n; ++i)
            c.values[i] = 100 + i;
        std::vector<uint32_t> raw = t.want;
        for (uint32_t &v : raw)
            v += 100;
        write_removal(c);
        ASSERT_EQ(run(), 1u);
        check(c, raw);
    }
}

/* Seeded random draws of the four topologies: implicit indices and 8-,
 * 16- and 32-bit ones from a random first index, with and without
 * restarts, against the reference; the code runs the same draws (run()). */
TEST_F(sim_remove_adjacency, lists_the_plain_primitives_of_random_draws)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    uint32_t drawn = 0, restarted = 0;
    for (uint32_t round = 0; round < 48; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        draw c;
        c.type = 7 + round % 4;
        random_indices(random, 6, &c.size, &c.restart, &c.values);
        c.first = c.size ? random() % 16 : 0;
        c.used = random() % 300;
        write_removal(c);
        ASSERT_EQ(run(), 1u);
        const std::vector<uint32_t> want = reference_list(c);
        check(c, want);
        drawn += !want.empty();
        restarted += c.size && c.restart;
    }
    EXPECT_GT(drawn, 0u);
    EXPECT_GT(restarted, 0u);
}

/* The edges: a region one byte short (its error word set, the tiler job a
 * null job drawing nothing, the region kept) and one just large enough;
 * runs too short for a primitive; a tiler job drawcalls made a null job
 * left alone; and an unknown topology or an index past the view faults
 * the job with nothing written. */
TEST_F(sim_remove_adjacency, edges_and_refusals)
{
    draw strip;
    strip.type = 10;
    strip.size = 2;
    strip.restart = 0xFFFF;
    strip.values = { 1, 2, 3, 4, 5, 6, 7, 8, 0xFFFF, 9, 10, 11, 12, 13, 14 };
    strip.used = 64;
    strip.room = 63;    /* 2 + 1 triangles: 36 bytes, 64 with the rounding */
    write_removal(strip);
    ASSERT_EQ(run(), 1u);
    EXPECT_EQ(at<uint32_t>(ERROR), 1u);
    EXPECT_EQ(at<uint32_t>(REGION + 12), 64u);
    EXPECT_EQ(at<uint8_t>(TILER + 16), 3u);
    EXPECT_EQ(at<uint32_t>(TILER + 32), 0u);
    EXPECT_EQ(at<uint32_t>(TILER + 52), 0u);
    strip.room = 64;
    write_removal(strip);
    ASSERT_EQ(run(), 1u);
    check(strip, { 1, 3, 5, 3, 7, 5, 9, 11, 13 });

    draw short_runs = strip;
    short_runs.type = 8;
    short_runs.values = { 1, 2, 3, 0xFFFF, 4, 5, 6 };
    write_removal(short_runs);
    ASSERT_EQ(run(), 1u);
    check(short_runs, {});

    draw left = strip;
    left.null_tiler = true;
    write_removal(left);
    const std::vector<uint8_t> before = get(data, data_bytes);
    ASSERT_EQ(run(), 1u);
    EXPECT_EQ(get(data, data_bytes), before) << "a null tiler job is left alone";

    struct bad_case {
        const char *what;
        draw c;
        uint32_t view_indices; /* 0: all of them */
    };
    draw unknown = strip;
    unknown.type = 5;
    draw past = strip;
    past.restart = 0;
    const bad_case bad[] = {
        { "not an adjacency topology", unknown, 0 },
        { "an index past the view", past, 8 },  /* the third triangle reads element 8 */
    };
    for (const bad_case &b : bad) {
        SCOPED_TRACE(b.what);
        write_removal(b.c, b.view_indices);
        const std::vector<uint8_t> kept = get(data, data_bytes);
        EXPECT_EQ(run(), ZUNO_SIM_CODE_JOB_FAULT);
        EXPECT_EQ(get(data, data_bytes), kept);
    }
}
