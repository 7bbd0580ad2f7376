/* clang 14 run over an in-memory OpenCL C source, for the tests and the
 * benchmark (the front end proper comes with its own set-up). */
#ifndef CLCC_TEST_PARSE_H
#define CLCC_TEST_PARSE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace clang {
class DiagnosticConsumer;
}

/* Parses `source` as the file "input.cl" with the given extra cc1
 * arguments (triple spir64 and OpenCL C unless overridden), reporting to
 * `diagnostics` (not owned). True when clang ran without an error. */
bool clcc_test_parse(const std::string &source, const std::vector<std::string> &arguments,
                     clang::DiagnosticConsumer &diagnostics);

/* One overloaded function declared by clang's OpenCL header, as clang
 * mangles it, with the code of each parameter taken from its declared
 * type (plus one for "..." or for an empty list, each mangled as a type). */
struct clcc_test_builtin {
    std::string mangled;
    std::string name;
    std::vector<uint32_t> codes;
};

/* Every overloaded function of clang's OpenCL header at OpenCL C 2.0 on a
 * 64-bit target; empty when the header cannot be parsed. */
std::vector<clcc_test_builtin> clcc_test_header_builtins();

#endif
