/* libFuzzer target: the program-binary container reader over arbitrary
 * bytes, as clCreateProgramWithBinary hands them in. A container that opens
 * is walked through every lookup: programs, kernel names, entries, chains
 * of every module kind, shader copies and the library. Module bitcode is
 * not parsed here: LLVM 14's bitstream reader ends the process on some
 * malformed abbreviations (report_fatal_error), which is LLVM's and not
 * this reader's to fix. Checks: nothing is
 * read outside the bytes (the sanitizers), chain lookups land on chunks of
 * the container, and a copied shader fits inside the bytes. */
#include <stdint.h>
#include <stdlib.h>

#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/zuno_clcc_binary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static llvm::LLVMContext *llvm = new llvm::LLVMContext;
    std::unique_ptr<clcc_binary> container = clcc_binary_open(data, size, *llvm);
    if (!container)
        return 0;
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
        if (clcc_binary_library *library = clcc_binary_find_library(container.get(), 2, bits))
            if (library->container != container.get())
                abort();
    }
    return 0;
}
