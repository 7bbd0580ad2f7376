/* The interface-only code generator of builds with the simulated device:
 * until the GPU back end compiles kernels, a kernel's container describes
 * its interface (name, required work-group size, one symbol per argument,
 * constant sampler, run-time value and program-scope value, with its type
 * tree, initial data and location) around a code block without machine
 * code, so that kernels, arguments and enqueues can be built and checked
 * end to end; the simulator counts the jobs of such code as unmodelled. */
#include <stdlib.h>
#include <string.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include <llvm/IR/DataLayout.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Allocator.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "opencl/compiler/zuno_clcc_log.h"

namespace {

/* Bytes of the code block that stands in for machine code. */
const uint32_t clccp_placeholder_code_bytes = 16;

void *clccp_arena_allocate(void *arena, size_t size)
{
    return static_cast<llvm::BumpPtrAllocator *>(arena)->Allocate(size ? size : 1, 8);
}

void *clccp_stream_malloc(void *, size_t size)
{
    return malloc(size);
}

void clccp_stream_free(void *, void *pointer)
{
    free(pointer);
}

/* One symbol table of the kernel's container. */
struct clccp_symbols {
    std::vector<cmpbe_chunk_SYMB> symbols;
    void to(llvm::BumpPtrAllocator &arena, cmpbe_chunk_SSYM &table) const
    {
        table.count = (uint32_t)symbols.size();
        if (symbols.empty())
            return;
        table.symb = static_cast<cmpbe_chunk_SYMB *>(
            clccp_arena_allocate(&arena, symbols.size() * sizeof(cmpbe_chunk_SYMB)));
        memcpy(table.symb, symbols.data(), symbols.size() * sizeof(cmpbe_chunk_SYMB));
    }
};

/* The functions the kernel may run: itself and every function it calls,
 * directly, through any depth. */
std::set<const llvm::Function *> clccp_reachable(const llvm::Function &kernel)
{
    std::set<const llvm::Function *> seen = { &kernel };
    std::vector<const llvm::Function *> work = { &kernel };
    while (!work.empty()) {
        const llvm::Function *f = work.back();
        work.pop_back();
        for (const llvm::BasicBlock &block : *f)
            for (const llvm::Instruction &instruction : block)
                if (const auto *call = llvm::dyn_cast<llvm::CallBase>(&instruction))
                    if (const llvm::Function *callee = call->getCalledFunction())
                        if (!callee->isDeclaration() && seen.insert(callee).second)
                            work.push_back(callee);
    }
    return seen;
}

/* Whether a value is used, through constant expressions, by an instruction
 * of one of the functions. */
bool clccp_used_in(const llvm::Value &value, const std::set<const llvm::Function *> &functions)
{
    for (const llvm::User *user : value.users()) {
        if (const auto *instruction = llvm::dyn_cast<llvm::Instruction>(user)) {
            if (functions.count(instruction->getFunction()))
                return true;
        } else if (llvm::isa<llvm::Constant>(user) && !llvm::isa<llvm::GlobalValue>(user)) {
            if (clccp_used_in(*user, functions))
                return true;
        }
    }
    return false;
}

/* The work-group's static local memory of a kernel: its address-space-3
 * variables and those of the functions it calls, each at its alignment.
 * Saturates at UINT32_MAX, which the runtime refuses. */
uint32_t clccp_static_local_size(const llvm::Function &kernel, const llvm::DataLayout &layout)
{
    const std::set<const llvm::Function *> reachable = clccp_reachable(kernel);
    uint64_t total = 0;
    for (const llvm::GlobalVariable &variable : kernel.getParent()->globals()) {
        if (variable.getAddressSpace() != 3 || !clccp_used_in(variable, reachable))
            continue;
        const uint64_t align = layout.getPreferredAlign(&variable).value();
        total = (total + align - 1) / align * align + layout.getTypeAllocSize(variable.getValueType());
        if (total > UINT32_MAX)
            return UINT32_MAX;
    }
    return (uint32_t)total;
}

/* The alignment of a value of the type tree in uniform storage: its
 * natural alignment (a vector's or scalar's whole size, a pointer's size,
 * a struct's most aligned member). */
uint32_t clccp_tree_alignment(const cmpbe_chunk_TYPE &type)
{
    if (type.tpge)
        return type.tpge->stride ? type.tpge->stride : 1;
    if (type.tppo)
        return type.tppo->scalar_size == 3 ? 8 : 4;
    if (type.tpar)
        return clccp_tree_alignment(type.tpar->element_type);
    if (type.tpst) {
        uint32_t align = 1;
        for (uint32_t i = 0; i < type.tpst->nof_members; ++i) {
            const uint32_t member = clccp_tree_alignment(type.tpst->tpse[i].type);
            align = member > align ? member : align;
        }
        return align;
    }
    return 4;
}

/* The argument number of a "kernel_param_<n>" symbol; -1 for others. */
int64_t clccp_param_number(const cmpbe_chunk_STRI &name)
{
    llvm::StringRef text(reinterpret_cast<const char *>(name.data), name.size);
    uint32_t n = 0;
    if (!text.consume_front("kernel_param_") || text.getAsInteger(10, n))
        return -1;
    return n;
}

} // namespace

uint32_t clcc_write_interface_container(llvm::Module &kernel_module, llvm::Function &entry,
                                        const clcc_build_options &options, llvm::raw_pwrite_stream &out)
{
    llvm::BumpPtrAllocator arena;
    const llvm::DataLayout &layout = kernel_module.getDataLayout();
    const cmpbe_chunk_QCF2 *record = kestrinModuleRecord(kernel_module);
    if (!record || !record->ccom)
        return 2;

    /* The prepared module's root and compute records, with the tables
     * filled here. */
    cmpbe_chunk_QCF2 root = *record;
    root.version = 28;
    cmpbe_chunk_CCOM *ccom = static_cast<cmpbe_chunk_CCOM *>(clccp_arena_allocate(&arena, sizeof(cmpbe_chunk_CCOM)));
    *ccom = *record->ccom;
    root.ccom = ccom;

    /* The argument symbols in argument order; the constant samplers and
     * the values read through symbols (run-time values, program-scope
     * data) in the module's order. */
    std::vector<const cmpbe_chunk_SYMB *> arguments, constant_samplers, values;
    if (const llvm::NamedMDNode *list = kernel_module.getNamedMetadata("symbols"))
        for (const llvm::MDNode *tuple : list->operands()) {
            const auto *symbol = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(tuple));
            if (!symbol || !symbol->symd)
                return 2;
            const int64_t n = clccp_param_number(symbol->name);
            if (n >= 0) {
                if ((uint64_t)n >= arguments.size())
                    arguments.resize((size_t)n + 1, nullptr);
                arguments[(size_t)n] = symbol;
            } else if (symbol->symd->addressspace == 107) {
                constant_samplers.push_back(symbol);
            } else if (symbol->symd->addressspace == 106) {
                return 2; /* images are arguments only */
            } else {
                values.push_back(symbol);
            }
        }

    /* Value and pointer arguments, then the other values, share one
     * uniform buffer at their natural alignment; images are numbered in
     * argument order, samplers after the constant samplers, which take the
     * first sampler slots and are found by them. */
    clccp_symbols uniforms, images, samplers;
    uint64_t uniform_bytes = 0;
    uint16_t argument_samplers = 0;
    auto place = [&](const cmpbe_chunk_SYMB &prepared, bool argument) -> bool {
        cmpbe_chunk_SYMB symbol = prepared;
        /* The stand-in code reads nothing, but every symbol counts as used
         * so that the driver writes each one for the GPU. */
        symbol.flags = static_cast<decltype(symbol.flags)>(0x4);
        auto *details = static_cast<cmpbe_chunk_SYMD *>(clccp_arena_allocate(&arena, sizeof(cmpbe_chunk_SYMD)));
        *details = *prepared.symd;
        details->alignment = clccp_tree_alignment(symbol.type);
        symbol.symd = details;
        if (details->addressspace == 106) {
            symbol.address = (uint32_t)images.symbols.size();
            symbol.binding = symbol.location = (uint16_t)images.symbols.size();
            images.symbols.push_back(symbol);
        } else if (details->addressspace == 107 && argument) {
            symbol.address = (uint32_t)samplers.symbols.size();
            symbol.binding = symbol.location = argument_samplers++;
            samplers.symbols.push_back(symbol);
        } else if (details->addressspace == 107) {
            symbol.address = (uint32_t)samplers.symbols.size();
            symbol.binding = symbol.location = (uint16_t)samplers.symbols.size();
            samplers.symbols.push_back(symbol);
        } else {
            uniform_bytes = (uniform_bytes + details->alignment - 1) / details->alignment * details->alignment;
            if (uniform_bytes > 0xFFFF) {
                if (options.log)
                    clcc_log_stream_create(*options.log)
                        << "kernel '" << options.kernel_name << "': arguments too large for the GPU";
                return false;
            }
            /* The address the runtime places the value by: bank 0, the
             * byte offset in its low half. */
            symbol.binding = 0;
            symbol.location = (uint16_t)uniform_bytes;
            symbol.address = (uint32_t)uniform_bytes;
            uniform_bytes += details->size;
            uniforms.symbols.push_back(symbol);
        }
        return true;
    };
    for (const cmpbe_chunk_SYMB *symbol : constant_samplers)
        if (!place(*symbol, false))
            return 2;
    for (const cmpbe_chunk_SYMB *symbol : arguments)
        if (!symbol || !place(*symbol, true))
            return 2;
    for (const cmpbe_chunk_SYMB *symbol : values)
        if (!place(*symbol, false))
            return 2;
    uniforms.to(arena, ccom->cmmn.suni);
    images.to(arena, ccom->cmmn.simg);
    samplers.to(arena, ccom->cmmn.ssmp);
    /* Uniforms have their buffer even when none has a byte to place. */
    if (!uniforms.symbols.empty()) {
        ccom->cmmn.ubuf.count = 1;
        ccom->cmmn.ubuf.sizes = static_cast<uint32_t *>(clccp_arena_allocate(&arena, sizeof(uint32_t)));
        ccom->cmmn.ubuf.sizes[0] = (uint32_t)uniform_bytes;
    }

    ccom->kern.workgroup_local_size = clccp_static_local_size(entry, layout);

    /* No registers or private memory; the code block holds zeros, which
     * the simulator recognises as no program it models. */
    auto *binary = static_cast<cmpbe_chunk_EBIN *>(clccp_arena_allocate(&arena, sizeof(cmpbe_chunk_EBIN)));
    memset(binary, 0, sizeof(*binary));
    binary->aux_idx = 0xFFFFFFFF;
    binary->objc.size = clccp_placeholder_code_bytes;
    binary->objc.data = static_cast<uint8_t *>(clccp_arena_allocate(&arena, clccp_placeholder_code_bytes));
    memset(binary->objc.data, 0, clccp_placeholder_code_bytes);
    ccom->cmmn.nof_ebin = 1;
    ccom->cmmn.ebin = binary;

    cmpbe_chunk_stream stream;
    if (cmpbe_chunk_stream_init(&stream, clccp_stream_malloc, clccp_stream_free, nullptr) != 0)
        throw std::bad_alloc();
    const int status = cmpbe_chunk_write_QCF2(&stream, &root);
    if (status == 0)
        out.write(reinterpret_cast<const char *>(stream.data), stream.available);
    cmpbe_chunk_stream_destroy(&stream);
    if (status == CMPBE_CHUNK_OUT_OF_MEMORY)
        throw std::bad_alloc();
    return status == 0 ? 0 : 2;
}
