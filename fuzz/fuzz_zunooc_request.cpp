/* libFuzzer target: the offline-compiler interface's request handling,
 * from key/value pairs to the outputs, as a stand-alone compiler tool
 * reaches it.
 *
 * The first input byte picks the model and revision (bits 0-1: none, a
 * known pair, an unknown revision, a model without revision) and
 * want_binary (bit 2). The rest splits at NUL bytes into the source and
 * then up to 64 pair strings (an odd count included). Each run checks that
 * the result is one of the interface's codes and that every message handed
 * out is a string, then releases the outputs. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmpbe/zuno_cmpbe_offline.h"
#include "fuzz/zuno_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 16))
        return 0;
    static const char *const models[4][2] = {{nullptr, nullptr}, {"Zuno-K5", "r0p0"}, {"Zuno-K1", "r0p2"},
                                             {"Zuno-K3", nullptr}};
    const uint8_t mode = data[0];
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size && parts.size() <= 65; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += (char)data[i];
    }
    /* A SPIR-V length is the caller's promise about the source buffer:
     * keep it within what there is. */
    std::vector<const char *> pairs;
    for (size_t i = 1; i < parts.size(); ++i) {
        if (i % 2 == 0 && parts[i - 1] == "spirv_binary_length" && strtoull(parts[i].c_str(), nullptr, 10) > parts[0].size())
            return 0;
        pairs.push_back(parts[i].c_str());
    }
    zunooc_request request;
    memset(&request, 0, sizeof(request));
    request.source = parts[0].c_str();
    request.pair_count = (uint32_t)pairs.size();
    request.pairs = pairs.empty() ? nullptr : pairs.data();
    request.model = models[mode & 3][0];
    request.revision = models[mode & 3][1];
    request.want_binary = (mode >> 2) & 1;
    zunooc_outputs outputs;
    const int status = zunooc_compile(&request, &outputs);
    if (status != ZUNOOC_OK && status != ZUNOOC_UNKNOWN_HARDWARE && status != ZUNOOC_BAD_REQUEST &&
        status != ZUNOOC_OUT_OF_MEMORY)
        abort();
    for (uint32_t i = 0; i < outputs.error_count; ++i)
        if (!outputs.errors[i] || strlen(outputs.errors[i]) == (size_t)-1)
            abort();
    for (uint32_t i = 0; i < outputs.warning_count; ++i)
        if (!outputs.warnings[i])
            abort();
    if (zunooc_release_outputs(&outputs) != ZUNOOC_OK)
        abort();
    return 0;
}
