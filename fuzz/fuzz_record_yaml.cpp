/* The YAML readers of function and symbol records, the texts stored
 * modules carry (the first byte chooses the kind): each text is refused
 * with a message or gives a record whose YAML reads back to the same text. */
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"

namespace {

void *chunk_alloc(uint32_t size) { return malloc(size); }
void chunk_free(void *p) { free(p); }

/* The record's YAML, or "" when the text does not read (then with a
 * message). */
template <typename Record>
std::string read_and_write(llvm::StringRef text, mempool &pool,
                           Record *(*read)(llvm::StringRef, mempool &, std::string &),
                           void (*write)(llvm::raw_ostream &, const Record &), bool *read_ok)
{
    std::string error;
    Record *record = read(text, pool, error);
    *read_ok = record != nullptr;
    if (!record) {
        if (error.empty())
            abort();
        return "";
    }
    std::string out;
    llvm::raw_string_ostream os(out);
    write(os, *record);
    return os.str();
}

template <typename Record>
void round_trip(llvm::StringRef text, mempool &pool, Record *(*read)(llvm::StringRef, mempool &, std::string &),
                void (*write)(llvm::raw_ostream &, const Record &))
{
    bool ok = false;
    const std::string first = read_and_write(text, pool, read, write, &ok);
    if (!ok)
        return;
    const std::string second = read_and_write(first, pool, read, write, &ok);
    if (!ok || first != second)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    mempool_allocator allocator;
    mempool pool;
    mempool_allocator_init(&allocator, chunk_alloc, chunk_free);
    if (!mempool_init(&pool, 0, &allocator))
        return 0;
    const llvm::StringRef text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        round_trip(text, pool, llvm::kestrinReadSYMBYAML, llvm::kestrinWriteSYMBYAML);
    else
        round_trip(text, pool, llvm::kestrinReadEBINYAML, llvm::kestrinWriteEBINYAML);
    mempool_term(&pool);
    return 0;
}
