/* The compiler object's kernel table, filled from the module's kernel list
 * and work-group metadata, and the scan that records which typed image
 * reads and writes each image argument of a kernel reaches. */
#include <string.h>

#include <set>
#include <utility>

#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_log.h"
#include "opencl/compiler/zuno_clcc_metadata.h"
#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

// A new name goes into the table and, when it has no dot, into the list as well; a known name only
// gets its record replaced, so the list never holds it twice. Callers may pass a temporary string,
// since nothing keeps a pointer into it.
void clcc_compiler::add_kernel(const std::string &name, const clcc_kernel_record &record)
{
    auto inserted = kernel_table.insert(std::make_pair(name, record));
    if (!inserted.second) {
        inserted.first->second = record;
        return;
    }
    // A name with a dot, such as "blur.part", stays out of the list but can still be looked up in
    // the table. Code that walks the list, like the image usage scan, does not see it.
    if (name.find('.') == std::string::npos) {
        try {
            // The list stores a pointer to the table's own key, not to the argument, so it is
            // valid only as long as that table entry exists.
            kernel_list.push_back(inserted.first->first.c_str());
        } catch (...) {
            kernel_table.erase(inserted.first); /* the table and the list stay in step */
            throw;
        }
    }
}

void clcc_compiler::clear_kernels()
{
    // The list goes first because its pointers lead into the keys that the second call frees.
    kernel_list.clear();
    kernel_table.clear();
}

const clcc_kernel_record &clcc_compiler::find_kernel(const std::string &name) const
{
    // An unknown name throws std::out_of_range here; nothing is inserted.
    return kernel_table.at(name);
}

namespace {

/* A work-group attribute of `count` integer operands: false (absent) when
 * the node is missing or an operand is not an integer constant. */
bool clccp_read_sizes(const llvm::Function &kernel, const char *kind, uint32_t count, uint64_t *values)
{
    const llvm::MDNode *node = clcc_get_function_md(kernel, kind);
    // A node with more operands than asked for is accepted, and the extra ones are ignored.
    if (!node || node->getNumOperands() < count)
        return false;
    // All operands are checked before the first is stored, so a false result leaves the caller's
    // values as they were.
    for (uint32_t i = 0; i < count; ++i)
        if (!llvm::mdconst::dyn_extract_or_null<llvm::ConstantInt>(node->getOperand(i).get()))
            return false;
    for (uint32_t i = 0; i < count; ++i)
        values[i] = clcc_md_int_operand(node, i);
    return true;
}

clcc_kernel_record clccp_kernel_record(const llvm::Function &kernel)
{
    // Everything starts at zero, so sizes whose attribute is absent read as 0 and the has_ flags
    // tell that apart from a given 0.
    clcc_kernel_record record = {};
    record.has_reqd_work_group_size = clccp_read_sizes(kernel, "reqd_work_group_size", 3, record.reqd_work_group_size);
    record.has_reqd_work_group_size_multiple =
        clccp_read_sizes(kernel, "reqd_work_group_size_multiple", 3, record.reqd_work_group_size_multiple);
    record.has_work_group_size_hint = clccp_read_sizes(kernel, "work_group_size_hint", 3, record.work_group_size_hint);
    // The reader writes 64-bit values, so the limit passes through a local before its low 32 bits
    // are stored; without the attribute it stays 0.
    uint64_t limit = 0;
    record.has_thread_limit_hint = clccp_read_sizes(kernel, "qxr_thread_limit_hint", 1, &limit);
    record.thread_limit_hint = (uint32_t)limit;
    const llvm::StringRef text = clcc_md_string_operand(clcc_get_function_md(kernel, "kernel_attributes"), 0);
    // An empty StringRef may carry a null data pointer, which std::string must not be given.
    record.kernel_attributes.assign(text.data() ? text.data() : "", text.size());
    return record;
}

} // namespace

// Fills the table from operand 0 of each entry in the module's kernel list. It returns 0 or
// CLCC_STATUS_LINK_FAILED, and both failing paths leave the table and the list empty.
uint32_t clcc_compiler::collect_kernel_attributes()
{
    const llvm::NamedMDNode *kernels = module ? clcc_get_kernels_node(*module) : nullptr;
    if (!kernels || kernels->getNumOperands() == 0) {
        // Having no kernels is an error only when a binary is to be emitted; otherwise it is a
        // warning and the table is left alone.
        if (!driver->has_emit(CLCC_EMIT_BINARY)) {
            clcc_log_stream_create_warning(driver->build_log) << "program contains no kernel information";
            return 0;
        }
        clcc_log_stream_create(driver->build_log) << "program contains no kernel information";
        clear_kernels();
        return CLCC_STATUS_LINK_FAILED;
    }
    for (const llvm::MDNode *entry : kernels->operands()) {
        // An entry with no operands, or whose first operand is null or not a value, is skipped,
        // while a value that is not a function fails the whole collection.
        const auto *reference = entry->getNumOperands() > 0
                                    ? llvm::dyn_cast_or_null<llvm::ValueAsMetadata>(entry->getOperand(0).get())
                                    : nullptr;
        if (!reference)
            continue;
        const auto *kernel = llvm::dyn_cast<llvm::Function>(reference->getValue());
        if (!kernel) {
            clcc_log_stream_create(driver->build_log) << "program contains invalid kernel information";
            clear_kernels();
            return CLCC_STATUS_LINK_FAILED;
        }
        add_kernel(kernel->getName().str(), clccp_kernel_record(*kernel));
    }
    return 0;
}

namespace {

/* The flag of `usage` that a typed image builtin sets, or null. The
 * integer names go first: "read_imagei" is not a part of "read_imageui". */
uint32_t *clccp_usage_flag(clcc_image_usage &usage, const std::string &name)
{
    struct flag_name {
        const char *read;
        const char *write;
        uint32_t clcc_image_usage::*flag;
    };
    static const flag_name names[] = {
        { "read_imagei", "write_imagei", &clcc_image_usage::int_used },
        { "read_imageui", "write_imageui", &clcc_image_usage::uint_used },
        { "read_imagef", "write_imagef", &clcc_image_usage::float_used },
        { "read_imageh", "write_imageh", &clcc_image_usage::half_used },
    };
    // Substring search over the demangled name: "write_imageui" matches the second row and yields
    // uint_used, while a name such as "get_image_width" matches none and yields null.
    for (const flag_name &entry : names)
        if (name.find(entry.read) != std::string::npos || name.find(entry.write) != std::string::npos)
            return &(usage.*entry.flag);
    return nullptr;
}

} // namespace

// Follows each image argument forward through helper calls and stack slots with a work list, and
// sets flags under the argument's position in the kernel.
uint32_t clcc_compiler::scan_image_usage()
{
    if (!module)
        return 0;
    for (const char *kernel_name : kernel_list) {
        llvm::Function *kernel = module->getFunction(kernel_name);
        if (!kernel)
            continue;
        /* Every (position, value) pair is followed once per kernel: two
         * image arguments, or two kernels, that reach one helper or one
         * slot of memory each get their flags, and recursion ends. */
        typedef std::pair<uint32_t, const llvm::Value *> item;
        std::set<item> visited;
        llvm::SmallVector<item, 16> work;
        // A pair seen before is dropped here, which bounds the work by positions times values.
        auto push = [&](uint32_t position, const llvm::Value *value) {
            if (visited.insert(item(position, value)).second)
                work.push_back(item(position, value));
        };
        for (const llvm::Argument &argument : kernel->args())
            if (clcc_is_image_type(argument.getType()))
                push(argument.getArgNo(), &argument);
        std::map<uint32_t, clcc_image_usage> *usages = nullptr;
        while (!work.empty()) {
            const item current = work.pop_back_val();
            // The kernel's entry is created with the first work item, so a kernel without image
            // arguments gets none, while an unused image argument still gets one with all flags 0.
            if (!usages)
                usages = &image_arg_usage[kernel_name];
            clcc_image_usage &usage = (*usages)[current.first]; /* all flags 0 when new */
            for (const llvm::User *user : current.second->users()) {
                if (const auto *call = llvm::dyn_cast<llvm::CallBase>(user)) {
                    // A call through a pointer has no function to look into and adds nothing.
                    const auto *callee = llvm::dyn_cast<llvm::Function>(call->getCalledOperand());
                    if (!callee)
                        continue;
                    clcc_demangled_name name;
                    // A callee whose name demangles is only matched against the typed image names
                    // and not entered; other callees are followed through their parameters.
                    if (clcc_demangle_function_name(callee, name)) {
                        if (uint32_t *flag = clccp_usage_flag(usage, name.name))
                            *flag = 1;
                        continue;
                    }
                    // Both counts bound the loop because a variadic call can pass more operands
                    // than the callee has parameters.
                    for (uint32_t i = 0; i < call->arg_size() && i < callee->arg_size(); ++i)
                        if (call->getArgOperand(i) == current.second) {
                            push(current.first, callee->getArg(i));
                            break;
                        }
                } else if (const auto *store = llvm::dyn_cast<llvm::StoreInst>(user)) {
                    // The slot takes over the position of the stored image. With argument 2 stored
                    // to a slot, the slot is followed, then each load from it, and a read_imagef
                    // of the loaded value sets float_used for position 2.
                    push(current.first, store->getPointerOperand());
                } else if (llvm::isa<llvm::LoadInst>(user)) {
                    push(current.first, user);
                }
            }
        }
    }
    return 0;
}

