/* The built-in environment: which variables, blocks and constants each
 * version, stage and extension declares, with their types, storage classes
 * and ids, and an arena that runs out while they are declared. */
#include <string>

#include "essl_test_util.h"

// With uint32_t as the underlying type these convert to the version fields without a cast.
enum : uint32_t {
    V100 = CMPBEP_ESSL_VERSION_100,
    V300 = CMPBEP_ESSL_VERSION_300,
    V310 = CMPBEP_ESSL_VERSION_310,
    V320 = CMPBEP_ESSL_VERSION_320,
};

// No shader is parsed here. A test makes a context, sets the version and extensions by hand,
// declares the built-ins and then looks into the scope and the dictionaries they went to.
class essl_builtins : public essl_front_test {
protected:
    /* The built-ins of a version and stage with some extensions enabled. */
    int declare(uint32_t version, uint32_t stage_kind, const std::vector<uint32_t> &enabled = {})
    {
        // A context that cannot be made gives the same 0 as a failed declaration, so callers check
        // for 1 and cover both.
        if (!make(stage_kind))
            return 0;
        // Version and extension behaviours have to be in place before the declaring call, which
        // chooses the names by them.
        ctx->lang->version = version;
        for (uint32_t e : enabled)
            ctx->lang->behaviours[e] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
        // The dictionary passed here receives the members of unnamed blocks, each name leading to
        // its block; per_vertex_blocks looks into it.
        return cmpbep_essl_declare_builtins(ctx->lang, ctx->layout.block_members);
    }
    // Scalar constants live in a dictionary of their own, apart from the global scope that
    // global() searches. A missing name gives null.
    const cmpbep_essl_node *constant(const char *name)
    {
        return static_cast<const cmpbep_essl_node *>(
            cmpbep_strdict_lookup(&ctx->lang->constants, name, (int32_t)strlen(name)));
    }
    // The dictionary holds the extension's number itself in place of a pointer, hence the casts. A
    // name that is not there gives null and so 0, which the tests read as "needs no extension".
    uint32_t gate(const char *name)
    {
        return (uint32_t)(uintptr_t)cmpbep_strdict_lookup(&ctx->lang->gated_names, name, (int32_t)strlen(name));
    }
};

// present and absent are looked up in the global scope, constants and no_constants in the
// dictionary of scalar constants. gl_MaxComputeWorkGroupSize can thus be both present and in
// no_constants: it is a vector and is declared as a symbol.
struct env_case {
    uint32_t version, stage;
    std::vector<uint32_t> extensions;
    std::vector<const char *> present, absent;
    std::vector<std::pair<const char *, int64_t>> constants;
    std::vector<const char *> no_constants;
};

// Several rows repeat a version and stage with an extension added, so the pair shows what the
// extension brings. In a 3.10 fragment shader gl_Layer is absent, and with the geometry shader
// extension it is present along with gl_MaxGeometryOutputVertices.
static const env_case env_cases[] = {
    {V100, FRAG, {},
     {"gl_FragColor", "gl_FragData", "gl_FragCoord", "gl_FrontFacing", "gl_PointCoord", "gl_DepthRange",
      "gl_DepthRangeParameters"},
     {"gl_FragDepth", "gl_Position", "gl_VertexID", "gl_LastFragColorQXR", "gl_SampleID", "gl_NumSamples"},
     {{"gl_MaxDrawBuffers", 1}, {"gl_MaxVaryingVectors", 15}, {"gl_MaxCombinedTextureImageUnits", 96}},
     {"gl_MaxVertexOutputVectors", "gl_MaxSamples"}},
    {V100, VERT, {}, {"gl_Position", "gl_PointSize"}, {"gl_VertexID", "gl_FragColor", "gl_PerVertex"}, {}, {}},
    /* No #version line: 1.00. */
    {CMPBEP_ESSL_VERSION_UNKNOWN, FRAG, {}, {"gl_FragColor"}, {"gl_FragDepth"}, {{"gl_MaxDrawBuffers", 1}}, {}},
    {V100, FRAG, {CMPBEP_ESSL_EXT_QXR_framebuffer_write_100, CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch},
     {"gl_FragDepth", "gl_FragStencil", "gl_LastFragColorQXR"}, {"gl_LastFragDepthQXR"}, {}, {}},
    {V300, FRAG, {}, {"gl_FragDepth", "gl_FragCoord", "gl_FrontFacing", "gl_PointCoord"},
     {"gl_FragColor", "gl_FragData", "gl_HelperInvocation", "gl_VertexID"},
     {{"gl_MaxDrawBuffers", 4}, {"gl_MinProgramTexelOffset", -8}, {"gl_MaxProgramTexelOffset", 7}},
     {"gl_MaxVaryingVectors", "gl_MaxImageUnits"}},
    {V300, VERT, {}, {"gl_VertexID", "gl_InstanceID", "gl_Position", "gl_PointSize"}, {"gl_PerVertex"},
     {{"gl_MaxVertexOutputVectors", 16}}, {}},
    {V300, COMP, {}, {"gl_DepthRange"}, {"gl_WorkGroupSize", "gl_Position"}, {}, {}},
    {V300, FRAG, {CMPBEP_ESSL_EXT_OES_sample_variables, CMPBEP_ESSL_EXT_EXT_shader_pixel_local_storage},
     {"gl_SampleID", "gl_SampleMask", "gl_SampleMaskIn", "gl_SamplePosition", "gl_NumSamples"}, {},
     {{"gl_MaxSamples", 16}, {"gl_MaxShaderPixelLocalStorageSizeEXT", 16}}, {}},
    {V310, FRAG, {}, {"gl_HelperInvocation", "gl_FragDepth"}, {"gl_PrimitiveID", "gl_Layer"},
     {{"gl_MaxImageUnits", 8}, {"gl_MaxFragmentImageUniforms", 8}, {"gl_MaxCombinedShaderOutputResources", 47}},
     {"gl_MaxPatchVertices", "gl_MaxGeometryOutputVertices", "gl_MaxTessControlImageUniforms"}},
    {V310, FRAG, {CMPBEP_ESSL_EXT_OES_geometry_shader}, {"gl_PrimitiveID", "gl_Layer"}, {},
     {{"gl_MaxGeometryOutputVertices", 256}}, {}},
    {V310, COMP, {},
     {"gl_NumWorkGroups", "gl_WorkGroupSize", "gl_WorkGroupID", "gl_LocalInvocationID", "gl_GlobalInvocationID",
      "gl_LocalInvocationIndex", "gl_MaxComputeWorkGroupSize", "gl_MaxComputeWorkGroupCount"},
     {"gl_Position", "gl_FragDepth"}, {{"gl_MaxComputeUniformComponents", 1024}, {"gl_MaxVertexImageUniforms", 0}},
     {"gl_MaxComputeWorkGroupSize"}},
    /* Tessellation variables exist in their stages; the constants only with the extension. */
    {V310, TESC, {}, {"gl_in", "gl_out", "gl_PatchVerticesIn", "gl_TessLevelOuter", "gl_InvocationID"},
     {"gl_TessCoord", "gl_BoundingBoxOES", "gl_BoundingBox"}, {}, {"gl_MaxPatchVertices"}},
    {V310, TESC, {CMPBEP_ESSL_EXT_OES_tessellation_shader}, {"gl_in"}, {},
     {{"gl_MaxPatchVertices", 32}, {"gl_MaxTessGenLevel", 64}, {"gl_MaxTessPatchComponents", 120}}, {}},
    {V310, TESE, {}, {"gl_in", "gl_TessCoord", "gl_PerVertex", "gl_Position", "gl_TessLevelInner"},
     {"gl_out", "gl_InvocationID"}, {}, {}},
    {V320, GEOM, {},
     {"gl_in", "gl_PerVertex", "gl_Position", "gl_InvocationID", "gl_PrimitiveIDIn", "gl_PrimitiveID", "gl_Layer",
      "gl_NumSamples"},
     {"gl_out", "gl_TessCoord"},
     {{"gl_MaxGeometryOutputVertices", 256}, {"gl_MaxTessControlImageUniforms", 0}, {"gl_MaxSamples", 16},
      {"gl_MaxPatchVertices", 32}},
     {}},
    {V300, VERT, {CMPBEP_ESSL_EXT_OVR_multiview2}, {"gl_ViewID_OVR"}, {"gl_zuno_ViewID"}, {}, {}},
    {V300, FRAG, {CMPBEP_ESSL_EXT_OVR_multiview2}, {"gl_ViewID_OVR", "gl_zuno_ViewID"}, {}, {}, {}},
};

TEST_F(essl_builtins, environment_by_version_and_stage)
{
    for (const env_case &c : env_cases) {
        // The loop runs over plain numbers, so a failure message needs the version and stage to
        // point to its row.
        SCOPED_TRACE(testing::Message() << "version " << c.version << " stage " << c.stage);
        ASSERT_EQ(declare(c.version, c.stage, c.extensions), 1);
        for (const char *name : c.present)
            EXPECT_NE(global(name), nullptr) << name;
        for (const char *name : c.absent)
            EXPECT_EQ(global(name), nullptr) << name;
        for (const auto &k : c.constants) {
            const cmpbep_essl_node *n = constant(k.first);
            ASSERT_NE(n, nullptr) << k.first;
            EXPECT_EQ(n->value.slots[0].s64, k.second) << k.first;
            // Comparing pointers is enough, because the type cache hands out one object for a
            // given basic type.
            EXPECT_EQ(n->type, cmpbep_essl_type_basic_highp(ctx->types, CMPBEP_ESSL_KIND_INT, 1)) << k.first;
            // A constant must not be a symbol as well, or the same name would be found in two
            // places.
            EXPECT_EQ(global(k.first), nullptr) << k.first;
        }
        for (const char *name : c.no_constants)
            EXPECT_EQ(constant(name), nullptr) << name;
        // Declaring the environment must not leave messages in the log, or they would show up in
        // front of the user's own.
        EXPECT_EQ(log_text(), "");
    }
}

TEST_F(essl_builtins, variables_of_a_fragment_shader)
{
    ASSERT_EQ(declare(V100, FRAG), 1);
    // An array value of 0 marks a variable that is not an array. gl_FragData has one element, in
    // line with the gl_MaxDrawBuffers of 1 that the table above expects for version 1.00.
    struct var_case {
        const char *name;
        uint32_t kind, size, precision, array, read_only, storage_class, id;
    } cases[] = {
        {"gl_FragColor", CMPBEP_ESSL_KIND_FLOAT, 4, 2, 0, 0, 20, 66},
        {"gl_FragData", CMPBEP_ESSL_KIND_FLOAT, 4, 3, 1, 0, 20, 67},
        {"gl_FragCoord", CMPBEP_ESSL_KIND_FLOAT, 4, 3, 0, 1, 25, 42},
        {"gl_FrontFacing", CMPBEP_ESSL_KIND_BOOL, 1, 2, 0, 1, 25, 39}, /* lowp is stored as mediump */
        {"gl_PointCoord", CMPBEP_ESSL_KIND_FLOAT, 2, 2, 0, 1, 25, 41},
    };
    for (const var_case &c : cases) {
        const cmpbep_essl_symbol *s = global(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        const cmpbep_essl_type *t = s->type;
        if (c.array) {
            EXPECT_EQ(t->kind, CMPBEP_ESSL_KIND_ARRAY) << c.name;
            EXPECT_EQ(t->count, c.array) << c.name;
            // From here on the checks look at the element, so kind, size, precision and the
            // read-only flag of gl_FragData are those of its vec4.
            t = t->element;
        }
        EXPECT_EQ(t->kind, c.kind) << c.name;
        EXPECT_EQ(t->vector_size, c.size) << c.name;
        EXPECT_EQ(t->precision, c.precision) << c.name;
        /* Read-only variables have their own qualified type: assignments
         * to them are refused. */
        EXPECT_EQ(t->qualifiers[0] & CMPBEP_ESSL_TYPE_READ_ONLY, c.read_only) << c.name;
        // For a variable, extra_a holds the storage class and extra_c the id of the built-in.
        EXPECT_EQ(s->extra_a, c.storage_class) << c.name;
        EXPECT_EQ((uint32_t)s->extra_c, c.id) << c.name;
        EXPECT_EQ(cmpbep_essl_symbol_kind(s), CMPBEP_ESSL_SYMBOL_VARIABLE);
        EXPECT_EQ(cmpbep_essl_symbol_category(s), CMPBEP_ESSL_CATEGORY_BUILTIN);
        EXPECT_EQ(gate(c.name), 0u) << c.name;
    }
    /* The precision the layout declares stays there (lowp), the type holds
     * the stored one. */
    EXPECT_EQ(cmpbep_essl_layout_get(&global("gl_FrontFacing")->layout, CMPBEP_ESSL_LAYOUT_PRECISION), 1u);
    /* gl_DepthRange: a struct declared in the global scope. */
    const cmpbep_essl_symbol *range = global("gl_DepthRange");
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->extra_a, 4u);
    EXPECT_EQ(range->extra_c, 91);
    EXPECT_EQ(range->type->kind, CMPBEP_ESSL_KIND_STRUCT);
    // The struct belongs to the global scope like a user's own type, which is why its name can be
    // found there as a type name below.
    EXPECT_EQ(range->type->scope, ctx->lang->global_scope);
    const cmpbep_essl_symbol *name = global("gl_DepthRangeParameters");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(cmpbep_essl_symbol_kind(name), CMPBEP_ESSL_SYMBOL_TYPE_NAME);
    // The variable and the type name are compared by structure, so they need not share one type
    // object.
    EXPECT_TRUE(cmpbep_essl_type_equal(name->type, range->type, 0));
    std::vector<std::string> fields;
    for (const cmpbep_essl_member *m = range->type->members; m; m = m->next) {
        // Names are stored with a length, and the string is built from both rather than relying on
        // a terminator.
        fields.push_back(std::string(m->name, m->name_length));
        EXPECT_EQ(m->type->precision, 3u);
        // The name has just been added, so size() - 1 is this member's position: 0 for near, 1 for
        // far and 2 for diff.
        EXPECT_EQ(m->index, fields.size() - 1);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"near", "far", "diff"}));

    /* 3.x: gl_FragDepth can be written, gl_FragCoord cannot. */
    ASSERT_EQ(declare(V300, FRAG), 1);
    EXPECT_EQ(global("gl_FragDepth")->type->qualifiers[0], 0);
    EXPECT_EQ(global("gl_FragCoord")->type->qualifiers[0] & CMPBEP_ESSL_TYPE_READ_ONLY, CMPBEP_ESSL_TYPE_READ_ONLY);
    EXPECT_EQ(cmpbep_essl_layout_get(&global("gl_FrontFacing")->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION), 2u);
}

TEST_F(essl_builtins, compute_and_constant_rows)
{
    ASSERT_EQ(declare(V310, COMP), 1);
    // A vector constant is a symbol with const storage whose body points to a constant node,
    // unlike the scalar ones, which are found through constant().
    const cmpbep_essl_symbol *size = global("gl_MaxComputeWorkGroupSize");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->type, cmpbep_essl_type_basic_highp(ctx->types, CMPBEP_ESSL_KIND_INT, 3));
    EXPECT_EQ(cmpbep_essl_layout_storage(&size->layout), CMPBEP_ESSL_STORAGE_CONST);
    EXPECT_EQ(size->extra_a, 0u);
    const cmpbep_essl_node *init = static_cast<const cmpbep_essl_node *>(size->body);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(cmpbep_essl_node_kind(init), CMPBEP_ESSL_NODE_CONSTANT);
    // Each component has its own slot in the node, in order; the next check reads slot 2, the z
    // component of the group count.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(init->value.slots[i].s64, 128);
    EXPECT_EQ(static_cast<const cmpbep_essl_node *>(global("gl_MaxComputeWorkGroupCount")->body)->value.slots[2].s64,
              65535);

    // gl_WorkGroupSize has const storage, since the shader's own layout fixes its value, while
    // gl_NumWorkGroups is an input that is known only at dispatch.
    const cmpbep_essl_symbol *wg = global("gl_WorkGroupSize");
    EXPECT_EQ(wg->type->kind, CMPBEP_ESSL_KIND_INT);
    EXPECT_EQ(wg->type->is_unsigned, 1u);
    EXPECT_EQ(wg->type->vector_size, 3u);
    EXPECT_EQ(wg->type->qualifiers[0] & CMPBEP_ESSL_TYPE_READ_ONLY, CMPBEP_ESSL_TYPE_READ_ONLY);
    EXPECT_EQ(cmpbep_essl_layout_storage(&wg->layout), CMPBEP_ESSL_STORAGE_CONST);
    EXPECT_EQ(cmpbep_essl_layout_storage(&global("gl_NumWorkGroups")->layout), CMPBEP_ESSL_STORAGE_IN);
    EXPECT_EQ(global("gl_LocalInvocationIndex")->type->vector_size, 1u);
}

TEST_F(essl_builtins, per_vertex_blocks)
{
    /* Tessellation control: gl_in of 32 and an unsized gl_out, both the
     * named block with an input member id. */
    ASSERT_EQ(declare(V310, TESC, {CMPBEP_ESSL_EXT_OES_tessellation_shader}), 1);
    const cmpbep_essl_symbol *in = global("gl_in"), *out = global("gl_out");
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->type->kind, CMPBEP_ESSL_KIND_ARRAY);
    // The length equals the gl_MaxPatchVertices of 32 that the table expects with this extension.
    EXPECT_EQ(in->type->count, 32u);
    // The length of gl_out depends on the vertices layout the shader has yet to declare, so the
    // array stays unresolved and has no size expression to evaluate.
    EXPECT_EQ(out->type->kind, CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY);
    EXPECT_EQ(out->type->size_expr, nullptr);
    for (const cmpbep_essl_symbol *s : {in, out}) {
        const cmpbep_essl_type *block = s->type->element;
        EXPECT_EQ(block->kind, CMPBEP_ESSL_KIND_INTERFACE_BLOCK);
        EXPECT_EQ(std::string(block->name, block->name_length), "gl_PerVertex");
        EXPECT_EQ(block->instance_name, 1u);
        // Inside these named blocks the first member has the id 70, while the first member of the
        // unnamed evaluation block further down has 64, the id of gl_Position.
        EXPECT_EQ(block->members->builtin_id, 70u);
        EXPECT_EQ((uint32_t)s->extra_c, 74u);
        // The temporary string gives gate() a terminated copy of the name, and it lives until the
        // comparison is done.
        EXPECT_EQ(gate(std::string(s->name, s->name_length).c_str()), CMPBEP_ESSL_EXT_OES_tessellation_shader);
    }
    EXPECT_EQ(in->type->element->block_storage, CMPBEP_ESSL_BLOCK_INPUT);
    EXPECT_EQ(in->extra_a, 5u);
    EXPECT_EQ(out->type->element->block_storage, CMPBEP_ESSL_BLOCK_OUTPUT);
    EXPECT_EQ(out->extra_a, 6u);
    // Storage class 8 is also what bounding_box expects for gl_BoundingBox, another value that a
    // control shader writes once per patch.
    EXPECT_EQ(global("gl_TessLevelOuter")->extra_a, 8u);
    EXPECT_EQ(cmpbep_essl_layout_get(&global("gl_TessLevelOuter")->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY), 2u);

    /* Evaluation: the output block is unnamed, gl_Position reaches it. */
    ASSERT_EQ(declare(V310, TESE), 1);
    const cmpbep_essl_symbol *block = global("gl_PerVertex"), *position = global("gl_Position");
    ASSERT_TRUE(block && position);
    // The symbol is found as gl_PerVertex although the block type has no name of its own, unlike
    // the type behind gl_in.
    EXPECT_EQ(block->type->name, nullptr);
    EXPECT_EQ(block->type->members->builtin_id, 64u);
    EXPECT_EQ(block->extra_a, 6u);
    // A member of an unnamed block is visible as a global in its own right. Its category is then
    // variable rather than built-in, and it takes over the storage class of the block.
    EXPECT_EQ(cmpbep_essl_symbol_category(position), CMPBEP_ESSL_CATEGORY_VARIABLE);
    EXPECT_EQ(position->extra_a, 6u);
    // The dictionary leads from the member name to the block symbol itself; 11 is the length of
    // gl_Position.
    EXPECT_EQ(cmpbep_strdict_lookup(ctx->layout.block_members, "gl_Position", 11), block);
    EXPECT_EQ(global("gl_TessLevelInner")->extra_a, 7u);

    /* 320 vertex: gl_PointSize and gl_Position are members of the output
     * block and variables of category 1 found through the dictionary. */
    ASSERT_EQ(declare(V320, VERT), 1);
    block = global("gl_PerVertex");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->extra_a, 17u);
    // The order in the block is not that of the ids: gl_PointSize comes first with id 65 and
    // gl_Position second with 64. Code that walks the members must go by index.
    const cmpbep_essl_member *size = block->type->members, *pos = size->next;
    EXPECT_EQ(std::string(size->name), "gl_PointSize");
    EXPECT_EQ(size->index, 0u);
    EXPECT_EQ(size->builtin_id, 65u);
    EXPECT_EQ(std::string(pos->name), "gl_Position");
    EXPECT_EQ(pos->index, 1u);
    EXPECT_EQ(pos->builtin_id, 64u);
    for (const char *name : {"gl_Position", "gl_PointSize"}) {
        EXPECT_EQ(cmpbep_essl_symbol_category(global(name)), CMPBEP_ESSL_CATEGORY_VARIABLE) << name;
        EXPECT_EQ(cmpbep_strdict_lookup(ctx->layout.block_members, name, (int32_t)strlen(name)), block) << name;
    }
    /* Without output blocks they are ordinary built-ins. */
    ASSERT_EQ(declare(V310, VERT), 1);
    EXPECT_EQ(global("gl_PerVertex"), nullptr);
    EXPECT_EQ(cmpbep_essl_symbol_category(global("gl_Position")), CMPBEP_ESSL_CATEGORY_BUILTIN);
    // Version 3.10 has no output block here, so the dictionary must be empty; an entry surviving
    // from the 3.20 environment above would be caught.
    EXPECT_EQ(cmpbep_strdict_count(ctx->layout.block_members), 0u);
}

TEST_F(essl_builtins, bounding_box)
{
    /* 320: one variable, also reached by the enabled extension's name. */
    ASSERT_EQ(declare(V320, TESC, {CMPBEP_ESSL_EXT_OES_primitive_bounding_box}), 1);
    const cmpbep_essl_symbol *box = global("gl_BoundingBox");
    ASSERT_NE(box, nullptr);
    // Both names lead to the same symbol, so a use through either is a use of one variable. The
    // EXT name stays unknown because only the OES extension was enabled.
    EXPECT_EQ(global("gl_BoundingBoxOES"), box);
    EXPECT_EQ(global("gl_BoundingBoxEXT"), nullptr);
    // The two elements are the minimum and maximum corners of the box.
    EXPECT_EQ(box->type->count, 2u);
    EXPECT_EQ(box->extra_a, 8u);
    EXPECT_EQ(box->extra_c, 63);
    // The name is part of 3.20 itself, so it has no gate even though the extension is enabled.
    EXPECT_EQ(gate("gl_BoundingBox"), 0u);
    /* Before 320, one gated variable per enabled extension. */
    ASSERT_EQ(declare(V310, TESC,
                      {CMPBEP_ESSL_EXT_OES_primitive_bounding_box, CMPBEP_ESSL_EXT_EXT_primitive_bounding_box}),
              1);
    EXPECT_EQ(global("gl_BoundingBox"), nullptr);
    ASSERT_TRUE(global("gl_BoundingBoxOES") && global("gl_BoundingBoxEXT"));
    // With both extensions enabled each name has a symbol of its own, and each is tied to the
    // extension that brought it.
    EXPECT_NE(global("gl_BoundingBoxOES"), global("gl_BoundingBoxEXT"));
    EXPECT_EQ(gate("gl_BoundingBoxEXT"), CMPBEP_ESSL_EXT_EXT_primitive_bounding_box);
}

TEST_F(essl_builtins, extension_constants_and_gates)
{
    ASSERT_EQ(declare(V300, FRAG, {CMPBEP_ESSL_EXT_EXT_YUV_target}), 1);
    const cmpbep_essl_node *itu = constant("itu_709");
    ASSERT_NE(itu, nullptr);
    EXPECT_EQ(itu->value.slots[0].s64, 2);
    // These constants have an opaque kind of their own and not int, so the kind is checked along
    // with the value.
    EXPECT_EQ(itu->type->kind, CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT);
    EXPECT_EQ(itu->type->precision, 3u);
    EXPECT_EQ(constant("itu_601_full_range")->value.slots[0].s64, 1);
    // One dictionary of gates serves constants and variables alike. The 0 for gl_MaxDrawBuffers
    // after it shows that enabling an extension does not gate the names of the core language.
    EXPECT_EQ(gate("itu_601"), CMPBEP_ESSL_EXT_EXT_YUV_target);
    EXPECT_EQ(gate("gl_MaxDrawBuffers"), 0u);

    ASSERT_EQ(declare(V310, GEOM, {CMPBEP_ESSL_EXT_OES_geometry_shader}), 1);
    EXPECT_EQ(gate("gl_MaxGeometryOutputVertices"), CMPBEP_ESSL_EXT_OES_geometry_shader);
    EXPECT_EQ(gate("gl_in"), CMPBEP_ESSL_EXT_OES_geometry_shader);
    // In the same environment gl_in needs the extension and gl_Position does not, so gates are
    // kept for each name and not for the stage.
    EXPECT_EQ(gate("gl_Position"), 0u);

    /* Multiview: fragment shaders read the view through an internal
     * input unless uniforms are paged. */
    ASSERT_TRUE(make(FRAG));
    options.paged_uniforms = 1;
    ctx->lang->version = V300;
    // The behaviour warn makes the names available just as enable does.
    ctx->lang->behaviours[CMPBEP_ESSL_EXT_OVR_multiview2] = CMPBEP_ESSL_BEHAVIOUR_WARN;
    ASSERT_EQ(cmpbep_essl_declare_builtins(ctx->lang, ctx->layout.block_members), 1);
    EXPECT_EQ(global("gl_zuno_ViewID"), nullptr);
    const cmpbep_essl_symbol *view = global("gl_ViewID_OVR");
    ASSERT_NE(view, nullptr);
    // The view id has the storage class of the other fragment inputs, such as gl_FragCoord, and is
    // read directly. The last row of the table has the same version, stage and extension without
    // paging, and there gl_zuno_ViewID exists too.
    EXPECT_EQ(view->extra_a, 25u);
    EXPECT_EQ(view->type->is_unsigned, 1u);
    EXPECT_EQ(view->type->qualifiers[0] & CMPBEP_ESSL_TYPE_READ_ONLY, CMPBEP_ESSL_TYPE_READ_ONLY);
}

/* An arena that runs out at any point: the declarations fail with the
 * log marked out of memory, and succeed once enough memory is there. */
TEST_F(essl_builtins, out_of_memory_at_every_step)
{
    int succeeded = 0, failures = 0;
    // Each round allows one more allocation than the one before, so the failure moves through the
    // declarations until they fit. The bound of 40 keeps the loop finite, and reaching it leaves
    // succeeded at 0 for the check at the end.
    for (int blocks = 0; blocks < 40 && !succeeded; ++blocks) {
        ASSERT_TRUE(make(TESC));
        ctx->lang->version = V320;
        ctx->lang->behaviours[CMPBEP_ESSL_EXT_OES_primitive_bounding_box] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
        // The limit is set only after the context exists, so the failures fall in the declaring
        // call and not in the setup.
        fail_after(blocks);
        succeeded = cmpbep_essl_declare_builtins(ctx->lang, ctx->layout.block_members);
        // The limit is lifted at once, because the new pool and the next context need memory
        // again.
        fail_after(-1);
        if (!succeeded) {
            failures++;
            // A return of 0 alone would not tell running out of memory from another failure, so
            // the log has to say it.
            EXPECT_EQ(log.out_of_memory, 1u) << blocks;
        }
        // The order matters: the context is released while its pool still exists, then the pool
        // gives its blocks back, and only then is the allocator reset and a new pool set up on it.
        // Clearing ctx keeps the released context from being used again.
        cmpbep_essl_context_release(ctx);
        ctx = nullptr;
        cmpbep_pool_free_all(&pool);
        cmpbep_allocator_init(&allocator, test_alloc, test_free); /* the flag is sticky */
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
    }
    EXPECT_TRUE(succeeded);
    // Without at least one failure the limit would never have been hit, and the test would pass
    // without showing anything.
    EXPECT_GT(failures, 0);
}
