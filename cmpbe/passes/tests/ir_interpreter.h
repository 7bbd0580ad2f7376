/* A reference interpreter of IR functions for the passes' differential
 * tests: a pass must leave every run of a function with the same effects.
 *
 * A value is up to 16 bytes with a defined bit per byte. Pointers name a
 * memory object and keep their byte offset in bytes 0-3. UNDEF is a value
 * with no defined byte; SWIZZLE, VECTOR_COMBINE, BITCAST, MUX and PHI carry
 * the bits byte for byte, other arithmetic on any undefined byte is wholly
 * undefined.
 *
 * Memory objects: each ALLOCA; the global symbol "in" and every uniform
 * buffer (read only, filled with a pattern; LD_UNIFORM reads at its byte
 * offset); "out" (write only, its writes traced in order); every
 * other global symbol is flat memory, filled with a pattern, read and
 * written, its final bytes reported when the run ends.
 *
 * Conditional branches either follow the path the caller chooses
 * (`run` with a decision list: every path of a function) or follow their
 * condition (`run` without one). A DISCARD or KILL whose condition holds
 * ends the run there. The interpreter refuses, with the reason in
 * `error_text`, any op it does not model: a test learns of it rather than
 * skipping. */
#ifndef ZUNO_CMPBE_IR_INTERPRETER_H
#define ZUNO_CMPBE_IR_INTERPRETER_H

#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmpbe/fold/zuno_cmpbe_fold.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"

struct ir_value {
    uint8_t bytes[16] = {};
    uint32_t defined = 0; /* bit i: byte i holds a defined value */
    int32_t object = -1;  /* pointers: the memory object */
};

/* One run: what it wrote to the output in order, what it returned, and the
 * final bytes of flat memory, each byte as two hex digits or "??" when
 * undefined. */
struct ir_path_result {
    bool read_undefined = false; /* a load read a byte no store wrote, or a branch an undefined condition */
    bool abandoned = false;      /* too many branches or blocks, or a fault */
    bool discarded = false;
    std::string output;          /* " W<offset>:<bytes>" per run of output writes, then " R<values>" */
    std::string memory;          /* flat memory at the end: " M<object>:<bytes>" */
};

/* Whether `got` has every byte `want` defines ("??" in `want` matches
 * anything) and the same shape. */
inline bool ir_results_match(const std::string &want, const std::string &got)
{
    if (want.size() != got.size())
        return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != '?' && want[i] != got[i])
            return false;
    return true;
}

class ir_interpreter {
public:
    size_t max_steps = 256; /* blocks entered per run */

    /* Takes the function apart into blocks of node indices; false with the
     * reason in `error_text` when it holds something the interpreter cannot
     * run. */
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
        /* Flat memory is reported whole even where no code is left that
         * names it. */
        if (f->module)
            for (uint32_t k = 0; k < CMPBEP_SYMBOL_LISTS; ++k)
                for (cmpbep_symbol_cell *c = f->module->symbols[k]; c; c = c->next)
                    if (c->symbol->kind == CMPBEP_AS_GLOBAL && strcmp(c->symbol->name, "in") != 0 &&
                        strcmp(c->symbol->name, "out") != 0 && !symbol_object.count(c->symbol)) {
                        symbol_object[c->symbol] = (int)objects.size();
                        objects.push_back({(uint32_t)c->symbol->size, object_kind::memory, c->symbol->name});
                    }
        for (cmpbep_block *b : blocks)
            for (cmpbep_node *n = b->head; n; n = n->next) {
                node_index[n] = (int)nodes.size();
                nodes.push_back({n, {}});
                if (n->op == CMPBE_OP_ALLOCA) {
                    object_of[n] = (int)objects.size();
                    objects.push_back({(uint32_t)n->attrs.alloca_.size, object_kind::alloca, ""});
                } else if ((n->op == CMPBE_OP_ADDR_OF || n->op == CMPBE_OP_BUFFER_OF) &&
                           !symbol_object.count(n->attrs.symbol)) {
                    const cmpbep_symbol *sym = static_cast<const cmpbep_symbol *>(n->attrs.symbol);
                    symbol_object[n->attrs.symbol] = (int)objects.size();
                    const object_kind kind = strcmp(sym->name, "in") == 0 || sym->kind == CMPBEP_AS_UNIFORM
                                                 ? object_kind::input
                                             : strcmp(sym->name, "out") == 0 ? object_kind::output
                                                                             : object_kind::memory;
                    objects.push_back({(uint32_t)sym->size, kind, sym->name});
                }
            }
        entry = block_index[f->cfg->entry];
        code.resize(blocks.size());
        for (size_t bi = 0; bi < blocks.size(); ++bi) {
            cmpbep_block *b = blocks[bi];
            block &ib = code[bi];
            for (cmpbep_node *n = b->head; n; n = n->next) {
                const int ni = node_index[n];
                if (n->op == CMPBE_OP_PHI) {
                    phi p{ni, {}};
                    for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to) {
                        cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
                        if (ne->form != CMPBEP_EDGE_PHI_INPUT || !ne->pred)
                            return fail("a PHI input without a predecessor edge");
                        const int value = index_of(cmpbep_edge_from(e));
                        if (value < 0)
                            return false;
                        p.inputs.push_back({block_index[cmpbep_cf_edge_from(&ne->pred->hdr)], value});
                    }
                    ib.phis.push_back(p);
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
            if (const cmpbep_node *c = cmpbep_block_terminator_value(b))
                if ((ib.condition = index_of(c)) < 0)
                    return false;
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
     * (1: the taken edge), extending it with not-taken choices; without
     * `decisions` each branch follows its condition. */
    ir_path_result run(const std::vector<uint32_t> &params, std::vector<uint8_t> *decisions = nullptr,
                       size_t max_decisions = 0)
    {
        ir_path_result r;
        values.assign(nodes.size(), ir_value());
        memory.assign(objects.size(), std::vector<mem_byte>());
        for (size_t o = 0; o < objects.size(); ++o) {
            memory[o].assign(objects[o].size, mem_byte());
            if (objects[o].kind == object_kind::input || objects[o].kind == object_kind::memory)
                for (uint32_t i = 0; i < objects[o].size; ++i)
                    memory[o][i] = {(uint8_t)(i * 37 + 11), 1};
        }
        trace_end = ~0u;
        size_t decided = 0;
        int previous = -1;
        for (int b = entry, steps = 0;; ++steps) {
            if ((size_t)steps > max_steps) {
                r.abandoned = true;
                return r;
            }
            const block &ib = code[b];
            std::vector<std::pair<int, ir_value>> incoming; /* PHIs read their inputs together */
            for (const phi &p : ib.phis) {
                ir_value v;
                bool found = false;
                for (const auto &in : p.inputs)
                    if (in.first == previous) {
                        v = values[in.second];
                        found = true;
                    }
                if (!found)
                    return error(r, "a PHI without an input from the block before");
                incoming.push_back({p.node, v});
            }
            for (auto &in : incoming)
                values[in.first] = in.second;
            for (int n : ib.body) {
                if (!step(n, params, &r))
                    return r;
                if (r.discarded) {
                    r.output += " D";
                    finish_memory(&r);
                    return r;
                }
            }
            if (ib.kind == CMPBE_TERM_KIND_EXIT) {
                r.output += " R";
                for (int v : ib.results)
                    r.output += hex(values[v], cmpbep_type_size_bytes(nodes[v].node->type));
                finish_memory(&r);
                return r;
            }
            previous = b;
            if (ib.next >= 0) {
                b = ib.next;
                continue;
            }
            bool take;
            if (!decisions) {
                const ir_value &c = values[ib.condition];
                if (!(c.defined & 1)) {
                    r.read_undefined = r.abandoned = true;
                    return r;
                }
                take = c.bytes[0] != 0;
            } else {
                if (decided == decisions->size()) {
                    if (decided == max_decisions) {
                        r.abandoned = true;
                        return r;
                    }
                    decisions->push_back(0);
                }
                take = (*decisions)[decided++] != 0;
            }
            b = take ? ib.taken : ib.not_taken;
            if (b < 0)
                return error(r, "a conditional branch without both edges");
        }
    }

    std::string error_text;
    /* Ops the interpreter does not model, when the test models them: the
     * node and its operands' values; true with the result in the value,
     * false to refuse the op. */
    std::function<bool(const cmpbep_node *, const std::vector<const ir_value *> &, ir_value *)> extra_op;

private:
    struct op_record {
        const cmpbep_node *node;
        std::vector<int> operands;
    };
    struct phi {
        int node;
        std::vector<std::pair<int, int>> inputs; /* predecessor block, value */
    };
    struct block {
        std::vector<phi> phis;
        std::vector<int> body;
        uint32_t kind = 0;
        int condition = -1;
        int next = -1, taken = -1, not_taken = -1;
        std::vector<int> results; /* EXIT: the returned values */
    };
    enum class object_kind { alloca, input, output, memory };
    struct object {
        uint32_t size;
        object_kind kind;
        std::string name;
    };
    struct mem_byte {
        uint8_t value, defined;
    };

    std::vector<op_record> nodes;
    std::vector<block> code;
    std::map<const cmpbep_node *, int> node_index;
    std::map<const cmpbep_node *, int> object_of;
    std::map<const void *, int> symbol_object;
    std::vector<object> objects;
    int entry = 0;
    std::vector<ir_value> values;
    std::vector<std::vector<mem_byte>> memory;
    uint32_t trace_end = ~0u; /* the byte after the output's last write */

    bool fail(const std::string &why)
    {
        error_text = why;
        return false;
    }
    bool stop(ir_path_result *r, const std::string &why)
    {
        error_text = why;
        r->abandoned = true;
        return false;
    }
    ir_path_result &error(ir_path_result &r, const std::string &why)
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
    static std::string hex(const ir_value &v, uint32_t size)
    {
        std::string s;
        char digits[3];
        for (uint32_t i = 0; i < size && i < 16; ++i) {
            snprintf(digits, sizeof(digits), "%02x", v.bytes[i]);
            s += (v.defined >> i & 1) ? digits : "??";
        }
        return s + " ";
    }
    void finish_memory(ir_path_result *r) const
    {
        char digits[3];
        for (size_t o = 0; o < objects.size(); ++o) {
            if (objects[o].kind != object_kind::memory)
                continue;
            r->memory += " M" + objects[o].name + ":";
            for (const mem_byte &m : memory[o]) {
                snprintf(digits, sizeof(digits), "%02x", m.value);
                r->memory += m.defined ? digits : "??";
            }
        }
    }
    static uint32_t full(uint32_t size) { return size >= 32 ? ~0u : (1u << size) - 1; }
    static uint64_t lane(const ir_value &v, uint32_t i, uint32_t width)
    {
        uint64_t x = 0;
        memcpy(&x, v.bytes + i * width, width);
        return x;
    }
    static void set_lane(ir_value *v, uint32_t i, uint32_t width, uint64_t x) { memcpy(v->bytes + i * width, &x, width); }
    static int64_t sign_extend(uint64_t x, uint32_t width)
    {
        const uint32_t shift = 64 - 8 * width;
        return (int64_t)(x << shift) >> shift;
    }
    static bool icmp(uint32_t cond, uint64_t x, uint64_t y, uint32_t width)
    {
        const int64_t sx = sign_extend(x, width), sy = sign_extend(y, width);
        switch (cond) {
        case CMPBEP_ICOND_EQ: return x == y;
        case CMPBEP_ICOND_NE: return x != y;
        case CMPBEP_ICOND_SGE: return sx >= sy;
        case CMPBEP_ICOND_SGT: return sx > sy;
        case CMPBEP_ICOND_SLE: return sx <= sy;
        case CMPBEP_ICOND_SLT: return sx < sy;
        case CMPBEP_ICOND_UGE: return x >= y;
        case CMPBEP_ICOND_UGT: return x > y;
        case CMPBEP_ICOND_ULE: return x <= y;
        default: return x < y;
        }
    }
    uint32_t size_of(int value) const { return cmpbep_type_size_bytes(nodes[(size_t)value].node->type); }
    uint32_t width_of(int value) const
    {
        return cmpbep_size_code_bytes(cmpbep_type_element_size_code(nodes[(size_t)value].node->type));
    }
    bool wholly_defined(int value) const
    {
        const uint32_t size = size_of(value);
        return (values[(size_t)value].defined & full(size)) == full(size);
    }

    /* Reads `bytes` bytes at the address into `data`, or writes them from
     * it; writes to the output are traced byte by byte, runs of
     * consecutive bytes as one record, so a copy and the pieces it becomes
     * read the same. */
    bool access(const ir_value &address, uint32_t bytes, ir_value *data, bool write, ir_path_result *r)
    {
        if (address.object < 0 || (address.defined & 15) != 15)
            return stop(r, "a memory access without an address");
        const object &o = objects[(size_t)address.object];
        const uint32_t offset = (uint32_t)lane(address, 0, 4);
        if ((uint64_t)offset + bytes > o.size || bytes > 16)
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

    /* Lane-wise integer ops of two operands of the result's lane count. */
    bool binary(const cmpbep_node *n, const std::vector<int> &ops, ir_value *v, ir_path_result *r)
    {
        const ir_value &a = values[(size_t)ops[0]], &b = values[(size_t)ops[1]];
        const uint32_t size = cmpbep_type_size_bytes(n->type);
        const uint32_t width = cmpbep_size_code_bytes(cmpbep_type_element_size_code(n->type));
        const uint32_t lanes = cmpbep_type_vector_size(n->type);
        const bool defined = wholly_defined(ops[0]) && wholly_defined(ops[1]);
        if (a.object >= 0 || b.object >= 0) { /* address + offset */
            if (n->op != CMPBE_OP_ADD || (a.object >= 0) == (b.object >= 0))
                return stop(r, "pointer arithmetic other than an offset");
            const ir_value &p = a.object >= 0 ? a : b, &o = a.object >= 0 ? b : a;
            const uint32_t offset = (uint32_t)lane(p, 0, 4) + (uint32_t)lane(o, 0, 4);
            v->object = p.object;
            set_lane(v, 0, 4, offset);
            v->defined = defined ? full(4) : 0;
            return true;
        }
        const uint32_t in_width = width_of(ops[0]);
        if (cmpbep_type_vector_size(nodes[(size_t)ops[0]].node->type) != lanes)
            return stop(r, std::string("operands of another lane count: ") + cmpbep_op_token(n->op));
        for (uint32_t i = 0; i < lanes; ++i) {
            const uint64_t x = lane(a, i, in_width), y = lane(b, i, in_width);
            const uint32_t bits = 8 * in_width, shift = (uint32_t)(y % bits);
            uint64_t z = 0;
            switch (n->op) {
            case CMPBE_OP_ADD: z = x + y; break;
            case CMPBE_OP_SUB: z = x - y; break;
            case CMPBE_OP_MUL: z = x * y; break;
            case CMPBE_OP_XOR: z = x ^ y; break;
            case CMPBE_OP_AND: z = x & y; break;
            case CMPBE_OP_OR: z = x | y; break;
            case CMPBE_OP_SHL: z = x << shift; break;
            case CMPBE_OP_LSHR: z = x >> shift; break;
            case CMPBE_OP_ASHR: z = (uint64_t)(sign_extend(x, in_width) >> shift); break;
            case CMPBE_OP_ICMP: z = icmp(n->attrs.value, x, y, in_width) ? ~0ull : 0; break;
            default: /* BCMP */ z = (n->attrs.value == 0) == (x == y) ? ~0ull : 0;
            }
            set_lane(v, i, width, z);
        }
        v->defined = defined ? full(size) : 0;
        return true;
    }

    bool step(int index, const std::vector<uint32_t> &params, ir_path_result *r)
    {
        const cmpbep_node *n = nodes[index].node;
        const std::vector<int> &ops = nodes[index].operands;
        auto operand = [&](size_t i) -> const ir_value & { return values[(size_t)ops[i]]; };
        const uint32_t size = cmpbep_type_size_bytes(n->type);
        const uint32_t width = cmpbep_size_code_bytes(cmpbep_type_element_size_code(n->type));
        const uint32_t lanes = cmpbep_type_vector_size(n->type);
        if (size > 16 && n->op != CMPBE_OP_RET)
            return stop(r, "a value wider than 16 bytes");
        ir_value v;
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
        case CMPBE_OP_BUFFER_OF:
            v.object = symbol_object[n->attrs.symbol];
            v.defined = full(4);
            break;
        case CMPBE_OP_BITCAST:
            if (size_of(ops[0]) != size)
                return stop(r, "a BITCAST between sizes");
            v = operand(0);
            v.defined &= full(size);
            break;
        case CMPBE_OP_SWIZZLE: {
            const cmpbep_node *src = nodes[(size_t)ops[0]].node;
            if (width_of(ops[0]) != width)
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
                if (width_of(ops[(size_t)which]) != width)
                    return stop(r, "a VECTOR_COMBINE between element sizes");
                set_lane(&v, i, width, lane(operand((size_t)which), i, width));
                v.defined |= operand((size_t)which).defined & full(width) << (i * width);
            }
            break;
        case CMPBE_OP_ADD:
        case CMPBE_OP_SUB:
        case CMPBE_OP_MUL:
        case CMPBE_OP_XOR:
        case CMPBE_OP_AND:
        case CMPBE_OP_OR:
        case CMPBE_OP_SHL:
        case CMPBE_OP_LSHR:
        case CMPBE_OP_ASHR:
        case CMPBE_OP_ICMP:
        case CMPBE_OP_BCMP:
            if (!binary(n, ops, &v, r))
                return false;
            break;
        case CMPBE_OP_NOT:
            for (uint32_t i = 0; i < size; ++i)
                v.bytes[i] = (uint8_t)~operand(0).bytes[i];
            v.defined = wholly_defined(ops[0]) ? full(size) : 0;
            break;
        case CMPBE_OP_MUX: {
            /* (a & m) | (b & ~m), byte for byte: a byte is defined when
             * the mask's is and every bit it takes is. */
            const ir_value &a = operand(0), &b = operand(1), &m = operand(2);
            if (size_of(ops[2]) != size)
                return stop(r, "a MUX whose mask has another size");
            for (uint32_t i = 0; i < size; ++i) {
                const uint8_t mask = m.bytes[i];
                v.bytes[i] = (uint8_t)((a.bytes[i] & mask) | (b.bytes[i] & ~mask));
                const bool need_a = mask != 0, need_b = mask != 0xff;
                if ((m.defined >> i & 1) && (!need_a || (a.defined >> i & 1)) && (!need_b || (b.defined >> i & 1)))
                    v.defined |= 1u << i;
            }
            break;
        }
        case CMPBE_OP_BEXT: /* booleans: lanes of all ones or zeros */
        case CMPBE_OP_BTRUNC:
        case CMPBE_OP_SEXT:
        case CMPBE_OP_ZEXT: {
            const uint32_t in_width = width_of(ops[0]);
            for (uint32_t i = 0; i < lanes; ++i) {
                const uint64_t x = lane(operand(0), i, in_width);
                set_lane(&v, i, width, n->op == CMPBE_OP_ZEXT ? x : (uint64_t)sign_extend(x, in_width));
            }
            v.defined = wholly_defined(ops[0]) ? full(size) : 0;
            break;
        }
        case CMPBE_OP_DISCARD:
        case CMPBE_OP_KILL:
            if (ops.empty() || !(operand(0).defined & 1))
                return stop(r, "a discard without a defined condition");
            r->discarded = operand(0).bytes[0] != 0;
            break;
        case CMPBE_OP_LOAD:
        case CMPBE_OP_STORE:
        case CMPBE_OP_MEMCPY: {
            /* LOAD reads from operand 0; STORE writes operand 1 there;
             * MEMCPY copies operand 2's count of bytes from operand 1. */
            const bool is_load = n->op == CMPBE_OP_LOAD, is_copy = n->op == CMPBE_OP_MEMCPY;
            uint32_t bytes = is_load ? size : size_of(ops[1]);
            if (is_copy) {
                if ((operand(2).defined & 0xff) != 0xff || lane(operand(2), 0, 8) > 16)
                    return stop(r, "a MEMCPY without a small constant count");
                bytes = (uint32_t)lane(operand(2), 0, 8);
            }
            ir_value data;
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
        case CMPBE_OP_LD_UNIFORM: { /* the buffer, and a byte offset into it */
            ir_value at = operand(0);
            if (!wholly_defined(ops[1]))
                return stop(r, "an LD_UNIFORM at an undefined offset");
            set_lane(&at, 0, 4, lane(at, 0, 4) + lane(operand(1), 0, 4));
            if (!access(at, size, &v, false, r))
                return false;
            break;
        }
        case CMPBE_OP_RET:
            break;
        default: {
            /* A test may give meaning to ops of the stage around the
             * function (its inputs, outputs and uniforms). */
            if (extra_op) {
                std::vector<const ir_value *> in;
                for (size_t i = 0; i < ops.size(); ++i)
                    in.push_back(&operand(i));
                if (extra_op(n, in, &v))
                    break;
            }
            return stop(r, std::string("an op the interpreter does not model: ") + cmpbep_op_token(n->op));
        }
        }
        values[(size_t)index] = v;
        return true;
    }
};

/* Every path of the function, by its branch decisions ("0110..."). */
inline std::map<std::string, ir_path_result> ir_run_paths(ir_interpreter *in, const std::vector<uint32_t> &params)
{
    std::map<std::string, ir_path_result> paths;
    const size_t max_decisions = 10, max_paths = 1024;
    std::vector<uint8_t> decisions;
    for (size_t count = 0; count < max_paths; ++count) {
        ir_path_result r = in->run(params, &decisions, max_decisions);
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

#endif
