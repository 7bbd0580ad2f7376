/* The compiler object's stages: options, compile (front end and middle
 * end), link, the compiled kernels, and the sizes the runtime asks for. */
#include <string.h>

#include <memory>
#include <string>

#include <llvm/IR/Attributes.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Mutex.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_frontend.h"
#include "opencl/compiler/zuno_clcc_log.h"

// Carries one compiler object from option text to compiled kernels, with driver holding the parsed
// options, the flags and the build log that the stages share. Options come first, because
// run_compile builds its front end from driver. After that, module is filled either by
// run_compile, which goes through the front end and the middle end, or by run_link, which starts a
// new module and merges the inputs into it. compiled_kernel then runs the back end for one kernel
// at a time and caches the result.
clcc_compiler::clcc_compiler(clcc_context *owner, const clcc_target &target)
    : context(owner), driver(new clcc_driver(target)), gpu_id(target.gpu_id),
      lock(owner ? clcc_context_lock(owner) : nullptr)
{
}

// The explicit resets fix the teardown order whatever order the members are declared in.
// clear_kernels runs with driver already null, so it must not touch options or the build log, and
// module goes last, after the compiled results.
clcc_compiler::~clcc_compiler()
{
    driver.reset();
    clear_kernels();
    compiled_kernels.clear();
    module.reset();
}

// Null options count as an empty string, and text after the first newline is dropped: "-a -b\n-c"
// passes on "-a -b". With no newline, find gives npos and the whole text is kept.
uint32_t clcc_compiler::set_options(const char *options, clcc_operation operation)
{
    llvm::StringRef text = options ? options : "";
    text = text.substr(0, text.find('\n'));
    return driver->parse_options(clcc_split(text, ' '), operation);
}

uint32_t clcc_compiler::run_compile(llvm::StringRef source, const std::vector<std::string> &header_names,
                                    const std::vector<std::string> &header_texts)
{
    uint32_t status = 0;
    std::unique_ptr<clcc_frontend> frontend(clcc_frontend::create(*driver, &status));
    // A null front end with status 0 is a failure too, and is reported as
    // CLCC_STATUS_INVALID_BUILD_OPTIONS.
    if (status != 0 || !frontend) {
        clcc_log_stream_create(driver->build_log) << "encountered invalid build options";
        return status ? status : CLCC_STATUS_INVALID_BUILD_OPTIONS;
    }
    // Names and texts are paired by index up to the shorter list, so three names with two texts
    // register two headers.
    for (size_t i = 0; i < header_names.size() && i < header_texts.size(); ++i)
        frontend->add_virtual_file(header_names[i], header_texts[i]);
    frontend->set_main_source(source);
    if (!frontend->add_current_directory()) {
        clcc_log_stream_create(driver->build_log) << "Failed to open directory: ./";
        return CLCC_STATUS_INVALID_BUILD_OPTIONS;
    }
    return run_front_end(*frontend);
}

uint32_t clcc_compiler::run_front_end(clcc_frontend &frontend)
{
    const uint32_t status = frontend.run("", clcc_context_llvm(context), &module);
    // Past this point run_middle_end writes its own failure message, so the one below covers
    // front-end errors alone.
    if (status == 0)
        return run_middle_end();
    clcc_log_stream_create(driver->build_log) << "Compiler frontend failed (error code " << status << ")";
    return status;
}

uint32_t clcc_compiler::run_middle_end()
{
    if (!module) {
        clcc_log_stream_create(driver->build_log) << "Build called before compile.\n";
        return CLCC_STATUS_OUT_OF_RESOURCES;
    }
    // The status is held back until the end, so the inline marking and the optional dump to stderr
    // also happen when optimize fails.
    const uint32_t status = optimize();
    mark_always_inline();
    if (driver->codegen_flags & CLCC_CODEGEN_DUMP_LLVM)
        module->print(llvm::errs(), nullptr);
    if (status != 0)
        clcc_log_stream_create(driver->build_log) << "Compiler middle failed (error code " << status << ")";
    return status;
}

void clcc_compiler::mark_always_inline()
{
    if (module)
        kestrin_mark_always_inline(*module);
}

// Replaces module before any input is read, so an input that is this same object would lose its
// own module here. binary_kind is set on the two success paths and keeps its former value on
// failure.
uint32_t clcc_compiler::run_link(const std::vector<clcc_compiler *> &inputs)
{
    module.reset(new llvm::Module("Common module", clcc_context_llvm(context)));
    bool non_uniform = true;
    for (const clcc_compiler *input : inputs) {
        // The result takes the highest language version among this object and its inputs: 120
        // linked with 200 gives 200, which also changes the rule requires_uniform_work_groups
        // applies.
        if (input->driver->language_version > driver->language_version)
            driver->language_version = input->driver->language_version;
        // One input without the flag clears it for the whole result. With no inputs the starting
        // value true stands and the flag is set.
        non_uniform = non_uniform && (input->driver->workgroup_flags & CLCC_WORKGROUP_NON_UNIFORM);
    }
    if (non_uniform)
        driver->workgroup_flags |= CLCC_WORKGROUP_NON_UNIFORM;
    else
        driver->workgroup_flags &= (uint8_t)~CLCC_WORKGROUP_NON_UNIFORM;
    for (const clcc_compiler *input : inputs)
        if (const uint32_t status = link_modules(*input))
            return status;
    if (const uint32_t status = link_builtin_library(true))
        return status;
    // A library may still be linked with code that defines its open symbols, so the
    // undefined-symbol check is left to executables.
    if (driver->link_flags & CLCC_LINK_CREATE_LIBRARY) {
        binary_kind = CLCC_BINARY_LIBRARY;
        return 0;
    }
    const uint32_t status = check_undefined_symbols();
    if (status == 0) {
        binary_kind = CLCC_BINARY_EXECUTABLE;
        return 0;
    }
    clcc_log_stream_create(driver->build_log) << "Linking failed (error code " << status << ")";
    return status;
}

// The result stays owned by compiled_kernels, so the caller must not free it or use it after that
// map is cleared. On failure *out is not written and nothing is cached, so a later call runs the
// back end again.
uint32_t clcc_compiler::compiled_kernel(const std::string &name, clcc_binary_result **out)
{
    /* LLVM's shutdown is not registered at exit: other users of the shared
     * LLVM in the process (the application, another driver) still need it
     * then. */
    auto found = compiled_kernels.find(name);
    if (found != compiled_kernels.end()) {
        *out = found->second.get();
        return 0;
    }
    auto record = kernel_table.find(name);
    if (record == kernel_table.end()) {
        clcc_log_stream_create(driver->build_log) << "invalid kernel name '" << name << "'";
        return CLCC_STATUS_INVALID_KERNEL_NAME;
    }
    std::unique_ptr<clcc_binary_result> set = clcc_run_back_end(this, name, record->second.kernel_attributes);
    if (!set)
        return CLCC_STATUS_INVALID_PROGRAM_EXECUTABLE;
    const uint32_t status = set->run();
    // Three codes pass through unchanged, and any other failure is folded into
    // CLCC_STATUS_INVALID_PROGRAM_EXECUTABLE.
    if (status != 0)
        return status == CLCC_STATUS_OUT_OF_HOST_MEMORY || status == CLCC_STATUS_INVALID_PROGRAM_EXECUTABLE ||
                       status == CLCC_STATUS_INVALID_KERNEL_NAME
                   ? status
                   : CLCC_STATUS_INVALID_PROGRAM_EXECUTABLE;
    // The raw pointer is taken before the move, which leaves set null.
    clcc_binary_result *kept = set.get();
    compiled_kernels[name] = std::move(set);
    *out = kept;
    return 0;
}

// Tests each name in kernel_list against the cache that compiled_kernel fills. An empty list gives
// true.
bool clcc_compiler::all_kernels_compiled() const
{
    for (const char *name : kernel_list)
        if (!compiled_kernels.count(name))
            return false;
    return true;
}

uint32_t clcc_compiler::global_init_size(uint64_t *out)
{
    // The argument true lets the lookup find a variable with internal linkage. The size includes
    // alignment padding. Without a module or such a variable, the value already in
    // global_init_bytes is returned.
    if (module)
        if (const llvm::GlobalVariable *image = module->getGlobalVariable("__bifl_psv_const_init", true))
            global_init_bytes = module->getDataLayout().getTypeAllocSize(image->getValueType());
    *out = global_init_bytes;
    return 0;
}

bool clcc_compiler::requires_uniform_work_groups() const
{
    const bool non_uniform = (driver->workgroup_flags & CLCC_WORKGROUP_NON_UNIFORM) != 0;
    // From version 200 on, uniform groups must be asked for: with neither flag set, 200 gives
    // false while 120 gives true. The non-uniform flag gives false in both cases.
    if (driver->language_version >= 200)
        return (driver->workgroup_flags & CLCC_WORKGROUP_UNIFORM) && !non_uniform;
    return !non_uniform;
}
