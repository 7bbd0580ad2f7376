/* The compilers' support library: the compile arena every compiler object
 * lives in, counted strings, the arena containers (string dictionary, lists,
 * pointer sets, unique names), the per-stage diagnostics log, the output
 * word stream, the options internals and the per-stage built-in names.
 *
 * Results: objects or null, 1 or 0. The only failure besides bad input is an
 * exhausted arena, whose allocator keeps a sticky out-of-memory flag: after
 * the first failure every later request fails at once, so a compile tests for
 * it at a few points and reports it once. Nothing allocated from an arena is
 * freed before the arena. Nothing locks: an arena, its allocator and what
 * lives in them belong to one thread at a time. */
#ifndef ZUNO_CMPBE_SUPPORT_H
#define ZUNO_CMPBE_SUPPORT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cmpbe/zuno_cmpbe.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/dict/zuno_cutils_dict.h"

struct cmpbep_essl_node;

/* ---- Allocator and compile arena ------------------------------------- */

typedef void *(*cmpbep_alloc_fn)(uint32_t size);
typedef void (*cmpbep_free_fn)(void *ptr);

/* Caller callbacks shared by every arena on them, with their sticky flag. */
struct cmpbep_allocator {
    cmpbep_alloc_fn alloc;
    cmpbep_free_fn free;
    uint32_t out_of_memory;
};

/* One block of an arena: this header, then `size` payload bytes. The header
 * is 32 bytes on every target, so the payload stays 8-byte aligned. */
struct cmpbep_pool_block {
    union {
        cmpbep_pool_block *link; /* previously current block, or the one a dedicated block sits in front of */
        uint64_t link_slot;
    };
    uint64_t size; /* payload bytes */
    uint64_t used; /* payload bytes handed out (may pass `size` by the rounding of the last request) */
    union {
        uint8_t *data; /* the payload: header address + 32 */
        uint64_t data_slot;
    };
};
static_assert(sizeof(cmpbep_pool_block) == 32, "arena block header");

#define CMPBEP_POOL_DEFAULT_BLOCK_SIZE 4096u

struct cmpbep_pool {
    cmpbep_pool_block *current;
    uint64_t block_size; /* payload of a standard block */
    cmpbep_allocator *allocator;
};

/* Stores the callbacks and clears the out-of-memory flag. */
void cmpbep_allocator_init(cmpbep_allocator *allocator, cmpbep_alloc_fn alloc, cmpbep_free_fn free_fn);
/* Takes the first block (payload `block_size`, 0 meaning 4096); 1, or 0 with
 * the allocator's flag set. */
int cmpbep_pool_init(cmpbep_pool *pool, uint64_t block_size, cmpbep_allocator *allocator);
/* The part of cmpbep_pool_take that leaves the current block. */
void *cmpbep_pool_take_slow(cmpbep_pool *pool, uint64_t size);
/* `size` 8-byte aligned bytes, not zeroed, or null (flag set, or no block):
 * for callers that write all they take (the platform dictionaries clear
 * their own tables). A request larger than the block size gets a block of
 * its own. The common case, a bump within the current block, is inline:
 * compilers allocate every node and list cell here. */
static inline void *cmpbep_pool_take(cmpbep_pool *pool, uint64_t size)
{
    cmpbep_pool_block *cur = pool->current;
    if (__builtin_expect(cur && !pool->allocator->out_of_memory && cur->used <= cur->size &&
                             size <= cur->size - cur->used,
                         1)) {
        uint8_t *p = cur->data + cur->used;
        cur->used += (size + 7) & ~(uint64_t)7;
        return p;
    }
    return cmpbep_pool_take_slow(pool, size);
}
/* The same bytes zeroed. */
static inline void *cmpbep_pool_alloc(cmpbep_pool *pool, uint64_t size)
{
    void *p = cmpbep_pool_take(pool, size);
    if (p)
        memset(p, 0, (size_t)size);
    return p;
}
/* Gives every block back to the allocator; nothing for null. The allocator's
 * flag is left as it is. */
void cmpbep_pool_free_all(cmpbep_pool *pool);
/* Frees every block, then takes a fresh first block; 1, or 0 with the flag set. */
int cmpbep_pool_reset(cmpbep_pool *pool);
cmpbep_allocator *cmpbep_pool_get_allocator(const cmpbep_pool *pool);
/* The arena's allocation in the shape the platform dictionaries expect
 * (user data = the arena): not zeroed, as they initialise what they
 * take. */
void *cmpbep_pool_alloc_cb(void *pool, size_t size);

/* ---- Counted strings --------------------------------------------------- */

/* Text need not end with a NUL. A negative length marks a key compared by
 * its address only. */
struct cmpbep_str {
    const char *text;
    int32_t length;
};

/* -1, 0 or 1: by length for empty or address-only strings, else bytewise
 * (unsigned) and then by length. */
int cmpbep_str_compare(const char *a, int32_t a_len, const char *b, int32_t b_len);
/* 0 when `s` begins with `prefix`; -1 when `s` is address-only or shorter;
 * else the sign of the first differing byte. */
int cmpbep_str_has_prefix(const char *s, int32_t s_len, const char *prefix, int32_t prefix_len);
/* A NUL-terminated arena copy of at most `len` characters of `text`;
 * "<null>" for a null text; null when the arena fails or `len` < 0. */
const char *cmpbep_str_dup_n(cmpbep_pool *arena, const char *text, int32_t len);
/* A copy of the characters of `text` in exactly strlen bytes (no NUL of its
 * own); {null, 0} when the arena fails. */
cmpbep_str cmpbep_str_dup_cstr(cmpbep_pool *arena, const char *text);
/* `len` arena bytes holding at most `len` characters of `text`, NUL-padded. */
cmpbep_str cmpbep_str_dup_bounded(cmpbep_pool *arena, const char *text, int32_t len);
/* {text, strlen(text)} without a copy. */
cmpbep_str cmpbep_str_dup(const char *text);
/* `prefix` followed by `len` characters of `text`, NUL-terminated, in the
 * arena; 1, or 0 when the arena fails. */
int cmpbep_str_concat_prefix(cmpbep_pool *arena, const char *text, int32_t len, const char *prefix,
                             cmpbep_str *out);

/* ---- String dictionary ------------------------------------------------- */

/* An open-addressing table from counted strings to pointers. It stores the
 * caller's key pointer, not a copy: the key must outlive its entry. */
struct cmpbep_strdict_slot {
    uint64_t hash;
    const char *key; /* null: empty; the dictionary's "<dummy>": deleted */
    int32_t length;  /* negative: the key is identified by its address */
    void *value;
};

struct cmpbep_strdict {
    uint32_t fill;  /* slots ever used, deleted ones included */
    uint32_t count; /* live entries */
    uint32_t mask;  /* slots - 1, a power of two less one */
    cmpbep_strdict_slot *slots;
    cmpbep_pool *arena;
};

struct cmpbep_strdict_iter {
    const cmpbep_strdict *dict;
    uint32_t index;
};

/* 32 empty slots from the arena; 0 (or null) when the arena fails. */
int cmpbep_strdict_init(cmpbep_strdict *dict, cmpbep_pool *arena);
cmpbep_strdict *cmpbep_strdict_new(cmpbep_pool *arena);
/* The value stored for the key, or null when absent. */
void *cmpbep_strdict_lookup(const cmpbep_strdict *dict, const char *key, int32_t length);
int cmpbep_strdict_contains(const cmpbep_strdict *dict, const char *key, int32_t length);
/* Inserts or replaces; 0 when the table had to grow and could not (the new
 * entry is then in the old table all the same). */
int cmpbep_strdict_insert(cmpbep_strdict *dict, const char *key, int32_t length, void *value);
/* 1 when an entry was removed, 0 when absent. */
int cmpbep_strdict_remove(cmpbep_strdict *dict, const char *key, int32_t length);
/* Empties every slot (the table keeps its size); 1. */
int cmpbep_strdict_clear(cmpbep_strdict *dict);
uint32_t cmpbep_strdict_count(const cmpbep_strdict *dict);
void cmpbep_strdict_iter_init(cmpbep_strdict_iter *iter, const cmpbep_strdict *dict);
/* The next live entry in slot order (its value in *value when that is not
 * null), or a null key (and null value) past the end. */
cmpbep_str cmpbep_strdict_iter_next(cmpbep_strdict_iter *iter, void **value);

/* ---- Singly linked lists ------------------------------------------------ */

/* Any record whose first field is the next link. */
struct cmpbep_list_node {
    cmpbep_list_node *next;
};

/* <= 0 when `a` may stay before `b`. */
typedef int (*cmpbep_list_compare_fn)(const cmpbep_list_node *a, const cmpbep_list_node *b);
typedef int (*cmpbep_list_predicate_fn)(const cmpbep_list_node *node);

/* A zeroed node of `size` bytes (at least the link), or null. */
cmpbep_list_node *cmpbep_list_new_node(cmpbep_pool *arena, uint32_t size);
/* Lists are given by their head slot; append walks to the tail. */
void cmpbep_list_push_front(cmpbep_list_node **head, cmpbep_list_node *node);
void cmpbep_list_append(cmpbep_list_node **head, cmpbep_list_node *node);
void cmpbep_list_pop_front(cmpbep_list_node **head);
uint32_t cmpbep_list_length(const cmpbep_list_node *head);
cmpbep_list_node *cmpbep_list_reverse(cmpbep_list_node *head);
/* The link that points to `node` (the final null link for a null node), or
 * null when a non-null node is not in the list. */
cmpbep_list_node **cmpbep_list_find_link(cmpbep_list_node **head, const cmpbep_list_node *node);
void cmpbep_list_remove_if(cmpbep_list_node **head, cmpbep_list_predicate_fn predicate);
/* Stable merge sort; returns the new head. */
cmpbep_list_node *cmpbep_list_sort(cmpbep_list_node *head, cmpbep_list_compare_fn compare);

/* ---- Pointer sets -------------------------------------------------------- */

/* Members are the keys and the values of a platform pointer dictionary whose
 * storage comes from the arena. A stored null counts as absent. Never copy
 * or move an initialised set. */
struct cmpbep_ptrset {
    cutils_ptrdict dict;
};

struct cmpbep_ptrset_iter {
    cutils_ptrdict_iter it;
};

/* An empty set; it takes arena memory only once it holds two members.
 * new gives null when the arena fails. */
void cmpbep_ptrset_init(cmpbep_ptrset *set, cmpbep_pool *arena);
cmpbep_ptrset *cmpbep_ptrset_new(cmpbep_pool *arena);
void cmpbep_ptrset_clear(cmpbep_ptrset *set);
int cmpbep_ptrset_contains(const cmpbep_ptrset *set, const void *ptr);
/* 1 when `ptr` is a member afterwards, 0 when the arena failed. */
int cmpbep_ptrset_insert(cmpbep_ptrset *set, const void *ptr);
int cmpbep_ptrset_remove(cmpbep_ptrset *set, const void *ptr);
uint32_t cmpbep_ptrset_count(const cmpbep_ptrset *set);
/* Insertion order (or its reverse); next gives null at the end. Removing the
 * member just returned is safe. */
void cmpbep_ptrset_iter_init(cmpbep_ptrset_iter *iter, const cmpbep_ptrset *set);
void *cmpbep_ptrset_iter_next(cmpbep_ptrset_iter *iter);
void cmpbep_ptrset_iter_init_reverse(cmpbep_ptrset_iter *iter, const cmpbep_ptrset *set);
void *cmpbep_ptrset_iter_next_reverse(cmpbep_ptrset_iter *iter);
/* 1, or 0 at the first failed insert. */
int cmpbep_ptrset_add_all(cmpbep_ptrset *dst, const cmpbep_ptrset *src);
/* Removes the members of `src` that `dst` holds; 1. */
int cmpbep_ptrset_remove_all(cmpbep_ptrset *dst, const cmpbep_ptrset *src);
int cmpbep_ptrset_is_subset(const cmpbep_ptrset *a, const cmpbep_ptrset *b);
int cmpbep_ptrset_equal(const cmpbep_ptrset *a, const cmpbep_ptrset *b);

/* ---- Unique names ---------------------------------------------------------- */

/* Names an object "<prefix>001", "<prefix>002", ... on first request and
 * gives the same name afterwards. */
struct cmpbep_unique_names {
    cmpbep_pool *arena;
    cutils_ptrdict names; /* object -> name */
    uint32_t next_number;
    const char *prefix;
};

/* An empty generator counting from 1; the prefix is kept by pointer. 1. */
int cmpbep_unique_names_init(cmpbep_unique_names *gen, cmpbep_pool *arena, const char *prefix);
const char *cmpbep_unique_names_lookup(const cmpbep_unique_names *gen, const void *object);
int cmpbep_unique_names_insert(cmpbep_unique_names *gen, const void *object, const char *name);
/* The object's name, made on first use; null when the arena fails. */
const char *cmpbep_unique_name(cmpbep_unique_names *gen, const void *object);

/* ---- Diagnostics log ---------------------------------------------------------- */

/* Message kinds with a meaning of their own to the log. */
enum : uint32_t {
    CMPBEP_LOG_KIND_WARNING = 1,        /* "Warning": a warning without a code */
    CMPBEP_LOG_KIND_OUT_OF_MEMORY = 89, /* "F0001" */
    CMPBEP_LOG_KIND_INTERNAL = 90,      /* "F0002", followed by the support paragraph */
    CMPBEP_LOG_KIND_SPIRV = 109,        /* "SPV01": SPIR-V input the compiler refuses */
    CMPBEP_LOG_KIND_COUNT = 112,
};

/* A `#line` directive: from `offset` on, positions count from this string
 * number and line. */
struct cmpbep_log_line_directive {
    cmpbep_log_line_directive *next;
    uint32_t offset;
    uint32_t string;
    uint32_t line;
    /* Where it takes effect: the first character the position map reads at
     * or after `offset` and after every earlier record, and that
     * character's source string. */
    uint32_t applies_at;
    uint32_t string_index;
};

struct cmpbep_log {
    cmpbep_pool *arena; /* may be switched to another thread's arena */
    char *text;         /* NUL-terminated */
    uint64_t used;      /* characters of text */
    uint64_t capacity;  /* size of `text` */
    uint32_t internal_errors;
    uint32_t errors;
    uint32_t warnings;
    uint32_t out_of_memory; /* sticky: no text is added once set */
    cmpbep_log_line_directive *line_directives;
    char *source; /* copy of the concatenated sources, or null */
    uint32_t source_length;
    int32_t *string_lengths;
    uint32_t string_count;
    /* The sources' line breaks and string starts, found once at init, so
     * that a position is a few binary searches rather than a walk over the
     * text before it; the `#line` records in order, for the same search. */
    uint32_t *break_offsets; /* where each line break starts, in order */
    uint32_t break_count;
    uint32_t *string_offsets; /* where each source string starts */
    uint32_t text_end;        /* offset past the last character of the sources */
    uint32_t directive_count;
    uint32_t directive_capacity;
    cmpbep_log_line_directive **directives;
    uint32_t messages; /* message lines written, for CMPBEP_LOG_MESSAGE_LIMIT */
};

/* Message lines a log holds. The next message is replaced by one line that
 * says there were too many, and later ones are only counted: a shader with
 * an error on every line cannot grow the log without bound. */
#define CMPBEP_LOG_MESSAGE_LIMIT 100u

/* The length of the line cmpbep_log_copy_text adds after an out-of-memory
 * condition, without its NUL. */
#define CMPBEP_LOG_OOM_LINE_LENGTH 27u

/* Clears the counts, flag and `#line` records and takes a 128-byte buffer
 * and copies of the sources and their lengths (each when given), and finds
 * their line breaks; 0 when the arena fails. */
int cmpbep_log_init(cmpbep_log *log, cmpbep_pool *arena, const char *source, const int32_t *string_lengths,
                    uint32_t string_count);
/* Errors and warnings at a byte offset into the concatenated sources, or at
 * a front-end node's offset. Each counts the message (also once out of
 * memory or past the message limit), then appends "string:line: code: " and
 * the message; 1, or 0 when no text was added. A null log takes nothing and
 * returns 1. */
int cmpbep_log_report(cmpbep_log *log, uint32_t kind, uint32_t offset, const char *format, ...)
    CUTILS_PRINTF(4, 5);
int cmpbep_log_report_warning(cmpbep_log *log, uint32_t kind, uint32_t offset, const char *format, ...)
    CUTILS_PRINTF(4, 5);
int cmpbep_log_report_at(cmpbep_log *log, uint32_t kind, const cmpbep_essl_node *node, const char *format, ...)
    CUTILS_PRINTF(4, 5);
int cmpbep_log_report_warning_at(cmpbep_log *log, uint32_t kind, const cmpbep_essl_node *node,
                                 const char *format, ...) CUTILS_PRINTF(4, 5);
/* Records a `#line` directive at `offset`; a null string or line takes the
 * position the offset has so far. 0 when the arena fails. */
int cmpbep_log_add_line_directive(cmpbep_log *log, uint32_t offset, const uint32_t *string, const uint32_t *line);
/* The source-string number and line of a byte offset: the line of the
 * character before it (a line break counts on the line it ends). Takes time
 * logarithmic in the sources' lines and `#line` records. */
void cmpbep_log_map_position(const cmpbep_log *log, uint32_t offset, uint32_t *string_out, uint32_t *line_out);
void cmpbep_log_set_out_of_memory(cmpbep_log *log);
uint32_t cmpbep_log_error_count(const cmpbep_log *log);
uint32_t cmpbep_log_warning_count(const cmpbep_log *log);
/* Bytes cmpbep_log_copy_text needs for the whole text and its NUL. */
uint64_t cmpbep_log_get_length(const cmpbep_log *log);
/* Copies what fits of the text and a NUL (and, after an out-of-memory
 * condition, the "F0001" line); returns the text characters copied. */
uint64_t cmpbep_log_copy_text(const cmpbep_log *log, char *buffer, uint64_t size);
/* The code printed for a kind; "<unknown>" outside 0..111. */
const char *cmpbep_log_code_name(uint32_t kind);

/* ---- Output word stream -------------------------------------------------------- */

/* A growable array of 32-bit words filled with fields of 1 to 32 bits from
 * the least significant bit up. The word at `word_index` always exists and
 * its bits from `bit_position` up are zero. */
struct cmpbep_bitstream {
    cmpbep_pool *arena;
    uint64_t word_index;   /* word being filled = complete words */
    uint64_t bit_position; /* next free bit of that word, 0..31 */
    uint64_t capacity;     /* words allocated */
    uint32_t *words;
};

/* 32 words from the arena; 1, or 0 when the arena fails. */
int cmpbep_bitstream_init(cmpbep_bitstream *stream, cmpbep_pool *arena);
/* Appends the low `width` bits (1..32) of `value`; 0 when growing failed (or
 * the width is out of range), with the stream unchanged. */
int cmpbep_bitstream_push(cmpbep_bitstream *stream, uint32_t width, uint32_t value);
int cmpbep_bitstream_push_u8(cmpbep_bitstream *stream, uint8_t value);
int cmpbep_bitstream_push_u16(cmpbep_bitstream *stream, uint16_t value);
int cmpbep_bitstream_push_u32(cmpbep_bitstream *stream, uint32_t value);
/* Overwrites an already written field; its high part spills into the next
 * word when it crosses a word boundary. 0, with nothing written, when the
 * field reaches past what was appended. */
int cmpbep_bitstream_patch(cmpbep_bitstream *stream, uint64_t word_index, uint32_t bit_offset, uint32_t width,
                           uint32_t value);
/* (word >> offset) masked to `width` bits, within one word. */
uint32_t cmpbep_bitstream_read(const cmpbep_bitstream *stream, uint64_t word_index, uint32_t bit_offset,
                               uint32_t width);
/* Complete words (the binary's size in words), the open word's next bit,
 * the bytes written so far, the word array. */
uint64_t cmpbep_bitstream_word_count(const cmpbep_bitstream *stream);
uint64_t cmpbep_bitstream_bit_position(const cmpbep_bitstream *stream);
uint64_t cmpbep_bitstream_byte_length(const cmpbep_bitstream *stream);
uint32_t *cmpbep_bitstream_words(const cmpbep_bitstream *stream);
/* Rewrites words in place as 4 bytes each, least significant byte first. */
void cmpbep_words_to_le(uint32_t *words, uint64_t count);
void cmpbep_bitstream_to_le(cmpbep_bitstream *stream);

/* ---- Options internals ----------------------------------------------------------- */

struct cmpbep_option_name {
    const char *name; /* upper case, as the offline interface names it */
    uint32_t id;
};

#define CMPBEP_OPTION_NAME_COUNT 14u
extern const cmpbep_option_name cmpbep_option_name_table[CMPBEP_OPTION_NAME_COUNT];

/* The setter behind cmpbe_options_set, also used by the IR text header. */
int cmpbep_options_set(cmpbe_options *options, uint32_t id, uint32_t value);
/* A defaulted record from the arena (hardware revision 0), or null. */
cmpbe_options *cmpbep_shader_options_new(cmpbep_pool *arena);
/* Stamps `revision` (0 meaning the default revision); a revision that
 * enables the default options turns gfx_hal, paged_uniforms and
 * aggregated_pilot on. It never clears them. */
void cmpbep_shader_options_set_hw_rev(cmpbe_options *options, uint32_t revision);

/* ---- Per-stage built-in names and conversion constants ------------------------------ */

/* Names of the driver-supplied uniforms, by compiler stage kind (1 vertex,
 * 2 fragment, 4 compute, 5 tessellation control, 6 tessellation evaluation,
 * 7 geometry). Other kinds: null for the image sizes, the compute name for
 * the rest. */
const char *cmpbep_image_sizes_name(uint32_t kind);
const char *cmpbep_texture_gather_mirror_name(uint32_t kind);
const char *cmpbep_texture_sizes_name(uint32_t kind);
const char *cmpbep_ssbo_name(uint32_t kind);
const char *cmpbep_color_space_coeff_name(uint32_t kind);

/* A 3 x 4 colour matrix, row by row, each row {channel 0, 1, 2, constant}.
 * Direction 0: Y'CbCr samples of `bits` bits scaled to 0..1 to RGB, by
 * conversion code; other directions: 8-bit RGB to YCbCr. */
void cmpbep_yuv_to_rgb_coefficients(double matrix[12], uint32_t conversion, uint32_t direction, uint32_t bits);
/* 0 for mode 0, all ones for mode 1, all ones but bit 0 otherwise. */
uint32_t cmpbep_mode_to_mask(uint32_t mode);
uint32_t cmpbep_popcount(uint32_t word);

#endif
