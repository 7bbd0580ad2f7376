/* Program binaries: the container's byte format, its checks at open (bytes
 * from the application), and saving and loading compiler objects: source
 * builds, compiled objects and libraries, compiled kernels, LLVM IR and the
 * built-in kernel list. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <llvm/ADT/SmallString.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/tests/clcc_compiler_fixture.h"
#include "opencl/compiler/zuno_clcc_binary.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "cutils/sha1/zuno_cutils_sha1.h"

namespace {

using bytes = std::vector<uint8_t>;

// Low byte first whatever the host's byte order: 12 becomes 0C 00 00 00.
void put32(bytes &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(value >> (8 * i)));
}

// The reverse of put32(). Each byte is widened before its shift, since a top byte of 0x80 or more
// shifted by 24 would not fit a signed int.
uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// One chunk before it is laid out. The tag must have exactly four characters, because assemble()
// copies it without padding; the length field is taken from the payload.
struct raw_chunk {
    std::string tag;
    bytes payload;
};

// Builds a payload of four bytes per value, so a list of seven gives 28 bytes.
bytes words(std::initializer_list<uint32_t> list)
{
    bytes out;
    for (uint32_t w : list)
        put32(out, w);
    return out;
}

/* A container laid out by hand: "CLCC" {count, version, string table} and
 * the chunks as given (no checks: the tests break it on purpose). */
bytes assemble(const std::vector<raw_chunk> &chunks, uint32_t version = 3, int32_t strt = -1)
{
    // The head is a chunk like the others: tag, length 12 and three words, 20 bytes in all. The
    // next chunk therefore starts at offset 20.
    bytes out = { 'C', 'L', 'C', 'C' };
    // The head counts too: STRT and TERM alone give a count of 3.
    const uint32_t count = (uint32_t)chunks.size() + 1;
    put32(out, 12);
    put32(out, count);
    put32(out, version);
    // Chunks are numbered from 1 with the head first. The default picks the last but one, so STRT
    // has to stand right before TERM: with a count of 3 it is chunk 2.
    put32(out, strt < 0 ? count - 1 : (uint32_t)strt);
    for (const raw_chunk &chunk : chunks) {
        out.insert(out.end(), chunk.tag.begin(), chunk.tag.end());
        put32(out, (uint32_t)chunk.payload.size());
        out.insert(out.end(), chunk.payload.begin(), chunk.payload.end());
    }
    return out;
}

// The stream writes straight into `text` without a buffer of its own, so nothing has to be flushed
// before the copy.
bytes write(clcc_binary *container)
{
    llvm::SmallString<0> text;
    llvm::raw_svector_ostream stream(text);
    clcc_binary_write(container, stream);
    return bytes(text.begin(), text.end());
}

/* The tags of a written container in file order. */
std::vector<std::string> tags(const bytes &data)
{
    std::vector<std::string> out;
    // Each step passes the 8 bytes of tag and length plus the payload. The condition makes sure
    // that a whole chunk header is left before its length is read.
    for (size_t at = 0; at + 8 <= data.size(); at += 8 + get32(&data[at + 4]))
        out.emplace_back(reinterpret_cast<const char *>(&data[at]), 4);
    return out;
}

// The table is 4 bytes long with a zero after each name, so an offset of 9 lies beyond it and
// offset 1 reads as an empty string.
const bytes strings_ab = { 'p', 0, 'k', 0 }; /* "p" at 0, "k" at 2 */

/* The "LDIG" chunk for the given chunks' references (1-based in `chunks`
 * as `assemble` lays them out, so the head counts as 1). */
raw_chunk digests(const std::vector<raw_chunk> &chunks, std::initializer_list<uint32_t> refs)
{
    raw_chunk out = { "LDIG", {} };
    for (uint32_t ref : refs) {
        // Reference 1 is the head, which is not in `chunks`, so reference 2 is element 0. Callers
        // must pass references from 2 up.
        const bytes &payload = chunks[ref - 2].payload;
        uint8_t digest[CLCC_BINARY_DIGEST_SIZE];
        // The digest covers the module chunk's whole payload, the words in front of the bitcode
        // included, so a changed link or kind breaks it as well.
        EXPECT_TRUE(clcc_binary_module_digest(payload.data(), (uint32_t)payload.size(), digest));
        // An entry is the chunk's number followed directly by its digest; several entries simply
        // follow one another.
        put32(out.payload, ref);
        out.payload.insert(out.payload.end(), digest, digest + sizeof digest);
    }
    return out;
}

/* The byte range [first, end) of the first chunk with this tag. */
std::pair<size_t, size_t> chunk_payload(const bytes &data, const char *tag)
{
    // Offsets are those of the payload, 8 bytes behind the chunk's start. A missing tag gives {0,
    // 0}, so a caller's check that first < end catches both a missing and an empty chunk.
    for (size_t at = 0; at + 8 <= data.size(); at += 8 + get32(&data[at + 4]))
        if (memcmp(&data[at], tag, 4) == 0)
            return { at + 8, at + 8 + get32(&data[at + 4]) };
    return { 0, 0 };
}

} // namespace

TEST(program_binary_container, empty_container_is_36_bytes_and_opens)
{
    std::unique_ptr<clcc_binary> container = clcc_binary_create(nullptr, 0);
    const bytes data = write(container.get());
    // Writing adds the string table and the end chunk even when nothing was stored. The size is 20
    // bytes for the head and 8 for each of the two empty chunks.
    EXPECT_EQ(data, assemble({ { "STRT", {} }, { "TERM", {} } }));
    ASSERT_EQ(data.size(), 36u);
    EXPECT_EQ(tags(data), (std::vector<std::string>{ "CLCC", "STRT", "TERM" }));
    llvm::LLVMContext llvm;
    EXPECT_NE(clcc_binary_open(data.data(), data.size(), llvm), nullptr);
}

TEST(program_binary_container, strings_are_interned_and_kept_source_precedes_the_table)
{
    std::unique_ptr<clcc_binary> container = clcc_binary_create("abc", 3);
    // "a" takes offsets 0 and 1 with its zero. The empty string gets a place of its own at 2
    // instead of sharing the zero at 1, and a repeated "a" returns the first offset.
    EXPECT_EQ(clcc_binary_intern_string(container.get(), "a"), 0u);
    EXPECT_EQ(clcc_binary_intern_string(container.get(), ""), 2u);
    EXPECT_EQ(clcc_binary_intern_string(container.get(), "a"), 0u);
    const bytes data = write(container.get());
    // Three table bytes result: the letter, its terminator and the empty string's terminator.
    EXPECT_EQ(data, assemble({ { "CLCS", { 'a', 'b', 'c' } }, { "STRT", { 'a', 0, 0 } }, { "TERM", {} } }));
    llvm::LLVMContext llvm;
    std::unique_ptr<clcc_binary> opened = clcc_binary_open(data.data(), data.size(), llvm);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->kept_source, "abc");
}

TEST(program_binary_container, entries_share_modules_and_refuse_repeats)
{
    llvm::LLVMContext llvm;
    llvm::Module module("m", llvm);
    std::unique_ptr<clcc_binary> container = clcc_binary_create(nullptr, 0);
    clcc_binary_program *program = clcc_binary_get_program(container.get(), 2, 64, "-cl-std=CL2.0");
    const uint8_t shader[4] = { 1, 2, 3, 4 };
    // Entries a and b are given the same module, which must come out as one LLVM chunk that both
    // refer to.
    ASSERT_NE(clcc_binary_add_kernel(program, "a", "", nullptr, &module, nullptr, shader, 4, "attr"), nullptr);
    ASSERT_NE(clcc_binary_add_kernel(program, "b", "", nullptr, &module, nullptr, nullptr, 0, ""), nullptr);
    // An entry is identified by its name and suffix together, so the same name with another suffix
    // is accepted below.
    EXPECT_EQ(clcc_binary_add_kernel(program, "a", "", nullptr, nullptr, nullptr, nullptr, 0, ""), nullptr)
        << "same kernel and suffix";
    ASSERT_NE(clcc_binary_add_kernel(program, "a", "_v2", nullptr, nullptr, nullptr, nullptr, 0, ""), nullptr);
    // One library is allowed for the same version, width and name; the second call returns null.
    EXPECT_EQ(clcc_binary_add_library(container.get(), 2, 64, "", nullptr) != nullptr, true);
    EXPECT_EQ(clcc_binary_add_library(container.get(), 2, 64, "", nullptr), nullptr) << "one library";
    const bytes data = write(container.get());
    EXPECT_EQ(tags(data), (std::vector<std::string>{ "CLCC", "LLVM", "QCFX", "KRNL", "KRNL", "KRNL", "LIBR", "LDIG",
                                                     "STRT", "TERM" }));

    std::unique_ptr<clcc_binary> opened = clcc_binary_open(data.data(), data.size(), llvm);
    ASSERT_NE(opened, nullptr);
    // A lookup for "*" accepts whatever name the stored program has, and the name found is the
    // option string it was created with.
    clcc_binary_program *found = clcc_binary_find_program(opened.get(), 2, 64, "*");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "-cl-std=CL2.0");
    // The three entries merge into two names, while the count of variants for "a" still sees both
    // of its suffixes.
    EXPECT_EQ(clcc_binary_kernel_names(found), (std::set<std::string>{ "a", "b" }));
    EXPECT_EQ(clcc_binary_count_variants(found, "a"), 2u);
    EXPECT_EQ(clcc_binary_kernel_attributes(found, "a"), "attr");
    clcc_binary_kernel *a = clcc_binary_find_kernel(found, "a", 0), *b = clcc_binary_find_kernel(found, "b", 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // These results count chunks from 0, the head being 0, so LLVM is 1 and QCFX is 2. The
    // references stored in the file count from 1, which leaves 0 free for "none". A lookup that
    // finds nothing gives -1.
    EXPECT_EQ(clcc_binary_chain_lookup(a, CLCC_MODULE_ANY_SHADER), 2);
    EXPECT_EQ(clcc_binary_chain_lookup(a, CLCC_MODULE_PROGRAM), 1) << "the shader's chain joins the module";
    EXPECT_EQ(clcc_binary_chain_lookup(b, CLCC_MODULE_PROGRAM), 1);
    EXPECT_EQ(clcc_binary_chain_lookup(b, CLCC_MODULE_ANY_SHADER), -1);
    clcc_shader_copy copy = {};
    // The copy names its own release function and owner, and must be released through them. It is
    // released before the same variable is passed to the next call.
    ASSERT_EQ(clcc_binary_copy_shader(a, &copy), 0u);
    EXPECT_EQ(bytes(copy.bytes, copy.bytes + copy.length), bytes(shader, shader + 4));
    copy.release(copy.owner);
    // Entry b carries a module but no shader, which is an error for the copy and not an empty
    // result.
    EXPECT_EQ(clcc_binary_copy_shader(b, &copy), CLCC_STATUS_INVALID_BINARY);
    // The wildcard stands for the program's name alone; the width still has to match.
    EXPECT_EQ(clcc_binary_find_program(opened.get(), 2, 32, "*"), nullptr) << "no entry of that width";
    EXPECT_NE(clcc_binary_kernel_module(b, CLCC_MODULE_PROGRAM), nullptr);
}

TEST(program_binary_container, a_wildcard_program_name_is_not_found)
{
    // The program name is offset 0, the text "*", and offset 2 is an empty string. The container
    // itself is well formed and opens, so it is the lookup that turns the entry down.
    const bytes data = assemble({ { "KRNL", words({ 2, 64, 0, 2, 2, 0, 2 }) }, { "STRT", { '*', 0, 0 } },
                                  { "TERM", {} } });
    llvm::LLVMContext llvm;
    std::unique_ptr<clcc_binary> opened = clcc_binary_open(data.data(), data.size(), llvm);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(clcc_binary_find_program(opened.get(), 2, 64, "*"), nullptr);
}

TEST(program_binary_container, open_refuses_every_malformed_layout)
{
    const raw_chunk strt = { "STRT", strings_ab }, term = { "TERM", {} };
    // Seven words make the 28 bytes that a KRNL chunk needs at least. `program` and `name` are
    // offsets into the string table; `chain` is a chunk number, with 0 for no chain.
    auto krnl = [](uint32_t program, uint32_t name, uint32_t chain) {
        return raw_chunk{ "KRNL", words({ 2, 64, program, 1, name, chain, 1 }) };
    };
    bytes shorter = assemble({ strt, term });
    // Removes the last byte of TERM's length field, so that the walk over the chunks cannot end
    // exactly at the end of the data.
    shorter.pop_back();
    bytes longer = assemble({ strt, term });
    longer.push_back(0);
    bytes huge_count = assemble({ strt, term });
    // Bytes 8 to 11 hold the chunk count, low byte first. Three bytes of 0xFF turn the count of 3
    // into 16777215, far more than 36 bytes can hold.
    huge_count[8] = 0xFF;
    huge_count[9] = 0xFF;
    huge_count[10] = 0xFF;
    bytes short_head = assemble({ strt, term });
    // Byte 4 is the low byte of the head's length, which drops from 12 to 8.
    short_head[4] = 8;
    struct row {
        const char *what;
        bytes data;
    };
    // Chunk numbers in the rows count the head as 1, so the first chunk listed is 2. A KRNL in
    // that place with chain 2 points at itself. In the cycle row the entry leads to QCFX 2, which
    // links to LLVM 3, which links back to 2; the walk has to notice this and stop.
    const row rows[] = {
        { "too short", bytes(20, 0) },
        { "string table 0", assemble({ strt, term }, 3, 0) },
        { "version 2", assemble({ strt, term }, 2) },
        { "walk ends one byte short", shorter },
        { "walk ends beyond the data", longer },
        { "more chunks than fit", huge_count },
        { "head payload below 12 bytes", short_head },
        { "last chunk not TERM", assemble({ strt, term, strt }, 3, 2) },
        { "string table names another chunk", assemble({ { "KRNL", {} }, strt, term }, 3, 1) },
        { "KRNL below 28 bytes", assemble({ { "KRNL", words({ 2, 64, 0, 1, 2, 0 }) }, strt, term }) },
        { "LIBR below 16 bytes", assemble({ { "LIBR", words({ 2, 64, 0 }) }, strt, term }) },
        { "QCFX below 8 bytes", assemble({ { "QCFX", words({ 0 }) }, strt, term }) },
        { "LLVM below 8 bytes", assemble({ { "LLVM", words({ 3 }) }, strt, term }) },
        { "string offset past the table", assemble({ krnl(9, 2, 0), strt, term }) },
        { "string not terminated in the table", assemble({ krnl(0, 2, 0), { "STRT", { 'p', 0, 'k' } }, term }) },
        { "chain past the chunks", assemble({ krnl(0, 2, 7), strt, term }) },
        { "chain to a KRNL", assemble({ krnl(0, 2, 2), strt, term }) },
        { "chain cycle", assemble({ { "QCFX", words({ 3, 0 }) }, { "LLVM", words({ 3, 2 }) }, krnl(0, 2, 2), strt,
                                    term }) },
        { "chain to itself", assemble({ { "QCFX", words({ 2, 0 }) }, krnl(0, 2, 2), strt, term }) },
        { "library module not LLVM", assemble({ { "QCFX", words({ 0, 0 }) }, { "LIBR", words({ 2, 64, 0, 2 }) },
                                                strt, term }) },
        { "second head chunk", assemble({ { "CLCC", words({ 1, 3, 1 }) }, strt, term }) },
    };
    llvm::LLVMContext llvm;
    for (const row &r : rows)
        EXPECT_EQ(clcc_binary_open(r.data.data(), r.data.size(), llvm), nullptr) << r.what;
    /* The module chunk holds a real (empty) module: bitcode that is not
     * sound never opens, digest or not. */
    bytes module = words({ 3, 2 });
    {
        llvm::Module empty("empty", llvm);
        llvm::SmallString<0> text;
        llvm::raw_svector_ostream stream(text);
        llvm::WriteBitcodeToFile(empty, stream);
        module.insert(module.end(), text.begin(), text.end());
    }
    // As file chunks these are QCFX 2, LLVM 3 and KRNL 4. The kernel's chain enters at the module
    // and goes on to the QCFX chunk, whose link of 0 ends it.
    std::vector<raw_chunk> chunks = { { "QCFX", words({ 0, 0 }) }, { "LLVM", module }, krnl(0, 2, 3) };
    const raw_chunk digest = digests(chunks, { 3 });
    // From here the elements are 0 QCFX, 1 LLVM, 2 KRNL, 3 LDIG, 4 STRT and 5 TERM; the changes
    // below use these indices.
    chunks.insert(chunks.end(), { digest, strt, term });
    const bytes good = assemble(chunks);
    // This one must open. Each container below differs from it in one respect, so a refusal can be
    // put down to that change.
    EXPECT_NE(clcc_binary_open(good.data(), good.size(), llvm), nullptr) << "the rows' well-formed neighbour";
    /* Module digests: missing, wrong, naming another chunk, twice, short;
     * and a digest that matches bitcode cut short. */
    std::vector<raw_chunk> undigested = chunks, wrong = chunks, elsewhere = chunks, twice = chunks,
                           short_entry = chunks, cut = chunks;
    // The digest is taken again over the shortened payload and therefore matches, which leaves the
    // check of the bitcode itself to refuse the container.
    cut[1].payload.resize(cut[1].payload.size() - 4);
    cut[3] = digests(cut, { 3 });
    // assemble() works out the count and table number afresh, and the references still hold
    // because the erased chunk stood behind the chunks they name.
    undigested.erase(undigested.begin() + 3);
    // A single changed bit in the digest's last byte must be enough.
    wrong[3].payload.back() ^= 1;
    // Changes the low byte of the entry's chunk number from 3 to 2, the QCFX chunk, and leaves the
    // digest as it was.
    elsewhere[3].payload[0] = 2;
    // Both entries are correct by themselves; it is the repetition for chunk 3 that is refused.
    twice[3].payload.insert(twice[3].payload.end(), digest.payload.begin(), digest.payload.end());
    // Leaves one byte less than a whole entry.
    short_entry[3].payload.pop_back();
    /* A plain SHA-1 of the module, as anyone could write it, is no seal. */
    std::vector<raw_chunk> plain = chunks;
    {
        sha1_state state;
        sha1_init(&state);
        sha1_update(&state, plain[1].payload.data(), (uint32_t)plain[1].payload.size());
        sha1_final(&state);
        // The entry has the usual form, chunk number and then hash words, but the hash is made
        // without the key that clcc_binary_module_digest() brings in.
        plain[3].payload = words({ 3, state.h0, state.h1, state.h2, state.h3, state.h4 });
    }
    for (const auto &r : { row{ "module without a digest", assemble(undigested) },
                           row{ "a plain SHA-1 for a digest", assemble(plain) },
                           row{ "digest that does not match", assemble(wrong) },
                           row{ "digest of a QCFX chunk", assemble(elsewhere) },
                           row{ "module digested twice", assemble(twice) },
                           row{ "digest entry cut short", assemble(short_entry) },
                           row{ "digested bitcode cut short", assemble(cut) } })
        EXPECT_EQ(clcc_binary_open(r.data.data(), r.data.size(), llvm), nullptr) << r.what;
}

/* ---- the binary key ---- */

namespace {

/* A fresh directory under the test's temporary space, removed after. */
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        // TMPDIR is used if it is an absolute path, because the key loader refuses relative
        // directories; otherwise the directory is made under /tmp.
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/zuno-key-XXXXXX";
        // mkdtemp() replaces the X characters in place and so needs a writable buffer. On failure
        // the path stays empty, which the test asserts against.
        path = mkdtemp(&pattern[0]) ? pattern : std::string();
    }
    ~scratch_dir()
    {
        // Without a directory there is nothing to remove.
        if (!path.empty())
            system(("rm -rf '" + path + "'").c_str());
    }
};

} // namespace

TEST(program_binary_key, is_made_once_private_and_kept)
{
    scratch_dir scratch;
    ASSERT_FALSE(scratch.path.empty());
    // The directory does not exist yet: the first load has to create it as well as the key file in
    // it.
    const std::string dir = scratch.path + "/zuno", file = dir + "/program-binary-key";
    uint8_t first[CLCC_BINARY_KEY_SIZE], again[CLCC_BINARY_KEY_SIZE];
    ASSERT_TRUE(clcc_binary_key_load(dir.c_str(), first));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type. The file is for its owner
    // alone, as is the directory checked below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, (off_t)CLCC_BINARY_KEY_SIZE);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(clcc_binary_key_load(dir.c_str(), again));
    EXPECT_EQ(memcmp(first, again, sizeof first), 0) << "the second load reads the same key";
    /* A key others could read or change is no secret: refused, left alone. */
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_FALSE(clcc_binary_key_load(dir.c_str(), again));
    // The refused load must not have repaired the mode behind the caller's back.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The mode is put back first, so that the wrong size is the one reason left for the next
    // refusal.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(truncate(file.c_str(), 8), 0);
    EXPECT_FALSE(clcc_binary_key_load(dir.c_str(), again)) << "a key file of the wrong size";
    /* A link in place of the key is not followed. */
    ASSERT_EQ(unlink(file.c_str()), 0);
    // A sound key is made in a second directory for the link to point at, so the refusal that
    // follows is due to the link and not to a missing or bad target.
    ASSERT_TRUE(clcc_binary_key_load((scratch.path + "/other").c_str(), again));
    ASSERT_EQ(symlink((scratch.path + "/other/program-binary-key").c_str(), file.c_str()), 0);
    EXPECT_FALSE(clcc_binary_key_load(dir.c_str(), again));
    /* A directory open to others is refused too. */
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_FALSE(clcc_binary_key_load(dir.c_str(), again));
    // A relative path would depend on the process's working directory.
    EXPECT_FALSE(clcc_binary_key_load("relative/dir", again));
    /* The process's own key seals what it saves. */
    EXPECT_NE(clcc_binary_key(), nullptr);
}

/* ---- compiler objects ---- */

using program_binary = clcc_compiler_fixture;

namespace {

// Returns a copy, so the bytes can still be compared or damaged after the compiler object has
// moved on. A null pointer gives an empty vector.
bytes binary_of(clcc_compiler *compiler)
{
    uint64_t size = 0;
    const uint8_t *data = nullptr;
    EXPECT_EQ(clcc_get_binary(compiler, &size, &data), 0u);
    return data ? bytes(data, data + size) : bytes();
}

// Compares the first `count` arguments; the caller has to know how many there are. A failed ASSERT
// leaves this helper, not the test that called it.
void expect_same_arguments(clcc_compiler *a, clcc_compiler *b, const char *kernel, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        clcc_kernel_arg_info x = {}, y = {};
        clcc_get_kernel_arg_info(a, kernel, i, &x);
        clcc_get_kernel_arg_info(b, kernel, i, &y);
        // Both records start zeroed, and `valid` is checked before the strings are compared, since
        // a record that was not filled in has none.
        ASSERT_EQ(x.valid, 1u);
        ASSERT_EQ(y.valid, 1u) << kernel << " " << i;
        EXPECT_STREQ(x.type_name, y.type_name);
        EXPECT_STREQ(x.name, y.name);
        EXPECT_EQ(x.address_space, y.address_space);
        EXPECT_EQ(x.access_qualifier, y.access_qualifier);
        EXPECT_EQ(x.type_qualifiers, y.type_qualifiers);
    }
}

const char *two_kernels = "kernel void first(global const float *in, global float *out) { out[0] = in[0]; }\n"
                          "kernel void second(int n, global int *p) { p[0] = n; }\n";

} // namespace

TEST_F(program_binary, fresh_compiler_saves_an_empty_container_that_does_not_load)
{
    const bytes data = binary_of(make());
    EXPECT_EQ(data.size(), 36u);
    // The container is well formed, as the container tests show, but it holds no program to
    // restore.
    EXPECT_EQ(clcc_load_binary(make(), data.data(), data.size(), nullptr), CLCC_STATUS_INVALID_BINARY);
}

TEST_F(program_binary, built_program_round_trips_with_names_arguments_and_options)
{
    clcc_compiler *built = make();
    ASSERT_EQ(clcc_build(built, two_kernels, "-cl-std=CL2.0 -cl-mad-enable"), 0u) << log(built);
    const bytes data = binary_of(built);
    // Two KRNL entries share one LLVM chunk, because both kernels come from the same module.
    EXPECT_EQ(tags(data), (std::vector<std::string>{ "CLCC", "LLVM", "KRNL", "KRNL", "LDIG", "STRT", "TERM" }));
    clcc_compiler *loaded = make();
    uint32_t kind = 0;
    ASSERT_EQ(clcc_load_binary(loaded, data.data(), data.size(), &kind), 0u) << log(loaded);
    // The kind values seen in these tests are 1 for a compiled object, 2 for a library and 3 for
    // an executable.
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(kernel_names(loaded), kernel_names(built));
    expect_same_arguments(built, loaded, "first", 2);
    expect_same_arguments(built, loaded, "second", 2);
    // No options are passed to the load, so they must have travelled inside the binary.
    EXPECT_EQ(loaded->driver->recorded_options(), built->driver->recorded_options());
    const bytes again = binary_of(loaded);
    EXPECT_EQ(tags(again), tags(data)) << "the loaded program saves as it was saved";
}

TEST_F(program_binary, compiled_kernels_are_saved_as_shaders_and_restored)
{
    clcc_compiler *built = make();
    ASSERT_EQ(clcc_build(built, two_kernels, ""), 0u) << log(built);
    clcc_binary_result *set = nullptr;
    ASSERT_EQ(clcc_get_kernel(built, "first", &set), 0u) << log(built);
    clcc_binary_record first = {};
    ASSERT_EQ(clcc_get_kernel_descriptor(set, &first), 0u);
    /* One kernel compiled: its shader and an IR entry for the other, both
     * carrying the module. */
    const bytes partial = binary_of(built);
    // One LLVM chunk serves both entries: the shader's chain goes on to it and the other kernel's
    // entry refers to it directly.
    EXPECT_EQ(tags(partial), (std::vector<std::string>{ "CLCC", "LLVM", "QCFX", "KRNL", "KRNL", "LDIG", "STRT", "TERM" }));
    clcc_compiler *loaded = make();
    ASSERT_EQ(clcc_load_binary(loaded, partial.data(), partial.size(), nullptr), 0u) << log(loaded);
    // Asserted first because operator[] below would insert an empty entry for a missing name.
    ASSERT_EQ(loaded->compiled_kernels.count("first"), 1u);
    clcc_binary_record restored = {};
    ASSERT_EQ(clcc_get_kernel_descriptor(loaded->compiled_kernels["first"].get(), &restored), 0u);
    // The record keeps the address as an integer, hence the two casts.
    const uint8_t *a = reinterpret_cast<const uint8_t *>((uintptr_t)first.data);
    const uint8_t *b = reinterpret_cast<const uint8_t *>((uintptr_t)restored.data);
    EXPECT_EQ(bytes(a, a + first.size), bytes(b, b + restored.size));
    EXPECT_EQ(kernel_names(loaded), kernel_names(built));
    // This kernel had no shader in the binary, so it can be compiled here only from the restored
    // module.
    ASSERT_EQ(clcc_get_kernel(loaded, "second", &set), 0u) << "the module came back: " << log(loaded);

    /* Every kernel compiled: shaders only. */
    ASSERT_EQ(clcc_get_kernel(built, "second", &set), 0u);
    const bytes full = binary_of(built);
    // With no kernel left to compile, the module is dropped, and with no LLVM chunk there is no
    // digest chunk either.
    EXPECT_EQ(tags(full), (std::vector<std::string>{ "CLCC", "QCFX", "KRNL", "QCFX", "KRNL", "STRT", "TERM" }));
    clcc_compiler *shaders_only = make();
    ASSERT_EQ(clcc_load_binary(shaders_only, full.data(), full.size(), nullptr), 0u) << log(shaders_only);
    EXPECT_EQ(kernel_names(shaders_only), (std::vector<std::string>{ "first", "second" }));
}

TEST_F(program_binary, a_refused_kernel_entry_fails_the_save)
{
    clcc_compiler *built = make();
    ASSERT_EQ(clcc_build(built, two_kernels, ""), 0u) << log(built);
    clcc_binary_result *set = nullptr;
    ASSERT_EQ(clcc_get_kernel(built, "first", &set), 0u);
    /* Two variants with one suffix cannot both be entries. */
    const uint8_t code[4] = { 1, 2, 3, 4 };
    // The buffer is handed to the result set with the record, and the test does not free it.
    uint8_t *copy = new uint8_t[4];
    memcpy(copy, code, 4);
    // The set now holds two variants of "first" without a suffix. The container refuses the
    // second, and the save must report that instead of leaving a variant out.
    set->add_loaded_binary("first", clcc_binary_record{ 4, (uint64_t)(uintptr_t)copy, 0, 0 });
    // Both outputs start with values that are neither zero nor null, so the checks below prove
    // that a failed save resets them. The odd pointer is compared but not read through.
    uint64_t size = 1;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(1);
    EXPECT_EQ(clcc_get_binary(built, &size, &data), 3u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
}

TEST_F(program_binary, compiled_objects_and_libraries_load_with_their_kind)
{
    clcc_compiler *object = make();
    ASSERT_EQ(clcc_compile(object, "int twice(int x) { return 2 * x; }", "", 0, nullptr, nullptr), 0u);
    const bytes data = binary_of(object);
    EXPECT_EQ(tags(data), (std::vector<std::string>{ "CLCC", "LLVM", "LIBR", "LDIG", "STRT", "TERM" }));
    // The head takes 20 bytes and the LLVM chunk's tag and length 8 more, so this reads the first
    // payload word, the module's kind.
    EXPECT_EQ(get32(&data[20 + 8]), (uint32_t)CLCC_MODULE_LIBRARY);
    clcc_compiler *loaded = make();
    uint32_t kind = 0;
    ASSERT_EQ(clcc_load_binary(loaded, data.data(), data.size(), &kind), 0u) << log(loaded);
    EXPECT_EQ(kind, 1u);

    clcc_compiler *library = make();
    // The input is the object that came back from its binary, which shows that a loaded module can
    // still be linked.
    clcc_compiler *inputs[] = { loaded };
    ASSERT_EQ(clcc_link(library, "-create-library", 1, inputs, &kind), 0u) << log(library);
    EXPECT_EQ(kind, 2u);
    const bytes library_data = binary_of(library);
    clcc_compiler *library_loaded = make();
    ASSERT_EQ(clcc_load_binary(library_loaded, library_data.data(), library_data.size(), &kind), 0u);
    EXPECT_EQ(kind, 2u);

    /* The loaded object links into an executable. */
    clcc_compiler *user = make();
    // `twice` is declared here but defined only in the library, so the link below works only if
    // the restored library brings its body along.
    ASSERT_EQ(clcc_compile(user, "int twice(int x);\nkernel void k(global int *p) { p[0] = twice(p[0]); }", "", 0,
                           nullptr, nullptr),
              0u);
    clcc_compiler *linked = make();
    clcc_compiler *both[] = { user, library_loaded };
    ASSERT_EQ(clcc_link(linked, "", 2, both, &kind), 0u) << log(linked);
    EXPECT_EQ(kind, 3u);
    // `twice` is an ordinary function and must not appear among the kernels.
    EXPECT_EQ(kernel_names(linked), (std::vector<std::string>{ "k" }));
}

TEST_F(program_binary, kept_source_is_compiled_again)
{
    /* A container with a source text and one compiled entry, no module. */
    const std::string source = "kernel void k(global int *p) { p[0] = 1; }";
    std::unique_ptr<clcc_binary> container = clcc_binary_create(source.data(), source.size());
    clcc_binary_program *program = clcc_binary_get_program(container.get(), 2, 64, "");
    // The bytes stand in for a shader and are not a real one; the load succeeds all the same.
    const uint8_t code[4] = { 9, 9, 9, 9 };
    ASSERT_NE(clcc_binary_add_kernel(program, "k", "", nullptr, nullptr, nullptr, code, 4, ""), nullptr);
    const bytes data = write(container.get());
    clcc_compiler *loaded = make();
    ASSERT_EQ(clcc_load_binary(loaded, data.data(), data.size(), nullptr), 0u) << log(loaded);
    EXPECT_EQ(loaded->kept_source, source);
    // The entry has no module chunk, so this module can only be the result of compiling the kept
    // text.
    ASSERT_NE(loaded->module, nullptr);
    EXPECT_EQ(kernel_names(loaded), (std::vector<std::string>{ "k" }));
}

namespace {

/* The IR of a built program, as bitcode or text, with build options. */
std::string program_ir(clcc_compiler *compiler, const char *source, const char *options, bool text)
{
    // The source is compiled with no options. The ones given are recorded below as metadata and
    // have no influence on this compile.
    EXPECT_EQ(clcc_compile(compiler, source, "", 0, nullptr, nullptr), 0u);
    llvm::Module &module = *compiler->module;
    llvm::LLVMContext &llvm = module.getContext();
    llvm::NamedMDNode *node = module.getOrInsertNamedMetadata("opencl.build_options");
    node->addOperand(llvm::MDNode::get(llvm, llvm::MDString::get(llvm, options)));
    std::string out;
    llvm::raw_string_ostream stream(out);
    if (text)
        module.print(stream, nullptr);
    else
        llvm::WriteBitcodeToFile(module, stream);
    // The string stream may hold text back, so it is flushed before `out` is returned.
    stream.flush();
    return out;
}

} // namespace

TEST_F(program_binary, llvm_ir_text_loads_as_an_executable_with_its_options)
{
    const std::string ir =
        program_ir(make(), "kernel void k(global int *p) { p[0] = 1; }", "-cl-std=CL2.0", true);
    /* Exactly the bytes given, in a buffer of that size: nothing may be
     * read past them (the sanitizer build watches). */
    std::unique_ptr<uint8_t[]> exact(new uint8_t[ir.size()]);
    memcpy(exact.get(), ir.data(), ir.size());
    clcc_compiler *loaded = make();
    uint32_t kind = 0;
    ASSERT_EQ(clcc_load_binary(loaded, exact.get(), ir.size(), &kind), 0u) << log(loaded);
    EXPECT_EQ(kind, 3u);
    // The compile in program_ir() was given no language version, so 200 has to come from the
    // option string in the module's metadata.
    EXPECT_EQ(loaded->driver->language_version, 200);
    EXPECT_EQ(kernel_names(loaded), (std::vector<std::string>{ "k" }));
}

TEST_F(program_binary, foreign_and_broken_binaries_are_invalid)
{
    llvm::LLVMContext llvm;
    llvm::Module other("other", llvm);
    // The module is valid bitcode with one flaw, a triple for another machine.
    other.setTargetTriple("x86_64-pc-linux-gnu");
    std::string foreign;
    llvm::raw_string_ostream stream(foreign);
    llvm::WriteBitcodeToFile(other, stream);
    stream.flush();
    const std::string good = program_ir(make(), "kernel void k(global int *p) { p[0] = 1; }", "", false);
    // The same program loads as IR text in the test above, but bitcode that arrives without a
    // container has no digest and is refused even when whole.
    const std::string rows[] = {
        foreign,                                  /* another target */
        good,                                     /* bitcode without a digest */
        good.substr(0, good.size() / 2),          /* bitcode cut short */
        "define void @f() {",                     /* IR text that does not parse */
        "target datalayout = \"e-p:0:0\"\n",        /* a layout LLVM's parser would die on */
        "; a comment\ntarget   datalayout=\"e-\\71\"\n", /* the same, spelt otherwise */
        "define void @f() {\n  ret void\n  ret void\n}\n", /* IR that parses but does not verify */
        std::string("\xde\xc0\x17\x0b", 4),       /* a wrapper header alone */
        "CLCC",                                   /* a container's magic alone */
        std::string(1, '\0'),
    };
    for (const std::string &row : rows) {
        // A std::string keeps a zero behind its last character, which would hide a read one byte
        // too far; a heap block of the exact size does not.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[row.size()]);
        memcpy(exact.get(), row.data(), row.size());
        clcc_compiler *compiler = make();
        uint32_t kind = 7;
        EXPECT_EQ(clcc_load_binary(compiler, exact.get(), row.size(), &kind), CLCC_STATUS_INVALID_BINARY)
            << row.size();
    }
}

/* Damage in a saved program's module chunk (a damaged cache file, say) is
 * caught by its digest before LLVM's bitcode reader sees a byte of it; so
 * is a module saved without one. Executables and libraries alike. */
TEST_F(program_binary, damaged_module_chunks_are_refused_before_llvm_reads_them)
{
    // The seed can be set from the environment, in decimal or with 0x in hexadecimal, and is
    // otherwise fixed so that runs repeat.
    const char *seed_text = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = seed_text ? (uint32_t)strtoul(seed_text, nullptr, 0) : 104u;
    // Adds the seed to each failure message, so that a failing round can be run again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    clcc_compiler *executable = make(), *object = make();
    ASSERT_EQ(clcc_build(executable, two_kernels, ""), 0u) << log(executable);
    ASSERT_EQ(clcc_compile(object, two_kernels, "", 0, nullptr, nullptr), 0u) << log(object);
    for (const bytes &good : { binary_of(executable), binary_of(object) }) {
        // The undamaged bytes must load first; otherwise the refusals below would prove nothing.
        ASSERT_EQ(clcc_load_binary(make(), good.data(), good.size(), nullptr), 0u);
        const std::pair<size_t, size_t> module = chunk_payload(good, "LLVM");
        ASSERT_LT(module.first, module.second);
        for (int round = 0; round < 200; ++round) {
            bytes damaged = good;
            // One to eight hits fall at random places in the module chunk's payload. The value
            // XORed in is 1 to 255, so a single hit does change its byte.
            const int count = 1 + (int)(random() % 8);
            for (int i = 0; i < count; ++i)
                damaged[module.first + random() % (module.second - module.first)] ^= (uint8_t)(1 + random() % 255);
            uint32_t kind = 7;
            EXPECT_EQ(clcc_load_binary(make(), damaged.data(), damaged.size(), &kind), CLCC_STATUS_INVALID_BINARY)
                << "round " << round;
        }
        /* The same bytes without their digests: the "LDIG" chunk dropped
         * and the head's counts mended. */
        const std::pair<size_t, size_t> digest = chunk_payload(good, "LDIG");
        ASSERT_LT(digest.first, digest.second);
        // The range found starts at the payload, so 8 is taken off to drop the chunk's tag and
        // length as well.
        bytes bare(good.begin(), good.begin() + (long)digest.first - 8);
        bare.insert(bare.end(), good.begin() + (long)digest.second, good.end());
        // Bytes 8 and 16 are the low bytes of the chunk count and of the string table's number.
        // Both fall by one because LDIG stood before STRT: for the executable 7 becomes 6 and 6
        // becomes 5. The module's own number stays, as it lies further in front.
        for (int at : { 8, 16 })
            bare[at] -= 1;
        EXPECT_EQ(clcc_load_binary(make(), bare.data(), bare.size(), nullptr), CLCC_STATUS_INVALID_BINARY);
    }
}

TEST_F(program_binary, builtin_kernels_restore_only_the_names_asked_for)
{
    std::unique_ptr<clcc_binary> container = clcc_binary_create(nullptr, 0);
    clcc_binary_program *program =
        clcc_binary_get_program(container.get(), 2, 64, "-cl-std=CL2.0 -fno-kernel-unroller -fno-kernel-vectorizer");
    // The initialisers name the first byte and the other three are zero, so each kernel gets four
    // distinct bytes.
    static const uint8_t code[3][4] = { { 1 }, { 2 }, { 3 } };
    const char *names[3] = { "fill_buffer_1", "fill_buffer_4", "fill_image2d_float4" };
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(clcc_binary_add_kernel(program, names[i], "", nullptr, nullptr, nullptr, code[i], 4, ""), nullptr);
    const bytes data = write(container.get());
    // The container's address and size are globals of the whole process. They are saved here and
    // put back at the end, because the next test reads the embedded one.
    const uint8_t *embedded = clccp_builtin_kernels;
    const uint64_t embedded_size = clccp_builtin_kernels_size;
    // `data` has to live as long as the globals point at it. The checks that follow are EXPECTs,
    // so a failure does not skip the restore.
    clccp_builtin_kernels = data.data();
    clccp_builtin_kernels_size = data.size();
    clcc_compiler *compiler = make();
    // Names are separated by semicolons. The container also holds fill_buffer_1, which must not be
    // restored because it was not asked for.
    EXPECT_EQ(clcc_load_builtin_kernels(compiler, "fill_buffer_4;fill_image2d_float4"), 0u) << log(compiler);
    EXPECT_EQ(kernel_names(compiler), (std::vector<std::string>{ "fill_buffer_4", "fill_image2d_float4" }));
    EXPECT_EQ(compiler->compiled_kernels.size(), 2u);
    EXPECT_EQ(clcc_load_builtin_kernels(make(), "fill_image3d_uint4"), CLCC_STATUS_INVALID_BINARY) << "none found";
    // The program was stored for 64 bits, so a 32-bit compiler finds no entry for a name that
    // exists.
    EXPECT_EQ(clcc_load_builtin_kernels(make(32), "fill_buffer_4"), CLCC_STATUS_INVALID_BINARY) << "32-bit";
    clccp_builtin_kernels = nullptr;
    clccp_builtin_kernels_size = 0;
    EXPECT_EQ(clcc_load_builtin_kernels(make(), "fill_buffer_4"), CLCC_STATUS_INVALID_BINARY) << "no container";
    clccp_builtin_kernels = embedded;
    clccp_builtin_kernels_size = embedded_size;
}

/* The embedded container: every fill kernel, compiled, one variant each,
 * no module (nothing to compile again), under the recorded options. */
TEST_F(program_binary, embedded_builtin_kernels_are_the_compiled_fill_kernels)
{
    ASSERT_NE(clccp_builtin_kernels, nullptr);
    const bytes data(clccp_builtin_kernels, clccp_builtin_kernels + clccp_builtin_kernels_size);
    std::vector<std::string> expected;
    // There are 26 pairs: six image kinds times three types make 18, and the buffer sizes 1, 2, 4
    // up to 128 make 8. One LLVM chunk or a second variant would change this list.
    for (int i = 0; i < 26; ++i) {
        expected.push_back("QCFX");
        expected.push_back("KRNL");
    }
    expected.insert(expected.begin(), "CLCC");
    expected.push_back("STRT");
    expected.push_back("TERM");
    EXPECT_EQ(tags(data), expected);
    clcc_compiler *compiler = make();
    std::string all;
    // The first name gets no separator, so the list begins "fill_image1d_int4;fill_image1d_uint4".
    // The buffer names can add theirs without a check because the list is no longer empty by then.
    for (const char *kind : { "1d", "1d_buffer", "1d_array", "2d", "2d_array", "3d" })
        for (const char *type : { "int", "uint", "float" })
            all += std::string(all.empty() ? "" : ";") + "fill_image" + kind + "_" + type + "4";
    for (int size = 1; size <= 128; size *= 2)
        all += ";fill_buffer_" + std::to_string(size);
    ASSERT_EQ(clcc_load_builtin_kernels(compiler, all.c_str()), 0u) << log(compiler);
    EXPECT_EQ(kernel_names(compiler).size(), 26u);
    EXPECT_EQ(compiler->compiled_kernels.size(), 26u);
    // The compiler was given no options itself; these were stored as the name of the container's
    // program.
    EXPECT_EQ(compiler->driver->recorded_options(), "-cl-std=CL2.0 -fno-kernel-unroller -fno-kernel-vectorizer");
}

namespace {

/* A compiled shader whose uniform symbols hold a program-scope initialiser
 * of `words` 32-bit words (its first word is that count). */
bytes shader_with_initialiser(uint32_t words)
{
    // For three words this gives four values, 3, 0, 0, 0: the count, then the data it announces.
    std::vector<uint32_t> values(1 + words, 0);
    values[0] = words;
    // The chunk structures hold pointers to these locals, so everything must stay in scope until
    // the stream has been written.
    cmpbe_chunk_SINI initialiser = { (uint32_t)values.size(), values.data() };
    static char name[] = "__bifl_psv_const_init";
    cmpbe_chunk_TPGE element = {};
    element.scalar_type = 2;
    element.vector_size = 1;
    element.scalar_size = 2;
    element.stride = 4;
    cmpbe_chunk_SYMB symbol = {};
    // The length leaves out the terminating zero. The name is a char array because the field wants
    // a pointer to bytes that are not const.
    symbol.name = { (uint32_t)strlen(name), reinterpret_cast<uint8_t *>(name) };
    symbol.type.tpge = &element;
    symbol.sini = &initialiser;
    uint8_t code[16] = {};
    cmpbe_chunk_EBIN binary = {};
    binary.objc = { sizeof(code), code };
    cmpbe_chunk_CCOM compute = {};
    compute.cmmn.vela.lang = 3;
    compute.cmmn.suni = { 1, &symbol };
    // The count and the pointer are set by hand and must agree: one binary, one element.
    compute.cmmn.nof_ebin = 1;
    compute.cmmn.ebin = &binary;
    static char kernel[] = "a";
    compute.kern.name = { 1, reinterpret_cast<uint8_t *>(kernel) };
    cmpbe_chunk_QCF2 root = {};
    root.version = 28;
    root.ccom = &compute;
    cmpbe_chunk_stream stream;
    // The stream takes its memory through this pair of functions, so what malloc() gave is what
    // free() gets back. The context argument is not needed.
    EXPECT_EQ(cmpbe_chunk_stream_init(&stream, [](void *, size_t n) { return malloc(n); },
                                      [](void *, void *p) { free(p); }, nullptr),
              0);
    EXPECT_EQ(cmpbe_chunk_write_QCF2(&stream, &root), 0);
    // The bytes are copied out first because destroying the stream gives up its buffer.
    bytes out(stream.data, stream.data + stream.available);
    cmpbe_chunk_stream_destroy(&stream);
    return out;
}

} // namespace

TEST_F(program_binary, the_first_kernels_shader_gives_the_global_initialiser_size)
{
    struct size_case {
        bytes first;  /* the shader of kernel "a", the first name in order */
        uint64_t expected;
    };
    // Seven words would give 28 bytes, a size no row expects, so taking it from kernel b would
    // show at once.
    const bytes other = shader_with_initialiser(7);
    // The size is the word count times four, so 3 gives 12. A shader that cannot be read counts as
    // 0 and does not make the load fail.
    const size_case cases[] = {
        { shader_with_initialiser(3), 12 },
        { shader_with_initialiser(0), 0 },
        { bytes{ 1, 2, 3, 4 }, 0 }, /* not a compiled shader: ignored */
    };
    for (const size_case &c : cases) {
        std::unique_ptr<clcc_binary> container = clcc_binary_create(nullptr, 0);
        clcc_binary_program *program = clcc_binary_get_program(container.get(), 2, 64, "");
        // "b" is added before "a" on purpose of the check: the size must follow the order of the
        // names, not the order in which entries were added.
        ASSERT_NE(clcc_binary_add_kernel(program, "b", "", nullptr, nullptr, nullptr, other.data(), other.size(), ""),
                  nullptr);
        ASSERT_NE(
            clcc_binary_add_kernel(program, "a", "", nullptr, nullptr, nullptr, c.first.data(), c.first.size(), ""),
            nullptr);
        const bytes data = write(container.get());
        clcc_compiler *compiler = make();
        ASSERT_EQ(clcc_load_binary(compiler, data.data(), data.size(), nullptr), 0u) << log(compiler);
        // Starts at a value no row expects, so that an expected 0 must really have been written.
        uint64_t size = 99;
        EXPECT_EQ(clcc_get_global_init_size(compiler, &size), 0u);
        EXPECT_EQ(size, c.expected) << c.first.size();
    }
}
