/* Side-effect guards: which stages and revisions get them, one shared
 * guard function per op and operand types, results through GETRESULT
 * with an undefined value for helper lanes, and modules that print,
 * reload and verify. */
#include <string.h>

#include <string>
#include <vector>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* A revision with the helper-write issue, and one without it. */
constexpr uint32_t guarded_rev = 0x0c0000;
constexpr uint32_t plain_rev = 0x130000;

const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type F32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);

cmpbep_node *global_address(const entry_stage &s)
{
    return cmpbe_build_op0(s.shader, s.block, CMPBE_OP_KTN_SAMPLE_POSITION_ARRAY,
                           cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL));
}

cmpbep_node *store(const entry_stage &s, cmpbep_node *value)
{
    return cmpbe_build_access_op(s.shader, s.block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, global_address(s), value);
}

std::vector<const cmpbep_function *> guards(const cmpbep_shader *shader)
{
    std::vector<const cmpbep_function *> found;
    for (const cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        if (!strncmp(c->function->name, "gl_zuno_side_effect_", 20))
            found.push_back(c->function);
    return found;
}

/* Every function of the module verifies, and the module prints, reloads
 * and verifies again. */
void expect_sound(cmpbep_shader *shader)
{
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        char message[512] = "";
        EXPECT_TRUE(cmpbep_ir_verify_function(c->function, message, sizeof(message))) << c->function->name << ": " << message;
    }
    const std::string printed = kir_print(shader);
    std::string messages;
    cmpbep_shader *back = kir_load(printed, &messages);
    ASSERT_TRUE(back) << messages << printed;
    for (cmpbep_function_cell *c = back->module->functions; c; c = c->next) {
        char message[512] = "";
        EXPECT_TRUE(cmpbep_ir_verify_function(c->function, message, sizeof(message))) << c->function->name << ": " << message;
    }
    cmpbep_shader_destroy(back);
}

TEST(build_guard, only_fragment_shaders_on_revisions_with_the_issue)
{
    struct where {
        const char *kind;
        uint32_t rev;
        bool guarded;
    };
    const where cases[] = {
        {"fragment_shader", guarded_rev, true},
        {"fragment_shader", plain_rev, false},
        {"vertex_shader", guarded_rev, false},
        {"compute_shader", guarded_rev, false},
    };
    for (const where &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.rev));
        entry_stage s(c.kind, c.rev);
        ASSERT_TRUE(s.shader);
        cmpbep_node *value = cmpbep_node_new_const_int(s.shader, s.block, 7, 1, CMPBEP_SIZE_CODE_32);
        const cmpbep_node *n = store(s, value);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->op, c.guarded ? CMPBE_OP_CALL : CMPBE_OP_STORE);
        EXPECT_EQ(guards(s.shader).size(), c.guarded ? 1u : 0u);
        /* A node that writes no memory is never guarded. */
        cmpbep_node *load = cmpbe_build_memory_op(s.shader, s.block, CMPBE_OP_LOAD, I32, 4, global_address(s));
        EXPECT_EQ(cmpbep_build_side_effect_guard(s.shader, load), load);
        expect_sound(s.shader);
    }
}

/* Stores of one value type share a guard; another value type, and an
 * atomic, get their own, named by every operand's type. */
TEST(build_guard, one_guard_per_op_and_operand_types)
{
    entry_stage s("fragment_shader", guarded_rev);
    ASSERT_TRUE(s.shader);
    cmpbep_node *a = cmpbep_node_new_const_int(s.shader, s.block, 1, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *b = cmpbep_node_new_const_int(s.shader, s.block, 2, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *v = cmpbep_node_new_const_float(s.shader, s.block, 4, CMPBEP_SIZE_CODE_32, 0.5);
    const cmpbep_node *first = store(s, a), *second = store(s, b), *third = store(s, v);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->attrs.callee, second->attrs.callee);
    EXPECT_NE(first->attrs.callee, third->attrs.callee);
    const std::vector<const cmpbep_function *> made = guards(s.shader);
    ASSERT_EQ(made.size(), 2u);
    const cmpbe_type pointer = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    char want[2][96];
    snprintf(want[0], sizeof(want[0]), "gl_zuno_side_effect_STORE_%x_%x", (unsigned)pointer, (unsigned)I32);
    snprintf(want[1], sizeof(want[1]), "gl_zuno_side_effect_STORE_%x_%x", (unsigned)pointer, (unsigned)F32X4);
    for (const char *name : want)
        EXPECT_TRUE(cmpbep_function_find(s.shader, name)) << name;
    /* The stores keep their order through the calls. */
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(first, second));
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(second, third));
    for (const cmpbep_node *n = s.block->head; n; n = n->next)
        EXPECT_NE(n->op, CMPBE_OP_STORE);
    /* No SPIR-V key in a GLES module. */
    EXPECT_EQ(cmpbep_meta_get_int32(s.shader->module->metadata, "spirv.needs_side_effect_guard"), 0u);
    expect_sound(s.shader);
}

/* An atomic's old value comes back through GETRESULT; a helper lane's is
 * the exit PHI's undefined input from the entry block. */
TEST(build_guard, atomics_return_through_the_guard)
{
    entry_stage s("fragment_shader", guarded_rev);
    ASSERT_TRUE(s.shader);
    cmpbep_node *one = cmpbep_node_new_const_int(s.shader, s.block, 1, 1, CMPBEP_SIZE_CODE_32);
    const cmpbep_node *r = cmpbep_build_guarded_op2(s.shader, s.block, I32, CMPBE_OP_ATOMIC_ADD, global_address(s), one);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->op, CMPBE_OP_GETRESULT);
    EXPECT_EQ(r->type, I32);
    const cmpbep_node *call = cmpbep_node_get_operand(r, 0);
    ASSERT_EQ(call->op, CMPBE_OP_CALL);
    const cmpbep_function *guard = call->attrs.callee;
    const cmpbep_block *entry = guard->cfg->entry;
    const cmpbep_node *phi = nullptr, *work = nullptr;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(const_cast<cmpbep_function *>(guard), &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        for (const cmpbep_node *n = b->head; n; n = n->next) {
            if (n->op == CMPBE_OP_PHI)
                phi = n;
            if (n->op == CMPBE_OP_ATOMIC_ADD)
                work = n;
        }
    ASSERT_TRUE(phi && work);
    EXPECT_NE(work->block, entry);
    bool undefined_from_entry = false, work_from_body = false;
    for (const cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        const cmpbep_node *in = cmpbep_edge_from(e);
        undefined_from_entry |= in->op == CMPBE_OP_UNDEF && in->block == entry;
        work_from_body |= in == work;
    }
    EXPECT_TRUE(undefined_from_entry);
    EXPECT_TRUE(work_from_body);
    expect_sound(s.shader);
}

/* A SPIR-V module that needs a guard says so for its output stage. */
TEST(build_guard, spirv_modules_are_marked)
{
    entry_stage s("fragment_shader", guarded_rev);
    ASSERT_TRUE(s.shader);
    s.shader->source_language = CMPBEP_BACKEND_SPIRV;
    ASSERT_TRUE(store(s, cmpbep_node_new_const_int(s.shader, s.block, 3, 1, CMPBEP_SIZE_CODE_32)));
    EXPECT_EQ(cmpbep_meta_get_int32(s.shader->module->metadata, "spirv.needs_side_effect_guard"), 1u);
}

} // namespace
