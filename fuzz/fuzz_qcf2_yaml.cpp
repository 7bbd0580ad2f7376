/* The container's YAML reader on any text: it either refuses the text with
 * a message or gives a tree that the container writer accepts or refuses
 * cleanly, and whose YAML reads back to the same text. */
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"

namespace {

void *chunk_alloc(uint32_t size) { return malloc(size); }
void chunk_free(void *p) { free(p); }
void *stream_alloc(void *, size_t size) { return malloc(size); }
void stream_free(void *, void *p) { free(p); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    mempool_allocator allocator;
    mempool pool;
    mempool_allocator_init(&allocator, chunk_alloc, chunk_free);
    if (!mempool_init(&pool, 0, &allocator))
        return 0;
    std::string error;
    const llvm::StringRef text(reinterpret_cast<const char *>(data), size);
    cmpbe_chunk_QCF2 *root = llvm::kestrinReadQCF2YAML(text, pool, error);
    if (!root) {
        if (error.empty())
            abort();
        mempool_term(&pool);
        return 0;
    }
    std::string first;
    {
        llvm::raw_string_ostream os(first);
        llvm::kestrinWriteQCF2YAML(os, *root);
    }
    cmpbe_chunk_QCF2 *again = llvm::kestrinReadQCF2YAML(first, pool, error);
    if (!again)
        abort();
    std::string second;
    {
        llvm::raw_string_ostream os(second);
        llvm::kestrinWriteQCF2YAML(os, *again);
    }
    if (first != second)
        abort();
    cmpbe_chunk_stream out;
    if (cmpbe_chunk_stream_init(&out, stream_alloc, stream_free, nullptr) == CMPBE_CHUNK_OK) {
        (void)cmpbe_chunk_write_QCF2(&out, root);
        cmpbe_chunk_stream_destroy(&out);
    }
    mempool_term(&pool);
    return 0;
}
