/* Program descriptors as bytes: vertex groups of two halves, fragment
 * depth and stencil writers, auxiliary fragment groups, stand-alone
 * fragment blocks, and a stage built with every allocation failing once. */
#include <string.h>

#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/tests/link_test_util.h"

namespace {

uint32_t get16(const uint8_t *d, uint32_t at)
{
    return d[at] | ((uint32_t)d[at + 1] << 8);
}
uint32_t get32(const uint8_t *d, uint32_t at)
{
    return get16(d, at) | (get16(d, at + 2) << 16);
}
uint64_t get64(const uint8_t *d, uint32_t at)
{
    return get32(d, at) | ((uint64_t)get32(d, at + 4) << 32);
}
float getf(const uint8_t *d, uint32_t at)
{
    const uint32_t bits = get32(d, at);
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

class link_descriptor_test : public link_test {
protected:
    std::vector<uint8_t> code = std::vector<uint8_t>(96, 0xa5);
    cmpbe_chunk_EBIN binaries[3] = {};
    cmpbe_chunk_SPDv spdv[3] = {};
    cmpbe_chunk_SPDf spdf = {};
    cmpbe_chunk_KTNE ktne[3] = {};
    cmpbe_chunk_CMMN common = {};
    link_stage stage;

    void SetUp() override
    {
        link_test::SetUp();
        for (int i = 0; i < 3; ++i) {
            binaries[i].objc.size = (uint32_t)code.size();
            binaries[i].objc.data = code.data();
            ktne[i].spdv = &spdv[i];
            binaries[i].ktne = &ktne[i];
        }
        common.ebin = binaries;
        link_stage_init(&stage, LINK_SLOT_VERTEX);
    }
    void TearDown() override
    {
        link_stage_free(&stage);
        link_test::TearDown();
    }
    int build(uint32_t kind, uint32_t n)
    {
        link_stage_free(&stage);
        link_stage_init(&stage, kind);
        stage.table_size_a = stage.table_size_b = 7;
        stage.input_locations = 5;
        stage.varying_locations = 9;
        stage.uniform_buffer_count = 2;
        common.nof_ebin = n;
        link_stage_code_list codes;
        int status = link_stage_code_copy_all(ctx, &codes, binaries, n);
        if (status == 0)
            status = link_stage_build(ctx, &stage, &codes, nullptr, &common);
        return status;
    }
};

TEST_F(link_descriptor_test, vertex_group_of_position_and_varying_halves)
{
    binaries[0].fsha.variant = cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT;
    binaries[0].fsha.nof_reg = 20;
    binaries[0].fsha.nof_rmu = 3;
    spdv[0].preload_vertex = 0x1234;
    binaries[1].fsha.variant = cmpbe_chunk_FSHA_variant_IS_ATTRIBUTE_VARIANT;
    binaries[1].fsha.nof_reg = 40;
    binaries[1].fsha.nof_rmu = 5;
    spdv[1].preload_vertex = 0x0321;
    binaries[1].fsha.flags = cmpbe_chunk_FSHA_flags_HAS_BARRIER;
    ASSERT_EQ(build(LINK_SLOT_VERTEX, 2), 0);
    ASSERT_EQ(stage.block_count, 1u) << "one group, one descriptor";
    ASSERT_EQ(stage.entry_count, 2u);
    EXPECT_EQ(stage.entries[0].block, &stage.blocks[0]);
    EXPECT_EQ(stage.entries[1].block, &stage.blocks[0]);
    EXPECT_NE(stage.blocks[0].tagged.record, nullptr);
    const uint8_t *d = stage.blocks[0].cpu;
    EXPECT_EQ(get64(d, 0), stage.variants[0].code_address);
    EXPECT_EQ(get64(d, 56), stage.variants[1].code_address);
    EXPECT_NE(get64(d, 0), get64(d, 56));
    EXPECT_EQ(get32(d, 48), 0x1234u | (3u << 15));
    EXPECT_EQ(get32(d, 52), 0x0321u | (5u << 15));
    EXPECT_EQ(get16(d, 8), 7u);
    EXPECT_EQ(get16(d, 10), 7u);
    EXPECT_EQ(get16(d, 12), 5u);
    EXPECT_EQ(get16(d, 14), 9u);
    EXPECT_EQ(d[16], 2u);
    EXPECT_EQ(d[17], 0x20u) << "main half within 32 registers, varying half not; no barrier bit for vertex";
    EXPECT_EQ(get16(d, 18), 1u << 11);
}

TEST_F(link_descriptor_test, fragment_descriptors_by_flags)
{
    struct row {
        uint32_t flags;
        uint32_t nof_reg;
        uint8_t byte17;
        uint32_t word18;
    };
    const row rows[] = {
        { 0, 8, 0x22, 0x800 },
        { cmpbe_chunk_FSHA_flags_DEPTH_BUFFER_WRITTEN | cmpbe_chunk_FSHA_flags_STENCIL_BUFFER_WRITTEN, 33, 0x03,
          0x1800 },
        { cmpbe_chunk_FSHA_flags_HAS_BARRIER | cmpbe_chunk_FSHA_flags_MODIFIES_COVERAGE, 32, 0x2a, 0x801 },
    };
    for (const row &r : rows) {
        cmpbe_chunk_EBIN b = {};
        b.fsha.flags = r.flags;
        b.fsha.nof_reg = r.nof_reg;
        cmpbe_chunk_PDSC pdsc = { 0x11, 0x22, 0xc0 };
        cmpbe_chunk_KTNE k = {};
        cmpbe_chunk_SPDf f = {};
        f.preload_fragment = 0x3;
        k.spdf = &f;
        k.pdsc = &pdsc;
        b.ktne = &k;
        link_stage_variant v = {};
        v.binary_flags = r.flags;
        v.code_address = 0x1000;
        uint8_t d[64];
        memset(d, 0xee, sizeof(d));
        const link_descriptor_stage tables = { 1, 1, 0, 0, 0 };
        const uint32_t index = 0;
        link_program_descriptor_fill(d, 64, LINK_SLOT_FRAGMENT, &tables, &v, &b, &index, 1);
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.flags);
        EXPECT_EQ(d[17], r.byte17);
        EXPECT_EQ(get16(d, 18), r.word18 | 0xc000u) << "primary wait bits 6 and 7 at 14 and 15";
        EXPECT_EQ(get32(d, 48), 0x83u);
        EXPECT_EQ(get16(d, 60), 0x11u);
        EXPECT_EQ(get16(d, 62), 0x22u);
        EXPECT_EQ(get64(d, 0), 0x1000u);
    }
}

TEST_F(link_descriptor_test, auxiliary_fragment_group_sets_up_both_halves)
{
    binaries[0].fsha.flags = cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;
    binaries[0].ktne = nullptr;
    ASSERT_EQ(build(LINK_SLOT_FRAGMENT, 1), 0);
    ASSERT_EQ(stage.block_count, 1u);
    const link_descriptor_block &b = stage.blocks[0];
    ASSERT_NE(b.tagged.record, nullptr);
    ASSERT_EQ(b.size, 128u);
    const uint8_t *d = b.cpu;
    EXPECT_EQ(get16(d, 12), 0u) << "no slot counts for auxiliary shaders";
    EXPECT_EQ(get16(d, 14), 0u);
    EXPECT_EQ(get16(d, 18), (1u << 11) | (1u << 5) | (1u << 6));
    EXPECT_EQ(get16(d, 32), 0xffffu);
    EXPECT_EQ(get32(d, 64), 0u);
    EXPECT_EQ(get32(d, 68), 0x122122u);
    EXPECT_EQ(get64(d, 80), 0u);
    const float floats[6] = { 0, 0, 127, 127, 0, 1 };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(getf(d, 96 + 4 * i), floats[i]) << i;
    EXPECT_EQ(get32(d, 120), 0u);
    EXPECT_EQ(get16(d, 124), 127u);
    EXPECT_EQ(get16(d, 126), 127u);
    EXPECT_EQ(stage.first_aux_entry, nullptr) << "a single variant is not sorted";
}

TEST_F(link_descriptor_test, block_memory_by_kind)
{
    struct row {
        uint32_t kind;
        int tagged;
        bool has_handle;
        uint32_t size;
    };
    const row rows[] = {
        { LINK_SLOT_COMPUTE, 0, true, 64 },   { LINK_SLOT_GEOMETRY, 1, true, 64 },
        { LINK_SLOT_FRAGMENT, 0, false, 64 }, { LINK_SLOT_FRAGMENT, 1, true, 128 },
        { 6, 1, false, 0 },
    };
    for (const row &r : rows) {
        link_descriptor_block b;
        ASSERT_EQ(link_descriptor_block_alloc(&b, ctx, r.kind, r.tagged), 0);
        EXPECT_EQ(b.tagged.record != nullptr, r.has_handle) << r.kind;
        EXPECT_EQ(b.size, r.size) << r.kind;
        EXPECT_EQ(b.cpu != nullptr, r.size != 0);
        link_descriptor_block_flush(&b);
        link_descriptor_block_free(&b);
        EXPECT_EQ(b.cpu, nullptr);
    }
    link_descriptor_block_free(nullptr);
}

TEST_F(link_descriptor_test, allocation_failures_while_building_a_stage)
{
    binaries[0].fsha.variant = cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT;
    binaries[1].fsha.variant = cmpbe_chunk_FSHA_variant_IS_ATTRIBUTE_VARIANT;
    binaries[2].fsha.variant = cmpbe_chunk_FSHA_variant_IS_PILOTEE_VARIANT;
    const link_books before = link_books_of(ctx);
    int failures = 0;
    for (int n = 1;; ++n) {
        linkp_fail_alloc = n;
        const int status = build(LINK_SLOT_VERTEX, 3);
        const bool injected = linkp_fail_alloc == 0;
        linkp_fail_alloc = 0;
        link_stage_free(&stage);
        if (!injected) {
            ASSERT_EQ(status, 0);
            break;
        }
        ++failures;
        EXPECT_TRUE(status == 1 || status == 2) << "allocation " << n << " status " << status;
    }
    /* Records and copies 4, scratch, variants, three uploads, blocks
     * array, two descriptors, entries, selection answers. */
    EXPECT_EQ(failures, 14);
    EXPECT_EQ(link_books_of(ctx).channel_bytes[0], before.channel_bytes[0]);
    /* Offsets beyond the binary's storage: the container is refused. */
    binaries[2].fsha.offset = 64;
    binaries[2].fsha.tls_size = 16;
    EXPECT_EQ(build(LINK_SLOT_VERTEX, 3), 3);
}

} // namespace
