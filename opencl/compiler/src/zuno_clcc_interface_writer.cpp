/* The interface-only code generator of builds with the simulated device:
 * until the GPU back end compiles kernels, a kernel's container describes
 * its interface (name, required work-group size, one symbol per argument
 * with its type tree and location) around a code block without machine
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

/* The container's core code of a GPU product. */
uint32_t clccp_core_of(uint32_t gpu_id)
{
    const uint32_t product = (gpu_id >> 16) & 0xFF;
    if (product >= 0x0C && product <= 0x13)
        return product - 1;
    return product == 0x15 ? 20 : 19;
}

cmpbe_chunk_STRI clccp_text(llvm::BumpPtrAllocator &arena, llvm::StringRef text)
{
    cmpbe_chunk_STRI stri = {};
    stri.size = (uint32_t)text.size();
    stri.data = static_cast<uint8_t *>(clccp_arena_allocate(&arena, text.size()));
    memcpy(stri.data, text.data(), text.size());
    return stri;
}

/* One symbol table of the kernel's arguments. */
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

} // namespace

uint32_t clcc_write_interface_container(llvm::Function &kernel, const clcc_build_options &options,
                                        llvm::raw_pwrite_stream &out)
{
    llvm::BumpPtrAllocator arena;
    const llvm::DataLayout &layout = kernel.getParent()->getDataLayout();
    const uint32_t gpu = options.gpu_id ? options.gpu_id : 0x130000u;

    cmpbe_chunk_QCF2 root = {};
    root.version = 28;
    root.vehw.core = clccp_core_of(gpu);
    root.vehw.major = (int32_t)((gpu >> 8) & 0xFF);
    root.vehw.minor = (int32_t)(gpu & 0xFF);
    cmpbe_chunk_CCOM *ccom = static_cast<cmpbe_chunk_CCOM *>(clccp_arena_allocate(&arena, sizeof(cmpbe_chunk_CCOM)));
    memset(ccom, 0, sizeof(*ccom));
    root.ccom = ccom;
    ccom->cmmn.vela.lang = 3;
    ccom->kern.name = clccp_text(arena, kernel.getName());
    if (options.has_workgroup_size) {
        auto *size = static_cast<cmpbe_chunk_KWGS *>(clccp_arena_allocate(&arena, sizeof(cmpbe_chunk_KWGS)));
        size->x = (uint32_t)options.workgroup_size[0];
        size->y = (uint32_t)options.workgroup_size[1];
        size->z = (uint32_t)options.workgroup_size[2];
        ccom->kern.workgroup_size = size;
    }

    /* Value and pointer arguments share one uniform buffer, in argument
     * order at their natural alignment; images and samplers are numbered
     * in argument order per class. */
    clccp_symbols uniforms, images, samplers;
    uint64_t uniform_bytes = 0;
    for (llvm::Argument &argument : kernel.args()) {
        llvm::Type *type = argument.getType();
        if (argument.hasByValAttr())
            type = argument.getParamByValType();
        const uint32_t kind = argument.hasByValAttr() ? 0 : clcc_opencl_type_kind(type);
        cmpbe_chunk_SYMB symbol = {};
        symbol.name = clccp_text(arena, "kernel_param_" + std::to_string(argument.getArgNo()));
        symbol.address = 0xFFFFFFFF;
        /* The stand-in code reads nothing, but every argument counts as
         * used so that the driver passes each one to the GPU. */
        symbol.flags = static_cast<decltype(symbol.flags)>(0x4);
        if (kestrin_describe_type(type, layout, &symbol.type, clccp_arena_allocate, &arena) != 0) {
            if (options.log) {
                std::string text;
                llvm::raw_string_ostream printed(text);
                type->print(printed);
                clcc_log_stream_create(*options.log) << "kernel '" << kernel.getName() << "': argument "
                                                     << argument.getArgNo() << " of type " << printed.str()
                                                     << " cannot be passed to the GPU";
            }
            return 2;
        }
        auto *details = static_cast<cmpbe_chunk_SYMD *>(clccp_arena_allocate(&arena, sizeof(cmpbe_chunk_SYMD)));
        memset(details, 0, sizeof(*details));
        details->size = (uint32_t)layout.getTypeAllocSize(type);
        details->alignment = (uint32_t)layout.getABITypeAlign(type).value();
        symbol.symd = details;
        clccp_symbols *table;
        if (kind >= 2 && kind <= 25) {
            details->addressspace = 106;
            table = &images;
        } else if (kind == 26) {
            details->addressspace = 107;
            table = &samplers;
        } else {
            details->addressspace = 100;
            table = &uniforms;
        }
        if (table == &uniforms) {
            uniform_bytes = (uniform_bytes + details->alignment - 1) / details->alignment * details->alignment;
            if (uniform_bytes > 0xFFFF) {
                if (options.log)
                    clcc_log_stream_create(*options.log)
                        << "kernel '" << kernel.getName() << "': arguments too large for the GPU";
                return 2;
            }
            symbol.binding = 0;
            symbol.location = (uint16_t)uniform_bytes;
            uniform_bytes += details->size;
        } else {
            symbol.binding = symbol.location = (uint16_t)table->symbols.size();
        }
        table->symbols.push_back(symbol);
    }
    uniforms.to(arena, ccom->cmmn.suni);
    images.to(arena, ccom->cmmn.simg);
    samplers.to(arena, ccom->cmmn.ssmp);
    if (uniform_bytes) {
        ccom->cmmn.ubuf.count = 1;
        ccom->cmmn.ubuf.sizes = static_cast<uint32_t *>(clccp_arena_allocate(&arena, sizeof(uint32_t)));
        ccom->cmmn.ubuf.sizes[0] = (uint32_t)uniform_bytes;
    }

    ccom->kern.workgroup_local_size = clccp_static_local_size(kernel, layout);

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
