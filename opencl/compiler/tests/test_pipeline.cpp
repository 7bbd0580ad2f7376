/* The optimisation pipeline builder's sequence sources, listings and pass
 * names, and the middle end's steps: optimisation, module links, the
 * library link and the symbol check. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>
#include <llvm/Support/MemoryBuffer.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/tests/clcc_compiler_fixture.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// One run of the pass pipeline builder for one option string. The driver must be declared before
// the builder, because members are built in that order and the builder is given the driver.
// `result` stays -1 until build() has returned.
struct pipeline_case {
    clcc_driver driver{ clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0) };
    clcc_pass_pipeline_builder builder{ driver };
    int result = -1;

    // The options are split at single spaces, so a file path in them must not contain one. A parse
    // error is recorded without stopping, and the pipeline is still built, here without a module.
    explicit pipeline_case(const std::string &options)
    {
        EXPECT_EQ(driver.parse_options(clcc_split(options, ' '), CLCC_OPERATION_COMPILE), 0u) << options;
        result = builder.build(nullptr);
    }
    // Each warning ends in "|", so one comparison checks the texts, their order and their number:
    // two warnings a and b give "a|b|", none gives an empty string.
    std::string warnings() const
    {
        std::string text;
        for (const std::string &w : driver.build_log.warnings())
            text += w + "|";
        return text;
    }
    // The flush comes first so that text still held in the stream is in `log_text` when it is
    // copied.
    std::string text()
    {
        driver.log_stream.flush();
        return driver.log_text;
    }
};

// The stream is a temporary that dies at the end of its statement, so the file is written out and
// closed before the path is returned. Binary mode keeps "\r\n" as two bytes.
std::string temporary_file(const char *name, const std::string &contents)
{
    const std::string path = std::string(::testing::TempDir()) + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// Turns the pointers into strings so that comparing two lists compares the names and not their
// addresses.
std::vector<std::string> names_of(const std::vector<const char *> &list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

TEST(pipeline, sequence_comes_from_level_option_file_or_default)
{
    // Blank lines, leading spaces, a tab and a "\r\n" ending all occur between the names; the row
    // that reads this file expects three names and no empty ones.
    const std::string file = temporary_file("clcc_sequence", "instcombine\n\n  sroa\tgvn\r\n");
    const std::string empty = temporary_file("clcc_sequence_empty", "");
    const std::vector<std::string> list0 = names_of(clcc_default_pass_sequence(0));
    const std::vector<std::string> list1 = names_of(clcc_default_pass_sequence(1));
    ASSERT_EQ(list0.size(), 5u);
    ASSERT_EQ(list1.size(), 55u);
    struct row {
        std::string options;
        std::vector<std::string> sequence;
    };
    // The rows fix the precedence. A level option beats either sequence option, and
    // -cl-opt-disable empties the list even beside -O3. An empty sequence file means an empty
    // sequence, not the default one. Fast relaxed maths adds its one pass while optimisation is
    // off, but -cl-mad-enable adds none.
    const row rows[] = {
        { "-O0", list0 },
        { "-O1", list1 },
        { "-O3", list1 },
        { "", list1 },
        { "-cl-opt-disable -O3", {} },
        { "-O2 -pass-sequence=instcombine", list1 },
        { "-pass-sequence=instcombine,,sroa", { "instcombine", "sroa" } },
        { "-pass-sequence=instcombine,", { "instcombine" } },
        { "-pass-sequence-from-file=" + file, { "instcombine", "sroa", "gvn" } },
        { "-pass-sequence-from-file=" + empty, {} },
        { "-O0 -pass-sequence-from-file=" + file, list0 },
        { "-cl-opt-disable -cl-fast-relaxed-math", { "replace_math_bifs" } },
        { "-cl-opt-disable -cl-mad-enable", {} },
    };
    for (const row &r : rows) {
        pipeline_case c(r.options);
        EXPECT_EQ(c.result, 0) << r.options;
        EXPECT_EQ(c.builder.sequence, r.sequence) << r.options;
        /* The fixed passes in front, one pass per name, and the GPU's
         * builtin replacement last. */
        ASSERT_EQ(c.builder.passes.size(), r.sequence.size() + 4) << r.options;
        // For -O0 the count above is 5 names + 4 = 9 passes. It is asserted first, so back() is
        // not called on an empty list.
        EXPECT_EQ(c.builder.passes.back()->getPassName(), "Replace built-in functions supported as LLVM intrinsics")
            << r.options;
    }
    // The nothing between two commas is looked up like a name: it fails, is warned about and
    // leaves no entry in the sequence.
    pipeline_case empty_piece("-pass-sequence=instcombine,,sroa");
    EXPECT_EQ(empty_piece.warnings(), "warning: ignoring pass '' (pass not registered)|");
}

TEST(pipeline, default_lists_resolve_every_name)
{
    // A name the registry lacks is dropped with a warning, so an empty warning text proves that
    // each name of both default lists was resolved.
    for (const char *options : { "-O0", "-O3" }) {
        pipeline_case c(options);
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.warnings(), "") << options;
    }
    // Two old spellings map to the registry's hyphenated ones; a name without an alias comes back
    // unchanged.
    EXPECT_EQ(clcc_pass_alias("basicaa"), "basic-aa");
    EXPECT_EQ(clcc_pass_alias("functionattrs"), "function-attrs");
    EXPECT_EQ(clcc_pass_alias("constprop"), "constprop");
    EXPECT_EQ(clcc_pass_alias("sroa"), "sroa");
}

TEST(pipeline, constprop_is_the_back_ends_own_pass)
{
    /* List 0 is mem2reg, adce, simplifycfg, constprop, instcombine after the
     * three fixed passes: "constprop" creates the pass the registry holds
     * under that name, the same one the back end's pipelines run. */
    pipeline_case c("-O0");
    ASSERT_EQ(c.result, 0);
    // Index 6 is read below, so at least seven passes must exist. It is the three fixed passes
    // plus position 3 of the list, counted from 0.
    ASSERT_GE(c.builder.passes.size(), 7u);
    auto found = c.builder.pass_map.find("constprop");
    ASSERT_NE(found, c.builder.pass_map.end());
    EXPECT_EQ(llvm::StringRef(found->second->getPassName()), "Simple constant propagation");
    // In LLVM both values are the address of the pass class's static ID, so equality shows the
    // same class, which a matching display name alone would not.
    EXPECT_EQ(c.builder.passes[6]->getPassID(), found->second->getTypeInfo());
    EXPECT_EQ(llvm::StringRef(c.builder.passes[6]->getPassName()), "Simple constant propagation");
}

// Three sources are tried in turn: the file named by the option, the file named by the environment
// variable, then the built-in list.
TEST(pipeline, sequence_files_fall_back_in_order)
{
    const std::string readable = temporary_file("clcc_sequence_env", "sroa");
    // The variable belongs to the whole process and must be set before the builder runs. The
    // checks here are EXPECTs, so a failure still reaches the unsetenv() at the end and later
    // tests see the default list again.
    setenv("CLCC_PASS_SEQUENCE_FILE", readable.c_str(), 1);
    pipeline_case from_environment("-pass-sequence-from-file=/nonexistent/sequence");
    EXPECT_EQ(from_environment.builder.sequence, std::vector<std::string>{ "sroa" });
    EXPECT_EQ(from_environment.warnings(),
              "warning: Failed to open file '/nonexistent/sequence' - using default pass sequence|");
    setenv("CLCC_PASS_SEQUENCE_FILE", "/nonexistent/too", 1);
    // With no option and an unreadable file in the environment, the 55 names of the level 1 list
    // are used.
    pipeline_case neither("");
    EXPECT_EQ(neither.builder.sequence.size(), 55u);
    unsetenv("CLCC_PASS_SEQUENCE_FILE");
}

TEST(pipeline, listings_show_the_sequence_and_the_registry)
{
    // The listing shows what was resolved, so the unknown name in the middle leaves no line
    // behind.
    pipeline_case listed("-print-pass-sequence -pass-sequence=sroa,nosuchpass,instcombine");
    EXPECT_NE(listed.text().find("LLVM passes used:\n\tsroa\n\tinstcombine\n"), std::string::npos)
        << listed.text();
    pipeline_case none("-print-pass-sequence -cl-opt-disable");
    EXPECT_NE(none.text().find("LLVM passes used:\n\tNone\n"), std::string::npos);

    pipeline_case available("-print-available-passes -cl-opt-disable");
    const std::string text = available.text();
    // Scanning starts at this heading, so that tabs printed earlier in the log are not taken for
    // registry names.
    const size_t start = text.find("Available LLVM passes:\n");
    ASSERT_NE(start, std::string::npos);
    std::vector<std::string> keys;
    // A name runs from behind its tab to the newline. With the tab at 10 and the newline at 15,
    // the four characters from 11 on are taken.
    for (size_t at = text.find('\t', start); at != std::string::npos; at = text.find('\t', at + 1))
        keys.push_back(text.substr(at + 1, text.find('\n', at) - at - 1));
    // Order is checked first because the next two steps rest on it: adjacent_find() sees
    // duplicates only when they are neighbours, and binary_search() needs a sorted range.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    for (const char *name : { "instcombine", "sroa", "noduplicate", "replace_math_bifs", "contains-recursion" })
        EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), name)) << name;
}

/* ---- middle-end steps ---- */

using middle_steps = clcc_compiler_fixture;

TEST_F(middle_steps, symbol_check_accepts_builtins_and_names_the_first_undefined)
{
    struct row {
        const char *declarations;
        uint32_t status;
        const char *name;
    };
    // Mangled builtins and LLVM intrinsics may stay undefined. For external variables the address
    // space decides: the one in space 2 is refused, the one in space 1 accepted.
    const row rows[] = {
        { "declare float @_Z4sqrtf(float)\ndeclare void @llvm.trap()", 0, "" },
        { "declare void @foo()", 58, "foo" },
        /* The library's own names count only where the library defines
         * them for programs: this one its build tool replaces by an
         * instruction, the others it keeps to itself. */
        { "declare void @__bifl_fence()", 58, "__bifl_fence" },
        { "declare i64 @__bifl_group_item()", 58, "__bifl_group_item" },
        { "declare float @_Z15__bifl_full_sinf(float)", 58, "_Z15__bifl_full_sinf" },
        { "@gv = external addrspace(2) global i32", 58, "gv" },
        { "@gv = external addrspace(1) global i32", 0, "" },
    };
    for (const row &r : rows) {
        clcc_compiler *compiler = make();
        // The module is parsed into the fixture's own LLVM context, the one the compiler object
        // works with.
        compiler->module = bifl_test_parse(std::string("target triple = \"kestrin\"\n") + r.declarations,
                                           clcc_context_llvm(context));
        ASSERT_TRUE(compiler->module);
        EXPECT_EQ(compiler->check_undefined_symbols(), r.status) << r.declarations;
        if (r.status) {
            // Comparing the whole list also shows that one undefined symbol gives exactly one
            // message.
            EXPECT_EQ(compiler->driver->build_log.errors(),
                      std::vector<std::string>{ std::string("error: Symbol definition not found: ") + r.name });
        }
    }
}

TEST_F(middle_steps, steps_without_a_module_report_it)
{
    clcc_compiler *compiler = make();
    // Each step checks for a module before anything else. The combined step reports once and not
    // once for each of its halves, hence three messages for three calls.
    EXPECT_EQ(compiler->optimize(), 3u);
    EXPECT_EQ(compiler->link_builtin_library(true), 3u);
    EXPECT_EQ(compiler->link_builtin_library_and_optimize(true), 3u);
    EXPECT_EQ(compiler->driver->build_log.errors(),
              std::vector<std::string>(3, "error: invalid source module."));
}

TEST_F(middle_steps, module_link_failure_logs_the_linker_and_keeps_the_input)
{
    clcc_compiler *first = make();
    clcc_compiler *second = make();
    // Both objects define the same function, so each compiles alone and the clash appears when
    // they are linked.
    ASSERT_EQ(clcc_compile(first, "int twice(int x) { return 2 * x; }", "", 0, nullptr, nullptr), 0u);
    ASSERT_EQ(clcc_compile(second, "int twice(int x) { return x + x; }", "", 0, nullptr, nullptr), 0u);
    clcc_compiler *linked = make();
    uint32_t kind = 0;
    clcc_compiler *both[] = { first, second };
    EXPECT_EQ(clcc_link(linked, "", 2, both, &kind), 58u);
    const std::vector<std::string> &errors = linked->driver->build_log.errors();
    // The linker's own message comes first and the general one last. Two entries are asserted
    // because errors[0] and back() are read next.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_NE(errors[0].find("symbol multiply defined"), std::string::npos) << errors[0];
    EXPECT_EQ(errors.back(), "error: Linker failed.");
    EXPECT_NE(second->module->getFunction("twice"), nullptr);
    /* The link's log is not the context's diagnostic handler any more. */
    const size_t logged = errors.size();
    // A warning is used because LLVM ends the process on an error diagnostic that no handler
    // takes.
    clcc_context_llvm(context).diagnose(llvm::DiagnosticInfoInlineAsm("later", llvm::DS_Warning));
    EXPECT_EQ(linked->driver->build_log.errors().size(), logged);
}

TEST_F(middle_steps, library_link_fills_the_kernel_table_and_defines_builtins)
{
    clcc_compiler *compiler = make();
    ASSERT_EQ(clcc_compile(compiler, "kernel void k(global float *p) { *p = degrees(*p); }", "-emit=bc", 0, nullptr,
                           nullptr),
              0u)
        << log(compiler);
    // This entry has no function in the module, so it can vanish only if the link rebuilds the
    // table from the module.
    compiler->add_kernel("stale", clcc_kernel_record());
    ASSERT_EQ(compiler->link_builtin_library(false), 0u);
    EXPECT_EQ(kernel_names(compiler), std::vector<std::string>{ "k" }); /* refilled, not added to */
    ASSERT_EQ(compiler->link_builtin_library(true), 0u);
    EXPECT_EQ(compiler->check_undefined_symbols(), 0u) << log(compiler);
    /* "-emit=bc": the module as it was before the library came in. */
    ASSERT_FALSE(compiler->bitcode_output.empty());
    // A separate context keeps the parsed module apart from the compiler's. It is declared before
    // `read`, so it outlives the module that depends on it.
    llvm::LLVMContext other;
    auto read = llvm::parseBitcodeFile(llvm::MemoryBufferRef(compiler->bitcode_output, "bc"), other);
    // The test also marks LLVM's Expected value as checked, which builds with those checks require
    // before it is used or destroyed.
    ASSERT_TRUE(bool(read));
    bool declared_only = false;
    // The first star unwraps the Expected value and the second the module pointer. A `degrees`
    // without a body shows that the library's definitions were not yet there.
    for (const llvm::Function &function : **read)
        declared_only = declared_only || (function.getName().contains("degrees") && function.isDeclaration());
    EXPECT_TRUE(declared_only);

    clcc_compiler *library = make();
    ASSERT_EQ(clcc_compile(library, "kernel void k(global int *p) { *p = 1; }", "", 0, nullptr, nullptr), 0u);
    // The flag is set by hand after the compile; the module does contain kernel k, so the empty
    // list below is due to the flag.
    library->driver->link_flags |= CLCC_LINK_CREATE_LIBRARY;
    EXPECT_EQ(library->link_builtin_library(true), 0u);
    EXPECT_TRUE(library->kernel_list.empty()); /* no kernel information for a library */
}

TEST_F(middle_steps, kernels_named_by_option_are_listed_only_while_optimising)
{
    clcc_compiler *compiler = make();
    ASSERT_EQ(clcc_compile(compiler, "kernel void k(global int *p) { *p = 1; }", "-kernel=k", 0, nullptr, nullptr),
              0u);
    // The option's kernel list must not be left in the module as metadata once the compile is
    // over.
    EXPECT_EQ(compiler->module->getNamedMetadata("kernel"), nullptr);
}

} // namespace
