//===-- The Kestrin register file ------------------------------------------===//
//
// 64 general 32-bit registers R0..R63 and their aligned and unaligned tuples,
// the two special registers RN/RN1 with their pair DN, eight temporaries and
// two registers no instruction names in its encoding.
//
// The register numbers LLVM gives these are TableGen's sort order of the
// names (DN 1, RN 4, D0 5, R0 201, RN1 265, T0 383, 390 registers), which the
// tools and dumps rely on: every register is a plain named record, never a
// RegisterTuples, whose members would be numbered after all the others.
//
// Sub-register indices: subreg_0..subreg_7 name the 32-bit registers of a
// tuple; TableGen infers the concatenations (subreg_0_subreg_1, ...) that
// name the pairs, triples and quads inside wider tuples, and from them the
// "_with_subreg_..." classes of tuples that hold such a register.
//
//===----------------------------------------------------------------------===//

class KestrinReg<string name, bits<16> enc> : Register<name> {
  let Namespace = "Kestrin";
  let HWEncoding = enc;
}

// 0, 1, ..., n - 1 for n up to 8 (TableGen 14 has no !range).
defvar KestrinLanes = [0, 1, 2, 3, 4, 5, 6, 7];

foreach i = 0-7 in
  def subreg_#i : SubRegIndex<32, !mul(i, 32)> { let Namespace = "Kestrin"; }

// A tuple of consecutive 32-bit registers. CoveredBySubRegs lets a call's
// preserved mask hold every tuple whose registers it preserves.
class KestrinTuple<string name, list<Register> regs>
    : RegisterWithSubRegs<name, regs> {
  let Namespace = "Kestrin";
  let SubRegIndices = !foreach(k, !filter(k, KestrinLanes, !lt(k, !size(regs))),
                               !cast<SubRegIndex>("subreg_"#k));
  let CoveredBySubRegs = 1;
  let HWEncoding = regs[0].HWEncoding;
}

// The 32-bit registers from R<first> on.
class KestrinRun<int first, int count> {
  list<Register> regs = !foreach(k, !filter(k, KestrinLanes, !lt(k, count)), !cast<Register>("R"#!add(first, k)));
}

foreach i = 0-63 in
  def R#i : KestrinReg<"R"#i, i>;
def RN  : KestrinReg<"RN", 64>;
def RN1 : KestrinReg<"RN1", 65>;
foreach i = 0-7 in
  def T#i : KestrinReg<"T"#i, !add(66, i)>;
def HiddenReg : KestrinReg<"HiddenReg", 0>;
def ImpReg    : KestrinReg<"ImpReg", 0>;

def DN : KestrinTuple<"DN", [RN, RN1]>;
foreach i = 0-31 in def D#i   : KestrinTuple<"D"#i,   KestrinRun<!mul(i, 2), 2>.regs>;
foreach i = 0-30 in def P#i   : KestrinTuple<"P"#i,   KestrinRun<!mul(i, 2), 3>.regs>;
foreach i = 0-15 in def Q#i   : KestrinTuple<"Q"#i,   KestrinRun<!mul(i, 4), 4>.regs>;
foreach i = 0-59 in def QUI#i : KestrinTuple<"QUI"#i, KestrinRun<i, 5>.regs>;
foreach i = 0-58 in def S#i   : KestrinTuple<"S"#i,   KestrinRun<i, 6>.regs>;
foreach i = 0-57 in def SEP#i : KestrinTuple<"SEP"#i, KestrinRun<i, 7>.regs>;
foreach i = 0-56 in def O#i   : KestrinTuple<"O"#i,   KestrinRun<i, 8>.regs>;

// Register classes. When the subtarget trades registers for threads
// (numregsvsnumthreads), allocation prefers tuples inside R0..R15, then
// inside R48..R63, then the rest: the alternative order of every class, and
// of the classes TableGen infers from them, which keep it filtered.
class KestrinClass<list<ValueType> types, int cost, dag members, dag alt>
    : RegisterClass<"Kestrin", types, 32, members> {
  let CopyCost = cost;
  let AltOrders = [alt];
  let AltOrderSelect = [{
    return MF.getSubtarget<KestrinSubtarget>().hasNumregsvsnumthreads();
  }];
}

def GPRegs : KestrinClass<[i32, f32, v2i16, v2f16, v4i8, i8, i16, f16, v2i8], 1,
    (add (sequence "R%u", 0, 63), RN, RN1, (sequence "T%u", 0, 7), HiddenReg),
    (add (sequence "R%u", 0, 15), (sequence "R%u", 48, 63), (sequence "R%u", 16, 47),
         RN, RN1, (sequence "T%u", 0, 7))>;
def GP64Regs : KestrinClass<[i64, f64, v2i32, v2f32, v4i16, v4f16, v8i8, v3i16, v3f16], 2,
    (add (sequence "D%u", 0, 31), DN),
    (add (sequence "D%u", 0, 7), (sequence "D%u", 24, 31), (sequence "D%u", 8, 23), DN)>;
def GP96Regs : KestrinClass<[v3i32, v3f32], 3,
    (add (sequence "P%u", 0, 30)),
    (add (sequence "P%u", 0, 6), (sequence "P%u", 24, 30), (sequence "P%u", 7, 23))>;
def GP128Regs : KestrinClass<[v4i32, v4f32, v2i64, v2f64, v16i8, v8i16, v8f16], 4,
    (add (sequence "Q%u", 0, 15)),
    (add (sequence "Q%u", 0, 3), (sequence "Q%u", 12, 15), (sequence "Q%u", 4, 11))>;
def GP160Regs : KestrinClass<[v5i32, v5f32], 5,
    (add (sequence "QUI%u", 0, 59)),
    (add (sequence "QUI%u", 0, 11), (sequence "QUI%u", 48, 59), (sequence "QUI%u", 12, 47))>;
def GP192Regs : KestrinClass<[v6i32], 6,
    (add (sequence "S%u", 0, 58)),
    (add (sequence "S%u", 0, 10), (sequence "S%u", 48, 58), (sequence "S%u", 11, 47))>;
def GP224Regs : KestrinClass<[v7i32], 7,
    (add (sequence "SEP%u", 0, 57)),
    (add (sequence "SEP%u", 0, 9), (sequence "SEP%u", 48, 57), (sequence "SEP%u", 10, 47))>;
def GP256Regs : KestrinClass<[v8i32, v8f32, v4i64, v4f64], 8,
    (add (sequence "O%u", 0, 56)),
    (add (sequence "O%u", 0, 8), (sequence "O%u", 48, 56), (sequence "O%u", 9, 47))>;

// Calls preserve everything built from R16..R63, the registers a callee
// saves; entry points preserve nothing.
def KestrinCC_CSR : CalleeSavedRegs<(add (sequence "R%u", 16, 63))>;
def EntryPointCC_CSR : CalleeSavedRegs<(add)>;
