/* Interface matching between the stages of a program: comparison modes,
 * mismatch bits and the checks the link driver runs kind by kind. */
#ifndef ZUNO_LINK_INTERFACE_H
#define ZUNO_LINK_INTERFACE_H

#include "gles/linker/src/zuno_link_program.h"

/* What a comparison looks at and which code its lines carry. */
struct link_compare_mode {
    char code[6];
    uint8_t compare_types;
    uint8_t compare_precision;
    uint8_t check_invariance;
    uint8_t position_invariant;   /* scratch of the built-in rules */
    uint8_t point_size_invariant; /* scratch of the built-in rules */
    uint8_t compare_locations;
    uint8_t compare_block_layout;
    uint8_t compare_bindings;
    uint8_t check_unmatched_inputs;
    uint8_t all_declared;
};

/* The result vocabulary of a comparison. */
enum : uint32_t {
    LINK_MISMATCH_KIND = 0x1,
    LINK_MISMATCH_ARRAY_SIZE = 0x2,
    LINK_MISMATCH_ARRAY_ELEMENT = 0x4,
    LINK_MISMATCH_MEMBER_COUNT = 0x10,
    LINK_MISMATCH_COLUMN_KIND = 0x20,
    LINK_MISMATCH_COLUMNS = 0x40,
    LINK_MISMATCH_ROWS = 0x80,
    LINK_MISMATCH_MAJOR_STRIDE = 0x100,
    LINK_MISMATCH_ROW_MAJOR = 0x200,
    LINK_MISMATCH_VECTOR_SIZE = 0x400,
    LINK_MISMATCH_MATRIX_QUALIFIER = 0x800,
    LINK_MISMATCH_QUALIFIER = 0x1000,
    LINK_MISMATCH_PRECISION = 0x2000,
    LINK_MISMATCH_SAMPLER_TYPE = 0x4000,
    LINK_MISMATCH_MEMBER_NAME = 0x8000,
    LINK_MISMATCH_STRUCT = 0x20000,
    LINK_MISMATCH_BLOCK = 0x40000,
    LINK_MISMATCH_BINDING = 0x80000,
    LINK_MISMATCH_LOCATION = 0x100000,
    LINK_MISMATCH_BLOCK_LAYOUT = 0x200000,
    LINK_MISMATCH_INSTANCE_NAME = 0x400000,
};

/* The detail lines of the set bits, each "\t<text>\n", in one reservation. */
void link_mismatch_report(link_log *log, uint32_t bits);
/* 1 when the declarations match under the mode; with a log, the details. */
int link_symbol_compare(const link_symbol *a, const link_symbol *b, const link_compare_mode *mode, link_log *log);
/* 0, or 3 after logging how a stage's declaration differs from its merged
 * entry. */
int link_symbol_check_declaration(const link_symbol *merged, const link_symbol *declaration,
                                  const link_compare_mode *mode, uint32_t stage, link_log *log);
/* 1 when an output of one program matches an input of the next. */
int link_symbol_interfaces_match(const link_symbol *output, const link_symbol *input, uint32_t language);
/* The members of a block list's blocks without instance name, found by
 * name in the order a walk over the blocks and their members meets them. */
struct link_member_entry;
struct link_member_index {
    const link_symbol_list *blocks;
    link_member_entry *entries; /* null when no such block has members */
    uint64_t count;
};
/* 0, or 2 without memory (the index then holds nothing). */
int link_member_index_build(cctx_context *ctx, link_member_index *index, const link_symbol_list *blocks);
void link_member_index_free(link_member_index *index);
/* 0, or 3 after the line naming the first such block whose member of the
 * uniform's name conflicts with it. */
int link_check_uniform_block_member_conflict(const link_symbol *uniform, const link_member_index *index,
                                             const link_compare_mode *mode, link_log *log);
/* 0, or 3 after the line naming the first other such block holding a
 * member that matches one of this block's. */
int link_check_block_member_conflict(const link_symbol *block, const link_member_index *index,
                                     const link_compare_mode *mode, link_log *log);
/* The mode a resource kind is validated with in a program of `language`. */
void link_compare_mode_for_kind(link_compare_mode *mode, uint32_t kind, uint32_t language);
/* Every stage's declarations of `kind` (stages of `mask`) against the
 * merged entries: 0, or 3 after logging every problem. */
int link_validate_resources(cctx_context *ctx, link_state *state, uint32_t language, uint32_t kind, uint8_t mask,
                            link_log *log);
/* Kinds 0-5, 7, 8 over the program, then the varyings of every pair; stops
 * after the first kind that fails. */
int link_validate_all_resources(cctx_context *ctx, link_state *state, link_log *log);

#endif
