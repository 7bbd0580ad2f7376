/* Stand-ins for the meta side of the Vulkan boundary, listed in
 * vulkan/zuno_vulkan_standins.def. Until the component named above each
 * group is built, an init stores what it is given and leaves its requests
 * empty, a sizing function asks for nothing, a recording function writes
 * nothing and a query answers "none". */
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_priv.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

/* ---- Replaced by the pilot pass ------------------------------------------ */

void vkp_recorder_meta_init(vkp_command_recorder *recorder, vkp_meta_device_state *meta) {}
void vkp_recorder_meta_reset(vkp_command_recorder *recorder) {}
void vkp_pilot_pass_patch_thread_storage(vkp_pilot_pass *pass, vkp_job_builder *builder) {}



