/* The build-time check of printf formats: a call whose format is a
 * constant string must use only what the library's printf formats, and
 * give an argument of the right shape to every conversion. The library
 * refuses such a format at run time (printf returns -1 and prints nothing),
 * so a program that cannot print what it asks for is refused at build,
 * with the conversion at fault in the build log. Formats that are not
 * constant are left to the library.
 *
 * The library reads each argument as the type its conversion names (int,
 * or long for l; the vector of the length's elements), so an integer or
 * floating-point argument of another width is converted to that type here:
 * otherwise the library would read the wrong bytes for it and for every
 * argument after it. Integers narrow by truncation and widen by sign for
 * d and i, by zeros for the other conversions, as C's conversion of the
 * value to the type printed would. */
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/zuno_clcc_log.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

/* The library's printf, as the front end names it. */
const char clccp_printf_name[] = "_Z6printfPU3AS2Kcz";

/* The text of a constant format, up to its terminator; false when the
 * pointer is not a constant string. */
bool clccp_constant_format(const llvm::Value *pointer, std::string &text)
{
    const llvm::Value *base = pointer->stripPointerCasts();
    uint64_t offset = 0;
    if (const auto *expr = llvm::dyn_cast<llvm::ConstantExpr>(base)) {
        if (expr->getOpcode() != llvm::Instruction::GetElementPtr || expr->getNumOperands() != 3)
            return false;
        const auto *first = llvm::dyn_cast<llvm::ConstantInt>(expr->getOperand(1));
        const auto *second = llvm::dyn_cast<llvm::ConstantInt>(expr->getOperand(2));
        if (!first || !second || !first->isZero())
            return false;
        offset = second->getZExtValue();
        base = expr->getOperand(0)->stripPointerCasts();
    }
    const auto *global = llvm::dyn_cast<llvm::GlobalVariable>(base);
    if (!global || !global->isConstant() || !global->hasDefinitiveInitializer())
        return false;
    const auto *data = llvm::dyn_cast<llvm::ConstantDataSequential>(global->getInitializer());
    if (!data || !data->isString())
        return false;
    const llvm::StringRef bytes = data->getRawDataValues();
    if (offset >= bytes.size())
        return false;
    const llvm::StringRef rest = bytes.drop_front(offset);
    const size_t end = rest.find('\0');
    if (end == llvm::StringRef::npos)
        return false;
    text = rest.take_front(end).str();
    return true;
}

bool clccp_is(char c, const char *set)
{
    for (; *set; ++set)
        if (c == *set)
            return true;
    return false;
}

/* A format's text as the log shows it: escapes for what is not printable. */
std::string clccp_quoted(const std::string &text)
{
    std::string out = "\"";
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + (char)c;
        else if (c < 0x20 || c >= 0x7f)
            out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
        else
            out += (char)c;
    }
    return out + "\"";
}

/* The type the library reads for one argument, and how an integer
 * argument of another width becomes it. */
struct clccp_argument {
    unsigned operand;
    llvm::Type *type;
    bool is_signed;
};

/* The library's type for a conversion `k` with `length` of `count`
 * elements (0: a scalar), or null when the argument `given` has no
 * conversion to it: the reason is then in `why`. */
llvm::Type *clccp_read_type(llvm::LLVMContext &context, char k, const std::string &length, unsigned count,
                            llvm::Type *given, std::string &why)
{
    llvm::Type *element = given->getScalarType();
    llvm::Type *wanted = nullptr;
    if (clccp_is(k, "sp")) {
        if (!element->isPointerTy())
            why = "is not a pointer";
        return element->isPointerTy() ? given : nullptr;
    }
    if (clccp_is(k, "fFeEgGaA")) {
        if (!element->isFloatingPointTy()) {
            why = "is not a floating-point value";
            return nullptr;
        }
        wanted = length == "h" ? llvm::Type::getHalfTy(context) : llvm::Type::getFloatTy(context);
    } else {
        if (!element->isIntegerTy()) {
            why = "is not an integer";
            return nullptr;
        }
        const unsigned bits = !count ? (length == "l" ? 64 : 32)
                            : length == "hh" ? 8 : length == "h" ? 16 : length == "hl" ? 32 : 64;
        wanted = llvm::Type::getIntNTy(context, bits);
    }
    return count ? llvm::FixedVectorType::get(wanted, count) : wanted;
}

/* Why the call cannot print, or "" when it can. The grammar is the
 * library's: flags, width, precision, a vector size, a length, the
 * conversion. `arguments` receives the type each argument is read as. */
std::string clccp_check_call(const std::string &format, const llvm::CallInst &call,
                             std::vector<clccp_argument> &arguments)
{
    const unsigned given = call.arg_size() - 1;
    unsigned used = 0;
    for (size_t i = 0; i < format.size();) {
        if (format[i++] != '%')
            continue;
        const size_t start = i - 1;
        if (i < format.size() && format[i] == '%') {
            ++i;
            continue;
        }
        while (i < format.size() && clccp_is(format[i], "-+ #0"))
            ++i;
        uint64_t width = 0, precision = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9' && width <= 0xffffff)
            width = width * 10 + (uint64_t)(format[i++] - '0');
        if (i < format.size() && format[i] == '.')
            for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9' && precision <= 0xffffff;)
                precision = precision * 10 + (uint64_t)(format[i++] - '0');
        unsigned count = 0;
        bool vector = false;
        if (i < format.size() && format[i] == 'v') {
            vector = true;
            for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9' && count < 100; ++i)
                count = count * 10 + (unsigned)(format[i] - '0');
        }
        std::string length;
        if (i < format.size() && format[i] == 'h') {
            length = "h";
            if (i + 1 < format.size() && (format[i + 1] == 'h' || format[i + 1] == 'l'))
                length += format[++i];
            ++i;
        } else if (i < format.size() && format[i] == 'l') {
            length = "l";
            ++i;
        }
        if (i >= format.size())
            return "the format ends inside the conversion '" + format.substr(start) + "'";
        const char k = format[i++];
        const std::string spec = "'" + format.substr(start, i - start) + "'";
        if (width > 0xffffff || precision > 0xffffff)
            return "the field width or precision of " + spec + " is too large";
        const bool is_int = clccp_is(k, "diouxX"), is_float = clccp_is(k, "fFeEgGaA");
        if (!is_int && !is_float && !clccp_is(k, "csp"))
            return "the conversion " + spec + " is not one printf knows";
        if (vector) {
            if (count != 2 && count != 3 && count != 4 && count != 8 && count != 16)
                return "the vector size of " + spec + " is not 2, 3, 4, 8 or 16";
            if (length.empty())
                return "the vector conversion " + spec + " has no length modifier (hh, h, hl or l)";
            if (!is_int && !is_float)
                return "the conversion " + spec + " cannot print a vector";
            if (is_float && length != "h" && length != "hl")
                return "the floating-point vector conversion " + spec + " needs the length modifier h or hl";
        } else {
            if (length == "hl")
                return "the length modifier hl of " + spec + " is for vectors only";
            if (is_float && !length.empty() && length != "l")
                return "the length modifier of " + spec + " does not apply to a floating-point conversion";
            if (!is_int && !is_float && !length.empty())
                return "the conversion " + spec + " takes no length modifier";
        }
        if (used == given)
            return "the conversion " + spec + " has no argument";
        const unsigned operand = 1 + used++;
        llvm::Type *type = call.getArgOperand(operand)->getType();
        const auto *as_vector = llvm::dyn_cast<llvm::FixedVectorType>(type);
        if (vector && (!as_vector || as_vector->getNumElements() != count))
            return "the argument of the vector conversion " + spec + " is not a vector of " + std::to_string(count) +
                   " elements";
        if (!vector && as_vector)
            return "the argument of the conversion " + spec + " is a vector; a vector conversion (%v" +
                   std::to_string(as_vector->getNumElements()) + "...) prints it";
        std::string why;
        llvm::Type *read = clccp_read_type(call.getContext(), k, length, count, type, why);
        if (!read)
            return "the argument of the conversion " + spec + " " + why;
        arguments.push_back({ operand, read, clccp_is(k, "di") });
    }
    return "";
}

/* The call's arguments as the library reads them. */
void clccp_convert_arguments(llvm::CallInst &call, const std::vector<clccp_argument> &arguments)
{
    llvm::IRBuilder<> b(&call);
    for (const clccp_argument &a : arguments) {
        llvm::Value *value = call.getArgOperand(a.operand);
        if (value->getType() == a.type)
            continue;
        if (a.type->isFPOrFPVectorTy())
            value = b.CreateFPCast(value, a.type);
        else
            value = b.CreateIntCast(value, a.type, a.is_signed);
        call.setArgOperand(a.operand, value);
    }
}

} // namespace

bool clcc_check_printf_formats(llvm::Module &module, clcc_build_log &log)
{
    llvm::Function *printf_function = module.getFunction(clccp_printf_name);
    if (!printf_function)
        return true;
    bool fine = true;
    for (llvm::User *user : printf_function->users()) {
        auto *call = llvm::dyn_cast<llvm::CallInst>(user);
        if (!call || call->getCalledOperand() != printf_function || call->arg_size() == 0)
            continue;
        std::string format;
        if (!clccp_constant_format(call->getArgOperand(0), format))
            continue;
        std::vector<clccp_argument> arguments;
        const std::string reason = clccp_check_call(format, *call, arguments);
        if (reason.empty()) {
            clccp_convert_arguments(*call, arguments);
            continue;
        }
        fine = false;
        clcc_log_stream_create(log) << "printf in '" << call->getFunction()->getName() << "' cannot print the format "
                                    << clccp_quoted(format) << ": " << reason << ".";
    }
    return fine;
}
