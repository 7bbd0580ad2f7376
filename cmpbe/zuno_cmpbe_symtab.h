/* Scoped symbol tables and the GLSL ES front end's symbol records.
 *
 * A scope maps names to symbols and remembers the order in which names were
 * first declared in it; lookups walk from the innermost scope outwards. The
 * symbol constructors fill the fields every kind shares; what the kinds,
 * qualifier values and extra fields mean is the front end's business. All
 * of it lives in a compile arena. */
#ifndef ZUNO_CMPBE_SYMTAB_H
#define ZUNO_CMPBE_SYMTAB_H

#include <stdint.h>

#include "cmpbe/essl/zuno_cmpbe_essl.h"
#include "cmpbe/zuno_cmpbe_support.h"

struct cmpbep_symtab_scope {
    cmpbep_symtab_scope *parent; /* the enclosing scope, or null */
    cmpbep_strdict symbols;      /* name -> symbol */
    cmpbep_strdict order;        /* name -> declaration index in this scope */
    cmpbep_pool *arena;
};

struct cmpbep_symtab_iter {
    cmpbep_strdict_iter it;
};

/* An empty scope without parent; 0 for a null scope or when the arena fails. */
int cmpbep_symtab_init(cmpbep_symtab_scope *scope, cmpbep_pool *arena);
/* A new scope inside `scope`, from its arena; null when that fails. */
cmpbep_symtab_scope *cmpbep_symtab_push_scope(cmpbep_symtab_scope *scope);
cmpbep_symtab_scope *cmpbep_symtab_parent(const cmpbep_symtab_scope *scope);
/* Declares (or re-declares) `name` in this scope; a name keeps the index of
 * its first declaration here. 1, or 0 for a null scope or out of memory. */
int cmpbep_symtab_insert(cmpbep_symtab_scope *scope, const char *name, int32_t length, void *symbol);
/* Takes the name out of this scope (its declaration index is kept for a
 * later declaration of the same name); 1 when it was declared here. */
int cmpbep_symtab_remove(cmpbep_symtab_scope *scope, const char *name, int32_t length);
/* The innermost declaration along the parent chain, or null. */
void *cmpbep_symtab_lookup(const cmpbep_symtab_scope *scope, const char *name, int32_t length);
/* The declaration in this scope only, or null. */
void *cmpbep_symtab_lookup_local(const cmpbep_symtab_scope *scope, const char *name, int32_t length);
/* How many names were declared in this scope before `name` (0 also when the
 * name is absent). */
uint32_t cmpbep_symtab_declaration_index(const cmpbep_symtab_scope *scope, const char *name, int32_t length);
void cmpbep_symtab_iter_init(cmpbep_symtab_iter *iter, const cmpbep_symtab_scope *scope);
/* The next symbol of the scope, or null. */
void *cmpbep_symtab_iter_next(cmpbep_symtab_iter *iter);

/* ---- Front-end symbols ----------------------------------------------------- */

#define CMPBEP_ESSL_SYMBOL_KIND_MASK 0x0fu      /* in kind_bits */
#define CMPBEP_ESSL_SYMBOL_QUALIFIER_MASK 0x1fu /* in qualifier_bits */
#define CMPBEP_ESSL_SYMBOL_BIT5 0x20u           /* cleared by every constructor in both bytes */
#define CMPBEP_ESSL_SYMBOL_REFERENCED CMPBEP_ESSL_SYMBOL_BIT5 /* in qualifier_bits: an expression uses it */
#define CMPBEP_ESSL_SYMBOL_ASSIGNED 0x01u      /* in assigned_bits: the target of an assignment */
#define CMPBEP_ESSL_SYMBOL_REDECLARED 0x10u    /* in kind_bits: a built-in the shader has redeclared */
#define CMPBEP_ESSL_SYMBOL_GENERATED_ENTRY 0x40u /* in kind_bits: a compiler-generated entry function */
#define CMPBEP_ESSL_SYMBOL_GENERATED_FUNCTION 0x80u /* in kind_bits: a compiler-generated function called by name */

/* What an entry function hands translation besides its body: the colour
 * output expression of each location (null for none) with its type, and the
 * assignments of the depth and stencil parameters (null when not written). */
struct cmpbep_essl_entry_outputs {
    cmpbep_essl_node *outputs[CMPBEP_ESSL_OUTPUT_LOCATIONS];
    cmpbep_essl_type *output_types[CMPBEP_ESSL_OUTPUT_LOCATIONS];
    cmpbep_essl_node *depth;
    cmpbep_essl_node *stencil;
};

struct cmpbep_essl_symbol {
    cmpbep_essl_symbol *link; /* next overload of a function name */
    uint32_t defined;
    uint32_t extra_a; /* variables: the storage class */
    const char *name; /* not copied */
    int32_t name_length;
    cmpbep_essl_type *type;
    cmpbep_essl_layout layout;
    void *body;       /* initialiser or function body */
    void *parameters; /* a function's parameter list */
    int32_t position; /* source offset of the declaration */
    int32_t extra_b;  /* built-in functions (kinds 3, 4) */
    uint32_t index;
    int64_t slot;     /* -1 until given one */
    int32_t extra_c;  /* variables: the built-in id; built-in functions: the gating extension (0 none) */
    uint8_t qualifier_bits; /* bits 0..4 the qualifier value */
    uint8_t kind_bits;      /* bits 0..3 the symbol kind */
    uint8_t assigned_bits;  /* set by the checker */
    uint8_t uniform_list;   /* 1: the parser sends the symbol to the uniform list */
    /* A uniform split by opaque class: its data, sampler and image parts. */
    cmpbep_essl_symbol *data_part;
    cmpbep_essl_symbol *sampler_part;
    cmpbep_essl_symbol *image_part;
    /* Generated entry functions: the entry kind, a second value after it,
     * and the per-location outputs with the depth and stencil writes. */
    /* Set by the precision pass: the variable feeds an invariant or
     * precise value; a shared variable an atomic memory function works on.
     * Both make the variable highp. */
    uint8_t source_mark;
    uint8_t shared_atomic;
    uint8_t padding[2];
    uint32_t entry_kind;
    uint32_t entry_extra;
    cmpbep_essl_entry_outputs *entry_outputs;
};

static inline uint32_t cmpbep_essl_symbol_kind(const cmpbep_essl_symbol *symbol)
{
    return symbol->kind_bits & CMPBEP_ESSL_SYMBOL_KIND_MASK;
}
static inline uint32_t cmpbep_essl_symbol_category(const cmpbep_essl_symbol *symbol)
{
    return symbol->qualifier_bits & CMPBEP_ESSL_SYMBOL_QUALIFIER_MASK;
}
static inline int cmpbep_essl_symbol_referenced(const cmpbep_essl_symbol *symbol)
{
    return (symbol->qualifier_bits & CMPBEP_ESSL_SYMBOL_REFERENCED) != 0;
}
static inline int cmpbep_essl_symbol_assigned(const cmpbep_essl_symbol *symbol)
{
    return (symbol->assigned_bits & CMPBEP_ESSL_SYMBOL_ASSIGNED) != 0;
}

/* Constructors: a zeroed symbol from the arena with `defined` 1, `slot` -1
 * and the given fields, or null when the arena fails. The name is kept by
 * pointer. Those without a layout argument give the front end's initial
 * layout. */
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind(cmpbep_pool *arena, const char *name, int32_t length,
                                                uint32_t kind, int32_t position);
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind3(cmpbep_pool *arena, const char *name, int32_t length,
                                                 cmpbep_essl_type *type, int32_t extra_b, int32_t position);
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind4(cmpbep_pool *arena, const char *name, int32_t length,
                                                 cmpbep_essl_type *type, int32_t extra_b, int32_t position);
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind5(cmpbep_pool *arena, const char *name, int32_t length,
                                                 int32_t position);
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind6(cmpbep_pool *arena, const char *name, int32_t length,
                                                 int32_t position);
/* Kind 2 with a copy of the caller's layout. */
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind2(cmpbep_pool *arena, const char *name, int32_t length,
                                                 cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                                 int32_t position);
/* Kind 1 with the front end's initial layout. */
cmpbep_essl_symbol *cmpbep_essl_symbol_new_cstr(cmpbep_pool *arena, const char *name, int32_t length,
                                                cmpbep_essl_type *type, uint32_t qualifier, uint32_t extra_a,
                                                int32_t extra_c, int32_t position);
/* Kind 1 with a copy of the caller's layout. */
cmpbep_essl_symbol *cmpbep_essl_symbol_new(cmpbep_pool *arena, const char *name, int32_t length,
                                           cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                           uint32_t qualifier, uint32_t extra_a, int32_t extra_c,
                                           int32_t position);
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind7(cmpbep_pool *arena, const char *name, int32_t length,
                                                 cmpbep_essl_type *type, int32_t position);

#endif
