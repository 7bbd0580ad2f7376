/* Compiles the GPU record header on its own. */
#include "vulkan/meta/vkp_meta_gpu.h"
