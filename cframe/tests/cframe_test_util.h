/* What the frame module's tests share: command marshalling's test context
 * (base context over the simulated device, memory, command marshalling)
 * with the GPU job executor as default executor and the frame module's own
 * rows. */
#ifndef ZUNO_CFRAME_TEST_UTIL_H
#define ZUNO_CFRAME_TEST_UTIL_H

#include "cframe/src/zuno_cframe_priv.h"
#include "cmar/tests/cmar_test_util.h"
#include "memory/tests/cmem_test_util.h"

/* A reference-counted test object that counts its destruction. */
struct cframe_test_object {
    cutils_refcount ref;
    int *destroyed;
};
void cframe_test_object_init(cframe_test_object *object, int *destroyed);

class cframe_test : public cmar_test {
public:
    void SetUp() override;
    void TearDown() override;
    /* A further context with `flags`; the frame rows only with
     * `with_frame`. Null on failure. */
    cctx_context *make_frame_context(uint32_t flags, bool with_frame);
    void destroy_frame_context(cctx_context *c, bool with_frame);
};

#endif
