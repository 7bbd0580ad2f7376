/* Singly linked lists of arena records whose first field is the next link,
 * with a stable merge sort. */
#include "cmpbe/zuno_cmpbe_support.h"

// A size below that of the link itself is raised to it, so `next` always fits. The link is not set
// here; `cmpbep_list_push_front` and `cmpbep_list_append` do that.
cmpbep_list_node *cmpbep_list_new_node(cmpbep_pool *arena, uint32_t size)
{
    if (size < sizeof(cmpbep_list_node))
        size = sizeof(cmpbep_list_node);
    return static_cast<cmpbep_list_node *>(cmpbep_pool_alloc(arena, size));
}

void cmpbep_list_push_front(cmpbep_list_node **head, cmpbep_list_node *node)
{
    node->next = *head;
    *head = node;
}

void cmpbep_list_append(cmpbep_list_node **head, cmpbep_list_node *node)
{
    // Walks the links rather than the nodes, so an empty list needs no special case. Each append
    // costs a full walk.
    while (*head)
        head = &(*head)->next;
    node->next = nullptr;
    *head = node;
}

void cmpbep_list_pop_front(cmpbep_list_node **head)
{
    // Popping an empty list does nothing.
    if (*head)
        *head = (*head)->next;
}

uint32_t cmpbep_list_length(const cmpbep_list_node *head)
{
    uint32_t n = 0;
    for (; head; head = head->next)
        ++n;
    return n;
}

cmpbep_list_node *cmpbep_list_reverse(cmpbep_list_node *head)
{
    cmpbep_list_node *out = nullptr;
    while (head) {
        cmpbep_list_node *next = head->next;
        head->next = out;
        out = head;
        head = next;
    }
    return out;
}

// Returns the link that points at `node`, so the caller can unlink it or insert before it. In a
// list a, b, looking for b gives the address of a's `next`. An absent node gives null, while a
// null `node` gives the end link, where an append would go.
cmpbep_list_node **cmpbep_list_find_link(cmpbep_list_node **head, const cmpbep_list_node *node)
{
    for (; *head; head = &(*head)->next)
        if (*head == node)
            return head;
    return node ? nullptr : head;
}

void cmpbep_list_remove_if(cmpbep_list_node **head, cmpbep_list_predicate_fn predicate)
{
    while (*head) {
        // After a removal `head` stays on the same link, so the node that moved up is tested as
        // well.
        if (predicate(*head))
            *head = (*head)->next;
        else
            head = &(*head)->next;
    }
}

/* Sorts the first `n` (>= 1) nodes from `head`; returns the sorted run,
 * null-terminated, and leaves in *rest the node after them. */
static cmpbep_list_node *cmpbepp_list_sort_run(cmpbep_list_node *head, uint32_t n, cmpbep_list_compare_fn compare,
                                               cmpbep_list_node **rest)
{
    if (n == 1) {
        *rest = head->next;
        head->next = nullptr;
        return head;
    }
    // The rest is saved before any relinking, because b's `next` is about to be overwritten.
    if (n == 2) {
        cmpbep_list_node *a = head, *b = head->next;
        *rest = b->next;
        if (compare(a, b) > 0) {
            b->next = a;
            a->next = nullptr;
            return b;
        }
        b->next = nullptr;
        return a;
    }
    cmpbep_list_node *after_first;
    // The halves add up to n: 5 splits into 3 and 2. The first call reports where the second run
    // starts, so the list is walked only once.
    cmpbep_list_node *first = cmpbepp_list_sort_run(head, (n + 1) / 2, compare, &after_first);
    cmpbep_list_node *second = cmpbepp_list_sort_run(after_first, n / 2, compare, rest);

    /* Taking from the second run only on a strict "greater" keeps equal
     * elements in their original order. */
    cmpbep_list_node *out = nullptr, **tail = &out;
    while (first && second) {
        if (compare(first, second) > 0) {
            *tail = second;
            second = second->next;
        } else {
            *tail = first;
            first = first->next;
        }
        tail = &(*tail)->next;
    }
    *tail = first ? first : second;
    return out;
}

cmpbep_list_node *cmpbep_list_sort(cmpbep_list_node *head, cmpbep_list_compare_fn compare)
{
    uint32_t n = cmpbep_list_length(head);
    // An empty list must stop here, as a run of zero nodes would keep splitting into zero.
    if (n == 0)
        return nullptr;
    cmpbep_list_node *rest;
    return cmpbepp_list_sort_run(head, n, compare, &rest);
}
