/* ZunoScalarizer: vector instructions cut to what the machine executes.
 * Arithmetic works on 32-bit lanes (one 32-bit value, two 16-bit values or
 * four 8-bit values), memory and uniform accesses are at most 128 bits.
 *
 * A split value's parts live in the part map; instructions are visited in
 * reverse post-order so that users find their operands' parts there, and
 * an instruction that is not split gets its split operands rebuilt as
 * vectors in front of it ("gathered"). Split instructions stay in place,
 * dead once their users read the parts; stores, returns, branches, PHIs and
 * folded extracts that the pass replaces it erases itself.
 *
 * A vector of one element wider than the plan width would give scalar
 * pieces to a vector instruction: such instructions are only gathered. */
#include <llvm/ADT/PostOrderIterator.h>
#include <llvm/IR/CFG.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

char ZunoScalarizer::ID = 0;

namespace {

constexpr unsigned zunop_leave = ~0u; /* an operand width: build no parts */

// How an intrinsic is cut. visitIntrinsic turns each rule into a plan width for the result, one
// width per argument, and the positions of arguments whose types also select the overload.
enum class zunop_rule : uint8_t {
    None,
    UnaryElem,
    BinaryElem,
    Lane,
    Lane3,
    Clamp,
    Bitfield,
    Ldexp,
    Rotate,
    Convert,
    IsNan,
    Frexpe,
    FPTrunc,
    UniformLoad,
    Lifetime,
};

// Private is written for FPTrunc rows alone, so the caller must give it a value beforehand.
zunop_rule zunop_rule_of(unsigned ID, unsigned &Private)
{
    switch (ID) {
#define ZUNO_SCALARIZE(id, rule)                                                                                 \
    case id:                                                                                                     \
        return zunop_rule::rule;
#define ZUNO_SCALARIZE_FPTRUNC(id, priv)                                                                         \
    case id:                                                                                                     \
        Private = priv;                                                                                          \
        return zunop_rule::FPTrunc;
#include "compiler/backend/passes/src/zuno_backend_scalarizer.def"
    default:
        return zunop_rule::None;
    }
}

// Pointers, vectors of pointers and void have no primitive size and give 0. Callers use that zero
// to recognise types they must not cut.
unsigned zunop_bits(Type *T)
{
    return unsigned(T->getPrimitiveSizeInBits().getFixedSize());
}

unsigned zunop_elem_bits(Type *T)
{
    return T->getScalarSizeInBits();
}

unsigned zunop_count(Type *T)
{
    auto *V = dyn_cast<FixedVectorType>(T);
    return V ? unsigned(V->getNumElements()) : 1;
}

bool zunop_skippable(const Instruction &I)
{
    return isa<PHINode>(I) || isa<DbgInfoIntrinsic>(I) || I.isLifetimeStartOrEnd();
}

Instruction *zunop_first_body(BasicBlock &BB)
{
    for (Instruction &I : BB)
        if (!zunop_skippable(I))
            return &I;
    return BB.getTerminator();
}

} // namespace

/* ---- splits ------------------------------------------------------------------ */

ZunoScalarizer::TypeSplit ZunoScalarizer::computeSplit(Type *T, unsigned W) const
{
    // Cuts T into Count equal parts and at most one shorter part at the end. For <7 x i8> at width
    // 32, the total is 56 bits: one <4 x i8>, and a remainder of 24 bits, which is <3 x i8>. For
    // <3 x i16> the remainder is 16 bits, a single element, so it becomes a plain i16 and not a
    // one-element vector.
    TypeSplit S;
    const unsigned Total = zunop_bits(T);
    if (Total <= W) {
        S.Count = 1;
        S.PartTy = T;
        return S;
    }
    Type *E = T->getScalarType();
    const unsigned e = zunop_elem_bits(T);
    if (W > e) {
        S.PartTy = FixedVectorType::get(E, W / e);
        S.Count = Total / W;
        const unsigned r = Total % W;
        if (r) {
            S.Remainder = 1;
            S.RemainderTy = r == e ? E : FixedVectorType::get(E, r / e);
        }
        return S;
    }
    // The width holds no more than one element, so parts are scalars, even if an element is wider
    // than W: <2 x i64> at width 32 gives two i64 parts, and elements are never cut. Compares of
    // 64-bit values arrive here with W = 0 and get one i1 per lane.
    S.PartTy = E;
    S.Count = zunop_count(T);
    return S;
}

Type *ZunoScalarizer::pieceType(const TypeSplit &S, unsigned K) const
{
    return K < S.Count ? S.PartTy : S.RemainderTy;
}

// Constants belong to an LLVMContext, and so does this cache of the first 16 indices;
// runOnFunction resets it through doInitialization when it sees another context.
ConstantInt *ZunoScalarizer::getIndexConstant(unsigned N)
{
    if (N >= 16)
        return ConstantInt::get(cast<IntegerType>(I32Ty), N);
    if (!IndexConstantCache[N])
        IndexConstantCache[N] = ConstantInt::get(cast<IntegerType>(I32Ty), N);
    return IndexConstantCache[N];
}

void ZunoScalarizer::planInstruction(Plan &P, Instruction *I, unsigned W)
{
    P.I = I;
    P.Operands.clear();
    // A store has no result, so the plan follows the type of the value it stores.
    Type *T = isa<StoreInst>(I) ? I->getOperand(0)->getType() : I->getType();
    P.WholeVectorOnly = false;
    if (!T->isVoidTy()) {
        const unsigned e = zunop_elem_bits(T);
        // Elements of other sizes, pointers with their size of 0 among them, are never cut: the
        // width grows to the whole type, which makes one piece and leaves SplitNeeded false.
        if (e != 1 && e != 8 && e != 16 && e != 32 && e != 64) {
            P.WholeVectorOnly = true;
            W = zunop_bits(T);
        }
    }
    P.Split = computeSplit(T, W);
    // This can be true with a single piece. <1 x i64> at width 32 is wider than the plan, yet
    // gives one i64; the splitters' branches for one piece exist for that case.
    P.SplitNeeded = T->isVectorTy() && W < zunop_bits(T);
}

Instruction *ZunoScalarizer::extractionPoint(Value *V, Instruction *I)
{
    // The extraction must dominate the instruction that uses the pieces. A PHI's pieces come after
    // all PHIs of its block, since nothing else may stand between them.
    if (auto *Phi = dyn_cast<PHINode>(V))
        return zunop_first_body(*Phi->getParent());
    // A value from another block is taken apart at the end of its own block, which dominates
    // whatever the value's block dominates. The same place serves when the user is a PHI: an
    // incoming value must be ready on the edge, and nothing can be put in front of the PHI itself.
    if (auto *VI = dyn_cast<Instruction>(V))
        if (VI->getParent() != I->getParent() || isa<PHINode>(I))
            return VI->getParent()->getTerminator();
    if (isa<Argument>(V))
        return zunop_first_body(I->getFunction()->getEntryBlock());
    return I;
}

Value *ZunoScalarizer::extractElement(IRBuilderBase &B, Value *V, unsigned Index)
{
    Value *Walk = V;
    // Walks back through the inserts that built V and returns the scalar written last to this
    // lane, so no extract is needed. With b inserted at 1 over a at 0, asking for lane 0 passes
    // the outer insert and finds a. An insert at a variable index ends the walk, because it may
    // have overwritten the lane.
    while (auto *Insert = dyn_cast<InsertElementInst>(Walk)) {
        auto *C = dyn_cast<ConstantInt>(Insert->getOperand(2));
        if (!C)
            break;
        if (C->getValue().getLimitedValue() == Index)
            return Insert->getOperand(1);
        Walk = Insert->getOperand(0);
    }
    return B.CreateExtractElement(V, getIndexConstant(Index));
}

Value *ZunoScalarizer::buildValue(IRBuilderBase &B, Type *T, ArrayRef<Value *> Pieces)
{
    // For a scalar the first piece is returned whatever its type, which is why gatherOperands and
    // the return case compare types afterwards.
    if (!T->isVectorTy())
        return Pieces[0];
    const unsigned Want = zunop_bits(T), Count = zunop_count(T);
    SmallVector<Value *, 16> Scalars;
    unsigned Bits = 0;
    // Stops once enough bits are collected, so a caller may pass a longer list than T needs;
    // scatterOperand does so when it joins parts. Lanes that the pieces do not reach stay undef.
    for (size_t p = 0; p < Pieces.size() && Bits < Want; ++p) {
        Value *Piece = Pieces[p];
        Bits += zunop_bits(Piece->getType());
        if (!Piece->getType()->isVectorTy()) {
            Scalars.push_back(Piece);
            continue;
        }
        for (unsigned k = 0, n = zunop_count(Piece->getType()); k < n; ++k)
            Scalars.push_back(extractElement(B, Piece, k));
    }
    Value *Result = UndefValue::get(T);
    for (unsigned k = 0; k < Count && k < Scalars.size(); ++k)
        Result = B.CreateInsertElement(Result, Scalars[k], getIndexConstant(k));
    return Result;
}

Value *ZunoScalarizer::extractPart(IRBuilderBase &B, Value *V, unsigned K, const TypeSplit &S)
{
    Type *PieceTy = pieceType(S, K);
    // Every piece before K has the full lane count, so this start also holds for the remainder:
    // piece 1 of <7 x i8> at width 32 starts at lane 4 and takes three lanes.
    const unsigned n = zunop_count(PieceTy), First = K * zunop_count(S.PartTy);
    SmallVector<Value *, 16> Elements;
    for (unsigned j = 0; j < n; ++j)
        Elements.push_back(V->getType()->isVectorTy() ? extractElement(B, V, First + j) : V);
    if (!PieceTy->isVectorTy())
        return Elements[0];
    Value *Result = UndefValue::get(PieceTy);
    for (unsigned j = 0; j < n; ++j)
        Result = B.CreateInsertElement(Result, Elements[j], getIndexConstant(j));
    return Result;
}

void ZunoScalarizer::scatterOperand(Plan &P, unsigned Index, Value *V, unsigned W)
{
    // Fills Out with the pieces of V at width W. An empty list means that no pieces were made, and
    // the splitters check for it before they index. Pieces cut here are not entered in the part
    // map, which holds the parts of split instructions and PHIs.
    Parts &Out = P.Operands[Index];
    Out.clear();
    if (W == zunop_leave)
        return;
    IRBuilder<> B(extractionPoint(V, P.I));
    const unsigned m = P.WholeVectorOnly ? zunop_bits(V->getType()) : W;
    const TypeSplit S = computeSplit(V->getType(), m);
    const unsigned Pieces = S.Count + S.Remainder;
    auto Entry = PartMap.find(V);
    // V was not split itself: cut it now if it is a vector wider than the width, or else use it
    // whole as its only piece.
    if (Entry == PartMap.end()) {
        if (V->getType()->isVectorTy() && zunop_bits(V->getType()) > m)
            for (unsigned k = 0; k < Pieces; ++k)
                Out.push_back(extractPart(B, V, k, S));
        else
            Out.push_back(V);
        return;
    }
    const Parts Existing = Entry->second; /* the map may grow below */
    // G is the size of the parts V already has, H the size wanted. The first part stands for all
    // of them, so no list in the map may be empty.
    const unsigned G = zunop_bits(Existing[0]->getType()), H = zunop_bits(S.PartTy);
    if (H == G || (Existing.size() == 1 && Pieces == 1)) {
        Out = Existing;
        return;
    }
    // The existing parts are too coarse and are cut again. K is the part that holds wanted piece
    // k, and c counts the pieces taken from that part. With G = 128 and H = 32, piece 5 starts at
    // bit 160, so K = 1, and it is the second piece there, c = 1.
    if (H < G) {
        unsigned LastK = ~0u, c = 0;
        for (unsigned k = 0; k < Pieces; ++k) {
            const unsigned K = unsigned(uint64_t(H) * k / G);
            c = K == LastK ? c + 1 : 0;
            LastK = K;
            if (K >= Existing.size())
                break;
            const TypeSplit Inner = computeSplit(Existing[K]->getType(), H);
            Out.push_back(extractPart(B, Existing[K], c, Inner));
        }
        return;
    }
    // The existing parts are too fine and are joined, Step at a time. With 32-bit parts and
    // 128-bit pieces, Step is 4 and piece 1 starts at part 4. The test of G keeps a part of size 0
    // from being a divisor.
    unsigned c = 0;
    const unsigned Step = G ? H / G : 1;
    for (unsigned k = 0; k < Pieces && c < Existing.size(); ++k) {
        Out.push_back(buildValue(B, pieceType(S, k), makeArrayRef(Existing).drop_front(c)));
        c += Step;
    }
}

void ZunoScalarizer::scatterOperands(Plan &P, ArrayRef<unsigned> Widths, bool Call)
{
    // For a call only the arguments count, not the callee, which is an operand too.
    const unsigned N = Call ? unsigned(cast<CallInst>(P.I)->arg_size()) : P.I->getNumOperands();
    P.Operands.resize(N);
    for (unsigned i = 0; i < N; ++i) {
        Value *V = P.I->getOperand(i);
        bool Copied = false;
        // An operand that occurs twice outside a call shares the list of its first occurrence,
        // which avoids a second set of extracts. Call arguments are cut separately, since each
        // position may have its own width.
        if (!Call)
            for (unsigned j = 0; j < i; ++j)
                if (P.I->getOperand(j) == V) {
                    P.Operands[i] = P.Operands[j];
                    Copied = true;
                    break;
                }
        if (!Copied)
            scatterOperand(P, i, V, i < Widths.size() ? Widths[i] : zunop_leave);
    }
}

// The way out for an instruction that stays whole: each operand that has parts is rebuilt as a
// vector just in front of I. Splitters also fall back to it when a check fails, which is possible
// because they leave the instruction itself in place until they succeed.
void ZunoScalarizer::gatherOperands(Instruction *I)
{
    for (unsigned i = 0, n = I->getNumOperands(); i < n; ++i) {
        Value *V = I->getOperand(i);
        auto Entry = PartMap.find(V);
        if (Entry == PartMap.end() || Entry->second.empty())
            continue;
        IRBuilder<> B(I);
        const Parts Pieces = Entry->second;
        Value *Rebuilt = buildValue(B, V->getType(), Pieces);
        // On a type mismatch the operand keeps the original value. That still works, because a
        // split instruction remains in the function.
        if (Rebuilt->getType() != V->getType())
            continue;
        // Later operands that are the same value take the rebuilt one as well, so it is built once
        // per instruction.
        for (unsigned j = i; j < n; ++j)
            if (I->getOperand(j) == V)
                I->setOperand(j, Rebuilt);
    }
}

bool ZunoScalarizer::onePieceInPlace(Plan &P, unsigned Operands)
{
    /* A one-element vector wider than the plan width has a scalar piece:
     * that cannot stand in a vector instruction. */
    for (unsigned i = 0; i < Operands; ++i)
        if (P.Operands[i].empty() || P.Operands[i][0]->getType() != P.I->getOperand(i)->getType())
            return false;
    // Operands are replaced after all of them passed the check, so a failure leaves the
    // instruction as it was.
    for (unsigned i = 0; i < Operands; ++i)
        P.I->setOperand(i, P.Operands[i][0]);
    return true;
}

bool ZunoScalarizer::partsCover(const Plan &P, unsigned Operand) const
{
    // More parts than pieces are accepted and the surplus is ignored; fewer would be read past the
    // end.
    return P.Operands[Operand].size() >= P.Split.Count + P.Split.Remainder;
}

void ZunoScalarizer::record(Instruction *I, Parts Pieces)
{
    // An entry that already exists is kept, as try_emplace does not overwrite. visitPhi, which
    // must replace entries, assigns to the map instead.
    PartMap.try_emplace(I, std::move(Pieces));
}

/* ---- emitters --------------------------------------------------------------------- */

void ZunoScalarizer::splitBinaryOperator(Plan &P)
{
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    if (Pieces == 1) {
        if (!onePieceInPlace(P, 2))
            gatherOperands(P.I);
        return;
    }
    if (!partsCover(P, 0) || !partsCover(P, 1))
        return gatherOperands(P.I);
    IRBuilder<> B(P.I);
    if (isa<FPMathOperator>(P.I))
        B.setFastMathFlags(P.I->getFastMathFlags());
    Parts Out;
    for (unsigned k = 0; k < Pieces; ++k) {
        Value *N = B.CreateBinOp(Instruction::BinaryOps(P.I->getOpcode()), P.Operands[0][k], P.Operands[1][k]);
        // The builder folds constant operands, so the result need not be an instruction. Where it
        // is one, it takes over flags such as nsw, nuw or exact that the builder's fast-math
        // setting does not cover.
        if (auto *NI = dyn_cast<Instruction>(N))
            NI->copyIRFlags(P.I);
        Out.push_back(N);
    }
    record(P.I, std::move(Out));
}

void ZunoScalarizer::splitCast(Plan &P)
{
    auto *Cast = cast<CastInst>(P.I);
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    if (Pieces == 1) {
        if (P.Operands[0].empty() || P.Operands[0][0]->getType() != Cast->getOperand(0)->getType())
            return gatherOperands(P.I);
        Cast->setOperand(0, P.Operands[0][0]);
        return;
    }
    if (!partsCover(P, 0))
        return gatherOperands(P.I);
    IRBuilder<> B(P.I);
    Parts Out;
    for (unsigned k = 0; k < Pieces; ++k) {
        Value *Part = P.Operands[0][k];
        Type *To = pieceType(P.Split, k);
        // Operand and result pieces already agree in type, as a bitcast can produce once both
        // sides are cut; the piece passes through without a cast.
        if (Part->getType() == To) {
            Out.push_back(Part);
            continue;
        }
        // Pieces of both sides are cut by separate widths, so their lane counts may disagree.
        // Nothing is recorded in that case, and users go on reading the original cast.
        if (!CastInst::castIsValid(Cast->getOpcode(), Part, To))
            return gatherOperands(P.I);
        Out.push_back(B.CreateCast(Cast->getOpcode(), Part, To));
    }
    record(P.I, std::move(Out));
}

void ZunoScalarizer::splitCompare(Plan &P)
{
    auto *Cmp = cast<CmpInst>(P.I);
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    if (Pieces == 1) {
        if (!onePieceInPlace(P, 2))
            gatherOperands(P.I);
        return;
    }
    if (!partsCover(P, 0) || !partsCover(P, 1))
        return gatherOperands(P.I);
    // Result pieces are counted in i1 lanes and operand pieces in 32-bit units, so the lane counts
    // have to be compared before the pieces can be paired.
    for (unsigned k = 0; k < Pieces; ++k)
        if (zunop_count(P.Operands[0][k]->getType()) != zunop_count(pieceType(P.Split, k)))
            return gatherOperands(P.I);
    IRBuilder<> B(P.I);
    if (isa<FCmpInst>(Cmp))
        B.setFastMathFlags(Cmp->getFastMathFlags());
    Parts Out;
    for (unsigned k = 0; k < Pieces; ++k)
        Out.push_back(B.CreateCmp(Cmp->getPredicate(), P.Operands[0][k], P.Operands[1][k]));
    record(P.I, std::move(Out));
}

void ZunoScalarizer::splitSelect(Plan &P)
{
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    if (Pieces == 1) {
        if (!onePieceInPlace(P, 3))
            gatherOperands(P.I);
        return;
    }
    // A scalar condition chooses between whole vectors, so its single piece serves every result
    // piece; a vector condition needs a piece of its own for each.
    const bool VectorCondition = P.I->getOperand(0)->getType()->isVectorTy();
    if ((VectorCondition && !partsCover(P, 0)) || P.Operands[0].empty() || !partsCover(P, 1) || !partsCover(P, 2))
        return gatherOperands(P.I);
    IRBuilder<> B(P.I);
    Parts Out;
    for (unsigned k = 0; k < Pieces; ++k) {
        Value *Condition = VectorCondition ? P.Operands[0][k] : P.Operands[0][0];
        if (Condition->getType()->isVectorTy() &&
            zunop_count(Condition->getType()) != zunop_count(P.Operands[1][k]->getType()))
            return gatherOperands(P.I);
        Out.push_back(B.CreateSelect(Condition, P.Operands[1][k], P.Operands[2][k]));
    }
    record(P.I, std::move(Out));
}

void ZunoScalarizer::splitShuffleVector(Plan &P)
{
    auto *Shuffle = cast<ShuffleVectorInst>(P.I);
    const unsigned g = zunop_count(Shuffle->getOperand(0)->getType());
    if (P.Operands[0].empty() || P.Operands[1].empty())
        return gatherOperands(P.I);
    // Lanes per source piece. Both sources have the same type and are cut at the same width, so
    // the first operand's count serves for both.
    const unsigned t = zunop_count(P.Operands[0][0]->getType());
    IRBuilder<> B(P.I);
    Parts Out;
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    unsigned Start = 0;
    // Finds the source piece and lane behind mask index L; indices from g on count into the second
    // operand. With g = 4 and t = 2, index 5 is local lane 1 of the second operand: piece 0, lane
    // 1. False means that the operand has no such piece.
    auto source = [&](unsigned L, Value *&Piece, unsigned &Lane) {
        const unsigned Op = L < g ? 0 : 1;
        const unsigned Local = L < g ? L : L - g;
        if (Local / t >= P.Operands[Op].size())
            return false;
        Piece = P.Operands[Op][Local / t];
        Lane = Local % t;
        return true;
    };
    for (unsigned k = 0; k < Pieces; ++k) {
        Type *PieceTy = pieceType(P.Split, k);
        const unsigned n = zunop_count(PieceTy);
        /* A piece that is one source piece, in order. */
        const int c = Shuffle->getMaskValue(Start);
        Value *Whole = nullptr;
        // Mask <2, 3, 0, 1> on <4 x i16> has two pieces: the first is exactly source piece 1 and
        // the second source piece 0, so the swap costs no instruction. An undefined lane in the
        // mask defeats this test and sends the piece to the lane-by-lane path below.
        if (c >= 0) {
            Value *Candidate;
            unsigned Lane;
            if (source(unsigned(c), Candidate, Lane) && Candidate->getType() == PieceTy && Lane == 0) {
                bool InOrder = true;
                for (unsigned j = 0; j < n && InOrder; ++j) {
                    const int m = Shuffle->getMaskValue(Start + j);
                    // Consecutive indices alone are not enough: the run must also stay within one
                    // operand and not pass from the end of the first into the second.
                    InOrder = m == c + int(j) && (unsigned(c) < g) == (unsigned(m) < g);
                }
                if (InOrder)
                    Whole = Candidate;
            }
        }
        if (!Whole) {
            SmallVector<Value *, 16> Elements;
            Type *E = PieceTy->getScalarType();
            for (unsigned j = 0; j < n; ++j) {
                const int m = Shuffle->getMaskValue(Start + j);
                Value *Piece;
                unsigned Lane;
                if (m < 0) {
                    Elements.push_back(UndefValue::get(E));
                } else if (source(unsigned(m), Piece, Lane)) {
                    Elements.push_back(Piece->getType()->isVectorTy() ? extractElement(B, Piece, Lane) : Piece);
                } else {
                    return gatherOperands(P.I);
                }
            }
            Whole = buildValue(B, PieceTy, Elements);
        }
        Out.push_back(Whole);
        // Advances by this piece's own lane count, which is smaller for the remainder.
        Start += n;
    }
    record(P.I, std::move(Out));
}

void ZunoScalarizer::splitInsertElement(Plan &P)
{
    auto *Insert = cast<InsertElementInst>(P.I);
    if (P.Operands[0].empty() || P.Operands[1].empty())
        return gatherOperands(P.I);
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    // The vector fits in one piece: the insert stays and only its operands are exchanged.
    if (Pieces == 1 && P.Operands[0][0]->getType() == Insert->getOperand(0)->getType()) {
        if (P.Operands[1][0]->getType() != Insert->getOperand(1)->getType())
            return gatherOperands(P.I);
        Insert->setOperand(0, P.Operands[0][0]);
        Insert->setOperand(1, P.Operands[1][0]);
        return;
    }
    // With a variable index the piece to change is unknown, so the vector is rebuilt and the
    // insert stays whole.
    auto *Index = dyn_cast<ConstantInt>(Insert->getOperand(2));
    if (!Index)
        return gatherOperands(P.I);
    const uint64_t idx = Index->getValue().getLimitedValue();
    Type *First = P.Operands[0][0]->getType();
    Value *Scalar = P.Operands[1][0];
    // The result shares all pieces of the source vector except the one that holds the lane. This
    // is a copy, since the source's own list must stay as it is for its other users.
    Parts List(P.Operands[0].begin(), P.Operands[0].end());
    if (First->isVectorTy()) {
        const unsigned g = zunop_count(First);
        if (idx / g >= List.size())
            return gatherOperands(P.I);
        // Index 3 of <4 x i16> cut into pairs falls into piece 1, lane 1. A remainder piece may be
        // a scalar, and then the new value simply takes its place.
        Value *&Part = List[idx / g];
        if (Part->getType()->isVectorTy()) {
            IRBuilder<> B(P.I);
            Part = B.CreateInsertElement(Part, Scalar, getIndexConstant(unsigned(idx % g)));
        } else {
            Part = Scalar;
        }
    } else {
        if (idx >= List.size())
            return gatherOperands(P.I);
        // With scalar pieces the insert becomes a change in the list and needs no instruction, so
        // a chain of inserts into a vector of i32 disappears once its users read the parts.
        List[idx] = Scalar;
    }
    record(P.I, std::move(List));
}

void ZunoScalarizer::splitWideLoadStore(Plan &P)
{
    auto *Load = dyn_cast<LoadInst>(P.I);
    auto *Store = dyn_cast<StoreInst>(P.I);
    Value *Pointer = Load ? Load->getPointerOperand() : Store->getPointerOperand();
    Type *Accessed = Load ? Load->getType() : Store->getValueOperand()->getType();
    const unsigned AS = Pointer->getType()->getPointerAddressSpace();
    const uint64_t Bytes = zunop_bits(Accessed) / 8, PieceBytes = zunop_bits(P.Split.PartTy) / 8;
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    if (Store && !partsCover(P, 0))
        return gatherOperands(P.I);
    IRBuilder<> B(P.I);
    Value *AsPiece = B.CreateBitCast(Pointer, P.Split.PartTy->getPointerTo(AS));
    Value *AsBytes = B.CreateBitCast(Pointer, ArrayType::get(B.getInt8Ty(), Bytes)->getPointerTo(AS));
    // Every piece starts at a multiple of PieceBytes, so the common alignment of the original
    // access and that size holds for all of them. A 32-byte load aligned to 32 becomes two 16-byte
    // loads aligned to 16; one aligned to 4 keeps 4 for both.
    const Align PieceAlign = commonAlignment(Load ? Load->getAlign() : Store->getAlign(), PieceBytes);
    Parts Out;
    for (unsigned k = 0; k < Pieces; ++k) {
        Type *PieceTy = pieceType(P.Split, k);
        Value *At = AsPiece;
        if (k) {
            // Offsets are in bytes, so one address computation serves any element type and a
            // shorter last piece: piece k lies k * PieceBytes behind the pointer.
            Value *Byte = B.CreateGEP(AsBytes->getType()->getPointerElementType(), AsBytes,
                                      { getIndexConstant(0), getIndexConstant(unsigned(k * PieceBytes)) });
            At = B.CreateBitCast(Byte, PieceTy->getPointerTo(AS));
        }
        Instruction *Access;
        if (Load) {
            auto *New = B.CreateAlignedLoad(PieceTy, At, PieceAlign, Load->isVolatile());
            Out.push_back(New);
            Access = New;
        } else {
            Access = B.CreateAlignedStore(P.Operands[0][k], At, PieceAlign, Store->isVolatile());
        }
        kestrinCopyAAMetadata(Access, P.I);
    }
    // The old load may stay, as it is dead when its users read the parts. The old store must go,
    // because it would write the whole value a second time.
    if (Load)
        record(P.I, std::move(Out));
    else
        P.I->eraseFromParent();
}

void ZunoScalarizer::splitUniformLoad(Plan &P, unsigned ID)
{
    auto *Call = cast<CallInst>(P.I);
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    const bool Fau = ID == KestrinIntrinsic::kestrin_ld_uniform_fau;
    if (Call->arg_size() != (Fau ? 4u : 3u))
        return gatherOperands(P.I);
    for (unsigned i = 0; i < 3; ++i)
        if (P.Operands[i].empty())
            return gatherOperands(P.I);
    // Both declarations are looked up before any code is emitted, so a type without one leaves the
    // call untouched.
    Function *Piece = kestrinGetIntrinsicDeclaration(Mod, ID, { P.Split.PartTy });
    Function *Rest = P.Split.Remainder ? kestrinGetIntrinsicDeclaration(Mod, ID, { P.Split.RemainderTy }) : nullptr;
    if (!Piece || (P.Split.Remainder && !Rest))
        return gatherOperands(P.I);
    const unsigned PieceBytes = zunop_bits(P.Split.PartTy) / 8;
    IRBuilder<> B(P.I);
    Value *Offset = P.Operands[1][0];
    Parts Out;
    for (unsigned k = 0; k < Pieces; ++k) {
        // The offset argument is in bytes and grows from piece to piece. A <6 x i32> load becomes
        // <4 x i32> at the given offset and <2 x i32> at that offset plus 16.
        if (k)
            Offset = B.CreateAdd(Offset, ConstantInt::get(Offset->getType(), PieceBytes));
        SmallVector<Value *, 4> Args{ P.Operands[0][0], Offset, P.Operands[2][0] };
        if (Fau)
            Args.push_back(Call->getArgOperand(3));
        Out.push_back(B.CreateCall(k < P.Split.Count ? Piece : Rest, Args));
    }
    record(P.I, std::move(Out));
}

void ZunoScalarizer::splitFPTrunc(Plan &P, unsigned Private)
{
    if (!P.SplitNeeded || P.Operands[0].empty())
        return gatherOperands(P.I);
    const Parts &Source = P.Operands[0];
    // A 16-bit vector result is made in pairs, each full piece taking two source pieces. For <3 x
    // half> from <3 x float>, piece 0 uses sources 0 and 1, and the remainder uses source 2 alone.
    const bool Pairs = zunop_elem_bits(P.I->getType()) == 16 && P.I->getType()->isVectorTy();
    IRBuilder<> B(P.I);
    if (isa<FPMathOperator>(P.I))
        B.setFastMathFlags(P.I->getFastMathFlags());
    Parts Out;
    unsigned j = 0;
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    for (unsigned k = 0; k < Pieces; ++k) {
        const bool Full = k < P.Split.Count;
        const bool Two = Full && Pairs;
        if (j + (Two ? 1 : 0) >= Source.size())
            return gatherOperands(P.I);
        Function *Decl = kestrinGetIntrinsicDeclaration(Mod, Private,
                                                        { pieceType(P.Split, k), Source[j]->getType() });
        if (!Decl || (Two && Source[j + 1]->getType() != Source[j]->getType()))
            return gatherOperands(P.I);
        // The intrinsic takes two sources; a piece with just one passes it twice.
        Out.push_back(B.CreateCall(Decl, { Source[j], Source[Two ? j + 1 : j] }));
        j += Two ? 2 : 1;
    }
    record(P.I, std::move(Out));
}

void ZunoScalarizer::splitIntrinsicCall(Plan &P, unsigned ID, ArrayRef<unsigned> ExtraTypes)
{
    /* A call's arguments, or a cast's operand for its intrinsic form. */
    auto *Call = dyn_cast<CallInst>(P.I);
    const unsigned N = Call ? unsigned(Call->arg_size()) : P.I->getNumOperands();
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    // A call that is already the wanted intrinsic with one piece is kept. A cast does not take
    // this branch, because even a single piece of it has to become a call.
    if (Call && kestrinGetCalledAnyIntrinsic(Call) == ID && Pieces == 1) {
        for (unsigned i = 0; i < N; ++i)
            if (P.Operands[i].empty() || P.Operands[i][0]->getType() != Call->getArgOperand(i)->getType())
                return gatherOperands(P.I);
        for (unsigned i = 0; i < N; ++i)
            Call->setArgOperand(i, P.Operands[i][0]);
        return;
    }
    for (unsigned i = 0; i < N; ++i)
        if (P.Operands[i].empty())
            return gatherOperands(P.I);
    // An operand with fewer parts than the result has pieces gives its first part to every piece,
    // which lets a scalar argument go with a split vector.
    auto argument = [&](unsigned i, unsigned k) {
        return P.Operands[i].size() >= Pieces ? P.Operands[i][k] : P.Operands[i][0];
    };
    /* Every declaration first: a piece type the intrinsic cannot take
     * leaves the instruction whole. */
    SmallVector<Function *, 8> Decls;
    for (unsigned k = 0; k < Pieces; ++k) {
        SmallVector<Type *, 4> Overloads{ pieceType(P.Split, k) };
        // The result piece is the first overload type; the rule's extra positions add the types of
        // those arguments, in order.
        for (unsigned Position : ExtraTypes)
            if (Position < N)
                Overloads.push_back(argument(Position, k)->getType());
        Function *Decl = kestrinIsIntrinsicID(ID) ? kestrinGetIntrinsicDeclaration(Mod, ID, Overloads)
                                                  : Intrinsic::getDeclaration(Mod, Intrinsic::ID(ID), Overloads);
        // The declaration's parameters are compared with the actual pieces, since a call with
        // other argument types would be invalid IR.
        if (!Decl || Decl->getFunctionType()->getNumParams() != N)
            return gatherOperands(P.I);
        for (unsigned i = 0; i < N; ++i)
            if (Decl->getFunctionType()->getParamType(i) != argument(i, k)->getType())
                return gatherOperands(P.I);
        Decls.push_back(Decl);
    }
    IRBuilder<> B(P.I);
    if (P.I->getType()->isFPOrFPVectorTy() && isa<FPMathOperator>(P.I))
        B.setFastMathFlags(P.I->getFastMathFlags());
    Parts Out;
    for (unsigned k = 0; k < Pieces; ++k) {
        SmallVector<Value *, 4> Args;
        for (unsigned i = 0; i < N; ++i)
            Args.push_back(argument(i, k));
        Out.push_back(B.CreateCall(Decls[k], Args));
    }
    record(P.I, std::move(Out));
}

/* ---- the dispatch ------------------------------------------------------------------ */

bool ZunoScalarizer::isWorthSplittingVectorBuild(Instruction *I) const
{
    // Follows a chain of inserts and shuffles with single uses to where the vector ends up. A
    // store of at most 128 bits takes it whole, so cutting the build would only mean putting it
    // together again. With another final user, or with several uses or none, the build is cut.
    for (;;) {
        if (!isa<InsertElementInst>(I) && !isa<ShuffleVectorInst>(I)) {
            if (auto *S = dyn_cast<StoreInst>(I))
                return zunop_bits(S->getValueOperand()->getType()) > 128;
            return true;
        }
        if (!I->hasOneUse())
            return true;
        I = cast<Instruction>(I->user_back());
    }
}

void ZunoScalarizer::visitCast(Plan &P, CastInst *C)
{
    const unsigned S = zunop_elem_bits(C->getSrcTy()), D = zunop_elem_bits(C->getDestTy());
    // W is the width of the result pieces and X that of the operand pieces; both must cover the
    // same number of lanes. The default is one element each: <4 x i16> to <4 x i32> gives W = 32,
    // X = 16, four lanes.
    unsigned W = D, X = S, Intrinsic = 0;
    const bool Narrow16 = (S == 8 || S == 16) && D == 16;
    switch (C->getOpcode()) {
    case Instruction::ZExt:
    case Instruction::SExt:
        // 16-bit results are made in pairs: <4 x i8> to <4 x i16> uses W = 32 and X = 16, so each
        // <2 x i8> becomes a <2 x i16>. From i1 the pair is two bits wide.
        if (Narrow16)
            W = 32, X = 2 * S;
        else if (S == 1 && D == 16)
            W = 32, X = 2;
        break;
    case Instruction::FPToUI:
    case Instruction::FPToSI:
    case Instruction::UIToFP:
    case Instruction::SIToFP:
        if (Narrow16) {
            W = 32, X = 2 * S;
            static const unsigned Forms[] = { KestrinIntrinsic::kestrin_fptoui_tz, KestrinIntrinsic::kestrin_fptosi_tz,
                                              KestrinIntrinsic::kestrin_uitofp_te, KestrinIntrinsic::kestrin_sitofp_te };
            // The index relies on LLVM numbering these four opcodes consecutively, in the order of
            // the table.
            Intrinsic = Forms[C->getOpcode() - Instruction::FPToUI];
        }
        break;
    case Instruction::FPTrunc:
        if (S == 32 && D == 16)
            W = 32, X = 32, Intrinsic = KestrinIntrinsic::kestrin_private_fptrunc_te;
        break;
    case Instruction::BitCast:
        if (D <= 32 && S <= 32)
            W = 32, X = 32;
        else
            W = X = std::max(D, S);
        break;
    default:
        break;
    }
    const bool OneElement = C->getDestTy()->isVectorTy() && zunop_count(C->getDestTy()) == 1;
    if (!W || !X)
        return gatherOperands(C); /* pointer elements */
    planInstruction(P, C, W);
    const unsigned Widths[] = { X };
    scatterOperands(P, Widths, false);
    // There is no test of SplitNeeded here: a scalar conversion of these kinds also goes to
    // splitIntrinsicCall and becomes a call recorded as its one part. One-element vectors keep the
    // plain cast.
    if (Intrinsic && !OneElement) {
        if (C->getOpcode() == Instruction::FPTrunc)
            return splitFPTrunc(P, Intrinsic);
        const unsigned Extra[] = { 0 };
        return splitIntrinsicCall(P, Intrinsic, Extra);
    }
    splitCast(P);
}

void ZunoScalarizer::visitIntrinsic(Plan &P, CallInst *Call, unsigned ID)
{
    unsigned Private = 0;
    const zunop_rule Rule = zunop_rule_of(ID, Private);
    if (Rule == zunop_rule::Lifetime)
        return;
    if (Rule == zunop_rule::None)
        return gatherOperands(Call);
    const unsigned N = Call->arg_size();
    // An argument that the call does not have counts as width 0, and the check for zero widths
    // below then leaves the call whole.
    auto elem = [&](unsigned i) { return i < N ? zunop_elem_bits(Call->getArgOperand(i)->getType()) : 0u; };
    const unsigned R = zunop_elem_bits(Call->getType());
    unsigned W = 32;
    SmallVector<unsigned, 4> Widths, Extra;
    switch (Rule) {
    case zunop_rule::UnaryElem:
        W = R, Widths = { elem(0) };
        break;
    case zunop_rule::BinaryElem:
        W = R, Widths = { elem(0), elem(1) };
        break;
    case zunop_rule::Lane:
        Widths.assign(N, 32);
        break;
    case zunop_rule::Lane3:
        Widths = { 32, 32, 32 };
        break;
    case zunop_rule::Clamp:
        Widths = { 32, 32, 32 }, Extra = { 1, 2 };
        break;
    case zunop_rule::Bitfield:
        Widths = { 32, 32, 32, 32 }, Extra = { 2 };
        break;
    case zunop_rule::Ldexp:
        Widths = { 32, 32 }, Extra = { 1 };
        break;
    case zunop_rule::Rotate:
        W = R, Widths = { elem(0), elem(1) }, Extra = { 1 };
        break;
    case zunop_rule::Convert:
    case zunop_rule::IsNan: {
        // Narrow elements converted to 16 bits are handled in pairs, as in visitCast; other sizes
        // go one element at a time.
        const bool Pair = (elem(0) == 8 || elem(0) == 16) && R == 16;
        W = Pair ? 32 : R;
        const unsigned X = Pair ? 2 * elem(0) : elem(0);
        Widths = Rule == zunop_rule::IsNan ? SmallVector<unsigned, 4>{ X, X } : SmallVector<unsigned, 4>{ X };
        Extra = { 0 };
        break;
    }
    case zunop_rule::Frexpe:
        Widths = { 32 }, Extra = { 0 };
        break;
    case zunop_rule::FPTrunc:
        Widths = { 32 };
        break;
    case zunop_rule::UniformLoad:
        W = 128, Widths.assign(N, 32);
        break;
    case zunop_rule::None:
    case zunop_rule::Lifetime:
        break;
    }
    /* A call with more arguments than its row has widths is not of the
     * row's shape; a zero width is a pointer or a void result. */
    if (N > Widths.size() || !W || llvm::is_contained(Widths, 0u))
        return gatherOperands(Call);
    planInstruction(P, Call, W);
    scatterOperands(P, Widths, true);
    if (Rule == zunop_rule::FPTrunc)
        return splitFPTrunc(P, Private);
    // The call already fits the machine, so it only needs its split operands put back together.
    // FPTrunc is tested by its own splitter.
    if (!P.SplitNeeded)
        return gatherOperands(Call);
    if (Rule == zunop_rule::UniformLoad)
        return splitUniformLoad(P, ID);
    splitIntrinsicCall(P, ID, Extra);
}

void ZunoScalarizer::visitExtract(ExtractElementInst *E)
{
    // The vector was not split, so the extract is right as it stands.
    auto Entry = PartMap.find(E->getVectorOperand());
    if (Entry == PartMap.end() || Entry->second.empty())
        return;
    auto *Index = dyn_cast<ConstantInt>(E->getIndexOperand());
    if (!Index)
        return gatherOperands(E);
    const uint64_t idx = Index->getValue().getLimitedValue();
    const Parts &Pieces = Entry->second; /* read before anything is recorded */
    Value *Element = nullptr;
    Type *First = Pieces[0]->getType();
    if (First->isVectorTy()) {
        // For index 5 and pieces of two lanes, this is piece 2, lane 1. The scalar is recorded as
        // the extract's single part, and users take it from there.
        const unsigned k = zunop_count(First);
        if (idx / k >= Pieces.size())
            return; /* past the parts: as if it had none */
        Value *Part = Pieces[idx / k];
        IRBuilder<> B(E);
        Element = Part->getType()->isVectorTy() ? extractElement(B, Part, unsigned(idx % k)) : Part;
    } else {
        if (idx >= Pieces.size())
            return;
        Element = Pieces[idx];
    }
    if (Element->getType() != E->getType())
        return;
    record(E, { Element });
}

void ZunoScalarizer::visitInstruction(Instruction *I)
{
    Plan P;
    if (auto *Binary = dyn_cast<BinaryOperator>(I)) {
        // Integer division is cut to single elements, the other operators to 32 bits: adding two
        // <4 x i16> gives two <2 x i16> additions, while dividing them gives four i16 divisions.
        const bool Division = I->getOpcode() == Instruction::UDiv || I->getOpcode() == Instruction::SDiv;
        const unsigned W = Division ? zunop_elem_bits(I->getOperand(0)->getType()) : 32;
        if (!W)
            return gatherOperands(I);
        planInstruction(P, Binary, W);
        const unsigned Widths[] = { W, W };
        scatterOperands(P, Widths, false);
        if (P.SplitNeeded)
            splitBinaryOperator(P);
        else
            gatherOperands(I);
        return;
    }
    if (auto *C = dyn_cast<CastInst>(I))
        return visitCast(P, C);
    if (auto *Cmp = dyn_cast<CmpInst>(I)) {
        const unsigned e = zunop_elem_bits(Cmp->getOperand(0)->getType());
        if (!e)
            return gatherOperands(I);
        // The plan width measures the result, which has one bit per lane: two bits for 16-bit
        // operands, four for 8-bit ones, matching operand pieces of 32 bits.
        planInstruction(P, Cmp, 32 / e);
        const unsigned Widths[] = { 32, 32 };
        scatterOperands(P, Widths, false);
        if (P.SplitNeeded)
            splitCompare(P);
        else
            gatherOperands(I);
        return;
    }
    if (auto *Select = dyn_cast<SelectInst>(I)) {
        const unsigned e = zunop_elem_bits(Select->getTrueValue()->getType());
        if (!e)
            return gatherOperands(I);
        planInstruction(P, Select, 32);
        // The condition has one bit per lane, so its pieces are 32 / e bits wide; elements wider
        // than 32 bits would give 0, and the minimum of 1 makes that one lane.
        const unsigned Widths[] = { std::max(32 / e, 1u), 32, 32 };
        scatterOperands(P, Widths, false);
        if (P.SplitNeeded)
            splitSelect(P);
        else
            gatherOperands(I);
        return;
    }
    if (auto *Load = dyn_cast<LoadInst>(I)) {
        // Volatile and atomic accesses are not simple and stay whole whatever their size, because
        // cutting one would change how many accesses are made.
        if (zunop_bits(Load->getType()) <= 128 || !Load->isSimple())
            return gatherOperands(I);
        planInstruction(P, Load, 128);
        if (P.WholeVectorOnly || !P.SplitNeeded)
            return gatherOperands(I);
        const unsigned Widths[] = { 0 };
        scatterOperands(P, Widths, false);
        return splitWideLoadStore(P);
    }
    if (auto *Store = dyn_cast<StoreInst>(I)) {
        if (zunop_bits(Store->getValueOperand()->getType()) <= 128 || !Store->isSimple())
            return gatherOperands(I);
        planInstruction(P, Store, 128);
        if (P.WholeVectorOnly || !P.SplitNeeded)
            return gatherOperands(I);
        const unsigned Widths[] = { zunop_bits(P.Split.PartTy), zunop_leave };
        scatterOperands(P, Widths, false);
        return splitWideLoadStore(P);
    }
    if (isa<InsertElementInst>(I) || isa<ShuffleVectorInst>(I)) {
        if (!isWorthSplittingVectorBuild(I))
            return gatherOperands(I);
        planInstruction(P, I, 32);
        const unsigned Widths[] = { 32, 32, zunop_leave };
        scatterOperands(P, Widths, false);
        if (isa<InsertElementInst>(I))
            return splitInsertElement(P);
        if (P.SplitNeeded)
            splitShuffleVector(P);
        else
            gatherOperands(I);
        return;
    }
    if (auto *E = dyn_cast<ExtractElementInst>(I))
        return visitExtract(E);
    if (auto *Ret = dyn_cast<ReturnInst>(I)) {
        Value *R = Ret->getReturnValue();
        if (!R || !isa<Instruction>(R))
            return;
        auto Entry = PartMap.find(R);
        if (Entry == PartMap.end() || Entry->second.empty())
            return;
        BasicBlock *BB = Ret->getParent();
        IRBuilder<> At(Ret);
        const Parts Pieces = Entry->second;
        // The vector is rebuilt in front of the old return. The new return is then appended to the
        // block and the old one erased, which leaves one terminator at the end.
        Value *Whole = Pieces.size() >= 2 ? buildValue(At, R->getType(), Pieces) : Pieces[0];
        if (Whole->getType() != R->getType())
            return;
        IRBuilder<> End(BB);
        End.CreateRet(Whole);
        Ret->eraseFromParent();
        return;
    }
    if (auto *Br = dyn_cast<BranchInst>(I)) {
        if (!Br->isConditional())
            return;
        auto Entry = PartMap.find(Br->getCondition());
        // Only a first part of type i1 can be a branch condition; in other cases the branch keeps
        // reading the original value.
        if (Entry == PartMap.end() || Entry->second.empty() || !Entry->second[0]->getType()->isIntegerTy(1))
            return;
        IRBuilder<> B(Br);
        B.CreateCondBr(Entry->second[0], Br->getSuccessor(0), Br->getSuccessor(1));
        Br->eraseFromParent();
        return;
    }
    if (auto *Call = dyn_cast<CallInst>(I)) {
        const unsigned ID = kestrinGetCalledAnyIntrinsic(Call);
        if (ID)
            return visitIntrinsic(P, Call, ID);
    }
    // Everything without a rule of its own, such as calls of ordinary functions, takes whole
    // operands.
    gatherOperands(I);
}

void ZunoScalarizer::visitPhi(PHINode *Phi, SmallVectorImpl<PHINode *> &Erase)
{
    // The pieces follow the parts that an incoming value already has, with 32 bits as the minimum;
    // if several have parts, the last one decides. Fewer conversions are then needed on the edges.
    unsigned G = 32;
    for (Value *In : Phi->incoming_values()) {
        auto Entry = PartMap.find(In);
        if (Entry != PartMap.end() && !Entry->second.empty())
            G = std::max(32u, zunop_bits(Entry->second[0]->getType()));
    }
    for (Value *In : Phi->incoming_values()) {
        auto Entry = PartMap.find(In);
        if (Entry == PartMap.end() || Entry->second.empty())
            continue;
        Parts Updated = Entry->second;
        bool Changed = false;
        // A part may be an instruction that has an entry of its own. Where the types agree, the
        // entry's value is used directly; one such step is taken.
        for (Value *&Part : Updated) {
            auto Own = PartMap.find(Part);
            if (Own != PartMap.end() && !Own->second.empty() && Own->second[0]->getType() == Part->getType()) {
                Part = Own->second[0];
                Changed = true;
            }
        }
        if (Changed)
            PartMap[In] = Updated;
    }
    Plan P;
    planInstruction(P, Phi, G);
    if (!P.SplitNeeded)
        return;
    SmallVector<unsigned, 8> Widths(Phi->getNumIncomingValues(), G);
    scatterOperands(P, Widths, false);
    const unsigned Pieces = P.Split.Count + P.Split.Remainder;
    // All incoming values must supply every piece before the first new PHI is made, as a PHI needs
    // a value for each edge.
    for (unsigned i = 0; i < Phi->getNumIncomingValues(); ++i)
        if (P.Operands[i].size() < Pieces)
            return;
    IRBuilder<> B(Phi);
    Parts NewPhis;
    for (unsigned k = 0; k < Pieces; ++k) {
        PHINode *Piece = B.CreatePHI(pieceType(P.Split, k), Phi->getNumIncomingValues());
        for (unsigned i = 0; i < Phi->getNumIncomingValues(); ++i)
            Piece->addIncoming(P.Operands[i][k], Phi->getIncomingBlock(i));
        NewPhis.push_back(Piece);
    }
    // Users of the old PHI get a vector rebuilt from the new ones, placed after the block's PHIs.
    // Extracts made earlier from the old PHI now read this chain of inserts, and the last sweep of
    // runOnFunction folds them to the piece PHIs.
    IRBuilder<> After(zunop_first_body(*Phi->getParent()));
    Value *Whole = buildValue(After, Phi->getType(), NewPhis);
    Phi->replaceAllUsesWith(Whole);
    PartMap[Phi] = NewPhis;
    Erase.push_back(Phi);
}

bool ZunoScalarizer::doInitialization(Module &)
{
    for (ConstantInt *&Slot : IndexConstantCache)
        Slot = nullptr;
    return false;
}

bool ZunoScalarizer::runOnFunction(Function &F)
{
    PartMap.clear();
    Mod = F.getParent();
    I32Ty = Type::getInt32Ty(F.getContext());
    if (IndexConstantCache[0] && &IndexConstantCache[0]->getContext() != &F.getContext())
        doInitialization(*Mod);
    if (F.isDeclaration())
        return true;
    // The pass changes no edge between blocks, since new branches keep their successors, so one
    // order serves all three sweeps. Blocks that cannot be reached from the entry are not visited.
    ReversePostOrderTraversal<Function *> RPO(&F);
    for (BasicBlock *BB : RPO) {
        Instruction *I = zunop_first_body(*BB);
        while (I) {
            // Taken before the visit, because stores, returns and branches may erase themselves.
            Instruction *Next = I->getNextNode();
            visitInstruction(I);
            I = Next;
        }
    }
    // PHIs wait until all other instructions are done: a value that comes in over a loop's back
    // edge has its parts only then.
    SmallVector<PHINode *, 8> Erase;
    for (BasicBlock *BB : RPO) {
        // The list is copied first, since visitPhi adds PHIs to the block that is being walked.
        SmallVector<PHINode *, 8> Phis;
        for (PHINode &Phi : BB->phis())
            Phis.push_back(&Phi);
        for (PHINode *Phi : Phis)
            if (!Phi->use_empty())
                visitPhi(Phi, Erase);
    }
    // The replaced PHIs have lost their users to the rebuilt vectors; their map entries go first
    // so that no key refers to a deleted instruction.
    for (PHINode *Phi : Erase) {
        PartMap.erase(Phi);
        Phi->eraseFromParent();
    }
    // Extracts are erased after the walk and not during it, so that stepping to the next
    // instruction never starts from an erased one.
    SmallVector<Instruction *, 16> Folded;
    for (BasicBlock *BB : RPO)
        for (Instruction *I = zunop_first_body(*BB); I; I = I->getNextNode())
            if (auto *E = dyn_cast<ExtractElementInst>(I); E && !E->use_empty())
                if (Value *Scalar = kestrinFoldExtractOfInsert(E)) {
                    E->replaceAllUsesWith(Scalar);
                    Folded.push_back(E);
                }
    for (Instruction *E : Folded)
        E->eraseFromParent();
    PartMap.clear();
    return true;
}

FunctionPass *llvm::createZunoScalarizerPass()
{
    return new ZunoScalarizer();
}
