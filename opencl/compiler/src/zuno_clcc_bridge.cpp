/* The back-end bridge: jobs and kernel binaries, the fixed target data,
 * code generation with its checks, and relocation. */
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include <llvm/ADT/SmallString.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCAssembler.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/MC/MCFixupKindInfo.h>
#include <llvm/MC/MCObjectWriter.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/MCValue.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/llvmext/zuno_backend_metadata_text.h"
#include "compiler/backend/mc/zuno_backend_asm_backend.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/zuno_backend.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "opencl/compiler/zuno_clcc_log.h"

/* ---- kernel binaries and jobs ---- */

std::unique_ptr<clcc_kernel_binary> clcc_kernel_binary::create(llvm::StringRef name, const uint8_t *bytes,
                                                               uint64_t size)
{
    // An empty input still gets a one-byte allocation, so the record's data pointer is not null
    // even for size 0. The copy is skipped in that case, so `bytes` may be null when `size` is 0.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        memcpy(copy.get(), bytes, size);
    // The record keeps the address as a 64-bit integer; the destructor turns it back into a
    // pointer to free it.
    clcc_binary_record record = { size, (uint64_t)(uintptr_t)copy.get(), 0, 0 };
    std::unique_ptr<clcc_kernel_binary> binary(new clcc_kernel_binary(name, record));
    // Ownership passes to the binary only once it is fully built. If the allocation or the
    // constructor throws before this point, `copy` still frees the bytes; releasing it earlier
    // would leak them.
    copy.release();
    return binary;
}

// Takes over the buffer `record.data` points to without copying it. The buffer must come from `new
// uint8_t[]`, since the destructor uses `delete[]`, and two binaries must not be built from the
// same record.
clcc_kernel_binary::clcc_kernel_binary(llvm::StringRef kernel, const clcc_binary_record &record)
    : name(kernel.str()), binary(record)
{
}

clcc_kernel_binary::~clcc_kernel_binary()
{
    delete[] reinterpret_cast<uint8_t *>((uintptr_t)binary.data);
}

// Accepts every request, so describe_for_request() settles on the first binary it asks.
bool clcc_kernel_binary::accepts(uint64_t, const clcc_request_record &) const
{
    return true;
}

// Hands the request back unchanged; neither the argument nor the binary's contents influence it.
clcc_request_record clcc_kernel_binary::request_info(uint64_t, const clcc_request_record &request) const
{
    return request;
}

// Only records what to compile; the work happens in run(), which reads the linked module through
// `owner`, so the compiler must still exist at that time.
clcc_binary_result::clcc_binary_result(clcc_compiler *owner, llvm::StringRef kernel, llvm::StringRef text)
    : compiler(owner), label(text.str()), kernel_name(kernel.str())
{
}

clcc_binary_result::~clcc_binary_result() = default;

// Adds a binary that already exists instead of compiling one, and makes it the current one. The
// caller gives up `record.data` on every path, including when this throws, and must not free it
// afterwards.
bool clcc_binary_result::add_loaded_binary(llvm::StringRef name, const clcc_binary_record &record)
{
    std::unique_ptr<clcc_kernel_binary> binary;
    try {
        // If this throws, no object exists whose destructor would free the bytes, hence the
        // explicit `delete[]` in the handler. Once it succeeds, the local pointer owns them and
        // covers a failure of the insertion below as well.
        binary.reset(new clcc_kernel_binary(name, record));
    } catch (...) {
        delete[] reinterpret_cast<uint8_t *>((uintptr_t)record.data); /* taken over either way */
        throw;
    }
    binaries_.push_back(std::move(binary));
    // These point at the binary itself, not at its slot in the list, so they stay valid when the
    // list grows.
    latest_ = current_ = binaries_.back().get();
    return true;
}

// Answers from the current binary alone. Before run() or add_loaded_binary() has succeeded there
// is none, and the result is false with `out` left untouched.
bool clcc_binary_result::describe(uint64_t argument, const clcc_request_record &request,
                                  clcc_launch_record *out) const
{
    if (!current_)
        return false;
    out->binary = current_->bytes();
    out->request = current_->request_info(argument, request);
    return true;
}

bool clcc_binary_result::describe_for_request(uint64_t argument, const clcc_request_record &request,
                                              clcc_launch_record *out) const
{
    if (!current_)
        return false;
    const clcc_kernel_binary *chosen = current_;
    // Another binary is considered only when words 7, 8 and 9 of the request are all zero;
    // otherwise the current one is used. The search goes in insertion order and skips the current
    // binary: with A, B and C loaded and C current, an all-zero request gets A, while one with
    // word 8 set to 1 gets C. With a single binary the current one remains the choice.
    if (request.words[7] == 0 && request.words[8] == 0 && request.words[9] == 0) {
        for (const std::unique_ptr<clcc_kernel_binary> &binary : binaries_)
            if (binary.get() != current_ && binary->accepts(argument, request)) {
                chosen = binary.get();
                break;
            }
    }
    out->binary = chosen->bytes();
    out->request = chosen->request_info(argument, request);
    return true;
}

// Gathers the driver's flags, the GPU id and the kernel's own attributes into one set of options,
// used for both preparing the module and generating its code.
clcc_build_options clcc_build_options_for(const clcc_compiler &compiler, llvm::StringRef kernel)
{
    const clcc_driver &driver = *compiler.driver;
    clcc_build_options options;
    options.pointer_width = (uint32_t)driver.target.address_bits;
    options.gpu_id = compiler.gpu_id;
    options.opt_level = driver.opt_level;
    options.opt_disable = (driver.codegen_flags & CLCC_CODEGEN_OPT_DISABLE) != 0;
    options.initialize_register_values = (driver.tool_flags & CLCC_TOOL_INITIALIZE_REGISTER_VALUES) != 0;
    options.denormals_are_zero = (driver.codegen_flags & CLCC_CODEGEN_DENORMS_ARE_ZERO) != 0;
    options.verbose = (driver.tool_flags & CLCC_TOOL_VERBOSE) != 0;
    options.language_version = (uint32_t)driver.language_version;
    options.emit_flags = driver.emit_flags;
    // A borrowed pointer into the driver, so the options must not outlive the compiler's driver.
    options.log = &compiler.driver->build_log;
    options.kernel_name = kernel.str();
    // A kernel missing from the table, or one without a required work-group size, leaves the
    // work-group fields at their defaults.
    auto found = compiler.kernel_table.find(options.kernel_name);
    if (found != compiler.kernel_table.end() && found->second.has_reqd_work_group_size) {
        options.has_workgroup_size = true;
        memcpy(options.workgroup_size, found->second.reqd_work_group_size, sizeof(options.workgroup_size));
    }
    return options;
}

// Compiles one kernel of the linked program and makes the result the current binary. Returns 0 on
// success, 2 when the module or kernel is missing or preparation fails, and otherwise the code
// generator's status. On every failure the list and the current binary stay as they were.
uint32_t clcc_binary_result::run()
{
    if (!compiler->module)
        return 2;
    /* The linked program stays as it is for the other kernels. */
    std::unique_ptr<llvm::Module> clone = llvm::CloneModule(*compiler->module);
    // Looked up by name in the clone, because a function pointer taken from the linked module
    // would not belong to it.
    llvm::Function *kernel = clone->getFunction(kernel_name);
    if (!kernel || kernel->isDeclaration())
        return 2;
    const clcc_build_options options = clcc_build_options_for(*compiler, kernel_name);
    clcc_record_allocator records;
    clcc_kernel_module prepared;
    if (kestrin_prepare_kernel_module(options, *clone, *kernel, records, prepared) != 0)
        return 2;
    // From here on only `prepared.module` is used. `kernel` points into the clone and must not be
    // touched after this.
    clone.reset();
    // The stream writes straight into this vector without a buffer of its own, so the bytes can be
    // read below without a flush.
    llvm::SmallVector<char, 0> bytes;
    llvm::raw_svector_ostream out(bytes);
    const uint32_t status = kestrin_codegen_module(*prepared.module, out, options);
    if (status != 0)
        return status;
    // The binary takes its own copy, as the local buffer is gone when run() returns.
    std::unique_ptr<clcc_kernel_binary> binary =
        clcc_kernel_binary::create(kernel_name, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    /* The code generator leaves its counts only when asked for them. */
    if (prepared.module->getNamedMetadata("kestrin.static.alt.cycle.count")) {
        kestrin_read_kernel_statistics(*binary, *prepared.module);
        if (options.verbose && options.log) {
            std::string text;
            llvm::raw_string_ostream report(text);
            binary->print_statistics(report);
            clcc_log_stream_create(*options.log) << report.str();
        }
    }
    binaries_.push_back(std::move(binary));
    latest_ = current_ = binaries_.back().get();
    return 0;
}

// Gives null for any target that is not a GPU. The result holds no binary yet: the caller still
// has to call run() or add a loaded binary before describe() can succeed.
std::unique_ptr<clcc_binary_result> clcc_run_back_end(clcc_compiler *compiler, llvm::StringRef kernel_name,
                                                      llvm::StringRef label)
{
    if (compiler->driver->target.target_kind != CLCC_TARGET_KIND_GPU)
        return nullptr;
    return std::unique_ptr<clcc_binary_result>(new clcc_binary_result(compiler, kernel_name, label));
}

/* ---- fixed target data ---- */

namespace {

struct clccp_triple_layout {
    const char *triple;
    const char *layout;
};

// The 64-bit layout has no pointer entry because LLVM's default pointer is already 64 bits wide;
// the 32-bit layout has to state `p:32:32`. Both are little-endian and align 64-bit and 128-bit
// integers to their full size.
#define CLCCP_LAYOUT_64 "e-m:e-i64:64-i128:128-n8:16:32:64"
#define CLCCP_LAYOUT_32 "e-m:e-p:32:32-i64:64-i128:128-n8:16:32:64"
const clccp_triple_layout clccp_triple_layouts[] = {
    { "kestrin", CLCCP_LAYOUT_64 },
    { "kestrin---qcf2", CLCCP_LAYOUT_64 },
    { "kestrin32", CLCCP_LAYOUT_32 },
    { "kestrin32---qcf2", CLCCP_LAYOUT_32 },
};

} // namespace

// The triple must equal a row of the table exactly; there is no normalization or prefix match. An
// unknown triple gives an empty string.
llvm::StringRef kestrin_datalayout_for_triple(llvm::StringRef triple)
{
    for (const clccp_triple_layout &row : clccp_triple_layouts)
        if (triple == row.triple)
            return row.layout;
    return "";
}

bool kestrin_datalayout_matches(llvm::StringRef triple, const llvm::DataLayout &layout)
{
    const llvm::StringRef expected = kestrin_datalayout_for_triple(triple);
    // Without this test an unknown triple could pass: LLVM parses an empty string as its default
    // layout, which would equal that of a module that sets none.
    if (expected.empty())
        return false;
    // Parsed layouts are compared rather than their text, so a module that spells out a default,
    // such as `p:64:64` in the 64-bit layout, still matches.
    return llvm::DataLayout(expected) == layout;
}

const char *kestrin_gpu_code_name(uint32_t gpu_id)
{
    /* The compiler's revision table names every GPU the bridge knows. */
    return cmpbe_hw_revision_name(gpu_id);
}

// Only 64 selects the 64-bit triple; every other width, 0 included, gives the 32-bit one.
llvm::Triple kestrin_triple_for_pointer_width(uint32_t pointer_width)
{
    return llvm::Triple(pointer_width == 64 ? "kestrin" : "kestrin32");
}

void kestrin_add_library_info_pass(llvm::legacy::PassManager &manager, const clcc_build_options &options)
{
    // The pass manager takes ownership of the pass and deletes it.
    manager.add(new llvm::TargetLibraryInfoWrapperPass(kestrin_triple_for_pointer_width(options.pointer_width)));
}

// Disabling optimization wins over the requested level, and a level outside 0 to 3 falls back to
// 2. So level 3 with `opt_disable` gives 0, and level 7 or -1 without it gives 2. The result is
// cast directly to LLVM's CodeGenOpt::Level, whose values run from 0 to 3.
uint32_t kestrin_codegen_opt_level(const clcc_build_options &options)
{
    if (options.opt_disable)
        return 0;
    if (options.opt_level >= 0 && options.opt_level <= 3)
        return (uint32_t)options.opt_level;
    return 2;
}

// Any zero extent makes the volume zero; 4 by 4 by 2 gives 32. The product is taken modulo 2^64.
uint64_t size3_volume(uint64_t x, uint64_t y, uint64_t z)
{
    return x * y * z;
}

/* ---- code generation ---- */

namespace {

/* Collects the code generator's error diagnostics for the build log while
 * it runs; LLVM's default handler would end the process on the first. */
struct clccp_codegen_diagnostics final : llvm::DiagnosticHandler {
    // Both pointers refer to locals of kestrin_codegen_with_target(), so this handler must be
    // taken off the context before that function returns.
    std::string *text;
    bool *failed;

    clccp_codegen_diagnostics(std::string *text, bool *failed) : text(text), failed(failed) {}
    // Returning true tells LLVM the diagnostic is dealt with, which keeps it from printing or
    // exiting. Warnings and remarks are dropped; only errors are kept and mark the run as failed.
    bool handleDiagnostics(const llvm::DiagnosticInfo &info) override
    {
        if (info.getSeverity() != llvm::DS_Error)
            return true;
        *failed = true;
        llvm::raw_string_ostream out(*text);
        llvm::DiagnosticPrinterRawOStream printer(out);
        // Errors are joined on one line: two messages `a` and `b` become `a; b`.
        if (!text->empty())
            out << "; ";
        info.print(printer);
        return true;
    }
};

} // namespace

// The first listing has no number and later ones do: 0 gives `out-kestrin.s`, 1 gives
// `out-kestrin_1.s`.
std::string kestrin_listing_name(uint32_t count)
{
    return count == 0 ? std::string("out-kestrin.s") : "out-kestrin_" + std::to_string(count) + ".s";
}

namespace {

/* Builds writing listings at once each take a name of their own. */
std::atomic<uint32_t> clccp_listing_count{ 0 };

/* Opens the next assembly listing of this process; a file that cannot be
 * opened gives a warning and no listing (null). */
std::unique_ptr<llvm::raw_fd_ostream> clccp_open_listing(const clcc_build_options &options)
{
    // Relaxed order is enough, since only the uniqueness of the number matters and no other data
    // is published with it. A number is used up even if its file then cannot be opened. The name
    // is relative, so the file lands in the process's working directory.
    const std::string name = kestrin_listing_name(clccp_listing_count.fetch_add(1, std::memory_order_relaxed));
    std::error_code error;
    auto file = std::make_unique<llvm::raw_fd_ostream>(name, error);
    if (!error)
        return file;
    if (options.log)
        clcc_log_stream_create_warning(*options.log)
            << "no assembly listing: cannot open '" << name << "': " << error.message();
    return nullptr;
}

} // namespace

namespace {

/* The GPU target machine for the module's triple and the build's GPU,
 * features and level; null when the target or the machine cannot be made. */
std::unique_ptr<llvm::TargetMachine> clccp_create_target_machine(const llvm::Module &module,
                                                                 const clcc_build_options &options)
{
    // A GPU id of 0 means that none was chosen and selects the default GPU.
    const uint32_t gpu = options.gpu_id ? options.gpu_id : CLCC_DEFAULT_GPU_ID;
    std::string error;
    const KestrinTriple triple(module.getTargetTriple());
    const llvm::Target *target = kestrinLookupTarget(triple, error);
    if (!target || !error.empty())
        return nullptr;
    const char *features = options.initialize_register_values ? "+initialize-register-values" : "";
    return std::unique_ptr<llvm::TargetMachine>(target->createTargetMachine(
        triple.str(), kestrin_gpu_code_name(gpu), features, llvm::TargetOptions(), llvm::None, llvm::None,
        (llvm::CodeGenOpt::Level)kestrin_codegen_opt_level(options)));
}

} // namespace

// Runs LLVM's code generation on the module and writes the object to `out`. Returns 0 on success,
// 2 when the target machine or its passes cannot be set up, and 34 when the generator reported an
// error. It may change the module's function attributes.
uint32_t kestrin_codegen_with_target(llvm::Module &module, llvm::raw_pwrite_stream &out,
                                     const clcc_build_options &options, llvm::raw_ostream *given_listing)
{
    kestrinInitializeBackend();
    if (options.denormals_are_zero) {
        /* Binary32 denormals may be zeros: the code generator gives every
         * function's clauses the flush-to-zero mode. */
        for (llvm::Function &function : module)
            if (!function.isDeclaration())
                function.addFnAttr("denormal-fp-math-f32", "preserve-sign,preserve-sign");
    }
    std::unique_ptr<llvm::TargetMachine> machine = clccp_create_target_machine(module, options);
    /* The listing comes from the compile itself, as its code is emitted. */
    std::unique_ptr<llvm::raw_fd_ostream> listing;
    // A stream given by the caller takes precedence over the emit flag, so no listing file is
    // opened then.
    if (machine && given_listing) {
        kestrinSetAssemblyListing(*machine, given_listing);
    } else if (machine && (options.emit_flags & CLCC_EMIT_ASM)) {
        listing = clccp_open_listing(options);
        // The listing is null here if the file could not be opened; the compile goes on without
        // it.
        kestrinSetAssemblyListing(*machine, listing.get());
    }
    // Declared after the machine and the listing so that it is destroyed before them; its passes
    // refer to the machine.
    llvm::legacy::PassManager manager;
    kestrin_add_library_info_pass(manager, options);
    // addPassesToEmitFile() returns true when the target cannot emit this kind of file. The final
    // `true` turns off LLVM's own verifier passes; kestrin_codegen_module() has verified the
    // module before it comes here.
    if (!machine || machine->addPassesToEmitFile(manager, out, nullptr, llvm::CGFT_ObjectFile, true)) {
        /* Without code the kernel cannot run: said so, never a container. */
        if (options.log)
            clcc_log_stream_create(*options.log)
                << "kernel '" << options.kernel_name << "': the GPU code generator cannot be set up";
        return 2;
    }
    llvm::LLVMContext &context = module.getContext();
    // This moves the handler out of the context rather than just reading it, so it has to be put
    // back below or the context's owner would lose it.
    std::unique_ptr<llvm::DiagnosticHandler> previous = context.getDiagnosticHandler();
    std::string text;
    bool failed = false;
    context.setDiagnosticHandler(std::make_unique<clccp_codegen_diagnostics>(&text, &failed));
    manager.run(module);
    // Must happen before `text` and `failed` go out of scope, because the temporary handler writes
    // to both.
    context.setDiagnosticHandler(std::move(previous));
    // After a failure `out` may already hold part of an object. Callers must check the status
    // before using it, as run() does before it builds a binary.
    if (!failed)
        return 0;
    /* A kernel the code generator could not compile cannot run. */
    if (options.log)
        clcc_log_stream_create(*options.log) << text;
    return 34;
}

bool kestrin_validate_module(llvm::Module &module, const clcc_build_options &options)
{
    /* LLVM's verifier first: the GPU's validation reads calls and their
     * operands and assumes well-formed IR. */
    std::string text;
    llvm::raw_string_ostream errors(text);
    // verifyModule() returns true for a broken module, hence the negation.
    bool valid = !llvm::verifyModule(module, &errors);
    // Brings the stream's text into `text` before that string is passed on directly and read for
    // the log.
    errors.flush();
    if (valid) {
        /* The GPU's rules for its own intrinsics, asked of the subtarget the
         * kernel is compiled for. */
        std::unique_ptr<llvm::TargetMachine> machine = clccp_create_target_machine(module, options);
        valid = llvm::zunoValidateModuleIR(module, machine.get(), &text);
    }
    if (valid)
        return true;
    if (options.log)
        clcc_log_stream_create(*options.log) << "kernel '" << options.kernel_name
                                             << "' failed IR validation: " << text;
    return false;
}

// Checks the GPU, the layout, unresolved functions and the IR in that order, and generates code
// only when all pass. Each failure has its own status, and nothing is written to `out` before the
// checks are done.
uint32_t kestrin_codegen_module(llvm::Module &module, llvm::raw_pwrite_stream &out, const clcc_build_options &options)
{
    kestrinInitializeBackend();
    const std::string triple = module.getTargetTriple();
    const uint32_t gpu = options.gpu_id ? options.gpu_id : CLCC_DEFAULT_GPU_ID;
    // The lookup answers an unknown GPU with an entry whose id is 0. Testing it first means no
    // target machine is requested for a GPU the table does not have.
    if (clcc_target_info_for_id(gpu).id == 0)
        return CLCC_STATUS_UNKNOWN_GPU;
    if (!kestrin_datalayout_matches(triple, module.getDataLayout())) {
        /* A library writes nothing into the application's output: the
         * message goes to the build log. */
        if (options.log)
            clcc_log_stream_create(*options.log) << "Incorrect triple and/or datalayout! triple: " << triple
                                                 << ", datalayout " << module.getDataLayoutStr();
        return 34;
    }
    /* Nothing resolves a function the kernel's module only declares: the
     * GPU would call address zero. */
    for (const llvm::Function &function : module)
        if (function.isDeclaration() && !function.isIntrinsic() && !function.use_empty()) {
            // Only declarations that are actually used count. Intrinsics are exempt because the
            // code generator expands them itself, and an unused declaration needs no address.
            if (options.log)
                clcc_log_stream_create(*options.log) << "Symbol definition not found: " << function.getName();
            return CLCC_STATUS_INVALID_PROGRAM_EXECUTABLE;
        }
    if (!kestrin_validate_module(module, options))
        return 2;
    if (options.emit_flags & CLCC_EMIT_FINAL_OPTS) {
        /* Asked for by the developer option: the module as it is handed to
         * code generation, its records as text. */
        kestrinAttachVendorText(module);
        module.print(llvm::outs(), nullptr);
        llvm::outs().flush();
        // The text is attached for printing only and removed again before code generation sees the
        // module.
        kestrinDropVendorText(module);
    }
#if ZUNO_CLCC_HAS_INTERFACE_WRITER
    if (clcc_interface_only()) {
        if ((options.emit_flags & CLCC_EMIT_ASM) && options.log)
            clcc_log_stream_create_warning(*options.log) << "no assembly listing of kernel '" << options.kernel_name
                                                         << "': interface-only containers hold no GPU code";
        // The prepared module holds the kernel's entry under a suffixed name: for a kernel `blur`
        // this looks up `blur.entry`. A bare declaration is refused, as it has no body to
        // describe.
        llvm::Function *entry = module.getFunction(options.kernel_name + ".entry");
        if (!entry || entry->isDeclaration())
            return 2;
        return clcc_write_interface_container(module, *entry, options, out);
    }
#endif
    return kestrin_codegen_with_target(module, out, options);
}

#if ZUNO_CLCC_HAS_INTERFACE_WRITER
namespace {

/* -1: not set by a caller (the environment's or the build's default). */
std::atomic<int> clccp_interface_mode{ -1 };

bool clccp_default_interface_only()
{
    // A static local is initialized once, even with several threads, so the environment is read at
    // the first call and later changes to it have no effect. Only the exact strings `0` and `1`
    // count; an unset variable or a value such as `yes` leaves the build's default.
    static const bool chosen = [] {
        const char *value = getenv("ZUNO_CLCC_INTERFACE_ONLY");
        if (value && strcmp(value, "0") == 0)
            return false;
        if (value && strcmp(value, "1") == 0)
            return true;
        return ZUNO_CLCC_INTERFACE_ONLY != 0;
    }();
    return chosen;
}

} // namespace
#endif

void clcc_set_interface_only(int mode)
{
#if ZUNO_CLCC_HAS_INTERFACE_WRITER
    // Any mode other than 0 or 1 is stored as -1, which returns the choice to the default.
    clccp_interface_mode.store(mode == 0 || mode == 1 ? mode : -1, std::memory_order_relaxed);
#else
    (void)mode;
#endif
}

bool clcc_interface_only(void)
{
#if ZUNO_CLCC_HAS_INTERFACE_WRITER
    const int mode = clccp_interface_mode.load(std::memory_order_relaxed);
    // A mode set by a caller wins over the environment and the build default, which are consulted
    // only while the stored value is negative.
    return mode < 0 ? clccp_default_interface_only() : mode == 1;
#else
    return false;
#endif
}

namespace {

/* Whether a relocation names one of the fix-up kinds the assembler back
 * end patches (its stored number mapped to LLVM's kind in `kind`) and
 * every byte the patch reads and writes lies inside the code. */
bool clccp_relocation_fits(const llvm::MCAsmBackend &patcher, const clcc_relocation &entry, uint64_t code_size,
                           llvm::MCFixupKind &kind)
{
    if (!llvm::kestrinFixupKindFromStored(entry.kind, kind))
        return false;
    const unsigned k = unsigned(kind);
    // Generic LLVM kinds lie below FirstTargetFixupKind and skip this test; a target kind must
    // index one of the fix-ups the back end declares.
    if (k >= llvm::FirstTargetFixupKind && k - llvm::FirstTargetFixupKind >= patcher.getNumFixupKinds())
        return false;
    const unsigned bytes = llvm::kestrinFixupPatchBytes(k);
    // A kind that patches no bytes is refused. The sum is made in 64 bits so that a large offset
    // cannot wrap round to a small one. With 64 bytes of code, an 8-byte patch fits at offset 56
    // but not at 57.
    return bytes != 0 && (uint64_t)entry.offset + bytes <= code_size;
}

} // namespace

// Patches `code` in place for a load address of `base`. Returns 0 on success and 2 on failure. The
// target is set up before the list is looked at, so a key without a usable target fails even when
// there is nothing to patch.
uint32_t kestrin_apply_relocations(const clcc_target_key &key, const clcc_relocation *relocations, uint32_t count,
                                   uint64_t base, uint8_t *code, uint64_t code_size)
{
    kestrinInitializeBackend();
    const KestrinTriple triple(kestrin_triple_for_pointer_width(key.address_bits).str());
    std::string error;
    const llvm::Target *target = kestrinLookupTarget(triple, error);
    if (!target)
        return 2;
    std::unique_ptr<llvm::TargetMachine> machine(
        target->createTargetMachine(triple.str(), kestrin_gpu_code_name(key.gpu_id), "", llvm::TargetOptions(),
                                    llvm::None, llvm::None, llvm::CodeGenOpt::Default));
    if (!machine)
        return 2;
    if (!code || count == 0)
        return 0;
    llvm::MCContext context(machine->getTargetTriple(), machine->getMCAsmInfo(), machine->getMCRegisterInfo(),
                            machine->getMCSubtargetInfo());
    llvm::MCTargetOptions mc_options;
    std::unique_ptr<llvm::MCAsmBackend> backend(
        target->createMCAsmBackend(*machine->getMCSubtargetInfo(), *machine->getMCRegisterInfo(), mc_options));
    /* A target without an assembler back end cannot patch code. */
    if (!backend)
        return 2;
    // Taken before `backend` is moved into the assembler below. The object itself does not move,
    // so the reference stays valid for as long as the assembler lives.
    llvm::MCAsmBackend &patcher = *backend;
    /* The list comes with a program binary, from outside: every entry must
     * name a fix-up kind of the target and lie wholly inside the code
     * before anything is patched. */
    if (!relocations || code_size > UINT32_MAX)
        return 2;
    llvm::MCFixupKind kind = llvm::FK_NONE;
    // The whole list is checked in a pass of its own, so a bad last entry leaves the code
    // unpatched instead of half relocated.
    for (uint32_t i = 0; i < count; ++i)
        if (!clccp_relocation_fits(patcher, relocations[i], code_size, kind))
            return 2;
    // Needed because applyFixup() takes an assembler; it gets no code emitter or object writer, as
    // nothing is encoded or written out here.
    llvm::MCAssembler assembler(context, std::move(backend), nullptr, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        const clcc_relocation &entry = relocations[i];
        // Mapped again because `kind` still holds the last entry's kind from the checking pass.
        // The result needs no test, since that pass refused any number without a mapping.
        llvm::kestrinFixupKindFromStored(entry.kind, kind);
        const llvm::MCFixup fixup = llvm::MCFixup::create(entry.offset, llvm::MCConstantExpr::create(base, context),
                                                          kind);
        // The addend goes in before the shift so that a carry out of the low half reaches the high
        // half: base 0xFFFFFFF0 plus addend 0x20 is 0x100000010, so a high-half entry patches in
        // 1. Shifting the base first would give 0.
        uint64_t value = base + entry.addend;
        if (entry.high_half)
            value >>= 32;
        // The `true` marks the value as already resolved, so it is patched in as it stands.
        // Narrowing the code size loses nothing, because sizes above UINT32_MAX were refused
        // earlier.
        patcher.applyFixup(assembler, fixup, llvm::MCValue::get((int64_t)base),
                           llvm::MutableArrayRef<char>(reinterpret_cast<char *>(code), (uint32_t)code_size), value,
                           true, machine->getMCSubtargetInfo());
    }
    // Errors the back end reports to the context while patching surface only here. By then the
    // code may be partly changed, so a caller that gets 2 must not run it.
    return context.hadError() ? 2 : 0;
}
