/* The middle end's steps on a compiler object's module: optimisation, the
 * links of other programs and of the builtin library, and the check that
 * nothing used is left undefined. */
#include <memory>
#include <new>
#include <string>

#include <llvm/ADT/SmallVector.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Linker/Linker.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/llvmext/zuno_backend_metadata_text.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_log.h"
#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

uint32_t clccp_invalid_module(clcc_driver &driver)
{
    clcc_log_stream_create(driver.build_log) << "invalid source module.";
    return CLCC_STATUS_OUT_OF_RESOURCES;
}

/* The pipeline, then the recursion check (which logs what it finds). */
uint32_t clccp_optimise(clcc_compiler &compiler)
{
    const uint32_t status = clcc_run_optimisation_passes(*compiler.module, *compiler.driver);
    if (status != 0) {
        clcc_log_stream_create(compiler.driver->build_log) << "Optimizations failed.";
        return status;
    }
    return clcc_check_recursion(*compiler.module, &compiler) ? CLCC_STATUS_OUT_OF_RESOURCES : 0;
}

/* Every diagnostic of a module link, whatever its severity, is an error of
 * the link. */
struct clccp_link_diagnostics final : llvm::DiagnosticHandler {
    explicit clccp_link_diagnostics(clcc_build_log &log) : log(log) {}
    bool handleDiagnostics(const llvm::DiagnosticInfo &info) override
    {
        std::string text;
        llvm::raw_string_ostream out(text);
        llvm::DiagnosticPrinterRawOStream printer(out);
        info.print(printer);
        out.flush();
        clcc_log_stream_create(log) << text;
        return true;
    }
    clcc_build_log &log;
};

} // namespace

uint32_t clcc_compiler::optimize()
{
    if (!module)
        return clccp_invalid_module(*driver);
    return clccp_optimise(*this);
}

uint32_t clcc_compiler::link_builtin_library(bool link)
{
    if (!module)
        return clccp_invalid_module(*driver);
    if (driver->has_emit(CLCC_EMIT_BITCODE)) {
        bitcode_output.clear();
        llvm::raw_string_ostream out(bitcode_output);
        llvm::WriteBitcodeToFile(*module, out);
        out.flush();
    }
    const bool create_library = (driver->link_flags & CLCC_LINK_CREATE_LIBRARY) != 0;
    /* Before the library's printf is linked in: the calls still name it. */
    if (!clcc_check_printf_formats(*module, driver->build_log))
        return CLCC_STATUS_BUILD_FAILED;
    if (!create_library) {
        clear_kernels();
        uint32_t status = collect_kernel_attributes();
        if (status == 0)
            status = scan_image_usage();
        if (status != 0)
            return status;
    }
    if (!link || create_library)
        return 0;
    llvm::Module *library =
        clcc_get_builtin_library(context, driver->target.target_kind, driver->target.address_bits);
    if (!library)
        return CLCC_STATUS_OUT_OF_HOST_MEMORY;
    const uint32_t status = bifl_link_library(*module, *library);
    if (status != 0)
        clcc_log_stream_create(driver->build_log) << "BIFL linker failed.";
    llvm::legacy::PassManager manager;
    manager.add(clcc_create_rewrite_trivial_bifs(driver->target, true));
    if (driver->language_version >= 200)
        manager.add(clcc_create_program_scope_pass());
    manager.run(*module);
    return status;
}

uint32_t clcc_compiler::link_builtin_library_and_optimize(bool optimise)
{
    if (optimise) {
        if (!module)
            return clccp_invalid_module(*driver);
        if (const uint32_t status = clccp_optimise(*this))
            return status;
    } else {
        clcc_pass_pipeline_builder(*driver).ensure_pass_map();
    }
    return link_builtin_library(optimise);
}

uint32_t clcc_compiler::link_modules(const clcc_compiler &other)
{
    if (!module)
        return clccp_invalid_module(*driver);
    llvm::LLVMContext &llvm_context = module->getContext();
    std::unique_ptr<llvm::Module> copy;
    if (other.module && &other.module->getContext() == &llvm_context) {
        copy = llvm::CloneModule(*other.module);
    } else if (other.module) {
        /* A program of another compiler context lives in another LLVM
         * context: it crosses as bitcode. */
        llvm::SmallVector<char, 0> bytes;
        llvm::raw_svector_ostream out(bytes);
        if (!kestrinWriteBitcodeWithVendorText(*other.module, out))
            throw std::bad_alloc();
        llvm::Expected<std::unique_ptr<llvm::Module>> read = llvm::parseBitcodeFile(
            llvm::MemoryBufferRef(llvm::StringRef(bytes.data(), bytes.size()), "input"), llvm_context);
        std::string unread;
        if (read && kestrinReadVendorText(**read, unread))
            copy = std::move(*read);
        else if (!read)
            llvm::consumeError(read.takeError());
    }
    bool failed = !copy;
    if (copy) {
        /* The link's diagnostics go to this build log while it runs; the
         * context's handler is given back afterwards, since the log dies
         * with this compiler and the context serves others. */
        std::unique_ptr<llvm::DiagnosticHandler> previous = llvm_context.getDiagnosticHandler();
        llvm_context.setDiagnosticHandler(std::make_unique<clccp_link_diagnostics>(driver->build_log), true);
        failed = llvm::Linker::linkModules(*module, std::move(copy));
        llvm_context.setDiagnosticHandler(std::move(previous));
    }
    if (failed) {
        clcc_log_stream_create(driver->build_log) << "Linker failed.";
        return CLCC_STATUS_LINK_FAILED;
    }
    return 0;
}

namespace {

/* Whether a declaration named as the builtin library's own helpers
 * ("__bifl_...", overloaded ones too) is one the library defines for
 * programs: the library resolves its helpers itself, so a call to any
 * other such name, or to a helper the library keeps internal, would reach
 * the GPU as a call to nothing. Other builtin names are left to the later
 * steps that lower them. */
bool clccp_library_defines(clcc_compiler &compiler, const llvm::Function &function, const clcc_demangled_name &name)
{
    if (!llvm::StringRef(name.name).startswith("__bifl_"))
        return true;
    const clcc_target &target = compiler.driver->target;
    const llvm::Module *library = clcc_get_builtin_library(compiler.context, target.target_kind, target.address_bits);
    const llvm::Function *defined = library ? library->getFunction(function.getName()) : nullptr;
    return defined && !defined->isDeclaration() && !defined->hasLocalLinkage();
}

} // namespace

uint32_t clcc_compiler::check_undefined_symbols()
{
    if (!module)
        return clccp_invalid_module(*driver);
    const llvm::GlobalValue *undefined = nullptr;
    for (const llvm::GlobalVariable &variable : module->globals())
        if (variable.isDeclaration() && variable.getType()->getAddressSpace() == 2) {
            undefined = &variable;
            break;
        }
    if (!undefined)
        for (const llvm::Function &function : *module) {
            if (!function.isDeclaration() || function.isIntrinsic() || function.getName().startswith("llvm."))
                continue;
            clcc_demangled_name name;
            if (!clcc_demangle_function_name(&function, name) || !clccp_library_defines(*this, function, name)) {
                undefined = &function;
                break;
            }
        }
    if (!undefined)
        return 0;
    clcc_log_stream_create(driver->build_log) << "Symbol definition not found: " << undefined->getName();
    return CLCC_STATUS_LINK_FAILED;
}
