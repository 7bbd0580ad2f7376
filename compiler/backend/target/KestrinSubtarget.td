//===-- Kestrin GPU features, processors and scheduling model --------------===//
//
// Feature bits are TableGen's sort order of the feature keys, and other
// parts of the back end (the opcode requirement rows, the feature-flag words
// handed to the IR passes) rely on the bit numbers below, so every record
// name starts with its bit number, F<bit>_<Name>, which it also carries as
// Bit (a table self-check holds Bit to the subtarget's numbering). Each
// feature sets the subtarget member Has<Name>.
//
//===----------------------------------------------------------------------===//

class KestrinFeature<int bitno, string key, string name, string desc>
    : SubtargetFeature<key, "Has"#name, "true", desc> {
  // The feature's bit in the subtarget's feature words; the instruction
  // predicates are built from it (three 64-bit words).
  int Bit = bitno;
  bits<8> Bit8 = bitno;
  assert !and(!ge(bitno, 0), !lt(bitno, 192)), "feature bit " # bitno # " is outside the three feature words";
}

def F0_ArchWarpwidth4 : KestrinFeature<0, "arch_warpwidth4", "ArchWarpwidth4", "">;
def F1_ArchWarpwidth8 : KestrinFeature<1, "arch_warpwidth8", "ArchWarpwidth8", "">;
def F2_FamilyKestrin : KestrinFeature<2, "family_kestrin", "FamilyKestrin", "">;
def F3_FlushToZeroDx11 : KestrinFeature<3, "flush-to-zero-dx11", "FlushToZeroDx11", "Flush-to-zero mode for DX11 ">;
def F4_IsaImplements64BitClauses : KestrinFeature<4, "isa_implements_64_bit_clauses", "IsaImplements64BitClauses", "">;
def F5_IsaImplementsInstruction8_16BitAtomics : KestrinFeature<5, "isa_implements_instruction_8_16_bit_atomics", "IsaImplementsInstruction8_16BitAtomics", "">;
def F6_IsaImplementsInstructionBarRel : KestrinFeature<6, "isa_implements_instruction_bar_rel", "IsaImplementsInstructionBarRel", "">;
def F7_IsaImplementsInstructionBlendNop : KestrinFeature<7, "isa_implements_instruction_blend_nop", "IsaImplementsInstructionBlendNop", "">;
def F8_IsaImplementsInstructionClper : KestrinFeature<8, "isa_implements_instruction_clper", "IsaImplementsInstructionClper", "">;
def F9_IsaImplementsInstructionCop : KestrinFeature<9, "isa_implements_instruction_cop", "IsaImplementsInstructionCop", "">;
def F10_IsaImplementsInstructionCsel64 : KestrinFeature<10, "isa_implements_instruction_csel_64", "IsaImplementsInstructionCsel64", "">;
def F11_IsaImplementsInstructionDavg : KestrinFeature<11, "isa_implements_instruction_davg", "IsaImplementsInstructionDavg", "">;
def F12_IsaImplementsInstructionDelta : KestrinFeature<12, "isa_implements_instruction_delta", "IsaImplementsInstructionDelta", "">;
def F13_IsaImplementsInstructionDtsel : KestrinFeature<13, "isa_implements_instruction_dtsel", "IsaImplementsInstructionDtsel", "">;
def F14_IsaImplementsInstructionFaddAscale : KestrinFeature<14, "isa_implements_instruction_fadd_ascale", "IsaImplementsInstructionFaddAscale", "">;
def F15_IsaImplementsInstructionFmaMscale : KestrinFeature<15, "isa_implements_instruction_fma_mscale", "IsaImplementsInstructionFmaMscale", "">;
def F16_IsaImplementsInstructionFmaPipeLdexp : KestrinFeature<16, "isa_implements_instruction_fma_pipe_ldexp", "IsaImplementsInstructionFmaPipeLdexp", "">;
def F17_IsaImplementsInstructionFmaPipeMux : KestrinFeature<17, "isa_implements_instruction_fma_pipe_mux", "IsaImplementsInstructionFmaPipeMux", "">;
def F18_IsaImplementsInstructionFmaPipeSwz : KestrinFeature<18, "isa_implements_instruction_fma_pipe_swz", "IsaImplementsInstructionFmaPipeSwz", "">;
def F19_IsaImplementsInstructionFrexpeDe : KestrinFeature<19, "isa_implements_instruction_frexpe_de", "IsaImplementsInstructionFrexpeDe", "">;
def F20_IsaImplementsInstructionGetExcept : KestrinFeature<20, "isa_implements_instruction_get_except", "IsaImplementsInstructionGetExcept", "">;
def F21_IsaImplementsInstructionIdp : KestrinFeature<21, "isa_implements_instruction_idp", "IsaImplementsInstructionIdp", "">;
def F22_IsaImplementsInstructionIdxReg : KestrinFeature<22, "isa_implements_instruction_idx_reg", "IsaImplementsInstructionIdxReg", "">;
def F23_IsaImplementsInstructionImuld : KestrinFeature<23, "isa_implements_instruction_imuld", "IsaImplementsInstructionImuld", "">;
def F24_IsaImplementsInstructionLdcln : KestrinFeature<24, "isa_implements_instruction_ldcln", "IsaImplementsInstructionLdcln", "">;
def F25_IsaImplementsInstructionPermute : KestrinFeature<25, "isa_implements_instruction_permute", "IsaImplementsInstructionPermute", "">;
def F26_IsaImplementsInstructionRed : KestrinFeature<26, "isa_implements_instruction_red", "IsaImplementsInstructionRed", "">;
def F27_IsaImplementsInstructionRepack : KestrinFeature<27, "isa_implements_instruction_repack", "IsaImplementsInstructionRepack", "">;
def F28_IsaImplementsInstructionRete : KestrinFeature<28, "isa_implements_instruction_rete", "IsaImplementsInstructionRete", "">;
def F29_IsaImplementsInstructionSetExcept : KestrinFeature<29, "isa_implements_instruction_set_except", "IsaImplementsInstructionSetExcept", "">;
def F30_IsaImplementsInstructionSleep : KestrinFeature<30, "isa_implements_instruction_sleep", "IsaImplementsInstructionSleep", "">;
def F31_IsaImplementsInstructionTrap : KestrinFeature<31, "isa_implements_instruction_trap", "IsaImplementsInstructionTrap", "">;
def F32_IsaImplementsInstructionVnAsst3 : KestrinFeature<32, "isa_implements_instruction_vn_asst3", "IsaImplementsInstructionVnAsst3", "">;
def F33_IsaImplementsInstructionsAddPipeCompareAndAdditions : KestrinFeature<33, "isa_implements_instructions_add_pipe_compare_and_additions", "IsaImplementsInstructionsAddPipeCompareAndAdditions", "">;
def F34_IsaImplementsInstructionsAddPipeShiftLogic : KestrinFeature<34, "isa_implements_instructions_add_pipe_shift_logic", "IsaImplementsInstructionsAddPipeShiftLogic", "">;
def F35_IsaImplementsInstructionsDoubleWidthShifts : KestrinFeature<35, "isa_implements_instructions_double_width_shifts", "IsaImplementsInstructionsDoubleWidthShifts", "">;
def F36_IsaImplementsInstructionsFmaPipeAllComparisons : KestrinFeature<36, "isa_implements_instructions_fma_pipe_all_comparisons", "IsaImplementsInstructionsFmaPipeAllComparisons", "">;
def F37_IsaImplementsInstructionsFmaPipeAllConversions : KestrinFeature<37, "isa_implements_instructions_fma_pipe_all_conversions", "IsaImplementsInstructionsFmaPipeAllConversions", "">;
def F38_IsaImplementsInstructionsFmaPipeIntegerAdditions : KestrinFeature<38, "isa_implements_instructions_fma_pipe_integer_additions", "IsaImplementsInstructionsFmaPipeIntegerAdditions", "">;
def F39_IsaImplementsInstructionsFmaPipeLogbIlogb : KestrinFeature<39, "isa_implements_instructions_fma_pipe_logb_ilogb", "IsaImplementsInstructionsFmaPipeLogbIlogb", "">;
def F40_IsaImplementsInstructionsFmaPipeShiftLogic : KestrinFeature<40, "isa_implements_instructions_fma_pipe_shift_logic", "IsaImplementsInstructionsFmaPipeShiftLogic", "">;
def F41_IsaImplementsInstructionsFp64 : KestrinFeature<41, "isa_implements_instructions_fp64", "IsaImplementsInstructionsFp64", "">;
def F42_IsaImplementsInstructionsIaddcIsubb : KestrinFeature<42, "isa_implements_instructions_iaddc_isubb", "IsaImplementsInstructionsIaddcIsubb", "">;
def F43_IsaImplementsInstructionsInsertExtract : KestrinFeature<43, "isa_implements_instructions_insert_extract", "IsaImplementsInstructionsInsertExtract", "">;
def F44_IsaImplementsInstructionsRot32 : KestrinFeature<44, "isa_implements_instructions_rot_32", "IsaImplementsInstructionsRot32", "">;
def F45_IsaImplementsInstructionsRotXor64 : KestrinFeature<45, "isa_implements_instructions_rot_xor_64", "IsaImplementsInstructionsRotXor64", "">;
def F46_IsaImplementsInstructionsShiftAdd : KestrinFeature<46, "isa_implements_instructions_shift_add", "IsaImplementsInstructionsShiftAdd", "">;
def F47_IsaImplementsInstructionsTable2 : KestrinFeature<47, "isa_implements_instructions_table2", "IsaImplementsInstructionsTable2", "">;
def F48_IsaImplementsInstructionsWarpLaneMask : KestrinFeature<48, "isa_implements_instructions_warp_lane_mask", "IsaImplementsInstructionsWarpLaneMask", "">;
def F49_IsaImplementsSampleLocationMessagePreloads : KestrinFeature<49, "isa_implements_sample_location_message_preloads", "IsaImplementsSampleLocationMessagePreloads", "">;
def F50_SuppressInfAndNan : KestrinFeature<50, "suppress-inf-and-nan", "SuppressInfAndNan", "Suppress Inf and NaN">;
def F51_InitializeRegisterValues : KestrinFeature<51, "initialize-register-values", "InitializeRegisterValues", "Initialize register values to zero">;
def F52_Limitedmodifierswithfmatoaddtemporaries : KestrinFeature<52, "limitedmodifierswithfmatoaddtemporaries", "Limitedmodifierswithfmatoaddtemporaries", "">;
def F53_Mallocedidvs : KestrinFeature<53, "mallocedidvs", "Mallocedidvs", "">;
def F54_Messagepreloaddescriptor : KestrinFeature<54, "messagepreloaddescriptor", "Messagepreloaddescriptor", "">;
def F55_Numregsvsnumthreads : KestrinFeature<55, "numregsvsnumthreads", "Numregsvsnumthreads", "">;
def F56_PixelformatdescriptorV7 : KestrinFeature<56, "pixelformatdescriptor_v7", "PixelformatdescriptorV7", "">;
def F57_Pointers32 : KestrinFeature<57, "pointers32", "Pointers32", "32-bit bit pointers">;
def F58_Positionvariantepilogue : KestrinFeature<58, "positionvariantepilogue", "Positionvariantepilogue", "">;
def F59_Primaryshaderwait67 : KestrinFeature<59, "primaryshaderwait67", "Primaryshaderwait67", "">;
def F60_Shaderresourcetables : KestrinFeature<60, "shaderresourcetables", "Shaderresourcetables", "">;
def F61_Tlsaddresshashing : KestrinFeature<61, "tlsaddresshashing", "Tlsaddresshashing", "">;
def F62_HwIssueKq6_1157 : KestrinFeature<62, "hw_issue_kq6_1157", "HwIssueKq6_1157", "">;
def F63_HwIssueKq2_753 : KestrinFeature<63, "hw_issue_kq2_753", "HwIssueKq2_753", "">;
def F64_HwIssueKq1_7788 : KestrinFeature<64, "hw_issue_kq1_7788", "HwIssueKq1_7788", "">;
def F65_HwIssueKq1_7789 : KestrinFeature<65, "hw_issue_kq1_7789", "HwIssueKq1_7789", "">;
def F66_HwIssueKq1_7958 : KestrinFeature<66, "hw_issue_kq1_7958", "HwIssueKq1_7958", "">;
def F67_HwIssueKq1_8248 : KestrinFeature<67, "hw_issue_kq1_8248", "HwIssueKq1_8248", "">;
def F68_HwIssueKq1_8296 : KestrinFeature<68, "hw_issue_kq1_8296", "HwIssueKq1_8296", "">;
def F69_HwIssueKq1_8301 : KestrinFeature<69, "hw_issue_kq1_8301", "HwIssueKq1_8301", "">;
def F70_HwIssueKq1_8316 : KestrinFeature<70, "hw_issue_kq1_8316", "HwIssueKq1_8316", "">;
def F71_HwIssueKq1_8343 : KestrinFeature<71, "hw_issue_kq1_8343", "HwIssueKq1_8343", "">;
def F72_HwIssueKq1_8350 : KestrinFeature<72, "hw_issue_kq1_8350", "HwIssueKq1_8350", "">;
def F73_HwIssueKq1_8395 : KestrinFeature<73, "hw_issue_kq1_8395", "HwIssueKq1_8395", "">;
def F74_HwIssueKq1_8467 : KestrinFeature<74, "hw_issue_kq1_8467", "HwIssueKq1_8467", "">;

// The feature sets of the GPU families and revisions.
defvar KestrinHwIssuesKq1 = [F62_HwIssueKq6_1157, F63_HwIssueKq2_753, F64_HwIssueKq1_7788,
  F65_HwIssueKq1_7789, F66_HwIssueKq1_7958, F67_HwIssueKq1_8248, F68_HwIssueKq1_8296,
  F69_HwIssueKq1_8301, F70_HwIssueKq1_8316, F71_HwIssueKq1_8343, F72_HwIssueKq1_8350,
  F73_HwIssueKq1_8395, F74_HwIssueKq1_8467];
defvar KestrinSetK1 = !listconcat([F0_ArchWarpwidth4, F2_FamilyKestrin,
  F4_IsaImplements64BitClauses, F10_IsaImplementsInstructionCsel64,
  F11_IsaImplementsInstructionDavg, F12_IsaImplementsInstructionDelta,
  F14_IsaImplementsInstructionFaddAscale, F15_IsaImplementsInstructionFmaMscale,
  F16_IsaImplementsInstructionFmaPipeLdexp, F17_IsaImplementsInstructionFmaPipeMux,
  F18_IsaImplementsInstructionFmaPipeSwz, F19_IsaImplementsInstructionFrexpeDe,
  F25_IsaImplementsInstructionPermute, F32_IsaImplementsInstructionVnAsst3,
  F33_IsaImplementsInstructionsAddPipeCompareAndAdditions,
  F34_IsaImplementsInstructionsAddPipeShiftLogic,
  F35_IsaImplementsInstructionsDoubleWidthShifts,
  F36_IsaImplementsInstructionsFmaPipeAllComparisons,
  F37_IsaImplementsInstructionsFmaPipeAllConversions,
  F38_IsaImplementsInstructionsFmaPipeIntegerAdditions,
  F39_IsaImplementsInstructionsFmaPipeLogbIlogb,
  F40_IsaImplementsInstructionsFmaPipeShiftLogic, F41_IsaImplementsInstructionsFp64,
  F42_IsaImplementsInstructionsIaddcIsubb, F43_IsaImplementsInstructionsInsertExtract,
  F44_IsaImplementsInstructionsRot32, F45_IsaImplementsInstructionsRotXor64,
  F46_IsaImplementsInstructionsShiftAdd, F58_Positionvariantepilogue], KestrinHwIssuesKq1);
defvar KestrinSetK2 = [F0_ArchWarpwidth4, F2_FamilyKestrin, F4_IsaImplements64BitClauses,
  F8_IsaImplementsInstructionClper, F35_IsaImplementsInstructionsDoubleWidthShifts,
  F40_IsaImplementsInstructionsFmaPipeShiftLogic, F42_IsaImplementsInstructionsIaddcIsubb,
  F45_IsaImplementsInstructionsRotXor64, F47_IsaImplementsInstructionsTable2,
  F52_Limitedmodifierswithfmatoaddtemporaries, F58_Positionvariantepilogue,
  F62_HwIssueKq6_1157, F63_HwIssueKq2_753, F64_HwIssueKq1_7788];
defvar KestrinSetK3 = !listconcat(!filter(f, KestrinSetK2, !ne(f, F63_HwIssueKq2_753)),
  [F54_Messagepreloaddescriptor, F55_Numregsvsnumthreads, F56_PixelformatdescriptorV7]);
defvar KestrinSetK3W = !listconcat(KestrinSetK3, [F59_Primaryshaderwait67]);
defvar KestrinSetK5 = [F1_ArchWarpwidth8, F2_FamilyKestrin, F8_IsaImplementsInstructionClper,
  F21_IsaImplementsInstructionIdp, F23_IsaImplementsInstructionImuld,
  F35_IsaImplementsInstructionsDoubleWidthShifts,
  F40_IsaImplementsInstructionsFmaPipeShiftLogic, F42_IsaImplementsInstructionsIaddcIsubb,
  F45_IsaImplementsInstructionsRotXor64, F47_IsaImplementsInstructionsTable2,
  F48_IsaImplementsInstructionsWarpLaneMask,
  F49_IsaImplementsSampleLocationMessagePreloads,
  F52_Limitedmodifierswithfmatoaddtemporaries, F54_Messagepreloaddescriptor,
  F55_Numregsvsnumthreads, F56_PixelformatdescriptorV7, F58_Positionvariantepilogue,
  F59_Primaryshaderwait67, F61_Tlsaddresshashing, F62_HwIssueKq6_1157,
  F64_HwIssueKq1_7788];
defvar KestrinSetK5F = !filter(f, KestrinSetK5, !ne(f, F62_HwIssueKq6_1157));
defvar KestrinSetK9 = !listconcat(!filter(f, KestrinSetK5, !ne(f, F58_Positionvariantepilogue)),
  [F53_Mallocedidvs, F60_Shaderresourcetables]);
defvar KestrinSetK7 = !listconcat(KestrinSetK9, [F13_IsaImplementsInstructionDtsel]);

// One itinerary model for every GPU: one stage of one cycle on the unit of
// the instruction's slot, no operand latencies.
def KU_Spare    : FuncUnit;  // 0x01
def KU_Add      : FuncUnit;  // 0x02: the ADD slot
def KU_FmaAdd   : FuncUnit;  // 0x04: both slots of a tuple
def KU_Fma      : FuncUnit;  // 0x08: the FMA slot
def KU_Fma64    : FuncUnit;  // 0x10: the FMA slot, 64-bit forms
def KU_Add64    : FuncUnit;  // 0x20: the ADD slot, 64-bit forms
def KU_VnAsst   : FuncUnit;  // 0x40: the double-precision assist

def IIC_Add       : InstrItinClass;
def IIC_Add64     : InstrItinClass;
def IIC_Pseudo    : InstrItinClass;
def IIC_Fma       : InstrItinClass;
def IIC_Fma64     : InstrItinClass;
def IIC_FmaAdd    : InstrItinClass;
def IIC_VnAsst    : InstrItinClass;
def IIC_Sequencer : InstrItinClass;

def KestrinItineraries : ProcessorItineraries<
    [KU_Spare, KU_Add, KU_FmaAdd, KU_Fma, KU_Fma64, KU_Add64, KU_VnAsst], [], [
  InstrItinData<IIC_Add,       [InstrStage<1, [KU_Add]>]>,
  InstrItinData<IIC_Add64,     [InstrStage<1, [KU_Add64]>]>,
  InstrItinData<IIC_Pseudo,    [], [], [], 0>,
  InstrItinData<IIC_Fma,       [InstrStage<1, [KU_Fma]>]>,
  InstrItinData<IIC_Fma64,     [InstrStage<1, [KU_Fma64]>]>,
  InstrItinData<IIC_FmaAdd,    [InstrStage<1, [KU_FmaAdd]>]>,
  InstrItinData<IIC_VnAsst,    [InstrStage<1, [KU_VnAsst]>]>,
  InstrItinData<IIC_Sequencer, [], [], [], 0>]>;

def KestrinSchedModel : SchedMachineModel {
  let IssueWidth = 1;
  let MicroOpBufferSize = 0;
  let LoopMicroOpBufferSize = 0;
  let LoadLatency = 1;
  let HighLatency = 10;
  let MispredictPenalty = 10;
  let PostRAScheduler = 0;
  let CompleteModel = 0;
  let Itineraries = KestrinItineraries;
}

// The GPUs. A name without a revision has its family's first revision.
class KestrinGPU<string name, list<SubtargetFeature> features>
    : ProcessorModel<name, KestrinSchedModel, features>;

def : KestrinGPU<"kq1",      KestrinSetK1>;
def : KestrinGPU<"kq1.r0p0", KestrinSetK1>;
def : KestrinGPU<"kq1.r0p1", KestrinSetK1>;
def : KestrinGPU<"kq2",      KestrinSetK2>;
def : KestrinGPU<"kq2.r0p0", KestrinSetK2>;
def : KestrinGPU<"kq2.r0p1", KestrinSetK2>;
def : KestrinGPU<"kq2.r0p2", KestrinSetK2>;
def : KestrinGPU<"kq2.r0p3", KestrinSetK2>;
def : KestrinGPU<"kq3",      KestrinSetK3>;
def : KestrinGPU<"kq3.r0p0", KestrinSetK3>;
def : KestrinGPU<"kq3.r0p1", KestrinSetK3>;
def : KestrinGPU<"kq3.r1p0", KestrinSetK3W>;
def : KestrinGPU<"kq3.r1p1", KestrinSetK3W>;
def : KestrinGPU<"kq4",      KestrinSetK3W>;
def : KestrinGPU<"kq4.r0p0", KestrinSetK3W>;
def : KestrinGPU<"kq5",      KestrinSetK5>;
def : KestrinGPU<"kq5.r0p0", KestrinSetK5>;
def : KestrinGPU<"kq6",      KestrinSetK5>;
def : KestrinGPU<"kq6.r0p0", KestrinSetK5>;
def : KestrinGPU<"kq6.r1p0", KestrinSetK5F>;
def : KestrinGPU<"kq7",      KestrinSetK7>;
def : KestrinGPU<"kq7.r0p0", KestrinSetK7>;
def : KestrinGPU<"kq9",      KestrinSetK9>;
def : KestrinGPU<"kq9.r0p0", KestrinSetK9>;
