/* The front end's run: the predefines, the builtin lookup hook, clang's
 * parse and code generation, and the finishing of the module. */
#include <clang/AST/ASTContext.h>
#include <clang/Basic/CodeGenOptions.h>
#include <clang/Basic/Diagnostic.h>
#include <clang/Basic/LangOptions.h>
#include <clang/CodeGen/ModuleBuilder.h>
#include <clang/Frontend/MultiplexConsumer.h>
#include <clang/Lex/HeaderSearchOptions.h>
#include <clang/Lex/Preprocessor.h>
#include <clang/Lex/PreprocessorOptions.h>
#include <clang/Parse/ParseAST.h>
#include <clang/Sema/Sema.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include <pthread.h>

#include <exception>
#include <functional>
#include <new>

#include "osu/zuno_osu.h"
#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"
#include "opencl/compiler/zuno_clcc_builtins.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

static const char clccp_embedded_header[] =
#include "opencl/compiler/src/zuno_clcc_embedded_header.inc"
    ;

/* The benchmark's observer of unfinished modules (see the private header). */
static struct {
    clccp_unfinished_module_observer fn;
    void *data;
} clccp_unfinished_observer;

llvm::StringRef clcc_embedded_header()
{
    return llvm::StringRef(clccp_embedded_header, sizeof(clccp_embedded_header) - 1);
}

std::string clcc_frontend_predefines(const std::string &define_text, uint32_t version, int32_t address_bits,
                                     bool cl20_atomics, bool has_fp64)
{
    std::string text = define_text;
    /* The device's version, whatever the program's. */
    text += "#define __OPENCL_VERSION__ CL_VERSION_2_0\n";
    text += "#define __OPENCL_C_VERSION__ ";
    text += version == 110 ? "CL_VERSION_1_1" : version == 120 ? "CL_VERSION_1_2" : version == 200 ? "CL_VERSION_2_0" : "";
    text += '\n';
    /* OpenCL C has these types on every target; the records of the header
     * use them from 2.0 on. */
    if (address_bits == 64)
        text += "typedef unsigned long size_t;typedef signed long intptr_t;typedef unsigned long uintptr_t;\n";
    else
        text += "typedef unsigned int size_t;typedef signed int intptr_t;typedef unsigned int uintptr_t;\n";
    if (cl20_atomics)
        text += "#define __CLCC_ENABLE_CL20_ATOMICS__\n";
    text += clcc_embedded_header().str();
    if (version >= 120) {
        text += "#pragma OPENCL EXTENSION cl_qxr_printf : enable\n";
        if (has_fp64)
            text += "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n";
    }
    return text;
}

/* clang recurses as deep as the program nests and wants stack to match
 * (its own tools give it 8 MiB at least), while an application may build
 * programs on a thread with a small one: the run gets a thread of its own
 * with a large stack, and the caller waits for it. */
static const size_t clccp_run_stack_bytes = (size_t)64 << 20;

static void *clccp_run_thread(void *work)
{
    osup_thread_setname("zuno-clcc-front");
    (*static_cast<std::function<void()> *>(work))();
    return nullptr;
}

/* Runs `work` on a thread with the run's stack and waits for it. A thread
 * that cannot be had (no memory or address space for its stack, too many
 * threads) is reported as running out of memory; LLVM's own thread class
 * would end the process instead. */
static void clccp_run_on_large_stack(std::function<void()> &work)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        throw std::bad_alloc();
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, clccp_run_stack_bytes) == 0 &&
                         pthread_create(&thread, &attributes, clccp_run_thread, &work) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        throw std::bad_alloc();
    pthread_join(thread, nullptr);
}

uint32_t clcc_frontend::run(llvm::StringRef module_name, llvm::LLVMContext &context,
                            std::unique_ptr<llvm::Module> *module)
{
    module->reset();
    uint32_t status = CLCC_STATUS_COMPILE_FAILED;
    std::exception_ptr failure;
    std::function<void()> work = [&] {
        try {
            status = run_on_this_thread(module_name, context, module);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    clccp_run_on_large_stack(work);
    if (failure)
        std::rethrow_exception(failure);
    return status;
}

void clccp_observe_unfinished_modules(clccp_unfinished_module_observer observer, void *data)
{
    clccp_unfinished_observer.fn = observer;
    clccp_unfinished_observer.data = data;
}

uint32_t clcc_frontend::run_on_this_thread(llvm::StringRef module_name, llvm::LLVMContext &context,
                                           std::unique_ptr<llvm::Module> *module)
{
    const clcc_target &target = driver_.target;
    const uint32_t version = (uint32_t)driver_.language_version;
    const bool cl20_atomics = (driver_.link_flags & CLCC_LINK_SVM) != 0;

    /* The hook keeps its own copy of the table. */
    clcc_builtin_lookup_destroy(builtin_lookup_);
    builtin_lookup_ = clcc_builtin_lookup_create((uint32_t)target.target_kind, (uint32_t)target.address_bits,
                                                 target.gpu_id, &extensions_);
    if (!builtin_lookup_)
        throw std::bad_alloc();

    preprocessor_->setPredefines(clcc_frontend_predefines(predefines_, version, target.address_bits, cl20_atomics,
                                                          clcc_target_has_fp64(clcc_target_description(driver_))));
    driver_.build_log.BeginSourceFile(*language_, preprocessor_.get());

    clang::CodeGenOptions codegen_options;
    /* Argument names are recorded in every compile: the kernel-argument
     * queries read them. */
    codegen_options.EmitOpenCLArgMetadata = 1;
    codegen_options.SimplifyLibCalls = 0;
    codegen_options.StackRealignment = 1;
    codegen_options.PreserveVec3Type = 1;
    /* The optimizers fold as the GPU will run: denormals as zeros. */
    if (driver_.codegen_flags & CLCC_CODEGEN_DENORMS_ARE_ZERO)
        codegen_options.FP32DenormalMode = llvm::DenormalMode::getPreserveSign();
    if (driver_.opt_level != -1)
        codegen_options.OptimizationLevel = (unsigned)driver_.opt_level & 3u;
    clang::HeaderSearchOptions header_search_options("/");
    clang::PreprocessorOptions preprocessor_options;

    clccp_program_facts facts;
    clang::CodeGenerator *codegen = clang::CreateLLVMCodeGen(*diagnostics_, module_name, header_search_options,
                                                             preprocessor_options, codegen_options, context);
    std::vector<std::unique_ptr<clang::ASTConsumer>> consumers;
    consumers.push_back(std::unique_ptr<clang::ASTConsumer>(codegen));
    /* Before the code generator sees a declaration, the checks have seen it:
     * an error they report still keeps the module from being made. */
    consumers.insert(consumers.begin(), clccp_frontend_consumer(extensions_, cl20_atomics, &facts));
    consumers.insert(consumers.begin(), clcc_builtin_lookup_consumer(builtin_lookup_));
    clang::MultiplexConsumer consumer(std::move(consumers));
    if (clang::ASTMutationListener *listener = consumer.GetASTMutationListener())
        ast_context_->setASTMutationListener(listener);

    uint32_t status = CLCC_STATUS_COMPILE_FAILED;
    {
        clccp_run_scope scope(*diagnostics_, warnings_ignored_, warnings_are_errors_);
        clang::Sema sema(*preprocessor_, *ast_context_, consumer, clang::TU_Complete, nullptr);
        consumer.Initialize(*ast_context_);
        clang::ParseAST(sema, /*PrintStats=*/false, /*SkipFunctionBodies=*/false);
        if (llvm::Module *generated = codegen->GetModule()) {
            if (clccp_unfinished_observer.fn)
                clccp_unfinished_observer.fn(*generated, *ast_context_, clccp_unfinished_observer.data);
            clccp_finish_module(*generated, *ast_context_, *codegen, facts);
            /* The finishing step may refuse what clang let through. */
            std::unique_ptr<llvm::Module> finished(codegen->ReleaseModule());
            if (!diagnostics_->hasErrorOccurred()) {
                *module = std::move(finished);
                status = 0;
            }
        }
        driver_.build_log.EndSourceFile();
    }
    /* The listener went with the code generator. */
    ast_context_->setASTMutationListener(nullptr);
    return status;
}
