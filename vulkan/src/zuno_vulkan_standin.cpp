/* Stand-ins for the recording layer's side of the Vulkan boundary, listed in
 * vulkan/zuno_vulkan_standins.def. Until the component named above each
 * group is built, an init stores what it is given, a sizing function asks
 * for nothing, a writer writes nothing and a query answers "none". */
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_boundary.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

/* ---- Replaced by the per-stage resource tables --------------------------- */


/* ---- Replaced by the attribute and varying tables ------------------------ */

int vkp_xfb_capture_emit(vkp_varying_table *table, vkp_job_builder *builder, vkp_draw_state *draw,
                         void *capture_output, void *output_tables, uint32_t shifted)
{
    return VKP_OK;
}

