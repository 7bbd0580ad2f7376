//===-- The Kestrin GPU target ---------------------------------------------===//
include "llvm/Target/Target.td"
include "llvm/TableGen/SearchableTable.td"

class KestrinSlotClass<bits<3> value> { bits<3> Value = value; }

include "KestrinRegisterInfo.td"
include "KestrinSubtarget.td"
include "KestrinInstrFormats.td"
include "KestrinInstrInfo.td"
include "KestrinFloatFunctions.td"
include "KestrinModifierFields.td"
include "KestrinPatterns.td"
include "KestrinCalls.td"
include "KestrinVectorPatterns.td"
include "KestrinHalfPatterns.td"
include "KestrinIntrinsicPatterns.td"
include "KestrinFloatFunctionPatterns.td"
include "KestrinGraphics.td"
include "KestrinImages.td"
include "KestrinVaryingTextures.td"
include "KestrinUniformLoads.td"
include "KestrinDiscard.td"
include "KestrinTile.td"

def KestrinInstrInfo : InstrInfo;
def Kestrin : Target { let InstructionSet = KestrinInstrInfo; }
