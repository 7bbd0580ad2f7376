/* The tessellation pattern tables, made once per common context by the
 * first tessellated draw of any of its contexts. Their contents are the
 * connectivity the Vulkan tessellation passes read as well, written by the
 * one generator both APIs share; this file gives them GL's storage (two
 * linear buffers kept by the common context) and its failure rules. The
 * generator bounds every pattern by its record: a pattern whose strips
 * would outgrow its 252 bytes, or whose triangle count would not fit the
 * count byte, fails the build instead of overwriting the next record. */
#include "gles/src/zuno_gles_tess_patterns.h"

#include <string.h>

#include "gles/src/zuno_gles_priv.h"
#include "vulkan/meta/vkp_meta_iface.h"

static_assert(GLES_TESS_TABLE_B_BYTES == VKP_TESS_CONNECTIVITY_BYTES, "table B is the connectivity table");
static_assert(GLES_TESS_TABLE_A_BYTES == VKP_TESS_LENGTH_BYTES, "table A is the length table");
static_assert(VKP_TESS_MAX_STRIP_BYTES + 1 < 256 - 4, "a record holds its strips and the final 255");
static_assert(VKP_TESS_MAX_TRIANGLES <= 255, "a triangle count fits its byte");

uint32_t glesp_tess_pattern_builds;
uint32_t glesp_tess_pattern_fail_step;

namespace {

/* Buffer usage and alignment of both tables. */
constexpr uint32_t TABLE_USAGE = 7;
constexpr uint32_t TABLE_ALIGN_LOG2 = 6;

bool fails(uint32_t step)
{
    if (glesp_tess_pattern_fail_step != step)
        return false;
    glesp_tess_pattern_fail_step = 0;
    return true;
}

cobj_surface_mapping *map_table(cobj_surface_template *table, uint64_t size)
{
    cobj_surface_instance *instance = cobj_surface_template_get_instance(table);
    cobj_surface_mapping *m = nullptr;
    if (instance && !fails(3) && cobj_surface_map(&m, instance, &instance->planes[0].memory, 0, size) != 0)
        m = nullptr;
    if (instance)
        cobj_surface_instance_release(instance);
    return m;
}

/* Both tables filled, or false with nothing made. */
bool build(cctx_context *cctx, cobj_surface_template *tables[2])
{
    ++glesp_tess_pattern_builds;
    static const uint64_t sizes[2] = { GLES_TESS_TABLE_A_BYTES, GLES_TESS_TABLE_B_BYTES };
    cobj_surface_template *made[2] = {};
    cobj_surface_mapping *maps[2] = {};
    bool ok = true;
    for (uint32_t t = 0; t < 2 && ok; ++t) {
        made[t] = fails(1 + t) ? nullptr : cobj_buffer_template_create(cctx, TABLE_USAGE, sizes[t], TABLE_ALIGN_LOG2);
        maps[t] = made[t] ? map_table(made[t], sizes[t]) : nullptr;
        ok = maps[t] != nullptr;
    }
    if (ok) {
        uint8_t *a = static_cast<uint8_t *>(maps[0]->mapping.cpu), *b = static_cast<uint8_t *>(maps[1]->mapping.cpu);
        /* Positions no pattern writes read as empty. */
        memset(a, 0, GLES_TESS_TABLE_A_BYTES);
        memset(b, 0, GLES_TESS_TABLE_B_BYTES);
        ok = !fails(4) && vkp_tess_tables_generate(b, a) == 0;
    }
    for (uint32_t t = 0; t < 2; ++t) {
        if (maps[t]) {
            cobj_surface_mapping_mark_written(maps[t]);
            cobj_surface_unmap(maps[t]);
        }
        if (!ok && made[t]) {
            cobj_surface_template_release(made[t]);
            made[t] = nullptr;
        }
        tables[t] = made[t];
    }
    return ok;
}

} // namespace

int gles_tess_patterns_get(gles_context *ctx, cobj_surface_template **a, cobj_surface_template **b)
{
    gles_cctx_state *g = &ctx->cctx->gles;
    pthread_mutex_lock(&g->mutex);
    const bool ok = g->tess_patterns[0] || build(ctx->cctx, g->tess_patterns);
    *a = g->tess_patterns[0];
    *b = g->tess_patterns[1];
    pthread_mutex_unlock(&g->mutex);
    if (!ok)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
    return ok;
}
