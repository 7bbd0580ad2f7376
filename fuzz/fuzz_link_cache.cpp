/* libFuzzer target for the binary cache of the link entry and of shader
 * compiles: the cache an application hands over serves forged blobs. A
 * vertex and fragment program is linked once through a working cache,
 * which stores its program blob and both container blobs; a second pair
 * is compiled shader by shader, which stores a shader blob for each. Each
 * input then forges one of the five and compiles and links again.
 *
 * Input: byte 0 picks the blob (value % 5: program, vertex container,
 * fragment container, vertex shader, fragment shader) and the forgery
 * (value / 5 % 2: 0 patches the stored blob, 1 replaces it with the rest
 * of the input). A patch is a 32-bit little-endian length the blob is cut
 * to, a 32-bit offset and bytes XORed into the blob from there. With
 * value / 10 % 2 set, a forged shader blob's last 8 bytes are replaced
 * by the digest of the rest, as a forger who knows the format would: its
 * fields and container then reach the reader and the link. With it set on
 * the program blob, the slots of its two stage entries are swapped before
 * the patch: each container still matches its digest, so the load hits
 * and the link gets the containers in each other's slots. With value / 20
 * % 2 set on the program blob, the patch applies to its link record alone
 * (the length and offset count from the record's first byte) and the
 * record's size and digest are re-sealed, as that forger would.
 *
 * Every compile and link must succeed (a damaged entry is a miss and
 * compiles) or end with a status and a null program; a forged container
 * of a program blob is never a hit, and a program blob whose containers
 * do not link is a miss: such a link still succeeds. A re-sealed record
 * is a miss that links, or a hit whose program is the one its record
 * describes: made into a record again, it gives the same bytes (the
 * genuine program's, unless the forgery changed a value the record holds
 * as it stands). A shader blob is the application's
 * word for its shader's code: its container reaches the link, which reads
 * it like any other. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/src/zuno_link_record.h"
#include "gles/linker/tests/link_cache_stand_in.h"
#include "platform/sim/zuno_sim.h"

namespace {

const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;

const link_limits gles_limits = { {
#define GLES_LINK_LIMIT(word, value) value,
#include "gles/src/zuno_gles_link_limits.def"
#undef GLES_LINK_LIMIT
} };

struct program_setup {
    cctx_context *ctx = nullptr;
    link_program_input *input = nullptr;
    /* The pair compiled shader by shader. */
    link_program_input *separate = nullptr;
    link_shader *shaders[2] = {};
    const link_cache_callbacks cache = { link_stand_in::cache_set, link_stand_in::cache_get, nullptr };
    std::unordered_map<std::string, std::string> stored;
    /* The keys of the program blob, of each stage's container blob and of
     * the two shader blobs. */
    std::string keys[5];
    /* Where the program blob's stage entries end: its record's size and
     * digest follow, then the record. */
    size_t entries_end = 0;

    program_setup()
    {
        base_platform_set_ops(zuno_sim_ops());
        ctx = cctx_create_default();
        qcf2fx::arena a;
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 } };
        v.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
        v.uniforms = { { "u_mvp", FLOAT, 4, 4 }, { "u_tint", FLOAT, 4 } };
        v.uniform_blocks = { { "Lights", "lights", 1, { { "count", FLOAT, 1 } } } };
        v.core = cmpbe_chunk_VEHW_core_kq4;
        qcf2fx::fragment_desc f;
        f.varyings = v.varyings;
        f.outputs = { { "o_color", FLOAT, 4 } };
        f.uniforms = { { "u_tint", FLOAT, 4 } };
        f.samplers = { { "s_albedo", 0, 1 } };
        f.core = cmpbe_chunk_VEHW_core_kq4;
        cmpbe_chunk_QCF2 *vertex = qcf2fx::vertex(a, v);
        cmpbe_chunk_QCF2 *fragment = qcf2fx::fragment(a, f);
        vertex->vehw.minor = fragment->vehw.minor = 0;
        link_stand_in::containers()[LINK_SLOT_VERTEX] = qcf2fx::write(vertex);
        link_stand_in::containers()[LINK_SLOT_FRAGMENT] = qcf2fx::write(fragment);

        static const link_compiler_ops ops = { link_stand_in::compile_shader, link_stand_in::compile_program,
                                               cmpbe_free_compile_results };
        link_compiler_set_ops(&ops);
        input = link_program_input_create(ctx);
        link_stand_in::attach_pair(ctx, input);
        link_program_input_set_limits(input, &gles_limits);
        link_program *program = nullptr;
        if (link_program_link(ctx, input, &program, &cache) != 0 || !program || link_stand_in::cache_entries().size() != 3)
            abort();
        link_program_release(program);
        separate = link_program_input_create(ctx);
        link_program_input_set_limits(separate, &gles_limits);
        if (link_stand_in::compile_and_attach_pair(ctx, separate, shaders, &cache) != 0 ||
            link_stand_in::cache_entries().size() != 5)
            abort();
        if (link_program_link(ctx, separate, &program, &cache) != 0 || !program)
            abort();
        link_program_release(program);
        stored = link_stand_in::cache_entries();
        for (uint32_t i = 0; i < 2; ++i) {
            uint8_t shader_key[LINK_CACHE_KEY_SIZE];
            link_shader_cache_key(shaders[i], shader_key);
            keys[3 + i].assign(reinterpret_cast<const char *>(shader_key), sizeof(shader_key));
            if (!stored.count(keys[3 + i]))
                abort();
        }
        uint8_t key[LINK_CACHE_KEY_SIZE];
        link_program_cache_key(input, key);
        keys[0].assign(reinterpret_cast<const char *>(key), sizeof(key));
        /* The program blob's stage entries, in slot order, are followed by
         * the record's 8-byte size, its digest and its bytes: the container
         * key is at offset 16 of each 48-byte entry. */
        const std::string &blob = stored.at(keys[0]);
        for (size_t at = 96; at + 16 <= blob.size() && !entries_end; ++at) {
            uint64_t record_size;
            memcpy(&record_size, blob.data() + at, 8);
            if (record_size > 0 && record_size == blob.size() - at - 16)
                entries_end = at;
        }
        if (!entries_end)
            abort(); /* the pair is stored with its record */
        keys[1] = blob.substr(entries_end - 96 + 16, LINK_CACHE_KEY_SIZE);
        keys[2] = blob.substr(entries_end - 48 + 16, LINK_CACHE_KEY_SIZE);
        if (!stored.count(keys[1]) || !stored.count(keys[2]))
            abort();
    }
};

program_setup &setup()
{
    static program_setup *s = new program_setup(); /* lives for the process */
    return *s;
}

/* The record a program stores, empty when it stores none. */
std::string record_of(cctx_context *ctx, const link_program *program, const void *const *containers,
                      const uint64_t *sizes)
{
    size_t size = 0;
    void *made = link_program_record_make(ctx, program, containers, sizes, &size);
    std::string out = made ? std::string(static_cast<const char *>(made), size) : std::string();
    cmem_heap_free(made);
    return out;
}

uint32_t read_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    program_setup &s = setup();
    std::unordered_map<std::string, std::string> &entries = link_stand_in::cache_entries();
    entries = s.stored;
    const uint32_t which = data[0] % 5u;
    std::string &blob = entries[s.keys[which]];
    const std::string genuine = blob;
    const bool swapped = which == 0 && data[0] / 10u % 2u;
    if (swapped) {
        /* The slot sits at offset 36 of each 48-byte entry. */
        const size_t first = s.entries_end - 96 + 36, second = s.entries_end - 48 + 36;
        for (size_t k = 0; k < 4; ++k)
            std::swap(blob[first + k], blob[second + k]);
    }
    const bool record_forged = which == 0 && data[0] / 20u % 2u;
    const size_t record_at = s.entries_end + 16;
    /* The part the patch forges: the blob, or its record alone. */
    std::string record = record_forged ? blob.substr(record_at) : std::string();
    std::string &forged = record_forged ? record : blob;
    if (data[0] / 5u % 2u) {
        forged.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    } else if (size >= 9) {
        forged.resize(std::min<size_t>(forged.size(), read_u32(data + 1)));
        const size_t offset = read_u32(data + 5);
        for (size_t i = 9; i < size && offset < forged.size() && i - 9 < forged.size() - offset; ++i)
            forged[offset + i - 9] = (char)(forged[offset + i - 9] ^ data[i]);
    }
    if (record_forged) {
        const uint64_t record_size = record.size();
        const uint64_t digest = link_cache_digest(record.data(), record.size());
        blob.resize(s.entries_end);
        blob.append(reinterpret_cast<const char *>(&record_size), 8);
        blob.append(reinterpret_cast<const char *>(&digest), 8);
        blob += record;
    }
    if (which >= 3 && data[0] / 10u % 2u && blob.size() >= 8) {
        blob.resize(blob.size() - 8);
        const uint64_t digest = link_cache_digest(blob.data(), blob.size());
        blob.append(reinterpret_cast<const char *>(&digest), sizeof(digest));
    }
    if (which >= 3) {
        /* Both shaders compiled again: the forged one from its blob or,
         * refused, by the compiler. */
        for (link_shader *shader : s.shaders) {
            const int status = link_shader_compile(s.ctx, shader, &s.cache);
            if (status != 0 && status != 2)
                abort();
            if (status == 0 && link_shader_get_compile_status(shader) == 1) {
                uint64_t container_size = 0;
                if (!link_shader_get_binary(shader, &container_size) || container_size == 0)
                    abort(); /* a full compile always has its container */
            }
        }
        link_program *program = nullptr;
        const int status = link_program_link(s.ctx, s.separate, &program, &s.cache);
        if ((status == 0) != (program != nullptr) || (status != 0 && status != 2 && status != 3))
            abort();
        link_program_release(program);
        return 0;
    }
    const bool forged_container = which != 0 && blob != genuine;

    link_program *program = nullptr;
    const int status = link_program_link(s.ctx, s.input, &program, &s.cache);
    if (status == 0 && !program)
        abort();
    if (status != 0 && (program || (status != 2 && status != 3)))
        abort();
    /* A container that is not the one stored under its key is a miss. */
    if (forged_container && s.input->cache_hit)
        abort();
    /* Swapped stages do not link: a miss that links from the sources. */
    if (swapped && !record_forged && data[0] / 5u % 2u == 0 && size < 9 && (status != 0 || s.input->cache_hit))
        abort();
    if (record_forged && status != 0)
        abort(); /* a refused record is a miss that links */
    /* A cut record (not cut to nothing, which is a program stored
     * without one) never reads whole: a miss. */
    const bool cut = record_forged && data[0] / 5u % 2u == 0 && size >= 9 && !record.empty() &&
                     record.size() < genuine.size() - record_at;
    if (cut && s.input->cache_hit)
        abort();
    if (record_forged && s.input->cache_hit && !swapped) {
        /* The hit is the genuine program, or one whose record reads back
         * into itself: stored again and linked from that, the same bytes. */
        const void *containers[LINK_SLOT_COUNT] = {};
        uint64_t sizes[LINK_SLOT_COUNT] = {};
        for (uint32_t slot = 0; slot < LINK_SLOT_COUNT; ++slot)
            if (s.input->slots[slot])
                containers[slot] = link_shader_get_binary(s.input->slots[slot], &sizes[slot]);
        const std::string genuine_record = genuine.substr(record_at);
        std::string made = record_of(s.ctx, program, containers, sizes);
        if (record == genuine_record || record.empty()) {
            if (made != genuine_record)
                abort();
        } else if (!made.empty()) {
            link_program *again = link_program_create(s.ctx, program->stage_mask);
            const link_program_record_bytes bytes = { made.data(), made.size() };
            if (!again ||
                link_program_link_record(s.ctx, again, program->stage_mask, containers, sizes, &bytes, 0) != 0 ||
                record_of(s.ctx, again, containers, sizes) != made)
                abort();
            link_program_release(again);
        }
    }
    link_program_release(program);
    return 0;
}
