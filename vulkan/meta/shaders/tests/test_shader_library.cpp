/* The internal shader library: the identifier order and the entry table,
 * registration in identifier order with its stop rule, the shape and the
 * invariants of all 66 trees, and the interfaces checked against an
 * independent compiler's reflection of the same blocks written in GLSL. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/tests/vk_test_util.h"

/* The structures the programs declare lie where the host's records have
 * them. */
#define VKP_STRUCT(name, size) static_assert(sizeof(name) == (size), #name);
// A wrong offset stops the build, not a test run, and the message names the structure and member.
// Only the offset is compared here; the type, count and used_by columns are accepted and dropped.
#define VKP_FIELD(structure, member, offset, type, count, used_by) \
    static_assert(offsetof(structure, member) == (offset), #structure "." #member);
#include "vulkan/meta/shaders/vkp_internal_shader_structs.def"

namespace {

// Searches linearly because the table is ordered by stage and not by identifier, so an identifier
// cannot serve as an index. Returns null for an identifier without a row.
const vkp_internal_shader_entry *row_of(uint32_t id)
{
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library)
        if (row.id == static_cast<int32_t>(id))
            return &row;
    return nullptr;
}

// Callers dereference the result at once, so a name passed here must be spelled exactly as in the
// table.
const vkp_internal_shader_entry *row_named(const char *name)
{
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library)
        if (!strcmp(row.name, name))
            return &row;
    return nullptr;
}

// Relies on a tree holding either a compute or a fragment chunk; every_tree_has_the_library_shape
// checks that exactly one of the two is set. A tree with neither would be read through a null
// pointer.
const cmpbe_chunk_CMMN &common_of(const cmpbe_chunk_QCF2 *root)
{
    return root->ccom ? root->ccom->cmmn : root->cfra->cmmn;
}

// Goes by the stored size and needs no terminator. The size must not count one either, or
// comparisons such as text(k.name) == "main" would fail.
std::string text(const cmpbe_chunk_STRI &s)
{
    return std::string(reinterpret_cast<const char *>(s.data), s.size);
}

// The sum of the six symbol counts converts to true when at least one is nonzero. Uniform buffer
// sizes are left out because they follow from the uniform symbols.
bool has_symbols(const cmpbe_chunk_CMMN &c)
{
    return c.sinp.count + c.sout.count + c.suni.count + c.simg.count + c.ssmp.count + c.s3bo.count;
}

/* Bytes from a member's offset to the end of its last component: a run-time
 * array counts one element, a structure ends at its last member. */
uint32_t extent(const cmpbe_chunk_TYPE &t)
{
    // Components are taken as four bytes wide, so a three-component vector ends 12 bytes after its
    // offset even where its stride is 16.
    if (t.tpge)
        return 4u * t.tpge->vector_size;
    // All elements but the last count with their stride, the last with its own extent. Four
    // three-component vectors at stride 16 give 3 * 16 + 12 = 60, not 64. An element must be a
    // vector or a structure; an array of arrays has no stride to read here.
    if (t.tpar) {
        const cmpbe_chunk_TYPE &e = t.tpar->element_type;
        const uint32_t n = t.tpar->array_size ? t.tpar->array_size : 1;
        const uint32_t stride = e.tpge ? e.tpge->stride : e.tpst->stride;
        return (n - 1) * stride + extent(e);
    }
    // The maximum over all members is taken, so the result does not depend on the order in which
    // they are listed.
    uint32_t end = 0;
    for (uint32_t i = 0; i < t.tpst->nof_members; ++i)
        end = std::max(end, t.tpst->tpse[i].offset + extent(t.tpst->tpse[i].type));
    return end;
}

// Does for an interface block what extent does for a structure. With a scalar at 0 and a
// three-component vector at 16 it gives 28, not a size rounded up to 32.
uint32_t block_extent(const cmpbe_chunk_TPIB *block)
{
    uint32_t end = 0;
    for (uint32_t i = 0; i < block->nof_members; ++i)
        end = std::max(end, block->tpse[i].offset + extent(block->tpse[i].type));
    return end;
}

/* The bytes a symbol occupies in its uniform buffer. */
uint32_t uniform_bytes(const cmpbe_chunk_SYMB &s)
{
    // Unlike extent, an array counts its last element at full stride: 6 elements at stride 8 take
    // 48 bytes. A uniform symbol that is not a block must be a sized array of scalars or vectors.
    if (s.type.tpib)
        return s.type.tpib->stride;
    return s.type.tpar->array_size * s.type.tpar->element_type.tpge->stride;
}

/* A calling fake of the cache: records the calls, fails at one key. */
struct create_call {
    // The key is the program identifier that vkpp_register_programs passes on. The root is kept as
    // a pointer, so tests check that the very tree of the row arrived and not an equal copy.
    uint64_t key;
    const cmpbe_chunk_QCF2 *root;
    uint32_t stage;
};
// The create callback is a plain function pointer without a user argument of its own, so the fake
// shares its log and its failing key with the tests through these variables. The registration
// fixture resets both.
std::vector<create_call> calls;
// No identifier reaches this value, so by default no call fails.
uint64_t fail_key = UINT64_MAX;
// A marker that is not null, so a slot nobody wrote can be told from one that was set to null. It
// is compared and never dereferenced.
vkp_program_record *const untouched = reinterpret_cast<vkp_program_record *>(0x5a5a);

// Gives each key an address of its own, 0x1005 for key 5, so a program stored in the wrong slot
// shows up. The identifiers used here stay far below the key that would produce the untouched
// marker.
vkp_program_record *fake_program(uint64_t key)
{
    return reinterpret_cast<vkp_program_record *>(static_cast<uintptr_t>(0x1000 + key));
}

int fake_create(vkp_internal_program_cache *, uint64_t key, const cmpbe_chunk_QCF2 *root,
                uint32_t stage, vkp_program_record **out)
{
    // Recorded before the failure check, so the failing call is part of the log.
    calls.push_back({ key, root, stage });
    // Leaves *out alone, which lets a test see that the slot of a failed program keeps its marker.
    // The value 7 is merely nonzero and easy to recognise when it is handed through.
    if (key == fail_key)
        return 7;
    *out = fake_program(key);
    return 0;
}

struct registration : ::testing::Test {
    vkp_program_record *slots[VKP_INTERNAL_SHADER_COUNT];
    void SetUp() override
    {
        calls.clear();
        fail_key = UINT64_MAX;
        std::fill(std::begin(slots), std::end(slots), untouched);
    }
};

} // namespace

// An identifier is the rank of its name in byte order. Finding a row for each of 0 to 65 among
// exactly 66 rows also shows that no identifier is missing or used twice.
TEST(vk_shader_library, identifiers_are_the_byte_order_of_the_names)
{
    std::vector<std::string> names;
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library)
        names.push_back(row.name);
    ASSERT_EQ(names.size(), 66u);
    std::sort(names.begin(), names.end());  /* byte-wise: upper case before '_' */
    for (uint32_t id = 0; id < names.size(); ++id) {
        const vkp_internal_shader_entry *row = row_of(id);
        ASSERT_NE(row, nullptr) << id;
        // One side is a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(row->name, names[id]) << id;
    }
    // The loop above would accept any numbering that agrees with the sorted names; these three
    // pairs pin actual numbers, so a renamed program that shifts its neighbours is noticed.
    EXPECT_STREQ(row_of(2)->name, "copy_buffer");
    EXPECT_STREQ(row_of(18)->name, "crc_flags_pilot");
    EXPECT_STREQ(row_of(65)->name, "xfb_prepare");
}

// The 63 compute rows and 3 fragment rows make up the 66. Registration looks rows up by identifier
// and works with any row order, so this order is checked only here.
TEST(vk_shader_library, compute_rows_come_first_and_fragment_rows_last)
{
    for (uint32_t i = 0; i < 63; ++i)
        EXPECT_EQ(vkp_internal_shader_library[i].stage, VKP_STAGE_COMPUTE) << i;
    const int32_t fragment_ids[3] = { 18, 23, 34 };
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vkp_internal_shader_library[63 + i].stage, VKP_STAGE_FRAGMENT);
        EXPECT_EQ(vkp_internal_shader_library[63 + i].id, fragment_ids[i]);
    }
}

// The cache may be null because the fake ignores it. The position in the call log equals the key,
// which shows that the order of calls follows the identifiers although the rows do not.
TEST_F(registration, creates_every_program_in_identifier_order)
{
    EXPECT_EQ(vkpp_register_programs(vkp_internal_shader_library, VKP_INTERNAL_SHADER_COUNT, slots,
                                     nullptr, fake_create),
              0);
    ASSERT_EQ(calls.size(), 66u);
    for (uint32_t id = 0; id < 66; ++id) {
        EXPECT_EQ(calls[id].key, id);
        EXPECT_EQ(calls[id].root, row_of(id)->tree) << id;
        EXPECT_EQ(calls[id].stage, row_of(id)->stage) << id;
        EXPECT_EQ(slots[id], fake_program(id)) << id;
    }
}

// Identifiers 0 to 19 succeed and 20 fails, which makes 21 calls. The status 7 comes back
// unchanged, the first 20 slots stay filled, and slots 20 to 65 keep the marker because nothing is
// rolled back or tried after the failure.
TEST_F(registration, stops_at_the_first_failure)
{
    fail_key = 20;
    EXPECT_EQ(vkpp_register_programs(vkp_internal_shader_library, VKP_INTERNAL_SHADER_COUNT, slots,
                                     nullptr, fake_create),
              7);
    EXPECT_EQ(calls.size(), 21u);
    for (uint32_t id = 0; id < 66; ++id)
        EXPECT_EQ(slots[id], id < 20 ? fake_program(id) : untouched) << id;
}

// One gap lies in the middle and one at the very end. Both are passed over without an error,
// leaving 66 - 2 = 64 calls.
TEST_F(registration, an_identifier_without_a_row_is_skipped)
{
    std::vector<vkp_internal_shader_entry> rows;
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library)
        if (row.id != 5 && row.id != 65)
            rows.push_back(row);
    EXPECT_EQ(vkpp_register_programs(rows.data(), rows.size(), slots, nullptr, fake_create), 0);
    EXPECT_EQ(calls.size(), 64u);
    EXPECT_EQ(slots[5], untouched);
    EXPECT_EQ(slots[65], untouched);
    // Slot 64 is filled by the last of the 64 calls, so slots are indexed by identifier and do not
    // close up after a gap.
    EXPECT_EQ(slots[64], fake_program(64));
}

TEST_F(vk_sim_test, two_devices_get_distinct_programs)
{
    VkInstance instance = create_instance();
    VkPhysicalDevice pd = physical_device(instance);
    VkDevice devices[2] = {};
    for (VkDevice &d : devices)
        ASSERT_EQ(create_device(pd, nullptr, &d), VK_SUCCESS);
    vkp_program_record *const *a = vkp_device_from_handle(devices[0])->context.backend->programs;
    vkp_program_record *const *b = vkp_device_from_handle(devices[1])->context.backend->programs;
    // The addresses are compared while both devices are alive. Had the first been destroyed
    // earlier, the second could have received the same memory and the comparison would say
    // nothing.
    for (uint32_t id = 0; id < 66; ++id) {
        EXPECT_NE(a[id], nullptr);
        EXPECT_NE(a[id], b[id]) << id;
    }
    // Devices are children of the instance and have to be destroyed before it.
    for (VkDevice d : devices)
        vkDestroyDevice(d, nullptr);
    vkDestroyInstance(instance, nullptr);
}

/* ---- The trees --------------------------------------------------------------- */

TEST(vk_shader_library, every_tree_has_the_library_shape)
{
    uint32_t with_thread_storage = 0;
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library) {
        // One loop covers all the programs, so the trace is what tells which one a failure belongs
        // to.
        SCOPED_TRACE(row.name);
        const cmpbe_chunk_QCF2 *root = row.tree;
        const bool compute = row.stage == VKP_STAGE_COMPUTE;
        EXPECT_EQ(root->version, 28u);
        EXPECT_EQ(root->vehw.core, 18u);
        EXPECT_EQ(root->vehw.major, 0);
        EXPECT_EQ(root->vehw.minor, 0);
        // Together with the next check this means exactly one of the two stage chunks, matching
        // the row's stage. common_of depends on it.
        EXPECT_EQ(root->ccom != nullptr, compute);
        EXPECT_EQ(root->cfra != nullptr, !compute);
        EXPECT_TRUE(!root->cble && !root->cver && !root->ctsc && !root->ctse && !root->cgeo &&
                    !root->ssrc && !root->d3ds && !root->variants && !root->momd);

        const cmpbe_chunk_CMMN &c = common_of(root);
        EXPECT_EQ(c.vela.lang, 7u);
        // An assertion that ends the test, because ebin[0] is read right below and throughout the
        // other tests.
        ASSERT_EQ(c.nof_ebin, 1u);
        const cmpbe_chunk_EBIN &e = c.ebin[0];
        EXPECT_EQ(e.rt_num, 0u);
        EXPECT_EQ(e.aux_idx, 0xFFFFFFFFu);
        EXPECT_TRUE(!e.entrypoint_name && !e.dbug && !e.grel && !e.fd3d && !e.xpta && !e.fnmd);
        EXPECT_EQ(e.fsha.offset, 0u);
        EXPECT_EQ(e.fsha.variant, 0u);
        EXPECT_TRUE(e.fsha.nof_reg == 32 || e.fsha.nof_reg == 64);
        if (e.fsha.tls_size) {
            ++with_thread_storage;
            EXPECT_EQ(e.fsha.tls_size % 4, 0u);
            EXPECT_LE(e.fsha.tls_size, 256u);
        }
        // The whole flag word has to equal one of the three values for its stage, so a new
        // combination of known bits fails as well and must be added here on purpose.
        const std::vector<uint32_t> flags = compute
            ? std::vector<uint32_t>{ 0x0, 0x40000, 0x50000 }
            : std::vector<uint32_t>{ 0x800000, 0x800008, 0x840000 };
        EXPECT_NE(std::find(flags.begin(), flags.end(), e.fsha.flags), flags.end());

        /* Compiled code, as the simulator's digest table knows it; or the
         * placeholder code: the simulator's model clause, then zeros. */
        const zuno_sim_program_digest *d = zuno_sim_program_digests;
        // The digest table ends with an entry whose identifier is ZUNO_SIM_NO_PROGRAM. The search
        // stops there when the program is not listed, and that end entry then selects the
        // placeholder branch.
        while (d->id != ZUNO_SIM_NO_PROGRAM && d->id != static_cast<uint32_t>(row.id))
            ++d;
        if (d->id != ZUNO_SIM_NO_PROGRAM) {
            EXPECT_EQ(e.objc.size, d->code_bytes);
            EXPECT_EQ(zuno_sim_code_digest(e.objc.data, e.objc.size), d->digest);
            // The magic is what marks placeholder code, so compiled code must not begin with it.
            EXPECT_NE(memcmp(e.objc.data, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES), 0);
        } else {
            // Guards the fixed offsets read below: the identifier lies in bytes 8 to 11 and the
            // revision in bytes 12 to 15.
            ASSERT_GE(e.objc.size, ZUNO_SIM_MODEL_CLAUSE_BYTES);
            EXPECT_EQ(e.objc.size % 16, 0u);
            EXPECT_EQ(memcmp(e.objc.data, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES), 0);
            uint32_t words[2];
            // Copied out because the code is a byte array, which need not be aligned for 32-bit
            // reads.
            memcpy(words, e.objc.data + 8, 8);
            EXPECT_EQ(words[0], static_cast<uint32_t>(row.id));
            EXPECT_EQ(words[1], VKP_INTERNAL_SHADER_REVISION);
            for (uint32_t i = 16; i < e.objc.size; ++i)
                ASSERT_EQ(e.objc.data[i], 0) << i;
        }
        // All ones means there is no data section. Otherwise it starts after the first 16 bytes
        // and inside the code, so an offset equal to the code size is refused.
        EXPECT_TRUE(e.data_section_offset == 0xFFFFFFFF ||
                    (e.data_section_offset >= 16 && e.data_section_offset < e.objc.size));

        ASSERT_NE(e.ktne, nullptr);
        ASSERT_NE(e.vlkn, nullptr);
        EXPECT_EQ(e.vlkn->offset_first_sw_blend, 0u);
        // Set for the fragment programs and clear for the compute programs, without exception.
        EXPECT_EQ(e.ktne->allow_forward_pixel_kill, !compute);
        EXPECT_EQ(e.ktne->pdsc != nullptr, !strcmp(row.name, "modify_depth"));
        if (e.ktne->pdsc) {
            EXPECT_EQ(e.ktne->pdsc->primary_shader_wait, 64u);
        }
        if (compute) {
            const cmpbe_chunk_KERN &k = root->ccom->kern;
            EXPECT_EQ(text(k.name), "main");
            EXPECT_EQ(k.nof_kpar, 0u);
            EXPECT_EQ(k.thread_limit_hint, 0u);
            ASSERT_NE(k.workgroup_size, nullptr);
            EXPECT_TRUE(k.workgroup_local_size == 0 || k.workgroup_local_size == 128 ||
                        k.workgroup_local_size == 512);
            // Workgroups may be merged exactly where the local size is 0; a program with 128 or
            // 512 bytes must have this cleared.
            EXPECT_EQ(e.ktne->allow_merging_workgroups, k.workgroup_local_size == 0);
            ASSERT_NE(e.ktne->spdc, nullptr);
            EXPECT_EQ(e.ktne->spdf, nullptr);
        } else {
            EXPECT_EQ(e.ktne->allow_merging_workgroups, 0u);
            ASSERT_NE(e.ktne->spdf, nullptr);
            EXPECT_EQ(e.ktne->spdf->rt_count, 0u);
            EXPECT_EQ(e.ktne->spdc, nullptr);
        }
    }
    // A fixed total, so a program that gains or loses thread storage is noticed even when its size
    // passes the range checks above.
    EXPECT_EQ(with_thread_storage, 6u);
}

TEST(vk_shader_library, interface_invariants_of_every_tree)
{
    uint32_t with_interfaces = 0;
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library) {
        SCOPED_TRACE(row.name);
        const cmpbe_chunk_CMMN &c = common_of(row.tree);
        const cmpbe_chunk_EBIN &e = c.ebin[0];
        if (!has_symbols(c)) {
            /* Filled when the passes that run the program are built. */
            EXPECT_EQ(e.nof_rloc, 0u);
            EXPECT_EQ(c.ubuf.count, 0u);
            continue;
        }
        ++with_interfaces;

        /* nof_rmu: the end of the highest range in 8-byte slots. */
        uint32_t end = 0;
        // Takes the maximum because the ranges need not be sorted. The division rounds up: a
        // highest end of 20 bytes gives (20 + 7) / 8 = 3 slots, and no ranges give 0.
        for (uint32_t i = 0; i < e.nof_rloc; ++i)
            end = std::max<uint32_t>(end, e.rloc[i].reg_offset + e.rloc[i].size);
        EXPECT_EQ(e.fsha.nof_rmu, (end + 7) / 8);

        /* Uniform symbols: address = buffer x 65536 + offset; ubuf holds the
         * buffers up to the highest one used, the others empty; each symbol
         * lists its own ranges. */
        std::vector<uint32_t> expected_ubuf;
        for (uint32_t i = 0; i < c.suni.count; ++i) {
            const cmpbe_chunk_SYMB &s = c.suni.symb[i];
            // Bit 4 marks a symbol that the code uses. The values tested in this file combine it
            // with others: 36 is a used block and 32 the same block unused.
            if (!(s.flags & 4)) {
                /* A uniform block the code never reads: no address, no
                 * buffer, nothing preloaded. */
                EXPECT_EQ(s.flags, 32u) << text(s.name);
                EXPECT_EQ(s.address, 0xFFFFFFFFu) << text(s.name);
                EXPECT_EQ(s.nof_rloc, 0u) << text(s.name);
                continue;
            }
            const uint32_t buffer = s.address >> 16;
            // The buffer follows from the semantics: 1 goes to buffer 0, 2 to buffer 1, anything
            // else to buffer 10. Buffer 10 gives the address 655360, and the shift above turns
            // that back into 10.
            const uint32_t expected_buffer = s.semantics == 1 ? 0 : s.semantics == 2 ? 1 : 10;
            EXPECT_EQ(s.address, expected_buffer * 65536) << text(s.name);
            // Growing with zeros leaves the skipped buffers at size 0. A program whose only used
            // symbol sits in buffer 10 ends up with eleven entries, ten of them zero.
            if (expected_ubuf.size() <= buffer)
                expected_ubuf.resize(buffer + 1, 0);
            expected_ubuf[buffer] = uniform_bytes(s);
            uint32_t own = 0;
            for (uint32_t r = 0; r < e.nof_rloc; ++r) {
                // sym_idx is the position in the uniform table, so this picks out the ranges of
                // the current symbol. Its own list must hold them in the same order as the
                // program's list.
                if (e.rloc[r].sym_idx != i)
                    continue;
                // Stops before the symbol's list would be read past its end; the count check after
                // the loop catches the opposite case, a list with entries left over.
                ASSERT_LT(own, s.nof_rloc);
                EXPECT_EQ(memcmp(&s.rloc[own++], &e.rloc[r], sizeof(e.rloc[r])), 0);
                EXPECT_LE(e.rloc[r].uni_offset + e.rloc[r].size, uniform_bytes(s));
            }
            EXPECT_EQ(own, s.nof_rloc);
        }
        // Comparing whole vectors also refuses surplus entries after the highest buffer in use.
        EXPECT_EQ(std::vector<uint32_t>(c.ubuf.sizes, c.ubuf.sizes + c.ubuf.count), expected_ubuf);

        /* Storage blocks: address = binding; a block ends at its last member;
         * the address table covers every binding the code touches, and a
         * program that touches none has no table. */
        bool uses_set = false;
        // One more than the highest binding in use, and 0 when none is used, so it can be compared
        // directly with the length of the address table.
        uint32_t bindings = 0;
        for (uint32_t i = 0; i < c.s3bo.count; ++i) {
            const cmpbe_chunk_SYMB &s = c.s3bo.symb[i];
            EXPECT_EQ(s.address, s.binding);
            EXPECT_TRUE(s.flags == 36 || s.flags == 32) << text(s.name);
            ASSERT_NE(s.type.tpib, nullptr);
            EXPECT_EQ(s.type.tpib->layout, 7u);
            EXPECT_EQ(s.type.tpib->kind, 1u);
            EXPECT_EQ(s.type.tpib->stride, block_extent(s.type.tpib)) << text(s.name);
            // Storage blocks and images both feed the set bitmask checked below, but only storage
            // blocks raise the binding count, since images have no entry in the address table.
            uses_set = uses_set || (s.flags & 4);
            if (s.flags & 4)
                bindings = std::max<uint32_t>(bindings, s.binding + 1u);
        }
        for (uint32_t i = 0; i < c.simg.count; ++i) {
            EXPECT_EQ(c.simg.symb[i].address, c.simg.symb[i].binding);
            uses_set = uses_set || (c.simg.symb[i].flags & 4);
        }
        // The address table is looked for at position 0 only, so it must be the first uniform
        // symbol; the count is tested first because the list may be empty.
        const bool table = c.suni.count && text(c.suni.symb[0].name) == "gl_zuno_SSBOCompute";
        EXPECT_EQ(table, bindings != 0);
        if (table) {
            // Not an equality: the table may be longer than the declared blocks need, for it also
            // covers bindings the code reaches without declaring a block.
            EXPECT_GE(c.suni.symb[0].type.tpar->array_size, bindings);
            /* A size table, where there is one, has an entry per address. */
            if (c.suni.count > 1 && c.suni.symb[1].semantics == 2) {
                EXPECT_EQ(c.suni.symb[1].type.tpar->array_size, c.suni.symb[0].type.tpar->array_size);
            }
        }
        EXPECT_EQ(e.vlkn->used_set_bitmask, uses_set ? 1u : 0u);
        for (uint32_t i = 0; i < c.sinp.count; ++i) {
            const cmpbe_chunk_SYMB &s = c.sinp.symb[i];
            if (s.semantics == 0) {
                /* A memory view: flags 38, 6 where the code never reads it. */
                EXPECT_EQ(s.address, s.location) << text(s.name);
                EXPECT_TRUE(s.flags == 38 || s.flags == 6) << text(s.name);
            } else {
                EXPECT_EQ(s.address, 0xFFFFFFFFu) << text(s.name); /* built-in */
            }
        }
        for (uint32_t i = 0; i < c.sout.count; ++i) {
            EXPECT_EQ(c.sout.symb[i].address, c.sout.symb[i].location);
            EXPECT_EQ(c.sout.symb[i].flags, 38u);
        }
    }
    EXPECT_EQ(with_interfaces, 64u); /* all but crc_flags_pilot and modify_depth */
}

// The invariants test derives its expectations from the trees themselves; the literal numbers here
// catch a change that stays consistent but alters what the host has to bind.
TEST(vk_shader_library, sizes_the_interfaces_state)
{
    struct ubuf_case { const char *entry; std::vector<uint32_t> sizes; };
    const ubuf_case cases[] = {
        { "copy_buffer", { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12 } },
        { "begin_subpass", { 24 } },
        { "execute_secondary", { 48 } },
        { "compute_pilots", {} },
    };
    // copy_buffer keeps its 12 bytes in buffer 10 behind ten empty entries, whereas begin_subpass
    // and execute_secondary use buffer 0 alone. compute_pilots has symbols but no uniform buffer
    // at all.
    for (const ubuf_case &c : cases) {
        const cmpbe_chunk_UBUF &u = common_of(row_named(c.entry)->tree).ubuf;
        EXPECT_EQ(std::vector<uint32_t>(u.sizes, u.sizes + u.count), c.sizes) << c.entry;
    }
    /* dispatch_indirect reads 12 bytes at binding 0 and 100 at binding 2. */
    const cmpbe_chunk_SSYM &blocks = common_of(row_named("dispatch_indirect")->tree).s3bo;
    ASSERT_EQ(blocks.count, 3u);
    EXPECT_EQ(blocks.symb[0].type.tpib->stride, 12u);
    EXPECT_EQ(blocks.symb[2].type.tpib->stride, 100u);
    /* A V8 variant sees its one destination binding under both names. */
    const cmpbe_chunk_SSYM &images = common_of(row_named("copy_image_uncompressed_V8DEPTH")->tree).simg;
    ASSERT_EQ(images.count, 3u);
    EXPECT_EQ(text(images.symb[2].name), "dstImage2");
    EXPECT_EQ(images.symb[2].binding, images.symb[1].binding);
}

namespace {

// Returns null for a missing name, which some tests use to check that a symbol is absent.
const cmpbe_chunk_SYMB *symbol_named(const cmpbe_chunk_SSYM &table, const char *name)
{
    for (uint32_t i = 0; i < table.count; ++i)
        if (text(table.symb[i].name) == name)
            return &table.symb[i];
    return nullptr;
}

/* Entries of a binding table (gl_zuno_SSBOCompute or gl_zuno_SSBOMaxSize),
 * 0 without one. */
uint32_t table_entries(const cmpbe_chunk_CMMN &c, const char *name)
{
    const cmpbe_chunk_SYMB *s = symbol_named(c.suni, name);
    return s ? s->type.tpar->array_size : 0;
}

} // namespace

/* The emulation programs' blocks and tables as the passes that bind them
 * count on: records at their block sizes (a block ends at its last member),
 * address tables that cover undeclared bindings, size tables only where
 * sizes are read. */
TEST(vk_shader_library, emulation_blocks_and_tables)
{
    const struct {
        const char *entry, *block;
        uint32_t binding, bytes;
    } blocks[] = {
        { "geom_layer", "desc_", 1, 172 },
        { "geom_allocator", "non_rmu_buffer_", 2, 100 },
        { "geom_allocator", "output_job_", 4, 184 },
        { "pg_query", "_SHADERS_SSBO_PG_QUERY_RESULT", 4, 4 },
        { "pg_query_prepare", "_SHADERS_SSBO_PG_QUERY_GEOM_DESCRIPTION", 2, 172 },
        { "remove_adjacency", "_SHADERS_SSBO_REMOVE_ADJACENCY_TILER_JOB", 2, 256 },
        { "tess_pass2_patch", "desc_", 1, 136 },
        { "tess_pass2_allocator", "tiler_job_", 8, 256 },
        { "tess_pass1_QUAD", "connectivity_length_table_", 0, 4 },
        { "tess_pass4_index", "_connectivity_table", 0, 4 },
        { "xfb_prepare", "xfb_desc_", 0, 56 },
        { "xfb_prepare", "geom_desc_", 6, 172 },
        { "xfb_capture_slow", "xfb_buffers_", 1, 8 },
    };
    for (const auto &b : blocks) {
        SCOPED_TRACE(std::string(b.entry) + " " + b.block);
        const cmpbe_chunk_SYMB *s = symbol_named(common_of(row_named(b.entry)->tree).s3bo, b.block);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->binding, b.binding);
        EXPECT_EQ(s->type.tpib->stride, b.bytes);
    }
    // The columns are entries of the address table, entries of the size table and declared blocks.
    // Addresses can exceed blocks: tess_pass2_allocator_IDVS declares 12 blocks and still has 13
    // entries, since leaving out binding 7 does not move the later bindings down.
    const struct {
        const char *entry;
        uint32_t addresses, sizes, blocks;
    } tables[] = {
        { "geom_block", 2, 0, 1 },         { "geom_allocator", 6, 6, 6 },
        { "pg_query", 5, 0, 2 },           { "pg_query_prepare", 4, 0, 4 },
        { "tess_pass1_ISOLINE", 0, 0, 1 }, { "tess_pass1_TRIANGLE", 1, 0, 1 },
        { "tess_pass2_sum", 2, 0, 1 },     { "tess_pass2_allocator", 13, 13, 13 },
        { "tess_pass2_allocator_IDVS", 13, 13, 12 },
        { "tess_pass2_allocator_GEOMETRY", 13, 13, 12 },
        { "tess_pass3_index_QUAD", 0, 0, 1 },
        { "tess_pass3_index_QUAD_TRIANGLEOUT", 1, 0, 1 },
        { "tess_pass3_point_TRIANGLE", 0, 0, 0 },
        { "tess_pass4_point", 0, 0, 0 },   { "xfb_prepare", 7, 7, 7 },
        { "xfb_capture_fast", 1, 0, 1 },   { "xfb_capture_slow", 4, 4, 3 },
    };
    for (const auto &t : tables) {
        SCOPED_TRACE(t.entry);
        const cmpbe_chunk_CMMN &c = common_of(row_named(t.entry)->tree);
        EXPECT_EQ(table_entries(c, "gl_zuno_SSBOCompute"), t.addresses);
        EXPECT_EQ(table_entries(c, "gl_zuno_SSBOMaxSize"), t.sizes);
        EXPECT_EQ(c.s3bo.count, t.blocks);
    }
    /* The allocator without an evaluation job lacks binding 7, the one
     * continuing into a geometry shader binding 8. */
    EXPECT_EQ(symbol_named(common_of(row_named("tess_pass2_allocator_IDVS")->tree).s3bo, "eval_job_"),
              nullptr);
    EXPECT_EQ(symbol_named(common_of(row_named("tess_pass2_allocator_GEOMETRY")->tree).s3bo, "tiler_job_"),
              nullptr);
}

/* What a program declares and never touches is not marked used, so the
 * host may leave it unbound; the capture programs' views are arrays of 64
 * consecutive locations. */
TEST(vk_shader_library, declared_but_unused_and_view_arrays)
{
    const struct {
        const char *entry, *input;
    } idle_inputs[] = {
        { "tess_pass1_ISOLINE", "tess_level_inner" },
        { "tess_pass4_index_GEOMETRY", "index_buffer_uvec4" },
    };
    // Counting idle inputs over all programs first and checking two named ones afterwards proves
    // that these two are the complete set.
    uint32_t idle = 0;
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library) {
        const cmpbe_chunk_SSYM &inputs = common_of(row.tree).sinp;
        for (uint32_t i = 0; i < inputs.count; ++i)
            idle += inputs.symb[i].semantics == 0 && inputs.symb[i].flags == 6;
    }
    EXPECT_EQ(idle, 2u);
    for (const auto &c : idle_inputs) {
        const cmpbe_chunk_SYMB *s = symbol_named(common_of(row_named(c.entry)->tree).sinp, c.input);
        ASSERT_NE(s, nullptr) << c.entry;
        EXPECT_EQ(s->flags, 6u) << c.entry;
    }
    /* The isoline pass-3 programs read nothing of the parameter block: no
     * address, no uniform buffer; the point-mode index program reads
     * output_primitive only and leaves the length table untouched. */
    for (const char *entry : { "tess_pass3_index_ISOLINE", "tess_pass3_point_ISOLINE" }) {
        const cmpbe_chunk_CMMN &c = common_of(row_named(entry)->tree);
        const cmpbe_chunk_SYMB *block = symbol_named(c.suni, "default_uniform_buffer");
        ASSERT_NE(block, nullptr) << entry;
        EXPECT_EQ(block->flags, 32u) << entry;
        EXPECT_EQ(block->address, 0xFFFFFFFFu) << entry;
        // The declaration keeps its full 52 bytes although nothing is read from it; only the
        // address, the used bit and the buffer size disappear.
        EXPECT_EQ(block->type.tpib->stride, 52u) << entry;
        EXPECT_EQ(c.ubuf.count, 0u) << entry;
    }
    const cmpbe_chunk_CMMN &point_mode = common_of(row_named("tess_pass3_index_TRIANGLE")->tree);
    const cmpbe_chunk_TPIB *parameters = symbol_named(point_mode.suni, "default_uniform_buffer")->type.tpib;
    // Use is tracked per member as well: a member that the code reads has flag 4, its unread
    // neighbours in the same block have 0.
    for (uint32_t i = 0; i < parameters->nof_members; ++i)
        EXPECT_EQ(parameters->tpse[i].flags, text(parameters->tpse[i].name) == "output_primitive" ? 4u : 0u);
    EXPECT_EQ(symbol_named(point_mode.s3bo, "connectivity_length_table_")->flags, 32u);
    // The length table is this program's only possible use of the set, and it is unused, so the
    // mask stays 0 and no set has to be bound.
    EXPECT_EQ(row_named("tess_pass3_index_TRIANGLE")->tree->ccom->cmmn.ebin[0].vlkn->used_set_bitmask, 0u);

    const cmpbe_chunk_CMMN &slow = common_of(row_named("xfb_capture_slow")->tree);
    ASSERT_EQ(slow.sout.count, 2u);
    EXPECT_EQ(text(slow.sout.symb[0].name), "index_buffer");
    EXPECT_EQ(slow.sout.symb[0].location, 0u);
    EXPECT_EQ(text(slow.sout.symb[1].name), "outputs");
    // The 64 views follow the index buffer at location 0 and so take locations 1 to 64.
    EXPECT_EQ(slow.sout.symb[1].location, 1u);
    ASSERT_NE(slow.sout.symb[1].type.tpar, nullptr);
    EXPECT_EQ(slow.sout.symb[1].type.tpar->array_size, 64u);
    EXPECT_EQ(slow.sout.symb[1].type.tpar->element_type.tpge->stride, 1u);
    const cmpbe_chunk_CMMN &fast = common_of(row_named("xfb_capture_fast")->tree);
    ASSERT_EQ(fast.sinp.count, 2u);
    EXPECT_EQ(fast.sinp.symb[0].type.tpar->array_size, 64u);
    EXPECT_EQ(fast.sout.symb[0].location, 0u);
}

/* The writer accepts every tree (its checks are the container's), and what
 * the reader makes of the bytes writes the same bytes again. */
TEST(vk_shader_library, trees_are_valid_containers)
{
    // Owns every allocation of the three streams and frees it when the test ends, also when an
    // assertion leaves the test early. The read tree and the stream data therefore stay valid for
    // the whole comparison.
    struct arena {
        std::vector<void *> blocks;
        ~arena() { for (void *b : blocks) free(b); }
    } memory;
    auto alloc = [](void *user, size_t size) -> void * {
        // malloc may return null for a size of 0, which a caller could take for a failure, so at
        // least one byte is requested.
        void *p = malloc(size ? size : 1);
        static_cast<arena *>(user)->blocks.push_back(p);
        return p;
    };
    // Does nothing on purpose: the arena frees each block once at the end, and freeing here too
    // would free it twice.
    auto release = [](void *, void *) {};
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library) {
        SCOPED_TRACE(row.name);
        cmpbe_chunk_stream written, input, again;
        written.user_data = input.user_data = again.user_data = &memory;
        ASSERT_EQ(cmpbe_chunk_stream_init(&written, alloc, release, nullptr), 0);
        ASSERT_EQ(cmpbe_chunk_write_QCF2(&written, row.tree), 0);
        cmpbe_chunk_read_stream_init(&input, alloc, release, nullptr, written.data,
                                     written.available);
        cmpbe_chunk_QCF2 *read = nullptr;
        ASSERT_EQ(cmpbe_chunk_read_QCF2(&input, &read), 0);
        ASSERT_EQ(cmpbe_chunk_stream_init(&again, alloc, release, nullptr), 0);
        ASSERT_EQ(cmpbe_chunk_write_QCF2(&again, read), 0);
        // Sizes are compared first so that memcmp stays inside both buffers. Bytes are compared
        // instead of trees because the pointers inside two trees differ even when their contents
        // agree.
        ASSERT_EQ(again.available, written.available);
        EXPECT_EQ(memcmp(again.data, written.data, written.available), 0);
    }
}

/* ---- The interfaces against glslangValidator's reflection ------------------- */

namespace {

struct reflected_variable {
    uint32_t offset, end;
};
struct reflection {
    std::map<std::string, reflected_variable> variables;
    std::map<std::string, uint32_t> block_sizes;
};

// The case labels are the OpenGL type enumerants that the tool prints in hexadecimal. An unknown
// type counts as 0 bytes, so a block that ends in one fails the stride check in check_block until
// the type is added.
uint32_t gl_type_bytes(uint32_t type)
{
    switch (type) {
    case 0x1404: case 0x1405: case 0x1406: return 4;  /* int, uint, float */
    case 0x8B53: case 0x8DC6: case 0x8B50: return 8;  /* ivec2, uvec2, vec2 */
    case 0x8DC7: return 12;                           /* uvec3 */
    case 0x8B55: case 0x8DC8: case 0x8B52: return 16; /* ivec4, uvec4, vec4 */
    default: return 0;
    }
}

/* Runs the reflection of a fixture; false when the tool cannot be run. */
FILE *start_reflection(const std::string &fixture)
{
    const std::string command = "cd " ZUNO_SHADER_FIXTURES " && glslangValidator -l -q "
                                "--reflect-all-block-variables " + fixture + " 2>&1";
    // popen returns while the tool is still working, which allows many fixtures to run side by
    // side. read_reflection has to be called on the result, because that is where the pipe is
    // closed.
    return popen(command.c_str(), "r");
}

/* Reads the reflection that start_reflection started; false when the tool
 * could not be run or refused the fixture. */
bool read_reflection(FILE *pipe, reflection *out)
{
    if (!pipe)
        return false;
    // The headings of the output switch the section, and lines outside the two known sections are
    // ignored. Headings contain a colon themselves, so they must be recognised before a line is
    // split at its colon.
    enum { NONE, VARIABLES, BLOCKS } section = NONE;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        if (!strncmp(line, "Uniform reflection:", 19)) {
            section = VARIABLES;
            continue;
        }
        if (!strncmp(line, "Uniform block reflection:", 25)) {
            section = BLOCKS;
            continue;
        }
        if (strchr(line, ':') == nullptr || line[0] == '\n' || !strncmp(line, "Buffer", 6) ||
            !strncmp(line, "Pipeline", 8)) {
            if (!strncmp(line, "Buffer", 6))
                section = NONE;
            continue;
        }
        const std::string name(line, strchr(line, ':') - line);
        unsigned offset = 0, type = 0, size = 0, array_stride = 0;
        if (section == VARIABLES &&
            sscanf(strchr(line, ':'), ": offset %u, type %x, size %u", &offset, &type, &size) == 3) {
            // The 13 skips the searched text, which is eleven letters and two spaces. Without the
            // field the stride stays 0 and the variable counts as a single element.
            if (const char *a = strstr(line, " arrayStride "))
                array_stride = (unsigned)strtoul(a + 13, nullptr, 10);
            /* A run-time array (size 0) counts one element. */
            const unsigned elements = size ? size : 1;
            // Four elements of 16 bytes at offset 16 with stride 16 end at 16 + 3 * 16 + 16 = 80.
            out->variables[name] = { offset, offset + (elements - 1) * array_stride + gl_type_bytes(type) };
        } else if (section == BLOCKS) {
            const char *s = strstr(line, " size ");
            if (s)
                out->block_sizes[name] = (uint32_t)strtoul(s + 6, nullptr, 10);
        }
    }
    // The loop has read up to the end of the output, so the tool is not stuck on a full pipe when
    // pclose waits for it. A nonzero exit status makes the result unusable.
    return pclose(pipe) == 0;
}

/* Every leaf of a member: its dotted name as the reflection spells it and
 * its offset from the block's start. */
void leaves(const std::string &name, uint32_t offset, const cmpbe_chunk_TYPE &t,
            std::map<std::string, uint32_t> *out)
{
    // Only structures are entered. A plain array is a single leaf under its bare name, at the
    // offset of its first element.
    const cmpbe_chunk_TYPE *element = t.tpar ? &t.tpar->element_type : &t;
    if (!element->tpst) {
        (*out)[name] = offset;
        return;
    }
    /* The reflection names the members of the first element of an array
     * of structures. */
    const std::string prefix = name + (t.tpar ? "[0]." : ".");
    for (uint32_t i = 0; i < element->tpst->nof_members; ++i) {
        const cmpbe_chunk_TPSE &m = element->tpst->tpse[i];
        // Member offsets count from the start of their structure, so they are added up on the way
        // down. A member x at 4 in an array items at 16 becomes items[0].x at 20.
        leaves(prefix + text(m.name), offset + m.offset, m.type, out);
    }
}

/* The bytes the last member of a block takes as GLSL declares it (a
 * structure padded, a run-time array one element). */
uint32_t declared_end(const cmpbe_chunk_TPIB *block)
{
    // Needs at least one member, and takes the last one listed as the one that ends the block.
    const cmpbe_chunk_TPSE &last = block->tpse[block->nof_members - 1];
    const cmpbe_chunk_TYPE *t = last.type.tpar ? &last.type.tpar->element_type : &last.type;
    const uint32_t n = last.type.tpar && last.type.tpar->array_size ? last.type.tpar->array_size : 1;
    // This is where the result parts from block_extent. A structure of 28 bytes padded to 32, as a
    // run-time array at offset 16, ends at 48 here and at 44 there.
    const uint32_t stride = t->tpst ? t->tpst->stride : extent(*t);
    return last.offset + n * stride;
}

// Checks two different sizes: the tool's block size against the padded end, and the tree's stride
// against the end of the furthest leaf. An assertion in here leaves only this function, so the
// caller goes on with the next block.
void check_block(const std::string &entry, const std::string &name, const cmpbe_chunk_TPIB *block,
                 const reflection &r)
{
    SCOPED_TRACE(entry + " " + name);
    auto size = r.block_sizes.find(name);
    ASSERT_NE(size, r.block_sizes.end()) << "block not reflected";
    EXPECT_EQ(size->second, declared_end(block));
    std::map<std::string, uint32_t> tree_leaves;
    for (uint32_t i = 0; i < block->nof_members; ++i)
        leaves(text(block->tpse[i].name), block->tpse[i].offset, block->tpse[i].type, &tree_leaves);
    uint32_t end = 0;
    // Runs from the tree to the reflection, so each leaf of the tree must be known to the tool
    // under the same name and offset. The ends come from the tool, which keeps the stride check
    // independent of extent.
    for (const auto &leaf : tree_leaves) {
        auto v = r.variables.find(leaf.first);
        ASSERT_NE(v, r.variables.end()) << leaf.first;
        EXPECT_EQ(v->second.offset, leaf.second) << leaf.first;
        end = std::max(end, v->second.end);
    }
    EXPECT_EQ(block->stride, end) << "a block ends at its last member";
}

/* The fixture of an entry: its own, or the one of the family that shares
 * its interface. */
std::string fixture_of(const std::string &entry)
{
    // The first matching prefix wins, so a longer prefix must stand before a shorter one that it
    // begins with. tess_pass2_allocator_IDVS has to match the allocator row before tess_pass2_
    // would catch it, while tess_pass2_sum falls through to tess_pass2_scan.comp.
    static const char *const families[][2] = {
        { "copy_image_uncompressed", "copy_image_uncompressed" },
        { "copy_image", "copy_image" },
        { "index_scan", "index_scan" },
        { "geom_block", "geom_scan" },
        { "geom_layer", "geom_scan" },
        { "geom_sum", "geom_scan" },
        { "tess_pass1_", "tess_pass1" },
        { "tess_pass2_allocator", "tess_pass2_allocator" },
        { "tess_pass2_", "tess_pass2_scan" },
        { "tess_pass3_", "tess_pass3" },
        { "tess_pass4_index", "tess_pass4_index" },
    };
    for (const auto &f : families)
        if (entry.rfind(f[0], 0) == 0)
            return std::string(f[1]) + ".comp";
    // An entry without a family, such as xfb_prepare, uses the fixture of its own name.
    return entry + ".comp";
}

} // namespace

TEST(vk_shader_library, interfaces_match_glslang_reflection)
{
    // A machine without the tool skips the test instead of failing it; once the tool is there, a
    // fixture that it refuses is a failure.
    if (system("glslangValidator --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "glslangValidator is not installed";
    /* The blocks of every entry that has any. */
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, const cmpbe_chunk_TPIB *>>>> entries;
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library) {
        const cmpbe_chunk_CMMN &c = common_of(row.tree);
        std::vector<std::pair<std::string, const cmpbe_chunk_TPIB *>> blocks;
        for (uint32_t i = 0; i < c.s3bo.count; ++i)
            blocks.push_back({ text(c.s3bo.symb[i].name), c.s3bo.symb[i].type.tpib });
        // The uniform list also holds the address and size tables, which are arrays without a
        // block type and have nothing to compare here.
        for (uint32_t i = 0; i < c.suni.count; ++i)
            if (c.suni.symb[i].type.tpib)
                blocks.push_back({ text(c.suni.symb[i].name), c.suni.symb[i].type.tpib });
        if (!blocks.empty())
            entries.push_back({ row.name, blocks });
    }
    /* One reflection per fixture, all running at once: entries of one
     * family share theirs. */
    std::map<std::string, FILE *> running;
    for (const auto &e : entries)
        if (!running.count(fixture_of(e.first)))
            running[fixture_of(e.first)] = start_reflection(fixture_of(e.first));
    std::map<std::string, reflection> reflected;
    std::map<std::string, bool> ran;
    // Reads and closes every pipe before the first assertion below, which could otherwise leave
    // the test with tools still running. A tool whose turn comes later simply waits once its pipe
    // is full.
    for (const auto &r : running)
        ran[r.first] = read_reflection(r.second, &reflected[r.first]);
    uint32_t checked = 0;
    for (const auto &e : entries) {
        ASSERT_TRUE(ran[fixture_of(e.first)]) << e.first;
        for (const auto &b : e.second)
            check_block(e.first, b.first, b.second, reflected[fixture_of(e.first)]);
        ++checked;
    }
    EXPECT_EQ(checked, 61u); /* all with an interface but compute_pilots and tess_pass4_point */
}
