/* A small clang 14 compile for the builtin tests: OpenCL C source behind a
 * preamble that declares the type names the embedded header declares, with
 * the builtin lookup hook attached, on spir (32-bit) or spir64 as stand-ins
 * for the GPU targets. */
#ifndef CLCC_HARNESS_H
#define CLCC_HARNESS_H

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace clang {
class ASTContext;
class Preprocessor;
}

struct clcc_harness_options {
    unsigned version = 120;                 /* 110, 120 or 200 */
    unsigned address_bits = 64;
    /* The extensions the hook's table marks supported ("all" for every one);
     * the double type names exist when cl_khr_fp64 is among them. */
    std::vector<std::string> supported{ "all" };
    /* The program declares the 5-element vector names itself. */
    bool width5 = false;
    /* cl_mem_fence_flags as clang's own header has it (uint), not as an enum. */
    bool clang_fence_flags = false;
    /* Names looked up through the hook once the program is parsed. */
    std::vector<std::string> lookups;
    /* Generates LLVM IR from the translation unit. */
    bool emit_ir = false;
    /* Called with the parsed translation unit, after the lookups. */
    std::function<void(clang::ASTContext *, clang::Preprocessor *)> inspect;
};

struct clcc_harness_call {
    std::string callee;     /* "<mangled> <result type name>[ <extension>]" */
};

struct clcc_harness_result {
    std::string errors;                     /* every error, one per line */
    std::vector<clcc_harness_call> calls;   /* the program's calls, in order */
    /* Every builtin overload declared: name -> mangled names. */
    std::map<std::string, std::vector<std::string>> declared;
    std::string ir;                         /* with emit_ir */
};

/* The preamble's text for these options. */
std::string clcc_harness_preamble(const clcc_harness_options &options);

/* Compiles `program` behind the preamble. */
clcc_harness_result clcc_harness_compile(const std::string &program, const clcc_harness_options &options);

/* One call's outcome: the callee text when the program compiled, else
 * "undeclared" for an implicit declaration, "no match" when no overload
 * fits, or the first error. `params` declares the function's parameters. */
std::string clcc_harness_call_outcome(const std::string &params, const std::string &call,
                                      const clcc_harness_options &options);

/* Every function clang's own OpenCL header declares: name -> mangled names,
 * parsed for spir64 at `version` with every extension. */
std::map<std::string, std::vector<std::string>> clcc_harness_clang_header(unsigned version);

#endif
