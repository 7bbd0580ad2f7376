/* Every GLSL ES built-in function that takes floats, at mediump on float
 * and vec2 to vec4, through the whole compile (front end, IR passes, back
 * end) in the vertex and the fragment stage. An ordinary mediump shader
 * must compile: the built-ins that still fail are listed below with the
 * reason, and the sweep fails when one that compiled stops compiling (or
 * a listed one compiles now, so the list stays true). */
#include "compile_test_util.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"

#include <sstream>

namespace {

/* One built-in form. In `expr`, $T is the genType (float, vecN), $I and
 * $U its int and uint forms, $M a matN of the inputs and $BV the
 * comparison a < b of its width; a, b and c are mediump inputs of type T, s a float
 * one, ie an I and w a T to write to. */
struct builtin_form {
    const char *name;
    const char *expr;
    unsigned widths;    /* bit n: width n */
    bool fragment_only; /* derivatives and interpolation */
};

constexpr unsigned all_widths = 0x1e, vectors = 0x1c;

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

/* Forms that still fail at every width and in both stages, by name and
 * GPU (0: every GPU), with the reason. */
const struct {
    const char *name;
    uint32_t gpu;
    const char *reason;
} known_failures[] = {
    {"determinant", 0, "the front end cannot translate a matrix value without its columns yet (at any precision)"},
    {"inverse", 0, "the front end cannot translate a matrix value without its columns yet (at any precision)"},
    {"dFdx", 0xc0000, "the delta instruction has no row on this GPU: every derivative is refused"},
    {"dFdy", 0xc0000, "the delta instruction has no row on this GPU: every derivative is refused"},
    {"fwidth", 0xc0000, "the delta instruction has no row on this GPU: every derivative is refused"},
};

const char *known_failure(const char *name, uint32_t gpu)
{
    for (const auto &k : known_failures)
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
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

/* The expression with its placeholders spelt for one width. */
std::string spell(const char *expr, unsigned width)
{
    const std::string n = std::to_string(width);
    const bool scalar = width == 1;
    const char *columns[] = {"", "", "a, b", "a, b, c", "a, b, c, a"};
    std::string s = expr;
    s = replace_all(s, "$BV", scalar ? "(a < b)" : "lessThan(a, b)");
    s = replace_all(s, "$M", "mat" + n + "(" + columns[width] + ")");
    s = replace_all(s, "$T", scalar ? std::string("float") : "vec" + n);
    s = replace_all(s, "$I", scalar ? std::string("int") : "ivec" + n);
    s = replace_all(s, "$U", scalar ? std::string("uint") : "uvec" + n);
    return s;
}

std::string shader(const builtin_form &form, unsigned width, bool fragment)
{
    const std::string n = std::to_string(width);
    const std::string t = width == 1 ? "float" : "vec" + n, i = width == 1 ? "int" : "ivec" + n;
    std::ostringstream s;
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
    size_t at = log.find("cannot select");
    if (at == std::string::npos)
        at = 0;
    return log.substr(at, log.find('\n', at) - at);
}

} // namespace

class mediump_builtins : public testing::TestWithParam<uint32_t> {};

TEST_P(mediump_builtins, compile_in_both_stages)
{
    const uint32_t gpu = GetParam();
    std::vector<std::string> still_failing, newly_failing, now_compiling;
    for (const builtin_form &form : forms) {
        const char *known = known_failure(form.name, gpu);
        for (unsigned width = 1; width <= 4; ++width) {
            if (!(form.widths & (1u << width)))
                continue;
            for (bool fragment : {false, true}) {
                if (form.fragment_only && !fragment)
                    continue;
                const std::string key =
                    std::string(form.name) + "/" + std::to_string(width) + "/" + (fragment ? "fragment" : "vertex");
                const std::string source = shader(form, width, fragment);
                const char *ptr = source.data();
                const uint64_t length = source.size();
                cmpbe_stage_input input;
                memset(&input, 0, sizeof(input));
                uint32_t kind = fragment ? CMPBE_API_STAGE_FRAGMENT : CMPBE_API_STAGE_VERTEX;
                cmpbe_compile_context ctx = compile_context();
                ctx.hw_rev = gpu;
                cmpbe_compile_result *results = nullptr;
                const int status = cmpbe_compile_program(&ctx, 1, (const void **)&ptr, &length, &input, &kind, 7, 0,
                                                         nullptr, &results);
                const bool compiled =
                    status == 0 && results && results[0].binary && memcmp(results[0].binary, "QCF2", 4) == 0;
                const std::string why = reason(result_log(results));
                cmpbe_free_compile_results(results);
                if (!compiled && known)
                    still_failing.push_back(key + ": " + known);
                else if (!compiled)
                    newly_failing.push_back(key + ": " + why + "\n" + source);
                else if (known)
                    now_compiling.push_back(key);
            }
        }
    }
    std::string listed;
    for (const std::string &s : still_failing)
        listed += "  " + s + "\n";
    if (!listed.empty())
        printf("mediump built-ins that still fail on %s:\n%s", cmpbe_hw_revision_name(gpu), listed.c_str());
    for (const std::string &s : newly_failing)
        ADD_FAILURE() << "fails to compile: " << s;
    for (const std::string &s : now_compiling)
        ADD_FAILURE() << "compiles now: take it off the list of failures: " << s;
}

/* One revision of every GPU model the back end has tables for. */
INSTANTIATE_TEST_SUITE_P(gpus, mediump_builtins,
                         testing::Values(0xc0000u, 0xd0000u, 0xe0000u, 0xf0000u, 0x100000u, 0x120000u, 0x130000u,
                                         0x140000u),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                             std::string name = cmpbe_hw_revision_name(info.param);
                             return name.substr(0, name.find('.'));
                         });
