/* Constant evaluation: the value bits of one lane of a constant id, with the
 * pipeline's specialization values applied and OpSpecConstantOp folded.
 *
 * Spec-constant expressions are graphs that reuse their nodes, so each
 * (id, lane) is evaluated once and remembered in the parse pool; the walk
 * keeps its own stack, since a module may chain thousands of them. Every
 * operand it follows must be defined before its user, which ends every walk
 * even on a malformed module. */
#include <math.h>

#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"

/* The remembered lanes of one id. */
struct spirv_constant_memo {
    uint32_t valid; /* bit per lane */
    uint32_t pad;
    uint64_t bits[16];
};

enum : uint32_t { SPIRVC_LANES = 16 };

namespace {

/* The element class (1 float, 2 signed, 3 unsigned, 4 bool) and size code
 * of a constant's result type. Types without a scalar part count as 32-bit
 * unsigned. */
struct spirvc_type {
    uint32_t cls;
    uint32_t w;
    uint32_t lanes;
};

spirvc_type spirvc_type_of(const SpirvTranslator *t, uint32_t type_id)
{
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, type_id);
    if (!g)
        return spirvc_type{3, 2, 1};
    return spirvc_type{(uint32_t)g->scalar_type, (uint32_t)g->scalar_size > 3 ? 3u : (uint32_t)g->scalar_size,
                       g->vector_size ? (uint32_t)g->vector_size : 1u};
}

/* The result type of a value id. */
spirvc_type spirvc_type_of_value(const SpirvTranslator *t, uint32_t id)
{
    return spirvc_type_of(t, spirvt_operand(spirvt_record(t, id), 0));
}

uint64_t spirvc_fit(uint64_t v, uint32_t w)
{
    return w >= 3 ? v : v & ((1ull << (8u << w)) - 1);
}

uint64_t spirvc_ones(uint32_t w)
{
    return spirvc_fit(~0ull, w);
}

int64_t spirvc_sext(uint64_t v, uint32_t w)
{
    if (w >= 3)
        return (int64_t)v;
    const uint32_t bits = 8u << w;
    const uint64_t sign = 1ull << (bits - 1);
    v = spirvc_fit(v, w);
    return (int64_t)((v ^ sign) - sign);
}

double spirvc_to_double(uint64_t v, uint32_t w)
{
    if (w == 1)
        return cmpbep_fp16_bits_to_double((uint16_t)v);
    if (w == 2)
        return cmpbep_fp32_bits_to_double((uint32_t)v);
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
}

uint64_t spirvc_from_double(double d, uint32_t w, uint32_t mode)
{
    if (w == 1)
        return cmpbep_double_to_fp16_bits_mode(d, mode);
    if (w == 2)
        return cmpbep_double_to_fp32_bits_mode(d, mode);
    uint64_t v;
    memcpy(&v, &d, sizeof v);
    return v;
}

bool spirvc_is_composite(uint32_t opcode)
{
    return opcode == CMPBEP_SPV_OP_CONSTANT_COMPOSITE || opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_COMPOSITE;
}

/* The bytes a specialization map entry supplies for the SpecId, or false
 * (the default applies) when there is none or its bytes lie outside the
 * data block. */
bool spirvc_spec_value(const SpirvTranslator *t, uint32_t spec_id, uint64_t *value, uint32_t *source_size)
{
    const cmpbe_spirv_specialization *s = t->specialization;
    if (!s || !s->map_entries || !s->data)
        return false;
    for (uint32_t i = 0; i < s->map_entry_count; ++i) {
        const cmpbe_spirv_spec_entry &e = s->map_entries[i];
        if (e.constant_id != spec_id)
            continue;
        /* 1, 2 and 8 bytes are read as such; anything else as 4 bytes. */
        const uint32_t bytes = e.size == 1 ? 1 : e.size == 2 ? 2 : e.size == 8 ? 8 : 4;
        if ((uint64_t)e.offset + bytes > s->data_size)
            return false;
        uint64_t v = 0;
        memcpy(&v, static_cast<const uint8_t *>(s->data) + e.offset, bytes);
        *value = v; /* little-endian hosts only, as the driver */
        *source_size = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 8 ? 3 : 2;
        return true;
    }
    return false;
}

/* Paths are at most as long as types are deep. */
enum : uint32_t { SPIRVC_MAX_PATH = SPIRV_MAX_TYPE_DEPTH };

/* Where a path from a constant ends: the value is lane `lane` of `id`, or
 * 0 when `zero` is set. */
struct spirvc_target {
    uint32_t id;
    uint32_t lane;
    bool zero;
};

/* Follows `path` from constant `c` through composites and spec-constant
 * extracts and inserts, without evaluating anything; `lane` is the lane
 * wanted of what the path ends on. */
spirvc_target spirvc_follow_path(const SpirvTranslator *t, uint32_t c, const uint32_t *indexes, uint32_t count,
                                 uint32_t lane)
{
    const spirvc_target zero = {0, 0, true};
    if (count > SPIRVC_MAX_PATH)
        return zero;
    uint32_t path[2 * SPIRVC_MAX_PATH];
    memcpy(path, indexes, count * sizeof(uint32_t));
    uint32_t head = 0, n = count;
    for (;;) {
        if (n == 0)
            return spirvc_target{c, lane, false};
        const cmpbe_spirv_id *rec = spirvt_record(t, c);
        if (!rec)
            return zero;
        uint32_t next;
        if (spirvc_is_composite(rec->opcode)) {
            const uint32_t index = path[head];
            if (index >= rec->operand_count - 2)
                return zero;
            next = rec->operands[2 + index];
            ++head;
            --n;
        } else if (rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_OP && rec->operands[2] == CMPBEP_SPV_OP_COMPOSITE_EXTRACT) {
            /* The extract's own indexes come first. */
            const uint32_t own = rec->operand_count > 4 ? rec->operand_count - 4 : 0;
            if (own + n > SPIRVC_MAX_PATH)
                return zero;
            memmove(path + own, path + head, n * sizeof(uint32_t));
            memcpy(path, rec->operands + 4, own * sizeof(uint32_t));
            head = 0;
            n += own;
            next = spirvt_operand(rec, 3);
        } else if (rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_OP && rec->operands[2] == CMPBEP_SPV_OP_COMPOSITE_INSERT) {
            const uint32_t own = rec->operand_count > 5 ? rec->operand_count - 5 : 0;
            bool prefix = own <= n;
            for (uint32_t i = 0; prefix && i < own; ++i)
                prefix = rec->operands[5 + i] == path[head + i];
            if (prefix) {
                head += own;
                n -= own;
                next = spirvt_operand(rec, 3);
            } else {
                next = spirvt_operand(rec, 4);
            }
        } else if (rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_OP) {
            /* A vector-valued expression: the next index is its lane. */
            return spirvc_target{c, path[head], false};
        } else {
            /* A null or undefined composite: every constituent is 0. */
            return zero;
        }
        if (!spirvt_defined_before(t, next, c))
            return zero;
        c = next;
    }
}

/* One evaluation with its own stack of pending (id, lane) pairs. */
struct spirvc_eval {
    SpirvTranslator *t;
    uint32_t current;
    bool need;
    uint32_t need_id, need_lane;

    bool memo_get(uint32_t id, uint32_t lane, uint64_t *out) const
    {
        const spirv_constant_memo *m = t->constant_memo[id];
        if (!m || lane >= SPIRVC_LANES || !((m->valid >> lane) & 1))
            return false;
        *out = m->bits[lane];
        return true;
    }

    /* Lanes past 16 exist only as constituents of composites. */
    bool normalise(uint32_t *id, uint32_t *lane) const
    {
        while (*lane >= SPIRVC_LANES) {
            const cmpbe_spirv_id *rec = spirvt_record(t, *id);
            if (!rec || !spirvc_is_composite(rec->opcode) || *lane >= rec->operand_count - 2)
                return false;
            const uint32_t next = rec->operands[2 + *lane];
            if (!spirvt_defined_before(t, next, *id))
                return false;
            *id = next;
            *lane = 0;
        }
        return true;
    }

    /* The bits of an operand of the constant being evaluated: known, 0 for
     * anything that is not an earlier constant, or pending (the caller
     * evaluates it and comes back). */
    uint64_t dep(uint32_t id, uint32_t lane)
    {
        if (need || !spirvt_defined_before(t, id, current) || !normalise(&id, &lane))
            return 0;
        uint64_t v;
        if (memo_get(id, lane, &v))
            return v;
        need = true;
        need_id = id;
        need_lane = lane;
        return 0;
    }

    uint64_t target(const spirvc_target &to)
    {
        return to.zero ? 0 : dep(to.id, to.lane);
    }

    uint64_t scalar_default(const cmpbe_spirv_id *rec, uint32_t id);
    uint64_t spec_op(const cmpbe_spirv_id *rec, uint32_t id, uint32_t lane);
    uint64_t step(uint32_t id, uint32_t lane);
};

uint64_t spirvc_eval::scalar_default(const cmpbe_spirv_id *rec, uint32_t id)
{
    const spirvc_type ty = spirvc_type_of(t, rec->operands[0]);
    uint64_t v = 0;
    uint32_t s = ty.w;
    if (rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_TRUE)
        v = 1;
    else if (rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT) {
        v = spirvt_operand(rec, 2);
        if (ty.w == 3)
            v |= (uint64_t)spirvt_operand(rec, 3) << 32;
    }
    uint32_t spec_id = 0;
    if (rec->opcode != CMPBEP_SPV_OP_UNDEF && rec->opcode != CMPBEP_SPV_OP_CONSTANT_NULL &&
        spirv_decorations_find(&t->ids[id].decorations, CMPBEP_SPV_DEC_SPEC_ID, &spec_id))
        spirvc_spec_value(t, spec_id, &v, &s);
    if (ty.cls == 4)
        return v ? spirvc_ones(ty.w) : 0;
    if (ty.cls == 1) {
        /* A 1-byte source has no float meaning; it is taken as bits. */
        if (s == 0)
            return spirvc_fit(v, ty.w);
        return spirvc_from_double(spirvc_to_double(v, s), ty.w, 3);
    }
    const uint64_t wide = ty.cls == 2 ? (uint64_t)spirvc_sext(v, s) : spirvc_fit(v, s);
    return spirvc_fit(wide, ty.w);
}

/* FPRoundingMode decoration to the arithmetic model's rounding mode. */
uint32_t spirvc_rounding_mode(const SpirvTranslator *t, uint32_t id)
{
    uint32_t mode = 0;
    if (!spirv_decorations_find(&t->ids[id].decorations, CMPBEP_SPV_DEC_FP_ROUNDING_MODE, &mode))
        return 3;
    static const uint32_t modes[4] = {3, 2, 0, 1};
    return mode < 4 ? modes[mode] : 2;
}

uint64_t spirvc_eval::spec_op(const cmpbe_spirv_id *rec, uint32_t id, uint32_t lane)
{
    const spirvc_type ty = spirvc_type_of(t, rec->operands[0]);
    const uint32_t w = ty.w, op = rec->operands[2];
    const uint32_t ia = spirvt_operand(rec, 3), ib = spirvt_operand(rec, 4), ic = spirvt_operand(rec, 5);
    switch (op) {
    case 79: { /* VectorShuffle */
        if (5 + lane >= rec->operand_count)
            return 0;
        const uint32_t k = rec->operands[5 + lane];
        const uint32_t n = spirvc_type_of_value(t, ia).lanes;
        if (k == UINT32_MAX)
            return 0;
        return k < n ? dep(ia, k) : dep(ib, k - n);
    }
    case CMPBEP_SPV_OP_COMPOSITE_EXTRACT: {
        const uint32_t own = rec->operand_count > 4 ? rec->operand_count - 4 : 0;
        return target(spirvc_follow_path(t, ia, rec->operands + 4, own, lane));
    }
    case CMPBEP_SPV_OP_COMPOSITE_INSERT: {
        if (rec->operand_count > 5 && rec->operands[5] == lane)
            return dep(ia, 0);
        return target(spirvc_follow_path(t, ib, &lane, 1, 0));
    }
    default:
        break;
    }
    /* The operands' own widths: comparisons read operands wider or
     * narrower than their bool result. */
    const uint32_t wa = spirvc_type_of_value(t, ia).w;
    uint64_t a = dep(ia, lane), b = 0, c = 0;
    uint64_t r;
    switch (op) {
    case 113: /* UConvert */
        r = spirvc_fit(a, wa);
        break;
    case 114: /* SConvert */
        r = (uint64_t)spirvc_sext(a, wa);
        break;
    case 115: /* FConvert */
        r = spirvc_from_double(spirvc_to_double(a, wa), w, spirvc_rounding_mode(t, id));
        break;
    case 116: { /* QuantizeToF16 */
        const double x = cmpbep_fp32_bits_to_double((uint32_t)a);
        if (fabs(x) < 0.00006103515625)
            r = a & 0x80000000u;
        else
            r = cmpbep_double_to_fp32_bits_mode(
                cmpbep_fp16_bits_to_double(cmpbep_double_to_fp16_bits_mode(x, 3)), 3);
        break;
    }
    case 126: /* SNegate */
        r = (uint64_t)(-(uint64_t)spirvc_sext(a, w));
        break;
    case 168: /* LogicalNot */
        r = a == 0;
        break;
    case 200: /* Not */
        r = ~a;
        break;
    case 169: /* Select */
        b = dep(ib, lane);
        c = dep(ic, lane);
        r = a ? b : c;
        break;
    default: {
        b = dep(ib, lane);
        const int64_t sa = spirvc_sext(a, wa), sb = spirvc_sext(b, wa);
        const int64_t da = spirvc_sext(a, w), db = spirvc_sext(b, w);
        switch (op) {
        case 128: r = a + b; break;
        case 130: r = a - b; break;
        case 132: r = a * b; break;
        case 134: r = b ? spirvc_fit(a, w) / spirvc_fit(b, w) : 0; break;
        case 137: r = b ? spirvc_fit(a, w) % spirvc_fit(b, w) : 0; break;
        case 135: /* SDiv: dividing the most negative value by -1 wraps */
            r = db == 0 ? 0 : db == -1 ? (uint64_t)(-(uint64_t)da) : (uint64_t)(da / db);
            break;
        case 138: /* SRem: the sign of a */
            r = db == 0 || db == -1 ? 0 : (uint64_t)(da % db);
            break;
        case 139: { /* SMod: the sign of b */
            if (db == 0 || db == -1) {
                r = 0;
                break;
            }
            const int64_t m = da % db;
            r = (uint64_t)(m != 0 && ((m < 0) != (db < 0)) ? m + db : m);
            break;
        }
        case 164: r = (a == 0) == (b == 0); break;
        case 165: r = (a == 0) != (b == 0); break;
        case 166: r = a != 0 || b != 0; break;
        case 167: r = a != 0 && b != 0; break;
        case 170: r = spirvc_fit(a, wa) == spirvc_fit(b, wa); break;
        case 171: r = spirvc_fit(a, wa) != spirvc_fit(b, wa); break;
        case 172: r = spirvc_fit(a, wa) > spirvc_fit(b, wa); break;
        case 174: r = spirvc_fit(a, wa) >= spirvc_fit(b, wa); break;
        case 176: r = spirvc_fit(a, wa) < spirvc_fit(b, wa); break;
        case 178: r = spirvc_fit(a, wa) <= spirvc_fit(b, wa); break;
        case 173: r = sa > sb; break;
        case 175: r = sa >= sb; break;
        case 177: r = sa < sb; break;
        case 179: r = sa <= sb; break;
        case 194: r = spirvc_fit(a, w) >> (b % 64); break;
        case 196: r = a << (b % 64); break;
        case 195: { /* ShiftRightArithmetic within the width */
            const uint64_t s = b % 64;
            const uint32_t bits = 8u << w;
            r = s >= bits ? (da < 0 ? ~0ull : 0) : (uint64_t)(da >> s);
            break;
        }
        case 197: r = a | b; break;
        case 198: r = a ^ b; break;
        case 199: r = a & b; break;
        default:
            if (!t->constant_refused) {
                t->constant_refused = 1;
                spirvp_fail(t, "OpSpecConstantOp opcode %u is not supported\n", op);
            }
            return 0;
        }
        break;
    }
    }
    if (ty.cls == 4)
        r = r ? ~0ull : 0;
    return spirvc_fit(r, w);
}

uint64_t spirvc_eval::step(uint32_t id, uint32_t lane)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, id);
    if (!rec || rec->operand_count < 2)
        return 0;
    current = id;
    switch (rec->opcode) {
    case CMPBEP_SPV_OP_CONSTANT_TRUE:
    case CMPBEP_SPV_OP_CONSTANT_FALSE: {
        const spirvc_type ty = spirvc_type_of(t, rec->operands[0]);
        return rec->opcode == CMPBEP_SPV_OP_CONSTANT_TRUE ? spirvc_ones(ty.w) : 0;
    }
    case CMPBEP_SPV_OP_CONSTANT: {
        const spirvc_type ty = spirvc_type_of(t, rec->operands[0]);
        uint64_t v = spirvt_operand(rec, 2);
        if (ty.w == 3)
            v |= (uint64_t)spirvt_operand(rec, 3) << 32;
        return spirvc_fit(v, ty.w);
    }
    case CMPBEP_SPV_OP_CONSTANT_COMPOSITE:
    case CMPBEP_SPV_OP_SPEC_CONSTANT_COMPOSITE:
        return 2 + lane < rec->operand_count ? dep(rec->operands[2 + lane], 0) : 0;
    case CMPBEP_SPV_OP_SPEC_CONSTANT_OP:
        return rec->operand_count < 3 ? 0 : spec_op(rec, id, lane);
    case CMPBEP_SPV_OP_SPEC_CONSTANT_TRUE:
    case CMPBEP_SPV_OP_SPEC_CONSTANT_FALSE:
    case CMPBEP_SPV_OP_SPEC_CONSTANT:
    case CMPBEP_SPV_OP_CONSTANT_NULL:
    case CMPBEP_SPV_OP_UNDEF:
        return scalar_default(rec, id);
    default:
        return 0;
    }
}

struct spirvc_frame {
    uint32_t id;
    uint32_t lane;
};

} // namespace

bool spirv_is_scalar_constant_opcode(uint32_t opcode)
{
    switch (opcode) {
    case CMPBEP_SPV_OP_CONSTANT_TRUE:
    case CMPBEP_SPV_OP_CONSTANT_FALSE:
    case CMPBEP_SPV_OP_CONSTANT:
    case CMPBEP_SPV_OP_CONSTANT_NULL:
    case CMPBEP_SPV_OP_SPEC_CONSTANT_TRUE:
    case CMPBEP_SPV_OP_SPEC_CONSTANT_FALSE:
    case CMPBEP_SPV_OP_SPEC_CONSTANT:
        return true;
    default:
        return false;
    }
}

uint64_t spirv_constant_bits(SpirvTranslator *t, uint32_t id, uint32_t lane)
{
    if (!t->constant_memo || !t->ids)
        return 0;
    spirvc_eval e = {t, id, false, 0, 0};
    if (!e.normalise(&id, &lane) || id >= t->id_bound)
        return 0;
    uint64_t v;
    if (e.memo_get(id, lane, &v))
        return v;
    /* Pending pairs; every pushed pair is one not yet known, and it is
     * known before it is popped, so the stack holds each pair at most once. */
    uint32_t capacity = 64, depth = 0;
    spirvc_frame *stack =
        static_cast<spirvc_frame *>(cmpbep_pool_alloc(t->parse_pool, capacity * sizeof(spirvc_frame)));
    if (!stack) {
        t->constant_refused = 1;
        spirv_report_out_of_memory(t);
        return 0;
    }
    stack[depth++] = spirvc_frame{id, lane};
    uint64_t result = 0;
    while (depth) {
        const spirvc_frame f = stack[depth - 1];
        e.need = false;
        const uint64_t bits = e.step(f.id, f.lane);
        if (e.need) {
            if (depth == capacity) {
                spirvc_frame *grown = static_cast<spirvc_frame *>(
                    cmpbep_pool_alloc(t->parse_pool, (uint64_t)capacity * 2 * sizeof(spirvc_frame)));
                if (!grown) {
                    t->constant_refused = 1;
                    spirv_report_out_of_memory(t);
                    return 0;
                }
                memcpy(grown, stack, capacity * sizeof(spirvc_frame));
                stack = grown;
                capacity *= 2;
            }
            stack[depth++] = spirvc_frame{e.need_id, e.need_lane};
            continue;
        }
        spirv_constant_memo *&m = t->constant_memo[f.id];
        if (!m)
            m = static_cast<spirv_constant_memo *>(cmpbep_pool_alloc(t->parse_pool, sizeof(spirv_constant_memo)));
        if (!m) {
            t->constant_refused = 1;
            spirv_report_out_of_memory(t);
            return 0;
        }
        m->bits[f.lane] = bits;
        m->valid |= 1u << f.lane;
        result = bits;
        --depth;
    }
    return result;
}

uint64_t spirv_spec_constant_op_bits(SpirvTranslator *t, uint32_t id, uint32_t lane)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, id);
    return rec && rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_OP ? spirv_constant_bits(t, id, lane) : 0;
}

uint64_t spirv_constant_bits_at_path(SpirvTranslator *t, uint32_t id, const uint32_t *indexes, uint32_t count)
{
    const spirvc_target to = spirvc_follow_path(t, id, indexes, count, 0);
    return to.zero ? 0 : spirv_constant_bits(t, to.id, to.lane);
}
