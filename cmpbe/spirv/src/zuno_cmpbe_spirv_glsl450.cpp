/* GLSL.std.450: most instructions are one IR node, the rest go through the
 * built-in expansions the GLSL ES front end shares. An instruction this
 * file does not translate returns 0, which the parser reports as not
 * recognised. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Turns one GLSL.std.450 instruction into IR nodes in the translator's current block and records
// the result under the id in o[1]. spirv_glsl_std_450 first offers the instruction to
// spirvg_special, which reads its own operands because they may be matrices, pointers or packed
// words. An answer of -1 sends it on to the common path, which resolves the result type, brings up
// to three arguments to the result's width, then tries the one-node table and last the switch over
// the shared expansions. A 0 from spirvg_special is final, so a failed instruction is not tried
// again further down.
struct spirvg_row {
    uint8_t instruction;
    uint8_t operands;
    uint8_t result_form;
    cmpbe_op op;
};

// The macro takes the op before the form, while the struct stores the form before the op; the
// expansion swaps them. An instruction with a row here never reaches the switch in
// spirv_glsl_std_450, since the table is searched first.
const spirvg_row spirvg_rows[] = {
#define SPIRV_GLSL450_ROW(instruction, operands, op, form) {instruction, operands, form, CMPBE_OP_##op},
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_glsl450.def"
#undef SPIRV_GLSL450_ROW
};

// Instruction numbers within the extended set, compared with o[3]. The find family must stay the
// contiguous range 73 to 75, because two tests below use it as a range.
enum : uint32_t {
    G_ASIN = 16, G_ACOS = 17, G_SINH = 19, G_COSH = 20, G_TANH = 21, G_ASINH = 22, G_ACOSH = 23, G_ATANH = 24,
    G_POW = 26, G_SQRT = 31, G_MODF = 35, G_MODF_STRUCT = 36, G_FMIN = 37, G_UMIN = 38, G_SMIN = 39, G_FMAX = 40,
    G_UMAX = 41, G_SMAX = 42, G_FCLAMP = 43, G_UCLAMP = 44, G_SCLAMP = 45, G_FMIX = 46, G_SMOOTHSTEP = 49,
    G_FMA = 50, G_LDEXP = 53, G_FIND_ILSB = 73, G_FIND_SMSB = 74, G_FIND_UMSB = 75, G_NMIN = 79, G_NMAX = 80,
    G_NCLAMP = 81, G_DETERMINANT = 33, G_MATRIX_INVERSE = 34, G_FREXP = 51, G_FREXP_STRUCT = 52,
    G_PACK_SNORM_4X8 = 54, G_PACK_UNORM_4X8 = 55, G_PACK_SNORM_2X16 = 56, G_PACK_UNORM_2X16 = 57,
    G_PACK_HALF_2X16 = 58, G_PACK_DOUBLE_2X32 = 59, G_UNPACK_SNORM_2X16 = 60, G_UNPACK_UNORM_2X16 = 61,
    G_UNPACK_HALF_2X16 = 62, G_UNPACK_SNORM_4X8 = 63, G_UNPACK_UNORM_4X8 = 64, G_UNPACK_DOUBLE_2X32 = 65,
    G_INTERPOLATE_AT_CENTROID = 76, G_INTERPOLATE_AT_SAMPLE = 77, G_INTERPOLATE_AT_OFFSET = 78,
};

// Core SPIR-V opcodes, a separate number space from the set above: 65 is an access chain when
// compared with a record's opcode and UnpackDouble2x32 when compared with o[3].
enum : uint32_t { SPIRVG_OP_ACCESS_CHAIN = 65, SPIRVG_OP_IN_BOUNDS_ACCESS_CHAIN = 66 };

/* Stores `value` through the pointer id as its pointee type. */
bool spirvg_store_through(SpirvTranslator *t, uint32_t pointer, cmpbep_node *value)
{
    SpirvAccessPath *path = spirv_variable_access_path(t, pointer);
    // Operand 0 of a value's record is its type id, so this is the pointer's own type; the type to
    // store is one step further, under tppo.
    const cmpbe_chunk_TYPE *p = spirv_type_of(t, spirvt_operand(spirvt_record(t, pointer), 0));
    if (!path || !value || !p || !p->tppo)
        return false;
    SpirvValue v = {};
    v.kind = SPIRV_VALUE_NODE;
    v.value = value;
    return spirv_emit_store_value(t, &p->tppo->pointed_type, path, &v);
}

/* The instructions on matrices, structures, pointers and packed words:
 * 1 or 0 as the set's handler returns, -1 for any other instruction. */
int spirvg_special(SpirvTranslator *t, const uint32_t *o, uint32_t count)
{
    // Four words precede the arguments: result type, result id, set and instruction. A count of 6
    // therefore means two arguments, at o[4] and o[5]. The caller has already refused counts below
    // 5, so the subtraction cannot wrap and o[4] exists.
    const uint32_t instruction = o[3], nargs = count - 4;
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, o[0]);
    if (!d)
        return 0;
    switch (instruction) {
    case G_DETERMINANT:
    case G_MATRIX_INVERSE: {
        // A determinant's result is a scalar and describes itself; an inverse's result is a
        // matrix, so its scalar comes from the column type.
        const cmpbe_chunk_TPGE *g = instruction == G_DETERMINANT ? d->tpge : d->tpma ? &d->tpma->column_type : nullptr;
        if (nargs != 1 || !g)
            return 0;
        // The element size follows the precision of the result id, and the columns are then read
        // at that size so the arithmetic and the result agree.
        const uint32_t code = cmpbep_type_element_size_code(spirv_relaxed_type(t, o[1], spirv_ir_scalar_type(g)));
        cmpbep_node *columns[4] = {}, *out[4] = {};
        uint32_t n = 0;
        // The matrix must be square, since both expansions take a single size: three columns of
        // three lanes pass, three columns of four lanes do not. The column count is tested first,
        // so columns[0] is set by the time its type is read.
        if (!spirv_columns_at_size(t, o[4], code, columns, &n) || n < 2 || n > 4 ||
            cmpbep_type_vector_size(columns[0]->type) != n)
            return 0;
        if (instruction == G_DETERMINANT)
            return spirv_set_node(t, o[1], cmpbep_build_determinant(sh, b, columns, n)) ? 1 : 0;
        if (!cmpbep_build_inverse(sh, b, columns, n, out))
            return 0;
        // An inverse is several nodes, one per column, so it goes into the value table as a
        // columns value instead of through spirv_set_node.
        SpirvValue v = {};
        v.kind = SPIRV_VALUE_COLUMNS;
        v.count = n;
        for (uint32_t i = 0; i < n; ++i)
            v.columns[i] = out[i];
        t->values[o[1]] = v;
        return 1;
    }
    case G_MODF_STRUCT:
    case G_FREXP_STRUCT:
    case G_FREXP: {
        // Frexp has a second argument, the pointer that receives the exponent; the two structure
        // forms return both parts and take x alone. A wrong count leaves x null and fails below.
        cmpbep_node *x = nargs == (instruction == G_FREXP ? 2u : 1u) ? spirv_node_of(t, o[4], nullptr) : nullptr;
        if (!x)
            return 0;
        // Truncation rounds toward zero, so both parts keep the sign of x: -2.75 gives whole -2
        // and fraction -0.75. The pair is ordered fraction first, then whole.
        if (instruction == G_MODF_STRUCT) {
            cmpbep_node *whole = cmpbe_build_op1(sh, b, CMPBE_OP_TRUNC, x->type, x);
            return whole ? spirv_set_pair(t, o[1], cmpbe_build_op2(sh, b, CMPBE_OP_FSUB, x->type, x, whole), whole) : 0;
        }
        cmpbep_node *exponent = nullptr;
        cmpbep_node *mantissa = cmpbep_build_frexp(sh, b, x, &exponent);
        if (instruction == G_FREXP_STRUCT)
            return spirv_set_pair(t, o[1], mantissa, exponent);
        // The exponent is stored before the mantissa is recorded, so a pointer that cannot be
        // written leaves the result id without a value from here.
        return mantissa && spirvg_store_through(t, o[5], exponent) && spirv_set_node(t, o[1], mantissa) ? 1 : 0;
    }
    case G_PACK_SNORM_4X8: case G_PACK_UNORM_4X8: case G_PACK_SNORM_2X16: case G_PACK_UNORM_2X16:
    case G_PACK_HALF_2X16: case G_PACK_DOUBLE_2X32: case G_UNPACK_SNORM_2X16: case G_UNPACK_UNORM_2X16:
    case G_UNPACK_HALF_2X16: case G_UNPACK_SNORM_4X8: case G_UNPACK_UNORM_4X8: case G_UNPACK_DOUBLE_2X32: {
        /* Packed words and their lanes are 32-bit whatever the precision. */
        cmpbep_node *a = nargs == 1 ? spirv_node_at_size(t, o[4], CMPBEP_SIZE_CODE_32) : nullptr;
        // This one test covers both a wrong argument count and an operand without a value for the
        // whole packing group.
        if (!a)
            return 0;
        const cmpbe_type f16x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 2);
        const cmpbe_type f32x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 2);
        const cmpbe_type f64 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_64, 1);
        const cmpbe_type u32x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
        cmpbep_node *n = nullptr;
        switch (instruction) {
        case G_PACK_SNORM_4X8: case G_PACK_UNORM_4X8: case G_PACK_SNORM_2X16: case G_PACK_UNORM_2X16:
            // The builder is told the sign but not 4x8 or 2x16; that difference reaches it through
            // the type of the argument alone.
            n = cmpbep_build_pack_norm(sh, b, a, instruction == G_PACK_SNORM_4X8 || instruction == G_PACK_SNORM_2X16);
            break;
        case G_PACK_HALF_2X16: {
            // The floats become halves first, because the packing step joins two lanes that are
            // already 16 bits wide.
            cmpbep_node *h = cmpbe_build_op1_int(sh, b, CMPBE_OP_FPTRUNC, f16x2, 3, a);
            n = h ? cmpbep_build_pack_half(sh, b, h) : nullptr;
            break;
        }
        case G_PACK_DOUBLE_2X32:
            n = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, f64, spirv_node_of(t, o[4], nullptr));
            break;
        case G_UNPACK_SNORM_2X16: case G_UNPACK_UNORM_2X16:
            // The lane type passed here selects the split of the word: two lanes of 16 bits,
            // against four of 8 bits in the 4x8 case below.
            n = cmpbep_build_unpack_norm(sh, b, a, instruction == G_UNPACK_SNORM_2X16,
                                         cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 2));
            break;
        case G_UNPACK_SNORM_4X8: case G_UNPACK_UNORM_4X8:
            n = cmpbep_build_unpack_norm(sh, b, a, instruction == G_UNPACK_SNORM_4X8,
                                         cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 4));
            break;
        case G_UNPACK_HALF_2X16: {
            // The reverse order of PackHalf2x16: split the word into two halves, then extend them
            // to the 32-bit floats the result needs.
            cmpbep_node *h = cmpbep_build_unpack_half(sh, b, a);
            n = h ? cmpbe_build_op1(sh, b, CMPBE_OP_FPEXT, f32x2, h) : nullptr;
            break;
        }
        default: /* UnpackDouble2x32 */
            // The double is fetched again at its own width, since a was requested at 32 bits and a
            // bitcast needs 64 bits on both sides, here two lanes of 32.
            n = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, u32x2, spirv_node_of(t, o[4], nullptr));
            break;
        }
        return n && spirv_set_node(t, o[1], n) ? 1 : 0;
    }
    case G_INTERPOLATE_AT_CENTROID:
    case G_INTERPOLATE_AT_SAMPLE:
    case G_INTERPOLATE_AT_OFFSET: {
        // Centroid takes the interpolant alone; the sample and offset forms add the sample number
        // or the offset in o[5].
        const uint32_t want = instruction == G_INTERPOLATE_AT_CENTROID ? 1u : 2u;
        if (t->stage != CMPBEP_STAGE_FRAGMENT || !d->tpge || nargs != want)
            return 0;
        /* The qualifiers are the variable's: follow a chain to its base. */
        uint32_t base = o[4];
        // An access chain's operands start with its type and result id, so operand 2 is the base
        // pointer. The decorations sit on that variable and not on the chain's id.
        const cmpbe_spirv_id *rec = spirvt_record(t, base);
        if (rec && (rec->opcode == SPIRVG_OP_ACCESS_CHAIN || rec->opcode == SPIRVG_OP_IN_BOUNDS_ACCESS_CHAIN))
            base = spirvt_operand(rec, 2);
        // The base is an id taken from the module and indexes t->ids directly below, so it must be
        // under the bound.
        if (base >= t->id_bound)
            return 0;
        const cmpbe_spirv_decoration_set *decorations = &t->ids[base].decorations;
        // Flat is tested before no-perspective and therefore wins if both are present; a variable
        // with neither is interpolated smoothly.
        const uint32_t interpolation = spirv_decorations_has(decorations, CMPBEP_SPV_DEC_FLAT) ? CMPBEP_INTERP_FLAT
                                       : spirv_decorations_has(decorations, CMPBEP_SPV_DEC_NO_PERSPECTIVE)
                                           ? CMPBEP_INTERP_NOPERSPECTIVE
                                           : CMPBEP_INTERP_SMOOTH;
        const cmpbe_type type = spirv_ir_scalar_type(d->tpge);
        SpirvAccessPath *path = spirv_variable_access_path(t, o[4]);
        if (!path || !path->symbol || path->symbol->kind != 1)
            return 0;
        /* Varying loads address whole locations: a lane of one (`v.y`,
         * `v[i]`) is interpolated with its location's whole vector, then
         * picked as a plain read picks it. */
        SpirvAccessPath at_location = *path;
        // The lane is cleared in the copy alone. The original path keeps it, because
        // spirv_location_lane needs it after the load.
        at_location.has_lane = 0;
        at_location.lane_index = nullptr;
        // With a lane selected, the load takes the location's full vector. For `v.y` of a
        // three-lane 32-bit vector, type is one lane but loaded is three, and the address is made
        // for 12 bytes instead of 4.
        const cmpbe_type loaded = path->has_lane ? cmpbep_type_with_vector_size(type, path->lanes) : type;
        cmpbep_node *address = access_path_address(t, &at_location, b, 1, cmpbep_type_size_bytes(loaded));
        if (!address)
            return 0;
        cmpbep_node *n = nullptr;
        if (instruction == G_INTERPOLATE_AT_CENTROID) {
            n = cmpbep_build_centroid_load(sh, b, loaded, interpolation, address);
        } else {
            // An operand without a value leaves n null, which passes through the lane step below
            // and ends as a 0.
            cmpbep_node *where = spirv_node_of(t, o[5], nullptr);
            if (where && instruction == G_INTERPOLATE_AT_SAMPLE)
                n = cmpbep_build_varying_load_sample(sh, b, loaded, interpolation, address, where);
            else if (where)
                n = cmpbep_build_varying_load_explicit(sh, b, loaded, interpolation, address, where, 0);
        }
        n = n ? spirv_location_lane(t, b, n, path, type) : nullptr;
        return n && spirv_set_node(t, o[1], n) ? 1 : 0;
    }
    // Leaves the instruction to the common path. Modf with a pointer goes that way, although its
    // structure form is handled above.
    default: return -1;
    }
}

} // namespace

// Handler for the instruction set. o points at the result type word and count covers the words
// from there on; a result of 0 means the instruction was not translated.
int spirv_glsl_std_450(SpirvParser *parser, const uint32_t *o, uint32_t count)
{
    // The cast is unchecked: the parser passed in must be the base of a SpirvTranslator.
    SpirvTranslator *t = static_cast<SpirvTranslator *>(parser);
    // Needs at least one argument, which also keeps count - 4 from wrapping, and an open block to
    // put the nodes in.
    if (count < 5 || !t->current_block)
        return 0;
    const int special = spirvg_special(t, o, count);
    // Zero counts as an answer too: it is a failure inside the special cases, and the common path
    // must not pick it up.
    if (special >= 0)
        return special;
    const uint32_t instruction = o[3];
    const uint32_t nargs = count - 4;
    cmpbe_type r;
    if (!spirv_result_type(t, o[0], o[1], &r))
        return 0;
    // The sign is that of the result type, and it decides how narrower integer arguments are
    // extended.
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, o[0]);
    const bool is_signed = g && g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    const uint32_t code = cmpbep_type_element_size_code(r);
    cmpbep_node *a[3] = {};
    // At most three arguments are gathered, the size of the array. Later tests compare nargs
    // itself, so a longer instruction is not mistaken for a three-argument one.
    for (uint32_t i = 0; i < nargs && i < 3; ++i) {
        // The second argument of Modf is a pointer and is resolved as an access path in its own
        // case, not as a node.
        if (instruction == G_MODF && i == 1)
            break;
        cmpbep_node *n = spirv_node_of(t, o[4 + i], nullptr);
        if (!n)
            return 0;
        /* Integer arguments keep their own width for the find family. */
        const bool keep = instruction >= G_FIND_ILSB && instruction <= G_FIND_UMSB;
        // Converting first could change a find result: a 64-bit argument with just bit 40 set
        // would become zero if cut to a 32-bit result's width.
        if (!(a[i] = keep ? n : spirv_convert_width(t, n, code, is_signed)))
            return 0;
    }
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    for (const spirvg_row &row : spirvg_rows) {
        if (row.instruction != instruction)
            continue;
        if (nargs != row.operands)
            return 0;
        // Form 0 keeps the declared result type. Form 1 takes one lane of the first argument's
        // element type, so a three-lane float argument gives a single float; form 2 takes the
        // first argument's type whole.
        cmpbe_type type = r;
        if (row.result_form == 1)
            type = cmpbep_type_with_vector_size(a[0]->type, 1);
        else if (row.result_form == 2)
            type = a[0]->type;
        // A count other than 1 or 2 builds a three-operand node, so a row must not name more than
        // three. The count test above ensures that the arguments used are set.
        cmpbep_node *n = row.operands == 1   ? cmpbe_build_op1(sh, b, row.op, type, a[0])
                         : row.operands == 2 ? cmpbe_build_op2(sh, b, row.op, type, a[0], a[1])
                                             : cmpbe_build_op3(sh, b, row.op, type, a[0], a[1], a[2]);
        return spirv_set_node(t, o[1], n);
    }
    // The count is checked before the arguments are used, because slots beyond nargs are still
    // null.
    auto need = [&](uint32_t n) { return nargs == n; };
    cmpbep_node *n = nullptr;
    switch (instruction) {
    case G_ASIN: n = need(1) ? cmpbep_build_asin(sh, b, a[0]) : nullptr; break;
    case G_ACOS: n = need(1) ? cmpbep_build_acos(sh, b, a[0]) : nullptr; break;
    case G_SINH: n = need(1) ? cmpbep_build_sinh(sh, b, a[0]) : nullptr; break;
    case G_COSH: n = need(1) ? cmpbep_build_cosh(sh, b, a[0]) : nullptr; break;
    case G_TANH: n = need(1) ? cmpbep_build_tanh(sh, b, a[0]) : nullptr; break;
    case G_ASINH: n = need(1) ? cmpbep_build_asinh(sh, b, a[0]) : nullptr; break;
    case G_ACOSH: n = need(1) ? cmpbep_build_acosh(sh, b, a[0]) : nullptr; break;
    case G_ATANH: n = need(1) ? cmpbep_build_atanh(sh, b, a[0]) : nullptr; break;
    case G_POW: n = need(2) ? cmpbep_build_pow(sh, b, a[0], a[1]) : nullptr; break;
    case G_SQRT: n = need(1) ? cmpbep_build_sqrt(sh, b, a[0]) : nullptr; break;
    // The sign flag is set for SMin alone. FMin and UMin pass the same flags, so the builder has
    // just the operand type to tell them apart, and NMin builds exactly what FMin does.
    case G_FMIN:
    case G_UMIN:
    case G_SMIN:
    case G_NMIN: n = need(2) ? cmpbep_build_min_max(sh, b, 0, instruction == G_SMIN, a[0], a[1]) : nullptr; break;
    case G_FMAX:
    case G_UMAX:
    case G_SMAX:
    case G_NMAX: n = need(2) ? cmpbep_build_min_max(sh, b, 1, instruction == G_SMAX, a[0], a[1]) : nullptr; break;
    case G_FCLAMP:
    case G_UCLAMP:
    case G_SCLAMP:
    case G_NCLAMP:
        n = need(3) ? cmpbep_build_clamp(sh, b, instruction == G_SCLAMP, a[0], a[1], a[2]) : nullptr;
        break;
    case G_FMIX: n = need(3) ? cmpbep_build_mix(sh, b, a[0], a[1], a[2]) : nullptr; break;
    case G_SMOOTHSTEP: n = need(3) ? cmpbep_build_smoothstep(sh, b, a[0], a[1], a[2]) : nullptr; break;
    case G_FMA: {
        if (!need(3))
            return 0;
        /* Computed at 32 bits, the result brought back to its width. */
        cmpbep_node *x = spirv_convert_width(t, a[0], 2, false), *y = spirv_convert_width(t, a[1], 2, false),
                    *z = spirv_convert_width(t, a[2], 2, false);
        n = x && y && z ? spirv_convert_width(t, cmpbep_build_fma(sh, b, x, y, z), code, false) : nullptr;
        break;
    }
    case G_LDEXP: {
        // The exponent is read again in its own form: a[1] was converted to the width of the float
        // result and treated as unsigned, which would spoil a negative exponent when widened.
        cmpbep_node *e = need(2) ? spirv_node_of(t, o[5], nullptr) : nullptr;
        n = e ? cmpbep_build_ldexp(sh, b, a[0], e) : nullptr;
        break;
    }
    case G_MODF: {
        if (!need(2))
            return 0;
        SpirvAccessPath *path = spirv_variable_access_path(t, o[5]);
        cmpbep_node *whole = path ? cmpbe_build_op1(sh, b, CMPBE_OP_TRUNC, r, a[0]) : nullptr;
        SpirvValue v = {};
        v.kind = SPIRV_VALUE_NODE;
        v.value = whole;
        // The whole part has the type of x, which is also the result type, so that type describes
        // the store through the pointer.
        const cmpbe_chunk_TYPE *d = spirv_type_of(t, o[0]);
        if (!whole || !d || !spirv_emit_store_value(t, d, path, &v))
            return 0;
        // The fraction is what truncation removed: 5.25 stores 5 through the pointer and returns
        // 0.25.
        n = cmpbe_build_op2(sh, b, CMPBE_OP_FSUB, r, a[0], whole);
        break;
    }
    case G_FIND_ILSB: n = need(1) ? cmpbep_build_find_lsb(sh, b, a[0], 0) : nullptr; break;
    case G_FIND_SMSB:
    case G_FIND_UMSB: n = need(1) ? cmpbep_build_find_msb(sh, b, instruction == G_FIND_SMSB, a[0], 0) : nullptr; break;
    default: return 0;
    }
    // The find builders may answer at the argument's width. Sign extension keeps the "no bit
    // found" answer of -1 intact: 16 bits of ones would otherwise become 65535 in a 32-bit result.
    if (n && cmpbep_type_element_size_code(n->type) != code && instruction >= G_FIND_ILSB && instruction <= G_FIND_UMSB)
        n = spirv_convert_width(t, n, code, true);
    return n ? spirv_set_node(t, o[1], n) : 0;
}
