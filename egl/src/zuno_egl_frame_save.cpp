/* Frame saving, a debugging aid: with "ZUNO_SAVE_FRAMES_TO_FILE" on, each
 * posted window frame (or a chosen range and frequency of them) is written
 * to a file of the current directory: a TGA image for RGB buffers, the raw
 * planes of YUV buffers, and a raw dump behind a 32-byte header for
 * buffers in the compressed framebuffer layout.
 *
 * Swap completions of every display run on back-end threads and
 * eglInitialize resets the switch: the state is atomic (the counter is
 * taken with fetch-and-add, the switch published with release/acquire). */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "surface/include/zuno_cobj_surface.h"

namespace {

uint32_t eglp_save_on;      /* the switch's value, valid once eglp_save_read is 1 */
uint32_t eglp_save_read;    /* release: eglp_save_on is written */
uint32_t eglp_save_counter; /* frames seen */
// The range and frequency are read from the environment once per process. A reset of the switch
// neither rereads them nor restarts the counter.
pthread_once_t eglp_save_once = PTHREAD_ONCE_INIT;
uint32_t eglp_save_has_range;
// Both ends are inclusive and count from 0: "3,5" selects frames 3, 4 and 5.
uint32_t eglp_save_first, eglp_save_last;
// Used as a divisor in eglp_frame_save_next, so it must stay nonzero.
uint32_t eglp_save_frequency = 1;

const uint64_t eglp_argb8888 = 0x10bb60aull;
const uint32_t eglp_layout_compressed = 0xc;

// Runs under pthread_once, so these plain variables need no atomics: each reader passes through
// the same pthread_once first. A range that does not parse as two numbers is ignored and leaves
// the frames unrestricted.
void eglp_save_read_schedule(void)
{
    char range[16] = {};
    unsigned first = 0, last = 0;
    if (cdbg_env_get_string("ZUNO_SAVE_FRAMES_TO_FILE_RANGE", range, sizeof(range)) > 0 &&
        sscanf(range, "%u,%u", &first, &last) == 2) {
        eglp_save_has_range = 1;
        eglp_save_first = first;
        eglp_save_last = last;
    }
    char frequency[8] = {};
    unsigned n = 0;
    if (cdbg_env_get_string("ZUNO_SAVE_FRAMES_TO_FILE_FREQUENCY", frequency, sizeof(frequency)) > 0 &&
        sscanf(frequency, "%u", &n) == 1 && n > 0)
        eglp_save_frequency = n;
}

// Stores the low 16 bits, low byte first, whatever the CPU's byte order: 1920 (0x780) becomes 80
// 07. Higher bits are dropped, which eglp_put32 relies on.
void eglp_put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void eglp_put32(uint8_t *p, uint32_t v)
{
    eglp_put16(p, v);
    eglp_put16(p + 2, v >> 16);
}

/* The TGA of the buffer's pixels in ARGB8888, bottom row first when the
 * buffer is y-inverted: 0, or nonzero when nothing was written. */
int eglp_save_tga(egl_color_buffer *buffer, cobj_surface_instance *instance, cctx_context *cctx, const char *name)
{
    const uint32_t width = instance->width, height = instance->height;
    // Widened before multiplying: 65535 x 65535 x 4 is about 17 GB and would wrap in 32 bits.
    const uint64_t bytes = (uint64_t)width * height * 4;
    // TGA stores width and height in 16 bits each.
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
        return 1;
    uint8_t *pixels = static_cast<uint8_t *>(cmem_heap_alloc(cmem_cctx_default_heap(cctx), (size_t)bytes));
    if (!pixels)
        return 1;
    const bool inverted = egl_color_buffer_get_y_inversion(buffer) == 1;
    cobj_image_desc dst = {};
    // For an inverted buffer the conversion starts at the last row and steps backwards. With 4 x 3
    // pixels, row 0 lands at byte 32, row 1 at 16 and row 2 at 0, with a pitch of -128 bits.
    dst.address = (uint64_t)(uintptr_t)(pixels + (inverted ? (uint64_t)(height - 1) * width * 4 : 0));
    dst.element_step_bits = 32;
    dst.row_pitch_bits = (inverted ? -1 : 1) * (int32_t)(width * 32);
    dst.slice_pitch = (int32_t)bytes;
    dst.format = eglp_argb8888;
    cobj_surface_view view;
    cobj_surface_view_init(&view, instance);
    int status = cobj_surface_view_write_linear(&dst, &view);
    cobj_surface_view_term(&view);
    FILE *file = nullptr;
    // The file is opened only after the conversion succeeded, so a failed conversion leaves no
    // file behind. A failed open passes its own status on to the caller.
    if (status == 0 && (status = cdbg_file_open(&file, CDBG_FILE_KIND_CURRENT_DIR, name, CDBG_FILE_MODE_WRITE)) == 0) {
        uint8_t header[18] = {};
        // Type 2 is uncompressed true colour. The descriptor byte at 17 stays 0, which places the
        // first stored row at the bottom of the image.
        header[2] = 2;
        header[7] = 32;
        eglp_put16(header + 12, width);
        eglp_put16(header + 14, height);
        header[16] = 32;
        if (fwrite(header, sizeof(header), 1, file) != 1 || fwrite(pixels, (size_t)bytes, 1, file) != 1)
            status = 1;
        fflush(file);
        fclose(file);
    }
    cmem_heap_free(pixels);
    return status;
}

} // namespace

// Fills the 32 bytes that precede a raw dump, multi-byte fields low byte first. On a nonzero
// return the array is only partly filled and must not be used.
int eglp_frame_save_header(uint64_t format, uint32_t width, uint32_t height, uint32_t body_size, uint8_t out[32])
{
    // Bytes 28, 29 and 31 are not assigned below and keep this zero.
    memset(out, 0, 32);
    memcpy(out, "KLEB", 4);
    eglp_put16(out + 4, 32);
    eglp_put16(out + 6, 5);
    eglp_put32(out + 8, body_size);
    const bool yuv = cobj_format_is_yuv(format) != 0;
    // Bit 31 of the format selects the block shape: 32 x 8 pixels when set, 16 x 16 when clear. It
    // also changes the code in byte 13.
    const bool wide = (format >> 31) & 1;
    uint32_t sizes[4] = {};
    if (yuv) {
        out[12] = 3;
        egl_color_buffer_get_yuva_comp_sizes(format, sizes);
        sizes[3] = 0;
        /* The chroma plane's block is its subsampling. */
        const cobj_extent3 sub = cobj_format_get_block_size(format, cobj_format_get_plane_count(format) > 1 ? 1 : 0);
        // Subsampling in height alone has no code in this header, so such a format is refused.
        if (sub.height > 1 && sub.width <= 1)
            return 1;
        // Halved both ways gives 1, halved across only gives 2, no subsampling gives 0. Wide
        // blocks add 4, so the first case becomes 5.
        const uint32_t code = sub.width > 1 && sub.height > 1 ? 1u : sub.width > 1 ? 2u : 0u;
        out[13] = (uint8_t)(code + (wide ? 4u : 0u));
    } else {
        out[12] = (uint8_t)cobj_format_get_component_count(format);
        cobj_component_info info;
        cobj_format_get_component_info(format, &info);
        uint32_t bits = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            sizes[c] = info.channel[c].bits;
            bits += info.channel[c].bits;
        }
        // Wide blocks are told apart by pixel size: 16 bits in total, as in 5-6-5, gives 4, while
        // 32 bits gives 3.
        out[13] = !wide ? 0 : bits <= 16 ? 4 : 3;
    }
    out[14] = (uint8_t)((format >> 29) & 1);
    out[15] = (uint8_t)((format >> 30) & 1);
    for (uint32_t c = 0; c < 4; ++c)
        out[16 + c] = (uint8_t)sizes[c];
    // Sizes in blocks are rounded up: 1920 x 1080 takes 120 x 68 blocks of 16 x 16, or 60 x 135 of
    // 32 x 8.
    const uint32_t bw = wide ? 32 : 16, bh = wide ? 8 : 16;
    eglp_put16(out + 20, (width + bw - 1) / bw);
    eglp_put16(out + 22, (height + bh - 1) / bh);
    eglp_put16(out + 24, width);
    eglp_put16(out + 26, height);
    out[30] = (uint8_t)((format >> 32) & 1);
    return 0;
}

namespace {

/* The header and the buffer's memory as it lies: 0, or nonzero when
 * nothing was written. */
int eglp_save_klb(cobj_surface_instance *instance, const char *name)
{
    const cobj_surface_plane &plane = instance->planes[0];
    cobj_surface_mapping *mapping = nullptr;
    // The header holds the body size in 32 bits, so a larger plane is refused rather than
    // truncated.
    if (plane.size == 0 || plane.size > 0xFFFFFFFFu ||
        cobj_surface_map(&mapping, instance, const_cast<cmem_hmem_handle *>(&plane.memory), plane.offset, plane.size) != 0)
        return 1;
    uint8_t header[32];
    FILE *file = nullptr;
    // Built before the file is opened, so a refused format creates no file.
    int status = eglp_frame_save_header(instance->format, instance->width, instance->height, (uint32_t)plane.size,
                                        header);
    if (status == 0 && (status = cdbg_file_open(&file, CDBG_FILE_KIND_CURRENT_DIR, name, CDBG_FILE_MODE_WRITE)) == 0) {
        cmem_mapping_sync_to_cpu(&mapping->mapping);
        if (fwrite(header, sizeof(header), 1, file) != 1 ||
            fwrite(mapping->mapping.cpu, (size_t)plane.size, 1, file) != 1)
            status = 1;
        fclose(file);
    }
    cobj_surface_unmap(mapping);
    return status;
}

/* The planes' rows one after the other, no header: 0, or nonzero when
 * the file could not be opened. A plane that cannot be mapped is left out. */
int eglp_save_yuv(cobj_surface_instance *instance, const char *name)
{
    FILE *file = nullptr;
    if (cdbg_file_open(&file, CDBG_FILE_KIND_CURRENT_DIR, name, CDBG_FILE_MODE_WRITE) != 0)
        return 1;
    const uint64_t format = instance->format;
    const uint32_t planes = cobj_format_get_plane_count(format);
    for (uint32_t i = 0; i < planes && i < 4; ++i) {
        const cobj_surface_plane &plane = instance->planes[i];
        cobj_surface_mapping *mapping = nullptr;
        if (plane.size == 0 || cobj_surface_map(&mapping, instance, const_cast<cmem_hmem_handle *>(&plane.memory),
                                                plane.offset, plane.size) != 0)
            continue;
        cmem_mapping_sync_to_cpu(&mapping->mapping);
        /* A plane's block is its subsampling. */
        const cobj_extent3 sub = cobj_format_get_block_size(format, i);
        const uint32_t hsub = sub.width ? sub.width : 1, vsub = sub.height ? sub.height : 1;
        // With 16-bit blocks two pixels wide, a 1920-pixel row takes 16 x 960 / 8 = 1920 bytes.
        // Stride padding is not written.
        const uint64_t row_bytes = (uint64_t)cobj_format_get_bits_per_block(format, i) * (instance->width / hsub) / 8;
        const uint64_t stride = (uint64_t)(plane.row_stride < 0 ? -plane.row_stride : plane.row_stride);
        const uint8_t *base = static_cast<const uint8_t *>(mapping->mapping.cpu);
        for (uint32_t row = instance->height & 1; row < instance->height / vsub; ++row) {
            // Keeps reads inside the mapping. Only the row's own bytes are counted, so a last row
            // without full stride padding still passes.
            if ((uint64_t)row * stride + row_bytes > plane.size)
                break;
            fwrite(base + (uint64_t)row * stride, (size_t)row_bytes, 1, file);
        }
        cobj_surface_unmap(mapping);
    }
    fflush(file);
    fclose(file);
    return 0;
}

} // namespace

int eglp_frame_save_enabled(void)
{
    // Threads that arrive together may each read the environment, which is harmless as each stores
    // its own result. The acquire pairs with the release below, so a thread that sees the flag
    // also sees the value.
    if (!__atomic_load_n(&eglp_save_read, __ATOMIC_ACQUIRE)) {
        char value[2] = {};
        const int length = cdbg_env_get_string("ZUNO_SAVE_FRAMES_TO_FILE", value, sizeof(value));
        __atomic_store_n(&eglp_save_on, length == 1 && value[0] != '0' ? 1u : 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&eglp_save_read, 1u, __ATOMIC_RELEASE);
    }
    return (int)__atomic_load_n(&eglp_save_on, __ATOMIC_RELAXED);
}

void eglp_frame_save_reset(void)
{
    // Clears only the flag; the next eglp_frame_save_enabled call reads the variable again.
    __atomic_store_n(&eglp_save_read, 0u, __ATOMIC_RELEASE);
}

// Counts each call, saved or not, and returns the number used in the file name. Multiples are
// taken from frame 0, not from the start of the range: range 10,20 with frequency 4 saves 12, 16
// and 20.
uint32_t eglp_frame_save_next(int *save)
{
    pthread_once(&eglp_save_once, eglp_save_read_schedule);
    const uint32_t n = __atomic_fetch_add(&eglp_save_counter, 1u, __ATOMIC_RELAXED);
    *save = (!eglp_save_has_range || (n >= eglp_save_first && n <= eglp_save_last)) && n % eglp_save_frequency == 0;
    return n;
}

// Does not consult the switch itself; that is left to eglp_frame_save_enabled.
void eglp_frame_save(egl_color_buffer *buffer, cctx_context *cctx)
{
    int save = 0;
    const uint32_t n = eglp_frame_save_next(&save);
    if (save)
        eglp_frame_save_write(buffer, cctx, n);
}

void eglp_frame_save_write(egl_color_buffer *buffer, cctx_context *cctx, uint32_t n)
{
    // A secure buffer is never written out. Its number is already taken, so the file names show a
    // gap.
    if (egl_color_buffer_is_secure(buffer))
        return;
    cobj_surface_template *tmpl = eglp_color_buffer_get_template(buffer);
    cobj_surface_instance *instance = tmpl ? cobj_surface_template_get_instance(tmpl) : nullptr;
    if (tmpl)
        cobj_surface_template_release(tmpl);
    if (!instance)
        return;
    char name[64];
    const uint64_t format = instance->format;
    // Tested before YUV, so a compressed YUV buffer also goes to the raw dump; the header's YUV
    // branch serves that case.
    if (cobj_format_layout(format) == eglp_layout_compressed) {
        snprintf(name, sizeof(name), "frame_%u.klb", n);
        eglp_save_klb(instance, name);
    } else if (cobj_format_is_yuv(format)) {
        snprintf(name, sizeof(name), "frame_%u.yuv", n);
        eglp_save_yuv(instance, name);
    } else {
        snprintf(name, sizeof(name), "frame_%u.tga", n);
        eglp_save_tga(buffer, instance, cctx, name);
    }
    // Balances the instance taken from the template above. Save failures are not reported to the
    // caller.
    cobj_surface_instance_release(instance);
}
