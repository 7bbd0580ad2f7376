/* Program interface tables: after linking has matched each stage's outputs
 * to the next stage's inputs, every interface gets a varying table whose
 * attribute records say where each varying lives. The varying's kind picks
 * its buffer: ordinary varyings pack into one shared buffer, position gets
 * a buffer of its own, tessellation levels and bounding values share
 * fixed-layout buffers, and so on. The buffer's stride always covers every
 * entry placed in it so far. */
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

/* How an entry type is placed. */
enum placement : uint8_t {
    NONE,
    PACKED,         /* shared buffer, packed by element size */
    OWN,            /* a new buffer of its own, offset 0 */
    FIXED,          /* shared buffer, fixed offsets in entry order */
};

struct type_rule {
    placement how;
    uint8_t kind;       /* the buffer kind */
    uint8_t stride;     /* OWN and FIXED buffers */
    uint8_t first;      /* FIXED: the first offset */
    uint8_t step;       /* FIXED: between entries */
};

constexpr uint32_t TYPES = 18;
constexpr type_rule RULES[TYPES] = {
    /* 0 */ { NONE, 0, 0, 0, 0 },
    /* 1 */ { PACKED, 3, 0, 0, 0 },
    /* 2 */ { PACKED, 9, 0, 0, 0 },
    /* 3 */ { PACKED, 3, 0, 0, 0 },
    /* 4 */ { OWN, 1, 16, 0, 0 },
    /* 5 */ { OWN, 2, 2, 0, 0 },
    /* 6 */ { PACKED, 3, 0, 0, 0 },
    /* 7 */ { NONE, 0, 0, 0, 0 },
    /* 8 */ { NONE, 0, 0, 0, 0 },
    /* 9 */ { NONE, 0, 0, 0, 0 },
    /* 10 */ { OWN, 12, 4, 0, 0 },
    /* 11 */ { FIXED, 10, 24, 0, 4 },
    /* 12 */ { FIXED, 10, 24, 16, 4 },
    /* 13 */ { OWN, 8, 4, 0, 0 },
    /* 14 */ { PACKED, 3, 0, 0, 0 },
    /* 15 */ { OWN, 7, 4, 0, 0 },
    /* 16 */ { PACKED, 3, 0, 0, 0 },
    /* 17 */ { FIXED, 11, 32, 0, 16 },
};

constexpr uint32_t TYPE_POSITION = 4, TYPE_POINT_SIZE = 5, TYPE_LAYER = 13, TYPE_TESS_COORD = 15, TYPE_BYTE = 16;
constexpr uint8_t PRIMITIVE_POINTS = 0, PRIMITIVE_NONE = 12;

/* One interface entry: what linking matched, with its numeric kind and
 * component width taken from the type code. */
struct entry {
    uint32_t type;
    vkp_varying_item item;
    uint32_t numeric;       /* 0 float, 1 signed, 2 unsigned, 4 none */
    uint32_t width;         /* log2 of the component's bits */
};

/* A matrix is placed column by column, each column in its own slot. */
uint32_t columns_of(const vkp_varying &v)
{
    return v.columns > 1 ? v.columns : 1;
}

/* Column `column` of a varying as an entry. */
entry entry_of(const vkp_varying &v, uint32_t column)
{
    const int32_t c = static_cast<int32_t>(column);
    entry e = {};
    e.type = v.kind;
    e.item.output_index = v.output_index >= 0 ? v.output_index + c : -1;
    e.item.input_index = v.input_index >= 0 ? v.input_index + c : -1;
    e.item.xfb_buffer = v.xfb_buffer;
    e.item.xfb_offset = v.xfb_buffer >= 0 ? static_cast<uint32_t>(v.xfb_offset) : 0;
    if (v.xfb_buffer >= 0)
        e.item.xfb_offset += 4u * column * (v.components ? v.components : 1);
    e.item.components = v.components ? v.components : 1;
    switch (v.type_code & 0x3F) {
    case 0x20: e.numeric = 0; e.width = 5; break;
    case 0x1E: e.numeric = 0; e.width = 4; break;
    case 0x1F: e.numeric = 1; e.width = 5; break;
    case 0x21:
    case 0x22: e.numeric = 2; e.width = 5; break;
    default: e.numeric = 4; e.width = 5; break;
    }
    return e;
}

/* The interface's code: which stage produces it. Codes 1 and 2 carry the
 * layer output; code 3, the control stage's, the evaluation stage's patch
 * number input of the same type (semantics 0x21), one word a generated
 * point, which the tessellation allocator points at the chain's patch
 * numbers. */
uint32_t interface_code(const vkp_link_interface &i)
{
    switch (i.producer) {
    case VKP_STAGE_TESS_EVALUATION: return 1;
    case VKP_STAGE_GEOMETRY: return 2;
    case VKP_STAGE_TESS_CONTROL: return 3;
    default: return 0;
    }
}

/* Where an entry goes; NONE when its type, the primitive or the interface
 * leaves it out. */
placement placement_of(const entry &e, uint8_t primitive, uint32_t code)
{
    if (e.type >= TYPES)
        return NONE;
    if (e.type == TYPE_POINT_SIZE && primitive != PRIMITIVE_POINTS && primitive != PRIMITIVE_NONE)
        return NONE;
    if (e.type == TYPE_LAYER && code != 1 && code != 2 && (code != 3 || e.item.input_index < 0))
        return NONE;
    return RULES[e.type].how;
}

/* A packed buffer's running layout. */
struct packing {
    int32_t slot = -1;
    uint32_t end = 0;
    uint32_t largest = 0;
};

uint32_t round_up(uint32_t n, uint32_t to)
{
    return to ? (n + to - 1) / to * to : n;
}

int build_table(vkp_varying_table *table, const vkp_link_interface &interface, uint8_t primitive,
                uint32_t copies, vkp_tracking_allocator *allocator, uint32_t *xfb_entries)
{
    const uint32_t code = interface_code(interface);
    vkp_varying_table_init(table, copies, 0);
    *xfb_entries = 0;
    for (uint32_t i = 0; i < interface.count; ++i) {
        const uint32_t columns = columns_of(interface.records[i]);
        for (uint32_t c = 0; c < columns; ++c) {
            const entry e = entry_of(interface.records[i], c);
            vkp_varying_table_count(table, &e.item);
            *xfb_entries += e.item.xfb_buffer >= 0;
        }
    }
    int status = vkp_varying_table_alloc(table, allocator);
    if (status != VKP_OK)
        return status;

    packing packed[VKP_VARYING_KINDS + 1];
    uint32_t fixed_count[TYPES] = {};
    for (uint32_t i = 0; i < interface.count; ++i) {
        const uint32_t columns = columns_of(interface.records[i]);
        for (uint32_t c = 0; c < columns; ++c) {
            entry e = entry_of(interface.records[i], c);
            const placement how = placement_of(e, primitive, code);
            if (how == NONE)
                continue;
            const type_rule &rule = RULES[e.type];
            e.item.kind = rule.kind;
            uint32_t format = 0;
            switch (e.numeric) {
            case 0: format = vkp_format_float_attribute(e.width, e.item.components); break;
            case 1: format = vkp_format_integer_attribute(e.width, e.item.components, 0); break;
            case 2: format = vkp_format_integer_attribute(e.width, e.item.components, 1); break;
            default: break;
            }
            int32_t slot = -1;
            uint32_t offset = 0;
            if (how == OWN) {
                slot = vkp_varying_table_add_buffer(table, rule.kind);
                vkp_varying_table_set_stride(table, slot, rule.stride);
                if (e.type == TYPE_POSITION)
                    format = vkp_format_word_5e();
                else if (e.type == TYPE_POINT_SIZE)
                    format = vkp_format_float_attribute(4, 1);
                else if (e.type == TYPE_TESS_COORD)
                    /* The chain writes u and v as two unsigned 16-bit
                     * fixed-point values (0x8000 is 1.0), one word a
                     * point; the stage's type code keeps no integer width. */
                    format = vkp_format_integer_attribute(4, 2, 1);
            } else if (how == FIXED) {
                /* Outer and inner levels share one buffer; each type keeps its
                 * own run of offsets. */
                slot = table->kind_slot[rule.kind];
                if (slot < 0)
                    slot = vkp_varying_table_add_buffer(table, rule.kind);
                offset = rule.first + rule.step * fixed_count[e.type]++;
                vkp_varying_table_set_stride(table, slot, rule.stride);
                /* The passes read levels and bounds as 32-bit floats at
                 * these offsets, whatever precision the stage declares. */
                format = vkp_format_float_attribute(5, e.item.components);
            } else {
                packing &p = packed[rule.kind];
                if (p.slot < 0)
                    p.slot = vkp_varying_table_add_buffer(table, rule.kind);
                slot = p.slot;
                if (e.type == TYPE_BYTE) {
                    format = vkp_format_integer_attribute(3, 1, 1);
                    offset = p.end;
                    p.end += 1;
                    p.largest = p.largest > 1 ? p.largest : 1;
                } else {
                    const uint32_t t = (1u << e.width) / 8;
                    offset = round_up(p.end, t);
                    p.end = offset + t * e.item.components;
                    p.largest = p.largest > t ? p.largest : t;
                }
                vkp_varying_table_set_stride(table, slot, round_up(p.end, p.largest));
            }
            if (slot < 0)
                return VKP_ERROR_FAILED;
            vkp_varying_table_place(table, &e.item, format, slot, offset);
        }
    }
    vkp_varying_table_replicate(table);
    return VKP_OK;
}

} // namespace

int vkp_program_interface_build(vkp_program_record *record, vkp_tracking_allocator *allocator)
{
    record->varyings = nullptr;
    record->xfb_capture = 0;
    if (!record->interface_count)
        return VKP_OK;
    auto *tables = static_cast<vkp_varying_table *>(vkp_tracking_allocator_alloc_host(
        allocator, sizeof(vkp_varying_table) * record->interface_count, 8));
    if (!tables)
        return VKP_ERROR_HOST_MEMORY;
    const uint32_t views = __builtin_popcount(record->view_count);
    const uint32_t copies = views > 1 ? views : 1;
    uint32_t xfb_entries = 0;
    for (uint32_t i = 0; i < record->interface_count; ++i) {
        const int status = build_table(&tables[i], record->interfaces[i], record->topology, copies,
                                       allocator, &xfb_entries);
        if (status != VKP_OK)
            return status;
    }
    record->varyings = tables;
    record->xfb_capture = xfb_entries != 0;
    return VKP_OK;
}
