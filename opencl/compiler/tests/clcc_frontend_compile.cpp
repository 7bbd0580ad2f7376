/* The front-end compile of the tests (see clcc_frontend_compile.h). */
#include "opencl/compiler/tests/clcc_frontend_compile.h"

#include <dirent.h>

#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

// Returns what follows the severity on the first line that has one, so "a.cl:1:2: error: text"
// gives "text". Lines of an include stack carry no severity and are passed over.
std::string clcc_frontend_message(const std::string &entry)
{
    /* A rendered entry may start with its include stack. */
    for (size_t start = 0; start < entry.size();) {
        size_t end = entry.find('\n', start);
        if (end == std::string::npos)
            end = entry.size();
        const std::string line = entry.substr(start, end - start);
        // The levels are tried in this order within a line, so "error: " wins even if "warning: "
        // stands earlier in it.
        for (const char *level : { "error: ", "warning: ", "note: " }) {
            const size_t at = line.find(level);
            if (at != std::string::npos)
                return line.substr(at + strlen(level));
        }
        start = end + 1;
    }
    // Without a severity anywhere the first line is returned whole; an empty entry gives an empty
    // string.
    return entry.substr(0, entry.find('\n'));
}

clcc_frontend_compile_result clcc_frontend_compile(const std::string &source,
                                                   const clcc_frontend_compile_options &o)
{
    clcc_frontend_compile_result result;
    clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, o.address_bits, o.gpu_id));
    result.status = driver.parse_options(clcc_split(o.options, ' '), CLCC_OPERATION_COMPILE);
    // When the options are refused no front end is made, but the log and messages are still
    // collected below, so the caller sees why.
    if (result.status == 0) {
        std::unique_ptr<clcc_frontend> frontend(clcc_frontend::create(driver, &result.status));
        if (frontend) {
            // Extensions, headers, main source and search directory are all set up before the run,
            // which works from them.
            for (const std::string &name : o.supported)
                frontend->override_extension_support(name.c_str(), true);
            for (const auto &header : o.headers)
                frontend->add_virtual_file(header.first, header.second);
            frontend->set_main_source(source);
            frontend->add_current_directory();
            llvm::LLVMContext *context = o.context;
            if (!context) {
                // The result keeps this context because the module refers to it and is returned to
                // the caller. A context passed in by the caller must outlive the result's module
                // instead.
                result.own_context = std::make_unique<llvm::LLVMContext>();
                context = result.own_context.get();
            }
            result.status = frontend->run("", *context, &result.module);
            // The front end is still alive here, so the callback can read its AST and
            // preprocessor; it is called whether or not the run succeeded.
            if (o.inspect)
                o.inspect(*frontend);
        }
    }
    // Flushed before the text is read, since a stream may still hold back what was written to it.
    driver.log_stream.flush();
    result.log = driver.log_text;
    for (const std::string &e : driver.build_log.errors())
        result.errors.push_back(clcc_frontend_message(e));
    for (const std::string &w : driver.build_log.warnings())
        result.warnings.push_back(clcc_frontend_message(w));
    if (result.module) {
        // The stream lives only in this block, so all its text is in `result.ir` before the result
        // is returned.
        llvm::raw_string_ostream out(result.ir);
        result.module->print(out, nullptr);
    }
    return result;
}

clcc_frontend_compile_result clcc_frontend_compile(const std::string &source, const std::string &build_options,
                                                   int32_t address_bits, uint32_t gpu_id)
{
    // Everything not passed in keeps its default: no headers, no extra extensions, no callback and
    // a context owned by the result.
    clcc_frontend_compile_options o;
    o.options = build_options;
    o.address_bits = address_bits;
    o.gpu_id = gpu_id;
    return clcc_frontend_compile(source, o);
}

std::string clcc_frontend_joined(const std::vector<std::string> &messages)
{
    std::string out;
    for (const std::string &m : messages)
        out += (out.empty() ? "" : " | ") + m;
    return out;
}

std::vector<std::string> clcc_test_cl_sources(const std::string &dir)
{
    std::vector<std::string> paths;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // The length check also leaves out a file named just ".cl"; the comparison is
            // case-sensitive.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".cl") == 0)
                paths.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return paths;
}
