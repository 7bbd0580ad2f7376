/* Symbol trees kept in the program cache: a linked program's symbol nodes
 * written without pointers (nodes by index, names by offset) and read back
 * into one heap block that a program can own as its symbol memory.
 *
 * The cache is the application's, so whatever it returns is checked before
 * a single node is built: the counts against the bytes held, every index
 * and string against its table, every node the member of at most one
 * parent (trees, as the import builds them: walks stay linear), parents
 * after their members (no cycles) and trees no deeper than the container
 * reader allows. A record failing any check is refused whole. */
#ifndef ZUNO_LINK_RECORD_H
#define ZUNO_LINK_RECORD_H

#include "gles/linker/src/zuno_link_priv.h"

/* The index of a null symbol. */
#define LINK_SYMBOL_INDEX_NONE 0xffffffffu
/* Trees deeper than this are refused: the container reader nests types
 * at most 64 deep, a block and its member and arrays add a few. */
#define LINK_SYMBOL_TREE_DEPTH_MAX 72u
/* Words of one stored node. */
#define LINK_SYMBOL_RECORD_WORDS 35u

/* Numbers the nodes of symbol trees, members before their parents, and
 * writes them. Pointers are the writer's keys only: nothing is read
 * through a node that was not reached from a tree added. */
struct link_symbol_writer {
    cmem_heap *heap;
    const link_symbol **nodes; /* by index */
    uint8_t *parented;         /* by index: 1 once a member of a node */
    uint32_t node_count;
    uint32_t node_capacity;
    uintptr_t *keys; /* open addressing: node pointer -> index + 1 in `values` */
    uint32_t *values;
    uint32_t key_mask; /* slots - 1 */
    uint64_t member_count;
    uint64_t link_count;
    uint64_t string_bytes;
    int failed; /* a shared member, an allocation, a count past 32 bits */
};

void link_symbol_writer_init(link_symbol_writer *writer, cmem_heap *heap);
/* Adds the tree under `symbol` (and the trees its forwarding links reach)
 * and gives its index, LINK_SYMBOL_INDEX_NONE for null: 1, or 0 once the
 * writer failed. */
int link_symbol_writer_add(link_symbol_writer *writer, const link_symbol *symbol, uint32_t *index);
/* The index of a node already added, or LINK_SYMBOL_INDEX_NONE. */
uint32_t link_symbol_writer_index(const link_symbol_writer *writer, const link_symbol *symbol);
/* The bytes link_symbol_writer_write writes. */
uint64_t link_symbol_writer_size(const link_symbol_writer *writer);
/* 1 when every byte was written. */
int link_symbol_writer_write(const link_symbol_writer *writer, link_blob_writer *out);
void link_symbol_writer_term(link_symbol_writer *writer);

/* Nodes read back: one heap block holds them, their member arrays, links
 * and names (and the reader's marks after them). */
struct link_symbol_store {
    void *memory; /* the heap block; owned until taken */
    uint64_t size; /* its bytes */
    link_symbol *nodes;
    uint32_t node_count;
};

/* Reads and checks stored trees: 1, or 0 with nothing allocated and the
 * block empty. */
int link_symbol_store_read(cmem_heap *heap, link_blob_reader *reader, link_symbol_store *block);
/* The node of a stored index into *symbol (null for the none index): 1,
 * or 0 for an index past the nodes. Inline: a record resolves one for
 * every list entry and record it holds. */
static inline int link_symbol_store_resolve(const link_symbol_store *block, uint32_t index, link_symbol **symbol)
{
    *symbol = nullptr;
    if (index == LINK_SYMBOL_INDEX_NONE)
        return 1;
    if (index >= block->node_count)
        return 0;
    *symbol = &block->nodes[index];
    return 1;
}
void link_symbol_store_free(link_symbol_store *block);

/* ---- Linking from a record ---- */

/* A whole record: the node store, then the program's part. */
struct link_program_record_bytes {
    const void *data;
    size_t size;
};

/* The bytes of `program`'s record into a linker heap buffer (*size bytes),
 * or null when the program cannot be stored: the node store, the program's
 * part, then per stage the addresses of the uniforms of the container it
 * was linked from (count, addresses), which relocations name. */
void *link_program_record_make(cctx_context *ctx, const link_program *program,
                               const void *const containers[LINK_SLOT_COUNT], const uint64_t sizes[LINK_SLOT_COUNT],
                               size_t *size);
/* Those addresses into the stage blocks' uniform tables, read without
 * them: 1, or 0 for counts past the record or for a stage the program
 * lacks. */
int link_program_record_read_addresses(cctx_context *ctx, link_blob_reader *reader, link_state *state);

/* Links the stages' containers as link_program_link_driver does, taking
 * what the symbol steps would make from `record` (which a link of the same
 * containers wrote): 0, or a failure after which the caller releases the
 * program and links without the record (3 for a record refused). */
int link_program_link_record(cctx_context *ctx, link_program *program, uint8_t stage_mask,
                             const void *const containers[LINK_SLOT_COUNT], const uint64_t sizes[LINK_SLOT_COUNT],
                             const link_program_record_bytes *record, uint8_t force_one_view);

#endif

/* ---- The program's lists and location record ----
 *
 * What a link leaves in a program that its symbols alone do not give: the
 * program lists and varying pairs (by node index), every stage's uniform,
 * block, sampler and image records, the stage values, and the location
 * maps, whose entries name their per-stage records by table and index. */
struct link_program;

/* Adds every symbol the lists and records name to `symbols`: 1, or 0 once
 * the writer failed. */
int link_program_record_add_symbols(link_symbol_writer *symbols, const link_program *program);
/* The bytes link_program_record_write writes, 0 for a program the record
 * cannot hold (counts past 32 bits, records the link does not fill). */
uint64_t link_program_record_size(const link_symbol_writer *symbols, const link_program *program);
/* 1 when every byte was written. */
int link_program_record_write(const link_symbol_writer *symbols, const link_program *program,
                              link_blob_writer *out);
/* Reads the lists and location record into `program` (created empty),
 * their symbols from `store`: 1, or 0 with the program as it was. Every
 * index is checked against its table, every entry's records against the
 * map's kind and stages. */
int link_program_record_read(cmem_heap *heap, link_blob_reader *reader, const link_symbol_store *store,
                             link_program *program);
