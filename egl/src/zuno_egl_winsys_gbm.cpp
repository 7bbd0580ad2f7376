/* The GBM back end of the window-system interface: GBM devices as native
 * displays, gbm_surfaces as native windows, DRM questions through libdrm
 * (by way of the platform table). */
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "base/zuno_base_kernel.h"
#include "base/zuno_base_platform.h"
#include "egl/src/zuno_egl_gbm_priv.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "surface/include/zuno_cobj_format.h"

// Connects EGL to GBM through one table of functions, reached by the two getters at the end.
// Creating a display takes a reference on the gbm_device and reads its bus id; the resulting
// record is the winsys_display argument of the calls that follow. A window takes a reference on a
// gbm_surface and marks it bound through egl_display, then colour buffers are drawn from that
// surface and their buffer objects queued back to it. The dma-buf import stands apart from
// windows: it checks an attribute list, chooses a format word and wraps the planes as a colour
// buffer.
struct egl_winsys_gbm_display {
    gbm_device *device;
    char *busid;
    eglp_display *display;
};

/* The window record: the bound gbm_surface. */
struct egl_winsys_gbm_window {
    gbm_surface *surface;
};

// Two kinds of answer: an attribute list with entries is an error, while a native pointer that
// fails the test still returns EGL_SUCCESS with *valid false. A null device or a negative
// descriptor never reaches the DRM call.
static EGLint egl_winsys_gbm_display_check(void *native, const EGLint *attributes, EGLBoolean *valid)
{
    if (attributes && attributes[0] != EGL_NONE)
        return EGL_BAD_ATTRIBUTE;
    gbm_device *device = static_cast<gbm_device *>(native);
    *valid = EGL_FALSE;
    if (device && device->fd >= 0) {
        // In libdrm's terms this asks for DRM interface 1.1, and the -1 pair asks for no
        // particular driver version.
        base_drm_set_version version = { 1, 1, -1, -1 };
        *valid = base_platform_get_ops()->drm_set_interface_version(device->fd, &version) == 0;
    }
    return EGL_SUCCESS;
}

// Returns null on every failure, with whatever was acquired already given back. On success the
// record owns one device reference and the bus id string, and egl_winsys_gbm_display_delete
// returns both.
static void *egl_winsys_gbm_display_new(void *native, eglp_display *dpy, const EGLint *)
{
    gbm_device *device = static_cast<gbm_device *>(native);
    if (!device)
        return nullptr;
    egl_winsys_gbm_display *d = static_cast<egl_winsys_gbm_display *>(calloc(1, sizeof(*d)));
    if (!d)
        return nullptr;
    gbmp_device_retain(device);
    d->device = device;
    d->display = dpy;
    d->busid = base_platform_get_ops()->drm_get_busid(device->fd);
    // A display without a bus id is not created, so later code can rely on busid being non-null.
    // The reference taken above has to be dropped here, because no record survives to do it.
    if (!d->busid) {
        gbmp_device_release(device);
        free(d);
        return nullptr;
    }
    return d;
}

static void egl_winsys_gbm_display_delete(void *winsys_display)
{
    egl_winsys_gbm_display *d = static_cast<egl_winsys_gbm_display *>(winsys_display);
    gbmp_device_release(d->device);
    // The string came from the platform table's drm_get_busid, so it goes back through that
    // table's drm_free and not through free.
    base_platform_get_ops()->drm_free(d->busid);
    free(d);
}

// Packs the first letter into the lowest byte: 'X', 'R', '2', '4' gives 0x34325258. The result is
// an EGLint because it is stored straight into config attribute lists.
#define EGLP_FOURCC(a, b, c, d) \
    ((EGLint)((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24)))

/* Native visuals: the first class a config's sizes fit, in this order. */
static void egl_winsys_gbm_set_config_native_visuals(void *, EGLint **lists, uint32_t count)
{
    // Colour sizes have upper bounds only, so the order decides. Sizes 8/8/8/0 fail the first row
    // on red (8 > 5), fail the next two on alpha (at least 1 needed) and take XR24. Sizes 4/4/4/4
    // fail AR15 on alpha (4 > 1) and take AR12, while 4/4/4/1 already fits AR15. Sizes 10/10/10/2
    // fit no row.
    static const struct {
        EGLint fourcc;
        EGLint min_a, max_a, max_r, max_g, max_b;
    } classes[] = {
        { EGLP_FOURCC('R', 'G', '1', '6'), 0, 0, 5, 6, 5 },
        { EGLP_FOURCC('A', 'R', '1', '5'), 1, 1, 5, 5, 5 },
        { EGLP_FOURCC('A', 'R', '1', '2'), 1, 4, 4, 4, 4 },
        { EGLP_FOURCC('X', 'R', '2', '4'), 0, 0, 8, 8, 8 },
        { EGLP_FOURCC('A', 'R', '2', '4'), 1, 8, 8, 8, 8 },
    };
    for (uint32_t c = 0; c < count; ++c) {
        EGLint *list = lists[c];
        EGLint r = 0, g = 0, b = 0, a = 0, no_window = 0;
        eglp_attribute_list_find(list, EGL_RED_SIZE, &r);
        eglp_attribute_list_find(list, EGL_GREEN_SIZE, &g);
        eglp_attribute_list_find(list, EGL_BLUE_SIZE, &b);
        eglp_attribute_list_find(list, EGL_ALPHA_SIZE, &a);
        eglp_attribute_list_find(list, EGLP_CONFIG_NO_WINDOW, &no_window);
        if (a < 0)
            a = 0;
        EGLint visual = -1;
        // A config with a zero red, green or blue size, or with the low bit of
        // EGLP_CONFIG_NO_WINDOW set, keeps visual -1 and is not given the window bit below.
        if (r && g && b && !(no_window & 1))
            for (const auto &k : classes)
                if (a >= k.min_a && a <= k.max_a && r <= k.max_r && g <= k.max_g && b <= k.max_b) {
                    visual = k.fourcc;
                    break;
                }
        // The list is patched in place as attribute and value pairs up to EGL_NONE, so an
        // attribute that is not in the list is not added. The visual is settled before this pass,
        // which lets EGL_SURFACE_TYPE come before or after EGL_NATIVE_VISUAL_ID. Surface bits are
        // added with OR, keeping those already set.
        for (EGLint *p = list; *p != EGL_NONE; p += 2) {
            if (p[0] == EGL_NATIVE_VISUAL_ID)
                p[1] = visual;
            else if (p[0] == EGL_NATIVE_VISUAL_TYPE)
                p[1] = -1;
            else if (p[0] == EGL_SURFACE_TYPE && visual != -1)
                p[1] |= EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT;
        }
    }
}

// The names are separated by spaces. The import extension is served by
// egl_winsys_gbm_buffer_from_client, so the two have to change together.
static const char *egl_winsys_gbm_get_extension_string(void)
{
    return "EGL_KHR_partial_update EGL_EXT_image_dma_buf_import";
}

// Binds a gbm_surface to a new window. From the retain onwards each failure path must release the
// surface again; on success that same reference passes to the window record and is held until
// egl_winsys_gbm_window_delete.
static EGLint egl_winsys_gbm_window_new(void *winsys_display, void *native_window, eglp_surface *,
                                        EGLConfig config, void **window, uint32_t flags)
{
    egl_winsys_gbm_display *d = static_cast<egl_winsys_gbm_display *>(winsys_display);
    gbm_surface *surface = static_cast<gbm_surface *>(native_window);
    *window = nullptr;
    if (flags)
        return EGL_BAD_ALLOC;
    /* A destroyed gbm_surface is refused without being looked at. */
    surface = gbmp_surface_retain_live(surface);
    if (!surface)
        return EGL_BAD_NATIVE_WINDOW;
    // A non-null egl_display means the surface already has a window. The acquire load pairs with
    // the release stores made when a window is created or deleted.
    if (__atomic_load_n(&surface->egl_display, __ATOMIC_ACQUIRE)) {
        gbmp_surface_release(surface);
        return EGL_BAD_NATIVE_WINDOW;
    }
    // The surface's pixel format was fixed by whoever created it, so a config that cannot render
    // to it is refused here, before anything in the surface is changed.
    if (!config_compatible_with_format(d->display, config, surface->pixel_format)) {
        gbmp_surface_release(surface);
        return EGL_BAD_MATCH;
    }
    egl_winsys_gbm_window *w = static_cast<egl_winsys_gbm_window *>(malloc(sizeof(*w)));
    if (!w) {
        gbmp_surface_release(surface);
        return EGL_BAD_ALLOC;
    }
    w->surface = surface; /* the window's reference */
    // The config is written before egl_display is published. A thread that sees the display
    // through an acquire load therefore sees the matching config too.
    surface->egl_config = config;
    __atomic_store_n(&surface->egl_display, d->display, __ATOMIC_RELEASE);
    *window = w;
    return EGL_SUCCESS;
}

// The order matters: the colour buffers go while the surface is still marked as bound, clearing
// egl_display then lets another window bind it, and the reference is dropped last because the
// surface may not outlive that call.
static void egl_winsys_gbm_window_delete(void *, void *window)
{
    egl_winsys_gbm_window *w = static_cast<egl_winsys_gbm_window *>(window);
    gbmp_surface_release_color_buffers(w->surface);
    __atomic_store_n(&w->surface->egl_display, (eglp_display *)nullptr, __ATOMIC_RELEASE);
    gbmp_surface_release(w->surface);
    free(w);
}

// The buffer gets an extra reference for the caller. When the surface has none to give, *out is
// null and the result is EGL_BAD_ALLOC.
static EGLint egl_winsys_gbm_window_get_buffer(void *, void *window, egl_color_buffer **out)
{
    egl_color_buffer *buffer = gbmp_surface_get_color_buffer(static_cast<egl_winsys_gbm_window *>(window)->surface);
    *out = buffer ? egl_color_buffer_retain(buffer) : nullptr;
    return buffer ? EGL_SUCCESS : EGL_BAD_ALLOC;
}

static int egl_winsys_gbm_window_post_buffer(void *, void *window, egl_color_buffer *buffer, EGLint,
                                             const EGLint *)
{
    uintptr_t bo = 0;
    // User property 4 carries the gbm_bo pointer as an integer. It leads from the colour buffer
    // EGL rendered into back to the object that the surface queues.
    egl_color_buffer_user_property_get(buffer, 4, &bo);
    gbmp_surface_queue(static_cast<egl_winsys_gbm_window *>(window)->surface, reinterpret_cast<gbm_bo *>(bo));
    return 1;
}

// Same packing as EGLP_FOURCC but unsigned, to match the uint32_t column it fills: 'A', 'R', '2',
// '4' gives 0x34325241.
#define EGLP_DRM(a, b, c, d) ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))

/* dma-buf import: fourccs and their pixel-format words. */
static const struct {
    uint32_t fourcc;
    // Zero is taken as "not found" by the lookup, so no row may use it. The YUV rows are kept
    // apart because only their words receive colour space and range bits.
    uint64_t word;
} egl_winsys_gbm_rgb_formats[] = {
    { EGLP_DRM('C', '8', ' ', ' '), 0x10a3a00 }, { EGLP_DRM('A', 'R', '1', '2'), 0x10ba60a },
    { EGLP_DRM('A', 'B', '1', '2'), 0x10ba688 }, { EGLP_DRM('R', 'A', '1', '2'), 0x10ba053 },
    { EGLP_DRM('B', 'A', '1', '2'), 0x10ba0d1 }, { EGLP_DRM('A', 'R', '1', '5'), 0x104160a },
    { EGLP_DRM('A', 'B', '1', '5'), 0x1041688 }, { EGLP_DRM('R', 'A', '1', '5'), 0x1042688 },
    { EGLP_DRM('B', 'A', '1', '5'), 0x104260a }, { EGLP_DRM('R', 'G', '1', '6'), 0x1040a0a },
    { EGLP_DRM('B', 'G', '1', '6'), 0x1040a88 }, { EGLP_DRM('R', 'G', '2', '4'), 0x10b3a0a },
    { EGLP_DRM('B', 'G', '2', '4'), 0x10b3a88 }, { EGLP_DRM('X', 'R', '2', '4'), 0x10bba0a },
    { EGLP_DRM('X', 'B', '2', '4'), 0x10bba88 }, { EGLP_DRM('R', 'X', '2', '4'), 0x10bba53 },
    { EGLP_DRM('B', 'X', '2', '4'), 0x10bbad1 }, { EGLP_DRM('A', 'R', '2', '4'), 0x10bb60a },
    { EGLP_DRM('A', 'B', '2', '4'), 0x10bb688 }, { EGLP_DRM('R', 'A', '2', '4'), 0x10bb053 },
    { EGLP_DRM('B', 'A', '2', '4'), 0x10bb0d1 }, { EGLP_DRM('A', 'B', '3', '0'), 0x1043688 },
}, egl_winsys_gbm_yuv_formats[] = {
    { EGLP_DRM('Y', 'U', 'Y', 'V'), 0x1022a88 }, { EGLP_DRM('N', 'V', '1', '2'), 0x1026a88 },
    { EGLP_DRM('N', 'V', '1', '6'), 0x1032a88 }, { EGLP_DRM('N', 'V', '2', '1'), 0x1026a50 },
    { EGLP_DRM('Y', 'V', '1', '2'), 0x1027a88 },
};
// Adding or removing an RGB row means changing this count as well.
static_assert(sizeof(egl_winsys_gbm_rgb_formats) / sizeof(egl_winsys_gbm_rgb_formats[0]) == 22, "RGB rows");

// Turns an attribute list into a colour buffer over up to three dma-buf planes. Nothing is
// allocated before the final wrap call, so the early returns have nothing to undo, and *out stays
// null on all of them.
static EGLint egl_winsys_gbm_import_dma_buf(void *winsys_display, EGLClientBuffer client,
                                            const EGLint *attributes, egl_color_buffer **out)
{
    egl_winsys_gbm_display *d = static_cast<egl_winsys_gbm_display *>(winsys_display);
    *out = nullptr;
    // The import extension describes the image wholly by attributes and requires a null client
    // buffer.
    if (client)
        return EGL_BAD_PARAMETER;
    EGLint width, height, fourcc;
    if (!eglp_attribute_list_find(attributes, EGL_WIDTH, &width) ||
        !eglp_attribute_list_find(attributes, EGL_HEIGHT, &height) ||
        !eglp_attribute_list_find(attributes, EGL_LINUX_DRM_FOURCC_EXT, &fourcc) || width < 0 || height < 0 ||
        fourcc == 0)
        return EGL_BAD_PARAMETER;
    // Without hints a YUV image is read as Rec. 601 with narrow range. The hints are validated for
    // RGB formats too, although they alter only YUV words.
    EGLint space = EGL_ITU_REC601_EXT, range = EGL_YUV_NARROW_RANGE_EXT, siting;
    eglp_attribute_list_find(attributes, EGL_YUV_COLOR_SPACE_HINT_EXT, &space);
    eglp_attribute_list_find(attributes, EGL_SAMPLE_RANGE_HINT_EXT, &range);
    if ((space != EGL_ITU_REC601_EXT && space != EGL_ITU_REC709_EXT && space != EGL_ITU_REC2020_EXT) ||
        (range != EGL_YUV_FULL_RANGE_EXT && range != EGL_YUV_NARROW_RANGE_EXT))
        return EGL_BAD_ATTRIBUTE;
    // Siting hints are checked for a legal value and then dropped; they do not reach the format
    // word.
    for (EGLint hint : { EGL_YUV_CHROMA_HORIZONTAL_SITING_HINT_EXT, EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT })
        if (eglp_attribute_list_find(attributes, hint, &siting) && siting != EGL_YUV_CHROMA_SITING_0_EXT &&
            siting != EGL_YUV_CHROMA_SITING_0_5_EXT)
            return EGL_BAD_ATTRIBUTE;

    uint64_t word = 0;
    for (const auto &row : egl_winsys_gbm_rgb_formats)
        if (row.fourcc == (uint32_t)fourcc) {
            word = row.word;
            break;
        }
    if (!word) {
        for (const auto &row : egl_winsys_gbm_yuv_formats)
            if (row.fourcc == (uint32_t)fourcc) {
                word = row.word;
                break;
            }
        if (!word)
            return EGL_BAD_MATCH;
        // Rec. 709 sets bit 35 and full range sets bit 34. NV12 with both goes from 0x1026a88 to
        // 0xc01026a88, and narrow Rec. 601 leaves the word as it is in the table.
        int full = range == EGL_YUV_FULL_RANGE_EXT;
        if (space == EGL_ITU_REC709_EXT)
            word |= (1ull << 35) | (full ? 1ull << 34 : 0);
        else if (full)
            word |= 1ull << 34;
    }
    uint32_t planes = cobj_format_get_plane_count(word);
    // The plane loop and its attributes cover three planes, so a word with any other count is
    // refused before desc is filled.
    if (planes < 1 || planes > 3)
        return EGL_BAD_MATCH;
    int yv12 = (uint32_t)fourcc == EGLP_DRM('Y', 'V', '1', '2');
    // These formats have half as many chroma rows as luma rows. NV16 is left out because its
    // chroma plane has full height.
    int chroma_halved = yv12 || (uint32_t)fourcc == EGLP_DRM('N', 'V', '1', '2') ||
                        (uint32_t)fourcc == EGLP_DRM('N', 'V', '2', '1');
    egl_color_buffer_planes desc = {};
    int bottom_up = 0, top_down = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        EGLint fd, offset, pitch;
        // The fd, offset and pitch tokens of one plane are consecutive and the next plane's follow
        // directly, hence the step of 3.
        int has_fd = eglp_attribute_list_find(attributes, EGL_DMA_BUF_PLANE0_FD_EXT + 3 * (EGLint)i, &fd);
        int has_offset = eglp_attribute_list_find(attributes, EGL_DMA_BUF_PLANE0_OFFSET_EXT + 3 * (EGLint)i, &offset);
        int has_pitch = eglp_attribute_list_find(attributes, EGL_DMA_BUF_PLANE0_PITCH_EXT + 3 * (EGLint)i, &pitch);
        // Attributes for a plane the format does not have are an error, not ignored. That is why
        // the loop runs to 3 and not just to planes.
        if (i >= planes) {
            if (has_fd || has_offset || has_pitch)
                return EGL_BAD_ATTRIBUTE;
            continue;
        }
        if (!has_fd || !has_offset || !has_pitch || fd < 0 || offset < 0)
            return EGL_BAD_PARAMETER;
        /* YV12 keeps V before U: plane 1's attributes fill the third record. */
        uint32_t slot = yv12 && i > 0 ? 3 - i : i;
        // A negative pitch describes an image stored bottom row first, with offset naming the top
        // row. It is rewritten as a positive stride from the lowest row: 4 rows, pitch -32 and
        // offset 96 become stride 32 and offset 96 - 32 * 3 = 0. The flag given to the wrap call
        // covers the whole image, so planes with mixed directions are refused.
        if (pitch < 0) {
            if (top_down)
                return EGL_BAD_PARAMETER;
            bottom_up = 1;
            int64_t rows = i > 0 && chroma_halved ? height / 2 : height;
            // Widened before negating, since the most negative 32-bit pitch has no positive 32-bit
            // counterpart; the INT32_MAX test below rejects it.
            int64_t stride = -(int64_t)pitch;
            int64_t moved = (int64_t)offset - stride * (rows - 1);
            /* Refused before narrowing: a first row before the dma-buf's
             * start may lie below -2^31 and would wrap to a valid-looking
             * offset. */
            if (moved < 0 || stride > INT32_MAX)
                return EGL_BAD_ALLOC;
            pitch = (EGLint)stride;
            offset = (EGLint)moved;
        } else {
            if (bottom_up)
                return EGL_BAD_PARAMETER;
            top_down = 1;
        }
        desc.offsets[slot] = offset;
        desc.strides[slot] = pitch;
        desc.fds[slot] = fd;
        desc.import_types[slot] = BASE_MEM_IMPORT_TYPE_DMA_BUF;
    }
    egl_color_buffer *buffer = egl_color_buffer_wrap_external_planar(
        d->display, &desc, (uint32_t)width, (uint32_t)height, nullptr, word, (uint32_t)bottom_up, 0, 0, 0,
        nullptr);
    if (!buffer)
        return EGL_BAD_ALLOC;
    *out = buffer;
    return EGL_SUCCESS;
}

// The dma-buf target is the one kind of client buffer accepted. *out is cleared on refusal here,
// and the import clears it for itself.
static EGLint egl_winsys_gbm_buffer_from_client(void *winsys_display, EGLenum target, EGLConfig,
                                                EGLClientBuffer client, const EGLint *attributes,
                                                egl_color_buffer **out)
{
    if (target != EGL_LINUX_DMA_BUF_EXT) {
        *out = nullptr;
        return EGL_BAD_PARAMETER;
    }
    return egl_winsys_gbm_import_dma_buf(winsys_display, client, attributes, out);
}

// Answers width and height from the surface; -1 stands for any other attribute.
static EGLint egl_winsys_gbm_window_query(void *window, EGLint attribute)
{
    gbm_surface *surface = static_cast<egl_winsys_gbm_window *>(window)->surface;
    if (attribute == EGL_WIDTH)
        return (EGLint)surface->width;
    if (attribute == EGL_HEIGHT)
        return (EGLint)surface->height;
    return -1;
}

// The attribute is judged before the target: an unknown one gives EGL_BAD_PARAMETER, a known one
// with another target EGL_BAD_MATCH. The range test works because the tokens from the fourcc to
// the vertical siting hint are consecutive, with the plane attributes and other hints between
// them.
static EGLint egl_winsys_gbm_image_check_attribute(EGLenum target, EGLint attribute)
{
    if (attribute != EGL_WIDTH && attribute != EGL_HEIGHT &&
        !(attribute >= EGL_LINUX_DRM_FOURCC_EXT && attribute <= EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT))
        return EGL_BAD_PARAMETER;
    return target == EGL_LINUX_DMA_BUF_EXT ? EGL_SUCCESS : EGL_BAD_MATCH;
}

// The string still belongs to the display record and is valid until egl_winsys_gbm_display_delete.
static const char *egl_winsys_gbm_display_get_busid(void *winsys_display)
{
    return static_cast<egl_winsys_gbm_display *>(winsys_display)->busid;
}

static EGLint egl_winsys_gbm_display_auth_magic(void *winsys_display, uint32_t magic)
{
    egl_winsys_gbm_display *d = static_cast<egl_winsys_gbm_display *>(winsys_display);
    /* drmAuthMagic is the DRM AUTH_MAGIC request on the device. */
    uint32_t arg = magic;
    // The request number encodes a four-byte argument, so arg has to stay a 32-bit integer.
    return base_platform_get_ops()->drm_ioctl(d->device->fd, 0x40046411ul, &arg) == 0 ? EGL_SUCCESS
                                                                                    : EGL_BAD_ACCESS;
}

static egl_winsys_implementation egl_winsys_gbm_table(void)
{
    // Starts zeroed, so an entry that is not assigned below stays null.
    egl_winsys_implementation t = {};
    t.display_check = egl_winsys_gbm_display_check;
    t.display_new = egl_winsys_gbm_display_new;
    t.display_delete = egl_winsys_gbm_display_delete;
    t.display_set_configs = egl_winsys_gbm_set_config_native_visuals;
    t.extension_names = egl_winsys_gbm_get_extension_string;
    t.window_new = egl_winsys_gbm_window_new;
    t.window_delete = egl_winsys_gbm_window_delete;
    t.window_get_buffer = egl_winsys_gbm_window_get_buffer;
    t.window_post_buffer = egl_winsys_gbm_window_post_buffer;
    t.buffer_from_client = egl_winsys_gbm_buffer_from_client;
    t.window_query = egl_winsys_gbm_window_query;
    t.image_check_attribute = egl_winsys_gbm_image_check_attribute;
    t.display_get_busid = egl_winsys_gbm_display_get_busid;
    t.display_auth_magic = egl_winsys_gbm_display_auth_magic;
    return t;
}
// Filled once during static initialisation and constant afterwards. Both getters return its
// address, which callers must not free.
static const egl_winsys_implementation egl_winsys_gbm = egl_winsys_gbm_table();

const egl_winsys_implementation *egl_winsys_get_implementation(void)
{
    return &egl_winsys_gbm;
}

const egl_winsys_implementation *egl_winsys_get_implementation_gbm(void)
{
    return &egl_winsys_gbm;
}
