/* The draw path's pipeline state: what pipeline creation builds once for a
 * graphics pipeline's draws and what each draw builds from the current
 * viewport, scissor and dynamic state. Plain functions over records the
 * caller owns; none allocates or fails. */
#ifndef ZUNO_VULKAN_EMUL_H
#define ZUNO_VULKAN_EMUL_H

#include <stdint.h>

#include "vulkan/meta/vkp_meta_iface.h"

struct vkp_pipeline_fixed_state;
struct vkp_tracking_allocator;
struct vkp_draw_state;
struct vkp_job_builder;
struct vkp_draw_params;
struct drawcall_description;
struct vkp_vertex_input_layout;
struct vkp_program_record;
struct vkp_program_facts;
struct vkp_stage_program;
struct vkp_attribute_buffer_record;
struct vkp_attribute_record;
struct geom_description;
struct tess_description;
struct tess_parameters;

/* The 64-byte renderer-state descriptor, the 128 bytes of blend records
 * behind it, the fragment stage record's address and the output byte. */
#define VKP_RENDERER_STATE_IMAGE_BYTES 201u
#define VKP_VIEWPORT_RECORD_BYTES 48u
#define VKP_SYSVAL_BLOCK_BYTES 192u

/* Builds a pipeline's renderer-state image from the fragment stage's
 * 64-byte template, its record address and flags, and the fixed state
 * (whose blend records vkp_pipeline_build_render_states made). */
void vkp_pipeline_renderer_state_build(const vkp_pipeline_fixed_state *fixed, const uint8_t fragment_template[64],
                                       uint64_t fragment_record, uint32_t fragment_flags,
                                       uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES]);

/* Pushes a depth range narrower than the depth unit resolves apart: the
 * larger end up, or the smaller down when that would pass 1.0. */
void vkp_draw_depth_nudge(float *min_depth, float *max_depth);

/* The draw rectangle (inclusive corners, (1, 1, 0, 0) when empty) of the
 * viewport's non-negative-height form clipped to the framebuffer (width
 * and height 0x7FFFFFFF while unknown) and the scissor; `flip` mirrors it
 * vertically in the framebuffer. */
void vkp_draw_scissor_rect(const float viewport[4], const uint32_t scissor[4], uint32_t width, uint32_t height,
                           uint32_t discard, uint32_t flip, uint16_t out[4]);

/* The GPU viewport record: unbounded clip box, the ordered depth range and
 * the rectangle. */
void vkp_draw_viewport_record_write(uint8_t record[VKP_VIEWPORT_RECORD_BYTES], float min_depth, float max_depth,
                                    const uint16_t rect[4]);

/* What the graphics system-value block is made from. */
struct vkp_sysval_inputs {
    float viewport[6];              /* x, y, width, height (may be negative), min and max depth */
    uint32_t fb_height;
    uint8_t flip;                   /* the render pass draws upside down */
    uint8_t half_depth_range;       /* device option: depth scale and offset halved */
    uint8_t dynamic_blend_constants;
    uint8_t tessellation;
    uint8_t geometry_count_variant;
    uint8_t sample_shading;
    uint8_t sample_count;
    uint8_t padding;
    uint32_t stages;                /* 1 << VKP_STAGE_* of the pipeline's stages */
    float blend_constants[4];
    uint64_t geometry_count_address;
    uint32_t blend_word;
    uint32_t patch_control_points;
    uint32_t tess_evaluation_word;
};

/* Fills the 192-byte block the shaders read as uniform buffer 9. */
void vkp_draw_sysvals_build(const vkp_sysval_inputs *in, uint8_t block[VKP_SYSVAL_BLOCK_BYTES]);

/* ---- The pipeline's fixed-function part -------------------------------------- */

#define VKP_VIEW_LIST_ENTRY_BYTES 16u
/* A renderer-state template: the image's 201 bytes padded to 208, then a
 * record per extra target of the subpass. */
#define VKP_RENDERER_STATE_TEMPLATE_BYTES 208u
/* What every draw writes of the draw-time state besides the stage records. */
#define VKP_DRAW_STATE_BYTES 152u

/* The static viewport and scissor in the graphics state's layout: the
 * viewport as given (the height may be negative), its non-negative-height
 * form, the depth range, then the scissor. */
struct vkp_static_viewport {
    float viewport[4];
    float positive[4];
    float min_depth;
    float max_depth;
    uint32_t scissor[4];
};
static_assert(sizeof(vkp_static_viewport) == 56, "static viewport");

/* What a graphics pipeline's draws read of its fixed-function state. */
struct vkp_pipeline_fixed_function {
    uint8_t dynamic_state;          /* dynamic bits 2-5: the renderer state is built per draw */
    uint8_t viewport_dynamic;       /* VKP_DYNAMIC_VIEWPORT | VKP_DYNAMIC_SCISSOR */
    uint8_t blend_constants_dynamic;
    uint8_t device_option;          /* bit 6 of byte 39 */
    vkp_static_viewport viewport;
    uint8_t sample_count;
    uint8_t sample_shading;
    uint8_t per_sample;
    uint8_t multisample_flag;
    uint16_t sample_mask;
    uint8_t view_mask;
    uint8_t view_count;             /* set bits of the mask */
    uint8_t *view_list;             /* 16 bytes per view, null without a mask */
    const uint8_t *image;           /* the renderer-state image */
    uint8_t *templates[2];          /* GPU, none with dynamic renderer state */
    uint32_t blend_record_count;    /* F, at most 8 */
    uint32_t extra_targets;         /* j */
    uint32_t patch_control_points;
    uint32_t tess_output_vertices;  /* the evaluation stage's patch size */
    uint8_t clockwise;
    uint8_t cull_front;
    uint8_t cull_back;
    uint8_t discard;
    uint8_t doubled_bias;           /* a positive constant bias gets 1.0 more (the depth format's unit) */
    uint32_t blend_word;
    uint32_t stages;                /* 1 << VKP_STAGE_* */
    uint32_t fragment_flags;        /* the fragment stage's flags word */
};

/* What pipeline creation hands over besides the fixed state. */
struct vkp_fixed_function_inputs {
    const vkp_pipeline_fixed_state *fixed;
    const uint8_t *image;           /* built by vkp_pipeline_renderer_state_build */
    uint32_t stages;
    uint32_t fragment_flags;        /* the fragment stage's flags word */
    uint32_t extra_targets;
    uint8_t view_mask;
    uint8_t device_option;          /* the device's option byte 4 */
    uint8_t padding[2];
    uint32_t blend_word;
    /* The vertex-input, varying-view and descriptor requirement of a draw. */
    const vkp_job_request *stage_request;
    /* The control stage's output vertices: the evaluation stage's patch
     * size (0 without tessellation). */
    uint32_t tess_output_vertices;
};

/* Fills `part` and adds a draw's draw-time requirement to `request`; the
 * view list and the templates come from `allocator` and live as long as it.
 * 0, or 1 when an allocation fails. */
int vkp_pipeline_fixed_function_init(vkp_pipeline_fixed_function *part, const vkp_fixed_function_inputs *in,
                                     vkp_tracking_allocator *allocator, vkp_job_request *request);
/* Writes one renderer-state template (208 + 16 extra bytes) from the image. */
void vkp_pipeline_renderer_state_template_write(const uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES],
                                                uint32_t blend_records, uint32_t extra_targets, uint8_t *out);

/* ---- Draw-time state ---------------------------------------------------------- */

/* One draw as the draw-time functions see it. */
struct vkp_pipeline_emulation;
struct vkp_draw_context {
    vkp_draw_state *draw;
    vkp_job_builder *builder;
    const vkp_pipeline_emulation *emulation; /* the bound pipeline's */
    drawcall_description *drawcall; /* the draw's slot of the scheduler */
    uint8_t flip;                   /* the render pass draws upside down */
    uint8_t depth_nudge;            /* device option byte 6 */
    uint8_t half_depth_range;       /* device option byte 1 */
    uint8_t padding;
    uint8_t *viewport_record;
    uint8_t *sysvals;
    uint8_t *non_rmu;
    void *view_tables;              /* the draw's vkp_draw_view_entry per output-varying layout */
    uint32_t view_table_count;
    /* What the emulation passes around the draw share: the pipeline's
     * stages, the draw, its tiler (or IDVS) job, the first job of the chain
     * between the vertex and the tiler job, the first jobs of the capture
     * and counting chains, the descriptions, and the attribute-buffer and
     * attribute arrays the passes' jobs read instead of their own. */
    const struct vkp_emulation_stages *stages;
    const vkp_draw_params *params;
    uint8_t *tiler_job;
    uint8_t *chain_job;
    uint8_t *xfb_job;
    uint8_t *pg_job;
    struct geom_description *geom;
    struct tess_description *tess;
    uint64_t pass_buffers;
    uint64_t pass_attributes;
};

/* One output-varying layout's per-draw views, in the draw state's host
 * table (the addresses reach the GPU through the calls and the drawcall,
 * the table itself does not): its output records, its input records and
 * its attribute-buffer table (0 when the layout has no buffers). */
struct vkp_draw_view_entry {
    uint64_t outputs;
    uint64_t inputs;
    uint64_t buffers;
};
static_assert(sizeof(vkp_draw_view_entry) == 24, "draw view entry");
/* Output-varying layouts a draw has views for. */
#define VKP_DRAW_VIEW_LAYOUTS 4u

/* The cached viewport record is stale: a pipeline was bound, the
 * framebuffer size changed or a dynamic viewport or scissor was set. */
bool vkp_draw_viewport_dirty(const vkp_pipeline_fixed_function *part, const vkp_draw_context *ctx);
/* Refreshes the graphics state's viewport and scissor from the pipeline and
 * writes (or reuses) the viewport record; sets the drawcall's vpd_address. */
void vkp_draw_viewport_update(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx);
/* Writes (or reuses) the system-value block of the current state. */
void vkp_draw_sysvals_write(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx);
/* The draw's zeroed non-RMU buffer. */
void vkp_draw_non_rmu_alloc(vkp_draw_context *ctx);
/* The draw's driver words: the last draw's when `reusable` (no emulated
 * stage writes them) and the bytes the host and the drawcalls program put
 * in them would be the same, else new ones with the draw's bases. */
void vkp_draw_non_rmu_take(vkp_draw_context *ctx, const vkp_draw_params *params, bool reusable);
/* Writes a direct draw's base vertex and base instance into the draw's
 * zeroed non-RMU buffer where its shaders add them to the running indices
 * (bases of 0 leave it as it is); an indirect draw's bases are in GPU
 * memory and stay 0 here. */
void vkp_draw_non_rmu_bases(vkp_draw_context *ctx, const vkp_draw_params *params);
/* Points every graphics stage's uniform buffers 7-10 at the draw's blocks
 * (non-RMU buffer, view list, system values, push constants) and builds
 * the stages' uniform tables. */
void vkp_draw_stage_uniforms(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx);
/* The draw read the push constants where they are: the next write takes a
 * new block. */
void vkp_draw_push_constants_mark(vkp_draw_context *ctx);
/* The draw's vertex-buffer views from the bound vertex buffers, handed to
 * the vertex stage's tables and to the drawcall's vertex-input fields. */
void vkp_draw_vertex_buffers(vkp_vertex_input_layout *layout, vkp_draw_context *ctx);
/* What vkp_draw_varying_views takes for a program's layouts. */
vkp_job_request vkp_draw_varying_views_memory_req(const vkp_program_record *program);
/* The per-draw views of every output-varying layout of the program (at
 * most VKP_DRAW_VIEW_LAYOUTS) and the table of their entries. */
void vkp_draw_varying_views(const vkp_program_record *program, vkp_draw_context *ctx);
/* The draw's parameters as the drawcall programs read them. */
void vkp_draw_param_buffer(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx,
                           const vkp_draw_params *params);

/* ---- The draw's jobs ---------------------------------------------------------- */

/* The renderer-state descriptor of the draw's fragment call: `rebased`
 * when a pipeline was bound since the last draw. A pipeline without
 * dynamic renderer state hands out its template; otherwise a per-draw copy
 * is patched with the dynamic values whenever one of them changed. */
uint8_t *vkp_draw_renderer_state(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx, bool rebased);

struct vkp_primitive_inputs {
    uint32_t stages;                /* 1 << VKP_STAGE_* */
    uint32_t fragment_stage_flags;
    uint8_t topology;               /* the pipeline's topology code */
    uint8_t indexed;
    uint8_t index_size;             /* bytes */
    uint8_t primitive_restart;
    uint8_t point_size_output;      /* the last stage writes the point size */
    uint8_t line_variant;           /* the device's line-rasterisation variant */
    uint8_t emulated_mode;          /* draw mode of geometry or tessellation output */
    uint8_t padding;
};

/* The tiler or IDVS job's primitive_flags; ORs bit 8 into the fragment
 * call's flags for lines and gives the drawcall's restart index. */
uint32_t vkp_draw_primitive_flags(const vkp_primitive_inputs *in, uint32_t *fragment_flags,
                                  uint32_t *restart_index);

struct vkp_draw_job_shape {
    uint8_t needs_vertex_job;
    uint8_t uses_idvs;
    uint8_t secondary_bit;
    uint8_t padding;
};
/* Which jobs a pipeline's draws take, from its stages' flags words. */
void vkp_pipeline_draw_job_shape(const uint32_t stage_flags[6], uint32_t stages, vkp_draw_job_shape *shape);

/* A draw's jobs (one view's bytes) and the strides of the further views'
 * copies after them. */
enum : uint32_t {
    VKP_DRAW_VERTEX_JOB_BYTES = 192,
    VKP_DRAW_VERTEX_JOB_STRIDE = 256,
    VKP_DRAW_TILER_JOB_BYTES = 256,
    VKP_DRAW_TILER_JOB_STRIDE = 320,
    VKP_DRAW_IDVS_JOB_BYTES = 384,
    VKP_DRAW_IDVS_JOB_STRIDE = 448,
};

/* A vertex job for `views` views (the further copies' space and prefixes
 * only) with its call descriptor's program and thread storage; the stage's
 * resource tables are the caller's. */
uint8_t *vkp_draw_write_vertex_job(vkp_job_builder *builder, uint32_t views, uint64_t vertex_rsd, uint64_t tsd);

struct vkp_tiler_job_inputs {
    vkp_primitive_inputs primitive;
    drawcall_description *drawcall; /* gets the restart index; may be null */
    uint32_t views;
    uint8_t flip;
    uint8_t occlusion_mode;         /* 0 none, 1, or 3 for precise queries */
    uint8_t padding[2];
    uint64_t renderer_state;
    uint64_t viewport;
    uint64_t occlusion_result;
    uint64_t tiler_descriptor;      /* layer 0's */
    uint64_t tsd;                   /* layer 0's thread storage */
};

/* A tiler job with its primitive set-up and fragment call descriptor. */
uint8_t *vkp_draw_write_tiler_job(const vkp_pipeline_fixed_function *part, vkp_job_builder *builder,
                                  const vkp_tiler_job_inputs *in);

/* The IDVS job's own vertex call descriptor. */
#define VKP_IDVS_VERTEX_CALL 256u
/* An IDVS job: the tiler job's part, the secondary-shader bit and, with a
 * vertex program's renderer state (0: a vertex job runs it), its own
 * vertex call descriptor. */
uint8_t *vkp_draw_write_idvs_job(const vkp_pipeline_fixed_function *part, vkp_job_builder *builder,
                                 const vkp_tiler_job_inputs *in, uint64_t vertex_rsd, uint32_t secondary_bit);

/* Space every job kind of a draw of `views` views may take, alignment gaps
 * included. */
uint32_t vkp_draw_jobs_bytes(uint32_t views);

/* A pipeline's draw jobs as far as the pipeline fixes them, built once at
 * creation by the writers above: a draw copies them and patches what its
 * state gives (thread storage, tiler descriptor, renderer state, viewport,
 * the flip, the occlusion query, the index size), so the GPU reads the
 * bytes the writers would have written. */
struct vkp_draw_job_template {
    uint8_t vertex[VKP_DRAW_VERTEX_JOB_BYTES]; /* with the vertex program's renderer state */
    uint8_t tiler[VKP_DRAW_IDVS_JOB_BYTES];    /* the tiler job, or the IDVS job */
    uint32_t indexed_flags[3];      /* the primitive word for 1-, 2- and 4-byte indices */
    uint32_t indexed_restart[3];    /* their restart indices, 0 without restart */
    vkp_draw_job_shape shape;
};

/* Builds the templates of a pipeline's draws from its fixed-function part,
 * its program and its input assembly. */
void vkp_pipeline_draw_job_template_build(const vkp_pipeline_fixed_function *part,
                                          const vkp_program_record *program, uint8_t topology,
                                          uint8_t primitive_restart, vkp_draw_job_template *out);
/* The draw's vertex job from the template (the shape takes one), for
 * `views` views: what vkp_draw_write_vertex_job writes. */
uint8_t *vkp_draw_vertex_job_from_template(const vkp_draw_job_template *t, vkp_job_builder *builder,
                                           uint32_t views, uint64_t tsd);
/* The draw's tiler or IDVS job from the template: what
 * vkp_draw_write_tiler_job or vkp_draw_write_idvs_job writes for `in`
 * (its primitive inputs but the index size are the template's). */
uint8_t *vkp_draw_tiler_job_from_template(const vkp_draw_job_template *t, vkp_job_builder *builder,
                                          const vkp_tiler_job_inputs *in);

/* ---- The pipeline's emulation record ------------------------------------------ */

/* Slots of a pipeline's internal-program bindings: 0-4 the index scans,
 * 5-13 tessellation, 14-18 geometry, 19 adjacency removal, 20-22 transform
 * feedback, 23-24 primitives-generated counting. */
enum {
    VKP_EMUL_SLOT_INDEX_SCAN = 0,
    VKP_EMUL_INDEX_SCANS = 5,
    VKP_EMUL_SLOT_TESS_PASS1 = 5,
    VKP_EMUL_SLOT_TESS_PATCH = 6,
    VKP_EMUL_SLOT_TESS_BLOCK = 7,
    VKP_EMUL_SLOT_TESS_SUM = 8,
    VKP_EMUL_SLOT_TESS_ALLOCATOR = 9,
    VKP_EMUL_SLOT_TESS_PASS3_INDEX = 10,
    VKP_EMUL_SLOT_TESS_PASS3_POINT = 11,
    VKP_EMUL_SLOT_TESS_PASS4_INDEX = 12,
    VKP_EMUL_SLOT_TESS_PASS4_POINT = 13,
    VKP_EMUL_SLOT_GEOM_REORDER = 14,
    VKP_EMUL_SLOT_GEOM_LAYER = 15,
    VKP_EMUL_SLOT_GEOM_BLOCK = 16,
    VKP_EMUL_SLOT_GEOM_SUM = 17,
    VKP_EMUL_SLOT_GEOM_ALLOCATOR = 18,
    VKP_EMUL_SLOT_REMOVE_ADJACENCY = 19,
    VKP_EMUL_SLOT_XFB_PREPARE = 20,
    VKP_EMUL_SLOT_XFB_FAST = 21,
    VKP_EMUL_SLOT_XFB_SLOW = 22,
    VKP_EMUL_SLOT_PG_PREPARE = 23,
    VKP_EMUL_SLOT_PG_QUERY = 24,
    VKP_EMUL_SLOTS = 25,
    /* index_scan, _RESTART, _RESTART_BITS16, _RESTART_VERTEXOFFSET,
     * _VERTEXOFFSET: library identifiers 29 to 33, bound in that order. */
    VKP_INDEX_SCAN_FIRST_PROGRAM = 29,
};

/* What the emulation passes depend on of a pipeline's linked stages. */
struct vkp_emulation_stages {
    uint8_t geometry;
    uint8_t count_variant;          /* the geometry stage's counting copy */
    uint8_t tessellation;           /* a control stage */
    uint8_t tess_evaluation;
    uint8_t tess_domain;            /* 0 isolines, 1 triangles, 2 quads */
    uint8_t point_mode;
    uint8_t idvs_evaluation;        /* the evaluation stage runs inside the IDVS job */
    uint8_t xfb;                    /* the last stage before rasterisation captures */
    uint8_t topology;
    uint8_t primitive_restart;
    uint8_t padding[2];
};
/* What the draws read of a graphics pipeline beyond its fixed-function part,
 * settled once at creation. The input-assembly and rasterisation values are
 * the fixed state's and the thread storage the program record's, where the
 * draws read them. */
struct vkp_pipeline_emulation {
    /* The worst command memory of one non-indexed and of one indexed draw,
     * without what depends on the draw (descriptor tables, a batch to
     * open). */
    vkp_job_request req_direct;
    vkp_job_request req_indexed;
    vkp_meta_program_binding bindings[VKP_EMUL_SLOTS]; /* a slot not chosen keeps a null program */
    vkp_draw_job_template jobs;
    /* A geometry stage without a count variant: its output sizes, read by
     * the geometry programs (host memory of the pipeline, 64-aligned):
     * {A, n, sum of the entries, B, the n entries}; null otherwise. */
    uint32_t *static_counts;
    uint8_t geom_input_type;        /* the primitive type the geometry passes read */
    /* A pass that runs at every draw (geometry, tessellation, adjacency
     * removal) has no GPU code: the pipeline cannot be drawn. */
    uint8_t chain_without_code;
    uint8_t padding[2];
    uint32_t patch_control_points;
    vkp_emulation_stages stages;
};

/* The internal programs by name: library identifiers. */
enum vkp_internal_program : uint32_t {
#define VKP_SHADER(id, name, ...) VKP_PROGRAM_##name = id,
#include "vulkan/meta/shaders/vkp_internal_shaders.def"
};


void vkp_emulation_stages_of(const vkp_program_record *program, uint8_t topology, uint8_t primitive_restart,
                             vkp_emulation_stages *out);

/* The primitive type the geometry passes read: points, lines or triangles
 * after tessellation, else the topology code. */
uint8_t vkp_geom_input_type(const vkp_emulation_stages *s);
/* The geometry input needs the reorder pass: restart, points or isolines
 * after tessellation, strips, loops and fans. */
bool vkp_geom_needs_reorder(const vkp_emulation_stages *s);
/* The library program of each tessellation slot (5-13) for the shape. */
uint32_t vkp_tess_slot_program(const vkp_emulation_stages *s, uint32_t slot);

/* The per-feature parts of the preparation: each binds its slots and adds
 * its share to req_direct. Only the geometry step allocates; it returns 2
 * when the static count table cannot be had, else 0. */
int vkp_pipeline_prepare_geometry(vkp_pipeline_emulation *e, const vkp_program_record *program,
                                  const vkp_emulation_stages *s, const vkp_meta_device_state *meta,
                                  vkp_tracking_allocator *allocator);
void vkp_pipeline_prepare_tessellation(vkp_pipeline_emulation *e, const vkp_program_record *program,
                                       const vkp_emulation_stages *s, const vkp_meta_device_state *meta);
void vkp_pipeline_prepare_xfb(vkp_pipeline_emulation *e, const vkp_meta_device_state *meta);
void vkp_pipeline_prepare_pg_query(vkp_pipeline_emulation *e, const vkp_meta_device_state *meta);
/* Adjacency without a geometry stage: the removal pass. */
void vkp_pipeline_prepare_remove_adjacency(vkp_pipeline_emulation *e, const vkp_meta_device_state *meta);
/* Fills a static count table of the geometry stage's output sizes into
 * `out` (4 (n + 4) bytes); returns n. */
uint32_t vkp_geom_static_counts(const vkp_program_facts *facts, uint32_t *out);
/* The register-mapped uniform share of one stage program's job. */
void vkp_stage_rmu_share(const vkp_stage_program *stage, vkp_job_request *request);

/* What graphics pipeline creation hands to the preparation; the fixed-
 * function part and the emulation record are written. */
struct vkp_pipeline_creation_context {
    const vkp_fixed_function_inputs *fixed_function;
    const vkp_meta_device_state *meta;       /* the device's internal programs */
    vkp_tracking_allocator *allocator;       /* the pipeline's own */
    const vkp_program_record *program;       /* the linked stages */
    uint8_t topology;                        /* the input assembly's */
    uint8_t primitive_restart;
    uint8_t padding[6];
    vkp_pipeline_fixed_function *function;   /* written */
    vkp_pipeline_emulation *emulation;       /* written */
};

/* ---- The index scan ----------------------------------------------------------- */

/* The library program (29-33) that scans a draw's indices: by index size,
 * restart index (0: none) and whether the draw is indirect or has a vertex
 * offset. */
uint32_t vkp_index_scan_program(uint32_t index_size, uint32_t restart_index, uint32_t indirect_or_offset);
/* log2 of the scan's work groups: 3 for indirect draws and 1,152 indices
 * or more, else ceil(log2(max(1, count / 128))). */
uint32_t vkp_index_scan_work_groups_log2(uint32_t index_count, uint32_t indirect);
/* Records the scan of an indexed draw after its jobs and parameters are
 * written: the drawcall's scan fields and the unlinked job, or null when
 * the device has no such program. */
uint8_t *vkp_index_scan_job(vkp_draw_context *ctx, const vkp_draw_params *params);
/* Adds to `request` the worst of the five index-scan jobs (the program a
 * draw runs is known only when it records) over the bindings of slots 0-4. */
void vkp_index_scan_requirements(const vkp_meta_program_binding bindings[VKP_EMUL_INDEX_SCANS],
                                 const vkp_meta_device_state *meta, vkp_job_request *request);


/* ---- The stage-emulation passes ------------------------------------------------ */

/* Job indices of the emulation chains; every job of a chain waits on its
 * chain's index. */
enum : uint16_t {
    VKP_EMUL_JOB_TESS = 0xFF00,
    VKP_EMUL_JOB_TESS_PASS3_INDEX = 0xFF01,
    VKP_EMUL_JOB_TESS_PASS3_POINT = 0xFF02,
    VKP_EMUL_JOB_GEOMETRY = 0xFF03,
    VKP_EMUL_JOB_XFB_PREPARE = 0xFF04,
    VKP_EMUL_JOB_XFB_CAPTURE = 0xFF05,
    VKP_EMUL_JOB_PG_PREPARE = 0xFF06,
    VKP_EMUL_JOB_PG_QUERY = 0xFF07,
};
/* A job's links: its index and first dependency (the second kept), its
 * next job. */
void vkp_emul_job_link(uint8_t *job, uint16_t index, uint16_t dependency, const uint8_t *next);
void vkp_emul_job_set_next(uint8_t *job, const uint8_t *next);
void vkp_emul_job_set_dependency(uint8_t *job, uint16_t dependency);
/* Sets bit 3 of header byte 17. */
void vkp_emul_job_set_flag3(uint8_t *job);
/* A view of the bound index buffer, elements of `components` indices. */
void vkp_emul_index_view(const vkp_draw_context *ctx, vkp_attribute_buffer_record *buffer,
                         vkp_attribute_record *attribute, uint32_t components);
/* The descriptor tables a draw's stage reads. */
struct vkp_resource_tables *vkp_emul_stage_tables(vkp_draw_state *draw, uint32_t stage);
/* The attribute records the passes of a chain read their buffer records
 * through: record i names buffer record i, 32-bit words from its start. */
vkp_attribute_record *vkp_emul_pass_attributes(vkp_draw_context *ctx, uint32_t count);
/* A program job of an emulation chain runs with layer 0's thread storage:
 * the subpass's per-thread and workgroup storage maxima take the
 * program's, so that the end of the subpass sizes that storage for it. */
void vkp_emul_program_storage(vkp_draw_context *ctx, const vkp_program_record *program);
/* A job running a stage program of the pipeline (`code`) with the tables of
 * pipeline stage `stage`, for `groups_x` work groups of `size_x`
 * invocations each (0 counts as 1). */
uint8_t *vkp_emul_stage_job(vkp_draw_context *ctx, const vkp_program_record *program, uint32_t code,
                            uint32_t stage, uint32_t groups_x, uint32_t size_x = 1);
/* A stage's call (of its job, or the IDVS job's vertex call) reads layout
 * `k` of the draw (the records of the stage before it, with the index
 * view) as its attributes and writes layout k + 1 (its output records) as
 * its varyings. */
void vkp_emul_stage_views(const vkp_draw_context *ctx, struct gpu_dcd *call, uint32_t k);
/* The geometry chain of a draw whose pipeline has a geometry stage: the
 * context's chain_job is its first job, geom its description. */
void vkp_geom_record_passes(const vkp_program_record *program, vkp_draw_context *ctx);
/* The layers a geometry draw's output reaches: with the subpass's layer
 * chains, its layer count and the per-layer tiler copies (the `copies`
 * jobs `stride` bytes apart after the tiler job); without layer 0's chain,
 * or in a secondary command buffer continuing a pass of one view (whose
 * framebuffer's layers only the executing primary knows), a fix-up record
 * on the draw state's list. */
void vkp_geom_layer_tiler_jobs(vkp_draw_context *ctx, uint32_t copies, uint32_t stride);
/* A geometry description's fix-up record: the next record, kind 2, the
 * bytes of the draw's tiler job, the drawcall whose description it
 * completes. */
struct vkp_geom_fixup {
    uint64_t next;
    uint32_t kind;
    uint32_t job_bytes;
    uint64_t drawcall;
};
static_assert(sizeof(vkp_geom_fixup) == 24, "geometry fix-up record");
enum { VKP_GEOM_FIXUP_LAYERS = 2 };
/* Adds to `request` the GPU bytes completing the fix-up list `fixups` for
 * `layers` layers takes. */
void vkp_geom_fixups_request(uint64_t fixups, uint32_t layers, vkp_job_request *request);
/* Completes the descriptions of the fix-up list `fixups` for the layers of
 * `draw`'s subpass: their layer count, the layer bound the stage clamps
 * to, and each further layer's tiler copy in that layer's chain, taken
 * from `builder` (as a direct draw makes them). The descriptions' words
 * are made visible to the GPU through `region` when it is given (a
 * secondary's memory, already flushed). The list is kept. */
void vkp_geom_fixups_apply(uint64_t fixups, const vkp_draw_state *draw, vkp_job_builder *builder,
                           cmem_transient_block *region);
/* Completes the draw state's own list for the subpass the recorder has
 * begun, and empties it. */
void vkp_geom_fixups_complete(vkp_draw_state *draw, vkp_job_builder *builder);
/* Adjacency removal of a draw without a geometry stage: the job, also the
 * context's chain_job. */
uint8_t *vkp_remove_adjacency_job(vkp_draw_context *ctx);
/* The tessellation chain of a draw whose pipeline has a control stage
 * (after the geometry chain, which then follows the evaluation job): the
 * context's chain_job is the control job, tess its description. */
void vkp_tess_record_passes(const vkp_program_record *program, vkp_draw_context *ctx);
/* The passes' parameter block of a pipeline: the output primitive (0
 * points, 1 lines, 2 or 3 triangles by the evaluation stage's vertex order)
 * and the spacing as the passes number it. */
void vkp_tess_parameters_build(const vkp_emulation_stages *s, uint32_t vertex_order, uint32_t spacing,
                               struct tess_parameters *out);
/* The capture chain of a draw while transform feedback is active and the
 * pipeline's last stage before rasterisation captures ("draw_xfb_prepare",
 * then the fast or slow capture job): returns the capture job; the
 * context's xfb_job is the prepare job. */
uint8_t *vkp_xfb_jobs(const vkp_program_record *program, vkp_draw_context *ctx);
/* Zeroed GPU bytes from the draw's reservation. */
uint8_t *vkp_emul_take_zeroed(vkp_draw_context *ctx, uint32_t alignment, uint32_t size);

/* The primitives-generated chain ("draw_pg_query_prepare", then
 * "draw_pg_query" adding the draw's primitives at `result`): returns the
 * query job; the context's pg_job is the prepare job. */
uint8_t *vkp_pg_query_jobs(vkp_draw_context *ctx, uint64_t result);

/* Transform feedback: what the capture of one draw is bounded by. */
struct vkp_xfb_bound_buffer {
    uint64_t address;
    uint64_t size;                  /* bytes from the bound offset */
};
/* The draw takes the slow path (a capture job that reads an index list). */
bool vkp_xfb_slow_path(const vkp_emulation_stages *s, uint32_t indexed);
/* Whole primitives of capture mode `mode` (0 points, 1 lines, 2 triangles)
 * every buffer holds at its stride; a zero stride holds none; 0xFFFFFFFF
 * without buffers or for another mode. */
uint32_t vkp_xfb_max_primitives(const vkp_xfb_bound_buffer *buffers, const uint32_t *strides, uint32_t count,
                                uint32_t mode);
/* Vertices every buffer holds, down to whole primitives of the mode. */
uint32_t vkp_xfb_capacity(const vkp_xfb_bound_buffer *buffers, const uint32_t *strides, uint32_t count,
                          uint32_t mode);

#endif
