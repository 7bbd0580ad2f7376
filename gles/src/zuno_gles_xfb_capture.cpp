/* Capture programs: the GLSL ES source of a draw's capture shader, built
 * chunk by chunk into one bounded buffer, named by its SHA-1 digest and
 * built once per context. Every append is checked: a source that does not
 * fit is never compiled (a truncated shader would capture the wrong
 * thing), and the draw fails with GL_OUT_OF_MEMORY instead. */
#include "gles/src/zuno_gles_xfb_capture.h"

#include <stdarg.h>
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/sha1/zuno_cutils_sha1.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_priv.h"
#include "gles/src/zuno_gles_query_objects.h"

namespace {

constexpr uint32_t MSG_NO_VERTEX = 231; /* "the current active program does not have a vertex shader to be used by XFB" */
constexpr uint32_t MAX_PROGRAMS = 8;
constexpr size_t SCRATCH = 512;
constexpr size_t KEY_CHARS = 40;
constexpr uint64_t MAX_ELEMENTS = 4096;

const char EMPTY_SOURCE[] = "#version 310 es\nlayout(local_size_x=1) in;\nvoid main() {\n}\n";

struct glsl_type_row {
    GLenum type;
    const char *name;
    uint8_t bytes;
    uint8_t vectors; /* matrices only */
};

constexpr glsl_type_row GLSL_TYPES[] = {
    { GL_INT, "int", 4, 0 },
    { GL_UNSIGNED_INT, "uint", 4, 0 },
    { GL_FLOAT, "float", 4, 0 },
    { GL_FLOAT_VEC2, "vec2", 8, 0 },
    { GL_FLOAT_VEC3, "vec3", 12, 0 },
    { GL_FLOAT_VEC4, "vec4", 16, 0 },
    { GL_INT_VEC2, "ivec2", 8, 0 },
    { GL_INT_VEC3, "ivec3", 12, 0 },
    { GL_INT_VEC4, "ivec4", 16, 0 },
    { GL_UNSIGNED_INT_VEC2, "uvec2", 8, 0 },
    { GL_UNSIGNED_INT_VEC3, "uvec3", 12, 0 },
    { GL_UNSIGNED_INT_VEC4, "uvec4", 16, 0 },
    { GL_BOOL, "bool", 4, 0 },
    { GL_BOOL_VEC2, "bvec2", 8, 0 },
    { GL_BOOL_VEC3, "bvec3", 12, 0 },
    { GL_BOOL_VEC4, "bvec4", 16, 0 },
    { GL_FLOAT_MAT2, "vec2", 8, 2 },
    { GL_FLOAT_MAT3, "vec3", 12, 3 },
    { GL_FLOAT_MAT4, "vec4", 16, 4 },
    { GL_FLOAT_MAT2x3, "vec2", 8, 3 },
    { GL_FLOAT_MAT2x4, "vec2", 8, 4 },
    { GL_FLOAT_MAT3x2, "vec3", 12, 2 },
    { GL_FLOAT_MAT3x4, "vec3", 12, 4 },
    { GL_FLOAT_MAT4x2, "vec4", 16, 2 },
    { GL_FLOAT_MAT4x3, "vec4", 16, 3 },
};

/* Appends to a zero-filled buffer of fixed capacity; the first chunk that
 * does not fit (or does not format) spoils the whole source. */
struct source_writer {
    char *text;
    size_t capacity, length;
    bool ok;

    void add(const char *chunk)
    {
        const size_t n = strlen(chunk);
        if (!ok || n >= capacity - length) {
            ok = false;
            return;
        }
        memcpy(text + length, chunk, n + 1);
        length += n;
    }

    void addf(const char *format, ...) CUTILS_PRINTF(2, 3)
    {
        char scratch[SCRATCH];
        va_list ap;
        va_start(ap, format);
        const int n = cutils_cstr_vsnprintf(scratch, sizeof(scratch), format, ap);
        va_end(ap);
        if (n < 0 || (size_t)n >= sizeof(scratch)) {
            ok = false;
            return;
        }
        add(scratch);
    }
};

struct varying_info {
    const char *name;
    uint32_t elements; /* a matrix's vectors, else its array size */
    uint32_t bytes;    /* of one element */
    bool captured;
};

varying_info describe(const gles_xfb_varying &v)
{
    int32_t count = v.size;
    varying_info info;
    info.bytes = 0;
    info.name = gles_xfb_glsl_type(v.type, &info.bytes, &count);
    info.elements = count > 0 ? (uint32_t)count : 0u;
    info.captured = v.location != -1;
    return info;
}

bool is_strip_mode(GLenum mode)
{
    return mode == GL_LINE_LOOP || mode == GL_LINE_STRIP || mode == GL_TRIANGLE_STRIP || mode == GL_TRIANGLE_FAN;
}

/* The store lines of one captured varying: `single` for a plain varying
 * (with `args` copies of its number), `element` per element e. */
void for_each_capture(source_writer &w, const gles_xfb_shape &s, const char *single, const char *element,
                      uint32_t args)
{
    for (uint32_t i = 0; i < s.count; ++i) {
        const varying_info v = describe(s.varyings[i]);
        if (!v.captured)
            continue;
        if (v.elements < 2) {
            if (args == 4)
                w.addf(single, i, i, i, i);
            else
                w.addf(single, i, i, i, i, i, i);
            continue;
        }
        for (uint32_t e = 0; e < v.elements; ++e) {
            if (args == 4)
                w.addf(element, i, e, i, e, i, e, i, e);
            else
                w.addf(element, i, e, i, e, i, e, i, e, i, e, i, e);
        }
    }
}

void line_continue(source_writer &w, const gles_xfb_shape &s, const char *from)
{
    char single[SCRATCH], element[SCRATCH];
    cutils_cstr_snprintf(single, sizeof(single),
                         "storeExplicitQXR(outVal%%u, out_addr, loadExplicitQXR(outVal%%u, out_addr-1u));\n"
                         "storeExplicitQXR(outVal%%u, out_addr+1u, loadExplicitQXR(inVal%%u, %s));\n",
                         from);
    cutils_cstr_snprintf(element, sizeof(element),
                         "storeExplicitQXR(outVal%%u[%%u], out_addr, loadExplicitQXR(outVal%%u[%%u], out_addr-1u));\n"
                         "storeExplicitQXR(outVal%%u[%%u], out_addr+1u, loadExplicitQXR(inVal%%u[%%u], %s));\n",
                         from);
    for_each_capture(w, s, single, element, 4);
}

void assemble(source_writer &w, const gles_xfb_shape &s)
{
    const bool layered = s.layered, indexed = s.indexed, restart = s.restart;
    const uint32_t V = s.vertices;
    const char *cur_step = layered ? "indexbuffers[layeridx].cur_index++;\n" : "";

    w.add("#version 310 es\n#extension GL_QXR_explicit_attribute_access : require\nlayout(local_size_x=1) in;\n");
    w.addf("layout(binding=%d, std430) buffer vertex_data_block\n{\nuint instance_count;\nuint vertex_count;\n"
           "uint padded_vertex_count;\nint base_vertex;\nuint prim_restart;\nuint base_index;\n} vertex_data;\n",
           (int)GLES_EMU_SLOT_XFB_VERTEX_DATA);
    w.add("struct AD\n{\nuint format_and_buffer_index;\nint offset;\n};\n");
    w.addf("layout(binding=%d, std430) buffer OutputAdSSBO\n{\nAD output_ad[];\n};\n",
           (int)GLES_EMU_SLOT_XFB_OUTPUT_ATTRIBUTES);
    w.add("struct XFBvar\n{\nuint explicit_loc;\nuint ad_count;\nuint stride;\nint buffer_pos;\n};\n");
    w.addf("layout(binding=%d, std430) buffer XfbvarsSSBO\n{\nXFBvar xfbvar[];\n};\n", (int)GLES_EMU_SLOT_XFB_VARYINGS);
    w.addf("layout(binding=%d, std430) buffer ExlocToAdIdxMapSSBO\n{\nuint exloc_adidx_map[];\n};\n",
           (int)GLES_EMU_SLOT_XFB_LOCATION_MAP);
    w.addf("layout(binding=%d, std430) buffer MaxPrimitivesSSBO\n{\nuint max_primitives;\n};\n",
           (int)GLES_EMU_SLOT_XFB_MAX_PRIMITIVES);
    w.addf("layout(binding=%d, std430) buffer PrimitivesWrittenQuerySSBO\n{\nuint query_prims_written;\n};\n",
           (int)GLES_EMU_SLOT_XFB_QUERY_COUNTER);
    if (layered) {
        w.addf("layout(binding = %d, std430) buffer Growable\n{\nuint growable[];\n};\n", 2);
        w.add("struct IndexBuffer\n{\nuint offset;\nuint num_indices;\nuint cur_index;\n};\n");
        w.addf("layout(binding=%d, std430) buffer LayeredIndexBufferSSBO\n{\nIndexBuffer indexbuffers[];\n};\n",
               (int)GLES_EMU_SLOT_XFB_LAYERED_INDICES);
    }

    /* Declarations: output locations follow each other, uncaptured
     * varyings keeping their place. */
    uint32_t O = 0;
    for (uint32_t i = 0; i < s.count; ++i) {
        const varying_info v = describe(s.varyings[i]);
        const int32_t L = s.varyings[i].location;
        if (v.captured) {
            if (v.elements < 2)
                w.addf("layout(location=%d) in %s inVal%u;\nlayout(location=%u) out %s outVal%u;\n", L, v.name, i, O,
                       v.name, i);
            else
                w.addf("layout(location=%d) in %s inVal%u[%u];\nlayout(location=%u) out %s outVal%u[%u];\n", L, v.name,
                       i, v.elements, O, v.name, i, v.elements);
        }
        O += v.elements;
    }
    if (!layered && indexed)
        w.addf("layout(location=%u) out uint index_array;\n", O);
    if (layered)
        w.add("uvec2 indexbuffer_select() {\nuint minimum=~0u;\nuint layeridx=0u;\nuint prs_removed=0u;\n"
              "for (int i=0;i<indexbuffers.length();i++) {\n"
              "while (indexbuffers[i].cur_index<indexbuffers[i].num_indices &&\n"
              "growable[indexbuffers[i].offset+indexbuffers[i].cur_index]==vertex_data.prim_restart) {\n"
              "indexbuffers[i].cur_index++;\nprs_removed++;\n}\n"
              "if (indexbuffers[i].cur_index<indexbuffers[i].num_indices &&\n"
              "minimum>growable[indexbuffers[i].offset+indexbuffers[i].cur_index]) {\n"
              "minimum=growable[indexbuffers[i].offset+indexbuffers[i].cur_index];\nlayeridx=uint(i);\n}\n}\n"
              "return uvec2(layeridx, prs_removed);\n}\n");

    /* The running positions of earlier draws move the outputs. */
    w.add("void main() {\nfor (int i=0;i<xfbvar.length();i++) {\n"
          "if (exloc_adidx_map[xfbvar[i].explicit_loc] == ~0u) continue;\n"
          "for (uint j=0u;j<xfbvar[i].ad_count;j++) {\n"
          "output_ad[exloc_adidx_map[xfbvar[i].explicit_loc+j]].offset+=xfbvar[i].buffer_pos;\n}\n}\n");
    w.addf("uint out_addr=0u;\nuint prims_written=0u;\nfor (uint i=0u;i<vertex_data.instance_count;i++) {\n"
           "%s%suint in_addr=0u;\nuint offset=i*vertex_data.padded_vertex_count;\n"
           "while (in_addr+%uu < vertex_data.vertex_count && prims_written < max_primitives) {\n",
           s.mode == GL_TRIANGLE_STRIP ? "uint winding=0u;\n" : "",
           s.mode == GL_LINE_LOOP ? "uint base_index=vertex_data.prim_restart;\nbool close_prim=false;\n" : "", V - 1);
    if (layered) {
        /* With every list read the walk is done; a rest too short for a
         * primitive is passed over whole. */
        w.add("uvec2 tmp=indexbuffer_select();\nuint layeridx=tmp.x;\nin_addr+=tmp.y;\n"
              "if (indexbuffers[layeridx].cur_index>=indexbuffers[layeridx].num_indices) break;\n");
        w.addf("if (indexbuffers[layeridx].cur_index+%uu>=indexbuffers[layeridx].num_indices) {\n"
               "in_addr+=(indexbuffers[layeridx].num_indices-indexbuffers[layeridx].cur_index);\n"
               "indexbuffers[layeridx].cur_index=indexbuffers[layeridx].num_indices;\ncontinue;\n}\n",
               V - 1);
    }

    /* The first primitive's vertices. */
    for (uint32_t k = 0; k < V; ++k) {
        if (!layered) {
            if (indexed)
                w.addf("uint index%u=loadExplicitQXR(index_array, in_addr+%uu);\n", k, k);
            else
                w.addf("uint index%u=in_addr+offset+%uu;\n", k, k);
            if (restart)
                w.addf("if (index%u == vertex_data.prim_restart) {\nin_addr+=%uu;\ncontinue;\n}\n", k, k + 1);
        } else {
            w.addf("uint index%u=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index+%uu];\n", k,
                   k);
            if (restart)
                w.addf("if (index%u == vertex_data.prim_restart) {\nin_addr+=%uu;\n"
                       "indexbuffers[layeridx].cur_index+=%uu;\ncontinue;\n}\n",
                       k, k + 1, k + 1);
        }
        if (indexed)
            w.addf("index%u+=offset;\nindex%u=uint(int(index%u)+vertex_data.base_vertex);\n", k, k, k);
    }
    if (s.mode == GL_LINE_LOOP)
        w.add("base_index=index0;\nclose_prim=true;\n");
    for (uint32_t i = 0; i < s.count; ++i) {
        const varying_info v = describe(s.varyings[i]);
        if (!v.captured)
            continue;
        for (uint32_t k = 0; k < V; ++k) {
            if (v.elements < 2)
                w.addf("storeExplicitQXR(outVal%u, out_addr+%uu, loadExplicitQXR(inVal%u, index%u));\n", i, k, i, k);
            else
                for (uint32_t e = 0; e < v.elements; ++e)
                    w.addf("storeExplicitQXR(outVal%u[%u], out_addr+%uu, loadExplicitQXR(inVal%u[%u], index%u));\n", i,
                           e, k, i, e, k);
        }
    }
    if (!layered)
        w.addf("in_addr+=%uu;\nout_addr+=%uu;\nprims_written++;\n", V, V);
    else
        w.addf("in_addr+=%uu;\nindexbuffers[layeridx].cur_index+=%uu;\nout_addr+=%uu;\nprims_written++;\n", V, V, V);
    if (s.mode == GL_TRIANGLE_STRIP)
        w.add("winding^=1u;\n");

    /* Strips, loops and fans go on vertex by vertex. */
    if (is_strip_mode(s.mode)) {
        if (!layered) {
            w.add("while (in_addr < vertex_data.vertex_count && prims_written < max_primitives) {\n");
            w.add(indexed ? "uint index_next=loadExplicitQXR(index_array, in_addr);\n"
                          : "uint index_next=in_addr+offset;\n");
        } else {
            w.add("while (indexbuffers[layeridx].cur_index < indexbuffers[layeridx].num_indices && prims_written < "
                  "max_primitives) {\n");
            w.add("uint index_next=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index];\n");
        }
        if (restart) {
            w.add("if (index_next == vertex_data.prim_restart) {\n");
            if (s.mode == GL_LINE_LOOP) {
                line_continue(w, s, "base_index");
                w.add("close_prim=false;\nout_addr+=2u;\nprims_written++;\n");
            }
            if (s.mode == GL_TRIANGLE_STRIP)
                w.add("winding=0u;\n");
            w.addf("in_addr++;\n%sbreak;\n}\n", cur_step);
        }
        if (indexed)
            w.add("index_next+=offset;\nindex_next=uint(int(index_next)+vertex_data.base_vertex);\n");
        if (s.mode == GL_LINE_LOOP || s.mode == GL_LINE_STRIP) {
            line_continue(w, s, "index_next");
            w.addf("in_addr++;\n%sout_addr+=2u;\nprims_written++;\n", cur_step);
        } else if (s.mode == GL_TRIANGLE_STRIP) {
            if (layered)
                w.add("index0=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index-2u+winding]+"
                      "offset;\nindex0=uint(int(index0)+vertex_data.base_vertex);\n"
                      "index1=growable[indexbuffers[layeridx].offset+indexbuffers[layeridx].cur_index-1u-winding]+"
                      "offset;\nindex1=uint(int(index1)+vertex_data.base_vertex);\n");
            else if (indexed)
                w.add("index0=loadExplicitQXR(index_array, in_addr-2u+winding)+offset;\n"
                      "index0=uint(int(index0)+vertex_data.base_vertex);\n"
                      "index1=loadExplicitQXR(index_array, in_addr-1u-winding)+offset;\n"
                      "index1=uint(int(index1)+vertex_data.base_vertex);\n");
            else
                w.add("index0=in_addr-2u+winding+offset;\nindex1=in_addr-1u-winding+offset;\n");
            for_each_capture(w, s,
                             "storeExplicitQXR(outVal%u, out_addr, loadExplicitQXR(inVal%u, index0));\n"
                             "storeExplicitQXR(outVal%u, out_addr+1u, loadExplicitQXR(inVal%u, index1));\n"
                             "storeExplicitQXR(outVal%u, out_addr+2u, loadExplicitQXR(inVal%u, index_next));\n",
                             "storeExplicitQXR(outVal%u[%u], out_addr, loadExplicitQXR(inVal%u[%u], index0));\n"
                             "storeExplicitQXR(outVal%u[%u], out_addr+1u, loadExplicitQXR(inVal%u[%u], index1));\n"
                             "storeExplicitQXR(outVal%u[%u], out_addr+2u, loadExplicitQXR(inVal%u[%u], "
                             "index_next));\n",
                             6);
            w.addf("in_addr++;\n%sout_addr+=3u;\nwinding^=1u;\nprims_written++;\n", cur_step);
        } else {
            for_each_capture(w, s,
                             "storeExplicitQXR(outVal%u, out_addr, loadExplicitQXR(outVal%u, out_addr-3u));\n"
                             "storeExplicitQXR(outVal%u, out_addr+1u, loadExplicitQXR(outVal%u, out_addr-1u));\n"
                             "storeExplicitQXR(outVal%u, out_addr+2u, loadExplicitQXR(inVal%u, index_next));\n",
                             "storeExplicitQXR(outVal%u[%u], out_addr, loadExplicitQXR(outVal%u[%u], out_addr-3u));\n"
                             "storeExplicitQXR(outVal%u[%u], out_addr+1u, loadExplicitQXR(outVal%u[%u], "
                             "out_addr-1u));\n"
                             "storeExplicitQXR(outVal%u[%u], out_addr+2u, loadExplicitQXR(inVal%u[%u], "
                             "index_next));\n",
                             6);
            w.addf("in_addr++;\n%sout_addr+=3u;\nprims_written++;\n", cur_step);
        }
        w.add("}\n");
    }
    if (s.mode == GL_LINE_LOOP) {
        w.add("}\nif (close_prim && prims_written < max_primitives) {\n");
        line_continue(w, s, "base_index");
        w.add("out_addr+=2u;\nprims_written++;\n}\n");
    } else {
        w.add("}\n");
    }
    w.add("}\nfor (int i=0;i<xfbvar.length();i++) {\nxfbvar[i].buffer_pos+=int(out_addr*xfbvar[i].stride);\n}\n"
          "max_primitives-=prims_written;\nquery_prims_written+=prims_written;\n}\n");
}

} // namespace

uint8_t gles_xfb_capture_key(int indexed, int restart, int layered, GLenum mode)
{
    return (uint8_t)((layered ? 1u : 0u) | (restart ? 2u : 0u) | (indexed ? 4u : 0u) | (mode & 7u) << 3);
}

const char *gles_xfb_glsl_type(GLenum type, uint32_t *bytes, int32_t *vectors)
{
    for (const glsl_type_row &row : GLSL_TYPES)
        if (row.type == type) {
            *bytes = row.bytes;
            if (row.vectors)
                *vectors = row.vectors;
            return row.name;
        }
    return "error";
}

uint32_t gles_xfb_varying_elements(const gles_xfb_varying &varying)
{
    return describe(varying).elements;
}

int gles_xfb_capture_source(gles_context *ctx, const gles_xfb_shape &shape, char **source)
{
    *source = nullptr;
    /* About 1 KiB of text per captured element and 4 KiB for the rest;
     * a matrix takes its vectors' worth, which its array size of 1 would
     * not give. */
    uint64_t total = 0;
    for (uint32_t i = 0; i < shape.count; ++i)
        if (shape.varyings[i].location != -1)
            total += gles_xfb_varying_elements(shape.varyings[i]);
    const bool empty = shape.count == 0 || total == 0;
    /* The link bounds the captured varyings far below this. */
    if (!empty && total > MAX_ELEMENTS)
        return 1;
    const size_t capacity = empty ? SCRATCH : (size_t)(total + 4) * 1024;
    char *text = static_cast<char *>(cmem_heap_alloc(ctx->heap, capacity));
    if (!text)
        return 2;
    memset(text, 0, capacity);
    source_writer w = { text, capacity, 0, true };
    if (empty)
        w.add(EMPTY_SOURCE);
    else
        assemble(w, shape);
    if (!w.ok) {
        cmem_heap_free(text);
        return 1;
    }
    *source = text;
    return 0;
}

/* ---- Programs ---- */

namespace {

void *heap_alloc(void *heap, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size);
}

/* Vertices per captured primitive by the object's primitive mode. */
constexpr uint32_t VERTICES_OF_MODE[5] = { 1, 2, 0, 0, 3 };

/* The stage whose outputs are captured: geometry, else tessellation
 * evaluation, else vertex. */
const gles_program_link_result *capture_stage(const gles_stage_record &r)
{
    if (r.results[GLES_RECORD_GEOMETRY])
        return r.results[GLES_RECORD_GEOMETRY];
    if (r.results[GLES_RECORD_TESS_EVALUATION])
        return r.results[GLES_RECORD_TESS_EVALUATION];
    return r.results[GLES_RECORD_VERTEX];
}

const link_xfb_varyings *captured_varyings(const gles_program_link_result *result)
{
    const link_program *program = result && result->instance ? result->instance->program : nullptr;
    return program && program->summary ? &program->summary->xfb : nullptr;
}

/* The captured varyings of a link as the capture sees them, in a new
 * block of the context's heap (null for none); false out of memory. */
bool captured_list(gles_context *ctx, const link_xfb_varyings &xfb, gles_xfb_varying **out, uint32_t *count)
{
    const uint32_t n = xfb.symbols ? xfb.count : 0u;
    *out = nullptr;
    *count = 0;
    if (n == 0)
        return true;
    gles_xfb_varying *varyings = static_cast<gles_xfb_varying *>(cmem_heap_alloc(ctx->heap, sizeof(gles_xfb_varying) * n));
    if (!varyings)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        GLenum type = GL_UNSIGNED_BYTE;
        GLint size = -1;
        if (!xfb.symbols[i] || !gles_uniform_type_to_gl(xfb.symbols[i], &type, &size)) {
            type = GL_UNSIGNED_BYTE;
            size = -1;
        }
        varyings[i].location = xfb.first_locations ? xfb.first_locations[i] : -1;
        varyings[i].type = type;
        varyings[i].size = size;
    }
    *out = varyings;
    *count = n;
    return true;
}

} // namespace

void gles_xfb_capture_digest(const char *source, char key[41])
{
    sha1_state sha;
    sha1_init(&sha);
    sha1_update(&sha, source, (uint32_t)strlen(source));
    sha1_final(&sha);
    cutils_cstr_snprintf(key, KEY_CHARS + 1, "%08x%08x%08x%08x%08x", sha.h0, sha.h1, sha.h2, sha.h3, sha.h4);
}

int gles_xfb_capture_program_for_source(gles_context *ctx, const char *source, link_program_instance **out)
{
    char key[KEY_CHARS + 1];
    gles_xfb_capture_digest(source, key);
    cutils_dict *programs = &ctx->xfb.capture_programs;
    void *found = nullptr;
    if (cutils_dict_lookup(programs, key, &found) == 0) {
        *out = static_cast<link_program_instance *>(found);
        return 0;
    }
    const int32_t length = (int32_t)strlen(source);
    link_program_instance *program = gles_program_build_from_source(ctx->cctx, &source, &length, 1,
                                                                    LINK_SHADER_COMPUTE);
    if (!program)
        return 2;
    if (cutils_dict_insert(programs, key, program, 1) != 0) {
        link_program_instance_release(program);
        return 2;
    }
    if (cutils_dict_count(programs) > MAX_PROGRAMS) {
        cutils_dict_iter it;
        cutils_dict_iter_init(&it, programs);
        size_t length_of_oldest = 0;
        void *oldest = nullptr;
        const char *name = cutils_dict_iter_next(&it, &length_of_oldest, &oldest);
        char copy[KEY_CHARS + 1] = {};
        memcpy(copy, name, length_of_oldest < KEY_CHARS ? length_of_oldest : KEY_CHARS);
        cutils_dict_remove(programs, copy, nullptr);
        link_program_instance_release(static_cast<link_program_instance *>(oldest));
    }
    *out = program;
    return 0;
}

int gles_xfb_capture_programs_init(gles_context *ctx)
{
    cutils_dict_init(&ctx->xfb.capture_programs, ctx->heap, heap_alloc, cmem_heap_free);
    ctx->xfb.capture_programs_ready = 1;
    return 0;
}

void gles_xfb_capture_programs_term(gles_context *ctx)
{
    if (!ctx->xfb.capture_programs_ready)
        return;
    cutils_dict_iter it;
    cutils_dict_iter_init(&it, &ctx->xfb.capture_programs);
    void *program = nullptr;
    while (cutils_dict_iter_next(&it, nullptr, &program))
        link_program_instance_release(static_cast<link_program_instance *>(program));
    cutils_dict_term(&ctx->xfb.capture_programs);
    ctx->xfb.capture_programs_ready = 0;
}

uint32_t gles_xfb_capture_program_count(const gles_context *ctx)
{
    return ctx->xfb.capture_programs_ready ? cutils_dict_count(&ctx->xfb.capture_programs) : 0u;
}

namespace {

/* Vertices of a primitive the bound object captures. */
uint32_t captured_vertices(gles_context *ctx)
{
    const uint32_t primitive_mode = gles_xfb_get_bound(ctx)->primitive_mode;
    return primitive_mode < 5 ? VERTICES_OF_MODE[primitive_mode] : 0u;
}

/* The capture source of `n` captured varyings; results as
 * gles_xfb_capture_source. */
int list_source(gles_context *ctx, const gles_xfb_varying *varyings, uint32_t n, int indexed, int restart,
                int layered, GLenum mode, uint32_t vertices, char **source)
{
    gles_xfb_shape shape = {};
    shape.indexed = indexed ? 1 : 0;
    shape.restart = restart ? 1 : 0;
    shape.layered = layered ? 1 : 0;
    shape.mode = mode;
    shape.vertices = vertices;
    shape.count = n;
    shape.varyings = varyings;
    return gles_xfb_capture_source(ctx, shape, source);
}

/* Whether the object's program was generated from these varyings and
 * primitives (its key compared by the caller). */
bool made_from(const gles_xfb_capture_state &c, const gles_xfb_varying *varyings, uint32_t n, uint32_t vertices)
{
    if (c.source_varying_count != n || c.source_vertices != vertices)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const gles_xfb_varying &a = c.source_varyings[i], &b = varyings[i];
        if (a.location != b.location || a.type != b.type || a.size != b.size)
            return false;
    }
    return true;
}

/* The object's program, its layout and what it was made from, forgotten. */
void drop_program(gles_xfb_capture_state &c)
{
    gles_xfb_capture_plan_free(&c);
    link_program_instance_release(c.program);
    c.program = nullptr;
    cmem_heap_free(c.source_varyings);
    c.source_varyings = nullptr;
    c.source_varying_count = c.source_vertices = 0;
    c.confirmed = 0;
}

} // namespace

int gles_xfb_capture_draw_source(gles_context *ctx, const link_xfb_varyings &xfb, int indexed, int restart,
                                 int layered, GLenum mode, char **source)
{
    *source = nullptr;
    uint32_t n = 0;
    gles_xfb_varying *varyings = nullptr;
    if (!captured_list(ctx, xfb, &varyings, &n))
        return 2;
    const int status = list_source(ctx, varyings, n, indexed, restart, layered, mode, captured_vertices(ctx), source);
    cmem_heap_free(varyings);
    return status;
}

int gles_xfb_capture_program_get(gles_context *ctx, int indexed, int force_restart, int layered, GLenum mode,
                                 const gles_stage_record *draw_stages)
{
    gles_stage_record built;
    if (!draw_stages)
        gles_draw_stage_record_build(ctx, &built);
    const gles_stage_record &stages = draw_stages ? *draw_stages : built;
    if (!stages.results[GLES_RECORD_VERTEX]) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_NO_VERTEX);
        return 0;
    }
    const link_xfb_varyings *xfb = captured_varyings(capture_stage(stages));
    if (!xfb)
        return 0;
    gles_xfb_capture_state &c = gles_xfb_get_bound(ctx)->capture;
    const bool restart = force_restart || (ctx->capabilities & GLES_CAP_PRIMITIVE_RESTART);
    const uint8_t key = gles_xfb_capture_key(indexed, restart, layered, mode);
    const bool same_key = c.program && c.key == key;
    /* Within one capture the program and its varyings stay as they are. */
    if (same_key && c.confirmed)
        return 1;
    uint32_t n = 0;
    gles_xfb_varying *varyings = nullptr;
    if (!captured_list(ctx, *xfb, &varyings, &n)) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    const uint32_t vertices = captured_vertices(ctx);
    /* The first draw of a new capture: the program kept from the one
     * before serves while the source would come out the same. */
    if (same_key && made_from(c, varyings, n, vertices)) {
        cmem_heap_free(varyings);
        c.confirmed = 1;
        return 1;
    }
    /* What the jobs kept was laid out for the program this one replaces. */
    drop_program(c);

    char *source = nullptr;
    int status = list_source(ctx, varyings, n, indexed, restart, layered, mode, vertices, &source);
    if (status == 1) {
        cmem_heap_free(varyings);
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    link_program_instance *program = nullptr;
    if (status == 0)
        status = gles_xfb_capture_program_for_source(ctx, source, &program);
    cmem_heap_free(source);
    if (status != 0) {
        cmem_heap_free(varyings);
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    link_program_instance_retain(program);
    c.program = program;
    c.key = key;
    c.source_varyings = varyings;
    c.source_varying_count = n;
    c.source_vertices = vertices;
    c.confirmed = 1;
    return 1;
}

void gles_xfb_vertex_data_fill(gles_xfb_vertex_data *record, uint32_t instances, uint32_t vertices,
                               uint32_t vertex_offset, uint8_t padded, uint32_t index_code)
{
    record->instance_count = instances;
    record->vertex_count = vertices;
    record->padded_vertex_count = (2u * (padded >> 5) + 1u) << (padded & 31u);
    record->base_vertex = -(int32_t)vertex_offset;
    record->prim_restart = index_code == 1 ? 0xFFu : index_code == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    record->base_index = 0;
}

gles_xfb_vertex_data *gles_xfb_vertex_data_get(const gles_xfb_draw &draw)
{
    if (void *held = cstate_get_sysval(draw.state, GLES_EMU_SLOT_XFB_VERTEX_DATA))
        return static_cast<gles_xfb_vertex_data *>(held);
    cmem_hmem_handle h = {};
    if (!draw.state->frame_memory ||
        cmem_transient2_alloc(&draw.state->frame_memory->gpu_alloc_1, &h, sizeof(gles_xfb_vertex_data), 2) != 0) {
        gles_set_error_from_result(draw.ctx, 1);
        return nullptr;
    }
    gles_xfb_vertex_data *record = reinterpret_cast<gles_xfb_vertex_data *>((uintptr_t)h.gpu_va);
    gles_xfb_vertex_data_fill(record, draw.instance_count, draw.vertex_count, draw.vertex_offset, draw.padded,
                              draw.index_code);
    cstate_set_sysval(draw.state, GLES_EMU_SLOT_XFB_VERTEX_DATA, record, (uint32_t)sizeof(*record));
    return record;
}

/* ---- The capture job's records ---- */

uint64_t gles_xfb_capture_layout(const gles_xfb_varying *varyings, uint32_t count, int separate,
                                 const cstate_xfb &xfb, const uint32_t strides[4], uint32_t vertices,
                                 gles_xfb_output *outputs, uint32_t *index_location)
{
    uint64_t smallest = ~0ull;
    uint32_t location = 0;
    uint64_t interleaved = 0; /* bytes of the varyings before, in one record */
    for (uint32_t i = 0; i < count; ++i) {
        gles_xfb_output &o = outputs[i];
        memset(&o, 0, sizeof(o));
        o.budget = ~0ull;
        const varying_info v = describe(varyings[i]);
        const uint32_t c = v.elements;
        o.first_location = location;
        location += c;
        if (!v.captured)
            continue;
        o.elements = c;
        o.element_bytes = v.bytes;
        o.record = separate ? (i < 4 ? i : 3u) : 0u;
        const cstate_xfb_buffer &r = xfb.buffers[o.record];
        const uint64_t misalignment = r.address - r.aligned_address;
        o.offset = misalignment + (separate ? 0 : interleaved);
        interleaved += (uint64_t)v.bytes * c;
        o.buffer_address = r.aligned_address;
        o.buffer_size = misalignment + r.size;
        const uint32_t stride = strides[o.record];
        o.var.explicit_loc = o.first_location;
        o.var.ad_count = c;
        o.var.stride = stride;
        o.var.buffer_pos = (int32_t)r.offset;
        const uint64_t per_primitive = (uint64_t)vertices * stride;
        o.budget = per_primitive && r.size > r.offset ? (r.size - r.offset) / per_primitive : 0u;
        if (o.budget < smallest)
            smallest = o.budget;
    }
    *index_location = location;
    return smallest;
}

void gles_xfb_capture_sysvals(gles_context *ctx, cstate_draw_state *s, int layered)
{
    const gles_xfb_capture_state &c = gles_xfb_get_bound(ctx)->capture;
    if (c.index_attribute && c.index_buffer && c.vertex_data) {
        cstate_set_sysval(s, GLES_EMU_SLOT_XFB_INDEX_ATTRIBUTE, reinterpret_cast<void *>((uintptr_t)c.index_attribute), 8);
        cstate_set_sysval(s, GLES_EMU_SLOT_XFB_INDEX_BUFFER, reinterpret_cast<void *>((uintptr_t)c.index_buffer), 16);
        cstate_set_sysval(s, GLES_EMU_SLOT_XFB_VERTEX_DATA, reinterpret_cast<void *>((uintptr_t)c.vertex_data),
                          (uint32_t)sizeof(gles_xfb_vertex_data));
    }
    if (layered && c.layered_indices)
        cstate_set_sysval(s, GLES_EMU_SLOT_XFB_LAYERED_INDICES, reinterpret_cast<void *>((uintptr_t)c.layered_indices), 12);
}

/* ---- The capture job ---- */

namespace {

/* A zero-filled block of the draw's frame memory; 0 after recording the
 * error. */
uint64_t frame_alloc(const gles_xfb_draw &draw, uint64_t bytes, uint32_t align_log2)
{
    cmem_hmem_handle h = {};
    if (cmem_transient2_alloc(&draw.state->frame_memory->gpu_alloc_1, &h, bytes, align_log2) != 0) {
        gles_set_error_from_result(draw.ctx, 1);
        return 0;
    }
    memset(reinterpret_cast<void *>((uintptr_t)h.gpu_va), 0, bytes);
    return h.gpu_va;
}

void blocks_destroy(cutils_refcount *ref)
{
    gles_xfb_capture_blocks *b = reinterpret_cast<gles_xfb_capture_blocks *>(ref);
    cmem_tagged_free(&b->varyings);
    cmem_tagged_free(&b->max_primitives);
    cutils_refcount_release(&b->pool->ref);
    cmem_heap_free(b);
}

/* The blocks of a new capture of the object, the xfbvar entries' a wide
 * one when `wide`; null after recording the error. */
gles_xfb_capture_blocks *take_blocks(gles_context *ctx, bool wide)
{
    gles_xfb_capture_blocks *b =
        static_cast<gles_xfb_capture_blocks *>(cmem_heap_alloc(ctx->heap, sizeof(gles_xfb_capture_blocks)));
    if (!b) {
        gles_set_error_from_result(ctx, 2);
        return nullptr;
    }
    memset(b, 0, sizeof(*b));
    gles_xfb_pool *pool = ctx->xfb.pool;
    if (cmem_tagged_alloc(wide ? &pool->wide_blocks : &pool->blocks, &b->varyings) != 0 ||
        cmem_tagged_alloc(&pool->blocks, &b->max_primitives) != 0) {
        cmem_tagged_free(&b->varyings);
        cmem_heap_free(b);
        gles_set_error_from_result(ctx, 1);
        return nullptr;
    }
    cutils_refcount_init(&b->ref, blocks_destroy);
    cutils_refcount_retain(&pool->ref);
    b->pool = pool;
    return b;
}

/* The object lets go of its blocks; frames that still read them keep them
 * until they are done. */
void release_blocks(gles_xfb_capture_state &c)
{
    if (c.blocks)
        cutils_refcount_release(&c.blocks->ref);
    c.blocks = nullptr;
}

/* Unsigned 8-, 16- and 32-bit scalars, and a buffer read linearly. */
constexpr uint32_t INDEX_FORMATS[3] = { 0x83000, 0x84000, 0x85000 };
constexpr uint64_t BUFFER_LINEAR = 1;
constexpr uint64_t BUFFER_ADDRESS_BITS = 0x00FFFFFFFFFFFFC0ull;
constexpr uint32_t BUFFER_INDEX_BITS = 0x1FF;

} // namespace

/* What the capture jobs of an object's draws share while they capture the
 * same stage's varyings with the same program: where each varying goes in
 * the capture records and in the output locations (worked out once), and
 * the frame blocks every job of one frame may share (the location map,
 * which the jobs only read, and the scratch counter, which none reads). */
struct gles_xfb_capture_plan {
    const link_program_instance *program;   /* the capture program */
    const gles_program_link_result *result; /* the capture stage's link */
    uint32_t slot;                          /* the capture stage */
    uint32_t index_size;                    /* bytes of an index; 0: not indexed */
    uint32_t count;                         /* captured varyings */
    uint32_t attributes;                    /* output descriptors */
    uint32_t index_location;
    uint32_t padding;
    uint64_t budget;
    gles_xfb_varying *varyings;
    gles_xfb_output *outputs;
    /* The blocks below belong to this frame memory while its identity
     * (sequence and frame number) stays. */
    const cframe_frame_memory *memory;
    uint64_t memory_identity;
    uint64_t location_map;
    uint64_t scratch;
    /* The last vertex_data record and output buffer table the CPU wrote in
     * this frame, with copies of what they hold: a later draw whose records
     * would hold the same bytes binds the same blocks (so its job's tables
     * stay as they were), any other takes new ones. The output descriptors
     * are never kept: the capture program adds the buffer position into
     * them as it runs. */
    uint64_t vertex_data;
    uint64_t output_buffers;
    gles_xfb_vertex_data vertex_data_copy;
    uint8_t *buffers_copy;    /* 16 bytes a buffer record */
    uint8_t *buffers_staging; /* the next draw's records, before the compare */
};
/* The plan's outputs, then its varyings, then its two buffer tables follow
 * it in its block. */
static_assert(sizeof(gles_xfb_capture_plan) % alignof(gles_xfb_output) == 0 &&
                  sizeof(gles_xfb_output) % alignof(gles_xfb_varying) == 0,
              "the arrays after a plan are aligned");

void gles_xfb_capture_plan_free(gles_xfb_capture_state *capture)
{
    cmem_heap_free(capture->plan);
    capture->plan = nullptr;
}

void gles_xfb_capture_restart(gles_xfb_capture_state *capture)
{
    gles_xfb_capture_plan_free(capture);
    release_blocks(*capture);
    gles_xfb_capture_state kept = {};
    kept.program = capture->program;
    kept.source_varyings = capture->source_varyings;
    kept.source_varying_count = capture->source_varying_count;
    kept.source_vertices = capture->source_vertices;
    kept.key = capture->key;
    *capture = kept;
}

void gles_xfb_capture_state_free(gles_xfb_capture_state *capture)
{
    release_blocks(*capture);
    drop_program(*capture);
    *capture = {};
}

namespace {

uint64_t memory_identity(const cframe_frame_memory *memory)
{
    return (uint64_t)memory->sequence | (uint64_t)memory->frame_id << 32;
}

/* The object's plan for draws of the capture stage `result` (its `slot`)
 * with `program` and indices of `index_size` bytes: the one kept when it
 * was made for these, else a new one (null with the error recorded, or
 * without one when nothing is captured). */
gles_xfb_capture_plan *capture_plan(gles_context *ctx, gles_transform_feedback *object,
                                    const gles_program_link_result *result, const link_xfb_varyings &xfb,
                                    const link_stage_record &compute, uint32_t slot, uint32_t index_size)
{
    gles_xfb_capture_plan *p = object->capture.plan;
    if (p && p->program == object->capture.program && p->result == result && p->slot == slot &&
        p->index_size == index_size)
        return p;
    gles_xfb_capture_plan_free(&object->capture);
    gles_xfb_varying *list = nullptr;
    uint32_t n = 0;
    if (!captured_list(ctx, xfb, &list, &n)) {
        gles_set_error_from_result(ctx, 1);
        return nullptr;
    }
    if (n == 0)
        return nullptr;
    const size_t table_bytes = 16u * ((size_t)n + (index_size ? 1u : 0u));
    const size_t bytes =
        sizeof(gles_xfb_capture_plan) + (sizeof(gles_xfb_varying) + sizeof(gles_xfb_output)) * n + 2 * table_bytes;
    p = static_cast<gles_xfb_capture_plan *>(cmem_heap_alloc(ctx->heap, bytes));
    if (!p) {
        cmem_heap_free(list);
        gles_set_error_from_result(ctx, 1);
        return nullptr;
    }
    memset(p, 0, sizeof(*p));
    p->outputs = reinterpret_cast<gles_xfb_output *>(p + 1);
    p->varyings = reinterpret_cast<gles_xfb_varying *>(p->outputs + n);
    p->buffers_copy = reinterpret_cast<uint8_t *>(p->varyings + n);
    p->buffers_staging = p->buffers_copy + table_bytes;
    /* Records of varyings not captured are never written: zero in both. */
    memset(p->buffers_copy, 0, 2 * table_bytes);
    memcpy(p->varyings, list, sizeof(gles_xfb_varying) * n);
    cmem_heap_free(list);
    const uint32_t mode = object->primitive_mode;
    const uint32_t vertices = mode < 5 ? VERTICES_OF_MODE[mode] : 0u;
    uint32_t location_count = 0;
    p->budget = gles_xfb_capture_layout(p->varyings, n, xfb.buffer_mode != 0, object->records, result->xfb_strides,
                                        vertices, p->outputs, &location_count);
    /* Output descriptors by output location, at least as many as the
     * program's attribute tables name; an indexed draw's indices come
     * after the captured varyings. */
    p->index_location = location_count;
    if (index_size)
        ++location_count;
    p->attributes = compute.layout.attribute_count > location_count ? compute.layout.attribute_count : location_count;
    p->program = object->capture.program;
    p->result = result;
    p->slot = slot;
    p->index_size = index_size;
    p->count = n;
    object->capture.plan = p;
    return p;
}

/* The plan's location map (every captured element's output location to
 * itself, 0xFFFFFFFF elsewhere) in the draw's frame; 0 after recording the
 * error. */
/* Drops the plan's frame blocks when they belong to another frame than the
 * draw's. */
void plan_enter_frame(const gles_xfb_draw &draw, gles_xfb_capture_plan &p)
{
    const cframe_frame_memory *memory = draw.state->frame_memory;
    if (p.memory == memory && p.memory_identity == memory_identity(memory))
        return;
    p.location_map = p.scratch = p.vertex_data = p.output_buffers = 0;
    p.memory = memory;
    p.memory_identity = memory_identity(memory);
}

uint64_t plan_location_map(const gles_xfb_draw &draw, gles_xfb_capture_plan &p)
{
    if (p.location_map)
        return p.location_map;
    const uint64_t map_address = frame_alloc(draw, 4ull * p.attributes, 2);
    if (!map_address)
        return 0;
    uint32_t *map = reinterpret_cast<uint32_t *>((uintptr_t)map_address);
    memset(map, 0xFF, 4ull * p.attributes);
    for (uint32_t i = 0; i < p.count; ++i)
        for (uint32_t e = 0; e < p.outputs[i].elements; ++e) {
            const uint32_t to = p.outputs[i].first_location + e;
            if (to < p.attributes)
                map[to] = to;
        }
    p.location_map = map_address;
    return map_address;
}

/* The draw's vertex_data record: the one its stages' jobs complete when
 * they took one, else the plan's last one of this frame when it holds the
 * same values, else a new one; null after recording the error. */
gles_xfb_vertex_data *plan_vertex_data(const gles_xfb_draw &draw, gles_xfb_capture_plan &p)
{
    if (void *held = cstate_get_sysval(draw.state, GLES_EMU_SLOT_XFB_VERTEX_DATA))
        return static_cast<gles_xfb_vertex_data *>(held);
    gles_xfb_vertex_data values;
    gles_xfb_vertex_data_fill(&values, draw.instance_count, draw.vertex_count, draw.vertex_offset, draw.padded,
                              draw.index_code);
    if (!p.vertex_data || memcmp(&values, &p.vertex_data_copy, sizeof(values)) != 0) {
        p.vertex_data = 0;
        const uint64_t address = frame_alloc(draw, sizeof(values), 2);
        if (!address)
            return nullptr;
        memcpy(reinterpret_cast<void *>((uintptr_t)address), &values, sizeof(values));
        p.vertex_data_copy = values;
        p.vertex_data = address;
    }
    /* Not installed in the draw state: only the capture job binds it. */
    return reinterpret_cast<gles_xfb_vertex_data *>((uintptr_t)p.vertex_data);
}

/* The output buffer table the plan's staging area holds, `bytes` of it:
 * the plan's last one of this frame when it holds the same, else a new
 * block; 0 after recording the error. */
uint64_t plan_output_buffers(const gles_xfb_draw &draw, gles_xfb_capture_plan &p, size_t bytes)
{
    if (p.output_buffers && memcmp(p.buffers_staging, p.buffers_copy, bytes) == 0)
        return p.output_buffers;
    p.output_buffers = 0;
    const uint64_t address = frame_alloc(draw, bytes, 5);
    if (!address)
        return 0;
    memcpy(reinterpret_cast<void *>((uintptr_t)address), p.buffers_staging, bytes);
    memcpy(p.buffers_copy, p.buffers_staging, bytes);
    p.output_buffers = address;
    return address;
}

} // namespace

uint32_t gles_xfb_capture_table_bytes(const gles_stage_record &stages)
{
    const link_xfb_varyings *xfb = captured_varyings(capture_stage(stages));
    const uint32_t n = xfb && xfb->symbols ? xfb->count : 0u;
    return n ? 16u * (n + 1u) : 0u;
}

int gles_xfb_capture_dispatch(const gles_xfb_draw &draw)
{
    gles_context *ctx = draw.ctx;
    gles_stage_record built;
    if (!draw.stages)
        gles_draw_stage_record_build(ctx, &built);
    const gles_stage_record &stages = draw.stages ? *draw.stages : built;
    if (!stages.results[GLES_RECORD_VERTEX]) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_NO_VERTEX);
        return 0;
    }
    const gles_program_link_result *result = capture_stage(stages);
    const link_xfb_varyings *xfb = captured_varyings(result);
    gles_transform_feedback *object = gles_xfb_get_bound(ctx);
    link_program_instance *program = object->capture.program;
    const link_stage_record *compute = program ? program->stages[LINK_SLOT_COMPUTE] : nullptr;
    const uint32_t slot = draw.geometry ? LINK_SLOT_GEOMETRY
                          : draw.tessellation ? LINK_SLOT_TESS_EVALUATION
                                              : LINK_SLOT_VERTEX;
    const uint32_t record = draw.geometry ? GLES_RECORD_GEOMETRY
                            : draw.tessellation ? GLES_RECORD_TESS_EVALUATION
                                                : GLES_RECORD_VERTEX;
    const link_stage_record *producer = result && result->instance ? result->instance->stages[slot] : nullptr;
    if (!xfb || !compute || !producer)
        return 0;
    /* The vertex stage's own outputs, or the geometry stage's through its
     * output job (layered: from the lists of the layers). */
    const uint32_t index_size = draw.index_code >= 1 && draw.index_code <= 3 ? 1u << (draw.index_code - 1) : 0u;
    const uint32_t source_kind = draw.geometry ? CSTATE_KIND_COMPUTE : CSTATE_KIND_VERTEX;
    if ((draw.index_code && !index_size) || (index_size && !draw.index_address) ||
        (draw.layered && (!draw.geometry || !draw.layer_lists || !draw.layer_list_count)) ||
        result != stages.results[record] || ((draw.geometry || draw.tessellation) && draw.index_code != 3) ||
        (draw.geometry && draw.tessellation) || draw.vertex_job >= draw.list->job_count ||
        draw.list->jobs[draw.vertex_job].kind != source_kind || !draw.state->frame_memory) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    const gpu_compute_job *vertex_job = reinterpret_cast<const gpu_compute_job *>(draw.list->jobs[draw.vertex_job].descriptor);
    const uint64_t source_varyings = gpu_uvec2_get(vertex_job->dcd.secondary_attr_array_address);
    const uint64_t source_buffers = gpu_uvec2_get(vertex_job->dcd.secondary_attr_buffer_array_address);

    gles_xfb_capture_plan *plan = capture_plan(ctx, object, result, *xfb, *compute, slot, index_size);
    if (!plan)
        return 0;
    const uint32_t n = plan->count, attributes = plan->attributes;
    const gles_xfb_output *outputs = plan->outputs;
    const uint32_t buffer_count = n + (index_size ? 1u : 0u);
    if (attributes == 0) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }

    plan_enter_frame(draw, *plan);
    gles_xfb_vertex_data *vertex_data = plan_vertex_data(draw, *plan);
    if (!vertex_data)
        return 0;
    object->capture.vertex_data = (uint64_t)(uintptr_t)vertex_data;
    gles_xfb_capture_state &c = object->capture;
    const uint64_t location_map = plan_location_map(draw, *plan);
    if (!location_map)
        return 0;
    uint64_t query = gles_query_written_counter_address(ctx);
    if (!query) {
        if (!plan->scratch)
            plan->scratch = frame_alloc(draw, 4, 2);
        query = plan->scratch;
    }
    const uint64_t output_attributes = query ? frame_alloc(draw, 8ull * attributes, 3) : 0;
    if (!output_attributes)
        return 0;

    /* Every captured element: the vertex job's descriptor of its output
     * gives the format, the capture record the buffer and place. */
    uint32_t(*ad)[2] = reinterpret_cast<uint32_t(*)[2]>((uintptr_t)output_attributes);
    uint8_t *buffers = plan->buffers_staging;
    for (uint32_t i = 0; i < n; ++i) {
        const gles_xfb_output &o = outputs[i];
        for (uint32_t e = 0; e < o.elements; ++e) {
            const uint32_t from = (uint32_t)plan->varyings[i].location + e, to = o.first_location + e;
            if (from >= producer->producer_varying_count || to >= attributes || !source_varyings || !source_buffers) {
                gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
                return 0;
            }
            uint32_t word[2];
            memcpy(word, reinterpret_cast<const void *>((uintptr_t)(source_varyings + 8ull * from)), 8);
            ad[to][0] = (word[0] & ~BUFFER_INDEX_BITS) | i;
            ad[to][1] = (uint32_t)(o.offset + (uint64_t)o.element_bytes * e);
            if (e != 0)
                continue;
            uint8_t *d = buffers + 16ull * i;
            memcpy(d, reinterpret_cast<const void *>((uintptr_t)(source_buffers + 16ull * (word[0] & BUFFER_INDEX_BITS))), 16);
            uint64_t address;
            memcpy(&address, d, 8);
            address = (address & ~BUFFER_ADDRESS_BITS) | (o.buffer_address & BUFFER_ADDRESS_BITS);
            const uint32_t stride = o.var.stride;
            const uint32_t size = o.buffer_size > UINT32_MAX ? UINT32_MAX : (uint32_t)o.buffer_size;
            memcpy(d, &address, 8);
            memcpy(d + 8, &stride, 4);
            memcpy(d + 12, &size, 4);
        }
    }
    /* The indices as unsigned integers of their own size, from the
     * 64-byte base below the first. */
    if (index_size) {
        const uint64_t misalignment = draw.index_address & 63u;
        const uint64_t bytes = misalignment + (uint64_t)index_size * draw.vertex_count;
        if (bytes > UINT32_MAX) {
            gles_set_error_from_result(ctx, 1);
            return 0;
        }
        ad[plan->index_location][0] = (INDEX_FORMATS[draw.index_code - 1] << 10) | n;
        ad[plan->index_location][1] = (uint32_t)misalignment;
        if (draw.index_offset_word)
            *draw.index_offset_word = output_attributes + 8ull * plan->index_location + 4u;
        uint8_t *d = buffers + 16ull * n;
        const uint64_t address = (draw.index_address - misalignment) | BUFFER_LINEAR;
        const uint32_t size = (uint32_t)bytes;
        memcpy(d, &address, 8);
        memcpy(d + 8, &index_size, 4);
        memcpy(d + 12, &size, 4);
    }
    /* A table the draw took before its jobs, one of which writes its index
     * record, is this draw's alone. */
    if (draw.output_table && (!index_size || draw.output_table_bytes != 16u * buffer_count)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    if (draw.output_table)
        memcpy(reinterpret_cast<void *>((uintptr_t)draw.output_table), buffers, 16u * buffer_count);
    const uint64_t output_buffers =
        draw.output_table ? draw.output_table : plan_output_buffers(draw, *plan, 16u * buffer_count);
    if (!output_buffers)
        return 0;
    /* The object's blocks are taken and written once everything else of
     * the job is in place, so a failed draw leaves none half written. */
    if (!c.blocks) {
        const uint64_t entries = (uint64_t)n * sizeof(gles_xfb_var);
        if (entries > GLES_XFB_POOL_WIDE_BLOCK) { /* more varyings than components: never linked */
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
            return 0;
        }
        const bool wide = entries > GLES_XFB_POOL_BLOCK;
        c.blocks = take_blocks(ctx, wide);
        if (!c.blocks)
            return 0;
        cmem_hmem_handle &varyings = c.blocks->varyings, &max_primitives = c.blocks->max_primitives;
        memset(reinterpret_cast<void *>((uintptr_t)varyings.gpu_va), 0,
               wide ? GLES_XFB_POOL_WIDE_BLOCK : GLES_XFB_POOL_BLOCK);
        gles_xfb_var *vars = reinterpret_cast<gles_xfb_var *>((uintptr_t)varyings.gpu_va);
        for (uint32_t i = 0; i < n; ++i)
            vars[i] = outputs[i].var;
        const uint32_t smallest = plan->budget > UINT32_MAX ? UINT32_MAX : (uint32_t)plan->budget;
        memcpy(reinterpret_cast<void *>((uintptr_t)max_primitives.gpu_va), &smallest, 4);
        cmem_tagged_sync_range_to_gpu(&varyings, reinterpret_cast<void *>((uintptr_t)varyings.gpu_va),
                                      sizeof(gles_xfb_var) * n);
        cmem_tagged_sync_range_to_gpu(&max_primitives, reinterpret_cast<void *>((uintptr_t)max_primitives.gpu_va),
                                      4);
    }

    /* The blocks outlive the job: the frame keeps them as it keeps
     * programs, and they go back to the pool once the object has let go
     * of them and no frame reads them. */
    if (draw.list->resource_count >= sizeof(draw.list->resources) / sizeof(draw.list->resources[0])) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    draw.list->resources[draw.list->resource_count++] = &c.blocks->ref;

    const uint64_t list_bytes = draw.layered ? 4ull * draw.vertex_count : 0u;
    if (list_bytes > UINT32_MAX) {
        gles_set_error_from_result(ctx, 1);
        return 0;
    }
    if (draw.layered)
        c.layered_indices = draw.layer_lists;
    const gles_emu_binding slots[] = {
        /* Layered: the lists' records and the lists themselves. */
        { GLES_EMU_SLOT_XFB_LAYERED_INDICES, draw.layer_lists, 12u * draw.layer_list_count },
        { GLES_EMU_SLOT_FRAME_INFO_WHOLE, draw.index_address, (uint32_t)list_bytes },
        { GLES_EMU_SLOT_XFB_LOCATION_MAP, location_map, 4u * attributes },
        { GLES_EMU_SLOT_XFB_MAX_PRIMITIVES, c.blocks->max_primitives.gpu_va, 4 },
        { GLES_EMU_SLOT_XFB_QUERY_COUNTER, query, 4 },
        { GLES_EMU_SLOT_XFB_OUTPUT_ATTRIBUTES, output_attributes, 8u * attributes },
        { GLES_EMU_SLOT_XFB_VERTEX_DATA, object->capture.vertex_data, (uint32_t)sizeof(gles_xfb_vertex_data) },
        { GLES_EMU_SLOT_XFB_VARYINGS, c.blocks->varyings.gpu_va, (uint32_t)sizeof(gles_xfb_var) * n },
    };
    gles_emu_job job = {};
    job.program = program;
    /* The capture reads the vertex job's outputs and writes through the
     * output descriptors: its tables are set below. */
    job.caller_attributes = 1;
    job.slots = draw.layered ? slots : slots + 2;
    job.slot_count = sizeof(slots) / sizeof(slots[0]) - (draw.layered ? 0u : 2u);
    job.memory = draw.state->frame_memory;
    uint32_t index = 0;
    if (!gles_emu_run_job(ctx, job, draw.list, &index))
        return 0;
    gpu_compute_job *capture = reinterpret_cast<gpu_compute_job *>(draw.list->jobs[index].descriptor);
    capture->dcd.primary_attr_array_address = gpu_uvec2_make(source_varyings);
    capture->dcd.primary_attr_buffer_array_address = gpu_uvec2_make(source_buffers);
    capture->dcd.secondary_attr_array_address = gpu_uvec2_make(output_attributes);
    capture->dcd.secondary_attr_buffer_array_address = gpu_uvec2_make(output_buffers);
    if (cstate_job_add_dependency(draw.list, index, (int32_t)draw.vertex_job) != 0) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    return 1;
}
