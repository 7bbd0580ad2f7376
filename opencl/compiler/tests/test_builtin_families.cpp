/* Each family's builtins called from OpenCL C: for a call text, an OpenCL C
 * version, the extensions the target supports and the address width, the
 * callee clang chooses ("<mangled> <result type>[ <extension>]"), or
 * "undeclared" when nothing of the name was declared, or "no match" when no
 * declared overload fits. */
#include <gtest/gtest.h>

#include <sstream>

#include "opencl/compiler/tests/clcc_harness.h"

namespace {

// One call and its expected result. Besides the forms listed at the top, the outcome can be the
// text of clang's error, as for an ambiguous call. The default value of the last member lets most
// rows leave it out; such a struct can be filled from a braced list from C++14 on.
struct call_case {
    // The version is written as clang's number, so 120 is OpenCL C 1.2.
    unsigned version;
    unsigned bits;
    const char *supported;  /* "all", "" or extension names separated by spaces */
    // The parameter list of the function around the call; the call can use these names, and an
    // empty text means no parameters.
    const char *params;
    const char *call;
    // The whole text is compared. A row that ends after the result type therefore also states that
    // the chosen overload carries no extension.
    const char *outcome;
    bool width5 = false;  /* the program declares the 5-element vector names */
};

/* How many overloads of a name a translation unit gets: the gating by
 * version, extensions and the type names the unit declares. */
struct count_case {
    unsigned version;
    const char *supported;
    bool width5;
    const char *name;
    // Zero means that the lookup declares nothing under the name, which is a valid expectation and
    // not a missing value.
    size_t declared;
};

// Splits at white space, so "" gives an empty list and not a list with one empty name. The word
// "all" passes through as an ordinary entry, and the harness gives it its meaning.
std::vector<std::string> supported_list(const char *text)
{
    std::vector<std::string> out;
    std::istringstream names(text);
    for (std::string name; names >> name;)
        out.push_back(name);
    return out;
}

// Runs each row as a separate compilation with fresh options, so declarations made for one row
// cannot affect the next. EXPECT_EQ lets the remaining rows run after a failure, and the message
// repeats the row's settings because the rows have no names.
void check_calls(const call_case *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const call_case &c = cases[i];
        clcc_harness_options o;
        o.version = c.version;
        o.address_bits = c.bits;
        o.supported = supported_list(c.supported);
        o.width5 = c.width5;
        EXPECT_EQ(clcc_harness_call_outcome(c.params, c.call, o), c.outcome)
            << c.call << " (" << c.params << ") at " << c.version << ", " << c.bits << "-bit, [" << c.supported
            << "]";
    }
}

// Counts the overloads of a name without calling it. This reaches sets that a single call shows
// only one member of, and it needs no arguments of a fitting type.
void check_counts(const count_case *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const count_case &c = cases[i];
        clcc_harness_options o;
        o.version = c.version;
        o.supported = supported_list(c.supported);
        o.width5 = c.width5;
        // The program is empty, so this list is what makes the harness look the name up.
        o.lookups = { c.name };
        clcc_harness_result r = clcc_harness_compile("", o);
        EXPECT_EQ(r.errors, "") << c.name;
        // Indexing the map creates an empty list for an absent name, which makes an expected count
        // of 0 work. For this reason the result above is not const; at() would throw instead.
        EXPECT_EQ(r.declared[c.name].size(), c.declared)
            << c.name << " at " << c.version << ", [" << c.supported << "]" << (c.width5 ? ", width 5" : "");
    }
}

}

// The length comes from sizeof, so the argument has to be the array itself. A pointer would
// compile and give a wrong count.
#define CHECK_CALLS(cases) check_calls(cases, sizeof(cases) / sizeof(cases[0]))
#define CHECK_COUNTS(cases) check_counts(cases, sizeof(cases) / sizeof(cases[0]))

// Covers queries that depend on the version, the address width and an extension at once.
// get_sub_group_size, for example, needs both 2.0 and cl_khr_subgroups: with either one missing it
// is undeclared. get_num_sub_groups returns uint and is not in the size_t list, so it is there at
// 32 bits too.
TEST(clcc_builtin_families, work_items_and_size_t_builtins)
{
    // The as_ rows depend on a size of 64 bits. float2 is 2 * 32 and char8 is 8 * 8, so both fit.
    // half3 fits as well, because a 3-element vector takes the room of four: 4 * 16 = 64, while
    // char3 takes 4 * 8 = 32 and finds no overload. A scalar of the wrong size does find an
    // overload, whose use is then an error that names the function.
    static const call_case cases[] = {
        { 120, 64, "all", "", "get_global_id(0)", "_Z13get_global_idj ulong" },
        { 120, 32, "all", "", "get_global_id(0)", "undeclared" },  /* the size_t list is 64-bit only */
        { 110, 64, "", "", "get_work_dim()", "_Z12get_work_dimv uint" },
        { 120, 64, "all", "", "get_local_linear_id()", "undeclared" },  /* from 2.0 */
        { 200, 64, "all", "", "get_local_linear_id()", "_Z19get_local_linear_idv ulong" },
        { 120, 64, "all", "", "get_enqueued_local_size(1)", "undeclared" },
        { 200, 64, "all", "", "get_enqueued_local_size(1)", "_Z23get_enqueued_local_sizej ulong" },
        { 200, 64, "all", "", "get_sub_group_size()", "_Z18get_sub_group_sizev uint cl_khr_subgroups" },
        { 200, 32, "cl_khr_subgroups", "", "get_num_sub_groups()", "_Z18get_num_sub_groupsv uint cl_khr_subgroups" },
        { 200, 64, "", "", "get_sub_group_size()", "undeclared" },
        { 120, 64, "all", "", "get_sub_group_local_id()", "undeclared" },
        /* Declared to be refused. */
        { 120, 64, "all", "float a", "as_size_t(a)", "Argument and result of function 'as_size_t' must have the same bitwidth" },
        { 120, 64, "", "half a", "as_size_t(a)", "Argument and result of function 'as_size_t' must have the same bitwidth" },
        { 120, 64, "all", "float2 a", "as_size_t(a)", "_Z9as_size_tDv2_f ulong" },
        { 120, 64, "all", "int4 a", "as_size_t(a)", "no match" },
        { 120, 64, "all", "char3 a", "as_uintptr_t(a)", "no match" },
        { 120, 64, "all", "half3 a", "as_size_t(a)", "_Z9as_size_tDv3_Dh ulong cl_khr_fp16" },
        { 120, 64, "all", "double a", "as_ptrdiff_t(a)", "_Z12as_ptrdiff_td __clcc_long cl_khr_fp64" },
        { 120, 64, "all", "char8 a", "as_intptr_t(a)", "_Z11as_intptr_tDv8_c __clcc_long" },
        { 120, 64, "", "", "__get_printf_buffer()", "_Z19__get_printf_bufferv __global char *" },
        { 120, 64, "", "float4 a", "__rs_native_powr(a, a)", "_Z16__rs_native_powrDv4_fS_ float4" },
        { 120, 64, "", "float2 a", "__rs_native_powr(a, a)", "no match" },
    };
    CHECK_CALLS(cases);
}

// Covers builtins whose signature depends on address spaces, on size_t or on special types such as
// event_t. An extension after the result type is an annotation on the declaration and does not
// always mean a gate: printf carries cl_qxr_printf even in the row where no extension is listed.
TEST(clcc_builtin_families, synchronisation_copies_and_printf)
{
    // In the mangled names U3AS1 is global, U3AS2 constant, U3AS3 local and U3AS4 generic, and a
    // bare P is a pointer to private. That explains the two get_fence rows with "float *p": an
    // unqualified pointer is private in 1.2 (PKv) and generic in 2.0 (PU3AS4Kv). A size_t argument
    // appears as m at 64 bits and as j at 32, as the async_work_group_copy rows show.
    static const call_case cases[] = {
        { 110, 64, "", "", "barrier(CLK_LOCAL_MEM_FENCE)", "_Z7barrier18cl_mem_fence_flags __clcc_void" },
        { 110, 32, "", "", "write_mem_fence(CLK_GLOBAL_MEM_FENCE)",
          "_Z15write_mem_fence18cl_mem_fence_flags __clcc_void" },
        { 120, 64, "", "", "work_group_barrier(CLK_LOCAL_MEM_FENCE)", "undeclared" },
        { 200, 64, "", "", "work_group_barrier(CLK_LOCAL_MEM_FENCE)",
          "_Z18work_group_barrier18cl_mem_fence_flags __clcc_void" },
        { 200, 64, "", "", "work_group_barrier(CLK_LOCAL_MEM_FENCE, memory_scope_device)",
          "_Z18work_group_barrier18cl_mem_fence_flags12memory_scope __clcc_void" },
        { 200, 64, "all", "", "sub_group_barrier(CLK_LOCAL_MEM_FENCE)",
          "_Z17sub_group_barrier18cl_mem_fence_flags __clcc_void cl_khr_subgroups" },
        { 200, 64, "", "", "sub_group_barrier(CLK_LOCAL_MEM_FENCE)", "undeclared" },
        { 120, 64, "", "global float *p", "get_fence(p)", "_Z9get_fencePU3AS1Kv cl_mem_fence_flags" },
        { 120, 64, "", "float *p", "get_fence(p)", "_Z9get_fencePKv cl_mem_fence_flags" },
        { 110, 64, "", "local float *p", "get_fence(p)", "undeclared" },  /* from 1.2 */
        { 200, 64, "", "float *p", "get_fence(p)", "_Z9get_fencePU3AS4Kv cl_mem_fence_flags" },
        { 110, 64, "", "event_t e", "wait_group_events(1, &e)", "_Z17wait_group_eventsiP9ocl_event __clcc_void" },
        { 120, 64, "", "local float4 *d, global const float4 *s, event_t e", "async_work_group_copy(d, s, 4, e)",
          "_Z21async_work_group_copyPU3AS3Dv4_fPU3AS1KS_m9ocl_event event_t" },
        { 120, 64, "all", "global half4 *d, local const half4 *s, event_t e", "async_work_group_copy(d, s, 4, e)",
          "_Z21async_work_group_copyPU3AS1Dv4_DhPU3AS3KS_m9ocl_event event_t cl_khr_fp16" },
        { 120, 64, "", "local int *d, global const int *s, event_t e",
          "async_work_group_strided_copy(d, s, 4, 2, e)",
          "_Z29async_work_group_strided_copyPU3AS3iPU3AS1Kimm9ocl_event event_t" },
        { 120, 32, "", "local int *d, global const int *s, event_t e", "async_work_group_copy(d, s, 4, e)",
          "_Z21async_work_group_copyPU3AS3iPU3AS1Kij9ocl_event event_t" },  /* size_t is 32-bit there */
        { 120, 64, "cl_khr_fp64", "global const double *p", "prefetch(p, 8)",
          "_Z8prefetchPU3AS1Kdm __clcc_void" },  /* no extension on half or double */
        { 120, 64, "", "global const half *p", "prefetch(p, 8)", "_Z8prefetchPU3AS1KDhm __clcc_void" },
        { 120, 64, "all", "", "printf(\"%d %s\\n\", 1, \"x\")", "_Z6printfPU3AS2Kcz __clcc_int cl_qxr_printf" },
        { 110, 64, "cl_qxr_printf", "", "printf(\"x\")", "_Z6printfPU3AS2Kcz __clcc_int cl_qxr_printf" },
        { 120, 64, "", "", "printf(\"x\")", "_Z6printfPU3AS2Kcz __clcc_int cl_qxr_printf" },  /* always supported */
    };
    CHECK_CALLS(cases);
}

// Covers functions on one floating type, functions with a scalar second argument, and functions
// that write through a pointer. The pointer forms change with the version: modf on a plain pointer
// picks the generic overload in 2.0, while remquo with a local pointer still gets the local one,
// the exact match.
TEST(clcc_builtin_families, math)
{
    // In a mangled name S_ repeats an earlier type, so _Z3fmaDv8_fS_S_ takes three float8. The
    // second frexp row passes int * where int2 * is wanted; several overloads can take it through
    // a pointer conversion and none is better, so the call is ambiguous. For nan the width of the
    // integer picks the result: ushort4 gives half4, uint4 gives float4 and ulong4 gives double4.
    static const call_case cases[] = {
        { 120, 64, "all", "double3 a", "sqrt(a)", "_Z4sqrtDv3_d double3 cl_khr_fp64" },
        { 120, 64, "all", "half a", "sqrt(a)", "_Z4sqrtDh __clcc_half cl_khr_fp16" },
        { 110, 32, "", "float16 a", "exp10(a)", "_Z5exp10Dv16_f float16" },
        { 120, 64, "all", "float4 a, float b", "fmax(a, b)", "_Z4fmaxDv4_ff float4" },
        { 120, 64, "all", "float a, float b", "atan2pi(a, b)", "_Z7atan2piff __clcc_float" },
        { 120, 64, "all", "float8 a", "fma(a, a, a)", "_Z3fmaDv8_fS_S_ float8" },
        { 120, 64, "all", "float2 a, int2 *p", "frexp(a, p)", "_Z5frexpDv2_fPDv2_i float2" },
        { 120, 64, "all", "float2 a, int *p", "frexp(a, p)", "call to 'frexp' is ambiguous" },
        { 110, 64, "all", "float4 a, global float4 *p", "fract(a, p)", "_Z5fractDv4_fPU3AS1S_ float4" },
        { 200, 64, "all", "float4 a, float4 *p", "modf(a, p)", "_Z4modfDv4_fPU3AS4S_ float4" },
        { 200, 64, "all", "float a, local int *q", "remquo(a, a, q)", "_Z6remquoffPU3AS3i __clcc_float" },
        { 120, 64, "all", "float3 a", "ilogb(a)", "_Z5ilogbDv3_f int3" },
        { 120, 64, "all", "float4 a, int b", "ldexp(a, b)", "_Z5ldexpDv4_fi float4" },
        { 120, 64, "all", "float4 a, int4 b", "rootn(a, b)", "_Z5rootnDv4_fDv4_i float4" },
        { 120, 64, "all", "uint4 a", "nan(a)", "_Z3nanDv4_j float4" },
        { 120, 64, "all", "ushort4 a", "nan(a)", "_Z3nanDv4_t half4 cl_khr_fp16" },
        { 120, 64, "all", "ulong4 a", "nan(a)", "_Z3nanDv4_m double4 cl_khr_fp64" },
    };
    CHECK_CALLS(cases);
}

// Covers builtins whose result type differs from the argument type. abs turns int4 into uint4, and
// upsample joins two values into one twice as wide, with the sign of the first: char and uchar
// give short. isequal on double2 gives long2, but on a scalar double it gives int.
TEST(clcc_builtin_families, integer_common_geometric_relational)
{
    // Rows with "no match" mark the edges of a set whose name does exist. The mask of select has
    // to have the element size of the data, so float4 takes int4 or uint4 but not short4. The mask
    // of shuffle sets the width of the result: float4 with a uint8 mask gives float8. mad24 on
    // short still works, because the arguments are promoted to int, as iii in the name shows.
    static const call_case cases[] = {
        { 120, 64, "", "int4 a", "abs(a)", "_Z3absDv4_i uint4" },
        { 120, 64, "", "uint4 a", "abs(a)", "_Z3absDv4_j uint4" },
        { 120, 64, "", "short2 a", "abs_diff(a, a)", "_Z8abs_diffDv2_sS_ ushort2" },
        { 120, 64, "", "char a, uchar b", "upsample(a, b)", "_Z8upsamplech __clcc_short" },
        { 120, 64, "", "uchar a", "upsample(a, a)", "_Z8upsamplehh ushort" },
        { 120, 64, "", "int8 a, uint8 b", "upsample(a, b)", "_Z8upsampleDv8_iDv8_j long8" },
        { 120, 64, "", "int a", "mul24(a, a)", "_Z5mul24ii __clcc_int" },
        { 120, 64, "", "short a", "mad24(a, a, a)", "_Z5mad24iii __clcc_int" },  /* int and uint only */
        { 110, 64, "", "int a", "popcount(a)", "undeclared" },
        { 120, 64, "", "int a", "popcount(a)", "_Z8popcounti __clcc_int" },
        { 120, 64, "", "int a", "ctz(a)", "undeclared" },
        { 200, 64, "", "ulong2 a", "ctz(a)", "_Z3ctzDv2_m ulong2" },
        { 120, 64, "all", "half4 a, half b", "max(a, b)", "_Z3maxDv4_DhDh half4 cl_khr_fp16" },
        { 120, 64, "", "uchar16 a, uchar b", "clamp(a, b, b)", "_Z5clampDv16_hhh uchar16" },
        { 120, 64, "", "float4 a, int4 m", "select(a, a, m)", "_Z6selectDv4_fS_Dv4_i float4" },
        { 120, 64, "", "float4 a, uint4 m", "select(a, a, m)", "_Z6selectDv4_fS_Dv4_j float4" },
        { 120, 64, "", "float4 a, short4 m", "select(a, a, m)", "no match" },
        { 120, 64, "all", "half2 a", "bitselect(a, a, a)", "_Z9bitselectDv2_DhS_S_ half2 cl_khr_fp16" },
        /* No scalar-edge record for float vectors: the edges are widened. */
        { 120, 64, "", "float a, float4 x", "smoothstep(a, a, x)", "_Z10smoothstepDv4_fS_S_ float4" },
        { 120, 64, "all", "half a, half4 x", "smoothstep(a, a, x)", "_Z10smoothstepDhDhDv4_Dh half4 cl_khr_fp16" },
        { 120, 64, "", "float4 a, float b", "mix(a, a, b)", "_Z3mixDv4_fS_f float4" },
        { 120, 64, "", "float a, float8 x", "step(a, x)", "_Z4stepfDv8_f float8" },
        { 120, 64, "", "float4 a", "dot(a, a)", "_Z3dotDv4_fS_ __clcc_float" },
        { 120, 64, "", "float8 a", "length(a)", "no match" },  /* widths 1 to 4 (and 5) */
        { 120, 64, "all", "half3 a", "fast_length(a)", "no match" },  /* float only */
        { 120, 64, "all", "double3 a", "cross(a, a)", "_Z5crossDv3_dS_ double3 cl_khr_fp64" },
        { 120, 64, "all", "double4 a", "cross(a, a)", "_Z5crossDv4_dS_ double4" },
        { 120, 64, "all", "half4 a", "cross(a, a)", "_Z5crossDv4_DhS_ half4" },
        { 120, 64, "all", "double2 a", "isequal(a, a)", "_Z7isequalDv2_dS_ long2 cl_khr_fp64" },
        { 120, 64, "all", "double a", "isequal(a, a)", "_Z7isequaldd __clcc_int cl_khr_fp64" },
        { 120, 64, "all", "half8 a", "signbit(a)", "_Z7signbitDv8_Dh short8 cl_khr_fp16" },
        { 120, 64, "", "int8 a", "any(a)", "_Z3anyDv8_i __clcc_int" },
        { 120, 64, "", "uint8 a", "all(a)", "no match" },
        { 120, 64, "", "float4 a, uint8 m", "shuffle(a, m)", "_Z7shuffleDv4_fDv8_j float8" },
        { 120, 64, "", "float3 a, uint4 m", "shuffle(a, m)", "no match" },
        { 120, 64, "", "char16 a, uchar2 m", "shuffle2(a, a, m)", "_Z8shuffle2Dv16_cS_Dv2_h char2" },
    };
    CHECK_CALLS(cases);
}

// The destination type and width are part of the name, so the overloads under one name differ in
// their source type alone. An extension in the outcome may come from either side:
// convert_uchar4_sat_rte carries cl_khr_fp64 for its double4 source, convert_double for its
// result.
TEST(clcc_builtin_families, conversions)
{
    // The argument needs as many elements as the name says: int4 finds nothing under
    // convert_float2. A saturating conversion to float does not exist as a name, so that call is
    // undeclared and not a failed match.
    static const call_case cases[] = {
        { 120, 64, "all", "float4 a", "convert_int4(a)", "_Z12convert_int4Dv4_f int4" },
        { 120, 64, "all", "int4 a", "convert_int4(a)", "_Z12convert_int4Dv4_i int4" },
        { 120, 64, "all", "float a", "convert_float(a)", "_Z13convert_floatf __clcc_float" },
        { 110, 32, "", "uint8 a", "convert_char8_sat(a)", "_Z17convert_char8_satDv8_j char8" },
        /* The suffixes choose the name only: the same eleven sources. */
        { 120, 64, "all", "double4 a", "convert_uchar4_sat_rte(a)",
          "_Z22convert_uchar4_sat_rteDv4_d uchar4 cl_khr_fp64" },
        { 200, 64, "", "int a", "convert_short_rtp(a)", "_Z17convert_short_rtpi __clcc_short" },
        { 120, 64, "all", "half16 a", "convert_float16_rtz(a)", "_Z19convert_float16_rtzDv16_Dh float16 cl_khr_fp16" },
        /* Between double and half only the destination's extension gates. */
        { 120, 64, "all", "half a", "convert_double(a)", "_Z14convert_doubleDh __clcc_double cl_khr_fp64" },
        { 120, 64, "all", "double2 a", "convert_half2(a)", "_Z13convert_half2Dv2_d half2 cl_khr_fp16" },
        /* No width change, no saturation toward floating types. */
        { 120, 64, "", "int4 a", "convert_float2(a)", "no match" },
        { 120, 64, "", "int a", "convert_float_sat(a)", "undeclared" },
        { 120, 64, "", "short5 a", "convert_int5(a)", "_Z12convert_int5Dv5_s int5", true },
    };
    CHECK_CALLS(cases);
    // Eleven is the number of source element types: four integer sizes in signed and unsigned
    // form, plus half, float and double. Without double 10 remain, and a double destination then
    // loses the whole set. A 5-element destination has no overloads until the program declares the
    // type names.
    static const count_case counts[] = {
        { 120, "all", false, "convert_int4", 11 },
        { 110, "all", false, "convert_int4", 11 },
        { 200, "all", false, "convert_uchar4_sat_rte", 11 },
        /* The GPU supports half always, double only where a test says so. */
        { 120, "cl_khr_fp64", false, "convert_double2", 11 },
        { 120, "", false, "convert_int2", 10 },  /* all but from double2 */
        { 120, "", false, "convert_double2", 0 },
        { 120, "", false, "convert_half", 10 },
        { 120, "all", false, "convert_short5", 0 },
        { 120, "all", true, "convert_short5", 11 },
    };
    CHECK_COUNTS(counts);
}

// Covers as_ builtins, which keep the bits and so need equal sizes on both sides. A 3-element
// vector counts as four elements, which is why float4 to int3 and int3 to float4 are both accepted
// at 128 bits. When one side is double and the other half, the declaration carries cl_khr_fp64 in
// both directions.
TEST(clcc_builtin_families, reinterpretations)
{
    // A scalar of the wrong size needs an overload of its own. Without one, C would convert the
    // value: as_int on a short would pick another scalar overload and give a number instead of an
    // error. Vectors of different types do not convert this way, so char8 to as_int4 simply finds
    // no match.
    static const call_case cases[] = {
        { 120, 64, "", "float4 a", "as_int3(a)", "_Z7as_int3Dv4_f int3" },
        { 120, 64, "", "int3 a", "as_float4(a)", "_Z9as_float4Dv3_i float4" },
        { 120, 64, "", "char a", "as_uchar(a)", "_Z8as_ucharc uchar" },
        { 120, 64, "", "uchar a", "as_char(a)", "_Z7as_charh __clcc_char" },
        { 110, 32, "", "ushort2 a", "as_float(a)", "_Z8as_floatDv2_t __clcc_float" },
        { 120, 64, "all", "half4 a", "as_double(a)", "_Z9as_doubleDv4_Dh __clcc_double cl_khr_fp64" },
        { 120, 64, "all", "double a", "as_half4(a)", "_Z8as_half4d half4 cl_khr_fp64" },
        { 120, 64, "all", "float a", "as_half2(a)", "_Z8as_half2f half2 cl_khr_fp16" },
        /* A mis-sized scalar is refused, never converted; a mis-sized vector
         * finds no overload. */
        { 120, 64, "all", "double a", "as_float(a)",
          "Argument and result of function 'as_float' must have the same bitwidth" },
        { 120, 64, "all", "int a", "as_double16(a)",
          "Argument and result of function 'as_double16' must have the same bitwidth" },
        { 120, 64, "", "short a", "as_int(a)", "Argument and result of function 'as_int' must have the same bitwidth" },
        { 120, 64, "", "char8 a", "as_int4(a)", "no match" },
        { 120, 64, "", "uchar5 a", "as_char5(a)", "_Z8as_char5Dv5_h char5", true },
        { 120, 64, "", "long a", "as_char5(a)",
          "Argument and result of function 'as_char5' must have the same bitwidth", true },
        { 120, 64, "", "char8 a", "as_char5(a)", "no match", true },
    };
    CHECK_CALLS(cases);
    // The totals are the sources of the right size plus the scalars of a wrong size. For as_float
    // that is 10 sources of 32 bits, among them float, short2, half2, char3 and char4, plus 8
    // scalars of 8, 16 or 64 bits, so 18. as_double2 has 14 vectors of 128 bits and all 11
    // scalars, so 25. as_int5 has three 5-element vectors and the 11 scalars, so 14.
    static const count_case counts[] = {
        { 120, "all", false, "as_float", 18 },
        { 120, "all", false, "as_double2", 25 },
        { 120, "", false, "as_double", 0 },  /* no double type names */
        { 120, "all", false, "as_int5", 0 },  /* no int5 to return */
        { 120, "all", true, "as_int5", 14 },
    };
    CHECK_COUNTS(counts);
}

// Covers the vload and vstore names with their half variants. vload2 on a half pointer returns
// half2 and carries cl_khr_fp16, while vload_half2 reads the same memory, returns float2 and
// carries no extension.
TEST(clcc_builtin_families, vector_loads_and_stores)
{
    // The offset is a size_t, so the literal 0 is converted and the name shows m, or j in the
    // 32-bit row. Storing to constant memory has no overload, so vstore3 gives no match, although
    // vload3 from the same pointer works.
    static const call_case cases[] = {
        { 120, 64, "", "constant float *p", "vload3(0, p)", "_Z6vload3mPU3AS2Kf float3" },
        { 120, 64, "", "constant float *p, float3 v", "vstore3(v, 0, p)", "no match" },
        { 110, 32, "", "global const int *p", "vload4(1, p)", "_Z6vload4jPU3AS1Ki int4" },
        { 120, 64, "", "local uchar *p, uchar16 v", "vstore16(v, 2, p)", "_Z8vstore16Dv16_hmPU3AS3h __clcc_void" },
        { 200, 64, "", "float *p", "vload8(0, p)", "_Z6vload8mPU3AS4Kf float8" },
        { 120, 64, "", "global half *p", "vload_half2(0, p)", "_Z11vload_half2mPU3AS1KDh float2" },
        { 120, 64, "all", "global half *p", "vload2(0, p)", "_Z6vload2mPU3AS1KDh half2 cl_khr_fp16" },
        { 120, 64, "", "global const half *p", "vloada_half(0, p)", "_Z11vloada_halfmPU3AS1KDh __clcc_float" },
        { 120, 64, "all", "double d, global half *p", "vstore_half_rte(d, 0, p)",
          "_Z15vstore_half_rtedmPU3AS1Dh __clcc_void cl_khr_fp64" },
        { 120, 64, "", "float f, global half *p", "vstore_half_rte(f, 0, p)",
          "_Z15vstore_half_rtefmPU3AS1Dh __clcc_void" },
        { 120, 64, "", "float4 f, local half *p", "vstorea_half4_rtz(f, 0, p)",
          "_Z17vstorea_half4_rtzDv4_fmPU3AS3Dh __clcc_void" },
        { 120, 64, "", "global const int *p", "vload5(0, p)", "_Z6vload5mPU3AS1Ki int5", true },
    };
    CHECK_CALLS(cases);
    // A load has one overload for each element type and address space: 11 * 4 = 44 with global,
    // local, constant and private, 11 * 5 = 55 once generic is added, and 10 * 4 = 40 without
    // double. Stores leave out constant, which gives 33 and 44. vstore_half4 takes float or double
    // in four spaces, so 8, or 4 without double.
    static const count_case counts[] = {
        { 120, "all", false, "vload4", 44 },
        { 200, "all", false, "vload4", 55 },  /* generic from 2.0 */
        { 120, "", false, "vload4", 40 },     /* no double */
        { 120, "all", false, "vstore2", 33 },
        { 200, "all", false, "vstore2", 44 },
        { 110, "all", false, "vstore_half4", 8 },  /* generic already from 1.1 */
        { 110, "", false, "vstore_half4", 4 },
        { 120, "all", false, "vloada_half", 4 },
        { 200, "all", false, "vloada_half", 5 },
        { 120, "all", false, "vload5", 0 },
        { 120, "all", true, "vstore5", 33 },
    };
    CHECK_COUNTS(counts);
}

// Covers three generations of atomics: atom_ names tied to extensions, atomic_ names on plain
// integers, and the 2.0 functions on atomic types. The extension of an atom_ overload follows from
// its types: 64-bit integers use one for both address spaces, while 32-bit ones have separate
// global and local extensions. Work-group functions, device-side enqueue and the vendor builtins
// come after them.
TEST(clcc_builtin_families, atomics_native_math_and_own_builtins)
{
    // The rows for atomic_compare_exchange_strong show how a fallback is chosen. With a private
    // expected pointer the global overload fits exactly (PU3AS1 and Pj). With a global expected
    // pointer it no longer fits, so both pointers are converted to generic and the name has PU3AS4
    // twice. Plain atomic_inc has no generic overload to fall back on, and an unqualified int
    // pointer in 2.0 finds no match.
    static const call_case cases[] = {
        { 120, 64, "", "volatile global int *p", "atomic_add(p, 1)", "_Z10atomic_addPU3AS1Vii __clcc_int" },
        { 110, 64, "", "volatile local uint *p, uint v", "atomic_add(p, v)", "_Z10atomic_addPU3AS3Vjj uint" },
        { 120, 64, "", "volatile global uint *p, uint a", "atomic_cmpxchg(p, a, a)",
          "_Z14atomic_cmpxchgPU3AS1Vjjj uint" },
        { 120, 64, "", "volatile global float *p", "atomic_xchg(p, 1.0f)", "_Z11atomic_xchgPU3AS1Vff __clcc_float" },
        /* No exact record: C's pointer conversions leave several candidates. */
        { 120, 64, "all", "volatile global float *p", "atom_xchg(p, 1.0f)", "call to 'atom_xchg' is ambiguous" },
        { 120, 64, "all", "volatile global long *p", "atomic_add(p, 1L)", "call to 'atomic_add' is ambiguous" },
        { 120, 64, "all", "volatile global long *p", "atom_add(p, 1L)",
          "_Z8atom_addPU3AS1Vll __clcc_long cl_khr_int64_base_atomics" },
        { 120, 64, "all", "volatile local ulong *p", "atom_or(p, 1UL)",
          "_Z7atom_orPU3AS3Vmm ulong cl_khr_int64_extended_atomics" },
        { 110, 64, "", "volatile global int *p", "atom_inc(p)",
          "_Z8atom_incPU3AS1Vi __clcc_int cl_khr_global_int32_base_atomics" },
        { 120, 64, "", "volatile local int *p", "atom_max(p, 2)",
          "_Z8atom_maxPU3AS3Vii __clcc_int cl_khr_local_int32_extended_atomics" },
        { 200, 64, "", "volatile global int *p", "atomic_inc(p)", "_Z10atomic_incPU3AS1Vi __clcc_int" },
        { 200, 64, "", "volatile int *p", "atomic_inc(p)", "no match" },  /* no generic forms */
        { 200, 64, "", "volatile atomic_int *p", "atomic_fetch_add(p, 1)",
          "_Z16atomic_fetch_addPU3AS4VU7_Atomicii __clcc_int" },
        { 200, 64, "", "volatile global atomic_uint *p, private uint *e", "atomic_compare_exchange_strong(p, e, 1u)",
          "_Z30atomic_compare_exchange_strongPU3AS1VU7_AtomicjPjj __clcc_bool" },
        /* The expected value of the added forms is private. */
        { 200, 64, "", "volatile global atomic_uint *p, global uint *e", "atomic_compare_exchange_strong(p, e, 1u)",
          "_Z30atomic_compare_exchange_strongPU3AS4VU7_AtomicjPU3AS4jj __clcc_bool" },
        { 200, 64, "all", "volatile local atomic_long *p", "atomic_load_explicit(p, memory_order_acquire, "
          "memory_scope_work_group)", "_Z20atomic_load_explicitPU3AS3VU7_Atomicl12memory_order12memory_scope __clcc_long" },
        { 200, 64, "", "volatile atomic_flag *f", "atomic_flag_test_and_set(f)",
          "_Z24atomic_flag_test_and_setPU3AS4VU7_Atomici __clcc_bool" },
        { 200, 64, "", "", "atomic_work_item_fence(CLK_GLOBAL_MEM_FENCE, memory_order_release, memory_scope_device)",
          "_Z22atomic_work_item_fence18cl_mem_fence_flags12memory_order12memory_scope __clcc_void" },
        { 120, 64, "", "volatile global int *p", "atomic_fetch_add(p, 1)", "undeclared" },  /* no atomic types */
        { 120, 64, "", "int p", "work_group_any(p)", "_Z14work_group_anyi __clcc_int" },
        { 120, 64, "", "int p", "work_group_reduce_add(p)", "undeclared" },
        { 200, 64, "", "float x, size_t a, size_t b", "work_group_broadcast(x, a, b)",
          "_Z20work_group_broadcastfmm __clcc_float" },
        { 200, 64, "cl_khr_subgroups", "half x", "sub_group_scan_inclusive_max(x)",
          "_Z28sub_group_scan_inclusive_maxDh __clcc_half cl_khr_subgroups" },
        { 200, 64, "", "int x", "sub_group_reduce_add(x)", "undeclared" },
        { 200, 64, "", "int4 x", "work_group_reduce_add(x)", "no match" },
        { 200, 64, "", "reserve_id_t r", "is_valid_reserve_id(r)", "_Z19is_valid_reserve_id13ocl_reserveid __clcc_bool" },
        { 120, 64, "", "int r", "is_valid_reserve_id(r)", "undeclared" },
        /* Device-side enqueue: OpenCL C 2.0 only, event functions included. */
        { 200, 64, "", "size_t a", "ndrange_1D(a)", "_Z10ndrange_1Dm ndrange_t" },
        { 200, 64, "", "size_t a", "ndrange_1D(a, a)", "_Z10ndrange_1Dmm ndrange_t" },
        { 200, 64, "", "size_t a", "ndrange_1D(a, a, a)", "_Z10ndrange_1Dmmm ndrange_t" },
        { 200, 32, "", "size_t a", "ndrange_1D(a)", "_Z10ndrange_1Dj ndrange_t" },
        { 120, 64, "", "size_t a", "ndrange_1D(a)", "undeclared" },
        { 200, 64, "", "size_t g[2]", "ndrange_2D(g)", "_Z10ndrange_2DPKm ndrange_t" },
        { 200, 64, "", "size_t g[3], l[3]", "ndrange_3D(g, l)", "_Z10ndrange_3DPKmS0_ ndrange_t" },
        { 200, 64, "", "", "get_default_queue()", "_Z17get_default_queuev queue_t" },
        { 200, 64, "", "queue_t q, clk_event_t e", "enqueue_marker(q, 1, &e, &e)",
          "_Z14enqueue_marker9ocl_queuejP12ocl_clkeventS2_ __clcc_int" },
        { 200, 64, "", "", "create_user_event()", "_Z17create_user_eventv clk_event_t" },
        { 120, 64, "", "", "create_user_event()", "undeclared" },
        { 200, 64, "", "clk_event_t e", "set_user_event_status(e, 0)", "_Z21set_user_event_status12ocl_clkeventi __clcc_void" },
        { 110, 64, "", "float4 a", "native_sin(a)", "_Z10native_sinDv4_f float4" },
        { 110, 64, "", "float16 a", "half_divide(a, a)", "_Z11half_divideDv16_fS_ float16" },
        { 120, 64, "all", "half a", "native_sqrt(a)", "_Z11native_sqrtf __clcc_float" },  /* float only */
        { 120, 64, "all", "char4 a", "qxr_dot(a, a)", "_Z7qxr_dotDv4_cS_ __clcc_int cl_qxr_integer_dot_product_int8" },
        { 120, 64, "all", "short2 a, int c", "qxr_dot_acc(a, a, c)",
          "_Z11qxr_dot_accDv2_sS_i __clcc_int cl_qxr_integer_dot_product_accumulate_int16" },
        { 120, 64, "all", "char4 a, int c", "qxr_dot_acc(a, a, c)",
          "_Z11qxr_dot_accDv4_cS_i __clcc_int cl_qxr_integer_dot_product_accumulate_int8" },
        { 120, 64, "all", "", "qxr_get_core_id()", "_Z15qxr_get_core_idv uint cl_qxr_core_id" },
        { 120, 64, "", "uint4 a", "__opencl_binop_and(a, a)", "_Z18__opencl_binop_andDv4_jS_ int4" },
        { 120, 64, "", "int5 a", "__opencl_binop_or(a, a)", "no match", true },
        { 120, 64, "", "uchar3 a", "__sizeof5(a)", "_Z9__sizeof5Dv3_h __clcc_int" },
    };
    CHECK_CALLS(cases);
    // atomic_add has int and uint in global and local memory, 2 * 2 = 4; atom_add also has long
    // and ulong, 4 * 2 = 8. __sizeof5 has one overload for each element type and width: 10 * 6 =
    // 60, with double 11 * 6 = 66, and with the 5-element names 11 * 7 = 77.
    static const count_case counts[] = {
        { 200, "all", false, "atomic_add", 4 },
        { 200, "all", false, "atom_add", 8 },
        { 200, "all", false, "atomic_load", 24 },
        { 200, "all", false, "atomic_fetch_min", 16 },
        { 120, "", false, "__sizeof5", 60 },  /* no double, no 5-element names */
        { 120, "cl_khr_fp64", false, "__sizeof5", 66 },
        { 120, "all", true, "__sizeof5", 77 },
    };
    CHECK_COUNTS(counts);
}

// Covers image reads, writes and queries. The access qualifier is part of the image type and shows
// in the mangled name as _ro, _wo or _rw, so the same call can match for one access and fail for
// another. Depth images read and write a single float where the other images use float4.
TEST(clcc_builtin_families, images)
{
    // The extension is attached to single overloads and cannot be derived from the types.
    // read_imageh carries cl_khr_fp16 with a sampler but nothing without one. On a write-only 3D
    // image, write_imagef carries cl_khr_3d_image_writes and write_imageh carries nothing.
    // get_image_dim returns int2 for 2D and int4 for 3D images, and has no overload for 1D.
    static const call_case cases[] = {
        { 200, 64, "", "read_write image2d_depth_t i, sampler_t s, float2 c", "read_imagef(i, s, c)",
          "_Z11read_imagef20ocl_image2d_depth_rw11ocl_samplerDv2_f __clcc_float" },
        { 200, 64, "", "read_write image2d_t i, sampler_t s, float2 c", "read_imagef(i, s, c)", "no match" },
        { 120, 64, "", "read_only image2d_t i, int2 c", "read_imagef(i, c)", "_Z11read_imagef14ocl_image2d_roDv2_i float4" },
        { 110, 64, "", "read_only image2d_t i, int2 c", "read_imagef(i, c)", "no match" },  /* from 1.2 */
        { 110, 64, "", "read_only image2d_t i, sampler_t s, int2 c", "read_imagei(i, s, c)",
          "_Z11read_imagei14ocl_image2d_ro11ocl_samplerDv2_i int4" },
        { 120, 64, "", "read_only image2d_t i, int2 c", "read_imageh(i, c)", "_Z11read_imageh14ocl_image2d_roDv2_i half4" },
        { 120, 64, "", "read_only image2d_t i, sampler_t s, int2 c", "read_imageh(i, s, c)",
          "_Z11read_imageh14ocl_image2d_ro11ocl_samplerDv2_i half4 cl_khr_fp16" },
        { 110, 64, "", "read_only image3d_t i, sampler_t s, float4 c", "read_imageh(i, s, c)", "no match" },
        { 110, 64, "", "read_only image3d_t i, sampler_t s, float4 c", "read_imagef(i, s, c)",
          "_Z11read_imagef14ocl_image3d_ro11ocl_samplerDv4_f float4" },
        { 120, 64, "", "read_only image1d_buffer_t i, sampler_t s, int c", "read_imageui(i, s, c)", "no match" },
        { 200, 64, "all", "read_write image3d_t i, int4 c, half4 v", "write_imageh(i, c, v)", "no match" },
        { 120, 64, "all", "write_only image3d_t i, int4 c, float4 v", "write_imagef(i, c, v)",
          "_Z12write_imagef14ocl_image3d_woDv4_iDv4_f __clcc_void cl_khr_3d_image_writes" },
        { 120, 64, "all", "write_only image3d_t i, int4 c, half4 v", "write_imageh(i, c, v)",
          "_Z12write_imageh14ocl_image3d_woDv4_iDv4_Dh __clcc_void" },
        { 120, 64, "", "write_only image1d_t i, half4 v", "write_imageh(i, 0, v)",
          "_Z12write_imageh14ocl_image1d_woiDv4_Dh __clcc_void cl_khr_fp16" },
        { 200, 64, "", "write_only image2d_array_depth_t i, int4 c", "write_imagef(i, c, 1.0f)",
          "_Z12write_imagef26ocl_image2d_array_depth_woDv4_if __clcc_void" },
        { 200, 64, "", "read_only image3d_t i", "get_image_dim(i)", "_Z13get_image_dim14ocl_image3d_ro int4" },
        { 200, 64, "", "read_write image2d_t i", "get_image_dim(i)", "_Z13get_image_dim14ocl_image2d_rw int2" },
        { 200, 64, "", "read_only image1d_t i", "get_image_dim(i)", "no match" },
        { 120, 64, "", "read_only image2d_array_t i", "get_image_array_size(i)",
          "_Z20get_image_array_size20ocl_image2d_array_ro ulong" },
        { 120, 64, "", "read_only image2d_t i", "get_image_depth(i)", "no match" },
        { 110, 64, "", "write_only image2d_t i", "get_image_channel_order(i)",
          "_Z23get_image_channel_order14ocl_image2d_wo __clcc_int" },
    };
    CHECK_CALLS(cases);
    // The 6 overloads of write_imagef in 1.2 are one for each image type. 2.0 adds the two depth
    // types and read_write access, so 8 * 2 = 16. get_image_width also takes read-only images,
    // which makes 8 * 3 = 24. In 1.1, read_imagef has two image types with int or float
    // coordinates, so 4.
    static const count_case counts[] = {
        { 120, "all", false, "write_imagef", 6 },  /* write-only, no depth */
        { 200, "all", false, "write_imagef", 16 },
        { 110, "all", false, "read_imagef", 4 },    /* 2D and 3D with a sampler */
        { 200, "all", false, "get_image_width", 24 },
    };
    CHECK_COUNTS(counts);
}
