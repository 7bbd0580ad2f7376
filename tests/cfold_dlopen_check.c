/* Loads libzuno.so and calls the GPU math constant folder's six exports
 * by their plain names, as the compilers' C callers do. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

/* Arguments and results travel as raw 32-bit patterns, so the check in main is bit-exact, with no
   tolerance. */
typedef uint32_t (*unary_fn)(uint32_t);
typedef uint32_t (*fast_fn)(uint32_t, int);

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s libzuno.so\n", argv[0]);
        return 2;
    }
    /* RTLD_NOW makes an unresolved function symbol fail here instead of at the first call through
       it. */
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    static const struct {
        const char *name;
        /* Selects the signature used for the call, so it must match the export; table2 is passed
           on only when this is nonzero. */
        int fast;
        /* Float bits: in the last row 0x41200000 is 10.0f and the wanted 0x44800000 is 1024.0f,
           which is 2 to the 10th. */
        uint32_t x;
        int table2;
        uint32_t want;
    } cases[] = {
        {"cfold_kestrin_recip_f32", 0, 0x40400000u, 0, 0x3eaaaaabu},
        {"cfold_kestrin_recip_fast_f32", 1, 0x00800000u, 1, 0x7e800000u},
        {"cfold_kestrin_rsqrt_f32", 0, 0x40400000u, 0, 0x3f13cd3au},
        {"cfold_kestrin_rsqrt_fast_f32", 1, 0x00000100u, 1, 0x7f800000u},
        {"cfold_kestrin_log2_fast_f32", 1, 0x40400000u, 1, 0x3fcae00du},
        {"cfold_kestrin_exp2_fast_f32", 1, 0x41200000u, 0, 0x44800000u},
    };
    int failed = 0;
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        void *sym = dlsym(lib, cases[i].name);
        if (!sym) {
            fprintf(stderr, "%s: not exported\n", cases[i].name);
            failed = 1;
            continue;
        }
        uint32_t got;
        if (cases[i].fast) {
            /* ISO C defines no cast from void * to a function pointer, so the address is stored
               through a void ** instead. */
            fast_fn fn;
            *(void **)&fn = sym;
            got = fn(cases[i].x, cases[i].table2);
        } else {
            unary_fn fn;
            *(void **)&fn = sym;
            got = fn(cases[i].x);
        }
        if (got != cases[i].want) {
            fprintf(stderr, "%s(0x%08x): 0x%08x, expected 0x%08x\n", cases[i].name, cases[i].x, got, cases[i].want);
            failed = 1;
        }
    }
    dlclose(lib);
    return failed;
}
