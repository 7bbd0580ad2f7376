/* Container fixtures of pipeline stages and the stand-in compiler that
 * answers with them (the compiler cannot translate stage input and output
 * accesses yet): vertex and fragment stages with the varyings given, a
 * geometry stage, a tessellation pair. Tests and benchmarks put the
 * stand-in into vkp_compile_program_seam. */
#ifndef ZUNO_VK_STAGE_FIXTURES_H
#define ZUNO_VK_STAGE_FIXTURES_H

#include <string.h>

#include <vector>

#include "cmpbe/zuno_cmpbe.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "vulkan/meta/vkp_meta_iface.h"

namespace {

using qcf2fx::variable;

/* The containers the stand-in compiler answers with, by stage, and the
 * number of calls that reached it. */
inline int compiles;
inline std::vector<uint8_t> vertex_bytes, fragment_bytes, geometry_bytes, control_bytes, evaluation_bytes;

inline int fixture_compiler(const cmpbe_compile_context *context, uint32_t stage_count,
                     const void *const *, const uint64_t *, const cmpbe_stage_input *,
                     const uint32_t *kinds, uint32_t, uint32_t, const cmpbe_variant_request *,
                     cmpbe_compile_result **results_out)
{
    ++compiles;
    auto *r = static_cast<cmpbe_compile_result *>(
        context->alloc(static_cast<uint32_t>(sizeof(cmpbe_compile_result) * stage_count)));
    memset(r, 0, sizeof(cmpbe_compile_result) * stage_count);
    for (uint32_t i = 0; i < stage_count; ++i) {
        const std::vector<uint8_t> &bytes = kinds[i] == VKP_STAGE_VERTEX + 1            ? vertex_bytes
                                            : kinds[i] == VKP_STAGE_GEOMETRY + 1        ? geometry_bytes
                                            : kinds[i] == VKP_STAGE_TESS_CONTROL + 1    ? control_bytes
                                            : kinds[i] == VKP_STAGE_TESS_EVALUATION + 1 ? evaluation_bytes
                                                                                        : fragment_bytes;
        r[i].free = context->free;
        r[i].binary = context->alloc(static_cast<uint32_t>(bytes.size()));
        if (!bytes.empty()) /* a stage no fixture was set for gets an empty binary */
            memcpy(r[i].binary, bytes.data(), bytes.size());
        r[i].binary_size = bytes.size();
    }
    r[0].count = stage_count;
    *results_out = r;
    return 0;
}

inline variable var(const char *name, uint16_t location, uint8_t size = 4,
             uint32_t type = cmpbe_chunk_TPGE_scalar_type_FLOAT,
             uint32_t semantics = cmpbe_chunk_SYMB_semantics_NONE)
{
    variable v;
    v.name = name;
    v.location = location;
    v.scalar_type = type;
    v.vector_size = size;
    v.semantics = semantics;
    return v;
}

/* The variable at medium precision: 16-bit floats. */
inline variable mediump(variable v)
{
    v.half = true;
    return v;
}

/* Symbols take consecutive slots, a matrix one per column. */
inline void address_by_slot(cmpbe_chunk_SSYM &table)
{
    uint32_t next = 0;
    for (uint32_t i = 0; i < table.count; ++i) {
        table.symb[i].address = next;
        next += table.symb[i].type.tpma ? table.symb[i].type.tpma->nof_columns : 1;
    }
}

/* The vertex and fragment containers of a pair of stages: the vertex
 * stage writes the varyings and the hardware position (and point size),
 * the fragment stage reads the varyings and writes one colour. */
inline void set_stages(const std::vector<variable> &varyings, bool point_size = false,
                const std::vector<variable> *inputs = nullptr)
{
    qcf2fx::arena arena;
    qcf2fx::vertex_desc v;
    v.attributes = { var("position", 0) };
    v.varyings = varyings;
    v.varyings.push_back(var("gl_Position", 0, 4, cmpbe_chunk_TPGE_scalar_type_FLOAT,
                             cmpbe_chunk_SYMB_semantics_CLIP_POSITION));
    if (point_size)
        v.varyings.push_back(var("gl_PointSize", 0, 1, cmpbe_chunk_TPGE_scalar_type_FLOAT,
                                 cmpbe_chunk_SYMB_semantics_CLAMPED_POINTSIZE));
    v.variants = { 0, 0x180, 0x81, 0x100, 0x1 };
    cmpbe_chunk_QCF2 *vertex = qcf2fx::vertex(arena, v);
    address_by_slot(vertex->cver->cmmn.sinp);
    address_by_slot(vertex->cver->cmmn.sout);
    vertex->cver->cmmn.ebin[0].fsha.flags = 1u << 29;   /* the pilot */
    vertex->cver->cmmn.ebin[1].aux_idx = 0;
    vertex->cver->cmmn.ebin[2].aux_idx = 0;
    vertex_bytes = qcf2fx::write(vertex);
    qcf2fx::fragment_desc f;
    f.varyings = inputs ? *inputs : varyings;
    f.outputs = { var("result", 0) };
    cmpbe_chunk_QCF2 *fragment = qcf2fx::fragment(arena, f);
    address_by_slot(fragment->cfra->cmmn.sinp);
    address_by_slot(fragment->cfra->cmmn.sout);
    fragment_bytes = qcf2fx::write(fragment);
}

/* The geometry container the stand-in compiler answers with: the colour
 * and position in and out, a counting copy when asked, two layers of
 * static index counts. */
inline void set_geometry(bool counting_copy)
{
    qcf2fx::arena arena;
    qcf2fx::geometry_desc g;
    const variable position = var("gl_Position", 0, 4, cmpbe_chunk_TPGE_scalar_type_FLOAT,
                                  cmpbe_chunk_SYMB_semantics_CLIP_POSITION);
    g.inputs = { var("v_colour", 0), position };
    g.outputs = { var("v_colour", 0), position };
    g.invocations = 2;
    g.stream_counts = true;
    g.index_counts = { 3, 6 };
    g.vertices = 9;
    g.primitives = 5;
    if (counting_copy)
        g.variants = { 0, 0x4 };
    cmpbe_chunk_QCF2 *geometry = qcf2fx::geometry(arena, g);
    address_by_slot(geometry->cgeo->cmmn.sinp);
    address_by_slot(geometry->cgeo->cmmn.sout);
    geometry_bytes = qcf2fx::write(geometry);
}

/* The tessellation containers: colour and position through both stages,
 * four output points, the domain (MTES numbering: 1 isolines, 2 triangles,
 * 3 quads), spacing and point mode given, and the evaluation stage's
 * further inputs. */
inline void set_tessellation(uint32_t domain, uint32_t point_mode, const std::vector<variable> &evaluation_extra = {})
{
    qcf2fx::arena arena;
    const variable position = var("gl_Position", 0, 4, cmpbe_chunk_TPGE_scalar_type_FLOAT,
                                  cmpbe_chunk_SYMB_semantics_CLIP_POSITION);
    qcf2fx::tess_desc t;
    t.inputs = { var("v_colour", 0), position };
    t.outputs = t.inputs;
    t.vertices = 4;
    cmpbe_chunk_QCF2 *control = qcf2fx::tess_control(arena, t);
    address_by_slot(control->ctsc->cmmn.sinp);
    address_by_slot(control->ctsc->cmmn.sout);
    control_bytes = qcf2fx::write(control);
    t.primitive_mode = domain;
    t.spacing = 3;
    t.point_mode = point_mode;
    t.variants = { 0x100 };
    t.inputs.insert(t.inputs.end(), evaluation_extra.begin(), evaluation_extra.end());
    cmpbe_chunk_QCF2 *evaluation = qcf2fx::tess_evaluation(arena, t);
    address_by_slot(evaluation->ctse->cmmn.sinp);
    address_by_slot(evaluation->ctse->cmmn.sout);
    evaluation_bytes = qcf2fx::write(evaluation);
}

} // namespace

#endif
