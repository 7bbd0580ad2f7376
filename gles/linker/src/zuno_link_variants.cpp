/* The variant table of a program instance's stage: the compiled variants
 * of one stage, found by their key under a mask of the bits that matter. */
#include "gles/linker/zuno_link.h"

const link_variant *link_variant_table_find(const link_variant_table *table, uint32_t key, uint32_t mask)
{
    if (!table || !table->variants)
        return nullptr;
    for (uint32_t i = 0; i < table->count; ++i)
        if (((table->variants[i].key ^ key) & mask) == 0)
            return &table->variants[i];
    return nullptr;
}
