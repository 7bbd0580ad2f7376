/* The static geometry output counts: a count function of constant updates
 * outside loops gives the module its counts and leaves the main function
 * alone with closed-form offsets; any other shape keeps both functions and
 * lowers every output address onto the counter buffers. */
#include <string.h>

#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "eval_memory.h"
#include "pass_test_util.h"

namespace {

std::string prelude(const char *backend, const char *attribs = "")
{
    return std::string("!target { kind = geometry_shader, hw_rev = 0x130000 }\n!context { backend = ") + backend +
           " }\n" + attribs +
           "@gl_zuno_non_rmu_buffer = addrspace(_uniform), size(128), align(16), semantics(_zuno_no_rmu)\n"
           "@gl_zuno_PrimitivesGenerated = addrspace(_uniform), size(8), align(8), "
           "semantics(_zuno_primitives_generated)\n";
}

/* A count function storing the vertex count `vertices` (a value
 * definition of %3) and 8 indices of layer `layer`, and adding 2
 * primitives unless told not to. */
std::string count_function(const char *vertices, const char *layer, bool primitives = true)
{
    return std::string("define void @count() attribs = { @gles.geometry_count = 1 } {\nentry:\n"
                       "  %1 = buffer_of p32 addrspace(_uniform) @gl_zuno_non_rmu_buffer\n  %2 = constant i32 20\n"
                       "  %3 = ") +
           vertices + "\n  %4 = constant i32 8\n  %5 = constant i32 2\n  %6 = constant b64 true\n  %7 = constant i32 " +
           layer +
           "\n  %8 = geometry_vertex_address p64 addrspace(_global) %6\n"
           "  %9 = geometry_index_address p64 addrspace(_global) %7, %6\n"
           "  %10 = buffer_of p32 addrspace(_uniform) @gl_zuno_PrimitivesGenerated\n"
           "  %11 = offset_of i32 @gl_zuno_PrimitivesGenerated\n"
           "  %12 = ld_uniform p64 addrspace(_global) %10, %11\n"
           "  %13 = store i32 %8, %3\n  %14 = store i32 %9, %4\n" +
           (primitives ? "  %15 = atomic_add i32 %12, %5\n" : "") + "  ret\n}\n";
}

/* The main function: its first vertex number plus its first index of a
 * layer (0 unless named) plus the layer count word. */
std::string main_of_layer(const char *layer)
{
    return std::string("define i32 @main() entrypoint {\nentry:\n  %1 = constant b64 false\n  %2 = constant i32 ") +
           layer +
           "\n"
           "  %3 = geometry_vertex_address p64 addrspace(_global) %1\n  %4 = load i32 %3\n"
           "  %5 = geometry_index_address p64 addrspace(_global) %2, %1\n  %6 = load i32 %5\n"
           "  %7 = buffer_of p32 addrspace(_uniform) @gl_zuno_non_rmu_buffer\n  %8 = constant i32 76\n"
           "  %9 = ld_uniform i32 %7, %8\n  %10 = add i32 %4, %6\n  %11 = add i32 %10, %9\n  ret %11\n}\n";
}
const std::string main_function = main_of_layer("0");

const char six[] = "constant i32 6";

/* Work group (x, y) of a dispatch u.x groups wide and u.y high, run on
 * the evaluator after the pass: the driver words (the layer count 2, the
 * counter buffers at fixed addresses) and the counter buffers themselves
 * come from here, memory from the pass tests' model. */
struct geometry_machine {
    eval_memory memory;
    uint32_t group[3] = {};
    uint32_t local[3] = {};
    uint32_t words[32] = {};
    static constexpr uint64_t starts_base = eval_memory::spacing * 1000;

    geometry_machine(uint32_t x, uint32_t y, uint32_t ux, uint32_t uy, const std::vector<uint32_t> &starts)
    {
        group[0] = x;
        group[1] = y;
        words[8 / 4] = (uint32_t)starts_base;
        words[8 / 4 + 1] = (uint32_t)(starts_base >> 32);
        words[64 / 4] = ux;
        words[68 / 4] = uy;
        words[76 / 4] = 2;
        eval_memory::object o{ this, "starts", starts_base, starts.size() * 4, false, {} };
        o.bytes.resize(o.size);
        if (o.size)
            memcpy(o.bytes.data(), starts.data(), o.size);
        memory.objects.push_back(o);
    }
    static int callback(cmpbep_node *node, void *argument)
    {
        geometry_machine *m = static_cast<geometry_machine *>(argument);
        uint8_t *value = cmpbep_eval_value(node);
        const uint32_t size = cmpbep_type_size_bytes(node->type);
        if (node->op == CMPBE_OP_PALVANE_GET_GROUP_ID || node->op == CMPBE_OP_PALVANE_GET_LOCAL_ID) {
            memcpy(value, node->op == CMPBE_OP_PALVANE_GET_GROUP_ID ? m->group : m->local, size < 12 ? size : 12);
            return 1;
        }
        if (node->op == CMPBE_OP_BUFFER_OF)
            return 1; /* the driver words are the one buffer read */
        if (node->op == CMPBE_OP_OFFSET_OF) {
            memset(value, 0, size); /* the driver words start the buffer */
            return 1;
        }
        if (node->op == CMPBE_OP_LD_UNIFORM) {
            cmpbep_node *at = cmpbep_node_get_operand(node, 1);
            uint32_t offset = 0;
            if (at && at->op == CMPBE_OP_CONSTANT)
                offset = (uint32_t)cmpbep_node_const_lane_bits(at, 0);
            else if (at)
                memcpy(&offset, cmpbep_eval_value(at), 4);
            if ((uint64_t)offset + size > sizeof(m->words))
                return 0;
            memcpy(value, reinterpret_cast<const uint8_t *>(m->words) + offset, size);
            return 1;
        }
        return eval_memory::callback(node, &m->memory);
    }
};

struct pass_run {
    int result = 0;
    int64_t evaluated = -1; /* what main returned on the machine, -1 when not run */
    std::string after;
    std::vector<std::string> functions;
    std::vector<uint32_t> index_counts;
    int64_t present = 0, layers = 0, vertices = 0, primitives = -1;
};

pass_run run(const std::string &text, geometry_machine *machine = nullptr)
{
    pass_run r;
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    EXPECT_TRUE(shader) << messages << text;
    if (!shader)
        return r;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.scratch_arena = shader->arena;
    r.result = cmpbep_run_geometry_static_vertex_count(&ctx);
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        r.functions.push_back(c->function->name);
        EXPECT_EQ(ir_verify(c->function), "") << c->function->name;
    }
    const cmpbep_meta_dict *md = shader->module->metadata;
    r.present = cmpbep_meta_get_int(md, "geometry_info.is_present");
    r.layers = cmpbep_meta_get_int(md, "geometry_info.nof_layers");
    r.vertices = cmpbep_meta_get_int(md, "geometry_info.nof_vertices");
    if (cmpbep_meta_lookup(md, "geometry_info.nof_primitives_generated"))
        r.primitives = cmpbep_meta_get_int(md, "geometry_info.nof_primitives_generated");
    r.index_counts.resize(cmpbep_meta_get_blob_size(md, "geometry_info.index_counts") / 4);
    if (!r.index_counts.empty())
        cmpbep_meta_get_blob(md, "geometry_info.index_counts", r.index_counts.data(),
                             (uint32_t)(r.index_counts.size() * 4));
    r.after = kir_print(shader);
    if (machine && r.result) {
        cmpbep_node *results[1] = {};
        uint32_t not_finished = 1;
        cmpbep_eval_function(shader, shader->arena, cmpbep_function_find(shader, "main"), 1, results, 1u << 16,
                             &not_finished, geometry_machine::callback, machine, nullptr, nullptr);
        EXPECT_EQ(machine->memory.fault, "");
        if (!not_finished && results[0])
            r.evaluated = (int64_t)(int32_t)cmpbep_node_const_lane_bits(results[0], 0);
    }
    cmpbep_shader_destroy(shader);
    return r;
}

} // namespace

TEST(geometry_static_vertex_count, constant_counts_become_the_modules_numbers)
{
    const pass_run r = run(prelude("gles") + count_function(six, "0") + main_function);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.functions, std::vector<std::string>{ "main" });
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(r.layers, 1);
    EXPECT_EQ(r.vertices, 6);
    EXPECT_EQ(r.primitives, 2);
    EXPECT_EQ(r.index_counts, std::vector<uint32_t>{ 8 });
    /* The offsets come from the invocation's number: no output address op
     * and no layer-count word are left, the starts live in a private block. */
    EXPECT_EQ(count_of(r.after, "geometry_vertex_address"), 0u) << r.after;
    EXPECT_EQ(count_of(r.after, "geometry_index_address"), 0u) << r.after;
    EXPECT_EQ(count_of(r.after, "= alloca"), 1u) << r.after;
    EXPECT_EQ(count_of(r.after, "palvane_get_group_id"), 1u) << r.after;
    EXPECT_NE(r.after.find("constant <1 x i32> 0xff"), std::string::npos) << r.after;
    /* Invocation I's first vertex is I x 6, its first index I x 8 (the
     * count function that held those constants is gone). */
    EXPECT_EQ(count_of(r.after, "constant <1 x i32> 0x6\n"), 1u) << r.after;
    EXPECT_EQ(count_of(r.after, "constant <1 x i32> 0x8\n"), 1u) << r.after;

    /* Layered: a layer bounded by the layer-count word, its counter raised
     * from its own load. */
    const std::string layered =
        prelude("gles") +
        "define void @count() attribs = { @gles.geometry_count = 1 } {\nentry:\n"
        "  %1 = buffer_of p32 addrspace(_uniform) @gl_zuno_non_rmu_buffer\n  %2 = constant i32 76\n"
        "  %3 = ld_uniform i32 %1, %2\n  %4 = constant i32 1\n  %5 = umin i32 %4, %3\n"
        "  %6 = constant b64 true\n  %7 = constant i32 0\n  %8 = constant i32 4\n  %9 = constant i32 3\n"
        "  %10 = geometry_vertex_address p64 addrspace(_global) %6\n  %11 = store i32 %10, %8\n"
        "  %12 = geometry_index_address p64 addrspace(_global) %7, %6\n  %13 = store i32 %12, %8\n"
        "  %14 = geometry_index_address p64 addrspace(_global) %5, %6\n  %15 = load i32 %14\n"
        "  %16 = add i32 %15, %9\n  %17 = store i32 %14, %16\n"
        "  %18 = buffer_of p32 addrspace(_uniform) @gl_zuno_PrimitivesGenerated\n"
        "  %19 = offset_of i32 @gl_zuno_PrimitivesGenerated\n"
        "  %20 = ld_uniform p64 addrspace(_global) %18, %19\n  %21 = atomic_add i32 %20, %4\n  ret\n}\n" +
        main_of_layer("1");
    /* Group (3, 2) of 5 x 3: invocation 13 of 15 starts its vertices at
     * 13 x 4 and its layer-1 indices after all 15 x 4 of layer 0, at
     * 60 + 13 x 3; the layer word reads 255. */
    geometry_machine machine(3, 2, 5, 3, {});
    const pass_run two = run(layered, &machine);
    EXPECT_EQ(two.evaluated, 52 + 60 + 39 + 255);
    /* Two invocations per primitive: local invocation 1 of that group is
     * invocation 27 of 30. */
    std::string twice = layered;
    twice.replace(twice.find("@gl_zuno_non_rmu_buffer ="), 0, "attribs = { @gles.geom.invocations = 2 }\n");
    geometry_machine second(3, 2, 5, 3, {});
    second.local[0] = 1;
    EXPECT_EQ(run(twice, &second).evaluated, 108 + 120 + 81 + 255);
    ASSERT_EQ(two.result, 1);
    EXPECT_EQ(two.present, 1);
    EXPECT_EQ(two.layers, 2);
    EXPECT_EQ(two.index_counts, (std::vector<uint32_t>{ 4, 3 }));
    EXPECT_EQ(two.primitives, 1);
    /* The translation loads the layer-count word at the buffer's own
     * offset plus the word's: the same numbers, the word read as 255. */
    std::string offset = layered;
    const auto at_offset = [&](const char *load, const char *by) {
        const size_t at = offset.find(load);
        ASSERT_NE(at, std::string::npos) << load;
        offset.replace(at, strlen(load), by);
    };
    at_offset("  %3 = ld_uniform i32 %1, %2\n", "  %30 = offset_of i32 @gl_zuno_non_rmu_buffer\n"
                                                "  %31 = add i32 %30, %2\n  %3 = ld_uniform i32 %1, %31\n");
    at_offset("  %9 = ld_uniform i32 %7, %8\n", "  %40 = offset_of i32 @gl_zuno_non_rmu_buffer\n"
                                                "  %41 = add i32 %8, %40\n  %9 = ld_uniform i32 %7, %41\n");
    geometry_machine third(3, 2, 5, 3, {});
    const pass_run added = run(offset, &third);
    ASSERT_EQ(added.result, 1);
    EXPECT_EQ(added.layers, 2);
    EXPECT_EQ(added.index_counts, (std::vector<uint32_t>{ 4, 3 }));
    EXPECT_EQ(added.evaluated, 52 + 60 + 39 + 255);

    /* A layer beyond 255 counts as the last one; SPIR-V shaders carry no
     * primitive count. */
    const pass_run high = run(prelude("spirv") + count_function(six, "300") + main_function);
    ASSERT_EQ(high.result, 1);
    EXPECT_EQ(high.layers, 256);
    ASSERT_EQ(high.index_counts.size(), 256u);
    EXPECT_EQ(high.index_counts[255], 8u);
    EXPECT_EQ(high.index_counts[0], 0u);
    EXPECT_EQ(high.primitives, -1);
}

TEST(geometry_static_vertex_count, other_shapes_keep_both_functions_and_lower_every_address)
{
    struct shape {
        const char *name;
        std::string text;
    };
    /* The index store inside a loop. */
    const std::string looped =
        prelude("gles") + "define void @count() attribs = { @gles.geometry_count = 1 } {\nentry:\n"
                          "  %1 = constant i32 6\n  %2 = constant i32 8\n  %3 = constant b64 true\n  %4 = constant i32 0\n"
                          "  %5 = geometry_vertex_address p64 addrspace(_global) %3\n  %6 = store i32 %5, %1\n"
                          "  %10 = buffer_of p32 addrspace(_uniform) @gl_zuno_PrimitivesGenerated\n"
                          "  %11 = offset_of i32 @gl_zuno_PrimitivesGenerated\n"
                          "  %12 = ld_uniform p64 addrspace(_global) %10, %11\n  %13 = atomic_add i32 %12, %2\n"
                          "  br label %loop\nloop:\n  %7 = geometry_index_address p64 addrspace(_global) %4, %3\n"
                          "  %8 = store i32 %7, %2\n  %9 = constant b32 true\n  br %9, label %loop, label %done\n"
                          "done:\n  ret\n}\n" +
        main_function;
    /* The vertex store inside the loop, the index store outside. */
    std::string vertex_looped = looped;
    vertex_looped.replace(vertex_looped.find("  %5 = geometry_vertex_address p64 addrspace(_global) %3\n  %6 = store i32 %5, %1\n"),
                          strlen("  %5 = geometry_vertex_address p64 addrspace(_global) %3\n  %6 = store i32 %5, %1\n"),
                          "");
    vertex_looped.replace(vertex_looped.find("loop:\n  %7 = geometry_index_address p64 addrspace(_global) %4, %3\n"
                                             "  %8 = store i32 %7, %2\n"),
                          strlen("loop:\n  %7 = geometry_index_address p64 addrspace(_global) %4, %3\n"
                                 "  %8 = store i32 %7, %2\n"),
                          "loop:\n  %5 = geometry_vertex_address p64 addrspace(_global) %3\n  %6 = store i32 %5, %1\n");
    vertex_looped.replace(vertex_looped.find("  br label %loop\n"), strlen("  br label %loop\n"),
                          "  %7 = geometry_index_address p64 addrspace(_global) %4, %3\n  %8 = store i32 %7, %2\n"
                          "  br label %loop\n");
    /* A second vertex count after the first: the last store would win. */
    std::string twice = count_function(six, "0");
    twice.replace(twice.find("  %14 = store"), 0, "  %20 = store i32 %8, %4\n");
    /* The primitives added on one path only. */
    std::string branched = count_function(six, "0");
    branched.replace(branched.find("  %15 = atomic_add i32 %12, %5\n"), strlen("  %15 = atomic_add i32 %12, %5\n"),
                     "  %16 = constant b32 true\n  br %16, label %add, label %done\nadd:\n"
                     "  %15 = atomic_add i32 %12, %5\n  br label %done\ndone:\n");
    const shape shapes[] = {
        { "a vertex count read from memory", prelude("gles") + count_function("ld_uniform i32 %1, %2", "0") + main_function },
        { "an index store in a loop", looped },
        { "a vertex store in a loop", vertex_looped },
        { "a vertex count stored twice", prelude("gles") + twice + main_function },
        { "primitives added on one path", prelude("gles") + branched + main_function },
        { "no count function", prelude("gles") + main_function },
        { "a GLES count function without a primitives update",
          prelude("gles") + count_function(six, "0", false) +
              main_function },
    };
    /* Group (3, 2) of 5 x 3 reads its vertex start at slot 13 of the
     * starts, its layer-0 index start at 15 x (0 + 1) + 13, and the
     * layer count word. */
    std::vector<uint32_t> starts(64);
    starts[13] = 1000;
    starts[28] = 2000;
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        geometry_machine machine(3, 2, 5, 3, starts);
        const pass_run r = run(s.text, &machine);
        EXPECT_EQ(r.evaluated, 1000 + 2000 + 2);
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.present, 0) << r.after;
        EXPECT_EQ(count_of(r.after, "geometry_vertex_address"), 0u) << r.after;
        EXPECT_EQ(count_of(r.after, "geometry_index_address"), 0u) << r.after;
        EXPECT_EQ(count_of(r.after, "= alloca"), 0u) << r.after;
        EXPECT_EQ(r.functions.size(), std::string(s.name) == "no count function" ? 1u : 2u);
    }
}

/* Output address ops of shapes the translation never makes (a 64-bit
 * layer, a 64-bit load of a vertex start, a non-pointer address) are left
 * for the back end to refuse; what the pass does rewrite still verifies. */
TEST(geometry_static_vertex_count, odd_shapes_are_left_alone)
{
    const std::string text =
        prelude("gles") + count_function(six, "0") +
        "define i64 @main() entrypoint {\nentry:\n  %1 = constant b64 false\n  %2 = constant i64 0\n"
        "  %3 = geometry_index_address p64 addrspace(_global) %2, %1\n  %4 = load i32 %3\n"
        "  %5 = geometry_vertex_address p64 addrspace(_global) %1\n  %6 = load i64 %5\n"
        "  %7 = geometry_vertex_address i64 %1\n  %8 = zext i64 %4\n  %9 = add i64 %6, %7\n"
        "  %10 = add i64 %9, %8\n  ret %10\n}\n";
    const pass_run r = run(text);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(count_of(r.after, "geometry_index_address"), 1u) << r.after;
    EXPECT_EQ(count_of(r.after, "geometry_vertex_address"), 2u) << r.after;
}
