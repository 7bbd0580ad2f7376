/* The builtin classification of the work-item analyses: the work-item
 * builtin table and its codes, the atomic and barrier tests, and the text
 * forms of a code. */
#include <algorithm>
#include <cstring>
#include <iterator>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc_bif_classes.h"
#include "opencl/compiler/zuno_clcc_names.h"

const clcc_bif_value_row clcc_bif_value_table[CLCC_BIF_VALUE_ROWS] = {
    { 0, "_Z12get_work_dimv", "get_work_dim", "bif.wd", 0 },
    { 1, "_Z15qxr_get_core_idv", "qxr_get_core_id", "bif.aci", 0 },
    { 2, "_Z19__get_printf_bufferv", "__get_printf_buffer", "bif.pbuf", 0 },
    { 3, "_Z12get_local_idj", "get_local_id", "bif.lid", 0 },
    { 4, "_Z13get_global_idj", "get_global_id", "bif.gid", 0 },
    { 5, "_Z14get_local_sizej", "get_local_size", "bif.lsz", 1 },
    { 6, "_Z15get_global_sizej", "get_global_size", "bif.gsz", 1 },
    { 7, "_Z17get_global_offsetj", "get_global_offset", "bif.goffs", 0 },
    { 8, "_Z12get_group_idj", "get_group_id", "bif.grpid", 0 },
    { 9, "_Z14get_num_groupsj", "get_num_groups", "bif.ng", 1 },
    { 10, "_Z20__get_first_local_idj", "__get_first_local_id", "bif.fli", 1 },
};

namespace {

const char *const clccp_atomic_names[] = {
#define CLCC_ATOMIC_BUILTIN_NAME(name) name,
#include "opencl/compiler/src/zuno_clcc_atomic_names.def"
};
static_assert(std::size(clccp_atomic_names) == CLCC_ATOMIC_BUILTIN_NAMES, "atomic builtin count");

/* The table's order: by length, then bytes. */
bool clccp_name_before(const char *entry, llvm::StringRef name)
{
    size_t length = std::strlen(entry);
    if (length != name.size())
        return length < name.size();
    return std::memcmp(entry, name.data(), length) < 0;
}

bool clccp_equals(llvm::StringRef name, const char *candidate)
{
    return name == llvm::StringRef(candidate);
}

bool clccp_in_rows(llvm::StringRef name, uint32_t first, uint32_t last)
{
    for (uint32_t slot = first; slot <= last; ++slot) {
        const clcc_bif_value_row &row = clcc_bif_value_table[slot];
        if (clccp_equals(name, row.plain) || clccp_equals(name, row.mangled) || clccp_equals(name, row.short_name))
            return true;
    }
    return false;
}

bool clccp_valid_code(uint32_t code)
{
    return code < CLCC_BIF_VALUE_CODES && (code >> 2) < CLCC_BIF_VALUE_ROWS &&
           ((code >> 2) >= CLCC_BIF_FIRST_DIM_ROW || (code & 3) == 0);
}

} // namespace

/* StringRef's equality compares the lengths first, so each candidate of
 * another length costs one comparison. */
bool clcc_is_thread_id_builtin_name(const char *name, size_t length)
{
    return clccp_in_rows(llvm::StringRef(name, length), 3, 4);
}

bool clcc_is_work_size_builtin_name(const char *name, size_t length)
{
    return clccp_in_rows(llvm::StringRef(name, length), 5, 6);
}

bool clcc_is_atomic_builtin_name(const char *name, size_t length)
{
    llvm::StringRef key(name, length);
    const char *const *end = std::end(clccp_atomic_names);
    const char *const *found = std::lower_bound(std::begin(clccp_atomic_names), end, key, clccp_name_before);
    return found != end && key == llvm::StringRef(*found);
}

bool clcc_is_thread_id_or_atomic_builtin_name(const char *name, size_t length)
{
    return clcc_is_thread_id_builtin_name(name, length) || clcc_is_atomic_builtin_name(name, length);
}

const char *const *clcc_atomic_builtin_names()
{
    return clccp_atomic_names;
}

clcc_bif_value_set clcc_bif_value_set_of_call(const llvm::Function &callee, const llvm::Instruction *call)
{
    clcc_bif_value_set set(CLCC_BIF_VALUE_CODES);
    llvm::StringRef name = callee.getName();
    for (const clcc_bif_value_row &row : clcc_bif_value_table) {
        if (!clccp_equals(name, row.mangled))
            continue;
        uint32_t dim = 0;
        if (row.slot >= CLCC_BIF_FIRST_DIM_ROW) {
            dim = 3;
            const auto *c = llvm::dyn_cast_or_null<llvm::CallInst>(call);
            const auto *value = c && c->arg_size() > 0 ? llvm::dyn_cast<llvm::ConstantInt>(c->getArgOperand(0))
                                                       : nullptr;
            if (value && value->getValue().getActiveBits() <= 64 && value->getZExtValue() <= 2)
                dim = static_cast<uint32_t>(value->getZExtValue());
        }
        set.set(row.slot * 4 + dim);
        break;
    }
    return set;
}

bool clcc_bif_value_set_has_id_in_dim(const clcc_bif_value_set &set, uint32_t dim)
{
    if (dim > 3)
        return false;
    for (uint32_t slot = CLCC_BIF_FIRST_DIM_ROW; slot < CLCC_BIF_VALUE_ROWS; ++slot) {
        uint32_t code = slot * 4 + dim;
        if (code < set.size() && set.test(code))
            return true;
    }
    return false;
}

bool clcc_bif_value_set_varies_in_dim(const clcc_bif_value_set &set, uint32_t dim)
{
    auto has = [&set](uint32_t code) { return code < set.size() && set.test(code); };
    return (dim < 3 && (has(3 * 4 + dim) || has(4 * 4 + dim))) || has(3 * 4 + 3) || has(4 * 4 + 3);
}

void clcc_bif_value_set_print(const clcc_bif_value_set &set, llvm::raw_ostream &out)
{
    if (set.none()) {
        out << "Unknown";
        return;
    }
    auto has = [&set](uint32_t code) { return code < set.size() && set.test(code); };
    bool first = true;
    for (const clcc_bif_value_row &row : clcc_bif_value_table) {
        uint32_t base = row.slot * 4;
        bool takes_dim = row.slot >= CLCC_BIF_FIRST_DIM_ROW;
        bool present = takes_dim ? has(base) || has(base + 1) || has(base + 2) || has(base + 3) : has(base);
        if (!present)
            continue;
        if (!first)
            out << " | ";
        first = false;
        out << row.plain;
        if (!takes_dim)
            continue;
        out << '<';
        bool first_dim = true;
        for (uint32_t dim = 0; dim < 4; ++dim) {
            if (!has(base + dim))
                continue;
            if (!first_dim)
                out << ',';
            first_dim = false;
            out << dim;
        }
        out << '>';
    }
}

void clcc_bif_value_set_dump(const clcc_bif_value_set &set)
{
    clcc_bif_value_set_print(set, llvm::errs());
    llvm::errs() << '\n';
}

std::string clcc_bif_value_code_name(uint32_t code)
{
    if (!clccp_valid_code(code))
        return std::string();
    std::string text = clcc_bif_value_table[code >> 2].plain;
    if (code >= CLCC_BIF_FIRST_DIM_ROW * 4)
        text += "<" + std::to_string(code & 3) + ">";
    return text;
}

std::string clcc_bif_value_code_short_name(uint32_t code)
{
    if (!clccp_valid_code(code))
        return std::string();
    std::string text = clcc_bif_value_table[code >> 2].short_name;
    if (code >= CLCC_BIF_FIRST_DIM_ROW * 4)
        text += "." + std::to_string(code & 3);
    return text;
}

uint32_t clcc_bif_value_code_flag(uint32_t code)
{
    return clccp_valid_code(code) ? clcc_bif_value_table[code >> 2].flag : 0;
}

/* The dimension character is taken as an offset from '0' without being
 * checked for a digit; a result outside the table's codes is refused. */
uint32_t clcc_bif_value_code_parse(const char *name, size_t length)
{
    if (!name || length == 0)
        return CLCC_BIF_VALUE_CODE_NONE;
    llvm::StringRef text(name, length);
    for (uint32_t slot = 0; slot < CLCC_BIF_FIRST_DIM_ROW; ++slot)
        if (clccp_equals(text, clcc_bif_value_table[slot].short_name) ||
            clccp_equals(text, clcc_bif_value_table[slot].plain))
            return slot * 4;
    if (length < 3)
        return CLCC_BIF_VALUE_CODE_NONE;
    bool bracketed = text.back() == '>';
    char dim_char = bracketed ? text[length - 2] : text[length - 1];
    llvm::StringRef base = text.drop_back(bracketed ? 3 : 2);
    for (uint32_t slot = CLCC_BIF_FIRST_DIM_ROW; slot < CLCC_BIF_VALUE_ROWS; ++slot) {
        const clcc_bif_value_row &row = clcc_bif_value_table[slot];
        if (!clccp_equals(base, row.plain) && !clccp_equals(base, row.short_name))
            continue;
        int64_t code = static_cast<int64_t>(slot) * 4 + (static_cast<int64_t>(dim_char) - '0');
        if (code < 0 || code >= CLCC_BIF_VALUE_CODES)
            return CLCC_BIF_VALUE_CODE_NONE;
        return static_cast<uint32_t>(code);
    }
    return CLCC_BIF_VALUE_CODE_NONE;
}

bool clcc_is_barrier_function(const llvm::Function &function)
{
    clcc_demangled_name name;
    return clcc_demangle_function_name(&function, name) && name.name == "barrier";
}

bool clcc_is_barrier_call(const llvm::Instruction &instruction)
{
    const auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction);
    if (!call)
        return false;
    const auto *callee = llvm::dyn_cast<llvm::Function>(call->getCalledOperand()->stripPointerCasts());
    return !callee || clcc_is_barrier_function(*callee);
}

namespace {

bool clccp_shared_address_space(const llvm::Value *pointer)
{
    llvm::Type *type = pointer->getType()->getScalarType();
    auto *pointer_type = llvm::dyn_cast<llvm::PointerType>(type);
    if (!pointer_type)
        return false;
    unsigned space = pointer_type->getAddressSpace();
    return space == 1 || space == 3;
}

} // namespace

bool clcc_is_shared_memory_access(const llvm::Instruction &instruction)
{
    if (const auto *load = llvm::dyn_cast<llvm::LoadInst>(&instruction))
        return load->isVolatile() || clccp_shared_address_space(load->getPointerOperand());
    if (const auto *store = llvm::dyn_cast<llvm::StoreInst>(&instruction))
        return store->isVolatile() || clccp_shared_address_space(store->getPointerOperand());
    if (const auto *rmw = llvm::dyn_cast<llvm::AtomicRMWInst>(&instruction))
        return rmw->isVolatile();
    return false;
}

/* Erasing a global drops the uses its initialiser made, which may leave
 * another constant unused: scan again until a scan erases nothing. */
void clcc_remove_unused_constant_globals(llvm::Module &module)
{
    bool erased = true;
    while (erased) {
        erased = false;
        for (auto it = module.global_begin(); it != module.global_end();) {
            llvm::GlobalVariable &global = *it++;
            if (global.isConstant() && global.use_empty() && global.getType()->getAddressSpace() == 2) {
                global.eraseFromParent();
                erased = true;
            }
        }
    }
}
