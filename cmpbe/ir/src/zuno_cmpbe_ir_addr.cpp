/* Address and location allocation helpers: the symbols the code refers to
 * are collected into sets per address space, then each set is laid out
 * (larger symbols first, so alignment wastes little), uniforms under paged
 * uniforms go to their fixed pages and slots, inputs and outputs get
 * location slots, and the module learns its thread-local and
 * workgroup-local sizes. */
#include <string.h>

#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "compiler/qcf2/zuno_qcf2.h"

/* ---- The built-in uniform slot table ------------------------------------------------------------ */

static const uint8_t cmpbepp_builtin_slots[] = {
#define CMPBEP_BUILTIN_SLOT(semantics, slot) slot,
#include "cmpbe/ir/src/zuno_cmpbe_ir_builtin_slots.def"
#undef CMPBEP_BUILTIN_SLOT
};
// The semantics column of the rows that fill the slot table, read here a second time so that the
// check below can compare it with the row positions at compile time.
static constexpr uint32_t cmpbepp_builtin_slot_numbers[] = {
#define CMPBEP_BUILTIN_SLOT(semantics, slot) semantics,
#include "cmpbe/ir/src/zuno_cmpbe_ir_builtin_slots.def"
#undef CMPBEP_BUILTIN_SLOT
};
// The lookup indexes the slot table with semantics - 10, so row i must carry semantics 10 + i. A
// missing, extra or swapped row stops the build here instead of shifting the slots of the rows
// after it. The count of 82 is 91 - 10 + 1.
static constexpr bool cmpbepp_builtin_slots_in_order()
{
    for (uint32_t i = 0; i < sizeof(cmpbepp_builtin_slot_numbers) / sizeof(cmpbepp_builtin_slot_numbers[0]); ++i)
        if (cmpbepp_builtin_slot_numbers[i] != 10 + i)
            return false;
    return sizeof(cmpbepp_builtin_slot_numbers) / sizeof(cmpbepp_builtin_slot_numbers[0]) == 82;
}
static_assert(cmpbepp_builtin_slots_in_order(), "slot rows for semantics 10..91 in order");

uint32_t cmpbep_builtin_uniform_slot(uint32_t semantics)
{
    // The range test has to come before the subtraction, which would wrap for semantics below 10.
    // Semantics 12, for example, reads entry 2, while 9 or 92 yields 188. Table entries are bytes,
    // so a slot fits below the 64 KiB page bits that the paged layout ORs onto it.
    return semantics >= 10 && semantics <= 91 ? cmpbepp_builtin_slots[semantics - 10] : 188u;
}

/* ---- Collecting --------------------------------------------------------------------------------------- */

static int cmpbepp_keep(const cmpbep_symbol *s)
{
    // Nonzero metadata makes assignment give the symbol an address even when no code refers to it.
    return cmpbep_meta_get_int(s->metadata, "keep_symbol") != 0;
}

// Classification sets this flag on what the code reaches, and collection sets it on some uniforms
// that the code never mentions. Assignment and the resource-name report both rely on it, so they
// have to run after collection.
static int cmpbepp_used(const cmpbep_symbol *s)
{
    return (s->flags & CMPBEP_SYMBOL_USED) != 0;
}

/* The interface-block part of a uniform's container type description,
 * directly or as the element of an array part; null for a plain uniform. */
static const cmpbe_chunk_TPIB *cmpbepp_block_part(const cmpbep_symbol *s, uint32_t *array_size)
{
    const cmpbe_chunk_TYPE *t = static_cast<const cmpbe_chunk_TYPE *>(s->container_type);
    // Written before the first return, so a caller reads 1 for a plain uniform and for a block
    // that is not an array.
    if (array_size)
        *array_size = 1;
    if (!t)
        return nullptr;
    if (t->tpib)
        return t->tpib;
    if (t->tpar && t->tpar->element_type.tpib) {
        if (array_size)
            *array_size = t->tpar->array_size;
        return t->tpar->element_type.tpib;
    }
    return nullptr;
}

int cmpbep_addr_is_uniform_block(const cmpbep_symbol *symbol)
{
    return symbol->kind == CMPBEP_AS_UNIFORM && cmpbepp_block_part(symbol, nullptr) != nullptr;
}

// Puts the symbol into the set for its address space, together with symbols its constant
// initialisers refer to. The pending stack is threaded through the symbols' own link fields and
// needs no memory, but no other list may be using those links meanwhile. A failed insertion ends
// the walk with 0 and leaves the sets partly filled.
int cmpbep_addr_classify_symbol(cmpbep_addr_context *ctx, cmpbep_symbol *symbol)
{
    /* Constants refer to other symbols from their initialisers; an
     * explicit stack follows such chains without recursion. */
    cmpbep_symbol *pending = symbol;
    // An earlier sorted chain may have left a pointer here, and the loop would take it for more
    // pending work.
    symbol->link = nullptr;
    while (cmpbep_symbol *s = pending) {
        pending = s->link;
        s->link = nullptr;
        s->flags |= CMPBEP_SYMBOL_USED;
        uint32_t set = s->kind;
        if (s->kind == CMPBEP_AS_UNIFORM && cmpbep_addr_is_uniform_block(s)) {
            // Blocks get a set of their own and 64 KiB alignment, so each starts on a page
            // boundary when it is laid out.
            s->alignment = 0x10000;
            set = CMPBEP_ADDR_SET_UNIFORM_BLOCKS;
        } else if (s->kind == CMPBEP_AS_CONSTANT) {
            // The initialiser is an array of node pointers ended by null. Two shapes lead to a
            // symbol: a node that carries it directly, and the sum of an address and a constant
            // offset. Plain constants are passed over.
            for (cmpbep_node **init = s->initializer; init && *init; ++init) {
                const cmpbep_node *n = *init;
                if (n->op == CMPBE_OP_CONSTANT)
                    continue;
                const cmpbep_node *a = n;
                if (n->op == CMPBE_OP_ADD) {
                    // The offset does not matter for collecting, but both operands are checked,
                    // because a sum of any other shape has no address node in operand 0 to take
                    // the symbol from.
                    a = cmpbep_node_get_operand(n, 0);
                    const cmpbep_node *offset = cmpbep_node_get_operand(n, 1);
                    if (!a || a->op != CMPBE_OP_ADDR_OF || !offset || offset->op != CMPBE_OP_CONSTANT)
                        continue;
                }
                // The kind is tested before it serves as an index into the sets. The symbol being
                // processed joins its set after this loop, so the set lookup alone would not catch
                // a constant that holds its own address.
                cmpbep_symbol *referenced = static_cast<cmpbep_symbol *>(a->attrs.symbol);
                /* A symbol already in its set was classified before; this
                 * also ends constants that refer to each other. */
                if (!referenced || referenced == s || referenced->kind > CMPBEP_AS_SSBO ||
                    cmpbep_ptrset_contains(&ctx->sets[referenced->kind], referenced) ||
                    cmpbep_ptrset_contains(&ctx->sets[CMPBEP_ADDR_SET_UNIFORM_BLOCKS], referenced))
                    continue;
                referenced->link = pending;
                pending = referenced;
            }
        } else if (s->kind > CMPBEP_AS_SSBO) {
            // Kinds above CMPBEP_AS_SSBO go into no set and get no address from this code, though
            // the used flag set above stays on them.
            continue;
        }
        if (!cmpbep_ptrset_insert(&ctx->sets[set], s))
            return 0;
    }
    return 1;
}

void cmpbep_addr_context_init(cmpbep_addr_context *ctx, cmpbep_shader *shader, cmpbep_pool *arena)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->shader = shader;
    ctx->arena = arena;
    for (uint32_t i = 0; i < CMPBEP_ADDR_SETS; ++i)
        cmpbep_ptrset_init(&ctx->sets[i], arena);
}

// Collects in two passes: first the symbols that nodes of the functions refer to, then the
// module's uniform list for those that must be kept without a reference. The sets start empty on
// each call, but used flags from an earlier call are not cleared.
int cmpbep_addr_collect(cmpbep_addr_context *ctx)
{
    cmpbep_module *m = ctx->shader->module;
    for (uint32_t i = 0; i < CMPBEP_ADDR_SETS; ++i)
        cmpbep_ptrset_init(&ctx->sets[i], ctx->arena);
    for (cmpbep_function_cell *fc = m->functions; fc; fc = fc->next)
        for (cmpbep_graph_node *g = fc->function->cfg->graph->node_list; g; g = g->next)
            for (cmpbep_node *n = reinterpret_cast<cmpbep_block *>(g)->head; n; n = n->next) {
                if (n->op != CMPBE_OP_ADDR_OF && n->op != CMPBE_OP_BUFFER_OF && n->op != CMPBE_OP_OFFSET_OF)
                    continue;
                cmpbep_symbol *s = static_cast<cmpbep_symbol *>(n->attrs.symbol);
                if (s && !cmpbep_addr_classify_symbol(ctx, s))
                    return 0;
            }
    for (cmpbep_symbol_cell *c = m->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next) {
        cmpbep_symbol *s = c->symbol;
        if (const cmpbe_chunk_TPIB *block = cmpbepp_block_part(s, nullptr)) {
            // A block that no code refers to is not added to a set here. It may only be marked in
            // its metadata, which cmpbepp_live reads later when locations are handed out.
            if (!((uint32_t)block->layout & 1u) && !cmpbep_meta_set_int(s->metadata, "gles.is_used", 1))
                return 0;
            continue;
        }
        // A uniform that already has an address is not forced in by this branch. One that is
        // merely kept goes into the set without the used flag, which is enough for assignment but
        // leaves its resource name inactive.
        if (s->frontend[0] && s->address == -1) {
            s->flags |= CMPBEP_SYMBOL_USED;
            if (!cmpbep_ptrset_insert(&ctx->sets[CMPBEP_AS_UNIFORM], s))
                return 0;
        } else if (cmpbepp_keep(s) && !cmpbep_ptrset_insert(&ctx->sets[CMPBEP_AS_UNIFORM], s)) {
            return 0;
        }
    }
    return 1;
}

/* ---- Assigning ---------------------------------------------------------------------------------------- */

int cmpbep_addr_compare_symbols(const cmpbep_symbol *a, const cmpbep_symbol *b)
{
    // Ties on size are broken by the whole name, so the layout does not hang on the order in which
    // symbols were collected. Sizes 4 (b), 16 (c) and 4 (a) come out as c, a, b.
    if (a->size != b->size)
        return a->size > b->size ? -1 : 1;
    return cutils_cstr_strncmp(a->name, b->name, (size_t)-1);
}

static int cmpbepp_compare_linked(const cmpbep_list_node *a, const cmpbep_list_node *b)
{
    return cmpbep_addr_compare_symbols(reinterpret_cast<const cmpbep_symbol *>(a),
                                       reinterpret_cast<const cmpbep_symbol *>(b));
}

/* The set's symbols chained through their link fields and sorted for
 * assignment (a symbol's link is its first field). */
static cmpbep_symbol *cmpbepp_sorted(const cmpbep_ptrset *set, int (*keep)(const cmpbep_symbol *))
{
    // A null filter takes the whole set. The chain uses the same link field as classification and
    // any later chain, so a caller must finish walking it before one of its symbols is linked
    // again.
    cmpbep_list_node *head = nullptr;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, set);
    while (cmpbep_symbol *s = static_cast<cmpbep_symbol *>(cmpbep_ptrset_iter_next(&it)))
        if (!keep || keep(s))
            cmpbep_list_push_front(&head, reinterpret_cast<cmpbep_list_node *>(s));
    /* Pushing reversed the set's order; the sort is stable. */
    head = cmpbep_list_reverse(head);
    return reinterpret_cast<cmpbep_symbol *>(cmpbep_list_sort(head, cmpbepp_compare_linked));
}

static uint64_t cmpbepp_round_up(uint64_t a, uint32_t alignment)
{
    // An alignment of 0 counts as 1, which avoids a division by zero. Dividing rather than masking
    // also works for alignments that are not powers of two: 5 with alignment 4 gives 8 / 4 * 4 =
    // 8, and 8 stays 8.
    const uint64_t align = alignment ? alignment : 1;
    return (a + align - 1) / align * align;
}

// Lays the set out upwards from start and hands back the first address after the last symbol. From
// start 1, symbols of sizes 16 and 4, both aligned to 4, land at 4 and 20, and the end is 24.
// Symbols that already have an address keep it and take up no room here.
int cmpbep_addr_assign_set(uint64_t start, const cmpbep_ptrset *set, uint64_t *end)
{
    uint64_t a = start;
    for (cmpbep_symbol *s = cmpbepp_sorted(set, nullptr); s; s = s->link) {
        a = cmpbepp_round_up(a, s->alignment);
        if ((!cmpbepp_used(s) && !cmpbepp_keep(s)) || s->address != -1)
            continue;
        s->address = (int64_t)a;
        uint32_t elements = 1;
        const cmpbe_chunk_TPIB *block = s->kind == CMPBEP_AS_UNIFORM ? cmpbepp_block_part(s, &elements) : nullptr;
        // For an array of blocks of kind 0, each element takes a full alignment step rather than
        // its share of the size. Three elements aligned to 0x10000 advance the cursor by 0x30000,
        // so every element begins on its own page.
        const int buffer_array = block && static_cast<const cmpbe_chunk_TYPE *>(s->container_type)->tpar &&
                                 (uint32_t)block->kind == 0;
        a += buffer_array ? (uint64_t)s->alignment * elements : s->size;
    }
    if (end)
        *end = a;
    return 1;
}

uint32_t cmpbep_symbol_array_count(const cmpbep_symbol *s)
{
    // Multiplies the sizes of all nested array levels, so a [2][3] array counts as 6. A symbol
    // without an array part, or without a type description, counts as 1.
    uint32_t count = 1;
    for (const cmpbe_chunk_TYPE *t = static_cast<const cmpbe_chunk_TYPE *>(s->container_type); t && t->tpar;
         t = &t->tpar->element_type)
        count *= t->tpar->array_size;
    return count;
}

static int cmpbepp_live_unplaced(const cmpbep_symbol *s)
{
    return (cmpbepp_used(s) || cmpbepp_keep(s)) && s->address == -1;
}

// Places uniforms by page, where a page is 0x10000 apart from the next. The hw59 flag selects a
// second, more compact page map. Built-ins go first to fixed addresses, then plain uniforms are
// packed together, and blocks take whole pages after that.
static int cmpbepp_assign_paged_uniforms(cmpbep_addr_context *ctx, int hw59)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_ptrset plain;
    cmpbep_ptrset_init(&plain, ctx->arena);
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &ctx->sets[CMPBEP_AS_UNIFORM]);
    while (cmpbep_symbol *s = static_cast<cmpbep_symbol *>(cmpbep_ptrset_iter_next(&it))) {
        // Uniforms without built-in semantics are set aside, so that they can be sorted and packed
        // as one group once the built-ins are done.
        if (s->semantics == 0) {
            if (!cmpbep_ptrset_insert(&plain, s))
                return 0;
            continue;
        }
        if (!cmpbepp_live_unplaced(s))
            continue;
        /* Built-in uniforms have fixed pages, or a slot of their page. */
        int64_t address;
        switch (s->semantics) {
        case 1: case 7: address = 0; break;
        case 2: address = 0x10000; break;
        case 3: address = 0x20000; break;
        case 4: address = 0x30000; break;
        case 5: address = 0x40000; break;
        case 6: address = hw59 ? 0x40000 : 0x50000; break;
        case 12: address = 0xB0000; break;
        case 13: address = 0xC0000; break;
        // The page base has its low 16 bits clear, so the OR acts as an addition. Semantics
        // outside the slot table, such as 92, end up at 0x900BC, or at 0x100BC with hw59, since
        // 188 is 0xBC.
        default: address = (int64_t)(cmpbep_builtin_uniform_slot(s->semantics) | (hw59 ? 0x10000u : 0x90000u)); break;
        }
        s->address = address;
    }
    // Without hw59 this is page 13, directly below page 14 where the freely placed blocks begin.
    cmpbep_addr_assign_set(hw59 ? 0 : 0xD0000, &plain, nullptr);

    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    const char *lang = cmpbep_meta_get_string(shader->module->metadata, "gles.lang_desc");
    // For such modules, blocks that match none of the fixed-page cases below are left at address
    // -1.
    const int spirv = lang && strcmp(lang, "VERSION_SPIRV") == 0;
    // The number of the next free page for a block, not an address.
    uint64_t g = hw59 ? 5 : 14;
    for (cmpbep_symbol *s = cmpbepp_sorted(&ctx->sets[CMPBEP_ADDR_SET_UNIFORM_BLOCKS], cmpbepp_live_unplaced); s;
         s = s->link) {
        // The order of these tests matters: semantics 8 and 9 keep their own pages even when
        // essl_on_spirv sends the remaining blocks to the push-constant page.
        if (s->semantics == 8)
            s->address = hw59 ? 0x20000 : 0x70000;
        else if (s->semantics == 9)
            s->address = hw59 ? 0x30000 : 0x80000;
        else if (cmpbep_meta_get_int(s->metadata, "spirv.is_push_constant") || options->essl_on_spirv)
            s->address = hw59 ? 0 : 0xA0000;
        else if (!spirv) {
            s->address = (int64_t)(g * 0x10000);
            // An array uses one page per element. Without hw59, a first block with 3 elements sits
            // at 0xE0000 and the next block at 0x110000, as 14 + 3 is 17.
            g += cmpbep_symbol_array_count(s);
        }
    }
    return 1;
}

// Lays out the collected sets, so cmpbep_addr_collect has to run first. With paged uniforms the
// flags for uniforms and uniform blocks have no effect; the one for images and samplers counts in
// both modes.
int cmpbep_addr_assign_all(cmpbep_addr_context *ctx, int uniforms, int images_and_samplers, int uniform_blocks)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_module *m = shader->module;
    const int hw59 = cmpbep_shader_query_hw59(shader);
    // All names start out active; the loop further down clears those whose symbol turned out to be
    // unused.
    for (uint32_t i = 0; m->resource_names && i < m->resource_name_count; ++i)
        m->resource_names[i].active = 1;
    cmpbep_addr_assign_set(0, &ctx->sets[CMPBEP_AS_SPECIAL], nullptr);
    // Starting at 1 means that no global is newly placed at address 0, since rounding up from 1
    // cannot reach it.
    cmpbep_addr_assign_set(1, &ctx->sets[CMPBEP_AS_GLOBAL], nullptr);
    cmpbep_addr_assign_set(0, &ctx->sets[CMPBEP_AS_CONSTANT], nullptr);
    if (cmpbep_shader_get_options(shader)->paged_uniforms) {
        if (!cmpbepp_assign_paged_uniforms(ctx, hw59))
            return 0;
    } else {
        if (uniforms)
            cmpbep_addr_assign_set(0, &ctx->sets[CMPBEP_AS_UNIFORM], nullptr);
        if (uniform_blocks)
            cmpbep_addr_assign_set(0x10000, &ctx->sets[CMPBEP_ADDR_SET_UNIFORM_BLOCKS], nullptr);
    }
    if (images_and_samplers) {
        cmpbep_addr_assign_set(0, &ctx->sets[CMPBEP_AS_IMAGE], nullptr);
        cmpbep_addr_assign_set(0, &ctx->sets[CMPBEP_AS_SAMPLER], nullptr);
    }
    if (m->resource_names) {
        // The test is the used flag alone, so a symbol that got an address just because it is kept
        // still has its name marked inactive.
        static const uint32_t kinds[] = {CMPBEP_AS_UNIFORM, CMPBEP_AS_SAMPLER, CMPBEP_AS_IMAGE,
                                         CMPBEP_AS_ATTRIBUTE_PRIMARY, CMPBEP_AS_GLOBAL, CMPBEP_AS_WORKGROUP_LOCAL};
        for (uint32_t kind : kinds)
            for (cmpbep_symbol_cell *c = m->symbols[kind]; c; c = c->next) {
                if (cmpbepp_used(c->symbol))
                    continue;
                for (uint32_t i = 0; i < m->resource_name_count; ++i)
                    if (m->resource_names[i].name && strcmp(m->resource_names[i].name, c->symbol->name) == 0)
                        m->resource_names[i].active = 0;
            }
    }
    // An empty set hands back its start, so an end of 1 is read as no storage and the size becomes
    // 0.
    uint64_t t = 1, w = 1;
    cmpbep_addr_assign_set(1, &ctx->sets[CMPBEP_AS_THREAD_LOCAL], &t);
    cmpbep_addr_assign_set(1, &ctx->sets[CMPBEP_AS_WORKGROUP_LOCAL], &w);
    m->thread_local_size = t == 1 ? 0 : (uint32_t)(t + 15);
    // The extra 15 bytes are added for GLES sources alone here, but always for thread-local
    // storage. An end of 20 gives a thread-local size of 35, and a workgroup size of 35 for GLES
    // or 20 otherwise.
    m->workgroup_local_size = w == 1 ? 0 : (uint32_t)(shader->source_language == CMPBEP_BACKEND_GLES ? w + 15 : w);
    return 1;
}

/* ---- Locations ------------------------------------------------------------------------------------------ */

/* gl_VertexID and gl_InstanceID (built-in ids 32 and 34) read the running
 * indices, not an attribute. A caller that binds no location for them
 * gets the ones the GLES programs bind, one past the 16 generic
 * locations: placed as ordinary inputs they would take generic location 0
 * and 1 and move the application's attributes. */
static uint32_t cmpbepp_builtin_location(const cmpbep_symbol *s)
{
    return s->semantics == 32 ? 16u : s->semantics == 34 ? 17u : 0xFFFFu;
}

/* The symbol's explicit location, or 0xFFFF. */
static uint32_t cmpbepp_location(const cmpbep_symbol *s, const cmpbep_strdict *explicit_locations)
{
    uint32_t location = (uint32_t)cmpbep_meta_get_int(s->metadata, "gles.location");
    // The dictionary holds each location plus one, so that location 0 differs from the null of a
    // failed lookup. Metadata wins over the dictionary, and the built-in ids come last.
    if (location == 0xFFFFu && explicit_locations)
        if (void *found = cmpbep_strdict_lookup(explicit_locations, s->name, (int32_t)strlen(s->name)))
            location = (uint32_t)(uintptr_t)found - 1u;
    if (location == 0xFFFFu && s->kind == CMPBEP_AS_ATTRIBUTE_PRIMARY)
        location = cmpbepp_builtin_location(s);
    return location;
}

static int cmpbepp_live(const cmpbep_symbol *s)
{
    return cmpbepp_used(s) || cmpbep_meta_get_int(s->metadata, "gles.is_used") != 0;
}

// Hands out 32 slots in two passes, with sizes counted in slots; address 32 means that the symbol
// got none. Explicit locations are reserved first, so a symbol without one cannot take their
// slots, whatever the set's order.
int cmpbep_addr_assign_locations(uint32_t start, const cmpbep_ptrset *set, const cmpbep_strdict *explicit_locations)
{
    const uint32_t slots = 32;
    uint8_t taken[32] = {};
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, set);
    while (const cmpbep_symbol *s = static_cast<const cmpbep_symbol *>(cmpbep_ptrset_iter_next(&it))) {
        const uint32_t location = cmpbepp_location(s, explicit_locations);
        if (!cmpbepp_live(s) || location == 0xFFFFu || !s->size)
            continue;
        const uint32_t first = (start + location) & 0xFFFFu;
        // Ranges are cut off at the table's end: a symbol of size 4 at slot 30 marks 30 and 31.
        for (uint64_t i = 0; first <= 31 && i < s->size && first + i < slots; ++i)
            taken[first + i] = 1;
    }
    // The cursor only moves forward, so a gap that was too small for one symbol is not offered to
    // a later one. With slot 1 reserved, a symbol of size 2 skips slot 0, lands at 2, and leaves
    // the cursor at 4.
    uint32_t cursor = start;
    cmpbep_ptrset_iter_init(&it, set);
    while (cmpbep_symbol *s = static_cast<cmpbep_symbol *>(cmpbep_ptrset_iter_next(&it))) {
        if (!cmpbepp_live(s))
            continue;
        const uint32_t location = cmpbepp_location(s, explicit_locations);
        if (location != 0xFFFFu) {
            // Explicit locations count from start and do not move the cursor.
            const uint32_t at = start + location;
            s->address = at > 31 ? 32 : at;
            continue;
        }
        if (cursor > 31) {
            s->address = 32;
            continue;
        }
        if (!s->size) {
            s->address = cursor; /* takes the cursor's slot without holding it */
            continue;
        }
        /* A run of free slots from the first free one, restarted after
         * every taken slot, until it holds the symbol or runs out. */
        uint32_t run = cursor, length = 0;
        while (run + length < slots && length < s->size) {
            if (taken[run + length]) {
                run = run + length + 1;
                length = 0;
            } else {
                ++length;
            }
        }
        // This happens when slot 31 itself is taken and nothing free follows. Closing the cursor
        // sends later symbols without an explicit location to 32 as well.
        if (run >= slots) {
            s->address = 32;
            cursor = slots;
            continue;
        }
        s->address = run;
        for (uint32_t i = 0; i < length; ++i)
            taken[run + i] = 1;
        cursor = run + length;
    }
    return 1;
}
