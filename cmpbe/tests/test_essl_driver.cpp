/* The front-end driver: the phases end to end, the main() and stage rules,
 * the global symbols sorted into the program's lists, loop rotation, the
 * source strings it is given, and out of memory told apart from invalid
 * shaders. The rules run on trees made here where the parser would make
 * them. */
#include <string>

#include "essl_test_util.h"

// Builds a front-end context for one shader stage, adds functions and variables to it by hand, and
// runs the step that turns the tree into a program. A test calls front first, since it makes the
// context, the global scope and the root that the other helpers write to; then it adds symbols and
// sets flags; then finish reads all of that at once. Results are checked on the returned program,
// the log text and nodes changed in place. Three tests go round these helpers and start from real
// source, to cover the phases, string lengths and failing memory.
class essl_driver : public essl_front_test {
protected:
    // The translation unit from the last front; function appends to it and finish hands it over,
    // so both need a front that succeeded.
    cmpbep_essl_node *root = nullptr;

    /* The context through the parse of a source that declares nothing, so
     * that tests add what the parser would have declared. */
    void front(uint32_t stage_kind, const char *version_line = "", const std::vector<uint32_t> &enabled = {})
    {
        // The version goes in as source text, so it is settled by the same preprocessing a real
        // shader gets. Starting again also empties the log, which is why one test can call front
        // several times and compare the whole log after each.
        ASSERT_TRUE(make(stage_kind, {version_line}));
        ASSERT_EQ(cmpbep_essl_pp_run(&ctx->pp), 1);
        // Writing the behaviour directly touches just this one entry; unlike an #extension
        // directive it does not switch on a twin. It is done before the built-ins are declared and
        // the parse runs, so both see it.
        for (uint32_t e : enabled)
            ctx->lang->behaviours[e] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
        ASSERT_EQ(cmpbep_essl_builtin_functions_init(&ctx->parser), 1);
        // The built-in variables have to be in the global scope before a test names one: reference
        // and assign use the looked-up symbol without a null check.
        ASSERT_EQ(cmpbep_essl_declare_builtins(ctx->lang, ctx->layout.block_members), 1);
        // Sources given to front hold at most a version line, extension directives and layout
        // declarations, so the root has no functions until a test adds them.
        root = cmpbep_essl_parse(&ctx->parser);
        ASSERT_NE(root, nullptr);
    }
    cmpbep_essl_type *type(uint32_t kind, uint32_t size = 1)
    {
        return cmpbep_essl_type_basic_highp(ctx->types, kind, size);
    }
    /* A defined function, declared and appended to the unit. */
    cmpbep_essl_symbol *function(const char *name, uint32_t return_kind = CMPBEP_ESSL_KIND_VOID,
                                 cmpbep_essl_node *body = nullptr)
    {
        cmpbep_essl_symbol *f = cmpbep_essl_symbol_new_kind2(&pool, name, (int32_t)strlen(name),
                                                             type(return_kind), nullptr, 5);
        // A body on the symbol is what makes a function count as defined. Callers that do not care
        // about statements get an empty block; main_rules clears the field afterwards to get a
        // function that is only declared.
        f->body = body ? body : cmpbep_essl_node_new_block(&pool);
        // Looked up before the insert below, since afterwards the name could lead to f itself and
        // the link would make a ring. Linking a second main to the first is how main_rules builds
        // an overload.
        cmpbep_essl_symbol *earlier = global(name);
        if (earlier)
            f->link = earlier;
        cmpbep_symtab_insert(ctx->lang->global_scope, name, (int32_t)strlen(name), f);
        cmpbep_essl_node *definition = cmpbep_essl_node_new_function_definition(&pool, f);
        // The definition node and the symbol share one body node, not two copies, so a change made
        // in place through either is seen through both.
        definition->children[0] = static_cast<cmpbep_essl_node *>(f->body);
        cmpbep_essl_node_append_child(&log, root, definition, &pool);
        return f;
    }
    // Puts a global variable straight into the global scope, with no declaration node in the tree.
    // That is enough for it to appear on the program's lists, which are filled from the scope's
    // symbols.
    cmpbep_essl_symbol *variable(const char *name, uint32_t storage_class, uint32_t kind = CMPBEP_ESSL_KIND_FLOAT)
    {
        cmpbep_essl_symbol *v = cmpbep_essl_symbol_new_cstr(&pool, name, (int32_t)strlen(name), type(kind),
                                                            CMPBEP_ESSL_CATEGORY_BUILTIN, storage_class, 0, 0);
        cmpbep_symtab_insert(ctx->lang->global_scope, name, (int32_t)strlen(name), v);
        return v;
    }
    // Runs the steps after the parse on the current root. Null means the shader was refused, with
    // the reason in log_text(); a warning alone still gives a program.
    cmpbep_essl_program *finish()
    {
        return cmpbep_essl_program_from_root(ctx, root);
    }
    // Returns the names in list order, so a comparison checks the order as well as the membership.
    // Each name is cut by its stored length instead of relying on a terminator.
    std::vector<std::string> list(const cmpbep_essl_program *p, uint32_t which)
    {
        std::vector<std::string> names;
        for (const cmpbep_essl_symbol_cell *c = p->lists[which]; c; c = c->next)
            names.push_back(std::string(c->symbol->name, (size_t)c->symbol->name_length));
        return names;
    }
    // Stands in for a use of the variable in the source. This bit and the one set by assign are in
    // different fields and neither implies the other: the gl_Position warning goes away with this
    // bit alone, while the colour output rule is triggered with the assigned bit. The name must be
    // declared for the current stage and version.
    void reference(const char *name) { global(name)->qualifier_bits |= CMPBEP_ESSL_SYMBOL_REFERENCED; }
    void assign(const char *name) { global(name)->assigned_bits |= CMPBEP_ESSL_SYMBOL_ASSIGNED; }
};

/* The phases that exist run from source to the main() rule. */
TEST_F(essl_driver, compiles_source_through_the_phases)
{
    // Two source strings make the expected position worth checking: strings count from 0 and lines
    // from 1 within each string, so the stray character on the second line of the second string is
    // reported at 1:2. The 64 in the message is the character code of @.
    ASSERT_TRUE(make(FRAG, {"#version 300 es\n", "precision mediump float;\nvoid main() { @ }\n"}));
    EXPECT_EQ(cmpbep_essl_compile(ctx), nullptr);
    EXPECT_EQ(log_text(), "1:2: L0001: Unknown character '@'(64)\n");

    ASSERT_TRUE(make(FRAG, {"#version 300 es\nvoid main() {}\n"}));
    EXPECT_NE(cmpbep_essl_compile(ctx), nullptr);
    EXPECT_EQ(log_text(), "");
    ASSERT_TRUE(make(FRAG, {"#version 300 es\nvoid f() {}\n"}));
    EXPECT_EQ(cmpbep_essl_compile(ctx), nullptr);
    EXPECT_EQ(log_text(), "0:1: L0009: Missing main() function for shader\n");
    // A refused shader still leaves the language context readable, with its version settled and
    // its built-ins declared.
    EXPECT_EQ(ctx->lang->version, (uint32_t)CMPBEP_ESSL_VERSION_300);
    EXPECT_NE(global("gl_FragDepth"), nullptr);

    /* Stopping after a phase. */
    ASSERT_TRUE(make(FRAG, {"#version 300 es\nvoid main() {}\n"}));
    cmpbep_essl_program *program;
    // A result of 1 says that the requested phases ran, not that there is a program: stopping
    // after the parse leaves the tree in ctx->root.
    EXPECT_EQ(cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_PARSE, &program), 1);
    // The variable was never initialised, so this also shows that run_phases itself stores null
    // when it stops early.
    EXPECT_EQ(program, nullptr);
    ASSERT_NE(ctx->root, nullptr);
    EXPECT_EQ(cmpbep_essl_node_kind(ctx->root), CMPBEP_ESSL_NODE_TRANSLATION_UNIT);
    // The translation unit carries the global scope in its operand, which ties the tree to the
    // symbols declared in it.
    EXPECT_EQ(ctx->root->op.ptr, ctx->lang->global_scope);
}

TEST_F(essl_driver, main_rules)
{
    front(FRAG);
    EXPECT_EQ(finish(), nullptr);
    EXPECT_EQ(log_text(), "0:1: L0009: Missing main() function for shader\n");

    /* A declared main without a body is no entry point either. */
    front(FRAG);
    // Only the symbol loses its body. The definition node in the tree keeps its block, so the
    // refusal shows that the symbol's field decides.
    function("main")->body = nullptr;
    EXPECT_EQ(finish(), nullptr);
    EXPECT_EQ(log_text(), "0:1: L0009: Missing main() function for shader\n");

    front(FRAG);
    function("main");
    // The second call links its symbol to the first, and both have bodies.
    function("main");
    EXPECT_EQ(finish(), nullptr);
    // Only the text after the position is matched here, so the place the message points to is not
    // pinned by this test.
    EXPECT_NE(log_text().find("S0029: main() has been overloaded\n"), std::string::npos) << log_text();

    front(FRAG);
    function("main", CMPBEP_ESSL_KIND_INT);
    EXPECT_EQ(finish(), nullptr);
    EXPECT_NE(log_text().find("S0029: Signature mismatch for main()\n"), std::string::npos) << log_text();

    /* A parameter: refused, unless GL_QXR_jump is usable. */
    for (int jump = 0; jump < 2; ++jump) {
        // The first pass leaves the extension off and expects a refusal; the second switches it on
        // and expects a program. Everything else is the same in both passes.
        front(FRAG, "", jump ? std::vector<uint32_t>{CMPBEP_ESSL_EXT_QXR_jump} : std::vector<uint32_t>{});
        cmpbep_essl_symbol *main_fn = function("main");
        // The parameter is attached to the symbol after the definition was appended; it counts
        // because finish is what examines the signature.
        main_fn->parameters = cmpbep_essl_member_new(&pool, type(CMPBEP_ESSL_KIND_INT), nullptr, "x", 1, nullptr, 1);
        cmpbep_essl_program *p = finish();
        // The first pass leaves the loop body just below, so the checks on the generated entry run
        // in the second pass only.
        EXPECT_EQ(p != nullptr, jump == 1) << log_text();
        if (!p)
            continue;
        /* The generated entry calls main, passing its parameter on. */
        const cmpbep_essl_symbol *entry = p->entry_functions[0];
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::string(entry->name, (size_t)entry->name_length), "__start");
        // The entry is a separate symbol with its own name and a marking bit; main stays an
        // ordinary function that it calls.
        EXPECT_NE(entry->kind_bits & CMPBEP_ESSL_SYMBOL_GENERATED_ENTRY, 0u);
        const cmpbep_essl_member *forwarded = static_cast<const cmpbep_essl_member *>(entry->parameters);
        ASSERT_NE(forwarded, nullptr);
        EXPECT_EQ(std::string(forwarded->name, forwarded->name_length), "x");
        // The entry has a parameter of the same name as main's and hands it over as the call's
        // argument. Without a parameter the call would print as main().
        EXPECT_EQ(essl_tree_text(static_cast<const cmpbep_essl_node *>(entry->body)), "{main(x); return}");
    }
}

TEST_F(essl_driver, vertex_position_warning)
{
    front(VERT, "#version 300 es\n");
    function("main");
    ASSERT_NE(finish(), nullptr);
    // This is a warning, so finish still returns a program; the count in the log is checked as
    // well as the text.
    EXPECT_EQ(log_text(), "0:1: Warning: Vertex shader where gl_Position isn't written\n");
    EXPECT_EQ(log.warnings, 1u);

    front(VERT, "#version 300 es\n");
    function("main");
    // Marking the built-in as referenced is enough to silence the warning; no assignment is
    // recorded here.
    reference("gl_Position");
    ASSERT_NE(finish(), nullptr);
    EXPECT_EQ(log_text(), "");
}

/* Every list holds its symbols from the last declared to the first. */
TEST_F(essl_driver, global_symbols_by_storage_class)
{
    front(FRAG, "#version 300 es\n");
    function("main");
    // The second argument is the storage class, and the lists below show where each one ends up: 4
    // on the uniforms, 18 on the fragment inputs, 0 on the globals, 2 on the shared variables, 26
    // on the storage buffers and 3 on the others.
    variable("a", 4);
    variable("b", 4);
    variable("c", 4);
    variable("v", 18);
    variable("g", 0);
    // Same storage class as g, yet expected among the uniforms: the atomic counter type decides
    // before the class does.
    variable("counter", 0, CMPBEP_ESSL_KIND_ATOMIC_UINT);
    // Again class 0, but the uniform_list flag moves it to the uniforms, so g is the only one of
    // the three left on the globals.
    variable("marked", 0)->uniform_list = 1;
    variable("s", 2);
    variable("sb", 26);
    variable("x", 3);
    variable("late", 4);
    cmpbep_essl_program *p = finish();
    ASSERT_NE(p, nullptr) << log_text();
    // Reading from the back gives the order of declaration: the built-in gl_DepthRange came first,
    // then a, b, c, counter and marked. The variable late was declared after symbols of other
    // classes and still comes first, so classes in between do not disturb the order.
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_UNIFORMS),
              (std::vector<std::string>{"late", "marked", "counter", "c", "b", "a", "gl_DepthRange"}));
    /* The entry rewriting made the fragment built-in inputs fragment inputs. */
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_FRAGMENT_INPUTS),
              (std::vector<std::string>{"gl_FragCoord", "gl_FrontFacing", "gl_PointCoord", "v"}));
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_GLOBALS), (std::vector<std::string>{"g"}));
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_SHARED), (std::vector<std::string>{"s"}));
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_STORAGE_BUFFERS), (std::vector<std::string>{"sb"}));
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_FRAGMENT_OUTPUTS), (std::vector<std::string>{"gl_FragDepth"}));
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_OTHERS), (std::vector<std::string>{"x"}));
    /* Functions and type names are on no symbol list. */
    for (uint32_t l = 0; l < CMPBEP_ESSL_LIST_FUNCTIONS; ++l)
        for (const std::string &name : list(p, l))
            EXPECT_TRUE(name != "main" && name != "gl_DepthRangeParameters") << name;

    /* Members of built-in blocks are reached through their block; a symbol
     * with several names is listed once. */
    front(VERT, "#version 320 es\n");
    function("main");
    reference("gl_Position");
    p = finish();
    ASSERT_NE(p, nullptr) << log_text();
    // gl_Position was referenced but is not listed by itself; gl_PerVertex stands for it. In
    // version 3.00, where there is no such block, test_essl_entry.cpp finds gl_Position and
    // gl_PointSize listed singly.
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_VERTEX_OUTPUTS),
              (std::vector<std::string>{"gl_PerVertex", "gl_zuno_XFB_Position", "gl_zuno_XFB_PointSize"}));
    front(CMPBEP_STAGE_TESS_CONTROL, "#version 320 es\nlayout(vertices = 3) out;\n",
          {CMPBEP_ESSL_EXT_OES_primitive_bounding_box, CMPBEP_ESSL_EXT_OES_tessellation_shader});
    function("main");
    p = finish();
    ASSERT_NE(p, nullptr) << log_text();
    std::vector<std::string> patch = list(p, CMPBEP_ESSL_LIST_PATCH_OUTPUTS);
    // A count of 0 would mean that the symbol was lost, and 2 that it was listed once for each of
    // its names.
    EXPECT_EQ(std::count(patch.begin(), patch.end(), "gl_BoundingBox"), 1) << patch.size();
}

TEST_F(essl_driver, stage_without_entry_point)
{
    front(FRAG);
    // Has to come after front, which makes a new stage, and before finish, which reads the flag.
    stage->entry_point = 0;
    function("f");
    function("g");
    cmpbep_essl_program *p = finish();
    ASSERT_NE(p, nullptr) << log_text();
    // Functions are listed in the order they were declared, the reverse of the symbol lists in the
    // test above.
    EXPECT_EQ(list(p, CMPBEP_ESSL_LIST_FUNCTIONS), (std::vector<std::string>{"f", "g"}));
    // With entry points off, no main is demanded and no entry is generated, so the slot stays
    // null.
    EXPECT_EQ(p->entry_functions[0], nullptr);
    EXPECT_EQ(log_text(), "");
}

TEST_F(essl_driver, stage_rules)
{
    const std::string tess_message = "P0003: EXT_tessellation_shader, OES_tessellation_shader or \"320 es\" language "
                                     "version required for tessellation shaders\n";
    /* Reported, and the compile fails at the check after the entry points. */
    front(TESE, "#version 310 es\n");
    // A valid main is present, so the stage rule is the only reason left for a refusal.
    function("main");
    EXPECT_EQ(finish(), nullptr);
    EXPECT_NE(log_text().find(tess_message), std::string::npos) << log_text();
    // The same source with one of the named extensions switched on passes, which shows that the
    // extension and not the version line was at fault.
    front(TESE, "#version 310 es\n", {CMPBEP_ESSL_EXT_OES_tessellation_shader});
    function("main");
    EXPECT_NE(finish(), nullptr) << log_text();

    /* Geometry: invocations default to 1. */
    front(GEOM, "#version 310 es\n#extension GL_OES_geometry_shader : enable\nlayout(triangles) in;\n"
                "layout(points, max_vertices = 1) out;\n");
    function("main");
    cmpbep_essl_program *p = finish();
    ASSERT_NE(p, nullptr) << log_text();
    // The layout lines give the primitives and max_vertices but no invocations, so the 1 is
    // supplied when the program is made.
    EXPECT_EQ(p->invocations, 1u);
    front(GEOM, "#version 310 es\n");
    function("main");
    EXPECT_EQ(finish(), nullptr);
    EXPECT_NE(log_text().find("P0003: EXT_geometry_shader, OES_geometry_shader or \"320 es\" language version "
                              "required for geometry shaders\n"),
              std::string::npos);

    /* early_fragment_tests with gl_FragDepth, unless alpha to coverage is off. */
    for (int pragma = 0; pragma < 2; ++pragma) {
        front(FRAG, "#version 310 es\n");
        function("main");
        // Sets by hand what the layout qualifier in the source would set; it must follow front,
        // which starts a new context.
        ctx->layout.early_fragment_tests = 1;
        ctx->lang->disable_alpha_to_coverage = (uint32_t)pragma;
        // A reference is enough for this rule: the depth variable is never marked as assigned
        // here, unlike in the yuv case below.
        reference("gl_FragDepth");
        // The result and the message are both tied to the pass: pass 0 is refused with the
        // message, pass 1 gives a program without it.
        EXPECT_EQ(finish() != nullptr, pragma == 1);
        EXPECT_EQ(log_text().find("S0001: gl_FragDepth used in the same shader as early_fragment_tests layout "
                                  "qualifier\n") != std::string::npos,
                  pragma == 0);
    }
    /* 1.00: both colour outputs assigned. */
    front(FRAG);
    function("main");
    // Both outputs need the assigned bit for this error.
    assign("gl_FragColor");
    assign("gl_FragData");
    EXPECT_EQ(finish(), nullptr);
    EXPECT_NE(log_text().find("L0006: gl_FragColor and gl_FragData assigned in the same fragment shader\n"),
              std::string::npos);
    /* The yuv output and a depth write. */
    front(FRAG, "#version 300 es\n");
    function("main");
    ctx->layout.yuv_output = 1;
    assign("gl_FragDepth");
    EXPECT_EQ(finish(), nullptr);
    EXPECT_NE(log_text().find("S0060: gl_FragDepth is written to while using yuv output format\n"),
              std::string::npos);
}

TEST_F(essl_driver, workgroup_size_and_shader_values)
{
    front(COMP, "#version 310 es\n");
    function("main");
    // The size is given as 8, -1, -1, where -1 stands for a dimension left out. In the program the
    // 8 is kept and each -1 has become 1, giving 8, 1, 1.
    ctx->layout.input_layout = cmpbep_essl_node_new_input_layout(&pool, 8, -1, -1, 0, 0);
    ctx->layout.blend_support = 0x5;
    ctx->layout.num_views = 2;
    // This value comes from the checker while the ones above come from the layout. All of them
    // differ, so values swapped on the way into the program would show.
    ctx->checker.local_storage_size = 16;
    cmpbep_essl_program *p = finish();
    ASSERT_NE(p, nullptr) << log_text();
    ASSERT_NE(p->workgroup_size, nullptr);
    EXPECT_EQ(p->workgroup_size->x, 8u);
    EXPECT_EQ(p->workgroup_size->y, 1u);
    EXPECT_EQ(p->workgroup_size->z, 1u);
    EXPECT_EQ(p->blend_support, 0x5u);
    EXPECT_EQ(p->num_views, 2u);
    EXPECT_EQ(p->local_storage_size, 16u);
    // The program points at the very root, language context and stage it was made from, not at
    // copies, so it is usable only while they exist.
    EXPECT_EQ(p->root, root);
    EXPECT_EQ(p->lang, ctx->lang);
    EXPECT_EQ(p->stage, stage);
    // No max_vertices is declared in a compute shader; 0xffff is the value the program then
    // carries.
    EXPECT_EQ(p->max_vertices, 0xffffu);
}

/* Loops take the rotated shapes: the condition tested once before the
 * first iteration (a copy) and after each one (the node itself). */
TEST_F(essl_driver, loop_rotation)
{
    front(FRAG);
    // With entry points off, the function below needs no main beside it.
    stage->entry_point = 0;
    // Every call makes fresh nodes, so a pointer comparison later tells one condition from
    // another. The variable has no symbol, which is enough for nodes that are only moved and
    // copied; 17 is the operator value looked for again in the copy.
    auto cond = [&]() {
        return cmpbep_essl_node_new_binary(&pool, cmpbep_essl_node_new_variable(&pool, nullptr), 17,
                                           cmpbep_essl_node_new_constant(&pool, 1));
    };
    cmpbep_essl_node *inner_body = cmpbep_essl_node_new_block(&pool);
    cmpbep_essl_node *inner = cmpbep_essl_node_new_while(&pool, cond(), inner_body);
    // Puts the inner loop two levels down, in an if inside the outer body, to show that rotation
    // descends through blocks and branches.
    cmpbep_essl_node *if_stmt = cmpbep_essl_node_new_if(&pool, cond(), inner, nullptr);
    cmpbep_essl_node *body = cmpbep_essl_node_new_block(&pool);
    cmpbep_essl_node_append_child(&log, body, if_stmt, &pool);
    cmpbep_essl_node *c = cond();
    cmpbep_essl_node *loop = cmpbep_essl_node_new_while(&pool, c, body);
    loop->kind |= 0x200; /* a flag bit the rotation keeps */
    cmpbep_essl_node *init = cmpbep_essl_node_new_block(&pool), *iter = cond(), *fc = cond();
    cmpbep_essl_node *for_body = cmpbep_essl_node_new_block(&pool);
    cmpbep_essl_node *for_loop = cmpbep_essl_node_new_for(&pool, init, fc, iter, for_body);
    // A plain while that is reached only through the switch, to be found unchanged afterwards.
    cmpbep_essl_node *in_switch = cmpbep_essl_node_new_while(&pool, cond(), cmpbep_essl_node_new_block(&pool));
    cmpbep_essl_node *case_body = cmpbep_essl_node_new_block(&pool);
    cmpbep_essl_node_append_child(&log, case_body, in_switch, &pool);
    cmpbep_essl_node *sw = cmpbep_essl_node_new_switch(&pool, cond(), case_body);
    // The do loop's body is itself a while, and that while has no body at all, so the rotation
    // also has to cope with a null child.
    cmpbep_essl_node *do_loop = cmpbep_essl_node_new_do(&pool, cmpbep_essl_node_new_while(&pool, cond(), nullptr), cond());
    cmpbep_essl_node *fn_body = cmpbep_essl_node_new_block(&pool);
    for (cmpbep_essl_node *s : {loop, for_loop, sw, do_loop})
        cmpbep_essl_node_append_child(&log, fn_body, s, &pool);
    function("f", CMPBEP_ESSL_KIND_VOID, fn_body);
    // The rotation happens inside finish and rewrites the nodes in place, so the local pointers
    // taken above still name the same loops afterwards.
    ASSERT_NE(finish(), nullptr) << log_text();

    EXPECT_EQ(cmpbep_essl_node_kind(loop), CMPBEP_ESSL_NODE_ROTATED_WHILE);
    EXPECT_EQ(loop->kind & 0x200, 0x200);
    // The children are now the copied condition, the body and the condition node itself, in the
    // order in which they run.
    ASSERT_EQ(loop->child_count, 3u);
    EXPECT_EQ(loop->children[1], body);
    EXPECT_EQ(loop->children[2], c);
    ASSERT_NE(loop->children[0], nullptr);
    EXPECT_NE(loop->children[0], c);
    EXPECT_EQ(loop->children[0]->op.op, 17u);
    // The operand differs too, so the copy is deep. Were operands shared, a later change in place
    // to one test would alter the other.
    EXPECT_NE(loop->children[0]->children[0], c->children[0]);
    /* Nested in an if inside the body: rotated too. */
    EXPECT_EQ(cmpbep_essl_node_kind(inner), CMPBEP_ESSL_NODE_ROTATED_WHILE);
    EXPECT_EQ(inner->children[1], inner_body);

    EXPECT_EQ(cmpbep_essl_node_kind(for_loop), CMPBEP_ESSL_NODE_ROTATED_FOR);
    // Again in running order: initialiser, first test, body, iteration step, repeated test. The
    // step has to stand before the repeated test, which looks at the value it changed.
    ASSERT_EQ(for_loop->child_count, 5u);
    EXPECT_EQ(for_loop->children[0], init);
    EXPECT_NE(for_loop->children[1], fc);
    EXPECT_EQ(for_loop->children[2], for_body);
    EXPECT_EQ(for_loop->children[3], iter);
    EXPECT_EQ(for_loop->children[4], fc);
    /* Loops in a switch keep their shape; a do-while's body is rotated. */
    EXPECT_EQ(cmpbep_essl_node_kind(in_switch), CMPBEP_ESSL_NODE_WHILE);
    EXPECT_EQ(cmpbep_essl_node_kind(do_loop), CMPBEP_ESSL_NODE_DO);
    // The do node itself needs no rotation, as its test already comes after the body, but the walk
    // still goes into it.
    EXPECT_EQ(cmpbep_essl_node_kind(do_loop->children[0]), CMPBEP_ESSL_NODE_ROTATED_WHILE);
    // A null tree is accepted as nothing to do and reported as success.
    EXPECT_EQ(cmpbep_essl_rotate_loops(&pool, nullptr), 1);
}

/* The source strings: a NUL within a given length ends that string only;
 * a negative length or none at all means the string ends at its NUL. */
TEST_F(essl_driver, source_strings)
{
    const char a[] = "int x;\0 garbage @";
    const char b[] = "float y;";
    const char *strings[] = {a, b, "z"};
    // sizeof counts the terminator. The first string is 18 bytes with a NUL at offset 6, so the
    // text after it, with its stray @, must not be read. The second is 9 bytes and its only NUL is
    // the last one. The third takes the negative length.
    const int32_t lengths[] = {(int32_t)sizeof(a), (int32_t)sizeof(b), -1};
    for (int with_lengths = 0; with_lengths < 2; ++with_lengths) {
        cmpbe_options_init(&options);
        stage = cmpbep_shader_desc_new(&pool, FRAG, &options);
        // From the second pass on, the context of the pass before has to be given back before the
        // pointer is overwritten. The last one stays in the fixture.
        if (ctx)
            cmpbep_essl_context_release(ctx);
        // Called directly so that the lengths reach it. The first pass hands over no lengths at
        // all, the second the array above, and both must read the same text.
        ctx = cmpbep_essl_context_new(&pool, stage, &log, strings, with_lengths ? lengths : nullptr, 3, nullptr, 0);
        ASSERT_NE(ctx, nullptr);
        cmpbep_essl_program *program;
        // Stops after preprocessing, since the three strings together are not a valid shader.
        ASSERT_EQ(cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_PREPROCESS, &program), 1) << log_text();
        std::string text;
        for (const cmpbep_essl_token *t = ctx->pp.output; t; t = t->next)
            text += std::string(t->value.text, t->value.length) + " ";
        // Every token adds one space after its text. The second space at the end comes from a last
        // token with empty text, which closes the list.
        EXPECT_EQ(text, "int x ; float y ; z  ");
        EXPECT_EQ(log.string_count, 3u);
    }
}

/* With memory failing at any point, a null program comes with errors in
 * the log or with the arena's out-of-memory flag, and the context's
 * private arena is given back whatever happened. */
TEST_F(essl_driver, out_of_memory_is_not_an_invalid_shader)
{
    // Because this shader is refused even when memory suffices, null is the right result at every
    // step, and a run that completes must have left an error in the log to explain it.
    const std::string source = "#version 300 es\nprecision mediump float;\nvoid f() {}\n"; /* no main() */
    EXPECT_TRUE(compile_failing_at_every_step(VERT, {source}, 60, [&](cmpbep_essl_program *p, int completed) {
        EXPECT_EQ(p, nullptr);
        if (completed) {
            EXPECT_GT(cmpbep_log_error_count(&log), 0u);
        }
    }));
}
