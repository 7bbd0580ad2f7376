/* The GPU properties block: reading the kernel's property list, the
 * compatibility check and the GPU's model name. */
#include <stdlib.h>
#include <string.h>

#include "base/src/zuno_base_priv.h"
#include "cdbg/zuno_cdbg.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

/* Where each kernel property id lands in base_gpu_props, at which width. */
struct basep_prop_field {
    uint16_t id;
    // Byte offset within base_gpu_props, where the parser writes.
    uint16_t offset;
    uint8_t size;
};

// Taking the width from the field itself keeps the table right when a field's type changes.
#define BASEP_PROP(id, field) { id, (uint16_t)offsetof(base_gpu_props, field), \
                                (uint8_t)sizeof(((base_gpu_props *)nullptr)->field) }
#define BASEP_PROP_ARRAY(id, field, index) { id, \
    (uint16_t)(offsetof(base_gpu_props, field) + (index) * sizeof(uint32_t)), 4 }
// Ids 64 to 79 fill the masks of groups 0 to 15. The offset is that of the group itself, so
// core_mask must stay the first member of base_core_group and 8 bytes wide.
#define BASEP_PROP_CORE_MASK(index) { 64 + (index), \
    (uint16_t)(offsetof(base_gpu_props, core_groups) + (index) * sizeof(base_core_group)), 8 }

// The order is free, because lookup is a linear search, but ids must be unique since the first
// match wins. Ids without an entry, such as 5 and 7, are skipped by the parser.
static const basep_prop_field basep_prop_fields[] = {
    BASEP_PROP(1, gpu_id), BASEP_PROP(2, version_status), BASEP_PROP(3, minor_revision),
    BASEP_PROP(4, major_revision), BASEP_PROP(6, prop_6), BASEP_PROP(8, prop_8),
    BASEP_PROP(9, prop_9), BASEP_PROP(10, prop_10), BASEP_PROP(11, prop_11),
    BASEP_PROP(80, prop_80), BASEP_PROP(12, prop_12), BASEP_PROP(82, prop_82),
    BASEP_PROP(13, prop_13), BASEP_PROP(14, prop_14), BASEP_PROP(15, prop_15),
    BASEP_PROP(16, prop_16), BASEP_PROP(17, prop_17), BASEP_PROP(18, prop_18),
    BASEP_PROP(19, prop_19), BASEP_PROP(20, prop_20), BASEP_PROP(21, prop_21),
    BASEP_PROP(22, prop_22), BASEP_PROP(23, prop_23), BASEP_PROP(24, prop_24),
    BASEP_PROP(84, prop_84), BASEP_PROP(25, prop_25), BASEP_PROP(26, prop_26),
    BASEP_PROP(27, prop_27), BASEP_PROP(28, prop_28),
    BASEP_PROP_ARRAY(29, prop_29_54, 0), BASEP_PROP_ARRAY(30, prop_29_54, 1),
    BASEP_PROP_ARRAY(31, prop_29_54, 2), BASEP_PROP_ARRAY(32, prop_29_54, 3),
    BASEP_PROP_ARRAY(33, prop_29_54, 4), BASEP_PROP_ARRAY(34, prop_29_54, 5),
    BASEP_PROP_ARRAY(35, prop_29_54, 6), BASEP_PROP_ARRAY(36, prop_29_54, 7),
    BASEP_PROP_ARRAY(37, prop_29_54, 8), BASEP_PROP_ARRAY(38, prop_29_54, 9),
    BASEP_PROP_ARRAY(39, prop_29_54, 10), BASEP_PROP_ARRAY(40, prop_29_54, 11),
    BASEP_PROP_ARRAY(41, prop_29_54, 12), BASEP_PROP_ARRAY(42, prop_29_54, 13),
    BASEP_PROP_ARRAY(43, prop_29_54, 14), BASEP_PROP_ARRAY(44, prop_29_54, 15),
    BASEP_PROP_ARRAY(45, prop_29_54, 16), BASEP_PROP_ARRAY(46, prop_29_54, 17),
    BASEP_PROP_ARRAY(47, prop_29_54, 18), BASEP_PROP_ARRAY(48, prop_29_54, 19),
    BASEP_PROP_ARRAY(49, prop_29_54, 20), BASEP_PROP_ARRAY(50, prop_29_54, 21),
    BASEP_PROP_ARRAY(51, prop_29_54, 22), BASEP_PROP_ARRAY(52, prop_29_54, 23),
    BASEP_PROP_ARRAY(53, prop_29_54, 24), BASEP_PROP_ARRAY(54, prop_29_54, 25),
    BASEP_PROP(81, prop_81), BASEP_PROP(55, prop_55), BASEP_PROP(56, prop_56),
    BASEP_PROP(57, prop_57), BASEP_PROP(58, prop_58), BASEP_PROP(59, prop_59),
    BASEP_PROP(60, prop_60), BASEP_PROP(83, prop_83), BASEP_PROP(61, group_count),
    BASEP_PROP(62, core_group_count), BASEP_PROP(63, prop_63),
    BASEP_PROP_CORE_MASK(0), BASEP_PROP_CORE_MASK(1), BASEP_PROP_CORE_MASK(2),
    BASEP_PROP_CORE_MASK(3), BASEP_PROP_CORE_MASK(4), BASEP_PROP_CORE_MASK(5),
    BASEP_PROP_CORE_MASK(6), BASEP_PROP_CORE_MASK(7), BASEP_PROP_CORE_MASK(8),
    BASEP_PROP_CORE_MASK(9), BASEP_PROP_CORE_MASK(10), BASEP_PROP_CORE_MASK(11),
    BASEP_PROP_CORE_MASK(12), BASEP_PROP_CORE_MASK(13), BASEP_PROP_CORE_MASK(14),
    BASEP_PROP_CORE_MASK(15), BASEP_PROP(85, tiler_levels),
};

static const basep_prop_field *basep_prop_find(uint32_t id)
{
    for (const basep_prop_field &f : basep_prop_fields)
        if (f.id == id)
            return &f;
    return nullptr;
}

// Builds the value byte by byte, so the source needs no alignment: bytes 34 12 give 0x1234. At
// most 8 bytes fit the result.
static uint64_t basep_read_le(const uint8_t *p, unsigned bytes)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// The list is a run of 4-byte keys, each followed by its value. The low two bits of a key give the
// value's width as a power of two and the rest is the property id. Key 6 means a width of 1 << 2 =
// 4 bytes and id 1, gpu_id; key 0x103 means 8 bytes and id 64, the mask of group 0. Fields that
// are not listed keep what they held.
void base_gpu_props_parse(base_gpu_props *props, const uint8_t *list, size_t size)
{
    size_t pos = 0;
    // The position never passes the size, so this subtraction cannot wrap.
    while (size - pos >= 4) {
        uint32_t key = (uint32_t)basep_read_le(list + pos, 4);
        pos += 4;
        unsigned width = 1u << (key & 3);
        // A value cut off by the end of the list stops the parse; the fields stored before it
        // remain.
        if (size - pos < width)
            break;
        uint64_t value = basep_read_le(list + pos, width);
        pos += width;
        const basep_prop_field *f = basep_prop_find(key >> 2);
        // The position is already past the value, so an unknown property is stepped over and the
        // next key is read correctly.
        if (!f)
            continue;
        /* Little-endian host: the low bytes of the value, truncated to the field. */
        uint8_t *dst = reinterpret_cast<uint8_t *>(props) + f->offset;
        // A field wider than the value gets zeros in its upper bytes; a 2-byte field given
        // 0x12345678 keeps 0x5678.
        for (unsigned i = 0; i < f->size; ++i)
            dst[i] = (uint8_t)(value >> (8 * i));
    }
    // Counts are derived after the loop, once all masks are in place: mask 0xf gives 4 cores, and
    // an empty mask gives 0.
    for (base_core_group &g : props->core_groups)
        g.core_count = (uint16_t)__builtin_popcountll(g.core_mask);
}

// Asks the kernel twice, first with an empty request for the size and then with a buffer of that
// size. The caller clears the properties beforehand, as the parser leaves unlisted ones alone.
int base_gpu_props_read(base_context *ctx, base_gpu_props *props)
{
    base_kernel_gpu_props req = {};
    int needed = basep_ioctl(ctx, BASE_IOCTL_GET_GPUPROPS, &req);
    if (needed < 0)
        return BASE_ERROR_FAILED;
    // A zero-byte allocation may return null, which would look like a lack of memory, so at least
    // one byte is requested.
    uint8_t *buffer = static_cast<uint8_t *>(malloc(needed > 0 ? (size_t)needed : 1));
    if (!buffer)
        return BASE_ERROR_FAILED;
    req.buffer = basep_ptr_to_u64(buffer);
    req.size = (uint32_t)needed;
    req.flags = 0;
    int written = basep_ioctl(ctx, BASE_IOCTL_GET_GPUPROPS, &req);
    if (written < 0) {
        free(buffer);
        return BASE_ERROR_FAILED;
    }
    /* A kernel never reports more than it was given room for; do not trust it. */
    size_t used = (size_t)written < (size_t)needed ? (size_t)written : (size_t)needed;
    base_gpu_props_parse(props, buffer, used);
    free(buffer);
    return BASE_OK;
}

// Reduces a GPU id to a key shared by the variants of one product. Ids up to 0xfff and 0x6956 are
// returned as they are. For others the highest and lowest hex digits of the low 16 bits are kept
// and moved up: 0x7093 becomes 0x7003, then 0x70030000.
uint32_t base_gpu_product_key(uint32_t gpu_id)
{
    if (gpu_id <= 0xfff || gpu_id == 0x6956)
        return gpu_id;
    return (gpu_id & 0xf00f) << 16;
}

/* The GPU the driver is built for. */
#define BASEP_BUILT_PRODUCT_KEY 0x70030000u
#define BASEP_BUILT_MAJOR 0
#define BASEP_BUILT_MINOR 0
#define BASEP_BUILT_STATUS_MIN 0
#define BASEP_BUILT_STATUS_MAX 15

bool base_gpu_compat_check(const base_gpu_props *props, bool verbose, uint32_t device_nr)
{
    // The product is compared by key, so ids that differ only in the middle digits, such as 0x7093
    // and 0x7003, match the same build.
    bool compatible = base_gpu_product_key(props->gpu_id) == BASEP_BUILT_PRODUCT_KEY &&
                      props->major_revision == BASEP_BUILT_MAJOR &&
                      props->minor_revision == BASEP_BUILT_MINOR &&
                      props->version_status <= BASEP_BUILT_STATUS_MAX;
    if (!compatible && verbose) {
        char path[16];
        cutils_cstr_snprintf(path, sizeof(path), "%s%u", BASE_DEVICE_PATH, device_nr);
        cdbg_print_error_message(
            "ERROR: The DDK (built for 0x%x r%dp%d status range [%d..%d]) is not compatible with "
            "this Zuno GPU device, %s detected as 0x%x r%dp%d status %d.",
            BASEP_BUILT_PRODUCT_KEY, BASEP_BUILT_MAJOR, BASEP_BUILT_MINOR, BASEP_BUILT_STATUS_MIN,
            BASEP_BUILT_STATUS_MAX, path, props->gpu_id, props->major_revision,
            props->minor_revision, props->version_status);
    }
    return true;
}

// Whole ids are tried first, then product keys. The returned strings are literals, so the caller
// must not free them.
const char *base_get_gpu_model_name(const base_context *ctx)
{
    const base_gpu_props *p = &ctx->gpu_props;
    switch (p->gpu_id) {
    case 0x6956: return "Zuno-P1";
    // This id covers several models, told apart by core count. In a single group, mask 0x3 has 2
    // cores and gives P2, while 0x7 has 3 and gives P3. More than 4 cores, or more than one group,
    // gives P4.
    case 0x620:
        if (p->group_count <= 1 && p->core_group_count <= 1) {
            if (p->core_groups[0].core_count <= 2)
                return "Zuno-P2";
            if (p->core_groups[0].core_count <= 4)
                return "Zuno-P3";
        }
        return "Zuno-P4";
    case 0x720: return "Zuno-P5";
    case 0x750: return "Zuno-P6";
    case 0x820: return "Zuno-P7";
    case 0x830: return "Zuno-P8";
    case 0x860: return "Zuno-P9";
    case 0x880: return "Zuno-P10";
    default: break;
    }
    // The key of such an id is the id itself, and the keys below are all far larger.
    if (p->gpu_id <= 0xfff)
        return "UNKNOWN";
    switch (base_gpu_product_key(p->gpu_id)) {
    case 0x60000000: return "Zuno-K1";
    case 0x60010000: return "Zuno-K2";
    case 0x70000000: return "Zuno-K3";
    case 0x70010000: return "Zuno-K6";
    case 0x70020000: return "Zuno-K4";
    case 0x70030000: return "Zuno-K5";
    case 0x80000000: return "Zuno-K7";
    case 0x80020000: return "Zuno-K9";
    case 0x90000000: return "Zuno-K8";
    default: return "UNKNOWN";
    }
}

// Points into the context, so it must not be used after the context's storage is gone.
const base_gpu_props *base_get_gpu_props(const base_context *ctx)
{
    return &ctx->gpu_props;
}
