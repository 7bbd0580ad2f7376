/* Ordering dependencies: the builders chain every side-effect node of a
 * block to the one before it; this pass keeps only the edges the memory
 * model needs, from an earlier ordered node to a later one when the two may
 * conflict and the order is not already implied by the other edges. The
 * per-node calculation and the conflict helpers serve other passes too. */
#include <string.h>

#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

/* ---- Op classes of the conflict table ------------------------------------------------------------ */

static int cmpbepp_is_texture_op(const cmpbep_node *n)
{
    return n->op == CMPBE_OP_TEX_DELTA || n->op == CMPBE_OP_TEX_GRDESC || n->op == CMPBE_OP_TEX_TEX ||
           n->op == CMPBE_OP_TEX_MOV_TEX;
}
static int cmpbepp_is_fence(const cmpbep_node *n) { return n->op == CMPBE_OP_BARRIER || n->op == CMPBE_OP_MEMORY_FENCE; }
static int cmpbepp_is_kill(const cmpbep_node *n) { return n->op == CMPBE_OP_DISCARD || n->op == CMPBE_OP_KILL; }
static int cmpbepp_is_tile_op(const cmpbep_node *n) { return n->op == CMPBE_OP_KTN_LD_TILE || n->op == CMPBE_OP_KTN_ST_TILE; }
// must_order treats a jump or a call as a wall: whatever else is ordered in the block stays on its
// side of it, texture ops excepted.
static int cmpbepp_is_jump_or_call(const cmpbep_node *n) { return n->op == CMPBE_OP_QXR_JUMP || n->op == CMPBE_OP_CALL; }
/* The loads that never conflict with each other. */
static int cmpbepp_is_plain_load(const cmpbep_node *n)
{
    // VOLATILE_LOAD is in this list too, so a caller that must keep volatile accesses in order has
    // to test for them before it asks here.
    switch (n->op) {
    case CMPBE_OP_SLOAD:
    case CMPBE_OP_SLOAD_EI:
    case CMPBE_OP_ALOAD:
    case CMPBE_OP_ALOAD_EI:
    case CMPBE_OP_FLOAD:
    case CMPBE_OP_FLOAD_EI:
    case CMPBE_OP_ULOAD:
    case CMPBE_OP_ULOAD_EI:
    case CMPBE_OP_LD_UNIFORM:
    case CMPBE_OP_LOAD:
    case CMPBE_OP_VOLATILE_LOAD:
        return 1;
    default:
        return 0;
    }
}
/* Loads whose special-slot address may name fragment state. */
static int cmpbepp_is_state_load(const cmpbep_node *n)
{
    switch (n->op) {
    case CMPBE_OP_ALD_VAR:
    case CMPBE_OP_ALOAD:
    case CMPBE_OP_ALOAD_EI:
    case CMPBE_OP_FLD_TEX:
    case CMPBE_OP_FLD_VAR:
    case CMPBE_OP_FLOAD:
    case CMPBE_OP_LD_UNIFORM:
    case CMPBE_OP_LOAD:
    case CMPBE_OP_SLD_TEX:
    case CMPBE_OP_SLD_VAR:
    case CMPBE_OP_SLOAD:
    case CMPBE_OP_ULD_TEX:
    case CMPBE_OP_ULD_VAR:
    case CMPBE_OP_ULOAD:
        return 1;
    default:
        return 0;
    }
}

/* The address space of operand `index`'s pointer type, or -1 when the
 * operand is missing or no pointer. */
static int32_t cmpbepp_operand_space(const cmpbep_node *n, uint32_t index)
{
    // The -1 is a value callers rely on: a fence never matches it, and the conflict test between
    // two accesses other than MEMCPY takes it as no conflict.
    const cmpbep_node *v = cmpbep_node_get_operand(n, index);
    if (!v || cmpbep_type_kind(v->type) != CMPBEP_TYPE_KIND_POINTER)
        return -1;
    return (int32_t)cmpbep_type_address_space(v->type);
}

/* A MEMCPY reads through operand 1 and writes through operand 0, though its
 * op carries neither class. */
static int cmpbepp_reads_space(const cmpbep_node *n, int32_t space)
{
    if (n->op == CMPBE_OP_MEMCPY)
        return cmpbepp_operand_space(n, 1) == space;
    // Other than MEMCPY, an op that reads or writes memory is taken to have its address in operand
    // 0.
    return cmpbep_node_reads_memory(n) && cmpbepp_operand_space(n, 0) == space;
}
static int cmpbepp_writes_space(const cmpbep_node *n, int32_t space)
{
    if (n->op == CMPBE_OP_MEMCPY)
        return cmpbepp_operand_space(n, 0) == space;
    return cmpbep_node_writes_memory(n) && cmpbepp_operand_space(n, 0) == space;
}

// Whether a fence must stay in order with x, on either side of it: must_order passes the fence
// first whichever of the two comes earlier. The fragment-ending ops are held by any fence,
// whatever its spaces and access bits say; other ops must touch a space the fence names in a way
// it names.
static int cmpbepp_fence_orders(const cmpbep_node *fence, const cmpbep_node *x)
{
    if (x->op == CMPBE_OP_KTN_ZS_EMIT || x->op == CMPBE_OP_KTN_ATEST || x->op == CMPBE_OP_KTN_BLEND ||
        cmpbepp_is_kill(x))
        return 1;
    const uint32_t spaces = fence->attrs.fence.spaces;
    const uint8_t access = fence->attrs.fence.access;
    // Bit i of the mask stands for address space i. With spaces 0x6 only spaces 1 and 2 are
    // tested, and access bit 0 asks for reads while bit 1 asks for writes. An operand without a
    // pointer type gives space -1, which no round of this loop can match.
    for (int32_t space = 0; space < 32; ++space) {
        if (!(spaces >> space & 1u))
            continue;
        if ((access & 1u) && cmpbepp_reads_space(x, space))
            return 1;
        if ((access & 2u) && cmpbepp_writes_space(x, space))
            return 1;
    }
    return 0;
}

/* ---- Address helpers ------------------------------------------------------------------------------ */

void cmpbep_address_decompose(cmpbep_node *address, cmpbep_address_parts *out)
{
    // The fallback is the whole address as base with no index and offset 0, so each early return
    // leaves a complete and correct answer. For a null address the base is null, which callers
    // must check or rule out.
    out->base = address;
    out->index = nullptr;
    out->offset = 0;
    if (!address || address->op != CMPBE_OP_ADD)
        return;
    cmpbep_node *pointer = cmpbep_node_get_operand(address, 0);
    cmpbep_node *x = cmpbep_node_get_operand(address, 1);
    if (!pointer || !x)
        return;
    // Only one ADD is peeled from the pointer side: for ADD(ADD(p, 16), 4) the base is the inner
    // ADD and the offset 4. Two addresses compare well only when they were built in the same
    // shape.
    out->base = pointer;
    if (x->op == CMPBE_OP_CONSTANT) {
        out->offset = cmpbep_node_const_lane_bits(x, 0);
        return;
    }
    // A sum is split only when its constant is the second operand: ADD(p, ADD(i, 16)) gives base
    // p, index i, offset 16, while ADD(p, ADD(16, i)) ends with the whole inner sum as index and
    // offset 0.
    cmpbep_node *k = x->op == CMPBE_OP_ADD ? cmpbep_node_get_operand(x, 1) : nullptr;
    if (k && k->op == CMPBE_OP_CONSTANT && cmpbep_node_get_operand(x, 0)) {
        out->index = cmpbep_node_get_operand(x, 0);
        out->offset = cmpbep_node_const_lane_bits(k, 0);
        return;
    }
    out->index = x;
}

static int cmpbepp_same_value(const cmpbep_node *a, const cmpbep_node *b)
{
    // Two null values count as the same, so two addresses without an index compare equal here;
    // null against a node does not. The structural comparison stops at depth 5.
    return a == b || (a && b && cmpbep_node_equal(a, b, 5, nullptr));
}

/* The constant offset into a kind-8 symbol's buffer table an LD_UNIFORM
 * reads, or no. */
static int cmpbepp_buffer_table_offset(cmpbep_node *base, uint64_t *offset)
{
    if (base->op != CMPBE_OP_LD_UNIFORM)
        return 0;
    // The load must read a constant place in the table: with an index the entry is not known, and
    // the answer is no. The offset is written only on success.
    cmpbep_address_parts p;
    cmpbep_address_decompose(cmpbep_node_get_operand(base, 0), &p);
    if (!p.base || p.base->op != CMPBE_OP_BUFFER_OF || p.index || !p.base->attrs.symbol)
        return 0;
    if (static_cast<const cmpbep_symbol *>(p.base->attrs.symbol)->kind != CMPBEP_AS_CONSTANT)
        return 0;
    *offset = p.offset;
    return 1;
}

/* Bytes one access moves: the loaded value, else the stored one. */
static uint32_t cmpbepp_access_bytes(const cmpbep_node *n)
{
    // A result type wins, so operand 1 is measured only for ops that return nothing. The 0 for a
    // missing value makes the overlap test below answer yes.
    if (n->type != CMPBEP_TYPE_VOID)
        return cmpbep_type_size_bytes(n->type);
    const cmpbep_node *value = cmpbep_node_get_operand(n, 1);
    return value ? cmpbep_type_size_bytes(value->type) : 0u;
}

// Answers 0 only when the two accesses are shown to be apart; each doubt ends in 1, because a
// needless edge costs only freedom while a missing one breaks the order. Both bases must be
// non-null, and both accesses are expected in the same address space, since only the space of s is
// looked at.
int cmpbep_addresses_may_overlap(const cmpbep_address_parts *a, const cmpbep_node *s, const cmpbep_address_parts *b,
                                 const cmpbep_node *c)
{
    if (!cmpbepp_same_value(a->base, b->base)) {
        // Two buffer pointers loaded from the table are told apart by their entry alone: offsets 0
        // and 16 are taken as different buffers, and equal offsets as one buffer, without a look
        // at the offsets inside it.
        uint64_t ka, kb;
        if (cmpbepp_buffer_table_offset(a->base, &ka) && cmpbepp_buffer_table_offset(b->base, &kb))
            return ka == kb;
        // An ALLOCA or ADDR_OF names its own storage, so two different ones can be told apart. Any
        // other base, such as a loaded pointer or a PHI, may point anywhere.
        const int a_known = a->base->op == CMPBE_OP_ALLOCA || a->base->op == CMPBE_OP_ADDR_OF;
        const int b_known = b->base->op == CMPBE_OP_ALLOCA || b->base->op == CMPBE_OP_ADDR_OF;
        if (!a_known || !b_known)
            return 1;
        /* The same symbol through two unequal ADDR_OFs is still one area. */
        return a->base->op == CMPBE_OP_ADDR_OF && b->base->op == CMPBE_OP_ADDR_OF &&
               a->base->attrs.symbol == b->base->attrs.symbol;
    }
    // Offsets can be compared only on top of the same index. An all-ones offset is treated as not
    // known.
    if (!cmpbepp_same_value(a->index, b->index) || a->offset == ~(uint64_t)0 || b->offset == ~(uint64_t)0)
        return 1;
    const uint64_t o1 = a->offset, o2 = b->offset;
    /* The same place always overlaps, whatever the sizes say. */
    if (o1 == o2)
        return 1;
    const int32_t space = cmpbepp_operand_space(s, 0);
    uint64_t d, e;
    if (space >= (int32_t)CMPBEP_AS_THREAD_LOCAL && space <= (int32_t)CMPBEP_AS_SSBO) {
        /* Byte offsets (buffer storage too: its offsets count bytes). */
        d = cmpbepp_access_bytes(s);
        e = cmpbepp_access_bytes(c);
    } else if (space >= 0 && space < (int32_t)CMPBEP_AS_THREAD_LOCAL) {
        // With both sizes 1, two different offsets in these spaces never overlap, since their
        // distance is at least 1.
        d = e = 1; /* offsets count whole slots */
    } else {
        return 1; /* no size known */
    }
    if (d == 0 || e == 0)
        return 1;
    // The access at the lower offset decides by its size, and the smaller offset is subtracted
    // from the larger so that the unsigned difference cannot wrap. For a 4-byte access at 16,
    // another at 18 overlaps (2 < 4) and one at 20 does not (4 < 4 fails).
    return o1 < o2 ? o2 - o1 < d : o1 - o2 < e;
}

/* ---- Lane-0 forms of addresses -------------------------------------------------------------------- */

static cmpbep_node *cmpbepp_lane_swizzle(cmpbep_shader *shader, cmpbep_node *node, uint32_t lane)
{
    // A scalar is returned as it is for any lane, so a scalar operand serves all lanes of a vector
    // op.
    if (cmpbep_type_vector_size(node->type) <= 1)
        return node;
    // The low byte of the first lane word picks the source lane and all other bytes stay 0xff:
    // lane 2 gives a word ending in ff02.
    return cmpbep_node_new_swizzle(shader, node->block, cmpbep_type_with_vector_size(node->type, 1),
                                   0xffffffffffffff00ull | (lane & 0xffu), ~0ull, node);
}

// Builds a one-lane node equal to one lane of `node` by looking through swizzles and combines and
// by cloning ops lane by lane. Where it cannot go on, it takes the lane with a swizzle, so the
// result is still right but less simplified. `depth` bounds the recursion: a start at 6 opens at
// most five levels. Null means a failed allocation further down.
cmpbep_node *cmpbep_scalarize_lane(cmpbep_shader *shader, cmpbep_node *node, uint32_t lane, uint32_t depth)
{
    if (depth < 2 || lane > 15)
        return cmpbepp_lane_swizzle(shader, node, lane);
    if (node->op == CMPBE_OP_SWIZZLE) {
        // The lane is renamed on the way through: if lane 0 of the swizzle comes from lane 2 of
        // its source, the walk goes on with lane 2.
        const uint8_t from = node->attrs.swizzle.lanes[lane];
        cmpbep_node *v = cmpbep_node_get_operand(node, 0);
        if (from == CMPBEP_SWIZZLE_UNUSED || !v)
            return cmpbepp_lane_swizzle(shader, node, lane);
        return cmpbep_scalarize_lane(shader, v, from, depth - 1);
    }
    if (node->op == CMPBE_OP_VECTOR_COMBINE) {
        // The entry says which operand supplies this lane, not which lane of it: the operand is
        // then read at the same lane number. A negative entry means that no operand supplies it.
        const int8_t from = node->attrs.combine[lane];
        cmpbep_node *v = from >= 0 ? cmpbep_node_get_operand(node, (uint32_t)from) : nullptr;
        if (!v)
            return cmpbepp_lane_swizzle(shader, node, lane);
        return cmpbep_scalarize_lane(shader, v, lane, depth - 1);
    }
    /* A one-lane node is its own lane 0. */
    if (!cmpbep_node_is_scalarisable(node) || cmpbep_type_vector_size(node->type) <= 1)
        return cmpbepp_lane_swizzle(shader, node, lane);
    // The work is done on a clone, because other users still read the full vector from the
    // original.
    cmpbep_node *copy = cmpbep_node_clone(node);
    if (!copy)
        return nullptr;
    copy->type = cmpbep_type_with_vector_size(node->type, 1);
    const uint32_t operands = cmpbep_node_operand_count(node);
    for (uint32_t i = 0; i < operands; ++i) {
        cmpbep_node *v = cmpbep_node_get_operand(node, i);
        if (!v)
            continue;
        cmpbep_node *scalar = cmpbep_scalarize_lane(shader, v, lane, depth - 1);
        if (!scalar)
            return nullptr;
        cmpbep_node_replace_operand(copy, i, scalar);
    }
    return cmpbep_simplify_node(shader, copy);
}

/* The lane-0 form of an address, made once per block. */
static cmpbep_node *cmpbepp_scalar_address(cmpbep_control_dep_state *st, cmpbep_node *address)
{
    void *found = nullptr;
    // The cache is keyed by the address node itself, so an address compared against many others is
    // scalarized once. It stays valid only as long as the state, which the pass makes anew for
    // each block.
    if (cutils_ptrdict_lookup(&st->scalar_addresses, (uintptr_t)address, &found) == 0)
        return static_cast<cmpbep_node *>(found);
    cmpbep_node *scalar = cmpbep_scalarize_lane(st->shader, address, 0, 6);
    if (!scalar || cutils_ptrdict_insert(&st->scalar_addresses, (uintptr_t)address, scalar) != 0) {
        // The flag is needed because the caller answers with a plain yes or no; the walk and the
        // add step check it after their conflict tests and stop.
        st->failed = 1;
        return nullptr;
    }
    return scalar;
}

/* ---- Conflicts ----------------------------------------------------------------------------------- */

int cmpbep_node_touches_fragment_state(const cmpbep_node *n)
{
    switch (n->op) {
    case CMPBE_OP_KTN_R60:
    case CMPBE_OP_KTN_LD_TILE:
    case CMPBE_OP_KTN_ATEST:
    case CMPBE_OP_KTN_ZS_EMIT:
    case CMPBE_OP_DISCARD:
    case CMPBE_OP_KILL:
        return 1;
    case CMPBE_OP_KTN_ST_TILE: {
        const cmpbep_node *target = cmpbep_node_get_operand(n, 0);
        // Only a constant target with its lowest bit clear counts: target 2 does, target 3 does
        // not.
        return target && target->op == CMPBE_OP_CONSTANT && !(cmpbep_node_const_lane_bits(target, 0) & 1u);
    }
    default:
        break;
    }
    if (!cmpbepp_is_state_load(n) || cmpbepp_operand_space(n, 0) != (int32_t)CMPBEP_AS_SPECIAL)
        return 0;
    cmpbep_address_parts p;
    cmpbep_address_decompose(cmpbep_node_get_operand(n, 0), &p);
    // All ones stands for a location that cannot be told, and the last line counts it as fragment
    // state to stay on the careful side. It remains for an indexed address, for another kind of
    // base and for a symbol whose address is still negative.
    uint64_t location = ~(uint64_t)0;
    if (!p.index && p.base->op == CMPBE_OP_ADDR_OF && p.base->attrs.symbol) {
        const int64_t at = static_cast<const cmpbep_symbol *>(p.base->attrs.symbol)->address;
        if (at >= 0)
            location = (uint64_t)at + p.offset;
    } else if (!p.index && p.base->op == CMPBE_OP_CONSTANT) {
        location = cmpbep_node_const_lane_bits(p.base, 0) + p.offset;
    }
    // For a symbol at 96, offset 2 gives 98 and counts as fragment state, while offset 3 gives 99
    // and does not.
    return location == ~(uint64_t)0 || (location >= 96 && location <= 98) || (location >= 100 && location <= 103);
}

int cmpbep_tile_accesses_conflict(const cmpbep_node *s, const cmpbep_node *c)
{
    if (!cmpbepp_is_tile_op(s) || !cmpbepp_is_tile_op(c))
        return 0;
    // Two tile loads may pass each other; at least one side has to be a store.
    if (s->op != CMPBE_OP_KTN_ST_TILE && c->op != CMPBE_OP_KTN_ST_TILE)
        return 0;
    const cmpbep_node *ts = cmpbep_node_get_operand(s, 0), *tc = cmpbep_node_get_operand(c, 0);
    // Different constant targets settle it at once. Otherwise the second operands decide, and they
    // part the accesses only when both are constants and differ: 0 against 1 is no conflict, 0
    // against a computed value is one.
    if (ts && tc && ts->op == CMPBE_OP_CONSTANT && tc->op == CMPBE_OP_CONSTANT &&
        cmpbep_node_const_lane_bits(ts, 0) != cmpbep_node_const_lane_bits(tc, 0))
        return 0;
    const cmpbep_node *ss = cmpbep_node_get_operand(s, 1), *sc = cmpbep_node_get_operand(c, 1);
    if (!ss || !sc || ss->op != CMPBE_OP_CONSTANT || sc->op != CMPBE_OP_CONSTANT)
        return 1;
    return cmpbep_node_const_lane_bits(ss, 0) == cmpbep_node_const_lane_bits(sc, 0);
}

/* The symbol an image operand comes from, or null when it cannot be told. */
static const void *cmpbepp_image_symbol(const cmpbep_node *n)
{
    const cmpbep_node *v = cmpbep_node_get_operand(n, 0);
    // The step limit ends the walk when operand 0 leads round a cycle; the symbol then counts as
    // unknown.
    for (uint32_t steps = 0; v && steps < 64; ++steps) {
        if (v->op == CMPBE_OP_ADDR_OF)
            return v->attrs.symbol;
        v = cmpbep_node_get_operand(v, 0);
    }
    return nullptr;
}

// Says only whether both accesses may reach the same image, with an unknown symbol matching any
// other. Two loads of one image also give 1, so must_order asks only when one of the two is a
// store.
int cmpbep_texel_accesses_conflict(const cmpbep_node *s, const cmpbep_node *c)
{
    if (!cmpbep_node_is_texel_access(s) || !cmpbep_node_is_texel_access(c))
        return 0;
    const void *a = cmpbepp_image_symbol(s), *b = cmpbepp_image_symbol(c);
    return !a || !b || a == b;
}

int cmpbep_memory_accesses_conflict(cmpbep_control_dep_state *st, cmpbep_node *s, cmpbep_node *c)
{
    const int32_t s0 = cmpbepp_operand_space(s, 0), c0 = cmpbepp_operand_space(c, 0);
    if (s->op == CMPBE_OP_MEMCPY && c->op == CMPBE_OP_MEMCPY) {
        const int32_t s1 = cmpbepp_operand_space(s, 1), c1 = cmpbepp_operand_space(c, 1);
        // Compares write with write, write with read and read with write. The two sources are left
        // out, since reading the same space twice needs no order.
        return s0 == c0 || s0 == c1 || s1 == c0;
    }
    if (s->op == CMPBE_OP_MEMCPY || c->op == CMPBE_OP_MEMCPY) {
        const cmpbep_node *m = s->op == CMPBE_OP_MEMCPY ? s : c;
        const cmpbep_node *x = m == s ? c : s;
        const int32_t x0 = cmpbepp_operand_space(x, 0);
        if (x0 < 0)
            return 0;
        // The copy's destination conflicts with any access to that space, its source only with an
        // access that is not a plain load. Only the spaces are compared, not the addresses.
        return cmpbepp_operand_space(m, 0) == x0 || (!cmpbepp_is_plain_load(x) && cmpbepp_operand_space(m, 1) == x0);
    }
    if (s0 < 0 || c0 < 0)
        return 0;
    // Images and global memory are assumed to share storage. This has to come before the test for
    // different spaces, which would let the pair pass.
    if ((s0 == (int32_t)CMPBEP_AS_IMAGE && c0 == (int32_t)CMPBEP_AS_GLOBAL) ||
        (s0 == (int32_t)CMPBEP_AS_GLOBAL && c0 == (int32_t)CMPBEP_AS_IMAGE))
        return 1;
    if (s0 != c0)
        return 0;
    // Tested before the plain-load rule, which lists VOLATILE_LOAD and would otherwise let two of
    // them change places.
    if (cmpbep_node_is_volatile_or_atomic(s, nullptr) || cmpbep_node_is_volatile_or_atomic(c, nullptr))
        return 1;
    if (cmpbepp_is_plain_load(s) && cmpbepp_is_plain_load(c))
        return 0;
    cmpbep_node *as = cmpbep_node_get_operand(s, 0), *ac = cmpbep_node_get_operand(c, 0);
    cmpbep_address_parts ps, pc;
    cmpbep_address_decompose(as, &ps);
    cmpbep_address_decompose(ac, &pc);
    if (!cmpbep_addresses_may_overlap(&ps, s, &pc, c))
        return 0;
    // The second look needs the state for its cache and for the new nodes. A caller without a
    // state gets the careful answer from the first look.
    if (!st)
        return 1;
    // The lane-0 forms can show a common base and constant offsets that vector swizzles or
    // combines hide in the full addresses. The accesses s and c are still passed along, so the
    // sizes are those of the whole accesses.
    cmpbep_node *ls = cmpbepp_scalar_address(st, as);
    cmpbep_node *lc = ls ? cmpbepp_scalar_address(st, ac) : nullptr;
    if (!lc)
        return 1; /* out of memory: the failure is reported by the caller */
    // Neither address changed, so a second comparison would give the same answer.
    if (ls == as && lc == ac)
        return 1;
    cmpbep_address_decompose(ls, &ps);
    cmpbep_address_decompose(lc, &pc);
    return cmpbep_addresses_may_overlap(&ps, s, &pc, c);
}

// Whether the edge from s to c is needed, with s the earlier node of the block. The tests depend
// on their order, as each one relies on the cases the earlier ones took out.
int cmpbep_control_dep_must_order(cmpbep_control_dep_state *st, cmpbep_node *s, cmpbep_node *c)
{
    // This comes before the jump test, so a texture op followed by a jump or call gets no edge
    // from here; only a KILL has to wait for it.
    if (cmpbepp_is_texture_op(s))
        return c->op == CMPBE_OP_KILL;
    if (cmpbepp_is_jump_or_call(c))
        return 1;
    // Likewise a texture op after a call or a fence is not tied to it, because this returns before
    // those tests.
    if (cmpbepp_is_texture_op(c))
        return 0;
    if (cmpbepp_is_jump_or_call(s))
        return 1;
    const int fs = cmpbepp_is_fence(s), fc = cmpbepp_is_fence(c);
    if (fs && fc)
        return 1;
    if (fs || fc)
        return fs ? cmpbepp_fence_orders(s, c) : cmpbepp_fence_orders(c, s);
    // The emit and blend steps wait for the other fragment-ending ops and for tile accesses; a
    // buffer store before them gives no edge.
    if (c->op == CMPBE_OP_KTN_ZS_EMIT || c->op == CMPBE_OP_KTN_BLEND)
        return s->op == CMPBE_OP_KTN_ZS_EMIT || s->op == CMPBE_OP_KTN_ATEST || s->op == CMPBE_OP_KTN_BLEND ||
               cmpbepp_is_kill(s) || cmpbepp_is_tile_op(s);
    // After a test, an emit or a kill, only fragment state and atomics are held back, so ordinary
    // loads and stores may move ahead of it.
    if (s->op == CMPBE_OP_KTN_ATEST || s->op == CMPBE_OP_KTN_ZS_EMIT || cmpbepp_is_kill(s))
        return cmpbep_node_touches_fragment_state(c) || cmpbep_node_is_atomic_access(c);
    const int state_s = cmpbep_node_touches_fragment_state(s) || cmpbep_node_is_atomic_access(s);
    const int ends_c = c->op == CMPBE_OP_KTN_ATEST || cmpbepp_is_kill(c);
    if (state_s && ends_c)
        return 1;
    // A state op that is no memory op has nothing left to conflict with; one that is also a memory
    // op goes on to the address tests below.
    if (state_s && !cmpbep_node_is_memory_op(s))
        return 0;
    if (ends_c)
        return 0;
    if (cmpbepp_is_tile_op(s) || cmpbepp_is_tile_op(c))
        return cmpbep_tile_accesses_conflict(s, c);
    // A no from the image test is not final: the pair still goes through the general memory test.
    if ((cmpbep_node_is_texel_store(s) || cmpbep_node_is_texel_store(c)) && cmpbep_texel_accesses_conflict(s, c))
        return 1;
    if (cmpbep_node_is_memory_op(s) && cmpbep_node_is_memory_op(c))
        return cmpbep_memory_accesses_conflict(st, s, c);
    return 0;
}

/* ---- The per-node calculation -------------------------------------------------------------------- */

void cmpbep_control_dep_init(cmpbep_control_dep_state *st, cmpbep_shader *shader, cmpbep_function *function,
                             cmpbep_pool *arena)
{
    // Clears the live list, the walk stack and the failure flag as well, so a state set up again
    // carries nothing over from an earlier block.
    memset(st, 0, sizeof(*st));
    st->arena = arena;
    st->shader = shader;
    st->function = function;
    cutils_ptrdict_init(&st->scalar_addresses, arena, cmpbep_pool_alloc_cb, nullptr);
}

void cmpbep_control_dep_init_chain(cmpbep_control_dep_state *st)
{
    // Has to follow cmpbep_control_dep_init, which clears the whole state and would undo the mode.
    st->mode = CMPBEP_CONTROL_DEP_CHAIN;
    st->previous = nullptr;
}

/* Whether the node takes part in ordering at all. */
static int cmpbepp_is_ordered_kind(const cmpbep_node *c)
{
    return cmpbep_node_is_memory_op(c) || cmpbepp_is_jump_or_call(c) || cmpbepp_is_fence(c) ||
           cmpbep_node_touches_fragment_state(c) || cmpbepp_is_texture_op(c) || c->op == CMPBE_OP_KTN_BLEND ||
           c->op == CMPBE_OP_KTN_ZS_EMIT;
}

static int cmpbepp_push(cmpbep_control_dep_state *st, cmpbep_node *node, uint32_t covered)
{
    if (st->stack_size == st->stack_capacity) {
        const uint32_t capacity = st->stack_capacity ? st->stack_capacity * 2 : 64;
        auto *grown = static_cast<cmpbep_control_dep_item *>(
            cmpbep_pool_alloc(st->arena, (uint64_t)capacity * sizeof(cmpbep_control_dep_item)));
        if (!grown)
            return 0;
        // On the first growth there is no old array to copy from. Later the old array is simply
        // left to the arena.
        if (st->stack_size)
            memcpy(grown, st->stack, st->stack_size * sizeof(*grown));
        st->stack = grown;
        st->stack_capacity = capacity;
    }
    st->stack[st->stack_size].node = node;
    st->stack[st->stack_size].covered = covered;
    ++st->stack_size;
    return 1;
}

static int cmpbepp_push_predecessors(cmpbep_control_dep_state *st, cmpbep_node *node, uint32_t covered)
{
    for (cmpbep_graph_edge *e = node->dependencies; e; e = e->next_to)
        if (!cmpbepp_push(st, cmpbep_edge_from(e), covered))
            return 0;
    return 1;
}

/* Walks the ordering predecessors of `start`. A covered walk marks what it
 * reaches as ordered before c already; an uncovered one tests each node
 * against c, collects the conflicting ones and walks on under them covered.
 * A node first reached uncovered may still be covered later, so an edge
 * from it would be implied and is not added. */
static int cmpbepp_walk(cmpbep_control_dep_state *st, cmpbep_node *start, uint32_t covered)
{
    // The walk begins at the predecessors, because the caller has already tested `start` and, on a
    // conflict, marked it.
    if (!cmpbepp_push_predecessors(st, start, covered))
        return 0;
    while (st->stack_size) {
        const cmpbep_control_dep_item item = st->stack[--st->stack_size];
        cmpbep_node *q = item.node;
        // The covered mark is looked at before the seen mark, so a node met uncovered first can be
        // visited again and become covered. Once covered, its predecessors have been or will be
        // covered too, and the path can end.
        if (cmpbep_graph_has_mark(&q->hdr, st->covered_mark))
            continue;
        if (item.covered) {
            cmpbep_graph_set_mark(&q->hdr, st->covered_mark);
            if (!cmpbepp_push_predecessors(st, q, 1))
                return 0;
            continue;
        }
        if (cmpbep_graph_has_mark(&q->hdr, st->seen_mark))
            continue;
        cmpbep_graph_set_mark(&q->hdr, st->seen_mark);
        const int conflict = cmpbep_control_dep_must_order(st, q, st->current);
        // A failed allocation is reported as a conflict, so the flag must be read before the
        // answer is used.
        if (st->failed)
            return 0;
        if (conflict) {
            cmpbep_node_cell *cell = static_cast<cmpbep_node_cell *>(cmpbep_pool_alloc(st->arena, sizeof(*cell)));
            if (!cell)
                return 0;
            cell->node = q;
            cell->next = st->deeper;
            st->deeper = cell;
        }
        // Below a conflicting node everything is already ordered before c through it, so those
        // nodes are marked without a test.
        if (!cmpbepp_push_predecessors(st, q, conflict ? 1u : 0u))
            return 0;
    }
    return 1;
}

static cmpbep_node_cell *cmpbepp_cell(cmpbep_control_dep_state *st, cmpbep_node *node)
{
    cmpbep_node_cell *cell = st->free_cells;
    if (cell)
        st->free_cells = cell->next;
    else if (!(cell = static_cast<cmpbep_node_cell *>(cmpbep_pool_alloc(st->arena, sizeof(*cell)))))
        return nullptr;
    cell->node = node;
    cell->next = nullptr;
    return cell;
}

// Adds to c the edges it needs and no others. The live list holds the ordered nodes that nothing
// later depends on yet, and every earlier ordered node is on it or reachable from it through
// dependencies, so walks from the live nodes meet them all. For A before B with B live: if c
// conflicts with both, only B gets an edge; if only with A, A gets the edge and B stays live.
static int cmpbepp_add_full(cmpbep_control_dep_state *st, cmpbep_node *c)
{
    cmpbep_graph *g = st->function->nodes;
    st->seen_mark = cmpbep_graph_new_mark(g);
    st->covered_mark = cmpbep_graph_new_mark(g);
    int ok = st->seen_mark != CMPBEP_GRAPH_MARK_NONE && st->covered_mark != CMPBEP_GRAPH_MARK_NONE;
    st->current = c;
    st->deeper = nullptr;
    st->stack_size = 0;
    for (cmpbep_node_cell **link = &st->live; ok && *link;) {
        cmpbep_node_cell *cell = *link;
        cmpbep_node *s = cell->node;
        const int conflict = cmpbep_control_dep_must_order(st, s, c);
        if (st->failed) {
            ok = 0;
            break;
        }
        if (conflict) {
            // A live node has no successor that could imply its order, so its edge can be added at
            // once, unlike those found deeper.
            if (!cmpbep_node_add_dependency(st->function, s, c)) {
                ok = 0;
                break;
            }
            /* c now stands for s. */
            *link = cell->next;
            cell->next = st->free_cells;
            st->free_cells = cell;
            cmpbep_graph_set_mark(&s->hdr, st->covered_mark);
        } else {
            link = &cell->next;
        }
        ok = cmpbepp_walk(st, s, conflict ? 1u : 0u);
    }
    // Done only after all walks are finished, since a walk from a later live node may still cover
    // a node collected earlier.
    for (cmpbep_node_cell *d = st->deeper; ok && d; d = d->next)
        if (!cmpbep_graph_has_mark(&d->node->hdr, st->covered_mark) &&
            !cmpbep_node_add_dependency(st->function, d->node, c))
            ok = 0;
    if (ok) {
        // c becomes live even when it conflicted with nothing; otherwise later nodes would never
        // be tested against it.
        cmpbep_node_cell *cell = cmpbepp_cell(st, c);
        if (cell) {
            cell->next = st->live;
            st->live = cell;
        } else {
            ok = 0;
        }
    }
    st->deeper = nullptr;
    // Reached on failure too, so each mark is released only if it was obtained.
    if (st->covered_mark != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(g, st->covered_mark);
    if (st->seen_mark != CMPBEP_GRAPH_MARK_NONE)
        cmpbep_graph_release_mark(g, st->seen_mark);
    st->current = nullptr;
    return ok;
}

int cmpbep_control_dep_add_node(cmpbep_control_dep_state *st, cmpbep_node *c)
{
    cmpbep_graph *g = st->function->nodes;
    // The old ordering edges go on both sides before new ones are made. Nodes must therefore be
    // added in block order: adding a later node first would let this remove the edges just built
    // from c to it.
    cmpbep_graph_remove_edges(g, &c->hdr, CMPBEP_GRAPH_IN, 1u << 1);
    cmpbep_graph_remove_edges(g, &c->hdr, CMPBEP_GRAPH_OUT, 1u << 1);
    if (!cmpbepp_is_ordered_kind(c))
        return 1;
    if (st->mode == CMPBEP_CONTROL_DEP_CHAIN) {
        // In chain mode c follows the last ordered node without any conflict test.
        if (st->previous && !cmpbep_node_add_dependency(st->function, st->previous, c))
            return 0;
        st->previous = c;
        return 1;
    }
    return cmpbepp_add_full(st, c);
}

int cmpbep_run_control_dep_calc(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        // A fresh state for each block means that no edge is built across blocks; its memory comes
        // from the scratch arena.
        cmpbep_control_dep_state st;
        cmpbep_control_dep_init(&st, ctx->shader, f, ctx->scratch_arena);
        // Unpinned nodes are skipped altogether, and a failure leaves the function with only part
        // of its edges rebuilt.
        for (cmpbep_node *n = b->head; n; n = n->next)
            if (cmpbep_node_is_pinned(n) && !cmpbep_control_dep_add_node(&st, n))
                return 0;
    }
    cmpbep_ir_verify_step(f, "control_dep_calc");
    return 1;
}
