/* The simulated GPU's clause decoder: machine code back to clauses.
 *
 * A clause is read from its quadwords by the layout rules alone (tag bytes
 * and tuple count, the 45-bit header, the 78-bit tuple words, the register
 * block, the constant quadwords with the lowest nibbles carried in the
 * FAU-RAM indices) and the instruction-set tables; it shares no code with
 * the compiler's encoder, so each checks the other. Bytes that are no
 * clause are refused with a message, never read past their end. */
#ifndef ZUNO_SIM_CLAUSE_H
#define ZUNO_SIM_CLAUSE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* One register-block slot: a register-file access. */
struct zuno_sim_reg_slot {
    uint8_t used;
    uint8_t write;  /* 0 read, 1 write */
    uint8_t unit;   /* of a write: 0 FMA, 1 ADD */
    uint8_t part;   /* 1 whole, 2 low half, 4 high half */
    uint8_t reg;    /* 0 to 63 (a 64-bit clause: 64-bit registers 0 to 31) */
};

struct zuno_sim_tuple {
    uint64_t word_low;  /* tuple bits 0-63 */
    uint16_t word_high; /* tuple bits 64-77 */
    uint8_t fau;        /* FAU-RAM index */
    uint32_t block;     /* 27-bit register block */
    uint32_t fma_word;  /* 23 bits */
    uint32_t add_word;  /* 20 bits */
    uint32_t fma_opcode, add_opcode; /* the opcodes; kestrin_isa_opcode_count() when no row matches */
    zuno_sim_reg_slot slots[4];
};

/* A clause constant slot: a 64-bit value without its lowest 4 bits (each
 * reader carries them in its FAU-RAM index); in a 32-bit clause the low
 * half's bits 0-3 are the reader's and the high half is whole.
 * PC-relative constants hold an offset from the clause's address, which
 * the reader adds: the whole value (a 60-bit offset, sign-extended) or,
 * in a 32-bit clause, the high half alone (a 28-bit offset whose sum's
 * low word is read), or each half alone (28-bit offsets of two low
 * words). The nibbles that mark them are not part of the value. */
enum : uint8_t {
    ZUNO_SIM_CONSTANT_PLAIN = 0,
    ZUNO_SIM_CONSTANT_PC_RELATIVE = 1,
    ZUNO_SIM_CONSTANT_PC_RELATIVE_HIGH = 2,
    ZUNO_SIM_CONSTANT_PC_RELATIVE_HALVES = 3,
};
struct zuno_sim_constant {
    uint32_t ecn;
    uint64_t value; /* bits 0-3 zero */
    uint8_t pc_relative;
};

struct zuno_sim_clause {
    uint32_t tuple_count; /* 0 for an empty (all-zero) quadword */
    uint32_t quadwords;
    uint64_t header;      /* bits 0-44 */
    bool is64;            /* the header's message indicator is "c64" */
    std::vector<zuno_sim_tuple> tuples;
    std::vector<zuno_sim_constant> constants; /* in ECN order */
};

/* Decodes the clause at the start of `bytes`; false with `error` set when
 * the bytes are no clause or end inside one. */
bool zuno_sim_decode_clause(const uint8_t *bytes, size_t size, zuno_sim_clause &out, std::string &error);

/* The 3-bit source selector of source slot 3 + k of a unit's word (k 0 to
 * 5 at bits 3k), as the encoder writes it without an operand constraint. */
uint32_t zuno_sim_selector(uint32_t word, uint32_t k);

/* What a tuple's source reads through selector `sel` in unit `unit`:
 * kind 0 a register (reg, part), 1 a clause constant (ecn, half 0 low or
 * whole, 1 high) of the tuple's FAU-RAM index, 2 a temporary of the
 * previous or same tuple, 3 zero or a special register. */
struct zuno_sim_source {
    uint32_t kind;
    uint32_t reg, part;
    uint32_t ecn, half;
};
zuno_sim_source zuno_sim_resolve_source(const zuno_sim_clause &c, uint32_t tuple, uint32_t unit, uint32_t sel);

/* The value a tuple of the clause at `address` reads from a constant: the
 * slot's value with the tuple's nibble (a PC-relative one added to the
 * address); in a 32-bit clause the 32-bit half. False when the tuple's
 * FAU-RAM index names no clause constant. */
bool zuno_sim_constant_value(const zuno_sim_clause &c, uint64_t address, uint32_t tuple, uint32_t half,
                             uint64_t &value);

/* The opcode's name ("FMA_IADD_i32"); "?" outside the opcode range. */
const char *zuno_sim_opcode_name(uint32_t opcode);

/* A listing of the clause: the header word, then per tuple its FAU-RAM
 * index, both units' opcodes and what each source reads, and the
 * register block's writes. */
std::string zuno_sim_print_clause(const zuno_sim_clause &c);

#endif
