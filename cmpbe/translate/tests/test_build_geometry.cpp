/* Geometry shaders through both passes of the emulation: small shaders
 * translated, their calls inlined and each main function run by the IR
 * evaluator, with the per-invocation slots, the driver words and the index
 * buffer as memory of a model; the counts and the index buffer against a
 * host model of EmitVertex and EndPrimitive. Also the per-vertex indices
 * and the tessellation system values the other arrayed stages read. */
#include <string>
#include <vector>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/tests/eval_memory.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "translate_test_util.h"

namespace {

const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);

/* What a run of both passes left. */
struct geometry_run {
    std::string failure; /* "" when both passes finished */
    int32_t vertices = 0, indices = 0, primitives = 0;
    std::vector<int32_t> index_buffer;  /* what the output pass wrote */
    std::vector<int32_t> layer_indices; /* per-layer index counts (layered rendering) */
};

/* Memory of the model: the accumulators and every symbol as objects of
 * eval_memory; the two per-invocation slots, the per-layer index slots,
 * the primitives-generated counter and the index buffer as objects of
 * their own; the driver words read as the model gives them. */
struct geometry_model : eval_memory {
    static constexpr uint32_t layers = 4;
    static constexpr uint64_t index_capacity = 64;
    int counting = 1;
    /* Slots of the counting pass [0] and the output pass [1]. */
    uint64_t vertex_slot[2], index_slot[2], counter, buffer;
    char keys[6];

    geometry_model()
    {
        const uint64_t sizes[6] = {4, 4, 4 * layers, 4 * layers, 4, 4 * index_capacity};
        uint64_t *bases[6] = {&vertex_slot[0], &vertex_slot[1], &index_slot[0], &index_slot[1], &counter, &buffer};
        for (uint32_t i = 0; i < 6; ++i) {
            *bases[i] = spacing * (100 + i);
            objects.push_back(object{&keys[i], "", *bases[i], sizes[i], false, std::vector<uint8_t>(sizes[i], 0)});
        }
    }

    int32_t read(uint64_t address)
    {
        uint64_t offset = 0;
        for (object &o : objects)
            if (address >= o.base && address - o.base + 4 <= o.size) {
                offset = address - o.base;
                int32_t v;
                memcpy(&v, o.bytes.data() + offset, 4);
                return v;
            }
        ADD_FAILURE() << "no object at " << address;
        return 0;
    }

    static void put(cmpbep_node *node, uint64_t v)
    {
        memcpy(cmpbep_eval_value(node), &v, cmpbep_type_size_bytes(node->type) < 8 ? 4 : 8);
    }

    static uint64_t get(const cmpbep_node *node)
    {
        uint64_t v = 0;
        memcpy(&v, cmpbep_eval_value(node), cmpbep_type_size_bytes(node->type) < 8 ? 4 : 8);
        return v;
    }

    static int callback(cmpbep_node *node, void *argument)
    {
        geometry_model *m = static_cast<geometry_model *>(argument);
        switch (node->op) {
        case CMPBE_OP_OFFSET_OF:
        case CMPBE_OP_BUFFER_OF:
        case CMPBE_OP_PALVANE_GET_GROUP_ID: put(node, 0); return 1;
        case CMPBE_OP_LD_UNIFORM: {
            const cmpbep_node *buffer = cmpbep_node_get_operand(node, 0);
            const cmpbep_symbol *s = static_cast<const cmpbep_symbol *>(buffer->attrs.symbol);
            const std::string name = s ? s->name : "";
            const uint64_t offset = get(cmpbep_node_get_operand(node, 1));
            if (name == "gl_zuno_PrimitivesGenerated")
                put(node, m->counter);
            else if (name == "gl_zuno_non_rmu_buffer" && offset == CMPBE_DRIVER_WORD_INDEX_BUFFER_ADDRESS)
                put(node, m->buffer);
            else if (name == "gl_zuno_non_rmu_buffer" && offset == CMPBE_DRIVER_WORD_LAYER_COUNT)
                put(node, layers - 1);
            else
                put(node, 0);
            return 1;
        }
        case CMPBE_OP_GEOMETRY_VERTEX_ADDRESS:
        case CMPBE_OP_GEOMETRY_INDEX_ADDRESS: {
            const bool index = node->op == CMPBE_OP_GEOMETRY_INDEX_ADDRESS;
            const uint64_t pass = get(cmpbep_node_get_operand(node, index ? 1 : 0)) ? 0 : 1;
            if (pass == (uint64_t)m->counting)
                ADD_FAILURE() << "a slot of the other pass";
            put(node, index ? m->index_slot[pass] + 4 * get(cmpbep_node_get_operand(node, 0)) : m->vertex_slot[pass]);
            return 1;
        }
        case CMPBE_OP_ATOMIC_ADD: {
            uint64_t offset = 0;
            object *o = m->find(cmpbep_node_get_operand(node, 0), 4, &offset);
            if (!o)
                return m->refuse(node, "an atomic outside every object");
            int32_t old, add;
            memcpy(&old, o->bytes.data() + offset, 4);
            memcpy(&add, cmpbep_eval_value(cmpbep_node_get_operand(node, 1)), 4);
            const int32_t sum = old + add;
            memcpy(o->bytes.data() + offset, &sum, 4);
            put(node, (uint32_t)old);
            return 1;
        }
        /* Vertex outputs and inputs the model does not keep. */
        case CMPBE_OP_FSTORE_EI:
        case CMPBE_OP_SSTORE_EI:
        case CMPBE_OP_USTORE_EI:
        case CMPBE_OP_FLOAD_EI:
        case CMPBE_OP_SLOAD_EI:
        case CMPBE_OP_ULOAD_EI:
        case CMPBE_OP_VIEWPORT_TRANSFORM:
            memset(cmpbep_eval_value(node), 0, cmpbep_type_size_bytes(node->type));
            return 1;
        default: break;
        }
        if (eval_memory::callback(node, argument))
            return 1;
        if (m->fault.empty())
            m->fault = "op " + std::to_string(node->op) + " at %" + std::to_string(cmpbep_node_id(node));
        return 0;
    }
};

geometry_run run_geometry(const std::string &source)
{
    geometry_run r;
    const translated t = translate_stage(CMPBE_API_STAGE_GEOMETRY, source);
    if (t.status != 0 || !t.verifier.empty()) {
        r.failure = "translation: " + t.log + t.verifier;
        return r;
    }
    std::string messages;
    cmpbep_shader *shader = kir_load(t.ir, &messages);
    if (!shader) {
        r.failure = "reload: " + messages;
        return r;
    }
    cmpbep_pass_context pass_ctx{};
    pass_ctx.shader = shader;
    pass_ctx.module = shader->module;
    pass_ctx.pass_counter = 1;
    const cmpbe_pass_desc *inline_pass = cmpbep_pass_find("inline_functions");
    if (!inline_pass || cmpbep_pass_run(&pass_ctx, inline_pass) != 1) {
        r.failure = "inlining";
        cmpbep_shader_destroy(shader);
        return r;
    }
    geometry_model m;
    for (int counting : {1, 0}) {
        m.counting = counting;
        cmpbep_function *main =
            cmpbep_function_find(shader, counting ? "__start_geometry_count" : "__start_geometry_output");
        uint32_t not_finished = 1;
        cmpbep_node *results[1] = {};
        if (!main || !cmpbep_eval_function(shader, shader->arena, main, 0, results, 1u << 18, &not_finished,
                                           geometry_model::callback, &m, nullptr, nullptr) ||
            not_finished) {
            r.failure = std::string(counting ? "counting" : "output") + " pass: " +
                        (m.fault.empty() ? "unfinished" : m.fault);
            break;
        }
        if (counting) {
            /* The driver hands the output pass the first vertex and index
             * of the invocation: 0 for the only one. */
            r.vertices = m.read(m.vertex_slot[0]);
            r.indices = m.read(m.index_slot[0]);
            r.primitives = m.read(m.counter);
            for (uint32_t l = 0; l < geometry_model::layers; ++l)
                r.layer_indices.push_back(m.read(m.index_slot[0] + 4 * l));
        }
    }
    if (r.failure.empty()) {
        /* Entries the output pass wrote, up to the counted total. */
        int32_t total = 0;
        for (int32_t n : r.layer_indices)
            total += n;
        for (int32_t i = 0; i < total && i < (int32_t)geometry_model::index_capacity; ++i)
            r.index_buffer.push_back(m.read(m.buffer + 4 * (uint64_t)i));
    }
    cmpbep_shader_destroy(shader);
    return r;
}

/* The host model: `strips` lists the vertices emitted before each
 * EndPrimitive (the last strip may stay open, ended by the shader's end). */
struct expected_counts {
    int32_t vertices = 0, indices = 0, primitives = 0;
    std::vector<int32_t> index_buffer;
};

expected_counts model(int out_mode, const std::vector<int32_t> &strips)
{
    expected_counts e;
    for (int32_t n : strips) {
        for (int32_t i = 0; i < n; ++i)
            e.index_buffer.push_back(e.vertices + i);
        e.vertices += n;
        if (out_mode == 1) {
            e.primitives += n;
            continue;
        }
        const int32_t k = out_mode == 2 ? 1 : 2;
        e.primitives += n > k ? n - k : 0;
        /* The shader's end closes a strip only when one is open. */
        if (n)
            e.index_buffer.push_back(-1);
    }
    e.indices = (int32_t)e.index_buffer.size();
    return e;
}

std::string geometry_source(const char *output, const std::string &body)
{
    return std::string("#version 320 es\nlayout(points) in;\nlayout(") + output +
           ", max_vertices = 16) out;\nvoid main() {\n" + body + "}\n";
}

TEST(build_geometry, both_passes_count_and_write_what_the_shader_emits)
{
    struct shader_case {
        const char *name;
        const char *output;
        int out_mode;
        std::string body;
        std::vector<int32_t> strips;
    };
    const std::string emit = "gl_Position = vec4(1.0); EmitVertex();\n";
    auto times = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += emit;
        return s;
    };
    const shader_case cases[] = {
        {"three points", "points", 1, times(3), {3}},
        {"points ended on purpose", "points", 1, times(2) + "EndPrimitive();\n" + emit, {3}},
        {"a five-vertex line strip", "line_strip", 2, times(5) + "EndPrimitive();\n", {5}},
        {"a two-vertex triangle strip", "triangle_strip", 3, times(2) + "EndPrimitive();\n", {2}},
        {"a strip ended by the shader's end", "triangle_strip", 3, times(4), {4}},
        {"two line strips, the last open", "line_strip", 2, times(3) + "EndPrimitive();\n" + times(2), {3, 2}},
        {"a loop emitting into a strip", "line_strip", 2,
         "for (int i = 0; i < 6; ++i) { gl_Position = vec4(float(i)); EmitVertex(); if (i == 2) EndPrimitive(); }\n",
         {3, 3}},
        {"nothing emitted", "triangle_strip", 3, "gl_Position = vec4(0.0);\n", {}},
    };
    for (const shader_case &c : cases) {
        SCOPED_TRACE(c.name);
        const geometry_run r = run_geometry(geometry_source(c.output, c.body));
        ASSERT_EQ(r.failure, "");
        const expected_counts e = model(c.out_mode, c.strips);
        EXPECT_EQ(r.vertices, e.vertices);
        EXPECT_EQ(r.indices, e.indices);
        EXPECT_EQ(r.primitives, e.primitives);
        EXPECT_EQ(r.index_buffer, e.index_buffer);
    }
}

/* With gl_Layer written, indices are counted per layer (the layer clamped
 * to the driver's layer count) and the index accumulator is left alone. */
TEST(build_geometry, layered_rendering_counts_indices_per_layer)
{
    const std::string body = "gl_Layer = 9; gl_Position = vec4(1.0); EmitVertex(); EmitVertex(); EmitVertex();\n"
                             "EndPrimitive();\n";
    const translated t = translate_stage(CMPBE_API_STAGE_GEOMETRY, geometry_source("triangle_strip", body));
    ASSERT_EQ(t.status, 0) << t.log;
    EXPECT_NE(t.ir.find("@gles.geom.layered_rendering=true"), std::string::npos) << t.ir.substr(0, 2000);
    const geometry_run r = run_geometry(geometry_source("triangle_strip", body));
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.vertices, 3);
    EXPECT_EQ(r.primitives, 1);
    /* Layer 9 clamped to the last of the four layers. */
    EXPECT_EQ(r.layer_indices, (std::vector<int32_t>{0, 0, 0, 4}));
}

/* The emulation's functions come before their callers and the counting
 * main is marked; a shader without gl_Layer is not layered. */
TEST(build_geometry, the_emulation_functions_precede_their_callers)
{
    const translated t = translate_stage(CMPBE_API_STAGE_GEOMETRY, geometry_source("points", "EmitVertex();\n"));
    ASSERT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "");
    const char *order[] = {"@__global_to_attribute(", "@__release_layer(", "@__capture_layer(",
                           "@__emit_vertex_count(",   "@__emit_vertex_output(", "@__emit_vertex_dispatch(",
                           "@__finalize_dispatch(",   "@main(",                "@__start_geometry_count("};
    size_t at = 0;
    for (const char *name : order) {
        const size_t found = t.ir.find(name, at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    EXPECT_NE(t.ir.find("@__start_geometry_count() entrypoint attribs = {@gles.geometry_count=true}"),
              std::string::npos);
    EXPECT_EQ(t.ir.find("layered_rendering"), std::string::npos);
    EXPECT_NE(t.ir.find("@gles.geom.out_primitive_mode=0x1"), std::string::npos);
}

/* A shader's own function of a name the translation generates keeps its
 * calls; the generated one takes the name (the module reads back). */
TEST(build_geometry, shader_functions_of_generated_names_stay_apart)
{
    const struct {
        uint32_t stage;
        std::string source;
        const char *renamed;
    } cases[] = {
        {CMPBE_API_STAGE_GEOMETRY,
         geometry_source("points", "__capture_layer(); EmitVertex();\n")
             .insert(std::string("#version 320 es\n").size(), "void __capture_layer() { gl_Position = vec4(2.0); }\n"),
         "@__capture_layer$0() {"},
        {CMPBE_API_STAGE_TESS_CONTROL,
         "#version 320 es\nlayout(vertices = 3) out;\nint __primitive_id_func() { return 7; }\n"
         "void main() { gl_TessLevelOuter[0] = float(gl_PrimitiveID + __primitive_id_func()); }\n",
         "@__primitive_id_func$0() {"},
        /* The front end's copy-out keeps its name; the emulation calls it. */
        {CMPBE_API_STAGE_GEOMETRY,
         geometry_source("points", "__global_to_attribute(); EmitVertex();\n")
             .insert(std::string("#version 320 es\n").size(),
                     "out highp vec4 o;\nvoid __global_to_attribute() { o = vec4(3.0); }\n"),
         "@__global_to_attribute$1() {"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        const translated t = translate_stage(c.stage, c.source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "") << t.ir;
        const size_t renamed = t.ir.find(c.renamed);
        ASSERT_NE(renamed, std::string::npos) << t.ir;
        /* The shader's own function is the one writing its constant. */
        const size_t body = t.ir.find("constant <", renamed);
        EXPECT_LT(body, t.ir.find("define", renamed + 1)) << t.ir;
    }
    const geometry_run r = run_geometry(geometry_source("points", "__capture_layer(); EmitVertex();\n")
                                            .insert(std::string("#version 320 es\n").size(),
                                                    "void __capture_layer() { gl_Position = vec4(2.0); }\n"));
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.vertices, 1);
}

/* ---- Per-vertex indices ---- */

struct arrayed_stage : entry_stage {
    explicit arrayed_stage(const char *kind) : entry_stage(kind, 0x130000) {}
};

TEST(build_vertex_index, evaluation_outputs_use_the_output_vertex_and_short_indices_sign_extend)
{
    arrayed_stage e("tessellation_evaluation_shader");
    ASSERT_TRUE(e.shader);
    cmpbep_node *index = cmpbep_node_new_const_int(e.shader, e.block, 5, 1, CMPBEP_SIZE_CODE_32);
    const cmpbep_node *out = cmpbep_build_input_vertex_index(e.shader, e.block, index, 0, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->op, CMPBE_OP_KTN_VERTEX_OUTPUT_ID);

    arrayed_stage g("geometry_shader");
    ASSERT_TRUE(g.shader);
    ASSERT_TRUE(cmpbep_meta_set_int(g.shader->module->metadata, "gles.geom.in_primitive_mode", 3));
    ASSERT_TRUE(cmpbe_build_symbol(g.shader, "gl_zuno_IndexBufferInGeometry", CMPBEP_AS_ATTRIBUTE_PRIMARY, 12, 4));
    cmpbep_node *narrow = cmpbep_node_new_const_int(g.shader, g.block, -2, 1, CMPBEP_SIZE_CODE_16);
    const cmpbep_node *v = cmpbep_build_input_vertex_index(g.shader, g.block, narrow, 1, 0);
    ASSERT_TRUE(v);
    const auto widened = reached_nodes(v, [&](const cmpbep_node *n) {
        return n->op == CMPBE_OP_SEXT && cmpbep_node_get_operand(n, 0) == narrow && n->type == I32;
    });
    EXPECT_EQ(widened.size(), 1u);
}

/* Triangles with adjacency: two 3-vectors per primitive, so vertex 4 of
 * primitive 7 is lane 1 of the vector at element 15. */
TEST(build_vertex_index, triangle_adjacency_reads_two_vectors_per_primitive)
{
    arrayed_stage g("geometry_shader");
    ASSERT_TRUE(g.shader);
    ASSERT_TRUE(cmpbep_meta_set_int(g.shader->module->metadata, "gles.geom.in_primitive_mode", 6));
    ASSERT_TRUE(cmpbe_build_symbol(g.shader, "gl_zuno_IndexBufferInGeometry", CMPBEP_AS_ATTRIBUTE_PRIMARY, 12, 4));
    cmpbep_node *k = cmpbep_node_new_const_int(g.shader, g.block, 4, 1, CMPBEP_SIZE_CODE_32);
    const cmpbep_node *i = cmpbep_build_geometry_input_index(g.shader, g.block, k);
    ASSERT_TRUE(i);
    ASSERT_EQ(i->op, CMPBE_OP_INDEX);
    EXPECT_EQ(cmpbep_node_get_operand(i, 1), k);
    const cmpbep_node *six = cmpbep_node_get_operand(i, 0);
    ASSERT_EQ(six->op, CMPBE_OP_VECTOR_COMBINE);
    EXPECT_EQ(cmpbep_type_vector_size(six->type), 6u);
    /* Elements 2q and 2q + 1 of the index buffer: with q = 7, element 15
     * holds lanes 3..5 and vertex 4 is its lane 1. The combine takes lane
     * i of its operand, so the second vector is spread to lanes 3..5. */
    const cmpbep_node *spread = cmpbep_node_get_operand(six, 1);
    ASSERT_EQ(spread->op, CMPBE_OP_SWIZZLE);
    EXPECT_EQ(cmpbep_type_vector_size(spread->type), 6u);
    EXPECT_EQ(spread->attrs.swizzle.lanes[3], 0u);
    EXPECT_EQ(spread->attrs.swizzle.lanes[4], 1u);
    EXPECT_EQ(spread->attrs.swizzle.lanes[5], 2u);
    const cmpbep_node *second = cmpbep_node_get_operand(spread, 0);
    ASSERT_EQ(second->op, CMPBE_OP_ULOAD_EI);
    const cmpbep_node *element = cmpbep_node_get_operand(second, 1);
    ASSERT_EQ(element->op, CMPBE_OP_ADD);
    const cmpbep_node *twice = cmpbep_node_get_operand(element, 0);
    ASSERT_EQ(twice->op, CMPBE_OP_MUL);
    EXPECT_EQ(cmpbep_node_get_operand(twice, 0)->op, CMPBE_OP_PALVANE_GET_GROUP_ID);
    EXPECT_EQ(cmpbep_node_const_lane_int(cmpbep_node_get_operand(twice, 1), 0), 2);
    EXPECT_EQ(cmpbep_node_const_lane_int(cmpbep_node_get_operand(element, 1), 0), 1);
    EXPECT_EQ(six->attrs.combine[3], 1);
    EXPECT_EQ(six->attrs.combine[2], 0);
}

/* A vertex of triangles with adjacency only the run knows (a loop over
 * gl_in) is one lane of one of the two vectors: no six-lane vector, which
 * has no machine type, is built for it. */
TEST(build_vertex_index, a_run_time_vertex_of_triangle_adjacency_reads_one_vector)
{
    arrayed_stage g("geometry_shader");
    ASSERT_TRUE(g.shader);
    ASSERT_TRUE(cmpbep_meta_set_int(g.shader->module->metadata, "gles.geom.in_primitive_mode", 6));
    ASSERT_TRUE(cmpbe_build_symbol(g.shader, "gl_zuno_IndexBufferInGeometry", CMPBEP_AS_ATTRIBUTE_PRIMARY, 12, 4));
    cmpbep_node *k = cmpbe_build_op0(g.shader, g.block, CMPBE_OP_KTN_VERTEX_ID, I32);
    ASSERT_TRUE(k);
    const cmpbep_node *i = cmpbep_build_geometry_input_index(g.shader, g.block, k);
    ASSERT_TRUE(i);
    ASSERT_EQ(i->op, CMPBE_OP_INDEX);
    const cmpbep_node *vector = cmpbep_node_get_operand(i, 0);
    ASSERT_EQ(vector->op, CMPBE_OP_ULOAD_EI);
    EXPECT_EQ(cmpbep_type_vector_size(vector->type), 3u);
    EXPECT_TRUE(reached_nodes(i, [](const cmpbep_node *n) { return cmpbep_type_vector_size(n->type) > 4; }).empty());
    /* Element 2q + k / 3, lane k - 3 (k / 3). */
    const cmpbep_node *element = cmpbep_node_get_operand(vector, 1);
    ASSERT_EQ(element->op, CMPBE_OP_ADD);
    const cmpbep_node *half = cmpbep_node_get_operand(element, 1);
    ASSERT_EQ(half->op, CMPBE_OP_LSHR);
    const cmpbep_node *lane = cmpbep_node_get_operand(i, 1);
    ASSERT_EQ(lane->op, CMPBE_OP_SUB);
    EXPECT_EQ(cmpbep_node_get_operand(lane, 0), k);
    /* k x 11 >> 5 is k / 3 for every vertex of the primitive. */
    for (uint32_t v = 0; v < 6; ++v)
        EXPECT_EQ(v * 11 >> 5, v / 3) << v;
}

/* The tessellation coordinate: u and v in fixed point (0x8000 is 1.0);
 * the third is 1 - u - v for triangles and 0 for quads. */
TEST(build_system_value, tessellation_coordinate_is_fixed_point)
{
    for (int triangles : {1, 0}) {
        SCOPED_TRACE(triangles);
        arrayed_stage e("tessellation_evaluation_shader");
        ASSERT_TRUE(e.shader);
        ASSERT_TRUE(cmpbep_meta_set_int(e.shader->module->metadata, "gles.tess.primitive_mode", triangles ? 1 : 2));
        ASSERT_TRUE(cmpbe_build_symbol(e.shader, "gl_zuno_TessCoord", CMPBEP_AS_ATTRIBUTE_PRIMARY, 8, 4));
        const cmpbep_node *c = cmpbep_build_system_value(e.shader, e.block, 55, I32);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->op, CMPBE_OP_FMUL);
        EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(c, 1), 0), 0x38000000u); /* 2^-15 */
        const cmpbep_node *lanes = cmpbep_node_get_operand(cmpbep_node_get_operand(c, 0), 0);
        /* Both operands of the combine are 3-lane (the bridge combines
         * lane i of operand sel[i]): the loaded u, v and the third spread
         * to lane 2. */
        ASSERT_EQ(lanes->op, CMPBE_OP_VECTOR_COMBINE);
        ASSERT_EQ(cmpbep_node_operand_count(lanes), 2u);
        for (uint32_t k = 0; k < 2; ++k)
            EXPECT_EQ(cmpbep_type_vector_size(cmpbep_node_get_operand(lanes, k)->type), 3u);
        const cmpbep_node *spread = cmpbep_node_get_operand(lanes, 1);
        ASSERT_EQ(spread->op, CMPBE_OP_SWIZZLE);
        const cmpbep_node *third = cmpbep_node_get_operand(spread, 0);
        if (triangles) {
            ASSERT_EQ(third->op, CMPBE_OP_SUB);
            EXPECT_EQ(cmpbep_node_const_lane_int(cmpbep_node_get_operand(third, 0), 0), 0x8000);
        } else {
            ASSERT_EQ(third->op, CMPBE_OP_CONSTANT);
            EXPECT_EQ(cmpbep_node_const_lane_int(third, 0), 0);
        }
    }
}

/* gl_ViewID_OVR: a vertex shader reads the driver's view uniform (16
 * bits), a later stage the view the vertex stage passed on. */
TEST(build_system_value, the_view_index_by_stage)
{
    const char *head = "#version 300 es\n#extension GL_OVR_multiview2 : require\n";
    struct view_case {
        uint32_t stage;
        std::string source;
        const char *reads;
    };
    const view_case cases[] = {
        {CMPBE_API_STAGE_VERTEX,
         std::string(head) + "layout(num_views = 2) in;\nin vec4 p;\n"
                             "void main() { gl_Position = p + vec4(float(gl_ViewID_OVR)); }\n",
         "ld_uniform <1 x i16>"},
        {CMPBE_API_STAGE_FRAGMENT,
         std::string(head) + "precision mediump float;\nout vec4 c;\nvoid main() { c = vec4(float(gl_ViewID_OVR)); }\n",
         "uload_ei <1 x i32>"},
    };
    for (const view_case &c : cases) {
        SCOPED_TRACE(c.reads);
        const translated t = translate_stage(c.stage, c.source);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "");
        const size_t at = t.ir.find(c.reads);
        ASSERT_NE(at, std::string::npos) << t.ir;
        EXPECT_NE(t.ir.find("@gl_zuno_ViewID"), std::string::npos);
    }
}

} // namespace
