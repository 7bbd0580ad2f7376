/* An oracle for finished clause headers: follows the messages still
 * outstanding over every path from the entry (to a fixed point over the
 * blocks), and reports every clause that runs before a message it depends
 * on is done. Shared by the finalizer's tests and the
 * corpus runs; it reads the message instructions' own operands, not the
 * clause analysis' tables.
 *
 * The model: a message completes after its clause has gone. Its results
 * (the message's definitions, and those of an atomic's FMA part) are
 * written when it completes; a store reads the value it stores (its first
 * operand) when it runs. A later clause may not reference a register an
 * outstanding message writes, redefine the value register an outstanding
 * store still reads (unless a staging barrier ran since), or touch memory
 * in a way that conflicts with it (either side storing; the stack's
 * outgoing-argument area is apart from frame objects and from the memory
 * IR pointers reach, and accesses whose alias scopes the other declares
 * not to alias are apart). A work-group
 * barrier starts only when every earlier message is done. A message is
 * done after a clause whose wait bitmap names its slot. With `entry` set,
 * every path that leaves the function must end in a clause marked as the
 * end of the shader. */
#ifndef ZUNO_BACKEND_CLAUSE_WAIT_CHECKER_H
#define ZUNO_BACKEND_CLAUSE_WAIT_CHECKER_H

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"

struct kestrin_wait_checker {
    struct outstanding {
        const llvm::MachineInstr *producer;
        const llvm::MachineInstr *message;
        uint32_t slot;
        llvm::SmallVector<llvm::Register, 4> writes, reads;
        bool memory, store;
        int space;
    };

    /* Where a message's memory is: 1 only the outgoing-argument area of the
     * stack, 2 only memory through IR pointers, 3 only frame objects, 0
     * unknown. */
    static int space_of(const llvm::MachineInstr &msg)
    {
        int space = -1;
        for (const llvm::MachineMemOperand *o : msg.memoperands()) {
            const llvm::PseudoSourceValue *psv = o->getPseudoValue();
            int s = 0;
            if (!psv && o->getValue())
                s = 2;
            else if (psv && psv->kind() == llvm::PseudoSourceValue::Stack)
                s = 1;
            else if (psv && psv->kind() == llvm::PseudoSourceValue::FixedStack)
                s = 3;
            space = space < 0 || space == s ? s : 0;
        }
        return space < 0 ? 0 : space;
    }

    /* The argument area is apart from frame objects and from what IR
     * pointers reach; everything else may overlap. */
    static bool may_overlap(int a, int b) { return !((a == 1 && b >= 2) || (b == 1 && a >= 2)); }

    /* Every scope of each of a's accesses is among those every access of
     * b does not alias. */
    static bool scopes_cover(const llvm::MachineInstr &a, const llvm::MachineInstr &b)
    {
        if (a.memoperands_empty() || b.memoperands_empty())
            return false;
        for (const llvm::MachineMemOperand *x : a.memoperands()) {
            const llvm::MDNode *scopes = x->getAAInfo().Scope;
            if (!scopes || scopes->getNumOperands() == 0)
                return false;
            for (const llvm::MachineMemOperand *y : b.memoperands()) {
                const llvm::MDNode *apart = y->getAAInfo().NoAlias;
                if (!apart)
                    return false;
                for (const llvm::MDOperand &scope : scopes->operands())
                    if (std::find(apart->op_begin(), apart->op_end(), scope.get()) == apart->op_end())
                        return false;
            }
        }
        return true;
    }
    static bool scoped_apart(const llvm::MachineInstr &a, const llvm::MachineInstr &b)
    {
        return scopes_cover(a, b) || scopes_cover(b, a);
    }

    llvm::MachineFunction &mf;
    const llvm::TargetRegisterInfo &tri;
    std::vector<std::string> faults;
    unsigned exits = 0; /* walks of a block that leaves the function */
    bool entry = false;

    explicit kestrin_wait_checker(llvm::MachineFunction &MF) : mf(MF), tri(*MF.getSubtarget().getRegisterInfo()) {}

    std::string where(const llvm::MachineInstr &h)
    {
        const llvm::SmallVector<llvm::MachineInstr *, 8> clauses =
            llvm::kestrinBlockClauses(*const_cast<llvm::MachineBasicBlock *>(h.getParent()));
        const unsigned i = unsigned(std::find(clauses.begin(), clauses.end(), &h) - clauses.begin());
        return "bb." + std::to_string(h.getParent()->getNumber()) + " clause " + std::to_string(i);
    }

    static bool is_barrier(const llvm::MachineInstr &msg) { return msg.getOpcode() == llvm::Kestrin::ADD_BARRIER; }

    /* An atomic's old value comes back through its FMA part. */
    bool is_atomic_part(const llvm::MachineInstr &mi) const
    {
        return mf.getSubtarget().getInstrInfo()->getName(mi.getOpcode()).startswith("FMA_ATOM_");
    }

    void check(llvm::MachineInstr &h, const std::vector<outstanding> &live)
    {
        llvm::MachineInstr *msg = nullptr;
        const bool message = llvm::kestrinMessageKind(llvm::kestrinFindClauseMessage(h, &msg)) < 16;
        const bool memory = message && (msg->mayLoad() || msg->mayStore());
        const int space = memory ? space_of(*msg) : 0;
        if (message && is_barrier(*msg) && !live.empty())
            faults.push_back(where(h) + " starts a barrier before the message of " + where(*live.front().producer) +
                             " is done");
        for (const outstanding &o : live) {
            const char *why = o.memory && memory && (o.store || msg->mayStore()) &&
                                      may_overlap(o.space, space) && !scoped_apart(*o.message, *msg)
                                  ? "memory"
                                  : nullptr;
            for (llvm::MachineInstr &mi : llvm::kestrinClauseMembers(h))
                for (const llvm::MachineOperand &mo : mi.operands()) {
                    if (!mo.isReg() || !mo.getReg().isPhysical())
                        continue;
                    for (llvm::Register w : o.writes)
                        if (tri.regsOverlap(mo.getReg(), w))
                            why = "a result register";
                    for (llvm::Register r : o.reads)
                        if (mo.isDef() && tri.regsOverlap(mo.getReg(), r))
                            why = "the stored value's register";
                }
            if (why)
                faults.push_back(where(h) + " runs before the message of " + where(*o.producer) + " is done (" +
                                 why + ")");
        }
    }

    void apply(llvm::MachineInstr &h, std::vector<outstanding> &live)
    {
        llvm::MachineInstr *msg = nullptr;
        const uint16_t d = llvm::kestrinFindClauseMessage(h, &msg);
        const uint64_t header = llvm::kestrinGetClauseHeader(h);
        if (llvm::kestrinMessageKind(d) < 16) {
            outstanding o{ &h, msg, llvm::kestrinFieldMatches(header, llvm::KCF_ds), {}, {},
                           msg->mayLoad() || msg->mayStore(), msg->mayStore(), space_of(*msg) };
            for (const llvm::MachineOperand &mo : msg->operands())
                if (mo.isReg() && mo.isDef() && mo.getReg().isPhysical() && mo.getReg() != llvm::Kestrin::HiddenReg)
                    o.writes.push_back(mo.getReg());
            for (llvm::MachineInstr &mi : llvm::kestrinClauseMembers(h))
                if (is_atomic_part(mi))
                    for (const llvm::MachineOperand &mo : mi.defs())
                        if (mo.isReg() && mo.getReg().isPhysical())
                            o.writes.push_back(mo.getReg());
            const llvm::MachineOperand *value = msg->getNumOperands() ? &msg->getOperand(0) : nullptr;
            if (msg->mayStore() && !msg->mayLoad() && value && value->isReg() && value->isUse() &&
                value->getReg().isPhysical())
                o.reads.push_back(value->getReg());
            live.push_back(o);
        }
        /* The staging barrier: earlier messages have read their registers. */
        if (llvm::kestrinDecodeHeaderField(header, 44))
            for (outstanding &o : live)
                o.reads.clear();
        const uint32_t wait = llvm::kestrinFieldMatches(header, llvm::KCF_dwb);
        live.erase(std::remove_if(live.begin(), live.end(),
                                  [&](const outstanding &o) { return (wait >> o.slot) & 1; }),
                   live.end());
    }

    /* The clauses of one block over the messages outstanding at its entry;
     * with `entry` set, an exit must end the shader. */
    std::vector<outstanding> walk(llvm::MachineBasicBlock &b, std::vector<outstanding> live)
    {
        const llvm::SmallVector<llvm::MachineInstr *, 8> clauses = llvm::kestrinBlockClauses(b);
        for (llvm::MachineInstr *h : clauses) {
            check(*h, live);
            apply(*h, live);
        }
        if (b.succ_empty()) {
            ++exits;
            if (entry && (clauses.empty() ||
                          !llvm::kestrinDecodeHeaderField(llvm::kestrinGetClauseHeader(*clauses.back()), llvm::KCF_eos)))
                faults.push_back("bb." + std::to_string(b.getNumber()) +
                                 " leaves the shader without an end-of-shader clause");
        }
        return live;
    }

    /* A message's state on a path is its own: what a clause finds or does
     * to one outstanding message does not depend on the others. So the
     * messages outstanding at a block's entry on some path are the union
     * over its predecessors, and a block is walked again only when its
     * entry gains a message (or one whose stored value is still read).
     * Each block is walked at most once per such gain: linear in the
     * messages, where every path would be exponential in the branches. */
    bool run()
    {
        if (!mf.empty()) {
            std::map<int, std::vector<outstanding>> in;
            std::vector<llvm::MachineBasicBlock *> work{ &mf.front() };
            std::vector<bool> queued(mf.getNumBlockIDs());
            queued[mf.front().getNumber()] = true;
            in[mf.front().getNumber()];
            while (!work.empty()) {
                llvm::MachineBasicBlock *b = work.back();
                work.pop_back();
                queued[b->getNumber()] = false;
                const std::vector<outstanding> out = walk(*b, in[b->getNumber()]);
                for (llvm::MachineBasicBlock *s : b->successors()) {
                    const bool first = !in.count(s->getNumber());
                    std::vector<outstanding> &entry_live = in[s->getNumber()];
                    bool grew = first;
                    for (const outstanding &o : out)
                        if (std::none_of(entry_live.begin(), entry_live.end(), [&](const outstanding &e) {
                                return e.producer == o.producer && e.reads.empty() == o.reads.empty();
                            })) {
                            entry_live.push_back(o);
                            grew = true;
                        }
                    if (grew && !queued[s->getNumber()]) {
                        queued[s->getNumber()] = true;
                        work.push_back(s);
                    }
                }
            }
        }
        std::sort(faults.begin(), faults.end());
        faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
        return faults.empty();
    }

    std::string report() const
    {
        std::string out;
        for (const std::string &l : faults)
            out += l + "\n";
        return out;
    }
};

#endif
