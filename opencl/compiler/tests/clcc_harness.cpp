/* The builtin tests' clang compile (see clcc_harness.h). */
#include "opencl/compiler/tests/clcc_harness.h"

#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/AST/Attr.h>
#include <clang/AST/Mangle.h>
#include <clang/AST/Expr.h>
#include <clang/Basic/TargetInfo.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/CompilerInvocation.h>
#include <clang/Lex/Preprocessor.h>
#include <clang/Parse/ParseAST.h>
#include <clang/Sema/Sema.h>
#include <clang/Sema/SemaConsumer.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc_builtins.h"
#include "opencl/compiler/zuno_clcc_extensions.h"
#include "opencl/compiler/zuno_clcc_frontend.h"
#include "opencl/compiler/tests/clcc_frontend_compile.h"

// The entry "all" in the supported list stands for every name.
static bool clcc_harness_has(const clcc_harness_options &o, const char *name)
{
    for (const std::string &s : o.supported)
        if (s == "all" || s == name)
            return true;
    return false;
}

namespace {

/* Records the text of every error. */
class clcc_harness_diagnostics final : public clang::DiagnosticConsumer {
public:
    std::string errors;

    void HandleDiagnostic(clang::DiagnosticsEngine::Level level, const clang::Diagnostic &info) override
    {
        // The base class keeps the counts of warnings and errors, so it is called for every level,
        // before the lower ones are dropped.
        clang::DiagnosticConsumer::HandleDiagnostic(level, info);
        // Levels are ordered by severity, so notes, remarks and warnings stop here while errors
        // and fatal errors are recorded, one per line.
        if (level < clang::DiagnosticsEngine::Error)
            return;
        llvm::SmallString<128> text;
        info.FormatDiagnostic(text);
        errors.append(text.begin(), text.end());
        errors += '\n';
    }
};

/* Which name a type is printed by: the tables' own names of scalars, then
 * the OpenCL C scalar and vector names, then any other of the program's
 * (size_t, cl_mem_fence_flags, ...); -1: none (internal aliases of clang's
 * own types, which print as themselves). */
int clcc_harness_name_rank(llvm::StringRef name)
{
    static const char *const elements[] = { "char", "uchar", "short", "ushort", "int", "uint", "long",
                                            "ulong", "half", "float", "double", "void", "bool" };
    // Taking the prefix off changes `name` itself, so the comparisons below see the bare name.
    const bool internal = name.consume_front("__clcc_");
    // A name matches when an element name is followed by nothing but digits: "__clcc_float4" ranks
    // 0 and "float4" ranks 1. "uint8_t" does not match, since "8_t" is not all digits, and ranks
    // 2.
    for (const char *e : elements)
        if (name.startswith(e) && name.drop_front(strlen(e)).find_first_not_of("0123456789") == llvm::StringRef::npos)
            return internal ? 0 : 1;
    return internal || name.startswith("__") ? -1 : 2;
}

std::string clcc_harness_mangle(clang::MangleContext &mangler, const clang::FunctionDecl *fn)
{
    std::string out;
    llvm::raw_string_ostream os(out);
    // Functions that clang does not mangle, such as plain C ones without overloads, appear under
    // their own name.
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
    // Clang puts null children in a tree for parts left out, such as the empty pieces of a for
    // statement.
    if (!stmt)
        return;
    // A call through a pointer has no direct callee and adds no entry, but its arguments are still
    // walked below.
    if (auto *call = llvm::dyn_cast<clang::CallExpr>(stmt))
        if (const clang::FunctionDecl *fn = call->getDirectCallee()) {
            std::string text = clcc_harness_mangle(mangler, fn);
            // The lookup goes by canonical type, so all aliases of one type print alike. The
            // finished entry is the mangled name, the return type and, if there is one, the
            // extension, with spaces between.
            auto name = names.find(call->getType().getCanonicalType().getTypePtr());
            text += " " + (name == names.end() ? call->getType().getAsString() : name->second);
            const llvm::StringRef extension = clcc_opencl_extension(fn);
            if (!extension.empty())
                text += " " + extension.str();
            out->push_back({ text });
        }
    // The children come after the call itself, so f(g(x)) lists f before g.
    for (const clang::Stmt *child : stmt->children())
        clcc_harness_calls(child, mangler, names, out);
}

/* Runs the hook's lookups, then collects the calls and the declarations. */
class clcc_harness_collector final : public clang::SemaConsumer {
public:
    // The options are held by reference and the result by pointer, so both must outlive the
    // collector. `hook` may be null, which skips the lookups and changes which declarations are
    // collected.
    clcc_harness_collector(clcc_builtin_lookup *hook, const clcc_harness_options &options,
                           clcc_harness_result *out)
        : hook_(hook), options_(options), out_(out)
    {
    }

    void InitializeSema(clang::Sema &sema) override { sema_ = &sema; }
    void ForgetSema() override { sema_ = nullptr; }

    // This is the way in when clang drives the parse: it has passed its Sema to the collector by
    // then. A caller that already has a parsed program calls collect directly, and `sema_` then
    // stays null.
    void HandleTranslationUnit(clang::ASTContext &context) override { collect(context, sema_->PP); }

    /* Runs the lookups, then collects the calls and the declarations. */
    void collect(clang::ASTContext &context, clang::Preprocessor &preprocessor)
    {
        // The lookups run before the walk over the translation unit, so that whatever they declare
        // there is seen by it.
        for (const std::string &name : options_.lookups)
            if (hook_)
                clcc_builtin_lookup_run(hook_, &context, &preprocessor, nullptr, nullptr, name.c_str());
        if (options_.inspect)
            options_.inspect(&context, &preprocessor);
        std::unique_ptr<clang::MangleContext> mangler(context.createMangleContext());
        std::map<const clang::Type *, std::string> names;
        std::map<const clang::Type *, int> ranks;
        // The first pass picks a name for each type and collects overloads; the calls wait for the
        // second pass, because an alias may be declared after the function that uses its type.
        for (clang::Decl *decl : context.getTranslationUnitDecl()->decls()) {
            if (auto *alias = llvm::dyn_cast<clang::TypedefNameDecl>(decl)) {
                const clang::Type *type = alias->getUnderlyingType().getCanonicalType().getTypePtr();
                const int rank = clcc_harness_name_rank(alias->getName());
                auto known = ranks.find(type);
                // A lower rank replaces a higher one, and among equal ranks the first alias seen
                // stays. With aliases "__clcc_int" and "int" of the same type, "__clcc_int" is
                // kept in either order.
                if (rank >= 0 && (known == ranks.end() || rank < known->second)) {
                    ranks[type] = rank;
                    names[type] = alias->getName().str();
                }
                continue;
            }
            // With a hook, only implicit overloadable functions count as declared, which keeps the
            // program's own overloads out.
            auto *fn = llvm::dyn_cast<clang::FunctionDecl>(decl);
            if (!fn)
                continue;
            /* Without a hook, the overloads of clang's own header. */
            if (fn->hasAttr<clang::OverloadableAttr>() && fn->isImplicit() == (hook_ != nullptr))
                out_->declared[fn->getName().str()].push_back(clcc_harness_mangle(*mangler, fn));
        }
        // Only functions the program wrote with a body are searched, and by now `names` is
        // complete.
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

/* Parses clang's own OpenCL header with clang alone, on spir64, at
 * `version`. */
void clcc_harness_parse_clang_header(unsigned version, clcc_harness_result *out)
{
    // Declared before the compiler instance, so it is destroyed after the consumer that refers to
    // it.
    clcc_harness_options options;
    options.version = version;
    const std::string source = std::string("#include \"") + CLCC_TEST_OPENCL_HEADER + "\"\n";
    clang::CompilerInstance ci;
    // The diagnostics engine takes ownership, so this pointer is good only while `ci` lives; the
    // error text is copied out at the end.
    clcc_harness_diagnostics *diagnostics = new clcc_harness_diagnostics();
    ci.createDiagnostics(diagnostics, /*ShouldOwnClient=*/true);
    // Any version other than 110 and 120 is compiled as CL2.0. The string must stay alive while
    // `args` points into it.
    const std::string std = version == 110 ? "-cl-std=CL1.1" : version == 120 ? "-cl-std=CL1.2" : "-cl-std=CL2.0";
    // An error limit of 0 means no limit, so clang does not give up early and drop later errors.
    const std::vector<const char *> args = { "-x", "cl", std.c_str(), "-triple", "spir64-unknown-unknown",
                                             "-ferror-limit", "0" };
    clang::CompilerInvocation::CreateFromArgs(ci.getInvocation(), args, ci.getDiagnostics());
    // The steps from here to the Sema build on one another: the target follows the parsed options,
    // the source manager needs the file manager, the preprocessor needs both, the AST context
    // needs the preprocessor, and the Sema needs the AST context and the consumer.
    ci.setTarget(clang::TargetInfo::CreateTargetInfo(ci.getDiagnostics(), ci.getInvocation().TargetOpts));
    ci.getTarget().adjust(ci.getDiagnostics(), ci.getLangOpts());
    ci.createFileManager();
    ci.createSourceManager(ci.getFileManager());
    ci.getSourceManager().setMainFileID(
        ci.getSourceManager().createFileID(llvm::MemoryBuffer::getMemBufferCopy(source, "program.cl")));
    ci.createPreprocessor(clang::TU_Complete);
    ci.createASTContext();
    // The null hook makes the collector take the header's own explicit overloads.
    ci.setASTConsumer(std::make_unique<clcc_harness_collector>(nullptr, options, out));
    ci.createSema(clang::TU_Complete, nullptr);
    diagnostics->BeginSourceFile(ci.getLangOpts(), &ci.getPreprocessor());
    // The parse ends by handing the translation unit to the collector, which fills `out`.
    clang::ParseAST(ci.getSema());
    diagnostics->EndSourceFile();
    out->errors = diagnostics->errors;
}

}

clcc_harness_result clcc_harness_compile(const std::string &program, const clcc_harness_options &o)
{
    clcc_frontend_compile_options options;
    options.options = o.version == 110 ? "-cl-std=CL1.1" : o.version == 120 ? "-cl-std=CL1.2" : "-cl-std=CL2.0";
    options.address_bits = (int32_t)o.address_bits;
    /* What the test marks supported, with the macros the embedded header
     * looks at (double and the 3d image writes). */
    for (const std::string &name : o.supported) {
        options.supported.push_back(name);
        // Each macro is added with a space in front, because the option string is later split at
        // spaces. "all" defines every macro in the list.
        for (size_t i = 0; i < clcc_extension_macro_count(); ++i)
            if (name == "all" || name == clcc_extension_macro_name(i))
                options.options += std::string(" -D") + clcc_extension_macro_name(i);
    }
    /* The program enables every extension the target then supports. */
    clcc_extension_table table;
    clcc_extension_table_init(&table);
    clcc_extension_table_decide_support(&table, o.version, 0, false);
    for (const std::string &name : o.supported)
        clcc_extension_set_support(&table, name.c_str(), true);
    std::string source;
    for (const clcc_extension_entry &e : table.entries)
        if (clcc_extension_supported(&table, e.name.c_str(), o.version))
            source += "#pragma OPENCL EXTENSION " + e.name + " : enable\n";
    if (o.width5)
        for (const char *e : { "char", "uchar", "short", "ushort", "int", "uint", "long", "ulong", "half", "float" })
            source += std::string("typedef ") + e + " " + e + "5 __attribute__((ext_vector_type(5)));\n";
    // The type double is only usable with its extension, so double5 is added just for tests that
    // mark it supported.
    if (o.width5 && clcc_harness_has(o, "cl_khr_fp64"))
        source += "typedef double double5 __attribute__((ext_vector_type(5)));\n";
    source += program;

    clcc_harness_result result;
    // The callback writes into `result` by reference and runs inside the compile call below, while
    // the AST still exists.
    options.inspect = [&](clcc_frontend &frontend) {
        clcc_harness_collector collector(frontend.builtin_lookup(), o, &result);
        collector.collect(frontend.ast_context(), frontend.preprocessor());
    };
    const clcc_frontend_compile_result compiled = clcc_frontend_compile(source, options);
    /* The front end refuses 5-element vectors; the tables have records for
     * them all the same, and these tests look at them. */
    for (const std::string &error : compiled.errors)
        if (error != "illegal vector size (5)")
            result.errors += error + "\n";
    if (o.emit_ir)
        result.ir = compiled.ir;
    return result;
}

std::string clcc_harness_call_outcome(const std::string &params, const std::string &call,
                                      const clcc_harness_options &o)
{
    // The parameters supply typed arguments: "float x" and "sin(x)" become "void test(float x) {
    // sin(x); }".
    const clcc_harness_result r = clcc_harness_compile("void test(" + params + ") { " + call + "; }\n", o);
    // A single call gives its full entry, name and return type included. Anything else gives the
    // count, so f(g(x)) gives "calls: 2".
    if (r.errors.empty())
        return r.calls.size() == 1 ? r.calls[0].callee : "calls: " + std::to_string(r.calls.size());
    // An undeclared function is looked for first and anywhere in the errors, as other messages may
    // come before it.
    if (r.errors.find("implicit declarations are not allowed") != std::string::npos)
        return "undeclared";
    // The 32 characters compared are the whole phrase, so only the first error counts here.
    if (r.errors.compare(0, 32, "no matching function for call to") == 0)
        return "no match";
    // Any other failure is reported by its first message alone.
    return r.errors.substr(0, r.errors.find('\n'));
}

std::map<std::string, std::vector<std::string>> clcc_harness_clang_header(unsigned version)
{
    // The result maps each function name to the mangled names of its overloads, in the order the
    // header declares them.
    clcc_harness_result result;
    clcc_harness_parse_clang_header(version, &result);
    return result.declared;
}
