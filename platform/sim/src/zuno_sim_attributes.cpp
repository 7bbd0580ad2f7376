/* The attribute unit of vertex threads: attribute loads, varying store
 * handles and their conversions, and the viewport transform of a position.
 *
 * Descriptors, as the GPU reads them:
 * - attribute or varying descriptor (8 bytes): u32 at 0 bits 0-8 the
 *   buffer index, bits 10-31 the 22-bit format; u32 at 4 the byte offset;
 * - buffer descriptor (16 bytes): u64 at 0 bits 0-5 the type, 6-55 the
 *   64-byte aligned address, 56-63 the instancing field; u32 at 8 the
 *   stride, at 12 the size in bytes.
 * A buffer of type 7 holds no memory: it is the implicit index view of a
 * non-indexed draw's primitives, whose element p reads, as 32-bit integers,
 * component c = p x stride + c (the stride word the indices one primitive
 * takes), so that a list's primitive p names vertices p x stride on.
 * Formats are native pixel-format fields: component order in bits 0-7,
 * format id in bits 12-19. The unit converts the ids whose bits say what
 * they hold (96 to 223: size code, component count, type), the 16.16
 * fixed-point formats 81 to 84 (one to four components) and the null
 * format 95. */
#include <math.h>
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "platform/sim/src/zuno_sim_attributes.h"
#include "platform/sim/src/zuno_sim_images.h"
#include "platform/sim/src/zuno_sim_priv.h"

namespace {

enum : uint32_t {
    DESCRIPTOR_BYTES = 8,
    BUFFER_BYTES = 16,
    BUFFER_LINEAR = 1,
    BUFFER_POT_DIVISOR = 2,
    BUFFER_MODULUS = 3,
    BUFFER_NPOT_DIVISOR = 4,
    BUFFER_IMPLICIT_INDICES = 7,
    BUFFER_CONTINUATION = 0x20,
    FORMAT_POSITION = 94,   /* a vertex's position record: 4 x f32 */
    FORMAT_NULL = 95,
    FORMAT_FIXED1 = 81, /* 81 + n - 1: n components of signed 16.16 */
    FORMAT_FIXED4 = 84,
    POSITION_BYTES = 16,
};

enum class kind : uint8_t { snorm, uint, unorm, sint, flt, fixed };

/* A format the unit converts. Selectors per output channel: 0-3 a stored
 * component, 4 zero, 5 one. */
struct format {
    bool null;
    kind type;
    uint32_t bits;  /* of one component */
    uint32_t count; /* stored components */
    uint8_t sel[4];
};

/* The selectors of the native component-order codes. */
void order_selectors(uint32_t code, uint8_t sel[4])
{
    static const struct {
        uint8_t code, sel[4];
    } orders[] = {
        { 0, { 0, 1, 2, 3 } },   { 2, { 1, 0, 2, 3 } },   { 4, { 2, 1, 0, 3 } },   { 8, { 1, 2, 3, 0 } },
        { 10, { 2, 1, 3, 0 } },  { 12, { 3, 2, 1, 0 } },  { 16, { 0, 1, 2, 5 } },  { 18, { 1, 0, 2, 5 } },
        { 20, { 2, 1, 0, 5 } },  { 24, { 1, 2, 3, 5 } },  { 26, { 2, 1, 3, 5 } },  { 28, { 3, 2, 1, 5 } },
        { 226, { 0, 0, 0, 0 } }, { 227, { 0, 0, 0, 5 } }, { 228, { 0, 0, 0, 3 } }, { 229, { 4, 4, 4, 3 } },
        { 230, { 4, 4, 4, 5 } },
    };
    for (const auto &o : orders)
        if (o.code == code) {
            memcpy(sel, o.sel, 4);
            return;
        }
    memset(sel, 4, 4);
}

/* False for a format the unit does not convert. */
bool decode_format(uint32_t word, format *f)
{
    const uint32_t id = (word >> 12) & 0xFF;
    order_selectors(word & 0xFF, f->sel);
    f->null = id == FORMAT_NULL;
    if (f->null) {
        f->type = kind::flt;
        f->bits = 32;
        f->count = 0;
        return true;
    }
    if (id == FORMAT_POSITION && !(word & 0xFFF)) {
        f->type = kind::flt;
        f->bits = 32;
        f->count = 4;
        return true;
    }
    if (id >= FORMAT_FIXED1 && id <= FORMAT_FIXED4 && !(word & 0xF00)) {
        f->type = kind::fixed;
        f->bits = 32;
        f->count = id - FORMAT_FIXED1 + 1;
        return true;
    }
    if (id < 96 || id > 223 || (word & 0xF00))
        return false;
    const uint32_t size = id & 7, type = id >> 5;
    f->count = ((id >> 3) & 3) + 1;
    if (size == 7) {
        f->type = kind::flt;
        f->bits = type == 6 ? 16 : 32;
        return true;
    }
    if (size < 3 || size > 5)
        return false; /* components of 1, 2, 4 or 64 bits */
    f->bits = 8u << (size - 3);
    f->type = type == 3 ? kind::snorm : type == 4 ? kind::uint : type == 5 ? kind::unorm : kind::sint;
    return true;
}

uint32_t element_bytes(const format &f)
{
    return f.count * f.bits / 8;
}

/* Stored component c of an element, widened to 32 bits as its kind reads:
 * floats and normalized values as f32 bits, integers as integers. */
uint32_t component(const format &f, const uint8_t *element, uint32_t c)
{
    uint32_t raw = 0;
    memcpy(&raw, element + c * f.bits / 8, f.bits / 8);
    const uint32_t top = f.bits == 32 ? 0xFFFFFFFFu : (1u << f.bits) - 1;
    const int32_t sraw = f.bits == 32 ? int32_t(raw) : int32_t(raw << (32 - f.bits)) >> (32 - f.bits);
    switch (f.type) {
    case kind::flt: return f.bits == 16 ? cmpbep_emu_cvt_f16_to_f32(raw) : raw;
    case kind::unorm: return simp_float_bits(float(double(raw) / double(top)));
    case kind::snorm: {
        const double v = double(sraw) / double(top >> 1);
        return simp_float_bits(float(v < -1.0 ? -1.0 : v));
    }
    case kind::uint: return raw;
    case kind::sint: return uint32_t(sraw);
    case kind::fixed: return simp_float_bits(float(double(sraw) / 65536.0));
    }
    return 0;
}

/* A widened component in register format `reg`. */
uint32_t to_register(const format &f, uint32_t v, uint32_t reg)
{
    const bool integer = f.type == kind::uint || f.type == kind::sint;
    if (reg == SIMP_ATTR_BITS)
        return v;
    if (reg == SIMP_ATTR_F32)
        return !integer ? v : f.type == kind::uint ? simp_float_bits(float(v)) : simp_float_bits(float(int32_t(v)));
    if (integer)
        return v;
    /* A float read as an integer: truncated, saturated. */
    const float x = simp_as_float(v);
    if (x != x)
        return 0;
    if (reg == SIMP_ATTR_S32)
        return x <= -2147483648.0f ? 0x80000000u : x >= 2147483648.0f ? 0x7FFFFFFFu : uint32_t(int32_t(x));
    return x <= 0.0f ? 0u : x >= 4294967296.0f ? 0xFFFFFFFFu : uint32_t(x);
}

/* The element of buffer `b` (its descriptor `d`, the next one `next` for a
 * divisor that needs two) that (vertex, instance) reads. The instanced
 * types divide or reduce the vertex's slot, counted from the job's first
 * vertex (instance x padded + vertex - first), and add the first vertex
 * to the element as every type does. */
bool buffer_element(const uint8_t *d, const uint8_t *next, uint32_t vertex, uint32_t instance, uint32_t padded,
                    uint32_t first, uint64_t *element)
{
    const uint64_t word = simp_field<uint64_t>(d, 0);
    const uint32_t type = uint32_t(word & 63), shift = uint32_t(word >> 56) & 31;
    if (type != BUFFER_LINEAR && vertex < first)
        return false;
    const uint64_t linear = uint64_t(vertex - first) + uint64_t(instance) * padded;
    switch (type) {
    case BUFFER_LINEAR: *element = vertex; return true;
    case BUFFER_POT_DIVISOR: *element = (linear >> shift) + first; return true;
    case BUFFER_MODULUS: {
        /* The padded count's code in the top byte: (2o + 1) << s. */
        const uint32_t code = uint32_t(word >> 56);
        const uint64_t count = uint64_t(2 * (code >> 5) + 1) << (code & 31);
        *element = linear % count + first;
        return true;
    }
    case BUFFER_NPOT_DIVISOR: {
        if (!next || (simp_field<uint64_t>(next, 0) & 63) != BUFFER_CONTINUATION)
            return false;
        const uint64_t magic = uint64_t(simp_field<uint32_t>(next, 4)) + 0x80000000ull;
        const uint64_t round = (word >> 61) & 1;
        /* (linear + round) x magic >> (32 + shift) without a 128-bit
         * product: the index is far below 2^32 x 2^32. */
        const uint64_t a = linear + round;
        *element = (((a >> 32) * magic + ((a & 0xFFFFFFFFull) * magic >> 32)) >> shift) + first;
        return true;
    }
    default: return false;
    }
}

/* Reads descriptor `index` of a table and its buffer descriptor (and the
 * one after it). */
bool unit_read(const simp_vertex_tables &t, uint64_t address, void *buffer, uint32_t size)
{
    return t.read ? t.read(t.view, address, buffer, size) : simp_gpu_access(address, buffer, size, false) == 0;
}

simp_attr_result read_descriptors(const simp_vertex_tables &t, uint64_t table, uint64_t buffers, uint32_t index,
                                  uint8_t desc[8], uint8_t buffer[32], bool *has_next)
{
    if (!table || !unit_read(t, table + uint64_t(index) * DESCRIPTOR_BYTES, desc, DESCRIPTOR_BYTES))
        return { "an attribute or varying descriptor outside GPU memory", nullptr };
    const uint32_t b = simp_field<uint32_t>(desc, 0) & 0x1FF;
    const uint64_t at_buffer = buffers + uint64_t(b) * BUFFER_BYTES;
    if (!buffers || !unit_read(t, at_buffer, buffer, BUFFER_BYTES))
        return { "a buffer descriptor outside GPU memory", nullptr };
    *has_next = unit_read(t, at_buffer + BUFFER_BYTES, buffer + BUFFER_BYTES, BUFFER_BYTES);
    return { nullptr, nullptr };
}

/* The address of a buffer's element at `offset` (signed: an instanced
 * buffer's offset takes off the first vertex the unit adds), when `bytes`
 * of it lie inside the buffer and one GPU allocation. */
const char *element_address(const uint8_t *buffer, uint32_t offset, uint64_t element, uint32_t bytes,
                            uint64_t *address)
{
    const uint64_t base = simp_field<uint64_t>(buffer, 0) & 0x00FFFFFFFFFFFFC0ull;
    const uint64_t stride = simp_field<uint32_t>(buffer, 8), size = simp_field<uint32_t>(buffer, 12);
    const int64_t start = int64_t(int32_t(offset)) + int64_t(element * stride);
    if (element > 0xFFFFFFFFull || start < 0 || uint64_t(start) + bytes > size)
        return "an attribute or varying access past its buffer";
    *address = base + start;
    simp_alloc *alloc = simp_alloc_containing(*address);
    if (!alloc || (bytes && simp_alloc_containing(*address + bytes - 1) != alloc))
        return "an attribute or varying access outside GPU memory";
    return nullptr;
}

/* A value of image value kind `kind_` as four f32 bits, or as four
 * integers. */
void widen_value(uint32_t value_kind, const uint32_t value[4], uint32_t out[4])
{
    for (uint32_t c = 0; c < 4; ++c)
        out[c] = value_kind == SIMP_IMAGE_VALUE_F16 ? cmpbep_emu_cvt_f16_to_f32((value[c / 2] >> (16 * (c % 2))) & 0xFFFF)
                                                    : value[c];
}

uint32_t normalized(float v, double top, bool is_signed)
{
    if (v != v)
        return 0;
    double x = double(v);
    x = is_signed ? (x < -1 ? -1 : x > 1 ? 1 : x) : (x < 0 ? 0 : x > 1 ? 1 : x);
    return uint32_t(int32_t(nearbyint(x * top)));
}

} // namespace

simp_attr_result simp_attribute_load(const simp_vertex_tables &t, uint32_t vertex, uint32_t instance,
                                     uint32_t index, uint32_t reg, uint32_t count, uint32_t out[4])
{
    uint8_t desc[8], buffer[32];
    bool has_next;
    simp_attr_result r = read_descriptors(t, t.attributes, t.attribute_buffers, index, desc, buffer, &has_next);
    if (r.fault)
        return r;
    format f;
    if (!decode_format(simp_field<uint32_t>(desc, 0) >> 10, &f))
        return { nullptr, "an attribute format the attribute unit does not convert" };
    uint8_t element[16] = {};
    if ((simp_field<uint64_t>(buffer, 0) & 63) == BUFFER_IMPLICIT_INDICES && !f.null) {
        if (f.bits != 32 || (f.type != kind::uint && f.type != kind::sint) || simp_field<uint32_t>(desc, 4))
            return { nullptr, "an implicit index view other than 32-bit integers at offset 0" };
        const uint64_t stride = simp_field<uint32_t>(buffer, 8);
        for (uint32_t c = 0; c < f.count; ++c) {
            const uint64_t index = uint64_t(vertex) * stride + c;
            if (index > 0xFFFFFFFFull)
                return { "an implicit index past 32 bits", nullptr };
            const uint32_t word = uint32_t(index);
            memcpy(element + 4 * c, &word, 4);
        }
    } else if (!f.null) {
        uint64_t n, address;
        if (!buffer_element(buffer, has_next ? buffer + 16 : nullptr, vertex, instance, t.padded, t.first_vertex,
                            &n))
            return { nullptr, "an attribute buffer type the attribute unit does not read" };
        if (const char *why = element_address(buffer, simp_field<uint32_t>(desc, 4), n, element_bytes(f), &address))
            return { why, nullptr };
        if (!unit_read(t, address, element, element_bytes(f)))
            return { "an attribute access outside GPU memory", nullptr };
    }
    const bool integer_reg =
        reg == SIMP_ATTR_BITS ? f.type == kind::uint || f.type == kind::sint : reg != SIMP_ATTR_F32;
    for (uint32_t c = 0; c < count && c < 4; ++c) {
        const uint32_t s = f.sel[c];
        /* Components the format does not store read as (0, 0, 0, 1). */
        const bool one = s == 5 || (s < 4 && s >= f.count && c == 3);
        if (s < 4 && s < f.count)
            out[c] = to_register(f, component(f, element, s), reg);
        else
            out[c] = one ? (integer_reg ? 1u : 0x3F800000u) : 0u;
    }
    return { nullptr, nullptr };
}

simp_attr_result simp_varying_load(const simp_vertex_tables &t, uint32_t slot, uint32_t index, uint32_t format,
                                   uint32_t count, uint32_t out[4])
{
    uint8_t desc[8], buffer[32];
    bool has_next;
    simp_attr_result r = read_descriptors(t, t.varyings, t.varying_buffers, index, desc, buffer, &has_next);
    if (r.fault)
        return r;
    simp_vertex_tables v = t;
    v.attributes = t.varyings;
    v.attribute_buffers = t.varying_buffers;
    const uint32_t type = uint32_t(simp_field<uint64_t>(buffer, 0) & 63);
    /* A linear buffer's element is the slot itself: read as an attribute
     * of the varying tables. */
    if (type == BUFFER_LINEAR)
        return simp_attribute_load(v, slot, 0, index, format, count, out);
    /* An instanced attribute buffer a varying passes on: the slot is the
     * linear index its type divides or reduces (the vertex counted from
     * the draw's first, instances after each other by the padded count),
     * and the first vertex is added, as the attribute unit reads it. */
    if (type == BUFFER_POT_DIVISOR || type == BUFFER_MODULUS || type == BUFFER_NPOT_DIVISOR) {
        if (uint64_t(slot) + t.first_vertex > 0xFFFFFFFFull)
            return { "a varying of a vertex past 32 bits", nullptr };
        v.padded = 0;
        return simp_attribute_load(v, slot + t.first_vertex, 0, index, format, count, out);
    }
    return { nullptr, "a varying buffer of a type other than linear or instanced" };
}

simp_attr_result simp_varying_handle(const simp_vertex_tables &t, uint32_t vertex, uint32_t instance,
                                     uint32_t index, uint32_t value_kind, uint32_t handle[3])
{
    uint8_t desc[8], buffer[32];
    bool has_next;
    simp_attr_result r = read_descriptors(t, t.varyings, t.varying_buffers, index, desc, buffer, &has_next);
    if (r.fault)
        return r;
    const uint32_t word = simp_field<uint32_t>(desc, 0) >> 10;
    format f;
    if (!decode_format(word, &f) || f.type == kind::fixed) /* fixed point: attributes only */
        return { nullptr, "a varying format the attribute unit does not convert" };
    if ((simp_field<uint64_t>(buffer, 0) & 63) != BUFFER_LINEAR)
        return { nullptr, "a varying buffer of a type other than linear" };
    uint64_t address = 0;
    if (!f.null) {
        if (vertex < t.first_vertex)
            return { "a varying store of a vertex before the job's first", nullptr };
        const uint64_t slot = uint64_t(vertex - t.first_vertex) + uint64_t(instance) * t.padded;
        if (const char *why = element_address(buffer, simp_field<uint32_t>(desc, 4), slot, element_bytes(f), &address))
            return { why, nullptr };
    }
    handle[0] = uint32_t(address);
    handle[1] = uint32_t(address >> 32);
    handle[2] = ((word >> 12) & 0xFF) | (value_kind & 3) << 16 | SIMP_ATTR_HANDLE;
    return { nullptr, nullptr };
}

uint32_t simp_varying_encode(const uint32_t handle[3], const uint32_t value[4], uint32_t words, uint8_t out[16])
{
    format f;
    if (!decode_format((handle[2] & 0xFF) << 12, &f) || f.null || f.type == kind::fixed)
        return 0;
    const uint32_t value_kind = (handle[2] >> 16) & 3;
    uint32_t v[4];
    widen_value(value_kind, value, v);
    const bool int_value = value_kind == SIMP_IMAGE_VALUE_S32 || value_kind == SIMP_IMAGE_VALUE_U32;
    /* A store of fewer components than the format holds leaves the rest
     * as they were: only its own are written. */
    const uint32_t given = value_kind == SIMP_IMAGE_VALUE_F16 ? 2 * words : words;
    const uint32_t count = f.count < given ? f.count : given;
    const double top = f.bits == 32 ? 4294967295.0 : double((1ull << f.bits) - 1);
    for (uint32_t c = 0; c < count; ++c) {
        const float x = int_value ? (value_kind == SIMP_IMAGE_VALUE_S32 ? float(int32_t(v[c])) : float(v[c]))
                                  : simp_as_float(v[c]);
        uint32_t bits = 0;
        switch (f.type) {
        case kind::flt: bits = f.bits == 16 ? cmpbep_emu_cvt_f32_to_f16(simp_float_bits(x), 0) : simp_float_bits(x); break;
        case kind::unorm: bits = normalized(x, top, false); break;
        case kind::snorm: bits = normalized(x, double(uint64_t(top) >> 1), true); break;
        case kind::uint: {
            const uint64_t u = int_value ? (value_kind == SIMP_IMAGE_VALUE_S32 && int32_t(v[c]) < 0 ? 0 : v[c])
                                         : uint64_t(x != x || x <= 0 ? 0 : x >= top ? top : double(x));
            bits = uint32_t(u > uint64_t(top) ? uint64_t(top) : u);
            break;
        }
        case kind::sint: {
            const int64_t hi = int64_t(uint64_t(top) >> 1), lo = -hi - 1;
            int64_t s = int_value ? (value_kind == SIMP_IMAGE_VALUE_S32 ? int64_t(int32_t(v[c])) : int64_t(v[c]))
                                  : (x != x ? 0 : x <= -2147483648.0f ? lo : x >= 2147483648.0f ? hi : int64_t(x));
            s = s < lo ? lo : s > hi ? hi : s;
            bits = uint32_t(s);
            break;
        }
        case kind::fixed: break; /* no varying handle has one */
        }
        memcpy(out + c * f.bits / 8, &bits, f.bits / 8);
    }
    return count * f.bits / 8;
}

bool simp_position_slot(const simp_vertex_tables &t, uint32_t vertex, uint32_t instance, uint64_t *address)
{
    if (!t.position || vertex < t.first_vertex)
        return false;
    const uint64_t slot = uint64_t(vertex - t.first_vertex) + uint64_t(instance) * t.padded;
    *address = t.position + slot * POSITION_BYTES;
    simp_alloc *alloc = simp_alloc_containing(*address);
    return alloc && simp_alloc_containing(*address + POSITION_BYTES - 1) == alloc;
}

bool simp_viewport_transform(const simp_vertex_tables &t, uint32_t vertex, uint32_t instance, const uint32_t p[4],
                             const uint32_t transform[8], uint64_t *address, uint32_t out[4])
{
    if (!simp_position_slot(t, vertex, instance, address))
        return false;
    float m[8];
    for (int i = 0; i < 8; ++i)
        m[i] = simp_as_float(transform[i]);
    const float w = simp_as_float(p[3]), inv = 1.0f / w;
    const float x = simp_as_float(p[0]) * inv, y = simp_as_float(p[1]) * inv, z = simp_as_float(p[2]) * inv;
    out[0] = simp_float_bits(m[0] * x + m[3] * y + m[4]);
    out[1] = simp_float_bits(m[1] * y + m[7] * x + m[5]);
    out[2] = simp_float_bits(m[2] * z + m[6]);
    out[3] = simp_float_bits(inv);
    return true;
}
