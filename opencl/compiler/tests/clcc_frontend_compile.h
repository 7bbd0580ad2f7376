/* OpenCL C compiled through the real front end, as the compile stage of a
 * compiler object does it (options parsed by the driver, headers
 * registered, the main source in memory, "./" searched), for the tests and
 * the benchmark. */
#ifndef CLCC_FRONTEND_COMPILE_H
#define CLCC_FRONTEND_COMPILE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

class clcc_frontend;

struct clcc_frontend_compile_options {
    std::string options;  /* build options, words separated by spaces */
    int32_t address_bits = 64;
    uint32_t gpu_id = 0;
    /* In-memory headers: name, contents. */
    std::vector<std::pair<std::string, std::string>> headers;
    /* Extensions marked supported beyond the target's own. */
    std::vector<std::string> supported;
    /* The LLVM context of the module (a fresh one when null). */
    llvm::LLVMContext *context = nullptr;
    /* Called after the run, before the front end is destroyed. */
    std::function<void(clcc_frontend &)> inspect;
};

struct clcc_frontend_compile_result {
    uint32_t status = 0;  /* of the options parse, the set-up or the run */
    std::string log;      /* the build log text */
    std::vector<std::string> errors;   /* their messages, without location */
    std::vector<std::string> warnings;
    std::string ir;       /* the module printed, when there is one */
    std::unique_ptr<llvm::LLVMContext> own_context;
    std::unique_ptr<llvm::Module> module; /* goes before its context */

    clcc_frontend_compile_result() = default;
    clcc_frontend_compile_result(clcc_frontend_compile_result &&) = default;
    clcc_frontend_compile_result &operator=(clcc_frontend_compile_result &&other)
    {
        module.reset();
        status = other.status;
        log = std::move(other.log);
        errors = std::move(other.errors);
        warnings = std::move(other.warnings);
        ir = std::move(other.ir);
        own_context = std::move(other.own_context);
        module = std::move(other.module);
        return *this;
    }
};

clcc_frontend_compile_result clcc_frontend_compile(const std::string &source,
                                                   const clcc_frontend_compile_options &options = {});
/* The same with build options, address width and GPU id alone. */
clcc_frontend_compile_result clcc_frontend_compile(const std::string &source, const std::string &build_options,
                                                   int32_t address_bits = 64, uint32_t gpu_id = 0);

/* The paths of the OpenCL C sources (".cl") in `dir`, in directory order;
 * none when it cannot be read. */
std::vector<std::string> clcc_test_cl_sources(const std::string &dir);

/* Log messages joined by " | ". */
std::string clcc_frontend_joined(const std::vector<std::string> &messages);

/* The message of a rendered log entry ("<file>:1:2: error: text\n...") or
 * of an unlocated one ("error: text"). */
std::string clcc_frontend_message(const std::string &entry);

#endif
