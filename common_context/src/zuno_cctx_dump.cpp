/* Memory-usage report requests. The process-wide dump service that turns a
 * context's channel histograms into a profile for the kernel is not part of
 * the library yet; until it is, a request is dropped, as a request to a
 * stopped service is. */
#include "common_context/zuno_cctx.h"

void cctx_request_memory_dump(cctx_context *ctx)
{
    (void)ctx;
}
