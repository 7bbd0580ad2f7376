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
