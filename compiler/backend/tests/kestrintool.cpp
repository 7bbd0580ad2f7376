/* kestrintool: a developer's way through the back end.
 *
 *   kestrintool [options] INPUT
 *
 *   INPUT               LLVM IR (text or bitcode), or MIR ("*.mir") of selected,
 *                       bundled code that goes to the asm printer alone
 *   --gpu=NAME          the GPU (default "kq1")
 *   --triple=TRIPLE     the target (default "kestrin---qcf2")
 *   --emit=asm|obj      a clause listing (default) or a QCF2 object
 *   --template=FILE     a QCF2 YAML document made the module's record (the
 *                       container template) and its stage's symbols the
 *                       module's symbols, for input whose text form carries
 *                       none
 *   -o FILE             the output (default standard output)
 *   --graph=dot|graphml the MIR input's functions drawn as graphs (DOT or
 *                       GraphML for yEd) in place of the listing
 *   --graph-level=clauses|instructions
 *                       the graph's blocks as clauses of tuples (default)
 *                       or as chains of instructions
 *   -OPTION[=VALUE]     any other option goes to LLVM's option parser: the
 *                       back end's options ("-kestrin-mc-dump",
 *                       "-print-qcf2-yaml=FILE", "-kestrin-no-print-noops" ...)
 *
 * Every diagnostic goes to standard error; the exit status is 1 when the
 * compile reported an error or nothing could be written. */
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IRReader/IRReader.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/GraphWriter.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetOptions.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"
#include "compiler/backend/sched/zuno_backend_graph_writers.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

struct Options {
    std::string Gpu = "kq1", Triple = "kestrin---qcf2", Template, Output, Input;
    bool Object = false;
    int Graph = -1; /* 0 DOT, 1 GraphML */
    bool GraphInstructions = false;
    std::vector<const char *> LLVMArgs{ "kestrintool" };
};

int usage()
{
    fprintf(stderr, "usage: kestrintool [--gpu=NAME] [--triple=TRIPLE] [--emit=asm|obj] [--template=FILE.yaml] "
                    "[--graph=dot|graphml [--graph-level=clauses|instructions]] [-o FILE] INPUT\n");
    return 2;
}

bool parse_options(int argc, char **argv, Options &O)
{
    for (int i = 1; i < argc; ++i) {
        StringRef a(argv[i]);
        if (a.consume_front("--gpu="))
            O.Gpu = a.str();
        else if (a.consume_front("--triple="))
            O.Triple = a.str();
        else if (a.consume_front("--template="))
            O.Template = a.str();
        else if (a == "--emit=obj")
            O.Object = true;
        else if (a == "--emit=asm")
            O.Object = false;
        else if (a == "--graph=dot" || a == "--graph=graphml")
            O.Graph = a == "--graph=dot" ? 0 : 1;
        else if (a == "--graph-level=clauses" || a == "--graph-level=instructions")
            O.GraphInstructions = a == "--graph-level=instructions";
        else if (a == "-o" && i + 1 < argc)
            O.Output = argv[++i];
        else if (!a.startswith("-") && O.Input.empty())
            O.Input = a.str();
        else if (a.startswith("-") && a.size() > 1)
            O.LLVMArgs.push_back(argv[i]);
        else
            return false;
    }
    return !O.Input.empty();
}

/* Every machine function of the module drawn in its document frame. */
void write_graphs(const Module &M, MachineModuleInfo &MMI, const Options &O, raw_ostream &OS)
{
    const KestrinGraphWriter &writer =
        O.GraphInstructions ? kestrinInstrFunctionGraphWriter() : kestrinClauseFunctionGraphWriter();
    if (O.Graph == 1)
        OS << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\" xmlns:y=\"http://www.yworks.com/xml/graphml\">\n"
              "  <key id=\"dngfx\" for=\"node\" yfiles.type=\"nodegraphics\"/>\n";
    unsigned n = 0;
    for (const Function &F : M) {
        const MachineFunction *MF = MMI.getMachineFunction(F);
        if (!MF)
            continue;
        if (O.Graph == 0) {
            OS << "digraph \"" << DOT::EscapeString(F.getName().str()) << "\" {\n";
            writer.writeFunction(OS, *MF, 0, 4);
            OS << "}\n";
        } else {
            OS << "  <graph id=\"G" << n++ << "\" edgedefault=\"directed\">\n";
            writer.writeFunction(OS, *MF, 1, 4);
            OS << "  </graph>\n";
        }
    }
    if (O.Graph == 1)
        OS << "</graphml>\n";
}

/* Counts errors and prints every diagnostic. */
void on_diagnostic(const DiagnosticInfo &Info, void *Errors)
{
    if (Info.getSeverity() == DS_Error)
        ++*static_cast<unsigned *>(Errors);
    else if (Info.getSeverity() == DS_Remark)
        return;
    std::string text;
    raw_string_ostream out(text);
    DiagnosticPrinterRawOStream printer(out);
    Info.print(printer);
    fprintf(stderr, "%s\n", out.str().c_str());
}

/* The YAML document as the module's record, copied into the context's
 * pool. */
bool attach_template(Module &M, const std::string &Path)
{
    ErrorOr<std::unique_ptr<MemoryBuffer>> text = MemoryBuffer::getFile(Path);
    if (!text) {
        fprintf(stderr, "%s: cannot open\n", Path.c_str());
        return false;
    }
    mempool *pool = kestrinContextPool(M.getContext());
    std::string error;
    cmpbe_chunk_QCF2 *tree = pool ? kestrinReadQCF2YAML((*text)->getBuffer(), *pool, error) : nullptr;
    if (!tree) {
        fprintf(stderr, "%s: %s\n", Path.c_str(), pool ? error.c_str() : "no record pool");
        return false;
    }
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(M);
    if (!record) {
        fprintf(stderr, "%s: out of record memory\n", Path.c_str());
        return false;
    }
    *record = *tree;
    /* The template's symbols are the module's: the container's symbol
     * tables and kernel parameters are built from them. */
    if (const cmpbe_chunk_CMMN *common = kestrinFirstStageCommon(record))
        for (const cmpbe_chunk_SSYM *table : { &common->sinp, &common->sout, &common->suni, &common->simg,
                                               &common->ssmp, &common->s3bo })
            for (uint32_t i = 0; i < table->count; ++i) {
                KestrinSymbolMetadataBuilder symbol(M);
                if (!symbol.getRecord()) {
                    fprintf(stderr, "%s: out of record memory\n", Path.c_str());
                    return false;
                }
                *symbol.getRecord() = table->symb[i];
            }
    return true;
}

} // namespace

int write_output(const Options &O, StringRef bytes);

int main(int argc, char **argv)
{
    Options O;
    if (!parse_options(argc, argv, O))
        return usage();
    kestrinInitializeBackend();
    if (!cl::ParseCommandLineOptions(int(O.LLVMArgs.size()), O.LLVMArgs.data(), "kestrintool", &errs()))
        return usage();
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    unsigned errors = 0;
    ctx.setDiagnosticHandlerCallBack(on_diagnostic, &errors);

    std::string why;
    std::unique_ptr<KestrinTargetMachine> tm =
        kestrinCreateTargetMachine(KestrinTriple(O.Triple), O.Gpu, "", TargetOptions(), why);
    if (!tm) {
        fprintf(stderr, "no target machine for %s, GPU %s: %s\n", O.Triple.c_str(), O.Gpu.c_str(), why.c_str());
        return 1;
    }

    const bool mir = StringRef(O.Input).endswith(".mir");
    if (O.Graph >= 0 && !mir) {
        fprintf(stderr, "--graph draws MIR input only\n");
        return 2;
    }
    SMDiagnostic diag;
    std::unique_ptr<MIRParser> parser;
    std::unique_ptr<Module> module;
    if (mir) {
        ErrorOr<std::unique_ptr<MemoryBuffer>> text = MemoryBuffer::getFile(O.Input);
        if (!text) {
            fprintf(stderr, "%s: cannot open\n", O.Input.c_str());
            return 1;
        }
        parser = createMIRParser(std::move(*text), ctx);
        module = parser ? parser->parseIRModule() : nullptr;
    } else {
        module = parseIRFile(O.Input, diag, ctx);
    }
    if (!module) {
        diag.print("kestrintool", errs());
        fprintf(stderr, "%s: no module\n", O.Input.c_str());
        return 1;
    }
    module->setTargetTriple(tm->getTargetTriple().str());
    module->setDataLayout(tm->createDataLayout());
    if (!O.Template.empty() && !attach_template(*module, O.Template))
        return 1;

    SmallString<4096> bytes;
    raw_svector_ostream out(bytes);
    const CodeGenFileType type = O.Object ? CGFT_ObjectFile : CGFT_AssemblyFile;
    legacy::PassManager pm;
    if (mir) {
        auto *mmiwp = new MachineModuleInfoWrapperPass(tm.get());
        pm.add(mmiwp);
        if (parser->parseMachineFunctions(*module, mmiwp->getMMI())) {
            fprintf(stderr, "%s: the machine functions do not parse\n", O.Input.c_str());
            return 1;
        }
        if (O.Graph >= 0) {
            write_graphs(*module, mmiwp->getMMI(), O, out);
            return write_output(O, bytes);
        }
        FunctionPass *printer = tm->createAsmPrinterPass(mmiwp->getMMI().getContext(), out, type);
        if (!printer) {
            fprintf(stderr, "no asm printer for this output\n");
            return 1;
        }
        pm.add(printer);
    } else if (tm->addPassesToEmitFile(pm, out, nullptr, type)) {
        fprintf(stderr, "the target cannot emit this output\n");
        return 1;
    }
    pm.run(*module);
    if (errors)
        return 1;
    return write_output(O, bytes);
}

/* The output file, or standard output. */
int write_output(const Options &O, StringRef bytes)
{
    if (O.Output.empty()) {
        fwrite(bytes.data(), 1, bytes.size(), stdout);
        return 0;
    }
    std::error_code ec;
    raw_fd_ostream file(O.Output, ec, O.Object ? sys::fs::OF_None : sys::fs::OF_Text);
    if (ec) {
        fprintf(stderr, "%s: %s\n", O.Output.c_str(), ec.message().c_str());
        return 1;
    }
    file << bytes;
    file.close();
    return file.has_error() ? 1 : 0;
}
