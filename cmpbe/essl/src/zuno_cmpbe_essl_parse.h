/* The parser's sub-parsers as they call one another: layout-qualifier
 * lists, declaration qualifiers and types, declarators, struct bodies and
 * interface blocks, declaration statements and function headers, and the
 * expression parser they read initialisers and array sizes with.
 *
 * Every sub-parser reads tokens through the parser's lookahead, reports
 * through its log at the current position and returns null or 0 when the
 * caller must give the construct up (the statement loop then skips to the
 * end of the statement). Reports that leave the structure intact are made
 * and parsing goes on. */
#ifndef ZUNO_CMPBE_ESSL_PARSE_H
#define ZUNO_CMPBE_ESSL_PARSE_H

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

/* ---- Nesting ------------------------------------------------------------------------- */

/* How deep declared types may nest (array levels and struct definitions
 * inside struct definitions, counted together), so that no later walk over
 * a type can run out of stack. Deeper input is refused with F0003. */
#define CMPBEP_ESSL_NESTING_LIMIT 1024u

/* Refuses input nested past the limit (F0003). */
static inline void cmpbep_essl_parser_report_nesting(cmpbep_essl_parser *parser)
{
    cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_F0003, parser->position,
                      "Nesting too deep. Maximum allowed depth is %u\n", CMPBEP_ESSL_NESTING_LIMIT);
}

/* ---- Expressions -------------------------------------------------------------------- */

/* Modes of cmpbep_essl_parse_expression. */
enum : uint32_t {
    CMPBEP_ESSL_EXPR_PLAIN = 0,
    /* Declarator initialisers and declaration conditions: a type keyword
     * that does not start a constructor ends the expression. */
    CMPBEP_ESSL_EXPR_INITIALIZER = 1,
};

/* One expression up to `terminator` (`)`, `]`, `,`, `:`) or `;`;
 * CMPBEP_ESSL_TOK_NONE for no terminator besides `;`. The token that ends
 * it is left unread. The root node, or null after a report. */
cmpbep_essl_node *cmpbep_essl_parse_expression(cmpbep_essl_parser *parser, uint32_t mode, uint32_t terminator);

/* Expression nodes deeper than the nesting limit are refused with F0003
 * too: later phases walk expression trees recursively. */

/* ---- Statement frames ------------------------------------------------------------------ */

/* A statement that has been opened and still waits for parts of itself.
 * Kinds are token kinds: `{` for a block, `if`, `else` (an `if` whose
 * `else` has been seen), `while`, `do`, `for`, `switch`, `case`,
 * `default`, and CMPBEP_ESSL_TOK_NONE for the bottom of the stack. */
struct cmpbep_essl_frame {
    cmpbep_essl_frame *below;
    uint32_t kind;
    uint32_t scope_flag; /* the frame owns a scope popped with it */
    /* if/else: condition, then, else; while: condition, body; do: body,
     * condition; for: init, condition, iteration, body; switch: selector,
     * body. */
    cmpbep_essl_node *parts[4];
    uint8_t has[4]; /* which parts were given (a for initialiser may be none) */
    cmpbep_symtab_scope *scope; /* current when the frame was opened */
    cmpbep_essl_node *list;     /* blocks: where their statements go */
    cmpbep_essl_node *label;    /* case and default: the label node */
    uint32_t position, line, column;
    uint32_t depth; /* frames below it */
};

/* One open switch: its label counts. */
struct cmpbep_essl_switch_record {
    cmpbep_essl_switch_record *next;
    uint32_t defaults;
    uint32_t cases;
};

/* Pushes a frame (checking the case and default label rules first). 1, or
 * 0 when memory ran out or the frames nest too deep (reported). */
int cmpbep_essl_parser_push_frame(cmpbep_essl_parser *parser, cmpbep_pool *arena, uint32_t scope_flag,
                                  cmpbep_essl_node *list, uint32_t kind, cmpbep_symtab_scope *scope,
                                  uint32_t position, uint32_t line, uint32_t column);
/* Stores a finished statement into the top frame (of kind `kind`); 1, or
 * 0 when memory ran out. */
int cmpbep_essl_parser_attach_to_frame(cmpbep_essl_parser *parser, uint32_t kind, cmpbep_essl_node *child);
/* Closes the finished frames at the top: 1 when it stopped at a frame that
 * keeps collecting statements, 0 at one that lacks a part or at the bottom
 * (or when memory ran out). */
int cmpbep_essl_parser_close_frames(cmpbep_essl_parser *parser);
/* 1 when the top frame has every part it waits for (blocks, labels and the
 * bottom never do: they are closed by their own tokens). */
int cmpbep_essl_frame_complete(const cmpbep_essl_frame *frame);
/* Builds the node of the complete top frame, pops the frame and attaches
 * the node to the new top. 1, or 0 when memory ran out. */
int cmpbep_essl_parser_close_top_frame(cmpbep_essl_parser *parser);

/* ---- Built-in functions ------------------------------------------------------------- */

/* Stages a built-in row names, in the order of its availability words. */
#define CMPBEP_ESSL_BUILTIN_STAGES 6u

/* One built-in function signature. Type codes: a positive code is the basic
 * kind of that number (vector size 1); 0 no parameter (void as a return
 * type); negative codes are the generic and fixed vector and matrix types
 * (see the table source). */
struct cmpbep_essl_builtin_row {
    int32_t call_kind; /* CMPBEP_ESSL_NODE_BUILTIN_OP or CMPBEP_ESSL_NODE_BUILTIN_CALL */
    int32_t op;
    const char *name;
    int32_t parameter_count;
    int32_t return_type;
    int32_t parameters[5];
    int32_t stages[CMPBEP_ESSL_BUILTIN_STAGES]; /* vertex, fragment, compute, tess control, tess eval, geometry */
    int32_t extension; /* 0 for none */
};

/* The source groups of the table, in the order it is assembled. */
enum : uint32_t {
    CMPBEP_ESSL_BUILTIN_GROUP_COMMON = 0,
    CMPBEP_ESSL_BUILTIN_GROUP_EXTENSION = 1,
    CMPBEP_ESSL_BUILTIN_GROUP_ES310 = 2,
    CMPBEP_ESSL_BUILTIN_GROUP_ES300 = 3,
    CMPBEP_ESSL_BUILTIN_GROUP_ES100 = 4,
    CMPBEP_ESSL_BUILTIN_GROUP_COUNT = 5,
};
/* A source group's rows (constant data) and their count. */
const cmpbep_essl_builtin_row *cmpbep_essl_builtin_group(uint32_t group, uint32_t *count);

/* Instantiates the built-in overloads of a name the current stage has,
 * chained in table order with `next` after the last; the first goes to
 * *first (`next` when there is none). 1, or 0 when memory ran out. */
int cmpbep_essl_declare_builtin_function(cmpbep_essl_parser *parser, const char *name, uint32_t length,
                                         cmpbep_essl_symbol **first, cmpbep_essl_symbol *next);

/* Gives a node the position of the token read last. */
static inline void cmpbep_essl_parser_stamp(const cmpbep_essl_parser *parser, cmpbep_essl_node *node)
{
    node->source_offset = parser->position;
    node->source_word2 = parser->line;
    node->source_word3 = parser->column;
}

/* ---- Layout-qualifier lists ---------------------------------------------------------- */

/* Bits of the mask of layout qualifiers a declaration named. */
enum : uint32_t {
    CMPBEP_ESSL_LQ_LOCATION = 0x1,
    CMPBEP_ESSL_LQ_MATRIX = 0x2,
    CMPBEP_ESSL_LQ_PACKING = 0x4,
    CMPBEP_ESSL_LQ_LOCAL_FORMAT = 0x8,
    CMPBEP_ESSL_LQ_BINDING = 0x10,
    CMPBEP_ESSL_LQ_OFFSET = 0x20,
    CMPBEP_ESSL_LQ_LOCAL_SIZE = 0x40,
    CMPBEP_ESSL_LQ_EARLY_FRAGMENT_TESTS = 0x80,
    CMPBEP_ESSL_LQ_IMAGE_FORMAT = 0x100,
    CMPBEP_ESSL_LQ_SHARED_FORMAT = 0x200, /* a name that is both a local-storage and an image format */
    CMPBEP_ESSL_LQ_BLEND = 0x400,
    CMPBEP_ESSL_LQ_TESS_PRIMITIVE = 0x800,
    CMPBEP_ESSL_LQ_SPACING = 0x1000,
    CMPBEP_ESSL_LQ_ORDERING = 0x2000,
    CMPBEP_ESSL_LQ_POINT_MODE = 0x4000,
    CMPBEP_ESSL_LQ_VERTICES = 0x8000,
    CMPBEP_ESSL_LQ_INPUT_PRIMITIVE = 0x10000,
    CMPBEP_ESSL_LQ_OUTPUT_PRIMITIVE = 0x20000,
    CMPBEP_ESSL_LQ_INVOCATIONS = 0x40000,
    CMPBEP_ESSL_LQ_MAX_VERTICES = 0x80000,
    CMPBEP_ESSL_LQ_NUM_VIEWS = 0x100000,
    CMPBEP_ESSL_LQ_YUV = 0x200000,
};

/* Reads the names of a layout list (after `layout (`) into the record and
 * ORs the bits of what it named into *mask; leaves the token after the list
 * unread. 1 when the list was read (with or without reports), 0 when the
 * declaration must be given up. */
int cmpbep_essl_parse_layout_qualifiers(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, uint32_t *mask);

/* The values that must agree across the shader's layout declarations:
 * stored in the record when neither the record nor the shader-level state
 * holds another; otherwise 0 after reporting the contradiction. */
int cmpbep_essl_layout_set_vertices(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_invocations(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_max_vertices(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_input_primitive(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_output_primitive(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_primitive_mode(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_vertex_spacing(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_ordering(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);

/* ---- Declarations ------------------------------------------------------------------ */

/* Where a qualifier list stands. */
enum : uint32_t {
    CMPBEP_ESSL_DECL_PARAMETER = 1,
    CMPBEP_ESSL_DECL_VARIABLE = 2, /* global or local scope, or a condition */
    CMPBEP_ESSL_DECL_STRUCT_MEMBER = 3,
    CMPBEP_ESSL_DECL_BLOCK_MEMBER = 4,
};

/* Qualifiers and type of a declaration into `layout` (initialised by the
 * caller, or holding what applies from outside). The type, from the
 * compile arena; an unknown-kind type when an interface block follows (its
 * storage keyword is the next token); null after a report. */
cmpbep_essl_type *cmpbep_essl_parse_qualifiers(cmpbep_essl_parser *parser, uint32_t context,
                                               cmpbep_essl_layout *layout);

/* `[size]` groups (sizes unresolved, an empty group unsized) around the
 * element type, the first group outermost; null after a report. */
cmpbep_essl_type *cmpbep_essl_parse_array_dimensions(cmpbep_essl_parser *parser, cmpbep_essl_type *element);

/* The declared names of a variable declaration, the first (already read)
 * being `name`: one declaration node each, appended to `list` (a new block
 * node when null). The list, or null after a report that ends the
 * declaration. */
cmpbep_essl_node *cmpbep_essl_parse_declarators(cmpbep_essl_parser *parser, cmpbep_essl_type *type,
                                                const cmpbep_essl_layout *layout, const cmpbep_essl_token_value *name,
                                                cmpbep_essl_node *list);

/* A new variable of the current scope with a declaration node appended to
 * `list` (names beginning with "<" stay out of the scope); the symbol goes
 * to *symbol when asked. 1, or 0 when memory ran out. */
int cmpbep_essl_parser_declare_variable(cmpbep_essl_parser *parser, cmpbep_essl_node *list,
                                        const cmpbep_essl_token_value &name, cmpbep_essl_type *type,
                                        const cmpbep_essl_layout *layout, cmpbep_essl_node *initializer,
                                        cmpbep_essl_symbol **symbol);

/* The condition of `if`, `while`, `for` and `switch`: an expression, or a
 * declaration with an initialiser (its declaration node). Null after a
 * report. */
cmpbep_essl_node *cmpbep_essl_parse_condition(cmpbep_essl_parser *parser);

/* Member declarations of a struct (context 3) or interface block (context
 * 4, seeing the block's record) up to the closing `}`, left unread. 1, or 0
 * after a report. */
int cmpbep_essl_parse_member_list(cmpbep_essl_parser *parser, uint32_t context, cmpbep_essl_type *owner,
                                  cmpbep_essl_member **members, const cmpbep_essl_layout *block_layout);

/* A member list read one member declaration at a time, so that struct
 * definitions nested in members are read without recursion. */
struct cmpbep_essl_member_reader {
    cmpbep_essl_type *owner;
    cmpbep_essl_member **tail; /* where the next member goes */
    cmpbep_essl_member *last;
    cmpbep_strdict *names; /* of the members so far */
    uint32_t context;      /* 3 or 4 */
    uint32_t index;        /* of the next member */
    uint32_t per_vertex;   /* gl_PerVertex members may use gl_ names */
};

/* An empty member list of `owner` in *members. 1, or 0 when memory ran out. */
int cmpbep_essl_member_reader_init(cmpbep_essl_parser *parser, cmpbep_essl_member_reader *reader, uint32_t context,
                                   cmpbep_essl_type *owner, cmpbep_essl_member **members);
/* The declared names of one member declaration of `type` with its `;`,
 * appended to the list. 1, or 0 after a report. */
int cmpbep_essl_member_reader_names(cmpbep_essl_parser *parser, cmpbep_essl_member_reader *reader,
                                    cmpbep_essl_type *type, const cmpbep_essl_layout *layout);
/* Ends the list: the unsized last member of a buffer block is sized at
 * run time. 1, or 0 when memory ran out. */
int cmpbep_essl_member_reader_end(cmpbep_essl_parser *parser, cmpbep_essl_member_reader *reader);

/* Gives a struct or block type the nesting of its deepest member plus
 * one; 0 after refusing a type deeper than the limit. */
int cmpbep_essl_parser_set_member_nesting(cmpbep_essl_parser *parser, cmpbep_essl_type *owner);

/* An interface block from its name on; declarations of a block without
 * instance name go to `list`. 1 when an instance name may follow (read by
 * the caller as a declarator of the block type), 0 after a report. */
int cmpbep_essl_parse_interface_block(cmpbep_essl_parser *parser, cmpbep_essl_type *block, cmpbep_essl_node *list,
                                      cmpbep_essl_layout *layout);

/* One declaration statement up to its `;` (or a function header up to its
 * body): precision statements, standalone layout declarations, invariant
 * and precise lists, variables, blocks, structs and function headers. The
 * nodes it makes go to `list`; without a list, the single node made, or a
 * new block node holding them. Null after a report. */
cmpbep_essl_node *cmpbep_essl_parse_external_declaration(cmpbep_essl_parser *parser, cmpbep_essl_node *list);

#endif
