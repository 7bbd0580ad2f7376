/* The compiler object's operations as the runtime calls them: each takes
 * the compiler context's lock for its whole run and catches every
 * exception at its boundary, with a line in the build log and a status,
 * since an exception must never reach the runtime's C code. */
#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Mutex.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_binary.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_log.h"
#include "opencl/compiler/zuno_clcc_metadata.h"

namespace {

/* Files a message of the exception guard; a log that cannot take it any
 * more loses it. */
void clccp_guard_message(clcc_compiler *compiler, const char *text)
{
    // This runs inside clccp_locked's catch handlers, so an exception leaving here would escape
    // that guard and reach the runtime. It is swallowed instead, and the status alone reports the
    // failure.
    try {
        clcc_log_stream message = clcc_log_stream_create(compiler->driver->build_log);
        message << text;
        clcc_log_stream_release(message);
    } catch (...) {
    }
}

/* Runs `body` under the lock `lock` (none: unlocked) with the exception
 * guard: bad_alloc gives "Out of memory" and 2, anything else "Internal
 * compiler error" and `other`. The lock is held through a reference of its
 * own, so it outlives a body that destroys the compiler naming it. */
template <typename Body>
uint32_t clccp_locked(std::shared_ptr<llvm::sys::Mutex> lock, clcc_compiler *log_owner, uint32_t other, Body body)
{
    // Declared outside the try block, so the lock is still held while a handler writes to the
    // build log. It is released on return, before the `lock` parameter drops its reference to the
    // mutex.
    std::unique_lock<llvm::sys::Mutex> held;
    if (lock)
        held = std::unique_lock<llvm::sys::Mutex>(*lock);
    try {
        return body();
    } catch (const std::bad_alloc &) {
        // Creation and destruction pass no log owner: there is no compiler yet, or it is being
        // deleted. The status is then the whole report.
        if (log_owner)
            clccp_guard_message(log_owner, "Out of memory");
        return CLCC_STATUS_OUT_OF_HOST_MEMORY;
    } catch (...) {
        if (log_owner)
            clccp_guard_message(log_owner, "Internal compiler error");
        return other;
    }
}

// The usual entry for operations on an existing compiler: its own lock, its own log. `compiler` is
// dereferenced before the guard is in place, so it must not be null.
template <typename Body> uint32_t clccp_operation(clcc_compiler *compiler, uint32_t other, Body body)
{
    return clccp_locked(compiler->lock, compiler, other, body);
}

} // namespace

// On any failure `*out` stays null: it is cleared first and assigned only once the constructor has
// finished. A null context is reported as out of host memory.
uint32_t clcc_compiler_create(uint32_t target_kind, uint32_t address_bits, uint32_t gpu_id, clcc_context *context,
                              clcc_compiler **out)
{
    *out = nullptr;
    if (!context)
        return CLCC_STATUS_OUT_OF_HOST_MEMORY;
    std::shared_ptr<llvm::sys::Mutex> lock;
    // The lock comes from the context because no compiler holds one yet. Fetching it happens
    // before clccp_locked can guard anything, so it needs a handler of its own.
    try {
        lock = clcc_context_lock(context);
    } catch (...) {
        return CLCC_STATUS_OUT_OF_HOST_MEMORY;
    }
    return clccp_locked(lock, nullptr, CLCC_STATUS_OUT_OF_HOST_MEMORY, [&]() -> uint32_t {
        // A GPU id of 0 selects the default; any other value is passed on unchanged.
        const uint32_t gpu = gpu_id ? gpu_id : CLCC_DEFAULT_GPU_ID;
        if (target_kind != CLCC_TARGET_KIND_GPU || (address_bits != 32 && address_bits != 64))
            return CLCC_STATUS_INVALID_BUILD_OPTIONS;
        *out = new clcc_compiler(context, clcc_target_for_gpu((int32_t)target_kind, (int32_t)address_bits, gpu));
        return 0;
    });
}

void clcc_compiler_destroy(clcc_compiler *compiler)
{
    if (!compiler)
        return;
    std::shared_ptr<llvm::sys::Mutex> lock = compiler->lock;
    // The log owner is null because the build log is reached through the compiler, which the body
    // deletes. The status is dropped, as the caller gets none.
    clccp_locked(lock, nullptr, 0, [&]() -> uint32_t {
        delete compiler;
        return 0;
    });
}

// With a source, compiles it together with the headers. With a null source the headers are ignored
// and run_middle_end works on what the compiler already holds.
uint32_t clcc_compile(clcc_compiler *compiler, const char *source, const char *options, uint32_t header_count,
                      const char *const *header_sources, const char *const *header_names)
{
    return clccp_operation(compiler, CLCC_STATUS_COMPILE_FAILED, [&]() -> uint32_t {
        uint32_t status = compiler->set_options(options, CLCC_OPERATION_COMPILE);
        if (status != 0)
            return status;
        // Set only once the options are accepted, so rejected options leave the earlier kind in
        // place. A compile that fails later has already changed it.
        compiler->binary_kind = CLCC_BINARY_COMPILED_OBJECT;
        if (source) {
            std::vector<std::string> names, texts;
            for (uint32_t i = 0; i < header_count; ++i) {
                // A std::string must not be built from a null pointer, so a null entry becomes an
                // empty string. Both vectors grow together, which keeps text i paired with name i.
                texts.push_back(header_sources[i] ? header_sources[i] : "");
                names.push_back(header_names[i] ? header_names[i] : "");
            }
            status = compiler->run_compile(source, names, texts);
        } else {
            status = compiler->run_middle_end();
        }
        return status;
    });
}

// With a source, compiles, links the builtin library and checks for undefined symbols, stopping at
// the first nonzero status. Without one, it starts at the library link, on what the compiler
// already holds.
uint32_t clcc_build(clcc_compiler *compiler, const char *source, const char *options)
{
    return clccp_operation(compiler, CLCC_STATUS_BUILD_FAILED, [&]() -> uint32_t {
        uint32_t status = compiler->set_options(options, CLCC_OPERATION_BUILD);
        if (status != 0)
            return status;
        compiler->binary_kind = CLCC_BINARY_EXECUTABLE;
        if (source) {
            status = compiler->run_compile(source, {}, {});
            if (status == 0)
                status = compiler->link_builtin_library(true);
            if (status == 0)
                status = compiler->check_undefined_symbols();
        } else {
            status = compiler->link_builtin_library_and_optimize(true);
            // Runs whatever the link returned; only the symbol check after it depends on success.
            compiler->mark_always_inline();
            if (status == 0)
                status = compiler->check_undefined_symbols();
        }
        // The steps report their own compile or link failure, but a caller of build gets the one
        // build status for both. Other codes, such as out of host memory, pass through unchanged.
        if (status == CLCC_STATUS_LINK_FAILED || status == CLCC_STATUS_COMPILE_FAILED)
            status = CLCC_STATUS_BUILD_FAILED;
        return status;
    });
}

// `*out_kind` is written once the options are accepted, even if the link then fails; rejected
// options leave it untouched. Unlike compile and build, no kind is set here: the value is whatever
// binary_kind holds after run_link.
uint32_t clcc_link(clcc_compiler *compiler, const char *options, uint32_t count, clcc_compiler *const *inputs,
                   uint32_t *out_kind)
{
    return clccp_operation(compiler, CLCC_STATUS_LINK_FAILED, [&]() -> uint32_t {
        const uint32_t accepted = compiler->set_options(options, CLCC_OPERATION_LINK);
        if (accepted != 0)
            return accepted;
        // Copies the pointers only; the input compilers stay the caller's and must live through
        // the call.
        const std::vector<clcc_compiler *> list(inputs, inputs + count);
        const uint32_t status = compiler->run_link(list);
        *out_kind = compiler->binary_kind;
        return status;
    });
}

// Hands out kernel_list's own array, not a copy. It can be used only until that list changes or
// the compiler is destroyed, and the lock no longer covers it after the return.
uint32_t clcc_get_kernel_names(clcc_compiler *compiler, uint32_t *count, const char *const **names)
{
    return clccp_operation(compiler, CLCC_STATUS_INVALID_PROGRAM, [&]() -> uint32_t {
        *count = (uint32_t)compiler->kernel_list.size();
        *names = compiler->kernel_list.data();
        return 0;
    });
}

uint32_t clcc_get_global_init_size(clcc_compiler *compiler, uint64_t *size)
{
    return clccp_operation(compiler, CLCC_STATUS_INVALID_PROGRAM,
                           [&]() -> uint32_t { return compiler->global_init_size(size); });
}

uint32_t clcc_get_kernel(clcc_compiler *compiler, const char *name, clcc_binary_result **out)
{
    *out = nullptr;
    // A null name is looked up as the empty string, since compiled_kernel is given text in either
    // case.
    return clccp_operation(compiler, CLCC_STATUS_INVALID_PROGRAM,
                           [&]() -> uint32_t { return compiler->compiled_kernel(name ? name : "", out); });
}

namespace {

/* Fills `out` from the kernel's argument metadata; the first record missing
 * makes it invalid, keeping what was read. */
void clccp_arg_info(const clcc_compiler *compiler, const char *name, uint32_t index, clcc_kernel_arg_info *out)
{
    out->valid = 1;
    const llvm::Function *kernel = compiler->module && name ? compiler->module->getFunction(name) : nullptr;
    if (!kernel) {
        out->valid = 0;
        return;
    }
    // Gives null both when the metadata kind is absent and when `index` is past its operands.
    // Either clears `valid`, and the caller returns at the first null, so fields are filled
    // strictly in the order below.
    auto record = [&](const char *kind) -> const llvm::MDNode * {
        const llvm::MDNode *node = clcc_get_function_md(*kernel, kind);
        if (!node || index >= node->getNumOperands())
            out->valid = 0;
        return out->valid ? node : nullptr;
    };
    const llvm::MDNode *node = record("kernel_arg_name");
    if (!node)
        return;
    // The characters are not copied: `name`, like `type_name` below, points to storage that `out`
    // does not own.
    out->name = clcc_md_string_operand(node, index).data();
    if (!(node = record("kernel_arg_type")))
        return;
    const llvm::StringRef type = clcc_md_string_operand(node, index);
    out->type_name = type.data();
    // Decided by the spelling alone: "float*" counts as a pointer, "int" does not. The qualifier
    // bits below depend on it.
    const bool pointer = type.endswith("*");
    if (!(node = record("kernel_arg_access_qual")))
        return;
    const llvm::StringRef access = clcc_md_string_operand(node, index);
    // Anything but the three access words gives 3, so "none" does too.
    out->access_qualifier = access == "read_only" ? 0 : access == "write_only" ? 1 : access == "read_write" ? 2 : 3;
    if (!(node = record("kernel_arg_addr_space")))
        return;
    out->address_space = (uint32_t)clcc_md_int_operand(node, index);
    if (!(node = record("kernel_arg_type_qual")))
        return;
    llvm::SmallVector<llvm::StringRef, 4> words;
    // An empty text splits into one empty word, which matches nothing. "const volatile" on a
    // "float*" argument adds 1 and 4, giving 5; on an "int" it adds nothing. The bits are OR-ed
    // into the field, so it must be zero on entry.
    clcc_md_string_operand(node, index).split(words, ' ');
    /* const, restrict and volatile qualify what a pointer points to. */
    for (llvm::StringRef word : words) {
        if (word == "const" && pointer)
            out->type_qualifiers |= 1;
        else if (word == "restrict" && pointer)
            out->type_qualifiers |= 2;
        else if (word == "volatile" && pointer)
            out->type_qualifiers |= 4;
        else if (word == "pipe")
            out->type_qualifiers |= 8;
    }
}

} // namespace

void clcc_get_kernel_arg_info(clcc_compiler *compiler, const char *name, uint32_t index, clcc_kernel_arg_info *out)
{
    const uint32_t status = clccp_operation(compiler, 1, [&]() -> uint32_t {
        clccp_arg_info(compiler, name, index, out);
        return 0;
    });
    // An exception can strike after `valid` was set to 1. The function returns nothing, so
    // clearing the flag is how the caller learns of it.
    if (status != 0)
        out->valid = 0;
}

// Without a set or a current entry in it, `*out` is left as it was.
uint32_t clcc_get_kernel_descriptor(clcc_binary_result *set, clcc_binary_record *out)
{
    if (!set || !set->current())
        return CLCC_STATUS_OUT_OF_HOST_MEMORY;
    *out = set->current()->bytes();
    return 0;
}

uint32_t clcc_query_kernel_set(clcc_binary_result *set, uint64_t argument, const clcc_request_record *request,
                               clcc_launch_record *out)
{
    // Cleared first, so fields that describe does not fill read as zero. An exception and a false
    // result give the same status, and neither adds a log line.
    memset(out, 0, sizeof(*out));
    try {
        return set->describe(argument, *request, out) ? 0 : CLCC_STATUS_OUT_OF_HOST_MEMORY;
    } catch (...) {
        return CLCC_STATUS_OUT_OF_HOST_MEMORY;
    }
}

uint32_t clcc_query_kernel_set_for_request(clcc_binary_result *set, uint64_t argument,
                                           const clcc_request_record *request, clcc_launch_record *out)
{
    memset(out, 0, sizeof(*out));
    try {
        return set->describe_for_request(argument, *request, out) ? 0 : CLCC_STATUS_OUT_OF_HOST_MEMORY;
    } catch (...) {
        return CLCC_STATUS_OUT_OF_HOST_MEMORY;
    }
}

// Looks up the kernel name first, then the argument index within that kernel. A miss at either
// level gives the same status and leaves `out` untouched; on success `out` needs room for a whole
// clcc_image_usage.
uint32_t clcc_get_image_arg_usage(clcc_compiler *compiler, const char *name, uint32_t index, void *out)
{
    auto kernel = compiler->image_arg_usage.find(name ? name : "");
    if (kernel == compiler->image_arg_usage.end())
        return CLCC_STATUS_OUT_OF_RESOURCES;
    auto argument = kernel->second.find(index);
    if (argument == kernel->second.end())
        return CLCC_STATUS_OUT_OF_RESOURCES;
    memcpy(out, &argument->second, sizeof(clcc_image_usage));
    return 0;
}

const char *clcc_get_build_log(clcc_compiler *compiler)
{
    // The stream may still buffer text, so it is flushed before log_text is read. The returned
    // pointer belongs to log_text and holds only until that string changes.
    compiler->driver->log_stream.flush();
    return compiler->driver->log_text.c_str();
}

bool clcc_requires_uniform_work_groups(const clcc_compiler *compiler)
{
    return compiler->requires_uniform_work_groups();
}

clcc_compiler *clcc_kernel_set_compiler(const clcc_binary_result *set)
{
    return set->compiler;
}

const char *clcc_kernel_set_attributes(const clcc_binary_result *set)
{
    return set->data();
}

uint32_t clcc_patch_relocations(const clcc_target_key *target, const clcc_relocation *relocations, uint32_t count,
                                uint64_t address, uint8_t *code, uint32_t size)
{
    // No code means nothing to patch, which counts as success.
    if (!code)
        return 0;
    return kestrin_apply_relocations(*target, relocations, count, address, code, size);
}

uint32_t clcc_get_binary(clcc_compiler *compiler, uint64_t *size, const uint8_t **bytes)
{
    *size = 0;
    *bytes = nullptr;
    return clccp_operation(compiler, CLCC_STATUS_INVALID_BINARY,
                           [&]() -> uint32_t { return compiler->get_binary(size, bytes); });
}

// An exception while reading the bytes is reported as an invalid binary, except for bad_alloc,
// which keeps its own status.
uint32_t clcc_load_binary(clcc_compiler *compiler, const uint8_t *bytes, uint64_t length, uint32_t *kind)
{
    return clccp_operation(compiler, CLCC_STATUS_INVALID_BINARY,
                           [&]() -> uint32_t { return compiler->load_binary(bytes, length, kind); });
}

uint32_t clcc_load_builtin_kernels(clcc_compiler *compiler, const char *names)
{
    return clccp_operation(compiler, CLCC_STATUS_INVALID_BINARY, [&]() -> uint32_t {
        std::set<std::string> wanted;
        llvm::StringRef rest = names ? names : "";
        for (;;) {
            std::pair<llvm::StringRef, llvm::StringRef> piece = rest.split(';');
            wanted.insert(piece.first.str());
            // Splitting "a;b" gives "a" and "b", then "b" and a null rest, which ends the loop.
            // After "a;" the rest is empty but not null, so one more round adds an empty name.
            // Null or empty `names` also gives one empty name, and repeated names collapse in the
            // set.
            if (piece.second.data() == nullptr) /* no further ';' */
                break;
            rest = piece.second;
        }
        const clcc_target &target = compiler->driver->target;
        // The embedded container serves 64-bit GPU targets only, and its pointer may be null; both
        // are checked before it is opened.
        if (target.target_kind != CLCC_TARGET_KIND_GPU || target.address_bits != 64 || !clccp_builtin_kernels)
            return CLCC_STATUS_INVALID_BINARY;
        std::unique_ptr<clcc_binary> container = clcc_binary_open(
            clccp_builtin_kernels, clccp_builtin_kernels_size, clcc_context_llvm(compiler->context));
        if (!container)
            return CLCC_STATUS_INVALID_BINARY;
        // The container and the name set are lent for this call; both are freed when the body
        // returns.
        return compiler->restore_binary(container.get(), &wanted);
    });
}
