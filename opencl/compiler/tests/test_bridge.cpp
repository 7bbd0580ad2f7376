/* The back-end bridge: the fixed target data, the checks of code
 * generation, jobs and their binaries, relocation, the container's type
 * trees, and (in builds with the interface-only code generator) the
 * container a built kernel gets, read back through the container reader. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/SmallString.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Allocator.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/Path.h>
#include <llvm/Support/raw_ostream.h>

#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCFixupKindInfo.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/MC/MCObjectWriter.h>
#include <llvm/MC/TargetRegistry.h>

#include "compiler/backend/zuno_backend.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/tests/clcc_compiler_fixture.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "opencl/compiler/zuno_clcc_log.h"

namespace {

// Checks the bridge at two levels: its free functions called directly with small hand-written LLVM
// modules or records, and whole OpenCL C programs built through the compiler fixture. The direct
// tests keep context, module, log and output buffer as locals, so no result passes from one test
// to the next. The gpu_listing and interface_container fixtures both change one setting outside
// any compiler object, clcc_set_interface_only, forcing it in the constructor and putting -1 back
// in the destructor. The listing tests also change the process's current directory, and must
// return to the old one before they remove their scratch directory.
#define LAYOUT_64 "e-m:e-i64:64-i128:128-n8:16:32:64"
// Differs from the 64-bit layout just by "p:32:32"; where a layout has no pointer entry, LLVM
// takes pointers as 64 bits wide. Both layouts are macros, not constants, so that they can be
// pasted between string literals in the IR texts and expected messages below.
#define LAYOUT_32 "e-m:e-p:32:32-i64:64-i128:128-n8:16:32:64"

TEST(bridge, target_data_tables)
{
    // The expected answer stands in the row, so refused pairs go through the same loop as accepted
    // ones.
    struct layout_row {
        const char *triple, *layout;
        bool matches;
    };
    // Both the bare triple and its "---qcf2" form are accepted with their own layout. The next two
    // rows swap the layouts, so a check of the triple alone would fail them; the last two pair a
    // good layout with a foreign triple, so a check of the layout alone would fail too.
    const layout_row layouts[] = {
        { "kestrin", LAYOUT_64, true },          { "kestrin---qcf2", LAYOUT_64, true },
        { "kestrin32", LAYOUT_32, true },        { "kestrin32---qcf2", LAYOUT_32, true },
        { "kestrin", LAYOUT_32, false },         { "kestrin32", LAYOUT_64, false },
        { "spir64", LAYOUT_64, false },          { "kestrin-unknown-linux", LAYOUT_64, false },
    };
    for (const layout_row &r : layouts)
        EXPECT_EQ(kestrin_datalayout_matches(r.triple, llvm::DataLayout(r.layout)), r.matches)
            << r.triple << " " << r.layout;

    struct name_row {
        uint32_t id;
        const char *name;
    };
    // In these rows the upper 16 bits of the id pick the name, the next byte gives the r number
    // and the lowest byte the p number: 0x0D0101 is 0x0D, 1, 1 and gives "kq3.r1p1". The names do
    // not follow the order of the ids (0x0D is kq3, 0x0E is kq2), so they cannot be computed from
    // them. An id without a name gives an empty string, not null.
    const name_row names[] = {
        { 0x0C0000, "kq1.r0p0" }, { 0x0C0001, "kq1.r0p1" }, { 0x0D0000, "kq3.r0p0" }, { 0x0D0001, "kq3.r0p1" },
        { 0x0D0100, "kq3.r1p0" }, { 0x0D0101, "kq3.r1p1" }, { 0x0E0000, "kq2.r0p0" }, { 0x0E0001, "kq2.r0p1" },
        { 0x0E0002, "kq2.r0p2" }, { 0x0E0003, "kq2.r0p3" }, { 0x0F0000, "kq5.r0p0" }, { 0x100000, "kq7.r0p0" },
        { 0x110000, "kq8.r0p0" }, { 0x120000, "kq6.r0p0" }, { 0x120100, "kq6.r1p0" }, { 0x130000, "kq4.r0p0" },
        { 0x140000, "kq9.r0p0" }, { 0x150000, "kq10.r0p0" }, { 0x160000, "" },       { 0, "" },
    };
    for (const name_row &r : names)
        EXPECT_STREQ(kestrin_gpu_code_name(r.id), r.name) << std::hex << r.id;

    EXPECT_EQ(kestrin_triple_for_pointer_width(64).str(), "kestrin");
    EXPECT_EQ(kestrin_triple_for_pointer_width(32).str(), "kestrin32");
    // A width that is neither 32 nor 64 gets the 32-bit triple.
    EXPECT_EQ(kestrin_triple_for_pointer_width(48).str(), "kestrin32");
    // The product must be formed in 64 bits: 0x10000 * 0x10000 is already 2^32, which a 32-bit
    // multiplication would turn into 0 before the factor 3 is reached.
    EXPECT_EQ(size3_volume(0x10000, 0x10000, 3), 0x300000000ull);

    struct level_row {
        int32_t level;
        bool disable;
        uint32_t used;
    };
    // Levels outside 0 to 3 are not clamped to the nearest one but become 2, so 4 gives 2 and not
    // 3. The last row shows that opt_disable wins over the level: 3 with it set gives 0.
    const level_row levels[] = { { -1, false, 2 }, { 0, false, 0 }, { 3, false, 3 }, { 4, false, 2 },
                                 { 7, false, 2 },  { 3, true, 0 } };
    for (const level_row &r : levels) {
        // Fresh options for each row, so that one row's opt_disable does not carry over to the
        // next.
        clcc_build_options options;
        options.opt_level = r.level;
        options.opt_disable = r.disable;
        EXPECT_EQ(kestrin_codegen_opt_level(options), r.used) << r.level;
    }
}

TEST(bridge, code_generation_checks_the_gpu_before_the_layout)
{
    llvm::LLVMContext context;
    struct row {
        const char *triple, *layout;
        uint32_t gpu, status;
        const char *error;
    };
    // The first row is wrong in both ways, an unknown GPU id and a 32-bit layout on a 64-bit
    // triple; status 59 shows that the GPU is looked at first, and no message goes to the log for
    // it. Id 0 has no name in the table above either, yet it passes the GPU check, so the other
    // two rows reach the layout check and get 34 with a message quoting the triple and the layout.
    const row rows[] = {
        { "kestrin", LAYOUT_32, 0x160000, 59, nullptr },
        { "kestrin", LAYOUT_32, 0, 34,
          "error: Incorrect triple and/or datalayout! triple: kestrin, datalayout " LAYOUT_32 },
        { "spir64", LAYOUT_64, 0, 34,
          "error: Incorrect triple and/or datalayout! triple: spir64, datalayout " LAYOUT_64 },
    };
    for (const row &r : rows) {
        std::unique_ptr<llvm::Module> module = bifl_test_parse(
            std::string("target triple = \"") + r.triple + "\"\ntarget datalayout = \"" + r.layout +
                "\"\ndefine void @k() {\n  ret void\n}\n",
            context);
        // The order of these locals matters: the log writes to the stream and the stream to the
        // string, and they are destroyed in reverse, so each outlives what refers to it.
        std::string text;
        llvm::raw_string_ostream stream(text);
        clcc_build_log log(stream);
        clcc_build_options options;
        options.gpu_id = r.gpu;
        options.kernel_name = "k";
        options.log = &log;
        llvm::SmallVector<char, 0> bytes;
        // raw_svector_ostream has no buffer of its own, so `bytes` shows at once whatever was
        // written and can be tested without a flush.
        llvm::raw_svector_ostream out(bytes);
        EXPECT_EQ(kestrin_codegen_module(*module, out, options), r.status) << r.triple;
        // A row without a message expects an empty error list, so a stray extra error fails the
        // row as well.
        EXPECT_EQ(log.errors(), r.error ? std::vector<std::string>{ r.error } : std::vector<std::string>{});
        EXPECT_TRUE(bytes.empty());
    }
}

/* The GPU code generator on a small kernel, all the way through the
 * machine passes: until instruction selection exists every kernel fails,
 * and it must fail as a build error with its message, at every level and
 * for both pointer widths, leaving the process running and nothing
 * written. */
TEST(bridge, code_generation_fails_a_kernel_it_cannot_select_with_status_and_message)
{
    struct row {
        const char *triple, *layout;
        int32_t level;
    };
    // In kestrin_codegen_opt_level a level of -1 counts as 2, so the first row stands for options
    // that leave the level at its default meaning.
    const row rows[] = {
        { "kestrin", LAYOUT_64, -1 }, { "kestrin", LAYOUT_64, 0 }, { "kestrin", LAYOUT_64, 3 },
        { "kestrin32", LAYOUT_32, 2 },
    };
    for (const row &r : rows) {
        // The four rows share the assertions below; the trace puts the triple and level into a
        // failure's output, as in "kestrin -O3".
        SCOPED_TRACE(std::string(r.triple) + " -O" + std::to_string(r.level));
        llvm::LLVMContext context;
        // The bit reversal is the operation expected to be refused. Its result is stored through a
        // global pointer, so it has a use and cannot be dropped as dead code before selection at
        // the higher levels.
        std::unique_ptr<llvm::Module> module = bifl_test_parse(
            std::string("target triple = \"") + r.triple + "\"\ntarget datalayout = \"" + r.layout +
                "\"\n"
                "define spir_kernel void @k(i32 addrspace(1)* %p, i32 %v) {\n"
                "entry:\n"
                "  %x = call i32 @llvm.bitreverse.i32(i32 %v)\n"
                "  store i32 %x, i32 addrspace(1)* %p\n"
                "  ret void\n"
                "}\n"
                "declare i32 @llvm.bitreverse.i32(i32)\n",
            context);
        // The module is dereferenced below, so a text that does not parse has to end the test
        // here.
        ASSERT_TRUE(module);
        std::string text;
        llvm::raw_string_ostream stream(text);
        clcc_build_log log(stream);
        clcc_build_options options;
        options.kernel_name = "k";
        options.opt_level = r.level;
        options.log = &log;
        llvm::SmallVector<char, 0> bytes;
        llvm::raw_svector_ostream out(bytes);
        // Calls the step with the target machine directly, not kestrin_codegen_module, whose
        // checks the test before this one covers. 34 is also the status that a wrong triple or
        // layout gets, so the message below is what tells the two apart.
        EXPECT_EQ(kestrin_codegen_with_target(*module, out, options), 34u);
        const std::vector<std::string> errors = log.errors();
        // Exactly one error is expected; the assertion also guards the access to errors[0].
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("instruction selection for the Kestrin GPU cannot select bitreverse"), std::string::npos)
            << errors[0];
        // The output must still be empty although the failure comes late, inside the machine
        // passes.
        EXPECT_TRUE(bytes.empty());
    }
}

/* Kernel "k" of `module` through the bridge's validation and code
 * generation: the status and the build log's errors; nothing may be
 * written when it fails. */
std::pair<uint32_t, std::vector<std::string>> codegen_of_k(llvm::Module &module)
{
    std::string text;
    llvm::raw_string_ostream stream(text);
    clcc_build_log log(stream);
    clcc_build_options options;
    options.kernel_name = "k";
    options.log = &log;
    llvm::SmallVector<char, 0> bytes;
    llvm::raw_svector_ostream out(bytes);
    // The status is kept rather than asserted, as callers expect different ones; the one rule
    // checked here for all of them is that a failure leaves the output empty.
    const uint32_t status = kestrin_codegen_module(module, out, options);
    EXPECT_TRUE(status == 0 || bytes.empty());
    // The pair holds its own list of errors, built before the log, stream and string of this
    // function are destroyed.
    return { status, log.errors() };
}

TEST(bridge, invalid_ir_never_reaches_code_generation)
{
    /* Malformed for LLVM: a block without a terminator. */
    llvm::LLVMContext context;
    // Built through the API because the IR text parser would itself reject a block without a
    // terminator, and the bridge's own validation would not be reached. The context is declared
    // first since the module must be destroyed before it.
    llvm::Module module("ktn", context);
    // Triple and layout are a valid pair, so the check for status 34 passes and the failure can
    // come from IR validation alone.
    module.setTargetTriple("kestrin---qcf2");
    module.setDataLayout(LAYOUT_64);
    // The function is named "k.entry" while the options name the kernel "k", and the message below
    // uses the kernel's name. Passing &module inserts the function into the module, which then
    // owns it.
    llvm::Function *k = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(context), false),
                                               llvm::GlobalValue::ExternalLinkage, "k.entry", &module);
    llvm::BasicBlock::Create(context, "entry", k);
    const auto malformed = codegen_of_k(module);
    // Invalid IR gives 2, a different status from the 34 for a wrong triple or layout.
    EXPECT_EQ(malformed.first, 2u);
    ASSERT_EQ(malformed.second.size(), 1u);
    EXPECT_NE(malformed.second[0].find("kernel 'k' failed IR validation"), std::string::npos) << malformed.second[0];

    /* Well-formed for LLVM, but the GPU's absolute value takes integers. */
    std::unique_ptr<llvm::Module> gpu_rule = bifl_test_parse(
        "target triple = \"kestrin---qcf2\"\ntarget datalayout = \"" LAYOUT_64 "\"\n"
        "declare float @llvm.kestrin.abs.f32(float)\n"
        "define void @k.entry() {\n  %y = call float @llvm.kestrin.abs.f32(float 1.0)\n  ret void\n}\n",
        context);
    // A null here would mean that the parser refused the text. It has to parse, because the point
    // of this half is IR that LLVM accepts and the GPU's own rules do not.
    ASSERT_TRUE(gpu_rule);
    const auto refused = codegen_of_k(*gpu_rule);
    EXPECT_EQ(refused.first, 2u);
    ASSERT_EQ(refused.second.size(), 1u);
    // The reason follows the same prefix as in the malformed case, here with the rule and the
    // argument that breaks it.
    EXPECT_NE(refused.second[0].find("kernel 'k' failed IR validation: Integer was expected: Argument 1"),
              std::string::npos)
        << refused.second[0];
}

TEST(bridge, listings_asked_for_by_emit_options)
{
    // Number 0 has no suffix and later ones add "_n", so several listings written to one directory
    // do not overwrite each other.
    EXPECT_EQ(kestrin_listing_name(0), "out-kestrin.s");
    EXPECT_EQ(kestrin_listing_name(1), "out-kestrin_1.s");
    EXPECT_EQ(kestrin_listing_name(12), "out-kestrin_12.s");

    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module =
        bifl_test_parse("target triple = \"kestrin---qcf2\"\ntarget datalayout = \"" LAYOUT_64
                        "\"\ndefine void @k.entry() {\n  ret void\n}\n",
                        context);
    ASSERT_TRUE(module);
    std::string text;
    llvm::raw_string_ostream stream(text);
    clcc_build_log log(stream);
    clcc_build_options options;
    options.kernel_name = "k";
    options.log = &log;
    // Two independent outputs are asked for at once: the final IR, which goes to standard output,
    // and the assembly listing, which goes to a file.
    options.emit_flags = CLCC_EMIT_FINAL_OPTS | CLCC_EMIT_ASM;
    llvm::SmallVector<char, 0> bytes;
    llvm::raw_svector_ostream out(bytes);
    /* Listings go to the current directory: a directory of the test's own,
     * removed afterwards. */
    llvm::SmallString<256> home, scratch;
    // These calls return a std::error_code, which is true on failure, hence ASSERT_FALSE for
    // success. The old directory is read before anything is changed, so a failure here leaves
    // nothing to undo.
    ASSERT_FALSE(llvm::sys::fs::current_path(home));
    // LLVM makes this directory under the system's temporary directory and returns an absolute
    // path, so `scratch` stays valid after the current directory changes.
    ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("zuno-listing", scratch));
    ASSERT_FALSE(llvm::sys::fs::set_current_path(scratch));
    // The capture begins right before the call and ends right after it, so that the IR is caught
    // and no test output is swallowed.
    testing::internal::CaptureStdout();
    // The returned status is not looked at; the test judges the call by what it printed, the files
    // it left and the log.
    kestrin_codegen_module(*module, out, options);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::vector<std::string> listings;
    std::error_code error;
    // Reports trouble through `error` instead of throwing, and the loop ends on it. Paths are
    // collected first and deleted later, so the directory does not change while it is being read.
    for (llvm::sys::fs::directory_iterator entry(scratch, error), end; !error && entry != end;
         entry.increment(error))
        listings.push_back(entry->path());
    // Leave the scratch directory before deleting it, since some systems refuse to remove a
    // current directory and later tests need the old one. From here to the removal the checks are
    // EXPECT, so a failure does not skip the rest of the cleanup.
    EXPECT_FALSE(llvm::sys::fs::set_current_path(home));
    for (const std::string &path : listings)
        EXPECT_FALSE(llvm::sys::fs::remove(path)) << path;
    // Removes a directory just when it is empty, so the listings have to go first.
    EXPECT_FALSE(llvm::sys::fs::remove(scratch));
    // The results are checked after the cleanup, because an ASSERT that returned earlier would
    // leave the directory and the files behind.
    EXPECT_NE(printed.find("define void @k.entry()"), std::string::npos) << printed;
    // Decided at run time, as the mode can be switched by clcc_set_interface_only and not just by
    // the build.
    if (clcc_interface_only()) {
        /* No code generator, no listing: said so, never written. */
        ASSERT_EQ(log.warnings().size(), 1u);
        EXPECT_NE(log.warnings()[0].find("no assembly listing of kernel 'k'"), std::string::npos);
        EXPECT_TRUE(listings.empty());
    } else {
        ASSERT_EQ(listings.size(), 1u);
        // "out-kestrin" is 11 characters long. Just the prefix is compared, since the name may
        // carry a number.
        EXPECT_EQ(llvm::sys::path::filename(listings[0]).substr(0, 11), "out-kestrin");
    }
}

/* Relocations carry the stored kind numbers (data kinds 0 to 3, the
 * target's 128 to 185), patched by the GPU target's own back end. */
TEST(bridge, relocations_patch_the_code_with_their_values)
{
    /* HH32 (133) of the high half of base + 16 at offset 8; 4-byte data
     * (stored 2) of base + 16 at offset 0. */
    const clcc_relocation relocations[] = { { 133, 8, 16, 1, {} }, { 2, 0, 16, 0, {} } };
    uint8_t code[32];
    // The 0xCC fill makes untouched bytes visible: a zero fill could not tell a written zero from
    // no write.
    memset(code, 0xCC, sizeof(code));
    const clcc_target_key key = { 64, 0 };
    ASSERT_EQ(clcc_patch_relocations(&key, relocations, 2, 0x100000000ull, code, sizeof(code)), 0u);
    // The value is 0x100000000 + 16 = 0x100000010. Its low half, 0x10, goes to offset 0 in
    // little-endian order. The high half is 1 and lands at offset 12, the upper four bytes of the
    // 8-byte instruction at offset 8, so bytes 4 to 11 keep their fill.
    const uint8_t expect[16] = { 0x10, 0, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 1, 0, 0, 0 };
    EXPECT_EQ(memcmp(code, expect, sizeof(expect)), 0);
    for (size_t i = 16; i < sizeof(code); ++i)
        EXPECT_EQ(code[i], 0xCC) << i;
}

TEST(bridge, relocations_outside_the_code_or_of_unknown_kinds_are_refused)
{
    const clcc_target_key key = { 64, 0 };
    struct row {
        const char *what;
        clcc_relocation entry;
        uint32_t status;
    };
    // The code is 32 bytes long. Stored kind 3 covers 8 bytes: offset 24 ends at 32 and passes, 25
    // ends at 33 and is refused. Target kinds are measured as 8 bytes as well, even where fewer
    // are patched. For the wrapping row, 0xFFFFFFFE + 4 is 2 in 32 bits and would look in range,
    // so the sum needs a wider type.
    const row rows[] = {
        { "8 bytes ending at the end", { 3, 24, 0, 0, {} }, 0 },
        { "8 bytes one past the end", { 3, 25, 0, 0, {} }, 2 },
        { "target kind ending at the end", { 128, 24, 0, 0, {} }, 0 },
        { "target kind one past the end", { 128, 25, 0, 0, {} }, 2 },
        { "last target kind", { 185, 0, 0, 0, {} }, 0 },
        { "offset that wraps in 32 bits", { 2, 0xFFFFFFFEu, 0, 0, {} }, 2 },
        { "a generic kind with no stored number", { 4, 0, 0, 0, {} }, 2 },
        { "below the target's kinds", { 127, 0, 0, 0, {} }, 2 },
        { "past the target's kinds", { 186, 0, 0, 0, {} }, 2 },
        { "LLVM's literal relocations", { llvm::FirstLiteralRelocationKind, 0, 0, 0, {} }, 2 },
    };
    for (const row &r : rows) {
        // Adds the row's description to a failure, since the rows share the assertions below.
        SCOPED_TRACE(r.what);
        /* A sound entry first: nothing is patched when a later one fails. */
        const clcc_relocation list[] = { { 2, 0, 0x55, 0, {} }, r.entry };
        uint8_t code[32] = {};
        EXPECT_EQ(clcc_patch_relocations(&key, list, 2, 0x100000000ull, code, sizeof(code)), r.status);
        // The first entry writes 0x100000000 + 0x55 at offset 0, so byte 0 reads 0x55 after a
        // success. When the second entry is refused it must still be 0, which means that the whole
        // list is checked before the first patch. The row with kind 185 also patches at offset 0
        // and has to leave this byte as it was.
        EXPECT_EQ(code[0], r.status == 0 ? 0x55 : 0);
    }
    uint8_t code[32] = {};
    const clcc_relocation sound = { 2, 0, 0, 0, {} };
    // A null list with a count of 1 is an error; the next test shows that null with a count of 0
    // is not.
    EXPECT_EQ(clcc_patch_relocations(&key, nullptr, 1, 0x100000000ull, code, sizeof(code)), 2u);
    // A code size of 2^32 does not fit in 32 bits and would be cut to 0 there. It is refused with
    // 2 although the entry itself is sound and lies at offset 0.
    EXPECT_EQ(kestrin_apply_relocations(key, &sound, 1, 0x100000000ull, code, 0x100000000ull), 2u);
}

TEST(bridge, relocation_without_code_or_entries_patches_nothing)
{
    const clcc_target_key key = { 64, 0x130000 };
    uint8_t code[8] = {};
    // With nothing to patch, neither the list nor the code has to exist: both pointers are null
    // and the call still succeeds.
    EXPECT_EQ(clcc_patch_relocations(&key, nullptr, 0, 0x100000000ull, nullptr, 0), 0u);
    EXPECT_EQ(kestrin_apply_relocations(key, nullptr, 0, 0x100000000ull, code, sizeof(code)), 0u);
}

TEST(bridge, descriptions_choose_the_binary_for_the_request)
{
    clcc_binary_result job(nullptr, "k", "attributes");
    // The third constructor argument is the text that data() returns, and it is there before the
    // job has a binary.
    EXPECT_STREQ(job.data(), "attributes");
    clcc_request_record open = {};
    // The 5 is a marker: the checks below look for it in out.request, to see that the caller's
    // request was passed on into the result.
    open.words[0] = 5;
    clcc_request_record sized = open;
    // Word 8 is what separates the two requests: 0 leaves the local size open, 16 gives it.
    sized.words[8] = 16;
    clcc_launch_record out = {};
    // Without a binary there is nothing to describe: the method returns false and the C call
    // reports the same case as 2.
    EXPECT_FALSE(job.describe(0, open, &out));
    EXPECT_EQ(clcc_query_kernel_set(&job, 0, &open, &out), 2u);

    // The two binaries are one byte each with different contents, so the byte read back through
    // out.binary.data tells which one was chosen.
    uint8_t *first = new uint8_t[1]{ 1 };
    uint8_t *second = new uint8_t[1]{ 2 };
    // The record holds the size, the address and two further words; the 7 is looked for again
    // below.
    ASSERT_TRUE(job.add_loaded_binary("k", { 1, (uint64_t)(uintptr_t)first, 7, 9 }));
    // for_request selects which of the two C calls the row goes through; `byte` is the content of
    // the binary expected back.
    struct row {
        const clcc_request_record *request;
        bool for_request;
        uint8_t byte;
    };
    /* One binary: always the current one. */
    for (const row &r : { row{ &open, true, 1 }, row{ &sized, true, 1 }, row{ &open, false, 1 } }) {
        // Both calls have the same signature, so the conditional picks a function and one argument
        // list serves both.
        ASSERT_EQ((r.for_request ? clcc_query_kernel_set_for_request : clcc_query_kernel_set)(&job, 0, r.request,
                                                                                              &out),
                  0u);
        EXPECT_EQ(*(const uint8_t *)(uintptr_t)out.binary.data, r.byte);
        EXPECT_EQ(out.request.words[0], 5u);
    }
    EXPECT_EQ(out.binary.word2, 7u); /* a loaded binary's further words are kept */
    // Adding a binary makes it the current one, so from here `second` is current and `first` is
    // the other.
    ASSERT_TRUE(job.add_loaded_binary("k", { 1, (uint64_t)(uintptr_t)second, 0, 0 }));
    /* Two: an open local size gets the one that is not current. */
    for (const row &r : { row{ &open, true, 1 }, row{ &sized, true, 2 }, row{ &open, false, 2 } }) {
        ASSERT_EQ((r.for_request ? clcc_query_kernel_set_for_request : clcc_query_kernel_set)(&job, 0, r.request,
                                                                                              &out),
                  0u);
        // Just the first row, an open size asked through the for_request call, gets byte 1. With a
        // given size that call returns the current binary, and the plain call does so even for the
        // open request.
        EXPECT_EQ(*(const uint8_t *)(uintptr_t)out.binary.data, r.byte);
    }
    clcc_binary_record record = {};
    EXPECT_EQ(clcc_get_kernel_descriptor(&job, &record), 0u);
    // The descriptor call takes no request and returns the current binary, the one added last.
    EXPECT_EQ(record.data, (uint64_t)(uintptr_t)second);
    clcc_binary_result empty(nullptr, "k", "");
    // A job without binaries gives 2 here too, as the query does.
    EXPECT_EQ(clcc_get_kernel_descriptor(&empty, &record), 2u);
}

/* ---- type trees ---- */

void *arena_allocate(void *arena, size_t size)
{
    // Memory from the bump allocator is not freed piece by piece; the trees live until the arena
    // goes at the end of the test. The alignment of 8 suits nodes that hold pointers. The
    // signature is the callback that kestrin_describe_type takes, with the arena passed as its
    // last argument.
    return static_cast<llvm::BumpPtrAllocator *>(arena)->Allocate(size, 8);
}

TEST(bridge, type_trees_of_argument_types)
{
    llvm::LLVMContext context;
    // The declaration gives one parameter for each case, and the checks below use its position.
    // "image2d_ro_t.1" is the form LLVM gives a struct name that is already taken in the context,
    // so the suffix has to be ignored when the type is recognised.
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        "target datalayout = \"" LAYOUT_64 "\"\n"
        "%opencl.image2d_ro_t = type opaque\n%opencl.sampler_t = type opaque\n%opencl.event_t = type opaque\n"
        "%opencl.image2d_ro_t.1 = type opaque\n%opencl.mystery = type opaque\n"
        "%struct.S = type { i32, float, %struct.S* }\n"
        "declare void @f(<4 x float>, i32 addrspace(1)*, %opencl.image2d_ro_t addrspace(1)*,\n"
        "                %opencl.sampler_t addrspace(2)*, %struct.S, [3 x i16], i1, %opencl.event_t*,\n"
        "                %opencl.image2d_ro_t.1 addrspace(1)*, %opencl.mystery*, void ()*, i24)\n",
        context);
    ASSERT_TRUE(module);
    const llvm::DataLayout &layout = module->getDataLayout();
    llvm::FunctionType *type = module->getFunction("f")->getFunctionType();
    llvm::BumpPtrAllocator arena;
    std::vector<cmpbe_chunk_TYPE> trees(type->getNumParams());
    std::vector<uint32_t> statuses;
    for (uint32_t i = 0; i < type->getNumParams(); ++i) {
        // The root node belongs to the caller and is cleared before the call, so a refused type
        // leaves no random pointers in its slot.
        memset(&trees[i], 0, sizeof(trees[i]));
        statuses.push_back(kestrin_describe_type(type->getParamType(i), layout, &trees[i], arena_allocate, &arena));
    }
    // The refused ones are at positions 7, 9, 10 and 11: the event, the unknown opaque type, the
    // pointer to a function and the 24-bit integer. A refusal is returned as 2 and does not affect
    // the parameters after it, as position 8 shows.
    EXPECT_EQ(statuses, (std::vector<uint32_t>{ 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 2, 2 }));
    // In these trees scalar_size is the base-2 logarithm of the size in bytes: 0 for a byte, 1 for
    // i16, 2 for float and i32, 3 for a 64-bit pointer. The stride is in plain bytes, 4 * 4 = 16
    // for this vector.
    const cmpbe_chunk_TPGE &vector = *trees[0].tpge;
    EXPECT_EQ(std::vector<uint32_t>({ vector.scalar_type, vector.vector_size, vector.scalar_size, vector.precision,
                                      vector.stride, vector.aux_qualifier, vector.component }),
              std::vector<uint32_t>({ 1, 4, 2, 0, 16, 8, 0 }));
    const cmpbe_chunk_TPPO &pointer = *trees[1].tppo;
    EXPECT_EQ(pointer.scalar_size, 3u);
    EXPECT_EQ(pointer.address_space, 1u);
    EXPECT_EQ(pointer.pointed_type.tpge->scalar_type, 2u);
    EXPECT_EQ(pointer.pointed_type.tpge->scalar_size, 2u);
    EXPECT_EQ(trees[2].tpsa->kind, 18u);
    EXPECT_EQ(trees[3].tpsa->kind, 14u);
    // The i32 is at 0, the float at 4 and the 8-byte pointer at 8, so the structure takes 16 bytes
    // with no padding.
    const cmpbe_chunk_TPST &structure = *trees[4].tpst;
    EXPECT_EQ(structure.stride, 16u);
    ASSERT_EQ(structure.nof_members, 3u);
    EXPECT_EQ(structure.tpse[1].offset, 4u);
    EXPECT_EQ(structure.tpse[1].type.tpge->scalar_type, 1u);
    /* The member pointing back to the struct is a byte pointer. */
    EXPECT_EQ(structure.tpse[2].offset, 8u);
    // Size 0 is a byte. Describing the pointee in full would lead back to the same structure and
    // not end.
    EXPECT_EQ(structure.tpse[2].type.tppo->pointed_type.tpge->scalar_size, 0u);
    EXPECT_EQ(trees[5].tpar->array_size, 3u);
    EXPECT_EQ(trees[5].tpar->element_type.tpge->scalar_size, 1u);
    // i1 has a scalar type number of its own, 4, apart from the 2 of i32 and the 1 of float.
    EXPECT_EQ(trees[6].tpge->scalar_type, 4u);
    EXPECT_EQ(trees[8].tpsa->kind, 18u); /* a second copy of the image type */

    // The event type is recognised here with kind 27 although kestrin_describe_type refused it
    // above, so having a kind does not mean having a tree. An opaque "opencl." type with an
    // unknown name gives 1, and a type that is no OpenCL object gives 0.
    EXPECT_EQ(clcc_opencl_type_kind(type->getParamType(7)), 27u);
    EXPECT_EQ(clcc_opencl_type_kind(type->getParamType(9)), 1u);
    EXPECT_EQ(clcc_opencl_type_kind(type->getParamType(1)), 0u);
}

TEST(bridge, statistics_text)
{
    struct row {
        const char *paths; /* the counts node, then the path nodes there are */
        uint32_t spilling;
        const char *expected;
    };
    // Tuples emitted are summed, 10 + 4 + 6 = 20, while a path's overall figure is the largest of
    // its three, and units that tie for it are all named: 5, 5, 2 gives "5 (A/L bound)". The
    // number of path nodes picks the wording: two give both figures, one leaves the longest path
    // unknown because of loops, and none leaves both unknown because of printf calls.
    const row rows[] = {
        { "!{!1, !2, !3}", 0,
          "\nEntry point: k\n12 work registers used, 3 uniform registers used\n\n"
          "Tuples:                                   A / L / T / Overall\n"
          "Number of tuples emitted:                 10 +   4 +   6 =  20\n"
          "Number of tuples for shortest code path:   5 /   5 /   2 =   5 (A/L bound)\n"
          "Number of tuples for longest code path:    8 /   3 /   9 =   9 (T bound)\n"
          "Note: The tuple counts do not include possible stalls due to cache misses.\n" },
        { "!{!1, !2}", 1,
          "\nEntry point: k\n12 work registers used with spilling, 3 uniform registers used\n\n"
          "Tuples:                                   A / L / T / Overall\n"
          "Number of tuples emitted:                 10 +   4 +   6 =  20\n"
          "Number of tuples for shortest code path:   5 /   5 /   2 =   5 (A/L bound)\n"
          "Number of tuples for longest code path unknown (the shader contains loops)\n"
          "Note: The tuple counts do not include possible stalls due to cache misses.\n" },
        { "!{!1}", 0,
          "\nEntry point: k\n12 work registers used, 3 uniform registers used\n\n"
          "Tuples:                                   A / L / T / Overall\n"
          "Number of tuples emitted:                 10 +   4 +   6 =  20\n"
          "Number of tuples for shortest code path unknown (the shader contains printf calls)\n"
          "Number of tuples for longest code path unknown (the shader contains printf calls)\n"
          "Note: The tuple counts do not include possible stalls due to cache misses.\n" },
    };
    for (const row &r : rows) {
        llvm::LLVMContext context;
        std::string paths = r.paths;
        // Puts the function in front of the node list, right after the two characters "!{", so
        // "!{!1, !2}" becomes "!{void ()* @k, !1, !2}".
        paths.insert(2, "void ()* @k, ");
        // Node 1 holds the A, L and T counts, the work registers, the spilling flag and the
        // uniform registers in that order; nodes 2 and 3 are the shortest and longest path. All of
        // them are defined for every row, and node 0 alone decides which are used.
        std::unique_ptr<llvm::Module> module = bifl_test_parse(
            "define void @k() {\n  ret void\n}\n!kestrin.static.alt.cycle.count = !{!0}\n!0 = " + paths +
                "\n!1 = !{i32 10, i32 4, i32 6, i32 12, i32 " + std::to_string(r.spilling) +
                ", i32 3}\n!2 = !{i32 5, i32 5, i32 2}\n!3 = !{i32 8, i32 3, i32 9}\n",
            context);
        ASSERT_TRUE(module);
        std::unique_ptr<clcc_kernel_binary> binary = clcc_kernel_binary::create("k", nullptr, 0);
        kestrin_read_kernel_statistics(*binary, *module);
        std::string text;
        llvm::raw_string_ostream out(text);
        binary->print_statistics(out);
        EXPECT_EQ(out.str(), r.expected);
    }
    /* Without the counts nothing changes. */
    llvm::LLVMContext context;
    llvm::Module bare("bare", context);
    std::unique_ptr<clcc_kernel_binary> binary = clcc_kernel_binary::create("k", nullptr, 0);
    // A module without the named metadata is a normal case: the reader returns and the figures
    // stay at their initial zero.
    kestrin_read_kernel_statistics(*binary, bare);
    EXPECT_EQ(binary->shortest_a, 0.0f);

    // Starts at a negative value to show that the argument is purely an output. The last call goes
    // further: with all three figures below zero the maximum is 0 and no unit is named, so the
    // search starts from 0 and not from the first figure.
    float max = -5;
    EXPECT_EQ(kestrin_bound_units(4, 4, 4, max), "A/L/T");
    EXPECT_EQ(max, 4.0f);
    EXPECT_EQ(kestrin_bound_units(1, 3, 3, max), "L/T");
    EXPECT_EQ(kestrin_bound_units(-1, -2, -3, max), "");
    EXPECT_EQ(max, 0.0f);
}

/* GPU code with -emit=asm: the listing is written by the compile itself,
 * which writes the container a compile without a listing writes. */
struct gpu_listing : clcc_compiler_fixture {
    // 0 forces the real code generator whatever the default is; -1 in the destructor gives the
    // choice back, so the tests that follow are not affected.
    gpu_listing() { clcc_set_interface_only(0); }
    ~gpu_listing() override { clcc_set_interface_only(-1); }
    /* The kernel's container bytes (empty, with a failure, when a step
     * fails). */
    std::string container_of(const char *source, const char *options)
    {
        clcc_compiler *compiler = make(64);
        // Checks in this function are EXPECT, because a gtest ASSERT returns without a value and
        // does not compile in a function that returns one.
        EXPECT_EQ(clcc_build(compiler, source, options), 0u) << log(compiler);
        clcc_binary_result *set = nullptr;
        EXPECT_EQ(clcc_get_kernel(compiler, "k", &set), 0u) << log(compiler);
        clcc_binary_record bytes = {};
        if (!set || clcc_get_kernel_descriptor(set, &bytes) != 0)
            return std::string();
        // Copies the bytes by their recorded size, so zero bytes inside the container are kept and
        // the result does not depend on the compiler staying alive.
        return std::string(reinterpret_cast<const char *>((uintptr_t)bytes.data), bytes.size);
    }
    /* What `compile` lists, run in a scratch directory that is removed
     * afterwards: the listings' text, and their count in `files`. */
    template <typename F> std::string listings_of(F compile, size_t &files)
    {
        llvm::SmallString<256> home, scratch;
        files = 0;
        // EXPECT again because of the returned string, and so that the way back and the cleanup
        // below run even after a failure.
        EXPECT_FALSE(llvm::sys::fs::current_path(home));
        EXPECT_FALSE(llvm::sys::fs::createUniqueDirectory("zuno-listing", scratch));
        EXPECT_FALSE(llvm::sys::fs::set_current_path(scratch));
        compile();
        std::vector<std::string> listings;
        std::string listed;
        std::error_code error;
        for (llvm::sys::fs::directory_iterator entry(scratch, error), end; !error && entry != end;
             entry.increment(error)) {
            listings.push_back(entry->path());
            // A file that cannot be read still counts in `files` but adds no text. With several
            // listings the texts are joined in directory order, which is not fixed.
            if (llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> file = llvm::MemoryBuffer::getFile(entry->path()))
                listed += (*file)->getBuffer().str();
        }
        // As in the listing test above: back to the old directory first, then the files, then the
        // directory, which must be empty by then.
        EXPECT_FALSE(llvm::sys::fs::set_current_path(home));
        for (const std::string &path : listings)
            EXPECT_FALSE(llvm::sys::fs::remove(path)) << path;
        EXPECT_FALSE(llvm::sys::fs::remove(scratch));
        files = listings.size();
        return listed;
    }
};

TEST_F(gpu_listing, the_listing_comes_from_the_compile_and_changes_nothing)
{
    const char source[] = "kernel void k(global int *p, int v) {\n"
                          "  size_t i = get_global_id(0);\n"
                          "  if (p[i] > v) p[i] = p[i] * v + 3; else p[i] += 7;\n"
                          "}\n";
    std::string listed_container;
    size_t files = 0;
    // The lambda keeps the container in a variable outside it, as listings_of returns the listing
    // text alone.
    const std::string listed = listings_of([&]() { listed_container = container_of(source, "-emit=asm"); }, files);
    ASSERT_EQ(files, 1u);
    EXPECT_NE(listed.find("k.entry:"), std::string::npos) << listed;
    /* The branch's clauses, after the first. */
    const size_t first = listed.find("clause ");
    // Without this check a missing first clause would make first + 1 wrap to 0, and the second
    // search would start from the beginning again.
    ASSERT_NE(first, std::string::npos) << listed;
    EXPECT_NE(listed.find("clause ", first + 1), std::string::npos) << listed;
    // container_of returns an empty string on failure, and two failed compiles would compare equal
    // in the next line.
    ASSERT_FALSE(listed_container.empty());
    // The second compile has no -emit option and so runs outside listings_of, where a listing
    // would land in the real current directory.
    EXPECT_EQ(listed_container, container_of(source, ""));
}

#if ZUNO_CLCC_HAS_INTERFACE_WRITER

// Memory for the container reader: every block is remembered and freed when the arena goes, so a
// tree that was read in part, after an error, is freed as well.
struct read_arena {
    std::vector<void *> blocks;
    ~read_arena()
    {
        for (void *block : blocks)
            free(block);
    }
    static void *allocate(void *self, size_t size)
    {
        // Zeroed, and at least one byte, because calloc may return null for a size of 0 and the
        // reader could take that for a failure.
        void *block = calloc(1, size ? size : 1);
        static_cast<read_arena *>(self)->blocks.push_back(block);
        return block;
    }
    // Does nothing on purpose: the destructor frees each recorded block, and freeing one here as
    // well would free it twice.
    static void release(void *, void *) {}
};

std::string text_of(const cmpbe_chunk_STRI &text)
{
    // Built from pointer and size, without relying on a terminating zero after the text.
    return std::string(reinterpret_cast<const char *>(text.data), text.size);
}

struct interface_container : clcc_compiler_fixture {
    interface_container() { clcc_set_interface_only(1); }
    ~interface_container() override { clcc_set_interface_only(-1); }
    // A member and not a local of container_of, since the returned tree points into its blocks and
    // has to last until the test ends.
    read_arena arena;
    /* The container of a kernel of a program built with `options`, read
     * back; null (with a test failure) when any step fails. */
    cmpbe_chunk_QCF2 *container_of(const char *source, const char *options, uint32_t gpu_id)
    {
        clcc_compiler *compiler = make(64, gpu_id);
        EXPECT_EQ(clcc_build(compiler, source, options), 0u) << log(compiler);
        clcc_binary_result *set = nullptr;
        EXPECT_EQ(clcc_get_kernel(compiler, "k", &set), 0u) << log(compiler);
        clcc_binary_record bytes = {};
        // A missing kernel or descriptor returns before the stream is set up on a null address.
        if (!set || clcc_get_kernel_descriptor(set, &bytes) != 0)
            return nullptr;
        cmpbe_chunk_stream stream;
        cmpbe_chunk_read_stream_init(&stream, read_arena::allocate, read_arena::release, nullptr,
                                     reinterpret_cast<const void *>((uintptr_t)bytes.data), bytes.size);
        // Must be set before the read: read_arena::allocate casts this pointer to the arena in
        // which it records the block.
        stream.user_data = &arena;
        cmpbe_chunk_QCF2 *root = nullptr;
        EXPECT_EQ(cmpbe_chunk_read_QCF2(&stream, &root), 0);
        return root;
    }
};

TEST_F(interface_container, built_kernel_reads_back_with_its_interface)
{
    cmpbe_chunk_QCF2 *root = container_of("__attribute__((reqd_work_group_size(8, 4, 1)))\n"
                                          "kernel void k(float4 v, global int *p, read_only image2d_t a, sampler_t s,\n"
                                          "              char c, write_only image2d_t b, local float *l) {}",
                                          "", 0xd0100);
    ASSERT_TRUE(root);
    // 0xd0100 is the id that the name table lists as "kq3.r1p0"; the major 1 and minor 0 below
    // match its r and p numbers.
    EXPECT_EQ(root->vehw.core, 12u);
    EXPECT_EQ(root->vehw.major, 1);
    EXPECT_EQ(root->vehw.minor, 0);
    ASSERT_NE(root->ccom, nullptr);
    const cmpbe_chunk_CCOM &ccom = *root->ccom;
    EXPECT_EQ(ccom.cmmn.vela.lang, 3u);
    EXPECT_EQ(text_of(ccom.kern.name), "k");
    // The work-group size is an optional part of the container, reached through a pointer; the
    // attribute in the source is what makes it present here.
    ASSERT_NE(ccom.kern.workgroup_size, nullptr);
    EXPECT_EQ(ccom.kern.workgroup_size->x, 8u);
    EXPECT_EQ(ccom.kern.workgroup_size->y, 4u);
    EXPECT_EQ(ccom.kern.workgroup_size->z, 1u);

    struct symbol_row {
        const char *name;
        uint16_t location;
        uint32_t size, address_space;
    };
    /* Uniforms are placed by their address (bank 0); images and samplers
     * are found by theirs, the hardware index the code names them by. */
    auto check = [](const cmpbe_chunk_SSYM &table, const std::vector<symbol_row> &rows, bool placed) {
        // A failed ASSERT in a lambda leaves just the lambda, so the tables checked after this one
        // are still looked at.
        ASSERT_EQ(table.count, rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const cmpbe_chunk_SYMB &symbol = table.symb[i];
            EXPECT_EQ(text_of(symbol.name), rows[i].name);
            EXPECT_EQ(symbol.location, rows[i].location) << rows[i].name;
            ASSERT_NE(symbol.symd, nullptr);
            EXPECT_EQ(symbol.symd->size, rows[i].size) << rows[i].name;
            EXPECT_EQ(symbol.symd->addressspace, rows[i].address_space) << rows[i].name;
            EXPECT_EQ(symbol.address, placed ? rows[i].location : 0xFFFFFFFFu) << rows[i].name;
        }
    };
    /* Values and pointers in one buffer at natural alignment. */
    check(ccom.cmmn.suni, { { "kernel_param_0", 0, 16, 100 },
                            { "kernel_param_1", 16, 8, 100 },
                            { "kernel_param_4", 24, 1, 100 },
                            { "kernel_param_6", 32, 8, 100 } },
          true);
    // Images and samplers are numbered apart from each other and from the uniforms: parameters 2
    // and 5 are images 0 and 1, and parameter 3 is sampler 0. The symbol names keep the position
    // in the kernel's argument list.
    check(ccom.cmmn.simg, { { "kernel_param_2", 0, 8, 106 }, { "kernel_param_5", 1, 8, 106 } }, true);
    check(ccom.cmmn.ssmp, { { "kernel_param_3", 0, 8, 107 } }, true);
    EXPECT_EQ(ccom.cmmn.suni.symb[0].type.tpge->vector_size, 4u);
    EXPECT_EQ(ccom.cmmn.suni.symb[1].type.tppo->address_space, 1u);
    EXPECT_EQ(ccom.cmmn.suni.symb[3].type.tppo->address_space, 2u);
    EXPECT_EQ(ccom.cmmn.simg.symb[0].type.tpsa->kind, 18u);
    // The access is part of the kind: the write-only 2D image is 24, the read-only one 18.
    EXPECT_EQ(ccom.cmmn.simg.symb[1].type.tpsa->kind, 24u);
    ASSERT_EQ(ccom.cmmn.ubuf.count, 1u);
    // The float4 takes 0 to 16, the global pointer 16 to 24 and the char byte 24. The local
    // pointer needs a multiple of 8, so it goes to 32 and ends at 40, which is the size of the
    // buffer.
    EXPECT_EQ(ccom.cmmn.ubuf.sizes[0], 40u);
    ASSERT_EQ(ccom.cmmn.nof_ebin, 1u);
    EXPECT_EQ(ccom.cmmn.ebin[0].fsha.nof_reg, 0u);
    EXPECT_EQ(ccom.cmmn.ebin[0].fsha.tls_size, 0u);
    // Even an empty kernel carries some object code; its contents are not compared.
    EXPECT_GT(ccom.cmmn.ebin[0].objc.size, 0u);
}

TEST_F(interface_container, constant_samplers_and_run_time_values_have_symbols)
{
    cmpbe_chunk_QCF2 *root =
        container_of("constant sampler_t fixed = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP |\n"
                     "                           CLK_FILTER_NEAREST;\n"
                     "kernel void k(global float4 *out, read_only image2d_t a, sampler_t s) {\n"
                     "  size_t i = get_global_id(0);\n"
                     "  out[i] = read_imagef(a, fixed, (int2)(i, 0)) + read_imagef(a, s, (int2)(0, i));\n"
                     "}\n",
                     "-cl-std=CL2.0", 0);
    ASSERT_TRUE(root && root->ccom);
    const cmpbe_chunk_CMMN &common = root->ccom->cmmn;
    /* The constant sampler takes the first slot, found by its address, with
     * its value as initial data; the argument's sampler counts after it. */
    ASSERT_EQ(common.ssmp.count, 2u);
    const cmpbe_chunk_SYMB &fixed = common.ssmp.symb[0];
    EXPECT_EQ(text_of(fixed.name), "__sampler0");
    EXPECT_EQ(fixed.address, 0u);
    ASSERT_NE(fixed.sini, nullptr);
    ASSERT_EQ(fixed.sini->count, 1u);
    /* The GPU sampler word: coordinates not normalised (bit 0 clear), clamp
     * (bit 3), nearest (bit 7). */
    EXPECT_EQ(fixed.sini->values[0], 0x8Au);
    ASSERT_NE(fixed.type.tpsa, nullptr);
    EXPECT_EQ(text_of(common.ssmp.symb[1].name), "kernel_param_2");
    // The binding still counts the arguments' samplers alone, so it stays 0 while the address
    // moves to 1.
    EXPECT_EQ(common.ssmp.symb[1].binding, 0u);
    EXPECT_EQ(common.ssmp.symb[1].address, 1u) << "the hardware index counts the constant sampler";
    /* The run-time values the kernel reads follow the arguments in the
     * uniform buffer, each at its alignment. */
    ASSERT_EQ(common.suni.count, 3u);
    EXPECT_EQ(text_of(common.suni.symb[0].name), "kernel_param_0");
    // The global pointer fills bytes 0 to 8. The first run-time value is rounded up to (8 + 31) /
    // 32 * 32 = 32 and ends at 64; the second is already aligned at 64 and ends at 96, the size
    // expected of the buffer after the loop.
    uint32_t end = 8;
    for (uint32_t i = 1; i < 3; ++i) {
        const cmpbe_chunk_SYMB &value = common.suni.symb[i];
        // rfind with position 0 can match at the start alone, so it tests for a prefix. The
        // values' full names and their order are left open.
        EXPECT_EQ(text_of(value.name).rfind("__bifl_", 0), 0u) << text_of(value.name);
        EXPECT_EQ(value.symd->size, 32u);
        EXPECT_EQ(value.location, (end + 31) / 32 * 32);
        EXPECT_EQ(value.address, value.location);
        EXPECT_NE(value.flags & 0x4, 0) << "written by the runtime";
        end = value.location + 32;
    }
    ASSERT_EQ(common.ubuf.count, 1u);
    EXPECT_EQ(common.ubuf.sizes[0], end);
}

#endif

} // namespace

/* A generic pointer chosen at run time compiles to GPU code. */
static const char generic_pointer_source[] =
    "kernel void k(global int *out, int pick)\n"
    "{ local int l[4]; int q[4]; size_t i = get_global_id(0); l[i & 3] = 7; q[i & 3] = 3;\n"
    "  barrier(CLK_LOCAL_MEM_FENCE);\n"
    "  generic int *p = pick == 0 ? (generic int *)l : pick == 1 ? (generic int *)q : out;\n"
    "  out[i] = *p; *p = 12; }\n";

TEST_F(gpu_listing, generic_pointers_reach_code_generation)
{
    // Id 0x130000 is kq4 in the name table; the same source goes to kq5 in the next test.
    clcc_compiler *compiler = make(64, 0x130000u);
    ASSERT_EQ(clcc_build(compiler, generic_pointer_source, "-cl-std=CL2.0"), 0u) << log(compiler);
    clcc_binary_result *set = nullptr;
    EXPECT_EQ(clcc_get_kernel(compiler, "k", &set), 0u) << log(compiler);
}

/* On GPUs whose memory instructions name their space (hardware feature 60,
 * here kq5) no generic access reaches instruction selection, which refuses
 * them there; kq5 has no 64-bit clauses, so its pointer and size_t
 * arithmetic runs on word pairs the encoder takes. */
TEST_F(gpu_listing, generic_pointers_reach_code_generation_specific)
{
    clcc_compiler *compiler = make(64, 0x0f0000u);
    ASSERT_EQ(clcc_build(compiler, generic_pointer_source, "-cl-std=CL2.0"), 0u) << log(compiler);
    clcc_binary_result *set = nullptr;
    EXPECT_EQ(clcc_get_kernel(compiler, "k", &set), 0u) << log(compiler);
    // Looks at the log besides the status, so that an instruction the encoder complains about is
    // noticed even when the kernel is returned.
    EXPECT_EQ(log(compiler).find("Instruction not valid on this target"), std::string::npos) << log(compiler);
}

/* On the GPUs with sub-groups (8-thread warps with lane masks) the
 * collectives' cross-lane reads reach code: each is one lane-mask read of
 * a whole warp with zero fill; kq4 has no sub-groups, and the front end
 * declares none. */
TEST_F(gpu_listing, sub_group_collectives_reach_code_on_the_gpus_with_sub_groups)
{
    const char source[] = "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
                          "kernel void k(global int *o) {\n"
                          "  size_t i = get_global_id(0);\n"
                          "  o[i] = sub_group_reduce_add(o[i]) + sub_group_broadcast(o[i], 3u);\n"
                          "}\n";
    size_t files = 0;
    const std::string listed = listings_of(
        [&]() {
            // By the name table these are kq5, kq6 and kq9. All three are compiled inside one
            // scratch directory, so each listing needs a name of its own, which the numbering of
            // kestrin_listing_name provides.
            for (const uint32_t gpu : { 0x0f0000u, 0x120000u, 0x140000u }) {
                SCOPED_TRACE(testing::Message() << "GPU " << std::hex << gpu);
                clcc_compiler *compiler = make(64, gpu);
                // A failure returns from the lambda and not from the test: the remaining GPUs are
                // skipped, and the count of three files below then fails too.
                ASSERT_EQ(clcc_build(compiler, source, "-cl-std=CL2.0 -emit=asm"), 0u) << log(compiler);
                clcc_binary_result *set = nullptr;
                EXPECT_EQ(clcc_get_kernel(compiler, "k", &set), 0u) << log(compiler);
            }
        },
        files);
    EXPECT_EQ(files, 3u);
    EXPECT_NE(listed.find("CLPER_SUBGROUP.i32.subgroup8.zero"), std::string::npos) << listed;
    // Built without -emit and outside listings_of, so no listing can end up in the real current
    // directory.
    clcc_compiler *kq4 = make(64, 0x130000u);
    EXPECT_NE(clcc_build(kq4, source, "-cl-std=CL2.0"), 0u);
    // The log has to name the undeclared function, which shows that the build failed for this
    // reason and not for another one.
    EXPECT_NE(log(kq4).find("sub_group_reduce_add"), std::string::npos) << log(kq4);
}
