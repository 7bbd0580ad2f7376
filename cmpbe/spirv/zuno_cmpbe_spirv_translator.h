/* The SPIR-V translator: drives the validating parser over one module and
 * turns one entry point into the shader's IR. It keeps one value record per
 * SPIR-V id (types, constants, blocks, IR values), evaluates constants with
 * the pipeline's specialization values, translates every type into the
 * container type description symbols carry, and turns execution modes,
 * decorations, extensions and the extended instruction set into module
 * metadata.
 *
 * Everything the translator keeps per parse comes from the parse pool and
 * dies with it; IR objects and type descriptions come from the shader's
 * arena and survive. */
#ifndef ZUNO_CMPBE_SPIRV_TRANSLATOR_H
#define ZUNO_CMPBE_SPIRV_TRANSLATOR_H

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv.h"

struct cmpbe_chunk_TYPE;
struct cmpbe_chunk_TPGE;
struct cmpbep_shader_request;
struct SpirvAccessPath;

/* What a value record holds. */
enum : uint32_t {
    SPIRV_VALUE_NONE = 0,
    SPIRV_VALUE_POINTER = 1,   /* path: the access path */
    SPIRV_VALUE_BLOCK = 2,     /* value: the IR block */
    SPIRV_VALUE_COMPOSITE = 3, /* value: `count` member records */
    SPIRV_VALUE_FUNCTION = 4,  /* value: the IR function */
    SPIRV_VALUE_COLUMNS = 5,   /* columns: `count` IR nodes, one per matrix column */
    SPIRV_VALUE_NODE = 6,      /* value: the IR node; aux: the CALL of a call result */
    SPIRV_VALUE_TYPE = 7,      /* value: the type description; count: size; alignment */
    SPIRV_VALUE_VARIABLE = 8,  /* value: the IR symbol; count: its address's pointer type word */
    SPIRV_VALUE_HANDLE = 9,    /* an image, sampler or sampled image: value the texture part (an address),
                                * aux the sampler part or a subpass input's attachment index, columns[0]
                                * the descriptor set on targets with resource tables */
};

/* Deepest type nesting a module may declare: every later walk over a type
 * recurses at most this deep. */
#define SPIRV_MAX_TYPE_DEPTH 64u
/* Whole composite values (loads, stores, phis, selects, constant trees)
 * make a node per member and element: the most values one translation may
 * make or walk so, so a small module naming huge arrays cannot make
 * millions of nodes. */
#define SPIRV_MAX_WHOLE_VALUE_STEPS (1u << 16)
/* Composite spec-constant operations are looked up recursively: the
 * longest chain of them one lookup follows. */
#define SPIRV_MAX_COMPOSITE_CHAIN 256u

/* One record per SPIR-V id, zero at the start of a parse. */
struct SpirvValue {
    uint32_t kind;
    uint32_t count;
    uint32_t alignment; /* types: alignment in bytes */
    uint32_t depth;     /* types: nesting depth (a scalar is 1) */
    void *aux;
    void *value;
    SpirvAccessPath *path;
    cmpbep_node *columns[4];
};

/* One input or output variable with a location. */
struct spirv_interface_entry {
    SpirvValue *variable;
    uint32_t location;
    uint32_t id;
};

/* A growable list of interface entries (from the parse pool). */
struct spirv_interface_list {
    spirv_interface_entry *entries;
    uint32_t count;
    uint32_t capacity;
};

/* A fragment output slot, or the depth output. */
struct spirv_output_slot {
    SpirvValue *variable;
    uint32_t location;
    uint32_t component;
    uint32_t id;
};

struct spirv_constant_memo;

/* A SPIR-V pointer value: a plain IR pointer, or a buffer reached through
 * its descriptor, plus a byte offset split into a constant and a dynamic
 * part, with the alignment the offset is known to have. Addresses and
 * descriptor loads are cached for the block they were built in. */
struct SpirvAccessPath {
    cmpbep_node *base;               /* plain pointer */
    cmpbep_node *buffer_index;       /* buffer paths: the binding slot (wide) or the BUFFER_OF (not wide) */
    cmpbep_symbol *symbol;           /* the variable's symbol, when the path starts at one */
    cmpbep_function *function;       /* whose entry block holds the path's nodes */
    cmpbep_node *dynamic_offset;     /* integer byte offset, or null */
    cmpbep_node *address;            /* cached address ... */
    cmpbep_block *address_block;     /* ... valid in this block */
    cmpbep_node *descriptor_address; /* cached 64-bit buffer base address ... */
    cmpbep_block *descriptor_block;  /* ... valid in this block */
    cmpbep_node *bounds_base;        /* cached buffer base address and ... */
    cmpbep_node *bounds_size;        /* ... size in bytes, as 64-bit integers ... */
    cmpbep_block *bounds_block;      /* ... valid in this block */
    const cmpbe_chunk_TYPE *layout;  /* what a chain reached, with its members' matrix layouts, or null */
    cmpbep_node *extra0;             /* images: the sampler half of a sampled image, or the attachment index */
    cmpbep_node *extra1;             /* images on targets with resource tables: the descriptor set */
    cmpbep_node *vertex;             /* tessellation stage interfaces: the vertex number accessed, or null */
    cmpbep_node *lane_index;         /* ... and a lane chosen at run time (32-bit), or null */
    uint64_t const_offset;
    uint32_t element_size;
    uint32_t builtin;   /* built-in kind of the variable (0 none) */
    uint32_t alignment; /* largest power of two known to divide the offset (0: no offset yet) */
    uint8_t is_buffer;
    uint8_t wide;
    uint8_t has_element_size;
    uint8_t bounds_given; /* a global pointer handed in with its buffer's bounds, valid in every block */
    uint8_t per_vertex;   /* a per-vertex array whose first index (the vertex) is still to come */
    uint8_t has_lane;     /* tessellation stage interfaces: one lane of the location's vector ... */
    uint8_t lane;         /* ... this one ... */
    uint8_t lanes;        /* ... of so many */
    uint8_t is_texel;     /* an image texel's address: no buffer bounds, whatever the robustness */
};

/* The descriptor loads of one storage-buffer slot in one block: every
 * path on the slot shares them (chains and the load and store walks work
 * on copies of paths, whose own caches see only their own accesses). */
struct SpirvDescriptorLoads {
    cmpbep_block *block;
    const cmpbep_symbol *symbol;
    const cmpbep_node *index;
    cmpbep_node *address;     /* the 64-bit base address */
    cmpbep_node *bounds_base; /* the base and size as 64-bit integers */
    cmpbep_node *bounds_size;
};
#define SPIRV_DESCRIPTOR_LOADS 8u

class SpirvTranslator : public SpirvParser {
public:
    ~SpirvTranslator() override;

    int on_access_chain(uint32_t result_id) override;
    int on_decoration(const uint32_t *decoration, uint32_t literal_count) override;
    int on_execution_mode(const uint32_t *operands) override;
    int on_extension(const char *name) override;
    int on_ext_inst_import(uint32_t result_id, const char *name) override;
    int on_function(uint32_t function_id, int is_entry) override;
    int on_function_call(const uint32_t *operands, uint32_t operand_count) override;
    int on_function_end(int is_entry) override;
    int on_function_parameter(uint32_t result_id, uint32_t type_id, uint32_t index) override;
    int on_kill() override;
    int on_label(uint32_t label_id) override;
    int on_phi(const uint32_t *operands, uint32_t current_label) override;
    int on_return() override;
    int on_return_value(uint32_t value_id) override;
    int on_type(uint32_t type_id) override;
    int on_unreachable() override;
    int on_variable(uint32_t result_id, uint32_t type_id, uint32_t storage_class) override;
    int on_begin_module() override;
    int on_instruction(uint32_t opcode, const uint32_t *operands, uint32_t operand_count) override;
    int on_branch(uint32_t current_label, uint32_t target) override;
    int on_branch_conditional(uint32_t current_label, uint32_t condition, uint32_t true_label,
                              uint32_t false_label) override;
    int on_enter_function(uint32_t function_id) override;
    int on_enter_block(uint32_t label_id) override;
    int on_phi_inputs(const uint32_t *operands, uint32_t operand_count, uint32_t result_id) override;
    int on_switch(const uint32_t *operands, uint32_t operand_count, uint32_t current_label) override;
    int on_layer_store() override;
    int on_workgroup_size_constant(const uint32_t *operands) override;
    int on_end_module_scan() override;
    int on_end_module() override;
    int on_entry_point_end() override;

    cmpbep_shader *shader;
    cmpbep_function *ir_function; /* whose body is being translated, or null */
    cmpbep_block *current_block;  /* receives new nodes; null after a return */
    SpirvValue *values;           /* id bound records, then the scratch record */
    SpirvValue *scratch_value;
    const cmpbe_spirv_specialization *specialization;
    spirv_output_slot fragment_outputs[8][4];
    spirv_output_slot depth_output;
    spirv_output_slot sample_mask_output;
    spirv_interface_list outputs;
    spirv_interface_list inputs;
    uint8_t uses_component;
    /* Set (after its message) when a constant evaluation met something it
     * refuses; the callback that asked, or the end of the module, fails. */
    uint8_t constant_refused;
    uint8_t initializers_stored; /* the module-level initializers are in the entry function */
    spirv_constant_memo **constant_memo; /* per id, made on first evaluation */
    cmpbep_node *return_slot;            /* the ALLOCA receiving the function's return value */
    uint32_t composite_depth;            /* composite spec-constant operations being looked up */
    uint32_t whole_value_steps;          /* values of whole composites made or walked so far */
    SpirvDescriptorLoads descriptor_loads[SPIRV_DESCRIPTOR_LOADS]; /* of the current block, most recent kept */
    uint32_t descriptor_load_next;
};

/* ---- The frame ------------------------------------------------------------- */

void spirv_translator_init(SpirvTranslator *translator, cmpbep_shader *shader, const char *entry_point_name,
                           const cmpbe_spirv_specialization *specialization);
/* Translates the entry point `entry_point_name` of the module (host-order
 * words) into the shader: 0 on success, 3 on failure (the messages are in
 * the shader's compile log). */
uint32_t cmpbep_spirv_translate(cmpbep_shader *shader, const uint32_t *words, uint32_t word_count,
                                const char *entry_point_name, const cmpbe_spirv_specialization *specialization);
/* Whether `function` as translated keeps every rule of the IR verifier;
 * false after an SPV01 message naming the broken rule. The parser does not
 * check every rule of a valid module, so IR is checked before anything
 * edits it further. */
bool spirv_verify_translated(cmpbep_shader *shader, cmpbep_function *function);
/* Fails a callback whose translation is not built yet: one internal error
 * (F0002) naming what is missing. 0. */
int spirv_not_built(SpirvTranslator *translator, const char *callback);
/* Takes `count` values of the translation's whole-composite budget; false
 * after an SPV01 message when it is spent. */
bool spirv_take_value_steps(SpirvTranslator *translator, uint32_t count);
/* Appends one entry; false when memory runs out. */
bool spirv_interface_list_append(SpirvTranslator *translator, spirv_interface_list *list, SpirvValue *variable,
                                 uint32_t location, uint32_t id);

/* ---- Shader object and built-in map ------------------------------------------- */

/* A shader made as for GLSL ES input, switched to SPIR-V settings; null on
 * failure. */
cmpbep_shader *cmpbep_spirv_new_shader(const cmpbep_shader_request *request);
/* The module built-in id of a SPIR-V BuiltIn, 0 when not mapped here. */
uint32_t spirv_builtin_variable_id(uint32_t builtin);

/* ---- Constants ------------------------------------------------------------------ */

/* The value bits of one lane of a constant id, sized to its element width;
 * 0 for ids that are not constants. Each (id, lane) is evaluated once. */
uint64_t spirv_constant_bits(SpirvTranslator *translator, uint32_t id, uint32_t lane);
uint64_t spirv_spec_constant_op_bits(SpirvTranslator *translator, uint32_t id, uint32_t lane);
/* The scalar reached from a composite constant by `count` indexes. */
uint64_t spirv_constant_bits_at_path(SpirvTranslator *translator, uint32_t id, const uint32_t *indexes,
                                     uint32_t count);
bool spirv_is_scalar_constant_opcode(uint32_t opcode);

/* ---- Types -------------------------------------------------------------------- */

cmpbe_chunk_TYPE *spirv_translate_type(SpirvTranslator *translator, uint32_t type_id);
/* The translated description of a type id, or null when it has none. */
const cmpbe_chunk_TYPE *spirv_type_of(const SpirvTranslator *translator, uint32_t type_id);
bool spirv_type_apply_decorations(SpirvTranslator *translator, uint32_t type_id, cmpbe_chunk_TYPE *description,
                                  const cmpbe_spirv_decoration_set *set, bool keep_full);
/* The sub-type an access chain reaches; null when an index does not fit. */
const cmpbe_chunk_TYPE *spirv_type_at_path(SpirvTranslator *translator, const cmpbe_chunk_TYPE *description,
                                           const uint32_t *indices, uint32_t count, bool no_scalarise);
bool spirv_type_location_layout(SpirvTranslator *translator, const cmpbe_chunk_TYPE *description,
                                cmpbe_chunk_TYPE *out, uint32_t *count);
/* A pointer held in memory counts as its value form (see
 * spirv_pointer_memory_size). */
uint64_t spirv_type_element_count(const SpirvTranslator *translator, const cmpbe_chunk_TYPE *description,
                                  bool texture_as_one);
bool spirv_type_set_array_stride(SpirvTranslator *translator, cmpbe_chunk_TYPE *array, uint32_t stride);
uint64_t spirv_type_size(SpirvTranslator *translator, const cmpbe_chunk_TYPE *description, bool texture_as_one);
uint32_t spirv_type_alignment(SpirvTranslator *translator, const cmpbe_chunk_TYPE *description, bool texture_as_one);
/* The texture kind code of an OpTypeImage's operands, 0 when none fits. */
uint32_t spirv_texture_kind(const SpirvTranslator *translator, const uint32_t *image_operands);

/* The SPIR-V address-space codes kept in a pointer description's
 * address_space field (see the mapping table in the type translation). */
enum : uint32_t {
    SPIRV_SPACE_PRIVATE = 0,
    SPIRV_SPACE_GLOBAL = 1,
    SPIRV_SPACE_WORKGROUP = 2,
    SPIRV_SPACE_UNIFORM = 4,
};
/* A pointer description's SPIR-V address-space code. */
uint32_t spirv_pointer_space_code(const cmpbe_chunk_TYPE *pointer);

/* ---- Values ------------------------------------------------------------------- */

SpirvValue *spirv_value_of(SpirvTranslator *translator, uint32_t id, cmpbep_block *block);
SpirvValue *spirv_value_of_current(SpirvTranslator *translator, uint32_t id);
SpirvValue *spirv_value_in_block(SpirvTranslator *translator, uint32_t id, cmpbep_block *block);
cmpbep_node *spirv_node_of(SpirvTranslator *translator, uint32_t id, cmpbep_block *block);
SpirvValue *spirv_materialize_constant(SpirvTranslator *translator, uint32_t id, cmpbep_block *block);
SpirvValue *spirv_materialize_spec_constant(SpirvTranslator *translator, uint32_t id, cmpbep_block *block);
SpirvValue *spirv_materialize_composite_constant(SpirvTranslator *translator, uint32_t id, cmpbep_block *block);
SpirvValue *spirv_build_value_tree(SpirvTranslator *translator, SpirvValue *out, uint32_t id, uint32_t opcode,
                                   const cmpbe_chunk_TYPE *description, cmpbep_block *block);
cmpbep_node *spirv_convert_width(SpirvTranslator *translator, cmpbep_node *node, uint32_t size_code, bool is_signed);
cmpbep_node *spirv_node_at_size(SpirvTranslator *translator, uint32_t id, uint32_t size_code);
bool spirv_columns_at_size(SpirvTranslator *translator, uint32_t id, uint32_t size_code, cmpbep_node **out,
                           uint32_t *out_count);
cmpbe_type spirv_ir_scalar_type(const cmpbe_chunk_TPGE *scalar);
uint32_t spirv_ir_address_space(const cmpbe_chunk_TYPE *pointer);
uint32_t spirv_pointer_kind(uint32_t ir_address_space);
/* Form 2 is the value form (parameters, results); any other the memory form. */
cmpbe_type spirv_ir_pointer_type(const SpirvTranslator *translator, const cmpbe_chunk_TYPE *pointer, uint32_t form);
/* A pointer held in memory (variable pointers) is stored in its value form:
 * its byte size and alignment there. */
uint32_t spirv_pointer_memory_size(const SpirvTranslator *translator, const cmpbe_chunk_TYPE *pointer);
uint32_t spirv_pointer_memory_alignment(const SpirvTranslator *translator, const cmpbe_chunk_TYPE *pointer);

/* ---- Access paths ------------------------------------------------------------ */

/* A new path from the parse pool on a plain pointer (may be null), or on a
 * buffer slot; null after the out-of-memory message. */
SpirvAccessPath *access_path_new(SpirvTranslator *translator, cmpbep_node *pointer);
SpirvAccessPath *access_path_copy(SpirvTranslator *translator, const SpirvAccessPath *from);
void access_path_init(SpirvAccessPath *path, cmpbep_node *pointer);
void access_path_init_buffer(SpirvAccessPath *path, cmpbep_node *index, bool wide);
void access_path_add_constant(SpirvAccessPath *path, uint64_t bytes);
/* Adds index x stride bytes: a constant index moves the constant offset, a
 * dynamic one is brought to the offset width (signed or unsigned) and
 * scaled in `block`. False when a node cannot be made. */
bool access_path_add_index(SpirvTranslator *translator, SpirvAccessPath *path, cmpbep_block *block,
                           cmpbep_node *index, uint64_t stride, bool is_signed);
void access_path_set_element_size(SpirvAccessPath *path, uint32_t bytes);
/* Moves the path on by its element size (a strided lane or row). */
void access_path_step_element(SpirvAccessPath *path);
/* Whether a path names an image, sampler or sampled image by its handle's
 * 16-bit parts (a uniform variable, an element of one, a parameter), not
 * the memory that holds one. */
bool access_path_is_short(const SpirvAccessPath *path);
/* Whether the path's nodes belong to `function` (a variable's path is made
 * in the entry block of each function that uses it). */
bool access_path_in_function(const SpirvAccessPath *path, const cmpbep_function *function);
/* Keeps the byte offset within [0, limit]: the constant offset alone, or
 * (folded into the dynamic offset) an unsigned clamp in `block`. */
bool access_path_clamp(SpirvTranslator *translator, SpirvAccessPath *path, cmpbep_block *block, uint64_t limit);
/* Adds `from`'s constant and dynamic offsets to the path's. */
bool access_path_add_offset(SpirvTranslator *translator, SpirvAccessPath *path, cmpbep_block *block,
                            const SpirvAccessPath *from);
/* The base address and size of a wide buffer path's buffer in `block`, as
 * 64-bit integers (path->bounds_base, path->bounds_size). False after a
 * message. */
bool access_path_bounds(SpirvTranslator *translator, SpirvAccessPath *path, cmpbep_block *block);
/* Splits a pointer that travelled in its value form (`pointer` its type):
 * returns the address, or a uniform buffer's byte offset, and sets the
 * further parts: a uniform buffer's index, a robust global pointer's
 * buffer base and size (64-bit integers), a handle's other 16-bit parts;
 * a plain address is returned whole with no parts. Null after a message. */
cmpbep_node *access_path_unpack(SpirvTranslator *translator, cmpbep_node *packed, const cmpbe_chunk_TYPE *pointer,
                                cmpbep_node **part1, cmpbep_node **part2);
/* A path on the parts access_path_unpack gives. */
void access_path_init_from_parts(SpirvAccessPath *path, cmpbep_node *value, cmpbep_node *part1, cmpbep_node *part2);
/* A path on a pointer that travelled in its value form (`pointer` its
 * type): a uniform buffer's (slot, offset) pair, a robust global pointer's
 * three parts, or a plain address. False on out of memory. */
bool access_path_init_packed(SpirvTranslator *translator, SpirvAccessPath *path, cmpbep_node *packed,
                             const cmpbe_chunk_TYPE *pointer);
/* Whether robust buffer access bounds the path's accesses: a storage
 * buffer, or a global pointer that brought its buffer's bounds along. */
bool access_path_is_robust_global(const SpirvTranslator *translator, const SpirvAccessPath *path);
/* The 64-bit base address of a wide buffer path in `block`. */
cmpbep_node *access_path_load_descriptor(SpirvTranslator *translator, SpirvAccessPath *path, cmpbep_block *block);
/* The address in `block`: form 0 the address, form 1 the address of an
 * access of `size` bytes, form 2 the value that passes the pointer on.
 * Under robust buffer access, form 1 on a wide buffer path is the address
 * raised to the buffer's base when below it, or the null address
 * 0x8000000000000000 when the access would reach past the buffer's end.
 * Null after a message. */
cmpbep_node *access_path_address(SpirvTranslator *translator, SpirvAccessPath *path, cmpbep_block *block,
                                 uint32_t form, uint32_t size);

/* ---- Variables ------------------------------------------------------------------ */

uint32_t spirv_storage_qualifier(uint32_t storage_class, uint32_t stage, const cmpbe_spirv_decoration_set *element,
                                 uint32_t element_opcode);
uint32_t spirv_symbol_kind(uint32_t qualifier, uint32_t stage, bool per_patch, uint32_t tess_vertices);
uint32_t spirv_builtin_kind(uint32_t builtin);
bool spirv_builtin_is_system_value(uint32_t kind);
/* Whether the symbol is a stage-interface one (an input or an output of a
 * graphics stage: kinds 0 and 1). */
bool spirv_symbol_is_input(const cmpbep_symbol *symbol);
/* Whether a variable of the stage is an array over the vertices of its
 * patch or primitive (its outer index names the vertex): the
 * tessellation control inputs and outputs and the tessellation
 * evaluation inputs, per-patch variables and built-ins excepted. */
bool spirv_is_per_vertex_array(uint32_t stage, bool is_input, bool per_patch, uint32_t builtin);
/* The members of a per-vertex block (laid out in locations) as the
 * tessellation stages hand them on: the position and point size as the
 * stage before wrote them, before the fixed-function rewrites of the last
 * stage that places vertices. */
void spirv_rename_per_vertex_members(cmpbe_chunk_TYPE *description);
/* Whether the stage reads and writes its interface as arrays of vertices
 * (the tessellation stages). */
bool spirv_stage_has_vertex_arrays(uint32_t stage);
/* Whether accesses to `symbol` address its locations (chains walk the
 * symbol's own layout, lanes are taken from a location's vector): the
 * interfaces of the stages with per-vertex arrays and a fragment shader's
 * own inputs (not its built-ins). */
bool spirv_interface_in_locations(uint32_t stage, const cmpbep_symbol *symbol);
/* The access path of a pointer id in the function being translated (a
 * variable's path is made on its first use in each function); null after
 * a message. */
SpirvAccessPath *spirv_variable_access_path(SpirvTranslator *translator, uint32_t id);
/* A driver-provided input symbol of the stage (size 1, a flat integer
 * scalar or vector of `type`'s shape) under `name` with built-in kind
 * `kind`; null after a message. */
cmpbep_symbol *spirv_create_hidden_builtin(SpirvTranslator *translator, const char *name, uint32_t kind,
                                           cmpbe_type type, bool is_signed);
/* Stores the initializers of the module's Private and Output variables at
 * the start of the entry function (`current_block`); false after a
 * message. */
bool spirv_store_module_initializers(SpirvTranslator *translator);
/* The generated IR name of an id: "_<id>", then "_<OpName>" with every
 * character other than letters, digits and '_' replaced by '_'. */
const char *spirv_id_name(SpirvTranslator *translator, uint32_t id);

/* ---- Loads and stores ------------------------------------------------------------ */

/* The lane a path in locations chose (`has_lane`: a constant lane or one
 * chosen at run time) out of `value`, its location's whole vector, as the
 * one-lane `type`; `value` itself when the path chose no lane. Null on
 * out of memory. */
cmpbep_node *spirv_location_lane(SpirvTranslator *translator, cmpbep_block *block, cmpbep_node *value,
                                 const SpirvAccessPath *path, cmpbe_type type);

bool spirv_emit_load_value(SpirvTranslator *translator, SpirvValue *out, const cmpbe_chunk_TYPE *description,
                           const SpirvAccessPath *path);
bool spirv_emit_store_value(SpirvTranslator *translator, const cmpbe_chunk_TYPE *description,
                            const SpirvAccessPath *path, const SpirvValue *value);

/* The value form of a pointer of type `pointer` on `path` (in
 * `current_block`), as it is held in memory, joined by phis and selects,
 * passed to and from functions and rebuilt by access_path_init_packed: a
 * uniform buffer's (slot, offset) pair, an image's or sampler's packed
 * handle (for an array of them, its first element's), a robust
 * storage-buffer pointer with its buffer's base and size, else the
 * address. Null after a message. */
cmpbep_node *spirv_pointer_value(SpirvTranslator *translator, const cmpbe_chunk_TYPE *pointer, SpirvAccessPath *path);
/* An image, sampler or sampled image travels as its handle's parts, 16-bit
 * integers in one vector: the texture part, then the second part (the
 * sampler half of a combined image sampler, or a subpass input's
 * attachment index) when `second`, then the descriptor set when `set`. */
/* Whether an opaque type code has a second part. */
bool spirv_handle_has_second(uint32_t opaque_kind);
/* The packed form of a handle of an opaque type code on this target. */
cmpbe_type spirv_handle_value_type(const SpirvTranslator *translator, uint32_t opaque_kind);
/* The packed parts of a handle value (an absent part is 0), in
 * `current_block`; null after a message. */
cmpbep_node *spirv_pack_handle(SpirvTranslator *translator, const SpirvValue *handle, bool second, bool set);
/* The parts of a packed handle (lanes in `current_block`): texture, second
 * and set, null where the form has none; false after a message. */
bool spirv_unpack_handle(SpirvTranslator *translator, cmpbep_node *packed, bool second, bool set,
                         cmpbep_node *parts[3]);

/* ---- The entry point's epilogue ----------------------------------------------------- */

/* Copies the output variables into the stage interface at the end of the
 * entry function (`current_block`); false after a message. */
bool spirv_emit_stage_outputs(SpirvTranslator *translator);

/* ---- Instructions ------------------------------------------------------------------- */

/* Whether the shader's target answers query 59 (the resource-table
 * layout with wider texture handles). */
bool spirv_hw_query_59(const SpirvTranslator *translator);
/* `type` narrowed to 16 bits when it is a 32-bit float or integer and `id`
 * carries RelaxedPrecision; else `type`. */
cmpbe_type spirv_relaxed_type(const SpirvTranslator *translator, uint32_t id, cmpbe_type type);
/* The leaf of an OpUndef (UNDEF), an OpConstantNull (zero) or, for any other
 * opcode, an empty PHI of `type` in `block`; null on out of memory. */
cmpbep_node *spirv_leaf_node(SpirvTranslator *translator, uint32_t opcode, cmpbep_block *block, cmpbe_type type);
/* The IR type of a result type id with the relaxed-precision lowering of
 * the result id; false when the type has no scalar-or-vector part. */
bool spirv_result_type(SpirvTranslator *translator, uint32_t type_id, uint32_t result_id, cmpbe_type *type);
/* Lane `lane` of a value as a one-lane value, in `current_block`. */
cmpbep_node *spirv_lane(SpirvTranslator *translator, cmpbep_node *value, uint32_t lane);
/* `n` (at most four) one-lane values joined into a vector of `type`, in
 * `current_block`; null on out of memory. */
cmpbep_node *spirv_join_lanes(SpirvTranslator *translator, cmpbe_type type, cmpbep_node *const *lanes, uint32_t n);
/* Records an IR node as the id's value; false (after the out-of-memory
 * message) for a null node. */
bool spirv_set_node(SpirvTranslator *translator, uint32_t id, cmpbep_node *node);
/* Records the two-member composite {first, second} as the id's value (the
 * results of the carry and extended-product instructions, ModfStruct and
 * FrexpStruct); false after the out-of-memory message. */
bool spirv_set_pair(SpirvTranslator *translator, uint32_t id, cmpbep_node *first, cmpbep_node *second);
/* Translates an arithmetic, comparison or conversion instruction; -1 when
 * the opcode is not one of them. */
int spirv_translate_arith(SpirvTranslator *translator, uint32_t opcode, const uint32_t *operands, uint32_t count);
/* The value `indexes` select inside `from` (a member, an element, a column,
 * or a vector's lane made in `block` with the scalar type of `type`) into
 * `out`; an index past its composite is refused. */
bool spirv_composite_extract(SpirvTranslator *translator, SpirvValue *out, cmpbep_block *block,
                             const cmpbe_chunk_TYPE *type, const SpirvValue *from, const uint32_t *indexes,
                             uint32_t count);
/* `from` with the value `indexes` select replaced by `object` into `out`;
 * the member arrays on the path are copied, so `from` and every value
 * sharing its members are unchanged. Lanes are replaced in `block`. */
bool spirv_composite_insert(SpirvTranslator *translator, SpirvValue *out, cmpbep_block *block,
                            const SpirvValue *object, const SpirvValue *from, const uint32_t *indexes,
                            uint32_t count);
/* Composite and vector instructions; -1 when not one of them. */
int spirv_translate_composite(SpirvTranslator *translator, uint32_t opcode, const uint32_t *operands,
                              uint32_t count);
/* One GLSL.std.450 instruction (the set's OpExtInst handler); 0 refuses it. */
int spirv_glsl_std_450(SpirvParser *parser, const uint32_t *operands, uint32_t count);
/* An operand with no value: one SPV01 message naming it. 0. */
int spirv_value_missing(SpirvTranslator *translator, uint32_t id);
/* Memory instructions and atomics; -1 when not one of them. */
int spirv_translate_memory(SpirvTranslator *translator, uint32_t opcode, const uint32_t *operands, uint32_t count);
/* The fragment's pixel position as two 32-bit integers (gl_FragCoord,
 * made when the shader has none); null after a message. */
cmpbep_node *spirv_frag_coord_pixel(SpirvTranslator *translator);
/* The `type` (four lanes) texel of the subpass input at `address` with
 * the attachment index `attachment` at the pixel `coordinate` (a third
 * lane: the sample), from where the pipeline keeps the attachment; an
 * index known only at run time (an element of an attachment array) is
 * read through a wrapper function testing it against each attachment of
 * the array, one per result type and array. Null after a message. */
cmpbep_node *spirv_subpass_load(SpirvTranslator *translator, cmpbe_type type, cmpbep_node *address,
                                cmpbep_node *attachment, cmpbep_node *coordinate, bool is_signed);
/* Translates an image or sampler instruction; -1 when the opcode is not
 * one of them. */
int spirv_translate_image(SpirvTranslator *translator, uint32_t opcode, const uint32_t *operands, uint32_t count);

#endif
