/* Vertex input of a draw: the bound vertex array's hardware vertex-input
 * record, rebuilt only when what the draw reads changed. An attribute
 * entry names a buffer entry and an offset; a buffer entry holds the
 * address, stride and size of its data and how a vertex of an instanced
 * draw finds its element. The GPU adds the draw's first vertex to every
 * element index, so per-instance attributes take it off their offset.
 *
 * Buffer entry, 16 bytes: a 64-bit word (type in bits 0-5, address in bits
 * 6-55, instancing fields in 56-63: shift in 56-60, flags in 61-63), then
 * the u32 stride and the u32 size. Types: 1 linear; 2 divided by a power
 * of two (index >> shift); 3 per-vertex data of an instanced draw (index
 * modulo the padded vertex count, whose code is the top byte); 4 divided
 * by any other number, followed by a 0x20 continuation whose second u32
 * is the multiplier and whose size word is the divisor. */
#include <string.h>

#include "gles/src/zuno_gles_buffer_priv.h"
#include "surface/include/zuno_cobj_surface.h"

namespace {

// Written whole as an attribute's first word when the attribute is enabled but has nothing to
// read; it does not go through the format and entry packing used for the others, and its offset
// word is 0.
constexpr uint32_t GLESP_NO_DATA_WORD = 0x17C39A00u;
// Stands for a record built without padding, together with a padded count of 0. It cannot collide
// with a real code: as factor index 4 with shift 31 it would need a shift that factor 9 never
// reaches, since a 32-bit count takes it to 29 at most.
constexpr uint8_t GLESP_NO_PADDING = 159;
// The low six bits are absent, so an entry can only hold an address that is a multiple of 64.
// Whatever lies below that has to be carried in the attribute offset or, for client arrays, in
// where the copy starts.
constexpr uint64_t GLESP_ADDRESS_BITS = 0x00FFFFFFFFFFFFC0ull;
constexpr uint32_t GLESP_CURRENT_BYTES = GLES_VERTEX_ATTRIBS * 16;
// With no buffer bound, an offset below this is not taken for a client pointer; the attribute then
// gets the no-data word.
constexpr uint32_t GLESP_CLIENT_POINTER_MIN = 4096;
/* Larger draws cannot be padded for instancing. */
constexpr uint32_t GLESP_PADDED_COUNT_MAX = 1u << 30;

enum : uint32_t {
    GLESP_TYPE_LINEAR = 1,
    GLESP_TYPE_POT_DIVISOR = 2,
    GLESP_TYPE_MODULUS = 3,
    GLESP_TYPE_NPOT_DIVISOR = 4,
    GLESP_TYPE_CONTINUATION = 0x20,
};

uint32_t glesp_width_bytes(const gles_vertex_attrib &a)
{
    return a.width_class == 0 ? 1 : a.width_class == 1 ? 2 : 4;
}

// Returns 0 for 0 and 1. The shift is defined only while s is below 64, so v must not exceed 2^63.
uint32_t glesp_ceil_log2(uint64_t v)
{
    uint32_t s = 0;
    while (((uint64_t)1 << s) < v)
        ++s;
    return s;
}

// v must not be 0, because __builtin_clzll(0) is undefined. The callers pass divisor * padded
// count, where the divisor is not 0 and the count is at least 2.
uint32_t glesp_floor_log2(uint64_t v)
{
    return 63u - (uint32_t)__builtin_clzll(v);
}

/* The record being written, with change marks. */
struct glesp_record {
    cstate_vertex_input *input;

    void attribute(uint32_t n, uint32_t word0, uint32_t word1)
    {
        uint32_t *a = cstate_vertex_input_attribute(input, n);
        // Writing and marking only on a difference keeps a rebuild that arrives at the same words
        // from flagging the attribute as changed.
        if (a[0] != word0 || a[1] != word1) {
            a[0] = word0;
            a[1] = word1;
            cstate_vertex_input_mark_attributes(input, 0, 1u << n);
        }
    }
    void attribute(uint32_t n, uint32_t format, uint32_t entry, uint32_t offset)
    {
        // The format starts at bit 10 and the entry index sits under the 0x200 bit, so the index
        // must stay below 0x200 or it would run into the other fields.
        attribute(n, format << 10 | 0x200u | entry, offset);
    }
    void buffer(uint32_t n, uint64_t word, uint32_t second, uint32_t size)
    {
        // The 16 bytes are assembled aside first so that they can be compared with the record as
        // one block, and the entry is touched and marked only if some part differs.
        uint8_t bytes[16];
        memcpy(bytes, &word, 8);
        memcpy(bytes + 8, &second, 4);
        memcpy(bytes + 12, &size, 4);
        uint8_t *e = cstate_vertex_input_buffer(input, n);
        if (memcmp(e, bytes, 16) != 0) {
            memcpy(e, bytes, 16);
            cstate_vertex_input_mark_buffers(input, 0, 1u << (n % 32));
        }
    }
    uint64_t word(uint32_t n)
    {
        uint64_t w;
        memcpy(&w, cstate_vertex_input_buffer(input, n), 8);
        return w;
    }
    /* A new address in a buffer entry, its type and top bits kept. */
    void address(uint32_t n, uint64_t address, uint32_t size)
    {
        uint8_t *e = cstate_vertex_input_buffer(input, n);
        uint32_t stride;
        memcpy(&stride, e + 8, 4);
        // Stride comes back from the entry itself, so this works only on an entry that add_buffer
        // has already written. Going through buffer() means an unchanged address leaves no mark.
        buffer(n, (word(n) & ~GLESP_ADDRESS_BITS) | (address & GLESP_ADDRESS_BITS), stride, size);
    }
};

// State of one rebuild. The entry counter lives in va->cache rather than here, so it outlasts the
// rebuild, while the shared list starts empty each time.
struct glesp_builder {
    gles_context *ctx;
    gles_vertex_array *va;
    glesp_record record;
    /* Entries made for buffer storage in this rebuild. */
    struct shared_entry {
        const cobj_surface_instance *storage;
        uint32_t stride, divisor, entry;
    } shared[GLES_VERTEX_BINDINGS];
    uint32_t shared_count;

    uint32_t next_entry() const { return va->cache.buffer_entries; }

    /* The buffer entry (or pair) of a stream; its index, or -1 when the
     * record is full. */
    int add_buffer(uint32_t stride, uint32_t divisor, uint64_t address, uint32_t size)
    {
        gles_vertex_draw_cache &c = va->cache;
        uint32_t n = c.buffer_entries;
        uint64_t word = GLESP_TYPE_LINEAR;
        if (c.padded_count != 0) {
            if (divisor == 0) {
                word = GLESP_TYPE_MODULUS | (uint64_t)c.padding_code << 56;
            } else {
                // In a padded draw the element index runs over instances times padded count, so
                // one step of a per-instance attribute takes divisor * padded count indices. With
                // divisor 2 and padded count 8, p is 16 and the index is shifted right by 4.
                const uint64_t p = (uint64_t)divisor * c.padded_count;
                if (p > UINT32_MAX) {
                    // A product beyond 32 bits gets the largest shift, under which any index below
                    // 2^31 reads element 0.
                    word = GLESP_TYPE_POT_DIVISOR | (uint64_t)31 << 56;
                } else if ((p & (p - 1)) == 0) {
                    word = GLESP_TYPE_POT_DIVISOR | (uint64_t)glesp_floor_log2(p) << 56;
                } else {
                    /* A pair on an even slot; an odd slot is left unused. */
                    if (n & 1u) {
                        if (n >= GLES_VERTEX_INPUT_BUFFERS)
                            return -1;
                        cstate_vertex_input_mark_buffers(record.input, 0, 1u << (n % 32));
                        ++n;
                    }
                    if (n + 2 > GLES_VERTEX_INPUT_BUFFERS)
                        return -1;
                    const uint32_t s = glesp_floor_log2(p);
                    // Division by multiplication: the quotient is 2^(32+s) / p rounded to nearest,
                    // which lies between 2^31 and 2^32, and the multiplier is stored without that
                    // top bit. For p = 12, s is 3, big is 2^35 + 6, big / p is 0xAAAAAAAB and
                    // magic is 0x2AAAAAAB; the remainder 2 is not above 6, so round is 0.
                    const uint64_t big = ((uint64_t)1 << (32 + s)) + p / 2;
                    const uint32_t magic = (uint32_t)(big / p - ((uint64_t)1 << 31));
                    const uint64_t round = (big % p) > p / 2 ? 1 : 0;
                    record.buffer(n, GLESP_TYPE_NPOT_DIVISOR | (uint64_t)s << 56 | round << 61 |
                                         (address & GLESP_ADDRESS_BITS),
                                  stride, size);
                    record.buffer(n + 1, GLESP_TYPE_CONTINUATION | (uint64_t)magic << 32, 0, divisor);
                    c.buffer_entries = (uint8_t)(n + 2);
                    return (int)n;
                }
            }
        }
        if (n >= GLES_VERTEX_INPUT_BUFFERS)
            return -1;
        record.buffer(n, word | (address & GLESP_ADDRESS_BITS), stride, size);
        c.buffer_entries = (uint8_t)(n + 1);
        return (int)n;
    }

    void choose_padding(uint32_t count, uint32_t instance_count, int indirect, uint32_t attributes);
    int group_client_arrays(uint32_t first);
    void pack_client_arrays(uint32_t mask, uint32_t first, int *ok);
    int make_stream(uint32_t stride, uint32_t divisor, uint64_t base, int32_t extra, uint32_t members,
                    uint32_t attributes, uint32_t first);
};

} // namespace

// Finds the smallest factor * 2^e, with factor 1, 3, 5, 7 or 9, that holds the count. The code
// packs the factor's index above bit 5 and e below it. A direct draw of 10 vertices becomes n =
// 12; the candidates are 16, 12, 20, 14 and 18, so the result is 12 with code 0x22.
uint64_t gles_vertex_padded_count(uint32_t count, int indirect, uint8_t *code)
{
    uint64_t n = count < 2 ? 2 : count;
    // For a direct draw this moves to the next multiple of 4 strictly above the count, so 8
    // becomes 12. An indirect count is taken as it is, apart from the minimum of 2.
    if (!indirect)
        n = (n & ~(uint64_t)3) + 4;
    static const uint32_t factors[5] = { 1, 3, 5, 7, 9 };
    uint64_t best = 0;
    uint32_t best_code = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        const uint64_t parts = (n + factors[i] - 1) / factors[i];
        const uint32_t e = parts <= 1 ? 0 : glesp_ceil_log2(parts);
        const uint64_t candidate = (uint64_t)factors[i] << e;
        if (i == 0 || candidate < best) {
            best = candidate;
            best_code = i << 5 | e;
        }
    }
    *code = (uint8_t)best_code;
    return best;
}

// Works out how many vertices and instances can be drawn before some enabled attribute the program
// reads would run past its buffer. Per-vertex attributes limit the returned count and per-instance
// ones limit *instances; *bounded tells whether any per-vertex limit was found, as a returned 0
// alone does not.
uint32_t gles_vertex_array_indirect_bounds(gles_context *ctx, uint32_t *instances, bool *bounded)
{
    const gles_vertex_array *va = ctx->vertex.bound;
    const uint32_t attributes = ctx->vertex.program_attributes[0] & va->enabled_mask;
    uint64_t bound = 0, instance_bound = UINT32_MAX;
    for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n) {
        if (!(attributes >> n & 1u))
            continue;
        const gles_vertex_attrib &a = va->attribs[n];
        const gles_vertex_binding &binding = va->bindings[a.binding];
        if (!binding.buffer || !binding.buffer->storage || binding.stride == 0)
            continue; /* reads no data, or one element for every vertex */
        const uint64_t start = binding.offset + a.effective_offset, size = binding.buffer->size;
        // The last element needs only its own bytes, not a full stride. With size 100, start 4,
        // 12-byte elements and stride 16 this gives 84 / 16 + 1 = 6, the sixth element ending at
        // byte 96.
        const uint64_t elements = size < start + a.element_bytes ? 0 : (size - start - a.element_bytes) / binding.stride + 1;
        // One attribute without room for a single element settles the result. *instances is not
        // written on this path. It also lets 0 mean "no limit yet" for bound below.
        if (elements == 0) {
            *bounded = true;
            return 0;
        }
        if (binding.divisor) {
            // Each element serves divisor instances, so 6 elements with divisor 4 cover 24
            // instances.
            const uint64_t most = elements * binding.divisor;
            if (most < instance_bound)
                instance_bound = most;
        } else if (bound == 0 || elements < bound) {
            bound = elements;
        }
    }
    *instances = (uint32_t)instance_bound;
    *bounded = bound != 0;
    return bound > UINT32_MAX ? UINT32_MAX : (uint32_t)bound;
}

namespace {

// Padding is needed if there is more than one instance, or if any attribute in use is
// per-instance, even for a single instance. Otherwise the entries stay linear. It must run before
// the first add_buffer, which picks entry types from the padded count.
void glesp_builder::choose_padding(uint32_t count, uint32_t instance_count, int indirect, uint32_t attributes)
{
    gles_vertex_draw_cache &c = va->cache;
    uint32_t instanced = 0;
    for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n)
        if ((attributes & va->enabled_mask) >> n & 1u)
            instanced |= va->instanced_mask >> va->attribs[n].binding & 1u;
    c.instanced = (uint8_t)instanced;
    if (!instanced && instance_count <= 1) {
        c.padded_count = 0;
        c.padding_code = GLESP_NO_PADDING;
        return;
    }
    c.padded_count = (uint32_t)gles_vertex_padded_count(count, indirect, &c.padding_code);
}

// Makes the entry for a group of client arrays and notes what the upload needs. The entry's
// address and size are 0 until glesp_vertex_array_upload_client_arrays fills them in for each
// draw. A members mask of 0 means the range at base is copied in one piece; otherwise each member
// is gathered separately.
int glesp_builder::make_stream(uint32_t stride, uint32_t divisor, uint64_t base, int32_t extra, uint32_t members,
                               uint32_t attributes, uint32_t first)
{
    gles_vertex_draw_cache &c = va->cache;
    const int entry = add_buffer(stride, divisor, 0, 0);
    if (entry < 0)
        return 0;
    gles_client_stream &s = c.client_streams[c.client_stream_count++];
    s = gles_client_stream{ (uint32_t)entry, stride, extra, divisor, base, members, 0 };
    for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n) {
        if (!(attributes >> n & 1u))
            continue;
        const gles_vertex_attrib &a = va->attribs[n];
        // The subtraction may go below zero and then wraps in 32 bits: stride 16, first 10 and
        // offset 4 give 4 - 160, stored as 0xFFFFFF64.
        const uint32_t back = divisor ? stride * first : 0;
        record.attribute(n, a.format, (uint32_t)entry, a.effective_offset - back);
    }
    return 1;
}

// Takes the client arrays whose layout is misaligned and lays them out afresh, one stream per
// divisor. The effective offsets set here are where the upload writes each member, so they must
// stay unchanged while the record is in use.
void glesp_builder::pack_client_arrays(uint32_t mask, uint32_t first, int *ok)
{
    uint32_t order[GLES_VERTEX_ATTRIBS];
    uint32_t count = 0;
    for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n)
        if (mask >> n & 1u)
            order[count++] = n;
    /* Divisor ascending, then component width descending (stable). */
    for (uint32_t i = 1; i < count; ++i) {
        const uint32_t v = order[i];
        uint32_t j = i;
        auto before = [&](uint32_t a, uint32_t b) {
            const uint32_t da = va->bindings[a].divisor, db = va->bindings[b].divisor;
            return da != db ? da < db : glesp_width_bytes(va->attribs[a]) > glesp_width_bytes(va->attribs[b]);
        };
        while (j > 0 && before(v, order[j - 1])) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = v;
    }
    for (uint32_t i = 0; i < count && *ok;) {
        const uint32_t divisor = va->bindings[order[i]].divisor;
        const uint32_t width = glesp_width_bytes(va->attribs[order[i]]);
        uint32_t total = 0, members = 0;
        uint32_t j = i;
        for (; j < count && va->bindings[order[j]].divisor == divisor; ++j) {
            gles_vertex_attrib &a = va->attribs[order[j]];
            // Because wider components come first, each running total is a multiple of the next
            // member's component width, and no gaps are needed between members.
            a.effective_offset = total;
            total += a.element_bytes;
            members |= 1u << order[j];
        }
        // Rounded up to the widest component in the stream, which is the first one's. Three floats
        // and three bytes total 15, so the stride is 16 and the extra is -1: the last element has
        // no padding after it.
        const uint32_t stride = (total + width - 1) / width * width;
        *ok = make_stream(stride, divisor, 0, (int32_t)total - (int32_t)stride, members, members, first);
        i = j;
    }
}

// Finds client arrays that are interleaved in one block, so that the block is copied once. Each
// pass takes the lowest remaining attribute, gathers those that fit with it and removes the group
// from the mask. Bindings are looked up by attribute number, so attribute n must use binding n
// here.
int glesp_builder::group_client_arrays(uint32_t first)
{
    uint32_t remaining = va->cache.client_mask;
    uint32_t packed = 0;
    while (remaining) {
        const uint32_t d = (uint32_t)__builtin_ctz(remaining);
        const gles_vertex_binding &bd = va->bindings[d];
        const uint32_t w = bd.stride;
        uint64_t base = bd.offset;
        uint64_t end = base + va->attribs[d].element_bytes;
        uint32_t group = 1u << d;
        va->attribs[d].effective_offset = 0;
        if (va->attribs[d].element_bytes < w) {
            for (uint32_t g = d + 1; g < GLES_VERTEX_ATTRIBS; ++g) {
                if (!(remaining >> g & 1u))
                    continue;
                const gles_vertex_binding &bg = va->bindings[g];
                const uint64_t l = bg.offset;
                const uint64_t element_end = l + va->attribs[g].element_bytes;
                // Another array joins only with equal stride and divisor, and if the group
                // including it still spans at most one stride, whether it lies before or after the
                // current base. With stride 20, 12 bytes at 0x5000 and 8 bytes at 0x500C fit
                // exactly.
                if (bg.stride != w || bg.divisor != bd.divisor || l + w < end || element_end > base + w)
                    continue;
                // The new array starts lower and becomes the base, so the offsets already given
                // grow by the distance moved. Without that, earlier members would read from the
                // wrong place in the block.
                if (l < base) {
                    for (uint32_t m = 0; m < GLES_VERTEX_ATTRIBS; ++m)
                        if (group >> m & 1u)
                            va->attribs[m].effective_offset += (uint32_t)(base - l);
                    base = l;
                }
                va->attribs[g].effective_offset = (uint32_t)(l - base);
                group |= 1u << g;
                if (element_end > end)
                    end = element_end;
            }
        }
        // Only the offsets within the group and the stride are tested, not the client address: the
        // copy is placed by its distance from base, so a misaligned pointer alone does not force
        // repacking.
        int aligned = 1;
        for (uint32_t m = 0; m < GLES_VERTEX_ATTRIBS; ++m)
            if (group >> m & 1u) {
                const uint32_t width = glesp_width_bytes(va->attribs[m]);
                aligned &= va->attribs[m].effective_offset % width == 0 && w % width == 0;
            }
        remaining &= ~group;
        if (!aligned) {
            packed |= group;
            continue;
        }
        // The extra is the used span minus the stride. For a 16-byte span in a stride of 20 it is
        // -4, so the copy stops at the last vertex's data and does not read client memory beyond
        // it.
        if (!make_stream(w, bd.divisor, base, (int32_t)(end - base) - (int32_t)w, 0, group, first))
            return 0;
    }
    int ok = 1;
    if (packed)
        pack_client_arrays(packed, first, &ok);
    return ok;
}

/* The rebuild: 1, or 0 after recording why not. */
int glesp_vertex_array_build_input(gles_context *ctx, gles_vertex_array *va, uint32_t first, uint32_t count,
                                   uint32_t instance_count, int indirect)
{
    gles_vertex_draw_cache &c = va->cache;
    const uint32_t attributes = ctx->vertex.program_attributes[0];
    glesp_builder b = {};
    b.ctx = ctx;
    b.va = va;
    b.record.input = &va->input;
    // These are the values prepare_draw later compares to decide whether the record still fits.
    c.program_attributes = attributes;
    c.first_vertex = first;
    b.choose_padding(count, instance_count, indirect, attributes);
    if (c.padding_code != GLESP_NO_PADDING && count > GLESP_PADDED_COUNT_MAX) {
        gles_set_error_from_result(ctx, 1);
        return 0;
    }
    c.buffer_entries = 0;
    c.current_entry = -1;
    // Every byte becomes -1, which the loop below reads as "no entry made for this binding yet".
    memset(c.binding_entries, 0xFF, sizeof(c.binding_entries));
    c.client_mask = 0;
    c.buffer_bindings = 0;
    c.client_stream_count = 0;
    c.generation_seen = ctx->vertex.generation;
    // One behind the counter, so the next upload_current sees a difference and writes the address.
    // The rebuild leaves the current-value entry at address 0.
    c.upload_seen = ctx->vertex.upload_counter - 1;

    for (uint32_t n = 0; n < CSTATE_ATTRIBUTES; ++n) {
        if (!(attributes >> n & 1u))
            continue;
        if (n >= GLES_VERTEX_ATTRIBS)
            continue; /* no attribute 16 or 17 to feed */
        const gles_vertex_attrib &a = va->attribs[n];
        if (!(va->enabled_mask >> n & 1u)) {
            // All disabled attributes share one entry and differ only in their offset, 16 bytes
            // apart.
            if (c.current_entry < 0) {
                const int e = b.add_buffer(0, 0, 0, GLESP_CURRENT_BYTES);
                if (e < 0)
                    goto full;
                /* Always linear: every vertex reads the same values. */
                b.record.buffer((uint32_t)e, GLESP_TYPE_LINEAR, 0, GLESP_CURRENT_BYTES);
                c.current_entry = (int8_t)e;
            }
            b.record.attribute(n, ctx->vertex.current_format[n], (uint32_t)c.current_entry, 16 * n);
            continue;
        }
        gles_vertex_binding &binding = va->bindings[a.binding];
        if (!binding.buffer) {
            // Client arrays are only collected here. They are grouped after the loop, since
            // grouping needs the whole mask. gles_vertex_array_reads_client_memory repeats this
            // test and must stay in step with it.
            if (va->name == 0 && binding.offset >= GLESP_CLIENT_POINTER_MIN)
                c.client_mask |= 1u << n;
            else
                b.record.attribute(n, GLESP_NO_DATA_WORD, 0);
            continue;
        }
        int entry = c.binding_entries[a.binding];
        if (entry < 0) {
            gles_buffer_instance *buffer = binding.buffer;
            binding.version_seen = buffer->base.version;
            if (!buffer->storage) {
                b.record.attribute(n, GLESP_NO_DATA_WORD, 0);
                continue;
            }
            // Bindings with the same storage, stride and divisor can use one entry because the
            // binding's offset goes into the attribute word and not into the entry's address.
            for (uint32_t i = 0; i < b.shared_count && entry < 0; ++i)
                if (b.shared[i].storage == buffer->storage && b.shared[i].stride == binding.stride &&
                    b.shared[i].divisor == binding.divisor)
                    entry = (int)b.shared[i].entry;
            if (entry < 0) {
                entry = b.add_buffer(binding.stride, binding.divisor, gles_buffer_gpu_address(buffer),
                                     buffer->size > UINT32_MAX ? UINT32_MAX : (uint32_t)buffer->size);
                if (entry < 0)
                    goto full;
                b.shared[b.shared_count++] = { buffer->storage, binding.stride, binding.divisor, (uint32_t)entry };
            }
            c.binding_entries[a.binding] = (int8_t)entry;
            c.buffer_bindings |= 1u << a.binding;
        }
        const uint64_t back = binding.divisor ? (uint64_t)binding.stride * first : 0;
        b.record.attribute(n, a.format, (uint32_t)entry, (uint32_t)(binding.offset + a.effective_offset - back));
    }
    if (c.client_mask && !b.group_client_arrays(first))
        goto full;
    if (ctx->api_kind == GLES_API_ES2)
        cstate_vertex_input_set_count(&va->input, c.buffer_entries);
    c.valid = 1;
    return 1;
full:
    /* Cannot happen with 16 attributes; refused rather than written past. */
    gles_set_error_from_result(ctx, 2);
    return 0;
}

/* Copies the client streams for this draw into transient memory. */
int glesp_vertex_array_upload_client_arrays(gles_context *ctx, gles_vertex_array *va, uint32_t first,
                                            uint32_t count, uint32_t instance_count)
{
    cframe_frame_memory *memory = ctx->draw_state.frame_memory;
    glesp_record record = { &va->input };
    for (uint32_t i = 0; i < va->cache.client_stream_count; ++i) {
        const gles_client_stream &s = va->cache.client_streams[i];
        // Instances are divided by the divisor rounding up: 10 instances with divisor 4 need 3
        // elements. Per-instance data starts at element 0 because the first vertex was already
        // taken off the attribute offset.
        const uint64_t elements = s.divisor ? ((uint64_t)instance_count + s.divisor - 1) / s.divisor : count;
        const uint64_t start = s.divisor ? 0 : first;
        const uint64_t pos = start * s.stride;
        // Only elements from first onward are copied, so the entry must point as far ahead of the
        // copy as the skipped ones take. With first 10 and stride 20, pos is 200, lead 192 and
        // skew 8: the entry points 192 bytes below the allocation and the data starts 8 bytes into
        // it, keeping the address a multiple of 64.
        uint64_t lead = pos & ~(uint64_t)63;
        const uint64_t skew = pos - lead;
        const int64_t signed_len = s.extra + (int64_t)(s.stride * elements);
        // With no elements a negative extra would make the length negative; it becomes 0 before
        // the unsigned sums and the memcpy.
        const uint64_t len = signed_len > 0 ? (uint64_t)signed_len : 0;
        cmem_hmem_handle h = {};
        int status = memory ? cmem_transient2_alloc(&memory->gpu_alloc_2, &h, len + skew, 6) : 1;
        uint64_t allocated = len + skew;
        uint64_t data = h.gpu_va + skew;
        if (status == 0 && h.gpu_va <= lead) {
            /* The entry's address would go below zero: room for the lead. */
            allocated = len + skew + lead;
            status = cmem_transient2_alloc(&memory->gpu_alloc_2, &h, allocated, 6);
            data = h.gpu_va + lead + skew;
            lead = 0;
        }
        if (status != 0) {
            gles_set_error_from_result(ctx, status == 2 ? 2 : 1);
            return 0;
        }
        record.address(s.entry, h.gpu_va - lead,
                       lead + allocated > UINT32_MAX ? UINT32_MAX : (uint32_t)(lead + allocated));
        // The GPU address is used directly as a CPU pointer, so this memory must be mapped at the
        // same address for both.
        uint8_t *to = reinterpret_cast<uint8_t *>((uintptr_t)data);
        if (!s.members) {
            memcpy(to, reinterpret_cast<const uint8_t *>((uintptr_t)(s.base + pos)), (size_t)len);
            continue;
        }
        for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n) {
            if (!(s.members >> n & 1u))
                continue;
            const gles_vertex_attrib &a = va->attribs[n];
            const gles_vertex_binding &binding = va->bindings[n];
            // Bytes read from the client for each element. A 4-byte element of the widest class
            // may hold several packed components, so size * 4 would read too far: size 4 in such
            // an element copies 4 bytes, not 16.
            const uint32_t bytes = a.width_class == 1 ? a.size * 2u
                                   : a.width_class == 0 ? a.size
                                   : a.element_bytes == 4 ? 4u
                                                          : a.size * 4u;
            const uint8_t *from = reinterpret_cast<const uint8_t *>((uintptr_t)(binding.offset + start * binding.stride));
            uint8_t *out = to + a.effective_offset;
            for (uint64_t e = 0; e < elements; ++e)
                memcpy(out + e * s.stride, from + e * binding.stride, bytes);
        }
    }
    return 1;
}

/* The current values once per frame; their address in the record. */
int glesp_vertex_array_upload_current(gles_context *ctx, gles_vertex_array *va)
{
    gles_vertex_context_state &vs = ctx->vertex;
    cframe_frame_memory *memory = ctx->draw_state.frame_memory;
    // The earlier copy is reused only if both frame numbers match and an address is recorded. The
    // values themselves are not compared, so a change within a frame is picked up only if one of
    // these fields is reset.
    const int same_frame = memory && vs.current_upload != 0 && (vs.frame_identity[0] | vs.frame_identity[1]) != 0 &&
                           vs.frame_identity[0] == memory->sequence && vs.frame_identity[1] == memory->frame_id;
    if (!same_frame) {
        cmem_hmem_handle h = {};
        const int status = memory ? cmem_transient2_alloc(&memory->gpu_alloc_2, &h, GLESP_CURRENT_BYTES, 6) : 1;
        if (status != 0) {
            gles_set_error_from_result(ctx, status == 2 ? 2 : 1);
            return 0;
        }
        memcpy(reinterpret_cast<void *>((uintptr_t)h.gpu_va), vs.current, GLESP_CURRENT_BYTES);
        vs.current_upload = h.gpu_va;
        vs.frame_identity[0] = memory->sequence;
        vs.frame_identity[1] = memory->frame_id;
        // The upload is shared by all vertex arrays of the context. Moving the counter makes each
        // of them notice, at its own next use, that the address in its record is out of date.
        vs.upload_counter++;
    }
    if (va->cache.upload_seen != vs.upload_counter) {
        glesp_record record = { &va->input };
        record.address((uint32_t)va->cache.current_entry, vs.current_upload, GLESP_CURRENT_BYTES);
        va->cache.upload_seen = vs.upload_counter;
    }
    return 1;
}

} // namespace

int gles_vertex_array_reads_client_memory(gles_context *ctx)
{
    const gles_vertex_array *va = ctx->vertex.bound;
    if (va->name != 0)
        return 0;
    const uint32_t mask = ctx->vertex.program_attributes[0] & va->enabled_mask & 0xFFFFu;
    for (uint32_t n = 0; n < GLES_VERTEX_ATTRIBS; ++n) {
        if (!(mask >> n & 1u))
            continue;
        const gles_vertex_binding &binding = va->bindings[va->attribs[n].binding];
        if (!binding.buffer && binding.offset >= GLESP_CLIENT_POINTER_MIN)
            return 1;
    }
    return 0;
}

// Makes the bound vertex array ready for one draw: rebuild the record if it no longer fits, track
// the buffers read, copy client arrays, refresh the current values, then bind. The uploads write
// addresses into entries the rebuild made, so they must follow it. Returns 0 as soon as a step
// fails.
int gles_vertex_array_prepare_draw(gles_context *ctx, gles_draw_request *request, uint32_t first, uint32_t count,
                                   uint32_t instance_count, uint32_t *padding_code, int indirect)
{
    gles_vertex_array *va = ctx->vertex.bound;
    gles_vertex_draw_cache &c = va->cache;
    // The first vertex matters only with per-instance attributes, whose offsets have it
    // subtracted. Pointers, enables and buffers are not compared here, so a change to them has to
    // clear c.valid.
    int valid = c.valid && c.program_attributes == ctx->vertex.program_attributes[0] &&
                (c.first_vertex == first || !c.instanced);
    // Linear entries suit a single instance only. A padded record also serves smaller draws, so
    // one padded to 12 is kept for 9 vertices and rebuilt for 13.
    if (valid)
        valid = c.padded_count == 0 ? instance_count <= 1 : count <= c.padded_count;
    if (valid && indirect == GLES_VERTEX_INDIRECT_PADDED)
        valid = (c.padded_count & (c.padded_count - 1)) == 0;
    if (!valid) {
        // Cleared before the rebuild, which sets it again only at its end, so a rebuild that fails
        // halfway is not reused by the next draw.
        c.valid = 0;
        if (!glesp_vertex_array_build_input(ctx, va, first, count, instance_count, indirect))
            return 0;
    }
    // Done on every draw, even when the record is reused, because the read is tracked against this
    // draw's request.
    for (uint32_t left = c.buffer_bindings; left; left &= left - 1) {
        gles_buffer_instance *buffer = va->bindings[__builtin_ctz(left)].buffer;
        if (buffer && !gles_buffer_track_read(buffer, request, 0, GLES_RESOURCE_READ))
            return 0;
    }
    if (c.client_stream_count && !glesp_vertex_array_upload_client_arrays(ctx, va, first, count, instance_count))
        return 0;
    if (c.current_entry >= 0 && !glesp_vertex_array_upload_current(ctx, va))
        return 0;
    if (ctx->vertex.last_input != &va->input) {
        cstate_bind_vertex_input(&ctx->draw_state, &va->input);
        ctx->vertex.last_input = &va->input;
    }
    // The output is left alone for a draw without padding, so the caller must give it a value
    // beforehand.
    if (c.padded_count != 0)
        *padding_code = c.padding_code;
    return 1;
}

int gles_vertex_array_prepare_draw_arrays(gles_context *ctx, gles_draw_request *request, uint32_t first,
                                          uint32_t count, uint32_t instance_count, uint32_t *padding_code,
                                          int indirect)
{
    return gles_vertex_array_prepare_draw(ctx, request, first, count, instance_count, padding_code, indirect);
}
