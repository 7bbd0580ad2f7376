/* clang 14's own OpenCL header as an oracle: for every builtin name of the
 * tables, the overloads we declare (every extension supported, the program
 * declaring the 5-element vector names) and the ones the header declares,
 * as mangled names for spir64, differ exactly by the differences listed
 * below, each a deliberate trait of these tables. Any other difference is
 * printed; a listed difference that no longer occurs fails too. */
#include <gtest/gtest.h>

#include <set>

/* GCC 12 warns inside libstdc++'s regex compiler in the sanitizer build. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "opencl/compiler/src/zuno_clcc_builtins_priv.h"
#include "opencl/compiler/tests/clcc_harness.h"

namespace {

// Bit flags, so an entry applies to a run when its mask shares a bit with the run's own: BOTH (3)
// & CL20 (2) is nonzero, while CL12 (1) & CL20 (2) is 0 and the entry is ignored.
enum : unsigned { CL12 = 1, CL20 = 2, BOTH = 3 };

// One tolerated difference. It excuses a mangled name only if the version bit, the declaring side
// and the pattern all agree, so a trait that shows up on both sides needs two entries, as
// wait_group_events has.
struct expected_difference {
    unsigned versions;
    bool ours;          /* only we declare it; else only clang's header */
    // Matched with regex_match, which must consume the complete name; a pattern meant as a prefix
    // or a fragment therefore needs its own ".*".
    const char *mangled;  /* regular expression over the whole name */
    // Only printed when the entry goes unused; it plays no part in the matching.
    const char *why;
};

// Covers just the start of the name. It is a string literal that joins with the one after it, and
// each use supplies the tail that tells generic pointers (PU3AS4) from the others.
#define POINTER_MATH "_Z[0-9]+(fract|modf|sincos|frexp|lgamma_r|remquo)"

// Order matters, because a name is credited to the first entry that fits. A 2.0 fract on 5-element
// vectors with a private pointer fits both the Dv5_ entry and the later POINTER_MATH one, but
// counts only for the first. A broad pattern placed early can thus leave a later one unused, which
// fails the test. In the patterns a plain P is a private pointer, and PU3AS1, 2, 3 and 4 are
// pointers to global, constant, local and generic memory.
const expected_difference expected_differences[] = {
    { BOTH, true, ".*Dv5_.*|_Z[0-9]+v(load|store)(a?_half)?5.*", "vectors of 5 elements" },
    { BOTH, true, "_Z[0-9]+as_.*",
      "reinterpretations are declared functions (a macro over __builtin_astype there), "
      "the address-sized types and the mis-sized scalars included" },
    { BOTH, true, "_Z11vloada_halfm.*|_Z[0-9]+vstorea_half(_rt[enpz])?[fd]m.*",
      "the aligned half loads and stores have a scalar form" },
    { CL12, true, "_Z[0-9]+vstorea?_half[0-9]*(_rt[enpz])?[^P]*PU3AS4Dh",
      "the generic pointer forms of the half stores exist from 1.1" },
    { CL20, true, "_Z[0-9]+v(load|store)(a?_half)?[0-9]*(_rt[enpz])?[^P]*P(?!U3AS[24]).*",
      "the private, global and local forms of the vector loads and stores stay in 2.0" },
    { BOTH, true, "_Z19__get_printf_bufferv|_Z16__rs_native_powr.*|_Z9__sizeof5.*|_Z1[78]__opencl_binop_(and|or).*",
      "internal builtins" },
    { BOTH, true, "_Z[0-9]+qxr_.*", "the system's own extension builtins" },
    { BOTH, false, ".*msaa.*", "no multisample images" },
    { CL12, false, ".*depth.*", "depth images only from 2.0" },
    { CL20, true, "_Z11read_imagef[0-9]+ocl_image2d(_array)?_depth_rw11ocl_sampler.*",
      "read-write depth images also take a sampler" },
    { CL20, false, "_Z[0-9]+read_image(f|i|ui)[0-9]+ocl_image[a-z0-9_]+11ocl_sampler(f|Dv[24]_f).+|"
                   "_Z[0-9]+write_image(f|i|ui)[0-9]+ocl_image[a-z0-9_]+_(wo|rw)(i|Dv[24]_i)i.+",
      "no mipmap-level forms" },
    { CL20, false, "_Z12write_imageh14ocl_image3d_rwDv4_iDv4_Dh", "write_imageh has no read-write 3D form" },
    { BOTH, true, "_Z6printfPU3AS2Kcz", "printf is an overloadable builtin (a plain C function there)" },
    { BOTH, true, "_Z9get_fence(PKv|PU3AS1Kv|PU3AS3Kv)",
      "get_fence of private, global and local pointers, from 1.2" },
    { CL20, false, "_Z9get_fencePU3AS4v", "get_fence takes a pointer to const only" },
    { CL12, true, POINTER_MATH ".*PU3AS4.*", "the generic pointer forms of math exist from 1.1" },
    { CL20, true, POINTER_MATH "(?!.*PU3AS4).*", "the private, global and local forms of math stay in 2.0" },
    { BOTH, false, "_Z10smoothstepffDv.*_f", "no scalar-edge smoothstep of float vectors" },
    { BOTH, false, "_Z[0-9]+fast_(distance|length|normalize)(Dh|Dv[0-9]+_Dh).*", "fast geometry is float only" },
    { CL12, false, "_Z[0-9]+(get_max_sub_group_size|get_num_sub_groups|get_sub_group_id|"
                   "get_sub_group_local_id|get_sub_group_size|sub_group_barrier).*",
      "the sub-group builtins need OpenCL C 2.0" },
    { CL20, false, "_Z3dotDv4_[ch].*", "integer dot products are the system's own qxr_dot" },
    { CL20, true, "_Z17wait_group_eventsiP9ocl_event", "the event list is a private pointer (generic there)" },
    { CL20, false, "_Z17wait_group_eventsiPU3AS49ocl_event", "the event list is a private pointer (generic there)" },
    { CL20, true, "_Z[0-9]+atomic_[a-z_]+P(U3AS[13])?VU7_Atomic.*",
      "the C11 atomics also on global, local and private objects, the expected value private" },
    { CL20, false, "_Z[0-9]+atomic_[a-z_]+PU3AS[134]VU7_AtomicDh.*", "no half atomics" },
    { CL20, false, "_Z[0-9]+atomic_fetch_(add|sub|min|max)(_explicit)?PU3AS[134]VU7_Atomic(ff|dd).*",
      "no floating-point fetch operations" },
    { CL20, false, "_Z[0-9]+atomic_fetch_(add|sub)(_explicit)?PU3AS4VU7_Atomicml.*",
      "the fetch operand is the value type, never ptrdiff_t" },
    { CL12, true, "_Z14work_group_(any|all)i", "work_group_any and work_group_all exist from 1.1" },
    { CL12, false, "_Z[0-9]+sub_group_(all|any|broadcast|reduce_[a-z]+|scan_(in|ex)clusive_[a-z]+).*",
      "the sub-group collectives need OpenCL C 2.0" },
    { CL20, false, "_Z[0-9]+sub_group_(broadcast|reduce_[a-z]+|scan_(in|ex)clusive_[a-z]+)(Dv[0-9]+_|[csthd]).*",
      "no sub-group collectives of vectors, 8- and 16-bit integers or double" },
    { CL20, true, "_Z14enqueue_marker9ocl_queuejP12ocl_clkeventS2_",
      "enqueue_marker's event pointers are private and not const (generic and const there)" },
    { CL20, false, "_Z14enqueue_marker9ocl_queuejPU3AS4K12ocl_clkeventPU3AS4S0_",
      "enqueue_marker's event pointers are private and not const (generic and const there)" },
    { CL20, true, "_Z28capture_event_profiling_info12ocl_clkevent18clk_profiling_infoPU3AS1v",
      "clk_profiling_info is an enum of the embedded header (an int there)" },
    { CL20, false, "_Z28capture_event_profiling_info12ocl_clkeventiPU3AS1v",
      "clk_profiling_info is an enum of the embedded header (an int there)" },
};

// The two arguments must describe the same language version: version chooses what both compilers
// declare, version_bit which entries may excuse a difference.
void compare_with_clang_header(unsigned version, unsigned version_bit)
{
    std::map<std::string, std::vector<std::string>> theirs = clcc_harness_clang_header(version);
    clcc_harness_options o;
    o.version = version;
    o.width5 = true;
    // The tables' names drive the whole comparison, so a builtin that only clang's header knows by
    // name is not looked at.
    for (size_t i = 0; i < clccp_builtin_name_count(); ++i)
        o.lookups.push_back(clccp_builtin_name_at(i).name);
    clcc_harness_result ours = clcc_harness_compile("", o);
    // A fatal assertion returns from this function at once, so a failed compile does not flood the
    // log with missing overloads.
    ASSERT_EQ(ours.errors, "");

    // Compiled once, in table order: index k means the same entry in patterns, used and
    // expected_differences.
    std::vector<std::regex> patterns;
    for (const expected_difference &d : expected_differences)
        patterns.emplace_back(d.mangled);
    // Value-initialized to zero and local to the call, so a BOTH entry has to occur in the 1.2 run
    // and again in the 2.0 run.
    std::vector<unsigned> used(patterns.size());
    unsigned unexpected = 0;
    for (const std::string &name : o.lookups) {
        /* cl_mem_fence_flags is a uint there, an enum in the embedded header. */
        std::set<std::string> a;
        // Taken by value, since the name is rewritten below while the compile result stays as it
        // was.
        for (std::string mangled : ours.declared[name]) {
            // The 20 characters are the length prefix "18" plus the 18 letters of the type name,
            // and "j" is the mangling of unsigned int: _Z7barrier18cl_mem_fence_flags becomes
            // _Z7barrierj. The loop handles repeated parameters and ends because "j" never brings
            // the searched text back.
            for (size_t at; (at = mangled.find("18cl_mem_fence_flags")) != std::string::npos;)
                mangled.replace(at, 20, "j");
            a.insert(mangled);
        }
        // A name the header lacks gets an empty vector from operator[], so all our overloads of it
        // count as differences.
        const std::set<std::string> b(theirs[name].begin(), theirs[name].end());
        // Side 0 walks our names and looks them up in the header's set, side 1 does the reverse;
        // the flag also selects which entries apply, through ours == (side == 0).
        for (int side = 0; side < 2; ++side)
            for (const std::string &mangled : side ? b : a) {
                if ((side ? a : b).count(mangled))
                    continue;
                size_t k = 0;
                // The cheap version and side tests come before the regular expression. If nothing
                // fits, k ends at patterns.size(), which marks the difference as unexpected.
                for (; k < patterns.size(); ++k)
                    if ((expected_differences[k].versions & version_bit) &&
                        expected_differences[k].ours == (side == 0) && std::regex_match(mangled, patterns[k]))
                        break;
                if (k < patterns.size()) {
                    ++used[k];
                } else {
                    // Not fatal, so one run lists every unexpected difference.
                    ADD_FAILURE() << (side ? "only clang's header declares " : "only we declare ") << mangled;
                    ++unexpected;
                }
            }
    }
    // Has to wait until all names are compared, as any of them may use an entry. Entries for the
    // other version are skipped because their count is necessarily 0 here.
    for (size_t k = 0; k < patterns.size(); ++k) {
        if (expected_differences[k].versions & version_bit) {
            EXPECT_GT(used[k], 0u) << "no longer differs: " << expected_differences[k].why;
        }
    }
    EXPECT_EQ(unexpected, 0u);
}

}

TEST(clcc_builtin_oracle, opencl_c_1_2_differs_from_clangs_header_only_as_listed)
{
    compare_with_clang_header(120, CL12);
}

TEST(clcc_builtin_oracle, opencl_c_2_0_differs_from_clangs_header_only_as_listed)
{
    compare_with_clang_header(200, CL20);
}
