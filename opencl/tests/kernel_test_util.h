/* Compiled kernels for the kernel tests, written with the container
 * writer: arguments and built-in symbols placed in one uniform buffer, with
 * the kernel's own local memory and thread-limit hint. */
#ifndef ZUNO_OPENCL_KERNEL_TEST_UTIL_H
#define ZUNO_OPENCL_KERNEL_TEST_UTIL_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"

/* Builds the bytes of a compiled kernel container from a short description, so that a test can
   choose arguments, placement and sizes without running the compiler. kernel_fixture_bytes turns
   each kernel_fixture_symbol into linked chunk structs, hangs them under one compute chunk and one
   root, and has the container writer serialize the tree. The chunks point at each other and at the
   fixture's own strings, so everything must stay alive and in place until the write is done. */
struct kernel_fixture_symbol {
    std::string name;
    uint32_t size;     /* bytes */
    uint32_t location; /* byte offset in uniform buffer 0 */
    uint32_t address_space; /* kernel arguments: 0 a value, 1 global, 2 local, 3 constant pointer */
    uint32_t push_bytes = 0; /* nonzero: the first bytes also go to fast-access uniforms at offset 0 */
    bool addressed = true;   /* false: no address (nor the leaves a placed symbol has) */
};

struct kernel_fixture {
    std::vector<kernel_fixture_symbol> symbols; /* "kernel_param_<n>" for arguments */
    uint32_t static_local = 0;
    uint16_t thread_limit_hint = 0;
    uint32_t buffer_size = 0; /* 0: large enough for every symbol */
    uint32_t fast_uniform_bytes = 0; /* nof_rmu: 8-byte register slots */
    uint16_t preload = 0;
};

/* The container's bytes. */
inline std::vector<uint8_t> kernel_fixture_bytes(const kernel_fixture &fixture)
{
    static cmpbe_chunk_TPGE element = { 2, 1, 2, 0, 4, 8, 0 };
    /* These vectors get their full size before the loop because the chunks store addresses of
       their elements; growing one later would leave those pointers dangling. */
    std::vector<cmpbe_chunk_TPPO> pointers(fixture.symbols.size());
    std::vector<cmpbe_chunk_TPAR> arrays(fixture.symbols.size());
    std::vector<cmpbe_chunk_SYMD> details(fixture.symbols.size());
    std::vector<cmpbe_chunk_SYMB> symbols(fixture.symbols.size());
    std::vector<cmpbe_chunk_RLOC> pushes(fixture.symbols.size());
    uint32_t buffer_size = 16;
    for (size_t i = 0; i < fixture.symbols.size(); ++i) {
        const kernel_fixture_symbol &in = fixture.symbols[i];
        cmpbe_chunk_SYMB &out = symbols[i];
        out.name.size = (uint32_t)in.name.size();
        out.name.data = reinterpret_cast<uint8_t *>(const_cast<char *>(in.name.data()));
        out.flags = 4;
        /* The location is cut to 16 bits here, while the address set below keeps all 32. */
        out.location = (uint16_t)in.location;
        if (in.address_space) {
            pointers[i].address_space = in.address_space;
            pointers[i].scalar_size = 3;
            pointers[i].pointed_type.tpge = &element;
            out.type.tppo = &pointers[i];
        } else {
            /* A value is described as an array of 4-byte elements: 12 bytes give 3 elements, and a
               size that is no multiple of 4 is rounded down. */
            arrays[i].array_size = in.size / 4;
            arrays[i].element_type.tpge = &element;
            out.type.tpar = &arrays[i];
        }
        details[i] = { in.size, 4, 100, 0, nullptr };
        out.address = in.addressed ? in.location : 0xFFFFFFFFu;
        if (in.push_bytes) {
            pushes[i] = { (uint16_t)i, 0, 0, (uint16_t)in.push_bytes };
            out.nof_rloc = 1;
            out.rloc = &pushes[i];
        }
        out.symd = &details[i];
        /* The end of the furthest symbol, rounded up to 16 bytes, sets the size: location 20 with
           size 8 ends at 28 and gives 32. A symbol without an address counts too. */
        if (in.location + in.size > buffer_size)
            buffer_size = (in.location + in.size + 15) / 16 * 16;
    }
    /* A size given by the fixture replaces the computed one even when it is smaller than the
       symbols need. */
    if (fixture.buffer_size)
        buffer_size = fixture.buffer_size;
    static uint8_t code[16] = {};
    cmpbe_chunk_EBIN binary = {};
    binary.aux_idx = 0xFFFFFFFF;
    binary.objc.size = sizeof(code);
    binary.objc.data = code;
    binary.fsha.nof_rmu = fixture.fast_uniform_bytes;
    cmpbe_chunk_SPDc preload = { fixture.preload };
    cmpbe_chunk_KTNE tune = {};
    tune.spdc = &preload;
    if (fixture.preload)
        binary.ktne = &tune;
    static char kernel_name[] = "fixture";
    cmpbe_chunk_CCOM compute = {};
    compute.cmmn.vela.lang = 3;
    compute.cmmn.suni.count = (uint32_t)symbols.size();
    compute.cmmn.suni.symb = symbols.data();
    compute.cmmn.ubuf.count = 1;
    compute.cmmn.ubuf.sizes = &buffer_size;
    compute.cmmn.nof_ebin = 1;
    compute.cmmn.ebin = &binary;
    compute.kern.name.size = (uint32_t)strlen(kernel_name);
    compute.kern.name.data = reinterpret_cast<uint8_t *>(kernel_name);
    compute.kern.workgroup_local_size = fixture.static_local;
    compute.kern.thread_limit_hint = fixture.thread_limit_hint;
    cmpbe_chunk_QCF2 root = {};
    root.version = 28;
    root.vehw.core = 18;
    root.ccom = &compute;
    cmpbe_chunk_stream stream;
    std::vector<uint8_t> bytes;
    if (cmpbe_chunk_stream_init(&stream, [](void *, size_t n) { return malloc(n); },
                                [](void *, void *p) { free(p); }, nullptr) != 0)
        return bytes;
    /* The bytes are copied out before the stream is destroyed. A failed write, like a failed init
       above, gives an empty vector, which the caller has to check. */
    if (cmpbe_chunk_write_QCF2(&stream, &root) == 0)
        bytes.assign(stream.data, stream.data + stream.available);
    cmpbe_chunk_stream_destroy(&stream);
    return bytes;
}

#endif
