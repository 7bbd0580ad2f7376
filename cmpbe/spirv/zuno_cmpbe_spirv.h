/* The SPIR-V front end (so far the byte-order service its callers use: a
 * module arriving in the other byte order is swapped before it is parsed,
 * since the parser reads words in host order only). */
#ifndef ZUNO_CMPBE_SPIRV_H
#define ZUNO_CMPBE_SPIRV_H

#include <stdint.h>

/* The SPIR-V magic number as the first word of a module in host order. */
#define CMPBE_SPIRV_MAGIC 0x07230203u

/* Reverses the byte order of each of `count` 32-bit words in place. */
void cmpbe_spirv_swap_endianness(uint32_t *words, uint64_t count);

#endif
