/* The recursion check, the noduplicate propagation and the native-math
 * redirect on small modules, and their registrations. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassInfo.h>
#include <llvm/PassRegistry.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// Gives the textual form that the tests compare before and after a pass. str() flushes the stream,
// so the returned copy is complete.
std::string print(const llvm::Module &module)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    module.print(out, nullptr);
    return out.str();
}

/* Runs one pass over the module; whether the manager reports a change. */
bool run_pass(llvm::Module &module, llvm::Pass *pass)
{
    // The manager takes ownership of the pass and deletes it when it goes out of scope here.
    // Callers therefore hand over a newly made pass and must not use it afterwards; a test that
    // needs to question the pass after its run has to keep a manager of its own.
    llvm::legacy::PassManager manager;
    manager.add(pass);
    return manager.run(module);
}

// One module and the report it should produce. The same member decides the expected return value,
// so a row cannot ask for a report and a negative answer at once.
struct recursion_case {
    const char *what;
    const char *ir;
    // The lines are compared verbatim, with two leading spaces, a newline after each name and in
    // the order of the report.
    const char *functions; /* the report's function lines, null: no report */
};

// In the second row the kernel enters the cycle through ping, yet pong is listed first, so the
// order is not that of the calls. With two separate cycles the report stops after a, and b goes
// unmentioned. Calling f twice is no cycle, an internal function that nothing reaches is not
// reported, and neither the call through %p nor the one through a cast of @k counts as a link
// between functions.
const recursion_case recursion_cases[] = {
    { "a function that calls itself",
      "define void @k() {\n call void @self()\n ret void\n}\n"
      "define internal void @self() {\n call void @self()\n ret void\n}",
      "  self\n" },
    { "two functions that call each other",
      "define void @k() {\n call void @ping()\n ret void\n}\n"
      "define internal void @ping() {\n call void @pong()\n ret void\n}\n"
      "define internal void @pong() {\n call void @ping()\n ret void\n}",
      "  pong\n  ping\n" },
    { "only the first of two cycles",
      "define void @k() {\n call void @a()\n call void @b()\n ret void\n}\n"
      "define internal void @a() {\n call void @a()\n ret void\n}\n"
      "define internal void @b() {\n call void @b()\n ret void\n}",
      "  a\n" },
    { "no cycle", "define void @k() {\n call void @f()\n call void @f()\n ret void\n}\n"
                  "define internal void @f() {\n ret void\n}",
      nullptr },
    { "a cycle nothing visible reaches", "define void @k() {\n ret void\n}\n"
                                         "define internal void @dead() {\n call void @dead()\n ret void\n}",
      nullptr },
    { "calls through a pointer",
      "define void @k(void ()* %p) {\n call void %p()\n ret void\n}\n"
      "define void @f() {\n call void bitcast (void (void ()*)* @k to void ()*)()\n ret void\n}",
      nullptr },
};

} // namespace

// Runs the direct entry point, which returns its finding and also writes it to the build log of
// the compiler it is given.
TEST(ir_passes, recursion_check)
{
    for (const recursion_case &c : recursion_cases) {
        SCOPED_TRACE(c.what);
        llvm::LLVMContext context;
        // Made anew for each row so that its log starts empty; errors from an earlier row would
        // otherwise appear in the comparison at the end.
        clcc_compiler compiler(nullptr, clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
        std::unique_ptr<llvm::Module> module = bifl_test_parse(c.ir, context);
        ASSERT_TRUE(module);
        const std::string before = print(*module);
        EXPECT_EQ(clcc_check_recursion(*module, &compiler), c.functions != nullptr);
        // The check may only look: the module has to print the same whether or not a cycle was
        // found.
        EXPECT_EQ(print(*module), before);
        // The whole report is a single log entry with embedded newlines. For the first row it is
        // the two heading lines, then "  self" on its own line, then the closing sentence. A row
        // without a report expects a list with no entries, not an entry without text.
        const std::vector<std::string> expected =
            c.functions ? std::vector<std::string>{ std::string("error: the OpenCL program contains recursion.\n"
                                                                "The following functions can call themselves:\n") +
                                                    c.functions + "An OpenCL module cannot contain recursion.\n" }
                        : std::vector<std::string>();
        // Comparing the complete list also catches a second report for the same module, which a
        // search for the text would miss.
        EXPECT_EQ(compiler.driver->build_log.errors(), expected);
    }
}

// The pass made through the registry is given no compiler, so there is no log to write to. It must
// still find the cycle and keep the answer in itself.
TEST(ir_passes, recursion_check_without_a_log)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module =
        bifl_test_parse("define void @k() {\n call void @k()\n ret void\n}", context);
    ASSERT_TRUE(module);
    // Registration has to come before the lookup, which finds a pass by its command-line argument.
    clcc_initialize_passes();
    const llvm::PassInfo *info = llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("contains-recursion"));
    ASSERT_NE(info, nullptr);
    llvm::legacy::PassManager manager;
    // createPass() returns a plain Pass pointer, and the cast to ModulePass is unchecked, so it
    // relies on this argument being registered for a module pass. The manager owns the object
    // after add(), and the pointer stays valid only while the manager lives.
    auto *check = static_cast<llvm::ModulePass *>(info->createPass());
    manager.add(check);
    // False means "module not modified" and says nothing about recursion; the finding is read from
    // the pass itself on the next line.
    EXPECT_FALSE(manager.run(*module));
    EXPECT_TRUE(clcc_contains_recursion_found(*check));
}

namespace {

// kernel stands ahead of middle, the function it calls, so one walk from top to bottom would look
// at kernel before middle has its mark. The other functions separate the ways a mark can arrive:
// through a cast of the callee, from an attribute on the call site alone, and not at all.
const char noduplicate_text[] = R"(
declare void @barrier() noduplicate
declare void @plain()
define void @kernel() {
  call void @middle()
  ret void
}
define internal void @middle() {
  call void @barrier()
  ret void
}
define void @cast_caller() {
  call void bitcast (void ()* @barrier to void (i32)*)(i32 0)
  ret void
}
define void @site_caller() {
  call void @plain() noduplicate
  ret void
}
define void @untouched() {
  call void @plain()
  ret void
}
)";

// The name must be that of a function in the module, because the result of the lookup is
// dereferenced directly.
bool noduplicate(const llvm::Module &module, const char *name)
{
    return module.getFunction(name)->hasFnAttribute(llvm::Attribute::NoDuplicate);
}

} // namespace

// Follows the attribute along the calls: barrier marks middle, and middle then marks kernel. The
// second half checks that a module without the attribute is neither changed nor reported as
// changed.
TEST(ir_passes, noduplicate_reaches_callers)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(noduplicate_text, context);
    ASSERT_TRUE(module);
    clcc_initialize_passes();
    EXPECT_TRUE(run_pass(*module, clcc_create_noduplicate_pass()));
    EXPECT_TRUE(noduplicate(*module, "middle"));
    EXPECT_TRUE(noduplicate(*module, "kernel")); /* its callee was marked first */
    // The attribute on the call instruction is enough to mark the enclosing function, although the
    // callee does not carry it.
    EXPECT_TRUE(noduplicate(*module, "site_caller"));
    EXPECT_FALSE(noduplicate(*module, "cast_caller"));
    EXPECT_FALSE(noduplicate(*module, "untouched"));
    // Marks travel from callee to caller and not the other way: plain is called from a noduplicate
    // call site and still gets none.
    EXPECT_FALSE(noduplicate(*module, "plain"));
    EXPECT_EQ(bifl_test_verify(*module), "");

    // A second module in the same context, which can hold several; both are declared after it and
    // so are destroyed first.
    std::unique_ptr<llvm::Module> clean =
        bifl_test_parse("declare void @plain()\ndefine void @k() {\n call void @plain()\n ret void\n}", context);
    const std::string before = print(*clean);
    EXPECT_FALSE(run_pass(*clean, clcc_create_noduplicate_pass()));
    EXPECT_EQ(print(*clean), before);
}

namespace {

// The names carry their length, so a redirect changes more than a prefix: "native_" adds 7
// characters, which turns _Z4sqrtf into _Z11native_sqrtf and _Z3tanf into _Z10native_tanf. The
// native forms of sqrt and exp are declared here in advance, because giving a second function the
// same name would make LLVM append a suffix to it, and the exact names expected below would no
// longer match. @g calls a builtin that @f calls too.
const char math_text[] = R"(
declare float @_Z4sqrtf(float)
declare <4 x float> @_Z4sqrtDv4_f(<4 x float>)
declare double @_Z4sqrtd(double)
declare half @_Z4sqrtDh(half)
declare <2 x half> @_Z3cosDv2_Dh(<2 x half>)
declare float @_Z3tanf(float)
declare float @_Z4powrff(float, float)
declare float @_Z11native_sqrtf(float)
declare float @_Z6divideff(float, float)
declare float @_Z4acosf(float)
declare float @sqrt(float)
declare float @_ZN4sqrtEf(float)
declare float @_Z3expf(float)
declare float @_Z10native_expf(float)
define float @f(float %x, <4 x float> %v, double %d, half %h, <2 x half> %h2) {
  %1 = call float @_Z4sqrtf(float %x)
  %2 = call <4 x float> @_Z4sqrtDv4_f(<4 x float> %v)
  %3 = call double @_Z4sqrtd(double %d)
  %4 = call half @_Z4sqrtDh(half %h)
  %5 = call <2 x half> @_Z3cosDv2_Dh(<2 x half> %h2)
  %6 = call float @_Z3tanf(float %x)
  %7 = call float @_Z4powrff(float %x, float %x)
  %8 = call float @_Z11native_sqrtf(float %x)
  %9 = call float @_Z6divideff(float %x, float %x)
  %10 = call float @_Z4acosf(float %x)
  %11 = call float @sqrt(float %x)
  %12 = call float @_ZN4sqrtEf(float %x)
  %13 = call float @_Z3expf(float %x)
  %14 = call float @_Z10native_expf(float %x)
  %15 = call float bitcast (float (float)* @_Z3tanf to float (double)*)(double %d)
  ret float %1
}
define float @g(float %x) {
  %1 = call float @_Z4sqrtf(float %x)
  ret float %1
}
)";

/* The callee names of @f's calls, in order. */
std::vector<std::string> callees(const llvm::Module &module, const char *function)
{
    // Casts are stripped before the name is read, so %15 is listed under the function inside its
    // bitcast. The lists in the test below therefore have 15 entries, one for each call in @f.
    std::vector<std::string> names;
    for (const llvm::BasicBlock &block : *module.getFunction(function))
        for (const llvm::Instruction &instruction : block)
            if (const auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction))
                names.push_back(call->getCalledOperand()->stripPointerCasts()->getName().str());
    return names;
}

} // namespace

// Two of the options turn the redirect on. The others, and having no option, must leave the names
// as they are, even though they include other relaxations of floating-point rules.
TEST(ir_passes, native_math_under_relaxed_math_only)
{
    // A null option stands for a build without options, for which parse_options is not called.
    const struct {
        const char *option;
        bool redirected;
    } options[] = {
        { "-cl-unsafe-math-optimizations", true }, { "-cl-fast-relaxed-math", true }, { "-cl-mad-enable", false },
        { "-cl-finite-math-only", false },         { "-cl-no-signed-zeros", false },  { nullptr, false },
    };
    const std::vector<std::string> untouched = {
        "_Z4sqrtf", "_Z4sqrtDv4_f", "_Z4sqrtd",  "_Z4sqrtDh", "_Z3cosDv2_Dh", "_Z3tanf",
        "_Z4powrff", "_Z11native_sqrtf", "_Z6divideff", "_Z4acosf", "sqrt", "_ZN4sqrtEf",
        "_Z3expf", "_Z10native_expf", "_Z3tanf",
    };
    /* Single precision only; the names outside the set, the native forms,
     * names that are not a builtin's and calls through casts stay. A
     * native form the program calls itself is joined, not duplicated. */
    const std::vector<std::string> redirected = {
        "_Z11native_sqrtf", "_Z11native_sqrtDv4_f", "_Z4sqrtd", "_Z4sqrtDh", "_Z3cosDv2_Dh", "_Z10native_tanf",
        "_Z11native_powrff", "_Z11native_sqrtf", "_Z6divideff", "_Z4acosf", "sqrt", "_ZN4sqrtEf",
        "_Z10native_expf", "_Z10native_expf", "_Z10native_tanf",
    };
    clcc_initialize_passes();
    for (const auto &o : options) {
        SCOPED_TRACE(o.option ? o.option : "no option");
        // Options collect in the driver, so each entry needs a new one; a relaxed option from an
        // earlier entry would otherwise still be in force.
        clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
        if (o.option) {
            ASSERT_EQ(driver.parse_options({ o.option }, CLCC_OPERATION_BUILD), 0u);
        }
        llvm::LLVMContext context;
        std::unique_ptr<llvm::Module> module = bifl_test_parse(math_text, context);
        ASSERT_TRUE(module);
        // An ASSERT, because the branch below depends on the same answer, and a wrong one would
        // make the name comparison fail for a misleading reason.
        ASSERT_EQ(clcc_native_math_enabled(driver), o.redirected);
        // The pass is created without the driver or its options and cannot make this decision
        // itself, so whoever adds it has to ask first.
        if (clcc_native_math_enabled(driver)) {
            EXPECT_TRUE(run_pass(*module, clcc_create_replace_math_bifs_pass()));
        }
        // In the redirected list entries 1 and 8 are equal because sqrt joins the native form that
        // was already declared, and 13 and 14 are equal for the same reason with exp. Entry 15
        // shows the native name of tan because its cast wraps the function that entry 6 calls
        // directly.
        EXPECT_EQ(callees(*module, "f"), o.redirected ? redirected : untouched);
        /* One rename serves every function's calls. */
        EXPECT_EQ(callees(*module, "g"), std::vector<std::string>{ o.redirected ? "_Z11native_sqrtf" : "_Z4sqrtf" });
        EXPECT_EQ(bifl_test_verify(*module), "");
    }
}

// Looks each pass up by argument and compares the registered data with what an instance made from
// it says of itself.
TEST(ir_passes, registrations)
{
    clcc_initialize_passes();
    // A pass has two names, the registered one and the one its object returns. They differ in the
    // first two rows and agree in the third, so both are listed.
    const struct {
        const char *argument;
        const char *name;
        bool cfg_only;
        bool analysis;
        const char *pass_name; /* as the made pass reports it */
    } expected[] = {
        { "noduplicate", "Mark functions as noduplicate", true, true, "Add noduplicate attribute" },
        { "replace_math_bifs", "Replace math bifs with their native versions", false, false,
          "Replace math built-in functions with native versions" },
        { "contains-recursion", "Contains recursion pass", false, false, "Contains recursion pass" },
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.argument);
        const llvm::PassInfo *info = llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef(e.argument));
        ASSERT_NE(info, nullptr);
        // data() is used as a C string here, which needs the registered name to end in a null
        // character, as a string literal does.
        EXPECT_STREQ(info->getPassName().data(), e.name);
        EXPECT_EQ(info->isCFGOnlyPass(), e.cfg_only);
        EXPECT_EQ(info->isAnalysis(), e.analysis);
        // No pass manager takes this instance, so the test has to own it.
        std::unique_ptr<llvm::Pass> pass(info->createPass());
        EXPECT_EQ(pass->getPassName(), e.pass_name);
        // LLVM identifies a pass by the address of its ID, not by a name. Equal addresses show
        // that the created object belongs to this registration.
        EXPECT_EQ(pass->getPassID(), info->getTypeInfo());
    }
    /* Registering again changes nothing. */
    llvm::initializenoduplicate_passPass(*llvm::PassRegistry::getPassRegistry());
    // Runs the joint registration again after the single one above. The registry does not accept
    // the same pass twice, so the repeated calls have to return without registering.
    clcc_initialize_passes();
    EXPECT_NE(llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("noduplicate")), nullptr);
}

/* Every pass over the whole builtin library, a large module of real
 * builtin code: it stays sound and has no recursion. */
TEST(ir_passes, library_stays_sound)
{
    clcc_context *context = nullptr;
    ASSERT_EQ(clcc_context_create(nullptr, &context), 0u);
    llvm::Module *library = clcc_get_builtin_library(context, CLCC_TARGET_KIND_GPU, 64);
    ASSERT_NE(library, nullptr);
    // The bodies may still be unread bitcode, in which case the passes would have nothing to work
    // on; materializeAll() loads them. errorToBool() also consumes the returned error, which LLVM
    // requires of its callers.
    ASSERT_FALSE(llvm::errorToBool(library->materializeAll()));
    clcc_initialize_passes();
    const clcc_target target = clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0);
    llvm::legacy::PassManager manager;
    // The passes run in the order they are added. The trivial rewrite is added twice, with false
    // ahead of the math replacement and with true after it, so its second run sees the names that
    // the replacement leaves.
    manager.add(clcc_create_noduplicate_pass());
    manager.add(clcc_create_rewrite_trivial_bifs(target, false));
    manager.add(clcc_create_replace_math_bifs_pass());
    manager.add(clcc_create_rewrite_trivial_bifs(target, true));
    // The result is not tested: whether something changed does not matter here, only that the
    // module still verifies.
    manager.run(*library);
    EXPECT_EQ(bifl_test_verify(*library), "");
    clcc_compiler compiler(context, target);
    // Comes after the passes, so it covers the library as they leave it. A positive answer would
    // also show up in the log that is read next.
    EXPECT_FALSE(clcc_check_recursion(*library, &compiler));
    EXPECT_TRUE(compiler.driver->build_log.errors().empty());
    clcc_context_destroy(context);
}
