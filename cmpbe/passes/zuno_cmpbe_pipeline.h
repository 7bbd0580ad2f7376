/* The IR pass framework: pass descriptors, pipeline segments and their
 * runner, the four segments of the two source-language families, and the
 * module compile step that runs them and hands the result to the back end. */
#ifndef ZUNO_CMPBE_PIPELINE_H
#define ZUNO_CMPBE_PIPELINE_H

#include <stdint.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/zuno_cmpbe_shader.h"

/* What every pass run function and condition receives; built by the module
 * compile step (or a test) for one module compile. */
struct cmpbep_pass_context {
    void *owner; /* copied from the shader; the framework does not use it */
    cmpbep_shader *shader;
    cmpbep_module *module;
    cmpbep_function *function; /* the function a per-function pass works on; null otherwise */
    cmpbep_pool *scratch_arena; /* the running pass's scratch arena; null between passes */
    uint32_t pass_counter;      /* pipeline position: 1 before the early segment */
    uint32_t changed;           /* cleared before each run call; a variant pass sets it */
};

typedef int (*cmpbep_pass_run_fn)(cmpbep_pass_context *ctx);

/* One pass. */
struct cmpbe_pass_desc {
    const char *name;
    uint32_t per_function; /* 1: run once per function; else once per module */
    cmpbep_pass_run_fn run; /* nonzero on success */
    uint32_t variant_bit;   /* 0, or the single variant flag bit the pass produces */
};

typedef int (*cmpbep_pass_cond_fn)(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);

/* One segment entry; a null `pass` ends the segment. */
struct cmpbe_pipeline_entry {
    const cmpbe_pass_desc *pass;
    cmpbep_pass_cond_fn condition; /* null: always */
    uint32_t min_level;            /* runs when "optimization_level" >= this */
};

/* Every pass descriptor, by name: cmpbep_pass_<name>. */
#define CMPBEP_PASS(name, per_function, variant_bit, state) extern const cmpbe_pass_desc cmpbep_pass_##name;
#include "cmpbe/passes/zuno_cmpbe_pass_list.def"
#undef CMPBEP_PASS

/* The run functions of the passes written so far: cmpbep_run_<name>. */
#define CMPBEP_RUN_DECL_BUILT(name) int cmpbep_run_##name(cmpbep_pass_context *ctx);
#define CMPBEP_RUN_DECL_LATER(name)
#define CMPBEP_RUN_DECL_NEEDED(name)
#define CMPBEP_PASS(name, per_function, variant_bit, state) CMPBEP_RUN_DECL_##state(name)
#include "cmpbe/passes/zuno_cmpbe_pass_list.def"
#undef CMPBEP_PASS

/* The pass of that name (the table's names), or null. */
const cmpbe_pass_desc *cmpbep_pass_find(const char *name);

/* Runs a segment: an entry above the optimisation level is skipped
 * uncounted, one whose condition says no is skipped and counted, every
 * other runs. 1 when the segment ended, 0 at the first failing pass. */
int cmpbep_pipeline_run(cmpbep_pass_context *ctx, const cmpbe_pipeline_entry *segment);
/* Walks the calls from the module's entry points, depth first with an
 * explicit stack (frames from `scratch`), through calls that may be
 * inlined; `*cycle` names a function on a call cycle, or stays null. 0 on
 * out of memory. */
int cmpbep_module_find_call_cycle(cmpbep_module *module, cmpbep_pool *scratch, cmpbep_function **cycle);
/* Runs one pass over the module (per function or once), flushing the dead
 * nodes it left, over per-variant copies for a variant pass, then
 * renumbers every function and advances the pass counter. 1, or 0. */
int cmpbep_pass_run(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
/* The context's function has at most one block. */
int cmpbep_pass_function_single_block(cmpbep_pass_context *ctx);

/* Conditions of the segments. */
int cmpbep_cond_large_function(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_cond_compute_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_cond_fragment_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_spirv_cond_fragment_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_cond_geometry_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_spirv_cond_geometry_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_cond_tess_control_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_cond_multiview(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_spirv_cond_multiview(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_cond_fast_external_sampler(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_cond_per_fragment_interpolation(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);
int cmpbep_cond_gles_addr_alloc(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass);

/* Straight-line blocks a function must exceed for cmpbep_cond_large_function. */
#define CMPBEP_LARGE_FUNCTION_BLOCKS 5120u

/* The four segments, each ended by an all-zero entry. */
const cmpbe_pipeline_entry *cmpbep_gles_pipeline_early(void);
const cmpbe_pipeline_entry *cmpbep_gles_pipeline_late(void);
const cmpbe_pipeline_entry *cmpbep_spirv_pipeline_early(void);
const cmpbe_pipeline_entry *cmpbep_spirv_pipeline_late(void);
/* Entries of a segment before its terminator. */
uint32_t cmpbep_pipeline_length(const cmpbe_pipeline_entry *segment);
/* Copies the SPIR-V early then late segment and a terminator into
 * `entries` (room for `capacity` entries). 1, or 0 with nothing written
 * when they do not fit. */
int cmpbep_spirv_pipeline_copy(cmpbe_pipeline_entry *entries, uint32_t capacity);

/* Modes of a module compile. */
enum : uint32_t {
    CMPBEP_COMPILE_FULL = 0,
    CMPBEP_COMPILE_PRINT_IR = 1,
    CMPBEP_COMPILE_EARLY_ONLY = 2,
    CMPBEP_COMPILE_RESUME_LATE = 3,
};

struct cmpbep_module_compile_request {
    cmpbep_bitstream *output;        /* where the back end writes the container */
    uint32_t print_statistics;       /* nonzero: print the statistics */
    uint32_t collect_statistics;     /* nonzero: fill the statistics records */
    const uint64_t *workgroup_size;  /* x, y, z of a compute stage, or null */
    uint32_t mode;                   /* CMPBEP_COMPILE_* */
};

/* Runs the shader's segments as the mode says and hands the result to the
 * stage's back-end callback. Null when the output record cannot be made or
 * a function's block data cannot be refreshed (nothing of the record
 * kept); else the record with its status. After PRINT_IR the shader is
 * gone; after EARLY_ONLY the record holds it for a later RESUME_LATE. */
cmpbep_module_output *cmpbep_compile_module(cmpbep_shader *shader, const cmpbep_module_compile_request *request);

/* Places `count` runs of `components` elements (of size code `size_code`)
 * of a uniform symbol from register `location` and byte `offset` on: one
 * record per run at the head of the symbol's location list, each run
 * advancing both by its bytes. 1, or 0 on out of memory. */
int cmpbep_symbol_add_locations(cmpbep_shader *shader, cmpbep_symbol *symbol, uint32_t location, uint32_t count,
                                uint32_t components, uint32_t size_code, uint64_t offset);

/* Whether the node is an `op` (ADDR_OF, BUFFER_OF, ...) of the symbol of
 * built-in `id`. */
bool cmpbep_pass_names_builtin(const cmpbep_node *n, cmpbe_op op, uint32_t id);
/* The node's uses go to `value`; an ordered node hands its order on, and
 * the node is freed. 1, or 0 on out of memory. */
int cmpbep_pass_replace_and_free(cmpbep_node *n, cmpbep_node *value);

#endif
