//===-- Kestrin GPU features, processors and scheduling model --------------===//
//
// Feature bits are TableGen's sort order of the feature records, and other
// parts of the back end (the opcode requirement rows, the feature-flag words
// handed to the IR passes) rely on the bit numbers below, so every record
// name starts with its bit number: F<bit>_<Name>. Each feature sets the
// subtarget member Has<Name>.
//
//===----------------------------------------------------------------------===//

class KestrinFeature<string key, string name, string desc>
    : SubtargetFeature<key, "Has"#name, "true", desc>;

def F0_ArchWarpwidth4 : KestrinFeature<"arch_warpwidth4", "ArchWarpwidth4", "">;
def F1_ArchWarpwidth8 : KestrinFeature<"arch_warpwidth8", "ArchWarpwidth8", "">;
def F2_FamilyKestrin : KestrinFeature<"family_kestrin", "FamilyKestrin", "">;
def F3_FlushToZeroDx11 : KestrinFeature<"flush-to-zero-dx11", "FlushToZeroDx11", "Flush-to-zero mode for DX11 ">;
def F4_IsaImplements64BitClauses : KestrinFeature<"isa_implements_64_bit_clauses", "IsaImplements64BitClauses", "">;
def F5_IsaImplementsInstruction8_16BitAtomics : KestrinFeature<"isa_implements_instruction_8_16_bit_atomics", "IsaImplementsInstruction8_16BitAtomics", "">;
def F6_IsaImplementsInstructionBarRel : KestrinFeature<"isa_implements_instruction_bar_rel", "IsaImplementsInstructionBarRel", "">;
def F7_IsaImplementsInstructionBlendNop : KestrinFeature<"isa_implements_instruction_blend_nop", "IsaImplementsInstructionBlendNop", "">;
def F8_IsaImplementsInstructionClper : KestrinFeature<"isa_implements_instruction_clper", "IsaImplementsInstructionClper", "">;
def F9_IsaImplementsInstructionCop : KestrinFeature<"isa_implements_instruction_cop", "IsaImplementsInstructionCop", "">;
def F10_IsaImplementsInstructionCsel64 : KestrinFeature<"isa_implements_instruction_csel_64", "IsaImplementsInstructionCsel64", "">;
def F11_IsaImplementsInstructionDavg : KestrinFeature<"isa_implements_instruction_davg", "IsaImplementsInstructionDavg", "">;
def F12_IsaImplementsInstructionDelta : KestrinFeature<"isa_implements_instruction_delta", "IsaImplementsInstructionDelta", "">;
def F13_IsaImplementsInstructionDtsel : KestrinFeature<"isa_implements_instruction_dtsel", "IsaImplementsInstructionDtsel", "">;
def F14_IsaImplementsInstructionFaddAscale : KestrinFeature<"isa_implements_instruction_fadd_ascale", "IsaImplementsInstructionFaddAscale", "">;
def F15_IsaImplementsInstructionFmaMscale : KestrinFeature<"isa_implements_instruction_fma_mscale", "IsaImplementsInstructionFmaMscale", "">;
def F16_IsaImplementsInstructionFmaPipeLdexp : KestrinFeature<"isa_implements_instruction_fma_pipe_ldexp", "IsaImplementsInstructionFmaPipeLdexp", "">;
def F17_IsaImplementsInstructionFmaPipeMux : KestrinFeature<"isa_implements_instruction_fma_pipe_mux", "IsaImplementsInstructionFmaPipeMux", "">;
def F18_IsaImplementsInstructionFmaPipeSwz : KestrinFeature<"isa_implements_instruction_fma_pipe_swz", "IsaImplementsInstructionFmaPipeSwz", "">;
def F19_IsaImplementsInstructionFrexpeDe : KestrinFeature<"isa_implements_instruction_frexpe_de", "IsaImplementsInstructionFrexpeDe", "">;
def F20_IsaImplementsInstructionGetExcept : KestrinFeature<"isa_implements_instruction_get_except", "IsaImplementsInstructionGetExcept", "">;
def F21_IsaImplementsInstructionIdp : KestrinFeature<"isa_implements_instruction_idp", "IsaImplementsInstructionIdp", "">;
def F22_IsaImplementsInstructionIdxReg : KestrinFeature<"isa_implements_instruction_idx_reg", "IsaImplementsInstructionIdxReg", "">;
def F23_IsaImplementsInstructionImuld : KestrinFeature<"isa_implements_instruction_imuld", "IsaImplementsInstructionImuld", "">;
def F24_IsaImplementsInstructionLdcln : KestrinFeature<"isa_implements_instruction_ldcln", "IsaImplementsInstructionLdcln", "">;
def F25_IsaImplementsInstructionPermute : KestrinFeature<"isa_implements_instruction_permute", "IsaImplementsInstructionPermute", "">;
def F26_IsaImplementsInstructionRed : KestrinFeature<"isa_implements_instruction_red", "IsaImplementsInstructionRed", "">;
def F27_IsaImplementsInstructionRepack : KestrinFeature<"isa_implements_instruction_repack", "IsaImplementsInstructionRepack", "">;
def F28_IsaImplementsInstructionRete : KestrinFeature<"isa_implements_instruction_rete", "IsaImplementsInstructionRete", "">;
def F29_IsaImplementsInstructionSetExcept : KestrinFeature<"isa_implements_instruction_set_except", "IsaImplementsInstructionSetExcept", "">;
def F30_IsaImplementsInstructionSleep : KestrinFeature<"isa_implements_instruction_sleep", "IsaImplementsInstructionSleep", "">;
def F31_IsaImplementsInstructionTrap : KestrinFeature<"isa_implements_instruction_trap", "IsaImplementsInstructionTrap", "">;
def F32_IsaImplementsInstructionVnAsst3 : KestrinFeature<"isa_implements_instruction_vn_asst3", "IsaImplementsInstructionVnAsst3", "">;
def F33_IsaImplementsInstructionsAddPipeCompareAndAdditions : KestrinFeature<"isa_implements_instructions_add_pipe_compare_and_additions", "IsaImplementsInstructionsAddPipeCompareAndAdditions", "">;
def F34_IsaImplementsInstructionsAddPipeShiftLogic : KestrinFeature<"isa_implements_instructions_add_pipe_shift_logic", "IsaImplementsInstructionsAddPipeShiftLogic", "">;
def F35_IsaImplementsInstructionsDoubleWidthShifts : KestrinFeature<"isa_implements_instructions_double_width_shifts", "IsaImplementsInstructionsDoubleWidthShifts", "">;
def F36_IsaImplementsInstructionsFmaPipeAllComparisons : KestrinFeature<"isa_implements_instructions_fma_pipe_all_comparisons", "IsaImplementsInstructionsFmaPipeAllComparisons", "">;
def F37_IsaImplementsInstructionsFmaPipeAllConversions : KestrinFeature<"isa_implements_instructions_fma_pipe_all_conversions", "IsaImplementsInstructionsFmaPipeAllConversions", "">;
def F38_IsaImplementsInstructionsFmaPipeIntegerAdditions : KestrinFeature<"isa_implements_instructions_fma_pipe_integer_additions", "IsaImplementsInstructionsFmaPipeIntegerAdditions", "">;
def F39_IsaImplementsInstructionsFmaPipeLogbIlogb : KestrinFeature<"isa_implements_instructions_fma_pipe_logb_ilogb", "IsaImplementsInstructionsFmaPipeLogbIlogb", "">;
def F40_IsaImplementsInstructionsFmaPipeShiftLogic : KestrinFeature<"isa_implements_instructions_fma_pipe_shift_logic", "IsaImplementsInstructionsFmaPipeShiftLogic", "">;
def F41_IsaImplementsInstructionsFp64 : KestrinFeature<"isa_implements_instructions_fp64", "IsaImplementsInstructionsFp64", "">;
def F42_IsaImplementsInstructionsIaddcIsubb : KestrinFeature<"isa_implements_instructions_iaddc_isubb", "IsaImplementsInstructionsIaddcIsubb", "">;
def F43_IsaImplementsInstructionsInsertExtract : KestrinFeature<"isa_implements_instructions_insert_extract", "IsaImplementsInstructionsInsertExtract", "">;
def F44_IsaImplementsInstructionsRot32 : KestrinFeature<"isa_implements_instructions_rot_32", "IsaImplementsInstructionsRot32", "">;
def F45_IsaImplementsInstructionsRotXor64 : KestrinFeature<"isa_implements_instructions_rot_xor_64", "IsaImplementsInstructionsRotXor64", "">;
def F46_IsaImplementsInstructionsShiftAdd : KestrinFeature<"isa_implements_instructions_shift_add", "IsaImplementsInstructionsShiftAdd", "">;
def F47_IsaImplementsInstructionsTable2 : KestrinFeature<"isa_implements_instructions_table2", "IsaImplementsInstructionsTable2", "">;
def F48_IsaImplementsInstructionsWarpLaneMask : KestrinFeature<"isa_implements_instructions_warp_lane_mask", "IsaImplementsInstructionsWarpLaneMask", "">;
def F49_IsaImplementsSampleLocationMessagePreloads : KestrinFeature<"isa_implements_sample_location_message_preloads", "IsaImplementsSampleLocationMessagePreloads", "">;
def F50_SuppressInfAndNan : KestrinFeature<"suppress-inf-and-nan", "SuppressInfAndNan", "Suppress Inf and NaN">;
def F51_InitializeRegisterValues : KestrinFeature<"initialize-register-values", "InitializeRegisterValues", "Initialize register values to zero">;
def F52_Limitedmodifierswithfmatoaddtemporaries : KestrinFeature<"limitedmodifierswithfmatoaddtemporaries", "Limitedmodifierswithfmatoaddtemporaries", "">;
def F53_Mallocedidvs : KestrinFeature<"mallocedidvs", "Mallocedidvs", "">;
def F54_Messagepreloaddescriptor : KestrinFeature<"messagepreloaddescriptor", "Messagepreloaddescriptor", "">;
def F55_Numregsvsnumthreads : KestrinFeature<"numregsvsnumthreads", "Numregsvsnumthreads", "">;
def F56_PixelformatdescriptorV7 : KestrinFeature<"pixelformatdescriptor_v7", "PixelformatdescriptorV7", "">;
def F57_Pointers32 : KestrinFeature<"pointers32", "Pointers32", "32-bit bit pointers">;
def F58_Positionvariantepilogue : KestrinFeature<"positionvariantepilogue", "Positionvariantepilogue", "">;
def F59_Primaryshaderwait67 : KestrinFeature<"primaryshaderwait67", "Primaryshaderwait67", "">;
def F60_Shaderresourcetables : KestrinFeature<"shaderresourcetables", "Shaderresourcetables", "">;
def F61_Tlsaddresshashing : KestrinFeature<"tlsaddresshashing", "Tlsaddresshashing", "">;
def F62_HwIssueKq6_1157 : KestrinFeature<"hw_issue_kq6_1157", "HwIssueKq6_1157", "">;
def F63_HwIssueKq2_753 : KestrinFeature<"hw_issue_kq2_753", "HwIssueKq2_753", "">;
def F64_HwIssueKq1_7788 : KestrinFeature<"hw_issue_kq1_7788", "HwIssueKq1_7788", "">;
def F65_HwIssueKq1_7789 : KestrinFeature<"hw_issue_kq1_7789", "HwIssueKq1_7789", "">;
def F66_HwIssueKq1_7958 : KestrinFeature<"hw_issue_kq1_7958", "HwIssueKq1_7958", "">;
def F67_HwIssueKq1_8248 : KestrinFeature<"hw_issue_kq1_8248", "HwIssueKq1_8248", "">;
def F68_HwIssueKq1_8296 : KestrinFeature<"hw_issue_kq1_8296", "HwIssueKq1_8296", "">;
def F69_HwIssueKq1_8301 : KestrinFeature<"hw_issue_kq1_8301", "HwIssueKq1_8301", "">;
def F70_HwIssueKq1_8316 : KestrinFeature<"hw_issue_kq1_8316", "HwIssueKq1_8316", "">;
def F71_HwIssueKq1_8343 : KestrinFeature<"hw_issue_kq1_8343", "HwIssueKq1_8343", "">;
def F72_HwIssueKq1_8350 : KestrinFeature<"hw_issue_kq1_8350", "HwIssueKq1_8350", "">;
def F73_HwIssueKq1_8395 : KestrinFeature<"hw_issue_kq1_8395", "HwIssueKq1_8395", "">;
def F74_HwIssueKq1_8467 : KestrinFeature<"hw_issue_kq1_8467", "HwIssueKq1_8467", "">;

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
