/* The address passes on small modules: which address every symbol gets,
 * which nodes become slot constants, how the built-in resource tables are
 * sized; the verifier after each run. */
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

/* Loads the text, lets `prepare` set options, runs the pass; null (and a
 * failure) when anything went wrong. */
cmpbep_shader *run_pass(const std::string &text, const cmpbe_pass_desc *pass,
                        const std::function<void(cmpbep_shader *)> &prepare = nullptr, int expected = 1)
{
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    // The ASSERT_ macros need a void function, and this one returns a pointer, so a failed load is
    // recorded with EXPECT_ and then handled by hand below. Each caller therefore has to test the
    // returned pointer before using it.
    EXPECT_TRUE(shader) << messages << "\n" << text;
    if (!shader)
        return nullptr;
    // Runs after the load and before the context is built, because the callbacks write into the
    // loaded shader (its options, log and pipeline state) and allocate from its arena. An ASSERT_
    // that fails inside a callback leaves only the callback, and the pass still runs.
    if (prepare)
        prepare(shader);
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    // `expected` is the pass's own result, 1 for success and 0 for a refused shader. A mismatch is
    // recorded without returning, so the module is still verified and the caller still gets the
    // shader.
    EXPECT_EQ(cmpbep_pass_run(&ctx, pass), expected) << text;
    // Runs for refused shaders too: a pass that reports an error still has to leave each function
    // well formed.
    for (cmpbep_function_cell *f = ctx.module->functions; f; f = f->next)
        EXPECT_EQ(ir_verify(f->function), "") << text;
    // The caller owns the shader and releases it with cmpbep_shader_destroy. It is returned after
    // an expected failure as well, so a test can read the log and the addresses left behind.
    return shader;
}

// Searches the symbol lists of all address spaces in index order and returns the first match, so
// names in a test module should be unique across spaces. It finds symbols the pass added as well
// as declared ones, and gives null when there is none; callers that dereference the result
// directly rely on the module declaring that name.
cmpbep_symbol *symbol_named(cmpbep_shader *shader, const char *name)
{
    for (uint32_t kind = 0; kind < CMPBEP_SYMBOL_LISTS; ++kind)
        for (cmpbep_symbol_cell *c = shader->module->symbols[kind]; c; c = c->next)
            if (strcmp(c->symbol->name, name) == 0)
                return c->symbol;
    return nullptr;
}

// Looks only in the uniform list, where the pass puts its tables, and returns null when no symbol
// carries that code. The tests below use 1 for the buffer table, 3 for images, 4 for textures and
// 6 for colour spaces.
cmpbep_symbol *builtin_of(cmpbep_shader *shader, uint32_t semantics)
{
    for (cmpbep_symbol_cell *c = shader->module->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next)
        if (c->symbol->semantics == semantics)
            return c->symbol;
    return nullptr;
}

/* The `index`-th ADD giving a pointer in main, blocks in block order. */
cmpbep_node *nth_address_add(cmpbep_shader *shader, uint32_t index)
{
    cmpbep_block_iter blocks;
    // Building the order takes memory from the shader's arena and can fail. That gives the same
    // null as an index past the last match, so callers assert on the result.
    if (!cmpbep_function_blocks_in_order(shader->arena, cmpbep_function_find(shader, "main"), &blocks))
        return nullptr;
    // The countdown is the last term of the condition, so it moves only at an ADD whose type is a
    // pointer. In ssbo_module the matches are %3, %6, %9, %13 and %16 for indices 0 to 4, while
    // the integer ADDs %18 to %21 are passed over.
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks))
        for (cmpbep_node *n = b->head; n; n = n->next)
            if (n->op == CMPBE_OP_ADD && cmpbep_type_kind(n->type) == CMPBEP_TYPE_KIND_POINTER && index-- == 0)
                return n;
    return nullptr;
}

// The module reads @a in two blocks, so the constants can be checked per block, and reads @b
// through a 64-bit pointer, so their width can be checked. @arr has four elements of stride 16,
// which fill its 64 bytes, and @fixed arrives with address 9 already set. Each address is read by
// an ADD, whose first operand is what the pass replaces.
const char ssbo_module[] =
    "!target { kind = compute_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
    "@a = addrspace(_ssbo), size(16), align(16)\n"
    "@arr = addrspace(_ssbo), size(64), align(16), qcf2_type(qcf2_tpar(qcf2_array_size = 4, "
    "qcf2_type(qcf2_tpge(qcf2_scalar_type = qcf2_float, qcf2_vector_size = 4, qcf2_scalar_size = qcf2_32, "
    "qcf2_precision = qcf2_highp, qcf2_stride = 16, qcf2_aux_qualifier = 0x0, qcf2_component = 0))))\n"
    "@b = addrspace(_ssbo), size(16), align(16)\n"
    "@fixed = addrspace(_ssbo), size(16), align(16), address(9)\n"
    "define i32 @main() entrypoint {\nentry:\n"
    "  %1 = addr_of p32 addrspace(_ssbo) @a\n"
    "  %2 = constant i32 4\n"
    "  %3 = add p32 addrspace(_ssbo) %1, %2\n"
    "  %4 = load align(4) i32 %3\n"
    "  %5 = addr_of p32 addrspace(_ssbo) @arr\n"
    "  %6 = add p32 addrspace(_ssbo) %5, %2\n"
    "  %7 = load align(4) i32 %6\n"
    "  br label %next\nnext:\n"
    "  %8 = addr_of p32 addrspace(_ssbo) @a\n"
    "  %9 = add p32 addrspace(_ssbo) %8, %2\n"
    "  %10 = load align(4) i32 %9\n"
    "  %11 = addr_of p64 addrspace(_ssbo) @b\n"
    "  %12 = constant i64 8\n"
    "  %13 = add p64 addrspace(_ssbo) %11, %12\n"
    "  %14 = load align(4) i32 %13\n"
    "  %15 = addr_of p32 addrspace(_ssbo) @fixed\n"
    "  %16 = add p32 addrspace(_ssbo) %15, %2\n"
    "  %17 = load align(4) i32 %16\n"
    /* Every load feeds the result, so nothing is swept. */
    "  %18 = add i32 %4, %7\n  %19 = add i32 %18, %10\n  %20 = add i32 %19, %14\n  %21 = add i32 %20, %17\n"
    "  ret %21\n}\n";

} // namespace

TEST(gles_addr_alloc, storage_buffers_take_slots_and_their_addresses_become_constants)
{
    cmpbep_shader *shader = run_pass(ssbo_module, &cmpbep_pass_gles_addr_alloc);
    ASSERT_TRUE(shader);
    /* One slot per buffer in first-use order, four for the array; a placed
     * buffer keeps its slot and takes none. */
    struct slot_case {
        const char *symbol;
        int64_t address;
        uint32_t add;       /* the ADD reading the address, in block order */
        uint32_t size_code; /* of the slot constant: the pointer's width */
    };
    // Slots follow the reads: @a takes 0, @arr takes 1 to 4 for its four elements, and @b gets the
    // next one, 5. @fixed stays at 9. The second row for @a checks the ADD in block `next`, which
    // must see slot 0 again and not a new one.
    const slot_case cases[] = {{"a", 0, 0, CMPBEP_SIZE_CODE_32}, {"arr", 1, 1, CMPBEP_SIZE_CODE_32},
                               {"a", 0, 2, CMPBEP_SIZE_CODE_32}, {"b", 5, 3, CMPBEP_SIZE_CODE_64},
                               {"fixed", 9, 4, CMPBEP_SIZE_CODE_32}};
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.symbol);
        cmpbep_symbol *s = symbol_named(shader, c.symbol);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->address, c.address);
        // Expected on the placed buffer too, although it took no new slot.
        EXPECT_TRUE(s->flags & CMPBEP_SYMBOL_COUNTED);
        cmpbep_node *add = nth_address_add(shader, c.add);
        ASSERT_TRUE(add);
        // Operand 0 is the address and operand 1 the byte offset. Before the pass operand 0 was an
        // addr_of node; now it has to be the slot number.
        cmpbep_node *k = cmpbep_node_get_operand(add, 0);
        ASSERT_TRUE(k);
        ASSERT_EQ(k->op, CMPBE_OP_CONSTANT);
        // The replacement is a plain integer and not a pointer, one lane wide and as wide as the
        // pointer it stands for: 64 bits for @b, 32 for the others.
        EXPECT_EQ(k->type, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, c.size_code, 1));
        EXPECT_EQ(cmpbep_node_const_lane_int(k, 0), c.address);
        // The constant lives in the block of its reader. @a is read in `entry` and in `next`, so
        // the two rows for it see two separate constants.
        EXPECT_EQ(k->block, add->block);
    }
    /* The buffer table holds the slots handed out, 0 to 5. */
    cmpbep_symbol *table = builtin_of(shader, 1);
    ASSERT_TRUE(table);
    // 16 bytes for each slot, 96 in all. @fixed at slot 9 does not stretch the table; counting up
    // to it would give ten slots and 160 bytes.
    EXPECT_EQ(table->size, 16u * 6);
    cmpbep_shader_destroy(shader);
}

TEST(gles_addr_alloc, textures_and_images_size_their_tables_once_per_symbol)
{
    struct table_case {
        const char *name;
        uint32_t hw_rev;
        const char *nodes;
        /* sizes of the tables by semantics; 0: the module has none */
        uint64_t textures, images, colour_spaces;
    };
    // Sizes are in bytes. In the first row @t (4) and @t2 (8) make 12 units, so the texture table
    // is 16 * 12 = 192 bytes, where counting each read would give 4 * 3 + 8 = 20 units. The image
    // row has 8 units and 128 bytes, with no colour space table. The last row has no address nodes
    // and must produce no table.
    const table_case cases[] = {
        /* A sampler read three times counts once: 4 + 8 = 12 texture units. */
        {"three reads of one sampler", 0x130000,
         "  %1 = addr_of p32 addrspace(_sampler) @t\n  %2 = addr_of p32 addrspace(_sampler) @t\n"
         "  %3 = addr_of p32 addrspace(_sampler) @t\n  %4 = addr_of p32 addrspace(_sampler) @t2\n",
         16u * 12, 0, 24u * 36},
        {"an image", 0x130000, "  %1 = addr_of p32 addrspace(_image) @img\n", 0, 16u * 8, 0},
        /* Resource tables (feature 59) describe textures and images instead. */
        {"resource tables", 0x100000,
         "  %1 = addr_of p32 addrspace(_sampler) @t\n  %2 = addr_of p32 addrspace(_image) @img\n", 0, 0, 24u * 12},
        {"no address node", 0x130000, "", 0, 0, 0},
    };
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.name);
        char header[128];
        snprintf(header, sizeof(header), "!target { kind = fragment_shader, hw_rev = 0x%x }\n", c.hw_rev);
        // All three symbols are declared in every case and only the nodes differ, so a table can
        // come only from a symbol whose address is taken, not from its declaration.
        const std::string text = std::string(header) +
                                 "!context { backend = gles }\n"
                                 "@t = addrspace(_sampler), size(4), align(4)\n"
                                 "@t2 = addrspace(_sampler), size(8), align(4)\n"
                                 "@img = addrspace(_image), size(8), align(8)\n"
                                 "define void @main() entrypoint {\nentry:\n" +
                                 c.nodes + "  ret\n}\n";
        cmpbep_shader *shader = run_pass(text, &cmpbep_pass_gles_addr_alloc);
        ASSERT_TRUE(shader);
        const uint64_t sizes[] = {c.textures, c.images, c.colour_spaces};
        // Same order as `sizes` above; the two arrays are read with one index and must be changed
        // together.
        const uint32_t semantics[] = {4, 3, 6};
        for (uint32_t i = 0; i < 3; ++i) {
            cmpbep_symbol *s = builtin_of(shader, semantics[i]);
            // An expected size of 0 means the symbol must not exist at all. A table that is
            // present with size zero would fail the test.
            if (sizes[i]) {
                ASSERT_TRUE(s) << semantics[i];
                EXPECT_EQ(s->size, sizes[i]) << semantics[i];
            } else {
                EXPECT_FALSE(s) << semantics[i];
            }
        }
        EXPECT_FALSE(builtin_of(shader, 1)); /* no storage buffer slot */
        cmpbep_shader_destroy(shader);
    }
}

TEST(gles_addr_alloc, stages_place_inputs_and_their_own_builtins)
{
    // The reads come in the order @r, @q, @p, so the input without a location is met first. It
    // must still leave alone the places claimed by the others: @p holds 2 by its attribute and @q
    // holds 4 by the API binding, so @r, which needs two places, gets 0 and 1.
    const char vertex[] = "!target { kind = vertex_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                          "@p = addrspace(_attribute_primary), size(1), align(1), attribs = { @gles.location = 2 }\n"
                          "@q = addrspace(_attribute_primary), size(1), align(1)\n"
                          "@r = addrspace(_attribute_primary), size(2), align(1)\n"
                          "define void @main() entrypoint {\nentry:\n"
                          "  %1 = addr_of p32 addrspace(_attribute_primary) @r\n"
                          "  %2 = addr_of p32 addrspace(_attribute_primary) @q\n"
                          "  %3 = addr_of p32 addrspace(_attribute_primary) @p\n  ret\n}\n";
    // @small is both declared and read before @large, so neither order could put @large first;
    // only sorting by size does.
    const char fragment[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                            "@small = addrspace(_attribute_primary), size(4), align(4)\n"
                            "@large = addrspace(_attribute_primary), size(16), align(16)\n"
                            "define void @main() entrypoint {\nentry:\n"
                            "  %1 = addr_of p32 addrspace(_attribute_primary) @small\n"
                            "  %2 = addr_of p32 addrspace(_attribute_primary) @large\n  ret\n}\n";
    // The inputs must land on the same addresses in both modes; only the built-ins' addresses
    // depend on the option.
    for (int paged = 0; paged <= 1; ++paged) {
        SCOPED_TRACE(paged ? "paged uniforms" : "plain uniforms");
        // Declared outside the callback because the options keep a pointer to it while the pass
        // runs. Its entries come from the shader's arena, so it can only be filled once the shader
        // is loaded, and each round needs a fresh one.
        cmpbep_strdict bindings;
        /* Vertex inputs: "gles.location" and the API's bindings (location
         * plus one) are kept, the rest fill the first free slots. */
        cmpbep_shader *shader = run_pass(vertex, &cmpbep_pass_gles_addr_alloc, [&](cmpbep_shader *s) {
            ASSERT_EQ(cmpbep_strdict_init(&bindings, s->arena), 1);
            // The dictionary stores the number itself in the pointer value. Location 4 is stored
            // as 5, and location 0 would be stored as 1, which keeps it distinct from a null
            // value.
            ASSERT_EQ(cmpbep_strdict_insert(&bindings, "q", 1, reinterpret_cast<void *>(uintptr_t{4 + 1})), 1);
            s->desc->options->attribute_bindings = &bindings;
            s->desc->options->paged_uniforms = (uint32_t)paged;
        });
        ASSERT_TRUE(shader);
        EXPECT_EQ(symbol_named(shader, "p")->address, 2);
        EXPECT_EQ(symbol_named(shader, "q")->address, 4);
        EXPECT_EQ(symbol_named(shader, "r")->address, 0);
        // The module declares neither of these symbols; the pass adds them to a vertex shader by
        // itself.
        cmpbep_symbol *viewport = symbol_named(shader, "gl_zuno_ViewportTransform");
        cmpbep_symbol *non_rmu = symbol_named(shader, "gl_zuno_non_rmu_buffer");
        ASSERT_TRUE(viewport);
        ASSERT_TRUE(non_rmu);
        /* Under paged uniforms the built-ins go to their fixed places. */
        EXPECT_EQ(viewport->address, paged ? 0x90000 : -1);
        // An address of -1 means that the pass has not placed the symbol. Without paged uniforms
        // both built-ins exist but stay unplaced.
        EXPECT_EQ(non_rmu->address, paged ? 0x70000 : -1);
        // Takes the local dictionary out of the options before the arena that holds its entries
        // goes away.
        shader->desc->options->attribute_bindings = nullptr;
        cmpbep_shader_destroy(shader);

        /* Fragment inputs are laid out larger first. */
        shader = run_pass(fragment, &cmpbep_pass_gles_addr_alloc,
                          [&](cmpbep_shader *s) { s->desc->options->paged_uniforms = (uint32_t)paged; });
        ASSERT_TRUE(shader);
        EXPECT_EQ(symbol_named(shader, "large")->address, 0);
        // @large covers bytes 0 to 15, so @small starts at 16.
        EXPECT_EQ(symbol_named(shader, "small")->address, 16);
        cmpbep_symbol *offset = symbol_named(shader, "gl_zuno_FragCoordOffset");
        ASSERT_TRUE(offset);
        // The fixed place lies 0x5C past the 0x90000 that the viewport symbol has in the vertex
        // stage.
        EXPECT_EQ(offset->address, paged ? 0x9005C : -1);
        cmpbep_shader_destroy(shader);
    }
}

TEST(gles_addr_alloc, an_exhausted_arena_fails_the_pass)
{
    // This module takes the pass through slot constants, an array, a placed buffer and the buffer
    // table, so the failing allocations are not limited to one simple path.
    expect_allocation_failures_fail_the_pass(ssbo_module, &cmpbep_pass_gles_addr_alloc);
}

/* ---- spirv_addr_alloc ------------------------------------------------------------------------------------ */

namespace {

// Keeps a shader together with the log it writes to. The shader holds the address of `log`, so an
// object of this type must stay where it is while the shader is in use. The log is set up on the
// shader's arena, so text() has to be called before cmpbep_shader_destroy.
struct logged_shader {
    cmpbep_shader *shader = nullptr;
    cmpbep_log log{};
    std::string text() const
    {
        // One character more than the length leaves room for the terminator that the copy writes.
        // The resize to the copied count then drops it, so an empty log compares equal to "".
        std::string out(cmpbep_log_get_length(const_cast<cmpbep_log *>(&log)) + 1, '\0');
        out.resize(cmpbep_log_copy_text(const_cast<cmpbep_log *>(&log), out.data(), out.size()));
        return out;
    }
};

/* A SPIR-V stage of `kind` at `hw_rev` with the symbols and the nodes. */
std::string spirv_module(const char *kind, uint32_t hw_rev, const std::string &symbols, const std::string &nodes,
                         const std::string &result = "")
{
    char header[160];
    snprintf(header, sizeof(header), "!target { kind = %s, hw_rev = 0x%x }\n!context { backend = spirv }\n", kind,
             hw_rev);
    // `result` decides both the return type and the operand of ret. Empty gives a void main with a
    // bare `ret`; "%34" gives an i32 main ending in `ret %34`, which keeps the nodes that lead to
    // %34 in use.
    return std::string(header) + symbols + "define " + (result.empty() ? "void" : "i32") +
           " @main() entrypoint {\nentry:\n" + nodes + "  ret" + (result.empty() ? "" : " " + result) + "\n}\n";
}

void run_spirv(logged_shader *out, const std::string &text, int expected, int essl_on_spirv = 0)
{
    // The callback captures by reference, which is fine because run_pass calls it before
    // returning. The log has to be attached there, ahead of the pass, or the messages would not be
    // captured.
    out->shader = run_pass(
        text, &cmpbep_pass_spirv_addr_alloc,
        [&](cmpbep_shader *s) {
            ASSERT_EQ(cmpbep_log_init(&out->log, s->arena, nullptr, nullptr, 0), 1);
            s->log = &out->log;
            s->desc->options->essl_on_spirv = (uint32_t)essl_on_spirv;
        },
        expected);
}

// The resources cover sets 0 to 3 and one example of each kind. @buf sits at set 3, binding 15,
// the last place of the default layout, and @ubo is the one resource that gets no address node in
// the list below.
const char spirv_resources[] =
    "@ubo = addrspace(_uniform), size(16), align(16), attribs = { @spirv.is_user_declared_ubo = 1, "
    "@spirv.descriptor_set = 1, @spirv.binding = 2 }\n"
    "@tex = addrspace(_sampler), size(1), align(4), attribs = { @spirv.descriptor_set = 0, @spirv.binding = 5 }\n"
    "@img = addrspace(_image), size(1), align(4), attribs = { @spirv.descriptor_set = 2, @spirv.binding = 1 }\n"
    "@simg = addrspace(_image), size(2), align(4), attribs = { @spirv.descriptor_set = 0, @spirv.binding = 3, "
    "@spirv.is_storage_image = 1 }\n"
    "@buf = addrspace(_global), size(16), align(16), attribs = { @spirv.descriptor_set = 3, @spirv.binding = 15 }\n"
    "@both = addrspace(_sampler), size(1), align(4), attribs = { @spirv.descriptor_set = 1, @spirv.binding = 7 }\n";
// Nodes %1 to %5 are numbered in this order, and the first test below builds its readers from
// those numbers. @both is reached only through its sampler half, with no plain addr_of.
const char spirv_resource_nodes[] = "  %1 = addr_of p32 addrspace(_sampler) @tex\n"
                                    "  %2 = addr_of p32 addrspace(_image) @img\n"
                                    "  %3 = addr_of p32 addrspace(_image) @simg\n"
                                    "  %4 = addr_of p64 addrspace(_global) @buf\n"
                                    "  %5 = spv_sampler_addr_of_imagesampler p32 addrspace(_sampler) @both\n";

/* The pass over `text` with the compile's pipeline state, its log kept. */
void run_with_state(logged_shader *t, const std::string &text, const cmpbe_spirv_state *state, int result)
{
    // Like run_spirv, but with a pipeline layout in place of the default one. Only the pointer to
    // the state is stored, so the state must outlive the run; the callers keep it in a local of
    // the test.
    t->shader = run_pass(
        text, &cmpbep_pass_spirv_addr_alloc,
        [&](cmpbep_shader *s) {
            ASSERT_EQ(cmpbep_log_init(&t->log, s->arena, nullptr, nullptr, 0), 1);
            s->log = &t->log;
            s->spirv_state = state;
        },
        result);
}

} // namespace

TEST(spirv_addr_alloc, the_default_layout_places_resources_by_set_and_binding)
{
    /* Every address node gets a reader, whose load feeds the result, so a
     * replaced one is seen to lose it. */
    std::string nodes = spirv_resource_nodes;
    // Entry i - 1 is the type of node %i, because the ADD has to be written with the type of its
    // operands. The list must follow the order of spirv_resource_nodes.
    static const char *const types[] = {"p32 addrspace(_sampler)", "p32 addrspace(_image)", "p32 addrspace(_image)",
                                        "p64 addrspace(_global)", "p32 addrspace(_sampler)"};
    // Node %i gets the ADD %1i and the load %2i. For i = 4 the text is `%14 = add p64
    // addrspace(_global) %4, %4` followed by `%24 = load align(4) i32 %14`.
    for (uint32_t i = 1; i <= 5; ++i)
        nodes += "  %" + std::to_string(10 + i) + " = add " + types[i - 1] + " %" + std::to_string(i) + ", %" +
                 std::to_string(i) + "\n  %" + std::to_string(20 + i) + " = load align(4) i32 %" +
                 std::to_string(10 + i) + "\n";
    // Sums the five loads into %34, which main returns, so that no reader is left without a use.
    nodes += "  %31 = add i32 %21, %22\n  %32 = add i32 %31, %23\n  %33 = add i32 %32, %24\n"
             "  %34 = add i32 %33, %25\n";
    struct layout_case {
        uint32_t hw_rev;
        bool resource_nodes_kept; /* the texture and image nodes stay for the bridge */
    };
    const layout_case cases[] = {{0x130000, false}, {0x100000, true}};
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.hw_rev);
        logged_shader t;
        run_spirv(&t, spirv_module("fragment_shader", c.hw_rev, spirv_resources, nodes, "%34"), 1);
        ASSERT_TRUE(t.shader);
        // An empty log shows that every set and binding here is in range, including binding 15 of
        // set 3.
        EXPECT_EQ(t.text(), "");
        // The default layout gives a resource the number 16 * set + binding. For a uniform block
        // that number goes into the upper half of the address: 16 + 2 = 18, so 0x120000. It is
        // placed although no node takes its address.
        EXPECT_EQ(symbol_named(t.shader, "ubo")->address, (16 + 2) << 16);
        EXPECT_EQ(symbol_named(t.shader, "tex")->address, 5);
        EXPECT_EQ(symbol_named(t.shader, "img")->address, 16 * 2 + 1);
        EXPECT_EQ(symbol_named(t.shader, "simg")->address, 3);
        // 16 * 3 + 15 = 63, the highest number that four sets of 16 bindings can give.
        EXPECT_EQ(symbol_named(t.shader, "buf")->address, 16 * 3 + 15);
        cmpbep_symbol *both = symbol_named(t.shader, "both");
        // Only the sampler half of @both is used, so the symbol itself stays unplaced and the
        // number, 16 + 7 = 23, is found in its metadata.
        EXPECT_EQ(both->address, -1);
        EXPECT_EQ(cmpbep_meta_get_int(both->metadata, "spirv.sampler_address"), 16 + 7);
        /* The ADD reading node i reads it, or the constant that replaced it. */
        struct reader_case {
            uint32_t add;
            int64_t value;
            bool kept;
        };
        // Index i of the pointer ADDs belongs to node %(i + 1). The storage image node stays on
        // both revisions and the buffer node is replaced on both; the other three depend on the
        // revision. The value 23 in the last row is the sampler address of @both.
        const reader_case readers[] = {{0, 5, c.resource_nodes_kept}, {1, 33, c.resource_nodes_kept},
                                       {2, 3, true},                  {3, 63, false},
                                       {4, 23, c.resource_nodes_kept}};
        for (const reader_case &r : readers) {
            cmpbep_node *add = nth_address_add(t.shader, r.add);
            ASSERT_TRUE(add) << r.add;
            cmpbep_node *k = cmpbep_node_get_operand(add, 0);
            ASSERT_TRUE(k) << r.add;
            if (r.kept) {
                // A kept node is tested only for not being a constant, so `value` is not used for
                // it.
                EXPECT_NE(k->op, CMPBE_OP_CONSTANT) << r.add;
            } else {
                ASSERT_EQ(k->op, CMPBE_OP_CONSTANT) << r.add;
                EXPECT_EQ(cmpbep_node_const_lane_int(k, 0), r.value) << r.add;
            }
        }
        // One bit for each set: the resources name sets 0, 1, 2 and 3, which gives binary 1111.
        EXPECT_EQ(cmpbep_meta_get_int(t.shader->module->metadata, "spirv.used_sets"), 0xf);
        /* Tables: the storage image ends at 3 + 2, the sampled image at 33 + 1,
         * the buffer slots at 63 + 1 (textures and buffers through resource
         * tables with feature 59). */
        if (c.hw_rev == 0x130000) {
            EXPECT_EQ(builtin_of(t.shader, 3)->size, 16u * 5);
            // The highest slot in use sizes the table, whatever gaps lie below it. @img is in the
            // image address space but is sampled, so its slot 33 counts here and not in the
            // storage image table.
            EXPECT_EQ(builtin_of(t.shader, 4)->size, 16u * 34);
            EXPECT_EQ(builtin_of(t.shader, 1)->size, 16u * 64);
        } else {
            EXPECT_FALSE(builtin_of(t.shader, 3));
            EXPECT_FALSE(builtin_of(t.shader, 4));
        }
        cmpbep_shader_destroy(t.shader);
    }
}

TEST(spirv_addr_alloc, out_of_range_sets_and_bindings_are_reported)
{
    struct range_case {
        const char *name;
        const char *attribs;
        int essl_on_spirv;
        int result;
        const char *log;
        int64_t address;
        uint32_t used_sets;
    };
    // Set 4 makes the pass fail, while a binding of 16 is only logged: the pass returns 1, the
    // block stays at -1 and its set still counts, 1 << 2 = 4. With essl_on_spirv the address is
    // the binding alone in the upper half: 3 gives 0x30000 and 0xffff gives 0xffff0000, but
    // 0x10000 would need 0x100000000, which no longer fits 32 bits. These blocks count as set 0.
    const range_case cases[] = {
        {"set 4", "@spirv.descriptor_set = 4, @spirv.binding = 0", 0, 0,
         "SPV01: 'DescriptorSet' is larger than allowed maximum\n", -1, 0},
        {"binding 16 of a default set", "@spirv.descriptor_set = 2, @spirv.binding = 16", 0, 1,
         "SPV01: 'Binding' is larger than allowed maximum\n", -1, 4},
        /* GLSL ES bindings: the largest one the address's half holds, and the
         * first past it, which would wrap into another block. */
        {"binding 65535", "@gles.binding = 0xffff", 1, 1, "", 0xffff0000, 1},
        {"binding 65536", "@gles.binding = 0x10000", 1, 1, "SPV01: 'Binding' is larger than allowed maximum\n", -1,
         1},
        {"binding 3", "@gles.binding = 3", 1, 1, "", 0x30000, 1},
    };
    for (const range_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string symbols = std::string("@ubo = addrspace(_uniform), size(16), align(16), attribs = { "
                                                "@spirv.is_user_declared_ubo = 1, ") +
                                    c.attribs + " }\n";
        logged_shader t;
        // The body holds no nodes, so it is the bare declaration that gets checked and placed when
        // the default layout is used.
        run_spirv(&t, spirv_module("compute_shader", 0x130000, symbols, ""), c.result, c.essl_on_spirv);
        ASSERT_TRUE(t.shader);
        // Finding an empty string always succeeds, so this line proves nothing for the rows
        // without a message. The count on the next line covers them by asking for no SPV01 at all,
        // and for exactly one in the other rows.
        EXPECT_NE(t.text().find(c.log), std::string::npos) << t.text();
        EXPECT_EQ(count_of(t.text(), "SPV01"), *c.log ? 1u : 0u) << t.text();
        EXPECT_EQ(symbol_named(t.shader, "ubo")->address, c.address);
        // A failed run makes no promise about the metadata, so the 0 in the first row is only a
        // filler.
        if (c.result) {
            EXPECT_EQ(cmpbep_meta_get_int(t.shader->module->metadata, "spirv.used_sets"), c.used_sets);
        }
        cmpbep_shader_destroy(t.shader);
    }
}

/* With the compile's pipeline layout, a resource the stage uses at a
 * binding the layout gives no address (a negative entry, past the set's
 * bindings, or a set with none) fails the pass and names the binding; a
 * declared but unused one at such a binding is valid and places nothing. */
TEST(spirv_addr_alloc, used_bindings_the_pipeline_layout_lacks_fail_the_pass)
{
    // Indexed by binding: 0 has slot 4, 1 has no address and 2 has slot 7.
    static const int32_t set0[3] = {4, -1, 7};
    cmpbe_layout layout{};
    // Both the resource slots and the sampler slots use set0, since no case here looks at
    // samplers. The class and type tables are left null, so only the presence of a binding is
    // judged. The other sets stay zeroed, which makes set 1 a set with no bindings.
    layout.cmpbe_layout[0] = {3, 0, set0, set0, nullptr, nullptr, nullptr};
    cmpbe_spirv_state state{};
    state.resource_layout = &layout;
    struct lacking_case {
        const char *name;
        const char *space;
        uint32_t set, binding;
        bool used;
        int result;
        const char *log;
    };
    // Each way a binding can be missing is paired with a different kind of resource. The last row
    // asks for binding 5 of a set with three, and passes because nothing reads the block.
    const lacking_case cases[] = {
        {"a uniform block the layout has", "_uniform", 0, 2, true, 1, ""},
        {"a uniform block at a negative entry", "_uniform", 0, 1, true, 0,
         "0:1: SPV01: Set 0, binding 1 is used but not in the pipeline layout\n"},
        {"an image past the set's bindings", "_image", 0, 3, true, 0,
         "0:1: SPV01: Set 0, binding 3 is used but not in the pipeline layout\n"},
        {"a storage buffer in a set of no bindings", "_global", 1, 0, true, 0,
         "0:1: SPV01: Set 1, binding 0 is used but not in the pipeline layout\n"},
        {"an unused uniform block past the set's bindings", "_uniform", 0, 5, false, 1, ""},
    };
    for (const lacking_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool block = strcmp(c.space, "_uniform") == 0;
        char symbol[256];
        snprintf(symbol, sizeof(symbol),
                 "@r = addrspace(%s), size(16), align(16), attribs = { %s@spirv.descriptor_set = %u, "
                 "@spirv.binding = %u }\n",
                 c.space, block ? "@spirv.is_user_declared_ubo = 1, " : "", c.set, c.binding);
        // The address node is what counts as a use; without it the symbol is merely declared.
        // Storage buffers take 64-bit pointers and the other spaces 32-bit ones.
        const std::string node =
            c.used ? std::string("  %1 = addr_of p") + (block || strcmp(c.space, "_global") != 0 ? "32" : "64") +
                         " addrspace(" + c.space + ") @r\n"
                   : "";
        logged_shader t;
        run_with_state(&t, spirv_module("compute_shader", 0x130000, symbol, node), &state, c.result);
        ASSERT_TRUE(t.shader);
        // Compares the whole log, so a second message or a wrong position would also fail the
        // test.
        EXPECT_EQ(t.text(), c.log);
        if (c.result && c.used) {
            // Reached only by the first row: binding 2 has slot 7, and a uniform block carries its
            // slot in the upper half of the address, giving 0x70000.
            EXPECT_EQ(symbol_named(t.shader, "r")->address, 7 << 16);
        }
        cmpbep_shader_destroy(t.shader);
    }
}

TEST(spirv_addr_alloc, used_resources_at_bindings_of_another_class_fail_the_pass)
{
    /* Set 0: a uniform buffer, a sampled image, a storage image, a storage
     * buffer, a combined image sampler and a sampler at bindings 0-5; a
     * uniform texel buffer, an input attachment, a storage texel buffer
     * and a dynamic uniform buffer at 6-9, which share their tables with
     * the images and buffers. */
    static const int32_t bindings[10] = {14, 2, 0, 1, 3, 6, 4, 5, 1, 15};
    // Only binding 4, the combined one, has a sampler slot of its own. A plain sampler, as at
    // binding 5, has its slot in `bindings` instead, which is why it is expected at 6.
    static const int32_t samplers[10] = {-1, -1, -1, -1, 5, -1, -1, -1, -1, -1};
    // The class names the table a binding lives in, so several descriptor kinds share one:
    // bindings 1, 4, 6 and 7 are all sampled images here, and bindings 0 and 9 both uniform
    // buffers.
    static const uint8_t classes[10] = {CMPBE_BINDING_UNIFORM_BUFFER,  CMPBE_BINDING_SAMPLED_IMAGE,
                                        CMPBE_BINDING_STORAGE_IMAGE,   CMPBE_BINDING_STORAGE_BUFFER,
                                        CMPBE_BINDING_SAMPLED_IMAGE,   CMPBE_BINDING_SAMPLER,
                                        CMPBE_BINDING_SAMPLED_IMAGE,   CMPBE_BINDING_SAMPLED_IMAGE,
                                        CMPBE_BINDING_STORAGE_IMAGE,   CMPBE_BINDING_UNIFORM_BUFFER};
    // The finer kind for the same ten bindings. It is what lets the pass tell binding 6 from
    // binding 1, which have the same class, and name the right kind in its message.
    static const uint8_t types[10] = {CMPBE_DESCRIPTOR_UNIFORM_BUFFER,        CMPBE_DESCRIPTOR_SAMPLED_IMAGE,
                                      CMPBE_DESCRIPTOR_STORAGE_IMAGE,         CMPBE_DESCRIPTOR_STORAGE_BUFFER,
                                      CMPBE_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, CMPBE_DESCRIPTOR_SAMPLER,
                                      CMPBE_DESCRIPTOR_UNIFORM_TEXEL_BUFFER,  CMPBE_DESCRIPTOR_INPUT_ATTACHMENT,
                                      CMPBE_DESCRIPTOR_STORAGE_TEXEL_BUFFER,  CMPBE_DESCRIPTOR_UNIFORM_BUFFER_DYNAMIC};
    cmpbe_layout layout{};
    layout.cmpbe_layout[0] = {10, 0, bindings, samplers, nullptr, classes, types};
    cmpbe_spirv_state state{};
    state.resource_layout = &layout;
    // How main uses the resource: not at all, through addr_of alone, or through addr_of together
    // with the node that takes the sampler half.
    enum use { UNUSED, ADDRESS, COMBINED };
    // These fragments end in a comma and a space because they are pasted in front of
    // `@spirv.descriptor_set` when the symbol text is built.
    const char combined[] = "@spirv.is_combined_image_sampler = 1, ";
    const char texel[] = "@spirv.is_texel_buffer = 1, ";
    const char storage_texel[] = "@spirv.is_texel_buffer = 1, @spirv.is_storage_image = 1, ";
    /* As the front end marks them: subpass data is never sampled. */
    const char subpass[] = "@spirv.is_subpass_input = 1, @spirv.is_storage_image = 1, ";
    struct class_case {
        const char *space;
        uint32_t binding;
        const char *attribs;
        use how;
        int64_t address, sampler_address; /* when it passes */
        const char *log;                  /* "" when it passes */
    };
// The binding is turned into text and joined with the literals around it, so all three arguments
// must be literals. CLASS_FAULT(1, "a sampled image", "a sampler") yields "Set 0, binding 1 is a
// sampled image in the pipeline layout, but the shader uses a sampler". The set is written as 0
// because only that set is filled.
#define CLASS_FAULT(b, have, want)                                                                              \
    "0:1: SPV01: Set 0, binding " #b " is " have " in the pipeline layout, but the shader uses " want "\n"
    // Failing rows carry 0 for both addresses, which are not checked. Passing rows take theirs
    // from the tables above: an image at binding 4 gets bindings[4] = 3, while a sampler at the
    // same binding gets samplers[4] = 5. For a samplerBuffer the missing sampler half reads back
    // as 0xFFFFFFFF, the 32-bit form of -1, and not as -1 itself. A sampler_address of -1 in the
    // other rows is a filler.
    const class_case cases[] = {
        {"_uniform", 1, "@spirv.is_user_declared_ubo = 1, ", ADDRESS, 0, 0,
         CLASS_FAULT(1, "a sampled image", "a uniform buffer")},
        {"_uniform", 3, "@spirv.is_user_declared_ubo = 1, ", ADDRESS, 0, 0,
         CLASS_FAULT(3, "a storage buffer", "a uniform buffer")},
        {"_global", 0, "", ADDRESS, 0, 0, CLASS_FAULT(0, "a uniform buffer", "a storage buffer")},
        {"_image", 0, "", ADDRESS, 0, 0, CLASS_FAULT(0, "a uniform buffer", "a sampled image")},
        {"_image", 2, "", ADDRESS, 0, 0, CLASS_FAULT(2, "a storage image", "a sampled image")},
        {"_image", 1, "@spirv.is_storage_image = 1, ", ADDRESS, 0, 0,
         CLASS_FAULT(1, "a sampled image", "a storage image")},
        {"_image", 1, combined, COMBINED, 0, 0, CLASS_FAULT(1, "a sampled image", "a combined image sampler")},
        {"_image", 5, combined, COMBINED, 0, 0, CLASS_FAULT(5, "a sampler", "a combined image sampler")},
        /* Known as one by its address node alone. */
        {"_image", 1, "", COMBINED, 0, 0, CLASS_FAULT(1, "a sampled image", "a combined image sampler")},
        {"_sampler", 1, "", ADDRESS, 0, 0, CLASS_FAULT(1, "a sampled image", "a sampler")},
        /* Within a table: texel buffers, input attachments and images
         * have descriptors of their own kinds. */
        {"_image", 6, "", ADDRESS, 0, 0, CLASS_FAULT(6, "a uniform texel buffer", "a sampled image")},
        {"_image", 7, "", ADDRESS, 0, 0, CLASS_FAULT(7, "an input attachment", "a sampled image")},
        {"_image", 1, texel, ADDRESS, 0, 0, CLASS_FAULT(1, "a sampled image", "a uniform texel buffer")},
        {"_image", 4, texel, ADDRESS, 0, 0, CLASS_FAULT(4, "a combined image sampler", "a uniform texel buffer")},
        {"_image", 7, texel, ADDRESS, 0, 0, CLASS_FAULT(7, "an input attachment", "a uniform texel buffer")},
        {"_image", 1, subpass, ADDRESS, 0, 0, CLASS_FAULT(1, "a sampled image", "an input attachment")},
        {"_image", 6, subpass, ADDRESS, 0, 0, CLASS_FAULT(6, "a uniform texel buffer", "an input attachment")},
        {"_image", 7, combined, COMBINED, 0, 0, CLASS_FAULT(7, "an input attachment", "a combined image sampler")},
        {"_image", 8, "@spirv.is_storage_image = 1, ", ADDRESS, 0, 0,
         CLASS_FAULT(8, "a storage texel buffer", "a storage image")},
        {"_image", 2, storage_texel, ADDRESS, 0, 0, CLASS_FAULT(2, "a storage image", "a storage texel buffer")},
        {"_image", 2, subpass, ADDRESS, 0, 0, CLASS_FAULT(2, "a storage image", "an input attachment")},
        /* What the classes allow: each at its own class, a sampled image
         * or a sampler at a combined image sampler's binding (the sampler
         * takes its sampler half), and an unused declaration anywhere. */
        {"_uniform", 0, "@spirv.is_user_declared_ubo = 1, ", ADDRESS, 14 << 16, -1, ""},
        {"_global", 3, "", ADDRESS, 1, -1, ""},
        {"_image", 2, "@spirv.is_storage_image = 1, ", ADDRESS, 0, -1, ""},
        {"_image", 1, "", ADDRESS, 2, -1, ""},
        {"_image", 4, combined, COMBINED, 3, 5, ""},
        {"_image", 4, "", ADDRESS, 3, -1, ""},
        {"_sampler", 4, "", ADDRESS, 5, -1, ""},
        {"_sampler", 5, "", ADDRESS, 6, -1, ""},
        {"_image", 6, texel, ADDRESS, 4, -1, ""},
        /* A sampled image of a buffer (GLSL's samplerBuffer) is a uniform
         * texel buffer: it has no sampler half to find. */
        {"_image", 6, texel, COMBINED, 4, 0xFFFFFFFF, ""},
        {"_image", 7, subpass, ADDRESS, 5, -1, ""},
        {"_image", 8, storage_texel, ADDRESS, 1, -1, ""},
        {"_uniform", 9, "@spirv.is_user_declared_ubo = 1, ", ADDRESS, 15 << 16, -1, ""},
        {"_uniform", 1, "@spirv.is_user_declared_ubo = 1, ", UNUSED, -1, -1, ""},
    };
#undef CLASS_FAULT
    for (const class_case &c : cases) {
        // Several rows share a space and a binding, so the kind of use is added to the trace; rows
        // that differ only in their attributes are told apart by the expected log.
        SCOPED_TRACE(std::string(c.space) + " at binding " + std::to_string(c.binding) + " used " +
                     std::to_string(c.how));
        char symbol[256];
        snprintf(symbol, sizeof(symbol),
                 "@r = addrspace(%s), size(1), align(16), attribs = { %s@spirv.descriptor_set = 0, "
                 "@spirv.binding = %u }\n",
                 c.space, c.attribs, c.binding);
        // strcmp gives zero on a match, so the first choice, p32, is for every space other than
        // _global.
        const std::string type =
            std::string(strcmp(c.space, "_global") ? "p32" : "p64") + " addrspace(" + c.space + ")";
        std::string nodes;
        // COMBINED passes this test as well, so those rows hold both nodes: %1 for the image half
        // and %2 for the sampler half.
        if (c.how != UNUSED)
            nodes += "  %1 = addr_of " + type + " @r\n";
        if (c.how == COMBINED)
            nodes += "  %2 = spv_sampler_addr_of_imagesampler " + type + " @r\n";
        // The expected log decides the expected result: a row with a message must fail and a row
        // without one must pass.
        const bool passes = !*c.log;
        logged_shader t;
        run_with_state(&t, spirv_module("fragment_shader", 0x130000, symbol, nodes), &state, passes ? 1 : 0);
        ASSERT_TRUE(t.shader);
        EXPECT_EQ(t.text(), c.log);
        // An unused resource is only required to pass without a message; the -1 in its row is not
        // compared.
        if (passes && c.how != UNUSED) {
            const cmpbep_symbol *r = symbol_named(t.shader, "r");
            EXPECT_EQ(r->address, c.address);
            if (c.how == COMBINED) {
                EXPECT_EQ(cmpbep_meta_get_int(r->metadata, "spirv.sampler_address"), c.sampler_address);
            }
        }
        cmpbep_shader_destroy(t.shader);
    }
}

TEST(spirv_addr_alloc, stage_inputs_and_outputs_and_the_viewport)
{
    // @in_a has a location and @in_b has none, which tests both ways of placing a vertex input.
    // The storage image is there to push the outputs upwards, and no node reads it.
    const char symbols[] = "@in_a = addrspace(_attribute_primary), size(1), align(1), attribs = { @gles.location = 3 }\n"
                           "@in_b = addrspace(_attribute_primary), size(1), align(1)\n"
                           "@out_a = addrspace(_attribute_secondary), size(16), align(4)\n"
                           "@simg = addrspace(_image), size(2), align(4), attribs = { @spirv.descriptor_set = 0, "
                           "@spirv.binding = 6, @spirv.is_storage_image = 1 }\n";
    // The result of viewport_transform is not used by anything; the node is there to bring the
    // viewport transform into the module.
    const char nodes[] = "  %1 = addr_of p32 addrspace(_attribute_primary) @in_a\n"
                         "  %2 = addr_of p32 addrspace(_attribute_primary) @in_b\n"
                         "  %3 = addr_of p32 addrspace(_attribute_secondary) @out_a\n"
                         "  %4 = constant <4 x f32> (1.0, 2.0, 3.0, 1.0)\n"
                         "  %5 = viewport_transform <4 x f32> %4\n";
    logged_shader t;
    run_spirv(&t, spirv_module("vertex_shader", 0x130000, symbols, nodes), 1);
    ASSERT_TRUE(t.shader);
    /* Vertex inputs by location; outputs after the storage images (6 + 2). */
    EXPECT_EQ(symbol_named(t.shader, "in_a")->address, 3);
    // @in_a holds only location 3, so the first free place for @in_b is 0.
    EXPECT_EQ(symbol_named(t.shader, "in_b")->address, 0);
    // The storage image starts at binding 6 and takes 2 places, 6 and 7, so the output follows at
    // 8. The image counts although its address is never taken.
    EXPECT_EQ(symbol_named(t.shader, "out_a")->address, 8);
    cmpbep_symbol *viewport = symbol_named(t.shader, "gl_zuno_ViewportTransform");
    ASSERT_TRUE(viewport);
    // The symbol is marked to be kept, and it is not declared in the module text: the pass adds
    // it, as it does the buffer checked on the next line.
    EXPECT_EQ(cmpbep_meta_get_int(viewport->metadata, "keep_symbol"), 1);
    EXPECT_TRUE(symbol_named(t.shader, "gl_zuno_non_rmu_buffer"));
    cmpbep_shader_destroy(t.shader);
}

TEST(spirv_addr_alloc, an_exhausted_arena_fails_the_pass)
{
    // Uses the plain resource nodes without the readers of the first test, so main returns void.
    // The module still takes the pass through each kind of resource and the combined sampler.
    expect_allocation_failures_fail_the_pass(
        spirv_module("fragment_shader", 0x130000, spirv_resources, spirv_resource_nodes), &cmpbep_pass_spirv_addr_alloc);
}
