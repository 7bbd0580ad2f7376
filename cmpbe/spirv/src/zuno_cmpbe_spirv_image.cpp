/* Image and sampler instructions: combining an image with a sampler,
 * sampling in its variants, fetches, gathers, image reads and writes and
 * the size, level, sample and level-of-detail queries. Each fills the operand and parameter
 * records of the texture and image builders the GLSL front end uses too;
 * the image's own descriptor comes from its OpTypeImage operands.
 *
 * An image, sampler or sampled image value is a handle record
 * (SPIRV_VALUE_HANDLE): its texture part (the image's address), its
 * sampler part (the sampler's address, or the sampler half of a combined
 * image sampler) and, on targets with resource tables, the descriptor set. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Translates SPIR-V image instructions into IR nodes in the current block. spirv_translate_image
// picks a path by opcode; the paths read the image's properties from its type record, take the
// texture and sampler addresses from a handle value, build the access and record the result under
// the instruction's result id. Joining and splitting sampled images builds no nodes and just
// writes a new handle, which later instructions then read. Lookups have the longest path: optional
// operands, then the lookup parameters, then the level of detail, then the cut to the result's
// lanes. A return of -1 means the opcode is left to the caller, and 0 means translation failed.
enum : uint32_t {
    SPIRVI_OP_IMAGE_TEXEL_POINTER = 60,
    SPIRVI_OP_SAMPLED_IMAGE = 86,
    SPIRVI_OP_SAMPLE_IMPLICIT_LOD = 87,
    SPIRVI_OP_SAMPLE_EXPLICIT_LOD = 88,
    SPIRVI_OP_SAMPLE_DREF_IMPLICIT_LOD = 89,
    SPIRVI_OP_SAMPLE_DREF_EXPLICIT_LOD = 90,
    SPIRVI_OP_SAMPLE_PROJ_IMPLICIT_LOD = 91,
    SPIRVI_OP_SAMPLE_PROJ_DREF_EXPLICIT_LOD = 94,
    SPIRVI_OP_FETCH = 95,
    SPIRVI_OP_GATHER = 96,
    SPIRVI_OP_DREF_GATHER = 97,
    SPIRVI_OP_READ = 98,
    SPIRVI_OP_WRITE = 99,
    SPIRVI_OP_IMAGE = 100,
    SPIRVI_OP_QUERY_SIZE_LOD = 103,
    SPIRVI_OP_QUERY_SIZE = 104,
    SPIRVI_OP_QUERY_LOD = 105,
    SPIRVI_OP_QUERY_LEVELS = 106,
    SPIRVI_OP_QUERY_SAMPLES = 107,
};

/* Image operand mask bits, in the order their operands follow the mask. */
enum : uint32_t {
    SPIRVI_BIAS = 0x1,
    SPIRVI_LOD = 0x2,
    // The one bit that brings two operands, the x and y derivatives; spirvi_read_operands counts
    // it twice.
    SPIRVI_GRAD = 0x4,
    SPIRVI_CONST_OFFSET = 0x8,
    // Shares a field with ConstOffset in spirvi_operands: once read, a constant and a computed
    // offset are treated alike.
    SPIRVI_OFFSET = 0x10,
    SPIRVI_CONST_OFFSETS = 0x20,
    SPIRVI_SAMPLE = 0x40,
    SPIRVI_MIN_LOD = 0x80,
};

/* The capability a MinLod operand needs. */
enum : uint32_t { SPIRVI_CAPABILITY_MIN_LOD = 42 };

/* SPIR-V Dim values. */
enum : uint32_t {
    SPIRVI_1D = 0,
    SPIRVI_2D = 1,
    SPIRVI_3D = 2,
    SPIRVI_CUBE = 3,
    // Treated as a two-dimensional image by both the lookups and the size queries.
    SPIRVI_RECT = 4,
    // Addressed by one integer, so the lookups and size queries handle it together with 1D.
    SPIRVI_BUFFER = 5,
    // Reads of this kind go to spirvi_subpass_read, which takes the position from the fragment
    // instead of the coordinate operand.
    SPIRVI_SUBPASS_DATA = 6,
};

/* What an image type says: OpTypeImage's Dim, Depth, Arrayed, MS and
 * Sampled operands and its texture kind. */
struct spirvi_image {
    // A sampled value of 1 marks an image used with a sampler; spirvi_query chooses between its
    // two size builders by it.
    uint32_t dim, depth, arrayed, ms, sampled, kind;
};

// Works from the value's type, not its handle, so it can run before the value itself is fetched.
// On failure the message has been issued and out is unchanged.
bool spirvi_image_of(SpirvTranslator *t, uint32_t value_id, spirvi_image *out)
{
    uint32_t type_id = spirvt_operand(spirvt_record(t, value_id), 0);
    const cmpbe_spirv_id *rec = spirvt_record(t, type_id);
    // A sampled image type wraps the image type, whose id is its operand 1; one step reaches the
    // record with the image's properties.
    if (rec && rec->opcode == CMPBEP_SPV_OP_TYPE_SAMPLED_IMAGE)
        rec = spirvt_record(t, spirvt_operand(rec, 1));
    // The result id and the sampled type come first, so the properties are operands 2 to 6 and the
    // record must have at least seven. An id without a record fails here as well.
    if (!rec || rec->opcode != CMPBEP_SPV_OP_TYPE_IMAGE || rec->operand_count < 7)
        return spirvp_fail(t, "Operand %u is not an image\n", value_id);
    *out = {rec->operands[2], rec->operands[3], rec->operands[4], rec->operands[5], rec->operands[6],
            spirv_texture_kind(t, rec->operands)};
    return true;
}

const SpirvValue *spirvi_handle(SpirvTranslator *t, uint32_t id)
{
    const SpirvValue *v = spirv_value_of_current(t, id);
    // The address in value must be present for images and samplers alike: a lone sampler keeps its
    // address in value, and aux is filled when it is combined with an image.
    if (!v || v->kind != SPIRV_VALUE_HANDLE || !v->value) {
        spirvp_fail(t, "Operand %u has no image or sampler value\n", id);
        return nullptr;
    }
    return v;
}

// Callers chain this behind their operand checks with &&, so it returns true once the slot is
// written.
bool spirvi_set_handle(SpirvTranslator *t, uint32_t id, void *texture, void *sampler, cmpbep_node *set)
{
    SpirvValue &v = t->values[id];
    // Clears the whole slot first, so no field of an earlier value survives next to the handle.
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_HANDLE;
    v.value = texture;
    v.aux = sampler;
    v.columns[0] = set;
    return true;
}

/* The result's scalar description: kind 0 float, 1 signed, 2 unsigned. */
const cmpbe_chunk_TPGE *spirvi_result(SpirvTranslator *t, uint32_t type_id, uint32_t *kind)
{
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, type_id);
    if (!g) {
        spirvp_fail(t, "Image instruction result type %u is not a scalar or vector\n", type_id);
        return nullptr;
    }
    *kind = g->scalar_type == 2 ? 1 : g->scalar_type == 3 ? 2 : 0;
    // Scalar type 2 gives kind 1, 3 gives kind 2 and other values give 0. Callers use a nonzero
    // kind for integer lanes and kind 1 for signed ones.
    return g;
}

// Issues the message for a missing value itself, so callers need just return on null.
cmpbep_node *spirvi_node(SpirvTranslator *t, uint32_t id)
{
    cmpbep_node *n = spirv_node_of(t, id, t->current_block);
    if (!n)
        spirvp_fail(t, "Operand %u has no value\n", id);
    return n;
}

uint32_t spirvi_lanes(const cmpbep_node *n)
{
    // Vector size 0 stands for a scalar and is counted as one lane, so that lane counts can be
    // compared and added.
    const uint32_t v = cmpbep_type_vector_size(n->type);
    return v ? v : 1;
}

/* The integer coordinate of a texel access; null after a message. */
cmpbep_node *spirvi_texel_coordinate(SpirvTranslator *t, uint32_t id)
{
    cmpbep_node *n = spirvi_node(t, id);
    if (n && (cmpbep_type_kind(n->type) != CMPBEP_TYPE_KIND_INT || spirvi_lanes(n) > 4)) {
        spirvp_fail(t, "Texel coordinate %u is not an integer scalar or vector\n", id);
        return nullptr;
    }
    return n;
}

/* The first `lanes` lanes of `n`. */
cmpbep_node *spirvi_cut(SpirvTranslator *t, cmpbep_node *n, uint32_t lanes)
{
    // A value with no more lanes than asked for is returned as it is, so the result can be
    // narrower than requested; nothing is widened. n must not be null, because its type is read at
    // once.
    if (spirvi_lanes(n) <= lanes)
        return n;
    const cmpbe_type type = cmpbep_type_with_vector_size(n->type, lanes);
    return cmpbe_build_swizzle(t->shader, t->current_block, type, cmpbep_swizzle_identity(lanes), n);
}

/* The image operands after the mask at o[at]: every operand the mask
 * names must lie inside the instruction. */
struct spirvi_operands {
    // A pointer stays null when the mask does not name its operand, and callers test these for
    // presence.
    cmpbep_node *bias, *lod, *dx, *dy, *offset, *sample, *min_lod;
    // The id of the offset array, not a node, since the array is a composite value; 0 when absent.
    uint32_t const_offsets;
};

// at is the index of the mask word, which moves by one when a depth reference or a gather
// component comes before it.
bool spirvi_read_operands(SpirvTranslator *t, const uint32_t *o, uint32_t count, uint32_t at, spirvi_operands *out)
{
    *out = {};
    // The mask is optional. An instruction that ends before it has no image operands, and out is
    // already cleared.
    if (at >= count)
        return true;
    const uint32_t mask = o[at];
    uint32_t next = at + 1;
    // One operand per bit, plus one more for the gradient pair: Grad with ConstOffset is 0xC, two
    // bits and three operands. Bits above the low eight are not counted, and nothing is read for
    // them.
    const uint32_t wanted = (uint32_t)__builtin_popcount(mask & 0xFFu) + ((mask & SPIRVI_GRAD) ? 1u : 0u);
    // at is below count here, so next is at most count and the subtraction cannot wrap. Passing
    // this test keeps the reads of o[next++] below inside the instruction.
    if (wanted > count - next)
        return spirvp_fail(t, "Image operands 0x%x name %u operands; the instruction has %u\n", mask, wanted,
                           count - next);
    // Takes the operand at next and steps past it, so the calls must follow the order of the
    // words.
    auto take = [&](cmpbep_node **into) {
        *into = spirvi_node(t, o[next++]);
        return *into != nullptr;
    };
    // The tests run from the lowest bit to the highest, because the operands follow the mask in
    // that order. Swapping two of them would hand one operand's word to another.
    if ((mask & SPIRVI_BIAS) && !take(&out->bias))
        return false;
    if ((mask & SPIRVI_LOD) && !take(&out->lod))
        return false;
    if ((mask & SPIRVI_GRAD) && (!take(&out->dx) || !take(&out->dy)))
        return false;
    if ((mask & SPIRVI_CONST_OFFSET) && !take(&out->offset))
        return false;
    if ((mask & SPIRVI_OFFSET) && !take(&out->offset))
        return false;
    // The word is consumed here even though it is resolved later; otherwise Sample and MinLod
    // would be read one word too early.
    if (mask & SPIRVI_CONST_OFFSETS)
        out->const_offsets = o[next++];
    if ((mask & SPIRVI_SAMPLE) && !take(&out->sample))
        return false;
    if ((mask & SPIRVI_MIN_LOD) && !take(&out->min_lod))
        return false;
    if (out->min_lod && !spirv_capability_test(t, SPIRVI_CAPABILITY_MIN_LOD))
        return spirvp_fail(t, "Image operand MinLod without the MinLod capability\n");
    return true;
}

/* An offset of 32- or 64-bit lanes saturated to 16 bits. */
cmpbep_node *spirvi_offset(SpirvTranslator *t, cmpbep_node *offset)
{
    // A missing offset passes through as null, and lanes of 16 bits or fewer need no change. A
    // caller must therefore test for presence before it takes null as a failure.
    if (!offset || cmpbep_type_element_size_code(offset->type) <= CMPBEP_SIZE_CODE_16)
        return offset;
    // Saturation keeps the direction of a large offset: 40000 becomes 32767, where dropping the
    // upper bits would give -25536.
    return cmpbe_build_op1(t->shader, t->current_block, CMPBE_OP_ITRUNC_SSAT,
                           cmpbep_type_with_element_size(offset->type, CMPBEP_SIZE_CODE_16), offset);
}

/* The four constant offsets of ConstOffsets joined into one node. */
cmpbep_node *spirvi_const_offsets(SpirvTranslator *t, uint32_t id)
{
    // The array must already be a composite of exactly four members, as parts has four slots and
    // the gather uses one offset per texel.
    const SpirvValue *v = spirv_value_of_current(t, id);
    if (!v || v->kind != SPIRV_VALUE_COMPOSITE || v->count != 4) {
        spirvp_fail(t, "ConstOffsets %u is not an array of four offsets\n", id);
        return nullptr;
    }
    const SpirvValue *members = static_cast<const SpirvValue *>(v->value);
    cmpbep_node *parts[4];
    for (uint32_t i = 0; i < 4; ++i) {
        // A member counts as an offset if it is a plain node; other kinds of value are rejected
        // with the message below.
        cmpbep_node *offset = members[i].kind == SPIRV_VALUE_NODE ? static_cast<cmpbep_node *>(members[i].value) : nullptr;
        if (!offset || !(parts[i] = spirvi_offset(t, offset))) {
            spirvp_fail(t, "ConstOffsets %u is not an array of four offsets\n", id);
            return nullptr;
        }
    }
    // The offsets are joined in array order, so the first pair of lanes belongs to the first
    // texel.
    cmpbep_node *joined = cmpbep_node_new_builtin_constructor(t->shader, t->current_block, 4, parts);
    if (!joined)
        spirv_report_out_of_memory(t);
    return joined;
}

/* The fetch sampler: 3 on targets with resource tables, else 0. */
cmpbep_node *spirvi_fetch_sampler(SpirvTranslator *t)
{
    return cmpbep_node_new_const_int(t->shader, t->current_block, spirv_hw_query_59(t) ? 3 : 0, 1,
                                     CMPBEP_SIZE_CODE_16);
}

/* The level of detail a gradient descriptor carries: its low 16 bits,
 * signed 8.8 fixed point, as a 32-bit float. */
cmpbep_node *spirvi_descriptor_lod(SpirvTranslator *t, cmpbep_node *descriptor)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    // The 64-bit descriptor is viewed as four 16-bit lanes, and lane 0 holds its low bits, where
    // the level is.
    cmpbep_node *halves = descriptor ? cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST,
                                                       cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 4),
                                                       descriptor)
                                     : nullptr;
    cmpbep_node *fixed = halves ? spirv_lane(t, halves, 0) : nullptr;
    /* Through 32 bits: a half holds the fixed-point value exactly only
     * below 8. */
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    // Sign extension matters because a magnified lookup has a negative level: 0xFF80 is -128 and
    // ends as -0.5.
    fixed = fixed ? cmpbe_build_op1(sh, b, CMPBE_OP_SEXT, i32, fixed) : nullptr;
    const cmpbe_type f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *lod = fixed ? cmpbe_build_op1_int(sh, b, CMPBE_OP_SITOFP, f32, 2, fixed) : nullptr;
    // Dividing by 256 removes the eight fraction bits: 0x0280 is 640, which gives level 2.5.
    cmpbep_node *scale = lod ? cmpbep_node_new_const_float(sh, b, 1, CMPBEP_SIZE_CODE_32, 1.0 / 256.0) : nullptr;
    return scale ? cmpbe_build_op2(sh, b, CMPBE_OP_FMUL, f32, lod, scale) : nullptr;
}

/* The level of detail a lookup at the coordinate computes from its screen
 * derivatives, before the sampler's clamp: a gradient descriptor of the
 * coordinate (the face coordinates of a cube direction). Null when out of
 * memory. */
cmpbep_node *spirvi_computed_lod(SpirvTranslator *t, const spirvi_image &image, const SpirvValue *handle,
                                 cmpbep_node *coordinate)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    // The 1D, 2D and 3D images pass their lane count here. A cube passes 0, and its coordinate is
    // replaced by face coordinates below.
    const uint32_t dimension = image.dim == SPIRVI_1D ? 1 : image.dim == SPIRVI_2D ? 2 : image.dim == SPIRVI_3D ? 3 : 0;
    /* The coordinate as the lookup takes it: a cube map's face coordinates
     * (the face in s), any other the lanes of its dimension. */
    if (image.dim == SPIRVI_CUBE)
        coordinate = cmpbep_build_cubemap_coords(sh, b, coordinate);
    cmpbep_node *zero = coordinate ? cmpbep_node_new_const_float(sh, b, 1, CMPBEP_SIZE_CODE_32, 0.0) : nullptr;
    cmpbep_node *descriptor =
        zero ? cmpbe_build_tex_grdesc(sh, b, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1), 1, 0,
                                      dimension, 1, 0, static_cast<cmpbep_node *>(handle->value),
                                      static_cast<cmpbep_node *>(handle->aux), coordinate, zero)
             : nullptr;
    if (!descriptor)
        return nullptr;
    // The image kind is not among the builder's arguments, so it is written to the node once the
    // node exists.
    descriptor->attrs.words[4] = image.kind;
    return spirvi_descriptor_lod(t, descriptor);
}

/* The first `lanes` lanes of a projective coordinate divided by its last
 * lane (after the reference of a depth lookup): the point the lookup
 * reads. Null when out of memory. */
cmpbep_node *spirvi_divided(SpirvTranslator *t, cmpbep_node *coordinate, uint32_t lanes, bool reference)
{
    // The divisor comes right after the coordinate, or one lane later when a reference lies
    // between them: for two lanes that is lane 2 of (s, t, q) and lane 3 of (s, t, reference, q).
    cmpbep_node *q = coordinate ? spirv_lane(t, coordinate, lanes + (reference ? 1 : 0)) : nullptr;
    cmpbep_node *point = q ? spirvi_cut(t, coordinate, lanes) : nullptr;
    if (!point)
        return nullptr;
    // A vector division needs the divisor in each lane: (4, 6, 2) becomes (4, 6) / (2, 2), which
    // is (2, 3). A one-lane point divides by q directly.
    cmpbep_node *divisor = lanes > 1 ? cmpbep_node_new_splat(t->shader, q, point->type, 0) : q;
    return divisor ? cmpbe_build_op2(t->shader, t->current_block, CMPBE_OP_FDIV, point->type, point, divisor)
                   : nullptr;
}

/* OpImageSample*, OpImageFetch, OpImageGather and OpImageDrefGather. */
int spirvi_sample(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    // Result type, result id, image and coordinate are the words these instructions share; later
    // operands are checked once the opcode's form is known.
    if (count < 4)
        return spirv_report_internal_error(t);
    const bool fetch = opcode == SPIRVI_OP_FETCH;
    const bool projective = opcode >= SPIRVI_OP_SAMPLE_PROJ_IMPLICIT_LOD && opcode <= SPIRVI_OP_SAMPLE_PROJ_DREF_EXPLICIT_LOD;
    // Opcodes 93 and 94 are the two projective depth lookups, so they count both here and in the
    // projective range above.
    const bool reference = opcode == SPIRVI_OP_SAMPLE_DREF_IMPLICIT_LOD || opcode == SPIRVI_OP_SAMPLE_DREF_EXPLICIT_LOD ||
                           opcode == 93 || opcode == 94 || opcode == SPIRVI_OP_DREF_GATHER;
    const bool gather = opcode == SPIRVI_OP_GATHER || opcode == SPIRVI_OP_DREF_GATHER;
    // A depth lookup gives a single comparison result, while a depth gather gives four, one for
    // each texel.
    const bool scalar = reference && !gather;
    spirvi_image image;
    if (!spirvi_image_of(t, o[2], &image))
        return 0;
    uint32_t result_kind;
    const cmpbe_chunk_TPGE *result = spirvi_result(t, o[0], &result_kind);
    if (!result)
        return 0;
    const SpirvValue *handle = spirvi_handle(t, o[2]);
    cmpbep_node *coordinate = handle ? spirvi_node(t, o[3]) : nullptr;
    if (!coordinate)
        return 0;
    // The reference or the component sits in o[4] and moves the image operand mask to o[5];
    // without either, the mask is at o[4].
    if ((reference || gather) && count < 5)
        return spirvp_fail(t, "Image instruction %u has no %s operand\n", o[1], reference ? "Dref" : "Component");
    spirvi_operands ops;
    if (!spirvi_read_operands(t, o, count, reference || gather ? 5 : 4, &ops))
        return 0;
    /* A level clamp bounds a computed level: the lookup reads at the
     * larger of its level of detail and the clamp. */
    cmpbep_node *min_lod = nullptr;
    if (ops.min_lod) {
        // A fetch, a gather or an explicit Lod names its level outright, so there is no computed
        // level for a clamp to act on.
        if (fetch || gather || ops.lod)
            return spirvp_fail(t, "Image instruction %u clamps a level it does not compute\n", o[1]);
        if (cmpbep_type_kind(ops.min_lod->type) != CMPBEP_TYPE_KIND_FLOAT || spirvi_lanes(ops.min_lod) != 1)
            return spirvp_fail(t, "MinLod of image instruction %u is not a float scalar\n", o[1]);
        // The clamp is compared with a 32-bit level below, so it is brought to that width first.
        if (!(min_lod = spirv_convert_width(t, ops.min_lod, CMPBEP_SIZE_CODE_32, false)))
            return spirv_report_out_of_memory(t);
    }

    cmpbep_texture_params p = {};
    // Counts the lanes of the position itself, without a layer, divisor or reference; those are
    // added in needed.
    uint32_t lanes;
    switch (image.dim) {
    case SPIRVI_1D:
    case SPIRVI_BUFFER:
        lanes = 1;
        p.coordinate_class = CMPBEP_TEX_CLASS_1D;
        if (projective)
            return spirv_not_built(t, "projective lookups of 1D images");
        p.transform = CMPBEP_TEX_TRANSFORM_NONE;
        break;
    case SPIRVI_2D:
    case SPIRVI_RECT:
        lanes = 2;
        p.coordinate_class = CMPBEP_TEX_CLASS_2D;
        // The transform names the lane that holds the divisor. A plain projective 2D coordinate is
        // (s, t, q), so it is the third; the depth form is rebuilt below as (s, t, reference, q),
        // so it is the fourth.
        p.transform = !projective ? CMPBEP_TEX_TRANSFORM_NONE
                      : reference ? CMPBEP_TEX_TRANSFORM_DIVIDE_W
                                  : CMPBEP_TEX_TRANSFORM_DIVIDE_Z;
        break;
    case SPIRVI_3D:
        lanes = 3;
        p.coordinate_class = CMPBEP_TEX_CLASS_3D;
        // Three position lanes put the divisor in the fourth lane.
        p.transform = projective ? CMPBEP_TEX_TRANSFORM_DIVIDE_W : CMPBEP_TEX_TRANSFORM_NONE;
        break;
    default:
        // A cube is addressed by a three-lane direction, which the cube transform turns into a
        // position on a face.
        lanes = 3;
        p.coordinate_class = CMPBEP_TEX_CLASS_CUBE;
        p.transform = CMPBEP_TEX_TRANSFORM_CUBE;
        break;
    }
    // After the cube transform the position on a face has two coordinates, so sizes and gradients
    // count two lanes although the operand has three.
    const uint32_t gradient_lanes = image.dim == SPIRVI_CUBE ? 2 : lanes;
    p.coordinate_size = gradient_lanes;
    p.result_kind = result_kind;
    p.sampler_kind = image.kind;
    p.array = image.arrayed == 1;
    p.multisample = image.ms == 1;
    p.gather = gather;
    p.shadow = reference;
    if (reference)
        p.mode = gather ? CMPBEP_TEX_MODE_SHADOW_GATHER : CMPBEP_TEX_MODE_SHADOW;
    else if (gather) {
        // The component is added to the first gather mode, which relies on four consecutive modes.
        // Values of 3 and above share the last one, so a constant of 7 cannot step outside that
        // range.
        const uint64_t c = spirv_constant_bits(t, o[4], 0);
        p.mode = CMPBEP_TEX_MODE_GATHER + (c < 3 ? (uint32_t)c : 3u);
    }

    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    cmpbep_texture_operands r = {};
    r.sampler_address = static_cast<cmpbep_node *>(handle->value);
    // A fetch works on an image without a sampler half, yet the builder still wants a sampler
    // operand, hence the constant.
    r.sampler = fetch ? spirvi_fetch_sampler(t) : static_cast<cmpbep_node *>(handle->aux);
    // The same null has two causes: for a fetch the constant could not be created, otherwise the
    // handle has no sampler half.
    if (!r.sampler)
        return fetch ? spirv_report_out_of_memory(t) : spirvp_fail(t, "Operand %u is not a sampled image\n", o[2]);
    /* The coordinate keeps the lanes the lookup reads; a projective depth
     * lookup takes the reference and the divisor beside the coordinate in
     * one four-lane operand. */
    const uint32_t needed = lanes + (projective ? 1 : 0) + (p.array ? 1 : 0);
    // Extra lanes are accepted and cut off below; too few, or lanes of the wrong kind, are
    // refused. Fetches address whole texels and take integers, the other lookups take floats.
    if (spirvi_lanes(coordinate) < needed || cmpbep_type_kind(coordinate->type) != (fetch ? CMPBEP_TYPE_KIND_INT
                                                                                        : CMPBEP_TYPE_KIND_FLOAT))
        return spirvp_fail(t, "Coordinate %u of image instruction %u is not %u %s lanes\n", o[3], o[1], needed,
                           fetch ? "integer" : "float");
    // The reference and the divisor must fit beside the coordinate in four lanes. A 3D image would
    // need 3 + 2 = 5, which would also overrun the array filled below.
    if (projective && reference && gradient_lanes + 2 > 4)
        return spirvp_fail(t, "Image instruction %u is a projective depth lookup of a 3D image\n", o[1]);
    coordinate = spirvi_cut(t, coordinate, needed);
    cmpbep_node *dref = reference ? spirvi_node(t, o[4]) : nullptr;
    if (!coordinate || (reference && !dref))
        return 0;
    if (projective && reference) {
        /* (coordinate, reference, divisor): the divide applies to the
         * reference too. */
        const uint32_t g = gradient_lanes;
        // This array hides the outer lane count of the same name inside this block; the count is
        // used again further down for the level of detail.
        cmpbep_node *lanes[4] = {};
        for (uint32_t i = 0; i < g; ++i)
            lanes[i] = spirv_lane(t, coordinate, i);
        lanes[g] = dref;
        // After the cut, the divisor is the lane right behind the coordinate. It moves up by one
        // to make room for the reference.
        lanes[g + 1] = spirv_lane(t, coordinate, g);
        for (uint32_t i = 0; i < g + 2; ++i)
            if (!lanes[i])
                return spirv_report_out_of_memory(t);
        coordinate = spirv_join_lanes(t, cmpbep_type_with_vector_size(coordinate->type, g + 2), lanes, g + 2);
        if (!coordinate)
            return spirv_report_out_of_memory(t);
    } else {
        // Without projection the reference travels on its own; compare stays null for lookups that
        // have none.
        r.compare = dref;
    }
    r.coordinate = coordinate;
    r.sample = ops.sample;
    // The offset was present, so a null from the conversion is a failure and not an absent
    // operand.
    if (ops.offset && !(r.offset = spirvi_offset(t, ops.offset)))
        return spirv_report_out_of_memory(t);
    // A plain offset takes precedence; the array is used when there is none.
    if (!ops.offset && ops.const_offsets) {
        if (!(r.offset = spirvi_const_offsets(t, ops.const_offsets)))
            return 0;
        // Marks r.offset as the joined four offsets, one per gathered texel, instead of one offset
        // for the lookup.
        p.offsets_array = 1;
    }

    // Lookups are built at the width of the result's lanes, 16 or 32 bits, and with four lanes;
    // the lanes the result does not have are dropped at the end.
    const uint32_t size = result->scalar_size == 1 ? CMPBEP_SIZE_CODE_16 : CMPBEP_SIZE_CODE_32;
    const cmpbe_type four =
        cmpbep_type_make(result_kind ? CMPBEP_TYPE_KIND_INT : CMPBEP_TYPE_KIND_FLOAT, size, 4);
    cmpbep_node *value;
    if (fetch) {
        // Multisampled images have a single level, and one-lane fetches include buffer images,
        // which have none; neither sets the flag. The level node is handed over in either case.
        p.explicit_level = p.coordinate_size > 1 && !p.multisample;
        r.level = ops.lod;
        value = cmpbep_build_texel_fetch(sh, b, four, &r, &p);
    } else if (ops.dx) {
        // Cube derivatives are those of a direction and not of a face position, so they go whole
        // to a builder of their own, together with the descriptor set.
        if (image.dim == SPIRVI_CUBE) {
            /* The face's level, raised to the clamp before it is read. */
            p.gradients = 1;
            r.min_level = min_lod;
            value = cmpbep_build_cube_grad(sh, b, four, &p, &r, ops.dx, ops.dy, handle->columns[0]);
        } else if (min_lod) {
            /* The descriptor's level, clamped, read as an explicit level. */
            cmpbep_node *descriptor =
                cmpbep_build_gradient_level(sh, b, r.sampler_address, r.sampler, ops.dx, ops.dy, &p);
            // The maximum can be taken on a number but not on a packed descriptor, so the level is
            // unpacked first. A level of 1.5 with a clamp of 3 reads level 3.
            cmpbep_node *lod = descriptor ? spirvi_descriptor_lod(t, descriptor) : nullptr;
            r.level = lod ? cmpbe_build_op2(sh, b, CMPBE_OP_FMAX, lod->type, lod, min_lod) : nullptr;
            // r.level now holds a plain level, so it is announced as explicit and the gradients
            // flag stays clear.
            p.explicit_level = 1;
            value = r.level ? cmpbep_build_texture(sh, b, four, &r, &p) : nullptr;
        } else {
            // Here r.level carries the gradient descriptor itself, and the flag tells the builder
            // not to read it as a level.
            p.gradients = 1;
            r.level = cmpbep_build_gradient_level(sh, b, r.sampler_address, r.sampler, ops.dx, ops.dy, &p);
            value = r.level ? cmpbep_build_texture(sh, b, four, &r, &p) : nullptr;
        }
    } else if (min_lod) {
        /* The computed level of detail with the bias, clamped, read as an
         * explicit level. */
        cmpbep_node *lod = spirvi_computed_lod(t, image, handle, projective ? spirvi_divided(t, coordinate, lanes, reference) : coordinate);
        cmpbep_node *bias = ops.bias ? spirv_convert_width(t, ops.bias, CMPBEP_SIZE_CODE_32, false) : nullptr;
        // The bias is added before the clamp: level 1 with bias 2 and clamp 2.5 reads max(3, 2.5)
        // = 3. The other order would give 4.5.
        if (lod && bias)
            lod = cmpbe_build_op2(sh, b, CMPBE_OP_FADD, lod->type, lod, bias);
        // A missing bias is fine, but a bias that failed to convert must not be dropped silently,
        // so the two nulls are told apart.
        r.level = lod && (bias || !ops.bias) ? cmpbe_build_op2(sh, b, CMPBE_OP_FMAX, lod->type, lod, min_lod) : nullptr;
        p.explicit_level = 1;
        value = r.level ? cmpbep_build_texture(sh, b, four, &r, &p) : nullptr;
    } else {
        if (gather) {
            // A gather reads the base level, so level 0 is given explicitly instead of being
            // computed from derivatives.
            p.explicit_level = 1;
            r.level = cmpbep_node_new_const_float(sh, b, 1, CMPBEP_SIZE_CODE_32, 0.0);
        } else if (ops.lod) {
            p.explicit_level = 1;
            r.level = ops.lod;
        } else {
            // Without the explicit flag, the same field carries the bias added to the computed
            // level; null means no bias.
            r.level = ops.bias;
        }
        value = cmpbep_build_texture(sh, b, four, &r, &p);
    }
    // The comparison result is in the first lane, so a plain depth lookup keeps that one as a
    // scalar. Other results are cut to their own lane count, and four lanes need no cut.
    if (value && scalar)
        value = cmpbe_build_swizzle(sh, b, cmpbep_type_with_vector_size(four, 1), cmpbep_swizzle_identity(1), value);
    else if (value && result->vector_size && result->vector_size < 4)
        value = spirvi_cut(t, value, result->vector_size);
    return spirv_set_node(t, o[1], value);
}

/* OpImageRead of a subpass input: the fragment's pixel (and with a Sample
 * operand alone the sample) of the attachment, whatever the coordinate. */
int spirvi_subpass_read(SpirvTranslator *t, const uint32_t *o, uint32_t count, const SpirvValue *handle)
{
    // The position comes from the fragment's own coordinate, which exists in no other stage.
    if (t->stage != CMPBEP_STAGE_FRAGMENT)
        return spirvp_fail(t, "Subpass input %u is read outside a fragment shader\n", o[2]);
    spirvi_operands ops;
    if (!spirvi_read_operands(t, o, count, 4, &ops))
        return 0;
    uint32_t kind;
    const cmpbe_chunk_TPGE *g = spirvi_result(t, o[0], &kind);
    cmpbep_node *pixel = g ? spirv_frag_coord_pixel(t) : nullptr;
    if (!pixel)
        return 0;
    cmpbep_node *coordinate = pixel;
    // The sample number becomes a third lane after x and y when Sample is the whole mask. It is
    // brought to 32 bits because the joined lanes share one type.
    if (count > 4 && o[4] == SPIRVI_SAMPLE) {
        cmpbep_node *lanes[3] = {spirv_lane(t, pixel, 0), spirv_lane(t, pixel, 1),
                                 spirv_convert_width(t, ops.sample, CMPBEP_SIZE_CODE_32, true)};
        coordinate = lanes[0] && lanes[1] && lanes[2]
                         ? spirv_join_lanes(t, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 3), lanes, 3)
                         : nullptr;
        if (!coordinate)
            return spirv_report_out_of_memory(t);
    }
    // The attachment is loaded as four 32-bit lanes whatever the result asks for, and the surplus
    // lanes are cut after the load.
    const cmpbe_type four = cmpbep_type_make(kind ? CMPBEP_TYPE_KIND_INT : CMPBEP_TYPE_KIND_FLOAT,
                                             CMPBEP_SIZE_CODE_32, 4);
    cmpbep_node *value = spirv_subpass_load(t, four, static_cast<cmpbep_node *>(handle->value),
                                            static_cast<cmpbep_node *>(handle->aux), coordinate, kind == 1);
    if (!value)
        return 0;
    if (g->vector_size && g->vector_size < 4 && !(value = spirvi_cut(t, value, g->vector_size)))
        return spirv_report_out_of_memory(t);
    return spirv_set_node(t, o[1], value);
}

/* OpImageRead and OpImageWrite on images other than subpass inputs. */
int spirvi_read_write(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    const bool write = opcode == SPIRVI_OP_WRITE;
    // A write has no result, so its words start with the image, the coordinate and the texel. A
    // read has the result type and id before the image and coordinate, one word more.
    if (count < 3 || (!write && count < 4))
        return spirv_report_internal_error(t);
    const uint32_t image_id = write ? o[0] : o[2];
    spirvi_image image;
    if (!spirvi_image_of(t, image_id, &image))
        return 0;
    const SpirvValue *handle = spirvi_handle(t, image_id);
    if (!handle)
        return 0;
    // Subpass reads leave before the coordinate is examined, because they do not use it.
    if (image.dim == SPIRVI_SUBPASS_DATA && !write)
        return spirvi_subpass_read(t, o, count, handle);
    cmpbep_node *coordinate = spirvi_texel_coordinate(t, write ? o[1] : o[3]);
    if (!coordinate)
        return 0;
    // A write has no result type to describe its lanes, so they are taken from the type of the
    // texel operand; a read uses its result type.
    const uint32_t type_id = write ? spirvt_operand(spirvt_record(t, o[2]), 0) : o[0];
    uint32_t kind;
    const cmpbe_chunk_TPGE *g = spirvi_result(t, type_id, &kind);
    if (!g)
        return 0;
    const cmpbe_type type = cmpbep_type_make(kind ? CMPBEP_TYPE_KIND_INT : CMPBEP_TYPE_KIND_FLOAT,
                                             CMPBEP_SIZE_CODE_32, g->vector_size ? g->vector_size : 1);
    // A cube counts as layered even when it is not an array: with integer coordinates its faces
    // are selected by number, like layers.
    const int layered = image.arrayed == 1 || image.dim == SPIRVI_CUBE;
    cmpbep_node *texture = static_cast<cmpbep_node *>(handle->value);
    if (write) {
        // The access type above has 32-bit lanes, so a texel held at lower precision has to be
        // brought to the same width before it is stored.
        cmpbep_node *texel = spirv_node_at_size(t, o[2], CMPBEP_SIZE_CODE_32);
        if (!texel)
            return spirvp_fail(t, "Operand %u has no value\n", o[2]);
        // A store leaves no value behind, so success is returned directly instead of through
        // spirv_set_node.
        return cmpbep_build_image_store(t->shader, type, kind == 1, layered, t->current_block, texture, coordinate,
                                        texel)
                   ? 1
                   : spirv_report_out_of_memory(t);
    }
    return spirv_set_node(t, o[1],
                          cmpbep_build_image_load(t->shader, type, kind == 1, layered, t->current_block, texture,
                                                  coordinate));
}

/* OpImageQuerySize(Lod), OpImageQueryLevels and OpImageQuerySamples. */
int spirvi_query(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    // The form with a level has one more operand, o[3]; the others end with the image.
    if (count < 3 || (opcode == SPIRVI_OP_QUERY_SIZE_LOD && count < 4))
        return spirv_report_internal_error(t);
    spirvi_image image;
    if (!spirvi_image_of(t, o[2], &image))
        return 0;
    const SpirvValue *handle = spirvi_handle(t, o[2]);
    if (!handle)
        return 0;
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, o[0]);
    if (!g)
        return spirvp_fail(t, "Image instruction result type %u is not a scalar or vector\n", o[0]);
    const cmpbe_type type = spirv_relaxed_type(
        t, o[1], cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, g->vector_size ? g->vector_size : 1));
    // Both counts are single parameters of the texture and differ just in the flag passed to the
    // loader. They need neither the dimensions nor the level worked out below.
    if (opcode == SPIRVI_OP_QUERY_LEVELS || opcode == SPIRVI_OP_QUERY_SAMPLES) {
        if (g->vector_size > 1)
            return spirvp_fail(t, "Image query result type %u is not a scalar\n", o[0]);
        return spirv_set_node(t, o[1],
                              cmpbep_build_texture_param_load(t->shader, t->current_block,
                                                              static_cast<cmpbep_node *>(handle->value),
                                                              handle->columns[0], type,
                                                              opcode == SPIRVI_OP_QUERY_SAMPLES));
    }
    // A cube counts as two dimensions here, since its size is the width and height of a face.
    const uint32_t dims = image.dim == SPIRVI_1D || image.dim == SPIRVI_BUFFER ? 1 : image.dim == SPIRVI_3D ? 3 : 2;
    const int arrayed = image.arrayed == 1;
    /* One component per dimension and one for the layers: the builders make
     * no other shape. */
    const uint32_t components = g->vector_size ? g->vector_size : 1;
    // A 2D array needs three components: width, height and layers. A cube array needs the same
    // three, while a plain cube has two.
    if (components != dims + (uint32_t)arrayed)
        return spirvp_fail(t, "Image size query result type %u has %u components; the image has %u\n", o[0],
                           components, dims + (uint32_t)arrayed);
    cmpbep_node *texture = static_cast<cmpbep_node *>(handle->value);
    cmpbep_node *size;
    // An image not used with a sampler is queried without a level. The texture builder does take
    // one, so a size query that names none asks for level 0.
    if (image.sampled != 1) {
        size = cmpbep_build_image_size(t->shader, type, t->current_block, texture, handle->columns[0],
                                       cmpbep_type_vector_size(type) ? cmpbep_type_vector_size(type) : 1, arrayed);
    } else {
        cmpbep_node *level = opcode == SPIRVI_OP_QUERY_SIZE_LOD
                                 ? spirvi_node(t, o[3])
                                 : cmpbep_node_new_const_int(t->shader, t->current_block, 0, 1, CMPBEP_SIZE_CODE_16);
        if (!level)
            return 0;
        size = cmpbep_build_texture_size(t->shader, t->current_block, type, texture, handle->columns[0], level, dims,
                                         arrayed);
    }
    return spirv_set_node(t, o[1], size);
}

/* OpImageQueryLod: (the level a lookup at the coordinate reads, the level
 * of detail it computes). The level of detail comes from a gradient
 * descriptor of the coordinate's derivatives; the level read follows the
 * sampler's mipmap mode: none reads level 0, nearest the rounded level,
 * linear the clamped one. */
int spirvi_query_lod(SpirvTranslator *t, const uint32_t *o, uint32_t count)
{
    if (count < 4)
        return spirv_report_internal_error(t);
    spirvi_image image;
    if (!spirvi_image_of(t, o[2], &image))
        return 0;
    const SpirvValue *handle = spirvi_handle(t, o[2]);
    cmpbep_node *coordinate = handle ? spirvi_node(t, o[3]) : nullptr;
    if (!coordinate)
        return 0;
    // The level actually read depends on the sampler's mipmap mode, so an image without its
    // sampler half cannot answer the query.
    if (!handle->aux)
        return spirvp_fail(t, "Operand %u is not a sampled image\n", o[2]);
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, o[0]);
    // The result holds exactly two float values, the level read and the level computed, so other
    // shapes are refused before nodes are built.
    if (!g || g->scalar_type != 1 || g->vector_size != 2)
        return spirvp_fail(t, "Level-of-detail query result type %u is not a two-lane float vector\n", o[0]);
    if (cmpbep_type_kind(coordinate->type) != CMPBEP_TYPE_KIND_FLOAT)
        return spirvp_fail(t, "Coordinate %u of image instruction %u is not float lanes\n", o[3], o[1]);
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    cmpbep_node *texture = static_cast<cmpbep_node *>(handle->value);
    cmpbep_node *sampler = static_cast<cmpbep_node *>(handle->aux);
    const cmpbe_type f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);
    // This value stays unclamped: the second result lane returns it as computed, while the first
    // is derived from a clamped copy.
    cmpbep_node *lod = spirvi_computed_lod(t, image, handle, coordinate);
    cmpbep_node *zero = lod ? cmpbep_node_new_const_float(sh, b, 1, CMPBEP_SIZE_CODE_32, 0.0) : nullptr;
    if (!zero)
        return spirv_report_out_of_memory(t);
    /* The top level: the level count less one. */
    const cmpbe_type i16 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1);
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *levels = cmpbep_build_texture_param_load(sh, b, texture, handle->columns[0], i16, 0);
    // Levels are numbered from 0, so a texture with 10 levels has 9 as its top. The count is
    // unsigned and is zero-extended before it becomes a float.
    cmpbep_node *top = levels ? cmpbe_build_op2(sh, b, CMPBE_OP_SUB, i16, levels,
                                                cmpbep_node_new_const_int(sh, b, 1, 1, CMPBEP_SIZE_CODE_16))
                              : nullptr;
    top = top ? cmpbe_build_op1(sh, b, CMPBE_OP_ZEXT, i32, top) : nullptr;
    top = top ? cmpbe_build_op1_int(sh, b, CMPBE_OP_SITOFP, f32, 2, top) : nullptr;
    // The level read must exist: a magnified lookup at -1.5 reads level 0, and one beyond the
    // smallest level reads the top.
    cmpbep_node *clamped = lod && top ? cmpbe_build_op3(sh, b, CMPBE_OP_FCLAMP, f32, lod, zero, top) : nullptr;
    cmpbep_node *half = cmpbep_node_new_const_float(sh, b, 1, CMPBEP_SIZE_CODE_32, 0.5);
    // Together with the ceiling below, this rounds to the nearest level with halves going down:
    // 1.5 gives ceil(1.0) = 1, and 1.6 gives ceil(1.1) = 2.
    cmpbep_node *nearest = clamped && half ? cmpbe_build_op2(sh, b, CMPBE_OP_FSUB, f32, clamped, half) : nullptr;
    nearest = nearest ? cmpbe_build_op1(sh, b, CMPBE_OP_CEIL, f32, nearest) : nullptr;
    /* The sampler's mipmap mode picks the level read. */
    cmpbep_node *mode = cmpbep_build_sampler_param_load(sh, b, sampler, handle->columns[0]);
    const bool tables = spirv_hw_query_59(t);
    // Builds the test "mode equals m" and widens its 8-bit answer to the 32-bit condition used to
    // select between 32-bit floats. A failed step gives null, which the selections below pass on.
    auto is_mode = [&](uint32_t m) -> cmpbep_node * {
        cmpbep_node *c = mode ? cmpbep_node_new_const_int(sh, b, m, 1, CMPBEP_SIZE_CODE_8) : nullptr;
        cmpbep_node *eq = c ? cmpbe_build_op2_int(sh, b, CMPBE_OP_ICMP,
                                                  cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_8, 1), 0,
                                                  mode, c)
                            : nullptr;
        return eq ? cmpbe_build_op1(sh, b, CMPBE_OP_BEXT, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1),
                                    eq)
                  : nullptr;
    };
    // The two kinds of target number these modes the other way round: with resource tables no
    // mipmapping is 1 and nearest is 0, without them 0 and 1. Other values match neither test and
    // are treated as linear.
    cmpbep_node *base_mode = is_mode(tables ? 1 : 0);
    cmpbep_node *nearest_mode = is_mode(tables ? 0 : 1);
    // Takes the rounded level in nearest mode and the clamped one otherwise; the next selection
    // replaces either with level 0 when there is no mipmapping.
    cmpbep_node *level = nearest && nearest_mode ? cmpbe_build_op3(sh, b, CMPBE_OP_MUX, f32, nearest, clamped, nearest_mode)
                                                 : nullptr;
    level = level && base_mode ? cmpbe_build_op3(sh, b, CMPBE_OP_MUX, f32, zero, level, base_mode) : nullptr;
    // One test is enough for the whole chain above, because a null at any step leads to a null
    // level.
    if (!level)
        return spirv_report_out_of_memory(t);
    const uint32_t size = g->scalar_size == 1 ? CMPBEP_SIZE_CODE_16 : CMPBEP_SIZE_CODE_32;
    // The level read comes first and the computed one second; both are brought to the result's
    // lane width before they are joined.
    cmpbep_node *lanes[2] = {spirv_convert_width(t, level, size, false), spirv_convert_width(t, lod, size, false)};
    cmpbep_node *result = lanes[0] && lanes[1]
                              ? spirv_join_lanes(t, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, size, 2), lanes, 2)
                              : nullptr;
    return result ? spirv_set_node(t, o[1], result) : spirv_report_out_of_memory(t);
}

/* OpImageTexelPointer: the texel's memory address (LEA_TEX), a pointer
 * the atomics address. */
int spirvi_texel_pointer(SpirvTranslator *t, const uint32_t *o, uint32_t count)
{
    if (count < 5)
        return spirv_report_internal_error(t);
    // The operand is a pointer to the image and not its value, so its access path is resolved here
    // and the handle is loaded through it below.
    SpirvAccessPath *image_path = spirv_variable_access_path(t, o[2]);
    if (!image_path)
        return 0;
    const cmpbe_chunk_TYPE *pointer = spirv_type_of(t, spirvt_operand(spirvt_record(t, o[2]), 0));
    if (!pointer || !pointer->tppo || !pointer->tppo->pointed_type.tpsa)
        return spirvp_fail(t, "Operand %u is not a pointer to an image\n", o[2]);
    // spirvi_image_of expects a value whose own type is an image, so the record is found by hand:
    // from the pointer to its type, then to operand 2 of that type, the type pointed to.
    const cmpbe_spirv_id *type = spirvt_record(t, spirvt_operand(spirvt_record(t, o[2]), 0));
    const cmpbe_spirv_id *image = type ? spirvt_record(t, spirvt_operand(type, 2)) : nullptr;
    if (!image || image->opcode != CMPBEP_SPV_OP_TYPE_IMAGE || image->operand_count < 7)
        return spirvp_fail(t, "Operand %u is not a pointer to an image\n", o[2]);
    SpirvValue handle = {};
    // Loading through the path produces the handle; its value field is the texture address from
    // which the texel's address is computed.
    if (!spirv_emit_load_value(t, &handle, &pointer->tppo->pointed_type, image_path))
        return 0;
    cmpbep_node *coordinate = spirvi_texel_coordinate(t, o[3]);
    if (!coordinate)
        return 0;
    // Operand 4 is Arrayed and operand 2 is Dim, the same rule for layers as in spirvi_read_write,
    // so atomics and plain accesses reach the same texel.
    const int layered = image->operands[4] == 1 || image->operands[2] == SPIRVI_CUBE;
    cmpbep_node *texel = cmpbep_build_image_texel_address(t->shader, t->current_block,
                                                          static_cast<cmpbep_node *>(handle.value), coordinate, layered);
    // The address becomes a new access path, the form in which later instructions look up a
    // pointer id.
    SpirvAccessPath *path = texel ? access_path_new(t, texel) : nullptr;
    if (!path)
        return spirv_report_out_of_memory(t);
    /* A global address, but of an image: robust buffer access bounds
     * buffers only, and the texel has no buffer to be bounded by. */
    path->is_texel = 1;
    return spirvt_set_pointer(t, o[1], path);
}

} // namespace

// Entry point for image opcodes. The meaning of o depends on the opcode: instructions with a
// result begin with its type and id, while a write begins with the image.
int spirv_translate_image(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    switch (opcode) {
    case SPIRVI_OP_IMAGE_TEXEL_POINTER: return spirvi_texel_pointer(t, o, count);
    case SPIRVI_OP_SAMPLED_IMAGE: {
        if (count < 4)
            return spirv_report_internal_error(t);
        const SpirvValue *image = spirvi_handle(t, o[2]);
        const SpirvValue *sampler = image ? spirvi_handle(t, o[3]) : nullptr;
        // The sampler's address moves from its own value field to the sampler half of the new
        // handle. The descriptor set is taken from the image.
        return sampler && spirvi_set_handle(t, o[1], image->value, sampler->value, image->columns[0]);
    }
    case SPIRVI_OP_IMAGE: {
        if (count < 3)
            return spirv_report_internal_error(t);
        const SpirvValue *sampled = spirvi_handle(t, o[2]);
        // Keeps the texture and the set and drops the sampler half. The new handle serves fetches
        // and queries of size, whereas a filtered lookup would be refused for want of a sampler.
        return sampled && spirvi_set_handle(t, o[1], sampled->value, nullptr, sampled->columns[0]);
    }
    case SPIRVI_OP_READ:
    case SPIRVI_OP_WRITE: return spirvi_read_write(t, opcode, o, count);
    case SPIRVI_OP_QUERY_SIZE_LOD:
    case SPIRVI_OP_QUERY_SIZE:
    case SPIRVI_OP_QUERY_LEVELS:
    case SPIRVI_OP_QUERY_SAMPLES: return spirvi_query(t, opcode, o, count);
    case SPIRVI_OP_QUERY_LOD: return spirvi_query_lod(t, o, count);
    default:
        // The range 87 to 97 runs without gaps from the first lookup to the depth gather and
        // includes the fetch. Other opcodes, such as 101 and 102, fall through to -1.
        if (opcode >= SPIRVI_OP_SAMPLE_IMPLICIT_LOD && opcode <= SPIRVI_OP_DREF_GATHER)
            return spirvi_sample(t, opcode, o, count);
        return -1;
    }
}
