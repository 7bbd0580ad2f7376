/* Tile-buffer builders: the depth and stencil reads with and without the
 * sample loop, the descriptors of both encodings, raw outputs by format
 * code, pixel-local-storage members, the raw tile-buffer reads and the
 * last fragment colour. */
#include <algorithm>
#include <set>
#include <vector>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "translate_test_util.h"

namespace {

/* Revisions: one-read and f56 (kq8), sample loop and f56 (kq4), sample
 * loop without f56 (kq1). */
constexpr uint32_t single_f56 = 0x110000;
constexpr uint32_t loop_f56 = 0x130000;
constexpr uint32_t loop_plain = 0x0c0000;

const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type F16 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 1);
const cmpbe_type F32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
const cmpbe_type F16X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4);

uint64_t lane0(const cmpbep_node *n)
{
    EXPECT_EQ(n->op, CMPBE_OP_CONSTANT);
    return cmpbep_node_const_lane_bits(n, 0);
}

std::vector<const cmpbep_node *> tile_loads(const cmpbep_function *f)
{
    std::vector<const cmpbep_node *> found;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(const_cast<cmpbep_function *>(f), &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        for (const cmpbep_node *n = b->head; n; n = n->next)
            if (n->op == CMPBE_OP_KTN_LD_TILE)
                found.push_back(n);
    return found;
}

void expect_verified(cmpbep_function *f)
{
    char message[512] = "";
    EXPECT_TRUE(cmpbep_ir_verify_function(f, message, sizeof(message))) << message;
}

/* One read of no sample (255) over the coverage, or, where the hardware
 * needs it, the loop: a PHI of the read and 0 for nothing covered. A
 * constant sample is always one read. */
TEST(build_tile, depth_and_stencil_reads)
{
    struct read {
        uint32_t rev;
        bool stencil;
        bool constant_sample;
        bool loops;
        uint32_t descriptor;
    };
    const read cases[] = {
        {single_f56, true, false, false, 0x40830E2},  {single_f56, false, false, false, 0x10A70E2},
        {loop_f56, true, false, true, 0x40830E2},     {loop_plain, false, false, true, 0x10A7000},
        {loop_plain, true, true, false, 0x4083000},   {loop_f56, false, true, false, 0x10A70E2},
    };
    for (const read &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rev << (c.stencil ? " stencil" : " depth")
                                        << (c.constant_sample ? " constant" : ""));
        entry_stage s("fragment_shader", c.rev);
        ASSERT_TRUE(s.shader);
        cmpbep_block *b = s.block;
        /* The entry's own RET moves on to the block after the reads. */
        cmpbep_block *after = cmpbe_build_block(s.shader, s.block->function);
        ASSERT_TRUE(after && cmpbe_build_return(s.shader, after, 0, nullptr));
        cmpbep_node *sample = c.constant_sample ? cmpbep_node_new_const_int(s.shader, b, 2, 1, CMPBEP_SIZE_CODE_32) : nullptr;
        const cmpbep_node *r = c.stencil ? cmpbep_build_stencil_tile_load(s.shader, &b, sample, I32)
                                         : cmpbep_build_depth_tile_load(s.shader, &b, sample, F16);
        ASSERT_TRUE(r);
        ASSERT_TRUE(cmpbe_build_set_terminator(s.shader, b, CMPBE_TERM_KIND_JUMP, nullptr, after, nullptr));
        const std::vector<const cmpbep_node *> loads = tile_loads(s.block->function);
        ASSERT_EQ(loads.size(), 1u);
        const cmpbep_node *ld = loads[0];
        EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 0)), c.stencil ? 0xFEu : 0xFFu);
        EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 3)), c.descriptor);
        EXPECT_EQ(b != s.block, c.loops);
        if (c.loops) {
            /* All samples' mask; the sample is the loop counter. */
            EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 2)), 0xFFFFu);
            EXPECT_EQ(cmpbep_node_get_operand(ld, 1)->op, CMPBE_OP_PHI);
            const cmpbep_node *phi = nullptr;
            for (const cmpbep_node *n = b->head; n; n = n->next)
                if (n->op == CMPBE_OP_PHI)
                    phi = n;
            ASSERT_TRUE(phi);
            std::set<const cmpbep_node *> inputs;
            for (const cmpbep_graph_edge *e = phi->operands; e; e = e->next_to)
                inputs.insert(cmpbep_edge_from(e));
            EXPECT_TRUE(inputs.count(ld));
            bool zero = false;
            for (const cmpbep_node *in : inputs)
                zero |= in->op == CMPBE_OP_CONSTANT && cmpbep_node_const_lane_bits(in, 0) == 0;
            EXPECT_TRUE(zero);
        } else {
            EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 1)), c.constant_sample ? 2u : 255u);
            EXPECT_EQ(cmpbep_node_get_operand(ld, 2)->op, CMPBE_OP_AND); /* the coverage mask */
        }
        /* Stencil: the low byte zero-extended; depth into 16 bits rounded
         * to nearest even. */
        if (c.stencil) {
            EXPECT_EQ(r->op, CMPBE_OP_ZEXT);
        } else {
            EXPECT_EQ(r->op, CMPBE_OP_FPTRUNC);
            EXPECT_EQ(r->attrs.value, 3);
        }
        expect_verified(s.block->function);
    }
}

/* The raw tile-buffer reads: one load of the given target and sample over
 * all samples, in the layout of the read, with each encoding's
 * descriptor; another id is refused. */
TEST(build_tile, tile_buffer_reads)
{
    const cmpbe_type i16x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 4);
    const cmpbe_type i32x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
    const cmpbe_type f16x3 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 3);
    struct read {
        uint32_t id, rev;
        cmpbe_type loaded, result;
        cmpbe_op last;
        uint32_t descriptor;
    };
    const read cases[] = {
        {254, single_f56, i16x4, F16X4, CMPBE_OP_BITCAST, 0x509C000}, {254, loop_plain, i16x4, F16X4, CMPBE_OP_BITCAST, 0x509C688},
        {255, single_f56, i32x4, F32X4, CMPBE_OP_BITCAST, 0x349D000}, {255, loop_plain, i32x4, F32X4, CMPBE_OP_BITCAST, 0x349D688},
        {256, single_f56, F16X4, f16x3, CMPBE_OP_SWIZZLE, 0x59010},   {256, loop_plain, F16X4, f16x3, CMPBE_OP_SWIZZLE, 0x59088},
    };
    for (const read &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << std::hex << c.rev);
        entry_stage s("fragment_shader", c.rev);
        ASSERT_TRUE(s.shader);
        cmpbep_node *target = cmpbep_node_new_const_int(s.shader, s.block, 2, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *sample = cmpbep_node_new_const_int(s.shader, s.block, 3, 1, CMPBEP_SIZE_CODE_32);
        const cmpbep_node *r = cmpbep_build_tile_buffer_read(s.shader, s.block, c.id, target, sample);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->op, c.last);
        EXPECT_EQ(r->type, c.result);
        const std::vector<const cmpbep_node *> loads = tile_loads(s.block->function);
        ASSERT_EQ(loads.size(), 1u);
        const cmpbep_node *ld = loads[0];
        EXPECT_EQ(cmpbep_node_get_operand(r, 0), ld);
        EXPECT_EQ(ld->type, c.loaded);
        EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 0)), 2u);
        EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 1)), 3u);
        EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 2)), 0xFFFFu);
        EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 3)), c.descriptor);
    }
    entry_stage s("fragment_shader", single_f56);
    ASSERT_TRUE(s.shader);
    cmpbep_node *zero = cmpbep_node_new_const_int(s.shader, s.block, 0, 1, CMPBEP_SIZE_CODE_32);
    EXPECT_FALSE(cmpbep_build_tile_buffer_read(s.shader, s.block, 253, zero, zero));
    EXPECT_TRUE(tile_loads(s.block->function).empty());
}

/* The last fragment colour into 32-bit floats carries the conversion bit
 * in its descriptor; into 16-bit floats it does not. */
TEST(build_tile, last_frag_color_descriptor)
{
    for (cmpbe_type t : {F32X4, F16X4}) {
        entry_stage s("fragment_shader", single_f56);
        ASSERT_TRUE(s.shader);
        cmpbep_node *target = cmpbep_node_new_const_int(s.shader, s.block, 0, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *mask = cmpbep_build_coverage_mask(s.shader, s.block);
        const cmpbep_node *ld = cmpbep_build_last_frag_color_load(s.shader, s.block, s.block, t, target, mask);
        ASSERT_TRUE(ld);
        EXPECT_EQ(ld->type, t);
        EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 1)), 255u);
        const cmpbep_node *descriptor = cmpbep_node_get_operand(ld, 3);
        if (t == F32X4) {
            ASSERT_EQ(descriptor->op, CMPBE_OP_OR);
            EXPECT_EQ(lane0(cmpbep_node_get_operand(descriptor, 1)), 0x1000000u);
        } else {
            EXPECT_EQ(descriptor->op, CMPBE_OP_LD_UNIFORM);
        }
    }
}

/* A raw store to target 0 takes the R60 word as it is; another target ORs
 * its number in at bit 18. Format 3 cuts its lanes to 10-10-10-2. */
TEST(build_tile, raw_output_store)
{
    const cmpbe_type u32x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
    for (uint32_t slot : {0u, 2u}) {
        entry_stage s("fragment_shader", single_f56);
        ASSERT_TRUE(s.shader);
        cmpbep_node *value = cmpbep_node_new_const_float(s.shader, s.block, 4, CMPBEP_SIZE_CODE_32, 1.0);
        const cmpbep_node *st = cmpbep_build_output_tile_store(s.shader, s.block, 0, value, slot);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->op, CMPBE_OP_KTN_ST_TILE);
        EXPECT_EQ(lane0(cmpbep_node_get_operand(st, 0)), 1u);
        EXPECT_EQ(lane0(cmpbep_node_get_operand(st, 1)), 128u);
        const cmpbep_node *where = cmpbep_node_get_operand(st, 2);
        if (slot == 0) {
            EXPECT_EQ(where->op, CMPBE_OP_KTN_R60);
        } else {
            ASSERT_EQ(where->op, CMPBE_OP_OR);
            EXPECT_EQ(lane0(cmpbep_node_get_operand(where, 1)), 2u << 18);
        }
        EXPECT_EQ(lane0(cmpbep_node_get_operand(st, 3)), 0x485010u | 0x3000000u);
        cmpbep_node *packed = cmpbep_node_new_const_int(s.shader, s.block, 0xFFFF, 4, CMPBEP_SIZE_CODE_32);
        ASSERT_EQ(packed->type, u32x4);
        const cmpbep_node *cut = cmpbep_build_output_tile_store(s.shader, s.block, 3, packed, slot);
        ASSERT_TRUE(cut);
        EXPECT_EQ(cmpbep_node_get_operand(cut, 4)->op, CMPBE_OP_AND);
        EXPECT_FALSE(cmpbep_build_output_tile_store(s.shader, s.block, 12, value, slot)); /* no such format */
    }
}

/* The descriptor tables: loads and stores differ exactly for codes 1, 2,
 * 4 and 5; 16-bit values take another mask; both encodings answer. */
TEST(build_tile, descriptor_tables)
{
    const cmpbe_type f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    entry_stage with("fragment_shader", single_f56), without("fragment_shader", loop_plain);
    ASSERT_TRUE(with.shader && without.shader);
    for (uint32_t code = 0; code < 12; ++code) {
        SCOPED_TRACE(code);
        uint32_t st = 0, ld = 0, st16 = 0, plain = 0;
        ASSERT_TRUE(cmpbep_build_raw_tile_descriptor(with.shader, code, 1, f32, &st));
        ASSERT_TRUE(cmpbep_build_raw_tile_descriptor(with.shader, code, 0, f32, &ld));
        ASSERT_TRUE(cmpbep_build_raw_tile_descriptor(with.shader, code, 1, F16X4, &st16));
        ASSERT_TRUE(cmpbep_build_raw_tile_descriptor(without.shader, code, 1, f32, &plain));
        const bool differs = code == 1 || code == 2 || code == 4 || code == 5;
        EXPECT_EQ(st != ld, differs);
        EXPECT_NE(st16, st);
        EXPECT_NE(plain, st);
    }
    uint32_t none = 0;
    EXPECT_FALSE(cmpbep_build_raw_tile_descriptor(with.shader, 12, 1, f32, &none));
    /* Pixel-local members: every (lanes, type) its own descriptor, more
     * than four lanes read as four. */
    std::set<uint32_t> seen;
    for (uint32_t lanes = 1; lanes <= 4; ++lanes)
        for (uint32_t code : {CMPBEP_SIZE_CODE_16, CMPBEP_SIZE_CODE_32})
            for (uint32_t kind : {CMPBEP_TYPE_KIND_FLOAT, CMPBEP_TYPE_KIND_INT})
                for (int is_unsigned : {0, 1}) {
                    if (kind == CMPBEP_TYPE_KIND_FLOAT && is_unsigned)
                        continue;
                    const uint32_t d =
                        cmpbep_build_pixel_local_descriptor(with.shader, cmpbep_type_make(kind, code, lanes), is_unsigned);
                    EXPECT_NE(d, 0u);
                    seen.insert(d);
                }
    EXPECT_EQ(seen.size(), 24u);
    EXPECT_EQ(cmpbep_build_pixel_local_descriptor(with.shader, F16X4, 0),
              cmpbep_build_pixel_local_descriptor(with.shader, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 8), 0));
}

/* Pixel-local members are read at the fragment's sample and written to
 * the covered samples. */
TEST(build_tile, pixel_local_members)
{
    entry_stage s("fragment_shader", single_f56);
    ASSERT_TRUE(s.shader);
    cmpbep_node *location = cmpbep_node_new_const_int(s.shader, s.block, 4, 1, CMPBEP_SIZE_CODE_32);
    const cmpbep_node *ld = cmpbep_build_pixel_local_load(s.shader, s.block, I32, 1, location);
    ASSERT_TRUE(ld);
    EXPECT_EQ(cmpbep_node_get_operand(ld, 0), location);
    EXPECT_EQ(cmpbep_node_get_operand(ld, 1)->op, CMPBE_OP_LSHR); /* the sample index */
    EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 2)), 0xFFFFu);
    EXPECT_EQ(lane0(cmpbep_node_get_operand(ld, 3)), 0x3085010u);
    cmpbep_node *value = cmpbep_node_new_const_float(s.shader, s.block, 2, CMPBEP_SIZE_CODE_16, 0.5);
    const cmpbep_node *st = cmpbep_build_pixel_local_store(s.shader, s.block, 0, location, value);
    ASSERT_TRUE(st);
    EXPECT_EQ(cmpbep_node_get_operand(st, 2)->op, CMPBE_OP_AND); /* the coverage mask */
    EXPECT_EQ(lane0(cmpbep_node_get_operand(st, 3)), 0xCF010u);
    EXPECT_EQ(cmpbep_node_get_operand(st, 4), value);
    expect_verified(s.block->function);
}

/* Framebuffer fetch: the colour is the average of the covered samples'
 * tile reads (a loop dropping the highest covered sample each time, the
 * sum divided by the covered count) and marks the colour as read; depth
 * and stencil are one tile read each. */
TEST(build_tile, framebuffer_fetch_translates)
{
    struct fetch_case {
        const char *name;
        const char *extension;
        const char *body;
        size_t tile_reads;
        std::vector<const char *> holds, lacks;
    };
    const fetch_case cases[] = {
        {"colour", "GL_QXR_shader_framebuffer_fetch", "c = gl_LastFragColorQXR * 0.5;", 1,
         {"ktn_ld_tile <4 x f16>", "clz <1 x i32>", "andn <1 x i32>", "popcnt <1 x i32>", "fdiv_fast <4 x f16>",
          "@buffer_usage.color_read=true"},
         {}},
        {"depth and stencil", "GL_QXR_shader_framebuffer_fetch_depth_stencil",
         "c = vec4(gl_LastFragDepthQXR, float(gl_LastFragStencilQXR), 0.0, 1.0);", 2, {}, {"color_read=true", "clz"}},
    };
    for (const fetch_case &f : cases) {
        SCOPED_TRACE(f.name);
        const std::string source = std::string("#version 310 es\n#extension ") + f.extension +
                                   " : require\nprecision mediump float;\nout vec4 c;\nvoid main() { " + f.body +
                                   " }\n";
        const translated t = translate_stage(CMPBE_API_STAGE_FRAGMENT, source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "") << t.ir;
        size_t reads = 0;
        for (size_t at = t.ir.find("= ktn_ld_tile"); at != std::string::npos; at = t.ir.find("= ktn_ld_tile", at + 1))
            ++reads;
        EXPECT_EQ(reads, f.tile_reads) << t.ir;
        for (const char *word : f.holds)
            EXPECT_NE(t.ir.find(word), std::string::npos) << word << "\n" << t.ir;
        for (const char *word : f.lacks)
            EXPECT_EQ(t.ir.find(word), std::string::npos) << word << "\n" << t.ir;
    }
}

/* The value of a tile operand built from constants (KTN_R60 reads as 0). */
uint64_t folded(const cmpbep_node *n)
{
    switch (n->op) {
    case CMPBE_OP_CONSTANT: return cmpbep_node_const_lane_bits(n, 0);
    case CMPBE_OP_KTN_R60: return 0;
    case CMPBE_OP_MUL: return folded(cmpbep_node_get_operand(n, 0)) * folded(cmpbep_node_get_operand(n, 1));
    case CMPBE_OP_SHL: return folded(cmpbep_node_get_operand(n, 0)) << folded(cmpbep_node_get_operand(n, 1));
    case CMPBE_OP_OR: return folded(cmpbep_node_get_operand(n, 0)) | folded(cmpbep_node_get_operand(n, 1));
    default: ADD_FAILURE() << "operand of op " << n->op << " is not constant"; return 0;
    }
}

/* The constant offsets that a function's accesses of one memory symbol
 * add to its address. */
std::set<uint64_t> memory_offsets(const cmpbep_function *f)
{
    std::set<uint64_t> found;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(const_cast<cmpbep_function *>(f), &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        for (const cmpbep_node *n = b->head; n; n = n->next)
            if (n->op == CMPBE_OP_ADD && cmpbep_type_address_space(n->type) == CMPBEP_AS_THREAD_LOCAL &&
                cmpbep_node_get_operand(n, 1)->op == CMPBE_OP_CONSTANT)
                found.insert(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(n, 1), 0));
    return found;
}

/* Pixel local storage through whole shaders: each member is read from
 * its word of the pixel's storage (its byte offset at bit 16 of the mask
 * operand) with its format's load descriptor and written back to the same
 * word (KTN_R60 with the word at bit 18) with the store descriptor; a
 * member array takes a word per element; the shader's own accesses of
 * the block's copy use the offsets the entry's copies use. */
TEST(build_tile, pixel_local_storage_members_reach_their_words)
{
    struct access {
        uint32_t word, descriptor;
        bool operator<(const access &o) const { return word != o.word ? word < o.word : descriptor < o.descriptor; }
        bool operator==(const access &o) const { return word == o.word && descriptor == o.descriptor; }
    };
    struct shader_case {
        const char *name, *block, *body;
        std::vector<access> loads, stores;
    };
    const shader_case cases[] = {
        {"read and written",
         "__pixel_localEXT B { layout(r11f_g11f_b10f) mediump vec3 colour; layout(r32f) highp float depth;"
         " layout(rgba8) mediump vec4 extra; layout(r32ui) highp uint count; } s;",
         "s.colour += v.xyz; s.depth = v.w; s.count += 1u;",
         {{0, 0x59010}, {1, 0x10A7010}, {2, 0xBB000}, {3, 0x3485010}},
         {{0, 0x59010}, {1, 0x10A7010}, {2, 0xBB000}, {3, 0x3485010}}},
        {"member array after a packed member",
         "__pixel_localEXT B { layout(rgb10_a2ui) highp uvec4 p; layout(r32ui) highp uint w[3]; } s;",
         "s.w[int(v.x)] = s.w[2] + s.p.x; s.p = uvec4(1023u, 5u, 7u, 3u);",
         {{0, 0x3047000}, {1, 0x3485010}, {2, 0x3485010}, {3, 0x3485010}},
         {{0, 0x3047000}, {1, 0x3485010}, {2, 0x3485010}, {3, 0x3485010}}},
        {"input only", "__pixel_local_inEXT B { layout(rg16f) mediump vec2 a; layout(r32f) highp float b; } s;",
         "o = vec4(s.a, s.b, 1.0);", {{0, 0xCF010}, {1, 0x10A7010}}, {}},
        {"no instance name", "__pixel_localEXT B { layout(rg16f) mediump vec2 a; layout(rgba8) mediump vec4 b; };",
         "a *= 2.0; b = vec4(a, 0.0, 1.0);", {{0, 0xCF010}, {1, 0xBB000}}, {{0, 0xCF010}, {1, 0xBB000}}},
    };
    for (const shader_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool writes = !c.stores.empty();
        const std::string source = std::string("#version 310 es\n#extension GL_EXT_shader_pixel_local_storage : require\n"
                                               "precision highp float;\n") +
                                   c.block + "\nin highp vec4 v;\n" + (writes ? "" : "out highp vec4 o;\n") +
                                   "void main() { " + c.body + " }\n";
        const translated t = translate_stage(CMPBE_API_STAGE_FRAGMENT, source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "") << t.ir;
        EXPECT_NE(t.ir.find("@buffer_usage.local_storage_read=true"), std::string::npos);
        EXPECT_EQ(t.ir.find("@buffer_usage.local_storage_write=true") != std::string::npos, writes);
        std::string messages;
        cmpbep_shader *shader = kir_load(t.ir, &messages);
        ASSERT_TRUE(shader) << messages;
        /* The generated entry copies the block in from the tile and out
         * to it; the shader's main works on the copy (or reads an input
         * block itself). */
        const cmpbep_function *entry = nullptr, *body = nullptr;
        std::vector<access> loads, stores;
        for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next) {
            *(f->function->entry_point ? &entry : &body) = f->function;
            cmpbep_block_iter it;
            cmpbep_block_iter_begin(f->function, &it);
            while (cmpbep_block *b = cmpbep_block_iter_next(&it))
                for (const cmpbep_node *n = b->head; n; n = n->next) {
                    if (n->op == CMPBE_OP_KTN_LD_TILE) {
                        const uint64_t mask = folded(cmpbep_node_get_operand(n, 2));
                        EXPECT_EQ(mask & 0xFFFF, 1u);
                        loads.push_back({(uint32_t)(mask >> 16) / 4, (uint32_t)lane0(cmpbep_node_get_operand(n, 3))});
                    } else if (n->op == CMPBE_OP_KTN_ST_TILE) {
                        stores.push_back({(uint32_t)(folded(cmpbep_node_get_operand(n, 2)) >> 18),
                                          (uint32_t)lane0(cmpbep_node_get_operand(n, 3))});
                    }
                }
        }
        ASSERT_TRUE(entry && body);
        std::sort(loads.begin(), loads.end());
        std::sort(stores.begin(), stores.end());
        EXPECT_TRUE(loads == c.loads) << t.ir;
        EXPECT_TRUE(stores == c.stores) << t.ir;
        if (writes) {
            const std::set<uint64_t> copied = memory_offsets(entry);
            for (uint64_t offset : memory_offsets(body))
                EXPECT_TRUE(copied.count(offset)) << "main reaches offset " << offset << " of the block, unknown to its copies";
        }
        cmpbep_shader_destroy(shader);
    }
}

} // namespace
