/* Descriptor updates: nothing is encoded here. Samplers and views carry
 * their hardware words from creation and buffers their address and size;
 * an update places those words at the positions the set's summary gives,
 * adds the per-set pieces (uniform-buffer words, the storage-image buffer
 * index, the YCbCr matrix, the input-attachment flag) and publishes the
 * set's memory to the GPU once per run of writes to it. Every write, from
 * vkUpdateDescriptorSets or a template, goes through one routine. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_priv.h"

/* YCbCr-to-RGB rows (R, G, B; coefficients of Y, Cb, Cr and a constant) in
 * binary16: identity, BT.709 full and narrow, BT.601 full and narrow, with
 * the chroma and narrow-range offsets folded into the constant. */
static const uint16_t vkpp_ycbcr_rows[5][12] = {
    { 0x3C00, 0x0000, 0x0000, 0x0000, 0x0000, 0x3C00, 0x0000, 0x0000,
      0x0000, 0x0000, 0x3C00, 0x0000 },
    { 0x3C00, 0x0000, 0x3E4D, 0xBA53, 0x3C00, 0xB1FF, 0xB77D, 0x3544,
      0x3C00, 0x3F6C, 0x0000, 0xBB74 },
    { 0x3CA8, 0x0000, 0x3F2C, 0xBBC9, 0x3CA8, 0xB2D3, 0xB843, 0x34D3,
      0x3CA8, 0x403A, 0x0000, 0xBC89 },
    { 0x3C00, 0x0000, 0x3D9C, 0xB9A1, 0x3C00, 0xB582, 0xB9B7, 0x3840,
      0x3C00, 0x3F17, 0x0000, 0xBB1E },
    { 0x3CA8, 0x0000, 0x3E62, 0xBAFE, 0x3CA8, 0xB645, 0xBA81, 0x3841,
      0x3CA8, 0x4009, 0x0000, 0xBC58 },
};

// Hands out the table by pointer to its first row set. A row set is twelve 16-bit values, 24
// bytes, and is indexed as vkpp_write_texture does it: 0 for identity, 1 and 2 for BT.709 full and
// narrow, 3 and 4 for BT.601 full and narrow. Reordering the table means changing that choice too.
const uint16_t (*vkp_ycbcr_matrix_rows(void))[12]
{
    return vkpp_ycbcr_rows;
}

namespace {

/* The sub-arrays of one class area of a set, located once per write entry
 * so that each descriptor costs only its copies. */
struct vkpp_area {
    // Slots beyond the class's own sub-array count stay null, so a writer may only touch the
    // indices its class defines.
    uint8_t *sub[5];
};

// Resolves where each sub-array starts in the set's memory. The starts depend on the descriptor
// count of the whole class area, not of one binding, so the result serves every binding of that
// class in this set but cannot be carried over to a set with another layout.
vkpp_area vkpp_area_of(const vkp_descriptor_set *set, uint32_t resource_class)
{
    vkpp_area a = {};
    const vkp_resource_class_area &ca = set->summary->classes[resource_class];
    uint8_t *base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(set->address)) + ca.offset;
    for (uint32_t j = 0; j < vkp_resource_sub_array_count(resource_class); ++j)
        a.sub[j] = base + vkp_resource_sub_array_offset(resource_class, ca.count, j);
    return a;
}

/* Storage images take two attribute buffer slots each: the record and its
 * continuation. */
void vkpp_set_buffer_index(uint8_t *attribute, uint32_t d)
{
    // Goes through a local word with memcpy, so the byte pointer needs no particular alignment or
    // type.
    uint32_t word;
    memcpy(&word, attribute, 4);
    // Only the low nine bits are replaced; the rest of the word keeps what the view put there.
    // Descriptor 5 gets index 10, and slot 11 is its continuation.
    word = (word & ~0x1FFu) | ((2 * d) & 0x1FFu);
    memcpy(attribute, &word, 4);
}

/* Inlined: the per-descriptor copies are the whole cost of an update. */
inline __attribute__((always_inline)) void vkpp_write_sampler(const vkpp_area &a,
                                                              vkp_resource_binding &b,
                                                              uint32_t element, VkSampler handle)
{
    // The handle is dereferenced without a check, so it must name a live sampler.
    const vkp_sampler_words *w = &reinterpret_cast<const vkp_sampler *>(handle)->words;
    vkp_sampler_place(a.sub[0], a.sub[1], b.base + element, w);
    // The binding entry belongs to the layout's summary, which all sets of that layout share.
    // Threads updating different sets can therefore store here at the same time, and the atomic
    // store keeps the pointer whole.
    __atomic_store_n(&b.ycbcr, reinterpret_cast<const uint8_t *>(w->desc.conversion),
                     __ATOMIC_RELAXED);
}

// Fills one position across the five parallel sub-arrays, whose strides are 32, 16, 4, 24 and 1
// bytes. For d = 2 the descriptor goes to byte 64 of the first, the size record to byte 32 of the
// second and the matrix to byte 48 of the fourth. The matrix is written only for views with a
// conversion; otherwise the bytes already there stay.
inline __attribute__((always_inline)) void vkpp_write_texture(const vkpp_area &a, uint32_t d,
                                                              const vkp_view_descriptors *v,
                                                              uint8_t flag)
{
    if (v->ycbcr_present) {
        // Row set 0, the identity, holds for any model not matched below. The low bit of the range
        // picks full (0) or narrow (1), so BT.601 narrow gives 3 + 1 = 4.
        uint32_t row_set = 0;
        if (v->ycbcr_model == VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709)
            row_set = 1 + (v->ycbcr_range & 1);
        else if (v->ycbcr_model == VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601)
            row_set = 3 + (v->ycbcr_range & 1);
        memcpy(a.sub[3] + 24 * d, vkpp_ycbcr_rows[row_set], 24);
    }
    memcpy(a.sub[0] + 32 * d, v->texture.descriptor, 32);
    memcpy(a.sub[1] + 16 * d, v->texture.size_record, 16);
    memcpy(a.sub[2] + 4 * d, v->texture.level_sample, 4);
    a.sub[4][d] = flag;
}

void vkpp_write_storage_image(const vkpp_area &a, uint32_t d, const vkp_view_descriptors *v)
{
    // Takes the first 32 bytes of the storage record as the descriptor, which ties this copy to
    // the order of that structure's fields.
    memcpy(a.sub[0] + 32 * d, &v->storage, 32);
    memcpy(a.sub[2] + 8 * d, v->storage.attribute, 8);
    // Must follow the attribute copy: the view's words know nothing of the position in this set,
    // and copying them afterwards would wipe out the index.
    vkpp_set_buffer_index(a.sub[2] + 8 * d, d);
    memcpy(a.sub[1] + 16 * d, v->storage.size_record, 16);
}

void vkpp_write_uniform_buffer(const vkpp_area &a, uint32_t d, uint64_t address, uint64_t size)
{
    // Address and size are packed into a single 64-bit word, so this class needs just one
    // sub-array write, unlike storage buffers.
    const uint64_t word = vkp_table_descriptor(address, size);
    memcpy(a.sub[0] + 8 * d, &word, 8);
}

void vkpp_write_storage_buffer(const vkpp_area &a, uint32_t d, uint64_t address, uint64_t size)
{
    // The size slot is four bytes wide, so only the low 32 bits of the size are stored.
    const uint32_t size32 = uint32_t(size);
    memcpy(a.sub[0] + 8 * d, &address, 8);
    memcpy(a.sub[1] + 4 * d, &size32, 4);
}

/* A position in a set: binding-list entry and array element. Writes and
 * copies that run past a binding continue at element 0 of the next binding
 * number with descriptors. */
struct vkpp_cursor {
    // Index into the summary's binding list, which for the application's bindings equals the
    // binding number.
    uint32_t entry;
    uint32_t element;
};

/* Moves to a valid position at or after the cursor: false when the layout's
 * binding numbers run out (the caller wrote past the end). */
bool vkpp_settle(const vkp_descriptor_set *set, vkpp_cursor *c)
{
    // With counts of 2, 0 and 4 for bindings 0 to 2, a cursor at binding 0, element 2 moves to
    // binding 2, element 0. Any excess in the element is dropped, not carried: element 5 of
    // binding 0 lands in the same place. On failure the cursor is left as it was.
    const vkp_descriptor_set_layout *layout = set->layout;
    const vkp_resource_binding *list = layout->summary.bindings;
    if (c->entry < layout->binding_number_count && c->element < list[c->entry].count)
        return true;
    // Bindings with a count of zero, whether declared empty or gaps in the numbering, are stepped
    // over.
    for (uint32_t b = c->entry + 1; b < layout->binding_number_count; ++b) {
        if (list[b].count) {
            *c = vkpp_cursor{ b, 0 };
            return true;
        }
    }
    return false;
}

const vkp_view_descriptors *vkpp_image_view(VkImageView view)
{
    // Points into the view object itself, so it is valid only as long as the view; the writers
    // copy from it at once and keep nothing.
    return &reinterpret_cast<const vkp_image_view *>(view)->descriptors;
}

const vkp_view_descriptors *vkpp_buffer_view(VkBufferView view)
{
    return &reinterpret_cast<const vkp_buffer_view *>(view)->descriptors;
}

void vkpp_buffer_range(const VkDescriptorBufferInfo &info, uint64_t *address, uint64_t *size)
{
    // VK_WHOLE_SIZE means from the offset to the end: a 1024-byte buffer bound at offset 256 gives
    // a size of 768. An explicit range is taken as given, with no check against the buffer's size.
    const vkp_buffer *buffer = vkp_buffer_from_handle(info.buffer);
    *address = buffer->gpu_address + info.offset;
    *size = info.range == VK_WHOLE_SIZE ? buffer->size - info.offset : info.range;
}

} // namespace

/* The class an item of a descriptor type lands in. */
static uint32_t vkpp_type_class(uint32_t type)
{
    // Indexed by the numeric value of VkDescriptorType, so the order is fixed by Vulkan. Dynamic
    // buffers share the class of their plain forms, texel buffers that of sampled or storage
    // images. A combined image sampler is listed under its texture half; the sampler half is
    // handled by the write routine.
    static const uint8_t classes[VKP_DESCRIPTOR_TYPE_COUNT] = { 0, 1, 1, 2, 1, 2, 3, 4, 3, 4, 1 };
    // The class count stands for "no class"; the write routine tests for it before indexing
    // anything.
    return type < VKP_DESCRIPTOR_TYPE_COUNT ? classes[type] : VKP_RESOURCE_CLASS_COUNT;
}

// Writes only through the CPU pointer. The caller has to call vkp_descriptor_set_sync afterwards,
// which lets several entries share one sync.
void vkp_descriptor_set_write_entry(vkp_descriptor_set *set,
                                    const VkDescriptorUpdateTemplateEntry *entry,
                                    const void *data)
{
    const uint32_t type = entry->descriptorType;
    const uint32_t c = vkpp_type_class(type);
    // Has to come before any use of the data pointer, which vkpp_write_entry leaves null for types
    // it does not know. A skipped entry also leaves the set's generation alone.
    if (entry->descriptorCount == 0 || c >= VKP_RESOURCE_CLASS_COUNT)
        return;
    // Taken once per entry, however many descriptors follow, and never zero.
    set->generation = vkp_descriptor_generation_next();
    const vkpp_area area = vkpp_area_of(set, c);
    // Only a combined image sampler writes to two class areas; for other types this is a mere
    // alias of the first.
    const vkpp_area samplers = type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
        ? vkpp_area_of(set, VKP_CLASS_SAMPLER)
        : area;
    // For a template the offset leads into the application's own data block; for a plain write it
    // is 0.
    const uint8_t *items = static_cast<const uint8_t *>(data) + entry->offset;
    vkpp_cursor cursor{ entry->dstBinding, entry->dstArrayElement };
    vkp_resource_binding *list = set->summary->bindings;
    const vkp_binding_info *info = set->layout->binding_info;
    // The cursor's element advances with n, but settling may reset it to 0 in a later binding, so
    // the two can differ.
    for (uint32_t n = 0; n < entry->descriptorCount; ++n, ++cursor.element) {
        /* Once settled the entry is in range; only running past its
         * count moves it on. */
        if ((n == 0 || cursor.element >= list[cursor.entry].count) && !vkpp_settle(set, &cursor))
            return;
        vkp_resource_binding &b = list[cursor.entry];
        // Position within the whole class area: element 2 of a binding whose base is 4 is
        // descriptor 6.
        const uint32_t d = b.base + cursor.element;
        const uint8_t *item = items + n * entry->stride;
        // Three readings of the same bytes; only the one that matches the descriptor type is
        // dereferenced.
        auto *image = reinterpret_cast<const VkDescriptorImageInfo *>(item);
        auto *texel = reinterpret_cast<const VkBufferView *>(item);
        auto *buffer = reinterpret_cast<const VkDescriptorBufferInfo *>(item);
        switch (type) {
        case VK_DESCRIPTOR_TYPE_SAMPLER:
            vkpp_write_sampler(area, b, cursor.element, image->sampler);
            break;
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
        case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
            vkpp_write_texture(area, d, vkpp_image_view(image->imageView),
                               type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT);
            // Where the binding has immutable samplers, those were placed when the set was
            // initialised and the sampler in the item must be ignored, as it may be an invalid
            // handle. Otherwise the companion names the list entry that holds the sampler half, at
            // the same element number.
            if (type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER &&
                info[cursor.entry].first_immutable == VKP_NO_INDEX &&
                b.companion != VKP_NO_INDEX)
                vkpp_write_sampler(samplers, list[b.companion], cursor.element, image->sampler);
            break;
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
            vkpp_write_storage_image(area, d, vkpp_image_view(image->imageView));
            break;
        case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
            vkpp_write_texture(area, d, vkpp_buffer_view(*texel), 0);
            break;
        case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
            vkpp_write_storage_image(area, d, vkpp_buffer_view(*texel));
            break;
        default: { /* the four buffer types */
            uint64_t address, size;
            vkpp_buffer_range(*buffer, &address, &size);
            // The class and not the type decides, so dynamic buffers are written with their base
            // address and range; no dynamic offset is applied here.
            if (c == VKP_CLASS_UNIFORM_BUFFER)
                vkpp_write_uniform_buffer(area, d, address, size);
            else
                vkpp_write_storage_buffer(area, d, address, size);
            break;
        }
        }
    }
}

static void vkpp_copy_class(vkp_descriptor_set *dst, uint32_t dst_index,
                            const vkp_descriptor_set *src, uint32_t src_index, uint32_t c)
{
    const vkpp_area to = vkpp_area_of(dst, c);
    const vkpp_area from = vkpp_area_of(src, c);
    for (uint32_t j = 0; j < vkp_resource_sub_array_count(c); ++j) {
        const uint32_t size = vkp_resource_sub_array_size(c, j);
        // A copy may have the same set and position as source and destination, which memmove
        // allows and memcpy does not. Indices are widened before the multiplication.
        memmove(to.sub[j] + uint64_t(dst_index) * size, from.sub[j] + uint64_t(src_index) * size,
                size);
    }
    // The copied attribute still carries the source position's index. Copying descriptor 1 to
    // descriptor 4 brings along index 2, which has to become 8.
    if (c == VKP_CLASS_STORAGE_IMAGE)
        vkpp_set_buffer_index(to.sub[2] + 8 * uint64_t(dst_index), dst_index);
}

// Expects both positions to be settled already, since nothing here checks entry or element. The
// class is taken from the destination, so the source binding must be of the same one.
void vkp_descriptor_copy_one(vkp_descriptor_set *dst, uint32_t dst_entry, uint32_t dst_element,
                             const vkp_descriptor_set *src, uint32_t src_entry,
                             uint32_t src_element)
{
    const vkp_resource_binding &to = dst->summary->bindings[dst_entry];
    const vkp_resource_binding &from = src->summary->bindings[src_entry];
    if (to.resource_class >= VKP_RESOURCE_CLASS_COUNT)
        return;
    dst->generation = vkp_descriptor_generation_next();
    vkpp_copy_class(dst, to.base + dst_element, src, from.base + src_element, to.resource_class);
    // Copies the sampler half of combined image samplers, which sits in another class area under
    // its own base. Both sides need a companion for this.
    if (from.companion != VKP_NO_INDEX && to.companion != VKP_NO_INDEX)
        vkpp_copy_class(dst, dst->summary->bindings[to.companion].base + dst_element, src,
                        src->summary->bindings[from.companion].base + src_element,
                        VKP_CLASS_SAMPLER);
}

/* The write entry of a VkWriteDescriptorSet: which array holds its items. */
static VkDescriptorUpdateTemplateEntry vkpp_write_entry(const VkWriteDescriptorSet &w,
                                                        const void **data)
{
    // Offset and stride start at 0; the switch sets the stride to the size of the array's item
    // type. Dressed up this way, a plain write takes the same path as a template entry.
    VkDescriptorUpdateTemplateEntry e = { w.dstBinding, w.dstArrayElement, w.descriptorCount,
                                          w.descriptorType, 0, 0 };
    *data = nullptr;
    switch (w.descriptorType) {
    case VK_DESCRIPTOR_TYPE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
    case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
        *data = w.pImageInfo;
        e.stride = sizeof(VkDescriptorImageInfo);
        break;
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
        *data = w.pBufferInfo;
        e.stride = sizeof(VkDescriptorBufferInfo);
        break;
    case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
        *data = w.pTexelBufferView;
        e.stride = sizeof(VkBufferView);
        break;
    default:
        /* An extension's type: nothing to place. */
        e.descriptorCount = 0;
        break;
    }
    return e;
}

VKP_EXPORT void VKAPI_CALL vkUpdateDescriptorSets(VkDevice /*device*/,
                                                  uint32_t descriptorWriteCount,
                                                  const VkWriteDescriptorSet *pDescriptorWrites,
                                                  uint32_t descriptorCopyCount,
                                                  const VkCopyDescriptorSet *pDescriptorCopies)
{
    /* Each set is published once per run of consecutive writes and copies
     * that target it. */
    vkp_descriptor_set *previous = nullptr;
    // Called after the memory of a set was written, so the set that is synced is the one before
    // it, whose run has just ended. Targets A, A, B, A give three syncs: A when B arrives, B when
    // A returns, and A at the end.
    auto next = [&previous](vkp_descriptor_set *set) {
        if (previous && previous != set)
            vkp_descriptor_set_sync(previous);
        previous = set;
    };
    for (uint32_t i = 0; i < descriptorWriteCount; ++i) {
        const VkWriteDescriptorSet &w = pDescriptorWrites[i];
        vkp_descriptor_set *set = vkp_descriptor_set_from_handle(w.dstSet);
        const void *data;
        const VkDescriptorUpdateTemplateEntry e = vkpp_write_entry(w, &data);
        vkp_descriptor_set_write_entry(set, &e, data);
        next(set);
    }
    // Copies come after all writes, as Vulkan orders them, and read the source through the CPU
    // pointer, so they see what the writes above placed even if that set is not yet synced.
    for (uint32_t i = 0; i < descriptorCopyCount; ++i) {
        const VkCopyDescriptorSet &cp = pDescriptorCopies[i];
        vkp_descriptor_set *dst = vkp_descriptor_set_from_handle(cp.dstSet);
        const vkp_descriptor_set *src = vkp_descriptor_set_from_handle(cp.srcSet);
        vkpp_cursor from{ cp.srcBinding, cp.srcArrayElement };
        vkpp_cursor to{ cp.dstBinding, cp.dstArrayElement };
        // The two cursors settle separately, so source and destination may cross binding
        // boundaries at different points. The copy stops as soon as either side runs out.
        for (uint32_t n = 0; n < cp.descriptorCount; ++n, ++from.element, ++to.element) {
            if (!vkpp_settle(src, &from) || !vkpp_settle(dst, &to))
                break;
            vkp_descriptor_copy_one(dst, to.entry, to.element, src, from.entry, from.element);
        }
        next(dst);
    }
    // Ends the last run, which no later set has closed. The pointer is null only when there were
    // no writes or copies.
    if (previous)
        vkp_descriptor_set_sync(previous);
}

void vkp_descriptor_update_template_apply(const vkp_descriptor_update_template *tmpl,
                                          vkp_descriptor_set *set, const void *data)
{
    // All entries read from the same data block, each at its own offset, and one sync covers them
    // together.
    for (uint32_t i = 0; i < tmpl->entry_count; ++i)
        vkp_descriptor_set_write_entry(set, &tmpl->entries[i], data);
    vkp_descriptor_set_sync(set);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateDescriptorUpdateTemplateKHR(
    VkDevice device, const VkDescriptorUpdateTemplateCreateInfo *pCreateInfo,
    const VkAllocationCallbacks *pAllocator, VkDescriptorUpdateTemplate *pDescriptorUpdateTemplate)
{
    vkp_host_allocator a;
    auto *t = static_cast<vkp_descriptor_update_template *>(
        vkp_object_alloc(device, pAllocator, sizeof(vkp_descriptor_update_template),
                         VKP_KIND_DESCRIPTOR_UPDATE_TEMPLATE, &a));
    if (!t)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Kept because the entry array is allocated through it and must be freed through the same
    // callbacks on destruction.
    t->allocator = a;
    t->set_layout = pCreateInfo->descriptorSetLayout;
    const size_t bytes =
        size_t(pCreateInfo->descriptorUpdateEntryCount) * sizeof(VkDescriptorUpdateTemplateEntry);
    t->entries = static_cast<VkDescriptorUpdateTemplateEntry *>(
        a.pfnAllocation(a.pUserData, bytes, 8, a.scope));
    // The half-built object is released and the output handle is left unwritten.
    if (!t->entries) {
        vkp_object_free(device, pAllocator, t);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The entries are copied, so the application may discard its array once this call returns.
    memcpy(t->entries, pCreateInfo->pDescriptorUpdateEntries, bytes);
    t->entry_count = pCreateInfo->descriptorUpdateEntryCount;
    *pDescriptorUpdateTemplate = reinterpret_cast<VkDescriptorUpdateTemplate>(t);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyDescriptorUpdateTemplateKHR(
    VkDevice device, VkDescriptorUpdateTemplate descriptorUpdateTemplate,
    const VkAllocationCallbacks *pAllocator)
{
    if (descriptorUpdateTemplate == VK_NULL_HANDLE)
        return;
    auto *t = reinterpret_cast<vkp_descriptor_update_template *>(descriptorUpdateTemplate);
    // The array goes first: both its pointer and the allocator that frees it live inside the
    // object released next.
    t->allocator.pfnFree(t->allocator.pUserData, t->entries);
    vkp_object_free(device, pAllocator, t);
}

VKP_EXPORT void VKAPI_CALL vkUpdateDescriptorSetWithTemplateKHR(
    VkDevice /*device*/, VkDescriptorSet descriptorSet,
    VkDescriptorUpdateTemplate descriptorUpdateTemplate, const void *pData)
{
    // The data carries no size, so it must reach as far as the offsets, strides and counts of the
    // template's entries demand.
    vkp_descriptor_update_template_apply(
        reinterpret_cast<const vkp_descriptor_update_template *>(descriptorUpdateTemplate),
        vkp_descriptor_set_from_handle(descriptorSet), pData);
}

/* Push descriptors are not supported: the command records nothing. */
VKP_EXPORT void VKAPI_CALL vkCmdPushDescriptorSetWithTemplateKHR(
    VkCommandBuffer /*commandBuffer*/, VkDescriptorUpdateTemplate /*descriptorUpdateTemplate*/,
    VkPipelineLayout /*layout*/, uint32_t /*set*/, const void * /*pData*/)
{
}
