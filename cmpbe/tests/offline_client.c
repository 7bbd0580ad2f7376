/* A C client of the offline-compiler interface: it loads libzuno.so by
 * name, as a stand-alone compiler tool would, and checks the capability
 * lists and how requests are taken. Exit status 0 when every check held. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "cmpbe/zuno_cmpbe_offline.h"

/* Drives the offline-compiler interface through five function pointers resolved at run time, in
   one pass from main. A failed check adds to one shared counter and the run goes on, but a missing
   library or function ends it at once, as later calls would go through null pointers. The
   capability lists are fetched, inspected and released first; a table of requests then goes
   through run, which builds a request, compiles it and releases the outputs. The last part keeps
   outputs to read their errors, and main releases each set before the variable is used again. */
static int failures;

/* The do/while (0) makes the macro one statement, so it can stand as the unbraced else branch in
   run. The condition is evaluated once, which lets a call with side effects be checked directly. */
#define CHECK(cond)                                                                                                   \
    do {                                                                                                              \
        if (!(cond)) {                                                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                   \
            failures++;                                                                                               \
        }                                                                                                             \
    } while (0)

/* These stay null until main fills them from dlsym. The address comes back untyped, so nothing but
   the declarations here ties a call to the exported function's signature. */
static void (*get_api_version)(zunooc_api_version *);
static int (*get_capabilities)(zunooc_capabilities *);
static int (*release_capabilities)(zunooc_capabilities *);
static int (*compile)(const zunooc_request *, zunooc_outputs *);
static int (*release_outputs)(zunooc_outputs *);

/* The request table compiles this text without defining X, so a 0 expected there means the request
   was taken, not that the shader had no errors. */
static const char fragment[] = "#version 300 es\n"
                               "precision mediump float;\n"
                               "out vec4 colour;\n"
                               "#if X != 2\n"
                               "#error X is not 2\n"
                               "#endif\n"
                               "void main() { colour = vec4(1.0); }\n";

/* An int is assigned to a vec4 on the fourth line, which is where the "0:4: " expected in main
   comes from. */
static const char broken[] = "#version 300 es\n"
                             "precision mediump float;\n"
                             "out vec4 colour;\n"
                             "void main() { colour = 1; }\n";

/* One request: the pairs (a null-terminated list), model and revision;
 * the outputs are released afterwards unless the caller keeps them. */
static int run(const char *source, const char *const *pairs, const char *model, const char *revision,
               zunooc_outputs *keep)
{
    /* Strings are counted, not couples: a list of two keys with their values gives 4. The
       terminating null is not part of the count. */
    unsigned count = 0;
    while (pairs[count])
        ++count;
    zunooc_request request;
    /* Members that are not set below must be zero or null, not stack contents. */
    memset(&request, 0, sizeof(request));
    request.source = source;
    request.pair_count = count;
    request.pairs = pairs;
    request.model = model;
    request.revision = revision;
    request.want_binary = 1;
    zunooc_outputs outputs;
    /* The outputs go in uninitialised and are released whatever the status, so even a refused
       request has to leave them in a state that can be released. */
    const int status = compile(&request, &outputs);
    /* The struct copy hands what it points to over to the caller, who must then release it; doing
       so here as well would release it twice. */
    if (keep)
        *keep = outputs;
    else
        CHECK(release_outputs(&outputs) == 0);
    return status;
}

/* Looks for the text as a substring of each error, so positions and prefixes in the message do not
   matter. With no errors the answer is 0. */
static int has_error(const zunooc_outputs *o, const char *text)
{
    for (unsigned i = 0; i < o->error_count; ++i)
        if (strstr(o->errors[i], text))
            return 1;
    return 0;
}

int main(void)
{
    /* RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call. The name
       has no slash, so the loader's search path decides which library is found. */
    void *lib = dlopen("libzuno.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    *(void **)&get_api_version = dlsym(lib, "zunooc_get_api_version");
    *(void **)&get_capabilities = dlsym(lib, "zunooc_get_capabilities");
    *(void **)&release_capabilities = dlsym(lib, "zunooc_release_capabilities");
    *(void **)&compile = dlsym(lib, "zunooc_compile");
    *(void **)&release_outputs = dlsym(lib, "zunooc_release_outputs");
    /* The assignments above write through void ** because ISO C has no conversion from an object
       pointer to a function pointer. */
    if (!get_api_version || !get_capabilities || !release_capabilities || !compile || !release_outputs) {
        fprintf(stderr, "an interface function is not exported\n");
        return 1;
    }

    /* Starts at 9.9.9 so that a call which writes nothing fails the check. */
    zunooc_api_version version = {9, 9, 9};
    get_api_version(&version);
    CHECK(version.major == 1 && version.minor == 0 && version.patch == 0);

    zunooc_capabilities caps;
    CHECK(get_capabilities(&caps) == 0);
    /* The count is of model and revision pairs laid out in one flat list: pair i sits at 2i and 2i
       + 1, so the last of 18 is at 34 and 35. */
    CHECK(caps.hardware_count == 18);
    CHECK(strcmp(caps.hardware[0], "Zuno-K1") == 0 && strcmp(caps.hardware[1], "r0p0") == 0);
    CHECK(strcmp(caps.hardware[34], "Zuno-K10") == 0 && strcmp(caps.hardware[35], "r0p0") == 0);
    CHECK(caps.flag == 1);
    /* Unlike hardware_count this counts single strings: 46 of them are 23 pairs, and the last name
       is at 44 with its value at 45. */
    CHECK(caps.cap_string_count == 46);
    CHECK(strcmp(caps.caps[0], "flexible_version") == 0 && strcmp(caps.caps[1], "3.3.0") == 0);
    CHECK(strcmp(caps.caps[16], "variant") == 0 && strcmp(caps.caps[17], "normal") == 0);
    CHECK(strcmp(caps.caps[43], "fast_external_sampler_transform") == 0);
    CHECK(strcmp(caps.caps[44], "openglessl_extensions") == 0);
    /* One blank between names, each name once. */
    const char *ext = caps.caps[45];
    /* The test of the first character must come first: for an empty string strlen(ext) - 1 would
       wrap and index outside it. */
    CHECK(ext[0] && ext[0] != ' ' && ext[strlen(ext) - 1] != ' ' && !strstr(ext, "  "));
    CHECK(strstr(ext, "GL_OES_") != NULL);
    CHECK(release_capabilities(&caps) == 0);
    CHECK(release_capabilities(NULL) == 2);
    CHECK(get_capabilities(NULL) == 2);

    /* The request table. */
    struct request_case {
        const char *model, *revision;
        /* The longest list in the table has six strings. The rest of the nine slots are
           initialised to null, which gives run its terminator, so at most eight strings fit. */
        const char *pairs[9];
        int status;
    };
    /* A model with a revision it is not known by gives 1; a malformed request gives 2, as does a
       model without a revision. Leaving out both is accepted. An empty item inside an option list
       is refused ("A,,B"), but one trailing comma is not ("GFX_HAL,"). */
    static const struct request_case cases[] = {
        {"Zuno-K1", "r0p2", {"compiler_type", "openglessl", "shader_type", "fragment"}, 1},
        {"Zuno-K1", NULL, {"compiler_type", "openglessl", "shader_type", "fragment"}, 2},
        {"Zuno-K9", "r0p0", {"compiler_type", "openglessl", "shader_type", "fragment"}, 0},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl"}, 2},
        {NULL, NULL, {"compiler_type", "glsl", "shader_type", "fragment"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "pixel"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "colour", "red"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "option", ""}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "option", "=1"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "option", "A,,B"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "option", "NOT_AN_OPTION"}, 2},
        {NULL,
         NULL,
         {"compiler_type", "openglessl", "shader_type", "fragment", "option", "OPTIMIZATION_LEVEL=0,FORCE_ONE_VIEW"},
         0},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "option", "GFX_HAL,"}, 0},
        {NULL,
         NULL,
         {"compiler_type", "openglessl", "shader_type", "fragment", "variants", "0x80:pilot,spmrt:each-once"},
         0},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "variants", "pilot,bogus"}, 2},
        {NULL,
         NULL,
         {"compiler_type", "openglessl", "shader_type", "fragment", "variants",
          "each-once:each-once:each-once:each-once:each-once:each-once:each-once:each-once:each-once:each-once"},
         2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "spirv", "maybe"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "spirv", "true"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "spirv_binary_length", "-4"}, 2},
        {NULL, NULL, {"compiler_type", "openglessl", "shader_type", "fragment", "llvm_option", "-debug-pass=None"}, 0},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const int status = run(fragment, cases[i].pairs, cases[i].model, cases[i].revision, NULL);
        /* Compared by hand and not with CHECK, whose message would give the same source line for
           every row; the index printed is zero-based. */
        if (status != cases[i].status) {
            fprintf(stderr, "request case %u: %d, expected %d\n", i, status, cases[i].status);
            failures++;
        }
    }
    CHECK(compile(NULL, NULL) == 2);
    CHECK(release_outputs(NULL) == 2);

    /* "define X=2" reaches the shader as #define X 2: the #error line does
     * not fire, and the compile stops only where the compiler does. */
    static const char *const with_define[] = {"compiler_type", "openglessl", "shader_type", "fragment",
                                              "define",        "X=2",        NULL};
    static const char *const without_define[] = {"compiler_type", "openglessl", "shader_type", "fragment", NULL};
    zunooc_outputs out;
    CHECK(run(fragment, with_define, NULL, NULL, &out) == 0);
    CHECK(!has_error(&out, "X is not 2"));
    CHECK(release_outputs(&out) == 0);
    CHECK(run(fragment, without_define, NULL, NULL, &out) == 0);
    /* The status is 0 here too: errors in the shader are reported in the outputs, while the status
       tells how the request was taken. */
    CHECK(has_error(&out, "X is not 2"));
    CHECK(release_outputs(&out) == 0);

    /* One error in a fragment shader: 0, one error, no statistics. */
    CHECK(run(broken, without_define, NULL, NULL, &out) == 0);
    CHECK(out.error_count == 1);
    /* The count is tested again because CHECK does not stop the run, and errors[0] may be read
       only when there is an error. */
    CHECK(out.error_count == 1 && strncmp(out.errors[0], "0:4: ", 5) == 0);
    CHECK(out.stat_count == 0 && out.binary == NULL);
    CHECK(release_outputs(&out) == 0);

    /* Comes after the last call through the pointers, which are not usable once the library may be
       unloaded. */
    dlclose(lib);
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
