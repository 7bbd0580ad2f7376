/* The compile driver's operations on a shader's IR that are not passes:
 * making the shader record every front end fills, and the outcome record
 * of one run of the pass pipeline and the back end. */
#ifndef ZUNO_CMPBE_SHADER_H
#define ZUNO_CMPBE_SHADER_H

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* What a shader is made from. */
struct cmpbep_shader_request {
    cmpbep_alloc_fn alloc; /* the shader record and its arena come from these */
    cmpbep_free_fn free;
    void *user_data;
    cmpbe_options *options; /* the stage's options, kept by pointer; null: defaults from the arena */
    uint32_t hw_rev;        /* 0: the default revision */
    uint32_t stage_kind;    /* CMPBEP_STAGE_* */
    cmpbep_log *log;
    cmpbep_shader_desc *shader_desc; /* a descriptor to reuse, or null for a new one */
    uint32_t desc_multi_target;      /* copied into the descriptor's fixed_function */
    uint32_t desc_mode5_flag;        /* copied into the descriptor's blend_value */
    uint8_t collect_statistics;
};

/* A new shader: its allocator and arena on the request's callbacks, the
 * options marked as GLSL ES input and stamped with the revision, a stage
 * descriptor, the module with its call graph and metadata, and the hidden
 * function "__sym_init_dummy_func" whose block takes symbol initialisers.
 * The source language is gles. Null when any step fails (nothing kept). */
cmpbep_shader *cmpbep_essl_new_shader(const cmpbep_shader_request *request);

/* The outcome of one run of the pass pipeline and the back end. */
struct cmpbep_module_output {
    cmpbep_free_fn free; /* the shader's: releases the record and its buffers */
    uint32_t status;     /* 0 success, 1 failure */
    cmpbe_stage_statistics *statistics; /* CMPBE_STATISTICS_TARGETS per statistics slot (one slot at least) */
    char *ir_text; /* the printed IR, when the run printed it */
    uint64_t ir_text_size;
    cmpbep_shader *shader; /* when the run stopped after its first segment */
};

/* Starts a run: builders forget their side-effect chains, the record and
 * zeroed statistics come from the shader's callbacks, a compute stage's
 * work-group size (three values, or null) goes into the module keys
 * "workgroup_size.x/y/z", and functions no entry point reaches leave the
 * module's list. Null (nothing allocated kept) on failure. */
cmpbep_module_output *cmpbep_module_output_new(cmpbep_shader *shader, const uint64_t *workgroup_size);
/* Releases the record and what it holds; nothing for null. */
void cmpbep_module_output_free(cmpbep_module_output *output);

/* ---- Cross-stage optimisations ------------------------------------------------------ */

struct cmpbe_pipeline_entry;

/* The cross-stage optimisations of a program of exactly a vertex and a
 * fragment stage: previous-stage built-ins become constants, position and
 * capture writes and outputs the fragment stage does not read go (unless
 * `keep_outputs`), vertex outputs that are one constant on every store are
 * read by the fragment stage as that constant, and small programs restrict
 * their variants. 1, or 0 on out of memory or a failed IR edit. Scratch
 * memory comes from `arena`. */
int cmpbep_link_vertex_fragment(cmpbep_shader *vertex, cmpbep_shader *fragment, uint32_t keep_outputs,
                                cmpbep_pool *arena);
/* The same for a program with tessellation or geometry stages (absent
 * stages null), without the constant propagation. */
int cmpbep_link_stages_run(cmpbep_shader *vertex, cmpbep_shader *tess_control, cmpbep_shader *tess_evaluation,
                           cmpbep_shader *geometry, cmpbep_shader *fragment, uint32_t keep_outputs,
                           cmpbep_pool *arena);
/* Copies the GLES early then late segment, ended by an all-zero entry,
 * into `rows_out` (room for both segments and the terminator). */
void cmpbep_pipeline_copy(cmpbe_pipeline_entry *rows_out);
/* The same for two given segments. */
void cmpbep_pipeline_concat(cmpbe_pipeline_entry *rows_out, const cmpbe_pipeline_entry *first,
                            const cmpbe_pipeline_entry *second);

#endif
