/* Definitions every module of the driver shares: export marking and a few
 * macros over plain records. */
#ifndef ZUNO_CUTILS_DEFS_H
#define ZUNO_CUTILS_DEFS_H

#include <stddef.h>

/* An API entry point that leaves libzuno.so (it must also be listed in
 * exports/libzuno.map). Everything else is hidden by default. */
#define ZUNO_EXPORT extern "C" __attribute__((visibility("default")))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* The record that embeds `member` at address `ptr`. */
#define CUTILS_CONTAINER_OF(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

#define ZUNO_UNUSED(x) ((void)(x))

#endif
