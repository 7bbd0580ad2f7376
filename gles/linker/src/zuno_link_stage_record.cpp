/* Stage records: what the job builder reads of one stage of a program
 * instance. The variant table points at the stage's uploaded descriptors,
 * the resource layout at the instance's own storage (host block, block
 * bindings, storage-block table), so a uniform stored through the
 * instance is what the next job copies. The GL layer keeps the record in
 * step with the storage through link_program_instance_refresh_stages. */
#include <string.h>

#include "gles/linker/src/zuno_link_attributes.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_descriptor.h"
#include "gles/linker/src/zuno_link_variant.h"

namespace {

/* Relocation sources of the driver's inline values: 16-bit and 32-bit. */
constexpr uint32_t PUSH_INLINE_16 = 0xFFFFFFFEu;
constexpr uint32_t PUSH_INLINE_32 = 0xFFFFFFFFu;

/* The register-mapped uniforms of one binary: each relocation copies a
 * uniform range (or an inline constant) into the push words. */
void fill_push_entries(const link_stage_variant *v, link_push_entry *out)
{
    for (uint32_t i = 0; i < v->relocation_count; ++i) {
        const link_relocation &r = v->relocations[i];
        link_push_entry &e = out[i];
        e.source = r.buffer == -2 ? PUSH_INLINE_16 : r.buffer == -1 ? PUSH_INLINE_32 : (uint32_t)r.buffer;
        e.source_offset = r.offset;
        e.destination = r.register_offset;
        e.length = r.size;
    }
}

/* The variants draws select from, then the stage's pilot (when it has
 * one) as its pre-job: the pilot never runs as the stage's code, and a
 * pilotee is selected by its other bits (draw keys never name pilots). */
/* Whether a descriptor names a program (first or second). */
bool names_code(const link_descriptor_block &block)
{
    uint64_t first = 0, second = 0;
    if (!block.cpu || block.size < 64)
        return false;
    memcpy(&first, block.cpu, sizeof(first));
    memcpy(&second, block.cpu + 56, sizeof(second));
    return first || second;
}

int fill_variants(cctx_context *ctx, const link_stage *stage, link_stage_record *rec)
{
    uint64_t pushes = 0;
    for (uint64_t i = 0; i < stage->entry_count; ++i)
        pushes += stage->entries[i].variant->relocation_count;
    link_variant *variants = linkp_zeroed<link_variant>(ctx, stage->entry_count);
    link_push_entry *push = pushes ? linkp_zeroed<link_push_entry>(ctx, pushes) : nullptr;
    if ((stage->entry_count && !variants) || (pushes && !push)) {
        cmem_heap_free(variants);
        cmem_heap_free(push);
        return 2;
    }
    uint64_t used = 0, selectable = 0;
    const link_variant_entry *pilot = nullptr;
    /* Pass 0 lays out the selectable variants, pass 1 the pilot last, so
     * the push entries stay one array in variant order. */
    for (int pass = 0; pass < 2; ++pass)
        for (uint64_t i = 0; i < stage->entry_count; ++i) {
            const link_variant_entry &entry = stage->entries[i];
            if ((entry.aux != 0) != (pass == 1) || (pass == 1 && pilot))
                continue;
            if (pass == 1)
                pilot = &entry;
            const link_stage_variant *v = entry.variant;
            link_variant &out = variants[pass == 0 ? selectable++ : selectable];
            out.key = entry.variant_flags & ~LINK_PILOTEE_BITS;
            out.flags = v->binary_flags;
            /* A binary without code has no descriptor a job could name,
             * unless its descriptor names its group's other half (a
             * varying half with nothing left to compute: its draws run
             * the position half alone). */
            out.shader = entry.block && (v->code_address || names_code(*entry.block)) ? entry.block->cpu : nullptr;
            out.sizes[0] = v->storage_offset;
            out.sizes[1] = v->storage_size;
            out.sizes[2] = v->stage_parameter;
            out.push_size = (uint32_t)v->uniform_register_bytes;
            out.push_count = v->relocation_count;
            out.push_layout = v->relocation_count ? push + used : nullptr;
            if (v->relocation_count)
                fill_push_entries(v, push + used);
            used += v->relocation_count;
            for (uint32_t t = 0; t < 4; ++t) {
                out.target_kind[t] = v->rt_formats[t];
                out.target_word[t] = v->rt_returns[t];
            }
        }
    rec->variants.count = (uint32_t)selectable;
    rec->variants.variants = variants;
    if (pilot)
        rec->prejob = &variants[selectable];
    return 0;
}

/* The host-block word (8-byte aligned, inside the block) that holds the
 * value of the uniform at map index `at` for stage `s`, or -1. */
int32_t host_word(const link_program *program, uint32_t s, const link_stage_storage *g, int32_t at, uint64_t words)
{
    if (at < 0 || !program->summary)
        return -1;
    const link_resource_table *uniforms = link_summary_table(program->summary, LINK_TABLE_UNIFORMS);
    if (!uniforms || (uint64_t)at >= uniforms->location_count)
        return -1;
    const link_uniform_record *r = static_cast<const link_uniform_record *>(uniforms->locations[at].stage_records[s]);
    if (!r || r->buffer >= g->host_buffer_count)
        return -1;
    const uint64_t byte = (uint64_t)g->host_buffers[r->buffer].offset + r->offset;
    if (byte % 8u || byte + 8u * words > g->host_block_size)
        return -1;
    return (int32_t)(byte / 8u);
}

/* A stage whose pilot fills its push block: the pre-job bits and the word
 * through which the pilot finds the block. A pilot without that word
 * cannot run; the pre-job builder then refuses the stage's jobs. */
void fill_pilot(const link_program *program, uint32_t s, const link_stage_storage *g, link_stage_record *rec)
{
    static const struct {
        uint32_t stage, flags, flags2;
        const char *pointer;
    } pilots[] = {
        { LINK_SLOT_VERTEX, LINK_STAGE_VERTEX_PREJOB | LINK_STAGE_VERTEX_PUSH, 0, "gl_zuno_rmu_data_area_ptr_vert" },
        { LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB | LINK_STAGE_POINT_PUSH, LINK_STAGE_SHADER_PREJOB,
          "gl_zuno_rmu_data_area_ptr_frag" },
        { LINK_SLOT_COMPUTE, LINK_STAGE_COMPUTE_PREJOB | LINK_STAGE_COMPUTE_PUSH, 0, "gl_zuno_rmu_data_area_ptr_comp" },
    };
    rec->prejob_block_word = -1;
    if (!rec->prejob)
        return;
    for (const auto &p : pilots) {
        if (p.stage != s)
            continue;
        rec->flags |= p.flags;
        rec->flags2 |= p.flags2;
        const link_resource_table *uniforms =
            program->summary ? link_summary_table(program->summary, LINK_TABLE_UNIFORMS) : nullptr;
        if (uniforms)
            rec->prejob_block_word =
                host_word(program, s, g, link_symbols_map_index(uniforms->symbols, uniforms->symbol_count, p.pointer), 1);
        return;
    }
    /* A pilot of a stage that has no pre-job: nothing would run it, and
     * its pilotees cannot run without it. */
    link_variant *variants = const_cast<link_variant *>(rec->variants.variants);
    for (uint32_t i = 0; i < rec->variants.count; ++i)
        variants[i].shader = nullptr;
}

/* Where the storage-block address table lives in the host block, in
 * 8-byte words, or -1. */
int32_t storage_table_word(const link_program *program, uint32_t s, const link_stage_storage *g)
{
    uint32_t entries = 0;
    for (uint32_t i = 0; i < g->storage_binding_count; ++i)
        entries = g->storage_bindings[i].index + 1u > entries ? g->storage_bindings[i].index + 1u : entries;
    return g->storage_builtin_location < 0 ? -1 : host_word(program, s, g, g->storage_builtin_location, 2ull * entries);
}

/* The counter buffers the stage reaches and where its counter table
 * lives: 0, or 3 when the stage's code reads a table the draw path cannot
 * write (outside the host block, or not on 8-byte words). */
int fill_counters(const link_program *program, uint32_t s, const link_stage_storage *g, link_resource_layout *l)
{
    l->counter_builtin_base = -1;
    link_resource_summary *summary = program->summary;
    if (!summary || g->atomic_builtin_location < 0)
        return 0;
    for (uint32_t i = 0; i < summary->atomic_buffer_count; ++i) {
        const link_atomic_buffer &b = summary->atomic_buffers[i];
        if ((b.stage_mask & (1u << s)) && b.binding < 8)
            l->counter_sizes[b.binding] = (uint16_t)(b.data_size < 0xFFFFu ? b.data_size : 0xFFFFu);
    }
    const link_resource_table *uniforms = link_summary_table(summary, LINK_TABLE_UNIFORMS);
    const uint64_t at = (uint64_t)g->atomic_builtin_location;
    if (!uniforms || at >= uniforms->location_count || !uniforms->locations[at].stage_records[s])
        return 0; /* no code of this stage reads the table */
    l->counter_builtin_base = host_word(program, s, g, g->atomic_builtin_location, 8);
    return l->counter_builtin_base < 0 ? 3 : 0;
}

int fill_layout(cctx_context *ctx, const link_program *program, uint32_t s, const link_stage_storage *g,
                link_stage_record *rec)
{
    const link_stage *stage = program->stages[s];
    link_resource_layout &l = rec->layout;
    l.builtin_base = -1;
    l.storage_builtin_base = -1;
    l.slot_count = g->sampler_count;
    if (g->sampler_count) {
        uint16_t *slots = linkp_zeroed<uint16_t>(ctx, g->sampler_count);
        if (!slots)
            return 2;
        l.slots = slots;
    }
    l.uniform_buffer_count = stage->uniform_buffer_count;
    l.default_storage = g->host_block;
    l.default_size = g->host_block_size;
    if (g->host_buffer_count) {
        link_uniform_buffer_entry *entries = linkp_zeroed<link_uniform_buffer_entry>(ctx, g->host_buffer_count);
        if (!entries)
            return 2;
        for (uint32_t i = 0; i < g->host_buffer_count; ++i)
            entries[i] = { g->host_buffers[i].index, g->host_buffers[i].units, g->host_buffers[i].offset };
        l.uniform_entry_count = g->host_buffer_count;
        l.uniform_entries = entries;
    }
    if (g->block_binding_count) {
        link_binding_entry *bindings = linkp_zeroed<link_binding_entry>(ctx, g->block_binding_count);
        if (!bindings)
            return 2;
        l.binding_count = g->block_binding_count;
        l.bindings = bindings;
    }
    /* The built-in words the draw path writes are the host block's own. */
    if (g->host_block && g->host_block_size >= 8) {
        l.builtins = reinterpret_cast<uint64_t *>(g->host_block);
        l.builtin_count = g->host_block_size / 8u;
    }
    if (g->storage_binding_count) {
        link_storage_binding_entry *storage = linkp_zeroed<link_storage_binding_entry>(ctx, g->storage_binding_count);
        if (!storage)
            return 2;
        for (uint32_t i = 0; i < g->storage_binding_count; ++i) {
            const link_storage_binding &b = g->storage_bindings[i];
            /* base: the fixed part (a block's size counts one element of
             * its unsized array); the array's length is the rest of the
             * bound range in strides. */
            const uint32_t base = b.stride && b.size >= b.stride ? b.size - b.stride : b.size;
            storage[i] = { b.binding, (int32_t)b.index, base, b.stride };
        }
        l.storage_count = g->storage_binding_count;
        l.storage = storage;
        /* The shader finds its blocks only through the table: one the
         * draw path cannot write (outside the host block, or not on 8-byte
         * words) is container data the stage cannot run with. */
        l.storage_builtin_base = storage_table_word(program, s, g);
        if (l.storage_builtin_base < 0)
            return 3;
    }
    if (fill_counters(program, s, g, &l) != 0)
        return 3;
    /* The vertex stage's attributes, or the image units a compute or
     * fragment stage reads and writes through its attribute table. */
    if (s == LINK_SLOT_VERTEX || s == LINK_SLOT_COMPUTE || s == LINK_SLOT_FRAGMENT)
        l.attribute_count = stage->input_locations;
    return 0;
}

/* The varying descriptors of one side of a stage's interface: a location's
 * remap word is its descriptor (index and format, then the byte offset). */
int copy_varyings(cctx_context *ctx, const link_remap_table &table, uint32_t *count, const uint32_t (**out)[2],
                  uint32_t *views = nullptr)
{
    const uint64_t n = table.words ? (uint64_t)table.count * (table.views ? table.views : 1u) : 0u;
    if (n == 0)
        return 0;
    uint32_t(*words)[2] = linkp_zeroed<uint32_t[2]>(ctx, n);
    if (!words)
        return 2;
    for (uint64_t i = 0; i < n; ++i) {
        words[i][0] = (uint32_t)table.words[i];
        words[i][1] = (uint32_t)(table.words[i] >> 32);
    }
    *count = (uint32_t)n;
    *out = words;
    if (views)
        *views = table.views ? table.views : 1u;
    return 0;
}

/* What the job builder lays the stage's varyings out from: a producing
 * stage's output buffers and descriptors, a consuming stage's input
 * descriptors (the fragment stage keeps them in its varying table). */
int fill_outputs(cctx_context *ctx, const link_remap_table &outputs, link_stage_record *rec)
{
    const link_storage_table *storage = outputs.storage;
    if (storage && storage->count) {
        link_output_buffer *buffers = linkp_zeroed<link_output_buffer>(ctx, storage->count);
        if (!buffers)
            return 2;
        for (uint32_t i = 0; i < storage->count; ++i)
            buffers[i] = { storage->entries[i].kind, storage->entries[i].stride, storage->entries[i].per_view, {} };
        rec->output_buffer_count = storage->count;
        rec->output_buffers = buffers;
    }
    return copy_varyings(ctx, outputs, &rec->producer_varying_count, &rec->producer_varyings) != 0 ? 2 : 0;
}

int fill_varyings(cctx_context *ctx, uint32_t s, const link_stage *stage, link_stage_record *rec)
{
    if (s >= LINK_SLOT_VERTEX && s <= LINK_SLOT_GEOMETRY && fill_outputs(ctx, stage->varying_slots, rec) != 0)
        return 2;
    if (s >= LINK_SLOT_TESS_CONTROL && s <= LINK_SLOT_FRAGMENT) {
        const link_remap_table &inputs = s == LINK_SLOT_FRAGMENT ? stage->varying_slots : stage->input_slots;
        if (copy_varyings(ctx, inputs, &rec->consumer_varying_count, &rec->consumer_varyings, &rec->consumer_views) != 0)
            return 2;
    }
    return 0;
}

/* The vertex stage's pass-through varyings, when every forwarding link
 * of the program has that form (none otherwise: the draw path then runs
 * the halves that write every varying). */
int fill_pass_through(cctx_context *ctx, const link_program *program, link_stage_record *rec)
{
    const int64_t n = link_program_pass_through(program, nullptr, 0);
    if (n <= 0)
        return 0;
    link_pass_through *list = linkp_zeroed<link_pass_through>(ctx, (uint64_t)n);
    if (!list)
        return 2;
    link_program_pass_through(program, list, (uint64_t)n);
    rec->pass_through_count = (uint32_t)n;
    rec->pass_through = list;
    /* The second packing, which leaves the passed-on parts out. */
    const link_stage *vertex = program->stages[LINK_SLOT_VERTEX];
    const link_storage_table *storage = vertex ? vertex->varying_slots.storage : nullptr;
    const link_extra_offsets *x = storage ? storage->extra : nullptr;
    if (!x || (x->producer_count && !x->producer_offsets) || (x->consumer_count && !x->consumer_offsets))
        return 0;
    uint32_t *offsets = linkp_zeroed<uint32_t>(ctx, (uint64_t)x->producer_count + x->consumer_count);
    if (!offsets)
        return 2;
    if (x->producer_count)
        memcpy(offsets, x->producer_offsets, sizeof(uint32_t) * x->producer_count);
    if (x->consumer_count)
        memcpy(offsets + x->producer_count, x->consumer_offsets, sizeof(uint32_t) * x->consumer_count);
    rec->layered_stride = x->general_size;
    rec->layered_producer_count = x->producer_count;
    rec->layered_producer_offsets = offsets;
    rec->layered_consumer_count = x->consumer_count;
    rec->layered_consumer_offsets = offsets + x->producer_count;
    return 0;
}

/* The values the instance's set operations change since the last look:
 * the serials as the layout's generations and the block bindings. */
void sync_with_storage(link_stage_record *rec, const link_stage_storage *g)
{
    link_resource_layout &l = rec->layout;
    l.uniform_generation = g->uniform_serial;
    l.generation = g->sampler_serial;
    link_binding_entry *bindings = const_cast<link_binding_entry *>(l.bindings);
    for (uint32_t i = 0; i < l.binding_count && bindings; ++i)
        bindings[i] = { g->block_bindings[i].buffer, g->block_bindings[i].binding };
}

} // namespace

int link_stage_record_create(cctx_context *ctx, const link_program *program, uint32_t s, link_stage_storage *g,
                             link_stage_record **out)
{
    *out = nullptr;
    link_stage_record *rec = linkp_zeroed<link_stage_record>(ctx, 1);
    if (!rec)
        return 2;
    int status = fill_layout(ctx, program, s, g, rec);
    if (status == 0)
        status = fill_varyings(ctx, s, program->stages[s], rec);
    if (status == 0)
        status = fill_variants(ctx, program->stages[s], rec);
    if (status == 0 && s == LINK_SLOT_VERTEX)
        status = fill_pass_through(ctx, program, rec);
    if (status == 0)
        fill_pilot(program, s, g, rec);
    if (status != 0) {
        link_stage_record_free(rec);
        return status;
    }
    sync_with_storage(rec, g);
    *out = rec;
    return 0;
}

void link_stage_record_free(link_stage_record *rec)
{
    if (!rec)
        return;
    link_resource_layout &l = rec->layout;
    cmem_heap_free(const_cast<uint16_t *>(l.slots));
    cmem_heap_free(const_cast<link_uniform_buffer_entry *>(l.uniform_entries));
    cmem_heap_free(const_cast<link_binding_entry *>(l.bindings));
    cmem_heap_free(const_cast<link_storage_binding_entry *>(l.storage));
    cmem_heap_free(const_cast<link_output_buffer *>(rec->output_buffers));
    cmem_heap_free(const_cast<uint32_t(*)[2]>(rec->producer_varyings));
    cmem_heap_free(const_cast<uint32_t(*)[2]>(rec->consumer_varyings));
    cmem_heap_free(const_cast<link_pass_through *>(rec->pass_through));
    cmem_heap_free(const_cast<uint32_t *>(rec->layered_producer_offsets));
    /* One array holds every variant's push entries; the first variant
     * with entries points at its start. */
    const link_push_entry *push = rec->prejob ? rec->prejob->push_layout : nullptr;
    for (uint32_t i = rec->variants.count; i-- > 0;)
        if (rec->variants.variants[i].push_layout)
            push = rec->variants.variants[i].push_layout;
    cmem_heap_free(const_cast<link_push_entry *>(push));
    cmem_heap_free(const_cast<link_variant *>(rec->variants.variants));
    cmem_heap_free(rec);
}

void link_program_instance_refresh_stages(link_program_instance *instance)
{
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
        if (instance->stages[s] && instance->stage_storage[s])
            sync_with_storage(instance->stages[s], instance->stage_storage[s]);
}

/* ---- Stages of separable programs joined for one draw ---- */

namespace {

/* The stage records of a joined instance copy their sources' records;
 * the varying tables of a stage whose neighbour comes from another
 * program are laid out anew between the two and owned here. */
struct link_joined {
    link_program_instance instance; /* leads: draw states hold it by its count */
    link_program_instance *sources[LINK_SLOT_COUNT];
    link_stage_record records[LINK_SLOT_COUNT];
    uint8_t own_outputs[LINK_SLOT_COUNT];
    uint8_t own_inputs[LINK_SLOT_COUNT];
};

constexpr uint32_t aux_bit_of(uint32_t s)
{
    return s == LINK_SLOT_FRAGMENT ? LINK_AUX_FRAGMENT
           : s == LINK_SLOT_VERTEX ? LINK_AUX_VERTEX
           : s == LINK_SLOT_COMPUTE ? LINK_AUX_COMPUTE
                                   : 0u;
}

link_joined *joined_of(link_program_instance *instance)
{
    return CUTILS_CONTAINER_OF(instance, link_joined, instance);
}

void joined_destroy(cutils_refcount *ref)
{
    link_joined *j = joined_of(CUTILS_CONTAINER_OF(ref, link_program_instance, ref));
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        if (j->own_outputs[s]) {
            cmem_heap_free(const_cast<link_output_buffer *>(j->records[s].output_buffers));
            cmem_heap_free(const_cast<uint32_t(*)[2]>(j->records[s].producer_varyings));
        }
        if (j->own_inputs[s])
            cmem_heap_free(const_cast<uint32_t(*)[2]>(j->records[s].consumer_varyings));
        link_program_instance_release(j->sources[s]);
    }
    link_program_release(j->instance.program);
    cmem_heap_free(j);
}

/* Lays out the varyings between stage p of one program and stage c of
 * another, as a link of both stages in one program would. */
int join_pair(cctx_context *ctx, link_joined *j, uint32_t p, uint32_t c)
{
    if (p < LINK_SLOT_VERTEX || p > LINK_SLOT_GEOMETRY || c < LINK_SLOT_TESS_CONTROL || c > LINK_SLOT_FRAGMENT)
        return 3;
    const link_program *producer = j->sources[p]->program;
    const link_program *consumer = j->sources[c]->program;
    link_varying_map map;
    int status = link_varying_map_build(ctx, &map, p, c, producer->outputs.symbols, producer->outputs.count,
                                        consumer->inputs.symbols, consumer->inputs.count, 1, consumer->language);
    link_remap_table outputs = {}, inputs = {};
    link_fragment_varying_layout fragment = { -1, 0, -1 };
    if (status == 0)
        status = link_varying_layout_build(ctx, &outputs, &inputs, c == LINK_SLOT_FRAGMENT ? &fragment : nullptr,
                                           &map, nullptr, p == LINK_SLOT_VERTEX && c == LINK_SLOT_FRAGMENT);
    link_varying_map_free(&map);
    if (status == 0) {
        link_stage_record &out = j->records[p];
        out.output_buffer_count = out.producer_varying_count = 0;
        out.output_buffers = nullptr;
        out.producer_varyings = nullptr;
        j->own_outputs[p] = 1;
        status = fill_outputs(ctx, outputs, &out);
    }
    if (status == 0) {
        link_stage_record &in = j->records[c];
        in.consumer_varying_count = 0;
        in.consumer_varyings = nullptr;
        j->own_inputs[c] = 1;
        status = copy_varyings(ctx, inputs, &in.consumer_varying_count, &in.consumer_varyings);
    }
    if (status == 0 && c == LINK_SLOT_FRAGMENT) {
        j->instance.fragment_layout = fragment;
        j->instance.has_fragment_layout = 1;
        j->instance.point_size_varying = link_point_size_varying(outputs);
        j->instance.point_size_format = j->instance.point_size_varying == UINT32_MAX ? 0u : LINK_POINT_SIZE_F16;
    }
    link_remap_table_term(&outputs);
    link_remap_table_term(&inputs);
    return status;
}

/* A record taken anew from its source, keeping the tables it owns. */
void copy_record(link_joined *j, uint32_t s)
{
    link_stage_record &r = j->records[s];
    const link_stage_record kept = r;
    r = *j->sources[s]->stages[s];
    if (j->own_outputs[s]) {
        r.output_buffer_count = kept.output_buffer_count;
        r.output_buffers = kept.output_buffers;
        r.producer_varying_count = kept.producer_varying_count;
        r.producer_varyings = kept.producer_varyings;
    }
    if (j->own_inputs[s]) {
        r.consumer_varying_count = kept.consumer_varying_count;
        r.consumer_varyings = kept.consumer_varyings;
        r.consumer_views = kept.consumer_views;
    }
}

/* A variant of the stage for `required` under every state whose
 * descriptors have memory. */
bool has_variant_for(const link_stage *stage, uint32_t required)
{
    const link_variant_entry *e = stage ? link_stage_select_variant(stage, required, 0x1FFFFFFu) : nullptr;
    return e && e->block && e->block->cpu;
}

} // namespace

void link_instance_set_features(link_program_instance *instance, const link_program *const programs[LINK_SLOT_COUNT])
{
    uint32_t first = LINK_SLOT_NONE, last = LINK_SLOT_NONE;
    instance->variant_flags_union = 0;
    instance->key_bits = 0;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        const link_stage *stage = programs[s] ? programs[s]->stages[s] : nullptr;
        if (!stage)
            continue;
        instance->variant_flags_union |= stage->variant_flags_union;
        /* The fragment stage's variant bits form the program's key bits:
         * a draw's request flags select from them (the per-fragment form
         * without sample shading), and bit 20 lets the fragment state take
         * the no-alpha-test form when the tests run before the shader. The
         * other stages' bits are chosen by their jobs' own keys. */
        if (s == LINK_SLOT_FRAGMENT)
            instance->key_bits = stage->variant_flags_union;
        first = first == LINK_SLOT_NONE ? s : first;
        last = s;
    }
    if (!instance->has_fragment_layout)
        instance->fragment_layout = { -1, 0, -1 };
    if (first != LINK_SLOT_NONE && first != LINK_SLOT_COMPUTE && !instance->has_fragment_layout) {
        /* A pipeline that ends before rasterising has a layout with no
         * fragment inputs: laying its last stage's outputs out with no
         * consumer places neither a position nor a point size for one
         * (and the stage keeps its own output tables). Otherwise the
         * layout is the one the last program's link made. */
        if (last != LINK_SLOT_FRAGMENT) {
            instance->has_fragment_layout = 1;
        } else if (first != LINK_SLOT_FRAGMENT) {
            instance->fragment_layout = programs[last]->fragment_varying_layout;
            instance->has_fragment_layout = 1;
        }
    }
    instance->features = 0;
    instance->flags &= ~(LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT | LINK_PROGRAM_COMBINED_TESS);
    if (!instance->has_fragment_layout || instance->fragment_layout.position_location == -1)
        return;
    instance->features = LINK_FEATURE_FRAGMENT_LAYOUT;
    const auto stage_of = [&](uint32_t s) { return programs[s] ? programs[s]->stages[s] : nullptr; };
    const bool geometry = stage_of(LINK_SLOT_GEOMETRY) != nullptr;
    const link_stage *vertex = stage_of(LINK_SLOT_VERTEX);
    const link_stage *evaluation = stage_of(LINK_SLOT_TESS_EVALUATION);
    if (vertex && !geometry && !evaluation && !stage_of(LINK_SLOT_TESS_CONTROL)) {
        if (has_variant_for(vertex, 0x100u))
            instance->features |= LINK_FEATURE_VERTEX_POSITION;
        /* The varying programs, or the attribute half paired with the
         * position half: the position half's descriptor then names both
         * programs, and the combined job runs the second after the first. */
        if (has_variant_for(vertex, 0x60u) ||
            ((instance->features & LINK_FEATURE_VERTEX_POSITION) && has_variant_for(vertex, 0x40u)))
            instance->features |= LINK_FEATURE_VERTEX_VARYINGS;
    }
    if (evaluation && !geometry && has_variant_for(evaluation, 0x400u))
        instance->features |= LINK_FEATURE_EVALUATION_POSITION;
    /* A vertex stage with a position half lets draws run it in the
     * combined vertex-and-tiler job; with its varying programs too, so do
     * requests of bit 5 (GLES's indexed draws). */
    if (instance->features & LINK_FEATURE_VERTEX_POSITION)
        instance->flags |= LINK_PROGRAM_COMBINED;
    /* An evaluation stage with a position half (and no geometry stage
     * after it) runs with the tiler in one combined job over the domain's
     * points, in place of its own vertex job and the tiler job. */
    if (instance->features & LINK_FEATURE_EVALUATION_POSITION)
        instance->flags |= LINK_PROGRAM_COMBINED_TESS;
    /* Both need the position half: the combined job runs it first. */
    if ((instance->features & LINK_FEATURE_VERTEX_VARYINGS) && (instance->features & LINK_FEATURE_VERTEX_POSITION))
        instance->flags |= LINK_PROGRAM_COMBINED_ALT;
    /* Key bit 5 (GLES's indexed draws ask for it) runs the varying half
     * that leaves the pass-through varyings to the attributes, when one
     * program gives both stages and every forwarding link can be read
     * there. The half's descriptor must also name a position half (a
     * vertex stage without stages behind it that has one): the varying
     * half computes no position. */
    if ((instance->features & LINK_FEATURE_VERTEX_POSITION) &&
        programs[LINK_SLOT_VERTEX] == programs[LINK_SLOT_FRAGMENT] && has_variant_for(vertex, 0x60u) &&
        link_program_pass_through(programs[LINK_SLOT_VERTEX], nullptr, 0) > 0)
        instance->key_bits |= LINK_KEY_PASS_THROUGH;
}

int link_pipeline_create(cctx_context *ctx, link_program_instance *const sources[LINK_SLOT_COUNT],
                         link_program_instance **out)
{
    *out = nullptr;
    link_joined *j = linkp_zeroed<link_joined>(ctx, 1);
    if (!j)
        return 2;
    link_program_instance &instance = j->instance;
    cutils_refcount_init(&instance.ref, joined_destroy);
    instance.point_size_varying = UINT32_MAX;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        link_program_instance *source = sources[s];
        if (!source || !source->stages[s])
            continue;
        link_program_instance_retain(source);
        j->sources[s] = source;
        j->records[s] = *source->stages[s];
        instance.stages[s] = &j->records[s];
        instance.stage_storage[s] = source->stage_storage[s];
        instance.stage_mask = (uint8_t)(instance.stage_mask | 1u << s);
        instance.aux_bits |= source->aux_bits & aux_bit_of(s);
        instance.aux_texture_bits |= source->aux_texture_bits & aux_bit_of(s);
        if (!instance.program) {
            link_program_retain(source->program);
            instance.program = source->program;
        }
    }
    if (link_program_instance *v = j->sources[LINK_SLOT_VERTEX]) {
        instance.point_size_varying = v->point_size_varying;
        instance.point_size_format = v->point_size_format;
    }
    if (link_program_instance *t = j->sources[LINK_SLOT_TESS_EVALUATION]) {
        instance.tess_point_mode = t->tess_point_mode;
        instance.tess_primitive = t->tess_primitive;
        instance.tess_vertices = t->tess_vertices;
    }
    if (link_program_instance *g = j->sources[LINK_SLOT_GEOMETRY]) {
        instance.geometry_primitive = g->geometry_primitive;
        instance.geometry_invocations = g->geometry_invocations;
        instance.geometry_skip = g->geometry_skip;
    }
    if (link_program_instance *f = j->sources[LINK_SLOT_FRAGMENT]) {
        instance.flags |= LINK_PROGRAM_RASTERISES;
        memcpy(instance.write_masks, f->write_masks, sizeof(instance.write_masks));
    }
    if (link_program_instance *c = j->sources[LINK_SLOT_COMPUTE]) {
        instance.local_size_declared = c->local_size_declared;
        memcpy(instance.local_size, c->local_size, sizeof(instance.local_size));
    }
    int status = 0;
    uint32_t previous = LINK_SLOT_NONE;
    for (uint32_t s = LINK_SLOT_VERTEX; s <= LINK_SLOT_FRAGMENT && status == 0; ++s) {
        if (!j->sources[s])
            continue;
        if (previous != LINK_SLOT_NONE && j->sources[previous] != j->sources[s])
            status = join_pair(ctx, j, previous, s);
        previous = s;
    }
    const link_program *programs[LINK_SLOT_COUNT] = {};
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
        programs[s] = j->sources[s] ? j->sources[s]->program : nullptr;
    link_instance_set_features(&instance, programs);
    if (status != 0) {
        link_program_instance_release(&instance);
        return status;
    }
    *out = &instance;
    return 0;
}

void link_pipeline_refresh(link_program_instance *pipeline)
{
    link_joined *j = joined_of(pipeline);
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
        if (j->sources[s])
            copy_record(j, s);
}
