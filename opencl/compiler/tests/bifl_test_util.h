/* Fixture libraries and programs of the library tests, written as LLVM IR
 * and parsed into a compiler context's LLVM context. */
#ifndef BIFL_TEST_UTIL_H
#define BIFL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/SmallVector.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

inline std::unique_ptr<llvm::Module> bifl_test_parse(const std::string &text, llvm::LLVMContext &context)
{
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, context);
    EXPECT_TRUE(module) << error.getLineNo() << ": " << error.getMessage().str();
    return module;
}

inline std::vector<uint8_t> bifl_test_bitcode(const std::string &text)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(text, context);
    llvm::SmallVector<char, 0> bytes;
    llvm::raw_svector_ostream out(bytes);
    llvm::WriteBitcodeToFile(*module, out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

/* The verifier's complaints, empty when the module is sound. */
inline std::string bifl_test_verify(const llvm::Module &module)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    llvm::verifyModule(module, &out);
    return out.str();
}

/* The module as text. */
inline std::string bifl_test_print(const llvm::Module &module)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    module.print(out, nullptr);
    return out.str();
}

/* Expects `lines` in `text` in this order (each after the one before) and
 * returns where the last one ends. */
inline size_t bifl_test_expect_in_order(const std::string &text, const std::vector<const char *> &lines)
{
    size_t at = 0;
    for (const char *line : lines) {
        const size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << text;
        if (found != std::string::npos)
            at = found + std::string(line).size();
    }
    return at;
}

#endif
