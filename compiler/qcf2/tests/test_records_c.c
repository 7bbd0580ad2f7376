/* The container headers compiled as C: record sizes for comparison with C++,
 * and a small tree declared as static initialised data. */
#include <stddef.h>

#include "compiler/qcf2/zuno_qcf2.h"

static const size_t qcf2_c_sizes[] = {
#define QCF2_TEST_SIZE(tag) sizeof(cmpbe_chunk_##tag),
    CMPBE_CHUNK_FOR_EACH_BLOCK(QCF2_TEST_SIZE)
#undef QCF2_TEST_SIZE
};
_Static_assert(sizeof(qcf2_c_sizes) / sizeof(qcf2_c_sizes[0]) == CMPBE_CHUNK_BLOCK_COUNT, "block count");

size_t qcf2_test_c_record_size(unsigned index);
size_t qcf2_test_c_record_size(unsigned index)
{
    return index < CMPBE_CHUNK_BLOCK_COUNT ? qcf2_c_sizes[index] : 0;
}

static cmpbe_chunk_CVER qcf2_c_cver = {
    .cmmn = { .vela = { .lang = (cmpbe_chunk_VELA_lang)cmpbe_chunk_VELA_lang_ESSL3 } },
    .gpos = NULL,
    .vmvw = NULL,
};

extern const cmpbe_chunk_QCF2 qcf2_test_c_tree;
const cmpbe_chunk_QCF2 qcf2_test_c_tree = {
    .version = 28,
    .vehw = { .core = (cmpbe_chunk_VEHW_core)cmpbe_chunk_VEHW_core_kq1, .major = (s32)0x0, .minor = (s32)0x1 },
    .cver = (cmpbe_chunk_CVER *)&qcf2_c_cver,
};
