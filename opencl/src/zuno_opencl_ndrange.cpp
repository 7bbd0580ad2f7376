/* How an NDRange becomes GPU compute jobs: the default local size, the
 * split into sub-ranges of uniform work-groups, the packing of work-group
 * sizes and counts into each job's invocation fields (and the cutting of
 * ranges whose counts do not fit 32 bits), the task split and thread-group
 * exponent, the work-item built-in values, the thread-limit hint and the
 * work-group local storage the NDRange needs. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "cutils/math/zuno_cutils_math.h"
#include "gles/zuno_gles_binary.h"
#include "opencl/src/zuno_opencl_dispatch_priv.h"

namespace {

/* ceil(log2 v), 0 for v <= 1. */
uint32_t zclp_bits(uint64_t v)
{
    // The result is the width needed to store v - 1: 5 gives 3 because 4 is 100 in binary, and 8
    // also gives 3. The early return also keeps v - 1 from being 0, for which __builtin_clzll has
    // no defined result.
    return v <= 1 ? 0u : 64u - (uint32_t)__builtin_clzll(v - 1);
}

uint64_t zclp_largest_pow2_at_most(uint64_t m)
{
    // 20 has bit length 5 and gives 16; 0 is handled apart because it would make the shift count
    // negative or huge.
    return m ? (uint64_t)1 << (zcl_bit_length(m) - 1) : 0;
}

/* Threads a shader core runs at once, and the divisor of the thread-group
 * exponent (the GPU's task granularity; 1 when the GPU does not say). */
uint32_t zclp_threads_per_core(cctx_context *ctx)
{
    return ctx->base.gpu_props.prop_16;
}
uint32_t zclp_task_divisor(cctx_context *ctx)
{
    // zclp_task_split divides by this value, so it must not be 0.
    return ctx->base.gpu_props.prop_22 ? ctx->base.gpu_props.prop_22 : 1;
}

// Once zclp_split has finished, global is a whole number of groups of size local, and local may be
// smaller than the NDRange's own local size at the far edges.
struct zclp_subrange {
    uint64_t global[3];
    uint64_t local[3];
    uint64_t offset[3]; /* work-items from the NDRange's offset */
};

} // namespace

/* ---- Default local size ---- */

void zcl_default_local_size(uint64_t local[3], const uint64_t *global, uint32_t work_dim, uint64_t budget)
{
    // Dimensions past work_dim, and those with a global size of 0, keep this 1, so the product of
    // the three stays meaningful.
    local[0] = local[1] = local[2] = 1;
    uint64_t product = 1, remaining = budget;
    // First choice is a power of two that divides the global size and fits what is left of the
    // budget. With a budget of 64, global 100 tries 64, 32, 16 and 8 and settles on 4; global 6 x
    // 10 gives 2 x 2.
    for (uint32_t i = 0; i < work_dim; ++i) {
        const uint64_t g = global[i];
        const uint64_t m = g < remaining ? g : remaining;
        if (g && (g & (g - 1)) == 0) {
            local[i] = zclp_largest_pow2_at_most(m);
        } else if (m != 0) {
            uint64_t p = zclp_largest_pow2_at_most(m);
            while (p > 1 && g % p != 0)
                p >>= 1;
            local[i] = p;
        }
        product *= local[i] ? local[i] : 1;
        // Four work-items are enough, and the dimensions not yet visited stay at 1: a global size
        // of 8 x 8 ends as 8 x 1, not 8 x 8.
        if (product > 3)
            return;
        remaining = local[i] ? remaining / local[i] : remaining;
    }
    local[0] = local[1] = local[2] = 1;
    for (uint32_t i = 0; i < work_dim; ++i) {
        const uint64_t m = global[i] < budget ? global[i] : budget;
        if (global[i] % 4 == 0 && m > 3) {
            local[i] = 4;
            return;
        }
    }
    remaining = budget;
    product = 1;
    // The last choice takes divisors that need not be powers of two. Global 9 x 15 with budget 64
    // takes 9, leaving 64 / 9 = 7, and then 5, the largest divisor of 15 up to 7. A global size of
    // 67, a prime above the budget, finds no divisor and keeps 1.
    for (uint32_t k = 0; k < work_dim; ++k) {
        const uint64_t m = global[k] < remaining ? global[k] : remaining;
        if (m <= 1)
            continue;
        for (uint64_t d = m; d >= 2; --d)
            if (global[k] % d == 0) {
                local[k] = d;
                product *= d;
                remaining /= d;
                break;
            }
        // Here the search ends at 14 work-items or more, so 15 x 9 stops at 15 x 1.
        if (product >= 14)
            return;
    }
}

void zcl_ndrange_complete(const zcl_ndrange *source, zcl_ndrange *destination)
{
    *destination = *source;
    // A zero in the first dimension alone means that no local size was given; the other two are
    // not looked at.
    if (source->local[0] == 0)
        zcl_default_local_size(destination->local, destination->global, destination->work_dim, 64);
}

/* ---- Jobs ---- */

namespace {

/* Invocation fields of one job: work-group size and counts. */
void zclp_pack(uint8_t *job, const uint64_t local[3], const uint64_t count[3])
{
    // Each name is the bit at which the next field starts: a for size y, l for size z, h for count
    // x, g for count y and f for count z. Fields have just the width their value needs, so the
    // starts must be stored in the job along with the word.
    const uint32_t a = zclp_bits(local[0]);
    const uint32_t l = a + zclp_bits(local[1]);
    const uint32_t h = l + zclp_bits(local[2]);
    const uint32_t g = h + zclp_bits(count[0]);
    const uint32_t f = g + zclp_bits(count[1]);
    // Sizes and counts are stored minus one and must therefore be at least 1. Local 4 x 4 x 1 with
    // counts 10 x 3 x 1 gives starts 2, 4, 4, 8, 10 and the word 3 | 3 << 2 | 9 << 4 | 2 << 8 =
    // 0x29F. The operands are 64 bits wide, so a start of 32 is still a valid shift; zclp_plan_of
    // picks counts that keep the word within 32 bits.
    const uint64_t word = (local[0] - 1) | (local[1] - 1) << a | (local[2] - 1) << l | (count[0] - 1) << h |
                          (count[1] - 1) << g | (count[2] - 1) << f;
    zcl_put32(job + 32, (uint32_t)word);
    zcl_put16(job + 36, (uint16_t)((a & 0x1F) | (l & 0x1F) << 5 | (h & 0x3F) << 10));
    // The upper four bits are left 0 here; zclp_task_split puts its split there.
    zcl_put16(job + 38, (uint16_t)((g & 0x3F) | (f & 0x3F) << 6));
    const uint32_t top = f + zclp_bits(count[2]);
    // Only the top six bits change, the lower 26 belong to other state. zclp_task_split later
    // replaces this value with the thread-group exponent.
    zcl_put32(job + 40, (zcl_get32(job + 40) & 0x03FFFFFFu) | (top & 0x3Fu) << 26);
}

/* The task split (largest n up to the work-group-x start whose tasks fit
 * the kernel's threads) and the thread-group exponent. */
void zclp_task_split(uint8_t *job, uint32_t max_threads, uint32_t threads_per_core, uint32_t divisor)
{
    // Reads back the start of the count x field, so zclp_pack must have run on this job first.
    const uint32_t h = (zcl_get16(job + 36) >> 10) & 0x3F;
    // The loop decrements before it tries a value, so the first n tried is h, capped at 15 to fit
    // the four-bit field.
    uint32_t n = (h + 1) > 15 ? 16 : h + 1;
    uint64_t task = 0;
    do {
        --n;
        // The candidate has to be in the job before the extent is computed, since
        // cutils_extent_from_small_split takes the job as its input. The split that ends the loop
        // is thus already stored.
        zcl_put16(job + 38, (uint16_t)((zcl_get16(job + 38) & 0x0FFF) | (n & 0xF) << 12));
        cutils_extent extent;
        cutils_extent_from_small_split(job, &extent);
        task = extent.x * extent.y * extent.z;
    } while (task > max_threads && n > 0);
    const uint64_t per_task = task ? task : 1;
    // Counts the tasks needed to reach threads_per_core / divisor threads, rounded up. With 1024
    // threads, divisor 4, tasks of 16 and n = 4, d is 256 / 16 = 16 and the exponent is 4 + 4 = 8.
    const uint64_t d = ((uint64_t)threads_per_core / divisor + per_task - 1) / per_task;
    const uint32_t exponent = n + zclp_bits(d);
    zcl_put32(job + 40, (zcl_get32(job + 40) & 0x03FFFFFFu) | (exponent & 0x3Fu) << 26);
}

struct zclp_vector {
    uint64_t v[4];
};

// Fills ten rows and writes them to the bindings that follow the kernel's arguments. The row index
// fixes the binding, so the order here must not change on its own.
void zclp_write_builtins(zcl_dispatch_state *state, zcl_job_block *block, const zcl_ndrange &range,
                         const zclp_subrange &sub, const uint64_t job_offset[3])
{
    const zcl_device_kernel *dk = state->dk;
    zclp_vector rows[10] = {};
    for (uint32_t d = 0; d < 3; ++d) {
        rows[0].v[d] = range.offset[d] + job_offset[d];
        // Divides by the NDRange's local size, not the sub-range's, so group numbers run on into
        // the edges: global 10 with local 4 has its edge at offset 8, which is group 2.
        rows[1].v[d] = range.local[d] ? job_offset[d] / range.local[d] : 0;
        rows[2].v[d] = range.offset[d];
        rows[3].v[d] = range.global[d];
        // Row 4 is the group size this job really has, row 5 the size the NDRange asked for; they
        // differ only in edge sub-ranges.
        rows[4].v[d] = sub.local[d];
        rows[5].v[d] = range.local[d];
        // Rounded up so that a partial group at the edge counts: (10 + 3) / 4 = 3.
        rows[6].v[d] = range.local[d] ? (range.global[d] + range.local[d] - 1) / range.local[d] : 0;
    }
    rows[3].v[3] = rows[4].v[3] = rows[5].v[3] = rows[6].v[3] = 1;
    rows[7].v[0] = range.work_dim;
    rows[8].v[0] = dk->local_total;
    rows[9].v[0] = (dk->private_memory & 0x0FFFFFFFu) * 16;
    for (uint32_t b = 0; b < 10; ++b)
        zcl_binding_row_write(state->bindings, state->bindings->arg_count + b, block, rows[b].v, sizeof(rows[b].v));
}

/* The sub-ranges of uniform work-groups (at most 8). */
uint32_t zclp_split(const zcl_ndrange &range, zclp_subrange subs[8])
{
    uint32_t count = 1;
    for (uint32_t d = 0; d < 3; ++d) {
        subs[0].global[d] = range.global[d];
        subs[0].local[d] = range.local[d];
        subs[0].offset[d] = 0;
    }
    // The list grows while it is walked, so a piece split off in x is itself checked in y and z.
    // Global 10 x 6 with local 4 x 4 gives 8 x 4, 2 x 4, 8 x 2 and 2 x 2. A cut dimension leaves
    // no remainder in either piece, so three dimensions give at most 2 * 2 * 2 = 8 pieces.
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t d = 0; d < 3; ++d) {
            zclp_subrange &sub = subs[i];
            const uint64_t q = sub.local[d] ? sub.global[d] % sub.local[d] : 0;
            if (!q || count == 8)
                continue;
            zclp_subrange copy = sub;
            copy.global[d] = q;
            copy.local[d] = q;
            // Uses the global size before the next line but one shrinks it: 0 + 10 - 2 = 8, where
            // the remainder begins.
            copy.offset[d] = sub.offset[d] + sub.global[d] - q;
            sub.global[d] -= q;
            subs[count++] = copy;
        }
    return count;
}

/* One job of a sub-range: counts and work-item offset. */
struct zclp_job {
    uint64_t count[3];
    uint64_t offset[3];
};

/* How a sub-range's work-groups are issued: per dimension the count and
 * the work-groups per job (the cut dimension in chunks, later ones one at
 * a time), and the odometer's order, fastest first. */
struct zclp_plan {
    uint64_t count[3];
    uint64_t chunk[3];
    uint32_t order[3];
};

zclp_plan zclp_plan_of(const zclp_subrange &sub)
{
    zclp_plan plan;
    uint32_t count_bits[3];
    uint32_t L = 0, M = 0;
    for (uint32_t d = 0; d < 3; ++d) {
        plan.count[d] = sub.local[d] ? sub.global[d] / sub.local[d] : 1;
        plan.chunk[d] = plan.count[d];
        plan.order[d] = 2 - d;
        count_bits[d] = zclp_bits(plan.count[d]);
        L += zclp_bits(sub.local[d]);
        M += count_bits[d];
    }
    // Everything fits one job, whose chunks are the whole counts; the order then has no effect, as
    // the odometer wraps at once.
    if (L + M <= 32)
        return plan;
    // The sizes take L bits of the word and the counts share the rest. With L = 6 and counts 2^20
    // x 2^10 x 4, the budget is 26: x takes 20, y is cut into chunks of 2^6 = 64, and z goes one
    // at a time, which makes 1 * 16 * 4 = 64 jobs.
    const uint32_t budget = L < 32 ? 32 - L : 0;
    uint32_t taken = 0;
    int32_t cut = -1;
    for (uint32_t d = 0; d < 3; ++d) {
        if (cut >= 0) {
            plan.chunk[d] = 1;
        } else if (count_bits[d] <= budget - taken) {
            taken += count_bits[d];
        } else {
            plan.chunk[d] = (uint64_t)1 << (budget - taken);
            cut = (int32_t)d;
        }
    }
    /* The dimensions after the cut advance like an odometer, the one right
     * after the cut fastest; the cut one after them. */
    uint32_t n = 0;
    for (int32_t d = cut + 1; d < 3; ++d)
        plan.order[n++] = (uint32_t)d;
    for (int32_t d = cut; d >= 0; --d)
        plan.order[n++] = (uint32_t)d;
    return plan;
}

} // namespace

// Walks the same split and plan as zcl_dispatch_prepare_jobs without making a job. The total
// saturates at UINT64_MAX, so a huge range compares as too many and does not wrap to a small
// number.
uint64_t zcl_ndrange_job_count(const zcl_ndrange *range)
{
    zclp_subrange subs[8];
    const uint32_t sub_count = zclp_split(*range, subs);
    uint64_t total = 0;
    for (uint32_t s = 0; s < sub_count; ++s) {
        const zclp_plan plan = zclp_plan_of(subs[s]);
        uint64_t jobs = 1;
        for (uint32_t d = 0; d < 3; ++d) {
            const uint64_t chunks = plan.chunk[d] ? (plan.count[d] + plan.chunk[d] - 1) / plan.chunk[d] : 1;
            if (chunks && jobs > UINT64_MAX / chunks)
                return UINT64_MAX;
            jobs *= chunks ? chunks : 1;
        }
        if (total > UINT64_MAX - jobs)
            return UINT64_MAX;
        total += jobs;
    }
    return total;
}

uint32_t zcl_dispatch_prepare_jobs(zcl_dispatch_state *state, const zcl_ndrange *range_in)
{
    zcl_dispatch_free_extra_jobs(state);
    const zcl_ndrange &range = *range_in;
    /* Every job is a GPU allocation: the count is bounded before any. */
    if (zcl_ndrange_job_count(range_in) > ZCL_NDRANGE_MAX_JOBS)
        return ZCL_ERR_OUT_OF_RESOURCES;
    zcl_device_kernel *dk = state->dk;
    cctx_context *ctx = dk->cctx;
    const uint32_t threads_per_core = zclp_threads_per_core(ctx);
    const uint32_t divisor = zclp_task_divisor(ctx);
    const uint32_t max_threads = dk->max_threads ? dk->max_threads : 1;

    zclp_subrange subs[8];
    const uint32_t sub_count = zclp_split(range, subs);
    // Declared outside the sub-range loop so that the jobs of all sub-ranges form one chain,
    // starting with the embedded state->first.
    zcl_job_block *job = nullptr;
    for (uint32_t s = 0; s < sub_count; ++s) {
        const zclp_subrange &sub = subs[s];
        const zclp_plan plan = zclp_plan_of(sub);
        const uint64_t *count = plan.count, *chunk = plan.chunk;
        const uint32_t *order = plan.order;
        /* Odometer over the chunks, x slowest among the cut dimensions:
         * the dimension right after the cut runs fastest. */
        uint64_t issued[3] = { 0, 0, 0 };
        for (;;) {
            zclp_job one;
            for (uint32_t d = 0; d < 3; ++d) {
                const uint64_t left = count[d] - issued[d];
                // The last chunk takes what is left: a count of 100 in chunks of 64 is issued as
                // 64 and then 36.
                one.count[d] = chunk[d] < left ? chunk[d] : left;
                one.offset[d] = sub.offset[d] + sub.local[d] * issued[d];
            }
            if (!job) {
                job = &state->first;
            } else {
                zcl_job_block *next = nullptr;
                const uint32_t status = zcl_dispatch_add_job(state, job, &next);
                if (status != ZCL_OK) {
                    // Drops the extra jobs added so far, so a failure leaves no partial chain
                    // behind.
                    zcl_dispatch_free_extra_jobs(state);
                    return status;
                }
                job = next;
            }
            uint8_t *cpu = job->block.cpu;
            // The packing comes first because the task split reads its field starts and then
            // overwrites bits it wrote.
            zclp_pack(cpu, sub.local, one.count);
            zclp_task_split(cpu, max_threads, threads_per_core, divisor);
            zclp_write_builtins(state, job, range, sub, one.offset);
            /* Advance the odometer. */
            int32_t d = 0;
            for (; d < 3; ++d) {
                const uint32_t axis = order[d];
                // Advances the fastest axis; an axis that reaches its count goes back to 0 and
                // carries into the next. When all three wrap, d ends at 3 and the sub-range is
                // done.
                issued[axis] += one.count[axis];
                if (issued[axis] < count[axis])
                    break;
                issued[axis] = 0;
            }
            if (d == 3)
                break;
        }
    }

    /* The thread-limit hint. */
    const gles_binary_shader *compiled = dk->compiled;
    if (compiled->has_thread_limit) {
        const int64_t R = compiled->thread_limit;
        const int64_t e = (int64_t)(range.local[0] * range.local[1] * range.local[2]);
        const int64_t D = threads_per_core;
        int64_t A = D;
        if (e <= R && R <= D) {
            int64_t G = D / 2;
            for (zcl_job_block *j = &state->first; j; j = j->next) {
                uint8_t *cpu = j->block.cpu;
                uint32_t i = zcl_get32(cpu + 40) >> 26;
                const uint32_t m = zcl_get16(cpu + 38) >> 12;
                // Starting from A = D, the limit halves while the lower value is strictly nearer
                // to R, so a tie keeps the larger one. It stops before falling below the
                // work-group size e or before the exponent falls below the task split m. With D =
                // 1024, R = 300 and e = 64, it goes to 512 and then 256, as 128 is farther from
                // 300.
                while (m < i && G >= e && (A - R) > (R - G)) {
                    A = G;
                    G /= 2;
                    --i;
                }
                zcl_put32(cpu + 40, (zcl_get32(cpu + 40) & 0x03FFFFFFu) | (i & 0x3Fu) << 26);
            }
        }
        // A hint that cannot be met exactly, or that lies outside e to D, is only logged; the
        // dispatch still succeeds.
        if (A != R)
            zcl_context_log(&dk->context->notifier, ZCL_LOG_WARNING, "qxr-thread-limit-hint",
                            "cl_qxr_thread_limit_hint requested: %u, actual: %u, min value: %u, max value: %u, "
                            "any value chosen between the min and max values may be rounded to the nearest "
                            "available limit",
                            (unsigned)R, (unsigned)A, (unsigned)e, (unsigned)D);
    }
    return ZCL_OK;
}

uint32_t zcl_dispatch_size_wls(zcl_dispatch_state *state, const zcl_ndrange *range)
{
    zcl_device_kernel *dk = state->dk;
    uint64_t k = 1;
    for (uint32_t d = 0; d < 3; ++d)
        if (zcl_mul_checked(&k, k, range->global[d]) != ZCL_OK) {
            // An overflowing product counts as the largest value, which the clamp to max_threads
            // below then reduces.
            k = UINT64_MAX;
            break;
        }
    if (k > dk->max_threads)
        k = dk->max_threads;
    uint64_t per = range->local[0] * range->local[1] * range->local[2];
    // The group size is rounded up to a multiple of 4 before dividing. With k = 256 threads and
    // groups of 10, per is 12, m is 22 and the stored bit length is 5.
    per = (per + 3) / 4 * 4;
    const uint64_t m = per ? (k + per - 1) / per : 1;
    const uint32_t previous = state->wls.pending_instances;
    state->wls.pending_instances = zcl_bit_length(m);
    const uint32_t status = zcl_wls_resize(state, dk->local_total);
    if (status != ZCL_OK) {
        // Puts the old value back so that the state still describes the storage it had before the
        // failed resize.
        state->wls.pending_instances = previous;
        return status;
    }
    // Covers the jobs chained at this moment, so the jobs must be prepared first; one added later
    // would not be written here.
    for (zcl_job_block *job = &state->first; job; job = job->next)
        zcl_dispatch_write_local_storage(state, job);
    return ZCL_OK;
}

uint32_t zcl_gpu_device_get_kernel_instance(zcl_device *device, zcl_dispatch_state **out, zcl_device_kernel *dk,
                                            const zcl_ndrange *range)
{
    ZUNO_UNUSED(device);
    zcl_ndrange completed;
    // Completes a copy, so the caller's range keeps its missing local size while the dispatch gets
    // one it can divide by.
    zcl_ndrange_complete(range, &completed);
    return zcl_dispatch_take(dk, &completed, out);
}
