/* The builtin-name reader and its encoders. Names come from clang 14's
 * Itanium mangler in OpenCL mode; where the reader keeps substitution
 * candidates it keeps them as that mangler counts them, so "S<n>_" names
 * the parameter the front end meant. */
#include <algorithm>

#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Type.h>

#include "opencl/compiler/zuno_clcc_names.h"

typedef clcc_mangled_cursor clccp_cursor;

static inline bool clccp_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static inline bool clccp_at(const clccp_cursor &c, char ch)
{
    return c.length != 0 && c.text[0] == ch;
}

static inline bool clccp_at_digit(const clccp_cursor &c)
{
    return c.length != 0 && clccp_is_digit(c.text[0]);
}

static inline void clccp_skip(clccp_cursor &c, size_t n)
{
    c.text += n;
    c.length -= n;
}

/* Reads decimal digits into a 64-bit value; *fits is false when the number
 * does not fit 32 bits. */
static uint64_t clccp_consume_digits(clccp_cursor &c, bool *fits)
{
    uint64_t value = 0;
    *fits = true;
    while (clccp_at_digit(c)) {
        value = value * 10 + (uint64_t)(c.text[0] - '0');
        if (value > UINT32_MAX)
            *fits = false;
        clccp_skip(c, 1);
    }
    return value;
}

uint32_t clcc_consume_number(clcc_mangled_cursor &cursor)
{
    bool fits;
    return (uint32_t)clccp_consume_digits(cursor, &fits);
}

/* A length and that many characters: false, nothing read, when the length
 * is missing or runs past the end of the name. */
static bool clccp_take_counted(clccp_cursor &c, llvm::StringRef *out)
{
    const clccp_cursor start = c;
    bool fits;
    const uint64_t n = clccp_consume_digits(c, &fits);
    if (c.text == start.text || !fits || n > c.length) {
        c = start;
        return false;
    }
    *out = llvm::StringRef(c.text, (size_t)n);
    clccp_skip(c, (size_t)n);
    return true;
}

/* The code of a named type: images by kind, whatever their access. */
static uint32_t clccp_named_type_code(llvm::StringRef name)
{
    static const char *const kinds[] = {
        "1d", "1d_array", "1d_buffer", "2d", "2d_array", "2d_depth", "2d_array_depth", "3d",
    };
    if (!name.consume_front("ocl_image") || name.size() < 3)
        return CLCC_PARAM_OTHER;
    const llvm::StringRef access = name.take_back(3);
    if (access != "_ro" && access != "_wo" && access != "_rw")
        return CLCC_PARAM_OTHER;
    name = name.drop_back(3);
    for (uint32_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k)
        if (name == kinds[k])
            return CLCC_PARAM_IMAGE1D + k;
    return CLCC_PARAM_OTHER;
}

/* A substitution's sequence number: base-36 digits and '_' ("S_" is entry
 * 0, "S<n>_" entry n + 1). False when the text is not one. */
static bool clccp_take_seq_id(clccp_cursor &c, size_t *entry)
{
    const clccp_cursor start = c;
    uint64_t value = 0;
    bool any = false;
    while (c.length != 0) {
        const char ch = c.text[0];
        unsigned digit;
        if (clccp_is_digit(ch))
            digit = (unsigned)(ch - '0');
        else if (ch >= 'A' && ch <= 'Z')
            digit = (unsigned)(ch - 'A') + 10;
        else
            break;
        value = value * 36 + digit;
        if (value > UINT32_MAX) {
            c = start;
            return false;
        }
        any = true;
        clccp_skip(c, 1);
    }
    if (!clccp_at(c, '_')) {
        c = start;
        return false;
    }
    clccp_skip(c, 1);
    *entry = any ? (size_t)value + 1 : 0;
    return true;
}

/* Types nest (pointers, vectors); builtin names nest a few levels. A name
 * nested deeper is refused rather than read on an ever deeper stack. */
#define CLCCP_MAX_NESTING 64u

static bool clccp_read_type(clccp_cursor &c, clcc_substitutions &table, uint32_t *code, unsigned depth);

/* A builtin type's letter: the unsigned integers are h, t, j, m and y. */
static uint32_t clccp_letter_code(char letter)
{
    switch (letter) {
    case 'h':
    case 't':
    case 'j':
    case 'm':
    case 'y':
        return CLCC_PARAM_UNSIGNED;
    default:
        return CLCC_PARAM_OTHER;
    }
}

/* A pointer after its "P": qualifiers, then the pointee. The mangler counts
 * the qualified pointee (always qualified in OpenCL: at least by its address
 * space) and the pointer as candidates, and before them one for each vendor
 * qualifier that is not an address space (an _Atomic pointee). A
 * substitution naming the pointee has the pointee's code; one naming the
 * pointer is a pointer. */
static bool clccp_read_pointer(clccp_cursor &c, clcc_substitutions &table, uint32_t *code, unsigned depth)
{
    unsigned type_qualifiers = 0;
    for (;;) {
        if (clccp_at(c, 'r') || clccp_at(c, 'V') || clccp_at(c, 'K')) {
            clccp_skip(c, 1);
        } else if (clccp_at(c, 'U')) {
            clccp_skip(c, 1);
            llvm::StringRef qualifier;
            if (!clccp_take_counted(c, &qualifier))
                return false;
            if (!qualifier.startswith("AS"))
                ++type_qualifiers;
        } else {
            break;
        }
    }
    uint32_t pointee;
    if (!clccp_read_type(c, table, &pointee, depth + 1))
        return false;
    table.append(type_qualifiers + 1, pointee);
    table.push_back(CLCC_PARAM_OTHER);
    *code = CLCC_PARAM_OTHER;
    return true;
}

/* One type without the constructor markers; false, with an unspecified
 * cursor, when the name ends inside it. */
static bool clccp_read_unmarked_type(clccp_cursor &c, clcc_substitutions &table, uint32_t *code,
                                     unsigned depth)
{
    if (c.length == 0)
        return false;
    const char ch = c.text[0];
    clccp_skip(c, 1);
    switch (ch) {
    case '.': /* a numeric suffix */
        while (clccp_at_digit(c))
            clccp_skip(c, 1);
        *code = CLCC_PARAM_OTHER;
        return true;
    case 'D':
        if (c.length == 0)
            return false;
        if (clccp_at(c, 'h')) {
            clccp_skip(c, 1);
            *code = CLCC_PARAM_OTHER;
            return true;
        }
        if (!clccp_at(c, 'v')) {
            *code = CLCC_PARAM_OTHER;
            return true;
        }
        clccp_skip(c, 1);
        if (!clccp_at_digit(c))
            return clccp_read_pointer(c, table, code, depth);
        clcc_consume_number(c);
        if (!clccp_at(c, '_'))
            return false;
        clccp_skip(c, 1);
        if (!clccp_read_type(c, table, code, depth + 1))
            return false;
        table.push_back(*code);
        return true;
    case 'P':
        return clccp_read_pointer(c, table, code, depth);
    case 'S': {
        size_t entry;
        if (clccp_take_seq_id(c, &entry)) {
            *code = entry < table.size() ? table[entry] : CLCC_PARAM_OTHER;
            return true;
        }
        /* Not a substitution: the character after the digits stands for
         * itself. */
        while (clccp_at_digit(c))
            clccp_skip(c, 1);
        if (c.length == 0)
            return false;
        *code = clccp_letter_code(c.text[0]);
        clccp_skip(c, 1);
        return true;
    }
    default:
        *code = clccp_letter_code(ch);
        return true;
    }
}

static bool clccp_read_type(clccp_cursor &c, clcc_substitutions &table, uint32_t *code, unsigned depth)
{
    if (depth > CLCCP_MAX_NESTING)
        return false;
    if (clccp_at_digit(c)) {
        llvm::StringRef name;
        if (!clccp_take_counted(c, &name))
            return false;
        *code = clccp_named_type_code(name);
        table.push_back(*code);
        return true;
    }
    if (c.length > 2 && (c.text[0] == 'C' || c.text[0] == 'D') && c.text[1] == '2' && c.text[2] == 'E') {
        clccp_skip(c, 3);
        if (c.length == 0) {
            *code = CLCC_PARAM_OTHER;
            return true;
        }
        if (clccp_at_digit(c)) { /* stands for itself */
            *code = CLCC_PARAM_OTHER;
            clccp_skip(c, 1);
            return true;
        }
    }
    return clccp_read_unmarked_type(c, table, code, depth);
}

uint32_t clcc_demangle_type(clcc_mangled_cursor &cursor, clcc_substitutions &table)
{
    const clccp_cursor start = cursor;
    const size_t recorded = table.size();
    uint32_t code;
    if (clccp_read_type(cursor, table, &code, 0))
        return code;
    cursor = start;
    table.resize(recorded);
    return CLCC_PARAM_OTHER;
}

bool clcc_demangle_name(llvm::StringRef mangled, clcc_demangled_name &out)
{
    bool result = false;
    if (mangled.startswith("_Z")) {
        clccp_cursor c = { mangled.data() + 2, mangled.size() - 2 };
        while (clccp_at(c, 'Z'))
            clccp_skip(c, 1);
        if (clccp_at(c, 'L') || clccp_at(c, 'N'))
            clccp_skip(c, 1);
        llvm::StringRef plain;
        if (!clccp_at_digit(c)) {
            result = true;
        } else if (clccp_take_counted(c, &plain)) {
            clcc_substitutions table;
            result = true;
            while (c.length != 0) {
                const size_t left = c.length;
                const uint32_t code = clcc_demangle_type(c, table);
                if (c.length == left) {
                    result = false;
                    break;
                }
                out.param_codes.push_back(code);
            }
            if (result)
                out.name.assign(plain.data(), plain.size());
        }
    }
    if (mangled.startswith("__")) {
        out.name.assign(mangled.data(), mangled.size());
        result = true;
    }
    return result;
}

bool clcc_demangle_function_name(const llvm::Function *function, clcc_demangled_name &out)
{
    return function && clcc_demangle_name(function->getName(), out);
}

std::string clcc_mangle_prefix(llvm::StringRef name)
{
    return "_Z" + std::to_string(name.size()) + name.str();
}

std::string clcc_rename_mangled(llvm::StringRef old_name, llvm::StringRef mangled, llvm::StringRef new_name)
{
    return clcc_mangle_prefix(new_name) + mangled.str().substr(clcc_mangle_prefix(old_name).size());
}

/* Base-36 sequence ids as the mangler writes them. */
static void clccp_write_seq_id(std::string &out, size_t entry)
{
    out += 'S';
    if (entry != 0) {
        char digits[16];
        size_t n = 0;
        for (size_t v = entry - 1; n == 0 || v != 0; v /= 36)
            digits[n++] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36];
        while (n != 0)
            out += digits[--n];
    }
    out += '_';
}

std::string clcc_mangle_function(llvm::StringRef name, llvm::ArrayRef<llvm::Type *> parameters,
                                 llvm::ArrayRef<uint32_t> codes)
{
    std::string out = clcc_mangle_prefix(name);
    /* Substitution candidates: each distinct vector type, in order of first
     * appearance (scalars are builtin types and never candidates). */
    llvm::SmallVector<std::pair<llvm::Type *, bool>, 8> vectors;
    for (size_t i = 0; i < parameters.size(); ++i) {
        llvm::Type *type = parameters[i];
        const bool unsigned_integer = i < codes.size() && codes[i] == CLCC_PARAM_UNSIGNED;
        if (auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(type)) {
            const std::pair<llvm::Type *, bool> key(type, unsigned_integer);
            auto seen = std::find(vectors.begin(), vectors.end(), key);
            if (seen != vectors.end()) {
                clccp_write_seq_id(out, (size_t)(seen - vectors.begin()));
                continue;
            }
            vectors.push_back(key);
            out += "Dv" + std::to_string(vector->getNumElements()) + "_";
            type = vector->getElementType();
        }
        if (type->isIntegerTy()) {
            switch (type->getIntegerBitWidth()) {
            case 8:
                out += unsigned_integer ? 'h' : 'c';
                break;
            case 16:
                out += unsigned_integer ? 't' : 's';
                break;
            case 32:
                out += unsigned_integer ? 'j' : 'i';
                break;
            case 64:
                out += unsigned_integer ? 'm' : 'l';
                break;
            default:
                break;
            }
        } else if (type->isHalfTy()) {
            out += "Dh";
        } else if (type->isFloatTy()) {
            out += 'f';
        } else if (type->isDoubleTy()) {
            out += 'd';
        }
    }
    return out;
}
