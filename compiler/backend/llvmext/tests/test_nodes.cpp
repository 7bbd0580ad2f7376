/* Contexts and their pools, the registry, vendor nodes, and what cloning
 * and linking modules do with the records. */
#include <gtest/gtest.h>

#include <new>
#include <thread>

#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Metadata.h>
#include <llvm/Linker/Linker.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/llvmext/tests/llvmext_test_util.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

// Exercises the tie between LLVM contexts, the pools that hold vendor records and the metadata
// nodes that point to those records. The helpers fill records in a module, and written_ebin turns
// a function record into bytes, so that two records at different addresses can be compared by
// content. The tests give a context its own pool, a caller's pool or none, attach records, then
// clone or link modules and check whether each record was kept, shared or copied. Where a test
// sets out_of_memory, the pool hands out nothing afterwards, so that step follows all the set-up.
std::vector<uint8_t> written_ebin(const cmpbe_chunk_EBIN *record)
{
    cmpbe_chunk_stream s;
    EXPECT_EQ(cmpbe_chunk_stream_init(&s, [](void *, size_t n) { return malloc(n); },
                                      [](void *, void *p) { free(p); }, nullptr),
              0);
    EXPECT_EQ(cmpbe_chunk_write_EBIN(&s, record), 0);
    std::vector<uint8_t> bytes(s.data, s.data + s.available);
    cmpbe_chunk_stream_destroy(&s);
    return bytes;
}

/* A function record with some of everything a writer fills. */
cmpbe_chunk_EBIN *fill_function(llvm::Function *f, const char *pilot)
{
    KestrinFunctionMetadata md = KestrinFunctionMetadata::create(f->getContext(), *f);
    EXPECT_TRUE(md);
    md.orFlags(cmpbe_chunk_FSHA_flags_HAS_TEXTURE);
    md.setMrtt(2);
    md.setPilotName(pilot);
    // The text holds three numbers separated by "$", the last in hex, and 8 is its length in
    // characters. The clone test relies on the first number, reading it back as tvar[0] == 1.
    EXPECT_TRUE(md.setTargetVariants("1$2$0x10", 8));
    // The first member of the second entry comes back as rt_index[1] == 3 in the clone test, so
    // changing it here breaks the check there.
    const KestrinOutput outputs[] = { { 0, 1 }, { 3, 2 } };
    EXPECT_TRUE(md.setOutputs(outputs, false));
    EXPECT_TRUE(md.setUsedSetBitmask(5));
    md.getRecord()->fsha.variant = 0; /* as a bridge sets it; the writer refuses the initial -1 */
    return md.getRecord();
}

// The record outlives the builder: it lives in the context's pool and hangs on the module's
// "symbols" list, where symbols_of finds it.
cmpbe_chunk_SYMB *add_symbol(llvm::Module &m, const char *name)
{
    KestrinSymbolMetadataBuilder b(m);
    b.setName(name, (uint32_t)strlen(name));
    b.setScalarType(cmpbe_chunk_TPGE_scalar_type_FLOAT, 2, 4);
    b.setAddressSpace(100);
    return b.getRecord();
}

// Keeps the order of the list. A module without the list gives an empty vector, and a node without
// payload would show up as a null entry.
std::vector<const cmpbe_chunk_SYMB *> symbols_of(const llvm::Module &m)
{
    std::vector<const cmpbe_chunk_SYMB *> out;
    if (const llvm::NamedMDNode *named = m.getNamedMetadata("symbols"))
        for (const llvm::MDNode *t : named->operands())
            out.push_back(static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(t)));
    return out;
}

} // namespace

/* A caller's pool outlives the context unless the holder gives it away; the
 * context's own pool goes with it (the leak checker of the sanitizer build
 * watches that one). */
TEST(kestrin_context, pool_ownership_follows_the_holder)
{
    for (uint8_t owned : { 0, 1 }) {
        SCOPED_TRACE(owned);
        counting_reset();
        mempool_allocator allocator;
        mempool pool;
        mempool_allocator_init(&allocator, counting_alloc, counting_free);
        ASSERT_EQ(mempool_init(&pool, 0, &allocator), 1);
        const mempool_holder holder = { &pool, &allocator, owned };
        {
            // The context ends with this block, while the pool and its allocator are declared
            // outside it, so the chunk count can be checked after the context is gone.
            md_module m(&holder);
            EXPECT_EQ(kestrinContextPool(m.llvm()), &pool);
            EXPECT_EQ(kestrinContextHolder(m.llvm())->owned, owned);
            ASSERT_NE(kestrinCreateModuleRecord(*m.module), nullptr);
            EXPECT_NE(kestrin_pool_alloc(&pool, 6000), nullptr); /* a second chunk */
        }
        // Two chunks are out by now: the first, which asked for 4128 bytes, and a separate one,
        // because 6000 bytes do not fit in it. An owned pool returns both along with the context;
        // a lent one keeps both until the caller terminates it below.
        EXPECT_EQ(counting().outstanding, owned ? 0 : 2);
        if (!owned)
            mempool_term(&pool);
        EXPECT_EQ(counting().outstanding, 0);
    }
    md_module own;
    EXPECT_EQ(kestrinContextHolder(own.llvm())->owned, 1);
    EXPECT_NE(kestrinCreateModuleRecord(*own.module), nullptr);
}

/* A context made without the wrapper has no pool: every accessor fails
 * cleanly and nothing is attached. */
TEST(kestrin_context, plain_llvm_contexts_have_no_records)
{
    llvm::LLVMContext plain;
    llvm::Module module("plain", plain);
    llvm::Function *f = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(plain), false),
                                               llvm::GlobalValue::ExternalLinkage, "f", &module);
    EXPECT_EQ(kestrinContextHolder(plain), nullptr);
    EXPECT_EQ(KestrinMetadata::create(plain, KestrinMetadataKind::Symbol, &plain), nullptr);
    EXPECT_EQ(kestrinCreateModuleRecord(module), nullptr);
    EXPECT_FALSE(KestrinFunctionMetadata::create(plain, *f));
    EXPECT_FALSE(KestrinFunctionMetadata::getOrCreate(*f, 3));
    KestrinSymbolMetadataBuilder symbol(module);
    EXPECT_EQ(symbol.getRecord(), nullptr);
    symbol.setAddress(4); /* does nothing */
    // Checked after all the failed calls, so an accessor that left an empty list or a half-made
    // attachment behind would be caught here.
    EXPECT_EQ(module.getNamedMetadata("symbols"), nullptr);
    EXPECT_EQ(f->getMetadata("function_metadata"), nullptr);

    /* A tuple of the stand-in's shape that was not made here carries no
     * payload (as after reading text or bitcode). */
    llvm::MDNode *lookalike = llvm::MDTuple::getDistinct(plain, { llvm::MDString::get(plain, "symbols") });
    llvm::MDTuple *tuple = llvm::MDTuple::get(plain, { lookalike });
    EXPECT_EQ(KestrinMetadata::getPayload(tuple), nullptr);
    EXPECT_EQ(KestrinMetadata::getKind(lookalike), KestrinMetadataKind::None);
    EXPECT_EQ(KestrinMetadata::getPoolContext(tuple), nullptr);
    EXPECT_EQ(kestrinSymbolTableIndex(tuple, 0, 0), 2u);
}

TEST(kestrin_context, vendor_nodes_and_their_payloads)
{
    md_module m;
    // Only the addresses are used, as opaque payloads; the values are never read, and need no
    // initialising.
    int payloads[3];
    const KestrinMetadataKind kinds[] = { KestrinMetadataKind::Module, KestrinMetadataKind::Function,
                                          KestrinMetadataKind::Symbol };
    for (int i = 0; i < 3; ++i) {
        llvm::MDTuple *tuple = KestrinMetadata::createTuple(m.llvm(), kinds[i], &payloads[i]);
        ASSERT_NE(tuple, nullptr);
        ASSERT_EQ(tuple->getNumOperands(), 1u);
        const llvm::MDNode *node = llvm::cast<llvm::MDNode>(tuple->getOperand(0));
        // The node must be distinct: uniqued nodes with the same name operand would merge into
        // one, and two symbol records would then share a single payload. The tuple around it can
        // be uniqued because its operand already differs.
        EXPECT_TRUE(node->isDistinct());
        EXPECT_TRUE(tuple->isUniqued());
        EXPECT_EQ(KestrinMetadata::getKind(node), kinds[i]);
        // The kind belongs to the inner node, while getPayload and getPoolContext below are given
        // the tuple around it.
        EXPECT_EQ(KestrinMetadata::getKind(tuple), KestrinMetadataKind::None);
        EXPECT_EQ(KestrinMetadata::getPayload(tuple), &payloads[i]);
        EXPECT_EQ(KestrinMetadata::getPoolContext(tuple), m.pool());
        EXPECT_EQ(llvm::cast<llvm::MDString>(node->getOperand(0))->getString(), KestrinMetadata::getKindName(kinds[i]));
    }
    EXPECT_EQ(KestrinMetadata::getKindName(KestrinMetadataKind::Module), "module_metadata");
    EXPECT_EQ(KestrinMetadata::getKindName(KestrinMetadataKind::Function), "function_metadata");
    EXPECT_EQ(KestrinMetadata::getKindName(KestrinMetadataKind::Symbol), "symbols");
    EXPECT_EQ(KestrinMetadata::getPayload(nullptr), nullptr);

    /* The printed module shows the stand-ins. */
    kestrinCreateModuleRecord(*m.module);
    std::string text;
    llvm::raw_string_ostream os(text);
    m.module->print(os, nullptr);
    // The tuples made in the loop are not attached to the module and so are not printed, which is
    // why the numbering starts at 0 with the module record.
    EXPECT_NE(os.str().find("!module_metadata = !{!0}"), std::string::npos) << text;
    EXPECT_NE(text.find("distinct !{!\"module_metadata\"}"), std::string::npos) << text;
}

/* Contexts made and destroyed on several threads at once, and one made
 * again at the address of a destroyed one: each lookup finds its own pool,
 * never a stale answer. */
TEST(kestrin_context, registry_answers_for_the_living_context)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{ 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 50; ++i) {
                md_module m;
                llvm::Function *f = m.function("f");
                // The order of the conditions matters: getOrCreate has to attach the record before
                // getMetadata can return a tuple to look at. The bit number runs up to 49 and is
                // reduced with & 31, so 49 sets bit 17.
                if (kestrinContextPool(m.llvm()) != m.pool() || !KestrinFunctionMetadata::getOrCreate(*f, i) ||
                    KestrinMetadata::getPoolContext(f->getMetadata("function_metadata")) != m.pool())
                    ++wrong;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    // Read after every thread has been joined, so no increment can still be on its way.
    EXPECT_EQ(wrong.load(), 0);

    // Raw storage makes both rounds build their context at the same address. With a different pool
    // in each round, an entry left over from the first would give a visibly wrong answer in the
    // second.
    alignas(KestrinContext) unsigned char storage[sizeof(KestrinContext)];
    counted_pool pools[2];
    for (counted_pool &p : pools) {
        const mempool_holder holder = p.holder();
        KestrinContext *c = new (storage) KestrinContext(&holder);
        EXPECT_EQ(kestrinContextPool(c->getLLVMContext()), &p.pool);
        // Taken while the context is alive, since the lookup after its destruction needs the
        // address.
        const llvm::LLVMContext *address = &c->getLLVMContext();
        // Placement new calls for an explicit destructor call, and that call has to take the
        // context out of the registry.
        c->~KestrinContext();
        EXPECT_EQ(kestrinContextHolder(*address), nullptr);
    }
}

/* Cloning a module gives every record of the clone its own copy: equal
 * content, separate memory, and a change to one leaves the other alone. */
TEST(kestrin_context, cloned_modules_get_separate_copies_of_every_record)
{
    md_module m;
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*m.module);
    ASSERT_NE(record, nullptr);
    kestrinVehwFromRevision(&record->vehw, 0x0d0102);
    cmpbe_chunk_EBIN *source_function = fill_function(m.function("main"), "pilot");
    cmpbe_chunk_SYMB *source_symbol = add_symbol(*m.module, "colour");

    // Kept by the caller because the second pass at the end of the test needs the same map.
    llvm::ValueToValueMapTy map;
    std::unique_ptr<llvm::Module> clone = kestrinCloneModule(*m.module, map);
    ASSERT_NE(clone, nullptr);
    cmpbe_chunk_QCF2 *clone_record = kestrinModuleRecord(*clone);
    ASSERT_NE(clone_record, nullptr);
    EXPECT_NE(clone_record, record);
    EXPECT_EQ(clone_record->vehw.core, record->vehw.core);

    cmpbe_chunk_EBIN *clone_function = kestrinFunctionRecord(*clone->getFunction("main"));
    ASSERT_NE(clone_function, nullptr);
    EXPECT_NE(clone_function, source_function);
    // Comparing the outer pointers is not enough: a shallow copy would pass that check and still
    // share fnmd and tvar with the source.
    EXPECT_NE(clone_function->fnmd, source_function->fnmd);
    EXPECT_NE(clone_function->fnmd->tvar, source_function->fnmd->tvar);
    // Must run before the writes below, which make the two records differ on purpose.
    EXPECT_EQ(written_ebin(clone_function), written_ebin(source_function));

    std::vector<const cmpbe_chunk_SYMB *> symbols = symbols_of(*clone);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_NE(symbols[0], source_symbol);
    EXPECT_NE(symbols[0]->name.data, source_symbol->name.data);
    // Reading the name as a C string relies on the zeros that the copy puts behind the text: 6
    // letters are padded to 8 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(symbols[0]->name.data)), "colour");

    // Both writes go through nested pointers of the clone. The source must keep the 1 from its
    // target variants and the 3 from its second output.
    clone_function->fnmd->tvar[0] = 99;
    clone_function->ktne->spdf->rt_index[1] = 7;
    EXPECT_EQ(source_function->fnmd->tvar[0], 1u);
    EXPECT_EQ(source_function->ktne->spdf->rt_index[1], 3u);
    // The map still leads to the cloned nodes, so a pass that did not recognise finished work
    // would give "main" yet another record and leave clone_function out of date.
    EXPECT_TRUE(kestrinCopyClonedNodes(map)); /* a second pass copies nothing again */
    EXPECT_EQ(kestrinFunctionRecord(*clone->getFunction("main")), clone_function);
}

TEST(kestrin_context, a_clone_fails_when_the_pool_fails)
{
    md_module m;
    fill_function(m.function("main"), "p");
    add_symbol(*m.module, "s");
    m.pool()->allocator->out_of_memory = 1;
    // The clone needs pool memory for its records. When that fails the caller gets no module at
    // all, rather than one whose records are missing or still shared.
    EXPECT_EQ(kestrinCloneModule(*m.module), nullptr);
}

/* A function cloned within its module shares the attachment until copyTo
 * gives the clone its own record. */
TEST(kestrin_context, cloned_functions_get_their_record_through_copy_to)
{
    md_module m;
    llvm::Function *source = m.function("kernel");
    cmpbe_chunk_EBIN *record = fill_function(source, "pilot");
    // CloneFunction adds its entries to the map it is given, so the second clone starts from a
    // fresh one.
    llvm::ValueToValueMapTy map, second_map;
    llvm::Function *clone = llvm::CloneFunction(source, map);
    EXPECT_EQ(kestrinFunctionRecord(*clone), record); /* LLVM shares it */
    ASSERT_TRUE(KestrinFunctionMetadata::copyTo(*source, *clone, *m.module));
    cmpbe_chunk_EBIN *copy = kestrinFunctionRecord(*clone);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, record);
    // A new tuple is needed as well as a new record, since the two functions would otherwise still
    // hang on one node.
    EXPECT_NE(clone->getMetadata("function_metadata"), source->getMetadata("function_metadata"));
    EXPECT_EQ(written_ebin(copy), written_ebin(record));

    m.pool()->allocator->out_of_memory = 1;
    llvm::Function *second = llvm::CloneFunction(source, second_map);
    EXPECT_FALSE(KestrinFunctionMetadata::copyTo(*source, *second, *m.module));
    // CloneFunction had already given this clone the source's attachment, so the failed copyTo has
    // to remove it. Otherwise a change made through the clone would reach the source's record.
    EXPECT_EQ(kestrinFunctionRecord(*second), nullptr); /* never shared */
}

/* Linking moves the source module's distinct nodes: the records stay
 * reachable, with the same payloads, in the destination. */
TEST(kestrin_context, linked_modules_keep_their_records)
{
    md_module m;
    cmpbe_chunk_EBIN *dest_record = fill_function(m.function("main"), "p");
    add_symbol(*m.module, "a");
    // Made in the same context as the destination, as linkModules requires. Both modules therefore
    // draw on one pool, and the records can stay where they are.
    std::unique_ptr<llvm::Module> library(new llvm::Module("library", m.llvm()));
    llvm::Function *helper =
        llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(m.llvm()), false),
                               llvm::GlobalValue::ExternalLinkage, "helper", library.get());
    llvm::ReturnInst::Create(m.llvm(), llvm::BasicBlock::Create(m.llvm(), "entry", helper));
    cmpbe_chunk_EBIN *helper_record = fill_function(helper, "q");
    cmpbe_chunk_SYMB *library_symbol = add_symbol(*library, "b");

    // linkModules returns true on error and consumes the library, so neither library nor helper
    // may be used after this. The saved record pointers remain good because they point into the
    // pool.
    ASSERT_FALSE(llvm::Linker::linkModules(*m.module, std::move(library)));
    EXPECT_EQ(kestrinFunctionRecord(*m.module->getFunction("main")), dest_record);
    EXPECT_EQ(kestrinFunctionRecord(*m.module->getFunction("helper")), helper_record);
    std::vector<const cmpbe_chunk_SYMB *> symbols = symbols_of(*m.module);
    // Linking appends the source's named list to the destination's, so the module's own symbol is
    // at index 0 and the library's at index 1.
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(symbols[1], library_symbol);
}
