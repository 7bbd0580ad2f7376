/* Kernel compile statistics: the code generator's instruction counts read
 * from the compiled kernel module into the kernel binary, and their text
 * report with the units that bound each code path. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Format.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/zuno_clcc_bridge.h"

namespace {

/* The low 32 bits of operand `i` of `node` as an unsigned number; 0 when it
 * is no integer constant. */
uint32_t clccp_count(const llvm::MDNode *node, unsigned i)
{
    // Both a null node and an index past the end count as 0, so callers can pass the result of
    // clccp_operand_node straight in and a short or absent tuple reads as zeros.
    if (!node || i >= node->getNumOperands())
        return 0;
    // Masking to 32 bits comes before getZExtValue, which accepts only values that fit in 64 bits.
    // An i64 of -1 therefore reads as 4294967295, not as a negative count.
    if (auto *value = llvm::mdconst::dyn_extract_or_null<llvm::ConstantInt>(node->getOperand(i)))
        return (uint32_t)value->getValue().getLoBits(32).getZExtValue();
    return 0;
}

const llvm::MDNode *clccp_operand_node(const llvm::MDNode *node, unsigned i)
{
    // Unlike clccp_count, this needs a non-null `node`. An operand that is null or no MDNode gives
    // nullptr.
    return i < node->getNumOperands() ? llvm::dyn_cast_or_null<llvm::MDNode>(node->getOperand(i).get()) : nullptr;
}

} // namespace

void kestrin_read_kernel_statistics(clcc_kernel_binary &binary, const llvm::Module &module)
{
    const llvm::NamedMDNode *list = module.getNamedMetadata("kestrin.static.alt.cycle.count");
    // Without an entry the binary's statistics fields keep whatever values they had before the
    // call.
    if (!list || list->getNumOperands() == 0)
        return;
    // Only the first entry is read. Its operand 1 holds the six totals, operand 2 the shortest
    // path and operand 3 the longest; the last two may be absent.
    const llvm::MDNode *node = list->getOperand(0);
    const llvm::MDNode *counts = clccp_operand_node(node, 1);
    binary.emitted_a = (float)clccp_count(counts, 0);
    binary.emitted_l = (float)clccp_count(counts, 1);
    binary.emitted_t = (float)clccp_count(counts, 2);
    binary.work_registers = clccp_count(counts, 3);
    binary.spilling = clccp_count(counts, 4);
    binary.uniform_registers = clccp_count(counts, 5);
    if (node->getNumOperands() >= 3) {
        const llvm::MDNode *shortest = clccp_operand_node(node, 2);
        binary.shortest_a = (float)clccp_count(shortest, 0);
        binary.shortest_l = (float)clccp_count(shortest, 1);
        binary.shortest_t = (float)clccp_count(shortest, 2);
    } else {
        // -1 marks an unknown path. It can't collide with a real figure, because clccp_count
        // yields unsigned values, and print_statistics tests for exactly this value.
        binary.shortest_a = binary.shortest_l = binary.shortest_t = -1.0f;
    }
    if (node->getNumOperands() >= 4) {
        const llvm::MDNode *longest = clccp_operand_node(node, 3);
        binary.longest_a = (float)clccp_count(longest, 0);
        binary.longest_l = (float)clccp_count(longest, 1);
        binary.longest_t = (float)clccp_count(longest, 2);
    } else {
        binary.longest_a = binary.longest_l = binary.longest_t = -1.0f;
    }
}

// Finds the largest of the three values and names each unit that reaches it: 4, 2, 4 sets `max` to
// 4 and returns "A/T". All zeros return "A/L/T", since every value equals the starting maximum.
std::string kestrin_bound_units(float a, float l, float t, float &max)
{
    max = 0;
    bool bound[3] = { false, false, false };
    const float values[3] = { a, l, t };
    for (int i = 0; i < 3; ++i) {
        if (values[i] > max) {
            max = values[i];
            // A new maximum drops the units that tied at the lower one.
            bound[0] = bound[1] = bound[2] = false;
            bound[i] = true;
        } else if (values[i] == max) {
            bound[i] = true;
        }
    }
    std::string units;
    for (int i = 0; i < 3; ++i)
        if (bound[i]) {
            if (!units.empty())
                units += "/";
            units += "ALT"[i];
        }
    return units;
}

void clcc_kernel_binary::print_statistics(llvm::raw_ostream &out) const
{
    out << "\nEntry point: " << name << "\n";
    out << work_registers << " work registers used";
    if (spilling)
        out << " with spilling";
    out << ", " << uniform_registers << " uniform registers used\n\n";
    out << "Tuples:                                   A / L / T / Overall\n";
    // Emitted tuples are added up, while the path lines below take the maximum of the units: 10, 4
    // and 2 give 16 here but 10 for a path.
    const float sum = emitted_a + emitted_l + emitted_t;
    out << llvm::format("Number of tuples emitted:                %3g + %3g + %3g = %3g\n", (double)emitted_a,
                        (double)emitted_l, (double)emitted_t, (double)sum);
    // Operand 3 can't exist without operand 2, so an unknown shortest path means the longest is
    // unknown too.
    if (shortest_a == -1.0f) {
        out << "Number of tuples for shortest code path unknown (the shader contains printf calls)\n";
        out << "Number of tuples for longest code path unknown (the shader contains printf calls)\n";
    } else {
        float max = 0;
        std::string units = kestrin_bound_units(shortest_a, shortest_l, shortest_t, max);
        out << llvm::format("Number of tuples for shortest code path: %3g / %3g / %3g = %3g", (double)shortest_a,
                            (double)shortest_l, (double)shortest_t, (double)max);
        out << " (" << units << " bound)\n";
        if (longest_a == -1.0f) {
            out << "Number of tuples for longest code path unknown (the shader contains loops)\n";
        } else {
            // `max` can be reused because kestrin_bound_units resets it first.
            units = kestrin_bound_units(longest_a, longest_l, longest_t, max);
            out << "Number of tuples for longest code path:  ";
            out << llvm::format("%3g / %3g / %3g = %3g", (double)longest_a, (double)longest_l, (double)longest_t,
                                (double)max);
            out << " (" << units << " bound)\n";
        }
    }
    out << "Note: The tuple counts do not include possible stalls due to cache misses.\n";
}
