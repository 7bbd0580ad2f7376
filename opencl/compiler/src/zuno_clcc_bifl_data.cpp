/* The embedded builtin library. Until the build makes one there is none:
 * reading it fails and a build that needs it reports the library
 * unavailable. */
#include "opencl/compiler/zuno_clcc_bifl.h"

bifl_library_entry bifl_embedded_library()
{
    return { 1, nullptr, 0 };
}
