/* What the container code's files share (the stream primitives and the
 * generated reader, writer and size functions).
 *
 * Lock order: none; the container code holds no locks and no global state. */
#ifndef ZUNO_QCF2_PRIV_H
#define ZUNO_QCF2_PRIV_H

#include "compiler/qcf2/zuno_qcf2.h"

/* Reports a broken precondition of the caller and ends the process. */
[[noreturn]] void cmpbe_chunkp_assert_fail(const char *file, int line, const char *function,
                                           const char *expression);

/* Programming errors (never malformed input) end the process, in every build. */
#define CMPBE_CHUNK_ASSERT(expr, text)                                               \
    do {                                                                             \
        if (__builtin_expect(!(expr), 0))                                            \
            cmpbe_chunkp_assert_fail(__FILE_NAME__, __LINE__, __func__, text);       \
    } while (0)

/* Reports a failure through the stream's callback (when set) and returns its code. */
int cmpbe_chunkp_fail(cmpbe_chunk_stream *stream, int code, const char *message);

#endif
