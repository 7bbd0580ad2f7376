/* Built-in fragment programs: an operation's terms become a program type,
 * a key parameter and a target description, those become a 64-bit key, and
 * the device's internal program cache holds one compiled program per key.
 * On a miss the text is generated on the stack and compiled as a fragment
 * stage; the cache's own lock makes two threads asking for one key share
 * one program. Nothing is cached for a key that fails, so the next request
 * tries again; the failure is reported once per key and device. */
#include "cdbg/zuno_cdbg.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"

#define VKPP_LOCATION "In file: vulkan/meta/src/zuno_vulkan_meta_programs"

namespace {

constexpr uint32_t VKPP_FRAGMENT_STAGE = 4;
// Added to every key, so no key is zero: type 0 with no targets and parameter 0 still gives 0x42.
// vkpp_first_failure relies on this, as a zero slot means a free one.
constexpr uint64_t VKPP_KEY_TAG = 0x42;

/* Whether the failure of `key` is still to be reported: the first caller
 * to claim a slot for it reports it (once the slots are full every failure
 * is reported). */
bool vkpp_first_failure(vkp_meta_device_state *meta, uint64_t key)
{
    // Slots fill from the front and are not released here, so two threads failing on one key meet
    // at the same slot.
    for (uint64_t &slot : meta->failed_program_keys) {
        uint64_t seen = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
        // When another thread wins the slot, the failed exchange loads its key into `seen`. The
        // comparison below then stays quiet if that is the same key, or the loop moves on to the
        // next slot.
        if (seen == 0 && __atomic_compare_exchange_n(&slot, &seen, key, false, __ATOMIC_ACQ_REL,
                                                     __ATOMIC_ACQUIRE))
            return true;
        if (seen == key)
            return false;
    }
    return true;
}

// Shared exit of the failure paths: reports at most what vkpp_first_failure lets through and
// returns the null that callers pass on.
vkp_program_record *vkpp_failed(vkp_meta_device_state *meta, uint64_t key, uint32_t type, const char *why)
{
    if (vkpp_first_failure(meta, key))
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, "vkp_meta_program_get",
                         "built-in program type %u (key 0x%llx) is not available: %s\n", type,
                         (unsigned long long)key, why);
    return nullptr;
}

// Fills one entry per set bit of `mask`, so mask 0x5 enables entries 0 and 2 and reads only
// formats[0] and formats[2]. Bits above 7 are ignored. Just one of fetch kind and format class is
// set; the other stays zero, so formats that agree in the chosen one share a key.
void vkpp_describe(vkp_meta_target_desc *targets, const vkp_format_id *formats, uint32_t mask,
                   bool fetch_kinds)
{
    *targets = vkp_meta_target_desc{};
    for (uint32_t i = 0; i < 8; ++i) {
        if (!(mask & (1u << i)))
            continue;
        vkp_meta_target_entry &e = targets->entries[i];
        e.enabled = 1;
        if (fetch_kinds)
            e.fetch_kind = (uint8_t)vkp_meta_tile_fetch_kind(formats[i]);
        else
            e.format_class = (uint8_t)vkp_format_class(formats[i]);
    }
}

// Nonzero when the one-sample program variant applies: either the sample code is 0 or the caller
// asks for it whatever the code.
uint32_t vkpp_single(uint32_t sample_code, uint32_t single_sample)
{
    return sample_code == 0 || single_sample;
}

} // namespace

// Packs type and parameter above eight 5-bit target fields, entry 0 highest. The parameter has
// three bits: type 7 with parameter 8 would equal type 8 with parameter 0. One enabled target 0 of
// class 2 for type 0 gives field 16 + 8 = 24, hence key 0xC000000042.
uint64_t vkp_meta_program_key(uint32_t type, const vkp_meta_target_desc *targets, uint32_t param)
{
    uint64_t k = (uint64_t)(type & 0xFF) * 8 + param;
    // The shift by 40 equals eight multiplications by 32, so a null description and one with all
    // targets disabled give the same key.
    if (!targets)
        return (k << 40) + VKPP_KEY_TAG;
    for (const vkp_meta_target_entry &e : targets->entries)
        k = k * 32 + (e.enabled ? 16u + (e.format_class & 3u) * 4u + (e.fetch_kind & 3u) : 0u);
    // Adding a constant spills into the fields of the last two targets, but keeps different keys
    // different.
    return k + VKPP_KEY_TAG;
}

// Returns the cached program or builds it; null on failure, which callers must handle. The
// generated text may depend only on what the key tells apart, or a later request would get a
// program made for other terms.
vkp_program_record *vkp_meta_program_get_for_targets(vkp_meta_device_state *meta, uint32_t type,
                                                     const vkp_meta_target_desc *targets,
                                                     uint32_t param)
{
    const uint64_t key = vkp_meta_program_key(type, targets, param);
    vkp_program_record *program = vkp_internal_program_cache_lookup(meta->program_cache, key);
    if (program)
        return program;
    const vkp_meta_glsl_generator generate = vkp_meta_glsl_generator_for(type);
    if (!generate)
        return vkpp_failed(meta, key, type, "the type has no program");
    vkp_meta_shader_text text;
    // The text starts out uninitialised, so it is made an empty string before the generator gets
    // it.
    text.length = 0;
    text.text[0] = '\0';
    generate(type, targets, param, &text);
    // A length equal to the limit is refused too, before anything reaches the compiler.
    if (text.length >= VKP_META_SHADER_TEXT_BYTES)
        return vkpp_failed(meta, key, type, "its text does not fit");
    if (vkp_internal_program_cache_get_from_source(meta->program_cache, key, text.text,
                                                   VKPP_FRAGMENT_STAGE, &program) != 0)
        return vkpp_failed(meta, key, type, "it did not compile");
    return program;
}

vkp_program_record *vkp_meta_program_get(vkp_meta_device_state *meta, uint32_t type, uint32_t param)
{
    return vkp_meta_program_get_for_targets(meta, type, nullptr, param);
}

// Results stay within 0 to 2 because the key keeps two bits of the fetch kind.
uint32_t vkp_meta_tile_fetch_kind(vkp_format_id format)
{
    if (vkp_format_id_in(format, { 109, 116, 123, 130 }))
        return 1;
    return format == 147 ? 2 : 0;
}

// Type 0, keyed by the class of each target in `mask`; formats of one class share a program.
vkp_program_record *vkp_meta_program_clear(vkp_meta_device_state *meta, const vkp_format_id *formats,
                                           uint32_t mask)
{
    vkp_meta_target_desc targets;
    vkpp_describe(&targets, formats, mask, false);
    return vkp_meta_program_get_for_targets(meta, 0, &targets, 0);
}

vkp_program_record *vkp_meta_program_blit(vkp_meta_device_state *meta, vkp_format_id destination,
                                          vkp_format_id source, uint32_t is_3d)
{
    const uint32_t source_class = vkp_format_class(source);
    // Types 1 to 6, a 2D and 3D pair per source class: class 2 in 3D gives 1 + 4 + 1 = 6. Classes
    // of 3 and above use the class 0 pair, which keeps the type clear of 7.
    const uint32_t type = 1 + 2 * (source_class < 3 ? source_class : 0) + (is_3d ? 1 : 0);
    vkp_meta_target_desc targets;
    // Mask 1 reads only the first format, so the address of a single one is enough.
    vkpp_describe(&targets, &destination, 1, false);
    return vkp_meta_program_get_for_targets(meta, type, &targets, 0);
}

vkp_program_record *vkp_meta_program_copy_targets(vkp_meta_device_state *meta,
                                                  const vkp_format_id *formats,
                                                  uint32_t sample_code, uint32_t mask,
                                                  uint32_t single_sample)
{
    vkp_meta_target_desc targets;
    vkpp_describe(&targets, formats, mask, false);
    // The sample code goes into the key even for type 7, so code 2 with `single_sample` set and
    // code 0 are separate programs of one type.
    return vkp_meta_program_get_for_targets(meta, vkpp_single(sample_code, single_sample) ? 7 : 8,
                                            &targets, sample_code);
}

vkp_program_record *vkp_meta_program_depth_copy(vkp_meta_device_state *meta, uint32_t sample_code,
                                                uint32_t single_sample)
{
    return vkp_meta_program_get(meta, vkpp_single(sample_code, single_sample) ? 9 : 11, sample_code);
}

vkp_program_record *vkp_meta_program_stencil_copy(vkp_meta_device_state *meta, uint32_t sample_code,
                                                  uint32_t single_sample)
{
    return vkp_meta_program_get(meta, vkpp_single(sample_code, single_sample) ? 15 : 16, sample_code);
}

vkp_program_record *vkp_meta_program_depth_stencil_copy(vkp_meta_device_state *meta,
                                                        vkp_format_id format, uint32_t sample_code,
                                                        uint32_t single_sample)
{
    const uint32_t single = vkpp_single(sample_code, single_sample);
    // Format 154 has its own pair, 17 and 18; every other format takes 13 or 14, with the
    // one-sample variant first in both.
    const uint32_t type = format == 154 ? (single ? 17 : 18) : (single ? 13 : 14);
    return vkp_meta_program_get(meta, type, sample_code);
}

vkp_program_record *vkp_meta_program_copy(vkp_meta_device_state *meta, vkp_format_id format,
                                          uint32_t image_load)
{
    const bool unsigned_copy = vkp_format_class(format) == 2;
    // Types 19 and 20 serve all classes but 2, which takes 21 and 22; the even type of each pair
    // is the image-load one.
    const uint32_t type = unsigned_copy ? (image_load ? 22 : 21) : (image_load ? 20 : 19);
    return vkp_meta_program_get(meta, type, 0);
}

vkp_program_record *vkp_meta_program_tile_resolve(vkp_meta_device_state *meta,
                                                  const vkp_format_id *formats, uint32_t mask,
                                                  uint32_t sample_code)
{
    vkp_meta_target_desc targets;
    // Describes the targets by fetch kind instead of class, so the class bits of these keys are
    // zero.
    vkpp_describe(&targets, formats, mask, true);
    return vkp_meta_program_get_for_targets(meta, 23, &targets, sample_code);
}
