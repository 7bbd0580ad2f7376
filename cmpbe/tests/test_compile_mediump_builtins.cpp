/* Every GLSL ES built-in function that takes floats, at mediump on float
 * and vec2 to vec4, through the whole compile (front end, IR passes, back
 * end) in the vertex and the fragment stage; the same for SPIR-V's float
 * instructions and GLSL.std.450 functions on RelaxedPrecision values. An ordinary mediump shader
 * must compile: the built-ins that still fail are listed below with the
 * reason, and the sweep fails when one that compiled stops compiling (or
 * a listed one compiles now, so the list stays true). */
#include "compile_test_util.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"

#include <sstream>

namespace {

/* One built-in form. In `expr`, $T is the genType (float, vecN), $I and
 * $U its int and uint forms, $M a matN of the inputs and $BV the
 * comparison a < b of its width; a, b and c are mediump inputs of type T, s a float
 * one, ie an I and w a T to write to. */
struct builtin_form {
    // The key that known_failure() compares with strcmp, and the first part of each key in the
    // reports. A form renamed here must be renamed in known_failures too, or its row stops
    // matching and the form counts as newly failing.
    const char *name;
    // spell() fills in the placeholders and shader() passes the outcome to wide(), so the
    // expression needs a type that one of the wide() overloads in widen takes.
    const char *expr;
    unsigned widths;    /* bit n: width n */
    // When set, the vertex stage is left out, since derivatives, interpolation functions and
    // gl_FragCoord exist only in a fragment shader.
    bool fragment_only; /* derivatives and interpolation */
};

// 0x1e sets bits 1 to 4, float to vec4; 0x1c sets bits 2 to 4, the vectors alone. Bit 0 stays
// clear because no width is 0. A form for one width shifts its own bit, so cross with 1u << 3 runs
// on vec3 only.
constexpr unsigned all_widths = 0x1e, vectors = 0x1c;

// Forms with an out argument add it to the return value, as in modf(a, w) + w, so both results
// reach the output colour. Matrix forms start at width 2 because GLSL has no one-column matrix,
// and the vector relational functions because GLSL defines them on vectors only.
const builtin_form forms[] = {
    /* angle and trigonometry */
    {"radians", "radians(a)", all_widths, false},
    {"degrees", "degrees(a)", all_widths, false},
    {"sin", "sin(a)", all_widths, false},
    {"cos", "cos(a)", all_widths, false},
    {"tan", "tan(a)", all_widths, false},
    {"asin", "asin(a)", all_widths, false},
    {"acos", "acos(a)", all_widths, false},
    {"atan(y, x)", "atan(a, b)", all_widths, false},
    {"atan", "atan(a)", all_widths, false},
    {"sinh", "sinh(a)", all_widths, false},
    {"cosh", "cosh(a)", all_widths, false},
    {"tanh", "tanh(a)", all_widths, false},
    {"asinh", "asinh(a)", all_widths, false},
    {"acosh", "acosh(a)", all_widths, false},
    {"atanh", "atanh(a)", all_widths, false},
    /* exponential */
    {"pow", "pow(a, b)", all_widths, false},
    {"exp", "exp(a)", all_widths, false},
    {"log", "log(a)", all_widths, false},
    {"exp2", "exp2(a)", all_widths, false},
    {"log2", "log2(a)", all_widths, false},
    {"sqrt", "sqrt(a)", all_widths, false},
    {"inversesqrt", "inversesqrt(a)", all_widths, false},
    /* common */
    {"abs", "abs(a)", all_widths, false},
    {"sign", "sign(a)", all_widths, false},
    {"floor", "floor(a)", all_widths, false},
    {"trunc", "trunc(a)", all_widths, false},
    {"round", "round(a)", all_widths, false},
    {"roundEven", "roundEven(a)", all_widths, false},
    {"ceil", "ceil(a)", all_widths, false},
    {"fract", "fract(a)", all_widths, false},
    {"mod", "mod(a, b)", all_widths, false},
    {"mod by a float", "mod(a, s)", all_widths, false},
    {"modf", "modf(a, w) + w", all_widths, false},
    {"min", "min(a, b)", all_widths, false},
    {"min with a float", "min(a, s)", all_widths, false},
    {"max", "max(a, b)", all_widths, false},
    {"max with a float", "max(a, s)", all_widths, false},
    {"clamp", "clamp(a, b, c)", all_widths, false},
    {"clamp to floats", "clamp(a, 0.25, s)", all_widths, false},
    {"mix", "mix(a, b, c)", all_widths, false},
    {"mix by a float", "mix(a, b, s)", all_widths, false},
    {"mix by booleans", "mix(a, b, $BV)", all_widths, false},
    {"step", "step(a, b)", all_widths, false},
    {"step from a float", "step(s, a)", all_widths, false},
    {"smoothstep", "smoothstep(a, b, c)", all_widths, false},
    {"smoothstep from floats", "smoothstep(0.0, s, a)", all_widths, false},
    {"isnan", "isnan(a)", all_widths, false},
    {"isinf", "isinf(a)", all_widths, false},
    {"floatBitsToInt", "floatBitsToInt(a)", all_widths, false},
    {"floatBitsToUint", "floatBitsToUint(a)", all_widths, false},
    {"intBitsToFloat", "intBitsToFloat($I(a))", all_widths, false},
    {"uintBitsToFloat", "uintBitsToFloat($U(a))", all_widths, false},
    {"fma", "fma(a, b, c)", all_widths, false},
    {"frexp", "frexp(a, ie) + $T(ie)", all_widths, false},
    {"ldexp", "ldexp(a, $I(b))", all_widths, false},
    /* geometric */
    {"length", "length(a)", all_widths, false},
    {"distance", "distance(a, b)", all_widths, false},
    {"dot", "dot(a, b)", all_widths, false},
    {"cross", "cross(a, b)", 1u << 3, false},
    {"normalize", "normalize(a)", all_widths, false},
    {"faceforward", "faceforward(a, b, c)", all_widths, false},
    {"reflect", "reflect(a, b)", all_widths, false},
    {"refract", "refract(a, b, s)", all_widths, false},
    /* matrix */
    {"matrixCompMult", "matrixCompMult($M, $M)", vectors, false},
    {"outerProduct", "outerProduct(a, b)", vectors, false},
    {"transpose", "transpose($M)", vectors, false},
    {"determinant", "determinant($M)", vectors, false},
    {"inverse", "inverse($M)", vectors, false},
    {"matrix times vector", "$M * a", vectors, false},
    /* vector relational */
    {"lessThan", "lessThan(a, b)", vectors, false},
    {"lessThanEqual", "lessThanEqual(a, b)", vectors, false},
    {"greaterThan", "greaterThan(a, b)", vectors, false},
    {"greaterThanEqual", "greaterThanEqual(a, b)", vectors, false},
    {"equal", "equal(a, b)", vectors, false},
    {"notEqual", "notEqual(a, b)", vectors, false},
    /* derivatives and interpolation */
    {"dFdx", "dFdx(a)", all_widths, true},
    {"dFdy", "dFdy(a)", all_widths, true},
    {"fwidth", "fwidth(a)", all_widths, true},
    {"floor of the fragment position", "floor(gl_FragCoord.xy)", 1u << 2, true},
    {"interpolateAtCentroid", "interpolateAtCentroid(a)", all_widths, true},
    {"interpolateAtSample", "interpolateAtSample(a, 1)", all_widths, true},
    {"interpolateAtOffset", "interpolateAtOffset(a, vec2(0.25, -0.125))", all_widths, true},
    /* packing */
    {"packSnorm2x16", "packSnorm2x16(a)", 1u << 2, false},
    {"packUnorm2x16", "packUnorm2x16(a)", 1u << 2, false},
    {"packHalf2x16", "packHalf2x16(a)", 1u << 2, false},
    {"packSnorm4x8", "packSnorm4x8(a)", 1u << 4, false},
    {"packUnorm4x8", "packUnorm4x8(a)", 1u << 4, false},
    {"unpackSnorm2x16", "unpackSnorm2x16(floatBitsToUint(s))", 1u << 2, false},
    {"unpackUnorm2x16", "unpackUnorm2x16(floatBitsToUint(s))", 1u << 2, false},
    {"unpackHalf2x16", "unpackHalf2x16(floatBitsToUint(s))", 1u << 2, false},
    {"unpackSnorm4x8", "unpackSnorm4x8(floatBitsToUint(s))", 1u << 4, false},
    {"unpackUnorm4x8", "unpackUnorm4x8(floatBitsToUint(s))", 1u << 4, false},
    /* the operators a shader leans on */
    {"division", "a / b", all_widths, false},
    {"negation and product", "-a * b + c", all_widths, false},
    {"conversion to int", "$I(a)", all_widths, false},
    {"conversion to uint", "$U(a)", all_widths, false},
};

/* A form that still fails at every width and in both stages, by name and
 * GPU (0: every GPU), with the reason. */
struct known_failure_row {
    // Must equal the name of a form exactly; a row whose name matches none has no effect.
    const char *name;
    // Compared with the whole revision value handed to the test, not with a model or a range of
    // revisions.
    uint32_t gpu;
    // Must not be null: known_failure() returns this pointer and its callers take null to mean
    // that the form is expected to compile.
    const char *reason;
};
// Shared by the rows of both sweeps, the GLSL one and the SPIR-V one.
const char *const no_delta = "the delta instruction has no row on this GPU: every derivative is refused";

// A row stands for every width the form has. The dFdx row, for instance, covers dFdx/1/fragment to
// dFdx/4/fragment on 0xc0000, and if even one of the four compiles, the sweep fails and asks for
// the row to go.
const known_failure_row known_failures[] = {
    {"dFdx", 0xc0000, no_delta},
    {"dFdy", 0xc0000, no_delta},
    {"fwidth", 0xc0000, no_delta},
};

// Returns the reason of the first row that fits both name and GPU, or null when the form should
// compile. Taking the table by reference lets N be deduced, so both tables can be passed without a
// separate length.
template <size_t N> const char *known_failure(const known_failure_row (&rows)[N], const char *name, uint32_t gpu)
{
    for (const known_failure_row &k : rows)
        if (strcmp(k.name, name) == 0 && (k.gpu == 0 || k.gpu == gpu))
            return k.reason;
    return nullptr;
}

/* Turns a wide result of any type into the output colour. */
const char widen[] =
    "vec4 wide(float v) { return vec4(v); }\n"
    "vec4 wide(vec2 v) { return v.xyxy; }\n"
    "vec4 wide(vec3 v) { return v.xyzx; }\n"
    "vec4 wide(vec4 v) { return v; }\n"
    "vec4 wide(int v) { return vec4(float(v)); }\n"
    "vec4 wide(ivec2 v) { return wide(vec2(v)); }\n"
    "vec4 wide(ivec3 v) { return wide(vec3(v)); }\n"
    "vec4 wide(ivec4 v) { return vec4(v); }\n"
    "vec4 wide(uint v) { return vec4(float(v)); }\n"
    "vec4 wide(uvec2 v) { return wide(vec2(v)); }\n"
    "vec4 wide(uvec3 v) { return wide(vec3(v)); }\n"
    "vec4 wide(uvec4 v) { return vec4(v); }\n"
    "vec4 wide(bool v) { return vec4(float(v)); }\n"
    "vec4 wide(bvec2 v) { return wide(vec2(v)); }\n"
    "vec4 wide(bvec3 v) { return wide(vec3(v)); }\n"
    "vec4 wide(bvec4 v) { return vec4(v); }\n"
    "vec4 wide(mat2 v) { return wide(v[0] + v[1]); }\n"
    "vec4 wide(mat3 v) { return wide(v[0] + v[1] + v[2]); }\n"
    "vec4 wide(mat4 v) { return v[0] + v[1] + v[2] + v[3]; }\n";

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, because it would match at
    // every position and the loop would not end.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

/* The expression with its placeholders spelt for one width. */
std::string spell(const char *expr, unsigned width)
{
    // As an example, "frexp(a, ie) + $T(ie)" at width 3 becomes "frexp(a, ie) + vec3(ie)", and at
    // width 1 "frexp(a, ie) + float(ie)".
    const std::string n = std::to_string(width);
    const bool scalar = width == 1;
    // Indexed by width; the first two entries only fill the places of widths 0 and 1. There are
    // just three vector inputs, so mat4 takes a twice. That makes the matrix singular, which does
    // not matter to inverse or determinant here because the shader is compiled and not run.
    const char *columns[] = {"", "", "a, b", "a, b, c", "a, b, c, a"};
    std::string s = expr;
    // lessThan takes vectors only, so the scalar form needs the operator. Its parentheses keep the
    // comparison whole wherever the placeholder stands.
    s = replace_all(s, "$BV", scalar ? "(a < b)" : "lessThan(a, b)");
    // At width 1 this would spell the invalid "mat1()", so a form that uses $M must leave bit 1
    // out of its widths.
    s = replace_all(s, "$M", "mat" + n + "(" + columns[width] + ")");
    s = replace_all(s, "$T", scalar ? std::string("float") : "vec" + n);
    s = replace_all(s, "$I", scalar ? std::string("int") : "ivec" + n);
    s = replace_all(s, "$U", scalar ? std::string("uint") : "uvec" + n);
    return s;
}

std::string shader(const builtin_form &form, unsigned width, bool fragment)
{
    const std::string n = std::to_string(width);
    // The GLSL names of the input type and of the int type with the same number of components:
    // "float" and "int" at width 1, "vec3" and "ivec3" at width 3.
    const std::string t = width == 1 ? "float" : "vec" + n, i = width == 1 ? "int" : "ivec" + n;
    std::ostringstream s;
    // The version line has to come first in the source. The precision statements precede the
    // inputs and the wide() helpers, so both take mediump from them; without them a vertex
    // shader's floats would default to highp. The locals ie and w are declared for every form,
    // used or not, and the vertex shader also writes the result to gl_Position.
    s << "#version 320 es\nprecision mediump float;\nprecision mediump int;\n"
      << "in " << t << " a;\nin " << t << " b;\nin " << t << " c;\nin float s;\n"
      << (fragment ? "layout(location = 0) out vec4 o;\n" : "out vec4 o;\n") << widen
      << "void main() {\n  " << i << " ie = " << i << "(0);\n  " << t << " w = " << t << "(0.0);\n"
      << "  o = wide(" << spell(form.expr, width) << ");\n"
      << (fragment ? "" : "  gl_Position = o;\n") << "}\n";
    return s.str();
}

/* What the log says went wrong: the node selection refused, or the first
 * line. */
std::string reason(const std::string &log)
{
    // A log such as "x: cannot select foo" followed by more lines is cut to "cannot select foo".
    // Without that phrase the cut starts at the beginning of the log, so an empty log gives an
    // empty reason.
    size_t at = log.find("cannot select");
    if (at == std::string::npos)
        at = 0;
    // With no newline after the start, find returns npos and the count becomes very large; substr
    // then stops at the end of the log.
    return log.substr(at, log.find('\n', at) - at);
}

} // namespace

// The parameter is the hardware revision to compile for, so each GPU is a test case of its own.
class mediump_builtins : public testing::TestWithParam<uint32_t> {};

// Compiles every form at each of its widths and in each of its stages, sorts the outcomes into
// lists and reports them after the loops. One run thus shows every change on this GPU instead of
// stopping at the first.
TEST_P(mediump_builtins, compile_in_both_stages)
{
    const uint32_t gpu = GetParam();
    // Three of the four possible outcomes are recorded; a form that compiles and is not listed as
    // failing needs no report.
    std::vector<std::string> still_failing, newly_failing, now_compiling;
    for (const builtin_form &form : forms) {
        // Looked up once per form, because a row holds for every width and stage.
        const char *known = known_failure(known_failures, form.name, gpu);
        for (unsigned width = 1; width <= 4; ++width) {
            if (!(form.widths & (1u << width)))
                continue;
            for (bool fragment : {false, true}) {
                if (form.fragment_only && !fragment)
                    continue;
                // For example "clamp/3/fragment".
                const std::string key =
                    std::string(form.name) + "/" + std::to_string(width) + "/" + (fragment ? "fragment" : "vertex");
                const std::string source = shader(form, width, fragment);
                // The compile entry takes an array of sources with one element per stage. For a
                // single stage the address of this variable serves as that array, and length,
                // input and kind are passed the same way.
                const char *ptr = source.data();
                const uint64_t length = source.size();
                // Zeroed so that no field is left indeterminate; the GLSL sweep sets none of them,
                // while the SPIR-V sweep below puts the entry point's name in text.
                cmpbe_stage_input input;
                memset(&input, 0, sizeof(input));
                uint32_t kind = fragment ? CMPBE_API_STAGE_FRAGMENT : CMPBE_API_STAGE_VERTEX;
                cmpbe_compile_context ctx = compile_context();
                // Replaces whatever revision the helper put in the context with the one under
                // test.
                ctx.hw_rev = gpu;
                cmpbe_compile_result *results = nullptr;
                // Each stage is compiled as a program of one stage, without variant requests, so
                // no other stage can affect whether the built-in compiles.
                const int status = cmpbe_compile_program(&ctx, 1, (const void **)&ptr, &length, &input, &kind, 7, 0,
                                                         nullptr, &results);
                // A zero status alone is not enough: there must also be a binary, and it must
                // begin with the four bytes "QCF2". The order of the tests matters, since each
                // pointer is checked before it is followed.
                const bool compiled =
                    status == 0 && results && results[0].binary && memcmp(results[0].binary, "QCF2", 4) == 0;
                // Taken as a string of its own before the results are freed on the next line,
                // because the failure message is put together after that.
                const std::string why = reason(result_log(results));
                cmpbe_free_compile_results(results);
                // On 0xc0000 a failing dFdx goes to still_failing; on 0xd0000, which has no row
                // for it, the same failure goes to newly_failing together with the compiler's
                // reason and the whole shader, so that it can be compiled again by hand.
                if (!compiled && known)
                    still_failing.push_back(key + ": " + known);
                else if (!compiled)
                    newly_failing.push_back(key + ": " + why + "\n" + source);
                else if (known)
                    now_compiling.push_back(key);
            }
        }
    }
    // Expected failures are printed and do not fail the test, which keeps them visible in the
    // output.
    std::string listed;
    for (const std::string &s : still_failing)
        listed += "  " + s + "\n";
    if (!listed.empty())
        printf("mediump built-ins that still fail on %s:\n%s", cmpbe_hw_revision_name(gpu), listed.c_str());
    // ADD_FAILURE records a failure and carries on, so every entry of both lists is reported.
    for (const std::string &s : newly_failing)
        ADD_FAILURE() << "fails to compile: " << s;
    // A form is listed here once for each width and stage that compiled although its name has a
    // row for this GPU.
    for (const std::string &s : now_compiling)
        ADD_FAILURE() << "compiles now: take it off the list of failures: " << s;
}

/* One revision of every GPU model the back end has tables for, each case
 * named by its model. */
const auto sweep_gpus = testing::Values(0xc0000u, 0xd0000u, 0xe0000u, 0xf0000u, 0x100000u, 0x120000u, 0x130000u,
                                        0x140000u);
// googletest allows only letters, digits and underscores in a case name and wants the names of a
// suite to be distinct. The revision name is therefore cut at its first dot, and two revisions
// that differ only behind the dot could not both be in sweep_gpus.
std::string gpu_case_name(const testing::TestParamInfo<uint32_t> &info)
{
    const std::string name = cmpbe_hw_revision_name(info.param);
    // Without a dot find returns npos and the whole name is kept.
    return name.substr(0, name.find('.'));
}

// Makes one case of the GLSL sweep for each of the eight revisions in sweep_gpus.
INSTANTIATE_TEST_SUITE_P(gpus, mediump_builtins, sweep_gpus, gpu_case_name);

namespace {

/* One SPIR-V form: `op` computes %r from %x, %y, %z (type T, relaxed
 * precision) and %s (a float), spelt with $T (the type), $B (the boolean
 * of its shape) and $F (float); `result` says what %r is: 'T', 'F' (a
 * float) or 'B' (booleans of T's shape). */
struct spirv_form {
    // Matched against spirv_known_failures and shown in the reports; it does not go into the
    // module, where entry points are named by the form's index.
    const char *name;
    // The operands have to be spelt exactly %x, %y, %z and %s, because spirv_module() replaces
    // them with the entry point's own ids. Result types that do not depend on the width, such as
    // %f32 and %u32, are written out.
    const char *op;
    // There is a fourth value, 'U', for the packing functions: one 32-bit unsigned integer
    // whatever the width of the operand. It decides how spirv_module() turns the result into a
    // vec4.
    char result;
    // The same bits as in builtin_form: bit n stands for n components.
    unsigned widths;
    // When set, spirv_module() leaves the form out of the vertex module and the test skips it
    // there; the two must agree, or the test would ask for an entry point that does not exist.
    bool fragment_only;
};

// A form's position in this table is part of its entry point's name, which spirv_module() and the
// test each work out from the index. OpDot and OpVectorTimesScalar start at two components because
// SPIR-V defines them on vectors, while Length and Distance accept a scalar too.
const spirv_form spirv_forms[] = {
    {"OpFAdd", "OpFAdd $T %x %y", 'T', all_widths, false},
    {"OpFSub", "OpFSub $T %x %y", 'T', all_widths, false},
    {"OpFMul", "OpFMul $T %x %y", 'T', all_widths, false},
    {"OpFDiv", "OpFDiv $T %x %y", 'T', all_widths, false},
    {"OpFMod", "OpFMod $T %x %y", 'T', all_widths, false},
    {"OpFRem", "OpFRem $T %x %y", 'T', all_widths, false},
    {"OpFNegate", "OpFNegate $T %x", 'T', all_widths, false},
    {"OpDot", "OpDot %f32 %x %y", 'F', vectors, false},
    {"OpVectorTimesScalar", "OpVectorTimesScalar $T %x %s", 'T', vectors, false},
    {"OpIsNan", "OpIsNan $B %x", 'B', all_widths, false},
    {"OpIsInf", "OpIsInf $B %x", 'B', all_widths, false},
    {"OpFOrdLessThan", "OpFOrdLessThan $B %x %y", 'B', all_widths, false},
    {"OpFOrdEqual", "OpFOrdEqual $B %x %y", 'B', all_widths, false},
    {"OpFUnordNotEqual", "OpFUnordNotEqual $B %x %y", 'B', all_widths, false},
    {"OpDPdx", "OpDPdx $T %x", 'T', all_widths, true},
    {"OpDPdy", "OpDPdy $T %x", 'T', all_widths, true},
    {"OpFwidth", "OpFwidth $T %x", 'T', all_widths, true},
    {"OpDPdxFine", "OpDPdxFine $T %x", 'T', all_widths, true},
    {"OpDPdyCoarse", "OpDPdyCoarse $T %x", 'T', all_widths, true},
    {"Round", "OpExtInst $T %std Round %x", 'T', all_widths, false},
    {"RoundEven", "OpExtInst $T %std RoundEven %x", 'T', all_widths, false},
    {"Trunc", "OpExtInst $T %std Trunc %x", 'T', all_widths, false},
    {"FAbs", "OpExtInst $T %std FAbs %x", 'T', all_widths, false},
    {"FSign", "OpExtInst $T %std FSign %x", 'T', all_widths, false},
    {"Floor", "OpExtInst $T %std Floor %x", 'T', all_widths, false},
    {"Ceil", "OpExtInst $T %std Ceil %x", 'T', all_widths, false},
    {"Fract", "OpExtInst $T %std Fract %x", 'T', all_widths, false},
    {"Radians", "OpExtInst $T %std Radians %x", 'T', all_widths, false},
    {"Degrees", "OpExtInst $T %std Degrees %x", 'T', all_widths, false},
    {"Sin", "OpExtInst $T %std Sin %x", 'T', all_widths, false},
    {"Cos", "OpExtInst $T %std Cos %x", 'T', all_widths, false},
    {"Tan", "OpExtInst $T %std Tan %x", 'T', all_widths, false},
    {"Asin", "OpExtInst $T %std Asin %x", 'T', all_widths, false},
    {"Acos", "OpExtInst $T %std Acos %x", 'T', all_widths, false},
    {"Atan", "OpExtInst $T %std Atan %x", 'T', all_widths, false},
    {"Sinh", "OpExtInst $T %std Sinh %x", 'T', all_widths, false},
    {"Cosh", "OpExtInst $T %std Cosh %x", 'T', all_widths, false},
    {"Tanh", "OpExtInst $T %std Tanh %x", 'T', all_widths, false},
    {"Asinh", "OpExtInst $T %std Asinh %x", 'T', all_widths, false},
    {"Acosh", "OpExtInst $T %std Acosh %x", 'T', all_widths, false},
    {"Atanh", "OpExtInst $T %std Atanh %x", 'T', all_widths, false},
    {"Atan2", "OpExtInst $T %std Atan2 %x %y", 'T', all_widths, false},
    {"Pow", "OpExtInst $T %std Pow %x %y", 'T', all_widths, false},
    {"Exp", "OpExtInst $T %std Exp %x", 'T', all_widths, false},
    {"Log", "OpExtInst $T %std Log %x", 'T', all_widths, false},
    {"Exp2", "OpExtInst $T %std Exp2 %x", 'T', all_widths, false},
    {"Log2", "OpExtInst $T %std Log2 %x", 'T', all_widths, false},
    {"Sqrt", "OpExtInst $T %std Sqrt %x", 'T', all_widths, false},
    {"InverseSqrt", "OpExtInst $T %std InverseSqrt %x", 'T', all_widths, false},
    {"FMin", "OpExtInst $T %std FMin %x %y", 'T', all_widths, false},
    {"FMax", "OpExtInst $T %std FMax %x %y", 'T', all_widths, false},
    {"FClamp", "OpExtInst $T %std FClamp %x %y %z", 'T', all_widths, false},
    {"NMin", "OpExtInst $T %std NMin %x %y", 'T', all_widths, false},
    {"NMax", "OpExtInst $T %std NMax %x %y", 'T', all_widths, false},
    {"NClamp", "OpExtInst $T %std NClamp %x %y %z", 'T', all_widths, false},
    {"FMix", "OpExtInst $T %std FMix %x %y %z", 'T', all_widths, false},
    {"Step", "OpExtInst $T %std Step %x %y", 'T', all_widths, false},
    {"SmoothStep", "OpExtInst $T %std SmoothStep %x %y %z", 'T', all_widths, false},
    {"Fma", "OpExtInst $T %std Fma %x %y %z", 'T', all_widths, false},
    {"Length", "OpExtInst %f32 %std Length %x", 'F', all_widths, false},
    {"Distance", "OpExtInst %f32 %std Distance %x %y", 'F', all_widths, false},
    {"Cross", "OpExtInst $T %std Cross %x %y", 'T', 1u << 3, false},
    {"Normalize", "OpExtInst $T %std Normalize %x", 'T', all_widths, false},
    {"FaceForward", "OpExtInst $T %std FaceForward %x %y %z", 'T', all_widths, false},
    {"Reflect", "OpExtInst $T %std Reflect %x %y", 'T', all_widths, false},
    {"Refract", "OpExtInst $T %std Refract %x %y %s", 'T', all_widths, false},
    {"PackHalf2x16", "OpExtInst %u32 %std PackHalf2x16 %x", 'U', 1u << 2, false},
    {"PackUnorm4x8", "OpExtInst %u32 %std PackUnorm4x8 %x", 'U', 1u << 4, false},
};

/* One module of a stage holding every form at every width, each an entry
 * point of its own ("e<form>_<width>") with its own interface. */
std::string spirv_module(bool fragment)
{
    // SPIR-V fixes the order of a module's sections, but the loop below produces a piece of every
    // section for each entry point. Each section therefore collects in its own stream and the five
    // are joined at the end.
    std::ostringstream head, modes, decorations, types, body;
    // DerivativeControl is what OpDPdxFine and OpDPdyCoarse require. Entry points come straight
    // after the memory model, so the loop goes on appending them to this stream.
    head << "OpCapability Shader\nOpCapability DerivativeControl\n%std = OpExtInstImport \"GLSL.std.450\"\nOpMemoryModel Logical GLSL450\n";
    // The scalar pointer and constants carry the suffix 1, as in %pi1 and %c0_1, so that the code
    // below can form their names from the width without a special case.
    types << "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%f32 = OpTypeFloat 32\n%u32 = OpTypeInt 32 0\n"
          << "%bool = OpTypeBool\n%pi1 = OpTypePointer Input %f32\n%c0_1 = OpConstant %f32 0\n"
          << "%c1_1 = OpConstant %f32 1\n";
    for (unsigned n = 2; n <= 4; ++n) {
        // The constituents of the all-zero constant: for n = 3 this is " %c0_1 %c0_1 %c0_1".
        const std::string zeros = [&] {
            std::string z;
            for (unsigned i = 0; i < n; ++i)
                z += " %c0_1";
            return z;
        }();
        std::string ones;
        for (unsigned i = 0; i < n; ++i)
            ones += " %c1_1";
        // Declared once for the module and shared by its entry points, since SPIR-V does not allow
        // two declarations of the same vector type.
        types << "%v" << n << " = OpTypeVector %f32 " << n << "\n%b" << n << " = OpTypeVector %bool " << n << "\n"
              << "%pi" << n << " = OpTypePointer Input %v" << n << "\n%c0_" << n << " = OpConstantComposite %v" << n
              << zeros << "\n%c1_" << n << " = OpConstantComposite %v" << n << ones << "\n";
    }
    // Every output is a vec4, so one pointer type is enough. It follows the loop because %v4 has
    // to be declared before it is used.
    types << "%po4 = OpTypePointer Output %v4\n";
    std::vector<std::string> entries;
    for (size_t k = 0; k < sizeof(spirv_forms) / sizeof(spirv_forms[0]); ++k) {
        const spirv_form &form = spirv_forms[k];
        // SPIR-V allows the derivative instructions in a vertex entry point under neither of the
        // capabilities declared above, and all forms share one module.
        if (form.fragment_only && !fragment)
            continue;
        for (unsigned n = 1; n <= 4; ++n) {
            if (!(form.widths & (1u << n)))
                continue;
            // The prefix of every id that belongs to this entry point: OpFSub is form 1, so at
            // width 2 it is "%e1_2". It keeps the ids of the many functions in the module apart.
            const std::string e = "%e" + std::to_string(k) + "_" + std::to_string(n);
            const std::string t = n == 1 ? "%f32" : "%v" + std::to_string(n);
            const std::string b = n == 1 ? "%bool" : "%b" + std::to_string(n);
            std::string op = form.op;
            op = replace_all(op, "$T", t);
            op = replace_all(op, "$B", b);
            // %std begins with %s, so replacing the operand %s would turn it into "%e1_2_std". It
            // is hidden as @std while the operands are replaced and restored afterwards. OpFMul,
            // form 2, at width 3 goes from "OpFMul $T %x %y" to "OpFMul %v3 %e2_3_x %e2_3_y".
            op = replace_all(op, "%std", "@std");
            for (const char *v : {"x", "y", "z", "s"})
                op = replace_all(op, std::string("%") + v, e + "_" + v);
            op = replace_all(op, "@std", "%std");
            // The quoted name is the prefix without its percent sign, for example "e2_3", and is
            // what the test later asks for. The ids behind it are the interface: the three inputs,
            // the colour and, in the vertex stage, the position.
            head << "OpEntryPoint " << (fragment ? "Fragment " : "Vertex ") << e << "_main \"" << e.substr(1)
                 << "\" " << e << "_a " << e << "_b " << e << "_c " << e << "_o" << (fragment ? "" : " " + e + "_pos")
                 << "\n";
            // Vulkan requires this execution mode on every fragment entry point.
            if (fragment)
                modes << "OpExecutionMode " << e << "_main OriginUpperLeft\n";
            // The locations repeat from one entry point to the next without a clash, because they
            // only have to be distinct within one entry point's interface.
            decorations << "OpDecorate " << e << "_a Location 0\nOpDecorate " << e << "_b Location 1\nOpDecorate "
                        << e << "_c Location 2\nOpDecorate " << e << "_o Location 0\n";
            // Marks the inputs, the loaded operands, the scalar and the result of the tested
            // instruction. The values made afterwards to widen the result, _f and _w, are not
            // marked.
            for (const char *v : {"_a", "_b", "_c", "_x", "_y", "_z", "_s", "_r"})
                decorations << "OpDecorate " << e << v << " RelaxedPrecision\n";
            if (!fragment)
                decorations << "OpDecorate " << e << "_pos BuiltIn Position\n";
            types << e << "_a = OpVariable %pi" << n << " Input\n"
                  << e << "_b = OpVariable %pi" << n << " Input\n"
                  << e << "_c = OpVariable %pi" << n << " Input\n"
                  << e << "_o = OpVariable %po4 Output\n";
            if (!fragment)
                types << e << "_pos = OpVariable %po4 Output\n";
            // The scalar operand s is the first component of z. OpCompositeExtract needs a
            // composite, so at width 1 z is copied instead. It is computed for every form,
            // including those that do not use it.
            body << e << "_main = OpFunction %void None %fn\n" << e << "_l = OpLabel\n"
                 << e << "_x = OpLoad " << t << " " << e << "_a\n"
                 << e << "_y = OpLoad " << t << " " << e << "_b\n"
                 << e << "_z = OpLoad " << t << " " << e << "_c\n"
                 << e << "_s = " << (n == 1 ? "OpCopyObject %f32 " + e + "_z" : "OpCompositeExtract %f32 " + e + "_z 0")
                 << "\n" << e << "_r = " << op << "\n";
            /* The result widened to the colour. */
            std::string value = e + "_r";
            // The number of components of the result, which can differ from the operand's:
            // PackUnorm4x8 takes four and gives one.
            const unsigned lanes = form.result == 'F' || form.result == 'U' ? 1 : n;
            if (form.result == 'B') {
                // A boolean cannot be written to an output, so it selects between the constants
                // one and zero of the same width, component by component.
                body << e << "_f = OpSelect " << t << " " << value << " %c1_" << n << " %c0_" << n << "\n";
                value = e + "_f";
            } else if (form.result == 'U') {
                // Keeps the packed bits and only changes the type, because the output takes
                // floats.
                body << e << "_f = OpBitcast %f32 " << value << "\n";
                value = e + "_f";
            }
            // OpVectorShuffle works on vectors only, so a scalar is repeated with
            // OpCompositeConstruct. The shuffles fill four components from the first: two lanes
            // give x y x y, three give x y z x and four stay as they are.
            if (lanes == 1)
                body << e << "_w = OpCompositeConstruct %v4 " << value << " " << value << " " << value << " " << value
                     << "\n";
            else
                body << e << "_w = OpVectorShuffle %v4 " << value << " " << value
                     << (lanes == 2 ? " 0 1 0 1" : lanes == 3 ? " 0 1 2 0" : " 0 1 2 3") << "\n";
            // Storing the value makes the tested instruction contribute to an output, so it cannot
            // be dropped as unused.
            body << "OpStore " << e << "_o " << e << "_w\n";
            if (!fragment)
                body << "OpStore " << e << "_pos " << e << "_w\n";
            body << "OpReturn\nOpFunctionEnd\n";
        }
    }
    // The order SPIR-V prescribes: entry points, execution modes, decorations, then types with
    // constants and variables, and the functions last.
    return head.str() + modes.str() + decorations.str() + types.str() + body.str();
}

// All derivative forms of spirv_forms are listed, the fine and coarse ones included, for the same
// GPU as in the GLSL sweep.
const known_failure_row spirv_known_failures[] = {
    {"OpDPdx", 0xc0000, no_delta},     {"OpDPdy", 0xc0000, no_delta},       {"OpFwidth", 0xc0000, no_delta},
    {"OpDPdxFine", 0xc0000, no_delta}, {"OpDPdyCoarse", 0xc0000, no_delta},
};

} // namespace

// Separate from mediump_builtins so that a missing assembler skips only the SPIR-V cases.
class relaxed_precision_spirv : public testing::TestWithParam<uint32_t> {};

TEST_P(relaxed_precision_spirv, compiles_in_both_stages)
{
    // The modules exist only as text, so without the assembler there is nothing to compile and the
    // case is skipped, not failed.
    if (!spirv_have_tool("spirv-as"))
        GTEST_SKIP() << "spirv-as is not installed";
    const uint32_t gpu = GetParam();
    for (bool fragment : {false, true}) {
        // One module per stage is assembled once and then compiled again for every form and width,
        // each time with another entry point. This avoids a run of the assembler for each case.
        const std::string text = spirv_module(fragment);
        const std::vector<uint32_t> words = spirv_assemble(text, true, "vulkan1.0");
        // A fatal check, since without the module no form can be tried; a mistake in a single
        // form's spelling ends the case here.
        ASSERT_FALSE(words.empty()) << "the sweep's module does not assemble";
        for (size_t k = 0; k < sizeof(spirv_forms) / sizeof(spirv_forms[0]); ++k) {
            const spirv_form &form = spirv_forms[k];
            if (form.fragment_only && !fragment)
                continue;
            const char *known = known_failure(spirv_known_failures, form.name, gpu);
            for (unsigned n = 1; n <= 4; ++n) {
                if (!(form.widths & (1u << n)))
                    continue;
                // Has to be built exactly as in spirv_module(), from the table index and the
                // width, or the entry point is not found.
                const std::string entry = "e" + std::to_string(k) + "_" + std::to_string(n);
                const std::string key = std::string(form.name) + "/" + std::to_string(n) + "/" +
                                        (fragment ? "fragment" : "vertex");
                cmpbe_compile_context ctx = compile_context();
                ctx.hw_rev = gpu;
                // Says that the source is SPIR-V words and not GLSL text.
                ctx.spirv = 1;
                cmpbe_stage_input input;
                memset(&input, 0, sizeof(input));
                // Chooses the entry point to compile. The pointer refers to the string declared
                // above, which lives until the end of this pass of the loop and so outlasts the
                // call.
                input.text = entry.c_str();
                cmpbe_compile_result *results = nullptr;
                // The length is given in bytes, hence four times the number of words.
                const int status = cmpbe_compile_shader(&ctx, words.data(), words.size() * 4, &input,
                                                        fragment ? CMPBE_API_STAGE_FRAGMENT : CMPBE_API_STAGE_VERTEX,
                                                        7, 0, nullptr, &results);
                const bool compiled =
                    status == 0 && results && results[0].binary && memcmp(results[0].binary, "QCF2", 4) == 0;
                const std::string why = reason(result_log(results));
                cmpbe_free_compile_results(results);
                // The same four outcomes as in the GLSL sweep, but reported at once instead of
                // collected, and without the source, because the module holds all forms together.
                if (!compiled && known)
                    printf("still fails on %s: %s: %s\n", cmpbe_hw_revision_name(gpu), key.c_str(), known);
                else if (!compiled)
                    ADD_FAILURE() << "fails to compile: " << key << ": " << why;
                else if (known)
                    ADD_FAILURE() << "compiles now: take it off the list of failures: " << key;
            }
        }
    }
}

// Uses the same revisions and case names as the GLSL sweep, so the two suites can be compared GPU
// by GPU.
INSTANTIATE_TEST_SUITE_P(gpus, relaxed_precision_spirv, sweep_gpus, gpu_case_name);
