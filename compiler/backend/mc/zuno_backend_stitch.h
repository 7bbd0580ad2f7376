/* Joining finished GPU code: separately compiled pieces (16-byte units,
 * each clause opening with a header unit) are cut after their last real
 * unit, appended, each piece's last clause header chained to the next
 * piece's first clause, and the whole ended with the 112 zero bytes every
 * function body ends with.
 *
 * Plain functions on caller-owned memory; nothing here reads or writes
 * outside the ranges given. */
#ifndef ZUNO_BACKEND_STITCH_H
#define ZUNO_BACKEND_STITCH_H

#include <stddef.h>
#include <stdint.h>

namespace llvm {

/* The code a piece keeps. */
struct KestrinCodePiece {
    const uint8_t *Code = nullptr;
    uint32_t Length = 0;     /* bytes up to the end of the last non-zero unit */
    uint32_t LastHeader = 0; /* offset of the last clause header in those bytes */
};

/* Where stitched code goes: [Start, End) reserved by the caller (the
 * pieces' lengths plus 112 bytes). */
struct KestrinStitchCursor {
    uint8_t *Start = nullptr;
    uint8_t *Write = nullptr;
    uint8_t *End = nullptr;
    uint8_t *LastHeader = nullptr; /* the last clause header written; null before the first piece */
};

/* The zero bytes after the code. */
constexpr uint32_t KestrinCodePadding = 112;

/* A header unit's first byte. */
inline bool kestrinIsClauseHeaderUnit(const uint8_t *Unit)
{
    return (Unit[0] & 0xF8) == 0x28 || (Unit[0] & 0xF8) == 0x48;
}

/* The piece of `Size` bytes of code: false when the size is no whole
 * number of units, or the code holds no non-zero unit or no header unit
 * at or before its last one (not compiled code). */
bool kestrinFindCodeTail(const uint8_t *Code, size_t Size, KestrinCodePiece &Piece);
/* Appends the piece, chaining the previous piece's last clause to its
 * first; false, nothing written, when the cursor has no room for it. */
bool kestrinAppendCodePiece(KestrinStitchCursor &Cursor, const KestrinCodePiece &Piece);
/* Writes the 112 zero bytes that end the code; false when there is no
 * room for them. */
bool kestrinAppendCodePadding(KestrinStitchCursor &Cursor);

} // namespace llvm

#endif
