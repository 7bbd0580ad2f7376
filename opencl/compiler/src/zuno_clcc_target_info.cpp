/* The GPU target description clang parses OpenCL C for: type widths and
 * alignments, the data layout, the address-space map, the target's macros
 * and the extensions it supports. clang's own factory cannot know the GPU
 * triples (LLVM reads them as an unknown architecture), so the front end
 * constructs the description itself. Code generation then uses clang's
 * default ABI for them, which also gives kernels the spir_kernel calling
 * convention; the finishing of the module takes that off again. */
#include <clang/Basic/MacroBuilder.h>
#include <clang/Basic/TargetInfo.h>
#include <clang/Basic/TargetOptions.h>

#include "compiler/backend/llvmext/zuno_backend_triple.h"
#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"

/* clang keeps the options of a target description private and lets only its
 * factory set them, though the description reads them (the supported
 * OpenCL extensions live there). An explicit instantiation may name a
 * private member, so a template instantiated once with the member's
 * address hands it out through a friend function; this is the only access
 * to clang's private state in the front end. A clang whose TargetInfo no
 * longer has this member fails to compile here, and the front-end tests
 * check that the options reach the description. */
namespace {

struct clccp_target_options_member {
    using type = std::shared_ptr<clang::TargetOptions> clang::TargetInfo::*;
    friend type clccp_member(clccp_target_options_member);
};

template <typename Tag, typename Tag::type Member> struct clccp_private_member {
    friend typename Tag::type clccp_member(Tag) { return Member; }
};

template struct clccp_private_member<clccp_target_options_member, &clang::TargetInfo::TargetOpts>;

} // namespace

std::shared_ptr<clang::TargetOptions> &clccp_target_options_of(clang::TargetInfo &target)
{
    return target.*clccp_member(clccp_target_options_member());
}

namespace {

/* clang's language address spaces in its order, as the GPU numbers them:
 * private 0, global 1, constant 2, local 3, generic 4. */
static_assert((unsigned)clang::LangAS::FirstTargetAddressSpace == 19,
              "clang's address spaces changed: review the GPU's map");
const clang::LangASMap clccp_address_space_map = {
    0, /* Default */
    1, /* opencl_global */
    3, /* opencl_local */
    2, /* opencl_constant */
    0, /* opencl_private */
    4, /* opencl_generic */
    1, /* opencl_global_device */
    1, /* opencl_global_host */
    0, /* cuda_device */
    0, /* cuda_constant */
    0, /* cuda_shared */
    1, /* sycl_global */
    1, /* sycl_global_device */
    1, /* sycl_global_host */
    3, /* sycl_local */
    0, /* sycl_private */
    0, /* ptr32_sptr */
    0, /* ptr32_uptr */
    0, /* ptr64 */
};

/* The layouts the back-end bridge expects of each triple's modules. */
const char clccp_layout_64[] = "e-m:e-i64:64-i128:128-n8:16:32:64";
const char clccp_layout_32[] = "e-m:e-p:32:32-i64:64-i128:128-n8:16:32:64";

class KestrinTargetInfo final : public clang::TargetInfo {
public:
    KestrinTargetInfo(const llvm::Triple &triple, bool addresses_32) : clang::TargetInfo(triple)
    {
        BigEndian = false;
        TLSSupported = false;
        PointerWidth = PointerAlign = addresses_32 ? 32 : 64;
        LongWidth = LongAlign = 64;
        LongLongWidth = LongLongAlign = 64;
        SuitableAlign = 128;
        MaxAtomicPromoteWidth = MaxAtomicInlineWidth = 64;
        SizeType = addresses_32 ? UnsignedInt : UnsignedLong;
        PtrDiffType = IntPtrType = addresses_32 ? SignedInt : SignedLong;
        IntMaxType = Int64Type = SignedLongLong;
        /* The GPU computes in half precision; clang would widen it to float. */
        HasLegalHalfType = true;
        AddrSpaceMap = &clccp_address_space_map;
        resetDataLayout(addresses_32 ? clccp_layout_32 : clccp_layout_64);
    }

    void getTargetDefines(const clang::LangOptions &language, clang::MacroBuilder &builder) const override
    {
        if (language.GNUMode)
            builder.defineMacro("kestrin");
        builder.defineMacro("__kestrin");
        builder.defineMacro("__kestrin__");
        builder.defineMacro("kestrin_", "1");
        builder.defineMacro("__KESTRIN__", "1");
    }

    llvm::ArrayRef<clang::Builtin::Info> getTargetBuiltins() const override { return llvm::None; }

    /* va_list stays clang's plain pointer: only printf is variadic. */
    BuiltinVaListKind getBuiltinVaListKind() const override { return VoidPtrBuiltinVaList; }

    bool validateAsmConstraint(const char *&, ConstraintInfo &) const override { return true; }
    const char *getClobbers() const override { return ""; }
    bool hasFeature(llvm::StringRef feature) const override { return feature == "kestrin"; }

    void setSupportedOpenCLOpts() override
    {
        static const char *const supported[] = {
            "cl_khr_3d_image_writes", "cl_khr_byte_addressable_store", "cl_khr_fp16", "cl_khr_fp64",
            "cl_khr_global_int32_base_atomics", "cl_khr_global_int32_extended_atomics",
            "cl_khr_int64_base_atomics", "cl_khr_int64_extended_atomics", "cl_khr_local_int32_base_atomics",
            "cl_khr_local_int32_extended_atomics", "cl_qxr_core_id", "cl_qxr_printf",
            "cl_qxr_thread_limit_hint",
        };
        llvm::StringMap<bool> &map = getSupportedOpenCLOpts();
        for (const char *name : supported)
            map[name] = true;
    }

    llvm::ArrayRef<const char *> getGCCRegNames() const override { return llvm::None; }
    llvm::ArrayRef<GCCRegAlias> getGCCRegAliases() const override { return llvm::None; }
};

} // namespace

llvm::IntrusiveRefCntPtr<clang::TargetInfo> clccp_create_target(const std::shared_ptr<clang::TargetOptions> &options)
{
    const KestrinTriple triple(options->Triple);
    if (!triple.isGPU())
        return nullptr;
    llvm::IntrusiveRefCntPtr<clang::TargetInfo> target(
        new KestrinTargetInfo(triple.llvmTriple(), triple.arch() == KestrinTriple::Kestrin32));
    /* What clang's factory does after constructing a description. */
    clccp_target_options_of(*target) = options;
    target->setSupportedOpenCLOpts();
    target->setMaxAtomicWidth();
    return target;
}
