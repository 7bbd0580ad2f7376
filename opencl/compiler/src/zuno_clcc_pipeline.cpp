/* The optimisation pipeline builder and the optimisation run. */
#include <stdlib.h>

#include <memory>
#include <string>

#include <llvm/ADT/StringExtras.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/InitializePasses.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Pass.h>
#include <llvm/PassRegistry.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Target/TargetMachine.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/zuno_backend.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_log.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// One row of the built-in pass sequences: `list` selects the sequence (build() asks for 0 or 1),
// and a row counts only when bit 0 of `mask` is set.
struct clccp_default_pass {
    uint32_t list;
    const char *name;
    int32_t mask;
};

// Row order matters: clcc_default_pass_sequence keeps it, and the passes are created and run in
// that order.
const clccp_default_pass clccp_default_passes[] = {
#define CLCC_DEFAULT_PASS(list, name, mask) { list, name, mask },
#include "zuno_clcc_pass_sequences.def"
#undef CLCC_DEFAULT_PASS
};

struct clccp_pass_alias {
    const char *name;
    const char *llvm_name;
};

// Maps names accepted in a sequence to the arguments LLVM's registry knows; consulted only for the
// lookup, so logs and listings keep the name as written.
const clccp_pass_alias clccp_pass_aliases[] = {
#define CLCC_PASS_ALIAS(name, llvm_name) { name, llvm_name },
#include "zuno_clcc_pass_sequences.def"
#undef CLCC_PASS_ALIAS
};

/* LLVM's own passes and the system's, in the registry once per process. */
void clccp_register_all_passes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        kestrinInitializeBackend();
        llvm::PassRegistry &registry = *llvm::PassRegistry::getPassRegistry();
        llvm::initializeCore(registry);
        llvm::initializeScalarOpts(registry);
        llvm::initializeIPO(registry);
        llvm::initializeVectorization(registry);
        llvm::initializeAnalysis(registry);
        llvm::initializeTransformUtils(registry);
        llvm::initializeInstCombine(registry);
        llvm::initializeTarget(registry);
    });
    /* The program-scope variable and generic-address-space passes join
     * here when they exist. */
    clcc_initialize_passes();
}

const char *clccp_triple_name(const clcc_driver &driver)
{
    return driver.target.address_bits == 32 ? "kestrin32" : "kestrin";
}

} // namespace

// The first matching row wins, and a name without a row comes back unchanged. In that case the
// result still points into the caller's string, so it must not outlive it.
llvm::StringRef clcc_pass_alias(llvm::StringRef name)
{
    for (const clccp_pass_alias &alias : clccp_pass_aliases)
        if (name == alias.name)
            return alias.llvm_name;
    return name;
}

// The returned pointers refer to the static table and stay valid after the vector is gone. A
// `list` without rows gives an empty vector.
std::vector<const char *> clcc_default_pass_sequence(uint32_t list)
{
    std::vector<const char *> names;
    // Only bit 0 of the mask is tested: a row with mask 3 is taken, one with mask 2 is skipped.
    for (const clccp_default_pass &entry : clccp_default_passes)
        if (entry.list == list && (entry.mask & 1))
            names.push_back(entry.name);
    return names;
}

clcc_pass_pipeline_builder::clcc_pass_pipeline_builder(clcc_driver &owner) : driver(&owner) {}

// Frees the passes no pass manager took over. clcc_run_optimisation_passes nulls each entry it
// hands on, and deleting null does nothing, so this covers both a failed build and a finished run.
clcc_pass_pipeline_builder::~clcc_pass_pipeline_builder()
{
    for (llvm::Pass *pass : passes)
        delete pass;
}

// Called back by the registry's enumerateWith for each registered pass. Those without an argument
// are left out, since a sequence could not name them.
void clcc_pass_pipeline_builder::passEnumerate(const llvm::PassInfo *info)
{
    if (!info->getPassArgument().empty())
        pass_map[info->getPassArgument().str()] = info;
}

// Filled once per builder; a pass registered after that is not found by this builder.
void clcc_pass_pipeline_builder::ensure_pass_map()
{
    if (!pass_map.empty())
        return;
    clccp_register_all_passes();
    llvm::PassRegistry::getPassRegistry()->enumerateWith(this);
}

// Splits at commas without trimming blanks. "a,,b" gives "a", "" and "b", while "a," gives just
// "a", because the loop ends once the remainder is empty.
bool clcc_pass_pipeline_builder::read_sequence_option()
{
    llvm::StringRef text = driver->pass_sequence;
    if (text.empty())
        return false;
    while (!text.empty()) {
        const std::pair<llvm::StringRef, llvm::StringRef> piece = text.split(',');
        sequence.push_back(piece.first.str());
        text = piece.second;
    }
    return true;
}

// Names are separated by white space, newlines included. A file that opens but holds no names
// still returns true, so it selects an empty sequence rather than the default one.
bool clcc_pass_pipeline_builder::read_sequence_file(const std::string &name)
{
    if (name.empty())
        return false;
    llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> file = llvm::MemoryBuffer::getFile(name);
    if (!file) {
        clcc_log_stream_create_warning(driver->build_log)
            << "Failed to open file '" << name << "' - using default pass sequence";
        return false;
    }
    sequence.clear();
    llvm::SmallVector<llvm::StringRef, 32> names;
    llvm::SplitString((*file)->getBuffer(), names);
    // The pieces point into the file's buffer, which is freed on return, hence the copies.
    for (llvm::StringRef piece : names)
        sequence.push_back(piece.str());
    return true;
}

// Turns `sequence` into pass objects between fixed leading and trailing passes, and trims
// `sequence` to the names that were not ignored. Returns 0, or 2 when a pass could not be made;
// the passes made so far then stay in `passes` for the destructor.
int clcc_pass_pipeline_builder::create_passes()
{
    int result = 0;
    passes.push_back(clcc_create_noduplicate_pass());
    // Added ahead of the sequence so that passes asking for library information get this target's;
    // the legacy pass manager would otherwise create a default one.
    passes.push_back(new llvm::TargetLibraryInfoWrapperPass(llvm::Triple(clccp_triple_name(*driver))));
    passes.push_back(clcc_create_rewrite_trivial_bifs(driver->target, false));
    for (std::string &name : sequence) {
        auto found = pass_map.find(clcc_pass_alias(name).str());
        if (found == pass_map.end()) {
            clcc_log_stream_create_warning(driver->build_log)
                << "ignoring pass '" << name << "' (pass not registered)";
            // An empty name marks the entry for removal below; erasing it here would upset the
            // loop over `sequence`.
            name.clear();
            continue;
        }
        // Made by hand because it needs the log and the output file, which a registry constructor
        // cannot receive. It must still be registered, as the lookup above comes first.
        if (name == "kernelstats") {
            passes.push_back(clcc_create_kernel_stats_pass(&driver->build_log, driver->kernel_stats_file));
            continue;
        }
        /* A record without a constructor (an analysis group) gives no
         * pass; calling through it would crash. */
        llvm::Pass *pass = found->second->getNormalCtor() ? found->second->createPass() : nullptr;
        if (!pass) {
            clcc_log_stream_create(driver->build_log)
                << "Internal error: pass '" << name << "' not initialized properly (out of memory error)";
            result = 2;
            break;
        }
        passes.push_back(pass);
    }
    /* On GPU targets the builtin replacement pass goes last, also after a
     * pass that could not be made (the run stops there anyway). */
    if (driver->target.target_kind == CLCC_TARGET_KIND_GPU)
        passes.push_back(clcc_create_replace_bifs_kestrin());
    std::vector<std::string> kept;
    for (std::string &name : sequence)
        if (!name.empty())
            kept.push_back(std::move(name));
    sequence.swap(kept);
    return result;
}

// Chooses the names, creates the passes, then prints what was asked for. With optimisation
// disabled no sequence is chosen, but the two optional passes below and the fixed ones of
// create_passes are still added.
int clcc_pass_pipeline_builder::build(const llvm::Module *module)
{
    ensure_pass_map();
    sequence.clear();
    if (!(driver->codegen_flags & CLCC_CODEGEN_OPT_DISABLE)) {
        // Level 3 uses list 1 and level 0 uses list 0. A negative level tries the option text,
        // then the named file, then the environment's file, and falls back to list 1.
        if (driver->opt_level >= 0) {
            for (const char *name : clcc_default_pass_sequence(driver->opt_level >= 1 ? 1 : 0))
                sequence.push_back(name);
        } else if (!read_sequence_option() && !read_sequence_file(driver->pass_sequence_file)) {
            const char *environment = getenv("CLCC_PASS_SEQUENCE_FILE");
            if (!environment || !read_sequence_file(environment))
                for (const char *name : clcc_default_pass_sequence(1))
                    sequence.push_back(name);
        }
    }
    if (driver->tool_flags & CLCC_TOOL_KERNEL_STATS)
        sequence.push_back("kernelstats");
    if (clcc_native_math_enabled(*driver))
        sequence.push_back("replace_math_bifs");
    // Comes before the printing so that the listing omits names that were ignored.
    const int result = create_passes();
    if (result != 0)
        return result;
    llvm::raw_ostream &out = driver->log_stream;
    auto heading = [&](const char *title) {
        out << title;
        if (module)
            out << " for " << module->getModuleIdentifier();
        out << ":\n";
    };
    if (driver->tool_flags & CLCC_TOOL_PRINT_PASS_SEQUENCE) {
        heading("LLVM passes used");
        for (const std::string &name : sequence)
            out << '\t' << name << '\n';
        if (sequence.empty())
            out << "\tNone\n";
    }
    if (driver->tool_flags & CLCC_TOOL_PRINT_AVAILABLE_PASSES) {
        heading("Available LLVM passes");
        for (const auto &entry : pass_map)
            out << '\t' << entry.first << '\n';
        if (pass_map.empty())
            out << "\tNone\n";
    }
    out.flush();
    return 0;
}

// Runs the built pipeline over `module` in place. If the build fails, its status is returned
// before the module is touched.
uint32_t clcc_run_optimisation_passes(llvm::Module &module, clcc_driver &driver)
{
    clcc_pass_pipeline_builder builder(driver);
    const int built = builder.build(&module);
    if (built != 0)
        return (uint32_t)built;

    llvm::NamedMDNode *listed = nullptr;
    for (const std::string &name : driver.kernel_names) {
        llvm::Function *kernel = module.getFunction(name);
        if (!kernel)
            continue;
        // Created on the first kernel found, so a module with none of the named kernels gains no
        // empty node.
        if (!listed)
            listed = module.getOrInsertNamedMetadata("kernel");
        // MDNode::get returns the same node for equal operands, so comparing pointers is enough to
        // keep a kernel named twice from being listed twice.
        llvm::MDNode *entry = llvm::MDNode::get(module.getContext(), llvm::ValueAsMetadata::get(kernel));
        bool present = false;
        for (const llvm::MDNode *other : listed->operands())
            present = present || other == entry;
        if (!present)
            listed->addOperand(entry);
    }

    /* The GPU's target machine when the module is for the GPU and the GPU
     * is known; otherwise LLVM's target-independent answers. */
    std::unique_ptr<llvm::TargetMachine> machine;
    const KestrinTriple triple(module.getTargetTriple());
    std::string error;
    if (const llvm::Target *target = triple.isGPU() ? kestrinLookupTarget(triple, error) : nullptr) {
        const uint32_t gpu = driver.target.gpu_id ? driver.target.gpu_id : CLCC_DEFAULT_GPU_ID;
        const char *cpu = clcc_target_info_for_id(gpu).id ? cmpbe_hw_revision_name(gpu) : "";
        machine.reset(target->createTargetMachine(triple.str(), cpu, "", llvm::TargetOptions(), llvm::None,
                                                  llvm::None, llvm::CodeGenOpt::Default));
    }
    llvm::legacy::PassManager manager;
    manager.add(llvm::createTargetTransformInfoWrapperPass(machine ? machine->getTargetIRAnalysis()
                                                                   : llvm::TargetIRAnalysis()));
    for (llvm::Pass *&pass : builder.passes) {
        // The manager owns the pass from here and may delete it at once if it is redundant.
        // Clearing the entry keeps the builder's destructor from deleting it again.
        manager.add(pass);
        pass = nullptr;
    }
    manager.run(module);
    // The kernel list serves only the run. The whole node goes, including any entries the module
    // already had under that name.
    if (llvm::NamedMDNode *node = module.getNamedMetadata("kernel"))
        module.eraseNamedMetadata(node);
    return 0;
}
