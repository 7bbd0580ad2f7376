/* The simulator's clause decoder as the encoder's and the printer's oracle:
 * decoded clauses rebuilt as MC clauses (registers, constants read back as
 * immediates, modifiers from the words' fields), and a function body's
 * clauses decoded up to its padding. */
#ifndef ZUNO_BACKEND_DECODER_TEST_UTIL_H
#define ZUNO_BACKEND_DECODER_TEST_UTIL_H

#include <string>
#include <vector>

#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstrInfo.h>

#include "compiler/backend/mc/zuno_backend_mc_clause.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_isa.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "platform/sim/zuno_sim_clause.h"

/* A register the decoder's slot names, as the MC register of the clause's
 * numbering. */
inline unsigned kestrin_decoded_register(bool Is64, unsigned Reg, unsigned Part)
{
    if (!Is64)
        return llvm::Kestrin::R0 + Reg;
    if (Part == 1)
        return llvm::Kestrin::D0 + Reg;
    return llvm::Kestrin::R0 + 2 * Reg + (Part == 4 ? 1 : 0);
}

/* Where the decoded clauses sit: literal constants read the same at any
 * address. */
constexpr uint64_t kestrin_decoded_clause_address = 0x00007f3012345670ull;

/* Rebuilds a clause from its decoding, modifier lists from the fields its
 * words hold; false with Why set for what the rebuild cannot express (a
 * word no row matches, a destination without its write, a temporary, a
 * constant the clause lacks). */
inline bool kestrin_rebuild_clause(const llvm::MCInstrInfo &MII, const zuno_sim_clause &D, llvm::KestrinMCClause &Out,
                                   std::string &Why)
{
    using namespace llvm;
    Out = KestrinMCClause();
    Out.Header = D.header;
    for (unsigned t = 0; t < D.tuple_count; ++t) {
        KestrinMCTuple &tuple = Out.addTuple();
        const zuno_sim_tuple &dt = D.tuples[t];
        const zuno_sim_tuple &next = D.tuples[(t + 1) % D.tuple_count];
        for (unsigned u = 0; u < 2; ++u) {
            const unsigned opcode = u ? dt.add_opcode : dt.fma_opcode;
            if (opcode >= kestrin_isa_opcode_count()) {
                Why = "no row matches a word";
                return false;
            }
            const MCInstrDesc &desc = MII.get(opcode);
            MCInst mi;
            mi.setOpcode(opcode);
            for (unsigned i = 0; i < desc.getNumOperands(); ++i)
                mi.addOperand(MCOperand::createImm(0));
            const uint32_t word = u ? dt.add_word : dt.fma_word;
            for (KestrinOperandSlotIterator it(desc, 2); !it.done(); it.next()) {
                if (it.Slot <= 2) {
                    const zuno_sim_reg_slot *w = nullptr;
                    for (const zuno_sim_reg_slot &s : next.slots)
                        if (s.used && s.write && s.unit == u)
                            w = &s;
                    if (!w) {
                        Why = "a destination without its write";
                        return false;
                    }
                    mi.getOperand(it.OperandIndex) =
                        MCOperand::createReg(kestrin_decoded_register(D.is64, w->reg, w->part));
                    continue;
                }
                const zuno_sim_source s = zuno_sim_resolve_source(D, t, u, zuno_sim_selector(word, it.Slot - 3));
                if (s.kind == 0) {
                    mi.getOperand(it.OperandIndex) = MCOperand::createReg(kestrin_decoded_register(D.is64, s.reg, s.part));
                } else if (s.kind == 1) {
                    uint64_t v;
                    if (!zuno_sim_constant_value(D, kestrin_decoded_clause_address, t, s.half, v)) {
                        Why = "a constant the clause lacks";
                        return false;
                    }
                    mi.getOperand(it.OperandIndex) = MCOperand::createImm(int64_t(v));
                } else if (s.kind == 3) {
                    mi.getOperand(it.OperandIndex) = MCOperand::createImm(0);
                } else {
                    Why = "a temporary";
                    return false;
                }
            }
            /* Each modifier list from the fields the word holds. */
            for (KestrinOperandSlotIterator it(desc, 5); !it.done(); it.next())
                if (it.Slot >= 9 && it.Slot <= 15)
                    mi.getOperand(it.OperandIndex) =
                        MCOperand::createImm(int64_t(kestrin_isa_word_modifiers(opcode, word, it.Slot - 9, nullptr)));
            tuple.unit(u).Inst = mi;
        }
    }
    return true;
}

/* Decodes every clause of a function body up to its zero padding. */
inline std::vector<zuno_sim_clause> kestrin_decode_body(const std::string &Code, std::string &Error)
{
    std::vector<zuno_sim_clause> clauses;
    size_t at = 0;
    while (at < Code.size()) {
        zuno_sim_clause c;
        if (!zuno_sim_decode_clause(reinterpret_cast<const uint8_t *>(Code.data()) + at, Code.size() - at, c, Error))
            break;
        if (c.tuple_count == 0) { /* the padding after the last clause */
            at += 16;
            continue;
        }
        clauses.push_back(c);
        at += c.quadwords * 16;
    }
    return clauses;
}

#endif
