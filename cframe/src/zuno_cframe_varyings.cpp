/* Varying buffers between two shader stages of a draw: the padded count
 * the fragment stage runs over, the producer's and consumer's varying
 * descriptors copied into frame memory, one buffer per output buffer of
 * the producer (sized in 64 bits, allocated in one block), and the
 * descriptor patches of special outputs (positions, point sizes, transform
 * feedback, index-buffer inputs, per-view data). */
#include "cframe/src/zuno_cframe_jobs.h"

#include <string.h>

namespace {

constexpr uint32_t NO_PAD = 0xFFFFFFFFu;
constexpr uint64_t BUFFER_TYPE = 1;
constexpr uint32_t BUFFER_NPOT_DIVISOR = 4; /* followed by its continuation */
constexpr uint32_t BUFFER_INDEX_LIMIT = 512; /* bits 0..8 of a descriptor */
constexpr uint64_t ADDRESS_BITS = 0x00FFFFFFFFFFFFC0ull;
constexpr uint32_t NULL_FORMAT_CODE = 95; /* bits 12..19 of the format */
constexpr uint32_t FORMAT_KEEP = 0x300F00u;
constexpr uint64_t TOKEN_SINGLE = 1u << 23;
constexpr uint64_t TOKEN_EMPTY = 0xFF00u;
/* The largest buffer block one draw may ask of the frame memory. */
constexpr uint64_t MAX_BUFFER_BYTES = 1ull << 31;

inline uint64_t round64(uint64_t v)
{
    return (v + 63) & ~63ull;
}

inline uint32_t format_of(uint32_t word)
{
    return word >> 10;
}

inline bool is_null(uint32_t word)
{
    return ((format_of(word) >> 12) & 0xFFu) == NULL_FORMAT_CODE;
}

inline void make_null(uint32_t *d)
{
    const uint32_t format = (format_of(d[0]) & FORMAT_KEEP) | CSTATE_NULL_FORMAT;
    d[0] = (d[0] & 0x3FFu) | format << 10;
}

inline void set_format(uint32_t *d, uint32_t format)
{
    d[0] = (d[0] & 0x3FFu) | format << 10;
}

inline uint32_t buffer_of(uint32_t word)
{
    return word & 0x1FFu;
}

void write_buffer(uint8_t *d, uint64_t address_field, uint32_t stride, uint64_t size)
{
    const uint64_t top = cframep_get64(d, 0) & 0xFF00000000000000ull;
    cframep_put64(d, 0, top | (address_field & ADDRESS_BITS) | BUFFER_TYPE);
    cframep_put32(d, 8, stride);
    cframep_put32(d, 12, (uint32_t)size);
}

/* A token in place of an address: kind, slot and the single-copy bit. */
void write_token(uint8_t *d, uint64_t token, uint32_t stride, uint64_t size)
{
    const uint64_t top = cframep_get64(d, 0) & 0xFF00000000000000ull;
    cframep_put64(d, 0, top | token | BUFFER_TYPE);
    cframep_put32(d, 8, stride);
    cframep_put32(d, 12, (uint32_t)size);
}

struct varying_lists {
    uint32_t (*producer)[2];
    uint32_t producer_count;
    uint32_t (*consumer)[2]; /* view_count copies of consumer_count */
    uint32_t consumer_count;
    uint32_t views;
};

template <typename F> void for_buffer(uint32_t (*list)[2], uint32_t count, uint32_t buffer, F f)
{
    for (uint32_t i = 0; i < count; ++i)
        if (buffer_of(list[i][0]) == buffer && !is_null(list[i][0]))
            f(list[i]);
}

/* Whether a buffer of this kind takes memory from the block. */
bool takes_memory(const cstate_draw_state *s, uint32_t kind, bool xfb_as_general)
{
    switch (kind) {
    case 0: return true;
    case 1: return !s->rasterizer_discard;
    case 2: case 11: case 12: case 15: case 16: return true; /* 13 is always placed later */
    case 9: case 10: return xfb_as_general;
    default: return false;
    }
}

uint64_t element_count(uint32_t kind, const cstate_varying_request *r)
{
    if (kind == 13)
        return 1;
    if (kind == 11 || kind == 12 || kind == 15)
        return r->instance_count;
    return r->vertex_count;
}

/* The fragment varyings the vertex stage passes on unchanged: each reads
 * the attribute it copies, through that attribute's descriptor and a copy
 * of its buffer descriptor (and a divisor's second entry) appended to the
 * varying buffers after the first `b`. The fragment side reads a linear
 * buffer's element at the vertex's slot, counted from the draw's first
 * vertex where the vertex stage counts from 0, so a linear buffer's copy
 * starts that many elements later; the instanced types add the first
 * vertex themselves. A descriptor whose buffer is not in the table, or an
 * index past the tables, leaves the draw unbuilt (3). */
int pass_through(const cstate_varying_request *r, const link_stage_record *vertex, varying_lists *lists,
                 uint8_t *table, uint32_t b, const uint32_t (*tested)[2])
{
    if (!r->attributes)
        return CFRAME_ERROR_INVALID;
    const uint8_t *attributes = cframep_cpu(r->attributes);
    const uint8_t *buffers = r->attribute_buffers ? cframep_cpu(r->attribute_buffers) : nullptr;
    uint32_t next = b;
    for (uint32_t view = 0; view < lists->views; ++view)
        for (uint32_t i = 0; i < vertex->pass_through_count; ++i) {
            const link_pass_through &p = vertex->pass_through[i];
            if (p.varying >= lists->consumer_count || p.attribute >= r->attribute_count)
                return CFRAME_ERROR_INVALID;
            const size_t at = (size_t)lists->consumer_count * view + p.varying;
            uint32_t *c = lists->consumer[at];
            if (is_null(tested[at][0]))
                continue;
            const uint32_t word = cframep_get32(attributes, 8u * p.attribute);
            const uint32_t offset = cframep_get32(attributes, 8u * p.attribute + 4);
            const uint32_t source = buffer_of(word);
            if (!buffers || source >= r->attribute_buffer_count)
                return CFRAME_ERROR_INVALID;
            const uint8_t *from = buffers + 16ull * source;
            const uint32_t type = (uint32_t)(cframep_get64(from, 0) & 63u);
            const uint32_t entries = type == BUFFER_NPOT_DIVISOR ? 2u : 1u;
            if (source + entries > r->attribute_buffer_count)
                return CFRAME_ERROR_INVALID;
            uint8_t *to = table + 16ull * next;
            memcpy(to, from, 16ull * entries);
            uint32_t start = offset;
            if (type == BUFFER_TYPE) {
                /* The copy starts at the first vertex's element, its
                 * address 64-byte aligned below it, the rest in the
                 * offset. */
                const uint64_t word0 = cframep_get64(from, 0);
                const uint64_t address = word0 & ADDRESS_BITS, end = address + cframep_get32(from, 12);
                const uint64_t at = address + (uint64_t)r->first_vertex * cframep_get32(from, 8);
                const uint64_t aligned = at & ~63ull;
                if ((uint64_t)offset + (at - aligned) > UINT32_MAX || aligned > ADDRESS_BITS)
                    return CFRAME_ERROR_INVALID;
                write_buffer(to, aligned, cframep_get32(from, 8), end > aligned ? end - aligned : 0u);
                start = offset + (uint32_t)(at - aligned);
            }
            c[0] = (word & ~0x1FFu) | next;
            c[1] = start;
            next += entries;
        }
    return CFRAME_OK;
}

} // namespace

uint8_t cstate_choose_padded_count(uint32_t pad_base)
{
    if (pad_base == NO_PAD)
        return 0;
    uint64_t e = ((uint64_t)pad_base + 1) & ~1ull;
    if (e < 2)
        e = 2;
    static const uint32_t factors[] = { 1, 3, 5, 7, 9 };
    uint64_t best = ~0ull;
    uint8_t byte = 0;
    for (uint32_t o = 0; o < 5; ++o) {
        const uint64_t m = factors[o];
        const uint64_t q = (e + m - 1) / m;
        uint32_t k = 0;
        while ((1ull << k) < q)
            ++k;
        const uint64_t waste = (m << k) - e;
        if (waste < best) {
            best = waste;
            byte = (uint8_t)(o << 5 | k);
        }
    }
    return byte;
}

void cstate_rebase_attributes(uint32_t count, uint32_t (*descriptors)[2], const uint8_t *buffers, int64_t delta)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t stride = cframep_get32(buffers + 16ull * buffer_of(descriptors[i][0]), 8);
        descriptors[i][1] = (uint32_t)((int64_t)descriptors[i][1] + delta * (int64_t)stride);
    }
}

/* The consumer descriptors of one view: all of them, unless the record
 * holds a list per view for as many views as the draw has (a program that
 * loops over its views writes each view's varyings apart). */
static uint32_t cframep_consumer_count(const link_stage_record *to, uint32_t views)
{
    if (!to || !to->consumer_varyings)
        return 0;
    const uint32_t k = to->consumer_varying_count;
    return to->consumer_views > 1 && to->consumer_views == views ? k / views : k;
}

int cstate_varying_table_bytes(const cstate_draw_state *s, uint32_t producer, uint32_t consumer,
                               uint32_t view_count, uint64_t *bytes)
{
    const link_stage_record *from = cstatep_stage(s, producer);
    if (!from)
        return CFRAME_ERROR_INVALID;
    const link_stage_record *to = consumer < LINK_SLOT_COUNT ? cstatep_stage(s, consumer) : nullptr;
    const uint32_t b = from->output_buffers ? from->output_buffer_count : 0u;
    const uint32_t v = from->producer_varyings ? from->producer_varying_count : 0u;
    const uint32_t views = view_count ? (view_count < CSTATE_MAX_VIEWS ? view_count : CSTATE_MAX_VIEWS) : 1u;
    const uint32_t k = cframep_consumer_count(to, views);
    *bytes = 16ull * b + 8ull * v + 8ull * k * views;
    return CFRAME_OK;
}

namespace {

/* One buffer of the kinds without a case of their own (2, 11, 12, 13, 15,
 * 16): its descriptor at `d`, from `*cursor` or as a token when deferred.
 * With `layered`, the varyings that read buffer `index` move to their
 * places in its packing first. */
void cstate_build_general_buffer(const cstate_varying_request *r, const link_output_buffer &o, uint32_t kind,
                                 uint32_t index, uint8_t *d, uint32_t stride, const link_stage_record *layered,
                                 varying_lists *lists, uint64_t *cursor)
{
    const uint32_t v = lists->producer_count, k = lists->consumer_count;
    if (layered) {
        for (uint32_t p = 0; p < v && p < layered->layered_producer_count; ++p)
            if (buffer_of(lists->producer[p][0]) == index && !is_null(lists->producer[p][0]))
                lists->producer[p][1] += layered->layered_producer_offsets[p];
        for (uint32_t view = 0; view < lists->views; ++view)
            for (uint32_t c = 0; c < k && c < layered->layered_consumer_count; ++c) {
                uint32_t *w = lists->consumer[(size_t)k * view + c];
                if (buffer_of(w[0]) == index && !is_null(w[0]))
                    w[1] += layered->layered_consumer_offsets[c];
            }
    }
    const uint64_t size = (uint64_t)stride * element_count(kind, r);
    if (r->deferred || kind == 13) {
        const uint64_t token = size ? (uint64_t)kind << 8 : TOKEN_EMPTY;
        write_token(d, token | (o.per_slot ? 0 : TOKEN_SINGLE), stride, size);
    } else {
        write_buffer(d, *cursor, stride, size);
        *cursor += round64(size);
    }
}

} // namespace

int cstate_build_varyings(cstate_draw_state *s, const cstate_varying_request *r, cstate_draw_build *build)
{
    s->memo.valid = 0; /* its fragment variant choice moves the draw state's */
    const link_program_instance *program = cstatep_program(s);
    const link_stage_record *producer = cstatep_stage(s, r->producer);
    if (!producer)
        return CFRAME_ERROR_INVALID;
    const link_stage_record *consumer = r->consumer < LINK_SLOT_COUNT ? cstatep_stage(s, r->consumer) : nullptr;
    build->padded_count = r->choose_pad ? cstate_choose_padded_count(r->pad_base) : r->given_padded;
    if ((program->stage_mask >> LINK_SLOT_FRAGMENT) & 1u) {
        const link_variant *fragment = cstate_select_fragment_variant(s, 0);
        build->fragment_input = fragment && fragment->shader ? (cframep_get32(fragment->shader, 48) >> 9) & 1u : 0u;
    }

    const uint32_t b = producer->output_buffers ? producer->output_buffer_count : 0u;
    const uint32_t v = producer->producer_varyings ? producer->producer_varying_count : 0u;
    const uint32_t views = r->view_count ? (r->view_count < CSTATE_MAX_VIEWS ? r->view_count : CSTATE_MAX_VIEWS) : 1u;
    const uint32_t k = cframep_consumer_count(consumer, views);
    const bool per_view_lists = consumer && k && k * views == consumer->consumer_varying_count && views > 1 &&
                                consumer->consumer_views == views;
    for (uint32_t i = 0; i < b; ++i) {
        const uint32_t kind = producer->output_buffers[i].kind;
        if (kind > 17 || kind == 5 || kind == 6)
            return CFRAME_ERROR_INVALID;
    }
    /* Room for the attribute buffers pass-through varyings read (two
     * entries each: a divisor pair takes both). */
    const link_stage_record *pass = r->layered && consumer && r->producer == LINK_SLOT_VERTEX ? producer : nullptr;
    const uint32_t extra = pass && k ? 2u * pass->pass_through_count * views : 0u;
    if (extra && (!pass->pass_through || b + (uint64_t)extra > BUFFER_INDEX_LIMIT))
        return CFRAME_ERROR_INVALID;
    const uint64_t table_size = 16ull * (b + extra) + 8ull * v + 8ull * k * views;
    cmem_transient2 *tables = r->third_pool ? &s->frame_memory->gpu_alloc_3 : &s->frame_memory->gpu_alloc_1;
    uint8_t *table = nullptr;
    if (table_size && build->varying_table && build->varying_table_bytes == table_size && !r->third_pool) {
        /* Set aside in the draw's job block: one allocation less per draw. */
        table = build->varying_table;
        memset(table, 0, table_size);
    } else if (table_size) {
        cmem_hmem_handle h;
        const int status = cstate_alloc_descriptor(table_size, 5, tables, &h);
        if (status != CFRAME_OK)
            return status;
        table = cframep_cpu(h.gpu_va);
    }
    build->table = table;
    build->table_bytes = table_size;
    varying_lists lists = {};
    lists.producer = reinterpret_cast<uint32_t(*)[2]>(table + 16ull * (b + extra));
    lists.producer_count = v;
    lists.consumer = reinterpret_cast<uint32_t(*)[2]>(table + 16ull * (b + extra) + 8ull * v);
    lists.consumer_count = k;
    lists.views = views;
    if (v)
        memcpy(lists.producer, producer->producer_varyings, 8ull * v);
    for (uint32_t view = 0; view < views && k; ++view)
        memcpy(lists.consumer + (size_t)k * view, consumer->consumer_varyings + (per_view_lists ? (size_t)k * view : 0),
               8ull * k);
    build->varying_buffers = b + extra ? cstatep_address(table) : 0;
    build->producer_varyings = v ? cstatep_address(lists.producer) : 0;
    build->consumer_varyings = k ? cstatep_address(lists.consumer) : 0;
    build->consumer_count = k;

    /* Transform-feedback buffers are ordinary buffers without a record or
     * once the draw would overflow one. */
    const cstate_xfb *xfb = s->xfb;
    const bool capture = xfb && !s->xfb_overflow;
    auto as_general = [&](uint32_t kind) { return (kind == 9 && !capture) || (kind == 10 && s->xfb_overflow); };

    /* With the pass-through copy the general buffers hold only what the
     * varying half writes: the second packing's stride, each descriptor
     * moved to its place there. Capture buffers keep their own stride
     * (what an application reads back is laid out by its capture), and so
     * does a capture buffer built as a general one. */
    const bool compact = pass && extra && pass->layered_producer_offsets;
    auto is_compact = [&](const link_output_buffer &o) { return compact && o.kind == 2; };
    auto stride_of = [&](const link_output_buffer &o) { return is_compact(o) ? pass->layered_stride : o.stride; };

    uint64_t cursor = 0;
    if (!r->deferred && b) {
        uint64_t total = 0;
        for (uint32_t i = 0; i < b; ++i) {
            const link_output_buffer &o = producer->output_buffers[i];
            if (!takes_memory(s, o.kind, as_general(o.kind)))
                continue;
            uint64_t size = (uint64_t)stride_of(o) * element_count(o.kind == 9 || o.kind == 10 ? 2 : o.kind, r);
            if (o.kind == 0 && r->align64)
                size = round64(size);
            total += round64(size);
            if (total > MAX_BUFFER_BYTES)
                return CFRAME_ERROR_INVALID;
        }
        if (total) {
            cmem_hmem_handle h;
            const int status = cstatep_alloc(&s->frame_memory->gpu_alloc_2, &h, total, 6);
            if (status != CFRAME_OK)
                return status;
            cursor = h.gpu_va;
        }
        build->buffer_memory = cursor;
        build->buffer_bytes = total;
    }

    uint32_t position_slot = 0, point_slot = 0;
    for (uint32_t i = 0; i < b; ++i) {
        const link_output_buffer &o = producer->output_buffers[i];
        uint8_t *d = table + 16ull * i;
        uint32_t kind = o.kind;
        if (as_general(kind))
            kind = 2;
        else if (kind == 10 && !xfb) {
            for_buffer(lists.producer, v, i, [](uint32_t *p) { make_null(p); });
            continue;
        }
        switch (kind) {
        case 0:
        case 1: {
            if (kind == 1 && s->rasterizer_discard) {
                if (program->point_size_varying < v)
                    make_null(lists.producer[program->point_size_varying]);
                break;
            }
            uint64_t size = (uint64_t)o.stride * r->vertex_count;
            if (kind == 0 && r->align64)
                size = round64(size);
            size = round64(size);
            uint64_t *slots = kind == 0 ? build->positions : build->point_sizes;
            uint32_t &next = kind == 0 ? position_slot : point_slot;
            if (r->deferred) {
                const uint64_t slot = o.per_slot && next < CSTATE_MAX_VIEWS ? (uint64_t)next << 16 : TOKEN_SINGLE;
                write_token(d, (uint64_t)kind << 8 | slot, o.stride, size);
                if (next < CSTATE_MAX_VIEWS)
                    slots[next++] = 0;
            } else {
                write_buffer(d, cursor, o.stride, size);
                if (next < CSTATE_MAX_VIEWS)
                    slots[next++] = cursor;
                cursor += size;
            }
            if (kind == 1)
                build->point_size_format = program->point_size_format;
            break;
        }
        case 3: case 4: case 8: break; /* the table is zero-filled */
        case 7:
            if (r->producer == 1 && (r->consumer == 5 || r->consumer == 4)) {
                for (uint32_t view = 0; view < views; ++view)
                    for_buffer(lists.consumer + (size_t)k * view, k, i, [](uint32_t *c) { make_null(c); });
            } else {
                write_token(d, 0x700, 4, 0);
                build->fragment_input = 0;
            }
            break;
        case 9: case 10: {
            cstate_xfb_buffer *x = i < 4 ? const_cast<cstate_xfb_buffer *>(&xfb->buffers[i]) : nullptr;
            if (!x || !x->address)
                break;
            const uint64_t misalignment = x->address - x->aligned_address;
            write_buffer(d, x->aligned_address, o.stride, misalignment + x->size);
            const uint32_t raise = (uint32_t)(misalignment + x->offset);
            for_buffer(lists.producer, v, i, [&](uint32_t *p) { p[1] += raise; });
            for (uint32_t view = 0; view < views; ++view)
                for_buffer(lists.consumer + (size_t)k * view, k, i, [&](uint32_t *c) { c[1] += raise; });
            x->offset += (uint64_t)r->vertex_count * o.stride;
            break;
        }
        case 14: {
            /* A geometry stage reads its primitives' 32-bit vertex numbers
             * where the draw placed them; placed later without them. */
            if (r->consumer == LINK_SLOT_GEOMETRY && !r->index_address) {
                write_token(d, 0xE00, 0, 0);
                break;
            }
            static const uint32_t strides[4] = { 0, 1, 2, 4 };
            static const uint32_t formats[4] = { CSTATE_NULL_FORMAT, 0x83000, 0x84000, 0x85000 };
            const uint32_t t = r->consumer == LINK_SLOT_GEOMETRY ? 3u : r->index_type < 4 ? r->index_type : 0u;
            const uint64_t aligned = r->index_address & ~63ull;
            const uint64_t misalignment = r->index_address - aligned;
            /* A geometry stage reads each primitive's numbers as one vector
             * of 32-bit integers (six as two of three): one element per
             * vector, the format's component count its size. */
            uint32_t components = 1;
            if (r->consumer == LINK_SLOT_GEOMETRY)
                components = r->geometry_vertices == 6 ? 3u : r->geometry_vertices ? r->geometry_vertices : 1u;
            const uint32_t format = components > 4 ? CSTATE_NULL_FORMAT : formats[t] + (components - 1) * 0x8000u;
            if (t)
                write_buffer(d, aligned, strides[t] * components,
                             misalignment + (uint64_t)strides[t] * r->index_count);
            else
                write_token(d, TOKEN_EMPTY, 0, 0);
            for (uint32_t c = 0; c < k; ++c)
                if (buffer_of(lists.consumer[c][0]) == i) {
                    set_format(lists.consumer[c], format);
                    lists.consumer[c][1] = (uint32_t)misalignment;
                    break;
                }
            break;
        }
        case 17:
            if (!k)
                break;
            if (s->single_pass_multiview)
                for (uint32_t c = 0; c < k; ++c)
                    if (buffer_of(lists.consumer[c][0]) == i) {
                        lists.consumer[c][1] = o.stride * r->view_index;
                        break;
                    }
            write_buffer(d, s->view_data_address, o.stride, 4ull * o.stride);
            break;
        default: /* 2, 11, 12, 13, 15, 16 */
            cstate_build_general_buffer(r, o, kind, i, d, stride_of(o), is_compact(o) ? pass : nullptr, &lists, &cursor);
            break;
        }
    }

    build->pass_through = extra != 0;
    if (extra) {
        const int status = pass_through(r, pass, &lists, table, b, lists.consumer);
        if (status != CFRAME_OK)
            return status;
    }

    /* One tiler job per view reads its own slot; a single position buffer
     * serves them all. */
    if (views > 1 && !s->single_pass_multiview) {
        for (uint32_t slot = position_slot; slot < CSTATE_MAX_VIEWS && position_slot; ++slot)
            build->positions[slot] = build->positions[0];
        for (uint32_t slot = point_slot; slot < CSTATE_MAX_VIEWS && point_slot; ++slot)
            build->point_sizes[slot] = build->point_sizes[0];
    }
    return CFRAME_OK;
}

int cstatep_copy_pass_through(const cstate_draw_state *s, const cstate_varying_request *r, uint8_t *table)
{
    const link_stage_record *vertex = cstatep_stage(s, LINK_SLOT_VERTEX);
    const link_stage_record *fragment = cstatep_stage(s, LINK_SLOT_FRAGMENT);
    const uint32_t k = cframep_consumer_count(fragment, 1);
    if (!vertex || !vertex->pass_through || !k)
        return CFRAME_ERROR_INVALID;
    /* The table's layout for one view, as the build laid it out. */
    const uint32_t b = vertex->output_buffers ? vertex->output_buffer_count : 0u;
    const uint32_t v = vertex->producer_varyings ? vertex->producer_varying_count : 0u;
    const uint64_t lists_at = 16ull * (b + 2ull * vertex->pass_through_count) + 8ull * v;
    varying_lists lists = {};
    lists.consumer = reinterpret_cast<uint32_t(*)[2]>(table + lists_at);
    lists.consumer_count = k;
    lists.views = 1;
    /* The consumer words the copy holds are the build's rewrites: which
     * varyings pass on is the stage's own list's to say. */
    return pass_through(r, vertex, &lists, table, b, fragment->consumer_varyings);
}
