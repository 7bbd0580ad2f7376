/* Render passes: analysed once, at creation, into tile passes (runs of
 * subpasses that share the on-chip tile buffer), with the load and store
 * decision of every attachment, the colour slot of every colour reference,
 * where every input attachment is read from, and the waits between tile
 * passes, so that recording only looks prepared records up. */
#include "vulkan/src/zuno_vulkan_priv.h"

#include <string.h>

#include "vulkan/src/zuno_vulkan_command.h"

// Placeholder scope that vkCreateRenderPass puts in a new pass; build replaces it when it copies
// the real allocator in, before anything is allocated.
#define VKPP_SCOPE_UNSET 0x7FFFFFFF
/* Working arrays up to this many entries live in the creating call. */
#define VKPP_LOCAL_ENTRIES 16u
/* Access bits that subpasses of one tile pass may depend on each other
 * with: input-attachment read, colour and depth/stencil attachment access. */
#define VKPP_TILE_ACCESS 0x790u
/* Memo entries: 0 not computed, else the state + 1. */
#define VKPP_MEMO_NONE 0u

namespace {

// What the builder knows of one attachment while it walks the subpasses in order. The entry part
// is a template: decide_slot rewrites its load and store states for the tile pass at hand, and
// fill_subpass copies it into that tile pass.
struct attachment_state {
    vkp_attachment_entry entry;
    // Starts as the description's initialLayout and moves on as each subpass is filled, so after
    // the last one it is the layout that set_end_flags compares with finalLayout.
    VkImageLayout current_layout;
    VkImageLayout subpass_layout;   /* 0: not referenced by the subpass at hand */
    // Set once a filled subpass references the attachment; set_end_flags skips attachments that
    // were never referenced.
    uint8_t used;
    // Both read-only flags start at 1 and are only ever cleared. They stay 1 for attachments never
    // used as depth/stencil, which has no effect because decide_slot reads them for the depth slot
    // only.
    uint8_t depth_read_only;
    uint8_t stencil_read_only;
    uint8_t padding;
};

// Facts about one subpass, gathered by build before the first tile pass is formed.
struct subpass_state {
    // Sample count of the subpass's colour or depth attachments. 0 means it has neither, and such
    // a subpass gets a tile pass of its own.
    uint32_t samples;
    // 1 while no dependency from another subpass of this render pass leads here; load_state ends
    // at such a subpass and answers with the load op.
    uint8_t root;
    // 1 if a referenced attachment carries the may-alias flag; a window holds at most one such
    // subpass.
    uint8_t aliasing;
    // 0 without multiview. Subpasses with different masks never share a tile pass.
    uint8_t view_mask;
    uint8_t padding;
};

// Selects which pair of ops a query reads from the attachment description: loadOp and storeOp, or
// their stencil counterparts.
enum aspect { ASPECT_MAIN = 0, ASPECT_STENCIL = 1 };

/* The creation's working state. */
struct builder {
    const VkRenderPassCreateInfo *info;
    vkp_render_pass *pass;
    vkp_device *device;
    const vkp_host_allocator *object;
    const vkp_host_allocator *command;
    attachment_state *attachments;
    subpass_state *subpasses;
    /* Per subpass and keep value, for the query at hand. */
    uint8_t *load_memo;
    // Second half of the block that load_memo points to, so it is never allocated or freed by
    // itself.
    uint8_t *store_memo;
    attachment_state local_attachments[VKPP_LOCAL_ENTRIES];
    subpass_state local_subpasses[VKPP_LOCAL_ENTRIES];
    // Four bytes per subpass: two memos, each with one byte for keep 0 and one for keep 1.
    uint8_t local_memo[4 * VKPP_LOCAL_ENTRIES];
    // Command-scope blocks to free at the end: attachments, subpasses, memos. An entry stays null
    // when the local array was enough.
    void *allocated[3];
};

// Returns a zeroed array for count entries, or null if the allocation fails. A count of 0 takes
// the local path, so a render pass without attachments is not mistaken for one that ran out of
// memory.
template <typename T>
T *working_array(builder *b, uint32_t count, T *local, uint32_t slot)
{
    if (count <= VKPP_LOCAL_ENTRIES) {
        memset(static_cast<void *>(local), 0, sizeof(T) * VKPP_LOCAL_ENTRIES);
        return local;
    }
    void *p = b->command->pfnAllocation(b->command->pUserData, sizeof(T) * count, 4,
                                        b->command->scope);
    if (p)
        memset(p, 0, sizeof(T) * count);
    // Recorded even when null, as free_working skips null entries.
    b->allocated[slot] = p;
    return static_cast<T *>(p);
}

// Runs after build whether it succeeded or not, so the error returns in build need no cleanup of
// their own.
void free_working(builder *b)
{
    for (void *p : b->allocated)
        if (p)
            b->command->pfnFree(b->command->pUserData, p);
}

// Whether the subpass uses attachment a as depth/stencil or colour, and, if asked, as resolve
// target or input. Load queries count resolve targets, because a resolve writes them; store
// queries leave them out, because a later resolve replaces the contents instead of reading them.
bool references(const VkSubpassDescription &sp, uint32_t a, bool with_resolves, bool with_inputs)
{
    if (sp.pDepthStencilAttachment && sp.pDepthStencilAttachment->attachment == a)
        return true;
    for (uint32_t j = 0; j < sp.colorAttachmentCount; ++j) {
        if (sp.pColorAttachments[j].attachment == a)
            return true;
        if (with_resolves && sp.pResolveAttachments && sp.pResolveAttachments[j].attachment == a)
            return true;
    }
    if (with_inputs)
        for (uint32_t j = 0; j < sp.inputAttachmentCount; ++j)
            if (sp.pInputAttachments[j].attachment == a)
                return true;
    return false;
}

// A subpass that neither references nor preserves an attachment breaks the chain that carries its
// contents; both state queries then go on with keep 0.
bool preserves(const VkSubpassDescription &sp, uint32_t a)
{
    for (uint32_t j = 0; j < sp.preserveAttachmentCount; ++j)
        if (sp.pPreserveAttachments[j] == a)
            return true;
    return false;
}

uint8_t load_op_state(VkAttachmentLoadOp op)
{
    switch (op) {
    case VK_ATTACHMENT_LOAD_OP_LOAD: return VKP_LOAD_NEEDED;
    case VK_ATTACHMENT_LOAD_OP_CLEAR: return VKP_LOAD_CLEAR;
    case VK_ATTACHMENT_LOAD_OP_DONT_CARE: return VKP_LOAD_UNDEFINED;
    default: return VKP_LOAD_OTHER;
    }
}

uint8_t store_op_state(VkAttachmentStoreOp op)
{
    switch (op) {
    case VK_ATTACHMENT_STORE_OP_STORE: return VKP_STORE_NEEDED;
    case VK_ATTACHMENT_STORE_OP_DONT_CARE: return VKP_STORE_DISCARD;
    default: return VKP_STORE_OTHER;
    }
}

/* The contents of attachment a when subpass s starts. Results are
 * remembered per (subpass, keep) for one top-level query, so long chains of
 * dependent subpasses cost linear time; dependencies whose source comes
 * after their destination (invalid usage) are ignored, so the recursion
 * always moves to earlier subpasses and ends. */
uint8_t load_state(builder *b, uint32_t s, uint32_t a, aspect asp, uint32_t keep)
{
    // Two bytes per subpass, one for each keep value: subpass 3 with keep 1 uses byte 7.
    uint8_t &memo = b->load_memo[2 * s + keep];
    if (memo != VKPP_MEMO_NONE)
        return (uint8_t)(memo - 1);
    const VkRenderPassCreateInfo *info = b->info;
    uint8_t result = 0;
    // No earlier subpass leads here, so the contents are whatever the load op gives, whatever keep
    // says.
    if (b->subpasses[s].root) {
        const VkAttachmentDescription &d = info->pAttachments[a];
        result = load_op_state(asp == ASPECT_STENCIL ? d.stencilLoadOp : d.loadOp);
    } else {
        for (uint32_t i = 0; i < info->dependencyCount; ++i) {
            const VkSubpassDependency &dep = info->pDependencies[i];
            // Only dependencies from an earlier subpass of this render pass count.
            // VK_SUBPASS_EXTERNAL and self-dependencies say nothing about what a previous subpass
            // left behind.
            if (dep.dstSubpass != s || dep.srcSubpass == s ||
                dep.srcSubpass == VK_SUBPASS_EXTERNAL || dep.srcSubpass > s)
                continue;
            const VkSubpassDescription &p = info->pSubpasses[dep.srcSubpass];
            // An earlier subpass used the attachment. Its contents must be loaded if every subpass
            // in between preserved them, and are undefined otherwise.
            if (references(p, a, true, true)) {
                result = keep ? VKP_LOAD_NEEDED : VKP_LOAD_UNDEFINED;
                break;
            }
            // Say subpass 0 writes a, 1 does not mention it and 2 uses it, with dependencies 0 to
            // 1 and 1 to 2. The query for 2 reaches 1 with keep 0 and then finds the use in 0, so
            // the answer is undefined. Had 1 preserved a, keep would still be 1 and the answer
            // would be that a load is needed.
            const uint32_t next_keep = keep && preserves(p, a);
            const uint8_t r = load_state(b, dep.srcSubpass, a, asp, next_keep);
            // One path that needs the contents settles the question; among other answers the
            // numerically largest state wins.
            if (r == VKP_LOAD_NEEDED) {
                result = r;
                break;
            }
            if (r > result)
                result = r;
        }
    }
    memo = (uint8_t)(result + 1);
    return result;
}

/* Whether the contents of a after subpasses first..last are needed later.
 * The recursion only moves to later subpasses; results of single-subpass
 * ranges are remembered per (subpass, keep) for one top-level query. */
uint8_t store_state(builder *b, uint32_t first, uint32_t last, uint32_t a, aspect asp,
                    uint32_t keep)
{
    // A range of several subpasses occurs only in the top-level call, since the recursion passes a
    // single subpass as both ends. The range therefore needs no memo entry.
    uint8_t *memo = first == last ? &b->store_memo[2 * first + keep] : nullptr;
    if (memo && *memo != VKPP_MEMO_NONE)
        return (uint8_t)(*memo - 1);
    const VkRenderPassCreateInfo *info = b->info;
    // 0xFF means undecided; the loop runs on until a dependency settles the state.
    uint8_t result = 0xFF;
    for (uint32_t i = 0; i < info->dependencyCount && result == 0xFF; ++i) {
        const VkSubpassDependency &dep = info->pDependencies[i];
        // Only dependencies that leave the range count: the source lies within first..last and the
        // destination comes after last.
        if (dep.dstSubpass == VK_SUBPASS_EXTERNAL || dep.srcSubpass < first ||
            dep.srcSubpass > last || dep.dstSubpass <= last || dep.dstSubpass == dep.srcSubpass)
            continue;
        const VkSubpassDescription &d = info->pSubpasses[dep.dstSubpass];
        if (references(d, a, false, true)) {
            result = keep ? VKP_STORE_NEEDED : VKP_STORE_DISCARD;
            break;
        }
        const uint32_t next_keep = keep && preserves(d, a);
        // Any answer other than needed leaves the state open, so the remaining dependencies are
        // still tried.
        if (store_state(b, dep.dstSubpass, dep.dstSubpass, a, asp, next_keep) == VKP_STORE_NEEDED)
            result = VKP_STORE_NEEDED;
    }
    // No later subpass settled it, so the store op decides, as it does for an attachment whose
    // last use is in this range.
    if (result == 0xFF) {
        const VkAttachmentDescription &d = info->pAttachments[a];
        result = store_op_state(asp == ASPECT_STENCIL ? d.stencilStoreOp : d.storeOp);
    }
    if (memo)
        *memo = (uint8_t)(result + 1);
    return result;
}

// Asks for the state on entry to s, starting with keep 1 because no subpass has dropped the
// contents yet.
uint8_t top_load_state(builder *b, uint32_t s, uint32_t a, aspect asp)
{
    // The memo is keyed by subpass and keep alone. Answers left from another attachment or aspect
    // would be taken for this one's, so every top-level query starts from a cleared memo.
    memset(b->load_memo, 0, 2 * b->info->subpassCount);
    return load_state(b, s, a, asp, 1);
}

// Same scheme as top_load_state, but looking forward from the whole range in which the attachment
// occupies its slot.
uint8_t top_store_state(builder *b, uint32_t first, uint32_t last, uint32_t a, aspect asp)
{
    memset(b->store_memo, 0, 2 * b->info->subpassCount);
    return store_state(b, first, last, a, asp, 1);
}

bool read_only_depth_layout(VkImageLayout l)
{
    return l == VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL ||
           l == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL;
}

bool read_only_stencil_layout(VkImageLayout l)
{
    return l == VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL ||
           l == VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL;
}

// Clears the read-only flags of each depth/stencil attachment for which the initial, the final or
// any referenced layout allows writes. For instance, with DEPTH_STENCIL_READ_ONLY_OPTIMAL at both
// ends and one subpass using DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL, depth stays read-only and
// stencil does not. Must run before the first tile pass is formed, as decide_slot reads the flags.
void mark_read_only_depth(builder *b)
{
    const VkRenderPassCreateInfo *info = b->info;
    for (uint32_t s = 0; s < info->subpassCount; ++s) {
        const VkAttachmentReference *ds = info->pSubpasses[s].pDepthStencilAttachment;
        if (!ds || ds->attachment == VK_ATTACHMENT_UNUSED)
            continue;
        const VkAttachmentDescription &d = info->pAttachments[ds->attachment];
        attachment_state &w = b->attachments[ds->attachment];
        if (!read_only_depth_layout(d.initialLayout) || !read_only_depth_layout(d.finalLayout) ||
            !read_only_depth_layout(ds->layout))
            w.depth_read_only = 0;
        if (!read_only_stencil_layout(d.initialLayout) ||
            !read_only_stencil_layout(d.finalLayout) || !read_only_stencil_layout(ds->layout))
            w.stencil_read_only = 0;
    }
}

// Separates the two kinds of first use that fill_subpass records. Layouts not listed here, such as
// GENERAL, count as the other kind.
bool attachment_layout_kind(VkImageLayout l)
{
    return l == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL ||
           l == VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL ||
           l == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL ||
           l == VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL;
}

/* One tile-buffer slot while a window of subpasses grows. */
struct window_slot {
    uint32_t attachment;            /* VKP_NO_ATTACHMENT: free */
    // First and last subpass that use the slot, both inclusive.
    uint32_t first, last;
};

// The attachments that a growing run of subpasses would hold in the tile buffer. Slots are filled
// from 0 and not given back while the window grows, so the first color_count entries are the valid
// ones.
struct window {
    window_slot colors[VKP_TILE_SLOTS];
    uint32_t color_count;
    window_slot depth;
};

// Slot index of a, or -1 if the window does not hold it as colour.
int32_t window_color(const window &w, uint32_t a)
{
    for (uint32_t i = 0; i < w.color_count; ++i)
        if (w.colors[i].attachment == a)
            return (int32_t)i;
    return -1;
}

// Looks at subpasses s0 up to but not including k.
bool names_earlier_resolve(const VkRenderPassCreateInfo *info, uint32_t s0, uint32_t k, uint32_t a)
{
    for (uint32_t s = s0; s < k; ++s) {
        const VkSubpassDescription &sp = info->pSubpasses[s];
        if (!sp.pResolveAttachments)
            continue;
        for (uint32_t j = 0; j < sp.colorAttachmentCount; ++j)
            if (sp.pResolveAttachments[j].attachment == a)
                return true;
    }
    return false;
}

/* Whether candidate k can join the window; at k == s0 a colour set that does
 * not fit the tile buffer fails the creation (*fails set). */
bool window_admits(builder *b, const window &w, uint32_t s0, uint32_t k, bool *alias_taken,
                   bool *fails)
{
    const VkRenderPassCreateInfo *info = b->info;
    const VkSubpassDescription &sp = info->pSubpasses[k];
    // The flag belongs to form_tile_pass and lasts for the whole window, so a second aliasing
    // subpass ends the run.
    if (b->subpasses[k].aliasing) {
        if (*alias_taken)
            return false;
        *alias_taken = true;
    }
    // A dependency inside the window gets no wait, so it may carry attachment accesses only. A
    // destination mask with VK_ACCESS_SHADER_READ_BIT (0x20), for example, is outside 0x790 and
    // pushes k into a later tile pass.
    if (k > s0)
        for (uint32_t i = 0; i < info->dependencyCount; ++i) {
            const VkSubpassDependency &dep = info->pDependencies[i];
            if (dep.dstSubpass == k && dep.srcSubpass >= s0 && dep.srcSubpass < k &&
                ((dep.srcAccessMask | dep.dstAccessMask) & ~VKPP_TILE_ACCESS))
                return false;
        }
    for (uint32_t j = 0; j < sp.inputAttachmentCount; ++j) {
        const uint32_t a = sp.pInputAttachments[j].attachment;
        if (a == VK_ATTACHMENT_UNUSED)
            continue;
        // A resolve target is not held as a colour slot of its own, so a subpass that reads it as
        // input has to wait for a later tile pass.
        if (k > s0 && names_earlier_resolve(info, s0, k, a))
            return false;
        // fill_subpass reads an input from its colour slot only if the format is colour
        // renderable. Otherwise it would go to memory while the window still holds the attachment
        // in the tile buffer.
        if (window_color(w, a) >= 0 &&
            !vkp_format_is_color_renderable(b->attachments[a].entry.format))
            return false;
    }
    // Formats of all slots already held, followed by the new ones that k would bring, for the
    // budget check below.
    vkp_format_id formats[VKP_TILE_SLOTS];
    uint32_t count = w.color_count;
    for (uint32_t i = 0; i < count; ++i)
        formats[i] = b->attachments[w.colors[i].attachment].entry.format;
    uint32_t added = 0;
    for (uint32_t j = 0; j < sp.colorAttachmentCount; ++j) {
        const uint32_t a = sp.pColorAttachments[j].attachment;
        if (a == VK_ATTACHMENT_UNUSED || window_color(w, a) >= 0)
            continue;
        // An attachment named by two colour references of the same subpass takes one slot and must
        // be counted once.
        bool repeated = false;
        for (uint32_t i = 0; i < j; ++i)
            repeated = repeated || sp.pColorAttachments[i].attachment == a;
        if (repeated)
            continue;
        if (count == VKP_TILE_SLOTS)
            return false;
        formats[count++] = b->attachments[a].entry.format;
        ++added;
    }
    // If k brings nothing new, the set is the one that passed when its last slot was added, so no
    // check is needed. Samples of k equal those of the window, because form_tile_pass stops where
    // they differ.
    if (added && !vkp_meta_tile_budget_check(formats, count, b->subpasses[k].samples)) {
        if (k == s0)
            *fails = true;
        return false;
    }
    // A window has a single depth/stencil slot, so a subpass with a different depth attachment
    // ends it, while one without depth does not.
    const VkAttachmentReference *ds = sp.pDepthStencilAttachment;
    if (ds && ds->attachment != VK_ATTACHMENT_UNUSED &&
        w.depth.attachment != VKP_NO_ATTACHMENT && w.depth.attachment != ds->attachment)
        return false;
    return true;
}

// Adds subpass k to the window; window_admits must have accepted it against the same window just
// before.
void window_take(builder *b, window *w, uint32_t k)
{
    const VkSubpassDescription &sp = b->info->pSubpasses[k];
    // Reading a held attachment keeps its slot in use up to k. An input that is not held gets no
    // slot here and will be read from memory.
    for (uint32_t j = 0; j < sp.inputAttachmentCount; ++j) {
        const uint32_t a = sp.pInputAttachments[j].attachment;
        const int32_t slot = a == VK_ATTACHMENT_UNUSED ? -1 : window_color(*w, a);
        if (slot >= 0)
            w->colors[slot].last = k;
        if (a != VK_ATTACHMENT_UNUSED && a == w->depth.attachment)
            w->depth.last = k;
    }
    for (uint32_t j = 0; j < sp.colorAttachmentCount; ++j) {
        const uint32_t a = sp.pColorAttachments[j].attachment;
        if (a == VK_ATTACHMENT_UNUSED)
            continue;
        const int32_t slot = window_color(*w, a);
        if (slot >= 0)
            w->colors[slot].last = k;
        else if (w->color_count < VKP_TILE_SLOTS)
            w->colors[w->color_count++] = { a, k, k };
    }
    const VkAttachmentReference *ds = sp.pDepthStencilAttachment;
    if (ds && ds->attachment != VK_ATTACHMENT_UNUSED) {
        if (w->depth.attachment == VKP_NO_ATTACHMENT)
            w->depth = { ds->attachment, k, k };
        w->depth.last = k;
    }
}

// Sets the load and store states of one slot for the tile pass ending at v. Slots that first
// appear after v are skipped: their subpasses belong to a later tile pass, which builds its own
// window.
void decide_slot(builder *b, window_slot *slot, uint32_t v, bool is_depth)
{
    if (slot->attachment == VKP_NO_ATTACHMENT || slot->first > v)
        return;
    if (slot->last > v)
        slot->last = v;
    const uint32_t a = slot->attachment;
    attachment_state &w = b->attachments[a];
    // The load question is asked at the first subpass using the slot, the store question for the
    // whole span of use. The results go into the shared template and hold until the next tile pass
    // overwrites them.
    w.entry.load = top_load_state(b, slot->first, a, ASPECT_MAIN);
    w.entry.store = top_store_state(b, slot->first, slot->last, a, ASPECT_MAIN);
    if (!is_depth)
        return;
    // Stencil ops of a format without stencil are ignored, so a description that says LOAD or
    // STORE there causes no stencil traffic.
    if (vkp_format_has_stencil(w.entry.format)) {
        w.entry.stencil_load = top_load_state(b, slot->first, a, ASPECT_STENCIL);
        w.entry.stencil_store = top_store_state(b, slot->first, slot->last, a, ASPECT_STENCIL);
    } else {
        w.entry.stencil_load = VKP_LOAD_UNDEFINED;
        w.entry.stencil_store = VKP_STORE_DISCARD;
    }
    // Every layout the attachment passes through forbids writes, so what memory holds is still
    // current. Only a needed store is turned into unchanged; a discard stays a discard.
    if (w.entry.store == VKP_STORE_NEEDED && w.depth_read_only)
        w.entry.store = VKP_STORE_UNCHANGED;
    if (w.entry.stencil_store == VKP_STORE_NEEDED && w.stencil_read_only)
        w.entry.stencil_store = VKP_STORE_UNCHANGED;
}

/* Fills subpass s's record and the tile pass from it. */
int fill_subpass(builder *b, vkp_tile_pass *tp, uint32_t s)
{
    const VkRenderPassCreateInfo *info = b->info;
    const VkSubpassDescription &sp = info->pSubpasses[s];
    vkp_subpass_info &out = b->pass->subpasses[s];
    // Set before the dependencies are looked at; later subpasses read it to find which tile pass
    // they must wait for.
    out.tile_pass = tp->index;
    // UNDEFINED marks an attachment this subpass does not touch. The loop at the end of this
    // function handles only those that received a layout.
    for (uint32_t a = 0; a < info->attachmentCount; ++a)
        b->attachments[a].subpass_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    out.color_count = (uint8_t)sp.colorAttachmentCount;

    for (uint32_t j = 0; j < 8; ++j)
        out.color_slot[j] = VKP_SLOT_UNUSED;
    for (uint32_t j = 0; j < sp.colorAttachmentCount && j < 8; ++j) {
        const VkAttachmentReference &ref = sp.pColorAttachments[j];
        if (ref.attachment == VK_ATTACHMENT_UNUSED)
            continue;
        const bool optimal = ref.layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // An attachment already added by an earlier subpass of this tile pass keeps its slot, and
        // with it the load and store states recorded then.
        int32_t slot = vkp_tile_pass_find_color(tp, ref.attachment);
        if (slot < 0) {
            if (tp->color_count >= VKP_TILE_SLOTS)
                continue; /* the window never lets a ninth slot in */
            // Copies the template that decide_slot filled for this tile pass, so decide_slot has
            // to run before any subpass is filled.
            vkp_attachment_entry e = b->attachments[ref.attachment].entry;
            e.valid = 1;
            e.layout_optimal = optimal;
            e.is_resolve = 0;
            slot = tp->color_count;
            vkp_tile_pass_add_color(tp, &e, ref.attachment);
        } else if (!optimal) {
            // The slot counts as optimal only if every colour reference to it in the tile pass
            // uses the optimal layout; one other layout clears it for good.
            tp->colors[slot].entry.layout_optimal = 0;
        }
        out.color_slot[j] = (uint8_t)slot;
        b->attachments[ref.attachment].subpass_layout = ref.layout;
        if (sp.pResolveAttachments &&
            sp.pResolveAttachments[j].attachment != VK_ATTACHMENT_UNUSED) {
            // A resolve overwrites its target, so the old contents are not loaded and the result
            // is stored whatever the description's ops say.
            const VkAttachmentReference &r = sp.pResolveAttachments[j];
            vkp_attachment_entry e = b->attachments[r.attachment].entry;
            e.valid = 1;
            e.load = VKP_LOAD_UNDEFINED;
            e.store = VKP_STORE_NEEDED;
            e.layout_optimal = r.layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            e.is_resolve = 1;
            vkp_tile_pass_set_resolve(tp, (uint32_t)slot, &e, r.attachment);
            b->attachments[r.attachment].subpass_layout = r.layout;
        }
    }

    const VkAttachmentReference *ds = sp.pDepthStencilAttachment;
    if (ds && ds->attachment != VK_ATTACHMENT_UNUSED) {
        // Later subpasses of the tile pass find the entry valid and leave it alone; the window has
        // made sure that they name the same attachment.
        if (!tp->depth.entry.valid) {
            vkp_attachment_entry e = b->attachments[ds->attachment].entry;
            e.valid = 1;
            e.is_resolve = 0;
            vkp_tile_pass_set_depth(tp, &e, ds->attachment);
        }
        b->attachments[ds->attachment].subpass_layout = ds->layout;
        out.has_depth = 1;
        // Judged by the layout of the reference, not by pipeline state: a depth attachment in a
        // writable depth layout counts as written even if no draw writes it.
        out.depth_written = !read_only_depth_layout(ds->layout);
    } else {
        out.has_depth = out.depth_written = 0;
    }

    /* Input references past the eighth have no entry and are read from
     * memory; nothing is written past the eighth entry. */
    for (uint32_t j = 0; j < sp.inputAttachmentCount; ++j) {
        // Inputs come after colour and depth so that attachments added by this very subpass are
        // found in the tile buffer too. If an attachment is both, the layout of the input
        // reference is the one kept.
        const VkAttachmentReference &ref = sp.pInputAttachments[j];
        uint8_t where = VKP_SLOT_UNUSED;
        if (ref.attachment != VK_ATTACHMENT_UNUSED) {
            where = VKP_SLOT_FROM_MEMORY;
            const int32_t slot = vkp_tile_pass_find_color(tp, ref.attachment);
            // Depth is tested first, then the colour slots; anything else that is referenced stays
            // marked as read from memory.
            if (tp->depth.entry.valid && tp->depth.attachment == ref.attachment)
                where = VKP_SLOT_DEPTH_STENCIL;
            else if (slot >= 0 &&
                     vkp_format_is_color_renderable(b->attachments[ref.attachment].entry.format))
                where = (uint8_t)slot;
            b->attachments[ref.attachment].subpass_layout = ref.layout;
        }
        if (j < 8)
            out.input_slot[j] = where;
    }

    // Three kinds of dependency leave a record: from outside into s, from an earlier tile pass
    // into s, and from s to the outside. With subpasses 0 and 1 in tile pass 0 and 2 in tile pass
    // 1, the dependency 0 to 1 adds nothing, while 1 to 2 makes tile pass 1 wait for tile pass 0.
    for (uint32_t i = 0; i < info->dependencyCount; ++i) {
        const VkSubpassDependency &dep = info->pDependencies[i];
        const uint32_t src = vkp_stage_bits(dep.srcStageMask, VKP_STAGE_SOURCE);
        const uint32_t dst = vkp_stage_bits(dep.dstStageMask, VKP_STAGE_DESTINATION);
        int status = VKP_OK;
        if (dep.dstSubpass == s && dep.srcSubpass == VK_SUBPASS_EXTERNAL)
            vkp_tile_pass_add_external_wait(tp, src, dst);
        else if (dep.dstSubpass == s && dep.srcSubpass < s &&
                 b->pass->subpasses[dep.srcSubpass].tile_pass < tp->index)
            status = vkp_tile_pass_add_wait(tp, b->pass->subpasses[dep.srcSubpass].tile_pass,
                                            src, dst);
        else if (dep.srcSubpass == s && dep.dstSubpass == VK_SUBPASS_EXTERNAL)
            vkp_tile_pass_add_external_signal(tp, src, dst);
        if (status != VKP_OK)
            return status;
    }

    // Brings the tracked layouts up to date. An attachment that starts UNDEFINED and goes to
    // COLOR_ATTACHMENT_OPTIMAL in subpass 0 gets a first-use record there; a move to
    // SHADER_READ_ONLY_OPTIMAL in subpass 1 only changes current_layout.
    for (uint32_t a = 0; a < info->attachmentCount; ++a) {
        attachment_state &w = b->attachments[a];
        if (w.subpass_layout == VK_IMAGE_LAYOUT_UNDEFINED)
            continue;
        w.used = 1;
        if (w.subpass_layout == w.current_layout)
            continue;
        if (w.current_layout == VK_IMAGE_LAYOUT_UNDEFINED ||
            w.current_layout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR) {
            const uint32_t kind = attachment_layout_kind(w.subpass_layout)
                                      ? VKP_FIRST_USE_ATTACHMENT : VKP_FIRST_USE_OTHER;
            const int status = vkp_tile_pass_add_first_use(tp, a, kind);
            if (status != VKP_OK)
                return status;
        }
        w.current_layout = w.subpass_layout;
    }
    // Each subpass of the tile pass writes the same value, because the window stops where the view
    // mask changes.
    tp->view_mask = b->subpasses[s].view_mask;
    return VKP_OK;
}

/* Forms the tile pass that starts at s0; *next is the first subpass after
 * it. */
VkResult form_tile_pass(builder *b, uint32_t s0, uint32_t *next)
{
    const VkRenderPassCreateInfo *info = b->info;
    // Zeroing is not enough, since 0 is a valid attachment index; each slot is marked free
    // explicitly.
    window w = {};
    for (window_slot &slot : w.colors)
        slot.attachment = VKP_NO_ATTACHMENT;
    w.depth.attachment = VKP_NO_ATTACHMENT;

    // A subpass without colour and depth attachments skips the window, so the tile pass consists
    // of s0 alone and has no slots to decide.
    if (b->subpasses[s0].samples != 0) {
        bool alias_taken = false;
        for (uint32_t k = s0; k < info->subpassCount; ++k) {
            bool fails = false;
            if (!window_admits(b, w, s0, k, &alias_taken, &fails)) {
                if (fails)
                    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
                break;
            }
            window_take(b, &w, k);
            // Looks one subpass ahead: the run ends where the sample count or the view mask
            // differs from that of s0, or where the next subpass has no attachments.
            if (k + 1 >= info->subpassCount || b->subpasses[k + 1].samples == 0 ||
                b->subpasses[k + 1].samples != b->subpasses[s0].samples ||
                b->subpasses[k + 1].view_mask != b->subpasses[s0].view_mask)
                break;
        }
    }

    /* The pass reaches as far as the slots that start with it are used. */
    uint32_t v = s0;
    // The window is only a candidate. It is kept beyond s0 if some slot used in s0 is used again
    // later, and then reaches to the furthest last use of any shared slot.
    bool spans_from_start = false;
    uint32_t furthest = s0;
    // Slots used by a single subpass give no reason to extend. With slots spanning 0..1 and 1..3
    // the pass covers 0..3; with 0..0 and 1..3 it covers only subpass 0, and the next pass starts
    // at 1.
    auto consider = [&](const window_slot &slot) {
        if (slot.attachment == VKP_NO_ATTACHMENT || slot.first >= slot.last)
            return;
        spans_from_start = spans_from_start || slot.first == s0;
        if (slot.last > furthest)
            furthest = slot.last;
    };
    for (uint32_t i = 0; i < w.color_count; ++i)
        consider(w.colors[i]);
    consider(w.depth);
    if (spans_from_start)
        v = furthest;

    // Must come before the fill loop, which copies these load and store states into the tile pass.
    for (uint32_t i = 0; i < w.color_count; ++i)
        decide_slot(b, &w.colors[i], v, false);
    decide_slot(b, &w.depth, v, true);

    vkp_render_pass *pass = b->pass;
    // One record was allocated per subpass and each tile pass takes at least one, so the index
    // stays in range. A record left half filled by an error return is still destroyed, as
    // vkp_render_pass_term goes by capacity and not by this count.
    vkp_tile_pass *tp = &pass->tile_passes[pass->tile_pass_count];
    if (vkp_tile_pass_init(tp, b->device, b->object, pass->tile_pass_count) != VKP_OK)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Ascending order matters: the tracked layouts carry over from one subpass to the next, and
    // waits look up the tile pass of earlier subpasses.
    for (uint32_t s = s0; s <= v; ++s) {
        const int status = fill_subpass(b, tp, s);
        if (status != VKP_OK)
            return vkp_result_from_status(status);
    }

    // Set if depth is read as input after its last write in the tile pass. The search runs
    // backwards and a writing subpass stops it, even one that reads depth as well.
    uint8_t depth_input = 0;
    // Visits v down to s0; comparing before the decrement keeps the unsigned counter from wrapping
    // when s0 is 0.
    for (uint32_t s = v + 1; s-- > s0;) {
        const vkp_subpass_info &si = pass->subpasses[s];
        if (si.depth_written)
            break;
        const uint32_t inputs = info->pSubpasses[s].inputAttachmentCount;
        bool reads_depth = false;
        for (uint32_t j = 0; j < inputs && j < 8; ++j)
            reads_depth = reads_depth || si.input_slot[j] == VKP_SLOT_DEPTH_STENCIL;
        if (reads_depth) {
            depth_input = 1;
            break;
        }
    }
    const int status = vkp_tile_pass_finish(tp, depth_input);
    if (status != VKP_OK)
        return vkp_result_from_status(status);
    pass->tile_pass_count++;
    *next = v + 1;
    return VK_SUCCESS;
}

// Compares the layout each used attachment was left in with its finalLayout and records what the
// end of the render pass has to do.
void set_end_flags(builder *b)
{
    static const VkImageLayout group[] = {
        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
    };
    // Changes that stay within the group raise no conversion flag. From COLOR_ATTACHMENT_OPTIMAL
    // to PRESENT_SRC_KHR only the present flag is set; from COLOR_ATTACHMENT_OPTIMAL to GENERAL
    // only the conversion flag is.
    auto in_group = [](VkImageLayout l) {
        for (VkImageLayout g : group)
            if (g == l)
                return true;
        return false;
    };
    for (uint32_t a = 0; a < b->info->attachmentCount; ++a) {
        const attachment_state &w = b->attachments[a];
        if (!w.used)
            continue;
        const VkImageLayout last = w.current_layout;
        const VkImageLayout final_layout = b->info->pAttachments[a].finalLayout;
        if (last != VK_IMAGE_LAYOUT_PRESENT_SRC_KHR &&
            final_layout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR)
            b->pass->present_flags[a] = 1;
        if (in_group(last) && !in_group(final_layout))
            b->pass->end_conversion_flags[a] = 1;
    }
}

// Does the whole analysis: per-attachment and per-subpass facts first, then the pass's own arrays,
// then the tile passes, then the end flags. On failure it returns at once; working arrays are left
// to free_working and the pass's arrays to vkp_render_pass_term.
VkResult build(builder *b)
{
    const VkRenderPassCreateInfo *info = b->info;
    vkp_render_pass *pass = b->pass;
    const vkp_host_allocator *o = b->object;
    // Comes first because vkp_render_pass_term frees through this copy, also after a failure
    // further down.
    pass->allocator = *o;

    b->attachments = working_array(b, info->attachmentCount, b->local_attachments, 0);
    if (!b->attachments)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    for (uint32_t a = 0; a < info->attachmentCount; ++a) {
        const VkAttachmentDescription &d = info->pAttachments[a];
        attachment_state &w = b->attachments[a];
        w.entry.samples = d.samples;
        w.entry.format = vkp_format_from_vk(d.format);
        w.current_layout = d.initialLayout;
        w.depth_read_only = w.stencil_read_only = 1;
    }

    b->subpasses = working_array(b, info->subpassCount, b->local_subpasses, 1);
    if (!b->subpasses)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    if (info->subpassCount <= VKPP_LOCAL_ENTRIES) {
        b->load_memo = b->local_memo;
    } else {
        // Two memos of two bytes per subpass. For 20 subpasses that is 80 bytes: 0 to 39 for load,
        // 40 to 79 for store.
        b->allocated[2] = b->command->pfnAllocation(b->command->pUserData,
                                                    4 * (size_t)info->subpassCount, 4,
                                                    b->command->scope);
        b->load_memo = static_cast<uint8_t *>(b->allocated[2]);
        if (!b->load_memo)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    b->store_memo = b->load_memo + 2 * info->subpassCount;
    // Every subpass is taken as a root until a dependency from another subpass shows otherwise.
    // The range test on dstSubpass guards the write into the array.
    for (uint32_t s = 0; s < info->subpassCount; ++s)
        b->subpasses[s].root = 1;
    for (uint32_t i = 0; i < info->dependencyCount; ++i) {
        const VkSubpassDependency &dep = info->pDependencies[i];
        if (dep.srcSubpass != dep.dstSubpass && dep.srcSubpass != VK_SUBPASS_EXTERNAL &&
            dep.dstSubpass != VK_SUBPASS_EXTERNAL && dep.dstSubpass < info->subpassCount)
            b->subpasses[dep.dstSubpass].root = 0;
    }
    /* Multiview: each subpass draws into the framebuffer layers its view
     * mask names. Correlation masks are hints only. */
    const auto *multiview = static_cast<const VkRenderPassMultiviewCreateInfoKHR *>(
        vkp_chain_find(info->pNext, VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO_KHR));
    if (multiview && multiview->subpassCount) {
        /* Never read past the application's array nor keep a view the
         * per-view records cannot hold. */
        if (multiview->subpassCount != info->subpassCount || !multiview->pViewMasks)
            return VK_ERROR_INITIALIZATION_FAILED;
        for (uint32_t s = 0; s < info->subpassCount; ++s) {
            const uint32_t mask = multiview->pViewMasks[s];
            if (mask >> VKP_MULTIVIEW_VIEWS)
                return VK_ERROR_INITIALIZATION_FAILED;
            b->subpasses[s].view_mask = (uint8_t)mask;
        }
    }
    for (uint32_t s = 0; s < info->subpassCount; ++s) {
        const VkSubpassDescription &sp = info->pSubpasses[s];
        subpass_state &w = b->subpasses[s];
        // The test for VK_ATTACHMENT_UNUSED has to come before the lookup, as that value is no
        // index into pAttachments.
        auto alias = [&](uint32_t a) {
            if (a != VK_ATTACHMENT_UNUSED &&
                (info->pAttachments[a].flags & VK_ATTACHMENT_DESCRIPTION_MAY_ALIAS_BIT))
                w.aliasing = 1;
        };
        for (uint32_t j = 0; j < sp.inputAttachmentCount; ++j)
            alias(sp.pInputAttachments[j].attachment);
        for (uint32_t j = 0; j < sp.colorAttachmentCount; ++j) {
            const uint32_t a = sp.pColorAttachments[j].attachment;
            if (a != VK_ATTACHMENT_UNUSED)
                w.samples = info->pAttachments[a].samples;
            alias(a);
            if (sp.pResolveAttachments)
                alias(sp.pResolveAttachments[j].attachment);
        }
        // Also covers depth-only subpasses, which would otherwise keep a sample count of 0 and be
        // left out of every window.
        if (sp.pDepthStencilAttachment &&
            sp.pDepthStencilAttachment->attachment != VK_ATTACHMENT_UNUSED) {
            w.samples = info->pAttachments[sp.pDepthStencilAttachment->attachment].samples;
            alias(sp.pDepthStencilAttachment->attachment);
        }
    }

    // From here on memory comes from the object allocator, because these arrays live as long as
    // the render pass.
    pass->subpasses = static_cast<vkp_subpass_info *>(o->pfnAllocation(
        o->pUserData, sizeof(vkp_subpass_info) * info->subpassCount, 4, o->scope));
    if (!pass->subpasses)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    memset(pass->subpasses, 0, sizeof(vkp_subpass_info) * info->subpassCount);
    // Each count is set only after its array exists: vkp_render_pass_term takes a count other than
    // 0 as the sign that there is something to free.
    pass->subpass_count = info->subpassCount;
    pass->tile_passes = static_cast<vkp_tile_pass *>(o->pfnAllocation(
        o->pUserData, sizeof(vkp_tile_pass) * info->subpassCount, 8, o->scope));
    if (!pass->tile_passes)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // All records are constructed before the capacity is set, since a later failure makes
    // vkp_render_pass_term destroy every one of them.
    for (uint32_t s = 0; s < info->subpassCount; ++s)
        vkp_tile_pass_construct(&pass->tile_passes[s]);
    pass->tile_pass_capacity = info->subpassCount;
    // With no attachments both flag arrays stay unallocated and their counts stay 0.
    if (info->attachmentCount) {
        pass->end_conversion_flags = static_cast<uint8_t *>(
            o->pfnAllocation(o->pUserData, info->attachmentCount, 1, o->scope));
        if (!pass->end_conversion_flags)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        memset(pass->end_conversion_flags, 0, info->attachmentCount);
        pass->end_conversion_flag_count = info->attachmentCount;
        pass->present_flags = static_cast<uint8_t *>(
            o->pfnAllocation(o->pUserData, info->attachmentCount, 1, o->scope));
        if (!pass->present_flags)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        memset(pass->present_flags, 0, info->attachmentCount);
        pass->present_flag_count = info->attachmentCount;
    }

    mark_read_only_depth(b);
    // Each call takes over at least subpass s0 and moves s0 past the last one it took, so the
    // subpasses are split into consecutive runs without gaps and the loop ends.
    for (uint32_t s0 = 0; s0 < info->subpassCount;) {
        const VkResult result = form_tile_pass(b, s0, &s0);
        if (result != VK_SUCCESS)
            return result;
    }
    set_end_flags(b);
    return VK_SUCCESS;
}

} // namespace

// Fills pass from info. On failure the arrays already allocated stay in pass and the caller has to
// run vkp_render_pass_term, so the counts in pass must be 0 on entry.
VkResult vkp_render_pass_build(vkp_render_pass *pass, vkp_device *device,
                               const VkRenderPassCreateInfo *info,
                               const vkp_host_allocator *object_allocator,
                               const vkp_host_allocator *command_allocator)
{
    /* The working state lives in this call; only arrays beyond 16 entries
     * come from the command allocator. */
    builder state;
    builder *b = &state;
    // Clears the allocated list as well, which free_working depends on if build returns early.
    memset(static_cast<void *>(b), 0, sizeof(*b));
    b->info = info;
    b->pass = pass;
    b->device = device;
    b->object = object_allocator;
    b->command = command_allocator;
    const VkResult result = build(b);
    free_working(b);
    return result;
}

// Frees what the pass owns but not the pass object itself, and copes with a partly built one by
// checking each count.
void vkp_render_pass_term(vkp_render_pass *pass)
{
    const vkp_host_allocator &a = pass->allocator;
    if (pass->tile_pass_capacity != 0) {
        // Goes by capacity, not by the number of tile passes formed, because every record was
        // constructed.
        for (uint64_t i = 0; i < pass->tile_pass_capacity; ++i)
            vkp_tile_pass_destroy(&pass->tile_passes[i]);
        a.pfnFree(a.pUserData, pass->tile_passes);
    }
    if (pass->subpass_count != 0)
        a.pfnFree(a.pUserData, pass->subpasses);
    if (pass->present_flag_count != 0)
        a.pfnFree(a.pUserData, pass->present_flags);
    if (pass->end_conversion_flag_count != 0)
        a.pfnFree(a.pUserData, pass->end_conversion_flags);
    // With pointers and counts reset, a second call finds nothing to free.
    pass->tile_passes = nullptr;
    pass->subpasses = nullptr;
    pass->present_flags = pass->end_conversion_flags = nullptr;
    pass->tile_pass_capacity = pass->subpass_count = 0;
    pass->present_flag_count = pass->end_conversion_flag_count = 0;
}

// Returns 1 if no subpass from the given one to the end of its tile pass writes depth. If a tile
// pass covers subpasses 1 to 3 and only 2 writes depth, the answer is 0 from 1 or 2 and 1 from 3.
// An index past the end gives 1.
uint32_t vkp_render_pass_depth_unwritten_from(const vkp_render_pass *pass, uint32_t subpass)
{
    if (subpass >= pass->subpass_count)
        return 1;
    const uint32_t tile_pass = pass->subpasses[subpass].tile_pass;
    for (uint64_t s = subpass; s < pass->subpass_count; ++s) {
        const vkp_subpass_info &si = pass->subpasses[s];
        // Subpasses of a tile pass are consecutive, so the first one with another index ends the
        // search.
        if (si.tile_pass != tile_pass)
            break;
        if (si.has_depth && si.depth_written)
            return 0;
    }
    return 1;
}

// Looks up the prepared records for one subpass. The index is not checked and must be below
// subpass_count; out->subpass points into the render pass and is valid only as long as that is.
int vkp_render_pass_continuation(const vkp_render_pass *render_pass, uint32_t subpass,
                                 vkp_continuation *out)
{
    const vkp_subpass_info &si = render_pass->subpasses[subpass];
    const vkp_tile_pass &tp = render_pass->tile_passes[si.tile_pass];
    out->subpass = &si;
    out->request = tp.continuation_request;
    out->view_mask = tp.view_mask;
    // Without multiview the mask is 0 and one view is drawn; a mask of 0b101 gives 2.
    out->view_count = tp.view_mask ? (uint32_t)__builtin_popcount(tp.view_mask) : 1;
    return VKP_OK;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateRenderPass(VkDevice device,
                                                  const VkRenderPassCreateInfo *pCreateInfo,
                                                  const VkAllocationCallbacks *pAllocator,
                                                  VkRenderPass *pRenderPass)
{
    vkp_device *dev = vkp_device_from_handle(device);
    vkp_host_allocator object;
    auto *pass = static_cast<vkp_render_pass *>(
        vkp_object_alloc(device, pAllocator, sizeof(vkp_render_pass), VKP_KIND_RENDER_PASS, &object));
    if (!pass)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Used for the working arrays only, which are gone again before this call returns.
    const vkp_host_allocator command = vkp_choose_allocator(&dev->context.objectAllocator,
                                                            pAllocator,
                                                            VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    pass->allocator.scope = (VkSystemAllocationScope)VKPP_SCOPE_UNSET;
    const VkResult result = vkp_render_pass_build(pass, dev, pCreateInfo, &object, &command);
    if (result != VK_SUCCESS) {
        // The arrays go first, through the allocator copy inside the pass, then the object itself;
        // pRenderPass is not written on this path.
        vkp_render_pass_term(pass);
        object.pfnFree(object.pUserData, pass);
        return result;
    }
    *pRenderPass = reinterpret_cast<VkRenderPass>(pass);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyRenderPass(VkDevice device, VkRenderPass renderPass,
                                               const VkAllocationCallbacks *pAllocator)
{
    (void)device;
    (void)pAllocator; /* freed through the callbacks it was made with */
    if (renderPass == VK_NULL_HANDLE)
        return;
    vkp_render_pass *pass = vkp_render_pass_from_handle(renderPass);
    // Copied by value, because the allocator is stored inside the memory that the last line frees.
    const vkp_host_allocator a = pass->allocator;
    vkp_render_pass_term(pass);
    a.pfnFree(a.pUserData, pass);
}

VKP_EXPORT void VKAPI_CALL vkGetRenderAreaGranularity(VkDevice device, VkRenderPass renderPass,
                                                      VkExtent2D *pGranularity)
{
    (void)device;
    (void)renderPass;
    // The same 32 by 32 area is reported for every render pass, whatever its formats or sample
    // counts.
    pGranularity->width = 32;
    pGranularity->height = 32;
}
