/* Node comparison: the precheck that decides whether two nodes may be
 * compared at all. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

/* Memory and texture ops: their place and ordering are part of what they
 * compute. */
static int cmpbepp_is_ordered_access(cmpbe_op op)
{
    return op == CMPBE_OP_ALD_VAR || (op >= CMPBE_OP_ALOAD && op <= CMPBE_OP_LD_TILEBUFFER_RAW) ||
           (op >= CMPBE_OP_LOAD && op <= CMPBE_OP_VOLATILE_STORE) ||
           (op >= CMPBE_OP_TEX_DELTA && op <= CMPBE_OP_TEX_TEX_INDEX) || op == CMPBE_OP_TEX_MOV_TEX ||
           op == CMPBE_OP_KTN_FLD_VAR_EXPLICIT || op == CMPBE_OP_KTN_FLD_VAR_SAMPLE || op == CMPBE_OP_KTN_LD_TILE ||
           op == CMPBE_OP_KTN_ST_TILE || (op >= CMPBE_OP_KTN_FSTORE_VD && op <= CMPBE_OP_KTN_SSTORE_VD);
}

/* Every dependency of `a` other than a and b is one of `b`'s. */
static int cmpbepp_dependencies_within(const cmpbep_node *a, const cmpbep_node *b)
{
    for (cmpbep_graph_edge *e = a->dependencies; e; e = e->next_to) {
        const cmpbep_node *d = cmpbep_edge_from(e);
        if (d != a && d != b && !cmpbep_node_has_dependency_edge(d, b))
            return 0;
    }
    return 1;
}

int cmpbep_node_compat(const cmpbep_node *a, const cmpbep_node *b)
{
    if (!cmpbep_type_equal(a->type, b->type))
        return 0;
    if (cmpbep_node_is_volatile_or_atomic(a, nullptr) || cmpbep_node_is_volatile_or_atomic(b, nullptr))
        return 0;
    if (!cmpbepp_is_ordered_access(a->op))
        return 1;
    if (cmpbep_node_is_pinned(a) != cmpbep_node_is_pinned(b))
        return 0;
    if (!cmpbepp_dependencies_within(a, b) || !cmpbepp_dependencies_within(b, a))
        return 0;
    return !cmpbep_node_is_pinned(a) || a->block == b->block;
}
