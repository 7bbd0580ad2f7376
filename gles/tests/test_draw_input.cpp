/* What a draw reads besides its program: indexed buffer bindings, index
 * ranges with their per-buffer cache, and the vertex-input record built
 * for a draw, checked through an independent model of the record's
 * addressing. */
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "gles_buffer_test_util.h"
#include "gles/src/zuno_gles_index_range.h"

namespace {

// An error is a pair: the GL error code and a message number. The tables below expect both, so two
// failures that share GL_INVALID_VALUE can still be told apart.
const gles_test_error no_error = { 0, 0 };

// Base 0 lets strtoul take decimal, 0x hexadecimal or 0-prefixed octal, and text that is no number
// gives 0. The fixed default makes plain runs repeatable, and the random tests print the seed so
// that a failing sequence can be replayed through the variable.
uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20261219u;
}

// Fixture whose helpers prepare a draw and then read the raw words of the record left in the bound
// vertex array's `input`. Nothing is submitted, so tests check the prepared state and not rendered
// output.
class draw_input_test : public gles_context_test {
protected:
    void SetUp() override
    {
        // The base class has to run first because the frame is bound on its `ctx`. Draw
        // preparation copies client data and current values into per-frame memory, which is why a
        // frame is bound before any test body runs.
        gles_context_test::SetUp();
        cframe_manager *frame = nullptr;
        ASSERT_TRUE(gles_compute_frame_bind(ctx, &frame));
    }

    // The new buffer stays bound to `target` on return. Callers rely on that: they reach its
    // instance through bound(target) or issue further calls on the target without binding it
    // again.
    GLuint new_buffer(GLenum target, const void *data, GLsizeiptr size)
    {
        GLuint name = 0;
        glGenBuffers(1, &name);
        glBindBuffer(target, name);
        glBufferData(target, size, data, GL_STATIC_DRAW);
        return name;
    }

    // Bit n of `mask` means that location n is read, so 0x30001 stands for locations 0, 16 and 17.
    // Setting the mask directly lets a test choose what a draw reads without compiling a program.
    void program_reads(uint32_t mask)
    {
        const uint32_t words[4] = { mask, 0, 0, 0 };
        gles_vertex_state_set_program_attributes(ctx, words);
    }

    gles_vertex_array *va() { return ctx->vertex.bound; }

    // The first 8 bytes of buffer entry n: the type in bits 0 to 5, the address in bits 6 to 55
    // and the shift or padding code in bits 56 to 63. The address has no room for its low six
    // bits, so it is a multiple of 64.
    uint64_t entry_word(uint32_t n)
    {
        uint64_t w;
        memcpy(&w, cstate_vertex_input_buffer(&va()->input, n), 8);
        return w;
    }
    // `word` counts 32-bit units from the start of the entry. Words 0 and 1 are what entry_word
    // returns; in an ordinary entry word 2 is the stride and word 3 the size in bytes, while a
    // continuation entry keeps the divisor in word 3.
    uint32_t entry_u32(uint32_t n, uint32_t word)
    {
        uint32_t v;
        memcpy(&v, cstate_vertex_input_buffer(&va()->input, n) + 4 * word, 4);
        return v;
    }

    // `code` goes in and out: its value is passed down and whatever the call leaves is copied
    // back, so a caller can preset a marker and see whether it was touched. The reset makes the
    // resource counts describe this draw alone.
    int draw_arrays(uint32_t first, uint32_t count, uint32_t instances, uint32_t *code = nullptr)
    {
        uint32_t padding = code ? *code : 0;
        gles_draw_request_reset(&ctx->draw_request);
        const int ok = gles_vertex_array_prepare_draw_arrays(ctx, &ctx->draw_request, first, count, instances,
                                                             &padding, 0);
        if (code)
            *code = padding;
        return ok;
    }
};

/* ---- Indexed bindings ---- */

TEST_F(draw_input_test, indexed_binding_checks)
{
    std::vector<uint8_t> bytes(256, 1);
    const GLuint buf = new_buffer(GL_ARRAY_BUFFER, bytes.data(), 256);
    struct row {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
    };
    // The rows run in order on one context and the queries after the loop depend on what they
    // leave. Uniform index 0 is set once, to offset 16 and size 64, and the three rejected calls
    // that follow on it must not disturb it. Size 0 is refused for a real buffer but accepted with
    // buffer 0, which unbinds.
    const row rows[] = {
        { "uniform offset 8", [&] { glBindBufferRange(GL_UNIFORM_BUFFER, 0, buf, 8, 64); }, { GLES_INVALID_VALUE, 208 } },
        { "uniform offset 16", [&] { glBindBufferRange(GL_UNIFORM_BUFFER, 0, buf, 16, 64); }, no_error },
        { "negative size", [&] { glBindBufferRange(GL_UNIFORM_BUFFER, 0, buf, 16, -1); }, { GLES_INVALID_VALUE, 207 } },
        { "size 0", [&] { glBindBufferRange(GL_UNIFORM_BUFFER, 0, buf, 16, 0); }, { GLES_INVALID_VALUE, 207 } },
        { "negative offset", [&] { glBindBufferRange(GL_UNIFORM_BUFFER, 0, buf, -16, 4); }, { GLES_INVALID_VALUE, 208 } },
        { "buffer 0 size 0", [&] { glBindBufferRange(GL_UNIFORM_BUFFER, 1, 0, 0, 0); }, no_error },
        { "uniform index 72", [&] { glBindBufferBase(GL_UNIFORM_BUFFER, 72, buf); }, { GLES_INVALID_VALUE, 210 } },
        { "storage index 70", [&] { glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 70, buf); }, { GLES_INVALID_VALUE, 210 } },
        { "storage index 69", [&] { glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 69, buf); }, no_error },
        { "atomic index 8", [&] { glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 8, buf); }, { GLES_INVALID_VALUE, 210 } },
        { "atomic offset 2", [&] { glBindBufferRange(GL_ATOMIC_COUNTER_BUFFER, 0, buf, 2, 4); }, { GLES_INVALID_VALUE, 208 } },
        { "feedback size 6", [&] { glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buf, 0, 6); }, { GLES_INVALID_VALUE, 209 } },
        { "feedback index 4", [&] { glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 4, buf); }, { GLES_INVALID_VALUE, 228 } },
        { "feedback 8 bytes", [&] { glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 3, buf, 4, 8); }, no_error },
        { "other target", [&] { glBindBufferBase(GL_ARRAY_BUFFER, 0, buf); }, { GLES_INVALID_ENUM, 53 } },
    };
    for (const row &r : rows) {
        r.call();
        EXPECT_EQ(take_error(), r.error) << r.what;
    }
    // Starting at -1 makes a query that writes nothing fail, because -1 is neither a buffer name
    // nor an offset expected here.
    GLint v = -1;
    glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 0, &v);
    EXPECT_EQ((GLuint)v, buf);
    glGetIntegeri_v(GL_UNIFORM_BUFFER_START, 0, &v);
    EXPECT_EQ(v, 16);
    glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 69, &v);
    EXPECT_EQ((GLuint)v, buf);
    glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 3, &v);
    EXPECT_EQ(v, 8);
    glGetIntegerv(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, &v);
    EXPECT_EQ((GLuint)v, buf) << "the generic binding follows";

    // The buffer is still bound to GL_ARRAY_BUFFER from new_buffer, since no row rebinds that
    // target. The draw state holds the final GPU address, so the binding's offset of 16 is already
    // added.
    const uint64_t address = bound(GL_ARRAY_BUFFER)->storage->planes[0].memory.gpu_va;
    EXPECT_EQ(ctx->draw_state.uniform_buffers[0].address, address + 16);
    EXPECT_EQ(ctx->draw_state.uniform_buffers[0].size, 64u);
    // One uniform index refers to the buffer at this point: index 0. Index 1 was given buffer 0
    // and the call for index 72 failed, so neither adds to the count, and unbinding index 0 below
    // must bring it back to 0.
    EXPECT_EQ(bound(GL_ARRAY_BUFFER)->uniform_bindings, 1);

    glBindBufferRange(GL_UNIFORM_BUFFER, 0, 0, 0, 0);
    EXPECT_EQ(take_error(), no_error);
    glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 0, &v);
    EXPECT_EQ(v, 0) << "buffer 0 unbinds";
    EXPECT_EQ(ctx->draw_state.uniform_buffers[0].address, 0u);
    EXPECT_EQ(bound(GL_ARRAY_BUFFER)->uniform_bindings, 0);

    glDeleteBuffers(1, &buf);
    glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 69, &v);
    EXPECT_EQ(v, 0) << "deletion clears the bindings";
    glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 3, &v);
    EXPECT_EQ(v, 0);
}

TEST_F(draw_input_test, uniform_bindings_follow_their_storage)
{
    std::vector<uint8_t> bytes(64, 1);
    const GLuint buf = new_buffer(GL_UNIFORM_BUFFER, bytes.data(), 64);
    glBindBufferBase(GL_UNIFORM_BUFFER, 5, buf);
    // The range asks for bytes 48 to 1071 of a 64-byte buffer. What reaches the draw state is the
    // part that exists, 64 - 48 = 16 bytes, while the binding remembers the full 1024 and gets it
    // back once the buffer has grown.
    glBindBufferRange(GL_UNIFORM_BUFFER, 6, buf, 48, 1024);
    EXPECT_EQ(take_error(), no_error) << "a range past the end is legal";
    EXPECT_EQ(ctx->draw_state.uniform_buffers[5].size, 64u);
    EXPECT_EQ(ctx->draw_state.uniform_buffers[6].size, 16u) << "cut to the storage";

    std::vector<uint8_t> more(4096, 2);
    glBufferData(GL_UNIFORM_BUFFER, 4096, more.data(), GL_STATIC_DRAW);
    // The address is read after glBufferData because respecifying the data may give the buffer
    // another storage. No bind call is made in between, so the new address can reach the draw
    // state only through the buffer's own update.
    const uint64_t address = bound(GL_UNIFORM_BUFFER)->storage->planes[0].memory.gpu_va;
    EXPECT_EQ(ctx->draw_state.uniform_buffers[5].address, address);
    EXPECT_EQ(ctx->draw_state.uniform_buffers[5].size, 4096u) << "a base binding is re-sent with the new size";
    EXPECT_EQ(ctx->draw_state.uniform_buffers[6].size, 1024u);
    // With a last argument of 0 the call gives the size in effect, here the whole buffer. With 1
    // it gives 0 for the same index, because a base binding was made without a size.
    EXPECT_EQ(gles_buffer_indexed_get_size(ctx, GLES_BUFFER_SLOT_UNIFORM, 5, 0), 4096u);
    EXPECT_EQ(gles_buffer_indexed_get_size(ctx, GLES_BUFFER_SLOT_UNIFORM, 5, 1), 0u);

    glBufferData(GL_UNIFORM_BUFFER, 32, more.data(), GL_STATIC_DRAW);
    EXPECT_EQ(ctx->draw_state.uniform_buffers[6].size, 0u) << "an offset past the end hands over nothing";
}

TEST_F(draw_input_test, storage_slots_at_draw_time)
{
    std::vector<uint8_t> bytes(256, 3);
    const GLuint buf = new_buffer(GL_SHADER_STORAGE_BUFFER, bytes.data(), 256);
    const uint64_t address = bound(GL_SHADER_STORAGE_BUFFER)->storage->planes[0].memory.gpu_va;
    glBindBufferRange(GL_ATOMIC_COUNTER_BUFFER, 2, buf, 8, 16);
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, buf, 32, 64);
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 4, buf, 240, 64);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 5, buf);
    EXPECT_EQ(take_error(), no_error);

    // The last argument is the number of bytes the program needs. The range holds 16, so a need of
    // 32 leaves the slot empty without raising a GL error, and a need of exactly 16 is accepted.
    EXPECT_FALSE(gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_ATOMIC_COUNTER, 2, 32))
        << "smaller than the program needs: left out";
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(ctx->draw_state.atomic_counters[2], 0u);
    EXPECT_TRUE(gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_ATOMIC_COUNTER, 2, 16));
    EXPECT_EQ(ctx->draw_state.atomic_counters[2], address + 8);

    EXPECT_TRUE(gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_SHADER_STORAGE, 3, 4));
    EXPECT_EQ(cstate_get_sysval(&ctx->draw_state, 3), reinterpret_cast<void *>((uintptr_t)(address + 32)));
    EXPECT_EQ(ctx->draw_state.sysvals[3].size, 64u);
    // The range covers 240 + 64 = 304 bytes of a 256-byte buffer. Unlike a uniform range it is not
    // cut to the 16 bytes that remain: the slot is refused although the program needs only 4.
    EXPECT_FALSE(gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_SHADER_STORAGE, 4, 4)) << "past the storage";
    EXPECT_TRUE(gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_SHADER_STORAGE, 5, 256));
    EXPECT_EQ(ctx->draw_state.sysvals[5].size, 256u) << "a base binding covers the buffer";
    EXPECT_FALSE(gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_SHADER_STORAGE, 6, 0)) << "nothing bound";
    EXPECT_FALSE(gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_UNIFORM, 0, 0));
}

/* ---- Scanning and index ranges ---- */

TEST_F(draw_input_test, index_scan_table)
{
    struct row {
        const char *what;
        uint32_t kind;
        std::vector<uint32_t> indices;
        int32_t base;
        int ok;
        uint32_t min, max;
    };
    // The low two bits of `kind` give the index width (1, 2 or 3 for one, two or four bytes) and
    // bit 3 turns on restart, so 10 means 16-bit indices with restart. The limits include the base
    // vertex: with base -6, index 5 becomes -1 and the scan fails, with base -5 it becomes 0. If
    // only markers are found the result is min above max, and the base is not added.
    const row rows[] = {
        { "bytes", 1, { 7, 3, 200 }, 0, 1, 3, 200 },
        { "negative base", 2, { 5, 9, 7 }, -6, 0, 0, 0 },
        { "base -5", 2, { 5, 9, 7 }, -5, 1, 0, 4 },
        { "restart", 10, { 0xFFFF, 3, 0xFFFF, 8 }, 0, 1, 3, 8 },
        { "no restart", 2, { 0xFFFF, 3 }, 0, 1, 3, 0xFFFF },
        { "only markers", 9, { 0xFF, 0xFF }, 7, 1, UINT32_MAX, 0 },
        { "wrap", 3, { 0xFFFFFFF0u, 2 }, 0x20, 1, 0x10, 0x22 },
        { "restart wrap", 11, { 0xFFFFFFF0u, 0xFFFFFFFFu, 2 }, 0x20, 1, 0x10, 0x22 },
        { "big base", 2, { 1, 2 }, 0x7FFFFFF0, 1, 0x7FFFFFF1, 0x7FFFFFF2 },
    };
    for (const row &r : rows) {
        std::vector<uint8_t> bytes;
        const uint32_t size = (r.kind & 3) == 1 ? 1 : (r.kind & 3) == 2 ? 2 : 4;
        // Indices are laid out low byte first, at the width the row's kind asks for. The "wrap"
        // row needs all four bytes: 0xFFFFFFF0 + 0x20 wraps to 0x10 and 2 + 0x20 is 0x22. Taking
        // the limits before adding the base would give them the wrong way round.
        for (uint32_t v : r.indices)
            for (uint32_t i = 0; i < size; ++i)
                bytes.push_back((uint8_t)(v >> (8 * i)));
        // No row expects 1234 or 5678, so a scan that reports success without writing its limits
        // is noticed.
        uint32_t lo = 1234, hi = 5678;
        EXPECT_EQ(glesp_index_scan(ctx, bytes.data(), (uint32_t)r.indices.size(), r.kind, r.base, &lo, &hi), r.ok)
            << r.what;
        const gles_test_error negative = { GLES_INVALID_OPERATION, 308 };
        EXPECT_EQ(take_error(), r.ok ? no_error : negative) << r.what;
        if (r.ok) {
            EXPECT_EQ(lo, r.min) << r.what;
            EXPECT_EQ(hi, r.max) << r.what;
        }
    }
}

TEST_F(draw_input_test, indexed_draw_table)
{
    // Offsets in the table are bytes, two per entry: offset 6 starts at the first 0xFFFF and
    // offset 24 at the final pair of markers. The buffer is 28 bytes long, so 8 indices from
    // offset 20 would end at 36 and the draw is dropped without an error.
    const uint16_t shorts[] = { 5, 9, 7, 0xFFFF, 3, 0xFFFF, 8, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF };
    const GLuint elements = new_buffer(GL_ELEMENT_ARRAY_BUFFER, shorts, sizeof(shorts));
    (void)elements;
    program_reads(0); /* no attribute: only the index side matters here */
    struct row {
        const char *what;
        uintptr_t offset;
        uint32_t count, kind;
        int32_t base;
        int given;
        uint32_t start, end;
        int ok;
        gles_test_error error;
        uint32_t min, max;
    };
    // When `given` is set, `start` and `end` are the range the application promised. A promise of
    // 0 to 3000 is kept although the indices contain 0xFFFF, whereas 0 to 100000 is wide enough to
    // be replaced by a scan. Without restart 0xFFFF is an ordinary index, so that scan ends at
    // 0xFFFF.
    const row rows[] = {
        { "odd offset", 1, 2, 2, 0, 0, 0, 0, 0, { GLES_INVALID_VALUE, 60 }, 0, 0 },
        { "base -6", 0, 3, 2, -6, 0, 0, 0, 0, { GLES_INVALID_OPERATION, 308 }, 0, 0 },
        { "base -5", 0, 3, 2, -5, 0, 0, 0, 1, no_error, 0, 4 },
        { "restart", 6, 4, 10, 0, 0, 0, 0, 1, no_error, 3, 8 },
        { "only markers", 24, 2, 10, 0, 0, 0, 0, 0, no_error, 0, 0 },
        { "too short", 20, 8, 2, 0, 0, 0, 0, 0, no_error, 0, 0 },
        { "far too wide", 0, 12, 2, 0, 1, 0, 100000, 1, no_error, 0, 0xFFFF },
        { "given", 0, 12, 2, 0, 1, 0, 3000, 1, no_error, 0, 3000 },
        { "given, too short", 20, 8, 2, 0, 1, 0, 3000, 0, no_error, 0, 0 },
        { "no indices", 0, 0, 2, 0, 1, 0, 3, 0, no_error, 0, 0 },
        { "past 32 bits", static_cast<uintptr_t>(UINT64_C(1) << 32), 2, 2, 0, 0, 0, 0, 0, { GLES_INVALID_VALUE, 311 }, 0, 0 },
    };
    for (const row &r : rows) {
        if (sizeof(uintptr_t) < 8 && r.error.code == GLES_INVALID_VALUE && r.error.message == 311)
            continue; /* no such offset in a 32-bit address space */
        // `lo` and `hi` carry the promised range in and the range to use out, so they are set
        // afresh for each row. `list` starts at 7 to show that the call itself writes the 0
        // expected below.
        uint32_t lo = r.start, hi = r.end, code = 0, list = 7;
        gles_draw_request_reset(&ctx->draw_request);
        const int ok = gles_vertex_array_prepare_indexed_draw(ctx, &ctx->draw_request,
                                                              reinterpret_cast<const void *>(r.offset), r.count,
                                                              r.kind, &lo, &hi, r.given, 1, &code, &list, r.base);
        EXPECT_EQ(ok, r.ok) << r.what;
        EXPECT_EQ(take_error(), r.error) << r.what;
        if (ok) {
            EXPECT_EQ(lo, r.min) << r.what;
            EXPECT_EQ(hi, r.max) << r.what;
            EXPECT_EQ(list, 0u) << r.what;
            // Indices in a buffer are used in place: the record points into the storage at the
            // given offset and nothing is copied. As the program reads no attribute, the element
            // buffer is the only resource counted as read.
            EXPECT_EQ(cstate_address_get(&va()->input),
                      bound(GL_ELEMENT_ARRAY_BUFFER)->storage->planes[0].memory.gpu_va + r.offset)
                << r.what;
            EXPECT_EQ(ctx->draw_request.counts[GLES_RESOURCE_READ], 1u) << "the element buffer is read";
        }
    }
}

TEST_F(draw_input_test, client_indices_are_scanned_and_copied)
{
    program_reads(0);
    // No element buffer is bound in this test, so the pointer argument is real client memory and
    // not an offset. That is also why a null pointer is an error in the last call, while the same
    // argument means offset 0 where a buffer is bound.
    const uint8_t bytes[] = { 4, 2, 9 };
    uint32_t lo = 0, hi = 0, code = 0, list = 1;
    ASSERT_TRUE(gles_vertex_array_prepare_indexed_draw(ctx, &ctx->draw_request, bytes, 3, 1, &lo, &hi, 0, 1, &code,
                                                       &list, 0));
    EXPECT_EQ(lo, 2u);
    EXPECT_EQ(hi, 9u);
    // The address in the record can be read as a host pointer here, which lets the test compare
    // the copied bytes directly. The copy has to be separate memory, because the application may
    // change its array as soon as the draw call returns.
    const uint8_t *copy = reinterpret_cast<const uint8_t *>((uintptr_t)cstate_address_get(&va()->input));
    EXPECT_NE(copy, bytes);
    EXPECT_EQ(memcmp(copy, bytes, 3), 0);
    EXPECT_EQ(cstate_address_get(&va()->input) % 64, 0u);
    EXPECT_FALSE(gles_vertex_array_prepare_indexed_draw(ctx, &ctx->draw_request, nullptr, 3, 1, &lo, &hi, 0, 1, &code,
                                                        &list, 0));
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 59 }));
}

/* A given range narrower than the indices must not leave client arrays
 * copied short: the scanned range replaces it. */
TEST_F(draw_input_test, given_range_with_client_arrays_is_scanned)
{
    std::vector<float> positions(64 * 4);
    for (size_t i = 0; i < positions.size(); ++i)
        positions[i] = (float)i;
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, positions.data());
    program_reads(1);
    const uint16_t indices[] = { 3, 40, 7 };
    // The promised range of 3 to 7 leaves out index 40. Copying only those five vertices would
    // make the draw read beyond the copy at vertex 40, so the scan has to widen the range to 3 to
    // 40: 38 vertices of 16 bytes, or 608 bytes.
    uint32_t lo = 3, hi = 7, code = 0, list = 0;
    ASSERT_TRUE(gles_vertex_array_prepare_indexed_draw(ctx, &ctx->draw_request, indices, 3, 2, &lo, &hi, 1, 1, &code,
                                                       &list, 0));
    EXPECT_EQ(lo, 3u);
    EXPECT_EQ(hi, 40u);
    // The low nine bits of an attribute's first word name the buffer entry it reads from. The
    // format starts at bit 10.
    const uint32_t entry = cstate_vertex_input_attribute(&va()->input, 0)[0] & 0x1FF;
    EXPECT_GE(entry_u32(entry, 3), (40u - 3u + 1u) * 16u) << "the copy covers every index";

    /* Without client arrays the given range stands. */
    glBindBuffer(GL_ARRAY_BUFFER, new_buffer(GL_ARRAY_BUFFER, positions.data(), 1024));
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    // The previous call overwrote both limits with the scanned range, so the promise has to be
    // stated again before the second draw.
    lo = 3;
    hi = 7;
    ASSERT_TRUE(gles_vertex_array_prepare_indexed_draw(ctx, &ctx->draw_request, indices, 3, 2, &lo, &hi, 1, 1, &code,
                                                       &list, 0));
    EXPECT_EQ(hi, 7u);
}

/* ---- The range cache ---- */

class range_cache_test : public draw_input_test {
protected:
    gles_buffer_instance *instance = nullptr;

    // The cache is created directly with two entries, so tests can look entries up without
    // drawing. `instance` is taken after new_buffer because that call binds the element buffer it
    // refers to.
    void SetUp() override
    {
        draw_input_test::SetUp();
        std::vector<uint8_t> bytes(64, 0);
        new_buffer(GL_ELEMENT_ARRAY_BUFFER, bytes.data(), 64);
        instance = bound(GL_ELEMENT_ARRAY_BUFFER);
        ASSERT_TRUE(gles_buffer_range_cache_grow(ctx, instance, 2));
    }

    // `*stale` set to 1 tells the caller to scan the indices and fill the entry; 0 means the
    // stored range can be used. These tests never scan, so the wrapper marks the entry as filled,
    // as a draw would.
    gles_index_range_entry *find(uint32_t offset, uint32_t length, uint32_t base, uint32_t kind, uint32_t *stale)
    {
        gles_index_range_entry *e = gles_buffer_range_cache_find(ctx, instance, offset, length, base, kind, stale);
        if (e && *stale)
            e->range_count = 1; /* what a scan leaves */
        return e;
    }

    /* Map and list agree with the entries; the keyed entries' tuples. */
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> check_consistent()
    {
        // An entry with key 0 is free. Free entries stay in the use list, so the list must hold as
        // many items as the array, while the map must hold exactly the keyed ones. Comparing
        // `live` with the map's own count also exposes keys left behind after an entry was
        // dropped.
        const gles_index_range_cache *c = instance->index_ranges;
        std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> keyed;
        EXPECT_LE(c->count, GLES_INDEX_RANGE_CACHE_MAX);
        EXPECT_EQ(c->count & (c->count - 1), 0u) << "2, then doubling";
        uint32_t listed = 0;
        for (cutils_dlist_item *i = c->use.first; i; i = i->next, ++listed) {
            const gles_index_range_entry *e = CUTILS_CONTAINER_OF(i, gles_index_range_entry, link);
            EXPECT_TRUE(e >= c->entries && e < c->entries + c->count);
        }
        EXPECT_EQ(listed, c->count);
        uint32_t live = 0;
        for (uint32_t n = 0; n < c->count; ++n) {
            const gles_index_range_entry &e = c->entries[n];
            if (!e.key)
                continue;
            ++live;
            void *value = nullptr;
            EXPECT_EQ(cutils_ptrdict_lookup(&c->map, e.key, &value), 0);
            EXPECT_EQ(value, &e);
            keyed.insert({ e.offset, e.length, e.base_vertex, e.kind });
        }
        EXPECT_EQ(live, c->map.live);
        return keyed;
    }
};

TEST_F(range_cache_test, keys)
{
    /* The key continues the hash of one zero byte. */
    uint32_t h = 0x811C9DC5u;
    // This is one step of 32-bit FNV-1a, starting from its usual offset basis. The XOR with a zero
    // byte changes nothing, so the step is a plain multiplication by the prime, modulo 2 to the
    // power 32.
    h = (h ^ 0u) * 16777619u;
    EXPECT_EQ(h, 0x050C5D1Fu);
    // Key 0 marks a free entry, so a range whose hash comes out as 0 needs another value or it
    // would look unused. Note the argument order: the kind comes first here, but last before
    // `stale` in find.
    EXPECT_EQ(glesp_index_range_key(2, 61379480, 0x31000C, 0), 1u) << "a hash of 0 is stored as 1";
    uint32_t stale = 0;
    gles_index_range_entry *e = find(61379480, 0x31000C, 0, 2, &stale);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, 1u);
    /* Only the low three bytes of the base vertex and length count. */
    EXPECT_EQ(glesp_index_range_key(2, 16, 12, 0x01000005), glesp_index_range_key(2, 16, 12, 5));
    EXPECT_NE(glesp_index_range_key(2, 16, 12, 5), glesp_index_range_key(3, 16, 12, 5));
}

TEST_F(range_cache_test, hits_invalidation_and_reuse)
{
    uint32_t stale = 9;
    // Offset and length are in bytes: this range covers bytes 0 to 11 and the next one 16 to 27.
    // The write to bytes 0 to 3 therefore touches the first and must leave the second usable.
    gles_index_range_entry *a = find(0, 12, 0, 2, &stale);
    EXPECT_EQ(stale, 1u);
    EXPECT_EQ(find(0, 12, 0, 2, &stale), a);
    EXPECT_EQ(stale, 0u) << "the second identical draw needs no scan";
    gles_index_range_entry *b = find(16, 12, 0, 2, &stale);
    EXPECT_EQ(stale, 1u);

    /* A write of bytes 0..3. */
    gles_buffer_range_cache_invalidate(instance, 0, 4);
    EXPECT_EQ(a->key, 0u);
    find(16, 12, 0, 2, &stale);
    EXPECT_EQ(stale, 0u) << "the entry at 16 stays";
    find(0, 12, 0, 2, &stale);
    EXPECT_EQ(stale, 1u);
    EXPECT_EQ(instance->index_ranges->count, 2u) << "few ranges keep two entries";
    (void)b;

    /* 1025 distinct ranges: the least recently used entry is reused. */
    for (uint32_t i = 0; i < 1025; ++i)
        find(4 * i, 8, 0, 3, &stale);
    EXPECT_EQ(instance->index_ranges->count, 1024u);
    check_consistent();
    // The loop used 1025 ranges for 1024 entries, so offset 0, the oldest, lost its place. This
    // lookup takes an entry again, the one then least recently used, and the newest range at
    // offset 4096 has to survive it.
    find(0, 8, 0, 3, &stale);
    EXPECT_EQ(stale, 1u) << "the oldest was reused";
    find(4 * 1024, 8, 0, 3, &stale);
    EXPECT_EQ(stale, 0u);

    // Clearing empties the keys and the map but keeps the entries themselves, so the list check in
    // check_consistent still has to hold afterwards.
    gles_buffer_range_cache_clear(instance);
    EXPECT_EQ(check_consistent().size(), 0u);
    find(4 * 1024, 8, 0, 3, &stale);
    EXPECT_EQ(stale, 1u);
}

TEST_F(range_cache_test, random_steps_against_a_model)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> model;
    for (uint32_t step = 0; step < 3000; ++step) {
        // Out of 20 steps on average 15 look up a range, 4 invalidate bytes and 1 clears
        // everything. The frequent clears keep the number of live ranges far below 1024, so the
        // model needs no eviction rule.
        const uint32_t what = rng() % 20;
        if (what < 15) {
            const uint32_t offset = 4 * (rng() % 60), length = 4 * (1 + rng() % 4), base = rng() % 3;
            const uint32_t kind = 1 + rng() % 3;
            uint32_t stale = 0;
            gles_index_range_entry *e = find(offset, length, base, kind, &stale);
            ASSERT_NE(e, nullptr);
            const auto key = std::make_tuple(offset, length, base, kind);
            // The model holds the ranges that are currently cached, so a lookup must ask for a
            // scan exactly when its range is absent. The check has to come before the insert,
            // which would make each range look cached.
            ASSERT_EQ(stale, model.count(key) ? 0u : 1u) << "seed " << seed << " step " << step;
            model.insert(key);
        } else if (what < 19) {
            const uint64_t offset = rng() % 256, length = 1 + rng() % 16;
            gles_buffer_range_cache_invalidate(instance, offset, length);
            for (auto i = model.begin(); i != model.end();) {
                const uint64_t o = std::get<0>(*i), l = std::get<1>(*i);
                // Both intervals are half open, so ranges that merely touch do not overlap: a
                // write of bytes 0 to 3 keeps an entry that starts at byte 4. erase returns the
                // next iterator, which keeps the loop valid while it removes items.
                i = offset < o + l && o < offset + length ? model.erase(i) : std::next(i);
            }
        } else {
            gles_buffer_range_cache_clear(instance);
            model.clear();
        }
        /* Fewer live ranges than 1024: nothing may have been evicted. */
        ASSERT_EQ(check_consistent(), model) << "seed " << seed << " step " << step;
    }
}

/* A buffer write reaches the cache through the instance's refresh. */
TEST_F(range_cache_test, buffer_writes_invalidate_what_they_touch)
{
    const uint16_t indices[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, sizeof(indices), indices);
    program_reads(0);
    uint32_t lo = 0, hi = 0, code = 0, list = 0;
    ASSERT_TRUE(gles_vertex_array_prepare_indexed_draw(ctx, &ctx->draw_request, nullptr, 6, 2, &lo, &hi, 0, 1, &code,
                                                       &list, 0));
    EXPECT_EQ(hi, 6u);
    const uint16_t big = 900;
    // Bytes 2 and 3 hold the second index, inside the six that the first draw scanned. If the
    // write did not drop the cached range, the next draw would still report a maximum of 6.
    glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 2, 2, &big);
    gles_buffer_sync_instance(instance);
    ASSERT_TRUE(gles_vertex_array_prepare_indexed_draw(ctx, &ctx->draw_request, nullptr, 6, 2, &lo, &hi, 0, 1, &code,
                                                       &list, 0));
    EXPECT_EQ(hi, 900u) << "rescanned after the write";
}

/* ---- Vertex input ---- */

TEST_F(draw_input_test, padding_of_instanced_draws)
{
    std::vector<uint8_t> bytes(4096, 1);
    new_buffer(GL_ARRAY_BUFFER, bytes.data(), 4096);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    // An instanced draw numbers vertices as instance x padded count + vertex. 100 vertices are
    // padded to 112 = 7 << 4, written as code 0x64: factor number 3 (the 7) in the top three bits
    // and shift 4 below. Attribute 1 advances every 3 instances, which is a division of that
    // number by 3 x 112 = 336.
    glVertexAttribDivisor(1, 3);
    program_reads(3);
    uint32_t code = 0;
    ASSERT_TRUE(draw_arrays(0, 100, 2, &code));
    EXPECT_EQ(va()->cache.padded_count, 112u);
    EXPECT_EQ(code, 0x64u);
    /* Attributes 0 and 1 share the storage but not the divisor. */
    const uint32_t e0 = cstate_vertex_input_attribute(&va()->input, 0)[0] & 0x1FF;
    const uint32_t e1 = cstate_vertex_input_attribute(&va()->input, 1)[0] & 0x1FF;
    EXPECT_EQ(entry_word(e0) & 63, 3u);
    EXPECT_EQ(entry_word(e0) >> 56, 0x64u);
    EXPECT_EQ(e1 % 2, 0u) << "a divisor pair starts on an even slot";
    EXPECT_EQ(entry_word(e1) & 63, 4u);
    // The shift is the whole part of the base-2 logarithm of the divisor product: 336 lies between
    // 256 and 512, so it is 8. The matching multiplier is stored in the continuation entry that
    // follows.
    EXPECT_EQ((entry_word(e1) >> 56) & 31, 8u) << "336 = 3 x 112";
    EXPECT_EQ(entry_word(e1 + 1) & 63, 0x20u);
    EXPECT_EQ(entry_u32(e1 + 1, 3), 3u) << "the continuation holds the divisor";

    /* Vertex count above the padded count: rebuilt. */
    ASSERT_TRUE(draw_arrays(0, 200, 2, &code));
    EXPECT_GE(va()->cache.padded_count, 204u);
    /* Not instanced: no padding, the output left alone. */
    glVertexAttribDivisor(1, 0);
    // A value no draw would produce, to show that a draw without instancing leaves the caller's
    // padding code as it was.
    code = 0xABC;
    ASSERT_TRUE(draw_arrays(0, 100, 1, &code));
    EXPECT_EQ(va()->cache.padded_count, 0u);
    EXPECT_EQ(va()->cache.padding_code, 159u);
    EXPECT_EQ(code, 0xABCu);
    EXPECT_EQ(entry_word(e0) & 63, 1u);
    EXPECT_EQ(ctx->draw_request.counts[GLES_RESOURCE_READ], 1u) << "one shared storage, one read";
}

TEST_F(draw_input_test, client_pointers_and_grouping)
{
    alignas(64) static uint8_t memory[8192];
    program_reads(1);
    glEnableVertexAttribArray(0);
    // Pointers below 4096 are treated as offsets left without a buffer and not as client memory.
    // The attribute then gets a fixed word, and the draw still succeeds without reading the
    // address.
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void *>((uintptr_t)4095));
    ASSERT_TRUE(draw_arrays(0, 3, 1));
    EXPECT_EQ(cstate_vertex_input_attribute(&va()->input, 0)[0], 0x17C39A00u) << "4095 is no pointer";
    EXPECT_EQ(va()->cache.client_mask, 0u);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void *>((uintptr_t)4096));
    // 4096 is the first value taken for client memory, but nothing is mapped there. The test only
    // asks whether memory would be read and disables the attribute before the next draw, which
    // would otherwise copy from that address.
    EXPECT_EQ(gles_vertex_array_reads_client_memory(ctx), 1);
    glDisableVertexAttribArray(0);

    /* Sizes 3 and 2 at B and B + 12 with stride 20: one block stream. */
    uint8_t *base = memory + 64;
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    // Three floats and two floats fill the 20-byte stride exactly (12 + 8), so the arrays can be
    // copied as one block and keep their places at offsets 0 and 12. `members` is 0 for such a
    // block and a mask of the attributes for a packed stream.
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 20, base);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 20, base + 12);
    program_reads(6);
    ASSERT_TRUE(draw_arrays(0, 4, 1));
    ASSERT_EQ(va()->cache.client_stream_count, 1u);
    EXPECT_EQ(va()->cache.client_streams[0].members, 0u) << "a block stream";
    EXPECT_EQ(va()->attribs[1].effective_offset, 0u);
    EXPECT_EQ(va()->attribs[2].effective_offset, 12u);

    /* A size-1 attribute at B + 13 breaks the alignment: packed. */
    glEnableVertexAttribArray(3);
    // A float at byte 13 is not 4-byte aligned, so the interleaved block can't be used as it is.
    // Each element is copied to its own place instead, which gives a stride of 12 + 8 + 4 = 24,
    // and the mask 14 names attributes 1, 2 and 3.
    glVertexAttribPointer(3, 1, GL_FLOAT, GL_FALSE, 20, base + 13);
    program_reads(14);
    ASSERT_TRUE(draw_arrays(0, 4, 1));
    ASSERT_EQ(va()->cache.client_stream_count, 1u);
    EXPECT_EQ(va()->cache.client_streams[0].members, 14u) << "all three packed";
    EXPECT_EQ(va()->cache.client_streams[0].stride, 24u);
}

TEST_F(draw_input_test, locations_16_and_17_and_current_values)
{
    program_reads(0x30001);
    ASSERT_TRUE(draw_arrays(0, 3, 1));
    EXPECT_EQ(cstate_vertex_input_attribute(&va()->input, 16)[0] >> 10, 0x5F0E7u) << "never written";
    EXPECT_EQ(cstate_vertex_input_attribute(&va()->input, 17)[0] >> 10, 0x5F0E7u);
    ASSERT_GE(va()->cache.current_entry, 0);
    // Attribute 0 is read but not enabled, so its current value is fetched from uploaded memory.
    // The counter shows that an unchanged value reuses the upload made by the first draw and that
    // glVertexAttrib4f forces exactly one more.
    const uint32_t uploads = ctx->vertex.upload_counter;
    ASSERT_TRUE(draw_arrays(0, 3, 1));
    EXPECT_EQ(ctx->vertex.upload_counter, uploads) << "one upload per frame";
    glVertexAttrib4f(0, 1, 2, 3, 4);
    ASSERT_TRUE(draw_arrays(0, 3, 1));
    EXPECT_EQ(ctx->vertex.upload_counter, uploads + 1) << "a new value is uploaded";
    const float *values = reinterpret_cast<const float *>(
        (uintptr_t)(entry_word((uint32_t)va()->cache.current_entry) & 0x00FFFFFFFFFFFFC0ull));
    EXPECT_EQ(values[2], 3.0f);
    EXPECT_EQ(cstate_vertex_input_attribute(&va()->input, 0)[1], 0u);
    EXPECT_EQ(ctx->draw_state.slots[CSTATE_RESOURCE_SLOTS].first, &va()->input) << "handed to the draw state";
}

/* ---- A differential run against a model of the record's addressing ---- */

struct model_entry {
    uint32_t type;
    uint64_t address;
    uint32_t stride, size;
    uint32_t shift, code;
    uint64_t p; /* type 4: the divisor times the padded count */
};

// Reverses the padding code: the top three bits select an odd factor and the low five a shift, so
// 0x64 gives 7 << 4 = 112. The table has five factors, so the code must be below 160.
uint32_t padded_of_code(uint32_t code)
{
    static const uint32_t factors[5] = { 1, 3, 5, 7, 9 };
    return factors[code >> 5] << (code & 31);
}

TEST_F(draw_input_test, random_setups_read_the_application_data)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    const GLenum types[3] = { GL_FLOAT, GL_SHORT, GL_UNSIGNED_BYTE };
    const uint32_t type_bytes[3] = { 4, 2, 1 };
    for (uint32_t trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
        std::vector<uint8_t> client(16384);
        for (uint8_t &b : client)
            b = (uint8_t)rng();
        std::vector<uint8_t> data(8192);
        for (uint8_t &b : data)
            b = (uint8_t)rng();
        GLuint buf = new_buffer(GL_ARRAY_BUFFER, data.data(), (GLsizeiptr)data.size());
        const uint64_t storage = bound(GL_ARRAY_BUFFER)->storage->planes[0].memory.gpu_va;
        // Expected bytes of buffer attributes come from this copy of the storage, and addresses
        // inside the storage are looked up in it too. A wrong offset therefore shows up as
        // different random bytes.
        const std::vector<uint8_t> stored = read_storage(bound(GL_ARRAY_BUFFER)->storage, data.size());

        struct source {
            int enabled, client;
            uint32_t bytes, stride, divisor;
            uint64_t offset; /* into `data`, or into `client` */
        } src[GLES_VERTEX_ATTRIBS] = {};
        uint32_t mask = 0;
        // The stride is between 16 and 32 bytes and the largest element, four floats, has 16. The
        // modulus shared_stride - s.bytes + 1 below is therefore at least 1, and each interleaved
        // element fits inside one stride.
        const uint32_t shared_stride = 16 + 4 * (rng() % 5);
        for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n) {
            glDisableVertexAttribArray(n);
            glVertexAttribDivisor(n, 0);
            if (rng() % 3 == 0)
                continue;
            mask |= 1u << n;
            source &s = src[n];
            s.enabled = rng() % 5 != 0;
            if (!s.enabled)
                continue;
            const uint32_t t = rng() % 3, size = 1 + rng() % 4;
            s.bytes = type_bytes[t] * size;
            s.client = rng() % 2;
            s.divisor = rng() % 3 == 0 ? 1 + rng() % 4 : 0;
            const int interleaved = s.client && rng() % 2;
            s.stride = interleaved ? shared_stride : rng() % 2 ? 0 : s.bytes + rng() % 9;
            s.offset = interleaved ? 64 + rng() % (shared_stride - s.bytes + 1) : rng() % 200;
            // glVertexAttribPointer looks at the buffer bound at the time of the call: with 0
            // bound the pointer is client memory, otherwise it is an offset into the buffer. The
            // binding has to be chosen before the pointer is set.
            glBindBuffer(GL_ARRAY_BUFFER, s.client ? 0 : buf);
            const void *pointer = s.client ? static_cast<const void *>(client.data() + s.offset)
                                           : reinterpret_cast<const void *>((uintptr_t)s.offset);
            glVertexAttribPointer(n, (GLint)size, types[t], GL_FALSE, (GLsizei)s.stride, pointer);
            // Stride 0 means tightly packed. The model multiplies by the stride, so it takes the
            // value the driver worked out for the binding.
            if (s.stride == 0)
                s.stride = va()->bindings[n].stride;
            glVertexAttribDivisor(n, s.divisor);
            glEnableVertexAttribArray(n);
            // An enabled attribute must ignore its current value. Disabled ones get n + 0.5 and
            // the trial number further down, so both a mix-up of the two and an upload left from
            // an earlier trial give a visible mismatch.
            glVertexAttrib4f(n, (float)n, 1, 2, 3);
        }
        for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n)
            if (!src[n].enabled)
                glVertexAttrib4f(n, (float)n + 0.5f, (float)trial, 7, 8);
        ASSERT_EQ(take_error(), no_error);
        program_reads(mask);
        // These limits keep all reads inside the source arrays. The last vertex is at most 19 + 39
        // = 58 and the stride at most 32, so elements end below 2000 bytes, well within the 8192
        // and 16384 bytes supplied.
        const uint32_t first = rng() % 20, count = 1 + rng() % 40, instances = 1 + rng() % 5;
        ASSERT_TRUE(draw_arrays(first, count, instances));

        cstate_vertex_input *input = &va()->input;
        auto entry = [&](uint32_t n) {
            model_entry e = {};
            uint64_t word;
            memcpy(&word, cstate_vertex_input_buffer(input, n), 8);
            memcpy(&e.stride, cstate_vertex_input_buffer(input, n) + 8, 4);
            memcpy(&e.size, cstate_vertex_input_buffer(input, n) + 12, 4);
            e.type = word & 63;
            e.address = word & 0x00FFFFFFFFFFFFC0ull;
            e.shift = (word >> 56) & 31;
            e.code = (uint32_t)(word >> 56);
            // Type 4 divides by multiplying: the stored upper half plus 2 to the power 31 is the
            // multiplier, close to 2^(32 + shift) / p. Dividing that power by the multiplier and
            // rounding to nearest gives p back. For p = 336 and shift 8 the multiplier is about
            // 3272356035, and 2^40 divided by it rounds to 336.
            if (e.type == 4) {
                uint64_t next;
                memcpy(&next, cstate_vertex_input_buffer(input, n + 1), 8);
                EXPECT_EQ(next & 63, 0x20u);
                const uint64_t multiplier = (next >> 32) + ((uint64_t)1 << 31);
                e.p = (((uint64_t)1 << (32 + e.shift)) + multiplier / 2) / multiplier;
            }
            return e;
        };
        for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n) {
            if (!(mask >> n & 1u))
                continue;
            const uint32_t *a = cstate_vertex_input_attribute(input, n);
            const model_entry e = entry(a[0] & 0x1FF);
            const source &s = src[n];
            if (!s.enabled) {
                ASSERT_EQ(e.type, 1u);
                const float *v = reinterpret_cast<const float *>((uintptr_t)(e.address + a[1]));
                EXPECT_EQ(v[0], (float)n + 0.5f) << "current value of " << n;
                EXPECT_EQ(v[1], (float)trial);
                continue;
            }
            EXPECT_EQ(a[0] >> 10, va()->attribs[n].format);
            for (uint32_t i = 0; i < instances; ++i) {
                for (uint32_t v = 0; v < count; ++v) {
                    uint64_t index;
                    const uint64_t padded = e.type == 3 || e.type == 2 || e.type == 4 ? va()->cache.padded_count : 0;
                    // Each type turns this number into an element index. With a padded count of
                    // 112, instance 1 and vertex 5 give 117, and 117 % 112 = 5 is the vertex
                    // again. With divisor 3, instance 3 and vertex 5 give 341, and 341 / 336 = 1
                    // is the instance step. Type 2 does the same division by a shift.
                    const uint64_t linear = (uint64_t)i * padded + v;
                    switch (e.type) {
                    case 1:
                        ASSERT_EQ(instances, 1u);
                        index = v;
                        break;
                    case 2:
                        index = linear >> e.shift;
                        break;
                    case 3:
                        index = linear % padded_of_code(e.code);
                        break;
                    case 4:
                        index = linear / e.p;
                        break;
                    default:
                        FAIL() << "entry type " << e.type;
                    }
                    // `first` is added for instanced attributes as well, although the element they
                    // need does not depend on it. The attribute's offset word has to cancel that
                    // part, so the sum is taken modulo 2 to the power 32, where a negative
                    // correction wraps to the right place.
                    const uint32_t at = (uint32_t)(a[1] + e.stride * (index + first));
                    ASSERT_LE((uint64_t)at + s.bytes, e.size) << "attribute " << n << " reads past its entry";
                    // The model's own rule, independent of the record: a divisor selects the
                    // element by instance alone, and without one it is the first vertex plus the
                    // vertex number, the same for each instance.
                    const uint64_t element = s.divisor ? i / s.divisor : first + v;
                    const uint64_t from = s.offset + s.stride * element;
                    const uint8_t *expected = s.client ? client.data() + from : stored.data() + from;
                    const uint64_t address = e.address + at;
                    const uint8_t *got;
                    // An address inside the buffer's storage is read from the copy taken earlier.
                    // Any other address belongs to data copied for this frame and is read directly
                    // as host memory.
                    if (address >= storage && address < storage + data.size())
                        got = stored.data() + (address - storage);
                    else
                        got = reinterpret_cast<const uint8_t *>((uintptr_t)address);
                    ASSERT_EQ(memcmp(got, expected, s.bytes), 0)
                        << "attribute " << n << " vertex " << v << " instance " << i << " type " << e.type;
                }
            }
        }
        // With buffer 0 bound, resetting the pointers detaches all attributes from `buf` and from
        // `client`, which is destroyed at the end of this iteration. Enables and divisors are
        // reset at the start of the next trial.
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n)
            glVertexAttribPointer(n, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDeleteBuffers(1, &buf);
    }
}

} // namespace
