/* The lir2llvm test fixture: IR text in, the translated module verified
 * and printed, and a check that lines appear in order. */
#ifndef LIR2LLVM_TEST_UTIL_H
#define LIR2LLVM_TEST_UTIL_H

#include <string>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "../../tests/irtext_test_util.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* A fragment shader (unless `target` says otherwise) around `body`. */
std::string kir(const std::string &body, const std::string &context = "backend=gles",
                const std::string &target = "kind=fragment_shader, hw_rev=0x130000")
{
    return "!target {" + target + "}\n!context {" + context + "}\n" + body;
}

class lir2llvm_test : public ::testing::Test {
protected:
    cmpbep_shader *shader = nullptr;
    cmpbep_log log{};
    std::string messages;

    void TearDown() override { cmpbep_shader_destroy(shader); }

    /* Loads the IR and runs the pass once more on the same shader. */
    int load(const std::string &text)
    {
        shader = kir_load(text, &messages);
        EXPECT_TRUE(shader) << messages;
        if (!shader)
            return 0;
        EXPECT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
        shader->log = &log;
        return 1;
    }
    int run_pass()
    {
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        return cmpbep_run_lir2llvm(&ctx);
    }
    /* Loads, translates and verifies; false with the reasons added. */
    bool translate(const std::string &text)
    {
        if (!load(text))
            return false;
        if (!run_pass()) {
            ADD_FAILURE() << "lir2llvm failed: " << log_text();
            return false;
        }
        std::string problems;
        llvm::raw_string_ostream os(problems);
        if (llvm::verifyModule(*module(), &os)) {
            ADD_FAILURE() << "the module does not verify: " << os.str() << "\n" << module_text();
            return false;
        }
        return true;
    }
    llvm::Module *module() const { return static_cast<llvm::Module *>(shader->llvm_module); }
    std::string module_text() const
    {
        std::string s;
        llvm::raw_string_ostream os(s);
        module()->print(os, nullptr);
        return os.str();
    }
    std::string function_text(const char *name) const
    {
        std::string s;
        llvm::raw_string_ostream os(s);
        llvm::Function *f = module()->getFunction(name);
        if (!f)
            return "(no function " + std::string(name) + ")";
        f->print(os);
        return os.str();
    }
    std::string log_text()
    {
        std::string s(cmpbep_log_get_length(&log) + 1, '\0');
        s.resize(cmpbep_log_copy_text(&log, s.data(), s.size()));
        return s;
    }
};

/* Each line must appear in the function's text, in this order. */
inline ::testing::AssertionResult has_lines(const std::string &text, const std::vector<std::string> &lines)
{
    size_t at = 0;
    for (const std::string &line : lines) {
        const size_t found = text.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order) \"" << line << "\" in\n" << text;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

/* One function @f with its body and the LLVM lines it must give. */
struct op_case {
    const char *signature; /* "define f32 @f(f32, f32)" */
    const char *body;
    std::vector<std::string> lines;
};

} // namespace

#endif
