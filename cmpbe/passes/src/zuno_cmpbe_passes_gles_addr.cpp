/* gles_addr_alloc: every symbol a GLSL ES stage uses gets its address
 * before the LLVM bridge. Storage buffers take consecutive slots and their
 * address nodes become those slot numbers; the texture and image counts
 * met size the built-in tables that describe them; the allocator of the
 * IR core places everything else, vertex inputs by location. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* The built-in uniforms the stages need placed. */
enum : uint32_t {
    cmpbepp_non_rmu_buffer = 8,
    cmpbepp_viewport_transform = 23,
    cmpbepp_frag_coord_offset = 29,
};

struct cmpbepp_gles_addr {
    cmpbep_shader *shader;
    uint64_t slots;         /* next free storage-buffer slot */
    uint64_t texture_total; /* sizes of the sampler symbols met */
    int images;             /* an image address was met */
};

/* The storage buffer's slot: its own when it has one, else the next
 * free ones (an array of buffers takes one slot per element). */
int64_t cmpbepp_ssbo_slot(cmpbepp_gles_addr *st, cmpbep_symbol *s)
{
    if (s->address == -1) {
        s->address = (int64_t)st->slots;
        const uint32_t count = cmpbep_symbol_array_count(s);
        st->slots += count ? count : 1;
    }
    return s->address;
}

int cmpbepp_visit_addr_of(cmpbepp_gles_addr *st, cmpbep_node *n)
{
    cmpbep_symbol *s = static_cast<cmpbep_symbol *>(n->attrs.symbol);
    if (!s)
        return 1;
    switch (cmpbep_type_address_space(n->type)) {
    case CMPBEP_AS_SSBO: {
        const int64_t slot = cmpbepp_ssbo_slot(st, s);
        cmpbep_node *k =
            cmpbep_node_new_const_int(st->shader, n->block, slot, 1, cmpbep_type_element_size_code(n->type));
        if (!k)
            return 0;
        /* The address node stays for the dead-code sweep. */
        cmpbep_node_replace_uses(n, k);
        break;
    }
    case CMPBEP_AS_SAMPLER:
        if (!(s->flags & CMPBEP_SYMBOL_COUNTED))
            st->texture_total += s->size;
        break;
    case CMPBEP_AS_IMAGE: st->images = 1; break;
    default: break;
    }
    s->flags |= CMPBEP_SYMBOL_COUNTED;
    return 1;
}

/* The built-in `id`, added to the allocation's sets under paged uniforms
 * (where built-ins have fixed places). 0 when it cannot be made. */
int cmpbepp_builtin_for_stage(cmpbep_addr_context *alloc, uint32_t id, int paged)
{
    cmpbep_symbol *s = cmpbep_module_get_builtin(alloc->shader, id);
    return s && (!paged || cmpbep_addr_classify_symbol(alloc, s));
}

} // namespace

int cmpbep_run_gles_addr_alloc(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    const int paged = options->paged_uniforms != 0;
    cmpbep_addr_context alloc;
    cmpbep_addr_context_init(&alloc, shader, ctx->scratch_arena);

    cmpbepp_gles_addr st{shader, 0, 0, 0};
    for (cmpbep_function_cell *fc = ctx->module->functions; fc; fc = fc->next) {
        cmpbep_block_iter blocks;
        if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, fc->function, &blocks))
            return 0;
        int changed = 0;
        while (cmpbep_block *b = cmpbep_block_iter_next(&blocks)) {
            /* A snapshot: the slot constants join the block during the walk. */
            cmpbep_node_iter nodes;
            if (!cmpbep_block_nodes_iter_init(ctx->scratch_arena, b, &nodes))
                return 0;
            while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes)) {
                if (n->op != CMPBE_OP_ADDR_OF)
                    continue;
                if (!cmpbepp_visit_addr_of(&st, n))
                    return 0;
                changed = 1;
            }
        }
        if (changed)
            cmpbep_ir_verify_step(fc->function, "gles_addr_alloc");
    }

    if (!cmpbep_builtin_uniforms_size(shader, (uint32_t)st.slots, (uint32_t)st.texture_total,
                                      (uint32_t)st.texture_total, st.images ? 8u : 0u))
        return 0;
    if (!cmpbep_addr_collect(&alloc))
        return 0;

    cmpbep_ptrset *inputs = &alloc.sets[CMPBEP_AS_ATTRIBUTE_PRIMARY];
    switch (cmpbep_shader_kind(shader)) {
    case CMPBEP_STAGE_VERTEX:
        if (!cmpbepp_builtin_for_stage(&alloc, cmpbepp_non_rmu_buffer, paged) ||
            !cmpbepp_builtin_for_stage(&alloc, cmpbepp_viewport_transform, paged))
            return 0;
        cmpbep_addr_assign_locations(0, inputs, options->attribute_bindings);
        break;
    case CMPBEP_STAGE_FRAGMENT:
        if (shader->source_language == CMPBEP_BACKEND_GLES &&
            !cmpbepp_builtin_for_stage(&alloc, cmpbepp_frag_coord_offset, paged))
            return 0;
        cmpbep_addr_assign_set(0, inputs, nullptr);
        break;
    default: cmpbep_addr_assign_set(0, inputs, nullptr); break;
    }
    return cmpbep_addr_assign_all(&alloc, paged, 0, paged);
}
