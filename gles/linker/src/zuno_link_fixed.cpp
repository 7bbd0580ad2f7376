/* The fixed-function template program, the varying slot tables of the
 * fixed-function vertex keys and the texture units' sampler uniforms. */
#include <string.h>

#include "gles/linker/src/zuno_link_fixed.h"

// Builds the fixed tables that the fixed-function pipeline needs in place of a real program link:
// a two-stage template program, a varying slot table for one vertex key, and sampler records for
// the texture units. The template is filled in place and allocates nothing here, while the other
// two builders take context-heap memory and hand it to the caller, returning 2 when it runs out.
// The template and the slot table share the position and point size locations, so both must change
// together.
enum : uint32_t {
    LINKP_FIXED_FORMAT_HALF = 0xc7000,  /* one 16-bit float */
    LINKP_FIXED_FORMAT_HALF4 = 0xdf000, /* a vec4 of 16-bit floats */
    LINKP_FIXED_FORMAT_FLOAT4 = 0xbf000,
    LINKP_FIXED_FORMAT_POSITION = 0x5e000,
    LINKP_FIXED_FORMAT_EMPTY = 0x5f0e7,
    LINKP_FIXED_POSITION_LOCATION = 13,
    LINKP_FIXED_POINT_SIZE_LOCATION = 14,
    LINKP_FIXED_FIRST_UNIT_LOCATION = 5,
};

void link_noop_destroy(cutils_refcount *ref)
{
    (void)ref;
}

// Clears the whole descriptor before setting its few nonzero bytes, so whatever the buffer held
// earlier does not survive. The uniform buffer count passed in has to match the stage's
// uniform_buffer_count.
static void linkp_fixed_descriptor(uint8_t *d, uint32_t uniform_buffers)
{
    memset(d, 0, LINK_DESCRIPTOR_SIZE);
    d[8] = 8;   /* first resource table */
    d[10] = 8;  /* second resource table */
    d[12] = LINK_FIXED_INPUTS;
    d[14] = LINK_FIXED_SLOTS;
    d[16] = (uint8_t)uniform_buffers;
    d[17] = 2;
}

// The stages, entries and blocks are wired up with pointers into this same record, so it must stay
// at its address afterwards; a byte copy would still point into the original.
link_fixed_template *link_fixed_template_init(link_fixed_template *fixed)
{
    link_program &program = fixed->program;
    /* Two references whose last release does nothing: the template is
     * freed with the state that embeds it. */
    cutils_refcount_init(&program.ref, link_noop_destroy);
    cutils_refcount_retain(&program.ref);
    program.stage_mask = (1u << LINK_SLOT_VERTEX) | (1u << LINK_SLOT_FRAGMENT);
    program.fragment_varying_layout = { LINKP_FIXED_POINT_SIZE_LOCATION, 2, LINKP_FIXED_POSITION_LOCATION };
    uint8_t *descriptors[2] = { fixed->descriptors.vertex, fixed->descriptors.fragment };
    for (uint32_t which = 0; which < 2; ++which) {
        // The template's own arrays are indexed by 0 and 1, but program.stages is indexed by link
        // slot, hence the translation.
        const uint32_t slot = which == LINK_FIXED_VERTEX ? LINK_SLOT_VERTEX : LINK_SLOT_FRAGMENT;
        link_stage &stage = fixed->stages[which];
        link_stage_init(&stage, slot);
        link_stage_variant &variant = fixed->variants[which];
        variant.storage_offset = 1;
        variant.storage_size = 2;
        variant.uniform_registers = 64;
        fixed->blocks[which].cpu = descriptors[which];
        fixed->blocks[which].size = LINK_DESCRIPTOR_SIZE;
        fixed->entries[which] = {};
        fixed->entries[which].variant = &variant;
        fixed->entries[which].block = &fixed->blocks[which];
        stage.entries = &fixed->entries[which];
        stage.variants = &variant;
        stage.blocks = &fixed->blocks[which];
        stage.entry_count = stage.variant_count = stage.block_count = 1;
        stage.table_size_a = stage.table_size_b = 8;
        program.stages[slot] = &stage;
    }
    link_stage &vertex = fixed->stages[LINK_FIXED_VERTEX];
    vertex.input_slots.count = LINK_FIXED_INPUTS;
    vertex.input_locations = LINK_FIXED_INPUTS;
    fixed->vertex_buffer_sizes[0] = 3328;
    vertex.uniform_buffer_sizes = fixed->vertex_buffer_sizes;
    vertex.uniform_buffer_count = 1;
    link_stage &fragment = fixed->stages[LINK_FIXED_FRAGMENT];
    // Buffer 0 is counted although its size is 0, which keeps the buffer of size 320 at index 1.
    fixed->fragment_buffer_sizes[0] = 0;
    fixed->fragment_buffer_sizes[1] = 320;
    fragment.uniform_buffer_sizes = fixed->fragment_buffer_sizes;
    fragment.uniform_buffer_count = 2;
    linkp_fixed_descriptor(fixed->descriptors.vertex, 1);
    linkp_fixed_descriptor(fixed->descriptors.fragment, 2);
    return fixed;
}

// Overwrites the table without freeing words from an earlier build, so release those first. On
// failure the table stays zeroed, with null words and a count of 0.
int link_fixed_varying_slots_build(cctx_context *ctx, link_fixed_varying_slots *table, link_fixed_vertex_key key)
{
    memset(table, 0, sizeof(*table));
    uint64_t *words = static_cast<uint64_t *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(uint64_t) * LINK_FIXED_SLOTS));
    if (!words)
        return 2;
    // The heap block is not cleared, so each location starts as an empty word; those the key does
    // not select, and locations 15 and 16, keep it.
    for (uint32_t l = 0; l < LINK_FIXED_SLOTS; ++l)
        words[l] = link_remap_word(1, LINKP_FIXED_FORMAT_EMPTY, 0);
    /* Storage entry 1 holds the general varyings one after another. */
    uint32_t b;
    // b is the next free byte in storage entry 1. Two-sided colours fill locations 3 and 4 and
    // leave 2 empty; otherwise one colour takes location 2.
    if (key.flags & LINK_FIXED_KEY_TWO_SIDED) {
        words[3] = link_remap_word(1, LINKP_FIXED_FORMAT_HALF4, 0);
        words[4] = link_remap_word(1, LINKP_FIXED_FORMAT_HALF4, 8);
        b = 16;
    } else {
        words[2] = link_remap_word(1, LINKP_FIXED_FORMAT_HALF4, 0);
        b = 8;
    }
    // Units are packed by offset but keep their own location. With one colour and unit_mask 5,
    // unit 0 gets location 5 at offset 8 and unit 2 gets location 7 at offset 24, leaving b at 40.
    for (uint32_t unit = 0; unit < LINK_FIXED_UNITS; ++unit)
        if (key.unit_mask & (1u << unit)) {
            words[LINKP_FIXED_FIRST_UNIT_LOCATION + unit] = link_remap_word(1, LINKP_FIXED_FORMAT_FLOAT4, b);
            b += 16;
        }
    // The two-byte values go last, so the vectors before them stay at multiples of 8. In the
    // example above, fog lands at 40 and the final size is 42.
    if (key.flags & LINK_FIXED_KEY_FOG) {
        words[1] = link_remap_word(1, LINKP_FIXED_FORMAT_HALF, b);
        b += 2;
    }
    if (key.flags & LINK_FIXED_KEY_CLIP) {
        words[0] = link_remap_word(1, LINKP_FIXED_FORMAT_HALF, b);
        b += 2;
    }
    words[LINKP_FIXED_POSITION_LOCATION] = link_remap_word(0, LINKP_FIXED_FORMAT_POSITION, 0);
    table->storage[0] = { 0, 16, 0, { 0, 0, 0 } };
    // Takes b as the entry's size, so anything added to the general varyings must be placed before
    // this line.
    table->storage[1] = { 2, b, 0, { 0, 0, 0 } };
    table->storage_count = 2;
    if (key.flags & LINK_FIXED_KEY_POINT_SIZE) {
        words[LINKP_FIXED_POINT_SIZE_LOCATION] = link_remap_word(2, LINKP_FIXED_FORMAT_HALF, 0);
        table->storage[2] = { 1, 2, 0, { 0, 0, 0 } };
        table->storage_count = 3;
    }
    table->count = LINK_FIXED_SLOTS;
    table->words = words;
    return 0;
}

int link_fixed_sampler_uniforms_create(cctx_context *ctx, link_location_entry **records,
                                       link_sampler_record **entries)
{
    *records = nullptr;
    *entries = nullptr;
    link_location_entry *r = static_cast<link_location_entry *>(
        linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_location_entry) * LINK_FIXED_UNITS));
    link_sampler_record *e = static_cast<link_sampler_record *>(
        linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_sampler_record) * 2 * LINK_FIXED_UNITS));
    // One allocation may have succeeded without the other, so both are released; the outputs were
    // nulled on entry and stay null.
    if (!r || !e) {
        cmem_heap_free(r);
        cmem_heap_free(e);
        return 2;
    }
    memset(r, 0, sizeof(link_location_entry) * LINK_FIXED_UNITS);
    memset(e, 0, sizeof(link_sampler_record) * 2 * LINK_FIXED_UNITS);
    for (uint32_t unit = 0; unit < LINK_FIXED_UNITS; ++unit) {
        // The first eight entries serve the vertex stage and the last eight the fragment stage:
        // unit 3 uses e[3] and e[11], both with slot 3, under location 3.
        e[unit].slot = unit;
        e[LINK_FIXED_UNITS + unit].slot = unit;
        r[unit].entry_kind = LINK_ENTRY_SAMPLER;
        link_location_entry_set_stage(&r[unit], LINK_SLOT_VERTEX, &e[unit]);
        link_location_entry_set_stage(&r[unit], LINK_SLOT_FRAGMENT, &e[LINK_FIXED_UNITS + unit]);
        r[unit].location = (int32_t)unit;
    }
    *records = r;
    *entries = e;
    return 0;
}
