/* libFuzzer target for the loader of compiled kernels, whose containers
 * come from applications through OpenCL program binaries. Any input must
 * end in status 0 or 3 (2 and 1 only without memory); a loaded kernel's
 * argument table, symbols and uniform locations must hold together: every
 * argument row has a known code, every symbol a name, the active symbols'
 * sizes add up to at most INT32_MAX, and the index the symbol lookup
 * reports is the sum of the sizes of the active symbols before it; every
 * binding slot of a used symbol lies in its table's binding array, every
 * uniform leaf's ranges lie in the range array and cover only the leaf's
 * bytes, and every kernel parameter has its node.
 *
 * Fix-ups run for the uniforms "value" and "fixup", through an assembler
 * back end that writes LLVM's data kinds, so the sanitizers see any byte a
 * fix-up would write past the code.
 *
 * The loader's CPU and GPU allocations come from the memory functions
 * defined here over malloc, one block per allocation, so the sanitizers
 * see any byte written past an arena block or the code copy. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/MC/MCFixupKindInfo.h>
#include <llvm/MC/MCObjectWriter.h>
#include <llvm/MC/TargetRegistry.h>

#include "common_context/zuno_cctx.h"
#include "compiler/backend/zuno_backend.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "gles/zuno_gles_binary.h"
#include "memory/zuno_cmem.h"

void *cmem_heap_alloc(cmem_heap *, size_t size)
{
    return malloc(size ? size : 1);
}

void cmem_heap_free(void *ptr)
{
    free(ptr);
}

int cmem_hmem_alloc(cmem_hmem_heap *, cmem_hmem_handle *handle, uint64_t size, uint32_t)
{
    void *block = malloc(size ? (size_t)size : 1);
    handle->record = block;
    handle->gpu_va = (uint64_t)(uintptr_t)block;
    return block ? 0 : 1;
}

void cmem_hmem_free(cmem_hmem_handle *handle)
{
    free(handle->record);
    handle->record = nullptr;
}

int cmem_hmem_map(cmem_hmem_handle *handle, cmem_mapping *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    mapping->cpu = handle->record;
    mapping->gpu_va = handle->gpu_va;
    return 0;
}

void cmem_mapping_unmap(cmem_mapping *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
}

void cmem_mapping_sync_to_gpu(cmem_mapping *) {}

namespace {

cctx_context *fuzz_context()
{
    static cctx_context *ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    return ctx;
}

/* Writes LLVM's data fix-ups little-endian, in place of the GPU target's
 * assembler back end. */
class fuzz_asm_backend final : public llvm::MCAsmBackend {
public:
    fuzz_asm_backend() : llvm::MCAsmBackend(llvm::support::little) {}
    std::unique_ptr<llvm::MCObjectTargetWriter> createObjectTargetWriter() const override { return nullptr; }
    unsigned getNumFixupKinds() const override { return 0; }
    void applyFixup(const llvm::MCAssembler &, const llvm::MCFixup &fixup, const llvm::MCValue &,
                    llvm::MutableArrayRef<char> data, uint64_t value, bool, const llvm::MCSubtargetInfo *) const override
    {
        const llvm::MCFixupKindInfo &info = getFixupKindInfo(fixup.getKind());
        for (unsigned i = 0; i < (info.TargetOffset + info.TargetSize + 7) / 8; ++i)
            data[fixup.getOffset() + i] = (char)(value >> (8 * (i % 8)));
    }
    bool fixupNeedsRelaxation(const llvm::MCFixup &, uint64_t, const llvm::MCRelaxableFragment *,
                              const llvm::MCAsmLayout &) const override
    {
        return false;
    }
    bool writeNopData(llvm::raw_ostream &, uint64_t, const llvm::MCSubtargetInfo *) const override { return true; }
};

cutils_dict *fuzz_externals()
{
    static cutils_dict *externals = [] {
        kestrinInitializeBackend();
        std::string error;
        if (const llvm::Target *target = kestrinLookupTarget(KestrinTriple("kestrin"), error))
            llvm::TargetRegistry::RegisterMCAsmBackend(
                const_cast<llvm::Target &>(*target),
                [](const llvm::Target &, const llvm::MCSubtargetInfo &, const llvm::MCRegisterInfo &,
                   const llvm::MCTargetOptions &) -> llvm::MCAsmBackend * { return new fuzz_asm_backend(); });
        static cutils_dict dict;
        cutils_dict_init(&dict, nullptr, nullptr, nullptr);
        static char value[] = "value", fixup[] = "fixup";
        static uint64_t values[2] = { 0x12345678u, 0x9ABCDEF012345678ull };
        cutils_dict_insert(&dict, value, &values[0], 0);
        cutils_dict_insert(&dict, fixup, &values[1], 0);
        return &dict;
    }();
    return externals;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gles_binary_shader *shader = nullptr;
    const uint32_t status = gles_binary_shader_load(fuzz_context(), &shader, data, fuzz_externals(), size);
    if (status != GLES_BINARY_OK) {
        if (status != GLES_BINARY_NO_KERNEL || shader)
            abort();
        return 0;
    }
    for (uint32_t i = 0; i < shader->arg_count; ++i)
        if (shader->args[i].code > GLES_BINARY_ARG_TYPED ||
            (shader->args[i].code == GLES_BINARY_ARG_TYPED && !shader->args[i].type))
            abort();
    /* 64-bit, as the sizes are the input's: the loader refuses tables whose
     * active sizes add up past INT32_MAX, so every index fits. */
    uint64_t before = 0;
    for (uint32_t i = 0; i < shader->symbols.count; ++i) {
        const gles_binary_symbol &symbol = shader->symbols.symbols[i];
        if (!symbol.name)
            abort();
        int32_t index = -2;
        const gles_binary_symbol *found = gles_binary_shader_find_symbol(&shader->symbols, symbol.name, &index);
        /* A name given twice finds its first symbol. */
        if (found == &symbol && index != (symbol.active ? (int64_t)before : -1))
            abort();
        const gles_binary_location *location = gles_binary_uniform_location(&symbol);
        for (uint32_t p = 0; p < location->sublocation_count; ++p)
            if (!location->sublocations)
                abort();
        if (symbol.active)
            before += symbol.size;
        if (before > (uint64_t)INT32_MAX)
            abort();
    }
    for (uint32_t t = 0; t < GLES_BINARY_TABLE_COUNT; ++t) {
        const gles_binary_node_table &table = shader->tables[t];
        uint64_t slots = 0;
        for (uint32_t i = 0; i < table.count; ++i) {
            const gles_binary_type_node &node = *table.nodes[i];
            if (!node.used)
                continue;
            if (node.slot != (int64_t)slots)
                abort();
            slots += node.leaf_count;
        }
        if (slots != shader->bindings[t].count)
            abort();
    }
    const gles_binary_binding_array &uniforms = shader->bindings[GLES_BINARY_TABLE_UNIFORMS];
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        const gles_binary_binding &entry = uniforms.entries[i];
        if (!entry.target)
            continue;
        const gles_binary_leaf *leaf = static_cast<const gles_binary_leaf *>(entry.target);
        if (leaf < shader->leaves || leaf >= shader->leaves + shader->leaf_count)
            abort();
        const gles_binary_range *ranges = gles_binary_binding_ranges(&entry);
        const uint32_t count = gles_binary_binding_range_count(&entry);
        if (count && (ranges < shader->ranges || ranges + count > shader->ranges + shader->range_count))
            abort();
        for (uint32_t r = 0; r < count; ++r)
            if (ranges[r].size > leaf->size)
                abort();
    }
    for (uint32_t i = 0; i < shader->kernel_arg_count; ++i)
        if (!shader->kernel_args[i].node || !shader->kernel_args[i].name)
            abort();
    gles_binary_shader_release(shader);
    return 0;
}
