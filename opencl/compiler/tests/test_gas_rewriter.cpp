/* The generic-pointer rewriter: accesses with a visible source space become
 * specific in place, the others a run-time test over three blocks with the
 * value through a PHI node; atomics keep ordering and scope on every path.
 * Every output passes LLVM's verifier and keeps no generic access. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <stdint.h>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassRegistry.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// Pasted in front of each row's IR by string literal concatenation, so the newline at its end is
// needed to close the directive. It has no "p" entry, so LLVM's default of 64-bit pointers holds
// in each address space, which is why the second row can expect "ptrtoint ... to i64".
#define LAYOUT "target datalayout = \"e-i64:64-n8:16:32:64\"\n"

// A row may leave out its last member. The default of 0 then makes the test demand that none of
// the segment reads appears at all, as in the rows where the source space is visible.
struct gas_case {
    const char *what;
    const char *ir;
    // Entries are pieces of printed IR. One that ends in "%" leaves the number of an unnamed value
    // open, and one that ends in ":" matches a block's label and not a branch to it, which prints
    // the name without the colon.
    std::vector<const char *> expected; /* in order in the printed module */
    // Plain substrings, so a short entry is a wide ban: "gas_rw" rules out every block whose name
    // starts that way, and "phi" a PHI node of any type.
    std::vector<const char *> absent;   /* nowhere in it */
    /* Each segment's base read and size loaded this often: once for each
     * function with run-time accesses, at the top of its entry block, and
     * shared by them all (not counted when -1). */
    int segment_tests = 0;
};

// The rows differ in how much of a pointer's origin the IR shows. In the last one %a and %b lead
// back to casts from spaces 3 and 1, so the call changes from p4i8.p4i8 to p3i8.p1i8; %p has no
// visible source, so its operand stays p4i8 and, unlike a load, gets no run-time blocks. When an
// access opens a later block, that block keeps its name and holds the private path: "use:" comes
// where "gas_rw_prels:" stands in the second row.
const gas_case gas_cases[] = {
    { "a local cast behind address computations becomes a plain local load",
      LAYOUT "define i32 @f(i32 addrspace(3)* %l) {\n"
             " %g = addrspacecast i32 addrspace(3)* %l to i32 addrspace(4)*\n"
             " %e = getelementptr i32, i32 addrspace(4)* %g, i32 2\n"
             " %b = bitcast i32 addrspace(4)* %e to float addrspace(4)*\n"
             " %v = load float, float addrspace(4)* %b, align 4\n"
             " %d = load i32, i32 addrspace(4)* %g, align 4\n"
             " %r = fptosi float %v to i32\n %s = add i32 %r, %d\n ret i32 %s\n}\n",
      { "%1 = addrspacecast float addrspace(4)* %b to float addrspace(3)*", "load float, float addrspace(3)* %1",
        "%d = load i32, i32 addrspace(3)* %l, align 4" },
      { "gas_rw", "__to_", "load float, float addrspace(4)*" } },
    { "a load through an argument gets the three-way test and a PHI node",
      LAYOUT "define i32 @f(i32 addrspace(4)* %p) {\nentry:\n %x = add i32 1, 2\n"
             " %v = load i32, i32 addrspace(4)* %p, align 4\n %r = add i32 %v, %x\n ret i32 %r\n}\n",
      { "entry:", "call i64 @llvm.kestrin.local.segment.base.address()", "@__bifl_local_mem_size",
        "call i64 @llvm.kestrin.private.segment.base.address()", "@__bifl_private_mem_size", "%x = add i32 1, 2",
        "br label %gas_rw__to_global_cond", "gas_rw__to_global_cond:", "ptrtoint i32 addrspace(4)* %p to i64",
        "icmp ne i32 addrspace(1)* %", "gas_rw__to_global_true:", "load i32, i32 addrspace(1)* %",
        "br label %gas_rw_postls", "gas_rw__to_local_cond:", "select i1 %", "icmp ne i32 addrspace(3)* %",
        "gas_rw__to_local_true:", "load i32, i32 addrspace(3)* %", "gas_rw_prels:", "select i1 %",
        "load i32, i32* %", "gas_rw_postls:", "phi i32 [ %", "%gas_rw_prels ], [ %",
        "%gas_rw__to_local_true ], [ %", "%gas_rw__to_global_true ]", "add i32 %" },
      { "addrspace(4)* %p, align", "call i8 addrspace(1)* @__to_global" },
      1 },
    { "a store gets the same blocks and no PHI node",
      LAYOUT "define void @f(i32 addrspace(4)* %p, i32 %v) {\n store volatile i32 %v, i32 addrspace(4)* %p, align 8\n"
             " ret void\n}\n",
      { "gas_rw__to_global_cond:", "store volatile i32 %v, i32 addrspace(1)* %", "gas_rw__to_local_cond:",
        "store volatile i32 %v, i32 addrspace(3)* %", "store volatile i32 %v, i32* %", ", align 8",
        "gas_rw_postls:" },
      { "phi", "gas_rw_prels" },
      1 },
    { "accesses of one pointer on two branches each get their own tests, over bounds read once",
      LAYOUT "define i8 @f(i8 addrspace(4)* %p, i1 %c) {\nentry:\n br i1 %c, label %a, label %b\n"
             "a:\n %x = load i8, i8 addrspace(4)* %p\n ret i8 %x\n"
             "b:\n %y = load i8, i8 addrspace(4)* %p\n ret i8 %y\n}\n",
      { "entry:", "call i64 @llvm.kestrin.local.segment.base.address()",
        "br i1 %c, label %gas_rw__to_global_cond, label %gas_rw__to_global_cond", "ptrtoint", "a:", "ptrtoint",
        "b:" },
      { "load i8, i8 addrspace(4)*" },
      1 },
    { "the first access of a later block has its predecessors redirected",
      LAYOUT "define i32 @f(i32 addrspace(4)* %p, i1 %c) {\nentry:\n br i1 %c, label %use, label %skip\n"
             "use:\n %v = load i32, i32 addrspace(4)* %p\n ret i32 %v\nskip:\n ret i32 0\n}\n",
      { "br i1 %c, label %gas_rw__to_global_cond, label %skip", "gas_rw__to_global_cond:",
        "gas_rw__to_local_cond:", "use:", "gas_rw_postls:" },
      { "gas_rw_prels" },
      1 },
    { "other spaces are not touched",
      LAYOUT "define i32 @f(i32 addrspace(1)* %g, i32 addrspace(3)* %l, i32* %q) {\n"
             " %a = load i32, i32 addrspace(1)* %g\n %b = load i32, i32 addrspace(3)* %l\n"
             " store i32 %a, i32* %q\n ret i32 %b\n}\n",
      { "%a = load i32, i32 addrspace(1)* %g", "%b = load i32, i32 addrspace(3)* %l", "store i32 %a, i32* %q" },
      { "gas_rw", "__to_" } },
    { "an atomic load keeps its ordering and scope on every path",
      LAYOUT "define i32 @f(i32 addrspace(4)* %p) {\n"
             " %v = load atomic i32, i32 addrspace(4)* %p syncscope(\"workgroup\") acquire, align 4\n ret i32 %v\n}\n",
      { "load atomic i32, i32 addrspace(1)* %", "syncscope(\"workgroup\") acquire",
        "load atomic i32, i32 addrspace(3)* %", "syncscope(\"workgroup\") acquire", "load atomic i32, i32* %",
        "syncscope(\"workgroup\") acquire" },
      {},
      1 },
    { "read-modify-writes and compare-exchanges are rewritten too",
      LAYOUT "define i32 @f(i32 addrspace(4)* %p, i32 addrspace(1)* %g) {\n"
             " %c = addrspacecast i32 addrspace(1)* %g to i32 addrspace(4)*\n"
             " %x = cmpxchg i32 addrspace(4)* %c, i32 1, i32 2 syncscope(\"agent\") seq_cst monotonic\n"
             " %o = atomicrmw add i32 addrspace(4)* %p, i32 5 syncscope(\"workgroup\") release\n"
             " %y = extractvalue { i32, i1 } %x, 0\n %r = add i32 %o, %y\n ret i32 %r\n}\n",
      { "cmpxchg i32 addrspace(1)* %g, i32 1, i32 2 syncscope(\"agent\") seq_cst monotonic",
        "atomicrmw add i32 addrspace(1)* %", "syncscope(\"workgroup\") release",
        "atomicrmw add i32 addrspace(3)* %", "syncscope(\"workgroup\") release", "atomicrmw add i32* %",
        "syncscope(\"workgroup\") release", "gas_rw_postls:", "phi i32" },
      { "addrspacecast i32 addrspace(1)* %g", "atomicrmw add i32 addrspace(4)*", "cmpxchg i32 addrspace(4)*" },
      1 },
    { "a size value the module names as something else keeps the conversions it needs as calls",
      LAYOUT "declare i32 @__bifl_local_mem_size()\n"
             "define i32 @f(i32 addrspace(4)* %p) {\n %v = load i32, i32 addrspace(4)* %p\n ret i32 %v\n}\n",
      { "gas_rw__to_global_cond:", "bitcast i32 addrspace(4)* %p to i8 addrspace(4)*",
        "call i8 addrspace(1)* @__to_global(i8 addrspace(4)* %", "gas_rw__to_local_cond:",
        "call i8 addrspace(3)* @__to_local(i8 addrspace(4)* %", "gas_rw_postls:" },
      { "load i32, i32 addrspace(4)*", "@__to_private(" },
      -1 },
    { "a memory copy takes its operands' visible spaces",
      LAYOUT "declare void @llvm.memcpy.p4i8.p4i8.i64(i8 addrspace(4)*, i8 addrspace(4)*, i64, i1)\n"
             "define void @f(i8 addrspace(3)* %l, i8 addrspace(1)* %g, i8 addrspace(4)* %p) {\n"
             " %a = addrspacecast i8 addrspace(3)* %l to i8 addrspace(4)*\n"
             " %b = addrspacecast i8 addrspace(1)* %g to i8 addrspace(4)*\n"
             " call void @llvm.memcpy.p4i8.p4i8.i64(i8 addrspace(4)* %a, i8 addrspace(4)* %b, i64 16, i1 false)\n"
             " call void @llvm.memcpy.p4i8.p4i8.i64(i8 addrspace(4)* %a, i8 addrspace(4)* %p, i64 4, i1 false)\n"
             " ret void\n}\n",
      { "call void @llvm.memcpy.p3i8.p1i8.i64(i8 addrspace(3)* %l, i8 addrspace(1)* %g, i64 16, i1 false)",
        "call void @llvm.memcpy.p3i8.p4i8.i64(i8 addrspace(3)* %l, i8 addrspace(4)* %p, i64 4, i1 false)" },
      { "gas_rw" } },
};

/* The module of `ir` after the rewriter, or null when `ir` does not parse. */
std::unique_ptr<llvm::Module> gas_rewritten(const std::string &ir, llvm::LLVMContext &context)
{
    std::unique_ptr<llvm::Module> module = bifl_test_parse(ir, context);
    // A failed parse is passed on as null for the caller to assert on; running the manager would
    // dereference it.
    if (module) {
        llvm::legacy::PassManager manager;
        // The manager takes ownership of the pass and deletes it when this block ends, before the
        // module is returned.
        manager.add(clcc_create_gas_rewriter_pass());
        // The module is changed in place, so the pointer returned below is the one that was
        // parsed.
        manager.run(*module);
    }
    return module;
}

} // namespace

TEST(gas_rewriter, generic_accesses_become_specific)
{
    for (const gas_case &c : gas_cases) {
        SCOPED_TRACE(c.what);
        // Declared before the module, so that it is destroyed after it: a module must not outlive
        // its context.
        llvm::LLVMContext context;
        std::unique_ptr<llvm::Module> module = gas_rewritten(c.ir, context);
        // A fatal assertion leaves the whole test function, so one row that does not parse also
        // keeps the later rows from running.
        ASSERT_TRUE(module);
        EXPECT_EQ(bifl_test_verify(*module), "");
        const std::string text = bifl_test_print(*module);
        bifl_test_expect_in_order(text, c.expected);
        for (const char *absent : c.absent)
            EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
        // A negative count belongs to the row whose IR declares @__bifl_local_mem_size as a
        // function. Its expectations are the conversion calls, so the reads below say nothing
        // about it.
        if (c.segment_tests < 0)
            continue;
        // The leading "call" and "load" matter: the printed module also holds the declarations of
        // the two intrinsics and the definitions of the two size variables, and these must not be
        // counted as reads.
        for (const char *read : { "call i64 @llvm.kestrin.local.segment.base.address()",
                                  "call i64 @llvm.kestrin.private.segment.base.address()",
                                  "load i32, i32 addrspace(999)* @__bifl_local_mem_size",
                                  "load i32, i32 addrspace(999)* @__bifl_private_mem_size" }) {
            int count = 0;
            // Searching on from at + 1 moves past the match just counted, so the loop ends. In the
            // row with accesses on two branches there are two sets of tests, yet each read must
            // still be found once.
            for (size_t at = text.find(read); at != std::string::npos; at = text.find(read, at + 1))
                ++count;
            EXPECT_EQ(count, c.segment_tests) << read << "\n" << text;
        }
    }
}

TEST(gas_rewriter, registered_under_its_argument)
{
    // Has to come before the lookup, which finds only passes that are already in the registry.
    clcc_initialize_passes();
    const llvm::PassInfo *info = llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("GASLdStRewriter"));
    // getPassInfo gives null for an unknown argument, and the lines below dereference the result.
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->getPassName().data(),
                 "Replace loads and stores to generic address space to AS specific loads and stores");
    // createPass hands a new object to the caller, so the unique_ptr is what frees it.
    std::unique_ptr<llvm::Pass> pass(info->createPass());
    EXPECT_TRUE(pass);
}

namespace {

/* One host block standing for generic memory: words [16, 32) are the local
 * segment, [32, 48) the private one, the others global. The local and
 * private memories are the shadows, so a path reads and writes the memory
 * of the space it chose. */
uint32_t gas_generic[56];
// Sixteen words of four bytes are 64 bytes, the value that the test's IR gives both segment size
// variables. The three must change together with the word ranges above.
uint32_t gas_local[16];
uint32_t gas_private[16];

} // namespace

/* The run-time form run in LLVM's interpreter: a load and a store through
 * a generic pointer each take the global, local or private path the
 * address's segment names, at both ends of each segment and just past it;
 * the loaded value comes through the PHI node. A cast to the local or
 * private space becomes the address moved into that space's memory, and
 * each segment's base read its address (as a constant: the interpreter
 * calls no function the process may have seen at the same address). */
TEST(gas_rewriter, run_time_accesses_take_the_path_of_their_segment)
{
    // The interpreter loads and stores through real host addresses, so the module's pointers must
    // be as wide as the host's. Without a "p" entry they would be 64 bits wide, so a 32-bit host
    // needs one.
    const std::string layout = sizeof(void *) == 8 ? "e-i64:64-n8:16:32:64" : "e-p:32:32-i64:64-n8:16:32:64";
    llvm::LLVMContext context;
    // The size variables are defined here with initial values because the interpreter really loads
    // them. @f loads before it stores, so its result is the value the word held before the call.
    std::unique_ptr<llvm::Module> module = gas_rewritten(
        "target datalayout = \"" + layout + "\"\n"
        "@__bifl_local_mem_size = addrspace(999) global i32 64\n"
        "@__bifl_private_mem_size = addrspace(999) global i32 64\n"
        "define i32 @f(i32 addrspace(4)* %p, i32 %v) {\nentry:\n %old = load i32, i32 addrspace(4)* %p, align 4\n"
        " store i32 %v, i32 addrspace(4)* %p, align 4\n ret i32 %old\n}\n",
        context);
    ASSERT_TRUE(module);
    ASSERT_EQ(bifl_test_verify(*module), "");

    // Collected first and replaced afterwards, since erasing an instruction while walking its
    // block would invalidate the iterator.
    std::vector<llvm::AddrSpaceCastInst *> casts;
    for (llvm::BasicBlock &block : *module->getFunction("f"))
        for (llvm::Instruction &instruction : block)
            if (auto *cast = llvm::dyn_cast<llvm::AddrSpaceCastInst>(&instruction))
                casts.push_back(cast);
    // Without any cast the next loop would do nothing, and the run would no longer test how the
    // paths reach their memories.
    ASSERT_FALSE(casts.empty());
    // Index 0 is the local segment and 1 the private one, in both arrays and in the loops that use
    // them.
    const uintptr_t base[2] = { (uintptr_t)&gas_generic[16], (uintptr_t)&gas_generic[32] };
    const uintptr_t memory[2] = { (uintptr_t)gas_local, (uintptr_t)gas_private };
    // An integer of pointer width, so the address arithmetic below wraps just as the host's does.
    llvm::Type *address = module->getDataLayout().getIntPtrType(context, 0);
    for (llvm::AddrSpaceCastInst *cast : casts) {
        const unsigned space = cast->getDestTy()->getPointerAddressSpace();
        ASSERT_TRUE(space == 1 || space == 3 || space == 0) << space;
        // New instructions go right before the cast, where its operand is already available and
        // every use of the cast is still to come.
        llvm::IRBuilder<> builder(cast);
        llvm::Value *at = builder.CreatePtrToInt(cast->getPointerOperand(), address);
        // Global words live in gas_generic itself, so a cast to space 1 keeps the address. The
        // other two move it by the distance between segment and shadow: generic word 18 is base[0]
        // + 8 bytes and becomes &gas_local[2]. If the shadow lies lower in memory the difference
        // wraps, and the addition wraps back.
        if (space != 1) {
            const int which = space == 3 ? 0 : 1;
            at = builder.CreateAdd(at, llvm::ConstantInt::get(address, (uint64_t)(memory[which] - base[which])));
        }
        // The uses must move to the new value first, because an instruction that still has uses
        // may not be erased.
        cast->replaceAllUsesWith(builder.CreateIntToPtr(at, cast->getDestTy()));
        cast->eraseFromParent();
    }
    for (int which = 0; which < 2; ++which) {
        llvm::Function *read = module->getFunction(std::string("llvm.kestrin.") + (which ? "private" : "local") +
                                                   ".segment.base.address");
        ASSERT_NE(read, nullptr) << which;
        // Each pass erases one call and with it one use, so the loop ends, and the declaration is
        // then unused as eraseFromParent requires.
        while (!read->use_empty()) {
            auto *call = llvm::cast<llvm::CallInst>(read->user_back());
            call->replaceAllUsesWith(llvm::ConstantInt::get(call->getType(), (uint64_t)base[which]));
            call->eraseFromParent();
        }
        read->eraseFromParent();
    }
    // Checked again because the module was edited by hand since the first check.
    ASSERT_EQ(bifl_test_verify(*module), "");
    // Fetched before std::move empties the module pointer below. It stays valid because the engine
    // then owns the same module.
    llvm::Function *f = module->getFunction("f");
    std::string error;
    std::unique_ptr<llvm::ExecutionEngine> engine(
        llvm::EngineBuilder(std::move(module)).setEngineKind(llvm::EngineKind::Interpreter).setErrorStr(&error).create());
    ASSERT_TRUE(engine) << error;

    for (const unsigned word : { 0u, 15u, 16u, 31u, 32u, 47u, 48u, 55u }) {
        SCOPED_TRACE(testing::Message() << "generic word " << word);
        // Refilled on every round, since the previous call left a 7 behind. The fills are 100 to
        // 155, 200 to 215 and 300 to 315, so a loaded value tells both the memory and the word it
        // came from.
        for (uint32_t i = 0; i < 56; ++i)
            gas_generic[i] = 100 + i;
        for (uint32_t i = 0; i < 16; ++i) {
            gas_local[i] = 200 + i;
            gas_private[i] = 300 + i;
        }
        // Word 31 gives &gas_local[15], word 47 gives &gas_private[15], and word 48 is global
        // again and gives &gas_generic[48].
        uint32_t *expected = word < 16 || word >= 48 ? &gas_generic[word]
                           : word < 32              ? &gas_local[word - 16]
                                                    : &gas_private[word - 32];
        // Copied before the call, which overwrites the word.
        const uint32_t old = *expected;
        std::vector<llvm::GenericValue> args(2);
        args[0] = llvm::PTOGV(&gas_generic[word]);
        // The width must match @f's i32 parameter. The value 7 occurs in none of the fills, so a
        // store always shows as a change.
        args[1].IntVal = llvm::APInt(32, 7);
        const llvm::GenericValue out = engine->runFunction(f, args);
        EXPECT_EQ(out.IntVal.getZExtValue(), old);
        EXPECT_EQ(*expected, 7u);
        /* Nothing else was written. */
        int written = 0;
        // Each comparison adds 1 for a changed word. For word 16 the total is 1 only if
        // gas_local[0] changed and gas_generic[16] still holds 116, so a store that reached both
        // memories would fail here.
        for (uint32_t i = 0; i < 56; ++i)
            written += gas_generic[i] != 100 + i;
        for (uint32_t i = 0; i < 16; ++i)
            written += (gas_local[i] != 200 + i) + (gas_private[i] != 300 + i);
        EXPECT_EQ(written, 1);
    }
}
