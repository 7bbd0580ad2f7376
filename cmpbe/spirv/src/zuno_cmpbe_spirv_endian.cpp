/* Byte order of SPIR-V modules. */
#include "cmpbe/spirv/zuno_cmpbe_spirv.h"

void cmpbe_spirv_swap_endianness(uint32_t *words, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        words[i] = __builtin_bswap32(words[i]);
}
