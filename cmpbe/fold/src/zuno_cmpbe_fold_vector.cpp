/* Vector and data-movement folds: SWIZZLE, VECTOR_COMBINE, INDEX, MUX and
 * BITCAST move lanes or bits without arithmetic, so they treat integer,
 * boolean and float lanes alike, at every width. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"

cmpbep_node *cmpbep_fold_swizzle(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t code = cmpbepp_fold_int_code(node->type), n = cmpbep_type_vector_size(node->type);
    const cmpbep_node *a = cmpbepp_fold_get_operand(shader, node, 0);
    if (!a || n > CMPBEP_FOLD_MAX_LANES)
        return node;
    const uint32_t m = cmpbep_type_vector_size(a->type);
    if (!cmpbepp_fold_operand(shader, node, 0, code, m, 1))
        return node;
    const int8_t *p = reinterpret_cast<const int8_t *>(node->attrs.swizzle.lanes);
    /* The fill lane: the first pattern byte that is not -1, or 0. */
    int fill = -2, identity = n == m;
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] >= (int)m)
            return node; /* a lane the operand does not have */
        if (p[i] == -1)
            continue;
        if (fill == -2)
            fill = p[i] < 0 ? 0 : p[i];
        if (p[i] != (int)i)
            identity = 0;
    }
    /* (The evaluator copies the operand's lanes into the node's own value.)
     * An identity that changes the kind (integer lanes read as floats) is
     * a constant of the node's own type, not the operand. */
    if (identity && a->type == node->type && shader->eval_node != node)
        return const_cast<cmpbep_node *>(a);
    if (fill < 0)
        fill = 0;
    if (m == 0 && n > 0)
        return node; /* nothing to copy from */
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    for (uint32_t i = 0; i < n; ++i)
        cmpbepp_lane_set(&buffer, code, i, cmpbepp_lane(a, code, identity ? i : (uint32_t)(p[i] < 0 ? fill : p[i])));
    return cmpbepp_fold_emit(shader, node, code, n, &buffer);
}

cmpbep_node *cmpbep_fold_vector_combine(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t code = cmpbepp_fold_int_code(node->type), n = cmpbep_type_vector_size(node->type);
    const uint32_t count = cmpbep_node_operand_count(node);
    if (n > CMPBEP_FOLD_MAX_LANES)
        return node;
    const cmpbep_node *ops[CMPBEP_FOLD_MAX_LANES];
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    for (uint32_t i = 0; i < n; ++i) {
        const int s = node->attrs.combine[i];
        /* Each selected operand must hold lane i at the node's width. */
        if (s < 0 || (uint32_t)s >= count || (uint32_t)s >= CMPBEP_FOLD_MAX_LANES)
            return node;
        ops[i] = cmpbepp_fold_operand(shader, node, (uint32_t)s, code, i + 1, 0);
        if (!ops[i])
            return node;
        cmpbepp_lane_set(&buffer, code, i, cmpbepp_lane(ops[i], code, i));
    }
    return cmpbepp_fold_emit(shader, node, code, n, &buffer);
}

cmpbep_node *cmpbep_fold_index(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t code = cmpbepp_fold_int_code(node->type);
    const cmpbep_node *a = cmpbepp_fold_get_operand(shader, node, 0);
    if (!a)
        return node;
    const uint32_t m = cmpbep_type_vector_size(a->type);
    const cmpbep_node *index = cmpbepp_fold_operand(shader, node, 1, code, 1, 0);
    if (m == 0 || !index || !cmpbepp_fold_operand(shader, node, 0, code, m, 1))
        return node;
    const uint64_t k = cmpbepp_lane(index, code, 0);
    /* A three-lane vector wraps like a four-lane one whose last lane reads
     * lane 0 again. */
    const uint32_t lane = m == 3 ? (uint32_t)((k & 3) % 3) : (uint32_t)(k % m);
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    cmpbepp_lane_set(&buffer, code, 0, cmpbepp_lane(a, code, lane));
    return cmpbepp_fold_emit(shader, node, code, 1, &buffer);
}

cmpbep_node *cmpbep_fold_mux(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_lanewise(shader, node, cmpbepp_fold_int_code(node->type), 3,
                                 [](uint64_t a, uint64_t b, uint64_t m) { return (a & m) | (b & ~m); });
}

cmpbep_node *cmpbep_fold_bitcast(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t code = cmpbepp_fold_int_code(node->type), n = cmpbep_type_vector_size(node->type);
    const cmpbep_node *a = cmpbepp_fold_get_operand(shader, node, 0);
    if (!a || a->op != CMPBE_OP_CONSTANT || n > CMPBEP_FOLD_MAX_LANES)
        return node;
    /* The same bytes read at another width: the sizes must agree, and the
     * operand must hold the bytes its type claims. */
    const uint64_t bytes = cmpbep_type_size_bytes(a->type);
    if (bytes != (uint64_t)n << code || !a->attrs.constant.lanes || a->attrs.constant.bytes < bytes)
        return node;
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    memcpy(&buffer, a->attrs.constant.lanes, (size_t)bytes);
    return cmpbepp_fold_emit(shader, node, code, n, &buffer);
}
