/* The texture format table of the GLES layer and every lookup on it.
 *
 * Every GLES image (texture levels, renderbuffer storage, attachments, pixel
 * transfers) names its format by a row of one constant table, its
 * gles_format_index. The table maps internal-format enums and client
 * format/type pairs to rows, and rows to the surface layer's 64-bit
 * pixel-format words. The table is constant data: every function here is a
 * pure read that neither allocates nor locks and may run on any thread. */
#ifndef ZUNO_GLES_FORMAT_H
#define ZUNO_GLES_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "gles/src/zuno_gles_enums.h"
#include "gles/src/zuno_gles_error_report.h"
#include "surface/include/zuno_cobj_format.h"

typedef uint32_t gles_format_index;

enum {
    GLES_FORMAT_NONE = 0,
    GLES_FORMAT_LAST_ROW = 140,     /* rows 1..140; any higher index has no row */
    GLES_FORMAT_EXTERNAL_YUV = 142, /* external YUV image: word carried apart */
};

/* Row flag bits. */
enum {
    GLES_FORMAT_FLAG_ES1_TEXTURE = 1u << 0,
    GLES_FORMAT_FLAG_ES1_RENDERBUFFER = 1u << 1,
    GLES_FORMAT_FLAG_ES2_TEXTURE = 1u << 2,
    GLES_FORMAT_FLAG_ES2_RENDERBUFFER = 1u << 3,
    GLES_FORMAT_FLAG_COLOR_RENDERABLE = 1u << 4,
    GLES_FORMAT_FLAG_DEPTH_RENDERABLE = 1u << 5,
    GLES_FORMAT_FLAG_STENCIL_RENDERABLE = 1u << 6,
    GLES_FORMAT_FLAG_GPU_WRITABLE = 1u << 7,
    GLES_FORMAT_FLAG_MIPMAP_GENERATION = 1u << 8,
    GLES_FORMAT_FLAG_COMPRESSED = 1u << 9,
    GLES_FORMAT_FLAG_PALETTED = 1u << 10,
    GLES_FORMAT_FLAG_PALETTE8 = 1u << 11,
    GLES_FORMAT_FLAG_HAS_RGB = 1u << 12,
    GLES_FORMAT_FLAG_HAS_DEPTH = 1u << 13,
    GLES_FORMAT_FLAG_HAS_STENCIL = 1u << 14,
    GLES_FORMAT_FLAG_PACKED_16BIT = 1u << 15, /* no reader */
    GLES_FORMAT_FLAG_COPY_DESTINATION = 1u << 16,
    GLES_FORMAT_FLAG_NOT_FILTERABLE = 1u << 17,
    GLES_FORMAT_FLAG_FLOAT32_COLOR = 1u << 18,
    GLES_FORMAT_FLAG_BLOCK_3D = 1u << 19,
    GLES_FORMAT_FLAG_MULTISAMPLE = 1u << 20,
    GLES_FORMAT_FLAG_SRGB = 1u << 21,
    GLES_FORMAT_FLAG_HAS_ALPHA = 1u << 22,
    GLES_FORMAT_FLAG_CFB_CAPABLE = 1u << 23,
};

/* Reasons of the format and type resolutions. */
enum {
    GLES_FORMAT_ACCEPTED = 0,
    GLES_FORMAT_BAD_INTERNAL_FORMAT = 1,
    GLES_FORMAT_BAD_FORMAT = 2,
    GLES_FORMAT_BAD_TYPE = 3,
    GLES_FORMAT_BAD_COMBINATION = 4,
};

/* Component-type codes of the component-type queries. */
enum {
    GLES_COMPONENT_NONE = 0,
    GLES_COMPONENT_UNORM = 1,
    GLES_COMPONENT_SNORM = 2,
    GLES_COMPONENT_FLOAT = 3,
    GLES_COMPONENT_UINT = 4,
    GLES_COMPONENT_SINT = 5,
};

struct gles_format_row {
    uint32_t hw_word;         /* low 22 bits of the row's pixel-format word */
    uint16_t internal_format; /* 0 for rows 22 and 140 */
    uint16_t client_format;   /* 0 for compressed and paletted rows */
    uint32_t client_type;
    uint32_t flags;
    uint8_t block[3]; /* ASTC block width, height, depth; 0 elsewhere */
    uint8_t padding;
};

/* The row of an index, or null for 0 and indices above 140. */
const gles_format_row *gles_format_row_get(gles_format_index idx);
/* Flags of a row, 0 for an index without a row. */
uint32_t gles_format_flags(gles_format_index idx);

/* Nothing to do: the table is constant data. Kept for the context
 * constructor, which calls it before any other function here. */
void gles_format_table_init(void);

/* Every row is supported at every size. */
int gles_format_is_supported(gles_format_index idx, uint32_t width, uint32_t height,
                             uint32_t depth);

/* --- Samples --- */

/* Whether storage of the row can have `samples` samples (0: single). */
int gles_format_supports_samples(gles_format_index idx, int32_t samples);
/* Replaces *samples by the smallest supported count not below it: 1, or 0
 * with the error in `err` (GL_INVALID_VALUE 164 negative, 163 zero or
 * above GL_MAX_SAMPLES; GL_INVALID_OPERATION 163 no supported count). */
int gles_format_select_samples(gles_format_index idx, int32_t *samples, gles_error_report *err);

/* --- Lookups by internal format (api: 0 ES 1.1, 1 ES 2.0+) --- */

gles_format_index gles_format_find_compressed(uint32_t api, GLenum internal_format);
gles_format_index gles_format_find_uncompressed(GLenum internal_format, uint32_t api);
/* glCopyTexImage2D destination; *unsized set to 1 when an unsized enum was
 * taken as its sized form, 0 otherwise (left alone for depth enums). */
gles_format_index gles_format_find_copy_destination(GLenum internal_format, int *unsized);
gles_format_index gles_format_find_renderbuffer(GLenum internal_format, uint32_t api);
gles_format_index gles_format_sized_internalformat(GLenum internal_format);

/* --- Client data --- */

/* The row of client data of `format` and `type`, or 0 with a reason. */
gles_format_index gles_format_from_format_type(GLenum format, GLenum type, int srgb, uint32_t api,
                                               uint32_t *reason);
/* Whether client data of `format`/`type` may be uploaded into storage of
 * row `row` (word `word`, used above 140); strict is 1 for a new image and
 * 0 for a sub-image. Returns the reason, 0 when accepted. */
uint32_t gles_format_check_upload(gles_format_index row, cobj_pixel_format word, uint32_t api,
                                  GLenum format, GLenum type, int strict);
/* The row of glTexImage's (internalformat, format, type), unsized internal
 * formats included, or 0 with a reason. */
gles_format_index gles_format_from_unsized(GLenum internal_format, GLenum format, GLenum type,
                                           uint32_t api, uint32_t *reason);
/* Size in bytes of one component of the row's client type: 1, 2, 4, or 0. */
uint32_t gles_format_get_element_size(gles_format_index idx);

/* --- Colour buffers of EGL configurations --- */

gles_format_index gles_format_from_channel_sizes(uint32_t red, uint32_t green, uint32_t blue,
                                                 uint32_t alpha, int srgb, cobj_pixel_format *word);

/* --- Pixel-format words --- */

/* The row's word in layout 2, kind 1 (0 for row 0); `fallback` above 140. */
cobj_pixel_format gles_format_get_hw_format(gles_format_index idx, cobj_pixel_format fallback);
/* The word through which the row is sampled; 0 above 140. */
cobj_pixel_format gles_format_get_sampling_word(gles_format_index idx);
/* The word of a view of `base` (a word of row `idx`): one aspect of depth
 * and stencil rows (stencil when `stencil_view`), elsewhere the ASTC decode
 * precision `astc_precision` (GL_RGBA16F, GL_RGB9_E5 or another value). */
cobj_pixel_format gles_format_get_view_word(gles_format_index idx, cobj_pixel_format base,
                                            int stencil_view, GLenum astc_precision);
/* The storage word of a row: sampling word or hardware word, layout
 * `layout`, ASTC block code, and the compressed framebuffer layout when
 * `cfb` is asked and the row allows it (`large` then sets bit 32). */
cobj_pixel_format gles_format_get_pixel_format(gles_format_index idx, int sampling, uint32_t layout,
                                               int cfb, int large);
/* The row of a pixel-format word (null: row 0), with the row's word in
 * *out (142 and the word itself when no row matches). */
gles_format_index gles_format_row_from_pixel_format(const cobj_pixel_format *word,
                                                    cobj_pixel_format *out);
/* Rewrites a word to layout `layout` (plain, canonical form). */
void gles_format_word_set_layout(cobj_pixel_format *word, uint32_t layout);
int gles_format_is_compressed_layout(cobj_pixel_format word);
int gles_format_is_shared_exponent(cobj_pixel_format word);
int gles_format_has_depth_attachment(uint32_t low_word);
int gles_format_has_stencil_attachment(uint32_t low_word);
cobj_pixel_format gles_format_default_word(void);

/* --- Channels and component types --- */

/* Bits of channel 0..3 of a word; 0 for compressed and YUV words. */
uint32_t gles_format_get_channel_bits(cobj_pixel_format word, uint32_t channel);
/* Block of an ASTC row (rows 34..81): 1 and width, height, depth; else 0. */
int gles_format_get_astc_block(gles_format_index idx, uint32_t *width, uint32_t *height,
                               uint32_t *depth);
uint32_t gles_format_component_type(gles_format_index idx, cobj_pixel_format word);
uint32_t gles_format_channel_component_type(gles_format_index idx, cobj_pixel_format word,
                                            uint32_t channel);
/* GL enum of a component-type code; 0 for codes above 5. */
GLenum gles_component_type_enum(uint32_t code);

/* --- Sizes and copies --- */

/* Bytes of a whole block-compressed image of the row; 0 for a row that is
 * not block-compressed and for sizes whose byte counts overflow. */
uint32_t gles_compressed_image_size(gles_format_index idx, uint32_t width, uint32_t height,
                                    uint32_t depth);
/* Whether glCopyTex* may copy from a surface of word `src` into one of word
 * `dst` (`sizes_free`: channel sizes need not match): 1, or 0 with
 * GL_INVALID_OPERATION and message 240, 241, 242 or 243 in `err`. */
int gles_format_check_copy(uint32_t api, cobj_pixel_format src, cobj_pixel_format dst,
                           int sizes_free, gles_error_report *err);

/* --- Paletted images (rows 82..91) --- */

/* Bytes of one palette entry, entries of the palette, and bytes of the
 * indices of `texels` texels; 0 for a row that is not paletted. */
uint32_t gles_palette_entry_size(gles_format_index idx);
uint32_t gles_palette_entry_count(gles_format_index idx);
uint64_t gles_palette_index_bytes(gles_format_index idx, uint64_t texels);
/* Expands the paletted data `data` (`size` bytes: the palette, then the
 * indices, whose first level starts `offset` bytes after the palette) into
 * width x height x depth texels of entry-size bytes each at `out`. 0, or 3
 * when the row is not paletted or the data is too short (nothing written). */
int gles_palette_expand_texels(gles_format_index idx, const uint8_t *data, size_t size,
                               size_t offset, uint32_t width, uint32_t height, uint32_t depth,
                               uint8_t *out);

#endif
