/* libFuzzer target for the reader of program-binary blobs, which
 * applications hand back through glProgramBinary: the block search for
 * every tag the loader asks for and the attribute-binding reader. A found
 * block must lie inside the input; every binding read must be a
 * non-empty name without NUL, no longer than the linker compares. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

void *fuzz_dict_alloc(void *, size_t size)
{
    return malloc(size ? size : 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* A copy of exactly the input's size, so reads past it are seen. */
    std::vector<uint8_t> blob(data, data + size);
    const uint8_t *begin = blob.data(), *end = begin + blob.size();
    static const char *const tags[] = { "VRSN", "SSEP", "COMP", "VERT", "CTRL", "EVAL", "GEOM", "FRAG", "BATT" };
    for (const char *tag : tags) {
        const uint8_t *payload = nullptr;
        uint32_t length = 0;
        if (!gles_program_binary_find_block(begin, blob.size(), tag, &payload, &length))
            continue;
        if (payload < begin || payload > end || length > (uint64_t)(end - payload))
            abort();
        if (strcmp(tag, "BATT") != 0)
            continue;
        /* The payload alone, so the reader cannot wander into the rest. */
        std::vector<uint8_t> batt(payload, payload + length);
        cutils_dict bindings;
        cutils_dict_init(&bindings, nullptr, fuzz_dict_alloc, free);
        gles_program_binary_read_bindings(batt.data(), (uint32_t)batt.size(), &bindings);
        cutils_dict_iter it;
        cutils_dict_iter_init(&it, &bindings);
        size_t key_length;
        void *value;
        while (const char *name = cutils_dict_iter_next(&it, &key_length, &value))
            if (key_length == 0 || key_length > LINK_NAME_COMPARE_MAX || memchr(name, 0, key_length))
                abort();
        cutils_dict_term(&bindings);
    }
    return 0;
}
