/* What the builtin-declaration files share: the storage of the generated
 * tables and the views the tests take of them. */
#ifndef ZUNO_CLCC_BUILTINS_PRIV_H
#define ZUNO_CLCC_BUILTINS_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include "opencl/compiler/zuno_clcc_builtins.h"

struct clcc_extension_table;

/* The two lists of names, one per matcher. */
enum clccp_builtin_list : uint8_t {
    CLCCP_LIST_GENERAL = 0,
    CLCCP_LIST_SIZE_T = 1,
};

/* One record in the shared tables: the record's texts are found through
 * 16-bit offsets, so the tables hold no pointers and need no relocation. */
struct clccp_row {
    uint32_t flags;       /* the record's flags word */
    uint16_t types;       /* first text in clccp_type_sequences: result, then parameters */
    uint8_t extension;    /* 0 none, else index + 1 in clccp_extension_offsets */
    uint8_t reserved;
};
static_assert(sizeof(clccp_row) == 8, "builtin row");

/* One builtin name: its records are rows [first_row, first_row + rows). */
struct clccp_name_entry {
    uint16_t name;        /* offset in clccp_name_texts */
    uint16_t first_row;
    uint16_t rows;
    uint8_t list;         /* clccp_builtin_list */
    uint8_t family;       /* index in clccp_families */
};

struct clccp_family_entry {
    const char *name;
    uint32_t records;
};

/* A view of one generated builtin name. */
struct clccp_builtin_name_info {
    const char *name;
    clccp_builtin_list list;
    const char *family;
    unsigned records;
};

/* The builtin names in rule order, and the record `k` of name `index` as
 * its declarer hands it on. */
size_t clccp_builtin_name_count(void);
clccp_builtin_name_info clccp_builtin_name_at(size_t index);
void clccp_builtin_record_at(size_t index, unsigned k, clcc_builtin_overload *out);

/* The families of the rule files with the record counts they state. */
size_t clccp_builtin_family_count(void);
const char *clccp_builtin_family_name(size_t index);
unsigned clccp_builtin_family_records(size_t index);

/* The support decisions with the hardware feature query as a parameter, so
 * that tests can give feature combinations no known revision has. */
void clccp_extension_decide_support(clcc_extension_table *table, uint32_t version,
                                    bool (*has_feature)(uint32_t feature, void *data), void *data,
                                    bool has_fp64);

#endif
