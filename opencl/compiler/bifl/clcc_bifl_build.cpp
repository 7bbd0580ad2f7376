/* The build-time tool that makes the builtin-function library: compiles the
 * library's OpenCL C sources with the driver's own front end for the 64-bit
 * GPU (so names, typedefs and address spaces are those user programs
 * reference), links them, internalises the library's own helpers (prefix
 * "__bifl_"), moves the run-time values it declares to their own address
 * space, turns the calls of the stand-ins of bifl.h into the instructions
 * they stand for, simplifies the bodies and writes LLVM bitcode and a C++
 * source that embeds it.
 *
 *     clcc_bifl_build <out.bc> <out.cpp> <include dir> <source.cl>...
 *
 * A host tool: it prints to the standard streams and exits 1 on failure. */
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/Pass.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Linker/Linker.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar.h>
#include <llvm/Transforms/Scalar/EarlyCSE.h>
#include <llvm/Transforms/Scalar/SROA.h>
#include <llvm/Transforms/Utils.h>
#include <llvm/Pass.h>
#include <llvm/Transforms/IPO.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

const char library_triple[] = "kestrin";
const char library_layout[] = "e-m:e-i64:64-i128:128-n8:16:32:64";

std::unique_ptr<llvm::Module> compile(const std::string &path, const std::string &include_dir,
                                      llvm::LLVMContext &context)
{
    llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> text = llvm::MemoryBuffer::getFile(path, false, true);
    if (!text) {
        fprintf(stderr, "%s: cannot read\n", path.c_str());
        return nullptr;
    }
    clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
    std::vector<std::string> options = { "-cl-std=CL2.0", "-O2", "-I", include_dir };
    uint32_t status = driver.parse_options(options, CLCC_OPERATION_COMPILE);
    std::unique_ptr<llvm::Module> module;
    if (status == 0) {
        std::unique_ptr<clcc_frontend> frontend(clcc_frontend::create(driver, &status));
        if (frontend) {
            frontend->set_main_source((*text)->getBuffer());
            status = frontend->run(path, context, &module);
        }
    }
    driver.log_stream.flush();
    if (!driver.log_text.empty())
        fprintf(stderr, "%s:\n%s", path.c_str(), driver.log_text.c_str());
    if (status != 0 || !module) {
        fprintf(stderr, "%s: compile failed (status %u)\n", path.c_str(), status);
        return nullptr;
    }
    return module;
}

/* An atomic stand-in "__bifl_atomic.<operation>.<type>.<space>[.<order>]"
 * as the read-modify-write or compare-and-swap it names (the front end
 * has no atomic builtins of its own), relaxed without an order, else with
 * the LLVM ordering of the C11 order named; the old value, or null for a
 * name that is none of these. */
llvm::Value *lower_atomic(llvm::IRBuilder<> &builder, llvm::CallInst &call, llvm::StringRef name)
{
    llvm::SmallVector<llvm::StringRef, 5> parts;
    name.split(parts, '.');
    if (parts.size() != 4 && parts.size() != 5)
        return nullptr;
    const llvm::StringRef operation = parts[1];
    const bool is_signed = parts[2] == "int" || parts[2] == "long";
    llvm::Value *pointer = call.getArgOperand(0);
    const llvm::MaybeAlign align(call.getType()->getPrimitiveSizeInBits() / 8);
    auto ordering = llvm::AtomicOrdering::Monotonic;
    if (parts.size() == 5) {
        const std::pair<const char *, llvm::AtomicOrdering> orders[] = {
            { "relaxed", llvm::AtomicOrdering::Monotonic },
            { "acquire", llvm::AtomicOrdering::Acquire },
            { "release", llvm::AtomicOrdering::Release },
            { "acq_rel", llvm::AtomicOrdering::AcquireRelease },
            { "seq_cst", llvm::AtomicOrdering::SequentiallyConsistent },
        };
        bool known = false;
        for (const auto &[text, order] : orders)
            if (parts[4] == text) {
                ordering = order;
                known = true;
            }
        if (!known)
            return nullptr;
    }
    if (operation == "cmpxchg") {
        if (call.arg_size() != 3)
            return nullptr;
        llvm::Value *pair = builder.CreateAtomicCmpXchg(pointer, call.getArgOperand(1), call.getArgOperand(2), align,
                                                        ordering,
                                                        llvm::AtomicCmpXchgInst::getStrongestFailureOrdering(ordering));
        return builder.CreateExtractValue(pair, 0);
    }
    const std::pair<const char *, llvm::AtomicRMWInst::BinOp> operations[] = {
        { "add", llvm::AtomicRMWInst::Add },
        { "sub", llvm::AtomicRMWInst::Sub },
        { "xchg", llvm::AtomicRMWInst::Xchg },
        { "and", llvm::AtomicRMWInst::And },
        { "or", llvm::AtomicRMWInst::Or },
        { "xor", llvm::AtomicRMWInst::Xor },
        { "min", is_signed ? llvm::AtomicRMWInst::Min : llvm::AtomicRMWInst::UMin },
        { "max", is_signed ? llvm::AtomicRMWInst::Max : llvm::AtomicRMWInst::UMax },
    };
    for (const auto &[text, op] : operations)
        if (operation == text && call.arg_size() == 2)
            return builder.CreateAtomicRMW(op, pointer, call.getArgOperand(1), align, ordering);
    return nullptr;
}

/* The work-group collectives' local scratch: one 8-byte slot per work-item
 * of the largest work-group, made once; OpenCL C declares local memory
 * only inside kernels. */
llvm::GlobalVariable *group_scratch(llvm::Module &module)
{
    const char *name = "__bifl_group_scratch_slots";
    if (llvm::GlobalVariable *made = module.getGlobalVariable(name, true))
        return made;
    llvm::Type *type = llvm::ArrayType::get(llvm::Type::getInt64Ty(module.getContext()), 1024);
    return new llvm::GlobalVariable(module, type, false, llvm::GlobalValue::InternalLinkage,
                                    llvm::UndefValue::get(type), name, nullptr, llvm::GlobalValue::NotThreadLocal, 3);
}

/* What OpenCL C cannot write through the front end, written as calls of
 * declared stand-ins (bifl.h): a fence, va_start, va_end, va_arg of the
 * stand-in's result type, relaxed atomics, casts between pipes,
 * reservation ids and what they stand for. Each call becomes its
 * instruction and the stand-in goes. */
void lower_stand_ins(llvm::Module &module)
{
    std::vector<llvm::Function *> stand_ins;
    for (llvm::Function &f : module)
        if (f.isDeclaration() && f.getName().startswith("__bifl_"))
            stand_ins.push_back(&f);
    for (llvm::Function *f : stand_ins) {
        const llvm::StringRef name = f->getName();
        while (!f->use_empty()) {
            auto *call = llvm::cast<llvm::CallInst>(f->user_back());
            llvm::IRBuilder<> builder(call);
            llvm::Value *replacement = nullptr;
            if (name == "__bifl_fence") {
                builder.CreateFence(llvm::AtomicOrdering::SequentiallyConsistent, llvm::SyncScope::System);
            } else if (name == "__bifl_va_start" || name == "__bifl_va_end") {
                builder.CreateIntrinsic(name == "__bifl_va_start" ? llvm::Intrinsic::vastart : llvm::Intrinsic::vaend,
                                        {}, { builder.CreateBitCast(call->getArgOperand(0), builder.getInt8PtrTy()) });
            } else if (name.startswith("__bifl_va_arg_")) {
                replacement = builder.CreateVAArg(call->getArgOperand(0), call->getType());
            } else if (name.startswith("__bifl_atomic.")) {
                replacement = lower_atomic(builder, *call, name);
                if (!replacement)
                    break;
            } else if (name.startswith("__bifl_cast_")) {
                replacement = builder.CreateBitOrPointerCast(call->getArgOperand(0), call->getType());
            } else if (name == "__bifl_group_scratch") {
                replacement = builder.CreatePointerCast(group_scratch(module), call->getType());
            } else if (name == "__bifl_atomic_cmpxchg") {
                llvm::Value *pair = builder.CreateAtomicCmpXchg(
                    call->getArgOperand(0), call->getArgOperand(1), call->getArgOperand(2), llvm::MaybeAlign(4),
                    llvm::AtomicOrdering::Monotonic, llvm::AtomicOrdering::Monotonic);
                replacement = builder.CreateExtractValue(pair, 0);
            } else {
                break; /* a GPU intrinsic or a runtime value: kept */
            }
            if (replacement)
                call->replaceAllUsesWith(replacement);
            call->eraseFromParent();
        }
        if (f->use_empty())
            f->eraseFromParent();
    }
}

/* The address space of the values the runtime writes into every dispatch
 * (work sizes, offsets, the printf ring's address): the kernel reads them
 * from uniform storage through the container's symbols. */
const unsigned runtime_value_space = 999;

/* Rebuilds the users of `from` (a pointer into a run-time value) over `to`,
 * the same pointer in the run-time value space. Only reads are possible:
 * the values belong to the dispatch. */
bool rebase_users(llvm::Value *from, llvm::Value *to)
{
    std::vector<llvm::User *> users(from->user_begin(), from->user_end());
    for (llvm::User *user : users) {
        llvm::Value *rebuilt = nullptr;
        if (auto *load = llvm::dyn_cast<llvm::LoadInst>(user)) {
            if (load->isVolatile() || load->isAtomic())
                return false;
            llvm::IRBuilder<> builder(load);
            llvm::LoadInst *copy = builder.CreateAlignedLoad(load->getType(), to, load->getAlign());
            copy->copyMetadata(*load);
            copy->takeName(load);
            load->replaceAllUsesWith(copy);
            load->eraseFromParent();
            continue;
        }
        auto *pointer_type = llvm::dyn_cast<llvm::PointerType>(user->getType());
        llvm::Type *retyped =
            pointer_type ? llvm::PointerType::get(pointer_type->getPointerElementType(), runtime_value_space) : nullptr;
        if (auto *expression = llvm::dyn_cast<llvm::ConstantExpr>(user)) {
            auto *base = llvm::cast<llvm::Constant>(to);
            if (auto *gep = llvm::dyn_cast<llvm::GEPOperator>(expression)) {
                llvm::SmallVector<llvm::Constant *, 4> indices;
                for (llvm::Use &index : gep->indices())
                    indices.push_back(llvm::cast<llvm::Constant>(index.get()));
                rebuilt = llvm::ConstantExpr::getGetElementPtr(gep->getSourceElementType(), base, indices,
                                                               gep->isInBounds());
            } else if (expression->getOpcode() == llvm::Instruction::BitCast && retyped) {
                rebuilt = llvm::ConstantExpr::getBitCast(base, retyped);
            }
        } else if (auto *gep = llvm::dyn_cast<llvm::GetElementPtrInst>(user)) {
            llvm::IRBuilder<> builder(gep);
            llvm::SmallVector<llvm::Value *, 4> indices(gep->idx_begin(), gep->idx_end());
            rebuilt = gep->isInBounds() ? builder.CreateInBoundsGEP(gep->getSourceElementType(), to, indices)
                                        : builder.CreateGEP(gep->getSourceElementType(), to, indices);
        } else if (llvm::isa<llvm::BitCastInst>(user) && retyped) {
            llvm::IRBuilder<> builder(llvm::cast<llvm::Instruction>(user));
            rebuilt = builder.CreateBitCast(to, retyped);
        }
        if (!rebuilt || !rebase_users(user, rebuilt))
            return false;
        if (auto *instruction = llvm::dyn_cast<llvm::Instruction>(user))
            instruction->eraseFromParent();
        else if (auto *constant = llvm::dyn_cast<llvm::Constant>(user))
            constant->destroyConstant();
    }
    return true;
}

/* The library declares the run-time values `__global` (OpenCL C cannot
 * name their address space on an extern variable); every `__bifl_`
 * variable it declares without defining moves to the run-time value space.
 * False, with a message, when one is used other than by reading it. */
bool move_runtime_values(llvm::Module &module)
{
    std::vector<llvm::GlobalVariable *> values;
    for (llvm::GlobalVariable &g : module.globals())
        if (g.isDeclaration() && g.getName().startswith("__bifl_") && g.getAddressSpace() != runtime_value_space)
            values.push_back(&g);
    for (llvm::GlobalVariable *old : values) {
        auto *moved = new llvm::GlobalVariable(module, old->getValueType(), old->isConstant(),
                                               llvm::GlobalValue::ExternalLinkage, nullptr, "", nullptr,
                                               llvm::GlobalValue::NotThreadLocal, runtime_value_space);
        moved->takeName(old);
        moved->setAlignment(old->getAlign());
        if (!rebase_users(old, moved)) {
            fprintf(stderr, "%s: the library does more than read this run-time value\n", moved->getName().str().c_str());
            return false;
        }
        old->eraseFromParent();
    }
    return true;
}

/* Whether `name` is a library helper: "__bifl_" itself, or the mangled
 * name of an overloaded one ("_Z<length>__bifl_..."). */
bool is_helper(llvm::StringRef name)
{
    if (name.startswith("__bifl_"))
        return true;
    if (!name.consume_front("_Z"))
        return false;
    size_t length = 0;
    return !name.consumeInteger(10, length) && name.startswith("__bifl_");
}

/* What user code never calls stays inside the library; the front end's
 * program records (named metadata) would only be appended to every
 * program. */
void finish(llvm::Module &module)
{
    lower_stand_ins(module);
    for (llvm::Function &f : module) {
        if (f.isDeclaration())
            continue;
        if (is_helper(f.getName()))
            f.setLinkage(llvm::GlobalValue::InternalLinkage);
        /* Bodies are copied into programs and optimised there again. */
        f.removeFnAttr(llvm::Attribute::OptimizeNone);
        f.removeFnAttr(llvm::Attribute::NoInline);
    }
    for (llvm::GlobalVariable &g : module.globals())
        if (!g.isDeclaration() && g.getName().startswith("__bifl_"))
            g.setLinkage(llvm::GlobalValue::InternalLinkage);
    std::vector<llvm::NamedMDNode *> named;
    for (llvm::NamedMDNode &n : module.named_metadata())
        if (n.getName() != "llvm.module.flags")
            named.push_back(&n);
    for (llvm::NamedMDNode *n : named)
        module.eraseNamedMetadata(n);
    module.setTargetTriple(library_triple);
    module.setDataLayout(library_layout);

    llvm::legacy::PassManager passes;
    passes.add(llvm::createSROAPass());
    passes.add(llvm::createEarlyCSEPass());
    passes.add(llvm::createInstructionCombiningPass());
    passes.add(llvm::createCFGSimplificationPass());
    passes.add(llvm::createGlobalDCEPass());
    passes.run(module);
}

bool write_file(const std::string &path, llvm::StringRef bytes)
{
    std::error_code error;
    llvm::raw_fd_ostream out(path, error, llvm::sys::fs::OF_None);
    if (error) {
        fprintf(stderr, "%s: %s\n", path.c_str(), error.message().c_str());
        return false;
    }
    out << bytes;
    return true;
}

/* The bitcode as a constant array the driver reads in place. */
std::string embedding_source(llvm::StringRef bytes)
{
    std::string text = "/* Generated by clcc_bifl_build from the library's OpenCL C sources. */\n"
                       "#include \"opencl/compiler/zuno_clcc_bifl.h\"\n\n"
                       "alignas(16) static const uint8_t bifl_bitcode[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0)
            text += "\n   ";
        text += " " + std::to_string(static_cast<uint8_t>(bytes[i])) + ",";
    }
    text += "\n};\n\nbifl_library_entry bifl_embedded_library()\n{\n"
            "    return { 1, bifl_bitcode, sizeof bifl_bitcode };\n}\n";
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: clcc_bifl_build <out.bc> <out.cpp> <include dir> <source.cl>...\n");
        return 1;
    }
    KestrinContext context;
    std::unique_ptr<llvm::Module> library;
    for (int i = 4; i < argc; ++i) {
        std::unique_ptr<llvm::Module> piece = compile(argv[i], argv[3], context.getLLVMContext());
        if (!piece)
            return 1;
        if (!library) {
            library = std::move(piece);
        } else if (llvm::Linker::linkModules(*library, std::move(piece))) {
            fprintf(stderr, "%s: cannot be linked with the sources before it\n", argv[i]);
            return 1;
        }
    }
    library->setModuleIdentifier("bifl");
    library->setSourceFileName("bifl");
    if (!move_runtime_values(*library))
        return 1;
    finish(*library);
    std::string problems;
    llvm::raw_string_ostream verifier(problems);
    if (llvm::verifyModule(*library, &verifier)) {
        fprintf(stderr, "the library does not verify:\n%s\n", verifier.str().c_str());
        return 1;
    }
    std::string bitcode;
    {
        llvm::raw_string_ostream out(bitcode);
        llvm::WriteBitcodeToFile(*library, out);
    }
    if (!write_file(argv[1], bitcode) || !write_file(argv[2], embedding_source(bitcode)))
        return 1;
    return 0;
}
