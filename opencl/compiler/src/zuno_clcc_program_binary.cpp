/* Saving a compiler object's program as a program binary and filling a
 * compiler object from one (or from LLVM IR) as if it had been built. */
#include <string.h>

#include <llvm/ADT/SmallString.h>
#include <llvm/AsmParser/LLLexer.h>
#include <llvm/AsmParser/LLToken.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/IRReader/IRReader.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_binary.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_metadata.h"
#include "compiler/qcf2/zuno_qcf2.h"

/* Kept beside the compiler's use of it: it reads compiled kernel sets,
 * which the container's reader never needs. */
uint32_t clcc_binary_add_kernel_variants(clcc_binary_program *program, llvm::StringRef kernel_name,
                                         const llvm::Module *library_module, const llvm::Module *program_module,
                                         const llvm::Module *third_module, const clcc_binary_result &set)
{
    for (const std::unique_ptr<clcc_kernel_binary> &variant : set.kernel_binaries()) {
        /* A variant is named by the kernel's name and its suffix. */
        llvm::StringRef name = variant->name;
        llvm::StringRef suffix = name.startswith(kernel_name) ? name.substr(kernel_name.size()) : name;
        const clcc_binary_record &bytes = variant->bytes();
        if (!clcc_binary_add_kernel(program, kernel_name, suffix, library_module, program_module, third_module,
                                    reinterpret_cast<const uint8_t *>((uintptr_t)bytes.data), bytes.size,
                                    set.data()))
            return 3;
    }
    return 0;
}

uint32_t clcc_compiler::add_kernels_to_binary(clcc_binary *container, const std::vector<std::string> &names)
{
    const clcc_target &target = driver->target;
    clcc_binary_program *program = clcc_binary_get_program(container, (uint32_t)target.target_kind,
                                                           (uint32_t)target.address_bits, driver->recorded_options());
    const bool shaders = (driver->output_flags & CLCC_OUTPUT_COMPILED_SHADERS) != 0;
    const bool modules = (driver->output_flags & CLCC_OUTPUT_LLVM_MODULE) != 0;
    /* A program whose kernels are all compiled needs no module to be run
     * again; otherwise every entry carries it. */
    const llvm::Module *carried = (all_kernels_compiled() && shaders) || !modules ? nullptr : module.get();
    for (const std::string &name : names) {
        if (shaders && !compiled_kernels.empty()) {
            auto found = compiled_kernels.find(name);
            if (found != compiled_kernels.end()) {
                const uint32_t status =
                    clcc_binary_add_kernel_variants(program, name, nullptr, carried, nullptr, *found->second);
                if (status != 0)
                    return status;
                continue;
            }
        }
        if (modules && !clcc_binary_add_kernel(program, name, "", nullptr, carried, nullptr, nullptr, 0, ""))
            return CLCC_STATUS_OUT_OF_HOST_MEMORY;
    }
    return 0;
}

uint32_t clcc_compiler::get_binary(uint64_t *size, const uint8_t **bytes)
{
    std::unique_ptr<clcc_binary> container = clcc_binary_create(nullptr, 0);
    uint32_t status = 0;
    const clcc_target &target = driver->target;
    if (binary_kind == CLCC_BINARY_EXECUTABLE) {
        const std::vector<std::string> names(kernel_list.begin(), kernel_list.end());
        status = add_kernels_to_binary(container.get(), names);
    } else if (binary_kind == CLCC_BINARY_COMPILED_OBJECT || binary_kind == CLCC_BINARY_LIBRARY) {
        clcc_binary_add_library(container.get(), (uint32_t)target.target_kind, (uint32_t)target.address_bits,
                                driver->recorded_options(), module.get());
    }
    /* A binary missing some of its kernels must not pass for a whole one. */
    if (status != 0)
        return status;
    llvm::SmallString<0> text;
    llvm::raw_svector_ostream stream(text);
    clcc_binary_write(container.get(), stream);
    binary_buffer.assign(text.begin(), text.end());
    *size = binary_buffer.size();
    *bytes = binary_buffer.data();
    return 0;
}

uint32_t clcc_compiler::restore_binary(clcc_binary *container, const std::set<std::string> *names)
{
    const uint32_t kind = (uint32_t)driver->target.target_kind, bits = (uint32_t)driver->target.address_bits;
    clcc_binary_program *program = clcc_binary_find_program(container, kind, bits, "*");
    if (!program)
        return CLCC_STATUS_INVALID_BINARY;
    binary_kind = CLCC_BINARY_EXECUTABLE;
    kept_source = container->kept_source;
    const std::string program_name = program->name;
    const std::set<std::string> all = clcc_binary_kernel_names(program);
    for (const std::string &name : names ? *names : all) {
        const uint32_t variants = clcc_binary_count_variants(program, name);
        std::unique_ptr<clcc_binary_result> set =
            clcc_run_back_end(this, name, clcc_binary_kernel_attributes(program, name));
        if (!set)
            return CLCC_STATUS_INVALID_BINARY;
        for (uint32_t i = 0; i < variants; ++i) {
            clcc_binary_kernel *entry = clcc_binary_find_kernel(program, name, i);
            if (!entry)
                continue;
            const bool has_shader = clcc_binary_chain_lookup(entry, CLCC_MODULE_ANY_SHADER) >= 0;
            if (!has_shader) {
                llvm::Module *loaded = clcc_binary_kernel_module(entry, CLCC_MODULE_PROGRAM);
                if (!loaded)
                    continue;
                if (!module)
                    module = clcc_binary_take_module(container, loaded);
                else if (module.get() != loaded)
                    return CLCC_STATUS_INVALID_BINARY;
                continue;
            }
            clcc_shader_copy copy = {};
            const uint32_t status = clcc_binary_copy_shader(entry, &copy);
            if (status != 0)
                return status;
            const std::string suffix = clcc_binary_variant_suffix(entry);
            const clcc_binary_record record = { copy.length, (uint64_t)(uintptr_t)copy.bytes, 0, 0 };
            set->add_loaded_binary(name + suffix, record); /* takes the copy over */
        }
        if (set->kernel_binaries().empty())
            continue;
        if (!set->current())
            return CLCC_STATUS_INVALID_BINARY;
        compiled_kernels[name] = std::move(set);
    }
    uint32_t status = set_options(program_name.c_str(), CLCC_OPERATION_BUILD);
    if (status != 0)
        return status;
    if (module) {
        status = link_builtin_library_and_optimize(false);
        return status == CLCC_STATUS_LINK_FAILED || status == CLCC_STATUS_COMPILE_FAILED ? CLCC_STATUS_BUILD_FAILED
                                                                                          : status;
    }
    if (!kept_source.empty()) {
        status = run_compile(kept_source, {}, {});
        if (status == 0)
            status = link_builtin_library(false);
        if (status == 0)
            status = check_undefined_symbols();
        return status;
    }
    if (!compiled_kernels.empty()) {
        for (const auto &entry : compiled_kernels)
            add_kernel(entry.first, clcc_kernel_record{});
        return 0;
    }
    return CLCC_STATUS_INVALID_BINARY;
}

namespace {

void *clccp_arena_allocate(void *arena, size_t size)
{
    return static_cast<llvm::BumpPtrAllocator *>(arena)->Allocate(size ? size : 1, 8);
}

/* A container that does not parse is ignored here, so are its messages. */
void clccp_quiet_reader(cmpbe_chunk_stream *, int, const char *) {}

} // namespace

uint32_t clcc_compiler::read_global_init_size(clcc_binary *container)
{
    const uint32_t kind = (uint32_t)driver->target.target_kind, bits = (uint32_t)driver->target.address_bits;
    clcc_binary_program *program = clcc_binary_find_program(container, kind, bits, "*");
    if (!program)
        return 0;
    const std::set<std::string> names = clcc_binary_kernel_names(program);
    if (names.empty())
        return 0;
    clcc_binary_kernel *entry = clcc_binary_find_kernel(program, *names.begin(), 0);
    if (!entry || clcc_binary_chain_lookup(entry, CLCC_MODULE_ANY_SHADER) < 0)
        return 0;
    clcc_shader_copy copy = {};
    const uint32_t status = clcc_binary_copy_shader(entry, &copy);
    if (status != 0)
        return status;
    llvm::BumpPtrAllocator arena;
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, clccp_arena_allocate, nullptr, clccp_quiet_reader, copy.bytes,
                                 (size_t)copy.length);
    stream.user_data = &arena;
    cmpbe_chunk_QCF2 *root = nullptr;
    if (cmpbe_chunk_read_QCF2(&stream, &root) == 0 && root->ccom) {
        const cmpbe_chunk_SSYM &uniforms = root->ccom->cmmn.suni;
        for (uint32_t i = 0; i < uniforms.count; ++i) {
            const cmpbe_chunk_SYMB &symbol = uniforms.symb[i];
            if (llvm::StringRef((const char *)symbol.name.data, symbol.name.size) == "__bifl_psv_const_init" &&
                symbol.sini && symbol.sini->count)
                global_init_bytes = (uint64_t)symbol.sini->values[0] * 4;
        }
    }
    if (copy.release)
        copy.release(copy.owner);
    return 0;
}

namespace {

/* LLVM's IR parser ends the process on a data layout string it cannot
 * read: each "target datalayout" of the text is read here first, with
 * LLVM's own lexer so that it sees the strings the parser will. */
bool clccp_layouts_readable(const std::string &text, llvm::LLVMContext &llvm)
{
    llvm::SourceMgr sources;
    llvm::SMDiagnostic error;
    llvm::LLLexer lexer(llvm::StringRef(text.c_str(), text.size()), sources, error, llvm);
    llvm::lltok::Kind token = lexer.Lex();
    while (token != llvm::lltok::Eof && token != llvm::lltok::Error) {
        if (token != llvm::lltok::kw_target) {
            token = lexer.Lex();
            continue;
        }
        /* A token that breaks the pattern is looked at again from the top. */
        if ((token = lexer.Lex()) != llvm::lltok::kw_datalayout || (token = lexer.Lex()) != llvm::lltok::equal ||
            (token = lexer.Lex()) != llvm::lltok::StringConstant)
            continue;
        llvm::Expected<llvm::DataLayout> layout = llvm::DataLayout::parse(lexer.getStrVal());
        if (!layout) {
            llvm::consumeError(layout.takeError());
            return false;
        }
        token = lexer.Lex();
    }
    return true;
}

/* LLVM IR text given as a program binary, copied so that the parser finds
 * its terminator inside our own buffer. Only a module LLVM's verifier
 * accepts goes on: the optimiser assumes well-formed IR. The compiler's
 * own modules mark every function always-inline, which LLVM refuses beside
 * the optnone of an unoptimised compile; such a function is inlined either
 * way, so that one mark is dropped before the check. */
std::unique_ptr<llvm::Module> clccp_parse_ir(const uint8_t *bytes, uint64_t length, llvm::LLVMContext &llvm)
{
    const char *start = reinterpret_cast<const char *>(bytes);
    llvm::SMDiagnostic error;
    clcc_quiet_diagnostics quiet(llvm);
    const std::string text(start, (size_t)length);
    if (!clccp_layouts_readable(text, llvm))
        return nullptr;
    std::unique_ptr<llvm::Module> module = llvm::parseIR(llvm::MemoryBufferRef(text, "<binary>"), error, llvm);
    if (!module)
        return nullptr;
    for (llvm::Function &function : *module)
        if (function.hasFnAttribute(llvm::Attribute::AlwaysInline))
            function.removeFnAttr(llvm::Attribute::OptimizeNone);
    if (llvm::verifyModule(*module))
        return nullptr;
    return module;
}

std::string clccp_ir_options(const llvm::Module &module)
{
    const llvm::NamedMDNode *node = module.getNamedMetadata("opencl.build_options");
    if (!node || node->getNumOperands() == 0 || node->getOperand(0)->getNumOperands() == 0)
        return "";
    const auto *text = llvm::dyn_cast<llvm::MDString>(node->getOperand(0)->getOperand(0));
    return text ? text->getString().str() : "";
}

} // namespace

uint32_t clcc_compiler::load_binary(const uint8_t *bytes, uint64_t length, uint32_t *kind)
{
    auto give_kind = [&](uint32_t status) {
        if (kind)
            *kind = binary_kind;
        return status;
    };
    llvm::LLVMContext &llvm = clcc_context_llvm(context);
    if (std::unique_ptr<clcc_binary> container = clcc_binary_open(bytes, length, llvm)) {
        uint32_t status = restore_binary(container.get(), nullptr);
        if (status == CLCC_STATUS_INVALID_BINARY) {
            clcc_binary_library *library = clcc_binary_find_library(
                container.get(), (uint32_t)driver->target.target_kind, (uint32_t)driver->target.address_bits);
            if (!library)
                return CLCC_STATUS_INVALID_BINARY;
            status = set_options(library->options.c_str(), CLCC_OPERATION_BUILD);
            if (status != 0)
                return status;
            binary_kind = driver->link_flags & CLCC_LINK_CREATE_LIBRARY ? CLCC_BINARY_LIBRARY
                                                                        : CLCC_BINARY_COMPILED_OBJECT;
            llvm::Module *loaded = clcc_binary_library_module(library);
            if (!loaded)
                return CLCC_STATUS_INVALID_BINARY;
            module = clcc_binary_take_module(container.get(), loaded);
            status = 0;
        }
        if (status == 0)
            status = read_global_init_size(container.get());
        return give_kind(status);
    }
    /* A damaged container is refused as it is: read as IR it would only
     * reach LLVM's parsers with bytes meant for the checks above. */
    if (!bytes || length == 0 || clcc_binary_has_magic(bytes, length))
        return give_kind(CLCC_STATUS_INVALID_BINARY);
    /* Bare bitcode (raw or wrapped) carries no digest, and LLVM's bitcode
     * reader may end the process on damaged bytes: only a container's
     * digested modules reach it. */
    if (llvm::isBitcode(bytes, bytes + length))
        return give_kind(CLCC_STATUS_INVALID_BINARY);
    std::unique_ptr<llvm::Module> parsed = clccp_parse_ir(bytes, length, llvm);
    if (!parsed || !kestrin_datalayout_matches(parsed->getTargetTriple(), parsed->getDataLayout()))
        return give_kind(CLCC_STATUS_INVALID_BINARY);
    const std::string options = clccp_ir_options(*parsed);
    clcc_upgrade_kernel_md(*parsed);
    uint32_t status = set_options(options.c_str(), CLCC_OPERATION_BUILD);
    if (status == 0) {
        module = std::move(parsed);
        status = link_builtin_library_and_optimize(true);
        mark_always_inline();
        if (status == CLCC_STATUS_LINK_FAILED || status == CLCC_STATUS_COMPILE_FAILED)
            status = CLCC_STATUS_BUILD_FAILED;
    }
    binary_kind = CLCC_BINARY_EXECUTABLE;
    return give_kind(status == 0 || status == CLCC_STATUS_OUT_OF_HOST_MEMORY ? status : CLCC_STATUS_INVALID_BINARY);
}
