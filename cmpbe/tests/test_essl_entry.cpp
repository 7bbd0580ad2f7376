/* Entry functions and the rewriting of stage inputs and outputs, on whole
 * shaders: the generated bodies printed compactly (essl_tree_text). */
#include <gtest/gtest.h>

#include "essl_test_util.h"

namespace {

// Compiles whole shaders and reads the generated entry functions, output tables and symbol lists
// back as short strings that can be compared. Each test calls compile first, which expects
// success, and then the readers, which look at the program of the latest compile. A second compile
// in the same test replaces that program, so a pointer taken earlier belongs to the shader before
// it.
class essl_entry : public essl_front_test {
protected:
    cmpbep_essl_program *program = nullptr;

    void compile(uint32_t stage_kind, const std::string &source)
    {
        // Cleared first because a failing assertion returns early from here, and the previous
        // shader's program must not then pass for the new one.
        program = nullptr;
        ASSERT_TRUE(make(stage_kind, {source}));
        program = cmpbep_essl_compile(ctx);
        ASSERT_NE(program, nullptr) << log_text();
    }
    std::string entry_name(uint32_t slot = 0)
    {
        // Only geometry shaders are checked for a second entry here; a slot without one reads as
        // "none".
        const cmpbep_essl_symbol *e = program->entry_functions[slot];
        return e ? std::string(e->name, (size_t)e->name_length) : "none";
    }
    std::string entry_body(uint32_t slot = 0)
    {
        const cmpbep_essl_symbol *e = program->entry_functions[slot];
        return e ? essl_tree_text(static_cast<const cmpbep_essl_node *>(e->body)) : "none";
    }
    std::string output(uint32_t location)
    {
        const cmpbep_essl_entry_outputs *o = program->entry_functions[0]->entry_outputs;
        // "none" means that the entry has no output table, while "_" in a result means that the
        // table has nothing at that location.
        return o ? essl_tree_text(o->outputs[location]) : "none";
    }
    bool declared(const char *name)
    {
        const cmpbep_essl_symbol *s = global(name);
        return s != nullptr;
    }
    std::vector<std::string> list(uint32_t which)
    {
        std::vector<std::string> names;
        for (const cmpbep_essl_symbol_cell *c = program->lists[which]; c; c = c->next)
            names.push_back(std::string(c->symbol->name, (size_t)c->symbol->name_length));
        return names;
    }
};

TEST_F(essl_entry, vertex_outputs_are_copied_after_main)
{
    compile(VERT, "#version 300 es\nout vec4 v;\nfloat g = 2.0;\n"
                  "void main() { v = vec4(g); gl_Position = vec4(1.0); }\n");
    EXPECT_EQ(entry_name(), "__start");
    // The initialiser of g becomes an assignment that runs before main, and the outputs are copied
    // once main has returned. In (v = v) the two sides are different symbols with the same name.
    EXPECT_EQ(entry_body(), "{(g = 2); main(); (v = v); (gl_Position = gl_Position); return}");
    /* The copy targets the redirected output; the shader keeps the old. */
    cmpbep_essl_symbol *v = global("v");
    ASSERT_NE(v, nullptr);
    // Looking the name up now gives the redirected output, which is why the class is checked on
    // this symbol.
    EXPECT_EQ(v->extra_a, (uint32_t)CMPBEP_ESSL_CLASS_VERTEX_OUTPUT);
    EXPECT_EQ(list(CMPBEP_ESSL_LIST_VERTEX_OUTPUTS),
              (std::vector<std::string>{"gl_Position", "gl_PointSize", "v", "gl_zuno_XFB_Position",
                                        "gl_zuno_XFB_PointSize"}));

    compile(VERT, "#version 300 es\n#extension GL_OVR_multiview2 : enable\nlayout(num_views = 2) in;\n"
                  "void main() { gl_Position = vec4(1.0); }\n");
    // With two views the XFB outputs of the shader above are no longer made, although gl_Position
    // is written in both.
    EXPECT_EQ(list(CMPBEP_ESSL_LIST_VERTEX_OUTPUTS), (std::vector<std::string>{"gl_Position", "gl_PointSize"}));
}

TEST_F(essl_entry, fragment_colour_outputs)
{
    compile(FRAG, "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    EXPECT_EQ(entry_name(), "__start");
    EXPECT_EQ(program->entry_functions[0]->entry_kind, 0u);
    // In these version 1.00 shaders the colour is read through a conversion, while the version
    // 3.00 outputs below are used as they are.
    EXPECT_EQ(output(0), "cvt(gl_FragColor)");

    compile(FRAG, "precision mediump float;\nvoid main() { gl_FragData[0] = vec4(1.0); }\n");
    EXPECT_EQ(output(0), "cvt(gl_FragData[0])");

    compile(FRAG, "#version 300 es\nprecision mediump float;\nlayout(location = 0) out vec4 a;\n"
                  "layout(location = 2) out vec4 b[2];\nvoid main() { a = vec4(1.0); b[1] = a; }\n");
    // Outputs beyond location 0 change both the entry's name and its kind, from 0 to 2.
    EXPECT_EQ(entry_name(), "__startMRT");
    EXPECT_EQ(program->entry_functions[0]->entry_kind, 2u);
    EXPECT_EQ(output(0), "a");
    EXPECT_EQ(output(1), "_");
    // The array starts at location 2 and takes one location for each element: b[0] goes to 2 and
    // b[1] to 3, while 1 and 4 stay empty. b[0] is there although only b[1] is written.
    EXPECT_EQ(output(2), "b[0]");
    EXPECT_EQ(output(3), "b[1]");
    EXPECT_EQ(output(4), "_");
    ASSERT_NE(program->entry_functions[0]->entry_outputs->output_types[0], nullptr);
    // The recorded type is highp although the shader's default precision for float is mediump.
    EXPECT_EQ(program->entry_functions[0]->entry_outputs->output_types[0]->precision,
              (uint32_t)CMPBEP_ESSL_PRECISION_HIGHP);
    ASSERT_NE(program->fragment_outputs[2], nullptr);
    // This table is also indexed by location but holds symbols, so both locations of the array
    // lead to the same one.
    EXPECT_EQ(program->fragment_outputs[2], program->fragment_outputs[3]);
}

TEST_F(essl_entry, fragment_depth_becomes_an_inout_parameter)
{
    compile(FRAG, "#version 300 es\nprecision mediump float;\nout vec4 o;\n"
                  "void main() { o = vec4(1.0); gl_FragDepth = 0.5; }\n");
    const cmpbep_essl_symbol *entry = program->entry_functions[0];
    const cmpbep_essl_member *p = static_cast<const cmpbep_essl_member *>(entry->parameters);
    ASSERT_NE(p, nullptr);
    // The question mark cannot occur in a shader identifier, so the name cannot clash with one of
    // the shader's own.
    EXPECT_EQ(std::string(p->name, p->name_length), "?inlined_frag_depth");
    EXPECT_EQ(cmpbep_essl_layout_get(&p->symbol->layout, CMPBEP_ESSL_LAYOUT_DIRECTION), 3u);
    EXPECT_EQ(program->depth_written, 1u);
    // Only the depth is copied in the body; the colour output o is not assigned here, since it is
    // handed over through the output table.
    EXPECT_EQ(entry_body(), "{main(); (?inlined_frag_depth = gl_FragDepth); return}");

    compile(FRAG, "#version 300 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(gl_FragDepth); }\n");
    // Reading gl_FragDepth is enough to get the parameter; only a write sets depth_written.
    EXPECT_NE(program->entry_functions[0]->parameters, nullptr);
    EXPECT_EQ(program->depth_written, 0u);
}

TEST_F(essl_entry, tessellation_patch_outputs)
{
    const std::string head = "#version 320 es\n";
    compile(TESC, head + "layout(vertices = 4) out;\npatch out float p;\n"
                         "void main() { p = 1.0; gl_out[gl_InvocationID].gl_Position = vec4(0.0); }\n");
    // With four output vertices main runs as four invocations, but a patch output exists once for
    // the patch, so the copy is guarded and done by invocation 0 alone.
    EXPECT_EQ(entry_body(), "{main(); bi191(); if((gl_InvocationID == 0); {(p = p)}; _); return}");
    // The variable the shader itself writes has become shared, so invocation 0 can copy a value
    // that another invocation stored.
    EXPECT_EQ(list(CMPBEP_ESSL_LIST_SHARED), (std::vector<std::string>{"p"}));

    compile(TESC, head + "layout(vertices = 1) out;\npatch out float p;\nvoid main() { p = 1.0; }\n");
    // With a single invocation there is nothing to wait for or choose between, so both the call
    // and the test are left out.
    EXPECT_EQ(entry_body(), "{main(); (p = p); return}");
    /* The internal index input is a highp patch input. */
    const cmpbep_essl_symbol *index = global("gl_zuno_IndexBuffer");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(cmpbep_essl_layout_get(&index->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY), 2u);
    EXPECT_EQ(cmpbep_essl_layout_get(&index->layout, CMPBEP_ESSL_LAYOUT_PRECISION), 3u);
    EXPECT_EQ(index->extra_a, (uint32_t)CMPBEP_ESSL_CLASS_PATCH_INPUT);
    EXPECT_EQ(list(CMPBEP_ESSL_LIST_PATCH_INPUTS), (std::vector<std::string>{"gl_zuno_IndexBuffer"}));
}

TEST_F(essl_entry, geometry_gets_two_entries_and_the_copy_function)
{
    compile(GEOM, "#version 320 es\nlayout(triangles) in;\nlayout(points, max_vertices = 1) out;\nout float f;\n"
                  "void main() { f = 1.0; EmitVertex(); }\n");
    EXPECT_EQ(entry_name(0), "__start_geometry_count");
    EXPECT_EQ(entry_name(1), "__start_geometry_output");
    // The loop checks the body only if it meets the function, so the flag is needed to notice that
    // it is not there. The copy sits in a function of its own because a vertex is finished by
    // EmitVertex inside main, and copying after main would be too late.
    bool copy_function = false;
    for (const cmpbep_essl_symbol_cell *c = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; c; c = c->next)
        if (std::string(c->symbol->name, (size_t)c->symbol->name_length) == "__global_to_attribute") {
            copy_function = true;
            EXPECT_EQ(essl_tree_text(static_cast<const cmpbep_essl_node *>(c->symbol->body)), "{(f = f); return}");
        }
    EXPECT_TRUE(copy_function);
    const cmpbep_essl_symbol *index = global("gl_zuno_IndexBufferInGeometry");
    ASSERT_NE(index, nullptr);
    // The index vector has one component for each vertex of the input primitive: 3 for triangles,
    // and 4 for lines_adjacency below.
    EXPECT_EQ(index->type->vector_size, 3u);

    compile(GEOM, "#version 320 es\nlayout(lines_adjacency) in;\nlayout(points, max_vertices = 1) out;\n"
                  "void main() { EmitVertex(); }\n");
    EXPECT_EQ(global("gl_zuno_IndexBufferInGeometry")->type->vector_size, 4u);
}

TEST_F(essl_entry, internal_primitive_id_of_fragment_shaders)
{
    compile(FRAG, "#version 310 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
    EXPECT_FALSE(declared("gl_zuno_PrimitiveID"));
    compile(FRAG, "#version 320 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
    // The two shaders differ only in their version line, so the version alone decides whether the
    // variable is declared.
    EXPECT_TRUE(declared("gl_zuno_PrimitiveID"));
}

TEST_F(essl_entry, compute_entry)
{
    compile(COMP, "#version 310 es\nlayout(local_size_x = 4) in;\nshared float s;\nvoid main() { s = 1.0; }\n");
    EXPECT_EQ(entry_name(), "__start");
    // The shared variable is neither initialised before main nor copied after it.
    EXPECT_EQ(entry_body(), "{main(); return}");
    /* A built-in vector constant the shader reads is declared with its value. */
    compile(COMP, "#version 310 es\nlayout(local_size_x = 4) in;\nuniform int i;\nshared int s;\n"
                  "void main() { s = gl_MaxComputeWorkGroupCount[i]; }\n");
    // The index is a uniform, so the element cannot be picked at compile time. The constant needs
    // storage, filled before main runs.
    EXPECT_EQ(entry_body(), "{(gl_MaxComputeWorkGroupCount = <65535,65535,65535>); main(); return}");
}

} // namespace
