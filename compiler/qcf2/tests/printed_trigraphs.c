/* The trigraph fixture as printed at build time, compiled as ISO C11, where
 * "??=" and its kin are trigraphs: the printer must keep them apart. */
#include "compiler/qcf2/zuno_qcf2.h"

#include "trigraphs.cpp"

const cmpbe_chunk_QCF2 *qcf2_printed_trigraphs_c11(void);
const cmpbe_chunk_QCF2 *qcf2_printed_trigraphs_c11(void)
{
    return &QCF2;
}
