/* GLSL ES stages translated to IR: the printed IR of small shaders, the
 * module, function and symbol metadata, control flow, and refusals. */
#include <gtest/gtest.h>

#include "translate_test_util.h"

namespace {

const char compute_head[] = "#version 310 es\nlayout(local_size_x = 4) in;\nshared highp float o;\n";

TEST(essl_translate, probe)
{
    translated t = translate_stage(CMPBE_API_STAGE_COMPUTE,
                                   std::string(compute_head) + "float f(float a) { return a * 2.0; }\n"
                                                               "void main() { float x = 1.5; o = f(x) + x; }\n");
    EXPECT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "");
    printf("%s\n%s\n", t.log.c_str(), t.ir.c_str());
}

} // namespace
