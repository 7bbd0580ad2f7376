/* Compiled shaders loaded for execution: a compiled-shader container read
 * into the record that job set-up reads (code in GPU memory, register and
 * memory needs, uniform buffers, argument table, symbols with their uniform
 * locations). OpenCL kernels are the first users; GLES programs extend the
 * same loader.
 *
 * Records are reference-counted and immutable after loading, so any number
 * of threads may read one; load and release take no lock of their own. */
#ifndef ZUNO_GLES_BINARY_H
#define ZUNO_GLES_BINARY_H

#include <stddef.h>
#include <stdint.h>

#include "memory/zuno_cmem.h"

struct cctx_context;
struct cutils_dict;
struct cmpbe_chunk_TYPE;
struct cmpbe_chunk_QCF2;

/* Load statuses: 0 success, 2 out of host memory, 1 out of GPU memory, 3 the
 * bytes hold no usable kernel. */
enum : uint32_t {
    GLES_BINARY_OK = 0,
    GLES_BINARY_OUT_OF_GPU_MEMORY = 1,
    GLES_BINARY_OUT_OF_MEMORY = 2,
    GLES_BINARY_NO_KERNEL = 3,
};

/* Argument codes of the argument table: 0 sampler, 1 to 24 images (three
 * accesses per image kind), 25 everything described by a type record. */
enum : uint32_t {
    GLES_BINARY_ARG_SAMPLER = 0,
    GLES_BINARY_ARG_TYPED = 25,
};

/* One row of the argument table. */
struct gles_binary_arg {
    uint32_t code;
    uint8_t used;
    uint8_t padding[3];
    uint32_t descriptor_index;
    uint32_t size; /* code 25: bytes of the value */
    const cmpbe_chunk_TYPE *type; /* code 25: the argument's type tree */
};

/* Where a symbol's value goes: a byte offset in a uniform buffer (buffer
 * -1: a push-only symbol) and the pieces that are also pushed. */
struct gles_binary_sublocation {
    uint32_t push_offset;
    uint32_t length;
    uint32_t source_offset;
};
struct gles_binary_location {
    int32_t buffer;
    uint32_t offset;
    uint32_t sublocation_count;
    const gles_binary_sublocation *sublocations;
};

/* A uniform symbol of the compiled shader. */
struct gles_binary_symbol {
    const char *name; /* NUL-terminated */
    uint32_t size;
    uint8_t active;
    uint8_t padding[3];
    gles_binary_location location;
    const uint32_t *init_words; /* the initialiser, or null */
    uint32_t init_word_count;
    uint32_t padding2;
};

struct gles_binary_symbol_table {
    uint32_t count;
    const gles_binary_symbol *symbols;
};

/* A sampler the shader declares itself: its slot (the symbol's address)
 * and its initial value. */
struct gles_binary_constant_sampler {
    uint32_t index;
    uint32_t flags;
};

/* Bytes the shader expects in its push area. */
struct gles_binary_push_value {
    uint32_t offset;
    uint32_t length;
    const uint8_t *data;
};

/* The code as the GPU runs it: its header words from the container. */
struct gles_binary_code_record {
    uint32_t offset_units; /* entry offset, 16-byte units rounded up */
    uint32_t tls_units;    /* private memory per thread, 16-byte units */
    uint32_t workgroup_local_size;
    uint32_t fast_uniform_bytes; /* fast-access uniforms (8-byte register slots) */
    uint32_t register_count;
    uint32_t flags;
    uint16_t preload; /* registers preloaded for a compute job */
    uint16_t padding;
};

/* A constant the code expects in a fast-access uniform register. */
struct gles_binary_immediate {
    uint32_t value;
    uint16_t register_offset; /* bytes */
    uint16_t width;           /* bytes: 2 or 4 */
};

/* A symbol's initialiser when its type is a struct: its words and the
 * relocations of its own section. */
struct gles_binary_init_relocation {
    uint32_t offset;
    uint8_t section;
    uint8_t padding[3];
};
struct gles_binary_initialiser {
    uint32_t value_count;
    uint32_t relocation_count;
    const uint32_t *values;
    const gles_binary_init_relocation *relocations;
};

/* Node kinds of a symbol's type tree: 1 to 4 plain values (1 and 2 from
 * scalar types 1 and 2, 4 from type 3, 3 from type 4, 2 from any other),
 * then opaque handles, structs, arrays, pointers and three sized kinds. */
enum : uint32_t {
    GLES_BINARY_NODE_OPAQUE = 5,
    GLES_BINARY_NODE_STRUCT = 6,
    GLES_BINARY_NODE_ARRAY = 7,
    GLES_BINARY_NODE_POINTER = 8,
    GLES_BINARY_NODE_SIZED_9 = 9,   /* from TPPR */
    GLES_BINARY_NODE_SIZED_10 = 10, /* from TPPW */
    GLES_BINARY_NODE_SIZED_11 = 11, /* from TPQU */
};

/* The address of a symbol that has none. */
enum : uint32_t { GLES_BINARY_NO_ADDRESS = 0xFFFFFFFFu };

/* One node of a symbol's type tree. A root node's offset is the symbol's
 * address (bank in the upper 16 bits, 0xFFFFFFFF: none), a member's its
 * offset in the struct. */
struct gles_binary_type_node {
    uint32_t offset;
    uint32_t kind;
    uint32_t opaque_code; /* kind 5 */
    uint32_t leaf_count;
    const char *name; /* root: the symbol's, member: the member's; else null */
    int32_t slot;     /* first binding slot of a used root, else -1 */
    uint32_t size;    /* bytes */
    uint8_t used;     /* the symbol has register locations or an address */
    uint8_t root;     /* root nodes: the symbol is not flagged 0x10 */
    uint8_t float_like; /* kinds 1-4: scalar type 3 or 4 */
    uint8_t padding;
    const gles_binary_initialiser *initialiser; /* roots of struct type */
    uint32_t scalar_size;  /* kinds 1-4, 8-11: log2 of the scalar's bytes */
    uint32_t vector_size;  /* kinds 1-4 */
    uint32_t member_count; /* kind 6 */
    uint32_t array_size;   /* kind 7 */
    uint32_t element_size; /* kind 7 */
    uint32_t address_space; /* kind 8 */
    const gles_binary_type_node *const *members; /* kind 6, in member order */
    const gles_binary_type_node *element;        /* kind 7 */
    const gles_binary_type_node *pointed;        /* kind 8 */
};

/* A table of symbols as root type nodes. */
struct gles_binary_node_table {
    uint32_t count;
    const gles_binary_type_node *const *nodes;
};
/* The four tables, in this order. */
enum : uint32_t {
    GLES_BINARY_TABLE_UNIFORMS = 0,
    GLES_BINARY_TABLE_SAMPLERS = 1,
    GLES_BINARY_TABLE_READ_ONLY_IMAGES = 2,
    GLES_BINARY_TABLE_WRITABLE_IMAGES = 3,
    GLES_BINARY_TABLE_COUNT = 4,
};

/* A register range of a symbol: `size` bytes of its value, from uniform
 * offset `uniform_offset` (the symbol's offset in its bank plus
 * `uni_offset`), also go to the fast-access uniform registers at byte
 * `register_offset`. */
struct gles_binary_range {
    uint32_t register_offset;
    uint32_t uniform_offset;
    uint32_t size;
    uint32_t uni_offset;
};

/* One leaf of a used uniform: where its bytes go. */
struct gles_binary_leaf {
    uint32_t elements_left; /* array elements from this one to the end, else 0 */
    uint32_t size;          /* bytes */
    uint32_t bank;          /* the symbol's uniform buffer */
    uint32_t offset;        /* the leaf's byte offset in the bank */
    const gles_binary_type_node *node;
    uint32_t range_count;
    uint8_t root; /* the leaf is a symbol's root node without flag 0x10 */
    uint8_t padding[3];
    const gles_binary_range *ranges; /* sorted by uniform offset */
};

/* A sampler or read-only image behind a binding: slot address and code. */
struct gles_binary_slot_record {
    uint32_t address;
    uint32_t code;
};

/* Binding kinds: uniforms, samplers and read-only images, writable images. */
enum : uint32_t {
    GLES_BINARY_BINDING_UNIFORM = 0,
    GLES_BINARY_BINDING_TEXTURE = 1,
    GLES_BINARY_BINDING_WRITABLE = 2,
};
/* One binding slot: a uniform's gles_binary_leaf, a sampler's or read-only
 * image's gles_binary_slot_record, a writable image's uint32_t address; or
 * null for a slot of no used leaf. */
struct gles_binary_binding {
    const void *target;
    uint32_t kind;
    uint32_t padding;
};
struct gles_binary_binding_array {
    uint32_t count;
    const gles_binary_binding *entries;
};

/* A kernel argument as the kernel block declares it: kind 0 sampler, 1 to
 * 24 image (the argument codes above), 25 a value whose type tree is
 * `node`; samplers and images give their binding's slot address, or -1
 * when the kernel does not use them. */
struct gles_binary_kernel_arg {
    uint32_t kind;
    uint8_t flag; /* the parameter's flag bit 0 */
    uint8_t padding[3];
    const char *name; /* the declared name */
    const gles_binary_type_node *node;
    int32_t address;
    uint32_t padding2;
};

/* Flag-word bits read by job set-up. */
enum : uint32_t {
    GLES_BINARY_FLAG_SHADER_STATE = 0x10000,
    GLES_BINARY_FLAG_PRINTF = 0x80000,
};

/* The loaded shader. */
struct gles_binary_shader {
    uint32_t count; /* atomic */
    uint32_t flags;
    uint64_t shader_address; /* GPU address of the code */
    cmem_hmem_handle code;
    uint32_t work_registers;
    uint8_t register_flag;
    uint8_t has_required_size;
    uint8_t has_thread_limit;
    uint8_t padding;
    uint32_t private_memory;
    uint32_t static_local_size;
    uint32_t uniform_buffer_count;
    const int64_t *uniform_buffer_sizes; /* rounded up to 16; -1: size not known */
    uint32_t push_word_count; /* fast-access uniform bytes in 8-byte words */
    uint16_t resource_counts[4];
    uint16_t state_value; /* 15 bits: the compute preload */
    uint32_t arg_count;
    const gles_binary_arg *args;
    uint32_t constant_sampler_count;
    const gles_binary_constant_sampler *constant_samplers;
    uint32_t push_value_count;
    const gles_binary_push_value *push_values;
    uint32_t required_size[3];
    uint32_t thread_limit;
    uint32_t constant_data;
    gles_binary_symbol_table symbols;
    const char *name; /* the kernel's */
    void *arena; /* everything above lives here */
    const cmpbe_chunk_QCF2 *root;
    gles_binary_code_record code_record;
    uint32_t immediate_count;
    const gles_binary_immediate *immediates;
    gles_binary_node_table tables[GLES_BINARY_TABLE_COUNT];
    /* Bindings, one array per table, and the records behind them. */
    gles_binary_binding_array bindings[GLES_BINARY_TABLE_COUNT];
    uint32_t leaf_count;
    uint32_t range_count;
    uint32_t sampler_record_count;
    uint32_t read_only_record_count;
    uint32_t writable_value_count;
    const gles_binary_leaf *leaves;
    const gles_binary_range *ranges;
    const gles_binary_slot_record *sampler_records;
    const gles_binary_slot_record *read_only_records;
    const uint32_t *writable_values;
    /* Slots the dispatch's descriptors need. */
    uint32_t writable_slot_count;
    uint32_t sampler_slot_count;
    uint32_t texture_slot_count;
    /* The kernel block's parameters, in order. */
    uint32_t kernel_arg_count;
    const gles_binary_kernel_arg *kernel_args;
};

/* Loads the compute kernel of a compiled-shader container: its code goes to
 * the common context's code heap. `externals` (or null) maps names to
 * pointers to the uint64_t values the loader writes at the fix-up points of
 * the uniforms so named, before the upload. 0 with *out (one reference), 3
 * when the bytes are no container with a usable kernel (also when the
 * active symbols' sizes add up past INT32_MAX, when a register range leaves
 * its uniform buffer, when a code relocation is of an unknown kind or
 * patches bits outside the code, or when the compiler refuses a fix-up), 2
 * or 1 without memory. The code is uploaded with its relocations applied
 * against its GPU address. When `reason` is not null it receives, for a
 * container the reader refuses, the reader's message (static text), and
 * null otherwise. */
uint32_t gles_binary_shader_load(cctx_context *ctx, gles_binary_shader **out, const void *data,
                                 cutils_dict *externals, uint64_t size, const char **reason = nullptr);
/* The symbol named `name` (compared up to 1024 bytes), or null; *index
 * receives the sum of the sizes of the active symbols before it, or -1 when
 * it is absent or inactive. */
const gles_binary_symbol *gles_binary_shader_find_symbol(const gles_binary_symbol_table *table, const char *name,
                                                         int32_t *index);
/* The root node named `name` (compared up to 1024 bytes) in a table, or
 * null; *slot receives the sum of the leaf counts of the used nodes before
 * it, or -1 when it is absent or not used. */
const gles_binary_type_node *gles_binary_find_node(const gles_binary_node_table *table, const char *name,
                                                   int32_t *slot);
/* The bank, offset, range count and ranges of a uniform binding's leaf; 0
 * or null when the entry has no leaf. */
uint32_t gles_binary_binding_bank(const gles_binary_binding *entry);
uint32_t gles_binary_binding_offset(const gles_binary_binding *entry);
uint32_t gles_binary_binding_range_count(const gles_binary_binding *entry);
const gles_binary_range *gles_binary_binding_ranges(const gles_binary_binding *entry);
/* Drops a reference; the last frees the record and its code. Null does
 * nothing. */
void gles_binary_shader_release(gles_binary_shader *shader);
void gles_binary_shader_retain(gles_binary_shader *shader);
/* The uniform location of a symbol. */
const gles_binary_location *gles_binary_uniform_location(const gles_binary_symbol *symbol);

#endif
