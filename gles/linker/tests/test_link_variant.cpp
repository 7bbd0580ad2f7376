/* Stage binaries as variants: code copies in the link's chunk, the upload
 * read back from GPU memory, relocations, flags, render-target tables, the
 * fragment output summary, forged containers and allocation failures. */
#include <string.h>

#include <cstdlib>
#include <random>

#include "gles/linker/src/zuno_link_variant.h"
#include "gles/linker/tests/link_test_util.h"

namespace {

// Holds one container binary, the bytes it points to and one variant. The tests fill in ebin and
// load it through ctx, which comes from the base class.
class link_variant_test : public link_test {
protected:
    std::vector<uint8_t> code_bytes;
    cmpbe_chunk_EBIN ebin = {};
    link_stage_variant variant = {};

    void TearDown() override
    {
        // The variant was loaded with the base's ctx, so it is given back before the base tears
        // down. Tests that never load one pass the zeroed struct here.
        link_variant_free(&variant);
        link_test::TearDown();
    }
    // Fills the code with bytes fixed by the seed, so the same seed gives the same code. ebin
    // points straight into code_bytes: resizing the vector anywhere else would leave that pointer
    // stale. With n = 0 the data pointer is null.
    void set_code(size_t n, uint32_t seed)
    {
        std::mt19937 rng(seed);
        code_bytes.resize(n);
        for (uint8_t &b : code_bytes)
            b = (uint8_t)rng();
        ebin.objc.size = (uint32_t)n;
        ebin.objc.data = code_bytes.empty() ? nullptr : code_bytes.data();
    }
};

uint32_t test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    // Base 0 lets the variable be decimal or, with a 0x prefix, hexadecimal. Text that is not a
    // number gives seed 0.
    return s ? (uint32_t)strtoul(s, nullptr, 0) : 0x5eed1u;
}

TEST_F(link_variant_test, code_is_copied_into_the_chunk_and_uploaded_aligned)
{
    const uint32_t seed = test_seed();
    // Prints the seed with any failure, so that the same bytes can be produced again through the
    // environment variable.
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    set_code(300, seed);
    // Chosen just above multiples of 16 to show rounding up: 17 becomes storage_offset 2 and 33
    // becomes storage_size 3 in the checks below.
    ebin.fsha.offset = 17;
    ebin.fsha.tls_size = 33;
    ebin.fsha.nof_reg = 31;
    ebin.fsha.nof_rmu = 12;
    ebin.fsha.flags = cmpbe_chunk_FSHA_flags_HAS_TEXTURE;
    ebin.fsha.variant = cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT;
    ebin.aux_idx = 3;
    // The extra bit 8 must not reach the variant, where rt_num is expected to be 5.
    ebin.rt_num = 0x105;

    link_stage_code_list list;
    ASSERT_EQ(link_stage_code_copy_all(ctx, &list, &ebin, 1), 0);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.codes[0].binary, &ebin);
    EXPECT_NE(list.codes[0].code, ebin.objc.data) << "the link reads its own copy";
    ASSERT_EQ(list.codes[0].length, 300u);
    EXPECT_EQ(memcmp(list.codes[0].code, code_bytes.data(), 300), 0);

    ASSERT_EQ(link_variant_load(ctx, &variant, &list.codes[0], LINK_SLOT_VERTEX, nullptr, nullptr), 0);
    EXPECT_NE(variant.code_address, 0u);
    EXPECT_EQ(variant.code_address % 128, 0u);
    // Reads the uploaded code back and compares it with the source bytes, so it has to run before
    // set_code(0) empties code_bytes.
    EXPECT_EQ(link_test_read_code(variant, 300), code_bytes);
    EXPECT_EQ(variant.storage_offset, 2u);
    EXPECT_EQ(variant.storage_size, 3u);
    EXPECT_EQ(variant.registers, 31u);
    EXPECT_EQ(variant.uniform_registers, 12u);
    EXPECT_EQ(variant.binary_flags, (uint32_t)cmpbe_chunk_FSHA_flags_HAS_TEXTURE);
    EXPECT_EQ(variant.variant_flags, 0x100u);
    EXPECT_EQ(variant.aux_index, 3u);
    EXPECT_EQ(variant.rt_num, 5u);
    EXPECT_EQ(variant.relocation_count, 0u) << "no stage block: no relocations";

    /* No code: no GPU memory, every other field still filled. */
    link_stage_variant empty = {};
    // Changes the code alone. The header fields set above stay in ebin, which is why storage_size
    // is still 3 for the empty variant.
    set_code(0, seed);
    link_stage_code none;
    ASSERT_EQ(link_stage_code_ref(ctx, &none, &ebin, 1), 0);
    ASSERT_EQ(link_variant_load(ctx, &empty, &none, LINK_SLOT_VERTEX, nullptr, nullptr), 0);
    EXPECT_EQ(empty.code_address, 0u);
    EXPECT_EQ(empty.code_memory.record, nullptr);
    EXPECT_EQ(empty.storage_size, 3u);
    link_variant_free(&empty);
    link_variant_free(nullptr);
}

TEST_F(link_variant_test, relocations_resolve_against_the_stage_uniforms)
{
    cmpbe_chunk_SYMB symbols[2] = {};
    // The upper 16 bits of an address are the buffer and the lower 16 the offset in it: 0x00010040
    // is buffer 1, offset 0x40.
    symbols[0].address = 0x00010040;
    symbols[1].address = 0x00030010;
    cmpbe_chunk_CMMN common = {};
    common.suni.count = 2;
    common.suni.symb = symbols;
    cmpbe_chunk_RLOC rloc[4] = {
        { 0xfffe, 7, 12, 9 },
        { 0xffff, 3, 4, 2 },
        { 1, 5, 8, 3 },
        { 0, 0, 0, 1 },
    };
    ebin.fsha.nof_rmu = 4;
    ebin.nof_rloc = 4;
    ebin.rloc = rloc;
    set_code(64, 1);
    // Copies of ebin, so its relocations, register count and code must be set by now. The second
    // copy then gets 9 registers against 4.
    cmpbe_chunk_EBIN others[2] = { ebin, ebin };
    others[1].fsha.nof_rmu = 9;
    common.nof_ebin = 2;
    common.ebin = others;
    cmpbe_chunk_CVER cver = {};
    // Copies common by value, so a later change to common would not reach the tree under root.
    cver.cmmn = common;
    cmpbe_chunk_QCF2 root = {};
    root.cver = &cver;

    link_stage_code code;
    ASSERT_EQ(link_stage_code_ref(ctx, &code, &ebin, 0), 0);
    // A reference, unlike the copy in the test above, keeps pointing at the container's own bytes,
    // so code_bytes must outlive it.
    EXPECT_EQ(code.code, ebin.objc.data);
    ASSERT_EQ(link_variant_load(ctx, &variant, &code, LINK_SLOT_VERTEX, &root, &common), 0);
    ASSERT_EQ(variant.relocation_count, 4u);
    struct row {
        int32_t buffer;
        uint32_t offset, register_offset;
        uint64_t size;
    };
    // Ordinary rows add the relocation's offset to the symbol's: symbol 1 is buffer 3, offset
    // 0x10, and 0x10 + 8 = 0x18. Indices 0xffff and 0xfffe become buffers -1 and -2. For -1 the
    // offset 4 is raised by 0x20000, and for both the size is not carried over: 2 becomes 4 and 9
    // becomes 2.
    const row expected[4] = {
        { -2, 12, 7, 2 },
        { -1, 0x20004, 3, 4 },
        { 3, 0x18, 5, 3 },
        { 1, 0x40, 0, 1 },
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(variant.relocations[i].buffer, expected[i].buffer);
        EXPECT_EQ(variant.relocations[i].offset, expected[i].offset);
        EXPECT_EQ(variant.relocations[i].register_offset, expected[i].register_offset);
        EXPECT_EQ(variant.relocations[i].size, expected[i].size);
    }
    // The loaded binary itself has 4 registers; the 9 of its neighbour decides: 8 x 9 = 72.
    EXPECT_EQ(variant.uniform_register_bytes, 72u) << "8 x the largest over the stage's binaries";

    /* A relocation naming a uniform the stage lacks is refused. */
    link_stage_variant forged = {};
    // The stage has two uniforms, so 2 is the first index out of range. ebin points at this array,
    // and code refers to ebin, so the next load sees the change.
    rloc[3].sym_idx = 2;
    EXPECT_EQ(link_variant_load(ctx, &forged, &code, LINK_SLOT_VERTEX, &root, &common), 3);
    link_variant_free(&forged);
    // After a refused load and a free, no pointer is left that a second free could release again.
    EXPECT_EQ(forged.relocations, nullptr);
    EXPECT_EQ(forged.code_memory.record, nullptr);
}

TEST_F(link_variant_test, variant_flags_by_stage_kind)
{
    struct row {
        uint32_t variant_bits, binary_flags, kind, flags;
    };
    // The same bit means different things per stage: 0x1 | 0x100 yields 0x200 | 0x400 for
    // tessellation evaluation but is part of another set for vertex. Bits foreign to a stage are
    // dropped, so 0x3fff on compute leaves 0x2000, and kind 6 gives 0. HAS_RAW_FORMAT comes from
    // the binary flags and counts for fragment but not for vertex.
    const row rows[] = {
        { cmpbe_chunk_FSHA_variant_IS_PILOTEE_VARIANT, 0, LINK_SLOT_COMPUTE, 0x2000 },
        { 0x1 | 0x2 | 0x80 | 0x100, 0, LINK_SLOT_VERTEX, 0x40 | 0x20 | 0x80 | 0x100 },
        { cmpbe_chunk_FSHA_variant_IS_NO_INDEX_BUFFER_VARIANT, 0, LINK_SLOT_TESS_CONTROL, 0x800 },
        { 0x1 | 0x100, 0, LINK_SLOT_TESS_EVALUATION, 0x200 | 0x400 },
        { cmpbe_chunk_FSHA_variant_IS_GEOMETRY_COUNT_VARIANT, 0, LINK_SLOT_GEOMETRY, 0x1000 },
        { 0x20 | 0x40 | 0x800 | 0x10, 0, LINK_SLOT_FRAGMENT, 0x10000 | 0x20000 | 0x40000 | 0x80000 },
        { 0x1000 | 0x80 | 0x8 | 0x2000, cmpbe_chunk_FSHA_flags_HAS_RAW_FORMAT, LINK_SLOT_FRAGMENT,
          0x100000 | 0x200000 | 0x400000 | 0x1000000 | 0x800000 },
        { cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT, cmpbe_chunk_FSHA_flags_HAS_RAW_FORMAT, LINK_SLOT_VERTEX, 0x100 },
        { 0x3fff, 0, LINK_SLOT_COMPUTE, 0x2000 },
        { 0x3fff, 0xffffffffu, 6, 0 },
    };
    for (const row &r : rows)
        EXPECT_EQ(link_variant_flags_from_binary(r.variant_bits, r.binary_flags, r.kind), r.flags)
            << "kind " << r.kind << " bits 0x" << std::hex << r.variant_bits;
}

TEST_F(link_variant_test, fragment_render_target_tables_and_forged_indices)
{
    uint8_t index[4] = { 0, 5, 2, 7 };
    uint32_t types[4] = { cmpbe_chunk_TPGE_scalar_type_FLOAT, cmpbe_chunk_TPGE_scalar_type_UINT,
                          cmpbe_chunk_TPGE_scalar_type_SINT, cmpbe_chunk_TPGE_scalar_type_BOOL };
    uint32_t sizes[4] = { 3, 3, 1, 2 };
    // 0xffffffff means no return address and leaves 0 in the table, whereas 0 is a real offset and
    // yields the start of the code.
    uint32_t returns[4] = { 0x40, 0xffffffffu, 0x10, 0x0 };
    cmpbe_chunk_SPDf spdf = {};
    spdf.rt_count = 4;
    spdf.rt_index = index;
    spdf.type = types;
    spdf.size = sizes;
    spdf.return_addr = returns;
    cmpbe_chunk_KTNE ktne = {};
    ktne.spdf = &spdf;
    ebin.ktne = &ktne;
    set_code(40, 2);
    link_stage_code code;
    ASSERT_EQ(link_stage_code_ref(ctx, &code, &ebin, 1), 0);
    ASSERT_EQ(link_variant_load(ctx, &variant, &code, LINK_SLOT_FRAGMENT, nullptr, nullptr), 0);
    // The return addresses are 32-bit, so they are built from the lower half of the code address.
    const uint32_t low = (uint32_t)variant.code_address;
    // The slot is the render-target index, not the position in the container's table: the third
    // entry has index 2 and its format lands in formats[2].
    const uint32_t formats[8] = { 6, 0, 4, 0, 0, 0, 0, 0 };
    const uint32_t rets[8] = { low + 0x40, 0, low + 0x10, 0, 0, 0, 0, low };
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(variant.rt_formats[i], formats[i]) << i;
        EXPECT_EQ(variant.rt_returns[i], rets[i]) << i;
    }

    /* The same binary as a vertex stage keeps no render-target tables. */
    link_stage_variant vertex = {};
    ASSERT_EQ(link_variant_load(ctx, &vertex, &code, LINK_SLOT_VERTEX, nullptr, nullptr), 0);
    EXPECT_EQ(vertex.rt_returns[0], 0u);
    link_variant_free(&vertex);

    /* Render-target indices are container data: 8 and above, or more
     * targets than exist, or a missing array fail with 3. */
    struct forged_case {
        uint8_t index;
        uint32_t count;
        bool drop_returns;
    };
    const forged_case cases[] = { { 8, 4, false }, { 255, 4, false }, { 0, 9, false }, { 0, 4, true } };
    for (const forged_case &c : cases) {
        // Nine entries, so that a count of 9 is backed by real data and the refusal comes from the
        // count itself. The indices in that row are all below 8.
        uint8_t bad[9] = { 0, 1, 2, 3, 4, 5, 6, 7, 0 };
        bad[1] = c.index;
        spdf.rt_index = bad;
        spdf.rt_count = c.count;
        uint32_t t9[9] = {}, s9[9] = {}, r9[9] = {};
        spdf.type = t9;
        spdf.size = s9;
        spdf.return_addr = c.drop_returns ? nullptr : r9;
        link_stage_variant forged = {};
        EXPECT_EQ(link_variant_load(ctx, &forged, &code, LINK_SLOT_FRAGMENT, nullptr, nullptr), 3)
            << "index " << (int)c.index << " count " << c.count;
        // A refused table must not be left half filled, even though entry 0 was valid before the
        // bad one.
        for (uint32_t v : forged.rt_formats)
            EXPECT_EQ(v, 0u);
        link_variant_free(&forged);
    }
}

TEST_F(link_variant_test, fragment_output_summary)
{
    const uint32_t aux = cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;
    const uint32_t mrt = cmpbe_chunk_FSHA_flags_HAS_MRT_MASK;
    struct row {
        uint32_t count;
        uint32_t flags[2];
        // With the MRT flag this is a mask of targets: 0b1010 gives a count of 4 from its highest
        // bit and write mask 0xf0f0, one hex digit per target. Without the flag it is passed on as
        // a value, so 3 still gives write mask 0xf.
        uint32_t rt_num[2];
        link_fragment_outputs out;
    };
    // Binaries flagged as auxiliary are skipped, whichever place they have: in the row with rt_num
    // 9 and 1, the result is 1. Flag 0x80 sets bit 0 of local_storage_use, and 0x100 sets bit 1
    // and raises the target count to 2.
    const row rows[] = {
        { 0, { 0, 0 }, { 0, 0 }, { 1, 0, 0, 0, 0 } },
        { 1, { 0, 0 }, { 0, 0 }, { 1, 0, 0xf, 0, 0 } },
        { 1, { mrt, 0 }, { 0b1010, 0 }, { 4, 0, 0xf0f0, 0b1010, 0 } },
        { 1, { mrt, 0 }, { 0, 0 }, { 1, 0, 0, 0, 0 } },
        { 1, { aux | mrt, 0 }, { 0, 0 }, { 1, 0, 0, 0, 0 } },
        { 2, { aux, 0x100 }, { 9, 1 }, { 2, 0, 0xff, 1, 2 } },
        { 1, { 0x80, 0 }, { 0, 0 }, { 1, 0, 0xf, 0, 1 } },
        { 1, { 0x180, 0 }, { 0, 0 }, { 2, 0, 0xff, 0, 3 } },
        { 1, { 0x1 | 0x4 | 0x10, 0 }, { 0, 0 }, { 1, 0xf + 0x1000000 + 0xff0000, 0xf, 0, 0 } },
        { 2, { 0x4, aux }, { 3, 1 }, { 1, 0x1000000, 0xf, 3, 0 } },
    };
    for (const row &r : rows) {
        cmpbe_chunk_EBIN binaries[2] = {};
        for (int i = 0; i < 2; ++i) {
            binaries[i].fsha.flags = r.flags[i];
            binaries[i].rt_num = r.rt_num[i];
        }
        cmpbe_chunk_CMMN common = {};
        common.nof_ebin = r.count;
        common.ebin = binaries;
        // The row with count 0 passes null, which must still give a count of one target with
        // nothing written.
        const link_fragment_outputs got = link_fragment_output_info(r.count ? &common : nullptr);
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.flags[0] << " rt 0x" << r.rt_num[0]);
        EXPECT_EQ(got.rt_count, r.out.rt_count);
        EXPECT_EQ(got.read_word, r.out.read_word);
        EXPECT_EQ(got.write_mask, r.out.write_mask);
        EXPECT_EQ(got.rt_value, r.out.rt_value);
        EXPECT_EQ(got.local_storage_use, r.out.local_storage_use);
    }
}

TEST_F(link_variant_test, allocation_failures_leave_nothing_behind)
{
    cmpbe_chunk_SYMB symbol = {};
    cmpbe_chunk_CMMN common = {};
    common.suni.count = 1;
    common.suni.symb = &symbol;
    // One relocation against symbol 0, so that the load also has to allocate its relocation table.
    cmpbe_chunk_RLOC rloc = { 0, 0, 0, 1 };
    ebin.nof_rloc = 1;
    ebin.rloc = &rloc;
    set_code(256, 3);
    const link_books before = link_books_of(ctx);
    int failures = 0;
    // Makes the first allocation fail, then the second, and so on, until a pass gets through with
    // no failure. Four allocations mean five passes.
    for (int n = 1;; ++n) {
        linkp_fail_alloc = n;
        link_stage_code_list list = {};
        int status = link_stage_code_copy_all(ctx, &list, &ebin, 1);
        link_stage_variant v = {};
        if (status == 0)
            status = link_variant_load(ctx, &v, &list.codes[0], LINK_SLOT_VERTEX, nullptr, &common);
        // The counter has reached 0 if the failure took place. It must be read before the next
        // line resets it, and the reset comes before the free so that nothing later in the pass is
        // made to fail.
        const bool injected = linkp_fail_alloc == 0;
        linkp_fail_alloc = 0;
        link_variant_free(&v);
        // n was larger than the number of allocations, so this pass ran undisturbed and has to
        // succeed.
        if (!injected) {
            EXPECT_EQ(status, 0);
            break;
        }
        ++failures;
        EXPECT_TRUE(status == 1 || status == 2) << "allocation " << n << " status " << status;
        EXPECT_EQ(v.code_memory.record, nullptr);
        EXPECT_EQ(v.relocations, nullptr);
    }
    EXPECT_EQ(failures, 4) << "two copies, the GPU code, the relocations";
    /* The chunk's copies go with the chunk; GPU and heap memory are back. */
    const link_books after = link_books_of(ctx);
    // Compared once after the loop, so a leak in any of the passes, failed or not, would show.
    EXPECT_EQ(after.channel_bytes[0], before.channel_bytes[0]);
}

} // namespace
