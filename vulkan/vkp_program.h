/* Linked programs and resource layouts: the records the object and recording
 * layers build (vulkan/src) and the meta operations read (vulkan/meta).
 *
 * A resource layout summarises a list of bindings class by class; a stage
 * resource map places the sets of a pipeline layout (or a program's own
 * bindings) in each stage's merged class tables. A linked program is one
 * vkp_program_record: its stage programs with their 64-byte program
 * descriptors, the varying interfaces between its stages and the per-stage
 * facts the draw code needs. Internal jobs read the leading fields, which
 * describe the record's first stage program. */
#ifndef ZUNO_VKP_PROGRAM_H
#define ZUNO_VKP_PROGRAM_H

#include <stddef.h>
#include <stdint.h>

struct vkp_tracking_allocator;

/* ---- Resource classes and layouts --------------------------------------- */

enum vkp_resource_class : uint8_t {
    VKP_CLASS_SAMPLER = 0,
    VKP_CLASS_TEXTURE = 1,
    VKP_CLASS_STORAGE_IMAGE = 2,
    VKP_CLASS_UNIFORM_BUFFER = 3,
    VKP_CLASS_STORAGE_BUFFER = 4,
    VKP_CLASS_INTERNAL = 5,
};
#define VKP_RESOURCE_CLASS_COUNT 6u
/* Entries 0-13 of every stage's uniform-buffer table are the internal
 * uniform buffers; the application's start at 14. */
#define VKP_INTERNAL_UNIFORM_BUFFERS 14u
#define VKP_NO_INDEX 0xFFFFFFFFu
#define VKP_NO_CLASS 0xFFu
#define VKP_NO_DESCRIPTOR_TYPE 0xFFu

/* One binding of a list; the list belongs to whoever owns the layout. */
struct vkp_resource_binding {
    uint8_t resource_class;         /* 0-5; any other value counts in no class */
    uint32_t base;                  /* first entry in its class; VKP_NO_INDEX until assigned */
    uint32_t count;
    uint32_t companion;             /* companion sampler binding's index, or VKP_NO_INDEX */
    uint32_t stage_mask;            /* Vulkan stage bits & 0x3F */
    uint8_t dynamic;
    uint8_t descriptor_type;        /* the VkDescriptorType, or VKP_NO_DESCRIPTOR_TYPE (internal bindings) */
    const uint8_t *ycbcr;           /* the conversion's description bytes, or null */
};

struct vkp_resource_class_area {
    uint32_t offset;                /* bytes from the layout's start */
    uint32_t count;                 /* entries */
};

struct vkp_resource_layout {
    vkp_resource_class_area classes[VKP_RESOURCE_CLASS_COUNT];
    vkp_resource_binding *bindings;
    uint32_t binding_count;
    uint64_t size;
    uint16_t alignment;             /* largest class alignment used, at least 1 */
    uint16_t class_mask;            /* bit c: a binding of class c has entries */
    uint8_t input_attachment;
};

/* Bytes of a class area of n entries (its sub-arrays, each aligned). */
uint64_t vkp_resource_class_area_size(uint32_t resource_class, uint32_t n);
/* Sub-arrays of a class area, the element size of sub-array j, and the
 * byte offset of sub-array j in an area of n entries (0 outside the class). */
uint32_t vkp_resource_sub_array_count(uint32_t resource_class);
uint32_t vkp_resource_sub_array_size(uint32_t resource_class, uint32_t j);
uint64_t vkp_resource_sub_array_offset(uint32_t resource_class, uint32_t n, uint32_t j);
/* Every sub-array of an area of n entries at once: the byte offsets and
 * element sizes, for code that walks them all. Returns the sub-array count
 * (0 outside the classes). */
enum { VKP_MAX_SUB_ARRAYS = 5 };
uint32_t vkp_resource_sub_arrays(uint32_t resource_class, uint32_t n,
                                 uint64_t offsets[VKP_MAX_SUB_ARRAYS],
                                 uint32_t sizes[VKP_MAX_SUB_ARRAYS]);
/* Class alignment of a class area. */
uint32_t vkp_resource_class_alignment(uint32_t resource_class);
/* Summarises the bindings. Sequential mode assigns each binding with entries
 * the next base of its class; otherwise the bases are taken as given. */
void vkp_resource_layout_build(vkp_resource_layout *layout, vkp_resource_binding *bindings,
                               uint32_t count, uint32_t sequential, uint32_t input_attachment);

/* A YCbCr conversion as the shader compiler reads it (28 bytes). */
struct vkp_ycbcr_record {
    uint32_t model;
    uint32_t range;
    uint32_t components[4];         /* 0x7FFFFFFF: no source */
    uint8_t chroma;
    uint8_t padding[3];
};
static_assert(sizeof(vkp_ycbcr_record) == 28, "YCbCr record");

#define VKP_MAX_SETS 6u

/* Where one set's bindings land in a stage's class tables. */
struct vkp_stage_set_record {
    uint32_t *binding_bases;        /* per binding: base + the set's start in its class */
    uint32_t *companion_bases;      /* per binding: the companion's remapped base, or VKP_NO_INDEX */
    uint8_t *binding_classes;       /* per binding: its class, or VKP_NO_CLASS where it has no address */
    uint8_t *binding_types;         /* per binding: its descriptor type, or VKP_NO_DESCRIPTOR_TYPE likewise */
    uint32_t binding_count;
    uint32_t class_count[VKP_RESOURCE_CLASS_COUNT];
    uint32_t last_index[VKP_RESOURCE_CLASS_COUNT]; /* VKP_NO_INDEX when none */
    vkp_ycbcr_record *ycbcr;        /* per class-1 entry of the set, or null */
};

/* One copy of a merged table's plan: a sub-array of one listed set's class
 * area, as a set of the layout's own shape holds it. */
struct vkp_merge_run {
    uint32_t table_offset;          /* where the entries land in the merged table */
    uint32_t area_offset;           /* where they start in the set's class area */
    uint32_t bytes;
    uint32_t entries_before;        /* entries of the listed sets before this one */
    uint8_t set;                    /* index into vkp_class_merge::sets */
    uint8_t sub_array;
    uint8_t padding[2];
};

/* How a class's table is merged from the sets. */
struct vkp_class_merge {
    uint8_t sets[5];                /* set numbers with entries of the class */
    uint8_t set_count;
    uint32_t total;                 /* entries over all sets */
    uint64_t table_size;            /* bytes of the merged table; 0: none needed */
    /* The copies of a merged table, sub-array by sub-array and set by set
     * within each, computed when the map is built; null when the table is
     * too large for them (the merge then walks the sets). */
    const vkp_merge_run *runs;
    uint32_t run_count;
};

struct vkp_stage_resource_map {
    uint8_t kind;
    vkp_stage_set_record sets[VKP_MAX_SETS];
    uint32_t set_mask;
    uint32_t set_count;
    vkp_class_merge merge[VKP_RESOURCE_CLASS_COUNT];
    uint32_t class_mask;
    uint8_t push_constants;
    uint8_t input_attachment;
    /* Renewed each time the map is built, from the counter of set
     * generations (never 0): a recorder's kept copy of a table merged
     * through a map is never taken for another map built where it was. */
    uint32_t generation;
};

/* The maps of a pipeline layout (kind 0: one map for all stages) or of a
 * program without one (kind 1: one map per stage index). */
struct vkp_stage_resource_maps {
    uint8_t kind;
    uint32_t stage_mask;
    vkp_stage_resource_map maps[6];
};

void vkp_stage_resource_map_init(vkp_stage_resource_maps *maps, uint32_t kind);
/* Builds the map of `stage` (the only map of a kind-0 container) from the
 * set layouts, its arrays from the allocator: 0, or 2 when it fails (the map
 * is then partly filled; the allocator's owner frees what it handed out). */
int vkp_stage_resource_map_add(vkp_stage_resource_maps *maps, vkp_tracking_allocator *allocator,
                               const vkp_resource_layout *const *layouts,
                               const uint32_t *set_numbers, uint32_t set_count,
                               uint32_t push_constants, uint32_t kind, uint32_t stage);

/* The default sampler descriptor a descriptor set's first sampler entry
 * starts with. */
void vkp_default_sampler_init(uint8_t descriptor[32]);

/* The fixed layouts of meta jobs: 0-16 storage buffers, 0-16 textures or 0-2
 * storage images, built once at library load. Null for other requests. */
const vkp_resource_layout *vkp_internal_descriptor_layout(uint32_t resource_class,
                                                          uint32_t count);

/* ---- Stage programs ------------------------------------------------------ */

/* Stage codes of linked stage programs; the even codes below 8, 9 and 11 are
 * pilot programs. */
enum vkp_stage_code : uint8_t {
    VKP_CODE_VERTEX_PILOT = 0,
    VKP_CODE_VERTEX = 1,
    VKP_CODE_TESS_CONTROL_PILOT = 2,
    VKP_CODE_TESS_CONTROL = 3,
    VKP_CODE_TESS_EVALUATION_PILOT = 4,
    VKP_CODE_TESS_EVALUATION = 5,
    VKP_CODE_GEOMETRY_PILOT = 6,
    VKP_CODE_GEOMETRY_COUNT = 7,
    VKP_CODE_GEOMETRY = 8,
    VKP_CODE_FRAGMENT_PILOT = 9,
    VKP_CODE_FRAGMENT = 10,
    VKP_CODE_COMPUTE_PILOT = 11,
    VKP_CODE_COMPUTE = 12,
};
#define VKP_STAGE_CODE_COUNT 13u

/* One uniform range the program expects preloaded into its registers:
 * `source` is the uniform buffer (-1 and -2 mark the two special entries). */
struct vkp_preload_entry {
    int32_t source;
    uint32_t offset;                /* byte offset in the buffer */
    uint32_t register_offset;
    uint64_t size;
};

struct vkp_render_target_entry {
    uint64_t blend_address;         /* the second entry point's code, or 0 */
    uint32_t return_address;        /* low 32 bits, 0 when none */
    uint32_t conversion;
    uint8_t blend_kind;
};

/* One linked stage: its program descriptor and what the draw code reads. */
struct vkp_stage_program {
    uint32_t preload_count;         /* 8-byte preload values the program expects */
    uint32_t flags;                 /* program flags (of the secondary program too), bit 14 */
    uint64_t descriptor_address;    /* GPU copy of the descriptor; 0 for the fragment stage */
    uint8_t *descriptor;            /* fragment: the host descriptor; null otherwise */
    uint32_t local_size;            /* 16-byte units */
    uint32_t second_size;           /* 16-byte units */
    uint64_t code_size;
    uint64_t preload_entry_count;
    vkp_preload_entry *preload_entries;
    uint8_t uniform_buffer_count;
    vkp_render_target_entry targets[8];
    uint16_t used_sets;             /* descriptor sets the code reads */
    uint64_t code_address;          /* where the code was uploaded */
    struct vkp_program_record *record; /* the program the stage belongs to */
};

/* ---- Linked programs ------------------------------------------------------ */

/* One varying of a stage, or a matched pair after linking. */
struct vkp_varying {
    uint8_t kind;
    int32_t output_index;           /* -1: no producer side */
    int32_t input_index;            /* -1: no consumer side */
    int32_t array_element;
    int32_t location;               /* -1: no explicit location */
    int32_t size_code;
    const char *name;
    const char *member;
    int32_t xfb_buffer;             /* -1: not captured */
    int32_t xfb_offset;
    uint8_t type_code;
    uint8_t precision;
    uint8_t components;
    uint8_t component;
    uint8_t columns;                /* a matrix's columns, one slot each; 1 otherwise */
};

/* The matched varyings between two consecutive stages. */
struct vkp_link_interface {
    uint8_t producer;
    uint8_t consumer;
    uint32_t count;
    vkp_varying *records;
};
#define VKP_MAX_INTERFACES 5u

struct vkp_vertex_input_type {
    uint32_t type;                  /* 0 float-like, 1 integer-like */
    uint32_t location;
};

/* Storage-block sizes by location: the fixed part and the trailing array's
 * element size (0 when there is none). */
struct vkp_storage_block_size {
    uint64_t fixed_size;
    uint32_t element_size;
};

/* What the link learns of the stages beyond their programs. */
struct vkp_program_facts {
    uint32_t vertex_input_count;
    vkp_vertex_input_type *vertex_inputs;
    uint32_t tess_output_vertices;
    uint8_t tess_primitive_mode;    /* 0 isolines, 1 triangles, 2 quads */
    uint8_t tess_spacing;
    uint8_t tess_vertex_order;
    uint8_t tess_point_mode;
    uint16_t geometry_invocations;
    uint16_t geometry_max_vertices;
    uint8_t geometry_layered;
    uint8_t geometry_input;
    uint8_t geometry_output;
    uint8_t geometry_counts_present;
    uint32_t geometry_vertex_count;
    uint32_t geometry_primitives;
    uint32_t geometry_layer_count;
    uint32_t *geometry_index_counts;
    uint32_t compute_local_memory;  /* workgroup shared bytes */
    uint32_t workgroup_size[3];
    uint32_t storage_block_count[6];
    vkp_storage_block_size *storage_blocks[6];
};

/* A linked program: a pipeline's or an internal one. The leading fields
 * describe the first stage program, which is what meta jobs run. */
struct vkp_program_record {
    uint32_t rmu_count;             /* register-mapped uniform slots */
    uint32_t flags;                 /* OR of the stage programs' flags */
    uint64_t descriptor_address;    /* the first non-fragment program descriptor */
    uint32_t thread_storage[2];     /* per-thread storage bytes; their sum is the need */
    uint32_t copy_count;
    const vkp_preload_entry *copies; /* the uniform ranges to copy into registers */
    uint32_t workgroup_size[3];
    uint32_t stage_mask;            /* stage indices linked */
    uint32_t view_count;            /* the multiview view mask (0 or 1: one view) */
    uint8_t topology;
    uint8_t valid;
    uint8_t per_view_textures;      /* input attachments read the view's own layer */
    vkp_stage_program *programs[VKP_STAGE_CODE_COUNT];
    uint32_t interface_count;
    vkp_link_interface interfaces[VKP_MAX_INTERFACES];
    /* One attribute table per interface, in interface order, or null
     * (vkp_program_interface_build). */
    struct vkp_varying_table *varyings;
    uint8_t xfb_capture;            /* the last interface captures outputs */
    /* Built-in programs: the texture index the fragment stage reads for
     * sampler binding b (its compiler numbers samplers in an order of its
     * own, whatever their bindings), 0xFF where no sampler has that
     * binding. */
    uint8_t texture_of_binding[8];
    vkp_program_facts facts;
    /* Entries of each of its uniform-buffer tables (the most any stage
     * reads, at least the internal ones) and the tables' copies (one per
     * view), worked out when the record is built; 0: not worked out. */
    uint32_t uniform_entries;
    uint32_t uniform_table_copies;
};

/* What linking hands to vkp_program_record_build. */
struct vkp_link_summary {
    uint8_t topology;
    uint32_t view_count;
    uint32_t stage_mask;
    vkp_stage_program *programs[VKP_STAGE_CODE_COUNT];
    uint32_t interface_count;
    vkp_link_interface interfaces[VKP_MAX_INTERFACES];
    vkp_program_facts facts;
};

#endif
