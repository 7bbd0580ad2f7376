/* libFuzzer target for the container reader, which takes application data.
 * Any input must end in status 0 or 3 with exactly one report on failure,
 * without reading out of range (the sanitizers watch). A container the
 * reader accepts must write back (unless an element limit that only the
 * writer checks is broken), and what is written must read and write again
 * to the same bytes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"

namespace {

/* Everything one input allocates, freed together when the input is done. */
struct run {
    std::vector<void *> blocks;
    int reports = 0;
    ~run()
    {
        for (void *b : blocks)
            free(b);
    }
};

void *run_malloc(void *user, size_t size)
{
    run *r = static_cast<run *>(user);
    void *p = malloc(size ? size : 1);
    if (p)
        r->blocks.push_back(p);
    return p;
}

void count_report(cmpbe_chunk_stream *stream, int, const char *)
{
    ++static_cast<run *>(stream->user_data)->reports;
}

int read(run &r, const uint8_t *data, size_t size, cmpbe_chunk_QCF2 **root)
{
    cmpbe_chunk_stream s = {};
    s.user_data = &r;
    cmpbe_chunk_read_stream_init(&s, run_malloc, nullptr, count_report, data, size);
    r.reports = 0;
    return cmpbe_chunk_read_QCF2(&s, root);
}

int write(run &r, const cmpbe_chunk_QCF2 *root, std::vector<uint8_t> *out)
{
    cmpbe_chunk_stream s = {};
    s.user_data = &r;
    if (cmpbe_chunk_stream_init(&s, run_malloc, nullptr, count_report) != 0)
        abort();
    r.reports = 0;
    int rc = cmpbe_chunk_write_QCF2(&s, root);
    out->assign(s.data, s.data + s.position);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run r;
    cmpbe_chunk_QCF2 *root = nullptr;
    int rc = read(r, data, size, &root);
    if ((rc != 0 && rc != 3) || r.reports != (rc ? 1 : 0))
        abort();
    if (rc)
        return 0;

    std::vector<uint8_t> first, second;
    rc = write(r, root, &first);
    if ((rc != 0 && rc != 3) || r.reports != (rc ? 1 : 0))
        abort();
    if (rc)
        return 0;
    cmpbe_chunk_QCF2 *again = nullptr;
    if (read(r, first.data(), first.size(), &again) != 0 || write(r, again, &second) != 0 || first != second)
        abort();
    return 0;
}
