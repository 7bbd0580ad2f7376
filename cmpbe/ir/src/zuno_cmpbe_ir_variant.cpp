/* Function variants: the variant metadata of functions, the split of a
 * function's targets into a copy, and the begin / mark / end steps a
 * variant pass runs between, which keep only the copies the pass changed.
 *
 * Begin and end take every allocation up front and write the module's list
 * and metadata only once nothing can fail any more, or undo what they
 * wrote: a variant run that fails leaves the function list and the target
 * lists as they were. */
#include <stdlib.h>

#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

static const char cmpbepp_targets_key[] = "target_variants_flags";
static const char cmpbepp_current_key[] = "current_variant_flags";

/* One function of the module's list during a variant pass, with the cells
 * that put it (and its copy) back into the list: taken at begin, so end
 * needs no memory for the list. */
struct cmpbep_variant_cell {
    cmpbep_variant_cell *next;
    cmpbep_function *function;
    cmpbep_function *running; /* the copy, or the function itself */
    const cmpbep_meta_entry *saved_targets; /* the function's entry before the split */
    const cmpbep_meta_entry *saved_current; /* the running function's, before the end step */
    uint32_t used;
    uint32_t pad;
    cmpbep_function_cell own_cell, copy_cell;
};

static uint32_t cmpbepp_read_targets(const char *text, uint32_t values[CMPBEP_VARIANT_MAX_TARGETS])
{
    uint32_t count = 0;
    while (text && *text == '$' && count < CMPBEP_VARIANT_MAX_TARGETS) {
        char *end = nullptr;
        /* Automatic base: "0x" hexadecimal, a leading 0 octal, else decimal. */
        values[count++] = (uint32_t)strtoull(text + 1, &end, 0);
        text = end;
    }
    return count;
}

static uint32_t cmpbepp_current_flags(const cmpbep_function *function)
{
    return (uint32_t)cmpbep_meta_get_int(function->metadata, cmpbepp_current_key);
}

uint32_t cmpbep_function_target_variants(const cmpbep_function *function, uint32_t values[CMPBEP_VARIANT_MAX_TARGETS])
{
    return cmpbepp_read_targets(cmpbep_meta_get_string(function->metadata, cmpbepp_targets_key), values);
}

int cmpbep_function_has_target_variant(const cmpbep_function *function, uint32_t mask)
{
    if (cmpbepp_current_flags(function) & mask)
        return 0;
    uint32_t values[CMPBEP_VARIANT_MAX_TARGETS];
    for (uint32_t i = 0, n = cmpbep_function_target_variants(function, values); i < n; ++i)
        if (values[i] & mask)
            return 1;
    return 0;
}

int cmpbep_function_set_target_variants(cmpbep_function *function, uint32_t count, const uint32_t *values)
{
    char text[CMPBEP_VARIANT_TARGETS_TEXT];
    size_t used = 0;
    text[0] = '\0';
    for (uint32_t i = 0; i < count; ++i) {
        /* A cut entry would read back as another number: whole ones only. */
        char entry[16];
        const int length = cutils_cstr_snprintf(entry, sizeof(entry), "$0x%x", values[i]);
        if (length <= 0 || used + (size_t)length >= sizeof(text))
            break;
        memcpy(text + used, entry, (size_t)length + 1);
        used += (size_t)length;
    }
    return cmpbep_meta_set_string(function->metadata, cmpbepp_targets_key, text);
}

int cmpbep_function_split_variant(cmpbep_shader *shader, cmpbep_function *function, cmpbep_function **copy,
                                  uint32_t mask)
{
    *copy = nullptr;
    uint32_t values[CMPBEP_VARIANT_MAX_TARGETS], keep[CMPBEP_VARIANT_MAX_TARGETS], rest[CMPBEP_VARIANT_MAX_TARGETS];
    const uint32_t count = cmpbep_function_target_variants(function, values);
    const uint32_t wanted = mask | cmpbepp_current_flags(function);
    uint32_t kept = 0, rested = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if ((values[i] | wanted) == values[i])
            keep[kept++] = values[i];
        else
            rest[rested++] = values[i];
    }
    if (!rested)
        return 1;
    char name[CMPBEP_VARIANT_NAME_SIZE];
    cutils_cstr_snprintf(name, sizeof(name), "%s_0x%x", function->name, mask);
    cmpbep_function *g = cmpbep_function_clone(shader, name, function);
    if (!g)
        return 0;
    /* The copy first: it is nobody's yet, so a failure leaves the function
     * as it was. */
    const cmpbep_meta_entry *saved = cmpbep_meta_lookup(function->metadata, cmpbepp_targets_key);
    if (!cmpbep_function_renumber(shader->arena, g) || (kept && !cmpbep_function_set_target_variants(g, kept, keep))) {
        cmpbep_function_free_nodes(g);
        return 0;
    }
    if (!cmpbep_function_set_target_variants(function, rested, rest)) {
        cmpbep_meta_restore(function->metadata, cmpbepp_targets_key, saved);
        cmpbep_function_free_nodes(g);
        return 0;
    }
    *copy = g;
    return 1;
}

/* ---- The variant pass steps ----------------------------------------------------------------------------- */

static void cmpbepp_append(cmpbep_variant_cell **head, cmpbep_variant_cell **tail, cmpbep_variant_cell *cell)
{
    if (*tail)
        (*tail)->next = cell;
    else
        *head = cell;
    *tail = cell;
}

/* Appends a cell at the end of a function list whose last link is `*end`. */
static cmpbep_function_cell **cmpbepp_link(cmpbep_function_cell **end, cmpbep_function_cell *cell,
                                           cmpbep_function *function)
{
    cell->function = function;
    cell->next = nullptr;
    *end = cell;
    return &cell->next;
}

/* Undoes the splits: each function's targets back, each copy dropped. */
static void cmpbepp_undo_splits(cmpbep_variant_pass_ctx *ctx)
{
    for (cmpbep_variant_cell *c = ctx->split; c; c = c->next) {
        if (c->running == c->function)
            continue;
        cmpbep_meta_restore(c->function->metadata, cmpbepp_targets_key, c->saved_targets);
        if (c->running)
            cmpbep_function_free_nodes(c->running);
        c->running = c->function;
    }
}

int cmpbep_variant_pass_begin(cmpbep_variant_pass_ctx *ctx, cmpbep_shader *shader, uint32_t bit)
{
    *ctx = {};
    ctx->shader = shader;
    ctx->bit = bit;
    cmpbep_module *m = shader->module;
    for (cmpbep_function_cell *fc = m->functions; fc; fc = fc->next) {
        cmpbep_variant_cell *c =
            static_cast<cmpbep_variant_cell *>(cmpbep_pool_alloc(shader->arena, sizeof(cmpbep_variant_cell)));
        if (!c)
            return 0; /* nothing changed yet */
        c->function = c->running = fc->function;
        if (cmpbep_function_has_target_variant(fc->function, bit)) {
            c->saved_targets = cmpbep_meta_lookup(fc->function->metadata, cmpbepp_targets_key);
            cmpbepp_append(&ctx->split, &ctx->split_tail, c);
        } else {
            cmpbepp_append(&ctx->others, &ctx->others_tail, c);
        }
    }
    for (cmpbep_variant_cell *c = ctx->split; c; c = c->next) {
        cmpbep_function *copy = nullptr;
        if (!cmpbep_function_split_variant(shader, c->function, &copy, bit)) {
            cmpbepp_undo_splits(ctx);
            return 0;
        }
        c->running = copy ? copy : c->function;
    }
    ctx->saved_list = m->functions;
    cmpbep_function_cell **end = &m->functions;
    *end = nullptr;
    for (cmpbep_variant_cell *c = ctx->split; c; c = c->next)
        end = cmpbepp_link(end, &c->copy_cell, c->running);
    return 1;
}

void cmpbep_variant_pass_mark(cmpbep_variant_pass_ctx *ctx, const cmpbep_function *function)
{
    for (cmpbep_variant_cell *c = ctx->split; c; c = c->next)
        if (c->running == function)
            c->used = 1;
}

void cmpbep_variant_pass_mark_all(cmpbep_variant_pass_ctx *ctx)
{
    for (cmpbep_variant_cell *c = ctx->split; c; c = c->next)
        c->used = 1;
}

static int cmpbepp_is_known(const cmpbep_variant_pass_ctx *ctx, const cmpbep_function *f)
{
    for (const cmpbep_variant_cell *c = ctx->split; c; c = c->next)
        if (c->function == f || c->running == f)
            return 1;
    for (const cmpbep_variant_cell *c = ctx->others; c; c = c->next)
        if (c->function == f)
            return 1;
    return 0;
}

int cmpbep_variant_pass_end(cmpbep_variant_pass_ctx *ctx)
{
    cmpbep_module *m = ctx->shader->module;
    /* The bit goes into the current flags of every changed running
     * function first: the only step that allocates, undone on failure. */
    for (cmpbep_variant_cell *c = ctx->split; c; c = c->next) {
        if (!c->used)
            continue;
        cmpbep_meta_dict *md = c->running->metadata;
        c->saved_current = cmpbep_meta_lookup(md, cmpbepp_current_key);
        const int64_t flags = cmpbep_meta_get_int(md, cmpbepp_current_key) | (int64_t)ctx->bit;
        if (cmpbep_meta_set_int_default(md, cmpbepp_current_key, flags))
            continue;
        for (cmpbep_variant_cell *d = ctx->split; d; d = d->next) {
            if (d->used)
                cmpbep_meta_restore(d->running->metadata, cmpbepp_current_key, d->saved_current);
            if (d == c)
                break;
        }
        cmpbepp_undo_splits(ctx);
        m->functions = ctx->saved_list;
        return 0;
    }

    /* What the pass added stays in front, in its order. */
    cmpbep_function_cell *fc = m->functions, *next;
    m->functions = nullptr;
    cmpbep_function_cell **end = &m->functions;
    for (; fc; fc = next) {
        next = fc->next;
        if (!cmpbepp_is_known(ctx, fc->function)) {
            fc->next = nullptr;
            *end = fc;
            end = &fc->next;
        }
    }
    for (cmpbep_variant_cell *c = ctx->split; c; c = c->next) {
        end = cmpbepp_link(end, &c->own_cell, c->function);
        if (c->running == c->function)
            continue;
        if (c->used) {
            end = cmpbepp_link(end, &c->copy_cell, c->running);
        } else {
            /* Unchanged: the copy goes and the function serves its
             * targets again. */
            cmpbep_function_free_nodes(c->running);
            cmpbep_meta_restore(c->function->metadata, cmpbepp_targets_key, c->saved_targets);
            c->running = c->function;
        }
    }
    for (cmpbep_variant_cell *c = ctx->others; c; c = c->next)
        end = cmpbepp_link(end, &c->own_cell, c->function);
    return 1;
}
