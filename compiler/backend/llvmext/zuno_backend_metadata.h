/* Vendor metadata in LLVM modules: the container records (the generated
 * cmpbe_chunk_* blocks of compiler/qcf2, one layout for the records and the
 * container) that travel with a module beside its IR, and the pool they
 * live in.
 *
 * Design (Debian's LLVM 14 is used unmodified, so this is built from
 * outside LLVM):
 *
 * - The pool and the context. LLVMContext cannot carry a pool, so every
 *   context of the system is made as a KestrinContext: the pool holder
 *   first, then the LLVMContext, so the context (and every node in it) is
 *   destroyed before the pool. A registry keyed by the LLVMContext's
 *   address leads from any context to its wrapper; a context made any other
 *   way has no pool, and every accessor below then fails cleanly (null,
 *   false, or an invalid accessor).
 * - Vendor nodes. A node of kind 30 (module record), 31 (function record)
 *   or 32 (symbol record) is a distinct MDTuple whose only operand is an
 *   MDString naming the kind ("module_metadata", "function_metadata",
 *   "symbols"). Its payload is not an operand: the wrapper keeps a table
 *   from node to (kind, payload). As in the container's own model, a node
 *   is never attached directly but as operand 0 of a uniqued one-element
 *   tuple: operand 0 of the named metadata "module_metadata", each operand
 *   of "symbols", and the function attachment "function_metadata". LLVM
 *   owns the nodes and deletes them with the context; payloads die with
 *   the pool.
 * - Copies. LLVM's value mapper duplicates distinct nodes when it clones a
 *   module but cannot copy payloads, so module clones go through
 *   kestrinCloneModule (or kestrinCopyClonedNodes after any other
 *   value-mapper use that duplicates metadata), which deep-copies each
 *   duplicated node's payload. A function cloned within its module shares
 *   its attachment, so clones get their own record with
 *   KestrinFunctionMetadata::copyTo. Module linking moves distinct nodes,
 *   which keeps their payloads.
 * - Text and bitcode: a printed or written module shows the stand-in
 *   tuples without payloads; a module read back has nodes without
 *   payloads, which every reader treats as absent records.
 *
 * Records are written and read in place; everything they own comes from the
 * context's pool, zero-filled. Strings in records are a length and a
 * pointer to characters that need not be terminated; writers may point at
 * their own characters as long as those outlive the compile.
 *
 * Threads: a context, its modules, records and pool belong to one thread at
 * a time; only the registry is shared, under its lock.
 *
 * C++ with LLVM types: included by the compiler bridges and the back end. */
#ifndef ZUNO_BACKEND_METADATA_H
#define ZUNO_BACKEND_METADATA_H

#include <stdint.h>

#include <memory>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/BitVector.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/qcf2/cmpbe_chunk_copy.h"

namespace llvm {
class Function;
class MDNode;
class MDTuple;
class Metadata;
class Module;
} // namespace llvm

/* ---- vendor nodes ------------------------------------------------------ */

class KestrinMetadata {
public:
    /* "module_metadata", "function_metadata" or "symbols"; empty for None. */
    static llvm::StringRef getKindName(KestrinMetadataKind kind);
    /* A new vendor node over `payload` (which the caller allocated, normally
     * from the context's pool), registered with the context; null when the
     * context has no pool. */
    static llvm::MDNode *create(llvm::LLVMContext &context, KestrinMetadataKind kind, void *payload);
    /* The same node wrapped in its uniqued one-element tuple, the form that
     * is attached; null when the context has no pool. */
    static llvm::MDTuple *createTuple(llvm::LLVMContext &context, KestrinMetadataKind kind, void *payload);
    /* The kind of a vendor node; None for any other metadata or null. */
    static KestrinMetadataKind getKind(const llvm::Metadata *node);
    /* The payload of the vendor node that is operand 0 of `tuple`; null when
     * there is none (no operand, not a vendor node, a node read back from
     * text or bitcode). The caller knows the kind. */
    static void *getPayload(const llvm::MDNode *tuple);
    /* The pool of the context that owns operand 0 of `tuple`, for writers
     * that hang sub-records into an existing record; null when there is
     * none. */
    static mempool *getPoolContext(const llvm::MDNode *tuple);
};

/* Gives every vendor node that a value-mapper run recorded in `map` as
 * duplicated its own deep copy of the original's payload, allocated from
 * the pool of the duplicate's context. false when a pool failed: the nodes
 * not yet done have no payload (readers see no record). */
bool kestrinCopyClonedNodes(llvm::ValueToValueMapTy &map);
/* llvm::CloneModule with separate copies of every payload; null when a
 * pool failed (nothing is left behind but pool memory). */
std::unique_ptr<llvm::Module> kestrinCloneModule(const llvm::Module &module);
std::unique_ptr<llvm::Module> kestrinCloneModule(const llvm::Module &module, llvm::ValueToValueMapTy &map);

/* ---- module and function records, and the roles of functions ---------- */

/* The module record: the payload under "module_metadata"; null when the
 * module has none (no named metadata, no payload). */
cmpbe_chunk_QCF2 *kestrinModuleRecord(const llvm::Module &module);
/* Makes a zeroed module record and puts it under "module_metadata" in place
 * of any earlier one; null when the pool fails. For the bridges. */
cmpbe_chunk_QCF2 *kestrinCreateModuleRecord(llvm::Module &module);
/* The function record attached as "function_metadata"; null when there is
 * none. */
cmpbe_chunk_EBIN *kestrinFunctionRecord(const llvm::Function &function);
/* The record of `function` with its cmpbe_chunk_FNMD, made zeroed where
 * missing (unlike KestrinFunctionMetadata::create it leaves `variant` 0 and
 * makes no `ktne`); null when the pool fails. */
cmpbe_chunk_EBIN *kestrinGetOrCreateFunctionRecord(llvm::Function &function);

/* The common header of the first stage record other than the blend one,
 * in the order compute, fragment, vertex, tessellation control and
 * evaluation, geometry; null when there is none or no record. */
const cmpbe_chunk_CMMN *kestrinFirstStageCommon(const cmpbe_chunk_QCF2 *record);
/* Whether the module record has a stage record (`cble` ... `cgeo`). */
bool kestrinModuleHasStage(const cmpbe_chunk_QCF2 *record);
/* A kernel module: no blend record, and the first of the compute, fragment,
 * vertex, tessellation and geometry records that is present has the
 * language code 3 or 5. */
bool kestrinIsKernelModule(const llvm::Module &module);
/* Whether a function is a subroutine of the shader rather than an entry:
 * without a module record, unless its name begins with "__entry"; with
 * one, as its is_other_function / is_vertex_piece flags say, else not when
 * the module has a stage, else by the name as before. */
bool kestrinIsOtherFunction(const llvm::Function &function);
/* A pilot function: its record's `fsha.flags` has IS_AUX_SHADER. */
bool kestrinIsPilotFunction(const llvm::Function &function);

/* ---- writers of records ------------------------------------------------- */

/* A new symbol record with its `symd` (binding and location 0xFFFF, the rest
 * zero), appended to "symbols" in creation order. When the pool fails
 * nothing is appended, getRecord() is null and the setters do nothing. */
class KestrinSymbolMetadataBuilder {
public:
    explicit KestrinSymbolMetadataBuilder(llvm::Module &module);

    cmpbe_chunk_SYMB *getRecord() const { return Record; }
    llvm::MDTuple *getTuple() const { return Tuple; }

    /* The name's characters are not copied. */
    void setName(const char *chars, uint32_t length);
    void setAddress(uint32_t value);
    /* `address` = `location` unless the location is 0xFFFF. */
    void useLocationAsAddress();
    void setSemantics(uint32_t value);
    /* Copies the eleven member pointers of `type` (its sub-records stay
     * shared) and returns the record's type; null does nothing. */
    cmpbe_chunk_TYPE *setType(const cmpbe_chunk_TYPE *type);
    /* A fresh `tpge` type with these fields, installed with setType; null
     * when the pool fails. */
    cmpbe_chunk_TYPE *setScalarType(uint32_t scalar_type, uint32_t scalar_size, uint8_t vector_size);
    void setSize(uint32_t value);
    void setAlignment(uint32_t value);
    void setAddressSpace(uint32_t value);

private:
    mempool *Pool;
    llvm::MDTuple *Tuple = nullptr;
    cmpbe_chunk_SYMB *Record = nullptr;
};

/* One fragment output for KestrinFunctionMetadata::setOutputs. */
struct KestrinOutput {
    uint32_t Index; /* render target; its low byte is stored */
    uint32_t Type;
};
/* One surviving output for KestrinFunctionMetadata::updateOutputs. */
struct KestrinOutputEntry {
    uint32_t Index;
    uint32_t Size;
    llvm::StringRef Label;
};
/* A parsed target-variant list: `Count` words at `Values` (pool memory). */
struct KestrinVariantList {
    uint32_t Count;
    uint32_t *Values;
};
/* The most target-variant words a list keeps. */
#define KESTRIN_MAX_TARGET_VARIANTS 64u

/* The accessor of a function's record. Invalid (false, null record, setters
 * doing nothing, the others returning false) when the record could not be
 * made. */
class KestrinFunctionMetadata {
public:
    /* Binds to the record of `function`. An existing record is used as it is
     * (given a zeroed `fnmd` if it has none); otherwise a fresh one is made
     * with a zeroed `fnmd` and `ktne` and `fsha.variant` 0xFFFFFFFF, and
     * attached. `context` is the function's. */
    static KestrinFunctionMetadata create(llvm::LLVMContext &context, llvm::Function &function);

    explicit operator bool() const { return Record != nullptr; }
    cmpbe_chunk_EBIN *getRecord() const { return Record; }

    /* ORs `bits` into `fsha.flags`; returns the previous word. */
    uint32_t orFlags(uint32_t bits);
    void setMrtt(uint32_t value);
    /* `tvar` from a "$"-separated list (kestrinParseVariantList). */
    bool setTargetVariants(const char *text, size_t length);
    /* `pilot_name` = the terminated `text` (not copied). */
    void setPilotName(const char *text);
    /* `vlkn.used_set_bitmask` = the low 16 bits, `vlkn` made if absent. */
    bool setUsedSetBitmask(uint32_t value);
    /* `ktne.pdsc.primary_shader_wait` = `value`, `ktne` and `pdsc` made if
     * absent; false when the pool fails. */
    bool setPrimaryShaderWait(uint8_t value);
    /* `ktne.pdsc.varying0` and `varying1` = the two message preload
     * descriptors (0: none), `ktne` and `pdsc` made if absent; false when
     * the pool fails. */
    bool setMessagePreloads(uint16_t first, uint16_t second);
    /* A fresh `spdf` in `ktne` (made if absent) with one output per entry of
     * `outputs` (or, with `single`, one output for render target 0 of type
     * 1), `return_addr` 0xFFFFFFFF and size 0. A pilot function
     * (IS_AUX_SHADER) keeps an empty `spdf` and its `rt_num`. Otherwise
     * `rt_num` becomes the mask of the listed render targets when `mrtt` is
     * 2, else 0. */
    bool setOutputs(llvm::ArrayRef<KestrinOutput> outputs, bool single);
    /* After code generation: keeps the outputs whose render target is among
     * the entries, in order, each with the size and a terminated copy of
     * the label of the entry of the same rank (entries sorted by index) in
     * `ret_labels`; `rt_num` as in setOutputs. The entries must match the
     * surviving outputs one to one; when they do not, only the ranks both
     * sides have are written and the result is false. */
    bool updateOutputs(llvm::ArrayRef<KestrinOutputEntry> entries);

    /* Gives `clone` (a clone of `source` in `module`) the source's
     * attachments, then its own deep copy of the source's function record,
     * and names it, beside the source, in every named metadata list of
     * function tuples that names the source (one new tuple per list). false
     * when the pool fails; the clone then carries no function record. */
    static bool copyTo(llvm::Function &source, llvm::Function &clone, llvm::Module &module);
    /* Gets or makes the record of `function` with its `fnmd`
     * (kestrinGetOrCreateFunctionRecord) and sets feature bit `bit & 31`;
     * false when the pool fails. */
    static bool getOrCreate(llvm::Function &function, unsigned bit);
    /* Bit b of the result (32 bits) is set for each listed b < 32 that some
     * function with a body has in its `feature_set`. Makes no records. */
    static llvm::BitVector collectFeatures(const llvm::Module &module, const uint32_t *bits, unsigned count);

private:
    mempool *Pool = nullptr;
    cmpbe_chunk_EBIN *Record = nullptr;
};

/* Parses "$"-separated unsigned numbers (LLVM's getAsUnsignedInteger with
 * automatic radix: 0x, 0b, 0o, leading 0) into a pool array. Empty pieces
 * are skipped; a piece that is not a number or does not fit 32 bits
 * repeats the value before it, or is skipped when there is none; at most
 * KESTRIN_MAX_TARGET_VARIANTS values are kept. No values: count 0 and no
 * array. false (and an empty list) when the pool fails. */
bool kestrinParseVariantList(mempool *pool, llvm::StringRef text, KestrinVariantList &list);

/* ---- module facts and symbol queries --------------------------------------- */

class KestrinModuleSymbols {
public:
    /* The 8-byte slots of the fast-access uniform memory up to the highest
     * byte that the module's symbols (their `rloc` entries), constants and
     * preallocated ranges (the module record's `momd`) occupy. */
    static uint32_t collect(const llvm::Module &module);
};

/* Fills `vehw` from a hardware revision word (product << 16 | major << 8 |
 * minor): the container's core code of the product, major and minor. */
void kestrinVehwFromRevision(cmpbe_chunk_VEHW *vehw, uint32_t revision);

/* The number of locations a type (or a symbol's type) occupies: arrays
 * multiply, a matrix counts its columns, blocks and structures the sum of
 * their members, the samplers of kinds 63-68, 71 and 74 count 2. */
uint32_t kestrinTypeLocationCount(const cmpbe_chunk_TYPE *type);
uint32_t kestrinSymbolLocationCount(const cmpbe_chunk_SYMB *symbol);

/* The resource-table index of the symbol under `tuple`: 0 for input
 * attributes (address space 104); for outputs (105) 1 when b >= a, else 0;
 * otherwise its `srt_index` when set, else 0 for images (106) and 2 for the
 * rest (also when the tuple holds no symbol record). */
uint32_t kestrinSymbolTableIndex(const llvm::MDNode *tuple, uint8_t a, uint8_t b);

/* The struct-path TBAA access tag of attribute data at `offset`: root "TBAA
 * Attributes", scalar type "attr", structure "attraccess" with one "attr"
 * field at `offset`. Accesses at different offsets never alias; equal
 * arguments give the same uniqued tag. */
llvm::MDNode *kestrinMDTBAAAttr(llvm::LLVMContext &context, uint64_t offset, bool isConstant);
/* The same shape under another root and scalar type name (the tile and
 * blend tags use "TBAA Tiles"/"tile" and "TBAA Blend"/"blend"). */
llvm::MDNode *kestrinMDTBAAIndexTag(llvm::LLVMContext &context, llvm::StringRef root, llvm::StringRef type,
                                    uint64_t offset, bool isConstant);

#endif
