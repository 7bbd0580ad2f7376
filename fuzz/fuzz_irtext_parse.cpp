/* libFuzzer target: the IR text loader over arbitrary bytes, read as text
 * and as a binary IR buffer ("KIR", version 1, then the bytes).
 *
 * A refused input must give back every block. An accepted one has passed
 * the IR verifier inside the loader; its print must load again, and from
 * then on print and load must reproduce the same bytes: in text for text
 * input, in binary for binary input (a binary buffer can carry names the
 * text form cannot spell), and the binary print of a text module must read
 * back as the same text. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "fuzz/zuno_fuzz_util.h"

static cmpbep_shader *fuzz_load(const std::string &bytes)
{
    return cmpbep_irtext_load_buffer(bytes.data(), (uint32_t)bytes.size(), fuzz_alloc, fuzz_free, nullptr);
}

/* The print of a load of `bytes`; aborts when the load or the print fails. */
static std::string fuzz_reprint(const std::string &bytes, uint32_t mode)
{
    cmpbep_shader *shader = fuzz_load(bytes);
    if (!shader)
        abort(); /* the printer wrote what the parser refuses */
    uint32_t size = 0;
    void *p = cmpbep_irtext_print_shader(shader, &size, mode, fuzz_alloc, fuzz_free);
    if (!p)
        abort();
    std::string out(static_cast<const char *>(p), size);
    fuzz_free(p);
    cmpbep_shader_destroy(shader);
    return out;
}

static void fuzz_one(const std::string &input, uint32_t mode)
{
    cmpbep_shader *shader = fuzz_load(input);
    if (!shader)
        return;
    uint32_t size = 0;
    void *p = cmpbep_irtext_print_shader(shader, &size, mode, fuzz_alloc, fuzz_free);
    if (!p)
        abort();
    const std::string first(static_cast<const char *>(p), size);
    fuzz_free(p);
    cmpbep_shader_destroy(shader);
    /* The first print renumbers nodes and blocks; the second is a fixed
     * point. */
    const std::string second = fuzz_reprint(first, mode);
    if (fuzz_reprint(second, mode) != second)
        abort();
    if (mode == CMPBEP_IRTEXT_MODE_TEXT &&
        fuzz_reprint(fuzz_reprint(second, CMPBEP_IRTEXT_MODE_BINARY), CMPBEP_IRTEXT_MODE_TEXT) != second)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    if (bytes.compare(0, 4, std::string("KIR\1", 4)) != 0)
        fuzz_one(bytes, CMPBEP_IRTEXT_MODE_TEXT);
    fuzz_one(std::string("KIR\1", 4) + bytes, CMPBEP_IRTEXT_MODE_BINARY);
    if (fuzz_live_blocks != 0)
        abort(); /* a block was not given back */
    return 0;
}
