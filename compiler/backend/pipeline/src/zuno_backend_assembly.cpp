/* The operations through which a pipeline builder fills its pass manager:
 * the code-generation prerequisites, the top-level add, the three group
 * operations and the release table. */
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/Target/TargetMachine.h>

#include "compiler/backend/pipeline/src/zuno_backend_pipeline_priv.h"

using namespace llvm;

namespace {

bool zunop_is_module_pass(Pass &P)
{
    return P.getPassKind() == PT_Module;
}

bool zunop_is_function_pass(Pass &P)
{
    return P.getPassKind() == PT_Function;
}

bool zunop_is_basic_block_pass(Pass &P)
{
    return dynamic_cast<ZunoBasicBlockPass *>(&P) != nullptr;
}

bool zunop_is_loop_pass(Pass &P)
{
    return P.getPassKind() == PT_Loop;
}

/* A new manager over copies of the entries. An entry of a kind the manager
 * cannot run fails the build: the manager would call it through the wrong
 * interface. Immutable passes fit everywhere: they are available from the
 * initialisation on and so never run. */
template <typename Manager>
ZunoPassEntry zunop_make_group(ZunoPipelineBuilder &Builder, const ZunoPassEntry *Entries, size_t Count,
                               bool (*Fits)(Pass &), const char *What)
{
    ZunoPassManagerImpl &Impl = Builder.getPassManager().getImpl();
    for (size_t i = 0; i < Count; ++i)
        if (Entries[i] && !Fits(*Entries[i].P) && !Entries[i].P->getAsImmutablePass()) {
            Builder.fail(Twine("a ") + What + " group cannot hold \"" + Entries[i].P->getPassName() + "\"");
            return {};
        }
    auto *Group = new Manager(Impl);
    for (size_t i = 0; i < Count; ++i)
        if (Entries[i])
            Group->Core.append(Entries[i]);
    return Impl.makeEntry(Group);
}

} // namespace

ZunoReleaseTable llvm::zunoMakeReleaseTable(ArrayRef<ZunoReleasePair> Pairs)
{
    ZunoReleaseTable Table(Pairs.size());
    for (const ZunoReleasePair &Pair : Pairs)
        Table.try_emplace(Pair.Key, Pair.Released.begin(), Pair.Released.end());
    return Table;
}

ZunoPipelineBuilder::ZunoPipelineBuilder() = default;
ZunoPipelineBuilder::~ZunoPipelineBuilder() = default;

void ZunoPipelineBuilder::fail(const Twine &Message)
{
    if (Error.empty())
        Error = Message.str();
}

MCContext &ZunoPipelineBuilder::addCodeGenPrerequisites(LLVMTargetMachine &TM, const TargetLibraryInfoImpl *LibraryInfo)
{
    ZunoPassManagerImpl &Impl = PM.getImpl();
    addPass(Impl.makeEntry(new TargetTransformInfoWrapperPass(TM.getTargetIRAnalysis())));
    addPass(Impl.makeEntry(new TargetLibraryInfoWrapperPass(LibraryInfo ? *LibraryInfo
                                                                        : TargetLibraryInfoImpl(TM.getTargetTriple()))));
    addPass(Impl.makeEntry(TM.createPassConfig(PM)));
    auto *ModuleInfo = new MachineModuleInfoWrapperPass(&TM);
    addPass(Impl.makeEntry(ModuleInfo));
    return ModuleInfo->getMMI().getContext();
}

void ZunoPipelineBuilder::addPass(ZunoPassEntry Entry)
{
    if (!Entry)
        return;
    if (!zunop_is_module_pass(*Entry.P)) {
        fail(Twine("the module level cannot hold \"") + Entry.P->getPassName() + "\"");
        return;
    }
    PM.openLevel(0);
    PM.getImpl().Root->Core.append(std::move(Entry));
}

ZunoPassEntry ZunoPipelineBuilder::addFunctionPassGroup(const ZunoPassEntry *Entries, size_t Count)
{
    return zunop_make_group<ZunoFunctionPassManager>(*this, Entries, Count, zunop_is_function_pass, "function");
}

ZunoPassEntry ZunoPipelineBuilder::addBasicBlockPassGroup(const ZunoPassEntry *Entries, size_t Count)
{
    return zunop_make_group<ZunoBasicBlockPassManager>(*this, Entries, Count, zunop_is_basic_block_pass,
                                                       "basic-block");
}

ZunoPassEntry ZunoPipelineBuilder::addLoopPassGroup(const ZunoPassEntry *Entries, size_t Count)
{
    return zunop_make_group<ZunoLoopPassManager>(*this, Entries, Count, zunop_is_loop_pass, "loop");
}

void ZunoPipelineBuilder::resetPassMap(ZunoReleaseTable &Table)
{
    ZunoPassManagerImpl &Impl = PM.getImpl();
    Impl.Releases = std::move(Table);
    Impl.HasReleases = true;
    Table.clear();
}
