/* "kernelstats": per function of a program, what it computes (operations
 * by kind and type, conversions, vector element operations, loads and
 * stores by width, calls of program functions and of builtins, blocks and
 * loops) and, for kernels, how each argument is accessed, appended as one
 * object per function to a statistics file that holds a JSON array once the
 * pass ends. The pass changes nothing in the module. */
#include <map>
#include <memory>
#include <utility>

#include <llvm/ADT/SmallString.h>
#include <llvm/Analysis/LoopInfo.h>
#include <llvm/Analysis/PostDominators.h>
#include <llvm/Analysis/ValueTracking.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/InitializePasses.h>
#include <llvm/Pass.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/Format.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_log.h"
#include "opencl/compiler/zuno_clcc_metadata.h"
#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// Walks a function's instructions once, adds them up in counters and maps held by the pass object,
// and prints the result as JSON. runOnFunction drives this: visit sorts the instructions and calls
// mark for what they read or write, count_loops walks the loop nests, and write prints. The array
// spans functions: the factory writes its opening bracket, write separates the objects, and the
// destructor closes it. Some argument flags are added during printing, so the post-dominator tree
// must still be valid when write runs. Without a stream the counting is done and nothing is
// printed.
const char clccp_kernel_stats_name[] = "OpenCL kernel statistics";

/* Access flags of an argument. */
enum : uint32_t {
    // The bit order matters to mark: the "some path" flag sits one bit above its "every path"
    // partner. Base 0 gives 1 or 2 for writes, base 2 gives 4 or 8 for reads.
    CLCCP_WRITTEN = 1u,    /* on every path */
    CLCCP_MAY_WRITE = 2u,  /* on some path */
    CLCCP_READ = 4u,       /* on every path */
    CLCCP_MAY_READ = 8u,   /* on some path */
};

/* Text as a JSON string: names and printed types may hold quotes,
 * backslashes or control bytes. Runs without any go out whole. */
void clccp_write_string(llvm::raw_ostream &out, llvm::StringRef text)
{
    out << '"';
    // First byte not yet written. An escape flushes the run before it and moves start past the
    // escaped byte: for a"b the loop writes a and \" and leaves start at 2, so the final substr
    // writes b.
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass through; as negative chars
        // they would be below 0x20 and be escaped.
        const unsigned char c = (unsigned char)text[i];
        if (c != '"' && c != '\\' && c >= 0x20)
            continue;
        out << text.slice(start, i);
        if (c < 0x20)
            out << llvm::format("\\u%04x", c);
        else
            out << '\\' << (char)c;
        start = i + 1;
    }
    out << text.substr(start) << '"';
}

/* A printed type as a JSON string. */
void clccp_write_type(llvm::raw_ostream &out, const llvm::Type *type)
{
    // LLVM prints a type to a stream, not to a string, so the text is collected here before it can
    // be escaped. This stream writes straight into the vector and needs no flush.
    llvm::SmallString<64> text;
    llvm::raw_svector_ostream printer(text);
    type->print(printer);
    clccp_write_string(out, text);
}

// Width in bits, the key of the loads and stores maps: <4 x float> gives 128. Pointers and
// aggregates have no primitive size in LLVM and share the key 0. A scalable vector counts with its
// minimum size.
uint32_t clccp_width(llvm::Type *type)
{
    return (uint32_t)type->getPrimitiveSizeInBits().getKnownMinSize();
}

// One instance serves all functions of a run. The counts belong to the function being visited,
// while output, first_object and warned keep their state from one function to the next.
class kernel_stats final : public llvm::FunctionPass {
public:
    static char ID;

    // Takes ownership of the stream, which must already hold the array's opening bracket. A null
    // stream turns off the statistics, a null log the warnings.
    kernel_stats(clcc_build_log *log, std::unique_ptr<llvm::raw_fd_ostream> stream)
        : llvm::FunctionPass(ID), build_log(log), output(std::move(stream))
    {
    }
    ~kernel_stats() override;

    llvm::StringRef getPassName() const override { return clccp_kernel_stats_name; }
    void print(llvm::raw_ostream &, const llvm::Module *) const override {}
    void getAnalysisUsage(llvm::AnalysisUsage &usage) const override
    {
        // Loops are needed by count_loops, post-dominance by mark.
        usage.addRequired<llvm::LoopInfoWrapperPass>();
        usage.addRequired<llvm::PostDominatorTreeWrapperPass>();
        usage.setPreservesAll();
    }
    bool runOnFunction(llvm::Function &function) override;

private:
    void reset();
    void visit(llvm::Instruction &instruction);
    void mark(llvm::Instruction &instruction, llvm::Value *operand, uint32_t base);
    void count_loops(const llvm::LoopInfo &loops);
    void write(llvm::Function &function);
    void write_argument(llvm::Function &function, llvm::Argument &argument, bool kernel);

    clcc_build_log *build_log;
    std::unique_ptr<llvm::raw_fd_ostream> output;
    std::map<uint32_t, uint32_t> loads;
    std::map<uint32_t, uint32_t> stores;
    // Keyed by callee, so repeated calls of one function become one entry with a count. An
    // indirect call has no key and is in neither this map nor bifls.
    std::map<llvm::Function *, uint32_t> calls;
    std::map<llvm::Function *, uint32_t> bifls;
    // The type alone is the key: adds and multiplies of one type share a count here, while
    // operation_types keeps them apart by opcode.
    std::map<llvm::Type *, uint32_t> arith_types;
    std::map<std::pair<uint32_t, llvm::Type *>, uint32_t> operation_types;
    std::map<llvm::Value *, uint32_t> access_flags;
    uint32_t scalar_ops = 0, vector_ops = 0, fp_to_int = 0, int_to_fp = 0, basic_blocks = 0, insert_elements = 0,
             extract_elements = 0, shuffle_vectors = 0, max_loop_depth = 0, loops_seen = 0;
    bool first_object = true;
    bool warned = false;
    // Set by runOnFunction; mark uses its block as the start of all paths.
    llvm::Instruction *entry_instruction = nullptr;
    llvm::PostDominatorTree *post_dominators = nullptr;
};

char kernel_stats::ID = 0;

// The file is complete JSON only after this has run, since write leaves the array open. If no
// function was written, the result is an empty array.
kernel_stats::~kernel_stats()
{
    if (!output)
        return;
    *output << "\n]\n";
    // Closing flushes what is still buffered, so that an error of the last write is known before
    // has_error is asked.
    output->close();
    /* A stream destroyed with an error pending ends the process; the
     * statistics are a developer's aid and never fail a build. */
    if (output->has_error()) {
        output->clear_error();
        if (build_log)
            clcc_log_stream_create_warning(*build_log) << "Kernel statistics could not be written completely.";
    }
}

void kernel_stats::reset()
{
    loads.clear();
    stores.clear();
    calls.clear();
    bifls.clear();
    arith_types.clear();
    operation_types.clear();
    scalar_ops = vector_ops = fp_to_int = int_to_fp = basic_blocks = insert_elements = extract_elements =
        shuffle_vectors = max_loop_depth = loops_seen = 0;
}

/* Flag bit `base` of every argument the operand may point into (or is)
 * when the instruction runs on every path through the function, bit
 * `base + 1` when only on some. */
void kernel_stats::mark(llvm::Instruction &instruction, llvm::Value *operand, uint32_t base)
{
    // Goes back through casts, address computations, phis and selects to the objects the pointer
    // may come from; the limit 0 means no cap. A select between two arguments marks both.
    llvm::SmallVector<const llvm::Value *, 8> objects;
    llvm::getUnderlyingObjects(operand, objects, nullptr, 0);
    // A block is on every path when it post-dominates the entry block. In "if (c) *p = 1;" the
    // store's block does not, so with base 0 p gets flag 2; a store after the join gives it flag
    // 1.
    const bool every_path = post_dominators->dominates(instruction.getParent(), entry_instruction->getParent());
    for (const llvm::Value *object : objects)
        if (llvm::isa<llvm::Argument>(object))
            access_flags[const_cast<llvm::Value *>(object)] |= 1u << (every_path ? base : base + 1);
}

void kernel_stats::visit(llvm::Instruction &instruction)
{
    // The type may be replaced below, where the instruction's own type says too little;
    // operation_types at the end uses the replaced one.
    const uint32_t opcode = instruction.getOpcode();
    llvm::Type *type = instruction.getType();
    switch (opcode) {
    case llvm::Instruction::Add:
    case llvm::Instruction::FAdd:
    case llvm::Instruction::Sub:
    case llvm::Instruction::FSub:
    case llvm::Instruction::Mul:
    case llvm::Instruction::FMul:
    case llvm::Instruction::UDiv:
    case llvm::Instruction::SDiv:
    case llvm::Instruction::FDiv:
    case llvm::Instruction::URem:
    case llvm::Instruction::SRem:
    case llvm::Instruction::FRem:
    case llvm::Instruction::Shl:
    case llvm::Instruction::LShr:
    case llvm::Instruction::AShr:
    case llvm::Instruction::And:
    case llvm::Instruction::Or:
    case llvm::Instruction::Xor:
        // A vector operation counts once whatever its element count.
        ++(type->isVectorTy() ? vector_ops : scalar_ops);
        ++arith_types[type];
        break;
    case llvm::Instruction::FPToUI:
    case llvm::Instruction::FPToSI:
        ++fp_to_int;
        break;
    case llvm::Instruction::UIToFP:
    case llvm::Instruction::SIToFP:
        ++int_to_fp;
        break;
    case llvm::Instruction::ExtractElement:
        ++extract_elements;
        break;
    case llvm::Instruction::InsertElement:
        ++insert_elements;
        break;
    case llvm::Instruction::ShuffleVector:
        ++shuffle_vectors;
        break;
    case llvm::Instruction::Load: {
        auto *load = llvm::cast<llvm::LoadInst>(&instruction);
        ++loads[clccp_width(load->getType())];
        mark(instruction, load->getPointerOperand(), 2);
        break;
    }
    case llvm::Instruction::Store: {
        auto *store = llvm::cast<llvm::StoreInst>(&instruction);
        // A store itself has type void. The type of the stored value gives the width here and the
        // key in operation_types below.
        type = store->getValueOperand()->getType();
        ++stores[clccp_width(type)];
        mark(instruction, store->getPointerOperand(), 0);
        break;
    }
    case llvm::Instruction::Call: {
        auto *call = llvm::cast<llvm::CallInst>(&instruction);
        llvm::Function *callee = call->getCalledFunction();
        // Indirect calls and inline assembler have no callee to ask; they are counted in
        // operation_types alone.
        if (!callee)
            break;
        clcc_demangled_name demangled;
        // A name that demangles makes the callee a builtin. The demangled text is dropped, as the
        // map keeps just the function; write demangles it again.
        ++(clcc_demangle_function_name(callee, demangled) ? bifls : calls)[callee];
        const uint32_t parameters = (uint32_t)callee->arg_size();
        // A variadic call can pass more arguments than the callee declares; the extra ones have no
        // parameter to judge by and are not marked.
        for (uint32_t i = 0; i < parameters && i < call->arg_size(); ++i) {
            const bool read_only = callee->hasParamAttribute(i, llvm::Attribute::ReadOnly);
            // Judged by the declaration, not by the callee's body: a pointer without readonly
            // takes the write flags, a readonly pointer or a plain value the read flags.
            const uint32_t base = read_only ? 2 : callee->getArg(i)->getType()->isPointerTy() ? 0 : 2;
            mark(instruction, call->getArgOperand(i), base);
        }
        break;
    }
    case llvm::Instruction::Alloca:
        // An argument kept in a stack slot is reached through a load from that slot, which the
        // search in mark does not see through. One warning per pass is enough, and none is needed
        // when nothing is written.
        if (output && !warned && build_log) {
            warned = true;
            clcc_log_stream_create_warning(*build_log)
                << "Kernel statistics is possibly collected on an unoptimized IR.\n"
                << "This may cause inaccuracy in an argument access type computation.";
        }
        break;
    case llvm::Instruction::Ret:
        // A return has type void itself; counting the value's type gives "ret i32" apart from "ret
        // void".
        if (llvm::Value *value = llvm::cast<llvm::ReturnInst>(&instruction)->getReturnValue())
            type = value->getType();
        break;
    default:
        break;
    }
    ++operation_types[{ opcode, type }];
}

void kernel_stats::count_loops(const llvm::LoopInfo &info)
{
    // A stack in place of recursion, each entry with its own depth. Three nested loops give 3
    // loops and depth 3, two loops side by side 2 loops and depth 1.
    llvm::SmallVector<std::pair<const llvm::Loop *, uint32_t>, 16> work;
    for (const llvm::Loop *top : info)
        work.push_back({ top, 1 });
    while (!work.empty()) {
        const auto [loop, depth] = work.pop_back_val();
        ++loops_seen;
        if (depth > max_loop_depth)
            max_loop_depth = depth;
        for (const llvm::Loop *inner : *loop)
            work.push_back({ inner, depth + 1 });
    }
}

bool kernel_stats::runOnFunction(llvm::Function &function)
{
    reset();
    if (function.isDeclaration())
        return false;
    const llvm::LoopInfo &loop_info = getAnalysis<llvm::LoopInfoWrapperPass>().getLoopInfo();
    // Borrowed from the pass manager and valid for this function alone; mark reads it through the
    // member until write is done.
    post_dominators = &getAnalysis<llvm::PostDominatorTreeWrapperPass>().getPostDomTree();
    // A defined function has an entry block that ends in a terminator, so there is a first
    // instruction to take.
    entry_instruction = &*function.getEntryBlock().begin();
    for (llvm::BasicBlock &block : function) {
        ++basic_blocks;
        for (llvm::Instruction &instruction : block)
            visit(instruction);
    }
    count_loops(loop_info);
    if (output)
        write(function);
    return false;
}

void kernel_stats::write_argument(llvm::Function &function, llvm::Argument &argument, bool kernel)
{
    llvm::raw_ostream &out = *output;
    out << "{\"name\": ";
    clccp_write_string(out, argument.getName());
    out << ", \"llvm_type\": ";
    clccp_write_type(out, argument.getType());
    // The kernel_arg_ nodes hold one operand per argument, found by argument number. A missing or
    // shorter node just leaves its key out.
    if (kernel) {
        const uint32_t i = argument.getArgNo();
        if (const llvm::MDNode *spaces = function.getMetadata("kernel_arg_addr_space"))
            if (i < spaces->getNumOperands())
                if (const auto *value = llvm::mdconst::dyn_extract<llvm::ConstantInt>(spaces->getOperand(i)))
                    out << ",\n\"addr_space\": " << value->getZExtValue();
        // Metadata name on the left, JSON key on the right.
        static const char *const strings[][2] = { { "kernel_arg_access_qual", "access_qual" },
                                                  { "kernel_arg_type", "cl_type" },
                                                  { "kernel_arg_type_qual", "access_type_qual" } };
        for (const auto &row : strings)
            if (const llvm::MDNode *node = function.getMetadata(row[0]))
                if (i < node->getNumOperands())
                    if (const auto *text = llvm::dyn_cast<llvm::MDString>(node->getOperand(i))) {
                        out << ",\n\"" << row[1] << "\": ";
                        clccp_write_string(out, text->getString());
                    }
        if (!argument.getType()->isPointerTy())
            for (llvm::User *user : argument.users())
                if (auto *instruction = llvm::dyn_cast<llvm::Instruction>(user))
                    for (llvm::Value *operand : instruction->operands())
                        mark(*instruction, operand, 2);
        // Without an entry no access was seen, and the key is left out.
        auto found = access_flags.find(&argument);
        if (found != access_flags.end()) {
            const uint32_t flags = found->second;
            out << ",\n\"access type\": \"";
            // The stronger flag hides the weaker one: flags 3 print "W ", and flags 6, a
            // conditional write and a certain read, print "MW R ". The trailing space is part of
            // the text.
            if (flags & CLCCP_WRITTEN)
                out << "W ";
            else if (flags & CLCCP_MAY_WRITE)
                out << "MW ";
            if (flags & CLCCP_READ)
                out << "R ";
            else if (flags & CLCCP_MAY_READ)
                out << "MR ";
            out << "\"";
        }
    }
    out << "\n}";
}

void kernel_stats::write(llvm::Function &function)
{
    llvm::raw_ostream &out = *output;
    // Separates objects written by different calls, which is why the flag outlives the function.
    if (!first_object)
        out << ",\n";
    first_object = false;
    const bool kernel = clcc_is_kernel(function);
    out << "{\n\"name\": ";
    clccp_write_string(out, function.getName());
    out << ",\n\"type\": ";
    clccp_write_type(out, function.getType());
    out << ",\n\"scalar_ops\": " << scalar_ops << ",\n\"vector_ops\": " << vector_ops
        << ",\n\"int_to_fp\": " << int_to_fp << ",\n\"fp_to_int\": " << fp_to_int
        << ",\n\"is_kernel\": " << (kernel ? 1 : 0) << ",\n\"basic_blocks\": " << basic_blocks
        << ",\n\"insert_elements\": " << insert_elements << ",\n\"extract_elements\": " << extract_elements
        << ",\n\"shuffle_vectors\": " << shuffle_vectors << ",\n\"loops\": " << loops_seen
        << ",\n\"max_loop_depth\": " << max_loop_depth << ",\n\"arguments\": [";
    bool first = true;
    for (llvm::Argument &argument : function.args()) {
        out << (first ? "\n" : ",\n");
        first = false;
        write_argument(function, argument, kernel);
    }
    out << "],\n";
    // Prints one width map as an object, with the widths quoted because JSON keys are strings. It
    // ends in a comma, so another key has to follow each use.
    auto widths = [&](const char *key, const std::map<uint32_t, uint32_t> &counts) {
        out << '"' << key << "\": {\n";
        bool first_entry = true;
        for (const auto &entry : counts) {
            out << (first_entry ? "" : ",\n") << '"' << entry.first << "\": " << entry.second;
            first_entry = false;
        }
        out << "},\n";
    };
    widths("loads", loads);
    widths("stores", stores);
    out << "\"calls\": [\n";
    first = true;
    for (const auto &entry : calls) {
        out << (first ? "" : ",\n") << "{\"name\": ";
        first = false;
        clccp_write_string(out, entry.first->getName());
        out << ",\n\"type\": ";
        clccp_write_type(out, entry.first->getType());
        out << ",\n\"count\": " << entry.second << "}";
    }
    out << "],\n\"bifls\": [\n";
    first = true;
    for (const auto &entry : bifls) {
        clcc_demangled_name demangled;
        // The result needs no test: visit put in this map just the functions whose names demangle.
        clcc_demangle_function_name(entry.first, demangled);
        out << (first ? "" : ",\n") << "{\"mangled_name\": ";
        first = false;
        clccp_write_string(out, entry.first->getName());
        out << ",\n\"unmangled_name\": ";
        clccp_write_string(out, demangled.name);
        out << ",\n\"llvm_type\": ";
        clccp_write_type(out, entry.first->getType());
        out << ",\n\"count\": " << entry.second << "\n}";
    }
    out << "],\n\"arith_types\": {\n";
    first = true;
    for (const auto &entry : arith_types) {
        out << (first ? "" : ",\n");
        first = false;
        clccp_write_type(out, entry.first);
        out << ": " << entry.second;
    }
    out << "},\n\"operation_types\": {\n";
    first = true;
    for (const auto &entry : operation_types) {
        out << (first ? "" : ",\n");
        first = false;
        // Opcode and type form one key, such as "fadd <4 x float>". The stream appends to what key
        // already holds.
        llvm::SmallString<64> key(llvm::Instruction::getOpcodeName(entry.first.first));
        key += ' ';
        llvm::raw_svector_ostream printer(key);
        entry.first.second->print(printer);
        clccp_write_string(out, key);
        out << ": " << entry.second;
    }
    // No comma or newline follows; the next write or the destructor supplies it.
    out << "}\n}";
}

// For the pass registry, which has no log or file to pass on: such an instance counts, but prints
// and warns of nothing.
llvm::Pass *clccp_make_kernel_stats()
{
    return new kernel_stats(nullptr, nullptr);
}

} // namespace

void llvm::initializekernel_statsPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    clccp_register_pass(once, registry, "kernelstats", clccp_kernel_stats_name, &kernel_stats::ID,
                        clccp_make_kernel_stats, false, true);
}

llvm::Pass *clcc_create_kernel_stats_pass(clcc_build_log *log, const std::string &file_name)
{
    std::unique_ptr<llvm::raw_fd_ostream> stream;
    if (!file_name.empty()) {
        /* A new file only (the options refused an existing one; this
         * also refuses one, or a link, put in its place since), so writing
         * it from the start is appending; "-" is a file name here, not the
         * standard output. LLVM's append flag would open an existing file. */
        int fd = -1;
        const std::error_code error = llvm::sys::fs::openFileForWrite(file_name, fd, llvm::sys::fs::CD_CreateNew,
                                                                      llvm::sys::fs::OF_None);
        // A failure costs the statistics alone: stream stays null and a working pass is still
        // returned.
        if (error) {
            if (log)
                clcc_log_stream_create_warning(*log)
                    << "cannot open kernel statistics file " << file_name << ": " << error.message();
        } else {
            // The stream owns the descriptor and closes it. The bracket written here is the one
            // that the destructor matches.
            stream = std::make_unique<llvm::raw_fd_ostream>(fd, true);
            *stream << "[\n";
        }
    }
    return new kernel_stats(log, std::move(stream));
}
