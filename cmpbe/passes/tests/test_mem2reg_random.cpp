/* mem2reg against a reference interpreter: seeded random functions with
 * diamonds, loops, nested loops and early exits keep small allocas in
 * memory, read and written whole and in pieces at constant offsets, and
 * copied with MEMCPY between each other, to a global output and from a
 * global input. Every path (each conditional branch followed both ways, up
 * to a bound) runs on a few parameter sets before and after the pass; the
 * bytes written to the output and the returned value must be the same on
 * every path whose original run reads no undefined byte. ZUNO_MEM2REG_SWEEP=<factor>
 * multiplies the seeds (ctest -L sweep with the ZUNO_MEM2REG_SWEEP build
 * option). */
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "ir_interpreter.h"

namespace {

/* ---- Random functions --------------------------------------------------------------------------------------------- */

class function_generator {
public:
    function_generator(cmpbep_shader *shader, uint32_t seed) : s(shader), rng(seed) {}

    cmpbep_function *generate()
    {
        const cmpbe_type params[] = {i32, i32, i32};
        f = cmpbe_build_function(s, 1, params, "random_cfg", 1, 3, params);
        if (!f)
            return nullptr;
        cmpbep_block *entry = new_block();
        exit_block = new_block();
        for (uint32_t i = 0; i < 3; ++i)
            param_nodes.push_back(cmpbe_build_getparam(s, entry, i32, i));
        out = cmpbe_build_symbol(s, "out", CMPBEP_AS_GLOBAL, 256, 16);
        in = cmpbe_build_symbol(s, "in", CMPBEP_AS_GLOBAL, 64, 16);
        static const uint32_t sizes[] = {4, 8, 12, 16};
        const uint32_t count = 1 + pick(3);
        for (uint32_t i = 0; i < count; ++i) {
            slot a;
            a.size = sizes[pick(4)];
            a.whole_only = pick(2) == 0;
            a.whole_type = whole_type(a.size);
            a.node = cmpbe_build_alloca(s, entry, ptr, a.size, 16);
            allocas.push_back(a);
        }
        /* The returned value lives in an alloca too, as a translator keeps it. */
        slot result;
        result.size = 4;
        result.whole_only = true;
        result.whole_type = i32;
        result.node = cmpbe_build_alloca(s, entry, ptr, 4, 4);
        allocas.push_back(result);
        store(entry, allocas.size() - 1, 0, param_nodes[0]);
        for (size_t i = 0; i + 1 < allocas.size(); ++i)
            if (pick(4) != 0) {
                allocas[i].initialised = true;
                store(entry, i, 0, value(entry, allocas[i].whole_type));
            }
        cmpbep_block *end = region(entry, 0);
        jump(end, exit_block);
        /* The final contents of what the entry initialised go to the output. */
        for (size_t i = 0; i + 1 < allocas.size(); ++i)
            if (allocas[i].initialised)
                output(exit_block, load(exit_block, i, 0, whole_type(allocas[i].size)));
        cmpbep_node *r = load(exit_block, allocas.size() - 1, 0, i32);
        if (!cmpbe_build_return(s, exit_block, 1, &r))
            failed = true;
        return failed ? nullptr : f;
    }

private:
    struct slot {
        cmpbep_node *node = nullptr;
        uint32_t size = 0;
        bool whole_only = false; /* only whole accesses of one type: promotable without slices */
        bool initialised = false;
        cmpbe_type whole_type = 0;
    };

    cmpbep_shader *s;
    std::mt19937 rng;
    cmpbep_function *f = nullptr;
    cmpbep_block *exit_block = nullptr;
    cmpbep_symbol *out = nullptr, *in = nullptr; /* written, read by copies */
    std::vector<cmpbep_node *> param_nodes;
    std::vector<slot> allocas;
    std::vector<cmpbep_block *> loop_exits; /* innermost last */
    int blocks_left = 24;
    bool failed = false;
    /* Values of the block being filled, by type; other blocks see only the
     * parameters (values cross blocks through the allocas). */
    cmpbep_block *pool_block = nullptr;
    std::map<cmpbe_type, std::vector<cmpbep_node *>> pool;

    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type ptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_THREAD_LOCAL);
    const cmpbe_type gptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_GLOBAL);

    uint32_t pick(uint32_t n) { return (uint32_t)(rng() % n); }
    static cmpbe_type t(uint32_t kind, uint32_t code, uint32_t lanes) { return cmpbep_type_make(kind, code, lanes); }
    /* Access types: integers and floats of 1 to 16 bytes. */
    cmpbe_type access_type(uint32_t max_bytes)
    {
        static const cmpbe_type types[] = {
            t(2, 0, 1), t(2, 1, 1), t(2, 2, 1), t(4, 2, 1), t(2, 1, 2), t(2, 0, 4), t(2, 2, 2), t(2, 3, 1),
            t(2, 1, 4), t(4, 2, 2), t(2, 2, 3), t(2, 2, 4), t(4, 2, 4), t(2, 1, 8),
        };
        for (;;) {
            const cmpbe_type type = types[pick(sizeof(types) / sizeof(types[0]))];
            if (cmpbep_type_size_bytes(type) <= max_bytes)
                return type;
        }
    }
    cmpbe_type whole_type(uint32_t size)
    {
        for (;;) {
            const cmpbe_type type = access_type(size);
            if (cmpbep_type_size_bytes(type) == size)
                return type;
        }
    }
    cmpbep_block *new_block()
    {
        --blocks_left;
        cmpbep_block *b = cmpbe_build_block(s, f);
        failed |= !b;
        return b;
    }
    void jump(cmpbep_block *from, cmpbep_block *to)
    {
        failed |= !cmpbe_build_set_terminator(s, from, CMPBE_TERM_KIND_JUMP, nullptr, to, nullptr);
    }
    void branch(cmpbep_block *from, cmpbep_block *taken, cmpbep_block *not_taken)
    {
        cmpbep_node *c = cmpbe_build_op2_int(s, from, CMPBE_OP_ICMP, b32, pick(2) ? 5 : pick(2),
                                             value(from, i32), value(from, i32));
        failed |= !c || !cmpbe_build_set_terminator(s, from, CMPBE_TERM_KIND_JUMP, c, taken, not_taken);
    }
    std::vector<cmpbep_node *> &values_of(cmpbep_block *b, cmpbe_type type)
    {
        if (b != pool_block) {
            pool.clear();
            pool_block = b;
        }
        return pool[type];
    }
    void remember(cmpbep_block *b, cmpbep_node *n)
    {
        failed |= !n;
        if (n)
            values_of(b, n->type).push_back(n);
    }
    cmpbep_node *constant(cmpbep_block *b, cmpbe_type type)
    {
        uint8_t data[16];
        for (uint8_t &byte : data)
            byte = (uint8_t)rng();
        const uint32_t lanes = cmpbep_type_vector_size(type);
        cmpbep_node *n = nullptr;
        switch (cmpbep_size_code_bytes(cmpbep_type_element_size_code(type))) {
        case 1: n = cmpbep_node_new_const_u8(s, b, type, lanes, data); break;
        case 2: {
            uint16_t v[8];
            memcpy(v, data, sizeof(v));
            n = cmpbep_node_new_const_u16(s, b, type, lanes, v);
            break;
        }
        case 4: {
            uint32_t v[4];
            memcpy(v, data, sizeof(v));
            n = cmpbep_node_new_const_u32(s, b, type, lanes, v);
            break;
        }
        default: {
            uint64_t v[2];
            memcpy(v, data, sizeof(v));
            n = cmpbep_node_new_const_u64(s, b, type, lanes, v);
        }
        }
        failed |= !n;
        return n;
    }
    /* A value of the type in the block: one it already has, a parameter, a
     * constant, or a parameter reinterpreted. */
    cmpbep_node *value(cmpbep_block *b, cmpbe_type type)
    {
        std::vector<cmpbep_node *> &have = values_of(b, type);
        if (!have.empty() && pick(3) != 0)
            return have[pick((uint32_t)have.size())];
        if (type == i32 && pick(3) != 0)
            return param_nodes[pick(3)];
        if (cmpbep_type_size_bytes(type) == 4 && pick(2)) {
            cmpbep_node *n = cmpbe_build_op1(s, b, CMPBE_OP_BITCAST, type, param_nodes[pick(3)]);
            failed |= !n;
            return n;
        }
        return constant(b, type);
    }
    /* The address of byte `offset` of an alloca. */
    cmpbep_node *address(cmpbep_block *b, size_t a, uint32_t offset)
    {
        if (offset == 0)
            return allocas[a].node;
        cmpbep_node *k = cmpbep_node_new_const_int(s, b, offset, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *n = k ? cmpbe_build_op2(s, b, CMPBE_OP_ADD, ptr, allocas[a].node, k) : nullptr;
        failed |= !n;
        return n;
    }
    cmpbep_node *load(cmpbep_block *b, size_t a, uint32_t offset, cmpbe_type type)
    {
        cmpbep_node *n = cmpbe_build_memory_op(s, b, CMPBE_OP_LOAD, type, 1, address(b, a, offset));
        remember(b, n);
        return n;
    }
    void store(cmpbep_block *b, size_t a, uint32_t offset, cmpbep_node *v)
    {
        failed |= !v || !cmpbe_build_access_op(s, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, address(b, a, offset), v);
    }
    /* The address of byte `offset` of a global symbol. */
    cmpbep_node *global_address(cmpbep_block *b, cmpbep_symbol *sym, uint32_t offset)
    {
        cmpbep_node *base = cmpbe_build_addr_of(s, b, gptr, sym);
        if (!base || offset == 0)
            return base;
        cmpbep_node *k = cmpbep_node_new_const_int(s, b, offset, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *n = k ? cmpbe_build_op2(s, b, CMPBE_OP_ADD, gptr, base, k) : nullptr;
        failed |= !n;
        return n;
    }
    void output(cmpbep_block *b, cmpbep_node *v)
    {
        cmpbep_node *to = global_address(b, out, 16 * pick(16));
        failed |= !v || !to || !cmpbe_build_access_op(s, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, to, v);
    }
    /* A MEMCPY of a constant count: between two allocas, from an alloca to
     * the output, or from the input into an alloca. */
    void copy(cmpbep_block *b)
    {
        const uint32_t kind = pick(4);
        const size_t a = pick((uint32_t)allocas.size());
        size_t other = pick((uint32_t)allocas.size());
        if (kind < 2 && other == a)
            other = (a + 1) % allocas.size();
        if (kind < 2 && other == a)
            return; /* one alloca: never copied onto itself */
        const uint32_t src_size = kind == 3 ? 64 : allocas[a].size;
        const uint32_t dst_size = kind == 2 ? 16 : allocas[kind == 3 ? a : other].size;
        const uint32_t count = 1 + pick(src_size < dst_size ? src_size : dst_size);
        const uint32_t from = pick(src_size - count + 1), to = pick(dst_size - count + 1);
        cmpbep_node *src = kind == 3 ? global_address(b, in, from) : address(b, a, from);
        cmpbep_node *dst = kind == 2 ? global_address(b, out, 16 * pick(16) + to)
                                     : address(b, kind == 3 ? a : other, to);
        cmpbep_node *n = cmpbep_node_new_const_int(s, b, count, 1, CMPBEP_SIZE_CODE_64);
        cmpbep_node *f0 = cmpbep_node_new_const_bool_splat(s, b, 0, 1, CMPBEP_SIZE_CODE_8);
        cmpbep_node *f1 = cmpbep_node_new_const_bool_splat(s, b, 0, 1, CMPBEP_SIZE_CODE_8);
        failed |= !src || !dst || !n || !f0 || !f1 || !cmpbe_build_memcpy(s, b, 1, dst, src, n, f0, f1);
    }
    /* An access to a random alloca: the whole of it, or a piece at an
     * element-aligned (sometimes any) offset. */
    void access(cmpbep_block *b, bool is_store)
    {
        const size_t a = pick((uint32_t)allocas.size());
        const slot &sl = allocas[a];
        cmpbe_type type = sl.whole_type;
        uint32_t offset = 0;
        if (!sl.whole_only && pick(3) != 0) {
            type = access_type(sl.size);
            const uint32_t bytes = cmpbep_type_size_bytes(type);
            const uint32_t align = pick(5) ? cmpbep_size_code_bytes(cmpbep_type_element_size_code(type)) : 1;
            offset = pick((sl.size - bytes) / align + 1) * align;
        } else if (!sl.whole_only && pick(2)) {
            type = whole_type(sl.size);
        }
        if (is_store)
            store(b, a, offset, value(b, type));
        else
            load(b, a, offset, type);
    }
    void arithmetic(cmpbep_block *b)
    {
        static const cmpbe_op ops[] = {CMPBE_OP_ADD, CMPBE_OP_SUB, CMPBE_OP_MUL, CMPBE_OP_XOR};
        cmpbe_type type = access_type(16);
        if (cmpbep_type_kind(type) != CMPBEP_TYPE_KIND_INT)
            type = i32;
        remember(b, cmpbe_build_op2(s, b, ops[pick(4)], type, value(b, type), value(b, type)));
    }
    /* Straight-line code: accesses, arithmetic, outputs, result updates,
     * copies. */
    void straight(cmpbep_block *b)
    {
        for (uint32_t i = 0, n = 1 + pick(5); i < n; ++i) {
            const uint32_t r = pick(23);
            if (r < 7)
                access(b, true);
            else if (r < 13)
                access(b, false);
            else if (r < 15)
                arithmetic(b);
            else if (r < 17)
                output(b, value(b, access_type(16)));
            else if (r < 20)
                update_result(b);
            else
                copy(b);
        }
    }
    void update_result(cmpbep_block *b)
    {
        const size_t r = allocas.size() - 1;
        cmpbep_node *old = load(b, r, 0, i32);
        cmpbep_node *sum = cmpbe_build_op2(s, b, CMPBE_OP_ADD, i32, old, value(b, i32));
        failed |= !sum;
        store(b, r, 0, sum);
    }
    /* A structured region from `cur`; the block where it ends. */
    cmpbep_block *region(cmpbep_block *cur, int depth)
    {
        for (uint32_t i = 0, n = 1 + pick(3); i < n && !failed; ++i) {
            const uint32_t r = pick(10);
            if (blocks_left <= 0 || depth >= 3 || r < 3) {
                straight(cur);
            } else if (r < 6) { /* if / if-else */
                straight(cur);
                cmpbep_block *then = new_block(), *other = pick(3) ? new_block() : nullptr, *join = new_block();
                branch(cur, then, other ? other : join);
                jump(region(then, depth + 1), join);
                if (other)
                    jump(region(other, depth + 1), join);
                cur = join;
            } else if (r < 8) { /* while or do-while, perhaps nested */
                cmpbep_block *after = new_block();
                if (pick(2)) {
                    cmpbep_block *header = new_block(), *body = new_block();
                    jump(cur, header);
                    straight(header);
                    branch(header, body, after);
                    loop_exits.push_back(after);
                    jump(region(body, depth + 1), header);
                    loop_exits.pop_back();
                } else {
                    cmpbep_block *body = new_block();
                    jump(cur, body);
                    loop_exits.push_back(after);
                    cmpbep_block *latch = region(body, depth + 1);
                    loop_exits.pop_back();
                    straight(latch);
                    branch(latch, body, after);
                }
                cur = after;
            } else if (depth > 0) { /* early return, or a break out of the innermost loop */
                straight(cur);
                if (r == 8)
                    update_result(cur);
                cmpbep_block *next = new_block();
                branch(cur, r == 9 && !loop_exits.empty() ? loop_exits.back() : exit_block, next);
                cur = next;
            } else {
                straight(cur);
            }
        }
        return cur;
    }
};

uint32_t sweep_factor()
{
    const char *s = getenv("ZUNO_MEM2REG_SWEEP");
    const int f = s ? atoi(s) : 1;
    return f > 1 ? (uint32_t)f : 1u;
}

/* A fresh shader per seed on the test allocator. */
struct seed_shader {
    cmpbep_pool pool;
    cmpbe_options options;
    cmpbep_shader shader{};
    bool ok = false;

    explicit seed_shader(cmpbep_allocator *allocator)
    {
        if (!cmpbep_pool_init(&pool, 0, allocator))
            return;
        shader.arena = &pool;
        shader.source_language = CMPBEP_BACKEND_GLES;
        shader.guard_suppressed = 1; /* the output stores stay plain stores */
        cmpbe_options_init(&options);
        shader.desc = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_FRAGMENT, &options);
        ok = shader.desc && cmpbep_module_new(&shader);
    }
    ~seed_shader() { cmpbep_pool_free_all(&pool); }
};

uint32_t count_allocas(cmpbep_function *f) { return cmpbep_ptrset_count(&f->allocas); }

} // namespace

class mem2reg_random : public arena_test {};

TEST_F(mem2reg_random, every_path_keeps_its_values)
{
    const uint32_t seeds = 200 * sweep_factor();
    uint64_t compared = 0, undefined = 0, abandoned = 0, allocas_before = 0, allocas_after = 0;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        seed_shader ss(&allocator);
        ASSERT_TRUE(ss.ok);
        function_generator gen(&ss.shader, seed);
        cmpbep_function *f = gen.generate();
        ASSERT_TRUE(f) << "seed " << seed;
        ASSERT_EQ(ir_verify(f), "") << "seed " << seed;
        ASSERT_EQ(cmpbep_function_renumber(&ss.pool, f), 1);
        const std::string before_text = kir_print(&ss.shader);

        std::mt19937 prng(seed * 7919u);
        std::vector<std::vector<uint32_t>> param_sets;
        for (int i = 0; i < 3; ++i)
            param_sets.push_back({(uint32_t)prng(), (uint32_t)prng() % 16, (uint32_t)prng()});
        ir_interpreter before;
        ASSERT_TRUE(before.compile(f)) << "seed " << seed << ": " << before.error_text << "\n" << before_text;
        std::vector<std::map<std::string, ir_path_result>> expected;
        for (const auto &params : param_sets) {
            expected.push_back(ir_run_paths(&before, params));
            ASSERT_EQ(before.error_text, "") << "seed " << seed << "\n" << before_text;
        }
        allocas_before += count_allocas(f);

        cmpbep_pass_context ctx{};
        ctx.shader = &ss.shader;
        ctx.module = ss.shader.module;
        ctx.pass_counter = 1;
        ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_mem2reg), 1) << "seed " << seed;
        ASSERT_EQ(ir_verify(f), "") << "seed " << seed << "\n" << before_text;
        allocas_after += count_allocas(f);
        const std::string after_text = kir_print(&ss.shader);

        ir_interpreter after;
        ASSERT_TRUE(after.compile(f)) << "seed " << seed << ": " << after.error_text << "\n" << after_text;
        for (size_t p = 0; p < param_sets.size(); ++p) {
            const std::map<std::string, ir_path_result> got = ir_run_paths(&after, param_sets[p]);
            ASSERT_EQ(after.error_text, "") << "seed " << seed << "\n" << after_text;
            ASSERT_EQ(got.size(), expected[p].size()) << "seed " << seed;
            for (const auto &path : expected[p]) {
                const ir_path_result &want = path.second;
                if (want.abandoned || want.read_undefined) {
                    (want.abandoned ? abandoned : undefined)++;
                    continue;
                }
                auto it = got.find(path.first);
                ASSERT_TRUE(it != got.end()) << "seed " << seed << " path " << path.first;
                compared++;
                ASSERT_EQ(it->second.output, want.output)
                    << "seed " << seed << ", parameters " << p << ", branches " << path.first << "\nbefore:\n"
                    << before_text << "after:\n"
                    << after_text;
            }
        }
    }
    /* The run must test something: more paths compared than skipped for an
     * undefined read, and allocas promoted. */
    EXPECT_GT(compared, undefined);
    EXPECT_LT(allocas_after, allocas_before);
    printf("mem2reg random: %u seeds, %llu paths compared, %llu read undefined bytes, %llu too long, "
           "allocas %llu -> %llu\n",
           seeds, (unsigned long long)compared, (unsigned long long)undefined, (unsigned long long)abandoned,
           (unsigned long long)allocas_before, (unsigned long long)allocas_after);
}
