/* The hand-over to the back end: what cmpbep_backend_compile decides and
 * keeps, open to the bridge's tests.
 *
 * Lock order: the option lock (shared by every compile, exclusive for the
 * first compile's set-up and for a compile that brings its own back-end
 * options), then one kind slot's mutex. */
#ifndef ZUNO_CMPBE_LLVM_BACKEND_PRIV_H
#define ZUNO_CMPBE_LLVM_BACKEND_PRIV_H

#include <stdint.h>

#include <string>
#include <vector>

#include <llvm/Support/raw_ostream.h>

#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/zuno_cmpbe_support.h"

namespace llvm {
class Module;
}

#define CMPBEP_BACKEND_KINDS 15u
#define CMPBEP_BACKEND_SETUPS 6u

/* The pipeline kind (1 to 15) of a stage kind (CMPBEP_STAGE_*), source
 * kind (CMPBEP_BACKEND_*) and the descriptor's fixed_function. */
uint32_t cmpbep_backend_pipeline_kind(uint32_t stage_kind, uint32_t source_kind, uint32_t fixed_function);
/* 0, 1, or 2 for every other optimisation level. */
uint32_t cmpbep_backend_level_index(uint32_t optimization_level);
/* Set for a blend stage and for a first stage record in ESSL 1.00; clear
 * without a module record or stage. */
bool cmpbep_backend_suppress_flag(const llvm::Module &module);
/* The set-up slot of a (suppress flag, level index) pair. */
inline uint32_t cmpbep_backend_setup_index(bool suppress, uint32_t level_index)
{
    return (suppress ? 0u : 3u) + level_index;
}
/* Whether the set-up of (kind, slot) has been built, for the GPU named
 * `gpu` (any GPU when null); for tests. */
bool cmpbep_backend_setup_built(uint32_t kind, uint32_t setup_index, const char *gpu = nullptr);

/* An LLVM output stream over a word stream: appended bytes go in order,
 * a positional write patches bytes already there, and its position is
 * the bytes the target holds. Without a target writes are lost and mark
 * the stream failed. */
class cmpbep_backend_output_stream final : public llvm::raw_pwrite_stream {
    cmpbep_bitstream *target = nullptr;
    bool failed = false;

    void write_impl(const char *data, size_t size) override;
    void pwrite_impl(const char *data, size_t size, uint64_t offset) override;
    uint64_t current_pos() const override;

public:
    cmpbep_backend_output_stream() : raw_pwrite_stream(false) {}
    ~cmpbep_backend_output_stream() override { flush(); }
    /* Writes out what is buffered, then switches to `stream` (may be null). */
    void set_target(cmpbep_bitstream *stream);
    /* Whether a write was lost (no target, growth or patch refused) since
     * the last set_target. */
    bool has_failed() const { return failed; }
};

/* The units that bound a path of A, L and T tuples on `hw_rev` ("A",
 * "A/T", "L/T", ...) into `buffer` of at least 8 zeroed bytes. */
void cmpbep_stats_bound_units(uint32_t hw_rev, char *buffer, float a, float l, float t);
/* The printed report of one statistics record (the Part's text), into
 * `out`. Path counts of -1 print as unknown. */
void cmpbep_stats_format(const cmpbe_stage_statistics &record, const char *entry_point, uint32_t hw_rev,
                         std::string &out);
/* Fills up to `capacity` records from the module's
 * "kestrin.static.alt.cycle.count"; the number of entry points seen (-1
 * without the metadata). */
int64_t cmpbep_stats_fill(const llvm::Module &module, cmpbe_stage_statistics *records, uint64_t capacity,
                          std::vector<std::string> *names);

/* For the hand-over's benchmark: when set, a compile builds and caches its
 * set-up as usual but calls `run` instead of running the pipeline, so the
 * hand-over's own cost can be timed. Null (the default) restores the real
 * run. */
typedef void (*cmpbep_backend_run_fn)(llvm::Module &module);
void cmpbep_backend_set_pipeline_run(cmpbep_backend_run_fn run);

/* Runs only the IR stage of the pipeline the hand-over builds for the
 * shader's LLVM module (a fresh pipeline, no code generation, nothing
 * cached): 1, or 0 with the error diagnostics in `errors`. For review
 * tools and tests while the machine stage cannot finish a compile. */
int cmpbep_backend_run_ir_stage(cmpbep_shader *shader, std::string &errors);

#endif
