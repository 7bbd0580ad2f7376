/* Texture built-in calls: each call is reduced to the operand and
 * parameter records of a lookup, from the version-1.00 table by built-in
 * id or from the sampler-kind table and the id's rules, and handed to the
 * texture builders. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

// Lowers GLSL ES texture calls to IR lookups. Both entry points take the row of the sampler's
// kind, turn it into a parameter record, and then override what the particular call decides, such
// as mode, level and projection. An operand record is filled beside it with the handles, the
// coordinate and whichever of level, offset and comparison value the call passes. Lookups are
// built four lanes wide and cut to the call's own type at the end. The tables are constant and the
// functions keep no state of their own; new nodes go to the context's current block.
struct sampler_row {
    uint8_t kind, size;
    uint8_t transform;
    uint8_t array, multisample, shadow, coordinate_class;
};

// The same .def file is included once per table with a different row macro defined, so the
// argument order here must match the rows there.
constexpr sampler_row sampler_rows[] = {
#define CMPBEP_TEX_SAMPLER_ROW(kind, size, transform, array, ms, shadow, cls)                                           \
    {kind, size, transform, array, ms, shadow, cls},
#include "cmpbe/translate/src/zuno_cmpbe_translate_texture_calls.def"
#undef CMPBEP_TEX_SAMPLER_ROW
};

// Serves a kind that has no row, including the 0 that kind_of gives for a missing type. The macro
// carries no kind argument, so the leading 0 fills that member.
constexpr sampler_row default_row = {
#define CMPBEP_TEX_SAMPLER_DEFAULT(size, transform, array, ms, shadow, cls) 0, size, transform, array, ms, shadow, cls
#include "cmpbe/translate/src/zuno_cmpbe_translate_texture_calls.def"
#undef CMPBEP_TEX_SAMPLER_DEFAULT
};

// One version-1.00 built-in. level_at is the index of the argument that becomes the level,
// counting the sampler as 0; it is signed because a negative value means there is none.
struct es100_row {
    uint16_t id;
    uint8_t transform;
    int8_t level_at;
    uint8_t size, mode, coordinate_class, explicit_level, shadow;
};

// Rows must stand in id order without gaps from 130 to 143, since the lookup indexes with id - 130
// and does not compare the id member.
constexpr es100_row es100_rows[] = {
#define CMPBEP_TEX_ES100_ROW(id, transform, level_at, size, mode, cls, explicit_level, shadow)                          \
    {id, transform, level_at, size, mode, cls, explicit_level, shadow},
#include "cmpbe/translate/src/zuno_cmpbe_translate_texture_calls.def"
#undef CMPBEP_TEX_ES100_ROW
};

// The reference points into a constant table, so callers may keep it.
const sampler_row &row_of(uint32_t kind)
{
    for (const sampler_row &row : sampler_rows)
        if (row.kind == kind)
            return row;
    return default_row;
}

// Gives 0 for a child that is out of range, null or untyped, so callers need no check of their
// own.
uint32_t kind_of(const cmpbep_essl_node *node, uint32_t child)
{
    const cmpbep_essl_node *c = child < node->child_count ? node->children[child] : nullptr;
    return c && c->type ? c->type->kind : 0;
}

// 1 for a signed integer result, 2 for an unsigned one, 0 for everything else including no type.
uint32_t result_kind_of(const cmpbep_essl_type *type)
{
    if (!type || type->kind != CMPBEP_ESSL_KIND_INT)
        return 0;
    return type->is_unsigned ? 2u : 1u;
}

uint32_t lanes_of(const cmpbep_node *v)
{
    const uint32_t n = cmpbep_type_vector_size(v->type);
    return n ? n : 1;
}

/* The parameter record of a sampler kind's row. */
cmpbep_texture_params params_of_row(const sampler_row &row, uint32_t kind, const cmpbep_essl_type *result)
{
    cmpbep_texture_params p = {};
    p.coordinate_size = row.size;
    p.transform = row.transform;
    // Only a default taken from the sampler; texel fetches, gathers and the version-1.00 calls
    // replace it.
    p.mode = row.shadow ? CMPBEP_TEX_MODE_SHADOW : CMPBEP_TEX_MODE_PLAIN;
    p.coordinate_class = row.coordinate_class;
    p.result_kind = result_kind_of(result);
    p.sampler_kind = kind;
    p.array = row.array;
    p.multisample = row.multisample;
    p.shadow = row.shadow;
    return p;
}

/* The four-lane type of a lookup's result. */
cmpbe_type lookup_type(const cmpbep_essl_type *result)
{
    // Element kind and size come from the call's result, so a scalar shadow result still gets a
    // four-lane lookup of its own element type.
    const cmpbe_type t = cmpbep_essl2ir_type(result);
    return cmpbep_type_make(cmpbep_type_kind(t), cmpbep_type_element_size_code(t), 4);
}

/* The call's own value: the lanes its type has. */
cmpbep_node *as_call_type(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node, cmpbep_node *result)
{
    // A failed builder passes through as null, so callers can wrap the builder call directly.
    if (!result)
        return nullptr;
    const cmpbe_type t = cmpbep_essl2ir_type(node->type);
    if (t == result->type)
        return result;
    // A scalar type may report size 0 and still needs one lane: a scalar result keeps lane 0 of
    // the four, a three-lane result keeps lanes 0 to 2.
    const uint32_t n = cmpbep_type_vector_size(t) ? cmpbep_type_vector_size(t) : 1;
    const cmpbe_swizzle s = cmpbep_swizzle_identity(n);
    return cmpbe_build_swizzle(ctx->shader, ctx->block, t, s, result);
}

/* The handles: the sampler operand itself, or with essl_on_spirv the
 * sampler's address and its combined handle. */
void handles(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node, cmpbep_node *sampler,
             cmpbep_texture_operands *o)
{
    // Both handles fall back to the plain operand, which also stays in place when no IR symbol is
    // found or a node cannot be built below.
    o->sampler_address = sampler;
    o->sampler = sampler;
    if (!cmpbep_shader_get_options(ctx->shader)->essl_on_spirv)
        return;
    cmpbep_essl_symbol *s = cmpbep_essl2ir_base_variable(node->children[0]);
    cmpbep_symbol *ir = s ? cmpbep_essl2ir_ir_symbol(ctx, s->sampler_part ? s->sampler_part : s) : nullptr;
    if (!ir)
        return;
    cmpbep_node *address = cmpbe_build_addr_of(ctx->shader, ctx->block, sampler->type, ir);
    cmpbep_node *handle = address ? cmpbe_build_op1(ctx->shader, ctx->block, CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER,
                                                    sampler->type, address)
                                  : nullptr;
    // The two are replaced together or not at all, so the record never mixes an address with the
    // plain operand.
    if (address && handle) {
        o->sampler_address = address;
        o->sampler = handle;
    }
}

/* The gather mode of a component argument: a constant 1, 2 or 3 picks that
 * component, anything else component 0. */
uint32_t gather_mode(const cmpbep_node *component)
{
    if (component && component->op == CMPBE_OP_CONSTANT) {
        const int64_t c = cmpbep_node_const_lane_int(component, 0);
        // Relies on the gather modes of components 1 to 3 directly following
        // CMPBEP_TEX_MODE_GATHER: a constant 2 gives that value plus 2.
        if (c >= 1 && c <= 3)
            return CMPBEP_TEX_MODE_GATHER + (uint32_t)c;
    }
    return CMPBEP_TEX_MODE_GATHER;
}

// The divisor is the coordinate's last lane: a three-lane coordinate divides by z, any other by w.
uint32_t projective(const cmpbep_node *coordinate)
{
    return lanes_of(coordinate) == 3 ? CMPBEP_TEX_TRANSFORM_DIVIDE_Z : CMPBEP_TEX_TRANSFORM_DIVIDE_W;
}

} // namespace

// The meaning of the level argument depends on the sampler: a sample index for multisample kinds,
// a level for kinds with more than one coordinate, and ignored otherwise.
cmpbep_node *cmpbep_essl2ir_texel_fetch(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                        cmpbep_node *sampler, cmpbep_node *coordinate, cmpbep_node *level,
                                        cmpbep_node *offset)
{
    if (!sampler || !coordinate)
        return nullptr;
    const uint32_t kind = kind_of(node, 0);
    cmpbep_texture_params p = params_of_row(row_of(kind), kind, node->type);
    // A fetch reads a texel without comparing, so whatever the row says about shadow is dropped.
    p.mode = CMPBEP_TEX_MODE_PLAIN;
    p.shadow = 0;
    p.explicit_level = p.coordinate_size > 1 && !p.multisample;
    cmpbep_texture_operands o = {};
    handles(ctx, node, sampler, &o);
    o.coordinate = coordinate;
    if (p.multisample)
        o.sample = level;
    else if (p.explicit_level)
        o.level = level;
    o.offset = offset;
    return as_call_type(ctx, node,
                        cmpbep_build_texel_fetch(ctx->shader, ctx->block, lookup_type(node->type), &o, &p));
}

cmpbep_node *cmpbep_essl2ir_texture_call(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node, uint32_t count,
                                         cmpbep_node *const *operands)
{
    cmpbep_shader *sh = ctx->shader;
    cmpbep_block *b = ctx->block;
    const uint32_t id = node->op.op;
    if (count < 1 || !operands[0])
        return nullptr;
    cmpbep_node *arg[5] = {};
    // A null operand within the first five fails the whole call, so after this loop a null arg
    // entry means the argument was not passed.
    for (uint32_t i = 0; i < count && i < 5; ++i)
        if (!(arg[i] = operands[i]))
            return nullptr;
    /* textureSize without a level reads level 0. */
    if (count < 2)
        arg[1] = cmpbep_node_new_const_int(sh, b, 0, 1, CMPBEP_SIZE_CODE_32);
    if (!arg[1])
        return nullptr;
    const uint32_t kind = kind_of(node, 0);
    const sampler_row &row = row_of(kind);
    cmpbep_texture_params p = params_of_row(row, kind, node->type);
    int level_at = -1, offset_at = -1, compare_at = -1;
    // For these ids the built-in, not the sampler's row, decides the shape of the lookup; only the
    // sampler kind and the result kind survive from the row.
    if (id >= 130 && id <= 143) {
        const es100_row &r = es100_rows[id - 130];
        p.transform = r.transform;
        level_at = r.level_at;
        p.coordinate_size = r.size;
        p.mode = r.mode;
        p.coordinate_class = r.coordinate_class;
        p.explicit_level = r.explicit_level;
        p.shadow = r.shadow;
        p.array = 0;
        p.multisample = 0;
    } else {
        switch (id) {
        case 144:
            return cmpbep_build_texture_size(sh, b, cmpbep_essl2ir_type(node->type), arg[0], nullptr, arg[1],
                                             row.size, row.array);
        case 145:
            level_at = 2;
            // A shadow cube array uses all four coordinate lanes, so its comparison value comes as
            // argument 2, where other samplers have the optional bias.
            if (row.array && row.shadow && row.transform == CMPBEP_TEX_TRANSFORM_CUBE) {
                level_at = -1;
                p.mode = CMPBEP_TEX_MODE_SHADOW;
                compare_at = 2;
            }
            break;
        case 146: level_at = 2; p.transform = projective(arg[1]); break;
        case 147: p.explicit_level = 1; break;
        case 148: level_at = 3; offset_at = 2; break;
        case 152: offset_at = 3; p.explicit_level = 1; break;
        case 153: p.explicit_level = 1; p.transform = projective(arg[1]); break;
        case 154: offset_at = 3; p.explicit_level = 1; p.transform = projective(arg[1]); break;
        case 155: p.gradients = 1; break;
        case 156: p.gradients = 1; offset_at = 4; break;
        case 157: p.gradients = 1; p.transform = projective(arg[1]); break;
        case 158: p.gradients = 1; offset_at = 4; p.transform = projective(arg[1]); break;
        case 226:
        case 227:
        case 251: {
            p.explicit_level = 1;
            p.gather = 1;
            const uint32_t component_at = id == 226 ? 2 : 3;
            // In the offset forms a shadow sampler has its comparison value at 2 and the offset at
            // 3; other samplers have the offset at 2 and the component at 3.
            if (id != 226)
                offset_at = row.shadow ? 3 : 2;
            if (row.shadow) {
                p.mode = CMPBEP_TEX_MODE_SHADOW_GATHER;
                compare_at = 2;
            } else {
                p.mode = gather_mode(component_at < count ? arg[component_at] : nullptr);
            }
            p.offsets_array = id == 251;
            break;
        }
        default: /* textureProjOffset and any other id */
            level_at = 3;
            offset_at = 2;
            p.transform = projective(arg[1]);
            break;
        }
    }
    cmpbep_texture_operands o = {};
    handles(ctx, node, arg[0], &o);
    o.coordinate = arg[1];
    if (p.gradients) {
        if (count < 4)
            return nullptr;
        // Cube gradients have their own builder, which makes the complete lookup; the other shapes
        // first reduce the two gradients to a level.
        if (p.transform == CMPBEP_TEX_TRANSFORM_CUBE) {
            p.gradients = 1;
            return as_call_type(ctx, node, cmpbep_build_cube_grad(sh, b, lookup_type(node->type), &p, &o, arg[2],
                                                                 arg[3], nullptr));
        }
        o.level = cmpbep_build_gradient_level(sh, b, o.sampler_address, o.sampler, arg[2], arg[3], &p);
        if (!o.level)
            return nullptr;
    } else if (p.explicit_level) {
        // Gathers read level 0 and take no level argument; for the other explicit-level calls
        // argument 2 is the level, and its absence fails the call.
        o.level = p.gather ? cmpbep_node_new_const_float(sh, b, 1, CMPBEP_SIZE_CODE_32, 0.0) : arg[2];
        if (!o.level)
            return nullptr;
    }
    // Optional arguments are taken only when passed: texture(s, P) has count 2, so level_at 2
    // leaves the level null.
    if (level_at >= 0 && (uint32_t)level_at < count)
        o.level = arg[level_at];
    if (offset_at >= 0 && (uint32_t)offset_at < count)
        o.offset = arg[offset_at];
    if (compare_at >= 0 && (uint32_t)compare_at < count)
        o.compare = arg[compare_at];
    // The four offsets are read as operands of one constructor node, so any other form is reported
    // as unsupported before the lookup is built.
    if (p.offsets_array && (!o.offset || o.offset->op != CMPBE_OP_BUILTIN_CONSTRUCTOR ||
                            cmpbep_node_operand_count(o.offset) < 4))
        return cmpbep_essl2ir_unsupported(ctx, "textureGatherOffsets with offsets that are not an array value");
    return as_call_type(ctx, node, cmpbep_build_texture(sh, b, lookup_type(node->type), &o, &p));
}
