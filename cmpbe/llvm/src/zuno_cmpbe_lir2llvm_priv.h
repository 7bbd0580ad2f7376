/* What the files of the IR-to-LLVM translation share: the translator state
 * of one run of lir2llvm, the value map and the helpers every op
 * translator uses.
 *
 * Op translators take the state and a node whose operands already have
 * LLVM values (the dispatcher checks that before calling them), build
 * through the state's one IRBuilder (unnamed instructions, its default
 * constant folder and fast-math flags) and return the node's value, or null
 * for a node without one. They cannot fail on sound IR; where a node is
 * outside what they can express they call lir2llvm_fail, which reports an
 * internal error and makes the pass return 0.
 *
 * C++ with LLVM types; one translator belongs to the thread compiling its
 * shader. */
#ifndef ZUNO_CMPBE_LIR2LLVM_PRIV_H
#define ZUNO_CMPBE_LIR2LLVM_PRIV_H

#include <stdint.h>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"

/* Slots of the type table: index = K | V | size code (K 0 boolean, 32
 * integer and pointer, 64 float; V by lane count), 95 void. */
#define LIR2LLVM_TYPE_SLOTS 96u
#define LIR2LLVM_TYPE_VOID_SLOT 95u
#define LIR2LLVM_NO_SLOT 0xffffffffu

/* One {output slot, value} pair of the fragment outputs. */
struct lir2llvm_output_slot {
    uint32_t slot;
    uint32_t value;
};

/* The module-metadata writer's state. */
struct lir2llvm_meta_writer {
    mempool *pool = nullptr;
    cmpbe_chunk_QCF2 *record = nullptr;
    cmpbe_chunk_CMMN *stage = nullptr; /* the common part of the stage record; null for blend */
    cmpbep_module *module = nullptr;
    llvm::SmallVector<lir2llvm_output_slot, 8> outputs;
};

struct lir2llvm_translator {
    llvm::LLVMContext *context = nullptr;
    llvm::Module *module = nullptr;
    lir2llvm_meta_writer meta;
    cmpbep_pass_context *pass = nullptr;
    llvm::IRBuilder<> *builder = nullptr;
    llvm::Type *types[LIR2LLVM_TYPE_SLOTS] = {};
    llvm::Function *function = nullptr;
    cmpbep_function *ir_function = nullptr;
    uint32_t node_key = 0;               /* validates the node values of the current function */
    cmpbep_graph *key_graph = nullptr;   /* the graph the key was taken from */
    llvm::SmallVector<cmpbep_node *, 16> pending_phis;
    llvm::DenseMap<const cmpbep_block *, llvm::BasicBlock *> blocks; /* of the current function */
    llvm::DenseMap<const cmpbep_symbol *, llvm::MDTuple *> symbol_nodes;
    llvm::BasicBlock *entry = nullptr;
    llvm::Type *void_ty = nullptr, *i1_ty = nullptr, *i8_ty = nullptr, *i16_ty = nullptr, *i32_ty = nullptr,
               *i64_ty = nullptr, *half_ty = nullptr, *float_ty = nullptr, *double_ty = nullptr;
    int failed = 0; /* an internal error was reported; the pass returns 0 */
};

/* Whether the dispatcher has a built translation of the op. */
int lir2llvm_op_has_translation(cmpbe_op op);

/* ---- state and value map ---------------------------------------------- */

/* Reports an internal compiler error and marks the run failed. */
void lir2llvm_fail(lir2llvm_translator *t, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The table slot of a type word, or LIR2LLVM_NO_SLOT for a kind or lane
 * count the table has no place for. */
uint32_t lir2llvm_type_index(cmpbe_type type);
/* The LLVM type of a type word; null when it has none. */
llvm::Type *lir2llvm_type_of(lir2llvm_translator *t, cmpbe_type type);
/* The LLVM address space of an IR address space (or symbol kind). */
uint32_t lir2llvm_address_space(uint32_t ir_space);
/* [1 x i8] addrspace(space)*, the form of every IR pointer in LLVM. */
llvm::PointerType *lir2llvm_byte_pointer(lir2llvm_translator *t, uint32_t llvm_space);

/* The LLVM value recorded for a node in the current function, or null. */
llvm::Value *lir2llvm_node_value(const lir2llvm_translator *t, const cmpbep_node *node);
void lir2llvm_set_node_value(lir2llvm_translator *t, cmpbep_node *node, llvm::Value *value);
/* The value of operand `index` (the dispatcher made sure it has one). */
llvm::Value *lir2llvm_operand_value(const lir2llvm_translator *t, const cmpbep_node *node, uint32_t index);
/* The IR type word of operand `index`. */
cmpbe_type lir2llvm_operand_type(const cmpbep_node *node, uint32_t index);
/* The lanes of an LLVM value's type: 1 for a scalar. */
uint32_t lir2llvm_lanes(const llvm::Value *value);

/* A call of `id` (an LLVM intrinsic or one of the GPU's) declared for the
 * overload types; null after lir2llvm_fail when it cannot be declared. */
llvm::Value *lir2llvm_call_intrinsic(lir2llvm_translator *t, unsigned id, llvm::ArrayRef<llvm::Type *> types,
                                     llvm::ArrayRef<llvm::Value *> args);

/* ---- shared translators ------------------------------------------------ */

llvm::Value *lir2llvm_translate_unary_intrinsic(lir2llvm_translator *t, cmpbep_node *node, unsigned id);
llvm::Value *lir2llvm_translate_binary_intrinsic(lir2llvm_translator *t, cmpbep_node *node, unsigned id);
llvm::Value *lir2llvm_translate_ternary_intrinsic(lir2llvm_translator *t, cmpbep_node *node, unsigned id);
llvm::Value *lir2llvm_translate_binary_op(lir2llvm_translator *t, cmpbep_node *node,
                                          llvm::Instruction::BinaryOps opcode);
/* The value unchanged when it is a vector; else a one-lane vector of it. */
llvm::Value *lir2llvm_as_vector(lir2llvm_translator *t, llvm::Value *value);
/* Lane `lane` of a vector, looking through inserts and shuffles. */
llvm::Value *lir2llvm_lane(lir2llvm_translator *t, llvm::Value *vector, uint32_t lane);

/* ---- resources: what attribute, texel, texture and varying accesses share */

/* Interpolation flags of varying loads (lane 0 of their flags operand). */
enum : uint32_t {
    LIR2LLVM_INTERP_FLAT = 0x08,
    LIR2LLVM_INTERP_PERSPECTIVE = 0x10,
    LIR2LLVM_INTERP_CENTROID = 0x20,
    LIR2LLVM_INTERP_SAMPLE = 0x40,
};

uint32_t lir2llvm_hw_rev(const lir2llvm_translator *t);
int lir2llvm_has_feature(const lir2llvm_translator *t, uint32_t feature);
/* The stage kind (CMPBEP_STAGE_*). */
uint32_t lir2llvm_stage(const lir2llvm_translator *t);
int lir2llvm_essl_on_spirv(const lir2llvm_translator *t);
int lir2llvm_is_spirv(const lir2llvm_translator *t);
/* The built-in id of the symbol an ADDR_OF names; 0 for anything else. */
uint32_t lir2llvm_builtin_id(const cmpbep_node *node);
/* An ADDR_OF of a built-in that has no value of its own: its readers
 * (attribute and varying loads) produce the built-in from the node. */
int lir2llvm_is_valueless_builtin(const cmpbep_node *node);
/* The symbol an address derives from through operand 0; null after
 * lir2llvm_fail when the chain meets a constant, a cycle or its end. */
const cmpbep_symbol *lir2llvm_addressed_symbol(lir2llvm_translator *t, const cmpbep_node *start, const char *what);
/* Resource indices; 0 after lir2llvm_fail. */
int lir2llvm_legacy_resource_index(lir2llvm_translator *t, const cmpbep_node *access, int32_t *index);
int lir2llvm_texture_resource_index(lir2llvm_translator *t, const cmpbep_node *handle, int32_t fallback,
                                    int32_t *index);
/* The first uniform symbol of that name, or null. */
const cmpbep_symbol *lir2llvm_find_block_symbol(const lir2llvm_translator *t, const char *name);
/* The symbol's record as a metadata value; null after lir2llvm_fail. */
llvm::Value *lir2llvm_symbol_metadata_value(lir2llvm_translator *t, const cmpbep_symbol *symbol);
/* The i32 word of the internal uniform data at a byte offset. */
llvm::Value *lir2llvm_load_uniform_word(lir2llvm_translator *t, uint32_t offset);
/* The interpolation-mode value of varying loads; with `no_base` the base is
 * undefined. */
llvm::Value *lir2llvm_interpolation_mode(lir2llvm_translator *t, uint32_t flags, int no_base);
/* Lane 0 of a CONSTANT operand's bits; 0 for another node. */
uint32_t lir2llvm_constant_flags(const cmpbep_node *node, uint32_t index);
/* The two <2 x i16> halves of a 32- or 64-bit texel coordinate; 0 after
 * lir2llvm_fail. */
int lir2llvm_split_coordinate(lir2llvm_translator *t, const cmpbep_node *coordinate, llvm::Value **low,
                              llvm::Value **high);
/* An address (a pointer or an integer) as the i32 word the GPU's memory
 * intrinsics take; null after lir2llvm_fail for any other value. */
llvm::Value *lir2llvm_address_word(lir2llvm_translator *t, llvm::Value *address);

/* ---- op translators by family ----------------------------------------- */

llvm::Value *lir2llvm_translate_arith(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_logic(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_compare(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_conversion(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_vector(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_select(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_phi(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_local_id(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_packed_jump(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_varying_mode(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_varying_load(lir2llvm_translator *t, cmpbep_node *node);
/* gl_FragCoord with as many lanes as the node, sampled as the flags say. */
llvm::Value *lir2llvm_translate_frag_coord(lir2llvm_translator *t, cmpbep_node *node, uint32_t flags);
llvm::Value *lir2llvm_translate_tile_access(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_attribute_load(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_attribute_store(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_texel_load(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_texel_store(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_texel_address(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_texture(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_cubemap(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_special(lir2llvm_translator *t, cmpbep_node *node);
/* Rounding and saturating conversions, bit casts, FTO16, KTN_ISNAN. */
llvm::Value *lir2llvm_translate_rounding(lir2llvm_translator *t, cmpbep_node *node);
/* The read-modify-write atomics and compare-exchange; atomics on values
 * that are not 32 bits wide are refused. */
llvm::Value *lir2llvm_translate_atomic(lir2llvm_translator *t, cmpbep_node *node);
/* The fast transcendental functions; 64-bit nodes are refused. */
llvm::Value *lir2llvm_translate_transcendental(lir2llvm_translator *t, cmpbep_node *node);
/* A 16-bit node's function `intrinsic` on its operand widened to 32 bits,
 * narrowed back to nearest even. */
llvm::Value *lir2llvm_emit_half_via_f32(lir2llvm_translator *t, cmpbep_node *node, unsigned intrinsic);
llvm::Value *lir2llvm_translate_load(lir2llvm_translator *t, cmpbep_node *node, int is_volatile);
llvm::Value *lir2llvm_translate_store(lir2llvm_translator *t, cmpbep_node *node, int is_volatile);
llvm::Value *lir2llvm_translate_memcpy(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_addr_of(lir2llvm_translator *t, cmpbep_node *node);
llvm::Value *lir2llvm_translate_uniform_load(lir2llvm_translator *t, cmpbep_node *node);
/* The address as `want`: the value itself, a pointer cast (a constant
 * expression for a constant), or an integer address turned into one; null
 * after lir2llvm_fail for anything else. */
llvm::Value *lir2llvm_pointer_to(lir2llvm_translator *t, llvm::Value *address, llvm::PointerType *want);

/* A row of the sampler type table. */
struct lir2llvm_sampler_type {
    uint8_t code, shadow, array, dimension, multisample, kind;
};
/* The row of a sampler type code; null for a code without one. */
const lir2llvm_sampler_type *lir2llvm_sampler_type_of(uint32_t code);
/* SIGN of a value: -1, 0 or 1 of its type (shared with NORMALIZE). */
llvm::Value *lir2llvm_sign(lir2llvm_translator *t, cmpbep_node *node, llvm::Value *x);

/* ---- metadata ----------------------------------------------------------- */

/* The module record and its stage records from the module's keys; 0 after
 * lir2llvm_fail for a value the records cannot hold. */
int lir2llvm_write_module_metadata(lir2llvm_translator *t);
/* The symbol records; 0 after lir2llvm_fail. */
int lir2llvm_write_symbol_metadata(lir2llvm_translator *t);
/* The function record of the function just translated; 0 after
 * lir2llvm_fail. */
int lir2llvm_write_function_metadata(lir2llvm_translator *t, cmpbep_function *function);

#endif
