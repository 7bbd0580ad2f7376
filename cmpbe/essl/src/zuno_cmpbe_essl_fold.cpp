/* Constant folding of checked expressions. The checker hands each node
 * over after its operands; a node whose operands are all constants becomes
 * a new constant node holding the value the GPU computes (the arithmetic is
 * in the constant-arithmetic file), references to `const` variables become
 * copies of their initialisers, and everything else stays. The texture
 * operations whose offset or component arguments must be constant are
 * checked here too. The folder never reads outside a constant: an index
 * past its end leaves the node as it is (the checker has reported it). */
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

namespace {

// False for a null node, so callers test optional children without a separate check. Structs and
// arrays of aggregates stay constructor nodes even when all their parts are constant; those need
// cmpbep_essl_node_is_constant_initializer instead.
int is_constant(const cmpbep_essl_node *node)
{
    return node && cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_CONSTANT;
}

// The node itself must not be null. An untyped node counts 0 components, which the folds below
// mostly treat as a reason to leave the expression alone.
uint32_t components(const cmpbep_essl_node *node)
{
    return node->type ? cmpbep_essl_type_component_count(node->type) : 0;
}

uint32_t hw_rev(const cmpbep_essl_folder *folder)
{
    return folder->options ? folder->options->hw_rev : 0;
}

/* A constant node of the folded node's type and position, or null after
 * setting the log's out-of-memory flag. */
cmpbep_essl_node *new_constant(cmpbep_essl_folder *folder, const cmpbep_essl_node *like, uint32_t count)
{
    // count is the number of value slots the caller then fills, one 64-bit slot per component.
    cmpbep_essl_node *node = cmpbep_essl_node_new_constant(folder->arena, count);
    if (!node) {
        cmpbep_log_set_out_of_memory(folder->log);
        return nullptr;
    }
    // The type is copied here, precision included, so a fold that adjusts the precision of `like`
    // has to do so before it calls this.
    cmpbep_essl_typeref_copy(node, like);
    cmpbep_essl_node_copy_source_words(node, like);
    return node;
}

/* An operand chosen by a fold keeps the folded node's type and position. */
cmpbep_essl_node *take_over(cmpbep_essl_node *result, const cmpbep_essl_node *node)
{
    // The operand is changed in place, not copied. It must therefore belong to this expression
    // alone, which is why substitute deep-copies an initialiser before it comes here.
    cmpbep_essl_typeref_copy(result, node);
    cmpbep_essl_node_copy_source_words(result, node);
    return result;
}

/* The node's type in the storage precision of p (p 0 keeps it); 0 when
 * memory ran out. */
int set_precision(cmpbep_essl_folder *folder, cmpbep_essl_node *node, uint32_t p)
{
    if (!p)
        return 1;
    // Compare in storage precision first, so that a node already stored that way keeps its type
    // object and no new type is requested.
    const uint32_t stored = cmpbep_essl_storage_precision(node->type, p);
    if (cmpbep_essl_type_innermost_precision(node->type) == stored)
        return 1;
    cmpbep_essl_type *t = cmpbep_essl_type_with_precision(folder->types, node->type, stored);
    if (!t)
        return cmpbep_log_set_out_of_memory(folder->log), 0;
    // Only this node is pointed at the new type; other nodes that share the old type object keep
    // it.
    node->type = t;
    return 1;
}

/* The precision of a folded node, set before the arithmetic: the checker
 * leaves expression precisions to the later precision pass, but a folded
 * value is final, so it must be computed at the precision the GPU would
 * use. That is the highest precision among the operands (a literal has
 * none; a const variable's copy carries its declared one); `last` bounds
 * the operands that count. A node whose operands have none keeps its type,
 * and so does one with a precision of its own unless `replace` says that
 * precision is only a built-in prototype's. 0 when memory ran out. */
int take_operand_precision(cmpbep_essl_folder *folder, cmpbep_essl_node *node, uint32_t last, int replace = 0)
{
    // Without a type cache no precision can be applied, and the node is folded with the type it
    // has. That counts as success, not as a failure.
    if (!node->type || !folder->types || !cmpbep_essl_type_takes_precision(node->type) ||
        (!replace && cmpbep_essl_type_innermost_precision(node->type)))
        return 1;
    uint32_t p = 0;
    // `last` is an inclusive index. An array access passes 0, so the precision of the index does
    // not affect the element; a binary operator passes 1 to look at both sides.
    for (uint32_t i = 0; i < node->child_count && i <= last; ++i) {
        const cmpbep_essl_node *child = node->children[i];
        const uint32_t q = child && child->type ? cmpbep_essl_type_innermost_precision(child->type) : 0;
        // Precisions compare as numbers, the larger one winning, and 0 means none. Operands with
        // 0, 2 and 1 give 2; if all have 0, set_precision leaves the type unchanged.
        p = q > p ? q : p;
    }
    return set_precision(folder, node, p);
}

// The result has three meanings, shared by the other folds that take the folder: the same node
// when nothing could be folded, another node that replaces it, or null when memory ran out.
cmpbep_essl_node *fold_unary(cmpbep_essl_folder *folder, cmpbep_essl_node *node)
{
    cmpbep_essl_node *operand = node->child_count ? node->children[0] : nullptr;
    if (!operand)
        return node;
    switch (node->op.op) {
    // Works on a struct constructor, including the copy that replaced a reference to a const
    // struct. The chosen child is returned with its own type and position, so it can be a constant
    // or a nested constructor.
    case CMPBEP_ESSL_OP_MEMBER: {
        const cmpbep_essl_member *member = static_cast<const cmpbep_essl_member *>(node->value.slots[1].ptr);
        if (!member || cmpbep_essl_node_kind(operand) != CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR ||
            member->index >= operand->child_count || !cmpbep_essl_node_is_constant_initializer(operand))
            return node;
        return operand->children[member->index];
    }
    case CMPBEP_ESSL_OP_SWIZZLE: {
        if (!is_constant(operand) || !node->type)
            return node;
        const uint32_t size = cmpbep_essl_type_vector_size(node->type), available = operand->value_words;
        // Check the lanes before allocating anything: one selector past the operand's stored words
        // leaves the whole swizzle unfolded. Selectors of 0x80 and above pick no component and are
        // exempt.
        for (uint32_t i = 0; i < size; ++i)
            if (node->value.lanes[i] < 0x80 && node->value.lanes[i] >= available)
                return node;
        // Lanes that pick no component keep the zero set here. With an operand of 1, 2, 3 and
        // selectors 2, 0 the result is 3, 1.
        uint64_t lanes[4] = {};
        for (uint32_t i = 0; i < size && i < 4; ++i)
            if (node->value.lanes[i] < 0x80)
                lanes[i] = operand->value.slots[node->value.lanes[i]].u64;
        cmpbep_essl_node *result = new_constant(folder, node, size);
        if (result)
            for (uint32_t i = 0; i < size && i < 4; ++i)
                result->value.slots[i].u64 = lanes[i];
        return result;
    }
    case CMPBEP_ESSL_OP_NOT:
    case CMPBEP_ESSL_OP_NEGATE:
    case CMPBEP_ESSL_OP_PLUS:
    case CMPBEP_ESSL_OP_BIT_NOT: {
        if (!is_constant(operand) || !node->type)
            return node;
        const uint32_t n = components(node);
        if (n > operand->value_words)
            return node;
        // This may replace node->type, which the scalar fold below receives as its result type and
        // new_constant copies, so it has to come before both.
        if (!take_operand_precision(folder, node, 0))
            return nullptr;
        cmpbep_essl_node *result = new_constant(folder, node, n);
        if (result)
            for (uint32_t i = 0; i < n; ++i)
                result->value.slots[i].u64 = cmpbep_essl_fold_scalar_op(
                    node->type, node->op.op, operand->value.slots[i].u64, 0, 0, operand->type, nullptr, hw_rev(folder));
        return result;
    }
    default: return node;
    }
}

/* The initialiser of a `const` variable with a constant value, or null. */
const cmpbep_essl_node *const_initializer(const cmpbep_essl_node *reference)
{
    // Only variables in const storage qualify. The body is the initialiser that
    // cmpbep_essl_fold_node stored when it reached the declaration, so a reference folded before
    // its declaration would not see the folded value.
    const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(reference->value.slots[0].ptr);
    if (!symbol || cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE ||
        cmpbep_essl_layout_storage(&symbol->layout) != CMPBEP_ESSL_STORAGE_CONST)
        return nullptr;
    const cmpbep_essl_node *body = static_cast<const cmpbep_essl_node *>(symbol->body);
    return cmpbep_essl_node_is_constant_initializer(body) ? body : nullptr;
}

/* A copy of a const variable's initialiser in place of a reference; the
 * reference itself when there is none; null when memory ran out. */
cmpbep_essl_node *substitute(cmpbep_essl_folder *folder, cmpbep_essl_node *reference)
{
    const cmpbep_essl_node *body = const_initializer(reference);
    if (!body)
        return reference;
    // Each reference gets its own copy because take_over rewrites type and position in place.
    // Sharing the initialiser would let one use change the declaration and the other uses.
    cmpbep_essl_node *copy = cmpbep_essl_node_deep_copy(folder->arena, body);
    if (!copy) {
        cmpbep_log_set_out_of_memory(folder->log);
        return nullptr;
    }
    take_over(copy, reference);
    /* The copy stands for the variable: it has the variable's declared
     * precision, which the reference's type does not carry yet. */
    const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(reference->value.slots[0].ptr);
    // Runs after take_over, which has just replaced the copy's type with the reference's. A
    // precision already present on that type wins over the one in the symbol's layout.
    if (copy->type && folder->types && cmpbep_essl_type_takes_precision(copy->type) &&
        !cmpbep_essl_type_innermost_precision(copy->type) &&
        !set_precision(folder, copy, cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_PRECISION)))
        return nullptr;
    return copy;
}

// fold_binary has already made sure that both children exist and that the node has a type.
cmpbep_essl_node *fold_index(cmpbep_essl_folder *folder, cmpbep_essl_node *node)
{
    cmpbep_essl_node *left = node->children[0], *right = node->children[1];
    if (!is_constant(right) || !right->type || !node->type)
        return node;
    // The base is still a variable reference because cmpbep_essl_fold_node holds it back until the
    // index is known. With a constant index it is replaced now; with any other index the variable
    // stays, and its initialiser is not copied into the expression.
    if (cmpbep_essl_node_kind(left) == CMPBEP_ESSL_NODE_VARIABLE && const_initializer(left)) {
        left = substitute(folder, left);
        if (!left)
            return nullptr;
        node->children[0] = left;
    }
    const int64_t index = cmpbep_essl_constant_to_int(right->type, right->value.slots[0].u64);
    if (index < 0)
        return node;
    if (cmpbep_essl_node_kind(left) == CMPBEP_ESSL_NODE_CONSTRUCTOR && left->type &&
        left->type->kind == CMPBEP_ESSL_KIND_ARRAY && cmpbep_essl_node_is_constant_initializer(left))
        /* an array of structs or arrays: the element is a constructor child */
        return (uint64_t)index < left->child_count ? take_over(left->children[index], node) : node;
    // From here on the base is a flat constant: a vector, a matrix, or an array whose elements
    // were packed one after another by fold_constructor.
    if (!is_constant(left))
        return node;
    // Only operand 0, the indexed value, gives its precision to the element.
    if (!take_operand_precision(folder, node, 0))
        return nullptr;
    const uint64_t n = components(node);
    // The element must fit both the stored words and the type of the base. Testing the index
    // against the quotient first also keeps index * n from overflowing. For a 3x3 matrix and index
    // 1, n is 3: 1 < 9 / 3 and 3 + 3 <= 9, so slots 3 to 5 are copied.
    if (n == 0 || (uint64_t)index >= ((uint64_t)left->value_words / n) ||
        (uint64_t)index * n + n > components(left))
        return node;
    cmpbep_essl_node *result = new_constant(folder, node, (uint32_t)n);
    if (result)
        for (uint64_t i = 0; i < n; ++i)
            result->value.slots[i].u64 = left->value.slots[index * n + i].u64;
    return result;
}

/* Component-wise with broadcasting, or the linear-algebra product. */
cmpbep_essl_node *fold_arithmetic(cmpbep_essl_folder *folder, cmpbep_essl_node *node, const cmpbep_essl_node *left,
                                  const cmpbep_essl_node *right)
{
    // Component counts of the left side, the right side and the result. A zero count, or a type
    // that claims more components than the constant stores, leaves the node unfolded.
    const uint32_t a = components(left), b = components(right), n = components(node);
    if (!a || !b || !n || a > left->value_words || b > right->value_words)
        return node;
    if (!take_operand_precision(folder, node, 1))
        return nullptr;
    const uint32_t op = node->op.op;
    const int left_matrix = left->type->kind == CMPBEP_ESSL_KIND_MATRIX;
    const int right_matrix = right->type->kind == CMPBEP_ESSL_KIND_MATRIX;
    // A matrix multiplied by anything with more than one component is a true product and cannot be
    // done slot by slot. A matrix times a scalar has one count of 1, so it falls through to the
    // component-wise loop.
    if (op == CMPBEP_ESSL_OP_MUL && ((left_matrix && b > 1) || (right_matrix && a > 1))) {
        // Sixteen words hold the largest product, a 4x4 matrix. The result goes through this
        // buffer so that no constant node is allocated when the operation cannot be folded.
        uint64_t out[16] = {};
        if (n > 16 || !cmpbep_essl_fold_vector_op(node->type, op, out, a, &left->value.slots[0].u64,
                                                  &right->value.slots[0].u64, nullptr, nullptr, left->type,
                                                  right->type, hw_rev(folder)))
            return node;
        cmpbep_essl_node *result = new_constant(folder, node, n);
        if (result)
            for (uint32_t i = 0; i < n; ++i)
                result->value.slots[i].u64 = out[i];
        return result;
    }
    // The wider side sets the number of steps. For a vec3 plus a float a is 3 and b is 1, so count
    // is 3 and the loop reads right slot 0 each time, while the left slot advances.
    const uint32_t count = a > b ? a : b;
    if (count != n && !(n == 1 && count == 1))
        return node; /* only the comparisons give a scalar from vectors, and they fold as a whole */
    cmpbep_essl_node *result = new_constant(folder, node, n);
    if (result)
        for (uint32_t i = 0; i < n; ++i)
            result->value.slots[i].u64 = cmpbep_essl_fold_scalar_op(
                node->type, op, left->value.slots[i < a ? i : a - 1].u64, right->value.slots[i < b ? i : b - 1].u64, 0,
                left->type, nullptr, hw_rev(folder));
    return result;
}

cmpbep_essl_node *fold_binary(cmpbep_essl_folder *folder, cmpbep_essl_node *node)
{
    if (node->child_count < 2 || !node->children[0] || !node->children[1] || !node->type)
        return node;
    cmpbep_essl_node *left = node->children[0], *right = node->children[1];
    const uint32_t op = node->op.op;
    if (op == CMPBEP_ESSL_OP_INDEX)
        return fold_index(folder, node);
    // ESSL 1.00 lets a sequence form a constant expression, later versions do not. The left side
    // has to be constant because it is dropped, and dropping anything else could lose a side
    // effect; the right side may be any expression.
    if (op == CMPBEP_ESSL_OP_COMMA)
        return folder->lang->version == CMPBEP_ESSL_VERSION_100 && cmpbep_essl_node_is_constant_initializer(left)
                   ? take_over(right, node)
                   : node;
    if (op < CMPBEP_ESSL_OP_ADD || op > CMPBEP_ESSL_OP_SHR || (op >= CMPBEP_ESSL_OP_LT && op <= CMPBEP_ESSL_OP_GT) ||
        op == CMPBEP_ESSL_OP_BIT_NOT)
        return node;
    uint32_t code = op;
    // Two scalars compared with each other do not enter here; they have one component on the left
    // and go on to fold_arithmetic with the operator unchanged.
    if ((op == 23 || op == 24 || op == 35 || op == 36) && left->type && components(node) == 1 &&
        components(left) > 1) {
        /* == and != of whole vectors, matrices, structs and arrays give one
         * truth value */
        const int equal = op == 23 || op == 35;
        code = equal ? cmpbep_essl_eq_op_for_type(left->type) : cmpbep_essl_ne_op_for_type(left->type);
    }
    // Whole-value comparisons accept constructors as operands, since structs and arrays of
    // aggregates never become a flat constant. That is why this test comes before the is_constant
    // check below.
    if (code >= 39 && code <= 48) {
        if (!cmpbep_essl_node_is_constant_initializer(left) || !cmpbep_essl_node_is_constant_initializer(right))
            return node;
        cmpbep_essl_node *result = new_constant(folder, node, 1);
        if (result)
            result->value.slots[0].u64 = (uint64_t)cmpbep_essl_fold_compare(folder, left, right, node->type, code);
        return result;
    }
    if (!is_constant(left) || !is_constant(right) || !left->type || !right->type)
        return node;
    return fold_arithmetic(folder, node, left, right);
}

// Both branches must be constant although only one is used; otherwise the selection stays. No node
// is created, so this fold needs no folder and cannot run out of memory.
cmpbep_essl_node *fold_selection(cmpbep_essl_node *node)
{
    if (node->child_count < 3 || !is_constant(node->children[0]) ||
        !cmpbep_essl_node_is_constant_initializer(node->children[1]) ||
        !cmpbep_essl_node_is_constant_initializer(node->children[2]))
        return node;
    const cmpbep_essl_node *condition = node->children[0];
    // A condition without a type counts as false and selects the third child.
    const int taken = condition->type && cmpbep_essl_constant_is_nonzero(condition->type, condition->value.slots[0].u64);
    return take_over(node->children[taken ? 1 : 2], node);
}

cmpbep_essl_node *fold_builtin(cmpbep_essl_folder *folder, cmpbep_essl_node *node)
{
    const int form = cmpbep_essl_fold_builtin_form(node->op.op);
    if (form == CMPBEP_ESSL_FOLD_NONE || !node->type)
        return node;
    // Arguments are packed to the front, skipping null children, so args, sizes and count agree
    // even if the child list has gaps. A fifth argument, or one that is not a flat constant, stops
    // the fold.
    const cmpbep_essl_node *args[4] = {};
    uint32_t sizes[4] = {}, largest = 0, count = 0;
    for (uint32_t i = 0; i < node->child_count; ++i) {
        const cmpbep_essl_node *arg = node->children[i];
        if (!arg)
            continue;
        if (!is_constant(arg) || !arg->type || count == 4)
            return node;
        sizes[count] = components(arg);
        if (!sizes[count] || sizes[count] > 16 || sizes[count] > arg->value_words)
            return node;
        largest = sizes[count] > largest ? sizes[count] : largest;
        args[count++] = arg;
    }
    if (!count)
        return node;
    const uint32_t n = components(node);
    if (!n || n > 16)
        return node;
    // The precision on the node so far comes from the built-in's prototype, so replace is 1 and
    // the operands may override it. Passing count as the limit takes in the last argument.
    if (cmpbep_essl_builtin_takes_operand_precision(node->op.op) &&
        !take_operand_precision(folder, node, count, 1))
        return nullptr;
    uint64_t out[16] = {};
    if (form == CMPBEP_ESSL_FOLD_WHOLE) {
        /* Every list is readable up to the largest argument (a shorter one
         * repeats its last component), so no operation reads past one. */
        uint64_t words[4][16] = {};
        const uint64_t *lists[4] = {};
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t k = 0; k < 16; ++k)
                words[i][k] = args[i]->value.slots[k < sizes[i] ? k : sizes[i] - 1].u64;
            lists[i] = words[i];
        }
        // The component count passed is that of the first argument, not the largest. A zero result
        // means this operation has no folded value, and the call stays in the tree.
        if (!cmpbep_essl_fold_vector_op(node->type, node->op.op, out, sizes[0], lists[0], lists[1], lists[2], lists[3],
                                        args[0]->type, count > 1 ? args[1]->type : nullptr, hw_rev(folder)))
            return node;
    } else {
        // The component-wise form needs a result as wide as its widest argument. With sizes 3, 1
        // and 1 and n equal to 3, each step reads slot i of the first argument and slot 0 of the
        // other two.
        if (n != largest)
            return node;
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t words[3] = {};
            for (uint32_t k = 0; k < count && k < 3; ++k)
                words[k] = args[k]->value.slots[i < sizes[k] ? i : sizes[k] - 1].u64;
            out[i] = cmpbep_essl_fold_scalar_op(node->type, node->op.op, words[0], words[1], words[2], args[0]->type,
                                                count > 2 ? args[2]->type : nullptr, hw_rev(folder));
        }
    }
    cmpbep_essl_node *result = new_constant(folder, node, n);
    if (result)
        for (uint32_t i = 0; i < n; ++i)
            result->value.slots[i].u64 = out[i];
    return result;
}

// Packs constant arguments into one flat constant. An argument that is itself a constructor, such
// as a struct element of an array, fails the check in the loop, so the enclosing constructor is
// kept as a node.
cmpbep_essl_node *fold_constructor(cmpbep_essl_folder *folder, cmpbep_essl_node *node)
{
    const cmpbep_essl_type *type = node->type;
    if (!type)
        return node;
    uint64_t total = 0;
    uint32_t count = 0;
    const cmpbep_essl_node *only = nullptr;
    for (uint32_t i = 0; i < node->child_count; ++i) {
        const cmpbep_essl_node *arg = node->children[i];
        if (!arg)
            continue;
        if (!is_constant(arg) || !arg->type || components(arg) > arg->value_words)
            return node;
        total += components(arg);
        only = arg;
        ++count;
    }
    const uint32_t c = cmpbep_essl_type_component_count(type);
    if (!count || !c)
        return node;
    const int array = type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY;
    // Arrays need exactly as many components as their type. Other types accept a surplus, which
    // the last loop cuts off, but a shortage only for a single scalar or a single matrix, where
    // the missing places have a defined value.
    if (array) {
        if (total != c)
            return node;
    } else if (total < c && !(count == 1 && (components(only) == 1 || only->type->kind == CMPBEP_ESSL_KIND_MATRIX))) {
        return node;
    }
    cmpbep_essl_node *result = new_constant(folder, node, c);
    if (!result)
        return nullptr;
    uint64_t *out = &result->value.slots[0].u64;
    // One scalar fills every component of a vector but only the diagonal of a matrix. For a 3x3
    // matrix rows is 3, so the value lands in slots 0, 4 and 8 (4 / 3 and 4 % 3 are both 1) and
    // the rest become 0.
    if (count == 1 && components(only) == 1 && c > 1 && !array) {
        const uint64_t value = cmpbep_essl_constant_convert(node, only->value.slots[0].u64, only->type);
        if (type->kind == CMPBEP_ESSL_KIND_MATRIX && type->element) {
            const uint32_t rows = cmpbep_essl_type_vector_size(type->element);
            for (uint32_t i = 0; i < c; ++i)
                out[i] = i / rows == i % rows ? value : 0;
        } else {
            for (uint32_t i = 0; i < c; ++i)
                out[i] = value;
        }
        return result;
    }
    // Matrices are stored column by column, j being the column and k the row. Building a 3x3 from
    // a 2x2 copies source slot j * 2 + k where both are below 2, puts one in slot 8 and zero in
    // the other new places.
    if (count == 1 && type->kind == CMPBEP_ESSL_KIND_MATRIX && only->type->kind == CMPBEP_ESSL_KIND_MATRIX &&
        type->element && only->type->element) {
        const uint32_t rows = cmpbep_essl_type_vector_size(type->element);
        const uint32_t from_rows = cmpbep_essl_type_vector_size(only->type->element), from_columns = only->type->count;
        for (uint32_t j = 0; j < type->count; ++j)
            for (uint32_t k = 0; k < rows; ++k)
                out[j * rows + k] = j < from_columns && k < from_rows
                                        ? cmpbep_essl_constant_convert(node, only->value.slots[j * from_rows + k].u64,
                                                                       only->type)
                                        : (j == k ? cmpbep_essl_constant_convert(node, 0x3ff0000000000000ull,
                                                                                 only->type)
                                                  : 0);
        return result;
    }
    uint32_t filled = 0;
    // Arguments are laid end to end until the result is full: a vec3 built from a vec4 takes its
    // first three components. Array elements are copied unchanged, while vector and matrix
    // components are converted to the result's type.
    for (uint32_t i = 0; i < node->child_count && filled < c; ++i) {
        const cmpbep_essl_node *arg = node->children[i];
        if (!arg)
            continue;
        for (uint32_t k = 0; k < components(arg) && filled < c; ++k)
            out[filled++] = array ? arg->value.slots[k].u64
                                  : cmpbep_essl_constant_convert(node, arg->value.slots[k].u64, arg->type);
    }
    return result;
}

/* Texture operations whose offset or component argument must be a
 * constant expression. */
int check_texture_arguments(cmpbep_essl_folder *folder, const cmpbep_essl_node *node)
{
    const uint32_t arguments = node->child_count;
    // Argument numbers start at 1, as in the messages. A missing or untyped argument gives kind 0,
    // which matches neither the int nor the float test below.
    auto arg_kind = [&](uint32_t number) -> uint32_t {
        const cmpbep_essl_node *arg = number <= arguments ? node->children[number - 1] : nullptr;
        return arg && arg->type ? cmpbep_essl_type_unwrap_matrix(arg->type)->kind : 0;
    };
    const int gpu_shader5 = cmpbep_essl_extension_usable(folder->lang, CMPBEP_ESSL_EXT_OES_gpu_shader5);
    cmpbep_log *log = folder->log;
    switch (node->op.op) {
    case CMPBEP_ESSL_BI_TEXTURE_OFFSET:
    case CMPBEP_ESSL_BI_TEXTURE_PROJ_OFFSET: return cmpbep_essl_check_texture_const_arg(log, node, 3, -1);
    case CMPBEP_ESSL_BI_TEXEL_FETCH_OFFSET:
    case CMPBEP_ESSL_BI_TEXTURE_LOD_OFFSET:
    case CMPBEP_ESSL_BI_TEXTURE_PROJ_LOD_OFFSET: return cmpbep_essl_check_texture_const_arg(log, node, 4, -1);
    case CMPBEP_ESSL_BI_TEXTURE_GRAD_OFFSET:
    case CMPBEP_ESSL_BI_TEXTURE_PROJ_GRAD_OFFSET: return cmpbep_essl_check_texture_const_arg(log, node, 5, -1);
    case CMPBEP_ESSL_BI_TEXTURE_GATHER:
        // A third argument of type int is the component to gather and must be 0 to 3. Otherwise it
        // is the reference value of a shadow lookup, which need not be constant.
        if (arguments == 3 && arg_kind(3) == CMPBEP_ESSL_KIND_INT)
            return cmpbep_essl_check_texture_const_arg(log, node, 3, 3);
        return 1;
    case CMPBEP_ESSL_BI_TEXTURE_GATHER_OFFSET:
        if (arguments == 3)
            return gpu_shader5 || cmpbep_essl_check_texture_const_arg(log, node, 3, -1);
        // A float in third place is the shadow reference value, which moves the offset to fourth
        // place. Without it the offset is third and the component fourth.
        if (arguments == 4 && arg_kind(3) == CMPBEP_ESSL_KIND_FLOAT)
            return gpu_shader5 || cmpbep_essl_check_texture_const_arg(log, node, 4, -1);
        // The extension lifts the constant rule for the offset only; the component is checked in
        // either case.
        if (arguments == 4)
            return (gpu_shader5 || cmpbep_essl_check_texture_const_arg(log, node, 3, -1)) &&
                   cmpbep_essl_check_texture_const_arg(log, node, 4, 3);
        return 1;
    case CMPBEP_ESSL_BI_TEXTURE_GATHER_OFFSETS:
        if (arg_kind(3) == CMPBEP_ESSL_KIND_FLOAT)
            return cmpbep_essl_check_texture_const_arg(log, node, 4, -1);
        return cmpbep_essl_check_texture_const_arg(log, node, 3, -1) &&
               (arguments < 4 || cmpbep_essl_check_texture_const_arg(log, node, 4, 3));
    default: return 1;
    }
}

} // namespace

// The folder keeps these pointers without copying what they point to, so all of them must outlive
// it.
int cmpbep_essl_folder_init(cmpbep_essl_folder *folder, cmpbep_pool *arena, cmpbe_options *options,
                            cmpbep_essl_lang_context *lang, cmpbep_log *log, cmpbep_essl_type_cache *types)
{
    folder->types = types;
    folder->arena = arena;
    folder->options = options;
    folder->lang = lang;
    folder->log = log;
    return 1;
}

// Has to see the global nodes in source order: a precision statement updates the table, and a
// const declaration after it takes the default in force at that point. substitute later reads this
// precision from the symbol's layout.
void cmpbep_essl_fold_global_node(cmpbep_essl_folder *folder, cmpbep_essl_node *node)
{
    if (!folder->global_defaults)
        return;
    const uint32_t kind = cmpbep_essl_node_kind(node);
    if (kind == CMPBEP_ESSL_NODE_PRECISION) {
        const uint32_t basic = cmpbep_essl_node_slot_low(node, 0);
        if (basic < CMPBEP_ESSL_PRECISION_TABLE_SIZE)
            folder->global_defaults[basic] = cmpbep_essl_node_slot_high(node, 0);
        return;
    }
    cmpbep_essl_symbol *symbol =
        kind == CMPBEP_ESSL_NODE_DECLARATION ? static_cast<cmpbep_essl_symbol *>(node->op.ptr) : nullptr;
    // Only const variables of a type that takes a precision, declared without one, get the
    // default; an explicit precision is never overwritten.
    if (!symbol || cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE || !symbol->type ||
        cmpbep_essl_layout_storage(&symbol->layout) != CMPBEP_ESSL_STORAGE_CONST ||
        !cmpbep_essl_type_takes_precision(symbol->type) ||
        cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_PRECISION))
        return;
    const uint32_t basic = cmpbep_essl_type_innermost_kind(symbol->type);
    // A zero entry means no default has been set for this basic type, and the layout is left
    // alone.
    if (basic < CMPBEP_ESSL_PRECISION_TABLE_SIZE && folder->global_defaults[basic])
        cmpbep_essl_layout_set(&symbol->layout, CMPBEP_ESSL_LAYOUT_PRECISION, folder->global_defaults[basic]);
}

// index counts from 1, and a negative maximum means that no range is checked. The result is 0 only
// if reporting ran out of memory, so a bad argument does not by itself stop the folding.
int cmpbep_essl_check_texture_const_arg(cmpbep_log *log, const cmpbep_essl_node *call, uint32_t index,
                                        int32_t maximum)
{
    const cmpbep_essl_node *arg = index <= call->child_count ? call->children[index - 1] : nullptr;
    if (!arg)
        return 1;
    if (!is_constant(arg)) {
        cmpbep_log_report_at(log, cmpbep_essl_log_s(12), arg,
                             "Texture operation argument #%d must be a constant expression\n", (int)index);
        return !log->out_of_memory;
    }
    if (maximum >= 0) {
        // An argument without a type is given -1, which fails the range test below and is
        // reported.
        const int64_t value = arg->type ? cmpbep_essl_constant_to_int(arg->type, arg->value.slots[0].u64) : -1;
        if (value < 0 || value > maximum) {
            cmpbep_log_report_at(log, cmpbep_essl_log_s(12), arg,
                                 "Texture operation argument #%d must be between 0 and %d\n", (int)index, (int)maximum);
            return !log->out_of_memory;
        }
    }
    return 1;
}

// Returns the truth value of the comparison. Whatever cannot be compared counts as unequal, so
// each early exit returns !equality: 0 for an equality code and 1 for an inequality code.
int cmpbep_essl_fold_compare(cmpbep_essl_folder *folder, const cmpbep_essl_node *left, const cmpbep_essl_node *right,
                             const cmpbep_essl_type *result, uint32_t code)
{
    const int equality = code == 42 || code == 41 || code == 43 || code == 45 || code == 47;
    const uint32_t left_kind = cmpbep_essl_node_kind(left), right_kind = cmpbep_essl_node_kind(right);
    const int aggregate = (code >= 45 && code <= 48) &&
                          (left_kind == CMPBEP_ESSL_NODE_CONSTRUCTOR || left_kind == CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR);
    if (aggregate) {
        if (left_kind != right_kind || left->child_count != right->child_count)
            return !equality; /* unequal shapes never compare equal */
        // Children are always compared for equality, even under an inequality code, and the answer
        // is inverted once at the end. For (1, 2) against (1, 3) the second child clears
        // all_equal, so == gives 0 and != gives 1.
        int all_equal = 1;
        for (uint32_t i = 0; i < left->child_count && all_equal; ++i) {
            const cmpbep_essl_node *l = left->children[i], *r = right->children[i];
            if (!l || !r || !l->type)
                return !equality;
            all_equal = cmpbep_essl_fold_compare(folder, l, r, result, cmpbep_essl_eq_op_for_type(l->type));
        }
        return equality ? all_equal : !all_equal;
    }
    if (!is_constant(left) || !is_constant(right) || !left->type)
        return !equality;
    const uint32_t n = components(left);
    // The count comes from the left type, so the right constant is checked against it as well
    // before its slots are read.
    if (n > left->value_words || n > right->value_words)
        return !equality;
    uint64_t out[1] = {};
    if (!cmpbep_essl_fold_vector_op(result, code, out, n, &left->value.slots[0].u64, &right->value.slots[0].u64,
                                    nullptr, nullptr, left->type, right->type, hw_rev(folder)))
        return !equality;
    return out[0] != 0;
}

// The caller must put the returned node in place of the old one, and null means failure. Children
// have to be folded first, because the folds look at operands as they are now.
cmpbep_essl_node *cmpbep_essl_fold_node(cmpbep_essl_folder *folder, cmpbep_essl_node *node,
                                        cmpbep_essl_node *parent)
{
    switch (cmpbep_essl_node_kind(node)) {
    case CMPBEP_ESSL_NODE_UNARY: return fold_unary(folder, node);
    case CMPBEP_ESSL_NODE_BINARY: return fold_binary(folder, node);
    case CMPBEP_ESSL_NODE_SELECTION: return fold_selection(node);
    case CMPBEP_ESSL_NODE_VARIABLE: {
        const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->value.slots[0].ptr);
        // Only the indexed base is held back. A const variable used as the index is child 1 and is
        // replaced at once, which lets fold_index then see a constant index.
        if (parent && cmpbep_essl_node_kind(parent) == CMPBEP_ESSL_NODE_BINARY &&
            parent->op.op == CMPBEP_ESSL_OP_INDEX && parent->child_count && parent->children[0] == node && symbol &&
            symbol->extra_a != CMPBEP_ESSL_CLASS_BUILTIN_INPUT)
            return node; /* the index decides: a[i] keeps the reference */
        return substitute(folder, node);
    }
    case CMPBEP_ESSL_NODE_BUILTIN_OP: return fold_builtin(folder, node);
    case CMPBEP_ESSL_NODE_CONSTRUCTOR: return fold_constructor(folder, node);
    case CMPBEP_ESSL_NODE_BUILTIN_CALL: return check_texture_arguments(folder, node) ? node : nullptr;
    case CMPBEP_ESSL_NODE_DECLARATION: {
        /* Later references read the checked, folded initialiser. */
        cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
        // This is done for variables of every storage class; const_initializer decides later which
        // of them may be substituted.
        if (symbol && node->child_count && node->children[0])
            symbol->body = node->children[0];
        return node;
    }
    default: return node;
    }
}
