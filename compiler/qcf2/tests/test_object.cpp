/* The container's object-file view: sections split at the executables'
 * data offsets, names from the dump's payload numbers, the two symbol
 * positions, the listing on standard output, and refusals as LLVM errors. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/Error.h>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "compiler/qcf2/zuno_qcf2_object.h"

using qcf2fx::arena;
using bytes = std::vector<uint8_t>;

namespace {

/* A vertex container whose executables have these code sizes and data
 * offsets; `debug` gives the first one a 4-byte DBUG payload. */
bytes vertex_with(const std::vector<std::pair<uint32_t, uint32_t>> &executables, bool debug = false)
{
    // The arena holds the records and payloads only until `write` has turned them into bytes; the
    // returned vector owns its own storage.
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::smallest_vertex(a);
    cmpbe_chunk_CMMN &c = root->cver->cmmn;
    c.nof_ebin = static_cast<uint32_t>(executables.size());
    c.ebin = a.make<cmpbe_chunk_EBIN>(executables.size());
    for (size_t i = 0; i < executables.size(); ++i) {
        cmpbe_chunk_EBIN &e = c.ebin[i];
        e.objc.size = executables[i].first;
        // The extra element keeps the request at one byte or more when an executable's code size
        // is 0.
        e.objc.data = a.make<u8>(executables[i].first + 1);
        // Byte b of executable i is b + 1 + i, kept to 8 bits. In executable 0, byte 0 is 1, byte
        // 192 is 193 and byte 255 wraps from 256 to 0; the content checks below count on these
        // values.
        for (uint32_t b = 0; b < e.objc.size; ++b)
            e.objc.data[b] = static_cast<u8>(b + 1 + i);
        e.data_section_offset = executables[i].second;
    }
    // The debug payload hangs on the first executable, so `debug` needs a list that isn't empty.
    if (debug) {
        c.ebin[0].dbug = a.make<cmpbe_chunk_DBUG>();
        c.ebin[0].dbug->size = 4;
        c.ebin[0].dbug->data = a.make<u8>(4);
        memcpy(c.ebin[0].dbug->data, "dbg!", 4);
    }
    return qcf2fx::write(root);
}

// What one open left behind. `object` stays null when the open failed, so the tests assert it
// before they use it.
struct opened {
    std::string out; /* what the open printed */
    std::unique_ptr<QCFObjectFile> object;
};

opened open(const bytes &container)
{
    llvm::MemoryBufferRef buffer(llvm::StringRef(reinterpret_cast<const char *>(container.data()), container.size()),
                                 "test.qcf2");
    // The capture spans just the open and ends before the result is looked at, so the failure path
    // can't leave it running; googletest allows one capture of a stream at a time.
    testing::internal::CaptureStdout();
    llvm::Expected<std::unique_ptr<llvm::object::ObjectFile>> object = createQCFObjectFile(buffer);
    opened result;
    result.out = testing::internal::GetCapturedStdout();
    // A failed llvm::Expected must have its error taken, which `toString` does. The failure is
    // recorded without being fatal because the fatal macros need a function that returns void.
    if (!object) {
        ADD_FAILURE() << llvm::toString(object.takeError());
        return result;
    }
    EXPECT_TRUE(llvm::isa<QCFObjectFile>(object->get()));
    // Ownership moves from the base-class pointer to one of the derived type. `cast` asserts the
    // kind just checked, and the release and the reset belong together, as nothing owns the object
    // between them.
    result.object.reset(llvm::cast<QCFObjectFile>(object->release()));
    return result;
}

std::string name_of(const llvm::object::SectionRef &s)
{
    // LLVM wants an Expected tested before its value is used, and `!!` turns its explicit
    // conversion into a plain bool for the macro. The name comes back as a copy.
    llvm::Expected<llvm::StringRef> name = s.getName();
    EXPECT_TRUE(!!name);
    return name ? name->str() : std::string();
}

std::string name_of(const llvm::object::SymbolRef &s)
{
    llvm::Expected<llvm::StringRef> name = s.getName();
    EXPECT_TRUE(!!name);
    return name ? name->str() : std::string();
}

std::string code_name(uint32_t number)
{
    // The trailing space is part of the name, so comparisons must include it.
    return ".qcf2_code " + std::to_string(number) + " ";
}

} // namespace

/* The payload numbers run on across the whole process, so the first open
 * runs in a process of its own, re-executed from the start, whatever opened
 * containers before it in this one. */
TEST(qcf2_object, first_open_numbers_its_payload_231_and_the_next_232)
{
    // The "fast" style would only fork, and the child would inherit a counter that earlier tests
    // may have moved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fatal assertion merely returns from this lambda. The `_exit` at its end is then not
    // reached, and EXPECT_EXIT fails because the statement came back instead of ending the
    // process.
    auto in_a_fresh_process = [] {
        ASSERT_EQ(cmpbe_chunk_dump_payload_index, 231u);
        // The offset 0xFFFFFFFF asks for no split, so the 256 bytes become one text section.
        bytes container = vertex_with({ { 256, 0xFFFFFFFFu } });
        opened o = open(container);
        ASSERT_TRUE(o.object);
        const QCFObjectFile &obj = *o.object;
        std::vector<llvm::object::SectionRef> sections(obj.section_begin(), obj.section_end());
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(name_of(sections[0]), ".qcf2_code 231 ");
        EXPECT_EQ(sections[0].getAddress(), 0u);
        EXPECT_EQ(sections[0].getSize(), 256u);
        EXPECT_TRUE(sections[0].isText());
        EXPECT_FALSE(sections[0].isData());
        llvm::Expected<llvm::StringRef> contents = sections[0].getContents();
        ASSERT_TRUE(!!contents);
        ASSERT_EQ(contents->size(), 256u);
        EXPECT_EQ(static_cast<uint8_t>((*contents)[0]), 1);
        EXPECT_EQ(static_cast<uint8_t>((*contents)[255]), 0);

        /* Two symbol positions, whatever the sections. */
        std::vector<llvm::object::SymbolRef> symbols(obj.symbol_begin(), obj.symbol_end());
        ASSERT_EQ(symbols.size(), 2u);
        EXPECT_EQ(name_of(symbols[0]), ".qcf2_code 231 ");
        EXPECT_EQ(name_of(symbols[1]), "");
        llvm::Expected<llvm::object::section_iterator> s1 = symbols[1].getSection();
        ASSERT_TRUE(!!s1);
        EXPECT_EQ(*s1, obj.section_end());
        /* Section 0 answers a reference marked in its second word. */
        llvm::Expected<llvm::object::section_iterator> s0 = symbols[0].getSection();
        ASSERT_TRUE(!!s0);
        // LLVM compares section references by their whole raw reference, so the mark in `d.b`
        // makes this one differ from `section_begin()` although both have index 0 in `d.a`. Code
        // that matches a symbol's section has to compare `d.a`.
        EXPECT_NE(*s0, obj.section_begin());
        EXPECT_EQ((*s0)->getRawDataRefImpl().d.a, 0u);
        EXPECT_EQ((*s0)->getRawDataRefImpl().d.b, 1u);

        /* The listing went to standard output and stays in the object. */
        EXPECT_EQ(o.out, ".qcf2_asm\n" + obj.listing().str() + "\n");
        EXPECT_EQ(obj.listing().substr(0, 12), ".qcf2 start\n");
        // The objc line carries the payload's size, then the number that also appears in the
        // section's name.
        EXPECT_NE(obj.listing().find(".qcf2.cver.cmmn.ebin.objc 256 231\n"), llvm::StringRef::npos);

        // The same bytes opened again get a new number: it counts payloads listed in this process
        // and says nothing about their content.
        opened again = open(container);
        ASSERT_TRUE(again.object);
        EXPECT_EQ(name_of(*again.object->section_begin()), ".qcf2_code 232 ");
        // `_exit` doesn't flush stdio, so stderr is flushed by hand. The exit code then carries
        // the expectations that failed without returning, since the parent process can't see them
        // otherwise.
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST(qcf2_object, executables_split_at_their_data_offset)
{
    // Taken before the open, because opening advances the counter and its value depends on the
    // tests that ran earlier in this process.
    const uint32_t first = cmpbe_chunk_dump_payload_index;
    // A split at 192 gives 192 bytes of code at address 0 and 256 - 192 = 64 bytes of data at
    // address 192.
    opened o = open(vertex_with({ { 256, 192 } }));
    ASSERT_TRUE(o.object);
    const QCFObjectFile &obj = *o.object;
    std::vector<llvm::object::SectionRef> sections(obj.section_begin(), obj.section_end());
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(name_of(sections[0]), code_name(first));
    EXPECT_EQ(sections[0].getSize(), 192u);
    EXPECT_EQ(sections[0].getAddress(), 0u);
    EXPECT_TRUE(sections[0].isText());
    EXPECT_EQ(name_of(sections[1]), "");
    EXPECT_EQ(sections[1].getSize(), 64u);
    EXPECT_EQ(sections[1].getAddress(), 192u);
    EXPECT_TRUE(sections[1].isData());
    EXPECT_FALSE(sections[1].isText());
    EXPECT_EQ(sections[1].getIndex(), 1u);
    llvm::Expected<llvm::StringRef> data = sections[1].getContents();
    ASSERT_TRUE(!!data);
    EXPECT_EQ(static_cast<uint8_t>((*data)[0]), 193); /* byte 192 of the payload */
    ASSERT_EQ(obj.names().size(), 2u);
    EXPECT_EQ(obj.names()[1].Section, -1);
    EXPECT_EQ(obj.names()[1].Name, nullptr);
    // The data half gets no number of its own. Its name entry is null with section -1, while its
    // `Index` repeats the number of the payload it was cut from.
    EXPECT_EQ(obj.sections()[1].Index, first);
}

TEST(qcf2_object, payloads_are_padded_to_4)
{
    opened o = open(vertex_with({ { 254, 0xFFFFFFFFu } }));
    ASSERT_TRUE(o.object);
    llvm::object::SectionRef s = *o.object->section_begin();
    ASSERT_EQ(s.getSize(), 256u);
    llvm::Expected<llvm::StringRef> contents = s.getContents();
    ASSERT_TRUE(!!contents);
    // This is the byte that proves the padding: 254 rounds up to 256, and the fill pattern would
    // have put 255 here. At index 255 the pattern itself wraps to 0.
    EXPECT_EQ((*contents)[254], 0);
    EXPECT_EQ((*contents)[255], 0);
}

TEST(qcf2_object, blend_shaders_are_never_split)
{
    arena a;
    cmpbe_chunk_QCF2 *root = qcf2fx::smallest_blend(a);
    root->cble->ebin.objc.size = 64;
    root->cble->ebin.objc.data = a.make<u8>(64);
    // An offset of 16 lies inside the 64 bytes and would cut a vertex payload into 16 and 48; here
    // it has no effect.
    root->cble->ebin.data_section_offset = 16;
    opened o = open(qcf2fx::write(root));
    ASSERT_TRUE(o.object);
    ASSERT_EQ(o.object->sections().size(), 1u);
    EXPECT_EQ(o.object->sections()[0].Size, 64u);
}

TEST(qcf2_object, a_stage_without_executables_has_no_sections)
{
    opened o = open(vertex_with({}));
    ASSERT_TRUE(o.object);
    const QCFObjectFile &obj = *o.object;
    // No payload means no section, yet the symbol range below still has its two positions.
    EXPECT_EQ(obj.section_begin(), obj.section_end());
    std::vector<llvm::object::SymbolRef> symbols(obj.symbol_begin(), obj.symbol_end());
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(name_of(symbols[0]), "");
    EXPECT_EQ(name_of(symbols[1]), "");
}

TEST(qcf2_object, a_debug_payload_takes_the_next_split_entry)
{
    /* DBUG of executable 0 is split at executable 0's offset; its OBJC then
     * takes executable 1's entry, and executable 1's OBJC finds none. */
    const uint32_t first = cmpbe_chunk_dump_payload_index;
    opened o = open(vertex_with({ { 64, 2 }, { 32, 8 } }, true));
    ASSERT_TRUE(o.object);
    const std::vector<QCFSection> &s = o.object->sections();
    // Three payloads meet two offsets, handed out in payload order: 4 bytes split at 2 give 2 + 2,
    // 64 split at 8 give 8 + 56, and the last 32 stay whole. That makes five sections but only
    // three numbers.
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].Size, 2u);  /* DBUG code */
    EXPECT_EQ(s[0].Index, first);
    EXPECT_EQ(s[1].Size, 2u);  /* DBUG data */
    EXPECT_EQ(s[1].Address, 2u);
    EXPECT_EQ(s[2].Size, 8u);  /* OBJC 0, split at executable 1's 8 */
    EXPECT_EQ(s[2].Index, first + 1);
    EXPECT_EQ(s[3].Size, 56u);
    EXPECT_EQ(s[4].Size, 32u); /* OBJC 1, unsplit */
    EXPECT_EQ(s[4].Index, first + 2);
    std::vector<std::string> names;
    // Data halves have a null name, which must not reach the std::string constructor, so "-"
    // stands in for it.
    for (const QCFSectionName &n : o.object->names())
        names.push_back(n.Name ? n.Name.get() : "-");
    EXPECT_EQ(names, (std::vector<std::string>{ code_name(first), "-", code_name(first + 1), "-",
                                                 code_name(first + 2) }));
}

TEST(qcf2_object, the_object_keeps_to_its_own_kind)
{
    opened o = open(vertex_with({ { 16, 0xFFFFFFFFu } }));
    ASSERT_TRUE(o.object);
    // `isObject` and `isa` go by the kind stored in Binary, so the checks are made through that
    // base class.
    const llvm::object::Binary *b = o.object.get();
    EXPECT_FALSE(b->isObject()) << "no LLVM code takes it for one of its formats";
    EXPECT_FALSE(llvm::isa<llvm::object::ELFObjectFileBase>(b));
    EXPECT_EQ(o.object->getFileFormatName(), "Zuno QCF2");
    EXPECT_EQ(o.object->getArch(), llvm::Triple::UnknownArch);
    EXPECT_EQ(o.object->getBytesInAddress(), 8u);
    EXPECT_FALSE(o.object->isRelocatableObject());
    const llvm::object::SectionRef s = *o.object->section_begin();
    EXPECT_EQ(s.relocation_begin(), s.relocation_end());
    EXPECT_EQ(s.getAlignment(), 0u);
    EXPECT_FALSE(s.isBSS());
    EXPECT_FALSE(s.isVirtual());
    EXPECT_FALSE(s.isCompressed());
}

// `what` serves as the buffer's identifier and as the label of a failure; `message` need only
// occur somewhere in the error's text.
struct refused {
    const char *what;
    bytes buffer;
    const char *message;
};

TEST(qcf2_object, refusals_are_llvm_errors)
{
    bytes truncated = vertex_with({ { 16, 0xFFFFFFFFu } });
    // The sizes recorded inside the container stay as written, so after the cut a block claims
    // bytes that are gone.
    truncated.resize(truncated.size() - 8);
    // Offset 20 is refused for a payload of 16, whereas 0xFFFFFFFF, though larger still, is
    // accepted elsewhere as "no split".
    const refused cases[] = {
        { "truncated container", truncated, "Block extends past the end of its enclosing block" },
        { "split past the payload", vertex_with({ { 16, 20 } }),
          "Data section offset 20 lies past the end of payload" },
        { "not a container", bytes{ 'N', 'O', 'P', 'E', 0, 0, 0, 0 }, "not recognized" },
        { "shorter than a magic", bytes{ 'Q', 'C' }, "not recognized" },
    };
    for (const refused &c : cases) {
        llvm::MemoryBufferRef buffer(llvm::StringRef(reinterpret_cast<const char *>(c.buffer.data()), c.buffer.size()),
                                     c.what);
        testing::internal::CaptureStdout();
        llvm::Expected<std::unique_ptr<llvm::object::ObjectFile>> object = createQCFObjectFile(buffer);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(!!object) << c.what;
        std::string message = llvm::toString(object.takeError());
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        // A refused container prints nothing, not even the part of a listing that precedes the
        // error.
        EXPECT_EQ(out, "") << c.what;
    }
}
