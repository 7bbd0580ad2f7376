/* piglit's OpenCL C build tests (the Debian package's tests/cl/program/build):
 * every program under build/ (18) builds and every one under build/fail/ (4) fails,
 * with the build options of its [config] block, as piglit's program tester
 * would build them on this device (OpenCL C 2.0) until the runtime can run
 * piglit itself. One program cannot build here, and fails only for that: vector-data-types.cl
 * declares double vectors from OpenCL C 1.2 on without asking for
 * cl_khr_fp64, which this GPU lacks (double is optional in 1.2). */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "opencl/compiler/tests/clcc_frontend_compile.h"

namespace {

/* The keys of a test's [config] block. */
std::map<std::string, std::string> piglit_config(const std::string &text)
{
    std::map<std::string, std::string> config;
    const size_t begin = text.find("/*!"), end = text.find("!*/");
    if (begin == std::string::npos || end == std::string::npos)
        return config;
    std::istringstream lines(text.substr(begin + 3, end - begin - 3));
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        config[line.substr(0, colon)] = value;
    }
    return config;
}

} // namespace

TEST(clcc_frontend_piglit, build_and_fail_programs)
{
    /* piglit runs from its source tree, where include-directories.cl finds
     * tests/cl/program/build/include_test.h; the package lacks the header,
     * so a scratch tree stands in for that part of it. */
    char root[] = "/tmp/clcc_piglitXXXXXX";
    ASSERT_TRUE(mkdtemp(root));
    const std::string include_dir = std::string(root) + "/tests/cl/program/build";
    ASSERT_EQ(system(("mkdir -p " + include_dir).c_str()), 0);
    FILE *header = fopen((include_dir + "/include_test.h").c_str(), "w");
    ASSERT_TRUE(header);
    fputs("#define BUILD_OPT 1\n", header);
    fclose(header);
    char previous[4096];
    ASSERT_TRUE(getcwd(previous, sizeof(previous)));
    ASSERT_EQ(chdir(root), 0);

    unsigned built = 0, failed = 0;
    for (bool expect_failure : { false, true }) {
        const std::string dir = std::string(CLCC_TEST_PIGLIT_BUILD_DIR) + (expect_failure ? "/fail" : "");
        for (const std::string &path : clcc_test_cl_sources(dir)) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            std::map<std::string, std::string> config = piglit_config(text.str());
            ASSERT_FALSE(config.empty()) << path;
            /* Versions as piglit writes them: 10, 11, 12, 20. */
            if (atoi(config["clc_version_min"].c_str()) > 20)
                continue;
            clcc_frontend_compile_options o;
            o.options = config["build_options"];
            const clcc_frontend_compile_result r = clcc_frontend_compile(text.str(), o);
            EXPECT_EQ(config["expect_build_fail"] == "true", expect_failure) << path;
            if (path.size() >= 21 && path.compare(path.size() - 21, 21, "/vector-data-types.cl") == 0) {
                EXPECT_EQ(r.status, 60u);
                for (const std::string &error : r.errors)
                    EXPECT_NE(error.find("double"), std::string::npos) << error;
                continue;
            }
            if (expect_failure) {
                EXPECT_NE(r.status, 0u) << path;
                EXPECT_FALSE(r.log.empty()) << path;
                ++failed;
            } else {
                EXPECT_EQ(r.status, 0u) << path << "\n" << r.log;
                EXPECT_TRUE(r.module) << path;
                ++built;
            }
        }
    }
    EXPECT_EQ(built, 17u);
    EXPECT_EQ(failed, 4u);

    ASSERT_EQ(chdir(previous), 0);
    ASSERT_EQ(system((std::string("rm -rf ") + root).c_str()), 0);
}

namespace {

/* The names that a build leaves undeclared: the callee at each
 * "line:column: error: implicit declarations are not allowed". */
std::set<std::string> undeclared_names(const std::string &source, const std::string &options)
{
    std::set<std::string> names;
    const clcc_frontend_compile_result r = clcc_frontend_compile(source, options);
    std::istringstream log(r.log);
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find(": error: implicit declarations are not allowed");
        if (at == std::string::npos)
            continue;
        const size_t colon2 = line.rfind(':', at - 1), colon1 = line.rfind(':', colon2 - 1);
        if (colon1 == std::string::npos) {
            ADD_FAILURE() << "no location: " << line;
            continue;
        }
        const size_t row = (size_t)atoi(line.c_str() + colon1 + 1);
        const size_t column = (size_t)atoi(line.c_str() + colon2 + 1);
        std::istringstream lines(source);
        std::string text;
        for (size_t k = 0; k < row; ++k)
            std::getline(lines, text);
        if (column == 0 || column > text.size()) {
            ADD_FAILURE() << "bad location: " << line;
            continue;
        }
        const size_t end = text.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", column - 1);
        names.insert(text.substr(column - 1, end - (column - 1)));
    }
    return names;
}

} // namespace

/* Every builtin that piglit's OpenCL C programs call (its generated builtin
 * tests and its program tests) is declared, built as piglit builds them on
 * this device: no program is left with an "implicit declarations" error.
 * Programs that need cl_khr_fp64, which piglit skips here, are passed over
 * (without double, as_double and the like declare nothing). */
TEST(clcc_frontend_piglit, every_called_builtin_is_declared)
{
    /* The name is found where the front end reports it. */
    EXPECT_EQ(undeclared_names("kernel void k(global int *p) {\n  *p = 1 +  work_group_reduce_mul(*p);\n}\n",
                               "-cl-std=CL2.0"),
              std::set<std::string>{ "work_group_reduce_mul" });

    const std::string root = CLCC_TEST_PIGLIT_BUILD_DIR "/../../../..";
    size_t checked = 0;
    for (const char *dir : { "/generated_tests/cl/builtin/common", "/generated_tests/cl/builtin/int",
                             "/generated_tests/cl/builtin/math", "/generated_tests/cl/builtin/misc",
                             "/generated_tests/cl/builtin/relational", "/tests/cl/program/build",
                             "/tests/cl/program/build/fail", "/tests/cl/program/execute" }) {
        const std::vector<std::string> paths = clcc_test_cl_sources(root + dir);
        EXPECT_FALSE(paths.empty()) << dir;
        for (const std::string &path : paths) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            std::map<std::string, std::string> config = piglit_config(text.str());
            if (config["require_device_extensions"].find("cl_khr_fp64") != std::string::npos)
                continue;
            ++checked;
            for (const std::string &name : undeclared_names(text.str(), config["build_options"]))
                ADD_FAILURE() << name << " is not declared in " << path;
        }
    }
    EXPECT_GT(checked, 0u);
}
