/* Compiles the meta interface header on its own. */
#include "vulkan/meta/vkp_meta_iface.h"
