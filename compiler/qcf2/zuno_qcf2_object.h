/* A QCF2 container as an object file of LLVM's object layer, for tools: its
 * sections are the byte payloads (D3DS, DBUG, OBJC) named ".qcf2_code N "
 * after the payload numbers of the text dump, an executable's code split
 * from its data at the executable's data-section offset.
 *
 * LLVM's file-type detection and object factory cannot be extended from
 * outside, so createQCFObjectFile is the factory to call: it opens QCF2
 * containers itself and hands every other buffer to LLVM's own. The
 * object's binary kind lies above LLVM's object kinds, so no generic LLVM
 * code takes it for another format; its architecture is unknown to LLVM.
 *
 * C++ with LLVM types: only tools and tests include this header. */
#ifndef ZUNO_QCF2_OBJECT_H
#define ZUNO_QCF2_OBJECT_H

#include <stdint.h>

#include <memory>
#include <vector>

#include <llvm/Object/ObjectFile.h>

/* One section: a copy of a payload's code part, or of the data part after
 * the split offset. */
struct QCFSection {
    const uint8_t *Data;
    uint32_t Size;
    uint32_t Index;   /* the payload number the dump gave */
    uint32_t Address; /* the split offset of a data part; 0xFFFFFFFF for code */
    uint8_t IsData;
};

/* A section's entry in the name list, which doubles as the symbol list: a
 * code section's name and own number; a data section has neither (null, -1). */
struct QCFSectionName {
    std::unique_ptr<char[]> Name;
    int32_t Section;
};

class QCFObjectFile final : public llvm::object::ObjectFile {
public:
    /* The binary kind: above every object kind LLVM knows. */
    static constexpr unsigned ID_QCF2 = llvm::object::Binary::ID_EndObjects + 1;
    static bool classof(const llvm::object::Binary *binary) { return binary->getType() == ID_QCF2; }

    /* Opens `buffer`, which must start with "QCF2" and stay alive as long
     * as the object: reads the container, renders its text dump (printed
     * to LLVM's standard output headed by ".qcf2_asm", and kept), and makes
     * the sections. A malformed container, or a tree the dump refuses,
     * gives an Error with the reader's or the dump's message. */
    static llvm::Expected<std::unique_ptr<QCFObjectFile>> create(llvm::MemoryBufferRef buffer);

    /* The text dump of the container. */
    llvm::StringRef listing() const { return llvm::StringRef(Text.data(), TextLength); }
    const std::vector<QCFSection> &sections() const { return Sections; }
    const std::vector<QCFSectionName> &names() const { return Names; }

    /* ---- LLVM's ObjectFile ---- */
    void moveSymbolNext(llvm::object::DataRefImpl &symbol) const override;
    llvm::Expected<uint32_t> getSymbolFlags(llvm::object::DataRefImpl symbol) const override;
    llvm::object::basic_symbol_iterator symbol_begin() const override;
    llvm::object::basic_symbol_iterator symbol_end() const override;
    llvm::Expected<llvm::StringRef> getSymbolName(llvm::object::DataRefImpl symbol) const override;
    llvm::Expected<uint64_t> getSymbolAddress(llvm::object::DataRefImpl symbol) const override;
    uint64_t getSymbolValueImpl(llvm::object::DataRefImpl symbol) const override;
    uint64_t getCommonSymbolSizeImpl(llvm::object::DataRefImpl symbol) const override;
    llvm::Expected<llvm::object::SymbolRef::Type> getSymbolType(llvm::object::DataRefImpl symbol) const override;
    llvm::Expected<llvm::object::section_iterator> getSymbolSection(llvm::object::DataRefImpl symbol) const override;

    void moveSectionNext(llvm::object::DataRefImpl &section) const override;
    llvm::Expected<llvm::StringRef> getSectionName(llvm::object::DataRefImpl section) const override;
    uint64_t getSectionAddress(llvm::object::DataRefImpl section) const override;
    uint64_t getSectionIndex(llvm::object::DataRefImpl section) const override;
    uint64_t getSectionSize(llvm::object::DataRefImpl section) const override;
    llvm::Expected<llvm::ArrayRef<uint8_t>> getSectionContents(llvm::object::DataRefImpl section) const override;
    uint64_t getSectionAlignment(llvm::object::DataRefImpl section) const override;
    bool isSectionCompressed(llvm::object::DataRefImpl section) const override;
    bool isSectionText(llvm::object::DataRefImpl section) const override;
    bool isSectionData(llvm::object::DataRefImpl section) const override;
    bool isSectionBSS(llvm::object::DataRefImpl section) const override;
    bool isSectionVirtual(llvm::object::DataRefImpl section) const override;
    llvm::object::relocation_iterator section_rel_begin(llvm::object::DataRefImpl section) const override;
    llvm::object::relocation_iterator section_rel_end(llvm::object::DataRefImpl section) const override;

    void moveRelocationNext(llvm::object::DataRefImpl &relocation) const override;
    uint64_t getRelocationOffset(llvm::object::DataRefImpl relocation) const override;
    llvm::object::symbol_iterator getRelocationSymbol(llvm::object::DataRefImpl relocation) const override;
    uint64_t getRelocationType(llvm::object::DataRefImpl relocation) const override;
    void getRelocationTypeName(llvm::object::DataRefImpl relocation,
                               llvm::SmallVectorImpl<char> &result) const override;

    llvm::object::section_iterator section_begin() const override;
    llvm::object::section_iterator section_end() const override;
    uint8_t getBytesInAddress() const override;
    llvm::StringRef getFileFormatName() const override;
    llvm::Triple::ArchType getArch() const override;
    llvm::SubtargetFeatures getFeatures() const override;
    bool isRelocatableObject() const override;

private:
    explicit QCFObjectFile(llvm::MemoryBufferRef buffer);
    void appendText(const char *bytes, size_t length);
    llvm::Error addPayloadSections(const uint8_t *bytes, uint32_t size, uint32_t number);
    void printAsm() const;
    const QCFSection &section(llvm::object::DataRefImpl ref) const;

    friend struct QCFObjectFileOpen;

    std::vector<uint32_t> SplitTable;
    uint32_t PayloadCount = 0;
    std::vector<QCFSectionName> Names;
    std::vector<char> Text;
    uint32_t TextLength = 0;
    std::vector<std::unique_ptr<uint8_t[]>> Copies;
    std::vector<QCFSection> Sections;
};

/* Opens a QCF2 container as a QCFObjectFile and any other buffer with
 * LLVM's own object factory. */
llvm::Expected<std::unique_ptr<llvm::object::ObjectFile>> createQCFObjectFile(llvm::MemoryBufferRef buffer);

#endif
