/* The asm printer and the listing: kernels in LLVM IR through the target
 * machine's whole pipeline into objects whose code the simulator's clause
 * decoder reads back, and into listings; the listing's pieces as tables. */
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/CodeGen/AsmPrinter.h>
#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/Passes.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCInstPrinter.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCStreamer.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/tests/decoder_test_util.h"
#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_inst_printer.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/mc/zuno_backend_qcf_streamer.h"
#include "compiler/backend/mc/zuno_backend_streamers.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "platform/sim/zuno_sim_clause.h"

using namespace llvm;

namespace {

/* c[i] = a[i] + b[i] over the global id. */
const char kestrinp_add_kernel[] =
    "define void @__entry_k(i32 addrspace(1)* %a, i32 addrspace(1)* %b, i32 addrspace(1)* %c) {\n"
    "  %i = call i32 @llvm.kestrin.get.global.id(i32 0)\n"
    "  %pa = getelementptr i32, i32 addrspace(1)* %a, i32 %i\n"
    "  %pb = getelementptr i32, i32 addrspace(1)* %b, i32 %i\n"
    "  %pc = getelementptr i32, i32 addrspace(1)* %c, i32 %i\n"
    "  %x = load i32, i32 addrspace(1)* %pa\n"
    "  %y = load i32, i32 addrspace(1)* %pb\n"
    "  %s = add i32 %x, %y\n"
    "  store i32 %s, i32 addrspace(1)* %pc\n"
    "  ret void\n}\n"
    "declare i32 @llvm.kestrin.get.global.id(i32)\n";

struct pipeline_fixture : kestrin_fixture {
    explicit pipeline_fixture(const char *ir) : kestrin_fixture("kestrin---qcf2", "kq1")
    {
        /* Errors only, as the compilers' bridges count them (the printer's
         * instruction-count remark is no error). */
        ctx.setDiagnosticHandlerCallBack(
            [](const DiagnosticInfo &info, void *list) {
                if (info.getSeverity() != DS_Error)
                    return;
                std::string text;
                raw_string_ostream out(text);
                DiagnosticPrinterRawOStream printer(out);
                info.print(printer);
                static_cast<std::vector<std::string> *>(list)->push_back(out.str());
            },
            &errors);
        module = kestrin_parse_ir(ctx, ir, "kernel");
        if (module)
            module->setDataLayout(tm->createDataLayout());
    }

    /* The module through addPassesToEmitFile, as the OpenCL compiler runs
     * it. */
    std::string emit(CodeGenFileType type)
    {
        SmallString<1024> bytes;
        raw_svector_ostream out(bytes);
        legacy::PassManager pm;
        EXPECT_FALSE(tm->addPassesToEmitFile(pm, out, nullptr, type));
        pm.run(*module);
        return std::string(bytes.str());
    }

    /* The same pipeline with the object streamer made here, so that a
     * container builder can be given to it (the module's own builder plugs
     * in the same way). */
    std::string emit_object(KestrinContainerBuilder builder, MCContext *&mc)
    {
        SmallString<1024> bytes;
        raw_svector_ostream out(bytes);
        legacy::PassManager pm;
        auto *mmiwp = new MachineModuleInfoWrapperPass(tm.get());
        TargetPassConfig *config = tm->createPassConfig(pm);
        pm.add(config);
        pm.add(mmiwp);
        EXPECT_FALSE(config->addISelPasses());
        config->addMachinePasses();
        config->setInitialized();
        mc = &mmiwp->getMMI().getContext();
        std::unique_ptr<MCStreamer> streamer(kestrinCreateObjectStreamer(
            tm->getTarget(), tm->getTargetTriple(), *tm->getMCSubtargetInfo(), *tm->getMCInstrInfo(),
            *tm->getMCRegisterInfo(), *mc, out));
        static_cast<KestrinTargetObjStreamer *>(streamer->getTargetStreamer())->setContainerBuilder(builder);
        pm.add(tm->getTarget().createAsmPrinter(*tm, std::move(streamer)));
        pm.add(createFreeMachineFunctionPass());
        pm.run(*module);
        return std::string(bytes.str());
    }

    std::string all_errors() const
    {
        std::string text;
        for (const std::string &e : errors)
            text += e + "\n";
        return text;
    }
};

} // namespace

/* The kernel's object: one unit of code that the simulator's decoder reads
 * as clauses holding the loads, the add and the store, then the 112 zero
 * bytes that end every function body. */
TEST(backend_asm_printer, a_kernel_becomes_code_the_decoder_reads_back)
{
    pipeline_fixture fx(kestrinp_add_kernel);
    ASSERT_TRUE(fx.module);
    qcf2fx::arena arena;
    std::string code;
    bool called = false;
    MCContext *mc = nullptr;
    KestrinContainerBuilder builder = [&](KestrinLinkState &LS, const Module &, const TargetMachine &, mempool &) {
        const MCSymbol *root = mc->lookupSymbol("__entry_k");
        EXPECT_TRUE(root);
        LS.CodeCallbacks[root] = [&](const char *bytes, uint64_t count) {
            code.assign(bytes, count);
            called = true;
            return true;
        };
        return qcf2fx::smallest_vertex(arena);
    };
    const std::string object = fx.emit_object(builder, mc);
    ASSERT_TRUE(fx.errors.empty()) << fx.all_errors();
    ASSERT_TRUE(called);
    ASSERT_GE(object.size(), 4u);
    EXPECT_EQ(object.substr(0, 4), "QCF2");

    ASSERT_GT(code.size(), 112u);
    ASSERT_EQ(code.size() % 16, 0u);
    EXPECT_EQ(code.substr(code.size() - 112), std::string(112, '\0'));
    std::string error;
    std::vector<zuno_sim_clause> clauses = kestrin_decode_body(code, error);
    ASSERT_FALSE(clauses.empty()) << error;
    std::string names;
    for (const zuno_sim_clause &c : clauses)
        for (const zuno_sim_tuple &t : c.tuples)
            names += std::string(zuno_sim_opcode_name(t.fma_opcode)) + " " + zuno_sim_opcode_name(t.add_opcode) + "\n";
    SCOPED_TRACE(names);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_NE(names.find("IADD_i32"), std::string::npos);
    EXPECT_NE(names.find("LOAD"), std::string::npos);
    EXPECT_NE(names.find("STORE"), std::string::npos);
}

/* Through LLVM's own entry without a container builder, the object
 * output says why there is no object; the listing prints. */
TEST(backend_asm_printer, the_llvm_route_gives_an_error_for_objects_and_a_listing_for_text)
{
    {
        pipeline_fixture fx(kestrinp_add_kernel);
        ASSERT_TRUE(fx.module);
        EXPECT_TRUE(fx.emit(CGFT_ObjectFile).empty());
        EXPECT_NE(fx.all_errors().find("no container was built for the module's code"), std::string::npos)
            << fx.all_errors();
    }
    pipeline_fixture fx(kestrinp_add_kernel);
    ASSERT_TRUE(fx.module);
    const std::string text = fx.emit(CGFT_AssemblyFile);
    EXPECT_TRUE(fx.errors.empty()) << fx.all_errors();
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("\t.stack\t__entry_k, 0\n"), std::string::npos);
    EXPECT_NE(text.find("clause "), std::string::npos);
    EXPECT_NE(text.find("    [\n"), std::string::npos);
    EXPECT_NE(text.find("IADD.i32"), std::string::npos);
}

/* A dual read through the whole pipeline: one eight-word read, its word
 * naming the register four after the tuple's first (where the second
 * texel's four floats start) and printed in its dual form, and the two
 * results stored straight from the tuple's halves, no move between. */
TEST(backend_asm_printer, a_dual_read_names_its_second_texel_register)
{
    pipeline_fixture fx(
        "define void @k(float %s, float %t, <4 x float> addrspace(1)* %p, <4 x float> addrspace(1)* %q) {\n"
        "  %d = call { <4 x float>, <4 x float> } @llvm.kestrin.dual.tex.no.frag.v4f32.v4f32(float %s, float %t, "
        "i32 -101710956, i64 0)\n"
        "  %a = extractvalue { <4 x float>, <4 x float> } %d, 0\n  %b = extractvalue { <4 x float>, <4 x float> } %d, 1\n"
        "  store <4 x float> %a, <4 x float> addrspace(1)* %p\n  store <4 x float> %b, <4 x float> addrspace(1)* %q\n"
        "  ret void\n}\n"
        "declare { <4 x float>, <4 x float> } @llvm.kestrin.dual.tex.no.frag.v4f32.v4f32(float, float, i32, i64)\n");
    ASSERT_TRUE(fx.module);
    const std::string text = fx.emit(CGFT_AssemblyFile);
    EXPECT_TRUE(fx.errors.empty()) << fx.all_errors();
    SCOPED_TRACE(text);
    const size_t read = text.find("+TEXC_NOCONV.i256 @r");
    ASSERT_NE(read, std::string::npos);
    const unsigned first = unsigned(std::stoul(text.substr(read + 20)));
    const std::string second = "r" + std::to_string(first + 4);
    EXPECT_NE(text.find(" ; [DUALTEX|PS:0|PI:1|SS:2|SI:3|" + second + "|F32|1111|F32|1111]\n\t+TEXC_NOCONV.i256"),
              std::string::npos);
    EXPECT_NE(text.find("+STORE.v4f32 @r" + std::to_string(first) + ":"), std::string::npos);
    EXPECT_NE(text.find("+STORE.v4f32 @" + second + ":"), std::string::npos);
    EXPECT_EQ(text.find("MOV"), std::string::npos);
}

/* A call cycle has no bounded stack: the compile fails with a message. */
TEST(backend_asm_printer, recursion_among_compiled_functions_fails_the_compile)
{
    pipeline_fixture fx("define i32 @f(i32 %x) {\n  %c = icmp eq i32 %x, 0\n  br i1 %c, label %z, label %r\n"
                        "z:\n  ret i32 0\nr:\n  %y = sub i32 %x, 1\n  %v = call i32 @f(i32 %y)\n"
                        "  %w = add i32 %v, 1\n  ret i32 %w\n}\n");
    ASSERT_TRUE(fx.module);
    fx.emit(CGFT_AssemblyFile);
    EXPECT_NE(fx.all_errors().find("function 'f' is recursive"), std::string::npos) << fx.all_errors();
}

namespace {

/* Two compute entry points: a with a frame, b without one. */
const char kestrinp_stack_module[] =
    "define void @a(i32 addrspace(1)* %p) {\n"
    "  %a = alloca [8 x i32]\n"
    "  %q = getelementptr [8 x i32], [8 x i32]* %a, i32 0, i32 5\n"
    "  store volatile i32 1, i32* %q\n"
    "  %v = load volatile i32, i32* %q\n"
    "  store i32 %v, i32 addrspace(1)* %p\n"
    "  ret void\n}\n"
    "define void @b(i32 addrspace(1)* %p) {\n"
    "  store i32 2, i32 addrspace(1)* %p\n  ret void\n}\n";

/* The frame size the listing's stack line gives a function, -1 when it
 * has none; `calls` says whether the line ends in ", unknown". */
long stack_line(const std::string &text, const std::string &name, bool &calls)
{
    const std::string head = "\t.stack\t" + name + ", ";
    const size_t at = text.find(head);
    if (at == std::string::npos)
        return -1;
    const size_t end = text.find('\n', at);
    const std::string rest = text.substr(at + head.size(), end - at - head.size());
    calls = rest.find(", unknown") != std::string::npos;
    return strtol(rest.c_str(), nullptr, 10);
}

} // namespace

/* The listing's stack lines give each function's own frame; the module
 * end writes the largest entry-point total into every entry point's
 * record, with its register need. */
TEST(backend_asm_printer, entry_points_carry_the_largest_stack_total_of_the_module)
{
    pipeline_fixture fx(kestrinp_stack_module);
    ASSERT_TRUE(fx.module);
    /* A compute module: every function is an entry point. */
    cmpbe_chunk_QCF2 *module_record = kestrinCreateModuleRecord(*fx.module);
    ASSERT_TRUE(module_record);
    module_record->ccom = fx.record<cmpbe_chunk_CCOM>();

    const std::string text = fx.emit(CGFT_AssemblyFile);
    ASSERT_TRUE(fx.errors.empty()) << fx.all_errors();
    SCOPED_TRACE(text);
    bool calls = true;
    const long a = stack_line(text, "a", calls);
    EXPECT_GT(a, 0);
    EXPECT_FALSE(calls);
    const long b = stack_line(text, "b", calls);
    EXPECT_EQ(b, 0);
    EXPECT_FALSE(calls);
    for (const char *entry : { "a", "b" }) {
        const cmpbe_chunk_EBIN *r = kestrinFunctionRecord(*fx.module->getFunction(entry));
        ASSERT_TRUE(r) << entry;
        EXPECT_EQ(long(r->fsha.tls_size), a) << entry;
        EXPECT_EQ(r->fsha.nof_reg, 32u) << entry;
    }
}

namespace {

/* The listing of the machine functions of a MIR fixture through the asm
 * printer alone. */
std::string print_mir(const std::string &path, std::vector<std::string> &errors)
{
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    ErrorOr<std::unique_ptr<MemoryBuffer>> text = MemoryBuffer::getFile(path);
    if (!text) {
        ADD_FAILURE() << "no fixture " << path;
        return "";
    }
    std::unique_ptr<MIRParser> parser = createMIRParser(std::move(*text), fx.ctx);
    std::unique_ptr<Module> m = parser->parseIRModule();
    if (!m) {
        ADD_FAILURE() << "MIR does not parse";
        return "";
    }
    m->setDataLayout(fx.tm->createDataLayout());
    legacy::PassManager pm;
    auto *mmiwp = new MachineModuleInfoWrapperPass(fx.tm.get());
    EXPECT_FALSE(parser->parseMachineFunctions(*m, mmiwp->getMMI()));
    pm.add(mmiwp);
    SmallString<1024> bytes;
    raw_svector_ostream out(bytes);
    FunctionPass *printer = fx.tm->createAsmPrinterPass(mmiwp->getMMI().getContext(), out, CGFT_AssemblyFile);
    EXPECT_TRUE(printer);
    if (!printer)
        return "";
    pm.add(printer);
    pm.run(*m);
    for (const std::string &e : fx.errors)
        if (e.find("instructions in function") == std::string::npos)
            errors.push_back(e);
    return std::string(bytes.str());
}

/* The listing of one function: from its label to the next label. */
std::string function_listing(const std::string &text, const std::string &name)
{
    const size_t at = text.find("\n" + name + ":\n");
    if (at == std::string::npos)
        return "";
    const size_t begin = at + name.size() + 3;
    const size_t end = text.find(":\n", text.find('\n', begin));
    std::string body = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    return body.substr(0, body.rfind("\t.stack")); /* the next function's stack line */
}

} // namespace

TEST(backend_asm_printer, bundles_pair_their_members_into_tuples)
{
    std::vector<std::string> errors;
    const std::string text = print_mir(std::string(ZUNO_MC_FIXTURES) + "/printer.mir", errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
    SCOPED_TRACE(text);
    const std::string nops = "    [\n\t*NOP.i32\n\t+NOP.i32\n    ]\n";
    const struct {
        const char *function;
        std::vector<std::string> tuples; /* in order */
    } cases[] = {
        /* Only its header: one tuple of two no-operations. */
        { "empty_clause", { nops } },
        /* Members pair in order, whatever their units; the odd one out
         * leaves the ADD slot's no-operation. */
        { "odd_members",
          { "    [\n\t*MOV.i32 r5, r4\n\t+MOV.i32 r6, r4\n    ]\n", "    [\n\t*MOV.i32 r7, r4\n\t+NOP.i32\n    ]\n" } },
        /* A lone instruction takes its unit's slot. */
        { "lone", { "    [\n\t*MOV.i32 r5, r4\n\t+NOP.i32\n    ]\n", "    [\n\t*NOP.i32\n\t+MOV.i32 r6, r4\n    ]\n" } },
        /* A 32-bit operation reads a pair's first register, a 64-bit one a
         * wider tuple's low pair (Q3 as D6) and keeps a half; 1.0 becomes
         * its single or double bit pattern. */
        { "widths",
          { "\t*MOV.i32 r5, r4\n", "\t*MOV.i64 d0, d6\n", "\t*MOV.i64 d1, r3\n", "\t*MOV.i32 r6, #1065353216\n",
            "\t*MOV.i64 d2, #4607182418800017408\n" } },
    };
    for (const auto &c : cases) {
        const std::string listing = function_listing(text, c.function);
        SCOPED_TRACE(c.function);
        size_t at = 0;
        for (const std::string &t : c.tuples) {
            const size_t found = listing.find(t, at);
            EXPECT_NE(found, std::string::npos) << t;
            at = found == std::string::npos ? at : found + t.size();
        }
        /* No more tuples than listed. */
        size_t count = 0;
        for (size_t p = listing.find("    [\n"); p != std::string::npos; p = listing.find("    [\n", p + 1))
            ++count;
        if (std::string(c.function) != "widths") {
            EXPECT_EQ(count, c.tuples.size()) << listing;
        }
    }
}

namespace {

/* The code of every function of a MIR fixture, through the asm printer into
 * an object (its container a template's), keyed by function name. */
std::map<std::string, std::string> mir_code(const std::string &path, std::vector<std::string> &errors)
{
    std::map<std::string, std::string> code;
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    ErrorOr<std::unique_ptr<MemoryBuffer>> text = MemoryBuffer::getFile(path);
    if (!text)
        return code;
    std::unique_ptr<MIRParser> parser = createMIRParser(std::move(*text), fx.ctx);
    std::unique_ptr<Module> m = parser->parseIRModule();
    if (!m)
        return code;
    m->setDataLayout(fx.tm->createDataLayout());
    legacy::PassManager pm;
    auto *mmiwp = new MachineModuleInfoWrapperPass(fx.tm.get());
    EXPECT_FALSE(parser->parseMachineFunctions(*m, mmiwp->getMMI()));
    pm.add(mmiwp);
    MCContext &mc = mmiwp->getMMI().getContext();
    SmallString<1024> bytes;
    raw_svector_ostream out(bytes);
    std::unique_ptr<MCStreamer> streamer(
        kestrinCreateObjectStreamer(fx.tm->getTarget(), fx.tm->getTargetTriple(), *fx.tm->getMCSubtargetInfo(),
                                    *fx.tm->getMCInstrInfo(), *fx.tm->getMCRegisterInfo(), mc, out));
    qcf2fx::arena arena;
    KestrinContainerBuilder builder = [&](KestrinLinkState &LS, const Module &M, const TargetMachine &, mempool &) {
        for (const Function &F : M)
            if (const MCSymbol *root = F.isDeclaration() ? nullptr : mc.lookupSymbol(F.getName())) {
                const std::string name = F.getName().str();
                LS.CodeCallbacks[root] = [&code, name](const char *b, uint64_t n) {
                    code[name].assign(b, n);
                    return true;
                };
            }
        return qcf2fx::smallest_vertex(arena);
    };
    static_cast<KestrinTargetObjStreamer *>(streamer->getTargetStreamer())->setContainerBuilder(builder);
    pm.add(fx.tm->getTarget().createAsmPrinter(*fx.tm, std::move(streamer)));
    pm.run(*m);
    for (const std::string &e : fx.errors)
        if (e.find("instructions in function") == std::string::npos)
            errors.push_back(e);
    return code;
}

} // namespace

/* The fixture's object code, read by the simulator's decoder and printed
 * again, gives the asm printer's own listing line for line: the decoder and
 * the printer agree on every opcode, register, immediate and clause flag. */
TEST(backend_asm_printer, the_decoder_reads_back_the_listing_of_a_mir_fixture)
{
    const std::string path = std::string(ZUNO_MC_FIXTURES) + "/printer.mir";
    std::vector<std::string> errors;
    const std::string text = print_mir(path, errors);
    const std::map<std::string, std::string> code = mir_code(path, errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
    ASSERT_EQ(code.size(), 5u);
    EXPECT_NE(function_listing(text, "modifiers").find("\t*F16_TO_S32.round_up r5.h1, r4.h1\n"), std::string::npos)
        << text;
    EmitterHarness h("kq1");
    std::unique_ptr<MCInstPrinter> printer(h.TM->getTarget().createMCInstPrinter(
        h.TM->getTargetTriple(), 0, *h.TM->getMCAsmInfo(), *h.TM->getMCInstrInfo(), *h.TM->getMCRegisterInfo()));
    ASSERT_TRUE(printer);
    for (const auto &f : code) {
        SCOPED_TRACE(f.first);
        std::string error;
        const std::vector<zuno_sim_clause> clauses = kestrin_decode_body(f.second, error);
        ASSERT_FALSE(clauses.empty()) << error;
        std::string decoded;
        raw_string_ostream os(decoded);
        for (const zuno_sim_clause &c : clauses) {
            KestrinMCClause rebuilt;
            std::string why;
            ASSERT_TRUE(kestrin_rebuild_clause(*h.TM->getMCInstrInfo(), c, rebuilt, why))
                << why << "\n" << zuno_sim_print_clause(c);
            printer->printInst(&rebuilt.Inst, 0, "", *h.STI, os);
            os << '\n';
        }
        os.flush();
        const std::string expected = kestrin_clause_lines(function_listing(text, f.first));
        EXPECT_NE(expected.find("\t*"), std::string::npos) << text;
        EXPECT_EQ(kestrin_clause_lines(decoded), expected);
    }
}

/* The decoder cannot know the compiler's temporary numbers: both listings
 * name each kept value by the order of its result, and a source of a
 * different value, a lost result or another constant still tells them
 * apart. */
TEST(backend_asm_printer, listings_compare_by_the_values_their_temporaries_hold)
{
    auto has_result = [](const std::string &name) { return name.compare(0, 6, "+STORE") != 0; };
    auto never = [](const std::string &, const std::string &) { return false; };
    const std::string printed = "clause  {\n"
                                "\t*IADD.i32 r0:t4, r1, r2\n"
                                "\t+MOV.i32 t5:t1, t4\n"
                                "\t*FADD.f32 t4, t1, t4\n"
                                "\t+STORE.i32 @r3, t4, #7.w0\n"
                                "\t*MOV.i32 r6:t2, r1\n"
                                "} ef_nbb\n";
    const std::string decoded = "clause  {\n"
                                "\t*IADD.i32 r0:t0, r1, r2\n"
                                "\t+MOV.i32 t1, t0\n"
                                "\t*FADD.f32 t2, t1, t0\n"
                                "\t+STORE.i32 @r3, t2, #7\n"
                                "\t*MOV.i32 r6, r1\n"
                                "} ef_nbb\n";
    const std::string a = kestrin_renumber_temporaries(printed, has_result);
    const std::string b = kestrin_renumber_temporaries(decoded, has_result);
    EXPECT_NE(a.find("\t*FADD.f32 t2, t1, t0\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\t*MOV.i32 r6, r1\n"), std::string::npos) << a; /* never read: not kept */
    std::istringstream x(a), y(b);
    size_t relocated = 0;
    for (std::string p, d; std::getline(x, p) && std::getline(y, d);)
        EXPECT_TRUE(kestrin_lines_match(p, d, relocated, never)) << p << "\n" << d;
    const struct {
        const char *printed, *decoded;
        bool match;
    } lines[] = {
        { "\t+JUMP .LBB0_3", "\t+JUMP #96", true },          /* patched by the link */
        { "\t*MOV.i32 r1, #8.w1", "\t*MOV.i32 r1, #0", true }, /* the high word of 8 */
        { "\t*MOV.i32 r1, #8.w0", "\t*MOV.i32 r1, #0", false },
        { "\t*F16_TO_F32 r1, r2", "\t*F16_TO_F32 r1, r2.h0", true },
        { "\t*F16_TO_F32 r1, r2", "\t*F16_TO_F32 r1, r2.h1", false },
        { "\t*MOV.i32 r1, r2", "\t*MOV.i32 r1, #0", false },  /* a register is no symbol */
        { "\t*MOV.i32 r1, u2.w0", "\t*MOV.i32 r1, #0", false },
        { "\t*U32_TO_U64 d1, u2.w0", "\t*U32_TO_U64 d1, u2", true }, /* one selector in a 64-bit clause */
        { "\t*U32_TO_U64 d1, u2.w1", "\t*U32_TO_U64 d1, u2", false },
        { "\t*MOV.i32 r1, t0", "\t*MOV.i32 r1, t1", false },
        { "\t*FADD.f32 r1, r2, r3", "\t*FADD.f16 r1, r2, r3", false },
    };
    for (const auto &c : lines)
        EXPECT_EQ(kestrin_lines_match(c.printed, c.decoded, relocated, never), c.match) << c.printed;
    EXPECT_EQ(relocated, 1u);
    /* A source that reads another value than the printer's. */
    const std::string wrong = kestrin_renumber_temporaries(
        "clause  {\n\t*IADD.i32 r0:t0, r1, r2\n\t+MOV.i32 t1, r3\n\t*FADD.f32 r4, t0, t0\n", has_result);
    EXPECT_NE(wrong.find("\t*FADD.f32 r4, t0, t0\n"), std::string::npos) << wrong;
    EXPECT_NE(kestrin_renumber_temporaries(
                  "clause  {\n\t*IADD.i32 r0:t0, r1, r2\n\t+MOV.i32 t1, r3\n\t*FADD.f32 r4, t1, t0\n", has_result),
              wrong);
}

/* ---- The listing's pieces ---- */

namespace {

struct printer_fixture {
    EmitterHarness H{ "kq1" };
    std::unique_ptr<MCInstPrinter> P;
    printer_fixture()
    {
        P.reset(H.TM->getTarget().createMCInstPrinter(H.TM->getTargetTriple(), 0, *H.TM->getMCAsmInfo(),
                                                      *H.TM->getMCInstrInfo(), *H.TM->getMCRegisterInfo()));
        EXPECT_TRUE(P);
    }
    std::string print(const MCInst &MI)
    {
        std::string text;
        raw_string_ostream os(text);
        P->printInst(&MI, 0, "", *H.STI, os);
        return os.str();
    }
};

/* An instruction of one source. */
MCInst one_source(unsigned opcode, MCOperand dst, MCOperand src, uint64_t mods = 0)
{
    MCInst mi;
    mi.setOpcode(opcode);
    mi.addOperand(dst);
    mi.addOperand(src);
    mi.addOperand(MCOperand::createImm(int64_t(mods)));
    mi.addOperand(MCOperand::createImm(0));
    return mi;
}

struct options_guard {
    ~options_guard()
    {
        kestrinBackendOptions().NoPrintNoops = false;
        kestrinBackendOptions().PrintImmHex = false;
    }
};

} // namespace

TEST(backend_inst_printer, register_and_opcode_names)
{
    printer_fixture fx;
    const MCRegisterInfo &mri = *fx.H.TM->getMCRegisterInfo();
    const struct {
        unsigned reg;
        const char *name;
    } regs[] = {
        { Kestrin::R12, "r12" }, { Kestrin::D6, "d6" },       { Kestrin::Q3, "q3" },         { Kestrin::T1, "t1" },
        { Kestrin::DN, "dNULL" }, { Kestrin::RN, "rNULL" },   { Kestrin::RN1, "rNULL1" },    { Kestrin::ImpReg, "implicit" },
        { Kestrin::QUI4, "QUI4" }, { Kestrin::SEP0, "SEP0" }, { Kestrin::O56, "O56" },
    };
    for (const auto &c : regs)
        EXPECT_EQ(KestrinInstPrinter::registerName(mri, c.reg), c.name);
    const MCInstrInfo &mii = *fx.H.TM->getMCInstrInfo();
    const struct {
        unsigned opcode;
        const char *text;
    } ops[] = {
        { Kestrin::FMA_FMUL_f64, "*FMUL.f64" }, { Kestrin::FMA_NOP_i32, "*NOP.i32" },
        { Kestrin::ADD_NOP_i64, "+NOP.i64" },   { Kestrin::CLAUSE_BEGIN, "CLAUSE_BEGIN" },
    };
    for (const auto &c : ops)
        EXPECT_EQ(KestrinInstPrinter::mnemonic(mii, c.opcode), c.text);
}

TEST(backend_inst_printer, immediates_print_in_lanes_and_expressions_with_their_word)
{
    printer_fixture fx;
    options_guard restore;
    MCContext &ctx = *fx.H.Ctx;
    const MCOperand r0 = MCOperand::createReg(Kestrin::R0);
    const uint64_t h_lanes = kestrinModifierListOf({ kestrinFindModifier("h0") });
    const MCExpr *sym_plus_8 =
        MCBinaryExpr::createAdd(MCSymbolRefExpr::create(ctx.getOrCreateSymbol("sym"), ctx),
                                MCConstantExpr::create(8, ctx), ctx);
    const struct {
        MCOperand src;
        uint64_t mods;
        bool hex;
        const char *text;
    } cases[] = {
        { MCOperand::createImm(255), 0, false, "#255" },
        { MCOperand::createImm(255), 0, true, "#0xff" },
        { MCOperand::createImm(0), h_lanes, false, "#0.h0" },
        { MCOperand::createImm(0x00020001), h_lanes, false, "{#1, #2}.h0" },
        { MCOperand::createExpr(KestrinMCExpr::create(MCConstantExpr::create(7, ctx), 2, 0, ctx)), 0, false,
          "#7.w1" },
        { MCOperand::createExpr(KestrinMCExpr::create(MCConstantExpr::create(16, ctx), 0, 2, ctx)), 0, false,
          "#16.pcrel" },
        { MCOperand::createExpr(KestrinMCExpr::create(sym_plus_8, 0, 2, ctx)), 0, false, "(sym+8)" },
        { MCOperand::createExpr(KestrinMCExpr::create(MCSymbolRefExpr::create(ctx.getOrCreateSymbol("blk"), ctx),
                                                      0, 3, ctx)),
          0, false, "blk.w1" },
    };
    for (const auto &c : cases) {
        kestrinBackendOptions().PrintImmHex = c.hex;
        EXPECT_EQ(fx.print(one_source(Kestrin::FMA_MOV_i32, r0, c.src, c.mods)),
                  std::string("\t*MOV.i32 r0, ") + c.text)
            << c.text;
    }
    /* The expression alone prints bare. */
    std::string bare;
    raw_string_ostream os(bare);
    KestrinMCExpr::create(sym_plus_8, 0, 2, ctx)->print(os, fx.H.TM->getMCAsmInfo());
    EXPECT_EQ(os.str(), "sym+8");
}

TEST(backend_inst_printer, clauses_and_tuples)
{
    printer_fixture fx;
    options_guard restore;
    KestrinMCClause empty;
    EXPECT_EQ(fx.print(empty.Inst), "pad");

    KestrinMCClause c;
    KestrinMCTuple &t = c.addTuple();
    t.Fma.assign(one_source(Kestrin::FMA_MOV_i32, MCOperand::createReg(Kestrin::R1),
                            MCOperand::createReg(Kestrin::R2)));
    t.Fma.SourceFile = "k.cl";
    t.Fma.SourceLine = 3;
    t.Fma.SourceColumn = 7;
    c.addTuple(); /* two no-operations */
    const std::string fma = "\t*MOV.i32 r1, r2"; /* 23 columns: 57 blanks to the comment */
    const std::string text = fx.print(c.Inst);
    EXPECT_EQ(text.substr(0, 7), "clause ");
    EXPECT_NE(text.find(" {\n    [\n" + fma + std::string(57, ' ') + "; k.cl:3:7\n\t+NOP.i32\n    ]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    ]\n} "), std::string::npos) << text;

    /* Without no-operations a tuple with one real slot is one line; two
     * no-operations keep the bracketed form. */
    kestrinBackendOptions().NoPrintNoops = true;
    const std::string quiet = fx.print(c.Inst);
    EXPECT_NE(quiet.find(" {\n" + fma), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("    [\n\t*NOP.i32\n\t+NOP.i32\n    ]\n"), std::string::npos) << quiet;

    /* Printing leaves the clause as it was: a second print is the same. */
    EXPECT_EQ(fx.print(c.Inst), quiet);
    static_cast<KestrinInstPrinter &>(*fx.P).setTupleFilter(1);
    EXPECT_EQ(fx.print(c.Inst), "    [\n\t*NOP.i32\n\t+NOP.i32\n    ]\n");
    static_cast<KestrinInstPrinter &>(*fx.P).setTupleFilter(2);
    EXPECT_EQ(fx.print(c.Inst), "");
}

TEST(backend_inst_printer, texture_words_print_as_a_comment_before_the_sampling_slot)
{
    const struct {
        uint32_t word;
        const char *text;
    } cases[] = {
        /* Bit 11: the sampler and image indices, then the kind. */
        { 0x800u | 3 | 5u << 4 | 7u << 12 | 2u << 18 | 7u << 20 | 4u << 24 | 15u << 28,
          "[SX:3|IX:5|SIMode|TEX|2D|LOD|F32|1111]" },
        /* Bits 2-3 equal to 1 without bit 11: two textures. */
        { 2 | 1u << 2 | 1u << 4 | 3u << 6 | 2u << 8 | 9u << 12 | 1u << 18 | 3u << 21 | 4u << 25 | 5u << 28,
          "[DUALTEX|PS:2|PI:1|SS:3|SI:2|r9|F32|1010|F16.clamp_0_inf|1100]" },
        /* An indexed mode with its index; a fetch's flags and gather mode. */
        { 13 | 20u << 4 | 6u << 12 | 1u << 15 | 1u << 17 | 3u << 20 | 14u << 24 | 8u << 28,
          "[IX(S):20|FETCH|TexelOffset|ArrayEnable|CubeMap|G:rgba|UINT32|0001]" },
        /* Mode 15 prints nothing; other kinds' flags and levels. */
        { 15 | 2u << 12 | 1u << 15 | 1u << 16 | 3u << 18 | 5u << 20,
          "[FETCH_SP|NoBias|NoClamp|3D|LOD-bias-low-clamp|F16|0000]" },
        { 0 | 7u << 12 | 1u << 16, "[Reserved|TEX|Shadow|CubeMap|Reserved|F16|0000]" },
    };
    for (const auto &c : cases) {
        std::string text;
        raw_string_ostream os(text);
        kestrinPrintTextureWord(os, c.word);
        EXPECT_EQ(os.str(), c.text) << std::hex << c.word;
    }

    /* The comment comes on its own line before the instruction, only for an
     * immediate word. */
    printer_fixture fx;
    auto clause_of = [](const MCOperand &word) {
        KestrinMCClause c;
        MCInst mi;
        mi.setOpcode(Kestrin::ADD_TEXC_NOCONV_i32);
        for (const MCOperand &op : { MCOperand::createReg(Kestrin::R0), MCOperand::createReg(Kestrin::R1),
                                     MCOperand::createImm(0), MCOperand::createReg(Kestrin::R2),
                                     MCOperand::createImm(0), word, MCOperand::createImm(0), MCOperand::createImm(0) })
            mi.addOperand(op);
        c.addTuple().Add.assign(mi);
        return c;
    };
    const std::string with = fx.print(clause_of(MCOperand::createImm(15 | 7u << 12)).Inst);
    EXPECT_NE(with.find("\t*NOP.i32\n ; [TEX|CubeMap|Reserved|F16|0000]\n\t+TEXC_NOCONV.i32 @r0, "), std::string::npos)
        << with;
    const std::string without = fx.print(clause_of(MCOperand::createReg(Kestrin::R3)).Inst);
    EXPECT_EQ(without.find(" ; ["), std::string::npos) << without;
}

TEST(backend_inst_printer, staging_registers_print_with_an_at_sign_and_wide_accesses_as_ranges)
{
    printer_fixture fx;
    auto reg = [](unsigned r) { return MCOperand::createReg(r); };
    auto imm = [](int64_t v) { return MCOperand::createImm(v); };
    const struct {
        unsigned opcode;
        std::vector<MCOperand> ops;
        const char *line;
    } cases[] = {
        { Kestrin::ADD_LOAD_i32, { reg(Kestrin::R9), reg(Kestrin::R2), imm(0), reg(Kestrin::R3), imm(0), imm(0) },
          "\t+LOAD.i32 @r9, r2, r3\n" },
        { Kestrin::ADD_STORE_i32,
          { reg(Kestrin::R11), imm(0), reg(Kestrin::R2), imm(0), reg(Kestrin::R3), imm(0), imm(0) },
          "\t+STORE.i32 @r11, r2, r3\n" },
        { Kestrin::ADD_LOAD_v4i32, { reg(Kestrin::R4), reg(Kestrin::R2), imm(0), reg(Kestrin::R3), imm(0), imm(0) },
          "\t+LOAD.v4i32 @r4:r5:r6:r7, r2, r3\n" },
        /* A range never runs past the last register. */
        { Kestrin::ADD_LOAD_v4i32, { reg(Kestrin::R62), reg(Kestrin::R2), imm(0), reg(Kestrin::R3), imm(0), imm(0) },
          "\t+LOAD.v4i32 @r62:r63, r2, r3\n" },
        /* No message: no staging operand. */
        { Kestrin::ADD_MOV_i32, { reg(Kestrin::R5), reg(Kestrin::R6), imm(0), imm(0) }, "\t+MOV.i32 r5, r6\n" },
    };
    for (const auto &c : cases) {
        KestrinMCClause clause;
        MCInst mi;
        mi.setOpcode(c.opcode);
        for (const MCOperand &op : c.ops)
            mi.addOperand(op);
        clause.addTuple().Add.assign(mi);
        const std::string text = fx.print(clause.Inst);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        /* Outside a tuple the instruction prints its plain registers. */
        EXPECT_EQ(fx.print(mi).find('@'), std::string::npos) << fx.print(mi);
    }
}

TEST(backend_inst_printer, the_lane_and_temporary_of_the_result_print_with_the_destination)
{
    printer_fixture fx;
    const unsigned h1 = kestrinFindModifier("h1"), up = kestrinFindModifier("round_up");
    ASSERT_TRUE(h1 && up);
    const MCOperand r5 = MCOperand::createReg(Kestrin::R5), r6 = MCOperand::createReg(Kestrin::R6);
    /* The lane leaves the instruction's suffixes for the destination; the
     * rounding stays. */
    EXPECT_EQ(fx.print(one_source(Kestrin::FMA_F16_TO_S32, r5, r6, 0)).find("r5.h1"), std::string::npos);
    MCInst mi = one_source(Kestrin::FMA_F16_TO_S32, r5, r6, 0);
    mi.getOperand(mi.getNumOperands() - 1) = MCOperand::createImm(int64_t(kestrinModifierListOf({ up, h1 })));
    EXPECT_EQ(fx.print(mi), "\t*F16_TO_S32.round_up r5.h1, r6");
    /* The list's low nibble names the temporary the result also goes to;
     * a result kept only there prints the temporary alone. */
    mi.getOperand(mi.getNumOperands() - 1) = MCOperand::createImm(int64_t(kestrinModifierListOf({ up }) | 2));
    EXPECT_EQ(fx.print(mi), "\t*F16_TO_S32.round_up r5:t1, r6");
    mi.getOperand(0) = MCOperand::createReg(Kestrin::RN);
    EXPECT_EQ(fx.print(mi), "\t*F16_TO_S32.round_up t1, r6");
}
