/* Symbols: the module's per-kind lists, lookup by name, creation,
 * initialisers, and turning an allocation into a thread-local symbol. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

/* Kind 10 (ssbo) shares the kind-7 (global) list, so that every symbol is
 * in one list and printing or address allocation reaches it. */
static uint32_t cmpbepp_symbol_list(uint32_t kind)
{
    return kind == CMPBEP_AS_SSBO ? (uint32_t)CMPBEP_AS_GLOBAL : kind;
}

// The kind picks the list but is not compared with the symbol found, so an ssbo search can return
// a global of that name. Null for an unknown kind or when no name matches.
cmpbep_symbol *cmpbep_symbol_find(const cmpbep_shader *shader, const char *name, uint32_t kind)
{
    if (kind > CMPBEP_AS_SSBO)
        return nullptr;
    // Counting the NUL makes the comparison cover whole names, so "a" does not match "ab".
    const size_t length = strlen(name) + 1;
    for (cmpbep_symbol_cell *c = shader->module->symbols[cmpbepp_symbol_list(kind)]; c; c = c->next)
        if (cutils_cstr_strncmp(c->symbol->name, name, length) == 0)
            return c->symbol;
    return nullptr;
}

// Apart from gl_BoundingBox, names are not checked for duplicates: a second call with the same
// name makes a second symbol, and cmpbep_symbol_find then returns the earlier one.
cmpbep_symbol *cmpbep_symbol_create(cmpbep_shader *shader, const char *name, uint32_t kind, uint64_t size,
                                    uint32_t alignment)
{
    if (kind > CMPBEP_AS_SSBO)
        return nullptr;
    /* The bounding box is written by several built-ins of one stage and
     * must stay one variable. */
    if (strcmp(name, "gl_BoundingBox") == 0)
        if (cmpbep_symbol_find(shader, name, kind))
            return cmpbep_symbol_find(shader, name, kind);
    cmpbep_pool *arena = shader->arena;
    cmpbep_symbol *s = static_cast<cmpbep_symbol *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_symbol)));
    cmpbep_symbol_cell *cell = static_cast<cmpbep_symbol_cell *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_symbol_cell)));
    if (!s || !cell)
        return nullptr;
    s->name = cmpbep_str_dup_n(arena, name, (int32_t)strlen(name));
    s->size = size;
    // An alignment of 0 is stored as 1, so users of the symbol never see zero from here.
    s->alignment = alignment ? alignment : 1;
    s->kind = kind;
    s->address = -1;
    s->metadata = cmpbep_meta_dict_new(arena);
    if (!s->name || !s->metadata || !cmpbep_meta_set_int_default(s->metadata, "gles.location", 0xffff))
        return nullptr;
    cell->symbol = s;
    // Linking at the tail keeps the list in creation order. It comes after the last step that can
    // fail, so a symbol that could not be completed never enters the module.
    cmpbep_symbol_cell **link = &shader->module->symbols[cmpbepp_symbol_list(kind)];
    while (*link)
        link = &(*link)->next;
    *link = cell;
    return s;
}

cmpbep_symbol *cmpbep_symbol_create_d3d_uniform(cmpbep_shader *shader, const char *name, uint64_t size,
                                                uint32_t alignment, uint32_t buffer_id)
{
    cmpbep_symbol *s = cmpbep_symbol_create(shader, name, CMPBEP_AS_UNIFORM, size, alignment);
    if (!s || !cmpbep_meta_set_int_default(s->metadata, "d3d.uniform_buffer_id", buffer_id))
        return nullptr;
    return s;
}

cmpbep_symbol *cmpbep_symbol_create_aggregate(cmpbep_shader *shader, const char *name, uint32_t kind, uint64_t size,
                                              uint32_t alignment, uint32_t count, cmpbep_node *const *nodes)
{
    // The array is taken before the symbol is created, so running out of memory here adds nothing
    // to the module's list. Widening count before adding 1 keeps the largest 32-bit count from
    // wrapping to 0.
    cmpbep_node **init =
        static_cast<cmpbep_node **>(cmpbep_pool_alloc(shader->arena, ((uint64_t)count + 1) * sizeof(cmpbep_node *)));
    if (!init)
        return nullptr;
    cmpbep_symbol *s = cmpbep_symbol_create(shader, name, kind, size, alignment);
    if (!s)
        return nullptr;
    // Only the pointer array is copied; the initialiser refers to the same nodes the caller
    // passed.
    for (uint32_t i = 0; i < count; ++i)
        init[i] = nodes[i];
    s->initializer = init;
    return s;
}

// Takes the symbol out of its list only; the cell and the symbol are not freed, so existing
// references to it stay usable. A symbol that is not in the list changes nothing.
void cmpbep_symbol_unlink(cmpbep_shader *shader, cmpbep_symbol *symbol)
{
    if (symbol->kind > CMPBEP_AS_SSBO)
        return;
    // Walking the links rather than the cells lets the head be removed like any other cell.
    for (cmpbep_symbol_cell **link = &shader->module->symbols[cmpbepp_symbol_list(symbol->kind)]; *link;
         link = &(*link)->next)
        if ((*link)->symbol == symbol) {
            *link = (*link)->next;
            return;
        }
}

// Makes a thread-local symbol with the alloca's size and alignment, then an address node for it in
// the alloca's block, and points the alloca's users at that node. Returns 0 for any other op and
// when a step fails.
int cmpbep_alloca_to_symbol(cmpbep_shader *shader, cmpbep_node *alloca_node)
{
    if (alloca_node->op != CMPBE_OP_ALLOCA)
        return 0;
    const char *function_name = cmpbep_node_function(alloca_node)->name;
    // sizeof already counts the NUL, and 11 is the longest "%d" text, "-2147483648". For "main"
    // that is 4 + 9 + 11 = 24, exactly the longest name with its NUL.
    const size_t size = strlen(function_name) + sizeof("_alloca_") + 11; /* a 32-bit id and the NUL */
    char *name = static_cast<char *>(cmpbep_pool_alloc(shader->arena, size));
    if (!name)
        return 0;
    cutils_cstr_snprintf(name, size, "%s_alloca_%d", function_name, (int)cmpbep_node_id(alloca_node));
    cmpbep_symbol *s = cmpbep_symbol_create(shader, name, CMPBEP_AS_THREAD_LOCAL, alloca_node->attrs.alloca_.size,
                                            alloca_node->attrs.alloca_.alignment);
    if (!s)
        return 0;
    cmpbep_node *address = cmpbep_node_new_addr_of(shader, alloca_node->block, alloca_node->type, s);
    if (!address)
        return 0;
    // Last, so a failure above leaves the alloca's uses as they were.
    cmpbep_node_replace_uses(alloca_node, address);
    return 1;
}

cmpbep_block *cmpbep_shader_init_block(const cmpbep_shader *shader)
{
    return shader->init_block;
}
