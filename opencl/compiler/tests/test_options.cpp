/* The compiler driver: the option parser over one table of cases, creation
 * and the environment, the GPU target table, LLVM's tuning options, and
 * the string helpers the compiler shares. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <llvm/Support/CommandLine.h>

#include "opencl/compiler/zuno_clcc_driver.h"

// An id of 0 stands for a target whose GPU was not given; clcc_target_description then falls back
// to the k5 row, as gpu_target_table checks.
static clcc_target gpu_target(uint32_t gpu_id = 0)
{
    return clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, gpu_id);
}

// The # flag leaves out the 0x for zero, which does not matter here as describe passes nonzero
// flags only. The longest text, 0x and eight digits, fits the buffer.
static std::string hex(unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "%#x", value);
    return text;
}

/* The driver's state as the fields that differ from a new driver's, in a
 * fixed order. After a successful parse the two predefined macros end the
 * defines and the output byte holds bits 2 to 4; both are checked apart. */
static std::string describe(const clcc_driver &d, bool parsed)
{
    std::string text;
    auto field = [&](const char *name, const std::string &value) {
        text += (text.empty() ? "" : " ") + std::string(name) + "=" + value;
    };
    // Joins the items with commas, leaving the last ones off as drop says. The test is written as
    // i + drop < size because size - drop would wrap around for a list shorter than drop.
    auto list = [](const std::vector<std::string> &items, size_t drop) {
        std::string joined;
        for (size_t i = 0; i + drop < items.size(); ++i)
            joined += (i ? "," : "") + items[i];
        return joined;
    };
    if (!d.include_dirs.empty())
        field("I", list(d.include_dirs, 0));
    // Only the pair added by the last successful parse is dropped. In the row "-D A -O1|-D B -w"
    // the pair of the first parse therefore stays visible between A and B, and after a failed
    // parse nothing is dropped.
    if (d.defines.size() > (parsed ? 2 : 0))
        field("D", list(d.defines, parsed ? 2 : 0));
    // -1 is both the initial level and the result of an unreadable one, so "-O2 -O2147483648"
    // shows no O field: the second option has overwritten the 2.
    if (d.opt_level != -1)
        field("O", std::to_string(d.opt_level));
    if (d.language_version != 120)
        field("std", std::to_string(d.language_version));
    if (!d.pass_sequence.empty())
        field("seq", d.pass_sequence);
    if (!d.pass_sequence_file.empty())
        field("seqfile", d.pass_sequence_file);
    if (d.codegen_flags)
        field("codegen", hex(d.codegen_flags));
    if (d.math_flags)
        field("math", hex(d.math_flags));
    if (d.workgroup_flags)
        field("wg", hex(d.workgroup_flags));
    if (d.link_flags)
        field("link", hex(d.link_flags));
    if (d.tool_flags)
        field("tool", hex(d.tool_flags));
    if (d.emit_flags)
        field("emit", hex(d.emit_flags));
    // The names come out sorted and without repeats: -kernel=k1 -kernel=k0 -kernel=k1 reads k0,k1.
    if (!d.kernel_names.empty())
        field("kernels", list(std::vector<std::string>(d.kernel_names.begin(), d.kernel_names.end()), 0));
    // Quoted, since the recorded options contain the same spaces that separate the fields.
    if (!d.recorded.empty())
        field("rec", "'" + d.recorded_options() + "'");
    return text;
}

struct options_case {
    const char *texts; /* the option texts of successive parses, '|' between */
    // The length of this string sets the number of parses, all on one driver. Its letters pair up
    // with the texts by position.
    const char *ops;   /* one operation per parse: C compile, L link, B build */
    // 0 on success; a failure gives 59 for a compile, 57 for a link and 32 for a build.
    uint32_t status;   /* of the last parse */
    // The whole log, gathered over every parse of the row, with one line for each message.
    const char *log;
    // As describe writes it; empty when nothing differs from a new driver.
    const char *state;
};

// A failed parse keeps what it took in before the error: "-D X -foo -D Y" leaves X defined and
// recorded, but not Y. Options that fail only the version check are recorded and have set their
// flags. Flags are cumulative: -cl-no-signed-zeros is 0x2, -cl-unsafe-math-optimizations adds 0x4
// to it, -cl-finite-math-only is 0x8, and -cl-fast-relaxed-math sets all of these and 0x10, giving
// 0x1e. That is why one -cl-fast-relaxed-math at version 1.1 is reported under four names.
static const options_case options_cases[] = {
    { "", "C", 0, "", "" },
    { "-I a -Ib -D X -DY=1", "C", 0, "", "I=a,b D=X,Y=1 rec='-Ia -Ib -DX -DY=1'" },
    { "-D", "C", 59, "error: -D parameter missing\n", "" },
    { "-I a -I", "B", 32, "error: -I parameter missing\n", "I=a rec='-Ia'" },
    { "-O", "C", 59, "error: -O parameter missing\n", "" },
    /* Compile rows are unknown to a link; the next word is not looked at. */
    { "-D X", "L", 57, "error: unknown link option '-D'\n", "" },
    { "-D X -foo -D Y", "C", 59, "error: unknown compile option '-foo'\n", "D=X rec='-DX'" },
    { "bare", "B", 32, "error: unknown build option 'bare'\n", "" },
    { "-vv", "C", 59, "error: unknown compile option '-vv'\n", "" },
    /* Version checks run on the final version, wherever -cl-std= stands. */
    { "-cl-uniform-work-group-size", "B", 32,
      "error: OpenCL C option '-cl-uniform-work-group-size' requires at least OpenCL C 2.0\n",
      "wg=0x2 rec='-cl-uniform-work-group-size'" },
    { "-cl-uniform-work-group-size -cl-std=CL2.0", "B", 0, "",
      "std=200 wg=0x2 rec='-cl-uniform-work-group-size -cl-std=CL2.0'" },
    { "-cl-std=CL2.0 -cl-uniform-work-group-size", "C", 0, "",
      "std=200 wg=0x2 rec='-cl-std=CL2.0 -cl-uniform-work-group-size'" },
    { "-cl-std=CL1.1", "C", 0, "", "std=110 rec='-cl-std=CL1.1'" },
    { "-cl-std=CL2.0", "L", 57, "error: unknown OpenCL C option '-cl-std=CL2.0'\n", "" },
    { "-cl-std=cl2.0", "C", 59,
      "error: unsupported OpenCL C version 'cl2.0' (currently supported: 'CL1.1', 'CL1.2' and 'CL2.0')\n",
      "rec='-cl-std=cl2.0'" },
    { "-cl-std=", "C", 59,
      "error: unsupported OpenCL C version '' (currently supported: 'CL1.1', 'CL1.2' and 'CL2.0')\n",
      "rec='-cl-std='" },
    { "-cl-", "C", 59, "error: unknown OpenCL C option '-cl-'\n", "" },
    { "-cl-bogus", "L", 57, "error: unknown OpenCL C option '-cl-bogus'\n", "" },
    { "-cl-strict-aliasing", "C", 0, "warning: ignoring deprecated OpenCL C option '-cl-strict-aliasing'\n",
      "rec='-cl-strict-aliasing'" },
    { "-cl-strict-aliasing", "L", 57, "error: unknown OpenCL C option '-cl-strict-aliasing'\n", "" },
    { "-create-library", "C", 59, "error: unknown compile option '-create-library'\n", "" },
    { "-create-library", "B", 0, "", "link=0x20 rec='-create-library'" },
    { "-create-library -enable-link-options -cl-denorms-are-zero", "L", 0, "",
      "codegen=0x8 link=0x60 rec='-create-library -enable-link-options -cl-denorms-are-zero'" },
    /* A link after a compile at 1.1: each option needing 1.2 is named. */
    { "-cl-std=CL1.1|-create-library -enable-link-options -cl-denorms-are-zero -cl-fast-relaxed-math", "CL", 57,
      "error: OpenCL C option '-create-library' requires at least OpenCL C 1.2\n"
      "error: OpenCL C option '-enable-link-options' requires at least OpenCL C 1.2\n"
      "error: OpenCL C option '-cl-denorms-are-zero' requires at least OpenCL C 1.2\n"
      "error: OpenCL C option '-cl-no-signed-zeros' requires at least OpenCL C 1.2\n"
      "error: OpenCL C option '-cl-unsafe-math-optimizations' requires at least OpenCL C 1.2\n"
      "error: OpenCL C option '-cl-finite-math-only' requires at least OpenCL C 1.2\n"
      "error: OpenCL C option '-cl-fast-relaxed-math' requires at least OpenCL C 1.2\n",
      "D=__ENDIAN_LITTLE__,__IMAGE_SUPPORT__,__FAST_RELAXED_MATH__ std=110 codegen=0x8 math=0x1e link=0x60 "
      "rec='-cl-std=CL1.1 -create-library -enable-link-options -cl-denorms-are-zero -cl-fast-relaxed-math'" },
    /* Parses add up. */
    { "-D A -O1|-D B -w", "CB", 0, "", "D=A,__ENDIAN_LITTLE__,__IMAGE_SUPPORT__,B O=1 wg=0x8 rec='-DA -O1 -DB -w'" },
    { "-cl-fast-relaxed-math -cl-fast-relaxed-math", "C", 0, "",
      "D=__FAST_RELAXED_MATH__,__FAST_RELAXED_MATH__ math=0x1e "
      "rec='-cl-fast-relaxed-math -cl-fast-relaxed-math'" },
    { "-cl-no-signed-zeros", "C", 0, "", "math=0x2 rec='-cl-no-signed-zeros'" },
    { "-cl-unsafe-math-optimizations", "L", 0, "", "math=0x6 rec='-cl-unsafe-math-optimizations'" },
    { "-cl-finite-math-only", "B", 0, "", "math=0x8 rec='-cl-finite-math-only'" },
    { "-w -Werror -Wall -g -fno-dim-interchange -fno-kernel-unroller -fno-kernel-vectorizer -cl-mad-enable "
      "-cl-kernel-arg-info -cl-single-precision-constant -cl-opt-disable "
      "-cl-qxr-non-uniform-work-group-size -cl-qxr-svm",
      "C", 0, "",
      "codegen=0x14 wg=0x3c link=0x80 rec='-w -Werror -Wall -g -fno-dim-interchange -fno-kernel-unroller "
      "-fno-kernel-vectorizer -cl-mad-enable -cl-kernel-arg-info -cl-single-precision-constant -cl-opt-disable "
      "-cl-qxr-non-uniform-work-group-size -cl-qxr-svm'" },
    { "-fkernel-unroller -fkernel-unroller=4 -fkernel-unroller-stride -fkernel-unroller-stride=2 "
      "-fkernel-vectorizer -fkernel-vectorizer= -fbasic-block-vectorizer",
      "C", 0,
      "warning: optimisation option '-fkernel-unroller' ignored for this architecture\n"
      "warning: optimisation option '-fkernel-unroller' ignored for this architecture\n"
      "warning: optimisation option '-fkernel-unroller-stride' ignored for this architecture\n"
      "warning: optimisation option '-fkernel-unroller-stride' ignored for this architecture\n"
      "warning: optimisation option '-fkernel-vectorizer' ignored for this architecture\n"
      "warning: optimisation option '-fkernel-vectorizer' ignored for this architecture\n"
      "warning: optimisation option '-fbasic-block-vectorizer' ignored for this architecture\n",
      "rec='-fkernel-unroller -fkernel-unroller=4 -fkernel-unroller-stride -fkernel-unroller-stride=2 "
      "-fkernel-vectorizer -fkernel-vectorizer= -fbasic-block-vectorizer'" },
    /* -O: a sign and leading digits; anything unreadable warns and gives -1. */
    { "-O -g", "C", 0, "warning: ignoring invalid optimization level '-g'\n", "rec='-O-g'" },
    { "-O3x", "C", 0, "", "O=3 rec='-O3x'" },
    { "-O +7", "C", 0, "", "O=7 rec='-O+7'" },
    { "-O-2147483648", "C", 0, "", "O=-2147483648 rec='-O-2147483648'" },
    { "-O2 -O2147483648", "C", 0, "warning: ignoring invalid optimization level '2147483648'\n",
      "rec='-O2 -O2147483648'" },
    { "-O99999999999999999999999", "C", 0, "warning: ignoring invalid optimization level '99999999999999999999999'\n",
      "rec='-O99999999999999999999999'" },
    /* Options of the later stages: not recorded. */
    { "-pass-sequence=instcombine,,sroa -pass-sequence-from-file=seq.txt", "C", 0, "",
      "seq=instcombine,,sroa seqfile=seq.txt" },
    { "-emit=bc -emit=bin -kernel=k1 -kernel=k0 -kernel=k1 -print-pass-sequence -print-available-passes -v "
      "-verbose -XINITIALIZE_REGISTER_VALUES",
      "B", 0, "", "tool=0xf emit=0x3 kernels=k0,k1" },
    { "-emit=asm", "B", 0, "", "emit=0x400" },
    { "-emit=final-opts", "C", 0, "", "emit=0x80" },
    { "-emit=bc", "L", 57, "error: unknown link option '-emit=bc'\n", "" },
    { "-kernel-stats=", "C", 0, "", "tool=0x10" },
    { "-allow-noinline", "C", 59, "error: unknown compile option '-allow-noinline'\n", "" },
};

TEST(clcc_options, parse_table)
{
    // A new driver sets a code generation flag when this variable is present, which would add a
    // codegen field to every row's state.
    unsetenv("DUMP_LLVM");
    for (const options_case &c : options_cases) {
        // One driver for each row, so rows are independent while the parses within a row build on
        // each other.
        clcc_driver driver(gpu_target());
        const std::vector<std::string> texts = clcc_split(c.texts, '|');
        uint32_t status = 0;
        for (size_t i = 0; c.ops[i]; ++i) {
            const clcc_operation op = c.ops[i] == 'L'   ? CLCC_OPERATION_LINK
                                      : c.ops[i] == 'B' ? CLCC_OPERATION_BUILD
                                                        : CLCC_OPERATION_COMPILE;
            // clcc_split drops empty pieces, so an empty text column gives no texts at all
            // although the row still asks for one parse. The size check turns that into a parse of
            // no words.
            status = driver.parse_options(clcc_split(i < texts.size() ? texts[i] : "", ' '), op);
            // The operation is stored even when the parse fails.
            EXPECT_EQ(driver.operation, op);
        }
        EXPECT_EQ(status, c.status) << c.texts;
        EXPECT_EQ(driver.log_text, c.log) << c.texts;
        // The status of the last parse tells describe whether a pair of predefined macros stands
        // at the end of the defines.
        EXPECT_EQ(describe(driver, status == 0), c.state) << c.texts;
        if (status == 0) {
            // Has to be an ASSERT: the two lines below index back from the end and would read
            // outside a shorter list.
            ASSERT_GE(driver.defines.size(), 2u);
            EXPECT_EQ(driver.defines.end()[-2], "__ENDIAN_LITTLE__") << c.texts;
            EXPECT_EQ(driver.defines.end()[-1], "__IMAGE_SUPPORT__") << c.texts;
            // Bits 2, 3 and 4: 0x4 + 0x8 + 0x10 = 0x1c.
            EXPECT_EQ(driver.output_flags, 0x1c) << c.texts;
        } else if (strlen(c.ops) == 1) {
            // A failed parse leaves the output byte as a new driver has it. This is checked for
            // single-parse rows only, because in a longer row an earlier successful parse has
            // already set the bits.
            EXPECT_EQ(driver.output_flags, CLCC_OUTPUT_RUN_BACK_END) << c.texts;
        }
        /* Every message is an entry of its level's list as well. */
        const size_t lines = (size_t)std::count(driver.log_text.begin(), driver.log_text.end(), '\n');
        // Works by counting newlines, so each message has to end in exactly one and contain no
        // other. The link at version 1.1, for example, logs seven errors in seven lines.
        EXPECT_EQ(driver.build_log.errors().size() + driver.build_log.warnings().size(), lines) << c.texts;
    }
}

/* Words of any length: no fixed buffer anywhere, the text kept whole. */
TEST(clcc_options, long_words)
{
    clcc_driver driver(gpu_target());
    const std::string value(1u << 20, 'x');
    const std::string digits(4096, '7');
    // Both spellings are covered: -D takes its value from the next word, while -O and -I carry
    // theirs in the same word.
    EXPECT_EQ(driver.parse_options({ "-D", value, "-O" + digits, "-I" + value }, CLCC_OPERATION_BUILD), 0u);
    // The user's define is at index 0 because the predefined macros are appended after the options
    // are read.
    EXPECT_EQ(driver.defines[0], value);
    EXPECT_EQ(driver.include_dirs[0], value);
    // 4096 digits do not fit an int, so the level is unreadable; that is a warning, and the parse
    // still succeeds.
    EXPECT_EQ(driver.opt_level, -1);
    EXPECT_EQ(driver.log_text, "warning: ignoring invalid optimization level '" + digits + "'\n");
    // A value given as a separate word is recorded joined to its option, so "-D" and its value
    // come back as one word.
    EXPECT_EQ(driver.recorded_options(), "-D" + value + " -O" + digits + " -I" + value);
    EXPECT_EQ(driver.parse_options({ "--" + value }, CLCC_OPERATION_LINK), CLCC_STATUS_INVALID_LINK_OPTIONS);
    // Entries of the build log have no trailing newline, unlike the same message in log_text.
    EXPECT_EQ(driver.build_log.errors().back(), "error: unknown link option '--" + value + "'");
}

TEST(clcc_options, new_driver_and_environment)
{
    unsetenv("DUMP_LLVM");
    clcc_driver plain(gpu_target(0xf0000));
    EXPECT_EQ(plain.target.gpu_id, 0xf0000u);
    // The variant follows from the GPU id: 0xf0000 gives 2, while the unset id of the second
    // driver below gives 1.
    EXPECT_EQ(plain.target.arch_variant, 2);
    EXPECT_EQ(plain.opt_level, -1);
    EXPECT_EQ(plain.language_version, 120);
    EXPECT_EQ(plain.codegen_flags, 0);
    EXPECT_EQ(plain.output_flags, CLCC_OUTPUT_RUN_BACK_END);
    EXPECT_EQ(plain.operation, CLCC_OPERATION_COMPILE);
    EXPECT_EQ(plain.recorded_options(), "");
    // has_emit takes the bit itself: 128 is the 0x80 that -emit=final-opts sets in the table
    // above, 1024 the 0x400 of -emit=asm.
    EXPECT_FALSE(plain.has_emit(128) || plain.has_emit(1024) || plain.is_command_line());

    setenv("DUMP_LLVM", "", 1); /* present, even empty */
    // Built after the variable is set and checked without any parse, which shows that the
    // constructor reads the environment.
    clcc_driver dumping(gpu_target());
    EXPECT_EQ(dumping.codegen_flags, CLCC_CODEGEN_DUMP_LLVM);
    EXPECT_EQ(dumping.target.arch_variant, 1);
    // The environment belongs to the whole process, so the variable must not stay set for tests
    // that run later.
    unsetenv("DUMP_LLVM");
}

TEST(clcc_options, gpu_target_table)
{
    struct target_case {
        uint32_t id;
        const char *name;
        const char *revision;
        // The id rebuilt from the row that was found, or 0 when no row matches.
        uint32_t found;
    };
    // The low byte of an id is the number after p, the next byte the number after r, and the bits
    // above select the name: 0xd0101 is k3 r1p1 and 0xe0003 is k2 r0p3. With both numbers 0 the
    // revision is empty. Ids match exactly, so 0x150001 finds nothing although 0x150000 exists.
    static const target_case cases[] = {
        { 0xc0000, "k1", "", 0xc0000 },      { 0xc0001, "k1", "r0p1", 0xc0001 },
        { 0xd0101, "k3", "r1p1", 0xd0101 },  { 0x130000, "k5", "", 0x130000 },
        { 0xe0003, "k2", "r0p3", 0xe0003 },  { 0x120100, "k4", "r1p0", 0x120100 },
        { 0x150000, "kq10", "", 0x150000 },  { 0x150001, "", "", 0 },
        { 0, "", "", 0 },
    };
    for (const target_case &c : cases) {
        const clcc_target_info row = clcc_target_info_for_id(c.id);
        // A miss has to give a row with empty strings, not null pointers, as EXPECT_STREQ tells
        // the two apart.
        EXPECT_STREQ(row.name, c.name) << std::hex << c.id;
        EXPECT_STREQ(row.revision, c.revision) << std::hex << c.id;
        EXPECT_EQ(row.gpu_id(), c.found) << std::hex << c.id;
        EXPECT_FALSE(clcc_target_has_fp64(row));
    }
    // Only an id of 0 falls back to k5. A nonzero id that is not in the table gets the empty row,
    // and clcc_target_info_for_id itself has no fallback, as its row for 0 shows.
    clcc_driver unset(gpu_target(0)), unknown(gpu_target(0x990000));
    EXPECT_STREQ(clcc_target_description(unset).name, "k5");
    EXPECT_EQ(clcc_target_description(unset).gpu_id(), 0x130000u);
    EXPECT_STREQ(clcc_target_description(unknown).name, "");
}

/* LLVM's option objects by name, with the type LLVM declares them with. The
 * type information of LLVM's templates is LLVM's own copy, which the
 * sanitizer's type check cannot match with this program's. */
template <typename T> __attribute__((no_sanitize("vptr"))) static llvm::cl::opt<T> *llvm_option_object(const char *name)
{
    llvm::cl::Option *option = llvm::cl::getRegisteredOptions().lookup(name);
    EXPECT_NE(option, nullptr) << name;
    // The cast is unchecked, so T must be exactly the type LLVM declares the option with; another
    // type would read the object with the wrong layout.
    return static_cast<llvm::cl::opt<T> *>(option);
}

template <typename T> __attribute__((no_sanitize("vptr"))) static T llvm_option(const char *name)
{
    llvm::cl::opt<T> *option = llvm_option_object<T>(name);
    // The check in llvm_option_object does not stop the test, so an option that is not registered
    // arrives here as null and reads as a default value.
    return option ? option->getValue() : T();
}

/* The first parse, failed or not, gives LLVM's options the back end's
 * defaults; later parses leave them alone. */
TEST(clcc_options, llvm_tuning_defaults)
{
    clcc_driver driver(gpu_target());
    EXPECT_NE(driver.parse_options({ "-bad" }, CLCC_OPERATION_COMPILE), 0u);
    // This option has three states, unset, true and false, so it is compared with an enumerator
    // and not with a bool.
    EXPECT_EQ(llvm_option<llvm::cl::boolOrDefault>("join-splitedges"), llvm::cl::BOU_TRUE);
    EXPECT_EQ(llvm_option<bool>("machine-sink-split"), false);
    EXPECT_EQ(llvm_option<int>("dag-maps-huge-region"), 16);
    EXPECT_EQ(llvm_option<bool>("enable-pre"), true);
    EXPECT_EQ(llvm_option<bool>("enable-load-pre"), true);
    EXPECT_EQ(llvm_option<bool>("simplifycfg-sink-common"), false);
    // A value other than the default of 16, so that a later parse applying the defaults again
    // would show. LLVM's option objects are global to the process, so the 5 stays in force after
    // this test.
    llvm_option_object<int>("dag-maps-huge-region")->setValue(5);
    EXPECT_EQ(driver.parse_options({}, CLCC_OPERATION_BUILD), 0u);
    EXPECT_EQ(llvm_option<int>("dag-maps-huge-region"), 5);
    EXPECT_EQ(driver.log_text, "error: unknown compile option '-bad'\n"); /* nothing from LLVM */
}

TEST(clcc_options, split_prefix_and_library_key)
{
    struct split_case {
        const char *text;
        char separator;
        std::vector<std::string> pieces;
    };
    // Leading, trailing and doubled separators give no empty pieces: "a,,b," splits into a and b,
    // and a text of separators alone into nothing.
    const split_case splits[] = {
        { " -cl-std=CL2.0  -w ", ' ', { "-cl-std=CL2.0", "-w" } },
        { "", ' ', {} },
        { "   ", ' ', {} },
        { "a,,b,", ',', { "a", "b" } },
        { "one", ' ', { "one" } },
    };
    for (const split_case &c : splits)
        EXPECT_EQ(clcc_split(c.text, c.separator), c.pieces) << "'" << c.text << "'";

    // The text comes first and the prefix second. A prefix longer than the text does not match,
    // and an empty one does.
    EXPECT_FALSE(clcc_starts_with("-D", "-DX"));
    EXPECT_TRUE(clcc_starts_with("-DX", "-D"));
    EXPECT_TRUE(clcc_starts_with("-D", ""));

    // Of these three only the 64-bit GPU has key 1; a 32-bit GPU and the 64-bit target of kind 1
    // share key 2.
    EXPECT_EQ(clcc_builtin_library_key(CLCC_TARGET_KIND_GPU, 64), 1u);
    EXPECT_EQ(clcc_builtin_library_key(CLCC_TARGET_KIND_GPU, 32), 2u);
    EXPECT_EQ(clcc_builtin_library_key(1, 64), 2u);
}
