/* The builtin tests' clang compile (see clcc_harness.h). */
#include "opencl/compiler/tests/clcc_harness.h"

#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/AST/Attr.h>
#include <clang/AST/Mangle.h>
#include <clang/AST/Expr.h>
#include <clang/Basic/TargetInfo.h>
#include <clang/CodeGen/ModuleBuilder.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/CompilerInvocation.h>
#include <clang/Frontend/MultiplexConsumer.h>
#include <clang/Lex/Preprocessor.h>
#include <clang/Parse/ParseAST.h>
#include <clang/Sema/Sema.h>
#include <clang/Sema/SemaConsumer.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc_builtins.h"
#include "opencl/compiler/zuno_clcc_extensions.h"

static bool clcc_harness_has(const clcc_harness_options &o, const char *name)
{
    for (const std::string &s : o.supported)
        if (s == "all" || s == name)
            return true;
    return false;
}

std::string clcc_harness_preamble(const clcc_harness_options &o)
{
    static const char *const elements[] = { "char", "uchar", "short", "ushort", "int", "uint",
                                            "long", "ulong", "half", "float", "double" };
    static const char *const scalars[] = { "char", "unsigned char", "short", "unsigned short", "int",
                                           "unsigned int", "long", "unsigned long", "half", "float",
                                           "double" };
    const bool fp64 = clcc_harness_has(o, "cl_khr_fp64");
    std::string p = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n";
    if (fp64)
        p += "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n";
    p += "typedef void __clcc_void;\ntypedef bool __clcc_bool;\n";
    for (const char *e : { "char", "short", "int", "long", "half", "float" })
        p += std::string("typedef ") + e + " __clcc_" + e + ";\n";
    if (fp64)
        p += "typedef double __clcc_double;\n";
    for (size_t i = 0; i < 11; ++i) {
        if (i == 10 && !fp64)
            break;
        const std::string e = elements[i];
        if (e[0] == 'u')
            p += std::string("typedef ") + scalars[i] + " " + e + ";\n";
        for (int w : { 2, 3, 4, 5, 8, 16 })
            if (w != 5 || o.width5)
                p += std::string("typedef ") + scalars[i] + " " + e + std::to_string(w) +
                     " __attribute__((ext_vector_type(" + std::to_string(w) + ")));\n";
    }
    if (o.address_bits == 64)
        p += "typedef unsigned long size_t;\ntypedef signed long intptr_t;\ntypedef unsigned long uintptr_t;\n";
    p += "typedef __typeof__((int *)0 - (int *)0) ptrdiff_t;\n";
    if (o.clang_fence_flags)
        p += "typedef uint cl_mem_fence_flags;\n#define CLK_LOCAL_MEM_FENCE 1\n#define CLK_GLOBAL_MEM_FENCE 2\n";
    else
        p += "typedef enum { CLK_LOCAL_MEM_FENCE = 1, CLK_GLOBAL_MEM_FENCE = 2, CLK_IMAGE_MEM_FENCE = 4 }"
             " cl_mem_fence_flags;\n";
    if (o.version >= 200) {
        p += "typedef enum memory_order { memory_order_relaxed, memory_order_acquire, memory_order_release,"
             " memory_order_acq_rel, memory_order_seq_cst } memory_order;\n"
             "typedef enum memory_scope { memory_scope_work_item, memory_scope_work_group,"
             " memory_scope_device, memory_scope_all_svm_devices } memory_scope;\n"
             "typedef enum { CLK_PROFILING_COMMAND_EXEC_TIME = 1 } clk_profiling_info;\n";
    }
    return p;
}

namespace {

/* Records the text of every error. */
class clcc_harness_diagnostics final : public clang::DiagnosticConsumer {
public:
    std::string errors;

    void HandleDiagnostic(clang::DiagnosticsEngine::Level level, const clang::Diagnostic &info) override
    {
        clang::DiagnosticConsumer::HandleDiagnostic(level, info);
        if (level < clang::DiagnosticsEngine::Error)
            return;
        llvm::SmallString<128> text;
        info.FormatDiagnostic(text);
        errors.append(text.begin(), text.end());
        errors += '\n';
    }
};

std::string clcc_harness_mangle(clang::MangleContext &mangler, const clang::FunctionDecl *fn)
{
    std::string out;
    llvm::raw_string_ostream os(out);
    if (mangler.shouldMangleDeclName(fn))
        mangler.mangleName(clang::GlobalDecl(fn), os);
    else
        os << fn->getName();
    return os.str();
}

/* Every call in a statement tree, in source order. */
void clcc_harness_calls(const clang::Stmt *stmt, clang::MangleContext &mangler,
                        const std::map<const clang::Type *, std::string> &names, std::vector<clcc_harness_call> *out)
{
    if (!stmt)
        return;
    if (auto *call = llvm::dyn_cast<clang::CallExpr>(stmt))
        if (const clang::FunctionDecl *fn = call->getDirectCallee()) {
            std::string text = clcc_harness_mangle(mangler, fn);
            auto name = names.find(call->getType().getCanonicalType().getTypePtr());
            text += " " + (name == names.end() ? call->getType().getAsString() : name->second);
            const llvm::StringRef extension = clcc_opencl_extension(fn);
            if (!extension.empty())
                text += " " + extension.str();
            out->push_back({ text });
        }
    for (const clang::Stmt *child : stmt->children())
        clcc_harness_calls(child, mangler, names, out);
}

/* Runs the hook's lookups, then collects the calls and the declarations. */
class clcc_harness_collector final : public clang::SemaConsumer {
public:
    clcc_harness_collector(clcc_builtin_lookup *hook, const clcc_harness_options &options,
                           clcc_harness_result *out)
        : hook_(hook), options_(options), out_(out)
    {
    }

    void InitializeSema(clang::Sema &sema) override { sema_ = &sema; }
    void ForgetSema() override { sema_ = nullptr; }

    void HandleTranslationUnit(clang::ASTContext &context) override
    {
        for (const std::string &name : options_.lookups)
            if (hook_)
                clcc_builtin_lookup_run(hook_, &context, &sema_->PP, nullptr, &sema_->IdResolver, name.c_str());
        if (options_.inspect)
            options_.inspect(&context, &sema_->PP);
        std::unique_ptr<clang::MangleContext> mangler(context.createMangleContext());
        std::map<const clang::Type *, std::string> names;
        for (clang::Decl *decl : context.getTranslationUnitDecl()->decls()) {
            if (auto *alias = llvm::dyn_cast<clang::TypedefNameDecl>(decl)) {
                names.emplace(alias->getUnderlyingType().getCanonicalType().getTypePtr(),
                              alias->getName().str());
                continue;
            }
            auto *fn = llvm::dyn_cast<clang::FunctionDecl>(decl);
            if (!fn)
                continue;
            /* Without a hook, the overloads of clang's own header. */
            if (fn->hasAttr<clang::OverloadableAttr>() && fn->isImplicit() == (hook_ != nullptr))
                out_->declared[fn->getName().str()].push_back(clcc_harness_mangle(*mangler, fn));
        }
        for (clang::Decl *decl : context.getTranslationUnitDecl()->decls())
            if (auto *fn = llvm::dyn_cast<clang::FunctionDecl>(decl))
                if (!fn->isImplicit() && fn->hasBody())
                    clcc_harness_calls(fn->getBody(), *mangler, names, &out_->calls);
    }

private:
    clcc_builtin_lookup *hook_;
    const clcc_harness_options &options_;
    clcc_harness_result *out_;
    clang::Sema *sema_ = nullptr;
};

/* Parses `source` as OpenCL C at `version` for spir or spir64; `hook` may be
 * null (clang's own header). */
void clcc_harness_parse(const std::string &source, const clcc_harness_options &options,
                        clcc_builtin_lookup *hook, clcc_harness_result *out)
{
    const unsigned version = options.version, address_bits = options.address_bits;
    llvm::LLVMContext llvm_context;  /* outlives the code generator's module */
    clang::CompilerInstance ci;
    clcc_harness_diagnostics *diagnostics = new clcc_harness_diagnostics();
    ci.createDiagnostics(diagnostics, /*ShouldOwnClient=*/true);
    const std::string std = version == 110 ? "-cl-std=CL1.1" : version == 120 ? "-cl-std=CL1.2" : "-cl-std=CL2.0";
    const std::vector<const char *> args = { "-x", "cl", std.c_str(), "-triple",
                                             address_bits == 64 ? "spir64-unknown-unknown" : "spir-unknown-unknown",
                                             "-ferror-limit", "0" };
    clang::CompilerInvocation::CreateFromArgs(ci.getInvocation(), args, ci.getDiagnostics());
    ci.setTarget(clang::TargetInfo::CreateTargetInfo(ci.getDiagnostics(), ci.getInvocation().TargetOpts));
    ci.getTarget().adjust(ci.getDiagnostics(), ci.getLangOpts());
    ci.createFileManager();
    ci.createSourceManager(ci.getFileManager());
    ci.getSourceManager().setMainFileID(
        ci.getSourceManager().createFileID(llvm::MemoryBuffer::getMemBufferCopy(source, "program.cl")));
    ci.createPreprocessor(clang::TU_Complete);
    ci.createASTContext();
    std::vector<std::unique_ptr<clang::ASTConsumer>> consumers;
    if (hook)
        consumers.push_back(clcc_builtin_lookup_consumer(hook));
    consumers.push_back(std::make_unique<clcc_harness_collector>(hook, options, out));
    clang::CodeGenerator *codegen = nullptr;
    if (options.emit_ir) {
        codegen = clang::CreateLLVMCodeGen(ci.getDiagnostics(), "program", ci.getHeaderSearchOpts(),
                                           ci.getPreprocessorOpts(), ci.getCodeGenOpts(), llvm_context);
        consumers.push_back(std::unique_ptr<clang::ASTConsumer>(codegen));
    }
    ci.setASTConsumer(std::make_unique<clang::MultiplexConsumer>(std::move(consumers)));
    ci.createSema(clang::TU_Complete, nullptr);
    diagnostics->BeginSourceFile(ci.getLangOpts(), &ci.getPreprocessor());
    clang::ParseAST(ci.getSema());
    diagnostics->EndSourceFile();
    out->errors = diagnostics->errors;
    if (codegen && codegen->GetModule()) {
        llvm::raw_string_ostream os(out->ir);
        codegen->GetModule()->print(os, nullptr);
    }
}

}

clcc_harness_result clcc_harness_compile(const std::string &program, const clcc_harness_options &o)
{
    clcc_extension_table table;
    clcc_extension_table_init(&table);
    for (const std::string &name : o.supported)
        clcc_extension_set_support(&table, name.c_str(), true);
    clcc_builtin_lookup *hook = clcc_builtin_lookup_create(CLCC_TARGET_KIND_GPU, o.address_bits, 0, &table);
    clcc_harness_result result;
    clcc_harness_parse(clcc_harness_preamble(o) + program, o, hook, &result);
    clcc_builtin_lookup_destroy(hook);
    return result;
}

std::string clcc_harness_call_outcome(const std::string &params, const std::string &call,
                                      const clcc_harness_options &o)
{
    const clcc_harness_result r = clcc_harness_compile("void test(" + params + ") { " + call + "; }\n", o);
    if (r.errors.empty())
        return r.calls.size() == 1 ? r.calls[0].callee : "calls: " + std::to_string(r.calls.size());
    if (r.errors.find("implicit declaration of function") != std::string::npos)
        return "undeclared";
    if (r.errors.compare(0, 32, "no matching function for call to") == 0)
        return "no match";
    return r.errors.substr(0, r.errors.find('\n'));
}

std::map<std::string, std::vector<std::string>> clcc_harness_clang_header(unsigned version)
{
    clcc_harness_options options;
    options.version = version;
    clcc_harness_result result;
    clcc_harness_parse(std::string("#include \"") + CLCC_TEST_OPENCL_HEADER + "\"\n", options, nullptr, &result);
    return result.declared;
}
