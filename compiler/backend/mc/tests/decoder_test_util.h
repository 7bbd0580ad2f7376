/* The simulator's clause decoder as the encoder's and the printer's oracle:
 * decoded clauses rebuilt as MC clauses (registers, constants read back as
 * immediates, modifiers from the words' fields), and a function body's
 * clauses decoded up to its padding. */
#ifndef ZUNO_BACKEND_DECODER_TEST_UTIL_H
#define ZUNO_BACKEND_DECODER_TEST_UTIL_H

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstrInfo.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"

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

/* Whether any source of the tuple's unit reads through selector `Sel`. */
inline bool kestrin_decoded_unit_reads(const llvm::MCInstrInfo &MII, const zuno_sim_tuple &T, unsigned U, uint32_t Sel)
{
    const unsigned opcode = U ? T.add_opcode : T.fma_opcode;
    if (opcode >= kestrin_isa_opcode_count())
        return false;
    const uint32_t word = U ? T.add_word : T.fma_word;
    for (llvm::KestrinOperandSlotIterator it(MII.get(opcode), 2); !it.done(); it.next())
        if (it.Slot >= 3 && zuno_sim_selector(word, it.Slot - 3) == Sel)
            return true;
    return false;
}

/* The temporary a rebuilt clause gives the result of tuple T's unit U:
 * neighbouring tuples' results apart. */
inline unsigned kestrin_decoded_temporary(unsigned T, unsigned U)
{
    return 2 * (T % 2) + U;
}

/* Rebuilds a clause from its decoding, modifier lists from the fields its
 * words hold; false with Why set for what the rebuild cannot express (a
 * word no row matches, a destination without its write, a temporary, a
 * constant the clause lacks).
 *
 * With a context, the listing's other operands rebuild too. The bytes do
 * not hold the compiler's temporary numbers, only which unit's result a
 * source reads: each tuple's two results get temporaries apart from its
 * neighbours' (a listing compared with this one renumbers its
 * temporaries per clause). A result
 * a later source reads also goes to its temporary, and one no register
 * takes is kept there alone (rNULL or dNULL with the temporary). A uniform
 * or special FAU-RAM value rebuilds as its symbol. */
inline bool kestrin_rebuild_clause(const llvm::MCInstrInfo &MII, const zuno_sim_clause &D, llvm::KestrinMCClause &Out,
                                   std::string &Why, llvm::MCContext *Ctx = nullptr)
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
            /* The temporary the result goes to: 1 + its number, 0 none. */
            unsigned temporary = 0;
            if (Ctx) {
                bool read = t + 1 < D.tuple_count && (kestrin_decoded_unit_reads(MII, next, 0, u ? 7 : 6) ||
                                                      kestrin_decoded_unit_reads(MII, next, 1, u ? 7 : 6));
                if (!u)
                    read = read || kestrin_decoded_unit_reads(MII, dt, 1, 3);
                temporary = read ? 1 + kestrin_decoded_temporary(t, u) : 0;
            }
            for (KestrinOperandSlotIterator it(desc, 2); !it.done(); it.next()) {
                if (it.Slot <= 2) {
                    const zuno_sim_reg_slot *w = nullptr;
                    for (const zuno_sim_reg_slot &s : next.slots)
                        if (s.used && s.write && s.unit == u)
                            w = &s;
                    if (!w && Ctx) {
                        temporary = 1 + kestrin_decoded_temporary(t, u);
                        mi.getOperand(it.OperandIndex) = MCOperand::createReg(D.is64 ? Kestrin::DN : Kestrin::RN);
                        continue;
                    }
                    if (!w) {
                        Why = "a destination without its write";
                        return false;
                    }
                    mi.getOperand(it.OperandIndex) =
                        MCOperand::createReg(kestrin_decoded_register(D.is64, w->reg, w->part));
                    continue;
                }
                const uint32_t sel = zuno_sim_selector(word, it.Slot - 3);
                const zuno_sim_source s = zuno_sim_resolve_source(D, t, u, sel);
                std::string fau;
                if (s.kind == 0) {
                    mi.getOperand(it.OperandIndex) = MCOperand::createReg(kestrin_decoded_register(D.is64, s.reg, s.part));
                } else if (s.kind == 1) {
                    uint64_t v;
                    if (!zuno_sim_constant_value(D, kestrin_decoded_clause_address, t, s.half, v)) {
                        Why = "a constant the clause lacks";
                        return false;
                    }
                    mi.getOperand(it.OperandIndex) = MCOperand::createImm(int64_t(v));
                } else if (s.kind == 3 && Ctx && (sel == 4 || sel == 5) && kestrinFAUCodeName(dt.fau, fau)) {
                    const MCExpr *symbol = MCSymbolRefExpr::create(Ctx->getOrCreateSymbol(fau), *Ctx);
                    mi.getOperand(it.OperandIndex) =
                        MCOperand::createExpr(KestrinMCExpr::create(symbol, D.is64 ? 0 : sel == 5 ? 2 : 1, 0, *Ctx));
                } else if (s.kind == 3) {
                    mi.getOperand(it.OperandIndex) = MCOperand::createImm(0);
                } else if (Ctx) {
                    /* 3: the same tuple's FMA result; 6 and 7: the previous
                     * tuple's FMA and ADD results. */
                    const unsigned from = sel == 3 ? kestrin_decoded_temporary(t, 0)
                                                   : kestrin_decoded_temporary(t + 1, sel == 7);
                    mi.getOperand(it.OperandIndex) = MCOperand::createReg(Kestrin::T0 + from);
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
            /* The instruction's own list (its last operand) names the
             * temporary in its low nibble. */
            if (temporary && desc.getNumDefs() && mi.getNumOperands() &&
                desc.OpInfo[mi.getNumOperands() - 1].OperandType == KestrinOp::OPERAND_MODIFIERS) {
                MCOperand &own = mi.getOperand(mi.getNumOperands() - 1);
                own.setImm(int64_t((uint64_t(own.getImm()) & ~uint64_t(15)) | temporary));
            }
            tuple.unit(u).Inst = mi;
        }
        /* A message's staging register is named by the header, not by the
         * register block. */
        const uint16_t message = kestrinEncodeMCTupleMessage(&tuple.Fma.Inst, &tuple.Add.Inst);
        if (Ctx && (message & 0x80) && (message & 0x1F) < 16) {
            MCInst &mi = tuple.unit(((message >> 5) & 3) != 0).Inst;
            const unsigned operand = (message >> 8) & 7;
            const unsigned number = kestrinFieldMatches(D.header, 45);
            if (operand < mi.getNumOperands())
                mi.getOperand(operand) = MCOperand::createReg(D.is64 ? Kestrin::D0 + number : Kestrin::R0 + number);
            const MCInstrDesc &desc = MII.get(mi.getOpcode());
            if (operand < desc.getNumDefs() && mi.getNumOperands() &&
                desc.OpInfo[mi.getNumOperands() - 1].OperandType == KestrinOp::OPERAND_MODIFIERS) {
                MCOperand &own = mi.getOperand(mi.getNumOperands() - 1);
                own.setImm(int64_t(uint64_t(own.getImm()) & ~uint64_t(15)));
            }
        }
    }
    return true;
}

/* The clause lines of a listing (headers, brackets and instructions),
 * without their source comments. */
inline std::string kestrin_clause_lines(const std::string &Listing)
{
    std::string lines;
    size_t at = 0;
    while (at < Listing.size()) {
        size_t end = Listing.find('\n', at);
        if (end == std::string::npos)
            end = Listing.size();
        std::string line = Listing.substr(at, end - at);
        for (const char *prefix : { "clause ", "} ", "    [", "    ]", "\t*", "\t+", "\t<" })
            if (line.compare(0, strlen(prefix), prefix) == 0) {
                if (line[0] == '\t') {
                    const size_t comment = line.find(" ;");
                    if (comment != std::string::npos)
                        line.erase(comment);
                    while (!line.empty() && line.back() == ' ')
                        line.pop_back();
                }
                lines += line + "\n";
                break;
            }
        at = end + 1;
    }
    return lines;
}

/* The operands of an instruction line after its mnemonic, split at ", "
 * outside braces. */
inline std::vector<std::string> kestrin_line_operands(const std::string &Line, std::string &Head)
{
    std::vector<std::string> operands;
    const size_t space = Line.find(' ', 1);
    Head = Line.substr(0, space);
    if (space == std::string::npos)
        return operands;
    std::string current;
    unsigned depth = 0;
    for (size_t i = space + 1; i < Line.size(); ++i) {
        const char c = Line[i];
        depth += c == '{' || c == '(';
        depth -= (c == '}' || c == ')') && depth;
        if (!depth && c == ',' && i + 1 < Line.size() && Line[i + 1] == ' ') {
            operands.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        current += c;
    }
    operands.push_back(current);
    return operands;
}

/* A listing's clause lines with each clause's temporaries renamed by the
 * value they hold: a result's temporary takes the next number of the
 * clause, a source the number of the latest result of its name (a line
 * reads its sources before its result is written). A result no source
 * reads loses its temporary ("r3:t1" becomes "r3", "t1" alone "t_"), as
 * the code does not say it was kept. `HasResult` tells whether a
 * mnemonic's first operand is a result. */
inline std::string kestrin_renumber_temporaries(const std::string &Lines,
                                                const std::function<bool(const std::string &)> &HasResult)
{
    struct line {
        std::string text, head;
        std::vector<std::string> operands;
        bool instruction = false;
        int result = -1; /* the value it writes to a temporary */
    };
    std::vector<line> lines;
    std::vector<size_t> reads;
    std::map<std::string, int> latest;
    /* A temporary token: "t" and digits at the operand's start or after
     * ':', ending the operand or followed by a modifier. */
    auto temporary_at = [](const std::string &op, size_t i, size_t &end) {
        if (op[i] != 't' || (i > 0 && op[i - 1] != ':') || i + 1 >= op.size() || !isdigit((unsigned char)op[i + 1]))
            return false;
        end = i + 1;
        while (end < op.size() && isdigit((unsigned char)op[end]))
            ++end;
        return end == op.size() || op[end] == '.' || op[end] == ':';
    };
    size_t at = 0;
    while (at < Lines.size()) {
        size_t end = Lines.find('\n', at);
        if (end == std::string::npos)
            end = Lines.size();
        line l;
        l.text = Lines.substr(at, end - at);
        at = end + 1;
        if (l.text.compare(0, 7, "clause ") == 0)
            latest.clear();
        l.instruction = !l.text.empty() && l.text[0] == '\t';
        if (l.instruction) {
            l.operands = kestrin_line_operands(l.text, l.head);
            const bool result = !l.operands.empty() && HasResult(l.head.substr(1));
            for (size_t k = result ? 1 : 0; k < l.operands.size(); ++k) {
                std::string &op = l.operands[k], renamed;
                for (size_t i = 0; i < op.size(); ++i) {
                    size_t e;
                    if (!temporary_at(op, i, e)) {
                        renamed += op[i];
                        continue;
                    }
                    const auto found = latest.find(op.substr(i + 1, e - i - 1));
                    if (found == latest.end()) {
                        renamed += "t?";
                    } else {
                        ++reads[size_t(found->second)];
                        renamed += "\x01" + std::to_string(found->second) + "\x02";
                    }
                    i = e - 1;
                }
                op = renamed;
            }
            if (result) {
                std::string &op = l.operands[0];
                const size_t colon = op.rfind(':');
                size_t i = colon == std::string::npos ? 0 : colon + 1;
                size_t e;
                if (!op.empty() && op[0] != '@' && temporary_at(op, i, e)) {
                    /* "t1:t0": a temporary register as the result is no
                     * register write, as "t0" alone. */
                    size_t f;
                    if (i > 0 && temporary_at(op, 0, f) && f + 1 == i) {
                        op.erase(0, i);
                        e -= i;
                        i = 0;
                    }
                    l.result = int(reads.size());
                    latest[op.substr(i + 1, e - i - 1)] = l.result;
                    reads.push_back(0);
                    op = op.substr(0, i) + "\x03" + op.substr(e);
                }
            }
        }
        lines.push_back(std::move(l));
    }
    /* The values in the order of their results, those read only. */
    std::vector<int> number(reads.size(), -1);
    int next = 0;
    for (const line &l : lines)
        if (l.result >= 0 && reads[size_t(l.result)])
            number[size_t(l.result)] = next++;
    std::string out;
    for (line &l : lines) {
        if (!l.instruction) {
            out += l.text + "\n";
            continue;
        }
        out += l.head;
        for (size_t k = 0; k < l.operands.size(); ++k) {
            std::string op = l.operands[k];
            const size_t mark = op.find('\x03');
            if (mark != std::string::npos) {
                const int n = number[size_t(l.result)];
                if (n >= 0)
                    op.replace(mark, 1, "t" + std::to_string(n));
                else if (mark > 0)
                    op.erase(mark - 1, 2); /* the ':' before it too */
                else
                    op.replace(mark, 1, "t_");
            }
            for (size_t i; (i = op.find('\x01')) != std::string::npos;) {
                const size_t j = op.find('\x02', i);
                const int value = std::stoi(op.substr(i + 1, j - i - 1));
                op.replace(i, j - i + 1, "t" + std::to_string(number[size_t(value)]));
            }
            out += (k ? ", " : " ") + op;
        }
        out += "\n";
    }
    return out;
}

/* Whether the decoder's line reads as the printer's: where the printer
 * names a symbol the code holds the operand's constant before the link
 * patches it, so the decoder lists a number in its place (counted into
 * `Relocated`); a constant the printer reads through a word select is the
 * decoder's number; `SameWord` tells two mnemonics whose words are the
 * same. */
inline bool kestrin_lines_match(const std::string &Printed, const std::string &Decoded, size_t &Relocated,
                                const std::function<bool(const std::string &, const std::string &)> &SameWord)
{
    if (Printed == Decoded)
        return true;
    std::string printedHead, decodedHead;
    const std::vector<std::string> p = kestrin_line_operands(Printed, printedHead);
    const std::vector<std::string> d = kestrin_line_operands(Decoded, decodedHead);
    /* Opcodes whose words are the same read back as one of them. */
    if ((printedHead != decodedHead && !SameWord(printedHead.substr(1), decodedHead.substr(1))) ||
        p.size() != d.size())
        return false;
    size_t symbols = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == d[i])
            continue;
        /* A source without a lane reads the low half, the field's zero. */
        if (d[i] == p[i] + ".h0")
            continue;
        /* A 64-bit clause reads a FAU-RAM value and its low word through
         * the same selector. */
        if (!d[i].empty() && d[i][0] != '#' && p[i] == d[i] + ".w0")
            continue;
        /* "#K.w0" and "#K.w1": the word of K the instruction reads. */
        if (p[i].size() > 4 && p[i][0] == '#' && d[i].size() > 1 && d[i][0] == '#' &&
            (p[i].compare(p[i].size() - 3, 3, ".w0") == 0 || p[i].compare(p[i].size() - 3, 3, ".w1") == 0)) {
            const uint64_t k = strtoull(p[i].c_str() + 1, nullptr, 10), v = strtoull(d[i].c_str() + 1, nullptr, 10);
            if (p[i].back() == '0' ? v == uint32_t(k) : v == k >> 32)
                continue;
            return false;
        }
        /* A number in the code, a symbol or an expression in the listing. */
        const char first = p[i].empty() ? '#' : p[i][0];
        const bool reg = (strchr("rdqtu", first) && p[i].size() > 1 && isdigit((unsigned char)p[i][1])) ||
                         p[i].compare(0, 5, "rNULL") == 0 || p[i].compare(0, 5, "dNULL") == 0;
        if (d[i].empty() || d[i][0] != '#' || reg || first == '#' || first == '{' || first == '@')
            return false;
        ++symbols;
    }
    Relocated += symbols;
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
