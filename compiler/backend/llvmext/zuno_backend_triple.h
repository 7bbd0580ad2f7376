/* The GPU's target triples as the project reads them.
 *
 * LLVM's Triple cannot learn new architectures or object formats from
 * outside, so the project owns what the GPU adds to it: the architectures
 * "opencl64", "kestrin" (64-bit pointers) and "kestrin32" (32-bit pointers),
 * and the compiled-shader container's object format "qcf2", selected by an
 * environment component that ends in "qcf2" ("kestrin---qcf2"). Everything
 * else (vendor, OS, environment, the other formats) is LLVM's own reading
 * of the same string. LLVM itself sees an unknown architecture and, for
 * "kestrin---qcf2", ELF: harmless, since project code asks KestrinTriple
 * whenever the architecture or the format matters, and the targets are
 * looked up by architecture name (zuno_backend.h), never by triple.
 *
 * The architecture and format codes are the system's own (the GPU
 * architectures 49 to 51 follow LLVM 5's renderscript64), not LLVM 14's
 * enumerators. */
#ifndef ZUNO_BACKEND_TRIPLE_H
#define ZUNO_BACKEND_TRIPLE_H

#include <stdint.h>

#include <string>

#include <llvm/ADT/StringRef.h>
#include <llvm/ADT/Triple.h>

class KestrinTriple {
public:
    /* The architectures the project adds; every other architecture is
     * Other (ask llvmTriple() for it). */
    enum ArchKind : uint32_t {
        Other = 0,
        OpenCL64 = 49,
        Kestrin = 50,
        Kestrin32 = 51,
    };

    /* Object formats: LLVM 5's list with QCF2 after Wasm, then the two
     * LLVM 14 added. */
    enum ObjectFormat : uint32_t {
        UnknownObjectFormat = 0,
        COFF = 1,
        ELF = 2,
        MachO = 3,
        Wasm = 4,
        QCF2 = 5,
        GOFF = 6,
        XCOFF = 7,
    };

    KestrinTriple() = default;
    explicit KestrinTriple(llvm::StringRef text) : T(text) {}

    const std::string &str() const { return T.str(); }
    /* LLVM's view of the same string (vendor, OS, environment). */
    const llvm::Triple &llvmTriple() const { return T; }

    /* The architecture component compared case-sensitively and whole with
     * the three names: no suffix, prefix or other case is accepted. */
    ArchKind arch() const;
    /* True for "kestrin" and "kestrin32", the GPU back end's triples. */
    bool isGPU() const { return arch() == Kestrin || arch() == Kestrin32; }

    /* The environment component's format suffix ("coff", "elf", "macho",
     * "qcf2", "wasm", ...), else the default of the architecture: MachO on
     * Darwin OSes, COFF on Windows, ELF otherwise for the GPU
     * architectures (as for any architecture LLVM does not know). */
    ObjectFormat objectFormat() const;

    /* Sets the format as LLVM does; QCF2 makes the environment component
     * "qcf2", or "<environment>-qcf2" when the environment is known
     * ("kestrin" becomes "kestrin---qcf2"). */
    void setObjectFormat(ObjectFormat format);

    /* "kestrin" for both GPU architectures, "" for opencl64, LLVM's prefix
     * for the others. */
    llvm::StringRef archTypePrefix() const;
    /* True for the three added architectures, LLVM's answer otherwise. */
    bool isLittleEndian() const;

    static llvm::StringRef archName(ArchKind arch);
    /* "", "coff", "elf", "macho", "wasm", "qcf2", "goff", "xcoff". */
    static llvm::StringRef objectFormatName(ObjectFormat format);
    /* LLVM's canonical component order, with the added architectures known
     * wherever they stand and a Windows triple of format QCF2 given "qcf2"
     * where LLVM writes another non-COFF format's name. */
    static std::string normalize(llvm::StringRef text);

private:
    llvm::Triple T;
};

#endif
