/* What the pieces of the compiled-kernel loader share. */
#ifndef ZUNO_GLES_BINARY_PRIV_H
#define ZUNO_GLES_BINARY_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include "compiler/qcf2/zuno_qcf2.h"
#include "gles/zuno_gles_binary.h"

/* For tests: when not 0, the loader's allocation with this number (1: the
 * next one, CPU or GPU) fails; it counts down to 0 on each allocation. */
extern int gles_binary_fail_at;

/* Opaque codes carry this bit besides the handle kind. */
const uint32_t GLES_BINARY_OPAQUE_FLAG = 1u << 30;

/* Handle kinds (bit 30 cleared) of read-only images and of writable
 * images (write-only and read-write). */
bool gles_binary_read_only_image(uint32_t code);
bool gles_binary_writable_image(uint32_t code);

/* Builds the four symbol tables of a compute block's common block and
 * every type node, name and initialiser behind them in one block from
 * `alloc` (zero-filled, freed with the record): GLES_BINARY_OK,
 * GLES_BINARY_OUT_OF_MEMORY, or GLES_BINARY_NO_KERNEL for a type with no
 * usable member or a tree too large to bind. */
uint32_t gles_binary_build_tables(const cmpbe_chunk_CMMN &common, void *(*alloc)(void *, size_t), void *user,
                                  gles_binary_shader *shader);

/* Lays out the binding slots of the built tables (their symbols are the
 * common block's, in order), fills the binding arrays and the records
 * behind them and computes the slot counts: GLES_BINARY_OK,
 * GLES_BINARY_OUT_OF_MEMORY, or GLES_BINARY_NO_KERNEL when a table needs
 * more slots or ranges than any kernel binds. */
uint32_t gles_binary_fill_bindings(const cmpbe_chunk_CMMN &common, void *(*alloc)(void *, size_t), void *user,
                                   gles_binary_shader *shader);

/* The kernel block's parameters, each resolved through the uniform,
 * read-only image, sampler and writable image tables in that order:
 * GLES_BINARY_OK, GLES_BINARY_OUT_OF_MEMORY, or GLES_BINARY_NO_KERNEL for a
 * parameter naming no symbol or an image of the wrong kind. */
uint32_t gles_binary_build_kernel_args(const cmpbe_chunk_KERN &kernel, void *(*alloc)(void *, size_t), void *user,
                                       gles_binary_shader *shader);

#endif
