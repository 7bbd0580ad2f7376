/* Seeded random IR functions for the passes' differential tests. */
#ifndef ZUNO_CMPBE_IR_RANDOM_FUNCTION_H
#define ZUNO_CMPBE_IR_RANDOM_FUNCTION_H

#include <map>
#include <random>
#include <vector>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

/* What the functions may hold beyond the mem2reg shapes (diamonds, loops,
 * nested loops, early exits and breaks, allocas read and written whole and
 * in pieces, copies between them, to the output "out" and from the input
 * "in"). With every option off a seed gives the same function as always. */
struct ir_random_options {
    /* Loops run a counted number of times (1 to 3), so a run that follows
     * its branch conditions ends. */
    bool counted_loops = false;
    /* Loads and stores of 4, 8 and 16 bytes at neighbouring offsets of the
     * flat memory "mem"; bit, shift and compare ops, MUXes; repeated
     * expressions; unread values; conditional discards. */
    bool pass_shapes = false;
};

class ir_random_function {
public:
    ir_random_function(cmpbep_shader *shader, uint32_t seed, ir_random_options options = {})
        : s(shader), rng(seed), opt(options)
    {
    }

    cmpbep_function *generate()
    {
        const cmpbe_type params[] = {i32, i32, i32};
        f = cmpbe_build_function(s, 1, params, "random_cfg", 1, 3, params);
        if (!f)
            return nullptr;
        cmpbep_block *entry = new_block();
        entry_block = entry;
        exit_block = new_block();
        for (uint32_t i = 0; i < 3; ++i)
            param_nodes.push_back(cmpbe_build_getparam(s, entry, i32, i));
        out = cmpbe_build_symbol(s, "out", CMPBEP_AS_GLOBAL, 256, 16);
        in = cmpbe_build_symbol(s, "in", CMPBEP_AS_GLOBAL, 64, 16);
        if (opt.pass_shapes)
            mem = cmpbe_build_symbol(s, "mem", CMPBEP_AS_GLOBAL, 64, 16);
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
    ir_random_options opt;
    cmpbep_symbol *mem = nullptr; /* flat memory, read and written */
    cmpbep_block *entry_block = nullptr;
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
    cmpbep_node *global_address(cmpbep_block *b, const cmpbep_symbol *sym, uint32_t offset)
    {
        cmpbep_node *base = cmpbe_build_addr_of(s, b, gptr, const_cast<cmpbep_symbol *>(sym));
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
            if (opt.pass_shapes && pick(2)) {
                pass_shape(b);
                continue;
            }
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
    /* Flat memory: a run of neighbouring loads or stores of 4-byte values
     * (sometimes 8 or 16 bytes) from an offset that is a multiple of 4. */
    void memory_run(cmpbep_block *b, bool is_store)
    {
        static const cmpbe_type types[] = {t(2, 2, 1), t(4, 2, 1), t(2, 2, 2), t(4, 2, 4), t(2, 1, 2)};
        uint32_t at = 4 * pick(12);
        const cmpbe_type run_type = types[pick(5)]; /* mostly one type, as merging wants */
        for (uint32_t k = 0, n = 1 + pick(4); k < n; ++k) {
            const cmpbe_type type = pick(4) ? run_type : types[pick(5)];
            const uint32_t bytes = cmpbep_type_size_bytes(type);
            if (at + bytes > 64)
                return;
            cmpbep_node *address = global_address(b, mem, at);
            if (is_store) {
                failed |= !cmpbe_build_access_op(s, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, address, value(b, type));
            } else {
                cmpbep_node *n = cmpbe_build_memory_op(s, b, CMPBE_OP_LOAD, type, 1, address);
                remember(b, n);
                if (n && type == i32 && pick(2))
                    output(b, n);
            }
            at += pick(3) ? bytes : bytes + 4;
        }
    }
    /* One of the shapes the later passes work on. */
    void pass_shape(cmpbep_block *b)
    {
        static const cmpbe_op ops[] = {CMPBE_OP_ADD, CMPBE_OP_AND, CMPBE_OP_OR,   CMPBE_OP_XOR,
                                       CMPBE_OP_SHL, CMPBE_OP_LSHR, CMPBE_OP_ASHR, CMPBE_OP_SUB};
        const uint32_t r = pick(10);
        if (r < 2) {
            memory_run(b, r == 0);
        } else if (r < 4) { /* a bit or shift op, sometimes twice over the same operands */
            cmpbep_node *x = value(b, i32), *y = value(b, i32);
            const cmpbe_op op = ops[pick(8)];
            remember(b, cmpbe_build_op2(s, b, op, i32, x, y));
            if (pick(2))
                remember(b, cmpbe_build_op2(s, b, op, i32, x, y));
        } else if (r < 6) { /* a compare selecting between two values */
            cmpbep_node *c = cmpbe_build_op2_int(s, b, CMPBE_OP_ICMP, b32, pick(10), value(b, i32), value(b, i32));
            failed |= !c;
            if (c)
                remember(b, cmpbe_build_op3(s, b, CMPBE_OP_MUX, i32, value(b, i32), value(b, i32), c));
        } else if (r < 7) { /* a value nothing reads */
            cmpbe_build_op2(s, b, CMPBE_OP_MUL, i32, value(b, i32), value(b, i32));
        } else if (r < 8) {
            output(b, value(b, i32));
        } else {
            update_result(b);
        }
    }
    void discard(cmpbep_block *b)
    {
        cmpbep_node *always = cmpbep_node_new_const_bool_splat(s, b, 1, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *zero = cmpbep_node_new_const_int(s, b, 0, 1, CMPBEP_SIZE_CODE_32);
        failed |= !always || !zero || !cmpbe_build_op3(s, b, CMPBE_OP_DISCARD, CMPBEP_TYPE_VOID, always, zero, zero);
    }
    /* A while or do-while loop of 1 to 3 trips on a counter of its own
     * (breaks may leave it early); the block after it. */
    cmpbep_block *counted_loop(cmpbep_block *cur, int depth)
    {
        cmpbep_node *counter = cmpbe_build_alloca(s, entry_block, ptr, 4, 4);
        cmpbep_node *zero = cmpbep_node_new_const_int(s, cur, 0, 1, CMPBEP_SIZE_CODE_32);
        failed |= !counter || !zero || !cmpbe_build_access_op(s, cur, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, counter, zero);
        const uint32_t trips = 1 + pick(3);
        /* counter += 1, then whether it is still below the trips */
        auto step = [&](cmpbep_block *b) -> cmpbep_node * {
            cmpbep_node *old = cmpbe_build_memory_op(s, b, CMPBE_OP_LOAD, i32, 1, counter);
            cmpbep_node *one = cmpbep_node_new_const_int(s, b, 1, 1, CMPBEP_SIZE_CODE_32);
            cmpbep_node *sum = old && one ? cmpbe_build_op2(s, b, CMPBE_OP_ADD, i32, old, one) : nullptr;
            failed |= !sum || !cmpbe_build_access_op(s, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, counter, sum);
            return sum;
        };
        auto below = [&](cmpbep_block *b, cmpbep_node *v, uint32_t bound) -> cmpbep_node * {
            cmpbep_node *k = cmpbep_node_new_const_int(s, b, bound, 1, CMPBEP_SIZE_CODE_32);
            cmpbep_node *c = v && k ? cmpbe_build_op2_int(s, b, CMPBE_OP_ICMP, b32, CMPBEP_ICOND_ULT, v, k) : nullptr;
            failed |= !c;
            return c;
        };
        cmpbep_block *after = new_block(), *body = new_block();
        if (pick(2)) {
            cmpbep_block *header = new_block();
            jump(cur, header);
            straight(header);
            cmpbep_node *now = cmpbe_build_memory_op(s, header, CMPBE_OP_LOAD, i32, 1, counter);
            cmpbep_node *c = below(header, now, trips);
            failed |= !c || !cmpbe_build_set_terminator(s, header, CMPBE_TERM_KIND_JUMP, c, body, after);
            loop_exits.push_back(after);
            cmpbep_block *latch = region(body, depth + 1);
            loop_exits.pop_back();
            step(latch);
            jump(latch, header);
        } else {
            jump(cur, body);
            loop_exits.push_back(after);
            cmpbep_block *latch = region(body, depth + 1);
            loop_exits.pop_back();
            straight(latch);
            cmpbep_node *c = below(latch, step(latch), trips);
            failed |= !c || !cmpbe_build_set_terminator(s, latch, CMPBE_TERM_KIND_JUMP, c, body, after);
        }
        return after;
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
                /* Small sides: a discard, or one update of the result
                 * (values the join selects after mem2reg). */
                const uint32_t side = opt.pass_shapes ? pick(6) : 5;
                if (side == 0) {
                    discard(then);
                    jump(then, join);
                } else if (side < 3) {
                    update_result(then);
                    jump(then, join);
                } else {
                    jump(region(then, depth + 1), join);
                }
                if (other && side > 0 && side < 3) {
                    update_result(other);
                    jump(other, join);
                } else if (other) {
                    jump(region(other, depth + 1), join);
                }
                cur = join;
            } else if (r < 8 && opt.counted_loops) {
                cur = counted_loop(cur, depth);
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

/* A fresh shader per seed on the test allocator. */
struct ir_seed_shader {
    cmpbep_pool pool;
    cmpbe_options options;
    cmpbep_shader shader{};
    bool ok = false;

    explicit ir_seed_shader(cmpbep_allocator *allocator)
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
    ~ir_seed_shader() { cmpbep_pool_free_all(&pool); }
};

#endif
