/* Precision resolution over the checked tree: the default-precision
 * tables of the scopes (precision statements and the stage's built-in
 * defaults), the precisions of declared variables, parameters, struct and
 * block members and function return types, and the limit on a compute
 * shader's shared variables.
 *
 * The walk keeps its own stack, as the checker's does: statement nesting
 * costs no thread stack. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

namespace {

enum : uint32_t {
    WHAT_VARIABLE = 0,
    WHAT_STRUCT = 1,
    WHAT_PARAMETER = 2,
    WHAT_MEMBER = 3,
    WHAT_FUNCTION = 4,
};
const char *const what_words[] = {"variable", "struct", "parameter", "member", "function"};

int push_table(cmpbep_essl_precision_pass *pass)
{
    auto *table = static_cast<cmpbep_essl_precision_table *>(
        cmpbep_pool_alloc(pass->temp_arena, sizeof(cmpbep_essl_precision_table)));
    if (!table) {
        cmpbep_log_set_out_of_memory(pass->log);
        return 0;
    }
    if (pass->top)
        memcpy(table->entries, pass->top->entries, sizeof(table->entries));
    else
        memset(table->entries, 0, sizeof(table->entries));
    table->below = pass->top;
    pass->top = table;
    return 1;
}

uint32_t default_for(const cmpbep_essl_precision_pass *pass, const cmpbep_essl_type *type)
{
    const uint32_t kind = cmpbep_essl_type_innermost_kind(type);
    return kind < CMPBEP_ESSL_PRECISION_TABLE_SIZE ? pass->top->entries[kind] : 0;
}

/* Statements whose children are a scope of their own. */
int holds_scope(uint32_t kind)
{
    switch (kind) {
    case CMPBEP_ESSL_NODE_BLOCK: case CMPBEP_ESSL_NODE_FUNCTION_DEFINITION: case CMPBEP_ESSL_NODE_IF:
    case CMPBEP_ESSL_NODE_WHILE: case CMPBEP_ESSL_NODE_ROTATED_WHILE: case CMPBEP_ESSL_NODE_DO:
    case CMPBEP_ESSL_NODE_FOR: case CMPBEP_ESSL_NODE_ROTATED_FOR: case CMPBEP_ESSL_NODE_SWITCH:
        return 1;
    default: return 0;
    }
}

/* The type with its precision: structs and blocks copied with every member
 * resolved; arrays copied around the resolved element; other types from the
 * declared precision or the scope's default. Null after reporting a missing
 * default (or when memory ran out). */
cmpbep_essl_type *declared_type(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *at, cmpbep_essl_type *type,
                                cmpbep_essl_layout *layout, const char *name, int name_length, uint32_t what)
{
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        cmpbep_essl_type *copy = cmpbep_essl_type_copy(pass->arena, type);
        if (!copy) {
            cmpbep_log_set_out_of_memory(pass->log);
            return nullptr;
        }
        cmpbep_essl_member **tail = &copy->members;
        for (const cmpbep_essl_member *m = type->members; m; m = m->next) {
            auto *member = static_cast<cmpbep_essl_member *>(cmpbep_pool_alloc(pass->arena, sizeof(*m)));
            if (!member) {
                cmpbep_log_set_out_of_memory(pass->log);
                return nullptr;
            }
            *member = *m;
            member->next = nullptr;
            member->owner = copy;
            if (m->type && !(member->type = declared_type(pass, at, m->type, &member->layout, m->name,
                                                          (int)m->name_length, WHAT_MEMBER)))
                return nullptr;
            *tail = member;
            tail = &member->next;
        }
        return copy;
    }
    if ((type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY) && type->element) {
        cmpbep_essl_type *element = declared_type(pass, at, type->element, layout, name, name_length, what);
        if (!element)
            return nullptr;
        if (element == type->element)
            return type;
        cmpbep_essl_type *copy = cmpbep_essl_type_copy(pass->arena, type);
        if (!copy) {
            cmpbep_log_set_out_of_memory(pass->log);
            return nullptr;
        }
        copy->element = element;
        return copy;
    }
    if (!cmpbep_essl_type_takes_precision(type))
        return type;
    uint32_t p = layout ? cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_PRECISION) : 0;
    if (!p)
        p = default_for(pass, type);
    if (!p) {
        cmpbep_log_report_at(pass->log, cmpbep_essl_log_s(what == WHAT_FUNCTION ? 33 : 32), at,
                             "no default precision defined for %s '%.*s'\n", what_words[what], name_length,
                             name ? name : "");
        return nullptr;
    }
    const uint32_t stored = pass->force_highp ? CMPBEP_ESSL_PRECISION_HIGHP : cmpbep_essl_storage_precision(type, p);
    if (layout)
        cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_PRECISION, p);
    if (cmpbep_essl_type_innermost_precision(type) == stored)
        return type;
    cmpbep_essl_type *resolved = cmpbep_essl_type_with_precision(pass->types, type, stored);
    if (!resolved)
        cmpbep_log_set_out_of_memory(pass->log);
    return resolved;
}

int resolve_function(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *node)
{
    cmpbep_essl_symbol *function = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
    if (!function)
        return 1;
    if (function->type && function->type->kind != CMPBEP_ESSL_KIND_VOID) {
        cmpbep_essl_type *t = declared_type(pass, node, function->type, &function->layout, function->name,
                                            function->name_length, WHAT_FUNCTION);
        if (!t)
            return 0;
        function->type = t;
    }
    for (cmpbep_essl_member *p = static_cast<cmpbep_essl_member *>(function->parameters); p; p = p->next) {
        if (!p->type)
            continue;
        cmpbep_essl_type *t = declared_type(pass, node, p->type, &p->layout, p->name, (int)p->name_length,
                                            WHAT_PARAMETER);
        if (!t)
            return 0;
        p->type = t;
        if (p->symbol) {
            p->symbol->type = t;
            cmpbep_essl_layout_set(&p->symbol->layout, CMPBEP_ESSL_LAYOUT_PRECISION,
                                   cmpbep_essl_layout_get(&p->layout, CMPBEP_ESSL_LAYOUT_PRECISION));
        }
    }
    return 1;
}

int resolve_declaration(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *node, int global)
{
    cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
    if (!symbol || cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE || !symbol->type)
        return 1;
    /* Redeclared built-ins keep the precision they were declared with. */
    if (global && symbol->name_length > 3 && memcmp(symbol->name, "gl_", 3) == 0)
        return 1;
    const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
    const int memory_block = (storage & (CMPBEP_ESSL_STORAGE_UNIFORM | CMPBEP_ESSL_STORAGE_BUFFER)) &&
                             cmpbep_essl_strip_arrays(symbol->type)->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
    pass->force_highp = memory_block;
    cmpbep_essl_type *t =
        declared_type(pass, node, symbol->type, &symbol->layout, symbol->name, symbol->name_length, WHAT_VARIABLE);
    pass->force_highp = 0;
    if (!t)
        return 0;
    symbol->type = t;
    if (symbol->extra_a == CMPBEP_ESSL_CLASS_SHARED && !cmpbep_ptrset_insert(&pass->shared, symbol)) {
        cmpbep_log_set_out_of_memory(pass->log);
        return 0;
    }
    return 1;
}

struct frame {
    cmpbep_essl_node *node;
    uint32_t next_child;
    uint32_t pushed;
    uint32_t depth_in_function; /* 0 at global scope */
};

} // namespace

int cmpbep_essl_precision_init(cmpbep_essl_precision_pass *pass, cmpbep_pool *arena, cmpbep_pool *temp_arena,
                               cmpbep_shader_desc *stage, cmpbep_essl_lang_context *lang,
                               cmpbep_essl_type_cache *types, cmpbep_log *log)
{
    memset(pass, 0, sizeof(*pass));
    pass->arena = arena;
    pass->temp_arena = temp_arena;
    pass->log = log;
    pass->stage = stage;
    pass->lang = lang;
    pass->types = types;
    cmpbep_ptrset_init(&pass->shared, temp_arena);
    if (!push_table(pass))
        return 0;
    const int fragment = stage && (stage->kind == CMPBEP_STAGE_FRAGMENT || stage->kind == CMPBEP_STAGE_BLEND);
    uint32_t *e = pass->top->entries;
    e[CMPBEP_ESSL_KIND_FLOAT] = fragment ? 0 : CMPBEP_ESSL_PRECISION_HIGHP;
    e[CMPBEP_ESSL_KIND_INT] = fragment ? CMPBEP_ESSL_PRECISION_MEDIUMP : CMPBEP_ESSL_PRECISION_HIGHP;
    e[CMPBEP_ESSL_KIND_BOOL] = CMPBEP_ESSL_PRECISION_MEDIUMP;
    e[CMPBEP_ESSL_KIND_SAMPLER2D] = CMPBEP_ESSL_PRECISION_LOWP;
    e[CMPBEP_ESSL_KIND_SAMPLERCUBE] = CMPBEP_ESSL_PRECISION_LOWP;
    e[CMPBEP_ESSL_KIND_SAMPLEREXTERNALOES] = CMPBEP_ESSL_PRECISION_LOWP;
    e[CMPBEP_ESSL_KIND_ATOMIC_UINT] = CMPBEP_ESSL_PRECISION_HIGHP;
    e[CMPBEP_ESSL_KIND_SAMPLEREXTERNAL2DY2YEXT] = CMPBEP_ESSL_PRECISION_LOWP;
    e[CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT] = CMPBEP_ESSL_PRECISION_LOWP;
    return 1;
}

int cmpbep_essl_check_shared_size(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *node)
{
    uint64_t total = 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &pass->shared);
    while (const auto *symbol = static_cast<const cmpbep_essl_symbol *>(cmpbep_ptrset_iter_next(&it)))
        total += cmpbep_essl_type_size(symbol->type, CMPBEP_ESSL_CLASS_SHARED, 0, CMPBEP_ESSL_PACKING_SHARED);
    if (total <= CMPBEP_ESSL_MAX_SHARED_BYTES)
        return 1;
    cmpbep_log_report_at(pass->log, CMPBEP_ESSL_LOG_L0001, node, "Too many shared variables declared\n");
    return 0;
}

int cmpbep_essl_resolve_precision(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *root, int mark)
{
    (void)mark;
    if (!root)
        return 0;
    /* Shadow samplers default to lowp once their extension is on. */
    if (cmpbep_essl_extension_behaviour(pass->lang->behaviours, CMPBEP_ESSL_EXT_EXT_shadow_samplers))
        pass->top->entries[CMPBEP_ESSL_KIND_SAMPLER2DSHADOW] = CMPBEP_ESSL_PRECISION_LOWP;
    cmpbep_essl_precision_table *const bottom = pass->top;
    uint32_t capacity = 64, count = 0;
    frame *stack = static_cast<frame *>(cmpbep_pool_alloc(pass->temp_arena, capacity * sizeof(frame)));
    if (!stack) {
        cmpbep_log_set_out_of_memory(pass->log);
        return 0;
    }
    int ok = 1;
    stack[count++] = {root, 0, 0, 0};
    while (count) {
        frame *f = &stack[count - 1];
        cmpbep_essl_node *node = f->node;
        const uint32_t kind = cmpbep_essl_node_kind(node);
        if (f->next_child == 0 && !f->pushed) {
            /* entering */
            if (holds_scope(kind) || kind == CMPBEP_ESSL_NODE_TRANSLATION_UNIT) {
                if (!push_table(pass))
                    return 0;
                f->pushed = 1;
            }
            if (kind == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION && !resolve_function(pass, node)) {
                if (pass->log->out_of_memory)
                    return 0;
                ok = 0;
            }
        }
        if (f->next_child < node->child_count) {
            cmpbep_essl_node *child = node->children[f->next_child++];
            if (!child)
                continue;
            if (count == capacity) {
                frame *grown = static_cast<frame *>(cmpbep_pool_alloc(pass->temp_arena, 2 * capacity * sizeof(frame)));
                if (!grown) {
                    cmpbep_log_set_out_of_memory(pass->log);
                    return 0;
                }
                memcpy(grown, stack, count * sizeof(frame));
                stack = grown;
                capacity *= 2;
                f = &stack[count - 1];
            }
            const uint32_t depth = f->depth_in_function + (kind == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION);
            stack[count++] = {child, 0, 0, depth};
            continue;
        }
        /* leaving: the node's own rule runs in the enclosing scope */
        if (f->pushed)
            pass->top = pass->top->below;
        if (kind == CMPBEP_ESSL_NODE_PRECISION) {
            const uint32_t basic = cmpbep_essl_node_slot_low(node, 0);
            if (basic < CMPBEP_ESSL_PRECISION_TABLE_SIZE)
                pass->top->entries[basic] = cmpbep_essl_node_slot_high(node, 0);
        } else if (kind == CMPBEP_ESSL_NODE_DECLARATION && !resolve_declaration(pass, node, f->depth_in_function == 0)) {
            if (pass->log->out_of_memory)
                return 0;
            ok = 0;
        }
        --count;
    }
    pass->top = bottom;
    return ok && cmpbep_essl_check_shared_size(pass, root);
}
