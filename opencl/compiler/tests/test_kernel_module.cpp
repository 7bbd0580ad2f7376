/* The kernel module: OpenCL opaque types and their handles, the
 * preparation of built kernels (entry wrapper, symbols, samplers, by-value
 * structs, program-scope data) and the records it leaves. */
#include <gtest/gtest.h>

#include <string.h>

#include <stdio.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/Analysis/ValueTracking.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/tests/clcc_compiler_fixture.h"
#include "opencl/compiler/tests/clcc_frontend_compile.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace {

#define LAYOUT_64 "e-m:e-i64:64-i128:128-n8:16:32:64"

std::string text_of(const cmpbe_chunk_STRI &text)
{
    return std::string(reinterpret_cast<const char *>(text.data), text.size);
}

/* The symbol records of a module, in "symbols" order. */
std::vector<const cmpbe_chunk_SYMB *> symbols_of(const llvm::Module &module)
{
    std::vector<const cmpbe_chunk_SYMB *> out;
    if (const llvm::NamedMDNode *list = module.getNamedMetadata("symbols"))
        for (const llvm::MDNode *tuple : list->operands())
            out.push_back(static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(tuple)));
    return out;
}

const cmpbe_chunk_SYMB *symbol_named(const llvm::Module &module, const std::string &name)
{
    for (const cmpbe_chunk_SYMB *symbol : symbols_of(module))
        if (symbol && text_of(symbol->name) == name)
            return symbol;
    return nullptr;
}

std::vector<llvm::CallInst *> calls_of(llvm::Module &module, unsigned id)
{
    std::vector<llvm::CallInst *> calls;
    for (llvm::Function &function : module)
        for (llvm::BasicBlock &block : function)
            for (llvm::Instruction &instruction : block)
                if (llvm::kestrinGetCalledIntrinsic(&instruction) == id)
                    calls.push_back(llvm::cast<llvm::CallInst>(&instruction));
    return calls;
}

std::string print(const llvm::Module &module)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    module.print(out, nullptr);
    return out.str();
}

bool stores_to_private(llvm::Function &function)
{
    for (llvm::BasicBlock &block : function)
        for (llvm::Instruction &instruction : block)
            if (auto *store = llvm::dyn_cast<llvm::StoreInst>(&instruction))
                if (llvm::isa<llvm::AllocaInst>(llvm::getUnderlyingObject(store->getPointerOperand())))
                    return true;
    return false;
}

TEST(kernel_module, opaque_type_kinds_and_predicates)
{
    KestrinContext owner;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        "%opencl.image2d_ro_t = type opaque\n%opencl.image2d_ro_t.0 = type opaque\n%opencl.foo = type opaque\n"
        "%myimage = type opaque\n%struct.body = type { i32 }\n%opencl.image3d_wo_t = type opaque\n"
        "%opencl.image1d_rw_t = type opaque\n%opencl.sampler_t = type opaque\n%opencl.queue_t = type opaque\n"
        "declare void @f(%opencl.image2d_ro_t addrspace(1)*, %opencl.image2d_ro_t.0 addrspace(1)*,\n"
        "  %opencl.foo*, %myimage*, %struct.body*, %opencl.image3d_wo_t addrspace(1)*,\n"
        "  %opencl.image1d_rw_t addrspace(1)*, %opencl.sampler_t addrspace(2)*, %opencl.queue_t*, i32)\n",
        owner.getLLVMContext());
    ASSERT_TRUE(module);
    llvm::FunctionType *type = module->getFunction("f")->getFunctionType();
    struct row {
        uint32_t kind;
        bool image, read_only, read_write, sampler;
    };
    const row rows[] = {
        { 5, true, true, false, false },   { 5, true, true, false, false },   { 1, false, false, false, false },
        { 1, false, false, false, false }, { 0, false, false, false, false }, { 17, true, false, false, false },
        { 18, true, false, true, false },  { 26, false, false, false, true }, { 30, false, false, false, false },
        { 0, false, false, false, false },
    };
    for (unsigned i = 0; i < type->getNumParams(); ++i) {
        llvm::Type *parameter = type->getParamType(i);
        EXPECT_EQ(clcc_opencl_type_kind(parameter), rows[i].kind) << i;
        EXPECT_EQ(clcc_is_image_type(parameter), rows[i].image) << i;
        EXPECT_EQ(clcc_is_read_only_image_type(parameter), rows[i].read_only) << i;
        EXPECT_EQ(clcc_is_read_write_image_type(parameter), rows[i].read_write) << i;
        EXPECT_EQ(clcc_is_sampler_type(parameter), rows[i].sampler) << i;
    }
}

TEST(kernel_module, image_type_remapper)
{
    KestrinContext owner;
    llvm::LLVMContext &context = owner.getLLVMContext();
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        "%opencl.image2d_ro_t = type opaque\n%opencl.sampler_t = type opaque\n%opencl.event_t = type opaque\n"
        "%struct.holder = type { i32, %opencl.image2d_ro_t addrspace(1)* }\n%struct.plain = type { i32, float }\n"
        "declare void @f(%opencl.image2d_ro_t addrspace(1)*, %opencl.image2d_ro_t addrspace(1)* addrspace(4)*,\n"
        "  %opencl.sampler_t addrspace(2)*, %opencl.event_t*, %struct.holder, %struct.plain,\n"
        "  [2 x %opencl.image2d_ro_t addrspace(1)*])\n",
        context);
    ASSERT_TRUE(module);
    llvm::FunctionType *type = module->getFunction("f")->getFunctionType();
    ImageTypeRemapper remapper;
    llvm::Type *i32 = llvm::Type::getInt32Ty(context);
    EXPECT_EQ(remapper.remapType(type->getParamType(0)), i32);
    EXPECT_EQ(remapper.remapType(type->getParamType(1)), llvm::PointerType::get(i32, 4));
    EXPECT_EQ(remapper.remapType(type->getParamType(2)), i32);
    EXPECT_EQ(remapper.remapType(type->getParamType(3)), type->getParamType(3));
    llvm::Type *holder = remapper.remapType(type->getParamType(4));
    ASSERT_NE(holder, type->getParamType(4));
    EXPECT_EQ(llvm::cast<llvm::StructType>(holder)->getElementType(1), i32);
    EXPECT_EQ(llvm::cast<llvm::StructType>(holder)->getName(), "struct.holder.handles");
    EXPECT_EQ(remapper.remapType(type->getParamType(4)), holder);
    /* A later preparation in the context takes the same form. */
    ImageTypeRemapper again;
    EXPECT_EQ(again.remapType(type->getParamType(4)), holder);
    EXPECT_EQ(remapper.remapType(holder), holder);
    EXPECT_EQ(remapper.remapType(type->getParamType(5)), type->getParamType(5));
    EXPECT_EQ(remapper.remapType(type->getParamType(6)), type->getParamType(6));
}

TEST(kernel_module, image_index_conversions_are_redirected)
{
    KestrinContext owner;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        "declare i16 @_Z28__gpu_convert_image_to_index14ocl_image2d_rw(i32)\n"
        "declare i16 @_Z28__gpu_convert_image_to_index20ocl_image2d_depth_ro(i32)\n"
        "define i16 @k(i32 %a) {\n"
        "  %w = call i16 @_Z28__gpu_convert_image_to_index14ocl_image2d_rw(i32 %a)\n"
        "  %r = call i16 @_Z28__gpu_convert_image_to_index20ocl_image2d_depth_ro(i32 %a)\n"
        "  %s = add i16 %w, %r\n  ret i16 %s\n}\n",
        owner.getLLVMContext());
    ASSERT_TRUE(module);
    clcc_redirect_image_index_conversions(*module->getFunction("k"));
    llvm::Function *read = module->getFunction("__gpu_convert_image_to_index_r");
    llvm::Function *write = module->getFunction("__gpu_convert_image_to_index_w");
    ASSERT_TRUE(read && write);
    EXPECT_TRUE(read->hasFnAttribute(llvm::Attribute::AlwaysInline));
    EXPECT_FALSE(read->isDeclaration());
    EXPECT_TRUE(module->getFunction("_Z28__gpu_convert_image_to_index14ocl_image2d_rw")->use_empty());
    EXPECT_EQ(read->getNumUses(), 1u);
    EXPECT_EQ(write->getNumUses(), 1u);
    EXPECT_FALSE(llvm::verifyModule(*module, &llvm::errs()));

    /* A module without library declarations still gets both. */
    std::unique_ptr<llvm::Module> bare =
        bifl_test_parse("define void @k() {\n  ret void\n}\n", owner.getLLVMContext());
    clcc_redirect_image_index_conversions(*bare->getFunction("k"));
    EXPECT_TRUE(bare->getFunction("__gpu_convert_image_to_index_r"));
    EXPECT_TRUE(bare->getFunction("__gpu_convert_image_to_index_w"));
}

TEST(kernel_module, constants_serialize_with_relocations)
{
    KestrinContext owner;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        "target datalayout = \"" LAYOUT_64 "\"\n"
        "%struct.T = type { i32, i8 }\n"
        "@table = addrspace(2) constant { [4 x i32], i32 addrspace(2)* } { [4 x i32] [i32 1, i32 2, i32 3, i32 4],\n"
        "  i32 addrspace(2)* getelementptr ({ [4 x i32], i32 addrspace(2)* }, { [4 x i32], i32 addrspace(2)* }\n"
        "  addrspace(2)* @table, i64 0, i32 0, i64 2) }\n"
        "@c = addrspace(2) constant [6 x i8] c\"abcdef\"\n"
        "@padded = addrspace(2) constant [2 x %struct.T] [%struct.T { i32 7, i8 8 }, %struct.T { i32 9, i8 10 }]\n",
        owner.getLLVMContext());
    ASSERT_TRUE(module);
    clcc_record_allocator records;
    const llvm::DataLayout &layout = module->getDataLayout();
    auto symbol_of = [&](const char *name) {
        llvm::GlobalVariable *variable = module->getGlobalVariable(name);
        EXPECT_TRUE(kestrin_create_symbol(name, variable->getValueType(), layout, variable->getInitializer(),
                                          records, *module));
        return symbol_named(*module, name);
    };
    const cmpbe_chunk_SYMB *table = symbol_of("table");
    ASSERT_TRUE(table && table->sini);
    ASSERT_EQ(table->sini->count, 6u);
    EXPECT_EQ(table->sini->values[2], 3u);
    EXPECT_EQ(table->sini->values[4], 8u); /* the pointer holds its byte offset */
    ASSERT_EQ(table->nof_relo, 1u);
    EXPECT_EQ(table->relo[0].offset, 16u);
    EXPECT_EQ((uint32_t)table->relo[0].kind, 13u);
    EXPECT_EQ(table->symd->size, 24u);
    EXPECT_EQ(table->symd->addressspace, 100u);
    EXPECT_EQ(table->address, 0xFFFFFFFFu);
    EXPECT_EQ(table->binding, 0xFFFFu);

    /* Six bytes keep all six: two words, the tail zero-filled. */
    const cmpbe_chunk_SYMB *chars = symbol_of("c");
    ASSERT_TRUE(chars && chars->sini);
    ASSERT_EQ(chars->sini->count, 2u);
    EXPECT_EQ(memcmp(chars->sini->values, "abcdef\0\0", 8), 0);

    /* Array elements at their allocation size, padding included. */
    const cmpbe_chunk_SYMB *padded = symbol_of("padded");
    ASSERT_TRUE(padded && padded->sini);
    ASSERT_EQ(padded->sini->count, 4u);
    EXPECT_EQ(padded->sini->values[2], 9u);
    EXPECT_EQ(padded->sini->values[3] & 0xFF, 10u);
}

/* Built kernels prepared through the compiler's own module. */
struct prepared : clcc_compiler_fixture {
    clcc_compiler *compiler = nullptr;
    std::unique_ptr<llvm::Module> clone;
    clcc_record_allocator records;
    clcc_kernel_module kernel_module;

    uint32_t prepare(const std::string &source, const char *kernel, uint32_t gpu_id = 0,
                     const char *options = "")
    {
        compiler = make(64, gpu_id);
        EXPECT_EQ(clcc_build(compiler, source.c_str(), options), 0u) << log(compiler);
        if (!compiler->module)
            return 99;
        clone = llvm::CloneModule(*compiler->module);
        llvm::Function *function = clone->getFunction(kernel);
        EXPECT_TRUE(function);
        if (!function)
            return 99;
        return kestrin_prepare_kernel_module(clcc_build_options_for(*compiler, kernel), *clone, *function, records,
                                             kernel_module);
    }
    llvm::Module &module() { return *kernel_module.module; }
    /* Modules go before their context. */
    void TearDown() override
    {
        kernel_module.module.reset();
        clone.reset();
        clcc_compiler_fixture::TearDown();
    }
};

TEST_F(prepared, entry_reads_every_argument_from_uniform_storage)
{
    ASSERT_EQ(prepare("__attribute__((reqd_work_group_size(4, 2, 1)))\n"
                      "kernel void add(global const float *a, global const float *b, global float *c, float4 v) {\n"
                      "  size_t i = get_global_id(0); c[i] = a[i] + b[i] + v.x; }\n"
                      "kernel void other(global int *p) { p[0] = 1; }\n",
                      "add"),
              0u);
    llvm::Module &k = module();
    EXPECT_FALSE(llvm::verifyModule(k, &llvm::errs()));
    EXPECT_EQ(k.getName(), "ktn");
    EXPECT_EQ(k.getTargetTriple(), "kestrin---qcf2");
    EXPECT_FALSE(k.getFunction("other"));
    llvm::Function *entry = k.getFunction("add.entry");
    ASSERT_EQ(entry, kernel_module.entry);
    EXPECT_EQ(entry->arg_size(), 0u);
    EXPECT_TRUE(entry->getReturnType()->isVoidTy());
    /* The four arguments, and the two run-time values get_global_id reads. */
    EXPECT_EQ(calls_of(k, llvm::KestrinIntrinsic::kestrin_ld_uniform_fau).size(), 6u);
    for (llvm::CallInst *call : calls_of(k, llvm::KestrinIntrinsic::kestrin_ld_uniform_fau))
        EXPECT_EQ(llvm::cast<llvm::ConstantInt>(call->getArgOperand(2))->getZExtValue(), 0xFFFFFFFFu);

    const cmpbe_chunk_SYMB *vector = symbol_named(k, "kernel_param_3");
    ASSERT_TRUE(vector && vector->type.tpge);
    EXPECT_EQ(std::vector<uint32_t>({ vector->type.tpge->scalar_type, vector->type.tpge->vector_size,
                                      vector->type.tpge->scalar_size, vector->type.tpge->precision,
                                      vector->type.tpge->stride, vector->type.tpge->aux_qualifier,
                                      vector->type.tpge->component }),
              std::vector<uint32_t>({ 1, 4, 2, 0, 16, 8, 0 }));
    const cmpbe_chunk_SYMB *pointer = symbol_named(k, "kernel_param_0");
    ASSERT_TRUE(pointer && pointer->type.tppo);
    EXPECT_EQ(pointer->type.tppo->scalar_size, 3u);
    EXPECT_EQ(pointer->type.tppo->address_space, 1u);

    const cmpbe_chunk_QCF2 *root = kestrinModuleRecord(k);
    ASSERT_TRUE(root && root->ccom);
    EXPECT_EQ(root->vehw.core, 18u);
    EXPECT_EQ(root->ccom->cmmn.vela.lang, 3u);
    EXPECT_EQ(text_of(root->ccom->kern.name), "add");
    ASSERT_TRUE(root->ccom->kern.workgroup_size);
    EXPECT_EQ(root->ccom->kern.workgroup_size->x, 4u);
    EXPECT_EQ(root->ccom->kern.workgroup_size->y, 2u);

    /* The entry keeps its own function record; every other function is
     * marked as such. */
    const cmpbe_chunk_EBIN *entry_record = kestrinFunctionRecord(*entry);
    ASSERT_TRUE(entry_record && entry_record->fnmd);
    EXPECT_EQ(entry_record->fnmd->is_other_function, 0u);
    for (llvm::Function &function : k)
        if (&function != entry) {
            const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(function);
            ASSERT_TRUE(record && record->fnmd) << function.getName().str();
            EXPECT_EQ(record->fnmd->is_other_function, 1u);
        }

    /* "opencl.kernels" names the entry in place of the kernel. */
    llvm::NamedMDNode *kernels = k.getNamedMetadata("opencl.kernels");
    if (kernels && k.getFunction("add"))
        for (llvm::MDNode *node : kernels->operands())
            if (auto *value = llvm::dyn_cast_or_null<llvm::ValueAsMetadata>(node->getOperand(0).get())) {
                EXPECT_NE(value->getValue(), k.getFunction("add"));
            }
}

TEST_F(prepared, mode_follows_the_array_layer_feature)
{
    /* kq7 puts array layers into the fourth coordinate: mode 4. */
    ASSERT_EQ(prepare("kernel void k(global int *p, int v) { p[0] = v; }", "k", 0x100000), 0u);
    std::vector<llvm::CallInst *> loads = calls_of(module(), llvm::KestrinIntrinsic::kestrin_ld_uniform_fau);
    ASSERT_EQ(loads.size(), 2u);
    for (llvm::CallInst *call : loads)
        EXPECT_EQ(llvm::cast<llvm::ConstantInt>(call->getArgOperand(2))->getZExtValue(), 4u);
}

/* On a GPU whose memory instructions name their space (kq6), a generic
 * access of a space known only at run time tests the pointer against the
 * local and private segments, whose sizes the runtime writes: those reads
 * become reads of their symbols, one symbol per value whether the program
 * read it first (to_local) or only the tests do; no generic access and no
 * runtime-value variable reaches code generation. */
TEST_F(prepared, run_time_generic_accesses_read_the_segment_sizes_through_symbols)
{
    ASSERT_EQ(prepare("kernel void k(global int *out, int pick) {\n"
                      "  local int l[4]; int q[4]; size_t i = get_global_id(0); l[i & 3] = 7; q[i & 3] = 3;\n"
                      "  barrier(CLK_LOCAL_MEM_FENCE);\n"
                      "  generic int *p = pick == 0 ? (generic int *)l : pick == 1 ? (generic int *)q : out;\n"
                      "  out[i] = *p + (to_local(p) != 0); }\n",
                      "k", 0x120000, "-cl-std=CL2.0"),
              0u);
    EXPECT_FALSE(llvm::verifyModule(module(), &llvm::errs()));
    for (const llvm::GlobalVariable &variable : module().globals())
        EXPECT_NE(variable.getAddressSpace(), 999u) << variable.getName().str();
    for (llvm::Function &function : module())
        for (llvm::BasicBlock &block : function)
            for (llvm::Instruction &instruction : block) {
                if (auto *load = llvm::dyn_cast<llvm::LoadInst>(&instruction)) {
                    EXPECT_NE(load->getPointerAddressSpace(), 4u) << print(module());
                }
            }
    for (const char *name : { "__bifl_local_mem_size", "__bifl_private_mem_size" }) {
        size_t count = 0;
        for (const cmpbe_chunk_SYMB *symbol : symbols_of(module()))
            count += symbol && text_of(symbol->name) == name;
        EXPECT_EQ(count, 1u) << name;
    }
}

TEST_F(prepared, images_and_samplers_become_handles)
{
    ASSERT_EQ(prepare("const sampler_t s0 = CLK_NORMALIZED_COORDS_FALSE | CLK_FILTER_NEAREST;\n"
                      "kernel void k(read_only image2d_t a, write_only image2d_t b, sampler_t s, global float4 *o) {\n"
                      "  const sampler_t s1 = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_REPEAT;\n"
                      "  o[0] = read_imagef(a, s, (int2)(0, 0)) + read_imagef(a, s0, (int2)(1, 1))\n"
                      "       + read_imagef(a, s1, (float2)(0.5f, 0.5f));\n"
                      "  write_imagef(b, (int2)(0, 0), o[0]); }\n",
                      "k"),
              0u);
    llvm::Module &k = module();
    EXPECT_FALSE(llvm::verifyModule(k, &llvm::errs()));
    const std::string text = print(k);
    EXPECT_EQ(text.find("%opencl.image"), std::string::npos) << text;
    EXPECT_EQ(text.find("%opencl.sampler"), std::string::npos) << text;
    EXPECT_EQ(calls_of(k, llvm::KestrinIntrinsic::kestrin_get_image_index).size(), 1u);
    EXPECT_EQ(calls_of(k, llvm::KestrinIntrinsic::kestrin_get_attribute_index).size(), 1u);
    EXPECT_EQ(calls_of(k, llvm::KestrinIntrinsic::kestrin_get_sampler_index).size(), 3u);
    EXPECT_TRUE(k.getNamedMetadata("opencl.images"));
    EXPECT_TRUE(k.getNamedMetadata("opencl.attributes"));
    EXPECT_TRUE(k.getNamedMetadata("opencl.samplers"));

    const cmpbe_chunk_SYMB *image = symbol_named(k, "kernel_param_0");
    ASSERT_TRUE(image && image->type.tpsa && image->symd);
    EXPECT_EQ(image->type.tpsa->kind, 18u);
    EXPECT_EQ(image->symd->addressspace, 106u);
    const cmpbe_chunk_SYMB *sampler = symbol_named(k, "kernel_param_2");
    ASSERT_TRUE(sampler && sampler->symd);
    EXPECT_EQ(sampler->symd->addressspace, 107u);
    for (const char *name : { "__sampler0", "__sampler1" }) {
        const cmpbe_chunk_SYMB *constant = symbol_named(k, name);
        ASSERT_TRUE(constant) << name;
        ASSERT_TRUE(constant->sini) << name;
        EXPECT_EQ(constant->sini->count, 1u);
        EXPECT_EQ(constant->symd->addressspace, 107u);
    }
    EXPECT_FALSE(symbol_named(k, "__sampler2"));
}

TEST_F(prepared, read_only_struct_is_read_in_place_and_written_one_is_copied)
{
    ASSERT_EQ(prepare("typedef struct { int i; float f; } pair;\n"
                      "kernel void reads(pair p, global float *o) { o[0] = p.i + p.f; }\n"
                      "void keep(pair *p, global float *o);\n"
                      "kernel void copies(pair p, global float *o) { p.i += 1; o[0] = p.i + p.f; }\n",
                      "reads"),
              0u);
    llvm::Module &k = module();
    EXPECT_FALSE(llvm::verifyModule(k, &llvm::errs()));
    /* Two member loads at offsets 0 and 4 of the symbol. */
    std::vector<llvm::CallInst *> loads = calls_of(k, llvm::KestrinIntrinsic::kestrin_ld_uniform_fau);
    unsigned struct_loads = 0;
    for (llvm::CallInst *call : loads) {
        auto *symbol = llvm::cast<llvm::MDNode>(
            llvm::cast<llvm::MetadataAsValue>(call->getArgOperand(3))->getMetadata());
        const auto *record = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(symbol));
        if (record && text_of(record->name) == "kernel_param_0")
            ++struct_loads;
    }
    EXPECT_EQ(struct_loads, 2u);
    const cmpbe_chunk_SYMB *pair = symbol_named(k, "kernel_param_0");
    ASSERT_TRUE(pair && pair->type.tpst);
    EXPECT_EQ(pair->type.tpst->nof_members, 2u);
    EXPECT_EQ(pair->type.tpst->tpse[1].offset, 4u);
    /* Nothing is stored into the entry's copy. */
    EXPECT_FALSE(stores_to_private(*kernel_module.entry));

    clcc_kernel_module written;
    std::unique_ptr<llvm::Module> again = llvm::CloneModule(*compiler->module);
    clcc_record_allocator more;
    ASSERT_EQ(kestrin_prepare_kernel_module(clcc_build_options_for(*compiler, "copies"), *again,
                                            *again->getFunction("copies"), more, written),
              0u);
    EXPECT_FALSE(llvm::verifyModule(*written.module, &llvm::errs()));
    EXPECT_EQ(calls_of(*written.module, llvm::KestrinIntrinsic::kestrin_ld_uniform_fau).size(), 3u);
}

TEST(kernel_module, rejected_arguments)
{
    KestrinContext owner;
    const char *const kernels[] = {
        "%opencl.event_t = type opaque\n"
        "define void @k(%opencl.event_t* %e) {\n  ret void\n}\n",
        "define void @k([4 x i32] %a) {\n  ret void\n}\n",
        "%opencl.foo = type opaque\n"
        "define void @k(%opencl.foo addrspace(1)* %e) {\n  ret void\n}\n",
        "define void @k(i32* byval(i32) %e) {\n  ret void\n}\n",
    };
    for (const char *kernel : kernels) {
        std::unique_ptr<llvm::Module> module = bifl_test_parse(
            std::string("target datalayout = \"" LAYOUT_64 "\"\ntarget triple = \"kestrin\"\n") + kernel,
            owner.getLLVMContext());
        ASSERT_TRUE(module);
        clcc_build_options options;
        options.kernel_name = "k";
        clcc_record_allocator records;
        clcc_kernel_module out;
        EXPECT_EQ(kestrin_prepare_kernel_module(options, *module, *module->getFunction("k"), records, out), 2u)
            << kernel;
        EXPECT_FALSE(out.module);
    }
}

TEST(kernel_module, program_scope_values_read_through_symbols)
{
    KestrinContext owner;
    const std::string head = "target datalayout = \"" LAYOUT_64 "\"\ntarget triple = \"kestrin\"\n"
                             "@__bifl_global_size = external addrspace(999) global [3 x i64]\n";
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        head + "define void @k(i64 addrspace(1)* %o) {\n"
               "  %v = load [3 x i64], [3 x i64] addrspace(999)* @__bifl_global_size\n"
               "  %x = extractvalue [3 x i64] %v, 1\n"
               "  store i64 %x, i64 addrspace(1)* %o\n  ret void\n}\n",
        owner.getLLVMContext());
    ASSERT_TRUE(module);
    clcc_build_options options;
    options.kernel_name = "k";
    clcc_record_allocator records;
    clcc_kernel_module out;
    ASSERT_EQ(kestrin_prepare_kernel_module(options, *module, *module->getFunction("k"), records, out), 0u);
    EXPECT_FALSE(llvm::verifyModule(*out.module, &llvm::errs()));
    const cmpbe_chunk_SYMB *size = symbol_named(*out.module, "__bifl_global_size");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->symd->size, 24u);
    EXPECT_FALSE(out.module->getGlobalVariable("__bifl_global_size"));

    /* Parts of a value, at a constant place or at a computed one. */
    std::unique_ptr<llvm::Module> parts = bifl_test_parse(
        "target datalayout = \"" LAYOUT_64 "\"\ntarget triple = \"kestrin\"\n"
        "@__bifl_local_size = external addrspace(999) global <4 x i64>\n"
        "define void @k(i64 addrspace(1)* %o, i32 %d) {\n"
        "  %a = load i64, i64 addrspace(999)* getelementptr (<4 x i64>, <4 x i64> addrspace(999)* "
        "@__bifl_local_size, i64 0, i64 2)\n"
        "  %p = getelementptr <4 x i64>, <4 x i64> addrspace(999)* @__bifl_local_size, i64 0, i32 %d\n"
        "  %b = load i64, i64 addrspace(999)* %p\n"
        "  %s = add i64 %a, %b\n  store i64 %s, i64 addrspace(1)* %o\n  ret void\n}\n",
        owner.getLLVMContext());
    ASSERT_TRUE(parts);
    clcc_kernel_module read;
    ASSERT_EQ(kestrin_prepare_kernel_module(options, *parts, *parts->getFunction("k"), records, read), 0u);
    EXPECT_FALSE(llvm::verifyModule(*read.module, &llvm::errs()));
    EXPECT_FALSE(read.module->getGlobalVariable("__bifl_local_size"));
    const cmpbe_chunk_SYMB *local = symbol_named(*read.module, "__bifl_local_size");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->symd->size, 32u);
    /* Two reads ask for the place of the whole 32-byte value. */
    unsigned value_reads = 0;
    for (llvm::CallInst *call : calls_of(*read.module, llvm::KestrinIntrinsic::kestrin_ld_uniform_fau)) {
        auto *place = llvm::dyn_cast<llvm::Instruction>(call->getArgOperand(1));
        while (place && !llvm::isa<llvm::CallInst>(place))
            place = llvm::dyn_cast<llvm::Instruction>(place->getOperand(0));
        ASSERT_TRUE(place);
        const uint64_t total =
            llvm::cast<llvm::ConstantInt>(llvm::cast<llvm::CallInst>(place)->getArgOperand(1))->getZExtValue();
        if (total == 32) {
            EXPECT_TRUE(call->getType()->isIntegerTy(64));
            ++value_reads;
        }
    }
    EXPECT_EQ(value_reads, 2u);
    EXPECT_NE(print(*read.module).find(", 16\n"), std::string::npos); /* the third element's byte offset */

    /* An address that escapes cannot be a symbol read. */
    std::unique_ptr<llvm::Module> escaping = bifl_test_parse(
        head + "define void @k([3 x i64] addrspace(999)* addrspace(1)* %o) {\n"
               "  store [3 x i64] addrspace(999)* @__bifl_global_size, [3 x i64] addrspace(999)* addrspace(1)* %o\n"
               "  ret void\n}\n",
        owner.getLLVMContext());
    ASSERT_TRUE(escaping);
    clcc_kernel_module refused;
    EXPECT_EQ(kestrin_prepare_kernel_module(options, *escaping, *escaping->getFunction("k"), records, refused), 2u);
}

TEST(kernel_module, block_call_through_a_stored_field_becomes_direct)
{
    KestrinContext owner;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        "target datalayout = \"" LAYOUT_64 "\"\ntarget triple = \"kestrin\"\n"
        "%block = type { i32, i32, void (i8*)* }\n"
        "define internal void @invoke(i8* %b) noinline {\n  ret void\n}\n"
        "define void @k() {\n"
        "  %b = alloca %block\n"
        "  %f = getelementptr %block, %block* %b, i32 0, i32 2\n"
        "  store void (i8*)* @invoke, void (i8*)** %f\n"
        "  %g = getelementptr %block, %block* %b, i32 0, i32 2\n"
        "  %c = load void (i8*)*, void (i8*)** %g\n"
        "  %p = bitcast %block* %b to i8*\n"
        "  call void %c(i8* %p)\n  ret void\n}\n",
        owner.getLLVMContext());
    ASSERT_TRUE(module);
    std::vector<llvm::Function *> callees;
    EXPECT_TRUE(kestrin_resolve_indirect_calls(*module->getFunction("k"), callees));
    ASSERT_EQ(callees.size(), 1u);
    EXPECT_EQ(callees[0], module->getFunction("invoke"));
    EXPECT_FALSE(kestrin_resolve_indirect_calls(*module->getFunction("k"), callees));
}

TEST(kernel_module, annotations_keep_nothing_alive)
{
    KestrinContext owner;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        "@.str = private constant [4 x i8] c\"ann\\00\", section \"llvm.metadata\"\n"
        "@llvm.global.annotations = appending global [1 x { i8*, i8*, i8*, i32, i8* }] [{ i8*, i8*, i8*, i32, i8* }"
        " { i8* bitcast (void ()* @f to i8*), i8* getelementptr ([4 x i8], [4 x i8]* @.str, i32 0, i32 0),"
        " i8* getelementptr ([4 x i8], [4 x i8]* @.str, i32 0, i32 0), i32 1, i8* null }], section \"llvm.metadata\"\n"
        "define void @f() {\n  ret void\n}\n"
        "define void @k() {\n  ret void\n}\n",
        owner.getLLVMContext());
    ASSERT_TRUE(module);
    kestrin_strip_unused_globals(*module, module->getFunction("k"));
    EXPECT_FALSE(module->getGlobalVariable("llvm.global.annotations", true));
    EXPECT_FALSE(module->getFunction("f"));
    EXPECT_FALSE(module->getGlobalVariable(".str", true));
    EXPECT_TRUE(module->getFunction("k"));
}

TEST(kernel_module, named_metadata_lists)
{
    KestrinContext owner;
    std::unique_ptr<llvm::Module> module =
        bifl_test_parse("define void @a() {\n  ret void\n}\ndefine void @b() {\n  ret void\n}\n",
                        owner.getLLVMContext());
    llvm::Function *a = module->getFunction("a");
    llvm::Function *b = module->getFunction("b");
    EXPECT_FALSE(kestrin_named_md_lists(*module, "kernel", a));
    kestrin_named_md_add(*module, a, "kernel");
    kestrin_named_md_add(*module, a, "kernel");
    kestrin_named_md_add(*module, b, "kernel");
    EXPECT_EQ(module->getNamedMetadata("kernel")->getNumOperands(), 2u);
    EXPECT_TRUE(kestrin_named_md_lists(*module, "kernel", b));
    EXPECT_EQ(kestrin_named_md_first_value(*module, "kernel"), a);
    kestrin_named_md_set(*module, b, "kernel");
    EXPECT_EQ(kestrin_named_md_first_value(*module, "kernel"), b);
    EXPECT_EQ(module->getNamedMetadata("kernel")->getNumOperands(), 1u);
    kestrin_named_md_erase(*module, "kernel");
    EXPECT_FALSE(module->getNamedMetadata("kernel"));
}

/* Every kernel of piglit's OpenCL C programs that build: the prepared
 * module verifies and keeps the GPU's rules, is entered by one
 * parameterless entry, holds no OpenCL opaque type and no run-time value in
 * global memory, reads every argument through a symbol, and is the same on
 * a second run. */
TEST_F(prepared, piglit_kernels_prepare_soundly_and_deterministically)
{
    const std::string root = CLCC_TEST_PIGLIT_BUILD_DIR "/../../../..";
    std::vector<std::string> paths = clcc_test_cl_sources(root + "/tests/cl/program/execute");
    const std::vector<std::string> more = clcc_test_cl_sources(root + "/tests/cl/program/build");
    paths.insert(paths.end(), more.begin(), more.end());
    ASSERT_FALSE(paths.empty()) << root;
    size_t kernels = 0, refused = 0;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        clcc_compiler *program = make();
        if (clcc_build(program, text.str().c_str(), "") != 0 || !program->module)
            continue; /* options of its own, or a program error */
        for (const std::string &name : kernel_names(program)) {
            SCOPED_TRACE(name);
            std::string printed[2];
            for (std::string &run : printed) {
                std::unique_ptr<llvm::Module> copy = llvm::CloneModule(*program->module);
                llvm::Function *function = copy->getFunction(name);
                ASSERT_TRUE(function);
                clcc_record_allocator records;
                clcc_kernel_module out;
                const uint32_t status = kestrin_prepare_kernel_module(clcc_build_options_for(*program, name), *copy,
                                                                      *function, records, out);
                if (status != 0) {
                    /* Only arguments the GPU cannot take are refused. */
                    bool unsupported = false;
                    for (llvm::Argument &argument : program->module->getFunction(name)->args()) {
                        const uint32_t kind = clcc_opencl_type_kind(argument.getType());
                        unsupported |= kind == 1 || kind == 27 || argument.getType()->isArrayTy();
                    }
                    EXPECT_TRUE(unsupported) << status;
                    ++refused;
                    break;
                }
                llvm::Module &k = *out.module;
                std::string errors;
                llvm::raw_string_ostream error_stream(errors);
                EXPECT_FALSE(llvm::verifyModule(k, &error_stream)) << error_stream.str();
                /* The GPU's own rules hold too, and the run-time values are
                 * symbols, never global memory. */
                clcc_build_log validation_log(error_stream);
                clcc_build_options options = clcc_build_options_for(*program, name);
                options.log = &validation_log;
                EXPECT_TRUE(kestrin_validate_module(k, options)) << error_stream.str();
                for (const llvm::GlobalVariable &variable : k.globals())
                    EXPECT_FALSE(variable.getName().startswith("__bifl_") && variable.getAddressSpace() == 1)
                        << variable.getName().str();
                run = print(k);
                EXPECT_EQ(run.find("%opencl."), std::string::npos);
                unsigned entries = 0;
                for (const llvm::Function &function : k)
                    entries += function.getName().endswith(".entry");
                EXPECT_EQ(entries, 1u);
                EXPECT_TRUE(out.entry->arg_empty());
                /* Every value argument has a symbol that something reads. */
                const llvm::Function &source = *program->module->getFunction(name);
                for (const llvm::Argument &argument : source.args()) {
                    const cmpbe_chunk_SYMB *symbol =
                        symbol_named(k, "kernel_param_" + std::to_string(argument.getArgNo()));
                    EXPECT_TRUE(symbol) << argument.getArgNo();
                }
            }
            EXPECT_EQ(printed[0], printed[1]);
            ++kernels;
        }
    }
    EXPECT_GT(kernels, 100u);
    printf("kernel modules over piglit: %zu kernels prepared, %zu refused\n", kernels, refused);
}

} // namespace

/* Builtins the GPU computes itself reach the prepared kernel as the GPU's
 * operations: no call of them is left, and the library's work-item
 * functions are inlined down to the GPU's id intrinsics. */
TEST_F(prepared, builtins_become_gpu_operations)
{
    ASSERT_EQ(prepare("kernel void k(global uint *u, global int *i, global float4 *f) {\n"
                      "    size_t g = get_global_id(0);\n"
                      "    u[g] = max(u[g], 7u) + popcount(u[g]);\n"
                      "    i[g] = clamp(i[g], -3, 3);\n"
                      "    barrier(CLK_GLOBAL_MEM_FENCE);\n"
                      "    f[g] = fma(f[g], f[g], 1.0f) + fmax(f[g], 2.0f);\n"
                      "}\n",
                      "k"),
              0u);
    EXPECT_EQ(bifl_test_verify(module()), "");
    for (const llvm::Function &function : module())
        for (const char *builtin : { "_Z3max", "_Z8popcount", "_Z5clamp", "_Z3fma", "_Z4fmax", "_Z7barrier",
                                     "_Z13get_global_id" })
            EXPECT_FALSE(function.getName().startswith(builtin) && !function.use_empty()) << function.getName().str();
    EXPECT_FALSE(calls_of(module(), llvm::KestrinIntrinsic::kestrin_maxu).empty());
    EXPECT_FALSE(calls_of(module(), llvm::KestrinIntrinsic::kestrin_clamps).empty());
    EXPECT_FALSE(calls_of(module(), llvm::KestrinIntrinsic::kestrin_fmax).empty());
    EXPECT_FALSE(calls_of(module(), llvm::KestrinIntrinsic::kestrin_barrier).empty());
    EXPECT_FALSE(calls_of(module(), llvm::KestrinIntrinsic::kestrin_get_workgroup_id).empty());
    bool ctpop = false, fma = false;
    for (const llvm::Function &function : module()) {
        ctpop = ctpop || (function.getIntrinsicID() == llvm::Intrinsic::ctpop && !function.use_empty());
        fma = fma || (function.getIntrinsicID() == llvm::Intrinsic::fma && !function.use_empty());
    }
    EXPECT_TRUE(ctpop);
    EXPECT_TRUE(fma);
}

/* Image reads and writes of a prepared kernel are the GPU's texture,
 * texel-address and converting load and store operations. */
TEST_F(prepared, image_accesses_become_gpu_operations)
{
    ASSERT_EQ(prepare("kernel void k(read_only image2d_t in, sampler_t s, write_only image2d_t out,\n"
                      "              read_only image2d_t plain) {\n"
                      "    int2 p = (int2)(get_global_id(0), get_global_id(1));\n"
                      "    float4 v = read_imagef(in, s, (float2)(p.x, p.y)) + read_imagef(plain, p);\n"
                      "    write_imagef(out, p, v);\n"
                      "}\n",
                      "k"),
              0u);
    EXPECT_EQ(bifl_test_verify(module()), "");
    for (const llvm::Function &function : module())
        EXPECT_FALSE((function.getName().contains("read_image") || function.getName().contains("write_image")) &&
                     !function.use_empty())
            << function.getName().str();
    EXPECT_EQ(calls_of(module(), llvm::KestrinIntrinsic::kestrin_texture).size(), 1u);
    EXPECT_EQ(calls_of(module(), llvm::KestrinIntrinsic::kestrin_ld_cvt).size(), 1u);
    EXPECT_EQ(calls_of(module(), llvm::KestrinIntrinsic::kestrin_st_cvt).size(), 1u);
    EXPECT_EQ(calls_of(module(), llvm::KestrinIntrinsic::kestrin_lea_attr_tex_f32).size(), 2u);
}
