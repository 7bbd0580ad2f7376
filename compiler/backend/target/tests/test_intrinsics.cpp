/* The GPU's intrinsic set: every row declared, called and verified; name
 * lookup with and without overload suffixes; builtin names; attributes;
 * bad types and look-alike names refused. */
#include <gtest/gtest.h>

#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Transforms/Scalar.h>

#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/tests/intrinsic_types.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* Tries the candidate types for the row's slots until the declaration
 * fits; the table does not expose the slot kinds, so the test finds them
 * the way a caller would: only fitting types give a declaration. */
Value *argument_for(LLVMContext &ctx, Type *type)
{
    // Metadata is no first-class value, so undef cannot stand for it; an empty node wrapped as a
    // value is enough for a metadata parameter.
    if (type->isMetadataTy())
        return MetadataAsValue::get(ctx, MDNode::get(ctx, {}));
    // The calls built from these arguments are verified but not run, so undef of the right type
    // will do.
    return UndefValue::get(type);
}

// Compares the function's attributes with the expected set for exact agreement. Each test is an
// equality of two booleans, so an attribute too many fails just like one too few. For ReadOnly,
// ReadNone, ArgMemOnly, Convergent and NoDuplicate must all be absent.
bool has_set(const Function &f, KestrinIntrinsicAttrs set)
{
    const AttributeList attrs = f.getAttributes();
    auto has = [&](Attribute::AttrKind kind) { return attrs.hasFnAttr(kind); };
    // ReadNone is shared by two sets, so it is worked out first; the other attributes compared
    // below belong to one set each. ConvergentReadNone therefore expects both ReadNone and
    // Convergent.
    const bool readnone = set == KestrinIntrinsicAttrs::ReadNone || set == KestrinIntrinsicAttrs::ConvergentReadNone;
    return has(Attribute::NoUnwind) && has(Attribute::ReadNone) == readnone &&
           has(Attribute::ReadOnly) == (set == KestrinIntrinsicAttrs::ReadOnly) &&
           has(Attribute::ArgMemOnly) == (set == KestrinIntrinsicAttrs::ArgMemOnly) &&
           has(Attribute::Convergent) == (set == KestrinIntrinsicAttrs::ConvergentReadNone) &&
           has(Attribute::NoDuplicate) == (set == KestrinIntrinsicAttrs::NoDuplicate);
}

// Forms the builtin name that the general rule gives: the "llvm.kestrin." prefix is replaced and
// the remaining dots become underscores. "llvm.kestrin.get.lane.id" gives
// "__builtin_kestrin_get_lane_id".
std::string rule_builtin_name(StringRef base)
{
    // The prefix is cut off by length without being compared, so the base must be a full row name
    // that starts with it.
    std::string name = "__builtin_kestrin_" + base.drop_front(strlen("llvm.kestrin.")).str();
    for (char &c : name)
        if (c == '.')
            c = '_';
    return name;
}

/* A new `void name()` in the module, and a builder at its empty entry. */
IRBuilder<> void_function(Module &module, const char *name)
{
    LLVMContext &ctx = module.getContext();
    Function *f = Function::Create(FunctionType::get(Type::getVoidTy(ctx), false), GlobalValue::ExternalLinkage,
                                   name, module);
    // The entry block has no terminator yet. Callers must add the return themselves before the
    // module is verified or passes run over it.
    return IRBuilder<>(BasicBlock::Create(ctx, "entry", f));
}

} // namespace

// Takes each id through the whole round trip: fitting types, declaration, name, lookup,
// attributes, call and builtin name. The calls gather in one function, which is verified once at
// the end.
TEST(backend_intrinsics, every_row_declares_calls_and_verifies)
{
    LLVMContext ctx;
    Module module("intrinsics", ctx);
    IRBuilder<> b = void_function(module, "caller");
    unsigned readnone = 0;
    // Starts out empty, and an empty string sorts before any other, so the first row passes the
    // order check too.
    StringRef previous;
    // The range is half open: kestrin_end is one past the last row and is itself refused as an id.
    for (unsigned id = KestrinIntrinsic::kestrin_first; id < KestrinIntrinsic::kestrin_end; ++id) {
        const StringRef base = kestrinIntrinsicBaseName(id);
        SCOPED_TRACE(base.str());
        /* Ids follow the names' order, which name lookup searches. */
        EXPECT_LT(previous, base);
        previous = base;
        SmallVector<Type *, 3> tys;
        // An assertion rather than an expectation, because the steps that follow need types that
        // fit the row.
        ASSERT_TRUE(kestrin_test_fitting_types(ctx, id, tys));
        Function *f = kestrinGetIntrinsicDeclaration(&module, id, tys);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->getName(), kestrinIntrinsicName(id, tys));
        EXPECT_TRUE(f->getName().startswith(base));
        // Asking again must find the function made before. A second declaration could not share
        // its name within the module, so LLVM would rename it and the name lookup would suffer.
        EXPECT_EQ(kestrinGetIntrinsicDeclaration(&module, id, tys), f) << "declared once";
        EXPECT_EQ(kestrinLookupIntrinsic(f->getName()), id);
        // The lookup above goes by the name alone, while this one is given the function and also
        // holds its type against the row, as the look-alike test shows.
        EXPECT_EQ(kestrinGetIntrinsicID(f), id);
        EXPECT_TRUE(has_set(*f, kestrinIntrinsicAttrSet(id)));
        // Adds 1 for a plain ReadNone row and 0 otherwise; ConvergentReadNone rows are not
        // counted, although they carry the ReadNone attribute as well.
        readnone += kestrinIntrinsicAttrSet(id) == KestrinIntrinsicAttrs::ReadNone;
        SmallVector<Value *, 6> args;
        // The arguments follow the declared function type, so their number and types match
        // whichever candidate types were found to fit.
        for (Type *param : f->getFunctionType()->params())
            args.push_back(argument_for(ctx, param));
        EXPECT_EQ(kestrinGetCalledIntrinsic(b.CreateCall(f, args)), id);
        /* The builtin name leads back to the row. */
        EXPECT_EQ(kestrinIntrinsicForBuiltin("kestrin", kestrinIntrinsicBuiltinName(id)), id);
    }
    // The count is tied to the table: adding a ReadNone row, or moving a row into or out of that
    // set, changes it.
    EXPECT_EQ(readnone, 266u);
    // Closes the block that void_function left open; without a terminator the verifier would
    // reject the function.
    b.CreateRetVoid();
    kestrin_expect_verified(module);
}

TEST(backend_intrinsics, builtin_names_follow_the_rule_but_for_nine)
{
    static const struct {
        unsigned id;
        const char *builtin;
    } exceptions[] = {
        { KestrinIntrinsic::kestrin_ld_var_sys_center, "__builtin_kestrin_ld_sys_center" },
        { KestrinIntrinsic::kestrin_private_ld_var_tV3, "__builtin_kestrin_private_ld_varV3" },
        { KestrinIntrinsic::kestrin_private_ld_var_auto_tV3, "__builtin_kestrin_private_ld_var_autoV3" },
        { KestrinIntrinsic::kestrin_private_ld_var_center_auto_tV3, "__builtin_kestrin_private_ld_var_auto_centerV3" },
        { KestrinIntrinsic::kestrin_private_ld_var_center_tV3, "__builtin_kestrin_private_ld_var_centerV3" },
        { KestrinIntrinsic::kestrin_texture, "__builtin_kestrin_tex" },
        { KestrinIntrinsic::kestrin_texture_conv, "__builtin_kestrin_tex_conv" },
        { KestrinIntrinsic::kestrin_var_tex, "__builtin_int_var_tex" },
        { KestrinIntrinsic::kestrin_var_tex_conv, "__builtin_int_var_tex_conv" },
    };
    // The whole table is counted against the rule and the nine exceptions are then checked by
    // name, so a tenth row that strays from the rule fails the count even though it is not listed.
    unsigned differing = 0;
    for (unsigned id = KestrinIntrinsic::kestrin_first; id < KestrinIntrinsic::kestrin_end; ++id)
        differing += kestrinIntrinsicBuiltinName(id) != rule_builtin_name(kestrinIntrinsicBaseName(id));
    EXPECT_EQ(differing, 9u);
    for (const auto &e : exceptions) {
        EXPECT_EQ(kestrinIntrinsicBuiltinName(e.id), e.builtin);
        // The mapping has to hold in both directions, from row to builtin and from builtin back to
        // row.
        EXPECT_EQ(kestrinIntrinsicForBuiltin("kestrin", e.builtin), e.id);
    }
    /* The rule-formed name of an exception is no builtin; another target's
     * prefix finds nothing. */
    EXPECT_EQ(kestrinIntrinsicForBuiltin("kestrin", "__builtin_kestrin_texture"), 0u);
    EXPECT_EQ(kestrinIntrinsicForBuiltin("amdgcn", "__builtin_kestrin_tex"), 0u);
    EXPECT_EQ(kestrinIntrinsicForBuiltin("kestrin", "__builtin_kestrin_abs"), unsigned(KestrinIntrinsic::kestrin_abs));
}

TEST(backend_intrinsics, names_resolve_by_the_longest_row_and_mangle_like_llvm)
{
    // Several rows are prefixes of others, so the longest match must win: "texture.conv.f32" is
    // kestrin_texture_conv and not kestrin_texture with an odd suffix, and "ld.var.t.v4f32" is
    // kestrin_ld_var_t while "ld.var.f32" is kestrin_ld_var. An overloaded row is also found by
    // its bare name.
    static const struct {
        const char *name;
        unsigned id; /* 0: no intrinsic */
    } lookups[] = {
        { "llvm.kestrin.abs.i32", KestrinIntrinsic::kestrin_abs },
        { "llvm.kestrin.abs", KestrinIntrinsic::kestrin_abs },
        { "llvm.kestrin.texture.conv.f32", KestrinIntrinsic::kestrin_texture_conv },
        { "llvm.kestrin.texture.v4f32", KestrinIntrinsic::kestrin_texture },
        { "llvm.kestrin.ld.var.t.v4f32", KestrinIntrinsic::kestrin_ld_var_t },
        { "llvm.kestrin.ld.var.f32", KestrinIntrinsic::kestrin_ld_var },
        { "llvm.kestrin.get.lane.id", KestrinIntrinsic::kestrin_get_lane_id },
        { "llvm.kestrin.get.lane.id.i32", 0 }, /* a fixed signature takes no suffix */
        { "llvm.kestrin.nosuch.f32", 0 },
        { "llvm.kestrin.", 0 },
        { "llvm.kestrin", 0 },
        { "llvm.fma.f32", 0 },
        { "kestrin.abs.i32", 0 },
    };
    for (const auto &l : lookups)
        EXPECT_EQ(kestrinLookupIntrinsic(l.name), l.id) << l.name;

    LLVMContext ctx;
    Type *f16 = Type::getHalfTy(ctx), *f32 = Type::getFloatTy(ctx), *i8 = Type::getInt8Ty(ctx),
         *i16 = Type::getInt16Ty(ctx), *i32 = Type::getInt32Ty(ctx);
    // Pins the size of the table at compile time: a row added or removed stops the build here.
    static_assert(KestrinIntrinsic::Count == 327, "");
    // One suffix is added for each type, in the order given, and equal types are repeated rather
    // than merged, as the three i16 below show. Vectors are written like v4f32, and a pointer
    // carries its address space before its pointee, so i8 in space 1 is p1i8.
    EXPECT_EQ(kestrinIntrinsicName(KestrinIntrinsic::kestrin_fptrunc_te, { f16, f32 }),
              "llvm.kestrin.fptrunc.te.f16.f32");
    EXPECT_EQ(kestrinIntrinsicName(KestrinIntrinsic::kestrin_clamps, { i16, i16, i16 }),
              "llvm.kestrin.clamps.i16.i16.i16");
    EXPECT_EQ(kestrinIntrinsicName(KestrinIntrinsic::kestrin_rotate, { i32, i8 }), "llvm.kestrin.rotate.i32.i8");
    EXPECT_EQ(kestrinIntrinsicName(KestrinIntrinsic::kestrin_fmax_nan, { FixedVectorType::get(f32, 4) }),
              "llvm.kestrin.fmax.nan.v4f32");
    EXPECT_EQ(kestrinIntrinsicName(KestrinIntrinsic::kestrin_ld_tile, { PointerType::get(i8, 1) }),
              "llvm.kestrin.ld.tile.p1i8");
    EXPECT_EQ(kestrinIntrinsicName(KestrinIntrinsic::kestrin_dual_tex_frag, { f32, f16 }),
              "llvm.kestrin.dual.tex.frag.f32.f16");
    EXPECT_EQ(kestrinIntrinsicName(KestrinIntrinsic::kestrin_get_lane_id), "llvm.kestrin.get.lane.id");

    /* The target machine hands LLVM the same table. */
    kestrin_fixture fx;
    // From here on the same rows are reached through LLVM's generic interface, which takes the
    // types as a pointer and a count.
    const TargetIntrinsicInfo *info = fx.tm->getIntrinsicInfo();
    ASSERT_TRUE(info);
    Type *tys[] = { f32 };
    EXPECT_EQ(info->getName(KestrinIntrinsic::kestrin_sqrt, tys, 1), "llvm.kestrin.sqrt.f32");
    EXPECT_EQ(info->lookupName("llvm.kestrin.sqrt.f32"), unsigned(KestrinIntrinsic::kestrin_sqrt));
    EXPECT_TRUE(info->isOverloaded(KestrinIntrinsic::kestrin_sqrt));
    EXPECT_FALSE(info->isOverloaded(KestrinIntrinsic::kestrin_barrier));
    // LLVM types are unique within one context. The fixture's module lives in fx.ctx, so the
    // declaration needs that context's float and not the f32 made above.
    Type *fx_tys[] = { Type::getFloatTy(fx.ctx) };
    Function *sqrt = info->getDeclaration(fx.module.get(), KestrinIntrinsic::kestrin_sqrt, fx_tys, 1);
    ASSERT_TRUE(sqrt);
    EXPECT_EQ(info->getIntrinsicID(sqrt), unsigned(KestrinIntrinsic::kestrin_sqrt));
}

TEST(backend_intrinsics, bad_types_and_look_alike_functions_are_refused)
{
    LLVMContext ctx;
    Type *f32 = Type::getFloatTy(ctx), *i32 = Type::getInt32Ty(ctx);
    Module module("m", ctx);
    // Types need a context and cannot stand in a static table, so each row holds a small code that
    // the loop turns into a type list.
    static const struct {
        const char *what;
        unsigned id;
        int types; /* 0 none, 1 {f32}, 2 {i32}, 3 {i32, i32} */
    } refused[] = {
        { "integer slot given a float", KestrinIntrinsic::kestrin_abs, 1 },
        { "float slot given an integer", KestrinIntrinsic::kestrin_sqrt, 2 },
        { "vector slot given a scalar", KestrinIntrinsic::kestrin_blend, 1 },
        { "too few types", KestrinIntrinsic::kestrin_rotate, 2 },
        { "too many types", KestrinIntrinsic::kestrin_abs, 3 },
        { "types for a fixed signature", KestrinIntrinsic::kestrin_barrier, 2 },
        { "no types for an overloaded one", KestrinIntrinsic::kestrin_abs, 0 },
        { "an id outside the table", KestrinIntrinsic::kestrin_end, 0 },
        { "an id of LLVM's own", Intrinsic::fma, 1 },
    };
    for (const auto &r : refused) {
        SmallVector<Type *, 2> tys;
        if (r.types == 1)
            tys = { f32 };
        else if (r.types == 2)
            tys = { i32 };
        else if (r.types == 3)
            tys = { i32, i32 };
        // The three entry points must agree on a refusal, each in its own form: an empty name, a
        // null type and a null declaration.
        EXPECT_EQ(kestrinIntrinsicName(r.id, tys), "") << r.what;
        EXPECT_EQ(kestrinIntrinsicType(ctx, r.id, tys), nullptr) << r.what;
        EXPECT_EQ(kestrinGetIntrinsicDeclaration(&module, r.id, tys), nullptr) << r.what;
    }
    EXPECT_TRUE(module.empty()) << "nothing declared on a refusal";

    /* Declarations that are named like a row but typed otherwise, or are
     * named like no row, are ordinary functions. */
    SMDiagnostic error;
    // In the first declaration a float fills an integer slot, in the second the i16 suffix
    // disagrees with the i32 signature, in the third a fixed signature has a suffix, and the
    // fourth matches no row. Only the last one is the real intrinsic.
    std::unique_ptr<Module> parsed = parseAssemblyString(
        "declare float @llvm.kestrin.abs.f32(float)\n"
        "declare i32 @llvm.kestrin.abs.i16(i32)\n"
        "declare i32 @llvm.kestrin.get.lane.id.i32()\n"
        "declare float @llvm.kestrin.nosuch.f32(float)\n"
        "declare i32 @llvm.kestrin.abs.i32(i32)\n",
        error, ctx);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(kestrinGetIntrinsicID(parsed->getFunction("llvm.kestrin.abs.i32")),
              unsigned(KestrinIntrinsic::kestrin_abs));
    for (const char *name :
         { "llvm.kestrin.abs.f32", "llvm.kestrin.abs.i16", "llvm.kestrin.get.lane.id.i32", "llvm.kestrin.nosuch.f32" })
        EXPECT_EQ(kestrinGetIntrinsicID(parsed->getFunction(name)), 0u) << name;
    /* A global already holding the name keeps it; no declaration is made. */
    Module clash("clash", ctx);
    // The name is taken by a function of type i32(i32), which does not fit the f32 form of the
    // row, so the request below must answer null instead of handing out a function of the wrong
    // type.
    clash.getOrInsertFunction("llvm.kestrin.sqrt.f32", FunctionType::get(i32, { i32 }, false));
    EXPECT_EQ(kestrinGetIntrinsicDeclaration(&clash, KestrinIntrinsic::kestrin_sqrt, { f32 }), nullptr);
}

TEST(backend_intrinsics, attributes_decide_what_llvm_may_remove_or_merge)
{
    LLVMContext ctx;
    Module module("m", ctx);
    IRBuilder<> b = void_function(module, "f");
    Function *f = module.getFunction("f");
    Type *i64 = Type::getInt64Ty(ctx);
    // The results go to this slot through volatile stores. These may not be removed, even where a
    // later one overwrites the same slot, so the stored values stay in use.
    Value *sink = b.CreateAlloca(i64);
    /* Unused: only the counter, which may write memory, stays. */
    b.CreateCall(kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_cycle_counter));
    b.CreateCall(kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_get_lane_id));
    b.CreateCall(kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_get_cumulative_coverage));
    /* Used twice each: the readnone lane id merges, the counters do not. */
    for (int i = 0; i < 2; ++i) {
        // The second round repeats a readnone call without arguments, so early CSE can reuse the
        // first result.
        Value *lane = b.CreateCall(kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_get_lane_id));
        b.CreateStore(b.CreateZExt(lane, i64), sink, true);
        b.CreateStore(b.CreateCall(kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_cycle_counter)),
                      sink, true);
    }
    b.CreateRetVoid();
    legacy::FunctionPassManager pm(&module);
    // CSE comes first and merges equal calls; dead code elimination then clears whatever is left
    // without a use.
    pm.add(createEarlyCSEPass());
    pm.add(createDeadCodeEliminationPass());
    pm.doInitialization();
    pm.run(*f);
    pm.doFinalization();
    std::vector<unsigned> left;
    for (Instruction &i : f->getEntryBlock())
        if (unsigned id = kestrinGetCalledIntrinsic(&i))
            left.push_back(id);
    // In block order: the unused counter, the one lane id left of three calls, then the counter of
    // each round. The coverage call is absent because its result had no use.
    EXPECT_EQ(left, (std::vector<unsigned>{ KestrinIntrinsic::kestrin_cycle_counter, KestrinIntrinsic::kestrin_get_lane_id,
                                            KestrinIntrinsic::kestrin_cycle_counter,
                                            KestrinIntrinsic::kestrin_cycle_counter }));
}
