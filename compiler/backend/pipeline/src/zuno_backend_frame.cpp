/* The frame every pipeline builder shares: a builder is a table of rows,
 * and one function turns a table into the pipeline.
 *
 * Rows (zuno_backend_pipeline<N>.def), in pipeline order, depth first:
 *   ZUNO_PL_PASS(argument)    a registered pass at the current level
 *   ZUNO_PL_COMPAT(argument)  the same, for an analysis that an LLVM 14
 *                             pass requires and the pipeline's own list
 *                             does not place (no position of its own)
 *   ZUNO_PL_ISEL()            the target machine's instruction selector
 *   ZUNO_PL_EMITTER()         the target machine's code emitter
 *   ZUNO_PL_GROUP(level)      opens a Function, BasicBlock or Loop group
 *   ZUNO_PL_END()             closes it
 *   ZUNO_PL_RELEASE(key, "a b c")  a release-map record, in map order
 *   ZUNO_PL_COMPAT_RELEASE(key, "a b")  compatibility entries that `key`
 *                             releases, after its own record's list (a new
 *                             record at the end when it has none)
 *
 * The root entry that holds the instruction selector is the code-generation
 * group; the entries before it are the IR stage.
 *
 * Building runs a self-check: every pass, at its position, must find each
 * analysis it requires available there under the managers' rules, since
 * the managers never schedule one and LLVM 14 dereferences a missing one. */
#include <string>
#include <vector>

#include <llvm/ADT/DenseSet.h>
#include <llvm/ADT/StringMap.h>
#include <llvm/ADT/StringSet.h>
#include <llvm/PassInfo.h>
#include <llvm/PassRegistry.h>

#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/src/zuno_backend_pipeline_priv.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

enum class zunop_op : uint8_t { Pass, Compat, ISel, Emitter, Group, End, Release, CompatRelease };

struct zunop_row {
    zunop_op Op;
    uint8_t Level; /* of a group: 1 function, 2 basic block, 3 loop */
    const char *Argument;
    const char *Released;
};

#define ZUNO_PL_PASS(arg) { zunop_op::Pass, 0, arg, nullptr },
#define ZUNO_PL_COMPAT(arg) { zunop_op::Compat, 0, arg, nullptr },
#define ZUNO_PL_ISEL() { zunop_op::ISel, 0, "<instruction selector>", nullptr },
#define ZUNO_PL_EMITTER() { zunop_op::Emitter, 0, "<code emitter>", nullptr },
#define ZUNO_PL_GROUP(level) { zunop_op::Group, zunop_level_##level, nullptr, nullptr },
#define ZUNO_PL_END() { zunop_op::End, 0, nullptr, nullptr },
#define ZUNO_PL_RELEASE(key, list) { zunop_op::Release, 0, key, list },
#define ZUNO_PL_COMPAT_RELEASE(key, list) { zunop_op::CompatRelease, 0, key, list },

constexpr uint8_t zunop_level_Function = 1, zunop_level_BasicBlock = 2, zunop_level_Loop = 3;

const zunop_row zunop_pipeline0[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline0.def"
};
const zunop_row zunop_pipeline1[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline1.def"
};
const zunop_row zunop_pipeline2[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline2.def"
};
const zunop_row zunop_pipeline3[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline3.def"
};
const zunop_row zunop_pipeline4[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline4.def"
};
const zunop_row zunop_pipeline5[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline5.def"
};
const zunop_row zunop_pipeline6[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline6.def"
};
const zunop_row zunop_pipeline7[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline7.def"
};
const zunop_row zunop_pipeline8[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline8.def"
};
const zunop_row zunop_pipeline9[] = {
#include "compiler/backend/pipeline/src/zuno_backend_pipeline9.def"
};

#undef ZUNO_PL_PASS
#undef ZUNO_PL_COMPAT
#undef ZUNO_PL_ISEL
#undef ZUNO_PL_EMITTER
#undef ZUNO_PL_GROUP
#undef ZUNO_PL_END
#undef ZUNO_PL_RELEASE
#undef ZUNO_PL_COMPAT_RELEASE

/* The tables by builder number. */
const ArrayRef<zunop_row> zunop_tables[10] = {
    zunop_pipeline0, zunop_pipeline1, zunop_pipeline2, zunop_pipeline3, zunop_pipeline4,
    zunop_pipeline5, zunop_pipeline6, zunop_pipeline7, zunop_pipeline8, zunop_pipeline9,
};

const char *const zunop_level_names[4] = { "module", "function", "basic-block", "loop" };

/* One position of the pipeline under construction. */
struct zunop_node {
    const zunop_row *Row;
    std::string Position; /* "24.8"; empty for a compatibility entry */
    std::vector<zunop_node> Members;
    ZunoPassEntry Entry;
};

class zunop_frame {
public:
    zunop_frame(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM, const ZunoBuildOptions &Options)
        : Builder(Builder), TM(TM), Options(Options)
    {
    }

    bool build(ArrayRef<zunop_row> Table, const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
               raw_pwrite_stream &Out);

private:
    bool parse(ArrayRef<zunop_row> Table);
    bool instantiate(zunop_node &Node, MCContext &Context, CodeGenFileType FileType, raw_pwrite_stream &Out);
    ZunoPassEntry group(zunop_node &Node);
    void layout(const zunop_node &Node);
    bool release(ArrayRef<zunop_row> Table);
    void check(ArrayRef<ZunoHeldEntry> Prologue);
    void checkNode(const zunop_node &Node, DenseSet<AnalysisID> &Available);
    ZunoPassEntry wrap(Pass *P);

    ZunoPipelineBuilder &Builder;
    KestrinTargetMachine &TM;
    const ZunoBuildOptions &Options;
    std::vector<zunop_node> Root;
    StringMap<ZunoPassEntry> Made;
    DenseMap<const Pass *, std::vector<Pass *>> Releases;
};

/* The table as a tree of positions; false on an unbalanced table. */
bool zunop_frame::parse(ArrayRef<zunop_row> Table)
{
    std::vector<std::vector<zunop_node> *> Open{ &Root };
    std::vector<std::string> Prefix{ "" };
    std::vector<unsigned> Count{ 0 };
    for (const zunop_row &Row : Table) {
        if (Row.Op == zunop_op::Release || Row.Op == zunop_op::CompatRelease)
            continue;
        if (Row.Op == zunop_op::End) {
            if (Open.size() == 1) {
                Builder.fail("a pipeline table closes a group it did not open");
                return false;
            }
            Open.pop_back();
            Prefix.pop_back();
            Count.pop_back();
            continue;
        }
        if (Row.Op == zunop_op::Compat && Options.OmitCompat == Row.Argument)
            continue;
        zunop_node Node{ &Row, std::string(), {}, {} };
        if (Row.Op != zunop_op::Compat)
            Node.Position = Prefix.back() + std::to_string(++Count.back());
        Open.back()->push_back(std::move(Node));
        if (Row.Op == zunop_op::Group) {
            zunop_node &Group = Open.back()->back();
            Open.push_back(&Group.Members);
            Prefix.push_back(Group.Position + ".");
            Count.push_back(0);
        }
    }
    if (Open.size() != 1) {
        Builder.fail("a pipeline table leaves a group open");
        return false;
    }
    if (Options.Stage == ZunoPipelineStage::IR) {
        auto HasISel = [](const zunop_node &N) {
            for (const zunop_node &M : N.Members)
                if (M.Row->Op == zunop_op::ISel)
                    return true;
            return false;
        };
        for (size_t i = 0; i < Root.size(); ++i)
            if (HasISel(Root[i])) {
                Root.resize(i);
                break;
            }
    }
    return true;
}

ZunoPassEntry zunop_frame::wrap(Pass *P)
{
    if (!P)
        return {};
    return ZunoPassEntry{ std::shared_ptr<Pass>(P), PassRegistry::getPassRegistry()->getPassInfo(P->getPassID()) };
}

/* Makes the passes, one per argument, in order of first appearance depth
 * first; the selector and the emitter from the target machine. */
bool zunop_frame::instantiate(zunop_node &Node, MCContext &Context, CodeGenFileType FileType, raw_pwrite_stream &Out)
{
    switch (Node.Row->Op) {
    case zunop_op::Pass:
    case zunop_op::Compat: {
        ZunoPassEntry &Entry = Made[Node.Row->Argument];
        if (!Entry)
            Entry = Builder.instantiatePass(Node.Row->Argument, TM);
        Node.Entry = Entry;
        return bool(Entry);
    }
    case zunop_op::ISel:
        Node.Entry = wrap(TM.createInstSelector());
        if (!Node.Entry)
            Builder.fail("the target machine provides no instruction selector");
        return bool(Node.Entry);
    case zunop_op::Emitter:
        Node.Entry = wrap(TM.createAsmPrinterPass(Context, Out, FileType));
        if (!Node.Entry)
            Builder.fail("the target machine provides no code emitter for this output");
        return bool(Node.Entry);
    case zunop_op::Group:
        for (zunop_node &Member : Node.Members)
            if (!instantiate(Member, Context, FileType, Out))
                return false;
        return true;
    case zunop_op::End:
    case zunop_op::Release:
    case zunop_op::CompatRelease:
        break;
    }
    return false;
}

/* The group's manager, its inner groups made first. */
ZunoPassEntry zunop_frame::group(zunop_node &Node)
{
    std::vector<ZunoPassEntry> Members;
    Members.reserve(Node.Members.size());
    for (zunop_node &Member : Node.Members) {
        if (Member.Row->Op == zunop_op::Group)
            Member.Entry = group(Member);
        Members.push_back(Member.Entry);
    }
    switch (Node.Row->Level) {
    case zunop_level_Function:
        return Builder.addFunctionPassGroup(Members.data(), Members.size());
    case zunop_level_BasicBlock:
        return Builder.addBasicBlockPassGroup(Members.data(), Members.size());
    default:
        return Builder.addLoopPassGroup(Members.data(), Members.size());
    }
}

void zunop_frame::layout(const zunop_node &Node)
{
    if (Node.Row->Op == zunop_op::Compat)
        return;
    std::string Line = Node.Position + " ";
    if (Node.Row->Op == zunop_op::Group)
        Line += std::string(zunop_level_names[Node.Row->Level]) + " group of " +
                std::to_string(std::count_if(Node.Members.begin(), Node.Members.end(),
                                             [](const zunop_node &M) { return M.Row->Op != zunop_op::Compat; }));
    else
        Line += Node.Row->Argument;
    Builder.Layout.push_back(std::move(Line));
    for (const zunop_node &Member : Node.Members)
        layout(Member);
}

/* The release map from its records; in the IR stage the records of passes
 * that the stage does not hold are left out. Compatibility records extend
 * the list of the key's first record. */
bool zunop_frame::release(ArrayRef<zunop_row> Table)
{
    std::vector<const Pass *> Keys;
    std::vector<std::vector<Pass *>> Lists;
    for (zunop_op Kind : { zunop_op::Release, zunop_op::CompatRelease })
        for (const zunop_row &Row : Table) {
            if (Row.Op != Kind)
                continue;
            auto Key = Made.find(Row.Argument);
            if (Key == Made.end()) {
                if (Options.Stage == ZunoPipelineStage::IR)
                    continue;
                Builder.fail(Twine("release key \"") + Row.Argument + "\" is not in the pipeline");
                return false;
            }
            std::vector<Pass *> List;
            StringRef Rest = Row.Released;
            while (!Rest.empty()) {
                std::pair<StringRef, StringRef> Split = Rest.split(' ');
                auto Value = Made.find(Split.first);
                if (Value != Made.end())
                    List.push_back(Value->second.P.get());
                else if (Options.Stage != ZunoPipelineStage::IR && Split.first != Options.OmitCompat) {
                    Builder.fail(Twine("released pass \"") + Split.first + "\" is not in the pipeline");
                    return false;
                }
                Rest = Split.second;
            }
            auto Found = std::find(Keys.begin(), Keys.end(), Key->second.P.get());
            if (Found == Keys.end()) {
                Keys.push_back(Key->second.P.get());
                Lists.push_back(std::move(List));
            } else if (Row.Op == zunop_op::CompatRelease) {
                std::vector<Pass *> &Into = Lists[size_t(Found - Keys.begin())];
                Into.insert(Into.end(), List.begin(), List.end());
            }
        }
    std::vector<ZunoReleasePair> Pairs;
    for (size_t i = 0; i < Keys.size(); ++i) {
        Pairs.push_back({ Keys[i], Lists[i] });
        Releases.try_emplace(Keys[i], Lists[i]);
    }
    ZunoReleaseTable Map = zunoMakeReleaseTable(Pairs);
    Builder.resetPassMap(Map);
    return true;
}

std::string zunop_pass_label(const Pass &P, const PassInfo *Info)
{
    return Info ? Info->getPassArgument().str() : P.getPassName().str();
}

std::string zunop_id_label(AnalysisID ID)
{
    const PassInfo *Info = PassRegistry::getPassRegistry()->getPassInfo(ID);
    return Info ? Info->getPassArgument().str() : std::string("an unregistered analysis");
}

/* Walks the pipeline as the managers run it: a pass that runs must find
 * what it requires; an analysis still available is skipped; a group's
 * members stop being available when it ends. Releases inside a group are
 * taken as done, so what is found is available on every path. */
void zunop_frame::checkNode(const zunop_node &Node, DenseSet<AnalysisID> &Available)
{
    if (Builder.hasError())
        return;
    if (Node.Row->Op == zunop_op::Group) {
        for (const zunop_node &Member : Node.Members)
            checkNode(Member, Available);
        for (const zunop_node &Member : Node.Members)
            if (Member.Row->Op != zunop_op::Group && !Member.Entry.P->getAsImmutablePass())
                Available.erase(Member.Entry.P->getPassID());
        return;
    }
    Pass &P = *Node.Entry.P;
    AnalysisID ID = P.getPassID();
    const bool Analysis = Node.Entry.Info && Node.Entry.Info->isAnalysis();
    if ((P.getAsImmutablePass() || Analysis) && Available.count(ID))
        return;
    Available.erase(ID);
    AnalysisUsage Usage;
    P.getAnalysisUsage(Usage);
    for (AnalysisID Needed : Usage.getRequiredSet())
        if (!Available.count(Needed)) {
            Builder.fail(Twine("\"") + zunop_pass_label(P, Node.Entry.Info) + "\" at " +
                         (Node.Position.empty() ? std::string("a compatibility entry") : Node.Position) +
                         " requires \"" + zunop_id_label(Needed) + "\", which is not available there");
            return;
        }
    Available.insert(ID);
    if (Analysis)
        return;
    auto List = Releases.find(&P);
    if (List != Releases.end())
        for (Pass *Released : List->second)
            if (!Released->getAsImmutablePass())
                Available.erase(Released->getPassID());
}

void zunop_frame::check(ArrayRef<ZunoHeldEntry> Prologue)
{
    DenseSet<AnalysisID> Available;
    /* Immutable passes are available from the initialisation on, wherever
     * they stand. */
    for (const ZunoHeldEntry &E : Prologue)
        if (E.Immutable)
            Available.insert(E.Entry.P->getPassID());
    for (const auto &Entry : Made)
        if (Entry.second.P->getAsImmutablePass())
            Available.insert(Entry.second.P->getPassID());
    for (const zunop_node &Node : Root)
        checkNode(Node, Available);
}

bool zunop_frame::build(ArrayRef<zunop_row> Table, const TargetLibraryInfoImpl *LibraryInfo,
                        CodeGenFileType FileType, raw_pwrite_stream &Out)
{
    MCContext &Context = Builder.addCodeGenPrerequisites(TM, LibraryInfo);
    if (!parse(Table))
        return false;
    for (zunop_node &Node : Root)
        if (!instantiate(Node, Context, FileType, Out))
            return false;
    std::vector<ZunoHeldEntry> Prologue(Builder.getPassManager().getImpl().Root->Core.Entries.begin(),
                                        Builder.getPassManager().getImpl().Root->Core.Entries.end());
    for (zunop_node &Node : Root)
        if (Node.Row->Op == zunop_op::Group)
            Node.Entry = group(Node);
    if (Builder.hasError())
        return false;
    for (zunop_node &Node : Root)
        Builder.addPass(Node.Entry);
    if (!release(Table))
        return false;
    for (const zunop_node &Node : Root)
        layout(Node);
    /* The pipeline's own release records, the first of equal keys. */
    StringSet<> Keys;
    for (const zunop_row &Row : Table)
        if (Row.Op == zunop_op::Release && Made.count(Row.Argument) && Keys.insert(Row.Argument).second)
            Builder.Layout.push_back(std::string("release ") + Row.Argument + ": " + Row.Released);
    check(Prologue);
    return !Builder.hasError();
}

} // namespace

bool ZunoPipelineBuilder::buildPipeline(unsigned Number, KestrinTargetMachine &TM,
                                        const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType,
                                        raw_pwrite_stream &Out, const ZunoBuildOptions &Options)
{
    if (Number >= 10 || zunop_tables[Number].empty()) {
        fail("pipeline builder " + Twine(Number) + " does not exist");
        return false;
    }
    zunop_frame Frame(*this, TM, Options);
    return Frame.build(zunop_tables[Number], LibraryInfo, FileType, Out);
}

bool ZunoPipelineBuilder::hasBuilder(unsigned Number)
{
    return Number < 10 && !zunop_tables[Number].empty();
}

#define ZUNOP_BUILDER(n)                                                                                         \
    void ZunoPipelineBuilder::buildPipeline##n(ZunoPipelineBuilder &Builder, KestrinTargetMachine &TM,           \
                                               const TargetLibraryInfoImpl *LibraryInfo, CodeGenFileType FileType, \
                                               raw_pwrite_stream &Out)                                           \
    {                                                                                                            \
        Builder.buildPipeline(n, TM, LibraryInfo, FileType, Out);                                                \
    }
ZUNOP_BUILDER(0)
ZUNOP_BUILDER(1)
ZUNOP_BUILDER(2)
ZUNOP_BUILDER(3)
ZUNOP_BUILDER(4)
ZUNOP_BUILDER(5)
ZUNOP_BUILDER(6)
ZUNOP_BUILDER(7)
ZUNOP_BUILDER(8)
ZUNOP_BUILDER(9)
#undef ZUNOP_BUILDER
