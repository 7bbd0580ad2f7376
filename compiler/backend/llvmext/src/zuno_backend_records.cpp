/* The module, function and symbol records: where they hang, their writers'
 * accessors, and the module facts and symbol queries read from them. */
#include <string.h>

#include <algorithm>

#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/src/zuno_backend_metadata_priv.h"

/* ---- where the records hang ------------------------------------------------- */

cmpbe_chunk_QCF2 *kestrinModuleRecord(const llvm::Module &module)
{
    const llvm::NamedMDNode *named = module.getNamedMetadata(KESTRINP_MODULE_METADATA);
    // Only the first operand is read, so the named node has to hold the module tuple at index 0.
    // An absent or empty node means the module has no record yet.
    if (!named || named->getNumOperands() == 0)
        return nullptr;
    return static_cast<cmpbe_chunk_QCF2 *>(kestrinp_payload_of_kind(named->getOperand(0), KestrinMetadataKind::Module));
}

// Hangs a new record on the module in place of an earlier one. The record and its tuple are made
// before the named node is touched, so a pool failure returns null and leaves the earlier record
// attached.
cmpbe_chunk_QCF2 *kestrinCreateModuleRecord(llvm::Module &module)
{
    llvm::LLVMContext &context = module.getContext();
    cmpbe_chunk_QCF2 *record = kestrinp_alloc<cmpbe_chunk_QCF2>(kestrinContextPool(context));
    llvm::MDTuple *tuple = record ? KestrinMetadata::createTuple(context, KestrinMetadataKind::Module, record) : nullptr;
    if (!tuple)
        return nullptr;
    llvm::NamedMDNode *named = module.getOrInsertNamedMetadata(KESTRINP_MODULE_METADATA);
    // kestrinModuleRecord looks at operand 0 alone; without this clearing, a second call would
    // append its tuple and readers would go on finding the old record.
    named->clearOperands();
    named->addOperand(tuple);
    return record;
}

// The record is a payload behind the function's metadata attachment. Callers here take a null
// result to mean that the function has no record.
cmpbe_chunk_EBIN *kestrinFunctionRecord(const llvm::Function &function)
{
    return static_cast<cmpbe_chunk_EBIN *>(
        kestrinp_payload_of_kind(function.getMetadata(KESTRINP_FUNCTION_METADATA), KestrinMetadataKind::Function));
}

/* A fresh zeroed function record attached to `function` in place of any
 * earlier attachment; null when the pool fails. */
static cmpbe_chunk_EBIN *kestrinp_attach_new_record(llvm::Function &function, mempool *pool)
{
    cmpbe_chunk_EBIN *record = kestrinp_alloc<cmpbe_chunk_EBIN>(pool);
    llvm::MDTuple *tuple =
        record ? KestrinMetadata::createTuple(function.getContext(), KestrinMetadataKind::Function, record) : nullptr;
    if (!tuple)
        return nullptr;
    // setMetadata replaces an attachment of the same kind. Coming last, it leaves the earlier
    // record in place when either step before it fails.
    function.setMetadata(KESTRINP_FUNCTION_METADATA, tuple);
    return record;
}

// Guarantees a record with an fnmd, and nothing more: unlike create(), it makes no ktne and leaves
// fsha.variant at zero.
cmpbe_chunk_EBIN *kestrinGetOrCreateFunctionRecord(llvm::Function &function)
{
    mempool *pool = kestrinContextPool(function.getContext());
    cmpbe_chunk_EBIN *record = kestrinFunctionRecord(function);
    if (!record && !(record = kestrinp_attach_new_record(function, pool)))
        return nullptr;
    // If this allocation fails, the new record stays attached without its fnmd. A later call finds
    // that record and tries again.
    if (!record->fnmd && !(record->fnmd = kestrinp_alloc<cmpbe_chunk_FNMD>(pool)))
        return nullptr;
    return record;
}

/* ---- symbol records ---------------------------------------------------------- */

KestrinSymbolMetadataBuilder::KestrinSymbolMetadataBuilder(llvm::Module &module)
    : Pool(kestrinContextPool(module.getContext()))
{
    cmpbe_chunk_SYMB *record = kestrinp_alloc<cmpbe_chunk_SYMB>(Pool);
    cmpbe_chunk_SYMD *data = record ? kestrinp_alloc<cmpbe_chunk_SYMD>(Pool) : nullptr;
    // Record and Tuple are assigned only at the end of the constructor. The setters test Record,
    // so after a failure here they do nothing.
    if (!data)
        return;
    record->symd = data;
    // 0xFFFF marks both fields as unset; useLocationAsAddress tests location for this value, since
    // zero would pass for a real location.
    record->binding = 0xFFFF;
    record->location = 0xFFFF;
    llvm::MDTuple *tuple = KestrinMetadata::createTuple(module.getContext(), KestrinMetadataKind::Symbol, record);
    if (!tuple)
        return;
    // Symbols are appended, never replaced: each builder that succeeds adds one tuple to the list
    // that KestrinModuleSymbols::collect walks.
    module.getOrInsertNamedMetadata(KESTRINP_SYMBOLS)->addOperand(tuple);
    Tuple = tuple;
    Record = record;
}

void KestrinSymbolMetadataBuilder::setName(const char *chars, uint32_t length)
{
    // Only the pointer is stored, so the characters must stay alive and unchanged for as long as
    // the record is read.
    if (Record)
        Record->name = cmpbe_chunk_STRI{ length, reinterpret_cast<u8 *>(const_cast<char *>(chars)) };
}

void KestrinSymbolMetadataBuilder::setAddress(uint32_t value)
{
    if (Record)
        Record->address = value;
}

void KestrinSymbolMetadataBuilder::useLocationAsAddress()
{
    // With location still at 0xFFFF the address keeps its present value, so the location has to be
    // in the record before this call.
    if (Record && Record->location != 0xFFFF)
        Record->address = Record->location;
}

void KestrinSymbolMetadataBuilder::setSemantics(uint32_t value)
{
    if (Record)
        Record->semantics = value;
}

// Copies the top level of the type into the record; anything it points to is shared with the
// caller's type and must live as long as the record. A null argument keeps the current type, and
// the returned pointer lets the caller edit the record's own copy in place.
cmpbe_chunk_TYPE *KestrinSymbolMetadataBuilder::setType(const cmpbe_chunk_TYPE *type)
{
    if (!Record)
        return nullptr;
    if (type)
        Record->type = *type;
    return &Record->type;
}

cmpbe_chunk_TYPE *KestrinSymbolMetadataBuilder::setScalarType(uint32_t scalar_type, uint32_t scalar_size,
                                                               uint8_t vector_size)
{
    // The TYPE is only a carrier for setType, which copies it, but the TPGE is reached by pointer
    // from that copy and so has to come from the pool. If either allocation fails, the record's
    // type is unchanged.
    cmpbe_chunk_TYPE *type = Record ? kestrinp_alloc<cmpbe_chunk_TYPE>(Pool) : nullptr;
    cmpbe_chunk_TPGE *general = type ? kestrinp_alloc<cmpbe_chunk_TPGE>(Pool) : nullptr;
    if (!general)
        return nullptr;
    general->scalar_type = scalar_type;
    general->scalar_size = scalar_size;
    general->vector_size = vector_size;
    type->tpge = general;
    return setType(type);
}

void KestrinSymbolMetadataBuilder::setSize(uint32_t value)
{
    // The test of Record covers symd too: the constructor links symd before it publishes Record.
    if (Record)
        Record->symd->size = value;
}

void KestrinSymbolMetadataBuilder::setAlignment(uint32_t value)
{
    if (Record)
        Record->symd->alignment = value;
}

void KestrinSymbolMetadataBuilder::setAddressSpace(uint32_t value)
{
    if (Record)
        Record->symd->addressspace = value;
}

/* ---- function records -------------------------------------------------------- */

KestrinFunctionMetadata KestrinFunctionMetadata::create(llvm::LLVMContext &context, llvm::Function &function)
{
    // The accessor is returned on every path; the caller learns of a failure from its Record,
    // which is assigned only once the record is complete.
    KestrinFunctionMetadata accessor;
    accessor.Pool = kestrinContextPool(context);
    cmpbe_chunk_EBIN *record = kestrinFunctionRecord(function);
    if (record) {
        /* Every record made here has its fnmd; one made by hand may not. */
        if (!record->fnmd && !(record->fnmd = kestrinp_alloc<cmpbe_chunk_FNMD>(accessor.Pool)))
            return accessor;
        accessor.Record = record;
        return accessor;
    }
    // The parts are allocated before the record is attached, so a pool failure leaves the function
    // with no record rather than one that lacks its fnmd or ktne.
    cmpbe_chunk_FNMD *fnmd = kestrinp_alloc<cmpbe_chunk_FNMD>(accessor.Pool);
    cmpbe_chunk_KTNE *ktne = fnmd ? kestrinp_alloc<cmpbe_chunk_KTNE>(accessor.Pool) : nullptr;
    record = ktne ? kestrinp_attach_new_record(function, accessor.Pool) : nullptr;
    if (!record)
        return accessor;
    record->fnmd = fnmd;
    record->ktne = ktne;
    // Set on new records only; a record found on the function keeps the variant it has.
    record->fsha.variant = 0xFFFFFFFF;
    accessor.Record = record;
    return accessor;
}

// Adds bits and returns the flags as they were: with flags 0x1, orFlags(0x4) leaves 0x5 and
// returns 0x1. A return of 0 can mean no flags or no record. setOutputs tests the auxiliary shader
// flag, so that flag has to be set before it runs.
uint32_t KestrinFunctionMetadata::orFlags(uint32_t bits)
{
    if (!Record)
        return 0;
    uint32_t previous = Record->fsha.flags;
    Record->fsha.flags = previous | bits;
    return previous;
}

// The value 2 makes setOutputs and updateOutputs fill rt_num from the output indexes, so this has
// to be called before them.
void KestrinFunctionMetadata::setMrtt(uint32_t value)
{
    if (Record)
        Record->fnmd->mrtt = value;
}

bool KestrinFunctionMetadata::setTargetVariants(const char *text, size_t length)
{
    KestrinVariantList list;
    // A failed parse returns before the record is written, so the earlier list stays. A text
    // without a usable number succeeds and stores a count of 0 with a null array.
    if (!Record || !kestrinParseVariantList(Pool, llvm::StringRef(text, length), list))
        return false;
    Record->fnmd->nof_tvar = list.Count;
    Record->fnmd->tvar = list.Values;
    return true;
}

// The text must be a terminated string, not null, and must outlive the record, which keeps the
// pointer and not a copy.
void KestrinFunctionMetadata::setPilotName(const char *text)
{
    if (Record)
        Record->fnmd->pilot_name =
            cmpbe_chunk_STRI{ (u32)strlen(text), reinterpret_cast<u8 *>(const_cast<char *>(text)) };
}

bool KestrinFunctionMetadata::setUsedSetBitmask(uint32_t value)
{
    if (!Record)
        return false;
    // The vlkn is made on first use, so a function that never sets a mask has none from here. Only
    // the low 16 bits of the value are kept: 0x12345 is stored as 0x2345.
    if (!Record->vlkn && !(Record->vlkn = kestrinp_alloc<cmpbe_chunk_VLKN>(Pool)))
        return false;
    Record->vlkn->used_set_bitmask = (u16)(value & 0xFFFF);
    return true;
}

/* The record's ktne, made zeroed when absent; null when the pool fails. */
static cmpbe_chunk_KTNE *kestrinp_ktne(cmpbe_chunk_EBIN *record, mempool *pool)
{
    if (!record->ktne)
        record->ktne = kestrinp_alloc<cmpbe_chunk_KTNE>(pool);
    return record->ktne;
}

bool KestrinFunctionMetadata::setPrimaryShaderWait(uint8_t value)
{
    cmpbe_chunk_KTNE *ktne = Record ? kestrinp_ktne(Record, Pool) : nullptr;
    // The pdsc is shared with setMessagePreloads. Whichever setter runs first creates it, and the
    // other must find it and not replace it, or the first one's values would be lost.
    if (!ktne || (!ktne->pdsc && !(ktne->pdsc = kestrinp_alloc<cmpbe_chunk_PDSC>(Pool))))
        return false;
    ktne->pdsc->primary_shader_wait = value;
    return true;
}

bool KestrinFunctionMetadata::setMessagePreloads(uint16_t first, uint16_t second)
{
    cmpbe_chunk_KTNE *ktne = Record ? kestrinp_ktne(Record, Pool) : nullptr;
    if (!ktne || (!ktne->pdsc && !(ktne->pdsc = kestrinp_alloc<cmpbe_chunk_PDSC>(Pool))))
        return false;
    ktne->pdsc->varying0 = first;
    ktne->pdsc->varying1 = second;
    return true;
}

/* The four arrays of an spdf of `count` outputs; false when the pool fails. */
static bool kestrinp_spdf_arrays(cmpbe_chunk_SPDf *spdf, uint32_t count, mempool *pool)
{
    spdf->rt_index = kestrinp_alloc<u8>(pool, count);
    spdf->size = kestrinp_alloc<cmpbe_chunk_TPGE_scalar_size>(pool, count);
    spdf->type = kestrinp_alloc<cmpbe_chunk_TPGE_scalar_type>(pool, count);
    spdf->return_addr = kestrinp_alloc<u32>(pool, count);
    return spdf->rt_index && spdf->size && spdf->type && spdf->return_addr;
}

// Starts a new spdf on each call, dropping what an earlier setOutputs or updateOutputs stored
// there. The sizes are left as allocated; updateOutputs fills them in later.
bool KestrinFunctionMetadata::setOutputs(llvm::ArrayRef<KestrinOutput> outputs, bool single)
{
    cmpbe_chunk_KTNE *ktne = Record ? kestrinp_ktne(Record, Pool) : nullptr;
    cmpbe_chunk_SPDf *spdf = ktne ? kestrinp_alloc<cmpbe_chunk_SPDf>(Pool) : nullptr;
    if (!spdf)
        return false;
    // Linked before the flag test, so an auxiliary shader still ends up with an spdf, whose
    // rt_count is zero.
    ktne->spdf = spdf;
    if (Record->fsha.flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER)
        return true; /* a pilot has no outputs */

    // With `single` the one output has index 0 and type 1 whatever the list holds, so the list may
    // be empty and is not indexed below.
    uint32_t count = single ? 1 : (uint32_t)outputs.size();
    if (count) {
        // rt_count is still zero at this point, so after a failure the linked spdf describes no
        // outputs.
        if (!kestrinp_spdf_arrays(spdf, count, Pool))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            spdf->rt_index[i] = single ? 0 : (u8)outputs[i].Index;
            spdf->type[i] = single ? 1 : outputs[i].Type;
            spdf->return_addr[i] = 0xFFFFFFFF;
        }
        spdf->rt_count = count;
    }
    Record->rt_num = 0;
    // One bit per render target: indexes 0 and 2 give 0x5. The remainder keeps the shift below the
    // width of the word, so index 33 lands on bit 1. The mask comes from the caller's list even
    // when `single` is set.
    if (Record->fnmd->mrtt == 2)
        for (const KestrinOutput &output : outputs)
            Record->rt_num |= 1u << (output.Index % 32);
    return true;
}

// Reconciles the spdf with the final list of outputs. For rt_index {0, 1, 2} and entries for 2 and
// 0, the entries sort to 0, 2; output 0 keeps slot 0, output 1 is dropped, output 2 moves to slot
// 1, and rt_count becomes 2. False means either a pool failure or a mismatch; after a mismatch the
// record has still been updated.
bool KestrinFunctionMetadata::updateOutputs(llvm::ArrayRef<KestrinOutputEntry> entries)
{
    if (!Record)
        return false;
    Record->rt_num = 0;
    if (Record->fnmd->mrtt == 2)
        for (const KestrinOutputEntry &entry : entries)
            Record->rt_num |= 1u << (entry.Index % 32);
    cmpbe_chunk_KTNE *ktne = kestrinp_ktne(Record, Pool);
    // A record that never went through setOutputs gets an empty spdf here. No output can then
    // match, so a list with entries ends in false.
    if (!ktne || (!ktne->spdf && !(ktne->spdf = kestrinp_alloc<cmpbe_chunk_SPDf>(Pool))))
        return false;
    cmpbe_chunk_SPDf *spdf = ktne->spdf;

    // The sort works on a copy because the caller's list is a read-only view. Pairing by rank
    // below needs ascending indexes.
    llvm::SmallVector<KestrinOutputEntry, 8> sorted(entries.begin(), entries.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const KestrinOutputEntry &a, const KestrinOutputEntry &b) { return a.Index < b.Index; });
    const uint32_t count = (uint32_t)sorted.size();
    cmpbe_chunk_STRI *labels = kestrinp_alloc<cmpbe_chunk_STRI>(Pool, count);
    if (!labels)
        return false;

    /* Outputs whose render target has no entry are dropped; the kept ones
     * move down and take the size and label of the entry of their rank.
     * Ranks without a partner on the other side are left out (the caller
     * broke the one-to-one rule). */
    bool matched = true;
    uint32_t kept = 0;
    for (uint32_t j = 0; j < spdf->rt_count; ++j) {
        const uint32_t index = spdf->rt_index[j];
        bool listed = false;
        for (const KestrinOutputEntry &entry : sorted)
            listed |= entry.Index == index;
        if (!listed)
            continue;
        // More listed outputs than entries, as when rt_index {0, 0} meets a single entry for 0.
        // This test keeps sorted[kept] and labels[kept] in bounds.
        if (kept == count) {
            matched = false;
            continue;
        }
        const KestrinOutputEntry &entry = sorted[kept];
        // Catches outputs that are not in ascending order: rt_index {2, 0} against entries 0 and 2
        // compares 2 with 0 at the first rank.
        matched &= entry.Index == index;
        // Compacting in place works because kept never passes j, so a slot is overwritten only
        // after it has been read.
        spdf->rt_index[kept] = (u8)index;
        spdf->type[kept] = spdf->type[j];
        spdf->size[kept] = entry.Size;
        const cmpbe_chunk_STRI label = { (u32)entry.Label.size(),
                                         reinterpret_cast<u8 *>(const_cast<char *>(entry.Label.data())) };
        if (!cmpbe_chunk_copy_STRI(&labels[kept], &label, Pool))
            return false;
        ++kept;
    }
    // Entries left over without an output also break the match: entries 0 and 1 against the lone
    // output 0 give kept 1 and count 2.
    matched &= kept == count;
    spdf->rt_count = kept;
    Record->fnmd->nof_rt = kept;
    Record->fnmd->ret_labels = labels;
    // With no entries nothing was kept, so the arrays are dropped to agree with an rt_count of
    // zero.
    if (count == 0) {
        spdf->rt_index = nullptr;
        spdf->size = nullptr;
        spdf->type = nullptr;
        spdf->return_addr = nullptr;
    }
    return matched;
}

// Reads numbers separated by '$' into a pool array. A piece that is no number or exceeds 32 bits
// repeats the value before it, and is skipped if there is none: "3$x$0x10" gives 3, 3, 16, while
// "x$3" gives just 3.
bool kestrinParseVariantList(mempool *pool, llvm::StringRef text, KestrinVariantList &list)
{
    // Cleared first, so the caller sees an empty list, not stale values, if the allocation fails.
    list = KestrinVariantList{ 0, nullptr };
    llvm::SmallVector<uint32_t, 16> values;
    llvm::SmallVector<llvm::StringRef, 16> pieces;
    text.split(pieces, '$', -1, /*KeepEmpty=*/false);
    for (llvm::StringRef piece : pieces) {
        // Pieces beyond the limit are ignored without an error.
        if (values.size() == KESTRIN_MAX_TARGET_VARIANTS)
            break;
        unsigned long long value;
        // getAsUnsignedInteger returns true on failure, hence the negation. Radix 0 takes the base
        // from the prefix, so "0x10" is 16 and "010" is 8.
        if (!llvm::getAsUnsignedInteger(piece, 0, value) && value <= UINT32_MAX)
            values.push_back((uint32_t)value);
        else if (!values.empty())
            values.push_back(values.back());
    }
    if (values.empty())
        return true;
    uint32_t *array = kestrinp_alloc<uint32_t>(pool, values.size());
    if (!array)
        return false;
    memcpy(array, values.data(), values.size() * sizeof(uint32_t));
    list = KestrinVariantList{ (uint32_t)values.size(), array };
    return true;
}

// Gives the clone the source's metadata, its own copy of the function record, and a place in the
// module's function lists. The order matters: the general copy comes first and the record's
// attachment is then replaced.
bool KestrinFunctionMetadata::copyTo(llvm::Function &source, llvm::Function &clone, llvm::Module &module)
{
    llvm::LLVMContext &context = source.getContext();
    llvm::SmallVector<std::pair<unsigned, llvm::MDNode *>, 4> attachments;
    source.getAllMetadata(attachments);
    for (const auto &attachment : attachments) {
        /* Tuples are rebuilt as uniqued tuples of the same elements; other
         * nodes (debug information) must keep their class to verify. */
        llvm::MDNode *node = attachment.second;
        if (llvm::isa<llvm::MDTuple>(node)) {
            llvm::SmallVector<llvm::Metadata *, 4> elements(node->op_begin(), node->op_end());
            node = llvm::MDTuple::get(context, elements);
        }
        clone.setMetadata(attachment.first, node);
    }

    // The loop above copied the record's tuple too, and its elements still lead to the source's
    // payload. Without a separate copy, a setter used on the clone would change the source as
    // well.
    if (const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(source)) {
        mempool *pool = kestrinContextPool(context);
        cmpbe_chunk_EBIN *copy = kestrinp_alloc<cmpbe_chunk_EBIN>(pool);
        llvm::MDTuple *tuple = copy && cmpbe_chunk_copy_EBIN(copy, record, pool)
                                   ? KestrinMetadata::createTuple(context, KestrinMetadataKind::Function, copy)
                                   : nullptr;
        if (!tuple) {
            /* Never leave the clone sharing the source's record. */
            clone.setMetadata(KESTRINP_FUNCTION_METADATA, nullptr);
            // The lists below have not been touched yet, so after a failure the clone is named in
            // none of them by this call.
            return false;
        }
        clone.setMetadata(KESTRINP_FUNCTION_METADATA, tuple);
    }

    /* Lists of function tuples (kernel lists and the like) name the clone
     * beside the source. A list whose tuples do not start with a function
     * is left alone. */
    for (llvm::NamedMDNode &named : module.named_metadata()) {
        // The operand count is read once, before anything is appended, so the new tuple is not
        // visited by this loop.
        for (unsigned i = 0, n = named.getNumOperands(); i < n; ++i) {
            llvm::MDNode *tuple = named.getOperand(i);
            if (tuple->getNumOperands() == 0 || !tuple->getOperand(0))
                continue;
            llvm::Function *function = llvm::mdconst::dyn_extract<llvm::Function>(tuple->getOperand(0));
            // The first tuple whose leading operand is something other than a function ends the
            // walk of this list; tuples that are empty or lead with null are merely passed over.
            if (!function)
                break;
            if (function != &source)
                continue;
            llvm::SmallVector<llvm::Metadata *, 4> elements(tuple->op_begin(), tuple->op_end());
            // Only the leading operand changes; the remaining ones are the same metadata nodes as
            // in the source's tuple.
            elements[0] = llvm::ConstantAsMetadata::get(&clone);
            named.addOperand(llvm::MDTuple::get(context, elements));
            // Stops at the first tuple for the source, so each list gains at most one tuple for
            // the clone even if the source is listed twice.
            break;
        }
    }
    return true;
}

/* ---- module facts and symbol queries ------------------------------------------- */

uint32_t KestrinModuleSymbols::collect(const llvm::Module &module)
{
    // Tracks the highest end of any relocation, not a sum, so gaps count and overlapping ranges
    // are not counted twice.
    uint32_t end = 0;
    if (const llvm::NamedMDNode *symbols = module.getNamedMetadata(KESTRINP_SYMBOLS)) {
        for (const llvm::MDNode *tuple : symbols->operands()) {
            const cmpbe_chunk_SYMB *symbol =
                static_cast<const cmpbe_chunk_SYMB *>(kestrinp_payload_of_kind(tuple, KestrinMetadataKind::Symbol));
            // The null test sits in the loop condition, so a tuple without a symbol payload
            // contributes nothing.
            for (uint32_t i = 0; symbol && i < symbol->nof_rloc; ++i)
                end = std::max(end, (uint32_t)symbol->rloc[i].reg_offset + symbol->rloc[i].size);
        }
    }
    const cmpbe_chunk_QCF2 *record = kestrinModuleRecord(module);
    // The module's own relocations are optional; without a record or its momd the result rests on
    // the symbols alone.
    if (record && record->momd) {
        const cmpbe_chunk_MOMD *momd = record->momd;
        /* Constants: 2 bytes for the 0xFFFE marker, else 4. */
        for (uint32_t i = 0; i < momd->nof_rloc; ++i)
            end = std::max(end, (uint32_t)momd->rloc[i].reg_offset + (momd->rloc[i].sym_idx == 0xFFFE ? 2u : 4u));
        for (uint32_t i = 0; i < momd->nof_ploc; ++i)
            end = std::max(end, (uint32_t)momd->ploc[i].reg_offset + momd->ploc[i].size);
    }
    // Rounds up to whole units of 8 bytes: an end of 16 gives 2, an end of 20 gives 3, and no
    // relocations at all give 0.
    return (end + 7) / 8;
}

void kestrinVehwFromRevision(cmpbe_chunk_VEHW *vehw, uint32_t revision)
{
    /* The container's core codes of the products 12 to 21 (kq1, kq3, kq2,
     * kq5, kq7, kq8, kq6, kq4, kq9, kq10); any other product is taken as
     * kq9. */
    static const uint8_t cores[] = { 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 };
    // The revision packs product, major and minor into its three low bytes, and the top byte is
    // ignored. 0x0C0102 is product 12, major 1, minor 2, and takes cores[0], which is 11.
    const uint32_t product = (revision >> 16) & 0xFF;
    vehw->core = product >= 12 && product <= 21 ? cores[product - 12] : (u32)cmpbe_chunk_VEHW_core_kq9;
    vehw->major = (s32)((revision >> 8) & 0xFF);
    vehw->minor = (s32)(revision & 0xFF);
}

/* The summed counts of a block's or structure's members. */
static uint32_t kestrinp_members_location_count(const cmpbe_chunk_TPSE *members, uint32_t count)
{
    // Members are counted through kestrinTypeLocationCount, which calls back here for nested
    // structures. An empty member list gives 0.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += kestrinTypeLocationCount(&members[i].type);
    return sum;
}

// The type must not be null. A scalar or vector takes one location, a matrix one per column, and a
// block or structure the sum of its members: a scalar beside an array of two scalars makes 1 + 2 =
// 3.
uint32_t kestrinTypeLocationCount(const cmpbe_chunk_TYPE *type)
{
    uint32_t n = 1;
    // Nested arrays are peeled off first and their sizes multiplied, so the tests below see the
    // innermost element. An array of 3 matrices with 4 columns gives 3 * 4 = 12.
    while (type->tpar) {
        n *= type->tpar->array_size;
        type = &type->tpar->element_type;
    }
    if (type->tpma)
        return n * type->tpma->nof_columns;
    if (type->tpib)
        return n * kestrinp_members_location_count(type->tpib->tpse, type->tpib->nof_members);
    if (type->tpst)
        return n * kestrinp_members_location_count(type->tpst->tpse, type->tpst->nof_members);
    if (type->tpsa) {
        /* The sampler kinds that take two locations. */
        switch (type->tpsa->kind) {
        case 63: case 64: case 65: case 66: case 67: case 68: case 71: case 74:
            // An array of 4 such samplers therefore takes 8 locations.
            return 2 * n;
        default:
            return n;
        }
    }
    return n;
}

uint32_t kestrinSymbolLocationCount(const cmpbe_chunk_SYMB *symbol)
{
    return kestrinTypeLocationCount(&symbol->type);
}

// Picks a table index for a symbol, with 2 as the answer when the tuple yields no symbol data. The
// order of the tests is the rule: address spaces 104 and 105 decide before srt_index is looked at.
uint32_t kestrinSymbolTableIndex(const llvm::MDNode *tuple, uint8_t a, uint8_t b)
{
    const cmpbe_chunk_SYMB *symbol =
        static_cast<const cmpbe_chunk_SYMB *>(kestrinp_payload_of_kind(tuple, KestrinMetadataKind::Symbol));
    const cmpbe_chunk_SYMD *data = symbol ? symbol->symd : nullptr;
    if (!data)
        return 2;
    if (data->addressspace == 104)
        return 0;
    // Here the caller's two numbers decide: a = 1 with b = 2 gives 1, and a = 2 with b = 1 gives
    // 0.
    if (data->addressspace == 105)
        return b >= a ? 1 : 0;
    if (data->srt_index != 0xFFFFFFFF)
        return data->srt_index;
    // Address space 106 matters only when srt_index is unset, that is 0xFFFFFFFF.
    return data->addressspace == 106 ? 0 : 2;
}

// Builds the chain that LLVM's type-based alias analysis expects: a root, a scalar type under it,
// a structure holding that scalar at `offset`, and the tag for the access. Equal arguments yield
// the same nodes, because LLVM uniques metadata.
llvm::MDNode *kestrinMDTBAAIndexTag(llvm::LLVMContext &context, llvm::StringRef root, llvm::StringRef type,
                                    uint64_t offset, bool isConstant)
{
    llvm::MDBuilder builder(context);
    llvm::MDNode *rootNode = builder.createTBAARoot(root);
    llvm::MDNode *scalar = builder.createTBAAScalarTypeNode(type, rootNode, 0);
    // The field offset is part of this node, so accesses at different offsets get different
    // structure nodes although the name is the same. The tag must use the same offset, or it would
    // not point at the scalar.
    llvm::MDNode *access = builder.createTBAAStructTypeNode("attraccess", { { scalar, offset } });
    return builder.createTBAAStructTagNode(access, scalar, offset, isConstant);
}

// The fixed root and type names put the tags made here in one tree, where LLVM can compare them;
// tags under different roots are treated as possibly aliasing.
llvm::MDNode *kestrinMDTBAAAttr(llvm::LLVMContext &context, uint64_t offset, bool isConstant)
{
    return kestrinMDTBAAIndexTag(context, "TBAA Attributes", "attr", offset, isConstant);
}
