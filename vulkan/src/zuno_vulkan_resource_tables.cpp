/* Per-stage resource tables as meta jobs use them: the class-table setters,
 * the fixed-layout resources of internal programs (storage buffers,
 * textures, storage images, push constants as uniform buffer 10), the
 * uniform-buffer table and the hand-over of the tables to a call
 * descriptor. Everything is carved from space reserved beforehand with the
 * matching *_memory_req, so nothing here fails. */
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"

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
static uint32_t vkpp_uniform_entries(const vkp_program_record *program)
{
    uint32_t n = VKP_INTERNAL_UNIFORM_BUFFERS;
    for (const vkp_stage_program *stage : program->programs)
        if (stage && stage->uniform_buffer_count > n)
            n = stage->uniform_buffer_count;
    return n;
}

vkp_job_request vkp_uniform_table_memory_req(const vkp_program_record *program)
{
    vkp_job_request r = {};
    r.gpu.size = 8 * vkpp_uniform_entries(program) + 8;
    r.gpu.alignment = 8;
    return r;
}

void vkp_uniform_table_build(vkp_resource_tables *t, vkp_job_builder *builder,
                             const vkp_program_record *program)
{
    if (t->built_stages & 1u)
        return;
    t->built_stages |= 1u;
    const uint32_t n = vkpp_uniform_entries(program);
    uint64_t *table = reinterpret_cast<uint64_t *>(vkp_job_builder_take_gpu(builder, 8, 8ull * n));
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
}

/* The preload values of one stage: 8 bytes per value the program expects,
 * filled by its preload entries from the slots (or from inline data). */
static uint64_t vkpp_build_preloads(vkp_resource_tables *t, vkp_job_builder *builder,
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

void vkp_resource_tables_to_draw(vkp_resource_tables *t, vkp_job_builder *builder,
                                 const vkp_program_record *program, uint32_t stage_code,
                                 gpu_dcd *descriptor)
{
    const uint32_t bit = 1u << (stage_code + 1);
    const bool pilot_first = (stage_code == VKP_CODE_VERTEX && program->programs[VKP_CODE_VERTEX_PILOT]) ||
                             (stage_code == VKP_CODE_FRAGMENT &&
                              program->programs[VKP_CODE_FRAGMENT_PILOT]);
    if (!(t->built_stages & bit) || pilot_first) {
        t->slots[VKP_SLOT_PRELOADS + stage_code] =
            vkpp_build_preloads(t, builder, program->programs[stage_code]);
        t->built_stages |= bit;
    }
    descriptor->flags |= 2u;
    descriptor->uniform_remap_table_address = gpu_uvec2_make(t->slots[VKP_SLOT_UNIFORM_TABLE]);
    descriptor->image_desc_ptr_table_address = gpu_uvec2_make(t->textures);
    descriptor->sample_array_address = gpu_uvec2_make(t->samplers);
    descriptor->register_mapped_uniform_data_address =
        gpu_uvec2_make(t->slots[VKP_SLOT_PRELOADS + stage_code]);
    /* Varying tables come with the draw path; without them the fragment and
     * compute stages read the record's own attributes. */
    if (stage_code != VKP_CODE_FRAGMENT && stage_code != VKP_CODE_COMPUTE)
        return;
    const bool images = t->image_buffers != 0;
    descriptor->primary_attr_buffer_array_address =
        gpu_uvec2_make(images ? t->image_buffers : t->attribute_buffers);
    descriptor->primary_attr_array_address =
        gpu_uvec2_make(images ? t->image_attributes : t->attributes);
}
