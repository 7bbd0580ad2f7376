/* lir2llvm's shared pieces of the resource accesses: the symbol an address
 * derives from, the resource indices of attribute, texel and texture
 * accesses, the internal uniform words, the interpolation-mode value of the
 * varying loads, the split of a packed texel coordinate, and the two
 * explicit varying-interpolation ops. */
#include <string.h>

#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/IR/Constants.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

/* The only revision whose legacy indices differ (kq10 r0p0). */
static const uint32_t lir2llvmp_rev_kq10_r0p0 = 0x150000;

// A shader without options, or with a revision of 0 in them, gets CMPBE_DEFAULT_HW_REV. The
// comparisons with kq10 r0p0 and the feature tests below go through here, so both see the same
// revision.
uint32_t lir2llvm_hw_rev(const lir2llvm_translator *t)
{
    const cmpbe_options *options = cmpbep_shader_get_options(t->pass->shader);
    return options && options->hw_rev ? options->hw_rev : CMPBE_DEFAULT_HW_REV;
}

// Asks about the effective revision, so a shader that names none is tested against the features of
// the default one.
int lir2llvm_has_feature(const lir2llvm_translator *t, uint32_t feature)
{
    return cmpbe_hw_has_feature(lir2llvm_hw_rev(t), feature);
}

uint32_t lir2llvm_stage(const lir2llvm_translator *t) { return cmpbep_shader_kind(t->pass->shader); }

// The options may be null; that counts as no.
int lir2llvm_essl_on_spirv(const lir2llvm_translator *t)
{
    const cmpbe_options *options = cmpbep_shader_get_options(t->pass->shader);
    return options && options->essl_on_spirv;
}

int lir2llvm_is_spirv(const lir2llvm_translator *t)
{
    return t->pass->shader->source_language == CMPBEP_BACKEND_SPIRV;
}

// The three ops whose attrs.symbol is read as a cmpbep_symbol. They are where the walk of
// lir2llvm_addressed_symbol ends, so an op added here must carry its symbol in that attribute.
static int lir2llvmp_names_symbol(const cmpbep_node *n)
{
    return n->op == CMPBE_OP_ADDR_OF || n->op == CMPBE_OP_BUFFER_OF || n->op == CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER;
}

// Stricter than lir2llvmp_names_symbol: a BUFFER_OF or a sampler address gives 0 even when it has
// a symbol. Null is accepted and also gives 0.
uint32_t lir2llvm_builtin_id(const cmpbep_node *node)
{
    if (!node || node->op != CMPBE_OP_ADDR_OF || !node->attrs.symbol)
        return 0;
    return static_cast<const cmpbep_symbol *>(node->attrs.symbol)->semantics;
}

// A null node or one that names no symbol has id 0, which is not in the list, so callers need not
// test for it first.
int lir2llvm_is_valueless_builtin(const cmpbep_node *node)
{
    switch (lir2llvm_builtin_id(node)) {
    case 30: case 31: case 32: case 34: case 39: case 41: case 42: case 78: return 1;
    default: return 0;
    }
}

const cmpbep_symbol *lir2llvm_addressed_symbol(lir2llvm_translator *t, const cmpbep_node *start, const char *what)
{
    /* The chain is followed through operand 0; a cycle, a constant or a
     * node without operands would walk forever or read a symbol that is
     * not there, so each ends the pass with a message. */
    SmallPtrSet<const cmpbep_node *, 16> seen;
    // The start node itself is looked at first, so an ADDR_OF passed in directly returns its own
    // symbol at once.
    for (const cmpbep_node *n = start; n; n = cmpbep_node_get_operand(n, 0)) {
        if (lir2llvmp_names_symbol(n)) {
            // A naming op without a symbol leaves the loop and shares the "no symbol" message with
            // a chain that ran out of operands.
            if (!n->attrs.symbol)
                break;
            return static_cast<const cmpbep_symbol *>(n->attrs.symbol);
        }
        if (n->op == CMPBE_OP_CONSTANT) {
            lir2llvm_fail(t, "lir2llvm: the address of a %s derives from a constant, not from a symbol", what);
            return nullptr;
        }
        // insert() reports false in `second` when the node was already in the set, which means the
        // walk has come back to it.
        if (!seen.insert(n).second) {
            lir2llvm_fail(t, "lir2llvm: the address of a %s derives from a cycle", what);
            return nullptr;
        }
    }
    lir2llvm_fail(t, "lir2llvm: the address of a %s derives from no symbol", what);
    return nullptr;
}

// Picks the index from the op, the stage and whether the revision is kq10 r0p0. Only the attribute
// loads and stores can fail, when their address leads to no symbol; `index` is then left unset and
// the failure has been reported.
int lir2llvm_legacy_resource_index(lir2llvm_translator *t, const cmpbep_node *access, int32_t *index)
{
    const int r = lir2llvm_hw_rev(t) == lir2llvmp_rev_kq10_r0p0;
    const uint32_t stage = lir2llvm_stage(t);
    const int fragment_or_compute = stage == CMPBEP_STAGE_FRAGMENT || stage == CMPBEP_STAGE_COMPUTE;
    const char *token = cmpbep_op_token(access->op);
    switch (access->op) {
    case CMPBE_OP_FLOAD: case CMPBE_OP_FLOAD_EI: case CMPBE_OP_SLOAD: case CMPBE_OP_SLOAD_EI:
    case CMPBE_OP_ULOAD: case CMPBE_OP_ULOAD_EI: {
        // Only the primary attribute space depends on the revision: it gives 60 on kq10 r0p0 and
        // -1 elsewhere. A symbol of another kind gives 61 on every revision.
        const cmpbep_symbol *s = lir2llvm_addressed_symbol(t, cmpbep_node_get_operand(access, 0), token);
        if (!s)
            return 0;
        *index = s->kind != CMPBEP_AS_ATTRIBUTE_PRIMARY ? 61 : r ? 60 : -1;
        return 1;
    }
    case CMPBE_OP_FSTORE: case CMPBE_OP_FSTORE_EI: case CMPBE_OP_SSTORE: case CMPBE_OP_SSTORE_EI:
    case CMPBE_OP_USTORE: case CMPBE_OP_USTORE_EI: case CMPBE_OP_KTN_FSTORE_VD: case CMPBE_OP_KTN_USTORE_VD:
    case CMPBE_OP_KTN_SSTORE_VD: {
        // Stores single out the secondary attribute space, not the primary one as loads do: it
        // gives 0 on kq10 r0p0 and -1 elsewhere, and other kinds give 60.
        const cmpbep_symbol *s = lir2llvm_addressed_symbol(t, cmpbep_node_get_operand(access, 0), token);
        if (!s)
            return 0;
        *index = s->kind == CMPBEP_AS_ATTRIBUTE_SECONDARY ? (r ? 0 : -1) : 60;
        return 1;
    }
    // On kq10 r0p0 a fragment or compute shader gets 1 and the other stages 2; on other revisions
    // these become -1 and 61.
    case CMPBE_OP_FLD_TEX: case CMPBE_OP_SLD_TEX: case CMPBE_OP_ULD_TEX:
        *index = r ? (fragment_or_compute ? 1 : 2) : (fragment_or_compute ? -1 : 61);
        return 1;
    // Same as the texel loads on kq10 r0p0, but elsewhere fragment and compute get 60 and the
    // other stages -1, so the two cases cannot be merged.
    case CMPBE_OP_FST_TEX: case CMPBE_OP_SST_TEX: case CMPBE_OP_UST_TEX:
        *index = r ? (fragment_or_compute ? 1 : 2) : (fragment_or_compute ? 60 : -1);
        return 1;
    // The one texel case that ignores the revision and looks at the stage alone.
    case CMPBE_OP_LEA_TEX: *index = fragment_or_compute ? 60 : 61; return 1;
    default: *index = r ? 0 : -1; return 1;
    }
}

/* The table of the symbol a texture handle derives from: 1 with `index`
 * set, 0 after lir2llvm_fail, 2 for a join met again (a loop's back edge,
 * which says nothing). A join of handles reads one table only when all its
 * inputs name the same one. */
static int lir2llvmp_handle_table(lir2llvm_translator *t, const cmpbep_node *handle, int32_t fallback, int32_t *index,
                                  SmallPtrSet<const cmpbep_node *, 8> &joins)
{
    // A PHI is handled here because lir2llvm_addressed_symbol follows operand 0 alone and would
    // miss a disagreement among the other inputs.
    if (handle->op == CMPBE_OP_PHI) {
        // The set is shared by the whole recursion, so a PHI reached by two paths is also skipped
        // the second time. That loses nothing: its table was, or is being, compared through the
        // first path.
        if (!joins.insert(handle).second)
            return 2;
        // Stays 2 until some input names a table, so that the first table found is taken without a
        // comparison.
        int found = 2;
        for (const cmpbep_graph_edge *e = handle->operands; e; e = e->next_to) {
            // The operand list of a PHI may hold edges of other forms; only the PHI inputs carry
            // handles.
            if (cmpbep_node_edge_of(const_cast<cmpbep_graph_edge *>(e))->form != CMPBEP_EDGE_PHI_INPUT)
                continue;
            const cmpbep_node *input = cmpbep_edge_from(e);
            int32_t table = 0;
            // A missing input counts as a failure. A 0 from the recursion has already been
            // reported, so the message below is given for the missing input alone.
            const int r = input ? lir2llvmp_handle_table(t, input, fallback, &table, joins) : 0;
            if (r == 0) {
                if (!input)
                    lir2llvm_fail(t, "lir2llvm: a join of texture handles with a missing input");
                return 0;
            }
            if (r == 2)
                continue;
            // Inputs with srt_index 3 and 3 give 3, while 3 and 5 are refused, since one access
            // carries one index. An input without the key takes part with the fallback as its
            // table.
            if (found == 1 && table != *index) {
                lir2llvm_fail(t, "lir2llvm: a texture handle joins handles of different resource tables (%d and %d)",
                              int(*index), int(table));
                return 0;
            }
            *index = table;
            found = 1;
        }
        // Still 2 when the inputs were all joins met before; the caller one level up then skips
        // this join in turn.
        return found;
    }
    const cmpbep_symbol *s = lir2llvm_addressed_symbol(t, handle, "texture handle");
    if (!s)
        return 0;
    // The entry is looked up before its value is read, so that a stored srt_index of 0 stays
    // distinct from no entry, which gives the fallback.
    const cmpbep_meta_entry *entry = s->metadata ? cmpbep_meta_lookup(s->metadata, "srt_index") : nullptr;
    *index = entry ? int32_t(cmpbep_meta_get_int(s->metadata, "srt_index")) : fallback;
    return 1;
}

int lir2llvm_texture_resource_index(lir2llvm_translator *t, const cmpbep_node *handle, int32_t fallback,
                                    int32_t *index)
{
    // The order of these tests matters: metadata handles and constants have fixed indices whatever
    // the source language, and a constant would make the symbol walk below fail.
    if (handle->op == CMPBE_OP_KTN_METADATA_OF) {
        *index = 62;
        return 1;
    }
    if (handle->op == CMPBE_OP_CONSTANT) {
        *index = 4;
        return 1;
    }
    // No symbol is consulted here: a fallback of 2 or 4 becomes 4 and any other becomes 0.
    if (lir2llvm_essl_on_spirv(t)) {
        *index = fallback == 2 || fallback == 4 ? 4 : 0;
        return 1;
    }
    // A fresh set for each query; joins left from an earlier one would be skipped as already seen.
    SmallPtrSet<const cmpbep_node *, 8> joins;
    const int r = lir2llvmp_handle_table(t, handle, fallback, index, joins);
    // The outermost join named no table, for instance a PHI whose only input is itself. Nothing
    // has been reported on that path yet, so it is done here.
    if (r == 2)
        lir2llvm_fail(t, "lir2llvm: the address of a texture handle derives from no symbol");
    return r == 1;
}

const cmpbep_symbol *lir2llvm_find_block_symbol(const lir2llvm_translator *t, const char *name)
{
    // Symbols without a name are passed over before strcmp, which cannot take null.
    for (const cmpbep_symbol_cell *c = t->pass->module->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next)
        if (c->symbol->name && !strcmp(c->symbol->name, name))
            return c->symbol;
    return nullptr;
}

// The symbol's record must already be in t->symbol_nodes when this is called; a symbol without one
// is an internal error, not a reason to create it here.
Value *lir2llvm_symbol_metadata_value(lir2llvm_translator *t, const cmpbep_symbol *symbol)
{
    auto found = t->symbol_nodes.find(symbol);
    if (found == t->symbol_nodes.end()) {
        lir2llvm_fail(t, "lir2llvm: the symbol '%s' has no symbol record", symbol->name);
        return nullptr;
    }
    // Call arguments have to be Values, so the metadata node is wrapped in one before it can be
    // passed to an intrinsic.
    return MetadataAsValue::get(*t->context, found->second);
}

// Two ways to the same word: with feature 59 the buffer operand is the constant 2 and no symbol is
// needed; otherwise the buffer comes from the uniform block found by name, which the module must
// then contain.
Value *lir2llvm_load_uniform_word(lir2llvm_translator *t, uint32_t offset)
{
    IRBuilder<> &b = *t->builder;
    if (lir2llvm_has_feature(t, 59))
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_ld_uniform, {t->i32_ty},
                                       {b.getInt32(2), b.getInt32(offset), b.getInt32(4)});
    const cmpbep_symbol *s = lir2llvm_find_block_symbol(t, "gl_zuno_non_rmu_buffer");
    if (!s) {
        lir2llvm_fail(t, "lir2llvm: the internal uniform word at %u needs the uniform 'gl_zuno_non_rmu_buffer', "
                         "which the module lacks",
                      offset);
        return nullptr;
    }
    // A null at either step skips the next one. Both helpers report their own failure, so the
    // plain null return below needs no message.
    Value *md = lir2llvm_symbol_metadata_value(t, s);
    Value *buffer = md ? lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_buffer_of, {}, {md, b.getInt32(1)})
                       : nullptr;
    if (!buffer)
        return nullptr;
    // An index of -1 passes through uint32_t because getInt32 takes an unsigned word; the constant
    // is 0xffffffff.
    const int32_t index = lir2llvm_hw_rev(t) == lir2llvmp_rev_kq10_r0p0 ? 0 : -1;
    return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_ld_uniform, {t->i32_ty},
                                   {buffer, b.getInt32(offset), b.getInt32(uint32_t(index))});
}

// Builds the mode as a chain: a base for perspective or not, then a sampling position on top of
// it. Flags 0x30, for example, give the perspective base, the rasterizer coverage and a centroid
// of the two; flags 0 give a non-perspective base and the center.
Value *lir2llvm_interpolation_mode(lir2llvm_translator *t, uint32_t flags, int no_base)
{
    using namespace KestrinIntrinsic;
    // Flat comes first and ignores the other flags and `no_base`, since it takes the provoking
    // value in place of a base.
    if (flags & LIR2LLVM_INTERP_FLAT) {
        Value *p = lir2llvm_call_intrinsic(t, kestrin_ldvar_provoking, {}, {});
        return p ? lir2llvm_call_intrinsic(t, kestrin_ldvar_flat, {}, {p}) : nullptr;
    }
    // With `no_base` no base intrinsic is emitted, and the perspective flag has no effect.
    Value *base = no_base ? UndefValue::get(t->i32_ty)
                          : lir2llvm_call_intrinsic(
                                t, flags & LIR2LLVM_INTERP_PERSPECTIVE ? kestrin_ldvar_perspective : kestrin_ldvar_noperspective,
                                {}, {});
    if (!base)
        return nullptr;
    if (flags & (LIR2LLVM_INTERP_CENTROID | LIR2LLVM_INTERP_SAMPLE)) {
        /* Centroid wins over per-sample. */
        Value *coverage = lir2llvm_call_intrinsic(t, kestrin_get_rasterizer_coverage, {}, {});
        if (!coverage)
            return nullptr;
        return lir2llvm_call_intrinsic(t, flags & LIR2LLVM_INTERP_CENTROID ? kestrin_ldvar_centroid : kestrin_ldvar_sample,
                                       {}, {base, coverage});
    }
    return lir2llvm_call_intrinsic(t, kestrin_ldvar_center, {}, {base});
}

// Only the low 32 bits of the lane are kept. The 0 for a non-constant or absent operand reads as
// no flag set.
uint32_t lir2llvm_constant_flags(const cmpbep_node *node, uint32_t index)
{
    const cmpbep_node *flags = cmpbep_node_get_operand(node, index);
    return flags && flags->op == CMPBE_OP_CONSTANT ? uint32_t(cmpbep_node_const_lane_bits(flags, 0)) : 0;
}

// The coordinate must already have an LLVM value. Its shape does not matter, only its total size:
// i32 and <2 x i16> both take the 32-bit path, and `high` is then zero.
int lir2llvm_split_coordinate(lir2llvm_translator *t, const cmpbep_node *coordinate, Value **low, Value **high)
{
    IRBuilder<> &b = *t->builder;
    Value *v = lir2llvm_node_value(t, coordinate);
    auto *pair = FixedVectorType::get(t->i16_ty, 2);
    const uint32_t bits = v->getType()->getPrimitiveSizeInBits();
    if (bits == 32) {
        *low = b.CreateBitCast(v, pair);
        *high = Constant::getNullValue(pair);
        return 1;
    }
    // Other sizes, such as the 96 bits of three i32 lanes, have no split into two pairs. A pointer
    // is refused too, as its primitive size is 0.
    if (bits != 64) {
        lir2llvm_fail(t, "lir2llvm: a texel coordinate of %u bits; it must have 32 or 64", bits);
        return 0;
    }
    // Going through <4 x i16> lets one pair of shuffles serve every 64-bit shape. For a <2 x i32>
    // coordinate, `low` is lane 0 and `high` is lane 1.
    Value *w = b.CreateBitCast(v, FixedVectorType::get(t->i16_ty, 4));
    *low = b.CreateShuffleVector(w, UndefValue::get(w->getType()), ArrayRef<int>{0, 1});
    *high = b.CreateShuffleVector(w, UndefValue::get(w->getType()), ArrayRef<int>{2, 3});
    return 1;
}

// Wider addresses keep their low 32 bits and narrower integers are zero-extended, never
// sign-extended. Vectors fail both type tests and are refused.
Value *lir2llvm_address_word(lir2llvm_translator *t, Value *address)
{
    IRBuilder<> &b = *t->builder;
    if (address->getType()->isPointerTy())
        return b.CreatePtrToInt(address, t->i32_ty);
    if (!address->getType()->isIntegerTy()) {
        lir2llvm_fail(t, "lir2llvm: an attribute or varying address that is neither a pointer nor an integer");
        return nullptr;
    }
    return b.CreateZExtOrTrunc(address, t->i32_ty);
}

// Operand 0 is the address, operand 1 the flags and operand 2 the argument that goes with the base
// into the explicit or the sample mode. The load then takes its result type, and so its lane
// count, from the node.
Value *lir2llvm_translate_varying_mode(lir2llvm_translator *t, cmpbep_node *node)
{
    using namespace KestrinIntrinsic;
    // Checked before any operand is read, since the code below uses all three without testing
    // them.
    if (cmpbep_node_operand_count(node) != 3) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node needs three operands", cmpbep_op_token(node->op));
        return nullptr;
    }
    // Only the perspective bit is used. The flat, centroid and sample bits have no effect here, as
    // the op itself chooses between explicit and sample.
    const uint32_t flags = lir2llvm_constant_flags(node, 1);
    Value *base = lir2llvm_call_intrinsic(
        t, flags & LIR2LLVM_INTERP_PERSPECTIVE ? kestrin_ldvar_perspective : kestrin_ldvar_noperspective, {}, {});
    // Operand 2 has to be an integer for this cast; it is brought to the i32 passed on to the mode
    // intrinsic.
    Value *argument = base ? t->builder->CreateZExtOrTrunc(lir2llvm_operand_value(t, node, 2), t->i32_ty) : nullptr;
    Value *mode = argument ? lir2llvm_call_intrinsic(t,
                                                     node->op == CMPBE_OP_KTN_FLD_VAR_EXPLICIT ? kestrin_ldvar_explicit
                                                                                               : kestrin_ldvar_sample,
                                                     {}, {base, argument})
                           : nullptr;
    if (!mode)
        return nullptr;
    Value *address = lir2llvm_address_word(t, lir2llvm_operand_value(t, node, 0));
    return address ? lir2llvm_call_intrinsic(t, kestrin_ld_var, {lir2llvm_type_of(t, node->type)}, {mode, address})
                   : nullptr;
}
