/* The builtin-name reader: a table of names (substitutions, vectors, the
 * image kinds, "__" names, cut and wild inputs), every overload of clang's
 * own OpenCL header as its mangler writes it, and the encoders. */
#include <gtest/gtest.h>

#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Type.h>

#include <string.h>

#include <memory>
#include <stdexcept>

#include "clcc_test_parse.h"
#include "opencl/compiler/zuno_clcc_names.h"

struct demangle_case {
    const char *mangled;
    bool result;
    const char *name; /* null: the name stays as it was ("untouched") */
    std::vector<uint32_t> codes;
};

static const demangle_case demangle_cases[] = {
    { "_Z5clampfff", true, "clamp", { 0, 0, 0 } },
    { "_Z7vstore4Dv4_jmPU3AS1j", true, "vstore4", { 1, 1, 0 } },
    { "_Z12read_imageui14ocl_image2d_ro11ocl_samplerDv2_i", true, "read_imageui", { 5, 0, 0 } },
    { "_Z3fooDv4_jS_", true, "foo", { 1, 1 } },
    /* The pointee is a candidate before the pointer: S_ is the uchar, S0_
     * the pointer. */
    { "_Z3barPhS_", true, "bar", { 0, 1 } },
    { "_Z3barPhS0_", true, "bar", { 0, 0 } },
    /* clang 14 counts an address-space-qualified pointee once, whatever
     * its CV qualifiers and their order, and an _Atomic pointee once more. */
    { "_Z2f2PU3AS1jDv4_jS1_", true, "f2", { 0, 1, 1 } },
    { "_Z2g3PU3AS1VKjDv4_jS1_", true, "g3", { 0, 1, 1 } },
    { "_Z2f4PU3AS1KjS0_Dv4_jS1_", true, "f4", { 0, 0, 1, 1 } },
    { "_Z2g1PU3AS1VU7_AtomicjDv4_jS2_", true, "g1", { 0, 1, 1 } },
    { "_Z3f15PKPU3AS1jDv4_jS3_", true, "f15", { 0, 1, 1 } },
    /* A pointer to a vector: the vector, the qualified vector, the pointer. */
    { "_Z3f13PU3AS1Dv4_jS_Dv4_iS2_", true, "f13", { 0, 1, 0, 0 } },
    { "_Z3abc.2", true, "abc", { 0 } },
    { "_Z", true, nullptr, {} },
    { "_ZZZ", true, nullptr, {} },
    { "_ZL3bazi", true, "baz", { 0 } },
    { "_ZN3foo3barEv", true, "foo", { 0, 0, 0 } },
    { "_Z3fooDhDv2_Dh", true, "foo", { 0, 0 } },
    { "_Z6printfPU3AS2Kcz", true, "printf", { 0, 0 } },
    { "_Z3fooC2Ej", true, "foo", { 1 } },
    /* A substitution that names no candidate reads as 0. */
    { "_Z3fooS_S4_", true, "foo", { 0, 0 } },
    /* Sequence ids are base 36 as the mangler writes them: SA_ is entry 11. */
    { "_Z1fDv2_hDv3_hDv4_hDv8_hDv16_hDv2_tDv3_tDv4_tDv8_tDv16_tDv2_jDv3_jSA_S9_", true, "f",
      { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 } },
    { "__spirv_foo", true, "__spirv_foo", {} },
    { "__", true, "__", {} },
    { "main", false, nullptr, {} },
    { "", false, nullptr, {} },
    { "_", false, nullptr, {} },
    /* Cut short or with lengths past the end: false, the name untouched. */
    { "_Z999foo", false, nullptr, {} },
    { "_Z4294967299foo", false, nullptr, {} },
    { "_Z3fo", false, nullptr, {} },
    { "_Z3fooDv4_", false, nullptr, {} },
    { "_Z3fooDv4", false, nullptr, {} },
    { "_Z3fooiD", false, nullptr, { 0 } },
    { "_Z3fooiP", false, nullptr, { 0 } },
    { "_Z3fooPU3AS", false, nullptr, {} },
    { "_Z3fooPU9AS1j", false, nullptr, {} },
    { "_Z3foo14ocl_image2d", false, nullptr, {} },
    { "_Z3fooS", false, nullptr, {} },
    { "_Z3fooS12", false, nullptr, {} },
};

TEST(clcc_names, demangles_builtin_names)
{
    for (const demangle_case &c : demangle_cases) {
        clcc_demangled_name out;
        out.name = "untouched";
        EXPECT_EQ(clcc_demangle_name(c.mangled, out), c.result) << c.mangled;
        EXPECT_EQ(out.name, c.name ? c.name : "untouched") << c.mangled;
        EXPECT_EQ(out.param_codes, c.codes) << c.mangled;
    }
}

TEST(clcc_names, image_kinds_and_access)
{
    static const char *const kinds[] = {
        "image1d", "image1d_array", "image1d_buffer", "image2d", "image2d_array", "image2d_depth",
        "image2d_array_depth", "image3d",
    };
    for (uint32_t k = 0; k < 8; ++k) {
        for (const char *access : { "_ro", "_wo", "_rw" }) {
            const std::string type = std::string("ocl_") + kinds[k] + access;
            const std::string mangled = "_Z1f" + std::to_string(type.size()) + type + "S_";
            clcc_demangled_name out;
            ASSERT_TRUE(clcc_demangle_name(mangled, out)) << mangled;
            EXPECT_EQ(out.param_codes, std::vector<uint32_t>(2, CLCC_PARAM_IMAGE1D + k)) << mangled;
        }
    }
    /* Compared in full: other access texts and other kinds are plain named
     * types. */
    for (const char *mangled : { "_Z1f14ocl_image2d_xx", "_Z1f16ocl_image2d_msaa", "_Z1f18ocl_image2d_ro_ext",
                                 "_Z1f9ocl_event" }) {
        clcc_demangled_name out;
        ASSERT_TRUE(clcc_demangle_name(mangled, out)) << mangled;
        EXPECT_EQ(out.param_codes, std::vector<uint32_t>{ 0 }) << mangled;
    }
}

/* The reader never looks past the name: every prefix of a real name is read
 * from a buffer of exactly its length (the sanitizer build checks). */
TEST(clcc_names, prefixes_stay_inside_the_name)
{
    const std::string full = "_Z21async_work_group_copyPU3AS3Dv4_fPU3AS1KS_m9ocl_eventS1_S0_";
    for (size_t n = 0; n <= full.size(); ++n) {
        std::unique_ptr<char[]> exact(new char[n ? n : 1]);
        memcpy(exact.get(), full.data(), n);
        clcc_demangled_name out;
        clcc_demangle_name(llvm::StringRef(exact.get(), n), out);
    }
}

/* Nesting is bounded: a name nested past any builtin's depth is refused,
 * not read on an ever deeper stack. */
TEST(clcc_names, deep_nesting_is_refused)
{
    for (const char *level : { "P", "Dv2_", "Dv" }) {
        std::string deep = "_Z1f";
        for (int i = 0; i < 100000; ++i)
            deep += level;
        deep += "j";
        clcc_demangled_name out;
        EXPECT_FALSE(clcc_demangle_name(deep, out)) << level;
    }
    clcc_demangled_name out;
    EXPECT_TRUE(clcc_demangle_name("_Z1fPPPPPPPPPPPPPPPPDv4_j", out));
}

TEST(clcc_names, reused_record_keeps_earlier_codes)
{
    clcc_demangled_name out;
    ASSERT_TRUE(clcc_demangle_name("_Z3absj", out));
    ASSERT_TRUE(clcc_demangle_name("_Z3maxii", out));
    EXPECT_EQ(out.name, "max");
    EXPECT_EQ(out.param_codes, (std::vector<uint32_t>{ 1, 0, 0 }));
    EXPECT_FALSE(clcc_demangle_function_name(nullptr, out));
}

TEST(clcc_names, consume_number)
{
    struct number_case {
        const char *text;
        uint32_t value;
        size_t left;
    };
    static const number_case cases[] = {
        { "", 0, 0 }, { "x1", 0, 2 }, { "12_", 12, 1 }, { "4294967295", 4294967295u, 0 },
        { "4294967301z", 5, 1 }, /* low 32 bits */
    };
    for (const number_case &c : cases) {
        clcc_mangled_cursor cursor = { c.text, strlen(c.text) };
        EXPECT_EQ(clcc_consume_number(cursor), c.value) << c.text;
        EXPECT_EQ(cursor.length, c.left) << c.text;
    }
}

/* Every overload of clang's OpenCL header, mangled by clang itself: the
 * reader finds the declared name and the class of every declared
 * parameter. */
TEST(clcc_names, agrees_with_clang_on_its_opencl_header)
{
    const std::vector<clcc_test_builtin> builtins = clcc_test_header_builtins();
    ASSERT_GT(builtins.size(), 10000u);
    size_t wrong = 0;
    for (const clcc_test_builtin &b : builtins) {
        clcc_demangled_name out;
        const bool ok = clcc_demangle_name(b.mangled, out);
        if (ok && out.name == b.name && out.param_codes == b.codes)
            continue;
        if (++wrong <= 20)
            ADD_FAILURE() << b.mangled << " read as " << out.name << " with " << out.param_codes.size() << " codes";
    }
    EXPECT_EQ(wrong, 0u) << "of " << builtins.size();
}

TEST(clcc_names, mangles_as_clang_and_reads_back)
{
    llvm::LLVMContext context;
    llvm::Type *i8 = llvm::Type::getInt8Ty(context), *i16 = llvm::Type::getInt16Ty(context);
    llvm::Type *i32 = llvm::Type::getInt32Ty(context), *i64 = llvm::Type::getInt64Ty(context);
    llvm::Type *f16 = llvm::Type::getHalfTy(context), *f32 = llvm::Type::getFloatTy(context);
    llvm::Type *f64 = llvm::Type::getDoubleTy(context);
    llvm::Type *float4 = llvm::FixedVectorType::get(f32, 4), *int4 = llvm::FixedVectorType::get(i32, 4);
    llvm::Type *half2 = llvm::FixedVectorType::get(f16, 2);
    struct mangle_case {
        const char *name;
        std::vector<llvm::Type *> types;
        std::vector<uint32_t> codes;
        const char *mangled; /* as clang 14 writes the same declaration */
    };
    const mangle_case cases[] = {
        { "clamp", { f32, f32, f32 }, {}, "_Z5clampfff" },
        { "f", { i8, i8, i16, i16, i32, i32, i64, i64 }, { 0, 1, 0, 1, 0, 1, 0, 1 },
          "_Z1fchstijlm" },
        { "f", { f16, f64, half2 }, {}, "_Z1fDhdDv2_Dh" },
        { "f1", { i32, float4, float4 }, {}, "_Z2f1iDv4_fS_" },
        { "f6", { float4, float4, int4, int4 }, {}, "_Z2f6Dv4_fS_Dv4_iS0_" },
        { "f7", { int4, int4, int4, int4 }, { 1, 0, 0, 1 }, "_Z2f7Dv4_jDv4_iS0_S_" },
        { "odd", { llvm::Type::getInt1Ty(context), f32 }, {}, "_Z3oddf" },
    };
    for (const mangle_case &c : cases) {
        const std::string mangled = clcc_mangle_function(c.name, c.types, c.codes);
        EXPECT_EQ(mangled, c.mangled);
        clcc_demangled_name out;
        EXPECT_TRUE(clcc_demangle_name(mangled, out)) << mangled;
        EXPECT_EQ(out.name, c.name);
    }
}

TEST(clcc_names, prefix_and_rename)
{
    EXPECT_EQ(clcc_mangle_prefix("fmax"), "_Z4fmax");
    EXPECT_EQ(clcc_mangle_prefix(""), "_Z0");
    EXPECT_EQ(clcc_rename_mangled("fmax", "_Z4fmaxff", "fmax_fast"), "_Z9fmax_fastff");
    /* The mangled name need not carry the old prefix, only its length. */
    EXPECT_EQ(clcc_rename_mangled("abcd", "_Z4wxyzDv4_f", "mix"), "_Z3mixDv4_f");
    EXPECT_EQ(clcc_rename_mangled("fmax", "_Z4fmax", "min"), "_Z3min");
    EXPECT_THROW(clcc_rename_mangled("fmax", "_Z4fma", "min"), std::out_of_range);
}
