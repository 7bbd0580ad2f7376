/* The embedded builtin library: it reads and verifies, its externally
 * visible functions carry the names the front end gives the builtins'
 * declarations, programs link against it, and the report of what each
 * family still lacks. */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <clang/AST/ASTContext.h>
#include <clang/AST/Decl.h>
#include <clang/AST/GlobalDecl.h>
#include <clang/AST/Mangle.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/tests/clcc_frontend_compile.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

/* The builtin families of the library by name. `complete` families fail
 * the test for a missing float or integer overload; the others (and the
 * half and double overloads of all) are only reported. */
struct family {
    const char *name;
    bool complete;
    std::vector<const char *> builtins;
};

const family families[] = {
    { "work-item", true,
      { "get_work_dim", "get_global_size", "get_global_id", "get_local_size", "get_local_id", "get_num_groups",
        "get_group_id", "get_global_offset", "get_enqueued_local_size", "get_global_linear_id",
        "get_local_linear_id" } },
    { "barrier", true, { "barrier", "work_group_barrier" } },
    { "integer", true,
      { "abs", "abs_diff", "add_sat", "hadd", "rhadd", "clz", "ctz", "max", "min", "clamp", "mul24", "mad24", "popcount",
        "rotate", "sub_sat" } },
    { "integer (later)", false, { "mul_hi", "mad_hi", "mad_sat", "upsample" } },
    { "common", true, { "degrees", "radians", "sign", "mix", "step", "smoothstep" } },
    { "geometric", true,
      { "dot", "cross", "distance", "length", "normalize", "fast_distance", "fast_length", "fast_normalize" } },
    { "relational", true,
      { "isequal", "isnotequal", "isgreater", "isgreaterequal", "isless", "islessequal", "islessgreater",
        "isordered", "isunordered", "isfinite", "isinf", "isnan", "isnormal", "signbit", "select", "bitselect" } },
    { "relational (expanded by the middle end for vectors)", false, { "any", "all" } },
    { "fences (expanded by the middle end)", false, { "mem_fence", "read_mem_fence", "write_mem_fence" } },
};

/* A declaration over half or double. */
bool wide_float(clang::QualType type)
{
    if (const auto *vector = type->getAs<clang::VectorType>())
        type = vector->getElementType();
    return type->isHalfType() || type->isSpecificBuiltinType(clang::BuiltinType::Double);
}

struct declared {
    std::string mangled;
    bool wide_float;
};

/* Every overload the front end declares for `names`, by builtin name, in a
 * compile with half and double enabled. */
std::map<std::string, std::vector<declared>> declared_overloads(const std::vector<std::string> &names)
{
    std::string source = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                         "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n";
    for (size_t i = 0; i < names.size(); ++i)
        source += "void f" + std::to_string(i) + "(void) { " + names[i] + "(); }\n";
    std::map<std::string, std::vector<declared>> out;
    clcc_frontend_compile_options options;
    options.options = "-cl-std=CL2.0";
    options.supported = { "cl_khr_fp16", "cl_khr_fp64" };
    options.inspect = [&](clcc_frontend &frontend) {
        clang::ASTContext &ast = frontend.ast_context();
        std::unique_ptr<clang::MangleContext> mangler(ast.createMangleContext());
        const std::set<std::string> wanted(names.begin(), names.end());
        for (clang::Decl *decl : ast.getTranslationUnitDecl()->decls()) {
            auto *function = llvm::dyn_cast<clang::FunctionDecl>(decl);
            if (!function || !function->getIdentifier() || !wanted.count(function->getName().str()))
                continue;
            std::string mangled;
            llvm::raw_string_ostream stream(mangled);
            mangler->mangleName(clang::GlobalDecl(function), stream);
            bool wide = wide_float(function->getReturnType());
            for (const clang::ParmVarDecl *p : function->parameters())
                wide |= wide_float(p->getType());
            out[function->getName().str()].push_back({ stream.str(), wide });
        }
    };
    clcc_frontend_compile(source, options); /* the calls themselves do not match */
    return out;
}

/* Whether the library defines `name` or can instantiate it. */
bool served(llvm::Module &library, const std::string &name)
{
    llvm::Function *f = library.getFunction(name);
    if (f && !f->isDeclaration())
        return true;
    std::string templ;
    const int32_t width = bifl_width5_template_name(name, &templ);
    llvm::Function *t = width != 0 && width != 5 ? library.getFunction(templ) : nullptr;
    return t && !t->isDeclaration();
}

struct bifl_library : ::testing::Test {
    clcc_context *context = nullptr;
    llvm::Module *library = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(clcc_context_create(nullptr, &context), 0u);
        library = clcc_get_builtin_library(context, CLCC_TARGET_KIND_GPU, 64);
        ASSERT_NE(library, nullptr);
    }
    void TearDown() override { clcc_context_destroy(context); }
};

} // namespace

TEST_F(bifl_library, reads_and_verifies)
{
    const bifl_library_entry embedded = bifl_embedded_library();
    ASSERT_GT(embedded.size, 4u);
    EXPECT_EQ(memcmp(embedded.data, "BC\xC0\xDE", 4), 0);
    EXPECT_EQ(library->getTargetTriple(), "kestrin");
    EXPECT_EQ(library->getDataLayoutStr(), "e-m:e-i64:64-i128:128-n8:16:32:64");
    ASSERT_FALSE(llvm::errorToBool(library->materializeAll()));
    EXPECT_EQ(bifl_test_verify(*library), "");
    for (const llvm::Function &f : *library) {
        if (f.isDeclaration()) {
            EXPECT_TRUE(f.getName().startswith("llvm.")) << f.getName().str(); /* only intrinsics */
        } else if (f.hasLocalLinkage()) {
            EXPECT_TRUE(f.getName().startswith("__bifl_")) << f.getName().str();
        }
    }
}

TEST_F(bifl_library, names_are_the_front_ends_and_families_are_complete)
{
    std::vector<std::string> names;
    for (const family &f : families)
        names.insert(names.end(), f.builtins.begin(), f.builtins.end());
    const std::map<std::string, std::vector<declared>> overloads = declared_overloads(names);

    /* Every builtin the library exports is an overload the front end
     * declares; a width-5 template stands for its width-4 form. */
    std::set<std::string> known;
    for (const auto &entry : overloads)
        for (const declared &d : entry.second)
            known.insert(d.mangled);
    for (const llvm::Function &f : *library) {
        if (f.isDeclaration() || f.hasLocalLinkage())
            continue;
        std::string name = f.getName().str();
        for (size_t at; (at = name.find("Dv5_")) != std::string::npos;)
            name.replace(at, 4, "Dv4_");
        EXPECT_TRUE(known.count(name)) << f.getName().str() << " is no declaration of the front end";
    }

    for (const family &f : families) {
        std::string gap;
        size_t total = 0, missing = 0;
        for (const char *builtin : f.builtins) {
            auto found = overloads.find(builtin);
            EXPECT_TRUE(found != overloads.end()) << builtin << " is not declared";
            if (found == overloads.end())
                continue;
            for (const declared &d : found->second) {
                ++total;
                if (served(*library, d.mangled))
                    continue;
                ++missing;
                gap += " " + d.mangled;
                if (f.complete && !d.wide_float)
                    ADD_FAILURE() << f.name << ": " << d.mangled << " is neither defined nor instantiable";
            }
        }
        printf("%s: %zu of %zu overloads served;%s%s\n", f.name, total - missing, total,
               missing ? " missing:" : " none missing", gap.c_str());
    }
}

TEST_F(bifl_library, every_template_instantiates_at_every_width)
{
    std::vector<std::string> templates;
    for (const llvm::Function &f : *library)
        if (!f.isDeclaration() && f.getName().contains("Dv5_"))
            templates.push_back(f.getName().str());
    ASSERT_FALSE(templates.empty());
    for (uint32_t width : { 2u, 3u, 4u, 8u, 16u }) {
        const std::string from = "Dv5_", to = "Dv" + std::to_string(width) + "_";
        for (const std::string &name : templates) {
            std::string wide = name;
            for (size_t at = 0; (at = wide.find(from, at)) != std::string::npos; at += to.size())
                wide.replace(at, from.size(), to);
            /* Declared as the linker declares it, from the template. */
            if (!library->getFunction(wide)) {
                bifl_width_type_remapper widen(width);
                llvm::Function::Create(widen.remapFunctionType(library->getFunction(name)->getFunctionType()),
                                       llvm::GlobalValue::ExternalLinkage, wide, library);
            }
            EXPECT_NE(bifl_instantiate_width(wide, *library), nullptr) << wide;
        }
    }
    EXPECT_EQ(bifl_test_verify(*library), "");
}

TEST_F(bifl_library, a_program_links_against_it)
{
    clcc_frontend_compile_options options;
    options.options = "-cl-std=CL2.0";
    options.context = clcc_context_library_cache(context).context;
    clcc_frontend_compile_result compiled = clcc_frontend_compile(R"(
kernel void k(global int8 *a, global float3 *b, global float4 *c, global int *d)
{
    size_t i = get_global_id(0) + get_local_linear_id();
    a[i] = clamp(max(a[i], (int8)3), 0, 9) + add_sat(a[i], a[i + 1]);
    b[i] = mix(b[i], b[i + 1], 0.5f) + normalize(b[i]) + clamp(b[i], 0.0f, 1.0f);
    barrier(CLK_GLOBAL_MEM_FENCE);
    d[i] = isnan(c[i]).x + popcount(d[i]) + (int)dot(c[i], c[i]) + select(1, 2, d[i] > 0);
}
)", options);
    ASSERT_EQ(compiled.status, 0u) << compiled.log;
    llvm::Module &program = *compiled.module;
    EXPECT_EQ(bifl_link_library(program, *library), 0u);
    EXPECT_EQ(bifl_test_verify(program), "");
    for (const llvm::Function &f : program) {
        if (f.isDeclaration()) {
            EXPECT_TRUE(f.getName().startswith("llvm.")) << f.getName().str() << " stayed undefined";
        }
    }
    compiled.module.reset(); /* before the context's LLVM context goes */
}
