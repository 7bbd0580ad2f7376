/* Images and samplers through the real SPIR-V translator: each image
 * instruction becomes the lookup the texture and image builders make of
 * its operand record (transform, mode, class, texture kind, offsets and
 * gradients), image variables carry what the address pass reads, shaders
 * from the reference compiler compile to containers, and malformed image
 * operands are refused with a message. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../../tests/compile_test_util.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/spirv/tests/spirv_compute_fixture.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "cmpbe/spirv/zuno_cmpbe_json.h"
#include "cmpbe/zuno_cmpbe.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

using spirv_image_test = spirv_compute_test;

/* A fragment module: %img of the sampled image type %SI made of the image
 * type `image` at set 0 binding 2, %uv a vec4 input; the body starts with
 * %s (the loaded sampled image) and %c (the input) and leaves a vec4 %r,
 * which goes to the colour output. Types %float %int %v2f %v3f %v4f %v2i
 * %v3i, constants %f0 %f1 %f05 %i0 %i1 %i2 %i3. */
std::string fragment(const std::string &image, const std::string &body, const std::string &decls = "",
                     const std::string &capabilities = "")
{
    return "OpCapability Shader\nOpCapability ImageGatherExtended\n" + capabilities +
           "OpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\" %uv %out\n"
           "OpExecutionMode %main OriginUpperLeft\nOpDecorate %uv Location 0\nOpDecorate %out Location 0\n"
           "OpDecorate %img DescriptorSet 0\nOpDecorate %img Binding 2\n"
           "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n%int = OpTypeInt 32 1\n"
           "%v2f = OpTypeVector %float 2\n%v3f = OpTypeVector %float 3\n%v4f = OpTypeVector %float 4\n"
           "%v2i = OpTypeVector %int 2\n%v3i = OpTypeVector %int 3\n%f0 = OpConstant %float 0\n"
           "%f1 = OpConstant %float 1\n%f05 = OpConstant %float 0.5\n%i0 = OpConstant %int 0\n"
           "%i1 = OpConstant %int 1\n%i2 = OpConstant %int 2\n%i3 = OpConstant %int 3\n"
           "%pin = OpTypePointer Input %v4f\n%uv = OpVariable %pin Input\n%pout = OpTypePointer Output %v4f\n"
           "%out = OpVariable %pout Output\n%IT = OpTypeImage " +
           image +
           "\n%SI = OpTypeSampledImage %IT\n%pimg = OpTypePointer UniformConstant %SI\n"
           "%img = OpVariable %pimg UniformConstant\n" +
           decls +
           "%main = OpFunction %void None %fn\n%entry = OpLabel\n%s = OpLoad %SI %img\n%c = OpLoad %v4f %uv\n" +
           body + "OpStore %out %r\nOpReturn\nOpFunctionEnd\n";
}

/* The words compiled alone through the program entry (with the pipeline
 * state `state`, or none): "" when a QCF2 container comes back, else the
 * status and the stage's log. */
std::string compile_alone(const std::vector<uint32_t> &words, uint32_t api_stage,
                          const cmpbe_spirv_state *state = nullptr)
{
    cmpbe_compile_context ctx = compile_context();
    ctx.spirv = 1;
    ctx.spirv_state = state;
    const void *sources[1] = {words.data()};
    const uint64_t lengths[1] = {words.size() * 4};
    const uint32_t kinds[1] = {api_stage};
    cmpbe_stage_input inputs[1] = {};
    cmpbe_compile_result *results = nullptr;
    const int status = cmpbe_compile_program(&ctx, 1, sources, lengths, inputs, kinds, 7, 0, nullptr, &results);
    std::string problem;
    if (status != 0 || !results || !results[0].binary || memcmp(results[0].binary, "QCF2", 4) != 0)
        problem = "status " + std::to_string(status) + ": " + result_log(results);
    cmpbe_free_compile_results(results);
    return problem;
}

/* A vec4 %r of one float %d. */
const char *const splat_d = "%r = OpCompositeConstruct %v4f %d %d %d %d\n";

bool is_lookup(cmpbe_op op)
{
    return op == CMPBE_OP_TEX_TEX || op == CMPBE_OP_TEX_TEX_GRD || op == CMPBE_OP_TEX_TEX_INDEX;
}

/* How many of `list` have a value of `type` (a store: the value stored). */
size_t count_typed(const std::vector<cmpbep_node *> &list, cmpbe_type type)
{
    size_t n = 0;
    for (cmpbep_node *node : list)
        n += (node->op == CMPBE_OP_STORE ? cmpbep_node_get_operand(node, 1)->type : node->type) == type;
    return n;
}

/* Stores of `type` into anything but function or private memory. */
size_t stores_elsewhere(const std::vector<cmpbep_node *> &stores, cmpbe_type type)
{
    size_t n = 0;
    for (cmpbep_node *node : stores)
        n += cmpbep_node_get_operand(node, 1)->type == type &&
             cmpbep_type_address_space(cmpbep_node_get_operand(node, 0)->type) != CMPBEP_AS_THREAD_LOCAL;
    return n;
}

} // namespace

/* Each instruction's lookup: the op, its class (words[2]) and mode
 * (words[5]), the texture kind it names and the nodes the record's
 * transform, offsets and gradients add. */
TEST_F(spirv_image_test, image_instructions_fill_the_lookup_records)
{
    SPIRV_REQUIRE_TOOLS();
    const char *const depth2d = "%float 2D 1 0 0 1 Unknown";
    const char *const colour2d = "%float 2D 0 0 0 1 Unknown";
    const char *const cube = "%float Cube 0 0 0 1 Unknown";
    const cmpbe_op none = CMPBE_OP_UNDEF; /* no lookup makes one */
    const struct {
        const char *name;
        const char *image;
        std::string body;
        cmpbe_op op;
        uint32_t cls, mode, kind, lanes;
        cmpbe_op present, absent;
        const char *decls;
    } cases[] = {
        {"projective depth sample", depth2d,
         std::string("%d = OpImageSampleProjDrefImplicitLod %float %s %c %f05\n") + splat_d, CMPBE_OP_TEX_TEX, 2, 2, 8,
         4, CMPBE_OP_MOVDW, CMPBE_OP_CUBEMAP, ""},
        {"depth sample with a reference", depth2d,
         std::string("%xy = OpVectorShuffle %v2f %c %c 0 1\n%d = OpImageSampleDrefExplicitLod %float %s %xy %f05 "
                     "Lod %f0\n") +
             splat_d,
         CMPBE_OP_TEX_TEX_GRD, 2, 2, 8, 4, none, CMPBE_OP_MOVDW, ""},
        {"cube sample", cube, "%r = OpImageSampleImplicitLod %v4f %s %c\n", CMPBE_OP_TEX_TEX, 0, 0, 7, 4,
         CMPBE_OP_CUBEMAP, CMPBE_OP_MOVDW, ""},
        {"projective colour sample", colour2d, "%r = OpImageSampleProjImplicitLod %v4f %s %c Bias %f1\n",
         CMPBE_OP_TEX_TEX, 2, 0, 5, 4, CMPBE_OP_MOVDZ, CMPBE_OP_MOVDW, ""},
        {"gather of component 2", colour2d, "%r = OpImageGather %v4f %s %c %i2\n", CMPBE_OP_TEX_TEX_GRD, 2, 6, 5, 4,
         none, none, ""},
        {"depth gather", depth2d, "%r = OpImageDrefGather %v4f %s %c %f05\n", CMPBE_OP_TEX_TEX_GRD, 2, 3, 8, 4,
         none, none, ""},
        {"gradients on 2D", colour2d, "%g = OpCompositeConstruct %v2f %f05 %f0\n"
                                      "%r = OpImageSampleExplicitLod %v4f %s %c Grad %g %g\n",
         CMPBE_OP_TEX_TEX_GRD, 2, 0, 5, 4, CMPBE_OP_TEX_GRDESC_DER, none, ""},
        {"gradients on a cube", cube, "%g = OpCompositeConstruct %v3f %f05 %f0 %f0\n"
                                      "%r = OpImageSampleExplicitLod %v4f %s %c Grad %g %g\n",
         CMPBE_OP_TEX_TEX_GRD, 0, 0, 7, 4, CMPBE_OP_CUBEMAP, CMPBE_OP_TEX_GRDESC_DER, ""},
        {"32-bit offset", colour2d, "%xy = OpVectorShuffle %v2f %c %c 0 1\n%o = OpConvertFToS %v2i %xy\n"
                                    "%r = OpImageGather %v4f %s %c %i1 Offset %o\n",
         CMPBE_OP_TEX_TEX_GRD, 2, 5, 5, 4, CMPBE_OP_ITRUNC_SSAT, none, ""},
        {"fetch", colour2d, "%im = OpImage %IT %s\n%xy = OpVectorShuffle %v2f %c %c 0 1\n"
                            "%q = OpConvertFToS %v2i %xy\n%r = OpImageFetch %v4f %im %q Lod %i1\n",
         CMPBE_OP_TEX_TEX_INDEX, 2, 0, 5, 4, none, none, ""},
        {"2D array shadow", "%float 2D 1 1 0 1 Unknown",
         std::string("%l = OpVectorShuffle %v3f %c %c 0 1 2\n%d = OpImageSampleDrefImplicitLod %float %s %l %f05\n") +
             splat_d,
         CMPBE_OP_TEX_TEX, 2, 2, 33, 4, none, CMPBE_OP_MOVDW, ""},
        {"constant offsets", colour2d, "%r = OpImageGather %v4f %s %c %i0 ConstOffsets %offs\n",
         CMPBE_OP_TEX_TEX_GRD, 2, 4, 5, 4, none, none,
         "%u4 = OpTypeInt 32 0\n%four = OpConstant %u4 4\n%ao = OpTypeArray %v2i %four\n"
         "%o0 = OpConstantComposite %v2i %i0 %i1\n%o1 = OpConstantComposite %v2i %i1 %i0\n"
         "%offs = OpConstantComposite %ao %o0 %o1 %o0 %o1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(translate(spirv_assemble(fragment(c.image, c.body, c.decls)), CMPBEP_STAGE_FRAGMENT), 0u) << text();
        EXPECT_EQ(verify(), "");
        std::vector<cmpbep_node *> lookups;
        for (cmpbe_op op : {CMPBE_OP_TEX_TEX, CMPBE_OP_TEX_TEX_GRD, CMPBE_OP_TEX_TEX_INDEX})
            for (cmpbep_node *n : nodes(op))
                lookups.push_back(n);
        ASSERT_FALSE(lookups.empty());
        /* Constant offsets make one lookup per offset. */
        EXPECT_EQ(lookups.size(), strstr(c.name, "constant offsets") ? 4u : 1u);
        for (cmpbep_node *n : lookups) {
            ASSERT_TRUE(is_lookup(n->op));
            EXPECT_EQ(n->op, c.op);
            EXPECT_EQ(n->attrs.words[2], c.cls);
            EXPECT_EQ(n->attrs.words[5], c.op == CMPBE_OP_TEX_TEX_INDEX ? 0u : c.mode);
            EXPECT_EQ(n->attrs.words[4], c.kind);
            EXPECT_EQ(cmpbep_type_vector_size(n->type), c.lanes);
            /* The handles: the image's address and, but for a fetch, the
             * sampler half of the same symbol. */
            cmpbep_node *texture = cmpbep_node_get_operand(n, 0), *sampler = cmpbep_node_get_operand(n, 1);
            ASSERT_TRUE(texture && sampler);
            EXPECT_EQ(texture->op, CMPBE_OP_ADDR_OF);
            if (c.op == CMPBE_OP_TEX_TEX_INDEX) {
                ASSERT_EQ(sampler->op, CMPBE_OP_CONSTANT);
                EXPECT_EQ(cmpbep_node_const_lane_int(sampler, 0), 0);
            } else {
                EXPECT_EQ(sampler->op, CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER);
                EXPECT_EQ(sampler->attrs.symbol, texture->attrs.symbol);
            }
        }
        if (c.present != none) {
            EXPECT_FALSE(nodes(c.present).empty()) << cmpbep_op_token(c.present);
        }
        if (c.absent != none) {
            EXPECT_TRUE(nodes(c.absent).empty()) << cmpbep_op_token(c.absent);
        }
        if (HasFailure())
            return;
    }
}

/* Image variables: one resource slot per element, the set and binding,
 * storage images, texel buffers and subpass inputs marked as such; texture
 * kinds of 1D storage images (83), subpass inputs (97), 2D array shadow
 * samplers (33) and texel buffers (86 sampled, 83 storage). */
TEST_F(spirv_image_test, image_variables_carry_their_kind_binding_and_storage_flag)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string module =
        "OpCapability Shader\nOpCapability InputAttachment\nOpCapability Image1D\nOpCapability StorageImageWriteWithoutFormat\n"
        "OpCapability SampledBuffer\nOpCapability ImageBuffer\n"
        "OpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\"\nOpExecutionMode %main OriginUpperLeft\n"
        "OpName %st \"st\"\nOpName %sp \"sp\"\nOpName %sh \"sh\"\nOpName %sm \"sm\"\nOpName %tb \"tb\"\nOpName %sb \"sb\"\n"
        "OpDecorate %st DescriptorSet 1\nOpDecorate %st Binding 3\nOpDecorate %sp DescriptorSet 0\n"
        "OpDecorate %sp Binding 4\nOpDecorate %sp InputAttachmentIndex 2\nOpDecorate %sh DescriptorSet 2\n"
        "OpDecorate %sh Binding 0\nOpDecorate %sm DescriptorSet 0\nOpDecorate %sm Binding 5\n"
        "OpDecorate %tb DescriptorSet 0\nOpDecorate %tb Binding 6\n"
        "OpDecorate %sb DescriptorSet 0\nOpDecorate %sb Binding 7\n"
        "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n%uint = OpTypeInt 32 0\n"
        "%three = OpConstant %uint 3\n"
        "%I1 = OpTypeImage %float 1D 0 0 0 2 Unknown\n%pI1 = OpTypePointer UniformConstant %I1\n"
        "%st = OpVariable %pI1 UniformConstant\n"
        "%IS = OpTypeImage %float SubpassData 0 0 0 2 Unknown\n%pIS = OpTypePointer UniformConstant %IS\n"
        "%sp = OpVariable %pIS UniformConstant\n"
        "%IA = OpTypeImage %float 2D 1 1 0 1 Unknown\n%SA = OpTypeSampledImage %IA\n%aSA = OpTypeArray %SA %three\n"
        "%pSA = OpTypePointer UniformConstant %aSA\n%sh = OpVariable %pSA UniformConstant\n"
        "%SM = OpTypeSampler\n%pSM = OpTypePointer UniformConstant %SM\n%sm = OpVariable %pSM UniformConstant\n"
        "%TB = OpTypeImage %float Buffer 0 0 0 1 Unknown\n%pTB = OpTypePointer UniformConstant %TB\n"
        "%tb = OpVariable %pTB UniformConstant\n"
        "%SB = OpTypeImage %float Buffer 0 0 0 2 Unknown\n%pSB = OpTypePointer UniformConstant %SB\n"
        "%sb = OpVariable %pSB UniformConstant\n"
        "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpReturn\nOpFunctionEnd\n";
    ASSERT_EQ(translate(spirv_assemble(module), CMPBEP_STAGE_FRAGMENT), 0u) << text();
    const struct {
        const char *name;
        uint32_t kind, code;
        uint64_t size;
        int64_t set, binding, storage, attachment, combined, texel, subpass;
    } symbols[] = {
        {"_st", CMPBEP_AS_IMAGE, 83, 1, 1, 3, 1, 0, 0, 0, 0},
        {"_sp", CMPBEP_AS_IMAGE, 97, 1, 0, 4, 1, 2, 0, 0, 1},
        {"_sh", CMPBEP_AS_IMAGE, 0x40000000u | 33, 3, 2, 0, 0, 0, 1, 0, 0},
        {"_sm", CMPBEP_AS_SAMPLER, 14, 1, 0, 5, 0, 0, 0, 0, 0},
        {"_tb", CMPBEP_AS_IMAGE, 86, 1, 0, 6, 0, 0, 0, 1, 0},
        {"_sb", CMPBEP_AS_IMAGE, 83, 1, 0, 7, 1, 0, 0, 1, 0},
    };
    for (const auto &s : symbols) {
        SCOPED_TRACE(s.name);
        cmpbep_symbol *symbol = nullptr;
        for (cmpbep_symbol_cell *cell = shader->module->symbols[s.kind]; cell; cell = cell->next) {
            const size_t n = strlen(cell->symbol->name);
            if (n >= 3 && strcmp(cell->symbol->name + n - 3, s.name) == 0)
                symbol = cell->symbol;
        }
        ASSERT_TRUE(symbol);
        const cmpbe_chunk_TYPE *type = static_cast<const cmpbe_chunk_TYPE *>(symbol->container_type);
        while (type && type->tpar)
            type = &type->tpar->element_type;
        ASSERT_TRUE(type && type->tpsa);
        EXPECT_EQ(type->tpsa->kind, s.code);
        EXPECT_EQ(symbol->size, s.size);
        EXPECT_EQ(cmpbep_meta_get_int(symbol->metadata, "spirv.descriptor_set"), s.set);
        EXPECT_EQ(cmpbep_meta_get_int(symbol->metadata, "spirv.binding"), s.binding);
        EXPECT_EQ(cmpbep_meta_get_int(symbol->metadata, "spirv.is_storage_image"), s.storage);
        EXPECT_EQ(cmpbep_meta_get_int(symbol->metadata, "spirv.input_attachment_index"), s.attachment);
        /* The address pass holds it to a combined image sampler's binding. */
        EXPECT_EQ(cmpbep_meta_get_int(symbol->metadata, "spirv.is_combined_image_sampler"), s.combined);
        /* And to a texel buffer's or an input attachment's within the table. */
        EXPECT_EQ(cmpbep_meta_get_int(symbol->metadata, "spirv.is_texel_buffer"), s.texel);
        EXPECT_EQ(cmpbep_meta_get_int(symbol->metadata, "spirv.is_subpass_input"), s.subpass);
    }
}

/* Image operands name their ids after the mask: a mask naming more than
 * the instruction holds is refused, never read past its end; an operand
 * that is no image, a coordinate of too few or the wrong lanes and a 3D
 * depth image (whose projective lookup would need a five-lane operand) are
 * refused too. */
TEST_F(spirv_image_test, malformed_image_operands_are_refused_with_a_message)
{
    SPIRV_REQUIRE_TOOLS();
    const auto good = spirv_assemble(fragment("%float 2D 0 0 0 1 Unknown",
                                              "%r = OpImageSampleImplicitLod %v4f %s %c Bias %f1\n"));
    ASSERT_FALSE(good.empty());
    ASSERT_EQ(translate(good, CMPBEP_STAGE_FRAGMENT), 0u) << text();
    /* The sample instruction: opcode 87, seven words (opcode, type, id,
     * image, coordinate, mask, bias). */
    size_t at = 5;
    while (at < good.size() && good[at] != ((7u << 16) | 87u))
        at += good[at] >> 16 ? good[at] >> 16 : 1;
    ASSERT_LT(at + 5, good.size());
    const struct {
        const char *name;
        uint32_t mask;
        const char *message;
    } cases[] = {
        {"bias and lod", 0x3, "name 2 operands; the instruction has 1"},
        {"gradients", 0x4, "name 2 operands; the instruction has 1"},
        {"every operand", 0xFF, "name 9 operands; the instruction has 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> m = good;
        m[at + 5] = c.mask;
        EXPECT_EQ(translate(m, CMPBEP_STAGE_FRAGMENT), 3u);
        EXPECT_NE(text().find(c.message), std::string::npos) << text();
    }
    /* The coordinate where the sampled image goes. */
    std::vector<uint32_t> m = good;
    m[at + 3] = m[at + 4];
    EXPECT_EQ(translate(m, CMPBEP_STAGE_FRAGMENT), 3u);
    EXPECT_NE(text().find("is not an image"), std::string::npos) << text();

    /* Modules the validator would refuse, translated as they are. */
    const struct {
        const char *name, *image, *body, *message;
    } invalid[] = {
        {"a scalar coordinate of a 2D lookup", "%float 2D 0 0 0 1 Unknown",
         "%r = OpImageSampleImplicitLod %v4f %s %f1\n", "is not 2 float lanes"},
        {"an integer coordinate of a lookup", "%float 2D 0 0 0 1 Unknown",
         "%q = OpCompositeConstruct %v2i %i1 %i1\n%r = OpImageSampleImplicitLod %v4f %s %q\n", "is not 2 float lanes"},
        {"a float coordinate of a texel fetch", "%float 2D 0 0 0 1 Unknown",
         "%im = OpImage %IT %s\n%r = OpImageFetch %v4f %im %c\n", "is not 2 integer lanes"},
        {"a float coordinate of an image read", "%float 2D 0 0 0 1 Unknown",
         "%im = OpImage %IT %s\n%r = OpImageRead %v4f %im %c\n", "is not an integer scalar or vector"},
        {"a 3D depth image (no projective depth lookup of one)", "%float 3D 1 0 0 1 Unknown",
         "%d = OpImageSampleProjDrefImplicitLod %float %s %c %f05\n%r = OpCompositeConstruct %v4f %d %d %d %d\n",
         "has no supported texture kind"},
        {"three sizes of a 2D image", "%float 2D 0 0 0 1 Unknown",
         "%im = OpImage %IT %s\n%n = OpImageQuerySizeLod %v3i %im %i0\n", "has 3 components; the image has 2"},
    };
    for (const auto &c : invalid) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translate(spirv_assemble(fragment(c.image, c.body), false), CMPBEP_STAGE_FRAGMENT), 3u);
        EXPECT_NE(text().find(c.message), std::string::npos) << text();
    }
}

/* Shaders from the reference compiler: every lookup, fetch, gather and
 * size query of a fragment shader, the image loads, stores and sizes of a
 * compute shader, image atomics (through texel pointers) and samplers
 * passed to a function translate to verified IR and compile to
 * containers. */
TEST_F(spirv_image_test, glsl_image_shaders_compile_to_containers)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const std::string dir = std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/";
    const struct {
        const char *file;
        uint32_t stage, api_stage;
        cmpbe_op op;
        size_t count;
        uint32_t in_other_sets;
    } cases[] = {
        {"textures.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, CMPBE_OP_TEX_TEX_GRD, 9, 2},
        {"images.comp", CMPBEP_STAGE_COMPUTE, CMPBE_API_STAGE_COMPUTE, CMPBE_OP_UST_TEX, 1, 0},
        {"image_atomics.comp", CMPBEP_STAGE_COMPUTE, CMPBE_API_STAGE_COMPUTE, CMPBE_OP_LEA_TEX, 3, 0},
        {"sampler_parameters.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, CMPBE_OP_TEX_TEX, 1, 0},
        {"sampler_array_parameter.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, CMPBE_OP_TEX_TEX, 1, 0},
        {"more_textures.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, CMPBE_OP_TEX_TEX_INDEX, 1, 0},
        /* The three clamped lookups read at explicit levels. */
        {"lod_clamps.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, CMPBE_OP_TEX_TEX_GRD, 3, 0},
        /* Four reads through the gradients' descriptors. */
        {"grad_reads.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, CMPBE_OP_TEX_GRDESC_DER, 4, 0},
        /* The query and the clamp of a cube map read the face
         * coordinates' descriptor; both gradient reads compute their level. */
        {"cube_lods.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, CMPBE_OP_TEX_GRDESC, 2, 0},
        /* Projective lookups and one clamped implicit lookup. */
        {"proj_clamp.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, CMPBE_OP_TEX_GRDESC, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto words = spirv_compile_fixture(dir + c.file);
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(translate(words, c.stage), 0u) << text();
        EXPECT_EQ(verify(), "");
        EXPECT_EQ(nodes(c.op).size(), c.count);
        /* A combined image sampler, or an array of them, passed to a
         * function travels as its (first element's) handle's two 16-bit
         * parts (texture and sampler). */
        size_t handles = 0;
        for (cmpbep_node *n : nodes(CMPBE_OP_GETPARAM))
            handles += n->type == cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 2);
        EXPECT_EQ(handles, strstr(c.file, "_parameter") ? 1u : 0u);

        EXPECT_EQ(compile_alone(words, c.api_stage), "");

        /* On a target with resource tables the handles name their
         * descriptor set and a fetch's sampler is 3. */
        ASSERT_EQ(translate(words, c.stage, nullptr, nullptr, 0x100000), 0u) << text();
        EXPECT_EQ(verify(), "");
        for (cmpbep_node *n : nodes(CMPBE_OP_TEX_TEX_INDEX)) {
            cmpbep_node *sampler = cmpbep_node_get_operand(n, 1);
            ASSERT_TRUE(sampler && sampler->op == CMPBE_OP_CONSTANT);
            EXPECT_EQ(cmpbep_node_const_lane_int(sampler, 0), 3);
        }
        uint32_t in_other_sets = 0;
        for (uint32_t kind : {CMPBEP_AS_IMAGE, CMPBEP_AS_SAMPLER})
            for (cmpbep_symbol_cell *cell = shader->module->symbols[kind]; cell; cell = cell->next) {
                const int64_t set = cmpbep_meta_get_int(cell->symbol->metadata, "spirv.descriptor_set");
                EXPECT_EQ(cmpbep_meta_get_int(cell->symbol->metadata, "srt_index"), set) << cell->symbol->name;
                in_other_sets += set != 0;
            }
        EXPECT_EQ(in_other_sets, c.in_other_sets);
    }
}

/* Textures and samplers a compiler keeps in local variables (without
 * legalizing its output): each copy into function memory stores the
 * handle's 16-bit parts and each read loads them back, a local array of
 * textures is indexed at run time, and the handles reach the lookups
 * through the function they are passed to; on a target with resource
 * tables the descriptor set travels with them. */
TEST_F(spirv_image_test, textures_and_samplers_held_in_local_variables_reach_their_lookups)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const auto words =
        spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/opaque_locals.frag.hlsl");
    ASSERT_FALSE(words.empty());
    for (uint32_t hw_rev : {0u, 0x100000u}) {
        SCOPED_TRACE(hw_rev ? "resource tables" : "default target");
        ASSERT_EQ(translate(words, CMPBEP_STAGE_FRAGMENT, nullptr, nullptr, hw_rev), 0u) << text();
        EXPECT_EQ(text(), "");
        EXPECT_EQ(verify(), "");
        /* Textures take one part (two with the set), the sampler the same. */
        const uint32_t lanes = hw_rev ? 2 : 1;
        const cmpbe_type handle = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, lanes);
        /* Stored: first, s, chosen[0], chosen[1] and the four argument
         * copies; loaded: each copy's source and each argument. */
        EXPECT_EQ(count_typed(nodes(CMPBE_OP_STORE), handle), 8u);
        EXPECT_EQ(stores_elsewhere(nodes(CMPBE_OP_STORE), handle), 0u);
        EXPECT_EQ(count_typed(nodes(CMPBE_OP_LOAD), handle), 8u);
        /* chosen[pick & 1]: a run-time byte offset into the array. */
        bool dynamic = false;
        for (cmpbep_node *n : nodes(CMPBE_OP_LOAD))
            dynamic = dynamic || (n->type == handle && cmpbep_node_get_operand(n, 0)->op == CMPBE_OP_ADD &&
                                  cmpbep_node_get_operand(cmpbep_node_get_operand(n, 0), 1)->op != CMPBE_OP_CONSTANT);
        EXPECT_TRUE(dynamic);
        EXPECT_EQ(count_typed(nodes(CMPBE_OP_GETPARAM), handle), 2u);
        EXPECT_EQ(nodes(CMPBE_OP_TEX_TEX).size() + nodes(CMPBE_OP_TEX_TEX_GRD).size(), 1u);
    }
    EXPECT_EQ(compile_alone(words, CMPBE_API_STAGE_FRAGMENT), "");
}

/* A structure holding a texture and a sampler (HLSL keeps them so; only
 * Vulkan's rules refuse such a module) is stored, copied for a call and
 * read member by member, each member its handle. */
TEST_F(spirv_image_test, structures_holding_textures_and_samplers_travel_member_by_member)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const auto words = spirv_compile_fixture(
        std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/opaque_structures.frag.hlsl", "spv1.0");
    ASSERT_FALSE(words.empty());
    ASSERT_EQ(translate(words, CMPBEP_STAGE_FRAGMENT), 0u) << text();
    EXPECT_EQ(verify(), "");
    const cmpbe_type handle = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1);
    /* p.t and p.s, and the members of the call's copy of p. */
    EXPECT_GE(count_typed(nodes(CMPBE_OP_STORE), handle), 4u);
    EXPECT_EQ(stores_elsewhere(nodes(CMPBE_OP_STORE), handle), 0u);
    EXPECT_EQ(nodes(CMPBE_OP_TEX_TEX).size() + nodes(CMPBE_OP_TEX_TEX_GRD).size(), 2u);
    EXPECT_EQ(compile_alone(words, CMPBE_API_STAGE_FRAGMENT), "");
}

/* Pointers to combined image samplers travel as the handles they point
 * to (texture and sampler parts, and the descriptor set on a target with
 * resource tables): kept in a function variable, the handle is stored and
 * loaded back; joined by an OpPhi and an OpSelect, one PHI and one MUX of
 * the handle; each lookup reads the parts that come back. */
TEST_F(spirv_image_test, image_pointers_held_in_memory_or_joined_keep_their_handles)
{
    SPIRV_REQUIRE_TOOLS();
    const struct {
        const char *file;
        size_t stores, loads, phis, mixes, lookups;
    } cases[] = {
        {"image_pointers_in_memory.spvasm", 2, 1, 0, 0, 1},
        {"image_pointers_joined.spvasm", 0, 0, 1, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto words =
            spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/" + c.file);
        ASSERT_FALSE(words.empty());
        for (uint32_t hw_rev : {0u, 0x100000u}) {
            SCOPED_TRACE(hw_rev ? "resource tables" : "default target");
            ASSERT_EQ(translate(words, CMPBEP_STAGE_FRAGMENT, nullptr, nullptr, hw_rev), 0u) << text();
            EXPECT_EQ(verify(), "");
            const cmpbe_type handle = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, hw_rev ? 3 : 2);
            EXPECT_EQ(count_typed(nodes(CMPBE_OP_STORE), handle), c.stores);
            EXPECT_EQ(stores_elsewhere(nodes(CMPBE_OP_STORE), handle), 0u);
            EXPECT_EQ(count_typed(nodes(CMPBE_OP_LOAD), handle), c.loads);
            EXPECT_EQ(count_typed(nodes(CMPBE_OP_PHI), handle), c.phis);
            EXPECT_EQ(count_typed(nodes(CMPBE_OP_MUX), handle), c.mixes);
            EXPECT_EQ(nodes(CMPBE_OP_TEX_TEX).size() + nodes(CMPBE_OP_TEX_TEX_GRD).size(), c.lookups);
        }
        EXPECT_EQ(compile_alone(words, CMPBE_API_STAGE_FRAGMENT), "");
    }
}

/* An undefined combined image sampler (OpUndef) is the handle of resource
 * 0 in its every part, made in the entry block: a lookup through it reads
 * a resource the pipeline has, and the shader compiles. */
TEST_F(spirv_image_test, an_undefined_image_is_the_handle_of_resource_zero)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words = spirv_assemble(fragment("%float 2D 0 0 0 1 Unknown",
                                               "%xy = OpVectorShuffle %v2f %c %c 0 1\n%u = OpUndef %SI\n"
                                               "%r0 = OpImageSampleImplicitLod %v4f %u %xy\n"
                                               "%r1 = OpImageSampleImplicitLod %v4f %s %xy\n%r = OpFAdd %v4f %r0 %r1\n"));
    ASSERT_FALSE(words.empty());
    for (uint32_t hw_rev : {0u, 0x100000u}) {
        SCOPED_TRACE(hw_rev ? "resource tables" : "default target");
        ASSERT_EQ(translate(words, CMPBEP_STAGE_FRAGMENT, nullptr, nullptr, hw_rev), 0u) << text();
        EXPECT_EQ(verify(), "");
        size_t undefined = 0;
        for (cmpbe_op op : {CMPBE_OP_TEX_TEX, CMPBE_OP_TEX_TEX_GRD})
            for (cmpbep_node *n : nodes(op)) {
                const cmpbep_node *texture = cmpbep_node_get_operand(n, 0);
                if (texture->op != CMPBE_OP_CONSTANT)
                    continue;
                ++undefined;
                EXPECT_EQ(cmpbep_node_const_lane_int(texture, 0), 0);
                EXPECT_EQ(texture->block, texture->block->function->cfg->entry);
            }
        EXPECT_EQ(undefined, 1u);
    }
    EXPECT_EQ(compile_alone(words, CMPBE_API_STAGE_FRAGMENT), "");
}

/* What stays untranslated is refused with one message naming it: phis
 * and selects of images (which no valid module has), cross-workgroup
 * variables and initializers of workgroup variables (no Vulkan 1.0
 * module has them), and a built-in fragment output other than the depth
 * and the sample mask (a stencil reference is refused with its extension,
 * which the device does not have). */
TEST_F(spirv_image_test, what_stays_untranslated_is_refused_with_one_message)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string branch = "%x = OpCompositeExtract %float %c 0\n%cond = OpFOrdLessThan %bool %x %f0\n"
                               "%xy = OpVectorShuffle %v2f %c %c 0 1\nOpSelectionMerge %j None\n"
                               "OpBranchConditional %cond %t %e\n%t = OpLabel\nOpBranch %j\n%e = OpLabel\nOpBranch %j\n"
                               "%j = OpLabel\n";
    const std::string compute_head = "OpCapability Shader\nOpMemoryModel Logical GLSL450\n"
                                     "OpEntryPoint GLCompute %main \"main\"\nOpExecutionMode %main LocalSize 1 1 1\n"
                                     "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%uint = OpTypeInt 32 0\n"
                                     "%u0 = OpConstant %uint 0\n";
    const std::string compute_body = "%main = OpFunction %void None %fn\n%entry = OpLabel\n";
    const struct {
        const char *name;
        std::string module;
        uint32_t stage;
        const char *message;
    } cases[] = {
        {"a phi of sampled images",
         fragment("%float 2D 0 0 0 1 Unknown",
                  branch + "%p = OpPhi %SI %s %t %s %e\n%r = OpImageSampleImplicitLod %v4f %p %xy\n", "%bool = OpTypeBool\n"),
         CMPBEP_STAGE_FRAGMENT, "phis of pointers and opaque values"},
        {"a select of sampled images",
         fragment("%float 2D 0 0 0 1 Unknown",
                  branch + "%p = OpSelect %SI %cond %s %s\n%r = OpImageSampleImplicitLod %v4f %p %xy\n",
                  "%bool = OpTypeBool\n"),
         CMPBEP_STAGE_FRAGMENT, "OpSelect of images and samplers"},
        {"a cross-workgroup variable",
         compute_head + "%pc = OpTypePointer CrossWorkgroup %uint\n%v = OpVariable %pc CrossWorkgroup\n" + compute_body +
             "OpStore %v %u0\nOpReturn\nOpFunctionEnd\n",
         CMPBEP_STAGE_COMPUTE, "cross-workgroup variables"},
        {"a workgroup variable with an initializer",
         compute_head + "%pw = OpTypePointer Workgroup %uint\n%v = OpVariable %pw Workgroup %u0\n" + compute_body +
             "OpStore %v %u0\nOpReturn\nOpFunctionEnd\n",
         CMPBEP_STAGE_COMPUTE, "initializers of workgroup and buffer variables"},
        {"a layer written by a fragment shader",
         "OpCapability Shader\nOpCapability Geometry\n"
         "OpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\" %ref\n"
         "OpExecutionMode %main OriginUpperLeft\nOpDecorate %ref BuiltIn Layer\n"
         "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%int = OpTypeInt 32 1\n%i1 = OpConstant %int 1\n"
         "%pi = OpTypePointer Output %int\n%ref = OpVariable %pi Output\n"
         "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpStore %ref %i1\nOpReturn\nOpFunctionEnd\n",
         CMPBEP_STAGE_FRAGMENT, "built-in fragment outputs other than the depth and the sample mask"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* Not valid in a Vulkan 1.0 module: assembled without the validator. */
        EXPECT_EQ(translate(spirv_assemble(c.module, false), c.stage), 3u);
        const std::string t = text();
        EXPECT_NE(t.find(c.message), std::string::npos) << t;
        EXPECT_EQ(refusals(), 1u) << t;
    }
}

/* Subpass inputs read the fragment's pixel where the render pass keeps
 * the attachment: through a texel fetch without a render pass (and for an
 * attachment index past its eight entries), from the tile's depth or
 * stencil buffer, as a texel in memory, or from a colour target of the
 * tile in its physical format, converted to the result's kind (a signed
 * integer format read as float through SITOFP); a tile colour read whose
 * target has no format is refused. */
TEST_F(spirv_image_test, subpass_inputs_read_where_the_render_pass_keeps_them)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const auto words = spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/subpass.frag");
    ASSERT_FALSE(words.empty());
    const cmpbe_op none = CMPBE_OP_UNDEF;
    const struct {
        const char *name;
        const char *subpass; /* the subpass_info fields, or null: no render pass */
        std::vector<uint32_t> fetch_kinds;
        size_t tile_loads, memory_loads;
        bool zs;             /* the tile loads are of depth and stencil */
        cmpbe_op converts;   /* a conversion the colour reads need */
        const char *refusal;
    } cases[] = {
        {"no render pass", nullptr, {5, 36, 37}, 0, 0, false, none, nullptr},
        {"depth and stencil", "\"input_physical_render_target\": [-1, -1, -1]", {37}, 2, 0, true, none, nullptr},
        {"in memory and fetched", "\"input_physical_render_target\": [-2, -3]", {36, 37}, 0, 1, false, none,
         nullptr},
        {"colour in the tile",
         "\"input_physical_render_target\": [1, 0], \"physical_format\": [19, 16]", {37}, 2, 0, false,
         CMPBE_OP_SITOFP, nullptr},
        {"colour in a target without a format",
         "\"input_physical_render_target\": [1], \"physical_format\": [0, -1]", {}, 0, 0, false, none,
         "subpass reads of tile colour attachments without a render-target format"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_spirv_state state = {};
        cmpbe_subpass_info info = {};
        if (c.subpass) {
            const std::string json = std::string("{\"cmpbe_spirv_state\": {\"subpass_info\": {") + c.subpass + "}}}";
            ASSERT_TRUE(read_state(json, &state));
            ASSERT_TRUE(state.subpass_info);
            info = *state.subpass_info;
            state.subpass_info = &info;
        }
        const uint32_t status = translate(words, CMPBEP_STAGE_FRAGMENT, nullptr, c.subpass ? &state : nullptr);
        if (c.refusal) {
            EXPECT_EQ(status, 3u);
            EXPECT_NE(text().find(c.refusal), std::string::npos) << text();
            continue;
        }
        ASSERT_EQ(status, 0u) << text();
        EXPECT_EQ(verify(), "");
        std::vector<uint32_t> kinds;
        for (cmpbep_node *n : nodes(CMPBE_OP_TEX_TEX_INDEX))
            kinds.push_back(n->attrs.words[4]);
        std::sort(kinds.begin(), kinds.end());
        EXPECT_EQ(kinds, c.fetch_kinds);
        EXPECT_EQ(nodes(CMPBE_OP_KTN_LD_TILE).size(), c.tile_loads);
        EXPECT_EQ(nodes(CMPBE_OP_FLD_TEX).size(), c.memory_loads);
        if (c.converts != none) {
            EXPECT_FALSE(nodes(c.converts).empty()) << cmpbep_op_token(c.converts);
        }
        const int colour = c.tile_loads && !c.zs;
        EXPECT_EQ(cmpbep_meta_get_int32(shader->module->metadata, "buffer_usage.depth_read"), (int)c.zs);
        EXPECT_EQ(cmpbep_meta_get_int32(shader->module->metadata, "buffer_usage.stencil_read"), (int)c.zs);
        EXPECT_EQ(cmpbep_meta_get_int32(shader->module->metadata, "buffer_usage.color_read"), colour);
        if (colour) {
            /* Each load names its render target (operand 0) and carries
             * its format's type: four signed or unsigned 32-bit lanes. */
            std::vector<int64_t> targets;
            for (cmpbep_node *n : nodes(CMPBE_OP_KTN_LD_TILE)) {
                targets.push_back(cmpbep_node_const_lane_int(cmpbep_node_get_operand(n, 0), 0));
                EXPECT_EQ(cmpbep_type_kind(n->type), CMPBEP_TYPE_KIND_INT);
                EXPECT_EQ(cmpbep_type_vector_size(n->type), 4u);
            }
            std::sort(targets.begin(), targets.end());
            EXPECT_EQ(targets, (std::vector<int64_t>{0, 1}));
            /* The back end takes the tile loads. */
            EXPECT_EQ(compile_alone(words, CMPBE_API_STAGE_FRAGMENT, &state), "");
        }
        EXPECT_TRUE(cmpbep_symbol_find(shader, "gl_FragCoord", 1));
    }
}

/* Texel buffers and subpass inputs share their tables with images, but
 * their descriptors are buffer views and input attachments: compiled with a
 * pipeline layout, each needs a binding of its own descriptor type, and a
 * binding of another type in the same table fails the compile with one
 * line. (The subpass inputs are texel-fetched: no render pass.) */
TEST_F(spirv_image_test, texel_buffers_and_subpass_inputs_need_bindings_of_their_descriptor_type)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const std::string dir = std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/";
    const auto subpass = spirv_compile_fixture(dir + "subpass.frag");
    const auto texel = spirv_compile_fixture(dir + "texel_buffers.frag");
    ASSERT_FALSE(subpass.empty());
    ASSERT_FALSE(texel.empty());
    static const int32_t addresses[3] = {0, 1, 2};
    static const int32_t no_samplers[3] = {-1, -1, -1};
    const uint8_t T = CMPBE_BINDING_SAMPLED_IMAGE, S = CMPBE_BINDING_STORAGE_IMAGE;
    const struct {
        const char *name;
        const std::vector<uint32_t> &words;
        uint8_t classes[3], types[3];
        const char *fault; /* null: it compiles */
    } cases[] = {
        {"input attachments", subpass, {T, T, T},
         {CMPBE_DESCRIPTOR_INPUT_ATTACHMENT, CMPBE_DESCRIPTOR_INPUT_ATTACHMENT, CMPBE_DESCRIPTOR_INPUT_ATTACHMENT},
         nullptr},
        {"a sampled image for an input attachment", subpass, {T, T, T},
         {CMPBE_DESCRIPTOR_INPUT_ATTACHMENT, CMPBE_DESCRIPTOR_SAMPLED_IMAGE, CMPBE_DESCRIPTOR_INPUT_ATTACHMENT},
         "Set 0, binding 1 is a sampled image in the pipeline layout, but the shader uses an input attachment"},
        {"texel buffers", texel, {T, S, T},
         {CMPBE_DESCRIPTOR_UNIFORM_TEXEL_BUFFER, CMPBE_DESCRIPTOR_STORAGE_TEXEL_BUFFER, CMPBE_DESCRIPTOR_NONE},
         nullptr},
        {"a sampled image for a uniform texel buffer", texel, {T, S, T},
         {CMPBE_DESCRIPTOR_SAMPLED_IMAGE, CMPBE_DESCRIPTOR_STORAGE_TEXEL_BUFFER, CMPBE_DESCRIPTOR_NONE},
         "Set 0, binding 0 is a sampled image in the pipeline layout, but the shader uses a uniform texel buffer"},
        {"a storage image for a storage texel buffer", texel, {T, S, T},
         {CMPBE_DESCRIPTOR_UNIFORM_TEXEL_BUFFER, CMPBE_DESCRIPTOR_STORAGE_IMAGE, CMPBE_DESCRIPTOR_NONE},
         "Set 0, binding 1 is a storage image in the pipeline layout, but the shader uses a storage texel buffer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_layout layout = {};
        layout.cmpbe_layout[0] = {3, 0, addresses, no_samplers, nullptr, c.classes, c.types};
        cmpbe_spirv_state state = {};
        state.resource_layout = &layout;
        const std::string problem = compile_alone(c.words, CMPBE_API_STAGE_FRAGMENT, &state);
        if (!c.fault) {
            EXPECT_EQ(problem, "");
            continue;
        }
        EXPECT_NE(problem.find(c.fault), std::string::npos) << problem;
        EXPECT_EQ(problem.find("SPV01"), problem.rfind("SPV01")) << "one line: " << problem;
    }
}

/* A run-time index into an array of subpass inputs reads through one
 * wrapper per result type and array, named after the array, testing the
 * index against each of the array's attachments the render pass
 * describes (attachments 8 and 9 lie past its table and read, with any
 * index matching none, through the texel fetch); a second read of the
 * same array calls the same wrapper. Without a render pass every
 * attachment is a texel fetch, and the element is read so directly. */
TEST_F(spirv_image_test, run_time_subpass_indices_read_through_one_wrapper_per_array)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words =
        spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/subpass_indexed.spvasm");
    ASSERT_FALSE(words.empty());
    const struct {
        const char *name;
        const char *subpass; /* the subpass_info fields, or null: no render pass */
        std::map<std::string, std::vector<int64_t>> tested; /* wrapper name's array → attachments tested */
        size_t calls, fetches, tile_loads;
        const char *refusal;
    } cases[] = {
        {"no render pass", nullptr, {}, 0, 3, 0, nullptr},
        {"tile, depth, memory and fetch",
         "\"input_physical_render_target\": [-3, -3, 0, -1, -3, -3, -2, 1], \"physical_format\": [19, 16]",
         {{"ins", {2, 3, 4}}, {"counts", {6, 7}}}, 3, 3, 3, nullptr},
        {"a tile target without a format", "\"input_physical_render_target\": [-3, -3, -3, -3, 1], "
         "\"physical_format\": [19, -1]", {}, 0, 0, 0,
         "subpass reads of tile colour attachments without a render-target format"},
    };
    /* The default target and one with resource tables, whose handles
     * carry their descriptor set too. */
    for (const uint32_t hw_rev : {0u, 0x100000u}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (hw_rev ? ", resource tables" : ""));
            cmpbe_spirv_state state = {};
            cmpbe_subpass_info info = {};
            if (c.subpass) {
                const std::string json =
                    std::string("{\"cmpbe_spirv_state\": {\"subpass_info\": {") + c.subpass + "}}}";
                ASSERT_TRUE(read_state(json, &state));
                info = *state.subpass_info;
                state.subpass_info = &info;
            }
            const uint32_t status =
                translate(words, CMPBEP_STAGE_FRAGMENT, nullptr, c.subpass ? &state : nullptr, hw_rev);
            if (c.refusal) {
                EXPECT_EQ(status, 3u);
                EXPECT_NE(text().find(c.refusal), std::string::npos) << text();
                continue;
            }
            ASSERT_EQ(status, 0u) << text();
            EXPECT_EQ(verify(), "");
            std::map<std::string, std::vector<int64_t>> tested;
            for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next) {
                const std::string name = f->function->name;
                if (name.rfind("__wrapper_", 0) != 0)
                    continue;
                std::vector<int64_t> &k = tested[name.substr(name.rfind('_') + 1)];
                for (cmpbep_node *n : nodes(CMPBE_OP_ICMP))
                    if (n->block->function == f->function)
                        k.push_back(cmpbep_node_const_lane_int(cmpbep_node_get_operand(n, 1), 0));
                std::sort(k.begin(), k.end());
            }
            EXPECT_EQ(tested, c.tested);
            EXPECT_EQ(nodes(CMPBE_OP_CALL).size(), c.calls);
            EXPECT_EQ(nodes(CMPBE_OP_TEX_TEX_INDEX).size(), c.fetches);
            EXPECT_EQ(nodes(CMPBE_OP_KTN_LD_TILE).size(), c.tile_loads);
            EXPECT_EQ(nodes(CMPBE_OP_ULD_TEX).size(), c.subpass ? 1u : 0u);
            if (!hw_rev) {
                EXPECT_EQ(compile_alone(words, CMPBE_API_STAGE_FRAGMENT, c.subpass ? &state : nullptr), "");
            }
        }
    }
}

/* A lane of a fragment built-in input (gl_FragCoord.y) is read from the
 * whole built-in at its own address, which the back end reads it from: no
 * address arithmetic on it; gl_FragCoord is the pixel centre's (a shader
 * not run per sample), while another input is read at the sample; the
 * shader compiles to a container. */
TEST_F(spirv_image_test, lanes_of_fragment_built_in_inputs_read_the_whole_built_in)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string module =
        "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\" %coord %uv %out\n"
        "OpExecutionMode %main OriginUpperLeft\nOpDecorate %coord BuiltIn FragCoord\nOpDecorate %uv Location 0\n"
        "OpDecorate %out Location 0\n"
        "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n%v4f = OpTypeVector %float 4\n"
        "%int = OpTypeInt 32 1\n%i1 = OpConstant %int 1\n%pin = OpTypePointer Input %v4f\n"
        "%pf = OpTypePointer Input %float\n%coord = OpVariable %pin Input\n%uv = OpVariable %pin Input\n"
        "%pout = OpTypePointer Output %v4f\n%out = OpVariable %pout Output\n"
        "%main = OpFunction %void None %fn\n%entry = OpLabel\n"
        "%py = OpAccessChain %pf %coord %i1\n%y = OpLoad %float %py\n%u = OpLoad %v4f %uv\n"
        "%r = OpVectorTimesScalar %v4f %u %y\nOpStore %out %r\nOpReturn\nOpFunctionEnd\n";
    const auto words = spirv_assemble(module);
    ASSERT_EQ(translate(words, CMPBEP_STAGE_FRAGMENT), 0u) << text();
    EXPECT_EQ(verify(), "");
    const auto loads = nodes(CMPBE_OP_FLD_VAR);
    ASSERT_EQ(loads.size(), 2u);
    for (cmpbep_node *load : loads) {
        cmpbep_node *address = cmpbep_node_get_operand(load, 0), *mode = cmpbep_node_get_operand(load, 1);
        ASSERT_EQ(address->op, CMPBE_OP_ADDR_OF);
        ASSERT_EQ(mode->op, CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_type_vector_size(load->type), 4u);
        const bool frag_coord = static_cast<const cmpbep_symbol *>(address->attrs.symbol)->semantics == 42;
        /* Smooth at the pixel centre, smooth at the sample. */
        EXPECT_EQ(cmpbep_node_const_lane_int(mode, 0), frag_coord ? 0x10 : 0x50);
    }

    EXPECT_EQ(compile_alone(words, CMPBE_API_STAGE_FRAGMENT), "");
}

/* A lane of a built-in chosen at run time (gl_GlobalInvocationID[k], a
 * system value, and gl_FragCoord[k], a fragment input) is the whole
 * built-in read once, then each lane i chosen where the byte offset is
 * 4 i; the shaders compile to containers. */
TEST_F(spirv_image_test, lanes_of_built_ins_chosen_at_run_time_read_the_whole_built_in)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const struct {
        const char *file;
        uint32_t stage, api_stage, lanes;
    } cases[] = {
        {"indexed_built_ins.comp", CMPBEP_STAGE_COMPUTE, CMPBE_API_STAGE_COMPUTE, 3},
        {"indexed_built_ins.frag", CMPBEP_STAGE_FRAGMENT, CMPBE_API_STAGE_FRAGMENT, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto words =
            spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/" + c.file);
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(translate(words, c.stage), 0u) << text();
        EXPECT_EQ(verify(), "");
        std::vector<uint32_t> chosen;
        for (cmpbep_node *mux : nodes(CMPBE_OP_MUX)) {
            const cmpbep_node *lane = cmpbep_node_get_operand(mux, 0), *test = cmpbep_node_get_operand(mux, 2);
            ASSERT_EQ(lane->op, CMPBE_OP_SWIZZLE);
            ASSERT_EQ(test->op, CMPBE_OP_ICMP);
            const uint32_t i = (uint32_t)(cmpbep_swizzle_low(lane->attrs.swizzle) & 0xFF);
            EXPECT_EQ(cmpbep_node_const_lane_int(cmpbep_node_get_operand(test, 1), 0), 4 * (int64_t)i);
            chosen.push_back(i);
        }
        std::sort(chosen.begin(), chosen.end());
        std::vector<uint32_t> want;
        for (uint32_t i = 1; i < c.lanes; ++i)
            want.push_back(i);
        EXPECT_EQ(chosen, want);
        EXPECT_EQ(compile_alone(words, c.api_stage), "");
    }
}

/* An element of an array of images moves each handle part by its index:
 * the image address and the sampler half of a combined image sampler by a
 * constant or a run-time index (16-bit integers, as the lookups take
 * handles), a subpass input's attachment index by a constant one (here
 * attachment 3, the depth buffer by the render pass). */
TEST_F(spirv_image_test, elements_of_image_arrays_move_each_handle_part)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const auto words =
        spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/image_arrays.frag");
    ASSERT_FALSE(words.empty());
    cmpbe_spirv_state state = {};
    cmpbe_subpass_info info = {};
    for (int16_t &r : info.input_physical_render_target)
        r = -3;
    info.input_physical_render_target[3] = -1;
    state.subpass_info = &info;
    ASSERT_EQ(translate(words, CMPBEP_STAGE_FRAGMENT, nullptr, &state), 0u) << text();
    EXPECT_EQ(verify(), "");
    /* The index a handle part adds to its symbol's address: -1 for a
     * run-time index, -2 for none. */
    auto index_of = [](const cmpbep_node *part, cmpbe_op base) -> int64_t {
        if (part->op == base)
            return -2;
        if (part->op != CMPBE_OP_ADD || cmpbep_type_kind(part->type) != CMPBEP_TYPE_KIND_INT ||
            cmpbep_type_element_size_code(part->type) != CMPBEP_SIZE_CODE_16)
            return -3;
        const cmpbep_node *bits = cmpbep_node_get_operand(part, 0), *index = cmpbep_node_get_operand(part, 1);
        if (bits->op != CMPBE_OP_BITCAST || cmpbep_node_get_operand(bits, 0)->op != base)
            return -3;
        return index->op == CMPBE_OP_CONSTANT ? cmpbep_node_const_lane_int(index, 0) : -1;
    };
    std::vector<std::pair<int64_t, int64_t>> seen;
    for (cmpbep_node *n : nodes(CMPBE_OP_TEX_TEX)) {
        const cmpbep_node *sampler = cmpbep_node_get_operand(n, 1);
        const bool joined = sampler->op == CMPBE_OP_ADDR_OF;
        seen.push_back({index_of(cmpbep_node_get_operand(n, 0), CMPBE_OP_ADDR_OF),
                        joined ? -2 : index_of(sampler, CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER)});
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<int64_t, int64_t>> want = {{-1, -1}, {1, -2}, {2, 2}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(nodes(CMPBE_OP_KTN_LD_TILE).size(), 1u);
    EXPECT_EQ(cmpbep_meta_get_int32(shader->module->metadata, "buffer_usage.depth_read"), 1);
}

/* The texture-kind table: one row per code and per key, and every kind a
 * lookup can name (a sampled image) is a sampler type of the back end with
 * the same dimension, layering, depth compare, sample count and result
 * kind, so no lookup the translator makes is refused later for its kind. */
TEST(spirv_texture_kinds, every_sampled_kind_is_a_sampler_type_of_the_back_end)
{
    struct kind_row {
        uint32_t code, dim, is_float, is_signed, arrayed, depth, ms, sampled;
    };
    static const kind_row kinds[] = {
#define SPIRV_TEXTURE_KIND(code, dim, f, s, a, d, m, smp) {code, dim, f, s, a, d, m, smp},
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_texture_kinds.def"
#undef SPIRV_TEXTURE_KIND
    };
    struct sampler_row {
        uint32_t code, shadow, array, dimension, multisample, kind;
    };
    static const sampler_row samplers[] = {
#define LIR2LLVM_SAMPLER(code, shadow, array, dimension, ms, kind) {code, shadow, array, dimension, ms, kind},
#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_samplers.def"
#undef LIR2LLVM_SAMPLER
    };
    EXPECT_EQ(sizeof kinds / sizeof kinds[0], 54u);
    for (const kind_row &k : kinds) {
        SCOPED_TRACE(k.code);
        for (const kind_row &other : kinds) {
            if (&other == &k)
                continue;
            EXPECT_NE(other.code, k.code);
            EXPECT_FALSE(other.dim == k.dim && other.is_float == k.is_float && other.is_signed == k.is_signed &&
                         other.arrayed == k.arrayed && other.depth == k.depth && other.ms == k.ms &&
                         other.sampled == k.sampled);
        }
        if (!k.sampled)
            continue;
        const sampler_row *s = nullptr;
        for (const sampler_row &row : samplers)
            if (row.code == k.code)
                s = &row;
        ASSERT_TRUE(s);
        static const uint32_t dimensions[6] = {1, 2, 3, 0, 2, 1}; /* 1D, 2D, 3D, Cube, Rect, Buffer */
        EXPECT_EQ(s->dimension, dimensions[k.dim]);
        EXPECT_EQ(s->array, k.arrayed);
        EXPECT_EQ(s->shadow, k.depth);
        EXPECT_EQ(s->multisample, k.ms);
        EXPECT_EQ(s->kind, k.is_float ? 0u : k.is_signed ? 2u : 1u);
    }
}

/* Size queries: a sampled image's size comes from the texture-size table
 * at the level asked for (OpImageQuerySize: level 0, no shift), a storage
 * image's from the image-size table. */
TEST_F(spirv_image_test, size_queries_read_the_texture_or_image_size_table)
{
    SPIRV_REQUIRE_TOOLS();
    const struct {
        const char *name;
        const char *image;
        const char *query;
        uint32_t table;
        bool shifted;
    } cases[] = {
        {"sampled 2D at level 1", "%float 2D 0 0 0 1 Unknown", "%n = OpImageQuerySizeLod %v2i %im %i1\n", 4, true},
        {"sampled buffer", "%float Buffer 0 0 0 1 Unknown", "%n1 = OpImageQuerySize %int %im\n"
                                                          "%n = OpCompositeConstruct %v2i %n1 %n1\n", 4, false},
        {"storage 2D", nullptr, "%n = OpImageQuerySize %v2i %im\n", 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* A storage image (c.image null) is loaded as it is, a sampled
         * one out of its sampled image. */
        const bool storage = !c.image;
        std::string module = fragment(c.image ? c.image : "%float 2D 0 0 0 1 Unknown",
                                      std::string(storage ? "%im = OpLoad %ST %st\n" : "%im = OpImage %IT %s\n") +
                                          c.query + "%f = OpConvertSToF %v2f %n\n%r = OpVectorShuffle %v4f %f %f 0 1 0 1\n",
                                      storage ? "%ST = OpTypeImage %float 2D 0 0 0 2 Rgba8\n"
                                                "%pst = OpTypePointer UniformConstant %ST\n"
                                                "%st = OpVariable %pst UniformConstant\n"
                                              : "",
                                      "OpCapability ImageQuery\nOpCapability SampledBuffer\n");
        if (storage)
            module.replace(module.find("OpDecorate %img Binding 2\n"), 0,
                           "OpDecorate %st DescriptorSet 0\nOpDecorate %st Binding 3\n");
        ASSERT_EQ(translate(spirv_assemble(module), CMPBEP_STAGE_FRAGMENT), 0u) << text();
        EXPECT_EQ(verify(), "");
        const cmpbep_symbol *table = cmpbep_module_get_builtin(shader, c.table);
        ASSERT_TRUE(table);
        bool read = false;
        for (cmpbep_node *n : nodes(CMPBE_OP_BUFFER_OF))
            read |= n->attrs.symbol == table;
        EXPECT_TRUE(read);
        EXPECT_EQ(!nodes(CMPBE_OP_ASHR).empty(), c.shifted);
    }
}

/* Level, sample and level-of-detail queries: the level and sample counts
 * come from the per-texture table (the resource table on the paged
 * layout), the level of detail from a gradient descriptor of the
 * coordinate, clamped to the top level and chosen by the sampler's mipmap
 * mode: the mode that reads level 0 is 1 on the paged layout and 0
 * otherwise. */
TEST_F(spirv_image_test, level_sample_and_lod_queries_read_the_texture_and_sampler_tables)
{
    SPIRV_REQUIRE_TOOLS();
    const char *const colour2d = "%float 2D 0 0 0 1 Unknown";
    const struct {
        const char *name;
        const char *image;
        const char *query;
        bool paged;
        uint32_t lod_dimension; /* TEX_GRDESC's dimension attribute; 9: no descriptor */
        bool cube;
    } cases[] = {
        {"levels", colour2d,
         "%im = OpImage %IT %s\n%n = OpImageQueryLevels %int %im\n%d = OpConvertSToF %float %n\n", false, 9, false},
        {"samples", "%float 2D 0 0 1 1 Unknown",
         "%im = OpImage %IT %s\n%n = OpImageQuerySamples %int %im\n%d = OpConvertSToF %float %n\n", false, 9, false},
        {"levels on the paged layout", colour2d,
         "%im = OpImage %IT %s\n%n = OpImageQueryLevels %int %im\n%d = OpConvertSToF %float %n\n", true, 9, false},
        {"lod of a 2D texture", colour2d,
         "%xy = OpVectorShuffle %v2f %c %c 0 1\n%l = OpImageQueryLod %v2f %s %xy\n"
         "%d = OpCompositeExtract %float %l 0\n",
         false, 2, false},
        {"lod of a cube", "%float Cube 0 0 0 1 Unknown",
         "%xyz = OpVectorShuffle %v3f %c %c 0 1 2\n%l = OpImageQueryLod %v2f %s %xyz\n"
         "%d = OpCompositeExtract %float %l 1\n",
         false, 0, true},
        {"lod on the paged layout", colour2d,
         "%xy = OpVectorShuffle %v2f %c %c 0 1\n%l = OpImageQueryLod %v2f %s %xy\n"
         "%d = OpCompositeExtract %float %l 0\n",
         true, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_options options;
        cmpbe_options_init(&options);
        uint32_t rev = 0;
        if (c.paged) {
            options.paged_uniforms = 1;
            for (uint32_t r : {0x100000u, 0x110000u, 0x140000u, 0x150000u})
                if (!rev && cmpbe_hw_has_feature(r, 59))
                    rev = r;
            ASSERT_NE(rev, 0u);
            options.hw_rev = rev;
        }
        const std::string module = fragment(c.image, std::string(c.query) + splat_d, "",
                                            "OpCapability ImageQuery\n");
        ASSERT_EQ(translate(spirv_assemble(module), CMPBEP_STAGE_FRAGMENT, &options, nullptr, rev), 0u) << text();
        EXPECT_EQ(verify(), "");
        auto reads = [&](uint32_t id) {
            const cmpbep_symbol *table = cmpbep_module_get_builtin(shader, id);
            for (cmpbep_node *n : nodes(CMPBE_OP_BUFFER_OF))
                if (table && n->attrs.symbol == table)
                    return true;
            return false;
        };
        const bool lod = c.lod_dimension != 9;
        /* The counts: the per-texture table, or the resource table. */
        EXPECT_EQ(reads(12), !c.paged);
        EXPECT_EQ(reads(13), lod && !c.paged);
        EXPECT_FALSE(nodes(CMPBE_OP_LD_UNIFORM).empty());
        const auto descriptors = nodes(CMPBE_OP_TEX_GRDESC);
        ASSERT_EQ(descriptors.size(), lod ? 1u : 0u);
        EXPECT_EQ(!nodes(CMPBE_OP_CUBEMAP).empty(), c.cube);
        if (!lod)
            continue;
        EXPECT_EQ(descriptors[0]->attrs.words[2], c.lod_dimension);
        EXPECT_EQ(descriptors[0]->attrs.words[4], c.cube ? 7u : 5u);
        EXPECT_EQ(nodes(CMPBE_OP_CEIL).size(), 1u);
        /* The level read: 0.0 when the mode reads level 0, else the
         * rounded level for the nearest mode, else the clamped one. */
        const auto muxes = nodes(CMPBE_OP_MUX);
        ASSERT_EQ(muxes.size(), 2u);
        cmpbep_node *outer = nullptr;
        for (cmpbep_node *m : muxes)
            if (cmpbep_node_get_operand(m, 0)->op == CMPBE_OP_CONSTANT)
                outer = m;
        ASSERT_TRUE(outer);
        cmpbep_node *inner = cmpbep_node_get_operand(outer, 1);
        ASSERT_EQ(inner->op, CMPBE_OP_MUX);
        EXPECT_EQ(cmpbep_node_get_operand(inner, 0)->op, CMPBE_OP_CEIL);
        EXPECT_EQ(cmpbep_node_get_operand(inner, 1)->op, CMPBE_OP_FCLAMP);
        auto mode_of = [](cmpbep_node *mux) {
            cmpbep_node *cond = cmpbep_node_get_operand(mux, 2);
            cmpbep_node *cmp = cond->op == CMPBE_OP_BEXT ? cmpbep_node_get_operand(cond, 0) : cond;
            return cmp->op == CMPBE_OP_ICMP ? cmpbep_node_const_lane_int(cmpbep_node_get_operand(cmp, 1), 0) : -1;
        };
        EXPECT_EQ(mode_of(outer), c.paged ? 1 : 0);
        EXPECT_EQ(mode_of(inner), c.paged ? 0 : 1);
    }
}

/* A MinLod clamp: the level of detail a lookup computes (a gradient
 * descriptor of the coordinate, or of the explicit gradients), with its
 * bias, raised to the clamp and read as an explicit level; a clamp of a
 * level the lookup does not compute, or in a module without the
 * capability, is refused, and the lookups it is not built for say so. */
TEST_F(spirv_image_test, min_lod_raises_the_computed_level_to_the_clamp)
{
    SPIRV_REQUIRE_TOOLS();
    const char *const colour2d = "%float 2D 0 0 0 1 Unknown";
    const char *const xy = "%xy = OpVectorShuffle %v2f %c %c 0 1\n";
    const struct {
        const char *name;
        const char *image;
        std::string body;
        cmpbe_op descriptor;
        uint32_t dimension;
        bool bias, cube, divides;
    } cases[] = {
        {"implicit 2D", colour2d, std::string(xy) + "%r = OpImageSampleImplicitLod %v4f %s %xy MinLod %f05\n",
         CMPBE_OP_TEX_GRDESC, 2, false, false, false},
        {"implicit with a bias", colour2d,
         std::string(xy) + "%r = OpImageSampleImplicitLod %v4f %s %xy Bias|MinLod %f1 %f05\n", CMPBE_OP_TEX_GRDESC,
         2, true, false, false},
        {"depth with a reference", "%float 2D 1 0 0 1 Unknown",
         std::string(xy) + "%d = OpImageSampleDrefImplicitLod %float %s %xy %f05 MinLod %f05\n" + splat_d,
         CMPBE_OP_TEX_GRDESC, 2, false, false, false},
        {"implicit cube", "%float Cube 0 0 0 1 Unknown",
         "%xyz = OpVectorShuffle %v3f %c %c 0 1 2\n%r = OpImageSampleImplicitLod %v4f %s %xyz MinLod %f05\n",
         CMPBE_OP_TEX_GRDESC, 0, false, true, false},
        {"gradients", colour2d,
         std::string(xy) + "%g = OpCompositeConstruct %v2f %f05 %f0\n"
                           "%r = OpImageSampleExplicitLod %v4f %s %xy Grad|MinLod %g %g %f05\n",
         CMPBE_OP_TEX_GRDESC_DER, 2, false, false, false},
        /* A projective lookup's level is that of the divided coordinate;
         * a depth lookup's divisor follows its reference. */
        {"projective", colour2d, "%r = OpImageSampleProjImplicitLod %v4f %s %c MinLod %f05\n", CMPBE_OP_TEX_GRDESC,
         2, false, false, true},
        {"projective depth", "%float 2D 1 0 0 1 Unknown",
         std::string("%d = OpImageSampleProjDrefImplicitLod %float %s %c %f05 MinLod %f05\n") + splat_d, CMPBE_OP_TEX_GRDESC,
         2, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto words = spirv_assemble(fragment(c.image, c.body, "", "OpCapability MinLod\n"));
        EXPECT_EQ(compile_alone(words, CMPBE_API_STAGE_FRAGMENT), "");
        ASSERT_EQ(translate(words, CMPBEP_STAGE_FRAGMENT), 0u) << text();
        EXPECT_EQ(verify(), "");
        const auto descriptors = nodes(c.descriptor);
        ASSERT_EQ(descriptors.size(), 1u);
        EXPECT_EQ(descriptors[0]->attrs.words[2], c.dimension);
        EXPECT_EQ(!nodes(CMPBE_OP_CUBEMAP).empty(), c.cube);
        /* One explicit-level lookup of a float level, the larger of the
         * computed one (plus the bias) and the clamp. */
        EXPECT_TRUE(nodes(CMPBE_OP_TEX_TEX).empty());
        const auto lookups = nodes(CMPBE_OP_TEX_TEX_GRD);
        ASSERT_EQ(lookups.size(), 1u);
        EXPECT_EQ(cmpbep_type_kind(cmpbep_node_get_operand(lookups[0], 3)->type), CMPBEP_TYPE_KIND_FLOAT);
        const auto maxima = nodes(CMPBE_OP_FMAX);
        ASSERT_EQ(maxima.size(), 1u);
        const cmpbep_node *raised = cmpbep_node_get_operand(maxima[0], 0);
        EXPECT_EQ(raised->op, c.bias ? CMPBE_OP_FADD : CMPBE_OP_FMUL);
        const cmpbep_node *clamp = cmpbep_node_get_operand(maxima[0], 1);
        ASSERT_EQ(clamp->op, CMPBE_OP_CONSTANT);
        /* The descriptor's coordinate lanes are the quotients by q. */
        const auto quotients = nodes(CMPBE_OP_FDIV);
        ASSERT_EQ(quotients.size(), c.divides ? 1u : 0u);
    }

    /* Cube gradients: the face's level, computed in the lookup, raised to
     * the clamp before it is read as an explicit level. */
    {
        SCOPED_TRACE("cube gradients");
        ASSERT_EQ(translate(spirv_assemble(fragment("%float Cube 0 0 0 1 Unknown",
                                                    "%xyz = OpVectorShuffle %v3f %c %c 0 1 2\n"
                                                    "%g = OpCompositeConstruct %v3f %f05 %f0 %f0\n"
                                                    "%r = OpImageSampleExplicitLod %v4f %s %xyz Grad|MinLod %g %g "
                                                    "%f05\n",
                                                    "", "OpCapability MinLod\n")),
                            CMPBEP_STAGE_FRAGMENT),
                  0u)
            << text();
        EXPECT_EQ(verify(), "");
        EXPECT_TRUE(nodes(CMPBE_OP_TEX_TEX).empty());
        ASSERT_EQ(nodes(CMPBE_OP_TEX_TEX_GRD).size(), 1u);
        size_t clamps = 0;
        for (cmpbep_node *m : nodes(CMPBE_OP_FMAX))
            if (cmpbep_node_get_operand(m, 1)->op == CMPBE_OP_CONSTANT) {
                EXPECT_EQ(cmpbep_node_get_operand(m, 0)->op, CMPBE_OP_FMUL);
                ++clamps;
            }
        EXPECT_EQ(clamps, 1u);
    }

    const struct {
        const char *name, *image, *body, *capabilities, *message;
    } refused[] = {
        {"without the capability", colour2d, "%r = OpImageSampleImplicitLod %v4f %s %c MinLod %f05\n", "",
         "without the MinLod capability"},
        {"an explicit level", colour2d, "%r = OpImageSampleExplicitLod %v4f %s %c Lod|MinLod %f0 %f05\n",
         "OpCapability MinLod\n", "clamps a level it does not compute"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(translate(spirv_assemble(fragment(c.image, c.body, "", c.capabilities), false),
                            CMPBEP_STAGE_FRAGMENT),
                  0u);
        EXPECT_NE(text().find(c.message), std::string::npos) << text();
    }
}
