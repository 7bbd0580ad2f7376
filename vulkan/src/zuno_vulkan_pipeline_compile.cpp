/* Compilation of a pipeline's stages: the compile state the shaders are
 * compiled against (set layouts, render targets), the options and variants
 * each stage needs, and the pipeline cache in front of the compiler under a
 * SHA-1 key of everything that shapes the binaries.
 *
 * A cache blob can come from the application (initial data of a pipeline
 * cache), so it is unpacked only when every record lies inside it, is not
 * empty and names each requested stage once; anything else is compiled as
 * on a miss. */
#include <stdlib.h>

#include "cdbg/zuno_cdbg.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cutils/sha1/zuno_cutils_sha1.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Turns up to six shader stages into one binary per stage, either from a cached blob or by a
// single compiler call for the whole pipeline. The entry point at the end gathers the layout and
// render target state, hashes that state with the shaders into a key, and asks the cache first. On
// a miss it builds options and variants from the flags, compiles, and packs the results into one
// blob, which it stores under the same key. The binaries handed back point into memory of the
// caller's scratch allocator, so they are usable only while that memory lives. Whatever newly
// influences the compiler's output must also enter the key, or a stale blob would be returned for
// it.
#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_pipeline_compile"

// The compile step calls the compiler through this pointer, so assigning another function replaces
// the compiler for every pipeline compiled here. It is read without a lock, so set it before
// threads start compiling.
vkp_compile_program_fn vkp_compile_program_seam = cmpbe_compile_program;

// Keeps the caller's pointers and copies nothing behind them: code, entry point and specialization
// data must outlive the compile that uses the source.
void vkp_shader_stage_source_init(vkp_shader_stage_source *source, uint32_t stage,
                                  const uint32_t *code, uint64_t code_size,
                                  const char *entry_point,
                                  const VkSpecializationInfo *specialization)
{
    source->stage = static_cast<uint8_t>(stage);
    source->kind = VKP_SOURCE_SPIRV;
    source->code = code;
    source->code_size = code_size;
    source->entry_point = entry_point;
    // Specialization info without map entries changes no constant, so it is recorded as none. The
    // key is then the same as without it, and the conversion for the compiler is not asked for an
    // array of zero entries.
    source->specialization =
        specialization && specialization->mapEntryCount ? specialization : nullptr;
}

// Takes exactly one stage bit and gives that stage's slot in the six-element arrays. Anything
// else, a combination of bits included, gives 6, which is one past the last slot: a caller must
// test for it before indexing.
uint32_t vkp_stage_index_from_flag(uint32_t flag)
{
    switch (flag) {
    case VK_SHADER_STAGE_VERTEX_BIT: return 0;
    case VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT: return 1;
    case VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT: return 2;
    case VK_SHADER_STAGE_GEOMETRY_BIT: return 3;
    case VK_SHADER_STAGE_FRAGMENT_BIT: return 4;
    case VK_SHADER_STAGE_COMPUTE_BIT: return 5;
    default: return 6;
    }
}

namespace {

// Slot numbers, in the order vkp_stage_index_from_flag gives them. They are also written into
// cache blobs as the stage of a record, and applications may keep those between runs, so
// renumbering would change what saved blobs mean.
enum : uint32_t {
    STAGES = 6, COMPUTE = 5, GEOMETRY = 3, VERTEX = 0, FRAGMENT = 4, TESS_CONTROL = 1, TESS_EVALUATION = 2
};
enum : uint32_t { ENTRY_POINT_HASHED = 1024 };

/* The compiler's blocks are plain heap blocks. */
void *compiler_alloc(uint32_t size)
{
    // malloc(0) may return null, which a caller could take for lack of memory, so a request for
    // nothing gets one byte.
    return malloc(size ? size : 1);
}

void compiler_free(void *ptr)
{
    free(ptr);
}

/* The compiler reads a binding's class as the stage map records it. */
constexpr bool same_class(uint32_t driver, uint32_t compiler)
{
    return driver == compiler;
}
// fill_state hands the driver's class and type arrays to the compiler by pointer, without
// translating the values. If the numbering on either side drifts, the build must stop here,
// because nothing at run time would notice.
static_assert(same_class(VKP_CLASS_SAMPLER, CMPBE_BINDING_SAMPLER) &&
                  same_class(VKP_CLASS_TEXTURE, CMPBE_BINDING_SAMPLED_IMAGE) &&
                  same_class(VKP_CLASS_STORAGE_IMAGE, CMPBE_BINDING_STORAGE_IMAGE) &&
                  same_class(VKP_CLASS_UNIFORM_BUFFER, CMPBE_BINDING_UNIFORM_BUFFER) &&
                  same_class(VKP_CLASS_STORAGE_BUFFER, CMPBE_BINDING_STORAGE_BUFFER) &&
                  same_class(VKP_NO_CLASS, CMPBE_BINDING_NONE),
              "binding classes");
/* And a binding's descriptor type as the API numbers it. */
static_assert(same_class(VK_DESCRIPTOR_TYPE_SAMPLER, CMPBE_DESCRIPTOR_SAMPLER) &&
                  same_class(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, CMPBE_DESCRIPTOR_COMBINED_IMAGE_SAMPLER) &&
                  same_class(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, CMPBE_DESCRIPTOR_SAMPLED_IMAGE) &&
                  same_class(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, CMPBE_DESCRIPTOR_STORAGE_IMAGE) &&
                  same_class(VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, CMPBE_DESCRIPTOR_UNIFORM_TEXEL_BUFFER) &&
                  same_class(VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, CMPBE_DESCRIPTOR_STORAGE_TEXEL_BUFFER) &&
                  same_class(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, CMPBE_DESCRIPTOR_UNIFORM_BUFFER) &&
                  same_class(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, CMPBE_DESCRIPTOR_STORAGE_BUFFER) &&
                  same_class(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, CMPBE_DESCRIPTOR_UNIFORM_BUFFER_DYNAMIC) &&
                  same_class(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, CMPBE_DESCRIPTOR_STORAGE_BUFFER_DYNAMIC) &&
                  same_class(VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, CMPBE_DESCRIPTOR_INPUT_ATTACHMENT) &&
                  same_class(VKP_NO_DESCRIPTOR_TYPE, CMPBE_DESCRIPTOR_NONE),
              "descriptor types");

/* Everything the compiler reads of the pipeline, built on the caller's stack
 * (YCbCr records converted into scratch memory). */
struct compile_state {
    // Once fill_state has run, spirv may point at layout and subpass in this same object. A copied
    // or moved state would still refer to the old one, so fill it in place and keep it alive until
    // the compiler returns.
    cmpbe_layout layout;
    cmpbe_subpass_info subpass;
    cmpbe_spirv_state spirv;
    // The number of YCbCr records behind each set's yuv_data. The layout's own fields filled here
    // do not carry it, and make_key needs it to know how many bytes to hash.
    uint32_t ycbcr_counts[CMPBE_SPIRV_DESCRIPTOR_SETS];
    uint32_t hw_rev; /* the GPU revision compiled for */
};

/* Where the compiler reads input attachment j from: its tile slot, the
 * depth/stencil tile, or (not in the tile, or unused) a texel fetch of
 * the attachment's descriptor, which is a texture. */
int16_t input_attachment_source(uint8_t slot)
{
    // For example, slot 2 gives 2, VKP_SLOT_DEPTH_STENCIL gives -1, and any other value from
    // CMPBE_SPIRV_RENDER_TARGETS up gives -3.
    enum : int16_t { DEPTH_STENCIL = -1, TEXEL_FETCH = -3 };
    if (slot < CMPBE_SPIRV_RENDER_TARGETS)
        return slot;
    return slot == VKP_SLOT_DEPTH_STENCIL ? DEPTH_STENCIL : TEXEL_FETCH;
}

// Works with a null environment too: the state then stays all zero, with no layout, no render
// targets and revision 0. Returns VKP_OK, or VKP_ERROR_HOST_MEMORY when scratch cannot hold the
// YCbCr records.
int fill_state(compile_state *state, const vkp_shader_stage_source *const stages[STAGES],
               const vkp_compile_environment *env, vkp_tracking_allocator *scratch)
{
    // Sets that the loop below does not reach keep a binding count of 0, which make_key relies on
    // to skip their arrays.
    memset(state, 0, sizeof(*state));
    state->hw_rev = env ? env->hw_rev : 0;
    const vkp_stage_resource_maps *maps = env ? env->resource_maps : nullptr;
    if (maps) {
        const vkp_stage_resource_map &map = maps->maps[0];
        for (uint32_t s = 0; s < CMPBE_SPIRV_DESCRIPTOR_SETS && s < map.set_count; ++s) {
            const vkp_stage_set_record &set = map.sets[s];
            // The set's arrays are borrowed from the resource map, not copied, so the map has to
            // stay unchanged until the compile ends.
            cmpbe_set_layout &out = state->layout.cmpbe_layout[s];
            out.max_bindings = set.binding_count;
            out.bindings = reinterpret_cast<const int32_t *>(set.binding_bases);
            out.samplers = reinterpret_cast<const int32_t *>(set.companion_bases);
            out.classes = set.binding_classes;
            out.descriptor_types = set.binding_types;
            const uint32_t textures = set.class_count[VKP_CLASS_TEXTURE];
            if (!set.ycbcr || !textures)
                continue;
            // One record per texture binding of the set, allocated as soon as the set has YCbCr
            // data at all.
            auto *yuv = static_cast<cmpbe_ycbcr *>(
                vkp_tracking_allocator_alloc_host(scratch, textures * sizeof(cmpbe_ycbcr), 4));
            if (!yuv)
                return VKP_ERROR_HOST_MEMORY;
            for (uint32_t i = 0; i < textures; ++i) {
                const vkp_ycbcr_record &r = set.ycbcr[i];
                cmpbe_ycbcr &y = yuv[i];
                // make_key hashes these records as raw bytes. Clearing them first gives padding
                // and unset fields a fixed value; otherwise equal conversions could hash
                // differently and miss the cache.
                memset(&y, 0, sizeof(y));
                y.color_conversion = static_cast<int32_t>(r.model);
                y.range_expansion = static_cast<int32_t>(r.range);
                for (uint32_t c = 0; c < 4; ++c)
                    y.swizzle[c] = static_cast<int32_t>(r.components[c]);
                y.bit_depth = r.chroma;
            }
            out.yuv_data = yuv;
            state->ycbcr_counts[s] = textures;
        }
        state->spirv.resource_layout = &state->layout;
    }
    // Compute has no render targets, so subpass_info stays null for it and the target arrays are
    // left out of its key.
    if (!stages[COMPUTE] && env) {
        if (env->render_targets) {
            for (uint32_t i = 0; i < CMPBE_SPIRV_RENDER_TARGETS; ++i) {
                state->subpass.output_to_physical[i] = env->render_targets[i];
                // The environment keeps both mappings in one array: colour outputs start at
                // element 0 and input attachments at element 8.
                state->subpass.input_physical_render_target[i] =
                    input_attachment_source(env->render_targets[8 + i]);
                state->subpass.physical_format[i] =
                    env->physical_formats ? env->physical_formats[i] : -1;
            }
            state->spirv.subpass_info = &state->subpass;
        }
        state->spirv.is_alpha_to_coverage_enabled = env->alpha_to_coverage;
    }
    return VKP_OK;
}

/* SHA-1 over inputs of any size, in pieces its 32-bit lengths take. */
void hash(sha1_state *sha, const void *data, uint64_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size) {
        const uint32_t piece = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
        sha1_update(sha, p, piece);
        p += piece;
        size -= piece;
    }
}

void hash_u32(sha1_state *sha, uint32_t value)
{
    hash(sha, &value, 4);
}

// Twenty bytes make six groups of three and a last group of two: 6 * 4 = 24 characters, then three
// more and one '=', 28 in all. The terminating NUL brings the array to 29.
void base64(const uint8_t digest[20], char out[29])
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t o = 0;
    for (uint32_t i = 0; i < 20; i += 3) {
        const uint32_t n = i + 2 < 20 ? 3u : 20u - i;
        const uint32_t v = (uint32_t(digest[i]) << 16) | (n > 1 ? uint32_t(digest[i + 1]) << 8 : 0) |
                           (n > 2 ? uint32_t(digest[i + 2]) : 0);
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = n > 1 ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = n > 2 ? alphabet[v & 63] : '=';
    }
    out[o] = '\0';
}

/* The key covers the set layouts with their YCbCr conversions, the render
 * targets, alpha to coverage, every stage's words, entry point and
 * specialization, the flags and the pilot choice: two compiles that could
 * differ never share a key. */
void make_key(const compile_state *state, const vkp_shader_stage_source *const stages[STAGES],
              uint32_t flags, uint32_t pilot, char key[29])
{
    sha1_state sha;
    sha1_init(&sha);
    for (uint32_t s = 0; s < CMPBE_SPIRV_DESCRIPTOR_SETS; ++s) {
        const cmpbe_set_layout &set = state->layout.cmpbe_layout[s];
        hash_u32(&sha, set.max_bindings);
        // An empty set may have null arrays, so they are read only when there are bindings. The
        // multiplication is done in 64 bits, so a large count cannot wrap.
        if (set.max_bindings) {
            hash(&sha, set.bindings, 4ull * set.max_bindings);
            hash(&sha, set.samplers, 4ull * set.max_bindings);
            hash(&sha, set.classes, set.max_bindings);
            hash(&sha, set.descriptor_types, set.max_bindings);
        }
        hash_u32(&sha, state->ycbcr_counts[s]);
        if (state->ycbcr_counts[s])
            hash(&sha, set.yuv_data, sizeof(cmpbe_ycbcr) * state->ycbcr_counts[s]);
    }
    if (state->spirv.subpass_info) {
        hash(&sha, state->subpass.physical_format, sizeof(state->subpass.physical_format));
        hash(&sha, state->subpass.output_to_physical, sizeof(state->subpass.output_to_physical));
        hash(&sha, state->subpass.input_physical_render_target,
             sizeof(state->subpass.input_physical_render_target));
    }
    hash_u32(&sha, state->spirv.is_alpha_to_coverage_enabled);
    for (uint32_t i = 0; i < STAGES; ++i) {
        const vkp_shader_stage_source *source = stages[i];
        // Absent stages add nothing; a present one adds its stage byte after its code.
        if (!source)
            continue;
        hash(&sha, source->code, source->code_size);
        hash(&sha, &source->stage, 1);
        const char *name = source->entry_point ? source->entry_point : "";
        hash(&sha, name, strnlen(name, ENTRY_POINT_HASHED));
        if (const VkSpecializationInfo *spec = source->specialization) {
            for (uint32_t e = 0; e < spec->mapEntryCount; ++e) {
                const VkSpecializationMapEntry &m = spec->pMapEntries[e];
                // size_t is 4 bytes in a 32-bit build and 8 in a 64-bit one. Widening it first
                // makes both hash the same bytes.
                const uint64_t size = m.size;
                hash_u32(&sha, m.constantID);
                hash_u32(&sha, m.offset);
                hash(&sha, &size, 8);
            }
            if (spec->dataSize)
                hash(&sha, spec->pData, spec->dataSize);
        }
    }
    hash_u32(&sha, flags);
    // The flags and stages already decide the pilot choice. Hashing the result as well means that
    // a change of the rule in vkp_compile_pipeline_stages also changes the affected keys, so blobs
    // saved under the old rule are not picked up.
    hash_u32(&sha, pilot);
    // Binaries are built for one GPU revision, so a blob made for another must not be found.
    hash_u32(&sha, state->hw_rev);
    sha1_final(&sha);
    uint8_t digest[20];
    // The words are copied as they lie in memory, without conversion to big-endian order. The key
    // is only compared with other keys made here, so it need not match a SHA-1 printed by other
    // tools.
    const uint32_t words[5] = { sha.h0, sha.h1, sha.h2, sha.h3, sha.h4 };
    memcpy(digest, words, sizeof(digest));
    base64(digest, key);
}

// Copies the bytes instead of casting the pointer, so the address needs no alignment.
uint32_t read_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Rounds up to a multiple of 4: 10 becomes 12, and 12 stays 12.
uint64_t round4(uint64_t n)
{
    return (n + 3) & ~uint64_t(3);
}

// Allocates the descriptor of a binary in scratch and files it under its stage. The bytes
// themselves stay where `data` points, inside the blob, so the blob has to live as long as the
// binary.
int new_binary(vkp_tracking_allocator *scratch, uint32_t stage, const void *data, uint64_t size,
               vkp_stage_binary *binaries[STAGES])
{
    auto *b = static_cast<vkp_stage_binary *>(
        vkp_tracking_allocator_alloc_host(scratch, sizeof(vkp_stage_binary), 8));
    if (!b)
        return VKP_ERROR_HOST_MEMORY;
    vkp_stage_binary_init(b, stage, data, size, VKP_BINARY_CONTAINER);
    binaries[stage] = b;
    return VKP_OK;
}

/* A blob holds one non-empty record per requested stage, each wholly
 * inside it; 1 when it does and the binaries point into it, 0 to compile
 * instead. */
int unpack(const uint8_t *blob, uint64_t size, const vkp_shader_stage_source *const stages[STAGES],
           vkp_tracking_allocator *scratch, vkp_stage_binary *binaries[STAGES], int *status)
{
    // The record count must equal the number of requested stages. Together with the refusal of
    // unknown and repeated stages below, this proves that every requested stage is present. With
    // vertex and fragment wanted, records for stages 0 and 0 fail at the second one.
    uint32_t wanted = 0;
    for (uint32_t i = 0; i < STAGES; ++i)
        wanted += stages[i] != nullptr;
    if (size < 4 || read_u32(blob) != wanted)
        return 0;
    const uint8_t *data[STAGES] = {};
    uint64_t sizes[STAGES] = {};
    uint64_t at = 4;
    for (uint32_t r = 0; r < wanted; ++r) {
        // `at` never exceeds `size` in this loop, so the subtraction cannot wrap. Comparing with
        // what remains also avoids a sum that could overflow.
        if (size - at < 8)
            return 0;
        const uint32_t stage = read_u32(blob + at);
        const uint32_t bytes = read_u32(blob + at + 4);
        at += 8;
        /* An empty record is no binary: the compiler's answer would be a
         * failure, so it cannot be one a compile stored. */
        if (stage >= STAGES || !stages[stage] || data[stage] || !bytes || bytes > size - at)
            return 0;
        // Positions are only noted here. Binaries are created after the last record has passed, so
        // a blob rejected halfway leaves the caller's array untouched.
        data[stage] = blob + at;
        sizes[stage] = bytes;
        at += bytes;
        // Skips the padding after the record, but stops at the end of the blob, so a last record
        // without padding is accepted. With 10 bytes starting at 12, `at` goes to 22 and then to
        // 24.
        at = round4(at) < size ? round4(at) : size;
    }
    // A failed allocation still returns 1: the blob was good, and the error in *status ends the
    // call instead of starting a compile.
    for (uint32_t i = 0; i < STAGES; ++i)
        if (data[i] && (*status = new_binary(scratch, i, data[i], sizes[i], binaries)) != VKP_OK)
            return 1;
    *status = VKP_OK;
    return 1;
}

/* 1 when the cache answered (status set), 0 to compile. */
int load_from_cache(vkp_program_cache_iface *cache, const char *key,
                    const vkp_shader_stage_source *const stages[STAGES],
                    vkp_tracking_allocator *scratch, vkp_stage_binary *binaries[STAGES],
                    int *status)
{
    // Asking with size 0 returns the data size and does not count as a use; the second load, with
    // a buffer, does count.
    const uint64_t size = cache->ops->load(cache, key, nullptr, 0);
    if (!size)
        return 0;
    // Possible only where size_t is 32 bits: a blob that cannot be addressed counts as a miss.
    if (size > SIZE_MAX) {
        return 0;
    }
    auto *blob = static_cast<uint8_t *>(
        vkp_tracking_allocator_alloc_host(scratch, static_cast<size_t>(size), 4));
    if (!blob) {
        *status = VKP_ERROR_HOST_MEMORY;
        return 1;
    }
    // The cache's lock is not held between the two loads, so another thread may replace the entry
    // meanwhile. A different size then shows up here and is handled as a miss. The data is copied
    // into scratch, so later changes to the cache do not reach it.
    if (cache->ops->load(cache, key, blob, size) != size)
        return 0;
    return unpack(blob, size, stages, scratch, binaries, status);
}

/* The application's specialization info in the compiler's fixed-width
 * form (map entries hold a size_t, which differs between the builds). */
int specialization_for_compiler(const VkSpecializationInfo *info, vkp_tracking_allocator *scratch,
                                cmpbe_spirv_specialization *out)
{
    memset(out, 0, sizeof(*out));
    // Computed in 64 bits and compared with SIZE_MAX, so that a 32-bit build fails with a memory
    // error instead of allocating a wrapped, too small array.
    const uint64_t bytes = sizeof(cmpbe_spirv_spec_entry) * uint64_t(info->mapEntryCount);
    auto *entries = bytes <= SIZE_MAX ? static_cast<cmpbe_spirv_spec_entry *>(
                                            vkp_tracking_allocator_alloc_host(
                                                scratch, static_cast<size_t>(bytes), 8))
                                      : nullptr;
    if (!entries)
        return VKP_ERROR_HOST_MEMORY;
    for (uint32_t e = 0; e < info->mapEntryCount; ++e) {
        entries[e].constant_id = info->pMapEntries[e].constantID;
        entries[e].offset = info->pMapEntries[e].offset;
        entries[e].size = info->pMapEntries[e].size;
    }
    out->map_entry_count = info->mapEntryCount;
    out->map_entries = entries;
    // The constant data is passed on by pointer; just the map entries are converted. The
    // application's data must therefore stay valid until the compiler returns.
    out->data_size = info->dataSize;
    out->data = info->pData;
    return VKP_OK;
}

} // namespace

// Returns VKP_OK or an error status. `cache` may be null, and then no key is made and nothing is
// stored. A null entry in `stages` means that the stage is not part of the pipeline.
int vkp_compile_pipeline_stages(uint32_t flags, const vkp_shader_stage_source *const stages[6],
                                vkp_stage_binary *binaries[6], uint32_t mode,
                                const vkp_compile_environment *environment,
                                vkp_program_cache_iface *cache, vkp_tracking_allocator *scratch)
{
    (void)mode;
    // Stages that are not requested come back as null, and an early return leaves no stale
    // pointers behind.
    for (uint32_t i = 0; i < STAGES; ++i)
        binaries[i] = nullptr;
    compile_state state;
    int status = fill_state(&state, stages, environment, scratch);
    if (status != VKP_OK)
        return status;
    /* Pilot variants where draws run them ahead of their jobs: the vertex
     * and fragment pilots of a pipeline with both stages and no geometry
     * stage (the batch job and the pilot pass). Their results go into the
     * stage's register-mapped uniforms, so not without those, and not when
     * one view is forced. */
    const bool tessellated = stages[TESS_CONTROL] || stages[TESS_EVALUATION];
    // The result is 0 or 1. Vertex with fragment gives 1; adding a geometry or tessellation stage,
    // or setting either of the two flags, gives 0.
    const uint32_t pilot = stages[VERTEX] && stages[FRAGMENT] && !stages[GEOMETRY] && !tessellated &&
                           !(flags & (VKP_COMPILE_NO_REGISTER_UNIFORMS | VKP_COMPILE_FORCE_ONE_VIEW));
    char key[29];
    if (cache) {
        make_key(&state, stages, flags, pilot, key);
        // A return of 1 also covers running out of memory for the blob, so status is passed on as
        // it is. Otherwise the same key is used again for the store at the end.
        if (load_from_cache(cache, key, stages, scratch, binaries, &status))
            return status;
        for (uint32_t i = 0; i < STAGES; ++i)
            binaries[i] = nullptr;
    }

    cmpbe_options options;
    // Every option set from here on is either constant or follows from `flags`, which the key
    // contains. An option taken from anywhere else would have to be hashed as well.
    cmpbe_options_init(&options);
    cmpbe_options_set(&options, CMPBE_OPTION_GFX_HAL, 1);
    if (flags & VKP_COMPILE_NO_REGISTER_UNIFORMS)
        cmpbe_options_set(&options, CMPBE_OPTION_ENABLE_REGISTER_UNIFORM, 0);
    if (flags & VKP_COMPILE_ROBUST_ACCESS)
        cmpbe_options_set(&options, CMPBE_OPTION_ENABLE_ROBUSTNESS, 1);
    if (flags & VKP_COMPILE_WORKGROUP_OFFSET)
        cmpbe_options_set(&options, CMPBE_OPTION_WORKGROUP_OFFSET, 1);
    if (flags & VKP_COMPILE_FORCE_ONE_VIEW)
        cmpbe_options_set(&options, CMPBE_OPTION_FORCE_ONE_VIEW, 1);

    // These arrays are packed without gaps, as the compiler takes n consecutive stages, and
    // stage_of leads back to the slots. Vertex with fragment gives n = 2, kinds 1 and 5, and
    // stage_of 0 and 4.
    const void *sources[STAGES];
    uint64_t lengths[STAGES];
    cmpbe_stage_input inputs[STAGES];
    cmpbe_spirv_specialization specs[STAGES];
    uint32_t kinds[STAGES];
    uint32_t stage_of[STAGES];
    uint32_t n = 0;
    for (uint32_t i = 0; i < STAGES; ++i) {
        const vkp_shader_stage_source *source = stages[i];
        if (!source)
            continue;
        sources[n] = source->code;
        lengths[n] = source->code_size;
        memset(&inputs[n], 0, sizeof(inputs[n]));
        inputs[n].text = source->entry_point;
        // All stages share one options object, which must outlive the compiler call.
        inputs[n].options = &options;
        if (source->specialization) {
            const int spec_status =
                specialization_for_compiler(source->specialization, scratch, &specs[n]);
            if (spec_status != VKP_OK)
                return spec_status;
            inputs[n].specialization = &specs[n];
        }
        // The compiler numbers stages from 1 here, the slots from 0.
        kinds[n] = i + 1;
        stage_of[n] = i;
        ++n;
    }
    if (!n)
        return VKP_OK;

    cmpbe_variant_request variants[2];
    // Variant 0 with flags 0 is what remains for pipelines that match neither case below, such as
    // compute or a vertex stage alone.
    memset(variants, 0, sizeof(variants));
    uint32_t variant_count = 1;
    const uint32_t pilot_bit = pilot ? 0x80u : 0u;
    // Tessellated pipelines without geometry also come here, but without the pilot bit. With it
    // the flags are 0x180 and 0x81, without it 0x100 and 0x1.
    if (stages[VERTEX] && stages[FRAGMENT] && !stages[GEOMETRY]) {
        variants[0].flags = 0x100u | pilot_bit;
        variants[1].flags = 0x1u | pilot_bit;
        variant_count = 2;
    } else if (stages[GEOMETRY]) {
        variants[1].flags = 0x4u;
        variant_count = 2;
    }

    state.spirv.viewport_count = 0;
    cmpbe_compile_context context;
    memset(&context, 0, sizeof(context));
    context.spirv_state = &state.spirv;
    context.alloc = compiler_alloc;
    context.free = compiler_free;
    context.spirv = 1;
    context.hw_rev = state.hw_rev;

    cmpbe_compile_result *results = nullptr;
    status = vkp_compile_program_seam(&context, n, sources, lengths, inputs, kinds,
                                      CMPBE_COMPILE_FRONT_END | CMPBE_COMPILE_OPTIMIZE |
                                          CMPBE_COMPILE_BACK_END,
                                      variant_count, variants, &results);
    if (status != 0) {
        // A failed compile may return no results, or fewer than n, so both are checked before a
        // log is read. Failures are not cached, and the next attempt compiles again.
        for (uint32_t j = 0; results && j < n && j < results[0].count; ++j)
            if (results[j].info_log && results[j].info_log[0])
                cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                                 "stage %u did not compile: %s\n", stage_of[j],
                                 results[j].info_log);
        cmpbe_free_compile_results(results);
        return status;
    }
    if (!results)
        return VKP_OK;
    /* Only a binary for every stage is a compiled pipeline. */
    uint64_t total = cache ? 4 + 8ull * n : 0;
    // Checks and measures all results before anything is packed. The upper limit is there because
    // a record stores its size in 32 bits. With a cache, two stages of 10 and 16 bytes need 4 + 2
    // * 8 + 12 + 16 = 48 bytes; without one there are no heads, and 28 suffice.
    for (uint32_t j = 0; j < n; ++j) {
        if (j >= results[0].count || !results[j].binary || !results[j].binary_size ||
            results[j].binary_size > UINT32_MAX) {
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "the compiler gave no binary for stage %u\n", stage_of[j]);
            cmpbe_free_compile_results(results);
            return VKP_ERROR_FAILED;
        }
        total += round4(results[j].binary_size);
    }
    // One allocation serves both purposes: it is what the cache stores and where the returned
    // binaries live.
    auto *blob = total <= SIZE_MAX ? static_cast<uint8_t *>(vkp_tracking_allocator_alloc_host(
                                         scratch, static_cast<size_t>(total), 4))
                                   : nullptr;
    if (!blob) {
        cmpbe_free_compile_results(results);
        return VKP_ERROR_HOST_MEMORY;
    }
    // Zeroes the padding between records, so that equal binaries give equal blobs and no leftover
    // heap contents reach data that applications save.
    memset(blob, 0, static_cast<size_t>(total));
    uint64_t at = 0;
    if (cache) {
        memcpy(blob, &n, 4);
        at = 4;
    }
    // Must advance exactly as the sizes were summed above and as unpack reads them: stage, size,
    // bytes, padding to 4. Since `at` stays a multiple of 4, the code of every binary begins
    // 4-byte aligned within the blob.
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t size = static_cast<uint32_t>(results[j].binary_size);
        if (cache) {
            memcpy(blob + at, &stage_of[j], 4);
            memcpy(blob + at + 4, &size, 4);
            at += 8;
        }
        memcpy(blob + at, results[j].binary, size);
        // The binary refers to the copy in the blob, not to the compiler's result, which is freed
        // after the loop.
        status = new_binary(scratch, stage_of[j], blob + at, size, binaries);
        if (status != VKP_OK) {
            cmpbe_free_compile_results(results);
            return status;
        }
        at += round4(size);
    }
    cmpbe_free_compile_results(results);
    // Reached only when every stage has a non-empty binary, which is what unpack demands on the
    // way back. The store reports nothing, and the compiled pipeline is returned whether or not
    // the cache kept the blob.
    if (cache)
        cache->ops->store(cache, key, blob, total);
    return VKP_OK;
}
