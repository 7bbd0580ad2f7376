/* The front-end driver: the context of one stage, the phases in their
 * fixed order, the rules about main() and the stage rules that need the
 * whole shader, the global symbols sorted into the program's lists, and
 * the rotation of loops.
 *
 * A phase reports its own diagnostics; the driver stops at its error
 * checks, so one shader reports every error a phase finds. A null program
 * without errors in the log means memory ran out, never a source error. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

/* ---- Context ----------------------------------------------------------------------- */

/* The source strings as one text in the arena, each cut at its first NUL,
 * and their lengths. 0 when the arena fails. */
static int cmpbepp_join_sources(cmpbep_pool *arena, const char *const *strings, const int32_t *lengths,
                                uint32_t count, const char **text, int32_t **out_lengths)
{
    // The product is formed in 64 bits, and the extra byte keeps the request above zero when there
    // are no strings: 3 strings ask for 13 bytes, none for 1.
    int32_t *lens = static_cast<int32_t *>(cmpbep_pool_alloc(arena, (uint64_t)count * sizeof(int32_t) + 1));
    if (!lens)
        return 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A null array or a null entry counts as an empty string and keeps its place in the
        // lengths.
        const char *s = strings ? strings[i] : nullptr;
        uint64_t n = 0;
        // With a length given, the search for a NUL stays within it, so the string needs no
        // terminator: "ab\0cd" with length 5 counts as 2. A negative length, or no length array,
        // means that the string is NUL-terminated.
        if (s && lengths && lengths[i] >= 0) {
            const void *nul = memchr(s, 0, (size_t)lengths[i]);
            n = nul ? (uint64_t)(static_cast<const char *>(nul) - s) : (uint64_t)lengths[i];
        } else if (s) {
            n = strlen(s);
        }
        /* What does not fit the 32-bit offsets the scanner refuses whole. */
        lens[i] = n > INT32_MAX ? INT32_MAX : (int32_t)n;
        // Adds the clamped length, the same value the copy below uses, so the buffer and the
        // copies agree.
        total += (uint64_t)lens[i];
    }
    // One byte more than the text, so the request is not zero when all strings are empty.
    char *joined = static_cast<char *>(cmpbep_pool_alloc(arena, total + 1));
    if (!joined)
        return 0;
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The test also protects the array access: strings itself may be null, and then all
        // lengths are 0.
        if (lens[i])
            memcpy(joined + at, strings[i], (size_t)lens[i]);
        at += (uint64_t)lens[i];
    }
    *text = joined;
    *out_lengths = lens;
    return 1;
}

// Builds the context for one stage. The context, the type cache and the language state come from
// the caller's arena, and scratch data from a private arena owned by the context. Null is returned
// on any failure, with nothing for the caller to release. After success the caller ends with
// cmpbep_essl_context_release.
cmpbep_essl_context *cmpbep_essl_context_new(cmpbep_pool *arena, cmpbep_shader_desc *stage, cmpbep_log *log,
                                             const char *const *strings, const int32_t *lengths, uint32_t count,
                                             const char *preamble, uint32_t preamble_length)
{
    cmpbep_essl_context *ctx = static_cast<cmpbep_essl_context *>(cmpbep_pool_alloc(arena, sizeof(*ctx)));
    cmpbep_essl_type_cache *types =
        static_cast<cmpbep_essl_type_cache *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_essl_type_cache)));
    // The private arena does not exist yet, so this return and the next one have nothing to give
    // back.
    if (!ctx || !types)
        return nullptr;
    cmpbep_essl_lang_context *lang = cmpbep_essl_lang_context_new(arena, log, stage, types);
    // The private arena draws on the same allocator as the caller's, so one out_of_memory flag
    // speaks for both.
    if (!lang || !cmpbep_pool_init(&ctx->private_arena, 0, cmpbep_pool_get_allocator(arena)))
        return nullptr;

    /* From here on a failure gives the private arena back: the caller never
     * sees the context. */
    const char *text = nullptr;
    int32_t *lens = nullptr;
    // The order matters, and the chain stops at the first failure. The joined text and its lengths
    // must exist before the log and the lexer take them, the preprocessor is given the lexer, and
    // the parser is given the preprocessor. Parser and checker share one layout record, through
    // which what is parsed reaches the later phases.
    int ok = (ctx->layout.block_members = cmpbep_strdict_new(&ctx->private_arena)) != nullptr &&
             cmpbepp_join_sources(arena, strings, lengths, count, &text, &lens) &&
             cmpbep_log_init(log, arena, text, lens, count) && cmpbep_essl_type_cache_init(types, arena) &&
             cmpbep_essl_lexer_init(&ctx->lexer, arena, &ctx->private_arena, log, lang, text, lens, count) &&
             cmpbep_essl_pp_init(&ctx->pp, arena, &ctx->private_arena, log, &ctx->lexer, lang, preamble,
                                 preamble_length) &&
             cmpbep_essl_parser_init(&ctx->parser, arena, &ctx->private_arena, &ctx->pp, log, types, stage, lang,
                                     &ctx->layout) &&
             cmpbep_essl_checker_init(&ctx->checker, arena, &ctx->private_arena, log, types, stage, lang,
                                      &ctx->lexer, &ctx->layout);
    if (!ok) {
        // Frees scratch memory only. What was already taken from the caller's arena stays there
        // until that arena is freed.
        cmpbep_pool_free_all(&ctx->private_arena);
        return nullptr;
    }
    ctx->arena = arena;
    ctx->log = log;
    ctx->types = types;
    ctx->stage = stage;
    ctx->lang = lang;
    return ctx;
}

// Call once, after the last use of anything in the private arena, which includes declaration nodes
// made by the parser. The context record itself is in the caller's arena and is not freed here.
void cmpbep_essl_context_release(cmpbep_essl_context *ctx)
{
    cmpbep_pool_free_all(&ctx->private_arena);
}

// The cache was allocated and initialised with the caller's arena, so the pointer does not depend
// on the private arena.
cmpbep_essl_type_cache *cmpbep_essl_context_types(const cmpbep_essl_context *ctx)
{
    return ctx->types;
}

/* ---- Phases ------------------------------------------------------------------------ */

static int cmpbepp_failed(const cmpbep_essl_context *ctx)
{
    // True for logged errors and for exhausted memory alike. Callers that must tell the two apart
    // look at the log.
    return cmpbep_log_error_count(ctx->log) != 0 || cmpbep_pool_get_allocator(ctx->arena)->out_of_memory;
}

/* A phase failed. One that failed without saying why must not read as out
 * of memory to the caller. */
static int cmpbepp_fail(cmpbep_essl_context *ctx)
{
    // Adds the internal error only when neither an error nor exhausted memory explains the
    // failure, so a real diagnostic is not followed by a second one. The result is 0 in all cases,
    // ready to be returned.
    if (!cmpbepp_failed(ctx))
        cmpbep_log_report(ctx->log, CMPBEP_LOG_KIND_INTERNAL, 0, "A front-end phase failed without a diagnostic\n");
    return 0;
}

// Runs the phases up to and including last and returns 1 when they succeeded. The program is set
// only when the run goes past the check phase; a run that stops earlier returns 1 with a null
// program.
int cmpbep_essl_run_phases(cmpbep_essl_context *ctx, uint32_t last, cmpbep_essl_program **program)
{
    *program = nullptr;
    // Errors that the preprocessor logs without failing do not stop the run here. The next error
    // check comes after the parse, so syntax errors of the same shader are reported too.
    if (!cmpbep_essl_pp_run(&ctx->pp))
        return cmpbepp_fail(ctx);
    if (last == CMPBEP_ESSL_PHASE_PREPROCESS)
        return !cmpbepp_failed(ctx);
    // Must precede the parse, which needs the built-in names in scope. The block_members table
    // passed here is the one cmpbepp_list_of later consults to leave out members of built-in
    // blocks.
    if (!cmpbep_essl_builtin_functions_init(&ctx->parser) ||
        !cmpbep_essl_declare_builtins(ctx->lang, ctx->layout.block_members))
        return cmpbepp_fail(ctx);
    ctx->root = cmpbep_essl_parse(&ctx->parser);
    if (!ctx->root || cmpbepp_failed(ctx))
        return cmpbepp_fail(ctx);
    if (last == CMPBEP_ESSL_PHASE_PARSE)
        return 1;
    // The checker's result replaces the parsed root; the later steps work on the checked tree.
    ctx->root = cmpbep_essl_check(&ctx->checker, ctx->root);
    // The interface locations are examined whenever the checker returned a tree, even if it logged
    // errors, so both sets of errors appear in one run. The error count is read last.
    if (!ctx->root || !cmpbep_essl_check_interface_locations(&ctx->checker) || cmpbepp_failed(ctx))
        return cmpbepp_fail(ctx);
    if (last == CMPBEP_ESSL_PHASE_CHECK)
        return 1;
    *program = cmpbep_essl_program_from_root(ctx, ctx->root);
    return *program != nullptr;
}

cmpbep_essl_program *cmpbep_essl_compile(cmpbep_essl_context *ctx)
{
    // Needs no initial value, since cmpbep_essl_run_phases clears it before doing anything else.
    // Its result can be ignored because a null program already tells of failure.
    cmpbep_essl_program *program;
    cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_ALL, &program);
    return program;
}

/* ---- Global symbols ------------------------------------------------------------------- */

struct cmpbepp_declared {
    // Stays the first field: the record is cast to and from cmpbep_list_node for allocation and
    // sorting.
    cmpbepp_declared *next;
    cmpbep_essl_symbol *symbol;
    int32_t index; /* when the name was first declared in the global scope */
};

// Orders by ascending declaration index, for cmpbep_list_sort.
int cmpbep_essl_decl_order_compare(const cmpbep_list_node *a, const cmpbep_list_node *b)
{
    // Subtracts as unsigned, where wrapping is defined, and reads the difference back as signed: 2
    // against 5 gives -3, so index 2 comes first.
    return (int32_t)((uint32_t) reinterpret_cast<const cmpbepp_declared *>(a)->index -
                     (uint32_t) reinterpret_cast<const cmpbepp_declared *>(b)->index);
}

/* The program list of a variable by its storage class; -1 for none. A
 * member of a built-in block is reached through its block instead. */
static int cmpbepp_list_of(const cmpbep_essl_symbol *symbol, const cmpbep_strdict *block_members)
{
    // The name is looked up among the members of built-in blocks for each symbol, but only the
    // interface classes below use the answer.
    const int member = cmpbep_strdict_contains(block_members, symbol->name, symbol->name_length);
    switch (symbol->extra_a) {
    case CMPBEP_ESSL_CLASS_LOCAL:
        // Variables of this class go to the globals, except those marked for the uniform list and
        // atomic counters, arrays of them included.
        return symbol->uniform_list || cmpbep_essl_type_innermost_kind(symbol->type) == CMPBEP_ESSL_KIND_ATOMIC_UINT
                   ? (int)CMPBEP_ESSL_LIST_UNIFORMS
                   : (int)CMPBEP_ESSL_LIST_GLOBALS;
    case CMPBEP_ESSL_CLASS_UNIFORM: return member ? -1 : (int)CMPBEP_ESSL_LIST_UNIFORMS;
    case CMPBEP_ESSL_CLASS_VERTEX_INPUT: return member ? -1 : (int)CMPBEP_ESSL_LIST_VERTEX_INPUTS;
    case CMPBEP_ESSL_CLASS_VERTEX_OUTPUT: return member ? -1 : (int)CMPBEP_ESSL_LIST_VERTEX_OUTPUTS;
    case CMPBEP_ESSL_CLASS_FRAGMENT_INPUT: return member ? -1 : (int)CMPBEP_ESSL_LIST_FRAGMENT_INPUTS;
    case CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT: return member ? -1 : (int)CMPBEP_ESSL_LIST_FRAGMENT_OUTPUTS;
    case CMPBEP_ESSL_CLASS_INPUT: return member ? -1 : (int)CMPBEP_ESSL_LIST_INPUTS;
    case CMPBEP_ESSL_CLASS_OUTPUT: return member ? -1 : (int)CMPBEP_ESSL_LIST_OUTPUTS;
    case CMPBEP_ESSL_CLASS_PATCH_INPUT: return member ? -1 : (int)CMPBEP_ESSL_LIST_PATCH_INPUTS;
    case CMPBEP_ESSL_CLASS_PATCH_OUTPUT: return member ? -1 : (int)CMPBEP_ESSL_LIST_PATCH_OUTPUTS;
    // From here on the classes do not depend on block membership.
    case CMPBEP_ESSL_CLASS_SAMPLER_PART: return CMPBEP_ESSL_LIST_SAMPLER_UNIFORMS;
    case CMPBEP_ESSL_CLASS_IMAGE_PART: return CMPBEP_ESSL_LIST_IMAGE_UNIFORMS;
    case CMPBEP_ESSL_CLASS_SHARED: return CMPBEP_ESSL_LIST_SHARED;
    case CMPBEP_ESSL_CLASS_STORAGE_BUFFER: return CMPBEP_ESSL_LIST_STORAGE_BUFFERS;
    default: return CMPBEP_ESSL_LIST_OTHERS;
    }
}

// Allocates a cell for the symbol and links it at the tail when append is set, else at the head. 0
// means the cell could not be allocated, and the list is then unchanged.
static int cmpbepp_push(cmpbep_pool *arena, cmpbep_essl_symbol_cell **list, cmpbep_essl_symbol *symbol, int append)
{
    cmpbep_essl_symbol_cell *cell =
        reinterpret_cast<cmpbep_essl_symbol_cell *>(cmpbep_list_new_node(arena, sizeof(cmpbep_essl_symbol_cell)));
    if (!cell)
        return 0;
    cell->symbol = symbol;
    cmpbep_list_node **head = reinterpret_cast<cmpbep_list_node **>(list);
    if (append)
        cmpbep_list_append(head, reinterpret_cast<cmpbep_list_node *>(cell));
    else
        cmpbep_list_push_front(head, reinterpret_cast<cmpbep_list_node *>(cell));
    return 1;
}

/* Every variable of the global scope onto the list of its storage class,
 * each list from the last declared to the first. A symbol the scope holds
 * under several names is listed once. */
static int cmpbepp_sort_globals(cmpbep_essl_context *ctx, cmpbep_essl_program *program)
{
    // Works in three steps: collect each variable once, sort by declaration index, then
    // distribute. The order in which the table iterates therefore has no effect on the lists.
    const cmpbep_symtab_scope *scope = ctx->lang->global_scope;
    cmpbep_ptrset seen;
    // The set and the records are scratch and come from the private arena; the cells that the
    // program keeps come from ctx->arena.
    cmpbep_ptrset_init(&seen, &ctx->private_arena);
    cmpbepp_declared *declared = nullptr;
    cmpbep_symtab_iter it;
    cmpbep_symtab_iter_init(&it, scope);
    while (cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(cmpbep_symtab_iter_next(&it))) {
        /* Only variables are listed: the scope's functions (the built-ins
         * among them, hundreds from 3.00 on) are not sorted at all. */
        if (cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE || cmpbep_ptrset_contains(&seen, symbol))
            continue;
        cmpbepp_declared *d = reinterpret_cast<cmpbepp_declared *>(
            cmpbep_list_new_node(&ctx->private_arena, sizeof(cmpbepp_declared)));
        if (!d || !cmpbep_ptrset_insert(&seen, symbol))
            return 0;
        d->symbol = symbol;
        // Looked up by the symbol's own name, so the index is the same whichever of its names the
        // iteration met first.
        d->index = (int32_t)cmpbep_symtab_declaration_index(scope, symbol->name, symbol->name_length);
        d->next = declared;
        declared = d;
    }
    // Ascending order, which the pushes to the front below turn round: indices 0, 1, 2 end up in a
    // list as 2, 1, 0.
    declared = reinterpret_cast<cmpbepp_declared *>(
        cmpbep_list_sort(reinterpret_cast<cmpbep_list_node *>(declared), cmpbep_essl_decl_order_compare));
    for (const cmpbepp_declared *d = declared; d; d = d->next) {
        const int list = cmpbepp_list_of(d->symbol, ctx->layout.block_members);
        // A negative list number means the variable is left out, which is not a failure.
        if (list >= 0 && !cmpbepp_push(ctx->arena, &program->lists[list], d->symbol, 0))
            return 0;
    }
    return 1;
}

/* ---- main() and the stage rules --------------------------------------------------------- */

static cmpbep_essl_symbol *cmpbepp_global(const cmpbep_essl_context *ctx, const char *name)
{
    return static_cast<cmpbep_essl_symbol *>(
        cmpbep_symtab_lookup(ctx->lang->global_scope, name, (int32_t)strlen(name)));
}

// A name that is not declared counts as not referenced, so built-ins that exist in some versions
// or with some extensions can be asked about freely.
static int cmpbepp_referenced(const cmpbep_essl_context *ctx, const char *name)
{
    const cmpbep_essl_symbol *s = cmpbepp_global(ctx, name);
    return s && cmpbep_essl_symbol_referenced(s);
}

// Like cmpbepp_referenced, gives 0 for an undeclared name, but asks for a write instead of any
// use.
static int cmpbepp_assigned(const cmpbep_essl_context *ctx, const char *name)
{
    const cmpbep_essl_symbol *s = cmpbepp_global(ctx, name);
    return s && cmpbep_essl_symbol_assigned(s);
}

/* The defined function main, or null after reporting why there is none
 * fit to be the entry point. */
static cmpbep_essl_symbol *cmpbepp_main(cmpbep_essl_context *ctx)
{
    // Reports each failure itself, so the caller can return at once without cmpbepp_fail.
    cmpbep_essl_symbol *main_fn = cmpbepp_global(ctx, "main");
    // A variable called main, or a prototype without a body, counts as missing as well. There may
    // be no symbol to point at, hence position 0.
    if (!main_fn || cmpbep_essl_symbol_kind(main_fn) != CMPBEP_ESSL_SYMBOL_FUNCTION || !main_fn->body) {
        cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_L0009, 0, "Missing main() function for shader\n");
        return nullptr;
    }
    const uint32_t position = (uint32_t)main_fn->position;
    // A link leads to another function of the same name. This is tested before the signature, so
    // "void main()" next to "void main(int)" is reported as an overload.
    if (main_fn->link) {
        cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_S0029, position, "main() has been overloaded\n");
        return nullptr;
    }
    // The return type must be void. Parameters are refused unless the QXR_jump extension is
    // usable.
    if (!main_fn->type || main_fn->type->kind != CMPBEP_ESSL_KIND_VOID ||
        (main_fn->parameters && !cmpbep_essl_extension_usable(ctx->lang, CMPBEP_ESSL_EXT_QXR_jump))) {
        cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_S0029, position, "Signature mismatch for main()\n");
        return nullptr;
    }
    return main_fn;
}

/* The rules of each stage that need the whole shader; 0 when one fails
 * the compile at once. */
static int cmpbepp_stage_rules(cmpbep_essl_context *ctx, cmpbep_essl_program *program, const cmpbep_essl_node *root)
{
    // Most rules here just log and still return 1, so several violations can be reported in one
    // run; cmpbep_essl_program_from_root stops on them at its error check after the functions are
    // ordered. The yuv rule is the one that returns 0.
    cmpbep_essl_shader_layout *layout = &ctx->layout;
    cmpbep_essl_lang_context *lang = ctx->lang;
    switch (ctx->stage->kind) {
    case CMPBEP_STAGE_FRAGMENT:
        // Tests assignment, not mere use, and applies to version 100 alone: reading both variables
        // is accepted.
        if (lang->version == CMPBEP_ESSL_VERSION_100 && cmpbepp_assigned(ctx, "gl_FragColor") &&
            cmpbepp_assigned(ctx, "gl_FragData"))
            cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_L0006, 0,
                              "gl_FragColor and gl_FragData assigned in the same fragment shader\n");
        if (layout->yuv_output && cmpbepp_assigned(ctx, "gl_FragDepth")) {
            cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_S0060, 0,
                              "gl_FragDepth is written to while using yuv output format\n");
            return 0;
        }
        if (layout->early_fragment_tests) {
            // Any reference counts here, unlike the yuv rule above, which needs an assignment. The
            // rule is dropped when the language state disables alpha to coverage.
            if (cmpbepp_referenced(ctx, "gl_FragDepth") && !lang->disable_alpha_to_coverage)
                cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_S0001, 0,
                                  "gl_FragDepth used in the same shader as early_fragment_tests layout qualifier\n");
            // The two variables belong to this extension, so without it there is nothing to look
            // up.
            if (cmpbep_essl_extension_usable(lang, CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch_depth_stencil)) {
                if (cmpbepp_referenced(ctx, "gl_LastFragDepthQXR"))
                    cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_S0001, 0,
                                      "gl_LastFragDepthQXR used in the same shader as early_fragment_tests layout "
                                      "qualifier\n");
                if (cmpbepp_referenced(ctx, "gl_LastFragStencilQXR"))
                    cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_S0001, 0,
                                      "gl_LastFragStencilQXR used in the same shader as early_fragment_tests layout "
                                      "qualifier\n");
            }
        }
        return 1;
    case CMPBEP_STAGE_VERTEX:
        // Logged as a warning at the root's position, and the result stays 1.
        if (!cmpbepp_referenced(ctx, "gl_Position"))
            cmpbep_log_report_warning(ctx->log, CMPBEP_LOG_KIND_WARNING, root->source_offset,
                                      "Vertex shader where gl_Position isn't written\n");
        return 1;
    case CMPBEP_STAGE_TESS_CONTROL:
    case CMPBEP_STAGE_TESS_EVAL:
        // The stage itself is refused when the extension is not usable, whatever the shader
        // contains. The geometry stage below follows the same pattern.
        if (!cmpbep_essl_extension_usable(lang, CMPBEP_ESSL_EXT_OES_tessellation_shader))
            cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_P0003, 0,
                              "EXT_tessellation_shader, OES_tessellation_shader or \"320 es\" language version "
                              "required for tessellation shaders\n");
        return 1;
    case CMPBEP_STAGE_GEOMETRY:
        if (!cmpbep_essl_extension_usable(lang, CMPBEP_ESSL_EXT_OES_geometry_shader))
            cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_P0003, 0,
                              "EXT_geometry_shader, OES_geometry_shader or \"320 es\" language version required "
                              "for geometry shaders\n");
        if (layout->invocations == CMPBEP_ESSL_UNSET_COUNT)
            layout->invocations = program->invocations = 1; /* the program took its copy already */
        return 1;
    default:
        return 1;
    }
}

/* ---- The program ------------------------------------------------------------------------ */

/* The program record with the shader-level values of the layout state. */
static cmpbep_essl_program *cmpbepp_program_new(cmpbep_essl_context *ctx, cmpbep_essl_node *root)
{
    // Copies the values, so a later change to the layout must be made in the program too, as the
    // geometry rule does for invocations. It has to run after the checker, which supplies
    // local_storage_size.
    cmpbep_essl_program *p = static_cast<cmpbep_essl_program *>(cmpbep_pool_alloc(ctx->arena, sizeof(*p)));
    if (!p)
        return nullptr;
    const cmpbep_essl_shader_layout *l = &ctx->layout;
    p->root = root;
    p->lang = ctx->lang;
    p->stage = ctx->stage;
    p->local_storage_size = ctx->checker.local_storage_size;
    p->early_fragment_tests = l->early_fragment_tests;
    p->blend_support = l->blend_support;
    p->tess_primitive_mode = l->tess_primitive_mode;
    p->vertex_spacing = l->vertex_spacing;
    p->ordering = l->ordering;
    p->point_mode = l->point_mode;
    p->vertices = l->vertices;
    p->geometry_input = l->geometry_input;
    p->geometry_output = l->geometry_output;
    p->invocations = l->invocations;
    p->max_vertices = l->max_vertices;
    p->num_views = l->num_views;
    p->sample_shading = l->sample_shading;
    p->yuv_output = l->yuv_output;
    // Without an input layout no record is made and the workgroup size is not set.
    if (const cmpbep_essl_node *size = l->input_layout) {
        cmpbep_essl_workgroup_size *w =
            static_cast<cmpbep_essl_workgroup_size *>(cmpbep_pool_alloc(ctx->arena, sizeof(*w)));
        if (!w)
            return nullptr;
        // Slots 2, 3 and 4 of the node's value hold x, y and z. If just x was declared, as 8, the
        // slots read 8 and twice all bits set, which gives 8, 1, 1.
        uint64_t *counts[3] = {&w->x, &w->y, &w->z};
        for (uint32_t i = 0; i < 3; ++i) { /* an undeclared size (all bits set) is 1 */
            const uint64_t v = size->value.slots[2 + i].u64;
            *counts[i] = v == UINT64_MAX ? 1 : v;
        }
        p->workgroup_size = w;
    }
    return p;
}

// Turns a checked tree into the finished program: record and global lists first, then the function
// list, loop rotation, uniform splitting and lowering. Null is returned on failure, with the
// reason in the log or memory exhausted.
cmpbep_essl_program *cmpbep_essl_program_from_root(cmpbep_essl_context *ctx, cmpbep_essl_node *root)
{
    cmpbep_essl_program *program = cmpbepp_program_new(ctx, root);
    if (!program || !cmpbepp_sort_globals(ctx, program)) {
        cmpbepp_fail(ctx);
        return nullptr;
    }
    if (!ctx->stage->entry_point) {
        /* A stage without an entry point keeps every function, in source
         * order, and no main() or stage rule applies. */
        for (uint32_t i = 0; i < root->child_count; ++i) {
            const cmpbep_essl_node *child = root->children[i];
            // Appends, unlike the variable lists, so the functions stay in source order. Other
            // children of the root are passed over.
            if (child && cmpbep_essl_node_kind(child) == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION &&
                !cmpbepp_push(ctx->arena, &program->lists[CMPBEP_ESSL_LIST_FUNCTIONS],
                              static_cast<cmpbep_essl_symbol *>(child->op.ptr), 1)) {
                cmpbepp_fail(ctx);
                return nullptr;
            }
        }
    } else {
        // Both calls have already logged why they failed, so there is no need for cmpbepp_fail.
        cmpbep_essl_symbol *main_fn = cmpbepp_main(ctx);
        if (!main_fn || !cmpbepp_stage_rules(ctx, program, root))
            return nullptr;
        cmpbep_essl_symbol_cell *generated = nullptr;
        const cmpbep_essl_symbol *recursive = nullptr;
        // The generated entry points are handed straight to the ordering step, which fills the
        // function list. It reports recursion through its last argument, separately from its
        // result, which tells of failure.
        if (!cmpbep_essl_build_entry_points(ctx, program, root, main_fn, &generated) ||
            !cmpbep_essl_order_functions(ctx->arena, program, generated, &recursive)) {
            cmpbepp_fail(ctx);
            return nullptr;
        }
        // Recursion is a source error with its own diagnostic, pointing at the function found. It
        // ends the compile before any function body is reshaped.
        if (recursive) {
            cmpbep_log_report(ctx->log, CMPBEP_ESSL_LOG_S0053, (uint32_t)recursive->position,
                              "Shader contains static recursion\n");
            return nullptr;
        }
    }
    // Catches the stage rules that logged an error yet returned 1, before the tree is changed any
    // further.
    if (cmpbepp_failed(ctx))
        return nullptr;
    // Rotation needs the completed function list, and it runs ahead of lowering, which therefore
    // receives the loops in their rotated shape.
    for (const cmpbep_essl_symbol_cell *f = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; f; f = f->next)
        if (!cmpbep_essl_rotate_function_loops(ctx->arena, f->symbol, ctx->stage)) {
            cmpbepp_fail(ctx);
            return nullptr;
        }
    // The uniforms are split before lowering; the order follows from the short-circuit, and a
    // failed split skips the lowering.
    if (!cmpbep_essl_split_uniforms(ctx->arena, program) ||
        !cmpbep_essl_lower_program(ctx->arena, ctx->types, program, ctx->log)) {
        cmpbepp_fail(ctx);
        return nullptr;
    }
    return program;
}

/* ---- Loop rotation --------------------------------------------------------------------- */

/* Gives a loop node its rotated shape: a copy of the condition is tested
 * once before the first iteration, the condition itself after every one. */
static int cmpbepp_rotate(cmpbep_pool *arena, cmpbep_essl_node *loop, uint32_t rotated_kind)
{
    // The children are read into locals before the child count changes, since growing the array
    // may move it. After that they are reached through loop->children again.
    cmpbep_essl_node **c = loop->children;
    if (rotated_kind == CMPBEP_ESSL_NODE_ROTATED_WHILE) { /* (condition, body) -> (copy, body, condition) */
        cmpbep_essl_node *condition = c[0], *body = c[1];
        cmpbep_essl_node *copy = cmpbep_essl_node_deep_copy(arena, condition);
        // A missing condition gives a null copy, which is fine; a null copy counts as failure only
        // when there was something to copy. The copy is needed because the condition now stands in
        // two places, and sharing one node would make a later change to one affect the other.
        if ((condition && !copy) || !cmpbep_essl_node_set_child_count(loop, 3, arena))
            return 0;
        loop->children[0] = copy;
        loop->children[1] = body;
        loop->children[2] = condition;
    } else { /* (init, condition, iteration, body) -> (init, copy, body, iteration, condition) */
        // In "for (i = 0; i < 4; ++i) body" the copy of i < 4 guards the first pass, and the
        // original is tested after ++i. For "for (;;)" both condition slots are null.
        cmpbep_essl_node *init = c[0], *condition = c[1], *iteration = c[2], *body = c[3];
        cmpbep_essl_node *copy = cmpbep_essl_node_deep_copy(arena, condition);
        if ((condition && !copy) || !cmpbep_essl_node_set_child_count(loop, 5, arena))
            return 0;
        loop->children[0] = init;
        loop->children[1] = copy;
        loop->children[2] = body;
        loop->children[3] = iteration;
        loop->children[4] = condition;
    }
    // Set last, once the children match the new kind; a failure above leaves the old kind in
    // place.
    cmpbep_essl_node_set_kind(loop, rotated_kind);
    return 1;
}

// Rotates while and for loops in the statement tree, in place. A null statement succeeds with
// nothing done, and 0 means that memory ran out, possibly with some loops already rotated. A
// second call leaves rotated loops alone, since their new kinds fall to the default case.
int cmpbep_essl_rotate_loops(cmpbep_pool *arena, cmpbep_essl_node *statement)
{
    cmpbep_essl_node_stack pending;
    cmpbep_essl_node_stack_init(&pending, arena);
    if (statement && !cmpbep_essl_node_stack_push(&pending, statement))
        return 0;
    /* Statements nest as deeply as the source goes: a work list, not
     * recursion. */
    while (cmpbep_essl_node *n = cmpbep_essl_node_stack_pop(&pending)) {
        uint32_t first = 0, count = 0; /* the children whose loops rotate too */
        switch (cmpbep_essl_node_kind(n)) {
        case CMPBEP_ESSL_NODE_IF:
            // Child 0 is the condition, which is an expression; the branches are children 1 and 2.
            first = 1, count = 2;
            break;
        case CMPBEP_ESSL_NODE_WHILE:
            if (n->child_count == 2) {
                if (!cmpbepp_rotate(arena, n, CMPBEP_ESSL_NODE_ROTATED_WHILE))
                    return 0;
                // The body is child 1 both before and after rotation, so the index is right for
                // the new shape.
                first = 1, count = 1;
            }
            break;
        case CMPBEP_ESSL_NODE_DO:
            // A do loop already tests after its body, so it keeps its shape and just its body,
            // child 0, is searched.
            first = 0, count = 1;
            break;
        case CMPBEP_ESSL_NODE_FOR:
            if (n->child_count == 4) {
                if (!cmpbepp_rotate(arena, n, CMPBEP_ESSL_NODE_ROTATED_FOR))
                    return 0;
                // Indexes the rotated shape: the body was child 3 and is now child 2.
                first = 2, count = 1;
            }
            break;
        case CMPBEP_ESSL_NODE_BLOCK:
            first = 0, count = n->child_count;
            break;
        default: /* switch bodies included: their loops keep their shape */
            break;
        }
        // The second bound covers an if without an else: with 2 children the range 1 to 2 stops
        // after child 1. Null children are skipped.
        for (uint32_t i = first; i < first + count && i < n->child_count; ++i)
            if (n->children[i] && !cmpbep_essl_node_stack_push(&pending, n->children[i]))
                return 0;
    }
    return 1;
}

int cmpbep_essl_rotate_function_loops(cmpbep_pool *arena, cmpbep_essl_symbol *function,
                                      const cmpbep_shader_desc *stage)
{
    (void)stage;
    // A function without a body passes null, which cmpbep_essl_rotate_loops accepts as success.
    return cmpbep_essl_rotate_loops(arena, static_cast<cmpbep_essl_node *>(function->body));
}
