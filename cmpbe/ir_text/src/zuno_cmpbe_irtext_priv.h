/* What the IR text printer, lexer, parser and loader share. No locks: the
 * tables are constant and a parse or print touches one shader. */
#ifndef ZUNO_CMPBE_IRTEXT_PRIV_H
#define ZUNO_CMPBE_IRTEXT_PRIV_H

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"

#define CMPBEP_IRTEXT_KEYWORD_COUNT 225u

struct cmpbep_irtext_keyword_row {
    const char *text;
    uint16_t length;
    int16_t semantics; /* the semantics number of a semantics keyword, else -1 */
};
/* Kind 26 + i is row i. */
extern const cmpbep_irtext_keyword_row cmpbep_irtext_keywords[CMPBEP_IRTEXT_KEYWORD_COUNT];

static inline int cmpbep_irtext_hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The keyword of an address space 0..10 (the pointer types' field and the
 * symbol kinds); "_uniform" above 10. */
static inline uint32_t cmpbep_irtext_space_token(uint32_t space)
{
    return space <= CMPBEP_AS_SSBO ? CMPBEP_TK_ATTRIBUTE_PRIMARY + space : (uint32_t)CMPBEP_TK_UNIFORM;
}

/* The most lanes a constant, swizzle or combiner literal holds, and the
 * most items any list of the text collects. */
#define CMPBEP_IRTEXT_MAX_LANES 16u
#define CMPBEP_IRTEXT_MAX_ITEMS 32u

#endif
