/* Declaring builtins in clang: type texts, the shape of one declaration, the
 * gates, and how lookup meets the program's own names. */
#include <gtest/gtest.h>
#include <string.h>

#include <clang/AST/ASTContext.h>
#include <clang/AST/Attr.h>
#include <clang/AST/Decl.h>
#include <clang/Lex/Preprocessor.h>

#include "opencl/compiler/tests/clcc_harness.h"
#include "opencl/compiler/zuno_clcc_builtins.h"

// Finds the type behind a typedef at translation unit scope, so that an expected type can be
// written as OpenCL C in a test program instead of being built by hand. The first typedef under
// the name wins; other kinds of declaration are passed over.
static clang::QualType clcc_test_typedef(clang::ASTContext *context, const char *name)
{
    // Idents.get adds an identifier it has not seen, so an unknown name gives an empty lookup, not
    // an error.
    for (clang::NamedDecl *d : context->getTranslationUnitDecl()->lookup(&context->Idents.get(name)))
        if (auto *alias = llvm::dyn_cast<clang::TypedefNameDecl>(d))
            return alias->getUnderlyingType();
    return clang::QualType();
}

// In a type text the marks come first and the name last: '*' makes a pointer, '!C' and '!V' add
// const and volatile, '%' with digits sets the address space. The qualifiers go to the named type
// wherever the star stands, so "%3!C*__clcc_void" is a pointer to constant void, not a qualified
// pointer.
TEST(clcc_builtin_declare, type_texts_build_inside_out)
{
    clcc_harness_options o;
    // e1 needs the generic address space, which OpenCL C has from 2.0.
    o.version = 200;
    const std::string program = "typedef const __local char3 *e0;\n"
                                "typedef __generic half *e1;\n"
                                "typedef __private half *e2;\n"
                                "typedef volatile __global uint *e3;\n"
                                "typedef const __constant void *e4;\n"
                                "struct thing { int x; };\n"
                                "typedef struct thing e5;\n"
                                "int not_a_type(void);\n";
    struct text { const char *text; const char *same_as; };
    // The numbers after '%' are 1 global, 2 local, 3 constant and 4 generic; without '%' the type
    // is private. They differ from the target numbers in mangled names and IR, where constant is 2
    // and local is 3.
    static const text texts[] = {
        { "*!C%2char3", "e0" }, { "*%4__clcc_half", "e1" }, { "*__clcc_half", "e2" },
        { "*!V%1uint", "e3" }, { "*!C%3__clcc_void", "e4" }, { "%3!C*__clcc_void", "e4" },
        { "!B!R!W%__clcc_int", "__clcc_int" },  /* no effect; '%' without digits ignored */
        { "!!!Cuint", "e6" },                   /* unknown marks dropped: const uint */
        { "thing", "e5" },                      /* a tag declares a type too */
    };
    // Texts that must give a null type: a name the program does not declare, marks without a name,
    // a function's name, a longer name that starts with a declared one, and a number too large for
    // 32 bits. In the last text X is no mark, so it becomes part of the name.
    static const char *const none[] = { "float5", "", "*", "!C", "%4", "not_a_type", "e0x",
                                        "%99999999999__clcc_int", "*%1X__clcc_int" };
    // The checks sit in a callback, so without this flag the test would pass even if the harness
    // never called it. It is set first because a failing ASSERT returns from the lambda.
    bool ran = false;
    o.inspect = [&](clang::ASTContext *context, clang::Preprocessor *preprocessor) {
        ran = true;
        for (const text &t : texts) {
            // No typedef spells const uint, so e6 is only a marker: its type is made from uint,
            // while the other names are looked up.
            clang::QualType expected = std::string(t.same_as) == "e6"
                                           ? clcc_test_typedef(context, "uint").withConst()
                                           : clcc_test_typedef(context, t.same_as);
            ASSERT_FALSE(expected.isNull()) << t.same_as;
            const clang::QualType got = clcc_builtin_type_from_string(context, preprocessor, t.text);
            ASSERT_FALSE(got.isNull()) << t.text;
            EXPECT_TRUE(context->hasSameType(got, expected))
                << t.text << ": " << got.getAsString() << " / " << expected.getAsString();
        }
        for (const char *text : none)
            EXPECT_TRUE(clcc_builtin_type_from_string(context, preprocessor, text).isNull()) << text;
        /* Digit groups run together into one target address space. */
        const clang::QualType spaced = clcc_builtin_type_from_string(context, preprocessor, "%1%2__clcc_int");
        EXPECT_EQ(spaced.getAddressSpace(), clang::getLangASFromTargetAS(12));
    };
    const clcc_harness_result r = clcc_harness_compile(program, o);
    EXPECT_EQ(r.errors, "");
    EXPECT_TRUE(ran);
}

/* The declaration of `name` whose parameters have exactly the types of the
 * type texts. */
static const clang::FunctionDecl *clcc_test_find(clang::ASTContext *context, clang::Preprocessor *preprocessor,
                                                 const char *name, const std::vector<const char *> &params)
{
    // Overloads share one name, so the lookup yields the whole set and the parameter types have to
    // pick one.
    for (clang::NamedDecl *d : context->getTranslationUnitDecl()->lookup(&context->Idents.get(name))) {
        // Comparing the parameter counts first keeps the index below in range for both lists.
        auto *fn = llvm::dyn_cast<clang::FunctionDecl>(d);
        if (!fn || fn->getNumParams() != params.size())
            continue;
        bool same = true;
        // hasSameType compares canonical types, so float4 matches whether it is reached through a
        // typedef or directly. The texts go through the same parser that the test above checks.
        for (unsigned i = 0; i < params.size(); ++i)
            same = same && context->hasSameType(fn->getParamDecl(i)->getType(),
                                                clcc_builtin_type_from_string(context, preprocessor, params[i]));
        if (same)
            return fn;
    }
    return nullptr;
}

// Joins the attributes in the order they are attached, for example "overloadable
// annotate(cl_khr_fp16) const". A changed order therefore fails the comparison as surely as a
// missing attribute.
static std::string clcc_test_attributes(const clang::FunctionDecl *fn)
{
    std::string out;
    for (const clang::Attr *a : fn->attrs()) {
        out += out.empty() ? "" : " ";
        out += a->getSpelling();
        if (auto *annotation = llvm::dyn_cast<clang::AnnotateAttr>(a))
            out += "(" + annotation->getAnnotation().str() + ")";
        // The builtins' attributes are expected to be implicit. The suffix appears in no expected
        // string, so an attribute marked otherwise makes the comparison fail.
        if (!a->isImplicit())
            out += "!explicit";
    }
    return out;
}

TEST(clcc_builtin_declare, a_declaration_has_the_record_shape)
{
    clcc_harness_options o;
    o.version = 200;
    // One use of a name declares its other overloads too. The table below relies on this: it looks
    // for fmax on half2, though the program calls it with float4 and float only.
    const std::string program = "void test(float4 a, global float *p, local float *q) {\n"
                                "    a = fmax(a, 1.0f);\n"
                                "    sub_group_barrier(CLK_LOCAL_MEM_FENCE, memory_scope_device);\n"
                                "    printf(\"%f %d\\n\", a.x, 2);\n"
                                "    *p = fract(*p, q);\n"
                                "    (void)work_group_reduce_mul(1);\n"
                                "}\n";
    o.inspect = [&](clang::ASTContext *context, clang::Preprocessor *preprocessor) {
        struct shape { const char *name; std::vector<const char *> params; const char *attributes; bool variadic; };
        const shape shapes[] = {
            { "fmax", { "float4", "__clcc_float" }, "overloadable const", false },
            { "fmax", { "half2", "half2" }, "overloadable annotate(cl_khr_fp16) const", false },
            { "sub_group_barrier", { "cl_mem_fence_flags", "memory_scope" },
              "overloadable annotate(cl_khr_subgroups) noduplicate", false },
            { "printf", { "*!C%3__clcc_char" }, "overloadable annotate(cl_qxr_printf)", true },
            { "fract", { "__clcc_float", "*%2__clcc_float" }, "overloadable", false },
        };
        for (const shape &s : shapes) {
            const clang::FunctionDecl *fn = clcc_test_find(context, preprocessor, s.name, s.params);
            ASSERT_NE(fn, nullptr) << s.name;
            EXPECT_TRUE(fn->isImplicit()) << s.name;
            // The declaration comes from no source text, so it has no location to point at.
            EXPECT_TRUE(fn->getLocation().isInvalid()) << s.name;
            EXPECT_EQ(fn->getStorageClass(), clang::SC_None) << s.name;
            EXPECT_TRUE(fn->hasWrittenPrototype()) << s.name;
            EXPECT_EQ(fn->isVariadic(), s.variadic) << s.name;
            // The first use is inside the body of test, yet the declaration must belong to the
            // translation unit; otherwise later functions would not find it.
            EXPECT_EQ(fn->getDeclContext(), context->getTranslationUnitDecl()) << s.name;
            EXPECT_EQ(clcc_test_attributes(fn), s.attributes) << s.name;
            for (unsigned i = 0; i < s.params.size(); ++i)
                EXPECT_EQ(fn->getParamDecl(i)->getName(), "a" + std::to_string(i)) << s.name;
        }
    };
    const clcc_harness_result r = clcc_harness_compile(program, o);
    /* A name no builtin has: the program's only error. */
    EXPECT_EQ(r.errors, "implicit declarations are not allowed\n");
    // A failed lookup leaves no entry at all, not an entry with an empty list.
    EXPECT_EQ(r.declared.count("work_group_reduce_mul"), 0u);
}

TEST(clcc_builtin_declare, declarations_reach_code_generation)
{
    clcc_harness_options o;
    o.emit_ir = true;
    const clcc_harness_result r = clcc_harness_compile(
        "kernel void k(global float4 *p, global half *h) {\n"
        "    p[0] = sqrt(p[1]) + (float4)(dot(p[2], p[3]));\n"
        "    barrier(CLK_GLOBAL_MEM_FENCE);\n"
        "    h[0] = fabs(h[1]);\n"
        "    printf(\"%d\\n\", 1);\n"
        "}\n",
        o);
    ASSERT_EQ(r.errors, "");
    /* const becomes readnone, noduplicate stays. */
    struct declaration { const char *text; const char *attribute; };
    // Each text ends just before the number of the attribute group, which depends on the rest of
    // the module and so cannot be written here. The empty attribute for printf is found in any
    // group, so that row checks the declaration and that its group exists.
    static const declaration declarations[] = {
        { "declare <4 x float> @_Z4sqrtDv4_f(<4 x float> noundef) #", "readnone" },
        { "declare float @_Z3dotDv4_fS_(<4 x float> noundef, <4 x float> noundef) #", "readnone" },
        { "declare void @_Z7barrier18cl_mem_fence_flags(i32 noundef) #", "noduplicate" },
        { "declare half @_Z4fabsDh(half noundef) #", "readnone" },
        { "declare i32 @_Z6printfPU3AS2Kcz(i8 addrspace(2)* noundef, ...) #", "" },
    };
    for (const declaration &d : declarations) {
        const size_t at = r.ir.find(d.text);
        ASSERT_NE(at, std::string::npos) << d.text << "\n" << r.ir;
        const size_t group = at + strlen(d.text);
        // The rest of the declare line is the group number. With 3 there, the text becomes
        // "attributes #3 = {"; the closing " = {" keeps group 1 from matching group 12.
        const std::string attributes = "attributes #" + r.ir.substr(group, r.ir.find('\n', group) - group) + " = {";
        const size_t line = r.ir.find(attributes);
        ASSERT_NE(line, std::string::npos) << attributes;
        // The search is limited to the one line of the group, so an attribute of another function
        // cannot satisfy it.
        EXPECT_NE(r.ir.substr(line, r.ir.find('\n', line) - line).find(d.attribute), std::string::npos) << d.text;
    }
}

TEST(clcc_builtin_declare, gates_decide_which_overloads_exist)
{
    /* sqrt: half, float, double at the widths 1, 2, 3, 4, 8, 16, and at 5
     * only when the program names the 5-element vectors itself. The GPU
     * supports half always, double only when a test says so. */
    struct row { const char *supported; bool width5; size_t count; };
    // The counts are element types times widths: 3 * 6 = 18 with double, 2 * 6 = 12 without, and 3
    // * 7 = 21 or 2 * 7 = 14 once the 5-element names exist. Listing cl_khr_fp16 changes nothing,
    // since half is there anyway.
    static const row rows[] = {
        { "all", false, 18 }, { "all", true, 21 }, { "cl_khr_fp16", false, 12 }, { "", false, 12 },
        { "", true, 14 }, { "cl_khr_fp64", false, 18 },
    };
    for (const row &r : rows) {
        clcc_harness_options o;
        // The harness's default list already lets double through, as the 18 overloads in the next
        // test show, so each row starts from an empty one.
        o.supported.clear();
        if (*r.supported)
            o.supported.push_back(r.supported);
        o.width5 = r.width5;
        const clcc_harness_result result = clcc_harness_compile("void test(float x) { x = sqrt(x); }\n", o);
        EXPECT_EQ(result.errors, "") << r.supported;
        EXPECT_EQ(result.declared.size(), 1u) << r.supported;  /* sqrt and nothing else */
        EXPECT_EQ(result.declared.at("sqrt").size(), r.count) << r.supported << " " << r.width5;
    }
}

TEST(clcc_builtin_declare, lookup_declares_once_and_only_whole_names)
{
    clcc_harness_options o;
    /* A second use in another function finds the first one's declarations. */
    clcc_harness_result r = clcc_harness_compile("float f(float x) { return sqrt(x); }\n"
                                                 "float g(float4 x) { return sqrt(x).y; }\n",
                                                 o);
    EXPECT_EQ(r.errors, "");
    // 18 and not 36: the second function reuses the set, including the float4 overload that the
    // first one did not need.
    EXPECT_EQ(r.declared.at("sqrt").size(), 18u);
    /* A name that is no builtin declares nothing, however close. */
    r = clcc_harness_compile("float f(float x) { return sqr(x); }\n", o);
    EXPECT_EQ(r.errors, "implicit declarations are not allowed\n");
    EXPECT_TRUE(r.declared.empty());
}

TEST(clcc_builtin_declare, the_programs_own_names_come_first)
{
    clcc_harness_options o;
    /* Kernels, parameters and variables named like builtins are the
     * program's: nothing is declared for them. */
    clcc_harness_result r = clcc_harness_compile("kernel void dot(global float *sqrt) { int fabs = 1; *sqrt = fabs; }\n"
                                                 "float length(float4 v) { return v.x; }\n"
                                                 "float use(float4 v) { return length(v); }\n",
                                                 o);
    EXPECT_EQ(r.errors, "");
    EXPECT_TRUE(r.declared.empty());
    ASSERT_EQ(r.calls.size(), 1u);
    // The program's own function appears under its plain name, while a builtin shows its mangled
    // one. Even the program's float result prints as __clcc_float.
    EXPECT_EQ(r.calls[0].callee, "length __clcc_float");

    /* A 5-element name declared after the builtin's first use is too late. */
    r = clcc_harness_compile("float f(float x) { return sqrt(x); }\n"
                             "typedef float float5 __attribute__((ext_vector_type(5)));\n"
                             "float5 g(float5 x) { return sqrt(x); }\n",
                             o);
    // The overload set is fixed at the first use. The float5 records were left out then, and the
    // later sqrt finds the existing set without adding to it.
    EXPECT_NE(r.errors.find("no matching function for call to 'sqrt'"), std::string::npos) << r.errors;
    /* Declared before, its records are declared with the program's type. */
    r = clcc_harness_compile("typedef float float5 __attribute__((ext_vector_type(5)));\n"
                             "float5 g(float5 x) { return sqrt(x); }\n",
                             o);
    EXPECT_EQ(r.errors, "");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].callee, "_Z4sqrtDv5_f float5");
    /* A program function with a type name's spelling is no type. */
    r = clcc_harness_compile("int float5(void);\nfloat f(float x) { return sqrt(x); }\n", o);
    EXPECT_EQ(r.errors, "");
    // The same count as without any float5: the name has to be found as a type for the 5-element
    // records to appear.
    EXPECT_EQ(r.declared.at("sqrt").size(), 18u);
}

TEST(clcc_builtin_declare, lookup_answers_whether_a_matcher_knew_the_name)
{
    for (unsigned bits : { 32u, 64u }) {
        clcc_harness_options o;
        o.address_bits = bits;
        o.inspect = [&](clang::ASTContext *context, clang::Preprocessor *preprocessor) {
            // This hook is separate from the harness's own. The test creates it, so it also has to
            // destroy it before the variable takes the next one.
            clcc_builtin_lookup *hook = clcc_builtin_lookup_create(CLCC_TARGET_KIND_GPU, bits, 0, nullptr);
            ASSERT_NE(hook, nullptr);
            /* Only 64-bit GPU targets know the size_t list. */
            EXPECT_EQ(clcc_builtin_lookup_run(hook, context, preprocessor, nullptr, nullptr, "get_global_id"),
                      bits == 64);
            /* Known, though its one record starts at 2.0. */
            EXPECT_TRUE(clcc_builtin_lookup_run(hook, context, preprocessor, nullptr, nullptr, "ctz"));
            EXPECT_FALSE(clcc_builtin_lookup_run(hook, context, preprocessor, nullptr, nullptr, "sqr"));
            clcc_builtin_lookup_destroy(hook);
            /* Another target kind never has the size_t list. */
            hook = clcc_builtin_lookup_create(1, 64, 0, nullptr);
            // The first hook may already have declared get_global_id in this context. The answer
            // is still false, because it tells what this hook's matchers know and not what the
            // context holds.
            EXPECT_FALSE(clcc_builtin_lookup_run(hook, context, preprocessor, nullptr, nullptr, "get_global_id"));
            clcc_builtin_lookup_destroy(hook);
        };
        // The program is empty, so get_global_id in the result comes from the lookups made in the
        // callback.
        const clcc_harness_result r = clcc_harness_compile("", o);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.declared.count("ctz"), 0u);  /* 1.2: nothing declared */
        EXPECT_EQ(r.declared.count("get_global_id"), bits == 64 ? 1u : 0u);
    }
}
