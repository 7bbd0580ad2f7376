/* Vertex jobs: the vertex shader run once per vertex and instance of the
 * job's invocation space by the clause interpreter, its attribute loads
 * and varying stores going through the draw descriptor's tables
 * (zuno_sim_attributes.cpp).
 *
 * The job (192 bytes): the invocation space at 32 (the packed word and
 * its field boundaries, as compute jobs have them: the vertex count in the
 * fields below the work-group z boundary, the instance count above it),
 * the draw descriptor at 64. The descriptor: byte 2 the padded vertex
 * count of an instanced draw ((2o + 1) << s: bits 0-4 s, 5-7 o), u32 at 4
 * the first vertex, 16 the position buffer, 48 the push area, 56 the
 * shader state, 64 and 72 the attribute buffer and attribute tables, 80
 * and 88 the varying buffer and varying tables, 112 the local storage. */
#include <string.h>

#include "platform/sim/src/zuno_sim_attributes.h"
#include "platform/sim/src/zuno_sim_priv.h"

namespace {

enum : uint32_t {
    JOB_BYTES = 192,
    JOB_DCD = 64,
    DCD_PADDED = 2,
    DCD_FIRST_VERTEX = 4,
    DCD_POSITION = 16,
    DCD_ATTRIBUTE_BUFFERS = 64,
    DCD_ATTRIBUTES = 72,
    DCD_VARYING_BUFFERS = 80,
    DCD_VARYINGS = 88,
    /* Threads one job may run: beyond the largest draws tests make (2^21
     * vertices over four instances), few enough that a corrupt invocation
     * word cannot hold the simulator. */
    MAX_THREADS = 1u << 24,
};

template <typename T> T field(const uint8_t *p, uint32_t offset)
{
    T v;
    memcpy(&v, p + offset, sizeof(v));
    return v;
}

} // namespace

uint32_t simp_unmodelled_reason(const char *why)
{
    if (strstr(why, "layout"))
        return ZUNO_SIM_REASON_LAYOUT;
    if (strstr(why, "format"))
        return ZUNO_SIM_REASON_FORMAT;
    if (strstr(why, "buffer type") || strstr(why, "table") || strstr(why, "preloaded") || strstr(why, "barrier"))
        return ZUNO_SIM_REASON_FEATURE;
    return ZUNO_SIM_REASON_INSTRUCTION;
}

uint32_t simp_vertex_run(simp_file *f, uint64_t job, uint32_t *reason)
{
    uint8_t bytes[JOB_BYTES];
    if (simp_gpu_access(job, bytes, sizeof(bytes), false) != 0)
        return SIMP_COMPUTE_FAULT;
    return simp_vertex_run_bytes(f, bytes, reason);
}

uint32_t simp_vertex_run_bytes(simp_file *f, const uint8_t *bytes, uint32_t *reason, bool secondary)
{
    (void)f;
    *reason = ZUNO_SIM_REASON_FEATURE;
    uint64_t local[3], groups[3];
    if (!simp_compute_dims(bytes, local, groups))
        return SIMP_COMPUTE_FAULT;
    const uint64_t vertices = local[0] * local[1] * local[2] * groups[0] * groups[1], instances = groups[2];
    if (vertices * instances > MAX_THREADS)
        return SIMP_COMPUTE_UNMODELLED;
    const uint8_t *dcd = bytes + JOB_DCD;
    simp_vertex_tables t;
    t.attributes = field<uint64_t>(dcd, DCD_ATTRIBUTES);
    t.attribute_buffers = field<uint64_t>(dcd, DCD_ATTRIBUTE_BUFFERS);
    t.varyings = field<uint64_t>(dcd, DCD_VARYINGS);
    t.varying_buffers = field<uint64_t>(dcd, DCD_VARYING_BUFFERS);
    t.position = field<uint64_t>(dcd, DCD_POSITION);
    t.first_vertex = field<uint32_t>(dcd, DCD_FIRST_VERTEX);
    t.padded = uint32_t(vertices);
    if (instances > 1) {
        /* Each instance's vertices take the padded count of slots. */
        const uint32_t code = dcd[DCD_PADDED];
        const uint64_t padded = uint64_t(2 * (code >> 5) + 1) << (code & 31);
        if (padded < vertices || padded > 0xFFFFFFFFull)
            return SIMP_COMPUTE_FAULT;
        t.padded = uint32_t(padded);
    }
    const uint32_t r = simp_clauses_run_vertex(bytes, t, uint32_t(vertices), uint32_t(instances), secondary);
    if (r == SIMP_COMPUTE_UNMODELLED)
        *reason = simp_unmodelled_reason(simp_clauses_message());
    return r;
}
