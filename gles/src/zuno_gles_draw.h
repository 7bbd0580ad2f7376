/* The draw path: the stage programs a draw or dispatch uses, the program's
 * draw-time set-up, and the helpers of the draw routine that the dispatch
 * and the stage-emulation passes share. Everything runs on the context's
 * thread. */
#ifndef ZUNO_GLES_DRAW_H
#define ZUNO_GLES_DRAW_H

#include <stdint.h>

#include "gles/src/zuno_gles_priv.h"

/* ---- Stage records ---- */

/* Slots of a stage record: the program (or pipeline), then the stages. */
enum gles_stage_record_slot : uint32_t {
    GLES_RECORD_PROGRAM = 0,
    GLES_RECORD_VERTEX = 1,
    GLES_RECORD_TESS_CONTROL = 2,
    GLES_RECORD_TESS_EVALUATION = 3,
    GLES_RECORD_GEOMETRY = 4,
    GLES_RECORD_FRAGMENT = 5,
    GLES_RECORD_COMPUTE = 6,
    GLES_RECORD_SLOTS = 7,
};

/* The stage programs of one draw or dispatch (borrowed from the context's
 * current program for as long as the draw runs). */
struct gles_stage_record {
    gles_program_instance *programs[GLES_RECORD_SLOTS];
    gles_program_link_result *results[GLES_RECORD_SLOTS];
    gles_pipeline *pipeline; /* the bound pipeline the stages come from, or null */
    uint8_t from_current;
    uint8_t has_tess_control;
    uint8_t has_tess_evaluation;
    uint8_t padding;
};

/* From the current program (every present stage takes it), else from the
 * bound program pipeline; empty without either and in ES 1.x contexts. */
void gles_draw_stage_record_build(gles_context *ctx, gles_stage_record *record);
/* The same for a dispatch: slot 0 and the compute slot. */
void gles_dispatch_stage_record_build(gles_context *ctx, gles_stage_record *record);
/* 1 when a vertex stage is present; 0 otherwise, after recording 281 when
 * a geometry or tessellation stage is present without one. Stages of a
 * pipeline are validated first: 0 after its error while it does not
 * validate. */
int gles_draw_check_vertex_stage(gles_context *ctx, const gles_stage_record *record);
/* 1 when the dispatch's stages may be used: a bound pipeline they come
 * from validates; 0 after its error. */
int gles_dispatch_check_pipeline(gles_context *ctx, const gles_stage_record *record);
/* Binds the record's compute stage into the draw state (a pipeline's
 * through its cached stage pipeline): the bound instance, or null after
 * recording the error. */
link_program_instance *gles_dispatch_bind_program(gles_context *ctx, const gles_stage_record *record);

/* The program side of a draw: checks, built-in uniforms, blocks and
 * buffers, the program bound into the draw state and kept alive by the
 * job list. 1 to go on, 0 after an error or when the draw is skipped. */
int gles_draw_setup_program(gles_context *ctx, gles_draw_request *request, const gles_stage_record *record,
                            cstate_job_list *list);

/* The name of the program current through glUseProgram, 0 when none. */
GLuint gles_program_current_name(gles_context *ctx);

/* ---- Built-in driver uniforms ---- */

/* The uniforms-table index of `name` when some stage keeps a value of it,
 * else -1. */
int32_t gles_program_uniform_index(const link_program *program, const char *name);
/* The uniforms-table entry of an index from gles_program_uniform_index;
 * null for -1. */
const link_location_entry *gles_program_uniform_entry(const link_program_instance *instance, int32_t index);
/* Fills the block from the program's uniforms (all -1 and flags 0 for a
 * program that declares none). */
void gles_builtin_locate(const link_program_instance *instance, gles_builtin_block *block);
/* Stores (1.0, 1024.0, 0, 0) into "gl_zuno_PointSizeParameters" when the
 * program has it. */
void gles_builtin_point_size_setup(link_program_instance *instance);
/* Copies the viewport-derived built-ins the program has from the
 * context's viewport-transform block and remembers its serial. */
void gles_builtin_apply_viewport(gles_context *ctx, gles_program_link_result *result);
/* The multisample built-ins for a draw framebuffer of `samples` samples
 * (0 single-sampled) with the given positions (two floats each). */
void gles_builtin_multisample(link_program_instance *instance, const gles_builtin_block *block, uint32_t samples,
                              const float *positions);
/* The image-size table of the compute stage, else the fragment stage:
 * each image unit's record at the table's element of that unit. */
void gles_builtin_image_sizes(gles_context *ctx, link_program_instance *instance, const gles_builtin_block *block);
/* The texture-size tables of every stage: each sampler's entry holds the
 * base-level size of the texture its unit binds for its class. */
void gles_builtin_texture_sizes(gles_context *ctx, gles_program_link_result *result);
/* The colour-space tables of every stage: each external sampler's three
 * rows convert what its unit's texture samples to RGB (YUV through the
 * image's matrix and range, anything else unchanged). A sampler's rows
 * are stored only when its unit's image (or the packing the fast form
 * reads) asks for other rows than it last got. For a draw (`draw`:
 * the result supplies the draw's fragment stage), the request flags of the
 * fragment variant to take: GLES_DRAW_REQUEST_FAST_EXTERNAL when the stage
 * may hand its external sample straight to the output
 * (gles_builtin_direct_output_sampler; that sampler then gets the two
 * packed rows the fast variant reads instead), else
 * GLES_DRAW_REQUEST_NATIVE_EXTERNAL when no external sampler's image needs
 * a conversion and the program has the variant without the transforms;
 * else 0. */
uint32_t gles_builtin_colour_space(gles_context *ctx, gles_program_link_result *result, bool draw);
/* The fragment stage's first external sampler when the draw may take the
 * program's fast external-sampler variant: the program has one, the
 * sampler's unit holds a YUV image, the draw framebuffer has one view and
 * a first colour attachment of an unsigned normalised format the variant's
 * output suits (RGBA8, RGBA4, RGB565, RGB5_A1, RGB10_A2 or the 10:10:10:2
 * colour-buffer format), and neither blending on draw buffer 0 nor
 * GL_SAMPLE_ALPHA_TO_COVERAGE is on. Null otherwise. */
const gles_uniform_value *gles_builtin_direct_output_sampler(gles_context *ctx, const gles_program_link_result *result);
/* The stage-order and tessellation built-ins of the stages in use. */
void gles_builtin_stage_order(gles_context *ctx, const gles_stage_record *record, link_program_instance *instance,
                              const gles_builtin_block *block);

/* The driver words of one draw or dispatch (the "gl_zuno_non_rmu_buffer"
 * block): when the program has the block, 112 zeroed bytes of the current
 * frame's memory bound at the block's binding, returned in `words` for
 * the caller to fill (null without the block). 1, or 0 after recording
 * the error. */
#define GLES_NON_RMU_BUFFER_BYTES 112u
int gles_builtin_non_rmu_buffer(gles_context *ctx, const gles_program_link_result *result, uint8_t **words);

/* The driver words `filled` (GLES_NON_RMU_BUFFER_BYTES) of a draw whose
 * program has the block, bound at the block's binding and returned in
 * `words` (null without the block). With `shared` the block the last
 * shared draw bound is bound again when it is still bound, in the same
 * frame, and holds the same words: nothing is allocated or bound, so the
 * draw may be a copy of the draw before it. Without `shared` (jobs write
 * further words into the block) the block is new, and no later draw takes
 * it. 1, or 0 after recording the error. */
int gles_builtin_non_rmu_words(gles_context *ctx, const gles_program_link_result *result, const uint8_t *filled,
                               bool shared, uint8_t **words);

/* The draw's driver words: gles_builtin_non_rmu_words of the stages'
 * program (the geometry stage's in a pipeline). */
int gles_draw_setup_stage_extras(gles_context *ctx, const gles_stage_record *record, const uint8_t *filled,
                                 bool shared, uint8_t **words);

/* Brings the stage records of the result's instance up to the values set
 * through it (generations, block bindings) and gives them the texture
 * descriptor slot (unit + 96 x target class) of each sampler; called
 * before every job built from them. */
void gles_program_refresh_stages(gles_program_link_result *result);

/* ---- The draw routine's helpers ---- */

/* 1 when a command of `size` bytes at `offset` lies in the buffer; else 0
 * after recording 103 (a negative offset when `negative_is_value_error`,
 * otherwise 105), 208, 274 or 105. */
int gles_check_indirect_buffer(gles_context *ctx, const gles_buffer_instance *buffer, int64_t offset,
                               int negative_is_value_error, uint32_t size);
/* Reads the `size`-byte indirect command at `offset` of `buffer` into
 * `words` once the GPU's pending writes to it are done: 1, or 0 after
 * recording the error of gles_check_indirect_buffer, 141 for a live
 * mapping without persistence, or a memory failure. */
int gles_read_indirect_command(gles_context *ctx, gles_buffer_instance *buffer, int64_t offset,
                               int negative_is_value_error, uint32_t size, uint32_t *words);
/* An empty job list over `capacity` entries, unbounded, before any job. */
void gles_draw_job_list_init(cstate_job_list *list, cstate_job_entry *entries, uint32_t capacity);
/* Hands the request's written and read resources, then the jobs of `list`,
 * to the frame manager `m`: 1, or 0 with the written resources' trackers
 * reset and the result recorded. */
int gles_draw_commit_resources(gles_context *ctx, gles_draw_request *request, cframe_manager *m,
                               cstate_job_list *list);

/* Driver-constant kinds of a job and the slots they are numbered into. */
#define GLES_DRAW_CONSTANT_KINDS 32u
#define GLES_DRAW_CONSTANT_PER_VIEW 31u
/* Numbers the kinds of `used` (bit k: kind k) consecutively in kind order,
 * kind 31 taking `views` slots; `links[k]` receives the slot each kind is
 * linked to (-1 none, -2 for a flagged link, or the earlier kind's slot).
 * Returns the slot count. */
uint32_t glesp_draw_number_constants(uint32_t used, uint32_t views, int32_t slots[GLES_DRAW_CONSTANT_KINDS],
                                     int32_t links[GLES_DRAW_CONSTANT_KINDS]);

#endif
