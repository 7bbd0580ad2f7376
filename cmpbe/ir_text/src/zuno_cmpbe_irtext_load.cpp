/* The IR text loader: a buffer of IR in either form into a complete shader
 * ready for the pass pipeline, and the two entry points that parse text
 * into a shader the caller has set up. */
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_priv.h"

static void cmpbepp_discard(cmpbep_irtext_parser *, const char *, va_list) {}
static void cmpbepp_free_nothing(void *) {}

/* Passes a message to the caller's error callback, as the parser does. */
static void cmpbepp_load_message(cmpbep_irtext_error_fn error, void *error_data, const char *format, ...)
    CUTILS_PRINTF(3, 4);
static void cmpbepp_load_message(cmpbep_irtext_error_fn error, void *error_data, const char *format, ...)
{
    if (!error)
        return;
    cmpbep_irtext_parser ps = {};
    ps.error = error;
    ps.error_data = error_data;
    va_list args;
    va_start(args, format);
    error(&ps, format, args);
    va_end(args);
}

/* What a freshly parsed function needs before passes run on it: its block
 * numbering, each block's last side-effect node (so builders chain new
 * ones after it), and the IR rules every pass relies on (structure and
 * dominance; the type rules are left to the steps that change IR, since
 * the syntax showcase mixes types on purpose). A text that breaks those
 * rules is refused here, with the rule reported, rather than crash a later
 * pass. */
static int cmpbepp_finish_function(cmpbep_shader *shader, cmpbep_function *f, cmpbep_irtext_error_fn error,
                                   void *error_data)
{
    if (f->cfg->entry && !cmpbep_function_renumber(shader->arena, f))
        return 0; /* a body without blocks has nothing to number */
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        b->last_side_effect = nullptr;
        for (cmpbep_node *n = b->tail; n && !b->last_side_effect; n = n->prev)
            if (cmpbep_node_is_pinned(n))
                b->last_side_effect = n;
    }
    char rule[160];
    if (cmpbep_ir_verify_function(f, rule, sizeof(rule)))
        return 1;
    if (!shader->allocator.out_of_memory)
        cmpbepp_load_message(error, error_data, "Function %s refused: %s\n", f->name, rule);
    return 0;
}

static cmpbep_module *cmpbepp_parse_buffer(cmpbep_shader *shader, const uint8_t *data, uint32_t length, int binary,
                                           cmpbep_irtext_error_fn error, void *error_data, cutils_ptrdict *node_map)
{
    cmpbep_irtext_parser ps = {};
    ps.shader = shader;
    ps.lexer.binary = (uint32_t)binary;
    ps.lexer.input = data;
    ps.lexer.length = length;
    ps.lexer.line = 1;
    ps.arena = shader->arena;
    ps.error = error ? error : cmpbepp_discard;
    ps.error_data = error_data;
    return cmpbep_irtext_parse(&ps, node_map);
}

cmpbep_shader *cmpbep_irtext_load_buffer_reporting(const void *data, uint32_t length, cmpbep_alloc_fn alloc,
                                                   cmpbep_free_fn free_fn, void *user_data,
                                                   cmpbep_irtext_error_fn error, void *error_data)
{
    if (!data || length <= 3 || !alloc)
        return nullptr;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    const int binary = length >= 4 && memcmp(bytes, "KIR\1", 4) == 0;
    if (binary) {
        bytes += 4;
        length -= 4;
    }
    if (!free_fn)
        free_fn = cmpbepp_free_nothing;
    cmpbep_shader *shader = static_cast<cmpbep_shader *>(alloc(sizeof(cmpbep_shader)));
    if (!shader)
        return nullptr;
    memset(shader, 0, sizeof(*shader));
    shader->alloc = alloc;
    shader->free = free_fn;
    shader->user_data = user_data;
    cmpbep_allocator_init(&shader->allocator, alloc, free_fn);
    if (!cmpbep_pool_init(&shader->pool, 0, &shader->allocator)) {
        free_fn(shader);
        return nullptr;
    }
    shader->arena = &shader->pool;
    cmpbe_options *options = cmpbep_shader_options_new(shader->arena);
    if (options)
        cmpbep_shader_options_set_hw_rev(options, 0);
    shader->desc = options ? cmpbep_shader_desc_new(shader->arena, CMPBEP_STAGE_VERTEX, options) : nullptr;
    cmpbep_module *module =
        shader->desc ? cmpbepp_parse_buffer(shader, bytes, length, binary, error, error_data, nullptr) : nullptr;
    int ok = module != nullptr;
    for (cmpbep_function_cell *c = ok ? module->functions : nullptr; c && ok; c = c->next)
        ok = cmpbepp_finish_function(shader, c->function, error, error_data);
    if (!ok || shader->allocator.out_of_memory) {
        cmpbep_pool_free_all(&shader->pool);
        free_fn(shader);
        return nullptr;
    }
    shader->module = module;
    shader->desc = module->desc;
    return shader;
}

cmpbep_shader *cmpbep_irtext_load_buffer(const void *data, uint32_t length, cmpbep_alloc_fn alloc,
                                         cmpbep_free_fn free_fn, void *user_data)
{
    return cmpbep_irtext_load_buffer_reporting(data, length, alloc, free_fn, user_data, nullptr, nullptr);
}

cmpbep_module *cmpbep_irtext_parse_string(cmpbep_shader *shader, const char *text, cutils_ptrdict *node_map)
{
    return cmpbepp_parse_buffer(shader, reinterpret_cast<const uint8_t *>(text), (uint32_t)strlen(text), 0, nullptr,
                                nullptr, node_map);
}

cmpbep_module *cmpbep_irtext_parse_file(cmpbep_shader *shader, FILE *file, cutils_ptrdict *node_map)
{
    if (fseek(file, 0, SEEK_END) != 0)
        return nullptr;
    const long end = ftell(file);
    if (end < 0 || (unsigned long)end > UINT32_MAX || fseek(file, 0, SEEK_SET) != 0)
        return nullptr;
    uint8_t *data = static_cast<uint8_t *>(cmpbep_pool_alloc(shader->arena, (uint64_t)end + 1));
    if (!data || fread(data, 1, (size_t)end, file) != (size_t)end)
        return nullptr;
    return cmpbepp_parse_buffer(shader, data, (uint32_t)end, 0, nullptr, nullptr, node_map);
}
