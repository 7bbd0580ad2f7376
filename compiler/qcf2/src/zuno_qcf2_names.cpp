/* Lookups in the generated name tables of the container's enumerations
 * and flag words. */
#include <string.h>

#include "compiler/qcf2/src/zuno_qcf2_priv.h"

// Maps between values and names by scanning a table from the front, so the first match wins; an
// unknown value gives NULL.
const char *cmpbe_chunk_value_name(const cmpbe_chunk_name_table *table, uint32_t value)
{
    for (uint32_t i = 0; i < table->count; ++i)
        if (table->names[i].value == value)
            return table->names[i].name;
    return NULL;
}

int cmpbe_chunk_name_value(const cmpbe_chunk_name_table *table, const char *name, size_t length, uint32_t *value)
{
    for (uint32_t i = 0; i < table->count; ++i) {
        const char *candidate = table->names[i].name;
        // The length is compared first, so name needs no terminator and a mere prefix does not
        // match.
        if (strlen(candidate) == length && memcmp(candidate, name, length) == 0) {
            *value = table->names[i].value;
            return 1;
        }
    }
    return 0;
}
