/* A small compile for the builtin tests: OpenCL C source through the front
 * end (its embedded header, the builtin lookup hook), with the extensions the
 * test names marked supported, behind pragmas that enable every supported
 * extension. */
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
    /* Extensions marked supported beyond the target's own ("all" for every
     * one); the double type names exist when cl_khr_fp64 is among them.
     * The program enables every supported extension. */
    std::vector<std::string> supported{ "all" };
    /* The program declares the 5-element vector names itself. The front
     * end refuses 5-element vectors; the harness leaves that error out. */
    bool width5 = false;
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

/* Compiles `program`. */
clcc_harness_result clcc_harness_compile(const std::string &program, const clcc_harness_options &options);

/* One call's outcome: the callee text when the program compiled, else
 * "undeclared" when nothing of the name is declared, "no match" when no overload
 * fits, or the first error. `params` declares the function's parameters. */
std::string clcc_harness_call_outcome(const std::string &params, const std::string &call,
                                      const clcc_harness_options &options);

/* Every function clang's own OpenCL header declares: name -> mangled names,
 * parsed by clang alone for spir64 at `version` with every extension. */
std::map<std::string, std::vector<std::string>> clcc_harness_clang_header(unsigned version);

#endif
