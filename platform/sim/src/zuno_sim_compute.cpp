/* Compute jobs: the walk from a job to its program and the CPU models of the
 * library programs the simulator knows, "begin_subpass" (id 0),
 * "copy_buffer" (id 2), "copy_image" and its block-size variants (ids
 * 3-11), "copy_image_uncompressed" and its variants (ids 12-16),
 * "copy_query_pool_results" (id 17), "dispatch_indirect" (id 19),
 * "drawcalls" (id 20), "execute_secondary" (id 21), "fill_buffer" (id 22),
 * the geometry programs "geom_allocator", "geom_block", "geom_layer",
 * "geom_reorder" and "geom_sum" (ids 24-28), the five "index_scan"
 * programs (ids 29-33), "pg_query" and "pg_query_prepare" (ids 35, 36),
 * "process_occlusion_query" (id 37), "remove_adjacency" (id 38), the
 * tessellation programs "tess_pass1_GEOMETRY_QUAD",
 * "tess_pass1_GEOMETRY_TRIANGLE", "tess_pass1_ISOLINE", "tess_pass1_QUAD"
 * and "tess_pass1_TRIANGLE" (ids 39-43), the allocators
 * "tess_pass2_allocator" and "tess_pass2_allocator_IDVS" (ids 44, 46),
 * "tess_pass2_block",
 * "tess_pass2_patch" and "tess_pass2_sum" (ids 47-49),
 * the ten pass-3 programs "tess_pass3_index_..." and "tess_pass3_point_..."
 * (ids 50-59), "tess_pass4_index", "tess_pass4_index_GEOMETRY" and
 * "tess_pass4_point" (ids 60-62),
 * and the transform-feedback programs "xfb_capture_fast", "xfb_capture_slow"
 * and "xfb_prepare" (ids 63-65), all of interface revision 1.
 *
 * A model reads nothing but GPU memory: the job's packed invocation space,
 * its call descriptor, the program descriptor and code it names, the
 * uniform-buffer table and the memory views (attribute records and their
 * buffer records). Before it writes a byte it checks every access it will
 * make: an element outside its view, a view of another kind, or memory that
 * is not one GPU allocation faults the job with nothing written. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "platform/sim/src/zuno_sim_images.h"
#include "platform/sim/src/zuno_sim_priv.h"

namespace {

enum : uint32_t {
    JOB_DIMS = 32,
    JOB_DIMS_SPLIT = 36,
    JOB_DCD = 64,
    JOB_READ_BYTES = 184,
    DCD_UNIFORM_TABLE = 24,
    DCD_RSD = 56,
    DCD_ATTRIBUTE_BUFFERS = 64,
    DCD_ATTRIBUTES = 72,
    DCD_SECONDARY_BUFFERS = 80,
    DCD_SECONDARY_ATTRIBUTES = 88,
    DEFAULT_UNIFORM_BLOCK = 10,     /* entry of the uniform-buffer table */
    STORAGE_ADDRESSES = 0,          /* entry of the uniform-buffer table */
    STORAGE_SIZES = 1,              /* entry of the uniform-buffer table */
    JOB_TYPE_BYTE = 16,
    JOB_NULL_TYPE_BYTE = 3,         /* type 1, 64-bit descriptors */
    JOB_COMPUTE_TYPE_BYTE = 9,      /* type 4, 64-bit descriptors */
    NUM_WORK_GROUPS = 32,           /* in the system-value block */
    VIEW_KIND_LINEAR = 1,
    PROGRAM_BEGIN_SUBPASS = 0,
    PROGRAM_COMPUTE_PILOTS = 1,
    PROGRAM_COPY_BUFFER = 2,
    PROGRAM_COPY_IMAGE_BLOCKS = 3,  /* to 11: "copy_image" and its block-size variants */
    PROGRAM_COPY_IMAGE_BLOCKS_LAST = 11,
    PROGRAM_COPY_IMAGE_UNCOMPRESSED = 12,
    PROGRAM_COPY_IMAGE_V8DEPTH = 13,          /* 24 depth bits of 4-byte texels, the top byte kept */
    PROGRAM_COPY_IMAGE_V8STENCIL = 14,        /* the top (stencil) byte of 4-byte texels */
    PROGRAM_COPY_IMAGE_V8STENCIL_FROM_U8 = 15, /* 1-byte texels into the top byte of 4-byte ones */
    PROGRAM_COPY_IMAGE_V8STENCIL_TO_U8 = 16,  /* the top byte of 4-byte texels into 1-byte ones */
    PROGRAM_COPY_QUERY_RESULTS = 17,
    PROGRAM_DISPATCH_INDIRECT = 19,
    PROGRAM_DRAWCALLS = 20,
    PROGRAM_EXECUTE_SECONDARY = 21,
    PROGRAM_FILL_BUFFER = 22,
    PROGRAM_GEOM_ALLOCATOR = 24,
    PROGRAM_GEOM_BLOCK = 25,
    PROGRAM_GEOM_LAYER = 26,
    PROGRAM_GEOM_REORDER = 27,
    PROGRAM_GEOM_SUM = 28,
    PROGRAM_INDEX_SCAN = 29,        /* to 33: the five variants */
    PROGRAM_INDEX_SCAN_LAST = 33,
    PROGRAM_PG_QUERY = 35,
    PROGRAM_PG_QUERY_PREPARE = 36,
    PROGRAM_PROCESS_OCCLUSION = 37,
    PROGRAM_REMOVE_ADJACENCY = 38,
    PROGRAM_TESS_PASS1_GEOMETRY_QUAD = 39,
    PROGRAM_TESS_PASS1_GEOMETRY_TRIANGLE = 40,
    PROGRAM_TESS_PASS1_ISOLINE = 41,
    PROGRAM_TESS_PASS1_QUAD = 42,
    PROGRAM_TESS_PASS1_TRIANGLE = 43,
    PROGRAM_TESS_PASS2_ALLOCATOR = 44,
    PROGRAM_TESS_PASS2_ALLOCATOR_GEOMETRY = 45,
    PROGRAM_TESS_PASS2_ALLOCATOR_IDVS = 46,
    PROGRAM_TESS_PASS2_BLOCK = 47,
    PROGRAM_TESS_PASS3_INDEX_ISOLINE = 52,
    PROGRAM_TESS_PASS3_INDEX_GEOMETRY_QUAD_TRIANGLEOUT = 50,
    PROGRAM_TESS_PASS3_INDEX_GEOMETRY_TRIANGLE_TRIANGLEOUT = 51,
    PROGRAM_TESS_PASS3_INDEX_QUAD = 53,
    PROGRAM_TESS_PASS3_INDEX_QUAD_TRIANGLEOUT = 54,
    PROGRAM_TESS_PASS3_INDEX_TRIANGLE = 55,
    PROGRAM_TESS_PASS3_INDEX_TRIANGLE_TRIANGLEOUT = 56,
    PROGRAM_TESS_PASS3_POINT_ISOLINE = 57,
    PROGRAM_TESS_PASS3_POINT_QUAD = 58,
    PROGRAM_TESS_PASS3_POINT_TRIANGLE = 59,
    PROGRAM_TESS_PASS4_INDEX = 60,
    PROGRAM_TESS_PASS4_INDEX_GEOMETRY = 61,
    PROGRAM_TESS_PASS4_POINT = 62,
    PROGRAM_TESS_PASS2_PATCH = 48,
    PROGRAM_TESS_PASS2_SUM = 49,
    PROGRAM_XFB_CAPTURE_FAST = 63,
    PROGRAM_XFB_CAPTURE_SLOW = 64,
    PROGRAM_XFB_PREPARE = 65,
    /* copy_query_pool_results: bits of params.y. */
    QUERY_32BIT = 1u << 0,
    QUERY_NO_AVAILABILITY = 1u << 1,
    QUERY_PARTIAL = 1u << 2,
    QUERY_OCCLUSION = 1u << 3,
    MODEL_REVISION = 1,
    COPY_ELEMENTS_PER_INVOCATION = 2,
    CHUNK = 65536,
};

/* A linear memory view as a program sees it. */
struct view {
    uint64_t base;          /* rounded start */
    uint32_t stride;
    uint32_t size;          /* bytes from base */
    uint64_t offset;        /* of element 0 */
    uint32_t element;       /* bytes of one element of its format */
    uint32_t format;
};

/* Whether elements [0, n) lie inside the view and inside one allocation. */
bool view_covers(const view &v, uint64_t n)
{
    if (n == 0)
        return true;
    const uint64_t last = v.offset + (n - 1) * (uint64_t)v.stride + v.element;
    if (last > v.size)
        return false;
    const uint64_t first = v.base + v.offset;
    simp_alloc *a = simp_alloc_containing(first);
    return a && simp_alloc_containing(v.base + last - 1) == a;
}

uint64_t element_address(const view &v, uint64_t i)
{
    return v.base + v.offset + i * v.stride;
}

enum class outcome { done, unmodelled, fault };

/* The job as the models need it: invocations and the call descriptor. */
struct job_view {
    uint8_t bytes[JOB_READ_BYTES];
    uint64_t invocations;
};

bool decode_invocations(job_view *j)
{
    uint64_t local[3], groups[3];
    if (!simp_compute_dims(j->bytes, local, groups))
        return false;
    j->invocations = 1;
    for (int i = 0; i < 3; ++i)
        j->invocations *= local[i] * groups[i];
    return true;
}

uint64_t dcd_address(const job_view &j, uint32_t offset)
{
    return simp_field<uint64_t>(j.bytes, JOB_DCD + offset);
}

/* The model clause at the start of the program's code: its id, or -1 when
 * the code carries none of a revision the simulator knows. */
int program_model(const job_view &j, bool *fault)
{
    return simp_program_model(dcd_address(j, DCD_RSD), fault);
}

/* `size` bytes of the default uniform block, checked against its table
 * descriptor. */
bool read_uniforms(const job_view &j, void *out, uint32_t size)
{
    uint64_t entry;
    if (simp_gpu_access(dcd_address(j, DCD_UNIFORM_TABLE) + 8 * DEFAULT_UNIFORM_BLOCK, &entry,
                        sizeof(entry), false) != 0)
        return false;
    const uint64_t address = (entry >> 12) << 4;
    const uint32_t bytes = ((uint32_t)(entry & 0xFFFu) + 1) * 16;
    return size <= bytes && simp_gpu_access(address, out, size, false) == 0;
}

bool read_view(const job_view &j, uint32_t slot, view *v)
{
    uint8_t attribute[8], buffer[16];
    if (simp_gpu_access(dcd_address(j, DCD_ATTRIBUTES) + 8ull * slot, attribute, 8, false) != 0)
        return false;
    const uint32_t word = simp_field<uint32_t>(attribute, 0);
    if (simp_gpu_access(dcd_address(j, DCD_ATTRIBUTE_BUFFERS) + 16ull * (word & 0x1FFu), buffer, 16,
                        false) != 0)
        return false;
    const uint64_t address_kind = simp_field<uint64_t>(buffer, 0);
    if ((address_kind & 0x3Fu) != VIEW_KIND_LINEAR)
        return false;
    v->base = address_kind & 0x00FFFFFFFFFFFFC0ull;
    v->stride = simp_field<uint32_t>(buffer, 8);
    v->size = simp_field<uint32_t>(buffer, 12);
    v->offset = simp_field<uint32_t>(attribute, 4);
    v->format = word >> 10;
    /* Plain integer formats: components - 1 in bits 3-4 and log2 of the
     * component width in bits 0-2 of the format code (word bits 12 up). */
    const uint32_t code = v->format >> 12;
    const uint32_t width_log2 = code & 7u;
    v->element = width_log2 >= 3 ? (((code >> 3) & 3u) + 1) << width_log2 >> 3 : 0u;
    return v->element != 0;
}

/* Moves n elements between two views of one element format. */
bool copy_elements(const view &src, const view &dst, uint64_t n)
{
    static uint8_t chunk[CHUNK];
    if (src.stride == src.element && dst.stride == dst.element) {
        const uint64_t bytes = n * src.element;
        for (uint64_t done = 0; done < bytes;) {
            const size_t step = bytes - done < CHUNK ? (size_t)(bytes - done) : (size_t)CHUNK;
            if (simp_gpu_access(element_address(src, 0) + done, chunk, step, false) != 0 ||
                simp_gpu_access(element_address(dst, 0) + done, chunk, step, true) != 0)
                return false;
            done += step;
        }
        return true;
    }
    for (uint64_t i = 0; i < n; ++i)
        if (simp_gpu_access(element_address(src, i), chunk, src.element, false) != 0 ||
            simp_gpu_access(element_address(dst, i), chunk, dst.element, true) != 0)
            return false;
    return true;
}

/* copy_buffer: each invocation copies two elements of `stride` bytes
 * through views 0 and 1; the first invocation also copies the
 * `vec_ops_remainder` bytes after the last element through the byte views
 * 2 and 3. */
outcome run_copy_buffer(const job_view &j)
{
    uint32_t uniforms[3];
    view v[4];
    if (!read_uniforms(j, uniforms, sizeof(uniforms)))
        return outcome::fault;
    for (uint32_t slot = 0; slot < 4; ++slot)
        if (!read_view(j, slot, &v[slot]))
            return outcome::fault;
    if (v[0].format != v[1].format || v[2].element != 1 || v[3].element != 1)
        return outcome::unmodelled;
    const uint64_t count = uniforms[1];
    const uint64_t reach = j.invocations * COPY_ELEMENTS_PER_INVOCATION;
    const uint64_t n = count < reach ? count : reach;
    const uint64_t tail_start = count * uniforms[0];
    const uint64_t tail = j.invocations ? uniforms[2] : 0;
    if (!view_covers(v[0], n) || !view_covers(v[1], n))
        return outcome::fault;
    view src_tail = v[2], dst_tail = v[3];
    src_tail.offset += tail_start;
    dst_tail.offset += tail_start;
    if (!view_covers(src_tail, tail) || !view_covers(dst_tail, tail))
        return outcome::fault;
    if (!copy_elements(v[0], v[1], n) || !copy_elements(src_tail, dst_tail, tail))
        return outcome::fault;
    return outcome::done;
}

/* fill_buffer: invocation i writes the first e words of the value to
 * element i of view 0, e being the components of the view's format. */
outcome run_fill_buffer(const job_view &j)
{
    uint32_t value[4];
    view v;
    if (!read_uniforms(j, value, sizeof(value)) || !read_view(j, 0, &v))
        return outcome::fault;
    const uint32_t code = v.format >> 12;
    if ((code & 7u) != 5)
        return outcome::unmodelled;      /* only 32-bit components */
    if (!view_covers(v, j.invocations))
        return outcome::fault;
    static uint8_t chunk[CHUNK];
    const uint32_t e = v.element;
    if (v.stride == e) {
        const uint64_t bytes = j.invocations * e;
        for (uint32_t at = 0; at < CHUNK; at += e)
            memcpy(chunk + at, value, e);
        for (uint64_t done = 0; done < bytes;) {
            const size_t step = bytes - done < CHUNK ? (size_t)(bytes - done) : (size_t)CHUNK;
            if (simp_gpu_access(element_address(v, 0) + done, chunk, step, true) != 0)
                return outcome::fault;
            done += step;
        }
        return outcome::done;
    }
    for (uint64_t i = 0; i < j.invocations; ++i)
        if (simp_gpu_access(element_address(v, i), value, e, true) != 0)
            return outcome::fault;
    return outcome::done;
}

bool read_u64(const view &v, uint64_t i, uint64_t *out)
{
    return simp_gpu_access(element_address(v, i), out, 8, false) == 0;
}

/* copy_query_pool_results: one invocation copies `params.x` queries. Query
 * i's value is element i of view 0 (64-bit); it is available when its
 * availability word (view 1) is not 0 for occlusion pools, when the value
 * is not 0 otherwise. Available (or partial) values go to element i of
 * view 2 (32-bit, saturated) or 4 (64-bit); with availability asked for,
 * 0 or 1 goes to element i of view 3 or 5. */
outcome run_copy_query_results(const job_view &j)
{
    uint32_t params[2];
    view v[6];
    if (!read_uniforms(j, params, sizeof(params)))
        return outcome::fault;
    for (uint32_t slot = 0; slot < 6; ++slot)
        if (!read_view(j, slot, &v[slot]))
            return outcome::fault;
    const uint32_t n = j.invocations ? params[0] : 0;
    const uint32_t flags = params[1];
    const bool narrow = flags & QUERY_32BIT, occlusion = flags & QUERY_OCCLUSION;
    const bool availability = !(flags & QUERY_NO_AVAILABILITY);
    const view &result = v[narrow ? 2 : 4], &avail = v[narrow ? 3 : 5];
    const uint32_t width = narrow ? 4 : 8;
    if (v[0].element != 8 || v[1].element != 8 || result.element != width ||
        avail.element != width)
        return outcome::unmodelled;
    if (!view_covers(v[0], n) || (occlusion && !view_covers(v[1], n)) ||
        !view_covers(result, n) || (availability && !view_covers(avail, n)))
        return outcome::fault;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t value, word = 0;
        if (!read_u64(v[0], i, &value) || (occlusion && !read_u64(v[1], i, &word)))
            return outcome::fault;
        uint64_t available = (occlusion ? word : value) != 0;
        if (narrow && value > 0xFFFFFFFFull)
            value = 0xFFFFFFFFull;
        if ((available || (flags & QUERY_PARTIAL)) &&
            simp_gpu_access(element_address(result, i), &value, width, true) != 0)
            return outcome::fault;
        if (availability && simp_gpu_access(element_address(avail, i), &available, width, true) != 0)
            return outcome::fault;
    }
    return outcome::done;
}

/* process_occlusion_query: the sum of the `num_cores` 64-bit counters of
 * view 0 becomes element 0 of view 1, and element 1 (availability) 1. */
outcome run_process_occlusion(const job_view &j)
{
    uint32_t cores;
    view v[2];
    if (!read_uniforms(j, &cores, sizeof(cores)) || !read_view(j, 0, &v[0]) ||
        !read_view(j, 1, &v[1]))
        return outcome::fault;
    if (v[0].element != 8 || v[1].element != 8)
        return outcome::unmodelled;
    if (!j.invocations)
        return outcome::done;
    if (!view_covers(v[0], cores) || !view_covers(v[1], 2))
        return outcome::fault;
    uint64_t out[2] = { 0, 1 };
    for (uint32_t c = 0; c < cores; ++c) {
        uint64_t counter;
        if (!read_u64(v[0], c, &counter))
            return outcome::fault;
        out[0] += counter;
    }
    if (simp_gpu_access(element_address(v[1], 0), &out[0], 8, true) != 0 ||
        simp_gpu_access(element_address(v[1], 1), &out[1], 8, true) != 0)
        return outcome::fault;
    return outcome::done;
}

/* The `count` 64-bit storage-block addresses of the uniform-buffer table's
 * entry 0, checked against its table descriptor. */
bool read_storage_addresses(const job_view &j, uint64_t *out, uint32_t count)
{
    uint64_t entry;
    if (simp_gpu_access(dcd_address(j, DCD_UNIFORM_TABLE) + 8 * STORAGE_ADDRESSES, &entry,
                        sizeof(entry), false) != 0)
        return false;
    const uint64_t address = (entry >> 12) << 4;
    const uint32_t bytes = ((uint32_t)(entry & 0xFFFu) + 1) * 16;
    return 8 * count <= bytes && simp_gpu_access(address, out, 8ull * count, false) == 0;
}

uint32_t ceil_log2(uint32_t v)
{
    return v <= 1 ? 0u : 32u - (uint32_t)__builtin_clz(v - 1);
}

/* dispatch_indirect: block 0 holds the indirect command (three workgroup
 * counts), block 1 the dispatch job, block 2 its system values. The counts
 * replace the job's three count fields (the workgroup-size fields stay) and
 * go to NumWorkGroups_c. A count of 0, or counts whose fields would not fit
 * the 32-bit word, make the job a null job: no work instead of 2^32
 * workgroups or a wrong space. The task split is left as recorded. */
outcome run_dispatch_indirect(const job_view &j)
{
    uint64_t blocks[3];
    if (!read_storage_addresses(j, blocks, 3))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    uint32_t counts[3];
    uint8_t target[JOB_READ_BYTES];
    uint8_t values[NUM_WORK_GROUPS + 12];
    if (simp_gpu_access(blocks[0], counts, sizeof(counts), false) != 0 ||
        simp_gpu_access(blocks[1], target, sizeof(target), false) != 0 ||
        simp_gpu_access(blocks[2], values, sizeof(values), false) != 0)
        return outcome::fault;
    const uint32_t split = simp_field<uint32_t>(target, JOB_DIMS_SPLIT);
    const uint32_t s3 = (split >> 10) & 0x3Fu;
    const uint32_t s4 = s3 + ceil_log2(counts[0]);
    const uint32_t s5 = s4 + ceil_log2(counts[1]);
    const uint32_t end = s5 + ceil_log2(counts[2]);
    if (counts[0] == 0 || counts[1] == 0 || counts[2] == 0 || end > 32 || s3 > 32) {
        uint8_t null_type = JOB_NULL_TYPE_BYTE;
        memset(counts, 0, sizeof(counts));
        if (simp_gpu_access(blocks[1] + JOB_TYPE_BYTE, &null_type, 1, true) != 0)
            return outcome::fault;
    } else {
        const uint32_t dims = simp_field<uint32_t>(target, JOB_DIMS);
        const uint64_t sizes = s3 >= 32 ? dims : dims & ((1ull << s3) - 1);
        const uint64_t word = sizes | (uint64_t)(counts[0] - 1) << s3 |
                              (uint64_t)(counts[1] - 1) << s4 | (uint64_t)(counts[2] - 1) << s5;
        uint32_t packed[2] = { (uint32_t)word,
                               (split & ~(0x3Fu << 16 | 0x3Fu << 22)) | s4 << 16 | s5 << 22 };
        if (simp_gpu_access(blocks[1] + JOB_DIMS, packed, sizeof(packed), true) != 0)
            return outcome::fault;
    }
    if (simp_gpu_access(blocks[2] + NUM_WORK_GROUPS, counts, sizeof(counts), true) != 0)
        return outcome::fault;
    return outcome::done;
}


/* drawcalls: work group (x, y) completes draw record x of the batch (block
 * 1, 160 bytes a record) for view y; block 0 is the render pass's growable
 * region. Modelled: draws of one view with no emulated stage, the subset
 * the driver records; direct and indirect draws read the same parameter
 * layout. An indexed draw shades the index range its scan left in the
 * record (plus the vertex offset) and hands the tiler the indices, the
 * restart index and the base-vertex offset that maps an index to its
 * slot. The output buffer of kind 1 is the position buffer itself; image
 * records are not buffers to allocate. A draw with no vertex or no
 * instance, no index in its range or indices past the bound index buffer,
 * an empty viewport rectangle or no room left in the region has its jobs
 * made null jobs; a full region also sets its error word. The record's
 * index size says whether a draw is indexed; a tiler job of 32-bit
 * indices for a draw of none or of narrower ones draws the adjacency
 * removal's list, which gives it its indices and their count. A tessellated or
 * captured draw gets the draw members of its description filled (see
 * emulation_records below), as does a counted draw's counting
 * description and a geometry draw's geometry description. */
namespace drawcall {
enum : uint32_t {
    RECORD_BYTES = 160,
    TESS = 0,
    GEOM = 8,
    XFB = 16,
    PG_QUERY = 24,
    PARAMS = 32,
    VERTEX_JOB = 40,
    TILER_JOB = 48,
    OUT_BUFFERS = 72,
    INDEX_BUFFER = 80,
    OUT_KINDS = 96,
    VIEWPORT = 112,
    INDEX_SIZE = 120,
    INDEX_BUFFER_SIZE = 124,        /* indices from the bound offset on */
    IN_ATTRIBUTES = 56,
    IN_BUFFERS = 64,
    NON_RMU = 88,
    NON_RMU_ID_OFFSETS = 80,    /* VertexInstanceIDOffset, BaseVertexBaseInstance, DrawID */
    OFFSET_DIVISORS = 104,
    IN_ATTRIBUTE_COUNT = 128,
    IN_BUFFER_COUNT = 132,
    OUT_BUFFER_COUNT = 136,
    RESTART_INDEX = 144,
    SCAN_MINIMUM = 148,
    SCAN_MAXIMUM = 152,
    REGION_BASE = 0,
    REGION_SIZE = 8,
    REGION_USED = 12,
    REGION_ERROR = 24,
    VIEWPORT_RECT = 24,     /* u16 x0, y0, x1, y1 */
    VERTEX_CALL = 64,       /* of a vertex job */
    IDVS_VERTEX_CALL = 256,
    FRAGMENT_CALL = 128,    /* of a tiler or IDVS job */
    CALL_PADDED = 2,
    CALL_FIRST_VERTEX = 4,
    CALL_POSITION = 16,
    PRIM_INDEX_TYPE = 41,
    PRIM_BASE_VERTEX = 44,
    PRIM_RESTART_INDEX = 48,
    PRIM_INDEX_COUNT = 52,
    PRIM_INDICES = 56,
    JOB_TYPE_IDVS = 21,
    VERTEX_JOB_BYTES = 192,
    TILER_JOB_BYTES = 256,
    IDVS_JOB_BYTES = 384,
    VERTEX_JOB_STRIDE = 256,        /* between the views' copies */
    TILER_JOB_STRIDE = 320,
    IDVS_JOB_STRIDE = 448,
    POSITION_BYTES = 16,    /* a vertex slot */
    MAX_OUT_BUFFERS = 32,
    KIND_POSITION = 1,      /* of an output buffer: the position buffer */
    KIND_SPECIAL = 12,      /* the next stage's index view: the host's or a chain's, not the draw's */
    KIND_IMAGE = 13,        /* not a buffer the draw allocates */
    ALIGN = 64,
    MAX_INPUTS = 64,        /* vertex-input records and buffer records */
    BUFFER_POT_DIVISOR = 2,
    BUFFER_NPOT_DIVISOR = 4,
    BUFFER_CONTINUATION = 0x20,
};

uint64_t align_up(uint64_t v)
{
    return (v + ALIGN - 1) & ~(uint64_t)(ALIGN - 1);
}

/* The 16-byte record of a linear view of `bytes` at `address`, `stride`
 * bytes an element. */
void linear_view_record(uint8_t record[16], uint64_t address, uint32_t stride, uint32_t bytes)
{
    const uint64_t word = address | VIEW_KIND_LINEAR;
    memcpy(record, &word, 8);
    memcpy(record + 8, &stride, 4);
    memcpy(record + 12, &bytes, 4);
}

/* An output buffer the draw places: not an image's, not the next stage's
 * index view. */
bool draw_places(uint32_t kind)
{
    return kind != KIND_IMAGE && kind != KIND_SPECIAL;
}

/* The padded count code ((2o + 1) << s, o < 8) of the smallest such count
 * at least n; slots per instance in *padded. */
uint8_t padded_code(uint32_t n, uint64_t *padded)
{
    for (uint32_t s = 0; s < 32; ++s)
        for (uint32_t o = 0; o < 8; ++o)
            if (((uint64_t)(2 * o + 1) << s) >= n) {
                *padded = (uint64_t)(2 * o + 1) << s;
                return (uint8_t)(o << 5 | s);
            }
    *padded = 0;
    return 0;
}

uint32_t floor_log2(uint64_t v)
{
    return 63u - (uint32_t)__builtin_clzll(v);
}

/* The per-instance vertex inputs of a draw: each buffer record of type 4
 * (a per-instance binding; the pair after it its continuation) becomes
 * the divider of the vertex slot by the padded count times its divisor
 * (the word at 8k + 4 of the offset-divisor array for buffer k): type 2
 * and a shift for a power of two, else type 4 with the shift, the
 * rounding bit and the multiplier in the continuation. Each attribute
 * record j naming such a buffer gets the offset the array keeps for it
 * (word 8j) moved to the first instance's element, less the first vertex
 * the unit adds. Everything is read before anything is written. */
struct instanced_inputs {
    uint64_t buffers = 0, attributes = 0;
    uint32_t buffer_count = 0, attribute_count = 0;
    uint8_t buffer[MAX_INPUTS][16];
    uint8_t attribute[MAX_INPUTS][8];
    bool changed = false;
};

outcome prepare_instanced(const uint8_t *r, uint64_t padded, uint32_t first_vertex, uint32_t first_instance,
                          instanced_inputs *in)
{
    const uint64_t divisors = simp_field<uint64_t>(r, OFFSET_DIVISORS);
    if (!divisors)
        return outcome::done;
    in->buffers = simp_field<uint64_t>(r, IN_BUFFERS);
    in->attributes = simp_field<uint64_t>(r, IN_ATTRIBUTES);
    in->buffer_count = simp_field<uint32_t>(r, IN_BUFFER_COUNT);
    in->attribute_count = simp_field<uint32_t>(r, IN_ATTRIBUTE_COUNT);
    if (in->buffer_count > MAX_INPUTS || in->attribute_count > MAX_INPUTS)
        return outcome::unmodelled;
    const uint32_t pairs = in->buffer_count > in->attribute_count ? in->buffer_count : in->attribute_count;
    uint32_t table[2 * MAX_INPUTS];
    if ((pairs && simp_gpu_access(divisors, table, 8ull * pairs, false) != 0) ||
        (in->buffer_count && simp_gpu_access(in->buffers, in->buffer, 16ull * in->buffer_count, false) != 0) ||
        (in->attribute_count &&
         simp_gpu_access(in->attributes, in->attribute, 8ull * in->attribute_count, false) != 0))
        return outcome::fault;
    for (uint32_t k = 0; k < in->buffer_count; ++k) {
        uint8_t *b = in->buffer[k];
        if ((b[0] & 63u) != BUFFER_NPOT_DIVISOR)
            continue;
        if (k + 1 >= in->buffer_count || (in->buffer[k + 1][0] & 63u) != BUFFER_CONTINUATION)
            return outcome::fault;
        const uint32_t divisor = table[2 * k + 1] ? table[2 * k + 1] : 1u;
        const uint64_t p = padded * divisor;
        if (p == 0 || p > 0xFFFFFFFFull)
            return outcome::unmodelled;
        const uint64_t address = simp_field<uint64_t>(b, 0) & 0x00FFFFFFFFFFFFC0ull;
        const uint32_t shift = floor_log2(p);
        uint64_t word;
        if ((p & (p - 1)) == 0) {
            word = address | BUFFER_POT_DIVISOR | (uint64_t)shift << 56;
        } else {
            const uint64_t big = (1ull << (32 + shift)) + p / 2;
            const uint32_t magic = (uint32_t)(big / p - (1ull << 31));
            const uint64_t round = big % p > p / 2 ? 1 : 0;
            word = address | BUFFER_NPOT_DIVISOR | (uint64_t)shift << 56 | round << 61;
            const uint64_t next = BUFFER_CONTINUATION | (uint64_t)magic << 32;
            memcpy(in->buffer[k + 1], &next, 8);
            memcpy(in->buffer[k + 1] + 12, &divisor, 4);
        }
        memcpy(b, &word, 8);
        const uint32_t stride = simp_field<uint32_t>(b, 8);
        for (uint32_t j = 0; j < in->attribute_count; ++j)
            if ((simp_field<uint32_t>(in->attribute[j], 0) & 0x1FFu) == k) {
                const uint32_t offset = table[2 * j] + (first_instance / divisor - first_vertex) * stride;
                memcpy(in->attribute[j] + 4, &offset, 4);
            }
        in->changed = true;
    }
    return outcome::done;
}

bool write_instanced(instanced_inputs &in)
{
    return !in.changed || (simp_gpu_access(in.buffers, in.buffer, 16ull * in.buffer_count, true) == 0 &&
                           simp_gpu_access(in.attributes, in.attribute, 8ull * in.attribute_count, true) == 0);
}

/* Vertex count in the local-size fields, instances in the work-group z
 * field: the invocation space vertex and tiler jobs read. */
bool write_space(uint64_t job, uint32_t count, uint32_t instances)
{
    uint32_t split;
    if (simp_gpu_access(job + JOB_DIMS_SPLIT, &split, 4, false) != 0)
        return false;
    const uint32_t s = ceil_log2(count);
    const uint32_t word = (uint32_t)((count - 1) | (uint64_t)(instances - 1) << s);
    split = (split & ~0x0FFFFFFFu) | s | s << 5 | s << 10 | s << 16 | s << 22;
    uint32_t packed[2] = { word, split };
    return simp_gpu_access(job + JOB_DIMS, packed, sizeof(packed), true) == 0;
}

bool make_null(uint64_t job)
{
    uint8_t type = JOB_NULL_TYPE_BYTE;
    return !job || simp_gpu_access(job + JOB_TYPE_BYTE, &type, 1, true) == 0;
}

/* The draw members of the emulation records a draw names, which this
 * program alone fills (it alone knows an indirect draw's counts):
 * - tess_description: patch_count = floor(count / input_points_per_patch)
 *   x instances, block_count and block_block_count its groups of 32 and of
 *   32 x 32, and the work-group counts of the jobs it names: one patch a
 *   work group for pass 1, tess_pass2_sum and both pass-3 jobs, one block
 *   for tess_pass2_patch and one group of blocks for tess_pass2_block; the
 *   control stage's outputs and the chain's per-patch and scan buffers
 *   (place_tess_control_outputs, place_tess_passes). A draw without
 *   a whole patch has the control job and those jobs made null jobs. The control stage gets the words that find its input
 *   vertices as a geometry stage does (stage_input, write_stage_input),
 *   and its job a work group a patch of an instance in x and an instance
 *   in y, both counts also in NumWorkGroups_tc (size_tess_control);
 * - xfb_description: the tiler job's draw mode, the vertex slots of one
 *   instance, the draw's parameters (the members a direct or an indexed
 *   draw lacks stay 0; an indexed draw's first vertex is the index of
 *   slot 0) and max_primitives 0xFFFFFFFF;
 * - pg_query_description: see fill_pg;
 * - geom_description: see size_geom and fill_geom; without a count
 *   variant also the stage's outputs (size_geom_outputs,
 *   place_geom_outputs). */
namespace emulation_records {
enum : uint32_t {
    TESS_BYTES = 136,
    TESS_CONTROL_JOB = 24,
    TESS_PASS1_JOB = 32,        /* then pass2 patch, block, sum, pass3 index, point */
    TESS_POINTS_PER_PATCH = 116,
    TESS_PATCH_COUNT = 124,
    TESS_INDEX_RECORD = 96,     /* index_buffer_ad_address */
    XFB_PRIMITIVE_TYPE = 8,     /* then padded size, count, instances, first vertex,
                                 * first index, vertex offset, max primitives */
    PRIM_FLAGS = 40,
    PG_RESTARTS = 0x100,        /* of a counting description's primitive type */
    GROUP = 32,
    GEOM_BYTES = 176,
    GEOM_REORDER_JOB = 0,
    GEOM_COUNT_JOB = 8,
    GEOM_LAYER_JOB = 16,        /* then block, sum */
    GEOM_OUTPUT_JOB = 40,
    GEOM_JOBS = 6,              /* reorder, count, layer, block, sum, output */
    GEOM_FIRST_TILER_JOB = 48,
    GEOM_TILER_JOBS = 56,       /* the further layers' tiler jobs */
    GEOM_STATIC_COUNTS = 96,
    GEOM_PASSES = 104,
    GEOM_OUT_KINDS = 112,
    GEOM_OUT_BUFFERS = 120,
    GEOM_OUT_BUFFER_COUNT = 128,
    GEOM_USES_LAYERS_WORD = 132,
    GEOM_INVOCATIONS = 136,     /* invocations_per_primitive */
    GEOM_INPUT_TYPE = 140,
    GEOM_INPUT_INDEX_RECORD = 80, /* input_index_buffer_ad_address */
    GEOM_INPUT_INDEX_COUNT = 144,
    GEOM_LAYERS = 148,
    GEOM_INVOCATION_WORD = 152, /* then array_size, block_count, block_block_count */
    GEOM_TOTAL_SUM = 168,
    GEOM_MAX_WORDS = 1u << 24,
    GEOM_MAX_LAYERS = 256,
    STATIC_VERTICES = 0,        /* of the static count table: A, n, the sum, B, then n counts */
    STATIC_LAYERS = 4,
    STATIC_SUM = 8,
    STATIC_LAYER_COUNTS = 16,
    NON_RMU_INDEX_LIST = 16,        /* index_buffer_out_ptr */
    EMULATION_RESTART = 0xFFFFFFFFu,
    NON_RMU_GEOMETRY_GROUPS = 64,   /* NumWorkGroups_g x, y */
    NON_RMU_GEOMETRY_ARRAYS = 0,    /* the count and the offset array */
    NON_RMU_TESS_INDEX_OFFSET = 24, /* IndexOffset_tc */
    NON_RMU_TESS_PADDED = 28,       /* PaddedInstanceSize_tc */
    NON_RMU_TESS_GROUPS = 48,       /* NumWorkGroups_tc x, y */
    NON_RMU_GEOMETRY_INDEX_OFFSET = 44, /* IndexOffset_g */
    NON_RMU_GEOMETRY_PADDED = 60,   /* PaddedInstanceSize_g */
};

/* Replaces the work-group counts of compute job `job` by (x, y, 1), its
 * work-group size kept. False when the fields would not share the word. */
bool set_groups(uint64_t job, uint32_t x, outcome *o, uint32_t y = 1)
{
    uint8_t bytes[JOB_DIMS_SPLIT + 4];
    if (simp_gpu_access(job, bytes, sizeof(bytes), false) != 0) {
        *o = outcome::fault;
        return false;
    }
    const uint32_t split = simp_field<uint32_t>(bytes, JOB_DIMS_SPLIT);
    const uint32_t s3 = (split >> 10) & 0x3Fu, s4 = s3 + ceil_log2(x), s5 = s4 + ceil_log2(y);
    if (s5 > 32) {
        *o = outcome::unmodelled;
        return false;
    }
    const uint32_t dims = simp_field<uint32_t>(bytes, JOB_DIMS);
    const uint64_t word = (s3 >= 32 ? dims : dims & ((1ull << s3) - 1)) | (uint64_t)(x - 1) << s3 |
                          (uint64_t)(y - 1) << s4;
    uint32_t packed[2] = { (uint32_t)word, (split & ~(0x3Fu << 16 | 0x3Fu << 22)) | s4 << 16 | s5 << 22 };
    if (simp_gpu_access(job + JOB_DIMS, packed, sizeof(packed), true) != 0) {
        *o = outcome::fault;
        return false;
    }
    return true;
}

/* Fills the tessellation description at `tess` for a draw of `count`
 * vertices (or indices) and `instances`; *empty when it has no patch. */
outcome fill_tess(uint64_t tess, uint32_t count, uint32_t instances, bool *empty)
{
    uint8_t d[TESS_BYTES];
    if (simp_gpu_access(tess, d, sizeof(d), false) != 0)
        return outcome::fault;
    const uint32_t points = simp_field<uint32_t>(d, TESS_POINTS_PER_PATCH);
    const uint64_t patches = points ? (uint64_t)(count / points) * instances : 0;
    uint64_t jobs[6];
    memcpy(jobs, d + TESS_PASS1_JOB, sizeof(jobs));
    if (*empty || patches == 0) {
        *empty = true;
        bool ok = make_null(simp_field<uint64_t>(d, TESS_CONTROL_JOB));
        for (uint64_t job : jobs)
            ok = make_null(job) && ok;
        return ok ? outcome::done : outcome::fault;
    }
    if (patches > 0xFFFFFFFFu)
        return outcome::unmodelled;
    uint32_t counts[3] = { (uint32_t)patches, (uint32_t)((patches + GROUP - 1) / GROUP),
                                 (uint32_t)((patches + GROUP * GROUP - 1) / (GROUP * GROUP)) };
    /* pass 1, pass2 patch, block, sum, pass3 index, point */
    const uint32_t groups[6] = { counts[0], counts[1], counts[2], counts[0], counts[0], counts[0] };
    outcome o = outcome::done;
    for (uint32_t k = 0; k < 6; ++k)
        if (jobs[k] && !set_groups(jobs[k], groups[k], &o))
            return o;
    return simp_gpu_access(tess + TESS_PATCH_COUNT, counts, sizeof(counts), true) == 0 ? outcome::done
                                                                                      : outcome::fault;
}

/* The control job of the tessellation description at `tess` (`d` its
 * bytes): a work group a patch of an instance in x, an instance in y,
 * the two counts in NumWorkGroups_tc (the stage numbers its patch
 * y x the x count + x). */
outcome size_tess_control(const uint8_t *d, uint64_t non_rmu, uint32_t count, uint32_t instances)
{
    const uint32_t points = simp_field<uint32_t>(d, TESS_POINTS_PER_PATCH);
    uint32_t groups[2] = { points ? count / points : 0u, instances };
    const uint64_t control = simp_field<uint64_t>(d, TESS_CONTROL_JOB);
    outcome o = outcome::done;
    if (control && !set_groups(control, groups[0], &o, groups[1]))
        return o;
    if (non_rmu && simp_gpu_access(non_rmu + NON_RMU_TESS_GROUPS, groups, sizeof(groups), true) != 0)
        return outcome::fault;
    return outcome::done;
}

/* The tessellation chain's own buffers, which the draw takes for it from
 * the region after its outputs, each 64-byte aligned, and records in the
 * chain's table (the description's pass_abd_address, records 5-9):
 * processed_patch_info (8 bytes a patch), patch_size and patch_offset (16
 * a patch), block_sum (16 a block of 32 patches) and block_block_sum (16
 * a group of 32 blocks). `patches` past 32 bits take nothing here (the
 * draw is not modelled). */
constexpr uint32_t TESS_PASS_TABLE = 80, TESS_FIRST_PASS_RECORD = 5, TESS_PASS_BUFFERS = 5;
constexpr uint32_t TESS_PASS_STRIDES[TESS_PASS_BUFFERS] = { 8, 16, 16, 16, 16 };
void tess_pass_counts(uint64_t patches, uint64_t counts[TESS_PASS_BUFFERS])
{
    const uint64_t blocks = (patches + GROUP - 1) / GROUP, groups = (patches + GROUP * GROUP - 1) / (GROUP * GROUP);
    const uint64_t c[TESS_PASS_BUFFERS] = { patches, patches, patches, blocks, groups };
    memcpy(counts, c, sizeof(c));
}
uint64_t tess_pass_bytes(uint64_t patches)
{
    uint64_t counts[TESS_PASS_BUFFERS], bytes = 0;
    tess_pass_counts(patches <= 0xFFFFFFFFu ? patches : 0, counts);
    for (uint32_t k = 0; k < TESS_PASS_BUFFERS; ++k)
        bytes += align_up(counts[k] * TESS_PASS_STRIDES[k]);
    return bytes;
}
bool place_tess_passes(uint64_t tess, uint64_t *cursor)
{
    uint8_t d[TESS_BYTES];
    if (simp_gpu_access(tess, d, sizeof(d), false) != 0)
        return false;
    const uint64_t table = simp_field<uint64_t>(d, TESS_PASS_TABLE);
    uint64_t counts[TESS_PASS_BUFFERS];
    tess_pass_counts(simp_field<uint32_t>(d, TESS_PATCH_COUNT), counts);
    for (uint32_t k = 0; k < TESS_PASS_BUFFERS; ++k) {
        uint8_t record[16];
        const uint32_t bytes = (uint32_t)(counts[k] * TESS_PASS_STRIDES[k]);
        linear_view_record(record, *cursor, TESS_PASS_STRIDES[k], bytes);
        if (table && simp_gpu_access(table + 16ull * (TESS_FIRST_PASS_RECORD + k), record, sizeof(record), true) != 0)
            return false;
        *cursor += align_up(bytes);
    }
    return true;
}

/* The control stage's outputs, which the draw takes for the chain from
 * the region before the chain's own buffers: each buffer of the stage's
 * output layout the draw places (not images, the host's views or the
 * evaluation stage's coordinates and patch numbers, which the allocator
 * places), 64-byte
 * aligned in record order, of P x output_points_per_patch elements of its
 * stride, or P for the per-patch kinds (per-patch variables, the levels,
 * the bounding box); the chain's table records 1 and 3 name the levels'
 * and the box's buffers, which pass 1 reads through slots 1-4. More
 * records than a layout has, or control points past 32 bits, are not
 * modelled (the code refuses them). */
constexpr uint32_t TESS_CONTROL_KINDS = 88, TESS_CONTROL_OUTPUTS = 104, TESS_CONTROL_OUTPUT_COUNT = 112,
                   TESS_OUTPUT_POINTS = 120;
constexpr uint32_t KIND_PER_PATCH = 9, KIND_LEVELS = 10, KIND_BOX = 11, TESS_LEVEL_RECORD = 1, TESS_BOX_RECORD = 3;
/* The evaluation stage's coordinate and patch-number inputs, one word a
 * generated point: their buffers are the allocator's (the chain's buffers
 * 13 and 14), not the draw's. */
constexpr uint32_t KIND_TESS_COORD = 7, KIND_PATCH_NUMBER = 8;
bool control_placed(uint32_t kind)
{
    return draw_places(kind) && kind != KIND_TESS_COORD && kind != KIND_PATCH_NUMBER;
}
struct tess_control_outputs {
    uint32_t count = 0;
    uint64_t patches = 0, vertices = 0;
    uint8_t out[MAX_OUT_BUFFERS][16];
    uint32_t kinds[MAX_OUT_BUFFERS];
    uint64_t elements(uint32_t k) const
    {
        return kinds[k] == KIND_PER_PATCH || kinds[k] == KIND_LEVELS || kinds[k] == KIND_BOX ? patches : vertices;
    }
    uint64_t bytes() const
    {
        uint64_t n = 0;
        for (uint32_t k = 0; k < count; ++k)
            if (control_placed(kinds[k]))
                n += align_up(elements(k) * simp_field<uint32_t>(out[k], 8));
        return n;
    }
};
outcome read_tess_control_outputs(const uint8_t *d, uint64_t patches, tess_control_outputs *c)
{
    c->count = simp_field<uint32_t>(d, TESS_CONTROL_OUTPUT_COUNT);
    c->patches = patches <= 0xFFFFFFFFu ? patches : 0;
    c->vertices = c->patches * simp_field<uint32_t>(d, TESS_OUTPUT_POINTS);
    if (c->count > MAX_OUT_BUFFERS || c->vertices > 0xFFFFFFFFu)
        return outcome::unmodelled;
    if (c->count && (simp_gpu_access(simp_field<uint64_t>(d, TESS_CONTROL_OUTPUTS), c->out, 16ull * c->count, false) != 0 ||
                     simp_gpu_access(simp_field<uint64_t>(d, TESS_CONTROL_KINDS), c->kinds, 4ull * c->count, false) != 0))
        return outcome::fault;
    return outcome::done;
}
bool place_tess_control_outputs(uint64_t tess, tess_control_outputs &c, uint64_t *cursor)
{
    uint8_t d[TESS_BYTES];
    if (simp_gpu_access(tess, d, sizeof(d), false) != 0)
        return false;
    const uint64_t table = simp_field<uint64_t>(d, TESS_PASS_TABLE);
    for (uint32_t k = 0; k < c.count; ++k) {
        if (!control_placed(c.kinds[k]))
            continue;
        const uint32_t stride = simp_field<uint32_t>(c.out[k], 8);
        const uint32_t bytes = (uint32_t)(c.elements(k) * stride);
        const uint64_t address = *cursor | (simp_field<uint64_t>(c.out[k], 0) & 0x3Fu);
        memcpy(c.out[k], &address, 8);
        memcpy(c.out[k] + 12, &bytes, 4);
        if (table && (c.kinds[k] == KIND_LEVELS || c.kinds[k] == KIND_BOX)) {
            uint8_t record[16];
            linear_view_record(record, *cursor, stride, bytes);
            const uint32_t r = c.kinds[k] == KIND_LEVELS ? TESS_LEVEL_RECORD : TESS_BOX_RECORD;
            if (simp_gpu_access(table + 16ull * r, record, sizeof(record), true) != 0)
                return false;
        }
        *cursor += align_up(bytes);
    }
    return !c.count ||
           simp_gpu_access(simp_field<uint64_t>(d, TESS_CONTROL_OUTPUTS), c.out, 16ull * c.count, true) == 0;
}

/* The primitives n vertices (or indices) of one instance give the
 * geometry stage, by its input type (NO_GEOMETRY_INPUT above 10). */
constexpr uint32_t NO_GEOMETRY_INPUT = 0xFFFFFFFFu;
uint32_t geom_primitives(uint32_t type, uint32_t n)
{
    switch (type) {
    case 0: return n;                               /* points */
    case 1: return n / 2;                           /* lines */
    case 2: return n >= 2 ? n - 1 : 0;              /* line strip */
    case 3: return n >= 2 ? n : 0;                  /* line loop */
    case 4: return n / 3;                           /* triangles */
    case 5: case 6: return n >= 3 ? n - 2 : 0;      /* triangle strip, fan */
    case 7: return n / 4;                           /* lines with adjacency */
    case 8: return n >= 4 ? n - 3 : 0;              /* line strip with adjacency */
    case 9: return n / 6;                           /* triangles with adjacency */
    case 10: return n >= 6 ? (n - 4) / 2 : 0;       /* triangle strip with adjacency */
    default: return NO_GEOMETRY_INPUT;
    }
}

/* The geometry scan's sizes: invocations F, count words N = F x (L + 1),
 * blocks and groups of blocks (the last three 0 without a count variant). */
struct geom_sizes {
    uint32_t primitives = 0, invocations = 0, words = 0, blocks = 0, groups = 0;
    uint64_t pass_bytes() const
    {
        return 2 * align_up(4ull * words) + align_up(4ull * blocks) + align_up(4ull * groups);
    }
};

/* Sizes a geometry draw of `count` vertices or indices and `instances`
 * from its description `d` (invocations 0 when it is empty). */
outcome size_geom(const uint8_t *d, uint32_t count, uint32_t instances, bool empty, geom_sizes *g)
{
    g->primitives = geom_primitives(simp_field<uint32_t>(d, GEOM_INPUT_TYPE), count);
    if (g->primitives == NO_GEOMETRY_INPUT)
        return outcome::unmodelled;
    const uint64_t per = (uint64_t)g->primitives * instances;
    const uint64_t f = (per & 0xFFFFFFFFu) * simp_field<uint32_t>(d, GEOM_INVOCATIONS);
    if (empty || f == 0)
        return outcome::done;
    if (per > 0xFFFFFFFFu || f > 0xFFFFFFFFu)
        return outcome::unmodelled;
    g->invocations = (uint32_t)f;
    if (simp_field<uint64_t>(d, GEOM_PASSES)) {
        const uint32_t layers =
            simp_field<uint32_t>(d, GEOM_USES_LAYERS_WORD) ? std::max(simp_field<uint32_t>(d, GEOM_LAYERS), 1u) : 1u;
        const uint64_t n = f * ((uint64_t)layers + 1);
        if (n > GEOM_MAX_WORDS)
            return outcome::unmodelled;
        g->words = (uint32_t)n;
        g->blocks = (g->words + GROUP - 1) / GROUP;
        g->groups = (g->blocks + GROUP - 1) / GROUP;
    }
    return outcome::done;
}

/* An empty geometry draw (`geom`, `d` its bytes): its passes' jobs and
 * the further layers' tiler jobs (of at most GEOM_MAX_LAYERS layers)
 * become null jobs, as nothing fills those copies, and its invocation
 * count 0, so that a counted stage's allocator, which this program does
 * not size, draws nothing either. */
bool null_geom(uint64_t geom, const uint8_t *d)
{
    bool ok = true;
    for (uint32_t k = 0; k < GEOM_JOBS; ++k)
        ok = make_null(simp_field<uint64_t>(d, 8 * k)) && ok;
    uint32_t none = 0;
    ok = simp_gpu_access(geom + GEOM_INVOCATION_WORD, &none, 4, true) == 0 && ok;
    const uint64_t array = simp_field<uint64_t>(d, GEOM_TILER_JOBS);
    const uint32_t layers = std::min(std::max(simp_field<uint32_t>(d, GEOM_LAYERS), 1u), (uint32_t)GEOM_MAX_LAYERS);
    for (uint32_t l = 1; array && l < layers; ++l) {
        uint64_t job = 0;
        ok = simp_gpu_access(array + 8ull * (l - 1), &job, 8, false) == 0 && make_null(job) && ok;
    }
    return ok;
}

/* How an emulated stage reading the vertex job's outputs (tessellation
 * control, geometry) finds its input vertices. It reads an index (from
 * the implicit view of a direct draw, which counts from the first vertex,
 * or from the index buffer) and adds `index_offset` (0, or 0 - the lowest
 * index of an indexed draw, which the vertex job shaded at slot 0) and the
 * instance times `padded`: the non-RMU words IndexOffset_tc and
 * PaddedInstanceSize_tc, or IndexOffset_g and PaddedInstanceSize_g. An
 * indexed draw's view on the index buffer (the record its description
 * names) starts at `view_offset`: the bound offset's low bits, which the
 * host leaves in the index-buffer word, plus the first index's bytes. */
struct stage_input {
    bool indexed;
    uint32_t index_offset, padded, view_offset;
};

bool write_stage_input(const stage_input &in, uint64_t non_rmu, uint32_t offset_word, uint32_t padded_word,
                       uint64_t view)
{
    stage_input words = in;
    return (!non_rmu || (simp_gpu_access(non_rmu + offset_word, &words.index_offset, 4, true) == 0 &&
                         simp_gpu_access(non_rmu + padded_word, &words.padded, 4, true) == 0)) &&
           (!in.indexed || !view || simp_gpu_access(view + 4, &words.view_offset, 4, true) == 0);
}

/* Fills the geometry description at `geom` (`d` its bytes): the draw
 * members, the work groups of its jobs (count and output jobs a primitive
 * in x and an instance in y; the scan jobs a block, a group of blocks and
 * a word), the pass buffers from `*cursor` and their records, the stage's
 * NumWorkGroups_g and input words (`in`) in the non-RMU buffer, and the
 * start of an indexed draw's index view. */
outcome fill_geom(uint64_t geom, const uint8_t *d, const geom_sizes &g, uint32_t count, uint32_t instances,
                  const stage_input &in, uint64_t non_rmu, uint64_t *cursor)
{
    uint32_t members[6] = { count, 0, g.invocations, g.words, g.blocks, g.groups };
    if (simp_gpu_access(geom + GEOM_INPUT_INDEX_COUNT, members, 4, true) != 0 ||
        simp_gpu_access(geom + GEOM_INVOCATION_WORD, members + 2, 16, true) != 0)
        return outcome::fault;
    outcome o = outcome::done;
    for (uint32_t job : { GEOM_COUNT_JOB, GEOM_OUTPUT_JOB })
        if (const uint64_t a = simp_field<uint64_t>(d, job); a && !set_groups(a, g.primitives, &o, instances))
            return o;
    if (const uint64_t passes = simp_field<uint64_t>(d, GEOM_PASSES)) {
        const uint32_t groups[3] = { g.blocks, g.groups, std::max(g.words, 1u) };
        for (uint32_t k = 0; k < 3; ++k)
            if (const uint64_t a = simp_field<uint64_t>(d, GEOM_LAYER_JOB + 8 * k); a && !set_groups(a, groups[k], &o))
                return o;
        /* count_array, offset_array, block_sum, block_block_sum; the
         * stage addresses the first two through the non-RMU buffer's
         * first two words. */
        const uint32_t words[4] = { g.words, g.words, g.blocks, g.groups };
        uint64_t arrays[2] = { *cursor, *cursor + align_up(4ull * g.words) };
        if (non_rmu && simp_gpu_access(non_rmu + NON_RMU_GEOMETRY_ARRAYS, arrays, sizeof(arrays), true) != 0)
            return outcome::fault;
        for (uint32_t k = 0; k < 4; ++k) {
            uint8_t record[16];
            const uint32_t bytes = 4 * words[k];
            linear_view_record(record, *cursor, 4, bytes);
            if (simp_gpu_access(passes + 16ull * k, record, sizeof(record), true) != 0)
                return outcome::fault;
            *cursor += align_up(bytes);
        }
    }
    uint32_t groups[2] = { g.primitives, instances };
    if (non_rmu && simp_gpu_access(non_rmu + NON_RMU_GEOMETRY_GROUPS, groups, sizeof(groups), true) != 0)
        return outcome::fault;
    return write_stage_input(in, non_rmu, NON_RMU_GEOMETRY_INDEX_OFFSET, NON_RMU_GEOMETRY_PADDED,
                             simp_field<uint64_t>(d, GEOM_INPUT_INDEX_RECORD))
               ? outcome::done
               : outcome::fault;
}

/* The outputs of a geometry stage without a count variant, which this
 * program takes for it, sized by the pipeline's static count table: F x A
 * vertex slots (A the vertices an invocation emits) in every buffer of the
 * stage's output layout but images, the positions' buffer 16 bytes a slot
 * (the tiler's positions), and an index list of F x sum words (sum the
 * indices an invocation writes to all layers), layer after layer: layer
 * l's F x count(l) words start at F x the earlier layers' counts. */
struct geom_outputs {
    bool any = false;
    uint64_t slots = 0, indices = 0;
    uint32_t buffers = 0;
    uint8_t out[MAX_OUT_BUFFERS][16];
    uint32_t kinds[MAX_OUT_BUFFERS];
    bool own(uint32_t k) const { return kinds[k] != KIND_POSITION && draw_places(kinds[k]); }
    uint64_t bytes() const
    {
        uint64_t n = align_up(slots * POSITION_BYTES) + align_up(indices * 4);
        for (uint32_t k = 0; k < buffers; ++k)
            if (own(k))
                n += align_up(slots * simp_field<uint32_t>(out[k], 8));
        return n;
    }
};

outcome size_geom_outputs(const uint8_t *d, const geom_sizes &g, geom_outputs *o)
{
    const uint64_t table = simp_field<uint64_t>(d, GEOM_STATIC_COUNTS);
    const uint64_t records = simp_field<uint64_t>(d, GEOM_OUT_BUFFERS);
    if (simp_field<uint64_t>(d, GEOM_PASSES) || !table || !records || !g.invocations)
        return outcome::done;
    uint32_t counts[3];
    /* What the code refuses (a store that faults the job): more buffers
     * than a layout has, more slots or indices than 32 bits count. */
    o->buffers = simp_field<uint32_t>(d, GEOM_OUT_BUFFER_COUNT);
    if (o->buffers > MAX_OUT_BUFFERS)
        return outcome::fault;
    if (simp_gpu_access(table, counts, sizeof(counts), false) != 0 ||
        (o->buffers && (simp_gpu_access(records, o->out, 16ull * o->buffers, false) != 0 ||
                        simp_gpu_access(simp_field<uint64_t>(d, GEOM_OUT_KINDS), o->kinds, 4ull * o->buffers,
                                        false) != 0)))
        return outcome::fault;
    o->any = true;
    o->slots = (uint64_t)g.invocations * counts[STATIC_VERTICES / 4];
    o->indices = (uint64_t)g.invocations * counts[STATIC_SUM / 4];
    return o->slots > 0xFFFFFFFFu || o->indices > 0xFFFFFFFFu ? outcome::fault : outcome::done;
}

/* Takes o's buffers from `*cursor`: the positions' first (`*position`),
 * then each buffer of its own, 64-byte aligned; the records in o.out get
 * their addresses (kind bits kept) and their sizes for o.slots. */
void place_out_buffers(geom_outputs &o, uint64_t *cursor, uint64_t *position)
{
    *position = *cursor;
    *cursor += align_up(o.slots * POSITION_BYTES);
    for (uint32_t k = 0; k < o.buffers; ++k) {
        if (!draw_places(o.kinds[k]))
            continue;
        const uint32_t stride = o.own(k) ? simp_field<uint32_t>(o.out[k], 8) : (uint32_t)POSITION_BYTES;
        const uint64_t address = (o.own(k) ? *cursor : *position) | (simp_field<uint64_t>(o.out[k], 0) & 0x3Fu);
        const uint32_t bytes = (uint32_t)(o.slots * stride);
        memcpy(o.out[k], &address, 8);
        memcpy(o.out[k] + 12, &bytes, 4);
        if (o.own(k))
            *cursor += align_up((uint64_t)bytes);
    }
}

/* Tiler job `job` of a layer draws `words` 32-bit indices from `start`
 * over `slots` vertex slots: one instance, base vertex 0, restarting at
 * 0xFFFFFFFF, the positions at `position`; no index (or no slot) makes it
 * a null job, no job is nothing to do. */
bool draw_layer(uint64_t job, uint64_t slots, uint64_t words, uint64_t start, uint64_t position)
{
    if (!job)
        return true;
    if (!words || !slots)
        return make_null(job);
    uint32_t index_count = (uint32_t)(words - 1), base_vertex = 0, restart = EMULATION_RESTART;
    return write_space(job, (uint32_t)slots, 1) && simp_gpu_access(job + PRIM_BASE_VERTEX, &base_vertex, 4, true) == 0 &&
           simp_gpu_access(job + PRIM_RESTART_INDEX, &restart, 4, true) == 0 &&
           simp_gpu_access(job + PRIM_INDEX_COUNT, &index_count, 4, true) == 0 &&
           simp_gpu_access(job + PRIM_INDICES, &start, 8, true) == 0 &&
           simp_gpu_access(job + FRAGMENT_CALL + CALL_POSITION, &position, 8, true) == 0;
}

/* Takes the outputs from `*cursor` (place_out_buffers, then the index
 * list): the records are written back, the non-RMU buffer gets the index
 * list, the description total_sum, and each layer's tiler job (the
 * draw's for layer 0, the description's array for the others) its list
 * (draw_layer). */
outcome place_geom_outputs(uint64_t geom, const uint8_t *d, const geom_sizes &g, geom_outputs &o,
                           uint64_t tiler_job, uint64_t non_rmu, uint64_t *cursor)
{
    if (!o.any)
        return outcome::done;
    uint64_t position;
    place_out_buffers(o, cursor, &position);
    uint64_t list = *cursor;
    *cursor += align_up(o.indices * 4);
    uint32_t total = (uint32_t)o.indices;
    if ((o.buffers && simp_gpu_access(simp_field<uint64_t>(d, GEOM_OUT_BUFFERS), o.out, 16ull * o.buffers, true) != 0) ||
        (non_rmu && simp_gpu_access(non_rmu + NON_RMU_INDEX_LIST, &list, 8, true) != 0) ||
        simp_gpu_access(geom + GEOM_TOTAL_SUM, &total, 4, true) != 0)
        return outcome::fault;
    const uint64_t table = simp_field<uint64_t>(d, GEOM_STATIC_COUNTS);
    uint32_t counts[3];
    if (simp_gpu_access(table, counts, sizeof(counts), false) != 0)
        return outcome::fault;
    const bool layered = simp_field<uint32_t>(d, GEOM_USES_LAYERS_WORD) != 0;
    const uint32_t layers = std::max(simp_field<uint32_t>(d, GEOM_LAYERS), 1u);
    if (layers > GEOM_MAX_LAYERS)
        return outcome::fault;
    uint64_t start = list;
    for (uint32_t l = 0; l < layers; ++l) {
        uint64_t job = tiler_job;
        if (l && simp_gpu_access(simp_field<uint64_t>(d, GEOM_TILER_JOBS) + 8ull * (l - 1), &job, 8, false) != 0)
            return outcome::fault;
        uint32_t per = 0;
        if (layered && l < counts[STATIC_LAYERS / 4]) {
            if (simp_gpu_access(table + STATIC_LAYER_COUNTS + 4ull * l, &per, 4, false) != 0)
                return outcome::fault;
        } else if (!layered && l == 0) {
            per = counts[STATIC_SUM / 4];
        }
        const uint64_t words = (uint64_t)g.invocations * per;
        if (words > 0xFFFFFFFFu)
            return outcome::fault;
        if (!draw_layer(job, o.slots, words, start, position))
            return outcome::fault;
        if (job && words && o.slots)
            start += 4 * words;
    }
    return outcome::done;
}

/* Fills the transform-feedback description at `xfb`: `params` as the draw
 * reads them, `padded` vertex slots an instance; an indexed draw's first
 * vertex is the index of vertex slot 0 (`lowest`, its scanned minimum),
 * so that a capture finds index i at slot i - lowest. */
bool fill_xfb(uint64_t xfb, const uint8_t *tiler, const uint32_t params[5], bool indexed, uint64_t padded,
              uint32_t lowest)
{
    uint32_t members[8] = {
        simp_field<uint32_t>(tiler, PRIM_FLAGS) & 0xFFu,
        (uint32_t)padded,
        params[0],
        params[1],
        indexed ? lowest : params[2],
        indexed ? params[2] : 0u,
        indexed ? params[3] : 0u,
        0xFFFFFFFFu,
    };
    return simp_gpu_access(xfb + XFB_PRIMITIVE_TYPE, members, sizeof(members), true) == 0;
}

/* Fills the counting description at `pg`: the tiler job's draw mode, bit
 * 8 when it restarts primitives (restart mode, bits 3-4 of the u16 at
 * 42), the first index (first vertex of a direct draw), the count, the
 * instances and the restart index (0xFFFFFFFF without restart). */
bool fill_pg(uint64_t pg, const uint8_t *tiler, const uint32_t params[5], uint32_t restart)
{
    const bool restarts = ((simp_field<uint16_t>(tiler, PRIM_FLAGS + 2) >> 3) & 3u) != 0;
    uint32_t members[5] = {
        (simp_field<uint32_t>(tiler, PRIM_FLAGS) & 0xFFu) | (restarts ? PG_RESTARTS : 0u),
        params[2],
        params[0],
        params[1],
        restarts ? restart : 0xFFFFFFFFu,
    };
    return simp_gpu_access(pg, members, sizeof(members), true) == 0;
}
} // namespace emulation_records

/* One draw record for view `view` of a multiview pass (0 otherwise): the
 * record names view 0's jobs; view v's copies lie v strides after them
 * (256 bytes for the vertex job, 320 for a tiler job, 448 for an IDVS
 * job) and its vertex-output buffer records follow the earlier views'
 * (out-buffer count records a view). Each view allocates its own
 * buffers; the shared vertex-input records and draw parameters are view
 * 0's to write. */
outcome run_one(uint64_t record_address, uint64_t region_address, uint32_t view)
{
    uint8_t r[RECORD_BYTES];
    if (simp_gpu_access(record_address, r, sizeof(r), false) != 0)
        return outcome::fault;
    const uint64_t tess = simp_field<uint64_t>(r, TESS), xfb = simp_field<uint64_t>(r, XFB);
    const uint64_t pg = simp_field<uint64_t>(r, PG_QUERY), geom = simp_field<uint64_t>(r, GEOM);
    if (view && (tess || xfb || pg || geom))
        return outcome::unmodelled;
    /* A tessellated draw's primitives come from its chain: the geometry
     * stage after it is sized by the chain's allocator, not here. */
    const uint64_t sized_geom = tess ? 0 : geom;
    uint8_t geom_desc[emulation_records::GEOM_BYTES];
    if (geom && simp_gpu_access(geom, geom_desc, sizeof(geom_desc), false) != 0)
        return outcome::fault;
    uint64_t vertex_job = simp_field<uint64_t>(r, VERTEX_JOB);
    uint64_t tiler_job = simp_field<uint64_t>(r, TILER_JOB);
    uint8_t tiler[64];
    if (!tiler_job || simp_gpu_access(tiler_job, tiler, sizeof(tiler), false) != 0)
        return outcome::fault;
    if (view) {
        const uint64_t tiler_stride = tiler[JOB_TYPE_BYTE] == JOB_TYPE_IDVS ? IDVS_JOB_STRIDE : TILER_JOB_STRIDE;
        if (vertex_job)
            vertex_job += (uint64_t)view * VERTEX_JOB_STRIDE;
        tiler_job += (uint64_t)view * tiler_stride;
        if (simp_gpu_access(tiler_job, tiler, sizeof(tiler), false) != 0)
            return outcome::fault;
    }
    /* The record's index size says whether the draw is indexed. An
     * emulated stage's tiler job draws 32-bit indices whatever the draw,
     * and so does an adjacency draw's, which draws the list the adjacency
     * removal writes: a tiler job of 32-bit indices for a draw of none or
     * of narrower ones is an adjacency draw's. Any other disagreement
     * between the record and the job is refused. */
    const uint32_t index_bytes = simp_field<uint32_t>(r, INDEX_SIZE);
    const uint32_t index_type = index_bytes == 1 ? 1u : index_bytes == 2 ? 2u : index_bytes == 4 ? 3u : 0u;
    const uint32_t job_index_type = tiler[PRIM_INDEX_TYPE] & 7u;
    const bool adjacency = !tess && !geom && job_index_type == 3 && index_type != 3;
    if (!tess && !geom && ((index_bytes && !index_type) || (job_index_type != index_type && !adjacency)))
        return outcome::fault;      /* the record and the job disagree */
    /* {count, instances, first vertex or index, first instance or vertex
     * offset, first instance}: the fifth word only for indexed draws. */
    uint32_t params[5] = {};
    if (simp_gpu_access(simp_field<uint64_t>(r, PARAMS), params, index_type ? 20 : 16, false) != 0)
        return outcome::fault;
    const bool idvs = tiler[JOB_TYPE_BYTE] == JOB_TYPE_IDVS;
    if (!vertex_job && (!idvs || tess || geom))
        return outcome::fault;          /* no job runs the vertex shader */
    /* A geometry draw's primitives are sized as if nothing restarted: the
     * reorder pass, which alone sees where restarts cut them, sizes the
     * draw again for fewer. */
    /* Both jobs whole in GPU memory before anything is written. */
    static uint8_t scratch[IDVS_JOB_BYTES];
    if ((vertex_job && simp_gpu_access(vertex_job, scratch, VERTEX_JOB_BYTES, false) != 0) ||
        simp_gpu_access(tiler_job, scratch, idvs ? IDVS_JOB_BYTES : TILER_JOB_BYTES, false) != 0)
        return outcome::fault;
    const uint32_t count = params[0], instances = params[1];
    uint32_t first = params[2];
    bool empty = count == 0 || instances == 0;
    /* The vertex slots of one instance: the vertices, or the index range. */
    uint64_t span = count;
    uint32_t base_vertex = 0, restart = 0, lowest = 0;
    uint64_t indices = 0;
    if (index_type) {
        const uint32_t size = simp_field<uint32_t>(r, INDEX_SIZE);
        const uint32_t lo = simp_field<uint32_t>(r, SCAN_MINIMUM), hi = simp_field<uint32_t>(r, SCAN_MAXIMUM);
        empty |= lo > hi || (uint64_t)params[2] + count > simp_field<uint32_t>(r, INDEX_BUFFER_SIZE);
        span = (uint64_t)hi - lo + 1;
        first = lo + params[3];
        base_vertex = 0u - lo;          /* index - lo is the slot, modulo 2^32 */
        lowest = lo;
        restart = simp_field<uint32_t>(r, RESTART_INDEX);
        indices = simp_field<uint64_t>(r, INDEX_BUFFER) + (uint64_t)params[2] * size;
    }
    if (!empty && span <= 0xFFFFFFFFu && ceil_log2((uint32_t)span) + ceil_log2(instances) > 32)
        return outcome::unmodelled;     /* the space does not fit one word */
    if (const uint64_t vpd = simp_field<uint64_t>(r, VIEWPORT)) {
        uint16_t rect[4];
        if (simp_gpu_access(vpd + VIEWPORT_RECT, rect, sizeof(rect), false) != 0)
            return outcome::fault;
        empty |= !(rect[0] <= rect[2] && rect[1] <= rect[3]);
    }
    uint64_t padded = span;
    uint8_t code = instances > 1 && !empty && span <= 0xFFFFFFFFu ? padded_code((uint32_t)span, &padded) : 0;

    /* The buffers: positions, then one per vertex-output record. */
    const uint32_t outputs = simp_field<uint32_t>(r, OUT_BUFFER_COUNT);
    const uint64_t out_table = simp_field<uint64_t>(r, OUT_BUFFERS) + 16ull * outputs * view;
    uint8_t out[MAX_OUT_BUFFERS][16];
    uint32_t kinds[MAX_OUT_BUFFERS];
    if (outputs > MAX_OUT_BUFFERS ||
        (outputs && (simp_gpu_access(out_table, out, 16ull * outputs, false) != 0 ||
                     simp_gpu_access(simp_field<uint64_t>(r, OUT_KINDS), kinds, 4ull * outputs, false) != 0)))
        return outcome::fault;
    /* Buffers of their own: not the position buffer, not an image. */
    const auto own = [&](uint32_t k) { return kinds[k] != KIND_POSITION && draw_places(kinds[k]); };
    uint8_t region[32];
    if (simp_gpu_access(region_address, region, sizeof(region), false) != 0)
        return outcome::fault;
    emulation_records::geom_sizes geometry;
    if (sized_geom) {
        if (const outcome o = emulation_records::size_geom(geom_desc, count, instances, empty, &geometry);
            o != outcome::done)
            return o;
        empty |= geometry.invocations == 0;
    }
    emulation_records::geom_outputs geometry_out;
    if (sized_geom && !empty)
        if (const outcome o = emulation_records::size_geom_outputs(geom_desc, geometry, &geometry_out);
            o != outcome::done)
            return o;
    const uint64_t slots = padded * instances;
    uint64_t need = align_up(slots * POSITION_BYTES) + geometry.pass_bytes();
    static emulation_records::tess_control_outputs control;
    control = emulation_records::tess_control_outputs{};
    if (tess) {
        uint8_t d[emulation_records::TESS_BYTES];
        if (simp_gpu_access(tess, d, sizeof(d), false) != 0)
            return outcome::fault;
        const uint32_t points = simp_field<uint32_t>(d, emulation_records::TESS_POINTS_PER_PATCH);
        const uint64_t patches = points ? (uint64_t)(count / points) * instances : 0;
        if (const outcome o = emulation_records::read_tess_control_outputs(d, patches, &control); o != outcome::done)
            return o;
        need += control.bytes() + emulation_records::tess_pass_bytes(patches);
    }
    need += geometry_out.any ? geometry_out.bytes() : 0;
    for (uint32_t k = 0; k < outputs; ++k)
        if (own(k))
            need += align_up(slots * simp_field<uint32_t>(out[k], 8));
    const uint64_t base = simp_field<uint64_t>(region, REGION_BASE);
    const uint32_t size = simp_field<uint32_t>(region, REGION_SIZE);
    const uint64_t used = align_up(simp_field<uint32_t>(region, REGION_USED));
    if (!empty && (!base || span > 0xFFFFFFFFu || slots > 0xFFFFFFFFu || used + need > size)) {
        const uint64_t error = simp_field<uint64_t>(region, REGION_ERROR);
        uint32_t one = 1;
        if (error && simp_gpu_access(error, &one, 4, true) != 0)
            return outcome::fault;
        empty = true;
    }
    if (xfb && !emulation_records::fill_xfb(xfb, tiler, params, index_type != 0, padded, lowest))
        return outcome::fault;
    if (pg && !emulation_records::fill_pg(pg, tiler, params, restart))
        return outcome::fault;
    if (tess) {
        const outcome o = emulation_records::fill_tess(tess, count, instances, &empty);
        if (o != outcome::done)
            return o;
    }
    if (empty)
        return (!geom || emulation_records::null_geom(geom, geom_desc)) && make_null(vertex_job) && make_null(tiler_job)
                   ? outcome::done
                   : outcome::fault;
    const uint32_t first_instance = index_type ? params[4] : params[3];
    static instanced_inputs instanced;
    instanced = instanced_inputs{};
    if (view == 0)
        if (const outcome o = prepare_instanced(r, padded, first, first_instance, &instanced); o != outcome::done)
            return o;
    /* The draw parameters the shaders add to the running indices: none to
     * the vertex index (it counts from the first vertex already), the first
     * instance to the instance index; the base vertex and instance; draw 0. */
    const uint64_t non_rmu = view ? 0 : simp_field<uint64_t>(r, NON_RMU);
    uint32_t ids[5] = { 0, first_instance, index_type ? params[3] : params[2], first_instance, 0 };
    uint32_t old_ids[5];
    if (non_rmu && simp_gpu_access(non_rmu + NON_RMU_ID_OFFSETS, old_ids, sizeof(old_ids), false) != 0)
        return outcome::fault;

    const emulation_records::stage_input stage_in = {
        index_type != 0, base_vertex, (uint32_t)padded,
        (uint32_t)simp_field<uint64_t>(r, INDEX_BUFFER) + params[2] * simp_field<uint32_t>(r, INDEX_SIZE)
    };
    uint64_t cursor = base + used;
    uint64_t position = cursor;
    cursor += align_up(slots * POSITION_BYTES);
    for (uint32_t k = 0; k < outputs; ++k) {
        if (!draw_places(kinds[k]))
            continue;
        const uint32_t stride = kinds[k] == KIND_POSITION ? (uint32_t)POSITION_BYTES : simp_field<uint32_t>(out[k], 8);
        const uint64_t kind = simp_field<uint64_t>(out[k], 0) & 0x3Fu;
        const uint64_t address = (own(k) ? cursor : position) | kind;
        const uint32_t bytes = (uint32_t)(slots * stride);
        memcpy(out[k], &address, 8);
        memcpy(out[k] + 12, &bytes, 4);
        if (own(k))
            cursor += align_up((uint64_t)bytes);
    }
    if (sized_geom)
        if (const outcome o =
                emulation_records::fill_geom(geom, geom_desc, geometry, count, instances, stage_in, non_rmu, &cursor);
            o != outcome::done)
            return o;
    if (sized_geom)
        if (const outcome o = emulation_records::place_geom_outputs(geom, geom_desc, geometry, geometry_out,
                                                                    tiler_job, non_rmu, &cursor);
            o != outcome::done)
            return o;
    if (tess) {
        namespace er = emulation_records;
        uint64_t view_record = 0;
        if (simp_gpu_access(tess + er::TESS_INDEX_RECORD, &view_record, 8, false) != 0 ||
            !er::write_stage_input(stage_in, non_rmu, er::NON_RMU_TESS_INDEX_OFFSET, er::NON_RMU_TESS_PADDED,
                                   view_record) ||
            !er::place_tess_control_outputs(tess, control, &cursor) || !er::place_tess_passes(tess, &cursor))
            return outcome::fault;
        uint8_t d[er::TESS_BYTES];
        if (simp_gpu_access(tess, d, sizeof(d), false) != 0)
            return outcome::fault;
        if (const outcome o = er::size_tess_control(d, non_rmu, count, instances); o != outcome::done)
            return o;
    }
    uint32_t new_used = (uint32_t)(cursor - base);
    uint32_t index_count = count - 1;
    const uint64_t vertex_call = vertex_job ? vertex_job + VERTEX_CALL : tiler_job + IDVS_VERTEX_CALL;
    /* The tiler job of a tessellated or geometry draw draws what the chain
     * generates: its allocator sets the job's space, indices and
     * positions. An adjacency draw's gets its indices and their count from
     * the adjacency removal; its list never restarts. */
    uint32_t tiler_restart = adjacency ? 0xFFFFFFFFu : restart;
    const bool tiler_ok =
        tess || geom ||
        (write_space(tiler_job, (uint32_t)span, instances) &&
         (adjacency || simp_gpu_access(tiler_job + PRIM_INDEX_COUNT, &index_count, 4, true) == 0) &&
         (!job_index_type || (simp_gpu_access(tiler_job + PRIM_BASE_VERTEX, &base_vertex, 4, true) == 0 &&
                              simp_gpu_access(tiler_job + PRIM_RESTART_INDEX, &tiler_restart, 4, true) == 0 &&
                              (adjacency || simp_gpu_access(tiler_job + PRIM_INDICES, &indices, 8, true) == 0))) &&
         (instances < 2 || simp_gpu_access(tiler_job + FRAGMENT_CALL + CALL_PADDED, &code, 1, true) == 0) &&
         simp_gpu_access(tiler_job + FRAGMENT_CALL + CALL_POSITION, &position, 8, true) == 0);
    const bool ok =
        (!outputs || simp_gpu_access(out_table, out, 16ull * outputs, true) == 0) &&
        simp_gpu_access(region_address + REGION_USED, &new_used, 4, true) == 0 &&
        (!vertex_job || write_space(vertex_job, (uint32_t)span, instances)) &&
        simp_gpu_access(vertex_call + CALL_FIRST_VERTEX, &first, 4, true) == 0 &&
        (instances < 2 || simp_gpu_access(vertex_call + CALL_PADDED, &code, 1, true) == 0) &&
        simp_gpu_access(vertex_call + CALL_POSITION, &position, 8, true) == 0 && tiler_ok &&
        write_instanced(instanced) &&
        (!non_rmu || simp_gpu_access(non_rmu + NON_RMU_ID_OFFSETS, ids, sizeof(ids), true) == 0);
    return ok ? outcome::done : outcome::fault;
}
} // namespace drawcall

/* Entry {call descriptor, pilot program descriptor} of a `pilot_pc` view
 * run as the job's own code runs it: a jump to the pilot in the job's
 * context, the call descriptor its argument. */
uint32_t run_pilot(const job_view &j, const uint64_t entry[2])
{
    uint8_t caller[128] = {};
    memcpy(caller, j.bytes + JOB_DCD, JOB_READ_BYTES - JOB_DCD);
    return simp_clauses_run_pilot(caller, entry[1], entry[0]);
}

/* The vertex pilots of a batch: memory view 0 (`pilot_pc`) holds one
 * 16-byte entry per draw, {the draw's vertex call descriptor, the pilot's
 * program descriptor}; an entry without a program has nothing to run.
 * Each pilot runs as compiled, once, before the draws' own jobs. A job
 * without the view faults, as the code reading the entry does. */
outcome run_vertex_pilot(const job_view &j, uint64_t draw)
{
    view v;
    if (!read_view(j, 0, &v) || v.element != 16 || !view_covers(v, draw + 1))
        return outcome::fault;
    uint64_t entry[2];
    if (simp_gpu_access(element_address(v, draw), entry, sizeof(entry), false) != 0)
        return outcome::fault;
    if (!entry[1])
        return outcome::done;
    const uint32_t ran = run_pilot(j, entry);
    return ran == SIMP_COMPUTE_DONE ? outcome::done
           : ran == SIMP_COMPUTE_FAULT ? outcome::fault : outcome::unmodelled;
}

/* compute_pilots: the compute counterpart of fragment_pilots. Work group
 * (x, y, z) serves entry x of memory view 0 (`pilot_pc`, 16-byte entries
 * {call descriptor, pilot program descriptor}): the groups are laid out in
 * x, and each further row in y or z serves the same entries again, as the
 * code reads no other coordinate. An entry without a program runs
 * nothing, any other runs its pilot (see run_pilot), in group order. A
 * view without every group's entry faults the job before any pilot runs;
 * the first pilot that faults or cannot run ends the job there. */
outcome run_compute_pilots(const job_view &j)
{
    uint64_t local[3], groups[3];
    view v;
    if (!simp_compute_dims(j.bytes, local, groups) || !read_view(j, 0, &v) || v.element != 16)
        return outcome::fault;
    if (!view_covers(v, groups[0]))
        return outcome::fault;
    /* The packed space's fields share 32 bits: at most 2^32 groups. */
    const uint64_t rows = groups[1] * groups[2];
    for (uint64_t row = 0; row < rows; ++row)
        for (uint64_t x = 0; x < groups[0]; ++x) {
            uint64_t entry[2];
            if (simp_gpu_access(element_address(v, x), entry, sizeof(entry), false) != 0)
                return outcome::fault;
            if (!entry[1])
                continue;
            const uint32_t ran = run_pilot(j, entry);
            if (ran != SIMP_COMPUTE_DONE)
                return ran == SIMP_COMPUTE_FAULT ? outcome::fault : outcome::unmodelled;
        }
    return outcome::done;
}

outcome run_drawcalls(const job_view &j)
{
    constexpr uint64_t MAX_VIEWS = 8;
    uint64_t blocks[2], local[3], groups[3];
    if (!read_storage_addresses(j, blocks, 2) || !simp_compute_dims(j.bytes, local, groups))
        return outcome::fault;
    /* Work groups: draw records in x, views in y. */
    if (groups[2] > 1 || groups[1] > MAX_VIEWS)
        return outcome::unmodelled;
    /* What no draw of the batch is modelled for leaves the whole job
     * unmodelled before any draw or pilot writes. */
    for (uint64_t x = 0; x < groups[0]; ++x) {
        uint64_t emulation[3];  /* tessellation, geometry, transform feedback */
        uint64_t query;
        const uint64_t record = blocks[1] + x * drawcall::RECORD_BYTES;
        if (simp_gpu_access(record + drawcall::TESS, emulation, sizeof(emulation), false) != 0 ||
            simp_gpu_access(record + drawcall::PG_QUERY, &query, sizeof(query), false) != 0)
            return outcome::fault;
        if (groups[1] > 1 && (emulation[0] || emulation[1] || emulation[2] || query))
            return outcome::unmodelled;
    }
    for (uint64_t x = 0; x < groups[0]; ++x) {
        outcome o = run_vertex_pilot(j, x);
        for (uint64_t y = 0; o == outcome::done && y < groups[1]; ++y)
            o = drawcall::run_one(blocks[1] + x * drawcall::RECORD_BYTES, blocks[0], (uint32_t)y);
        if (o != outcome::done)
            return o;
    }
    return outcome::done;
}

/* begin_subpass: prepares a view's tiler heap once the submission has
 * allocated the view's growable region. Block 0 is the region
 * (`jit_memory_region`), block 1 the view's heap descriptor, block 2 its
 * tiler descriptor. The heap is the whole region: size = the region's
 * size, base and bottom = its base, top = base + size; the polygon list
 * starts empty (0), the tiler building its lists in the heap. A region
 * that was never allocated (base 0) or whose end would wrap leaves an
 * empty heap (size and pointers 0), so the tiler faults its first
 * allocation instead of writing at address 0. */
namespace begin_subpass {
enum : uint32_t {
    REGION_BASE = 0,
    REGION_SIZE = 8,
    REGION_BYTES = 32,
    HEAP_SIZE = 4,          /* then heap, bottom and top pointers */
    HEAP_BYTES = 32,
    TILER_BYTES = 192,      /* polygon list at 0 */
};

outcome run(const job_view &j)
{
    uint64_t blocks[3];
    if (!read_storage_addresses(j, blocks, 3))
        return outcome::fault;
    /* All three records whole in GPU memory before anything is written. */
    uint8_t region[REGION_BYTES], heap[HEAP_BYTES], scratch[TILER_BYTES];
    if (simp_gpu_access(blocks[0], region, sizeof(region), false) != 0 ||
        simp_gpu_access(blocks[1], heap, sizeof(heap), false) != 0 ||
        simp_gpu_access(blocks[2], scratch, sizeof(scratch), false) != 0)
        return outcome::fault;
    uint64_t base = simp_field<uint64_t>(region, REGION_BASE);
    uint32_t size = simp_field<uint32_t>(region, REGION_SIZE);
    if (!base || base + size < base)
        base = size = 0;
    const uint64_t pointers[3] = { base, base, base + size };
    memcpy(heap + HEAP_SIZE, &size, 4);
    memcpy(heap + HEAP_SIZE + 4, pointers, sizeof(pointers));
    uint64_t polygon_list = 0;
    if (simp_gpu_access(blocks[1] + HEAP_SIZE, heap + HEAP_SIZE, HEAP_BYTES - HEAP_SIZE, true) != 0 ||
        simp_gpu_access(blocks[2], &polygon_list, sizeof(polygon_list), true) != 0)
        return outcome::fault;
    return outcome::done;
}
} // namespace begin_subpass

/* execute_secondary: a secondary command buffer's work continues the
 * primary's render pass. Blocks 0, 2 and 4 are the primary's growable
 * region, the view's tiler descriptor and thread-storage descriptor;
 * blocks 1, 3 and 5 the secondary's. Each of the secondary's records takes
 * the primary's whole (region 32 bytes, tiler 192, thread storage 48): its
 * draws allocate from the primary's region, tile into the primary's lists
 * and use its scratch storage, and the primary's later work, which goes on
 * in the secondary's records, sees what they did. */
namespace execute_secondary {
const uint32_t RECORD_BYTES[3] = { 32, 192, 48 };

outcome run(const job_view &j)
{
    uint64_t blocks[6];
    if (!read_storage_addresses(j, blocks, 6))
        return outcome::fault;
    /* Every record whole in GPU memory before anything is written. */
    uint8_t records[3][192], scratch[192];
    for (uint32_t k = 0; k < 3; ++k)
        if (simp_gpu_access(blocks[2 * k + 1], scratch, RECORD_BYTES[k], false) != 0 ||
            simp_gpu_access(blocks[2 * k], records[k], RECORD_BYTES[k], false) != 0)
            return outcome::fault;
    for (uint32_t k = 0; k < 3; ++k)
        if (simp_gpu_access(blocks[2 * k + 1], records[k], RECORD_BYTES[k], true) != 0)
            return outcome::fault;
    return outcome::done;
}
} // namespace execute_secondary

/* index_scan (ids 29-33): the index range of one indexed draw. Storage
 * block 0 holds the draw's parameters {index count, instance count, first
 * index, vertex offset, first instance} (the application's command for an
 * indirect draw), block 1 its drawcall description; the indices are the
 * one-component view of attribute slot 1. Indices first .. first + count - 1
 * that lie inside the bound index buffer (the description's index count
 * from the bound offset) fold into its minimum and maximum as the GPU's atomic
 * minimum and maximum would (the host starts them at 0xFFFFFFFF and 0),
 * so an all-restart or empty draw leaves minimum > maximum. The restart
 * variants (30-32) skip the description's restart index. The vertex offset
 * is not added here: drawcalls adds it to the range, so the offset
 * variants (32, 33) scan as the others do. Work groups split the scan on
 * the GPU; the model scans the whole range once. */
outcome run_index_scan(const job_view &j, int program)
{
    enum : uint32_t { DESCRIPTION_BOUND = 124, DESCRIPTION_SCAN = 144 };  /* restart index, minimum, maximum */
    uint64_t blocks[2];
    view v;
    if (!read_storage_addresses(j, blocks, 2) || !read_view(j, 1, &v))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    uint32_t command[3], bound, scan[3];
    if (simp_gpu_access(blocks[0], command, sizeof(command), false) != 0 ||
        simp_gpu_access(blocks[1] + DESCRIPTION_BOUND, &bound, sizeof(bound), false) != 0 ||
        simp_gpu_access(blocks[1] + DESCRIPTION_SCAN, scan, sizeof(scan), false) != 0)
        return outcome::fault;
    const uint32_t e = v.element;
    if ((e != 1 && e != 2 && e != 4) || v.stride != e)
        return outcome::unmodelled;
    /* A draw past the bound indices reads none beyond them (drawcalls
     * draws nothing for it). */
    const uint32_t room = command[2] < bound ? bound - command[2] : 0u;
    const uint32_t count = command[0] < room ? command[0] : room;
    v.offset += (uint64_t)command[2] * e;
    if (!view_covers(v, count))
        return outcome::fault;
    const bool restart = program == 30 || program == 31 || program == 32;
    static uint8_t chunk[CHUNK];
    const uint64_t bytes = (uint64_t)count * e;
    for (uint64_t done = 0; done < bytes;) {
        const size_t step = bytes - done < CHUNK ? (size_t)(bytes - done) : (size_t)CHUNK;
        if (simp_gpu_access(element_address(v, 0) + done, chunk, step, false) != 0)
            return outcome::fault;
        for (size_t at = 0; at < step; at += e) {
            uint32_t index = 0;
            memcpy(&index, chunk + at, e);
            if (restart && index == scan[0])
                continue;
            scan[1] = index < scan[1] ? index : scan[1];
            scan[2] = index > scan[2] ? index : scan[2];
        }
        done += step;
    }
    return simp_gpu_access(blocks[1] + DESCRIPTION_SCAN + 4, scan + 1, 8, true) == 0 ? outcome::done
                                                                                     : outcome::fault;
}

/* copy_image_uncompressed: texels as raw bits between the storage images
 * of units 0 and 1 (attribute records 0 and 1 over the 32-byte image
 * records they name), linear (kind 5) or in 16 x 16 tiles (kind 6, row
 * pitch between rows of tiles). Uniforms {bounds.xy, srcOffset.xy,
 * dstOffset.xy} as three uvec4: texel (srcOffset + (x, y)) goes to
 * (dstOffset + (x, y)) for x, y below the bounds that the job has an
 * invocation (x, y) for (its work groups' width and height). Both texels must have
 * one size; every texel lies inside its image and its memory, or the job
 * faults with nothing written. */

/* The texel sizes of the copy programs 12-16 (0: any, both one size) and
 * the bytes they move: `count` bytes from `from` in the source texel to
 * `to` in the destination texel. */
struct texel_move {
    uint32_t src_bytes, dst_bytes;
    uint32_t from, to, count;
};

texel_move copy_image_move(uint32_t program)
{
    switch (program) {
    case PROGRAM_COPY_IMAGE_V8DEPTH: return { 4, 4, 0, 0, 3 };
    case PROGRAM_COPY_IMAGE_V8STENCIL: return { 4, 4, 3, 3, 1 };
    case PROGRAM_COPY_IMAGE_V8STENCIL_FROM_U8: return { 1, 4, 0, 3, 1 };
    case PROGRAM_COPY_IMAGE_V8STENCIL_TO_U8: return { 4, 1, 3, 0, 1 };
    default: return { 0, 0, 0, 0, 0 };
    }
}

outcome run_copy_image_uncompressed(const job_view &j, uint32_t program)
{
    uint32_t u[12];
    simp_storage_image src, dst;
    if (!read_uniforms(j, u, sizeof(u)) ||
        !simp_storage_image_read(dcd_address(j, DCD_ATTRIBUTES), dcd_address(j, DCD_ATTRIBUTE_BUFFERS), 0, &src) ||
        !simp_storage_image_read(dcd_address(j, DCD_ATTRIBUTES), dcd_address(j, DCD_ATTRIBUTE_BUFFERS), 1, &dst))
        return outcome::fault;
    /* Invocation (x, y) moves texel (x, y) of the bounds: texels past the
     * job's invocations in x or y stay as they are. */
    uint64_t local[3], groups[3];
    if (!simp_compute_dims(j.bytes, local, groups))
        return outcome::fault;
    const uint32_t w = (uint32_t)std::min<uint64_t>(u[0], local[0] * groups[0]);
    const uint32_t h = (uint32_t)std::min<uint64_t>(u[1], local[1] * groups[1]);
    if (!j.invocations || !w || !h)
        return outcome::done;
    if (!simp_storage_image_modelled(src) || !simp_storage_image_modelled(dst))
        return outcome::unmodelled;
    texel_move move = copy_image_move(program);
    if (!move.src_bytes) {
        if (src.element != dst.element)
            return outcome::unmodelled; /* raw bits move between texels of one size */
        move = { src.element, dst.element, 0, 0, src.element };
    }
    if (src.element != move.src_bytes || dst.element != move.dst_bytes)
        return outcome::unmodelled;
    if (!simp_storage_image_covers(src, u[4], u[5], w, h) || !simp_storage_image_covers(dst, u[8], u[9], w, h))
        return outcome::fault;
    /* A partial move keeps the destination texel's other bytes. */
    const bool whole = move.count == dst.element;
    uint8_t from[16], to[16];
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint64_t at = dst.base + simp_storage_image_offset(dst, u[8] + x, u[9] + y);
            if (simp_gpu_access(src.base + simp_storage_image_offset(src, u[4] + x, u[5] + y), from, src.element,
                                false) != 0 ||
                (!whole && simp_gpu_access(at, to, dst.element, false) != 0))
                return outcome::fault;
            memcpy(to + move.to, from + move.from, move.count);
            if (simp_gpu_access(at, to, dst.element, true) != 0)
                return outcome::fault;
        }
    return outcome::done;
}

/* The "copy_image" family (ids 3-11): texel blocks as raw bits between two
 * linear memory views (attribute records 0 and 1), one block per
 * invocation. Uniforms uni0 = (W, H, source pitch, destination pitch),
 * src = (x0, y0, tiled, 0), dst = (x0, y0, tiled, 0), blockSize = (log2
 * of the source block's width and height, then the destination's); pitches
 * and positions count blocks. Block (src.x + x, src.y + y) goes to (dst.x +
 * x, dst.y + y) for x < W, y < H. A side is linear (element y * pitch + x)
 * or, with its tiled word 1, in tiles of 4 x 4 blocks for block formats
 * and 16 x 16 texels otherwise, the pitch counting the blocks of one row of
 * tiles. A variant whose name fixes a block size runs only with that size;
 * both views have one element size, every element lies inside its view and
 * one allocation, or the job faults with nothing written. */
struct block_side {
    uint32_t x0, y0, pitch, tile;   /* tile 0: linear */
};

uint64_t block_element(const block_side &s, uint32_t x, uint32_t y)
{
    x += s.x0;
    y += s.y0;
    if (!s.tile)
        return (uint64_t)y * s.pitch + x;
    return (uint64_t)(y / s.tile) * s.pitch + (uint64_t)(x / s.tile) * s.tile * s.tile +
           simp_tile_element(x % s.tile, y % s.tile);
}

/* The log2 block size (width | height << 8) a variant's name fixes, or
 * ~0u where it is not fixed: index 0 the source, 1 the destination. */
uint32_t copy_blocks_fixed(uint32_t program, uint32_t side)
{
    const uint32_t k = program - PROGRAM_COPY_IMAGE_BLOCKS;    /* 0 to 8 */
    const uint32_t code = side == 0 ? k / 3 : k % 3;          /* 0 not fixed, 1 1x1, 2 4x4 */
    return code == 0 ? ~0u : code == 1 ? 0u : 0x0202u;
}

outcome run_copy_image_blocks(const job_view &j, uint32_t program)
{
    uint32_t u[16];
    view v[2];
    if (!read_uniforms(j, u, sizeof(u)) || !read_view(j, 0, &v[0]) || !read_view(j, 1, &v[1]))
        return outcome::fault;
    const uint32_t w = u[0], h = u[1];
    if (!w || !h)
        return outcome::done;
    for (uint32_t side = 0; side < 2; ++side) {
        const uint32_t fixed = copy_blocks_fixed(program, side);
        if (fixed != ~0u && (u[12 + 2 * side] | u[13 + 2 * side] << 8) != fixed)
            return outcome::unmodelled;     /* the variant's code assumes another block */
    }
    if (v[0].element != v[1].element || (uint64_t)w * h > j.invocations)
        return outcome::unmodelled;
    block_side s[2];
    for (uint32_t side = 0; side < 2; ++side) {
        const uint32_t *at = u + 4 + 4 * side;
        const bool blocks = (u[12 + 2 * side] | u[13 + 2 * side]) != 0;
        s[side] = { at[0], at[1], u[2 + side], at[2] ? (blocks ? 4u : 16u) : 0u };
        if (at[2] > 1)
            return outcome::unmodelled;
    }
    /* The last element each side reaches: the rectangle's far corner, or
     * for tiles the last element of the last tile it touches. */
    for (uint32_t side = 0; side < 2; ++side) {
        const block_side &b = s[side];
        uint64_t last = block_element(b, w - 1, h - 1);
        if (b.tile) {
            const uint64_t y = (uint64_t)b.y0 + h - 1, x = (uint64_t)b.x0 + w - 1;
            last = (y / b.tile) * b.pitch + (x / b.tile + 1) * b.tile * b.tile - 1;
        }
        if ((uint64_t)b.x0 + w > (b.tile ? b.pitch / b.tile : b.pitch) || !view_covers(v[side], last + 1))
            return outcome::fault;
    }
    uint8_t block[16];
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (simp_gpu_access(element_address(v[0], block_element(s[0], x, y)), block, v[0].element, false) != 0 ||
                simp_gpu_access(element_address(v[1], block_element(s[1], x, y)), block, v[1].element, true) != 0)
                return outcome::fault;
    return outcome::done;
}

} // namespace

int simp_program_model(uint64_t program_descriptor, bool *fault)
{
    uint64_t code = 0;
    uint8_t clause[ZUNO_SIM_MODEL_CLAUSE_BYTES];
    if (simp_gpu_access(program_descriptor, &code, sizeof(code), false) != 0 ||
        simp_gpu_access(code, clause, sizeof(clause), false) != 0) {
        *fault = true;
        return -1;
    }
    if (memcmp(clause, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES) != 0 ||
        simp_field<uint32_t>(clause, 12) != MODEL_REVISION)
        return -1;
    return (int)simp_field<uint32_t>(clause, 8);
}

/* Storage images of the copy programs: 32-byte records, linear (kind 5)
 * or in 16 x 16 tiles (kind 6, row pitch between rows of tiles). */
namespace {
enum : uint32_t {
    KIND_LINEAR = 5,
    KIND_TILED = 6,
    RECORD_ELEMENT = 8,
    RECORD_MEMORY = 12,
    RECORD_EXTENT = 18,     /* u16 width - 1, height - 1, depth - 1 */
    RECORD_ROW = 24,
    RECORD_SLICE = 28,
    IMAGE_TILE = 16,
};
} // namespace

bool simp_storage_image_read(uint64_t attributes, uint64_t buffers, uint32_t unit, simp_storage_image *out)
{
    uint32_t attribute[2];
    uint8_t r[32];
    if (simp_gpu_access(attributes + 8ull * unit, attribute, 8, false) != 0 ||
        simp_gpu_access(buffers + 16ull * (attribute[0] & 0x1FFu), r, 32, false) != 0)
        return false;
    const uint64_t word = simp_field<uint64_t>(r, 0);
    out->kind = (uint32_t)(word & 0x3Fu);
    out->base = word & 0x00FFFFFFFFFFFFC0ull;
    out->first = attribute[1] & SIMP_IMAGE_EXPLICIT_CONVERSION ? 0u : attribute[1];
    out->element = simp_field<uint32_t>(r, RECORD_ELEMENT);
    out->memory = simp_field<uint32_t>(r, RECORD_MEMORY);
    out->width = simp_field<uint16_t>(r, RECORD_EXTENT) + 1u;
    out->height = simp_field<uint16_t>(r, RECORD_EXTENT + 2) + 1u;
    out->row = simp_field<uint32_t>(r, RECORD_ROW);
    out->depth = simp_field<uint16_t>(r, RECORD_EXTENT + 4) + 1u;
    out->slice = simp_field<uint32_t>(r, RECORD_SLICE);
    return true;
}

bool simp_storage_image_modelled(const simp_storage_image &im)
{
    return (im.kind == KIND_LINEAR || im.kind == KIND_TILED) && im.element && im.element <= 16;
}

uint64_t simp_storage_image_offset(const simp_storage_image &im, uint32_t x, uint32_t y)
{
    if (im.kind == KIND_LINEAR)
        return im.first + (uint64_t)y * im.row + (uint64_t)x * im.element;
    return im.first + (uint64_t)(y / IMAGE_TILE) * im.row +
           (uint64_t)(x / IMAGE_TILE) * IMAGE_TILE * IMAGE_TILE * im.element +
           (uint64_t)simp_tile_element(x % IMAGE_TILE, y % IMAGE_TILE) * im.element;
}

bool simp_storage_image_covers(const simp_storage_image &im, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h)
{
    if ((uint64_t)x0 + w > im.width || (uint64_t)y0 + h > im.height)
        return false;
    const uint32_t x1 = x0 + w - 1, y1 = y0 + h - 1;
    const uint64_t last = im.kind == KIND_LINEAR
                              ? simp_storage_image_offset(im, x1, y1)
                              : im.first + (uint64_t)(y1 / IMAGE_TILE) * im.row +
                                    ((uint64_t)(x1 / IMAGE_TILE) + 1) * IMAGE_TILE * IMAGE_TILE * im.element -
                                    im.element;
    if (last + im.element > im.memory)
        return false;
    simp_alloc *a = simp_alloc_containing(im.base + simp_storage_image_offset(im, x0, y0));
    return a && simp_alloc_containing(im.base + last + im.element - 1) == a;
}

bool simp_compute_dims(const uint8_t *job, uint64_t local[3], uint64_t groups[3])
{
    const uint32_t word = simp_field<uint32_t>(job, JOB_DIMS);
    const uint32_t split = simp_field<uint32_t>(job, JOB_DIMS_SPLIT);
    const uint32_t s[7] = { 0, split & 0x1Fu, (split >> 5) & 0x1Fu, (split >> 10) & 0x3Fu,
                            (split >> 16) & 0x3Fu, (split >> 22) & 0x3Fu, 32 };
    for (int i = 0; i < 6; ++i) {
        if (s[i + 1] < s[i] || s[i + 1] > 32)
            return false;
        const uint32_t width = s[i + 1] - s[i];
        const uint64_t mask = width >= 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
        const uint64_t v = (((uint64_t)word >> s[i]) & mask) + 1;
        (i < 3 ? local[i] : groups[i - 3]) = v;
    }
    return true;
}

/* ---- Stage-emulation programs ---------------------------------------------- */

/* The CPU models of the stage-emulation programs the library has code for,
 * by the rules of vulkan/meta/shaders/programs/emulation_conventions.glsl
 * (the programs' shared header): draw modes 1 points, 2 lines, 4 line
 * strip, 6 line loop, 8 triangles, 10 triangle strip, 12 triangle fan;
 * bit 8 of a counting description's primitive type: the draw restarts. */
namespace {
namespace emulation {
enum : uint32_t {
    DRAW_POINTS = 1,
    DRAW_LINES = 2,
    DRAW_LINE_STRIP = 4,
    DRAW_LINE_LOOP = 6,
    DRAW_TRIANGLES = 8,
    DRAW_TRIANGLE_STRIP = 10,
    DRAW_TRIANGLE_FAN = 12,
    MODE_MASK = 0xFF,
    PG_RESTARTS = 0x100,
    NO_RESTART = 0xFFFFFFFFu,
    EMULATION_RESTART = 0xFFFFFFFFu,
    TILER_DIMS = 32,
    TILER_INDEX_COUNT = 52,     /* minus 1 */
    TILER_INDICES = 56,
    GEOM_USES_LAYERS = 132,
    GEOM_TOTAL_SUM = 168,
};
constexpr uint64_t XFB_COUNTER_NONE = 0x8000000000000000ull;   /* no stream query: never accessed */
constexpr uint64_t XFB_UNMOVED_RECORDS = 512;   /* from xfb_prepare's block 2 to the records' unmoved copy */

/* Primitives of one run of n vertices. */
uint32_t run_primitives(uint32_t mode, uint32_t n)
{
    switch (mode) {
    case DRAW_POINTS: return n;
    case DRAW_LINES: return n / 2;
    case DRAW_LINE_STRIP: return n >= 2 ? n - 1 : 0;
    case DRAW_LINE_LOOP: return n >= 2 ? n : 0;
    case DRAW_TRIANGLES: return n / 3;
    case DRAW_TRIANGLE_STRIP:
    case DRAW_TRIANGLE_FAN: return n >= 3 ? n - 2 : 0;
    default: return 0;
    }
}

/* Whether `bytes` at `address` can be read and written. */
bool writable(uint64_t address, uint32_t bytes)
{
    static uint8_t scratch[256];
    return bytes <= sizeof(scratch) && simp_gpu_access(address, scratch, bytes, false) == 0;
}

/* Reads the index of element i of a one-component integer view. */
bool read_index(const view &v, uint64_t i, uint32_t *out)
{
    *out = 0;
    return simp_gpu_access(element_address(v, i), out, v.element, false) == 0;
}

/* pg_query (35): storage block 0 the counting description, block 4 the
 * result's low word; a draw that restarts has its indices (the
 * one-component view of slot 0) cut into runs at the restart index. Every
 * invocation adds the draw's primitives, once an instance. */
outcome run_pg_query(const job_view &j)
{
    uint64_t blocks[5];
    if (!read_storage_addresses(j, blocks, 5))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    uint32_t d[5], result;
    if (simp_gpu_access(blocks[0], d, sizeof(d), false) != 0 ||
        simp_gpu_access(blocks[4], &result, sizeof(result), false) != 0)
        return outcome::fault;
    const uint32_t mode = d[0] & MODE_MASK, first = d[1], count = d[2];
    uint32_t primitives = 0;
    if (d[0] & PG_RESTARTS) {
        view v;
        if (!read_view(j, 0, &v))
            return outcome::fault;
        if ((v.element != 1 && v.element != 2 && v.element != 4) || (uint64_t)first + count > 0xFFFFFFFFu)
            return outcome::unmodelled;
        view from = v;
        from.offset += (uint64_t)first * v.stride;
        if (!view_covers(from, count))
            return outcome::fault;
        uint32_t run = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t index;
            if (!read_index(from, i, &index))
                return outcome::fault;
            if (index == d[4]) {
                primitives += run_primitives(mode, run);
                run = 0;
            } else {
                ++run;
            }
        }
        primitives += run_primitives(mode, run);
    } else {
        primitives = run_primitives(mode, count);
    }
    result += (uint32_t)j.invocations * (primitives * d[3]);
    return simp_gpu_access(blocks[4], &result, sizeof(result), true) == 0 ? outcome::done : outcome::fault;
}

/* pg_query_prepare (36): uniforms {has_tess, has_geom}; without either
 * nothing is read or written. With them the description (block 0) becomes
 * the emulation's index list: the tiler job's (block 1) indices (none when
 * its dims and index count are both 0), or with a geometry stage writing
 * layers (block 2) total_sum indices; one instance, restarting at 0xFFFFFFFF; block 3
 * the view's buffer record (kind 1, the list's address rounded down to
 * 64, 4-byte elements), the rounding in the first index. */
outcome run_pg_query_prepare(const job_view &j)
{
    uint64_t blocks[4];
    uint32_t u[2];
    if (!read_storage_addresses(j, blocks, 4) || !read_uniforms(j, u, sizeof(u)))
        return outcome::fault;
    if (!j.invocations || (!u[0] && !u[1]))
        return outcome::done;
    uint8_t tiler[64];
    if (simp_gpu_access(blocks[1], tiler, sizeof(tiler), false) != 0)
        return outcome::fault;
    const uint32_t last = simp_field<uint32_t>(tiler, TILER_INDEX_COUNT);
    uint32_t count = simp_field<uint32_t>(tiler, TILER_DIMS) == 0 && last == 0 ? 0u : last + 1;
    if (u[1]) {
        uint32_t layers, total;
        if (simp_gpu_access(blocks[2] + GEOM_USES_LAYERS, &layers, 4, false) != 0)
            return outcome::fault;
        if (layers) {
            if (simp_gpu_access(blocks[2] + GEOM_TOTAL_SUM, &total, 4, false) != 0)
                return outcome::fault;
            count = total;
        }
    }
    const uint64_t list = simp_field<uint64_t>(tiler, TILER_INDICES);
    const uint32_t misalignment = (uint32_t)(list & 63u);
    uint32_t record[4] = { ((uint32_t)list & ~63u) | 1u, (uint32_t)(list >> 32) & 0x00FFFFFFu, 4u,
                                 count * 4u + misalignment };
    uint32_t members[4] = { misalignment / 4, count, 1u, EMULATION_RESTART };
    if (!writable(blocks[3], sizeof(record)) || !writable(blocks[0] + 4, sizeof(members)))
        return outcome::fault;
    return simp_gpu_access(blocks[3], record, sizeof(record), true) == 0 &&
                   simp_gpu_access(blocks[0] + 4, members, sizeof(members), true) == 0
               ? outcome::done
               : outcome::fault;
}

/* A linear view through the secondary tables (DCD offsets 80 and 88), as a
 * compute job's memory-view outputs name them. */
bool read_output_view(const job_view &j, uint32_t slot, view *v)
{
    job_view secondary = j;
    memcpy(secondary.bytes + JOB_DCD + DCD_ATTRIBUTES, j.bytes + JOB_DCD + DCD_SECONDARY_ATTRIBUTES, 8);
    memcpy(secondary.bytes + JOB_DCD + DCD_ATTRIBUTE_BUFFERS, j.bytes + JOB_DCD + DCD_SECONDARY_BUFFERS, 8);
    return read_view(secondary, slot, v);
}

/* Whether element i of the view lies inside it and one allocation. */
bool element_inside(const view &v, uint64_t i)
{
    view one = v;
    one.offset += i * v.stride;
    return view_covers(one, 1);
}

/* xfb_capture_fast (63): invocation (x, y) copies vertex x of instance y,
 * slot y x padded_instance_size + x of the input views, to element
 * y x count + x of the output views (32-bit arithmetic, as the code),
 * the first num_attributes (at most 64) views each. A uvec4 moves: the
 * input's components, (0, 0, 0, 1) for those its format lacks, of which
 * the output's format keeps its own; views of plain 32-bit integer
 * formats only. Every access is checked before the first write. */
outcome run_xfb_capture_fast(const job_view &j)
{
    enum : uint32_t { DESC_PADDED = 12 };   /* then count */
    uint64_t blocks[1], local[3], groups[3];
    uint32_t n;
    if (!read_storage_addresses(j, blocks, 1) || !read_uniforms(j, &n, sizeof(n)) ||
        !simp_compute_dims(j.bytes, local, groups))
        return outcome::fault;
    const uint64_t width = local[0] * groups[0], height = local[1] * groups[1];
    if (!j.invocations || !width || !height)
        return outcome::done;
    uint32_t d[2];
    if (simp_gpu_access(blocks[0] + DESC_PADDED, d, sizeof(d), false) != 0)
        return outcome::fault;
    n = n < 64 ? n : 64;
    if (!n)
        return outcome::done;
    if (width * height * n > (1u << 22))
        return outcome::unmodelled;
    static view in[64], out[64];
    for (uint32_t a = 0; a < n; ++a) {
        if (!read_view(j, a, &in[a]) || !read_output_view(j, a, &out[a]))
            return outcome::fault;
        if (((in[a].format >> 12) & 7u) != 5 || ((out[a].format >> 12) & 7u) != 5)
            return outcome::unmodelled;
    }
    auto slot_of = [&](uint64_t x, uint64_t y) { return (uint32_t)((uint32_t)y * d[0] + (uint32_t)x); };
    auto vertex_of = [&](uint64_t x, uint64_t y) { return (uint32_t)((uint32_t)y * d[1] + (uint32_t)x); };
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint32_t a = 0; a < n; ++a)
                if (!element_inside(in[a], slot_of(x, y)) || !element_inside(out[a], vertex_of(x, y)))
                    return outcome::fault;
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint32_t a = 0; a < n; ++a) {
                uint32_t words[4] = { 0, 0, 0, 1 };
                if (simp_gpu_access(element_address(in[a], slot_of(x, y)), words, in[a].element, false) != 0 ||
                    simp_gpu_access(element_address(out[a], vertex_of(x, y)), words, out[a].element, true) != 0)
                    return outcome::fault;
            }
    return outcome::done;
}

/* The `count` 32-bit storage-block sizes of the uniform-buffer table's
 * entry 1, checked against its table descriptor. */
bool read_storage_sizes(const job_view &j, uint32_t *out, uint32_t count)
{
    uint64_t entry;
    if (simp_gpu_access(dcd_address(j, DCD_UNIFORM_TABLE) + 8 * STORAGE_SIZES, &entry, sizeof(entry), false) != 0)
        return false;
    const uint64_t address = (entry >> 12) << 4;
    const uint32_t bytes = ((uint32_t)(entry & 0xFFFu) + 1) * 16;
    return 4 * count <= bytes && simp_gpu_access(address, out, 4ull * count, false) == 0;
}

/* Vertices of one captured primitive of a draw mode: 1 for points, 2 for
 * the line modes, 3 for the triangle modes, 0 for others. */
uint32_t captured_vertices(uint32_t mode)
{
    switch (mode) {
    case DRAW_POINTS: return 1;
    case DRAW_LINES:
    case DRAW_LINE_STRIP:
    case DRAW_LINE_LOOP: return 2;
    case DRAW_TRIANGLES:
    case DRAW_TRIANGLE_STRIP:
    case DRAW_TRIANGLE_FAN: return 3;
    default: return 0;
    }
}

/* Gives compute job `job` (x, y, 1) work groups, their size kept (a
 * null job becoming a compute job again), or makes it a null job when
 * either is 0; false on a fault, *o unmodelled when the fields would not
 * share the word. */
bool set_space(uint64_t job, uint32_t x, uint32_t y, outcome *o)
{
    *o = outcome::fault;
    uint8_t bytes[JOB_DIMS_SPLIT + 4];
    if (simp_gpu_access(job, bytes, sizeof(bytes), false) != 0)
        return false;
    if (!x || !y) {
        uint8_t null_type = JOB_NULL_TYPE_BYTE;
        return simp_gpu_access(job + JOB_TYPE_BYTE, &null_type, 1, true) == 0;
    }
    const uint32_t split = simp_field<uint32_t>(bytes, JOB_DIMS_SPLIT);
    const uint32_t s3 = (split >> 10) & 0x3Fu, s4 = s3 + ceil_log2(x), s5 = s4 + ceil_log2(y);
    if (s5 > 32 || s3 > 32) {
        *o = outcome::unmodelled;
        return false;
    }
    /* A job an earlier run of the same commands made null (nothing fitted
     * then) is a compute job again. */
    if (bytes[JOB_TYPE_BYTE] == JOB_NULL_TYPE_BYTE) {
        uint8_t compute_type = JOB_COMPUTE_TYPE_BYTE;
        if (simp_gpu_access(job + JOB_TYPE_BYTE, &compute_type, 1, true) != 0)
            return false;
    }
    const uint32_t dims = simp_field<uint32_t>(bytes, JOB_DIMS);
    const uint64_t sizes = s3 >= 32 ? dims : dims & ((1ull << s3) - 1);
    const uint64_t word = sizes | (uint64_t)(x - 1) << s3 | (uint64_t)(y - 1) << s4;
    uint32_t packed[2] = { (uint32_t)word, (split & ~(0x3Fu << 16 | 0x3Fu << 22)) | s4 << 16 | s5 << 22 };
    return simp_gpu_access(job + JOB_DIMS, packed, sizeof(packed), true) == 0;
}

/* The capture description as the programs read it. */
struct xfb_desc {
    uint64_t capture_job;
    uint32_t primitive_type, padded, count, instances, first_vertex, first_index, vertex_offset, max_primitives;
    uint32_t strides[4];
};
static_assert(sizeof(xfb_desc) == 56, "xfb_description");

/* Adds to the primitives-written counter unless it is the none address. */
bool count_primitives(uint64_t counter, uint32_t written, uint32_t needed)
{
    if (counter == XFB_COUNTER_NONE)
        return true;
    uint32_t words[2];
    if (simp_gpu_access(counter, words, sizeof(words), false) != 0)
        return false;
    words[0] += written;
    words[1] += needed;
    return simp_gpu_access(counter, words, sizeof(words), true) == 0;
}

/* xfb_prepare (65): uniforms {is_slow_path, has_tess, has_geom,
 * max_primitives}; blocks 0 the description, 1 the buffers' {size,
 * position} (size table: 8 bytes a buffer), 2 the capture's output
 * records (8 bytes each), 3 the counter, with emulated stages 4 the
 * emulation's tiler job and 5 a buffer record, with geometry 6 its
 * description.
 * - With emulated stages the draw is their index list, as pg_query_prepare
 *   describes it: block 5 a view on it, the description's first index
 *   the view's rounding, count its indices, one instance, first vertex
 *   and vertex offset 0.
 * - The room: the smaller of the two max_primitives, less for each buffer
 *   the primitives its write position has used (rounded up); it becomes
 *   the description's max_primitives.
 * - Each output record is the host's unmoved copy of it (XFB_UNMOVED_RECORDS
 *   bytes past block 2), its offset gaining its buffer's write position:
 *   a command buffer run again moves them from the same place.
 * - Fast path: the capture job gets (count rounded down to whole
 *   primitives, instances) work groups, or, when the room is smaller,
 *   whole instances of the room (a single instance its room), a null job
 *   when nothing fits, and the description's count becomes the captured
 *   vertices of an instance; the positions advance by the captured vertices and
 *   the counter (unless it is the none address) adds {captured, needed}.
 *   The slow path leaves positions and counter to the capture. */
outcome run_xfb_prepare(const job_view &j)
{
    enum : uint32_t { DESC_BYTES = 56, BUFFERS = 4 };
    uint64_t blocks[7];
    uint32_t sizes[7], u[4];
    if (!read_storage_addresses(j, blocks, 7) || !read_storage_sizes(j, sizes, 7) || !read_uniforms(j, u, sizeof(u)))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    xfb_desc d;
    if (simp_gpu_access(blocks[0], &d, DESC_BYTES, false) != 0)
        return outcome::fault;
    const uint32_t k = std::min<uint32_t>(sizes[1] / 8, BUFFERS), records = sizes[2] / 8;
    const uint32_t per = captured_vertices(d.primitive_type & MODE_MASK);
    if (!per || records > 64)
        return outcome::unmodelled;
    uint32_t buffers[BUFFERS][2] = {};
    uint32_t outputs[64][2];
    if ((k && simp_gpu_access(blocks[1], buffers, 8ull * k, false) != 0) ||
        (records && simp_gpu_access(blocks[2] + XFB_UNMOVED_RECORDS, outputs, 8ull * records, false) != 0))
        return outcome::fault;
    uint32_t list_record[4] = {};
    const bool emulated = u[1] || u[2];
    if (emulated) {
        uint8_t tiler[64];
        if (simp_gpu_access(blocks[4], tiler, sizeof(tiler), false) != 0 || !writable(blocks[5], 16))
            return outcome::fault;
        const uint32_t last = simp_field<uint32_t>(tiler, TILER_INDEX_COUNT);
        uint32_t count = simp_field<uint32_t>(tiler, TILER_DIMS) == 0 && last == 0 ? 0u : last + 1;
        if (u[2]) {
            uint32_t geom[2];
            if (simp_gpu_access(blocks[6] + GEOM_USES_LAYERS, &geom[0], 4, false) != 0 ||
                simp_gpu_access(blocks[6] + GEOM_TOTAL_SUM, &geom[1], 4, false) != 0)
                return outcome::fault;
            if (geom[0])
                count = geom[1];
        }
        const uint64_t list = simp_field<uint64_t>(tiler, TILER_INDICES);
        const uint32_t misalignment = (uint32_t)(list & 63u);
        const uint32_t view[4] = { ((uint32_t)list & ~63u) | 1u, (uint32_t)(list >> 32) & 0x00FFFFFFu, 4u,
                                   count * 4u + misalignment };
        memcpy(list_record, view, sizeof(view));
        d.first_index = misalignment / 4;
        d.count = count;
        d.instances = 1;
        d.first_vertex = 0;
        d.vertex_offset = 0;
    }
    uint32_t room = std::min(u[3], d.max_primitives);
    for (uint32_t b = 0; b < k; ++b) {
        const uint64_t step = (uint64_t)d.strides[b] * per;
        const uint64_t used = step ? (buffers[b][1] + step - 1) / step : 0;
        room = used < room ? room - (uint32_t)used : 0u;
    }
    d.max_primitives = room;
    for (uint32_t r = 0; r < records; ++r) {
        const uint32_t b = outputs[r][0] & 0x1FFu;
        if (b < k)
            outputs[r][1] += buffers[b][1];
    }
    uint32_t width = 0, height = 0;
    uint64_t needed = 0;
    if (!u[0]) {
        const uint32_t each = d.count / per;        /* primitives of an instance */
        needed = (uint64_t)each * d.instances;
        uint64_t instances = d.instances;
        uint64_t captured = each;
        if (needed > room) {
            if (d.instances == 1)
                captured = room;
            else
                instances = each ? room / each : 0;
        }
        width = (uint32_t)(captured * per);
        height = (uint32_t)instances;
        if (!width || !height)
            width = height = 0;
        d.count = width;    /* the capture's vertices of an instance */
        for (uint32_t b = 0; b < k; ++b)
            buffers[b][1] += (uint32_t)((uint64_t)width * height * d.strides[b]);
    }
    /* Every access checked, then the writes. */
    if (!writable(blocks[0], DESC_BYTES) || (!u[0] && !writable(d.capture_job, JOB_DIMS_SPLIT + 4)) ||
        (!u[0] && blocks[3] != XFB_COUNTER_NONE && !writable(blocks[3], 8)))
        return outcome::fault;
    outcome o = outcome::fault;
    const uint32_t written = height ? width / per * height : 0;
    const bool ok = simp_gpu_access(blocks[0], &d, DESC_BYTES, true) == 0 &&
                    (!records || simp_gpu_access(blocks[2], outputs, 8ull * records, true) == 0) &&
                    (!emulated || simp_gpu_access(blocks[5], list_record, sizeof(list_record), true) == 0);
    if (!ok)
        return outcome::fault;
    if (u[0])
        return outcome::done;
    if (!set_space(d.capture_job, width, height, &o))
        return o;
    return (!k || simp_gpu_access(blocks[1], buffers, 8ull * k, true) == 0) &&
                   count_primitives(blocks[3], written, (uint32_t)needed)
               ? outcome::done
               : outcome::fault;
}

/* xfb_capture_slow (64): uniforms {num_attributes, restart_index,
 * has_index_buffer}; blocks 0 the description, 1 the buffers (size
 * table), 3 the counter. One invocation walks each instance's count
 * vertices: through the index view (output slot 0) from first_index when
 * has_index_buffer is set (a restart index ends the run; slot = index -
 * first_vertex), else slot = the vertex's number; each instance adds
 * padded_instance_size. Strips, loops and fans are split as
 * emulation_conventions.glsl says; a whole primitive within
 * max_primitives has its vertices' first num_attributes inputs copied to
 * the next captured vertices of output views 1 on (a uvec4 each, plain
 * 32-bit integer formats); then each buffer's position advances by the
 * captured vertices and the counter (unless the none address) adds
 * {captured, all}. */
outcome run_xfb_capture_slow(const job_view &j)
{
    enum : uint32_t { DESC_BYTES = 56, BUFFERS = 4, MAX_WALK = 1u << 20 };
    uint64_t blocks[4];
    uint32_t sizes[4], u[3];
    if (!read_storage_addresses(j, blocks, 4) || !read_storage_sizes(j, sizes, 4) || !read_uniforms(j, u, sizeof(u)))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    xfb_desc d;
    if (simp_gpu_access(blocks[0], &d, DESC_BYTES, false) != 0)
        return outcome::fault;
    const uint32_t k = std::min<uint32_t>(sizes[1] / 8, BUFFERS), n = std::min<uint32_t>(u[0], 64);
    const uint32_t mode = d.primitive_type & MODE_MASK, per = captured_vertices(mode);
    uint32_t buffers[BUFFERS][2] = {};
    if (k && simp_gpu_access(blocks[1], buffers, 8ull * k, false) != 0)
        return outcome::fault;
    if (!per || (uint64_t)d.count * d.instances > MAX_WALK)
        return outcome::unmodelled;
    static view in[64], out[64];
    view indices = {};
    if (u[2] && !read_output_view(j, 0, &indices))
        return outcome::fault;
    if (u[2] && indices.element != 1 && indices.element != 2 && indices.element != 4)
        return outcome::unmodelled;
    for (uint32_t a = 0; a < n; ++a) {
        if (!read_view(j, a, &in[a]) || !read_output_view(j, a + 1, &out[a]))
            return outcome::fault;
        if (((in[a].format >> 12) & 7u) != 5 || ((out[a].format >> 12) & 7u) != 5)
            return outcome::unmodelled;
    }
    /* The primitives' slots, in capture order; then the checks; then the
     * copies. */
    static std::vector<uint32_t> slots;
    slots.clear();
    uint64_t all = 0;
    for (uint32_t i = 0; i < d.instances; ++i) {
        std::vector<uint32_t> run;
        auto close_run = [&] {
            const uint32_t m = (uint32_t)run.size();
            auto emit = [&](std::initializer_list<uint32_t> v) {
                ++all;
                if (slots.size() / per < d.max_primitives)
                    for (uint32_t s : v)
                        slots.push_back(run[s]);
            };
            if (mode == DRAW_POINTS || mode == DRAW_LINES || mode == DRAW_TRIANGLES)
                for (uint32_t s = 0; s + per <= m; s += per)
                    per == 1 ? emit({ s }) : per == 2 ? emit({ s, s + 1 }) : emit({ s, s + 1, s + 2 });
            else if (mode == DRAW_LINE_STRIP || mode == DRAW_LINE_LOOP) {
                for (uint32_t s = 0; s + 1 < m; ++s)
                    emit({ s, s + 1 });
                if (mode == DRAW_LINE_LOOP && m >= 2)
                    emit({ m - 1, 0 });
            } else if (mode == DRAW_TRIANGLE_STRIP) {
                for (uint32_t s = 0; s + 2 < m; ++s)
                    s % 2 ? emit({ s, s + 2, s + 1 }) : emit({ s, s + 1, s + 2 });
            } else {
                for (uint32_t s = 0; s + 2 < m; ++s)
                    emit({ s + 1, s + 2, 0 });
            }
            run.clear();
        };
        for (uint32_t v = 0; v < d.count; ++v) {
            uint32_t slot = v;
            if (u[2]) {
                const uint64_t e = (uint64_t)d.first_index + v;
                uint32_t index;
                if (e > 0xFFFFFFFFu || !element_inside(indices, e) || !read_index(indices, e, &index))
                    return outcome::fault;
                if (index == u[1]) {
                    close_run();
                    continue;
                }
                slot = index - d.first_vertex;
            }
            run.push_back(slot + i * d.padded);
        }
        close_run();
    }
    const uint32_t captured = (uint32_t)slots.size();
    for (uint32_t w = 0; w < captured; ++w)
        for (uint32_t a = 0; a < n; ++a)
            if (!element_inside(in[a], slots[w]) || !element_inside(out[a], w))
                return outcome::fault;
    if ((k && !writable(blocks[1], 8 * k)) || (blocks[3] != XFB_COUNTER_NONE && !writable(blocks[3], 8)))
        return outcome::fault;
    for (uint32_t w = 0; w < captured; ++w)
        for (uint32_t a = 0; a < n; ++a) {
            uint32_t words[4] = { 0, 0, 0, 1 };
            if (simp_gpu_access(element_address(in[a], slots[w]), words, in[a].element, false) != 0 ||
                simp_gpu_access(element_address(out[a], w), words, out[a].element, true) != 0)
                return outcome::fault;
        }
    for (uint32_t b = 0; b < k; ++b)
        buffers[b][1] += captured * d.strides[b];
    return (!k || simp_gpu_access(blocks[1], buffers, 8ull * k, true) == 0) &&
                   count_primitives(blocks[3], captured / per, (uint32_t)all)
               ? outcome::done
               : outcome::fault;
}

/* ---- The geometry scan ---- */

/* The geometry description's words the scan reads and writes. */
enum : uint32_t {
    GEOM_INVOCATION_COUNT = 152,
    GEOM_ARRAY_SIZE = 156,
    GEOM_BLOCK_COUNT = 160,
    SCAN_BLOCK = 32,                /* words a block, blocks a group */
    SCAN_WORDS_MAX = 1u << 24,      /* words a model job walks at most */
    GEOM_DESCRIPTION_BYTES = 172,   /* the block the geometry programs declare */
    GEOM_NON_RMU = 64,              /* non_rmu_buffer_address */
    GEOM_REORDERED_RECORD = 88,     /* reordered_index_buffer_abd_address */
};

/* A pass view of the scan: 32-bit words of a one-component view. */
struct scan_view {
    view v;
    bool read(uint64_t i, uint32_t *out) const
    {
        return simp_gpu_access(element_address(v, i), out, 4, false) == 0;
    }
    bool write(uint64_t i, uint32_t value) const
    {
        return simp_gpu_access(element_address(v, i), &value, 4, true) == 0;
    }
};

/* Reads pass view `slot`: a fault when it cannot be read, unmodelled
 * unless it holds one 32-bit integer an element. */
outcome read_scan_view(const job_view &j, uint32_t slot, scan_view *out)
{
    if (!read_view(j, slot, &out->v))
        return outcome::fault;
    return out->v.element == 4 && ((out->v.format >> 12) & 7u) == 5 ? outcome::done : outcome::unmodelled;
}

/* The scan job's description (storage block 1) and its shape: `local`
 * invocations a work group in x only, the work groups in x only. */
outcome read_scan_job(const job_view &j, uint32_t local, uint64_t *desc, uint64_t *groups)
{
    uint64_t blocks[2], l[3], g[3];
    if (!read_storage_addresses(j, blocks, 2) || !simp_compute_dims(j.bytes, l, g))
        return outcome::fault;
    *desc = blocks[1];
    *groups = j.invocations ? g[0] : 0;
    if (j.invocations && (l[0] != local || l[1] != 1 || l[2] != 1 || g[1] != 1 || g[2] != 1 ||
                          g[0] * local > SCAN_WORDS_MAX))
        return outcome::unmodelled;
    return outcome::done;
}

/* One level of the scan over `n` words of `in`, by work groups of 32 as
 * the code runs them (group w words 32w to 32w + 31, w < groups): each
 * word's start inside its block (less the block's first `vertex` words'
 * sum for the words past them), stored in `out`, and the block's sum
 * (its words past the vertex ones, when it has any) in `sums`[w].
 * `vertex_words`(first) gives a block's vertex words. Checks every
 * element first. */
template <typename VertexWords>
outcome scan_blocks(const scan_view &in, const scan_view &out, const scan_view &sums, uint64_t n,
                    uint64_t groups, VertexWords vertex_words)
{
    const uint64_t words = std::min<uint64_t>(n, groups * SCAN_BLOCK);
    const uint64_t blocks = (words + SCAN_BLOCK - 1) / SCAN_BLOCK;
    if (!view_covers(in.v, words) || !view_covers(out.v, words) || !view_covers(sums.v, blocks))
        return outcome::fault;
    for (uint64_t w = 0; w < blocks; ++w) {
        const uint64_t first = w * SCAN_BLOCK, last = std::min<uint64_t>(n, first + SCAN_BLOCK);
        uint32_t counts[SCAN_BLOCK], inclusive[SCAN_BLOCK], sum = 0;
        for (uint64_t i = first; i < last; ++i) {
            if (!in.read(i, &counts[i - first]))
                return outcome::fault;
            sum += counts[i - first];
            inclusive[i - first] = sum;
        }
        const uint32_t vertices = vertex_words((uint32_t)first);
        const uint32_t vertex_part = vertices ? inclusive[vertices - 1] : 0u;
        for (uint64_t i = first; i < last; ++i) {
            const uint32_t lane = (uint32_t)(i - first);
            const uint32_t start = inclusive[lane] - counts[lane] - (lane >= vertices ? vertex_part : 0u);
            if (!out.write(i, start))
                return outcome::fault;
        }
        if (!sums.write(w, vertices == SCAN_BLOCK ? sum : sum - vertex_part))
            return outcome::fault;
    }
    return outcome::done;
}

/* The vertex words of the block at word `first`: of the first
 * min(invocations, n) words, those from `first` on, at most 32. */
uint32_t geom_vertex_words(uint32_t invocations, uint32_t n, uint32_t first)
{
    const uint32_t f = std::min(invocations, n);
    return f <= first ? 0u : std::min<uint32_t>(f - first, SCAN_BLOCK);
}

/* geom_layer (26): work groups of 32 over count_array (view 0, array_size
 * words): each word's start inside its block and its run (the vertex
 * words before word invocation_count, the index words from it) to
 * offset_array (view 1), each block's sum (of its index words, for the
 * block that holds both) to block_sum (view 2). */
outcome run_geom_layer(const job_view &j)
{
    uint64_t desc, groups;
    outcome o = read_scan_job(j, SCAN_BLOCK, &desc, &groups);
    if (o != outcome::done || !groups)
        return o;
    uint32_t d[2];   /* invocation_count, array_size */
    if (simp_gpu_access(desc + GEOM_INVOCATION_COUNT, d, sizeof(d), false) != 0)
        return outcome::fault;
    scan_view counts, offsets, sums;
    for (auto [slot, v] : { std::pair{ 0u, &counts }, std::pair{ 1u, &offsets }, std::pair{ 2u, &sums } })
        if ((o = read_scan_view(j, slot, v)) != outcome::done)
            return o;
    return scan_blocks(counts, offsets, sums, d[1], groups,
                       [&](uint32_t first) { return geom_vertex_words(d[0], d[1], first); });
}

/* geom_block (25): work groups of 32 over block_sum (view 2, block_count
 * words): each block's start inside its group, in place, and each
 * group's sum to block_block_sum (view 3). */
outcome run_geom_block(const job_view &j)
{
    uint64_t desc, groups;
    outcome o = read_scan_job(j, SCAN_BLOCK, &desc, &groups);
    if (o != outcome::done || !groups)
        return o;
    uint32_t n;
    if (simp_gpu_access(desc + GEOM_BLOCK_COUNT, &n, sizeof(n), false) != 0)
        return outcome::fault;
    scan_view sums, group_sums;
    if ((o = read_scan_view(j, 2, &sums)) != outcome::done || (o = read_scan_view(j, 3, &group_sums)) != outcome::done)
        return o;
    return scan_blocks(sums, sums, group_sums, n, groups, [](uint32_t) { return 0u; });
}

/* geom_sum (28): work group i (one invocation) adds to offset_array word
 * i (view 1) its block's start P(b), block_sum[b] (view 2) and the
 * block_block_sums (view 3) of the earlier groups, less P(F / 32) for an
 * index word (F = min(invocation_count, array_size)); work group 0
 * stores total_sum, the sum of all block_block_sums less P(F / 32), or 0
 * without index words. */
outcome run_geom_sum(const job_view &j)
{
    uint64_t desc, groups;
    outcome o = read_scan_job(j, 1, &desc, &groups);
    if (o != outcome::done || !groups)
        return o;
    uint32_t d[2];   /* invocation_count, array_size */
    if (simp_gpu_access(desc + GEOM_INVOCATION_COUNT, d, sizeof(d), false) != 0 || !writable(desc + GEOM_TOTAL_SUM, 4))
        return outcome::fault;
    scan_view offsets, sums, group_sums;
    for (auto [slot, v] : { std::pair{ 1u, &offsets }, std::pair{ 2u, &sums }, std::pair{ 3u, &group_sums } })
        if ((o = read_scan_view(j, slot, v)) != outcome::done)
            return o;
    const uint32_t n = d[1], f = std::min(d[0], n);
    const uint64_t words = std::min<uint64_t>(n, groups);
    const bool indices = f < n;
    /* The group sums read: all of them with index words (work group 0's
     * total), else those before the last word's group. */
    const uint64_t group_count = indices ? ((uint64_t)n + 1023) / 1024 : words ? (words - 1) / 1024 : 0;
    const uint64_t block_count = std::max<uint64_t>((words + SCAN_BLOCK - 1) / SCAN_BLOCK, indices ? f / 32 + 1 : 0);
    if (!view_covers(offsets.v, words) || !view_covers(sums.v, block_count) || !view_covers(group_sums.v, group_count))
        return outcome::fault;
    std::vector<uint32_t> before(group_count + 1, 0);   /* the sums of the groups before each */
    for (uint64_t g = 0; g < group_count; ++g) {
        uint32_t v;
        if (!group_sums.read(g, &v))
            return outcome::fault;
        before[g + 1] = before[g] + v;
    }
    auto block_start = [&](uint64_t b, uint32_t *out) {
        uint32_t v;
        if (!sums.read(b, &v))
            return false;
        *out = v + before[b / 32];
        return true;
    };
    uint32_t index_start = 0;
    if (indices && !block_start(f / 32, &index_start))
        return outcome::fault;
    uint32_t total = indices ? before[group_count] - index_start : 0u;
    if (simp_gpu_access(desc + GEOM_TOTAL_SUM, &total, sizeof(total), true) != 0)
        return outcome::fault;
    for (uint64_t i = 0; i < words; ++i) {
        uint32_t start, block;
        if (!offsets.read(i, &start) || !block_start(i / 32, &block))
            return outcome::fault;
        start += block - (i >= f ? index_start : 0u);
        if (!offsets.write(i, start))
            return outcome::fault;
    }
    return outcome::done;
}

/* ---- The tessellation scan ---- */

/* The tessellation description's words the scan reads and writes. */
enum : uint32_t {
    TESS_TOTAL_SUM = 0,
    TESS_PATCH_COUNT_WORD = 124,
    TESS_BLOCK_COUNT_WORD = 128,
    TESS_SLOT_PATCH_SIZE = 6,
    TESS_SLOT_PATCH_OFFSET = 7,
    TESS_SLOT_BLOCK_SUM = 8,
    TESS_SLOT_BLOCK_BLOCK_SUM = 9,
};

/* A pass view of the tessellation scan: four 32-bit words an element,
 * the per-patch counts of emulation_conventions.glsl, summed component by
 * component. */
struct counts4 {
    uint32_t c[4] = {};
    counts4 &operator+=(const counts4 &o)
    {
        for (int k = 0; k < 4; ++k)
            c[k] += o.c[k];
        return *this;
    }
};
struct count4_view {
    view v;
    bool read(uint64_t i, counts4 *out) const
    {
        return simp_gpu_access(element_address(v, i), out->c, 16, false) == 0;
    }
    bool write(uint64_t i, counts4 value) const
    {
        return simp_gpu_access(element_address(v, i), value.c, 16, true) == 0;
    }
};

/* Reads pass view `slot`: a fault when it cannot be read, unmodelled
 * unless it holds four 32-bit integers an element. */
outcome read_count4_view(const job_view &j, uint32_t slot, count4_view *out)
{
    if (!read_view(j, slot, &out->v))
        return outcome::fault;
    return out->v.element == 16 && ((out->v.format >> 12) & 7u) == 5 ? outcome::done : outcome::unmodelled;
}

/* One level of the tessellation scan over `n` elements of `in`, by work
 * groups of 32 (group w elements 32w to 32w + 31, w < groups): each
 * element's start inside its block to `out`, the block's sum to
 * `sums`[w]. Checks every element first. */
outcome scan_count4_blocks(const count4_view &in, const count4_view &out, const count4_view &sums, uint64_t n,
                           uint64_t groups)
{
    const uint64_t elements = std::min<uint64_t>(n, groups * SCAN_BLOCK);
    const uint64_t blocks = (elements + SCAN_BLOCK - 1) / SCAN_BLOCK;
    if (!view_covers(in.v, elements) || !view_covers(out.v, elements) || !view_covers(sums.v, blocks))
        return outcome::fault;
    for (uint64_t w = 0; w < blocks; ++w) {
        const uint64_t first = w * SCAN_BLOCK, last = std::min<uint64_t>(n, first + SCAN_BLOCK);
        counts4 counts[SCAN_BLOCK], sum;
        for (uint64_t i = first; i < last; ++i)
            if (!in.read(i, &counts[i - first]))
                return outcome::fault;
        for (uint64_t i = first; i < last; ++i) {
            if (!out.write(i, sum))
                return outcome::fault;
            sum += counts[i - first];
        }
        if (!sums.write(w, sum))
            return outcome::fault;
    }
    return outcome::done;
}

/* tess_pass2_patch (48) and tess_pass2_block (47): work groups of 32 over
 * patch_size (patch_count elements; starts to patch_offset, block sums
 * to block_sum) or over block_sum (block_count elements, in place; group
 * sums to block_block_sum). */
outcome run_tess_scan_level(const job_view &j, bool patches)
{
    uint64_t desc, groups;
    outcome o = read_scan_job(j, SCAN_BLOCK, &desc, &groups);
    if (o != outcome::done || !groups)
        return o;
    uint32_t n;
    if (simp_gpu_access(desc + (patches ? TESS_PATCH_COUNT_WORD : TESS_BLOCK_COUNT_WORD), &n, 4, false) != 0)
        return outcome::fault;
    count4_view in, out, sums;
    const uint32_t slots[3] = { patches ? TESS_SLOT_PATCH_SIZE : TESS_SLOT_BLOCK_SUM,
                                patches ? TESS_SLOT_PATCH_OFFSET : TESS_SLOT_BLOCK_SUM,
                                patches ? TESS_SLOT_BLOCK_SUM : TESS_SLOT_BLOCK_BLOCK_SUM };
    if ((o = read_count4_view(j, slots[0], &in)) != outcome::done ||
        (o = read_count4_view(j, slots[1], &out)) != outcome::done ||
        (o = read_count4_view(j, slots[2], &sums)) != outcome::done)
        return o;
    return scan_count4_blocks(in, out, sums, n, groups);
}

/* tess_pass2_sum (49): work group i (one invocation) adds to patch_offset
 * element i its block's start (block_sum, after tess_pass2_block) and the
 * block_block_sums of the earlier groups; work group 0 stores total_sum,
 * the sum of the block_block_sums of all ceil(patch_count / 1024) groups
 * (0 without patches). */
outcome run_tess_pass2_sum(const job_view &j)
{
    uint64_t desc, groups;
    outcome o = read_scan_job(j, 1, &desc, &groups);
    if (o != outcome::done || !groups)
        return o;
    uint32_t n;
    if (simp_gpu_access(desc + TESS_PATCH_COUNT_WORD, &n, 4, false) != 0 || !writable(desc + TESS_TOTAL_SUM, 16))
        return outcome::fault;
    count4_view offsets, sums, group_sums;
    if ((o = read_count4_view(j, TESS_SLOT_PATCH_OFFSET, &offsets)) != outcome::done ||
        (o = read_count4_view(j, TESS_SLOT_BLOCK_SUM, &sums)) != outcome::done ||
        (o = read_count4_view(j, TESS_SLOT_BLOCK_BLOCK_SUM, &group_sums)) != outcome::done)
        return o;
    const uint64_t elements = std::min<uint64_t>(n, groups);
    const uint64_t group_count = ((uint64_t)n + 1023) / 1024;
    if (!view_covers(offsets.v, elements) || !view_covers(sums.v, (elements + SCAN_BLOCK - 1) / SCAN_BLOCK) ||
        !view_covers(group_sums.v, group_count))
        return outcome::fault;
    std::vector<counts4> before(group_count + 1);   /* the sums of the groups before each */
    for (uint64_t g = 0; g < group_count; ++g) {
        counts4 v;
        if (!group_sums.read(g, &v))
            return outcome::fault;
        before[g + 1] = before[g];
        before[g + 1] += v;
    }
    if (simp_gpu_access(desc + TESS_TOTAL_SUM, before[group_count].c, 16, true) != 0)
        return outcome::fault;
    for (uint64_t i = 0; i < elements; ++i) {
        counts4 start, block;
        if (!offsets.read(i, &start) || !sums.read(i / SCAN_BLOCK, &block))
            return outcome::fault;
        start += block;
        start += before[i / 1024];
        if (!offsets.write(i, start))
            return outcome::fault;
    }
    return outcome::done;
}

/* ---- Tessellation pass 1 ---- */

enum : uint32_t {
    TESS_SLOT_LEVEL_OUTER = 1,
    TESS_SLOT_LEVEL_INNER = 2,
    TESS_SLOT_BBOX_MIN = 3,
    TESS_SLOT_BBOX_MAX = 4,
    TESS_SLOT_PATCH_INFO = 5,
    TESS_PARAMETER_BYTES = 56,
    TESS_PATCHES_MAX = 1u << 24,    /* patches a model job walks at most */
    TESS_SLOT_INDEX_RECORD = 10,
    TESS_SLOT_POINT_RECORD = 11,
    TESS_LINE_RUN = 0x80000000u,    /* of an index record's w */
    TESS_RESTART = 0xFFFFFFFFu,     /* ends a line run's strip */
    TESS_FRACTIONAL_ODD = 2,        /* partitioning codes */
    TESS_FRACTIONAL_EVEN = 3,
    /* Records of a half of the connectivity tables, the second half's
     * offset, the triangle counts' byte in the length table. */
    TESS_MIXED_RECORD = 576,
    TESS_CORNER_BAND = 192,
    TESS_PLAIN_BAND = 0,
    TESS_QUAD_RECORD = 4738,
    TESS_TRIANGLE_RECORD = 4739,
    TESS_HALF = 4740,
    TESS_TRIANGLE_COUNTS = 9480,
    TESS_POINT_LIST_MAX = 64,       /* points of a point-mode index record */
    TESS_POINT_LIST = 4672,
    TESS_QUAD_DOMAIN = 1u << 30,    /* of processed_patch_info word 1 */
    TESS_CLOSED_RING = 1u << 27,    /* of a point record's w */
    TESS_REVERSED_INNER = 1u << 30, /* of an index record's w */
    TESS_RECORD_MASK = 0x3FFF,
    TESS_SLOT_INDEX_UINT = 12,
    TESS_SLOT_INDEX_UVEC4 = 15,
    TESS_SLOT_POINT_UINT = 13,
    TESS_SLOT_PATCH_UINT = 14,
    TESS_SLOT_POINT_UVEC2 = 16,
    TESS_SLOT_PATCH_UVEC4 = 17,
    TESS_DOMAIN_SHIFT = 28,
    TESS_ONE = 0x8000, /* 1.0 in a tessellation coordinate */
};

/* An inner level of one segment taken as this, 1 + 2^-23. */
const float ONE_PLUS = 1.00000012f;

/* The patches of a tessellation pass job, one work group each (*n 0 for
 * a job without invocations): unmodelled unless the work groups are of
 * one invocation and lie in x only. */
outcome read_patch_job(const job_view &j, uint64_t *n)
{
    uint64_t local[3], groups[3];
    if (!simp_compute_dims(j.bytes, local, groups))
        return outcome::fault;
    *n = j.invocations ? groups[0] : 0;
    if (j.invocations && (local[0] != 1 || local[1] != 1 || local[2] != 1 || groups[1] != 1 || groups[2] != 1 ||
                          groups[0] > TESS_PATCHES_MAX))
        return outcome::unmodelled;
    return outcome::done;
}

/* Reads slot `slot` as a view of `components` 32-bit floats an element:
 * a fault when it cannot be read or holds another format. */
bool read_float_view(const job_view &j, uint32_t slot, uint32_t components, view *v)
{
    uint8_t attribute[8], buffer[16];
    if (simp_gpu_access(dcd_address(j, DCD_ATTRIBUTES) + 8ull * slot, attribute, 8, false) != 0)
        return false;
    const uint32_t word = simp_field<uint32_t>(attribute, 0);
    if (simp_gpu_access(dcd_address(j, DCD_ATTRIBUTE_BUFFERS) + 16ull * (word & 0x1FFu), buffer, 16, false) != 0)
        return false;
    const uint64_t address_kind = simp_field<uint64_t>(buffer, 0);
    v->base = address_kind & 0x00FFFFFFFFFFFFC0ull;
    v->stride = simp_field<uint32_t>(buffer, 8);
    v->size = simp_field<uint32_t>(buffer, 12);
    v->offset = simp_field<uint32_t>(attribute, 4);
    v->format = word >> 10;
    v->element = 4 * components;
    const uint32_t want = (0xA7u + (components - 1) * 8) << 12 | (components < 4 ? 16u : 0u);
    return (address_kind & 0x3Fu) == VIEW_KIND_LINEAR && v->format == want;
}

/* The tessellation parameter block as pass 1 reads it. */
struct tess_parameters {
    int32_t output_primitive, partitioning;
    int32_t viewport_size[2];
    float viewport_transform[8];
    float half_line_width;
    uint32_t bbox_test_enabled;
};
static_assert(sizeof(tess_parameters) == TESS_PARAMETER_BYTES, "the parameter block");

/* `level` clamped to [lo, hi] as the code does it (below lo, or not a
 * number, gives lo). */
float clamp_level(float level, float lo, float hi)
{
    return level >= lo ? (level > hi ? hi : level) : lo;
}

/* The segments of an edge of tessellation level `level` (above 0) under
 * `partitioning`, and the clamped level in *clamped. */
uint32_t edge_segments(float level, int32_t partitioning, float *clamped)
{
    const float f = clamp_level(level, partitioning == TESS_FRACTIONAL_EVEN ? 2.0f : 1.0f,
                                partitioning == TESS_FRACTIONAL_ODD ? 63.0f : 64.0f);
    uint32_t n = (uint32_t)ceilf(f);
    if ((partitioning == TESS_FRACTIONAL_ODD && n % 2 == 0) || (partitioning == TESS_FRACTIONAL_EVEN && n % 2 == 1))
        ++n;
    *clamped = f;
    return n;
}

/* tess_pass1_ISOLINE (41): work group i is patch i. Its lines are the
 * outer level 0 with equal spacing, its segments a line the outer level
 * 1 with the spacing; a level not above 0 (or not a number) discards the
 * patch, as does, with the bounding-box test on, a box wholly outside
 * the viewport widened by half the line width. processed_patch_info =
 * (lines | segments << 8, level 1's code q), patch_size =
 * (lines, lines, lines x (segments + 2), lines x (segments + 1)); a
 * patch that draws nothing gets zeros. */
uint32_t level_code(float level, int32_t partitioning, uint32_t *segments);

outcome run_tess_pass1_isoline(const job_view &j)
{
    uint64_t n;
    if (const outcome o = read_patch_job(j, &n); o != outcome::done || !n)
        return o;
    tess_parameters u;
    if (!read_uniforms(j, &u, sizeof(u)))
        return outcome::fault;
    view outer, box[2], info, size;
    if (!read_float_view(j, TESS_SLOT_LEVEL_OUTER, 4, &outer) || !view_covers(outer, n) ||
        !read_view(j, TESS_SLOT_PATCH_INFO, &info) || info.element != 8 || !view_covers(info, n) ||
        !read_view(j, TESS_SLOT_PATCH_SIZE, &size) || size.element != 16 || !view_covers(size, n))
        return outcome::fault;
    if (u.bbox_test_enabled && (!read_float_view(j, TESS_SLOT_BBOX_MIN, 4, &box[0]) || !view_covers(box[0], n) ||
                                !read_float_view(j, TESS_SLOT_BBOX_MAX, 4, &box[1]) || !view_covers(box[1], n)))
        return outcome::fault;
    for (uint64_t i = 0; i < n; ++i) {
        float levels[4];
        if (simp_gpu_access(element_address(outer, i), levels, 16, false) != 0)
            return outcome::fault;
        bool drawn = levels[0] > 0.0f && levels[1] > 0.0f;
        if (drawn && u.bbox_test_enabled) {
            float lo[4], hi[4];
            if (simp_gpu_access(element_address(box[0], i), lo, 16, false) != 0 ||
                simp_gpu_access(element_address(box[1], i), hi, 16, false) != 0)
                return outcome::fault;
            /* A point of the box lies within |x| <= w (1 + h / |sx|)
             * once widened by h pixels, w at most the box's largest;
             * compared multiplied out by |sx|. */
            for (int k = 0; k < 2; ++k) {
                const float s = fabsf(u.viewport_transform[k]);
                const float bound = hi[3] * (s + u.half_line_width);
                if (lo[k] * s > bound || hi[k] * s < -bound)
                    drawn = false;
            }
            if (hi[3] <= 0.0f)
                drawn = false;
        }
        uint32_t words[6] = {};
        if (drawn) {
            float ignored;
            uint32_t segments;
            const uint32_t lines = edge_segments(levels[0], 0, &ignored);
            words[1] = level_code(levels[1], u.partitioning, &segments);
            words[0] = lines | segments << 8;
            words[2] = lines;
            words[3] = lines;
            words[4] = lines * (segments + 2);
            words[5] = lines * (segments + 1);
        }
        if (simp_gpu_access(element_address(info, i), words, 8, true) != 0 ||
            simp_gpu_access(element_address(size, i), words + 2, 16, true) != 0)
            return outcome::fault;
    }
    return outcome::done;
}

/* The code of a triangle or quad level (above 0): 16 x its segments for
 * equal spacing, ceil(16 f) of the clamped level f for fractional
 * spacing; its segments in *segments. */
uint32_t level_code(float level, int32_t partitioning, uint32_t *segments)
{
    float f;
    *segments = edge_segments(level, partitioning, &f);
    const bool fractional = partitioning == TESS_FRACTIONAL_ODD || partitioning == TESS_FRACTIONAL_EVEN;
    return fractional ? (uint32_t)ceilf(16.0f * f) : 16 * *segments;
}

/* The mixed-level record (within a half) of an outer band's side of
 * `outer` outer and `inner` inner segments. */
uint32_t mixed_record(uint32_t outer, uint32_t inner)
{
    const uint32_t m = outer & 1, a = (outer + m) / 2;
    const uint32_t r = TESS_MIXED_RECORD + 128 * (a - 1) + 2 * m;
    return inner % 2 == 0 ? r + 2 * inner : r + 2 * (inner + 1) + 1;
}

/* tess_pass1_TRIANGLE (43), tess_pass1_QUAD (42) and their GEOMETRY
 * twins (40, 39): work group i is patch i. Its levels give its codes,
 * rings, bands and centre as emulation_conventions.glsl lays them out,
 * and outside point mode the triangles of each band's record from the
 * connectivity-length table (storage block 0); an outer level not above
 * 0 (or not a number) discards the patch, as does, with the box test on,
 * a box wholly outside the clip volume in x or y. Works the whole job out
 * before it writes. */
outcome run_tess_pass1_surface(const job_view &j, bool quad)
{
    uint64_t n;
    if (const outcome o = read_patch_job(j, &n); o != outcome::done || !n)
        return o;
    tess_parameters u;
    if (!read_uniforms(j, &u, sizeof(u)))
        return outcome::fault;
    view outer, inner, box[2], info, size;
    if (!read_float_view(j, TESS_SLOT_LEVEL_OUTER, 4, &outer) || !view_covers(outer, n) ||
        !read_float_view(j, TESS_SLOT_LEVEL_INNER, 2, &inner) || !view_covers(inner, n) ||
        !read_view(j, TESS_SLOT_PATCH_INFO, &info) || info.element != 8 || !view_covers(info, n) ||
        !read_view(j, TESS_SLOT_PATCH_SIZE, &size) || size.element != 16 || !view_covers(size, n))
        return outcome::fault;
    if (u.bbox_test_enabled && (!read_float_view(j, TESS_SLOT_BBOX_MIN, 4, &box[0]) || !view_covers(box[0], n) ||
                                !read_float_view(j, TESS_SLOT_BBOX_MAX, 4, &box[1]) || !view_covers(box[1], n)))
        return outcome::fault;
    const bool points = u.output_primitive != 2 && u.output_primitive != 3;
    const uint32_t half = u.output_primitive == 3 ? (uint32_t)TESS_HALF : 0u;
    uint64_t table = 0;
    if (!points && !read_storage_addresses(j, &table, 1))
        return outcome::fault;
    bool faulted = false;
    auto triangles = [&](uint32_t r) -> uint32_t {
        uint32_t word = 0;
        const uint32_t at = TESS_TRIANGLE_COUNTS + half + r;
        if (simp_gpu_access(table + 4 * (at / 4), &word, 4, false) != 0)
            faulted = true;
        return word >> 8 * (at % 4) & 0xFF;
    };
    const uint32_t spacing =
        u.partitioning == TESS_FRACTIONAL_ODD || u.partitioning == TESS_FRACTIONAL_EVEN ? (uint32_t)u.partitioning : 0;
    std::vector<uint32_t> out(6 * n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        float levels[4], inside[2];
        if (simp_gpu_access(element_address(outer, i), levels, 16, false) != 0 ||
            simp_gpu_access(element_address(inner, i), inside, 8, false) != 0)
            return outcome::fault;
        const uint32_t edges = quad ? 4 : 3, axes = quad ? 2 : 1;
        bool drawn = true;
        for (uint32_t k = 0; k < edges; ++k)
            drawn = drawn && levels[k] > 0.0f;
        if (drawn && u.bbox_test_enabled) {
            float lo[4], hi[4];
            if (simp_gpu_access(element_address(box[0], i), lo, 16, false) != 0 ||
                simp_gpu_access(element_address(box[1], i), hi, 16, false) != 0)
                return outcome::fault;
            if (lo[0] > hi[3] || hi[0] < -hi[3] || lo[1] > hi[3] || hi[1] < -hi[3] || hi[3] <= 0.0f)
                drawn = false;
        }
        if (!drawn)
            continue;
        uint32_t e[4] = {}, q[4] = {}, m[2] = {}, qi[2] = {};
        bool whole = true;
        for (uint32_t k = 0; k < edges; ++k) {
            q[k] = level_code(levels[k], u.partitioning, &e[k]);
            whole = whole && e[k] == 1;
        }
        for (uint32_t k = 0; k < axes; ++k) {
            qi[k] = level_code(inside[k], u.partitioning, &m[k]);
            whole = whole && m[k] == 1;
        }
        for (uint32_t k = 0; k < axes; ++k)
            if (m[k] == 1 && !whole)
                qi[k] = level_code(ONE_PLUS, u.partitioning, &m[k]);
        uint32_t *w = &out[6 * i];
        w[0] = (qi[0] - 16) | (quad ? qi[1] - 16 : 0) << 10 | (q[0] - 16) << 20 | spacing << 30;
        w[1] = (q[1] - 16) | (q[2] - 16) << 10 | (quad ? (q[3] - 16) << 20 | TESS_QUAD_DOMAIN : 0u);
        uint32_t records = 1, rings = 1, count = quad ? 4 : 3, list = 0, closed = 0;
        if (whole) {
            if (!points)
                list = triangles(quad ? (uint32_t)TESS_QUAD_RECORD : (uint32_t)TESS_TRIANGLE_RECORD);
        } else if (!quad) {
            records = 3;
            count = e[0] + e[1] + e[2];
            closed = 1;
            if (!points)
                for (uint32_t k = 0; k < 3; ++k)
                    list += triangles(mixed_record(e[k], m[0] - 2));
            for (uint32_t side = m[0] - 2;; side -= 2) {
                ++rings;
                if (side == 0) {
                    ++count;
                    break;
                }
                count += 3 * side;
                ++closed;
                if (side == 1) {
                    ++records;
                    if (!points)
                        list += triangles(TESS_TRIANGLE_RECORD);
                    break;
                }
                records += 3;
                if (!points)
                    list += 3 * triangles(TESS_CORNER_BAND + side - 1);
            }
        } else {
            /* Ring 0's sides: outer 1 and 3 against the inner u
             * segments, outer 2 and 0 against the inner v segments. */
            records = 4;
            count = e[0] + e[1] + e[2] + e[3];
            closed = 1;
            if (!points)
                list = triangles(mixed_record(e[1], m[0] - 2)) + triangles(mixed_record(e[2], m[1] - 2)) +
                       triangles(mixed_record(e[3], m[0] - 2)) + triangles(mixed_record(e[0], m[1] - 2));
            for (uint32_t a = m[0] - 2, b = m[1] - 2;; a -= 2, b -= 2) {
                ++rings;
                const uint32_t shorter = std::min(a, b), longer = std::max(a, b);
                if (shorter == 0) {
                    count += longer + 1;
                    break;
                }
                count += 2 * (a + b);
                ++closed;
                if (shorter == 1) {
                    ++records;
                    if (!points)
                        list += triangles(TESS_PLAIN_BAND + longer + 1);
                    break;
                }
                records += 4;
                if (!points)
                    list += 2 * (triangles(TESS_CORNER_BAND + a - 1) + triangles(TESS_CORNER_BAND + b - 1));
            }
        }
        if (faulted)
            return outcome::fault;
        if (points) {
            w[2] = (count + TESS_POINT_LIST_MAX - 1) / TESS_POINT_LIST_MAX;
            w[3] = rings;
            w[4] = w[5] = count;
        } else {
            w[2] = records;
            w[3] = rings;
            w[4] = 3 * list;
            w[5] = count + closed;
        }
    }
    for (uint64_t i = 0; i < n; ++i)
        if (simp_gpu_access(element_address(info, i), &out[6 * i], 8, true) != 0 ||
            simp_gpu_access(element_address(size, i), &out[6 * i + 2], 16, true) != 0)
            return outcome::fault;
    return outcome::done;
}

/* Writes pass 3's records, (element, words) each, once every one of
 * them lies in the records' view. */
outcome write_records(const view &records, std::vector<std::pair<uint64_t, std::array<uint32_t, 4>>> &out)
{
    for (const auto &r : out)
        if (!view_covers(records, r.first + 1))
            return outcome::fault;
    for (auto &r : out)
        if (simp_gpu_access(element_address(records, r.first), r.second.data(), 16, true) != 0)
            return outcome::fault;
    return outcome::done;
}

/* The patches of a pass-3 job (*n, 0 for one without invocations) and
 * its views: processed_patch_info, patch_offset and the records of
 * `record_slot`. */
outcome read_pass3_job(const job_view &j, uint32_t record_slot, uint64_t *n, view *info, view *offsets,
                       view *records)
{
    if (const outcome o = read_patch_job(j, n); o != outcome::done || !*n)
        return o;
    if (!read_view(j, TESS_SLOT_PATCH_INFO, info) || info->element != 8 || !view_covers(*info, *n) ||
        !read_view(j, TESS_SLOT_PATCH_OFFSET, offsets) || offsets->element != 16 || !view_covers(*offsets, *n) ||
        !read_view(j, record_slot, records) || records->element != 16)
        return outcome::fault;
    return outcome::done;
}

/* Patch i's processed_patch_info and offsets, of views read_pass3_job
 * checked cover it. */
bool read_pass3_patch(const view &info, const view &offsets, uint64_t i, uint32_t word[2], uint32_t o[4])
{
    return simp_gpu_access(element_address(info, i), word, 8, false) == 0 &&
           simp_gpu_access(element_address(offsets, i), o, 16, false) == 0;
}

/* tess_pass3_index_ISOLINE (52) and tess_pass3_point_ISOLINE (57): work
 * group i is patch i, of processed_patch_info (slot 5) word 0 = lines |
 * segments << 8 and offsets (slot 7) o: for each line l the index record
 * o.x + l = (o.z + (segments + 2) l, p, p, line run | segments) into slot 10,
 * or the point record o.y + l = (p, i, segments + 1, l) into slot 11, p
 * = o.w + (segments + 1) l. Checks every element first. */
outcome run_tess_pass3_isoline(const job_view &j, bool index)
{
    uint64_t n;
    view info, offsets, records;
    if (const outcome o = read_pass3_job(j, index ? TESS_SLOT_INDEX_RECORD : TESS_SLOT_POINT_RECORD, &n, &info,
                                         &offsets, &records);
        o != outcome::done || !n)
        return o;
    std::vector<std::pair<uint64_t, std::array<uint32_t, 4>>> out;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t word[2], o[4];
        if (!read_pass3_patch(info, offsets, i, word, o))
            return outcome::fault;
        const uint32_t lines = word[0] & 0xFFu, segments = (word[0] >> 8) & 0xFFu;
        for (uint32_t l = 0; l < lines; ++l) {
            const uint32_t first = o[3] + (segments + 1) * l;
            if (index)
                out.push_back({ (uint32_t)(o[0] + l), { o[2] + (segments + 2) * l, first, first, TESS_LINE_RUN | segments } });
            else
                out.push_back({ (uint32_t)(o[1] + l), { first, (uint32_t)i, segments + 1, l } });
        }
    }
    return write_records(records, out);
}

/* The segments of a level of processed_patch_info, its code less 16
 * under the spacing. */
uint32_t code_segments(uint32_t bits, uint32_t spacing)
{
    uint32_t n = (bits + 31) / 16;
    if ((spacing == TESS_FRACTIONAL_ODD && n % 2 == 0) || (spacing == TESS_FRACTIONAL_EVEN && n % 2 == 1))
        ++n;
    return n;
}

/* The distinct points of ring k of a triangle or quad patch of
 * processed_patch_info `info` (0 past its last ring), and whether the
 * ring is closed. */
uint32_t ring_points(const uint32_t info[2], uint32_t k, bool *closed)
{
    const uint32_t spacing = info[0] >> 30;
    const bool quad = (info[1] & TESS_QUAD_DOMAIN) != 0;
    const uint32_t n0 = code_segments(info[0] & 0x3FF, spacing);
    const uint32_t n1 = quad ? code_segments(info[0] >> 10 & 0x3FF, spacing) : n0;
    *closed = false;
    if (k == 0) {
        uint32_t e = code_segments(info[0] >> 20 & 0x3FF, spacing) + code_segments(info[1] & 0x3FF, spacing) +
                     code_segments(info[1] >> 10 & 0x3FF, spacing);
        *closed = n0 != 1;
        return quad ? e + code_segments(info[1] >> 20 & 0x3FF, spacing) : e;
    }
    if (n0 == 1 || 2 * k > std::min(n0, n1))
        return 0;
    const uint32_t a = n0 - 2 * k, b = n1 - 2 * k;
    *closed = std::min(a, b) != 0;
    if (!quad)
        return a == 0 ? 1 : 3 * a;
    return *closed ? 2 * (a + b) : std::max(a, b) + 1;
}

/* tess_pass3_index_TRIANGLE (55, also tess_pass3_index_QUAD, 53: point
 * mode) and tess_pass3_point_TRIANGLE (59, also tess_pass3_point_QUAD,
 * 58): work group i is patch i of the triangle or quad domain, which its
 * processed_patch_info tells, with offsets o (slot 7). The point program
 * writes ring k's point record o.y + k = (o.w + the points before it, i,
 * its points, domain << 28 | closed-ring flag | k), a closed ring
 * repeating its first point outside point mode (output_primitive 2 or
 * 3); the index program the point lists o.x + r = (o.z + 64 r, o.w + 64
 * r, the same, half + 4672 + up to 64 points). Checks every element
 * first. */
outcome run_tess_pass3_surface(const job_view &j, bool index)
{
    uint64_t n;
    view info, offsets, records;
    if (const outcome o = read_pass3_job(j, index ? TESS_SLOT_INDEX_RECORD : TESS_SLOT_POINT_RECORD, &n, &info,
                                         &offsets, &records);
        o != outcome::done || !n)
        return o;
    int32_t output_primitive;
    if (!read_uniforms(j, &output_primitive, 4))
        return outcome::fault;
    const bool repeat = output_primitive == 2 || output_primitive == 3;
    const uint32_t half = output_primitive == 3 ? (uint32_t)TESS_HALF : 0u;
    std::vector<std::pair<uint64_t, std::array<uint32_t, 4>>> out;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t word[2], o[4];
        if (!read_pass3_patch(info, offsets, i, word, o))
            return outcome::fault;
        const uint32_t domain = word[1] & TESS_QUAD_DOMAIN ? 2 : 1;
        uint32_t first = o[3], total = 0;
        bool closed;
        for (uint32_t k = 0, points; (points = ring_points(word, k, &closed)) != 0; ++k) {
            total += points;
            if (index)
                continue;
            const bool again = closed && repeat;
            points += again;
            out.push_back({ (uint32_t)(o[1] + k),
                            { first, (uint32_t)i, points,
                              domain << TESS_DOMAIN_SHIFT | (again ? TESS_CLOSED_RING : 0u) | k } });
            first += points;
        }
        for (uint32_t r = 0; index && TESS_POINT_LIST_MAX * r < total; ++r) {
            const uint32_t at = TESS_POINT_LIST_MAX * r;
            const uint32_t count = std::min<uint32_t>(total - at, TESS_POINT_LIST_MAX);
            out.push_back({ (uint32_t)(o[0] + r), { o[2] + at, o[3] + at, o[3] + at, half + TESS_POINT_LIST + count } });
        }
    }
    return write_records(records, out);
}

/* tess_pass3_index_TRIANGLE_TRIANGLEOUT (56) and its QUAD (54) and
 * GEOMETRY (51, 50) twins: work group i is patch i of the triangle or
 * quad domain, outside point mode, with offsets o: an index record a side
 * of every band, ring after ring (counter-clockwise in (u, v), ring 0
 * along outer levels 1, 2, (3,) 0), then the centre, from o.x, each at
 * the index word after the triangles of the records before it (the
 * length table, storage block 0), its rows' first point numbers and its
 * record (a reversed inner row flagged), as emulation_conventions.glsl
 * lays them out. Checks every element first. */
outcome run_tess_pass3_bands(const job_view &j)
{
    uint64_t n, table;
    view info, offsets, records;
    if (const outcome o = read_pass3_job(j, TESS_SLOT_INDEX_RECORD, &n, &info, &offsets, &records);
        o != outcome::done || !n)
        return o;
    int32_t output_primitive;
    if (!read_uniforms(j, &output_primitive, 4) || !read_storage_addresses(j, &table, 1))
        return outcome::fault;
    const uint32_t half = output_primitive == 3 ? (uint32_t)TESS_HALF : 0u;
    std::vector<std::pair<uint64_t, std::array<uint32_t, 4>>> out;
    bool faulted = false;
    uint32_t record_at = 0, word_at = 0;
    auto emit = [&](uint32_t outer_row, uint32_t inner_row, uint32_t r, uint32_t flags) {
        out.push_back({ record_at, { word_at, outer_row, inner_row, r | flags } });
        uint32_t word = 0;
        const uint32_t at = TESS_TRIANGLE_COUNTS + r;
        if (simp_gpu_access(table + 4 * (at / 4), &word, 4, false) != 0)
            faulted = true;
        word_at += 3 * (word >> 8 * (at % 4) & 0xFF);
        ++record_at;
    };
    for (uint64_t i = 0; i < n && !faulted; ++i) {
        uint32_t w[2], o[4];
        if (!read_pass3_patch(info, offsets, i, w, o))
            return outcome::fault;
        const bool quad = (w[1] & TESS_QUAD_DOMAIN) != 0;
        const uint32_t spacing = w[0] >> 30;
        const uint32_t n0 = code_segments(w[0] & 0x3FF, spacing);
        const uint32_t n1 = quad ? code_segments(w[0] >> 10 & 0x3FF, spacing) : n0;
        /* Ring 0's sides in ring order: outer levels 1, 2, (3,) 0. */
        uint32_t edge[4] = { code_segments(w[1] & 0x3FF, spacing), code_segments(w[1] >> 10 & 0x3FF, spacing),
                             code_segments(w[1] >> 20 & 0x3FF, spacing), code_segments(w[0] >> 20 & 0x3FF, spacing) };
        if (!quad)
            edge[2] = edge[3];
        const uint32_t sides = quad ? 4 : 3;
        record_at = o[0];
        word_at = o[2];
        uint32_t start = o[3];
        if (n0 == 1) {
            emit(start, start, half + (quad ? (uint32_t)TESS_QUAD_RECORD : (uint32_t)TESS_TRIANGLE_RECORD), 0);
            continue;
        }
        bool closed;
        uint32_t next = start + ring_points(w, 0, &closed) + 1;
        uint32_t a = 0, b = 0;
        bool centre = false;
        for (uint32_t k = 0;; ++k) {
            a = n0 - 2 * k - 2;
            b = n1 - 2 * k - 2;
            const bool inner_closed = std::min(a, b) != 0;
            uint32_t outer_at = start, inner_at = next;
            for (uint32_t s = 0; s < sides; ++s) {
                const bool across = quad && s % 2 == 1;
                const uint32_t length = across ? b : a;
                const uint32_t outer = k == 0 ? edge[s] : length + 2;
                uint32_t inner = inner_at, flags = 0;
                if (inner_closed || !quad) {
                    inner_at += length;
                } else {
                    /* A centre line (or point) from (0, 0)'s side. */
                    const bool along_u = a != 0;
                    const uint32_t far = along_u ? a : b;
                    inner = next + ((s == 1 && along_u) || s == 2 || (s == 3 && !along_u) ? far : 0);
                    if ((s == 2 && along_u) || (s == 3 && !along_u))
                        flags = TESS_REVERSED_INNER;
                }
                const uint32_t r = k == 0 ? mixed_record(outer, length) : TESS_CORNER_BAND + outer - 1;
                emit(outer_at, inner, half + r, flags);
                outer_at += outer;
            }
            if (!inner_closed)
                break;
            start = next;
            next = start + ring_points(w, k + 1, &closed) + 1;
            if (std::min(a, b) == 1) {
                centre = true;
                break;
            }
        }
        if (!centre)
            continue;
        /* The centre, the ring at `start` of a by b segments: a
         * triangle, or a strip with its inner row reversed. */
        if (!quad)
            emit(start, start, half + TESS_TRIANGLE_RECORD, 0);
        else if (a >= b)
            emit(start, start + 2 * a + 1, half + TESS_PLAIN_BAND + a + 1, TESS_REVERSED_INNER);
        else
            emit(start + a, start + 2 * (a + b), half + TESS_PLAIN_BAND + b + 1, TESS_REVERSED_INNER);
    }
    if (faulted)
        return outcome::fault;
    return write_records(records, out);
}

/* tess_pass4_index (60) and tess_pass4_index_GEOMETRY (61): work group i
 * is index record i (slot 10): its indices from its first index word x,
 * a line run's strip (y + k for k up to its segments, then the restart
 * index), a point list's points or a
 * connectivity record's strips (the table at storage block 0) as a
 * triangle list, outer vertex v the point y + v - 128, inner z + v (z - v
 * for a reversed inner row). Written through slot 12 one index at a time,
 * except that tess_pass4_index writes each whole aligned group of four of
 * a record's words through slot 15. Checks every element first. */
outcome run_tess_pass4_index(const job_view &j, bool single)
{
    uint64_t n, table;
    if (const outcome o = read_patch_job(j, &n); o != outcome::done || !n)
        return o;
    view records, one, four;
    if (!read_storage_addresses(j, &table, 1) || !read_view(j, TESS_SLOT_INDEX_RECORD, &records) ||
        records.element != 16 || !view_covers(records, n) || !read_view(j, TESS_SLOT_INDEX_UINT, &one) ||
        one.element != 4 || (!single && (!read_view(j, TESS_SLOT_INDEX_UVEC4, &four) || four.element != 16)))
        return outcome::fault;
    /* Each record's words from its first: those of every whole group of
     * four at a multiple of four go through slot 15 unless `single`. */
    std::vector<std::pair<uint64_t, uint32_t>> singles;
    std::vector<std::pair<uint64_t, std::array<uint32_t, 4>>> groups;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t rec[4];
        if (simp_gpu_access(element_address(records, i), rec, 16, false) != 0)
            return outcome::fault;
        std::vector<uint32_t> out;
        if (rec[3] & TESS_LINE_RUN) {
            for (uint32_t k = 0; k <= (rec[3] & 0xFFFF); ++k)
                out.push_back(rec[1] + k);
            out.push_back(TESS_RESTART);
        } else {
            const uint32_t r = rec[3] & TESS_RECORD_MASK, within = r >= TESS_HALF ? r - TESS_HALF : r;
            const bool reversed = rec[3] & TESS_REVERSED_INNER;
            const bool points = within >= TESS_POINT_LIST && within < TESS_QUAD_RECORD;
            uint8_t bytes[256];
            if (simp_gpu_access(table + 256ull * r, bytes, 4, false) != 0)
                return outcome::fault;
            const uint32_t count = simp_field<uint32_t>(bytes, 0) + 1;
            if (count > 252)
                return outcome::unmodelled;
            if (simp_gpu_access(table + 256ull * r + 4, bytes + 4, (count + 3) / 4 * 4, false) != 0)
                return outcome::fault;
            uint32_t a = 0, b = 0, in_strip = 0;
            for (uint32_t k = 0; k < count; ++k) {
                const uint32_t v = bytes[4 + k];
                if (v == 255) {
                    in_strip = 0;
                    continue;
                }
                const uint32_t point = v >= 128 ? rec[1] + v - 128 : reversed ? rec[2] - v : rec[2] + v;
                if (points) {
                    out.push_back(point);
                    continue;
                }
                /* The strip's triangle n, ending at this vertex: (a, b,
                 * v) for n even, (b, a, v) for n odd. */
                if (in_strip >= 2) {
                    const bool odd = in_strip & 1;
                    out.insert(out.end(), { odd ? b : a, odd ? a : b, point });
                }
                a = b;
                b = point;
                ++in_strip;
            }
        }
        const uint32_t first = rec[0], aligned = (first + 3) & ~3u;
        for (uint32_t k = 0; k < out.size(); ++k) {
            const uint32_t p = first + k;
            if (!single && p >= aligned && p % 4 == 0 && k + 3 < out.size()) {
                groups.push_back({ p / 4, { out[k], out[k + 1], out[k + 2], out[k + 3] } });
                k += 3;
            } else {
                singles.push_back({ p, out[k] });
            }
        }
    }
    for (const auto &w : singles)
        if (!view_covers(one, w.first + 1))
            return outcome::fault;
    for (const auto &g : groups)
        if (!view_covers(four, g.first + 1))
            return outcome::fault;
    for (auto &w : singles)
        if (simp_gpu_access(element_address(one, w.first), &w.second, 4, true) != 0)
            return outcome::fault;
    for (auto &g : groups)
        if (simp_gpu_access(element_address(four, g.first), g.second.data(), 16, true) != 0)
            return outcome::fault;
    return outcome::done;
}

/* round(num / den) in units of TESS_ONE for den below 2^23, by long
 * division in 32 bits, as the program does it (0 for den 0). */
uint32_t coordinate_ratio(uint32_t num, uint32_t den)
{
    if (den == 0)
        return 0;
    const uint32_t q0 = num / den, r0 = num % den;
    const uint32_t q1 = (r0 << 8) / den, r1 = (r0 << 8) % den;
    const uint32_t q2 = (r1 << 7) / den, r2 = (r1 << 7) % den;
    return (q0 << 15) + (q1 << 7) + q2 + (r2 + den / 2 >= den ? 1u : 0u);
}

/* The numerator over 2q of point k of an edge of n segments and code q:
 * q - 16 n + 32 k for k up to n / 2 (0 at k = 0), past it 2q less that
 * of the point n - k, so that an edge run the other way (as a
 * neighbouring patch runs a shared edge) has the same points. */
uint32_t edge_numerator(uint32_t q, uint32_t n, uint32_t k)
{
    const bool mirrored = 2 * k > n;
    const uint32_t at = mirrored ? n - k : k;
    const uint32_t p = at == 0 ? 0u : q - 16 * n + 32 * at;
    return mirrored ? 2 * q - p : p;
}

/* The coordinate of that point; a mirrored one as one less its mirror. */
uint32_t edge_position(uint32_t q, uint32_t n, uint32_t k)
{
    const bool mirrored = 2 * k > n;
    const uint32_t p = coordinate_ratio(edge_numerator(q, n, mirrored ? n - k : k), 2 * q);
    return mirrored ? TESS_ONE - p : p;
}

/* The coordinate word (u | v << 16) of point j of the point record of
 * w `w` of a patch of processed_patch_info `info`, as
 * emulation_conventions.glsl places them. */
uint32_t point_word(const uint32_t info[2], uint32_t w, uint32_t j)
{
    const uint32_t domain = w >> TESS_DOMAIN_SHIFT, row = w & (TESS_CLOSED_RING - 1);
    uint32_t u, v;
    if (domain == 0) {
        const uint32_t lines = info[0] & 0xFF, segments = info[0] >> 8 & 0xFF;
        u = edge_position(info[1], segments, j);
        v = lines == 0 ? 0u : (row * (uint32_t)TESS_ONE + lines / 2) / lines;
        return (u & 0xFFFF) | v << 16;
    }
    const bool quad = domain != 1;
    const uint32_t spacing = info[0] >> 30;
    const uint32_t q0 = (info[0] & 0x3FF) + 16, q1 = (info[0] >> 10 & 0x3FF) + 16;
    const uint32_t n0 = code_segments(q0 - 16, spacing), n1 = code_segments(q1 - 16, spacing);
    if (row == 0) {
        /* Ring 0 along the outer edges in ring order, each its own level. */
        const uint32_t bits[4] = { info[1] & 0x3FF, info[1] >> 10 & 0x3FF,
                                   quad ? info[1] >> 20 & 0x3FF : info[0] >> 20 & 0x3FF, info[0] >> 20 & 0x3FF };
        const uint32_t sides = quad ? 4 : 3;
        uint32_t s = 0, e = code_segments(bits[0], spacing);
        while (j >= e && s + 1 < sides) {
            j -= e;
            e = code_segments(bits[++s], spacing);
        }
        const uint32_t t = edge_position(bits[s] + 16, e, j);
        if (!quad) {
            u = s == 0 ? t : s == 1 ? TESS_ONE - t : 0u;
            v = s == 0 ? 0u : s == 1 ? t : TESS_ONE - t;
        } else {
            u = s == 0 ? t : s == 1 ? (uint32_t)TESS_ONE : s == 2 ? TESS_ONE - t : 0u;
            v = s == 0 ? 0u : s == 1 ? t : s == 2 ? (uint32_t)TESS_ONE : TESS_ONE - t;
        }
    } else if (!quad) {
        /* Ring k on the triangle inset by d = 2/3 of the inner level's
         * point k, its sides cut as an edge of code q - 32 k, each
         * coordinate one fraction over 3 q (2 (q - 32 k)) rounded once:
         * d = a / 3q, the way along the side (1 - 3d) t. */
        const uint32_t m = n0 - 2 * row, qk = q0 - 32 * row, a = edge_numerator(q0, n0, row);
        const uint32_t s = m == 0 ? 0u : j / m, t = m == 0 ? 0u : edge_numerator(qk, m, j % m);
        const uint32_t over = m < 2 ? 1u : 2 * qk; /* a centre or a ring of one segment: d alone */
        const uint32_t den = 3 * q0 * over, d = a * over, along = 3 * (q0 - a) * t;
        u = coordinate_ratio(s == 0 ? d + along : s == 1 ? den - 2 * d - along : d, den);
        v = coordinate_ratio(s == 0 ? d : s == 1 ? d + along : den - 2 * d - along, den);
    } else {
        /* Ring k of a quad on the inner levels' own grid. */
        const uint32_t a = n0 - 2 * row, b = n1 - 2 * row;
        uint32_t x = row, y = row;
        if (a == 0 || b == 0) {
            /* The centre line along the longer axis from (0, 0)'s side. */
            if (a != 0)
                x += j;
            else
                y += j;
        } else if (j < a) {
            x += j;
        } else if (j < a + b) {
            x = n0 - row;
            y += j - a;
        } else if (j < 2 * a + b) {
            x = n0 - row - (j - a - b);
            y = n1 - row;
        } else {
            y = n1 - row - (j - 2 * a - b);
        }
        u = edge_position(q0, n0, x);
        v = edge_position(q1, n1, y);
    }
    return (u & 0xFFFF) | v << 16;
}

/* tess_pass4_point (62): work group i is point record i (slot 11) = (x
 * its first point, y its patch, z its points, w): point x + p's
 * coordinate word (point_word; a closing repeat the ring's first point)
 * into slot 13, or two at a time through slot 16 for every whole aligned
 * pair of the record's points, and its patch y into slot 14, or four at a
 * time through slot 17. The patch's processed_patch_info from slot 5.
 * Checks every element first. */
outcome run_tess_pass4_point(const job_view &j)
{
    uint64_t n;
    if (const outcome o = read_patch_job(j, &n); o != outcome::done || !n)
        return o;
    view info, records, coord1, coord2, patch1, patch4;
    if (!read_view(j, TESS_SLOT_PATCH_INFO, &info) || info.element != 8 || !read_view(j, TESS_SLOT_POINT_RECORD, &records) ||
        records.element != 16 || !view_covers(records, n) || !read_view(j, TESS_SLOT_POINT_UINT, &coord1) ||
        coord1.element != 4 || !read_view(j, TESS_SLOT_POINT_UVEC2, &coord2) || coord2.element != 8 ||
        !read_view(j, TESS_SLOT_PATCH_UINT, &patch1) || patch1.element != 4 ||
        !read_view(j, TESS_SLOT_PATCH_UVEC4, &patch4) || patch4.element != 16)
        return outcome::fault;
    struct write {
        const view *to;
        uint64_t element;
        std::array<uint32_t, 4> words;
        uint32_t count;
    };
    std::vector<write> out;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t rec[4], w[2];
        if (simp_gpu_access(element_address(records, i), rec, 16, false) != 0 || !view_covers(info, rec[1] + 1ull) ||
            simp_gpu_access(element_address(info, rec[1]), w, 8, false) != 0)
            return outcome::fault;
        const bool again = (rec[3] & TESS_CLOSED_RING) != 0;
        auto word = [&](uint32_t k) { return point_word(w, rec[3], again && k + 1 == rec[2] ? 0u : k); };
        for (uint32_t k = 0; k < rec[2]; ++k) {
            const uint32_t p = rec[0] + k;
            if (p % 2 == 0 && k + 1 < rec[2]) {
                out.push_back({ &coord2, p / 2, { word(k), word(k + 1) }, 2 });
                ++k;
            } else {
                out.push_back({ &coord1, p, { word(k) }, 1 });
            }
            /* Checked as they come, which bounds the work a record can
             * ask for by the views. */
            if (!view_covers(*out.back().to, out.back().element + 1))
                return outcome::fault;
        }
        for (uint32_t k = 0; k < rec[2]; ++k) {
            const uint32_t p = rec[0] + k;
            if (p % 4 == 0 && k + 3 < rec[2]) {
                out.push_back({ &patch4, p / 4, { rec[1], rec[1], rec[1], rec[1] }, 4 });
                k += 3;
            } else {
                out.push_back({ &patch1, p, { rec[1] }, 1 });
            }
            if (!view_covers(*out.back().to, out.back().element + 1))
                return outcome::fault;
        }
    }
    for (write &o : out)
        if (simp_gpu_access(element_address(*o.to, o.element), o.words.data(), 4 * o.count, true) != 0)
            return outcome::fault;
    return outcome::done;
}

/* geom_allocator (24): after the scan of a geometry stage with a count
 * variant, takes the stage's outputs from the JIT region (block 0) for
 * the totals the scan left: offset_array (view 1) word F x (l + 1) is
 * where layer l's indices start in the one index list of all layers,
 * total_sum (block 1) its length. Every vertex an invocation emits is one
 * index word of its list, so the total is also enough vertex slots. From
 * the region's used bytes, each 64-byte aligned: the positions, the stage
 * layout's buffers of their own (block 3, as many records as block 5,
 * the layout's kinds, has words; place_out_buffers), then the index list;
 * the records get their addresses and sizes, the non-RMU buffer (block 2)
 * the list's start, each layer's tiler job its part of the list
 * (draw_layer). A region without room gets its error word set and the
 * jobs the outputs would feed (the output job, block 4, and every layer's
 * tiler job) made null jobs, as are they when there is nothing to draw.
 * Checks every access first. */
outcome run_geom_allocator(const job_view &j)
{
    namespace er = drawcall::emulation_records;
    namespace dc = drawcall;
    uint64_t blocks[6];
    uint32_t sizes[6];
    if (!read_storage_addresses(j, blocks, 6) || !read_storage_sizes(j, sizes, 6))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    uint8_t d[GEOM_DESCRIPTION_BYTES], region[32];
    if (simp_gpu_access(blocks[1], d, sizeof(d), false) != 0 || simp_gpu_access(blocks[0], region, sizeof(region), false) != 0)
        return outcome::fault;
    const uint32_t f = simp_field<uint32_t>(d, er::GEOM_INVOCATION_WORD);
    const uint32_t layers = std::max(simp_field<uint32_t>(d, er::GEOM_LAYERS), 1u);
    const uint32_t total = simp_field<uint32_t>(d, er::GEOM_TOTAL_SUM);
    er::geom_outputs o;
    o.buffers = sizes[5] / 4;
    if (layers > er::GEOM_MAX_LAYERS || o.buffers > dc::MAX_OUT_BUFFERS || sizes[3] < 16 * o.buffers)
        return outcome::fault;
    if (o.buffers && (simp_gpu_access(blocks[3], o.out, 16ull * o.buffers, false) != 0 ||
                      simp_gpu_access(blocks[5], o.kinds, 4ull * o.buffers, false) != 0))
        return outcome::fault;
    /* The layers' tiler jobs, whole, and the jobs' headers. */
    uint64_t jobs[er::GEOM_MAX_LAYERS];
    jobs[0] = simp_field<uint64_t>(d, er::GEOM_FIRST_TILER_JOB);
    if (layers > 1 &&
        simp_gpu_access(simp_field<uint64_t>(d, er::GEOM_TILER_JOBS), jobs + 1, 8ull * (layers - 1), false) != 0)
        return outcome::fault;
    static uint8_t scratch[dc::TILER_JOB_BYTES];
    for (uint32_t l = 0; l < layers; ++l)
        if (jobs[l] && simp_gpu_access(jobs[l], scratch, sizeof(scratch), false) != 0)
            return outcome::fault;
    if (!writable(blocks[4], 32) || !writable(blocks[2] + er::NON_RMU_INDEX_LIST, 8) ||
        !writable(blocks[0] + dc::REGION_USED, 4))
        return outcome::fault;
    /* Each layer's list: from its start to the next layer's (the last
     * one's to the total). */
    std::vector<uint32_t> starts(layers + 1, total);
    if (f && total) {
        scan_view offsets;
        if (const outcome v = read_scan_view(j, 1, &offsets); v != outcome::done)
            return v;
        if (!view_covers(offsets.v, (uint64_t)f * layers + 1))
            return outcome::fault;
        for (uint32_t l = 0; l < layers; ++l)
            if (!offsets.read((uint64_t)f * (l + 1), &starts[l]))
                return outcome::fault;
        for (uint32_t l = 0; l < layers; ++l)
            if (starts[l] > starts[l + 1])
                return outcome::fault;  /* not a scan's starts */
    }
    o.any = true;
    o.slots = o.indices = f ? total : 0u;
    const uint64_t base = simp_field<uint64_t>(region, dc::REGION_BASE);
    const uint32_t size = simp_field<uint32_t>(region, dc::REGION_SIZE);
    const uint64_t used = dc::align_up(simp_field<uint32_t>(region, dc::REGION_USED));
    const bool full = o.indices && (!base || used + o.bytes() > size);
    if (full || !o.indices) {
        const uint64_t error = simp_field<uint64_t>(region, dc::REGION_ERROR);
        uint32_t one = 1;
        if (full && error && simp_gpu_access(error, &one, 4, true) != 0)
            return outcome::fault;
        bool ok = dc::make_null(blocks[4]);
        for (uint32_t l = 0; l < layers; ++l)
            ok = dc::make_null(jobs[l]) && ok;
        return ok ? outcome::done : outcome::fault;
    }
    uint64_t cursor = base + used, position;
    er::place_out_buffers(o, &cursor, &position);
    uint64_t list = cursor;
    cursor += dc::align_up(4ull * o.indices);
    uint32_t new_used = (uint32_t)(cursor - base);
    if ((o.buffers && simp_gpu_access(blocks[3], o.out, 16ull * o.buffers, true) != 0) ||
        simp_gpu_access(blocks[2] + er::NON_RMU_INDEX_LIST, &list, 8, true) != 0 ||
        simp_gpu_access(blocks[0] + dc::REGION_USED, &new_used, 4, true) != 0)
        return outcome::fault;
    for (uint32_t l = 0; l < layers; ++l)
        if (!er::draw_layer(jobs[l], o.slots, starts[l + 1] - starts[l], list + 4ull * starts[l], position))
            return outcome::fault;
    return outcome::done;
}

/* The tessellation allocators (44, 46, 45): after the scan, one invocation
 * takes the outputs of the rest of the chain from the JIT region (block 0)
 * for the totals in the description's total_sum (block 1: x index
 * records, y point records, z index words, w points). From the region's
 * used bytes, each 64-byte aligned: the index records (16 x bytes, buffer
 * 10), the point records (16 y, buffer 11), the index words (4 z, buffer
 * 12, seen four at a time as buffer 15), the coordinate words and the
 * patch numbers (4 w each, buffers 13 and 14, seen as 16 and 17), then
 * the evaluation stage's outputs for w vertices (its position buffer 16
 * bytes a vertex, then each buffer of its own; the records of block 10,
 * size_of(10) / 16 of them, their kinds in block 12). The chain's table
 * (block 2) gets records 10-17, the evaluation records their addresses
 * and sizes, and the control layout's coordinate and patch-number
 * records (block 9, kinds in block 11), through which the evaluation
 * stage reads those, buffers 13 and 14 (also any evaluation record of
 * those kinds, as a geometry stage reads its primitive ids); the pass-4 jobs (blocks 5, 6) get x and y work groups, the
 * evaluation job (block 7, not in the IDVS program) w; the tiler job
 * (block 8) draws the z index words over w vertex slots from the
 * evaluation positions. A region without room sets its error word; then,
 * or with nothing to draw, every job after the allocator (blocks 3-8)
 * becomes a null job. Checks every access first.
 * The geometry program (45) has no tiler job: the geometry stage of the
 * description's geom_address continues the draw, and the allocator sizes
 * it as drawcalls sizes a geometry draw (fill_geom, then the outputs of a
 * stage without a count variant, place_geom_outputs), from the region
 * after the evaluation outputs, for an indexed draw of the z index words
 * and one instance: its input view (input_index_buffer_abd_address) is
 * buffer 12, IndexOffset_g 0, PaddedInstanceSize_g w, the non-RMU words
 * in the buffer the geometry description names. No primitive for the
 * stage (z below its input type's vertices) draws nothing, as no patch
 * does: every job after the allocator, the geometry chain's (null_geom)
 * and its first layer's tiler job become null jobs. */
namespace tess_allocator {
constexpr uint32_t BLOCKS = 13, TABLE_RECORD = 16, FIRST_OUTPUT = 10, OUTPUTS = 8, COMPUTE_JOB_BYTES = 184;
/* The description's geom_address; of the geometry description, the
 * non-RMU buffer's address and the stage's input view record
 * (input_index_buffer_abd_address). */
constexpr uint32_t GEOM_ADDRESS = 16, GEOM_NON_RMU = 64, GEOM_INPUT_VIEW = 72, NON_RMU_BYTES = 100;
/* Per output buffer 10-17: the buffer it shares (its own for 10-14), its
 * element stride, and which total counts its elements. */
constexpr uint32_t SHARES[OUTPUTS] = { 0, 1, 2, 3, 4, 2, 3, 4 };
constexpr uint32_t STRIDES[OUTPUTS] = { 16, 16, 4, 4, 4, 16, 8, 16 };
constexpr uint32_t COUNTED_BY[OUTPUTS] = { 0, 1, 2, 3, 3, 2, 3, 3 };
constexpr uint32_t BYTES_PER[OUTPUTS] = { 16, 16, 4, 4, 4, 4, 4, 4 };
} // namespace tess_allocator

outcome run_tess_allocator(const job_view &j, bool idvs, bool geometry = false)
{
    namespace ta = tess_allocator;
    namespace dc = drawcall;
    namespace er = drawcall::emulation_records;
    uint64_t blocks[ta::BLOCKS];
    uint32_t sizes[ta::BLOCKS];
    if (!read_storage_addresses(j, blocks, ta::BLOCKS) || !read_storage_sizes(j, sizes, ta::BLOCKS))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    if (idvs)
        blocks[7] = 0;
    if (geometry)
        blocks[8] = 0;
    uint8_t region[32];
    uint32_t total[4];
    uint64_t geom = 0;
    if (simp_gpu_access(blocks[0], region, sizeof(region), false) != 0 ||
        simp_gpu_access(blocks[1], total, sizeof(total), false) != 0 ||
        (geometry && simp_gpu_access(blocks[1] + ta::GEOM_ADDRESS, &geom, 8, false) != 0))
        return outcome::fault;
    er::geom_outputs o;
    o.buffers = sizes[10] / ta::TABLE_RECORD;
    const uint32_t controls = sizes[9] / ta::TABLE_RECORD;
    if (o.buffers > dc::MAX_OUT_BUFFERS || controls > dc::MAX_OUT_BUFFERS)
        return outcome::fault;
    static uint8_t scratch[dc::TILER_JOB_BYTES];
    for (uint32_t b = 3; b <= (idvs ? 6u : 7u); ++b)
        if (simp_gpu_access(blocks[b], scratch, ta::COMPUTE_JOB_BYTES, false) != 0)
            return outcome::fault;
    if (blocks[8] && simp_gpu_access(blocks[8], scratch, dc::TILER_JOB_BYTES, false) != 0)
        return outcome::fault;
    if (!writable(blocks[2] + ta::TABLE_RECORD * ta::FIRST_OUTPUT, ta::TABLE_RECORD * ta::OUTPUTS) ||
        !writable(blocks[0] + dc::REGION_USED, 4))
        return outcome::fault;
    /* Work-group counts that do not fit the jobs' dimension word are
     * refused before anything is written. */
    const uint32_t counts[3] = { total[0], total[1], total[3] };
    for (uint32_t k = 0; k < 3; ++k) {
        uint32_t split;
        if (blocks[5 + k] && (simp_gpu_access(blocks[5 + k] + JOB_DIMS_SPLIT, &split, 4, false) != 0 ||
                              ((split >> 10) & 0x3Fu) + ceil_log2(counts[k]) > 32))
            return outcome::fault;
    }
    bool any = total[0] && total[1] && total[2] && total[3];
    /* The geometry stage that continues the draw reads the z index words
     * as its input (its primitives by its input type), one instance. */
    uint8_t geom_desc[er::GEOM_BYTES];
    er::geom_sizes geom_sizes;
    er::geom_outputs geom_out;
    uint64_t geom_non_rmu = 0;
    if (geom) {
        if (simp_gpu_access(geom, geom_desc, sizeof(geom_desc), false) != 0 ||
            !writable(geom + er::GEOM_INPUT_INDEX_COUNT, er::GEOM_TOTAL_SUM + 4 - er::GEOM_INPUT_INDEX_COUNT))
            return outcome::fault;
        geom_non_rmu = simp_field<uint64_t>(geom_desc, ta::GEOM_NON_RMU);
        const uint64_t input = simp_field<uint64_t>(geom_desc, ta::GEOM_INPUT_VIEW);
        if ((geom_non_rmu && !writable(geom_non_rmu, ta::NON_RMU_BYTES)) || (input && !writable(input, 16)))
            return outcome::fault;
        if (const outcome o = er::size_geom(geom_desc, total[2], 1, !any, &geom_sizes); o != outcome::done)
            return o;
        any = any && geom_sizes.invocations;
        if (any)
            if (const outcome o = er::size_geom_outputs(geom_desc, geom_sizes, &geom_out); o != outcome::done)
                return o;
    }
    uint8_t control[dc::MAX_OUT_BUFFERS][16];
    uint32_t control_kinds[dc::MAX_OUT_BUFFERS];
    if (any && ((o.buffers && (simp_gpu_access(blocks[10], o.out, 16ull * o.buffers, false) != 0 ||
                               simp_gpu_access(blocks[12], o.kinds, 4ull * o.buffers, false) != 0)) ||
                (controls && (simp_gpu_access(blocks[9], control, 16ull * controls, false) != 0 ||
                              simp_gpu_access(blocks[11], control_kinds, 4ull * controls, false) != 0))))
        return outcome::fault;
    /* An evaluation output record of the points' coordinates or patch
     * numbers (the next stage's view of them, as a geometry stage reads
     * its primitive ids) is buffer 13 or 14, not a buffer of its own. */
    uint32_t point_buffer[dc::MAX_OUT_BUFFERS] = {};
    for (uint32_t k = 0; any && k < o.buffers; ++k)
        if (o.kinds[k] == er::KIND_TESS_COORD || o.kinds[k] == er::KIND_PATCH_NUMBER) {
            point_buffer[k] = o.kinds[k] == er::KIND_TESS_COORD ? 3 : 4;
            o.kinds[k] = dc::KIND_IMAGE;
        }
    /* An evaluation output held by a buffer of the control stage's
     * outputs (an address one of the control records the draw places also
     * names) was placed with those: it is left as it is. */
    for (uint32_t k = 0; any && k < o.buffers; ++k) {
        const uint64_t address = simp_field<uint64_t>(o.out[k], 0) & ~0x3Full;
        for (uint32_t c = 0; address && c < controls; ++c)
            if (dc::draw_places(control_kinds[c]) && (simp_field<uint64_t>(control[c], 0) & ~0x3Full) == address)
                o.kinds[k] = dc::KIND_IMAGE;
    }
    o.slots = total[3];
    uint64_t need = dc::align_up(o.slots * dc::POSITION_BYTES);
    for (uint32_t k = 0; k < 5; ++k)
        need += dc::align_up((uint64_t)ta::BYTES_PER[k] * total[ta::COUNTED_BY[k]]);
    for (uint32_t k = 0; k < o.buffers; ++k)
        if (o.own(k))
            need += dc::align_up(o.slots * simp_field<uint32_t>(o.out[k], 8));
    need += geom_sizes.pass_bytes() + (geom_out.any ? geom_out.bytes() : 0);
    const uint64_t base = simp_field<uint64_t>(region, dc::REGION_BASE);
    const uint32_t size = simp_field<uint32_t>(region, dc::REGION_SIZE);
    const uint64_t used = dc::align_up(simp_field<uint32_t>(region, dc::REGION_USED));
    const bool full = any && (!base || used + need > size);
    if (full || !any) {
        const uint64_t error = simp_field<uint64_t>(region, dc::REGION_ERROR);
        uint32_t one = 1;
        if (full && error && simp_gpu_access(error, &one, 4, true) != 0)
            return outcome::fault;
        bool ok = !geom || (er::null_geom(geom, geom_desc) &&
                            dc::make_null(simp_field<uint64_t>(geom_desc, er::GEOM_FIRST_TILER_JOB)));
        for (uint32_t b = 3; b <= 8; ++b)
            ok = dc::make_null(blocks[b]) && ok;
        return ok ? outcome::done : outcome::fault;
    }
    /* The chain's buffers, then the evaluation outputs. */
    uint64_t cursor = base + used, at[5];
    uint8_t records[ta::OUTPUTS][16];
    for (uint32_t k = 0; k < 5; ++k) {
        at[k] = cursor;
        cursor += dc::align_up((uint64_t)ta::BYTES_PER[k] * total[ta::COUNTED_BY[k]]);
    }
    for (uint32_t k = 0; k < ta::OUTPUTS; ++k)
        dc::linear_view_record(records[k], at[ta::SHARES[k]], ta::STRIDES[k],
                               ta::BYTES_PER[k] * total[ta::COUNTED_BY[k]]);
    /* The evaluation stage reads its coordinates and patch numbers
     * through the control layout's records of those kinds: buffers 13
     * and 14. */
    for (uint32_t c = 0; c < controls; ++c)
        if (control_kinds[c] == er::KIND_TESS_COORD || control_kinds[c] == er::KIND_PATCH_NUMBER) {
            const uint64_t buffer = at[control_kinds[c] == er::KIND_TESS_COORD ? 3 : 4];
            const uint64_t address = buffer | (simp_field<uint64_t>(control[c], 0) & 0x3Fu);
            const uint32_t bytes = 4 * total[3];
            memcpy(control[c], &address, 8);
            memcpy(control[c] + 12, &bytes, 4);
        }
    uint64_t position;
    er::place_out_buffers(o, &cursor, &position);
    for (uint32_t k = 0; k < o.buffers; ++k)
        if (point_buffer[k]) {
            const uint64_t address = at[point_buffer[k]] | (simp_field<uint64_t>(o.out[k], 0) & 0x3Fu);
            const uint32_t bytes = 4 * total[3];
            memcpy(o.out[k], &address, 8);
            memcpy(o.out[k] + 12, &bytes, 4);
        }
    if (geom) {
        /* The stage's vertices are the evaluation stage's w. */
        const er::stage_input in = { true, 0, total[3], 0 };
        if (const outcome g = er::fill_geom(geom, geom_desc, geom_sizes, total[2], 1, in, geom_non_rmu, &cursor);
            g != outcome::done)
            return g;
        if (const outcome g = er::place_geom_outputs(geom, geom_desc, geom_sizes, geom_out,
                                                     simp_field<uint64_t>(geom_desc, er::GEOM_FIRST_TILER_JOB),
                                                     geom_non_rmu, &cursor);
            g != outcome::done)
            return g;
    }
    uint32_t new_used = (uint32_t)(cursor - base);
    if (simp_gpu_access(blocks[2] + ta::TABLE_RECORD * ta::FIRST_OUTPUT, records, sizeof(records), true) != 0 ||
        (o.buffers && simp_gpu_access(blocks[10], o.out, 16ull * o.buffers, true) != 0) ||
        (controls && simp_gpu_access(blocks[9], control, 16ull * controls, true) != 0) ||
        simp_gpu_access(blocks[0] + dc::REGION_USED, &new_used, 4, true) != 0)
        return outcome::fault;
    /* The geometry stage's input view, the index words (buffer 12) from
     * their start: its address (kind bits kept) and size, the stride the
     * host's (the indices one primitive takes). It is among the
     * evaluation stage's output records, so it is written after them. */
    if (const uint64_t view = geom ? simp_field<uint64_t>(geom_desc, ta::GEOM_INPUT_VIEW) : 0) {
        uint64_t word;
        uint32_t bytes = 4 * total[2];
        if (simp_gpu_access(view, &word, 8, false) != 0)
            return outcome::fault;
        word = at[2] | (word & 0x3Fu);
        if (simp_gpu_access(view, &word, 8, true) != 0 || simp_gpu_access(view + 12, &bytes, 4, true) != 0)
            return outcome::fault;
    }
    outcome groups = outcome::done;
    for (uint32_t k = 0; k < 3; ++k)
        if (blocks[5 + k] && !er::set_groups(blocks[5 + k], counts[k], &groups))
            return outcome::fault;
    if (const uint64_t tiler = blocks[8]) {
        uint32_t index_count = total[2] - 1;
        uint64_t indices = at[2];
        if (!dc::write_space(tiler, total[3], 1) ||
            simp_gpu_access(tiler + dc::PRIM_INDEX_COUNT, &index_count, 4, true) != 0 ||
            simp_gpu_access(tiler + dc::PRIM_INDICES, &indices, 8, true) != 0 ||
            simp_gpu_access(tiler + dc::FRAGMENT_CALL + dc::CALL_POSITION, &position, 8, true) != 0)
            return outcome::fault;
    }
    return outcome::done;
}

/* geom_reorder's writes, made only once every access they and the reads
 * before them make was checked: a job that faults writes nothing. */
struct staged_writes {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
    bool ok = true;
    void put(uint64_t at, const void *p, size_t n)
    {
        std::vector<uint8_t> bytes(n);
        ok = ok && simp_gpu_access(at, bytes.data(), n, false) == 0;
        memcpy(bytes.data(), p, n);
        writes.emplace_back(at, std::move(bytes));
    }
    template <typename T> void put(uint64_t at, T v) { put(at, &v, sizeof(v)); }
    void make_null(uint64_t job)
    {
        if (job)
            put(job + JOB_TYPE_BYTE, uint8_t(JOB_NULL_TYPE_BYTE));
    }
    /* Work-group counts (x, y, 1) of compute job `job`, its work-group
     * size kept, as drawcalls sets them; false when they do not fit. */
    bool groups(uint64_t job, uint32_t x, uint32_t y)
    {
        uint32_t w[2];
        if (!job)
            return true;
        if (simp_gpu_access(job + JOB_DIMS, w, sizeof(w), false) != 0)
            return false;
        const uint32_t s3 = (w[1] >> 10) & 0x3Fu, s4 = s3 + ceil_log2(x), s5 = s4 + ceil_log2(y);
        if (s5 > 32)
            return false;
        const uint64_t word = (s3 >= 32 ? w[0] : w[0] & ((1ull << s3) - 1)) | (uint64_t)(x - 1) << s3 |
                              (uint64_t)(y - 1) << s4;
        const uint32_t packed[2] = { (uint32_t)word, (w[1] & ~(0x3Fu << 16 | 0x3Fu << 22)) | s4 << 16 | s5 << 22 };
        put(job + JOB_DIMS, packed, sizeof(packed));
        return true;
    }
    bool commit()
    {
        if (!ok)
            return false;
        for (auto &w : writes)
            if (simp_gpu_access(w.first, w.second.data(), w.second.size(), true) != 0)
                return false;
        return true;
    }
};

/* Vertices of one geometry input primitive, by input type. */
constexpr uint32_t REORDER_VERTICES[11] = { 1, 2, 2, 2, 3, 3, 3, 4, 4, 6, 6 };

/* Which of a run's n input positions is vertex v of its primitive k, by
 * input type (emulation_conventions.glsl gives the orders). */
uint32_t reorder_vertex(uint32_t type, uint32_t n, uint32_t k, uint32_t v)
{
    switch (type) {
    case 0: return k;
    case 1: return 2 * k + v;
    case 3: return k + 1 == n && v == 1 ? 0 : k + v;
    case 4: return 3 * k + v;
    case 5: return k + ((k & 1) && v ? 3 - v : v);
    case 6: return v == 2 ? 0 : k + 1 + v;
    case 7: return 4 * k + v;
    case 9: return 6 * k + v;
    case 10: {
        const uint32_t a = 2 * k, last = (n - 4) / 2 - 1;
        const uint32_t before = k == 0 ? 1 : a - 2, after = k == last ? a + 5 : a + 6, across = a + 3;
        const uint32_t even[6] = { a, before, a + 2, after, a + 4, across };
        const uint32_t odd[6] = { a, across, a + 4, after, a + 2, before };
        return (k & 1 ? odd : even)[v];
    }
    default: return k + v;  /* 2, 8: strips */
    }
}

/* The runs {first position, positions} of n positions cut at a restart
 * index (0: none) and their primitives by geometry input type; false when
 * an index cannot be read. */
using position_runs = std::vector<std::pair<uint32_t, uint32_t>>;
template <typename Index>
bool cut_runs(uint32_t type, uint32_t n, uint32_t restart, const Index &index, position_runs *runs,
              uint64_t *primitives)
{
    uint32_t from = 0;
    for (uint32_t i = 0; restart && i < n; ++i) {
        uint32_t x;
        if (!index(i, &x))
            return false;
        if (x == restart) {
            runs->emplace_back(from, i - from);
            from = i + 1;
        }
    }
    runs->emplace_back(from, n - from);
    *primitives = 0;
    for (const auto &r : *runs)
        *primitives += drawcall::emulation_records::geom_primitives(type, r.second);
    return true;
}

/* The indices of `per` vertices of every primitive of the runs, vertex(n,
 * k, v) naming a run's position; false when an index cannot be read. */
template <typename Index, typename Vertex>
bool list_runs(uint32_t type, uint32_t per, const position_runs &runs, const Index &index, const Vertex &vertex,
               std::vector<uint32_t> *list)
{
    for (const auto &r : runs)
        for (uint32_t k = 0, m = drawcall::emulation_records::geom_primitives(type, r.second); k < m; ++k)
            for (uint32_t c = 0; c < per; ++c) {
                uint32_t x;
                if (!index(r.first + vertex(r.second, k, c), &x))
                    return false;
                list->push_back(x);
            }
    return true;
}

/* geom_reorder (27): uniforms {geom_desc_address, primitive_type,
 * implicit_indices, restart_index}, storage block 0 the JIT region. The
 * description's input_index_count positions (their indices from view 0,
 * or the positions themselves with implicit indices), cut into runs at a
 * restart index (0: none; implicit indices never restart), become the
 * primitives' vertex lists the geometry stage reads, REORDER_VERTICES a
 * primitive, one after another in a list taken from the region. The
 * stage's input view (reordered_index_buffer_abd_address; none, no list)
 * gets the list; fewer primitives than drawcalls sized the stage's jobs
 * for (NumWorkGroups_g x) resize them as drawcalls would have for those;
 * none, or no room (which also sets the region's error word), makes the
 * chain's jobs and every layer's tiler job null jobs (the tiler jobs with
 * no space and no index). */
outcome run_geom_reorder(const job_view &j)
{
    namespace er = drawcall::emulation_records;
    namespace dc = drawcall;
    uint64_t region_address;
    uint32_t u[5];
    if (!read_storage_addresses(j, &region_address, 1) || !read_uniforms(j, u, sizeof(u)))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    const uint64_t geom = u[0] | (uint64_t)u[1] << 32;
    const uint32_t type = u[2], restart = u[3] ? 0u : u[4];
    uint8_t d[GEOM_DESCRIPTION_BYTES], region[32];
    if (simp_gpu_access(geom, d, sizeof(d), false) != 0 ||
        simp_gpu_access(region_address, region, sizeof(region), false) != 0 || type > 10)
        return outcome::fault;
    const uint32_t per = REORDER_VERTICES[type], n = simp_field<uint32_t>(d, er::GEOM_INPUT_INDEX_COUNT);
    const uint64_t non_rmu = simp_field<uint64_t>(d, GEOM_NON_RMU);
    uint32_t sized[2];  /* the primitives and instances drawcalls sized the stage for */
    if (simp_gpu_access(non_rmu + er::NON_RMU_GEOMETRY_GROUPS, sized, sizeof(sized), false) != 0)
        return outcome::fault;
    view v = {};
    if (!u[3]) {
        if (!read_view(j, 0, &v))
            return outcome::fault;
        if (v.element != 1 && v.element != 2 && v.element != 4)
            return outcome::unmodelled;
    }
    /* Only the positions read need lie inside the view, as for the code. */
    const auto index = [&](uint32_t i, uint32_t *out) {
        *out = i;
        return u[3] || (element_inside(v, i) && read_index(v, i, out));
    };
    position_runs runs;
    uint64_t primitives;
    if (!cut_runs(type, n, restart, index, &runs, &primitives))
        return outcome::fault;
    if (primitives > sized[0])
        return outcome::fault;  /* not what drawcalls sized */
    const uint32_t p = (uint32_t)primitives;

    /* The chain's jobs and the layers' tiler jobs. */
    const uint32_t layers = std::max(simp_field<uint32_t>(d, er::GEOM_LAYERS), 1u);
    if (layers > er::GEOM_MAX_LAYERS)
        return outcome::fault;
    const auto tiler = [&](uint32_t l, uint64_t *job) {
        *job = simp_field<uint64_t>(d, er::GEOM_FIRST_TILER_JOB);
        return !l || simp_gpu_access(simp_field<uint64_t>(d, er::GEOM_TILER_JOBS) + 8ull * (l - 1), job, 8, false) == 0;
    };
    staged_writes w;
    const uint64_t record = simp_field<uint64_t>(d, GEOM_REORDERED_RECORD);
    const uint64_t bytes = 4ull * per * p;
    const uint64_t base = simp_field<uint64_t>(region, dc::REGION_BASE);
    const uint32_t used = simp_field<uint32_t>(region, dc::REGION_USED);
    const uint64_t at = dc::align_up(used), end = at + dc::align_up(bytes);
    const bool take = record && p;
    const bool full = take && (!base || used > 0xFFFFFFC0u || bytes > 0xFFFFFFC0u ||
                               end > simp_field<uint32_t>(region, dc::REGION_SIZE));
    if (full || !p) {
        if (const uint64_t error = simp_field<uint64_t>(region, dc::REGION_ERROR); full && error)
            w.put(error, 1u);
        for (uint32_t k = er::GEOM_COUNT_JOB; k <= er::GEOM_OUTPUT_JOB; k += 8)
            w.make_null(simp_field<uint64_t>(d, k));
        /* A tiler job that draws nothing also has its space and index
         * count 0, so that a primitives-generated query counts none. */
        for (uint32_t l = 0; l < layers; ++l) {
            uint64_t job;
            if (!tiler(l, &job))
                return outcome::fault;
            w.make_null(job);
            if (job) {
                w.put(job + JOB_DIMS, 0u);
                w.put(job + dc::PRIM_INDEX_COUNT, 0u);
            }
        }
        return w.commit() ? outcome::done : outcome::fault;
    }
    if (take) {
        std::vector<uint32_t> list;
        list.reserve((size_t)p * per);
        const auto vertex = [type](uint32_t m, uint32_t k, uint32_t c) { return reorder_vertex(type, m, k, c); };
        if (!list_runs(type, per, runs, index, vertex, &list))
            return outcome::fault;
        uint64_t kind;
        if (simp_gpu_access(record, &kind, 8, false) != 0)
            return outcome::fault;
        w.put(base + at, list.data(), 4 * list.size());
        w.put(record, (base + at) | (kind & 0x3Fu));
        w.put(record + 12, (uint32_t)bytes);
        w.put(region_address + dc::REGION_USED, (uint32_t)end);
    }
    if (p < sized[0]) {
        /* As drawcalls sizes a draw of p primitives (fill_geom and
         * place_geom_outputs), its buffers kept where they are. */
        const uint64_t per_instance = (uint64_t)p * sized[1];
        const uint64_t f = (per_instance & 0xFFFFFFFFu) * simp_field<uint32_t>(d, er::GEOM_INVOCATIONS);
        if (per_instance > 0xFFFFFFFFu || f > 0xFFFFFFFFu || !w.groups(simp_field<uint64_t>(d, er::GEOM_COUNT_JOB), p, sized[1]) ||
            !w.groups(simp_field<uint64_t>(d, er::GEOM_OUTPUT_JOB), p, sized[1]))
            return outcome::fault;
        w.put(non_rmu + er::NON_RMU_GEOMETRY_GROUPS, p);
        w.put(geom + er::GEOM_INVOCATION_WORD, (uint32_t)f);
        if (simp_field<uint64_t>(d, er::GEOM_PASSES)) {
            const uint32_t scanned = simp_field<uint32_t>(d, er::GEOM_USES_LAYERS_WORD) ? layers : 1u;
            const uint64_t words = f * (scanned + 1ull);
            if (words > er::GEOM_MAX_WORDS)
                return outcome::fault;
            /* array_size, block_count, block_block_count */
            uint32_t counts[3] = { (uint32_t)words, ((uint32_t)words + er::GROUP - 1) / er::GROUP, 0 };
            counts[2] = (counts[1] + er::GROUP - 1) / er::GROUP;
            w.put(geom + er::GEOM_INVOCATION_WORD + 4, counts, sizeof(counts));
            const uint32_t groups[3] = { counts[1], counts[2], std::max(counts[0], 1u) };
            for (uint32_t k = 0; k < 3; ++k)
                if (!w.groups(simp_field<uint64_t>(d, er::GEOM_LAYER_JOB + 8 * k), groups[k], 1))
                    return outcome::fault;
        } else if (const uint64_t table = simp_field<uint64_t>(d, er::GEOM_STATIC_COUNTS);
                   table && simp_field<uint64_t>(d, er::GEOM_OUT_BUFFERS)) {
            uint32_t counts[3];
            uint64_t start;
            if (simp_gpu_access(table, counts, sizeof(counts), false) != 0 ||
                simp_gpu_access(non_rmu + er::NON_RMU_INDEX_LIST, &start, 8, false) != 0)
                return outcome::fault;
            const uint64_t slots = f * counts[er::STATIC_VERTICES / 4];
            const uint64_t total = f * counts[er::STATIC_SUM / 4];
            if (slots > 0xFFFFFFFFu || total > 0xFFFFFFFFu)
                return outcome::fault;
            w.put(geom + er::GEOM_TOTAL_SUM, (uint32_t)total);
            const bool layered = simp_field<uint32_t>(d, er::GEOM_USES_LAYERS_WORD) != 0;
            for (uint32_t l = 0; l < layers; ++l) {
                uint32_t count = 0;
                if (layered && l < counts[er::STATIC_LAYERS / 4]) {
                    if (simp_gpu_access(table + er::STATIC_LAYER_COUNTS + 4ull * l, &count, 4, false) != 0)
                        return outcome::fault;
                } else if (!layered && l == 0) {
                    count = counts[er::STATIC_SUM / 4];
                }
                uint64_t job;
                const uint64_t words = f * count;
                if (!tiler(l, &job))
                    return outcome::fault;
                if (!job)
                    continue;
                if (!words || !slots) {
                    w.make_null(job);
                    continue;
                }
                uint32_t split;
                if (words > 0xFFFFFFFFu || simp_gpu_access(job + JOB_DIMS_SPLIT, &split, 4, false) != 0)
                    return outcome::fault;
                const uint32_t s = ceil_log2((uint32_t)slots);
                const uint32_t space[2] = { (uint32_t)slots - 1,
                                            (split & ~0x0FFFFFFFu) | s | s << 5 | s << 10 | s << 16 | s << 22 };
                w.put(job + JOB_DIMS, space, sizeof(space));
                w.put(job + dc::PRIM_INDEX_COUNT, (uint32_t)words - 1);
                w.put(job + dc::PRIM_INDICES, start);
                start += 4 * words;
            }
        }
    }
    return w.commit() ? outcome::done : outcome::fault;
}

/* Which of a run's n positions is vertex v of the plain primitive k that
 * an adjacency primitive leaves, by topology code 7-10: its vertices
 * without the adjacent ones, the provoking one first. */
uint32_t adjacency_vertex(uint32_t type, uint32_t n, uint32_t k, uint32_t v)
{
    switch (type) {
    case 7: return 4 * k + 1 + v;
    case 8: return k + 1 + v;
    case 9: return 6 * k + 2 * v;
    default: return reorder_vertex(10, n, k, 2 * v);
    }
}

/* remove_adjacency (38): uniforms {primitive_type (topology code 7-10),
 * implicit_indices, restart_index}; storage block 0 the JIT region, 1 the
 * draw's parameters {index_count, -, first_index}, 2 the draw's tiler job.
 * The draw's positions (vertex numbers from 0, or the indices of view 0
 * from first_index on), cut into runs at a restart index (0: none;
 * implicit indices never restart), become the list of lines or triangles
 * the tiler job draws, taken from the region; the job gets the list and
 * its count. A tiler job drawcalls made a null job is left alone; no
 * primitive, or no room (which also sets the region's error word), makes
 * it a null job with no space and no index. */
outcome run_remove_adjacency(const job_view &j)
{
    namespace er = drawcall::emulation_records;
    namespace dc = drawcall;
    uint64_t blocks[3];
    uint32_t u[3];
    if (!read_storage_addresses(j, blocks, 3) || !read_uniforms(j, u, sizeof(u)))
        return outcome::fault;
    if (!j.invocations)
        return outcome::done;
    const uint32_t type = u[0], restart = u[1] ? 0u : u[2];
    if (type < 7 || type > 10)
        return outcome::fault;
    const uint64_t tiler = blocks[2];
    uint8_t job_type;
    if (simp_gpu_access(tiler + JOB_TYPE_BYTE, &job_type, 1, false) != 0)
        return outcome::fault;
    if (job_type == JOB_NULL_TYPE_BYTE)
        return outcome::done;   /* drawcalls found nothing to draw */
    uint8_t region[32];
    uint32_t params[3];
    if (simp_gpu_access(blocks[0], region, sizeof(region), false) != 0 ||
        simp_gpu_access(blocks[1], params, sizeof(params), false) != 0)
        return outcome::fault;
    const uint32_t n = params[0], first = params[2];
    view v = {};
    if (!u[1]) {
        if (!read_view(j, 0, &v))
            return outcome::fault;
        if (v.element != 1 && v.element != 2 && v.element != 4)
            return outcome::unmodelled;
    }
    /* Only the positions read need lie inside the view, as for the code;
     * the element number wraps at 32 bits as it does there. */
    const auto index = [&](uint32_t i, uint32_t *out) {
        *out = i;
        return u[1] || (element_inside(v, (uint32_t)(first + i)) && read_index(v, (uint32_t)(first + i), out));
    };
    position_runs runs;
    uint64_t p;
    if (!cut_runs(type, n, restart, index, &runs, &p))
        return outcome::fault;
    const uint32_t per = type <= 8 ? 2u : 3u;
    const uint64_t bytes = 4ull * per * p;
    const uint64_t base = simp_field<uint64_t>(region, dc::REGION_BASE);
    const uint32_t used = simp_field<uint32_t>(region, dc::REGION_USED);
    const uint64_t at = dc::align_up(used), end = at + dc::align_up(bytes);
    const bool full = p && (!base || used > 0xFFFFFFC0u || bytes > 0xFFFFFFC0u ||
                            end > simp_field<uint32_t>(region, dc::REGION_SIZE));
    staged_writes w;
    if (full || !p) {
        if (const uint64_t error = simp_field<uint64_t>(region, dc::REGION_ERROR); full && error)
            w.put(error, 1u);
        w.make_null(tiler);
        w.put(tiler + JOB_DIMS, 0u);
        w.put(tiler + dc::PRIM_INDEX_COUNT, 0u);
        return w.commit() ? outcome::done : outcome::fault;
    }
    std::vector<uint32_t> list;
    list.reserve((size_t)p * per);
    const auto vertex = [type](uint32_t m, uint32_t k, uint32_t c) { return adjacency_vertex(type, m, k, c); };
    if (!list_runs(type, per, runs, index, vertex, &list))
        return outcome::fault;
    w.put(base + at, list.data(), 4 * list.size());
    w.put(tiler + dc::PRIM_INDEX_COUNT, (uint32_t)(list.size() - 1));
    w.put(tiler + dc::PRIM_INDICES, base + at);
    w.put(blocks[0] + dc::REGION_USED, (uint32_t)end);
    return w.commit() ? outcome::done : outcome::fault;
}
} // namespace emulation
} // namespace

/* ---- Compiled internal programs --------------------------------------------- */

namespace {

/* -1 until the first compute job or a setting; the environment's choice
 * is taken only while nothing was set. */
std::atomic<int> program_mode{ -1 };
std::once_flag program_mode_once;

} // namespace

void zuno_sim_set_program_mode(int mode)
{
    program_mode.store(mode == ZUNO_SIM_PROGRAMS_MODELS ? ZUNO_SIM_PROGRAMS_MODELS : ZUNO_SIM_PROGRAMS_CODE);
}

int zuno_sim_program_mode(void)
{
    std::call_once(program_mode_once, [] {
        const char *v = getenv("ZUNO_SIM_PROGRAMS");
        int expected = -1;
        program_mode.compare_exchange_strong(expected, v && !strcmp(v, "models") ? ZUNO_SIM_PROGRAMS_MODELS
                                                                                    : ZUNO_SIM_PROGRAMS_CODE);
    });
    return program_mode.load();
}

int zuno_sim_program_of_code(uint64_t code)
{
    static uint8_t bytes[1u << 16];
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    for (const zuno_sim_program_digest *d = zuno_sim_program_digests; d->id != ZUNO_SIM_NO_PROGRAM; ++d) {
        if (d->code_bytes > sizeof(bytes) || simp_gpu_access(code, bytes, d->code_bytes, false) != 0)
            continue;
        if (zuno_sim_code_digest(bytes, d->code_bytes) == d->digest)
            return (int)d->id;
    }
    return -1;
}

uint32_t simp_compute_run(simp_file *f, uint64_t job)
{
    (void)f;
    job_view j;
    if (simp_gpu_access(job, j.bytes, sizeof(j.bytes), false) != 0 || !decode_invocations(&j))
        return SIMP_COMPUTE_FAULT;
    bool fault = false;
    int program = program_model(j, &fault);
    if (fault)
        return SIMP_COMPUTE_FAULT;
    if (program < 0 && zuno_sim_program_mode() == ZUNO_SIM_PROGRAMS_MODELS) {
        uint64_t code = 0;
        if (simp_gpu_access(dcd_address(j, DCD_RSD), &code, sizeof(code), false) != 0)
            return SIMP_COMPUTE_FAULT;
        program = zuno_sim_program_of_code(code);
    }
    if (program < 0)
        return simp_clauses_run(job, j.bytes);
    outcome o = outcome::unmodelled;
    switch (program) {
    case PROGRAM_COMPUTE_PILOTS: o = run_compute_pilots(j); break;
    case PROGRAM_COPY_BUFFER: o = run_copy_buffer(j); break;
    case PROGRAM_COPY_IMAGE_BLOCKS:
    case PROGRAM_COPY_IMAGE_BLOCKS + 1:
    case PROGRAM_COPY_IMAGE_BLOCKS + 2:
    case PROGRAM_COPY_IMAGE_BLOCKS + 3:
    case PROGRAM_COPY_IMAGE_BLOCKS + 4:
    case PROGRAM_COPY_IMAGE_BLOCKS + 5:
    case PROGRAM_COPY_IMAGE_BLOCKS + 6:
    case PROGRAM_COPY_IMAGE_BLOCKS + 7:
    case PROGRAM_COPY_IMAGE_BLOCKS_LAST: o = run_copy_image_blocks(j, program); break;
    case PROGRAM_COPY_IMAGE_UNCOMPRESSED:
    case PROGRAM_COPY_IMAGE_V8DEPTH:
    case PROGRAM_COPY_IMAGE_V8STENCIL:
    case PROGRAM_COPY_IMAGE_V8STENCIL_FROM_U8:
    case PROGRAM_COPY_IMAGE_V8STENCIL_TO_U8: o = run_copy_image_uncompressed(j, program); break;
    case PROGRAM_FILL_BUFFER: o = run_fill_buffer(j); break;
    case PROGRAM_COPY_QUERY_RESULTS: o = run_copy_query_results(j); break;
    case PROGRAM_PROCESS_OCCLUSION: o = run_process_occlusion(j); break;
    case PROGRAM_DISPATCH_INDIRECT: o = run_dispatch_indirect(j); break;
    case PROGRAM_DRAWCALLS: o = run_drawcalls(j); break;
    case PROGRAM_BEGIN_SUBPASS: o = begin_subpass::run(j); break;
    case PROGRAM_EXECUTE_SECONDARY: o = execute_secondary::run(j); break;
    case PROGRAM_INDEX_SCAN:
    case PROGRAM_INDEX_SCAN + 1:
    case PROGRAM_INDEX_SCAN + 2:
    case PROGRAM_INDEX_SCAN + 3:
    case PROGRAM_INDEX_SCAN_LAST: o = run_index_scan(j, program); break;
    case PROGRAM_PG_QUERY: o = emulation::run_pg_query(j); break;
    case PROGRAM_PG_QUERY_PREPARE: o = emulation::run_pg_query_prepare(j); break;
    case PROGRAM_GEOM_ALLOCATOR: o = emulation::run_geom_allocator(j); break;
    case PROGRAM_TESS_PASS2_ALLOCATOR: o = emulation::run_tess_allocator(j, false); break;
    case PROGRAM_TESS_PASS2_ALLOCATOR_IDVS: o = emulation::run_tess_allocator(j, true); break;
    case PROGRAM_TESS_PASS2_ALLOCATOR_GEOMETRY: o = emulation::run_tess_allocator(j, false, true); break;
    case PROGRAM_GEOM_BLOCK: o = emulation::run_geom_block(j); break;
    case PROGRAM_GEOM_LAYER: o = emulation::run_geom_layer(j); break;
    case PROGRAM_GEOM_REORDER: o = emulation::run_geom_reorder(j); break;
    case PROGRAM_GEOM_SUM: o = emulation::run_geom_sum(j); break;
    case PROGRAM_REMOVE_ADJACENCY: o = emulation::run_remove_adjacency(j); break;
    case PROGRAM_TESS_PASS1_GEOMETRY_QUAD:
    case PROGRAM_TESS_PASS1_QUAD: o = emulation::run_tess_pass1_surface(j, true); break;
    case PROGRAM_TESS_PASS1_GEOMETRY_TRIANGLE:
    case PROGRAM_TESS_PASS1_TRIANGLE: o = emulation::run_tess_pass1_surface(j, false); break;
    case PROGRAM_TESS_PASS1_ISOLINE: o = emulation::run_tess_pass1_isoline(j); break;
    case PROGRAM_TESS_PASS3_INDEX_ISOLINE: o = emulation::run_tess_pass3_isoline(j, true); break;
    case PROGRAM_TESS_PASS3_POINT_ISOLINE: o = emulation::run_tess_pass3_isoline(j, false); break;
    case PROGRAM_TESS_PASS3_INDEX_GEOMETRY_QUAD_TRIANGLEOUT:
    case PROGRAM_TESS_PASS3_INDEX_GEOMETRY_TRIANGLE_TRIANGLEOUT:
    case PROGRAM_TESS_PASS3_INDEX_QUAD_TRIANGLEOUT:
    case PROGRAM_TESS_PASS3_INDEX_TRIANGLE_TRIANGLEOUT: o = emulation::run_tess_pass3_bands(j); break;
    case PROGRAM_TESS_PASS3_INDEX_QUAD:
    case PROGRAM_TESS_PASS3_INDEX_TRIANGLE: o = emulation::run_tess_pass3_surface(j, true); break;
    case PROGRAM_TESS_PASS4_INDEX: o = emulation::run_tess_pass4_index(j, false); break;
    case PROGRAM_TESS_PASS4_INDEX_GEOMETRY: o = emulation::run_tess_pass4_index(j, true); break;
    case PROGRAM_TESS_PASS4_POINT: o = emulation::run_tess_pass4_point(j); break;
    case PROGRAM_TESS_PASS3_POINT_QUAD:
    case PROGRAM_TESS_PASS3_POINT_TRIANGLE: o = emulation::run_tess_pass3_surface(j, false); break;
    case PROGRAM_TESS_PASS2_BLOCK: o = emulation::run_tess_scan_level(j, false); break;
    case PROGRAM_TESS_PASS2_PATCH: o = emulation::run_tess_scan_level(j, true); break;
    case PROGRAM_TESS_PASS2_SUM: o = emulation::run_tess_pass2_sum(j); break;
    case PROGRAM_XFB_CAPTURE_FAST: o = emulation::run_xfb_capture_fast(j); break;
    case PROGRAM_XFB_CAPTURE_SLOW: o = emulation::run_xfb_capture_slow(j); break;
    case PROGRAM_XFB_PREPARE: o = emulation::run_xfb_prepare(j); break;
    default: return SIMP_COMPUTE_NO_MODEL; /* placeholder code of a program with no model */
    }
    return o == outcome::done ? SIMP_COMPUTE_DONE
           : o == outcome::fault ? SIMP_COMPUTE_FAULT : SIMP_COMPUTE_UNMODELLED;
}
