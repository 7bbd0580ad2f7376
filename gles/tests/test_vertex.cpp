/* Vertex arrays, attributes, bindings and current values through the gl
 * entry points: names and binding, buffer deletion hooks, the pointer and
 * separate-format entries with their errors, the hardware format word, the
 * draw cache's invalidation, current values and patch vertices. */
#include <functional>

#include "gles_buffer_test_util.h"

namespace {

using vertex_test = gles_context_test;

// Both fields zero means no error. Tests compare the whole pair, so the second number has to match
// as well as the GL code. Reading an error also resets it, which is why a later check can expect
// this value.
const gles_test_error no_error = { 0, 0 };

// Gives the context's own array, not a copy, so tests can look at fields no GL query returns. The
// pointer stands for the array bound at the time of the call; fetch it again after binding another
// name.
gles_vertex_array *bound_array(gles_context *ctx)
{
    return ctx->vertex.bound;
}

// Generating only reserves the name; the bind creates the array. It stays bound on return, so the
// calls that follow act on it.
GLuint new_array()
{
    GLuint name = 0;
    glGenVertexArrays(1, &name);
    glBindVertexArray(name);
    return name;
}

// Starts from -1 so that a refused query cannot pass for a real 0. The error of a refused query
// stays recorded for the caller to take.
GLint attrib(GLuint index, GLenum pname)
{
    GLint v = -1;
    glGetVertexAttribiv(index, pname, &v);
    return v;
}

TEST_F(vertex_test, names_binding_and_deletion)
{
    EXPECT_EQ(gles_vertex_array_get_bound_name(ctx), 0u);
    GLuint names[2];
    glGenVertexArrays(2, names);
    // A generated name is not yet an array; it becomes one at its first bind, two lines down.
    EXPECT_FALSE(glIsVertexArray(names[0]));
    glBindVertexArray(names[0]);
    EXPECT_TRUE(glIsVertexArray(names[0]));
    EXPECT_EQ(gles_vertex_array_get_bound_name(ctx), names[0]);

    // 77 never came from glGenVertexArrays, so the bind is refused and must leave the earlier
    // binding alone.
    glBindVertexArray(77);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 144 }));
    EXPECT_EQ(gles_vertex_array_get_bound_name(ctx), names[0]) << "the binding stays";

    // Zero and unknown names are skipped without an error, as GL asks of its delete calls.
    const GLuint nothing[] = { 0, 12345 };
    glDeleteVertexArrays(2, nothing);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(gles_vertex_array_get_bound_name(ctx), names[0]);

    // names[0] is bound and names[1] was never bound, so this covers deleting the current array
    // and a name that is only reserved.
    glDeleteVertexArrays(2, names);
    EXPECT_EQ(gles_vertex_array_get_bound_name(ctx), 0u) << "the default comes back";
    EXPECT_FALSE(glIsVertexArray(names[0]));
    EXPECT_FALSE(glIsVertexArray(0));

    glGenVertexArrays(-1, names);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 64 }));
    // The second number tells the null cases apart: 61 for an output pointer here, 59 for the
    // input list of the delete below.
    glGenVertexArrays(1, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
    glDeleteVertexArrays(1, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 59 }));

    /* Labels reach the array of the name. */
    GLuint labelled = new_array();
    // A length of -1 means the text ends at its null character.
    glObjectLabel(GL_VERTEX_ARRAY, labelled, -1, "quad");
    char text[8] = {};
    glGetObjectLabel(GL_VERTEX_ARRAY, labelled, sizeof(text), nullptr, text);
    EXPECT_STREQ(text, "quad");
    // The default array has no name, so 0 cannot be labelled.
    glObjectLabel(GL_VERTEX_ARRAY, 0, -1, "default");
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 52 }));
}

TEST_F(vertex_test, deleting_a_buffer_clears_the_bound_arrays_bindings_only)
{
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    // GL_ARRAY_BUFFER belongs to the context, not to an array, so this binding survives both
    // new_array calls below and feeds both pointers.
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    GLuint kept = new_array();
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void *>(16));
    gles_buffer_instance *instance = bound_array(ctx)->bindings[0].buffer;
    ASSERT_NE(instance, nullptr);
    // The reference count is checked after the delete and must then be at least 2: this reference
    // and the one held by binding 0 of the first array.
    cutils_refcount_retain(&instance->base.ref); /* to look at it afterwards */
    // From here the first array is unbound, which is what should protect its binding from the
    // delete.
    GLuint used = new_array();
    glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void *>(8));
    // The element buffer is part of the bound array, so it has to be set after new_array to land
    // in the second one.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[0]);
    EXPECT_EQ(attrib(2, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING), (GLint)buffers[0]);

    glDeleteBuffers(1, buffers);
    gles_vertex_array *va = bound_array(ctx);
    EXPECT_EQ(va->bindings[2].buffer, nullptr);
    EXPECT_EQ(va->bindings[2].offset, 0u);
    EXPECT_EQ(va->element_buffer, nullptr);
    EXPECT_EQ(attrib(2, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING), 0);
    /* The array not bound keeps the nameless buffer alive. */
    EXPECT_GE(instance->base.ref.count, 2u);
    glBindVertexArray(kept);
    EXPECT_EQ(bound_array(ctx)->bindings[0].buffer, instance);
    // The unbound array still reports the old name, although that name has been deleted.
    EXPECT_EQ(attrib(0, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING), (GLint)buffers[0]);
    // Gives back the reference taken above.
    gles_object_release(instance);
    glDeleteVertexArrays(1, &used);
}

// One row of the table below: the calls to make on a fresh array, the error they must leave, and
// an optional check of the array afterwards. A null check means only the error counts. Queries
// inside the check run after the error was taken, so an error they raise would show up in the next
// row.
struct attrib_case {
    const char *what;
    std::function<void()> calls;
    gles_test_error error;
    std::function<bool(gles_vertex_array *)> holds;
};

TEST_F(vertex_test, attribute_entries_check_before_they_change_anything)
{
    // Has to exist before the table, because rows capture the name by value.
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    // Rows get their own array but share the context, so GL_ARRAY_BUFFER carries over from row to
    // row. The early rows run with none bound, and the buffer offset row leaves one bound for
    // those after it.
    const attrib_case cases[] = {
        { "size 5 changes nothing, not even the binding",
          [] {
              // A pointer call that succeeds sends attribute 1 back to binding 1. Moving it to 3
              // first makes any partial change visible.
              glVertexAttribBinding(1, 3);
              glVertexAttribPointer(1, 5, GL_FLOAT, GL_FALSE, 0, nullptr);
          },
          { GLES_INVALID_VALUE, 55 },
          [](gles_vertex_array *va) { return va->attribs[1].binding == 3 && va->attribs[1].format == 0; } },
        { "a packed type needs four components",
          [] { glVertexAttribPointer(1, 3, GL_UNSIGNED_INT_2_10_10_10_REV, GL_TRUE, 0, nullptr); },
          { GLES_INVALID_OPERATION, 157 }, nullptr },
        { "an unknown type", [] { glVertexAttribPointer(1, 3, GL_RGBA, GL_FALSE, 0, nullptr); },
          { GLES_INVALID_ENUM, 29 }, nullptr },
        { "an integer pointer of floats", [] { glVertexAttribIPointer(1, 3, GL_FLOAT, 0, nullptr); },
          { GLES_INVALID_ENUM, 29 }, nullptr },
        { "index 16", [] { glVertexAttribPointer(16, 3, GL_FLOAT, GL_FALSE, 0, nullptr); },
          { GLES_INVALID_VALUE, 12 }, nullptr },
        { "a negative stride", [] { glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, -4, nullptr); },
          { GLES_INVALID_VALUE, 56 }, nullptr },
        { "stride 0 is stored as the element size but reads 0",
          [] { glVertexAttribPointer(1, 3, GL_SHORT, GL_TRUE, 0, nullptr); }, no_error,
          [](gles_vertex_array *va) {
              // Three shorts of 2 bytes give the stored stride of 6, while the query returns the 0
              // that was passed.
              return va->bindings[1].stride == 6 && attrib(1, GL_VERTEX_ATTRIB_ARRAY_STRIDE) == 0 &&
                     attrib(1, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED) == 1 && va->attribs[1].binding == 1;
          } },
        { "a client pointer without GL_ARRAY_BUFFER",
          [] {
              // Unbinding makes 64 a client address, which only the default array accepts. A null
              // pointer would pass, as in the stride 0 row.
              glBindBuffer(GL_ARRAY_BUFFER, 0);
              glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void *>(64));
          },
          { GLES_INVALID_OPERATION, 145 }, nullptr },
        { "a buffer offset",
          [buffer] {
              // The first bind creates the buffer object. It has no storage yet, and recording an
              // offset into it needs none.
              glBindBuffer(GL_ARRAY_BUFFER, buffer);
              glVertexAttribIPointer(1, 2, GL_UNSIGNED_SHORT, 12, reinterpret_cast<void *>(64));
          },
          no_error,
          [buffer](gles_vertex_array *va) {
              // With a buffer bound, the pointer query hands the byte offset back as a pointer.
              void *pointer = nullptr;
              glGetVertexAttribPointerv(1, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
              return pointer == reinterpret_cast<void *>(64) && va->bindings[1].offset == 64 &&
                     attrib(1, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING) == (GLint)buffer &&
                     attrib(1, GL_VERTEX_ATTRIB_ARRAY_INTEGER) == 1 &&
                     attrib(1, GL_VERTEX_ATTRIB_ARRAY_TYPE) == GL_UNSIGNED_SHORT;
          } },
        { "stride 2048", [] { glBindVertexBuffer(2, 0, 0, 2048); }, no_error,
          [](gles_vertex_array *va) { return va->bindings[2].stride == 2048; } },
        { "stride 2049", [] { glBindVertexBuffer(2, 0, 0, 2049); }, { GLES_INVALID_VALUE, 57 }, nullptr },
        { "binding 16", [] { glBindVertexBuffer(16, 0, 0, 4); }, { GLES_INVALID_VALUE, 257 }, nullptr },
        { "a negative buffer offset", [] { glBindVertexBuffer(2, 0, -1, 4); }, { GLES_INVALID_VALUE, 103 },
          nullptr },
        { "attribute 16's format", [] { glVertexAttribFormat(16, 4, GL_FLOAT, GL_FALSE, 0); },
          { GLES_INVALID_VALUE, 256 }, nullptr },
        { "relative offset 2048", [] { glVertexAttribFormat(3, 4, GL_FLOAT, GL_FALSE, 2048); },
          { GLES_INVALID_VALUE, 258 }, nullptr },
        { "relative offset 2047",
          [] { glVertexAttribIFormat(3, 1, GL_INT, 2047); }, no_error,
          [](gles_vertex_array *va) {
              // 2047 is the largest relative offset accepted. Attribute 3 has one component here,
              // so its bit in the mask, 1 << 3 = 8, must be clear.
              return attrib(3, GL_VERTEX_ATTRIB_RELATIVE_OFFSET) == 2047 && va->attribs[3].format == 0xC5010u &&
                     !(va->four_component_mask & 8u);
          } },
        { "an attribute to binding 16", [] { glVertexAttribBinding(3, 16); }, { GLES_INVALID_VALUE, 257 },
          nullptr },
        { "divisors", [] {
              // One divisor is set through the binding and one through the attribute. Both must
              // reach the same mask: bits 5 and 6, 0x20 | 0x40 = 0x60.
              glVertexBindingDivisor(5, 2);
              glVertexAttribDivisor(6, 3);
          },
          no_error,
          [](gles_vertex_array *va) {
              return va->instanced_mask == 0x60u && attrib(6, GL_VERTEX_ATTRIB_ARRAY_DIVISOR) == 3;
          } },
        { "enables", [] {
              // 15 is the last valid index. The refused 16 must not undo it, leaving 1 << 15 =
              // 0x8000.
              glEnableVertexAttribArray(15);
              glEnableVertexAttribArray(16);
          },
          { GLES_INVALID_VALUE, 12 },
          [](gles_vertex_array *va) { return va->enabled_mask == 0x8000u && attrib(15, GL_VERTEX_ATTRIB_ARRAY_ENABLED) == 1; } },
        { "an unknown query", [] { attrib(0, GL_VERTEX_ATTRIB_ARRAY_POINTER); }, { GLES_INVALID_ENUM, 11 }, nullptr },
        { "a null query output", [] { glGetVertexAttribfv(0, GL_VERTEX_ATTRIB_ARRAY_SIZE, nullptr); },
          { GLES_INVALID_VALUE, 61 }, nullptr },
        { "an index before a null output", [] { glGetVertexAttribiv(16, GL_VERTEX_ATTRIB_ARRAY_SIZE, nullptr); },
          { GLES_INVALID_VALUE, 12 }, nullptr },
    };
    for (const attrib_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh array for each row, so checks can rely on starting values such as a format of 0.
        GLuint name = new_array();
        c.calls();
        // Taken before the check below, whose queries could otherwise mix their own errors in.
        EXPECT_EQ(take_error(), c.error);
        if (c.holds) {
            EXPECT_TRUE(c.holds(bound_array(ctx)));
        }
        glBindVertexArray(0);
        glDeleteVertexArrays(1, &name);
    }
}

TEST_F(vertex_test, the_default_array_refuses_the_separate_entries_but_takes_pointers)
{
    // The arguments are all in range, so the default array is the only reason left to refuse them.
    const std::function<void()> refused[] = {
        [] { glVertexAttribFormat(0, 4, GL_FLOAT, GL_FALSE, 0); },
        [] { glVertexAttribIFormat(0, 4, GL_INT, 0); },
        [] { glVertexAttribBinding(0, 1); },
        [] { glBindVertexBuffer(0, 0, 0, 16); },
        [] { glVertexBindingDivisor(0, 1); },
    };
    for (const std::function<void()> &call : refused) {
        call();
        EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 255 }));
    }
    // The attribute form of the divisor is still allowed on the default array, unlike
    // glVertexBindingDivisor above.
    glVertexAttribDivisor(0, 1);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void *>(0x1000));
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(gles_vertex_array_get_binding_divisor(ctx, 0), 1u);
    EXPECT_EQ(gles_vertex_array_get_binding_offset(ctx, 0), 0u) << "a client pointer is no offset";
    // The client address shares the field that holds buffer offsets. Code reading it directly must
    // check for a buffer first, as the getter's 0 shows.
    EXPECT_EQ(bound_array(ctx)->bindings[0].offset, 0x1000u);
}

// One attribute format and what it must turn into. unit_scaled is passed as the normalized
// argument, and bytes is both the element size and the stride stored for a stride of 0.
struct format_case {
    GLenum type;
    int size;
    bool unit_scaled;
    uint32_t word;
    uint32_t bytes;
};

TEST_F(vertex_test, format_words_follow_the_hardware_table)
{
    // The sizes follow from type and count: three half floats take 3 * 2 = 6 bytes, while a packed
    // type takes 4 for all its components together.
    const format_case cases[] = {
        { GL_FLOAT, 1, false, 0xA7010u, 4 },
        { GL_FLOAT, 2, true, 0xAF010u, 8 },
        { GL_FLOAT, 4, false, 0xBF000u, 16 },
        { GL_UNSIGNED_BYTE, 4, true, 0xBB000u, 4 },
        { GL_UNSIGNED_BYTE, 3, false, 0x93010u, 3 },
        { GL_BYTE, 2, true, 0x6B010u, 2 },
        { GL_SHORT, 1, false, 0xC4010u, 2 },
        { GL_HALF_FLOAT, 3, false, 0xD7010u, 6 },
        { GL_FIXED, 3, true, 0x53010u, 12 },
        { GL_INT_2_10_10_10_REV, 4, true, 0x45000u, 4 },
        { GL_UNSIGNED_INT_2_10_10_10_REV, 4, false, 0x47000u, 4 },
    };
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    for (const format_case &c : cases) {
        // Every row reuses attribute 7, so each call must replace all that the last one left. The
        // three-byte row, for one, has to clear the four-component bit set by the row before it.
        glVertexAttribPointer(7, c.size, c.type, c.unit_scaled, 0, nullptr);
        EXPECT_EQ(take_error(), no_error) << std::hex << c.type;
        const gles_vertex_array *va = bound_array(ctx);
        EXPECT_EQ(va->attribs[7].format, c.word) << std::hex << c.type << " " << c.size;
        EXPECT_EQ(va->attribs[7].element_bytes, c.bytes) << std::hex << c.type;
        EXPECT_EQ(va->bindings[7].stride, c.bytes);
        EXPECT_EQ((va->four_component_mask >> 7) & 1u, c.size == 4 ? 1u : 0u);
    }
}

/* Every change of what a draw reads clears the draw cache; equal values
 * and other arrays leave it. */
TEST_F(vertex_test, the_draw_cache_is_cleared_by_changes_that_matter)
{
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    GLuint name = new_array();
    // The starting point for the steps: the first one repeats exactly this call, and the second
    // repeats the enable.
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    glEnableVertexAttribArray(0);
    gles_vertex_array *va = bound_array(ctx);
    // A call and whether the cache must be invalid once the array has been bound again.
    struct step {
        const char *what;
        std::function<void()> call;
        bool clears;
    };
    // The order matters, since each step is judged against the state the earlier ones left. The
    // offset step keeps the stride of 32 so that only the offset differs, and the second integer
    // value is no change only because the first came before it.
    const step steps[] = {
        { "the same pointer again", [] { glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 16, nullptr); }, false },
        { "the same enable", [] { glEnableVertexAttribArray(0); }, false },
        { "another stride", [] { glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 32, nullptr); }, true },
        { "another offset", [] { glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<void *>(4)); }, true },
        { "a disable", [] { glDisableVertexAttribArray(0); }, true },
        { "a format, even an equal one", [] { glVertexAttribFormat(0, 4, GL_FLOAT, GL_FALSE, 0); }, true },
        { "new buffer contents", [] { glBufferSubData(GL_ARRAY_BUFFER, 0, 4, "abcd"); }, true },
        { "another kind of current value", [] { glVertexAttribI4i(3, 1, 2, 3, 4); }, true },
        { "the same kind again", [] { glVertexAttribI4i(3, 5, 6, 7, 8); }, false },
        { "a divisor", [] { glVertexAttribDivisor(0, 1); }, true },
    };
    for (const step &s : steps) {
        // No draw runs here, so the flag is set by hand.
        va->cache.valid = 1; /* as a draw leaves it */
        // Marks the buffer as already seen. Otherwise the glBufferSubData step would leave an
        // older version behind, and a later step that should keep the cache would find it cleared.
        va->bindings[0].version_seen = va->bindings[0].buffer->base.version;
        s.call();
        /* The instance catches up when the array is bound again. */
        glBindVertexArray(name);
        EXPECT_EQ(va->cache.valid == 0, s.clears) << s.what;
        EXPECT_EQ(take_error(), no_error) << s.what;
    }

    /* A buffer whose storage changed while bound clears it at the next bind. */
    va->cache.valid = 1;
    // Brought up to date again, so that only the glBufferData below can make the versions differ.
    va->bindings[0].version_seen = va->bindings[0].buffer->base.version;
    // The size and usage are the same as before; giving the buffer new storage is enough.
    glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    glBindVertexArray(name);
    EXPECT_EQ(va->cache.valid, 0);

    /* A new buffer under a binding with a buffer entry in the cached record
     * is patched in: address, size and the version seen. */
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    // 96 bytes rather than 64, so the patched size can be told from the first buffer's.
    glBufferData(GL_ARRAY_BUFFER, 96, nullptr, GL_STATIC_DRAW);
    gles_buffer_instance *second = bound(GL_ARRAY_BUFFER);
    // Sets offset and stride to what the later bind uses, so that bind changes the buffer alone.
    // It comes before the flag is set because it may clear the cache itself.
    glBindVertexBuffer(0, buffers[0], 0, 32);
    va->cache.valid = 1;
    // Says that binding 0 is described by buffer entry 1 of the record, the same entry fetched on
    // the next line.
    va->cache.binding_entries[0] = 1;
    uint8_t *entry = cstate_vertex_input_buffer(&va->input, 1);
    // The top byte and the two lowest bits are markers: patching must replace the address between
    // them and keep both.
    const uint64_t old_word = 0xAB00000000000003ull;
    memcpy(entry, &old_word, 8);
    glBindVertexBuffer(0, buffers[1], 0, 32);
    EXPECT_EQ(va->cache.valid, 1);
    uint64_t word;
    uint32_t size;
    // The address word is at the start of the entry and the 32-bit size at byte 12.
    memcpy(&word, entry, 8);
    memcpy(&size, entry + 12, 4);
    // The binding's offset is 0, so the address is the start of the storage.
    EXPECT_EQ(word, 0xAB00000000000003ull | second->storage->planes[0].memory.gpu_va);
    EXPECT_EQ(size, 96u);
    // The version is taken over too, or the next bind of this array would see a change and drop
    // the record just patched.
    EXPECT_EQ(va->bindings[0].version_seen, second->base.version);
}

TEST_F(vertex_test, current_values_and_their_generation)
{
    gles_vertex_state_init_defaults(ctx);
    GLfloat f[4];
    // Attribute 9 is not set in this test, so it shows the default of 0, 0, 0, 1.
    glGetVertexAttribfv(9, GL_CURRENT_VERTEX_ATTRIB, f);
    EXPECT_EQ(f[3], 1.0f);
    EXPECT_EQ(f[0], 0.0f);
    const uint32_t generation = ctx->vertex.generation;
    // The integer query below drops the fraction: 1.9 gives 1, -1.9 gives -1, 0.5 gives 0 and 2.5
    // gives 2.
    glVertexAttrib4f(2, 1.9f, -1.9f, 0.5f, 2.5f);
    EXPECT_EQ(ctx->vertex.generation, generation) << "floats were floats already";
    GLint i[4];
    glGetVertexAttribiv(2, GL_CURRENT_VERTEX_ATTRIB, i);
    EXPECT_EQ(i[0], 1);
    EXPECT_EQ(i[1], -1);
    EXPECT_EQ(i[2], 0);
    EXPECT_EQ(i[3], 2);
    // The short forms fill in what is missing, so the 0.5 and 2.5 set before must give way to 0
    // and 1.
    glVertexAttrib2f(2, 3.0f, 4.0f);
    glGetVertexAttribfv(2, GL_CURRENT_VERTEX_ATTRIB, f);
    EXPECT_EQ(f[2], 0.0f);
    EXPECT_EQ(f[3], 1.0f);

    // The generation counts changes of kind, not of value: float to signed, signed to unsigned and
    // back to float each add one.
    glVertexAttribI4i(2, -5, 6, -7, 8);
    EXPECT_EQ(ctx->vertex.generation, generation + 1);
    EXPECT_EQ(ctx->vertex.current_format[2], 0xDD000u);
    GLint ints[4];
    glGetVertexAttribIiv(2, GL_CURRENT_VERTEX_ATTRIB, ints);
    EXPECT_EQ(ints[0], -5);
    EXPECT_EQ(ints[3], 8);
    glVertexAttribI4ui(2, 1, 2, 3, 4);
    EXPECT_EQ(ctx->vertex.generation, generation + 2);
    EXPECT_EQ(ctx->vertex.current_format[2], 0x9D000u);
    glVertexAttrib1f(2, 0.5f);
    EXPECT_EQ(ctx->vertex.generation, generation + 3);
    // The same word as four floats in the format table, although only one component was given.
    EXPECT_EQ(ctx->vertex.current_format[2], 0xBF000u);

    glVertexAttrib4fv(2, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 59 }));
    glVertexAttribI4uiv(2, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 59 }));
    glVertexAttrib4f(16, 0, 0, 0, 0);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 12 }));

    EXPECT_EQ(gles_state_get_patch_vertices(ctx), 3u);
    // 32 is the most vertices a patch may have; the next call shows that it is accepted.
    glPatchParameteri(GL_PATCH_VERTICES, 33);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 65 }));
    glPatchParameteri(GL_PATCH_VERTICES, 32);
    EXPECT_EQ(gles_state_get_patch_vertices(ctx), 32u);
    glPatchParameteri(GL_PATCH_VERTICES + 1, 4);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
}

// Runs the same fixture as an OpenGL ES 1.1 context.
class es1_vertex_test : public gles_context_test {
protected:
    void SetUp() override
    {
        // The version has to be in place before the base SetUp runs; set afterwards it would come
        // too late.
        api_major = 1;
        api_minor = 1;
        gles_context_test::SetUp();
    }
};

TEST_F(es1_vertex_test, new_arrays_have_no_matrix_index_or_weight_components)
{
    // No array has been created yet, so this is the default one. The named array made further down
    // must start out the same way.
    const gles_vertex_array *va = bound_array(ctx);
    EXPECT_EQ(va->attribs[4].type, (uint32_t)GL_UNSIGNED_BYTE);
    // Size 0 means no components, a state the pointer calls cannot be relied on to restore, so it
    // has to come from the array's creation.
    EXPECT_EQ(va->attribs[4].size, 0u);
    EXPECT_EQ(va->attribs[5].size, 0u);
    EXPECT_EQ(cstate_vertex_input_get_count(&va->input), 14u);
    GLuint name = 0;
    glGenVertexArraysOES(1, &name);
    glBindVertexArrayOES(name);
    EXPECT_TRUE(glIsVertexArrayOES(name));
    EXPECT_EQ(bound_array(ctx)->attribs[5].size, 0u);
}

} // namespace
