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

namespace {

/* ---- Reference interpreter ---------------------------------------------------------------------------------------- */

/* A value: up to 16 bytes with a defined bit per byte. Pointers name a
 * memory object and keep their byte offset in bytes 0-3. UNDEF is a value
 * with no defined byte; SWIZZLE, VECTOR_COMBINE, BITCAST and PHI carry the
 * bits byte for byte (a promoted partial store combines new lanes with an
 * undefined rest), arithmetic on any undefined byte is wholly undefined. A
 * path whose original run loads a byte that no store wrote is not compared;
 * on every other path the promoted run must produce only defined bytes. */
struct ival {
    uint8_t bytes[16] = {};
    uint32_t defined = 0; /* bit i: byte i holds a defined value */
    int32_t object = -1;  /* pointers: the memory object */
};

struct iop {
    const cmpbep_node *node;
    std::vector<int> operands;
};

struct iphi {
    int node;
    std::vector<std::pair<int, int>> inputs; /* predecessor block, value */
};

struct iblock {
    std::vector<iphi> phis;
    std::vector<int> body;
    uint32_t kind = 0;
    int next = -1, taken = -1, not_taken = -1;
    std::vector<int> results; /* EXIT: the returned values */
};

/* One run: the bytes it wrote to the global output and what it returned,
 * each byte as two hex digits or "??" when undefined. */
struct path_result {
    bool read_undefined = false; /* a load read a byte no store wrote */
    bool abandoned = false;      /* too many branches or blocks */
    std::string output;
};

class interpreter {
public:
    /* Takes the function apart into blocks of node indices; false with the
     * reason in `error` when it holds something the interpreter cannot run. */
    bool compile(cmpbep_function *f)
    {
        std::map<const cmpbep_block *, int> block_index;
        std::vector<cmpbep_block *> blocks;
        cmpbep_block_iter it;
        cmpbep_block_iter_begin(f, &it);
        while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
            block_index[b] = (int)blocks.size();
            blocks.push_back(b);
        }
        for (cmpbep_block *b : blocks)
            for (cmpbep_node *n = b->head; n; n = n->next) {
                node_index[n] = (int)nodes.size();
                nodes.push_back({n, {}});
                if (n->op == CMPBE_OP_ALLOCA) {
                    object_of[n] = (int)objects.size();
                    objects.push_back({(uint32_t)n->attrs.alloca_.size, object_kind::alloca});
                } else if (n->op == CMPBE_OP_ADDR_OF && !symbol_object.count(n->attrs.symbol)) {
                    const cmpbep_symbol *sym = static_cast<const cmpbep_symbol *>(n->attrs.symbol);
                    symbol_object[n->attrs.symbol] = (int)objects.size();
                    objects.push_back(
                        {(uint32_t)sym->size, strcmp(sym->name, "in") == 0 ? object_kind::input : object_kind::output});
                }
            }
        entry = block_index[f->cfg->entry];
        code.resize(blocks.size());
        for (size_t bi = 0; bi < blocks.size(); ++bi) {
            cmpbep_block *b = blocks[bi];
            iblock &ib = code[bi];
            for (cmpbep_node *n = b->head; n; n = n->next) {
                const int ni = node_index[n];
                if (n->op == CMPBE_OP_PHI) {
                    iphi phi{ni, {}};
                    for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to) {
                        cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
                        if (ne->form != CMPBEP_EDGE_PHI_INPUT || !ne->pred)
                            return fail("a PHI input without a predecessor edge");
                        const int value = index_of(cmpbep_edge_from(e));
                        if (value < 0)
                            return false;
                        phi.inputs.push_back({block_index[cmpbep_cf_edge_from(&ne->pred->hdr)], value});
                    }
                    ib.phis.push_back(phi);
                    continue;
                }
                const uint32_t count = cmpbep_node_operand_count(n);
                for (uint32_t i = 0; i < count; ++i) {
                    const int value = index_of(cmpbep_node_get_operand(n, i));
                    if (value < 0)
                        return false;
                    nodes[ni].operands.push_back(value);
                }
                ib.body.push_back(ni);
            }
            ib.kind = b->term_kind;
            if (b->term_kind == CMPBE_TERM_KIND_EXIT) {
                if (const cmpbep_node *ret = cmpbep_block_terminator_value(b))
                    for (int v : nodes[index_of(ret)].operands)
                        ib.results.push_back(v);
                continue;
            }
            if (b->term_kind != CMPBE_TERM_KIND_JUMP)
                return fail("a terminator other than JUMP or EXIT");
            for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from) {
                const int target = block_index[cmpbep_cf_edge_to(e)];
                if (!cmpbep_block_terminator_value(b))
                    ib.next = target;
                else if (reinterpret_cast<cmpbep_cf_edge *>(e)->attribute)
                    ib.taken = target;
                else
                    ib.not_taken = target;
            }
        }
        return true;
    }

    /* Runs the path that `decisions` chooses at the conditional branches
     * (1: the taken edge), extending it with not-taken choices. */
    path_result run(const std::vector<uint32_t> &params, std::vector<uint8_t> *decisions, size_t max_decisions)
    {
        path_result r;
        values.assign(nodes.size(), ival());
        memory.assign(objects.size(), std::vector<mem_byte>());
        for (size_t o = 0; o < objects.size(); ++o) {
            memory[o].assign(objects[o].size, mem_byte());
            if (objects[o].kind == object_kind::input)
                for (uint32_t i = 0; i < objects[o].size; ++i)
                    memory[o][i] = {(uint8_t)(i * 37 + 11), 1};
        }
        trace_end = ~0u;
        size_t decided = 0;
        int previous = -1;
        for (int b = entry, steps = 0;; ++steps) {
            if (steps > 256) {
                r.abandoned = true;
                return r;
            }
            const iblock &ib = code[b];
            std::vector<std::pair<int, ival>> incoming; /* PHIs read their inputs together */
            for (const iphi &phi : ib.phis) {
                ival v;
                bool found = false;
                for (const auto &in : phi.inputs)
                    if (in.first == previous) {
                        v = values[in.second];
                        found = true;
                    }
                if (!found)
                    return error(r, "a PHI without an input from the block before");
                incoming.push_back({phi.node, v});
            }
            for (auto &in : incoming)
                values[in.first] = in.second;
            for (int n : ib.body)
                if (!step(n, params, &r))
                    return r;
            if (ib.kind == CMPBE_TERM_KIND_EXIT) {
                r.output += " R";
                for (int v : ib.results)
                    r.output += hex(values[v], cmpbep_type_size_bytes(nodes[v].node->type));
                return r;
            }
            previous = b;
            if (ib.next >= 0) {
                b = ib.next;
                continue;
            }
            if (decided == decisions->size()) {
                if (decided == max_decisions) {
                    r.abandoned = true;
                    return r;
                }
                decisions->push_back(0);
            }
            b = (*decisions)[decided++] ? ib.taken : ib.not_taken;
            if (b < 0)
                return error(r, "a conditional branch without both edges");
        }
    }

    std::string error_text;

private:
    std::vector<iop> nodes;
    std::vector<iblock> code;
    std::map<const cmpbep_node *, int> node_index;
    enum class object_kind { alloca, input, output };
    struct object {
        uint32_t size;
        object_kind kind;
    };
    struct mem_byte {
        uint8_t value, defined;
    };
    std::map<const cmpbep_node *, int> object_of;
    std::map<const void *, int> symbol_object;
    std::vector<object> objects;
    int entry = 0;
    std::vector<ival> values;
    std::vector<std::vector<mem_byte>> memory;
    uint32_t trace_end = ~0u; /* the byte after the output's last write */

    bool fail(const std::string &why)
    {
        error_text = why;
        return false;
    }
    bool stop(path_result *r, const std::string &why)
    {
        error_text = why;
        r->abandoned = true;
        return false;
    }
    path_result &error(path_result &r, const std::string &why)
    {
        error_text = why;
        r.abandoned = true;
        return r;
    }
    int index_of(const cmpbep_node *n)
    {
        auto it = node_index.find(n);
        if (it == node_index.end()) {
            fail(std::string("an operand outside every block: ") + cmpbep_op_token(n->op));
            return -1;
        }
        return it->second;
    }
    static std::string hex(const ival &v, uint32_t size)
    {
        std::string s;
        char digits[3];
        for (uint32_t i = 0; i < size && i < 16; ++i) {
            snprintf(digits, sizeof(digits), "%02x", v.bytes[i]);
            s += (v.defined >> i & 1) ? digits : "??";
        }
        return s + " ";
    }
    static uint32_t full(uint32_t size) { return size >= 32 ? ~0u : (1u << size) - 1; }
    static uint64_t lane(const ival &v, uint32_t i, uint32_t width)
    {
        uint64_t x = 0;
        memcpy(&x, v.bytes + i * width, width);
        return x;
    }
    static void set_lane(ival *v, uint32_t i, uint32_t width, uint64_t x) { memcpy(v->bytes + i * width, &x, width); }
    static int64_t sign_extend(uint64_t x, uint32_t width)
    {
        const uint32_t shift = 64 - 8 * width;
        return (int64_t)(x << shift) >> shift;
    }

    /* Reads `bytes` bytes at the address into `data`, or writes them from
     * it; writes to the output are traced byte by byte, runs of
     * consecutive bytes as one record, so a copy and the pieces it becomes
     * read the same. */
    bool access(const ival &address, uint32_t bytes, ival *data, bool write, path_result *r)
    {
        if (address.object < 0 || (address.defined & 15) != 15)
            return stop(r, "a memory access without an address");
        const object &o = objects[(size_t)address.object];
        const uint32_t offset = (uint32_t)lane(address, 0, 4);
        if ((uint64_t)offset + bytes > o.size)
            return stop(r, "an access outside its object");
        if (write ? o.kind == object_kind::input : o.kind == object_kind::output)
            return stop(r, write ? "a write to the input" : "a read from the output");
        std::vector<mem_byte> &m = memory[(size_t)address.object];
        for (uint32_t i = 0; i < bytes; ++i) {
            if (!write) {
                data->bytes[i] = m[offset + i].value;
                data->defined |= (uint32_t)m[offset + i].defined << i;
                continue;
            }
            m[offset + i] = {data->bytes[i], (uint8_t)(data->defined >> i & 1)};
            if (o.kind != object_kind::output)
                continue;
            if (offset + i != trace_end)
                r->output += " W" + std::to_string(offset + i) + ":";
            char digits[3];
            snprintf(digits, sizeof(digits), "%02x", data->bytes[i]);
            r->output += (data->defined >> i & 1) ? digits : "??";
            trace_end = offset + i + 1;
        }
        return true;
    }

    bool step(int index, const std::vector<uint32_t> &params, path_result *r)
    {
        const cmpbep_node *n = nodes[index].node;
        const std::vector<int> &ops = nodes[index].operands;
        auto operand = [&](size_t i) -> const ival & { return values[ops[i]]; };
        const uint32_t size = cmpbep_type_size_bytes(n->type);
        const uint32_t width = cmpbep_size_code_bytes(cmpbep_type_element_size_code(n->type));
        const uint32_t lanes = cmpbep_type_vector_size(n->type);
        if (size > 16 && n->op != CMPBE_OP_RET)
            return stop(r, "a value wider than 16 bytes");
        ival v;
        switch (n->op) {
        case CMPBE_OP_CONSTANT: {
            const uint64_t have = n->attrs.constant.bytes;
            memcpy(v.bytes, n->attrs.constant.lanes, have < size ? (size_t)have : size);
            v.defined = full(size);
            break;
        }
        case CMPBE_OP_UNDEF:
            break;
        case CMPBE_OP_GETPARAM:
            memcpy(v.bytes, &params.at((size_t)n->attrs.value), 4);
            v.defined = full(4);
            break;
        case CMPBE_OP_ALLOCA:
            v.object = object_of[n];
            v.defined = full(4);
            break;
        case CMPBE_OP_ADDR_OF:
            v.object = symbol_object[n->attrs.symbol];
            v.defined = full(4);
            break;
        case CMPBE_OP_BITCAST:
            if (cmpbep_type_size_bytes(nodes[ops[0]].node->type) != size)
                return stop(r, "a BITCAST between sizes");
            v = operand(0);
            v.defined &= full(size);
            break;
        case CMPBE_OP_SWIZZLE: {
            const cmpbep_node *src = nodes[ops[0]].node;
            if (cmpbep_size_code_bytes(cmpbep_type_element_size_code(src->type)) != width)
                return stop(r, "a SWIZZLE between element sizes");
            for (uint32_t i = 0; i < lanes; ++i) {
                const uint8_t sel = n->attrs.swizzle.lanes[i];
                if (sel == 0xff)
                    continue;
                if (sel >= cmpbep_type_vector_size(src->type))
                    return stop(r, "a SWIZZLE lane past its source");
                set_lane(&v, i, width, lane(operand(0), sel, width));
                v.defined |= (operand(0).defined >> (sel * width) & full(width)) << (i * width);
            }
            break;
        }
        case CMPBE_OP_VECTOR_COMBINE:
            for (uint32_t i = 0; i < lanes; ++i) {
                const int8_t which = n->attrs.combine[i];
                if (which < 0)
                    continue;
                if ((size_t)which >= ops.size())
                    return stop(r, "a VECTOR_COMBINE lane from a missing operand");
                set_lane(&v, i, width, lane(operand((size_t)which), i, width));
                v.defined |= operand((size_t)which).defined & full(width) << (i * width);
            }
            break;
        case CMPBE_OP_ADD:
        case CMPBE_OP_SUB:
        case CMPBE_OP_MUL:
        case CMPBE_OP_XOR:
        case CMPBE_OP_ICMP: {
            const ival &a = operand(0), &b = operand(1);
            const uint32_t in_size = cmpbep_type_size_bytes(nodes[ops[0]].node->type);
            const bool defined = (a.defined & full(in_size)) == full(in_size) &&
                                 (b.defined & full(cmpbep_type_size_bytes(nodes[ops[1]].node->type))) ==
                                     full(cmpbep_type_size_bytes(nodes[ops[1]].node->type));
            if (a.object >= 0 || b.object >= 0) { /* address + constant offset */
                if (n->op != CMPBE_OP_ADD || (a.object >= 0) == (b.object >= 0))
                    return stop(r, "pointer arithmetic other than an offset");
                const ival &p = a.object >= 0 ? a : b, &o = a.object >= 0 ? b : a;
                const uint32_t offset = (uint32_t)lane(p, 0, 4) + (uint32_t)lane(o, 0, 4);
                v.object = p.object;
                set_lane(&v, 0, 4, offset);
                v.defined = defined ? full(4) : 0;
                break;
            }
            const uint32_t in_width = cmpbep_size_code_bytes(cmpbep_type_element_size_code(nodes[ops[0]].node->type));
            for (uint32_t i = 0; i < lanes; ++i) {
                const uint64_t x = lane(a, i, in_width), y = lane(b, i, in_width);
                uint64_t z = 0;
                switch (n->op) {
                case CMPBE_OP_ADD: z = x + y; break;
                case CMPBE_OP_SUB: z = x - y; break;
                case CMPBE_OP_MUL: z = x * y; break;
                case CMPBE_OP_XOR: z = x ^ y; break;
                default: {
                    const int64_t sx = sign_extend(x, in_width), sy = sign_extend(y, in_width);
                    const bool holds = n->attrs.value == 0 ? x == y : n->attrs.value == 1 ? x != y : sx < sy;
                    z = holds ? ~0ull : 0;
                }
                }
                set_lane(&v, i, width, z);
            }
            v.defined = defined ? full(size) : 0;
            break;
        }
        case CMPBE_OP_LOAD:
        case CMPBE_OP_STORE:
        case CMPBE_OP_MEMCPY: {
            /* LOAD reads from operand 0; STORE writes operand 1 there;
             * MEMCPY copies operand 2's count of bytes from operand 1. */
            const bool is_load = n->op == CMPBE_OP_LOAD, is_copy = n->op == CMPBE_OP_MEMCPY;
            uint32_t bytes = is_load ? size : cmpbep_type_size_bytes(nodes[ops[1]].node->type);
            if (is_copy) {
                if ((operand(2).defined & 0xff) != 0xff || lane(operand(2), 0, 8) > 16)
                    return stop(r, "a MEMCPY without a small constant count");
                bytes = (uint32_t)lane(operand(2), 0, 8);
            }
            ival data;
            if (!is_load && !is_copy)
                data = operand(1);
            else if (!access(operand(is_copy ? 1 : 0), bytes, &data, false, r))
                return false;
            if (is_load)
                v = data;
            else if (!access(operand(0), bytes, &data, true, r))
                return false;
            /* A load, or a copy to the output, of a byte no store wrote. */
            if ((is_load || (is_copy && objects[(size_t)operand(0).object].kind == object_kind::output)) &&
                data.defined != full(bytes))
                r->read_undefined = true;
            break;
        }
        case CMPBE_OP_RET:
            break;
        default:
            return stop(r, std::string("an op the interpreter does not model: ") + cmpbep_op_token(n->op));
        }
        values[(size_t)index] = v;
        return true;
    }
};

/* Every path of the function, by its branch decisions ("0110..."). */
std::map<std::string, path_result> run_paths(interpreter *in, const std::vector<uint32_t> &params)
{
    std::map<std::string, path_result> paths;
    const size_t max_decisions = 10, max_paths = 1024;
    std::vector<uint8_t> decisions;
    for (size_t count = 0; count < max_paths; ++count) {
        path_result r = in->run(params, &decisions, max_decisions);
        std::string key;
        for (uint8_t d : decisions)
            key += d ? '1' : '0';
        paths[key] = r;
        while (!decisions.empty() && decisions.back())
            decisions.pop_back();
        if (decisions.empty())
            break;
        decisions.back() = 1;
    }
    return paths;
}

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
        interpreter before;
        ASSERT_TRUE(before.compile(f)) << "seed " << seed << ": " << before.error_text << "\n" << before_text;
        std::vector<std::map<std::string, path_result>> expected;
        for (const auto &params : param_sets) {
            expected.push_back(run_paths(&before, params));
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

        interpreter after;
        ASSERT_TRUE(after.compile(f)) << "seed " << seed << ": " << after.error_text << "\n" << after_text;
        for (size_t p = 0; p < param_sets.size(); ++p) {
            const std::map<std::string, path_result> got = run_paths(&after, param_sets[p]);
            ASSERT_EQ(after.error_text, "") << "seed " << seed << "\n" << after_text;
            ASSERT_EQ(got.size(), expected[p].size()) << "seed " << seed;
            for (const auto &path : expected[p]) {
                const path_result &want = path.second;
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
