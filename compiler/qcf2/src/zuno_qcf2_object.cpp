/* The container's object-file view for LLVM's object layer.
 *
 * Opening reads the container, walks it with the text dump, and turns each
 * byte payload the dump hands out into sections, in the dump's order: an
 * executable's payloads (DBUG, then OBJC) each take the next entry of the
 * split table, so the entries line up with the payloads as the dump meets
 * them, not with the executables. The object is complete when the open
 * returns; its queries only read.
 *
 * The open carries its object through the dump's context, so opens on
 * several threads do not mix; payload numbers come from the dump's
 * process-wide counter and run on across every open. */
#include "compiler/qcf2/zuno_qcf2_object.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include <llvm/ADT/Triple.h>
#include <llvm/MC/SubtargetFeature.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/qcf2/zuno_qcf2.h"

using llvm::object::DataRefImpl;

namespace {

// Marks a payload that is all code. It is used in the split table and, in a code section's own
// entry, where a data section keeps its offset.
constexpr uint32_t qcf2p_unsplit = 0xFFFFFFFFu;

llvm::Error qcf2p_error(const std::string &message)
{
    return llvm::make_error<llvm::StringError>(message, llvm::object::object_error::parse_failed);
}

} // namespace

/* What one open needs while it runs: the parsed tree's allocations, and
 * the first failure of the reader, the dump or a payload. */
struct QCFObjectFileOpen {
    // Borrowed: the unique_ptr in create owns the object and outlives the callbacks that use this
    // pointer.
    QCFObjectFile *object;
    std::vector<void *> allocations;
    std::string error;
    bool failed = false;

    // Frees the whole parsed tree when create returns, on success as well as on failure, so
    // nothing in the finished object may point into it.
    ~QCFObjectFileOpen()
    {
        for (void *p : allocations)
            free(p);
    }
    // Later failures are often consequences of the first, so only the first message is kept.
    void fail(const char *message)
    {
        if (!failed)
            error = message;
        failed = true;
    }

    static void *alloc_callback(void *user, size_t size)
    {
        QCFObjectFileOpen *open = static_cast<QCFObjectFileOpen *>(user);
        // malloc may answer null to a request for zero bytes, which cmpbe_chunkp_alloc_array would
        // report as out of memory for an empty array.
        void *p = malloc(size ? size : 1);
        if (p)
            open->allocations.push_back(p);
        return p;
    }
    static void read_error_callback(cmpbe_chunk_stream *stream, int, const char *message)
    {
        static_cast<QCFObjectFileOpen *>(stream->user_data)->fail(message);
    }
    static void dump_error_callback(cmpbe_chunk_dumper *dumper, int, const char *message)
    {
        static_cast<QCFObjectFileOpen *>(dumper->user_data)->fail(message);
    }
    static void text_callback(cmpbe_chunk_dumper *dumper, const char *bytes, size_t length)
    {
        static_cast<QCFObjectFileOpen *>(dumper->user_data)->object->appendText(bytes, length);
    }
    static void payload_callback(cmpbe_chunk_dumper *dumper, const uint8_t *bytes, uint32_t size, uint32_t number)
    {
        QCFObjectFileOpen *open = static_cast<QCFObjectFileOpen *>(dumper->user_data);
        // The callback has no result to return, so a failure is only recorded here. The dump runs
        // on, and create finds the failure once the dump is over.
        if (llvm::Error e = open->object->addPayloadSections(bytes, size, number))
            open->fail(llvm::toString(std::move(e)).c_str());
    }
};

QCFObjectFile::QCFObjectFile(llvm::MemoryBufferRef buffer)
    : ObjectFile(ID_QCF2, buffer), Text(1000, '\0')
{
}

// Works in a fixed order: parse the container, fill the split table, run the dump, whose callbacks
// build text and sections, then print. The table has to be complete before the dump starts,
// because addPayloadSections consults it for each payload.
llvm::Expected<std::unique_ptr<QCFObjectFile>> QCFObjectFile::create(llvm::MemoryBufferRef buffer)
{
    std::unique_ptr<QCFObjectFile> object(new QCFObjectFile(buffer));
    QCFObjectFileOpen open;
    open.object = object.get();

    cmpbe_chunk_stream stream = {};
    stream.user_data = &open;
    cmpbe_chunk_read_stream_init(&stream, QCFObjectFileOpen::alloc_callback, nullptr,
                                 QCFObjectFileOpen::read_error_callback, buffer.getBufferStart(),
                                 buffer.getBufferSize());
    cmpbe_chunk_QCF2 *root = nullptr;
    // The general message stands in when the reader fails without having reported anything.
    if (cmpbe_chunk_read_QCF2(&stream, &root) != 0)
        return qcf2p_error(open.failed ? open.error : std::string("error parsing QCF2 binary"));

    /* One split offset per executable of the stage; a blend shader's code is
     * never split. */
    if (root->cble) {
        object->SplitTable.push_back(qcf2p_unsplit);
    } else {
        const cmpbe_chunk_CMMN *common = root->ccom   ? &root->ccom->cmmn
                                         : root->cfra ? &root->cfra->cmmn
                                         : root->cver ? &root->cver->cmmn
                                         : root->ctsc ? &root->ctsc->cmmn
                                         : root->ctse ? &root->ctse->cmmn
                                                      : &root->cgeo->cmmn;
        // With two executables whose offsets are 256 and qcf2p_unsplit, payload 0 is cut at byte
        // 256 and payload 1 stays whole.
        for (uint32_t i = 0; i < common->nof_ebin; ++i)
            object->SplitTable.push_back(common->ebin[i].data_section_offset);
    }

    // Zeroed so that the key path starts as null with length 0, the state from which
    // cmpbe_chunk_dump_push can build the first name.
    cmpbe_chunk_dumper dumper = {};
    dumper.report_error = QCFObjectFileOpen::dump_error_callback;
    dumper.emit = QCFObjectFileOpen::text_callback;
    dumper.emit_payload = QCFObjectFileOpen::payload_callback;
    dumper.user_data = &open;
    (void)cmpbe_chunk_dump_QCF2(&dumper, root, ".qcf2");
    // The dump's own result is dropped above because its failures, and those of the payload
    // callback, all arrive in open.
    if (open.failed)
        return qcf2p_error(open.error);
    // Reached only after a complete open, so a failed one prints no listing.
    object->printAsm();
    return object;
}

// Text.size() is the room and TextLength the part in use. With 990 of 1000 bytes used, appending
// 50 grows the buffer to 1000 + 50 + 1000 = 2050, so the many short pieces of a dump seldom cause
// a resize.
void QCFObjectFile::appendText(const char *bytes, size_t length)
{
    if (TextLength + length > Text.size())
        Text.resize(Text.size() + length + 1000, '\0');
    memcpy(Text.data() + TextLength, bytes, length);
    TextLength += static_cast<uint32_t>(length);
}

// Adds a code section and, if the payload is split, a data section behind it. A payload of 100
// bytes with split 64 becomes 64 bytes of code and 36 bytes of data at address 64.
llvm::Error QCFObjectFile::addPayloadSections(const uint8_t *bytes, uint32_t size, uint32_t number)
{
    // Payloads beyond the end of the table count as unsplit.
    const uint32_t split = PayloadCount < SplitTable.size() ? SplitTable[PayloadCount] : qcf2p_unsplit;
    // A split equal to the size is accepted and gives a data section of zero bytes; a larger one
    // would make size - split wrap below.
    if (split != qcf2p_unsplit && split > size)
        return qcf2p_error("Data section offset " + std::to_string(split) + " lies past the end of payload " +
                           std::to_string(number) + " (" + std::to_string(size) + " bytes)");
    const uint32_t code = split == qcf2p_unsplit ? size : split;

    // The sections need bytes of their own because the payload lies in the parsed tree, which is
    // freed when the open ends. At least one byte is allocated, so even an empty section has a
    // valid pointer.
    auto copy = [this](const uint8_t *from, uint32_t count) {
        Copies.emplace_back(new uint8_t[count ? count : 1]);
        if (count)
            memcpy(Copies.back().get(), from, count);
        return Copies.back().get();
    };
    Sections.push_back({ copy(bytes, code), code, number, qcf2p_unsplit, 0 });
    // The number is printed as signed and followed by a space: payload 231 is named ".qcf2_code
    // 231 ".
    const std::string name = ".qcf2_code " + std::to_string(static_cast<int32_t>(number)) + " ";
    QCFSectionName entry;
    entry.Name.reset(new char[name.size() + 1]);
    memcpy(entry.Name.get(), name.c_str(), name.size() + 1);
    // Taken after the push above, so it is the index of the code section just added.
    entry.Section = static_cast<int32_t>(Sections.size() - 1);
    Names.push_back(std::move(entry));

    if (split != qcf2p_unsplit) {
        Sections.push_back({ copy(bytes + split, size - split), size - split, number, split, 1 });
        // An entry without a name keeps Names in step with Sections; getSectionName uses a
        // section's index directly in Names.
        Names.push_back({ nullptr, -1 });
    }
    // Counts payloads, not sections, since the split table has one entry for each payload. It
    // follows the dump's order and is independent of the payload number, which does not restart
    // with each open.
    ++PayloadCount;
    return llvm::Error::success();
}

void QCFObjectFile::printAsm() const
{
    llvm::raw_ostream &out = llvm::outs();
    out << ".qcf2_asm\n";
    // Writes only the part in use; the rest of the buffer is zero filling.
    out.write(Text.data(), TextLength);
    out << "\n";
    out.flush();
}

// Indexes without a check, so the reference must lie before section_end.
const QCFSection &QCFObjectFile::section(DataRefImpl ref) const
{
    return Sections[ref.d.a];
}

/* ---- symbols: two positions, whatever the sections; looked up by the
 * low word of the reference, stepped through the whole 64-bit value ---- */

void QCFObjectFile::moveSymbolNext(DataRefImpl &symbol) const
{
    // Carries into the high word: low 0xFFFFFFFF with high 0 steps to low 0 with high 1.
    const uint64_t next = ((static_cast<uint64_t>(symbol.d.b) << 32) | symbol.d.a) + 1;
    symbol.d.a = static_cast<uint32_t>(next);
    symbol.d.b = static_cast<uint32_t>(next >> 32);
}

llvm::Expected<uint32_t> QCFObjectFile::getSymbolFlags(DataRefImpl) const
{
    return 0;
}

llvm::object::basic_symbol_iterator QCFObjectFile::symbol_begin() const
{
    DataRefImpl ref;
    return llvm::object::basic_symbol_iterator(llvm::object::BasicSymbolRef(ref, this));
}

llvm::object::basic_symbol_iterator QCFObjectFile::symbol_end() const
{
    DataRefImpl ref;
    ref.d.a = 2;
    return llvm::object::basic_symbol_iterator(llvm::object::BasicSymbolRef(ref, this));
}

llvm::Expected<llvm::StringRef> QCFObjectFile::getSymbolName(DataRefImpl symbol) const
{
    // The end position is fixed at 2, so a symbol can lie past the last entry, for example when
    // there is a single unsplit payload. That case and a data section's null name both answer with
    // an empty string.
    if (symbol.d.a >= Names.size() || !Names[symbol.d.a].Name)
        return llvm::StringRef();
    return llvm::StringRef(Names[symbol.d.a].Name.get());
}

llvm::Expected<uint64_t> QCFObjectFile::getSymbolAddress(DataRefImpl) const
{
    return 0;
}

uint64_t QCFObjectFile::getSymbolValueImpl(DataRefImpl) const
{
    return 0;
}

uint64_t QCFObjectFile::getCommonSymbolSizeImpl(DataRefImpl) const
{
    return 0;
}

llvm::Expected<llvm::object::SymbolRef::Type> QCFObjectFile::getSymbolType(DataRefImpl) const
{
    return llvm::object::SymbolRef::ST_Unknown;
}

llvm::Expected<llvm::object::section_iterator> QCFObjectFile::getSymbolSection(DataRefImpl symbol) const
{
    // A symbol without an entry belongs to no section, which is expressed by the end iterator.
    if (symbol.d.a >= Names.size())
        return section_end();
    /* A data section's entry (-1) and section 0 both answer a reference to
     * the first section marked in its second word. */
    const int32_t v = Names[symbol.d.a].Section;
    DataRefImpl ref;
    if (v > 0)
        ref.d.a = static_cast<uint32_t>(v);
    else
        ref.d.b = 1;
    return llvm::object::section_iterator(llvm::object::SectionRef(ref, this));
}

/* ---- sections ---- */

void QCFObjectFile::moveSectionNext(DataRefImpl &section) const
{
    ++section.d.a;
}

llvm::Expected<llvm::StringRef> QCFObjectFile::getSectionName(DataRefImpl section) const
{
    // Data sections have no name and answer with an empty string. A returned name points into
    // Names and lives as long as the object.
    if (section.d.a >= Names.size() || !Names[section.d.a].Name)
        return llvm::StringRef();
    return llvm::StringRef(Names[section.d.a].Name.get());
}

uint64_t QCFObjectFile::getSectionAddress(DataRefImpl ref) const
{
    const QCFSection &s = section(ref);
    // A data section's address is its offset in the payload, so it continues where the code, which
    // starts at 0, stops. The marker stored for code sections is never handed out as an address.
    return s.IsData ? s.Address : 0;
}

uint64_t QCFObjectFile::getSectionIndex(DataRefImpl section) const
{
    return section.d.a;
}

uint64_t QCFObjectFile::getSectionSize(DataRefImpl ref) const
{
    return section(ref).Size;
}

llvm::Expected<llvm::ArrayRef<uint8_t>> QCFObjectFile::getSectionContents(DataRefImpl ref) const
{
    const QCFSection &s = section(ref);
    // A view of the object's own copy, not of the input buffer; it must not be used after the
    // object is gone.
    return llvm::ArrayRef<uint8_t>(s.Data, s.Size);
}

uint64_t QCFObjectFile::getSectionAlignment(DataRefImpl) const
{
    return 0;
}

bool QCFObjectFile::isSectionCompressed(DataRefImpl) const
{
    return false;
}

bool QCFObjectFile::isSectionText(DataRefImpl ref) const
{
    return section(ref).IsData == 0;
}

bool QCFObjectFile::isSectionData(DataRefImpl ref) const
{
    return section(ref).IsData == 1;
}

bool QCFObjectFile::isSectionBSS(DataRefImpl) const
{
    return false;
}

bool QCFObjectFile::isSectionVirtual(DataRefImpl) const
{
    return false;
}

// Begin and end are built from the same zero reference and compare equal, so a loop over
// relocations ends before its first step.
llvm::object::relocation_iterator QCFObjectFile::section_rel_begin(DataRefImpl) const
{
    return llvm::object::relocation_iterator(llvm::object::RelocationRef(DataRefImpl(), this));
}

llvm::object::relocation_iterator QCFObjectFile::section_rel_end(DataRefImpl) const
{
    return llvm::object::relocation_iterator(llvm::object::RelocationRef(DataRefImpl(), this));
}

/* ---- relocations: no section has any ---- */

void QCFObjectFile::moveRelocationNext(DataRefImpl &) const {}

uint64_t QCFObjectFile::getRelocationOffset(DataRefImpl) const
{
    return 0;
}

llvm::object::symbol_iterator QCFObjectFile::getRelocationSymbol(DataRefImpl) const
{
    return llvm::object::symbol_iterator(llvm::object::SymbolRef(DataRefImpl(), this));
}

uint64_t QCFObjectFile::getRelocationType(DataRefImpl) const
{
    return 0;
}

void QCFObjectFile::getRelocationTypeName(DataRefImpl, llvm::SmallVectorImpl<char> &) const {}

/* ---- the file ---- */

llvm::object::section_iterator QCFObjectFile::section_begin() const
{
    return llvm::object::section_iterator(llvm::object::SectionRef(DataRefImpl(), this));
}

llvm::object::section_iterator QCFObjectFile::section_end() const
{
    DataRefImpl ref;
    // One past the last section; moveSectionNext arrives here by stepping the low word alone.
    // Without sections it equals section_begin.
    ref.d.a = static_cast<uint32_t>(Sections.size());
    return llvm::object::section_iterator(llvm::object::SectionRef(ref, this));
}

uint8_t QCFObjectFile::getBytesInAddress() const
{
    return 8;
}

llvm::StringRef QCFObjectFile::getFileFormatName() const
{
    return "Zuno QCF2";
}

llvm::Triple::ArchType QCFObjectFile::getArch() const
{
    return llvm::Triple::UnknownArch;
}

llvm::SubtargetFeatures QCFObjectFile::getFeatures() const
{
    return llvm::SubtargetFeatures("");
}

bool QCFObjectFile::isRelocatableObject() const
{
    return false;
}

// Entry point for callers that may hold either kind of file: a buffer starting with "QCF2" goes to
// QCFObjectFile::create, and anything else is left to LLVM's own detection.
llvm::Expected<std::unique_ptr<llvm::object::ObjectFile>> createQCFObjectFile(llvm::MemoryBufferRef buffer)
{
    // The size is tested first so that a buffer shorter than four bytes is not read past its end.
    if (buffer.getBufferSize() >= 4 && memcmp(buffer.getBufferStart(), "QCF2", 4) == 0) {
        llvm::Expected<std::unique_ptr<QCFObjectFile>> object = QCFObjectFile::create(buffer);
        // The error has to be moved out and returned, as LLVM's checked builds abort when an
        // Expected is destroyed with its error unhandled.
        if (!object)
            return object.takeError();
        return std::unique_ptr<llvm::object::ObjectFile>(std::move(*object));
    }
    return llvm::object::ObjectFile::createObjectFile(buffer);
}
