/* Vertex numbers of per-vertex inputs and outputs in the tessellation and
 * geometry stages, which run as compute-like jobs over buffers of
 * vertices: an array index of the source becomes the number of the vertex
 * the stage reads or writes. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "cmpbe/zuno_cmpbe.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

// Turns a source-level array index into the vertex number a tessellation or geometry stage uses,
// by emitting 32-bit integer arithmetic over work-group ids, driver words, built-in uniforms and
// index-buffer inputs. cmpbep_build_input_vertex_index is the general entry: it switches on the
// stage and calls the patch, primitive-id and geometry helpers. The small builders at the top
// accept null operands and return null, so nested expressions need no checks between steps and a
// failure surfaces as a null result.
const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type I32X3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 3);

cmpbep_node *const_i32(cmpbep_shader *shader, cmpbep_block *block, int64_t value)
{
    return cmpbep_node_new_const_int(shader, block, value, 1, CMPBEP_SIZE_CODE_32);
}

cmpbep_node *add(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *a, cmpbep_node *b)
{
    // The null test lets calls be nested: one operand that could not be built makes the whole sum
    // null.
    return a && b ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, I32, a, b) : nullptr;
}

cmpbep_node *mul(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *a, cmpbep_node *b)
{
    return a && b ? cmpbe_build_op2(shader, block, CMPBE_OP_MUL, I32, a, b) : nullptr;
}

cmpbep_node *word(cmpbep_shader *shader, cmpbep_block *block, uint32_t offset)
{
    cmpbep_node *at = const_i32(shader, block, offset);
    return at ? cmpbep_essl2ir_load_builtin_word(shader, block, I32, at) : nullptr;
}

/* Lane `lane` of the work-group id (three 32-bit integers). */
cmpbep_node *group_lane(cmpbep_shader *shader, cmpbep_block *block, uint32_t lane)
{
    // The id is fetched as a three-lane vector and one lane is picked from it. Lane 0 numbers the
    // patch within a row and lane 1 the row in the formulas below.
    cmpbep_node *g = cmpbe_build_op0(shader, block, CMPBE_OP_PALVANE_GET_GROUP_ID, I32X3);
    return g ? cmpbe_build_swizzle(shader, block, I32, cmpbe_build_swizzle_scalar(shader, lane), g) : nullptr;
}

/* ULOAD_EI of `type` at element `element` of the stage input `name`. */
cmpbep_node *input_element(cmpbep_shader *shader, cmpbep_block *block, const char *name, cmpbe_type type,
                           cmpbep_node *element)
{
    // The input is found by name, so a shader that lacks the symbol gets null here rather than a
    // load.
    cmpbep_symbol *s = cmpbep_symbol_find(shader, name, CMPBEP_AS_ATTRIBUTE_PRIMARY);
    if (!s || !element)
        return nullptr;
    // The pointer takes its address space from the symbol itself.
    cmpbep_node *address =
        cmpbe_build_addr_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, s->kind), s);
    return address ? cmpbe_build_op2(shader, block, CMPBE_OP_ULOAD_EI, type, address, element) : nullptr;
}

uint32_t stage_of(const cmpbep_shader *shader)
{
    return cmpbep_shader_kind(shader);
}

} // namespace

cmpbep_node *cmpbep_build_patch_index(cmpbep_shader *shader, cmpbep_block *block)
{
    // Patches are numbered row by row: with 10 primitives per row, group (3, 2) is patch 2 * 10 +
    // 3 = 23.
    cmpbep_node *rows = mul(shader, block, group_lane(shader, block, 1),
                            word(shader, block, CMPBE_DRIVER_WORD_PRIMITIVE_COUNT));
    return add(shader, block, rows, group_lane(shader, block, 0));
}

cmpbep_node *cmpbep_essl2ir_load_primitive_id_at(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *element)
{
    cmpbep_symbol *s = cmpbep_symbol_find(shader, "gl_zuno_PrimitiveID", CMPBEP_AS_ATTRIBUTE_PRIMARY);
    if (!s || !element)
        return nullptr;
    const cmpbe_chunk_TYPE *type = static_cast<const cmpbe_chunk_TYPE *>(s->container_type);
    // The load's signedness follows the declared scalar type; without type information the
    // unsigned load is used. The result type is I32 either way.
    const bool is_signed = type && type->tpge && type->tpge->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    cmpbep_node *address =
        cmpbe_build_addr_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, s->kind), s);
    return address ? cmpbe_build_op2(shader, block, is_signed ? CMPBE_OP_SLOAD_EI : CMPBE_OP_ULOAD_EI, I32, address,
                                     element)
                   : nullptr;
}

cmpbep_node *cmpbep_essl2ir_load_primitive_id(cmpbep_shader *shader, cmpbep_block *block)
{
    // A vertex-id node that could not be built is caught by the element test in the callee.
    return cmpbep_essl2ir_load_primitive_id_at(shader, block, cmpbe_build_op0(shader, block, CMPBE_OP_KTN_VERTEX_ID, I32));
}

cmpbep_node *cmpbep_build_geometry_input_index(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *k)
{
    // Here the group id is requested as a single integer, which serves as the primitive number q.
    return cmpbep_build_geometry_input_index_of(shader, block,
                                                cmpbe_build_op0(shader, block, CMPBE_OP_PALVANE_GET_GROUP_ID, I32), k);
}

cmpbep_node *cmpbep_build_geometry_input_index_of(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *q,
                                                  cmpbep_node *k)
{
    // For 2, 3 and 4 the mode value is also the number of indices stored per primitive.
    const int64_t mode = cmpbep_meta_get_int(shader->module->metadata, "gles.geom.in_primitive_mode");
    if (!q)
        return nullptr;
    const char *name = "gl_zuno_IndexBufferInGeometry";
    switch (mode) {
    case 2:
    case 3:
    case 4: {
        // The mode doubles as the vector width, so one load at element q fetches all indices of
        // the primitive and k then picks a lane.
        const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, (uint32_t)mode);
        cmpbep_node *v = input_element(shader, block, name, t, q);
        return v && k ? cmpbe_build_op2(shader, block, CMPBE_OP_INDEX, I32, v, k) : nullptr;
    }
    case 6: {
        /* Six indices per primitive, stored as two 3-vectors. */
        cmpbep_node *first = mul(shader, block, q, const_i32(shader, block, 2));
        if (k && k->op != CMPBE_OP_CONSTANT) {
            /* A vertex only the run knows (a loop over gl_in): lane
             * k - 3h of vector h = k / 3 (k x 11 >> 5 for k of 0 to 5).
             * The six-lane vector below folds away only for a constant
             * k; it has no machine type. */
            cmpbep_node *scaled = mul(shader, block, k, const_i32(shader, block, 11));
            // Multiplying by 11 and shifting right by 5 replaces a division by 3: k = 2 gives 22
            // >> 5 = 0, k = 3 gives 33 >> 5 = 1 and k = 5 gives 55 >> 5 = 1.
            cmpbep_node *five = const_i32(shader, block, 5);
            cmpbep_node *half =
                scaled && five ? cmpbe_build_op2(shader, block, CMPBE_OP_LSHR, I32, scaled, five) : nullptr;
            cmpbep_node *whole = mul(shader, block, half, const_i32(shader, block, 3));
            cmpbep_node *lane = whole ? cmpbe_build_op2(shader, block, CMPBE_OP_SUB, I32, k, whole) : nullptr;
            // Only the vector holding the vertex is loaded. For q = 4 and k = 5, first is 8 and
            // half is 1, so element 9 is read and lane 5 - 3 = 2 taken from it.
            cmpbep_node *v = input_element(shader, block, name, I32X3, add(shader, block, first, half));
            return v && lane ? cmpbe_build_op2(shader, block, CMPBE_OP_INDEX, I32, v, lane) : nullptr;
        }
        // A constant k, or a null one, comes this way; the null is rejected just below.
        cmpbep_node *parts[2] = {input_element(shader, block, name, I32X3, first),
                                 input_element(shader, block, name, I32X3,
                                               add(shader, block, first, const_i32(shader, block, 1)))};
        if (!parts[0] || !parts[1] || !k)
            return nullptr;
        /* Lanes 0-2 from the first vector, 3-5 from the second: a combine
         * takes lane i of its operand, so each vector is first spread to
         * six lanes where its lanes go. */
        const cmpbe_type I32X6 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 6);
        for (uint32_t p = 0; p < 2; ++p) {
            cmpbe_swizzle spread = cmpbe_build_swizzle_init_undef(shader);
            // Vector 0 fills lanes 0 to 2 and vector 1 fills lanes 3 to 5; the other lanes of each
            // spread stay undefined and must not be selected by the map.
            for (uint32_t lane = 0; lane < 3; ++lane)
                spread.lanes[3 * p + lane] = (uint8_t)lane;
            if (!(parts[p] = cmpbe_build_swizzle(shader, block, I32X6, spread, parts[p])))
                return nullptr;
        }
        // One byte per result lane, lowest first, names the operand it comes from: lanes 0 to 2
        // take operand 0, lanes 3 to 5 operand 1. The two top bytes are 0xff because the result
        // has no lanes 6 and 7.
        const uint64_t map = 0x010101000000ull | 0xffffull << 48;
        cmpbep_node *six = cmpbe_build_vector_combine(shader, block, I32X6, map, ~0ull, 2, parts);
        return six ? cmpbe_build_op2(shader, block, CMPBE_OP_INDEX, I32, six, k) : nullptr;
    }
    // Any other mode reads a single index per primitive, and k is ignored.
    default: return input_element(shader, block, name, I32, q);
    }
}

cmpbep_node *cmpbep_build_input_vertex_index(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                             int is_input, int per_patch)
{
    // Narrow indices are sign-extended, since the arithmetic that follows is typed I32.
    if (index && cmpbep_type_element_size_code(index->type) < CMPBEP_SIZE_CODE_32)
        index = cmpbe_build_op1(shader, block, CMPBE_OP_SEXT, I32, index);
    // An access without an index counts as vertex 0.
    auto need = [&]() { return index ? index : const_i32(shader, block, 0); };
    switch (stage_of(shader)) {
    case CMPBEP_STAGE_TESS_CONTROL: {
        // Per-patch data has one element per patch, so neither the vertex index nor the direction
        // matters.
        if (per_patch)
            return cmpbep_build_patch_index(shader, block);
        if (!is_input) {
            // Each patch owns n consecutive output vertices: with n = 3, vertex 2 of patch 23 is
            // 23 * 3 + 2 = 71.
            const int64_t n = cmpbep_meta_get_int(shader->module->metadata, "gles.tess.n_vertices");
            return add(shader, block, need(), mul(shader, block, cmpbep_build_patch_index(shader, block),
                                                  const_i32(shader, block, n)));
        }
        cmpbep_node *vertices = cmpbep_essl2ir_load_builtin_uniform(shader, block, 14, nullptr, I32);
        // Only lane 0 of the group id enters the index-buffer position, so every row reads the
        // same indices; the row is added afterwards through the stride.
        cmpbep_node *r = add(shader, block, need(), mul(shader, block, group_lane(shader, block, 0), vertices));
        cmpbep_node *v = input_element(shader, block, "gl_zuno_IndexBuffer", I32, r);
        cmpbep_node *stride = mul(shader, block, word(shader, block, CMPBE_DRIVER_WORD_INSTANCE_VERTEX_STRIDE),
                                  group_lane(shader, block, 1));
        // The fetched index is moved by the bias and the row's stride. For group (3, 2), 4
        // vertices per patch and index 1, element 13 is read; if it holds 7, a bias of 10 and a
        // stride of 100 give 7 + 10 + 200 = 217.
        return add(shader, block, add(shader, block, v, word(shader, block, CMPBE_DRIVER_WORD_INDEX_BIAS)), stride);
    }
    case CMPBEP_STAGE_TESS_EVAL: {
        // An output goes to the vertex the hardware names for this invocation; the source index is
        // not used.
        if (!is_input)
            return cmpbe_build_op0(shader, block, CMPBE_OP_KTN_VERTEX_OUTPUT_ID, I32);
        cmpbep_node *p = cmpbep_essl2ir_load_primitive_id(shader, block);
        if (per_patch)
            return p;
        cmpbep_node *vertices = cmpbep_essl2ir_load_builtin_uniform(shader, block, 15, nullptr, I32);
        // Vertices lie patch after patch, the same order in which the control stage numbers its
        // outputs, so both stages must work with the same vertex count per patch.
        return add(shader, block, need(), mul(shader, block, vertices, p));
    }
    default: {
        // An output's number comes from the geometry vertex count, not from the index; per_patch
        // has no effect in this branch.
        if (!is_input)
            return cmpbep_build_geom_vertex_count(shader, block);
        // The base is the group's row times the stride plus a fixed start, and it is added after
        // the index lookup, so it shifts the vertex number and not the position in the index
        // buffer.
        cmpbep_node *base = add(shader, block,
                                mul(shader, block, group_lane(shader, block, 1),
                                    word(shader, block, CMPBE_DRIVER_WORD_GEOMETRY_GROUP_STRIDE)),
                                word(shader, block, CMPBE_DRIVER_WORD_GEOMETRY_VERTEX_BASE));
        return add(shader, block, cmpbep_build_geometry_input_index(shader, block, need()), base);
    }
    }
}
