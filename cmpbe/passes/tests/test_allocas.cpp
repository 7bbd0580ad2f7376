/* Private variables to allocas: every ADDR_OF of one private variable, in
 * whichever block, becomes the same ALLOCA of the variable's size in the
 * entry block; other address spaces stay. */
#include <string>

#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(tls2alloca, one_alloca_per_private_variable)
{
    const char text[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                        "@priv = addrspace(_thread_local), size(64), align(4)\n"
                        "@other = addrspace(_thread_local), size(8), align(8)\n"
                        "@shared = addrspace(_workgroup_local), size(8), align(8)\n"
                        "define <4 x f32> @main(i32) entrypoint {\n"
                        "entry:\n"
                        "  %1 = getparam i32 0\n"
                        "  %2 = addr_of p32 addrspace(_thread_local) @priv\n"
                        "  %3 = load align(4) <4 x f32> %2\n"
                        "  %4 = icmp _eq b32 %1, %1\n"
                        "  br %4, label %left, label %join\n"
                        "left:\n"
                        "  %5 = addr_of p32 addrspace(_thread_local) @priv\n"
                        "  %6 = load align(4) <4 x f32> %5\n"
                        "  %7 = addr_of p32 addrspace(_thread_local) @other\n"
                        "  %8 = load align(4) <4 x f32> %7\n"
                        "  %9 = addr_of p32 addrspace(_workgroup_local) @shared\n"
                        "  %10 = load align(4) <4 x f32> %9\n"
                        "  %11 = fadd <4 x f32> %6, %8\n"
                        "  %12 = fadd <4 x f32> %11, %10\n"
                        "  br label %join\n"
                        "join:\n"
                        "  %13 = phi <4 x f32> [%3, %entry], [%12, %left]\n"
                        "  ret %13\n"
                        "}\n";
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    ASSERT_TRUE(shader) << messages;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_tls2alloca), 1);
    cmpbep_function *f = shader->module->functions->function;
    EXPECT_EQ(ir_verify(f), "");
    const std::string after = kir_print(shader);
    EXPECT_EQ(count(after, "= alloca"), 2u) << after;
    EXPECT_EQ(count(after, "addr_of p32 addrspace(_thread_local)"), 0u) << after;
    EXPECT_EQ(count(after, "addr_of p32 addrspace(_workgroup_local)"), 1u) << after;
    uint32_t sizes = 0;
    for (cmpbep_node *n = f->cfg->entry->head; n; n = n->next)
        if (n->op == CMPBE_OP_ALLOCA)
            ++sizes;
    EXPECT_EQ(sizes, 2u); /* both in the entry block */
    cmpbep_shader_destroy(shader);
}
