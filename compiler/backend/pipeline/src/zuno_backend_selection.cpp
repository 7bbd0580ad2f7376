/* Which builder fills a pipeline, and the making of its passes from their
 * registry records. */
#include <array>

#include <llvm/PassInfo.h>

#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/src/zuno_backend_pipeline_priv.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* The builder of each pipeline kind: 0 no stage; 1-8 vertex, fragment,
 * compute, geometry, tessellation control, tessellation evaluation, ES1
 * fixed function, blend or other; 9-15 the same stages from SPIR-V (no
 * fixed function). */
constexpr uint8_t zunop_kind_builder[16] = { 2, 0, 1, 6, 4, 4, 9, 4, 4, 7, 8, 5, 3, 3, 7, 3 };

constexpr unsigned zunop_gpu_count = 8, zunop_kind_count = 16, zunop_level_count = 3;

/* The selection table [GPU family][kind][suppress flag][level]. Every slot
 * of a kind holds the same builder: what the GPU, the flag and the level
 * change reaches the passes through the target machine. */
constexpr std::array<uint8_t, zunop_gpu_count * zunop_kind_count * 2 * zunop_level_count> zunop_make_selection()
{
    std::array<uint8_t, zunop_gpu_count * zunop_kind_count * 2 * zunop_level_count> Table{};
    for (unsigned i = 0; i < Table.size(); ++i)
        Table[i] = zunop_kind_builder[(i / (2 * zunop_level_count)) % zunop_kind_count];
    return Table;
}
constexpr auto zunop_selection = zunop_make_selection();
static_assert(zunop_selection.size() == 768, "the selection table has 768 slots");

/* The builders by number. */
const ZunoPipelineBuildFn zunop_builders[10] = {
    ZunoPipelineBuilder::buildPipeline0, ZunoPipelineBuilder::buildPipeline1, ZunoPipelineBuilder::buildPipeline2,
    ZunoPipelineBuilder::buildPipeline3, ZunoPipelineBuilder::buildPipeline4, ZunoPipelineBuilder::buildPipeline5,
    ZunoPipelineBuilder::buildPipeline6, ZunoPipelineBuilder::buildPipeline7, ZunoPipelineBuilder::buildPipeline8,
    ZunoPipelineBuilder::buildPipeline9,
};

} // namespace

int ZunoPipelineBuilder::selectBuilder(int32_t GPUIndex, unsigned Kind, bool Suppress, unsigned OptLevel)
{
    if (GPUIndex < 0 || unsigned(GPUIndex) >= zunop_gpu_count || Kind >= zunop_kind_count)
        return -1;
    unsigned Level = OptLevel < zunop_level_count ? OptLevel : zunop_level_count - 1;
    return zunop_selection[unsigned(GPUIndex) * 96 + Kind * 6 + (Suppress ? 3 : 0) + Level];
}

bool ZunoPipelineBuilder::run(StringRef ProcessorName, unsigned Kind, unsigned OptLevel, bool Suppress,
                              KestrinTargetMachine &TM, CodeGenFileType FileType, raw_pwrite_stream &Out,
                              const TargetLibraryInfoImpl *LibraryInfo)
{
    StringRef Processor = ProcessorName.empty() ? StringRef("kq1") : ProcessorName;
    int32_t GPU = kestrinGPUIndex(Processor);
    if (GPU < 0) {
        fail(Processor + ": invalid GPU");
        return false;
    }
    int Number = selectBuilder(GPU, Kind, Suppress, OptLevel);
    if (Number < 0) {
        fail("pipeline kind " + Twine(Kind) + " does not exist");
        return false;
    }
    ZunoPipelineBuildFn Build = zunop_builders[Number];
    if (!Build || !hasBuilder(unsigned(Number))) {
        fail("pipeline kind " + Twine(Kind) + " has no pass pipeline");
        return false;
    }
    Build(*this, TM, LibraryInfo, FileType, Out);
    if (!PM.getError().empty())
        fail(PM.getError());
    return !hasError();
}

ZunoPassEntry ZunoPipelineBuilder::instantiatePass(const PassInfo &Info, TargetMachine &TM)
{
    const ZunoPassRecord *Record = zunoFindPassRecord(Info);
    Pass *P = nullptr;
    if (Record && Record->TargetMachineCtor)
        P = Record->TargetMachineCtor(TM);
    else if (Info.getNormalCtor())
        P = Info.createPass();
    if (!P)
        return {};
    return ZunoPassEntry{ std::shared_ptr<Pass>(P), &Info };
}

ZunoPassEntry ZunoPipelineBuilder::instantiatePass(StringRef Argument, TargetMachine &TM)
{
    const PassInfo *Info = zunoLookupPass(Argument);
    if (!Info) {
        fail("pass \"" + Argument + "\" is not registered");
        return {};
    }
    ZunoPassEntry Entry = instantiatePass(*Info, TM);
    if (!Entry)
        fail("pass \"" + Argument + "\" has no constructor");
    return Entry;
}
