/* The boundary between the Vulkan object and recording layers (vulkan/src)
 * and the meta operations and stage emulation (vulkan/meta): what the
 * recording side provides to the meta side. The meta side's own services are
 * in vulkan/meta/vkp_meta_iface.h, the GPU records both sides write in
 * vulkan/meta/vkp_meta_gpu.h. Each concept has one name; whoever builds a
 * concept owns its name, its record layout and its argument lists, and the
 * other side adapts.
 *
 * Rules settled here (each is stated again where its declaration is):
 * - Recording and submission records keep the recording layer's names and
 *   layouts: recorder, job request, job builder, job chain, draw state, draw
 *   scheduler and its draw batches, command memory, internal program cache.
 * - The device's meta state, meta jobs and stage emulation keep the meta
 *   side's names and layouts.
 * - The device's submission semaphore has count 1: it serialises the chain
 *   submission of all queues of a device. A JIT id acquisition is bounded and
 *   returns 0 when every id of its group is held; the submitter turns that
 *   into status 2.
 * - One internal program cache keyed by an unsigned 64-bit key (built-in
 *   program keys use bits above 40, which a pointer-sized key would lose on
 *   the 32-bit build), with two builders: from a constant library tree and
 *   from GLSL ES source text.
 * - The stored write-value (barrier) request is host 256 bytes at alignment 8
 *   plus GPU 136 bytes at alignment 64: the 56-byte job, its 16-byte prefix
 *   and the worst-case alignment gap.
 * - An image plane's third extent is the sample count when the depth is 1 and
 *   there is more than one sample, else the depth; the caller handles array
 *   layers (a multisampled image is sized for all its samples).
 * - One format table with the meta side's row layout, filled once, and one
 *   VkFormat mapping that sends all 34 YCbCr formats 1000156000-1000156033 to
 *   ids 232-265.
 * - Common services (memory, command marshalling, platform) are used under
 *   their own modules' names; this boundary declares no copy of them.
 *
 * Renames. A name on the left was used by one side for the concept whose
 * owner calls it by the name on the right; the left names are not used in the
 * code. "(recording)" and "(meta)" say which side used the left name.
 *
 *   Records
 *   vkp_command_scope (meta)                 -> vkp_job_builder
 *   vkp_meta_requirements (meta)             -> vkp_job_request
 *   vkp_job_batch (meta)                     -> vkp_job_chain
 *   vkp_graphics_state, "recorder meta part",
 *     "recorder job state" (meta)            -> vkp_draw_state
 *   vkp_program_cache (meta)                 -> vkp_internal_program_cache
 *   vkp_internal_program, vkp_stage_table (meta) -> vkp_program_record
 *   vkp_stage_source (meta)                  -> vkp_stage_binary
 *   vkp_job_resources (meta)                 -> vkp_resource_tables
 *   vkp_varying_layout, vkp_attribute_table_builder (meta) -> vkp_varying_table
 *   vkp_device_backend (recording)           -> vkp_meta_device_state
 *   "index-scan unit" of the scheduler (recording) -> vkp_pilot_pass
 *   vkp_pass_start_work (recording)          -> vkp_subpass_begin_state
 *   vkp_pass_end_work (recording)            -> vkp_subpass_end_state
 *   query "slot record" (recording)          -> vkp_query
 *
 *   Job building, chains and the draw scheduler
 *   vkp_command_scope_open (meta)            -> vkp_job_builder_init
 *   vkp_command_scope_reserve (meta)         -> vkp_job_reserve
 *   vkp_command_scope_close (meta)           -> vkp_job_commit
 *   vkp_recorder_append_batch (meta)         -> vkp_command_recorder_append_chain
 *   vkp_batch_link_query (meta)              -> vkp_job_chain_add_query_slot
 *   vkp_thread_storage_reserve (meta)        -> vkp_job_request_add_stack
 *   vkp_thread_storage_alloc (meta)          -> vkp_stack_address
 *   vkp_draw_scheduler_next_drawcall,
 *     vkp_draw_scheduler_open_batch (meta)   -> vkp_draw_scheduler_draw_slot
 *   vkp_draw_scheduler_register_call (meta)  -> vkp_draw_scheduler_set_draw_program
 *   vkp_draw_scheduler_flush (meta)          -> vkp_draw_scheduler_finish
 *   vkp_draw_scheduler_finish_recording (meta) -> vkp_draw_state_finish
 *   vkp_recorder_meta_init (meta)            -> vkp_draw_state_init
 *   vkp_recorder_meta_reset (meta)           -> vkp_draw_state_reset
 *   vkp_render_pass_add_preload_job (meta)   -> vkp_draw_scheduler_add_pre_job
 *   vkp_render_pass_add_tiler_job (meta)     -> vkp_draw_scheduler_add_ordered_job
 *   vkp_index_scan_init (recording)          -> vkp_pilot_pass_init
 *   vkp_index_scan_request (recording)       -> vkp_pilot_pass_requirements
 *   vkp_index_scan_emit (recording)          -> vkp_pilot_pass_record_job
 *   vkp_index_scan_set_stack (recording)     -> vkp_pilot_pass_patch_thread_storage
 *   vkp_index_scan_thread_value (recording)  -> vkp_pilot_register_limit
 *   vkp_index_scan_set_thread_value (recording) -> vkp_pilot_raise_register_mode
 *
 *   Resource tables, descriptors, varyings
 *   vkp_internal_program_requirements,
 *     vkp_job_resources_requirements (meta)  -> vkp_meta_storage_memory_req
 *   vkp_job_resources_init_internal,
 *     vkp_job_resources_set_uniforms (meta)  -> vkp_meta_storage_init
 *   vkp_job_resources_layout_requirements (meta) -> vkp_meta_image_memory_req
 *   vkp_job_resources_init_layout (meta)     -> vkp_meta_image_init
 *   vkp_job_resources_layout_tables (meta)   -> vkp_meta_texture_bind
 *   vkp_job_resources_emit (meta)            -> vkp_uniform_table_build
 *   vkp_stage_descriptor_tables_requirements (meta) -> vkp_merged_tables_memory_req
 *   vkp_stage_descriptor_tables_emit (meta)  -> vkp_resource_tables_merge
 *   vkp_stage_call_descriptor_emit (meta)    -> vkp_resource_tables_to_draw
 *   vkp_stage_call_descriptor_emit_view (meta) -> vkp_draw_view_offsets
 *   vkp_image_attribute_emit (meta)          -> vkp_storage_image_emit
 *   vkp_descriptor_layout_build (meta)       -> vkp_resource_layout_build
 *   vkp_draw_replicate_views_idvs (meta)     -> vkp_multiview_replicate_jobs
 *   vkp_pipeline_draw_job_shape (meta)       -> vkp_stage_flag_query
 *   vkp_renderer_state_analyse (meta)        -> vkp_fragment_properties_patch
 *   vkp_layout_index_attribute (meta)        -> vkp_varying_special_record
 *   vkp_layout_index_buffer_record (meta)    -> vkp_varying_special_buffer
 *   vkp_layout_set_index_view (meta)         -> vkp_varying_special_set
 *   vkp_layout_set_implicit_indices (meta)   -> vkp_varying_special_set_indirect
 *   vkp_varying_view_requirements (meta)     -> vkp_varying_table_memory_req
 *   vkp_varying_view_build (meta)            -> vkp_varying_table_instantiate
 *   vkp_vertex_input_setup (meta)            -> vkp_vertex_input_build
 *   vkp_vertex_input_requirements (meta)     -> vkp_vertex_input_memory_req
 *   vkp_vertex_buffers_emit (meta)           -> vkp_vertex_input_emit
 *   vkp_xfb_capture_views (meta)             -> vkp_xfb_capture_emit
 *
 *   Program cache (one name, two meanings: "module" meant a parsed container
 *   tree on one side and GLSL ES text on the other)
 *   vkp_program_cache::find (meta)           -> vkp_internal_program_cache_lookup
 *   vkp_program_cache::create_from_library (meta) -> vkp_internal_program_cache_get_from_module
 *   vkp_program_cache::create_from_module (meta)  -> vkp_internal_program_cache_get_from_source
 *   vkp_program_build (meta)                 -> vkp_link_internal_program
 *   vkp_program_load_stage (meta)            -> vkp_link_stage
 *   vkp_program_cache::create_program (meta) -> the common path of the two
 *                                              get operations (no service)
 *
 *   Device meta state, submission and queries
 *   vkp_device_backend_init / _term (recording) -> vkp_meta_device_state_init / _term
 *   vkp_meta_slot_acquire / _release (recording) -> vkp_jit_id_acquire / _release
 *   vkp_meta_alloc_word (recording)          -> vkp_meta_alloc_queue_word
 *   vkp_meta_fill_default_sampler (recording) -> vkp_default_sampler_descriptor_init
 *   vkp_stage_emulation_prepare (recording)  -> vkp_tess_tables_prepare
 *   vkp_query_slot_init / _term (recording)  -> vkp_query_init / _term
 *   vkp_query_slot_get_event / _set_event (recording) -> vkp_query_get_pending / _set_pending
 *   vkp_device_private_init / _term (meta)   -> vkp_device_context_create / _destroy
 *   vkp_queue_backend_init (meta)            -> vkp_queue_submit_state_init
 *   vkp_queue_submit_job_chain (meta)        -> vkp_queue_submit_gpu_chain
 *   vkp_command_recorder::term (meta)        -> vkp_command_recorder_destroy
 *   vkp_stage_mask_from_vk (meta)            -> vkp_stage_bits
 *
 *   Meta operations
 *   vkp_meta_fill_init (recording)           -> vkp_meta_fill_buffer_init
 *   vkp_meta_fill_buffer_emit (recording)    -> vkp_meta_fill_buffer
 *   vkp_meta_query_reset_emit (recording)    -> vkp_meta_reset_query_pool
 *   vkp_meta_copy_buffer_emit (recording)    -> vkp_meta_copy_buffer
 *   vkp_meta_copy_init (recording)           -> vkp_meta_copy_image_init
 *   vkp_meta_copy_prepare (recording)        -> vkp_meta_copy_image_prepare
 *   vkp_meta_copy_request (recording)        -> vkp_meta_copy_image_requirements
 *   vkp_meta_copy_emit (recording)           -> vkp_meta_copy_image
 *   vkp_meta_query_copy_init (recording)     -> vkp_meta_copy_query_results_init
 *   vkp_meta_query_copy_emit (recording)     -> vkp_meta_copy_query_results
 *   vkp_meta_blit_request (recording)        -> vkp_meta_blit_requirements
 *   vkp_meta_blit_emit (recording)           -> vkp_meta_blit_slice
 *   vkp_meta_blit_reset (recording)          -> vkp_meta_blit_term
 *   vkp_meta_clear_image_emit (recording)    -> vkp_command_recorder_clear_image (a pass per slice)
 *   vkp_meta_clear_attachments_request (recording) -> vkp_meta_clear_attachments_requirements
 *   vkp_meta_clear_attachments_emit (recording) -> vkp_meta_clear_attachments
 *   vkp_meta_occlusion_init (recording)      -> vkp_meta_occlusion_query_init
 *   vkp_meta_occlusion_request (recording)   -> vkp_meta_occlusion_query_requirements
 *   vkp_meta_occlusion_emit (recording)      -> vkp_meta_process_occlusion_queries
 *   vkp_meta_dispatch_state_init (recording) -> vkp_dispatch_template_init
 *   vkp_meta_dispatch_local_memory (recording) -> vkp_dispatch_workgroup_storage
 *   vkp_meta_dispatch_request (recording)    -> vkp_dispatch_requirements
 *   vkp_meta_dispatch_emit (recording)       -> vkp_dispatch_record
 *   vkp_meta_exec_secondary_bind (recording) -> vkp_execute_secondary_bind
 *   vkp_meta_write_value_request_init (recording) -> vkp_sync_job_requirements
 *   vkp_meta_write_value_emit (recording)    -> vkp_record_barrier
 *   vkp_meta_timestamp_emit (recording)      -> vkp_record_timestamp
 *   vkp_meta_prepare_pass_start (recording)  -> vkp_subpass_begin_prepare
 *   vkp_meta_subpass_begin_request (recording) -> vkp_subpass_begin_requirements
 *   vkp_meta_subpass_begin_emit (recording)  -> vkp_subpass_begin
 *   vkp_meta_prepare_pass_end (recording)    -> vkp_subpass_end_prepare
 *   vkp_meta_subpass_end_request (recording) -> vkp_subpass_end_requirements
 *   vkp_meta_subpass_end_emit (recording)    -> vkp_subpass_end_record
 *   vkp_meta_release_pass_states (recording) -> vkp_meta_draw_state_term
 *   vkp_meta_blend_state_build (recording)   -> vkp_pipeline_build_render_states
 *   vkp_compute_job_set_counts (recording)   -> vkp_job_pack_dims
 *   vkp_meta_compute_job_create (recording)  -> vkp_meta_build_compute_job
 *   vkp_program_binding_init (recording)     -> vkp_meta_program_binding_init
 *   vkp_program_binding_request (recording)  -> vkp_meta_job_requirements
 *   vkp_draw_view_record_init (recording)    -> vkp_view_record_reset
 *
 *   One name, two meanings (the owner's meaning keeps the name)
 *   vkp_meta_draw_emit: fills one internal draw's call descriptor (meta).
 *     Writing an application draw's jobs (recording's meaning) is
 *     vkp_emulation_record_draw; its sizing, vkp_meta_draw_request, is
 *     vkp_draw_requirements.
 *   vkp_meta_draw_state_build: builds an internal draw state (meta). Filling
 *     a graphics pipeline's draw state (recording's meaning) is
 *     vkp_pipeline_prepare_emulation.
 *   vkp_format_plane_format: the format id of one plane of a multi-planar
 *     format (recording; the meta side called it vkp_format_plane_id). The
 *     meta side's query of a compressed layout part's alignment byte is
 *     vkp_compressed_part_alignment.
 *
 *   Formats
 *   vkp_meta_format_table_fill (recording)   -> vkp_format_table_derive
 *   vkp_format_word (recording)              -> vkp_format_hw_format
 *   vkp_format_attribute_word (recording)    -> vkp_format_aspect_word
 *   vkp_format_texture_word (recording)      -> vkp_format_view_word
 *   vkp_ycbcr_conversion_adjust (recording)  -> vkp_format_ycbcr_view_word
 *   vkp_format_block_code (recording)        -> vkp_format_astc_block_code
 *   vkp_format_is_block_coded (recording)    -> vkp_format_is_astc
 *   vkp_format_texel_size (recording)        -> vkp_format_plane_block_bytes
 *   vkp_image_plane_layout (recording)       -> vkp_format_plane_layout
 *   vkp_layout_texel_ordering (recording)    -> vkp_format_layout_code
 *   vkp_compressed_padded_extent (recording) -> vkp_format_aligned_extent
 *   vkp_compressed_part_layout (recording)   -> vkp_format_surface_size
 *   vkp_meta_format_block_dims (recording)   -> vkp_format_block_extent
 *   vkp_meta_format_block_size (recording)   -> vkp_format_block_size
 *   vkp_meta_format_block_bits (recording)   -> vkp_format_plane_bits
 *   vkp_meta_format_plane_count (recording)  -> vkp_format_plane_count_for
 *   vkp_meta_format_is_unorm8 (recording)    -> vkp_format_allows_compressed_layout
 *   vkp_attribute_default_word (recording)   -> vkp_format_constant_word
 *   vkp_attribute_format_word (recording)    -> vkp_format_integer_attribute
 *   vkp_capture_format_word (recording)      -> vkp_format_uint_word
 *   vkp_tile_buffer_fits (recording)         -> vkp_meta_tile_budget_check
 *   vkp_format_plane_id (meta)               -> vkp_format_plane_format
 *   vkp_format_is_packed_422 (meta)          -> vkp_format_is_ycbcr_packed_422
 *   vkp_format_aspect_table (meta)           -> vkp_format_is_depth_stencil,
 *                                              vkp_format_has_depth, vkp_format_has_stencil
 *
 * Operations named "class::operation" are spelled class_operation and take
 * the object as their first argument. The recorder's own operations
 * (copy_buffer, draw, dispatch, begin_subpass ...) and the object layer's
 * creation paths call across this boundary but are not services of it: they
 * are declared by the recorder and the objects that own them. */
#ifndef ZUNO_VKP_BOUNDARY_H
#define ZUNO_VKP_BOUNDARY_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "vulkan/zuno_vulkan.h"

/* ---- Records of other modules used by pointer only -------------------- */

/* The command-marshalling completion event (reference-counted; owned by
 * command marshalling, which defines it). */
struct cmar_event;
/* The common context (common_context/zuno_cctx.h). */
struct cctx_context;
/* The in-memory root of a compiled-shader container tree (compiler). */
struct cmpbe_chunk_QCF2;

/* ---- Records of the object and recording layers ----------------------- */

/* Owned by the object layer; used here by pointer only. */
struct vkp_device;
struct vkp_device_context;
struct vkp_queue;
struct vkp_tracking_allocator;
struct vkp_pipeline;
struct vkp_render_pass;
struct vkp_tile_pass;
struct vkp_query_pool;
struct vkp_ycbcr_conversion;
/* Owned by the recorder. */
struct vkp_command_recorder;
struct vkp_command_memory;
struct vkp_draw_state;       /* the recorder's draw-time state */
struct vkp_draw_scheduler;   /* inside vkp_draw_state */
struct vkp_draw_params;      /* one draw command's parameters */
/* Owned by the descriptor and program code of the recording layer. */
struct vkp_program_record;   /* a linked program: pipeline or internal */
struct vkp_stage_binary;     /* one compiled stage as linking consumes it */
struct vkp_resource_tables;  /* per-stage (or per-job) resource table addresses */
struct vkp_meta_resources;   /* a meta job's resources: block, layout, tables */
struct vkp_stage_resource_map;
struct vkp_resource_layout;
struct vkp_view_desc;
struct vkp_varying_table;
struct vkp_vertex_input_layout;
/* Owned by the meta side (vulkan/meta/vkp_meta_iface.h). */
struct vkp_meta_device_state;
struct vkp_query;
struct gpu_dcd;

/* The records of linked programs and resource layouts both sides read. */
#include "vulkan/vkp_program.h"

/* ---- Format classes ---------------------------------------------------- */

/* Internal format id 0-265 (0: no format); vkp_format_from_vk maps VkFormat
 * values onto it and vkp_format_table (vulkan/meta) has one row per id. */
typedef uint32_t vkp_format_id;

/* Whether `id` is one of `ids`. */
static inline bool vkp_format_id_in(vkp_format_id id, std::initializer_list<vkp_format_id> ids)
{
    for (vkp_format_id i : ids)
        if (i == id)
            return true;
    return false;
}

/* Pure predicates and small queries over ids ("true" is 1). */
uint32_t vkp_format_is_ycbcr(vkp_format_id id);
uint32_t vkp_format_ycbcr_bit_depth(vkp_format_id id);
uint32_t vkp_format_plane_count(vkp_format_id id);
uint32_t vkp_format_is_supported_ycbcr(vkp_format_id id);
uint32_t vkp_format_is_ycbcr_packed_422(vkp_format_id id);
uint32_t vkp_format_is_ycbcr_420(vkp_format_id id);
/* The id of one plane of a multi-planar format; other ids unchanged. */
vkp_format_id vkp_format_plane_format(vkp_format_id id, uint32_t plane);
uint32_t vkp_format_is_integer(vkp_format_id id);
uint32_t vkp_format_is_srgb(vkp_format_id id);
uint32_t vkp_format_is_compressed(vkp_format_id id);
uint32_t vkp_format_is_depth_stencil(vkp_format_id id);
uint32_t vkp_format_has_depth(vkp_format_id id);
uint32_t vkp_format_has_stencil(vkp_format_id id);
/* 1 for VK_IMAGE_ASPECT_PLANE_1_BIT, 2 for PLANE_2, else 0 (the low byte of
 * the mask is compared as a whole). */
uint32_t vkp_aspect_plane_index(uint32_t aspect_mask);
/* Whether one 16 x 16 block of a single-level, single-sample colour image
 * fits in 1152 bytes. */
uint32_t vkp_format_block16_fits(vkp_format_id id, uint32_t selector, uint32_t usage,
                                 uint32_t levels, uint32_t samples, uint32_t depth);

/* ---- Job requests ------------------------------------------------------ */

/* One part of a request: bytes, alignment in bytes, flags. */
struct vkp_job_request_part {
    uint32_t size;
    uint32_t alignment;
    uint8_t flags;
    uint8_t padding[3];
};

/* What one recording operation needs, sized before anything is written:
 * host records (chains, links), GPU-visible command memory (jobs,
 * descriptors, uniforms) and GPU-only scratch memory. The heap part's flags
 * are the mask of shared stack classes the operation needs (bit k: class
 * k + 1, per-thread stacks of 16 x 2^k bytes). */
struct vkp_job_request {
    vkp_job_request_part host;
    vkp_job_request_part gpu;
    vkp_job_request_part heap;
};

/* Sums part by part: sizes add, alignments take the maximum, flags OR. */
static inline void vkp_job_request_part_add(vkp_job_request_part *sum,
                                            const vkp_job_request_part *add)
{
    sum->size += add->size;
    if (add->alignment > sum->alignment)
        sum->alignment = add->alignment;
    sum->flags |= add->flags;
}
/* Adds `size` bytes at alignment `alignment` to one part. */
static inline void vkp_job_request_part_grow(vkp_job_request_part *part, uint32_t alignment,
                                             uint32_t size)
{
    if (part->alignment < alignment)
        part->alignment = alignment;
    part->size += size;
}
static inline void vkp_job_request_add(vkp_job_request *sum, const vkp_job_request *add)
{
    vkp_job_request_part_add(&sum->host, &add->host);
    vkp_job_request_part_add(&sum->gpu, &add->gpu);
    vkp_job_request_part_add(&sum->heap, &add->heap);
}

/* Adds the stack need of a per-thread size of s 16-byte units to a heap part:
 * a shared class for s up to 128, else a private area. */
void vkp_job_request_add_stack(vkp_job_request_part *heap, uint32_t s,
                               const vkp_meta_device_state *meta);

/* The GPU address of a per-thread stack area of s 16-byte units: a shared
 * class, or a 4096-aligned area carved from *heap_cursor (which advances). */
uint64_t vkp_stack_address(uint64_t *heap_cursor, uint32_t s, const vkp_meta_device_state *meta);

/* Adds what a render-pass continuation of n views reserves. */
void vkp_job_request_add_secondary_views(vkp_job_request *request, uint32_t n);

/* ---- Job builders ------------------------------------------------------ */

/* The write cursors of one recording operation over the space a reservation
 * made. Writers advance `host` and `gpu`; every GPU job starts on a 64-byte
 * boundary with a 16-byte prefix in front of it: `region` at -16 and the
 * job's saved type word at -8. Job addresses are CPU and GPU addresses. */
struct vkp_job_builder {
    uint8_t *host;
    uint8_t *gpu;
    uint64_t region;            /* GPU region handle of the command memory */
    uint64_t heap;              /* start of the heap part, 0 when none */
    vkp_command_memory *memory;
    vkp_device *device;
};

/* Every recorder operation starts one: inline, as it is on every path. */
static inline void vkp_job_builder_init(vkp_job_builder *builder, vkp_command_memory *memory,
                                        vkp_device *device)
{
    *builder = vkp_job_builder{};
    builder->memory = memory;
    builder->device = device;
}
/* Takes `size` bytes at the next `alignment` boundary of the GPU cursor
 * (from space a reservation granted). */
static inline uint8_t *vkp_job_builder_take_gpu(vkp_job_builder *builder, uint32_t alignment,
                                                uint64_t size)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(builder->gpu);
    /* Alignments are powers of two but for odd writers: no division then. */
    const uintptr_t gap = (alignment & (alignment - 1)) == 0 ? (0 - at) & (alignment - 1)
                                                             : (alignment - at % alignment) % alignment;
    uint8_t *p = builder->gpu + gap;
    builder->gpu = p + size;
    return p;
}
/* Makes the request's parts available behind the builder's cursors and the
 * shared stack classes it names exist. 0, or the allocator's status (1 GPU
 * memory, 2 host memory); nothing is written on failure. */
int vkp_job_reserve(vkp_job_builder *builder, const vkp_job_request *request,
                    vkp_command_recorder *recorder);
/* Moves the command memory's cursors to where the writers stopped; also
 * called after a failed reserve. */
void vkp_job_commit(vkp_job_builder *builder);

/* ---- Job chains -------------------------------------------------------- */

/* Kinds of chain that queue submission dispatches on. */
enum {
    VKP_CHAIN_GPU = 0,          /* compute and vertex-side jobs */
    VKP_CHAIN_FRAGMENT = 1,     /* a render pass's fragment jobs */
    VKP_CHAIN_SET_EVENT = 2,
    VKP_CHAIN_RESET_EVENT = 3,
    VKP_CHAIN_WAIT_EVENT = 4,
    VKP_CHAIN_ADDRESS_WAIT = 5,
    VKP_CHAIN_ADDRESS_SIGNAL = 6,
};

/* One unit of queue submission, in host command memory (8-aligned). */
struct vkp_job_chain {
    uint64_t first_job;          /* 0: empty chain */
    uint64_t last_job;
    uint32_t count;              /* read by queue submission */
    uint16_t next_job_index;     /* 1 when created; a job takes the incremented value */
    uint8_t flags[2];            /* the second is read by queue submission */
    vkp_job_chain *previous;
    vkp_job_chain *next;
    uint8_t kind;
    uint8_t padding[3];
    uint32_t stream_mask;        /* stage classes the chain's work belongs to */
    uint32_t flags_mask;         /* stage classes it waits for in full */
    uint32_t stage_word;         /* stage classes it signals (event chains, barriers) */
    uint32_t dependency_words[6];
    int32_t event_index;         /* -1: none */
    uint32_t *dependency_indices; /* chains of one submission it depends on */
    uint32_t dependency_index_count;
    void *query_slots;           /* list of {next, vkp_query *} entries */
    uint64_t jit_requests[2];    /* growable-memory requests and releases */
    uint64_t jit_releases[2];
    uint8_t jit_request_count;
    uint8_t jit_release_count;
    uint8_t padding2[2];
    cmar_event *jit_events[2];
    uint64_t submit_area[4];     /* filled by queue submission */
    uint32_t layer;              /* view index of a per-layer chain */
    uint64_t payload;            /* event address (kinds 2-6) or a value */
};

/* A fresh chain: next job index 1, no event index, everything else 0. */
static inline void vkp_job_chain_init(vkp_job_chain *chain, uint8_t kind, uint32_t stream_mask)
{
    *chain = vkp_job_chain{};
    chain->next_job_index = 1;
    chain->kind = kind;
    chain->stream_mask = stream_mask;
    chain->event_index = -1;
}

/* Links the chain after the recorder's last one and makes it current. */
void vkp_command_recorder_append_chain(vkp_command_recorder *recorder, vkp_job_chain *chain);
/* Takes a {next, query} entry from the builder's host part and puts it
 * at the head of the chain's query list; submission gives each listed query
 * the chain's completion event. */
void vkp_job_chain_add_query_slot(vkp_job_chain *chain, vkp_job_builder *builder,
                                  vkp_query *query);

/* What a secondary command buffer continuing a render pass begins with
 * (owned by the recorder); render passes fill it for a subpass. 0, or 2. */
struct vkp_continuation;
int vkp_render_pass_continuation(const vkp_render_pass *render_pass, uint32_t subpass,
                                 vkp_continuation *out);

/* ---- Render passes ----------------------------------------------------- */

/* Load states of an attachment aspect when a tile pass starts. */
enum {
    VKP_LOAD_UNDEFINED = 0,      /* nothing to load */
    VKP_LOAD_CLEAR = 1,
    VKP_LOAD_NEEDED = 2,         /* load from memory */
    VKP_LOAD_OTHER = 3,
};
/* Store states of an attachment aspect when a tile pass ends. */
enum {
    VKP_STORE_NEEDED = 0,        /* written back to memory */
    VKP_STORE_DISCARD = 1,
    VKP_STORE_UNCHANGED = 2,     /* only read: nothing to write back */
    VKP_STORE_OTHER = 3,
};

/* What a tile pass knows of one attachment. */
struct vkp_attachment_entry {
    uint32_t samples;
    vkp_format_id format;
    uint8_t valid;
    uint8_t load;                /* colour or depth aspect */
    uint8_t store;
    uint8_t stencil_load;
    uint8_t stencil_store;
    uint8_t layout_optimal;      /* colour/resolve: every reference COLOR_ATTACHMENT_OPTIMAL */
    uint8_t is_resolve;
    /* Resolve of a float format: the pass's own draws average the
     * samples in the tile (a resolve operation's pass), so its end need
     * not. */
    uint8_t tile_averaged;
};
static_assert(sizeof(vkp_attachment_entry) == 16, "attachment entry");

/* One tile pass as render-pass creation hands it to the start-of-pass and
 * end-of-pass preparations; entries past color_count are zero. The lists
 * are the tile pass's and live as long as it does. */
struct vkp_render_target_desc {
    uint8_t color_count;
    uint8_t view_mask;
    uint8_t padding[2];
    vkp_attachment_entry colors[8];
    vkp_attachment_entry resolves[8];
    vkp_attachment_entry depth;
    uint32_t index;              /* of the tile pass: its jobs are 2 index and 2 index + 1 */
    const uint32_t *vertex_waits;
    uint32_t vertex_wait_count;
    const uint32_t *first_use_other;
    uint32_t first_use_other_count;
    uint32_t vertex_external_waits;
    uint32_t vertex_external_signals;
    const uint32_t *fragment_waits;
    uint32_t fragment_wait_count;
    const uint32_t *first_use_attachment;
    uint32_t first_use_attachment_count;
    uint32_t fragment_external_waits;
    uint32_t fragment_external_signals;
};

/* ---- Draw scheduler ---------------------------------------------------- */

/* One batch of up to 64 draws (GPU-visible, 96 bytes, 8-aligned). */
struct vkp_draw_batch {
    uint64_t next;               /* the recorder's batch list (CPU link) */
    uint64_t region;             /* region handle of the memory it lies in */
    uint64_t next_started;       /* next batch of this draw state, 0 for the last */
    uint64_t pilot_words[2];     /* set by the pilot pass; [0] is a fragment-chain job */
    uint64_t draw_records;       /* 64 records of 160 bytes */
    uint64_t stage0_table;       /* 64 entries of 16 bytes */
    uint64_t stage9_table;       /* 64 + 6 entries of 16 bytes */
    uint64_t reserved;
    uint64_t pending_block;      /* six 24-byte pending entries */
    uint32_t draw_count;
    uint16_t job_index;          /* 0x2000 + the 13-bit counter */
    uint16_t stage0_thread_value;
    uint16_t stage9_thread_value;
    uint8_t stage9_present;
    uint8_t padding[5];
};
static_assert(sizeof(vkp_draw_batch) == 96, "draw batch record");
static_assert(offsetof(vkp_draw_batch, pending_block) == 72, "draw batch record");
static_assert(offsetof(vkp_draw_batch, draw_count) == 80, "draw batch record");
static_assert(offsetof(vkp_draw_batch, stage0_thread_value) == 86, "draw batch record");
static_assert(offsetof(vkp_draw_batch, stage9_present) == 90, "draw batch record");

/* Appends a closed batch to the recorder's batch list. */
void vkp_command_recorder_append_batch(vkp_command_recorder *recorder, vkp_draw_batch *batch);

/* Binds the meta state's scheduler program and sets up the pilot pass. */
void vkp_draw_scheduler_init(vkp_draw_scheduler *scheduler, vkp_meta_device_state *meta);
/* Forgets the batches, lists and ring; at every subpass begin. */
void vkp_draw_scheduler_reset(vkp_draw_scheduler *scheduler);
/* The next free 160-byte draw record, starting a batch when none is open. */
uint8_t *vkp_draw_scheduler_draw_slot(vkp_draw_scheduler *scheduler, vkp_job_builder *builder,
                                      vkp_draw_state *draw);
/* Stage slot 0 or 9 of the current draw: {descriptor, the program's shader}. */
void vkp_draw_scheduler_set_draw_program(vkp_draw_scheduler *scheduler,
                                         const vkp_program_record *program, uint32_t stage_slot,
                                         void *descriptor);
/* Hands a draw's jobs over: any may be null except the main job. */
void vkp_draw_scheduler_add_draw(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                                 vkp_draw_state *draw, uint8_t *index_scan_job,
                                 uint8_t *order_job, uint8_t *main_job,
                                 uint8_t *dependent_chain, uint8_t *second_chain,
                                 uint8_t *third_chain);
/* Job index 1 and a dependency on the current batch; runs before the pass's
 * other jobs. */
void vkp_draw_scheduler_add_pre_job(vkp_draw_scheduler *scheduler, uint8_t *job);
/* Job index 2, ordered behind jobs of another type; kept in the ring of 8. */
void vkp_draw_scheduler_add_ordered_job(vkp_draw_scheduler *scheduler, uint8_t *job);
/* Closes the open batch and moves every pending job to the recorder's
 * current chain. */
void vkp_draw_scheduler_finish(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                               vkp_draw_state *draw);
void vkp_draw_scheduler_push_pending(vkp_draw_scheduler *scheduler, void *pointer,
                                     const uint64_t *value, uint32_t value1, uint32_t value2);
/* Adds the stack the pilot frames take once a draw of `program` joins
 * them (nothing for a program without fragment pilots). */
void vkp_draw_scheduler_add_stack_request(vkp_draw_scheduler *scheduler, vkp_job_request *holder,
                                          const vkp_program_record *program);
/* Raises the pilot frames' thread storage to what `program`'s fragment
 * pilots need, giving every frame of the subpass the larger stack. */
void vkp_draw_scheduler_scan_helper_call(vkp_draw_scheduler *scheduler, vkp_job_builder *builder,
                                         const vkp_program_record *program);
/* Why the scheduler cannot run the program's pilots ahead of its draws
 * (the device lacks the batch program or the pilot pass, or a pilot's code
 * lies in other 4 GiB than the code that jumps to it), or null. */
const char *vkp_draw_scheduler_pilot_refusal(const vkp_draw_scheduler *scheduler,
                                             const vkp_program_record *program);

/* ---- Resource tables of meta jobs and draws ---------------------------- */

/* Bind points of the resource tables. */
enum { VKP_BIND_POINT_GRAPHICS = 0, VKP_BIND_POINT_COMPUTE = 1 };

/* Slots of a resource-table record: 0-13 the internal tables a shader reads
 * as uniform buffers 0-13, 14-27 their table descriptors (slot 14 + i
 * describes slot i), 28 the uniform-buffer table, then one preload-value
 * array per stage code. */
enum {
    VKP_SLOT_STORAGE_ADDRESSES = 0,
    VKP_SLOT_STORAGE_SIZES = 1,
    VKP_SLOT_IMAGE_SIZES = 2,
    VKP_SLOT_TEXTURE_SIZES = 3,
    VKP_SLOT_INTERNAL = 4,
    VKP_SLOT_TEXTURE_YCBCR = 5,
    VKP_SLOT_PUSH_CONSTANTS = 10,
    VKP_SLOT_TEXTURE_LEVELS = 11,
    VKP_SLOT_SAMPLER_MIPS = 12,
    VKP_SLOT_DESCRIPTORS = 14,
    VKP_SLOT_UNIFORM_TABLE = 28,
    VKP_SLOT_PRELOADS = 29,
    VKP_SLOT_COUNT = 29 + 13,
};

/* The table addresses one shader stage group (or one meta job) reaches its
 * resources through. Addresses are GPU addresses, which in command memory
 * are also the host pointers of the tables. */
struct vkp_resource_tables {
    uint32_t texture_count;
    uint32_t uniform_buffer_count;  /* the sets' uniform buffers, not the 14 internal ones */
    uint64_t textures;
    uint64_t view_textures;         /* per-view copies of the texture descriptors */
    uint64_t texture_flags;
    uint64_t samplers;
    uint64_t image_attributes;
    uint64_t image_buffers;
    uint64_t uniform_buffers;       /* the merged class-3 table */
    uint64_t attributes;            /* the stage's attribute records */
    uint64_t attribute_buffers;     /* and attribute buffer records */
    uint16_t dirty_classes;
    uint16_t used_sets;
    /* Bit 0: the uniform-buffer table is built; bit code + 1: the preload
     * values of stage code `code` are. The class-table setters clear it. */
    uint32_t built_stages;
    uint64_t slots[VKP_SLOT_COUNT];
    void *varying_tables;
};

/* A meta job's resources: its resource block laid out by a fixed layout, the
 * tables pointing into it and its push constants (uniform buffer 10). */
struct vkp_meta_resources {
    uint64_t block;
    const vkp_resource_layout *layout;
    vkp_resource_tables tables;
    uint8_t *push_constants;
    uint64_t push_constant_bytes;
    const vkp_program_record *program;
    uint32_t count;                 /* storage buffers, or the texture payload stride */
    uint64_t texture_payload;
    uint64_t sampler_table;
};

/* The 64-bit table descriptor of `bytes` at `address`: (address >> 4) << 12
 * | (ceil(bytes / 16) - 1) & 0xFFF, readable by shaders as a uniform buffer. */
static inline uint64_t vkp_table_descriptor(uint64_t address, uint64_t bytes)
{
    return (address >> 4) << 12 | (((bytes + 15) / 16 - 1) & 0xFFFu);
}

/* Class-table setters: `count` entries whose class area starts at `base`.
 * All but the uniform-buffer setter clear the built-stages word; that one
 * clears its bit 0 (the uniform table). */
void vkp_resource_tables_set_samplers(vkp_resource_tables *tables, uint32_t count, uint64_t base);
void vkp_resource_tables_set_textures(vkp_resource_tables *tables, uint32_t count, uint64_t base);
void vkp_resource_tables_set_images(vkp_resource_tables *tables, uint32_t count, uint64_t base);
void vkp_resource_tables_set_uniform_buffers(vkp_resource_tables *tables, uint32_t count,
                                             uint64_t base);
void vkp_resource_tables_set_storage_buffers(vkp_resource_tables *tables, uint32_t count,
                                             uint64_t base);
void vkp_resource_tables_set_internal(vkp_resource_tables *tables, uint32_t count, uint64_t base);
void vkp_resource_tables_set_class(vkp_resource_tables *tables, uint32_t resource_class,
                                   uint32_t count, uint64_t base);

/* Storage-buffer resources of an internal program with p push-constant bytes
 * bound as uniform buffer 10. */
vkp_job_request vkp_meta_storage_memory_req(const vkp_program_record *program, uint32_t p);
void vkp_meta_storage_init(vkp_meta_resources *resources, vkp_job_builder *builder,
                           const vkp_program_record *program, uint32_t p);
/* The same without clearing the tables first. */
void vkp_meta_storage_reinit(vkp_meta_resources *resources, vkp_job_builder *builder,
                             const vkp_program_record *program, uint32_t p);
/* Binds storage buffer `binding` (the program's binding index) of storage
 * resources: its address and its declared size in bytes; a binding past the
 * program's storage buffers is ignored. */
void vkp_meta_storage_bind(vkp_meta_resources *resources, uint32_t binding, uint64_t address,
                           uint32_t size);
/* The same through tables whose storage-buffer area is set (the caller
 * knows the program's bindings). */
void vkp_resource_tables_bind_storage(vkp_resource_tables *tables, uint32_t binding,
                                      uint64_t address, uint32_t size);
/* Texture resources: the fixed layout of k textures with s surfaces each. */
vkp_job_request vkp_meta_texture_memory_req(uint32_t p, uint32_t k, uint32_t s);
void vkp_meta_texture_init(vkp_meta_resources *resources, vkp_job_builder *builder, uint32_t p,
                           uint32_t k, uint32_t s, uint64_t sampler_table);
/* The same with the fixed layout of k storage images. */
vkp_job_request vkp_meta_image_memory_req(uint32_t p, uint32_t k);
void vkp_meta_image_init(vkp_meta_resources *resources, vkp_job_builder *builder, uint32_t p,
                         uint32_t k);
/* The entries of a program's uniform-buffer table (the most any of its
 * stages reads, at least the internal buffers) and the table's copies (one
 * per view of its view mask); the record keeps both once built. */
uint32_t vkp_program_uniform_entries(const vkp_program_record *program);
uint32_t vkp_program_uniform_table_copies(const vkp_program_record *program);
/* What vkp_uniform_table_build takes for the program: one table per view
 * of its view mask, and with per-view textures the texture copies of the
 * map's textures. */
vkp_job_request vkp_uniform_table_memory_req(const vkp_program_record *program,
                                             const vkp_stage_resource_map *map = nullptr);
/* Hands a meta draw's tables to its fragment call descriptor. */
void vkp_meta_texture_bind(vkp_meta_resources *resources, vkp_job_builder *builder,
                           const vkp_program_record *program, gpu_dcd *descriptor);
void vkp_uniform_table_build(vkp_resource_tables *tables, vkp_job_builder *builder,
                             const vkp_program_record *program);
void vkp_merged_tables_memory_req(vkp_job_request *request, const vkp_resource_tables *tables,
                                  const vkp_stage_resource_map *map);
int vkp_resource_tables_merge(vkp_resource_tables *tables, const vkp_stage_resource_map *map,
                              vkp_job_builder *builder, vkp_draw_state *draw,
                              uint32_t bind_point);
void vkp_resource_tables_mark_pipeline(vkp_resource_tables *tables,
                                       const vkp_stage_resource_map *map, vkp_draw_state *draw,
                                       uint32_t bind_point);
/* Entries of the uniform-buffer table vkp_uniform_table_build writes for
 * the program, over all its view copies. */
uint32_t vkp_uniform_table_entry_count(const vkp_program_record *program);
/* Writes the table addresses (and the preload values) of a stage into its
 * call descriptor; stage code 12 is compute. */
void vkp_resource_tables_to_draw(vkp_resource_tables *tables, vkp_job_builder *builder,
                                 const vkp_program_record *program, uint32_t stage_code,
                                 gpu_dcd *descriptor);
/* Points a replicated call descriptor at view `view`'s uniform-table copy
 * and its copy of the first interface's varying records. */
void vkp_draw_view_offsets(vkp_resource_tables *tables, const vkp_program_record *program,
                           uint32_t stage_code, gpu_dcd *descriptor, uint32_t view);
/* The descriptor pair of one storage-image view; a format word of 0 derives
 * word and byte offset from the view. */
void vkp_storage_image_emit(void *record, const vkp_view_desc *view, uint32_t ignored,
                            uint32_t format_word, uint32_t byte_offset);
/* The fixed descriptor-set layouts of internal-program jobs, built once at
 * library load after the format table and the internal shader library. */
void vkp_internal_descriptor_layouts_init(void);
/* Copies a draw's IDVS job (`owner`) for views 1 and up into their chains. */
void vkp_multiview_replicate_jobs(vkp_draw_state *draw, void *owner, uint32_t view_count);
/* A view's copy of a fragment call counts into the view's query (the
 * view-th after the active one) in the active query's mode. */
void vkp_draw_view_query(const vkp_draw_state *draw, gpu_dcd *fragment_call, uint32_t view);
/* Patches fragment descriptor copy `variant` (0, then 1 when 0 returned 1). */
int vkp_fragment_properties_patch(vkp_draw_state *draw, uint32_t variant);
/* Flag bits 11 and 12 of the last pre-rasterisation stage: whether a draw
 * needs a vertex job, draws with an IDVS job, and the IDVS secondary bit. */
void vkp_stage_flag_query(vkp_draw_state *draw, uint32_t *needs_vertex_job, uint32_t *uses_idvs,
                          uint32_t *secondary_bit);

/* ---- Vertex input and varying tables ------------------------------------ */

int vkp_vertex_input_build(vkp_vertex_input_layout *layout, const void *vertex_input_state,
                           const void *special_input_state);
vkp_job_request vkp_vertex_input_memory_req(const vkp_vertex_input_layout *layout);
void vkp_vertex_input_emit(vkp_vertex_input_layout *layout, vkp_job_builder *builder,
                           vkp_draw_state *draw, void *vertex_record);
vkp_job_request vkp_varying_table_memory_req(const vkp_varying_table *table);
/* `copies` below are the per-draw copies that instantiate writes: the
 * records it takes from GPU memory, their addresses into `copies` (a host
 * record of the caller's). */
void vkp_varying_table_instantiate(const vkp_varying_table *table, vkp_job_builder *builder, void *copies);
void *vkp_varying_special_record(const vkp_varying_table *table, void *copies);
void *vkp_varying_special_buffer(const vkp_varying_table *table, void *copies);
/* Sets the index view to a buffer of components of 2^size_log2 bits. */
void vkp_varying_special_set(const vkp_varying_table *table, void *copies, uint32_t size_log2,
                             uint32_t components, uint64_t address, uint32_t extra_offset);
/* Sets the index view to implicit indices with the given stride word. */
void vkp_varying_special_set_indirect(const vkp_varying_table *table, void *copies,
                                      uint32_t stride);
int vkp_xfb_capture_emit(vkp_varying_table *table, vkp_job_builder *builder, vkp_draw_state *draw,
                         void *capture_output, void *output_tables, uint32_t shifted);

/* ---- Programs ---------------------------------------------------------- */

/* What binding a pipeline hands the recorder: its draw (graphics) or
 * dispatch (compute) state, its layout's stage-map container and its
 * program; all null for a pipeline without them. */
struct vkp_stage_resource_maps;
struct vkp_pipeline_binding {
    const void *state;
    const vkp_stage_resource_maps *maps;
    const vkp_program_record *program;
};
vkp_pipeline_binding vkp_pipeline_bind_info(const vkp_pipeline *pipeline, uint32_t bind_point);

/* The device's internal program cache: one per device, created before the
 * internal shader library is registered, destroyed with the device. Keys are
 * unsigned 64-bit on both builds; programs live until the device goes. */
struct vkp_internal_program_cache;

int vkp_internal_program_cache_init(vkp_internal_program_cache *cache, vkp_device *device);
void vkp_internal_program_cache_term(vkp_internal_program_cache *cache);
/* The program stored under the key, or null. Takes the cache's mutex. */
vkp_program_record *vkp_internal_program_cache_lookup(vkp_internal_program_cache *cache,
                                                      uint64_t key);
/* Compiles GLSL ES text (stage 4: fragment) and links it under the key; when
 * another thread stored the key first, its program is returned. 0 or the
 * compile, link or allocation status, with nothing stored. */
int vkp_internal_program_cache_get_from_source(vkp_internal_program_cache *cache, uint64_t key,
                                               const char *source, uint32_t stage,
                                               vkp_program_record **out);
/* The same from a constant container tree (the internal shader library). */
int vkp_internal_program_cache_get_from_module(vkp_internal_program_cache *cache, uint64_t key,
                                               const cmpbe_chunk_QCF2 *root, uint32_t stage,
                                               vkp_program_record **out);

#endif
