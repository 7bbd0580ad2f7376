/* The library's printf, run by LLVM's interpreter over a copy of the
 * library: its text must be the C library's, byte for byte, for every
 * conversion OpenCL C has, and it must land in the ring the runtime drains.
 * The interpreter cannot run the GPU's variadic calls or atomics, so the
 * copy reads its arguments from an area the test packs (each argument at
 * its alignment, as the GPU passes them) and moves the ring's positions
 * with a plain load, add and store. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_driver.h"

namespace {

/* What the conversion reads: a scalar, or a vector of `count` elements. */
enum kind { INT, LONG, FLOAT, STRING, POINTER, CHARS, SHORTS, INTS, LONGS, HALFS, FLOATS };

struct conversion {
    const char *format; /* the device's: one conversion, maybe with text around it */
    kind what;
    std::vector<double> values; /* integers are exact in a double up to 2^53; see `big` */
    const char *string;
    int64_t big; /* a long or pointer beyond a double's integers */
};

alignas(128) uint8_t argument_area[4096]; /* as aligned as the widest vector */
alignas(16) uint8_t ring[16 + 4096];

uint16_t half_bits(float f)
{
    /* The values of the table are exact in half. */
    uint32_t b;
    memcpy(&b, &f, 4);
    const uint32_t sign = (b >> 16) & 0x8000u;
    const int e = (int)((b >> 23) & 0xff) - 127 + 15;
    const uint32_t m = b & 0x7fffffu;
    if (((b >> 23) & 0xff) == 0xff)
        return (uint16_t)(sign | 0x7c00u | (m ? 0x200u : 0));
    if ((b & 0x7fffffffu) == 0)
        return (uint16_t)sign;
    if (e <= 0) /* subnormal half */
        return (uint16_t)(sign | ((m | 0x800000u) >> (14 - e)));
    return (uint16_t)(sign | (uint32_t)e << 10 | m >> 13);
}

/* The C library's text for one device conversion: a vector's elements
 * each formatted alone and joined by commas. */
std::string expected_text(const conversion &c)
{
    static const std::regex spec("%([-+ #0]*[0-9]*(?:\\.[0-9]*)?)(v[0-9]+)?(hh|hl|h|l)?([diouxXcspfFeEgGaA])");
    std::cmatch m;
    if (!std::regex_search(c.format, m, spec))
        return "?";
    const std::string before = m.prefix().str(), after = m.suffix().str();
    const std::string length = m[3].str();
    const char conv = m[4].str()[0];
    const bool is_float = strchr("fFeEgGaA", conv) != nullptr;
    std::string host_length;
    if (!is_float && strchr("diouxX", conv))
        host_length = length == "hh" ? "hh" : length == "h" && c.what != SHORTS ? "h" : length == "l" ? "ll" : "";
    if (c.what == SHORTS)
        host_length = "h";
    const std::string host = "%" + m[1].str() + host_length + conv;
    char text[512];
    std::string out;
    const size_t count = c.values.empty() ? 1 : c.values.size();
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += ',';
        switch (c.what) {
        case STRING: snprintf(text, sizeof text, host.c_str(), c.string); break;
        case POINTER: snprintf(text, sizeof text, host.c_str(), (void *)(uintptr_t)c.big); break;
        case LONG: snprintf(text, sizeof text, host.c_str(), (long long)(c.big ? c.big : (int64_t)c.values[i])); break;
        case LONGS: snprintf(text, sizeof text, host.c_str(), (long long)c.values[i]); break;
        case FLOAT:
        case HALFS:
        case FLOATS: snprintf(text, sizeof text, host.c_str(), (double)(float)c.values[i]); break;
        default: snprintf(text, sizeof text, host.c_str(), (int)(int64_t)c.values[i]); break;
        }
        out += text;
    }
    return before + out + after;
}

/* The argument as the GPU passes it, appended to `area` at its alignment. */
void pack(const conversion &c, const llvm::DataLayout &layout, llvm::LLVMContext &context, std::vector<uint8_t> &area)
{
    llvm::Type *element = nullptr;
    size_t count = c.values.size();
    switch (c.what) {
    case INT: element = llvm::Type::getInt32Ty(context); break;
    case LONG:
    case POINTER:
    case STRING: element = llvm::Type::getInt64Ty(context); break;
    case FLOAT: element = llvm::Type::getFloatTy(context); break;
    case CHARS: element = llvm::Type::getInt8Ty(context); break;
    case SHORTS: element = llvm::Type::getInt16Ty(context); break;
    case INTS: element = llvm::Type::getInt32Ty(context); break;
    case LONGS: element = llvm::Type::getInt64Ty(context); break;
    case HALFS: element = llvm::Type::getHalfTy(context); break;
    case FLOATS: element = llvm::Type::getFloatTy(context); break;
    }
    const bool vector = c.what >= CHARS;
    llvm::Type *type = vector ? (llvm::Type *)llvm::FixedVectorType::get(element, (unsigned)count) : element;
    const size_t align = layout.getABITypeAlign(type).value();
    const size_t size = layout.getTypeAllocSize(type);
    const size_t at = (area.size() + align - 1) / align * align;
    area.resize(at + size, 0);
    uint8_t *p = &area[at];
    const size_t bytes = layout.getTypeAllocSize(element);
    for (size_t i = 0; i < (vector ? count : 1); ++i) {
        const double v = c.values.empty() ? 0 : c.values[i];
        int64_t integer = c.what == STRING ? (int64_t)(uintptr_t)c.string : c.big ? c.big : (int64_t)v;
        float f = (float)v;
        uint16_t h = c.what == HALFS ? half_bits(f) : 0;
        const void *from = c.what == FLOAT || c.what == FLOATS ? (const void *)&f : c.what == HALFS ? (const void *)&h
                                                                                                   : (const void *)&integer;
        memcpy(p + i * bytes, from, bytes); /* little-endian: the low bytes of the integer */
    }
}

/* The copy's variadic reads come from `argument_area`, its ring is `ring`. */
void lower_for_the_interpreter(llvm::Module &module)
{
    llvm::LLVMContext &context = module.getContext();
    const llvm::DataLayout &layout = module.getDataLayout();
    llvm::Type *i64 = llvm::Type::getInt64Ty(context);
    llvm::Type *bytes = llvm::Type::getInt8PtrTy(context);
    /* The run-time value holds the ring's address. */
    llvm::GlobalVariable *buffer = module.getGlobalVariable("__bifl_printf_buffer");
    ASSERT_EQ(buffer->getAddressSpace(), 999u);
    ASSERT_TRUE(buffer->getValueType()->isPointerTy());
    buffer->setInitializer(
        llvm::ConstantExpr::getIntToPtr(llvm::ConstantInt::get(i64, (uint64_t)(uintptr_t)ring), buffer->getValueType()));
    buffer->setLinkage(llvm::GlobalValue::InternalLinkage);
    for (llvm::GlobalVariable &g : module.globals())
        if (g.isDeclaration()) {
            g.setInitializer(llvm::Constant::getNullValue(g.getValueType()));
            g.setLinkage(llvm::GlobalValue::InternalLinkage);
        }
    std::vector<llvm::Instruction *> work;
    for (llvm::Function &f : module)
        for (llvm::Instruction &i : llvm::instructions(f))
            if (llvm::isa<llvm::VAArgInst>(i) || llvm::isa<llvm::VAStartInst>(i) || llvm::isa<llvm::VAEndInst>(i) ||
                (llvm::isa<llvm::AtomicRMWInst>(i) &&
                 llvm::cast<llvm::AtomicRMWInst>(i).getOperation() == llvm::AtomicRMWInst::Add))
                work.push_back(&i);
    for (llvm::Instruction *i : work) {
        llvm::IRBuilder<> b(i);
        if (auto *start = llvm::dyn_cast<llvm::VAStartInst>(i)) {
            llvm::Value *base = b.CreateBitCast(start->getArgList(), bytes->getPointerTo());
            b.CreateStore(b.CreateIntToPtr(b.getInt64((uint64_t)(uintptr_t)argument_area), bytes), base);
        } else if (auto *arg = llvm::dyn_cast<llvm::VAArgInst>(i)) {
            llvm::Type *type = arg->getType();
            const uint64_t align = layout.getABITypeAlign(type).value();
            llvm::Value *base = b.CreateBitCast(arg->getPointerOperand(), bytes->getPointerTo());
            llvm::Value *at = b.CreatePtrToInt(b.CreateLoad(bytes, base), i64);
            at = b.CreateAnd(b.CreateAdd(at, b.getInt64(align - 1)), b.getInt64(~(align - 1)));
            llvm::Value *value = b.CreateLoad(type, b.CreateIntToPtr(at, type->getPointerTo()));
            at = b.CreateAdd(at, b.getInt64(layout.getTypeAllocSize(type)));
            b.CreateStore(b.CreateIntToPtr(at, bytes), base);
            i->replaceAllUsesWith(value);
        } else if (auto *add = llvm::dyn_cast<llvm::AtomicRMWInst>(i)) {
            /* printf's atomics: additions (the other atomics never run). */
            llvm::Value *old = b.CreateLoad(add->getValOperand()->getType(), add->getPointerOperand());
            b.CreateStore(b.CreateAdd(old, add->getValOperand()), add->getPointerOperand());
            i->replaceAllUsesWith(old);
        }
        i->eraseFromParent();
    }
}

struct bifl_printf : ::testing::Test {
    clcc_context *context = nullptr;
    std::unique_ptr<llvm::ExecutionEngine> engine;
    llvm::Function *printf_function = nullptr;
    const llvm::DataLayout *layout = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(clcc_context_create(nullptr, &context), 0u);
        llvm::Module *library = clcc_get_builtin_library(context, CLCC_TARGET_KIND_GPU, 64);
        ASSERT_NE(library, nullptr);
        ASSERT_FALSE(llvm::errorToBool(library->materializeAll()));
        std::unique_ptr<llvm::Module> copy = llvm::CloneModule(*library);
        lower_for_the_interpreter(*copy);
        printf_function = copy->getFunction("_Z6printfPU3AS2Kcz");
        ASSERT_NE(printf_function, nullptr);
        layout = &copy->getDataLayout();
        std::string error;
        engine.reset(llvm::EngineBuilder(std::move(copy))
                         .setEngineKind(llvm::EngineKind::Interpreter)
                         .setErrorStr(&error)
                         .create());
        ASSERT_TRUE(engine) << error;
    }
    void TearDown() override
    {
        engine.reset();
        clcc_context_destroy(context);
    }

    /* Runs printf over a ring of `capacity` bytes whose write position is
     * `position`, drained up to `drained` (all of it by default), and whose
     * text bytes are all '~'. */
    int run(const std::string &format, const std::vector<const conversion *> &arguments, uint32_t capacity,
            uint32_t position, int64_t drained = -1)
    {
        const uint32_t read = drained < 0 ? position : (uint32_t)drained;
        std::vector<uint8_t> area;
        for (const conversion *c : arguments)
            pack(*c, *layout, printf_function->getContext(), area);
        EXPECT_LE(area.size(), sizeof argument_area);
        if (!area.empty())
            memcpy(argument_area, area.data(), area.size());
        memcpy(ring, &capacity, 4);
        memcpy(ring + 4, &position, 4);
        memcpy(ring + 8, &read, 4);
        memcpy(ring + 12, &position, 4);
        memset(ring + 16, '~', sizeof ring - 16);
        std::vector<llvm::GenericValue> args(1);
        args[0].PointerVal = (void *)format.c_str();
        return (int)engine->runFunction(printf_function, args).IntVal.getSExtValue();
    }
    /* The reserved position: where the next message's room starts. */
    uint32_t position() const
    {
        uint32_t w;
        memcpy(&w, ring + 4, 4);
        return w;
    }
    /* The committed position: the end of the text kept. */
    uint32_t committed() const
    {
        uint32_t c;
        memcpy(&c, ring + 12, 4);
        return c;
    }
    std::string text(uint32_t from, uint32_t size) const { return std::string((const char *)ring + 16 + from, size); }
};

const double nan_value = (double)NAN;
const double inf_value = (double)INFINITY;

const conversion conversions[] = {
    { "plain text, %% and \\ alone", INT, {}, nullptr, 0 },
    { "%d", INT, { -2147483648.0 }, nullptr, 0 },
    { "[%5d|", INT, { 42 }, nullptr, 0 },
    { "%-5d|", INT, { -42 }, nullptr, 0 },
    { "%+d", INT, { 7 }, nullptr, 0 },
    { "% d", INT, { 7 }, nullptr, 0 },
    { "%05d", INT, { -42 }, nullptr, 0 },
    { "%+08.3d", INT, { 42 }, nullptr, 0 },
    { "%.0d", INT, { 0 }, nullptr, 0 },
    { "%.0x", INT, { 0 }, nullptr, 0 },
    { "%i", INT, { 123456 }, nullptr, 0 },
    { "%u", INT, { -1 }, nullptr, 0 },
    { "%o", INT, { 511 }, nullptr, 0 },
    { "%#o", INT, { 0 }, nullptr, 0 },
    { "%#.0o", INT, { 0 }, nullptr, 0 },
    { "%#o", INT, { 8 }, nullptr, 0 },
    { "%x", INT, { 48879 }, nullptr, 0 },
    { "%#X", INT, { 48879 }, nullptr, 0 },
    { "%#x", INT, { 0 }, nullptr, 0 },
    { "%#010x", INT, { 255 }, nullptr, 0 },
    { "%-#10x|", INT, { 255 }, nullptr, 0 },
    { "%hhd", INT, { 200 }, nullptr, 0 },
    { "%hhu", INT, { -1 }, nullptr, 0 },
    { "%hd", INT, { 40000 }, nullptr, 0 },
    { "%hx", INT, { -1 }, nullptr, 0 },
    { "%ld", LONG, {}, nullptr, INT64_MIN },
    { "%lu", LONG, {}, nullptr, -1 },
    { "%lx", LONG, {}, nullptr, 0x123456789abcdefll },
    { "%20.18lo", LONG, {}, nullptr, 0x7fffffffffffll },
    { "%c|%-3c|%3c", INT, { 65 }, nullptr, 0 },
    { "%s", STRING, {}, "hello", 0 },
    { "%8s|", STRING, {}, "abc", 0 },
    { "%-8s|", STRING, {}, "abc", 0 },
    { "%.2s", STRING, {}, "abcdef", 0 },
    { "%p", POINTER, {}, nullptr, 0x1234abcd },
    { "%p", POINTER, {}, nullptr, 0 },
    { "%f", FLOAT, { 3.14159265 }, nullptr, 0 },
    { "%.0f", FLOAT, { 0.5 }, nullptr, 0 },
    { "%.0f", FLOAT, { 1.5 }, nullptr, 0 },
    { "%.0f", FLOAT, { 2.5 }, nullptr, 0 },
    { "%.1f", FLOAT, { 0.25 }, nullptr, 0 },
    { "%.1f", FLOAT, { 0.35 }, nullptr, 0 },
    { "%.2f", FLOAT, { 9.995 }, nullptr, 0 },
    { "%.3f", FLOAT, { 0.0004 }, nullptr, 0 },
    { "%#.0f", FLOAT, { 3 }, nullptr, 0 },
    { "%f", FLOAT, { 3.4028234663852886e38 }, nullptr, 0 },
    { "%.60f", FLOAT, { 1.1754943508222875e-38 }, nullptr, 0 },
    { "%.160f", FLOAT, { 1.401298464324817e-45 }, nullptr, 0 },
    { "%+012.4f", FLOAT, { -2.5 }, nullptr, 0 },
    { "% f", FLOAT, { 0 }, nullptr, 0 },
    { "%f", FLOAT, { -0.0 }, nullptr, 0 },
    { "%F", FLOAT, { 1e20 }, nullptr, 0 },
    { "%e", FLOAT, { 0 }, nullptr, 0 },
    { "%e", FLOAT, { 123456.789 }, nullptr, 0 },
    { "%.0e", FLOAT, { 2.5 }, nullptr, 0 },
    { "%#.0e", FLOAT, { 9.5 }, nullptr, 0 },
    { "%E", FLOAT, { 1.401298464324817e-45 }, nullptr, 0 },
    { "%.3e", FLOAT, { 9.9996 }, nullptr, 0 },
    { "%-14.2e|", FLOAT, { -3.4028234663852886e38 }, nullptr, 0 },
    { "%g", FLOAT, { 0 }, nullptr, 0 },
    { "%g", FLOAT, { 100000 }, nullptr, 0 },
    { "%g", FLOAT, { 1000000 }, nullptr, 0 },
    { "%g", FLOAT, { 0.0001 }, nullptr, 0 },
    { "%g", FLOAT, { 0.00001 }, nullptr, 0 },
    { "%g", FLOAT, { 123.456 }, nullptr, 0 },
    { "%.0g", FLOAT, { 0.5 }, nullptr, 0 },
    { "%.3g", FLOAT, { 999.5 }, nullptr, 0 },
    { "%#g", FLOAT, { 1 }, nullptr, 0 },
    { "%#.3G", FLOAT, { 1e-10 }, nullptr, 0 },
    { "%010g", FLOAT, { -1.5 }, nullptr, 0 },
    { "%a", FLOAT, { 1 }, nullptr, 0 },
    { "%a", FLOAT, { 0 }, nullptr, 0 },
    { "%a", FLOAT, { -0.1 }, nullptr, 0 },
    { "%A", FLOAT, { 3.4028234663852886e38 }, nullptr, 0 },
    { "%a", FLOAT, { 1.401298464324817e-45 }, nullptr, 0 },
    { "%.0a", FLOAT, { 1.5 }, nullptr, 0 },
    { "%.0a", FLOAT, { 1.96875 }, nullptr, 0 },
    { "%.1a", FLOAT, { 1.03125 }, nullptr, 0 },
    { "%.1a", FLOAT, { 1.09375 }, nullptr, 0 },
    { "%.20a", FLOAT, { 3 }, nullptr, 0 },
    { "%#a", FLOAT, { 2 }, nullptr, 0 },
    { "%+015a", FLOAT, { 10 }, nullptr, 0 },
    { "%f", FLOAT, { inf_value }, nullptr, 0 },
    { "%-6E|", FLOAT, { -inf_value }, nullptr, 0 },
    { "%08g", FLOAT, { nan_value }, nullptr, 0 },
    { "%+A", FLOAT, { nan_value }, nullptr, 0 },
    { "%v2hhd", CHARS, { -128, 127 }, nullptr, 0 },
    { "%#v3hho", CHARS, { 8, -1, 0 }, nullptr, 0 },
    { "%v4hhx", CHARS, { 1, 2, 254, 255 }, nullptr, 0 },
    { "%+v8hd", SHORTS, { -32768, 32767, 0, 1, -1, 2, -2, 3 }, nullptr, 0 },
    { "%05v2hu", SHORTS, { 7, -1 }, nullptr, 0 },
    { "%v16hhu", CHARS, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255 }, nullptr, 0 },
    { "%v3hld", INTS, { -2147483648.0, 0, 2147483647 }, nullptr, 0 },
    { "%#v4hlX", INTS, { 0, 255, 4096, -1 }, nullptr, 0 },
    { "%v2ld", LONGS, { -9007199254740992.0, 9007199254740992.0 }, nullptr, 0 },
    { "%v3lx", LONGS, { 1, 2, 3 }, nullptr, 0 },
    { "%v2hlf", FLOATS, { 1.5, -0.25 }, nullptr, 0 },
    { "%.2v4hlf", FLOATS, { 1, 2.005, -3.5, 1e10 }, nullptr, 0 },
    { "%v3hle", FLOATS, { 1, 0, 1e-30 }, nullptr, 0 },
    { "%8.3v2hlg|", FLOATS, { 1234567, 0.000123 }, nullptr, 0 },
    { "%v16hla", FLOATS, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -16 }, nullptr, 0 },
    { "%v2hf", HALFS, { 0.5, -65504 }, nullptr, 0 },
    { "%v3hg", HALFS, { 5.960464477539063e-08, 1, inf_value }, nullptr, 0 },
    { "%v8ha", HALFS, { 1, 0.5, 0.25, 2, 3, 6.103515625e-05, -0.0, 1024 }, nullptr, 0 },
};

} // namespace

/* Every conversion alone, then all of them in one call (arguments of every
 * size one after the other), against the C library's text. */
TEST_F(bifl_printf, text_is_the_c_librarys)
{
    std::string all_formats, all_expected;
    std::vector<const conversion *> all_arguments;
    for (const conversion &c : conversions) {
        const bool takes_argument = strcmp(c.format, "plain text, %% and \\ alone") != 0;
        /* "%c|%-3c|%3c" reads its one value three times. */
        const size_t uses = std::string(c.format) == "%c|%-3c|%3c" ? 3 : takes_argument ? 1 : 0;
        std::vector<const conversion *> arguments(uses, &c);
        char t[64];
        std::string host_expected;
        if (uses == 3) {
            snprintf(t, sizeof t, "%c|%-3c|%3c", 65, 65, 65);
            host_expected = t;
        } else if (!takes_argument) {
            snprintf(t, sizeof t, "plain text, %% and \\ alone");
            host_expected = t;
        } else {
            host_expected = expected_text(c);
        }
        ASSERT_EQ(run(c.format, arguments, 4096, 0), 0) << c.format;
        EXPECT_EQ(position(), host_expected.size()) << c.format;
        EXPECT_EQ(text(0, (uint32_t)host_expected.size()), host_expected) << c.format;
        EXPECT_EQ(ring[16 + host_expected.size()], '~') << c.format << ": wrote beyond its text";
        all_formats += c.format;
        all_expected += host_expected;
        all_arguments.insert(all_arguments.end(), arguments.begin(), arguments.end());
    }
    ASSERT_LT(all_expected.size(), 4096u);
    ASSERT_EQ(run(all_formats, all_arguments, 4096, 0), 0);
    EXPECT_EQ(text(0, (uint32_t)all_expected.size()), all_expected);
}

/* Text continues at the write position and wraps at the ring's end; a
 * message that cannot fit whole is refused with -1 and writes nothing, and
 * neither does a format this printf does not know. */
TEST_F(bifl_printf, ring_wraps_and_refuses_what_cannot_fit)
{
    const conversion number = { "", INT, { 12345 }, nullptr, 0 };
    ASSERT_EQ(run("<%d>", { &number }, 16, 16 * 3 + 13), 0);
    EXPECT_EQ(position(), 16u * 3 + 20);
    EXPECT_EQ(text(13, 3), "<12");
    EXPECT_EQ(text(0, 4), "345>");
    EXPECT_EQ(text(4, 9), std::string(9, '~'));

    /* Exactly the capacity fits; one byte more does not. */
    ASSERT_EQ(run("0123456789abcdef", {}, 16, 5), 0);
    EXPECT_EQ(position(), 21u);
    EXPECT_EQ(text(5, 11) + text(0, 5), "0123456789abcdef");
    const char *const refused[] = {
        "0123456789abcdefg", /* longer than the ring */
        "%20d",              /* so is its field */
        "%99999999d",        /* a field wider than any ring */
        "%v3d",              /* a vector needs a length */
        "%v5hld",            /* no such width */
        "%hld",              /* hl is for vectors */
        "%hf",               /* no half scalar */
        "%v2lf",             /* no double vectors */
        "%v2hhf",            /* nor char-sized floats */
        "%ls",               /* nor long strings */
        "%n",                /* no count of the text */
        "%*d",               /* no width argument */
        "%y",                /* no such conversion */
        "ends in %",         /* a conversion cut short */
    };
    for (const char *format : refused) {
        EXPECT_EQ(run(format, { &number }, 16, 7), -1) << format;
        EXPECT_EQ(position(), 7u) << format;
        EXPECT_EQ(text(0, 16), std::string(16, '~')) << format;
    }

    /* Text the runtime has not drained is never overwritten: a message
     * fits only in the room left behind the read position, also where
     * the positions wrap around 2^32. A message refused for want of room
     * still took its room (what comes after it is refused too) but never
     * commits it; a ring already overrun takes nothing more. */
    struct pending_case {
        uint32_t position, drained;
        int result;
    };
    const pending_case pending[] = {
        { 10, 0, -1 }, /* 10 undrained + 7 > 16 */
        { 9, 0, 0 },   /* 9 + 7 = 16: exactly full */
        { 16 * 5 + 2, 16 * 4 + 5, -1 }, /* 13 undrained */
        { 3, 0xFFFFFFF9u, -1 }, /* 10 undrained, across the wrap */
        { 2, 0xFFFFFFF9u, 0 },
        { 40, 0, -1 }, /* a ring already overrun takes nothing */
    };
    for (const pending_case &pc : pending) {
        EXPECT_EQ(run("<%d>", { &number }, 16, pc.position, pc.drained), pc.result) << pc.position;
        const bool overrun = pc.position - pc.drained > 16;
        EXPECT_EQ(position(), overrun ? pc.position : pc.position + 7) << pc.position;
        EXPECT_EQ(committed(), pc.result == 0 ? pc.position + 7 : pc.position) << pc.position;
        if (pc.result != 0) {
            EXPECT_EQ(text(0, 16), std::string(16, '~')) << pc.position;
        }
    }

    /* Nothing to say: nothing taken. */
    EXPECT_EQ(run("", {}, 16, 3), 0);
    EXPECT_EQ(position(), 3u);
}
