/*
 * Joins pieces of clause code in one buffer so that execution runs from each piece into the next.
 * kestrinFindCodeTail measures a piece without its trailing padding and finds its last clause
 * header. kestrinAppendCodePiece then copies pieces in execution order, using the header kept in
 * the cursor to link the previous piece to the new one.
 */
#include "compiler/backend/mc/zuno_backend_stitch.h"

#include <string.h>

using namespace llvm;

bool llvm::kestrinFindCodeTail(const uint8_t *Code, size_t Size, KestrinCodePiece &Piece)
{
    if (!Code || Size == 0 || Size % 16 != 0 || Size > UINT32_MAX)
        return false;
    /* Padding units start with a zero byte. */
    size_t Last = Size - 16;
    while (Code[Last] == 0) {
        if (Last == 0)
            return false;
        Last -= 16;
    }
    size_t Header = Last;
    // A clause can span several units, so the last unit of code need not be a header.
    while (!kestrinIsClauseHeaderUnit(Code + Header)) {
        if (Header == 0)
            return false;
        Header -= 16;
    }
    Piece.Code = Code;
    Piece.Length = uint32_t(Last + 16);
    Piece.LastHeader = uint32_t(Header);
    return true;
}

bool llvm::kestrinAppendCodePiece(KestrinStitchCursor &Cursor, const KestrinCodePiece &Piece)
{
    // All checks come before the header patch, so a refused piece changes neither buffer nor
    // cursor.
    if (!Piece.Code || Piece.Length == 0 || Piece.LastHeader >= Piece.Length || !Cursor.Write ||
        size_t(Cursor.End - Cursor.Write) < Piece.Length)
        return false;
    if (uint8_t *H = Cursor.LastHeader) {
        /* Execution continues into the new piece's first clause: the
         * header takes bits 6-10 of that clause's last 16-bit word. */
        const uint8_t *N = Piece.Code;
        const uint32_t Next = uint32_t(N[14]) | uint32_t(N[15]) << 8;
        // Next = 0x0240 gives 9, which sets bits 3-7 to 0x48.
        H[15] = uint8_t((H[15] & 0x07) | ((Next >> 6) & 0x1F) << 3);
        H[11] |= 0xC0;
        H[12] &= uint8_t(~0x03u);
    }
    memcpy(Cursor.Write, Piece.Code, Piece.Length);
    Cursor.LastHeader = Cursor.Write + Piece.LastHeader;
    Cursor.Write += Piece.Length;
    return true;
}

bool llvm::kestrinAppendCodePadding(KestrinStitchCursor &Cursor)
{
    if (!Cursor.Write || size_t(Cursor.End - Cursor.Write) < KestrinCodePadding)
        return false;
    memset(Cursor.Write, 0, KestrinCodePadding);
    Cursor.Write += KestrinCodePadding;
    return true;
}
