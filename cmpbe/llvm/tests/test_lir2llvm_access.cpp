/* lir2llvm's resource accesses: varyings and their interpolation modes,
 * attributes, texels, textures and the tile buffer. Per family a table of
 * small IR functions and the LLVM lines they must give in order (this
 * code's own output, checked by hand against the rules when written); every
 * module passes LLVM's verifier; the refusals name what they refuse. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "lir2llvm_test_util.h"

namespace {

struct access_case {
    const char *target;
    const char *body;
    std::vector<std::string> lines;
};

const char *const kFrag = "kind=fragment_shader, hw_rev=0x130000";

class lir2llvm_access : public lir2llvm_test {
protected:
    /* Translates `body` for the target and returns @f's text ("" after a
     * failure, which is reported). */
    std::string run(const std::string &body, const std::string &target = kFrag,
                    const std::string &context = "backend=gles")
    {
        TearDown();
        shader = nullptr;
        if (!translate(kir(body, context, target)))
            return "";
        return function_text("f");
    }
    /* Loads and runs the pass, which must fail; the log text. */
    std::string refuse(const std::string &body, const std::string &target = kFrag,
                       const std::string &context = "backend=gles")
    {
        TearDown();
        shader = nullptr;
        if (!load(kir(body, context, target)))
            return "(no load)";
        EXPECT_EQ(run_pass(), 0);
        return log_text();
    }
    void run_cases(const std::vector<access_case> &cases)
    {
        for (const access_case &c : cases) {
            SCOPED_TRACE(c.body);
            EXPECT_TRUE(has_lines(run(c.body, c.target), c.lines));
        }
    }
};

} // namespace

/* ---- explicit and per-sample varying fetch ------------------------------------------------------------------- */

TEST_F(lir2llvm_access, explicit_and_sample_varyings_take_the_base_and_the_argument)
{
    run_cases({
        {kFrag,
         "define <4 x f32> @f(i32, i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = getparam i32 1\n"
         "  %3 = constant i32 0x10\n  %4 = ktn_fld_var_explicit <4 x f32> %1, %3, %2\n  ret %4\n}\n",
         {"%0 = call i32 @llvm.kestrin.ldvar.perspective()",
          "%1 = call i32 @llvm.kestrin.ldvar.explicit(i32 %0, i32 %param_1)",
          "call <4 x float> @llvm.kestrin.ld.var.v4f32(i32 %1, i32 %param_0)"}},
        {kFrag,
         "define f32 @f(i32, i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = getparam i32 1\n"
         "  %3 = constant i32 0x0\n  %4 = ktn_fld_var_sample f32 %1, %3, %2\n  ret %4\n}\n",
         {"%0 = call i32 @llvm.kestrin.ldvar.noperspective()",
          "%1 = call i32 @llvm.kestrin.ldvar.sample(i32 %0, i32 %param_1)",
          "call float @llvm.kestrin.ld.var.f32(i32 %1, i32 %param_0)"}},
    });
}

/* ---- varyings, fragment built-ins and the tile buffer --------------------------------------------------------- */

namespace {

/* A varying load of `type` with the flags from an i32 address parameter. */
std::string varying(const char *op, const char *type, const char *flags)
{
    return std::string("define ") + type + " @f(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = constant i32 " + flags +
           "\n  %3 = " + op + " " + type + " %1, %2\n  ret %3\n}\n";
}

/* A load of the built-in `semantics` through its ADDR_OF. */
std::string builtin_varying(const char *semantics, const char *type, const char *flags, const char *extra = "")
{
    return std::string(extra) + "@b = addrspace(_special), size(16), align(16), semantics(" + semantics +
           ")\ndefine " + type + " @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_special) @b\n  %2 = constant i32 " +
           flags + "\n  %3 = fld_var " + type + " %1, %2\n  ret %3\n}\n";
}

} // namespace

TEST_F(lir2llvm_access, varying_loads_build_their_interpolation_descriptor)
{
    run_cases({
        /* Flat wins over perspective. */
        {kFrag, varying("fld_var", "<4 x f32>", "0x18").c_str(),
         {"%0 = call i32 @llvm.kestrin.ldvar.provoking()", "%1 = call i32 @llvm.kestrin.ldvar.flat(i32 %0)",
          "call <4 x float> @llvm.kestrin.ld.var.v4f32(i32 %1, i32 %param_0)"}},
        {kFrag, varying("fld_var", "<2 x f32>", "0x30").c_str(),
         {"%0 = call i32 @llvm.kestrin.ldvar.perspective()", "%1 = call i32 @llvm.kestrin.get.rasterizer.coverage()",
          "%2 = call i32 @llvm.kestrin.ldvar.centroid(i32 %0, i32 %1)", "@llvm.kestrin.ld.var.v2f32(i32 %2"}},
        /* Centroid wins over per-sample. */
        {kFrag, varying("fld_var", "f32", "0x60").c_str(),
         {"%0 = call i32 @llvm.kestrin.ldvar.noperspective()", "@llvm.kestrin.ldvar.centroid(i32 %0"}},
        {kFrag, varying("sld_var", "<2 x i32>", "0x50").c_str(),
         {"@llvm.kestrin.ldvar.perspective()", "@llvm.kestrin.ldvar.sample(", "@llvm.kestrin.ld.svar.v2i32("}},
        {kFrag, varying("uld_var", "i32", "0x0").c_str(),
         {"%0 = call i32 @llvm.kestrin.ldvar.noperspective()", "%1 = call i32 @llvm.kestrin.ldvar.center(i32 %0)",
          "call i32 @llvm.kestrin.ld.uvar.i32(i32 %1, i32 %param_0)"}},
    });
}

TEST_F(lir2llvm_access, fragment_builtins_come_from_their_own_intrinsics)
{
    run_cases({
        /* Centre sampling: the pixel position plus one half; z and w from
         * the varying unit with an undefined base. */
        {kFrag, builtin_varying("_frag_coord", "<4 x f32>", "0x10").c_str(),
         {"%0 = call <2 x i16> @llvm.kestrin.get.fragment.xy()", "%1 = zext <2 x i16> %0 to <2 x i32>",
          "%2 = call <2 x float> @llvm.kestrin.uitofp.down.v2f32.v2i32(<2 x i32> %1)",
          "%3 = fadd <2 x float> %2, <float 5.000000e-01, float 5.000000e-01>",
          "%4 = call i32 @llvm.kestrin.ldvar.center(i32 undef)",
          "%5 = shufflevector <2 x float> %3, <2 x float> undef, <4 x i32> <i32 0, i32 1, i32 2, i32 3>",
          "%6 = call float @llvm.kestrin.ld.varz.f32(i32 %4)", "%7 = insertelement <4 x float> %5, float %6, i32 2",
          "%8 = call float @llvm.kestrin.ld.varw.f32(i32 %4)", "insertelement <4 x float> %7, float %8, i32 3"}},
        /* Per sample: the sample's position (coverage >> 16 & 63) in 1/256. */
        {kFrag, builtin_varying("_frag_coord", "<2 x f32>", "0x40").c_str(),
         {"%3 = call i32 @llvm.kestrin.get.rasterizer.coverage()",
          "%4 = call <2 x i16> addrspace(1)* @llvm.kestrin.get.sample.position.array()", "%5 = lshr i32 %3, 16",
          "%6 = and i32 %5, 63", "%7 = getelementptr inbounds <2 x i16>, <2 x i16> addrspace(1)* %4, i32 %6",
          "%8 = load <2 x i16>, <2 x i16> addrspace(1)* %7", "%9 = sitofp <2 x i16> %8 to <2 x float>",
          "%10 = fmul <2 x float> %9, <float 3.906250e-03, float 3.906250e-03>", "%11 = fadd <2 x float> %2, %10",
          "ret <2 x float> %11"}},
        /* Centroid: the sample number is the coverage's top byte. */
        {kFrag, builtin_varying("_frag_coord", "f32", "0x20").c_str(), {"lshr i32 %3, 24", "extractelement"}},
        /* A per-draw offset read from its uniform. */
        {kFrag,
         builtin_varying("_frag_coord", "<2 x f32>", "0x0",
                         "@gl_zuno_FragCoordOffset = addrspace(_uniform), size(4), align(4), "
                         "semantics(_zuno_fragcoord_offset)\n")
             .c_str(),
         {"%4 = call i32 @llvm.kestrin.default.uniform.buffer(metadata",
          "%5 = call i32 @llvm.kestrin.get.uniform.buffer.offset.i32(metadata", "i32 4)",
          "%6 = call <2 x half> @llvm.kestrin.ld.uniform.fau.v2f16(i32 %4, i32 %5, i32 -1, metadata",
          "%7 = fpext <2 x half> %6 to <2 x float>", "%8 = fadd <2 x float> %3, %7"}},
        {kFrag, builtin_varying("_point_coord", "<2 x f32>", "0x10").c_str(),
         {"%0 = call i32 @llvm.kestrin.ldvar.center(i32 undef)",
          "call <2 x float> @llvm.kestrin.ld.varpointcoord.v2f32(i32 %0)"}},
        {kFrag, builtin_varying("_is_front_facing", "b32", "0x0").c_str(),
         {"%0 = call i32 @llvm.kestrin.get.primitive.facing()", "%1 = xor i32 %0, -1", "%2 = trunc i32 %1 to i1"}},
        {kFrag, builtin_varying("_is_front_facing", "b16", "0x50").c_str(),
         {"%0 = call i32 @llvm.kestrin.get.primitive.facing()", "%1 = xor i32 %0, -1", "%2 = trunc i32 %1 to i1"}},
    });
    /* A boolean varying of no built-in (gl_FrontFacing without its
     * semantics, as the GLSL ES front end once declared it): an i1 varying
     * load crashed LLVM's selection; it is refused before LLVM. */
    for (const char *type : {"b16", "b32"}) {
        SCOPED_TRACE(type);
        EXPECT_NE(refuse(varying("sld_var", type, "0x50")).find("a boolean varying load"), std::string::npos);
    }
}

TEST_F(lir2llvm_access, tile_accesses_pack_the_tile_word_and_pick_the_plane)
{
    auto tile = [](const char *target, const char *type) {
        return std::string("define ") + type + " @f(i32, i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = getparam i32 1\n"
               "  %3 = constant i8 " + target + "\n  %4 = constant i32 0x1\n  %5 = ktn_ld_tile " + type +
               " %3, %4, %1, %2\n  ret %5\n}\n";
    };
    run_cases({
        /* Render target 3 with 1 in the low bits: 0xFF000301. */
        {kFrag, tile("3", "<4 x f32>").c_str(),
         {"call <4 x float> @llvm.kestrin.ld.tile.v4f32(i32 -16776447, i32 %param_0, i32 %param_1)"}},
        {kFrag, tile("255", "f32").c_str(), {"call float @llvm.kestrin.ld.tile.depth.f32(i32 -16711935, i32 %param_0"}},
        {kFrag, tile("254", "i32").c_str(), {"call i32 @llvm.kestrin.ld.itile.stencil.i32(i32 -16712191, i32 %param_0"}},
        {kFrag,
         "define void @f(i32, <4 x f32>) {\nbb0:\n  %1 = getparam i32 0\n  %2 = getparam <4 x f32> 1\n"
         "  %3 = constant i8 0x1\n  %4 = constant i32 0x0\n  %5 = ktn_st_tile void %3, %4, %1, %1, %2\n  ret\n}\n",
         {"call void @llvm.kestrin.st.tile.v4f32(<4 x float> %param_1, i32 -16776960, i32 %param_0, i32 %param_0)"}},
    });
    /* A vector where the render target belongs (found by fuzzing: it
     * reached LLVM's shift builder and crashed). */
    EXPECT_NE(refuse("define f32 @f(i32, <4 x f32>) {\nbb0:\n  %1 = getparam i32 0\n  %2 = getparam <4 x f32> 1\n"
                     "  %3 = constant i32 0x1\n  %4 = ktn_ld_tile f32 %2, %3, %1, %1\n  ret %4\n}\n")
                  .find("operand 0 of a 'KTN_LD_TILE' node is not a scalar integer"),
              std::string::npos);
}

/* ---- attributes ----------------------------------------------------------------------------------------------- */

namespace {

const char *const kVert = "kind=vertex_shader, hw_rev=0x130000";
const char *const kVertKq10r0 = "kind=vertex_shader, hw_rev=0x150000";
const char *const kVertIdvs = "kind=vertex_shader, hw_rev=0x140000"; /* resource tables and IDVS */

/* The symbol @a in `space` addressed by a node that names it without a
 * value of its own being needed (the symbol-address op of SPIR-V samplers
 * stands in for ADDR_OF), then `body`. */
std::string attribute(const char *space, const char *body)
{
    return std::string("@a = addrspace(") + space + "), size(16), align(16)\n" +
           "@gl_zuno_non_rmu_buffer = addrspace(_uniform), size(128), align(16)\n" + body;
}

std::string builtin_load(const char *semantics)
{
    return std::string("@b = addrspace(_attribute_primary), size(4), align(4), semantics(") + semantics +
           ")\n@gl_zuno_non_rmu_buffer = addrspace(_uniform), size(128), align(16)\n"
           "define i32 @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_attribute_primary) @b\n"
           "  %2 = uload i32 %1\n  ret %2\n}\n";
}

const char *const kLoad = "define <4 x f32> @f() {\nbb0:\n"
                          "  %1 = spv_sampler_addr_of_imagesampler p32 addrspace(_attribute_primary) @a\n"
                          "  %2 = fload <4 x f32> %1\n  ret %2\n}\n";
const char *const kLoadEI = "define <4 x i32> @f(i16) {\nbb0:\n  %1 = getparam i16 0\n"
                            "  %2 = spv_sampler_addr_of_imagesampler p32 addrspace(_attribute_secondary) @a\n"
                            "  %3 = uload_ei <4 x i32> %2, %1\n  ret %3\n}\n";
const char *const kStore = "define void @f(<4 x f16>) {\nbb0:\n  %1 = getparam <4 x f16> 0\n"
                           "  %2 = spv_sampler_addr_of_imagesampler p32 addrspace(_attribute_secondary) @a\n"
                           "  %3 = fstore void %2, %1\n  ret\n}\n";

} // namespace

TEST_F(lir2llvm_access, attribute_loads_take_the_running_or_explicit_vertex)
{
    run_cases({
        /* A primary attribute: -1 everywhere but kq10 r0p0 (60). */
        {kVert, attribute("_attribute_primary", kLoad).c_str(),
         {"%0 = call i32 @llvm.kestrin.get.vertex.index()", "%1 = call i32 @llvm.kestrin.get.instance.index()",
          "call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 %0, i32 %1, i32 0, i32 -1)"}},
        {kVertKq10r0, attribute("_attribute_primary", kLoad).c_str(), {"@llvm.kestrin.ld.attr.v4f32(i32 %0, i32 %1, i32 0, i32 60)"}},
        /* A secondary attribute: 61; the explicit vertex and instance 0. */
        {kVert, attribute("_attribute_secondary", kLoadEI).c_str(),
         {"%0 = zext i16 %param_0 to i32", "call <4 x i32> @llvm.kestrin.ld.uattr.v4i32(i32 %0, i32 0, i32 0, i32 61)"}},
        /* With resource tables the stage picks the table. */
        {kVertIdvs, attribute("_attribute_primary", kLoad).c_str(), {"@llvm.kestrin.ld.attr.v4f32(i32 %0, i32 %1, i32 0, i32 5)"}},
        {"kind=fragment_shader, hw_rev=0x140000", attribute("_attribute_primary", kLoad).c_str(),
         {"i32 0, i32 10)"}},
    });
}

TEST_F(lir2llvm_access, vertex_builtins_add_or_subtract_the_draw_bases)
{
    run_cases({
        /* Without IDVS the running index counts from 0: add the base. */
        {kVert, builtin_load("_vertex_id").c_str(),
         {"%0 = call i32 @llvm.kestrin.get.vertex.index()", "%1 = call i32 @llvm.kestrin.get.buffer.of(metadata",
          "%2 = call i32 @llvm.kestrin.ld.uniform.i32(i32 %1, i32 80, i32 -1)", "%3 = add i32 %0, %2", "ret i32 %3"}},
        {kVert, builtin_load("_instance_index").c_str(),
         {"@llvm.kestrin.get.instance.index()", "@llvm.kestrin.ld.uniform.i32(i32 %1, i32 84, i32 -1)", "add i32"}},
        {kVert, builtin_load("_instance_id").c_str(), {"%0 = call i32 @llvm.kestrin.get.instance.index()", "ret i32 %0"}},
        /* With IDVS the hardware adjusts the vertex; gl_InstanceID loses the base. */
        {kVertIdvs, builtin_load("_vertex_index").c_str(),
         {"%0 = call i32 @llvm.kestrin.get.adjusted.vertex.index()", "ret i32 %0"}},
        {kVertIdvs, builtin_load("_instance_id").c_str(),
         {"%1 = call i32 @llvm.kestrin.ld.uniform.i32(i32 2, i32 84, i32 4)", "%2 = sub i32 %0, %1"}},
        {kVertIdvs, builtin_load("_instance_index").c_str(),
         {"%0 = call i32 @llvm.kestrin.get.instance.index()", "ret i32 %0"}},
    });
}

TEST_F(lir2llvm_access, attribute_stores_address_then_convert)
{
    run_cases({
        /* A 16-bit float store to a secondary attribute: -1 but on kq10 r0p0. */
        {kVert, attribute("_attribute_secondary", kStore).c_str(),
         {"%2 = call <3 x i32> @llvm.kestrin.lea.attr.f16(i32 %0, i32 %1, i32 0, i32 -1)",
          "call void @llvm.kestrin.st.cvt.v4f16(<4 x half> %param_0, <3 x i32> %2)"}},
        {kVertKq10r0, attribute("_attribute_secondary", kStore).c_str(), {"@llvm.kestrin.lea.attr.f16(i32 %0, i32 %1, i32 0, i32 0)"}},
        /* With IDVS the internal vertex id and instance 0. */
        {kVertIdvs, attribute("_attribute_secondary", kStore).c_str(),
         {"%0 = call i32 @llvm.kestrin.get.internal.vertex.id()", "@llvm.kestrin.lea.attr.f16(i32 %0, i32 0, i32 0, i32 6)"}},
        {kVert,
         attribute("_global", "define void @f(<2 x i32>) {\nbb0:\n  %1 = getparam <2 x i32> 0\n"
                              "  %2 = spv_sampler_addr_of_imagesampler p32 addrspace(_global) @a\n"
                              "  %3 = ustore void %2, %1\n  ret\n}\n")
             .c_str(),
         {"@llvm.kestrin.lea.uattr.i32(i32 %0, i32 %1, i32 0, i32 60)", "call void @llvm.kestrin.st.ucvt.v2i32(<2 x i32>"}},
    });
}

TEST_F(lir2llvm_access, multiview_stores_scale_the_view_by_the_stride)
{
    /* Four views with view 1 disabled: three enabled; a 48-byte varying
     * has a stride of 16. */
    const std::string body = "attribs = { @gles.vert.num_views = 4, @gles.vert.disabled_views_mask = 2 }\n"
                             "@v = addrspace(_global), size(48), align(16)\n"
                             "define void @f(i16, <4 x f32>) {\nbb0:\n  %1 = getparam i16 0\n"
                             "  %2 = getparam <4 x f32> 1\n"
                             "  %3 = spv_sampler_addr_of_imagesampler p32 addrspace(_global) @v\n"
                             "  %4 = ktn_fstore_vd void %3, %1, %2\n  ret\n}\n";
    run_cases({
        {kVert, body.c_str(),
         {"%0 = mul i16 %param_0, 16", "%1 = zext i16 %0 to i32", "%2 = add i32 0, %1",
          "@llvm.kestrin.lea.attr.f32(i32 %3, i32 %4, i32 %2, i32 60)", "@llvm.kestrin.st.cvt.v4f32"}},
        {kVertIdvs, body.c_str(),
         {"%2 = add i32 0, %1", "%3 = call i32 @llvm.kestrin.variant.select.any.i32(i32 0, i32 %2, i32 257)",
          "%4 = call i32 @llvm.kestrin.get.internal.vertex.id()", "%5 = mul i16 %param_0, 4",
          "%6 = zext i16 %5 to i32", "%7 = add i32 %4, %6",
          "%8 = call i32 @llvm.kestrin.variant.select.any.i32(i32 %7, i32 %4, i32 257)",
          "@llvm.kestrin.lea.attr.f32(i32 %8, i32 0, i32 %3, i32 6)"}},
    });
}

TEST_F(lir2llvm_access, open_and_unsound_attribute_accesses_are_refused)
{
    /* An address that is no symbol's on a target without resource tables. */
    EXPECT_NE(refuse("define <4 x f32> @f() {\nbb0:\n  %1 = constant p32 addrspace(_attribute_primary) 0x4\n"
                     "  %2 = fload <4 x f32> %1\n  ret %2\n}\n",
                     kVert)
                  .find("derives from a constant"),
              std::string::npos);
    /* A built-in address read by anything but its load has no value. */
    EXPECT_NE(refuse("@b = addrspace(_attribute_primary), size(4), align(4), semantics(_vertex_id)\n"
                     "define i32 @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_attribute_primary) @b\n"
                     "  %2 = constant p32 addrspace(_attribute_primary) 0x4\n"
                     "  %3 = add p32 addrspace(_attribute_primary) %1, %2\n  %4 = uload i32 %3\n  ret %4\n}\n",
                     kVert)
                  .find("operand 0 of a 'ADD' node has no value"),
              std::string::npos);
    /* A fragment built-in read as a vertex attribute. */
    EXPECT_NE(refuse("@b = addrspace(_special), size(16), align(16), semantics(_frag_coord)\n"
                     "define <4 x f32> @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_special) @b\n"
                     "  %2 = fload <4 x f32> %1\n  ret %2\n}\n",
                     kVert)
                  .find("which is no vertex input"),
              std::string::npos);
    /* No gl_zuno_non_rmu_buffer for the base vertex. */
    EXPECT_NE(refuse("@b = addrspace(_attribute_primary), size(4), align(4), semantics(_vertex_id)\n"
                     "define i32 @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_attribute_primary) @b\n"
                     "  %2 = uload i32 %1\n  ret %2\n}\n",
                     kVert)
                  .find("'gl_zuno_non_rmu_buffer', which the module lacks"),
              std::string::npos);
}

/* ---- texels --------------------------------------------------------------------------------------------------- */

namespace {

/* A texel op on the image @i (with `attribs`) at an i32 or <2 x i32>
 * coordinate parameter. */
std::string texel(const char *op_line, const char *coordinate, const char *result, const char *attribs = "")
{
    return std::string("@i = addrspace(_image), size(4), align(4)") + attribs + "\n" + "define " + result + " @f(" +
           coordinate + ", <4 x f16>) {\nbb0:\n  %1 = getparam " + coordinate +
           " 0\n  %2 = getparam <4 x f16> 1\n  %3 = spv_sampler_addr_of_imagesampler p32 addrspace(_image) @i\n  " + op_line +
           "\n}\n";
}

} // namespace

TEST_F(lir2llvm_access, texel_accesses_split_the_coordinate_and_pick_the_index)
{
    run_cases({
        /* A 32-bit coordinate is one half and a zero half; a load is the
         * texel's handle for its value kind and a converting load through
         * it (a signed one shares the float load); a fragment shader's
         * index is -1. */
        {kFrag, texel("%4 = sld_tex <4 x i32> %3, %1\n  ret %4", "i32", "<4 x i32>").c_str(),
         {"%0 = bitcast i32 %param_0 to <2 x i16>",
          "%1 = call <3 x i32> @llvm.kestrin.lea.sattr.tex.i32(<2 x i16> %0, <2 x i16> zeroinitializer, i32 0, i32 -1)",
          "call <4 x i32> @llvm.kestrin.ld.cvt.v4i32(<3 x i32> %1)"}},
        /* A 64-bit coordinate gives its low and high halves; a vertex shader 61. */
        {kVert, texel("%4 = uld_tex <4 x i32> %3, %1\n  ret %4", "<2 x i32>", "<4 x i32>").c_str(),
         {"%0 = bitcast <2 x i32> %param_0 to <4 x i16>",
          "%1 = shufflevector <4 x i16> %0, <4 x i16> undef, <2 x i32> <i32 0, i32 1>",
          "%2 = shufflevector <4 x i16> %0, <4 x i16> undef, <2 x i32> <i32 2, i32 3>",
          "%3 = call <3 x i32> @llvm.kestrin.lea.uattr.tex.i32(<2 x i16> %1, <2 x i16> %2, i32 0, i32 61)",
          "call <4 x i32> @llvm.kestrin.ld.ucvt.v4i32(<3 x i32> %3)"}},
        /* kq10 r0p0: 1 in fragment shaders. */
        {"kind=fragment_shader, hw_rev=0x150000", texel("%4 = fld_tex <4 x f32> %3, %1\n  ret %4", "i32", "<4 x f32>").c_str(),
         {"i32 0, i32 1)"}},
        /* With resource tables the symbol's own table; none reads table 0. */
        {"kind=fragment_shader, hw_rev=0x140000",
         texel("%4 = fld_tex <4 x f32> %3, %1\n  ret %4", "i32", "<4 x f32>", ", attribs = { @srt_index = 7 }").c_str(),
         {"i32 0, i32 7)"}},
        {"kind=fragment_shader, hw_rev=0x140000", texel("%4 = fld_tex <4 x f32> %3, %1\n  ret %4", "i32", "<4 x f32>").c_str(),
         {"i32 0, i32 0)"}},
        /* A 16-bit float store: the f16 address, then the conversion. */
        {kFrag, texel("%4 = fst_tex void %3, %1, %2\n  ret", "i32", "void").c_str(),
         {"%1 = call <3 x i32> @llvm.kestrin.lea.attr.tex.f16(<2 x i16> %0, <2 x i16> zeroinitializer, i32 0, i32 60)",
          "call void @llvm.kestrin.st.cvt.v4f16(<4 x half> %param_1, <3 x i32> %1)"}},
        /* The address: lanes 0 and 1 are the low and high words. */
        {kFrag, texel("%4 = lea_tex p64 addrspace(_global) %3, %1\n  ret %4", "i32", "p64 addrspace(_global)").c_str(),
         {"%1 = call <3 x i32> @llvm.kestrin.lea.attr.tex.f32(<2 x i16> %0, <2 x i16> zeroinitializer, i32 0, i32 60)",
          "%2 = extractelement <3 x i32> %1, i32 0", "%3 = insertelement <2 x i32> undef, i32 %2, i32 0",
          "%4 = extractelement <3 x i32> %1, i32 1", "%5 = insertelement <2 x i32> %3, i32 %4, i32 1",
          "%6 = bitcast <2 x i32> %5 to i64", "%7 = inttoptr i64 %6 to [1 x i8] addrspace(1)*"}},
    });
}

/* ---- textures ------------------------------------------------------------------------------------------------- */

namespace {

/* A texture node `head` (op and attribute braces) of <4 x f32> on constant
 * handles 1 and 2 with coordinate `coordinate`, operand 3 `extra` and
 * operand 4 `offsets` given as typed constants or parameters. */
std::string texture(const char *head, const char *coordinate_type, const char *extra, const char *offsets,
                    const char *result = "<4 x f32>", const char *fn_attribs = "")
{
    return std::string("define ") + result + " @f(" + coordinate_type + ", i64) " + fn_attribs +
           "{\nbb0:\n  %1 = getparam " + coordinate_type + " 0\n  %2 = getparam i64 1\n" +
           "  %3 = constant i32 0x1\n  %4 = constant i32 0x2\n  %5 = " + extra + "\n  %6 = " + offsets + "\n  %7 = " +
           head + " " + result + " %3, %4, %1, %5, %6\n  ret %7\n}\n";
}

const char *const kZeroF = "constant f32 0x0";
const char *const kZero2 = "constant <2 x i32> (0x0, 0x0)";

} // namespace

TEST_F(lir2llvm_access, texture_calls_order_their_words_and_pack_the_descriptor)
{
    run_cases({
        /* A 2D sample with implicit derivatives in a fragment shader: mode 7
         * (the .conv form), format f32, both indices absent (16). */
        {kFrag, texture("tex_tex { 5 _barrier }", "<2 x f32>", kZeroF, kZero2).c_str(),
         {"%0 = extractelement <2 x float> %param_0, i32 0", "%1 = extractelement <2 x float> %param_0, i32 1",
          "@llvm.kestrin.texture.conv.v4f32(float %0, float %1, i32 75002896, i32 2, i32 1)"}},
        /* Without the mark: mode 6, the plain intrinsic. */
        {kFrag, texture("tex_tex { 5 }", "<2 x f32>", kZeroF, kZero2).c_str(),
         {"@llvm.kestrin.texture.v4f32(float %0, float %1, i32 73954320, i32 2, i32 1)"}},
        /* A pilot function never takes mode 7. */
        {kFrag, texture("tex_tex { 5 _barrier }", "<2 x f32>", kZeroF, kZero2, "<4 x f32>",
                        "attribs = { @gles.is_pilot = 1 } ").c_str(),
         {"@llvm.kestrin.texture.v4f32(float %0, float %1, i32 73954320,"}},
        /* 1D with a scalar coordinate: the scalar twice. */
        {kFrag, texture("tex_tex { 4 }", "f32", kZeroF, "constant i32 0x0").c_str(),
         {"@llvm.kestrin.texture.v4f32(float %param_0, float %param_0, i32 "}},
        /* A LOD bias (operand 3 non-zero) is mode 5 and passes operand 3. */
        {kFrag, texture("tex_tex { 5 }", "<2 x f32>", "constant f32 0x3f800000", kZero2).c_str(),
         {"@llvm.kestrin.texture.conv.v4f32(float %0, float %1, i32 72905744, i32 2, i32 1, float 1.000000e+00)"}},
        /* Texel offsets (-1, 2) become the word 0x2FF with descriptor bit 15. */
        {kFrag, texture("tex_tex { 5 }", "<2 x f32>", kZeroF, "constant <2 x i32> (0xffffffff, 0x2)").c_str(),
         {"@llvm.kestrin.texture.v4f32(float %0, float %1, i32 73987088, i32 2, i32 1, i32 767)"}},
        /* A float layer of a 2D array: the saturating conversion of lane 3
         * plus one half (lane 2 is no depth reference here). */
        {kFrag, texture("tex_tex { 29 }", "<4 x f32>", kZeroF, kZero2).c_str(),
         {"%2 = extractelement <4 x float> %param_0, i32 3", "%3 = fadd float %2, 5.000000e-01",
          "%4 = call i32 @llvm.fptoui.sat.i32.f32(float %3)",
          "@llvm.kestrin.texture.v4f32(float %0, float %1, i32 74085392, i32 2, i32 1, i32 %4)"}},
        /* A multisampled 2D lookup: the sample index shifted to the top byte,
         * bit 15 set with a zero operand 4. */
        {kFrag, texture("tex_tex { 37 }", "<3 x i32>", kZeroF, kZero2).c_str(),
         {"%4 = extractelement <3 x i32> %param_0, i32 2", "%5 = shl i32 %4, 24",
          "i32 73987088, i32 2, i32 1, i32 %5)"}},
        /* A gradient descriptor: mode 3 and its two words. */
        {kFrag, texture("tex_tex_grd { 5 }", "<2 x f32>", "getparam i64 1", kZero2).c_str(),
         {"%2 = bitcast i64 %param_1 to <2 x float>", "i32 70808592, i32 2, i32 1, i32 %4, i32 %6)"}},
        /* A 16-bit result of a signed sampler: format s16 (13). */
        {kFrag, texture("tex_tex { 35 }", "<2 x f32>", kZeroF, kZero2, "<4 x i16>").c_str(),
         {"@llvm.kestrin.texture.v4f16(float %0, float %1, i32 224949264,",
          "bitcast <4 x half> %2 to <4 x i16>"}},
        /* kq10 r0p0 without resource tables: both indices 0. */
        {"kind=fragment_shader, hw_rev=0x150000", texture("tex_tex { 5 }", "<2 x f32>", kZeroF, kZero2).c_str(),
         {"i32 73953280, i32 2, i32 1)"}},
        /* With resource tables a constant handle reads table 4. */
        {"kind=fragment_shader, hw_rev=0x140000", texture("tex_tex { 5 }", "<2 x f32>", kZeroF, kZero2).c_str(),
         {"i32 73953540, i32 2, i32 1)"}},
    });
}

TEST_F(lir2llvm_access, a_cube_face_follows_the_coordinate_through_swizzles)
{
    run_cases({
        {kFrag,
         "define <4 x f32> @f(<3 x f32>) {\nbb0:\n  %1 = getparam <3 x f32> 0\n  %2 = cubemap <3 x f32> %1\n"
         "  %3 = swizzle <2 x f32> 0s01 %2\n  %4 = constant i32 0x1\n  %5 = constant f32 0x0\n"
         "  %6 = constant <2 x i32> (0x0, 0x0)\n  %7 = tex_tex { 7 } <4 x f32> %4, %4, %3, %5, %6\n  ret %7\n}\n",
         {"%3 = call <3 x float> @llvm.kestrin.cubemap(float %0, float %1, float %2)",
          "%5 = extractelement <3 x float> %3, i32 0", "%6 = extractelement <3 x float> %3, i32 1",
          "%7 = extractelement <3 x float> %3, i32 2", "%8 = bitcast float %7 to i32",
          "@llvm.kestrin.texture.v4f32(float %5, float %6, i32 73430032, i32 1, i32 1, i32 %8)"}},
    });
}

TEST_F(lir2llvm_access, unknown_sampler_codes_and_open_texture_cases_are_refused)
{
    /* 45 lies between two runs of codes: it names no sampler type. */
    EXPECT_NE(refuse(texture("tex_tex { 45 }", "<2 x f32>", kZeroF, kZero2)).find("sampler type code 45"),
              std::string::npos);
    EXPECT_NE(refuse(texture("tex_grdesc_der { 5 }", "<2 x f32>", "getparam <2 x f32> 0",
                             "constant i32 0x1", "<2 x f32>"))
                  .find("TEX_GRDESC_DER with a non-zero operand 4 is not translated"),
              std::string::npos);
    /* Handles that are no index word: a float, and a vector. */
    for (const char *handle : { "constant f32 0x0", "constant <2 x i32> (0x1, 0x2)" }) {
        std::string ir = texture("tex_tex { 5 }", "<2 x f32>", kZeroF, kZero2);
        ir.replace(ir.find("constant i32 0x2"), 16, handle);
        EXPECT_NE(refuse(ir).find("'TEX_TEX' node whose handle is not a scalar integer"), std::string::npos) << handle;
    }
}

TEST(lir2llvm_sampler_types, rows_are_found_by_code_and_match_their_kinds)
{
    uint32_t rows = 0;
    for (uint32_t code = 0; code < 256; ++code) {
        const lir2llvm_sampler_type *row = lir2llvm_sampler_type_of(code);
        if (!row)
            continue;
        ++rows;
        EXPECT_EQ(row->code, code);
        EXPECT_LE(row->dimension, 3u);
        EXPECT_LE(row->kind, 2u);
        /* Only 2D sampler types are multisampled; shadow types are float. */
        if (row->multisample) {
            EXPECT_EQ(row->dimension, 2u) << code;
        }
        if (row->shadow) {
            EXPECT_EQ(row->kind, 0u) << code;
        }
    }
    EXPECT_EQ(rows, 38u);
    EXPECT_FALSE(lir2llvm_sampler_type_of(45));
    EXPECT_FALSE(lir2llvm_sampler_type_of(10));
}

/* The fuzz target's seeds translate and verify. */
TEST_F(lir2llvm_access, fuzz_seeds_translate)
{
    for (const char *name : {"varyings", "attributes", "textures"}) {
        SCOPED_TRACE(name);
        std::string bytes;
        ASSERT_TRUE(kir_read_file(kir_source_path(std::string("../fuzz/corpus/lir2llvm/") + name + ".kir"), &bytes));
        TearDown();
        shader = nullptr;
        EXPECT_TRUE(translate(bytes));
    }
}

/* Every sampler type, through a plain, a one-channel gather (operation 6)
 * and a test lookup: the call
 * verifies and its descriptor decodes back to the row. */
TEST_F(lir2llvm_access, every_sampler_type_decodes_back_from_its_descriptor)
{
    static const uint32_t formats[3] = {4, 14, 15};
    for (uint32_t code = 0; code < 100; ++code) {
        const lir2llvm_sampler_type *row = lir2llvm_sampler_type_of(code);
        if (!row)
            continue;
        for (const char *variant : {"", "_gather4r", "_test4"}) {
            SCOPED_TRACE(std::to_string(code) + variant);
            const std::string head = "tex_tex { " + std::to_string(code) + " " + variant + " }";
            if (run(texture(head.c_str(), "<4 x f32>", kZeroF, kZero2)).empty())
                continue;
            const llvm::CallInst *call = nullptr;
            for (llvm::Instruction &i : module()->getFunction("f")->back())
                if (auto *c = llvm::dyn_cast<llvm::CallInst>(&i))
                    if (c->getCalledFunction() && c->getCalledFunction()->getName().startswith("llvm.kestrin.texture"))
                        call = c;
            ASSERT_TRUE(call);
            const uint32_t d = llvm::cast<llvm::ConstantInt>(call->getArgOperand(2))->getZExtValue();
            EXPECT_EQ((d >> 16) & 1, row->shadow);
            EXPECT_EQ((d >> 17) & 1, row->array);
            EXPECT_EQ((d >> 18) & 3, row->dimension);
            EXPECT_EQ((d >> 15) & 1, row->multisample);
            EXPECT_EQ((d >> 24) & 15, formats[row->kind]);
            EXPECT_EQ((d >> 12) & 7, std::string(variant) == "_gather4r" ? 6u : 7u);
            EXPECT_EQ(d & 0xfff, 16u | 16u << 6);
        }
    }
}

/* With resource tables a handle's table is its symbol's "srt_index" (the
 * fallback without one); ESSL on SPIR-V uses 0, or 4 where the fallback is
 * 2 (the second handle). */
TEST_F(lir2llvm_access, texture_handles_take_their_symbols_tables)
{
    const std::string body = "@s = addrspace(_sampler), size(4), align(4), attribs = { @srt_index = 7 }\n"
                             "@n = addrspace(_sampler), size(4), align(4)\n"
                             "define <4 x f32> @f(<2 x f32>) {\nbb0:\n  %1 = getparam <2 x f32> 0\n"
                             "  %2 = spv_sampler_addr_of_imagesampler p32 addrspace(_sampler) @s\n"
                             "  %3 = spv_sampler_addr_of_imagesampler p32 addrspace(_sampler) @n\n"
                             "  %4 = constant f32 0x0\n  %5 = constant <2 x i32> (0x0, 0x0)\n"
                             "  %6 = tex_tex { 5 } <4 x f32> %2, %3, %1, %4, %5\n  ret %6\n}\n";
    const char *target = "kind=fragment_shader, hw_rev=0x140000";
    /* First handle (bits 6-11) 7; second (bits 0-5) without a key: 2. */
    EXPECT_TRUE(has_lines(run(body, target), {"i32 73953730, i32 0, i32 0)"}));
    /* ESSL on SPIR-V: 0 and 4. */
    EXPECT_TRUE(has_lines(run(body, target, "backend=gles, essl_on_spirv=true"), {"i32 73953284, i32 3, i32 3)"}));
}

/* A join of two handles takes their table when it is one; handles of two
 * tables joined have no table to read and are refused. */
TEST_F(lir2llvm_access, joined_texture_handles_take_their_one_table)
{
    const auto body = [](int second) {
        return "@a = addrspace(_sampler), size(4), align(4), attribs = { @srt_index = 7 }\n"
               "@b = addrspace(_sampler), size(4), align(4), attribs = { @srt_index = " +
               std::to_string(second) +
               " }\n"
               "define <4 x f32> @f(<2 x f32>, i32) {\nbb0:\n  %1 = getparam <2 x f32> 0\n"
               "  %2 = getparam i32 1\n  %3 = constant i32 0\n  %4 = icmp _eq b32 %2, %3\n"
               "  br %4, label %bb1, label %bb2\n"
               "bb1:\n  %5 = spv_sampler_addr_of_imagesampler p32 addrspace(_sampler) @a\n  br label %bb3\n"
               "bb2:\n  %6 = spv_sampler_addr_of_imagesampler p32 addrspace(_sampler) @b\n  br label %bb3\n"
               "bb3:\n  %7 = phi i32 [%5, %bb1], [%6, %bb2]\n"
               "  %8 = constant f32 0x0\n  %9 = constant <2 x i32> (0x0, 0x0)\n"
               "  %10 = tex_tex { 5 } <4 x f32> %7, %7, %1, %8, %9\n  ret %10\n}\n";
    };
    const char *target = "kind=fragment_shader, hw_rev=0x140000";
    /* Table 7 in bits 6-11 and 0-5 of the descriptor word; the joined
     * handle itself is the index. */
    EXPECT_TRUE(has_lines(run(body(7), target), {"i32 73953735, i32 %"}));
    EXPECT_NE(refuse(body(9), target).find("joins handles of different resource tables"), std::string::npos);
}
