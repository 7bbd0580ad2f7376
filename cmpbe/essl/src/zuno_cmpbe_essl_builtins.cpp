/* The language context and the built-in environment: the variables,
 * blocks and constants each language version, stage and usable extension
 * declares before the parser reads the shader. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

cmpbep_essl_lang_context *cmpbep_essl_lang_context_new(cmpbep_pool *arena, cmpbep_log *log,
                                                       cmpbep_shader_desc *stage, cmpbep_essl_type_cache *types)
{
    cmpbep_essl_lang_context *lang =
        static_cast<cmpbep_essl_lang_context *>(cmpbep_pool_alloc(arena, sizeof(*lang)));
    if (!lang)
        return nullptr;
    lang->arena = arena;
    lang->log = log;
    lang->version = CMPBEP_ESSL_VERSION_UNKNOWN;
    lang->behaviours[CMPBEP_ESSL_EXT_NONE] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
    lang->stage = stage;
    lang->types = types;
    if (!cmpbep_strdict_init(&lang->gated_names, arena) || !cmpbep_strdict_init(&lang->constants, arena))
        return nullptr;
    return lang;
}

static uint32_t cmpbepp_hw_rev(const cmpbep_essl_lang_context *lang)
{
    const uint32_t rev = lang->stage && lang->stage->options ? lang->stage->options->hw_rev : 0;
    return rev ? rev : CMPBE_DEFAULT_HW_REV;
}

uint32_t cmpbep_essl_hw_rev_major(const cmpbep_essl_lang_context *lang)
{
    return cmpbepp_hw_rev(lang) >> 16;
}

uint32_t cmpbep_essl_hw_rev_minor(const cmpbep_essl_lang_context *lang)
{
    return cmpbepp_hw_rev(lang) & 0xffffu;
}
