/* Vertex attributes: the application's bindings and the shader's explicit
 * locations checked against each other and the attribute limit on scratch
 * tables, the location masks of the linked program, and the forwarding
 * links between vertex-to-fragment varyings and the inputs they pass on.
 * The inputs' own locations are not changed here. */
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_attributes.h"
#include "gles/linker/src/zuno_link_varying.h"

// Checks that a program's vertex inputs can all get locations, then describes the result for the
// rest of the link. link_check_attribute_locations tries the placement on scratch tables and
// reports failures through the log. It reads each input's address but never writes it. The masks
// are built from the same addresses. link_attribute_forwarding_links must run before
// link_attribute_forwarding_masks and link_program_pass_through, since both of those read the
// links it stores in the symbols. Inputs with no allocated stages are left out of placement and
// masks.
static const char *linkp_attribute_code(uint32_t language)
{
    return language == 1 ? "L0004" : "L0003";
}

void link_log_attribute_offset(link_log *log, const char *name, uint32_t language)
{
    char message[256];
    cutils_cstr_snprintf(message, sizeof(message),
                         "The initial offset for attribute %s exceed the maximum attribute size.", name);
    link_log_add(log, linkp_attribute_code(language), message);
}

// Used when a run of locations ends past its limit; link_log_attribute_offset is used when the
// input's own address would run past the scratch tables.
void link_log_attribute_size(link_log *log, const char *name, uint32_t language)
{
    char message[256];
    cutils_cstr_snprintf(message, sizeof(message), "Attribute %s exceeded the maximum attribute size", name);
    link_log_add(log, linkp_attribute_code(language), message);
}

// A matrix takes one location per column, so a three-column matrix counts 3; every other kind
// counts 1. Placement, range check and masks all size an input with this, so they agree on its
// span.
static uint32_t linkp_attribute_locations(const link_symbol *s)
{
    return s->kind == LINK_TYPE_MATRIX ? s->matrix.columns : 1u;
}

// Built-ins are told apart by the gl_ prefix alone, and a nameless symbol is not one. The answer
// decides which half of the location range an input may use.
static bool linkp_builtin(const link_symbol *s)
{
    return s->name && cutils_cstr_strncmp(s->name, "gl_", 3) == 0;
}

// Keeps a null name from reaching a %s in the log messages.
static const char *linkp_name(const link_symbol *s)
{
    return s->name ? s->name : "";
}

/* Whether two inputs of a GLSL ES 3.00+ vertex shader are bound to one
 * location. OpenGL ES 3.0 forbids such aliasing outright, so inputs the
 * shader never reads (which get no location) count too; `seen` holds one
 * byte for each of the m locations. Explicit locations and built-ins are
 * checked with the placement. */
static bool linkp_bindings_alias(const link_symbol_list *inputs, const cutils_dict *bindings, uint8_t *seen,
                                 uint64_t m)
{
    for (uint64_t i = 0; i < inputs->count; ++i) {
        const link_symbol *s = inputs->entries[i].symbol;
        void *value = nullptr;
        // Unlike the passes that follow, this does not test allocated_stages, so an unread input
        // still claims the location it is bound to.
        if (!s || !s->name || linkp_builtin(s) || s->explicit_location >= 0 ||
            cutils_dict_lookup(bindings, s->name, &value) != 0)
            continue;
        const uint64_t b = (uint64_t)(uintptr_t)value;
        // Columns at or past m are not looked at, which keeps the index inside `seen`. With m =
        // 16, a four-column matrix bound at 14 marks only 14 and 15.
        for (uint64_t k = 0, count = linkp_attribute_locations(s); k < count && b + k < m; ++k) {
            if (seen[b + k])
                return true;
            seen[b + k] = 1;
        }
    }
    return false;
}

// Returns at the first placement conflict, but the closing range check logs each input that is out
// of range. A null `limits` gives m = 0, so any allocated input then fails.
int link_check_attribute_locations(cctx_context *ctx, const link_symbol_list *inputs, const cutils_dict *bindings,
                                   link_log *log, uint32_t language, const link_limits *limits)
{
    const uint64_t m = limits ? limits->words[74] : 0;
    const bool essl1 = language == 1;
    const char *code = linkp_attribute_code(language);
    // With language 1 and no bindings there is nothing to place against, so only the closing range
    // check runs.
    if (!(essl1 && (!bindings || cutils_dict_count(bindings) == 0)) && inputs->count) {
        /* Both scratch tables over 2M locations, -1 free, -2 fixed by an
         * explicit location. */
        const uint64_t size = 2 * m;
        // Caps the tables before their byte size is computed: at the limit of 2^20 entries, the
        // two together take about 8 MiB.
        if (size > (1ull << 20))
            return 3;
        // by_address maps an input's address to its trial location, and by_location maps a
        // location back to the address that holds it. The extra entry in each keeps the request
        // above zero when m is 0. With m = 16 each table has 33 entries.
        int32_t *by_address = static_cast<int32_t *>(linkp_linear_alloc(ctx, sizeof(int32_t) * 2 * (size + 1)));
        if (!by_address)
            return 2;
        int32_t *by_location = by_address + size + 1;
        // Filling with 0xff bytes makes each int32_t read as -1, the free mark.
        memset(by_address, 0xff, sizeof(int32_t) * 2 * (size + 1));
        // A clash needs two bound names, since the columns of one matrix are consecutive and
        // cannot meet each other. Language 1 skips this because it lets bound inputs share a
        // location.
        if (!essl1 && bindings && cutils_dict_count(bindings) > 1) {
            uint8_t *seen = static_cast<uint8_t *>(linkp_linear_alloc(ctx, m + 1));
            if (!seen)
                return 2;
            memset(seen, 0, m + 1);
            if (linkp_bindings_alias(inputs, bindings, seen, m)) {
                link_log_add(log, "", "Attribute aliasing not permitted");
                return 3;
            }
        }
        /* First pass: explicit locations, then bound names. Every index is
         * range-checked before it is written. */
        for (uint64_t i = 0; i < inputs->count; ++i) {
            const link_symbol *s = inputs->entries[i].symbol;
            if (!s || !s->allocated_stages)
                continue;
            const uint32_t count = linkp_attribute_locations(s);
            // Locations 0 to m-1 belong to ordinary inputs and m to 2m-1 to built-ins, so
            // built-ins never use up the application's share.
            const uint64_t limit = linkp_builtin(s) ? size : m;
            if (s->explicit_location >= 0) {
                const int32_t e = s->explicit_location;
                // Tests only the first location; the end of a matrix is caught by the next check.
                // With m = 16, a four-column matrix at address 14 passes here but fails there, as
                // 14 + 4 is above 16.
                if ((uint64_t)e >= m) {
                    link_log_addf(log, "",
                                  "Explicit location '%d' assigned to vertex input '%s' is larger than the max "
                                  "supported value, '%d'\n",
                                  e, linkp_name(s), (int)(m ? m - 1 : 0));
                    return 3;
                }
                if ((uint64_t)s->address + count > limit) {
                    link_log_attribute_size(log, linkp_name(s), language);
                    return 3;
                }
                for (uint32_t k = count; k-- > 0;) {
                    const uint64_t a = (uint64_t)s->address + k;
                    // An explicit location may not meet one already taken in any language, whether
                    // an earlier input got it explicitly or by a binding.
                    if (by_location[a] != -1) {
                        link_log_add(log, "", "Attribute aliasing not permitted");
                        return 3;
                    }
                    // The -2 in by_address makes the second pass skip this input, and the one in
                    // by_location stops the search from handing the location out.
                    by_address[a] = by_location[a] = -2;
                }
                continue;
            }
            void *value = nullptr;
            // Unbound inputs stay at -1 in by_address, which is how the second pass recognises
            // them.
            if (!bindings || !s->name || cutils_dict_lookup(bindings, s->name, &value) != 0)
                continue;
            const uint64_t b = (uint64_t)(uintptr_t)value;
            // Guards the by_address index, while the next check guards the by_location index. Both
            // bounds are the table size 2m, so the writes below stay inside the tables.
            if (size < (uint64_t)count + s->address) {
                link_log_attribute_offset(log, linkp_name(s), language);
                return 3;
            }
            if (size < b + count) {
                link_log_attribute_size(log, linkp_name(s), language);
                return 3;
            }
            for (uint32_t k = count; k-- > 0;) {
                // Under language 1 a shared location is accepted: the later input overwrites
                // by_location, while by_address keeps an entry for both.
                if (!essl1 && by_location[b + k] != -1) {
                    link_log_add(log, "", "Attribute aliasing not permitted");
                    return 3;
                }
                by_address[s->address + k] = (int32_t)(b + k);
                by_location[b + k] = (int32_t)(s->address + k);
            }
        }
        /* Second pass: first fit, widest first, last input first. */
        for (uint32_t w = 4; w >= 1; --w)
            for (uint64_t i = inputs->count; i-- > 0;) {
                // Wide inputs go first because they need consecutive free locations. With m = 6
                // and location 3 bound, a three-column matrix takes 0 to 2 and a two-column one
                // takes 4 and 5. In the opposite order the two-column matrix would take 0 and 1,
                // leaving no run of three.
                const link_symbol *s = inputs->entries[i].symbol;
                if (!s || !s->allocated_stages || linkp_attribute_locations(s) != w)
                    continue;
                // Passes over inputs the first pass has settled, bound or explicit; the first
                // column's entry stands for the whole input.
                if ((uint64_t)s->address + w > size || by_address[s->address] != -1)
                    continue;
                const bool builtin = linkp_builtin(s);
                const uint64_t end = builtin ? size : m;
                uint64_t found = UINT64_MAX;
                for (uint64_t at = builtin ? m : 0; at + w <= end && found == UINT64_MAX; ++at) {
                    bool free = true;
                    for (uint32_t k = 0; k < w && free; ++k)
                        free = by_location[at + k] == -1;
                    if (free)
                        found = at;
                }
                // Free locations may remain here, just no run of w in the half this input may use.
                if (found == UINT64_MAX) {
                    link_log_add(log, code, "Not able to fit attributes");
                    return 3;
                }
                // Recorded so that later, narrower inputs see these locations as taken. The choice
                // stays in scratch memory.
                for (uint32_t k = 0; k < w; ++k) {
                    by_address[s->address + k] = (int32_t)(found + k);
                    by_location[found + k] = (int32_t)(s->address + k);
                }
            }
    }
    /* Range check over every allocated input. */
    int status = 0;
    for (uint64_t i = 0; i < inputs->count; ++i) {
        const link_symbol *s = inputs->entries[i].symbol;
        if (!s || !s->allocated_stages)
            continue;
        const uint64_t limit = linkp_builtin(s) ? 2 * m : m;
        // Runs for inputs that skipped placement too, and carries on after a failure so that every
        // offender is named in the log.
        if ((uint64_t)s->address + linkp_attribute_locations(s) > limit) {
            link_log_attribute_size(log, linkp_name(s), language);
            status = 3;
        }
    }
    return status;
}

// Locations wrap at 32 instead of being dropped: a four-column matrix at address 30 sets bits 30,
// 31, 0 and 1.
uint32_t link_attribute_mask(const link_symbol_list *inputs)
{
    uint32_t mask = 0;
    for (uint64_t i = 0; i < inputs->count; ++i) {
        const link_symbol *s = inputs->entries[i].symbol;
        if (!s || !s->allocated_stages)
            continue;
        const uint32_t count = linkp_attribute_locations(s);
        for (uint32_t k = 0; k < count && k < 32; ++k)
            mask |= 1u << ((s->address + k) & 31u);
    }
    return mask;
}

int link_attribute_forwarding_links(link_arena *arena, const link_symbol_list *inputs, link_symbol_list *varyings)
{
    // Without any name pair the call succeeds even if there are no inputs; once a pair exists, an
    // empty input list is an error.
    bool any = false;
    for (uint64_t i = 0; i < varyings->count; ++i) {
        uint32_t pairs = 0;
        link_symbol_ref_pairs(&varyings->entries[i], &pairs);
        any = any || pairs;
    }
    if (!any)
        return 0;
    if (inputs->count == 0)
        return 3;
    /* An input's array holds the most pairs that name one input. */
    const uint32_t per_input = varyings->max_b ? varyings->max_b : 1u;
    for (uint64_t i = 0; i < varyings->count; ++i) {
        link_symbol_ref &entry = varyings->entries[i];
        uint32_t count = 0;
        const link_name_pair *pairs = link_symbol_ref_pairs(&entry, &count);
        link_symbol *varying = entry.symbol;
        if (!count || !pairs || !varying)
            continue;
        // One slot per pair is enough, because each pair adds exactly one link or ends the call.
        // On an early return, links already made stay in the symbols.
        varying->links = static_cast<link_symbol_link *>(link_arena_alloc(arena, sizeof(link_symbol_link) * count));
        if (!varying->links)
            return 2;
        varying->link_count = 0;
        for (uint32_t p = 0; p < count; ++p) {
            link_symbol *input = nullptr;
            for (uint64_t j = 0; j < inputs->count && !input; ++j) {
                link_symbol *candidate = inputs->entries[j].symbol;
                if (candidate && candidate->name && pairs[p].name && link_names_equal(candidate->name, pairs[p].name))
                    input = candidate;
            }
            if (!input)
                return 3;
            varying->links[varying->link_count++] = { input, pairs[p].offset };
            // An input's array is created by the first varying that names it, and later varyings
            // append to it. This relies on links being null until then.
            if (!input->links) {
                input->links =
                    static_cast<link_symbol_link *>(link_arena_alloc(arena, sizeof(link_symbol_link) * per_input));
                if (!input->links)
                    return 2;
                input->link_count = 0;
            }
            // Keeps the append inside the array, which was sized once from max_b.
            if (input->link_count < per_input)
                input->links[input->link_count++] = { varying, pairs[p].offset };
        }
    }
    return 0;
}

// Looks through arrays to the element's precision, and gives 0 when there is no inner symbol.
static uint32_t linkp_innermost_precision(const link_symbol *s)
{
    const link_symbol *inner = link_symbol_strip_arrays(s);
    return inner ? inner->precision : 0;
}

void link_attribute_forwarding_masks(link_program *program, const link_symbol_list *inputs,
                                     const link_symbol_list *varyings)
{
    uint32_t forwarded = 0, forwarded_highp = 0, highp_forwarding = 0;
    bool mixed = false;
    for (uint64_t i = 0; i < inputs->count && !mixed; ++i) {
        const link_symbol *s = inputs->entries[i].symbol;
        if (!s)
            continue;
        // One link to a missing symbol or to a varying of another kind ends the scan and clears
        // all three masks. Inputs without allocated stages are tested as well, since this comes
        // before they are skipped.
        for (uint32_t l = 0; l < s->link_count && !mixed; ++l)
            mixed = !s->links[l].symbol || s->links[l].symbol->kind != s->kind;
        if (mixed || !s->allocated_stages || s->link_count == 0)
            continue;
        uint32_t bits = 0;
        for (uint32_t k = 0; k < linkp_attribute_locations(s) && k < 32; ++k)
            bits |= 1u << ((s->address + k) & 31u);
        forwarded |= bits;
        if (linkp_innermost_precision(s) == 1)
            forwarded_highp |= bits;
        // One varying of precision 1 among those fed by the input is enough to set its bits,
        // whatever the input's own precision.
        for (uint32_t l = 0; l < s->link_count; ++l)
            if (linkp_innermost_precision(s->links[l].symbol) == 1) {
                highp_forwarding |= bits;
                break;
            }
    }
    if (mixed)
        forwarded = forwarded_highp = highp_forwarding = 0;
    program->forwarded_attribute_mask = forwarded;
    program->forwarded_highp_attribute_mask = forwarded_highp;
    program->highp_forwarding_mask = highp_forwarding;
    // Counted from the varyings' side and not affected by `mixed`, so the count can be nonzero
    // while the masks are all zero.
    uint32_t links = 0;
    for (uint64_t i = 0; i < varyings->count; ++i) {
        const link_symbol *s = varyings->entries[i].symbol;
        if (s && s->allocated_stages)
            links += s->link_count;
    }
    program->forwarding_link_count = links;
}

int64_t link_program_pass_through(const link_program *program, link_pass_through *out, uint64_t max)
{
    const uint8_t pair = (1u << LINK_SLOT_VERTEX) | (1u << LINK_SLOT_FRAGMENT);
    // The mask must match exactly: with any further stage the result is 0, meaning nothing is
    // passed through, rather than -1.
    if (!program || program->stage_mask != pair)
        return 0;
    const link_program_pair *varyings = nullptr;
    for (uint64_t k = 0; k < program->pair_count && k < LINK_PAIR_MAX; ++k)
        if (program->varyings[k].producer == LINK_SLOT_VERTEX && program->varyings[k].consumer == LINK_SLOT_FRAGMENT)
            varyings = &program->varyings[k];
    if (!varyings || !varyings->symbols)
        return 0;
    int64_t count = 0;
    for (uint32_t i = 0; i < varyings->count; ++i) {
        const link_symbol *v = varyings->symbols[i];
        if (!v || !v->link_count || !v->links)
            continue;
        /* What is captured must be written by the vertex stage itself. */
        if (program->summary && program->summary->xfb.count)
            return -1;
        // The location is the one the fragment stage uses, since that is where the value is read.
        const int32_t location = v->stage_location[LINK_SLOT_FRAGMENT];
        if (location < 0)
            continue; /* the fragment stage does not read it */
        if (v->kind == LINK_TYPE_STRUCT || v->kind == LINK_TYPE_BLOCK)
            return -1;
        for (uint32_t l = 0; l < v->link_count; ++l) {
            const link_symbol *input = v->links[l].symbol;
            /* One location each: a matrix's column is not named here. */
            if (!input || input->kind == LINK_TYPE_MATRIX || input->kind == LINK_TYPE_ARRAY ||
                input->location_count != 1)
                return -1;
            // The pair's offset is added in 64 bits, so a large offset cannot wrap round to a
            // small location and pass the limit check.
            const uint64_t at = (uint64_t)(uint32_t)location + v->links[l].value;
            if (at >= LINK_REMAP_LOCATION_LIMIT)
                return -1;
            // Counting goes on after `out` is full, so a call with a null `out` gives the size
            // needed, and a result above `max` means the list was cut short. Entries may already
            // be written when -1 is returned.
            if (out && (uint64_t)count < max)
                out[count] = { (uint32_t)at, input->address };
            ++count;
        }
    }
    return count;
}
