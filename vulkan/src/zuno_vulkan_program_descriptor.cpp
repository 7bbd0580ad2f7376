/* Shader program descriptors: the 64-byte record through which the GPU
 * finds a stage's code, its resource counts and register allocation. The
 * non-fragment descriptors are written once into GPU memory; the fragment
 * descriptor stays in host memory because every draw patches its own copy
 * for the blend state (how fragments are killed, how depth and stencil are
 * updated). */
#include <string.h>

#include "vulkan/src/zuno_vulkan_priv.h"

#define VKPP_DESCRIPTOR_BYTES 64u

namespace {

inline uint32_t bit(uint32_t word, uint32_t n) { return (word >> n) & 1u; }

uint16_t load16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Values are written byte by byte, lowest byte first, so the layout does not depend on the host's
// byte order and the offsets need no alignment.
void store16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void store32(uint8_t *p, uint32_t v)
{
    for (uint32_t i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void store64(uint8_t *p, uint64_t v)
{
    for (uint32_t i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Replaces width bits at shift and keeps the others; excess bits of the value are masked off. With
// *p = 0x0F, shift 4, width 2 and value 2, the mask is 0x30 and the result 0x2F.
void set_field8(uint8_t *p, uint32_t shift, uint32_t width, uint32_t value)
{
    const uint32_t mask = ((1u << width) - 1) << shift;
    *p = static_cast<uint8_t>((*p & ~mask) | ((value << shift) & mask));
}
void set_field16(uint8_t *p, uint32_t shift, uint32_t width, uint32_t value)
{
    const uint32_t mask = ((1u << width) - 1) << shift;
    store16(p, (load16(p) & ~mask) | ((value << shift) & mask));
}

// Rounds up to units of 16 bytes: 0 gives 0, 16 gives 1 and 17 gives 2. Adding the remainder test
// instead of 15 keeps sizes near the top of the range from wrapping.
uint32_t units16(uint32_t bytes) { return bytes / 16 + (bytes % 16 != 0); }

/* The register allocation field: the smaller allocation fits 32 registers. */
uint32_t register_allocation(uint32_t registers) { return registers < 33 ? 2 : 0; }

/* The preload word as the descriptor holds it. */
uint32_t program_word(uint16_t preload_word, uint32_t preload_count, bool fragment)
{
    // The preload count replaces bits 15 to 21, including bit 15 of the incoming 16-bit word. For
    // a fragment stage, word 0x8005 with count 3 becomes 0x8085, then 0x0085 once the field is
    // cleared, and finally 0x18085. The count is not masked, so it must fit in seven bits.
    uint32_t word = preload_word | (fragment ? 0x80u : 0u);
    word &= ~(0x7Fu << 15);
    return word | preload_count << 15;
}

// A part without a binary gets address 0 in the descriptor.
uint64_t binary_address(const uint64_t *binary) { return binary ? *binary : 0; }

bool vertex_like(uint32_t code)
{
    return code == VKP_CODE_VERTEX || code == VKP_CODE_TESS_CONTROL ||
           code == VKP_CODE_TESS_EVALUATION || code == VKP_CODE_GEOMETRY_COUNT ||
           code == VKP_CODE_GEOMETRY;
}

// Codes outside the table give 0, the same result as code 0.
uint32_t conversion_code(uint32_t code)
{
    static const uint8_t map[8] = { 0, 1, 6, 4, 2, 7, 5, 3 };
    return code < 8 ? map[code] : 0;
}

// Writes the four 16-bit resource counts at bytes 8 to 15. The inputs are highest used indices,
// where -1 means none, so adding one gives the count. With no sampler and a highest texture of 2,
// the sampler count is 1 and the texture count 3. The last two counts are built from different
// resources depending on the stage.
void write_counts(uint8_t *d, const vkp_stage_compile_result *r)
{
    const int32_t s = r->highest[VKP_HIGHEST_SAMPLER], t = r->highest[VKP_HIGHEST_TEXTURE];
    const int32_t i = r->highest[VKP_HIGHEST_IMAGE], a = r->highest[VKP_HIGHEST_INPUT];
    const int32_t o = r->highest[VKP_HIGHEST_OUTPUT];
    /* A stage that samples needs at least one sampler entry. */
    store16(d + 8, s >= 0 ? s + 1 : (t >= 0 ? 1 : 0));
    store16(d + 10, t + 1);
    int32_t attributes = 0, varyings = 0;
    if (vertex_like(r->stage_code)) {
        attributes = a + 1;
        varyings = (i > o ? i : o) + 1;      /* storage images share the outputs */
    } else if (r->stage_code == VKP_CODE_FRAGMENT) {
        // In a fragment stage the images are counted in the attribute field, since the stage
        // inputs take the varying field.
        attributes = i + 1;
        varyings = a + 1;
    } else if (r->stage_code == VKP_CODE_COMPUTE) {
        // In a compute stage, images and inputs share one index space, so the larger of the two
        // decides the count.
        attributes = (i > a ? i : a) + 1;
        varyings = o + 1;
    }
    store16(d + 12, attributes);
    store16(d + 14, varyings);
}

} // namespace

// Builds the 64 bytes and, along the way, the fields of the program that later steps read.
// program->flags must already hold the stage's flags, because several descriptor bits are copied
// from them. The descriptor may be an uninitialised buffer, as it is cleared here before the field
// setters do their read-modify-write.
void vkp_program_descriptor_fill(uint8_t descriptor[64], vkp_stage_program *program,
                                 const vkp_stage_compile_result *result)
{
    uint8_t *d = descriptor;
    const bool fragment = result->stage_code == VKP_CODE_FRAGMENT;
    const vkp_program_part &main = result->main;
    memset(d, 0, VKPP_DESCRIPTOR_BYTES);
    program->preload_count = main.preload_count;

    set_field16(d + 18, 11, 1, result->device_flag);
    const uint32_t word = program_word(main.preload_word, main.preload_count, fragment);
    store32(d + 48, word);
    // Bit 9 of the main part's preload word is carried over to the program as flag bit 14.
    if (word & 0x200u)
        program->flags |= 0x4000u;
    set_field8(d + 17, 4, 2, register_allocation(main.registers));

    // A second part has its own word at byte 52, its address at byte 56 and its register
    // allocation in the top two bits of byte 17, next to the main part's in bits 4 and 5.
    if (result->has_secondary) {
        const vkp_program_part &second = result->secondary;
        store32(d + 52, program_word(second.preload_word, second.preload_count, fragment));
        store64(d + 56, binary_address(second.binary));
        set_field8(d + 17, 6, 2, register_allocation(second.registers));
    }
    if (fragment) {
        set_field16(d + 18, 0, 1, bit(program->flags, 9));
        if (const vkp_fragment_properties *p = main.fragment_properties) {
            store16(d + 60, p->first);
            store16(d + 62, p->second);
            set_field16(d + 18, 14, 1, bit(p->flags, 6));
            set_field16(d + 18, 15, 1, bit(p->flags, 7));
        }
    }

    const uint64_t address = binary_address(main.binary);
    store64(d, address);

    const uint32_t code = result->stage_code;
    if (code == VKP_CODE_VERTEX || code == VKP_CODE_TESS_CONTROL ||
        code == VKP_CODE_TESS_EVALUATION || code == VKP_CODE_GEOMETRY_COUNT ||
        code == VKP_CODE_GEOMETRY || code == VKP_CODE_FRAGMENT || code == VKP_CODE_COMPUTE) {
        write_counts(d, result);
        program->used_sets = result->used_sets;
    }
    if (code == VKP_CODE_VERTEX) {
        set_field8(d + 17, 0, 2, 0);
    } else if (code == VKP_CODE_FRAGMENT) {
        set_field16(d + 18, 12, 1, 0);
        // The low two bits of byte 17 are 2 for an ordinary fragment stage and become 3 below when
        // program flag bit 4 is set. The other stages handled here leave them at 0.
        set_field8(d + 17, 0, 2, 2);
        set_field8(d + 35, 4, 2, 0);
        set_field8(d + 17, 3, 1, bit(program->flags, 7));
        set_field16(d + 18, 12, 1, bit(program->flags, 5));
        if (bit(program->flags, 4))
            set_field8(d + 17, 0, 2, 3);
    } else if (vertex_like(code) || code == VKP_CODE_COMPUTE) {
        set_field8(d + 17, 3, 1, bit(program->flags, 7));
        set_field8(d + 17, 0, 2, 0);
    }

    if (fragment) {
        // All eight entries are filled whether or not the stage writes to them; a target without a
        // blend binary gets blend address 0.
        for (uint32_t k = 0; k < 8; ++k) {
            vkp_render_target_entry &t = program->targets[k];
            t.blend_address = binary_address(result->targets[k].blend_binary);
            t.conversion = conversion_code(result->targets[k].conversion);
            // Only the low 32 bits of the return address are kept: code at 0x500001000 with offset
            // 0x40 gives 0x00001040. VKP_NO_INDEX means that the target has no return point and is
            // stored as 0.
            t.return_address = result->targets[k].return_offset == VKP_NO_INDEX
                ? 0
                : static_cast<uint32_t>(address + result->targets[k].return_offset);
            t.blend_kind = result->targets[k].blend_kind;
        }
    }
    // Kept beside the descriptor as well, because vkp_fragment_descriptor_patch may zero the
    // address in the copy it works on.
    program->code_address = address;
    program->code_size = main.code_size;
    program->preload_entry_count = result->preload_entry_count;
    program->preload_entries = result->preload_entries;
    // A highest index of -1 wraps to a count of 0, and the same count goes into byte 16 of the
    // descriptor.
    program->uniform_buffer_count =
        static_cast<uint8_t>(result->highest[VKP_HIGHEST_UNIFORM] + 1);
    d[16] = program->uniform_buffer_count;
}

int vkp_program_descriptor_alloc(vkp_stage_program *program,
                                 const vkp_stage_compile_result *result,
                                 vkp_tracking_allocator *allocator)
{
    // Built on the stack first, since filling reads fields back and rewrites them; GPU memory then
    // receives one plain copy of the finished record.
    uint8_t bytes[VKPP_DESCRIPTOR_BYTES];
    vkp_program_descriptor_fill(bytes, program, result);

    if (result->stage_code == VKP_CODE_FRAGMENT) {
        program->descriptor = static_cast<uint8_t *>(
            vkp_tracking_allocator_alloc_host(allocator, VKPP_DESCRIPTOR_BYTES, 1));
        if (!program->descriptor)
            return VKP_ERROR_HOST_MEMORY;
        memcpy(program->descriptor, bytes, VKPP_DESCRIPTOR_BYTES);
        return VKP_OK;
    }
    cmem_hmem_handle handle;
    // GPU descriptors are aligned to their own size of 64 bytes. On any failure
    // program->descriptor_address is not set, and memory already obtained stays with the tracking
    // allocator.
    if (vkp_tracking_allocator_alloc_gpu(allocator, VKPP_DESCRIPTOR_BYTES, 64, &handle) != VKP_OK)
        return VKP_ERROR_GPU_MEMORY;
    cmem_mapping mapping = {};
    void *cpu = vkp_tracking_allocator_map_gpu(allocator, &handle, &mapping);
    if (!cpu)
        return VKP_ERROR_GPU_MEMORY;
    memcpy(cpu, bytes, VKPP_DESCRIPTOR_BYTES);
    vkp_tracking_allocator_unmap_gpu(allocator, &mapping);
    program->descriptor_address = handle.gpu_va;
    return VKP_OK;
}

// Gathers the flags and memory sizes of both parts, then writes the descriptor. The flags have to
// be complete before vkp_program_descriptor_alloc runs, because the fill step derives descriptor
// bits from them.
int vkp_stage_program_build(vkp_stage_program *program, const vkp_stage_compile_result *result,
                            vkp_tracking_allocator *allocator)
{
    program->flags = result->main.flags;
    program->local_size = units16(result->main.local_size);
    program->second_size = units16(result->main.second_size);
    // Both parts run with one shared size, so the larger wins: a main part of 40 bytes needs 3
    // units, a second part of 16 bytes needs 1, and 3 is kept. The flags are merged, so a flag set
    // by either part counts for the stage.
    if (result->has_secondary) {
        const vkp_program_part &second = result->secondary;
        if (units16(second.local_size) > program->local_size)
            program->local_size = units16(second.local_size);
        if (units16(second.second_size) > program->second_size)
            program->second_size = units16(second.second_size);
        program->flags |= second.flags;
    }
    return vkp_program_descriptor_alloc(program, result, allocator);
}

// Patches one draw's copy of the descriptor from its blend state and returns 1 or 0 for the
// outcome g leads to. It works on a fresh copy: bits 7 and 8 of the halfword at byte 18 are read
// as input and then overwritten, so patching the same copy again could give another answer.
int vkp_fragment_descriptor_patch(uint8_t descriptor[64], const uint8_t *blend,
                                  uint32_t attachment_count, uint32_t fragment_flags,
                                  uint32_t variant)
{
    uint8_t *d = descriptor;
    const uint32_t f = fragment_flags;
    // Each attachment has 16 bytes of blend state, of which bit 0 of the first byte and bit 1 of
    // the second are used. With no attachments any_ld and any_en stay false and all_en stays true,
    // which makes x true.
    bool any_ld = false, any_en = false, all_en = true;
    for (uint32_t k = 0; k < attachment_count; ++k) {
        const bool ld = blend[16 * k] & 1u, en = (blend[16 * k + 1] >> 1) & 1u;
        any_ld = any_ld || ld;
        any_en = any_en || en;
        all_en = all_en && en;
    }
    const bool x = all_en && !any_ld;

    uint32_t p = load16(d + 18);
    // Has to be evaluated before the fields of p are rewritten below, since it tests the value
    // that bits 7 and 8 came in with. The bit it sets may still be cleared at the end when t turns
    // out to be 3.
    const bool keep_test = !(any_ld || ((p >> 7) & 3u) == 3 || bit(f, 3) || bit(f, 9));
    p = (p & ~0x8u) | (keep_test ? 0x8u : 0u);
    p = (p & ~0x10u) | ((!bit(f, 0) && bit(f, 16)) ? 0x10u : 0u);

    const uint8_t b35 = d[35], b36 = d[36], b37 = d[37], b38 = d[38];
    const bool depth = (b35 >> 3) & 1u;
    const bool e = b38 & 1u;
    // Counts only when bit 0 of byte 38 is set and at least one of bytes 36 and 37 is non-zero.
    const bool k = e && (b36 != 0 || b37 != 0);
    // Cleared first and set again only if every condition holds, so a bit left in the copied
    // descriptor cannot survive.
    d[39] = static_cast<uint8_t>(d[39] & ~1u);
    if (x && depth && !e && !(bit(f, 9) || bit(f, 1) || bit(f, 3) || bit(f, 0) || (b38 & 2u)) &&
        !bit(f, 4) && !(b35 & 4u) && variant == 0)
        d[39] |= 1u;

    const bool g = bit(f, 9) ? true : ((b38 >> 1) & 1u);
    uint32_t t = 0, u = 0;
    bool result = false, drop = false, decided_drop = false;
    // Flag bit 6 overrides the choice below: t and u stay 0 and the result is 0 whatever the other
    // state says.
    if (bit(f, 6)) {
        result = false;
        decided_drop = !any_en && !bit(f, 0);
    } else {
        const bool v = bit(f, 4) || (e && bit(f, 5)) || bit(f, 1) || bit(f, 2);
        // Taken when a flag in v forces it, or when g meets depth, k or variant 1. The result is 1
        // only in the case of g with variant 1 and none of v, depth and k. For example, fragment
        // flags 0x10 alone make v true, so t = 3, u = 3 and the result is 0.
        if (v || (g && (depth || variant == 1 || k))) {
            result = !(v || depth || k);
            t = 3;
            u = (bit(f, 4) || (e && bit(f, 5)) || bit(f, 0)) ? 3 : 2;
        } else if (bit(f, 0)) {
            t = 2;
            u = 3;
            result = g;
        } else if (!(depth || k) && (b35 & 7u) == 7) {
            // Needs all three low bits of byte 35 set, with neither depth nor k. It differs from
            // the last branch only in t and u, which are 2 here and 0 there.
            t = 2;
            u = 2;
            result = g;
            decided_drop = !any_en;
        } else {
            result = g;
            decided_drop = !any_en;
        }
    }
    // The fragment stage is dropped when the branch above found no enabled attachment, or when the
    // low three bits of byte 35 are all zero. Flag bit 0 prevents the second case, and also the
    // first in the branches that test it.
    if (decided_drop)
        drop = true;
    else if ((b35 & 7u) == 0 && !bit(f, 0))
        drop = true;

    // A dropped stage gets code address 0 and zeros in bits 5 to 8. Otherwise u goes to bits 5 and
    // 6 and t to bits 7 and 8, so t = 2 with u = 3 gives 0x160. The return value is not affected
    // by the drop.
    if (drop) {
        store64(d, 0);
        p &= ~(0xFu << 5);
    } else {
        p = (p & ~(3u << 5)) | u << 5;
        p = (p & ~(3u << 7)) | t << 7;
        if (t == 3)
            p &= ~0x8u;
    }
    store16(d + 18, p);
    return result ? 1 : 0;
}

// Looks at one program only: the tessellation evaluation stage if present, otherwise the vertex
// stage. With tessellation a vertex job is needed in every case, even if flag bit 11 is set;
// without it, that flag on the vertex program removes the separate job. With neither stage the
// defaults stand.
void vkp_stage_programs_flag_query(vkp_stage_program *const programs[VKP_STAGE_CODE_COUNT],
                                   uint32_t *needs_vertex_job, uint32_t *uses_idvs,
                                   uint32_t *secondary_bit)
{
    *needs_vertex_job = 1;
    *uses_idvs = 0;
    *secondary_bit = 0;
    if (const vkp_stage_program *te = programs[VKP_CODE_TESS_EVALUATION]) {
        if (bit(te->flags, 11)) {
            *uses_idvs = 1;
            *secondary_bit = bit(te->flags, 12);
        }
    } else if (const vkp_stage_program *v = programs[VKP_CODE_VERTEX]) {
        if (bit(v->flags, 11)) {
            *needs_vertex_job = 0;
            *uses_idvs = 1;
            *secondary_bit = bit(v->flags, 12);
        }
    }
}
