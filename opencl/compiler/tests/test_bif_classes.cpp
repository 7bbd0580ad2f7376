/* The work-item builtin classification (table, codes, text forms, atomic
 * and barrier tests) and the thread-dependent function analysis on small
 * modules, and its registration. */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <llvm/Analysis/CallGraph.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>
#include <llvm/PassRegistry.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_bif_classes.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// Checks the codes that stand for work-item builtins and a dimension, the name tests beside them,
// and two analyses built on such calls. Some tests compare tables and text forms with values
// worked out by hand; the tests of analysis results parse small IR modules, run a pass under a
// legacy pass manager and compare its masks with a table of cases. A mask has bit 0, 1 or 2 set
// for the dimensions concerned, so 7 means all three. Passes are registered first, and results are
// read while the manager that owns the pass is alive.
clcc_bif_value_set codes(std::initializer_list<uint32_t> list)
{
    clcc_bif_value_set set(CLCC_BIF_VALUE_CODES);
    for (uint32_t code : list)
        set.set(code);
    return set;
}

// set_bits walks from the lowest bit up, so the result is sorted whatever order the codes were
// added in, and can be compared with a literal list.
std::vector<uint32_t> members(const clcc_bif_value_set &set)
{
    std::vector<uint32_t> out;
    for (unsigned bit : set.set_bits())
        out.push_back(bit);
    return out;
}

std::string printed(const clcc_bif_value_set &set)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    clcc_bif_value_set_print(set, out);
    return out.str();
}

bool name_test(bool (*test)(const char *, size_t), const std::string &name)
{
    return test(name.data(), name.size());
}

/* The first call instruction of function `function`. */
const llvm::CallInst *first_call(const llvm::Module &module, const char *function)
{
    // The named function must be in the module: getFunction gives null for an unknown name, and
    // the result is dereferenced. A mere declaration has no blocks and yields null.
    for (const llvm::BasicBlock &block : *module.getFunction(function))
        for (const llvm::Instruction &instruction : block)
            if (const auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction))
                return call;
    return nullptr;
}

} // namespace

// Row order matters beyond this table, because a code is four times its slot plus a dimension:
// moving a row would change the number of its codes. With get_local_id in slot 3, code 14 is 3 * 4
// + 2, that is, dimension 2.
TEST(bif_classes, table_rows_and_their_mangled_names)
{
    ASSERT_EQ(std::size(clcc_bif_value_table), 11u);
    const char *shorts[] = { "bif.wd",  "bif.aci",   "bif.pbuf",  "bif.lid", "bif.gid", "bif.lsz",
                             "bif.gsz", "bif.goffs", "bif.grpid", "bif.ng",  "bif.fli" };
    const uint32_t flags[] = { 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1 };
    for (uint32_t slot = 0; slot < 11; ++slot) {
        const clcc_bif_value_row &row = clcc_bif_value_table[slot];
        SCOPED_TRACE(row.plain);
        EXPECT_EQ(row.slot, slot);
        EXPECT_STREQ(row.short_name, shorts[slot]);
        EXPECT_EQ(row.flag, flags[slot]);
        /* Rows that take a dimension take an unsigned int. */
        const std::string plain = row.plain;
        // The length prefix counts the plain name: get_local_id has 12 characters, so slot 3 gives
        // _Z12get_local_idj. Slots 0 to 2 take no argument and end in v, as in
        // _Z15qxr_get_core_idv.
        EXPECT_EQ(row.mangled, "_Z" + std::to_string(plain.size()) + plain + (slot < 3 ? "v" : "j"));
    }
    EXPECT_STREQ(clcc_bif_value_table[1].plain, "qxr_get_core_id");
    EXPECT_STREQ(clcc_bif_value_table[10].plain, "__get_first_local_id");
}

TEST(bif_classes, codes_round_trip_through_their_text_forms)
{
    uint32_t valid = 0;
    for (uint32_t code = 0; code < 48; ++code) {
        SCOPED_TRACE(code);
        const std::string name = clcc_bif_value_code_name(code);
        const std::string short_name = clcc_bif_value_code_short_name(code);
        // The first three rows have no dimension, so of codes 0 to 11 just 0, 4 and 8 exist. From
        // 12 on each row uses all four, the fourth standing for a dimension that is not known to
        // be 0, 1 or 2. The table ends at 43, and an invalid code gives empty names and flag 0.
        if (code >= 44 || (code < 12 && code % 4 != 0)) {
            EXPECT_EQ(name, "");
            EXPECT_EQ(short_name, "");
            EXPECT_EQ(clcc_bif_value_code_flag(code), 0u);
            continue;
        }
        ++valid;
        EXPECT_EQ(clcc_bif_value_code_parse(name.data(), name.size()), code) << name;
        EXPECT_EQ(clcc_bif_value_code_parse(short_name.data(), short_name.size()), code) << short_name;
        EXPECT_EQ(clcc_bif_value_code_flag(code), clcc_bif_value_table[code / 4].flag);
    }
    // Three codes for the rows without a dimension plus eight rows of four make 35 valid codes out
    // of the 44.
    EXPECT_EQ(valid, 3u + 8u * 4u);
    EXPECT_EQ(clcc_bif_value_code_name(14), "get_local_id<2>");
    EXPECT_EQ(clcc_bif_value_code_short_name(14), "bif.lid.2");
    EXPECT_EQ(clcc_bif_value_code_name(4), "qxr_get_core_id");
    EXPECT_EQ(clcc_bif_value_code_short_name(8), "bif.pbuf");

    // The suffix is added to four times the slot: bif.gid.2 is 4 * 4 + 2 = 18, and bif.fli.3 is 10
    // * 4 + 3 = 43, the last code. bif.fli.4 would be 44, one past the end. The control character
    // in the last entry lies below '0', so the digit has to be checked at both ends of its range.
    const struct {
        const char *text;
        uint32_t code;
    } parses[] = {
        { "get_local_id<1>", 13 },
        { "bif.gid.2", 18 },
        { "bif.wd", 0 },
        { "get_work_dim", 0 },
        { "bif.aci", 4 },
        { "__get_printf_buffer", 8 },
        { "get_global_id<3>", 19 },
        { "bif.fli.3", 43 },
        { "get_local_id", CLCC_BIF_VALUE_CODE_NONE }, /* its base "get_local_" is no row */
        { "", CLCC_BIF_VALUE_CODE_NONE },
        { "b", CLCC_BIF_VALUE_CODE_NONE },
        { "bi", CLCC_BIF_VALUE_CODE_NONE },
        { "bif.nosuch.1", CLCC_BIF_VALUE_CODE_NONE },
        /* Dimension characters past the table's codes are refused. */
        { "bif.fli.4", CLCC_BIF_VALUE_CODE_NONE },
        { "get_local_id<\x01>", CLCC_BIF_VALUE_CODE_NONE },
    };
    for (const auto &p : parses)
        EXPECT_EQ(clcc_bif_value_code_parse(p.text, strlen(p.text)), p.code) << p.text;
    EXPECT_EQ(clcc_bif_value_code_parse(nullptr, 0), CLCC_BIF_VALUE_CODE_NONE);
}

// A call yields a one-element set when the callee's mangled name is in the table: the row's first
// code plus the constant argument, or plus 3 when that argument is not a constant from 0 to 2.
TEST(bif_classes, value_sets_of_calls)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module =
        bifl_test_parse("declare i64 @_Z13get_global_idj(i32)\n"
                        "declare i64 @_Z12get_group_idj(i32)\n"
                        "declare i64 @get_local_id(i32)\n"
                        "declare i32 @_Z12get_work_dimv()\n"
                        "define void @one() {\n %v = call i64 @_Z13get_global_idj(i32 1)\n ret void\n}\n"
                        "define void @seven() {\n %v = call i64 @_Z13get_global_idj(i32 7)\n ret void\n}\n"
                        "define void @varying(i32 %d) {\n %v = call i64 @_Z13get_global_idj(i32 %d)\n ret void\n}\n"
                        "define void @huge() {\n %v = call i64 bitcast (i64 (i32)* @_Z12get_group_idj to i64 (i128)*)(i128 18446744073709551616)\n"
                        " ret void\n}\n"
                        "define void @plain() {\n %v = call i64 @get_local_id(i32 0)\n ret void\n}\n"
                        "define void @dim() {\n %v = call i32 @_Z12get_work_dimv()\n ret void\n}\n",
                        context);
    ASSERT_TRUE(module);
    const llvm::Function &gid = *module->getFunction("_Z13get_global_idj");
    // get_global_id has slot 4 and first code 16, so argument 1 gives 17, while 7 and a variable
    // give 19. In "huge" the argument is 2 to the power 64, whose low 64 bits are zero: cut to 64
    // bits it would read as dimension 0 and give 32 instead of 35.
    const struct {
        const char *function;
        const char *callee;
        std::vector<uint32_t> expected;
    } cases[] = {
        { "one", "_Z13get_global_idj", { 17 } },
        { "seven", "_Z13get_global_idj", { 19 } },
        { "varying", "_Z13get_global_idj", { 19 } },
        { "huge", "_Z12get_group_idj", { 35 } },
        { "plain", "get_local_id", {} }, /* plain names are not accepted here */
        { "dim", "_Z12get_work_dimv", { 0 } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        const llvm::Function &callee = *module->getFunction(c.callee);
        // The callee is passed beside the call, because a call through a bitcast, as in "huge",
        // has no direct callee to ask for.
        clcc_bif_value_set set = clcc_bif_value_set_of_call(callee, first_call(*module, c.function));
        EXPECT_EQ(set.size(), 44u);
        EXPECT_EQ(members(set), c.expected);
    }
    // Without a call there is no argument to read, so a builtin with a dimension falls back to 3,
    // here 16 + 3 = 19, while get_work_dim still has its one code.
    EXPECT_EQ(members(clcc_bif_value_set_of_call(gid, nullptr)), std::vector<uint32_t>{ 19 });
    EXPECT_EQ(members(clcc_bif_value_set_of_call(*module->getFunction("_Z12get_work_dimv"), nullptr)),
              std::vector<uint32_t>{ 0 });
    EXPECT_TRUE(name_test(clcc_is_thread_id_builtin_name, "get_local_id"));
}

TEST(bif_classes, dimensions_and_printing_of_sets)
{
    // Codes 12 and 14 are get_local_id in dimensions 0 and 2, so those two are reported. Code 19
    // is get_global_id with an unknown dimension and reports none of the three: a false answer
    // does not rule the dimension out, and a caller that must be conservative has to look for such
    // codes separately.
    const struct {
        clcc_bif_value_set set;
        bool dims[3];
        const char *text;
    } cases[] = {
        { codes({ 12 }), { true, false, false }, "get_local_id<0>" },
        { codes({ 0, 4, 8 }), { false, false, false }, "get_work_dim | qxr_get_core_id | __get_printf_buffer" },
        { codes({ 0, 12, 14, 19 }), { true, false, true }, "get_work_dim | get_local_id<0,2> | get_global_id<3>" },
        { codes({ 19 }), { false, false, false }, "get_global_id<3>" },
        { codes({ 42 }), { false, false, true }, "__get_first_local_id<2>" },
        { codes({ 33, 29 }), { false, true, false }, "get_global_offset<1> | get_group_id<1>" },
        { codes({ 4 }), { false, false, false }, "qxr_get_core_id" },
        { codes({}), { false, false, false }, "Unknown" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (uint32_t dim = 0; dim < 3; ++dim)
            EXPECT_EQ(clcc_bif_value_set_has_id_in_dim(c.set, dim), c.dims[dim]) << dim;
        // Codes print in ascending order however they were added: 33 and 29 come out as
        // get_global_offset<1> (29), then get_group_id<1> (33). Codes of one row share a pair of
        // brackets, as in get_local_id<0,2>.
        EXPECT_EQ(printed(c.set), c.text);
    }
    /* A set of another size is read within its bits. */
    EXPECT_FALSE(clcc_bif_value_set_has_id_in_dim(clcc_bif_value_set(), 0));
    EXPECT_EQ(printed(clcc_bif_value_set()), "Unknown");
}

TEST(bif_classes, atomic_names_follow_their_rule_exactly)
{
    std::set<std::string> expected;
    const struct {
        const char *op;
        unsigned values;
    } ops[] = { { "inc", 0 }, { "dec", 0 }, { "add", 1 },  { "sub", 1 },  { "min", 1 },    { "max", 1 },
                { "and", 1 }, { "or", 1 },  { "xor", 1 }, { "xchg", 1 }, { "cmpxchg", 2 } };
    for (const char *prefix : { "atomic_", "atom_" })
        for (const auto &op : ops)
            for (char space : { '1', '3' })
                for (char type : { 'i', 'j', 'f' }) {
                    // Float exists for xchg alone, which has three types where the other ten
                    // operations have two. Per prefix and address space that is 10 * 2 + 3 = 23
                    // names, and two prefixes times two address spaces make 92.
                    if (type == 'f' && std::string(op.op) != "xchg")
                        continue;
                    const std::string base = std::string(prefix) + op.op;
                    // The pointee and the value operands share one type letter, hence values + 1
                    // copies: atomic_cmpxchg on global int is _Z14atomic_cmpxchgPU3AS1Viii, while
                    // atomic_inc ends in a single i.
                    expected.insert("_Z" + std::to_string(base.size()) + base + "PU3AS" + space + "V" +
                                    std::string(op.values + 1, type));
                }
    ASSERT_EQ(expected.size(), 92u);
    const char *const *names = clcc_atomic_builtin_names();
    std::set<std::string> listed(names, names + CLCC_ATOMIC_BUILTIN_NAMES);
    EXPECT_EQ(listed, expected);
    for (const std::string &name : expected) {
        EXPECT_TRUE(name_test(clcc_is_atomic_builtin_name, name)) << name;
        EXPECT_TRUE(name_test(clcc_is_thread_id_or_atomic_builtin_name, name)) << name;
        EXPECT_FALSE(name_test(clcc_is_thread_id_builtin_name, name)) << name;
        /* Every prefix and extension of a name is none. */
        EXPECT_FALSE(name_test(clcc_is_atomic_builtin_name, name.substr(0, name.size() - 1))) << name;
        EXPECT_FALSE(name_test(clcc_is_atomic_builtin_name, name + "i")) << name;
    }
    // Near misses: address space 4, a long operand, float with add, a pointee that is not
    // volatile, the unmangled name, the empty string, and an atomic_fetch form.
    for (const char *name : { "_Z10atomic_incPU3AS4Vi", "_Z8atom_addPU3AS1Vll", "_Z10atomic_addPU3AS1Vff",
                              "_Z10atomic_incPU3AS1i", "atomic_inc", "", "_Z25atomic_fetch_add_explicitPU3AS4VU7_Atomicii" })
        EXPECT_FALSE(name_test(clcc_is_atomic_builtin_name, name)) << name;

    // None of these names is atomic, so the combined test must answer just as the thread id test
    // does. get_group_id is in neither class, as it is the same for a whole group. The other
    // refusals are a name cut short, a name one letter too long, and a mangled name whose
    // parameter is i instead of j.
    const struct {
        const char *name;
        bool thread_id;
        bool work_size;
    } names_cases[] = {
        { "get_local_id", true, false },     { "get_global_id", true, false },
        { "_Z12get_local_idj", true, false }, { "_Z13get_global_idj", true, false },
        { "bif.lid", true, false },          { "bif.gid", true, false },
        { "get_local_size", false, true },   { "get_global_size", false, true },
        { "_Z14get_local_sizej", false, true }, { "_Z15get_global_sizej", false, true },
        { "bif.lsz", false, true },          { "bif.gsz", false, true },
        { "get_group_id", false, false },    { "bif.li", false, false },
        { "get_local_idx", false, false },   { "_Z12get_local_idi", false, false },
    };
    for (const auto &c : names_cases) {
        EXPECT_EQ(name_test(clcc_is_thread_id_builtin_name, c.name), c.thread_id) << c.name;
        EXPECT_EQ(name_test(clcc_is_thread_id_or_atomic_builtin_name, c.name), c.thread_id) << c.name;
        EXPECT_EQ(name_test(clcc_is_work_size_builtin_name, c.name), c.work_size) << c.name;
    }
}

TEST(bif_classes, barrier_calls_and_shared_memory)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        "declare void @_Z7barrier18cl_mem_fence_flags(i32)\n"
        "declare void @barrier(i32)\n"
        "declare void @_Z18work_group_barrier18cl_mem_fence_flags(i32)\n"
        "define void @builtin() {\n call void @_Z7barrier18cl_mem_fence_flags(i32 1)\n ret void\n}\n"
        "define void @cast() {\n call void bitcast (void (i32)* @_Z7barrier18cl_mem_fence_flags to void (i64)*)(i64 1)\n"
        " ret void\n}\n"
        "define void @pointer(void (i32)* %p) {\n call void %p(i32 1)\n ret void\n}\n"
        "define void @plain() {\n call void @barrier(i32 1)\n ret void\n}\n"
        "define void @work_group() {\n call void @_Z18work_group_barrier18cl_mem_fence_flags(i32 1)\n ret void\n}\n"
        "define void @memory(i32 addrspace(1)* %g, i32 addrspace(3)* %l, i32 addrspace(2)* %c, i32* %p,"
        " <2 x i32 addrspace(1)*> %v) {\n"
        " %a = load i32, i32 addrspace(1)* %g\n"
        " %b = load i32, i32 addrspace(3)* %l\n"
        " %c2 = load i32, i32 addrspace(2)* %c\n"
        " %d = load i32, i32* %p\n"
        " %e = load volatile i32, i32* %p\n"
        " store i32 0, i32* %p\n"
        " store volatile i32 0, i32* %p\n"
        " store i32 0, i32 addrspace(3)* %l\n"
        " %r = atomicrmw add i32 addrspace(1)* %g, i32 1 seq_cst\n"
        " %s = atomicrmw volatile add i32* %p, i32 1 seq_cst\n"
        " %x = extractelement <2 x i32 addrspace(1)*> %v, i32 0\n"
        " ret void\n}\n",
        context);
    ASSERT_TRUE(module);
    // A call through a bitcast is traced to the function beneath it, and a call through a pointer
    // counts as a barrier because its target is not known. Of the named functions here only the
    // mangled barrier qualifies: neither the plain spelling nor work_group_barrier does.
    const struct {
        const char *function;
        bool barrier;
    } calls[] = { { "builtin", true }, { "cast", true },       { "pointer", true },
                  { "plain", false },  { "work_group", false } };
    for (const auto &c : calls)
        EXPECT_EQ(clcc_is_barrier_call(*first_call(*module, c.function)), c.barrier) << c.function;
    EXPECT_TRUE(clcc_is_barrier_function(*module->getFunction("_Z7barrier18cl_mem_fence_flags")));
    EXPECT_FALSE(clcc_is_barrier_function(*module->getFunction("barrier")));
    // back() is the ret that ends the block, so the test must accept an instruction that is not a
    // call.
    EXPECT_FALSE(clcc_is_barrier_call(module->getFunction("builtin")->front().back()));

    /* a, b, c2, d, e, store, volatile store, local store, rmw, volatile rmw, extract, ret */
    const bool shared[] = { true, true, false, false, true, false, true, true, false, true, false, false };
    // Accesses to global and local memory, address spaces 1 and 3, count as shared. Plain loads
    // from constant memory (2) and plain private accesses do not, but volatile makes a private
    // access count. Extracting a global pointer from a vector touches no memory and stays false.
    size_t at = 0;
    for (const llvm::Instruction &instruction : module->getFunction("memory")->front()) {
        // Leaves the test before reading past the array if the function has more instructions than
        // entries; the check after the loop catches the opposite, entries left without an
        // instruction.
        ASSERT_LT(at, std::size(shared));
        EXPECT_EQ(clcc_is_shared_memory_access(instruction), shared[at]) << at;
        ++at;
    }
    EXPECT_EQ(at, std::size(shared));
}

// A global goes when it is constant, in address space 2 and without uses. @used has a load,
// @global is in space 1 and @variable is not constant, so they stay. The two that go are the first
// and the last in the list, so erasing has to work at both ends of the walk.
TEST(bif_classes, unused_constant_globals_go)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module =
        bifl_test_parse("@unused = addrspace(2) constant i32 1\n"
                        "@used = addrspace(2) constant i32 2\n"
                        "@global = addrspace(1) constant i32 3\n"
                        "@variable = addrspace(2) global i32 4\n"
                        "@last = addrspace(2) constant i32 5\n"
                        "define i32 @f() {\n %v = load i32, i32 addrspace(2)* @used\n ret i32 %v\n}\n",
                        context);
    ASSERT_TRUE(module);
    clcc_remove_unused_constant_globals(*module);
    std::vector<std::string> left;
    for (const llvm::GlobalVariable &global : module->globals())
        left.push_back(global.getName().str());
    EXPECT_EQ(left, (std::vector<std::string>{ "used", "global", "variable" }));
}

/* ---- "analyze-thread-dependent" ---- */

namespace {

// get_local_id is left out here because one case defines it, and IR text cannot both declare and
// define a name; cases that only call it declare it themselves. The atomic is declared in each
// module, so it gets a record even where nothing calls it.
const char thread_dependent_declarations[] =
    "declare i64 @_Z13get_global_idj(i32)\n"
    "declare i64 @_Z12get_group_idj(i32)\n"
    "declare i64 @_Z14get_local_sizej(i32)\n"
    "declare i64 @_Z14get_num_groupsj(i32)\n"
    "declare i32 @_Z10atomic_incPU3AS1Vi(i32 addrspace(1)*)\n"
    "declare i32 @llvm.smax.i32(i32, i32)\n";

// `dims` maps a function name to its mask; a function that depends on no dimension has no entry,
// rather than a zero one.
struct thread_dependent_case {
    const char *what;
    const char *ir;
    std::map<std::string, uint32_t> dims; /* every entry the run records */
};

// Masks are the union over a function's calls: get_local_id(0) and get_global_id(2) give 1 | 4 =
// 5. A dimension that is variable or out of range, such as 5, gives 7, as does a direct call of an
// atomic builtin. A direct call of another function passes its mask up, so the 2 of helper becomes
// the 2 of k. Group ids, sizes, intrinsics, loads and atomicrmw add nothing, and an atomic called
// through a cast does not count for the caller.
const thread_dependent_case thread_dependent_cases[] = {
    { "an atomic declaration and its direct caller", "define void @k(i32 addrspace(1)* %p) {\n"
                                                    " %v = call i32 @_Z10atomic_incPU3AS1Vi(i32 addrspace(1)* %p)\n"
                                                    " ret void\n}",
      { { "_Z10atomic_incPU3AS1Vi", 7 }, { "k", 7 } } },
    { "an atomic called through a cast",
      "define void @k(i32 addrspace(1)* %p) {\n"
      " %v = call i32 bitcast (i32 (i32 addrspace(1)*)* @_Z10atomic_incPU3AS1Vi to i32 (i8 addrspace(1)*)*)"
      "(i8 addrspace(1)* null)\n ret void\n}",
      { { "_Z10atomic_incPU3AS1Vi", 7 } } },
    { "constant dimensions", "declare i64 @_Z12get_local_idj(i32)\n" "define void @k() {\n %a = call i64 @_Z12get_local_idj(i32 0)\n"
                             " %b = call i64 @_Z13get_global_idj(i32 2)\n ret void\n}",
      { { "k", 5 } } },
    { "ids of the group and sizes", "define void @k() {\n %a = call i64 @_Z12get_group_idj(i32 0)\n"
                                    " %b = call i64 @_Z14get_local_sizej(i32 1)\n"
                                    " %c = call i64 @_Z14get_num_groupsj(i32 2)\n ret void\n}",
      {} },
    { "a dimension that is not a constant", "declare i64 @_Z12get_local_idj(i32)\n" "define void @k(i32 %d) {\n %a = call i64 @_Z12get_local_idj(i32 %d)\n"
                                            " ret void\n}",
      { { "k", 7 } } },
    { "an out-of-range constant dimension", "define void @k() {\n %a = call i64 @_Z13get_global_idj(i32 5)\n"
                                            " ret void\n}",
      { { "k", 7 } } },
    { "through a helper, callees first",
      "define void @k() {\n call void @helper()\n ret void\n}\n"
      "define internal void @helper() {\n %a = call i64 @_Z13get_global_idj(i32 1)\n ret void\n}",
      { { "helper", 2 }, { "k", 2 } } },
    { "the id builtins themselves are never recorded",
      "define i64 @_Z12get_local_idj(i32 %d) {\n %a = call i32 @_Z10atomic_incPU3AS1Vi(i32 addrspace(1)* null)\n"
      " ret i64 0\n}\n"
      "define void @k() {\n %a = call i64 @_Z12get_local_idj(i32 1)\n ret void\n}",
      { { "_Z10atomic_incPU3AS1Vi", 7 }, { "k", 2 } } },
    { "only the first function of a cycle",
      "declare i64 @_Z12get_local_idj(i32)\n" "define void @k() {\n call void @ping()\n ret void\n}\n"
      "define internal void @ping() {\n call void @pong()\n %a = call i64 @_Z12get_local_idj(i32 0)\n ret void\n}\n"
      "define internal void @pong() {\n call void @ping()\n %a = call i64 @_Z12get_local_idj(i32 0)\n ret void\n}",
      {} },
    { "intrinsics and loads do not count",
      "define void @k(i32 addrspace(1)* %p) {\n %a = call i32 @llvm.smax.i32(i32 1, i32 2)\n"
      " %b = load i32, i32 addrspace(1)* %p\n %c = atomicrmw add i32 addrspace(1)* %p, i32 1 seq_cst\n"
      " ret void\n}",
      {} },
};

} // namespace

TEST(thread_dependent, records_the_dimensions_of_each_function)
{
    // The legacy manager finds an analysis that a pass requires through the registry, so
    // registration comes before the first run.
    clcc_initialize_passes();
    for (const thread_dependent_case &c : thread_dependent_cases) {
        SCOPED_TRACE(c.what);
        llvm::LLVMContext context;
        std::unique_ptr<llvm::Module> module =
            bifl_test_parse(std::string(thread_dependent_declarations) + c.ir, context);
        ASSERT_TRUE(module);
        /* The manager owns the pass; the results are read before it goes. */
        auto *pass = new ContainsThreadDependent();
        llvm::legacy::PassManager manager;
        manager.add(pass);
        EXPECT_FALSE(manager.run(*module));
        std::map<std::string, uint32_t> found;
        for (const auto &entry : pass->ThreadDependentDims) {
            EXPECT_NE(entry.second, 0u);
            found[entry.first->getName().str()] = entry.second;
        }
        /* Every fixture declares the atomic builtin: recorded for all three. */
        EXPECT_EQ(found["_Z10atomic_incPU3AS1Vi"], 7u);
        found.erase("_Z10atomic_incPU3AS1Vi");
        /* Which function of a cycle comes first is the call graph's order:
         * that one is recorded, the other not, and the caller only through
         * "ping". */
        if (std::string(c.what) == "only the first function of a cycle") {
            EXPECT_EQ(found.count("ping") + found.count("pong"), 1u);
            EXPECT_EQ(found.count("k"), found.count("ping"));
            // Both functions of the cycle call get_local_id(0), so bit 0 is the only one that can
            // reach ping, pong or their caller.
            for (const auto &entry : found)
                EXPECT_EQ(entry.second, 1u) << entry.first;
            continue;
        }
        // Some cases list the atomic in `dims` and others do not; dropping it from both sides lets
        // them share one comparison.
        std::map<std::string, uint32_t> expected = c.dims;
        expected.erase("_Z10atomic_incPU3AS1Vi");
        EXPECT_EQ(found, expected);
        // dims_of must agree with the map for recorded functions and give 0 for the rest, among
        // them the id builtins. count comes before expected[name], which would otherwise insert
        // the name.
        for (const llvm::Function &function : *module) {
            const std::string name = function.getName().str();
            const uint32_t dims = name == "_Z10atomic_incPU3AS1Vi" ? 7 : expected.count(name) ? expected[name] : 0;
            EXPECT_EQ(pass->dims_of(&function), dims) << name;
        }
    }
}

TEST(thread_dependent, registered_and_named_by_a_pass_sequence)
{
    clcc_initialize_passes();
    const llvm::PassInfo *info =
        llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("analyze-thread-dependent"));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->getPassName().data(), "Analyze thread-dependent instructions");
    // The legacy manager may keep a CFG-only analysis for as long as the CFG is unchanged. This
    // result depends on the calls inside the blocks, so it must not be registered that way.
    EXPECT_FALSE(info->isCFGOnlyPass());
    EXPECT_TRUE(info->isAnalysis());
    EXPECT_FALSE(info->isAnalysisGroup());
    // A pass is identified by the address of its static ID, not by the value, so the registry
    // entry and the class have to share the one variable.
    EXPECT_EQ(info->getTypeInfo(), &ContainsThreadDependent::ID);
    std::unique_ptr<llvm::Pass> pass(info->createPass());
    EXPECT_EQ(pass->getPassName(), "Analyze thread-dependent instructions");
    // A second registration must change nothing: the lookup after it has to give the same PassInfo
    // object as before.
    llvm::initializeContainsThreadDependentPass(*llvm::PassRegistry::getPassRegistry());
    EXPECT_EQ(llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("analyze-thread-dependent")), info);

    clcc_driver driver{ clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0) };
    ASSERT_EQ(driver.parse_options(clcc_split("-print-pass-sequence -pass-sequence=analyze-thread-dependent", ' '),
                                   CLCC_OPERATION_COMPILE),
              0u);
    clcc_pass_pipeline_builder builder(driver);
    EXPECT_EQ(builder.build(nullptr), 0);
    // The flush moves pending output into log_text before that text is searched.
    driver.log_stream.flush();
    EXPECT_NE(driver.log_text.find("LLVM passes used:\n\tanalyze-thread-dependent\n"), std::string::npos)
        << driver.log_text;
    bool made = false;
    for (llvm::Pass *p : builder.passes)
        made |= p && p->getPassID() == &ContainsThreadDependent::ID;
    EXPECT_TRUE(made);
}

/* ---- "uniform-variable-analysis" ---- */

namespace {

const char uniform_declarations[] = "declare i64 @_Z12get_local_idj(i32)\n"
                                    "declare i64 @_Z13get_global_idj(i32)\n"
                                    "declare i64 @_Z12get_group_idj(i32)\n"
                                    "declare i32 @_Z10atomic_incPU3AS1Vi(i32 addrspace(1)*)\n"
                                    "declare void @_Z7barrier18cl_mem_fence_flags(i32)\n";

/* Masks: bit d set where the instruction is non-uniform, or the block
 * divergent, in dimension d; every named value and block of the kernel "k"
 * not listed has mask 0. */
struct uniform_case {
    const char *what;
    const char *ir;
    std::map<std::string, uint32_t> values;
    std::map<std::string, uint32_t> blocks;
};

// A result is non-uniform in the union of its operands' dimensions: l has 2 and a has 1, so m has
// 3. Blocks work the same way: inner sits under branches on dimensions 0 and 2 and gets 1 | 4 = 5,
// while k2, where the inner branch rejoins, drops back to 1. A phi also takes on the branch whose
// paths it merges, so q is 4 | 1 = 5. A block with a barrier is uniform, and an unreachable one
// has 7.
const uniform_case uniform_cases[] = {
    { "a global id and what is computed from it",
      "define void @k(i32 %x) {\nentry:\n %g = call i64 @_Z13get_global_idj(i32 0)\n %a = add i64 %g, 1\n"
      " %u = call i64 @_Z12get_group_idj(i32 0)\n %b = add i64 %u, 1\n %l = call i64 @_Z12get_local_idj(i32 1)\n"
      " %m = mul i64 %l, %a\n ret void\n}\n!kernel = !{!0}\n!0 = !{void (i32)* @k}",
      { { "g", 1 }, { "a", 1 }, { "l", 2 }, { "m", 3 } },
      {} },
    { "a divergent branch ends at its post-dominator",
      "define void @k() {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 0)\n %c = icmp ult i64 %l, 4\n"
      " br i1 %c, label %t, label %e\nt:\n br label %j\ne:\n br label %j\nj:\n"
      " %x = phi i32 [ 1, %t ], [ 2, %e ]\n %y = add i32 %x, 1\n ret void\n}\n!kernel = !{!0}\n!0 = !{void ()* @k}",
      { { "l", 1 }, { "c", 1 }, { "x", 1 }, { "y", 1 } },
      { { "t", 1 }, { "e", 1 } } },
    { "a uniform branch and merge",
      "define void @k(i32 %n) {\nentry:\n %c = icmp ult i32 %n, 4\n br i1 %c, label %t, label %j\nt:\n"
      " br label %j\nj:\n %x = phi i32 [ 1, %t ], [ 2, %entry ]\n ret void\n}\n!kernel = !{!0}\n"
      "!0 = !{void (i32)* @k}",
      {},
      {} },
    { "nested divergent regions",
      "define void @k() {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 0)\n %g = call i64 @_Z13get_global_idj(i32 2)\n"
      " %c = icmp ult i64 %l, 4\n br i1 %c, label %outer, label %j\nouter:\n %d = icmp ult i64 %g, 2\n"
      " br i1 %d, label %inner, label %k2\ninner:\n br label %k2\nk2:\n %p = phi i32 [ 1, %inner ], [ 2, %outer ]\n"
      " br label %j\nj:\n %q = phi i32 [ %p, %k2 ], [ 3, %entry ]\n ret void\n}\n!kernel = !{!0}\n"
      "!0 = !{void ()* @k}",
      { { "l", 1 }, { "g", 4 }, { "c", 1 }, { "d", 4 }, { "p", 4 }, { "q", 5 } },
      { { "outer", 1 }, { "inner", 5 }, { "k2", 1 } } },
    { "atomics, allocas and memory",
      "define void @k(i32 addrspace(1)* %p) {\nentry:\n %r = call i32 @_Z10atomic_incPU3AS1Vi(i32 addrspace(1)* %p)\n"
      " %s = add i32 %r, 1\n %v = alloca i32\n %w = load i32, i32* %v\n"
      " %m = atomicrmw add i32 addrspace(1)* %p, i32 1 seq_cst\n %n = load i32, i32 addrspace(1)* %p\n"
      " ret void\n}\n!kernel = !{!0}\n!0 = !{void (i32 addrspace(1)*)* @k}",
      { { "r", 7 }, { "s", 7 }, { "v", 7 }, { "w", 7 } },
      {} },
    { "calls of functions that read an id",
      "define void @k() {\nentry:\n %a = call i64 @helper()\n %b = call i64 @plain()\n ret void\n}\n"
      "define internal i64 @helper() {\nentry:\n %h = call i64 @_Z13get_global_idj(i32 1)\n ret i64 %h\n}\n"
      "define internal i64 @plain() {\nentry:\n ret i64 0\n}\n!kernel = !{!0}\n!0 = !{void ()* @k}",
      { { "a", 2 } },
      {} },
    { "dimensions that are not constants", "define void @k(i32 %d) {\nentry:\n"
                                           " %g = call i64 @_Z13get_global_idj(i32 %d)\n"
                                           " %l = call i64 @_Z12get_local_idj(i32 9)\n"
                                           " %u = call i64 @_Z12get_group_idj(i32 %d)\n ret void\n}\n"
                                           "!kernel = !{!0}\n!0 = !{void (i32)* @k}",
      { { "g", 7 }, { "l", 7 } },
      {} },
    { "a loop with a divergent exit",
      "define void @k() {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 0)\n br label %loop\nloop:\n"
      " %i = phi i64 [ 0, %entry ], [ %n, %loop ]\n %n = add i64 %i, 1\n %c = icmp ult i64 %n, %l\n"
      " br i1 %c, label %loop, label %exit\nexit:\n %r = phi i64 [ %n, %loop ]\n ret void\n}\n"
      "!kernel = !{!0}\n!0 = !{void ()* @k}",
      { { "l", 1 }, { "i", 1 }, { "n", 1 }, { "c", 1 }, { "r", 1 } },
      { { "loop", 1 } } },
    { "a loop with a uniform exit and a divergent body",
      "define void @k(i64 %count) {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 1)\n br label %loop\nloop:\n"
      " %i = phi i64 [ 0, %entry ], [ %n, %latch ]\n %c = icmp ult i64 %i, %l\n br i1 %c, label %body, label %latch\n"
      "body:\n br label %latch\nlatch:\n %n = add i64 %i, 1\n %e = icmp ult i64 %n, %count\n"
      " br i1 %e, label %loop, label %exit\nexit:\n ret void\n}\n!kernel = !{!0}\n!0 = !{void (i64)* @k}",
      { { "l", 2 }, { "c", 2 } },
      { { "body", 2 } } },
    { "a barrier block is uniformly controlled",
      "define void @k() {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 0)\n %c = icmp ult i64 %l, 4\n"
      " br i1 %c, label %t, label %j\nt:\n call void @_Z7barrier18cl_mem_fence_flags(i32 1)\n br label %j\nj:\n"
      " ret void\n}\n!kernel = !{!0}\n!0 = !{void ()* @k}",
      { { "l", 1 }, { "c", 1 } },
      {} },
    { "an indirect call is a barrier and non-uniform",
      "define void @k(i64 ()* %f) {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 0)\n %c = icmp ult i64 %l, 4\n"
      " br i1 %c, label %t, label %j\nt:\n %v = call i64 %f()\n br label %j\nj:\n ret void\n}\n"
      "!kernel = !{!0}\n!0 = !{void (i64 ()*)* @k}",
      { { "l", 1 }, { "c", 1 }, { "v", 7 } },
      {} },
    { "a switch with two cases into one block",
      "define void @k() {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 2)\n"
      " switch i64 %l, label %d [ i64 0, label %s\n i64 1, label %s ]\ns:\n br label %j\nd:\n br label %j\nj:\n"
      " %x = phi i32 [ 1, %s ], [ 2, %d ]\n ret void\n}\n!kernel = !{!0}\n!0 = !{void ()* @k}",
      { { "l", 4 }, { "x", 4 } },
      { { "s", 4 }, { "d", 4 } } },
    { "an unreachable block", "define void @k() {\nentry:\n ret void\ndead:\n %z = add i32 1, 2\n ret void\n}\n"
                              "!kernel = !{!0}\n!0 = !{void ()* @k}",
      {},
      { { "dead", 7 } } },
    { "kernels listed as transforms", "define void @k() {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 0)\n"
                                      " ret void\n}\n!transform = !{!0}\n!0 = !{void ()* @k}",
      { { "l", 1 } },
      {} },
    { "functions not listed are not analysed",
      "define void @k() {\nentry:\n %l = call i64 @_Z12get_local_idj(i32 0)\n ret void\n}", {}, {} },
};

} // namespace

TEST(uniform_analysis, finds_non_uniform_values_and_divergent_blocks)
{
    clcc_initialize_passes();
    // Functions are analysed when listed under !kernel or !transform. An unlisted one looks
    // uniform throughout, so the last case expects empty maps even though k reads a local id.
    for (const uniform_case &c : uniform_cases) {
        SCOPED_TRACE(c.what);
        llvm::LLVMContext context;
        std::unique_ptr<llvm::Module> module = bifl_test_parse(std::string(uniform_declarations) + c.ir, context);
        ASSERT_TRUE(module);
        auto *pass = new UniformVariableAnalysis();
        llvm::legacy::PassManager manager;
        manager.add(pass);
        EXPECT_FALSE(manager.run(*module));
        EXPECT_EQ(bifl_test_verify(*module), "");
        std::map<std::string, uint32_t> values, blocks;
        // Names from all functions share one map, and each function here has an entry block, so a
        // mask from a helper could be taken for one of k. The tables hold because unlisted helpers
        // report no mask: %h in helper is absent although it reads a global id.
        for (const llvm::Function &function : *module)
            for (const llvm::BasicBlock &block : function) {
                // In the loop with a divergent exit, the exit test compares with a local id of
                // dimension 0. Work-items leave after different numbers of rounds, so the loop
                // block, its counter and the value used after it all have mask 1. When the exit
                // test is uniform, only the body under the inner branch diverges and the counter
                // stays uniform.
                uint32_t divergent = 0;
                for (uint32_t dim = 0; dim < 3; ++dim)
                    if (!pass->is_uniform_control(&block, dim))
                        divergent |= 1u << dim;
                if (divergent)
                    blocks[block.getName().str()] = divergent;
                // An alloca and a value loaded from it have mask 7, and so does the result of an
                // atomic builtin. A load or an atomicrmw on the global pointer argument stays 0. A
                // call of a function that reads get_global_id(1), such as helper, has mask 2.
                for (const llvm::Instruction &instruction : block) {
                    uint32_t varying = 0;
                    for (uint32_t dim = 0; dim < 3; ++dim)
                        if (!pass->is_uniform_value(&instruction, dim))
                            varying |= 1u << dim;
                    // Unnamed instructions such as branches and void calls would all land under
                    // the empty name, so they are left out even when they are non-uniform.
                    if (varying && instruction.hasName())
                        values[instruction.getName().str()] = varying;
                }
            }
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(blocks, c.blocks);
        // Dimension 3 lies outside 0 to 2 and answers false even for a null value, so false alone
        // does not prove that a value varies.
        EXPECT_FALSE(pass->is_uniform_value(nullptr, 3));
    }
}

TEST(uniform_analysis, registered_and_named_by_a_pass_sequence)
{
    clcc_initialize_passes();
    const llvm::PassInfo *info =
        llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("uniform-variable-analysis"));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->getPassName().data(), "Uniform variable analysis");
    EXPECT_FALSE(info->isCFGOnlyPass());
    EXPECT_TRUE(info->isAnalysis());
    EXPECT_EQ(info->getTypeInfo(), &UniformVariableAnalysis::ID);
    std::unique_ptr<llvm::Pass> pass(info->createPass());
    EXPECT_EQ(pass->getPassName(), "Uniform variable analysis");

    // The second sequence names the other analysis first, so the pipeline is built both with and
    // without it ahead of this pass.
    for (const char *sequence : { "uniform-variable-analysis", "analyze-thread-dependent,uniform-variable-analysis" }) {
        SCOPED_TRACE(sequence);
        clcc_driver driver{ clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0) };
        ASSERT_EQ(driver.parse_options(clcc_split(std::string("-pass-sequence=") + sequence, ' '),
                                       CLCC_OPERATION_COMPILE),
                  0u);
        clcc_pass_pipeline_builder builder(driver);
        EXPECT_EQ(builder.build(nullptr), 0);
        EXPECT_EQ(driver.build_log.warnings().size(), 0u);
        bool made = false;
        // The match is by pass ID, since the builder may hold other passes too, and a null entry
        // is skipped before it is asked for its ID.
        for (llvm::Pass *p : builder.passes)
            made |= p && p->getPassID() == &UniformVariableAnalysis::ID;
        EXPECT_TRUE(made);
    }
}
