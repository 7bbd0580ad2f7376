/* The registry of builtin libraries and the per-context read of a library
 * module. Only the 64-bit GPU target (key 1) has a library; a 32-bit GPU
 * target asks for key 2 and the lookup throws as a map's checked lookup
 * does, which the compiler operations report as an internal error.
 *
 * The registry is a fixed table rather than a map built at load: nothing
 * adds to it, and it then needs no constructor or exit-time destructor. */
#include "opencl/compiler/zuno_clcc_bifl.h"

#include <mutex>
#include <stdexcept>

#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/MemoryBuffer.h>

#include "opencl/compiler/zuno_clcc_driver.h"

namespace {

struct biflp_registry_row {
    int32_t key;
    bifl_library_entry entry;
};

/* Filled on first use from the embedded data; tests swap entries. */
biflp_registry_row biflp_registry[] = {
    { 1, { 1, nullptr, 0 } },
};
std::once_flag biflp_registry_once;

bifl_library_entry &biflp_registry_at(int32_t key)
{
    /* Compiler contexts of different OpenCL contexts run in parallel. */
    std::call_once(biflp_registry_once, [] { biflp_registry[0].entry = bifl_embedded_library(); });
    for (biflp_registry_row &row : biflp_registry)
        if (row.key == key)
            return row.entry;
    throw std::out_of_range("map::at");
}

} // namespace

bifl_library_entry bifl_swap_library_entry(int32_t key, const bifl_library_entry &entry)
{
    bifl_library_entry &slot = biflp_registry_at(key);
    const bifl_library_entry old = slot;
    slot = entry;
    return old;
}

llvm::Module *bifl_get_library_buffer(bifl_module_cache &cache, int32_t key)
{
    const bifl_library_entry &entry = biflp_registry_at(key);
    std::unique_ptr<llvm::Module> &slot = cache.slots[entry.cache_slot];
    if (slot)
        return slot.get();
    /* The lazy reader keeps pointing into the bytes, which never move. */
    const llvm::MemoryBufferRef buffer(
        llvm::StringRef(reinterpret_cast<const char *>(entry.data), static_cast<size_t>(entry.size)), "");
    llvm::Expected<std::unique_ptr<llvm::Module>> module = llvm::getLazyBitcodeModule(buffer, *cache.context);
    if (!module) {
        llvm::consumeError(module.takeError());
        return nullptr;
    }
    slot = std::move(*module);
    return slot.get();
}

llvm::Module *clcc_get_builtin_library(clcc_context *context, int32_t target_kind, int32_t address_bits)
{
    return bifl_get_library_buffer(clcc_context_library_cache(context),
                                   static_cast<int32_t>(clcc_builtin_library_key(target_kind, address_bits)));
}
