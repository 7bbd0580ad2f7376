/* The program-binary container: what clGetProgramInfo hands out as a
 * program's binary and clCreateProgramWithBinary takes back. Tagged chunks
 * laid end to end ("CLCC" first, "TERM" last), little-endian u32 fields;
 * kernel entries ("KRNL") name chains of compiled shaders ("QCFX") and LLVM
 * modules ("LLVM"), a library entry ("LIBR") names a module, "CLCS" keeps a
 * source text and "STRT" holds every name once. "LDIG" holds a digest of
 * every "LLVM" chunk, an HMAC-SHA-1 under the user's binary key: a
 * container whose modules are not all digested, or whose digests do not
 * match, does not open, so bitcode nobody of this user saved never reaches
 * LLVM's reader (which trusts it). Every module's bitcode is also checked
 * for the structure that reader relies on.
 *
 * A container is written once (create, add, write, destroy) or opened over
 * bytes that must outlive it. Opening checks every chunk, field, string
 * offset and chain before anything reads them: the bytes come from the
 * application. Views and parsed modules belong to the container; a caller
 * keeps a module only by taking it. Not thread-safe; one operation of a
 * compiler object uses a container at a time. */
#ifndef ZUNO_CLCC_BINARY_H
#define ZUNO_CLCC_BINARY_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <llvm/ADT/StringMap.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/Support/Allocator.h>

namespace llvm {
struct DiagnosticHandler;
class LLVMContext;
class Module;
class raw_ostream;
} // namespace llvm

class clcc_binary_result;
struct clcc_binary;

/* Module kinds of "LLVM" chunks. */
enum : uint32_t {
    CLCC_MODULE_ANY_SHADER = 0, /* lookups only: the first compiled shader */
    CLCC_MODULE_THIRD = 2,
    CLCC_MODULE_PROGRAM = 3,
    CLCC_MODULE_LIBRARY = 4,
};

#define CLCC_BINARY_VERSION 3u
#define CLCC_STATUS_INVALID_BINARY 31u

/* True when the bytes start as a container does: they are then never read
 * as LLVM IR, whether they open or not. */
bool clcc_binary_has_magic(const uint8_t *bytes, uint64_t size);

/* One chunk: its tag (first letter in the low byte), payload size and
 * payload bytes. */
struct clcc_binary_chunk {
    uint32_t tag;
    uint32_t size;
    const uint8_t *payload;
    uint32_t word(uint32_t index) const; /* u32 at payload byte 4 x index */
};

struct clcc_binary_kernel {
    clcc_binary *container;
    uint32_t chunk; /* index of its "KRNL" chunk */
};

struct clcc_binary_program {
    clcc_binary *container;
    uint32_t target_kind;
    uint32_t address_bits;
    std::string name;
    std::map<std::string, std::unique_ptr<clcc_binary_kernel>> kernels;
};

struct clcc_binary_library {
    uint32_t target_kind;
    uint32_t address_bits;
    std::string options;
    clcc_binary *container;
    uint32_t chunk; /* index of its "LIBR" chunk */
};

struct clcc_binary {
    llvm::BumpPtrAllocator memory;             /* chunks the writer builds */
    std::vector<clcc_binary_chunk> chunks;     /* file order; the writer reserves slot 0 */
    const clcc_binary_chunk *strings = nullptr;/* "STRT" once opened */
    llvm::StringMap<uint32_t> interned;
    uint32_t table_size = 0;
    std::map<const llvm::Module *, uint32_t> written_modules;
    std::map<const void *, uint32_t> written_shaders;
    std::map<uint32_t, std::unique_ptr<llvm::Module>> parsed; /* chunk index -> module */
    llvm::LLVMContext *llvm = nullptr;
    std::string kept_source;
    std::map<std::string, std::unique_ptr<clcc_binary_program>> programs;
    std::unique_ptr<clcc_binary_library> library;
};

/* ---- writing ---- */

std::unique_ptr<clcc_binary> clcc_binary_create(const char *source, uint64_t length);
uint32_t clcc_binary_intern_string(clcc_binary *container, llvm::StringRef text);
/* The chunk reference (1-based) of the module's "LLVM" chunk, written once
 * per module object. */
uint32_t clcc_binary_add_llvm_module(clcc_binary *container, uint32_t module_kind, const llvm::Module *module,
                                     uint32_t next);
/* The chunk reference of a compiled shader, written once per byte buffer. */
uint32_t clcc_binary_add_shader_binary(clcc_binary *container, const uint8_t *bytes, uint64_t length, uint32_t next);
/* The library entry, or null when the container has one already. */
clcc_binary_library *clcc_binary_add_library(clcc_binary *container, uint32_t target_kind, uint32_t address_bits,
                                             llvm::StringRef options, const llvm::Module *module);
clcc_binary_program *clcc_binary_get_program(clcc_binary *container, uint32_t target_kind, uint32_t address_bits,
                                             llvm::StringRef name);
/* One kernel entry; null (nothing added) when the program has an entry of
 * that kernel and suffix already. */
clcc_binary_kernel *clcc_binary_add_kernel(clcc_binary_program *program, llvm::StringRef kernel_name,
                                           llvm::StringRef suffix, const llvm::Module *library_module,
                                           const llvm::Module *program_module, const llvm::Module *third_module,
                                           const uint8_t *shader, uint64_t shader_length,
                                           llvm::StringRef attributes);
/* An entry per compiled variant of the set: 0, or 3 when one is refused. */
uint32_t clcc_binary_add_kernel_variants(clcc_binary_program *program, llvm::StringRef kernel_name,
                                         const llvm::Module *library_module, const llvm::Module *program_module,
                                         const llvm::Module *third_module, const clcc_binary_result &set);
/* Appends "LDIG" (with modules), "CLCS" (with a kept text), "STRT" and
 * "TERM", fills "CLCC" and writes every chunk. Once per container. */
void clcc_binary_write(clcc_binary *container, llvm::raw_ostream &out);

/* ---- reading ---- */

/* ---- the modules' seal ---- */

constexpr uint32_t CLCC_BINARY_KEY_SIZE = 32;
constexpr uint32_t CLCC_BINARY_DIGEST_SIZE = 20;

/* The key under which this process seals and checks module digests: the
 * user's, from their cache directory, else one of the process. Null only
 * when no random bytes could be had (then no module opens). Thread-safe. */
const uint8_t *clcc_binary_key();
/* The user's key in `directory` (absolute; made 0700 if missing), made
 * with a fresh key file when there is none. False when the directory or
 * the file is another user's, open to others, or not what a key file is:
 * such a file is left as it is. */
bool clcc_binary_key_load(const char *directory, uint8_t key[CLCC_BINARY_KEY_SIZE]);
/* Replaces the process's key; for tools that must open binaries saved
 * under a known key (the fuzz target's seeds). Before any other use. */
void clcc_binary_set_key(const uint8_t key[CLCC_BINARY_KEY_SIZE]);
/* The digest an "LLVM" chunk's payload is sealed with: false without a key. */
bool clcc_binary_module_digest(const uint8_t *payload, uint32_t size, uint8_t out[CLCC_BINARY_DIGEST_SIZE]);

/* True when `bytes` are one LLVM bitcode module whose abbreviations,
 * records, blocks and offsets are all well formed: such a stream can go to
 * LLVM's bitcode reader without reaching its fatal-error paths. Everything
 * LLVM's writer produces passes. */
bool clcc_bitcode_is_sound(const uint8_t *bytes, size_t size);

/* The container over `bytes`, or null when they are not a valid one
 * (including a module chunk without a matching digest, or whose bitcode is
 * not sound). */
std::unique_ptr<clcc_binary> clcc_binary_open(const uint8_t *bytes, uint64_t size, llvm::LLVMContext &llvm);
/* The program of that target and name; "*" takes the program of the first
 * kernel entry of the target. Null when there is none. */
clcc_binary_program *clcc_binary_find_program(clcc_binary *container, uint32_t target_kind, uint32_t address_bits,
                                              llvm::StringRef name);
std::set<std::string> clcc_binary_kernel_names(const clcc_binary_program *program);
uint32_t clcc_binary_count_variants(const clcc_binary_program *program, llvm::StringRef kernel_name);
std::string clcc_binary_kernel_attributes(const clcc_binary_program *program, llvm::StringRef kernel_name);
clcc_binary_kernel *clcc_binary_find_kernel(clcc_binary_program *program, llvm::StringRef kernel_name,
                                            uint32_t index);
clcc_binary_library *clcc_binary_find_library(clcc_binary *container, uint32_t target_kind, uint32_t address_bits);
/* The parsed module of a library, or null; it stays the container's. */
llvm::Module *clcc_binary_library_module(clcc_binary_library *library);
/* The chunk index of the first chain entry of kind k (0: a compiled
 * shader), or -1. */
int64_t clcc_binary_chain_lookup(const clcc_binary_kernel *kernel, uint32_t module_kind);
/* The module of kind k of an entry, parsed, or null. */
llvm::Module *clcc_binary_kernel_module(clcc_binary_kernel *kernel, uint32_t module_kind);
std::string clcc_binary_variant_suffix(const clcc_binary_kernel *kernel);
/* Moves a parsed module out of the container: the caller owns it. */
std::unique_ptr<llvm::Module> clcc_binary_take_module(clcc_binary *container, llvm::Module *module);

/* A copied compiled shader and how to free it. */
struct clcc_shader_copy {
    uint64_t length;
    uint8_t *bytes;
    void *owner;
    void (*release)(void *owner);
};
/* Copies the entry's compiled shader: 0, or 31 for an entry of another
 * target kind or without a shader first in its chain. */
uint32_t clcc_binary_copy_shader(const clcc_binary_kernel *kernel, clcc_shader_copy *out);

/* While it lives, the LLVM context's diagnostics (the reader's warnings
 * about what it drops from a module) go nowhere instead of to the
 * application's standard error; the previous handler comes back after. */
class clcc_quiet_diagnostics {
public:
    explicit clcc_quiet_diagnostics(llvm::LLVMContext &llvm);
    ~clcc_quiet_diagnostics();
    clcc_quiet_diagnostics(const clcc_quiet_diagnostics &) = delete;
    clcc_quiet_diagnostics &operator=(const clcc_quiet_diagnostics &) = delete;

private:
    llvm::LLVMContext &llvm;
    std::unique_ptr<llvm::DiagnosticHandler> previous;
};

/* The built-in kernel container of 64-bit GPU targets: the fill kernels,
 * compiled at build time (clcc_fill_build); tests may set their own. */
extern const uint8_t *clccp_builtin_kernels;
extern uint64_t clccp_builtin_kernels_size;

#endif
