/* The embedded builtin library: it reads and verifies, its externally
 * visible functions carry the names the front end gives the builtins'
 * declarations, programs link against it, the report of what each family
 * still lacks, and the results of the integer functions that need more
 * bits than their type. */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <clang/AST/ASTContext.h>
#include <clang/AST/Decl.h>
#include <clang/AST/GlobalDecl.h>
#include <clang/AST/Mangle.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/tests/clcc_frontend_compile.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

/* The builtin families of the library by name. `complete` families fail
 * the test for a missing overload other than a double one (the families
 * before math also only report their half overloads); the others are only
 * reported. */
struct family {
    // The family's label, used in the report line and in failure messages; no lookup depends on
    // it.
    const char *name;
    // When false, missing overloads are printed but raise no failure. When true, which missing
    // overloads fail depends on half_complete: without it, those with no half or double in their
    // signature; with it, those with no double parameter.
    bool complete;
    std::vector<const char *> builtins;
    bool half_complete = false; /* the half overloads too */
};

/* convert_<type><width>[_sat][_rte|_rtz|_rtp|_rtn] for every
 * destination but double. */
std::vector<const char *> conversion_names()
{
    // The strings live in a function-local static because the returned vector holds bare c_str()
    // pointers into them. They are built once, on the first call, and must not be added to
    // afterwards: growing the vector could move the strings and leave pointers already handed out
    // dangling.
    static std::vector<std::string> names;
    if (names.empty()) {
        const char *roundings[] = { "", "_rte", "_rtz", "_rtp", "_rtn" };
        // Six widths times (8 integer types * 2 saturations * 5 roundings + 2 float types * 5
        // roundings) gives 540 names. The empty width is the scalar form, so the list runs from
        // convert_char to convert_float16_rtn.
        for (const char *width : { "", "2", "3", "4", "8", "16" }) {
            for (const char *type : { "char", "uchar", "short", "ushort", "int", "uint", "long", "ulong" })
                for (const char *saturation : { "", "_sat" })
                    for (const char *r : roundings)
                        names.push_back(std::string("convert_") + type + width + saturation + r);
            // Saturation applies to integer destinations only, so half and float get no _sat
            // forms. Listing one would fail the test as a builtin that is not declared.
            for (const char *type : { "half", "float" })
                for (const char *r : roundings)
                    names.push_back(std::string("convert_") + type + width + r);
        }
    }
    // The pointer list is rebuilt on each call; only the strings behind it are shared.
    std::vector<const char *> out;
    for (const std::string &name : names)
        out.push_back(name.c_str());
    return out;
}

/* vload_half<N>, vloada_half<N>, vstore_half<N>[rounding] and
 * vstorea_half<N>[rounding] at every width. */
std::vector<const char *> half_data_names()
{
    // Static for the same reason as in conversion_names: the callers keep pointers into these
    // strings.
    static std::vector<std::string> names;
    if (names.empty()) {
        // Six widths times (2 loads + 2 stores * 5 roundings) gives 72 names. Loads take no
        // rounding suffix, since widening a half to float is exact.
        for (const char *width : { "", "2", "3", "4", "8", "16" }) {
            for (const char *load : { "vload_half", "vloada_half" })
                names.push_back(std::string(load) + width);
            for (const char *store : { "vstore_half", "vstorea_half" })
                for (const char *r : { "", "_rte", "_rtz", "_rtp", "_rtn" })
                    names.push_back(std::string(store) + width + r);
        }
    }
    std::vector<const char *> out;
    for (const std::string &name : names)
        out.push_back(name.c_str());
    return out;
}

// This table is filled at program start, because two of its rows call functions. Those functions
// keep their strings in local statics, built on first use, so the order in which globals are
// initialised does not matter. Each name must be declared by the front end in the CL2.0 compile,
// or the completeness test fails for it even in a family that is only reported.
const family families[] = {
    { "work-item", true,
      { "get_work_dim", "get_global_size", "get_global_id", "get_local_size", "get_local_id", "get_num_groups",
        "get_group_id", "get_global_offset", "get_enqueued_local_size", "get_global_linear_id",
        "get_local_linear_id" } },
    { "barrier", true, { "barrier", "work_group_barrier" } },
    { "integer", true,
      { "abs", "abs_diff", "add_sat", "hadd", "rhadd", "clz", "ctz", "max", "min", "clamp", "mul24", "mad24", "popcount",
        "rotate", "sub_sat", "mul_hi", "mad_hi", "mad_sat", "upsample" } },
    { "common", true, { "degrees", "radians", "sign", "mix", "step", "smoothstep" } },
    { "geometric", true,
      { "dot", "cross", "distance", "length", "normalize", "fast_distance", "fast_length", "fast_normalize" } },
    { "relational", true,
      { "isequal", "isnotequal", "isgreater", "isgreaterequal", "isless", "islessequal", "islessgreater",
        "isordered", "isunordered", "isfinite", "isinf", "isnan", "isnormal", "signbit", "select", "bitselect", "any",
        "all" } },
    { "fences", true, { "mem_fence", "read_mem_fence", "write_mem_fence" } },
    { "printf", true, { "printf" } },
    { "device-side enqueue", true,
      { "ndrange_1D", "ndrange_2D", "ndrange_3D", "get_default_queue", "enqueue_marker", "create_user_event",
        "retain_event", "release_event", "is_valid_event", "set_user_event_status",
        "capture_event_profiling_info" } },
    { "math", true,
      { "acos", "acosh", "acospi", "asin", "asinh", "asinpi", "atan", "atan2", "atanh", "atanpi", "atan2pi", "cbrt",
        "ceil", "copysign", "cos", "cosh", "cospi", "erfc", "erf", "exp", "exp2", "exp10", "expm1", "fabs", "fdim",
        "floor", "fma", "fmax", "fmin", "fmod", "fract", "frexp", "hypot", "ilogb", "ldexp", "lgamma", "lgamma_r",
        "log", "log2", "log10", "log1p", "logb", "mad", "maxmag", "minmag", "modf", "nan", "nextafter", "pow", "pown",
        "powr", "remainder", "remquo", "rint", "rootn", "round", "rsqrt", "sin", "sincos", "sinh", "sinpi", "sqrt",
        "tan", "tanh", "tanpi", "tgamma", "trunc" },
      true },
    { "native", true,
      { "native_cos", "native_divide", "native_exp", "native_exp2", "native_exp10", "native_log", "native_log2",
        "native_log10", "native_powr", "native_recip", "native_rsqrt", "native_sin", "native_sqrt", "native_tan" },
      true },
    { "half", true,
      { "half_cos", "half_divide", "half_exp", "half_exp2", "half_exp10", "half_log", "half_log2", "half_log10",
        "half_powr", "half_recip", "half_rsqrt", "half_sin", "half_sqrt", "half_tan" },
      true },
    { "conversions", true, conversion_names(), true },
    { "half loads and stores", true, half_data_names(), true },
    { "asynchronous copies", true,
      { "async_work_group_copy", "async_work_group_strided_copy", "wait_group_events", "prefetch" }, true },
    { "1.x atomics", true,
      { "atomic_add", "atomic_sub", "atomic_xchg", "atomic_inc", "atomic_dec", "atomic_cmpxchg", "atomic_min",
        "atomic_max", "atomic_and", "atomic_or", "atomic_xor", "atom_add", "atom_sub", "atom_xchg", "atom_inc",
        "atom_dec", "atom_cmpxchg", "atom_min", "atom_max", "atom_and", "atom_or", "atom_xor" } },
    { "C11 atomics", true,
      { "atomic_init", "atomic_load", "atomic_load_explicit", "atomic_store", "atomic_store_explicit",
        "atomic_exchange", "atomic_exchange_explicit", "atomic_compare_exchange_strong",
        "atomic_compare_exchange_strong_explicit", "atomic_compare_exchange_weak",
        "atomic_compare_exchange_weak_explicit", "atomic_fetch_add", "atomic_fetch_sub", "atomic_fetch_or",
        "atomic_fetch_xor", "atomic_fetch_and", "atomic_fetch_min", "atomic_fetch_max", "atomic_fetch_add_explicit",
        "atomic_fetch_sub_explicit", "atomic_fetch_or_explicit", "atomic_fetch_xor_explicit",
        "atomic_fetch_and_explicit", "atomic_fetch_min_explicit", "atomic_fetch_max_explicit",
        "atomic_flag_test_and_set", "atomic_flag_test_and_set_explicit", "atomic_flag_clear",
        "atomic_flag_clear_explicit", "atomic_work_item_fence" } },
    { "work-group collectives", true,
      { "work_group_all", "work_group_any", "work_group_broadcast", "work_group_reduce_add", "work_group_reduce_min",
        "work_group_reduce_max", "work_group_scan_exclusive_add", "work_group_scan_exclusive_min",
        "work_group_scan_exclusive_max", "work_group_scan_inclusive_add", "work_group_scan_inclusive_min",
        "work_group_scan_inclusive_max" },
      true },
    { "pipe reservations", true, { "is_valid_reserve_id" } },
    { "image queries", true,
      { "get_image_width", "get_image_height", "get_image_depth", "get_image_dim", "get_image_array_size",
        "get_image_channel_data_type", "get_image_channel_order" } },
    { "own", true, { "qxr_dot", "qxr_dot_acc", "qxr_get_core_id" } },
    /* get_max_sub_group_size becomes a constant and get_sub_group_local_id
     * the lane id at the link. */
    { "sub-group queries", true,
      { "get_sub_group_size", "get_num_sub_groups", "get_enqueued_num_sub_groups", "get_sub_group_id" } },
    { "sub-group collectives", true,
      { "sub_group_barrier", "sub_group_all", "sub_group_any", "sub_group_broadcast", "sub_group_reduce_add",
        "sub_group_reduce_min", "sub_group_reduce_max", "sub_group_scan_exclusive_add",
        "sub_group_scan_exclusive_min", "sub_group_scan_exclusive_max", "sub_group_scan_inclusive_add",
        "sub_group_scan_inclusive_min", "sub_group_scan_inclusive_max" } },
    /* The library defines only the sampled array reads at float
     * coordinates; the image lowering takes the others. */
    { "image reads", false, { "read_imagef", "read_imagei", "read_imageui", "read_imageh" } },
};

/* Whether an overload is over double (the GPU has none: not defined). */
bool over_double(const std::string &mangled)
{
    // Skips "_Z", reads the decimal length and then steps over that many characters of the name,
    // so only the parameter codes are searched. "_Z3madfff" leaves "fff" and gives false despite
    // the d in mad; "_Z3maxDv4_dS_" leaves "Dv4_dS_" and gives true. The name must start with "_Z"
    // and a length, because std::stoul throws when it gets no digits.
    std::string rest = mangled.substr(2);
    size_t digits = 0;
    while (digits < rest.size() && isdigit((unsigned char)rest[digits]))
        ++digits;
    const size_t length = std::stoul(rest.substr(0, digits));
    const std::string parameters = rest.substr(digits + length);
    // The search is case-sensitive: the vector prefix Dv and the half code Dh have a capital D and
    // do not match, so half overloads still count as ones the library must serve.
    return parameters.find('d') != std::string::npos;
}

/* A declaration over half or double. */
bool wide_float(clang::QualType type)
{
    // A vector is judged by its element type, so half4 counts like half. Pointers are not looked
    // through: a parameter of type half * alone does not make a declaration wide.
    if (const auto *vector = type->getAs<clang::VectorType>())
        type = vector->getElementType();
    return type->isHalfType() || type->isSpecificBuiltinType(clang::BuiltinType::Double);
}

// One overload as the front end declares it. wide_float is true when the return type or a
// parameter is half or double, or a vector of them.
struct declared {
    std::string mangled;
    bool wide_float;
};

/* The extensions of the system's own builtins. */
const char *const own_extensions[] = { "cl_qxr_integer_dot_product_int8", "cl_qxr_integer_dot_product_accumulate_int8",
                                       "cl_qxr_integer_dot_product_accumulate_int16", "cl_qxr_core_id",
                                       "cl_khr_subgroups" };

/* Every overload the front end declares for `names`, by builtin name, in a
 * compile with half and double enabled. */
std::map<std::string, std::vector<declared>> declared_overloads(const std::vector<std::string> &names,
                                                                const char *standard = "-cl-std=CL2.0")
{
    std::string source = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                         "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n";
    for (const char *own : own_extensions)
        source += std::string("#pragma OPENCL EXTENSION ") + own + " : enable\n";
    // Each name gets a function of its own: "abs" in first place becomes void f0(void) { abs(); }.
    // That makes the front end look the name up, which is all that is wanted of the call.
    for (size_t i = 0; i < names.size(); ++i)
        source += "void f" + std::to_string(i) + "(void) { " + names[i] + "(); }\n";
    std::map<std::string, std::vector<declared>> out;
    clcc_frontend_compile_options options;
    options.options = standard;
    // These lists must cover the extensions enabled in the source above, own_extensions included.
    options.supported = { "cl_khr_fp16", "cl_khr_fp64", "cl_qxr_printf" };
    options.supported.insert(options.supported.end(), std::begin(own_extensions), std::end(own_extensions));
    // The callback fills out while the compile runs and refers to locals of this function, so it
    // must not be called after clcc_frontend_compile returns. The declarations are read from the
    // AST because calls without arguments are mostly errors and no usable module can be expected.
    options.inspect = [&](clcc_frontend &frontend) {
        clang::ASTContext &ast = frontend.ast_context();
        std::unique_ptr<clang::MangleContext> mangler(ast.createMangleContext());
        const std::set<std::string> wanted(names.begin(), names.end());
        for (clang::Decl *decl : ast.getTranslationUnitDecl()->decls()) {
            auto *function = llvm::dyn_cast<clang::FunctionDecl>(decl);
            // The identifier is tested first because getName() may only be used on functions with
            // a plain identifier. The lookup in wanted also drops the f0, f1, ... wrappers.
            if (!function || !function->getIdentifier() || !wanted.count(function->getName().str()))
                continue;
            std::string mangled;
            llvm::raw_string_ostream stream(mangled);
            mangler->mangleName(clang::GlobalDecl(function), stream);
            // The return type has to be looked at separately, because the mangled name of an
            // ordinary function leaves it out. nan(ushort), which returns half, shows only its
            // ushort parameter there.
            bool wide = wide_float(function->getReturnType());
            for (const clang::ParmVarDecl *p : function->parameters())
                wide |= wide_float(p->getType());
            // stream.str() flushes the stream before the name is read. A name with no declaration
            // gets no entry in the map, which is how the callers notice it.
            out[function->getName().str()].push_back({ stream.str(), wide });
        }
    };
    clcc_frontend_compile(source, options); /* the calls themselves do not match */
    // The compile's result is dropped on purpose, so a source that fails for some other reason
    // shows up only as missing entries.
    return out;
}

/* Whether the library defines `name` or can instantiate it. */
bool served(llvm::Module &library, const std::string &name)
{
    // The library's own definition is looked for first. isDeclaration() is also false for a
    // function whose body has not been loaded yet, so this works on a library that is still lazily
    // loaded.
    llvm::Function *f = library.getFunction(name);
    if (f && !f->isDeclaration())
        return true;
    std::string templ;
    // With no definition of its own, the name is served if its width-5 template is defined:
    // "_Z3maxDv8_iS_" would be looked for as "_Z3maxDv5_iS_". Widths 0 and 5 count as having no
    // template to go to. Nothing is instantiated here, so the module stays unchanged;
    // every_template_instantiates_at_every_width does the real instantiation.
    const int32_t width = bifl_width5_template_name(name, &templ);
    llvm::Function *t = width != 0 && width != 5 ? library.getFunction(templ) : nullptr;
    return t && !t->isDeclaration();
}

// Each test gets a fresh context and the 64-bit GPU library that context hands out. The tests
// treat library as borrowed: TearDown destroys the context and nothing else, so no module sharing
// its LLVM context may outlive the test body.
struct bifl_library : ::testing::Test {
    clcc_context *context = nullptr;
    llvm::Module *library = nullptr;

    void SetUp() override
    {
        // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can use library
        // without checking it.
        ASSERT_EQ(clcc_context_create(nullptr, &context), 0u);
        library = clcc_get_builtin_library(context, CLCC_TARGET_KIND_GPU, 64);
        ASSERT_NE(library, nullptr);
    }
    void TearDown() override { clcc_context_destroy(context); }
};

} // namespace

// Checks the embedded bytes first, then the loaded module. The size has to be asserted before
// memcmp reads four bytes; those four are the magic number of raw LLVM bitcode.
TEST_F(bifl_library, reads_and_verifies)
{
    const bifl_library_entry embedded = bifl_embedded_library();
    ASSERT_GT(embedded.size, 4u);
    EXPECT_EQ(memcmp(embedded.data, "BC\xC0\xDE", 4), 0);
    EXPECT_EQ(library->getTargetTriple(), "kestrin");
    // The string has no entry for pointers, so they take LLVM's default of 64 bits, in line with
    // the 64 passed in SetUp.
    EXPECT_EQ(library->getDataLayoutStr(), "e-m:e-i64:64-i128:128-n8:16:32:64");
    // All bodies have to be loaded before the verifier and the loop below can look at them.
    // errorToBool also consumes the llvm::Error, which must not be destroyed unchecked.
    ASSERT_FALSE(llvm::errorToBool(library->materializeAll()));
    EXPECT_EQ(bifl_test_verify(*library), "");
    // Declarations must be on the list of names that a later stage resolves, and local functions
    // must carry the helper mark. Exported definitions pass through here untested; the next test
    // checks their names. A new external call in the library therefore needs an entry here.
    for (const llvm::Function &f : *library) {
        if (f.isDeclaration()) {
            /* only intrinsics, the image-to-index conversions the
             * kernel's preparation supplies, the array reads its image
             * lowering replaces, the address-space conversions the
             * link step expands, the warp width it folds and the
             * cross-lane read it makes the GPU's */
            EXPECT_TRUE(f.getName().startswith("llvm.") ||
                        f.getName().startswith("_Z28__gpu_convert_image_to_index") ||
                        f.getName().contains("__kestrin_read_image_array") || f.getName() == "__to_global" ||
                        f.getName() == "__to_local" || f.getName() == "__to_private" ||
                        f.getName() == "_Z22get_max_sub_group_sizev" ||
                        f.getName() == "_Z15__kestrin_clperfjii")
                << f.getName().str();
        } else if (f.hasLocalLinkage()) {
            /* a helper, or an overloaded one */
            EXPECT_TRUE(f.getName().contains("__bifl_")) << f.getName().str();
        }
    }
}

// Works in both directions. First, whatever the library exports must be something the front end
// can refer to; second, the overloads the front end declares must be served by the library, as
// strictly as the family's flags ask.
TEST_F(bifl_library, names_are_the_front_ends_and_families_are_complete)
{
    // One list for all families, so that a single CL2.0 compile supplies both the set of known
    // names and the per-family report.
    std::vector<std::string> names;
    for (const family &f : families)
        names.insert(names.end(), f.builtins.begin(), f.builtins.end());
    const std::map<std::string, std::vector<declared>> overloads = declared_overloads(names);

    /* Every builtin the library exports is an overload the front end
     * declares; a width-5 template stands for its width-4 form. */
    std::set<std::string> known;
    // known collects mangled names from the CL2.0 and CL1.2 compiles plus the lowered pipe and
    // enqueue names. An exported function outside it could not be reached by a program through a
    // declared builtin.
    for (const auto &entry : overloads)
        for (const declared &d : entry.second)
            known.insert(d.mangled);
    /* OpenCL C 1.2 programs call the forms over the named address spaces. */
    for (const auto &entry : declared_overloads(names, "-cl-std=CL1.2"))
        for (const declared &d : entry.second)
            known.insert(d.mangled);
    /* The front end lowers the pipe builtins to calls of these. */
    for (const char *lowered : { "__read_pipe_2", "__write_pipe_2", "__read_pipe_4", "__write_pipe_4",
                                 "__reserve_read_pipe", "__reserve_write_pipe", "__commit_read_pipe",
                                 "__commit_write_pipe", "__work_group_reserve_read_pipe",
                                 "__work_group_reserve_write_pipe", "__work_group_commit_read_pipe",
                                 "__work_group_commit_write_pipe", "__sub_group_reserve_read_pipe",
                                 "__sub_group_reserve_write_pipe", "__sub_group_commit_read_pipe",
                                 "__sub_group_commit_write_pipe", "__get_pipe_num_packets_ro",
                                 "__get_pipe_num_packets_wo", "__get_pipe_max_packets_ro",
                                 "__get_pipe_max_packets_wo" })
        known.insert(lowered);
    /* clang lowers enqueue_kernel and its kernel queries to these. */
    for (const char *lowered : { "__enqueue_kernel_basic", "__enqueue_kernel_varargs",
                                 "__enqueue_kernel_basic_events", "__enqueue_kernel_events_varargs",
                                 "__get_kernel_work_group_size_impl",
                                 "__get_kernel_preferred_work_group_size_multiple_impl" })
        known.insert(lowered);
    for (const llvm::Function &f : *library) {
        if (f.isDeclaration() || f.hasLocalLinkage())
            continue;
        std::string name = f.getName().str();
        // Each round replaces one "Dv5_" by the equally long "Dv4_", so the loop ends once none is
        // left: "_Z3maxDv5_iS_" becomes "_Z3maxDv4_iS_". Width 5 is no OpenCL vector width, so
        // only the width-4 name can be found among the declarations.
        for (size_t at; (at = name.find("Dv5_")) != std::string::npos;)
            name.replace(at, 4, "Dv4_");
        /* Names with the width in them (convert_char5) are declared at 5. */
        EXPECT_TRUE(known.count(name) || known.count(f.getName().str()))
            << f.getName().str() << " is no declaration of the front end";
    }

    // Counts and prints per family. An undeclared builtin is a failure even when complete is
    // false, but the loop goes on, so one run shows every gap.
    for (const family &f : families) {
        std::string gap;
        size_t total = 0, missing = 0;
        for (const char *builtin : f.builtins) {
            auto found = overloads.find(builtin);
            EXPECT_TRUE(found != overloads.end()) << builtin << " is not declared";
            if (found == overloads.end())
                continue;
            for (const declared &d : found->second) {
                ++total;
                if (served(*library, d.mangled))
                    continue;
                ++missing;
                gap += " " + d.mangled;
                // In a half_complete family such as math, a missing "_Z3sinDh" fails while a
                // missing "_Z3sind" is only listed. In a family such as common, a missing half
                // overload is only listed too.
                if (f.complete && (f.half_complete ? !over_double(d.mangled) : !d.wide_float))
                    ADD_FAILURE() << f.name << ": " << d.mangled << " is neither defined nor instantiable";
            }
        }
        // Overloads that are allowed to be missing are still in both counts, so a line such as "8
        // of 10 overloads served" can belong to a passing test.
        printf("%s: %zu of %zu overloads served;%s%s\n", f.name, total - missing, total,
               missing ? " missing:" : " none missing", gap.c_str());
    }

    /* The forms over the named address spaces of OpenCL C 1.2. */
    for (const family &f : families) {
        // Only half_complete families are compiled again. The others are checked under CL1.2 only
        // from the library's side, through known.
        if (!f.half_complete)
            continue;
        // Compiled family by family so that a failure can name its family. A builtin that CL1.2
        // does not declare has no entry in the map and is passed over.
        for (const auto &entry : declared_overloads(std::vector<std::string>(f.builtins.begin(), f.builtins.end()),
                                                    "-cl-std=CL1.2"))
            for (const declared &d : entry.second) {
                // The same rule as for half_complete families above: only overloads with a double
                // parameter may be missing.
                if (!over_double(d.mangled)) {
                    EXPECT_TRUE(served(*library, d.mangled)) << f.name << ": " << d.mangled << " (OpenCL C 1.2)";
                }
            }
    }
}

TEST_F(bifl_library, every_template_instantiates_at_every_width)
{
    // The names are gathered before anything is created, because the loop below adds functions to
    // the very module it would otherwise be walking.
    std::vector<std::string> templates;
    for (const llvm::Function &f : *library)
        if (!f.isDeclaration() && f.getName().contains("Dv5_"))
            templates.push_back(f.getName().str());
    // Without this the test would pass on a library with no templates at all.
    ASSERT_FALSE(templates.empty());
    // The vector widths of OpenCL C; 5 itself is left out because it only marks a template.
    for (uint32_t width : { 2u, 3u, 4u, 8u, 16u }) {
        const std::string from = "Dv5_", to = "Dv" + std::to_string(width) + "_";
        for (const std::string &name : templates) {
            std::string wide = name;
            // Every "Dv5_" in the name is replaced, and the search resumes behind the new text.
            // "Dv16_" is one character longer than "Dv5_", so the step is to.size() and not
            // from.size(). Repeated types written as S_ follow by themselves: "_Z3maxDv5_iS_"
            // becomes "_Z3maxDv16_iS_".
            for (size_t at = 0; (at = wide.find(from, at)) != std::string::npos; at += to.size())
                wide.replace(at, from.size(), to);
            /* Declared as the linker declares it, from the template. */
            if (!library->getFunction(wide)) {
                // Passing library to Create puts the function into the module, which then owns it.
                // The getFunction check above matters: LLVM gives a second function of the same
                // name a new suffix, and the instantiation would then look at the wrong one.
                bifl_width_type_remapper widen(width);
                llvm::Function::Create(widen.remapFunctionType(library->getFunction(name)->getFunctionType()),
                                       llvm::GlobalValue::ExternalLinkage, wide, library);
            }
            // A null result is a failure, but the loop carries on so that all failing names are
            // reported.
            EXPECT_NE(bifl_instantiate_width(wide, *library), nullptr) << wide;
        }
    }
    // One verification after all widths covers every body added; a non-null result alone does not
    // show that the IR is well formed.
    EXPECT_EQ(bifl_test_verify(*library), "");
}

// Compiles a CL2.0 kernel, checks how printf's arguments arrive, links the library in and then
// looks for anything left unresolved. The printf check must come before the link, while the
// kernel's call is the only use of the function.
TEST_F(bifl_library, a_program_links_against_it)
{
    clcc_frontend_compile_options options;
    options.options = "-cl-std=CL2.0";
    // The program is compiled into the LLVM context belonging to the library, because LLVM can
    // only link modules that share one context.
    options.context = clcc_context_library_cache(context).context;
    clcc_frontend_compile_result compiled = clcc_frontend_compile(R"(
kernel void k(global int8 *a, global float3 *b, global float4 *c, global int *d)
{
    size_t i = get_global_id(0) + get_local_linear_id();
    a[i] = clamp(max(a[i], (int8)3), 0, 9) + add_sat(a[i], a[i + 1]);
    b[i] = mix(b[i], b[i + 1], 0.5f) + normalize(b[i]) + clamp(b[i], 0.0f, 1.0f);
    barrier(CLK_GLOBAL_MEM_FENCE);
    d[i] = isnan(c[i]).x + popcount(d[i]) + (int)dot(c[i], c[i]) + select(1, 2, d[i] > 0);
    printf("%d %hd %v4hlf %f\n", d[i], (short)d[i], c[i], b[i].x);
}
)", options);
    // The module is dereferenced right below, so a failed compile has to stop the test here, with
    // its log.
    ASSERT_EQ(compiled.status, 0u) << compiled.log;
    llvm::Module &program = *compiled.module;
    /* printf reads its arguments as the front end passes them: short
     * promoted to int, float left as float (the target has no double). */
    llvm::Function *printf_function = program.getFunction("_Z6printfPU3AS2Kcz");
    ASSERT_NE(printf_function, nullptr);
    // The next line takes the function's one user and casts it to a call. With more uses it would
    // be unclear which call is being examined.
    ASSERT_EQ(printf_function->getNumUses(), 1u);
    const auto *call = llvm::cast<llvm::CallInst>(printf_function->user_back());
    std::string passed;
    llvm::raw_string_ostream types(passed);
    for (const llvm::Use &argument : call->args())
        types << *argument->getType() << ";";
    // In order: the format string in address space 2, d[i], the short widened to i32, the float4
    // passed whole as one vector, and the scalar float. Each type is followed by a semicolon, the
    // last one too.
    EXPECT_EQ(types.str(), "i8 addrspace(2)*;i32;i32;<4 x float>;float;");
    EXPECT_EQ(bifl_link_library(program, *library), 0u);
    EXPECT_EQ(bifl_test_verify(program), "");
    // After the link only LLVM intrinsics may lack a body; any other declaration is a builtin that
    // the library failed to supply.
    for (const llvm::Function &f : program) {
        if (f.isDeclaration()) {
            EXPECT_TRUE(f.getName().startswith("llvm.")) << f.getName().str() << " stayed undefined";
        }
    }
    // This reads the pointer fetched before the link, so it also relies on the link giving a body
    // to that same function object and not putting another in its place.
    EXPECT_FALSE(printf_function->isDeclaration());
    // The library's printf brings this global along, so it has to be present in the program once
    // printf is linked.
    EXPECT_NE(program.getGlobalVariable("__bifl_printf_buffer"), nullptr);
    compiled.module.reset(); /* before the context's LLVM context goes */
}

/* A program calling the 1.x families (conversions at several widths,
 * half loads and stores, copies in both directions, atomics on both
 * memories, image queries, the own builtins) links with nothing left
 * undefined but intrinsics and the image-to-index conversions the
 * kernel's preparation supplies. */
TEST_F(bifl_library, a_program_of_the_1x_families_links)
{
    clcc_frontend_compile_options options;
    options.options = "-cl-std=CL1.2";
    options.context = clcc_context_library_cache(context).context;
    options.supported = { "cl_qxr_integer_dot_product_int8", "cl_qxr_integer_dot_product_accumulate_int16",
                          "cl_qxr_core_id" };
    // The calls are picked to cross the families: one conversion nested in another, a
    // three-component aligned half load, copies from global to local and back, 32-bit and 64-bit
    // atomics, and the same array image read at float and at integer coordinates. The kernel is
    // only compiled and linked, not run, so its indices and values carry no meaning.
    clcc_frontend_compile_result compiled = clcc_frontend_compile(R"(
#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable
#pragma OPENCL EXTENSION cl_khr_int64_extended_atomics : enable
#pragma OPENCL EXTENSION cl_qxr_integer_dot_product_int8 : enable
#pragma OPENCL EXTENSION cl_qxr_integer_dot_product_accumulate_int16 : enable
#pragma OPENCL EXTENSION cl_qxr_core_id : enable
kernel void k(global float4 *f, global int4 *i, global half *h, global long *l, local float4 *scratch,
              local uint *counter, read_only image2d_array_t a, write_only image3d_t b, global int *out,
              sampler_t s)
{
    size_t g = get_global_id(0);
    i[g] = convert_int4_sat_rtp(f[g]) + convert_int4(convert_uchar4_sat(i[g + 1]));
    f[g] = convert_float4_rtz(i[g]) + vload_half4(g, h) + vloada_half3(g, h).xyzz;
    vstore_half3_rtn(f[g].xyz, g, h);
    vstorea_half_rtp(f[g].x, g + 8, h);
    event_t e = async_work_group_copy(scratch, f, 16, 0);
    e = async_work_group_strided_copy(f + 32, scratch, 16, 2, e);
    wait_group_events(1, &e);
    prefetch(i, 4);
    out[0] = atomic_add(out + 1, 2) + atomic_cmpxchg(counter, 0u, 1u) + atom_max(out + 2, 3) +
             (int)atom_add(l, 5l) + (int)atom_xchg(l + 1, 1l) + (int)atomic_xchg((global float *)out, 1.0f);
    out[3] = get_image_width(a) + (int)get_image_array_size(a) + get_image_dim(b).z +
             get_image_channel_order(b) + get_image_channel_data_type(a);
    out[4] = qxr_dot((char4)(1), (char4)(2)) + qxr_dot_acc((short2)(3), (short2)(4), 5) + (int)qxr_get_core_id();
    f[1] = read_imagef(a, s, (float4)(0.5f, 0.5f, 2.7f, 0.0f)) + convert_float4(read_imagei(a, s, (int4)(1)));
}
)", options);
    ASSERT_EQ(compiled.status, 0u) << compiled.log;
    llvm::Module &program = *compiled.module;
    EXPECT_EQ(bifl_link_library(program, *library), 0u);
    EXPECT_EQ(bifl_test_verify(program), "");
    // Looser than the loop in the previous test: the image helpers and read_imagei are filled in
    // after the link, so they may stay declarations here.
    for (const llvm::Function &f : program) {
        if (f.isDeclaration()) {
            /* image reads other than the library's stay for the image
             * lowering */
            EXPECT_TRUE(f.getName().startswith("llvm.") ||
                        f.getName().startswith("_Z28__gpu_convert_image_to_index") ||
                        f.getName().startswith("_Z27__kestrin_read_image_arrayf") ||
                        f.getName().startswith("_Z11read_imagei"))
                << f.getName().str() << " stayed undefined";
        }
    }
    /* The float-coordinate read goes through the library (its layer
     * rounded and clamped), the integer one stays for the image lowering. */
    const llvm::Function *array_read =
        program.getFunction("_Z27__kestrin_read_image_arrayf20ocl_image2d_array_ro11ocl_samplerDv4_f");
    // The kernel calls read_imagef and not this function, so its presence with a use shows that
    // the library's read_imagef body was linked in.
    ASSERT_NE(array_read, nullptr);
    EXPECT_FALSE(array_read->use_empty());
    const llvm::Function *integer_read = program.getFunction("_Z11read_imagei20ocl_image2d_array_ro11ocl_samplerDv4_i");
    ASSERT_NE(integer_read, nullptr);
    // The library must not define this read; a body here would take it away from the image
    // lowering.
    EXPECT_TRUE(integer_read->isDeclaration());
    compiled.module.reset(); /* before the context's LLVM context goes */
}

namespace {

/* ---- a reference model of the integer functions without a wider type ---- */

struct int_type {
    // Also the parameter code used to build the names looked up in the library: 's' gives
    // "_Z6mul_hiss".
    char code;     /* the mangled letter */
    // The code of the unsigned type of the same width, needed for upsample, whose low half is
    // unsigned even when its high half is signed: "_Z8upsamplest" for short. Unsigned types repeat
    // their own code.
    char unsigned_code;
    uint32_t bits;
    bool is_signed;
};

const int_type int_types[] = {
    { 'c', 'h', 8, true },   { 'h', 'h', 8, false },  { 's', 't', 16, true }, { 't', 't', 16, false },
    { 'i', 'j', 32, true },  { 'j', 'j', 32, false }, { 'l', 'm', 64, true }, { 'm', 'm', 64, false },
};

/* A 128-bit two's-complement value. */
struct wide {
    // hi carries the sign; arithmetic on the pair wraps modulo 2^128.
    uint64_t hi, lo;
};

wide widen(uint64_t v, bool is_signed)
{
    // Fills the high word with copies of the sign bit: a signed -1 becomes {~0, ~0}, while the
    // same bits read as unsigned become {0, ~0}. The value must already be extended to 64 bits, as
    // fit leaves it.
    return { is_signed && (int64_t)v < 0 ? ~0ull : 0, v };
}

wide add(wide a, wide b)
{
    // An unsigned sum is smaller than its operand exactly when it wrapped, so the comparison is
    // the carry into hi. With a.lo = ~0 and b.lo = 1, lo is 0 and the carry is 1.
    const uint64_t lo = a.lo + b.lo;
    return { a.hi + b.hi + (lo < a.lo), lo };
}

wide negate(wide a)
{
    // Inverts and adds one. Zero stays zero: {~0, ~0} plus 1 carries through both words. multiply
    // relies on this when a negative operand meets a zero one, since it then counts the product as
    // negative.
    return add({ ~a.hi, ~a.lo }, { 0, 1 });
}

/* The full product, by 16-bit limbs. */
wide multiply(uint64_t a, uint64_t b, bool is_signed)
{
    // The sign is worked out before the operands are replaced by their magnitudes. Negating
    // INT64_MIN as an unsigned value gives 2^63, its true magnitude, so that operand needs no
    // special case.
    const bool negative = is_signed && (((int64_t)a < 0) != ((int64_t)b < 0));
    if (is_signed && (int64_t)a < 0)
        a = 0 - a;
    if (is_signed && (int64_t)b < 0)
        b = 0 - b;
    // Column n gathers the limb products of weight 2^(16n). i + j reaches 6 at most, so the last
    // column receives only a carry. A column sums at most four products below 2^32, far from
    // overflowing 64 bits.
    uint64_t column[8] = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            column[i + j] += ((a >> (16 * i)) & 0xffff) * ((b >> (16 * j)) & 0xffff);
    wide product = { 0, 0 };
    uint64_t carry = 0;
    // Turns the columns into 16-bit digits, low to high, passing the excess on. For a = b =
    // 0x10000 only column[2] is set, to 1, which puts 1 << 32 into lo. No carry is left after the
    // last digit, because the product is below 2^128.
    for (int k = 0; k < 8; ++k) {
        const uint64_t digit = column[k] + carry;
        carry = digit >> 16;
        if (k < 4)
            product.lo |= (digit & 0xffff) << (16 * k);
        else
            product.hi |= (digit & 0xffff) << (16 * (k - 4));
    }
    return negative ? negate(product) : product;
}

/* `v` reduced to `bits`, extended back as the type reads it. */
uint64_t fit(uint64_t v, uint32_t bits, bool is_signed)
{
    // Handled apart because shifting a 64-bit one by 64 is undefined.
    if (bits == 64)
        return v;
    const uint64_t mask = (1ull << bits) - 1;
    v &= mask;
    // Extends the sign by setting all bits above the type: fit(0x1ff, 8, true) masks to 0xff and
    // returns ~0, that is -1, while the unsigned case stops at 0xff. Reference values and
    // interpreter results compare equal only because both are in this form.
    if (is_signed && (v >> (bits - 1)))
        v |= ~mask;
    return v;
}

/* The high half of x * y for `type`. */
uint64_t reference_mul_hi(const int_type &type, uint64_t x, uint64_t y)
{
    // The operands must already be extended to 64 bits. For char, -128 * 2 is -256, whose low word
    // ends in ff00; shifting by 8 and fitting to 8 bits gives -1. The shift brings in zeros at the
    // top, which does no harm because fit discards those bits.
    const wide p = multiply(x, y, type.is_signed);
    if (type.bits == 64)
        return p.hi;
    return fit(p.lo >> type.bits, type.bits, type.is_signed); /* products of narrower types fit 64 bits */
}

// Computes x * y + z exactly and clamps once at the end; clamping the product before adding z
// would give other results. The exact sum fits 128 bits for every operand of every type in the
// table.
uint64_t reference_mad_sat(const int_type &type, uint64_t x, uint64_t y, uint64_t z)
{
    const wide sum = add(multiply(x, y, type.is_signed), widen(z, type.is_signed));
    if (type.bits == 64) {
        if (!type.is_signed)
            return sum.hi ? ~0ull : sum.lo;
        // A signed sum fits 64 bits exactly when hi is nothing but the sign extension of lo. For
        // INT64_MAX * 2 + 0, lo is 0xfffffffffffffffe, which would need hi = ~0, but hi is 0, so
        // the sum overflowed. The sign of hi then picks the limit, here INT64_MAX.
        if (sum.hi == ((int64_t)sum.lo < 0 ? ~0ull : 0))
            return sum.lo;
        return (int64_t)sum.hi < 0 ? 1ull << 63 : ~(1ull << 63);
    }
    /* Narrower sums fit 64 bits. */
    if (!type.is_signed) {
        // For uchar, 255 * 255 + 255 is 65280 and clamps to 255. The largest uint case, (2^32 - 1)
        // * 2^32, is still below 2^64, so looking at lo alone is enough.
        const uint64_t max = (1ull << type.bits) - 1;
        return sum.lo > max ? max : sum.lo;
    }
    // For char the limits are -128 and 127, the lower one written as -max - 1. 100 * 2 + 0 gives
    // 200 and becomes 127. fit leaves the clamped value unchanged, since it is already in range.
    const int64_t max = (1ll << (type.bits - 1)) - 1;
    const int64_t value = (int64_t)sum.lo;
    return fit((uint64_t)(value < -max - 1 ? -max - 1 : value > max ? max : value), type.bits, true);
}

/* LLVM's interpreter over a copy of the library; the runtime's values
 * become zeros (the functions tested read none). */
std::unique_ptr<llvm::ExecutionEngine> interpreter(const llvm::Module &library)
{
    // The engine takes ownership of the module it runs, and the loop below edits globals, so both
    // happen on a copy. The library must be fully loaded beforehand; the two tests that call this
    // materialize it first.
    std::unique_ptr<llvm::Module> copy = llvm::CloneModule(library);
    for (llvm::GlobalVariable &g : copy->globals())
        if (g.isDeclaration()) {
            // The interpreter needs storage for every global, and one that is only declared has
            // none. The zero initialiser turns it into a definition inside the copy.
            g.setInitializer(llvm::Constant::getNullValue(g.getValueType()));
            g.setLinkage(llvm::GlobalValue::InternalLinkage);
        }
    std::string error;
    // create() returns null on failure and leaves the reason in error. The expectation records it,
    // and the callers assert on the returned pointer before using it.
    std::unique_ptr<llvm::ExecutionEngine> engine(llvm::EngineBuilder(std::move(copy))
                                                      .setEngineKind(llvm::EngineKind::Interpreter)
                                                      .setErrorStr(&error)
                                                      .create());
    EXPECT_TRUE(engine) << error;
    return engine;
}

} // namespace

/* The integer functions whose product needs more bits than their type,
 * run by LLVM's interpreter over edge and random operands, against the
 * reference model. */
TEST_F(bifl_library, wide_integer_results_match_a_reference)
{
    ASSERT_FALSE(llvm::errorToBool(library->materializeAll()));
    std::unique_ptr<llvm::ExecutionEngine> engine = interpreter(*library);
    ASSERT_TRUE(engine);
    // The seed is fixed, so every run tests the same operands and a failure can be repeated. It
    // must not be zero: the shifts and xors in next would then give nothing but zeros.
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (const int_type &type : int_types) {
        SCOPED_TRACE(type.code);
        const std::string t(1, type.code);
        // The overloads repeat the type code once per parameter: for int, "_Z6mul_hi" plus "ii",
        // and "_Z6mad_hi" plus "iii".
        llvm::Function *mul_hi = engine->FindFunctionNamed("_Z6mul_hi" + t + t);
        llvm::Function *mad_hi = engine->FindFunctionNamed("_Z6mad_hi" + t + t + t);
        llvm::Function *mad_sat = engine->FindFunctionNamed("_Z7mad_sat" + t + t + t);
        // upsample returns a type of twice the width, which does not exist for 64-bit operands, so
        // there the pointer stays null and the check below is skipped.
        llvm::Function *upsample =
            type.bits < 64 ? engine->FindFunctionNamed("_Z8upsample" + t + std::string(1, type.unsigned_code)) : nullptr;
        ASSERT_TRUE(mul_hi && mad_hi && mad_sat && (type.bits == 64 || upsample));
        // Six edge values: zero, one, two, all bits set, the top bit alone and all bits but the
        // top. For char they read 0, 1, 2, -1, -128 and 127, for uchar 255, 128 and 127 in the
        // last three places. Twelve pseudo-random values follow.
        std::vector<uint64_t> values = { 0, 1, 2, ~0ull, 1ull << (type.bits - 1), (1ull << (type.bits - 1)) - 1 };
        for (int i = 0; i < 12; ++i)
            values.push_back(next());
        // Narrows the values to the type and extends them back, the form in which the reference
        // functions expect their operands.
        for (uint64_t &v : values)
            v = fit(v, type.bits, type.is_signed);
        // Passes each operand as its low type.bits bits and extends the result by the type's
        // signedness, so it can be compared directly with the reference's 64-bit values.
        auto run = [&](llvm::Function *f, std::initializer_list<uint64_t> operands) {
            std::vector<llvm::GenericValue> args;
            for (uint64_t v : operands) {
                llvm::GenericValue g;
                g.IntVal = llvm::APInt(type.bits, v);
                args.push_back(g);
            }
            const llvm::APInt result = engine->runFunction(f, args).IntVal;
            return type.is_signed ? (uint64_t)result.getSExtValue() : result.getZExtValue();
        };
        for (uint64_t x : values)
            for (uint64_t y : values) {
                // Trying every z as well would multiply the 324 pairs per type by 18, so z is
                // picked from the list by x and y. The choice is repeatable; equal operands get
                // index 0, which is z = 0.
                const uint64_t z = values[(x ^ y) % values.size()];
                EXPECT_EQ(run(mul_hi, { x, y }), reference_mul_hi(type, x, y)) << x << " " << y;
                // mad_hi adds z to the high half and wraps, unlike mad_sat: for char, a high half
                // of 1 plus z = 127 gives -128.
                EXPECT_EQ(run(mad_hi, { x, y, z }), fit(reference_mul_hi(type, x, y) + z, type.bits, type.is_signed))
                    << x << " " << y << " " << z;
                EXPECT_EQ(run(mad_sat, { x, y, z }), reference_mad_sat(type, x, y, z)) << x << " " << y << " " << z;
                if (upsample) {
                    // y is masked because a negative one carries sign bits above its width that
                    // would overwrite x. For char, x = 1 and y = -1 give 0x100 | 0xff = 511. At 32
                    // bits the result is already 64 bits wide and fit returns it as it is.
                    const uint64_t expected =
                        fit((x << type.bits) | (y & ((1ull << type.bits) - 1)), 2 * type.bits, type.is_signed);
                    std::vector<llvm::GenericValue> args(2);
                    args[0].IntVal = llvm::APInt(type.bits, x);
                    args[1].IntVal = llvm::APInt(type.bits, y);
                    // The result has twice the operand width, and its APInt knows that width, so
                    // the extension starts from the right sign bit.
                    const llvm::APInt result = engine->runFunction(upsample, args).IntVal;
                    EXPECT_EQ(type.is_signed ? (uint64_t)result.getSExtValue() : result.getZExtValue(), expected)
                        << x << " " << y;
                }
            }
    }
}

/* any and all read the top bit of each element; the fences are fences. */
TEST_F(bifl_library, vector_any_all_and_fences)
{
    ASSERT_FALSE(llvm::errorToBool(library->materializeAll()));
    std::unique_ptr<llvm::ExecutionEngine> engine = interpreter(*library);
    ASSERT_TRUE(engine);
    // One vector with the results expected of any and all. The number of elements also sets the
    // vector width in the function's name, so it must be a width OpenCL C has.
    struct reduction_case {
        const char *type; /* mangled element */
        uint32_t bits;
        std::vector<int64_t> elements;
        int any, all;
    };
    // Positive nonzero elements do not count: in { 1, -1, 5 } only -1 has its top bit set, so any
    // is 1 and all is 0, and INT64_MAX alone gives any = 0. The char row sets only the sixteenth
    // element, which a reduction that stops early would miss.
    const reduction_case cases[] = {
        { "i", 32, { 0, 0 }, 0, 0 },
        { "i", 32, { 1, -1, 5 }, 1, 0 },
        { "i", 32, { -1, -2, INT32_MIN, -7 }, 1, 1 },
        { "c", 8, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -128 }, 1, 0 },
        { "s", 16, { -1, -1, -1, -1, -1, -1, -1, -1 }, 1, 1 },
        { "l", 64, { INT64_MAX, 0, 0, 0 }, 0, 0 },
    };
    for (const reduction_case &c : cases) {
        const std::string vector = "Dv" + std::to_string(c.elements.size()) + "_" + c.type;
        SCOPED_TRACE(vector);
        // The interpreter takes a vector argument as one GenericValue per element in AggregateVal,
        // in element order.
        llvm::GenericValue argument;
        for (int64_t e : c.elements) {
            llvm::GenericValue element;
            element.IntVal = llvm::APInt(c.bits, (uint64_t)e, true);
            argument.AggregateVal.push_back(element);
        }
        for (const char *name : { "any", "all" }) {
            llvm::Function *f = engine->FindFunctionNamed(std::string("_Z3") + name + vector);
            ASSERT_NE(f, nullptr) << name;
            // The second letter tells the two names apart: 'n' in any, 'l' in all. The result has
            // to be exactly 1 for true, not just nonzero.
            EXPECT_EQ(engine->runFunction(f, { argument }).IntVal.getSExtValue(), name[1] == 'n' ? c.any : c.all)
                << name;
        }
    }
    for (const char *name : { "_Z9mem_fence18cl_mem_fence_flags", "_Z14read_mem_fence18cl_mem_fence_flags",
                              "_Z15write_mem_fence18cl_mem_fence_flags" }) {
        const llvm::Function *f = library->getFunction(name);
        ASSERT_TRUE(f && !f->isDeclaration()) << name;
        // One sequentially consistent fence of system scope somewhere in the body is enough. Only
        // the function's own instructions are scanned, so a fence reached through a call to a
        // helper would not count.
        bool fenced = false;
        for (const llvm::BasicBlock &block : *f)
            for (const llvm::Instruction &instruction : block)
                if (const auto *fence = llvm::dyn_cast<llvm::FenceInst>(&instruction))
                    fenced |= fence->getOrdering() == llvm::AtomicOrdering::SequentiallyConsistent &&
                              fence->getSyncScopeID() == llvm::SyncScope::System;
        EXPECT_TRUE(fenced) << name;
    }
    // No function of this name may be in the library, not even as a declaration.
    EXPECT_EQ(library->getFunction("__bifl_fence"), nullptr);
}
