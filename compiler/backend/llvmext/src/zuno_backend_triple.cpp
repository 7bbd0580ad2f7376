/* The GPU's target triples: the project's architectures and the "qcf2"
 * object format over LLVM's own reading of a triple string. */
#include "compiler/backend/llvmext/zuno_backend_triple.h"

#include <llvm/ADT/STLExtras.h>
#include <llvm/ADT/SmallVector.h>

namespace {

struct kestrinp_arch_row {
    KestrinTriple::ArchKind arch;
    const char *name;
};
const kestrinp_arch_row kestrinp_arches[] = {
    { KestrinTriple::OpenCL64, "opencl64" },
    { KestrinTriple::Kestrin, "kestrin" },
    { KestrinTriple::Kestrin32, "kestrin32" },
};

struct kestrinp_format_row {
    KestrinTriple::ObjectFormat format;
    llvm::Triple::ObjectFormatType llvm;
    const char *name;
};
const kestrinp_format_row kestrinp_formats[] = {
    { KestrinTriple::UnknownObjectFormat, llvm::Triple::UnknownObjectFormat, "" },
    { KestrinTriple::COFF, llvm::Triple::COFF, "coff" },
    { KestrinTriple::ELF, llvm::Triple::ELF, "elf" },
    { KestrinTriple::MachO, llvm::Triple::MachO, "macho" },
    { KestrinTriple::Wasm, llvm::Triple::Wasm, "wasm" },
    { KestrinTriple::QCF2, llvm::Triple::UnknownObjectFormat, "qcf2" },
    { KestrinTriple::GOFF, llvm::Triple::GOFF, "goff" },
    { KestrinTriple::XCOFF, llvm::Triple::XCOFF, "xcoff" },
};

KestrinTriple::ArchKind kestrinp_parse_arch(llvm::StringRef component)
{
    for (const kestrinp_arch_row &row : kestrinp_arches)
        if (component == row.name)
            return row.arch;
    return KestrinTriple::Other;
}

/* LLVM architectures that stand in for the project's while LLVM
 * canonicalises a triple: plain ones without special cases there. */
const char *const kestrinp_stand_in_arches[] = { "xcore", "lanai", "msp430", "sparcel", "hexagon", "tce" };

/* LLVM knows no "qcf2"; "wasm" stands in for it (a non-COFF format that
 * canonicalisation treats like any other). */
constexpr llvm::StringLiteral kestrinp_qcf2 = "qcf2";
constexpr llvm::StringLiteral kestrinp_qcf2_stand_in = "wasm";

} // namespace

KestrinTriple::ArchKind KestrinTriple::arch() const
{
    return kestrinp_parse_arch(T.getArchName());
}

KestrinTriple::ObjectFormat KestrinTriple::objectFormat() const
{
    if (T.getEnvironmentName().endswith(kestrinp_qcf2))
        return QCF2;
    /* LLVM reads the other suffixes the same way, and its default for an
     * architecture it does not know is the one the GPU architectures take. */
    for (const kestrinp_format_row &row : kestrinp_formats)
        if (row.format != QCF2 && row.llvm == T.getObjectFormat())
            return row.format;
    return UnknownObjectFormat;
}

void KestrinTriple::setObjectFormat(ObjectFormat format)
{
    if (format != QCF2) {
        for (const kestrinp_format_row &row : kestrinp_formats)
            if (row.format == format)
                T.setObjectFormat(row.llvm);
        return;
    }
    if (T.getEnvironment() == llvm::Triple::UnknownEnvironment)
        T.setEnvironmentName(kestrinp_qcf2);
    else
        T.setEnvironmentName((llvm::Triple::getEnvironmentTypeName(T.getEnvironment()) + "-" + kestrinp_qcf2).str());
}

llvm::StringRef KestrinTriple::archTypePrefix() const
{
    switch (arch()) {
    case Kestrin:
    case Kestrin32:
        return "kestrin";
    case OpenCL64:
        return "";
    case Other:
        break;
    }
    return llvm::Triple::getArchTypePrefix(T.getArch());
}

bool KestrinTriple::isLittleEndian() const
{
    return arch() != Other || T.isLittleEndian();
}

llvm::StringRef KestrinTriple::archName(ArchKind arch)
{
    for (const kestrinp_arch_row &row : kestrinp_arches)
        if (row.arch == arch)
            return row.name;
    return "";
}

llvm::StringRef KestrinTriple::objectFormatName(ObjectFormat format)
{
    for (const kestrinp_format_row &row : kestrinp_formats)
        if (row.format == format)
            return row.name;
    return "";
}

std::string KestrinTriple::normalize(llvm::StringRef text)
{
    llvm::SmallVector<llvm::StringRef, 6> parts;
    text.split(parts, '-');
    std::vector<std::string> components(parts.begin(), parts.end());

    /* Give each project architecture a stand-in the text does not use, and
     * the qcf2 suffix its stand-in unless some component already ends in
     * it (then LLVM's own answer is kept for that part). */
    std::string stand_in[3];
    size_t next = 0;
    for (size_t a = 0; a < 3; ++a) {
        while (next < llvm::array_lengthof(kestrinp_stand_in_arches) &&
               llvm::is_contained(components, kestrinp_stand_in_arches[next]))
            ++next;
        if (next < llvm::array_lengthof(kestrinp_stand_in_arches))
            stand_in[a] = kestrinp_stand_in_arches[next++];
    }
    const bool swap_qcf2 = llvm::none_of(components, [](const std::string &c) {
        return llvm::StringRef(c).endswith(kestrinp_qcf2_stand_in);
    });

    std::string in;
    for (size_t i = 0; i < components.size(); ++i) {
        std::string c = components[i];
        const ArchKind arch = kestrinp_parse_arch(c);
        if (arch != Other && !stand_in[arch - OpenCL64].empty())
            c = stand_in[arch - OpenCL64];
        else if (swap_qcf2 && llvm::StringRef(c).endswith(kestrinp_qcf2))
            c = c.substr(0, c.size() - kestrinp_qcf2.size()) + kestrinp_qcf2_stand_in.str();
        in += (i ? "-" : "") + c;
    }

    parts.clear();
    const std::string out = llvm::Triple::normalize(in);
    llvm::StringRef(out).split(parts, '-');
    std::string result;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string c = parts[i].str();
        for (size_t a = 0; a < 3; ++a)
            if (!stand_in[a].empty() && c == stand_in[a])
                c = kestrinp_arches[a].name;
        if (swap_qcf2 && llvm::StringRef(c).endswith(kestrinp_qcf2_stand_in))
            c = c.substr(0, c.size() - kestrinp_qcf2_stand_in.size()) + kestrinp_qcf2.str();
        result += (i ? "-" : "") + c;
    }
    return result;
}
