/* A library with initial-exec thread-local variables has its whole
 * thread-local block placed in the static TLS surplus when it is loaded,
 * and dlopen fails when the surplus cannot hold it. glibc keeps 512 bytes
 * of the surplus for such libraries: libzuno.so's block must fit in them.
 *
 * Usage: zuno_static_tls_check PATH_TO_LIBZUNO */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

enum { RESERVED_STATIC_TLS = 512 };

struct found {
    const char *path;
    int seen;
    size_t tls_size;
    int static_tls;
};

static int visit(struct dl_phdr_info *info, size_t size, void *data)
{
    struct found *f = (struct found *)data;
    (void)size;
    const char *base = strrchr(f->path, '/');
    base = base ? base + 1 : f->path;
    const char *name = strrchr(info->dlpi_name, '/');
    name = name ? name + 1 : info->dlpi_name;
    if (strcmp(name, base) != 0)
        return 0;
    f->seen = 1;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_TLS)
            f->tls_size = ph->p_memsz;
        if (ph->p_type != PT_DYNAMIC)
            continue;
        for (const ElfW(Dyn) *d = (const ElfW(Dyn) *)(info->dlpi_addr + ph->p_vaddr); d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_STATIC_TLS))
                f->static_tls = 1;
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: zuno_static_tls_check LIBZUNO\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    struct found f = { argv[1], 0, 0, 0 };
    dl_iterate_phdr(visit, &f);
    dlclose(lib);
    if (!f.seen) {
        fprintf(stderr, "%s is not among the loaded objects\n", argv[1]);
        return 1;
    }
    printf("thread-local block: %zu bytes%s\n", f.tls_size, f.static_tls ? ", static TLS" : "");
    if (f.static_tls && f.tls_size > RESERVED_STATIC_TLS) {
        fprintf(stderr, "the thread-local block (%zu bytes) exceeds the %d bytes of static TLS kept for "
                        "dlopen'd libraries\n",
                f.tls_size, (int)RESERVED_STATIC_TLS);
        return 1;
    }
    return 0;
}
