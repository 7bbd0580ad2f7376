/* The GPU job executor: commands become kernel job atoms with numbers from
 * the context's allocator, unresolved GPU dependencies become atom
 * pre-dependencies, up to 50 atoms go to the kernel in one request, and the
 * job event of a command's last atom completes it. Profiling wraps a job
 * chain in time-stamp jobs. */
#include <stdlib.h>
#include <string.h>

#include "base/zuno_base.h"
#include "cmar/src/zuno_cmar_priv.h"

// Marks atoms whose completion event may be held back. cmarp_build_atoms normally clears it on a
// command's last atom so that the command gets reported.
#define CMARP_REQ_COALESCE BASE_JD_REQ_EVENT_COALESCE
// ORed into the requirements of a wrapped payload. That makes them nonzero, which is what
// submission and completion test before they touch time stamps.
#define CMARP_PROFILING_REQ 0x80u
// Bounds the walk over a job chain, so that a chain linked back to itself cannot loop forever.
#define CMARP_CHAIN_LIMIT 65536u

// cmarp_first_record reinterprets the slots as a record when the payload brings none, so a larger
// record would read past them.
static_assert(sizeof(cmar_job_record) <= sizeof(((cmar_command *)nullptr)->slots),
              "a command's slots serve as its job record");

struct cmarp_gl_private {
    cmem_linear_gpu linear;
};

static cmem_linear_gpu *cmarp_gl_linear(cmar_executor *executor)
{
    return &static_cast<cmarp_gl_private *>(executor->private_data)->linear;
}

/* ---- Atom numbers ------------------------------------------------------------ */

static inline bool cmarp_bit(const uint32_t *mask, uint32_t n)
{
    // Number 37, for example, is bit 5 of word 1.
    return (mask[n / 32] >> (n % 32)) & 1u;
}

// Leaves the mutex alone, so it has to be ready separately and nobody else may be using the
// allocator yet.
void cmarp_atoms_init(cmar_atom_allocator *atoms)
{
    atoms->free_count = CMAR_ATOM_NUMBERS - 1;
    for (uint32_t &w : atoms->free_mask)
        w = 0xffffffffu;
    // Number 0 stands for "no atom" and is not handed out, which is why the free count is one
    // short. Its dependency mask is therefore spare, and cmarp_analyse_dependencies uses it as
    // scratch space.
    atoms->free_mask[0] &= ~1u;
    memset(atoms->masks, 0, sizeof(atoms->masks));
    memset(atoms->sequence, 0, sizeof(atoms->sequence));
    // Sequence 0 marks a number that is not in use, so counting starts at 1.
    atoms->next_sequence = 1;
}

// Allocates all n numbers or none, and reports the remaining free count on every path. Numbers
// returned by one call have rising sequences in array order.
int cmarp_atom_alloc(cmar_atom_allocator *atoms, uint32_t n, uint8_t *numbers, uint32_t *free_left)
{
    pthread_mutex_lock(&atoms->mutex);
    if (atoms->free_count < n) {
        *free_left = atoms->free_count;
        pthread_mutex_unlock(&atoms->mutex);
        return CMAR_ERROR_REFUSED;
    }
    // With next_sequence at 4294967295 and n at 3 the counter would wrap, and newer atoms would
    // look older than those already in use.
    if ((uint64_t)atoms->next_sequence + n > UINT32_MAX) {
        /* Rebase: the oldest number in use gets sequence 1, the relative
         * order stays. */
        uint32_t smallest = 0;
        for (uint32_t k = 1; k < CMAR_ATOM_NUMBERS; ++k)
            if (atoms->sequence[k] && (!smallest || atoms->sequence[k] < smallest))
                smallest = atoms->sequence[k];
        // Nothing is in use, so counting can simply restart.
        if (!smallest) {
            atoms->next_sequence = 1;
        } else {
            if (smallest == 1) {
                *free_left = atoms->free_count;
                pthread_mutex_unlock(&atoms->mutex);
                return CMAR_ERROR_REFUSED;
            }
            // If the smallest sequence is 4294967000, delta is 4294966999, the oldest atom becomes
            // 1 and a next_sequence of 4294967295 becomes 296.
            uint32_t delta = smallest - 1;
            for (uint32_t k = 1; k < CMAR_ATOM_NUMBERS; ++k)
                if (atoms->sequence[k])
                    atoms->sequence[k] -= delta;
            atoms->next_sequence -= delta;
            if ((uint64_t)atoms->next_sequence + n > UINT32_MAX) {
                *free_left = atoms->free_count;
                pthread_mutex_unlock(&atoms->mutex);
                return CMAR_ERROR_REFUSED;
            }
        }
    }
    uint32_t got = 0;
    // Takes the lowest free numbers first. The loop finds all n because the free count was checked
    // under this same lock.
    for (uint32_t k = 1; k < CMAR_ATOM_NUMBERS && got < n; ++k) {
        if (!cmarp_bit(atoms->free_mask, k))
            continue;
        atoms->free_mask[k / 32] &= ~(1u << (k % 32));
        atoms->sequence[k] = atoms->next_sequence++;
        numbers[got++] = (uint8_t)k;
    }
    atoms->free_count -= n;
    *free_left = atoms->free_count;
    pthread_mutex_unlock(&atoms->mutex);
    return CMAR_OK;
}

void cmarp_atom_release(cmar_atom_allocator *atoms, uint8_t number)
{
    if (number == 0)
        return;
    pthread_mutex_lock(&atoms->mutex);
    // Releasing a number that is already free changes nothing, so free_count cannot be raised
    // twice for it.
    if (!cmarp_bit(atoms->free_mask, number)) {
        atoms->free_mask[number / 32] |= 1u << (number % 32);
        uint32_t seq = atoms->sequence[number];
        // Only newer atoms can have this one among their predecessors. If its bit stayed in their
        // masks, a later atom that reuses the number would wrongly seem to be implied by them.
        for (uint32_t k = 1; k < CMAR_ATOM_NUMBERS; ++k)
            if (atoms->sequence[k] > seq)
                atoms->masks[k][number / 32] &= ~(1u << (number % 32));
        memset(atoms->masks[number], 0, sizeof(atoms->masks[number]));
        atoms->sequence[number] = 0;
        atoms->free_count++;
    }
    pthread_mutex_unlock(&atoms->mutex);
}

// Adds an atom and everything it waits for. Since src was built the same way, the result covers
// indirect predecessors too: adding atom 5, whose mask holds 3, to an empty set gives 3 and 5.
static void cmarp_mask_add(uint32_t *dst, const uint32_t *src, uint8_t bit)
{
    dst[bit / 32] |= 1u << (bit % 32);
    for (uint32_t w = 0; w < CMAR_ATOM_NUMBERS / 32; ++w)
        dst[w] |= src[w];
}

// Takes the allocator's mutex, so the caller must not hold it. Zero entries are skipped.
void cmarp_atom_record_deps(cmar_atom_allocator *atoms, uint8_t atom, const uint8_t *deps, uint32_t count)
{
    pthread_mutex_lock(&atoms->mutex);
    for (uint32_t i = 0; i < count; ++i)
        if (deps[i])
            cmarp_mask_add(atoms->masks[atom], atoms->masks[deps[i]], deps[i]);
    pthread_mutex_unlock(&atoms->mutex);
}

/* ---- Payloads, records and hooks ---------------------------------------------- */

static cmar_job_payload cmarp_empty_payload;

static cmar_job_payload *cmarp_payload_of(cmar_executor *executor, cmar_command *command)
{
    void *p = cmar_executor_payload(executor, command);
    // A null payload maps to one shared, zero-filled payload, which reads as no requirements, no
    // chain and no record. It must not be written to, and the profiling wrap recognises it by
    // address.
    return p ? static_cast<cmar_job_payload *>(p) : &cmarp_empty_payload;
}

static cmar_job_record *cmarp_first_record(cmar_job_payload *p, cmar_command *command)
{
    return p->records.record ? p->records.record : reinterpret_cast<cmar_job_record *>(command->slots);
}

static void cmarp_run_hooks_on(cmar_context *c, cmar_job_record *record, uint32_t phase)
{
    for (uint32_t kind = 0; kind < 7; ++kind) {
        // The hook is copied under the mutex and called without it, so a hook may itself call
        // cmar_context_set_hook.
        pthread_mutex_lock(&c->executor_mutex);
        cmar_hook_fn hook = c->hooks[kind][phase];
        pthread_mutex_unlock(&c->executor_mutex);
        if (hook && record->objects[kind])
            hook(record->objects[kind]);
    }
}

static void cmarp_run_hooks(cmar_context *c, cmar_job_payload *p, cmar_command *command, uint32_t phase)
{
    cmarp_run_hooks_on(c, cmarp_first_record(p, command), phase);
    // Without a record of its own the payload has used the command's slots, and the linked records
    // are not consulted.
    if (!p->records.record)
        return;
    for (cmar_job_record_node *node = p->records.next; node; node = node->next)
        if (node->record)
            cmarp_run_hooks_on(c, node->record, phase);
}

/* ---- Submission ------------------------------------------------------------------ */

static void cmarp_batch_submit(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    cmar_atom_batch *batch = &c->batch;
    // cmar_gl_executor submits once more when its list runs dry, and by then the batch may be
    // empty.
    if (batch->atom_count == 0)
        return;
    // Hook phases follow the life of a command: 0 before the kernel gets the atoms, 1 after
    // submission, and 2 from the job event in cmarp_gl_executor_job_done.
    for (uint32_t i = 0; i < batch->payload_count; ++i)
        cmarp_run_hooks(c, static_cast<cmar_job_payload *>(batch->payloads[i]), batch->commands[i], 0);
    base_jd_submit(&ctx->base, batch->atoms, batch->atom_count);
    // udata[1] is filled only on the last atom of a command, so each command in the batch is set
    // to running once, however many atoms it took.
    for (uint32_t i = 0; i < batch->atom_count; ++i)
        if (cmar_command *command = cmarp_to_ptr<cmar_command>(batch->atoms[i].udata[1]))
            cmarp_event_set_status_core(command->event, CMAR_EVENT_RUNNING, true, false);
    for (uint32_t i = 0; i < batch->payload_count; ++i)
        cmarp_run_hooks(c, static_cast<cmar_job_payload *>(batch->payloads[i]), batch->commands[i], 1);
    batch->atom_count = 0;
    batch->payload_count = 0;
}

// The caller must have checked that the batch has room. Clearing matters because entries are
// reused, and a leftover udata[1] would tie a helper atom to an old command.
static base_jd_atom *cmarp_batch_atom(cmar_context *c)
{
    base_jd_atom *atom = &c->batch.atoms[c->batch.atom_count++];
    memset(atom, 0, sizeof(*atom));
    return atom;
}

// When one atom comes to stand for both dependencies, a data dependency wins over an order one.
// Otherwise a failure that should pass through the merged atom would stop there.
static uint8_t cmarp_merged_type(const cmar_atom_ref deps[2])
{
    return deps[0].type == BASE_JD_DEP_TYPE_DATA || deps[1].type == BASE_JD_DEP_TYPE_DATA ? BASE_JD_DEP_TYPE_DATA
                                                                                          : BASE_JD_DEP_TYPE_ORDER;
}

// Needs atom_number to be set already, since the dependencies are also recorded in that number's
// mask. An empty slot gets type 0 whatever its type field holds.
static void cmarp_set_pre_deps(cmar_context *c, base_jd_atom *atom, const cmar_atom_ref deps[2])
{
    uint8_t numbers[2];
    for (int i = 0; i < 2; ++i) {
        atom->pre_dep[i].atom_id = deps[i].atom;
        atom->pre_dep[i].dependency_type = deps[i].atom ? deps[i].type : 0;
        numbers[i] = deps[i].atom;
    }
    cmarp_atom_record_deps(&c->atoms, atom->atom_number, numbers, 2);
}

static void cmarp_release_profiling_chunks(cmar_command *command)
{
    for (cmar_profiling_buffer &b : command->profiling) {
        for (cmem_linear_chunk *&chunk : b.chunks) {
            cmem_linear_gpu_chunk_release(chunk);
            // Clearing the pointer allows a second call. cmar_gl_executor makes one after
            // cmarp_build_atoms has already cleaned up a failed start.
            chunk = nullptr;
        }
        b.gpu_va = 0;
    }
}

/* Step 2: the two 64-byte time-stamp records of a profiled command. */
static bool cmarp_profiling_begin(cmar_executor *executor, cmar_command *command)
{
    cmem_linear_gpu *linear = cmarp_gl_linear(executor);
    for (cmar_profiling_buffer &b : command->profiling) {
        cmem_hmem_handle h;
        // A chunk is begun on either side of each record, and the pair later gives
        // cmem_linear_chunk_sync_to_cpu its range. On failure the chunks begun so far stay in the
        // command for the caller to release.
        b.chunks[0] = cmem_linear_gpu_chunk_begin(linear);
        if (!b.chunks[0] || cmem_linear_gpu_alloc(linear, &h, 64, 6) != 0)
            return false;
        b.gpu_va = h.gpu_va;
        b.chunks[1] = cmem_linear_gpu_chunk_begin(linear);
        if (!b.chunks[1])
            return false;
    }
    return true;
}

/* Fills the main atom's work from the first record slot in use, else from
 * the payload's chain. */
static void cmarp_main_work(base_jd_atom *atom, cmar_job_payload *p, cmar_job_record *record)
{
    // The lowest occupied slot from 2 to 6 decides the work and later ones are ignored. Slot 0
    // holds external resources and is handled by cmarp_build_atoms.
    for (uint32_t slot = 2; slot <= 6; ++slot) {
        void *object = record->objects[slot];
        if (!object)
            continue;
        switch (slot) {
        case 2: {
            cmar_fence_block *fence = static_cast<cmar_fence_block *>(object);
            if (fence->type == 1 || fence->type == 2) {
                atom->core_req = fence->type == 1 ? BASE_JD_REQ_SOFT_FENCE_TRIGGER : BASE_JD_REQ_SOFT_FENCE_WAIT;
                atom->jc = fence->value;
            } else {
                // Other fence types give an atom with no work, the same form as the
                // dependency-only atoms.
                atom->core_req = CMARP_REQ_COALESCE;
            }
            break;
        }
        case 3: {
            cmar_soft_event_block *b = static_cast<cmar_soft_event_block *>(object);
            atom->core_req = b->code | CMARP_REQ_COALESCE;
            atom->jc = b->address;
            break;
        }
        case 4: {
            cmar_handle_block *b = static_cast<cmar_handle_block *>(object);
            atom->core_req = b->code | CMARP_REQ_COALESCE;
            // The kernel gets the address of the field, not its value, so the block has to stay
            // alive until the atom has run.
            atom->jc = cmarp_ptr(&b->count);
            break;
        }
        case 5:
            atom->core_req = BASE_JD_REQ_SOFT_RECORD;
            atom->jc = cmarp_ptr(static_cast<cmar_record_block *>(object)->record);
            break;
        default:
            atom->core_req = BASE_JD_REQ_SOFT_BYTE;
            atom->jc = static_cast<cmar_byte_block *>(object)->value;
            break;
        }
        return;
    }
    // No slot object was found, so this is an ordinary GPU job chain.
    atom->jc = p->job_chain;
    atom->core_req = p->requirements | CMARP_REQ_COALESCE;
}

/* Step 9: dependants of the same executor are resolved at once; the kernel
 * orders them after this command's atoms. */
static void cmarp_resolve_same_executor(cmar_executor *executor, cmar_command *command, cutils_dlist *ready)
{
    cmar_event *event = command->event;
    cutils_dlist resolved = {};
    pthread_mutex_lock(&event->mutex);
    for (cutils_dlist_item *it = event->dependants.first; it;) {
        cmar_dependency *d = CUTILS_CONTAINER_OF(it, cmar_dependency, link);
        // The next pointer is read before the removal below rewrites the links.
        it = it->next;
        // Commands of other executors cannot use a kernel atom dependency from here and stay
        // listed on the event.
        if (d->command->executor != executor)
            continue;
        cutils_dlist_remove(&event->dependants, &d->link);
        d->listed = 0;
        // Dependants are gathered on a local list so that the counting and completion below run
        // without this event's mutex.
        cutils_dlist_push_back(&resolved, &d->link);
    }
    pthread_mutex_unlock(&event->mutex);
    cmar_context *c = cmarp_ctx(executor->ctx);
    while (resolved.first) {
        cmar_dependency *d = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&resolved), cmar_dependency, link);
        cmar_command *dependant = d->command;
        // Only the last outstanding dependency frees the command. A pending count of 2 drops to 1
        // and the command keeps waiting.
        if (__atomic_sub_fetch(&dependant->pending, 1, __ATOMIC_ACQ_REL) != 0)
            continue;
        __atomic_add_fetch(&c->in_flight, 1, __ATOMIC_ACQ_REL);
        // These commands join the list that cmar_gl_executor is still draining, so they can go out
        // in the same batch as the command they wait for.
        if (dependant->kind == CMAR_KIND_EXECUTOR)
            cutils_dlist_push_back(ready, &dependant->link);
        else
            cmarp_command_complete(dependant, 0);
    }
}

// Sorts the newest atom first, since a newer atom's mask may already cover older ones. It compares
// instead of subtracting because the difference of two uint32_t values may not fit in an int.
static int cmarp_compare_sequence(const void *a, const void *b)
{
    uint32_t sa = (*static_cast<cmar_dependency *const *>(a))->event->atom_sequence;
    uint32_t sb = (*static_cast<cmar_dependency *const *>(b))->event->atom_sequence;
    return sa < sb ? 1 : sa > sb ? -1 : 0;
}

// A full batch is submitted and the same command tried again at once. Without enough numbers the
// command goes back on the ready list and the executor asks to be run later.
enum cmarp_step_result { CMARP_BUILT, CMARP_BATCH_FULL, CMARP_OUT_OF_NUMBERS };

/* Step 3: drops dependencies an earlier choice implies, fits the rest into
 * the two pre-dependency slots and makes dependency-only atoms for more. */
static cmarp_step_result cmarp_analyse_dependencies(cmar_executor *executor, cmar_command *command, cmar_queue *queue)
{
    cmar_context *c = cmarp_ctx(executor->ctx);
    if (!command->chunks)
        return CMARP_BUILT;
    cutils_growable_array *array = &c->dependency_array;
    // A nonzero index means an earlier pass over this same command was interrupted. The sorted
    // array is then reused, because events before that index have already been released.
    if (c->resume_index == 0) {
        uint64_t total = 0;
        for (cmar_dependency_chunk *chunk = command->chunks; chunk; chunk = chunk->next)
            total += chunk->count;
        if (total > array->capacity &&
            cutils_growable_array_grow(array, sizeof(cmar_dependency *), total, 1024) != 0)
            return CMARP_OUT_OF_NUMBERS; /* tried again later */
        cmar_dependency **items = static_cast<cmar_dependency **>(array->buffer);
        uint64_t n = 0;
        for (cmar_dependency_chunk *chunk = command->chunks; chunk; chunk = chunk->next)
            for (uint16_t i = 0; i < chunk->count; ++i)
                items[n++] = &cmar_dependency_chunk_entries(chunk)[i];
        array->length = n;
        if (n >= 2)
            qsort(items, (size_t)n, sizeof(*items), cmarp_compare_sequence);
    }
    cmar_dependency **items = static_cast<cmar_dependency **>(array->buffer);
    // On a resumed pass the slots may already be filled from before.
    uint32_t used = (command->pre_deps[0].atom != 0) + (command->pre_deps[1].atom != 0);
    // Collects the atoms already covered by chosen dependencies. It is cleared only after a
    // complete pass, so it survives an interruption together with resume_index.
    uint32_t *scratch = c->atoms.masks[0];
    for (uint64_t i = c->resume_index; i < array->length; ++i) {
        cmar_dependency *d = items[i];
        cmar_event *event = d->event;
        pthread_mutex_lock(&event->mutex);
        // A stored status of 0 or below is final, 0 for success and negative for failure.
        // Otherwise the live status counts.
        int32_t state = event->stored_status <= 0 ? event->stored_status : event->status;
        uint8_t a = event->atom_number;
        pthread_mutex_unlock(&event->mutex);
        if (state < 0) {
            if (d->flag == CMAR_DEP_PROPAGATE)
                __atomic_store_n(&command->dependency_failed, 1, __ATOMIC_RELAXED);
        } else if (state > 0 && a != 0 && !cmarp_bit(scratch, a)) {
            // Reached only for an unfinished event with an atom that is not yet implied. With
            // atoms 9, 7 and 4, where 9 already waits for 7, slot 0 takes 9, 7 is dropped and slot
            // 1 takes 4.
            if (used < 2) {
                command->pre_deps[used].atom = a;
                command->pre_deps[used].type = d->flag;
                ++used;
                pthread_mutex_lock(&c->atoms.mutex);
                cmarp_mask_add(scratch, c->atoms.masks[a], a);
                pthread_mutex_unlock(&c->atoms.mutex);
            } else {
                if (c->batch.atom_count >= c->batch.atom_capacity) {
                    // The return comes before this event is released, so its reference is still
                    // held when the analysis resumes here.
                    c->resume_index = (uint32_t)i;
                    return CMARP_BATCH_FULL;
                }
                uint8_t number;
                uint32_t left;
                if (cmarp_atom_alloc(&c->atoms, 1, &number, &left) != CMAR_OK) {
                    c->resume_index = (uint32_t)i;
                    return CMARP_OUT_OF_NUMBERS;
                }
                // With slots 12 and 10 filled and 8 still to place, a new atom, say 20, waits for
                // 12 and 10, and the slots become 20 and 8. This repeats for each further
                // dependency. udata[1] stays 0, so the completion handler finds no command for
                // such an atom.
                base_jd_atom *atom = cmarp_batch_atom(c);
                atom->atom_number = number;
                atom->core_req = CMARP_REQ_COALESCE;
                atom->udata[0] = cmarp_ptr(executor);
                atom->prio = queue->realtime;
                cmarp_set_pre_deps(c, atom, command->pre_deps);
                // The merged type has to be worked out before slot 1 is overwritten with the next
                // dependency.
                command->pre_deps[0].type = cmarp_merged_type(command->pre_deps);
                command->pre_deps[0].atom = number;
                command->pre_deps[1].atom = a;
                command->pre_deps[1].type = d->flag;
            }
        }
        cmar_event_release(event);
    }
    cmarp_command_drop_chunks(command);
    // Leftover bits would make the next command drop dependencies it needs.
    memset(scratch, 0, sizeof(c->atoms.masks[0]));
    c->resume_index = 0;
    return CMARP_BUILT;
}

/* Steps 2 to 9 for one command. */
/* The timeline's view of an atom: its sequence-number cell names it; a GPU
 * job (no soft-job bit, some job bits) is type 1 with its job bits, anything
 * else type 0 with its low five bits. */
static void cmarp_trace_atom(cmar_context *c, const base_jd_atom *atom, cctx_context *ctx)
{
    uint32_t req = atom->core_req;
    bool gpu = !(req & BASE_JD_REQ_SOFT_JOB) && (req & 0x61fu);
    cinstr_tl_new_atom_in_ctx(&c->atoms.sequence[atom->atom_number], atom->atom_number, gpu ? 1u : 0u,
                              gpu ? req & 0x61fu : req & 0x1fu, ctx);
}

static cmarp_step_result cmarp_build_atoms(cmar_executor *executor, cmar_command *command, cutils_dlist *ready)
{
    cmar_context *c = cmarp_ctx(executor->ctx);
    cmar_job_payload *p = cmarp_payload_of(executor, command);
    cmar_queue *queue = cmarp_command_queue(command);
    // A payload without requirements, including the shared empty one, is not timed even on a
    // profiling queue.
    bool profiling = (queue->flags & CMAR_QUEUE_PROFILING) && p->requirements != 0;
    if (profiling && !cmarp_profiling_begin(executor, command)) {
        cmarp_release_profiling_chunks(command);
        return CMARP_BATCH_FULL;
    }
    cmarp_step_result r = cmarp_analyse_dependencies(executor, command, queue);
    if (r != CMARP_BUILT)
        return r;

    // Profiling needs a start stamp, the work itself and an end stamp. Room for all of them is
    // checked before numbers are allocated, so a full batch leaves no numbers to give back.
    uint32_t need = profiling ? 3 : 1;
    if ((uint32_t)c->batch.atom_capacity - c->batch.atom_count < need)
        return CMARP_BATCH_FULL;
    uint8_t numbers[3];
    // Holds the count left after this allocation. The last atom may keep its coalesce bit only
    // while more than 2 remain and the payload asks for it.
    uint32_t free_left = 0;
    if (cmarp_atom_alloc(&c->atoms, need, numbers, &free_left) != CMAR_OK)
        return CMARP_OUT_OF_NUMBERS;

    uint32_t next = 0;
    if (profiling) {
        base_jd_atom *start = cmarp_batch_atom(c);
        start->atom_number = numbers[next++];
        start->core_req = BASE_JD_REQ_SOFT_DUMP_TIMESTAMP;
        start->jc = command->profiling[0].gpu_va;
        start->udata[0] = cmarp_ptr(executor);
        // The start stamp takes over the command's dependencies, and the main atom then waits only
        // for the start stamp. The time spent waiting for other commands thus stays outside the
        // measured span.
        cmarp_set_pre_deps(c, start, command->pre_deps);
        command->pre_deps[0].type = cmarp_merged_type(command->pre_deps);
        command->pre_deps[0].atom = start->atom_number;
        command->pre_deps[1] = {};
    }
    base_jd_atom *main_atom = cmarp_batch_atom(c);
    main_atom->atom_number = numbers[next++];
    cmar_job_record *record = cmarp_first_record(p, command);
    cmarp_main_work(main_atom, p, record);
    cmarp_set_pre_deps(c, main_atom, command->pre_deps);
    command->pre_deps[0].type = cmarp_merged_type(command->pre_deps);
    command->pre_deps[0].atom = main_atom->atom_number;
    command->pre_deps[1] = {};
    main_atom->device_nr = p->atom_byte;
    // The first word is the count and the entries follow it: for { 2, a, b }, nr_extres is 2 and
    // the list begins at a.
    if (const uint64_t *resources = static_cast<const uint64_t *>(record->objects[0])) {
        main_atom->extres_list = cmarp_ptr(resources + 1);
        main_atom->nr_extres = (uint16_t)resources[0];
        main_atom->core_req = (main_atom->core_req | BASE_JD_REQ_EXTERNAL_RESOURCES) & ~CMARP_REQ_COALESCE;
    }
    main_atom->udata[0] = cmarp_ptr(executor);
    main_atom->prio = queue->realtime;
    base_jd_atom *last = main_atom;
    if (profiling) {
        base_jd_atom *end = cmarp_batch_atom(c);
        end->atom_number = numbers[next++];
        end->core_req = BASE_JD_REQ_SOFT_DUMP_TIMESTAMP;
        end->jc = command->profiling[1].gpu_va;
        end->udata[0] = cmarp_ptr(executor);
        /* A failure of the main atom reaches the command through this one. */
        const cmar_atom_ref on_main[2] = { { main_atom->atom_number, BASE_JD_DEP_TYPE_DATA }, { 0, 0 } };
        cmarp_set_pre_deps(c, end, on_main);
        last = end;
    }
    /* With few numbers left the kernel must report the command at once so
     * that numbers come back. */
    if (!(free_left > 2 && (p->requirements & CMARP_REQ_COALESCE)))
        last->core_req &= ~CMARP_REQ_COALESCE;
    // This is how the job event finds its command. A profiled main atom keeps 0 here, so its own
    // event does not complete the command early.
    last->udata[1] = cmarp_ptr(command);
    if (cinstr_tl_enabled()) {
        // The atoms of one command lie next to each other in the batch, so stepping the pointer
        // visits start, main and end.
        for (base_jd_atom *a = main_atom - (profiling ? 1 : 0); a <= last; ++a)
            cmarp_trace_atom(c, a, executor->ctx);
        uint32_t req = main_atom->core_req;
        if (!(req & BASE_JD_REQ_SOFT_JOB) && (req & 0x61fu) && !command->payload_in_slot)
            cinstr_tl_ret_closure_atom(cmarp_trace_payload(command), &c->atoms.sequence[main_atom->atom_number]);
    }
    pthread_mutex_lock(&command->event->mutex);
    // The event names the last atom, so a dependant waits for the whole command, including its end
    // stamp.
    command->event->atom_number = last->atom_number;
    pthread_mutex_unlock(&command->event->mutex);
    pthread_mutex_lock(&c->atoms.mutex);
    // cmarp_compare_sequence reads this copy when it sorts the dependencies of later commands.
    command->event->atom_sequence = c->atoms.sequence[last->atom_number];
    pthread_mutex_unlock(&c->atoms.mutex);
    c->batch.payloads[c->batch.payload_count] = p;
    c->batch.commands[c->batch.payload_count] = command;
    c->batch.payload_count++;
    // Must follow the event update above. Dependants queued here are analysed next and read the
    // atom number from this event; a 0 there would drop the dependency.
    cmarp_resolve_same_executor(executor, command, ready);
    return CMARP_BUILT;
}

uint8_t cmar_gl_executor(cmar_executor *executor, cutils_dlist *ready)
{
    cctx_context *ctx = executor->ctx;
    cmar_context *c = cmarp_ctx(ctx);
    c->batch.atom_count = 0;
    c->batch.payload_count = 0;
    // The list can grow while it is drained, because building one command may make others ready.
    while (ready->first) {
        cmar_command *command = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(ready), cmar_command, link);
        for (;;) {
            cmarp_step_result r = cmarp_build_atoms(executor, command, ready);
            if (r == CMARP_BUILT)
                break;
            // Every retry starts cmarp_profiling_begin afresh, so chunks from the failed attempt
            // have to go first.
            cmarp_release_profiling_chunks(command);
            if (r == CMARP_OUT_OF_NUMBERS) {
                // The command returns to the front because resume_index, the sorted array and the
                // scratch mask may still describe its half-done analysis. Another command taken
                // first would continue from that state.
                cutils_dlist_push_front(ready, &command->link);
                // What has been built is sent now, since numbers come back only as submitted atoms
                // finish.
                cmarp_batch_submit(ctx);
                return 1;
            }
            if (c->batch.atom_count == 0) {
                cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", CMARP_MODULE,
                                 "In file: cmar/src/zuno_cmar_glexecutor_gpu  line: 1868", "cmar_gl_executor",
                                 "ERROR: This will not progress, setup_atoms() failed without creating any atom, "
                                 "retrying won't help.");
                cdbg_fatal_abort();
            }
            cmarp_batch_submit(ctx);
        }
    }
    cmarp_batch_submit(ctx);
    return 0;
}

/* ---- Completion and profiling -------------------------------------------------- */

/* a * b / c without overflowing for the ranges of clock values. */
static uint64_t cmarp_muldiv(uint64_t a, uint64_t b, uint64_t c)
{
    // For 7 * 10 / 4 the whole part gives 1 * 10 and the remainder 3 * 10 / 4 = 7, together 17.
    return a / c * b + (a % c) * b / c;
}

static void cmarp_profiling_times(cmar_executor *executor, cmar_command *command, cmar_job_payload *p)
{
    cmar_profiling_buffer *start = &command->profiling[0], *end = &command->profiling[1];
    // The records are synced before the CPU reads them below.
    cmem_linear_chunk_sync_to_cpu(start->chunks[0], start->chunks[1]);
    cmem_linear_chunk_sync_to_cpu(end->chunks[0], end->chunks[1]);
    const base_jd_timestamp_record *s = cmarp_to_ptr<base_jd_timestamp_record>(start->gpu_va);
    const base_jd_timestamp_record *e = cmarp_to_ptr<base_jd_timestamp_record>(end->gpu_va);
    // Elapsed time in microseconds. From 1 s 900000 us to 2 s 100000 us it is 1000000 - 800000 =
    // 200000.
    int64_t d = ((int64_t)e->sec - (int64_t)s->sec) * 1000000 + ((int64_t)e->usec - (int64_t)s->usec);
    uint64_t start_ns = s->sec * 1000000000ull + (uint64_t)s->usec * 1000ull;
    // GPU ticks per second: 5200 ticks in 200 us give 26000000. If no time has passed the rate is
    // 0, which avoids the division and is handled as its own case below.
    uint64_t f = d > 0 ? cmarp_muldiv(e->gpu_timestamp - s->gpu_timestamp, 1000000, (uint64_t)d) : 0;
    uint64_t *times = command->event->profiling;
    if (!p->timestamps) {
        /* No chain was wrapped: the kernel's own stamps bound the work. */
        times[2] = start_ns;
        times[3] = e->sec * 1000000000ull + (uint64_t)e->usec * 1000ull;
    } else if (f == 0) {
        times[2] = times[3] = start_ns;
    } else {
        const uint64_t *stamps = cmarp_to_ptr<const uint64_t>(p->timestamps);
        for (int i = 0; i < 2; ++i) {
            uint64_t t = stamps[i] - s->gpu_timestamp;
            // Whole seconds and the remainder are converted separately to keep the product small.
            // At 26000000 ticks per second, 39000000 ticks give 1000000000 + 500000000 ns.
            times[2 + i] = start_ns + (t / f) * 1000000000ull + ((t % f) * 1000000000ull) / f;
        }
    }
    cmem_linear_gpu_chunk_release(p->profiling_chunk);
    p->profiling_chunk = nullptr;
    // The records read above live in these chunks, so they are released only after the times have
    // been computed.
    cmarp_release_profiling_chunks(command);
    if (cinstr_tl_enabled())
        cinstr_tl_attrib_closure_timestamps(cmarp_trace_payload(command), times[2], times[3]);
    (void)executor;
}

static void cmarp_gl_executor_job_done(cmar_executor *executor, uint64_t word)
{
    const base_jd_event *ev = cmarp_to_ptr<const base_jd_event>(word);
    if ((ev->event_code & BASE_JD_EVENT_CLASS_MASK) != BASE_JD_EVENT_CLASS_JOB)
        return;
    cmar_command *command = cmarp_to_ptr<cmar_command>(ev->udata[1]);
    // Dependency-only atoms, start stamps and profiled main atoms carry no command and end here.
    if (!command)
        return;
    // An error already on the command is kept. The top bit turns an event code into a negative
    // error, so 0x40 is stored as 0x80000040.
    if (ev->event_code != BASE_JD_EVENT_DONE && command->error >= 0)
        command->error = (int32_t)(ev->event_code | 0x80000000u);
    if (cinstr_tl_enabled()) {
        const void *cell = &cmarp_ctx(executor->ctx)->atoms.sequence[ev->atom_number];
        cinstr_tl_del_atom_from_ctx(cell, executor->ctx);
        if (cmarp_traces_hardware_job(command))
            cinstr_tl_nret_closure_atom(cmarp_trace_payload(command), cell);
    }
    cmar_job_payload *p = cmarp_payload_of(executor, command);
    cmarp_run_hooks(cmarp_ctx(executor->ctx), p, command, 2);
    // The same test as in cmarp_build_atoms, so the time-stamp buffers are read only for commands
    // that were given them.
    if ((cmarp_command_queue(command)->flags & CMAR_QUEUE_PROFILING) && p->requirements != 0)
        cmarp_profiling_times(executor, command, p);
    cmarp_command_complete(command, command->error < 0 ? command->error : 0);
}

/* Job header fields the profiling wrap reads and writes. */
static uint16_t cmarp_u16(uint64_t job, unsigned offset)
{
    uint16_t v;
    // The job's GPU address is used directly as a CPU pointer, which requires this memory to have
    // the same address on both sides.
    memcpy(&v, cmarp_to_ptr<uint8_t>(job) + offset, 2);
    return v;
}

static void cmarp_put_u16(uint64_t job, unsigned offset, uint16_t v)
{
    memcpy(cmarp_to_ptr<uint8_t>(job) + offset, &v, 2);
}

static uint64_t cmarp_next_job(uint64_t job)
{
    uint8_t *h = cmarp_to_ptr<uint8_t>(job);
    // Bit 0 of byte 16 tells whether the link at offset 24 is 8 or 4 bytes wide. A link of 0 ends
    // the chain.
    if (h[16] & 1) {
        uint64_t next;
        memcpy(&next, h + 24, 8);
        return next;
    }
    uint32_t next32;
    memcpy(&next32, h + 24, 4);
    return next32;
}

static void cmarp_set_next_job(uint64_t job, uint64_t next)
{
    uint8_t *h = cmarp_to_ptr<uint8_t>(job);
    // Writes the width the header declares. Eight bytes in a header with the short link would
    // overwrite the four bytes after it.
    if (h[16] & 1) {
        memcpy(h + 24, &next, 8);
    } else {
        uint32_t next32 = (uint32_t)next;
        memcpy(h + 24, &next32, 4);
    }
}

// Puts a stamp job before and after the payload's chain. It returns 1 when the command is ready or
// needs no wrap, and 0 when memory ran out, in which case the payload has not been changed.
static int cmarp_gl_executor_prepare_profiling(cmar_executor *executor, cmar_command *command)
{
    if (command->kind != CMAR_KIND_EXECUTOR)
        return 1;
    cmar_job_payload *p = cmarp_payload_of(executor, command);
    if (p == &cmarp_empty_payload || p->job_chain == 0)
        return 1;
    cmem_linear_gpu *linear = cmarp_gl_linear(executor);
    cmem_linear_chunk *chunk = cmem_linear_gpu_chunk_begin(linear);
    cmem_hmem_handle stamps, start, end;
    // One allocation holds the two 8-byte stamps, and the other two hold the start and end job
    // headers.
    if (!chunk || cmem_linear_gpu_alloc(linear, &stamps, 16, 3) != 0 || cmem_linear_gpu_alloc(linear, &start, 56, 6) != 0 ||
        cmem_linear_gpu_alloc(linear, &end, 56, 6) != 0) {
        cmem_linear_gpu_chunk_release(chunk);
        return 0;
    }
    // Begun only to mark where the sync range ends, and released right after the sync.
    cmem_linear_chunk *end_chunk = cmem_linear_gpu_chunk_begin(linear);
    if (!end_chunk) {
        cmem_linear_gpu_chunk_release(chunk);
        return 0;
    }
    p->requirements |= CMARP_PROFILING_REQ;
    cmar_context *c = cmarp_ctx(executor->ctx);
    const uint32_t two = 2;
    uint64_t jobs[2] = { start.gpu_va, end.gpu_va };
    for (int i = 0; i < 2; ++i) {
        uint8_t *h = cmarp_to_ptr<uint8_t>(jobs[i]);
        memset(h, 0, 56);
        // Bit 0 is set, so cmarp_set_next_job writes the 8-byte form of the link into these
        // headers.
        h[16] = 5;
        // The start job writes stamp 0 and the end job stamp 1, the order in which
        // cmarp_profiling_times reads them.
        uint64_t target = stamps.gpu_va + 8u * (uint64_t)i;
        memcpy(h + 32, &target, 8);
        memcpy(h + 40, &two, 4);
        // Indices of the added jobs lie between 0x8000 and 0xffff, so a counter of 5 gives 0x8005.
        // Shifted indices of the chain stop at 0x7fff and cannot clash with them.
        uint16_t index = (uint16_t)((__atomic_fetch_add(&c->job_index, 1u, __ATOMIC_RELAXED) & 0x7fffu) | 0x8000u);
        cmarp_put_u16(jobs[i], 18, index);
    }
    /* Every job of the chain moves one index up, and so do the dependency
     * fields that name them, so that each still names the job it did; the
     * former first job then waits for the start job. */
    uint64_t first = p->job_chain, job = first, last = first;
    for (uint32_t n = 0; job != 0 && n < CMARP_CHAIN_LIMIT; ++n) {
        uint16_t index = cmarp_u16(job, 18);
        // Index 0 is left alone, and 3 becomes 4. The upper bound keeps a shifted index out of the
        // range used by the added jobs.
        if (index != 0 && index < 0x7fffu)
            cmarp_put_u16(job, 18, (uint16_t)(index + 1));
        if (job == first) {
            cmarp_put_u16(job, 20, cmarp_u16(start.gpu_va, 18));
        } else {
            for (unsigned offset = 20; offset <= 22; offset += 2) {
                uint16_t dep = cmarp_u16(job, offset);
                if (dep != 0)
                    cmarp_put_u16(job, offset, (uint16_t)(dep + 1));
            }
        }
        // Remembers the final job, to which the end job is attached after the loop.
        last = job;
        job = cmarp_next_job(job);
    }
    cmarp_set_next_job(start.gpu_va, first);
    cmarp_set_next_job(last, end.gpu_va);
    // The index is read after the loop has shifted it. Taken earlier, it would name the wrong job
    // and the end stamp could be written too soon.
    cmarp_put_u16(end.gpu_va, 20, cmarp_u16(last, 18));
    p->end_job = end.gpu_va;
    p->timestamps = stamps.gpu_va;
    // Comes after the last write to the start and end headers, so the GPU sees them complete.
    cmem_linear_chunk_sync_to_gpu(chunk, end_chunk);
    cmem_linear_gpu_chunk_release(end_chunk);
    p->job_chain = start.gpu_va;
    // Kept alive because the GPU still has to run these jobs and write the stamps.
    // cmarp_profiling_times releases it.
    p->profiling_chunk = chunk;
    return 1;
}

/* ---- Registration -------------------------------------------------------------- */

static int cmarp_gl_executor_init(cctx_context *ctx, void **private_data, cmar_executor *)
{
    cmarp_gl_private *priv = static_cast<cmarp_gl_private *>(cmem_heap_alloc(&cmarp_ctx(ctx)->heap, sizeof(cmarp_gl_private)));
    if (!priv)
        return CMAR_ERROR_OUT_OF_MEMORY;
    if (cmem_linear_gpu_init(&priv->linear, ctx, 11, CMARP_GPU_CHANNEL | 0xfu) != 0) {
        // private_data is set only on success. On failure cmarp_executor_create frees the executor
        // without calling term, so the memory has to be freed here.
        cmem_heap_free(priv);
        return CMAR_ERROR_REFUSED;
    }
    *private_data = priv;
    return CMAR_OK;
}

static void cmarp_gl_executor_term(void *private_data, cmar_executor *)
{
    cmarp_gl_private *priv = static_cast<cmarp_gl_private *>(private_data);
    // The allocator is embedded in the private block, so it is shut down before the block is
    // freed.
    cmem_linear_gpu_term(&priv->linear);
    cmem_heap_free(priv);
}

cmar_executor *cmar_gl_executor_create(cctx_context *ctx, cmar_executor_process_fn process, void *user_data)
{
    // The null hooks become identity functions, so payloads are used as stored. The final 1 marks
    // the executor as a GPU one.
    return cmarp_executor_create(ctx, cmarp_gl_executor_init, cmarp_gl_executor_term, process,
                                 cmarp_gl_executor_job_done, cmarp_gl_executor_prepare_profiling, nullptr, nullptr,
                                 user_data, 1);
}
