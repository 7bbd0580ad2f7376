/* The structural check of bitcode from program binaries: everything LLVM's
 * writer produces passes; the streams on which LLVM's reader would end the
 * process or jump somewhere unchecked are refused. Hand-made streams come
 * from LLVM's own bitstream writer, broken on purpose where it cannot. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/SmallString.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/Bitstream/BitstreamWriter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc_binary.h"

namespace {

using bytes = std::vector<uint8_t>;

bool sound(const bytes &data)
{
    return clcc_bitcode_is_sound(data.data(), data.size());
}

bytes bitcode_of(const char *ir)
{
    llvm::LLVMContext llvm;
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(ir, error, llvm);
    EXPECT_TRUE(module) << error.getMessage().str();
    if (!module)
        return {};
    llvm::SmallString<0> text;
    llvm::raw_svector_ostream stream(text);
    llvm::WriteBitcodeToFile(*module, stream);
    return bytes(text.begin(), text.end());
}

/* Block ids and codes as the format numbers them. */
enum : unsigned {
    MODULE = 8,
    FUNCTION = 12,
    CONSTANTS = 11,
    SYMTAB = 14,
    STRTAB = 23,
    VSTOFFSET = 13,
    FNENTRY = 3,
};

/* A stream written with LLVM's bitstream writer after the magic. */
bytes stream_of(const std::function<void(llvm::BitstreamWriter &)> &body)
{
    llvm::SmallVector<char, 256> out;
    {
        llvm::BitstreamWriter writer(out);
        for (char c : { 'B', 'C' })
            writer.Emit((unsigned)c, 8);
        writer.Emit(0x0, 4);
        writer.Emit(0xC, 4);
        writer.Emit(0xE, 4);
        writer.Emit(0xD, 4);
        body(writer);
    }
    return bytes(out.begin(), out.end());
}

std::shared_ptr<llvm::BitCodeAbbrev> abbrev(std::initializer_list<llvm::BitCodeAbbrevOp> ops)
{
    auto out = std::make_shared<llvm::BitCodeAbbrev>();
    for (const llvm::BitCodeAbbrevOp &op : ops)
        out->Add(op);
    return out;
}

using op = llvm::BitCodeAbbrevOp;

/* A module with a record, a nested constants block and the end; `inside`
 * writes more into the module block first. */
bytes module_with(const std::function<void(llvm::BitstreamWriter &)> &inside)
{
    return stream_of([&](llvm::BitstreamWriter &w) {
        w.EnterSubblock(MODULE, 3);
        w.EmitRecord(1, llvm::SmallVector<uint64_t, 1>{ 2 });
        inside(w);
        w.EnterSubblock(CONSTANTS, 4);
        w.EmitRecord(1, llvm::SmallVector<uint64_t, 2>{ 7, 8 });
        w.ExitBlock();
        w.ExitBlock();
    });
}

/* The bit where the next block will begin, as an offset record gives it:
 * in 32-bit words, counted from one word before the module's start. */
uint64_t offset_here(llvm::BitstreamWriter &w)
{
    w.FlushToWord();
    return (w.GetCurrentBitNo() - 32) / 32 + 1;
}

} // namespace

TEST(bitcode_check, everything_llvms_writer_produces_is_sound)
{
    const char *modules[] = {
        "",
        "@g = global i32 7\n"
        "declare i32 @external(i32)\n",
        /* Several bodies: the module's symbol table places each one. */
        "define i32 @one(i32 %x) {\n  %y = add i32 %x, 1\n  ret i32 %y\n}\n"
        "define i32 @two(i32 %x) {\n  %y = call i32 @one(i32 %x)\n  ret i32 %y\n}\n"
        "define internal float @three(float %x) {\nentry:\n  br label %loop\nloop:\n"
        "  %v = phi float [ %x, %entry ], [ %w, %loop ]\n  %w = fmul float %v, 2.0\n"
        "  %c = fcmp olt float %w, 100.0\n  br i1 %c, label %loop, label %out\nout:\n  ret float %w\n}\n"
        "!named = !{!0}\n!0 = !{!\"a string\", i32 3}\n",
    };
    for (const char *ir : modules) {
        const bytes data = bitcode_of(ir);
        ASSERT_FALSE(data.empty());
        EXPECT_TRUE(sound(data)) << ir;
        /* Cut inside its module block (which takes the first half at
         * least), no stream is whole; a whole trailing table may go. */
        for (size_t size = 0; size < data.size() / 2; size += 4)
            EXPECT_FALSE(clcc_bitcode_is_sound(data.data(), size)) << ir << " cut at " << size;
    }
}

TEST(bitcode_check, hand_made_streams_of_every_abbreviation_shape_are_sound)
{
    /* Literal, fixed, VBR, char6 array and blob operands, and a block-info
     * abbreviation used in a nested block; the block-info block either
     * first in the module or at the top level, where LLVM's reader never
     * reads it (so the nested block's abbreviation would be undefined). */
    auto stream = [](bool info_in_module) {
        return stream_of([=](llvm::BitstreamWriter &w) {
            auto block_info = [&] {
                w.EnterBlockInfoBlock();
                const unsigned id = w.EmitBlockInfoAbbrev(CONSTANTS, abbrev({ op(5), op(op::VBR, 6) }));
                w.ExitBlock();
                return id;
            };
            const unsigned outside = info_in_module ? 0 : block_info();
            w.EnterSubblock(MODULE, 4);
            const unsigned shared = info_in_module ? block_info() : outside;
            const unsigned array = w.EmitAbbrev(abbrev({ op(2), op(op::Array), op(op::Char6) }));
            const unsigned blob = w.EmitAbbrev(abbrev({ op(op::Fixed, 3), op(op::Fixed, 0), op(op::Blob) }));
            w.EmitRecord(2, llvm::SmallVector<uint64_t, 3>{ 'a', 'b', '_' }, array);
            w.EmitRecordWithBlob(blob, llvm::SmallVector<uint64_t, 2>{ 4, 0 }, "blob bytes");
            w.EnterSubblock(CONSTANTS, 4);
            w.EmitRecord(5, llvm::SmallVector<uint64_t, 1>{ 123456789 }, shared);
            w.ExitBlock();
            w.ExitBlock();
        });
    };
    EXPECT_TRUE(sound(stream(true)));
    EXPECT_FALSE(sound(stream(false)));
}

/* Each row breaks one thing LLVM's reader would trust. */
TEST(bitcode_check, streams_the_reader_would_die_on_or_jump_through_are_refused)
{
    using writer = llvm::BitstreamWriter;
    /* A module whose symbol table is found through its offset record and
     * places one function body; the offsets may be pointed elsewhere. */
    enum aim { RIGHT, ONE_WORD_ON, AT_CONSTANTS, AT_SYMTAB };
    auto placed = [](aim table, aim body, bool twice) {
        return stream_of([=](writer &w) {
            w.EnterSubblock(MODULE, 3);
            const uint64_t constants = offset_here(w);
            w.EnterSubblock(CONSTANTS, 3);
            w.ExitBlock();
            const uint64_t function = offset_here(w);
            w.EnterSubblock(FUNCTION, 4);
            w.EmitRecord(1, llvm::SmallVector<uint64_t, 1>{ 1 });
            w.ExitBlock();
            const uint64_t symtab = offset_here(w);
            auto target = [&](aim a, uint64_t right) {
                return a == RIGHT ? right : a == ONE_WORD_ON ? right + 1 : a == AT_CONSTANTS ? constants : symtab;
            };
            w.EnterSubblock(SYMTAB, 4);
            w.EmitRecord(FNENTRY, llvm::SmallVector<uint64_t, 2>{ 0, target(body, function) });
            if (twice)
                w.EmitRecord(FNENTRY, llvm::SmallVector<uint64_t, 2>{ 1, target(body, function) });
            w.ExitBlock();
            w.EmitRecord(VSTOFFSET, llvm::SmallVector<uint64_t, 1>{ target(table, symtab) });
            w.ExitBlock();
        });
    };
    EXPECT_TRUE(sound(placed(RIGHT, RIGHT, false))) << "the sound neighbour";
    bytes long_block = module_with([](writer &) {});
    long_block[8] += 1; /* the module block's length word */
    struct row {
        const char *what;
        bytes data;
    };
    const row rows[] = {
        { "a symbol table offset naming another block", placed(AT_CONSTANTS, RIGHT, false) },
        { "a symbol table offset one word off", placed(ONE_WORD_ON, RIGHT, false) },
        { "a body offset one word off", placed(RIGHT, ONE_WORD_ON, false) },
        { "a body offset naming the symbol table", placed(RIGHT, AT_SYMTAB, false) },
        { "two functions sharing one body", placed(RIGHT, RIGHT, true) },
        { "an abbreviation id nothing defines",
          module_with([](writer &w) { w.Emit(4, 3); /* abbreviation 4 of none */ }) },
        { "an operand encoding of 6", module_with([](writer &w) {
              w.Emit(2, 3); /* DEFINE_ABBREV */
              w.EmitVBR(1, 5);
              w.Emit(0, 1);
              w.Emit(6, 3);
          }) },
        { "an array first", module_with([](writer &w) { w.EmitAbbrev(abbrev({ op(op::Array), op(op::Char6) })); }) },
        { "an array of blobs",
          module_with([](writer &w) { w.EmitAbbrev(abbrev({ op(1), op(op::Array), op(op::Blob) })); }) },
        { "an array not second to last", module_with([](writer &w) {
              w.EmitAbbrev(abbrev({ op(1), op(op::Array), op(op::Fixed, 3), op(op::Fixed, 3) }));
          }) },
        { "a blob not last",
          module_with([](writer &w) { w.EmitAbbrev(abbrev({ op(1), op(op::Blob), op(op::Fixed, 3) })); }) },
        { "a field wider than 32 bits",
          module_with([](writer &w) { w.EmitAbbrev(abbrev({ op(1), op(op::Fixed, 40) })); }) },
        { "a block-info block after another block", module_with([](writer &w) {
              w.EnterSubblock(CONSTANTS, 3);
              w.ExitBlock();
              w.EnterBlockInfoBlock();
              w.ExitBlock();
          }) },
        { "a block-info block inside a function", module_with([](writer &w) {
              w.EnterSubblock(FUNCTION, 3);
              w.EnterBlockInfoBlock();
              w.ExitBlock();
              w.ExitBlock();
          }) },
        { "a block whose length is not its contents", long_block },
        { "a record at the top level", stream_of([](writer &w) {
              w.EmitRecord(1, llvm::SmallVector<uint64_t, 1>{ 2 });
              w.EnterSubblock(MODULE, 3);
              w.ExitBlock();
              w.EmitRecord(1, llvm::SmallVector<uint64_t, 8>{ 2, 3, 4, 5, 6, 7, 8, 9 });
          }) },
        { "two modules", stream_of([](writer &w) {
              for (int i = 0; i < 2; ++i) {
                  w.EnterSubblock(MODULE, 3);
                  w.EmitRecord(1, llvm::SmallVector<uint64_t, 1>{ 2 });
                  w.ExitBlock();
              }
          }) },
        { "a string table before the module", stream_of([](writer &w) {
              w.EnterSubblock(STRTAB, 3);
              w.ExitBlock();
              w.EnterSubblock(MODULE, 3);
              w.EmitRecord(1, llvm::SmallVector<uint64_t, 1>{ 2 });
              w.ExitBlock();
          }) },
    };
    for (const row &r : rows)
        EXPECT_FALSE(sound(r.data)) << r.what;
    /* A VSTOFFSET of 0 would wrap the reader's jump. */
    EXPECT_FALSE(sound(stream_of([](writer &w) {
        w.EnterSubblock(MODULE, 3);
        w.EmitRecord(VSTOFFSET, llvm::SmallVector<uint64_t, 1>{ 0 });
        w.EnterSubblock(SYMTAB, 3);
        w.ExitBlock();
        w.ExitBlock();
    })));
    const bytes wrapped = { 0xDE, 0xC0, 0x17, 0x0B, 0, 0, 0, 0, 20, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_FALSE(sound(wrapped)) << "a wrapper header";
}
