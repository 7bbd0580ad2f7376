/* The writers' accessors of function and symbol records, and the module
 * facts and symbol queries read from the records. */
#include <gtest/gtest.h>

#include <llvm/Analysis/MemoryLocation.h>
#include <llvm/Analysis/TypeBasedAliasAnalysis.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Metadata.h>

#include "compiler/backend/llvmext/tests/llvmext_test_util.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"

namespace {

std::vector<uint32_t> spdf_indices(const cmpbe_chunk_EBIN *r)
{
    const cmpbe_chunk_SPDf *spdf = r->ktne->spdf;
    return std::vector<uint32_t>(spdf->rt_index, spdf->rt_index + spdf->rt_count);
}

} // namespace

TEST(function_metadata, create_makes_a_record_once)
{
    md_module m;
    llvm::Function *f = m.function("main");
    KestrinFunctionMetadata md = KestrinFunctionMetadata::create(m.llvm(), *f);
    ASSERT_TRUE(md);
    cmpbe_chunk_EBIN *r = md.getRecord();
    EXPECT_EQ(kestrinFunctionRecord(*f), r);
    EXPECT_EQ(r->fsha.variant, 0xFFFFFFFFu);
    ASSERT_NE(r->fnmd, nullptr);
    ASSERT_NE(r->ktne, nullptr);
    EXPECT_EQ(r->ktne->spdf, nullptr);

    EXPECT_EQ(md.orFlags(0x10), 0u);
    EXPECT_EQ(md.orFlags(0x400), 0x10u);
    r->fsha.variant = 4;
    KestrinFunctionMetadata again = KestrinFunctionMetadata::create(m.llvm(), *f);
    EXPECT_EQ(again.getRecord(), r);
    EXPECT_EQ(r->fsha.variant, 4u); /* untouched */
    EXPECT_EQ(r->fsha.flags, 0x410u);

    md.setPilotName("pilot_fn");
    EXPECT_EQ(r->fnmd->pilot_name.size, 8u);
    EXPECT_TRUE(md.setUsedSetBitmask(0x12345));
    EXPECT_EQ(r->vlkn->used_set_bitmask, 0x2345u);
    md.setMrtt(2);
    EXPECT_EQ(r->fnmd->mrtt, 2u);
}

TEST(function_metadata, set_outputs)
{
    struct output_case {
        const char *name;
        uint32_t mrtt;
        uint32_t flags;
        std::vector<KestrinOutput> outputs;
        bool single;
        std::vector<uint32_t> indices; /* of the outputs made */
        uint32_t rt_num;
    };
    const output_case cases[] = {
        { "mask with mrtt 2", 2, 0, { { 0, 1 }, { 3, 2 } }, false, { 0, 3 }, 9 },
        { "no mask with mrtt 1", 1, 0, { { 0, 1 }, { 3, 2 } }, false, { 0, 3 }, 0 },
        { "single output, mask of the list", 2, 0, { { 0, 1 }, { 3, 2 } }, true, { 0 }, 9 },
        { "index kept to its low byte, mask mod 32", 2, 0, { { 0x121, 1 } }, false, { 0x21 }, 2 },
        { "empty list", 2, 0, {}, false, {}, 0 },
        { "pilot function", 2, cmpbe_chunk_FSHA_flags_IS_AUX_SHADER, { { 1, 1 } }, false, {}, 0x55 },
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.name);
        md_module m;
        KestrinFunctionMetadata md = KestrinFunctionMetadata::create(m.llvm(), *m.function("main"));
        md.setMrtt(c.mrtt);
        md.orFlags(c.flags);
        md.getRecord()->rt_num = 0x55;
        ASSERT_TRUE(md.setOutputs(c.outputs, c.single));
        const cmpbe_chunk_EBIN *r = md.getRecord();
        EXPECT_EQ(spdf_indices(r), c.indices);
        EXPECT_EQ(r->rt_num, c.rt_num);
        for (uint32_t i = 0; i < r->ktne->spdf->rt_count; ++i) {
            EXPECT_EQ(r->ktne->spdf->type[i], c.single ? 1u : c.outputs[i].Type);
            EXPECT_EQ(r->ktne->spdf->return_addr[i], 0xFFFFFFFFu);
            EXPECT_EQ(r->ktne->spdf->size[i], 0u);
        }
    }
}

TEST(function_metadata, update_outputs)
{
    struct update_case {
        const char *name;
        std::vector<KestrinOutput> outputs;
        std::vector<KestrinOutputEntry> entries;
        std::vector<uint32_t> indices; /* surviving, in order */
        std::vector<uint32_t> sizes;
        std::vector<std::string> labels;
        uint32_t rt_num; /* mrtt 2 */
        bool matched;
    };
    const update_case cases[] = {
        { "survivors take the sorted entries", { { 0, 1 }, { 1, 2 }, { 3, 3 } },
          { { 3, 2, "c" }, { 0, 1, "a" } }, { 0, 3 }, { 1, 2 }, { "a", "c" }, 9, true },
        { "an entry without an output", { { 0, 1 }, { 1, 2 } }, { { 0, 1, "a" }, { 5, 2, "x" } },
          { 0 }, { 1 }, { "a" }, 0x21, false },
        { "two entries for one output", { { 0, 1 }, { 1, 2 } }, { { 0, 1, "a" }, { 0, 2, "b" } },
          { 0 }, { 1 }, { "a" }, 1, false },
        { "no entries", { { 0, 1 } }, {}, {}, {}, {}, 0, true },
    };
    for (const update_case &c : cases) {
        SCOPED_TRACE(c.name);
        md_module m;
        KestrinFunctionMetadata md = KestrinFunctionMetadata::create(m.llvm(), *m.function("main"));
        md.setMrtt(2);
        ASSERT_TRUE(md.setOutputs(c.outputs, false));
        EXPECT_EQ(md.updateOutputs(c.entries), c.matched);
        const cmpbe_chunk_EBIN *r = md.getRecord();
        const cmpbe_chunk_SPDf *spdf = r->ktne->spdf;
        EXPECT_EQ(r->rt_num, c.rt_num);
        ASSERT_EQ(spdf->rt_count, c.indices.size());
        ASSERT_EQ(r->fnmd->nof_rt, c.indices.size());
        if (c.entries.empty()) {
            EXPECT_TRUE(!spdf->rt_index && !spdf->size && !spdf->type && !spdf->return_addr);
        }
        for (uint32_t i = 0; i < spdf->rt_count; ++i) {
            EXPECT_EQ(spdf->rt_index[i], c.indices[i]);
            EXPECT_EQ(spdf->size[i], c.sizes[i]);
            const cmpbe_chunk_STRI &label = r->fnmd->ret_labels[i];
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(label.data)), c.labels[i]); /* terminated */
            EXPECT_EQ(label.size, c.labels[i].size());
        }
    }
}

TEST(function_metadata, variant_lists)
{
    struct variant_case {
        std::string text;
        std::vector<uint32_t> values;
    };
    std::string seventy;
    std::vector<uint32_t> first_64;
    for (uint32_t i = 0; i < 70; ++i) {
        seventy += std::to_string(i) + "$";
        if (i < KESTRIN_MAX_TARGET_VARIANTS)
            first_64.push_back(i);
    }
    const variant_case cases[] = {
        { "1$$0x10$7", { 1, 16, 7 } },
        { "", {} },
        { "$$", {} },
        { "010$0b11$0o7", { 8, 3, 7 } },
        { "x$5$y$", { 5, 5 } },             /* a bad first piece is skipped, a later one repeats */
        { "4294967296$2", { 2 } },          /* does not fit 32 bits */
        { "3$4294967296$4294967295", { 3, 3, 0xFFFFFFFF } },
        { seventy, first_64 },
    };
    for (const variant_case &c : cases) {
        SCOPED_TRACE(c.text);
        md_module m;
        KestrinVariantList list;
        ASSERT_TRUE(kestrinParseVariantList(m.pool(), c.text, list));
        EXPECT_EQ(std::vector<uint32_t>(list.Values, list.Values + list.Count), c.values);
        EXPECT_EQ(list.Values == nullptr, c.values.empty());

        KestrinFunctionMetadata md = KestrinFunctionMetadata::create(m.llvm(), *m.function("main"));
        ASSERT_TRUE(md.setTargetVariants(c.text.data(), c.text.size()));
        EXPECT_EQ(md.getRecord()->fnmd->nof_tvar, c.values.size());
    }
    md_module m;
    m.pool()->allocator->out_of_memory = 1;
    KestrinVariantList list;
    EXPECT_FALSE(kestrinParseVariantList(m.pool(), "1$2", list));
    EXPECT_EQ(list.Count, 0u);
}

TEST(function_metadata, copy_to_names_the_clone_in_lists_of_functions)
{
    md_module m;
    llvm::Function *source = m.function("kernel");
    llvm::Function *other = m.function("other");
    llvm::Function *clone = m.function("kernel_clone");
    KestrinFunctionMetadata::create(m.llvm(), *source).setMrtt(3);
    llvm::LLVMContext &c = m.llvm();
    auto fn = [&](llvm::Function *f) { return llvm::ConstantAsMetadata::get(f); };
    auto str = [&](const char *s) { return llvm::MDString::get(c, s); };
    llvm::NamedMDNode *kernels = m.module->getOrInsertNamedMetadata("opencl.kernels");
    kernels->addOperand(llvm::MDTuple::get(c, { fn(other) }));
    kernels->addOperand(llvm::MDTuple::get(c, { fn(source), str("args") }));
    kernels->addOperand(llvm::MDTuple::get(c, { fn(source) })); /* the scan ends at the first match */
    llvm::NamedMDNode *strings = m.module->getOrInsertNamedMetadata("opencl.attributes");
    strings->addOperand(llvm::MDTuple::get(c, { str("x") }));
    strings->addOperand(llvm::MDTuple::get(c, { fn(source) })); /* after a non-function: not scanned */
    llvm::MDTuple *custom = llvm::MDTuple::get(c, { str("hint") });
    source->setMetadata("kernel_hint", custom);

    ASSERT_TRUE(KestrinFunctionMetadata::copyTo(*source, *clone, *m.module));
    ASSERT_EQ(kernels->getNumOperands(), 4u);
    const llvm::MDNode *added = kernels->getOperand(3);
    EXPECT_EQ(llvm::mdconst::dyn_extract<llvm::Function>(added->getOperand(0)), clone);
    EXPECT_EQ(added->getOperand(1), str("args"));
    EXPECT_EQ(strings->getNumOperands(), 2u);
    EXPECT_EQ(clone->getMetadata("kernel_hint"), custom);
    ASSERT_NE(kestrinFunctionRecord(*clone), nullptr);
    EXPECT_NE(kestrinFunctionRecord(*clone), kestrinFunctionRecord(*source));
    EXPECT_EQ(kestrinFunctionRecord(*clone)->fnmd->mrtt, 3u);
}

TEST(symbol_metadata, builder_appends_records_in_order)
{
    md_module m;
    const char *names[] = { "a", "bb", "ccc" };
    for (const char *name : names) {
        KestrinSymbolMetadataBuilder b(*m.module);
        ASSERT_NE(b.getRecord(), nullptr);
        EXPECT_EQ(b.getRecord()->binding, 0xFFFF);
        EXPECT_EQ(b.getRecord()->location, 0xFFFF);
        b.setName(name, (uint32_t)strlen(name));
        b.setAddress(9);
        b.useLocationAsAddress(); /* no location: address stays */
        EXPECT_EQ(b.getRecord()->address, 9u);
        b.getRecord()->location = 4;
        b.useLocationAsAddress();
        EXPECT_EQ(b.getRecord()->address, 4u);
        b.setSemantics(cmpbe_chunk_SYMB_semantics_POSITION);
        b.setSize(16);
        b.setAlignment(8);
        b.setAddressSpace(105);
        cmpbe_chunk_TYPE *type = b.setScalarType(3, 3, 1);
        ASSERT_TRUE(type && type->tpge);
        EXPECT_EQ(type->tpge->scalar_type, 3u);
        EXPECT_EQ(type->tpge->scalar_size, 3u);
        EXPECT_EQ(type->tpge->vector_size, 1u);
        EXPECT_EQ(b.setType(nullptr), type);
        EXPECT_EQ(b.getRecord()->symd->size, 16u);
    }
    const llvm::NamedMDNode *symbols = m.module->getNamedMetadata("symbols");
    ASSERT_EQ(symbols->getNumOperands(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        auto *s = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(symbols->getOperand(i)));
        EXPECT_EQ(reinterpret_cast<const char *>(s->name.data), names[i]); /* not copied */
    }
}

TEST(module_symbols, collect_counts_slots_up_to_the_highest_byte)
{
    struct collect_case {
        const char *name;
        std::vector<cmpbe_chunk_RLOC> symbol_rloc; /* one symbol with these */
        bool momd;
        std::vector<cmpbe_chunk_RLOC> constants;
        std::vector<cmpbe_chunk_PLOC> ranges;
        uint32_t slots;
    };
    const collect_case cases[] = {
        { "nothing", {}, false, {}, {}, 0 },
        { "one symbol range", { { 0, 5, 0, 4 } }, false, {}, {}, 2 },
        { "highest of several", { { 0, 5, 0, 4 }, { 0, 30, 0, 2 }, { 0, 2, 0, 2 } }, false, {}, {}, 4 },
        { "2-byte constant", {}, true, { { 0xFFFE, 14, 0, 0 } }, {}, 2 },
        { "4-byte constant", {}, true, { { 3, 14, 0, 0 } }, {}, 3 },
        { "preallocated range", { { 0, 0, 0, 8 } }, true, {}, { { 20, 5, 0 } }, 4 },
    };
    for (const collect_case &c : cases) {
        SCOPED_TRACE(c.name);
        md_module m;
        if (!c.symbol_rloc.empty()) {
            KestrinSymbolMetadataBuilder b(*m.module);
            b.getRecord()->nof_rloc = (u32)c.symbol_rloc.size();
            b.getRecord()->rloc = const_cast<cmpbe_chunk_RLOC *>(c.symbol_rloc.data());
        }
        if (c.momd) {
            cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*m.module);
            r->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(m.pool(), sizeof(cmpbe_chunk_MOMD)));
            r->momd->nof_rloc = (u32)c.constants.size();
            r->momd->rloc = const_cast<cmpbe_chunk_RLOC *>(c.constants.data());
            r->momd->nof_ploc = (u32)c.ranges.size();
            r->momd->ploc = const_cast<cmpbe_chunk_PLOC *>(c.ranges.data());
        }
        EXPECT_EQ(KestrinModuleSymbols::collect(*m.module), c.slots);
    }
}

TEST(module_records, vehw_from_revision)
{
    struct vehw_case {
        uint32_t revision;
        uint32_t core;
        int32_t major, minor;
    };
    const vehw_case cases[] = {
        { 0x0C0102, 11, 1, 2 }, { 0x0D0000, 12, 0, 0 }, { 0x0E0000, 13, 0, 0 }, { 0x0F0000, 14, 0, 0 },
        { 0x100000, 15, 0, 0 }, { 0x110000, 16, 0, 0 }, { 0x120000, 17, 0, 0 }, { 0x13FF01, 18, 255, 1 },
        { 0x140000, 19, 0, 0 }, /* kq9: the default code */
        { 0x150304, 20, 3, 4 }, { 0x0B0000, 19, 0, 0 }, { 0x160000, 19, 0, 0 }, { 0xFF0C0000, 11, 0, 0 }, /* bits 24-31 are not the product's */
    };
    for (const vehw_case &c : cases) {
        cmpbe_chunk_VEHW vehw = {};
        kestrinVehwFromRevision(&vehw, c.revision);
        EXPECT_EQ(vehw.core, c.core) << std::hex << c.revision;
        EXPECT_EQ(vehw.major, c.major) << std::hex << c.revision;
        EXPECT_EQ(vehw.minor, c.minor) << std::hex << c.revision;
    }
}

TEST(symbol_queries, location_counts)
{
    qcf2fx::arena a;
    auto scalar = [&] {
        cmpbe_chunk_TYPE t = {};
        t.tpge = a.make<cmpbe_chunk_TPGE>();
        return t;
    };
    auto array = [&](uint32_t n, cmpbe_chunk_TYPE element) {
        cmpbe_chunk_TYPE t = {};
        t.tpar = a.make<cmpbe_chunk_TPAR>();
        t.tpar->array_size = n;
        t.tpar->element_type = element;
        return t;
    };
    auto matrix = [&](uint8_t columns) {
        cmpbe_chunk_TYPE t = {};
        t.tpma = a.make<cmpbe_chunk_TPMA>();
        t.tpma->nof_columns = columns;
        return t;
    };
    auto sampler = [&](uint32_t kind) {
        cmpbe_chunk_TYPE t = {};
        t.tpsa = a.make<cmpbe_chunk_TPSA>();
        t.tpsa->kind = kind;
        return t;
    };
    auto members = [&](std::vector<cmpbe_chunk_TYPE> types) {
        cmpbe_chunk_TPSE *m = a.make<cmpbe_chunk_TPSE>(types.size() + 1);
        for (size_t i = 0; i < types.size(); ++i)
            m[i].type = types[i];
        return m;
    };
    auto structure = [&](std::vector<cmpbe_chunk_TYPE> types) {
        cmpbe_chunk_TYPE t = {};
        t.tpst = a.make<cmpbe_chunk_TPST>();
        t.tpst->nof_members = (u32)types.size();
        t.tpst->tpse = members(types);
        return t;
    };
    auto block = [&](std::vector<cmpbe_chunk_TYPE> types) {
        cmpbe_chunk_TYPE t = {};
        t.tpib = a.make<cmpbe_chunk_TPIB>();
        t.tpib->nof_members = (u32)types.size();
        t.tpib->tpse = members(types);
        return t;
    };
    struct count_case {
        const char *name;
        cmpbe_chunk_TYPE type;
        uint32_t count;
    };
    const count_case cases[] = {
        { "scalar", scalar(), 1 },
        { "array of 3 matrices of 4 columns", array(3, matrix(4)), 12 },
        { "structure of a float and a float[2]", structure({ scalar(), array(2, scalar()) }), 3 },
        { "array of 2 arrays of 3 such structures", array(2, array(3, structure({ scalar(), array(2, scalar()) }))),
          18 },
        { "block of a mat2 and a float", block({ matrix(2), scalar() }), 3 },
        { "empty block", array(4, block({})), 0 },
        { "sampler kind 63", sampler(63), 2 },
        { "sampler kind 62", sampler(62), 1 },
        { "array of 2 samplers of kind 74", array(2, sampler(74)), 4 },
        { "sampler kind 71", sampler(71), 2 },
        { "sampler kind 69", sampler(69), 1 },
    };
    for (const count_case &c : cases) {
        EXPECT_EQ(kestrinTypeLocationCount(&c.type), c.count) << c.name;
        cmpbe_chunk_SYMB symbol = {};
        symbol.type = c.type;
        EXPECT_EQ(kestrinSymbolLocationCount(&symbol), c.count) << c.name;
    }
}

TEST(symbol_queries, table_index)
{
    struct index_case {
        uint32_t space;
        uint32_t srt_index;
        uint8_t a, b;
        uint32_t index;
    };
    const index_case cases[] = {
        { 104, 7, 0, 0, 0 },          { 105, 7, 1, 0, 0 }, { 105, 7, 1, 1, 1 },  { 105, 7, 0, 200, 1 },
        { 105, 7, 200, 199, 0 },      { 100, 5, 0, 0, 5 }, { 106, 0xFFFFFFFF, 0, 0, 0 },
        { 106, 3, 0, 0, 3 },          { 100, 0xFFFFFFFF, 0, 0, 2 },             { 107, 0xFFFFFFFF, 1, 1, 2 },
    };
    for (const index_case &c : cases) {
        md_module m;
        KestrinSymbolMetadataBuilder b(*m.module);
        b.setAddressSpace(c.space);
        b.getRecord()->symd->srt_index = c.srt_index;
        EXPECT_EQ(kestrinSymbolTableIndex(b.getTuple(), c.a, c.b), c.index)
            << c.space << " " << c.srt_index << " " << (int)c.a << " " << (int)c.b;
    }
}

TEST(symbol_queries, attribute_tbaa_tags)
{
    md_module m;
    llvm::MDNode *at0 = kestrinMDTBAAAttr(m.llvm(), 0, false);
    llvm::MDNode *at16 = kestrinMDTBAAAttr(m.llvm(), 16, false);
    EXPECT_EQ(kestrinMDTBAAAttr(m.llvm(), 16, false), at16); /* uniqued */
    EXPECT_NE(at0, at16);
    EXPECT_NE(kestrinMDTBAAAttr(m.llvm(), 16, true), at16);

    /* The tag: (base "attraccess", access "attr", offset[, constant]). */
    ASSERT_EQ(at16->getNumOperands(), 3u);
    const llvm::MDNode *base = llvm::cast<llvm::MDNode>(at16->getOperand(0));
    const llvm::MDNode *access = llvm::cast<llvm::MDNode>(at16->getOperand(1));
    EXPECT_EQ(llvm::cast<llvm::MDString>(base->getOperand(0))->getString(), "attraccess");
    EXPECT_EQ(base->getOperand(1), access);
    EXPECT_EQ(llvm::mdconst::extract<llvm::ConstantInt>(base->getOperand(2))->getZExtValue(), 16u);
    EXPECT_EQ(llvm::cast<llvm::MDString>(access->getOperand(0))->getString(), "attr");
    const llvm::MDNode *root = llvm::cast<llvm::MDNode>(access->getOperand(1));
    EXPECT_EQ(llvm::cast<llvm::MDString>(root->getOperand(0))->getString(), "TBAA Attributes");
    EXPECT_EQ(kestrinMDTBAAAttr(m.llvm(), 16, true)->getNumOperands(), 4u);

    /* LLVM's type-based alias analysis keeps different offsets apart. */
    llvm::TypeBasedAAResult tbaa;
    llvm::SimpleAAQueryInfo query;
    llvm::Value *p = llvm::UndefValue::get(llvm::Type::getInt32PtrTy(m.llvm()));
    auto at = [&](llvm::MDNode *tag) {
        return llvm::MemoryLocation(p, llvm::LocationSize::precise(4), llvm::AAMDNodes(tag, nullptr, nullptr, nullptr));
    };
    EXPECT_EQ(tbaa.alias(at(at0), at(at16), query), llvm::AliasResult::NoAlias);
    EXPECT_EQ(tbaa.alias(at(at16), at(kestrinMDTBAAAttr(m.llvm(), 16, false)), query), llvm::AliasResult::MayAlias);
}
