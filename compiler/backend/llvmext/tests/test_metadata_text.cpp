/* Vendor records through IR text and bitcode: a module's records written
 * as YAML texts, printed or written, read back into fresh records. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <llvm/ADT/SmallVector.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/llvmext/zuno_backend_metadata_text.h"
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"

namespace {

// Takes a module's vendor records out to IR text and bitcode and back, and checks that their
// content survives. The records of a recorded_module are dumped as YAML for reference;
// kestrinAttachVendorText then adds the texts, the module is printed or written and loaded into a
// new context, and kestrinReadVendorText rebuilds the records for a second dump. The texts must be
// attached before the module is printed or written, because payload pointers do not survive either
// form. A further test feeds in texts that cannot be read and expects a failed load with a
// message.
std::string print(const llvm::Module &module)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    module.print(out, nullptr);
    return out.str();
}

/* Every record of `module` as YAML, in a fixed order ("-" for a node
 * without payload). */
std::vector<std::string> records(const llvm::Module &module)
{
    std::vector<std::string> texts;
    auto add = [&](const llvm::MDNode *tuple, KestrinMetadataKind kind) {
        EXPECT_EQ(KestrinMetadata::getKind(tuple->getOperand(0)), kind);
        const void *payload = KestrinMetadata::getPayload(tuple);
        // The stream appends to this string, so the dash has to be in place first; it remains the
        // whole entry when no writer runs.
        std::string text = payload ? "" : "-";
        llvm::raw_string_ostream out(text);
        // The payload is an untyped pointer, so the kind alone picks the cast. The check on
        // operand 0 above ties that kind to the node.
        if (payload && kind == KestrinMetadataKind::Module)
            llvm::kestrinWriteQCF2YAML(out, *static_cast<const cmpbe_chunk_QCF2 *>(payload));
        if (payload && kind == KestrinMetadataKind::Function)
            llvm::kestrinWriteEBINYAML(out, *static_cast<const cmpbe_chunk_EBIN *>(payload));
        if (payload && kind == KestrinMetadataKind::Symbol)
            llvm::kestrinWriteSYMBYAML(out, *static_cast<const cmpbe_chunk_SYMB *>(payload));
        texts.push_back(out.str());
    };
    // Both named lists must exist in the module, whereas a function without an attachment is
    // simply passed over.
    for (const llvm::MDNode *tuple : module.getNamedMetadata("module_metadata")->operands())
        add(tuple, KestrinMetadataKind::Module);
    for (const llvm::MDNode *tuple : module.getNamedMetadata("symbols")->operands())
        add(tuple, KestrinMetadataKind::Symbol);
    for (const llvm::Function &fn : module)
        if (const llvm::MDNode *tuple = fn.getMetadata("function_metadata"))
            add(tuple, KestrinMetadataKind::Function);
    return texts;
}

// The result borrows s and leaves the closing zero out of the size. The const is cast away only to
// fit the field type, so the text must outlive the record and must not be written through it.
cmpbe_chunk_STRI text(const char *s)
{
    return { (uint32_t)strlen(s), (uint8_t *)const_cast<char *>(s) };
}

/* A module with a record of each kind (every block kind in the module
 * record), a symbol whose name holds quotes and backslashes, and a symbol
 * node without payload. */
struct recorded_module {
    qcf2fx::arena arena;
    KestrinContext context;
    // Declared after context so that it is destroyed first, since a module must not outlive its
    // LLVMContext. The arena comes before both because the nodes point into its records.
    std::unique_ptr<llvm::Module> module;
    // A member rather than a local of the constructor, because the symbol node keeps this address
    // and the tests read through it later.
    cmpbe_chunk_SYMB quoted = {};

    recorded_module()
    {
        llvm::LLVMContext &c = context.getLLVMContext();
        module = std::make_unique<llvm::Module>("m", c);
        cmpbe_chunk_QCF2 *root = qcf2fx::every_block(arena);
        const cmpbe_chunk_CMMN &common = root->cfra->cmmn;
        quoted.name = text("say \"hi\" \\ back\\slash\n");
        quoted.address = 12;
        llvm::Function *fn = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(c), false),
                                                    llvm::GlobalValue::ExternalLinkage, "f", *module);
        llvm::BasicBlock::Create(c, "", fn);
        // Without a terminator in the block, verifyModule would reject the module.
        llvm::ReturnInst::Create(c, &fn->getEntryBlock());
        module->getOrInsertNamedMetadata("module_metadata")
            ->addOperand(KestrinMetadata::createTuple(c, KestrinMetadataKind::Module, root));
        llvm::NamedMDNode *symbols = module->getOrInsertNamedMetadata("symbols");
        EXPECT_GT(common.suni.count, 0u);
        symbols->addOperand(KestrinMetadata::createTuple(c, KestrinMetadataKind::Symbol, &common.suni.symb[0]));
        symbols->addOperand(KestrinMetadata::createTuple(c, KestrinMetadataKind::Symbol, &quoted));
        symbols->addOperand(KestrinMetadata::createTuple(c, KestrinMetadataKind::Symbol, nullptr));
        fn->setMetadata("function_metadata",
                        KestrinMetadata::createTuple(c, KestrinMetadataKind::Function, &common.ebin[0]));
    }
};

} // namespace

TEST(backend_metadata_text, records_survive_ir_text_and_bitcode)
{
    recorded_module original;
    const std::vector<std::string> want = records(*original.module);
    // One module record, three symbols and one function give 1 + 3 + 1 = 5. The symbols follow the
    // module record, so the quoted name is at index 2 and the node without payload at index 3.
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(want[3], "-");
    // Single-quoted YAML keeps double quotes and backslashes as they are, while IR text has to
    // escape both, so this name puts the two layers of quoting to the test.
    EXPECT_NE(want[2].find("'say \"hi\" \\ back\\slash\n'"), std::string::npos) << want[2];

    kestrinAttachVendorText(*original.module);
    EXPECT_EQ(records(*original.module), want) << "the texts leave the records alone";
    const std::string printed = print(*original.module);
    EXPECT_FALSE(llvm::verifyModule(*original.module, &llvm::errs()));

    /* IR text: parse, read, print again. */
    {
        // The new context has a pool of its own and knows none of the original payloads, so the
        // records can come only from the texts.
        KestrinContext context;
        llvm::SMDiagnostic diagnostic;
        std::unique_ptr<llvm::Module> back = llvm::parseAssemblyString(printed, diagnostic, context.getLLVMContext());
        ASSERT_TRUE(back) << diagnostic.getMessage().str();
        std::string error;
        ASSERT_TRUE(kestrinReadVendorText(*back, error)) << error;
        EXPECT_EQ(records(*back), want);
        // While a text is attached the tuple holds the node and the text; reading takes the text
        // off again and leaves the one operand that createTuple gives.
        EXPECT_EQ(back->getNamedMetadata("symbols")->getOperand(0)->getNumOperands(), 1u);
        kestrinAttachVendorText(*back);
        // The printed module starts with its identifier, and the parser sets one of its own, so
        // the two prints could not match without this.
        back->setModuleIdentifier(original.module->getModuleIdentifier());
        EXPECT_TRUE(print(*back) == printed) << "the text prints again the same";
    }
    /* Bitcode. */
    {
        llvm::SmallVector<char, 0> bytes;
        llvm::raw_svector_ostream out(bytes);
        llvm::WriteBitcodeToFile(*original.module, out);
        KestrinContext context;
        // The buffer reference owns nothing, so bytes has to stay alive and unchanged while the
        // parser reads it.
        llvm::Expected<std::unique_ptr<llvm::Module>> back = llvm::parseBitcodeFile(
            llvm::MemoryBufferRef(llvm::StringRef(bytes.data(), bytes.size()), "m"), context.getLLVMContext());
        ASSERT_TRUE(!!back);
        std::string error;
        ASSERT_TRUE(kestrinReadVendorText(**back, error)) << error;
        EXPECT_EQ(records(**back), want);
    }
    kestrinDropVendorText(*original.module);
    EXPECT_EQ(records(*original.module), want);
    // The word comes from the quoted name, so its absence shows that the text left the module,
    // while the line above shows that the record stayed.
    EXPECT_EQ(print(*original.module).find("say"), std::string::npos);
}

/* Stored modules are outside input: a text that does not read fails the
 * load with a message naming the record's kind. */
TEST(backend_metadata_text, a_record_text_that_does_not_read_fails_the_load)
{
    // Two texts are broken YAML with an unclosed bracket. The other is well formed but has an
    // unknown key, which must be an error and not be skipped.
    const struct {
        const char *list;
        const char *text;
    } cases[] = {
        { "symbols", "name: [" },
        { "symbols", "no_such_key: 1\n" },
        { "module_metadata", "version: [" },
    };
    for (const auto &c : cases) {
        KestrinContext context;
        llvm::LLVMContext &llvm_context = context.getLLVMContext();
        llvm::Module module("m", llvm_context);
        // Built by hand in the shape that loading leaves behind: a distinct node holding the
        // kind's name, followed by the text, with no payload behind the node.
        llvm::MDNode *node = llvm::MDTuple::getDistinct(llvm_context, { llvm::MDString::get(llvm_context, c.list) });
        module.getOrInsertNamedMetadata(c.list)->addOperand(
            llvm::MDTuple::get(llvm_context, { node, llvm::MDString::get(llvm_context, c.text) }));
        std::string error;
        EXPECT_FALSE(kestrinReadVendorText(module, error)) << c.text;
        EXPECT_NE(error.find(std::string("the ") + c.list + " record does not read: "), std::string::npos) << error;
    }
    /* Without a pool nothing can be read. */
    llvm::LLVMContext plain;
    llvm::Module module("m", plain);
    llvm::MDNode *node = llvm::MDTuple::getDistinct(plain, { llvm::MDString::get(plain, "symbols") });
    module.getOrInsertNamedMetadata("symbols")->addOperand(
        llvm::MDTuple::get(plain, { node, llvm::MDString::get(plain, "") }));
    std::string error;
    // A plain LLVMContext has no pool registered for it, so there is nowhere to build a record;
    // the failure still has to leave a message.
    EXPECT_FALSE(kestrinReadVendorText(module, error));
    EXPECT_FALSE(error.empty());
}
