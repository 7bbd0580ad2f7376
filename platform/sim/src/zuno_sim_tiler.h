/* Tiler jobs (zuno_sim_tiler.cpp): primitive assembly, culling and binning
 * into the primitive lists of tiler contexts, which the next fragment job
 * of the context consumes. */
#ifndef ZUNO_SIM_TILER_H
#define ZUNO_SIM_TILER_H

#include <stdint.h>

#include <map>
#include <vector>

#include "platform/sim/zuno_sim.h"

/* One primitive in a context's list: its kind (1 point, 2 line, 3
 * triangle), vertex slots and window positions (x, y, depth, 1 / w), the
 * fragment side's draw descriptor, and whether it faces front. */
struct simp_primitive {
    zuno_sim_primitive p;
    uint64_t draw;
};

/* The primitive lists of a device's tiler contexts, by context address. */
struct simp_tiler_lists {
    std::map<uint64_t, std::vector<simp_primitive>> lists;
    size_t total = 0; /* primitives in all lists */
};

struct simp_file;
/* Runs a tiler job: SIMP_COMPUTE_DONE (its primitives appended to its
 * context's list), _UNMODELLED (nothing appended; the reason in *reason)
 * or _FAULT. */
uint32_t simp_tiler_run(simp_file *f, uint64_t job, uint32_t *reason);
/* Takes the context's list (empty when it has none). */
std::vector<simp_primitive> simp_tiler_take(simp_file *f, uint64_t context);
void simp_tiler_forget(simp_file *f);

#endif
