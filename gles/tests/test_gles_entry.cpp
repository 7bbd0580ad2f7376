/* The exported gl entry points: the dispatch prologue of every one of the 641
 * (early result, recorded id, class checks, the operation reached), the name
 * and proc tables, and proc-address lookup. */
#include <set>
#include <stdint.h>
#include <string.h>
#include <string>
#include <type_traits>

#include "gles/src/zuno_gles_limits.h"
#include "gles_test_util.h"

namespace {

enum entry_class { CLASS_unchecked, CLASS_common, CLASS_es1, CLASS_es2 };

/* Calls `f` with value-initialised arguments and returns its result widened
 * (0 for entry points without one). */
template <typename R, typename... A> int64_t call_with_zeros(R (*f)(A...))
{
    if constexpr (std::is_void<R>::value) {
        f(A()...);
        return 0;
    } else if constexpr (std::is_pointer<R>::value) {
        return (int64_t)(intptr_t)f(A()...);
    } else {
        return (int64_t)f(A()...);
    }
}

constexpr int64_t early_of(int64_t v = 0)
{
    return v;
}

struct entry_case {
    const char *name;
    uint32_t id;
    entry_class cls;
    bool has_result;
    int64_t early;
    const char *operation; /* as written in the list; API slots as GLESP_API_OP(slot) */
    gles_proc function;
    int64_t (*call)(void);
};

const entry_case entry_cases[] = {
#define GLES_ENTRY(name, cls, result, early, params, operation, args)                  \
    { #name, GLES_ID_##name, CLASS_##cls, !std::is_void<result>::value, early_of(early), \
      #operation, reinterpret_cast<gles_proc>(&name), [] { return call_with_zeros(&name); } },
#include "gles/src/zuno_gles_entry_points.def"
#undef GLES_ENTRY
};

/* The operation an entry point reaches on a context of `api_kind`. */
std::string expected_operation(const entry_case &c, uint32_t api_kind)
{
    std::string op = c.operation;
    const std::string slot_prefix = "GLESP_API_OP(";
    if (op.compare(0, slot_prefix.size(), slot_prefix) != 0)
        return op;
    std::string slot = op.substr(slot_prefix.size(), op.size() - slot_prefix.size() - 1);
    if (slot == "get_pointerv_khr")
        slot = "get_pointerv";
    if (api_kind == GLES_API_ES2 && slot == "get_pointerv")
        return "gles_get_pointerv";
    return (api_kind == GLES_API_ES1 ? "gles1_" : "gles2_") + slot;
}

bool is_placeholder(const std::string &op)
{
    for (uint32_t i = 0; i < glesp_placeholder_count(); ++i)
        if (op == glesp_placeholder_name(i))
            return true;
    return false;
}

/* Entry points whose operation makes an object from no argument at all:
 * it needs the share group of a full context, which these bare contexts do
 * not have, so their dispatch is checked on full contexts (test_program). */
bool needs_full_context(const entry_case &c)
{
    return strcmp(c.name, "glCreateProgram") == 0;
}

const gles_test_error lost_error = { GLES_CONTEXT_LOST, GLES_MSG_CONTEXT_LOST };
const gles_test_error wrong_api_error = { GLES_INVALID_OPERATION, GLES_MSG_API_MISMATCH };
const gles_test_error unavailable_error = { GLES_INVALID_OPERATION, GLES_MSG_NOT_SUPPORTED };

class gles_entry_point : public gles_test, public ::testing::WithParamInterface<entry_case> {
protected:
    /* Calls the entry point on `t` and checks that it stopped in the prologue
     * with `error` recorded (and reported once to debug output). */
    void expect_stopped(gles_test_context &t, gles_test_error error)
    {
        const entry_case &c = GetParam();
        gles_test_set_current_context(&t.ctx);
        glesp_placeholder_reset_trace();
        uint32_t reports = t.reports.count;
        int64_t result = c.call();
        EXPECT_EQ(t.ctx.entrypoint_id, c.id);
        EXPECT_EQ(gles_test_recorded(t.ctx), error);
        EXPECT_EQ(result, c.early);
        EXPECT_EQ(glesp_placeholder_reached_count(), 0u);
        EXPECT_EQ(t.reports.count, reports + 1);
        EXPECT_EQ(t.reports.id, error.message);
        EXPECT_STREQ(t.reports.text.c_str(),
                     (std::string("Error:") + c.name + "::" + gles_get_error_message(error.message))
                         .c_str());
    }

    /* Calls the entry point on `t` and checks that it reached its operation
     * without recording anything. */
    void expect_dispatched(gles_test_context &t)
    {
        const entry_case &c = GetParam();
        if (needs_full_context(c))
            return;
        gles_test_set_current_context(&t.ctx);
        glesp_placeholder_reset_trace();
        uint32_t reports = t.reports.count;
        int64_t result = c.call();
        EXPECT_EQ(t.ctx.entrypoint_id, c.id);
        std::string op = expected_operation(c, t.ctx.api_kind);
        if (is_placeholder(op)) {
            /* Not built: the call says so and answers zero, never success. */
            EXPECT_EQ(gles_test_recorded(t.ctx), unavailable_error);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(glesp_placeholder_reached_count(), 1u);
            EXPECT_EQ(std::string(glesp_placeholder_last_reached() ? glesp_placeholder_last_reached()
                                                                  : "(none)"),
                      op);
            EXPECT_EQ(t.reports.count, reports + 1);
            EXPECT_EQ(t.reports.source, (GLenum)GL_DEBUG_SOURCE_API);
            EXPECT_EQ(t.reports.type, (GLenum)GL_DEBUG_TYPE_ERROR);
            EXPECT_EQ(t.reports.severity, (GLenum)GL_DEBUG_SEVERITY_HIGH);
            EXPECT_EQ(t.reports.id, GLES_MSG_NOT_SUPPORTED);
            EXPECT_EQ(t.reports.text, std::string("Error:") + c.name +
                                          "::entrypoint is not supported: " + op +
                                          " is not available");
        } else {
            /* A real operation checks its zero arguments itself and may record
             * its own error, never the prologue's. */
            EXPECT_FALSE(gles_test_recorded(t.ctx) == lost_error);
            EXPECT_FALSE(gles_test_recorded(t.ctx) == wrong_api_error);
            if (t.ctx.error_code != 0) { /* reported under the entry point's name */
                EXPECT_EQ(t.reports.text.rfind(std::string("Error:") + c.name + "::", 0), 0u)
                    << t.reports.text;
            }
        }
    }
};

void PrintTo(const entry_case &c, std::ostream *os)
{
    *os << c.name;
}

/* Every entry point: its early result with no current context, its id and
 * class checks on both API generations, lost or not, robust or not, the
 * operation it reaches, and its proc-table row. */
TEST_P(gles_entry_point, dispatch)
{
    const entry_case &c = GetParam();
    {
        SCOPED_TRACE("no current context");
        gles_test_context bystander(GLES_API_ES2, true);
        EXPECT_EQ(c.call(), c.early);
        EXPECT_EQ(glesp_placeholder_reached_count(), 0u);
        EXPECT_EQ(bystander.ctx.entrypoint_id, 0u);
        EXPECT_EQ(gles_test_recorded(bystander.ctx), (gles_test_error{ 0, 0 }));
    }
    {
        SCOPED_TRACE("context of each API");
        gles_test_context es1(GLES_API_ES1, true), es2(GLES_API_ES2, true);
        if (c.cls != CLASS_es2)
            expect_dispatched(es1);
        else
            expect_stopped(es1, wrong_api_error);
        if (c.cls != CLASS_es1)
            expect_dispatched(es2);
        else
            expect_stopped(es2, wrong_api_error);
    }
    {
        /* Lost through the context's own flag on ES 3.x, through the share
         * group on ES 1.1. */
        SCOPED_TRACE("lost robust context");
        gles_test_context es2(GLES_API_ES2, true), es1(GLES_API_ES1, true);
        es2.ctx.lost = 1;
        es1.group.lost = 1;
        switch (c.cls) {
        case CLASS_unchecked:
            expect_dispatched(es2);
            expect_dispatched(es1);
            break;
        case CLASS_common:
            expect_stopped(es2, lost_error);
            expect_stopped(es1, lost_error);
            break;
        case CLASS_es1: /* no lost check: only the API check */
            expect_stopped(es2, wrong_api_error);
            expect_dispatched(es1);
            break;
        case CLASS_es2: /* the lost check comes first */
            expect_stopped(es2, lost_error);
            expect_stopped(es1, lost_error);
            break;
        }
    }
    {
        SCOPED_TRACE("lost context without robust access");
        gles_test_context es1(GLES_API_ES1), es2(GLES_API_ES2);
        es1.ctx.lost = es2.ctx.lost = 1;
        es1.group.lost = es2.group.lost = 1;
        if (c.cls != CLASS_es2)
            expect_dispatched(es1);
        if (c.cls != CLASS_es1)
            expect_dispatched(es2);
    }
    {
        SCOPED_TRACE("proc table");
        EXPECT_EQ(gles_get_proc_address(c.name), c.function);
        EXPECT_STREQ(gles_get_entrypoint_name(c.id), c.name);
        const gles_proc_entry &row = glesp_get_proc_table()[c.id - 1];
        EXPECT_EQ(row.name, gles_get_entrypoint_name(c.id)); /* one string object */
        EXPECT_EQ(row.name_length, strlen(c.name));
        EXPECT_EQ(row.function, c.function);
    }
}

INSTANTIATE_TEST_SUITE_P(all, gles_entry_point, ::testing::ValuesIn(entry_cases),
                         [](const ::testing::TestParamInfo<entry_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(gles_entry_list, ids_follow_byte_order)
{
    ASSERT_EQ(ARRAY_SIZE(entry_cases), 641u);
    EXPECT_EQ(glesp_get_proc_table_size(), 641u);
    EXPECT_EQ(gles_get_entrypoint_name(0), nullptr);
    for (uint32_t i = 0; i < ARRAY_SIZE(entry_cases); ++i) {
        EXPECT_EQ(entry_cases[i].id, i + 1);
        if (i > 0) { /* strcmp compares as unsigned bytes: upper case first */
            EXPECT_LT(strcmp(entry_cases[i - 1].name, entry_cases[i].name), 0)
                << entry_cases[i - 1].name << " " << entry_cases[i].name;
        }
    }
    struct known_id { const char *name; uint32_t id; };
    static const known_id known[] = {
        { "glActiveShaderProgram", 1 }, { "glActiveTexture", 2 }, { "glBindBuffer", 11 },
        { "glGetError", 239 },          { "glGetString", 300 },   { "glShadeModel", 518 },
        { "glUseProgram", 615 },        { "glWeightPointerOES", 641 },
    };
    for (const known_id &k : known)
        EXPECT_STREQ(gles_get_entrypoint_name(k.id), k.name);
}

TEST(gles_entry_list, class_sizes)
{
    uint32_t count[4] = {};
    for (const entry_case &c : entry_cases)
        ++count[c.cls];
    EXPECT_EQ(count[CLASS_unchecked], 4u);
    EXPECT_EQ(count[CLASS_common], 103u);
    EXPECT_EQ(count[CLASS_es1], 173u);
    EXPECT_EQ(count[CLASS_es2], 361u);

    struct known_class { const char *name; entry_class cls; };
    static const known_class known[] = {
        { "glGetError", CLASS_unchecked },      { "glGetGraphicsResetStatusKHR", CLASS_unchecked },
        { "glDrawArrays", CLASS_common },       { "glColorMask", CLASS_common },
        { "glClearDepthf", CLASS_common },      { "glShadeModel", CLASS_es1 },
        { "glClearDepthfOES", CLASS_es1 },      { "glIsFramebufferOES", CLASS_es1 },
        { "glUseProgram", CLASS_es2 },          { "glIsFramebuffer", CLASS_es2 },
        { "glColorMaski", CLASS_es2 },          { "glGetUniformLocation", CLASS_es2 },
    };
    for (const known_class &k : known) {
        const gles_proc f = gles_get_proc_address(k.name);
        bool found = false;
        for (const entry_case &c : entry_cases) {
            if (c.function == f) {
                EXPECT_EQ(c.cls, k.cls) << k.name;
                found = true;
            }
        }
        EXPECT_TRUE(found) << k.name;
    }
}

TEST(gles_entry_list, early_results)
{
    static const char *const minus_one[] = { "glGetAttribLocation", "glGetFragDataLocation",
                                             "glGetProgramResourceLocation",
                                             "glGetUniformLocation" };
    for (const entry_case &c : entry_cases) {
        bool location = false;
        for (const char *n : minus_one)
            location |= strcmp(n, c.name) == 0;
        EXPECT_EQ(c.early, location ? -1 : 0) << c.name;
        if (location) {
            EXPECT_TRUE(c.has_result);
        }
    }
}

TEST(gles_proc_address, exact_names_only)
{
    EXPECT_EQ(gles_get_proc_address("glActiveShaderProgram"),
              reinterpret_cast<gles_proc>(&glActiveShaderProgram));
    EXPECT_EQ(gles_get_proc_address("glWeightPointerOES"),
              reinterpret_cast<gles_proc>(&glWeightPointerOES));
    EXPECT_EQ(gles_get_proc_address("glActiveTexture"),
              reinterpret_cast<gles_proc>(&glActiveTexture));
    static const char *const misses[] = {
        "glActiveTextur",    /* a proper prefix */
        "glActiveTextureX",  /* extra characters */
        "glActiveTexture ",  /* trailing space */
        "glactivetexture",   /* case differs */
        "glBindBufferARB",   /* an alias this library does not have */
        "eglGetProcAddress", /* another API's name */
        "gl",
        "",
        "\xff",
        "glZ",
    };
    for (const char *name : misses)
        EXPECT_EQ(gles_get_proc_address(name), nullptr) << name;
    EXPECT_EQ(gles_get_proc_address(nullptr), nullptr);
}

TEST(gles_api_ops, pointer_slots_share_one_operation)
{
    for (const gles_api_ops *ops : { glesp_get_es1_api_ops(), glesp_get_es2_api_ops() })
        EXPECT_EQ(ops->get_pointerv, ops->get_pointerv_khr);
    EXPECT_EQ(glesp_get_es2_api_ops()->get_pointerv, &gles_get_pointerv);
}

/* A context lists an extension only while every entry point of it reaches
 * a built operation; each row names an exported entry point. */
TEST(gles_placeholders, listed_extensions_reach_built_operations)
{
    struct row {
        const char *extension;
        const char *entry;
    };
    static const row rows[] = {
#define GLES_EXTENSION_ENTRY(extension, entry) { extension, #entry },
#define GLES_EXTENSION_NEEDS(extension, needed)
#include "gles/src/zuno_gles_extension_entries.def"
#undef GLES_EXTENSION_NEEDS
#undef GLES_EXTENSION_ENTRY
    };
    const std::string lists[] = { std::string(" ") + gles_get_extensions_string(),
                                  std::string(" ") + gles_get_extensions_list() };
    for (const row &r : rows) {
        const entry_case *found = nullptr;
        for (const entry_case &c : entry_cases)
            if (strcmp(c.name, r.entry) == 0)
                found = &c;
        ASSERT_NE(found, nullptr) << r.entry;
        for (const std::string &list : lists)
            if (list.find(std::string(" ") + r.extension + " ") != std::string::npos) {
                EXPECT_FALSE(is_placeholder(found->operation))
                    << r.extension << " is listed but " << r.entry << " reaches "
                    << found->operation;
            }
    }
}

TEST(gles_placeholders, list_has_no_duplicates)
{
    std::set<std::string> seen;
    for (uint32_t i = 0; i < glesp_placeholder_count(); ++i)
        EXPECT_TRUE(seen.insert(glesp_placeholder_name(i)).second) << glesp_placeholder_name(i);
}

/* The prologue on a lost robust context, then glGetError, which works on lost
 * contexts. */
TEST_F(gles_test, lost_context_reports_context_lost_once)
{
    gles_test_context t(GLES_API_ES2, true);
    t.ctx.lost = 1;
    gles_test_set_current_context(&t.ctx);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(glGetUniformLocation(1, "u"), -1);
    EXPECT_EQ(glClientWaitSync(nullptr, 0, 0), 0u);
    EXPECT_EQ(glGetError(), (GLenum)GL_CONTEXT_LOST);
    EXPECT_EQ(t.ctx.entrypoint_id, (uint32_t)GLES_ID_glGetError);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

/* A wrong-API call on a value-returning ES 1.x entry point returns GL_FALSE;
 * the error it records is reported under its own name. */
TEST_F(gles_test, wrong_api_error_names_the_entry_point)
{
    gles_test_context t(GLES_API_ES2);
    gles_test_set_current_context(&t.ctx);
    EXPECT_EQ(glIsRenderbufferOES(5), GL_FALSE);
    EXPECT_STREQ(gles_get_entrypoint_name(t.ctx.entrypoint_id), "glIsRenderbufferOES");
    glShadeModel(GL_FLAT); /* a second error does not replace the first */
    EXPECT_EQ(gles_test_recorded(t.ctx), wrong_api_error);
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_OPERATION);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

} // namespace
