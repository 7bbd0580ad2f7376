/* The OpenCL runtime: the `cl` entry points, the ICD dispatch table every
 * handle points at, and the platform and device objects behind them.
 *
 * Internal operations return a small status (0 success, 2 out of host
 * memory, 6 no device found, 18 invalid value, 48 invalid operation, ...)
 * that one table turns into the CL error code at the entry point. */
#ifndef ZUNO_OPENCL_H
#define ZUNO_OPENCL_H

#include <pthread.h>
#include <stdint.h>

#include "memory/zuno_cmem.h"

struct cctx_context;
struct cmar_executor;
struct clcc_context;
struct zcl_queue_ops;

/* Device indices the runtime knows (the platform has one GPU). */
#define ZCL_MAX_DEVICES 1

/* The OpenCL area of a common context, made by its OPENCL row. The records
 * of every OpenCL object made on the common context come from here. */
struct zcl_module_state {
    cmem_heap heap;          /* variable-size records */
    cmem_pool context_pool;  /* zcl_context */
    cmem_pool event_pool;    /* zcl_event */
    cmem_pool mem_pool;      /* zcl_mem */
    cmem_pool allocation_pool; /* zcl_mem_allocation */
    cmem_pool queue_pool;    /* zcl_command_queue */
    cmem_linear linear;
    zcl_queue_ops *queue_ops;/* one reference while the row is up */
    /* This common context's executors: commands of its queues reach only
     * these (they live in command marshalling's list until its row goes). */
    cmar_executor *host_executor;
    cmar_executor *gpu_executors[ZCL_MAX_DEVICES];
    /* The module mutex guards the two fields below it. */
    pthread_mutex_t mutex;
    clcc_context *compiler;  /* while at least one OpenCL context lives */
    uint32_t context_count;
    uint32_t padding;
};

/* The CL error code of an internal status; statuses beyond the table give
 * CL_OUT_OF_HOST_MEMORY. */
int32_t zcl_status_to_cl_error(uint32_t status);

/* The OPENCL row of the common context's module steps: 1 on success, 0 on
 * failure with nothing left behind. */
int zcl_cctx_init(cctx_context *ctx);
void zcl_cctx_term(cctx_context *ctx);

/* Where the runtime takes the common context from when a query needs the GPU
 * (its properties, its model name): acquire gives the process-wide common
 * context with one more reference, or null when there is none; release drops
 * that reference. The default is the process-wide singleton
 * (cctx_get_or_create, cctx_release). */
struct zcl_cctx_source {
    cctx_context *(*acquire)(void);
    void (*release)(cctx_context *ctx);
};

/* Replaces the source (null restores the default). Not thread-safe: set it
 * before the runtime is used. */
void zcl_set_cctx_source(const zcl_cctx_source *source);

#endif
