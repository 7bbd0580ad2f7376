/* What the meta side's files and tests share and nobody else sees.
 *
 * Lock order of the device meta state: the thread-storage mutex and the JIT
 * slot mutex are leaves (no other lock is taken while either is held, and
 * they are never held together). The internal program cache takes its own
 * mutex inside registration, which holds nothing. */
#ifndef ZUNO_VULKAN_META_PRIV_H
#define ZUNO_VULKAN_META_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include "vulkan/meta/vkp_meta_iface.h"

/* Initialisation steps of the device meta state, in order. */
enum vkpp_meta_step {
    VKPP_META_STEP_NONE = 0,
    VKPP_META_STEP_THREAD_STORAGE_MUTEX = 2,
    VKPP_META_STEP_GENERAL_HEAP = 3,
    VKPP_META_STEP_SHARED_SIZE = 4,
    VKPP_META_STEP_SHARED_MEMORY = 5,
    VKPP_META_STEP_PROGRAMS = 6,
    VKPP_META_STEP_SAMPLE_POSITIONS = 7,
    VKPP_META_STEP_DESCRIPTOR_HEAP = 8,
    VKPP_META_STEP_QUEUE_WORD_HEAP = 9,
    VKPP_META_STEP_EVENT_HEAP = 10,
    VKPP_META_STEP_DEFAULT_SAMPLERS = 11,
    VKPP_META_STEP_SLOT_TABLE = 12,
    VKPP_META_STEP_SEMAPHORE = 13,
    VKPP_META_STEP_LAST = 13,
};

/* Test hook: the step whose call fails as its callee would (mutexes and the
 * semaphore with 2, heaps with 3, allocations with 1, the encoding with 1);
 * VKPP_META_STEP_NONE in normal runs. */
extern uint32_t vkpp_meta_fail_step;
/* Steps of the tessellation tables' set-up, and the test hook naming the
 * one that fails as its callee would (the mutex, allocations with 1,
 * mappings with 2); VKPP_TESS_STEP_NONE in normal runs. */
enum vkpp_tess_step {
    VKPP_TESS_STEP_NONE = 0,
    VKPP_TESS_STEP_MUTEX,
    VKPP_TESS_STEP_CONNECTIVITY_ALLOC,
    VKPP_TESS_STEP_LENGTH_ALLOC,
    VKPP_TESS_STEP_CONNECTIVITY_MAP,
    VKPP_TESS_STEP_LENGTH_MAP,
    VKPP_TESS_STEP_DESCRIPTOR_ALLOC,
    VKPP_TESS_STEP_DESCRIPTOR_MAP,
};
extern uint32_t vkpp_tess_fail_step;
/* How many times the tables were generated in this process (for tests). */
extern uint32_t vkpp_tess_generations;
/* Test hook: when set, device creation registers no library programs (their
 * slots stay null); for measuring and exercising creation without them. */
extern uint8_t vkpp_skip_registration;

/* One program creation of the registration walk. */
typedef int (*vkpp_program_create_fn)(vkp_internal_program_cache *cache, uint64_t key,
                                      const cmpbe_chunk_QCF2 *root, uint32_t stage,
                                      vkp_program_record **out);

/* The registration walk over any table of rows (the library's, or a test's):
 * for id 0..65 the first row with that id is created into slots[id]; an id
 * without a row is skipped; the first failure is returned at once. */
int vkpp_register_programs(const vkp_internal_shader_entry *rows, size_t row_count,
                           vkp_program_record **slots, vkp_internal_program_cache *cache,
                           vkpp_program_create_fn create);

/* ---- Format table derivation ---------------------------------------------- */

/* Number types of the plain format codes (code = type * 32 + (components - 1)
 * * 8 + size code); USCALED shares UINT and SSCALED shares SINT. */
enum {
    VKP_NUMBER_SNORM = 3,
    VKP_NUMBER_UINT = 4,
    VKP_NUMBER_UNORM = 5,
    VKP_NUMBER_SINT = 6,
};

/* Component map (R, G, B, A -> channel or ZERO/ONE) to channel map (channel
 * -> component or ZERO/ONE). */
void vkp_format_invert_map(const uint32_t component_map[4], uint32_t channel_map[4]);
/* The component order code of a map; 0 for maps without one. */
uint32_t vkp_format_order_code(const uint32_t map[4]);
/* Hardware words: sRGB in bit 20, format code in bits 12-19, order code in
 * bits 0-11. Invalid plain combinations give format code 0. */
uint32_t vkp_format_word_compose(uint32_t number_type, uint32_t components, uint32_t size_code,
                                 uint32_t srgb, uint32_t order);
uint32_t vkp_format_float_word(uint32_t bits, uint32_t components, const uint32_t channel_map[4]);
uint32_t vkp_format_special_word(uint32_t code, uint32_t srgb, const uint32_t map[4]);
uint32_t vkp_format_ycbcr_word(vkp_format_id id);
/* Sets the component map of row `id` from `map`, inverts it and returns the
 * row's word. */
uint32_t vkp_format_row_set(vkp_format_id id, const uint8_t map[4], uint32_t component_map[4],
                            uint32_t channel_map[4]);
/* Derives one row's maps and words; empty rows and ids outside 1-237 get 0. */
void vkp_format_row_derive(vkp_format_id id, uint32_t component_map[4], uint32_t channel_map[4],
                           uint32_t *row_word, uint32_t *dense_word);


/* ---- Shared by the operations' recorders ------------------------------------ */

struct vkp_job_builder;

/* A chain in host memory, as every operation that may start one reserves. */
enum { VKP_META_CHAIN_HOST_BYTES = 256 };

/* `size` zeroed bytes at `alignment` from the builder's GPU part. */
uint8_t *vkp_meta_take_zeroed(vkp_job_builder *builder, uint32_t alignment, uint32_t size);
/* A fragment job placed in the builder from a pass's 64-byte template: its
 * tile bounds are the pixel rectangle `bounds` (min x, min y, max x, max y)
 * in 16-pixel tiles, keeping each field's top four bits, and it reads the
 * framebuffer descriptor `tagged_fbd`. */
uint8_t *vkp_meta_fragment_job_emit(vkp_job_builder *builder, const uint8_t job_template[64],
                                    const uint32_t bounds[4], uint64_t tagged_fbd);
/* The request of one unit of an operation: the program's resources with its
 * uniform block, a new chain, the operation's own records (32-aligned), and
 * one job. */
vkp_job_request vkp_meta_unit_request(vkp_meta_program_binding *binding,
                                      const vkp_meta_device_state *meta, uint32_t uniform_bytes,
                                      uint32_t record_bytes);

#endif
