/* Image reads and writes of a kernel module become GPU operations: a write
 * or a read without sampler is the texel's address (lea.*.tex) and a
 * converting store or load; a read with a sampler is a texture operation.
 * Images and samplers are i32 handles here. A call whose operands are not
 * what the image builtins take stays as it is. */
#include <algorithm>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "opencl/compiler/zuno_clcc_names.h"

namespace {

/* The GPU feature that moves an array image's layer to the fourth
 * coordinate. */
constexpr uint32_t clccp_layer_last_feature = 59;

struct clccp_texel {
    unsigned address; /* KestrinIntrinsic of the texel's address */
    bool unsigned_int;
};

/* The texel kind of a value's element type. */
clccp_texel clccp_texel_of(const llvm::Type *type, bool unsigned_int)
{
    const llvm::Type *element = type->getScalarType();
    if (element->isHalfTy())
        return { llvm::KestrinIntrinsic::kestrin_lea_attr_tex_f16, false };
    if (element->isIntegerTy(32))
        return unsigned_int ? clccp_texel{ llvm::KestrinIntrinsic::kestrin_lea_uattr_tex_i32, true }
                            : clccp_texel{ llvm::KestrinIntrinsic::kestrin_lea_sattr_tex_i32, false };
    return { llvm::KestrinIntrinsic::kestrin_lea_attr_tex_f32, false };
}

bool clccp_is_array_image(uint32_t code)
{
    return code == CLCC_PARAM_IMAGE1D_ARRAY || code == CLCC_PARAM_IMAGE2D_ARRAY ||
           code == CLCC_PARAM_IMAGE2D_ARRAY_DEPTH;
}

uint32_t clccp_image_dimensions(uint32_t code)
{
    switch (code) {
    case CLCC_PARAM_IMAGE1D: case CLCC_PARAM_IMAGE1D_ARRAY: case CLCC_PARAM_IMAGE1D_BUFFER: return 1;
    case CLCC_PARAM_IMAGE2D: case CLCC_PARAM_IMAGE2D_ARRAY: case CLCC_PARAM_IMAGE2D_DEPTH:
    case CLCC_PARAM_IMAGE2D_ARRAY_DEPTH: return 2;
    default: return 3;
    }
}

/* A coordinate: an integer or float scalar, or a fixed vector of one. */
bool clccp_is_coordinate(const llvm::Type *type)
{
    if (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type))
        return false;
    const llvm::Type *element = type->getScalarType();
    return element->isIntegerTy() || element->isFloatingPointTy();
}

struct clccp_image_context {
    uint32_t gpu;
    bool layer_last; /* the GPU has the layer-last feature */
    llvm::Value *mode;
    uint32_t writable_slots; /* the attribute slots before the read-only images' */
};

uint32_t clccp_image_code(const clcc_demangled_name &name)
{
    return name.param_codes.empty() ? 0 : name.param_codes[0];
}

/* The four components of coordinate argument `index`, the layer moved
 * last when asked or when the GPU reads it there. */
void clcc_gather_image_coordinates(llvm::CallInst &call, const clcc_demangled_name &name, unsigned index,
                                   bool force_layer_last, const clccp_image_context &image, llvm::Value *out[4])
{
    llvm::Value *v = call.getArgOperand(index);
    llvm::Type *element = v->getType()->getScalarType();
    llvm::Value *zero = llvm::Constant::getNullValue(element);
    auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(v->getType());
    out[0] = v;
    out[1] = out[2] = out[3] = zero;
    if (!vector)
        return;
    const uint32_t count = vector->getNumElements() == 4 ? 3 : std::min(vector->getNumElements(), 4u);
    llvm::Type *i32 = llvm::Type::getInt32Ty(call.getContext());
    for (uint32_t i = 0; i < count; ++i)
        out[i] = llvm::ExtractElementInst::Create(v, llvm::ConstantInt::get(i32, i), "", &call);
    if (!force_layer_last && !image.layer_last)
        return;
    const uint32_t code = clccp_image_code(name);
    if (code == CLCC_PARAM_IMAGE1D_ARRAY) {
        out[3] = out[1];
        out[1] = out[2] = zero;
    } else if (code == CLCC_PARAM_IMAGE2D_ARRAY || code == CLCC_PARAM_IMAGE2D_ARRAY_DEPTH) {
        out[3] = out[2];
        out[2] = zero;
    }
}

/* The texel coordinates as the GPU's two 16-bit pairs. */
void clcc_pack_image_coordinates(llvm::CallInst &call, const clcc_demangled_name &name,
                                 const clccp_image_context &image, llvm::Value *pairs[2])
{
    llvm::Value *c[4];
    clcc_gather_image_coordinates(call, name, 1, false, image, c);
    llvm::IRBuilder<> builder(&call);
    for (int p = 0; p < 2; ++p) {
        llvm::Value *pair = builder.CreateVectorSplat(2, builder.getInt16(0));
        for (int i = 0; i < 2; ++i) {
            llvm::Value *component = c[2 * p + i];
            if (!component->getType()->isIntegerTy(16))
                component = builder.CreateTrunc(component, builder.getInt16Ty());
            pair = builder.CreateInsertElement(pair, component, builder.getInt32(i));
        }
        pairs[p] = pair;
    }
}

/* The texel's address through the handle `handle`, or null. */
llvm::Value *clccp_texel_address(llvm::CallInst &call, const clcc_demangled_name &name,
                                 const clccp_image_context &image, const clccp_texel &texel, llvm::Value *handle)
{
    llvm::Function *address_of = llvm::kestrinGetIntrinsicDeclaration(call.getModule(), texel.address);
    if (!address_of)
        return nullptr;
    llvm::Value *pairs[2];
    clcc_pack_image_coordinates(call, name, image, pairs);
    llvm::IRBuilder<> builder(&call);
    return builder.CreateCall(address_of, { pairs[0], pairs[1], handle, image.mode });
}

/* Whether the image a builtin's mangled name takes first is read-only. */
bool clccp_read_only_image(const llvm::Function &callee)
{
    const llvm::StringRef name = callee.getName();
    const size_t at = name.find("ocl_image");
    if (at == llvm::StringRef::npos)
        return false;
    const llvm::StringRef image = name.substr(at);
    return image.find("_ro") < std::min(image.find("_rw"), image.find("_wo"));
}

/* Whether the name of `callee` is one of a signed-integer read. */
bool clccp_signed_read(const llvm::Function &callee)
{
    return callee.getName().startswith("_Z11read_imagei") || callee.getName().startswith("_Z27__kestrin_read_image_arrayi");
}

llvm::Value *clcc_lower_read_image(llvm::CallInst &call, const llvm::Function &callee,
                                   const clcc_demangled_name &name, const clccp_image_context &image)
{
    if (!callee.isDeclaration())
        return nullptr;
    llvm::Type *result = call.getType();
    const unsigned coordinate = call.arg_size() - 1;
    if (call.arg_size() < 2 || call.arg_size() > 3 || !call.getArgOperand(0)->getType()->isIntegerTy(32) ||
        !clccp_is_coordinate(call.getArgOperand(coordinate)->getType()) || result->isVoidTy() ||
        (call.arg_size() == 3 && !call.getArgOperand(1)->getType()->isIntegerTy(32)))
        return nullptr;
    llvm::Module &module = *call.getModule();
    llvm::IRBuilder<> builder(&call);
    const bool is_signed = clccp_signed_read(callee);
    if (call.arg_size() == 2) {
        const clccp_texel texel = clccp_texel_of(result, !is_signed);
        /* The unit converts whole texels: a depth image's one value is
         * the first component of its four. */
        llvm::Type *loaded = result->isVectorTy() ? result : llvm::FixedVectorType::get(result, 4);
        llvm::Function *load = llvm::kestrinGetIntrinsicDeclaration(
            &module, texel.unsigned_int ? llvm::KestrinIntrinsic::kestrin_ld_ucvt : llvm::KestrinIntrinsic::kestrin_ld_cvt,
            { loaded });
        if (!load)
            return nullptr;
        /* A read-write image reads through its second attribute slot; a
         * read-only image's slot follows the writable images' slots. */
        const uint32_t after = clccp_read_only_image(callee) ? image.writable_slots + 1 : 1;
        llvm::Value *index = builder.CreateAdd(call.getArgOperand(0), builder.getInt32(after));
        llvm::Value *address = clccp_texel_address(call, name, image, texel, index);
        if (!address)
            return nullptr;
        llvm::Value *texel_value = builder.CreateCall(load, { address });
        return loaded == result ? texel_value : builder.CreateExtractElement(texel_value, builder.getInt32(0));
    }

    /* A sampled read returns floats, halves or 32-bit integers; no other
     * element has a return format. */
    llvm::Type *element = result->getScalarType();
    uint32_t format;
    if (element->isFloatTy())
        format = 4;
    else if (element->isHalfTy())
        format = 0;
    else if (element->isIntegerTy(32))
        format = is_signed ? 15 : 14;
    else
        return nullptr;
    llvm::Type *f32 = builder.getFloatTy();
    llvm::Type *i32 = builder.getInt32Ty();
    llvm::Type *words = llvm::FixedVectorType::get(i32, 4);
    /* The coordinate travels as floats or words; the result is the
     * texture's floats, or its words read as integers. */
    llvm::Type *coordinate_element = call.getArgOperand(coordinate)->getType()->getScalarType();
    const bool float_coordinates = coordinate_element->isFloatingPointTy();
    if ((float_coordinates ? !coordinate_element->isFloatTy() : !coordinate_element->isIntegerTy(32)) ||
        (format >= 14 ? result != words : !result->isFPOrFPVectorTy()))
        return nullptr;
    llvm::Value *c[4];
    clcc_gather_image_coordinates(call, name, coordinate, true, image, c);
    llvm::Value *o[4];
    if (float_coordinates) {
        o[0] = c[0];
        o[1] = c[1];
        o[2] = llvm::CastInst::Create(llvm::Instruction::BitCast, c[2], i32, "", &call);
        o[3] = llvm::CastInst::Create(llvm::Instruction::FPToSI, c[3], i32, "", &call);
    } else {
        o[0] = llvm::CastInst::Create(llvm::Instruction::BitCast, c[0], f32, "", &call);
        o[1] = llvm::CastInst::Create(llvm::Instruction::BitCast, c[1], f32, "", &call);
        o[2] = c[2];
        o[3] = c[3];
    }
    const uint32_t code = clccp_image_code(name);
    const bool array = clccp_is_array_image(code);
    const uint32_t dimensions = clccp_image_dimensions(code);
    llvm::SmallVector<llvm::Value *, 8> operands = { o[0], o[1], call.getArgOperand(1), call.getArgOperand(0) };
    if (dimensions == 3)
        operands.push_back(o[2]);
    if (!float_coordinates)
        operands.push_back(builder.getInt32(0));
    if (array)
        operands.push_back(o[3]);
    llvm::Type *texture_type = format >= 14 ? llvm::FixedVectorType::get(f32, 4) : result;
    llvm::Value *texture = llvm::kestrinCreateTextureCall(
        builder, module, operands.data(), (unsigned)operands.size(), "", texture_type, float_coordinates ? 7 : 6, 0, 0,
        array ? 1 : 0, dimensions, float_coordinates ? 6 : 1, format, 0, image.layer_last ? 2 : -1,
        image.layer_last ? 1 : -1);
    if (!texture)
        return nullptr;
    if (format >= 14)
        return builder.CreateBitCast(texture, words);
    return texture;
}

/* Replaces a write_image* call; false when it stays. */
bool clccp_lower_write_image(llvm::CallInst &call, const clcc_demangled_name &name, const clccp_image_context &image)
{
    if (call.arg_size() < 3 || !call.getArgOperand(0)->getType()->isIntegerTy(32) ||
        !clccp_is_coordinate(call.getArgOperand(1)->getType()))
        return false;
    const unsigned last = call.arg_size() - 1;
    llvm::Value *value = call.getArgOperand(last);
    if (!clccp_is_coordinate(value->getType()))
        return false;
    const bool unsigned_int = last < name.param_codes.size() && name.param_codes[last] == CLCC_PARAM_UNSIGNED;
    const clccp_texel texel = clccp_texel_of(value->getType(), unsigned_int);
    llvm::Function *store = llvm::kestrinGetIntrinsicDeclaration(
        call.getModule(), texel.unsigned_int ? llvm::KestrinIntrinsic::kestrin_st_ucvt : llvm::KestrinIntrinsic::kestrin_st_cvt,
        { value->getType() });
    if (!store)
        return false;
    llvm::Value *address = clccp_texel_address(call, name, image, texel, call.getArgOperand(0));
    if (!address)
        return false;
    llvm::IRBuilder<> builder(&call);
    llvm::Value *stored = builder.CreateCall(store, { value, address });
    call.replaceAllUsesWith(stored);
    call.eraseFromParent();
    return true;
}

} // namespace

bool clcc_lower_image_accesses(llvm::Function &function, uint32_t gpu_id, uint32_t writable_slots)
{
    const uint32_t gpu = gpu_id ? gpu_id : 0x130000u;
    clccp_image_context image;
    image.gpu = gpu;
    image.layer_last = cmpbe_hw_has_feature(gpu, clccp_layer_last_feature) != 0;
    image.mode = llvm::ConstantInt::get(llvm::Type::getInt32Ty(function.getContext()),
                                        image.layer_last || ((gpu >> 16) & 0xff) == 0x15 ? 0 : -1, true);
    image.writable_slots = writable_slots;
    bool changed = false;
    for (llvm::BasicBlock &block : function)
        for (auto it = block.begin(); it != block.end();) {
            auto *call = llvm::dyn_cast<llvm::CallInst>(&*it++);
            if (!call)
                continue;
            auto *callee = llvm::dyn_cast<llvm::Function>(call->getCalledOperand());
            clcc_demangled_name name;
            if (!callee || !clcc_demangle_function_name(callee, name))
                continue;
            const llvm::StringRef plain = name.name;
            if (plain.startswith("read_image") || plain.startswith("__kestrin_read_image_array")) {
                if (llvm::Value *value = clcc_lower_read_image(*call, *callee, name, image)) {
                    call->replaceAllUsesWith(value);
                    call->eraseFromParent();
                    changed = true;
                }
            } else if (plain.startswith("write_image")) {
                changed |= clccp_lower_write_image(*call, name, image);
            }
        }
    return changed;
}
