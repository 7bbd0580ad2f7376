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
    /* Floating-point contraction (fusing a multiply and an add) is
     * permitted; 1 by default, cleared by a SPIR-V NoContraction. */
    uint32_t fp_contract;
    /* The API's vertex attribute locations by name (each value the
     * location plus one), or null: vertex inputs without a location of
     * their own are placed by them. */
    const struct cmpbep_strdict *attribute_bindings;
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

/* ---- Compile entry --------------------------------------------------- */

typedef void *(*cmpbe_alloc_fn)(uint32_t size);

struct cmpbep_shader_desc;  /* a stage descriptor (compiler-internal) */
struct blend_shader_state;  /* one render target's blend state */

/* ---- SPIR-V compile state ----------------------------------------------
 * The pipeline facts a SPIR-V stage compiles against: the descriptor-set
 * layouts, the subpass's render targets, blend state, viewport count and
 * alpha to coverage. The caller owns every record; the compile only reads
 * them. */

/* One Y'CbCr conversion of an immutable sampler. */
struct cmpbe_ycbcr {
    int32_t color_conversion;
    int32_t range_expansion;
    int32_t swizzle[4]; /* r, g, b, a */
    uint8_t bit_depth;
    uint8_t pad[3];
};

/* The descriptor class of a pipeline layout's binding: the table its
 * descriptors sit in (a combined image sampler is a sampled image with a
 * sampler address). */
enum : uint8_t {
    CMPBE_BINDING_SAMPLER = 0,
    CMPBE_BINDING_SAMPLED_IMAGE = 1, /* also texel buffers and input attachments */
    CMPBE_BINDING_STORAGE_IMAGE = 2,
    CMPBE_BINDING_UNIFORM_BUFFER = 3,
    CMPBE_BINDING_STORAGE_BUFFER = 4,
    CMPBE_BINDING_NONE = 0xff, /* no descriptors at that binding */
};

/* The descriptor type of a pipeline layout's binding, numbered as the
 * Vulkan API numbers them: within one class the descriptors still differ
 * (a texel buffer's view is not an image's). */
enum : uint8_t {
    CMPBE_DESCRIPTOR_SAMPLER = 0,
    CMPBE_DESCRIPTOR_COMBINED_IMAGE_SAMPLER = 1,
    CMPBE_DESCRIPTOR_SAMPLED_IMAGE = 2,
    CMPBE_DESCRIPTOR_STORAGE_IMAGE = 3,
    CMPBE_DESCRIPTOR_UNIFORM_TEXEL_BUFFER = 4,
    CMPBE_DESCRIPTOR_STORAGE_TEXEL_BUFFER = 5,
    CMPBE_DESCRIPTOR_UNIFORM_BUFFER = 6,
    CMPBE_DESCRIPTOR_STORAGE_BUFFER = 7,
    CMPBE_DESCRIPTOR_UNIFORM_BUFFER_DYNAMIC = 8,
    CMPBE_DESCRIPTOR_STORAGE_BUFFER_DYNAMIC = 9,
    CMPBE_DESCRIPTOR_INPUT_ATTACHMENT = 10,
    CMPBE_DESCRIPTOR_NONE = 0xff, /* no descriptors at that binding */
};

/* One descriptor set: binding -> resource address and sampler address
 * (-1: none), the binding's descriptor class and its descriptor type,
 * `max_bindings` entries each (the arrays may be null when it is 0;
 * `classes` may be null: then a resource is not checked against its
 * binding's class; `descriptor_types` may be null: then an image is not
 * checked against its binding's type within the class). */
struct cmpbe_set_layout {
    uint32_t max_bindings;
    uint32_t pad;
    const int32_t *bindings;
    const int32_t *samplers;
    const cmpbe_ycbcr *yuv_data;
    const uint8_t *classes;
    const uint8_t *descriptor_types;
};

enum : uint32_t { CMPBE_SPIRV_DESCRIPTOR_SETS = 4, CMPBE_SPIRV_RENDER_TARGETS = 8 };

struct cmpbe_layout {
    cmpbe_set_layout cmpbe_layout[CMPBE_SPIRV_DESCRIPTOR_SETS];
};

struct cmpbe_subpass_info {
    int32_t physical_format[CMPBE_SPIRV_RENDER_TARGETS];
    uint8_t output_to_physical[CMPBE_SPIRV_RENDER_TARGETS]; /* per output location; 255 none */
    int16_t input_physical_render_target[CMPBE_SPIRV_RENDER_TARGETS];
};

struct cmpbe_spirv_state {
    const cmpbe_layout *resource_layout; /* null: sixteen bindings per set, in set order */
    const cmpbe_subpass_info *subpass_info;
    const blend_shader_state *blend_state[CMPBE_SPIRV_RENDER_TARGETS];
    int32_t viewport_count;
    uint8_t need_blend_shader[CMPBE_SPIRV_RENDER_TARGETS];
    uint8_t is_alpha_to_coverage_enabled;
    uint8_t pad[3];
};

/* What a caller fills for one compile call; read only. `alloc` and `free`
 * may be called from two threads at once (a two-stage call runs its second
 * stage's back end on a thread of its own). */
struct cmpbe_compile_context {
    const cmpbe_spirv_state *spirv_state; /* SPIR-V: the pipeline's state, or null; GLSL ES: null */
    cmpbe_alloc_fn alloc; /* every block handed back and every arena block */
    cmpbe_free_fn free;   /* copied into every result entry */
    void *user_data;      /* becomes each shader's user pointer */
    uint32_t hw_rev;      /* 0: the default revision */
    uint16_t disabled_views_mask; /* stored in every module as "gles.vert.disabled_views_mask" */
    uint8_t print_statistics;
    uint8_t collect_statistics;
    uint8_t spirv;        /* sources are SPIR-V words */
    uint8_t plain_ir_text; /* IR handed back as plain text, not "KIR" + 1 */
};

/* Specialization values, laid out as the Vulkan specialization info with
 * fixed-width fields: entry i supplies the value of the spec constant whose
 * SpecId is `constant_id` from `size` bytes at `offset` of `data`. */
struct cmpbe_spirv_spec_entry {
    uint32_t constant_id;
    uint32_t offset;
    uint64_t size;
};
static_assert(sizeof(cmpbe_spirv_spec_entry) == 16, "specialization map entry");

struct cmpbe_spirv_specialization {
    uint32_t map_entry_count;
    uint32_t pad;
    const cmpbe_spirv_spec_entry *map_entries;
    uint64_t data_size;
    const void *data;
};

/* One stage's extra input. */
struct cmpbe_stage_input {
    const char *text;              /* GLSL ES: preamble lines or null; SPIR-V: entry point (null: "main") */
    uint64_t string_count;         /* GLSL ES: 0, or the source is that many strings */
    const int32_t *string_lengths; /* GLSL ES: the strings' lengths when string_count is not 0 */
    cmpbep_shader_desc *shader_desc; /* a stage descriptor to use, or null */
    const cmpbe_options *options;  /* null: the defaults */
    /* SPIR-V: the values of the module's specialization constants, or null
     * for their defaults; GLSL ES: null. */
    const cmpbe_spirv_specialization *specialization;
};

/* One requested variant. */
struct cmpbe_variant_request {
    uint32_t flags;        /* OR of variant bits */
    const void *data;      /* the first request's goes into every stage's variant_data */
    uint32_t keep_outputs; /* any non-zero: constant propagation keeps the vertex stores */
};

/* Byte offsets and sizes of the driver-parameter words. */
enum : uint32_t {
#define CMPBE_DRIVER_WORD(name, offset, size) CMPBE_DRIVER_WORD_##name = offset, CMPBE_DRIVER_WORD_##name##_SIZE = size,
#include "cmpbe/zuno_cmpbe_driver_words.def"
#undef CMPBE_DRIVER_WORD
};

/* Writes the draw's base vertex and base instance into `words`, the
 * driver-parameter buffer of a draw whose shaders were compiled for
 * `hw_rev` (0: the default revision). GPUs with malloced indices count
 * their running vertex and instance indices from 0, and their shaders add
 * VERTEX_ID_OFFSET and INSTANCE_ID_OFFSET to them; elsewhere the indices
 * already count from the bases and the words stay 0. */
void cmpbe_driver_words_set_index_bases(uint8_t *words, uint32_t hw_rev, int32_t base_vertex,
                                        uint32_t base_instance);

/* The hardware revision the drivers compile for on a device that reports
 * the GPU model `model` (the name base_get_gpu_model_name gives) at major
 * and minor revision `major`, `minor`: the offline compiler's row of that
 * model and "r<major>p<minor>"; 0, the default revision, for a GPU the
 * table does not know (or a null model). */
uint32_t cmpbe_hw_rev_for_gpu(const char *model, uint32_t major, uint32_t minor);

/* Bits of the flag word. Words 0, 1, 2, 3, 4, 6 and 7 are accepted. */
enum : uint32_t {
    CMPBE_COMPILE_FRONT_END = 1, /* sources are GLSL ES or SPIR-V; else IR text */
    CMPBE_COMPILE_OPTIMIZE = 2,  /* run the optimising first segment */
    CMPBE_COMPILE_BACK_END = 4,  /* binaries; else the IR is printed into the result */
};

/* Stage kinds as callers give them. */
enum : uint32_t {
    CMPBE_API_STAGE_VERTEX = 1,
    CMPBE_API_STAGE_TESS_CONTROL = 2,
    CMPBE_API_STAGE_TESS_EVALUATION = 3,
    CMPBE_API_STAGE_GEOMETRY = 4,
    CMPBE_API_STAGE_FRAGMENT = 5,
    CMPBE_API_STAGE_COMPUTE = 6,
};

#define CMPBE_MAX_STAGES 8u
/* Distinct variant words a stage may be compiled for. */
#define CMPBE_MAX_VARIANT_WORDS 64u

/* Compiles up to eight stages (one per kind): `sources[i]` is GLSL ES text
 * (or, with string_count, an array of string pointers), SPIR-V words or IR
 * text of `lengths[i]` bytes. *results_out is set to null on entry and to
 * the result array once it exists; from then on the caller owns it,
 * whatever the result, and releases it with cmpbe_free_compile_results.
 * 0 success, 2 out of memory, 3 compile failure or a refused call (the
 * first entry's log says why). */
int cmpbe_compile_program(const cmpbe_compile_context *context, uint32_t stage_count, const void *const *sources,
                          const uint64_t *lengths, const cmpbe_stage_input *stage_inputs,
                          const uint32_t *stage_kinds, uint32_t flags, uint32_t variant_count,
                          const cmpbe_variant_request *variants, cmpbe_compile_result **results_out);
/* The same with one stage. */
int cmpbe_compile_shader(const cmpbe_compile_context *context, const void *source, uint64_t length,
                         const cmpbe_stage_input *stage_input, uint32_t stage_kind, uint32_t flags,
                         uint32_t variant_count, const cmpbe_variant_request *variants,
                         cmpbe_compile_result **results_out);

/* A blend shader for one render target as container words from `alloc`
 * (the caller frees them with `free`), its size in *size_out; null on
 * failure. */
void *cmpbe_blend_shader_generate(const blend_shader_state *blend_state, uint32_t *size_out, uint32_t hw_rev,
                                  cmpbe_alloc_fn alloc, cmpbe_free_fn free);

#endif
