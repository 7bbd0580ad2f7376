/* The ES 1.x fixed-function state: the shader keys and their hashes, the
 * setters' errors and edge cases, the matrix arithmetic, the ES 1.x queries
 * and client arrays, and the two uniform blocks against an independent
 * model of their formulas. */
#include <math.h>
#include <random>
#include <vector>

#include "gles/src/zuno_gles1_state.h"
#include "gles/src/zuno_gles1_texenv.h"
#include "gles/tests/gles_test_util.h"

namespace {

// The fixture gives each test a fresh context made current on the thread, with s as a shortcut to
// its fixed-function state. Tests drive the setters, then read the packed shader keys through v0
// to f1 and the two uniform blocks through vhalf, fhalf and vfloat.
class gles1_state_test : public gles_cctx_test {
protected:
    gles_context *ctx = nullptr;
    gles1_state *s = nullptr;

    // A failed ASSERT returns from SetUp at once. GoogleTest then skips the test body but still
    // runs TearDown, so ctx can be null there and s must not be relied on.
    void SetUp() override
    {
        gles_cctx_test::SetUp();
        ctx = create(1, 1);
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(ctx->ff_state, nullptr);
        s = ctx->ff_state;
        // The plain gl* entry points used by some tests take no context argument and act on the
        // current one, so it has to be set before a test body runs.
        gles_test_set_current_context(ctx);
    }
    void TearDown() override
    {
        // The context stops being current before it is deleted, so the current pointer is not left
        // naming freed memory.
        gles_test_set_current_context(nullptr);
        if (ctx)
            gles_context_delete(ctx);
        gles_cctx_test::TearDown();
    }
    // Returns the recorded error and resets the record to GLES_NO_ERROR. Table-driven tests depend
    // on the reset: without it, the error of one row would still be there when the next row
    // expects no_error.
    gles_test_error take_error()
    {
        gles_test_error e = gles_test_recorded(*ctx);
        gles_set_error_state(ctx, GLES_NO_ERROR, 0);
        return e;
    }
    uint32_t v0() const { return s->vertex_key.words[CMPBE_SG_V0]; }
    uint32_t v1() const { return s->vertex_key.words[CMPBE_SG_V1]; }
    uint32_t f0() const { return s->fragment_key.words[CMPBE_SG_F0]; }
    uint32_t f1() const { return s->fragment_key.words[CMPBE_SG_F1]; }
    // Reads one half float at a byte offset of the vertex block. cmath_half_to_float returns the
    // bits of a 32-bit float as an integer, so they are copied into a float with memcpy instead of
    // converted by value: half 0x3800 gives bits 0x3F000000, which read back as 0.5.
    float vhalf(uint32_t offset) const
    {
        uint16_t h = glesp_get16(s->vertex_uniforms, offset);
        uint32_t bits = cmath_half_to_float(&h);
        float f;
        memcpy(&f, &bits, 4);
        return f;
    }
    // The same decoding as vhalf, taken from the fragment block. Offsets are in bytes, so
    // neighbouring components of a colour are 2 apart.
    float fhalf(uint32_t offset) const
    {
        uint16_t h = glesp_get16(s->fragment_uniforms, offset);
        uint32_t bits = cmath_half_to_float(&h);
        float f;
        memcpy(&f, &bits, 4);
        return f;
    }
    // For the parts of the vertex block held at full precision, such as the matrices and the point
    // size parameters, where components are 4 bytes apart.
    float vfloat(uint32_t offset) const { return gles1_get_float(s->vertex_uniforms, offset); }
};

// Base 0 lets the variable be given in decimal, in hex with 0x or in octal with a leading 0; text
// that is no number gives seed 0. Without the variable the seed is fixed, so runs repeat.
// Randomised checks print the seed, and setting the variable to it replays a failure.
uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20261220u;
}

/* The cache's hash written out independently: FNV-1a steps over the bytes,
 * no multiply after the last. */
uint32_t reference_hash(const std::vector<uint8_t> &bytes)
{
    uint32_t h = 0x050C5D1Fu;
    for (size_t i = 0; i < bytes.size(); ++i) {
        h ^= bytes[i];
        // The last byte is mixed in by XOR alone, so two inputs that differ just in their last
        // byte differ just in the low 8 bits of the hash. Empty input returns the start value.
        if (i + 1 != bytes.size())
            h *= 0x01000193u;
    }
    return h;
}

// Appends the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
void append_word(std::vector<uint8_t> &bytes, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back((uint8_t)(w >> (8 * i)));
}

// A 2D texture that supplies both colour and alpha; the braces zero the remaining members. Tests
// start from it and change one property, for instance the target for the cube lookup row.
gles1_unit_texture plain_2d()
{
    gles1_unit_texture t{};
    t.target = GLES1_UNIT_2D;
    t.has_colour = 1;
    t.has_alpha = 1;
    return t;
}

} // namespace

/* ---- Keys ---- */

TEST_F(gles1_state_test, initial_keys)
{
    // Bits 21-25 of F0 start at 28, the same source code that the combiner tests expect for the
    // previous stage's result.
    EXPECT_EQ((f0() >> 21) & 31u, 28u);
    EXPECT_EQ((f0() >> 16) & 31u, 10u);
    // The alpha function is stored as its distance from GL_NEVER, so 7 is GL_ALWAYS (0x0207 -
    // 0x0200): with the alpha test off, no fragment is dropped.
    EXPECT_EQ((f1() >> 16) & 7u, 7u);
    // Apart from the alpha function, F1 starts out as zero.
    EXPECT_EQ(f1() & ~(7u << 16), 0u);
    EXPECT_EQ(v1(), 0u);
}

// Applies one setter after another to the same context and checks the key bits it should move. The
// rows build on each other, so their order matters: the linear fog row needs fog still enabled by
// the row before it.
TEST_F(gles1_state_test, key_fields_follow_the_setters)
{
    struct row {
        const char *what;
        void (*apply)(gles_context *);
        // A mask of 0 makes the comparison 0 == 0, so such a row says nothing about that word. The
        // value must lie inside the mask or the row cannot pass.
        uint32_t v0_mask, v0_value, f0_mask, f0_value;
    };
    // F0 bits 27-28 hold the fog mode (0 off, 1 linear, 2 exp) while V0 bit 13 holds just on or
    // off, so switching from exp to linear changes the fragment key and leaves the vertex key
    // alone. Attenuation sets V0 bit 11 for (1, 0.5, 0), and going back to the default (1, 0, 0)
    // clears it.
    const row rows[] = {
        { "clip plane on", [](gles_context *c) { gles1_enable(c, GL_CLIP_PLANE0); }, 1u << 14, 1u << 14, 1u << 30, 1u << 30 },
        { "clip plane off", [](gles_context *c) { gles1_disable(c, GL_CLIP_PLANE0); }, 1u << 14, 0, 1u << 30, 0 },
        { "normalize", [](gles_context *c) { gles1_enable(c, GL_NORMALIZE); }, 1u, 1u, 0, 0 },
        { "palette", [](gles_context *c) { gles1_enable(c, GL_MATRIX_PALETTE_OES); }, 1u << 3, 1u << 3, 0, 0 },
        { "colour material", [](gles_context *c) { gles1_enable(c, GL_COLOR_MATERIAL); }, 1u << 4, 1u << 4, 0, 0 },
        { "fog on (exp)", [](gles_context *c) { gles1_enable(c, GL_FOG); }, 1u << 13, 1u << 13, 3u << 27, 2u << 27 },
        { "fog linear", [](gles_context *c) { gles1_fogf(c, GL_FOG_MODE, GL_LINEAR); }, 1u << 13, 1u << 13, 3u << 27, 1u << 27 },
        { "fog off", [](gles_context *c) { gles1_disable(c, GL_FOG); }, 1u << 13, 0, 3u << 27, 0 },
        { "flat", [](gles_context *c) { gles1_shade_model(c, GL_FLAT); }, 0, 0, 1u << 26, 1u << 26 },
        { "attenuation", [](gles_context *c) { const float a[3] = { 1, 0.5f, 0 }; gles1_point_parameterfv(c, GL_POINT_DISTANCE_ATTENUATION, a); }, 1u << 11, 1u << 11, 0, 0 },
        { "attenuation back", [](gles_context *c) { const float a[3] = { 1, 0, 0 }; gles1_point_parameterfv(c, GL_POINT_DISTANCE_ATTENUATION, a); }, 1u << 11, 0, 0, 0 },
    };
    for (const row &r : rows) {
        r.apply(ctx);
        EXPECT_EQ(take_error(), no_error) << r.what;
        EXPECT_EQ(v0() & r.v0_mask, r.v0_value) << r.what;
        EXPECT_EQ(f0() & r.f0_mask, r.f0_value) << r.what;
    }
}

// The function is remembered while the test is disabled, but the key shows GL_ALWAYS until
// GL_ALPHA_TEST is enabled. The two must stay apart, so that enabling brings back the chosen
// function.
TEST_F(gles1_state_test, alpha_test_field)
{
    gles1_alpha_func(ctx, GL_GREATER, 2.0f);
    EXPECT_EQ((f1() >> 16) & 7u, 7u) << "disabled: always";
    gles1_enable(ctx, GL_ALPHA_TEST);
    // GL_GREATER is 0x0204, so the field reads 4.
    EXPECT_EQ((f1() >> 16) & 7u, (uint32_t)(GL_GREATER - GL_NEVER));
    float ref;
    gles1_get_floatv(ctx, GL_ALPHA_TEST_REF, &ref);
    // The reference is kept as the caller gave it and the query returns 2.0; the value written for
    // the shader is clamped to 1.0.
    EXPECT_EQ(ref, 2.0f);
    EXPECT_EQ(fhalf(GLES1_FU_AlphaReference), 1.0f);
    /* Enums below GL_NEVER and past GL_ALWAYS are refused, the key kept. */
    for (GLenum bad : { (GLenum)(GL_NEVER - 1), (GLenum)0, (GLenum)(GL_ALWAYS + 1) }) {
        gles1_alpha_func(ctx, bad, 0.5f);
        EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 49)) << bad;
        EXPECT_EQ((f1() >> 16) & 7u, (uint32_t)(GL_GREATER - GL_NEVER));
    }
    gles1_disable(ctx, GL_ALPHA_TEST);
    EXPECT_EQ((f1() >> 16) & 7u, 7u);
}

// Checks that a texture transform on unit 3 switches on coordinates and matrices for the units
// below it too, while an untransformed unit 3 claims just its own coordinate bit.
TEST_F(gles1_state_test, texture_units_force_lower_units)
{
    gles1_matrix_mode(ctx, GL_TEXTURE);
    gles1_active_texture(ctx, GL_TEXTURE3);
    gles1_translatef(ctx, 1, 0, 0);
    // With GL_TEXTURE as matrix mode, the active unit picks the matrix that is changed, so the
    // translation marks unit 3's matrix dirty.
    EXPECT_NE(s->matrices.dirty & GLES1_DIRTY_TEXTURE(3), 0u);
    gles1_unit_texture units[GLES1_UNITS] = {};
    units[3] = plain_2d();
    gles1_encode_texture_units_with(ctx, units, 0, 4, 0);
    // The low byte of V1 has one coordinate bit per unit and the next byte one matrix bit per
    // unit. 0x0F0F therefore means units 0 to 3 in both, although units 0 to 2 have no texture.
    EXPECT_EQ(v1(), 0x0F0Fu);
    // F0 gives each unit two bits, so unit 3 owns bits 6-7 and 3 << 6 is 0xC0. The forced lower
    // units appear in the vertex key but not here.
    EXPECT_EQ(f0() & 0xFFFFu, 0xC0u);
    /* A rotation by 0 still counts as a transform: the flag decides. */
    gles1_load_identity(ctx);
    // The rotation leaves identity numbers in the matrix but clears its is_identity flag, so
    // comparing the elements would give a different key from reading the flag.
    gles1_rotatef(ctx, 0, 0, 0, 1);
    gles1_encode_texture_units_with(ctx, units, 0, 4, 0);
    EXPECT_EQ(v1(), 0x0F0Fu);
    gles1_load_identity(ctx);
    gles1_encode_texture_units_with(ctx, units, 0, 4, 0);
    // Loading the identity restores the flag. The matrix bits vanish, nothing forces the lower
    // units any more, and bit 3 alone is left for unit 3's coordinates.
    EXPECT_EQ(v1(), 0x0008u);
}

// Encodes one textured unit at a time and checks single fields of its two combiner words. W0
// carries the colour half together with the scale and the lookup kind, W1 the alpha half.
TEST_F(gles1_state_test, combiner_words)
{
    gles1_unit_texture units[GLES1_UNITS] = {};
    struct row {
        const char *what;
        uint32_t unit;
        gles1_unit_texture tex;
        void (*apply)(gles_context *);
        // Selects the word to look at; it is not an index into the key, since the position also
        // depends on the unit.
        uint32_t word;  /* 0 W0, 1 W1 */
        uint32_t shift, mask, value;
    };
    gles1_unit_texture alpha_only{};
    alpha_only.target = GLES1_UNIT_2D;
    alpha_only.has_alpha = 1;
    // Environment state carries over from row to row: the first row puts unit 0 in GL_ADD and the
    // three after it change nothing and inspect other fields of the same encoding. Texture sources
    // are numbered from 11, so unit 0's own texture is 11 and GL_TEXTURE5 is 11 + 5 = 16. The
    // scale is stored as a power of two, so 4 becomes 2.
    const row rows[] = {
        { "add, alpha-only: rgb replaces previous", 0, alpha_only,
          [](gles_context *c) { gles1_tex_envi(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_ADD); }, 0, 24, 7, 0 },
        { "add, alpha-only: rgb source 0 previous", 0, alpha_only, [](gles_context *) {}, 0, 0, 31, 28 },
        { "add, alpha-only: alpha modulates", 0, alpha_only, [](gles_context *) {}, 1, 24, 7, 1 },
        { "add, alpha-only: alpha source 1 the texture", 0, alpha_only, [](gles_context *) {}, 1, 8, 31, 11 },
        { "crossbar GL_TEXTURE5 on unit 2", 2, plain_2d(),
          [](gles_context *c) {
              // The environment setters work on the active unit. It stays at unit 2 after this
              // row, and the scale and modulate rows rely on that because they do not select a
              // unit themselves.
              gles1_active_texture(c, GL_TEXTURE2);
              gles1_tex_envi(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
              gles1_tex_envi(c, GL_TEXTURE_ENV, GL_SRC1_RGB, GL_TEXTURE5);
          },
          0, 8, 31, 16 },
        { "combine rgb scale 4", 2, plain_2d(),
          [](gles_context *c) { gles1_tex_envi(c, GL_TEXTURE_ENV, GL_RGB_SCALE, 4); }, 0, 27, 3, 2 },
        { "back to modulate clears the scale", 2, plain_2d(),
          [](gles_context *c) { gles1_tex_envi(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE); }, 0, 27, 3, 0 },
        { "cube lookup", 1, [] { gles1_unit_texture t = plain_2d(); t.target = GLES1_UNIT_CUBE; return t; }(),
          [](gles_context *) {}, 0, 29, 7, CMPBE_SG_LOOKUP_CUBE },
    };
    for (const row &r : rows) {
        r.apply(ctx);
        EXPECT_EQ(take_error(), no_error) << r.what;
        // The texture of the previous row is removed first; otherwise its unit would stay enabled
        // and take part in this row's encoding.
        for (gles1_unit_texture &u : units)
            u = gles1_unit_texture{};
        units[r.unit] = r.tex;
        gles1_encode_texture_units_with(ctx, units, 0, 4, 0);
        uint32_t w = s->fragment_key.words[r.word ? CMPBE_SG_UNIT_W1(r.unit) : CMPBE_SG_UNIT_W0(r.unit)];
        EXPECT_EQ((w >> r.shift) & r.mask, r.value) << r.what;
    }
}

// Other tests hand the encoder a table of unit textures. Here gles1_encode_texture_units works
// from the bound texture objects, so completeness and the texture's format decide what each unit
// supplies.
TEST_F(gles1_state_test, bound_textures_decide_the_enabled_units)
{
    /* Unit 0 has GL_TEXTURE_2D on but only the incomplete default texture;
     * unit 1 a complete alpha-only texture in GL_ADD mode. */
    gles1_enable(ctx, GL_TEXTURE_2D);
    glActiveTexture(GL_TEXTURE1);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    const uint8_t texel = 0x80;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, 1, 1, 0, GL_ALPHA, GL_UNSIGNED_BYTE, &texel);
    // A filter without mipmaps means level 0 is enough to make the texture complete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_ADD);
    ASSERT_EQ(take_error(), no_error);
    gles1_encode_texture_units(ctx, 4, 0);
    // 0x0C is 3 << 2, the two bits of unit 1. Unit 0 contributes nothing even though GL_TEXTURE_2D
    // is enabled on it, because its texture is incomplete.
    EXPECT_EQ(f0() & 0xFFFFu, 0x0Cu);
    // Unit 1's coordinate bit alone: with no texture matrix set, the units below are not forced
    // on.
    EXPECT_EQ(v1(), 0x02u);
    uint32_t w0 = s->fragment_key.words[CMPBE_SG_UNIT_W0(1)], w1 = s->fragment_key.words[CMPBE_SG_UNIT_W1(1)];
    EXPECT_EQ((w0 >> 24) & 7u, 0u) << "no colour: the previous colour passes";
    EXPECT_EQ(w0 & 31u, CMPBE_SG_SOURCE_PREVIOUS);
    // An alpha-only texture in GL_ADD mode multiplies alpha (function 1), with the unit's own
    // texture as source 1, while the colour half passes the previous colour on.
    EXPECT_EQ((w1 >> 24) & 7u, 1u);
    EXPECT_EQ((w1 >> 8) & 31u, CMPBE_SG_SOURCE_TEXTURE(1));
    EXPECT_EQ((w0 >> 29) & 7u, CMPBE_SG_LOOKUP_2D_PROJECTIVE) << "the texture coordinate array is off: q may vary";
    glDeleteTextures(1, &name);
}

// Fills the keys with random words, so bit patterns that no setter would produce are covered too,
// and compares the hash functions with reference_hash over the bytes they should read.
TEST_F(gles1_state_test, hashes_and_equality)
{
    std::mt19937 rng(test_seed());
    for (int round = 0; round < 64; ++round) {
        cmpbe_shadergen_vertex_state v;
        cmpbe_shadergen_fragment_state f;
        for (uint32_t &w : v.words)
            w = rng();
        for (uint32_t &w : f.words)
            w = rng();
        std::vector<uint8_t> bytes;
        append_word(bytes, v.words[0]);
        // The vertex hash covers words 0 and 1, which is 8 bytes.
        append_word(bytes, v.words[1]);
        ASSERT_EQ(vertex_shadergen_hash(&v), reference_hash(bytes)) << "seed " << test_seed();
        bytes.clear();
        append_word(bytes, f.words[0]);
        append_word(bytes, f.words[1]);
        for (uint32_t u = 0; u < 8; ++u) {
            // A unit is part of the hash when either of its two F0 bits is set. Its W0 and W1 then
            // follow in ascending unit order, so the input runs from 8 bytes with no unit to 72
            // with eight.
            if ((f.words[0] >> (2 * u)) & 3u) {
                append_word(bytes, f.words[CMPBE_SG_UNIT_W0(u)]);
                append_word(bytes, f.words[CMPBE_SG_UNIT_W1(u)]);
            }
        }
        ASSERT_EQ(fragment_shadergen_hash(&f), reference_hash(bytes)) << "seed " << test_seed();
        /* Stale words of a disabled unit neither hash nor compare. */
        cmpbe_shadergen_fragment_state g = f;
        // Bits 10-11 are the field of unit 5. Clearing them switches the unit off while its
        // combiner words keep their random contents.
        g.words[0] &= ~(3u << 10);
        cmpbe_shadergen_fragment_state h = g;
        h.words[CMPBE_SG_UNIT_W0(5)] ^= 0x1234u;
        h.words[CMPBE_SG_UNIT_W1(5)] ^= 0x8000u;
        EXPECT_EQ(fragment_shadergen_hash(&g), fragment_shadergen_hash(&h));
        EXPECT_TRUE(fragment_shadergen_equal(&g, &h));
        // Turning unit 5 on again in both keys, with the same bits, makes its words count, so the
        // difference planted above now has to show.
        h.words[0] |= 1u << 10;
        g.words[0] |= 1u << 10;
        EXPECT_FALSE(fragment_shadergen_equal(&g, &h));
        cmpbe_shadergen_vertex_state w = v;
        EXPECT_TRUE(vertex_shadergen_equal(&v, &w));
        // A single changed bit in the second word must be enough to tell two vertex keys apart.
        w.words[1] ^= 1u;
        EXPECT_FALSE(vertex_shadergen_equal(&v, &w));
    }
}

// The encoders must refuse a value that does not fit, since its extra bits would spill into the
// neighbouring field and select another shader. Each death check runs its statement in a child
// process, so the test program itself carries on.
TEST(gles1_keys, a_value_wider_than_its_field_ends_the_process)
{
    cmpbe_shadergen_fragment_state f{};
    // Eight is the first value too wide for the three-bit alpha function, whose largest is 7.
    EXPECT_DEATH(fragment_shadergen_encode(&f, CMPBE_SG_F1, CMPBE_SG_F1_ALPHA_FUNC, 8u), "");
    cmpbe_shadergen_vertex_state v{};
    // The light class has two bits, so 4 is the first value that does not fit.
    EXPECT_DEATH(vertex_shadergen_encode(&v, CMPBE_SG_V0, CMPBE_SG_V0_LIGHT_CLASS, 4u), "");
}

/* Every vertex-key field holds its widest value and reads it back with no
 * bit outside its own: the fields of a word never overlap (the light class
 * is bits 9-10, point attenuation bit 11). */
TEST(gles1_keys, vertex_fields_round_trip_without_overlap)
{
    struct field {
        const char *name;
        uint32_t word, shift, mask;
    };
// Each field macro expands to a shift and a mask separated by a comma, so the single argument
// fills the last two members. The # operator takes the argument unexpanded, which keeps the
// readable field name for failure messages.
#define GLES1_FIELD(name, word) { #name, word, name }
    // The V0 fields are listed in full because their union is checked at the end. The per-unit V1
    // fields are sampled at units 0 and 7, the two ends of each range, so no such total is checked
    // for V1.
    const field fields[] = {
        GLES1_FIELD(CMPBE_SG_V0_NORMALIZE, 0),         GLES1_FIELD(CMPBE_SG_V0_LIGHTING, 0),
        GLES1_FIELD(CMPBE_SG_V0_EYE_POSITION, 0),      GLES1_FIELD(CMPBE_SG_V0_MATRIX_PALETTE, 0),
        GLES1_FIELD(CMPBE_SG_V0_COLOR_MATERIAL, 0),    GLES1_FIELD(CMPBE_SG_V0_ATTENUATION, 0),
        GLES1_FIELD(CMPBE_SG_V0_SPECULAR, 0),          GLES1_FIELD(CMPBE_SG_V0_SPOT, 0),
        GLES1_FIELD(CMPBE_SG_V0_TWO_SIDE, 0),          GLES1_FIELD(CMPBE_SG_V0_LIGHT_CLASS, 0),
        GLES1_FIELD(CMPBE_SG_V0_POINT_ATTENUATION, 0), GLES1_FIELD(CMPBE_SG_V0_POINT_SIZE_COMPUTED, 0),
        GLES1_FIELD(CMPBE_SG_V0_FOG, 0),               GLES1_FIELD(CMPBE_SG_V0_CLIP_PLANE, 0),
        GLES1_FIELD(CMPBE_SG_V1_COORDS(0), 1),         GLES1_FIELD(CMPBE_SG_V1_COORDS(7), 1),
        GLES1_FIELD(CMPBE_SG_V1_MATRIX(0), 1),         GLES1_FIELD(CMPBE_SG_V1_MATRIX(7), 1),
        GLES1_FIELD(CMPBE_SG_V1_TEXGEN(0), 1),         GLES1_FIELD(CMPBE_SG_V1_TEXGEN(7), 1),
        GLES1_FIELD(CMPBE_SG_V1_TEXGEN_NORMAL(0), 1),  GLES1_FIELD(CMPBE_SG_V1_TEXGEN_NORMAL(7), 1),
    };
#undef GLES1_FIELD
    // Collects the bits claimed so far in each of the two words; a field that meets a bit already
    // set here overlaps an earlier one.
    uint32_t taken[2] = {};
    for (const field &f : fields) {
        SCOPED_TRACE(f.name);
        cmpbe_shadergen_vertex_state key{};
        vertex_shadergen_encode(&key, f.word, f.shift, f.mask, f.mask);
        EXPECT_EQ(shadergen_field(key.words, f.word, f.shift, f.mask), f.mask);
        EXPECT_EQ(key.words[f.word], f.mask << f.shift) << "bits outside the field";
        // With two words, XOR by 1 gives the other one, which the encoder must leave untouched.
        EXPECT_EQ(key.words[f.word ^ 1u], 0u);
        EXPECT_EQ(taken[f.word] & key.words[f.word], 0u) << "overlaps an earlier field";
        taken[f.word] |= key.words[f.word];
        /* Clearing it leaves the other fields' bits alone. */
        key.words[f.word] = ~0u;
        vertex_shadergen_encode(&key, f.word, f.shift, f.mask, 0);
        EXPECT_EQ(key.words[f.word], ~(f.mask << f.shift));
    }
    // Thirteen single-bit fields and the two-bit light class make 15 bits without a gap. A new V0
    // field needs a row in the table and a wider constant here.
    EXPECT_EQ(taken[0], 0x7FFFu) << "V0 bits 0-14";
}

/* ---- Setter errors and edge cases ---- */

/* GL_RESCALE_NORMAL scales the normal matrix so that it maps (0, 0, 1) to a
 * unit vector, here under a rotation about x and a stretch along z, where
 * the matrix's third row and third column have different lengths. */
TEST_F(gles1_state_test, rescaled_normals_take_the_third_column)
{
    gles1_state *s = ctx->ff_state;
    gles1_matrix_mode(ctx, GL_MODELVIEW);
    // The normal matrix is the inverse transpose, here the rotation times diag(1, 1, 1/2). Its
    // third column has length 0.5, so the rescale factor is 2. The third row (0, 0.5, 0.433) then
    // becomes (0, 1, 0.866) with length about 1.32, which is why the two cannot be confused.
    gles1_rotatef(ctx, 30, 1, 0, 0);
    gles1_scalef(ctx, 1, 1, 2);
    gles1_enable(ctx, GL_LIGHTING);
    gles1_enable(ctx, GL_RESCALE_NORMAL);
    gles1_matrix_upload(ctx);
    double column = 0, row = 0;
    for (int i = 0; i < 3; ++i) {
        // Columns lie 16 bytes apart, so the third column starts at byte 32 and runs in steps of
        // 4, while the third row is found at byte 8 of each column.
        const double c = gles1_get_float(s->vertex_uniforms, GLES1_VU_NormalMatrix + 32 + 4 * i);
        const double r = gles1_get_float(s->vertex_uniforms, GLES1_VU_NormalMatrix + 16 * i + 8);
        column += c * c, row += r * r;
    }
    EXPECT_NEAR(sqrt(column), 1.0, 1e-5);
    EXPECT_GT(fabs(sqrt(row) - 1.0), 0.1) << "the row is not what is made unit";
}

// First the errors of the light, material and light model setters and queries, then how enabled
// lights are packed into slots, and last that a position is fixed in eye space at the moment it is
// set.
TEST_F(gles1_state_test, lighting_edge_cases)
{
    struct row {
        const char *what;
        void (*apply)(gles_context *);
        gles_test_error error;
    };
    // A cutoff may be 0 to 90 or exactly 180. The row that passes null together with GL_LIGHT8
    // expects the null error 59 instead of the light number's 112, which pins the order of the two
    // checks.
    const row rows[] = {
        { "cutoff 180", [](gles_context *c) { gles1_lightf(c, GL_LIGHT0, GL_SPOT_CUTOFF, 180); }, no_error },
        { "cutoff 90.5", [](gles_context *c) { gles1_lightf(c, GL_LIGHT0, GL_SPOT_CUTOFF, 90.5f); }, err(GLES_INVALID_VALUE, 114) },
        { "cutoff NaN", [](gles_context *c) { gles1_lightf(c, GL_LIGHT0, GL_SPOT_CUTOFF, NAN); }, err(GLES_INVALID_VALUE, 114) },
        { "exponent 129", [](gles_context *c) { gles1_lightf(c, GL_LIGHT0, GL_SPOT_EXPONENT, 129); }, err(GLES_INVALID_VALUE, 113) },
        { "attenuation -1", [](gles_context *c) { gles1_lightf(c, GL_LIGHT0, GL_LINEAR_ATTENUATION, -1); }, err(GLES_INVALID_VALUE, 115) },
        { "GL_LIGHT8", [](gles_context *c) { const float v[4] = {}; gles1_lightfv(c, GL_LIGHT0 + 8, GL_AMBIENT, v); }, err(GLES_INVALID_ENUM, 112) },
        { "null before light", [](gles_context *c) { gles1_lightfv(c, GL_LIGHT0 + 8, GL_AMBIENT, nullptr); }, err(GLES_INVALID_VALUE, 59) },
        { "scalar position", [](gles_context *c) { gles1_lightf(c, GL_LIGHT0, GL_POSITION, 1); }, err(GLES_INVALID_ENUM, 11) },
        { "shininess on GL_FRONT", [](gles_context *c) { gles1_materialf(c, GL_FRONT, GL_SHININESS, 10); }, err(GLES_INVALID_ENUM, 45) },
        { "get material GL_FRONT_AND_BACK", [](gles_context *c) { float v[4]; gles1_get_materialfv(c, GL_FRONT_AND_BACK, GL_AMBIENT, v); }, err(GLES_INVALID_ENUM, 45) },
        { "get light null", [](gles_context *c) { gles1_get_lightfv(c, GL_LIGHT0, GL_AMBIENT, nullptr); }, err(GLES_INVALID_VALUE, 61) },
        { "light model ambient scalar", [](gles_context *c) { gles1_light_modelf(c, GL_LIGHT_MODEL_AMBIENT, 1); }, err(GLES_INVALID_ENUM, 11) },
        /* ES 1.1 lights with the viewer at infinity: no GL_LIGHT_MODEL_LOCAL_VIEWER. */
        { "local viewer", [](gles_context *c) { gles1_light_modelf(c, 0x0B51, 1); }, err(GLES_INVALID_ENUM, 11) },
    };
    for (const row &r : rows) {
        r.apply(ctx);
        EXPECT_EQ(take_error(), r.error) << r.what;
    }
    float d[4];
    // Light 1 starts with black diffuse, unlike light 0, whose diffuse and specular start white.
    gles1_get_lightfv(ctx, GL_LIGHT1, GL_DIFFUSE, d);
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[3], 1.0f);
    float cutoff;
    gles1_get_lightfv(ctx, GL_LIGHT0, GL_SPOT_CUTOFF, &cutoff);
    EXPECT_EQ(cutoff, 180.0f) << "refused values change nothing";

    /* Lighting on, no light: class 1 and no lights. */
    gles1_enable(ctx, GL_LIGHTING);
    // The light class and the light uniforms are brought up to date by this call, so it has to run
    // before they are read.
    gles1_lighting_update(ctx);
    EXPECT_EQ((v0() >> 9) & 3u, 1u);
    EXPECT_EQ(glesp_get16(s->vertex_uniforms, GLES1_VU_NumLights), 0u);
    /* Lights 5 and 2: 2 takes slot 0. */
    const float red[4] = { 1, 0, 0, 1 }, green[4] = { 0, 1, 0, 1 };
    gles1_lightfv(ctx, GL_LIGHT2, GL_AMBIENT, red);
    gles1_lightfv(ctx, GL_LIGHT5, GL_AMBIENT, green);
    // Light 5 is enabled before light 2, so the slots checked below can only follow the light
    // numbers and not the order of enabling.
    gles1_enable(ctx, GL_LIGHT5);
    gles1_enable(ctx, GL_LIGHT2);
    gles1_lighting_update(ctx);
    // The class was 1 with no light enabled and is 3 with these two.
    EXPECT_EQ((v0() >> 9) & 3u, 3u);
    EXPECT_EQ(glesp_get16(s->vertex_uniforms, GLES1_VU_NumLights), 2u);
    // Each slot takes 8 bytes and each component 2. The uniform holds the product of light and
    // material, so red 1 times the default material ambient 0.2 gives 0.2.
    EXPECT_NEAR(vhalf(GLES1_VU_LightAmbient + 0), 0.2f, 1e-3);     /* red x material ambient */
    EXPECT_NEAR(vhalf(GLES1_VU_LightAmbient + 8 + 2), 0.2f, 1e-3); /* green of slot 1 */
    EXPECT_EQ(s->flags & GLES1_FLAG_LIGHTING_STALE, 0u);
    /* Position set under a translation keeps its eye value. */
    gles1_translatef(ctx, 1, 2, 3);
    const float p[4] = { 0, 0, 0, 1 };
    // The origin is transformed by the modelview in force now, giving (1, 2, 3). Loading the
    // identity afterwards must not change it, as the setter keeps the eye-space result and not the
    // matrix.
    gles1_lightfv(ctx, GL_LIGHT2, GL_POSITION, p);
    gles1_load_identity(ctx);
    float e[4];
    gles1_get_lightfv(ctx, GL_LIGHT2, GL_POSITION, e);
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_EQ(e[2], 3.0f);
}

// Errors of the texture environment and texgen setters, followed by queries which show that the
// refused calls changed nothing.
TEST_F(gles1_state_test, texenv_edge_cases)
{
    struct row {
        const char *what;
        void (*apply)(gles_context *);
        gles_test_error error;
    };
    // GL_MODULATE is 8448, so 8448.5 would turn into a valid mode if it were truncated; it has to
    // be refused. Fixed-point scales are 16.16, so 0x00018000 is 1.5 and refused while 0x00020000
    // is 2 and accepted. The row with target 0 has two faults and expects error 65, not the bad
    // target's 53, so the value is checked first.
    const row rows[] = {
        { "mode 8448.5", [](gles_context *c) { gles1_tex_envf(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, 8448.5f); }, err(GLES_INVALID_ENUM, 65) },
        { "mode 8448.5 vector", [](gles_context *c) { const float v = 8448.5f; gles1_tex_envfv(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &v); }, err(GLES_INVALID_ENUM, 65) },
        { "non-integral before target", [](gles_context *c) { gles1_tex_envf(c, 0, GL_TEXTURE_ENV_MODE, 0.5f); }, err(GLES_INVALID_ENUM, 65) },
        { "rgb scale 3", [](gles_context *c) { gles1_tex_envi(c, GL_TEXTURE_ENV, GL_RGB_SCALE, 3); }, err(GLES_INVALID_VALUE, 65) },
        { "fixed scale 1.5", [](gles_context *c) { gles1_tex_envx(c, GL_TEXTURE_ENV, GL_RGB_SCALE, 0x00018000); }, err(GLES_INVALID_VALUE, 65) },
        { "fixed scale 2", [](gles_context *c) { gles1_tex_envx(c, GL_TEXTURE_ENV, GL_RGB_SCALE, 0x00020000); }, no_error },
        { "alpha operand colour", [](gles_context *c) { gles1_tex_envi(c, GL_TEXTURE_ENV, GL_OPERAND0_ALPHA, GL_SRC_COLOR); }, err(GLES_INVALID_ENUM, 65) },
        { "colour through scalar", [](gles_context *c) { gles1_tex_envi(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, 1); }, err(GLES_INVALID_ENUM, 11) },
        { "bad target", [](gles_context *c) { gles1_tex_envi(c, GL_TEXTURE_2D, GL_TEXTURE_ENV_MODE, GL_ADD); }, err(GLES_INVALID_ENUM, 53) },
        { "sprite other pname", [](gles_context *c) { gles1_tex_envi(c, GL_POINT_SPRITE_OES, GL_TEXTURE_ENV_MODE, GL_ADD); }, err(GLES_INVALID_ENUM, 11) },
        { "null vector", [](gles_context *c) { gles1_tex_envfv(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, nullptr); }, err(GLES_INVALID_VALUE, 59) },
        { "texgen coord", [](gles_context *c) { gles1_tex_geni(c, 0, GL_TEXTURE_GEN_MODE_OES, GL_NORMAL_MAP_OES); }, err(GLES_INVALID_ENUM, 165) },
        { "texgen null", [](gles_context *c) { gles1_tex_genxv(c, GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, nullptr); }, err(GLES_INVALID_VALUE, 65) },
    };
    for (const row &r : rows) {
        r.apply(ctx);
        EXPECT_EQ(take_error(), r.error) << r.what;
    }
    GLint mode, scale;
    gles1_get_tex_enviv(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
    EXPECT_EQ(mode, GL_MODULATE);
    gles1_get_tex_enviv(ctx, GL_TEXTURE_ENV, GL_RGB_SCALE, &scale);
    // The fixed-point scale of 2 is the one accepted call in the table, so it is what remains.
    EXPECT_EQ(scale, 2);
    GLfixed fixed_scale, fixed_mode;
    gles1_get_tex_envxv(ctx, GL_TEXTURE_ENV, GL_RGB_SCALE, &fixed_scale);
    gles1_get_tex_envxv(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &fixed_mode);
    // A scale is a number and comes back as 2 * 65536, whereas a mode is an enum and must not be
    // shifted.
    EXPECT_EQ(fixed_scale, 0x00020000) << "numbers in fixed point";
    EXPECT_EQ(fixed_mode, GL_MODULATE) << "enums as they are";
    gles1_tex_envi(ctx, GL_TEXTURE_ENV, GL_SRC1_RGB, GL_TEXTURE3);
    GLint src;
    gles1_get_tex_enviv(ctx, GL_TEXTURE_ENV, GL_SRC1_RGB, &src);
    EXPECT_EQ(src, GL_TEXTURE3);
    const float colour[4] = { 2, -1, 0.5f, 1 };
    // Components are clamped to 0..1 when stored: 2 becomes 1 and -1 becomes 0, and the query
    // returns the clamped values. This differs from the alpha reference, which is returned
    // unclamped.
    gles1_tex_envfv(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, colour);
    float back[4];
    gles1_get_tex_envfv(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, back);
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], 0.0f);
    EXPECT_EQ(back[2], 0.5f);
    // Blue is the third half float of the stage constant, at byte 4.
    EXPECT_EQ(fhalf(GLES1_FU_StageConstant + 4), 0.5f);
    GLint gen;
    gles1_get_tex_geniv(ctx, GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, &gen);
    // The default is still in place because both texgen rows above were refused.
    EXPECT_EQ(gen, GL_REFLECTION_MAP_OES);
    EXPECT_EQ(take_error(), no_error);
}

// Covers fog, point and clip plane setters: their errors, the values returned by queries against
// the limited values put in the uniforms, and the key bits decided for each draw.
TEST_F(gles1_state_test, fog_points_and_clip_plane)
{
    struct row {
        const char *what;
        void (*apply)(gles_context *);
        gles_test_error error;
    };
    // GL_EXP is 2048, so 2048.5 tests that a fractional mode is refused and not rounded to a valid
    // one. Infinity has no integer value at all and must give the same error.
    const row rows[] = {
        { "fog colour scalar", [](gles_context *c) { gles1_fogf(c, GL_FOG_COLOR, 1); }, err(GLES_INVALID_ENUM, 11) },
        { "fog mode 2048.5", [](gles_context *c) { gles1_fogf(c, GL_FOG_MODE, 2048.5f); }, err(GLES_INVALID_ENUM, 65) },
        { "fog mode infinite", [](gles_context *c) { gles1_fogf(c, GL_FOG_MODE, INFINITY); }, err(GLES_INVALID_ENUM, 65) },
        { "fog density -1", [](gles_context *c) { gles1_fogf(c, GL_FOG_DENSITY, -1); }, err(GLES_INVALID_VALUE, 65) },
        { "point size 0", [](gles_context *c) { gles1_point_sizex(c, 0); }, err(GLES_INVALID_VALUE, 106) },
        { "point min -1", [](gles_context *c) { gles1_point_parameterf(c, GL_POINT_SIZE_MIN, -1); }, err(GLES_INVALID_VALUE, 65) },
        { "clip plane 1", [](gles_context *c) { const float e[4] = {}; gles1_clip_planef(c, GL_CLIP_PLANE0 + 1, e); }, err(GLES_INVALID_ENUM, 116) },
        { "shade model", [](gles_context *c) { gles1_shade_model(c, GL_FLAT + 7); }, err(GLES_INVALID_ENUM, 28) },
    };
    for (const row &r : rows) {
        r.apply(ctx);
        EXPECT_EQ(take_error(), r.error) << r.what;
    }
    GLfixed fx;
    gles1_get_fixedv(ctx, GL_FOG_MODE, &fx);
    EXPECT_EQ(fx, GL_EXP);
    gles1_get_fixedv(ctx, GL_POINT_SIZE, &fx);
    // The refused size 0 left the default of 1.0, which is 0x00010000 in 16.16.
    EXPECT_EQ(fx, 0x00010000);
    gles1_point_size(ctx, 1.5f);
    gles1_get_fixedv(ctx, GL_POINT_SIZE, &fx);
    EXPECT_EQ(fx, 0x00018000);

    gles1_fogf(ctx, GL_FOG_MODE, GL_LINEAR);
    gles1_fogf(ctx, GL_FOG_START, 10);
    gles1_fogf(ctx, GL_FOG_END, 10);
    // With start equal to end the slope -1 / (end - start) would divide by zero. The fixed pair -1
    // and 0 is stored in its place.
    EXPECT_EQ(vhalf(GLES1_VU_FogFactor), -1.0f);
    EXPECT_EQ(fhalf(GLES1_FU_FogAdd), 0.0f);

    gles1_point_parameterf(ctx, GL_POINT_SIZE_MIN, 0.25f);
    // The minimum in the uniform is raised to 1 although 0.25 was set. Enabling smooth points
    // raises it further to 1.5 with the setting unchanged.
    EXPECT_EQ(vfloat(GLES1_VU_PointSizeParameters), 1.0f);
    gles1_enable(ctx, GL_POINT_SMOOTH);
    EXPECT_EQ(vfloat(GLES1_VU_PointSizeParameters), 1.5f);
    gles1_point_parameterf(ctx, GL_POINT_SIZE_MAX, 4096);
    float max;
    gles1_get_floatv(ctx, GL_POINT_SIZE_MAX, &max);
    EXPECT_EQ(max, 4096.0f);
    // The query returns 4096 as set, but the shader's maximum is capped at 1024.
    EXPECT_EQ(vfloat(GLES1_VU_PointSizeParameters + 4), 1024.0f);

    /* Per draw: smooth points, and a size computed per vertex only with
     * attenuation or the point-size array. */
    gles1_points_lines_update(ctx, 1);
    // Bit 12 of V0 marks a point size computed per vertex. It stays clear here because there is no
    // attenuation yet, while bit 31 of F0 already reports smooth points.
    EXPECT_EQ((v0() >> 12) & 1u, 0u);
    EXPECT_EQ(f0() >> 31, 1u);
    const float att[3] = { 1, 0.5f, 0 };
    gles1_point_parameterfv(ctx, GL_POINT_DISTANCE_ATTENUATION, att);
    gles1_points_lines_update(ctx, 1);
    EXPECT_EQ((v0() >> 12) & 1u, 1u);
    float size;
    // The update also leaves the size 1.5 in the current value of the point size attribute; its
    // four bytes are read as a float.
    memcpy(&size, &ctx->vertex.current[GLES1_SLOT_POINT_SIZE][0], 4);
    EXPECT_EQ(size, 1.5f);
    // With 2 as the argument both bits go back to 0 although smoothing and attenuation are still
    // enabled, so neither may be left over from an earlier draw.
    gles1_points_lines_update(ctx, 2);
    EXPECT_EQ((v0() >> 12) & 1u, 0u);
    EXPECT_EQ(f0() >> 31, 0u);

    const float plane[4] = { 0, 0, -2, 1 };
    gles1_clip_planef(ctx, GL_CLIP_PLANE0, plane);
    float back[4];
    gles1_get_clip_planef(ctx, GL_CLIP_PLANE0, back);
    EXPECT_EQ(back[2], -2.0f);
    // The modelview is still the identity, so the query returns the plane as given. The vertex
    // block holds it with the sign flipped, -2 as 2 and 1 as -1, and the tie value is -1 to go
    // with it.
    EXPECT_EQ(fhalf(GLES1_FU_ClipPlaneTie), -1.0f);
    EXPECT_EQ(vhalf(GLES1_VU_ClipPlaneCoefficients + 4), 2.0f);
    EXPECT_EQ(vhalf(GLES1_VU_ClipPlaneCoefficients + 6), -1.0f);
    /* A singular modelview stores nothing and records nothing. */
    gles1_scalef(ctx, 0, 1, 1);
    const float other[4] = { 1, 0, 0, 0 };
    gles1_clip_planef(ctx, GL_CLIP_PLANE0, other);
    EXPECT_EQ(take_error(), no_error);
    gles1_get_clip_planef(ctx, GL_CLIP_PLANE0, back);
    EXPECT_EQ(back[2], -2.0f);
}

// Checks stack limits, the argument errors of the projection calls, dirty tracking and the matrix
// query.
TEST_F(gles1_state_test, matrix_stacks)
{
    for (int i = 0; i < 31; ++i)
        gles1_push_matrix(ctx);
    EXPECT_EQ(take_error(), no_error);
    // The stack begins with one matrix, so 31 pushes fill its 32 entries and this one is refused.
    gles1_push_matrix(ctx);
    EXPECT_EQ(take_error(), err(GLES_STACK_OVERFLOW, 107));
    for (int i = 0; i < 31; ++i)
        gles1_pop_matrix(ctx);
    // After 31 pops the first matrix is left, and it cannot be popped.
    gles1_pop_matrix(ctx);
    EXPECT_EQ(take_error(), err(GLES_STACK_UNDERFLOW, 108));
    gles1_matrix_mode(ctx, GL_MATRIX_PALETTE_OES);
    // The matrix palette has no room for a second entry, so the first push already overflows and
    // the first pop underflows.
    gles1_push_matrix(ctx);
    EXPECT_EQ(take_error(), err(GLES_STACK_OVERFLOW, 107));
    gles1_pop_matrix(ctx);
    EXPECT_EQ(take_error(), err(GLES_STACK_UNDERFLOW, 108));
    gles1_matrix_mode(ctx, GL_PROJECTION);
    // A frustum needs a positive near distance, so 0 is refused; the orthographic call below fails
    // because near equals far.
    gles1_frustumf(ctx, -1, 1, -1, 1, 0, 10);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 109));
    gles1_orthof(ctx, -1, 1, -1, 1, 1, 1);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 110));
    gles1_matrix_mode(ctx, GL_MODELVIEW + 9);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 28));

    gles1_matrix_mode(ctx, GL_MODELVIEW);
    // Cleared by hand so that a bit set by the next call would be visible. The pushes and pops
    // above are balanced, so the modelview is still the identity.
    s->matrices.dirty = 0;
    gles1_load_identity(ctx);
    EXPECT_EQ(s->matrices.dirty, 0u) << "identity on identity";
    GLfixed mantissa[16];
    GLint exponent[16];
    EXPECT_EQ(gles1_query_matrixx(ctx, mantissa, exponent), 0u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(mantissa[i], 0x00010000) << i;
        // Indices divisible by 5 are the diagonal, where 1.0 has exponent 0. A zero element is
        // reported with mantissa 1.0 and exponent -127, which is what a float zero's exponent
        // field of 0 gives once the bias is subtracted.
        EXPECT_EQ(exponent[i], i % 5 == 0 ? 0 : -127) << i;
    }
    gles1_query_matrixx(ctx, nullptr, exponent);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 61));
    gles1_orthof(ctx, -1, 1, -1, 1, -1, 1);
    EXPECT_EQ(s->matrices.current->is_affine, 0);
}

/* ---- Matrix arithmetic ---- */

TEST(gles1_matrix, arithmetic)
{
    gles_matrix r;
    // A rotation by 0 has exactly the elements of the identity, yet is_identity stays 0: the flag
    // records how a matrix was made and not what it contains. The texture key depends on this.
    gles_matrix_make_rotation(&r, 0, 0, 0, 1);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(r.m[i], i % 5 == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(r.is_identity, 0);
    EXPECT_EQ(r.is_affine, 1);
    gles_matrix t, o;
    gles_matrix_make_translation(&t, 1, 2, 3);
    gles_matrix_make_ortho(&o, -1, 1, -1, 1, -1, 1);
    // The is_affine flag is narrower than its name: a rotation has it, but a translation and an
    // orthographic matrix do not. Code that reads it must not expect it on those.
    EXPECT_EQ(t.is_affine, 0);
    EXPECT_EQ(o.is_affine, 0);

    std::mt19937 rng(test_seed());
    std::uniform_real_distribution<float> d(-2, 2);
    gles_matrix a, b, ab;
    for (int i = 0; i < 16; ++i)
        a.m[i] = d(rng), b.m[i] = d(rng);
    gles_matrix_multiply(&ab, &a, &b);
    gles_matrix x = a;
    // The result may be written over the left operand, and below over the right one. An
    // implementation that stored elements while still reading the inputs would differ from ab.
    gles_matrix_multiply(&x, &x, &b);
    EXPECT_EQ(memcmp(x.m, ab.m, sizeof(ab.m)), 0) << "seed " << test_seed();
    gles_matrix y = b;
    gles_matrix_multiply(&y, &a, &y);
    EXPECT_EQ(memcmp(y.m, ab.m, sizeof(ab.m)), 0) << "seed " << test_seed();
    for (int r2 = 0; r2 < 4; ++r2)
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += (double)a.m[4 * k + r2] * b.m[4 * c + k];
            EXPECT_NEAR(ab.m[4 * c + r2], sum, 1e-5);
        }

    gles_matrix id, inv;
    gles_matrix_make_identity(&id);
    // A return of 0 means success. The bytes must equal the identity's, so a negative zero would
    // fail as well, and is_identity is not set on the result.
    EXPECT_EQ(gles_matrix_invert(&inv, &id), 0);
    EXPECT_EQ(memcmp(inv.m, id.m, sizeof(id.m)), 0);
    EXPECT_EQ(inv.is_identity, 0);
    gles_matrix s = a, s_inv;
    ASSERT_EQ(gles_matrix_invert(&s_inv, &s), 0);
    gles_matrix prod;
    gles_matrix_multiply(&prod, &s, &s_inv);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(prod.m[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-3) << "seed " << test_seed();
    /* A zero column: 3, and the target (here the source itself) unchanged. */
    gles_matrix z = a;
    // Elements 4 to 7 are the second column, and a zero column makes the matrix singular.
    z.m[4] = z.m[5] = z.m[6] = z.m[7] = 0;
    gles_matrix before = z;
    EXPECT_EQ(gles_matrix_invert(&z, &z), 3);
    EXPECT_EQ(memcmp(&z, &before, sizeof(z)), 0);
    gles_matrix target = id;
    // The same failure with a separate target: it has to keep its old contents, flags included, so
    // callers can go on using it.
    EXPECT_EQ(gles_matrix_invert(&target, &before), 3);
    EXPECT_EQ(memcmp(&target, &id, sizeof(id)), 0);

    // A zero vector stays zero instead of turning into NaN through 0 / 0. The second case has
    // length 5, so (3, 0, 4) becomes (0.6, 0, 0.8).
    gles_vec3 u = gles_vec3_make_unit({ 0, 0, 0 });
    EXPECT_EQ(u.x, 0.0f);
    EXPECT_EQ(u.z, 0.0f);
    u = gles_vec3_make_unit({ 3, 0, 4 });
    EXPECT_FLOAT_EQ(u.x, 0.6f);
    EXPECT_FLOAT_EQ(u.z, 0.8f);
}

/* ---- ES 1.x queries and client arrays ---- */

TEST_F(gles1_state_test, queries_and_client_arrays)
{
    GLfixed fx;
    gles1_get_fixedv(ctx, GL_MATRIX_MODE, &fx);
    EXPECT_EQ(fx, GL_MODELVIEW);
    gles1_get_fixedv(ctx, GL_MAX_LIGHTS, &fx);
    // Numeric state is scaled to 16.16 in a fixed-point query, while GL_MATRIX_MODE above is an
    // enum and comes back unscaled.
    EXPECT_EQ(fx, 8 * 65536);
    GLint i;
    gles1_get_integerv(ctx, GL_MODELVIEW_STACK_DEPTH, &i);
    EXPECT_EQ(i, 1);
    gles1_get_integerv(ctx, GL_PERSPECTIVE_CORRECTION_HINT, &i);
    EXPECT_EQ(i, GL_DONT_CARE);
    gles1_hint(ctx, GL_FRAGMENT_SHADER_DERIVATIVE_HINT, GL_NICEST);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 53));
    gles1_get_integerv(ctx, GL_MATRIX_INDEX_ARRAY_TYPE_OES, &i);
    EXPECT_EQ(take_error(), no_error);
    gles1_get_integerv(ctx, GL_MATRIX_INDEX_ARRAY_SIZE_OES, &i);
    EXPECT_EQ(i, 0);
    gles1_get_integerv(ctx, 0x1234, &i);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 11));
    gles1_get_integerv(ctx, GL_MAX_LIGHTS, nullptr);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 61));

    // Width 0 is accepted. The next value down, -1 in 16.16 or -1/65536, is refused.
    gles1_line_widthx(ctx, 0);
    EXPECT_EQ(take_error(), no_error);
    gles1_line_widthx(ctx, -1);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 30));
    gles1_logic_op(ctx, GL_SET);
    EXPECT_EQ(take_error(), no_error);
    // The logic ops run from GL_CLEAR (0x1500) to GL_SET (0x150F), so GL_CLEAR + 16 is the first
    // value past them.
    gles1_logic_op(ctx, GL_CLEAR + 16);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 124));

    gles1_color_pointer(ctx, 3, GL_BYTE, 0, nullptr);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 157)) << "size before type";
    // Size and type are both wrong and the size error is reported. The next call has a valid size
    // and so reaches the type check.
    gles1_vertex_pointer(ctx, 1, 0x1234, 0, nullptr);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 156));
    gles1_vertex_pointer(ctx, 3, GL_UNSIGNED_BYTE, 0, nullptr);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 29));
    static const float verts[12] = {};
    gles1_vertex_pointer(ctx, 3, GL_FLOAT, 0, verts);
    EXPECT_EQ(take_error(), no_error);
    void *ptr = nullptr;
    gles1_get_pointerv(ctx, GL_VERTEX_ARRAY_POINTER, &ptr);
    EXPECT_EQ(ptr, (const void *)verts);
    gles1_enable_client_state(ctx, GL_COLOR_ARRAY);
    EXPECT_NE(s->flags & GLES1_FLAG_COLOR_ARRAY, 0u);
    EXPECT_EQ(gles1_is_enabled(ctx, GL_COLOR_ARRAY), GL_TRUE);
    gles1_enable_client_state(ctx, GL_TEXTURE_2D);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 50));

    gles1_client_active_texture(ctx, GL_TEXTURE1);
    gles1_tex_coord_pointer(ctx, 2, GL_SHORT, 0, verts);
    // Attribute 7 is the coordinate array of texture unit 1, chosen by the client active unit. The
    // server's active unit is still 0.
    EXPECT_EQ(ctx->vertex.bound->attribs[7].type, (uint32_t)GL_SHORT);
    // Byte coordinates are converted by value and not normalised: 127 stays 127.0 and -128 stays
    // -128.0.
    gles1_multi_tex_coord4b(ctx, GL_TEXTURE1, 127, -128, 0, 1);
    gles1_multi_tex_coord4f(ctx, GL_TEXTURE0, 5, 6, 7, 8);
    float tc[4];
    gles1_get_floatv(ctx, GL_CURRENT_TEXTURE_COORDS, tc);
    EXPECT_EQ(tc[0], 5.0f) << "the active unit, not the client unit";
    gles1_active_texture(ctx, GL_TEXTURE1);
    gles1_get_floatv(ctx, GL_CURRENT_TEXTURE_COORDS, tc);
    EXPECT_EQ(tc[0], 127.0f);
    EXPECT_EQ(tc[1], -128.0f);
    EXPECT_EQ(tc[2], 0.0f);
    EXPECT_EQ(tc[3], 1.0f);
    gles1_multi_tex_coord4f(ctx, GL_TEXTURE0 - 1, 0, 0, 0, 0);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 62));

    /* Texture enables follow the active unit. */
    gles1_enable(ctx, GL_TEXTURE_2D);
    EXPECT_EQ(gles1_is_enabled(ctx, GL_TEXTURE_2D), GL_TRUE);
    gles1_active_texture(ctx, GL_TEXTURE0);
    EXPECT_EQ(gles1_is_enabled(ctx, GL_TEXTURE_2D), GL_FALSE);
    // An enum that is not accepted gives both GL_FALSE and an error, so the return value alone
    // does not tell it from a disabled capability.
    EXPECT_EQ(gles1_is_enabled(ctx, GL_CLIP_PLANE0 + 1), GL_FALSE);
    EXPECT_EQ(take_error(), err(GLES_INVALID_ENUM, 50));

    gles1_color4f(ctx, 0.25f, 0.5f, 0.75f, 1);
    EXPECT_EQ(fhalf(GLES1_FU_ConstantColor + 2), 0.5f);
    GLint c[4];
    gles1_get_integerv(ctx, GL_CURRENT_COLOR, c);
    // Colours asked for as integers are stretched over the integer range, so 1.0 becomes
    // 2147483647 and 0 stays 0. The fog colour below follows the same rule.
    EXPECT_EQ(c[3], 2147483647);
    GLint fog[4];
    const float fc[4] = { 1, 0, 0.5f, 1 };
    gles1_fogfv(ctx, GL_FOG_COLOR, fc);
    gles1_get_integerv(ctx, GL_FOG_COLOR, fog);
    EXPECT_EQ(fog[0], 2147483647);
    EXPECT_EQ(fog[1], 0);
}

/* ---- Uniform blocks against a model ---- */

namespace {

/* Column-major 4x4 in double. */
struct dmat {
    double m[16];
    static dmat identity()
    {
        dmat r{};
        r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1;
        return r;
    }
    // Returns this times b, so the right operand acts first on a vector. The result has to start
    // from zeros because the loop adds into it.
    dmat operator*(const dmat &b) const
    {
        dmat r{};
        for (int c = 0; c < 4; ++c)
            for (int row = 0; row < 4; ++row)
                for (int k = 0; k < 4; ++k)
                    r.m[4 * c + row] += m[4 * k + row] * b.m[4 * c + k];
        return r;
    }
};

// The defaults are the GL's initial light state for lights 1 to 7; light 0 is made white by the
// test. Position and direction are held in eye space, and a cutoff of 180 means no spot cone.
struct model_light {
    double ambient[4] = { 0, 0, 0, 1 }, diffuse[4] = { 0, 0, 0, 1 }, specular[4] = { 0, 0, 0, 1 };
    double position[4] = { 0, 0, 1, 0 }, direction[3] = { 0, 0, -1 };
    double exponent = 0, cutoff = 180, attenuation[3] = { 1, 0, 0 };
};

// Mirrors the state that the test changes, in double and without the code under test. The fog mode
// is 1 for linear, 2 for exp and 3 for exp2, so it starts at exp.
struct model {
    dmat modelview = dmat::identity(), projection = dmat::identity();
    model_light lights[8];
    uint32_t enabled = 0;
    double mat_ambient[4] = { 0.2, 0.2, 0.2, 1 }, mat_diffuse[4] = { 0.8, 0.8, 0.8, 1 };
    double mat_specular[4] = { 0, 0, 0, 1 }, mat_emission[4] = { 0, 0, 0, 1 }, shininess = 0;
    double model_ambient[4] = { 0.2, 0.2, 0.2, 1 };
    double fog_density = 1, fog_start = 0, fog_end = 1;
    int fog_mode = 2;
    double point_min = 0, point_max = 1024, attenuation[3] = { 1, 0, 0 };
};

void expect_close(double got, double want, double rel, const char *what, int index, uint32_t seed)
{
    // The tolerance is relative above 1 and absolute below, so values near zero do not demand
    // impossible precision: with rel 0.002, a wanted 128 allows 0.256 and a wanted 0.1 allows
    // 0.002.
    double tol = rel * (fabs(want) > 1 ? fabs(want) : 1);
    EXPECT_NEAR(got, want, tol) << what << " [" << index << "] seed " << seed;
}

} // namespace

// Makes random setter calls on the context and the same changes to the model, then compares both
// uniform blocks with values computed from the model. State carries over between the four rounds,
// so later rounds start from ever more mixed state.
TEST_F(gles1_state_test, uniform_blocks_match_a_model_of_the_state)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0, 1), wide(-3, 3);
    gles_viewport(ctx, 0, 0, 64, 48);
    model m;
    for (int i = 0; i < 4; ++i)
        m.lights[0].diffuse[i] = m.lights[0].specular[i] = 1; /* light 0 starts white */
    for (int round = 0; round < 4; ++round) {
        for (int step = 0; step < 40; ++step) {
            uint32_t light = rng() % 8;
            GLenum L = GL_LIGHT0 + light;
            model_light &ml = m.lights[light];
            switch (rng() % 12) {
            case 0: {
                float c[4] = { unit(rng), unit(rng), unit(rng), 1 };
                GLenum which[3] = { GL_AMBIENT, GL_DIFFUSE, GL_SPECULAR };
                uint32_t k = rng() % 3;
                gles1_lightfv(ctx, L, which[k], c);
                double *dst = k == 0 ? ml.ambient : k == 1 ? ml.diffuse : ml.specular;
                for (int i = 0; i < 4; ++i)
                    dst[i] = c[i];
                break;
            }
            case 1: {
                // The last component is exactly 1 or 0, giving either a positional or a
                // directional light; the attenuation check below depends on which.
                float p[4] = { wide(rng), wide(rng), wide(rng), (rng() & 1) ? 1.0f : 0.0f };
                gles1_lightfv(ctx, L, GL_POSITION, p);
                for (int r = 0; r < 4; ++r) {
                    ml.position[r] = 0;
                    // Transformed with the modelview of this moment; later matrix steps must leave
                    // the stored position alone.
                    for (int k = 0; k < 4; ++k)
                        ml.position[r] += m.modelview.m[4 * k + r] * p[k];
                }
                break;
            }
            case 2: {
                float d[3] = { wide(rng), wide(rng), wide(rng) };
                gles1_lightfv(ctx, L, GL_SPOT_DIRECTION, d);
                for (int r = 0; r < 3; ++r) {
                    ml.direction[r] = 0;
                    // A direction takes just the upper 3x3 part, so translations do not affect it.
                    // It is stored here at its original length and normalised when compared.
                    for (int k = 0; k < 3; ++k)
                        ml.direction[r] += m.modelview.m[4 * k + r] * d[k];
                }
                break;
            }
            case 3: {
                // One draw in four gives 180 and the others a whole number from 0 to 90, so the
                // values stay inside what the setter accepts.
                float cut = (rng() & 3) ? (float)(rng() % 91) : 180.0f;
                gles1_lightf(ctx, L, GL_SPOT_CUTOFF, cut);
                ml.cutoff = cut;
                float e = (float)(rng() % 129);
                gles1_lightf(ctx, L, GL_SPOT_EXPONENT, e);
                ml.exponent = e;
                float a = unit(rng);
                GLenum which[3] = { GL_CONSTANT_ATTENUATION, GL_LINEAR_ATTENUATION, GL_QUADRATIC_ATTENUATION };
                uint32_t k = rng() % 3;
                gles1_lightf(ctx, L, which[k], a);
                ml.attenuation[k] = a;
                break;
            }
            case 4:
                if (rng() & 1) {
                    gles1_enable(ctx, L);
                    m.enabled |= 1u << light;
                } else {
                    gles1_disable(ctx, L);
                    m.enabled &= ~(1u << light);
                }
                break;
            case 5: {
                float c[4] = { unit(rng), unit(rng), unit(rng), unit(rng) };
                GLenum which[4] = { GL_AMBIENT, GL_DIFFUSE, GL_SPECULAR, GL_EMISSION };
                uint32_t k = rng() % 4;
                // Materials are set for both faces at once because GL_FRONT alone is refused.
                gles1_materialfv(ctx, GL_FRONT_AND_BACK, which[k], c);
                double *dst = k == 0 ? m.mat_ambient : k == 1 ? m.mat_diffuse : k == 2 ? m.mat_specular : m.mat_emission;
                for (int i = 0; i < 4; ++i)
                    dst[i] = c[i];
                float sh = (float)(rng() % 129);
                gles1_materialf(ctx, GL_FRONT_AND_BACK, GL_SHININESS, sh);
                m.shininess = sh;
                break;
            }
            case 6: {
                float c[4] = { unit(rng), unit(rng), unit(rng), 1 };
                gles1_light_modelfv(ctx, GL_LIGHT_MODEL_AMBIENT, c);
                for (int i = 0; i < 4; ++i)
                    m.model_ambient[i] = c[i];
                break;
            }
            case 7: {
                static const GLenum modes[3] = { GL_LINEAR, GL_EXP, GL_EXP2 };
                uint32_t k = rng() % 3;
                gles1_fogf(ctx, GL_FOG_MODE, (float)modes[k]);
                m.fog_mode = (int)k + 1;
                float a = 1 + 4 * unit(rng), b = 1 + 4 * unit(rng), dens = unit(rng);
                gles1_fogf(ctx, GL_FOG_START, a);
                gles1_fogf(ctx, GL_FOG_END, b);
                gles1_fogf(ctx, GL_FOG_DENSITY, dens);
                m.fog_start = a, m.fog_end = b, m.fog_density = dens;
                break;
            }
            case 8: {
                // The ranges reach past both limits, 1 for the minimum and 1024 for the maximum,
                // so clamped and unclamped values both occur.
                float mn = 4 * unit(rng), mx = 2000 * unit(rng);
                gles1_point_parameterf(ctx, GL_POINT_SIZE_MIN, mn);
                gles1_point_parameterf(ctx, GL_POINT_SIZE_MAX, mx);
                float att[3] = { unit(rng), unit(rng), unit(rng) };
                gles1_point_parameterfv(ctx, GL_POINT_DISTANCE_ATTENUATION, att);
                m.point_min = mn, m.point_max = mx;
                for (int i = 0; i < 3; ++i)
                    m.attenuation[i] = att[i];
                break;
            }
            case 9: {
                float x = wide(rng), y = wide(rng), z = wide(rng);
                // A projection step may have come before and leaves GL_PROJECTION selected, so the
                // mode is set again.
                gles1_matrix_mode(ctx, GL_MODELVIEW);
                if (rng() & 1) {
                    gles1_translatef(ctx, x, y, z);
                    dmat t = dmat::identity();
                    t.m[12] = x, t.m[13] = y, t.m[14] = z;
                    // The new transform is multiplied on the right, as the GL does, so it acts on
                    // vertices before the earlier ones.
                    m.modelview = m.modelview * t;
                } else {
                    // Factors between 0.5 and 1.5 keep the modelview invertible, which the normal
                    // matrix check needs.
                    float sx = 0.5f + unit(rng), sy = 0.5f + unit(rng), sz = 0.5f + unit(rng);
                    gles1_scalef(ctx, sx, sy, sz);
                    dmat t = dmat::identity();
                    t.m[0] = sx, t.m[5] = sy, t.m[10] = sz;
                    m.modelview = m.modelview * t;
                }
                break;
            }
            case 10: {
                float angle = 360 * unit(rng);
                gles1_matrix_mode(ctx, GL_MODELVIEW);
                gles1_rotatef(ctx, angle, 0, 0, 1);
                double a = angle * 0.017453292, c = cos(a), s2 = sin(a);
                dmat r = dmat::identity();
                // Column-major layout: the first column is (cos, sin) and the second (-sin, cos).
                r.m[0] = c, r.m[1] = s2, r.m[4] = -s2, r.m[5] = c;
                m.modelview = m.modelview * r;
                break;
            }
            default: {
                gles1_matrix_mode(ctx, GL_PROJECTION);
                // The projection calls multiply onto the current matrix. Loading the identity
                // first makes the result equal to p alone, which is what the model stores.
                gles1_load_identity(ctx);
                // The far distance exceeds the near one by at least 1, and near is at least 0.5,
                // so neither projection call can be refused.
                float w = 1 + unit(rng), n = 0.5f + unit(rng), f = n + 1 + 10 * unit(rng);
                dmat p{};
                if (rng() & 1) {
                    gles1_frustumf(ctx, -w, w, -w, w, n, f);
                    // The bounds are symmetric, so 2n / (right - left) reduces to n / w and the
                    // off-centre terms are zero.
                    p.m[0] = n / w, p.m[5] = n / w, p.m[10] = -(f + n) / (f - n), p.m[11] = -1;
                    p.m[14] = -(2.0 * f * n) / (f - n);
                } else {
                    gles1_orthof(ctx, -w, w, -w, w, n, f);
                    p.m[0] = 1 / w, p.m[5] = 1 / w, p.m[10] = -2 / (f - n), p.m[14] = -(f + n) / (f - n);
                    p.m[15] = 1;
                }
                m.projection = p;
                break;
            }
            }
            ASSERT_EQ(take_error(), no_error) << "seed " << seed;
        }
        gles1_enable(ctx, GL_LIGHTING);
        // The lights and matrices reach the uniform blocks through these two calls, so both must
        // run before anything is compared.
        gles1_lighting_update(ctx);
        gles1_matrix_upload(ctx);

        // H is for values stored as half floats, whose neighbouring values lie up to about a
        // thousandth apart, and F for those stored as full floats.
        const double H = 2e-3, F = 1e-4;
        /* Lighting */
        uint32_t slot = 0;
        // Enabled lights fill the slots without gaps in ascending order, so slot advances just for
        // those: lights 2 and 5 land in slots 0 and 1.
        for (uint32_t i = 0; i < 8; ++i) {
            if (!(m.enabled & (1u << i)))
                continue;
            const model_light &l = m.lights[i];
            for (int c = 0; c < 3; ++c) {
                expect_close(vhalf(GLES1_VU_LightAmbient + 8 * slot + 2 * c), l.ambient[c] * m.mat_ambient[c], H, "ambient", c, seed);
                expect_close(vhalf(GLES1_VU_LightDiffuse + 8 * slot + 2 * c), l.diffuse[c] * m.mat_diffuse[c], H, "diffuse", c, seed);
                expect_close(vhalf(GLES1_VU_LightSpecular + 8 * slot + 2 * c), l.specular[c] * m.mat_specular[c], H, "specular", c, seed);
            }
            for (int c = 0; c < 4; ++c)
                expect_close(vhalf(GLES1_VU_LightPosition + 8 * slot + 2 * c), l.position[c], H, "position", c, seed);
            // A zero direction has no unit vector, so the comparison expects zeros for it.
            double len = sqrt(l.direction[0] * l.direction[0] + l.direction[1] * l.direction[1] + l.direction[2] * l.direction[2]);
            for (int c = 0; c < 3; ++c)
                expect_close(vhalf(GLES1_VU_LightSpotDirection + 8 * slot + 2 * c), len ? l.direction[c] / len : 0, H, "direction", c, seed);
            // The shader is given the cosine of the cutoff, so the default of 180 degrees shows up
            // as -1.
            expect_close(vhalf(GLES1_VU_LightSpotCosCutoffAngle + 2 * slot), cos(l.cutoff * 0.017453292), H, "cutoff", 0, seed);
            expect_close(vhalf(GLES1_VU_LightSpotExponent + 2 * slot), l.exponent, H, "exponent", 0, seed);
            // A directional light has w 0 and no distance, so its factors are forced to (1, 0, 0)
            // whatever was set. The modelview steps keep w unchanged, so the exact comparison with
            // 0 holds.
            for (int c = 0; c < 3; ++c)
                expect_close(vhalf(GLES1_VU_LightAttenuation + 8 * slot + 2 * c),
                             l.position[3] == 0 ? (c == 0 ? 1.0 : 0.0) : l.attenuation[c], H, "attenuation", c, seed);
            ++slot;
        }
        EXPECT_EQ(glesp_get16(s->vertex_uniforms, GLES1_VU_NumLights), slot) << "seed " << seed;
        for (int c = 0; c < 3; ++c) {
            // The scene colour is not clamped: emission 0.8 with material and model ambient of 0.9
            // each gives 1.61.
            expect_close(vhalf(GLES1_VU_SceneColor + 2 * c), m.mat_emission[c] + m.mat_ambient[c] * m.model_ambient[c], H, "scene", c, seed);
            expect_close(vhalf(GLES1_VU_SceneAmbient + 2 * c), m.model_ambient[c], H, "model ambient", c, seed);
            expect_close(vhalf(GLES1_VU_MaterialEmissive + 2 * c), m.mat_emission[c], H, "emission", c, seed);
        }
        expect_close(vhalf(GLES1_VU_MaterialDiffuseAlpha), m.mat_diffuse[3], H, "diffuse alpha", 0, seed);
        expect_close(vhalf(GLES1_VU_MaterialSpecularExponent), m.shininess, H, "shininess", 0, seed);
        /* Fog and points */
        double fog = m.fog_mode == 1 ? (m.fog_end == m.fog_start ? -1 : -1 / (m.fog_end - m.fog_start))
                     : m.fog_mode == 2 ? m.fog_density * 1.442695 : m.fog_density * 1.2011224;
        // For linear fog the factor and FogAdd together form z * factor + add: start 2 and end 4
        // give -0.5 and 2, so z = 3 yields 0.5. For the exponential modes 1.442695 is 1 / ln 2 and
        // 1.2011224 its square root, which allow the power to be taken to base 2.
        expect_close(vhalf(GLES1_VU_FogFactor), fog, H, "fog", 0, seed);
        // Expected in the exponential modes as well, since it is worked out from start and end
        // whatever the mode.
        expect_close(fhalf(GLES1_FU_FogAdd), m.fog_end == m.fog_start ? 0 : m.fog_end / (m.fog_end - m.fog_start), H * 4, "fog add", 0, seed);
        expect_close(vfloat(GLES1_VU_PointSizeParameters), m.point_min > 1 ? m.point_min : 1, F, "point min", 0, seed);
        expect_close(vfloat(GLES1_VU_PointSizeParameters + 4), m.point_max < 1024 ? m.point_max : 1024, F, "point max", 0, seed);
        for (int i = 0; i < 3; ++i)
            expect_close(vfloat(GLES1_VU_PointSizeAttenuationCoefs + 4 * i), m.attenuation[i], F, "attenuation", i, seed);
        /* Matrices */
        const float *vt = ctx->viewport.transform;
        dmat vp{};
        // Just the three scale factors of the viewport go into this matrix; its centre is not part
        // of the products and is checked on its own below.
        vp.m[0] = vt[0], vp.m[5] = vt[1], vp.m[10] = vt[2], vp.m[15] = 1;
        dmat pv = vp * m.projection, mvp = pv * m.modelview;
        for (int i = 0; i < 16; ++i) {
            expect_close(vfloat(GLES1_VU_ModelView + 4 * i), m.modelview.m[i], F, "modelview", i, seed);
            expect_close(vfloat(GLES1_VU_ProjViewport + 4 * i), pv.m[i], F, "proj viewport", i, seed);
            // This product of three matrices gathers more rounding error than the others, so it
            // gets a wider tolerance than F.
            expect_close(vfloat(GLES1_VU_ModelViewProjViewport + 4 * i), mvp.m[i], 1e-3, "mvp", i, seed);
        }
        // The reciprocal of the horizontal scale, held at 1 when that scale is 1 or less, so the
        // value stays at or below 1.
        expect_close(vfloat(GLES1_VU_ViewportTransform), vt[0] > 1 ? 1.0 / vt[0] : 1.0, F, "viewport", 0, seed);
        expect_close(vfloat(GLES1_VU_ViewportTransform + 16), vt[4], F, "viewport centre", 0, seed);
        /* Normal matrix: the inverse transpose of the upper 3x3. */
        const double *a = m.modelview.m;
        // Expanded along the first row, elements 0, 4 and 8. It cannot be zero, as rotations and
        // translations contribute 1 and the scale factors are positive.
        double det = a[0] * (a[5] * a[10] - a[9] * a[6]) - a[4] * (a[1] * a[10] - a[9] * a[2]) + a[8] * (a[1] * a[6] - a[5] * a[2]);
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) {
                /* (A^-1)^T [r][c] = cofactor(r, c) / det */
                int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
                // Taking the other rows and columns in cyclic order builds the sign into the
                // cofactor. For r = 0 and c = 1 it is a[9] * a[2] - a[1] * a[10], already negated,
                // so no separate sign table is needed.
                double cof = a[4 * c1 + r1] * a[4 * c2 + r2] - a[4 * c2 + r1] * a[4 * c1 + r2];
                // Each column occupies 16 bytes, of which three floats are used. GL_RESCALE_NORMAL
                // is off in this test, so the plain inverse transpose is expected.
                expect_close(vfloat(GLES1_VU_NormalMatrix + 16 * c + 4 * r), cof / det, 1e-3, "normal", 3 * c + r, seed);
            }
    }
}
