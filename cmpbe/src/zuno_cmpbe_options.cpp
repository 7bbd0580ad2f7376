/* Compile options: defaults, setting by id, and stamping the target
 * hardware revision. */
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/zuno_cmpbe_support.h"

// Fills a cmpbe_options record with defaults, changes single options by id and stamps the hardware
// revision, which can switch further options on. The list in zuno_cmpbe_options.def is expanded
// here three times with a different CMPBEP_OPTION: into this name table, the default assignments
// and the cases of the setter, so a new entry reaches all three. Defaults have to come first,
// because the setter and the revision stamp overwrite fields in place.
const cmpbep_option_name cmpbep_option_name_table[CMPBEP_OPTION_NAME_COUNT] = {
#define CMPBEP_OPTION(id, field, name, default_value) {name, id},
#include "zuno_cmpbe_options.def"
#undef CMPBEP_OPTION
};

void cmpbe_options_init(cmpbe_options *options)
{
    options->hw_rev = 0;
    options->essl_input = 0;
    options->frontend_flag = 0;
    options->spirv_input = 0;
#define CMPBEP_OPTION(id, field, name, default_value) options->field = default_value;
#include "zuno_cmpbe_options.def"
#undef CMPBEP_OPTION
    options->variant_data = nullptr;
    options->llvm_option_count = 0;
    options->llvm_options = nullptr;
    options->finite_math = 0;
    options->unsafe_math = 0;
    options->signed_zeros = 0;
    options->fp_contract = 1;
    options->attribute_bindings = nullptr;
}

int cmpbep_options_set(cmpbe_options *options, uint32_t id, uint32_t value)
{
    switch (id) {
#define CMPBEP_OPTION(option_id, field, name, default_value) \
    case option_id:                                          \
        options->field = value;                              \
        break;
#include "zuno_cmpbe_options.def"
#undef CMPBEP_OPTION
    // An unknown id leaves before any field is written, so the options stay as they were.
    default:
        return 0;
    }
    /* The hardware abstraction option carries the two options it implies. */
    if (id == CMPBE_OPTION_GFX_HAL) {
        // Runs after the switch and copies the value both ways: 1 sets both options and 0 clears
        // both, whatever they held before.
        options->paged_uniforms = value;
        options->aggregated_pilot = value;
    }
    return 1;
}

int cmpbe_options_set(cmpbe_options *options, uint32_t id, uint32_t value)
{
    return cmpbep_options_set(options, id, value);
}

cmpbe_options *cmpbep_shader_options_new(cmpbep_pool *arena)
{
    cmpbe_options *options = static_cast<cmpbe_options *>(cmpbep_pool_alloc(arena, sizeof(cmpbe_options)));
    if (options)
        cmpbe_options_init(options);
    return options;
}

void cmpbep_shader_options_set_hw_rev(cmpbe_options *options, uint32_t revision)
{
    options->hw_rev = revision ? revision : CMPBE_DEFAULT_HW_REV;
    // This only switches options on. A revision that fails the test leaves the three fields alone,
    // while one that passes overwrites an earlier 0.
    if (cmpbep_hw_enables_default_options(options->hw_rev)) {
        options->paged_uniforms = 1;
        options->aggregated_pilot = 1;
        options->gfx_hal = 1;
    }
}

void cmpbe_driver_words_set_index_bases(uint8_t *words, uint32_t hw_rev, int32_t base_vertex,
                                        uint32_t base_instance)
{
    /* Feature 52: the malloced indices, whose shaders take the bases from
     * these words (the same test lir2llvm makes when it reads them). */
    const bool malloced = cmpbe_hw_has_feature(hw_rev ? hw_rev : CMPBE_DEFAULT_HW_REV, 52) != 0;
    // Without the feature both words are still written, as 0, so no base from an earlier call
    // stays behind in the buffer.
    const int32_t vertex = malloced ? base_vertex : 0;
    const uint32_t instance = malloced ? base_instance : 0u;
    memcpy(words + CMPBE_DRIVER_WORD_VERTEX_ID_OFFSET, &vertex, CMPBE_DRIVER_WORD_VERTEX_ID_OFFSET_SIZE);
    memcpy(words + CMPBE_DRIVER_WORD_INSTANCE_ID_OFFSET, &instance, CMPBE_DRIVER_WORD_INSTANCE_ID_OFFSET_SIZE);
}
