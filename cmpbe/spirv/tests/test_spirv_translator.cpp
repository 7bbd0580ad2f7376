/* The SPIR-V translator on whole modules assembled with spirv-as (and
 * checked by spirv-val where the module is meant to be valid): the frame,
 * type descriptions, constants and specialization, values in IR, module
 * metadata, and refusals with their messages. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/spirv/tests/spirv_compute_fixture.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "cmpbe/spirv/tests/spirv_test_translator.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

/* A whole module around the given pieces: one entry point "main" of the
 * model (its first word; the interface ids may follow it) whose body
 * returns at once. */
std::string spv(const std::string &model, const std::string &annotations, const std::string &types,
                const std::string &modes = "", const std::string &capabilities = "", const std::string &body = "")
{
    // The pieces are joined in the section order SPIR-V prescribes: capabilities, memory model,
    // entry point, execution modes, annotations, types, functions. Because `capabilities` sits
    // between the first capability and the memory model, callers also pass OpExtension lines
    // through it, after their own capabilities.
    std::string s = "OpCapability Shader\n" + capabilities + "OpMemoryModel Logical GLSL450\n";
    // Without a space `find` gives npos, and `substr` then takes the whole string, so "GLCompute"
    // is both model and name. With "Geometry %layer" the name is "Geometry".
    const std::string name = model.substr(0, model.find(' '));
    // The rest keeps its leading space, which separates it from the quoted entry name: "Geometry
    // %layer" becomes `OpEntryPoint Geometry %main "main" %layer`.
    const std::string interface = model.size() > name.size() ? model.substr(name.size()) : "";
    s += "OpEntryPoint " + name + " %main \"main\"" + interface + "\n";
    // A fragment entry point must state its origin, so it is added here and the fragment tests
    // need not pass it in `modes`. The modes the other models need, such as LocalSize, come from
    // the caller.
    if (name == "Fragment")
        s += "OpExecutionMode %main OriginUpperLeft\n";
    s += modes + annotations;
    // %void and %fn come ahead of the caller's types, which must therefore not declare them again.
    // The remaining names, including %f and %u, belong to the caller.
    s += "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n" + types;
    // The body starts inside the block %entry and is followed by OpReturn. A body with its own
    // control flow may end that block and open others, but it has to leave its last block open, as
    // the block test does by ending with a bare label.
    s += "%main = OpFunction %void None %fn\n%entry = OpLabel\n" + body + "OpReturn\nOpFunctionEnd\n";
    return s;
}

/* A compact print of a type description. */
std::string describe(const cmpbe_chunk_TYPE *d)
{
    // A missing description prints as "null", while one that exists but has no kind set prints as
    // "empty" at the end. A failed comparison therefore shows which of the two happened.
    if (!d)
        return "null";
    // Both `ge` and the matrix case format into this one buffer, so each result has to be copied
    // into a string before the next call writes over it.
    char b[160];
    // The fields are scalar type, vector size, scalar size code, precision, stride, auxiliary
    // qualifier and component. In the cases below scalar type 1 is float, 2 signed, 3 unsigned and
    // 4 bool, and size codes 1, 2 and 3 are 16, 32 and 64 bits. So ge(1,3,2,1,16,8,0) is a vector
    // of three 32-bit floats with a stride of 16 bytes.
    auto ge = [&](const cmpbe_chunk_TPGE *g) {
        snprintf(b, sizeof b, "ge(%u,%u,%u,%u,%u,%u,%u)", (unsigned)g->scalar_type, (unsigned)g->vector_size,
                 (unsigned)g->scalar_size, (unsigned)g->precision, (unsigned)g->stride, (unsigned)g->aux_qualifier,
                 (unsigned)g->component);
        return std::string(b);
    };
    // Members print as offset:type, and the type goes back through `describe`, so nested
    // structures are written out in full. That makes a wrong offset deep inside a structure
    // visible in one string comparison.
    auto members = [&](const cmpbe_chunk_TPSE *m, uint32_t n) {
        std::string s;
        for (uint32_t i = 0; i < n; ++i)
            s += (i ? "," : "") + std::to_string(m[i].offset) + ":" + describe(&m[i].type);
        return s;
    };
    // The kind is told by which pointer is set, tested one after the other, and the first that is
    // set decides the output.
    if (d->tpge)
        return ge(d->tpge);
    if (d->tpma) {
        snprintf(b, sizeof b, "ma(%u,%u,%u,", (unsigned)d->tpma->nof_columns, (unsigned)d->tpma->is_row_major,
                 (unsigned)d->tpma->major_stride);
        // The header is copied out of `b` before `ge` formats the column type into the same
        // buffer. Without the copy the column text would replace the matrix fields.
        std::string head = b;
        return head + ge(&d->tpma->column_type) + ")";
    }
    if (d->tpar)
        return "ar(" + std::to_string(d->tpar->array_size) + "," + describe(&d->tpar->element_type) + ")";
    if (d->tpst)
        return "st(" + std::to_string(d->tpst->stride) + ",[" + members(d->tpst->tpse, d->tpst->nof_members) + "])";
    // This kind prints like `tpst` but with its own prefix. The cases below expect it for
    // structures decorated Block, and "st" for those without that decoration.
    if (d->tpib)
        return "ib(" + std::to_string(d->tpib->stride) + ",[" + members(d->tpib->tpse, d->tpib->nof_members) + "])";
    if (d->tppo)
        return "po(" + std::to_string((unsigned)d->tppo->scalar_size) + "," +
               std::to_string((unsigned)d->tppo->address_space) + "," + describe(&d->tppo->pointed_type) + ")";
    if (d->tpsa)
        return "sa(" + std::to_string(d->tpsa->kind) + ")";
    return "empty";
}

// A test can look at two places. The translator's own tables exist only during `translate` and are
// read inside `at_end`; metadata, symbols and messages are read through `shader`, `meta` and
// `text` after the call has returned.
struct spirv_translate_test : spirv_shader_fixture {
    /* Translates with the test translator; `at_end` runs at the end of the
     * entry point, while the value table is alive. */
    bool translate(const std::vector<uint32_t> &words, uint32_t stage,
                   std::function<void(spirv_test_translator &)> at_end = nullptr,
                   const cmpbe_spirv_specialization *spec = nullptr)
    {
        // The function returns a value, so it cannot use the ASSERT macros, which need a void
        // function. An empty module is recorded as a failure here and then still goes to the
        // parser with a size of 0.
        EXPECT_FALSE(words.empty()) << "the module did not assemble or validate";
        // Every call starts a new shader, so a loop over cases does not carry metadata from one
        // module into the next. `shader` afterwards stands for the module translated last.
        new_shader(stage);
        spirv_test_translator t;
        spirv_translator_init(&t, shader, "main", spec);
        // The translator is a local object, so its ids, values and type descriptions must not be
        // kept beyond the hook. Plain numbers may be copied out, as the comparison with spirv-opt
        // does. `spec` is passed on as a pointer and has to stay alive until the parse is done.
        t.at_entry_end = std::move(at_end);
        // The size is given in 32-bit words, not in bytes.
        return cmpbep_spirv_parse(&t, words.data(), (uint32_t)words.size());
    }
    int64_t meta(const char *key) { return cmpbep_meta_get_int(shader->module->metadata, key); }
};

/* ---- Types -------------------------------------------------------------------- */

struct type_case {
    // Annotations are kept apart from types because `spv` has to put them in an earlier section.
    // They may name ids that are only declared later, in `types`.
    const char *annotations;
    const char *types;
    // The rows write the type under test as %100 and look it up as id 100, so this field and the
    // number in the text have to agree.
    uint32_t id;
    const char *description;
    // Bytes the type occupies without tail padding, which can differ from the stride in the
    // description. A vector of three floats has size 12 and stride 16.
    uint32_t size;
    uint32_t alignment;
};

// Structures without offsets place a member where the previous one ends and do not align it.
// {float, vec3} puts the vector at 4, which gives 4 + 12 = 16 bytes, while Offset 16 on the second
// member gives 16 + 12 = 28. The structure's alignment is 16 in both rows, taken from the vector.
const type_case type_cases[] = {
    {"", "%f = OpTypeFloat 32\n%100 = OpTypeVector %f 3\n", 100, "ge(1,3,2,1,16,8,0)", 12, 16},
    {"", "%f = OpTypeFloat 32\n%100 = OpTypeVector %f 2\n", 100, "ge(1,2,2,1,8,8,0)", 8, 8},
    {"", "%100 = OpTypeBool\n", 100, "ge(4,1,2,1,4,8,0)", 4, 4},
    {"", "%100 = OpTypeInt 16 1\n", 100, "ge(2,1,1,1,2,8,0)", 2, 2},
    {"", "%100 = OpTypeInt 64 0\n", 100, "ge(3,1,3,1,8,8,0)", 8, 8},
    /* Members without offsets are placed by running sizes. */
    {"", "%f = OpTypeFloat 32\n%v3 = OpTypeVector %f 3\n%100 = OpTypeStruct %f %v3\n", 100,
     "st(16,[0:ge(1,1,2,1,4,8,0),4:ge(1,3,2,1,16,8,0)])", 16, 16},
    {"OpMemberDecorate %100 1 Offset 16\n", "%f = OpTypeFloat 32\n%v3 = OpTypeVector %f 3\n%100 = OpTypeStruct %f %v3\n",
     100, "st(28,[0:ge(1,1,2,1,4,8,0),16:ge(1,3,2,1,16,8,0)])", 28, 16},
    /* A row-major mat3: (16 / 4) x 4. */
    {"OpMemberDecorate %100 0 RowMajor\nOpMemberDecorate %100 0 Offset 0\nOpMemberDecorate %100 0 MatrixStride 16\n"
     "OpDecorate %100 Block\n",
     "%f = OpTypeFloat 32\n%v3 = OpTypeVector %f 3\n%m3 = OpTypeMatrix %v3 3\n%100 = OpTypeStruct %m3\n", 100,
     "ib(48,[0:ma(3,1,16,ge(1,3,2,1,16,8,0))])", 48, 16},
    /* RelaxedPrecision members become 16-bit values that still take 4 bytes. */
    {"OpMemberDecorate %100 0 RelaxedPrecision\n", "%f = OpTypeFloat 32\n%100 = OpTypeStruct %f %f\n", 100,
     "st(8,[0:ge(1,1,1,2,4,8,0),4:ge(1,1,2,1,4,8,0)])", 8, 4},
    {"OpDecorate %100 ArrayStride 32\n",
     "%f = OpTypeFloat 32\n%v4 = OpTypeVector %f 4\n%u = OpTypeInt 32 0\n%4 = OpConstant %u 4\n"
     "%100 = OpTypeArray %v4 %4\n",
     100, "ar(4,ge(1,4,2,1,32,8,0))", 128, 16},
    {"", "%f = OpTypeFloat 32\n%100 = OpTypeRuntimeArray %f\n", 100, "ar(0,ge(1,1,2,1,4,8,0))", 4, 4},
    /* Pointers: Uniform is a 32-bit pointer into the constant space,
     * StorageBuffer a 64-bit global one. */
    {"OpDecorate %s Block\nOpMemberDecorate %s 0 Offset 0\n",
     "%f = OpTypeFloat 32\n%s = OpTypeStruct %f\n%100 = OpTypePointer Uniform %s\n", 100,
     "po(2,3,ib(4,[0:ge(1,1,2,1,4,8,0)]))", 4, 4},
    {"OpDecorate %s Block\nOpMemberDecorate %s 0 Offset 0\n",
     "%f = OpTypeFloat 32\n%s = OpTypeStruct %f\n%100 = OpTypePointer StorageBuffer %s\n", 100,
     "po(3,1,ib(4,[0:ge(1,1,2,1,4,8,0)]))", 4, 4},
    {"", "%f = OpTypeFloat 32\n%100 = OpTypePointer Workgroup %f\n", 100, "po(3,2,ge(1,1,2,1,4,8,0))", 4, 4},
    {"", "%f = OpTypeFloat 32\n%100 = OpTypePointer Input %f\n", 100, "po(3,1,ge(1,1,2,1,4,8,0))", 4, 1},
    /* Textures: a 2D float sampled image combined with a sampler. */
    {"", "%f = OpTypeFloat 32\n%i = OpTypeImage %f 2D 0 0 0 1 Unknown\n%100 = OpTypeSampledImage %i\n", 100,
     "sa(1073741829)", 4, 1},
    {"", "%100 = OpTypeSampler\n", 100, "sa(14)", 2, 1},
};

TEST_F(spirv_translate_test, types_translate_into_descriptions_with_their_size_and_alignment)
{
    SPIRV_REQUIRE_TOOLS();
    for (const type_case &c : type_cases) {
        SCOPED_TRACE(c.types);
        // One set of capabilities serves the whole table. The integer rows need Int16 and Int64,
        // the StorageBuffer row needs the extension, and the other rows simply don't use them.
        const auto words = spirv_assemble(spv("GLCompute", c.annotations, c.types, "OpExecutionMode %main LocalSize 1 1 1\n",
                                              "OpCapability Int16\nOpCapability Int64\n"
                                              "OpExtension \"SPV_KHR_storage_buffer_storage_class\"\n"));
        // The comparisons sit inside the hook, so a translation that succeeded without reaching
        // the end of the entry point would check nothing and pass. The flag turns that into a
        // failure.
        bool ran = false;
        EXPECT_TRUE(translate(words, 4, [&](spirv_test_translator &t) {
            ran = true;
            EXPECT_EQ(describe(spirv_type_of(&t, c.id)), c.description);
            // For a type id, `count` holds the size in bytes. For a composite value the same field
            // holds the number of members, as the tests on constants further down use it.
            EXPECT_EQ(t.values[c.id].count, c.size);
            EXPECT_EQ(t.values[c.id].alignment, c.alignment);
        })) << text();
        EXPECT_TRUE(ran);
    }
}

// A stride too small for its columns does not stop the translation: `translate` still returns
// true, the message carries SPV02 instead of the SPV01 seen with refusals, and the declared stride
// is used.
TEST_F(spirv_translate_test, a_small_matrix_stride_is_reported_and_taken)
{
    SPIRV_REQUIRE_TOOLS();
    // The module is assembled with validation off, because a MatrixStride of 8 is too small for
    // columns of four 32-bit floats, which take 16 bytes.
    const auto words = spirv_assemble(
        spv("GLCompute",
            "OpDecorate %100 Block\nOpMemberDecorate %100 0 Offset 0\nOpMemberDecorate %100 0 ColMajor\n"
            "OpMemberDecorate %100 0 MatrixStride 8\n",
            "%f = OpTypeFloat 32\n%v4 = OpTypeVector %f 4\n%m4 = OpTypeMatrix %v4 4\n%100 = OpTypeStruct %m4\n",
            "OpExecutionMode %main LocalSize 1 1 1\n"),
        false);
    EXPECT_TRUE(translate(words, 4, [&](spirv_test_translator &t) {
        // The declared 8 is kept as the matrix stride and reaches the column type too, so the four
        // columns give 4 x 8 = 32 bytes. With the calculated stride of 16 the structure would be
        // 64 bytes.
        EXPECT_EQ(describe(spirv_type_of(&t, 100)), "ib(32,[0:ma(4,0,8,ge(1,4,2,1,8,8,0))])");
    }));
    EXPECT_NE(text().find("SPV02"), std::string::npos) << text();
    EXPECT_NE(text().find("MatrixStride decoration (8) is not large enough to hold the size of the whole "
                          "matrix with calculated stride (16)\n"),
              std::string::npos)
        << text();
}

/* Variable decorations on copies of descriptions, and location counts. */
TEST_F(spirv_translate_test, decorations_and_locations_apply_to_copies)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words = spirv_assemble(spv(
        "Fragment",
        "OpDecorate %in Location 0\nOpDecorate %in Flat\nOpDecorate %cen Location 1\nOpDecorate %cen Centroid\n"
        "OpDecorate %mats Location 2\n",
        "%f = OpTypeFloat 32\n%i = OpTypeInt 32 1\n%v4 = OpTypeVector %f 4\n%iv4 = OpTypeVector %i 4\n"
        "%m4 = OpTypeMatrix %v4 4\n%u = OpTypeInt 32 0\n%3 = OpConstant %u 3\n%100 = OpTypeArray %m4 %3\n"
        "%pi = OpTypePointer Input %iv4\n%pf = OpTypePointer Input %v4\n%pm = OpTypePointer Input %100\n"
        "%in = OpVariable %pi Input\n%cen = OpVariable %pf Input\n%mats = OpVariable %pm Input\n"));
    EXPECT_TRUE(translate(words, 2, [&](spirv_test_translator &t) {
        auto decorated = [&](const char *type_name, uint32_t type_id, uint32_t variable) {
            (void)type_name;
            // Copying the structure copies only its pointers, so `d` starts out sharing its `tpge`
            // with the type. Applying the decorations has to give `d` a chunk of its own, and the
            // later check that the type still has qualifier 8 catches a write through the shared
            // pointer.
            cmpbe_chunk_TYPE d = *spirv_type_of(&t, type_id);
            EXPECT_TRUE(spirv_type_apply_decorations(&t, type_id, &d, &t.ids[variable].decorations, false));
            return d;
        };
        // Named ids get their numbers from the assembler, so the variables are found by opcode and
        // told apart by their Location.
        uint32_t in = 0, cen = 0, mats = 0, pi = 0, pf = 0;
        for (uint32_t id = 1; id < t.id_bound; ++id)
            if (t.ids[id].opcode == 59 /* OpVariable */) {
                // `operands` starts after the word that holds opcode and length. For OpVariable,
                // operand 0 is therefore the result type.
                const uint32_t type = t.ids[id].operands[0];
                uint32_t location = 0;
                // Decoration 30 is Location in SPIR-V. `location` keeps its 0 if the decoration is
                // not found.
                spirv_decorations_find(&t.ids[id].decorations, 30, &location);
                (location == 0 ? in : location == 1 ? cen : mats) = id;
                (location == 0 ? pi : location == 1 ? pf : pi) = location < 2 ? type : pi;
            }
        // OpTypePointer has its result id, storage class and pointed type as operands 0, 1 and 2,
        // so operand 2 leads from the variable's pointer type to the vector itself.
        const uint32_t iv4 = t.ids[pi].operands[2], v4 = t.ids[pf].operands[2];
        const cmpbe_chunk_TYPE flat = decorated("iv4", iv4, in);
        const cmpbe_chunk_TYPE centroid = decorated("v4", v4, cen);
        // Flat changes the auxiliary qualifier from the default 8 to 10, and Centroid changes it
        // to 16.
        EXPECT_EQ((uint32_t)flat.tpge->aux_qualifier, 10u);
        EXPECT_EQ((uint32_t)centroid.tpge->aux_qualifier, 16u);
        EXPECT_EQ((uint32_t)spirv_type_of(&t, iv4)->tpge->aux_qualifier, 8u) << "the type itself is not changed";
        cmpbe_chunk_TYPE laid = {};
        uint32_t count = 0;
        // A mat4 takes one location per column, so the element counts 4 and the array of three
        // counts 3 x 4 = 12. Only the count is compared; `laid` just receives the layout.
        EXPECT_TRUE(spirv_type_location_layout(&t, &spirv_type_of(&t, 100)->tpar->element_type, &laid, &count));
        EXPECT_EQ(count, 4u);
        EXPECT_TRUE(spirv_type_location_layout(&t, spirv_type_of(&t, 100), &laid, &count));
        EXPECT_EQ(count, 12u);
        (void)mats;
    })) << text();
}

struct refused_type_case {
    const char *types;
    // Searched for as a part of the collected text, so it must match the translator's wording
    // exactly, including the id and the newline at the end.
    const char *message;
};

// The length -2 is refused only if it is read as signed; as unsigned it would be 4294967294 and
// pass as at least 1. In the last row the inner array is 65536 x 4 = 262144 bytes and fits, while
// 65536 of those make 17179869184 bytes, more than a 32-bit size can hold.
const refused_type_case refused_type_cases[] = {
    {"%100 = OpTypeInt 7 0\n", "SPV01: OpTypeInt width 7 is not supported\n"},
    {"%100 = OpTypeFloat 8\n", "SPV01: OpTypeFloat width 8 is not supported\n"},
    {"%f = OpTypeFloat 32\n%u = OpTypeInt 32 0\n%zero = OpConstant %u 0\n%100 = OpTypeArray %f %zero\n",
     "SPV01: The length of array type 100 is not at least 1\n"},
    {"%f = OpTypeFloat 32\n%i = OpTypeInt 32 1\n%m = OpConstant %i -2\n%100 = OpTypeArray %f %m\n",
     "SPV01: The length of array type 100 is not at least 1\n"},
    {"%f = OpTypeFloat 32\n%one = OpConstant %f 1\n%100 = OpTypeArray %f %one\n",
     "SPV01: The length of array type 100 is not an integer constant\n"},
    {"%f = OpTypeFloat 32\n%u = OpTypeInt 32 0\n%n = OpConstant %u 65536\n%a = OpTypeArray %f %n\n"
     "%100 = OpTypeArray %a %n\n",
     "SPV01: Type 100 is larger than 4294967295 bytes\n"},
};

TEST_F(spirv_translate_test, types_outside_the_supported_forms_are_refused_with_their_message)
{
    SPIRV_REQUIRE_TOOLS();
    for (const refused_type_case &c : refused_type_cases) {
        SCOPED_TRACE(c.types);
        // Validation is off because these modules break SPIR-V's rules on purpose and have to
        // reach the translator all the same.
        const auto words =
            spirv_assemble(spv("GLCompute", "", c.types, "OpExecutionMode %main LocalSize 1 1 1\n", "OpCapability Int8\n"),
                           false);
        EXPECT_FALSE(translate(words, 4));
        EXPECT_NE(text().find(c.message), std::string::npos) << text();
    }
}

/* A module nesting arrays 100,000 deep is refused at depth 65, quickly. */
TEST_F(spirv_translate_test, deep_type_nesting_is_refused_before_any_walk)
{
    // The five header words are magic, version 1.0, generator, id bound and schema. The bound is
    // not known yet and is filled in once the last id has been given out.
    std::vector<uint32_t> w = {CMPBE_SPIRV_MAGIC, 0x10000, 0, 0, 0};
    // The first word of an instruction holds the opcode in its low half and the length in its high
    // half. The length counts that first word as well, hence the + 1.
    auto op = [&](uint32_t opcode, std::vector<uint32_t> o) {
        w.push_back(opcode | (uint32_t)(o.size() + 1) << 16);
        w.insert(w.end(), o.begin(), o.end());
    };
    op(17, {1});             /* OpCapability Shader */
    op(14, {0, 1});          /* OpMemoryModel Logical GLSL450 */
    // The four letters of the name fill one word completely, so the zero that ends the string
    // needs a word of its own.
    op(15, {5, 4, 0x6e69616d, 0}); /* OpEntryPoint GLCompute %4 "main" */
    op(19, {2});             /* void */
    op(33, {3, 2});          /* fn */
    op(21, {5, 32, 0});      /* uint */
    op(43, {5, 6, 1});       /* constant 1 */
    op(22, {7, 32});         /* float */
    const uint32_t depth = 100000;
    uint32_t prev = 7, id = 8;
    for (uint32_t i = 0; i < depth; ++i, ++id) {
        // Each array has length 1 (id 6), so its size stays at the 4 bytes of the float however
        // deep it goes. The size limit is never reached, and only the depth can cause the refusal.
        op(28, {id, prev, 6});
        prev = id;
    }
    op(54, {2, 4, 0, 3});
    // The label takes the id after the last array: the arrays use 8 to 100007, the label 100008,
    // and the bound written below becomes 100009, one above the highest id used.
    op(248, {id++});
    op(253, {});
    op(56, {});
    w[3] = id;
    // If each array were walked down to the float again, that would take about 5,000,000,000 steps
    // in total. The limit of two seconds is there to catch such a walk, not to measure speed
    // closely.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(translate(w, 4));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(text().find("is nested more than 64 levels deep"), std::string::npos) << text();
}

/* ---- Constants and specialization ------------------------------------------------- */

struct spec_case {
    const char *annotations;
    const char *types;
    uint32_t id;
    std::vector<cmpbe_spirv_spec_entry> entries; /* empty: no specialization information */
    std::vector<uint8_t> data;
    // The bits of lane 0, limited to the width of the type: a 16-bit -1 is 0xFFFF and is not
    // extended to 32 or 64 bits. A boolean true is 0xFFFFFFFF.
    uint64_t bits;
};

// The rows share this buffer and read different parts of it: one byte at offset 0 or 1, two at 2,
// four at 4 and eight at 8. It is 16 bytes long, so the row asking for four bytes at offset 14
// would end at 18 and keeps its default.
const std::vector<uint8_t> spec_data = {0xFF, 0x00, 0x00, 0x3C, 0x2A, 0x00, 0x00, 0x00,
                                        0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};

// Signs are the main subject of the folded rows. -7 SDiv 3 rounds toward zero to -2, SRem takes
// the dividend's sign and gives -1, SMod takes the divisor's and gives 2. For the 64-bit row
// -9000000000 leaves -5 when divided by 7, and -5 + 7 = 2. Division by zero folds to 0. 1e-5 is
// below the smallest normal 16-bit float, about 6.1e-5, so QuantizeToF16 gives a zero with the
// sign kept.
const spec_case spec_cases[] = {
    /* SpecId 3 with entry {3, 4, 4}: four bytes at offset 4. */
    {"OpDecorate %100 SpecId 3\n", "%u = OpTypeInt 32 0\n%100 = OpSpecConstant %u 7\n", 100, {{3, 4, 4}}, spec_data,
     42},
    {"OpDecorate %100 SpecId 3\n", "%u = OpTypeInt 32 0\n%100 = OpSpecConstant %u 7\n", 100, {{9, 4, 4}}, spec_data, 7},
    {"OpDecorate %100 SpecId 3\n", "%u = OpTypeInt 32 0\n%100 = OpSpecConstant %u 7\n", 100, {}, {}, 7},
    /* A 1-byte 0xFF into 16-bit types: sign-extended when signed. */
    {"OpDecorate %100 SpecId 1\n", "%s = OpTypeInt 16 1\n%100 = OpSpecConstant %s 0\n", 100, {{1, 0, 1}}, spec_data,
     0xFFFF},
    {"OpDecorate %100 SpecId 1\n", "%s = OpTypeInt 16 0\n%100 = OpSpecConstant %s 0\n", 100, {{1, 0, 1}}, spec_data,
     0x00FF},
    /* A 2-byte half 1.0 (0x3C00) into a 32-bit float. */
    {"OpDecorate %100 SpecId 1\n", "%f = OpTypeFloat 32\n%100 = OpSpecConstant %f 0\n", 100, {{1, 2, 2}}, spec_data,
     0x3F800000},
    /* 8-byte values give all 64 bits. */
    {"OpDecorate %100 SpecId 1\n", "%l = OpTypeInt 64 0\n%100 = OpSpecConstant %l 0\n", 100, {{1, 8, 8}}, spec_data,
     0x0000000200000001ull},
    {"OpDecorate %100 SpecId 2\n", "%b = OpTypeBool\n%100 = OpSpecConstantTrue %b\n", 100, {}, {}, 0xFFFFFFFF},
    {"OpDecorate %100 SpecId 2\n", "%b = OpTypeBool\n%100 = OpSpecConstantTrue %b\n", 100, {{2, 1, 1}}, spec_data, 0},
    /* An entry whose bytes lie outside the data keeps the default. */
    {"OpDecorate %100 SpecId 3\n", "%u = OpTypeInt 32 0\n%100 = OpSpecConstant %u 7\n", 100, {{3, 14, 4}}, spec_data,
     7},
    /* Literals: 16-bit takes the low half, 64-bit both words. */
    {"", "%s = OpTypeInt 16 0\n%100 = OpConstant %s 43981\n", 100, {}, {}, 0xABCD},
    {"", "%l = OpTypeInt 64 0\n%100 = OpConstant %l 0x123456789\n", 100, {}, {}, 0x123456789ull},
    {"", "%d = OpTypeFloat 64\n%100 = OpConstant %d 1.5\n", 100, {}, {}, 0x3FF8000000000000ull},
    {"", "%u = OpTypeInt 32 0\n%100 = OpConstantNull %u\n", 100, {}, {}, 0},
    /* Folded expressions. */
    {"", "%i = OpTypeInt 32 1\n%a = OpSpecConstant %i -7\n%b = OpSpecConstant %i 3\n"
         "%100 = OpSpecConstantOp %i SDiv %a %b\n",
     100, {}, {}, 0xFFFFFFFE},
    {"", "%i = OpTypeInt 32 1\n%a = OpSpecConstant %i -7\n%b = OpSpecConstant %i 3\n"
         "%100 = OpSpecConstantOp %i SRem %a %b\n",
     100, {}, {}, 0xFFFFFFFF},
    {"", "%i = OpTypeInt 32 1\n%a = OpSpecConstant %i -7\n%b = OpSpecConstant %i 3\n"
         "%100 = OpSpecConstantOp %i SMod %a %b\n",
     100, {}, {}, 2},
    {"", "%i = OpTypeInt 32 1\n%a = OpSpecConstant %i -7\n%b = OpSpecConstant %i 2\n"
         "%100 = OpSpecConstantOp %i SMod %a %b\n",
     100, {}, {}, 1},
    {"", "%u = OpTypeInt 32 0\n%a = OpSpecConstant %u 7\n%z = OpSpecConstant %u 0\n"
         "%100 = OpSpecConstantOp %u UDiv %a %z\n",
     100, {}, {}, 0},
    {"", "%f = OpTypeFloat 32\n%a = OpSpecConstant %f 1e-5\n%100 = OpSpecConstantOp %f QuantizeToF16 %a\n", 100, {},
     {}, 0},
    {"", "%f = OpTypeFloat 32\n%a = OpSpecConstant %f -1e-5\n%100 = OpSpecConstantOp %f QuantizeToF16 %a\n", 100, {},
     {}, 0x80000000},
    {"", "%f = OpTypeFloat 32\n%a = OpSpecConstant %f 1\n%100 = OpSpecConstantOp %f QuantizeToF16 %a\n", 100, {}, {},
     0x3F800000},
    /* Other widths keep their sign within the width. */
    {"", "%s = OpTypeInt 16 1\n%a = OpSpecConstant %s -7\n%b = OpSpecConstant %s 3\n"
         "%100 = OpSpecConstantOp %s SDiv %a %b\n",
     100, {}, {}, 0xFFFE},
    {"", "%s = OpTypeInt 16 0\n%a = OpSpecConstant %s 32768\n%b = OpSpecConstant %s 15\n"
         "%100 = OpSpecConstantOp %s ShiftRightArithmetic %a %b\n",
     100, {}, {}, 0xFFFF},
    {"", "%l = OpTypeInt 64 0\n%a = OpSpecConstant %l 0x8000000000000000\n%b = OpSpecConstant %l 4\n"
         "%100 = OpSpecConstantOp %l ShiftRightArithmetic %a %b\n",
     100, {}, {}, 0xF800000000000000ull},
    {"", "%l = OpTypeInt 64 1\n%a = OpSpecConstant %l -9000000000\n%b = OpSpecConstant %l 7\n"
         "%100 = OpSpecConstantOp %l SMod %a %b\n",
     100, {}, {}, 2},
    /* Signed comparisons read their operands at the operands' width. */
    {"", "%s = OpTypeInt 16 1\n%b = OpTypeBool\n%a = OpSpecConstant %s -1\n%z = OpSpecConstant %s 0\n"
         "%100 = OpSpecConstantOp %b SLessThan %a %z\n",
     100, {}, {}, 0xFFFFFFFF},
    {"", "%l = OpTypeInt 64 0\n%u = OpTypeInt 32 0\n%a = OpSpecConstant %l 0x100000005\n"
         "%100 = OpSpecConstantOp %u UConvert %a\n",
     100, {}, {}, 5},
    /* Extracting through an insert and a composite. */
    {"", "%u = OpTypeInt 32 0\n%v = OpTypeVector %u 3\n%1 = OpSpecConstant %u 1\n%2 = OpSpecConstant %u 2\n"
         "%9 = OpSpecConstant %u 9\n%c = OpSpecConstantComposite %v %1 %2 %1\n"
         "%ins = OpSpecConstantOp %v CompositeInsert %9 %c 1\n%100 = OpSpecConstantOp %u CompositeExtract %ins 1\n",
     100, {}, {}, 9},
    {"", "%u = OpTypeInt 32 0\n%v = OpTypeVector %u 3\n%1 = OpSpecConstant %u 1\n%2 = OpSpecConstant %u 2\n"
         "%9 = OpSpecConstant %u 9\n%c = OpSpecConstantComposite %v %1 %2 %1\n"
         "%ins = OpSpecConstantOp %v CompositeInsert %9 %c 1\n%100 = OpSpecConstantOp %u CompositeExtract %ins 0\n",
     100, {}, {}, 1},
};

TEST_F(spirv_translate_test, constants_evaluate_with_specialization_values)
{
    SPIRV_REQUIRE_TOOLS();
    for (const spec_case &c : spec_cases) {
        SCOPED_TRACE(c.types);
        const auto words =
            spirv_assemble(spv("GLCompute", c.annotations, c.types, "OpExecutionMode %main LocalSize 1 1 1\n",
                               "OpCapability Int16\nOpCapability Int64\nOpCapability Float64\n"),
                           /* UConvert is a kernel operation for the validator */
                           strstr(c.types, "UConvert") == nullptr);
        // The structure only points into the vectors of the case, which belong to the static table
        // and so outlive the translation.
        cmpbe_spirv_specialization spec = {};
        spec.map_entry_count = (uint32_t)c.entries.size();
        spec.map_entries = c.entries.data();
        spec.data_size = c.data.size();
        spec.data = c.data.data();
        bool ran = false;
        // Rows without entries pass a null pointer rather than an empty structure, which checks
        // the path on which no specialization is given at all.
        EXPECT_TRUE(translate(words, 4, [&](spirv_test_translator &t) {
            ran = true;
            EXPECT_EQ(spirv_constant_bits(&t, c.id, 0), c.bits);
        }, c.entries.empty() ? nullptr : &spec)) << text();
        EXPECT_TRUE(ran);
    }
}

TEST_F(spirv_translate_test, an_unsupported_spec_constant_operation_is_refused)
{
    SPIRV_REQUIRE_TOOLS();
    // The array is what makes the refusal happen: its length has to be evaluated while types are
    // translated, so the patched operation cannot go unnoticed as an unused constant would.
    const auto words = spirv_assemble(spv("GLCompute", "", "%f = OpTypeFloat 32\n%u = OpTypeInt 32 0\n"
                                                           "%a = OpSpecConstant %f 1\n%n = OpSpecConstant %u 2\n"
                                                           "%arr = OpTypeArray %f %n\n",
                                          "OpExecutionMode %main LocalSize 1 1 1\n"),
                                      false);
    ASSERT_FALSE(words.empty());
    /* Patch the array length into an OpSpecConstantOp of an opcode outside
     * the table (FAdd) by rewriting the module's words. */
    std::vector<uint32_t> w = words;
    // The five header words are copied unchanged. The patch adds no id, so the bound in the header
    // stays right.
    std::vector<uint32_t> out(w.begin(), w.begin() + 5);
    uint32_t length_id = 0;
    // The high half of an instruction's first word is its length, so adding it moves to the next
    // instruction.
    for (size_t p = 5; p < w.size(); p += w[p] >> 16) {
        const uint32_t opcode = w[p] & 0xffff, len = w[p] >> 16;
        // Opcode 50 is OpSpecConstant, and its fourth word is the literal. The test for 2 picks
        // %n, since the only other spec constant, %a, is a float whose literal is the bit pattern
        // of 1.0.
        if (opcode == 50 && w[p + 1] != 0 && w[p + 3] == 2) {
            length_id = w[p + 2];
            // Opcode 52 is OpSpecConstantOp. Its six words are this one, the type, the result, the
            // operation and two operands. Type and result are taken over from the old instruction,
            // so the array still finds its length under the same id.
            out.push_back(52 | 6u << 16);
            // Both operands name the id just before the length's own, so they refer to an id
            // already given out.
            out.insert(out.end(), {w[p + 1], w[p + 2], 129 /* FAdd */, w[p + 2] - 1, w[p + 2] - 1});
            continue;
        }
        out.insert(out.end(), w.begin() + (long)p, w.begin() + (long)(p + len));
    }
    // If the pattern matched nothing, `out` would be the unpatched module. This check shows that
    // the patch failed before the refusal below is blamed.
    ASSERT_NE(length_id, 0u);
    EXPECT_FALSE(translate(out, 4));
    EXPECT_NE(text().find("SPV01: OpSpecConstantOp opcode 129 is not supported\n"), std::string::npos) << text();
}

/* Each (id, lane) is evaluated once: a chain of 60 IAdd(x, x) folds at
 * once instead of in 2^60 steps, and a chain of 20,000 needs no deep stack. */
TEST_F(spirv_translate_test, long_spec_constant_chains_evaluate_once_each)
{
    SPIRV_REQUIRE_TOOLS();
    for (uint32_t length : {60u, 20000u}) {
        // Each step adds the previous one to itself, so %c<i> is 3 x 2^i, and an evaluation that
        // did not remember results would double its work at each step.
        std::string types = "%u = OpTypeInt 32 0\n%c0 = OpSpecConstant %u 3\n";
        for (uint32_t i = 1; i <= length; ++i)
            types += "%c" + std::to_string(i) + " = OpSpecConstantOp %u IAdd %c" + std::to_string(i - 1) + " %c" +
                     std::to_string(i - 1) + "\n";
        types += "%100 = OpSpecConstantOp %u IAdd %c" + std::to_string(length) + " %c0\n";
        const auto words = spirv_assemble(spv("GLCompute", "", types, "OpExecutionMode %main LocalSize 1 1 1\n"), false);
        // The clock starts after spirv-as has finished, so only the translation and the evaluation
        // count toward the limit.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(translate(words, 4, [&](spirv_test_translator &t) {
            // %100 is 3 x 2^length + 3 in 32 bits. From length 32 on, the first term is a multiple
            // of 2^32 and wraps to 0, which leaves 3. The other branch shifts in 64 bits, so the
            // product is formed before it is cut to 32.
            const uint32_t expected = length >= 32 ? 3u : (uint32_t)(3ull << length) + 3u;
            EXPECT_EQ(spirv_constant_bits(&t, 100, 0), (uint64_t)(length >= 32 ? expected : expected));
        })) << text();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

/* ---- Values in IR ------------------------------------------------------------------ */

TEST_F(spirv_translate_test, constants_become_fresh_nodes_in_each_block)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words = spirv_assemble(
        spv("GLCompute", "OpDecorate %undef RelaxedPrecision\n",
            "%f = OpTypeFloat 32\n%s16 = OpTypeInt 16 0\n%v3 = OpTypeVector %f 3\n%u = OpTypeInt 32 0\n"
            "%3 = OpConstant %u 3\n%arr = OpTypeArray %v3 %3\n%st = OpTypeStruct %f %arr\n"
            "%100 = OpConstant %s16 43981\n%101 = OpConstantNull %st\n%v4 = OpTypeVector %f 4\n"
            "%undef = OpUndef %v4\n%one = OpConstant %f 1\n%two = OpConstant %f 2\n"
            "%102 = OpConstantComposite %v3 %one %two %one\n",
            "OpExecutionMode %main LocalSize 1 1 1\n", "OpCapability Int16\n"),
        true);
    // The checks run while the entry function exists in IR but the translator is still alive,
    // since they need both a block to place nodes in and the value table.
    EXPECT_TRUE(translate(words, 4, [&](spirv_test_translator &t) {
        cmpbep_function *f = static_cast<cmpbep_function *>(t.values[t.entry_function].value);
        cmpbep_block *a = f->cfg->entry;
        // A second block of the same function, used only to ask for values somewhere other than
        // the entry. Nothing links it into the control flow.
        cmpbep_block *b = cmpbep_block_new(t.shader, f);
        ASSERT_NE(b, nullptr);
        // The same constant is asked for in two blocks and has to give two nodes, each placed in
        // the block it was asked for.
        cmpbep_node *na = spirv_node_of(&t, 100, a), *nb = spirv_node_of(&t, 100, b);
        ASSERT_NE(na, nullptr);
        ASSERT_NE(nb, nullptr);
        EXPECT_NE(na, nb);
        EXPECT_EQ(na->block, a);
        EXPECT_EQ(nb->block, b);
        // The table holds one node for a constant, the one made last. A node taken from `values`
        // may therefore lie in another block, so code that needs a constant in a certain block has
        // to ask with that block.
        EXPECT_EQ(t.values[100].value, nb);
        EXPECT_EQ(cmpbep_node_const_lane_bits(na, 0), 0xABCDu);
        // The null of a structure is built member by member: a float node first, then a composite
        // of three vectors for the array.
        const SpirvValue *null = spirv_value_of(&t, 101, a);
        ASSERT_NE(null, nullptr);
        ASSERT_EQ(null->kind, SPIRV_VALUE_COMPOSITE);
        ASSERT_EQ(null->count, 2u);
        // A composite's `value` points to `count` consecutive member values, each with a kind of
        // its own. The cast is right only after the kind has been checked, which is why the checks
        // above are ASSERTs.
        const SpirvValue *m = static_cast<const SpirvValue *>(null->value);
        EXPECT_EQ(m[0].kind, SPIRV_VALUE_NODE);
        EXPECT_TRUE(cmpbep_node_is_const_zero_value(static_cast<cmpbep_node *>(m[0].value)));
        ASSERT_EQ(m[1].kind, SPIRV_VALUE_COMPOSITE);
        EXPECT_EQ(m[1].count, 3u);
        // %undef has no fixed number, so it is found by its opcode, 1. The module has just one
        // OpUndef.
        uint32_t undef_id = 0;
        for (uint32_t id = 1; id < t.id_bound; ++id)
            if (t.ids[id].opcode == 1)
                undef_id = id;
        cmpbep_node *u = spirv_node_of(&t, undef_id, a);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->op, CMPBE_OP_UNDEF);
        // RelaxedPrecision turns the 32-bit float vector into size code 1, so the undefined value
        // has 16-bit lanes.
        EXPECT_EQ(u->type, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 1, 4));
        cmpbep_node *v = spirv_node_of(&t, 102, a);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 3));
        // Lane 1 of (1, 2, 1) is 2.0, whose 32-bit pattern is 0x40000000. Testing the middle lane
        // shows that the lanes are neither swapped nor all filled with the first one.
        EXPECT_EQ(cmpbep_node_const_lane_bits(v, 1), 0x40000000u);
        /* Widths: unsigned widening is ZEXT, float narrowing FPTRUNC to nearest even. */
        cmpbep_node *wide = spirv_convert_width(&t, na, 2, false);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(cmpbep_type_element_size_code(wide->type), 2u);
    })) << text();
}

/* Composite-valued spec-constant operations: an extract yields the member,
 * an insert a copy with the one lane replaced; a chain of them too long to
 * look up is refused with one message. */
TEST_F(spirv_translate_test, composite_spec_constant_operations_extract_and_insert)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string types = "%f = OpTypeFloat 32\n%v2 = OpTypeVector %f 2\n%st = OpTypeStruct %f %v2\n"
                              "%u = OpTypeInt 32 0\n%n2 = OpConstant %u 2\n%arr = OpTypeArray %st %n2\n"
                              "%one = OpConstant %f 1\n%two = OpConstant %f 2\n%three = OpConstant %f 3\n"
                              "%va = OpConstantComposite %v2 %one %two\n%sa = OpConstantComposite %st %one %va\n"
                              "%aa = OpConstantComposite %arr %sa %sa\n";
    // %aa holds %sa twice, and %sa is {1, (1, 2)}. The extract takes element 1 whole. The insert
    // follows the indices 1, 1, 0, that is element 1, its vector member, and lane 0 of that
    // vector.
    const auto words = spirv_assemble(
        spv("GLCompute", "",
            types + "%100 = OpSpecConstantOp %st CompositeExtract %aa 1\n"
                    "%101 = OpSpecConstantOp %arr CompositeInsert %three %aa 1 1 0\n",
            "OpExecutionMode %main LocalSize 1 1 1\n"),
        true);
    EXPECT_TRUE(translate(words, 4, [&](spirv_test_translator &t) {
        cmpbep_block *a = static_cast<cmpbep_function *>(t.values[t.entry_function].value)->cfg->entry;
        const SpirvValue *member = spirv_value_of(&t, 100, a);
        ASSERT_NE(member, nullptr);
        ASSERT_EQ(member->kind, SPIRV_VALUE_COMPOSITE);
        ASSERT_EQ(member->count, 2u);
        const SpirvValue *inserted = spirv_value_of(&t, 101, a);
        ASSERT_NE(inserted, nullptr);
        ASSERT_EQ(inserted->kind, SPIRV_VALUE_COMPOSITE);
        ASSERT_EQ(inserted->count, 2u);
        const SpirvValue *elements = static_cast<const SpirvValue *>(inserted->value);
        // Element 0 is not on the path of the insert, so its vector must still be a plain
        // constant. Only element 1 may change.
        const SpirvValue *kept = static_cast<const SpirvValue *>(elements[0].value);
        const SpirvValue *changed = static_cast<const SpirvValue *>(elements[1].value);
        EXPECT_EQ(static_cast<cmpbep_node *>(kept[1].value)->op, CMPBE_OP_CONSTANT);
        cmpbep_node *v = static_cast<cmpbep_node *>(changed[1].value);
        // The vector with the replaced lane is assembled from its lanes by a VECTOR_COMBINE and
        // not folded into a new constant. Its type stays two 32-bit floats.
        EXPECT_EQ(v->op, CMPBE_OP_VECTOR_COMBINE);
        EXPECT_EQ(v->type, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 2));
    })) << text();

    // Each link inserts into the result of the link before, so %500 depends on 401 inserts in a
    // row, and looking it up means going back through the whole chain.
    std::string chain = types + "%c0 = OpSpecConstantOp %st CompositeInsert %three %sa 0\n";
    for (int i = 1; i < 400; ++i)
        chain += "%c" + std::to_string(i) + " = OpSpecConstantOp %st CompositeInsert %three %c" +
                 std::to_string(i - 1) + " 0\n";
    chain += "%500 = OpSpecConstantOp %st CompositeInsert %three %c399 0\n";
    const auto long_chain = spirv_assemble(spv("GLCompute", "", chain, "OpExecutionMode %main LocalSize 1 1 1\n"), true);
    // The result of the translation is not tested here. What counts is that the lookup in the hook
    // gives null and leaves the message behind.
    translate(long_chain, 4, [&](spirv_test_translator &t) {
        cmpbep_block *a = static_cast<cmpbep_function *>(t.values[t.entry_function].value)->cfg->entry;
        EXPECT_EQ(spirv_value_of(&t, 500, a), nullptr);
    });
    EXPECT_NE(text().find("is nested too deeply"), std::string::npos) << text();
    EXPECT_NE(text().find("is nested too deeply"), std::string::npos) << text();
}

/* Null and undefined pointers are access paths on a leaf of the pointer's
 * type: the null of the global space has only its top bit set and lives in
 * the entry block, other spaces' null is 0. */
TEST_F(spirv_translate_test, null_and_undefined_pointers_become_access_paths)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words = spirv_assemble(
        spv("GLCompute", "",
            "%u = OpTypeInt 32 0\n%pg = OpTypePointer StorageBuffer %u\n%pw = OpTypePointer Workgroup %u\n"
            "%100 = OpConstantNull %pg\n%101 = OpConstantNull %pw\n%102 = OpUndef %pg\n",
            "OpExecutionMode %main LocalSize 1 1 1\n",
            "OpCapability VariablePointers\nOpExtension \"SPV_KHR_variable_pointers\"\n"),
        true);
    EXPECT_TRUE(translate(words, 4, [&](spirv_test_translator &t) {
        cmpbep_function *f = static_cast<cmpbep_function *>(t.values[t.entry_function].value);
        // The values are asked for in this block and not in the entry. A node that turns up in the
        // entry block all the same has been put there on purpose.
        cmpbep_block *later = cmpbep_block_new(t.shader, f);
        ASSERT_NE(later, nullptr);
        // `space` is the address space in IR, 7 for StorageBuffer and 6 for Workgroup. These are
        // not the numbers used in type descriptions, where the same two print as 1 and 2.
        const struct {
            uint32_t id;
            uint32_t space;
            uint32_t op;
            uint64_t bits;
            bool in_entry;
        } cases[] = {
            {100, 7, CMPBE_OP_CONSTANT, 0x8000000000000000ull, true},
            {101, 6, CMPBE_OP_CONSTANT, 0, false},
            {102, 7, CMPBE_OP_UNDEF, 0, false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.id);
            const SpirvValue *v = spirv_value_of(&t, c.id, later);
            ASSERT_NE(v, nullptr);
            ASSERT_EQ(v->kind, SPIRV_VALUE_POINTER);
            // A pointer value does not hold a node directly. It holds an access path, and the null
            // or undefined node is the base of that path.
            cmpbep_node *base = v->path->base;
            ASSERT_NE(base, nullptr);
            EXPECT_EQ(base->op, c.op);
            // Size code 3 is 64 bits, and it is expected for both spaces, so the Workgroup null is
            // a 64-bit pointer too.
            EXPECT_EQ(base->type, cmpbep_type_make_pointer(3, c.space));
            EXPECT_EQ(base->block, c.in_entry ? f->cfg->entry : later);
            // An undefined node has no bits to compare, so only the constants are checked.
            if (c.op == CMPBE_OP_CONSTANT) {
                EXPECT_EQ(cmpbep_node_const_lane_bits(base, 0), c.bits);
            }
        }
    })) << text();
}

/* ---- Module settings ------------------------------------------------------------------- */

struct mode_case {
    const char *model;
    // The number must belong to `model`. This file uses 1 for vertex, 2 for fragment, 4 for
    // compute, 5 for tessellation control, 6 for tessellation evaluation and 7 for geometry.
    uint32_t stage;
    const char *modes;
    const char *capabilities;
    const char *key;
    // Value expected under `key`. Each row reads one key, even where its modes set several, so the
    // geometry rows divide the keys of that stage among them.
    int64_t value;
};

// One mode can mean different things by stage. Triangles gives gles.geom.in_primitive_mode 3 in
// the geometry row and gles.tess.primitive_mode 1 in the tessellation row. The adjacency forms
// have numbers of their own, such as 4 for lines with adjacency.
const mode_case mode_cases[] = {
    {"GLCompute", 4, "OpExecutionMode %main LocalSize 8 4 2\n", "", "workgroup_size.y", 4},
    {"Fragment", 2, "OpExecutionMode %main EarlyFragmentTests\n", "", "gles.early_fragment_tests", 1},
    {"Geometry", 7, "OpExecutionMode %main Triangles\nOpExecutionMode %main Invocations 3\n"
                    "OpExecutionMode %main OutputTriangleStrip\nOpExecutionMode %main OutputVertices 6\n",
     "OpCapability Geometry\n", "gles.geom.in_primitive_mode", 3},
    {"Geometry", 7, "OpExecutionMode %main InputLinesAdjacency\nOpExecutionMode %main Invocations 3\n"
                    "OpExecutionMode %main OutputTriangleStrip\nOpExecutionMode %main OutputVertices 6\n",
     "OpCapability Geometry\n", "gles.geom.in_primitive_mode", 4},
    {"Geometry", 7, "OpExecutionMode %main InputTrianglesAdjacency\nOpExecutionMode %main Invocations 3\n"
                    "OpExecutionMode %main OutputTriangleStrip\nOpExecutionMode %main OutputVertices 6\n",
     "OpCapability Geometry\n", "gles.geom.max_vertices", 6},
    {"Geometry", 7, "OpExecutionMode %main InputPoints\nOpExecutionMode %main Invocations 3\n"
                    "OpExecutionMode %main OutputLineStrip\nOpExecutionMode %main OutputVertices 6\n",
     "OpCapability Geometry\n", "gles.geom.out_primitive_mode", 2},
    {"TessellationEvaluation", 6, "OpExecutionMode %main Triangles\nOpExecutionMode %main SpacingFractionalOdd\n"
                                  "OpExecutionMode %main VertexOrderCcw\n",
     "OpCapability Tessellation\n", "gles.tess.primitive_mode", 1},
    {"TessellationEvaluation", 6, "OpExecutionMode %main Isolines\nOpExecutionMode %main SpacingFractionalOdd\n"
                                  "OpExecutionMode %main VertexOrderCcw\nOpExecutionMode %main PointMode\n",
     "OpCapability Tessellation\n", "gles.tess.vertex_spacing", 3},
    {"TessellationEvaluation", 6, "OpExecutionMode %main Quads\nOpExecutionMode %main SpacingEqual\n"
                                  "OpExecutionMode %main VertexOrderCcw\nOpExecutionMode %main PointMode\n",
     "OpCapability Tessellation\n", "gles.tess.point_mode", 1},
    {"TessellationControl", 5, "OpExecutionMode %main OutputVertices 3\n", "OpCapability Tessellation\n",
     "gles.tess.n_vertices", 3},
};

TEST_F(spirv_translate_test, execution_modes_become_module_metadata)
{
    SPIRV_REQUIRE_TOOLS();
    for (const mode_case &c : mode_cases) {
        SCOPED_TRACE(c.modes);
        const auto words = spirv_assemble(spv(c.model, "", "", c.modes, c.capabilities));
        EXPECT_TRUE(translate(words, c.stage)) << text();
        // The metadata belongs to the shader's module and not to the translator, so it can still
        // be read after the translation has ended.
        EXPECT_EQ(meta(c.key), c.value);
    }
}

TEST_F(spirv_translate_test, decorations_and_builtin_constants_set_module_flags)
{
    SPIRV_REQUIRE_TOOLS();
    // The decorations act on different settings: Sample on per-sample shading, Component on the
    // translator's `uses_component`, and NoContraction on the shader option `fp_contract`. %x
    // exists only to carry NoContraction.
    const auto words = spirv_assemble(
        spv("Fragment",
            "OpDecorate %in Location 0\nOpDecorate %in Sample\nOpDecorate %in Component 1\nOpDecorate %x NoContraction\n",
            "%f = OpTypeFloat 32\n%pf = OpTypePointer Input %f\n%in = OpVariable %pf Input\n"
            "%pff = OpTypePointer Function %f\n",
            "", "OpCapability SampleRateShading\n",
            "%x = OpVariable %pff Function\n"));
    // `uses_component` is a field of the translator, so it is read in the hook, while the other
    // two settings are read from the shader afterwards.
    EXPECT_TRUE(translate(words, 2, [&](spirv_test_translator &t) { EXPECT_EQ(t.uses_component, 1); })) << text();
    EXPECT_EQ(meta("gles.per_sample_shading"), 1);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->fp_contract, 0u);

    /* A WorkgroupSize constant wins over an earlier LocalSize, with its
     * specialization values. */
    const auto compute = spirv_assemble(spv("GLCompute", "OpDecorate %wg BuiltIn WorkgroupSize\nOpDecorate %x SpecId 7\n",
                                            "%u = OpTypeInt 32 0\n%v3 = OpTypeVector %u 3\n%x = OpSpecConstant %u 1\n"
                                            "%one = OpConstant %u 1\n%wg = OpSpecConstantComposite %v3 %x %one %one\n",
                                            "OpExecutionMode %main LocalSize 2 2 2\n"));
    const uint32_t value = 64;
    // SpecId 7 takes four bytes at offset 0 of `value`.
    const cmpbe_spirv_spec_entry entry = {7, 0, 4};
    const cmpbe_spirv_specialization spec = {1, 0, &entry, 4, &value};
    EXPECT_TRUE(translate(compute, 4, nullptr, &spec)) << text();
    // The three possible sources give three different numbers: LocalSize would give 2, the
    // constant's default 1, and the specialization 64. The z size of 1 shows that the whole
    // LocalSize has been replaced and not only x.
    EXPECT_EQ(meta("workgroup_size.x"), 64);
    EXPECT_EQ(meta("workgroup_size.z"), 1);

    // %layer follows the model name and so lands in the interface list of the entry point.
    const auto layered = spirv_assemble(spv(
        "Geometry %layer", "OpDecorate %layer BuiltIn Layer\n",
        "%i = OpTypeInt 32 1\n%pi = OpTypePointer Output %i\n%layer = OpVariable %pi Output\n%zero = OpConstant %i 0\n",
        "OpExecutionMode %main Triangles\nOpExecutionMode %main Invocations 1\nOpExecutionMode %main OutputTriangleStrip\n"
        "OpExecutionMode %main OutputVertices 3\n",
        "OpCapability Geometry\n", "OpStore %layer %zero\n"));
    EXPECT_TRUE(translate(layered, 7)) << text();
    EXPECT_EQ(meta("gles.geom.layered_rendering"), 1);
}

TEST_F(spirv_translate_test, extensions_and_instruction_sets_outside_the_list_are_refused)
{
    SPIRV_REQUIRE_TOOLS();
    struct {
        const char *head;
        bool ok;
        const char *message;
    } cases[] = {
        {"OpExtension \"SPV_KHR_storage_buffer_storage_class\"\n", true, ""},
        {"OpExtension \"SPV_KHR_multiview\"\n", true, ""},
        {"OpExtension \"SPV_EXT_fragment_fully_covered\"\n", false,
         "SPV01: Extension 'SPV_EXT_fragment_fully_covered' not supported\n"},
        {"%ext = OpExtInstImport \"GLSL.std.450\"\n", true, ""},
        {"%ext = OpExtInstImport \"OpenCL.std\"\n", false, "SPV01: Extended set 'OpenCL.std' not recognized\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        const std::string s = spv("GLCompute", "", "", "OpExecutionMode %main LocalSize 1 1 1\n");
        // The extra line goes in front of the module, even ahead of the first capability. That
        // breaks the section order, so the module is not validated.
        const auto words = spirv_assemble(std::string(c.head) + s, false);
        EXPECT_EQ(translate(words, 4), c.ok) << text();
        if (!c.ok) {
            EXPECT_NE(text().find(c.message), std::string::npos) << text();
        }
    }
    /* A GLSL.std.450 instruction without a lowering (IMix) is refused by
     * the translator itself; the test translator passes them over. */
    const auto words = spirv_assemble(
        "%ext = OpExtInstImport \"GLSL.std.450\"\n" +
            spv("GLCompute", "", "%f = OpTypeFloat 32\n%one = OpConstant %f 1\n", "OpExecutionMode %main LocalSize 1 1 1\n",
                "", "%r = OpExtInst %f %ext IMix %one %one %one\n"),
        false);
    // The override calls the base translator's version directly and so steps past the one in
    // `spirv_test_translator`. This brings back the refusal that the other tests go without.
    struct refusing : spirv_test_translator {
        int on_ext_inst_import(uint32_t id, const char *name) override
        {
            return SpirvTranslator::on_ext_inst_import(id, name);
        }
    } t;
    new_shader(4);
    // `translate` creates its own `spirv_test_translator`, so this test has to repeat its steps by
    // hand to use the derived one.
    spirv_translator_init(&t, shader, "main", nullptr);
    EXPECT_FALSE(cmpbep_spirv_parse(&t, words.data(), (uint32_t)words.size()));
    EXPECT_NE(text().find("GLSL.std.450: Extended instruction '47' not recognized"), std::string::npos) << text();
}

/* ---- The frame --------------------------------------------------------------------------- */

TEST_F(spirv_translate_test, the_entry_fails_for_parts_not_built_and_for_a_missing_entry_point)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words = spirv_assemble(spv("GLCompute", "", "%f = OpTypeFloat 32\n", "OpExecutionMode %main LocalSize 1 1 1\n"));
    ASSERT_FALSE(words.empty());
    new_shader(4);
    // This test calls the full entry `cmpbep_spirv_translate` and not the parser with a test
    // translator. It gives 0 on success, and 3 in the refusals below.
    EXPECT_EQ(cmpbep_spirv_translate(shader, words.data(), (uint32_t)words.size(), "main", nullptr), 0u) << text();
    EXPECT_EQ(text(), "");
    /* A geometry stage's outputs, never written, still get their symbol. */
    const auto geometry = spirv_assemble(
        spv("Geometry %out", "OpDecorate %out Location 0\n",
            "%f = OpTypeFloat 32\n%v4 = OpTypeVector %f 4\n%po = OpTypePointer Output %v4\n%out = OpVariable %po Output\n",
            "OpExecutionMode %main Triangles\nOpExecutionMode %main OutputPoints\n"
            "OpExecutionMode %main OutputVertices 1\nOpExecutionMode %main Invocations 1\n",
            "OpCapability Geometry\n"));
    if (!geometry.empty()) {
        new_shader(7);
        EXPECT_EQ(cmpbep_spirv_translate(shader, geometry.data(), (uint32_t)geometry.size(), "main", nullptr), 0u)
            << text();
        // The loop counts symbols in list 1 whose gles.is_used is 0. %out is declared but never
        // stored to, so exactly one such symbol is expected.
        uint32_t unused_outputs = 0;
        for (cmpbep_symbol_cell *c = shader->module->symbols[1]; c; c = c->next)
            unused_outputs += !cmpbep_meta_get_int(c->symbol->metadata, "gles.is_used");
        EXPECT_EQ(unused_outputs, 1u);
        /* An output written with a value of the wrong shape: the copy the
         * geometry emulation makes of the entry would check the broken IR
         * (and stop the process in checking builds); refused first, with
         * one message. */
        const auto broken = spirv_assemble(
            spv("Geometry %out", "OpDecorate %out Location 0\n",
                "%f = OpTypeFloat 32\n%v4 = OpTypeVector %f 4\n%po = OpTypePointer Output %v4\n"
                "%out = OpVariable %po Output\n%half = OpConstant %f 0.5\n",
                "OpExecutionMode %main Triangles\nOpExecutionMode %main OutputPoints\n"
                "OpExecutionMode %main OutputVertices 1\nOpExecutionMode %main Invocations 1\n",
                "OpCapability Geometry\n",
                "%x = OpVectorTimesScalar %v4 %half %half\nOpStore %out %x\nOpEmitVertex\n"),
            false);
        ASSERT_FALSE(broken.empty());
        new_shader(7);
        EXPECT_EQ(cmpbep_spirv_translate(shader, broken.data(), (uint32_t)broken.size(), "main", nullptr), 3u);
        const std::string why = text();
        EXPECT_NE(why.find("SPV01: The module does not translate into valid IR: "), std::string::npos) << why;
        // Each message ends with a newline, so a single newline means a single message.
        EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << why;
    }
    /* A tessellation control input that is no array over the patch's
     * vertices has no vertex to address: one message, no symbol walk. */
    const auto flat_input = spirv_assemble(
        spv("TessellationControl %in", "OpDecorate %in Location 0\n",
            "%f = OpTypeFloat 32\n%pi = OpTypePointer Input %f\n%in = OpVariable %pi Input\n",
            "OpExecutionMode %main OutputVertices 3\n", "OpCapability Tessellation\n"),
        false);
    ASSERT_FALSE(flat_input.empty());
    new_shader(5);
    EXPECT_EQ(cmpbep_spirv_translate(shader, flat_input.data(), (uint32_t)flat_input.size(), "main", nullptr), 3u);
    const std::string refusal = text();
    // The message is compared in two halves because the variable's id stands between them, and
    // that number is chosen by the assembler.
    EXPECT_NE(refusal.find("SPV01: Per-vertex variable "), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(" is not an array\n"), std::string::npos) << refusal;
    EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 1) << refusal;
    // This is the module that translated at the start of the test. Only the entry name differs, so
    // the refusal comes from the name lookup alone.
    new_shader(4);
    EXPECT_EQ(cmpbep_spirv_translate(shader, words.data(), (uint32_t)words.size(), "other", nullptr), 3u);
    EXPECT_NE(text().find("Could not find an entrypoint with the specified name and stage\n"), std::string::npos);
    // The source language and the options are found set although the translation has just been
    // refused, so they do not depend on its success.
    EXPECT_EQ(shader->source_language, (uint32_t)CMPBEP_BACKEND_SPIRV);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->spirv_input, 1u);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->essl_input, 0u);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->aggregated_pilot, 1u);
}

/* A body without a label has no block to end: refused, never a corrupt
 * exit block. */
TEST_F(spirv_translate_test, a_return_outside_a_block_is_refused)
{
    SPIRV_REQUIRE_TOOLS();
    // The module is written out in full because `spv` puts a label at the start of the function,
    // and the missing label is the point of this test.
    const auto words = spirv_assemble("OpCapability Shader\nOpMemoryModel Logical GLSL450\n"
                                      "OpEntryPoint GLCompute %main \"main\"\n%void = OpTypeVoid\n"
                                      "%fn = OpTypeFunction %void\n%main = OpFunction %void None %fn\nOpReturn\n"
                                      "OpFunctionEnd\n",
                                      false);
    EXPECT_FALSE(translate(words, 4));
    EXPECT_NE(text().find("SPV01: Function body instruction outside a block\n"), std::string::npos) << text();
}

TEST_F(spirv_translate_test, blocks_fall_through_in_the_scan_and_take_their_terminators_in_the_body)
{
    SPIRV_REQUIRE_TOOLS();
    // In declared order the blocks are the entry, which branches to b2; b3, which kills; b2, which
    // branches to b3; b4, which is unreachable; and b5, which takes the OpReturn added by `spv`.
    // The order is chosen so that no branch goes to the block declared next.
    const auto words = spirv_assemble(spv("Fragment", "", "", "", "",
                                          "OpBranch %b2\n%b3 = OpLabel\nOpKill\n%b2 = OpLabel\nOpBranch %b3\n"
                                          "%b4 = OpLabel\nOpUnreachable\n%b5 = OpLabel\n"),
                                      false);
    EXPECT_TRUE(translate(words, 2, [&](spirv_test_translator &t) {
        cmpbep_function *f = static_cast<cmpbep_function *>(t.values[t.entry_function].value);
        cmpbep_block *exit = f->cfg->exit;
        ASSERT_NE(exit, nullptr);
        /* Labels in the order the module declares them. */
        std::vector<uint32_t> labels;
        for (uint32_t id = 1; id < t.id_bound; ++id)
            if (t.ids[id].opcode == 248)
                labels.push_back(id);
        // The operands point into the module's words, so comparing the pointers gives the declared
        // order. Ids would not do: %b2 is named by a branch before %b3 is declared and can get the
        // lower number.
        std::sort(labels.begin(), labels.end(),
                  [&](uint32_t a, uint32_t b) { return t.ids[a].operands < t.ids[b].operands; });
        // The index is the position in declared order: 0 entry, 1 b3, 2 b2, 3 b4, 4 b5. `at`
        // throws if a label is missing instead of reading past the end.
        auto block = [&](uint32_t label) { return static_cast<cmpbep_block *>(t.values[labels.at(label)].value); };
        /* Entry jumps to b2; b3 ends in KILL and a jump to the exit. */
        EXPECT_NE(cmpbep_block_find_edge(block(0), block(2)), nullptr);
        // The entry must not also run into b3, the block declared after it. An edge left over from
        // the scan, where blocks fall through, would show here.
        EXPECT_EQ(cmpbep_block_find_edge(block(0), block(1)), nullptr);
        EXPECT_NE(cmpbep_block_find_edge(block(1), exit), nullptr);
        // b3 ends in a kill, so it leads to the exit and no longer to b2, which is declared after
        // it.
        EXPECT_EQ(cmpbep_block_find_edge(block(1), block(2)), nullptr);
        EXPECT_NE(cmpbep_block_find_edge(block(2), block(1)), nullptr);
        // OpUnreachable also gives its block an edge to the exit, so the block does not end
        // without a successor.
        EXPECT_NE(cmpbep_block_find_edge(block(3), exit), nullptr);
        bool kill = false;
        for (cmpbep_node *n = block(1)->head; n; n = n->next)
            kill |= n->op == CMPBE_OP_KILL;
        EXPECT_TRUE(kill);
    })) << text();
}

} // namespace

/* ---- Whole shaders from the reference compiler ------------------------------------------- */

/* glslang's output translates with the later parts accepted, every
 * constant becomes an IR value in the entry block, and every function
 * passes the IR verifier. */
TEST_F(spirv_translate_test, reference_compiler_shaders_translate_and_verify)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const struct {
        const char *file;
        uint32_t stage;
    } cases[] = {{"loops.comp", 4}, {"transform.vert", 1}, {"textured.frag", 2}, {"loop_phi.spvasm", 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto words = spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/" + c.file);
        uint32_t constants = 0;
        EXPECT_TRUE(translate(words, c.stage, [&](spirv_test_translator &t) {
            for (uint32_t id = 1; id < t.id_bound; ++id) {
                const uint32_t op = t.ids[id].opcode;
                // 41 to 46 are the ordinary constants and 48 to 52 the specialization constants.
                // Each is asked for as a value in the current block, which makes the translator
                // build nodes even for constants the shader does not use.
                if ((op >= 41 && op <= 46) || (op >= 48 && op <= 52)) {
                    EXPECT_NE(spirv_value_of(&t, id, t.current_block), nullptr) << "id " << id << ": " << text();
                    ++constants;
                }
            }
        })) << text();
        // Without this, a fixture in which no constant was found would pass with the loop above
        // checking nothing.
        EXPECT_GT(constants, 0u);
        // The verifier runs after the translation, on the functions of the module, so it also sees
        // the nodes the hook has added.
        for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next) {
            char message[256];
            EXPECT_TRUE(cmpbep_ir_verify_function(f->function, message, sizeof message)) << f->function->name << ": " << message;
        }
    }
}

/* ---- Specialization against spirv-opt ------------------------------------------------ */

namespace {

// The specialization is held twice, as `entries` with `data` for the translator and as `defaults`
// for spirv-opt. Both must carry the same values, or the two results cannot be compared.
struct spec_program {
    std::string text;  /* with the array type, for spirv-opt */
    std::string plain; /* without it, for the translation */
    std::vector<cmpbe_spirv_spec_entry> entries;
    std::vector<uint8_t> data;
    std::string defaults; /* spirv-opt's "id:value ..." */
};

/* A random expression over the spec-constant operations of the table at
 * one width, with spec constants of random values; the result (id 901)
 * is the length of array type 900, which keeps it findable once folded.
 * Divisors are made positive and odd and shift amounts stay below the
 * width, so every operation is defined. */
spec_program make_spec_program(std::mt19937_64 &rng, uint32_t width)
{
    spec_program p;
    // Shifting a 64-bit number by 64 is undefined, so the full width gets its mask directly. For
    // 32 bits the mask is 0xFFFFFFFF and `max_positive` is 0x7FFFFFFF.
    const uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
    const uint64_t max_positive = mask >> 1;
    std::string t = "%t = OpTypeInt " + std::to_string(width) + " 0\n%b = OpTypeBool\n";
    t += "%one = OpConstant %t 1\n%maxpos = OpConstant %t " + std::to_string(max_positive) + "\n";
    std::vector<std::string> values;
    const uint32_t inputs = 2 + (uint32_t)(rng() % 3);
    const uint32_t bytes = width / 8;
    std::string annotations;
    for (uint32_t i = 0; i < inputs; ++i) {
        const std::string name = "%s" + std::to_string(i);
        // The default written in the module and the value given by specialization are drawn
        // separately, so ignoring the specialization would normally change the result.
        const uint64_t initial = rng() & mask, value = rng() & mask;
        t += name + " = OpSpecConstant %t " + std::to_string(initial) + "\n";
        annotations += "OpDecorate " + name + " SpecId " + std::to_string(10 + i) + "\n";
        // The offset is the size of the data before it grows, so the values lie back to back: for
        // 32 bits SpecId 10 at 0, 11 at 4 and so on. This line has to come before the resize.
        p.entries.push_back(cmpbe_spirv_spec_entry{10 + i, (uint32_t)p.data.size(), bytes});
        p.data.resize(p.data.size() + bytes);
        memcpy(&p.data[p.data.size() - bytes], &value, bytes);
        p.defaults += (i ? " " : "") + std::to_string(10 + i) + ":" + std::to_string(value);
        values.push_back(name);
    }
    static const char *const binary[] = {"IAdd", "ISub", "IMul", "BitwiseOr", "BitwiseXor", "BitwiseAnd"};
    static const char *const division[] = {"UDiv", "SDiv", "UMod", "SRem", "SMod"};
    static const char *const shifts[] = {"ShiftRightLogical", "ShiftRightArithmetic", "ShiftLeftLogical"};
    static const char *const compares[] = {"IEqual", "INotEqual", "ULessThan", "SLessThan", "UGreaterThanEqual",
                                           "SGreaterThan", "ULessThanEqual", "SGreaterThanEqual"};
    static const char *const unary[] = {"Not", "SNegate"};
    const uint32_t steps = 4 + (uint32_t)(rng() % 12);
    uint32_t n = 0;
    // Operands come from the inputs and from the results of earlier steps. The list has at least
    // two inputs from the start, so the modulo is never by zero.
    auto pick = [&]() { return values[rng() % values.size()]; };
    auto fresh = [&]() { return "%v" + std::to_string(n++); };
    for (uint32_t i = 0; i < steps; ++i) {
        // The last step writes to %901, the id that both sides evaluate. Earlier steps get running
        // names.
        const std::string out = i + 1 == steps ? std::string("%901") : fresh();
        switch (rng() % 5) {
        case 0:
            t += out + " = OpSpecConstantOp %t " + binary[rng() % 6] + " " + pick() + " " + pick() + "\n";
            break;
        // Masking with %maxpos clears the sign and OR with 1 makes the divisor odd, so it is at
        // least 1. With 0x80000000 picked, the mask gives 0 and the OR gives 1. That rules out
        // division by zero as well as the smallest negative number divided by -1.
        case 1: {
            const std::string d = fresh(), o = fresh();
            t += d + " = OpSpecConstantOp %t BitwiseAnd " + pick() + " %maxpos\n";
            t += o + " = OpSpecConstantOp %t BitwiseOr " + d + " %one\n";
            t += out + " = OpSpecConstantOp %t " + division[rng() % 5] + " " + pick() + " " + o + "\n";
            break;
        }
        // The shift amount is an ordinary constant below the width, 0 to 31 for 32 bits. A picked
        // value could be larger, and the result of such a shift is not defined.
        case 2: {
            const std::string k = fresh();
            t += k + " = OpConstant %t " + std::to_string(rng() % width) + "\n";
            t += out + " = OpSpecConstantOp %t " + shifts[rng() % 3] + " " + pick() + " " + k + "\n";
            break;
        }
        // A comparison gives a bool, which the integer operations cannot take. It goes straight
        // into a Select, and its name is not added to `values`.
        case 3: {
            const std::string c = fresh();
            t += c + " = OpSpecConstantOp %b " + compares[rng() % 8] + " " + pick() + " " + pick() + "\n";
            t += out + " = OpSpecConstantOp %t Select " + c + " " + pick() + " " + pick() + "\n";
            break;
        }
        default:
            t += out + " = OpSpecConstantOp %t " + unary[rng() % 2] + " " + pick() + "\n";
            break;
        }
        // Added only after the step has been written, so a step can use earlier results but never
        // its own, and the expression has no cycles.
        values.push_back(out);
    }
    const std::string caps = "OpCapability Int16\nOpCapability Int64\n";
    // The version for the translator leaves the array out. Its length is a random number, and a
    // length of 0 or one that makes the array too large would be refused before %901 could be
    // compared.
    p.plain = spv("GLCompute", annotations, t, "OpExecutionMode %main LocalSize 1 1 1\n", caps);
    p.text = spv("GLCompute", annotations, t + "%900 = OpTypeArray %t %901\n", "OpExecutionMode %main LocalSize 1 1 1\n",
                 caps);
    return p;
}

/* The folded value of array 900's length in spirv-opt's output, or false
 * when spirv-opt left it unfolded. */
bool folded_length(const std::vector<uint32_t> &w, uint32_t width, uint64_t *value)
{
    // Ids start at 1, so if array 900 is not found, the 0 matches no constant and the function
    // returns false.
    uint32_t length_id = 0;
    // The first pass looks for OpTypeArray (28), whose result is the word after the first and
    // whose length id is word 3. The loop also stops at a length of zero, which would otherwise
    // never advance.
    for (size_t p = 5; p < w.size() && (w[p] >> 16); p += w[p] >> 16)
        if ((w[p] & 0xffff) == 28 && w[p + 1] == 900)
            length_id = w[p + 3];
    // The second pass looks for OpConstant (43) with that id. Its type comes first, so the result
    // is word 2 and the value starts at word 3. If the length is still an OpSpecConstantOp,
    // nothing matches. For 64 bits word 4 holds the high half.
    for (size_t p = 5; p < w.size() && (w[p] >> 16); p += w[p] >> 16)
        if ((w[p] & 0xffff) == 43 && w[p + 2] == length_id) {
            *value = w[p + 3] | (width == 64 ? (uint64_t)w[p + 4] << 32 : 0);
            return true;
        }
    return false;
}

} // namespace

TEST_F(spirv_translate_test, spec_constant_folding_agrees_with_spirv_opt)
{
    SPIRV_REQUIRE_TOOLS();
    if (!spirv_have_tool("spirv-opt"))
        GTEST_SKIP() << "spirv-opt is not installed";
    // Base 0 lets the seed be written in decimal or, with 0x, in hexadecimal. Without the
    // variables, seeds 1 to 200 run.
    const char *seed_text = getenv("ZUNO_TEST_SEED");
    const char *count_text = getenv("ZUNO_SPEC_SEEDS");
    const uint64_t first = seed_text ? strtoull(seed_text, nullptr, 0) : 1;
    const uint32_t seeds = count_text ? (uint32_t)strtoul(count_text, nullptr, 0) : 200;
    uint32_t compared = 0;
    for (uint64_t seed = first; seed < first + seeds; ++seed) {
        // Each seed gets its own generator, so a failing program can be produced again from its
        // seed alone, without running those before it.
        std::mt19937_64 rng(seed);
        /* spirv-opt folds 32-bit operations only; the other widths are
         * covered by the table of constants above. */
        const uint32_t width = 32;
        const spec_program p = make_spec_program(rng, width);
        const auto words = spirv_assemble(p.text);
        ASSERT_FALSE(words.empty()) << "seed " << seed << "\n" << p.text;
        spirv_scratch_dir dir;
        {
            FILE *f = fopen(dir.file("in.spv").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(words.data(), 4, words.size(), f);
            fclose(f);
        }
        // The options run in the order given. The defaults are set to the specialization values,
        // freezing turns spec constants into ordinary ones, and folding then finds operations on
        // constants only. Folding before freezing would still see values that can change.
        const std::string command = "spirv-opt --skip-validation --set-spec-const-default-value \"" + p.defaults +
                                    "\" --freeze-spec-const --fold-spec-const-op-composite -o " + dir.file("out.spv") +
                                    " " + dir.file("in.spv");
        ASSERT_EQ(system(command.c_str()), 0) << "seed " << seed;
        uint64_t expected = 0;
        // A program that spirv-opt leaves unfolded gives nothing to compare with, so it is skipped
        // without being counted.
        if (!folded_length(spirv_read_words(dir.file("out.spv")), width, &expected))
            continue;
        ++compared;
        cmpbe_spirv_specialization spec = {};
        spec.map_entry_count = (uint32_t)p.entries.size();
        spec.map_entries = p.entries.data();
        spec.data_size = p.data.size();
        spec.data = p.data.data();
        uint64_t got = 0;
        const auto plain = spirv_assemble(p.plain);
        // Nothing in the plain module uses %901, so the hook asks for it explicitly. The number is
        // copied out because the translator is gone once the call returns.
        EXPECT_TRUE(translate(plain, 4, [&](spirv_test_translator &t) { got = spirv_constant_bits(&t, 901, 0); }, &spec))
            << "seed " << seed << ": " << text();
        // An ASSERT stops at the first mismatch, and the message carries the program and the
        // settings needed to run that seed alone.
        ASSERT_EQ(got, expected) << "seed " << seed << " (rerun with ZUNO_TEST_SEED=" << seed
                                 << " ZUNO_SPEC_SEEDS=1)\n" << p.text;
    }
    // Guards against a test that skips nearly everything: with 200 seeds at least 180 have to be
    // compared.
    EXPECT_GE(compared, seeds * 9 / 10) << "spirv-opt folded too few of the programs";
}

/* Decorating a structure decorates copies of its members; a structure
 * that reuses its members at every level is exponentially large as a
 * tree and is refused quickly instead. */
TEST_F(spirv_translate_test, structure_decorations_reach_members_within_a_budget)
{
    SPIRV_REQUIRE_TOOLS();
    // Each level holds the one below twice, so %s25 has 2^26 = 67108864 floats as a tree, although
    // the module declares only 26 such structures. Its size is 2^28 bytes and its nesting stays
    // below 64 levels, so neither of those limits refuses the type itself.
    std::string types = "%f = OpTypeFloat 32\n%s0 = OpTypeStruct %f %f\n";
    for (uint32_t i = 1; i <= 25; ++i)
        types += "%s" + std::to_string(i) + " = OpTypeStruct %s" + std::to_string(i - 1) + " %s" +
                 std::to_string(i - 1) + "\n";
    types += "%100 = OpTypeStruct %f %s0\n%101 = OpTypeStruct %s25\n";
    const auto words = spirv_assemble(
        spv("GLCompute", "OpDecorate %flat Flat\nOpDecorate %flat Location 0\n",
            types + "%p = OpTypePointer Private %f\n%flat = OpVariable %p Private\n",
            "OpExecutionMode %main LocalSize 1 1 1\n"),
        false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(translate(words, 4, [&](spirv_test_translator &t) {
        // The module has a single variable, %flat, so the last match is the one wanted. Only its
        // decorations are used; they are applied to %100 and %101, which are not its type.
        uint32_t flat = 0;
        for (uint32_t id = 1; id < t.id_bound; ++id)
            if (t.ids[id].opcode == 59)
                flat = id;
        const cmpbe_spirv_decoration_set *set = &t.ids[flat].decorations;
        cmpbe_chunk_TYPE d = *spirv_type_of(&t, 100);
        ASSERT_TRUE(spirv_type_apply_decorations(&t, 100, &d, set, false)) << text();
        // Flat turns qualifier 8 into 10 in the outer float and in both floats of the nested
        // structure. Offsets and strides stay as they were.
        EXPECT_EQ(describe(&d), "st(12,[0:ge(1,1,2,1,4,10,0),4:st(8,[0:ge(1,1,2,1,4,10,0),4:ge(1,1,2,1,4,10,0)])])");
        // The type table still shows 8 at each level, so the nested members were copied too and
        // not changed in place.
        EXPECT_EQ(describe(spirv_type_of(&t, 100)),
                  "st(12,[0:ge(1,1,2,1,4,8,0),4:st(8,[0:ge(1,1,2,1,4,8,0),4:ge(1,1,2,1,4,8,0)])])");
        cmpbe_chunk_TYPE big = *spirv_type_of(&t, 101);
        // The refusal has to come from the decoration step itself: the type is already in the
        // table, and only making copies of its members for a variable is too large.
        EXPECT_FALSE(spirv_type_apply_decorations(&t, 101, &big, set, false));
    }));
    EXPECT_NE(text().find("is too large to decorate"), std::string::npos) << text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
