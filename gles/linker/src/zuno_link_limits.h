/* Resource limits of a linked program and the type counts they use. */
#ifndef ZUNO_LINK_LIMITS_H
#define ZUNO_LINK_LIMITS_H

#include "gles/linker/src/zuno_link_program.h"

/* Components (a vec3 is 3, a matrix columns x rows) and vectors (a matrix
 * its columns) of a type; arrays multiply, aggregates sum. */
uint64_t link_type_component_count(const link_symbol *symbol);
uint64_t link_type_vector_count(const link_symbol *symbol);

/* Every group of limits, one line per exceeded limit: 0 or 3. */
int link_check_resource_limits(const link_program *program, const link_limits *limits, link_log *log,
                               uint32_t language);
int link_check_uniform_locations(const link_program *program, const link_program_list *list,
                                 const link_location_map *map, const link_limits *limits, link_log *log);
int link_check_interface_limits(const link_program *program, const link_program_pair *pair, uint32_t producer,
                                uint32_t consumer, const link_limits *limits, link_log *log, uint32_t language);

#endif
