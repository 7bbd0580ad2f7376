/* What the lowering's source files (and its tests) share: the type lists
 * and the operation-action rows. */
#ifndef ZUNO_BACKEND_LOWERING_PRIV_H
#define ZUNO_BACKEND_LOWERING_PRIV_H

#include <llvm/ADT/ArrayRef.h>
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/isel/zuno_backend_lowering.h"

namespace llvm {
namespace kestrin_types {
/* The groups of the action table (zuno_backend_lowering_actions.def). */
inline constexpr MVT::SimpleValueType IS[] = { MVT::i8, MVT::i16, MVT::i32, MVT::i64 };
inline constexpr MVT::SimpleValueType FS[] = { MVT::f16, MVT::f32, MVT::f64 };
inline constexpr MVT::SimpleValueType IP[] = { MVT::v2i8, MVT::v4i8, MVT::v2i16 };
inline constexpr MVT::SimpleValueType IN[] = { MVT::v8i8, MVT::v16i8, MVT::v3i16, MVT::v4i16, MVT::v8i16 };
inline constexpr MVT::SimpleValueType IW[] = { MVT::v2i32, MVT::v3i32, MVT::v4i32, MVT::v2i64 };
inline constexpr MVT::SimpleValueType FP[] = { MVT::v2f16 };
inline constexpr MVT::SimpleValueType FH[] = { MVT::v3f16, MVT::v4f16, MVT::v8f16 };
inline constexpr MVT::SimpleValueType FW[] = { MVT::v2f32, MVT::v3f32, MVT::v4f32, MVT::v2f64 };
inline constexpr MVT::SimpleValueType WIDE[] = { MVT::v8i32,  MVT::v16i32, MVT::v16i16, MVT::v16i64, MVT::v8i64,
                                                 MVT::v4i64,  MVT::v16f16, MVT::v8f32,  MVT::v16f32, MVT::v3f64,
                                                 MVT::v4f64,  MVT::v8f64,  MVT::v16f64 };
inline constexpr MVT::SimpleValueType WIDEFP[] = { MVT::v16f16, MVT::v8f32, MVT::v16f32, MVT::v3f64,
                                                   MVT::v4f64,  MVT::v8f64, MVT::v16f64 };
/* Single types named by the table. */
#define KESTRIN_SINGLE(name) inline constexpr MVT::SimpleValueType name[] = { MVT::name };
KESTRIN_SINGLE(i1)
KESTRIN_SINGLE(i8)
KESTRIN_SINGLE(i16)
KESTRIN_SINGLE(i32)
KESTRIN_SINGLE(i64)
KESTRIN_SINGLE(v2i8)
KESTRIN_SINGLE(v4i8)
KESTRIN_SINGLE(v2i16)
KESTRIN_SINGLE(v16i8)
KESTRIN_SINGLE(v8i16)
KESTRIN_SINGLE(v3i32)
KESTRIN_SINGLE(v4i32)
KESTRIN_SINGLE(v2i64)
KESTRIN_SINGLE(v3f16)
KESTRIN_SINGLE(v4f16)
KESTRIN_SINGLE(v8f16)
KESTRIN_SINGLE(v2f32)
KESTRIN_SINGLE(v3f32)
KESTRIN_SINGLE(v4f32)
KESTRIN_SINGLE(v2f64)
KESTRIN_SINGLE(Other)
#undef KESTRIN_SINGLE

/* The legal types, in the order the constructor registers them (LLVM has
 * no v3i8). */
inline constexpr MVT::SimpleValueType Legal[] = {
    MVT::i8,    MVT::v2i8,  MVT::v4i8,  MVT::v8i8,  MVT::v16i8, MVT::i16,   MVT::v2i16,
    MVT::v3i16, MVT::v4i16, MVT::v8i16, MVT::i32,   MVT::v2i32, MVT::v3i32, MVT::v4i32,
    MVT::i64,   MVT::v2i64, MVT::f16,   MVT::v2f16, MVT::v3f16, MVT::v4f16, MVT::v8f16,
    MVT::f32,   MVT::v2f32, MVT::v3f32, MVT::v4f32, MVT::f64,   MVT::v2f64,
};
} // namespace kestrin_types

/* One row of the action table. */
struct KestrinActionRow {
    unsigned Opcode;
    ArrayRef<MVT::SimpleValueType> Types;
    TargetLoweringBase::LegalizeAction Action;
    const char *Name;
};
ArrayRef<KestrinActionRow> kestrinActionRows();

/* The register class of a legal type, by its size in bits. */
const TargetRegisterClass *kestrinRegClassForSize(unsigned Bits);

/* Fails the compile of the DAG's function with `Message` (an error
 * diagnostic at the node's location). */
void kestrinLoweringError(SelectionDAG &DAG, const SDLoc &DL, const Twine &Message);

} // namespace llvm

#endif
