/* The stage back-end callback: picks the pipeline kind of a compile, keeps
 * one target machine and pass pipeline per (kind, suppress flag, level,
 * GPU) for the life of the process, and runs the module through it into the
 * request's word stream; then the compile statistics.
 *
 * Nothing here is a static object: the kind slots and the option lock are
 * made under a once-guard and never destroyed. LLVM is a shared library
 * other users keep running at exit, so there is no exit-time teardown. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/CommandLine.h>

#include "cmpbe/llvm/src/zuno_cmpbe_llvm_backend_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

namespace {

/* ---- kinds and caches ------------------------------------------------------ */

struct cmpbep_backend_setup {
    // Empty until the pipeline has been built with it. The builder is given a reference to the
    // machine, so the machine must live at least as long; being declared first, it is destroyed
    // last.
    std::unique_ptr<llvm::KestrinTargetMachine> machine;
    std::unique_ptr<llvm::ZunoPipelineBuilder> builder;
    llvm::DataLayout layout; /* the machine's, made once */
    std::string gpu;         /* the GPU it compiles for */
    cmpbep_backend_setup *next = nullptr; /* the set-up of another GPU */
};

// What the compiles of one pipeline kind share. Pass managers and the stream cannot serve two runs
// at once, so the mutex is held for a whole run; compiles of different kinds may run side by side.
struct cmpbep_backend_kind_slot {
    std::recursive_mutex mutex;
    // Indexed by suppress flag and level; an entry heads a list with one set-up per GPU.
    cmpbep_backend_setup *setups[CMPBEP_BACKEND_SETUPS] = {};
    // The pipelines of the slot are built to write here and outlive a single compile. The stream
    // therefore stays put, and its target is switched from run to run.
    cmpbep_backend_output_stream stream;
};

struct cmpbep_backend_state {
    // Held shared by compiles that use the process-wide options and exclusively by one that
    // changes them, since LLVM's options are global variables.
    std::shared_mutex option_lock;
    /* Read without the lock on every compile; set once under it. */
    std::atomic<bool> first_compile{ true };
    cmpbep_backend_kind_slot slots[CMPBEP_BACKEND_KINDS];
};

/* Made at the first compile, never destroyed. */
cmpbep_backend_state &cmpbep_backend_global()
{
    // The initialisation of a local static runs once even when several threads arrive together.
    // The state is held by a pointer, so no destructor is registered for it.
    static cmpbep_backend_state *state = new cmpbep_backend_state();
    return *state;
}

/* The process-wide LLVM options every shader compile wants. */
struct cmpbep_backend_option_value {
    const char *name;
    const char *value;
};
const cmpbep_backend_option_value cmpbep_backend_process_options[] = {
    { "join-splitedges", "true" },  { "machine-sink-split", "false" }, { "dag-maps-huge-region", "16" },
    { "enable-load-pre", "false" }, { "enable-pre", "false" },         { "simplifycfg-sink-common", "false" },
};

void cmpbep_backend_apply_process_options(bool gather_static_data)
{
    // Called at the first compile and again after each reset of the options, so it must be
    // harmless to repeat.
    llvm::StringMap<llvm::cl::Option *> &options = llvm::cl::getRegisteredOptions();
    for (const cmpbep_backend_option_value &o : cmpbep_backend_process_options) {
        auto it = options.find(o.name);
        /* Each option exists in Debian's LLVM 14; a build without one
         * simply keeps LLVM's default. */
        if (it != options.end())
            it->second->addOccurrence(1, o.name, o.value);
    }
    // The flag is raised here and not lowered: passing false leaves an earlier setting as it is,
    // which the calls after a reset rely on.
    if (gather_static_data)
        kestrinBackendOptions().GatherStaticData = true;
}

/* Options that print and end the process when parsed. */
bool cmpbep_backend_option_refused(llvm::StringRef arg)
{
    // The name is what lies between the leading dashes and the first '='. Both --help-hidden and
    // -help=1 are caught by the prefix test, and a bare dash is refused as an empty name.
    arg = arg.ltrim('-');
    const llvm::StringRef name = arg.take_until([](char c) { return c == '='; });
    return !name.size() || name.startswith("help") || name == "version" || name.startswith("print-options") ||
           name.startswith("print-all-options") || name == "h";
}

/* Collects the run's error diagnostics for the compile log. */
struct cmpbep_backend_diagnostics final : llvm::DiagnosticHandler {
    // Not owned: the string must outlive the handler, which is installed for the length of one
    // run.
    std::string *text;
    explicit cmpbep_backend_diagnostics(std::string *text) : text(text) {}
    bool handleDiagnostics(const llvm::DiagnosticInfo &info) override
    {
        // Returning true tells LLVM that the diagnostic is dealt with. On false it would print the
        // message itself and, for an error, end the process.
        if (info.getSeverity() != llvm::DS_Error)
            return true;
        llvm::raw_string_ostream out(*text);
        llvm::DiagnosticPrinterRawOStream printer(out);
        // A newline separates messages, so several errors of a run stay readable in one string.
        if (!text->empty())
            out << "\n";
        info.print(printer);
        return true;
    }
};

/* The benchmark's stand-in for the pipeline run (constant-initialised,
 * nothing to destroy). */
std::atomic<cmpbep_backend_run_fn> cmpbep_backend_pipeline_run{ nullptr };

/* The GPU name of the compile's revision ("" when it has none). */
const char *cmpbep_backend_gpu(const cmpbe_options *options)
{
    // Revision 0 means that none was given and counts as 0x130000, the default the printed
    // statistics use too.
    const char *gpu = cmpbe_hw_revision_name(options->hw_rev ? options->hw_rev : 0x130000);
    return gpu ? gpu : "";
}

/* The target machine of a set-up: the module's triple, the GPU, the
 * suppress feature and the pipeline kind. */
std::unique_ptr<llvm::KestrinTargetMachine> cmpbep_backend_make_machine(const llvm::Module &module, bool suppress,
                                                                        uint32_t kind, const char *gpu,
                                                                        std::string &error)
{
    std::unique_ptr<llvm::KestrinTargetMachine> machine =
        kestrinCreateTargetMachine(KestrinTriple(module.getTargetTriple()), gpu,
                                   suppress ? "+suppress-inf-and-nan" : "", llvm::TargetOptions(), error);
    // Null means that the machine could not be made, with the reason left in the error string. The
    // pipeline kind is stored in the machine itself.
    if (machine)
        machine->ShaderStageCode = kind;
    return machine;
}

int cmpbep_backend_codegen(llvm::Module &module, bool suppress, cmpbep_shader *shader, uint32_t kind,
                           cmpbep_backend_kind_slot &slot, cmpbep_bitstream *output, uint32_t level_index,
                           std::string &errors)
{
    // Finds or builds the set-up for the compile, points the slot's stream at the output and runs
    // the pipeline. The caller must hold the slot's mutex and pass an empty error string, as text
    // in it counts as failure at the end.
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    /* One process may compile for several GPUs (a device of each, or a
     * tool given a revision): each has its own machine and pipeline. */
    cmpbep_backend_setup *&first = slot.setups[cmpbep_backend_setup_index(suppress, level_index)];
    const char *gpu = cmpbep_backend_gpu(options);
    cmpbep_backend_setup *setup = first;
    // This compares the text, since one side is a std::string. The list stays as short as the
    // number of GPUs in use.
    while (setup && setup->gpu != gpu)
        setup = setup->next;
    if (!setup) {
        std::unique_ptr<llvm::KestrinTargetMachine> machine =
            cmpbep_backend_make_machine(module, suppress, kind, gpu, errors);
        if (!machine)
            return 0;
        // The new set-up takes the present head as its successor and so goes to the front of the
        // list. The layout is made here once, for later compiles to copy.
        auto built = std::make_unique<cmpbep_backend_setup>(
            cmpbep_backend_setup{ nullptr, nullptr, machine->createDataLayout(), gpu, first });
        // The machine stays in its local variable until the pipeline is built. On failure the
        // set-up, declared later, is destroyed first, so the builder goes before the machine it
        // refers to.
        built->builder = std::make_unique<llvm::ZunoPipelineBuilder>();
        if (!built->builder->run(gpu, kind, options->optimization_level, suppress, *machine,
                                 llvm::CGFT_ObjectFile, slot.stream, nullptr)) {
            /* Nothing is cached: a later compile tries again. */
            errors = built->builder->getError();
            return 0;
        }
        built->machine = std::move(machine);
        // The list takes over ownership, and the set-up lives as long as the process.
        setup = first = built.release();
    }
    // The passes must see the machine's layout. The comparison saves the assignment for a module
    // that has it already.
    if (module.getDataLayout() != setup->layout)
        module.setDataLayout(setup->layout);

    llvm::LLVMContext &context = module.getContext();
    // Getting the handler moves it out of the context, so it has to be put back after the run or
    // the context would lose it.
    std::unique_ptr<llvm::DiagnosticHandler> previous = context.getDiagnosticHandler();
    context.setDiagnosticHandler(std::make_unique<cmpbep_backend_diagnostics>(&errors));
    // The target is set just before the run, because the cached pipeline knows the stream and not
    // the output of this compile.
    slot.stream.set_target(output);
    // The acquire load pairs with the release store in the setter. With a replacement set, the
    // module goes to it and the cached pipeline is left idle, though it was still looked up or
    // built.
    if (cmpbep_backend_run_fn run = cmpbep_backend_pipeline_run.load(std::memory_order_acquire))
        run(module);
    else
        setup->builder->getPassManager().run(module);
    slot.stream.set_target(nullptr);
    const bool lost = slot.stream.has_failed();
    context.setDiagnosticHandler(std::move(previous));
    if (lost && errors.empty())
        errors = "the compiled shader did not fit its output";
    return errors.empty() && !lost;
}

uint64_t cmpbep_backend_int(const llvm::Metadata *md, bool &ok)
{
    // The flag is cleared on a mismatch and not set on success, so a caller can read several
    // values and test it once.
    const auto *c = llvm::mdconst::dyn_extract_or_null<llvm::ConstantInt>(md);
    if (!c) {
        ok = false;
        return 0;
    }
    const llvm::APInt &v = c->getValue();
    // getZExtValue needs a value that fits 64 bits, so a wider integer is cut to its low 64 first.
    return v.getBitWidth() > 64 ? v.trunc(64).getZExtValue() : v.getZExtValue();
}

/* Reads a node of `count` integers into `out`; false when it is not one. */
bool cmpbep_backend_ints(const llvm::MDOperand &op, uint64_t *out, unsigned count)
{
    const auto *node = llvm::dyn_cast_or_null<llvm::MDNode>(op.get());
    // Extra operands are accepted and ignored. A null operand or one that is not a node gives
    // false.
    if (!node || node->getNumOperands() < count)
        return false;
    // On a false result some of the array may already be written, with 0 for operands that are no
    // integers, so callers use it on true alone.
    bool ok = true;
    for (unsigned i = 0; i < count; ++i)
        out[i] = cmpbep_backend_int(node->getOperand(i).get(), ok);
    return ok;
}

} // namespace

/* ---- decisions ----------------------------------------------------------------- */

uint32_t cmpbep_backend_pipeline_kind(uint32_t stage_kind, uint32_t source_kind, uint32_t fixed_function)
{
    // Fixed function overrides both the stage and the source language.
    if (fixed_function)
        return 7;
    // SPIR-V kinds lie 8 above the others: vertex is 1 or 9, tessellation evaluation 6 or 14. A
    // stage outside the switch gets 8 or 15. The result starts at 1, which the slot index kind - 1
    // depends on.
    const bool spirv = source_kind == CMPBEP_BACKEND_SPIRV;
    uint32_t kind;
    switch (stage_kind) {
    case CMPBEP_STAGE_VERTEX:
        kind = 1;
        break;
    case CMPBEP_STAGE_FRAGMENT:
        kind = 2;
        break;
    case CMPBEP_STAGE_COMPUTE:
        kind = 3;
        break;
    case CMPBEP_STAGE_GEOMETRY:
        kind = 4;
        break;
    case CMPBEP_STAGE_TESS_CONTROL:
        kind = 5;
        break;
    case CMPBEP_STAGE_TESS_EVAL:
        kind = 6;
        break;
    default:
        return spirv ? 15 : 8;
    }
    return spirv ? kind + 8 : kind;
}

uint32_t cmpbep_backend_level_index(uint32_t optimization_level)
{
    // Levels 0 and 1 have an entry of their own, and higher ones share index 2.
    return optimization_level <= 1 ? optimization_level : 2;
}

bool cmpbep_backend_suppress_flag(const llvm::Module &module)
{
    // The record answers first, then the first stage's language. A module without a record, or
    // without stage data, gets false. The flag is part of the cache key and also selects the
    // machine's feature string.
    const cmpbe_chunk_QCF2 *record = kestrinModuleRecord(module);
    if (!record)
        return false;
    if (record->cble)
        return true;
    const cmpbe_chunk_CMMN *common = kestrinFirstStageCommon(record);
    return common && common->vela.lang == cmpbe_chunk_VELA_lang_ESSL1;
}

bool cmpbep_backend_setup_built(uint32_t kind, uint32_t setup_index, const char *gpu)
{
    // The range test guards the array accesses below; kinds count from 1, set-up indices from 0.
    if (kind < 1 || kind > CMPBEP_BACKEND_KINDS || setup_index >= CMPBEP_BACKEND_SETUPS)
        return false;
    cmpbep_backend_kind_slot &slot = cmpbep_backend_global().slots[kind - 1];
    // The lists change under this mutex, so the question waits for a running compile of the same
    // kind.
    std::lock_guard<std::recursive_mutex> guard(slot.mutex);
    const cmpbep_backend_setup *setup = slot.setups[setup_index];
    // With a null GPU the loop stops at once, and a set-up for whichever GPU counts.
    while (setup && gpu && setup->gpu != gpu)
        setup = setup->next;
    return setup != nullptr;
}

/* ---- the output stream ---------------------------------------------------------- */

void cmpbep_backend_output_stream::write_impl(const char *data, size_t size)
{
    // Bytes go into the target one at a time, so the length need not be a multiple of the stream's
    // 32-bit words. A missing target or a refused byte sets the failure flag, and the loop goes
    // on.
    for (size_t i = 0; i < size; ++i)
        if (!target || !cmpbep_bitstream_push_u8(target, (uint8_t)data[i]))
            failed = true;
}

void cmpbep_backend_output_stream::pwrite_impl(const char *data, size_t size, uint64_t offset)
{
    // Bytes still in the buffer are not in the target yet and could not be patched there, so they
    // are written out first.
    flush();
    for (size_t i = 0; i < size; ++i) {
        // The target is patched by word and bit position: byte offset 10 is word 2, bit 16.
        const uint64_t at = offset + i;
        if (!target || !cmpbep_bitstream_patch(target, at / 4, (uint32_t)(at % 4) * 8, 8, (uint8_t)data[i]))
            failed = true;
    }
}

uint64_t cmpbep_backend_output_stream::current_pos() const
{
    // Counts what has reached the target. raw_ostream adds its buffered bytes itself when asked
    // for the position.
    return target ? cmpbep_bitstream_byte_length(target) : 0;
}

void cmpbep_backend_output_stream::set_target(cmpbep_bitstream *stream)
{
    // The flush comes before the switch, so that bytes still buffered go to the stream they were
    // written for.
    flush();
    target = stream;
    failed = false;
}

/* ---- statistics ---------------------------------------------------------------- */

void cmpbep_stats_bound_units(uint32_t hw_rev, char *buffer, float a, float l, float t)
{
    // Scales the three counts to comparable costs and writes the letters of the largest, joined by
    // slashes. The buffer needs six bytes for the longest answer, A/L/T with its terminator.
    const float d = (float)(4.0 / (double)cmpbe_hw_warp_width(hw_rev));
    // On a warp 16 lanes wide d is 0.25, so an arithmetic count of 8 weighs 1.0 on revision
    // 0x130000 and about 0.67 on others.
    const float weight_a = hw_rev == 0x130000 ? d * 0.5f : d / 3.0f;
    // Texture counts weigh half on the revisions listed and in full on the rest; load and store
    // counts are not scaled.
    float weight_t = 1.0f;
    switch (hw_rev) {
    case 0xd0000:
    case 0xd0001:
    case 0xd0100:
    case 0xd0101:
    case 0xf0000:
    case 0x100000:
    case 0x110000:
    case 0x120000:
    case 0x120100:
    case 0x130000:
    case 0x150000:
        weight_t = 0.5f;
        break;
    default:
        break;
    }
    a *= weight_a;
    t *= weight_t;
    // The maximum is a copy of one of the three, so the exact comparisons below find at least one
    // match, and ties name several units.
    float m = a < l ? l : a;
    if (t > m)
        m = t;
    char *p = buffer;
    if (a == m) {
        *p++ = 'A';
        *p++ = '/';
    }
    if (l == m) {
        *p++ = 'L';
        *p++ = '/';
    }
    if (t == m)
        *p++ = 'T';
    else if (p != buffer)
        --p;
    *p = '\0';
}

static void cmpbep_stats_append(std::string &out, const char *format, ...) CUTILS_PRINTF(2, 3);
static void cmpbep_stats_append(std::string &out, const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole line would have had, so it is clamped to what the
    // buffer holds: a 300-character line adds its first 255. A negative result, a formatting
    // error, adds nothing.
    if (n > 0)
        out.append(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* One path's counts and bounding units after `label`, or only `unknown`
 * when the path was not determined (-1). */
static void cmpbep_stats_path(std::string &out, uint32_t hw_rev, float a, float l, float t, const char *label,
                              const char *unknown)
{
    // Testing one count is enough, because cmpbep_stats_fill sets the three of a path together, to
    // -1 or to real values.
    if (a < 0) {
        out += unknown;
        return;
    }
    out += label;
    cmpbep_stats_append(out, "%2g /%2g /%2g = %2g (", (double)a, (double)l, (double)t, (double)a);
    char bound[8] = {};
    cmpbep_stats_bound_units(hw_rev, bound, a, l, t);
    out += bound;
    out += " bound)\n";
}

void cmpbep_stats_format(const cmpbe_stage_statistics &r, const char *entry_point, uint32_t hw_rev, std::string &out)
{
    // Text is appended to what the string already holds, which lets the caller collect several
    // entry points in one.
    cmpbep_stats_append(out, "\nEntry point: %s\n", entry_point);
    cmpbep_stats_append(out, "%d work registers used", (int)r.work_registers);
    if (r.spilling)
        out += " (with spilling)";
    cmpbep_stats_append(out, ", %d uniform registers used\n", (int)r.uniform_registers);
    out += "Tuples:                                   A / L / T / Overall\n";
    const float sum = r.texture_cycles + (r.arith_cycles + r.load_store_cycles);
    cmpbep_stats_append(out, "Number of tuples emitted:                %2g +%2g +%2g = %2g\n", (double)r.arith_cycles,
                        (double)r.load_store_cycles, (double)r.texture_cycles, (double)sum);
    cmpbep_stats_path(out, hw_rev, r.arith_shortest_path, r.load_store_shortest_path, r.texture_shortest_path,
                      "Number of tuples for shortest code path: ", "unknown minimum amount of tuples\n");
    /* The longest path's label stands even when the path is unknown. */
    out += "Number of tuples for longest code path:  ";
    cmpbep_stats_path(out, hw_rev, r.arith_longest_path, r.load_store_longest_path, r.texture_longest_path, "",
                      "unknown maximum amount of tuples\n");
    out += "Note: The tuple counts do not include possible stalls due to cache misses.\n";
}

int64_t cmpbep_stats_fill(const llvm::Module &module, cmpbe_stage_statistics *records, uint64_t capacity,
                          std::vector<std::string> *names)
{
    // Returns the number of entries in the module, which may exceed the capacity, or -1 when the
    // metadata is absent. An absent node and an empty one are thus told apart.
    const llvm::NamedMDNode *named = module.getNamedMetadata("kestrin.static.alt.cycle.count");
    if (!named)
        return -1;
    const uint64_t count = named->getNumOperands();
    for (uint64_t i = 0; i < count && i < capacity; ++i) {
        const llvm::MDNode *node = named->getOperand((unsigned)i);
        cmpbe_stage_statistics &r = records[i];
        // The record starts from zeros with its paths at -1, so an entry that lacks an operand
        // below shows as unknown rather than as a free path.
        r = cmpbe_stage_statistics{};
        r.arith_shortest_path = r.load_store_shortest_path = r.texture_shortest_path = -1.0f;
        r.arith_longest_path = r.load_store_longest_path = r.texture_longest_path = -1.0f;
        std::string name;
        // Operand 0 refers to the entry's function. When it is absent or no longer a function, the
        // name stays empty.
        if (node->getNumOperands() >= 1)
            if (const auto *f = llvm::mdconst::dyn_extract_or_null<llvm::Function>(node->getOperand(0).get()))
                name = f->getName().str();
        uint64_t v[6];
        // Operand 1 holds the totals and the register use, six integers in the order read here.
        // Operands 2 and 3 hold the shortest and the longest path with three each.
        if (node->getNumOperands() >= 2 && cmpbep_backend_ints(node->getOperand(1), v, 6)) {
            // Arithmetic is counted in quarters, so a stored 10 becomes 2.5; the other two units
            // are taken as they are.
            r.arith_cycles = (float)v[0] * 0.25f;
            r.load_store_cycles = (float)v[1];
            r.texture_cycles = (float)v[2];
            r.work_registers = (uint32_t)v[3];
            r.spilling = (uint32_t)v[4];
            r.uniform_registers = (uint32_t)v[5];
        }
        if (node->getNumOperands() >= 3 && cmpbep_backend_ints(node->getOperand(2), v, 3)) {
            r.arith_shortest_path = (float)v[0] * 0.25f;
            r.load_store_shortest_path = (float)v[1];
            r.texture_shortest_path = (float)v[2];
        }
        if (node->getNumOperands() >= 4 && cmpbep_backend_ints(node->getOperand(3), v, 3)) {
            r.arith_longest_path = (float)v[0] * 0.25f;
            r.load_store_longest_path = (float)v[1];
            r.texture_longest_path = (float)v[2];
        }
        // A name is pushed for each record filled, even an empty one, so that names and records
        // share their indices.
        if (names)
            names->push_back(name);
    }
    return (int64_t)count;
}

/* ---- the callback ------------------------------------------------------------------ */

int cmpbep_backend_compile(cmpbep_pool *arena, cmpbep_pass_context *pass, void *client_data,
                           cmpbep_shader_desc *desc, cmpbep_module *module, cmpbep_bitstream *output,
                           cmpbe_options *options)
{
    (void)arena;
    (void)client_data;
    (void)module;
    cmpbep_shader *shader = pass->shader;
    auto *llvm_module = static_cast<llvm::Module *>(shader->llvm_module);
    // Without a module or an output there is nothing to compile, and the failure is returned
    // without a log entry.
    if (!llvm_module || !output)
        return 0;

    const bool suppress = cmpbep_backend_suppress_flag(*llvm_module);
    const uint32_t kind = cmpbep_backend_pipeline_kind(desc->kind, shader->source_language, desc->fixed_function);
    const uint32_t level_index = cmpbep_backend_level_index(cmpbep_shader_get_options(shader)->optimization_level);
    // Stands before the first use of a target machine, here as in the IR-stage entry point below.
    kestrinInitializeBackend();
    cmpbep_backend_state &state = cmpbep_backend_global();

    /* The back end's LLVM options are process-wide: the first compile sets
     * them for good, and a compile's own options are parsed, used and reset
     * while no other compile runs. */
    const bool own_options = options && options->llvm_option_count && options->llvm_options;
    {
        // The lock is taken just while the flag still reads true, so later compiles skip it. The
        // flag is tested again under the lock, because a second thread may have waited while the
        // first applied the options.
        std::unique_lock<std::shared_mutex> lock(state.option_lock, std::defer_lock);
        if (state.first_compile.load(std::memory_order_acquire))
            lock.lock();
        if (lock.owns_lock() && state.first_compile.load(std::memory_order_relaxed)) {
            // The flag drops before the options are applied. A compile that reads it as false
            // meanwhile is still held up at its own lock below until this one is released.
            state.first_compile.store(false, std::memory_order_release);
            // The first compile's wish for statistics decides for the process, as the later calls
            // pass false and leave the setting alone. A compile that asks later may find no counts
            // and gets the warning below.
            cmpbep_backend_apply_process_options(shader->collect_statistics != 0);
        }
    }
    // One of the two is locked, according to whether the compile brings its own options. The block
    // above has released its lock by then, which matters because a shared_mutex must not be locked
    // twice by one thread. Early returns unlock through the destructors.
    std::shared_lock<std::shared_mutex> shared(state.option_lock, std::defer_lock);
    std::unique_lock<std::shared_mutex> exclusive(state.option_lock, std::defer_lock);
    if (own_options) {
        exclusive.lock();
        // The first element stands for the program's name, which the parser does not read as an
        // option.
        std::vector<const char *> argv{ "libzuno" };
        for (uint32_t i = 0; i < options->llvm_option_count; ++i) {
            const char *arg = options->llvm_options[i];
            // The test runs before the parser sees anything, so this return has no options to
            // undo.
            if (!arg || cmpbep_backend_option_refused(arg)) {
                cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_INTERNAL, 0, "Back-end option refused: %s\n",
                                  arg ? arg : "(null)");
                return 0;
            }
            argv.push_back(arg);
        }
        std::string errors;
        llvm::raw_string_ostream err(errors);
        // Given an error stream, the parser returns false instead of ending the process. Options
        // before the faulty one may have taken effect by then, hence the reset and the second
        // application of the process-wide values.
        if (!llvm::cl::ParseCommandLineOptions((int)argv.size(), argv.data(), "", &err)) {
            llvm::cl::ResetAllOptionOccurrences();
            cmpbep_backend_apply_process_options(false);
            cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_INTERNAL, 0, "%s\n", err.str().c_str());
            return 0;
        }
    } else {
        shared.lock();
    }

    // Kinds start at 1, so kind 9 uses slot 8.
    cmpbep_backend_kind_slot &slot = state.slots[kind - 1];
    std::string errors;
    int ok;
    {
        // The slot's mutex is taken inside the option lock. Keeping that order everywhere avoids a
        // deadlock between the two.
        std::lock_guard<std::recursive_mutex> guard(slot.mutex);
        ok = cmpbep_backend_codegen(*llvm_module, suppress, shader, kind, slot, output, level_index, errors);
    }
    if (own_options) {
        /* Resetting returns every option to its default, the process-wide
         * ones included: set those again. */
        llvm::cl::ResetAllOptionOccurrences();
        cmpbep_backend_apply_process_options(false);
        // Released before the logging and the statistics, which work on this shader's own data and
        // need no options.
        exclusive.unlock();
    } else {
        shared.unlock();
    }
    if (!ok) {
        cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_INTERNAL, 0, "%s\n", errors.c_str());
        return 0;
    }

    if (shader->collect_statistics && shader->statistics_records) {
        // The number of records the shader's array must hold; a slot count of 0 is read as 1.
        const uint64_t capacity =
            (uint64_t)CMPBE_STATISTICS_TARGETS * (shader->statistics_slots ? shader->statistics_slots : 1);
        std::vector<std::string> names;
        const int64_t seen = cmpbep_stats_fill(*llvm_module, shader->statistics_records, capacity, &names);
        if (seen < 0) {
            // The records are filled even without counts: zeros, with both paths marked unknown. A
            // reader thus finds no stale values.
            for (uint64_t i = 0; i < capacity; ++i) {
                cmpbe_stage_statistics &r = shader->statistics_records[i];
                r = cmpbe_stage_statistics{};
                r.arith_shortest_path = r.load_store_shortest_path = r.texture_shortest_path = -1.0f;
                r.arith_longest_path = r.load_store_longest_path = r.texture_longest_path = -1.0f;
            }
            cmpbep_log_report_warning(shader->log, CMPBEP_LOG_KIND_WARNING, 0,
                                      "Compile statistics were not gathered in this process\n");
        } else if (shader->print_statistics) {
            const uint32_t hw_rev = cmpbep_shader_get_options(shader)->hw_rev
                                        ? cmpbep_shader_get_options(shader)->hw_rev
                                        : 0x130000;
            std::string text;
            // The names are counted rather than the entries seen, since these can outnumber the
            // records.
            for (size_t i = 0; i < names.size(); ++i)
                cmpbep_stats_format(shader->statistics_records[i], names[i].c_str(), hw_rev, text);
            // The text goes out in one call, so reports of parallel compiles do not mix line by
            // line.
            fwrite(text.data(), 1, text.size(), stdout);
        }
    }
    return 1;
}

void cmpbep_backend_set_pipeline_run(cmpbep_backend_run_fn run)
{
    // Null brings back the normal pipeline run. The setting holds for the process and affects
    // compiles that reach the run after it.
    cmpbep_backend_pipeline_run.store(run, std::memory_order_release);
}

int cmpbep_backend_run_ir_stage(cmpbep_shader *shader, std::string &errors)
{
    // Runs the IR part of the pipeline on the shader's module, which is changed in place. Machine
    // and pipeline are made anew and dropped at the end; neither the cached set-ups nor the option
    // lock is used. The error string must come in empty, since the result is read from it.
    auto *module = static_cast<llvm::Module *>(shader->llvm_module);
    if (!module) {
        errors = "the shader has no LLVM module";
        return 0;
    }
    kestrinInitializeBackend();
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    const bool suppress = cmpbep_backend_suppress_flag(*module);
    const uint32_t kind =
        cmpbep_backend_pipeline_kind(shader->desc->kind, shader->source_language, shader->desc->fixed_function);
    const char *gpu = cmpbep_backend_gpu(options);
    std::unique_ptr<llvm::KestrinTargetMachine> machine = cmpbep_backend_make_machine(*module, suppress, kind, gpu, errors);
    if (!machine)
        return 0;
    // An empty GPU name is replaced for the choice of the pipeline number alone; the machine above
    // got the name as it was.
    const int number = llvm::ZunoPipelineBuilder::selectBuilder(llvm::kestrinGPUIndex(*gpu ? gpu : "kq1"), kind, suppress,
                                                                options->optimization_level);
    llvm::ZunoPipelineBuilder builder;
    std::string bytes;
    // The builder wants a stream that can be patched, which buffer_ostream provides over the
    // string. What lands in the string is discarded.
    llvm::raw_string_ostream raw(bytes);
    llvm::buffer_ostream out(raw);
    // The sign is tested first, so a negative number is not cast to unsigned or built.
    if (number < 0 || !builder.buildPipeline(unsigned(number), *machine, nullptr, llvm::CGFT_ObjectFile, out,
                                             { llvm::ZunoPipelineStage::IR, {} })) {
        errors = number < 0 ? "pipeline kind " + std::to_string(kind) + " does not exist" : builder.getError();
        return 0;
    }
    // Set before the run, as the passes read sizes and alignments from the module's layout.
    module->setDataLayout(machine->createDataLayout());
    llvm::LLVMContext &context = module->getContext();
    std::unique_ptr<llvm::DiagnosticHandler> previous = context.getDiagnosticHandler();
    context.setDiagnosticHandler(std::make_unique<cmpbep_backend_diagnostics>(&errors));
    builder.getPassManager().run(*module);
    // The collecting handler points at the caller's string, so it must not stay in the context
    // after the return.
    context.setDiagnosticHandler(std::move(previous));
    return errors.empty();
}
