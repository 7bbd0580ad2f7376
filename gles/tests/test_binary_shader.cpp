/* The compiled-kernel loader on containers written with the container
 * writer: code relocations against the uploaded code's GPU address, the
 * code record job set-up reads, register immediates, constant samplers and
 * the refusal of damaged relocations and register ranges. */
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/MC/MCFixupKindInfo.h>
#include <llvm/MC/MCObjectWriter.h>
#include <llvm/MC/TargetRegistry.h>

#include "compiler/backend/zuno_backend.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "gles/src/zuno_gles_binary_priv.h"
#include "platform/sim/zuno_sim.h"
#include "gles/zuno_gles_binary.h"
#include "gles_test_util.h"

namespace {

/* What a test container holds beyond one compute kernel. */
struct container_spec {
    // Thirty-two bytes leave room for each field model at byte 8: the longest ones end at bit 128,
    // so 16 bytes from there end at byte 24. Tests that look for stray writes fill the code with
    // other values first.
    std::vector<uint8_t> code = std::vector<uint8_t>(32, 0);
    // Entries are a byte offset into `code`, a kind and a section number. Section 1 stands for
    // something other than the code, and such an entry loads without patching anything.
    std::vector<cmpbe_chunk_RELO> relocations;
    std::vector<cmpbe_chunk_RLOC> executable_ranges;
    uint32_t nof_rmu = 0;
    int32_t preload = -1; /* -1: no compute preload block */
    uint32_t flags = 0;
    uint32_t buffer_size = 64;
    /* One uniform at `uniform_address` with these register ranges. */
    std::vector<cmpbe_chunk_RLOC> uniform_ranges;
    // The lower half is a byte offset and the upper half a buffer number: 0x0010 is byte 16 of
    // buffer 0, and 0x00010000 names buffer 1, which these containers don't have. 0xFFFFFFFF marks
    // a symbol the code doesn't use.
    uint32_t uniform_address = 0;
    std::vector<cmpbe_chunk_FIXP> uniform_fixups; /* the code's places of its value */
    /* Sampler symbols: address and initial value (none: no initialiser). */
    struct sampler {
        uint32_t address;
        bool has_value;
        uint32_t value;
    };
    std::vector<sampler> samplers;
    /* Further uniforms and the image symbols, as written. */
    std::vector<cmpbe_chunk_SYMB> more_uniforms;
    // While this is set, "value" is written ahead of `more_uniforms`, so it is node 0 of the
    // uniform table and its one leaf takes slot 0. Tests that count bindings from zero clear it.
    bool value_uniform = true; /* the uniform "value" above */
    /* Kernel parameters: declared name, symbol name. */
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<cmpbe_chunk_SYMB> images;
};

// Takes the spec by value because the records hold non-const pointers into its vectors and
// strings; the copy stays alive until the writer has run. Gives an empty vector when the stream
// can't be set up or the write fails, which `load` reports as a failed check.
std::vector<uint8_t> container_bytes(container_spec spec)
{
    static cmpbe_chunk_TPGE scalar = { 2, 1, 2, 0, 4, 8, 0 };
    static cmpbe_chunk_TPSA sampler_type = { 14 };
    static char uniform_name[] = "value";
    static char sampler_name[] = "smp";
    cmpbe_chunk_SYMD detail = { 16, 4, 100, 0, nullptr };
    cmpbe_chunk_SYMB uniform = {};
    uniform.name = { (uint32_t)strlen(uniform_name), reinterpret_cast<uint8_t *>(uniform_name) };
    uniform.flags = 4;
    uniform.address = spec.uniform_address;
    uniform.type.tpge = &scalar;
    uniform.nof_rloc = (uint32_t)spec.uniform_ranges.size();
    uniform.rloc = spec.uniform_ranges.data();
    uniform.nof_fixp = (uint32_t)spec.uniform_fixups.size();
    uniform.fixp = spec.uniform_fixups.data();
    uniform.symd = &detail;
    // Both vectors get their full size before the loop, since a sampler keeps the address of its
    // `inits` element. Growing `inits` inside the loop could move the elements and leave earlier
    // samplers pointing at freed memory.
    std::vector<cmpbe_chunk_SYMB> samplers(spec.samplers.size());
    std::vector<cmpbe_chunk_SINI> inits(spec.samplers.size());
    for (size_t i = 0; i < samplers.size(); ++i) {
        samplers[i].name = { (uint32_t)strlen(sampler_name), reinterpret_cast<uint8_t *>(sampler_name) };
        samplers[i].address = spec.samplers[i].address;
        samplers[i].type.tpsa = &sampler_type;
        // A sampler without a value keeps the null `sini` from its zero initialisation, which is
        // how the container says that there is no initialiser. A value of 0 with `has_value` set
        // would still write one.
        if (spec.samplers[i].has_value) {
            inits[i] = { 1, &spec.samplers[i].value };
            samplers[i].sini = &inits[i];
        }
    }
    cmpbe_chunk_GREL grel = { (uint32_t)spec.relocations.size(), spec.relocations.data() };
    // A preload of -1 becomes 0xFFFF here, but that never reaches the container: `ktne`, the
    // record leading to this one, is linked further down for values of zero and above alone.
    cmpbe_chunk_SPDc spdc = { (uint16_t)spec.preload };
    cmpbe_chunk_KTNE ktne = {};
    ktne.spdc = &spdc;
    cmpbe_chunk_EBIN binary = {};
    binary.aux_idx = 0xFFFFFFFF;
    binary.nof_rloc = (uint32_t)spec.executable_ranges.size();
    binary.rloc = spec.executable_ranges.data();
    binary.fsha.nof_rmu = spec.nof_rmu;
    binary.fsha.flags = spec.flags;
    // In units of 16 bytes, 17 rounded up and 32 exactly both give 2, the numbers the code record
    // test expects. Changing either value here means changing that test too.
    binary.fsha.offset = 17;
    binary.fsha.tls_size = 32;
    // An empty relocation list leaves the pointer null, so the container has no relocation record
    // at all rather than one with a count of zero.
    if (!spec.relocations.empty())
        binary.grel = &grel;
    if (spec.preload >= 0)
        binary.ktne = &ktne;
    binary.objc.size = (uint32_t)spec.code.size();
    binary.objc.data = spec.code.data();
    static char kernel_name[] = "k";
    cmpbe_chunk_CCOM compute = {};
    compute.cmmn.vela.lang = 3;
    std::vector<cmpbe_chunk_SYMB> uniforms;
    // The symbol is copied into the vector, so its fields must be complete by now. The copy still
    // points at `detail`, `scalar` and the vectors of `spec`, all of which outlive the write.
    if (spec.value_uniform)
        uniforms.push_back(uniform);
    uniforms.insert(uniforms.end(), spec.more_uniforms.begin(), spec.more_uniforms.end());
    compute.cmmn.suni.count = (uint32_t)uniforms.size();
    compute.cmmn.suni.symb = uniforms.data();
    compute.cmmn.simg.count = (uint32_t)spec.images.size();
    compute.cmmn.simg.symb = spec.images.data();
    compute.cmmn.ssmp.count = (uint32_t)samplers.size();
    compute.cmmn.ssmp.symb = samplers.data();
    compute.cmmn.ubuf.count = 1;
    compute.cmmn.ubuf.sizes = &spec.buffer_size;
    compute.cmmn.nof_ebin = 1;
    compute.cmmn.ebin = &binary;
    compute.kern.name = { 1, reinterpret_cast<uint8_t *>(kernel_name) };
    // Sized once like the samplers. The names point at the characters inside `spec.params`, so
    // they are written with their lengths and need no terminator.
    std::vector<cmpbe_chunk_KPAR> params(spec.params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        std::pair<std::string, std::string> &p = spec.params[i];
        params[i].declared_name = { (uint32_t)p.first.size(), reinterpret_cast<uint8_t *>(&p.first[0]) };
        params[i].uniform_name = { (uint32_t)p.second.size(), reinterpret_cast<uint8_t *>(&p.second[0]) };
        // Parameters at odd positions get flag 1 and those at even positions 0. With four
        // parameters the flags run 0, 1, 0, 1, which the parameter test checks in `flag`.
        params[i].flags = (cmpbe_chunk_KPAR_flags)(i & 1);
    }
    compute.kern.nof_kpar = (uint32_t)params.size();
    compute.kern.kpar = params.data();
    cmpbe_chunk_QCF2 root = {};
    root.version = 28;
    root.vehw.core = 18;
    root.ccom = &compute;
    cmpbe_chunk_stream stream;
    std::vector<uint8_t> bytes;
    // A failed init returns before the destroy call, so the stream is destroyed exactly when it
    // was set up. The two callbacks give it plain malloc and free, with no state of their own.
    if (cmpbe_chunk_stream_init(&stream, [](void *, size_t n) { return malloc(n); },
                                [](void *, void *p) { free(p); }, nullptr) != 0)
        return bytes;
    // The bytes are copied out before the stream is destroyed, because `data` belongs to the
    // stream. A failed write skips the copy but still reaches the destroy call.
    if (cmpbe_chunk_write_QCF2(&stream, &root) == 0)
        bytes.assign(stream.data, stream.data + stream.available);
    cmpbe_chunk_stream_destroy(&stream);
    return bytes;
}

/* The relocation fields as a list of bits, independent of the loader:
 * kind, first bit, width, whether only the low 16 address bits are added,
 * first bit of the 8-bit field taking the rest (0: none). */
struct field_model {
    // Bit positions count from the first byte the relocation's offset names, not from the start of
    // the code. `carry` can use 0 for "none" because no second field here starts at bit 0.
    uint32_t kind, start, width, low16, carry;
};
// Kinds 7 and 8 split the address: with kind 7, bits 52 to 67 take the low 16 address bits and
// bits 33 to 40 the part above them. Kinds 9 and 10 are absent because they load without patching;
// they have their own test, as do the refused kinds 0, 1 and 13.
const field_model field_models[] = {
    { 2, 0, 16, 0, 0 },   { 3, 0, 32, 0, 0 },    { 4, 0, 64, 0, 0 },
    { 5, 59, 9, 0, 0 },   { 6, 119, 9, 0, 0 },   { 7, 52, 16, 1, 33 },
    { 8, 112, 16, 1, 93 }, { 11, 50, 18, 0, 0 }, { 12, 110, 18, 0, 0 },
};

// Lowest bit of each byte first, so bit i of byte n lands at index 8n + i and a little-endian
// field that crosses bytes is one unbroken run. Bit 52, for example, is bit 4 of byte 6.
std::vector<bool> to_bits(const std::vector<uint8_t> &bytes)
{
    std::vector<bool> bits;
    for (uint8_t b : bytes)
        for (int i = 0; i < 8; ++i)
            bits.push_back((b >> i) & 1);
    return bits;
}

// The inverse of `to_bits`, with the same bit order. The length is divided by 8 without rounding
// up, so callers pass whole bytes, as they do with lists that `to_bits` made.
std::vector<uint8_t> from_bits(const std::vector<bool> &bits)
{
    std::vector<uint8_t> bytes(bits.size() / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            bytes[i / 8] |= (uint8_t)(1u << (i % 8));
    return bytes;
}

/* Adds `addend` to the field of `width` bits at `at`, bit by bit with a
 * ripple carry; returns the carry out of bit 16 of the sum. */
bool model_add(std::vector<bool> &bits, size_t at, uint32_t width, uint64_t addend)
{
    // `carry` is the running carry of the adder, while `carry16` keeps the one that leaves bit 15.
    // A field narrower than 16 bits never sets `carry16`, so the 9-bit kinds return false.
    bool carry = false, carry16 = false;
    // A carry out of the last bit is dropped, so the sum wraps inside the field and the bits next
    // to it stay as they were. A 16-bit field of 0xFFFF plus 1 becomes 0 and returns true.
    for (uint32_t i = 0; i < width; ++i) {
        // The `i < 64` test comes before the shift, as shifting a 64-bit value by 64 or more is
        // undefined. Addend bits from there up count as zero.
        const bool a = bits[at + i], b = i < 64 && ((addend >> i) & 1);
        bits[at + i] = a ^ b ^ carry;
        // The old bit is kept in `a` because `bits[at + i]` already holds the sum here. A carry
        // leaves when both inputs are set, or when one of them is and a carry came in.
        carry = (a && b) || (carry && (a || b));
        if (i == 15)
            carry16 = carry;
    }
    return carry16;
}

// Gives the bytes the loader should upload for one relocation, worked out without any loader code,
// so that the two can't share a mistake. The address is added to what the field already holds; it
// doesn't replace it.
std::vector<uint8_t> model_patch(const std::vector<uint8_t> &code, const field_model &m, uint32_t offset,
                                 uint64_t address)
{
    std::vector<bool> bits = to_bits(code);
    const size_t at = (size_t)offset * 8;
    // For the split kinds the addend is masked to 16 bits, and the returned carry then tells
    // whether field plus low half overflowed. The other kinds add as many address bits as their
    // field is wide and ignore the carry.
    const bool carry = model_add(bits, at + m.start, m.width, m.low16 ? address & 0xFFFF : address);
    if (m.carry) {
        // The carry from the low half goes into the upper part, of which the 8-bit field takes the
        // lowest byte. With address 0x1234FFF0 and a field of 0x0020 the low sum is 0x10010: the
        // field becomes 0x0010, and 0x1234 + 1 = 0x1235 adds 0x35 to the second field.
        const uint64_t high = (uint64_t)((int64_t)address >> 16) + (carry ? 1 : 0);
        model_add(bits, at + m.carry, 8, high);
    }
    return from_bits(bits);
}

class binary_shader_test : public gles_cctx_test {
protected:
    // Writes the spec as a container and loads it. The bytes are freed on return, so the names,
    // initialisers and push data that tests read from the shader afterwards have to live in memory
    // the shader keeps itself. Note that `externals` comes before the size in the loader's
    // argument list.
    uint32_t load(const container_spec &spec, gles_binary_shader **out, cutils_dict *externals = nullptr)
    {
        const std::vector<uint8_t> bytes = container_bytes(spec);
        EXPECT_FALSE(bytes.empty());
        return gles_binary_shader_load(cctx, out, bytes.data(), externals, bytes.size());
    }
    // Reads back the first `size` bytes of the code as the GPU memory holds them, after
    // relocations and fix-ups. The copy is made before the unmap, since the CPU pointer is good no
    // longer than the mapping.
    std::vector<uint8_t> uploaded(gles_binary_shader *shader, size_t size)
    {
        cmem_mapping mapping = {};
        EXPECT_EQ(cmem_hmem_map(&shader->code, &mapping), 0);
        std::vector<uint8_t> bytes(static_cast<uint8_t *>(mapping.cpu), static_cast<uint8_t *>(mapping.cpu) + size);
        cmem_mapping_unmap(&mapping);
        return bytes;
    }
};

// Base 0 lets the variable hold decimal or 0x-prefixed hex. Without it each run draws a new seed,
// and since failures print the seed, setting the variable to that number repeats the same code
// bytes.
uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : std::random_device()();
}

TEST_F(binary_shader_test, relocations_patch_their_fields_with_the_code_address)
{
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    for (const field_model &m : field_models) {
        container_spec spec;
        // Random contents make the additions carry at varying places, and they also show a write
        // outside the field, because the comparison below covers all 32 bytes and not the field
        // alone.
        for (uint8_t &b : spec.code)
            b = (uint8_t)random();
        const uint32_t offset = 8;
        spec.relocations = { { offset, (cmpbe_chunk_RELO_kind)m.kind, 0 } };
        gles_binary_shader *shader = nullptr;
        ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK) << m.kind;
        // With an address of zero, the patched code would equal the unpatched code and the
        // comparison would prove nothing.
        ASSERT_NE(shader->shader_address, 0u);
        EXPECT_EQ(uploaded(shader, spec.code.size()), model_patch(spec.code, m, offset, shader->shader_address))
            << "kind " << m.kind << " seed " << seed;
        gles_binary_shader_release(shader);
    }
}

TEST_F(binary_shader_test, a_16_bit_sum_that_overflows_carries_into_the_8_bit_field)
{
    /* A first kernel held meanwhile moves the second off a 64 KiB
     * boundary; the same address comes back for the same allocation, so
     * the field is filled for adding the address's low half to overflow. */
    container_spec spec;
    gles_binary_shader *held = nullptr, *probe = nullptr;
    // `held` has to stay loaded until the end: it keeps its place in the code heap, so that
    // `probe` and later `shader` land behind it.
    ASSERT_EQ(load(spec, &held), GLES_BINARY_OK);
    ASSERT_EQ(load(spec, &probe), GLES_BINARY_OK);
    const uint64_t address = probe->shader_address;
    // The probe served to learn the address. It is released before the last load so that its place
    // is free to be given out again.
    gles_binary_shader_release(probe);
    // A low half of zero would need a field of 0x10000, which doesn't fit in 16 bits, and no field
    // value could then make the sum overflow.
    ASSERT_NE(address & 0xFFFF, 0u);
    std::vector<bool> bits = to_bits(spec.code);
    // Field and low half add up to exactly 0x10000. If the low half were 0x0100, the field would
    // be 0xFF00, and the sum leaves 0 in the field with a carry of 1.
    const uint32_t field = 0x10000 - (uint32_t)(address & 0xFFFF);
    for (uint32_t i = 0; i < 16; ++i)
        bits[52 + i] = (field >> i) & 1;
    spec.code = from_bits(bits);
    spec.relocations = { { 0, (cmpbe_chunk_RELO_kind)7, 0 } };
    gles_binary_shader *shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    // The field was computed for this address, so any other one would make the two sums below
    // meaningless; the test stops here in that case.
    ASSERT_EQ(shader->shader_address, address);
    const std::vector<bool> out = to_bits(uploaded(shader, spec.code.size()));
    uint32_t low = 0, high = 0;
    for (uint32_t i = 0; i < 16; ++i)
        low |= (uint32_t)out[52 + i] << i;
    for (uint32_t i = 0; i < 8; ++i)
        high |= (uint32_t)out[33 + i] << i;
    EXPECT_EQ(low, 0u);
    // The 8-bit field started at zero, so it now holds address bits 16 to 23 plus the carry,
    // modulo 256. Without the carry it would be one less.
    EXPECT_EQ(high, (uint32_t)((address >> 16) + 1) & 0xFF);
    gles_binary_shader_release(shader);
    gles_binary_shader_release(held);
}

TEST_F(binary_shader_test, relocations_that_patch_nothing_leave_the_code_unchanged)
{
    const cmpbe_chunk_RELO entries[] = {
        { 0, (cmpbe_chunk_RELO_kind)3, 1 }, /* another section */
        { 0, (cmpbe_chunk_RELO_kind)9, 0 },
        { 8, (cmpbe_chunk_RELO_kind)10, 0 },
    };
    for (const cmpbe_chunk_RELO &entry : entries) {
        container_spec spec;
        // The values run from 1 to 218, all of them non-zero, so both a cleared byte and an added
        // address would show in the comparison.
        for (size_t i = 0; i < spec.code.size(); ++i)
            spec.code[i] = (uint8_t)(i * 7 + 1);
        spec.relocations = { entry };
        gles_binary_shader *shader = nullptr;
        ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK) << entry.kind;
        EXPECT_EQ(uploaded(shader, spec.code.size()), spec.code) << entry.kind;
        gles_binary_shader_release(shader);
    }
}

TEST_F(binary_shader_test, relocations_of_unknown_kinds_or_past_the_code_are_refused)
{
    /* Kinds without a field, and every kind at the last offset whose first
     * eight bytes end inside the code: fields reaching past the code are
     * refused before a byte is written. */
    const uint32_t size = 32;
    std::vector<cmpbe_chunk_RELO> bad = { { 0, (cmpbe_chunk_RELO_kind)1, 0 },
                                          { 0, (cmpbe_chunk_RELO_kind)13, 0 },
                                          { 0, (cmpbe_chunk_RELO_kind)0, 0 } };
    for (const field_model &m : field_models) {
        // The end of whichever field reaches further, as an exclusive bit index. Kind 7 gives
        // max(52 + 16, 33 + 8) = 68, and a kind without a second field uses its first one alone.
        const uint32_t last_bit = std::max(m.start + m.width, m.carry ? m.carry + 8 : 0);
        /* The last offset the field fits at, then one byte further. */
        const uint32_t fits = size - (last_bit + 7) / 8;
        container_spec spec;
        spec.relocations = { { fits, (cmpbe_chunk_RELO_kind)m.kind, 0 } };
        gles_binary_shader *shader = nullptr;
        EXPECT_EQ(load(spec, &shader), GLES_BINARY_OK) << m.kind;
        gles_binary_shader_release(shader);
        for (uint32_t offset = fits + 1; offset < size; ++offset)
            bad.push_back({ offset, (cmpbe_chunk_RELO_kind)m.kind, 0 });
    }
    for (const cmpbe_chunk_RELO &entry : bad) {
        container_spec spec;
        // A good relocation goes first, so the refusal has to come from the second entry: one bad
        // relocation rejects the kernel even when those before it can be applied.
        spec.relocations = { { 0, (cmpbe_chunk_RELO_kind)3, 0 }, entry };
        // A non-null start value that is never followed. The null check below then shows that a
        // refused load clears the caller's pointer and doesn't merely leave it alone.
        gles_binary_shader *shader = reinterpret_cast<gles_binary_shader *>(&spec);
        EXPECT_EQ(load(spec, &shader), GLES_BINARY_NO_KERNEL) << entry.kind << " at " << entry.offset;
        EXPECT_EQ(shader, nullptr);
    }
}

/* A container the reader refuses says why; one it reads gives no reason,
 * also when the loader refuses it for another cause. */
TEST_F(binary_shader_test, a_refused_container_gives_the_readers_reason)
{
    const std::vector<uint8_t> bytes = container_bytes(container_spec{});
    ASSERT_GT(bytes.size(), 16u);
    struct reason_case {
        size_t size;
        bool corrupt_tag;
        uint32_t status;
        bool reason;
    };
    // The first case is the control: the same bytes, uncut and unchanged, must load. The others
    // each differ from it in one respect, four bytes less or a flipped first byte.
    const reason_case cases[] = {
        { bytes.size(), false, GLES_BINARY_OK, false },
        { bytes.size() - 4, false, GLES_BINARY_NO_KERNEL, true }, /* truncated */
        { bytes.size(), true, GLES_BINARY_NO_KERNEL, true },      /* not a container */
    };
    for (const reason_case &c : cases) {
        std::vector<uint8_t> data(bytes.begin(), bytes.begin() + c.size);
        if (c.corrupt_tag)
            data[0] ^= 0xFF;
        gles_binary_shader *shader = nullptr;
        // Starts as a non-null string so that the null expected after a good load has to be
        // written by the loader.
        const char *reason = "unset";
        EXPECT_EQ(gles_binary_shader_load(cctx, &shader, data.data(), nullptr, data.size(), &reason), c.status)
            << c.size;
        if (c.reason) {
            ASSERT_NE(reason, nullptr) << c.size;
            EXPECT_GT(strlen(reason), 0u);
        } else {
            EXPECT_EQ(reason, nullptr);
        }
        gles_binary_shader_release(shader);
    }
}

uint32_t read32(const std::vector<uint8_t> &bytes, size_t at)
{
    // Lowest byte first. The top byte is cast before the shift because a byte of 0x80 or more
    // moved up by 24 doesn't fit in an int. The caller makes sure that `at + 3` lies inside the
    // vector.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | (uint32_t)bytes[at + 3] << 24;
}

TEST_F(binary_shader_test, fixups_write_the_values_the_externals_name_before_upload)
{
    /* Kinds as the container stores them: data fix-ups of 1, 2, 4 and 8
     * bytes are 0 to 3, the GPU's own kinds 128 to 185. */
    const uint32_t data4 = 2, data8 = 3;

    cutils_dict externals;
    cutils_dict_init(&externals, nullptr, nullptr, nullptr);
    static char other_name[] = "other", value_name[] = "value";
    // The dictionary entries point at 64-bit values, and this one needs 33 bits, so its upper half
    // (1) differs from zero and can be told apart from a place left unpatched.
    static uint64_t other_value = 0x55667788u, value = 0x111223344ull;
    ASSERT_EQ(cutils_dict_insert(&externals, other_name, &other_value, 0), 0);
    container_spec spec;
    /* The value plus 0x10 at byte 4; the upper half of the value at 12. */
    spec.uniform_fixups = { { data4, 4, 0x10, 0 }, { data4, 12, 0, 1 } };
    // The first pass runs with a dictionary that holds just "other", so looking up "value" finds
    // nothing and the load succeeds with the places still zero. The second pass adds the name and
    // loads the same spec again.
    for (int named = 0; named < 2; ++named) {
        SCOPED_TRACE(named ? "named" : "not named");
        if (named) {
            ASSERT_EQ(cutils_dict_insert(&externals, value_name, &value, 0), 0);
        }
        gles_binary_shader *shader = nullptr;
        ASSERT_EQ(load(spec, &shader, &externals), GLES_BINARY_OK);
        const std::vector<uint8_t> code = uploaded(shader, spec.code.size());
        // The low half 0x11223344 plus the fix-up's 0x10 gives 0x11223354. The other place takes
        // the bits above the low 32, which are 1.
        EXPECT_EQ(read32(code, 4), named ? 0x11223354u : 0u);
        EXPECT_EQ(read32(code, 12), named ? 1u : 0u);
        // The words between the two places stay zero, so each fix-up wrote four bytes and no more.
        EXPECT_EQ(read32(code, 0) | read32(code, 8), 0u);
        gles_binary_shader_release(shader);
    }
    /* Without externals the places stay as compiled. */
    gles_binary_shader *plain = nullptr;
    ASSERT_EQ(load(spec, &plain), GLES_BINARY_OK);
    EXPECT_EQ(read32(uploaded(plain, spec.code.size()), 4), 0u);
    gles_binary_shader_release(plain);

    /* A place past the code, or a kind the back end does not know, makes
     * the binary unusable before anything reaches the GPU. */
    const cmpbe_chunk_FIXP bad[] = { { data4, 29, 0, 0 }, { data8, 0xFFFFFFFCu, 0, 0 }, { 4, 0, 0, 0 },
                                     { 127, 0, 0, 0 }, { 186, 0, 0, 0 } };
    for (const cmpbe_chunk_FIXP &fixup : bad) {
        container_spec broken;
        broken.uniform_fixups = { { data4, 0, 0, 0 }, fixup };
        gles_binary_shader *shader = reinterpret_cast<gles_binary_shader *>(&broken);
        EXPECT_EQ(load(broken, &shader, &externals), GLES_BINARY_NO_KERNEL) << fixup.kind << " at " << fixup.offset;
        EXPECT_EQ(shader, nullptr);
    }
    cutils_dict_term(&externals);
}

TEST_F(binary_shader_test, every_failed_allocation_gives_its_result_and_leaves_nothing)
{
    /* Code with a relocation, a uniform with a register range, a constant
     * sampler, an immediate and two parameters: the arena, the record, the
     * arrays behind them, the GPU code and the kept arena all allocate. */
    container_spec spec;
    spec.relocations = { { 8, (cmpbe_chunk_RELO_kind)3, 0 } };
    spec.executable_ranges = { { 0xFFFE, 4, 0x1234, 0 } };
    spec.uniform_ranges = { { 0, 0, 0, 4 } };
    spec.samplers = { { 0, true, 0x8A } };
    spec.params = { { "a", "value" }, { "s", "smp" } };
    /* A whole load first, so that the code heap holds the memory it keeps
     * between allocations. */
    gles_binary_shader *warm = nullptr;
    ASSERT_EQ(load(spec, &warm), GLES_BINARY_OK);
    const uint64_t code_address = warm->shader_address;
    gles_binary_shader_release(warm);
    // Taken after the warm-up shader is gone, so memory the heap keeps for itself is part of the
    // baseline and each failed load can be compared with it exactly.
    const zuno_sim_mem_stats before = zuno_sim_get_mem_stats();
    uint32_t cpu_failures = 0, gpu_failures = 0;
    // Each round fails the n-th allocation of a load, starting with the first, until n is larger
    // than the number of allocations a load makes. The limit of 1000 ends the test if that never
    // happens.
    for (int n = 1;; ++n) {
        ASSERT_LT(n, 1000);
        gles_binary_fail_at = n;
        gles_binary_shader *shader = reinterpret_cast<gles_binary_shader *>(&spec);
        const uint32_t status = load(spec, &shader);
        // The counter reads zero once the chosen failure has happened. It must be read before the
        // reset in the next line, which keeps a leftover count from failing an allocation outside
        // this load.
        const bool reached = gles_binary_fail_at == 0;
        gles_binary_fail_at = 0;
        if (!reached) {
            /* Fewer allocations than n: the load is whole. */
            ASSERT_EQ(status, GLES_BINARY_OK);
            EXPECT_EQ(shader->kernel_arg_count, 2u);
            EXPECT_EQ(shader->constant_sampler_count, 1u);
            /* The code heap got back every failed load's code: the same
             * place is free again. */
            EXPECT_EQ(shader->shader_address, code_address);
            gles_binary_shader_release(shader);
            break;
        }
        SCOPED_TRACE(n);
        EXPECT_TRUE(status == GLES_BINARY_OUT_OF_MEMORY || status == GLES_BINARY_OUT_OF_GPU_MEMORY) << status;
        cpu_failures += status == GLES_BINARY_OUT_OF_MEMORY;
        gpu_failures += status == GLES_BINARY_OUT_OF_GPU_MEMORY;
        EXPECT_EQ(shader, nullptr);
        const zuno_sim_mem_stats after = zuno_sim_get_mem_stats();
        // Checked after every failed load rather than once at the end, so that with the trace of n
        // a leak points at the allocation whose failure caused it.
        EXPECT_EQ(after.live_allocations, before.live_allocations);
        EXPECT_EQ(after.cpu_mappings, before.cpu_mappings);
    }
    EXPECT_GT(cpu_failures, 5u);
    // Exactly one GPU allocation in a load can fail, the one for the code; the other failures are
    // all reported as CPU memory.
    EXPECT_EQ(gpu_failures, 1u);
}

TEST_F(binary_shader_test, the_code_record_gives_job_set_up_its_words)
{
    container_spec spec;
    spec.nof_rmu = 3;
    spec.preload = 0x0F80;
    spec.flags = GLES_BINARY_FLAG_SHADER_STATE | GLES_BINARY_FLAG_PRINTF;
    gles_binary_shader *shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    EXPECT_EQ(shader->push_word_count, 3u);
    EXPECT_EQ(shader->state_value, 0x0F80u);
    EXPECT_EQ(shader->flags, GLES_BINARY_FLAG_SHADER_STATE | GLES_BINARY_FLAG_PRINTF);
    EXPECT_EQ(shader->code_record.preload, 0x0F80u);
    EXPECT_EQ(shader->code_record.fast_uniform_bytes, 3u);
    EXPECT_EQ(shader->code_record.offset_units, 2u); /* 17 bytes */
    EXPECT_EQ(shader->code_record.tls_units, 2u);    /* 32 bytes */
    gles_binary_shader_release(shader);

    /* A kernel that calls subroutines (printf) has bit 15 set, which the
     * shader state's 15-bit preload field leaves out. */
    spec.preload = 0x8000 | 0x1000;
    shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    EXPECT_EQ(shader->state_value, 0x1000u);
    EXPECT_EQ(shader->code_record.preload, 0x9000u);
    gles_binary_shader_release(shader);

    /* 64 slots (one push word each) fit; one more is refused. */
    struct header_case {
        uint32_t nof_rmu;
        int32_t preload;
        uint32_t status;
    };
    // The first two cases differ in the slot count alone, so it decides the result. The last one
    // has no preload block at all, which is allowed.
    const header_case cases[] = {
        { 64, 0, GLES_BINARY_OK },
        { 65, 0, GLES_BINARY_NO_KERNEL },
        { 0xFFFFFFFFu, 0, GLES_BINARY_NO_KERNEL },
        { 0, -1, GLES_BINARY_OK },
    };
    for (const header_case &hc : cases) {
        container_spec s;
        s.nof_rmu = hc.nof_rmu;
        s.preload = hc.preload;
        shader = nullptr;
        EXPECT_EQ(load(s, &shader), hc.status) << hc.nof_rmu << " " << hc.preload;
        gles_binary_shader_release(shader);
    }
}

TEST_F(binary_shader_test, register_immediates_become_push_values)
{
    container_spec spec;
    spec.nof_rmu = 16;
    // In an immediate's range the last two members aren't an offset and a size but the value. The
    // first member 0xFFFE marks a 16-bit value and 0xFFFF a 32-bit one, low half first: 0x5678 and
    // 0x9ABC make 0x9ABC5678.
    spec.executable_ranges = {
        { 0xFFFE, 2, 0x1234, 0 },
        { 3, 4, 0, 4 }, /* a symbol's: not an immediate */
        { 0xFFFF, 8, 0x5678, 0x9ABC },
    };
    gles_binary_shader *shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    ASSERT_EQ(shader->immediate_count, 2u);
    EXPECT_EQ(shader->immediates[0].value, 0x1234u);
    EXPECT_EQ(shader->immediates[0].register_offset, 2u);
    EXPECT_EQ(shader->immediates[0].width, 2u);
    EXPECT_EQ(shader->immediates[1].value, 0x9ABC5678u);
    EXPECT_EQ(shader->immediates[1].register_offset, 8u);
    EXPECT_EQ(shader->immediates[1].width, 4u);
    // Push values follow the order of the immediates, so index 1 is the 32-bit one. Its data is
    // compared byte by byte below because it is stored lowest byte first.
    ASSERT_EQ(shader->push_value_count, 2u);
    const gles_binary_push_value &wide = shader->push_values[1];
    EXPECT_EQ(wide.offset, 8u);
    ASSERT_EQ(wide.length, 4u);
    const uint8_t expected[] = { 0x78, 0x56, 0xBC, 0x9A };
    EXPECT_EQ(memcmp(wide.data, expected, 4), 0);
    gles_binary_shader_release(shader);
}

TEST_F(binary_shader_test, constant_samplers_are_the_addressed_samplers_with_a_value)
{
    container_spec spec;
    // Two of the four qualify. The second has a value but no address and the third an address but
    // no value; the other two keep their order, so index 3 comes before index 1.
    spec.samplers = { { 3, true, 0x19 }, { 0xFFFFFFFFu, true, 0x7 }, { 5, false, 0 }, { 1, true, 0x22 } };
    gles_binary_shader *shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    ASSERT_EQ(shader->constant_sampler_count, 2u);
    EXPECT_EQ(shader->constant_samplers[0].index, 3u);
    EXPECT_EQ(shader->constant_samplers[0].flags, 0x19u);
    EXPECT_EQ(shader->constant_samplers[1].index, 1u);
    EXPECT_EQ(shader->constant_samplers[1].flags, 0x22u);
    gles_binary_shader_release(shader);
}

TEST_F(binary_shader_test, buffer_sizes_round_up_without_wrapping_and_ranges_stay_inside)
{
    struct size_case {
        uint32_t size;
        int64_t rounded;
    };
    // Sizes round up to a multiple of 16. 0xFFFFFFF1 + 15 is 0x100000000, which is zero in 32
    // bits, so the expected sizes are 64 bits wide.
    const size_case sizes[] = { { 20, 32 }, { 0xFFFFFFF1u, 0x100000000ll }, { 0xFFFFFFFFu, 0x100000000ll } };
    for (const size_case &sc : sizes) {
        container_spec spec;
        spec.buffer_size = sc.size;
        gles_binary_shader *shader = nullptr;
        ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
        EXPECT_EQ(shader->uniform_buffer_sizes[0], sc.rounded) << sc.size;
        gles_binary_shader_release(shader);
    }
    /* A buffer of 20 bytes holds 32: a range ending at 32 fits, one past
     * it, or one whose address points further, is refused. */
    struct range_case {
        uint32_t address;
        cmpbe_chunk_RLOC range;
        uint32_t status;
    };
    // The end is address offset plus `uni_offset` plus size: 16 + 8 + 8 = 32 fits and 16 + 8 + 9 =
    // 33 doesn't. In the fourth case 0xFFFF + 0xFFFF is 0x1FFFE, so the sum needs more than 16
    // bits. The last case names buffer 1, where there is no size to check against.
    const range_case ranges[] = {
        { 0x0010, { 0, 0, 8, 8 }, GLES_BINARY_OK },
        { 0x0010, { 0, 0, 8, 9 }, GLES_BINARY_NO_KERNEL },
        { 0xFFF0, { 0, 0, 0, 4 }, GLES_BINARY_NO_KERNEL },
        { 0x0000, { 0, 0, 0xFFFF, 0xFFFF }, GLES_BINARY_NO_KERNEL },
        { 0x00010000, { 0, 0, 0xFF00, 0x40 }, GLES_BINARY_OK }, /* no such buffer */
    };
    for (const range_case &rc : ranges) {
        container_spec spec;
        spec.buffer_size = 20;
        spec.uniform_address = rc.address;
        spec.uniform_ranges = { rc.range };
        gles_binary_shader *shader = nullptr;
        EXPECT_EQ(load(spec, &shader), rc.status) << std::hex << rc.address << " " << rc.range.uni_offset;
        gles_binary_shader_release(shader);
    }
}

/* A symbol of the given type; no address unless one is given. */
cmpbe_chunk_SYMB symbol_of(const char *name, const cmpbe_chunk_TYPE &type, uint32_t address = 0xFFFFFFFFu)
{
    // The symbol keeps pointers to the name and to the type records, so the caller has to keep
    // those alive until `load` returns. Ranges, fix-ups and the initialiser start out empty for
    // the caller to fill in.
    cmpbe_chunk_SYMB symbol = {};
    symbol.name = { (uint32_t)strlen(name), reinterpret_cast<uint8_t *>(const_cast<char *>(name)) };
    symbol.flags = 4;
    symbol.address = address;
    symbol.type = type;
    return symbol;
}

TEST_F(binary_shader_test, type_trees_give_every_kind_its_leaves_and_size)
{
    /* struct { float4 a; int b[3]; global int *p; three sized members }
     * with an initialiser and one relocation of it. */
    cmpbe_chunk_TPGE float4 = { 3, 4, 2, 0, 16, 0, 0 };
    cmpbe_chunk_TPGE int1 = { 1, 1, 2, 0, 4, 0, 0 };
    cmpbe_chunk_TPAR ints = { 3, {} };
    ints.element_type.tpge = &int1;
    cmpbe_chunk_TPPO pointer = { 3, 1, {} };
    pointer.pointed_type.tpge = &int1;
    // The one number in these three types is the power of two of the size: 2 gives 4 bytes, 1
    // gives 2 and 3 gives 8, as the expected sizes below show.
    cmpbe_chunk_TPPR sized9 = { 2 };
    cmpbe_chunk_TPPW sized10 = { 1 };
    cmpbe_chunk_TPQU sized11 = { 3 };
    cmpbe_chunk_TPSE members[6] = {};
    const char *names[6] = { "a", "b", "p", "r", "w", "q" };
    const uint32_t offsets[6] = { 0, 16, 32, 40, 44, 48 };
    for (int i = 0; i < 6; ++i) {
        members[i].name = { 1, reinterpret_cast<uint8_t *>(const_cast<char *>(names[i])) };
        members[i].offset = offsets[i];
    }
    members[0].type.tpge = &float4;
    members[1].type.tpar = &ints;
    members[2].type.tppo = &pointer;
    members[3].type.tppr = &sized9;
    members[4].type.tppw = &sized10;
    members[5].type.tpqu = &sized11;
    cmpbe_chunk_TPST record = { 64, 6, {}, members };
    cmpbe_chunk_TYPE struct_type = {};
    struct_type.tpst = &record;
    uint32_t init_words[2] = { 7, 9 };
    cmpbe_chunk_SINI init = { 2, init_words };
    cmpbe_chunk_RELO init_relocation = { 4, (cmpbe_chunk_RELO_kind)3, 0 };
    cmpbe_chunk_SYMB s = symbol_of("s", struct_type, 0x00000020);
    s.sini = &init;
    s.nof_relo = 1;
    s.relo = &init_relocation;
    s.flags = 4 | 0x10;

    container_spec spec;
    spec.buffer_size = 256;
    // The unused symbol stands before "s" and has the same type, so its eight leaves would push
    // "s" to slot 9 if they were counted.
    spec.more_uniforms = { symbol_of("unused", struct_type), s };
    gles_binary_shader *shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    const gles_binary_node_table &uniforms = shader->tables[GLES_BINARY_TABLE_UNIFORMS];
    ASSERT_EQ(uniforms.count, 3u);
    // Starts at -2, a value the look-up isn't expected to give, so that the -1 checked below must
    // have been written by the call.
    int32_t slot = -2;
    EXPECT_EQ(gles_binary_find_node(&uniforms, "unused", &slot), uniforms.nodes[1]);
    EXPECT_EQ(slot, -1);
    EXPECT_FALSE(uniforms.nodes[1]->used);
    const gles_binary_type_node *root = gles_binary_find_node(&uniforms, "s", &slot);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(slot, 1); /* after "value", one leaf; "unused" takes none */
    EXPECT_EQ(gles_binary_find_node(&uniforms, "missing", &slot), nullptr);
    EXPECT_EQ(slot, -1);

    EXPECT_EQ(root->kind, (uint32_t)GLES_BINARY_NODE_STRUCT);
    EXPECT_EQ(root->offset, 0x20u);
    EXPECT_EQ(root->root, 0);
    EXPECT_TRUE(root->used);
    EXPECT_EQ(root->size, 64u);
    // The array counts once for each of its three elements and the other five members once each: 1
    // + 3 + 1 + 1 + 1 + 1 = 8.
    EXPECT_EQ(root->leaf_count, 8u);
    ASSERT_EQ(root->member_count, 6u);
    struct member_case {
        uint32_t kind, leaves, size;
    };
    const member_case expected[6] = { { 4, 1, 16 }, { 7, 3, 12 }, { 8, 1, 8 }, { 9, 1, 4 }, { 10, 1, 2 }, { 11, 1, 8 } };
    for (int i = 0; i < 6; ++i) {
        const gles_binary_type_node *m = root->members[i];
        EXPECT_EQ(m->kind, expected[i].kind) << i;
        EXPECT_EQ(m->leaf_count, expected[i].leaves) << i;
        EXPECT_EQ(m->size, expected[i].size) << i;
        EXPECT_STREQ(m->name, names[i]);
        // Member offsets stay relative to the struct. The symbol's own offset 0x20 is on the root
        // node and isn't added here.
        EXPECT_EQ(m->offset, offsets[i]);
        EXPECT_TRUE(m->used);
    }
    EXPECT_TRUE(root->members[0]->float_like);
    EXPECT_EQ(root->members[0]->vector_size, 4u);
    EXPECT_EQ(root->members[1]->element->kind, 1u);
    EXPECT_EQ(root->members[1]->element_size, 4u);
    EXPECT_EQ(root->members[2]->pointed->kind, 1u);
    EXPECT_EQ(root->members[2]->address_space, 1u);
    ASSERT_NE(root->initialiser, nullptr);
    EXPECT_EQ(root->initialiser->value_count, 2u);
    EXPECT_EQ(root->initialiser->values[1], 9u);
    ASSERT_EQ(root->initialiser->relocation_count, 1u);
    EXPECT_EQ(root->initialiser->relocations[0].offset, 4u);
    gles_binary_shader_release(shader);
}

TEST_F(binary_shader_test, image_symbols_are_sorted_into_their_tables)
{
    // The type code decides the table: 15 is read-only, 21 write-only and 63 with bit 30
    // read-write, while 14 is the code the test samplers use and puts an image symbol in neither
    // table.
    cmpbe_chunk_TPSA read_only = { 15 }, write_only = { 21 }, read_write = { 63 | (1u << 30) }, other = { 14 };
    cmpbe_chunk_TYPE ro = {}, wo = {}, rw = {}, neither = {};
    ro.tpsa = &read_only;
    wo.tpsa = &write_only;
    rw.tpsa = &read_write;
    neither.tpsa = &other;
    container_spec spec;
    spec.images = { symbol_of("ro", ro, 0), symbol_of("rw", rw, 1), symbol_of("wo", wo, 3), symbol_of("x", neither, 4),
                    symbol_of("ro_unused", ro) };
    spec.samplers = { { 2, false, 0 } };
    gles_binary_shader *shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    const gles_binary_node_table &readable = shader->tables[GLES_BINARY_TABLE_READ_ONLY_IMAGES];
    const gles_binary_node_table &writable = shader->tables[GLES_BINARY_TABLE_WRITABLE_IMAGES];
    ASSERT_EQ(readable.count, 2u);
    EXPECT_STREQ(readable.nodes[0]->name, "ro");
    // An image without an address is still listed, so it can be found by name; it just takes no
    // binding slot.
    EXPECT_STREQ(readable.nodes[1]->name, "ro_unused");
    ASSERT_EQ(writable.count, 2u);
    EXPECT_EQ(writable.nodes[0]->leaf_count, 2u); /* read-write: two slots */
    EXPECT_EQ(writable.nodes[0]->opaque_code, 63u | (1u << 30));
    int32_t slot = -2;
    ASSERT_NE(gles_binary_find_node(&writable, "wo", &slot), nullptr);
    // "rw" takes slots 0 and 1, so "wo" starts at 2 although it is the second node. Slots follow
    // the leaf counts, not the node index.
    EXPECT_EQ(slot, 2);
    ASSERT_EQ(shader->tables[GLES_BINARY_TABLE_SAMPLERS].count, 1u);
    EXPECT_EQ(shader->tables[GLES_BINARY_TABLE_SAMPLERS].nodes[0]->kind, (uint32_t)GLES_BINARY_NODE_OPAQUE);
    gles_binary_shader_release(shader);
}

TEST_F(binary_shader_test, types_without_a_member_or_with_too_many_used_leaves_are_refused)
{
    cmpbe_chunk_TPGE int1 = { 1, 1, 2, 0, 4, 0, 0 };
    // "value" adds one used leaf to each case, so the second array makes 2^20 + 1 leaves. In the
    // nested case 0xFFFFFFFF times itself has 1 as its low 32 bits, so a 32-bit product would pass
    // for a single leaf.
    cmpbe_chunk_TPAR fits = { 0x10000, {} }, too_many = { 0x100000, {} }, huge = { 0xFFFFFFFFu, {} };
    fits.element_type.tpge = too_many.element_type.tpge = huge.element_type.tpge = &int1;
    cmpbe_chunk_TPAR nested = { 0xFFFFFFFFu, {} };
    nested.element_type.tpar = &huge;
    cmpbe_chunk_TPAC unsupported = { 0 };
    struct type_case {
        const char *what;
        cmpbe_chunk_TYPE type;
        uint32_t status;
    };
    type_case cases[] = {
        { "no usable member", {}, GLES_BINARY_NO_KERNEL },
        { "65536 leaves", {}, GLES_BINARY_OK },
        { "2^20 leaves and one", {}, GLES_BINARY_NO_KERNEL },
        { "nested 2^64 leaves", {}, GLES_BINARY_NO_KERNEL },
    };
    cases[0].type.tpac = &unsupported;
    cases[1].type.tpar = &fits;
    cases[2].type.tpar = &too_many;
    cases[3].type.tpar = &nested;
    for (const type_case &tc : cases) {
        container_spec spec;
        // Address 0 makes the symbol a used one. The limit is on used leaves, so without an
        // address the large arrays wouldn't test it.
        spec.more_uniforms = { symbol_of("t", tc.type, 0) };
        gles_binary_shader *shader = nullptr;
        EXPECT_EQ(load(spec, &shader), tc.status) << tc.what;
        gles_binary_shader_release(shader);
    }
}

TEST_F(binary_shader_test, uniform_leaves_take_the_clipped_ranges_of_their_bytes)
{
    /* struct { int a; opaque; int b; } at 0x10 with one range over a and b,
     * and int c[3] at 0x20 with a range over its first two elements. */
    cmpbe_chunk_TPGE int1 = { 1, 1, 2, 0, 4, 0, 0 };
    cmpbe_chunk_TPSA opaque = { 14 };
    cmpbe_chunk_TPSE members[3] = {};
    members[0].name = { 1, reinterpret_cast<uint8_t *>(const_cast<char *>("a")) };
    members[0].type.tpge = &int1;
    members[1].name = { 1, reinterpret_cast<uint8_t *>(const_cast<char *>("o")) };
    // The opaque member is declared second but lies last, at byte 8, so bindings can be seen to
    // follow the order of declaration and not the offsets.
    members[1].offset = 8;
    members[1].type.tpsa = &opaque;
    members[2].name = { 1, reinterpret_cast<uint8_t *>(const_cast<char *>("b")) };
    members[2].offset = 4;
    members[2].type.tpge = &int1;
    cmpbe_chunk_TPST record = { 12, 3, {}, members };
    cmpbe_chunk_TYPE struct_type = {}, array_type = {};
    struct_type.tpst = &record;
    cmpbe_chunk_TPAR ints = { 3, {} };
    ints.element_type.tpge = &int1;
    array_type.tpar = &ints;
    // The members are a marker, a register offset, a uniform offset and a size. The first range
    // puts uniform bytes 0 to 7 at register 8, which covers a and b; the second covers c[0] and
    // c[1] and stops before c[2].
    cmpbe_chunk_RLOC over_struct = { 1, 8, 0, 8 }, over_array = { 2, 0, 0, 8 };
    cmpbe_chunk_SYMB s = symbol_of("s", struct_type, 0x00000010);
    s.nof_rloc = 1;
    s.rloc = &over_struct;
    cmpbe_chunk_SYMB c = symbol_of("c", array_type, 0x00000020);
    c.nof_rloc = 1;
    c.rloc = &over_array;
    container_spec spec;
    spec.value_uniform = false;
    spec.more_uniforms = { s, c };
    gles_binary_shader *shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    const gles_binary_binding_array &bindings = shader->bindings[GLES_BINARY_TABLE_UNIFORMS];
    ASSERT_EQ(bindings.count, 6u); /* a, o, b, c[0..2] */
    ASSERT_EQ(shader->leaf_count, 6u);
    struct leaf_case {
        uint32_t offset, elements_left, range_count;
        gles_binary_range first;
    };
    // Each leaf gets the part of the range that overlaps its four bytes, with the register moved
    // along by the same distance. b starts 4 bytes into the struct, so its part starts at register
    // 8 + 4 = 12 and at uniform byte 0x10 + 4 = 0x14. `elements_left` counts down through the
    // array, the element itself included, and is 0 outside one.
    const leaf_case expected[6] = {
        { 0x10, 0, 1, { 8, 0x10, 4, 0 } },  { 0, 0, 0, {} }, /* the opaque leaf has no target */
        { 0x14, 0, 1, { 12, 0x14, 4, 4 } }, { 0x20, 3, 1, { 0, 0x20, 4, 0 } },
        { 0x24, 2, 1, { 4, 0x24, 4, 4 } },  { 0x28, 1, 0, {} },
    };
    for (uint32_t i = 0; i < 6; ++i) {
        const gles_binary_binding &entry = bindings.entries[i];
        EXPECT_EQ(entry.kind, (uint32_t)GLES_BINARY_BINDING_UNIFORM);
        // The opaque leaf still has its place in the array, which keeps the numbers of the later
        // leaves in step with the type tree. It has to be skipped here because there is no target
        // to read.
        if (i == 1) {
            EXPECT_EQ(entry.target, nullptr);
            EXPECT_EQ(gles_binary_binding_ranges(&entry), nullptr);
            continue;
        }
        ASSERT_NE(entry.target, nullptr) << i;
        const gles_binary_leaf &leaf = *static_cast<const gles_binary_leaf *>(entry.target);
        EXPECT_EQ(gles_binary_binding_offset(&entry), expected[i].offset) << i;
        EXPECT_EQ(gles_binary_binding_bank(&entry), 0u) << i;
        EXPECT_EQ(leaf.elements_left, expected[i].elements_left) << i;
        EXPECT_EQ(leaf.size, 4u) << i;
        ASSERT_EQ(gles_binary_binding_range_count(&entry), expected[i].range_count) << i;
        if (!expected[i].range_count)
            continue;
        const gles_binary_range &range = gles_binary_binding_ranges(&entry)[0];
        EXPECT_EQ(range.register_offset, expected[i].first.register_offset) << i;
        EXPECT_EQ(range.uniform_offset, expected[i].first.uniform_offset) << i;
        EXPECT_EQ(range.size, expected[i].first.size) << i;
        EXPECT_EQ(range.uni_offset, expected[i].first.uni_offset) << i;
    }
    gles_binary_shader_release(shader);
}

TEST_F(binary_shader_test, sampler_and_image_bindings_and_their_slot_counts)
{
    cmpbe_chunk_TPSA read_only = { 16 }, read_write = { 64 };
    cmpbe_chunk_TYPE ro = {}, rw = {};
    ro.tpsa = &read_only;
    rw.tpsa = &read_write;
    struct slot_case {
        const char *what;
        bool read_only_image;
        uint32_t texture_slots;
    };
    /* Without a used read-only image, a sampler of code 14 needs a texture
     * slot for each sampler slot. */
    const slot_case cases[] = { { "with a read-only image", true, 2 }, { "without one", false, 4 } };
    for (const slot_case &sc : cases) {
        container_spec spec;
        spec.value_uniform = false;
        spec.samplers = { { 3, false, 0 }, { 0xFFFFFFFFu, false, 0 } };
        // In the second case the read-only image is still in the container but has no address, so
        // it gets no binding and doesn't count as used.
        spec.images = { symbol_of("rw", rw, 5), symbol_of("ro", ro, sc.read_only_image ? 1 : 0xFFFFFFFFu) };
        gles_binary_shader *shader = nullptr;
        ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK) << sc.what;
        EXPECT_EQ(shader->bindings[GLES_BINARY_TABLE_UNIFORMS].count, 0u);
        EXPECT_EQ(shader->leaf_count, 0u);
        const gles_binary_binding_array &samplers = shader->bindings[GLES_BINARY_TABLE_SAMPLERS];
        ASSERT_EQ(samplers.count, 1u) << sc.what; /* the unused sampler takes no slot */
        EXPECT_EQ(samplers.entries[0].kind, (uint32_t)GLES_BINARY_BINDING_TEXTURE);
        EXPECT_EQ(static_cast<const gles_binary_slot_record *>(samplers.entries[0].target)->address, 3u);
        // Slot counts are one more than the highest address, gaps included: a single sampler at
        // address 3 makes 4 slots, and the read-only image at address 1 makes 2 texture slots.
        EXPECT_EQ(shader->sampler_slot_count, 4u);
        EXPECT_EQ(shader->texture_slot_count, sc.texture_slots) << sc.what;
        const gles_binary_binding_array &writable = shader->bindings[GLES_BINARY_TABLE_WRITABLE_IMAGES];
        ASSERT_EQ(writable.count, 2u); /* read-write: two slots, one target */
        EXPECT_EQ(writable.entries[0].kind, (uint32_t)GLES_BINARY_BINDING_WRITABLE);
        ASSERT_NE(writable.entries[0].target, nullptr);
        EXPECT_EQ(*static_cast<const uint32_t *>(writable.entries[0].target), 5u);
        EXPECT_EQ(writable.entries[1].target, nullptr);
        // The read-write image at address 5 takes slots 5 and 6, hence 7. A write-only image there
        // would end at 6.
        EXPECT_EQ(shader->writable_slot_count, 7u);
        EXPECT_EQ(shader->bindings[GLES_BINARY_TABLE_READ_ONLY_IMAGES].count, sc.read_only_image ? 1u : 0u);
        gles_binary_shader_release(shader);
    }
}

/* The argument table finds an image by its symbol's address, the index the
 * code names it by; an image without an address is one the code never
 * reads. */
TEST_F(binary_shader_test, image_arguments_take_their_index_from_the_address)
{
    cmpbe_chunk_TPSA read_only = { 16 }, write_only = { 22 };
    cmpbe_chunk_TYPE ro = {}, wo = {};
    ro.tpsa = &read_only;
    wo.tpsa = &write_only;
    struct image_case {
        uint32_t address;
        uint8_t used;
        uint32_t index;
        uint32_t status;
    };
    // Address 0 is an index like any other; 0xFFFFFFFF is what marks the argument as unused.
    // 0x10000 is the first value that needs more than 16 bits, and it refuses the whole kernel
    // instead of being cut down to 0.
    const image_case cases[] = {
        { 3, 1, 3, GLES_BINARY_OK },
        { 0, 1, 0, GLES_BINARY_OK },
        { 0xFFFFFFFFu, 0, 0, GLES_BINARY_OK },
        { 0x10000, 0, 0, GLES_BINARY_NO_KERNEL }, /* no descriptor index that large */
    };
    for (const image_case &c : cases) {
        container_spec spec;
        spec.images = { symbol_of("kernel_param_0", ro, 7), symbol_of("kernel_param_1", wo, c.address) };
        spec.images[1].binding = 0xFFFF; /* GPU code leaves the binding unset */
        gles_binary_shader *shader = nullptr;
        ASSERT_EQ(load(spec, &shader), c.status) << c.address;
        if (c.status != GLES_BINARY_OK)
            continue;
        ASSERT_EQ(shader->arg_count, 2u);
        EXPECT_EQ(shader->args[0].descriptor_index, 7u);
        EXPECT_EQ(shader->args[1].used, c.used) << c.address;
        // An unused argument has no index to rely on, so the expected 0 in that row is never
        // compared.
        if (c.used) {
            EXPECT_EQ(shader->args[1].descriptor_index, c.index) << c.address;
        }
        gles_binary_shader_release(shader);
    }
}

TEST_F(binary_shader_test, kernel_parameters_resolve_through_the_tables_in_order)
{
    cmpbe_chunk_TPSA read_only = { 16 }, read_write = { 64 };
    cmpbe_chunk_TYPE ro = {}, rw = {};
    ro.tpsa = &read_only;
    rw.tpsa = &read_write;
    container_spec spec;
    spec.samplers = { { 3, false, 0 } };
    spec.images = { symbol_of("rw", rw, 5), symbol_of("ro", ro) };
    // The first name of each pair is what the argument is called and the second is the symbol it
    // resolves to. They differ in every pair, so using one for the other would show. The four
    // symbols come from the uniform, sampler, writable and read-only tables.
    spec.params = { { "v", "value" }, { "s", "smp" }, { "w", "rw" }, { "r", "ro" } };
    gles_binary_shader *shader = nullptr;
    ASSERT_EQ(load(spec, &shader), GLES_BINARY_OK);
    ASSERT_EQ(shader->kernel_arg_count, 4u);
    struct arg_case {
        const char *name;
        uint32_t kind;
        int32_t address;
        uint8_t flag;
    };
    // Address -1 stands for none: a plain uniform has no slot, and "ro" was written without an
    // address. The sampler and the read-write image give the addresses of their symbols, 3 and 5.
    const arg_case expected[4] = { { "v", GLES_BINARY_ARG_TYPED, -1, 0 }, { "s", GLES_BINARY_ARG_SAMPLER, 3, 1 },
                                   { "w", 12, 5, 0 }, { "r", 4, -1, 1 } };
    for (uint32_t i = 0; i < 4; ++i) {
        const gles_binary_kernel_arg &arg = shader->kernel_args[i];
        EXPECT_STREQ(arg.name, expected[i].name);
        EXPECT_EQ(arg.kind, expected[i].kind) << i;
        EXPECT_EQ(arg.address, expected[i].address) << i;
        EXPECT_EQ(arg.flag, expected[i].flag) << i;
        ASSERT_NE(arg.node, nullptr);
    }
    // The argument points at the table's own node and not at a copy, so both see the same type
    // tree and belong to the same shader.
    EXPECT_EQ(shader->kernel_args[0].node, shader->tables[GLES_BINARY_TABLE_UNIFORMS].nodes[0]);
    gles_binary_shader_release(shader);

    /* A parameter naming no symbol cannot be bound. */
    spec.params = { { "v", "value" }, { "x", "nothing" } };
    shader = reinterpret_cast<gles_binary_shader *>(&spec);
    EXPECT_EQ(load(spec, &shader), GLES_BINARY_NO_KERNEL);
    EXPECT_EQ(shader, nullptr);
}

} // namespace
