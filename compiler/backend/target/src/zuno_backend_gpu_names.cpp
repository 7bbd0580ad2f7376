/* The GPU family index: the dense number by which the back end's
 * per-family tables are laid out. */
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

const StringRef kestrinp_gpu_names[] = { "kq9", "kq4", "kq6", "kq2", "kq7", "kq1", "kq5", "kq3" };

} // namespace

ArrayRef<StringRef> llvm::kestrinGPUNames()
{
    return kestrinp_gpu_names;
}

int32_t llvm::kestrinGPUIndex(StringRef Name)
{
    StringRef family = Name.take_until([](char c) { return c == '.'; });
    for (size_t i = 0; i < array_lengthof(kestrinp_gpu_names); ++i)
        if (family == kestrinp_gpu_names[i])
            return int32_t(i);
    return -1;
}

int32_t llvm::kestrinSubtargetGPUIndex(const KestrinSubtarget &ST)
{
    return kestrinGPUIndex(ST.getGPUName());
}
