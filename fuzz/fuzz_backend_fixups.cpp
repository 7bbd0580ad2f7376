/* The back end's fixup patching, as program binaries drive it through the
 * OpenCL relocation patcher: 4 bytes of stored kind number, 4 of offset, 8
 * of value, 1 of word select, then the data. A patch must change nothing
 * outside the bytes of its field, and a refusal must change nothing. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "compiler/backend/mc/zuno_backend_asm_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 17)
        return 0;
    uint32_t stored, offset;
    uint64_t value;
    memcpy(&stored, data, 4);
    memcpy(&offset, data + 4, 4);
    memcpy(&value, data + 8, 8);
    const bool high_word = data[16] & 1;
    const size_t body = size - 17;
    /* Guard bytes on both sides of the patched data. */
    std::vector<uint8_t> buffer(body + 32, 0x5A);
    memcpy(buffer.data() + 16, data + 17, body);
    const std::vector<uint8_t> before = buffer;

    llvm::MCFixupKind kind = llvm::FK_NONE;
    const unsigned raw = llvm::kestrinFixupKindFromStored(stored, kind) ? unsigned(kind) : stored;
    std::string error;
    const bool ok = llvm::kestrinPatchFixup(raw, high_word, offset, value, buffer.data() + 16, body, error);
    if (!ok) {
        if (buffer != before || error.empty())
            abort();
        return 0;
    }
    const unsigned bytes = llvm::kestrinFixupPatchBytes(raw);
    if (bytes == 0 || uint64_t(offset) + bytes > body)
        abort();
    for (size_t i = 0; i < buffer.size(); ++i)
        if ((i < 16 + uint64_t(offset) || i >= 16 + uint64_t(offset) + bytes) && buffer[i] != before[i])
            abort();
    return 0;
}
