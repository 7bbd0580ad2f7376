/* The SPIR-V front end: the byte-order service its callers use (a module
 * arriving in the other byte order is swapped before it is parsed, since the
 * parser reads words in host order only) and the validating parser that
 * drives a translator through virtual callbacks.
 *
 * The parser takes one module as host-order words, checks every instruction
 * before any callback sees it and stops at the first failed check with one
 * message (code SPV01; F0001 when memory runs out). Callbacks return non-zero
 * to continue and zero to stop the parse (reporting their own message). The
 * word array is parsed in place and must stay alive and unchanged for the
 * parse; the id records live in a pool freed when the parse returns, so a
 * translator keeps no pointer to them. */
#ifndef ZUNO_CMPBE_SPIRV_H
#define ZUNO_CMPBE_SPIRV_H

#include <stdint.h>

#include "cmpbe/zuno_cmpbe_support.h"

/* The SPIR-V magic number as the first word of a module in host order. */
#define CMPBE_SPIRV_MAGIC 0x07230203u

/* Reverses the byte order of each of `count` 32-bit words in place. */
void cmpbe_spirv_swap_endianness(uint32_t *words, uint64_t count);

class SpirvParser;
struct cmpbep_meta_dict;

/* What an id names, copied from the opcode table into its record. */
enum cmpbe_spirv_result_kind : uint32_t {
    CMPBE_SPIRV_KIND_VALUE = 0,
    CMPBE_SPIRV_KIND_TYPE = 1,
    CMPBE_SPIRV_KIND_EXT_SET = 2,
    CMPBE_SPIRV_KIND_OTHER = 3,
};

/* One decoration listed on an id: the decoration word in the module's word
 * array, then `literal_count` literal words, all inside its instruction. */
struct cmpbe_spirv_decoration_entry {
    const uint32_t *words;
    uint32_t literal_count;
};

/* The decorations of one id or structure member (all zero = empty):
 * operand-less decorations below 64 as flag bits, the others listed. */
struct cmpbe_spirv_decoration_set {
    uint64_t flags;
    uint32_t capacity;
    uint32_t count;
    cmpbe_spirv_decoration_entry *list; /* from the parse pool */
};

/* Translates one OpExtInst of the set bound to an OpExtInstImport id;
 * zero refuses the instruction. */
typedef int (*cmpbe_spirv_ext_inst_fn)(SpirvParser *parser, const uint32_t *operands, uint32_t operand_count);

/* One record per id below the id bound, zeroed when allocated. */
struct cmpbe_spirv_id {
    uint32_t opcode;        /* defining instruction; 0 = undefined */
    uint32_t operand_count; /* its word count minus one */
    uint32_t kind;          /* cmpbe_spirv_result_kind */
    uint8_t skip;           /* OpFunction: belongs to an entry point not translated */
    uint8_t queued;         /* OpFunction: queued for a body walk */
    uint16_t member_slots;  /* OpTypeStruct: entries used in the member arrays */
    uint32_t member_capacity;
    const char *name;         /* OpName text in the word array, or null */
    const uint32_t *operands; /* the defining instruction's words after the opcode word */
    cmpbe_spirv_decoration_set decorations;
    /* Per-kind values, each in a field of its own: an id can be named by
     * instructions meant for another kind (a member name on a set id, a
     * nested OpFunction reusing an id), and none may clobber a pointer. */
    struct {
        uint32_t body_start;              /* OpFunction: word index after the OpFunction */
        uint32_t function;                /* OpLabel: the function holding it */
        const char **member_names;        /* OpTypeStruct (or any id given member names) */
        cmpbe_spirv_ext_inst_fn ext_inst; /* OpExtInstImport: bound by the translator */
    } value;
    cmpbe_spirv_decoration_set *member_decorations; /* OpTypeStruct: one set per member slot */
};

/* Operand-less decorations kept as flag bits. */
#define CMPBE_SPIRV_FLAG_DECORATIONS 0x40017FFE73Dull

enum : uint32_t {
    CMPBE_SPIRV_OPCODE_COUNT = 333,
    CMPBE_SPIRV_OP_VISIT = 0x20u,  /* handed to on_instruction */
    CMPBE_SPIRV_OP_SKIP = 0x100u,  /* passed over without checks */
    CMPBE_SPIRV_OP_FORM_MASK = 3u, /* 0 none, 1 result is operand 0, 2 type then result */
};

typedef int (*cmpbe_spirv_handler)(SpirvParser *parser, const uint32_t *operands);

struct cmpbe_spirv_opcode_desc {
    uint32_t flags;
    uint32_t kind;
    uint16_t min_words; /* including the opcode word; 0 = no minimum */
    uint16_t max_words; /* 0 = unbounded */
    cmpbe_spirv_handler handler;
};

/* The opcode table, indexed by opcode 0..332. */
extern const cmpbe_spirv_opcode_desc cmpbe_spirv_opcodes[CMPBE_SPIRV_OPCODE_COUNT];

/* The parser: derive from it and implement the callbacks. */
class SpirvParser {
public:
    virtual ~SpirvParser() {}

    virtual int on_access_chain(uint32_t result_id) = 0;
    /* `decoration` points at the decoration number, followed by
     * `literal_count` literals inside the instruction. */
    virtual int on_decoration(const uint32_t *decoration, uint32_t literal_count) = 0;
    virtual int on_execution_mode(const uint32_t *operands) = 0;
    virtual int on_extension(const char *name) = 0;
    virtual int on_ext_inst_import(uint32_t result_id, const char *name) = 0;
    virtual int on_function(uint32_t function_id, int is_entry) = 0;
    virtual int on_function_call(const uint32_t *operands, uint32_t operand_count) = 0;
    virtual int on_function_end(int is_entry) = 0;
    virtual int on_function_parameter(uint32_t result_id, uint32_t type_id, uint32_t index) = 0;
    virtual int on_kill() = 0;
    virtual int on_label(uint32_t label_id) = 0;
    virtual int on_phi(const uint32_t *operands, uint32_t current_label) = 0;
    virtual int on_return() = 0;
    virtual int on_return_value(uint32_t value_id) = 0;
    virtual int on_type(uint32_t type_id) = 0;
    virtual int on_unreachable() = 0;
    virtual int on_variable(uint32_t result_id, uint32_t type_id, uint32_t storage_class) = 0;
    virtual int on_begin_module() = 0;
    virtual int on_instruction(uint32_t opcode, const uint32_t *operands, uint32_t operand_count) = 0;
    virtual int on_branch(uint32_t current_label, uint32_t target) = 0;
    virtual int on_branch_conditional(uint32_t current_label, uint32_t condition, uint32_t true_label,
                                      uint32_t false_label) = 0;
    virtual int on_enter_function(uint32_t function_id) = 0;
    virtual int on_enter_block(uint32_t label_id) = 0;
    virtual int on_phi_inputs(const uint32_t *operands, uint32_t operand_count, uint32_t result_id) = 0;
    virtual int on_switch(const uint32_t *operands, uint32_t operand_count, uint32_t current_label) = 0;
    virtual int on_layer_store() = 0;                                  /* result not looked at */
    virtual int on_workgroup_size_constant(const uint32_t *operands) = 0; /* result not looked at */
    virtual int on_end_module_scan() = 0;
    virtual int on_end_module() = 0;
    virtual int on_entry_point_end() = 0;

    cmpbep_log *log; /* may be null: nothing is reported, failures still fail */
    const char *entry_name;
    cmpbe_spirv_id *ids; /* valid only during a parse */
    cmpbep_pool *arena;
    cmpbep_pool *parse_pool;
    const uint32_t *words; /* the module being parsed */
    uint32_t word_count;
    const uint32_t *interface_ids;
    uint32_t interface_count;
    uint32_t memory_model;
    uint32_t entry_model;
    uint32_t stage; /* 1 vertex, 2 fragment, 4 compute, 5 tess control, 6 tess evaluation, 7 geometry */
    uint32_t hw_revision;
    uint32_t id_bound;
    uint32_t current_label;
    uint32_t entry_function;
    uint32_t current_function;
    uint32_t parameter_index;
    uint32_t operand_count;
    uint8_t in_function;
    uint64_t capabilities[8192 / 64];
};

/* Largest id bound a module may declare, whatever its size. */
#define CMPBE_SPIRV_MAX_ID_BOUND 4194304u
/* Most members a structure may have. */
#define CMPBE_SPIRV_MAX_MEMBERS 65535u

/* Fills the caller's fields and clears everything else. */
void spirv_parser_init(SpirvParser *parser, cmpbep_pool *arena, const char *entry_name, cmpbep_log *log,
                       uint32_t stage, uint32_t hw_revision);
void spirv_parser_destroy(SpirvParser *parser);
/* Validates the module while driving the callbacks; true on success. The
 * per-parse pool is freed (and `ids` cleared) before it returns. */
bool cmpbep_spirv_parse(SpirvParser *parser, const uint32_t *words, uint32_t word_count);
/* Report "Out of memory\n" (F0001) or "Internal compiler error\n" (F0002); 0. */
int spirv_report_out_of_memory(SpirvParser *parser);
int spirv_report_internal_error(SpirvParser *parser);

/* Capabilities (bit n = capability n). Adding sets the implied ones too. */
void spirv_capability_add(SpirvParser *parser, uint32_t capability);
void spirv_capability_set(SpirvParser *parser, uint32_t capability);
bool spirv_capability_test(const SpirvParser *parser, uint32_t capability);
bool spirv_stage_of_execution_model(const SpirvParser *parser, uint32_t model, uint32_t *stage);
bool spirv_execution_mode_check(SpirvParser *parser, uint32_t mode);
/* 0 constant buffer, 1 storage buffer, 2 input, 3 other. */
uint32_t spirv_storage_class_kind(uint32_t storage_class, const cmpbe_spirv_decoration_set *block_decorations);

/* Decoration sets. */
bool spirv_decorations_add(cmpbe_spirv_decoration_set *set, const uint32_t *decoration, uint32_t literal_count,
                           cmpbep_pool *pool);
void spirv_decorations_merge_flags(cmpbe_spirv_decoration_set *set, uint64_t flags);
bool spirv_decorations_reserve(cmpbe_spirv_decoration_set *set, uint32_t index, cmpbep_pool *pool);
const cmpbe_spirv_decoration_entry *spirv_decorations_list(const cmpbe_spirv_decoration_set *set);
uint32_t spirv_decorations_count(const cmpbe_spirv_decoration_set *set);
uint64_t spirv_decorations_flags(const cmpbe_spirv_decoration_set *set);
/* The first listed entry with that number; its first literal (0 when it has
 * none) goes to `*literal`. */
bool spirv_decorations_find(const cmpbe_spirv_decoration_set *set, uint32_t decoration, uint32_t *literal);
bool spirv_decorations_has(const cmpbe_spirv_decoration_set *set, uint32_t decoration);
bool spirv_decorations_empty(const cmpbe_spirv_decoration_set *set);
/* Stores the first literal of the decoration's first listed entry (0 when it
 * has none) under `key`; nothing when the decoration is not listed. False
 * only when memory runs out. */
bool spirv_decorations_to_metadata(const cmpbe_spirv_decoration_set *set, uint32_t decoration,
                                   cmpbep_meta_dict *metadata, const char *key);
/* Reports the first conflict of added flags with existing ones; false then. */
bool spirv_decorations_check_conflicts(SpirvParser *parser, uint64_t existing, uint64_t added);
bool spirv_decorations_exclusive_pair(uint64_t existing, uint64_t added, uint32_t d1, uint32_t d2);

/* Function and control-flow helpers. */
bool spirv_check_id_defined(SpirvParser *parser, uint32_t id);
bool spirv_check_value_of_type(SpirvParser *parser, uint32_t id, uint32_t type_id);
bool spirv_type_ids_equal(const cmpbe_spirv_id *a, const cmpbe_spirv_id *b);
bool spirv_resolve_phi(SpirvParser *parser, const uint32_t *operands);

#endif
