/* Memory for the IR evaluator in pass tests: the evaluator computes every
 * value itself, and this node callback gives it what it leaves out, memory.
 * Each ALLOCA and each symbol an ADDR_OF names is an object of its own at
 * a base address far from the others; an address is the base plus the
 * byte offset the IR adds to it, computed by the evaluator's own integer
 * rules. LOAD and STORE read and write the object the address falls in; a
 * constant symbol starts with its initializer's bytes, every other object
 * zero-filled. An access outside every object, or a store to constant
 * memory, stops the run and is kept as the fault. GETPARAM reads the
 * parameter, LD_UNIFORM reads 7. */
#ifndef ZUNO_CMPBE_EVAL_MEMORY_H
#define ZUNO_CMPBE_EVAL_MEMORY_H

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmpbe/eval/zuno_cmpbe_eval.h"

struct eval_memory {
    struct object {
        const void *key; /* the ALLOCA node or the symbol */
        std::string name; /* symbols: their name */
        uint64_t base, size;
        bool constant;
        std::vector<uint8_t> bytes;
    };
    int32_t param = 0;
    std::vector<object> objects;
    std::string fault; /* the first access the model refused */

    /* Objects lie 1 MiB apart, so a 32-bit address reaches them too. */
    static constexpr uint64_t spacing = 1u << 20;

    object *object_for(cmpbep_node *node)
    {
        const bool is_alloca = node->op == CMPBE_OP_ALLOCA;
        const void *key = is_alloca ? static_cast<const void *>(node) : node->attrs.symbol;
        for (object &o : objects)
            if (o.key == key)
                return &o;
        object o{key, "", spacing * (objects.size() + 1), 0, false, {}};
        if (is_alloca) {
            o.size = node->attrs.alloca_.size;
        } else {
            const cmpbep_symbol *s = static_cast<const cmpbep_symbol *>(node->attrs.symbol);
            o.name = s->name;
            o.size = s->size;
            o.constant = s->kind == CMPBEP_AS_CONSTANT;
        }
        if (o.size >= spacing)
            return nullptr;
        o.bytes.assign(o.size, 0);
        if (!is_alloca) {
            const cmpbep_symbol *s = static_cast<const cmpbep_symbol *>(node->attrs.symbol);
            uint64_t at = 0;
            for (cmpbep_node **m = s->initializer; m && *m; ++m) {
                const uint64_t n = cmpbep_type_size_bytes((*m)->type);
                const uint32_t width = cmpbep_size_code_bytes(cmpbep_type_element_size_code((*m)->type));
                if ((*m)->op != CMPBE_OP_CONSTANT || at + n > o.size || !width)
                    return nullptr;
                for (uint64_t i = 0; i < n; ++i)
                    o.bytes[at + i] = (uint8_t)(cmpbep_node_const_lane_bits(*m, (uint32_t)(i / width)) >>
                                                (8 * (i % width)));
                at += n;
            }
        }
        objects.push_back(o);
        return &objects.back();
    }

    /* The object and offset of `bytes` bytes at the address, or null. */
    object *find(const cmpbep_node *address, uint64_t bytes, uint64_t *offset)
    {
        uint64_t a = 0;
        memcpy(&a, cmpbep_eval_value(address), cmpbep_type_size_bytes(address->type) < 8 ? 4 : 8);
        for (object &o : objects)
            if (a >= o.base && a - o.base + bytes <= o.size) {
                *offset = a - o.base;
                return &o;
            }
        return nullptr;
    }

    bool refuse(const cmpbep_node *node, const char *why)
    {
        if (fault.empty())
            fault = std::string(why) + " at %" + std::to_string(cmpbep_node_id(node));
        return false;
    }

    /* The bytes of the named symbol's object, empty when nothing made it. */
    std::vector<uint8_t> contents(const char *name) const
    {
        for (const object &o : objects)
            if (o.name == name)
                return o.bytes;
        return {};
    }

    static int callback(cmpbep_node *node, void *argument)
    {
        eval_memory *m = static_cast<eval_memory *>(argument);
        uint8_t *value = cmpbep_eval_value(node);
        const uint32_t size = cmpbep_type_size_bytes(node->type);
        switch (node->op) {
        case CMPBE_OP_GETPARAM:
        case CMPBE_OP_LD_UNIFORM: {
            const int32_t v = node->op == CMPBE_OP_GETPARAM ? m->param : 7;
            memcpy(value, &v, sizeof(v));
            return 1;
        }
        case CMPBE_OP_ALLOCA:
        case CMPBE_OP_ADDR_OF: {
            const object *o = m->object_for(node);
            if (!o)
                return m->refuse(node, "an object the model cannot hold");
            memcpy(value, &o->base, size < 8 ? 4 : 8);
            return 1;
        }
        case CMPBE_OP_LOAD:
        case CMPBE_OP_STORE: {
            const bool load = node->op == CMPBE_OP_LOAD;
            const cmpbep_node *address = cmpbep_node_get_operand(node, 0);
            const cmpbep_node *data = load ? node : cmpbep_node_get_operand(node, 1);
            if (!address || !data || !cmpbep_eval_value(address) || !cmpbep_eval_value(data))
                return m->refuse(node, "an access without its operands");
            const uint32_t bytes = cmpbep_type_size_bytes(data->type);
            uint64_t offset = 0;
            object *o = m->find(address, bytes, &offset);
            if (!o)
                return m->refuse(node, load ? "a load outside every object" : "a store outside every object");
            if (load) {
                memcpy(value, o->bytes.data() + offset, bytes);
                return 1;
            }
            if (o->constant)
                return m->refuse(node, "a store to constant memory");
            memcpy(o->bytes.data() + offset, cmpbep_eval_value(data), bytes);
            return 1;
        }
        default:
            return 0;
        }
    }
};

/* What `main` returned (lane 0) and what it left in the symbol "out" (when
 * not all zeros), as text to compare, or "unfinished" when it did not finish within the
 * budget, or "fault: ..." when the model refused an access. */
inline std::string eval_with_memory(cmpbep_shader *shader, int32_t param, uint32_t budget = 1u << 16)
{
    eval_memory m;
    m.param = param;
    cmpbep_node *results[1] = {};
    uint32_t not_finished = 1;
    cmpbep_eval_function(shader, shader->arena, cmpbep_function_find(shader, "main"), 1, results, budget,
                         &not_finished, eval_memory::callback, &m, nullptr, nullptr);
    if (!m.fault.empty())
        return "fault: " + m.fault;
    if (not_finished || !results[0])
        return "unfinished";
    std::string s = std::to_string((long long)cmpbep_node_const_lane_bits(results[0], 0));
    /* A buffer nothing wrote reads as zeros whether or not the run made it. */
    const std::vector<uint8_t> out = m.contents("out");
    bool written = false;
    for (uint8_t b : out)
        written |= b != 0;
    if (written)
        s += " out ";
    char digits[3];
    for (uint8_t b : written ? out : std::vector<uint8_t>()) {
        snprintf(digits, sizeof(digits), "%02x", b);
        s += digits;
    }
    return s;
}

#endif
