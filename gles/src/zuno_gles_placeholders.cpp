/* Stand-ins for the operations listed in zuno_gles_placeholders.def. Each
 * returns zero (GL_FALSE, 0, a null pointer) and notes on the calling thread
 * that it was reached, so tests can see where a dispatcher went; the
 * stand-in of an operation also tells the application, through the GL error
 * and debug output, that the operation is not available, so that nothing
 * reads the zero as a result. */
#include <type_traits>

#include "gles/src/zuno_gles_placeholders.h"
#include "gles/src/zuno_gles_priv.h"

static thread_local const char *glesp_placeholder_last;
static thread_local uint32_t glesp_placeholder_calls;

template <typename R> static R glesp_placeholder_result(const char *name)
{
    glesp_placeholder_last = name;
    ++glesp_placeholder_calls;
    return R();
}

template <typename R> static R glesp_placeholder_unavailable(gles_context *ctx, const char *name)
{
    gles_set_error_unavailable(ctx, name);
    return glesp_placeholder_result<R>(name);
}

/* Stand-ins ignore their arguments. */
#pragma GCC diagnostic ignored "-Wunused-parameter"

/* A row whose parameters differ from the owner's declaration would define an
 * overload; taking the address of an overloaded name does not compile. */
#define GLESP_PLACEHOLDER_SIGNATURE(result, name, params)                                      \
    static_assert(std::is_same<decltype(&name), result(*) params>::value, #name " signature");
#define GLES_PLACEHOLDER(result, name, params)                                                \
    result name params { return glesp_placeholder_unavailable<result>(ctx, #name); }           \
    GLESP_PLACEHOLDER_SIGNATURE(result, name, params)
#define GLES_PLACEHOLDER_SERVICE(result, name, params)                                        \
    result name params { return glesp_placeholder_result<result>(#name); }                     \
    GLESP_PLACEHOLDER_SIGNATURE(result, name, params)
#include "gles/src/zuno_gles_placeholders.def"
#undef GLES_PLACEHOLDER_SERVICE
#undef GLES_PLACEHOLDER
#undef GLESP_PLACEHOLDER_SIGNATURE

static const char *const glesp_placeholder_names[] = {
#define GLES_PLACEHOLDER(result, name, params) #name,
#define GLES_PLACEHOLDER_SERVICE(result, name, params) #name,
#include "gles/src/zuno_gles_placeholders.def"
#undef GLES_PLACEHOLDER_SERVICE
#undef GLES_PLACEHOLDER
    nullptr, /* keeps the array whole when every operation is built */
};

uint32_t glesp_placeholder_count(void)
{
    return ARRAY_SIZE(glesp_placeholder_names) - 1;
}

const char *glesp_placeholder_name(uint32_t index)
{
    return glesp_placeholder_names[index];
}

const char *glesp_placeholder_last_reached(void)
{
    return glesp_placeholder_last;
}

uint32_t glesp_placeholder_reached_count(void)
{
    return glesp_placeholder_calls;
}

void glesp_placeholder_reset_trace(void)
{
    glesp_placeholder_last = nullptr;
    glesp_placeholder_calls = 0;
}
