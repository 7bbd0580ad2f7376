/* Mangled names of OpenCL C builtins: the plain name and a coarse class of
 * each parameter read from a name as clang mangles it (Itanium rules), and
 * the few encoders the middle end uses to name another builtin.
 *
 * The reader is not a general demangler: it reads what builtin names use,
 * in one pass, and never looks past the end of the name. */
#ifndef ZUNO_CLCC_NAMES_H
#define ZUNO_CLCC_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringRef.h>

namespace llvm {
class Function;
class Type;
} // namespace llvm

/* The class of one parameter. A vector has its element's class. */
enum clcc_param_code : uint32_t {
    CLCC_PARAM_OTHER = 0,    /* signed integers, floats, half, pointers, ... */
    CLCC_PARAM_UNSIGNED = 1, /* unsigned integer scalar: h, t, j, m, y */
    CLCC_PARAM_IMAGE1D = 2,  /* each image kind in its _ro, _wo and _rw forms */
    CLCC_PARAM_IMAGE1D_ARRAY = 3,
    CLCC_PARAM_IMAGE1D_BUFFER = 4,
    CLCC_PARAM_IMAGE2D = 5,
    CLCC_PARAM_IMAGE2D_ARRAY = 6,
    CLCC_PARAM_IMAGE2D_DEPTH = 7,
    CLCC_PARAM_IMAGE2D_ARRAY_DEPTH = 8,
    CLCC_PARAM_IMAGE3D = 9,
};

/* What the reader found; the caller owns it. */
struct clcc_demangled_name {
    std::string name;            /* the plain name */
    std::vector<uint32_t> param_codes; /* clcc_param_code of each parameter read */
};

/* The unread rest of a mangled name. */
struct clcc_mangled_cursor {
    const char *text;
    size_t length;
};

/* The substitution candidates of one name, by their classes. */
typedef llvm::SmallVector<uint32_t, 16> clcc_substitutions;

/* Reads the function's name: true with the plain name set and one code per
 * parameter appended (to what `out` held) for a complete mangled name; true
 * with the whole name and no codes for a name that begins with "__"; false
 * for any other name, a name cut short, one whose lengths run past its end
 * or one whose types nest deeper than any builtin's. A mangled name without a plain name ("_Z" alone) gives true with
 * the name left as it was. Codes read before a failure stay in `out`. No
 * function gives false. */
bool clcc_demangle_function_name(const llvm::Function *function, clcc_demangled_name &out);
/* The same for a name held as text. */
bool clcc_demangle_name(llvm::StringRef mangled, clcc_demangled_name &out);
/* Reads one parameter type and returns its code, recording substitution
 * candidates in `table`. A type cut short is not read: the cursor stays
 * where it was (and 0 is returned). */
uint32_t clcc_demangle_type(clcc_mangled_cursor &cursor, clcc_substitutions &table);
/* Reads the leading decimal digits (none: 0 and nothing read); the value
 * keeps its low 32 bits. */
uint32_t clcc_consume_number(clcc_mangled_cursor &cursor);

/* "_Z", the decimal length of the name, the name. */
std::string clcc_mangle_prefix(llvm::StringRef name);
/* The mangled name given the new plain name: clcc_mangle_prefix(new_name)
 * and the mangled name after as many characters as clcc_mangle_prefix
 * (old_name) has. Throws std::out_of_range when the mangled name is
 * shorter than that. */
std::string clcc_rename_mangled(llvm::StringRef old_name, llvm::StringRef mangled, llvm::StringRef new_name);
/* The mangled name of `name` over scalar and vector integer and floating
 * parameter types as clang writes it. codes[i] is the parameter's class as
 * the reader gives it: CLCC_PARAM_UNSIGNED chooses the unsigned letter of
 * an integer (missing codes: signed). Other types write nothing. */
std::string clcc_mangle_function(llvm::StringRef name, llvm::ArrayRef<llvm::Type *> parameters,
                                 llvm::ArrayRef<uint32_t> codes);

#endif
