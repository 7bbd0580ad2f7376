/* piglit's OpenCL C programs (Debian's piglit: tests/cl/program and
 * generated_tests/cl) built through the compiler object's operations with
 * the build options of their [config] header, and every kernel of each
 * built program compiled. A build may fail only as a program error (the
 * front end, or a symbol no library family defines yet) and never by an
 * internal error; getting a kernel of a built program fails only when the
 * GPU's instruction selection refuses it, with the node in the log. The
 * finished clauses of every kernel that compiles are checked by the clause
 * wait checker (and the entry points' exits for the end of the shader). */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/Support/Allocator.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/late/tests/clause_check_pipeline.h"
#include "compiler/backend/mc/tests/decoder_test_util.h"
#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_inst_printer.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/llvmext/zuno_backend_triple.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/zuno_backend.h"
#include "compiler/qcf2/zuno_qcf2.h"

#include "opencl/compiler/tests/clcc_compiler_fixture.h"
#include "platform/sim/tests/sim_clause_census.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace {

void collect_sources(const std::string &dir, std::vector<std::string> &paths)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".cl") == 0)
            paths.push_back(path);
        else if (e->d_type == DT_DIR)
            collect_sources(path, paths);
    }
    closedir(d);
}

/* The corpus is split into shards that run as test cases of their own, so
 * that ctest spreads the compile-everything passes over the machine. Shard
 * k takes every CORPUS_SHARDS-th program of the sorted list from k on. */
constexpr uint32_t CORPUS_SHARDS = 16;

std::vector<std::string> corpus_shard(const std::string &root, uint32_t shard)
{
    std::vector<std::string> all;
    collect_sources(root + "/tests/cl/program", all);
    collect_sources(root + "/generated_tests/cl", all);
    std::sort(all.begin(), all.end());
    std::vector<std::string> paths;
    for (size_t i = shard; i < all.size(); i += CORPUS_SHARDS)
        paths.push_back(all[i]);
    return paths;
}

/* Figures a corpus test adds up over the shards that ran in this process;
 * the last shard prints the whole when every shard ran (a run of one test
 * name over all shards, as `--gtest_filter='*<name>*'` gives). */
struct corpus_totals {
    uint32_t shards_run = 0;
    std::map<std::string, size_t> counts;
    std::map<std::string, std::string> examples;

    void add(const std::string &key, size_t n, const std::string &example = "")
    {
        if (!counts[key] && !example.empty())
            examples[key] = example;
        counts[key] += n;
    }
    bool complete(uint32_t shard) { return ++shards_run == CORPUS_SHARDS && shard == CORPUS_SHARDS - 1; }
};

/* The value of "key: value" in the program's [config] header, or "". */
std::string config_value(const std::string &text, const std::string &key)
{
    const size_t end = text.find("!*/");
    const size_t at = text.find("\n" + key + ":");
    if (at == std::string::npos || (end != std::string::npos && at > end))
        return "";
    size_t start = at + key.size() + 2;
    while (start < text.size() && text[start] == ' ')
        ++start;
    return text.substr(start, text.find('\n', start) - start);
}



void *container_allocate(void *arena, size_t size)
{
    return static_cast<llvm::BumpPtrAllocator *>(arena)->Allocate(size ? size : 1, 8);
}

void container_quiet(cmpbe_chunk_stream *, int, const char *) {}

/* The compute preload bits of the ids a module's code reads: each global
 * id component, the local ids (x and y, then z), each work-group id
 * component. */
uint16_t preload_bits_read(const llvm::Module &module)
{
    uint16_t bits = 0;
    for (const llvm::Function &f : module) {
        const llvm::StringRef name = f.getName();
        const bool global = name == "llvm.kestrin.get.global.id", group = name == "llvm.kestrin.get.workgroup.id";
        if (name == "llvm.kestrin.get.local.id.01" && !f.use_empty())
            bits |= 0x80;
        if (name == "llvm.kestrin.get.local.id.2f" && !f.use_empty())
            bits |= 0x100;
        if (!global && !group)
            continue;
        for (const llvm::User *u : f.users()) {
            const auto *call = llvm::dyn_cast<llvm::CallInst>(u);
            const auto *c = call ? llvm::dyn_cast<llvm::ConstantInt>(call->getArgOperand(0)) : nullptr;
            const unsigned component = c && c->getZExtValue() < 3 ? unsigned(c->getZExtValue()) : 0;
            bits |= uint16_t((global ? 0x1000 : 0x200) << component);
        }
    }
    return bits;
}

/* What a compiled kernel's container lacks for the driver to run it: "" when
 * it reads back with an entry point whose compute preload word has the bits
 * of the ids the code reads. The uniform symbols (the arguments) without
 * register locations go to `unplaced`. */
std::string container_problems(const llvm::SmallVectorImpl<char> &bytes, uint16_t preload, std::string &unplaced)
{
    llvm::BumpPtrAllocator arena;
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, container_allocate, nullptr, container_quiet, bytes.data(), bytes.size());
    stream.user_data = &arena;
    cmpbe_chunk_QCF2 *root = nullptr;
    if (cmpbe_chunk_read_QCF2(&stream, &root) != 0 || !root)
        return "the container does not read back";
    if (!root->ccom)
        return "no compute block";
    const cmpbe_chunk_CMMN &common = root->ccom->cmmn;
    if (common.nof_ebin == 0)
        return "no entry point";
    std::string problems;
    const cmpbe_chunk_EBIN &entry = common.ebin[0];
    const uint16_t word = entry.ktne && entry.ktne->spdc ? entry.ktne->spdc->preload_compute : 0;
    if ((word & preload) != preload) {
        char text[64];
        snprintf(text, sizeof text, "a preload word 0x%x without 0x%x; ", word, preload & ~word);
        problems += text;
    }
    for (uint32_t i = 0; i < common.suni.count; ++i) {
        const cmpbe_chunk_SYMB &symbol = common.suni.symb[i];
        if (symbol.nof_rloc == 0)
            unplaced += " " + std::string((const char *)symbol.name.data, symbol.name.size);
    }
    return problems;
}

/* The GPU's machine pipeline (as the code generator builds it for the
 * options) over a prepared kernel module up to the finished clauses, every
 * function then walked by the clause wait checker. */
clause_check check_kernel_clauses(llvm::Module &module, const clcc_build_options &options)
{
    kestrinInitializeBackend();
    const KestrinTriple triple(module.getTargetTriple());
    std::string error;
    const llvm::Target *target = kestrinLookupTarget(triple, error);
    if (!target || !error.empty()) {
        clause_check result;
        result.errors = "no target: " + error;
        return result;
    }
    const uint32_t gpu = options.gpu_id ? options.gpu_id : CLCC_DEFAULT_GPU_ID;
    std::unique_ptr<llvm::TargetMachine> machine(target->createTargetMachine(
        triple.str(), kestrin_gpu_code_name(gpu), options.initialize_register_values ? "+initialize-register-values" : "",
        llvm::TargetOptions(), llvm::None, llvm::None, (llvm::CodeGenOpt::Level)kestrin_codegen_opt_level(options)));
    auto *tm = static_cast<llvm::LLVMTargetMachine *>(machine.get());
    if (!tm) {
        clause_check result;
        result.errors = "no target machine";
        return result;
    }
    return kestrin_check_machine_clauses(module, *tm, [&](llvm::legacy::PassManager &manager) {
        kestrin_add_library_info_pass(manager, options);
    });
}

/* Every kernel of an OpenCL C program through check_kernel_clauses; calls
 * `each` with the kernel's name and result. False when it does not build. */
bool check_program_clauses(clcc_context *context, const std::string &source, const std::string &build_options,
                           const std::function<void(const std::string &, const clause_check &)> &each)
{
    clcc_compiler *compiler = nullptr;
    if (clcc_compiler_create(2, 64, 0, context, &compiler) != 0)
        return false;
    const bool built = clcc_build(compiler, source.c_str(), build_options.c_str()) == 0 && compiler->module;
    if (built)
        for (const std::string &name : clcc_compiler_fixture::kernel_names(compiler)) {
            std::unique_ptr<llvm::Module> clone = llvm::CloneModule(*compiler->module);
            llvm::Function *function = clone->getFunction(name);
            if (!function)
                continue;
            clcc_record_allocator records;
            clcc_kernel_module prepared;
            const clcc_build_options options = clcc_build_options_for(*compiler, name);
            if (kestrin_prepare_kernel_module(options, *clone, *function, records, prepared) != 0 || !prepared.module)
                continue;
            each(name, check_kernel_clauses(*prepared.module, options));
        }
    clcc_compiler_destroy(compiler);
    return built;
}

using compiler_piglit = clcc_compiler_fixture;

struct compiler_piglit_corpus : clcc_compiler_fixture, ::testing::WithParamInterface<uint32_t> {
};

/* The compiler object over the corpus: every program builds or fails with
 * its error, and every kernel of a built one comes out. The kernels' GPU
 * code is every_kernel_goes_through_code_generation's: where the build has
 * the interface-only writer, this one asks for it (it checks the build,
 * not the code generator a second time). */
TEST_P(compiler_piglit_corpus, corpus_builds_or_fails_cleanly)
{
    struct interface_only_mode {
        interface_only_mode() { clcc_set_interface_only(1); }
        ~interface_only_mode() { clcc_set_interface_only(-1); }
    } mode;
    const std::string root = CLCC_TEST_PIGLIT_BUILD_DIR "/../../../..";
    const std::vector<std::string> paths = corpus_shard(root, GetParam());
    ASSERT_GT(paths.size(), 100u / CORPUS_SHARDS) << root;
    size_t built = 0, kernels = 0, refused = 0;
    std::map<std::string, size_t> failures;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        clcc_compiler *compiler = nullptr;
        ASSERT_EQ(clcc_compiler_create(2, 64, 0, context, &compiler), 0u);
        const uint32_t status = clcc_build(compiler, source.c_str(), config_value(source, "build_options").c_str());
        const std::string log_text = log(compiler);
        EXPECT_EQ(log_text.find("Internal compiler error"), std::string::npos) << log_text;
        EXPECT_EQ(log_text.find("Out of memory"), std::string::npos);
        if (status == 0) {
            ++built;
            for (const std::string &name : kernel_names(compiler)) {
                clcc_binary_result *set = nullptr;
                const uint32_t got = clcc_get_kernel(compiler, name.c_str(), &set);
                const std::string kernel_log = log(compiler);
                if (got == 34 && !clcc_interface_only()) {
                    /* Only instruction selection may refuse a kernel, with
                     * the node it cannot select; code it selected must
                     * encode. */
                    const size_t at = kernel_log.find("in function " + name + ".entry");
                    const std::string line =
                        at == std::string::npos ? "" : kernel_log.substr(at, kernel_log.find('\n', at) - at);
                    EXPECT_NE(line.find("cannot select"), std::string::npos) << name << ": " << kernel_log;
                    ++refused;
                    continue;
                }
                EXPECT_EQ(got, 0u) << name << ": " << kernel_log;
                ++kernels;
            }
        } else {
            const bool program_error = status == 32 || /* options the driver refuses */
                                       log_text.find("Compiler frontend failed") != std::string::npos ||
                                       log_text.find("Symbol definition not found") != std::string::npos ||
                                       log_text.find("encountered invalid build options") != std::string::npos;
            EXPECT_TRUE(program_error) << status << ": " << log_text;
            /* Listed by the program's first error. */
            const size_t first = log_text.find("error: ");
            const size_t end = log_text.find('\n', first);
            ++failures[first == std::string::npos ? "(no error)" : log_text.substr(first + 7, end - first - 7)];
        }
        clcc_compiler_destroy(compiler);
    }
    printf("piglit through the compiler object, shard %u: %zu of %zu programs built, %zu kernels compiled, %zu "
           "refused by the code generator\n",
           GetParam(), built, paths.size(), kernels, refused);
    static corpus_totals totals;
    totals.add("built", built);
    totals.add("programs", paths.size());
    totals.add("kernels", kernels);
    totals.add("refused", refused);
    for (const auto &failure : failures)
        totals.add("failed first with: " + failure.first, failure.second);
    if (totals.complete(GetParam())) {
        printf("piglit through the compiler object: %zu of %zu programs built, %zu kernels compiled, %zu refused by "
               "the code generator\n",
               totals.counts["built"], totals.counts["programs"], totals.counts["kernels"], totals.counts["refused"]);
        for (const auto &failure : totals.counts)
            if (failure.first.rfind("failed first with: ", 0) == 0)
                printf("  %3zu %s\n", failure.second, failure.first.c_str());
    }
    EXPECT_GT(built, 0u);
}

/* The listing the simulator's decoder reads from a kernel's code, printed
 * by the instruction printer, against the listing the compile printed:
 * line for line once both renumber their temporaries per clause, and
 * where the listing names a symbol the code holds its constant before
 * the link patches it. */
struct decoder_listing_check {
    EmitterHarness target{ "kq1" };
    std::unique_ptr<llvm::MCInstPrinter> printer;
    size_t clauses = 0, relocated = 0;

    /* The opcodes of each listing mnemonic ("*FMUL.f32"). */
    std::map<std::string, std::vector<unsigned>> mnemonics;

    decoder_listing_check()
    {
        const llvm::MCInstrInfo &mii = *target.TM->getMCInstrInfo();
        for (unsigned opcode = 0; opcode < kestrin_isa_opcode_count(); ++opcode)
            mnemonics[llvm::KestrinInstPrinter::mnemonic(mii, opcode)].push_back(opcode);
        printer.reset(target.TM->getTarget().createMCInstPrinter(target.TM->getTargetTriple(), 0,
                                                                 *target.TM->getMCAsmInfo(),
                                                                 *target.TM->getMCInstrInfo(),
                                                                 *target.TM->getMCRegisterInfo()));
    }

    /* "" or where the two listings part. */
    std::string compare(const llvm::SmallVectorImpl<char> &bytes, const std::string &listing)
    {
        std::string decoded;
        llvm::raw_string_ostream os(decoded);
        const std::string problem =
            sim_each_code_block(bytes.data(), bytes.size(), [&](const uint8_t *code, size_t size) -> std::string {
                std::string error;
                for (const zuno_sim_clause &c :
                     kestrin_decode_body(std::string(reinterpret_cast<const char *>(code), size), error)) {
                    llvm::KestrinMCClause rebuilt;
                    std::string why;
                    if (!kestrin_rebuild_clause(*target.TM->getMCInstrInfo(), c, rebuilt, why, target.Ctx.get()))
                        return why + "\n" + zuno_sim_print_clause(c);
                    printer->printInst(&rebuilt.Inst, 0, "", *target.STI, os);
                    os << '\n';
                }
                return "";
            });
        os.flush();
        if (!problem.empty())
            return "the decoder's clause cannot be rebuilt: " + problem;
        const llvm::MCInstrInfo &mii = *target.TM->getMCInstrInfo();
        /* The mnemonic a line's head starts with (its instruction's own
         * modifiers follow it). */
        auto mnemonic_of = [&](const std::string &head, std::string &rest) {
            for (size_t end = head.size(); end != std::string::npos && end > 0; end = head.rfind('.', end - 1)) {
                const auto found = mnemonics.find(head.substr(0, end));
                if (found != mnemonics.end()) {
                    rest = head.substr(end);
                    return found;
                }
            }
            return mnemonics.end();
        };
        auto has_result = [&](const std::string &name) {
            std::string rest;
            const auto found = mnemonic_of(name, rest);
            return found != mnemonics.end() && std::any_of(found->second.begin(), found->second.end(),
                                                            [&](unsigned op) { return mii.get(op).getNumDefs() > 0; });
        };
        /* A typed pseudo-instruction is encoded as the one opcode it
         * expands to. */
        auto same_word = [&](const std::string &a, const std::string &b) {
            std::string a_rest, b_rest;
            const auto x = mnemonic_of(a, a_rest), y = mnemonic_of(b, b_rest);
            if (x == mnemonics.end() || y == mnemonics.end() || a_rest != b_rest)
                return false;
            for (unsigned i : x->second)
                for (unsigned j : y->second) {
                    uint32_t count = 0;
                    const kestrin_isa_expansion *e = kestrin_isa_expansions_of(i, &count);
                    if (count == 1 && e->Hw == j)
                        return true;
                }
            return false;
        };
        auto split = [](const std::string &text) {
            std::vector<std::string> lines;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            return lines;
        };
        /* The listing's functions, each from its label on: the code lays
         * them out in its own order (the kernel's entry first). */
        std::vector<std::vector<std::string>> functions;
        {
            std::vector<std::string> raw = split(listing);
            std::string text;
            auto close = [&] {
                std::vector<std::string> lines =
                    split(kestrin_renumber_temporaries(kestrin_clause_lines(text), has_result));
                if (!lines.empty())
                    functions.push_back(std::move(lines));
                text.clear();
            };
            for (const std::string &line : raw) {
                const bool label = !line.empty() && line.back() == ':' && line[0] != '.' && !isspace((unsigned char)line[0]);
                if (label)
                    close();
                text += line + "\n";
            }
            close();
        }
        const std::vector<std::string> read = split(kestrin_renumber_temporaries(kestrin_clause_lines(decoded), has_result));
        std::vector<bool> used(functions.size());
        size_t at = 0, found = 0, symbols = 0;
        while (at < read.size() || std::find(used.begin(), used.end(), false) != used.end()) {
            /* The function whose clauses the code holds from here; else
             * the one that matches longest, for the message. */
            size_t best = functions.size(), best_length = 0, best_symbols = 0;
            bool whole = false;
            for (size_t f = 0; f < functions.size() && !whole; ++f) {
                if (used[f])
                    continue;
                size_t n = 0, k = 0;
                while (n < functions[f].size() && at + n < read.size() &&
                       kestrin_lines_match(functions[f][n], read[at + n], k, same_word))
                    ++n;
                whole = n == functions[f].size();
                if (whole || best == functions.size() || n > best_length) {
                    best = f;
                    best_length = n;
                    best_symbols = k;
                }
            }
            if (!whole) {
                const std::string p = best < functions.size() && best_length < functions[best].size()
                                          ? functions[best][best_length]
                                          : "(end)";
                const std::string d = at + best_length < read.size() ? read[at + best_length] : "(end)";
                return "printer: " + p + "\ndecoder: " + d;
            }
            used[best] = true;
            for (const std::string &line : functions[best])
                found += line.compare(0, 7, "clause ") == 0;
            symbols += best_symbols;
            at += best_length;
        }
        clauses += found;
        relocated += symbols;
        return "";
    }
};

/* Every kernel of every program that builds, prepared for the GPU and
 * through the GPU's code generator (LLVM's own pass manager, as the
 * compiler runs it): every kernel keeps the GPU's IR rules (the bridge
 * validates it before code generation), and may fail only with a
 * diagnostic, never by ending the process. The kernels instruction
 * selection refuses are listed by the node it refused. Each container made reads back with an
 * entry point whose compute preload word has the bits of the ids the code
 * reads; arguments left without register locations are listed (those the
 * kernel never reads have none). */
/* LLVM's own machine verifier after each machine pass, for one test: a
 * malformed function ends the process with LLVM's report. */
struct llvm_machine_verifier_on {
    llvm::cl::Option *option = nullptr;
    llvm_machine_verifier_on()
    {
        auto &options = llvm::cl::getRegisteredOptions();
        auto found = options.find("verify-machineinstrs");
        if (found != options.end()) {
            option = found->second;
            option->addOccurrence(0, "verify-machineinstrs", "true");
        }
    }
    ~llvm_machine_verifier_on()
    {
        if (option)
            option->addOccurrence(0, "verify-machineinstrs", "false");
    }
};

TEST_P(compiler_piglit_corpus, every_kernel_goes_through_code_generation)
{
    const llvm_machine_verifier_on verifier;
    ASSERT_TRUE(verifier.option);
    const std::string root = CLCC_TEST_PIGLIT_BUILD_DIR "/../../../..";
    const std::vector<std::string> paths = corpus_shard(root, GetParam());
    ASSERT_GT(paths.size(), 100u / CORPUS_SHARDS) << root;
    size_t kernels = 0, selected = 0;
    std::map<std::string, size_t> refused, lacking, after_selection;
    std::map<std::string, std::string> example, lacking_example;
    size_t generated = 0, code_bytes = 0;
    sim_clause_census census;
    decoder_listing_check decoder_listing;
    /* ZUNO_TEST_LISTING_OUT: every kernel's listing into that file with
     * the shard's number appended (the determinism check compares two
     * runs in separate processes). */
    std::unique_ptr<std::ofstream> listings;
    if (const char *out = getenv("ZUNO_TEST_LISTING_OUT"))
        listings = std::make_unique<std::ofstream>(std::string(out) + "." + std::to_string(GetParam()));
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        clcc_compiler *compiler = nullptr;
        ASSERT_EQ(clcc_compiler_create(2, 64, 0, context, &compiler), 0u);
        if (clcc_build(compiler, source.c_str(), config_value(source, "build_options").c_str()) == 0 &&
            compiler->module) {
            for (const std::string &name : kernel_names(compiler)) {
                std::unique_ptr<llvm::Module> clone = llvm::CloneModule(*compiler->module);
                llvm::Function *function = clone->getFunction(name);
                if (!function)
                    continue;
                clcc_record_allocator records;
                clcc_kernel_module prepared;
                clcc_build_options options = clcc_build_options_for(*compiler, name);
                if (kestrin_prepare_kernel_module(options, *clone, *function, records, prepared) != 0 ||
                    !prepared.module)
                    continue;
                ++kernels;
                std::string log_text;
                llvm::raw_string_ostream log_stream(log_text);
                clcc_build_log log(log_stream);
                options.log = &log;
                /* The bridge's check before code generation. */
                EXPECT_TRUE(kestrin_validate_module(*prepared.module, options))
                    << path.substr(root.size()) << ": " << name << "\n"
                    << (log.errors().empty() ? std::string() : log.errors().front());
                llvm::SmallVector<char, 0> bytes;
                llvm::raw_svector_ostream out(bytes);
                std::string listing_text;
                llvm::raw_string_ostream listing_stream(listing_text);
                const uint32_t status = kestrin_codegen_with_target(*prepared.module, out, options, &listing_stream);
                if (listings) {
                    listing_stream.flush();
                    *listings << path.substr(root.size()) << ": " << name << "\n" << listing_text;
                }
                const uint16_t preload = preload_bits_read(*prepared.module);
                prepared.module.reset();
                if (status == 0) {
                    ++generated;
                    code_bytes += bytes.size();
                    /* The figures come from the bytes: every clause must
                     * decode. */
                    const std::string undecoded = sim_census_container(bytes.data(), bytes.size(), census);
                    EXPECT_EQ(undecoded, "") << path.substr(root.size()) << ": " << name;
                    listing_stream.flush();
                    EXPECT_EQ(decoder_listing.compare(bytes, listing_text), "") << path.substr(root.size()) << ": " << name;
                    std::string unplaced;
                    const std::string problems = container_problems(bytes, preload, unplaced);
                    if (!problems.empty() && !lacking[problems]++)
                        lacking_example[problems] = path.substr(root.size()) + ": " + name;
                    if (!unplaced.empty())
                        printf("  arguments without register locations in %s: %s:%s\n", path.substr(root.size()).c_str(),
                               name.c_str(), unplaced.c_str());
                }
                std::string first;
                for (const std::string &e : log.errors())
                    if (first.empty() && e.find("cannot select") != std::string::npos)
                        first = e.substr(e.find("cannot select") + 14);
                if (first.empty()) {
                    ++selected;
                    /* Selected but not compiled: listed by the first error. */
                    if (status != 0) {
                        const std::string e = log.errors().empty() ? "(no error)" : log.errors().front();
                        /* Code that selected must come out: the machine
                         * passes keep every modifier set and clause
                         * encodable and the machine verifier clean. */
                        ADD_FAILURE() << path.substr(root.size()) << ": " << name << ": " << e;
                        const std::string kind = e.substr(0, std::min(e.find('\n'), size_t(120)));
                        if (!after_selection[kind]++)
                            example[kind] = path.substr(root.size()) + ": " + name;
                    }
                } else {
                    const std::string kind = first.substr(0, first.find_first_of("\n;"));
                    if (!refused[kind]++)
                        example[kind] = path.substr(root.size()) + ": " + name;
                }
            }
        }
        clcc_compiler_destroy(compiler);
    }
    static corpus_totals totals;
    totals.add("selected", selected);
    totals.add("kernels", kernels);
    totals.add("generated", generated);
    totals.add("container bytes", code_bytes);
    totals.add("clauses", census.clauses);
    totals.add("tuples", census.tuples);
    totals.add("nops", census.nops);
    totals.add("clauses the decoder lists as the printer", decoder_listing.clauses);
    totals.add("symbol operands the decoder lists as constants", decoder_listing.relocated);
    for (const auto &r : refused)
        totals.add("refused at " + r.first, r.second, example[r.first]);
    for (const auto &r : after_selection)
        totals.add("selected, then failed with: " + r.first, r.second, example[r.first]);
    size_t incomplete = 0;
    for (const auto &l : lacking) {
        incomplete += l.second;
        totals.add("containers with " + l.first, l.second, lacking_example[l.first]);
    }
    totals.add("incomplete", incomplete);
    printf("piglit kernels through code generation, shard %u: %zu of %zu selected, %zu compiled to containers\n",
           GetParam(), selected, kernels, generated);
    printf("  the decoder's listing of %zu clauses equals the printer's (%zu symbol operands read as constants)\n",
           decoder_listing.clauses, decoder_listing.relocated);
    if (totals.complete(GetParam())) {
        printf("piglit kernels through code generation: %zu of %zu selected\n", totals.counts["selected"],
               totals.counts["kernels"]);
        for (const char *kind : { "refused at ", "selected, then failed with: ", "containers with " })
            for (const auto &r : totals.counts)
                if (r.first.rfind(kind, 0) == 0)
                    printf("  %4zu %s (first in %s)\n", r.second, r.first.c_str(), totals.examples[r.first].c_str());
        printf("piglit kernels compiled to containers: %zu, %zu of them incomplete, %zu bytes in all\n",
               totals.counts["generated"], totals.counts["incomplete"], totals.counts["container bytes"]);
        sim_clause_census all;
        all.clauses = totals.counts["clauses"];
        all.tuples = totals.counts["tuples"];
        all.nops = totals.counts["nops"];
        printf("their code decoded: %zu clauses, %zu tuples, %.3f tuples per clause, %.2f%% of the positions "
               "NOPs\n",
               totals.counts["clauses"], totals.counts["tuples"], all.tuples_per_clause(), all.nop_share());
        printf("the decoder lists %zu clauses as the printer does (%zu symbol operands read as constants)\n",
               totals.counts["clauses the decoder lists as the printer"],
               totals.counts["symbol operands the decoder lists as constants"]);
    }
    /* A container the driver cannot load or whose preload word misses an id
     * the code reads would run the kernel wrong. */
    EXPECT_EQ(incomplete, 0u);
    EXPECT_GT(generated, 0u);
    EXPECT_GT(kernels, 0u);
}

/* sin and cos of one argument share the argument reduction and branch on
 * its quadrant: block placement, which runs on SSA code, once spliced a
 * PHI into the middle of a block there, and the cosine never received the
 * sine polynomial's result. */
TEST_F(compiler_piglit, sin_and_cos_of_one_argument_leave_no_phi_behind)
{
    static const char *const source = R"(
kernel void both(global float *s, global float *c, global const float *x)
{
    s[get_global_id(0)] = sincos(x[get_global_id(0)], &c[get_global_id(0)]);
}
)";
    size_t compiled = 0;
    ASSERT_TRUE(check_program_clauses(context, source, "", [&](const std::string &name, const clause_check &r) {
        EXPECT_TRUE(r.compiled) << name << ": " << r.errors;
        EXPECT_EQ(r.faults, "") << name;
        ++compiled;
    }));
    EXPECT_EQ(compiled, 1u);
}

/* Kernels whose clauses depend on messages in the ways a work-group
 * reduction does: local stores and loads around barriers in a loop,
 * loaded values used as addresses, private arrays, a global result. */
TEST_F(compiler_piglit, reduction_kernels_wait_for_their_messages)
{
    static const char *const source = R"(
kernel void reduce(global const int *in, global int *out, local int *tmp)
{
    const uint l = get_local_id(0);
    tmp[l] = in[get_global_id(0)];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint s = get_local_size(0) / 2; s > 0; s >>= 1) {
        if (l < s)
            tmp[l] += tmp[l + s];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0)
        out[get_group_id(0)] = tmp[0];
}
kernel void reduce_static(global const float *in, global float *out)
{
    local float tmp[64];
    const uint l = get_local_id(0);
    tmp[l] = in[get_global_id(0)] * 2.0f;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (l < 32)
        tmp[l] += tmp[l + 32];
    barrier(CLK_LOCAL_MEM_FENCE);
    if (l == 0)
        out[get_group_id(0)] = tmp[0] + tmp[1];
}
kernel void gather(global const int *index, global const float *in, global float *out)
{
    const size_t i = get_global_id(0);
    const int j = index[i];
    out[i] = in[j] + in[j + 1];
    out[i + 1] = in[index[j]];
}
kernel void private_array(global int *out, int n)
{
    int a[8];
    for (int i = 0; i < 8; ++i)
        a[i] = out[i] + n;
    out[get_global_id(0)] = a[n & 7] + a[(n + 1) & 7];
}
)";
    std::vector<std::string> compiled;
    ASSERT_TRUE(check_program_clauses(context, source, "", [&](const std::string &name, const clause_check &r) {
        EXPECT_TRUE(r.compiled) << name << ": " << r.errors;
        EXPECT_GT(r.functions, 0u) << name;
        EXPECT_GE(r.messages, 2u) << name;
        EXPECT_EQ(r.faults, "") << name;
        compiled.push_back(name);
    }));
    EXPECT_EQ(compiled.size(), 4u);
}

/* Every piglit kernel that compiles: its finished clauses pass the wait
 * checker. */
TEST_P(compiler_piglit_corpus, every_compiled_kernel_waits_for_its_messages)
{
    const std::string root = CLCC_TEST_PIGLIT_BUILD_DIR "/../../../..";
    const std::vector<std::string> paths = corpus_shard(root, GetParam());
    ASSERT_GT(paths.size(), 100u / CORPUS_SHARDS) << root;
    size_t kernels = 0, compiled = 0, faulty = 0, clauses = 0, tuples = 0, nops = 0;
    /* ZUNO_TEST_PIGLIT_FILTER: only the programs whose path holds it (with
     * ZUNO_TEST_DUMP_CLAUSES, their clauses are printed). */
    const char *filter = getenv("ZUNO_TEST_PIGLIT_FILTER");
    for (const std::string &path : paths) {
        if (filter && path.find(filter) == std::string::npos)
            continue;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        check_program_clauses(context, source, config_value(source, "build_options"),
                              [&](const std::string &name, const clause_check &r) {
                                  ++kernels;
                                  if (!r.compiled)
                                      return;
                                  ++compiled;
                                  clauses += r.clauses;
                                  tuples += r.tuples;
                                  nops += r.nops;
                                  if (r.faults.empty())
                                      return;
                                  if (++faulty <= 5)
                                      ADD_FAILURE() << path.substr(root.size()) << ": " << name << "\n" << r.faults;
                                  else
                                      printf("  clause wait fault in %s: %s\n", path.substr(root.size()).c_str(),
                                             name.c_str());
                              });
    }
    printf("piglit kernels through the clause wait checker, shard %u: %zu of %zu compiled, %zu with a fault\n",
           GetParam(), compiled, kernels, faulty);
    static corpus_totals totals;
    totals.add("compiled", compiled);
    totals.add("kernels", kernels);
    totals.add("faulty", faulty);
    totals.add("clauses", clauses);
    totals.add("tuples", tuples);
    totals.add("nops", nops);
    if (totals.complete(GetParam())) {
        printf("piglit kernels through the clause wait checker: %zu of %zu compiled, %zu with a fault\n",
               totals.counts["compiled"], totals.counts["kernels"], totals.counts["faulty"]);
        const size_t c = totals.counts["clauses"], t = totals.counts["tuples"];
        printf("their clauses: %zu, %zu tuples, %.2f tuples per clause, %.1f%% of the positions NOPs\n", c, t,
               c ? double(t) / double(c) : 0.0, t ? 50.0 * double(totals.counts["nops"]) / double(t) : 0.0);
    }
    EXPECT_GT(compiled, 0u);
    EXPECT_EQ(faulty, 0u);
}

INSTANTIATE_TEST_SUITE_P(shards, compiler_piglit_corpus, ::testing::Range(0u, CORPUS_SHARDS));

} // namespace
