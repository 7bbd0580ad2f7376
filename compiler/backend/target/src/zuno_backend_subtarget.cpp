/* The Kestrin subtarget: one GPU's feature switches, its itinerary model,
 * the target components built over it, and the GPU's source-modifier rules.
 * The feature and processor tables are TableGen's constant tables
 * (KestrinSubtarget.td), so nothing is filled at load. */
#include <llvm/CodeGen/SchedulerRegistry.h>

#include "compiler/backend/target/zuno_backend_provisional.h"
#include "compiler/backend/sched/zuno_backend_machine_verifier.h"

/* The generated constructor prints its feature tables under a debug type in
 * builds with assertions. */
#define DEBUG_TYPE "kestrin-subtarget"
#define GET_SUBTARGETINFO_TARGET_DESC
#define GET_SUBTARGETINFO_CTOR
#include "compiler/backend/target/KestrinGenSubtargetInfo.inc"
/* The tuple packetizer's automaton over the itinerary units, built on the
 * first packetizer a compile asks for (the generated code names LLVM's
 * types unqualified). */
using namespace llvm;
#include "compiler/backend/target/KestrinGenDFAPacketizer.inc"

using namespace llvm;

namespace llvm {
// Declared with no bound, so the code here cannot take the table's size from its type;
// kestrinp_processor_count supplies it.
extern const SubtargetSubTypeKV KestrinSubTypeKV[];
}

namespace {

// Must equal the number of rows in KestrinSubTypeKV. Too small, and isValidGPU refuses the last
// processors; too large, and its search reads past the table.
constexpr size_t kestrinp_processor_count = 24;

/* A rule of the limited-modifier GPUs: these opcodes refuse these
 * modifiers on the sources whose slot is in the mask. */
struct kestrinp_modifier_rule {
    // A view, not a copy: the array behind it has to outlive the rule, as the constant arrays
    // below do.
    ArrayRef<uint16_t> opcodes;
    // Bit n set means source slot n is checked; slots whose bit is clear accept any modifier.
    uint32_t slot_mask;
    ArrayRef<uint8_t> forbidden;
};
constexpr uint32_t kestrinp_every_slot = ~0u;
// The slot must be below 32, since a wider shift is undefined. Slots 3 and 4 together give 8 | 16
// = 24.
constexpr uint32_t kestrinp_slot(unsigned slot)
{
    return 1u << slot;
}

using namespace Kestrin;
const uint16_t kestrinp_conv_8_to_32[] = { ADD_U8_TO_U32, ADD_S8_TO_S32, ADD_U8_TO_F32, ADD_S8_TO_F32,
                                           FMA_U8_TO_U32, FMA_S8_TO_S32, FMA_U8_TO_F32, FMA_S8_TO_F32 };
// Read by hasUnrestrictedSourceModifiers as well as by the rule table, so an edit here changes
// both answers.
const uint16_t kestrinp_conv_v2_8_to_16[] = { FMA_V2S8_TO_V2S16, FMA_V2S8_TO_V2F16, FMA_V2U8_TO_V2U16,
                                              FMA_V2U8_TO_V2F16, ADD_V2U8_TO_V2U16, ADD_V2U8_TO_V2F16,
                                              ADD_V2S8_TO_V2F16, ADD_V2S8_TO_V2S16 };
const uint16_t kestrinp_branch_f32[] = { ADD_BRANCH_f32 };
const uint16_t kestrinp_float_f32[] = { ADD_FADD_f32,   FMA_FADD_f32,   ADD_FCMP_f32,   FMA_FCMP_f32,
                                        ADD_FROUND_f32, FMA_FROUND_f32, ADD_LOGB_f32,   FMA_LOGB_f32,
                                        ADD_ILOGB_f32,  FMA_ILOGB_f32,  ADD_FREXPE_f32, FMA_FREXPE_f32,
                                        ADD_FREXPM_f32, FMA_FREXPM_f32 };
const uint16_t kestrinp_iadd_32[] = { ADD_IADD_i32, ADD_IADD_s32, ADD_IADD_u32, ADD_ISUB_i32,
                                      ADD_ISUB_s32, ADD_ISUB_u32, FMA_IADD_i32, FMA_IADD_s32,
                                      FMA_IADD_u32, FMA_ISUB_i32, FMA_ISUB_s32, FMA_ISUB_u32 };
const uint16_t kestrinp_conv_16[] = { ADD_F16_TO_F32, FMA_F16_TO_F32, ADD_F16_TO_S32,  FMA_F16_TO_S32,
                                      ADD_F16_TO_U32, FMA_F16_TO_U32, ADD_S16_TO_S32,  FMA_S16_TO_S32,
                                      ADD_S16_TO_F32, FMA_S16_TO_F32, ADD_U16_TO_U32,  FMA_U16_TO_U32,
                                      ADD_U16_TO_F32, FMA_U16_TO_F32, ADD_MKVEC_v2i16, FMA_MKVEC_v2i16 };
const uint16_t kestrinp_iadd_64[] = { ADD_IADD_i64, ADD_IADD_s64, ADD_IADD_u64,
                                      FMA_IADD_i64, FMA_IADD_s64, FMA_IADD_u64 };
const uint16_t kestrinp_iadd_v4_8[] = { ADD_IADD_v4i8, ADD_IADD_v4s8, ADD_IADD_v4u8, ADD_ISUB_v4i8,
                                        ADD_ISUB_v4s8, ADD_ISUB_v4u8, FMA_IADD_v4i8, FMA_IADD_v4s8,
                                        FMA_IADD_v4u8, FMA_ISUB_v4i8, FMA_ISUB_v4s8, FMA_ISUB_v4u8 };
const uint16_t kestrinp_iadd_v2_16[] = { ADD_IADD_v2i16, ADD_IADD_v2s16, ADD_IADD_v2u16, ADD_ISUB_v2i16,
                                         ADD_ISUB_v2s16, ADD_ISUB_v2u16, FMA_IADD_v2i16, FMA_IADD_v2s16,
                                         FMA_IADD_v2u16, FMA_ISUB_v2i16, FMA_ISUB_v2s16, FMA_ISUB_v2u16 };

// These are modifier ids, compared with ModId by a linear search, so their order is free. Id 0 is
// listed, so it is refused too. The next list is the same without 36, 43 and 51.
const uint8_t kestrinp_no_conv_8_to_32[] = { 0, 28, 31, 35, 36, 37, 39, 41, 42, 43, 44, 45, 46, 49, 51, 52, 53, 54, 56 };
const uint8_t kestrinp_no_conv_v2_8_to_16[] = { 0, 28, 31, 35, 37, 39, 41, 42, 44, 45, 46, 49, 52, 53, 54, 56 };
const uint8_t kestrinp_no_h0_h1[] = { 91, 94 };
const uint8_t kestrinp_no_iadd_32[] = { 27, 36, 43, 51, 91, 94 };
const uint8_t kestrinp_no_h1[] = { 94 };
// The ids are stored in eight bits, so one above 255 would need a wider element type here and in
// the rule's forbidden field.
const uint8_t kestrinp_no_iadd_64[] = { 91, 94, 190 };
const uint8_t kestrinp_no_iadd_v4_8[] = { 29, 32, 40, 47, 50, 57 };
const uint8_t kestrinp_no_iadd_v2_16[] = { 31, 49 };

// The first rule that lists an opcode decides alone. No opcode is in two lists now, so the order
// of rows is free; one added to a second list would have its later rule ignored.
const kestrinp_modifier_rule kestrinp_modifier_rules[] = {
    { kestrinp_conv_8_to_32, kestrinp_every_slot, kestrinp_no_conv_8_to_32 },
    { kestrinp_conv_v2_8_to_16, kestrinp_every_slot, kestrinp_no_conv_v2_8_to_16 },
    { kestrinp_branch_f32, kestrinp_slot(3) | kestrinp_slot(4), kestrinp_no_h0_h1 },
    { kestrinp_float_f32, kestrinp_every_slot, kestrinp_no_h0_h1 },
    { kestrinp_iadd_32, kestrinp_slot(4), kestrinp_no_iadd_32 },
    { kestrinp_conv_16, kestrinp_every_slot, kestrinp_no_h1 },
    { kestrinp_iadd_64, kestrinp_slot(4), kestrinp_no_iadd_64 },
    { kestrinp_iadd_v4_8, kestrinp_slot(4), kestrinp_no_iadd_v4_8 },
    { kestrinp_iadd_v2_16, kestrinp_slot(4), kestrinp_no_iadd_v2_16 },
};

} // namespace

// The target machine builds this object as a member and passes itself while still under
// construction, so TM is only stored here and its state must not be read yet.
KestrinSubtarget::KestrinSubtarget(const Triple &TT, StringRef GPU, StringRef FS, const KestrinTargetMachine &TM)
    : KestrinGenSubtargetInfo(TT, GPU, GPU, FS), GPUName(GPU.str()), TargetTriple(TT), TM(TM)
{
    /* The 32-bit pointer form comes from the triple, whatever the processor
     * or the feature string say (a "-pointers32" cannot clear it). */
    HasPointers32 = KestrinTriple(TT.str()).arch() == KestrinTriple::Kestrin32;
    // The default must be in place before the name is used to parse features and to pick the
    // itinerary.
    if (GPUName.empty())
        GPUName = "kq1";
    // Comes before the components, which receive this subtarget and could otherwise see feature
    // switches not yet set.
    ParseSubtargetFeatures(GPUName, GPUName, FS);
    RegInfo = std::make_unique<KestrinRegisterInfo>(*this);
    InstrInfo = std::make_unique<KestrinInstrInfo>(*RegInfo, *this);
    FrameLowering = std::make_unique<KestrinFrameLowering>(*this);
    InstrItins = getInstrItineraryForCPU(GPUName);
}

KestrinSubtarget::~KestrinSubtarget() = default;

// An empty name is valid because the constructor replaces it with a default processor.
bool KestrinSubtarget::isValidGPU(StringRef GPU)
{
    if (GPU.empty())
        return true;
    const SubtargetSubTypeKV *end = KestrinSubTypeKV + kestrinp_processor_count;
    // The binary search needs the table sorted by key. An unknown name lands on the next greater
    // row, or on the end if it sorts after them all, so both cases are tested below.
    const SubtargetSubTypeKV *row = std::lower_bound(KestrinSubTypeKV, end, GPU);
    return row != end && GPU == row->Key;
}

bool KestrinSubtarget::hasUnrestrictedSourceModifiers(unsigned Opcode) const
{
    // True does not promise that every modifier is accepted: on a limited GPU ADD_FADD_f32 passes
    // here, yet isSourceModifierAllowed refuses it modifier 91.
    return !HasLimitedmodifierswithfmatoaddtemporaries || !is_contained(kestrinp_conv_v2_8_to_16, Opcode);
}

bool KestrinSubtarget::isSourceModifierAllowed(unsigned Opcode, unsigned Slot, unsigned ModId) const
{
    if (!HasLimitedmodifierswithfmatoaddtemporaries)
        return true;
    // For ADD_IADD_i32 the mask is 16: modifier 27 is refused on slot 4 but allowed on slot 3,
    // whose bit is clear. The test for slots of 32 and up comes first to keep the shift defined.
    for (const kestrinp_modifier_rule &rule : kestrinp_modifier_rules)
        if (is_contained(rule.opcodes, Opcode))
            return Slot >= 32 || !(rule.slot_mask & kestrinp_slot(Slot)) || !is_contained(rule.forbidden, ModId);
    // An opcode in no rule takes any modifier, even on a limited GPU.
    return true;
}

unsigned KestrinSubtarget::verifyMachineFunction(const MachineFunction &MF) const
{
    return KestrinMachineVerifier::verifyFunction(MF);
}

const TargetInstrInfo *KestrinSubtarget::getInstrInfo() const
{
    return InstrInfo.get();
}

const TargetFrameLowering *KestrinSubtarget::getFrameLowering() const
{
    return FrameLowering.get();
}

const TargetLowering *KestrinSubtarget::getTargetLowering() const
{
    // Built on first request, when TM is normally complete, not in the constructor. The once flag
    // lets concurrent callers share a single build, and the subtarget keeps ownership.
    std::call_once(TLOnce, [this] { TLInfo = std::make_unique<KestrinTargetLowering>(TM, *this); });
    return TLInfo.get();
}

const KestrinRegisterInfo *KestrinSubtarget::getRegisterInfo() const
{
    return RegInfo.get();
}

RegisterScheduler::FunctionPassCtor KestrinSubtarget::getDAGScheduler(CodeGenOpt::Level Level) const
{
    // KestrinTargetMachine passes Default to its base class, so this branch needs a level lowered
    // later or given directly by the caller.
    if (Level == CodeGenOpt::None || Level == CodeGenOpt::Less)
        return createDAGLinearizer;
    /* LLVM's bottom-up register-reduction list scheduler; the alpha test,
     * discards and blends are placed after selection
     * (kestrinOrderAlphaTestAndBlend). */
    return createBURRListDAGScheduler;
}
