/* The instruction dispatch: every visited instruction of a reachable body
 * reaches its family's translation; one not translated yet fails the
 * translation with a line naming its opcode, never silently. Composites,
 * memory instructions and atomics are translated here. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

enum : uint32_t {
    SPIRVD_OP_NOP = 0,
    SPIRVD_OP_LOAD = 61,
    SPIRVD_OP_STORE = 62,
    SPIRVD_OP_COPY_MEMORY = 63,
    SPIRVD_OP_ARRAY_LENGTH = 68,
    SPIRVD_OP_VECTOR_EXTRACT_DYNAMIC = 77,
    SPIRVD_OP_VECTOR_SHUFFLE = 79,
    SPIRVD_OP_COMPOSITE_CONSTRUCT = 80,
    SPIRVD_OP_COMPOSITE_EXTRACT = 81,
    SPIRVD_OP_COMPOSITE_INSERT = 82,
    SPIRVD_OP_COPY_OBJECT = 83,
    SPIRVD_OP_SELECT = 169,
    SPIRVD_OP_CONTROL_BARRIER = 224,
    SPIRVD_OP_MEMORY_BARRIER = 225,
    SPIRVD_OP_ATOMIC_LOAD = 227,
    SPIRVD_OP_ATOMIC_STORE = 228,
    SPIRVD_OP_ATOMIC_EXCHANGE = 229,
    SPIRVD_OP_ATOMIC_COMPARE_EXCHANGE = 230,
    SPIRVD_OP_ATOMIC_IINCREMENT = 232,
    SPIRVD_OP_ATOMIC_IDECREMENT = 233,
    SPIRVD_OP_ATOMIC_IADD = 234,
    SPIRVD_OP_ATOMIC_XOR = 242,
    SPIRVD_OP_NO_LINE = 317,
    SPIRVD_OP_MODULE_PROCESSED = 330,
    /* Every address space a barrier orders. */
    SPIRVD_ALL_SPACES = 0xcb,
};

const cmpbe_chunk_TYPE *spirvd_type_of_value(SpirvTranslator *t, uint32_t id)
{
    return spirv_type_of(t, spirvt_operand(spirvt_record(t, id), 0));
}

/* `value` lanes [first, first + lanes) as a `type` value, made in `block`. */
cmpbep_node *spirvd_lanes_in(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *value, uint32_t first,
                             cmpbe_type type)
{
    if (first == 0 && (value->type == type))
        return value;
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    for (uint32_t i = 0; i < cmpbep_type_vector_size(type); ++i)
        pick[i] = (uint8_t)(first + i);
    return cmpbep_node_new_swizzle(t->shader, block, type, spirvt_pattern(pick, false), spirvt_pattern(pick, true),
                                   value);
}

/* `into` with lane `lane` replaced by lane 0 of `object`, made in `block`. */
cmpbep_node *spirvd_insert_lane(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *into, uint32_t lane,
                                cmpbep_node *object)
{
    uint8_t place[16], pick[16];
    memset(place, 0xFF, sizeof place);
    place[lane] = 0;
    cmpbep_node *moved = cmpbep_node_new_swizzle(t->shader, block, into->type, spirvt_pattern(place, false),
                                                 spirvt_pattern(place, true), object);
    if (!moved)
        return nullptr;
    memset(pick, 0xFF, sizeof pick);
    for (uint32_t i = 0; i < cmpbep_type_vector_size(into->type); ++i)
        pick[i] = i == lane ? 1 : 0;
    cmpbep_node *sources[2] = {into, moved};
    return cmpbep_node_new_vector_combine(t->shader, block, into->type, spirvt_pattern(pick, false),
                                          spirvt_pattern(pick, true), 2, sources);
}

int spirvd_value_missing(SpirvTranslator *t, uint32_t id)
{
    return spirvp_fail(t, "Operand %u has no value\n", id);
}

/* ---- Memory -------------------------------------------------------------------- */

int spirvd_load(SpirvTranslator *t, const uint32_t *o)
{
    SpirvAccessPath *path = spirv_variable_access_path(t, o[2]);
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, o[0]);
    if (!path)
        return 0;
    if (!d)
        return spirv_report_internal_error(t);
    SpirvValue v = {};
    if (!spirv_emit_load_value(t, &v, d, path))
        return 0;
    t->values[o[1]] = v;
    return 1;
}

int spirvd_store(SpirvTranslator *t, uint32_t pointer, uint32_t object)
{
    SpirvAccessPath *path = spirv_variable_access_path(t, pointer);
    if (!path)
        return 0;
    const SpirvValue *value = spirv_value_of_current(t, object);
    const cmpbe_chunk_TYPE *d = spirvd_type_of_value(t, object);
    if (!value || !d)
        return spirvd_value_missing(t, object);
    return spirv_emit_store_value(t, d, path, value);
}

int spirvd_array_length(SpirvTranslator *t, const uint32_t *o)
{
    SpirvAccessPath *path = spirv_variable_access_path(t, o[2]);
    if (!path)
        return 0;
    const cmpbe_chunk_TYPE *p = spirvd_type_of_value(t, o[2]);
    const cmpbe_chunk_TYPE *s = p && p->tppo ? &p->tppo->pointed_type : nullptr;
    const cmpbe_chunk_TPSE *members = s && s->tpib ? s->tpib->tpse : s && s->tpst ? s->tpst->tpse : nullptr;
    const uint32_t count = s && s->tpib ? s->tpib->nof_members : s && s->tpst ? s->tpst->nof_members : 0;
    if (!members || o[3] >= count || !members[o[3]].type.tpar || !path->is_buffer || !path->wide || !path->symbol)
        return spirvp_fail(t, "OpArrayLength %u names no runtime array of a storage buffer\n", o[1]);
    const cmpbe_chunk_TPSE &m = members[o[3]];
    const uint64_t stride = spirv_type_element_count(&m.type.tpar->element_type, false,
                                                     spirv_hw_query_59(t));
    if (!stride || stride > UINT32_MAX)
        return spirvp_fail(t, "OpArrayLength %u names an array without a stride\n", o[1]);
    return spirv_set_node(t, o[1],
                          cmpbep_build_ssbo_array_length(t->shader, t->current_block, path->buffer_index,
                                                         (uint32_t)stride, m.offset, path->symbol));
}

/* The fences an atomic's memory semantics ask for: the address-space mask,
 * and whether a fence goes before (release) and after (acquire) it.
 * Semantics that are not a constant order every space on both sides, with
 * a warning. */
struct spirvd_fences {
    uint32_t mask;
    bool before, after;
};

spirvd_fences spirvd_semantics(SpirvTranslator *t, uint32_t semantics, uint32_t result_id)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, semantics);
    if (!rec || rec->opcode != CMPBEP_SPV_OP_CONSTANT) {
        if (t->log)
            cmpbep_log_report_warning(t->log, CMPBEP_LOG_KIND_SPIRV, result_id,
                                      "MemorySemantic/Scope (id:%d) are not constants. Including all barrier address "
                                      "spaces instead.\n",
                                      (int)semantics);
        return {SPIRVD_ALL_SPACES, true, true};
    }
    const uint32_t s = (uint32_t)spirv_constant_bits(t, semantics, 0);
    spirvd_fences f = {};
    if (s & (0x100u | 0x80u)) /* WorkgroupMemory, SubgroupMemory */
        f.mask |= 0x40u;
    if (s & (0x40u | 0x200u | 0x400u)) /* UniformMemory, CrossWorkgroupMemory, AtomicCounterMemory */
        f.mask |= 0x80u;
    if (s & 0x800u) /* ImageMemory */
        f.mask |= 0x8u;
    f.before = (s & (0x4u | 0x8u)) != 0; /* Release, AcquireRelease */
    f.after = (s & (0x2u | 0x8u)) != 0;  /* Acquire, AcquireRelease */
    return f;
}

bool spirvd_fence(SpirvTranslator *t, bool wanted, uint32_t mask)
{
    if (!wanted)
        return true;
    if (!cmpbe_build_memory_fence(t->shader, t->current_block, 2, mask))
        return spirv_report_out_of_memory(t) != 0;
    return true;
}

int spirvd_atomic_body(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count);

int spirvd_atomic(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    /* The semantics operand: word 2 of a store, word 4 of the others (the
     * Equal semantics of a compare-exchange). */
    const bool store = opcode == SPIRVD_OP_ATOMIC_STORE;
    const spirvd_fences f = spirvd_semantics(t, store ? o[2] : o[4], store ? 0 : o[1]);
    return spirvd_fence(t, f.before, f.mask) && spirvd_atomic_body(t, opcode, o, count) &&
           spirvd_fence(t, f.after, f.mask);
}

int spirvd_atomic_body(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    const bool store = opcode == SPIRVD_OP_ATOMIC_STORE;
    const uint32_t pointer = store ? o[0] : o[2];
    SpirvAccessPath *path = spirv_variable_access_path(t, pointer);
    if (!path)
        return 0;
    if (path->is_buffer && !path->wide)
        return spirvp_fail(t, "An atomic on a uniform block\n");
    const cmpbe_chunk_TYPE *d = store ? spirvd_type_of_value(t, o[3]) : spirv_type_of(t, o[0]);
    if (!d || !d->tpge || d->tpge->vector_size > 1)
        return spirvp_fail(t, "An atomic on a value that is not a scalar integer\n");
    /* Atomics keep the full width of their memory. */
    const cmpbe_type type = spirv_ir_scalar_type(d->tpge);
    const uint32_t code = cmpbep_type_element_size_code(type);
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    if (store || opcode == SPIRVD_OP_ATOMIC_LOAD) {
        SpirvValue v = {};
        if (store) {
            const SpirvValue *value = spirv_value_of_current(t, o[3]);
            return value ? spirv_emit_store_value(t, d, path, value) : spirvd_value_missing(t, o[3]);
        }
        if (!spirv_emit_load_value(t, &v, d, path))
            return 0;
        t->values[o[1]] = v;
        return 1;
    }
    cmpbep_node *address = access_path_address(t, path, b, 1, cmpbep_type_size_bytes(type));
    if (!address)
        return 0;
    cmpbep_node *r = nullptr;
    if (opcode == SPIRVD_OP_ATOMIC_COMPARE_EXCHANGE) {
        if (count < 8)
            return spirv_report_internal_error(t);
        cmpbep_node *value = spirv_node_at_size(t, o[6], code), *comparator = spirv_node_at_size(t, o[7], code);
        if (!value || !comparator)
            return spirvd_value_missing(t, value ? o[7] : o[6]);
        r = cmpbep_build_guarded_op3(sh, b, type, CMPBE_OP_ATOMIC_CMPXCHG, address, comparator, value);
    } else if (opcode == SPIRVD_OP_ATOMIC_IINCREMENT || opcode == SPIRVD_OP_ATOMIC_IDECREMENT) {
        cmpbep_node *one = cmpbep_node_new_const_int(sh, b, 1, 1, code);
        r = one ? cmpbep_build_guarded_op2(sh, b, type,
                                           opcode == SPIRVD_OP_ATOMIC_IINCREMENT ? CMPBE_OP_ATOMIC_ADD
                                                                                  : CMPBE_OP_ATOMIC_SUB,
                                           address, one)
                : nullptr;
    } else {
        if (count < 6)
            return spirv_report_internal_error(t);
        static const cmpbe_op ops[] = {CMPBE_OP_ATOMIC_ADD,  CMPBE_OP_ATOMIC_SUB,  CMPBE_OP_ATOMIC_SMIN,
                                       CMPBE_OP_ATOMIC_UMIN, CMPBE_OP_ATOMIC_SMAX, CMPBE_OP_ATOMIC_UMAX,
                                       CMPBE_OP_ATOMIC_AND,  CMPBE_OP_ATOMIC_OR,   CMPBE_OP_ATOMIC_XOR};
        cmpbe_op op = CMPBE_OP_ATOMIC_XCHG;
        if (opcode >= SPIRVD_OP_ATOMIC_IADD && opcode <= SPIRVD_OP_ATOMIC_XOR)
            op = ops[opcode - SPIRVD_OP_ATOMIC_IADD];
        cmpbep_node *value = spirv_node_at_size(t, o[5], code);
        if (!value)
            return spirvd_value_missing(t, o[5]);
        r = cmpbep_build_guarded_op2(sh, b, type, op, address, value);
    }
    return spirv_set_node(t, o[1], r);
}

/* ---- Composites ------------------------------------------------------------------ */

/* A vector built from the constituents' lanes in order. */
cmpbep_node *spirvd_construct_vector(SpirvTranslator *t, cmpbe_type type, const uint32_t *ids, uint32_t count)
{
    const uint32_t lanes = cmpbep_type_vector_size(type);
    cmpbep_node *sources[16] = {};
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    uint32_t lane = 0;
    for (uint32_t i = 0; i < count && lane < lanes; ++i) {
        cmpbep_node *n = spirv_node_at_size(t, ids[i], cmpbep_type_element_size_code(type));
        if (!n) {
            spirvd_value_missing(t, ids[i]);
            return nullptr;
        }
        const uint32_t k = cmpbep_type_vector_size(n->type);
        uint8_t place[16];
        memset(place, 0xFF, sizeof place);
        for (uint32_t j = 0; j < k && lane + j < lanes; ++j) {
            place[lane + j] = (uint8_t)j;
            pick[lane + j] = (uint8_t)i;
        }
        sources[i] = cmpbep_node_new_swizzle(t->shader, t->current_block, type, spirvt_pattern(place, false),
                                             spirvt_pattern(place, true), n);
        if (!sources[i]) {
            spirv_report_out_of_memory(t);
            return nullptr;
        }
        lane += k;
    }
    if (lane < lanes || count > 16) {
        spirvp_fail(t, "A vector construct has too few or too many constituents\n");
        return nullptr;
    }
    return cmpbep_node_new_vector_combine(t->shader, t->current_block, type, spirvt_pattern(pick, false),
                                          spirvt_pattern(pick, true), count, sources);
}

/* Where `cond` holds `x`, else `y`, leaf by leaf of two values of one
 * type; false after a message. */
bool spirvd_select_tree(SpirvTranslator *t, SpirvValue *out, cmpbep_node *cond, const SpirvValue *x,
                        const SpirvValue *y, uint32_t depth)
{
    *out = SpirvValue{};
    if (x->kind != y->kind || x->count != y->count || depth > SPIRV_MAX_TYPE_DEPTH)
        return spirvp_fail(t, "OpSelect of values of different shapes\n") != 0;
    if (!spirv_take_value_steps(t, 1))
        return false;
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    auto pick = [&](cmpbep_node *a, cmpbep_node *c) -> cmpbep_node * {
        cmpbep_node *lanes = cmpbep_node_resize_vector(sh, cond, cmpbep_type_vector_size(a->type));
        return lanes ? cmpbep_build_mix(sh, b, c, a, lanes) : nullptr;
    };
    out->kind = x->kind;
    out->count = x->count;
    switch (x->kind) {
    case SPIRV_VALUE_NODE:
        out->value = pick(static_cast<cmpbep_node *>(x->value), static_cast<cmpbep_node *>(y->value));
        return out->value || spirv_report_out_of_memory(t);
    case SPIRV_VALUE_COLUMNS:
        for (uint32_t i = 0; i < x->count && i < 4; ++i)
            if (!(out->columns[i] = pick(x->columns[i], y->columns[i])))
                return spirv_report_out_of_memory(t) != 0;
        return true;
    case SPIRV_VALUE_COMPOSITE: {
        SpirvValue *members =
            static_cast<SpirvValue *>(cmpbep_pool_alloc(t->parse_pool, (uint64_t)x->count * sizeof(SpirvValue) + 1));
        if (!members)
            return spirv_report_out_of_memory(t) != 0;
        for (uint32_t i = 0; i < x->count; ++i)
            if (!spirvd_select_tree(t, &members[i], cond, &static_cast<const SpirvValue *>(x->value)[i],
                                    &static_cast<const SpirvValue *>(y->value)[i], depth + 1))
                return false;
        out->value = members;
        return true;
    }
    default: return spirv_not_built(t, "OpSelect of pointers") != 0;
    }
}

/* Walks `count` literal indexes down a value; the last step into a vector
 * stops with *lane set. */
int spirvd_composite(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, o[0]);
    if (!d)
        return spirv_report_internal_error(t);
    switch (opcode) {
    case SPIRVD_OP_COPY_OBJECT: {
        const SpirvValue *v = spirv_value_of_current(t, o[2]);
        if (!v)
            return spirvd_value_missing(t, o[2]);
        t->values[o[1]] = *v;
        return 1;
    }
    case SPIRVD_OP_COMPOSITE_CONSTRUCT: {
        const uint32_t n = count - 2;
        if (d->tpge)
            return spirv_set_node(t, o[1], spirvd_construct_vector(t, spirv_ir_scalar_type(d->tpge), o + 2, n));
        if (d->tpma) {
            if (n > 4)
                return spirv_report_internal_error(t);
            SpirvValue v = {};
            v.kind = SPIRV_VALUE_COLUMNS;
            v.count = n;
            for (uint32_t i = 0; i < n; ++i)
                if (!(v.columns[i] = spirv_node_of(t, o[2 + i], nullptr)))
                    return spirvd_value_missing(t, o[2 + i]);
            t->values[o[1]] = v;
            return 1;
        }
        SpirvValue *members =
            static_cast<SpirvValue *>(cmpbep_pool_alloc(t->parse_pool, (uint64_t)n * sizeof(SpirvValue) + 1));
        if (!members)
            return spirv_report_out_of_memory(t);
        for (uint32_t i = 0; i < n; ++i) {
            const SpirvValue *m = spirv_value_of_current(t, o[2 + i]);
            if (!m)
                return spirvd_value_missing(t, o[2 + i]);
            members[i] = *m;
        }
        SpirvValue &v = t->values[o[1]];
        v = SpirvValue{};
        v.kind = SPIRV_VALUE_COMPOSITE;
        v.value = members;
        v.count = n;
        return 1;
    }
    case SPIRVD_OP_COMPOSITE_EXTRACT: {
        const SpirvValue *from = spirv_value_of_current(t, o[2]);
        if (!from)
            return spirvd_value_missing(t, o[2]);
        return spirv_composite_extract(t, &t->values[o[1]], b, d, from, o + 3, count - 3) ? 1 : 0;
    }
    case SPIRVD_OP_COMPOSITE_INSERT: {
        const SpirvValue *object = spirv_value_of_current(t, o[2]);
        if (!object)
            return spirvd_value_missing(t, o[2]);
        SpirvValue held = *object;
        const SpirvValue *into = spirv_value_of_current(t, o[3]);
        if (!into)
            return spirvd_value_missing(t, o[3]);
        return spirv_composite_insert(t, &t->values[o[1]], b, &held, into, o + 4, count - 4) ? 1 : 0;
    }
    case SPIRVD_OP_VECTOR_SHUFFLE: {
        cmpbep_node *a = spirv_node_of(t, o[2], nullptr), *c = spirv_node_of(t, o[3], nullptr);
        if (!a || !c || !d->tpge)
            return spirvd_value_missing(t, a ? o[3] : o[2]);
        const cmpbe_type type = cmpbep_type_with_element_size(spirv_ir_scalar_type(d->tpge),
                                                              cmpbep_type_element_size_code(a->type));
        const uint32_t na = cmpbep_type_vector_size(a->type), nc = cmpbep_type_vector_size(c->type);
        const uint32_t lanes = count - 4;
        if (lanes != cmpbep_type_vector_size(type) || lanes > 16)
            return spirv_report_internal_error(t);
        uint8_t from_a[16], from_c[16], pick[16];
        memset(from_a, 0xFF, sizeof from_a);
        memset(from_c, 0xFF, sizeof from_c);
        memset(pick, 0xFF, sizeof pick);
        for (uint32_t i = 0; i < lanes; ++i) {
            const uint32_t k = o[4 + i];
            if (k == 0xFFFFFFFFu)
                continue; /* an undefined lane */
            if (k < na) {
                from_a[i] = (uint8_t)k;
                pick[i] = 0;
            } else if (k - na < nc) {
                from_c[i] = (uint8_t)(k - na);
                pick[i] = 1;
            } else {
                return spirvp_fail(t, "Shuffle component %u is past both vectors\n", k);
            }
        }
        cmpbep_node *sa = cmpbep_node_new_swizzle(sh, b, type, spirvt_pattern(from_a, false),
                                                  spirvt_pattern(from_a, true), a);
        cmpbep_node *sc = cmpbep_node_new_swizzle(sh, b, type, spirvt_pattern(from_c, false),
                                                  spirvt_pattern(from_c, true), c);
        cmpbep_node *sources[2] = {sa, sc};
        return spirv_set_node(t, o[1],
                              sa && sc ? cmpbep_node_new_vector_combine(sh, b, type, spirvt_pattern(pick, false),
                                                                        spirvt_pattern(pick, true), 2, sources)
                                       : nullptr);
    }
    case SPIRVD_OP_SELECT: {
        if (d->tppo) {
            /* Variable pointers: the address the condition picks. */
            const cmpbe_options *options = cmpbep_shader_get_options(sh);
            if (options && options->enable_robustness)
                return spirv_not_built(t, "OpSelect of pointers under robust buffer access");
            cmpbep_node *cond = spirv_node_of(t, o[2], nullptr);
            if (!cond)
                return spirvd_value_missing(t, o[2]);
            SpirvAccessPath *x = spirv_variable_access_path(t, o[3]);
            SpirvAccessPath *y = x ? spirv_variable_access_path(t, o[4]) : nullptr;
            cmpbep_node *ax = y ? access_path_address(t, x, b, 0, 0) : nullptr;
            cmpbep_node *ay = ax ? access_path_address(t, y, b, 0, 0) : nullptr;
            if (!ay)
                return 0;
            if (ax->type != ay->type)
                return spirv_not_built(t, "OpSelect of pointers into different address spaces");
            cmpbep_node *picked = cmpbep_build_mix(sh, b, ay, ax, cond);
            SpirvAccessPath *path = picked ? access_path_new(t, picked) : nullptr;
            if (!path)
                return picked ? 0 : spirv_report_out_of_memory(t);
            return spirvt_set_pointer(t, o[1], path);
        }
        if (!d->tpge) {
            /* One condition for the whole value: each leaf selected. */
            cmpbep_node *cond = spirv_node_of(t, o[2], nullptr);
            const SpirvValue *x = spirv_value_of_current(t, o[3]), *y = spirv_value_of_current(t, o[4]);
            if (!cond || !x || !y)
                return spirvd_value_missing(t, !cond ? o[2] : !x ? o[3] : o[4]);
            SpirvValue out;
            if (!spirvd_select_tree(t, &out, cond, x, y, 1))
                return 0;
            t->values[o[1]] = out;
            return 1;
        }
        cmpbe_type type;
        if (!spirv_result_type(t, o[0], o[1], &type))
            return spirv_report_internal_error(t);
        const uint32_t code = cmpbep_type_element_size_code(type);
        cmpbep_node *cond = spirv_node_of(t, o[2], nullptr);
        cmpbep_node *x = spirv_node_at_size(t, o[3], code), *y = spirv_node_at_size(t, o[4], code);
        if (!cond || !x || !y)
            return spirvd_value_missing(t, !cond ? o[2] : !x ? o[3] : o[4]);
        return spirv_set_node(t, o[1], cmpbep_build_mix(sh, b, y, x, cond));
    }
    default: return -1;
    }
}

} // namespace

bool spirv_composite_extract(SpirvTranslator *t, SpirvValue *out, cmpbep_block *block,
                             const cmpbe_chunk_TYPE *type, const SpirvValue *from, const uint32_t *indexes,
                             uint32_t count)
{
    SpirvValue column{};
    const SpirvValue *v = from;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = indexes[i];
        if (v->kind == SPIRV_VALUE_COMPOSITE && k < v->count) {
            v = &static_cast<const SpirvValue *>(v->value)[k];
        } else if (v->kind == SPIRV_VALUE_COLUMNS && k < v->count) {
            column = SpirvValue{};
            column.kind = SPIRV_VALUE_NODE;
            column.value = v->columns[k];
            v = &column;
        } else if (v->kind == SPIRV_VALUE_NODE && i + 1 == count && type && type->tpge &&
                   k < cmpbep_type_vector_size(static_cast<cmpbep_node *>(v->value)->type)) {
            cmpbep_node *n = static_cast<cmpbep_node *>(v->value);
            const cmpbe_type lane =
                cmpbep_type_with_element_size(spirv_ir_scalar_type(type->tpge), cmpbep_type_element_size_code(n->type));
            cmpbep_node *picked = spirvd_lanes_in(t, block, n, k, lane);
            if (!picked)
                return spirv_report_out_of_memory(t);
            *out = SpirvValue{};
            out->kind = SPIRV_VALUE_NODE;
            out->value = picked;
            return true;
        } else {
            return spirvp_fail(t, "Composite index %u is past its composite\n", k);
        }
    }
    *out = *v;
    return true;
}

bool spirv_composite_insert(SpirvTranslator *t, SpirvValue *out, cmpbep_block *block, const SpirvValue *object,
                            const SpirvValue *from, const uint32_t *indexes, uint32_t count)
{
    /* Copy on write: every member array on the path is copied, so values
     * that share `from` keep theirs. */
    SpirvValue result = *from;
    SpirvValue *v = &result;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = indexes[i];
        if (v->kind == SPIRV_VALUE_COMPOSITE && k < v->count) {
            SpirvValue *members = static_cast<SpirvValue *>(
                cmpbep_pool_alloc(t->parse_pool, (uint64_t)v->count * sizeof(SpirvValue)));
            if (!members)
                return spirv_report_out_of_memory(t);
            memcpy(members, v->value, (size_t)v->count * sizeof(SpirvValue));
            v->value = members;
            v = &members[k];
            continue;
        }
        /* The rest selects a vector's lane, a matrix's column or a lane
         * of a column. */
        const bool is_column = v->kind == SPIRV_VALUE_COLUMNS && k < v->count;
        cmpbep_node *vector = v->kind == SPIRV_VALUE_NODE ? static_cast<cmpbep_node *>(v->value) : nullptr;
        if (is_column && i + 1 < count) {
            vector = v->columns[k];
            ++i;
        }
        const uint32_t lane = indexes[i];
        cmpbep_node *part = object->kind == SPIRV_VALUE_NODE ? static_cast<cmpbep_node *>(object->value) : nullptr;
        if ((!is_column && !vector) || !part || i + 1 != count ||
            (vector && lane >= cmpbep_type_vector_size(vector->type)))
            return spirvp_fail(t, "Composite index %u is past its composite\n", lane);
        cmpbep_node *updated = vector ? spirvd_insert_lane(t, block, vector, lane, part) : part;
        if (!updated)
            return spirv_report_out_of_memory(t);
        if (is_column)
            v->columns[k] = updated;
        else
            v->value = updated;
        *out = result;
        return true;
    }
    *v = *object;
    *out = result;
    return true;
}

int spirv_translate_composite(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    if (count < 3)
        return -1;
    return spirvd_composite(t, opcode, o, count);
}

int spirv_translate_memory(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    switch (opcode) {
    case SPIRVD_OP_LOAD: return count >= 3 ? spirvd_load(t, o) : spirv_report_internal_error(t);
    case SPIRVD_OP_STORE: return count >= 2 ? spirvd_store(t, o[0], o[1]) : spirv_report_internal_error(t);
    case SPIRVD_OP_COPY_MEMORY: {
        if (count < 2)
            return spirv_report_internal_error(t);
        SpirvAccessPath *from = spirv_variable_access_path(t, o[1]);
        SpirvAccessPath *to = from ? spirv_variable_access_path(t, o[0]) : nullptr;
        const cmpbe_chunk_TYPE *p = spirvd_type_of_value(t, o[1]);
        if (!to)
            return 0;
        if (!p || !p->tppo)
            return spirv_report_internal_error(t);
        SpirvValue v = {};
        return spirv_emit_load_value(t, &v, &p->tppo->pointed_type, from) &&
               spirv_emit_store_value(t, &p->tppo->pointed_type, to, &v);
    }
    case SPIRVD_OP_ARRAY_LENGTH: return count >= 4 ? spirvd_array_length(t, o) : spirv_report_internal_error(t);
    case SPIRVD_OP_ATOMIC_LOAD:
    case SPIRVD_OP_ATOMIC_STORE:
    case SPIRVD_OP_ATOMIC_EXCHANGE:
    case SPIRVD_OP_ATOMIC_COMPARE_EXCHANGE:
    case SPIRVD_OP_ATOMIC_IINCREMENT:
    case SPIRVD_OP_ATOMIC_IDECREMENT:
        return count >= 4 ? spirvd_atomic(t, opcode, o, count) : spirv_report_internal_error(t);
    default:
        if (opcode >= SPIRVD_OP_ATOMIC_IADD && opcode <= SPIRVD_OP_ATOMIC_XOR)
            return count >= 6 ? spirvd_atomic(t, opcode, o, count) : spirv_report_internal_error(t);
        return -1;
    }
}

int SpirvTranslator::on_instruction(uint32_t opcode, const uint32_t *operands, uint32_t count)
{
    if (opcode == SPIRVD_OP_NOP || opcode == SPIRVD_OP_NO_LINE || opcode == SPIRVD_OP_MODULE_PROCESSED)
        return 1;
    if (!current_block)
        return spirvp_fail(this, "Function body instruction outside a block\n");
    if (opcode == SPIRVD_OP_CONTROL_BARRIER)
        return cmpbe_build_barrier(shader, current_block, 2, SPIRVD_ALL_SPACES) ? 1 : spirv_report_out_of_memory(this);
    if (opcode == SPIRVD_OP_MEMORY_BARRIER)
        return cmpbe_build_memory_fence(shader, current_block, 2, SPIRVD_ALL_SPACES) ? 1
                                                                                     : spirv_report_out_of_memory(this);
    int r = spirv_translate_arith(this, opcode, operands, count);
    if (r < 0)
        r = spirv_translate_memory(this, opcode, operands, count);
    if (r < 0)
        r = spirv_translate_image(this, opcode, operands, count);
    if (r < 0)
        r = spirv_translate_composite(this, opcode, operands, count);
    if (r >= 0)
        return r;
    if (log)
        cmpbep_log_report(log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "Internal compiler error: the SPIR-V translation of opcode %u is not available\n", opcode);
    return 0;
}
