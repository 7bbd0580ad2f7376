/* The shader compiler driver: what the compiler's callers (the GLSL program
 * linker, the Vulkan pipeline compiler, the offline-compiler interface and
 * the shader generators) fill in and get back.
 *
 * One `cmpbe_options` record per stage goes into a compile call; one
 * `cmpbe_compile_result` per stage comes back, in an array the caller owns
 * and releases with cmpbe_free_compile_results. Nothing here locks: a
 * record belongs to one thread at a time. */
#ifndef ZUNO_CMPBE_H
#define ZUNO_CMPBE_H

#include <stddef.h>
#include <stdint.h>

/* ---- Compile options ------------------------------------------------- */

/* Option ids 1 to 14 name the 32-bit fields from `optimization_level` to
 * `const_in_fau`; the other fields have no id. */
enum : uint32_t {
    CMPBE_OPTION_OPTIMIZATION_LEVEL = 1,
    CMPBE_OPTION_OPTIMIZE_UNIFORMS = 2,
    CMPBE_OPTION_ENABLE_REGISTER_UNIFORM = 3,
    CMPBE_OPTION_ENABLE_REGISTER_UNIFORM_REALLOC = 4,
    CMPBE_OPTION_INITIALIZE_REGISTER_VALUES = 5,
    CMPBE_OPTION_ENABLE_ROBUSTNESS = 6,
    CMPBE_OPTION_FORCE_ONE_VIEW = 7,
    CMPBE_OPTION_PAGED_UNIFORMS = 8,
    CMPBE_OPTION_AGGREGATED_PILOT = 9,
    CMPBE_OPTION_ESSL_ON_SPIRV = 10,
    CMPBE_OPTION_WORKGROUP_OFFSET = 11,
    CMPBE_OPTION_INTERNAL_SHADER = 12,
    CMPBE_OPTION_GFX_HAL = 13,
    CMPBE_OPTION_CONST_IN_FAU = 14,
};

/* The revision a stage compiles for when none is given: kq4.r0p0. */
#define CMPBE_DEFAULT_HW_REV 0x130000u

struct cmpbe_options {
    uint32_t hw_rev;        /* (product << 16) | (major << 8) | minor; 0 until stamped */
    uint32_t essl_input;    /* set by shader creation, read by the IR passes */
    uint32_t frontend_flag; /* 1 when the GLSL ES front end's flag word was clear */
    uint32_t spirv_input;   /* 1 for real SPIR-V input */
    uint32_t optimization_level;
    uint32_t optimize_uniforms;
    uint32_t enable_register_uniform;
    uint32_t enable_register_uniform_realloc;
    uint32_t initialize_register_values;
    uint32_t enable_robustness;
    uint32_t force_one_view;
    uint32_t paged_uniforms;
    uint32_t aggregated_pilot;
    uint32_t essl_on_spirv;
    uint32_t workgroup_offset;
    uint32_t internal_shader;
    uint32_t gfx_hal; /* setting it by id also sets paged_uniforms and aggregated_pilot */
    uint32_t const_in_fau;
    const void *variant_data;   /* first variant entry of the compile request */
    uint32_t llvm_option_count; /* in a pointer-sized slot */
    const char *const *llvm_options; /* extra back-end command-line options */
    /* Floating-point freedoms a stage's caller grants (OpenCL build
     * options, the IR text's context section); no option id sets them. */
    uint32_t finite_math;  /* no NaNs or infinities need be kept */
    uint32_t unsafe_math;  /* algebraic rewrites that change rounding are allowed */
    uint32_t signed_zeros; /* -0.0 is not zero: float zero tests compare bits */
};
static_assert(offsetof(cmpbe_options, variant_data) == 72, "options record");
static_assert(offsetof(cmpbe_options, llvm_options) ==
                  offsetof(cmpbe_options, llvm_option_count) + sizeof(void *),
              "the option count takes a pointer-sized slot");

/* Writes the defaults into every field (hardware revision 0). */
void cmpbe_options_init(cmpbe_options *options);
/* Stores `value` in the option of `id` (1..14; 13 also sets paged_uniforms
 * and aggregated_pilot); 1, or 0 for any other id with nothing changed. */
int cmpbe_options_set(cmpbe_options *options, uint32_t id, uint32_t value);

/* ---- Compile results ------------------------------------------------- */

/* Number of render targets, hence statistics records, per variant. */
#define CMPBE_STATISTICS_TARGETS 8

/* What the back end measured for one render target of one variant; zero
 * unless statistics were collected. */
struct cmpbe_stage_statistics {
    uint32_t work_registers;
    uint32_t uniform_registers;
    uint32_t spilling; /* 0 or 1 */
    float arith_cycles;
    float arith_shortest_path;
    float arith_longest_path;
    float load_store_cycles;
    float load_store_shortest_path;
    float load_store_longest_path;
    float texture_cycles;
    float texture_shortest_path;
    float texture_longest_path;
};
static_assert(sizeof(cmpbe_stage_statistics) == 48, "statistics record");

typedef void (*cmpbe_free_fn)(void *ptr);

/* One stage's outcome. The array of results, its logs, binaries and
 * statistics blocks all come from the compile call's `alloc`; `free` of the
 * first entry releases them. */
struct cmpbe_compile_result {
    uint32_t error_count;   /* errors + internal errors + 1 when the log ran out of memory */
    uint32_t warning_count;
    char *info_log;         /* NUL-terminated; never null once the call finished */
    void *reserved;         /* stays null */
    void *binary;           /* compiled words or printed IR, or null */
    uint64_t binary_size;   /* bytes */
    cmpbe_stage_statistics *statistics; /* CMPBE_STATISTICS_TARGETS per variant */
    cmpbe_free_fn free;
    uint32_t count; /* entries of the array; valid in the first entry only */
};

/* Releases a result array and everything its entries hold, with the first
 * entry's `free`; nothing for null. */
void cmpbe_free_compile_results(cmpbe_compile_result *results);

#endif
