/* The program-binary container: its writer and its reader. */
#include <string.h>

#include <algorithm>
#include <new>

#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/DiagnosticHandler.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_metadata_text.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_binary.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "cutils/sha1/zuno_cutils_sha1.h"

namespace {

// Packs four characters with the first in the lowest byte, so a tag written by clccp_write32
// appears in the file in reading order: "CLCC" gives 0x43434C43 and is stored as the bytes C, L,
// C, C. The array of five makes the compiler refuse a literal of another length.
constexpr uint32_t clccp_tag(const char (&text)[5])
{
    return (uint32_t)(uint8_t)text[0] | (uint32_t)(uint8_t)text[1] << 8 | (uint32_t)(uint8_t)text[2] << 16 |
           (uint32_t)(uint8_t)text[3] << 24;
}

constexpr uint32_t TAG_CLCC = clccp_tag("CLCC");
constexpr uint32_t TAG_CLCS = clccp_tag("CLCS");
constexpr uint32_t TAG_STRT = clccp_tag("STRT");
constexpr uint32_t TAG_TERM = clccp_tag("TERM");
constexpr uint32_t TAG_KRNL = clccp_tag("KRNL");
constexpr uint32_t TAG_LIBR = clccp_tag("LIBR");
constexpr uint32_t TAG_LLVM = clccp_tag("LLVM");
constexpr uint32_t TAG_QCFX = clccp_tag("QCFX");
constexpr uint32_t TAG_LDIG = clccp_tag("LDIG");

// Bytes ahead of every payload: the tag word, then a size word that counts the payload alone. Code
// that steps from chunk to chunk must add both.
constexpr uint32_t CLCCP_HEADER = 8;

/* A module digest: the "LLVM" chunk's reference, then the HMAC-SHA-1 of
 * its whole payload (kind, link and bitcode) as five little-endian words. */
constexpr uint32_t CLCCP_DIGEST_SIZE = CLCC_BINARY_DIGEST_SIZE;
// The leading 4 bytes are a chunk reference. References in this format are an index plus one, so
// that 0 can mean none.
constexpr uint32_t CLCCP_DIGEST_ENTRY = 4 + CLCCP_DIGEST_SIZE;

/* Word positions of the entry payloads. */
enum : uint32_t {
    KRNL_TARGET = 0,
    KRNL_BITS = 1,
    // This word and the suffix, name and attributes words are byte offsets into the string table,
    // not chunk references.
    KRNL_PROGRAM = 2,
    KRNL_SUFFIX = 3,
    KRNL_NAME = 4,
    // Reference of the first chunk of the kernel's chain, or 0 when it has neither modules nor a
    // shader.
    KRNL_CHAIN = 5,
    KRNL_ATTRIBUTES = 6,
    // The number of words, which is also the smallest payload accepted at open: 7 * 4 = 28 bytes.
    // A new word goes before it, and the array in clcc_binary_add_kernel must follow the same
    // order.
    KRNL_WORDS = 7,
    LIBR_TARGET = 0,
    LIBR_BITS = 1,
    LIBR_OPTIONS = 2,
    LIBR_MODULE = 3,
    LIBR_WORDS = 4,
};

// Reads byte by byte because payload lengths are arbitrary, so a chunk may start at an unaligned
// address, and because the format is little-endian on every host.
uint32_t clccp_read32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void clccp_write32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}


/* A new chunk of the writer: header and payload in the container's memory;
 * the payload is left for the caller to fill. */
uint8_t *clccp_new_chunk(clcc_binary *container, uint32_t tag, uint64_t payload_size, uint32_t slot)
{
    // The size word has 32 bits and header plus payload must fit them too, so the largest payload
    // is UINT32_MAX - 8. A larger one throws before anything is allocated.
    if (payload_size > UINT32_MAX - CLCCP_HEADER)
        throw std::length_error("program binary chunk");
    // Header and payload share one allocation: clcc_binary_write finds the header by stepping back
    // from the payload. The memory does not move when the chunk vector grows, so a returned
    // payload pointer stays usable while more chunks are added.
    uint8_t *bytes = static_cast<uint8_t *>(container->memory.Allocate(CLCCP_HEADER + payload_size, 1));
    clccp_write32(bytes, tag);
    clccp_write32(bytes + 4, (uint32_t)payload_size);
    clcc_binary_chunk chunk = { tag, (uint32_t)payload_size, bytes + CLCCP_HEADER };
    // UINT32_MAX appends. Any other slot replaces an existing chunk, which the writer uses to fill
    // slot 0 last.
    if (slot == UINT32_MAX)
        container->chunks.push_back(chunk);
    else
        container->chunks[slot] = chunk;
    return bytes + CLCCP_HEADER;
}

// Does no checking: the offset must have passed clccp_string_valid, and container->strings must be
// set, which clcc_binary_open does before its checks.
const char *clccp_string(const clcc_binary *container, uint32_t offset)
{
    return reinterpret_cast<const char *>(container->strings->payload) + offset;
}

std::string clccp_target_name(uint32_t target_kind)
{
    return target_kind == CLCC_TARGET_KIND_GPU ? "kestrin" : "unknown" + std::to_string(target_kind);
}

// The key of the container's program map, and the prefix of the kernel keys. A 64-bit GPU program
// "foo" gives "kestrin64foo"; target kind 7 with 32 bits gives "unknown732foo".
std::string clccp_program_key(uint32_t target_kind, uint32_t address_bits, llvm::StringRef name)
{
    return clccp_target_name(target_kind) + std::to_string(address_bits) + name.str();
}

// True for a kernel entry that belongs to this program. The tag is tested first because word() has
// no bounds check and other chunks may be shorter than a kernel entry.
bool clccp_entry_of(const clcc_binary_program *program, const clcc_binary_chunk &chunk)
{
    return chunk.tag == TAG_KRNL && chunk.word(KRNL_TARGET) == program->target_kind &&
           chunk.word(KRNL_BITS) == program->address_bits &&
           program->name == clccp_string(program->container, chunk.word(KRNL_PROGRAM));
}

/* ---- checks at open ---- */

bool clccp_string_valid(const clcc_binary_chunk &strings, uint32_t offset)
{
    // The range test comes first so that the subtraction cannot wrap. With a 3-byte table holding
    // "ab" and its terminator, offset 2 is a valid empty string and offset 3 is refused; an empty
    // table refuses every offset.
    return offset < strings.size && memchr(strings.payload + offset, 0, strings.size - offset) != nullptr;
}

/* A chunk reference that names nothing (0) or a chain chunk. */
bool clccp_chain_ref_valid(const std::vector<clcc_binary_chunk> &chunks, uint32_t ref)
{
    if (ref == 0)
        return true;
    if (ref > chunks.size())
        return false;
    uint32_t tag = chunks[ref - 1].tag;
    return tag == TAG_LLVM || tag == TAG_QCFX;
}

// The link sits in a different word for each tag: a module chunk has its kind in word 0 and the
// link in word 1, a shader chunk has the link in word 0. Call it on these two tags only.
uint32_t clccp_chain_next(const clcc_binary_chunk &chunk)
{
    return chunk.tag == TAG_LLVM ? chunk.word(1) : chunk.word(0);
}

/* Every field the lookups read: payload minimums, string offsets inside
 * the string table and terminated there, references in range and of the
 * right tag, and chains without cycles. */
bool clccp_entries_valid(const clcc_binary *container)
{
    const std::vector<clcc_binary_chunk> &chunks = container->chunks;
    const clcc_binary_chunk &strings = *container->strings;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const clcc_binary_chunk &chunk = chunks[i];
        if (chunk.tag == TAG_KRNL) {
            // The size must be tested before any word is read, here and in the branches below,
            // since word() would otherwise read past the payload.
            if (chunk.size < KRNL_WORDS * 4)
                return false;
            for (uint32_t word : { KRNL_PROGRAM, KRNL_SUFFIX, KRNL_NAME, KRNL_ATTRIBUTES })
                if (!clccp_string_valid(strings, chunk.word(word)))
                    return false;
            if (!clccp_chain_ref_valid(chunks, chunk.word(KRNL_CHAIN)))
                return false;
        } else if (chunk.tag == TAG_LIBR) {
            if (chunk.size < LIBR_WORDS * 4 || !clccp_string_valid(strings, chunk.word(LIBR_OPTIONS)))
                return false;
            // Stricter than a chain reference: clcc_binary_library_module hands this chunk
            // straight to the bitcode loader, so a shader chunk is not acceptable here.
            uint32_t ref = chunk.word(LIBR_MODULE);
            if (ref != 0 && (ref > chunks.size() || chunks[ref - 1].tag != TAG_LLVM))
                return false;
        } else if (chunk.tag == TAG_LLVM || chunk.tag == TAG_QCFX) {
            // Both kinds keep two words ahead of their data. The loader and
            // clcc_binary_copy_shader subtract these 8 bytes from the size without testing again.
            if (chunk.size < 8 || !clccp_chain_ref_valid(chunks, clccp_chain_next(chunk)))
                return false;
        } else if (chunk.tag == TAG_CLCC && i != 0) {
            // The header chunk may stand only at index 0. Tags not named in this loop pass it.
            return false;
        }
    }
    /* Each chain chunk has one successor, so one walk per chunk that stops
     * at a chunk already known to end finds every cycle in linear time. */
    enum : uint8_t { UNSEEN, ON_PATH, ENDS };
    // The loop above has already checked every link, so the walks below can index by reference
    // without range tests.
    std::vector<uint8_t> state(chunks.size(), UNSEEN);
    std::vector<uint32_t> path;
    for (size_t start = 0; start < chunks.size(); ++start) {
        path.clear();
        uint32_t ref = (uint32_t)start + 1;
        while (ref != 0) {
            const clcc_binary_chunk &chunk = chunks[ref - 1];
            // Ends the walk at a chunk an earlier walk finished, or at once when the start is no
            // chain chunk. The tag test also keeps clccp_chain_next away from chunks without a
            // link.
            if ((chunk.tag != TAG_LLVM && chunk.tag != TAG_QCFX) || state[ref - 1] == ENDS)
                break;
            // Finished walks leave only ENDS behind, so an ON_PATH chunk was met in this same
            // walk. For A -> B -> A the walk marks A, then B, then finds A marked and refuses the
            // container.
            if (state[ref - 1] == ON_PATH)
                return false;
            state[ref - 1] = ON_PATH;
            path.push_back(ref - 1);
            ref = clccp_chain_next(chunk);
        }
        // The walk ended without a cycle, so everything on it ends as well; later walks that join
        // this path stop there.
        for (uint32_t index : path)
            state[index] = ENDS;
    }
    return true;
}

/* Bitcode goes to LLVM's reader, which ends the process on some damaged
 * input: every "LLVM" chunk must carry a digest that matches its bytes,
 * and its bitcode must be sound, before any of them is parsed. Digests
 * naming anything else, or twice, are refused too. */
bool clccp_digests_valid(const clcc_binary *container)
{
    const std::vector<clcc_binary_chunk> &chunks = container->chunks;
    // Indexed like the chunks. It also limits the work: a second digest for a module is refused
    // before hashing, so each module is hashed at most once.
    std::vector<bool> covered(chunks.size(), false);
    for (const clcc_binary_chunk &chunk : chunks) {
        if (chunk.tag != TAG_LDIG)
            continue;
        // Whole entries only, so that the loop below can read a full reference and digest at each
        // step.
        if (chunk.size % CLCCP_DIGEST_ENTRY != 0)
            return false;
        for (uint32_t at = 0; at < chunk.size; at += CLCCP_DIGEST_ENTRY) {
            const uint32_t ref = clccp_read32(chunk.payload + at);
            if (ref == 0 || ref > chunks.size() || chunks[ref - 1].tag != TAG_LLVM || covered[ref - 1])
                return false;
            uint8_t digest[CLCCP_DIGEST_SIZE];
            // Fails when there is no key, so a container with a module chunk opens only where a
            // key is available. One without module or digest chunks needs none.
            if (!clcc_binary_module_digest(chunks[ref - 1].payload, chunks[ref - 1].size, digest))
                return false;
            /* Compared without an early exit, so that neither timing nor a
             * fuzzer's comparison hooks tell how much of it matched. */
            uint8_t differ = 0;
            for (uint32_t i = 0; i < CLCCP_DIGEST_SIZE; ++i)
                differ |= (uint8_t)(digest[i] ^ chunk.payload[at + 4 + i]);
            if (differ != 0)
                return false;
            covered[ref - 1] = true;
        }
    }
    // Runs after all digest chunks were read because they may stand before or after the modules
    // they name. Soundness is tested from byte 8, past the kind and link words, where the bitcode
    // starts.
    for (size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].tag == TAG_LLVM &&
            (!covered[i] || chunks[i].size < 8 || !clcc_bitcode_is_sound(chunks[i].payload + 8, chunks[i].size - 8)))
            return false;
    return true;
}

} // namespace

// Used by both the writer and the check at open, so the two agree on the key and the byte order.
// Returns false without touching `out` when there is no key.
bool clcc_binary_module_digest(const uint8_t *payload, uint32_t size, uint8_t out[CLCC_BINARY_DIGEST_SIZE])
{
    const uint8_t *key = clcc_binary_key();
    if (!key)
        return false;
    uint32_t words[5];
    sha1_hmac(key, CLCC_BINARY_KEY_SIZE, payload, size, words);
    for (uint32_t i = 0; i < 5; ++i)
        clccp_write32(out + 4 * i, words[i]);
    return true;
}

// Reads a payload word by position with no bounds check; the caller must know that the payload
// holds at least 4 * index + 4 bytes.
uint32_t clcc_binary_chunk::word(uint32_t index) const
{
    return clccp_read32(payload + 4 * index);
}

/* ---- writing ---- */

std::unique_ptr<clcc_binary> clcc_binary_create(const char *source, uint64_t length)
{
    // The source is copied, so the caller's buffer may go afterwards. With a null or empty source
    // kept_source stays empty and clcc_binary_write leaves the source chunk out.
    std::unique_ptr<clcc_binary> container(new clcc_binary);
    if (source && length)
        container->kept_source.assign(source, (size_t)length);
    // Holds slot 0 for the header chunk, whose content is known only at the end. The first real
    // chunk therefore has reference 2, and references handed out before the header exists stay
    // right.
    container->chunks.push_back(clcc_binary_chunk{ 0, 0, nullptr });
    return container;
}

// Only assigns an offset; the bytes are laid out by clcc_binary_write. Equal texts share one
// offset. If "main" gets offset 10, the table grows by 4 + 1 for the terminator and the next new
// string gets 15.
uint32_t clcc_binary_intern_string(clcc_binary *container, llvm::StringRef text)
{
    auto found = container->interned.find(text);
    if (found != container->interned.end())
        return found->second;
    const uint32_t offset = container->table_size;
    container->interned[text] = offset;
    container->table_size += (uint32_t)text.size() + 1;
    return offset;
}

uint32_t clcc_binary_add_llvm_module(clcc_binary *container, uint32_t module_kind, const llvm::Module *module,
                                     uint32_t next)
{
    // Modules are recognised by address. One that was written before keeps the kind and link of
    // its first call, and the arguments of this call are not used.
    auto found = container->written_modules.find(module);
    if (found != container->written_modules.end())
        return found->second;
    llvm::SmallVector<char, 0> bitcode;
    llvm::raw_svector_ostream stream(bitcode);
    /* Its records travel as text (the load reads them back); a pool that
     * cannot copy them is out of memory. */
    if (!kestrinWriteBitcodeWithVendorText(*module, stream))
        throw std::bad_alloc();
    uint8_t *payload = clccp_new_chunk(container, TAG_LLVM, 8 + (uint64_t)bitcode.size(), UINT32_MAX);
    clccp_write32(payload, module_kind);
    clccp_write32(payload + 4, next);
    if (!bitcode.empty())
        memcpy(payload + 8, bitcode.data(), bitcode.size());
    // The chunk was just appended, so the vector's size is its index plus one, which is its
    // reference.
    const uint32_t ref = (uint32_t)container->chunks.size();
    container->written_modules[module] = ref;
    return ref;
}

// Shaders are recognised by the address of their bytes, so the buffer must stay in place and
// unchanged while kernels are being added; the same address again returns the first chunk.
uint32_t clcc_binary_add_shader_binary(clcc_binary *container, const uint8_t *bytes, uint64_t length, uint32_t next)
{
    auto found = container->written_shaders.find(bytes);
    if (found != container->written_shaders.end())
        return found->second;
    uint8_t *payload = clccp_new_chunk(container, TAG_QCFX, 8 + length, UINT32_MAX);
    clccp_write32(payload, next);
    // A second word, always zero here, puts the shader's bytes at offset 8, the same place as the
    // bitcode in a module chunk.
    clccp_write32(payload + 4, 0);
    if (length)
        memcpy(payload + 8, bytes, (size_t)length);
    const uint32_t ref = (uint32_t)container->chunks.size();
    container->written_shaders[bytes] = ref;
    return ref;
}

// A container takes one library; a second call returns null and writes nothing. A null module is
// stored as reference 0. The result belongs to the container.
clcc_binary_library *clcc_binary_add_library(clcc_binary *container, uint32_t target_kind, uint32_t address_bits,
                                             llvm::StringRef options, const llvm::Module *module)
{
    if (container->library)
        return nullptr;
    // The module goes in before the library entry, which needs its reference. Its link is 0, as in
    // clcc_binary_add_kernel, so kernels that use the same module can share this chunk.
    const uint32_t module_ref = module ? clcc_binary_add_llvm_module(container, CLCC_MODULE_LIBRARY, module, 0) : 0;
    const uint32_t options_offset = clcc_binary_intern_string(container, options);
    uint8_t *payload = clccp_new_chunk(container, TAG_LIBR, LIBR_WORDS * 4, UINT32_MAX);
    clccp_write32(payload, target_kind);
    clccp_write32(payload + 4, address_bits);
    clccp_write32(payload + 8, options_offset);
    clccp_write32(payload + 12, module_ref);
    // The last field is a chunk index counted from 0, not a reference, hence the minus one.
    container->library.reset(new clcc_binary_library{ target_kind, address_bits, options.str(), container,
                                                      (uint32_t)container->chunks.size() - 1 });
    return container->library.get();
}

// Finds or creates the program object. Creating one writes no chunk: a program appears in the file
// only through its kernel entries.
clcc_binary_program *clcc_binary_get_program(clcc_binary *container, uint32_t target_kind, uint32_t address_bits,
                                             llvm::StringRef name)
{
    std::unique_ptr<clcc_binary_program> &slot =
        container->programs[clccp_program_key(target_kind, address_bits, name)];
    if (!slot)
        slot.reset(new clcc_binary_program{ container, target_kind, address_bits, name.str(), {} });
    return slot.get();
}

clcc_binary_kernel *clcc_binary_add_kernel(clcc_binary_program *program, llvm::StringRef kernel_name,
                                           llvm::StringRef suffix, const llvm::Module *library_module,
                                           const llvm::Module *program_module, const llvm::Module *third_module,
                                           const uint8_t *shader, uint64_t shader_length,
                                           llvm::StringRef attributes)
{
    const std::string key = clccp_program_key(program->target_kind, program->address_bits, program->name) +
                            kernel_name.str() + suffix.str();
    // Name and suffix together identify a kernel, so variants of one kernel need different
    // suffixes. A duplicate returns null before any chunk is written.
    if (program->kernels.count(key))
        return nullptr;
    clcc_binary *container = program->container;
    // The chain is built from its tail, each new chunk linking to the one before it. In a fresh
    // container the library gets reference 2, the program module 3, the third module 4 and the
    // shader 5, and the entry stores 5. Readers thus meet the shader first, which
    // clcc_binary_copy_shader depends on. A null part is skipped and the chain closes over it.
    uint32_t ref = 0;
    if (library_module)
        ref = clcc_binary_add_llvm_module(container, CLCC_MODULE_LIBRARY, library_module, ref);
    if (program_module)
        ref = clcc_binary_add_llvm_module(container, CLCC_MODULE_PROGRAM, program_module, ref);
    if (third_module)
        ref = clcc_binary_add_llvm_module(container, CLCC_MODULE_THIRD, third_module, ref);
    if (shader)
        ref = clcc_binary_add_shader_binary(container, shader, shader_length, ref);
    // The order must match the KRNL_ positions. A braced list is evaluated from left to right, so
    // the strings get their offsets in the same order on every run.
    const uint32_t words[KRNL_WORDS] = {
        program->target_kind,
        program->address_bits,
        clcc_binary_intern_string(container, program->name),
        clcc_binary_intern_string(container, suffix),
        clcc_binary_intern_string(container, kernel_name),
        ref,
        clcc_binary_intern_string(container, attributes),
    };
    uint8_t *payload = clccp_new_chunk(container, TAG_KRNL, sizeof(words), UINT32_MAX);
    for (uint32_t i = 0; i < KRNL_WORDS; ++i)
        clccp_write32(payload + 4 * i, words[i]);
    std::unique_ptr<clcc_binary_kernel> &slot = program->kernels[key];
    slot.reset(new clcc_binary_kernel{ container, (uint32_t)container->chunks.size() - 1 });
    return slot.get();
}

// Call it once, after everything has been added: it appends the digest, source, string table and
// end chunks to the container itself before writing all of it out.
void clcc_binary_write(clcc_binary *container, llvm::raw_ostream &out)
{
    if (!container->written_modules.empty()) {
        uint8_t *payload = clccp_new_chunk(
            container, TAG_LDIG, (uint64_t)container->written_modules.size() * CLCCP_DIGEST_ENTRY, UINT32_MAX);
        /* In file order, so that equal programs give equal bytes. */
        std::vector<uint32_t> refs;
        for (const auto &entry : container->written_modules)
            refs.push_back(entry.second);
        std::sort(refs.begin(), refs.end());
        for (uint32_t ref : refs) {
            clccp_write32(payload, ref);
            // Without a key the digest field is filled with zeros, since the chunk's memory
            // arrives uninitialised and would otherwise put arbitrary bytes in the file.
            if (!clcc_binary_module_digest(container->chunks[ref - 1].payload, container->chunks[ref - 1].size,
                                           payload + 4))
                memset(payload + 4, 0, CLCCP_DIGEST_SIZE);
            payload += CLCCP_DIGEST_ENTRY;
        }
    }
    if (!container->kept_source.empty()) {
        uint8_t *payload = clccp_new_chunk(container, TAG_CLCS, container->kept_source.size(), UINT32_MAX);
        memcpy(payload, container->kept_source.data(), container->kept_source.size());
    }
    // Comes after all interning, when table_size is final. Each string lands at the offset it was
    // given, so the map's own order does not affect the bytes.
    uint8_t *table = clccp_new_chunk(container, TAG_STRT, container->table_size, UINT32_MAX);
    for (const auto &entry : container->interned) {
        memcpy(table + entry.second, entry.first().data(), entry.first().size());
        table[entry.second + entry.first().size()] = 0;
    }
    clccp_new_chunk(container, TAG_TERM, 0, UINT32_MAX);
    // Taken after the end chunk. The header replaces the placeholder in slot 0 and does not change
    // the number.
    const uint32_t count = (uint32_t)container->chunks.size();
    uint8_t *head = clccp_new_chunk(container, TAG_CLCC, 12, 0);
    clccp_write32(head, count);
    clccp_write32(head + 4, CLCC_BINARY_VERSION);
    // Reference of the string table, the last chunk but one. With 7 chunks the end chunk has
    // reference 7 and the table 6.
    clccp_write32(head + 8, count - 1);
    for (const clcc_binary_chunk &chunk : container->chunks)
        out.write(reinterpret_cast<const char *>(chunk.payload - CLCCP_HEADER), CLCCP_HEADER + chunk.size);
    out.flush();
}

/* ---- reading ---- */

bool clcc_binary_has_magic(const uint8_t *bytes, uint64_t size)
{
    // Looks at the first four bytes only; a match does not mean that clcc_binary_open will accept
    // the data.
    return bytes && size >= 4 && clccp_read32(bytes) == TAG_CLCC;
}

// Returns null on any damage. The chunks point into `bytes` and modules are parsed into `llvm`, so
// both must outlive the container. The smallest accepted size, 28, is the header chunk's 8 + 12
// bytes and an end chunk's 8.
std::unique_ptr<clcc_binary> clcc_binary_open(const uint8_t *bytes, uint64_t size, llvm::LLVMContext &llvm)
{
    if (!bytes || size < 28 || clccp_read32(bytes) != TAG_CLCC || clccp_read32(bytes + 4) < 12)
        return nullptr;
    const uint32_t count = clccp_read32(bytes + 8), version = clccp_read32(bytes + 12),
                   string_table = clccp_read32(bytes + 16);
    /* Every chunk takes at least its header: a larger count cannot fit. */
    if (version < CLCC_BINARY_VERSION || count == 0 || string_table == 0 || string_table > count ||
        count > size / CLCCP_HEADER)
        return nullptr;
    std::unique_ptr<clcc_binary> container(new clcc_binary);
    container->llvm = &llvm;
    // The count is at most size / 8 by now, so a damaged header cannot ask for more entries than
    // the input could hold.
    container->chunks.reserve(count);
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // `at` never passes `size`, so these subtractions cannot wrap. The header has to fit
        // before its size word is read, and the payload is then compared with what remains.
        if (size - at < CLCCP_HEADER)
            return nullptr;
        const uint32_t chunk_size = clccp_read32(bytes + at + 4);
        if (chunk_size > size - at - CLCCP_HEADER)
            return nullptr;
        container->chunks.push_back(clcc_binary_chunk{ clccp_read32(bytes + at), chunk_size,
                                                       bytes + at + CLCCP_HEADER });
        at += CLCCP_HEADER + chunk_size;
    }
    // The chunks must fill the input exactly, so trailing bytes are refused, as is a file whose
    // last chunk is not the end chunk.
    if (at != size || container->chunks.back().tag != TAG_TERM ||
        container->chunks[string_table - 1].tag != TAG_STRT)
        return nullptr;
    // Points into the vector, so it is set only after the last push_back; growing the vector later
    // would leave it dangling. The entry checks on the next line read it.
    container->strings = &container->chunks[string_table - 1];
    if (!clccp_entries_valid(container.get()) || !clccp_digests_valid(container.get()))
        return nullptr;
    // The source is copied into the container. If there are several source chunks, the last one
    // stays.
    for (const clcc_binary_chunk &chunk : container->chunks)
        if (chunk.tag == TAG_CLCS)
            container->kept_source.assign(reinterpret_cast<const char *>(chunk.payload), chunk.size);
    return container;
}

// The name "*" asks for the first program in file order with this target and address size. Any
// other name gives an object even if no kernel entry carries it; its kernel list is then empty.
clcc_binary_program *clcc_binary_find_program(clcc_binary *container, uint32_t target_kind, uint32_t address_bits,
                                              llvm::StringRef name)
{
    const std::string key = clccp_program_key(target_kind, address_bits, name);
    auto found = container->programs.find(key);
    if (found != container->programs.end())
        return found->second.get();
    if (name != "*")
        return clcc_binary_get_program(container, target_kind, address_bits, name);
    for (const clcc_binary_chunk &chunk : container->chunks) {
        if (chunk.tag != TAG_KRNL || chunk.word(KRNL_TARGET) != target_kind || chunk.word(KRNL_BITS) != address_bits)
            continue;
        const char *program_name = clccp_string(container, chunk.word(KRNL_PROGRAM));
        if (llvm::StringRef(program_name) == "*")
            return nullptr;
        // Kept under the "*" key while the object holds the real name, so that entry matching
        // works and the next "*" lookup returns the same object.
        std::unique_ptr<clcc_binary_program> &slot = container->programs[key];
        slot.reset(new clcc_binary_program{ container, target_kind, address_bits, program_name, {} });
        return slot.get();
    }
    return nullptr;
}

// A set, so the variants of one kernel give a single name and the result is sorted rather than in
// file order.
std::set<std::string> clcc_binary_kernel_names(const clcc_binary_program *program)
{
    std::set<std::string> names;
    for (const clcc_binary_chunk &chunk : program->container->chunks)
        if (clccp_entry_of(program, chunk))
            names.insert(clccp_string(program->container, chunk.word(KRNL_NAME)));
    return names;
}

// The result bounds the `index` of clcc_binary_find_kernel: with 3 variants the valid indexes are
// 0 to 2.
uint32_t clcc_binary_count_variants(const clcc_binary_program *program, llvm::StringRef kernel_name)
{
    uint32_t n = 0;
    for (const clcc_binary_chunk &chunk : program->container->chunks)
        n += clccp_entry_of(program, chunk) && kernel_name == clccp_string(program->container, chunk.word(KRNL_NAME));
    return n;
}

// Takes the attributes of the first matching entry in file order, whichever variant that is; an
// unknown kernel gives an empty string.
std::string clcc_binary_kernel_attributes(const clcc_binary_program *program, llvm::StringRef kernel_name)
{
    for (const clcc_binary_chunk &chunk : program->container->chunks)
        if (clccp_entry_of(program, chunk) && kernel_name == clccp_string(program->container, chunk.word(KRNL_NAME)))
            return clccp_string(program->container, chunk.word(KRNL_ATTRIBUTES));
    return "";
}

clcc_binary_kernel *clcc_binary_find_kernel(clcc_binary_program *program, llvm::StringRef kernel_name,
                                            uint32_t index)
{
    clcc_binary *container = program->container;
    for (uint32_t i = 0; i < container->chunks.size(); ++i) {
        const clcc_binary_chunk &chunk = container->chunks[i];
        if (!clccp_entry_of(program, chunk) || kernel_name != clccp_string(container, chunk.word(KRNL_NAME)))
            continue;
        // Counts down over the matching entries: index 2 passes over two of them and takes the
        // third. An index past the last variant falls through to the null return.
        if (index-- != 0)
            continue;
        // Must be put together in the same order as in clcc_binary_add_kernel, because both fill
        // program->kernels.
        const std::string key = clccp_program_key(chunk.word(KRNL_TARGET), chunk.word(KRNL_BITS),
                                                  clccp_string(container, chunk.word(KRNL_PROGRAM))) +
                                clccp_string(container, chunk.word(KRNL_NAME)) +
                                clccp_string(container, chunk.word(KRNL_SUFFIX));
        std::unique_ptr<clcc_binary_kernel> &slot = program->kernels[key];
        if (!slot)
            slot.reset(new clcc_binary_kernel{ container, i });
        return slot.get();
    }
    return nullptr;
}

clcc_binary_library *clcc_binary_find_library(clcc_binary *container, uint32_t target_kind, uint32_t address_bits)
{
    if (container->library)
        return container->library.get();
    for (uint32_t i = 0; i < container->chunks.size(); ++i) {
        const clcc_binary_chunk &chunk = container->chunks[i];
        if (chunk.tag != TAG_LIBR || chunk.word(LIBR_TARGET) != target_kind || chunk.word(LIBR_BITS) != address_bits)
            continue;
        // The stored index lets clcc_binary_library_module read the module reference later; the
        // bitcode is not parsed here.
        container->library.reset(new clcc_binary_library{ target_kind, address_bits,
                                                          clccp_string(container, chunk.word(LIBR_OPTIONS)),
                                                          container, i });
        return container->library.get();
    }
    return nullptr;
}

// LLVM hands over ownership of the current handler here, so the object must keep it until the
// destructor gives it back. Objects on one context must end in reverse order of their creation.
clcc_quiet_diagnostics::clcc_quiet_diagnostics(llvm::LLVMContext &context)
    : llvm(context), previous(context.getDiagnosticHandler())
{
    struct quiet final : llvm::DiagnosticHandler {
        // Returning true tells LLVM the diagnostic is handled. Otherwise it would print it, and
        // for an error end the process.
        bool handleDiagnostics(const llvm::DiagnosticInfo &) override { return true; }
    };
    llvm.setDiagnosticHandler(std::make_unique<quiet>(), true);
}

clcc_quiet_diagnostics::~clcc_quiet_diagnostics()
{
    llvm.setDiagnosticHandler(std::move(previous));
}

// Parses a module chunk once and keeps it in the container, which owns the result. `index` counts
// from 0 and must name a module chunk. A failure is not remembered, so the next call parses again.
static llvm::Module *clccp_load_module(clcc_binary *container, uint32_t index)
{
    auto found = container->parsed.find(index);
    if (found != container->parsed.end())
        return found->second.get();
    const clcc_binary_chunk &chunk = container->chunks[index];
    llvm::MemoryBufferRef buffer(
        llvm::StringRef(reinterpret_cast<const char *>(chunk.payload + 8), chunk.size - 8), "<binary>");
    clcc_quiet_diagnostics quiet(*container->llvm);
    llvm::Expected<std::unique_ptr<llvm::Module>> module = llvm::parseBitcodeFile(buffer, *container->llvm);
    if (!module) {
        llvm::consumeError(module.takeError());
        return nullptr;
    }
    /* Records written as text come back as records; one that does not read
     * makes the module unusable. */
    std::string unread;
    if (!kestrinReadVendorText(**module, unread))
        return nullptr;
    // The raw pointer is taken first because the move on the next line empties `module`.
    llvm::Module *kept = module->get();
    container->parsed[index] = std::move(*module);
    return kept;
}

llvm::Module *clcc_binary_library_module(clcc_binary_library *library)
{
    clcc_binary *container = library->container;
    const uint32_t ref = container->chunks[library->chunk].word(LIBR_MODULE);
    return ref ? clccp_load_module(container, ref - 1) : nullptr;
}

// Returns a chunk index counted from 0, or -1 when the chain has no such part. The signed 64-bit
// result leaves room for every 32-bit index beside the -1. The first match from the head wins.
int64_t clcc_binary_chain_lookup(const clcc_binary_kernel *kernel, uint32_t module_kind)
{
    const std::vector<clcc_binary_chunk> &chunks = kernel->container->chunks;
    uint32_t ref = chunks[kernel->chunk].word(KRNL_CHAIN);
    /* The chains were checked at open: references in range, no cycles. */
    while (ref != 0) {
        const clcc_binary_chunk &chunk = chunks[ref - 1];
        if (chunk.tag == TAG_QCFX && module_kind == CLCC_MODULE_ANY_SHADER)
            return ref - 1;
        if (chunk.tag == TAG_LLVM && chunk.word(0) == module_kind)
            return ref - 1;
        ref = clccp_chain_next(chunk);
    }
    return -1;
}

llvm::Module *clcc_binary_kernel_module(clcc_binary_kernel *kernel, uint32_t module_kind)
{
    const int64_t index = clcc_binary_chain_lookup(kernel, module_kind);
    // The tag test matters for CLCC_MODULE_ANY_SHADER, whose lookup can return a shader chunk that
    // must not reach the bitcode reader.
    if (index < 0 || kernel->container->chunks[(size_t)index].tag != TAG_LLVM)
        return nullptr;
    return clccp_load_module(kernel->container, (uint32_t)index);
}

std::string clcc_binary_variant_suffix(const clcc_binary_kernel *kernel)
{
    return clccp_string(kernel->container, kernel->container->chunks[kernel->chunk].word(KRNL_SUFFIX));
}

// Passes ownership of a parsed module to the caller, or returns null if the container does not
// hold it. The emptied entry stays in the map, so loading the same chunk again gives null instead
// of a second parse.
std::unique_ptr<llvm::Module> clcc_binary_take_module(clcc_binary *container, llvm::Module *module)
{
    for (auto &entry : container->parsed)
        if (entry.second.get() == module)
            return std::move(entry.second);
    return nullptr;
}

// Must match the array new in clcc_binary_copy_shader; the copy carries this function so that its
// holder can free it without knowing how it was allocated.
static void clccp_free_shader(void *owner)
{
    delete[] static_cast<uint8_t *>(owner);
}

uint32_t clcc_binary_copy_shader(const clcc_binary_kernel *kernel, clcc_shader_copy *out)
{
    // Cleared before the checks, so after a failure there is no owner and no release function to
    // call.
    out->owner = nullptr;
    out->release = nullptr;
    const std::vector<clcc_binary_chunk> &chunks = kernel->container->chunks;
    const clcc_binary_chunk &entry = chunks[kernel->chunk];
    // Only the head of the chain is looked at, because the writer adds the shader last. A kernel
    // that has modules but no shader is reported as an invalid binary.
    const uint32_t head = entry.word(KRNL_CHAIN);
    if (entry.word(KRNL_TARGET) != CLCC_TARGET_KIND_GPU || head == 0 || chunks[head - 1].tag != TAG_QCFX)
        return CLCC_STATUS_INVALID_BINARY;
    const clcc_binary_chunk &shader = chunks[head - 1];
    const uint32_t length = shader.size - 8;
    // An empty shader still gets one byte, so the copy has storage of its own, while the reported
    // length stays 0. The copy does not depend on the container or on its input bytes.
    uint8_t *copy = new uint8_t[length ? length : 1];
    if (length)
        memcpy(copy, shader.payload + 8, length);
    *out = clcc_shader_copy{ length, copy, copy, clccp_free_shader };
    return 0;
}
