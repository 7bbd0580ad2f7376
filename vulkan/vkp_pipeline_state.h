/* What a graphics pipeline keeps for its draws: the fixed-function state
 * groups translated from the create info, the vertex-input state and the
 * attribute layout built from it, and the varying tables through which one
 * stage's outputs reach the next. Pipeline creation fills them once; the
 * draw code reads them. Host records only, apart from the GPU arrays the
 * varying tables point at. */
#ifndef ZUNO_VKP_PIPELINE_STATE_H
#define ZUNO_VKP_PIPELINE_STATE_H

#include <stdint.h>

#include "vulkan/meta/vkp_meta_gpu.h"

/* ---- Fixed-function state groups ------------------------------------------ */

/* Group mask bits; the colour-blend group takes two. */
enum : uint32_t {
    VKP_GROUP_VERTEX_INPUT = 0x1,
    VKP_GROUP_INPUT_ASSEMBLY = 0x2,
    VKP_GROUP_RASTERIZATION = 0x4,
    VKP_GROUP_MULTISAMPLE = 0x8,
    VKP_GROUP_DEPTH_STENCIL = 0x10,
    VKP_GROUP_VIEWPORT = 0x40,
    VKP_GROUP_COLOUR_BLEND = 0x120,
};

/* Dynamic-state mask bits, one per VkDynamicState that changes a group. */
enum : uint32_t {
    VKP_DYNAMIC_VIEWPORT = 0x1,
    VKP_DYNAMIC_SCISSOR = 0x2,
    VKP_DYNAMIC_DEPTH_BIAS = 0x4,
    VKP_DYNAMIC_STENCIL_COMPARE_MASK = 0x8,
    VKP_DYNAMIC_STENCIL_WRITE_MASK = 0x10,
    VKP_DYNAMIC_STENCIL_REFERENCE = 0x20,
    VKP_DYNAMIC_BLEND_CONSTANTS = 0x40,
};

/* Each group counts the records written into it since creation. */
struct vkp_input_assembly_group {
    uint32_t marks;
    uint8_t topology;               /* the hardware's primitive code */
    uint8_t primitive_restart;
    uint8_t padding[2];
    uint32_t patch_control_points;  /* tessellation pipelines only */
};

struct vkp_rasterization_group {
    uint32_t marks;
    uint8_t depth_clamp;
    uint8_t discard;
    uint8_t cull_mode;              /* VkCullModeFlags, 4 for others */
    uint8_t front_face;             /* 1 counter-clockwise, 0 clockwise, 2 others */
    uint8_t depth_bias;
    uint8_t padding[3];
    float depth_bias_constant;
    float depth_bias_clamp;
    float depth_bias_slope;
    float line_width;               /* fixed at 1.0 */
};

struct vkp_multisample_group {
    uint32_t marks;
    uint8_t multisample;
    uint8_t alpha_to_coverage;
    uint8_t sample_shading;
    uint8_t padding;
    uint32_t samples;
    uint32_t sample_mask;
};

struct vkp_stencil_face_state {
    uint8_t fail_op;                /* the hardware's stencil op codes */
    uint8_t pass_op;
    uint8_t depth_fail_op;
    uint8_t compare_op;
    uint32_t compare_mask;
    uint32_t write_mask;
    uint32_t reference;
    uint8_t compare_mask_byte;
    uint8_t write_mask_byte;
    uint8_t reference_byte;
    uint8_t padding;
};

struct vkp_depth_stencil_group {
    uint32_t marks;
    uint8_t depth_test;
    uint8_t depth_write;
    uint8_t stencil_test;
    uint8_t depth_compare_op;
    vkp_stencil_face_state front;
    vkp_stencil_face_state back;
};

struct vkp_viewport_group {
    uint32_t marks;
    uint8_t viewport_set;           /* viewport 0 is static */
    uint8_t flipped_set;            /* its height is negative: the flipped form too */
    uint8_t scissor_set;            /* scissor 0 is static */
    uint8_t padding;
    float viewport[4];              /* x, y, width, height as given */
    float flipped[4];               /* x, y + height, width, -height */
    float min_depth;
    float max_depth;
    uint32_t scissor[4];            /* x, y, width, height, each at most 65535 */
};

/* One colour slot's blend record: the hardware's factor and op codes. */
struct vkp_blend_slot_state {
    uint8_t src_colour;
    uint8_t dst_colour;
    uint8_t colour_op;
    uint8_t src_alpha;
    uint8_t dst_alpha;
    uint8_t alpha_op;
    uint8_t write_mask;             /* bits 0-3 */
    uint8_t enable;
    uint8_t one;                    /* fixed at 1 */
};
static_assert(sizeof(vkp_blend_slot_state) == 9, "blend record");

struct vkp_colour_blend_group {
    uint32_t marks;
    uint8_t logic_op_enable;
    uint8_t logic_op;               /* VkLogicOp, 16 for others */
    vkp_blend_slot_state slots[8];
    uint8_t padding[2];
    float constants[4];
};

/* What pipeline creation builds from the colour-blend group and the
 * subpass's targets: one hardware blend record per target, which each
 * draw copies into its renderer-state descriptor. */
#define VKP_BLEND_TARGETS 8u
#define VKP_BLEND_RECORD_BYTES 16u
#define VKP_BLEND_SHADER_RECORD_BYTES 36u

struct vkp_pipeline_blend_records {
    uint8_t blend_count;            /* targets that take blend state */
    uint8_t further_count;          /* further targets, given the default record */
    uint8_t dither;                 /* 0: dithering off on every target */
    uint8_t further_byte;           /* enables the further targets' default records */
    uint8_t flag17;                 /* the per-sample flag of every target */
    uint8_t subpass_flag;           /* forces the target index of every target */
    uint8_t pipeline_owned;         /* 1 for a pipeline's own record */
    uint8_t padding;
    uint32_t formats[VKP_BLEND_TARGETS];        /* vkp_format_id, 0 without */
    uint8_t records[VKP_BLEND_TARGETS][VKP_BLEND_RECORD_BYTES];
    uint32_t target_words[VKP_BLEND_TARGETS];   /* each target's conversion word */
    uint8_t default_record[VKP_BLEND_RECORD_BYTES];
    uint8_t blend_shader_records[VKP_BLEND_TARGETS][VKP_BLEND_SHADER_RECORD_BYTES];
    uint8_t has_blend_shader[VKP_BLEND_TARGETS];
    uint8_t summary[4];             /* output-format summary; zero for pipelines */
    uint32_t first_target_word;     /* format word of target 0's record */
};

/* The fixed-function part of a graphics pipeline. */
struct vkp_pipeline_fixed_state {
    uint32_t group_mask;            /* VKP_GROUP_* of the groups the pipeline sets */
    uint32_t dynamic_mask;          /* VKP_DYNAMIC_* */
    uint8_t has_colour;             /* the subpass has colour attachments */
    uint8_t has_depth;              /* the subpass has a depth/stencil attachment */
    uint8_t depth_written_later;    /* a later subpass of the tile pass writes depth */
    uint8_t lower_left_origin;      /* tessellation domain origin */
    uint32_t depth_format;          /* vkp_format_id of the depth entry, 0 without */
    vkp_input_assembly_group input_assembly;
    vkp_rasterization_group rasterization;
    vkp_multisample_group multisample;
    vkp_depth_stencil_group depth_stencil;
    vkp_viewport_group viewport;
    vkp_colour_blend_group colour_blend;
    vkp_pipeline_blend_records blend;
};

/* ---- Vertex input ----------------------------------------------------------- */

#define VKP_VERTEX_INPUTS 16u       /* attributes and bindings */
#define VKP_SPECIAL_INPUTS 2u
#define VKP_VERTEX_LOCATIONS 32u    /* application locations, then special ones */

struct vkp_vertex_attribute_state {
    uint32_t location;
    uint32_t format;                /* vkp_format_id, 0 for a format without one */
    uint32_t binding;
    uint32_t offset;
};

struct vkp_vertex_binding_state {
    uint32_t binding;
    uint32_t stride;
    int32_t input_rate;             /* 0 per vertex, 1 per instance, -1 others */
};

/* The vertex-input state of the create info. */
struct vkp_vertex_input_state {
    uint32_t marks;
    vkp_vertex_attribute_state attributes[VKP_VERTEX_INPUTS];
    vkp_vertex_binding_state bindings[VKP_VERTEX_INPUTS];
    uint32_t attribute_count;
    uint32_t binding_count;
};

/* Inputs stage emulation adds: a location and a kind (0 and 1 are taken). */
struct vkp_special_input_state {
    uint32_t count;
    struct {
        uint32_t location;
        uint32_t kind;
    } inputs[VKP_SPECIAL_INPUTS];
};

/* Attribute buffer types of the tables below. */
enum : uint8_t {
    VKP_ATTRIBUTE_BUFFER_LINEAR = 1,
    VKP_ATTRIBUTE_BUFFER_DIVISOR = 4,      /* takes its slot and the next */
    VKP_ATTRIBUTE_BUFFER_SPECIAL = 7,
    VKP_ATTRIBUTE_BUFFER_CONTINUATION = 0x20,
};

#define VKP_ATTRIBUTE_OFFSET_ENABLE 0x200u

struct vkp_vertex_input_binding {
    uint8_t slot;
    uint8_t type;                   /* linear, or divisor for per-instance bindings */
    uint8_t special;                /* 1: a special input's binding, no address */
    uint8_t binding;                /* the binding number */
    uint32_t stride;
    uint32_t divisor;
};
static_assert(sizeof(vkp_vertex_input_binding) == 12, "vertex input binding");

/* The attribute layout of a graphics pipeline's vertex inputs. */
struct vkp_vertex_input_layout {
    uint32_t binding_count;
    uint32_t attribute_count;
    uint32_t slot_count;
    uint32_t record_count;          /* highest location + 1 */
    vkp_vertex_input_binding bindings[VKP_VERTEX_INPUTS + VKP_SPECIAL_INPUTS];
    struct {
        uint8_t location;
        uint8_t binding;
    } attribute_map[VKP_VERTEX_INPUTS];
    vkp_attribute_record templates[VKP_VERTEX_LOCATIONS]; /* by location */
    uint8_t divisor;                /* some binding has a divisor */
    uint8_t padding[3];
};

/* What a draw's vertex record takes of the vertex-input tables. */
struct vkp_vertex_input_tables {
    vkp_attribute_record *records;
    uint32_t record_count;
    uint32_t slot_count;
    vkp_attribute_buffer_record *buffers;
    uint32_t *divisors;             /* pairs {offset, divisor}, or null */
};

/* ---- Varying tables --------------------------------------------------------- */

#define VKP_VARYING_KINDS 13u
#define VKP_VARYING_KIND_SPECIAL 12u
#define VKP_VARYING_KIND_IMAGE 13u
#define VKP_XFB_BUFFERS 4u
#define VKP_XFB_RECORDS 64u

/* One varying placed in a table. */
struct vkp_varying_item {
    int32_t output_index;           /* -1: none */
    int32_t input_index;            /* -1: none */
    int32_t xfb_buffer;             /* -1: not captured */
    uint32_t xfb_offset;
    uint32_t components;
    uint32_t kind;                  /* the buffer kind it is placed in */
};

/* The attribute tables of one stage interface. */
struct vkp_varying_table {
    vkp_attribute_record *outputs;  /* GPU memory, then the inputs and captures */
    uint32_t output_count;
    vkp_attribute_record *inputs;
    uint32_t input_count;
    vkp_attribute_buffer_record *buffers; /* host templates */
    uint32_t *kinds;                /* GPU memory, one per buffer */
    uint32_t buffer_count;
    int32_t kind_slot[VKP_VARYING_KINDS + 1];  /* -1: the kind has no buffer */
    int32_t kind_input[VKP_VARYING_KINDS + 1]; /* -1: no input record */
    uint32_t image_count;
    uint32_t copies;                /* views of a multiview pipeline, at least 1 */
    vkp_attribute_record *captures;
    uint32_t capture_count;
    vkp_attribute_record *xfb;      /* host memory, at least 64 */
    uint32_t xfb_count;
    uint32_t xfb_used;
    uint32_t xfb_buffer_count;      /* highest buffer + 1 */
    uint32_t xfb_strides[VKP_XFB_BUFFERS];
    uint32_t record_capacity;       /* records allocated per copy */
    uint32_t buffer_capacity;
};

/* The per-draw tables vkp_varying_table_instantiate hands out. */
struct vkp_varying_copies {
    vkp_attribute_record *outputs;
    vkp_attribute_record *inputs;
    vkp_attribute_buffer_record *buffers;
};

/* The table operations the program interface code builds a table with:
 * init, count every item, alloc (0, 1 GPU memory, 2 host memory), add the
 * buffers and place the items, then replicate for multiview. */
struct vkp_tracking_allocator;
void vkp_varying_table_init(vkp_varying_table *table, uint32_t copies, uint32_t image_count);
void vkp_varying_table_count(vkp_varying_table *table, const vkp_varying_item *item);
int vkp_varying_table_alloc(vkp_varying_table *table, vkp_tracking_allocator *allocator);
/* The buffer's slot, or -1 when the table has no room for another. */
int32_t vkp_varying_table_add_buffer(vkp_varying_table *table, uint32_t kind);
void vkp_varying_table_set_stride(vkp_varying_table *table, int32_t slot, uint32_t stride);
void vkp_varying_table_place(vkp_varying_table *table, const vkp_varying_item *item,
                             uint32_t format, int32_t slot, uint32_t offset);
void vkp_varying_table_replicate(vkp_varying_table *table);

#endif
