/* Buffer objects through the gl entry points: names, binding points,
 * storage specification and range updates (also under held GPU readers),
 * mapping, copies, the resource lists of draws, the pixel-buffer checks,
 * and a differential run against a byte model. */
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "gles/dependency_tracker/src/zuno_cdeps_priv.h"
#include "gles/src/zuno_gles_transfer.h"
#include "gles_buffer_test_util.h"

namespace {

using buffer_test = gles_context_test;

// Gives reproducible test bytes: byte i is seed + 7 * i, cut to eight bits. With seed 250 the
// bytes run 250, 1, 8, and so on. Because 7 is odd the sequence repeats after 256 bytes and no
// sooner, so data landing at an offset wrong by less than 256 shows up as a mismatch.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

// Leaves the new name bound to target, and the tests rely on that: they go on through the target
// and keep the name just when they have to delete or rebind it. The buffer has no storage until a
// later call specifies some.
GLuint new_buffer(GLenum target = GL_ARRAY_BUFFER)
{
    GLuint name = 0;
    glGenBuffers(1, &name);
    glBindBuffer(target, name);
    return name;
}

GLint64 parameter(GLenum pname, GLenum target = GL_ARRAY_BUFFER)
{
    // Starts at -1, so a query that fails and writes nothing cannot pass for a size or flag of 0.
    GLint64 value = -1;
    glGetBufferParameteri64v(target, pname, &value);
    return value;
}

/* ---- Storage and updates ---- */

struct storage_case {
    const char *what;
    std::function<void()> calls;
    gles_test_error error; /* recorded by the last call */
    std::function<bool()> holds;
};

TEST_F(buffer_test, storage_and_updates_follow_their_rules)
{
    const std::vector<uint8_t> bytes = pattern(64, 1);
    // Reads the surface template that belongs to the buffer object. This differs from
    // bound()->storage, which is the surface instance that the context's own buffer instance uses;
    // the template points to one through its current field.
    auto storage_of = [this] { return gles_buffer_of(bound(GL_ARRAY_BUFFER))->storage; };
    // Carries the template pointer from a row's calls to its holds. Both lambdas capture it by
    // reference, so it has to be declared before the table and outlive it.
    cobj_surface_template *kept = nullptr;
    const storage_case cases[] = {
        { "size 0 gives no storage", [&] { glBufferData(GL_ARRAY_BUFFER, 0, nullptr, GL_STATIC_DRAW); }, no_error,
          [&] { return parameter(GL_BUFFER_SIZE) == 0 && storage_of() == nullptr; } },
        { "the same size keeps the template",
          [&] {
              // The first call uses another usage and no data, so the check can tell reuse from a
              // call that did nothing: the template must be the same one while usage and bytes
              // come from the second call.
              glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STREAM_DRAW);
              kept = storage_of();
              glBufferData(GL_ARRAY_BUFFER, 64, bytes.data(), GL_DYNAMIC_DRAW);
          },
          no_error,
          [&] {
              return storage_of() == kept && parameter(GL_BUFFER_USAGE) == GL_DYNAMIC_DRAW &&
                     contents(GL_ARRAY_BUFFER) == bytes;
          } },
        { "another size makes a new one",
          [&] {
              // One byte of difference is enough: going from 64 to 65 must replace the template
              // rather than stretch the old one.
              glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STREAM_DRAW);
              kept = storage_of();
              glBufferData(GL_ARRAY_BUFFER, 65, nullptr, GL_STREAM_DRAW);
          },
          no_error, [&] { return storage_of() != kept && parameter(GL_BUFFER_SIZE) == 65; } },
        { "negative size", [&] { glBufferData(GL_ARRAY_BUFFER, -1, nullptr, GL_STATIC_DRAW); },
          { GLES_INVALID_VALUE, 43 }, nullptr },
        { "unknown usage", [&] { glBufferData(GL_ARRAY_BUFFER, 4, nullptr, GL_RGBA); }, { GLES_INVALID_ENUM, 92 },
          nullptr },
        { "unknown target", [&] { glBufferData(GL_TEXTURE_2D, 4, nullptr, GL_STATIC_DRAW); },
          { GLES_INVALID_ENUM, 53 }, nullptr },
        { "nothing bound",
          [&] {
              // The loop binds its buffer to GL_ARRAY_BUFFER, so this target is emptied explicitly
              // to make sure that the next call finds nothing bound.
              glBindBuffer(GL_COPY_READ_BUFFER, 0);
              glBufferData(GL_COPY_READ_BUFFER, 4, nullptr, GL_STATIC_DRAW);
          },
          { GLES_INVALID_OPERATION, 94 }, nullptr },
        { "a second immutable storage",
          [&] {
              // The first call succeeds and makes the storage immutable; the second is identical
              // and is refused all the same. glBufferStorageEXT takes no usage argument, so holds
              // also checks the usage that such a buffer reports.
              glBufferStorageEXT(GL_ARRAY_BUFFER, 16, nullptr, GL_MAP_WRITE_BIT);
              glBufferStorageEXT(GL_ARRAY_BUFFER, 16, nullptr, GL_MAP_WRITE_BIT);
          },
          { GLES_INVALID_OPERATION, 154 },
          [&] { return parameter(GL_BUFFER_IMMUTABLE_STORAGE_EXT) == 1 && parameter(GL_BUFFER_USAGE) == GL_DYNAMIC_DRAW; } },
        { "glBufferData on immutable storage",
          [&] {
              // Flags of 0 are valid for the first call. The size must still read 16 afterwards,
              // which shows that the refused respecification to 32 left no trace.
              glBufferStorageEXT(GL_ARRAY_BUFFER, 16, nullptr, 0);
              glBufferData(GL_ARRAY_BUFFER, 32, nullptr, GL_STATIC_DRAW);
          },
          { GLES_INVALID_OPERATION, 154 }, [&] { return parameter(GL_BUFFER_SIZE) == 16; } },
        { "immutable storage without dynamic updates",
          [&] {
              // The right to map for writing does not include the right to call glBufferSubData;
              // that needs GL_DYNAMIC_STORAGE_BIT_EXT, as the next row shows.
              glBufferStorageEXT(GL_ARRAY_BUFFER, 16, nullptr, GL_MAP_WRITE_BIT);
              glBufferSubData(GL_ARRAY_BUFFER, 0, 4, bytes.data());
          },
          { GLES_INVALID_OPERATION, 310 }, nullptr },
        { "dynamic immutable storage takes updates",
          [&] {
              glBufferStorageEXT(GL_ARRAY_BUFFER, 64, nullptr, GL_DYNAMIC_STORAGE_BIT_EXT);
              glBufferSubData(GL_ARRAY_BUFFER, 0, 64, bytes.data());
          },
          no_error, [&] { return contents(GL_ARRAY_BUFFER) == bytes; } },
        { "storage flags outside the mask", [&] { glBufferStorageEXT(GL_ARRAY_BUFFER, 16, nullptr, 0x1000); },
          { GLES_INVALID_VALUE, 310 }, nullptr },
        { "coherent without persistent",
          [&] { glBufferStorageEXT(GL_ARRAY_BUFFER, 16, nullptr, GL_MAP_WRITE_BIT | GL_MAP_COHERENT_BIT_EXT); },
          { GLES_INVALID_VALUE, 310 }, nullptr },
        { "empty immutable storage", [&] { glBufferStorageEXT(GL_ARRAY_BUFFER, 0, nullptr, 0); },
          { GLES_INVALID_VALUE, 106 }, nullptr },
        { "an external buffer is refused and changes nothing",
          [&] {
              // Gives the buffer an ordinary size first, so that a refused call which had already
              // stored its size of 16 or its immutable flag would be noticed.
              glBufferData(GL_ARRAY_BUFFER, 8, nullptr, GL_STATIC_DRAW);
              glBufferStorageExternalEXT(GL_ARRAY_BUFFER, 0, 16, nullptr, GL_MAP_WRITE_BIT);
          },
          { GLES_INVALID_OPERATION, 297 },
          [&] { return parameter(GL_BUFFER_SIZE) == 8 && parameter(GL_BUFFER_IMMUTABLE_STORAGE_EXT) == 0; } },
        { "an external buffer at an offset",
          [&] { glBufferStorageExternalEXT(GL_ARRAY_BUFFER, 4, 16, nullptr, 0); }, { GLES_INVALID_VALUE, 104 },
          nullptr },
        { "a range past the size",
          [&] {
              // 8 + 9 = 17 passes the 16 bytes by one, the smallest overrun there is.
              glBufferData(GL_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
              glBufferSubData(GL_ARRAY_BUFFER, 8, 9, bytes.data());
          },
          { GLES_INVALID_VALUE, 105 }, nullptr },
        { "a negative offset", [&] { glBufferSubData(GL_ARRAY_BUFFER, -1, 4, bytes.data()); },
          { GLES_INVALID_VALUE, 103 }, nullptr },
        { "no data",
          [&] {
              glBufferData(GL_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
              glBufferSubData(GL_ARRAY_BUFFER, 0, 4, nullptr);
          },
          { GLES_INVALID_VALUE, 59 }, nullptr },
        { "a partial update keeps the rest",
          [&] {
              // The update covers bytes 60 to 63 and ends exactly at the size, so it also shows
              // that offset + size equal to the buffer size is still in range.
              glBufferData(GL_ARRAY_BUFFER, 64, bytes.data(), GL_STATIC_DRAW);
              glBufferSubData(GL_ARRAY_BUFFER, 60, 4, "abcd");
          },
          no_error,
          [&] {
              std::vector<uint8_t> want = bytes;
              memcpy(&want[60], "abcd", 4);
              return contents(GL_ARRAY_BUFFER) == want;
          } },
        { "updates of a persistently mapped buffer",
          [&] {
              // Both flags are needed here: the persistent bit lets the mapping stay live during
              // the update, and the dynamic bit permits glBufferSubData on immutable storage.
              glBufferStorageEXT(GL_ARRAY_BUFFER, 16, nullptr,
                                 GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT | GL_DYNAMIC_STORAGE_BIT_EXT);
              glMapBufferRange(GL_ARRAY_BUFFER, 0, 16, GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT);
              glBufferSubData(GL_ARRAY_BUFFER, 0, 4, "wxyz");
          },
          no_error, [&] { return parameter(GL_BUFFER_MAPPED) == 1; } },
        { "updates of a mapped buffer",
          [&] {
              // The counterpart of the row above: without a persistent mapping the same update is
              // refused.
              glBufferData(GL_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
              glMapBufferRange(GL_ARRAY_BUFFER, 0, 16, GL_MAP_WRITE_BIT);
              glBufferSubData(GL_ARRAY_BUFFER, 0, 4, "wxyz");
          },
          { GLES_INVALID_OPERATION, 141 }, nullptr },
        { "new storage ends a mapping",
          [&] {
              // Unlike glBufferSubData, glBufferData is accepted on a mapped buffer. It drops the
              // mapping together with the old storage, so the buffer reads as unmapped with the
              // new size.
              glBufferData(GL_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
              glMapBufferRange(GL_ARRAY_BUFFER, 0, 16, GL_MAP_WRITE_BIT);
              glBufferData(GL_ARRAY_BUFFER, 32, nullptr, GL_STATIC_DRAW);
          },
          no_error, [&] { return parameter(GL_BUFFER_MAPPED) == 0 && parameter(GL_BUFFER_SIZE) == 32; } },
    };
    // Each row gets a buffer of its own. Deleting it at the end also unbinds it and ends a mapping
    // the row left open, so no state passes to the next row through GL_ARRAY_BUFFER.
    for (const storage_case &c : cases) {
        SCOPED_TRACE(c.what);
        GLuint name = new_buffer();
        c.calls();
        EXPECT_EQ(take_error(), c.error);
        // Calling an empty std::function would throw, so rows without a check are skipped.
        if (c.holds) {
            EXPECT_TRUE(c.holds());
        }
        glDeleteBuffers(1, &name);
    }
}

/* Storage beyond the device's memory is refused with GL_OUT_OF_MEMORY and
 * leaves the buffer as it was. */
TEST_F(buffer_test, storage_beyond_the_device_memory_is_out_of_memory)
{
    // In a 32-bit GLsizeiptr the value 1 << 40 would be cut to 0, which is a valid size, and the
    // call below would succeed instead of running out of memory.
    if (sizeof(GLsizeiptr) < 8)
        GTEST_SKIP() << "a 32-bit size cannot ask for more than the device has";
    const std::vector<uint8_t> bytes = pattern(16, 3);
    GLuint name = new_buffer();
    // Gives the buffer known contents first, since the point is what survives the failed call.
    glBufferData(GL_ARRAY_BUFFER, 16, bytes.data(), GL_STATIC_DRAW);
    EXPECT_EQ(take_error(), no_error);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(UINT64_C(1) << 40), nullptr, GL_STATIC_DRAW); /* 1 TiB */
    // Compares the error code and leaves out the second number of the pair, unlike the table
    // checks.
    EXPECT_EQ(take_error().code, (uint32_t)GLES_OUT_OF_MEMORY);
    EXPECT_EQ(parameter(GL_BUFFER_SIZE), 16);
    EXPECT_EQ(contents(GL_ARRAY_BUFFER), bytes);
    glDeleteBuffers(1, &name);
}

TEST_F(buffer_test, names_are_buffers_only_once_bound)
{
    GLuint names[2];
    // Generating reserves the names but creates no objects yet, hence the false answer that
    // follows. names[1] is never bound and is still accepted by the delete below.
    glGenBuffers(2, names);
    EXPECT_FALSE(glIsBuffer(names[0]));
    glBindBuffer(GL_ARRAY_BUFFER, names[0]);
    EXPECT_TRUE(glIsBuffer(names[0]));
    EXPECT_FALSE(glIsBuffer(0));
    /* A name never generated becomes a buffer on its first bind. */
    glBindBuffer(GL_UNIFORM_BUFFER, 5000);
    EXPECT_TRUE(glIsBuffer(5000));
    GLint size = 0;
    EXPECT_EQ(gles_buffer_get_binding_name(ctx, GL_UNIFORM_BUFFER), 5000u);
    // Deleting names[0] resets the GL_ARRAY_BUFFER binding to 0. Buffer 5000 is not in the list
    // and stays bound to GL_UNIFORM_BUFFER, which the query rows below depend on.
    glDeleteBuffers(2, names);
    EXPECT_FALSE(glIsBuffer(names[0]));
    EXPECT_EQ(gles_buffer_get_binding_name(ctx, GL_ARRAY_BUFFER), 0u);
    // With the binding gone the query has no object to ask, so it fails as an operation and not as
    // a bad enum.
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 94 }));

    struct bad_call {
        std::function<void()> call;
        gles_test_error error;
    };
    // The two GL_UNIFORM_BUFFER rows need buffer 5000 still bound. Otherwise they would report the
    // missing buffer rather than the null result pointer or the unknown parameter name.
    const bad_call bad[] = {
        { [] { glGenBuffers(-1, nullptr); }, { GLES_INVALID_VALUE, 64 } },
        { [] { glGenBuffers(1, nullptr); }, { GLES_INVALID_VALUE, 61 } },
        { [] { glDeleteBuffers(-1, nullptr); }, { GLES_INVALID_VALUE, 64 } },
        { [] { glDeleteBuffers(1, nullptr); }, { GLES_INVALID_VALUE, 59 } },
        { [] { glBindBuffer(GL_RENDERBUFFER, 1); }, { GLES_INVALID_ENUM, 53 } },
        { [] { glGetBufferParameteriv(GL_UNIFORM_BUFFER, GL_BUFFER_SIZE, nullptr); }, { GLES_INVALID_VALUE, 61 } },
        { [] {
              // A real variable is passed so that the parameter name is the one thing wrong with
              // the call.
              GLint v;
              glGetBufferParameteriv(GL_UNIFORM_BUFFER, GL_RENDERBUFFER, &v);
          },
          { GLES_INVALID_ENUM, 11 } },
    };
    for (const bad_call &b : bad) {
        b.call();
        EXPECT_EQ(take_error(), b.error);
    }
}

TEST_F(buffer_test, es1_knows_two_targets_and_the_draw_usages)
{
    // This context is separate from the fixture's ctx and shares nothing with it. Its errors are
    // therefore read from es1 itself through gles_test_recorded.
    gles_context *es1 = create(1, 1);
    ASSERT_NE(es1, nullptr);
    gles_test_set_current_context(es1);
    GLuint name = new_buffer();
    // The read usages are not part of ES 1.1, so a value that later versions accept is an unknown
    // enum here.
    glBufferData(GL_ARRAY_BUFFER, 4, nullptr, GL_STATIC_READ);
    EXPECT_EQ(gles_test_recorded(*es1), (gles_test_error{ GLES_INVALID_ENUM, 92 }));
    // GL holds on to the first error until it is read, so each expected one has to be cleared
    // before the next call can record its own.
    glGetError();
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
    EXPECT_EQ(gles_test_recorded(*es1), (gles_test_error{ GLES_INVALID_ENUM, 53 }));
    glGetError();
    // The same name may go to the second target that ES 1 knows; a buffer object is not tied to
    // the target it was first bound to.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, 4, "abcd", GL_DYNAMIC_DRAW);
    GLint size = 0;
    glGetBufferParameteriv(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 4);
    // The mapping queries are refused as unknown parameter names in this version, although the
    // size query just before works.
    glGetBufferParameteriv(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_MAP_LENGTH, &size);
    EXPECT_EQ(gles_test_recorded(*es1), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    glGetError();
    // Switches back before the delete, so that the thread is not left with a deleted context as
    // its current one.
    gles_test_set_current_context(ctx);
    gles_context_delete(es1);
}

/* A buffer shared by two contexts: each works on its own instance and
 * catches up through the version. */
TEST_F(buffer_test, another_context_sees_a_change_at_its_next_use)
{
    // Passing ctx as the third argument makes the new context share its objects, which is why the
    // name generated below means the same buffer in both.
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    GLuint name = new_buffer();
    glBufferData(GL_ARRAY_BUFFER, 8, "01234567", GL_STATIC_DRAW);
    gles_test_set_current_context(other);
    // Binding points belong to a context, so the shared name has to be bound here as well before
    // it can be read through the target.
    glBindBuffer(GL_ARRAY_BUFFER, name);
    EXPECT_EQ(contents(GL_ARRAY_BUFFER), std::vector<uint8_t>({ '0', '1', '2', '3', '4', '5', '6', '7' }));
    gles_test_set_current_context(ctx);
    // Changes bytes 2 and 3 through the first context while the other one still has the buffer
    // bound and has already read the old bytes.
    glBufferSubData(GL_ARRAY_BUFFER, 2, 2, "ab");
    gles_test_set_current_context(other);
    glBindBuffer(GL_ARRAY_BUFFER, name); /* rebinding only brings it up to date */
    EXPECT_EQ(parameter(GL_BUFFER_SIZE), 8);
    EXPECT_EQ(contents(GL_ARRAY_BUFFER), std::vector<uint8_t>({ '0', '1', 'a', 'b', '4', '5', '6', '7' }));
    /* Deleting the name in one context leaves the other's binding alive. */
    gles_test_set_current_context(ctx);
    // The name is gone at once, but the object lives on as long as the other context has it bound,
    // so its size can still be queried there.
    glDeleteBuffers(1, &name);
    EXPECT_FALSE(glIsBuffer(name));
    gles_test_set_current_context(other);
    EXPECT_EQ(parameter(GL_BUFFER_SIZE), 8);
    gles_test_set_current_context(ctx);
    gles_context_delete(other);
}

/* ---- Updates under GPU readers (held atoms) ---- */

TEST_F(buffer_test, updates_never_wait_for_readers_nor_write_under_them)
{
    const std::vector<uint8_t> first = pattern(256, 3);
    new_buffer();
    glBufferData(GL_ARRAY_BUFFER, 256, first.data(), GL_DYNAMIC_DRAW);
    // The reader remembers the instance that was in use when it was queued, so a.storage can later
    // be compared with the buffer's present one.
    gles_test_reader &a = hold_reader(GL_ARRAY_BUFFER);

    /* A whole rewrite takes fresh memory at once. */
    const std::vector<uint8_t> second = pattern(256, 9);
    glBufferSubData(GL_ARRAY_BUFFER, 0, 256, second.data());
    EXPECT_EQ(take_error(), no_error);
    EXPECT_NE(bound(GL_ARRAY_BUFFER)->storage, a.storage);
    EXPECT_EQ(contents(GL_ARRAY_BUFFER), second);

    /* A partial one too; the rest of the old bytes come across. */
    gles_test_reader &b = hold_reader(GL_ARRAY_BUFFER);
    glBufferSubData(GL_ARRAY_BUFFER, 100, 4, "PQRS");
    EXPECT_NE(bound(GL_ARRAY_BUFFER)->storage, b.storage);
    // Expects the second pattern with four new bytes at 100 to 103; the other 252 must have been
    // carried over from memory that b is still reading.
    std::vector<uint8_t> want = second;
    memcpy(&want[100], "PQRS", 4);
    EXPECT_EQ(contents(GL_ARRAY_BUFFER), want);

    /* glBufferData of the same size orphans as well. */
    gles_test_reader &c = hold_reader(GL_ARRAY_BUFFER);
    glBufferData(GL_ARRAY_BUFFER, 256, first.data(), GL_DYNAMIC_DRAW);
    EXPECT_NE(bound(GL_ARRAY_BUFFER)->storage, c.storage);
    EXPECT_EQ(contents(GL_ARRAY_BUFFER), first);
    // By now three readers hold three different instances, so they can be released in another
    // order than they were queued.
    release_reader(b);
    release_reader(a);
    release_reader(c);
}

/* A partial update under a reader takes fresh memory that holds the rest
 * of the old bytes, whether they are few enough to copy on the calling
 * thread or so many that a copy job carries them; the reader keeps the
 * old memory untouched. */
TEST_F(buffer_test, partial_updates_under_readers_carry_the_rest_at_any_size)
{
    // The rest is what the update does not cover. In the second row it is 512 - 5 = 507 bytes in
    // two pieces, 301 before the update and 206 after it. In the third it is one piece of exactly
    // 3 MiB in front. In the fourth it is again two pieces, split at an odd offset, so both the
    // piece count and the alignment vary on the large path.
    const struct {
        const char *what;
        uint64_t size, offset, length;
    } cases[] = {
        { "a small buffer, the first half", 512, 0, 256 },
        { "a small buffer, a few bytes inside", 512, 301, 5 },
        { "past a mebibyte of rest, the tail", (3u << 20) + 64, 3u << 20, 64 },
        { "past a mebibyte of rest, a few bytes inside", 3u << 20, (1u << 20) + 3, 7 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> first = pattern((size_t)c.size, 11);
        const GLuint name = new_buffer();
        glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)c.size, first.data(), GL_DYNAMIC_DRAW);
        gles_test_reader &r = hold_reader(GL_ARRAY_BUFFER);
        // Uses another seed than the old contents, so the updated range can be told apart from
        // bytes carried across.
        const std::vector<uint8_t> update = pattern((size_t)c.length, 200);
        glBufferSubData(GL_ARRAY_BUFFER, (GLintptr)c.offset, (GLsizeiptr)c.length, update.data());
        EXPECT_EQ(take_error(), no_error);
        // The reader is still held at this point, so a new instance shows that the old memory was
        // left to it.
        EXPECT_NE(bound(GL_ARRAY_BUFFER)->storage, r.storage) << "the update did not wait for the reader";
        std::vector<uint8_t> want = first;
        memcpy(&want[(size_t)c.offset], update.data(), (size_t)c.length);
        EXPECT_EQ(contents(GL_ARRAY_BUFFER, 0), want);
        release_reader(r);
        glDeleteBuffers(1, &name);
    }
}

/* A partial update under a reader whose copy job cannot be queued reports
 * GL_OUT_OF_MEMORY and leaves the buffer on its old memory with every byte
 * as it was and its reader recorded; the next update carries them across
 * as usual. A small rest is carried on the calling thread, and reaches the
 * copy job only when the new memory cannot be mapped there. */
TEST_F(buffer_test, a_partial_update_whose_copy_job_cannot_be_queued_loses_nothing)
{
    // cpu_carry_fails is 1 for the small buffer, whose rest would otherwise be carried on the
    // calling thread without reaching the copy job. The large buffer goes to the copy job by its
    // size alone.
    const struct {
        const char *what;
        uint64_t size;
        int cpu_carry_fails;
    } cases[] = {
        { "past a mebibyte of rest, a copy job", 3u << 20, 0 },
        { "a small rest the calling thread cannot carry", 64u << 10, 1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> first = pattern((size_t)c.size, 11);
        const GLuint name = new_buffer();
        glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)c.size, first.data(), GL_DYNAMIC_DRAW);
        gles_test_reader &r = hold_reader(GL_ARRAY_BUFFER);
        const std::vector<uint8_t> update = pattern(64, 200);
        /* The copy's record, its event and its dependency list. */
        for (int step = 1; step <= 3; ++step) {
            SCOPED_TRACE(step);
            // Selects which step of queuing the copy is to fail. The same buffer and the same
            // reader serve all three rounds, so each round also proves that the failure before it
            // left a usable state.
            cdepsp_fail_copy_step = step;
            cdepsp_fail_cpu_carry = c.cpu_carry_fails;
            glBufferSubData(GL_ARRAY_BUFFER, 4096, 64, update.data());
            // The forced failure is used up by the update that meets it. Reading 0 in the small
            // case proves that the calling thread's carry was really attempted and failed; in the
            // large case the value was 0 from the start.
            EXPECT_EQ(cdepsp_fail_cpu_carry, 0);
            // Switches both failures off before the contents are read back, so they cannot hit
            // work done by the checks.
            cdepsp_fail_copy_step = 0;
            cdepsp_fail_cpu_carry = 0;
            EXPECT_EQ(take_error().code, (uint32_t)GLES_OUT_OF_MEMORY);
            EXPECT_EQ(bound(GL_ARRAY_BUFFER)->storage, r.storage);
            // The buffer object's template has to name the old instance too, not just this
            // context's buffer instance. If the two differed, the buffer would point to memory
            // without the old bytes in one of the two places.
            EXPECT_EQ(gles_buffer_of(bound(GL_ARRAY_BUFFER))->storage->current, r.storage);
            // If the reader were forgotten, a later update could take the old memory for idle and
            // write to it while the GPU still reads.
            EXPECT_NE(bound(GL_ARRAY_BUFFER)->tracker.read_count, 0) << "the reader is no longer recorded";
            EXPECT_EQ(contents(GL_ARRAY_BUFFER), first);
        }
        // The copy steps work again now. For the small buffer the carry on the calling thread
        // still fails, so this update gets through by way of the copy job.
        cdepsp_fail_cpu_carry = c.cpu_carry_fails;
        // Goes to 8192 and not to the 4096 of the failed rounds. Since want keeps the first
        // pattern at 4096, bytes leaking from a failed update would be found.
        glBufferSubData(GL_ARRAY_BUFFER, 8192, 64, update.data());
        cdepsp_fail_cpu_carry = 0;
        EXPECT_EQ(take_error(), no_error);
        EXPECT_NE(bound(GL_ARRAY_BUFFER)->storage, r.storage);
        std::vector<uint8_t> want = first;
        memcpy(&want[8192], update.data(), update.size());
        EXPECT_EQ(contents(GL_ARRAY_BUFFER), want);
        release_reader(r);
        glDeleteBuffers(1, &name);
    }
}

/* ---- Mapping ---- */

TEST_F(buffer_test, map_range_checks_come_in_order)
{
    new_buffer();
    glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    struct map_case {
        GLintptr offset;
        GLsizeiptr length;
        GLbitfield access;
        gles_test_error error;
    };
    // The first five rows fail on the access bits with a valid range, the other four on the range
    // with valid bits. A bit outside the accepted set is an invalid value, while a combination of
    // known bits that makes no sense is an invalid operation. An empty range also counts as an
    // operation error, unlike a negative one. The last row asks for 60 + 5 = 65 of 64 bytes.
    const map_case cases[] = {
        { 0, 16, GL_MAP_READ_BIT | GL_MAP_INVALIDATE_RANGE_BIT, { GLES_INVALID_OPERATION, 93 } },
        { 0, 16, GL_MAP_READ_BIT | GL_MAP_UNSYNCHRONIZED_BIT, { GLES_INVALID_OPERATION, 93 } },
        { 0, 16, 0x100 | GL_MAP_WRITE_BIT, { GLES_INVALID_VALUE, 93 } },
        { 0, 16, GL_MAP_FLUSH_EXPLICIT_BIT, { GLES_INVALID_OPERATION, 93 } },
        { 0, 16, GL_MAP_READ_BIT | GL_MAP_FLUSH_EXPLICIT_BIT, { GLES_INVALID_OPERATION, 93 } },
        { -1, 16, GL_MAP_WRITE_BIT, { GLES_INVALID_VALUE, 103 } },
        { 0, -1, GL_MAP_WRITE_BIT, { GLES_INVALID_VALUE, 43 } },
        { 0, 0, GL_MAP_WRITE_BIT, { GLES_INVALID_OPERATION, 161 } },
        { 60, 5, GL_MAP_WRITE_BIT, { GLES_INVALID_VALUE, 105 } },
    };
    for (const map_case &c : cases) {
        EXPECT_EQ(glMapBufferRange(GL_ARRAY_BUFFER, c.offset, c.length, c.access), nullptr);
        EXPECT_EQ(take_error(), c.error) << c.offset << " " << c.length << " " << c.access;
        // A refused map must not leave the buffer mapped, or the following rows would all report
        // the existing mapping instead of their own error.
        EXPECT_EQ(parameter(GL_BUFFER_MAPPED), 0);
    }

    // Maps bytes 8 to 23. The offset is not 0 so that the checks below can tell positions in the
    // mapping from positions in the buffer.
    uint8_t *p = static_cast<uint8_t *>(glMapBufferRange(GL_ARRAY_BUFFER, 8, 16, GL_MAP_WRITE_BIT | GL_MAP_FLUSH_EXPLICIT_BIT));
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789abcdef", 16);
    // Bytes 0 to 3 do not touch the live mapping, but a buffer has at most one mapping at a time,
    // so the call is refused.
    EXPECT_EQ(glMapBufferRange(GL_ARRAY_BUFFER, 0, 4, GL_MAP_WRITE_BIT), nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 141 }));
    // Flush offsets count from the start of the mapping: 4 + 12 = 16 is just its length. One byte
    // more is refused below, although buffer bytes 12 to 24 would lie well inside the 64, so the
    // limit is the mapping and not the buffer.
    glFlushMappedBufferRange(GL_ARRAY_BUFFER, 4, 12);
    EXPECT_EQ(take_error(), no_error);
    glFlushMappedBufferRange(GL_ARRAY_BUFFER, 4, 13);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 105 }));
    void *pointer = nullptr;
    glGetBufferPointerv(GL_ARRAY_BUFFER, GL_BUFFER_MAP_POINTER, &pointer);
    EXPECT_EQ(pointer, p);
    EXPECT_EQ(parameter(GL_BUFFER_MAP_OFFSET), 8);
    EXPECT_EQ(parameter(GL_BUFFER_MAP_LENGTH), 16);
    EXPECT_EQ(parameter(GL_BUFFER_ACCESS_FLAGS), GL_MAP_WRITE_BIT | GL_MAP_FLUSH_EXPLICIT_BIT);
    EXPECT_EQ(glUnmapBuffer(GL_ARRAY_BUFFER), GL_TRUE);
    // A second unmap returns GL_FALSE and records an error, as nothing is mapped any more.
    EXPECT_EQ(glUnmapBuffer(GL_ARRAY_BUFFER), GL_FALSE);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 142 }));
    glGetBufferPointerv(GL_ARRAY_BUFFER, GL_BUFFER_MAP_POINTER, &pointer);
    EXPECT_EQ(pointer, nullptr);
    // The mapping began at byte 8, so its first byte must appear there. The comparison spans all
    // 16 bytes, though the successful flush named the last 12.
    EXPECT_EQ(memcmp(contents(GL_ARRAY_BUFFER).data() + 8, "0123456789abcdef", 16), 0);

    /* Without the explicit-flush bit a flush is refused. */
    glMapBufferRange(GL_ARRAY_BUFFER, 0, 16, GL_MAP_WRITE_BIT);
    glFlushMappedBufferRange(GL_ARRAY_BUFFER, 0, 4);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 93 }));
    glUnmapBuffer(GL_ARRAY_BUFFER);

    /* Immutable storage maps only as its flags allow. */
    new_buffer(GL_COPY_WRITE_BUFFER);
    // The storage allows write maps alone, so the read map is refused for its access bits even
    // though its range is fine.
    glBufferStorageEXT(GL_COPY_WRITE_BUFFER, 16, nullptr, GL_MAP_WRITE_BIT);
    EXPECT_EQ(glMapBufferRange(GL_COPY_WRITE_BUFFER, 0, 16, GL_MAP_READ_BIT), nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 93 }));

    /* A buffer without storage has nothing to map. */
    new_buffer(GL_COPY_READ_BUFFER);
    glBufferData(GL_COPY_READ_BUFFER, 0, nullptr, GL_STATIC_DRAW);
    // Size 0 leaves the buffer without storage, and a valid access value gets as far as that
    // check. The next call differs just in its access value and reports an invalid enum, so the
    // access is checked before the storage.
    EXPECT_EQ(glMapBufferOES(GL_COPY_READ_BUFFER, GL_WRITE_ONLY_OES), nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 143 }));
    EXPECT_EQ(glMapBufferOES(GL_COPY_READ_BUFFER, GL_READ_ONLY), nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 93 }));
}

TEST_F(buffer_test, invalidating_the_whole_buffer_never_waits_for_its_readers)
{
    new_buffer();
    // The temporary pattern ends with this statement; glBufferData has taken its bytes by then.
    glBufferData(GL_ARRAY_BUFFER, 128, pattern(128, 5).data(), GL_STREAM_DRAW);
    gles_test_reader &r = hold_reader(GL_ARRAY_BUFFER);
    /* The whole range with INVALIDATE_RANGE counts as INVALIDATE_BUFFER. */
    uint8_t *p = static_cast<uint8_t *>(glMapBufferRange(GL_ARRAY_BUFFER, 0, 128, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT));
    ASSERT_NE(p, nullptr);
    // A different instance means that the whole-range map got new memory while r keeps the old
    // one.
    EXPECT_NE(bound(GL_ARRAY_BUFFER)->storage, r.storage);
    // The reader's event is still running after the map has returned, which is the direct proof
    // that the map did not wait.
    EXPECT_EQ(cmar_event_get_status(r.event), CMAR_EVENT_RUNNING);
    memset(p, 0xEE, 128);
    EXPECT_EQ(glUnmapBuffer(GL_ARRAY_BUFFER), GL_TRUE);
    EXPECT_EQ(contents(GL_ARRAY_BUFFER), std::vector<uint8_t>(128, 0xEE));

    /* A partial write map of a read buffer: fresh memory with the old
     * contents, still without waiting for the reader. */
    gles_test_reader &s = hold_reader(GL_ARRAY_BUFFER);
    // Asks for reading as well, so the new memory must already hold the old bytes when the pointer
    // is returned. The reader s is released further down on this thread, so a map that waited for
    // it would not come back.
    p = static_cast<uint8_t *>(glMapBufferRange(GL_ARRAY_BUFFER, 4, 4, GL_MAP_WRITE_BIT | GL_MAP_READ_BIT));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "\xEE\xEE\xEE\xEE", 4), 0);
    memcpy(p, "wxyz", 4);
    glUnmapBuffer(GL_ARRAY_BUFFER);
    // Just bytes 4 to 7 differ from the fill value; the other 124 were outside the mapped range
    // and must have been carried over.
    std::vector<uint8_t> want(128, 0xEE);
    memcpy(&want[4], "wxyz", 4);
    EXPECT_EQ(contents(GL_ARRAY_BUFFER), want);
    release_reader(r);
    release_reader(s);
}

/* A reading map waits for a pending GPU write; memory the GPU still writes
 * is never handed out. */
TEST_F(buffer_test, a_read_map_waits_for_the_gpu_writer)
{
    new_buffer();
    glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STREAM_DRAW);
    gles_test_reader &w = hold_reader(GL_ARRAY_BUFFER);
    gles_buffer_instance *instance = bound(GL_ARRAY_BUFFER);
    // hold_reader recorded its event as a read, for which a read map has no need to wait. The
    // tracker is emptied and the same event entered again as a write, which turns the held reader
    // into a pending writer.
    cdeps_tracker_reset(&instance->tracker);
    ASSERT_EQ(cdeps_tracker_add_write(&instance->tracker, w.event, nullptr, CDEPS_KIND_OUTSIDE), 0);
    cmar_event *writer = w.event;
    // Takes a reference of its own, because the mapper thread asks for the event's status after
    // release_reader has been called on w.
    cmar_event_retain(writer);
    std::atomic<bool> mapped{ false };
    // The mapper uses ctx from its own thread. Until the join the main thread makes no gl calls,
    // so the two do not use the context at the same time.
    std::thread mapper([&] {
        gles_test_set_current_context(ctx);
        void *p = glMapBufferRange(GL_ARRAY_BUFFER, 0, 64, GL_MAP_READ_BIT);
        EXPECT_NE(p, nullptr);
        // A status of 0 means that the event has finished. It is read right after the map returns,
        // so any other value means that the pointer was handed out too early.
        EXPECT_EQ(cmar_event_get_status(writer), 0) << "mapped before the writer finished";
        mapped = true;
        gles_test_set_current_context(nullptr);
    });
    // The poll has to run out without seeing the flag. This catches a map that returns at once,
    // before the writer is let go.
    EXPECT_FALSE(zuno_test_poll([&] { return mapped.load(); }, 1));
    // Lets the writer finish, which is what the blocked map is waiting for. It has to come before
    // the join, or the two threads would wait for each other.
    release_reader(w);
    mapper.join();
    // Safe to drop just after the join, as the mapper has made its last status query by then.
    cmar_event_release(writer);
    EXPECT_TRUE(mapped.load());
    glUnmapBuffer(GL_ARRAY_BUFFER);
}

/* ---- Copies ---- */

TEST_F(buffer_test, copies_run_as_copy_jobs_and_refuse_overlap)
{
    const std::vector<uint8_t> bytes = pattern(64, 11);
    new_buffer(GL_COPY_READ_BUFFER);
    glBufferData(GL_COPY_READ_BUFFER, 64, bytes.data(), GL_STATIC_DRAW);
    // Reads bytes 0 to 15 and writes 8 to 23, so bytes 8 to 15 are in both ranges and the copy is
    // refused as a whole.
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_READ_BUFFER, 0, 8, 16);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 239 }));
    EXPECT_EQ(contents(GL_COPY_READ_BUFFER), bytes);
    // Reads 0 to 15 and writes 16 to 31. The ranges touch without sharing a byte, so the same
    // buffer may be both source and destination.
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_READ_BUFFER, 0, 16, 16);
    EXPECT_EQ(take_error(), no_error);
    std::vector<uint8_t> want = bytes;
    memcpy(&want[16], &bytes[0], 16);
    EXPECT_EQ(contents(GL_COPY_READ_BUFFER), want);

    new_buffer(GL_COPY_WRITE_BUFFER);
    glBufferData(GL_COPY_WRITE_BUFFER, 32, nullptr, GL_STATIC_DRAW);
    // Storage made without data has unspecified contents, so a snapshot is taken as the reference
    // for the checks that follow.
    const std::vector<uint8_t> before = contents(GL_COPY_WRITE_BUFFER);
    struct copy_case {
        GLintptr read, write;
        GLsizeiptr size;
        gles_test_error error;
    };
    // The first row is a valid call that copies nothing. The last two test each side against its
    // own size: 62 + 4 = 66 passes the 64 bytes of the source, and 30 + 4 = 34 passes the 32 of
    // the destination.
    const copy_case bad[] = {
        { 0, 0, 0, no_error }, /* nothing to copy */
        { -1, 0, 4, { GLES_INVALID_VALUE, 103 } },
        { 0, -1, 4, { GLES_INVALID_VALUE, 103 } },
        { 0, 0, -4, { GLES_INVALID_VALUE, 43 } },
        { 62, 0, 4, { GLES_INVALID_VALUE, 105 } },
        { 0, 30, 4, { GLES_INVALID_VALUE, 105 } },
    };
    for (const copy_case &c : bad) {
        glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, c.read, c.write, c.size);
        EXPECT_EQ(take_error(), c.error) << c.read << " " << c.write << " " << c.size;
    }
    EXPECT_EQ(contents(GL_COPY_WRITE_BUFFER), before);
    // A mapping of four bytes is enough to have the destination refused.
    glMapBufferRange(GL_COPY_WRITE_BUFFER, 0, 4, GL_MAP_WRITE_BIT);
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, 4);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 141 }));
    glUnmapBuffer(GL_COPY_WRITE_BUFFER);

    /* Into a buffer the GPU reads: fresh memory, the reader keeps its bytes. */
    gles_test_reader &r = hold_reader(GL_COPY_WRITE_BUFFER);
    // Copies source bytes 40 to 63, up to its very end, to 4 to 27. Destination bytes 0 to 3 and
    // 28 to 31 are not covered and have to come across from the memory that the reader holds.
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 40, 4, 24);
    EXPECT_EQ(take_error(), no_error);
    want = before;
    memcpy(&want[4], &bytes[40], 24);
    EXPECT_EQ(contents(GL_COPY_WRITE_BUFFER), want);
    release_reader(r);
}

/* ---- Draw resource lists ---- */

TEST_F(buffer_test, resource_lists_fold_repeats_and_refuse_live_mappings)
{
    gles_draw_request &request = ctx->draw_request;
    // The request belongs to the context, so it is emptied first; the counts below are absolute.
    gles_draw_request_reset(&request);
    new_buffer(GL_COPY_READ_BUFFER);
    glBufferData(GL_COPY_READ_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    // a and b stay bound to the two copy targets for the whole test. That allows later calls to
    // reach them through the targets while the lists are given the pointers.
    gles_buffer_instance *a = bound(GL_COPY_READ_BUFFER);
    new_buffer(GL_COPY_WRITE_BUFFER);
    glBufferData(GL_COPY_WRITE_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    gles_buffer_instance *b = bound(GL_COPY_WRITE_BUFFER);

    EXPECT_TRUE(gles_buffer_track_read(a, &request, 1, GLES_RESOURCE_READ));
    EXPECT_TRUE(gles_buffer_track_read(a, &request, 1, GLES_RESOURCE_READ));
    EXPECT_EQ(request.counts[GLES_RESOURCE_READ], 1u);
    EXPECT_TRUE(gles_buffer_track_read(b, &request, 1, GLES_RESOURCE_READ));
    // A repeat is folded into the entry added just before it, not into any earlier one. The calls
    // a, a, b, a thus give the counts 1, 1, 2, 3, and the last a gets a second entry. A different
    // selector also makes a new entry, even for the same buffer.
    EXPECT_TRUE(gles_buffer_track_read(a, &request, 1, GLES_RESOURCE_READ));
    EXPECT_EQ(request.counts[GLES_RESOURCE_READ], 3u);
    EXPECT_TRUE(gles_buffer_track_read(a, &request, 0, GLES_RESOURCE_READ)) << "another selector";
    EXPECT_EQ(request.counts[GLES_RESOURCE_READ], 4u);
    EXPECT_EQ(request.reads[0].instance, a->storage);
    EXPECT_EQ(request.reads[0].tracker, &a->tracker);

    /* A buffer without storage is never added and is no error. */
    new_buffer(GL_ARRAY_BUFFER);
    EXPECT_TRUE(gles_buffer_track_read(bound(GL_ARRAY_BUFFER), &request, 1, GLES_RESOURCE_READ));
    EXPECT_TRUE(gles_buffer_track_write(&request, bound(GL_ARRAY_BUFFER), 1));
    EXPECT_EQ(request.counts[GLES_RESOURCE_READ], 4u);
    EXPECT_EQ(request.counts[GLES_RESOURCE_WRITE], 0u);
    EXPECT_EQ(take_error(), no_error);

    /* A live mapping: refused unless persistent. */
    glMapBufferRange(GL_COPY_READ_BUFFER, 0, 16, GL_MAP_WRITE_BIT);
    EXPECT_FALSE(gles_buffer_track_read(a, &request, 1, GLES_RESOURCE_READ));
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 141 }));
    EXPECT_FALSE(gles_buffer_track_write(&request, a, 1));
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 141 }));
    glUnmapBuffer(GL_COPY_READ_BUFFER);
    glBufferStorageEXT(GL_ARRAY_BUFFER, 16, nullptr, GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT);
    glMapBufferRange(GL_ARRAY_BUFFER, 0, 16, GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT);
    EXPECT_TRUE(gles_buffer_track_read(bound(GL_ARRAY_BUFFER), &request, 1, GLES_RESOURCE_READ));
    // Goes from 4 to 5: the refused calls on a added nothing, and the persistently mapped buffer
    // was taken.
    EXPECT_EQ(request.counts[GLES_RESOURCE_READ], 5u);

    /* A GPU write gets storage made for GPU writes, with its contents. */
    glBufferSubData(GL_COPY_WRITE_BUFFER, 0, 4, "gpuw");
    cobj_surface_template *before = gles_buffer_of(b)->storage;
    // Replaces the buffer's template on the way. The entry in the write list must name the new
    // instance, so the storage has to be changed before the entry is made.
    EXPECT_TRUE(gles_buffer_track_write(&request, b, 1));
    EXPECT_NE(gles_buffer_of(b)->storage, before);
    EXPECT_TRUE(b->flags & GLES_BUFFER_GPU_WRITABLE);
    EXPECT_EQ(request.writes[0].instance, b->storage);
    EXPECT_EQ(memcmp(contents(GL_COPY_WRITE_BUFFER).data(), "gpuw", 4), 0);
}

/* A request made on the stack or in fresh heap memory starts empty: no
 * byte left there is taken for a reference to release. */
TEST(gles_draw_request, init_on_used_memory_releases_nothing)
{
    std::unique_ptr<gles_draw_request> request(new gles_draw_request);
    // Fills the request with nonzero bytes, so that a count or pointer which init read before
    // setting it would look like a list of live references.
    memset(request.get(), 0xa5, sizeof(*request));
    gles_draw_request_init(request.get());
    EXPECT_EQ(request->extra_count, 0u);
    EXPECT_EQ(request->counts[GLES_RESOURCE_READ], 0u);
    EXPECT_EQ(request->counts[GLES_RESOURCE_WRITE], 0u);
    EXPECT_EQ(request->flags, 0u);
    EXPECT_EQ(request->capacities[GLES_RESOURCE_READ], GLES_READ_LIST_CAPACITY);
    EXPECT_EQ(request->capacities[GLES_RESOURCE_WRITE], GLES_WRITE_LIST_CAPACITY);
}

TEST_F(buffer_test, a_full_list_refuses_the_draw_and_writes_nothing_past_it)
{
    gles_draw_request &request = ctx->draw_request;
    gles_draw_request_reset(&request);
    // Lowers the limit so that the list is full after two buffers. The array behind it keeps its
    // real length, which makes the entry past the limit one that can be looked at.
    request.capacities[GLES_RESOURCE_READ] = 2;
    std::vector<gles_buffer_instance *> buffers;
    for (int i = 0; i < 3; ++i) {
        // The targets alternate, which relies on GL_COPY_WRITE_BUFFER being the value after
        // GL_COPY_READ_BUFFER. The third buffer takes the binding of the first, whose name is not
        // deleted, so the pointer kept in the vector can still be used.
        new_buffer(GL_COPY_READ_BUFFER + (GLenum)(i % 2));
        glBufferData(GL_COPY_READ_BUFFER + (GLenum)(i % 2), 4, nullptr, GL_STATIC_DRAW);
        buffers.push_back(bound(GL_COPY_READ_BUFFER + (GLenum)(i % 2)));
    }
    // A copy of the first entry beyond the lowered limit, compared at the end to show that the
    // refused call did not write there.
    const gles_resource_entry guard = request.reads[2];
    EXPECT_TRUE(gles_buffer_track_read(buffers[0], &request, 1, GLES_RESOURCE_READ));
    EXPECT_TRUE(gles_buffer_track_read(buffers[1], &request, 1, GLES_RESOURCE_READ));
    // The list is already full here. It still succeeds because the fold with the last entry is
    // tried before the room is checked.
    EXPECT_TRUE(gles_buffer_track_read(buffers[1], &request, 1, GLES_RESOURCE_READ)) << "a repeat needs no room";
    EXPECT_FALSE(gles_buffer_track_read(buffers[2], &request, 1, GLES_RESOURCE_READ));
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, 1 }));
    EXPECT_EQ(request.counts[GLES_RESOURCE_READ], 2u);
    EXPECT_EQ(memcmp(&request.reads[2], &guard, sizeof(guard)), 0);
    EXPECT_TRUE(gles_resource_list_add(&request, 1, 7, nullptr, nullptr)) << "no such list: nothing";
    // The request is part of the context and outlives this block of checks, so its real capacity
    // is put back.
    request.capacities[GLES_RESOURCE_READ] = GLES_READ_LIST_CAPACITY;
}

/* ---- Pixel-buffer transfers ---- */

struct layout_case {
    GLenum format, type;
    uint32_t width, height, depth;
    gles_transfer_params params;
    int status;
    uint64_t offset, size;
    uint32_t pitch_bits;
};

TEST(gles_transfer, layouts_of_client_pixel_data)
{
    // A row of three RGB pixels has 9 bytes. Alignment 4 makes the pitch 12 bytes or 96 bits, and
    // the size is 12 + 9 = 21, as the last row is not padded. Alignment 1 gives 72 bits and 9 + 9
    // = 18. In the third row, skipping one row and two RGBA pixels gives the offset 12 + 2 * 4 =
    // 20. The last row is refused, so its layout values are not looked at.
    const layout_case cases[] = {
        { GL_RGB, GL_UNSIGNED_BYTE, 3, 2, 1, { 3, 0, 0, 2, 0, 4 }, 0, 0, 21, 96 },
        { GL_RGB, GL_UNSIGNED_BYTE, 3, 2, 1, { 3, 0, 0, 2, 0, 1 }, 0, 0, 18, 72 },
        { GL_RGBA, GL_UNSIGNED_BYTE, 3, 2, 1, { 3, 1, 2, 2, 0, 4 }, 0, 20, 24, 96 },
        { GL_RGBA, GL_FLOAT, 65536, 1, 1, { 65536, 0, 0, 65536, 0, 4 }, 3, 0, 0, 0 },
    };
    for (const layout_case &c : cases) {
        uint32_t reason = 0;
        gles_format_index format = gles_format_from_format_type(c.format, c.type, 0, GLES_API_ES2, &reason);
        // Index 0 stands for no format, so a pair that is not recognised stops the test before any
        // layout is computed.
        ASSERT_NE(format, 0u);
        gles_transfer_layout layout = {};
        EXPECT_EQ(gles_transfer_layout_compute(&layout, format, c.width, c.height, c.depth, &c.params), c.status);
        if (c.status != 0)
            continue;
        EXPECT_EQ(layout.offset, c.offset);
        EXPECT_EQ(layout.size, c.size);
        EXPECT_EQ(layout.row_pitch_bits, c.pitch_bits);
    }
}

TEST_F(buffer_test, pixel_unpack_transfers_must_fit_and_be_aligned)
{
    uint32_t reason = 0;
    const gles_format_index uint_red = gles_format_from_format_type(GL_RED_INTEGER, GL_UNSIGNED_INT, 0, GLES_API_ES2, &reason);
    const gles_format_index rgba = gles_format_from_format_type(GL_RGBA, GL_UNSIGNED_BYTE, 0, GLES_API_ES2, &reason);
    cobj_surface_instance *storage = nullptr;
    cdeps_tracker *tracker = nullptr;
    // Not a multiple of the four bytes of uint_red, yet accepted: with no unpack buffer bound the
    // value is no buffer offset and is not checked as one.
    uint64_t offset = 2;
    ASSERT_TRUE(gles_pixel_unpack_resolve(ctx, uint_red, 4, 4, 1, &storage, &offset, &tracker));
    EXPECT_EQ(storage, nullptr) << "no unpack buffer: client memory";

    // The buffer is bound but has no storage yet, so no transfer can fit. With a buffer bound,
    // missing room is an error and does not fall back to client memory.
    new_buffer(GL_PIXEL_UNPACK_BUFFER);
    EXPECT_FALSE(gles_pixel_unpack_resolve(ctx, uint_red, 4, 4, 1, &storage, &offset, &tracker));
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 169 }));
    glBufferData(GL_PIXEL_UNPACK_BUFFER, 80, nullptr, GL_STATIC_DRAW);
    struct unpack_case {
        gles_format_index format;
        uint64_t offset;
        gles_test_error error;
    };
    // A 4 by 4 image of either format takes 64 bytes. Offset 2 would fit, as 2 + 64 = 66, so
    // alignment alone refuses the first row. Offset 16 ends exactly at 80 and is accepted.
    const unpack_case cases[] = {
        { uint_red, 2, { GLES_INVALID_OPERATION, 60 } },
        { uint_red, 16, no_error },
        { uint_red, 20, { GLES_INVALID_OPERATION, 169 } }, /* 64 bytes from 20 pass 80 */
        { rgba, 2, no_error }, /* bytes need no alignment */
    };
    for (const unpack_case &c : cases) {
        // The offset is passed by pointer, so it is set again for every row instead of relying on
        // what the previous call left in it.
        offset = c.offset;
        EXPECT_EQ(gles_pixel_unpack_resolve(ctx, c.format, 4, 4, 1, &storage, &offset, &tracker),
                  c.error == no_error);
        EXPECT_EQ(take_error(), c.error) << c.offset;
    }
    offset = 16;
    ASSERT_TRUE(gles_pixel_unpack_resolve(ctx, uint_red, 4, 4, 1, &storage, &offset, &tracker));
    // The caller gets the buffer's own storage and tracker, so that the transfer can read from
    // that memory and be recorded with that buffer.
    EXPECT_EQ(storage, bound(GL_PIXEL_UNPACK_BUFFER)->storage);
    EXPECT_EQ(tracker, &bound(GL_PIXEL_UNPACK_BUFFER)->tracker);

    /* The pack side: too small, misaligned, then a write bracket. */
    int whole = 0;
    // 70 + 16 = 86 passes the 80 bytes, and 70 is not a multiple of four either. The reported
    // error is the one for size, so the range is checked before the alignment.
    EXPECT_FALSE(gles_buffer_range_check(bound(GL_PIXEL_UNPACK_BUFFER), 70, uint_red, 16, 1, &whole));
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 170 }));
    EXPECT_FALSE(gles_buffer_range_check(bound(GL_PIXEL_UNPACK_BUFFER), 2, uint_red, 16, 1, &whole));
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 171 }));
    // The range from 0 to 80 is the complete buffer, which is reported through whole.
    EXPECT_TRUE(gles_buffer_range_check(bound(GL_PIXEL_UNPACK_BUFFER), 0, uint_red, 80, 1, &whole));
    EXPECT_TRUE(whole);
    // Opens a write that the next line closes; last_write_offset must then show the offset 4 given
    // here.
    ASSERT_TRUE(gles_buffer_begin_write(bound(GL_PIXEL_UNPACK_BUFFER), uint_red, 16, 4, &whole));
    gles_buffer_end_write(bound(GL_PIXEL_UNPACK_BUFFER), 1);
    EXPECT_EQ(gles_buffer_of(bound(GL_PIXEL_UNPACK_BUFFER))->last_write_offset, 4u);

    /* A range of the storage seen as a one-row image, holding the memory. */
    cobj_surface_template *image = gles_buffer_image_from_range(cctx, bound(GL_PIXEL_UNPACK_BUFFER), rgba, 4, 16);
    ASSERT_NE(image, nullptr);
    cobj_surface_instance *texels = cobj_surface_template_get_instance(image);
    // The image's address must be the buffer's own address plus 16, so the image looks at the same
    // memory and is no copy of it.
    EXPECT_EQ(texels->planes[0].memory.gpu_va + texels->planes[0].offset,
              bound(GL_PIXEL_UNPACK_BUFFER)->storage->planes[0].memory.gpu_va + 16);
    cobj_surface_instance_release(texels);
    cobj_surface_template_release(image);
}

/* ---- A differential run against a byte model ----
 * Random updates, mapped writes and copies over two buffers while held GPU
 * readers come and go. After every step each buffer matches its model,
 * the 63 guard bytes behind it are untouched while its memory stays the
 * same, and a released reader finds the bytes it was queued with. */
TEST_F(buffer_test, random_updates_maps_and_copies_match_a_byte_model)
{
    // A fixed seed makes each run take the same steps, so a failure reported with its step number
    // can be repeated.
    std::mt19937 rng(51);
    const GLenum targets[2] = { GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER };
    // The sizes differ, so copies between the buffers have to be clamped, and 333 is odd, so the
    // end of that buffer falls on no round boundary.
    const uint32_t sizes[2] = { 200, 333 };
    std::vector<uint8_t> model[2];
    // The bytes behind one buffer, together with the memory instance they were read from. They are
    // comparable just while the buffer stays on that instance.
    struct guard_bytes {
        cobj_surface_instance *storage = nullptr; /* held, so that its address stays unique */
        std::vector<uint8_t> bytes;
    } guard[2];
    for (int b = 0; b < 2; ++b) {
        new_buffer(targets[b]);
        model[b] = pattern(sizes[b], (uint8_t)(40 * b));
        glBufferData(targets[b], sizes[b], model[b].data(), GL_DYNAMIC_DRAW);
    }
    std::vector<gles_test_reader *> live;
    // Picks a range that is not empty and ends within size. For size 200 and offset 150 the length
    // is 1 to 50; at offset 199 it can only be 1.
    auto range = [&](uint32_t size, uint32_t *offset, uint32_t *length) {
        *offset = rng() % size;
        *length = 1 + rng() % (size - *offset);
    };
    for (int step = 0; step < 300; ++step) {
        const int b = rng() % 2;
        uint32_t offset, length;
        range(sizes[b], &offset, &length);
        std::vector<uint8_t> bytes = pattern(length, (uint8_t)rng());
        // Range updates have two of the six cases, so they come up about twice as often as maps,
        // copies, new readers or releases.
        switch (rng() % 6) {
        case 0:
        case 1:
            glBufferSubData(targets[b], offset, length, bytes.data());
            memcpy(&model[b][offset], bytes.data(), length);
            break;
        case 2: {
            // About half of the maps invalidate the range, a quarter also read and a quarter just
            // write.
            GLbitfield access = GL_MAP_WRITE_BIT;
            if (rng() % 2)
                access |= GL_MAP_INVALIDATE_RANGE_BIT;
            else if (rng() % 2)
                access |= GL_MAP_READ_BIT;
            uint8_t *p = static_cast<uint8_t *>(glMapBufferRange(targets[b], offset, length, access));
            ASSERT_NE(p, nullptr);
            // The old bytes are compared only for maps that asked to read; after an invalidation
            // the mapped bytes are unspecified.
            if (access & GL_MAP_READ_BIT) {
                EXPECT_EQ(memcmp(p, &model[b][offset], length), 0) << "step " << step;
            }
            // Writes the complete mapped range, which is what keeps the model right after an
            // invalidating map as well.
            memcpy(p, bytes.data(), length);
            EXPECT_EQ(glUnmapBuffer(targets[b]), GL_TRUE);
            memcpy(&model[b][offset], bytes.data(), length);
            break;
        }
        case 3: {
            const int from = rng() % 2;
            uint32_t read, write;
            range(sizes[from], &read, &length);
            // The range was picked for the source, so it is cut to fit the destination. Going from
            // 333 bytes to 200 with read 100 and length 233, the length becomes 200, read stays at
            // min(100, 133) = 100, and write can only be 0.
            length = std::min(length, sizes[b]);
            read = std::min(read, sizes[from] - length);
            write = rng() % (sizes[b] - length + 1);
            // Overlapping ranges in one buffer would be refused with an error, and the check after
            // the switch accepts none, so such a step does nothing.
            if (from == b && read < write + length && write < read + length)
                break;
            glCopyBufferSubData(targets[from], targets[b], read, write, length);
            std::vector<uint8_t> moved(model[from].begin() + read, model[from].begin() + read + length);
            memcpy(&model[b][write], moved.data(), length);
            break;
        }
        case 4:
            // Caps the held readers at eight, so the memory they keep alive stays bounded over the
            // 300 steps.
            if (live.size() < 8)
                live.push_back(&hold_reader(targets[b]));
            break;
        case 5:
            if (!live.empty()) {
                // Releases a random reader and not the oldest, so readers also finish in an order
                // other than the one they were queued in.
                const size_t n = rng() % live.size();
                release_reader(*live[n]);
                live.erase(live.begin() + (long)n);
            }
            break;
        }
        ASSERT_EQ(take_error(), no_error) << "step " << step;
        // Checks both buffers, including the one that this step did not aim at, so a write into
        // the wrong memory is noticed at the step that made it.
        for (int c = 0; c < 2; ++c) {
            // Reads 63 bytes beyond the size, so the result for the first buffer has 263 bytes:
            // 200 for the model and the rest for the guard.
            const std::vector<uint8_t> got = contents(targets[c], 63);
            ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + sizes[c]), model[c]) << "step " << step;
            const std::vector<uint8_t> tail(got.begin() + sizes[c], got.end());
            cobj_surface_instance *storage = bound(targets[c])->storage;
            if (guard[c].storage == storage) {
                ASSERT_EQ(tail, guard[c].bytes) << "step " << step;
            } else {
                // The buffer has moved to another instance, or this is the first step. The bytes
                // behind the new memory have no earlier value to match, so they become the new
                // reference, and the held reference moves along with them.
                cobj_surface_instance_release(guard[c].storage);
                cobj_surface_instance_retain(storage);
                guard[c].storage = storage;
                guard[c].bytes = tail;
            }
        }
    }
    // Releases the readers that the random steps left over, so that these too find their bytes
    // unchanged after all the updates.
    for (gles_test_reader *r : live)
        release_reader(*r);
    for (guard_bytes &g : guard)
        cobj_surface_instance_release(g.storage);
}

} // namespace
