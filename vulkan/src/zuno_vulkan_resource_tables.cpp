/* Per-stage resource tables as meta jobs use them: the class-table setters,
 * the fixed-layout resources of internal programs (storage buffers,
 * textures, storage images, push constants as uniform buffer 10), the
 * uniform-buffer table and the hand-over of the tables to a call
 * descriptor. Everything is carved from space reserved beforehand with the
 * matching *_memory_req, so nothing here fails. */
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/vkp_pipeline_state.h"

static uint64_t vkpp_align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

/* ---- Class-table setters --------------------------------------------------- */

static void vkpp_set_slot(vkp_resource_tables *t, uint32_t slot, uint64_t address, uint64_t units)
{
    t->slots[slot] = address;
    t->slots[VKP_SLOT_DESCRIPTORS + slot] = vkp_table_descriptor(address, 16 * units);
}

void vkp_resource_tables_set_samplers(vkp_resource_tables *t, uint32_t count, uint64_t base)
{
    t->samplers = base;
    vkpp_set_slot(t, VKP_SLOT_SAMPLER_MIPS, base + 32ull * count, (count + 15) / 16);
    t->built_stages = 0;
}

void vkp_resource_tables_set_textures(vkp_resource_tables *t, uint32_t count, uint64_t base)
{
    const uint64_t a = count;
    t->texture_count = count;
    t->textures = base;
    vkpp_set_slot(t, VKP_SLOT_TEXTURE_SIZES, base + 32 * a, a);
    const uint64_t levels = base + 48 * a;
    vkpp_set_slot(t, VKP_SLOT_TEXTURE_LEVELS, levels, (4 * a + 15) / 16);
    const uint64_t ycbcr = levels + vkpp_align_up(4 * a, 16);
    vkpp_set_slot(t, VKP_SLOT_TEXTURE_YCBCR, ycbcr, (24 * a + 15) / 16);
    t->texture_flags = ycbcr + vkpp_align_up(24 * a, 16);
    t->built_stages = 0;
}

void vkp_resource_tables_set_images(vkp_resource_tables *t, uint32_t count, uint64_t base)
{
    t->image_buffers = base;
    vkpp_set_slot(t, VKP_SLOT_IMAGE_SIZES, base + 32ull * count, count);
    t->image_attributes = base + 48ull * count;
    t->built_stages = 0;
}

void vkp_resource_tables_set_uniform_buffers(vkp_resource_tables *t, uint32_t count,
                                             uint64_t base)
{
    t->uniform_buffers = base;
    t->uniform_buffer_count = count;
    /* The uniform table copies these entries; the preload values never
     * read them. */
    t->built_stages &= ~1u;
}

void vkp_resource_tables_set_storage_buffers(vkp_resource_tables *t, uint32_t count,
                                             uint64_t base)
{
    const uint64_t a = count;
    vkpp_set_slot(t, VKP_SLOT_STORAGE_ADDRESSES, base, (8 * a + 15) / 16);
    vkpp_set_slot(t, VKP_SLOT_STORAGE_SIZES, base + vkpp_align_up(8 * a, 16), (4 * a + 15) / 16);
    t->built_stages = 0;
}

void vkp_resource_tables_set_internal(vkp_resource_tables *t, uint32_t count, uint64_t base)
{
    vkpp_set_slot(t, VKP_SLOT_INTERNAL, base, (8ull * count + 15) / 16);
    t->built_stages = 0;
}

void vkp_resource_tables_set_class(vkp_resource_tables *t, uint32_t resource_class,
                                   uint32_t count, uint64_t base)
{
    switch (resource_class) {
    case VKP_CLASS_SAMPLER: vkp_resource_tables_set_samplers(t, count, base); break;
    case VKP_CLASS_TEXTURE: vkp_resource_tables_set_textures(t, count, base); break;
    case VKP_CLASS_STORAGE_IMAGE: vkp_resource_tables_set_images(t, count, base); break;
    case VKP_CLASS_UNIFORM_BUFFER: vkp_resource_tables_set_uniform_buffers(t, count, base); break;
    case VKP_CLASS_STORAGE_BUFFER: vkp_resource_tables_set_storage_buffers(t, count, base); break;
    case VKP_CLASS_INTERNAL: vkp_resource_tables_set_internal(t, count, base); break;
    default: break;
    }
}

/* ---- Fixed-layout resources of meta jobs ------------------------------------ */

static uint64_t vkpp_address(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

/* The fixed layout of `count` entries of a class; an empty layout when the
 * count has none. */
static const vkp_resource_layout *vkpp_fixed_layout(uint32_t resource_class, uint32_t count)
{
    const vkp_resource_layout *layout = vkp_internal_descriptor_layout(resource_class, count);
    return layout ? layout : vkp_internal_descriptor_layout(resource_class, 0);
}

static vkp_job_request vkpp_fixed_request(const vkp_resource_layout *layout, uint32_t extra)
{
    vkp_job_request r = {};
    r.gpu.size = (uint32_t)layout->size + layout->alignment + 16 + extra;
    r.gpu.alignment = layout->alignment > 16 ? layout->alignment : 16u;
    return r;
}

/* Push constants (p bytes, 16-aligned) seen through the 256-byte window of
 * uniform buffer 10, then the resource block of the layout. */
static void vkpp_fixed_init(vkp_meta_resources *r, vkp_job_builder *builder,
                            const vkp_resource_layout *layout, uint32_t p)
{
    r->layout = layout;
    r->push_constants = nullptr;
    r->push_constant_bytes = p;
    if (p > 0) {
        r->push_constants = vkp_job_builder_take_gpu(builder, 16, p);
        vkpp_set_slot(&r->tables, VKP_SLOT_PUSH_CONSTANTS, vkpp_address(r->push_constants), 16);
    }
    r->block = vkpp_address(vkp_job_builder_take_gpu(builder, layout->alignment, layout->size));
}

static uint32_t vkpp_storage_count(const vkp_program_record *program)
{
    return program ? program->facts.storage_block_count[VKP_STAGE_COMPUTE] : 0u;
}

vkp_job_request vkp_meta_storage_memory_req(const vkp_program_record *program, uint32_t p)
{
    return vkpp_fixed_request(
        vkpp_fixed_layout(VKP_CLASS_STORAGE_BUFFER, vkpp_storage_count(program)), p);
}

void vkp_meta_storage_reinit(vkp_meta_resources *r, vkp_job_builder *builder,
                             const vkp_program_record *program, uint32_t p)
{
    const uint32_t n = vkpp_storage_count(program);
    const vkp_resource_layout *layout = vkpp_fixed_layout(VKP_CLASS_STORAGE_BUFFER, n);
    r->program = program;
    vkpp_fixed_init(r, builder, layout, p);
    r->count = layout->classes[VKP_CLASS_STORAGE_BUFFER].count;
    if (r->count > 0)
        vkp_resource_tables_set_storage_buffers(
            &r->tables, r->count, r->block + layout->classes[VKP_CLASS_STORAGE_BUFFER].offset);
}

void vkp_resource_tables_bind_storage(vkp_resource_tables *t, uint32_t binding,
                                      uint64_t address, uint32_t size)
{
    uint8_t *addresses =
        reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(t->slots[VKP_SLOT_STORAGE_ADDRESSES]));
    uint8_t *sizes =
        reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(t->slots[VKP_SLOT_STORAGE_SIZES]));
    if (!addresses || !sizes)
        return;
    memcpy(addresses + 8ull * binding, &address, sizeof(address));
    memcpy(sizes + 4ull * binding, &size, sizeof(size));
}

void vkp_meta_storage_bind(vkp_meta_resources *r, uint32_t binding, uint64_t address,
                           uint32_t size)
{
    if (binding < r->count)
        vkp_resource_tables_bind_storage(&r->tables, binding, address, size);
}

void vkp_meta_storage_init(vkp_meta_resources *r, vkp_job_builder *builder,
                           const vkp_program_record *program, uint32_t p)
{
    r->tables = vkp_resource_tables{};
    vkp_meta_storage_reinit(r, builder, program, p);
}

vkp_job_request vkp_meta_texture_memory_req(uint32_t p, uint32_t k, uint32_t s)
{
    vkp_job_request r = vkpp_fixed_request(vkpp_fixed_layout(VKP_CLASS_TEXTURE, k), p);
    if (k > 0)
        r.gpu.size += 16 * s * k + 16;
    return r;
}

void vkp_meta_texture_init(vkp_meta_resources *r, vkp_job_builder *builder, uint32_t p,
                           uint32_t k, uint32_t s, uint64_t sampler_table)
{
    r->tables = vkp_resource_tables{};
    const vkp_resource_layout *layout = vkpp_fixed_layout(VKP_CLASS_TEXTURE, k);
    vkpp_fixed_init(r, builder, layout, p);
    r->texture_payload = vkpp_address(vkp_job_builder_take_gpu(builder, 16, 16ull * s * k));
    r->count = 16 * s > 16 ? 16 * s : 16u;
    r->sampler_table = sampler_table;
    if (layout->classes[VKP_CLASS_TEXTURE].count > 0)
        vkp_resource_tables_set_textures(&r->tables, layout->classes[VKP_CLASS_TEXTURE].count,
                                         r->block + layout->classes[VKP_CLASS_TEXTURE].offset);
}

vkp_job_request vkp_meta_image_memory_req(uint32_t p, uint32_t k)
{
    return vkpp_fixed_request(vkpp_fixed_layout(VKP_CLASS_STORAGE_IMAGE, k), p);
}

void vkp_meta_image_init(vkp_meta_resources *r, vkp_job_builder *builder, uint32_t p, uint32_t k)
{
    r->tables = vkp_resource_tables{};
    const vkp_resource_layout *layout = vkpp_fixed_layout(VKP_CLASS_STORAGE_IMAGE, k);
    vkpp_fixed_init(r, builder, layout, p);
    if (layout->classes[VKP_CLASS_STORAGE_IMAGE].count > 0)
        vkp_resource_tables_set_images(&r->tables, layout->classes[VKP_CLASS_STORAGE_IMAGE].count,
                                       r->block + layout->classes[VKP_CLASS_STORAGE_IMAGE].offset);
}

void vkp_meta_texture_bind(vkp_meta_resources *r, vkp_job_builder *builder,
                           const vkp_program_record *program, gpu_dcd *descriptor)
{
    vkp_uniform_table_build(&r->tables, builder, program);
    vkp_resource_tables_to_draw(&r->tables, builder, program, VKP_CODE_FRAGMENT, descriptor);
    descriptor->sample_array_address = gpu_uvec2_make(r->sampler_table);
}

/* ---- The uniform-buffer table and the hand-over to a call descriptor ------- */

/* Entries of the uniform-buffer table the program reads. The linked count
 * covers the application's buffers only (0 without any), so the 14 internal
 * entries, which internal programs read for their default uniform block and
 * storage-buffer addresses, are always in the table. */
uint32_t vkp_program_uniform_entries(const vkp_program_record *program)
{
    uint32_t n = VKP_INTERNAL_UNIFORM_BUFFERS;
    for (const vkp_stage_program *stage : program->programs)
        if (stage && stage->uniform_buffer_count > n)
            n = stage->uniform_buffer_count;
    return n;
}

uint32_t vkp_program_uniform_table_copies(const vkp_program_record *program)
{
    const uint32_t views = (uint32_t)__builtin_popcount(program->view_count & 0xFFu);
    return views ? views : 1u;
}

static uint32_t vkpp_uniform_entries(const vkp_program_record *program)
{
    if (program->uniform_entries)
        return program->uniform_entries;
    return vkp_program_uniform_entries(program);
}

/* Copies of the uniform-buffer table: one per view of the program's view
 * mask (1 without one). */
static uint32_t vkpp_table_copies(const vkp_program_record *program)
{
    if (program->uniform_table_copies)
        return program->uniform_table_copies;
    return vkp_program_uniform_table_copies(program);
}

uint32_t vkp_uniform_table_entry_count(const vkp_program_record *program)
{
    return vkpp_uniform_entries(program) * vkpp_table_copies(program);
}

static bool vkpp_per_view_textures(const vkp_program_record *program)
{
    return program->per_view_textures && (program->view_count & 0xFFu) > 1;
}

vkp_job_request vkp_uniform_table_memory_req(const vkp_program_record *program,
                                             const vkp_stage_resource_map *map)
{
    vkp_job_request r = {};
    r.gpu.size = 8 * vkpp_uniform_entries(program) * vkpp_table_copies(program) + 8;
    r.gpu.alignment = 8;
    if (vkpp_per_view_textures(program)) {
        const uint32_t t = map ? map->merge[VKP_CLASS_TEXTURE].total : 0u;
        const uint32_t others = (uint32_t)__builtin_popcount(program->view_count & 0xFEu);
        vkp_job_request_part_grow(&r.gpu, 32, 32 + 32 * t * others);
    }
    return r;
}

/* Each further view of the mask gets its own copy of the texture
 * descriptors in which input attachments (flagged textures) show only that
 * view's layer. */
static void vkpp_view_textures(vkp_resource_tables *t, vkp_job_builder *builder, uint32_t mask)
{
    const uint32_t views = (uint32_t)__builtin_popcount(mask & 0xFEu);
    if (!t->textures || t->texture_count == 0 || views == 0)
        return;
    const uint64_t bytes = 32ull * t->texture_count;
    uint8_t *copies = vkp_job_builder_take_gpu(builder, 32, bytes * views);
    const uint8_t *source = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(t->textures));
    const uint8_t *flags =
        reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(t->texture_flags));
    uint32_t copy = 0;
    for (uint32_t bit = 1; bit < 8; ++bit) {
        if (!(mask & (1u << bit)))
            continue;
        uint8_t *c = copies + bytes * copy++;
        memcpy(c, source, (size_t)bytes);
        for (uint32_t k = 0; flags && k < t->texture_count; ++k) {
            if (!flags[k])
                continue;
            uint32_t *words = reinterpret_cast<uint32_t *>(c + 32ull * k);
            uint64_t payload = (uint64_t)words[5] << 32 | words[4];
            payload += 16ull * bit;
            words[4] = (uint32_t)payload;
            words[5] = (uint32_t)(payload >> 32);
            words[6] &= ~0xFFFFu;
        }
    }
    t->view_textures = vkpp_address(copies);
}

void vkp_uniform_table_build(vkp_resource_tables *t, vkp_job_builder *builder,
                             const vkp_program_record *program)
{
    if (t->built_stages & 1u)
        return;
    t->built_stages |= 1u;
    const uint32_t n = vkpp_uniform_entries(program);
    const uint32_t copies = vkpp_table_copies(program);
    uint64_t *table = reinterpret_cast<uint64_t *>(
        vkp_job_builder_take_gpu(builder, 8, 8ull * n * copies));
    t->slots[VKP_SLOT_UNIFORM_TABLE] = vkpp_address(table);
    const uint32_t internal = n < VKP_INTERNAL_UNIFORM_BUFFERS ? n : VKP_INTERNAL_UNIFORM_BUFFERS;
    memcpy(table, &t->slots[VKP_SLOT_DESCRIPTORS], 8ull * internal);
    if (t->uniform_buffers && n > VKP_INTERNAL_UNIFORM_BUFFERS) {
        const uint32_t wanted = n - VKP_INTERNAL_UNIFORM_BUFFERS;
        const uint32_t copied = wanted < t->uniform_buffer_count ? wanted : t->uniform_buffer_count;
        const uint8_t *merged = reinterpret_cast<const uint8_t *>(
                                    static_cast<uintptr_t>(t->uniform_buffers)) +
                                8 * VKP_INTERNAL_UNIFORM_BUFFERS;
        memcpy(table + VKP_INTERNAL_UNIFORM_BUFFERS, merged, 8ull * copied);
    }
    /* Every further view has its own copy of the table (a view's draw
     * descriptors point at it), in which entry 8 names the view's own 16
     * bytes of the per-view data. */
    const uint32_t per_view = 8;
    for (uint32_t c = 1; c < copies; ++c) {
        uint64_t *copy = table + (uint64_t)n * c;
        memcpy(copy, table + (uint64_t)n * (c - 1), 8ull * n);
        if (t->slots[per_view] && n > per_view) {
            const uint64_t address = t->slots[per_view] + 16ull * c;
            copy[per_view] = (address >> 4) << 12 | (copy[per_view] & 0xFFFu);
        }
    }
    if (vkpp_per_view_textures(program))
        vkpp_view_textures(t, builder, program->view_count & 0xFFu);
}

void vkp_draw_view_offsets(vkp_resource_tables *t, const vkp_program_record *program,
                           uint32_t stage_code, gpu_dcd *descriptor, uint32_t view)
{
    if (stage_code != VKP_CODE_VERTEX && stage_code != VKP_CODE_FRAGMENT)
        return;
    const uint64_t n = vkpp_uniform_entries(program);
    descriptor->uniform_remap_table_address =
        gpu_uvec2_make(t->slots[VKP_SLOT_UNIFORM_TABLE] + 8ull * view * n);
    /* The view's copy of the first interface's records, which name its own
     * varying buffers. */
    const auto *entry = static_cast<const vkp_draw_view_entry *>(t->varying_tables);
    if (!entry || !program->varyings || !program->interface_count)
        return;
    const vkp_varying_table &table = program->varyings[0];
    const uint64_t records = stage_code == VKP_CODE_VERTEX ? entry->outputs : entry->inputs;
    descriptor->secondary_attr_array_address =
        gpu_uvec2_make(records + 8ull * view * (table.output_count + table.input_count));
}

/* Multiview draws with an IDVS job: views 1 and up get copies of the
 * first view's job (its space taken with it, 448 bytes apart), each
 * reading its view's table and varying copies, binning into its view's
 * layer and counting into its view's query, appended to its view's
 * chain. */
void vkp_multiview_replicate_jobs(vkp_draw_state *draw, void *owner, uint32_t view_count)
{
    enum : uint32_t { JOB_BYTES = 384, STRIDE = 448, FRAGMENT_CALL = 128, VERTEX_CALL = 256 };
    uint8_t *job = static_cast<uint8_t *>(owner);
    const vkp_bound_program &bound = draw->bound[VKP_BIND_POINT_GRAPHICS];
    if (!job || !bound.program)
        return;
    vkp_resource_tables *vertex = bound.maps ? vkp_draw_state_stage_tables(draw, bound.maps, VKP_STAGE_VERTEX)
                                             : &draw->tables[VKP_STAGE_VERTEX];
    vkp_resource_tables *fragment = bound.maps ? vkp_draw_state_stage_tables(draw, bound.maps, VKP_STAGE_FRAGMENT)
                                               : &draw->tables[VKP_STAGE_VERTEX];
    for (uint32_t v = 1; v < view_count && v < VKP_MAX_VIEWS; ++v) {
        vkp_job_chain *chain = draw->views[v].chain;
        if (!chain)
            continue;
        uint8_t *copy = job + STRIDE * v;
        memcpy(copy, job, JOB_BYTES);
        auto *vertex_call = reinterpret_cast<gpu_dcd *>(copy + VERTEX_CALL);
        auto *fragment_call = reinterpret_cast<gpu_dcd *>(copy + FRAGMENT_CALL);
        vkp_draw_view_offsets(vertex, bound.program, VKP_CODE_VERTEX, vertex_call, v);
        vkp_draw_view_offsets(fragment, bound.program, VKP_CODE_FRAGMENT, fragment_call, v);
        vkp_job_set_view_words(copy, draw->views[v]);
        if (gpu_uvec2_get(vertex_call->fbd_address))
            vertex_call->fbd_address = gpu_uvec2_make(draw->views[v].target_words[0]);
        vkp_draw_view_query(draw, fragment_call, v);
        const uint16_t dependency = chain->next_job_index;
        memset(copy + VKP_JOB_INDEX, 0, 6);
        memcpy(copy + VKP_JOB_DEP1, &dependency, 2);
        vkp_job_chain_link(chain, copy);
    }
}

void vkp_draw_view_query(const vkp_draw_state *draw, gpu_dcd *fragment_call, uint32_t view)
{
    fragment_call->flags = (fragment_call->flags & ~(3u << 3)) | (draw->active_query_mode & 3u) << 3;
    if (draw->active_query && draw->active_query_mode && view < draw->active_query_views)
        fragment_call->occlusion_query_result_address = gpu_uvec2_make((draw->active_query + view)->result);
}

/* The preload values of one stage: 8 bytes per value the program expects,
 * filled by its preload entries from the slots (or from inline data). Kept
 * out of line: most draws reuse the last values, and the call that only
 * reads them back then saves no registers. */
static __attribute__((noinline)) uint64_t vkpp_build_preloads(vkp_resource_tables *t, vkp_job_builder *builder,
                                    const vkp_stage_program *stage)
{
    const uint32_t w = stage ? stage->preload_count : 0u;
    if (w == 0)
        return 0;
    uint8_t *values = vkp_job_builder_take_gpu(builder, 8, 8ull * w);
    memset(values, 0, 8ull * w);
    for (uint64_t i = 0; i < stage->preload_entry_count; ++i) {
        const vkp_preload_entry &e = stage->preload_entries[i];
        /* An entry reaching past the values would write outside the
         * reservation: the program's tables do not describe it. */
        if (e.register_offset > 8ull * w || e.size > 8ull * w - e.register_offset)
            continue;
        const uint8_t *from;
        if (e.source < 0) {
            if (e.size > 12)
                continue;
            from = reinterpret_cast<const uint8_t *>(&e.offset);
        } else if ((uint32_t)e.source < VKP_SLOT_DESCRIPTORS && t->slots[e.source]) {
            from = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(t->slots[e.source])) +
                   e.offset;
        } else {
            continue;
        }
        memcpy(values + e.register_offset, from, (size_t)e.size);
    }
    return vkpp_address(values);
}

void vkp_resource_tables_build_preloads(vkp_resource_tables *t, vkp_job_builder *builder,
                                        const vkp_program_record *program, uint32_t stage_code)
{
    t->slots[VKP_SLOT_PRELOADS + stage_code] = vkpp_build_preloads(t, builder, program->programs[stage_code]);
    t->built_stages |= 1u << (stage_code + 1);
}

void vkp_resource_tables_to_draw(vkp_resource_tables *t, vkp_job_builder *builder,
                                 const vkp_program_record *program, uint32_t stage_code,
                                 gpu_dcd *descriptor)
{
    vkp_resource_tables_to_call(t, builder, program, stage_code, descriptor);
}

/* ---- Binding sets and merging them per stage ---------------------------------- */

namespace {

const uint8_t *vkpp_host(uint64_t address)
{
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

/* The set's class areas that hold entries. */
uint16_t vkpp_set_classes(const vkp_descriptor_set *set)
{
    return set && set->summary ? set->summary->class_mask : 0;
}

uint64_t vkpp_default_sampler(const vkp_draw_state *draw)
{
    return draw->backend ? draw->backend->default_samplers.gpu_va : 0;
}

void vkpp_default_sampler_table(vkp_resource_tables *t, const vkp_draw_state *draw)
{
    vkp_resource_tables_set_samplers(t, 1, vkpp_default_sampler(draw));
}

/* Whether set n can be read by the bound program: bound and in the map. */
const vkp_bound_set *vkpp_usable(const vkp_draw_state *draw, uint32_t bind_point,
                                 const vkp_stage_resource_map *map, uint32_t n)
{
    if (n >= VKP_MAX_SETS || !(map->set_mask & (1u << n)))
        return nullptr;
    const vkp_bound_set *b = &draw->sets[bind_point][n];
    return b->set && b->set->summary ? b : nullptr;
}

/* Adds dynamic offsets to the copied entries of sub-array 0. */
void vkpp_fix_up(uint32_t resource_class, uint8_t *entries, uint32_t count, const vkp_bound_set *b)
{
    if (resource_class == VKP_CLASS_UNIFORM_BUFFER && b->uniform_offsets) {
        for (uint32_t k = 0; k < count; ++k) {
            uint64_t entry;
            memcpy(&entry, entries + 8ull * k, 8);
            const uint64_t address = ((entry >> 12) << 4) + b->uniform_offsets[k];
            entry = (address >> 4) << 12 | (entry & 0xFFFu);
            memcpy(entries + 8ull * k, &entry, 8);
        }
    } else if (resource_class == VKP_CLASS_STORAGE_BUFFER && b->storage_offsets) {
        for (uint32_t k = 0; k < count; ++k) {
            uint64_t address;
            memcpy(&address, entries + 8ull * k, 8);
            address += b->storage_offsets[k];
            memcpy(entries + 8ull * k, &address, 8);
        }
    }
}

/* Storage images read as attributes: each set's images take the buffer
 * records two by two after the images of the sets before it. */
void vkpp_renumber_images(uint8_t *records, uint32_t count, uint32_t before)
{
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t word;
        memcpy(&word, records + 8ull * k, 4);
        word = (word & ~0x1FFu) | ((2u * (before + k)) & 0x1FFu);
        memcpy(records + 8ull * k, &word, 4);
    }
}

/* A plan's runs are a few to a few hundred bytes: copied in place in
 * 16-byte moves (the last one overlapping), which is faster than a call
 * per run. */
inline void vkpp_copy_run(uint8_t *to, const uint8_t *from, uint32_t bytes)
{
    if (bytes >= 16) {
        for (uint32_t i = 0; i + 16 < bytes; i += 16)
            memcpy(to + i, from + i, 16);
        memcpy(to + bytes - 16, from + bytes - 16, 16);
    } else if (bytes >= 8) {
        memcpy(to, from, 8);
        memcpy(to + bytes - 8, from + bytes - 8, 8);
    } else if (bytes >= 4) {
        memcpy(to, from, 4);
        memcpy(to + bytes - 4, from + bytes - 4, 4);
    } else {
        for (uint32_t i = 0; i < bytes; ++i)
            to[i] = from[i];
    }
}

/* The merge by the map's plan, when every listed set is bound with the
 * layout's own counts of the class (so its sub-arrays sit where the plan
 * expects them): false, writing nothing, when one is not. */
bool vkpp_merge_planned(vkp_resource_tables *t, const vkp_stage_resource_map *map,
                        vkp_draw_state *draw, uint32_t bind_point, uint32_t c, uint8_t *table)
{
    const vkp_class_merge &m = map->merge[c];
    if (!m.runs)
        return false;
    const vkp_bound_set *bound[sizeof(m.sets)];
    const uint8_t *areas[sizeof(m.sets)];
    const uint32_t set_count = m.set_count < sizeof(m.sets) ? m.set_count : (uint32_t)sizeof(m.sets);
    uint16_t used = 0;
    for (uint32_t i = 0; i < set_count; ++i) {
        const uint32_t n = m.sets[i];
        const vkp_bound_set *b = vkpp_usable(draw, bind_point, map, n);
        if (!b || !b->set->address || map->sets[n].class_count[c] == 0)
            return false;
        const vkp_resource_class_area &area = b->set->summary->classes[c];
        if (area.count != map->sets[n].class_count[c])
            return false;
        bound[i] = b;
        areas[i] = vkpp_host(b->set->address) + area.offset;
        used |= (uint16_t)(1u << n);
    }
    if (c == VKP_CLASS_UNIFORM_BUFFER)
        memset(table, 0, 8ull * VKP_INTERNAL_UNIFORM_BUFFERS);
    for (uint32_t r = 0; r < m.run_count; ++r) {
        const vkp_merge_run &run = m.runs[r];
        vkpp_copy_run(table + run.table_offset, areas[run.set] + run.area_offset, run.bytes);
    }
    /* Dynamic offsets patch sub-array 0, storage images renumber their
     * buffer records in sub-array 2. */
    const bool offsets = c == VKP_CLASS_UNIFORM_BUFFER || c == VKP_CLASS_STORAGE_BUFFER;
    const bool images = c == VKP_CLASS_STORAGE_IMAGE;
    if (offsets || images) {
        for (uint32_t r = 0; r < m.run_count; ++r) {
            const vkp_merge_run &run = m.runs[r];
            const uint32_t count = map->sets[m.sets[run.set]].class_count[c];
            if (offsets && run.sub_array == 0)
                vkpp_fix_up(c, table + run.table_offset, count, bound[run.set]);
            else if (images && run.sub_array == 2)
                vkpp_renumber_images(table + run.table_offset, count, run.entries_before);
        }
    }
    t->used_sets |= used;
    return true;
}

/* The stage record's index in the draw state; VKP_STAGE_TABLES for a
 * record of its own (a meta job's), which keeps no memos. */
uint32_t vkpp_memo_stage(const vkp_draw_state *draw, const vkp_resource_tables *t)
{
    for (uint32_t s = 0; s < VKP_STAGE_TABLES; ++s)
        if (t == &draw->tables[s])
            return s;
    return VKP_STAGE_TABLES;
}

/* What of a bind a merge of class c reads besides the set's entries: its
 * dynamic offsets, which only the buffer classes add. A bind without them
 * reads as 0, so rebinding the same set without offsets keeps its tables. */
inline uint32_t vkpp_offset_serial(const vkp_bound_set &b, uint32_t c)
{
    const uint32_t *offsets = c == VKP_CLASS_UNIFORM_BUFFER   ? b.uniform_offsets
                              : c == VKP_CLASS_STORAGE_BUFFER ? b.storage_offsets
                                                              : nullptr;
    return offsets ? b.serial : 0u;
}

/* What a merge of class c reads, by the binds of its listed sets: the sets,
 * their binds' offset serials and the sets' generations. */
void vkpp_memo_key(vkp_merge_memo *key, const vkp_stage_resource_map *map,
                   const vkp_draw_state *draw, uint32_t bind_point, uint32_t c)
{
    const vkp_class_merge &m = map->merge[c];
    key->map = map;
    key->bind_point = (uint8_t)bind_point;
    key->epoch = draw->memo_epoch;
    const uint32_t set_count = m.set_count < sizeof(m.sets) ? m.set_count : (uint32_t)sizeof(m.sets);
    /* The same map has the same list: entries past it are never read. */
    for (uint32_t i = 0; i < set_count; ++i) {
        const vkp_bound_set *b = m.sets[i] < VKP_MAX_SETS ? &draw->sets[bind_point][m.sets[i]] : nullptr;
        key->sets[i] = b ? b->set : nullptr;
        key->serials[i] = b ? vkpp_offset_serial(*b, c) : 0u;
        key->generations[i] = b && b->set ? b->set->generation : 0u;
    }
}

/* Whether a merge of class c now reads what the one `memo` stands for read:
 * the same map, sets, generations and offset serials. */
bool vkpp_reads_same(const vkp_merge_memo &memo, const vkp_stage_resource_map *map,
                     const vkp_draw_state *draw, uint32_t bind_point, uint32_t c)
{
    if (memo.map != map || memo.bind_point != bind_point)
        return false;
    const vkp_class_merge &m = map->merge[c];
    const uint32_t set_count = m.set_count < sizeof(m.sets) ? m.set_count : (uint32_t)sizeof(m.sets);
    for (uint32_t i = 0; i < set_count; ++i) {
        if (m.sets[i] >= VKP_MAX_SETS)
            return false;
        const vkp_bound_set &b = draw->sets[bind_point][m.sets[i]];
        if (b.set != memo.sets[i] || vkpp_offset_serial(b, c) != memo.serials[i] ||
            (b.set ? b.set->generation : 0u) != memo.generations[i])
            return false;
    }
    return true;
}

bool vkpp_memo_hit(const vkp_merge_memo &memo, const vkp_stage_resource_map *map,
                   const vkp_draw_state *draw, uint32_t bind_point, uint32_t c)
{
    return memo.table && memo.epoch == draw->memo_epoch && vkpp_reads_same(memo, map, draw, bind_point, c);
}

/* The bytes an earlier recording's merge of class c into stage record
 * `stage` wrote, when that merge read what this one reads; null if none
 * is kept. A kept key's serials are all 0 (no dynamic offsets), so only
 * binds without offsets match it. */
const vkp_kept_table *vkpp_kept_find(const vkp_draw_state *draw, const vkp_stage_resource_map *map,
                                     uint32_t bind_point, uint32_t c, uint32_t stage)
{
    if (!map->generation)
        return nullptr;
    for (const vkp_kept_table &k : draw->kept)
        if (k.map_generation == map->generation && k.stage == stage && k.resource_class == c &&
            k.bytes == map->merge[c].table_size && vkpp_reads_same(k.key, map, draw, bind_point, c))
            return &k;
    return nullptr;
}

/* Keeps the bytes of a table just merged under the key `memo` holds,
 * unless the merge read a dynamic offset or the table is too large. */
void vkpp_keep(vkp_draw_state *draw, const vkp_merge_memo &memo, const vkp_stage_resource_map *map,
               uint32_t c, uint32_t stage, const uint8_t *table)
{
    const uint64_t bytes = map->merge[c].table_size;
    if (!map->generation || bytes > VKP_KEPT_TABLE_BYTES)
        return;
    for (uint32_t serial : memo.serials)
        if (serial)
            return;
    vkp_kept_table &k = draw->kept[draw->kept_victim % VKP_KEPT_TABLES];
    draw->kept_victim = (draw->kept_victim + 1) % VKP_KEPT_TABLES;
    k.key = memo;
    k.map_generation = map->generation;
    k.stage = (uint8_t)stage;
    k.resource_class = (uint8_t)c;
    k.bytes = (uint16_t)bytes;
    memcpy(k.table, table, (size_t)bytes);
}

void vkpp_merge_sets(vkp_resource_tables *t, const vkp_stage_resource_map *map,
                     vkp_draw_state *draw, uint32_t bind_point, uint32_t c, uint8_t *table);

/* One class merged from several sets into a table of its own. Within each
 * sub-array the sets follow each other entry by entry, so that the setters'
 * view of the table (sub-array j at its offset for the total count) finds
 * every set's entries where the stage map numbered them. */
void vkpp_merge_table(vkp_resource_tables *t, const vkp_stage_resource_map *map,
                      vkp_job_builder *builder, vkp_draw_state *draw, uint32_t bind_point,
                      uint32_t c, uint32_t stage)
{
    const vkp_class_merge &m = map->merge[c];
    /* The same reads as an earlier merge of the class give the same table:
     * the GPU reads the one already written. A miss writes the ways in
     * turn. */
    vkp_merge_memo *memo = nullptr;
    if (stage < VKP_STAGE_TABLES) {
        vkp_merge_memo *ways = draw->merged[stage][c];
        for (uint32_t w = 0; w < VKP_MERGE_WAYS; ++w) {
            if (vkpp_memo_hit(ways[w], map, draw, bind_point, c)) {
                vkp_resource_tables_set_class(t, c, m.total, ways[w].table);
                t->used_sets |= ways[w].used_sets;
                return;
            }
        }
        uint8_t &victim = draw->merge_victim[stage][c];
        memo = &ways[victim % VKP_MERGE_WAYS];
        victim = (uint8_t)((victim + 1) % VKP_MERGE_WAYS);
    }
    const uint16_t used_before = t->used_sets;
    t->used_sets = 0;
    uint8_t *table = vkp_job_builder_take_gpu(builder, vkp_resource_class_alignment(c),
                                              m.table_size);
    /* The first merge of a recording may copy what an earlier one kept. */
    const vkp_kept_table *kept = memo ? vkpp_kept_find(draw, map, bind_point, c, stage) : nullptr;
    if (kept) {
        memcpy(table, kept->table, kept->bytes);
        t->used_sets = kept->key.used_sets;
    } else {
        vkpp_merge_sets(t, map, draw, bind_point, c, table);
    }
    if (memo) {
        vkpp_memo_key(memo, map, draw, bind_point, c);
        memo->table = reinterpret_cast<uintptr_t>(table);
        memo->used_sets = t->used_sets;
        if (!kept)
            vkpp_keep(draw, *memo, map, c, stage, table);
    }
    t->used_sets |= used_before;
    vkp_resource_tables_set_class(t, c, m.total, reinterpret_cast<uintptr_t>(table));
}

/* The copies of one class's merged table: by the map's plan, or set by set
 * where the bound sets do not fit it. */
void vkpp_merge_sets(vkp_resource_tables *t, const vkp_stage_resource_map *map,
                     vkp_draw_state *draw, uint32_t bind_point, uint32_t c, uint8_t *table)
{
    const vkp_class_merge &m = map->merge[c];
    if (vkpp_merge_planned(t, map, draw, bind_point, c, table))
        return;
    const uint32_t reserved = c == VKP_CLASS_UNIFORM_BUFFER ? VKP_INTERNAL_UNIFORM_BUFFERS : 0u;
    const uint32_t total = m.total + reserved;

    /* Per set of the list: its entries in the map, what the bound set has
     * of them (an invalid bind may have fewer: the rest reads as 0) and
     * where its class area starts. */
    struct contribution {
        const vkp_bound_set *bound;
        const uint8_t *area;
        uint32_t count;
        uint32_t have;
        uint64_t sub_arrays[VKP_MAX_SUB_ARRAYS];
    } sets[sizeof(m.sets)];
    uint32_t sizes[VKP_MAX_SUB_ARRAYS];
    const uint32_t set_count = m.set_count < sizeof(m.sets) ? m.set_count : (uint32_t)sizeof(m.sets);
    bool copied_first = false, copied_other = false;
    for (uint32_t i = 0; i < set_count; ++i) {
        const uint32_t n = m.sets[i];
        contribution &s = sets[i];
        s.count = map->sets[n].class_count[c];
        s.bound = vkpp_usable(draw, bind_point, map, n);
        s.area = nullptr;
        s.have = 0;
        if (s.bound && s.bound->set->address) {
            const vkp_resource_class_area &area = s.bound->set->summary->classes[c];
            s.area = vkpp_host(s.bound->set->address) + area.offset;
            s.have = area.count < s.count ? area.count : s.count;
            if (s.have)
                vkp_resource_sub_arrays(c, area.count, s.sub_arrays, sizes);
        }
        if (s.have) {
            t->used_sets |= (uint16_t)(1u << n);
            (i == 0 ? copied_first : copied_other) = true;
        }
    }

    uint64_t table_sub_arrays[VKP_MAX_SUB_ARRAYS];
    const uint32_t sub_arrays = vkp_resource_sub_arrays(c, total, table_sub_arrays, sizes);
    for (uint32_t j = 0; j < sub_arrays; ++j) {
        const uint32_t size = sizes[j];
        uint8_t *at = table + table_sub_arrays[j];
        if (reserved && j == 0) {
            memset(at, 0, 8ull * reserved);
            at += 8ull * reserved;
        }
        uint32_t images_before = 0;
        for (uint32_t i = 0; i < set_count; ++i) {
            const contribution &s = sets[i];
            const size_t copied = (size_t)s.have * size;
            if (copied) {
                memcpy(at, s.area + s.sub_arrays[j], copied);
                if (j == 0)
                    vkpp_fix_up(c, at, s.have, s.bound);
                if (c == VKP_CLASS_STORAGE_IMAGE && j == 2)
                    vkpp_renumber_images(at, s.have, images_before);
            }
            const size_t bytes = (size_t)s.count * size;
            if (bytes > copied)
                memset(at + copied, 0, bytes - copied);
            images_before += s.count;
            at += bytes;
        }
    }
    if (c == VKP_CLASS_SAMPLER && copied_other && !copied_first && vkpp_default_sampler(draw))
        memcpy(table, vkpp_host(vkpp_default_sampler(draw)), 32);
}

} // namespace

vkp_job_request vkp_bind_set_memory_req(const vkp_descriptor_set *set, uint32_t with_dynamic)
{
    vkp_job_request r = {};
    if (with_dynamic && set && set->summary) {
        const vkp_resource_class_area *a = set->summary->classes;
        r.host.size = 4 * (a[VKP_CLASS_UNIFORM_BUFFER].count + a[VKP_CLASS_STORAGE_BUFFER].count) + 8;
        r.host.alignment = 4;
    }
    return r;
}

uint32_t vkp_dynamic_offset_walk(const vkp_resource_layout *layout,
                                 void (*emit)(void *context, uint32_t i, uint32_t index),
                                 void *context)
{
    const uint32_t uniforms = layout->classes[VKP_CLASS_UNIFORM_BUFFER].count;
    const uint32_t storages = layout->classes[VKP_CLASS_STORAGE_BUFFER].count;
    uint32_t u = 0, sb = 0, taken = 0, classes = 0;
    for (uint32_t k = 0; k < layout->binding_count; ++k) {
        const vkp_resource_binding &binding = layout->bindings[k];
        const bool uniform = binding.resource_class == VKP_CLASS_UNIFORM_BUFFER;
        if (!uniform && binding.resource_class != VKP_CLASS_STORAGE_BUFFER)
            continue;
        uint32_t &next = uniform ? u : sb;
        if (!binding.dynamic) {
            next += binding.count;
            continue;
        }
        classes |= uniform ? 1u : 2u;
        const uint32_t limit = uniform ? uniforms : storages;
        for (uint32_t e = 0; e < binding.count; ++e, ++next, ++taken)
            emit(context, taken, next < limit ? (uniform ? next : uniforms + next) : VKP_NO_INDEX);
    }
    return classes;
}

void vkp_dynamic_offset_plan_build(vkp_dynamic_offset_plan *plan, const vkp_resource_layout *layout)
{
    *plan = vkp_dynamic_offset_plan{};
    uint64_t count = 0;
    auto emit = [](void *context, uint32_t i, uint32_t index) {
        auto *p = static_cast<vkp_dynamic_offset_plan *>(context);
        if (i < VKP_DYNAMIC_PLAN_ENTRIES)
            p->entries[i] = index == VKP_NO_INDEX ? (uint16_t)VKP_NO_INDEX16 : (uint16_t)index;
    };
    plan->classes = (uint8_t)vkp_dynamic_offset_walk(layout, emit, plan);
    for (uint32_t k = 0; k < layout->binding_count; ++k)
        if (layout->bindings[k].dynamic)
            count += layout->bindings[k].count;
    const uint32_t entries = layout->classes[VKP_CLASS_UNIFORM_BUFFER].count +
                             layout->classes[VKP_CLASS_STORAGE_BUFFER].count;
    /* Indices are 16-bit: a layout past them walks its bindings. */
    plan->count = count <= VKP_DYNAMIC_PLAN_ENTRIES && entries < VKP_NO_INDEX16 ? (uint8_t)count : 0xFFu;
}

namespace {

struct vkpp_offset_fill {
    uint32_t *offsets;
    const uint32_t *dynamic;
    uint32_t dynamic_count;
};

void vkpp_fill_offset(void *context, uint32_t i, uint32_t index)
{
    auto *f = static_cast<vkpp_offset_fill *>(context);
    /* Offsets the application did not pass read as 0. */
    if (index != VKP_NO_INDEX)
        f->offsets[index] = i < f->dynamic_count ? f->dynamic[i] : 0u;
}

} // namespace

void vkp_bind_descriptor_set(vkp_draw_state *draw, uint32_t bind_point,
                             const vkp_stage_resource_maps *maps, uint32_t set_number,
                             const vkp_descriptor_set *set, const uint32_t *dynamic,
                             uint32_t dynamic_count, vkp_job_builder *builder)
{
    if (bind_point >= VKP_BIND_POINTS || set_number >= VKP_MAX_SETS)
        return;
    vkp_bound_set &b = draw->sets[bind_point][set_number];
    const vkp_bound_set before = b;
    b = vkp_bound_set{ set, nullptr, nullptr, 0, 0, maps };

    /* The stage tables of the maps merge the set's classes again at the
     * next draw. A repeat of the last bind of the set number with the same
     * maps changes nothing they read: since that bind marked them, every
     * merge read this same set, so they hold its entries already (or are
     * still marked), and the draws after it record as if no bind came. */
    const auto mark = [&](bool repeated) {
        if (repeated && before.maps == maps)
            return;
        vkp_draw_state_mark_changed(draw, VKP_DRAW_CHANGED_SETS);
        const uint16_t classes = vkpp_set_classes(set);
        const uint16_t unused = (uint16_t)~(1u << set_number);
        if (maps->kind != 1) {
            /* A layout's one map: one record for the bind point. */
            vkp_resource_tables *t = &draw->tables[bind_point == VKP_BIND_POINT_COMPUTE ? VKP_STAGE_COMPUTE : 0];
            t->dirty_classes |= classes;
            t->used_sets &= unused;
            return;
        }
        const uint32_t stages = vkp_stage_maps_stages(maps, bind_point);
        for (uint32_t s = 0; s < VKP_STAGE_TABLES; ++s) {
            if (!(stages & (1u << s)))
                continue;
            vkp_resource_tables *t = vkp_draw_state_stage_tables(draw, maps, s);
            t->dirty_classes |= classes;
            t->used_sets &= unused;
        }
    };

    /* The same set, unchanged, bound with the same offsets again keeps its
     * serial, so merges that read it can reuse their tables. */
    const bool same_set = before.serial && set == before.set && set &&
                          before.generation_at_bind == set->generation;
    b.generation_at_bind = set ? set->generation : 0u;
    if (!dynamic || !set || !set->summary || builder->host == nullptr) {
        const bool repeated = same_set && !before.uniform_offsets && !before.storage_offsets;
        b.serial = repeated ? before.serial : ++draw->bind_serial;
        mark(repeated);
        return;
    }
    const vkp_resource_class_area *a = set->summary->classes;
    const uint32_t entries = a[VKP_CLASS_UNIFORM_BUFFER].count + a[VKP_CLASS_STORAGE_BUFFER].count;
    builder->host += (4 - reinterpret_cast<uintptr_t>(builder->host) % 4) % 4;
    uint32_t *offsets = reinterpret_cast<uint32_t *>(builder->host);
    builder->host += 4ull * entries;
    /* The last bind's offsets (the two arrays may be one: this bind's are
     * gathered apart and written after the comparison). */
    const uint32_t *last = before.uniform_offsets
                               ? before.uniform_offsets
                               : before.storage_offsets
                                     ? before.storage_offsets - a[VKP_CLASS_UNIFORM_BUFFER].count
                                     : nullptr;
    uint32_t gathered[VKP_DYNAMIC_PLAN_ENTRIES * 2];
    const bool small = entries <= VKP_DYNAMIC_PLAN_ENTRIES * 2;
    uint32_t *values = small ? gathered : offsets;
    for (uint32_t k = 0; k < entries; ++k)
        values[k] = 0;
    const vkp_dynamic_offset_plan *plan = set->layout ? &set->layout->dynamic_plan : nullptr;
    uint32_t dynamic_classes;
    if (plan && plan->count != 0xFFu) {
        for (uint32_t i = 0; i < plan->count; ++i)
            if (plan->entries[i] != VKP_NO_INDEX16)
                values[plan->entries[i]] = i < dynamic_count ? dynamic[i] : 0u;
        dynamic_classes = plan->classes;
    } else {
        vkpp_offset_fill fill{ values, dynamic, dynamic_count };
        dynamic_classes = vkp_dynamic_offset_walk(set->summary, vkpp_fill_offset, &fill);
    }
    bool repeated = same_set && (dynamic_classes & 1u) == (before.uniform_offsets != nullptr) &&
                    ((dynamic_classes >> 1) & 1u) == (before.storage_offsets != nullptr) &&
                    (dynamic_classes == 0 || (small && last));
    if (small) {
        for (uint32_t k = 0; k < entries; ++k) {
            repeated = repeated && (dynamic_classes == 0 || last[k] == gathered[k]);
            offsets[k] = gathered[k];
        }
    }
    if (dynamic_classes & 1u)
        b.uniform_offsets = offsets;
    if (dynamic_classes & 2u)
        b.storage_offsets = offsets + a[VKP_CLASS_UNIFORM_BUFFER].count;
    b.serial = repeated ? before.serial : ++draw->bind_serial;
    mark(repeated);
}

void vkp_resource_tables_mark_pipeline(vkp_resource_tables *t, const vkp_stage_resource_map *map,
                                       vkp_draw_state *draw, uint32_t bind_point)
{
    if (bind_point >= VKP_BIND_POINTS)
        return;
    const uint32_t candidates = map->set_mask & ~(uint32_t)t->used_sets;
    for (uint32_t n = 0; n < 5 && n < VKP_MAX_SETS; ++n) {
        if ((t->dirty_classes & map->class_mask) == map->class_mask)
            break;
        if (!(candidates & (1u << n)))
            continue;
        const vkp_descriptor_set *set = draw->sets[bind_point][n].set;
        if (set)
            t->dirty_classes |= vkpp_set_classes(set);
    }
}

void vkp_merged_tables_memory_req(vkp_job_request *request, const vkp_resource_tables *t,
                                  const vkp_stage_resource_map *map)
{
    /* Every class the merge may write a table for, the internal one too. */
    for (uint32_t c = 0; c < VKP_RESOURCE_CLASS_COUNT; ++c) {
        const uint64_t size = map->merge[c].table_size;
        if (!(t->dirty_classes & (1u << c)) || size == 0)
            continue;
        vkp_job_request_part_grow(&request->gpu, vkp_resource_class_alignment(c),
                                  (uint32_t)size + vkp_resource_class_alignment(c));
    }
}

int vkp_resource_tables_merge(vkp_resource_tables *t, const vkp_stage_resource_map *map,
                              vkp_job_builder *builder, vkp_draw_state *draw,
                              uint32_t bind_point)
{
    if (bind_point >= VKP_BIND_POINTS)
        return VKP_ERROR_FAILED;
    if (!t->dirty_classes && t->samplers)
        return VKP_OK;   /* nothing changed since the last merge */
    const uint32_t stage = t->dirty_classes ? vkpp_memo_stage(draw, t) : VKP_STAGE_TABLES;
    for (uint32_t c = 0; c < VKP_RESOURCE_CLASS_COUNT; ++c) {
        const bool dirty = t->dirty_classes & (1u << c);
        if (!dirty) {
            if (c == VKP_CLASS_SAMPLER && t->samplers == 0)
                vkpp_default_sampler_table(t, draw);
            continue;
        }
        t->dirty_classes &= (uint16_t)~(1u << c);
        const vkp_class_merge &m = map->merge[c];
        if (m.set_count == 0) {
            if (c == VKP_CLASS_SAMPLER)
                vkpp_default_sampler_table(t, draw);
            else if (c == VKP_CLASS_UNIFORM_BUFFER)
                vkp_resource_tables_set_uniform_buffers(t, 0, t->uniform_buffers);
            continue;
        }
        if (m.table_size != 0) {
            vkpp_merge_table(t, map, builder, draw, bind_point, c, stage);
            continue;
        }
        /* One set: its own class area is the table. */
        const uint32_t n = m.sets[0];
        const vkp_bound_set *b = vkpp_usable(draw, bind_point, map, n);
        if (b && b->set->address) {
            const vkp_resource_class_area &area = b->set->summary->classes[c];
            const uint32_t count = map->sets[n].class_count[c] < area.count
                                       ? map->sets[n].class_count[c]
                                       : area.count;
            vkp_resource_tables_set_class(t, c, count, b->set->address + area.offset);
            t->used_sets |= (uint16_t)(1u << n);
        } else if (c == VKP_CLASS_SAMPLER) {
            vkpp_default_sampler_table(t, draw);
        }
    }
    return VKP_OK;
}
