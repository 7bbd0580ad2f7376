/* String helpers and the builtin-library key. */
#include "opencl/compiler/zuno_clcc_driver.h"

std::vector<std::string> clcc_split(llvm::StringRef text, char separator)
{
    std::vector<std::string> pieces;
    while (!text.empty()) {
        const size_t end = text.find(separator);
        // A separator at the front of the remaining text gives no piece, so leading, trailing and
        // repeated separators leave no empty strings: "-a  -b " split at the space gives just "-a"
        // and "-b".
        if (end != 0)
            pieces.push_back(text.substr(0, end).str());
        if (end == llvm::StringRef::npos)
            break;
        text = text.substr(end + 1);
    }
    return pieces;
}

bool clcc_starts_with(llvm::StringRef text, llvm::StringRef prefix)
{
    return text.startswith(prefix);
}

uint32_t clcc_builtin_library_key(int32_t target_kind, int32_t address_bits)
{
    return target_kind == CLCC_TARGET_KIND_GPU && address_bits == 64 ? 1 : 2;
}
