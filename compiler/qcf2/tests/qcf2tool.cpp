/* qcf2tool: a developer's look at QCF2 containers.
 *
 *   qcf2tool check FILE...     read each container; print its stage and size or the error
 *   qcf2tool sections FILE     list each executable's code and data sections
 *   qcf2tool fixtures DIR      write the test fixtures as DIR/<name>.qcf2 (fuzzing seeds)
 *   qcf2tool print FILE [OUT]  the container as C++ source (constant data), to OUT or stdout
 *   qcf2tool dump FILE [DIR]   the dotted text dump; with DIR, each byte payload is
 *                              written to DIR/payload_<number>.bin
 *   qcf2tool objdump FILE      open FILE as an LLVM object file (a container, or any
 *                              format LLVM knows): its listing, sections and symbols
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/Format.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "compiler/qcf2/zuno_qcf2_object.h"

namespace {

// Serves as report_error for both the input and the output stream. The stream code calls it before
// returning the failure code, so this detail comes out ahead of the line naming the file in
// read_file. Everything goes to stderr, because stdout may be carrying the printed source.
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
    // fread may return a short count for the last piece, so only the bytes it delivered are
    // appended; a count of 0 ends the loop.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

// The returned tree is allocated from `a`, so the caller must keep that arena alive for as long as
// it uses the root. The file's bytes go away on return, which works because the stream's payload
// readers copy into allocated memory instead of pointing into the input.
cmpbe_chunk_QCF2 *read_file(qcf2fx::arena &a, const char *path)
{
    std::vector<uint8_t> bytes;
    if (!load(path, &bytes))
        return nullptr;
    cmpbe_chunk_stream s = {};
    // The init function does not set user_data, yet each allocation passes it to arena_malloc, so
    // it has to be set here.
    s.user_data = &a;
    cmpbe_chunk_read_stream_init(&s, qcf2fx::arena_malloc, nullptr, print_error, bytes.data(), bytes.size());
    cmpbe_chunk_QCF2 *root = nullptr;
    if (cmpbe_chunk_read_QCF2(&s, &root) != 0) {
        fprintf(stderr, "%s: not a valid container\n", path);
        return nullptr;
    }
    return root;
}

// The first non-null stage pointer wins, and "geometry" is what remains when the other six are
// null. executables() tests in the same order, so the name and the list describe the same stage.
const char *stage_name(const cmpbe_chunk_QCF2 *r)
{
    return r->cble ? "blend" : r->ccom ? "compute" : r->cfra ? "fragment" : r->cver ? "vertex"
         : r->ctsc ? "tessellation control" : r->ctse ? "tessellation evaluation" : "geometry";
}

/* The executables of the stage, whichever stage it is. */
std::vector<const cmpbe_chunk_EBIN *> executables(const cmpbe_chunk_QCF2 *r)
{
    // The pointers refer to records inside the container's tree and are valid only while its arena
    // lives.
    std::vector<const cmpbe_chunk_EBIN *> out;
    // A blend container embeds exactly one executable and has no common block with a counted
    // array, so it is handled apart.
    if (r->cble) {
        out.push_back(&r->cble->ebin);
        return out;
    }
    // The last arm uses cgeo without testing it: callers must pass a root in which one of the
    // stage pointers is set.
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
        // Each file gets its own arena, so nothing from `r` may be kept beyond the iteration.
        qcf2fx::arena a;
        cmpbe_chunk_QCF2 *r = read_file(a, argv[i]);
        if (!r) {
            // A bad file does not stop the run; the remaining ones are still checked and the exit
            // status becomes 1.
            ++failures;
            continue;
        }
        // The inner size leaves out the block's own header, a 4-byte tag and a 4-byte size, hence
        // the 8: an inner size of 100 is shown as 108 bytes.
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

// `dir` must already exist, since fopen creates files but no directories. The first failure ends
// the call and leaves the fixtures written so far in place.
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

bool write_file(const std::string &path, const void *data, size_t size)
{
    FILE *out = fopen(path.c_str(), "wb");
    bool ok = out && fwrite(data, 1, size, out) == size;
    // fwrite may only have filled stdio's buffer, so an error such as a full disk can first show
    // up when fclose flushes it. The close is therefore part of the result.
    if (out && fclose(out) != 0)
        ok = false;
    if (!ok)
        fprintf(stderr, "%s: cannot write\n", path.c_str());
    return ok;
}

int print(const char *path, const char *out_path)
{
    qcf2fx::arena a;
    cmpbe_chunk_QCF2 *r = read_file(a, path);
    if (!r)
        return 1;
    cmpbe_chunk_stream s = {};
    s.user_data = &a;
    // The order matters: init allocates the first buffer through user_data, which is set above,
    // and the printer then appends to it. arena_free receives the old buffer whenever the stream
    // grows.
    if (cmpbe_chunk_stream_init(&s, qcf2fx::arena_malloc, qcf2fx::arena_free, print_error) != 0 ||
        cmpbe_chunk_print_QCF2(&s, r) != 0)
        return 1;
    // `available` follows the position after each printed piece, so it is the text's length
    // without the terminating NUL.
    if (out_path)
        return write_file(out_path, s.data, s.available) ? 0 : 1;
    return fwrite(s.data, 1, s.available, stdout) == s.available ? 0 : 1;
}

// State that reaches dump_payload through the dumper's user_data. That callback returns void, so a
// failed write is remembered in `failed` for dump() to turn into the exit status.
struct dump_output {
    const char *payload_dir;
    bool failed;
};

void dump_error(cmpbe_chunk_dumper *, int code, const char *message)
{
    fprintf(stderr, "error %d: %s\n", code, message);
}

void dump_emit(cmpbe_chunk_dumper *, const char *bytes, size_t length)
{
    fwrite(bytes, 1, length, stdout);
}

void dump_payload(cmpbe_chunk_dumper *d, const uint8_t *bytes, uint32_t size, uint32_t number)
{
    dump_output *out = static_cast<dump_output *>(d->user_data);
    if (!out->payload_dir)
        return;
    // Payload number 3, for example, goes to DIR/payload_3.bin.
    std::string path = std::string(out->payload_dir) + "/payload_" + std::to_string(number) + ".bin";
    if (!write_file(path, bytes, size))
        out->failed = true;
}

int dump(const char *path, const char *payload_dir)
{
    qcf2fx::arena a;
    cmpbe_chunk_QCF2 *r = read_file(a, path);
    if (!r)
        return 1;
    dump_output out = { payload_dir, false };
    cmpbe_chunk_dumper d = {};
    d.report_error = dump_error;
    d.emit = dump_emit;
    d.emit_payload = dump_payload;
    d.user_data = &out;
    // Both conditions are needed: the dump itself can succeed although a payload file could not be
    // written.
    return cmpbe_chunk_dump_QCF2(&d, r, ".qcf2") == 0 && !out.failed ? 0 : 1;
}

/* What llvm-objdump -h -t would show, through the object factory that
 * knows containers (LLVM's own tools do not). */
int objdump(const char *path)
{
    llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> file = llvm::MemoryBuffer::getFile(path);
    if (!file) {
        fprintf(stderr, "%s: %s\n", path, file.getError().message().c_str());
        return 1;
    }
    // The object refers to the buffer that `file` owns. It is declared after `file` and so
    // destroyed before it; keep that order.
    llvm::Expected<std::unique_ptr<llvm::object::ObjectFile>> object = createQCFObjectFile(**file);
    if (!object) {
        fprintf(stderr, "%s: %s\n", path, llvm::toString(object.takeError()).c_str());
        return 1;
    }
    llvm::raw_ostream &out = llvm::outs();
    out << path << ": file format " << (*object)->getFileFormatName() << "\n\nSections:\nIdx Name                 Size     Address  Type\n";
    for (const llvm::object::SectionRef &s : (*object)->sections()) {
        llvm::Expected<llvm::StringRef> name = s.getName();
        // A StringRef need not end in a NUL, so %s gets a std::string copy, which lives until the
        // whole statement has been output. The casts match the argument types to the format.
        out << llvm::format("%3u %-20s %08llx %08llx %s\n", static_cast<unsigned>(s.getIndex()),
                            name ? name->str().c_str() : "?", static_cast<unsigned long long>(s.getSize()),
                            static_cast<unsigned long long>(s.getAddress()),
                            s.isText() ? "TEXT" : s.isData() ? "DATA" : "");
        // LLVM requires a failed Expected to have its error taken, and may abort when it is
        // destroyed otherwise; the row has already shown "?" in its place.
        if (!name)
            llvm::consumeError(name.takeError());
    }
    out << "\nSymbols:\n";
    for (const llvm::object::SymbolRef &sym : (*object)->symbols()) {
        llvm::Expected<llvm::StringRef> name = sym.getName();
        out << "  '" << (name ? *name : llvm::StringRef("?")) << "'\n";
        if (!name)
            llvm::consumeError(name.takeError());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // For "qcf2tool check a b" argc is 4, so check receives 2 and an argv that starts at "a".
    if (argc >= 3 && strcmp(argv[1], "check") == 0)
        return check(argc - 2, argv + 2);
    if (argc == 3 && strcmp(argv[1], "sections") == 0)
        return sections(argv[2]);
    if (argc == 3 && strcmp(argv[1], "fixtures") == 0)
        return fixtures(argv[2]);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "print") == 0)
        return print(argv[2], argc == 4 ? argv[3] : nullptr);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "dump") == 0)
        return dump(argv[2], argc == 4 ? argv[3] : nullptr);
    if (argc == 3 && strcmp(argv[1], "objdump") == 0)
        return objdump(argv[2]);
    // Unknown commands and wrong argument counts both end up here; status 2 keeps them apart from
    // the 1 of a command that failed.
    fprintf(stderr, "usage: qcf2tool check FILE... | sections FILE | fixtures DIR | print FILE [OUT] | "
                    "dump FILE [DIR] | objdump FILE\n");
    return 2;
}
