/* A decoder of the GPU descriptors the frame module writes: framebuffer
 * descriptors (parameters, extension, render targets), fragment jobs,
 * tiler contexts and heaps, local-storage descriptors. It reads the bytes
 * by the field tables of the GPU formats alone, so that tests check what the
 * builders wrote against the formats rather than against the builders. Each
 * block also reports bits set outside every field it knows, which the
 * formats keep zero: a byte-exact check. */
#ifndef ZUNO_CFRAME_DECODE_H
#define ZUNO_CFRAME_DECODE_H

#include <stdint.h>

#include <string>

struct cframe_dec_params {
    uint32_t pass_mode[3]; /* depth/stencil preload, colour preload, post-frame */
    uint64_t sample_locations;
    uint64_t frame_shaders;
    uint32_t width_m1, height_m1;
    uint32_t bound_min_x, bound_min_y, bound_max_x, bound_max_y;
    uint32_t sample_count_code; /* log2 */
    uint32_t sample_pattern;
    uint32_t tile_size_code;
    uint32_t target_count_m1;
    uint32_t colour_buffer_kib;
    uint32_t stencil_clear;
    uint32_t stencil_write;
    uint32_t depth_yuv_kind;
    uint32_t depth_write;
    uint32_t extension_present;
    uint32_t crc_flag_d, crc_flag_b, crc_read, crc_write;
    uint32_t depth_clear; /* float bits */
    uint64_t tiler_context;
};

struct cframe_dec_extension {
    uint64_t crc_address;
    uint32_t crc_row_stride;
    uint32_t depth_format, depth_layout;
    uint32_t sample_storage;
    uint32_t ds_clean_write;
    uint32_t crc_target;
    uint32_t depth_compressed;
    uint32_t stencil_format, stencil_layout;
    uint32_t stencil_sample_storage;
    uint64_t depth_address;
    uint32_t depth_row_stride, depth_surface_stride;
    uint64_t stencil_address;
    uint32_t stencil_row_stride, stencil_surface_stride;
    uint64_t crc_clear;   /* bits 0..47 of the control word */
    uint32_t crc_layer_flag;
    uint32_t crc_control_bit63;
};

struct cframe_dec_target {
    uint32_t tile_offset; /* bytes */
    uint32_t planar;
    uint32_t tile_format;
    uint32_t low_bits_2;  /* byte 2 bits 0..2, written 0 */
    uint32_t enabled;
    uint32_t writeback_format;
    uint32_t writeback_layout;
    uint32_t sample_storage;
    uint32_t format_flag;
    uint32_t layer_flag;
    uint32_t swizzle[4];  /* per output component */
    uint32_t clean_write;
    uint32_t yuv_control;
    uint64_t plane0, plane1, surface;
    uint32_t row_stride, surface_stride;
    uint32_t clear[4];
};

#define CFRAME_DEC_MAX_TARGETS 16

struct cframe_dec_fbd {
    uint64_t address;
    uint32_t tag_valid;
    uint32_t tag_extension;
    uint32_t tag_target_count; /* bits 2..5 + 1 */
    cframe_dec_params params;
    cframe_dec_extension extension; /* zero without one */
    cframe_dec_target targets[CFRAME_DEC_MAX_TARGETS];
    /* Blocks with bits outside their fields: "params", "extension",
     * "target n", comma-separated; empty when none. */
    std::string unlisted;
};

/* Reads the descriptor a tagged descriptor word names (CPU address = GPU
 * address); false for a word without bit 0. */
bool cframe_decode_fbd(uint64_t tagged, cframe_dec_fbd *out);
void cframe_decode_params(const uint8_t *p, cframe_dec_params *out);
void cframe_decode_target(const uint8_t *t, cframe_dec_target *out);
void cframe_decode_extension(const uint8_t *e, cframe_dec_extension *out);
/* Bits set outside the fields of a block: false when there are none. */
bool cframe_params_unlisted(const uint8_t *p);
bool cframe_extension_unlisted(const uint8_t *e);
bool cframe_target_unlisted(const uint8_t *t);

struct cframe_dec_fragment_job {
    uint32_t type;       /* byte 16 */
    uint32_t barrier;    /* byte 17 bit 0 */
    uint32_t index;
    uint32_t dependency[2];
    uint64_t next;
    uint32_t tile_min_x, tile_min_y, tile_max_x, tile_max_y;
    uint32_t map_enabled;
    uint64_t descriptor;
    uint64_t map_address;
    uint32_t map_row_stride;
    bool unlisted;
};
void cframe_decode_fragment_job(const uint8_t *job, cframe_dec_fragment_job *out);

struct cframe_dec_tiler_context {
    uint64_t polygon_list;
    uint32_t hierarchy_mask;
    uint32_t sample_pattern;
    uint32_t width_m1, height_m1;
    uint64_t heap;
    bool unlisted;
};
void cframe_decode_tiler_context(const uint8_t *c, cframe_dec_tiler_context *out);

struct cframe_dec_tiler_heap {
    uint32_t size;
    uint64_t base, bottom, top;
    bool unlisted;
};
void cframe_decode_tiler_heap(const uint8_t *h, cframe_dec_tiler_heap *out);

struct cframe_dec_local_storage {
    uint32_t size_class;
    uint32_t wls_instances, wls_size_base, wls_size_scale;
    uint64_t tls, wls;
    bool unlisted;
};
void cframe_decode_local_storage(const uint8_t *d, cframe_dec_local_storage *out);

/* A colour target's blend descriptor (16 bytes). Word 1 and the fixed
 * function's word 2 fields are read in modes 1 to 3, the return address in
 * mode 0 (blend shader). */
struct cframe_dec_blend {
    uint32_t reads_destination, enabled, srgb, round, constant;
    uint32_t rgb_function, alpha_function, mask;
    uint32_t mode; /* 0 blend shader, 1 opaque, 2 fixed function, 3 off */
    uint32_t components_m1, target_index;
    uint32_t return_address; /* low three bits clear */
    uint32_t word3;          /* conversion word or the shader's address */
    bool unlisted;
};
void cframe_decode_blend(const uint8_t *d, cframe_dec_blend *out);

/* ---- Shader jobs: header, invocation, primitive, draw descriptor ---- */

/* The 32-byte header every job starts with. */
struct cframe_dec_job_header {
    uint32_t type_byte;  /* byte 16 */
    uint32_t type_code;  /* its bits 1..7 */
    uint32_t flags;      /* byte 17 */
    uint32_t index;
    uint32_t dependency[2];
    uint64_t next;
    bool status_written; /* bytes 0..15 not zero */
};
void cframe_decode_job_header(const uint8_t *job, cframe_dec_job_header *out);

/* Bytes 32..39 of a shader job, and the task split at 40 (bits 26..31). */
struct cframe_dec_invocation {
    uint32_t word;
    uint32_t size_y_shift, size_z_shift, wg_x_shift; /* u16 at 36 */
    uint32_t wg_y_shift, wg_z_shift, split;          /* u16 at 38 */
};
void cframe_decode_invocation(const uint8_t *job, cframe_dec_invocation *out);
uint32_t cframe_decode_task_split(const uint8_t *job);

/* The primitive record (bytes 40..63 of tiler and combined jobs). */
struct cframe_dec_primitive {
    uint32_t draw_mode;
    uint32_t index_type, point_size_format, primitive_index;
    uint32_t second_shader, restart_mode, task_split;
    uint32_t base_vertex, restart_index, index_count_m1;
    uint64_t indices;
    bool unlisted;
};
void cframe_decode_primitive(const uint8_t *job, cframe_dec_primitive *out);

/* A 128-byte draw descriptor. `raster_bits`: word-0 bits the raster word
 * may set (2 and 5..10, 12..15), which no other field covers. */
struct cframe_dec_draw {
    uint32_t fragment, always, depth_bits, bit11, raster_bits;
    uint32_t instanced_padded, fragment_padded;
    uint32_t first_vertex, raster_tail;
    uint64_t position, uniform_buffers, textures, samplers, push, shader;
    uint64_t attribute_buffers, attributes, varying_buffers, varyings;
    uint64_t viewport, occlusion, thread_storage;
    bool unlisted;
};
void cframe_decode_draw(const uint8_t *dcd, cframe_dec_draw *out);

/* An 8-byte attribute or varying descriptor. */
struct cframe_dec_attribute {
    uint32_t buffer, flag, format, offset;
};
void cframe_decode_attribute(const uint8_t *d, cframe_dec_attribute *out);

/* A 16-byte attribute or varying buffer descriptor; the token fields read
 * the address field of a buffer the hardware places itself. */
struct cframe_dec_buffer {
    uint32_t type;
    uint64_t address; /* bits 6..55 as a 64-byte aligned address */
    uint32_t top_byte, stride, size;
    uint32_t token_kind, token_slot, token_single;
};
void cframe_decode_buffer(const uint8_t *d, cframe_dec_buffer *out);

/* An 8-byte uniform-buffer table entry: its address and 16-byte units. */
void cframe_decode_uniform_entry(uint64_t entry, uint64_t *address, uint32_t *units);

#endif
