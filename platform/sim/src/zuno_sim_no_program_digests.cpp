/* The digest table of build-time tools that run the simulator (cmpbetool):
 * they are built before the library's programs are compiled, so they know
 * none and run every compiled program's code. */
#include "platform/sim/zuno_sim.h"

const zuno_sim_program_digest zuno_sim_program_digests[] = {
    { ZUNO_SIM_NO_PROGRAM, 0u, 0u },
};
