/* The semantics library of the simulated GPU: what one instruction of each
 * semantics class of the instruction-set tables computes, on raw words,
 * with cmpbe/emul/ for every floating-point step. The clause interpreter
 * and the back end's expansion tests evaluate instructions through it.
 *
 * Modifier lists are packed as in the instruction stream's operands: the
 * count in bits 4-7 of byte 0, one 8-bit modifier code per following byte.
 * Source lists: "neg" negates (an integer or a float by the class), "abs"
 * takes the magnitude, "not" inverts the bits, "h0"/"h1" pick a half (a
 * float class widens it). Instruction lists: the condition ("eq", "ne",
 * "lt", "le", "gt", "ge"; "eq" when none), "m1" (a true compare gives all
 * ones), the rounding ("round_up", "round_down", "round_zero", "round_na"
 * to nearest with ties away from zero, "round_odd"; nearest even when
 * none), "clamp_0_inf", and each class's own modes. */
#ifndef ZUNO_SIM_SEMANTICS_H
#define ZUNO_SIM_SEMANTICS_H

#include <stdint.h>

struct zuno_sim_sem_op {
    uint32_t sem;         /* the row's semantics class (KestrinSemantics) */
    uint32_t width;       /* the row's width in bits */
    uint32_t is64;        /* a 64-bit operation: sources and result are 64-bit */
    uint32_t nsrc;
    uint64_t src[6];      /* a 32-bit source in the low word */
    uint64_t src_mods[6];
    uint64_t mods;
    /* The clause runs in the flush-to-zero mode "ftz_hsa": every binary32
     * source is read with a denormal as the zero of its sign, and the
     * results of additions, products, fused multiply-adds, minima, maxima,
     * the scaled forms and ldexp are flushed alike; halves keep IEEE
     * denormals; a class reading binary64 is not modelled (UNSUPPORTED). */
    uint32_t flush_f32;
};

enum zuno_sim_sem_status : uint32_t {
    ZUNO_SIM_SEM_VALUE = 0,       /* *out is the result */
    ZUNO_SIM_SEM_BRANCH = 1,      /* *out is 1 when the branch is taken */
    ZUNO_SIM_SEM_NOTHING = 2,     /* no result (a no-operation) */
    ZUNO_SIM_SEM_UNSUPPORTED = 3, /* memory, messages, calls: not this library's */
};

/* Whether a packed modifier list holds modifier `id`. */
bool zuno_sim_list_has(uint64_t list, uint32_t id);

/* Evaluates one instruction. Pure; any input is safe. */
uint32_t zuno_sim_sem_eval(const zuno_sim_sem_op *op, uint64_t *out);

#endif
