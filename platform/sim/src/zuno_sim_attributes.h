/* The attribute unit of vertex threads (zuno_sim_attributes.cpp): attribute
 * loads through attribute and attribute-buffer descriptors, the handles of
 * varying stores through varying descriptors, the conversion of a stored
 * value to a varying's format, and the viewport transform of a position.
 * Every descriptor is read from GPU memory; nothing is trusted. */
#ifndef ZUNO_SIM_ATTRIBUTES_H
#define ZUNO_SIM_ATTRIBUTES_H

#include <stdint.h>

/* What a vertex thread's attribute messages read: the draw descriptor's
 * tables, its position buffer, and where the thread's vertex lies in the
 * job's invocation space. */
struct simp_vertex_tables {
    uint64_t attributes, attribute_buffers; /* descriptor +72, +64 */
    uint64_t varyings, varying_buffers;     /* descriptor +88, +80 */
    uint64_t position;                      /* descriptor +16 */
    uint32_t first_vertex;                  /* descriptor +4 */
    uint32_t padded;                        /* vertices an instance takes in the varying buffers */
    /* How the unit reads memory: through the job's own view when set (a
     * compute job sees what it stored before), else committed memory. */
    bool (*read)(void *view, uint64_t address, void *buffer, uint32_t size) = nullptr;
    void *view = nullptr;
};

/* The register format of a load's result. */
enum : uint32_t {
    SIMP_ATTR_F32 = 0,
    SIMP_ATTR_S32 = 1,
    SIMP_ATTR_U32 = 2,
    SIMP_ATTR_BITS = 3, /* as stored: floats as f32 bits, integers as integers (flat varyings) */
};

/* Why an attribute message faults (null: it did not), or, through
 * `*unmodelled`, names a format the unit does not convert. */
struct simp_attr_result {
    const char *fault;
    const char *unmodelled;
};

/* Attribute `index` of (vertex, instance): `count` words of register
 * format `format` into out[]. */
simp_attr_result simp_attribute_load(const simp_vertex_tables &t, uint32_t vertex, uint32_t instance,
                                     uint32_t index, uint32_t format, uint32_t count, uint32_t out[4]);

/* Varying `index` of the vertex in varying-buffer slot `slot` (as a
 * fragment thread reads it back): `count` words of register format
 * `format` into out[]. The varying's buffer is linear (its element the
 * slot), or an instanced attribute buffer of a varying the vertex stage
 * passes on, whose element follows from the slot and `t.first_vertex` as
 * the attribute unit finds it. */
simp_attr_result simp_varying_load(const simp_vertex_tables &t, uint32_t slot, uint32_t index, uint32_t format,
                                   uint32_t count, uint32_t out[4]);

/* The store handle of varying `index` of (vertex, instance), for values of
 * image value kind `value_kind` (zuno_sim_images.h): the element's address
 * (two words) and a word marked SIMP_ATTR_HANDLE holding the conversion. */
#define SIMP_ATTR_HANDLE 0x00800000u
simp_attr_result simp_varying_handle(const simp_vertex_tables &t, uint32_t vertex, uint32_t instance,
                                     uint32_t index, uint32_t value_kind, uint32_t handle[3]);

/* The bytes a value stored through a varying handle becomes: their count
 * (0 for a varying of the null format: nothing is stored). */
uint32_t simp_varying_encode(const uint32_t handle[3], const uint32_t value[4], uint32_t words, uint8_t out[16]);

/* The viewport transform of clip position p (x, y, z, w) by the eight
 * transform words (x and y scale, depth scale, x from y; x and y centre,
 * depth centre, y from x): the window position, depth and 1 / w, stored
 * for the vertex at t.position + 16 x its slot; false when the vertex has
 * no slot there. */
/* The position buffer's slot of a vertex: false when the job has no
 * position buffer, the vertex lies before its first or the slot past the
 * buffer's allocation. */
bool simp_position_slot(const simp_vertex_tables &t, uint32_t vertex, uint32_t instance, uint64_t *address);
bool simp_viewport_transform(const simp_vertex_tables &t, uint32_t vertex, uint32_t instance, const uint32_t p[4],
                             const uint32_t transform[8], uint64_t *address, uint32_t out[4]);

#endif
