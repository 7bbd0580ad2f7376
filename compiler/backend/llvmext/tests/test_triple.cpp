/* The project's reading of GPU triples: architectures, the qcf2 format,
 * setting the format, canonicalisation, prefix and byte order. */
#include <gtest/gtest.h>

#include "compiler/backend/llvmext/zuno_backend_triple.h"

namespace {

struct parse_case {
    const char *text;
    KestrinTriple::ArchKind arch;
    KestrinTriple::ObjectFormat format;
};
const parse_case parse_cases[] = {
    { "kestrin---qcf2", KestrinTriple::Kestrin, KestrinTriple::QCF2 },
    { "kestrin", KestrinTriple::Kestrin, KestrinTriple::ELF },
    { "kestrin32", KestrinTriple::Kestrin32, KestrinTriple::ELF },
    { "kestrin32---qcf2", KestrinTriple::Kestrin32, KestrinTriple::QCF2 },
    { "opencl64", KestrinTriple::OpenCL64, KestrinTriple::ELF },
    /* Any environment ending in qcf2 selects it; other endings do not. */
    { "kestrin-unknown-linux-gnuqcf2", KestrinTriple::Kestrin, KestrinTriple::QCF2 },
    { "kestrin---xqcf2", KestrinTriple::Kestrin, KestrinTriple::QCF2 },
    { "kestrin---qcf2x", KestrinTriple::Kestrin, KestrinTriple::ELF },
    { "kestrin---qcf", KestrinTriple::Kestrin, KestrinTriple::ELF },
    { "kestrin---macho", KestrinTriple::Kestrin, KestrinTriple::MachO },
    { "kestrin---coff", KestrinTriple::Kestrin, KestrinTriple::COFF },
    { "kestrin-apple-macosx", KestrinTriple::Kestrin, KestrinTriple::MachO },
    { "kestrin-pc-windows", KestrinTriple::Kestrin, KestrinTriple::COFF },
    /* Exact names only: no case change, suffix, prefix or other width. */
    { "Kestrin", KestrinTriple::Other, KestrinTriple::ELF },
    { "KESTRIN32", KestrinTriple::Other, KestrinTriple::ELF },
    { "kestrinv2", KestrinTriple::Other, KestrinTriple::ELF },
    { "kestrin64", KestrinTriple::Other, KestrinTriple::ELF },
    { "kestrin16", KestrinTriple::Other, KestrinTriple::ELF },
    { "kes", KestrinTriple::Other, KestrinTriple::ELF },
    { "opencl32", KestrinTriple::Other, KestrinTriple::ELF },
    /* Everything else is LLVM's. */
    { "x86_64-unknown-linux-gnu", KestrinTriple::Other, KestrinTriple::ELF },
    { "wasm32", KestrinTriple::Other, KestrinTriple::Wasm },
};

} // namespace

TEST(backend_triple, parses_architectures_and_formats)
{
    for (const parse_case &c : parse_cases) {
        KestrinTriple t(c.text);
        EXPECT_EQ(t.arch(), c.arch) << c.text;
        EXPECT_EQ(t.objectFormat(), c.format) << c.text;
        EXPECT_EQ(t.str(), c.text) << "the string form is kept";
    }
}

TEST(backend_triple, kestrin_qcf2_has_only_the_architecture_and_the_format)
{
    KestrinTriple t("kestrin---qcf2");
    EXPECT_TRUE(t.isGPU());
    EXPECT_EQ(t.llvmTriple().getVendor(), llvm::Triple::UnknownVendor);
    EXPECT_EQ(t.llvmTriple().getOS(), llvm::Triple::UnknownOS);
    EXPECT_EQ(t.llvmTriple().getEnvironment(), llvm::Triple::UnknownEnvironment);
    /* LLVM itself sees an architecture it does not know, and ELF. */
    EXPECT_EQ(t.llvmTriple().getArch(), llvm::Triple::UnknownArch);
    EXPECT_EQ(t.llvmTriple().getObjectFormat(), llvm::Triple::ELF);
    EXPECT_FALSE(KestrinTriple("opencl64").isGPU());
}

TEST(backend_triple, set_object_format)
{
    struct set_case {
        const char *in;
        KestrinTriple::ObjectFormat format;
        const char *out;
    };
    static const set_case cases[] = {
        { "kestrin", KestrinTriple::QCF2, "kestrin---qcf2" },
        { "kestrin32", KestrinTriple::QCF2, "kestrin32---qcf2" },
        { "kestrin-unknown-linux-gnu", KestrinTriple::QCF2, "kestrin-unknown-linux-gnu-qcf2" },
        { "kestrin-unknown-linux-android", KestrinTriple::QCF2, "kestrin-unknown-linux-android-qcf2" },
        { "kestrin---qcf2", KestrinTriple::ELF, "kestrin---elf" },
        { "kestrin---qcf2", KestrinTriple::QCF2, "kestrin---qcf2" },
    };
    for (const set_case &c : cases) {
        KestrinTriple t(c.in);
        t.setObjectFormat(c.format);
        EXPECT_EQ(t.str(), c.out) << c.in;
        EXPECT_EQ(KestrinTriple(t.str()).objectFormat(), c.format) << c.in << ": parses back";
    }
    /* The environment keeps its name and parses back as itself. */
    KestrinTriple gnu("kestrin-unknown-linux-gnu");
    gnu.setObjectFormat(KestrinTriple::QCF2);
    EXPECT_EQ(KestrinTriple(gnu.str()).llvmTriple().getEnvironment(), llvm::Triple::GNU);
}

TEST(backend_triple, prefix_and_byte_order)
{
    EXPECT_EQ(KestrinTriple("kestrin").archTypePrefix(), "kestrin");
    EXPECT_EQ(KestrinTriple("kestrin32").archTypePrefix(), "kestrin");
    EXPECT_EQ(KestrinTriple("opencl64").archTypePrefix(), "");
    EXPECT_EQ(KestrinTriple("x86_64").archTypePrefix(), "x86");
    for (const char *t : { "kestrin", "kestrin32", "opencl64", "x86_64" })
        EXPECT_TRUE(KestrinTriple(t).isLittleEndian()) << t;
    EXPECT_FALSE(KestrinTriple("powerpc").isLittleEndian());
}

TEST(backend_triple, names)
{
    EXPECT_EQ(KestrinTriple::archName(KestrinTriple::Kestrin), "kestrin");
    EXPECT_EQ(KestrinTriple::archName(KestrinTriple::Kestrin32), "kestrin32");
    EXPECT_EQ(KestrinTriple::archName(KestrinTriple::OpenCL64), "opencl64");
    static const char *const formats[] = { "", "coff", "elf", "macho", "wasm", "qcf2" };
    for (uint32_t f = 0; f < 6; ++f)
        EXPECT_EQ(KestrinTriple::objectFormatName(KestrinTriple::ObjectFormat(f)), formats[f]);
    EXPECT_EQ(uint32_t(KestrinTriple::Kestrin), 50u);
    EXPECT_EQ(uint32_t(KestrinTriple::Kestrin32), 51u);
    EXPECT_EQ(uint32_t(KestrinTriple::OpenCL64), 49u);
}

TEST(backend_triple, normalize)
{
    struct normal_case {
        const char *in;
        const char *out;
    };
    static const normal_case cases[] = {
        { "kestrin", "kestrin" },
        { "kestrin---qcf2", "kestrin-unknown-unknown-qcf2" },
        { "kestrin-linux", "kestrin-unknown-linux" },
        /* The GPU architectures are known wherever they stand. */
        { "linux-kestrin32", "kestrin32-unknown-linux" },
        { "pc-opencl64", "opencl64-pc" },
        /* A Windows triple of format qcf2 names it where LLVM names the
         * other non-COFF formats. */
        { "kestrin-pc-windows-qcf2", "kestrin-pc-windows-qcf2" },
        { "x86_64-pc-windows-elf", "x86_64-pc-windows-elf" },
        { "kestrin-pc-windows-gnu-qcf2", "kestrin-pc-windows-gnu-qcf2" },
        { "kestrin-pc-windows", "kestrin-pc-windows-msvc" },
        /* Other triples are LLVM's. */
        { "x86_64-linux-gnu", "x86_64-unknown-linux-gnu" },
        { "i686-pc-windows-gnu", "i686-pc-windows-gnu" },
    };
    for (const normal_case &c : cases)
        EXPECT_EQ(KestrinTriple::normalize(c.in), c.out) << c.in;
}
