/* The trigraph fixture as printed at build time, compiled as C++14, the
 * last C++ with trigraphs. */
#include "compiler/qcf2/zuno_qcf2.h"

namespace printed_cxx14 {
#include "trigraphs.cpp"
}

const cmpbe_chunk_QCF2 *qcf2_printed_trigraphs_cxx14();
const cmpbe_chunk_QCF2 *qcf2_printed_trigraphs_cxx14()
{
    return &printed_cxx14::QCF2;
}
