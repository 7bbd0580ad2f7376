/* The tessellation connectivity tables. The tessellation passes do not
 * triangulate patches themselves: they look the connectivity of every band
 * of a tessellated patch up by record number, so the whole content is
 * computed here once per device, when its first tessellation pipeline is
 * created, and no recording or draw ever computes connectivity.
 *
 * A band joins an outer row of vertices O(k) = 128 + k to an inner row
 * I(k) = k; every list is written as triangle strips of those numbers. */
#include <string.h>

#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_priv.h"

uint32_t vkpp_tess_fail_step = VKPP_TESS_STEP_NONE;
uint32_t vkpp_tess_generations = 0;

namespace {

constexpr uint8_t END = 255;

/* A level's vertex positions along one half of a mixed-level row: slot k
 * (1-32) is present at level L when slot_level[k] < L, so level L has L - 1
 * present slots. */
constexpr uint8_t slot_level[33] = {
    0,  32, 16, 8,  17, 4,  18, 9,  19, 2,  20, 10, 21, 5,  22, 11, 23,
    1,  24, 12, 25, 6,  26, 13, 27, 3,  28, 14, 29, 7,  30, 15, 31,
};

inline uint32_t outer(uint32_t k) { return 128u + k; }
inline uint32_t inner(uint32_t k) { return k; }

/* One list under construction; a list that would outgrow a record, or a
 * vertex number that would not fit below the strip end byte, marks the
 * list broken instead of writing further. */
struct tri_list {
    uint8_t t[VKP_TESS_MAX_TRIANGLES][3];
    uint32_t count;
    bool broken;
};

/* Builds into a copy of the list's counters that stays in registers (every
 * store would otherwise reload them), and hands them back at the end. */
struct tri_writer {
    tri_list *list;
    uint32_t n;
    bool broken;

    explicit tri_writer(tri_list *l) : list(l), n(0), broken(false) {}
    ~tri_writer()
    {
        list->count = n;
        list->broken = broken;
    }
    void emit(uint32_t a, uint32_t b, uint32_t c)
    {
        if (n == VKP_TESS_MAX_TRIANGLES || a >= END || b >= END || c >= END) {
            broken = true;
            return;
        }
        uint8_t *t = list->t[n++];
        t[0] = (uint8_t)a;
        t[1] = (uint8_t)b;
        t[2] = (uint8_t)c;
    }
};

enum quad_form { FORM_X, FORM_X_PRIME, FORM_Y };

inline void emit_quad(tri_writer *list, quad_form form, uint32_t k, uint32_t s)
{
    const uint32_t o0 = outer(s + k), o1 = outer(s + k + 1), i0 = inner(k), i1 = inner(k + 1);
    switch (form) {
    case FORM_X:
        list->emit(i0, o0, o1);
        list->emit(i0, o1, i1);
        break;
    case FORM_X_PRIME:
        list->emit(o0, o1, i0);
        list->emit(i0, o1, i1);
        break;
    case FORM_Y:
        list->emit(o0, i1, i0);
        list->emit(o0, o1, i1);
        break;
    }
}

/* Band of level j (1-63) and pattern p (0-2). */
void vkp_tess_band(tri_list *into, uint32_t p, uint32_t j, bool corners)
{
    tri_writer w(into), *list = &w;
    const uint32_t s = corners ? 1u : 0u;
    uint32_t quads = j - 1;
    if (p == 1 && quads < 1)
        quads = 1;
    if (corners)
        list->emit(outer(0), outer(1), inner(0));
    for (uint32_t k = 0; k < quads; ++k) {
        quad_form form;
        if (p == 0) {
            form = FORM_X;
        } else if (p == 1) {
            const uint32_t c = j / 2 > 1 ? j / 2 : 1;
            form = k == c - 1 ? FORM_Y : FORM_X_PRIME;
        } else {
            form = k < j / 2 ? FORM_Y : FORM_X;
        }
        emit_quad(list, form, k, s);
    }
    if (corners)
        list->emit(outer(quads + 1), outer(quads + 2), inner(quads));
}

/* The present slots of every level 0-32, as bit k - 1 of a mask. */
struct slot_masks {
    uint32_t of[33];
    slot_masks()
    {
        for (uint32_t level = 0; level <= 32; ++level) {
            of[level] = 0;
            for (uint32_t k = 1; k <= 32; ++k)
                if (slot_level[k] < level)
                    of[level] |= 1u << (k - 1);
        }
    }
};

/* The two mixed-level forms (inner level li, outer level lo, middle
 * segment m); the odd form has one more inner segment in the middle. */
void vkp_tess_split_band(tri_list *into, const slot_masks &masks, uint32_t li, uint32_t lo,
                         uint32_t m, bool odd)
{
    tri_writer w(into), *list = &w;
    uint32_t i = 0, o = 0;
    const uint32_t in = masks.of[li], out = masks.of[lo];
    auto inner_step = [&] {
        list->emit(inner(i), outer(o), inner(i + 1));
        ++i;
    };
    auto outer_step = [&] {
        list->emit(outer(o), outer(o + 1), inner(i));
        ++o;
    };
    if (lo != 0)
        outer_step();
    for (uint32_t slots = in | out; slots; slots &= slots - 1) {
        const uint32_t bit = slots & -slots;
        if (in & bit)
            inner_step();
        if (out & bit)
            outer_step();
    }
    if (odd)
        inner_step();
    if (m == 1) {
        list->emit(inner(i), outer(o), outer(o + 1));
        ++o;
    }
    for (uint32_t slots = in | out; slots; slots &= ~(1u << (31 - __builtin_clz(slots)))) {
        const uint32_t bit = 1u << (31 - __builtin_clz(slots));
        if (out & bit)
            outer_step();
        if (in & bit)
            inner_step();
    }
    if (lo != 0)
        list->emit(outer(o), outer(o + 1), inner(i));
}

/* The vertex of t after the directed edge (p, q), or -1 when t lacks it.
 * Without branches: which edge matches is data the predictor cannot learn. */
inline int after_edge(const uint8_t *t, uint8_t p, uint8_t q)
{
    const int m0 = (t[0] == p) & (t[1] == q);
    const int m1 = (t[1] == p) & (t[2] == q);
    const int m2 = (t[2] == p) & (t[0] == q);
    const int v = m0 ? t[2] : m1 ? t[0] : t[1];
    return (m0 | m1 | m2) ? v : -1;
}

/* A start from triangle a followed by b: the first directed edge (p, q) of
 * a, in the order (a1, a2), (a2, a0), (a0, a1), that b holds reversed. */
inline bool strip_start(const uint8_t *a, const uint8_t *b, uint8_t s[4])
{
    static const uint8_t order[3][3] = { { 0, 1, 2 }, { 1, 2, 0 }, { 2, 0, 1 } };
    for (const uint8_t *e : order) {
        const int y = after_edge(b, a[e[2]], a[e[1]]);
        if (y >= 0) {
            s[0] = a[e[0]];
            s[1] = a[e[1]];
            s[2] = a[e[2]];
            s[3] = (uint8_t)y;
            return true;
        }
    }
    return false;
}

/* Half 0's form of a list: every triangle's second and third vertex
 * swapped (applied twice, the list as generated). */
void swap_list(tri_list *list)
{
    for (uint32_t n = 0; n < list->count; ++n) {
        const uint8_t v = list->t[n][1];
        list->t[n][1] = list->t[n][2];
        list->t[n][2] = v;
    }
}

/* The renumbered form: every inner vertex v becomes 127 - v (applied
 * twice, the list as it was). It commutes with the swap. */
void renumber_list(tri_list *list)
{
    for (uint32_t n = 0; n < list->count; ++n)
        for (uint8_t &v : list->t[n])
            if (v < 128)
                v = (uint8_t)(127 - v);
}

/* Writes `list` into record r of `connectivity` and its length bytes. An
 * empty list writes nothing. */
bool write_list(uint8_t *connectivity, uint8_t *lengths, uint32_t r, const tri_list *list)
{
    if (list->broken)
        return false;
    if (list->count == 0)
        return true;
    uint8_t *record = connectivity + (size_t)r * VKP_TESS_RECORD_BYTES;
    const uint32_t bytes = vkp_tess_strip_encode(list->t, list->count, record + 4,
                                                 VKP_TESS_MAX_STRIP_BYTES);
    if (bytes == 0)
        return false;
    const uint32_t first = bytes - 1;
    memcpy(record, &first, 4);
    lengths[r] = (uint8_t)first;
    lengths[VKP_TESS_RECORDS + r] = (uint8_t)list->count;
    return true;
}

void write_raw(uint8_t *connectivity, uint8_t *lengths, uint32_t r, const uint8_t *bytes,
               uint32_t count, int triangles)
{
    uint8_t *record = connectivity + (size_t)r * VKP_TESS_RECORD_BYTES;
    const uint32_t first = count - 1;
    memcpy(record, &first, 4);
    memcpy(record + 4, bytes, count);
    lengths[r] = (uint8_t)first;
    if (triangles >= 0)
        lengths[VKP_TESS_RECORDS + r] = (uint8_t)triangles;
}

} // namespace

uint32_t vkp_tess_strip_encode(const uint8_t (*t)[3], uint32_t count, uint8_t *out,
                               uint32_t capacity)
{
    /* At most four bytes a triangle: strips are built in a buffer of the
     * worst case and copied out when they fit. */
    if (count == 0 || count > VKP_TESS_MAX_TRIANGLES)
        return 0;
    uint8_t bytes[4 * VKP_TESS_MAX_TRIANGLES];
    uint32_t size = 0;
    auto alone = [&](const uint8_t *x) {
        bytes[size] = x[0];
        bytes[size + 1] = x[1];
        bytes[size + 2] = x[2];
        bytes[size + 3] = END;
        size += 4;
    };
    uint32_t i = 0;
    uint8_t s[4];
    while (count - i >= 2) {
        /* Look-ahead: when the next two triangles start a strip that the
         * one after them continues, this one stands alone. */
        if (count - i >= 4 && strip_start(t[i + 1], t[i + 2], s) &&
            after_edge(t[i + 3], s[2], s[3]) >= 0) {
            alone(t[i]);
            i += 1;
            continue;
        }
        if (!strip_start(t[i], t[i + 1], s)) {
            alone(t[i]);
            i += 1;
            continue;
        }
        memcpy(bytes + size, s, 4);
        size += 4;
        i += 2;
        uint8_t before_last = s[2], last = s[3];
        for (uint32_t n = 2; i < count; ++n, ++i) {
            const int v = n % 2 == 0 ? after_edge(t[i], before_last, last)
                                     : after_edge(t[i], last, before_last);
            if (v < 0)
                break;
            bytes[size++] = (uint8_t)v;
            before_last = last;
            last = (uint8_t)v;
        }
        bytes[size++] = END;
    }
    if (count - i == 1)
        alone(t[i]);
    if (size > capacity)
        return 0;
    memcpy(out, bytes, size);
    return size;
}

int vkp_tess_tables_generate(uint8_t *connectivity, uint8_t *lengths)
{
    tri_list list;
    const slot_masks masks;
    bool ok = true;
    const uint32_t h1 = VKP_TESS_HALF_RECORDS;
    auto put = [&](uint32_t r) { ok = write_list(connectivity, lengths, r, &list) && ok; };
    /* Every list is built once and written as generated into half 1, then
     * swapped into half 0. */
    auto put_both = [&](uint32_t r) {
        put(h1 + r);
        swap_list(&list);
        put(r);
    };
    for (uint32_t p = 0; p < 3; ++p) {
        for (uint32_t j = 1; j <= 63; ++j) {
            vkp_tess_band(&list, p, j, true);
            put_both(VKP_TESS_BAND_CORNERS(p, j));
            vkp_tess_band(&list, p, j, false);
            put_both(VKP_TESS_BAND(p, j));
            /* Swapped now: renumbered, half 0's form; swapped back, half 1's. */
            renumber_list(&list);
            put(VKP_TESS_BAND_RENUMBERED(p, j));
            swap_list(&list);
            put(h1 + VKP_TESS_BAND_RENUMBERED(p, j));
        }
    }
    for (uint32_t i = 1; i <= 32; ++i) {
        for (uint32_t a = 1; a <= 32; ++a) {
            for (uint32_t m = 0; m < 2; ++m) {
                vkp_tess_split_band(&list, masks, i, a - m, m, false);
                put_both(VKP_TESS_MIXED_EVEN(a, i, m));
                vkp_tess_split_band(&list, masks, i - 1, a - m, m, true);
                put_both(VKP_TESS_MIXED_ODD(a, i, m));
            }
        }
    }
    for (uint32_t half = 0; half < 2; ++half) {
        const uint32_t h = half * VKP_TESS_HALF_RECORDS;
        uint8_t bytes[67];
        for (uint32_t n = 0; n <= 65; ++n) {
            for (uint32_t k = 0; k < n; ++k)
                bytes[k] = (uint8_t)k;
            bytes[n] = END;
            /* The count of a point list is its point count. */
            write_raw(connectivity, lengths, h + VKP_TESS_POINTS(n), bytes, n + 1, -1);
        }
        static const uint8_t quads[2][5] = { { 0, 3, 1, 2, END }, { 0, 1, 3, 2, END } };
        static const uint8_t triangles[2][4] = { { 0, 2, 1, END }, { 0, 1, 2, END } };
        write_raw(connectivity, lengths, h + VKP_TESS_QUAD, quads[half], 5, 2);
        write_raw(connectivity, lengths, h + VKP_TESS_TRIANGLE, triangles[half], 4, 1);
    }
    return ok ? VKP_OK : VKP_ERROR_FAILED;
}

/* ---- Device tables -------------------------------------------------------- */

void vkp_tess_tables_init(vkp_tess_tables *tables)
{
    tables->connectivity = cmem_hmem_handle{};
    tables->lengths = cmem_hmem_handle{};
    tables->descriptors = cmem_hmem_handle{};
    tables->buffer_record = 0;
    tables->attribute_records = 0;
    tables->extra_attribute_records = 0;
    tables->misalignment = 0;
    tables->ready = 0;
    tables->mutex_ready = vkpp_tess_fail_step != VKPP_TESS_STEP_MUTEX &&
                          pthread_mutex_init(&tables->mutex, nullptr) == 0;
}

void vkp_tess_tables_term(vkp_tess_tables *tables)
{
    if (tables->mutex_ready) {
        pthread_mutex_destroy(&tables->mutex);
        tables->mutex_ready = 0;
    }
}

namespace {

int tess_alloc(cmem_hmem_heap *heap, cmem_hmem_handle *handle, uint64_t size,
               uint32_t align_exponent, uint32_t step)
{
    if (vkpp_tess_fail_step == step) {
        *handle = cmem_hmem_handle{};
        return VKP_ERROR_GPU_MEMORY;
    }
    return cmem_hmem_alloc(heap, handle, size, align_exponent);
}

int tess_map(cmem_hmem_handle *handle, cmem_mapping *mapping, uint32_t step)
{
    if (vkpp_tess_fail_step == step) {
        *mapping = cmem_mapping{};
        return VKP_ERROR_HOST_MEMORY;
    }
    return cmem_hmem_map(handle, mapping);
}

/* The buffer record and the 22 attribute records through which the passes
 * read the connectivity table (and, at the other buffer indices, their own
 * buffers). */
int vkp_tess_tables_write_descriptors(vkp_tess_tables *tables, cmem_hmem_heap *meta_heap)
{
    int status = tess_alloc(meta_heap, &tables->descriptors, VKP_TESS_DESCRIPTOR_BYTES, 5,
                            VKPP_TESS_STEP_DESCRIPTOR_ALLOC);
    if (status != VKP_OK)
        return status;
    cmem_mapping mapping;
    status = tess_map(&tables->descriptors, &mapping, VKPP_TESS_STEP_DESCRIPTOR_MAP);
    if (status != VKP_OK) {
        cmem_hmem_free(&tables->descriptors);
        return status;
    }
    const uint64_t gpu = tables->descriptors.gpu_va;
    const uint64_t records = (gpu + 31u) & ~31ull;
    uint8_t *base = static_cast<uint8_t *>(mapping.cpu) + (records - gpu);
    memset(base, 0, 192);

    const uint64_t table = tables->connectivity.gpu_va;
    tables->misalignment = (uint32_t)(table & 63u);
    vkp_attribute_buffer_record buffer;
    vkp_attribute_record first;
    vkp_attribute_view_set(&buffer, &first, 0, table, VKP_TESS_CONNECTIVITY_BYTES, 4,
                           vkp_format_integer_attribute(3, 4, 1));
    memcpy(base, &buffer, sizeof(buffer));

    const uint32_t uint1 = vkp_format_integer_attribute(5, 1, 1);
    const uint32_t uint2 = vkp_format_integer_attribute(5, 2, 1);
    const uint32_t uint4 = vkp_format_integer_attribute(5, 4, 1);
    const uint32_t float2 = vkp_format_float_attribute(5, 2);
    const uint32_t float4 = vkp_format_float_attribute(5, 4);
    const struct { uint32_t buffer, format, offset; } slots[18] = {
        { 0, vkp_format_integer_attribute(3, 4, 1), tables->misalignment },
        { 1, float4, 0 },  /* tess_level_outer */
        { 1, float2, 16 }, /* tess_level_inner */
        { 3, float4, 0 },  /* primitive_bbox_min */
        { 3, float4, 16 }, /* primitive_bbox_max */
        { 5, uint2, 0 },   /* processed_patch_info */
        { 6, uint4, 0 },   /* patch_size */
        { 7, uint4, 0 },   /* patch_offset */
        { 8, uint4, 0 },   /* block_sum */
        { 9, uint4, 0 },   /* block_block_sum */
        { 10, uint4, 0 },  /* index_record */
        { 11, uint4, 0 },  /* point_record */
        { 12, uint1, 0 },  /* index_buffer_uint */
        { 13, uint1, 0 },  /* point_buffer_uint */
        { 14, uint1, 0 },  /* point_to_patch_uint */
        /* The wide views of buffers 12-14: an element's stride is its
         * buffer record's, so each has a record of its own (15-17), which
         * the allocator points at the same memory. */
        { 15, uint4, 0 },  /* index_buffer_uvec4 */
        { 16, uint2, 0 },  /* point_buffer_uvec2 */
        { 17, uint4, 0 },  /* point_to_patch_uvec4 */
    };
    vkp_attribute_record attributes[22];
    for (uint32_t k = 0; k < 18; ++k)
        attributes[k] = { (slots[k].buffer & 0x1FFu) | slots[k].format << 10, slots[k].offset };
    for (uint32_t e = 0; e < 4; ++e)
        attributes[18 + e] = { e | uint1 << 10, 0 };
    memcpy(base + 16, attributes, sizeof(attributes));
    cmem_mapping_sync_to_gpu(&mapping);
    cmem_mapping_unmap(&mapping);

    tables->buffer_record = records;
    tables->attribute_records = records + 16;
    tables->extra_attribute_records = records + 160;
    return VKP_OK;
}

} // namespace

int vkp_tess_tables_prepare(vkp_tess_tables *tables, cmem_hmem_heap *gpu_heap,
                            cmem_hmem_heap *meta_heap)
{
    if (!tables->mutex_ready)
        return VKP_ERROR_GPU_MEMORY;
    pthread_mutex_lock(&tables->mutex);
    if (tables->ready) {
        pthread_mutex_unlock(&tables->mutex);
        return VKP_OK;
    }
    cmem_mapping connectivity = {}, lengths = {};
    int status = VKP_OK;
    /* A retry after a failed attempt reuses what that attempt allocated. */
    if (!tables->connectivity.record)
        status = tess_alloc(gpu_heap, &tables->connectivity, VKP_TESS_CONNECTIVITY_BYTES, 6,
                            VKPP_TESS_STEP_CONNECTIVITY_ALLOC);
    if (status == VKP_OK && !tables->lengths.record)
        status = tess_alloc(gpu_heap, &tables->lengths, VKP_TESS_LENGTH_BYTES, 6,
                            VKPP_TESS_STEP_LENGTH_ALLOC);
    if (status == VKP_OK)
        status = tess_map(&tables->connectivity, &connectivity, VKPP_TESS_STEP_CONNECTIVITY_MAP);
    if (status == VKP_OK) {
        status = tess_map(&tables->lengths, &lengths, VKPP_TESS_STEP_LENGTH_MAP);
        if (status != VKP_OK)
            cmem_mapping_unmap(&connectivity);
    }
    if (status == VKP_OK) {
        /* Records without a list are never read; zeroing them keeps every
         * device's tables alike. */
        memset(connectivity.cpu, 0, VKP_TESS_CONNECTIVITY_BYTES);
        memset(lengths.cpu, 0, VKP_TESS_LENGTH_BYTES);
        status = vkp_tess_tables_generate(static_cast<uint8_t *>(connectivity.cpu),
                                          static_cast<uint8_t *>(lengths.cpu));
        ++vkpp_tess_generations;
        cmem_mapping_sync_to_gpu(&connectivity);
        cmem_mapping_sync_to_gpu(&lengths);
        cmem_mapping_unmap(&connectivity);
        cmem_mapping_unmap(&lengths);
    }
    if (status == VKP_OK)
        status = vkp_tess_tables_write_descriptors(tables, meta_heap);
    if (status == VKP_OK)
        tables->ready = 1;
    pthread_mutex_unlock(&tables->mutex);
    return status;
}
