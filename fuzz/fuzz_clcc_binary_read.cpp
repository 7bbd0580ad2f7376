/* libFuzzer target: the program-binary container reader, as
 * clCreateProgramWithBinary hands it bytes. Every input is used twice:
 *
 * - as a container of its own: one that opens is walked through every
 *   lookup (programs, kernel names, entries, chains of every module kind,
 *   shader copies, the library) and its modules are parsed. A module only
 *   reaches LLVM's bitcode reader when its chunk matches its digest, so
 *   the mutations that reach the reader are whole, sealed modules;
 * - as damage to the module chunk of a valid saved program: records of a
 *   16-bit offset into the chunk's payload and a byte xored in there. Any
 *   change must make the container refuse to open (the digest), and the
 *   unchanged container must open and give its module back.
 *
 * - as bitcode for the structural check alone (LLVM's reader is never
 *   given bytes that were not sealed under the key).
 *
 * The digests are HMACs under the key below, which the seeds were saved
 * with; the fuzzer cannot learn a digest from the comparison.
 *
 * Checks: nothing is read outside the bytes (the sanitizers), chain lookups
 * land on chunks of the container, a copied shader fits inside the bytes,
 * and damage never gets past the digest. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <llvm/ADT/SmallString.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc_binary.h"

namespace {

/* Modules are parsed into a context of their own per input: one shared
 * context would keep every parsed module's types and constants for the
 * whole run and grow without bound. */
void walk(const uint8_t *data, size_t size)
{
    llvm::LLVMContext llvm;
    std::unique_ptr<clcc_binary> container = clcc_binary_open(data, size, llvm);
    if (!container)
        return;
    for (uint32_t bits : { 32u, 64u }) {
        clcc_binary_program *program = clcc_binary_find_program(container.get(), 2, bits, "*");
        if (program) {
            for (const std::string &name : clcc_binary_kernel_names(program)) {
                clcc_binary_kernel_attributes(program, name);
                const uint32_t variants = clcc_binary_count_variants(program, name);
                for (uint32_t i = 0; i <= variants; ++i) {
                    clcc_binary_kernel *kernel = clcc_binary_find_kernel(program, name, i);
                    if ((kernel == nullptr) != (i == variants))
                        abort();
                    if (!kernel)
                        continue;
                    clcc_binary_variant_suffix(kernel);
                    for (uint32_t kind : { 0u, 2u, 3u, 4u }) {
                        const int64_t found = clcc_binary_chain_lookup(kernel, kind);
                        if (found < -1 || found >= (int64_t)container->chunks.size())
                            abort();
                        if (kind != 0)
                            clcc_binary_kernel_module(kernel, kind);
                    }
                    clcc_shader_copy copy = {};
                    if (clcc_binary_copy_shader(kernel, &copy) == 0) {
                        if (copy.length > size)
                            abort();
                        copy.release(copy.owner);
                    }
                }
            }
        }
        if (clcc_binary_library *library = clcc_binary_find_library(container.get(), 2, bits)) {
            if (library->container != container.get())
                abort();
            clcc_binary_library_module(library);
        }
    }
}

/* A saved program whose one kernel entry carries the program module, and
 * where that module's payload lies in it. */
struct saved_program {
    std::vector<uint8_t> bytes;
    size_t module_at = 0, module_size = 0;
};

const saved_program &valid_program()
{
    static saved_program *saved = [] {
        saved_program *out = new saved_program;
        llvm::LLVMContext llvm;
        llvm::SMDiagnostic error;
        std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(
            "define void @k(i32* %p) {\n  store i32 1, i32* %p\n  ret void\n}\n", error, llvm);
        if (!module)
            abort();
        std::unique_ptr<clcc_binary> container = clcc_binary_create(nullptr, 0);
        clcc_binary_program *program = clcc_binary_get_program(container.get(), 2, 64, "-cl-std=CL2.0");
        clcc_binary_add_kernel(program, "k", "", nullptr, module.get(), nullptr, nullptr, 0, "");
        llvm::SmallString<0> text;
        llvm::raw_svector_ostream stream(text);
        clcc_binary_write(container.get(), stream);
        out->bytes.assign(text.begin(), text.end());
        for (size_t at = 0; at + 8 <= out->bytes.size();) {
            uint32_t chunk_size;
            memcpy(&chunk_size, &out->bytes[at + 4], 4); /* little-endian hosts */
            if (memcmp(&out->bytes[at], "LLVM", 4) == 0) {
                out->module_at = at + 8;
                out->module_size = chunk_size;
            }
            at += 8 + chunk_size;
        }
        if (out->module_size == 0)
            abort();
        return out;
    }();
    return *saved;
}

void damage_module(const uint8_t *data, size_t size)
{
    const saved_program &good = valid_program();
    std::vector<uint8_t> bytes = good.bytes;
    for (size_t at = 0; at + 3 <= size; at += 3) {
        const size_t offset = ((size_t)data[at] | (size_t)data[at + 1] << 8) % good.module_size;
        bytes[good.module_at + offset] ^= data[at + 2];
    }
    const bool damaged = bytes != good.bytes;
    llvm::LLVMContext llvm;
    std::unique_ptr<clcc_binary> container = clcc_binary_open(bytes.data(), bytes.size(), llvm);
    if (damaged != !container)
        abort();
    if (!container)
        return;
    clcc_binary_program *program = clcc_binary_find_program(container.get(), 2, 64, "*");
    clcc_binary_kernel *kernel = program ? clcc_binary_find_kernel(program, "k", 0) : nullptr;
    if (!kernel || !clcc_binary_kernel_module(kernel, CLCC_MODULE_PROGRAM))
        abort();
}

} // namespace

/* The seeds' key: the bytes 0 to 31. */
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    uint8_t key[CLCC_BINARY_KEY_SIZE];
    for (uint32_t i = 0; i < CLCC_BINARY_KEY_SIZE; ++i)
        key[i] = (uint8_t)i;
    clcc_binary_set_key(key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    walk(data, size);
    damage_module(data, size);
    clcc_bitcode_is_sound(data, size);
    return 0;
}
