/* Tiler jobs: primitive assembly from the primitive record, face culling,
 * and binning into the tiler context's primitive list.
 *
 * The job (256 bytes): the invocation space at 32 (vertex span below the
 * work-group z boundary, instances above), the primitive record at 40
 * (byte 40 the draw mode; byte 41 bits 0-2 the index type: 0 none, 1 8-,
 * 2 16-, 3 32-bit; bits 3-4 the point-size format; u16 at 42 bits 3-4 the
 * restart mode; i32 at 44 the base-vertex offset; u32 at 48 the restart
 * index; u32 at 52 the index count - 1; u64 at 56 the index buffer), at
 * 64 the point size or line width (f32) or, with point-size format 1, the
 * address of the point sizes (one 16-bit float a vertex slot, as vertex
 * jobs store gl_PointSize), at 72 the tiler context, at 128
 * the fragment side's draw descriptor: byte 0 bit 5 front faces are
 * clockwise, bit 6 cull front faces, bit 7 cull back faces; byte 2 the
 * padded vertex count of an instanced draw; 16 the position buffer (16
 * bytes a vertex slot: window x, y, depth and 1 / w, as vertex jobs
 * write them); 96 the viewport copy (float box x0, y0, x1, y1, depth
 * range min, max). Draw modes: 1 points, 2 lines, 4 line strip, 6 line
 * loop, 8 triangles, 10 triangle strip, 12 triangle fan. */
#include <math.h>
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "platform/sim/src/zuno_sim_priv.h"
#include "platform/sim/src/zuno_sim_tiler.h"

namespace {

enum : uint32_t {
    JOB_BYTES = 256,
    PRIM_MODE = 40,
    PRIM_INDEX_TYPE = 41,
    PRIM_FLAGS = 42,
    PRIM_BASE_VERTEX = 44,
    PRIM_RESTART_INDEX = 48,
    PRIM_INDEX_COUNT = 52,
    PRIM_INDICES = 56,
    JOB_POINT_SIZE = 64,
    JOB_CONTEXT = 72,
    JOB_DCD = 128,
    DCD_RASTER = 0,
    DCD_PADDED = 2,
    DCD_POSITION = 16,
    DCD_VIEWPORT = 96,
    RASTER_CLOCKWISE = 0x20,
    RASTER_CULL_FRONT = 0x40,
    RASTER_CULL_BACK = 0x80,
    POSITION_BYTES = 16,
    POINT_SIZE_F16 = 1, /* the point-size format of an array of 16-bit floats */
    /* The indices one instance may read (held at once) and the vertices
     * a draw may name over its instances: the model reads each position
     * from GPU memory, so a larger draw is left unmodelled rather than let
     * a job's bytes keep the simulator busy for minutes. Below these the
     * walk also counts against the job's step budget, as a compute job's
     * instructions do. */
    MAX_INDICES = 1u << 24,
    MAX_NAMED = 1u << 26,
    /* Primitives the contexts hold until their fragment jobs, and
     * contexts with primitives: bounds that no frame of a test reaches,
     * so that tiler work never drawn cannot exhaust the simulator. */
    MAX_LISTED = 1u << 20,
    MAX_CONTEXTS = 256,
};

enum : uint32_t {
    MODE_POINTS = 1,
    MODE_LINES = 2,
    MODE_LINE_STRIP = 4,
    MODE_LINE_LOOP = 6,
    MODE_TRIANGLES = 8,
    MODE_TRIANGLE_STRIP = 10,
    MODE_TRIANGLE_FAN = 12,
};

template <typename T> T field(const uint8_t *p, uint32_t offset)
{
    T v;
    memcpy(&v, p + offset, sizeof(v));
    return v;
}

struct assembly {
    const uint8_t *job;
    uint64_t draw;
    uint64_t position;
    float depth_min, depth_max;
    uint8_t raster;
    float size;             /* the constant point size or line width */
    uint64_t point_sizes;   /* the per-slot point sizes, 0 for the constant */
    std::vector<simp_primitive> out;
    uint32_t reason;
    const char *refused = nullptr; /* a primitive the model cannot draw */
    uint32_t assembled = 0;        /* primitives so far, culled ones included */
    size_t room = 0;               /* primitives the contexts may still take */
    bool full = false;             /* more primitives than that: the walk stopped */
};

/* The window position of a vertex slot; false outside GPU memory. */
bool vertex_position(const assembly &a, uint32_t slot, float p[4])
{
    return simp_gpu_access(a.position + uint64_t(slot) * POSITION_BYTES, p, POSITION_BYTES, false) == 0;
}

/* The size of a point at `slot`; false outside GPU memory. */
bool point_size(const assembly &a, uint32_t slot, float *size)
{
    if (!a.point_sizes) {
        *size = a.size;
        return true;
    }
    uint16_t half;
    if (simp_gpu_access(a.point_sizes + uint64_t(slot) * sizeof(half), &half, sizeof(half), false) != 0)
        return false;
    const uint32_t bits = cmpbep_emu_cvt_f16_to_f32(half);
    memcpy(size, &bits, sizeof(*size));
    return true;
}

/* Emits one primitive of `n` vertex slots; false on a fault. */
bool emit(assembly &a, uint32_t n, const uint32_t *slots)
{
    simp_primitive prim = {};
    prim.draw = a.draw;
    prim.p.kind = n;
    prim.p.front = 1;
    prim.p.index = a.assembled++;
    if (n == 1 && !point_size(a, slots[0], &prim.p.size))
        return false;
    if (n == 2)
        prim.p.size = a.size;
    /* A point or line of no width (or NaN) covers nothing. */
    if (n < 3 && !(prim.p.size > 0.0f))
        return true;
    bool behind = false, all_near = true, all_far = true;
    for (uint32_t k = 0; k < n; ++k) {
        prim.p.slot[k] = slots[k];
        float *p = prim.p.position[k];
        if (!vertex_position(a, slots[k], p))
            return false;
        behind |= !(p[3] > 0.0f); /* w <= 0 or NaN: not in front of the eye */
        all_near &= p[2] < a.depth_min;
        all_far &= p[2] > a.depth_max;
    }
    /* Wholly beyond the near or far plane: clipped away. */
    if (all_near || all_far)
        return true;
    bool partial = behind;
    for (uint32_t k = 0; k < n; ++k)
        partial |= prim.p.position[k][2] < a.depth_min || prim.p.position[k][2] > a.depth_max;
    if (partial) {
        a.refused = "a primitive that crosses the near or far plane";
        a.reason = ZUNO_SIM_REASON_FEATURE;
        return true;
    }
    if (n == 3) {
        const float(*v)[4] = prim.p.position;
        const double area = (double(v[1][0]) - v[0][0]) * (double(v[2][1]) - v[0][1]) -
                            (double(v[2][0]) - v[0][0]) * (double(v[1][1]) - v[0][1]);
        if (area == 0.0 || area != area)
            return true; /* degenerate: covers nothing */
        const bool counter_clockwise = area > 0.0;
        prim.p.front = counter_clockwise != ((a.raster & RASTER_CLOCKWISE) != 0);
        if ((a.raster & (prim.p.front ? RASTER_CULL_FRONT : RASTER_CULL_BACK)) != 0)
            return true;
    }
    if (a.out.size() >= a.room) {
        a.full = true;
        return false;
    }
    a.out.push_back(prim);
    return true;
}

/* Assembles the primitives of one run of slots (between restarts). */
bool assemble(assembly &a, uint32_t mode, const std::vector<uint32_t> &run)
{
    const size_t n = run.size();
    uint32_t s[3];
    switch (mode) {
    case MODE_POINTS:
        for (size_t i = 0; i < n; ++i)
            if (!emit(a, 1, &run[i]))
                return false;
        return true;
    case MODE_LINES:
        for (size_t i = 0; i + 1 < n; i += 2)
            if (!emit(a, 2, &run[i]))
                return false;
        return true;
    case MODE_LINE_STRIP:
    case MODE_LINE_LOOP:
        for (size_t i = 0; i + 1 < n; ++i)
            if (!emit(a, 2, &run[i]))
                return false;
        if (mode == MODE_LINE_LOOP && n > 2) {
            s[0] = run[n - 1];
            s[1] = run[0];
            return emit(a, 2, s);
        }
        return true;
    case MODE_TRIANGLES:
        for (size_t i = 0; i + 2 < n; i += 3)
            if (!emit(a, 3, &run[i]))
                return false;
        return true;
    case MODE_TRIANGLE_STRIP:
        /* Every other triangle swaps its first two vertices, so that all
         * keep the winding of the first. */
        for (size_t i = 0; i + 2 < n; ++i) {
            s[0] = run[i + (i & 1)];
            s[1] = run[i + 1 - (i & 1)];
            s[2] = run[i + 2];
            if (!emit(a, 3, s))
                return false;
        }
        return true;
    case MODE_TRIANGLE_FAN:
        for (size_t i = 1; i + 1 < n; ++i) {
            s[0] = run[0];
            s[1] = run[i];
            s[2] = run[i + 1];
            if (!emit(a, 3, s))
                return false;
        }
        return true;
    default: return true;
    }
}

simp_tiler_lists &lists_of(simp_file *f)
{
    if (!f->tiler_lists)
        f->tiler_lists = new simp_tiler_lists;
    return *f->tiler_lists;
}

} // namespace

uint32_t simp_tiler_run(simp_file *f, uint64_t job, uint32_t *reason)
{
    *reason = ZUNO_SIM_REASON_FEATURE;
    uint8_t bytes[JOB_BYTES];
    if (simp_gpu_access(job, bytes, sizeof(bytes), false) != 0)
        return SIMP_COMPUTE_FAULT;
    uint64_t local[3], groups[3];
    if (!simp_compute_dims(bytes, local, groups))
        return SIMP_COMPUTE_FAULT;
    const uint8_t *dcd = bytes + JOB_DCD;
    const uint32_t mode = bytes[PRIM_MODE], index_type = bytes[PRIM_INDEX_TYPE] & 7;
    const uint32_t restart_mode = (field<uint16_t>(bytes, PRIM_FLAGS) >> 3) & 3;
    const uint32_t restart_index = field<uint32_t>(bytes, PRIM_RESTART_INDEX);
    const int32_t base_vertex = field<int32_t>(bytes, PRIM_BASE_VERTEX);
    const uint64_t count = uint64_t(field<uint32_t>(bytes, PRIM_INDEX_COUNT)) + 1;
    const uint64_t instances = groups[2];
    if (mode != MODE_POINTS && mode != MODE_LINES && mode != MODE_LINE_STRIP && mode != MODE_LINE_LOOP &&
        mode != MODE_TRIANGLES && mode != MODE_TRIANGLE_STRIP && mode != MODE_TRIANGLE_FAN)
        return SIMP_COMPUTE_UNMODELLED;
    if (index_type > 3 || count > MAX_INDICES || count * instances > MAX_NAMED)
        return SIMP_COMPUTE_UNMODELLED;
    if (count * instances > simp.cfg.step_budget) {
        simp_job_set_fault(ZUNO_SIM_CODE_TIMED_OUT);
        return SIMP_COMPUTE_FAULT;
    }
    /* Points take a constant size or one from the array; lines only the
     * constant width. */
    const uint32_t size_format = (bytes[PRIM_INDEX_TYPE] >> 3) & 3;
    if (size_format && (mode != MODE_POINTS || size_format != POINT_SIZE_F16))
        return SIMP_COMPUTE_UNMODELLED;
    assembly a;
    a.size = field<float>(bytes, JOB_POINT_SIZE);
    a.point_sizes = size_format ? field<uint64_t>(bytes, JOB_POINT_SIZE) : 0;
    a.job = bytes;
    a.draw = job + JOB_DCD;
    a.position = field<uint64_t>(dcd, DCD_POSITION);
    a.raster = dcd[DCD_RASTER];
    a.reason = ZUNO_SIM_REASON_FEATURE;
    float viewport[6];
    if (simp_gpu_access(field<uint64_t>(dcd, DCD_VIEWPORT), viewport, sizeof(viewport), false) != 0)
        return SIMP_COMPUTE_FAULT;
    a.depth_min = fminf(viewport[4], viewport[5]);
    a.depth_max = fmaxf(viewport[4], viewport[5]);
    uint32_t padded = 0;
    if (instances > 1) {
        const uint32_t code = dcd[DCD_PADDED];
        padded = (2 * (code >> 5) + 1) << (code & 31);
    }
    /* The slots the indices name. */
    simp_tiler_lists &lists = lists_of(f);
    a.room = MAX_LISTED - lists.total;
    const uint32_t size = index_type == 0 ? 0 : 1u << (index_type - 1);
    std::vector<uint8_t> indices(size_t(count) * size);
    if (size && simp_gpu_access(field<uint64_t>(bytes, PRIM_INDICES), indices.data(), indices.size(), false) != 0)
        return SIMP_COMPUTE_FAULT;
    for (uint64_t n = 0; n < instances; ++n) {
        std::vector<uint32_t> run;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t index = uint32_t(i);
            if (size) {
                index = 0;
                memcpy(&index, indices.data() + i * size, size);
                if (restart_mode && index == restart_index) {
                    if (!assemble(a, mode, run))
                        return a.full ? SIMP_COMPUTE_UNMODELLED : SIMP_COMPUTE_FAULT;
                    run.clear();
                    continue;
                }
            }
            run.push_back(uint32_t(int64_t(index) + base_vertex) + uint32_t(n) * padded);
        }
        if (!assemble(a, mode, run))
            return a.full ? SIMP_COMPUTE_UNMODELLED : SIMP_COMPUTE_FAULT;
    }
    if (a.refused) {
        *reason = a.reason;
        return SIMP_COMPUTE_UNMODELLED;
    }
    const uint64_t context = field<uint64_t>(bytes, JOB_CONTEXT);
    auto it = lists.lists.find(context);
    if (it == lists.lists.end() && lists.lists.size() >= MAX_CONTEXTS)
        return SIMP_COMPUTE_UNMODELLED;
    std::vector<simp_primitive> &list = lists.lists[context];
    list.insert(list.end(), a.out.begin(), a.out.end());
    lists.total += a.out.size();
    return SIMP_COMPUTE_DONE;
}

std::vector<simp_primitive> simp_tiler_take(simp_file *f, uint64_t context)
{
    std::vector<simp_primitive> taken;
    if (!f->tiler_lists)
        return taken;
    auto it = f->tiler_lists->lists.find(context);
    if (it != f->tiler_lists->lists.end()) {
        taken.swap(it->second);
        f->tiler_lists->lists.erase(it);
        f->tiler_lists->total -= taken.size();
    }
    return taken;
}

void simp_tiler_forget(simp_file *f)
{
    delete f->tiler_lists;
    f->tiler_lists = nullptr;
}

size_t zuno_sim_get_tiler_primitives(int fd, uint64_t context, zuno_sim_primitive *out, size_t max)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    size_t n = 0;
    simp_file *f = simp_file_for_control(fd);
    if (f && f->tiler_lists) {
        auto it = f->tiler_lists->lists.find(context);
        if (it != f->tiler_lists->lists.end()) {
            n = it->second.size();
            for (size_t i = 0; i < n && i < max; ++i)
                out[i] = it->second[i].p;
        }
    }
    pthread_mutex_unlock(&simp_lock);
    return n;
}
