/* Decoration sets and the four decoration instructions. */
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_priv.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"

// Shifting a 64-bit value by 64 or more is undefined, so larger decorations get no bit. With a bit
// of 0 they can never count as flags and go into the list instead.
static uint64_t spirvp_bit(uint32_t decoration)
{
    return decoration < 64 ? 1ull << decoration : 0;
}

// Makes room for the entry at `index` without changing the count. Growing replaces the list, so a
// pointer to it taken earlier no longer follows the set.
bool spirv_decorations_reserve(cmpbe_spirv_decoration_set *set, uint32_t index, cmpbep_pool *pool)
{
    if (index < set->capacity)
        return true;
    /* Geometric growth: a module may put many decorations on one id. */
    uint32_t capacity = set->capacity < 4 ? set->capacity + 4 : set->capacity * 2;
    // Doubling may not reach the index asked for: from capacity 4, index 20 needs 21 entries and
    // doubling gives 8. From an empty set, adding one at a time gives 4, 8, 16.
    if (capacity <= index)
        capacity = index + 1;
    cmpbe_spirv_decoration_entry *list =
        (cmpbe_spirv_decoration_entry *)cmpbep_pool_alloc(pool, (uint64_t)capacity * sizeof *list);
    if (!list)
        return false;
    // An empty set may have no list yet, so the copy is made only when there are entries.
    if (set->count)
        memcpy(list, set->list, set->count * sizeof *list);
    set->list = list;
    set->capacity = capacity;
    return true;
}

// Decorations in the flag mask become one bit, so repeating one changes nothing and its literals
// are not kept. Others are appended, repeats included. An entry stores the pointer to the
// instruction's words and not a copy, so those words must outlive the set.
bool spirv_decorations_add(cmpbe_spirv_decoration_set *set, const uint32_t *decoration, uint32_t literal_count,
                           cmpbep_pool *pool)
{
    uint64_t bit = spirvp_bit(*decoration);
    if (bit & CMPBE_SPIRV_FLAG_DECORATIONS) {
        set->flags |= bit;
        return true;
    }
    if (!spirv_decorations_reserve(set, set->count, pool))
        return false;
    set->list[set->count].words = decoration;
    set->list[set->count].literal_count = literal_count;
    set->count++;
    return true;
}

void spirv_decorations_merge_flags(cmpbe_spirv_decoration_set *set, uint64_t flags)
{
    set->flags |= flags;
}

const cmpbe_spirv_decoration_entry *spirv_decorations_list(const cmpbe_spirv_decoration_set *set)
{
    return set->list;
}

uint32_t spirv_decorations_count(const cmpbe_spirv_decoration_set *set)
{
    return set->count;
}

uint64_t spirv_decorations_flags(const cmpbe_spirv_decoration_set *set)
{
    return set->flags;
}

// The first matching entry wins. `*literal` gets its first literal, or 0 if it has none, and is
// left unwritten when nothing matches. Flag decorations are not in the list and are not found
// here.
bool spirv_decorations_find(const cmpbe_spirv_decoration_set *set, uint32_t decoration, uint32_t *literal)
{
    for (uint32_t i = 0; i < set->count; ++i)
        if (set->list[i].words[0] == decoration) {
            *literal = set->list[i].literal_count ? set->list[i].words[1] : 0;
            return true;
        }
    return false;
}

bool spirv_decorations_has(const cmpbe_spirv_decoration_set *set, uint32_t decoration)
{
    uint64_t bit = spirvp_bit(decoration);
    // The mask decides where to look, by the same test that spirv_decorations_add uses to decide
    // where to store.
    if (bit & CMPBE_SPIRV_FLAG_DECORATIONS)
        return (set->flags & bit) != 0;
    uint32_t literal;
    return spirv_decorations_find(set, decoration, &literal);
}

bool spirv_decorations_to_metadata(const cmpbe_spirv_decoration_set *set, uint32_t decoration,
                                   cmpbep_meta_dict *metadata, const char *key)
{
    uint32_t literal;
    // A decoration that is not there counts as success and writes nothing. False means that the
    // metadata entry could not be set.
    if (!spirv_decorations_find(set, decoration, &literal))
        return true;
    return cmpbep_meta_set_int_default(metadata, key, literal) != 0;
}

bool spirv_decorations_empty(const cmpbe_spirv_decoration_set *set)
{
    return set->count == 0 && set->flags == 0;
}

// True unless both decorations end up present or one of them is added again. For 4 and 5 the pair
// is 0x30: existing 0x10 with added 0x20 fails the first test, and 0x10 with 0x10 fails the
// second. Bits that were already there and are not added again pass.
bool spirv_decorations_exclusive_pair(uint64_t existing, uint64_t added, uint32_t d1, uint32_t d2)
{
    uint64_t pair = spirvp_bit(d1) | spirvp_bit(d2);
    uint64_t all = existing | added;
    return (all & pair) != pair && (existing & added & pair) == 0;
}

// `existing` is a target's flags before the change, and `added` is either one decoration's bit or
// all the flags of a group.
bool spirv_decorations_check_conflicts(SpirvParser *parser, uint64_t existing, uint64_t added)
{
    if (!spirv_decorations_exclusive_pair(existing, added, 4, 5))
        return spirvp_fail(parser, "Duplicate matrix layout decorations\n");
    if (!spirv_decorations_exclusive_pair(existing, added, 16, 17))
        return spirvp_fail(parser, "Duplicate sampling decorations\n");
    if (!spirv_decorations_exclusive_pair(existing, added, 13, 14))
        return spirvp_fail(parser, "Duplicate interpolation decorations\n");
    if ((existing | added) & spirvp_bit(9))
        return spirvp_fail(parser, "GLSLPacked decoration is not supported in Vulkan SPIR-V\n");
    if ((existing | added) & spirvp_bit(8))
        return spirvp_fail(parser, "GLSLShared decoration is not supported in Vulkan SPIR-V\n");
    return true;
}

/* Checks and adds one decoration (`decoration` and `literal_count` literals)
 * to a set and hands it to the translator. */
static int spirvp_decorate(SpirvParser *parser, cmpbe_spirv_decoration_set *set, const uint32_t *decoration,
                           uint32_t literal_count)
{
    // This has to come before the add. Once the bit was in set->flags, the new decoration would
    // look like a duplicate of itself.
    if (!spirv_decorations_check_conflicts(parser, set->flags, spirvp_bit(*decoration)))
        return 0;
    if (!spirv_decorations_add(set, decoration, literal_count, parser->parse_pool))
        return spirv_report_out_of_memory(parser);
    return parser->on_decoration(decoration, literal_count);
}

int spirv_handle_decorate(SpirvParser *parser, const uint32_t *operands)
{
    if (!spirvp_check_bound(parser, operands[0]))
        return 0;
    // The target id and the decoration are not literals, hence the 2: an instruction with 3
    // operands has one literal.
    return spirvp_decorate(parser, &parser->ids[operands[0]].decorations, operands + 1, parser->operand_count - 2);
}

/* The set of one structure member, the member arrays grown to hold it. */
static cmpbe_spirv_decoration_set *spirvp_member_set(SpirvParser *parser, uint32_t structure, uint32_t member)
{
    // A member number at or above the limit is passed as UINT32_MAX, because adding 1 to
    // 0xFFFFFFFF would wrap to 0 and look like an acceptable count.
    if (!spirvp_check_bound(parser, structure) ||
        !spirvp_check_member_count(parser, member >= CMPBE_SPIRV_MAX_MEMBERS ? UINT32_MAX : member + 1))
        return nullptr;
    if (!spirv_grow_member_arrays(parser, structure, member + 1)) {
        spirv_report_out_of_memory(parser);
        return nullptr;
    }
    return &parser->ids[structure].member_decorations[member];
}

int spirv_handle_member_decorate(SpirvParser *parser, const uint32_t *operands)
{
    cmpbe_spirv_decoration_set *set = spirvp_member_set(parser, operands[0], operands[1]);
    if (!set)
        return 0;
    // The structure, the member number and the decoration come before the literals, hence the 3.
    return spirvp_decorate(parser, set, operands + 2, parser->operand_count - 3);
}

/* Puts a group's decorations on one target: its flags merged at once after
 * the conflict test, its listed decorations one by one. */
static int spirvp_apply_group(SpirvParser *parser, uint32_t group, cmpbe_spirv_decoration_set *target)
{
    const cmpbe_spirv_decoration_set *g = &parser->ids[group].decorations;
    if (g->flags && !spirv_decorations_check_conflicts(parser, target->flags, g->flags))
        return 0;
    spirv_decorations_merge_flags(target, g->flags);
    /* The count is taken first: a group that names itself as a target grows
     * its own list while this loop reads it. */
    uint32_t n = g->count;
    for (uint32_t i = 0; i < n; ++i) {
        // The entry is copied out and g->list is read afresh on each pass, because the add below
        // may replace that list when the target is the group itself.
        cmpbe_spirv_decoration_entry e = g->list[i];
        if (!spirv_decorations_add(target, e.words, e.literal_count, parser->parse_pool))
            return spirv_report_out_of_memory(parser);
        if (!parser->on_decoration(e.words, e.literal_count))
            return 0;
    }
    return 1;
}

// Targets receive what the group holds at this moment. Decorations given to the group afterwards
// do not reach them, so the group has to be complete first.
int spirv_handle_group_decorate(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t group = operands[0];
    if (!spirvp_check_bound(parser, group))
        return 0;
    for (uint32_t i = 1; i < parser->operand_count; ++i) {
        if (!spirvp_check_bound(parser, operands[i]) ||
            !spirvp_apply_group(parser, group, &parser->ids[operands[i]].decorations))
            return 0;
    }
    return 1;
}

int spirv_handle_group_member_decorate(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t group = operands[0];
    if (!spirvp_check_bound(parser, group))
        return 0;
    // Targets come as pairs of structure id and member number. With 5 operands i is 1 and then 3.
    // The member's set is looked up anew for each pair, since its arrays may first have to grow.
    for (uint32_t i = 1; i + 1 < parser->operand_count; i += 2) {
        cmpbe_spirv_decoration_set *set = spirvp_member_set(parser, operands[i], operands[i + 1]);
        if (!set || !spirvp_apply_group(parser, group, set))
            return 0;
    }
    return 1;
}
