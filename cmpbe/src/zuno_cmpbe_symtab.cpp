/* Scoped symbol tables and the constructors of front-end symbols. */
#include <string.h>

#include "cmpbe/zuno_cmpbe_symtab.h"

// Maps names to symbols scope by scope and builds the symbol records stored there. Each scope
// keeps two dictionaries in one arena: the first holds the current symbols, the second the number
// each name got when first inserted. Inserting fills both, removing touches the first alone, and
// lookups walk outward through the parent links. Scopes and symbols have no destructor here; they
// last as long as the arena, and so must the name text, because the dictionaries and symbols keep
// only pointers to it.
int cmpbep_symtab_init(cmpbep_symtab_scope *scope, cmpbep_pool *arena)
{
    if (!scope)
        return 0;
    scope->parent = nullptr;
    scope->arena = arena;
    return cmpbep_strdict_init(&scope->symbols, arena) && cmpbep_strdict_init(&scope->order, arena);
}

// There is no matching pop: the caller goes back by taking the parent, and the inner scope's
// memory stays in the arena. Null means that the outer scope was null or an allocation failed; the
// outer scope is unchanged either way.
cmpbep_symtab_scope *cmpbep_symtab_push_scope(cmpbep_symtab_scope *scope)
{
    if (!scope)
        return nullptr;
    cmpbep_symtab_scope *inner =
        static_cast<cmpbep_symtab_scope *>(cmpbep_pool_alloc(scope->arena, sizeof(cmpbep_symtab_scope)));
    if (!inner || !cmpbep_symtab_init(inner, scope->arena))
        return nullptr;
    // Has to follow the init call, which clears the parent link.
    inner->parent = scope;
    return inner;
}

cmpbep_symtab_scope *cmpbep_symtab_parent(const cmpbep_symtab_scope *scope)
{
    return scope ? scope->parent : nullptr;
}

// Inserting a name again replaces its symbol but keeps its number. Returns 0 for a null scope or
// when a dictionary insert fails.
int cmpbep_symtab_insert(cmpbep_symtab_scope *scope, const char *name, int32_t length, void *symbol)
{
    if (!scope)
        return 0;
    if (!cmpbep_strdict_contains(&scope->order, name, length)) {
        // The count is read before the insert, so numbers start at 0: inserting a, b, a gives a 0
        // and b 1. Names never leave this dictionary, so no number is given out twice in a scope.
        uintptr_t index = cmpbep_strdict_count(&scope->order);
        if (!cmpbep_strdict_insert(&scope->order, name, length, reinterpret_cast<void *>(index)))
            return 0;
    }
    return cmpbep_strdict_insert(&scope->symbols, name, length, symbol);
}

// The declaration number stays behind, so a name removed and inserted again gets its old number
// back.
int cmpbep_symtab_remove(cmpbep_symtab_scope *scope, const char *name, int32_t length)
{
    return scope ? cmpbep_strdict_remove(&scope->symbols, name, length) : 0;
}

void *cmpbep_symtab_lookup(const cmpbep_symtab_scope *scope, const char *name, int32_t length)
{
    // The innermost match wins, which is how an inner declaration hides an outer one. A name
    // stored with a null symbol counts as absent here, and the walk goes on to the parent.
    for (; scope; scope = scope->parent)
        if (void *symbol = cmpbep_strdict_lookup(&scope->symbols, name, length))
            return symbol;
    return nullptr;
}

// Ignores the parents, so a null result says nothing about outer scopes.
void *cmpbep_symtab_lookup_local(const cmpbep_symtab_scope *scope, const char *name, int32_t length)
{
    return scope ? cmpbep_strdict_lookup(&scope->symbols, name, length) : nullptr;
}

// The result 0 is ambiguous: it stands for the first name inserted as well as for an unknown name
// or a null scope. Where that matters, check for the name first.
uint32_t cmpbep_symtab_declaration_index(const cmpbep_symtab_scope *scope, const char *name, int32_t length)
{
    if (!scope)
        return 0;
    return (uint32_t)reinterpret_cast<uintptr_t>(cmpbep_strdict_lookup(&scope->order, name, length));
}

// The scope must not be null, unlike in the lookups. Symbols come in hash slot order, not
// declaration order; an insert during the walk may grow the table and move the entries.
void cmpbep_symtab_iter_init(cmpbep_symtab_iter *iter, const cmpbep_symtab_scope *scope)
{
    cmpbep_strdict_iter_init(&iter->it, &scope->symbols);
}

void *cmpbep_symtab_iter_next(cmpbep_symtab_iter *iter)
{
    void *symbol;
    // The end is recognised by the null key text, but the caller sees only the symbol, so a stored
    // null symbol looks like the end.
    return cmpbep_strdict_iter_next(&iter->it, &symbol).text ? symbol : nullptr;
}

/* ---- Front-end symbols -------------------------------------------------- */

/* A zeroed symbol with the fields every constructor sets; the layout is the
 * caller's copy or, without one, the front end's initial layout. */
static cmpbep_essl_symbol *cmpbepp_symbol_new(cmpbep_pool *arena, const char *name, int32_t length, uint32_t kind,
                                              cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                              int32_t position)
{
    cmpbep_essl_symbol *s = static_cast<cmpbep_essl_symbol *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_essl_symbol)));
    if (!s)
        return nullptr;
    // The extra words are not set here; they keep the arena's zeroes unless a constructor below
    // fills them in.
    s->link = nullptr;
    s->defined = 1;
    s->name = name;
    s->name_length = length;
    s->type = type;
    if (layout)
        s->layout = *layout;
    else
        cmpbep_essl_layout_init(&s->layout);
    s->position = position;
    s->index = 0;
    s->slot = -1;
    s->qualifier_bits = 0;
    // Only the masked bits are kept, so a kind too large for the mask is cut down without an
    // error.
    s->kind_bits = (uint8_t)(kind & CMPBEP_ESSL_SYMBOL_KIND_MASK);
    return s;
}

// For callers that choose the kind at run time; type stays null and the layout is the initial one.
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind(cmpbep_pool *arena, const char *name, int32_t length,
                                                uint32_t kind, int32_t position)
{
    return cmpbepp_symbol_new(arena, name, length, kind, nullptr, nullptr, position);
}

// Shared by kinds 3 and 4, which differ in the kind number alone. The null check matters because
// the extra word is written after the allocation.
static cmpbep_essl_symbol *cmpbepp_builtin_function_new(cmpbep_pool *arena, const char *name, int32_t length,
                                                        uint32_t kind, cmpbep_essl_type *type, int32_t extra_b,
                                                        int32_t position)
{
    cmpbep_essl_symbol *s = cmpbepp_symbol_new(arena, name, length, kind, type, nullptr, position);
    if (s)
        s->extra_b = extra_b;
    return s;
}

cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind3(cmpbep_pool *arena, const char *name, int32_t length,
                                                 cmpbep_essl_type *type, int32_t extra_b, int32_t position)
{
    return cmpbepp_builtin_function_new(arena, name, length, 3, type, extra_b, position);
}

cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind4(cmpbep_pool *arena, const char *name, int32_t length,
                                                 cmpbep_essl_type *type, int32_t extra_b, int32_t position)
{
    return cmpbepp_builtin_function_new(arena, name, length, 4, type, extra_b, position);
}

cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind5(cmpbep_pool *arena, const char *name, int32_t length,
                                                 int32_t position)
{
    return cmpbepp_symbol_new(arena, name, length, 5, nullptr, nullptr, position);
}

cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind6(cmpbep_pool *arena, const char *name, int32_t length,
                                                 int32_t position)
{
    return cmpbepp_symbol_new(arena, name, length, 6, nullptr, nullptr, position);
}

// Besides the variable constructor below, the one constructor that takes a layout from its caller.
cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind2(cmpbep_pool *arena, const char *name, int32_t length,
                                                 cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                                 int32_t position)
{
    return cmpbepp_symbol_new(arena, name, length, 2, type, layout, position);
}

/* Kind 1 (a variable): the qualifier value and the two extra words. */
static cmpbep_essl_symbol *cmpbepp_variable_new(cmpbep_pool *arena, const char *name, int32_t length,
                                                cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                                uint32_t qualifier, uint32_t extra_a, int32_t extra_c,
                                                int32_t position)
{
    cmpbep_essl_symbol *s = cmpbepp_symbol_new(arena, name, length, 1, type, layout, position);
    if (s) {
        s->extra_a = extra_a;
        s->extra_c = extra_c;
        s->qualifier_bits = (uint8_t)(qualifier & CMPBEP_ESSL_SYMBOL_QUALIFIER_MASK);
    }
    return s;
}

// Differs from cmpbep_essl_symbol_new only in passing no layout, so the symbol starts with the
// initial one. The length is used as given; the text is not measured.
cmpbep_essl_symbol *cmpbep_essl_symbol_new_cstr(cmpbep_pool *arena, const char *name, int32_t length,
                                                cmpbep_essl_type *type, uint32_t qualifier, uint32_t extra_a,
                                                int32_t extra_c, int32_t position)
{
    return cmpbepp_variable_new(arena, name, length, type, nullptr, qualifier, extra_a, extra_c, position);
}

cmpbep_essl_symbol *cmpbep_essl_symbol_new(cmpbep_pool *arena, const char *name, int32_t length,
                                           cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                           uint32_t qualifier, uint32_t extra_a, int32_t extra_c,
                                           int32_t position)
{
    return cmpbepp_variable_new(arena, name, length, type, layout, qualifier, extra_a, extra_c, position);
}

cmpbep_essl_symbol *cmpbep_essl_symbol_new_kind7(cmpbep_pool *arena, const char *name, int32_t length,
                                                 cmpbep_essl_type *type, int32_t position)
{
    return cmpbepp_symbol_new(arena, name, length, 7, type, nullptr, position);
}
