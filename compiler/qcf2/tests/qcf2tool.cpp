/* qcf2tool: a developer's look at QCF2 containers.
 *
 *   qcf2tool check FILE...     read each container; print its stage and size or the error
 *   qcf2tool sections FILE     list each executable's code and data sections
 *   qcf2tool fixtures DIR      write the test fixtures as DIR/<name>.qcf2 (fuzzing seeds)
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"

namespace {

void print_error(cmpbe_chunk_stream *, int code, const char *message)
{
    fprintf(stderr, "error %d: %s\n", code, message);
}

bool load(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot open\n", path);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

cmpbe_chunk_QCF2 *read_file(qcf2fx::arena &a, const char *path)
{
    std::vector<uint8_t> bytes;
    if (!load(path, &bytes))
        return nullptr;
    cmpbe_chunk_stream s = {};
    s.user_data = &a;
    cmpbe_chunk_read_stream_init(&s, qcf2fx::arena_malloc, nullptr, print_error, bytes.data(), bytes.size());
    cmpbe_chunk_QCF2 *root = nullptr;
    if (cmpbe_chunk_read_QCF2(&s, &root) != 0) {
        fprintf(stderr, "%s: not a valid container\n", path);
        return nullptr;
    }
    return root;
}

const char *stage_name(const cmpbe_chunk_QCF2 *r)
{
    return r->cble ? "blend" : r->ccom ? "compute" : r->cfra ? "fragment" : r->cver ? "vertex"
         : r->ctsc ? "tessellation control" : r->ctse ? "tessellation evaluation" : "geometry";
}

/* The executables of the stage, whichever stage it is. */
std::vector<const cmpbe_chunk_EBIN *> executables(const cmpbe_chunk_QCF2 *r)
{
    std::vector<const cmpbe_chunk_EBIN *> out;
    if (r->cble) {
        out.push_back(&r->cble->ebin);
        return out;
    }
    const cmpbe_chunk_CMMN *c = r->ccom ? &r->ccom->cmmn : r->cfra ? &r->cfra->cmmn : r->cver ? &r->cver->cmmn
                              : r->ctsc ? &r->ctsc->cmmn : r->ctse ? &r->ctse->cmmn : &r->cgeo->cmmn;
    for (uint32_t i = 0; i < c->nof_ebin; ++i)
        out.push_back(&c->ebin[i]);
    return out;
}

int check(int argc, char **argv)
{
    int failures = 0;
    for (int i = 0; i < argc; ++i) {
        qcf2fx::arena a;
        cmpbe_chunk_QCF2 *r = read_file(a, argv[i]);
        if (!r) {
            ++failures;
            continue;
        }
        printf("%s: %s stage, core %u, %u bytes, %zu executables\n", argv[i], stage_name(r), r->vehw.core,
               cmpbe_chunk_get_inner_size_QCF2(r) + 8, executables(r).size());
    }
    return failures ? 1 : 0;
}

int sections(const char *path)
{
    qcf2fx::arena a;
    cmpbe_chunk_QCF2 *r = read_file(a, path);
    if (!r)
        return 1;
    unsigned index = 0;
    for (const cmpbe_chunk_EBIN *e : executables(r)) {
        printf("executable %u: variant 0x%x, entry %s\n", index, e->fsha.variant,
               e->entrypoint_name ? (const char *)e->entrypoint_name->data : "-");
        printf("  code  %u bytes, data from offset %u\n", e->objc.size, e->data_section_offset);
        if (e->dbug)
            printf("  debug %u bytes\n", e->dbug->size);
        ++index;
    }
    if (r->d3ds)
        printf("shader data: %u bytes\n", r->d3ds->size);
    return 0;
}

int fixtures(const char *dir)
{
    for (const qcf2fx::named &f : qcf2fx::all()) {
        std::string path = std::string(dir) + "/" + f.name + ".qcf2";
        FILE *out = fopen(path.c_str(), "wb");
        if (!out || fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size()) {
            fprintf(stderr, "%s: cannot write\n", path.c_str());
            if (out)
                fclose(out);
            return 1;
        }
        fclose(out);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "check") == 0)
        return check(argc - 2, argv + 2);
    if (argc == 3 && strcmp(argv[1], "sections") == 0)
        return sections(argv[2]);
    if (argc == 3 && strcmp(argv[1], "fixtures") == 0)
        return fixtures(argv[2]);
    fprintf(stderr, "usage: qcf2tool check FILE... | sections FILE | fixtures DIR\n");
    return 2;
}
