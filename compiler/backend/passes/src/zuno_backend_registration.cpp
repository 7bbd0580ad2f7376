/* The back end's passes in LLVM's pass registry: the rows of
 * zuno_backend_passes.def, the initialisers of zuno_backend_llvm_names.def,
 * and the side table of what LLVM's PassInfo cannot hold.
 *
 * Everything here runs under kestrinInitializeBackend's once-guard, which
 * pins the library first: the registry keeps pointers to these records and
 * constructors until the process ends. */
#include <mutex>

#include <llvm/ADT/DenseMap.h>
#include <llvm/CodeGen/Passes.h>
#include <llvm/InitializePasses.h>
#include <llvm/PassInfo.h>
#include <llvm/PassRegistry.h>

#include "compiler/backend/late/zuno_backend_finalize.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/late/zuno_backend_variants.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/sched/zuno_backend_clause_deps.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/sched/zuno_backend_machine_verifier.h"
#include "compiler/backend/sched/zuno_backend_prera.h"
#include "compiler/backend/sched/zuno_backend_static_count.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* ---- stand-ins ------------------------------------------------------------ */

template <ZunoPassKind Kind> Pass *zunop_make_stand_in(char &ID, const TargetMachine *TM)
{
    switch (Kind) {
    case ZunoPassKind::Module:
        return new ZunoStandInModulePass(ID, TM);
    case ZunoPassKind::Function:
        return new ZunoStandInFunctionPass(ID, TM);
    case ZunoPassKind::BasicBlock:
        return new ZunoStandInBasicBlockPass(ID, TM);
    case ZunoPassKind::MachineFunction:
        return new ZunoStandInMachineFunctionPass(ID, TM);
    case ZunoPassKind::Loop:
        break;
    }
    static_assert(Kind != ZunoPassKind::Loop, "no loop pass stands in");
    return nullptr;
}

/* LLVM's record holds a constructor without arguments, so each stand-in
 * row gets its own through its identity. */
template <char &ID, ZunoPassKind Kind> Pass *zunop_stand_in_ctor()
{
    return zunop_make_stand_in<Kind>(ID, nullptr);
}

// The target-machine form of the constructor above. Its address goes into the row's
// ZunoPassRecord, because the constructor type in LLVM's PassInfo takes no argument.
template <char &ID, ZunoPassKind Kind> Pass *zunop_stand_in_tm_ctor(TargetMachine &TM)
{
    return zunop_make_stand_in<Kind>(ID, &TM);
}

// The cast is unchecked: whoever calls a constructor taken from a record must pass a
// KestrinTargetMachine, or the pass works on an object of the wrong type.
template <typename P> Pass *zunop_tm_ctor(TargetMachine &TM)
{
    return new P(static_cast<KestrinTargetMachine &>(TM));
}

#define ZUNO_STAND_IN(cls, arg, name, kind, cfg, analysis, tm, by) char zunop_id_##cls;
#define ZUNO_STAND_IN_INIT(cls, arg, name, kind, cfg, analysis, tm, init, by) char zunop_id_##cls;
#define ZUNO_PASS(cls, arg, name, kind, cfg, analysis, tm)
#include "compiler/backend/passes/zuno_backend_passes.def"

/* ---- the rows --------------------------------------------------------------- */

struct zunop_row {
    const char *Argument;
    const char *Name;
    // Passes are told apart by this address, so no two rows may share one.
    const void *ID;
    PassInfo::NormalCtor_t Ctor;
    bool CFGOnly;
    bool Analysis;
    // What zunop_register copies into the side table. A null InitializerName marks a row that
    // zunoRegisterBackendPasses registers; the other rows wait for their own initialiser.
    ZunoPassRecord Record;
};

// The row's tm column, 0 or 1, is pasted onto ZUNOP_TM_ to pick one of these. With 0 the
// argument's tokens are dropped, so zunop_tm_ctor is not instantiated and the class needs no
// constructor taking a target machine.
#define ZUNOP_TM_0(ctor) nullptr
#define ZUNOP_TM_1(ctor) ctor
#define ZUNOP_BUILT(cls, arg, name, kind, cfg, analysis, tm, init)                                               \
    { arg, name, &cls::ID, PassInfo::NormalCtor_t(callDefaultCtor<cls>), cfg != 0, analysis != 0,                \
      { init, ZunoPassKind::kind, ZUNOP_TM_##tm(&zunop_tm_ctor<cls>), nullptr } },
// The constructor is passed in a second pair of parentheses because its template argument list
// holds a comma, which the preprocessor would otherwise take as the start of another macro
// argument.
#define ZUNOP_STOOD_IN(cls, arg, name, kind, cfg, analysis, tm, init, by)                                        \
    { arg, name, &zunop_id_##cls, &zunop_stand_in_ctor<zunop_id_##cls, ZunoPassKind::kind>, cfg != 0,            \
      analysis != 0,                                                                                             \
      { init, ZunoPassKind::kind, ZUNOP_TM_##tm((&zunop_stand_in_tm_ctor<zunop_id_##cls, ZunoPassKind::kind>)), by } },

// Second reading of the table. The INIT forms store the initialiser's name as a string through
// #init, and that string is how zunop_row_of finds the row again.
const zunop_row zunop_rows[] = {
#define ZUNO_PASS(cls, arg, name, kind, cfg, analysis, tm) ZUNOP_BUILT(cls, arg, name, kind, cfg, analysis, tm, nullptr)
#define ZUNO_PASS_INIT(cls, arg, name, kind, cfg, analysis, tm, init)                                            \
    ZUNOP_BUILT(cls, arg, name, kind, cfg, analysis, tm, #init)
#define ZUNO_STAND_IN(cls, arg, name, kind, cfg, analysis, tm, by)                                               \
    ZUNOP_STOOD_IN(cls, arg, name, kind, cfg, analysis, tm, nullptr, by)
#define ZUNO_STAND_IN_INIT(cls, arg, name, kind, cfg, analysis, tm, init, by)                                    \
    ZUNOP_STOOD_IN(cls, arg, name, kind, cfg, analysis, tm, #init, by)
#include "compiler/backend/passes/zuno_backend_passes.def"
};

/* The side table, made by the first registration (under the back end's
 * once-guard) and never freed: the registry's records live as long. */
DenseMap<const PassInfo *, ZunoPassRecord> *zunop_records;

void zunop_register(PassRegistry &Registry, const PassInfo::NormalCtor_t Ctor, const char *Argument,
                    const char *Name, const void *ID, bool CFGOnly, bool Analysis, const ZunoPassRecord &Record)
{
    PassInfo *Info = new PassInfo(Name, Argument, ID, Ctor, CFGOnly, Analysis);
    // With true the registry takes ownership of Info and deletes it at its own end. LLVM asserts
    // that an identity is registered once, so each caller must make sure that it gets here once
    // per identity.
    Registry.registerPass(*Info, true);
    if (!zunop_records)
        zunop_records = new DenseMap<const PassInfo *, ZunoPassRecord>();
    (*zunop_records)[Info] = Record;
}

void zunop_register_row(PassRegistry &Registry, const zunop_row &Row)
{
    zunop_register(Registry, Row.Ctor, Row.Argument, Row.Name, Row.ID, Row.CFGOnly, Row.Analysis, Row.Record);
}

/* The row an initialiser registers. */
const zunop_row &zunop_row_of(const char *Initializer)
{
    // The names are compared by content, since the literal in the row and the one in the
    // initialiser need not share an address. Rows without an initialiser are passed over by the
    // null check.
    for (const zunop_row &Row : zunop_rows)
        if (Row.Record.InitializerName && StringRef(Row.Record.InitializerName) == Initializer)
            return Row;
    llvm_unreachable("an initialiser without its row");
}

/* The LLVM analyses an initialiser's passes require, registered first so
 * that the pass manager can build them by identity. */
void zunop_register_prerequisites(PassRegistry &Registry, StringRef Initializer)
{
    // The names must match the table's spelling exactly; an initialiser that is renamed there and
    // not here would lose its prerequisites without any error.
    if (Initializer != "initializeZunoTexCombineAnalysisPass" && Initializer != "initializeZunoTextureSkipPass")
        return;
    initializePostDominatorTreeWrapperPassPass(Registry);
    initializeMemoryDependenceWrapperPassPass(Registry);
    initializeAAResultsWrapperPassPass(Registry);
    initializeTargetTransformInfoWrapperPassPass(Registry);
}

Pass *zunop_make_free_machine_function()
{
    // The wrapper exists for its type: LLVM's function returns FunctionPass *, and a pointer to it
    // does not convert to PassInfo's constructor type, which returns Pass *.
    return createFreeMachineFunctionPass();
}

} // namespace

// Third reading of the table, which defines the initialiser functions themselves. The once flag is
// local to each function, so repeated calls do nothing and the registry of the first call is the
// one that is filled. Capturing Registry by reference is fine because call_once runs the lambda
// before it returns.
#define ZUNO_PASS_INIT(cls, arg, name, kind, cfg, analysis, tm, init)                                            \
    void llvm::init(PassRegistry &Registry)                                                                      \
    {                                                                                                            \
        static std::once_flag once;                                                                              \
        std::call_once(once, [&Registry] {                                                                       \
            zunop_register_prerequisites(Registry, #init);                                                       \
            zunop_register_row(Registry, zunop_row_of(#init));                                                   \
        });                                                                                                      \
    }
#define ZUNO_STAND_IN_INIT(cls, arg, name, kind, cfg, analysis, tm, init, by)                                    \
    ZUNO_PASS_INIT(cls, arg, name, kind, cfg, analysis, tm, init)
// Rows without an initialiser define no function here.
#define ZUNO_PASS(cls, arg, name, kind, cfg, analysis, tm)
#define ZUNO_STAND_IN(cls, arg, name, kind, cfg, analysis, tm, by)
#include "compiler/backend/passes/zuno_backend_passes.def"

/* LLVM 14 has the pass but no registration: its identity is the one of an
 * instance. */
void llvm::initializeFreeMachineFunctionPass(PassRegistry &Registry)
{
    static std::once_flag once;
    std::call_once(once, [&Registry] {
        // The instance lives just long enough to be asked for its identity. That is the address of
        // a static object, so it stays valid after the delete.
        Pass *Instance = createFreeMachineFunctionPass();
        const void *ID = Instance->getPassID();
        delete Instance;
        zunop_register(Registry, zunop_make_free_machine_function, "freemachinefunction", "Free MachineFunction", ID,
                       false, false, { "initializeFreeMachineFunctionPass", ZunoPassKind::Function, nullptr,
                                       nullptr });
    });
}

const ZunoPassRecord *llvm::zunoFindPassRecord(const PassInfo &Info)
{
    // Before the first registration there is no table, and the answer is the same as for an
    // unknown pass.
    if (!zunop_records)
        return nullptr;
    // The key is the PassInfo's address, so a pass that LLVM registered itself yields null. The
    // result points into the map, and a later registration may move the entries, so it should not
    // be kept across one.
    auto It = zunop_records->find(&Info);
    return It == zunop_records->end() ? nullptr : &It->second;
}

StringRef llvm::zunoLLVM14Argument(StringRef Argument)
{
// Each renamed row becomes one test, and the first match returns. An argument that matches none is
// handed back unchanged, still pointing at the caller's characters.
#define ZUNO_ARGUMENT_RENAMED(old, name)                                                                         \
    if (Argument == old)                                                                                         \
        return name;
#include "compiler/backend/passes/zuno_backend_llvm_names.def"
    return Argument;
}

const PassInfo *llvm::zunoLookupPass(StringRef Argument)
{
    // Old and new spellings both work here; the result is null if nothing is registered under the
    // argument.
    return PassRegistry::getPassRegistry()->getPassInfo(zunoLLVM14Argument(Argument));
}

void llvm::zunoRegisterBackendPasses()
{
    PassRegistry &Registry = *PassRegistry::getPassRegistry();
    // There is no once flag on this path, so a second call would register the same identities
    // again; it relies on its caller running it once.
    for (const zunop_row &Row : zunop_rows)
        if (!Row.Record.InitializerName)
            zunop_register_row(Registry, Row);
}

void llvm::zunoInitializeCompilerPasses()
{
    PassRegistry &Registry = *PassRegistry::getPassRegistry();
// Both forms call the function by its second, current name; the old one serves
// zunoLLVM14Argument's kind of lookup and is dropped here.
#define ZUNO_INITIALIZER(name) name(Registry);
#define ZUNO_INITIALIZER_RENAMED(old, name) name(Registry);
#include "compiler/backend/passes/zuno_backend_llvm_names.def"
}

void llvm::zunoInitializeCodeGenAndAAPasses(PassRegistry &Registry)
{
    initializeCodeGen(Registry);
    initializeBasicAAWrapperPassPass(Registry);
    initializeAAResultsWrapperPassPass(Registry);
}
