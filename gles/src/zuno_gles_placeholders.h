/* The operations that are not built yet (zuno_gles_placeholders.def) and the
 * trace their stand-ins leave on the calling thread. */
#ifndef ZUNO_GLES_PLACEHOLDERS_H
#define ZUNO_GLES_PLACEHOLDERS_H

#include <stdint.h>

/* Number of stand-ins left, and the name of stand-in `index`. */
uint32_t glesp_placeholder_count(void);
const char *glesp_placeholder_name(uint32_t index);

/* The name of the last stand-in reached on this thread (null for none since
 * the last reset) and how many were reached. */
const char *glesp_placeholder_last_reached(void);
uint32_t glesp_placeholder_reached_count(void);
void glesp_placeholder_reset_trace(void);

#endif
