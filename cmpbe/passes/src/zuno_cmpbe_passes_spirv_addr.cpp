/* spirv_addr_alloc: a SPIR-V stage's resources are placed by descriptor set
 * and binding. Uniform blocks, textures, images, samplers and storage
 * buffers take the address their set's layout gives the binding (the
 * compile's pipeline layout; without one, sixteen bindings per set in set
 * order), their address nodes become those numbers where the back end has
 * no resource tables, the sets in use are recorded for the driver, the
 * built-in resource tables are sized and the IR core's allocator places
 * the rest. A resource the stage uses at a binding its pipeline layout
 * does not have fails the pass: its job would read a descriptor nobody
 * can bind. */
#include <limits.h>
#include <stdio.h>

#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/zuno_cmpbe.h"

namespace {

enum : uint32_t {
    cmpbepp_descriptor_sets = 4,
    cmpbepp_default_bindings = 16,
    cmpbepp_non_rmu_buffer = 8,
    cmpbepp_viewport_transform = 23,
    cmpbepp_missing_binding = 0xffff, /* what an absent "gles.binding" reads as */
};

static_assert((uint32_t)cmpbepp_descriptor_sets == (uint32_t)CMPBE_SPIRV_DESCRIPTOR_SETS, "the pipeline layout's sets");

struct cmpbepp_spirv_addr {
    cmpbep_shader *shader;
    const cmpbe_set_layout *layout; /* cmpbepp_descriptor_sets of them, or null: bindings by "gles.binding" */
    uint32_t used_sets;
    uint64_t storage_image_end, texture_end, slot_end;
    int failed;          /* a descriptor set out of range, or a used binding not in the layout: the pass stops */
    int pipeline_layout; /* `layout` is the compile's pipeline layout, not the default one */
};

/* The default layout: binding b of set s at 16 s + b in both tables. */
constexpr struct cmpbepp_default_tables {
    int32_t entries[cmpbepp_descriptor_sets][cmpbepp_default_bindings];
    constexpr cmpbepp_default_tables() : entries()
    {
        for (uint32_t s = 0; s < cmpbepp_descriptor_sets; ++s)
            for (uint32_t b = 0; b < cmpbepp_default_bindings; ++b)
                entries[s][b] = (int32_t)(cmpbepp_default_bindings * s + b);
    }
} cmpbepp_default_table;

constexpr cmpbe_set_layout cmpbepp_default_layout[cmpbepp_descriptor_sets] = {
    {cmpbepp_default_bindings, 0, cmpbepp_default_table.entries[0], cmpbepp_default_table.entries[0], nullptr,
     nullptr, nullptr},
    {cmpbepp_default_bindings, 0, cmpbepp_default_table.entries[1], cmpbepp_default_table.entries[1], nullptr,
     nullptr, nullptr},
    {cmpbepp_default_bindings, 0, cmpbepp_default_table.entries[2], cmpbepp_default_table.entries[2], nullptr,
     nullptr, nullptr},
    {cmpbepp_default_bindings, 0, cmpbepp_default_table.entries[3], cmpbepp_default_table.entries[3], nullptr,
     nullptr, nullptr},
};

void cmpbepp_report(cmpbepp_spirv_addr *st, const char *text)
{
    cmpbep_log_report(st->shader->log, CMPBEP_LOG_KIND_SPIRV, 0, "%s", text);
}

/* The descriptor class the pipeline layout gives a set's binding, or
 * CMPBE_BINDING_NONE where the layout says nothing of classes. */
uint8_t cmpbepp_binding_class(const cmpbe_set_layout &l, uint64_t binding)
{
    return l.classes && binding < l.max_bindings ? l.classes[binding] : (uint8_t)CMPBE_BINDING_NONE;
}

/* A combined image sampler's binding: a sampled image with a sampler
 * address. */
bool cmpbepp_combined(const cmpbe_set_layout &l, uint64_t binding)
{
    return cmpbepp_binding_class(l, binding) == CMPBE_BINDING_SAMPLED_IMAGE && l.samplers && l.samplers[binding] >= 0;
}

/* The address the layout gives the symbol's binding (its sampler address
 * with `sampler`); -1 for a binding out of range, reported. A descriptor
 * set out of range is reported and fails the pass. With `quiet` nothing is
 * reported or recorded. */
int64_t cmpbepp_lookup(cmpbepp_spirv_addr *st, const cmpbep_symbol *s, int sampler, int quiet = 0)
{
    if (!st->layout) {
        const int64_t binding = cmpbep_meta_get_int(s->metadata, "gles.binding");
        if (!quiet)
            st->used_sets |= 1u;
        /* A binding must stay inside the 16-bit half a uniform block's
         * address keeps for it. */
        if (binding < 0 || binding > (int64_t)cmpbepp_missing_binding) {
            if (!quiet)
                cmpbepp_report(st, "'Binding' is larger than allowed maximum\n");
            return -1;
        }
        return binding;
    }
    const uint64_t set = (uint64_t)cmpbep_meta_get_int(s->metadata, "spirv.descriptor_set");
    const uint64_t binding = (uint64_t)cmpbep_meta_get_int(s->metadata, "spirv.binding");
    if (set >= cmpbepp_descriptor_sets) {
        if (!quiet) {
            cmpbepp_report(st, "'DescriptorSet' is larger than allowed maximum\n");
            st->failed = 1;
        }
        return -1;
    }
    const cmpbe_set_layout &l = st->layout[set];
    if (!quiet)
        st->used_sets |= 1u << set;
    /* A separate sampler may sit at a combined image sampler's binding:
     * it is that binding's sampler half. */
    if (s->kind == CMPBEP_AS_SAMPLER && cmpbepp_combined(l, binding))
        sampler = 1;
    const int32_t *table = sampler ? l.samplers : l.bindings;
    if (binding >= l.max_bindings || !table) {
        /* A pipeline layout's missing bindings are refused where they are
         * used (an unused declaration is valid). */
        if (!quiet && !st->pipeline_layout)
            cmpbepp_report(st, "'Binding' is larger than allowed maximum\n");
        return -1;
    }
    /* A negative entry: the layout gives the binding no address. */
    return table[binding] < 0 ? -1 : table[binding];
}

int cmpbepp_is_storage_image(const cmpbep_symbol *s)
{
    return s->kind == CMPBEP_AS_IMAGE && cmpbep_meta_get_int(s->metadata, "spirv.is_storage_image") != 0;
}

/* The descriptor class a resource needs at its binding. */
uint8_t cmpbepp_wanted_class(const cmpbep_symbol *s)
{
    switch (s->kind) {
    case CMPBEP_AS_UNIFORM: return CMPBE_BINDING_UNIFORM_BUFFER;
    case CMPBEP_AS_GLOBAL: return CMPBE_BINDING_STORAGE_BUFFER;
    case CMPBEP_AS_SAMPLER: return CMPBE_BINDING_SAMPLER;
    /* A subpass input (never sampled, so marked a storage image) is read
     * from the texture table where it is not read from the tile. */
    default:
        return cmpbepp_is_storage_image(s) && !cmpbep_meta_get_int(s->metadata, "spirv.is_subpass_input")
                   ? CMPBE_BINDING_STORAGE_IMAGE
                   : CMPBE_BINDING_SAMPLED_IMAGE;
    }
}

/* The descriptor type the pipeline layout gives a set's binding, or
 * CMPBE_DESCRIPTOR_NONE where the layout says nothing of types. */
uint8_t cmpbepp_descriptor_type(const cmpbe_set_layout &l, uint64_t binding)
{
    return l.descriptor_types && binding < l.max_bindings ? l.descriptor_types[binding]
                                                          : (uint8_t)CMPBE_DESCRIPTOR_NONE;
}

/* The descriptor type an image needs within its class: a texel buffer's
 * descriptor is a buffer view, a subpass input's an input attachment,
 * any other image's an image view (a sampled one may sit at a combined
 * image sampler's binding). CMPBE_DESCRIPTOR_NONE for other resources,
 * which their class alone decides. */
uint8_t cmpbepp_wanted_type(const cmpbep_symbol *s)
{
    if (s->kind != CMPBEP_AS_IMAGE)
        return CMPBE_DESCRIPTOR_NONE;
    if (cmpbep_meta_get_int(s->metadata, "spirv.is_subpass_input"))
        return CMPBE_DESCRIPTOR_INPUT_ATTACHMENT;
    const bool texel = cmpbep_meta_get_int(s->metadata, "spirv.is_texel_buffer") != 0;
    if (cmpbepp_is_storage_image(s))
        return texel ? CMPBE_DESCRIPTOR_STORAGE_TEXEL_BUFFER : CMPBE_DESCRIPTOR_STORAGE_IMAGE;
    return texel ? CMPBE_DESCRIPTOR_UNIFORM_TEXEL_BUFFER : CMPBE_DESCRIPTOR_SAMPLED_IMAGE;
}

const char *cmpbepp_type_name(uint8_t type)
{
    static const char *const names[] = {
        "a sampler",        "a combined image sampler", "a sampled image",          "a storage image",
        "a uniform texel buffer", "a storage texel buffer", "a uniform buffer",     "a storage buffer",
        "a dynamic uniform buffer", "a dynamic storage buffer", "an input attachment",
    };
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "a descriptor of an unknown type";
}

const char *cmpbepp_class_name(uint8_t c, bool combined)
{
    switch (c) {
    case CMPBE_BINDING_SAMPLER: return "a sampler";
    case CMPBE_BINDING_SAMPLED_IMAGE: return combined ? "a combined image sampler" : "a sampled image";
    case CMPBE_BINDING_STORAGE_IMAGE: return "a storage image";
    case CMPBE_BINDING_UNIFORM_BUFFER: return "a uniform buffer";
    default: return "a storage buffer";
    }
}

/* A resource the stage uses must have an address in the compile's
 * pipeline layout: one at a binding the layout lacks (or in a set it does
 * not have) is reported and fails the pass, so the pipeline is refused
 * instead of its job reading a descriptor no set can hold. So is one at a
 * binding of another descriptor class, whose address indexes another
 * class's table; a sampled image or a sampler may use a combined image
 * sampler's binding, a combined image sampler (`combined`, or a symbol
 * marked one) only that.
 * Without a pipeline layout the default one's reports stand alone. */
int cmpbepp_require_bound(cmpbepp_spirv_addr *st, const cmpbep_symbol *s, int64_t address, bool combined = false)
{
    if (!st->pipeline_layout)
        return 1;
    combined = combined || cmpbep_meta_get_int(s->metadata, "spirv.is_combined_image_sampler") != 0;
    const uint64_t set = (uint64_t)cmpbep_meta_get_int(s->metadata, "spirv.descriptor_set");
    const uint64_t binding = (uint64_t)cmpbep_meta_get_int(s->metadata, "spirv.binding");
    static constexpr cmpbe_set_layout none{};
    const cmpbe_set_layout &l = set < cmpbepp_descriptor_sets ? st->layout[set] : none;
    const uint8_t have = cmpbepp_binding_class(l, binding), want = cmpbepp_wanted_class(s);
    const bool have_combined = cmpbepp_combined(l, binding);
    char text[160];
    /* A combined image sampler finds no sampler address at a binding of
     * another class: that is the class's fault, not a lacking binding. */
    if (address == -1 && !(combined && have != CMPBE_BINDING_NONE)) {
        snprintf(text, sizeof(text), "Set %u, binding %u is used but not in the pipeline layout\n", (unsigned)set,
                 (unsigned)binding);
    } else {
        if (have == CMPBE_BINDING_NONE)
            return 1;
        /* Within a class a texel buffer, an input attachment and an image
         * still have descriptors of their own kinds. */
        const uint8_t type = cmpbepp_descriptor_type(l, binding), wanted = cmpbepp_wanted_type(s);
        const bool class_fits =
            (have == want && (!combined || have_combined)) || (want == CMPBE_BINDING_SAMPLER && have_combined);
        if (class_fits && (type == CMPBE_DESCRIPTOR_NONE || wanted == CMPBE_DESCRIPTOR_NONE || type == wanted ||
                           (wanted == CMPBE_DESCRIPTOR_SAMPLED_IMAGE && type == CMPBE_DESCRIPTOR_COMBINED_IMAGE_SAMPLER)))
            return 1;
        const char *in_layout =
            type != CMPBE_DESCRIPTOR_NONE ? cmpbepp_type_name(type) : cmpbepp_class_name(have, have_combined);
        const char *in_shader = combined && wanted == CMPBE_DESCRIPTOR_SAMPLED_IMAGE ? "a combined image sampler"
                                : wanted != CMPBE_DESCRIPTOR_NONE                    ? cmpbepp_type_name(wanted)
                                                                                     : cmpbepp_class_name(want, false);
        snprintf(text, sizeof(text), "Set %u, binding %u is %s in the pipeline layout, but the shader uses %s\n",
                 (unsigned)set, (unsigned)binding, in_layout, in_shader);
    }
    cmpbepp_report(st, text);
    st->failed = 1;
    return 0;
}


void cmpbepp_raise(uint64_t *end, int64_t address, uint64_t length)
{
    if (address >= 0 && (uint64_t)address + length > *end)
        *end = (uint64_t)address + length;
}

/* Step 2: user-declared uniform blocks by their binding, in the upper half. */
int cmpbepp_place_uniform_blocks(cmpbepp_spirv_addr *st, cmpbep_module *m)
{
    for (cmpbep_symbol_cell *c = m->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next) {
        cmpbep_symbol *s = c->symbol;
        if (cmpbep_meta_get_int32(s->metadata, "spirv.is_user_declared_ubo") == 0)
            continue;
        const int64_t value = cmpbepp_lookup(st, s, 0);
        if (st->failed)
            return 0;
        s->address = value == -1 ? -1 : (int64_t)((uint64_t)value << 16);
    }
    return 1;
}

/* A resource's address node (ADDR_OF or the sampler-address form). */
int cmpbepp_visit_resource(cmpbepp_spirv_addr *st, cmpbep_node *n, cmpbep_symbol *s, int hw59)
{
    const int sampler_form = n->op == CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER;
    const int64_t value = cmpbepp_lookup(st, s, sampler_form && st->layout);
    /* A uniform texel buffer may come as a sampled image of a buffer
     * (which nothing samples): its binding has no sampler half, and its
     * image half is checked at its own address node. */
    const bool texel_sampler = sampler_form && cmpbep_meta_get_int(s->metadata, "spirv.is_texel_buffer") != 0;
    if (st->failed || (!texel_sampler && !cmpbepp_require_bound(st, s, value, sampler_form)))
        return 0;
    if (sampler_form) {
        if (!cmpbep_meta_set_int(s->metadata, "spirv.sampler_address", (uint32_t)value))
            return 0;
    } else {
        s->address = value;
    }
    if (cmpbepp_is_storage_image(s)) {
        cmpbepp_raise(&st->storage_image_end, value, s->size);
    } else if (hw59 && (s->kind == CMPBEP_AS_IMAGE || s->kind == CMPBEP_AS_SAMPLER)) {
        /* Resource tables: the bridge reads the node itself. */
        if (s->kind == CMPBEP_AS_IMAGE)
            cmpbepp_raise(&st->texture_end, s->address, s->size);
    } else {
        cmpbep_node *k =
            cmpbep_node_new_const_int(st->shader, n->block, value, 1, cmpbep_type_element_size_code(n->type));
        if (!k)
            return 0;
        cmpbep_node_replace_uses(n, k);
        if (s->kind == CMPBEP_AS_IMAGE)
            cmpbepp_raise(&st->texture_end, value, s->size);
        else if (s->kind == CMPBEP_AS_GLOBAL)
            cmpbepp_raise(&st->slot_end, s->address, cmpbep_symbol_array_count(s));
    }
    s->flags |= CMPBEP_SYMBOL_COUNTED;
    return 1;
}

/* Uniform blocks were placed before the walk; a used one needs its
 * binding. */
int cmpbepp_require_placed_block(cmpbepp_spirv_addr *st, const cmpbep_symbol *s)
{
    if (s->kind != CMPBEP_AS_UNIFORM || cmpbep_meta_get_int32(s->metadata, "spirv.is_user_declared_ubo") == 0)
        return 1;
    return cmpbepp_require_bound(st, s, s->address);
}

int cmpbepp_visit(cmpbepp_spirv_addr *st, cmpbep_node *n, cmpbep_ptrset *io, int hw59)
{
    cmpbep_symbol *s = static_cast<cmpbep_symbol *>(n->attrs.symbol);
    switch (n->op) {
    case CMPBE_OP_VIEWPORT_TRANSFORM: {
        cmpbep_symbol *viewport = cmpbep_module_get_builtin(st->shader, cmpbepp_viewport_transform);
        return viewport && cmpbep_meta_set_int(viewport->metadata, "keep_symbol", 1);
    }
    case CMPBE_OP_ADDR_OF:
        if (!s)
            return 1;
        if (s->kind == CMPBEP_AS_ATTRIBUTE_PRIMARY || s->kind == CMPBEP_AS_ATTRIBUTE_SECONDARY) {
            s->flags |= CMPBEP_SYMBOL_USED;
            return cmpbep_ptrset_insert(&io[s->kind], s);
        }
        if (s->kind == CMPBEP_AS_IMAGE || s->kind == CMPBEP_AS_SAMPLER || s->kind == CMPBEP_AS_GLOBAL)
            return cmpbepp_visit_resource(st, n, s, hw59);
        return cmpbepp_require_placed_block(st, s);
    /* A uniform block's binding slot or a place in it. */
    case CMPBE_OP_BUFFER_OF:
    case CMPBE_OP_OFFSET_OF: return s ? cmpbepp_require_placed_block(st, s) : 1;
    case CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER: return s ? cmpbepp_visit_resource(st, n, s, hw59) : 1;
    default: return 1;
    }
}

/* The end of the storage images of the module: outputs of the stages
 * before the fragment stage are placed after them. */
uint64_t cmpbepp_storage_images_end(cmpbepp_spirv_addr *st, cmpbep_module *m)
{
    uint64_t end = 0;
    for (cmpbep_symbol_cell *c = m->symbols[CMPBEP_AS_IMAGE]; c; c = c->next) {
        const cmpbep_symbol *s = c->symbol;
        if (!cmpbepp_is_storage_image(s))
            continue;
        cmpbepp_raise(&end, s->address != -1 ? s->address : cmpbepp_lookup(st, s, 0, 1), s->size);
    }
    return end;
}

void cmpbepp_place_io(cmpbepp_spirv_addr *st, cmpbep_module *m, cmpbep_ptrset *io, int hw59, int essl_on_spirv)
{
    const uint32_t stage = cmpbep_shader_kind(st->shader);
    if (stage == CMPBEP_STAGE_COMPUTE && essl_on_spirv) {
        cmpbep_addr_assign_locations(0, &io[0], nullptr);
        cmpbep_addr_assign_locations(0, &io[1], nullptr);
    } else if (hw59 && stage != CMPBEP_STAGE_VERTEX) {
        uint64_t end = 0;
        cmpbep_addr_assign_set(0, &io[0], &end);
        cmpbep_addr_assign_set(end, &io[1], nullptr);
    } else {
        const uint64_t start = stage == CMPBEP_STAGE_FRAGMENT || stage == CMPBEP_STAGE_COMPUTE
                                   ? 0
                                   : cmpbepp_storage_images_end(st, m);
        cmpbep_addr_assign_set(start, &io[1], nullptr);
        if (stage == CMPBEP_STAGE_VERTEX)
            cmpbep_addr_assign_locations(0, &io[0], nullptr);
        else
            cmpbep_addr_assign_set(0, &io[0], nullptr);
    }
}

uint32_t cmpbepp_count(uint64_t value)
{
    return value > UINT32_MAX ? UINT32_MAX : (uint32_t)value;
}

} // namespace

int cmpbep_run_spirv_addr_alloc(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_module *m = ctx->module;
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    const int hw59 = cmpbep_shader_query_hw59(shader);
    /* The pipeline's layout when the compile has one, else the default
     * one, unless GLSL ES bindings stand in for it. */
    cmpbepp_spirv_addr st{shader, nullptr, 0, 0, 0, 0, 0, 0};
    if (!options->essl_on_spirv) {
        st.pipeline_layout = shader->spirv_state && shader->spirv_state->resource_layout;
        st.layout = st.pipeline_layout ? shader->spirv_state->resource_layout->cmpbe_layout : cmpbepp_default_layout;
    }

    if (!cmpbepp_place_uniform_blocks(&st, m))
        return 0;
    cmpbep_ptrset io[2];
    cmpbep_ptrset_init(&io[0], ctx->scratch_arena);
    cmpbep_ptrset_init(&io[1], ctx->scratch_arena);
    for (cmpbep_function_cell *fc = m->functions; fc; fc = fc->next) {
        cmpbep_block_iter blocks;
        if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, fc->function, &blocks))
            return 0;
        while (cmpbep_block *b = cmpbep_block_iter_next(&blocks)) {
            cmpbep_node_iter nodes;
            if (!cmpbep_block_nodes_iter_init(ctx->scratch_arena, b, &nodes))
                return 0;
            while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes))
                if (!cmpbepp_visit(&st, n, io, hw59))
                    return 0;
        }
        cmpbep_ir_verify_step(fc->function, "spirv_addr_alloc");
    }

    if (!cmpbep_builtin_uniforms_size(shader, cmpbepp_count(st.slot_end), cmpbepp_count(st.texture_end), 0,
                                      cmpbepp_count(st.storage_image_end)))
        return 0;
    cmpbepp_place_io(&st, m, io, hw59, options->essl_on_spirv != 0);
    for (cmpbep_ptrset &set : io) {
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, &set);
        while (cmpbep_symbol *s = static_cast<cmpbep_symbol *>(cmpbep_ptrset_iter_next(&it)))
            s->flags &= ~CMPBEP_SYMBOL_USED;
    }
    if (!cmpbep_meta_set_int(m->metadata, "spirv.used_sets", st.used_sets))
        return 0;

    cmpbep_addr_context alloc;
    cmpbep_addr_context_init(&alloc, shader, ctx->scratch_arena);
    if (!cmpbep_addr_collect(&alloc))
        return 0;
    if (cmpbep_shader_kind(shader) == CMPBEP_STAGE_VERTEX) {
        cmpbep_symbol *non_rmu = cmpbep_module_get_builtin(shader, cmpbepp_non_rmu_buffer);
        if (!non_rmu || !cmpbep_addr_classify_symbol(&alloc, non_rmu))
            return 0;
    }
    return cmpbep_addr_assign_all(&alloc, 1, 0, 1);
}
