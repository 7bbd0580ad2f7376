/* Job chains: which chain a job goes to, job indices and dependencies,
 * tiler jobs held back in a window, jobs moved ahead of the work they
 * prepare, and null jobs that keep dependent jobs far enough apart. Jobs
 * live in the frame's GPU memory, which the CPU addresses at the GPU
 * address. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

namespace {

/* What a job kind does in the chains, by kind + 1 for kinds -1..15: its
 * chain in the low two bits (kinds 0 and 3, which no builder makes, go to
 * the main chain), then the flags below. */
enum : uint16_t {
    K_CHAIN = 3u,
    K_TILER_LAYER = 1u << 2,  /* marks its view in the tiler layer set */
    K_KIND8_LAYER = 1u << 3,
    K_COUNT7 = 1u << 4,
    K_BARRIER = 1u << 5,      /* takes a pending barrier */
    K_WINDOW = 1u << 6,       /* held back in the tiler window */
    K_WINDOW_IF_HELD = 1u << 7, /* held back while the window holds jobs */
    K_LAST_TILER = 1u << 8,   /* recorded as the last tiler job */
    K_FAMILY_TILER = 1u << 9, /* kinds 2 and 7 */
    K_FAMILY_COMBINED = 1u << 10, /* kinds 10 and 13 */
};

const uint16_t cframep_kind_props[17] = {
    /* -1 */ 2 | K_BARRIER,
    /*  0 */ 2,
    /*  1 */ 2 | K_BARRIER,
    /*  2 */ 2 | K_TILER_LAYER | K_WINDOW | K_LAST_TILER | K_FAMILY_TILER,
    /*  3 */ 2,
    /*  4 */ 2 | K_BARRIER,
    /*  5 */ 2 | K_BARRIER,
    /*  6 */ 1,
    /*  7 */ 2 | K_TILER_LAYER | K_COUNT7 | K_LAST_TILER | K_FAMILY_TILER,
    /*  8 */ 0 | K_KIND8_LAYER,
    /*  9 */ 2 | K_BARRIER,
    /* 10 */ 2 | K_TILER_LAYER | K_BARRIER | K_WINDOW_IF_HELD | K_LAST_TILER | K_FAMILY_COMBINED,
    /* 11 */ 2 | K_BARRIER,
    /* 12 */ 2 | K_BARRIER,
    /* 13 */ 2 | K_TILER_LAYER | K_BARRIER | K_WINDOW | K_LAST_TILER | K_FAMILY_COMBINED,
    /* 14 */ 2 | K_BARRIER,
    /* 15 */ 2 | K_BARRIER,
};

inline uint16_t kind_props(int32_t kind)
{
    return kind >= -1 && kind <= 15 ? cframep_kind_props[kind + 1] : (uint16_t)CFRAME_CHAIN_MAIN;
}

inline cframe_job_header *hdr(uint8_t *job)
{
    return reinterpret_cast<cframe_job_header *>(job);
}

inline uint8_t *next_of(uint8_t *job)
{
    return reinterpret_cast<uint8_t *>((uintptr_t)hdr(job)->next);
}

inline void link(uint8_t *job, uint8_t *next)
{
    hdr(job)->next = (uint64_t)(uintptr_t)next;
}

inline uint32_t type_code(uint8_t *job)
{
    return hdr(job)->type >> 1;
}


void bitset_mark(cframe_bitset *set, uint32_t bit)
{
    if (bit < set->count && bit < 256)
        set->words[bit / 32] |= 1u << (bit % 32);
}

bool bitset_any(const cframe_bitset *set)
{
    for (uint32_t w : set->words)
        if (w)
            return true;
    return false;
}

void bitset_clear(cframe_bitset *set)
{
    memset(set->words, 0, sizeof(set->words));
}

/* Gives `job` the chain's next index; 0xFFFF is followed by 1 and the job
 * that took it carries the barrier flag. */
void take_index(cframe_chain *chain, uint8_t *job)
{
    hdr(job)->index = (uint16_t)chain->next_index;
    if (chain->next_index >= 0xFFFFu) {
        hdr(job)->flags |= CFRAME_JOB_FLAG_BARRIER;
        chain->next_index = 1;
    } else {
        chain->next_index++;
    }
}

void append_tail(cframe_chain *chain, uint8_t *job)
{
    link(job, nullptr);
    if (chain->tail)
        link(chain->tail, job);
    else
        chain->head = job;
    chain->tail = job;
}

void history_restart(cframe_job_chains *c, uint8_t *job)
{
    c->history[0] = job;
    c->history_pos = 1 % CFRAME_HISTORY;
    c->history_fill = 1;
    c->anchor = job;
}

void history_push(cframe_job_chains *c, uint8_t *job)
{
    if (c->history_fill == CFRAME_HISTORY)
        c->anchor = c->history[c->history_pos];
    else
        c->history_fill++;
    c->history[c->history_pos] = job;
    c->history_pos = c->history_pos + 1 == CFRAME_HISTORY ? 0 : c->history_pos + 1;
}

void history_clear(cframe_job_chains *c)
{
    memset(c->history, 0, sizeof(c->history));
    c->history_pos = c->history_fill = 0;
    c->anchor = nullptr;
    c->cursor = nullptr;
}

void flags_clear(cframe_job_chains *c)
{
    c->distance_check = c->nonlive_seen = c->reordered = c->barrier_pending = 0;
}

void chain_clear(cframe_chain *chain)
{
    memset(chain, 0, sizeof(*chain));
    chain->next_index = 1;
}

/* Moves a job that waits for others ahead of the next job whose live
 * state differs, past the jobs that are not vertex, compute or tiler work;
 * the job starting the walk stays in front of it. */
void move_forward(cframe_job_chains *c, uint8_t *job, uint8_t *start)
{
    cframe_chain *main = &c->chains[CFRAME_CHAIN_MAIN];
    const uint8_t live = c->scoreboard[hdr(job)->index].live;
    uint8_t *prev = start;
    for (uint8_t *x = start ? next_of(start) : nullptr; x; prev = x, x = next_of(x)) {
        const uint32_t t = type_code(x);
        if (t != 1 && t != 4 && t != 5 && t != 10)
            continue;
        if (hdr(x)->index >= CFRAME_SCOREBOARD)
            break;
        if (c->scoreboard[hdr(x)->index].live != live) {
            link(job, x);
            link(prev, job);
            c->reordered = 1;
            return;
        }
    }
    append_tail(main, job);
}

/* Job j of entry e into the main chain. */
inline void insert_main(cframe_job_chains *c, const cstate_job_entry &entry, uint32_t e, uint8_t *job, bool window)
{
    cframe_chain *main = &c->chains[CFRAME_CHAIN_MAIN];
    const uint32_t index = main->next_index;
    bool scored = false;
    if (index < CFRAME_SCOREBOARD && c->scoreboard_uses + 1 < CFRAME_SCOREBOARD) {
        c->scoreboard_uses++;
        scored = true;
        c->nonlive_seen |= !entry.live;
        c->distance_check |= (hdr(entry.descriptor)->flags & CFRAME_JOB_FLAG_WAIT) != 0;
        cframe_scoreboard_entry &s = c->scoreboard[index];
        s.awaited = entry.awaited;
        s.live = entry.live;
        s.done = 0;
    } else {
        cframe_job_chains_forget_index(c, index);
    }

    if (window) {
        link(job, nullptr);
        if (main->window_count == CFRAME_TILER_WINDOW) {
            uint8_t *oldest = main->window_head;
            main->window_head = next_of(oldest);
            main->window_count--;
            append_tail(main, oldest);
        }
        if (main->window_tail)
            link(main->window_tail, job);
        else
            main->window_head = job;
        main->window_tail = job;
        main->window_count++;
        take_index(main, job);
        /* Nothing follows the main tail: held-back jobs are linked apart. */
        if (e == 0) {
            if (main->tail)
                history_push(c, main->tail);
        } else {
            c->cursor = main->tail;
        }
        return;
    }

    if (!main->head || !c->anchor)
        history_restart(c, job);
    else if (e == 0)
        history_push(c, job);

    const uint32_t code = type_code(job);
    if (scored && (!entry.live || c->nonlive_seen) && (code == 4 || code == 5) && job != c->anchor) {
        take_index(main, job);
        move_forward(c, job, e == 0 ? c->anchor : c->cursor);
        c->cursor = next_of(job) ? next_of(job) : job;
    } else {
        append_tail(main, job);
        take_index(main, job);
        c->cursor = job;
    }
}

uint8_t *null_job(cframe_job_chains *c)
{
    cmem_hmem_handle h;
    if (cmem_transient2_alloc(&c->memory->gpu_alloc_1, &h, 64, 6) != 0)
        return nullptr;
    uint8_t *job = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
    memset(job, 0, 64);
    hdr(job)->type = CFRAME_JOB_NULL;
    cframe_job_chains_forget_index(c, c->chains[CFRAME_CHAIN_MAIN].next_index);
    take_index(&c->chains[CFRAME_CHAIN_MAIN], job);
    return job;
}

} // namespace

void cframe_job_chains_forget_index(cframe_job_chains *chains, uint32_t index)
{
    if (index < CFRAME_SCOREBOARD)
        chains->scoreboard[index] = {};
}

void cframe_bitset_resize(cframe_bitset *set, uint32_t count)
{
    bitset_clear(set);
    set->count = count < CFRAME_MAX_LAYERS ? count : CFRAME_MAX_LAYERS;
}

void cframe_job_chains_init(cframe_job_chains *chains, cframe_frame_memory *memory)
{
    memset(chains, 0, offsetof(cframe_job_chains, scoreboard));
    for (cframe_chain &chain : chains->chains)
        chain.next_index = 1;
    chains->memory = memory;
}

void cframe_job_chains_reset(cframe_job_chains *chains)
{
    for (cframe_chain &chain : chains->chains)
        chain_clear(&chain);
    bitset_clear(&chains->tiler_layers);
    bitset_clear(&chains->kind8_layers);
    history_clear(chains);
    flags_clear(chains);
    chains->last_tiler_kind = chains->last_tiler_index = chains->last_prepass_index = 0;
    chains->kind7_count = 0;
    chains->scoreboard_uses = 0;
}

void cframe_job_chains_reset_main(cframe_job_chains *chains)
{
    chains->chains[CFRAME_CHAIN_PREPASS].next_index = 1;
    chain_clear(&chains->chains[CFRAME_CHAIN_MAIN]);
    bitset_clear(&chains->tiler_layers);
    chains->last_tiler_index = 0;
    history_clear(chains);
    flags_clear(chains);
    chains->scoreboard_uses = 0;
}

void cframe_job_chains_reset_side(cframe_job_chains *chains)
{
    chain_clear(&chains->chains[CFRAME_CHAIN_SIDE]);
}

uint32_t cframe_job_chains_side_last_index(const cframe_job_chains *chains)
{
    const cframe_chain &side = chains->chains[CFRAME_CHAIN_SIDE];
    return side.head ? side.next_index - 1 : 0;
}

uint8_t *cframe_job_chains_side_head(const cframe_job_chains *chains)
{
    return chains->chains[CFRAME_CHAIN_SIDE].head;
}

namespace {

/* Entries [first, end) of `list` into the chains, in order. */
void append_entries(cframe_job_chains *c, cstate_job_list *list, uint32_t first, uint32_t end)
{
    cframe_chain *main = &c->chains[CFRAME_CHAIN_MAIN];
    cframe_chain *prepass = &c->chains[CFRAME_CHAIN_PREPASS];
    for (uint32_t e = first; e < end; ++e) {
        const cstate_job_entry &entry = list->jobs[e];
        const int32_t kind = (int32_t)entry.kind;
        const uint16_t props = kind_props(kind);
        const uint32_t chain_index = props & K_CHAIN;

        /* A dependency on an entry of this list names its first job. */
        auto on_entry = [&](int32_t slot, uint16_t *target_props) -> uint32_t {
            if (slot < 0 || (uint32_t)slot >= list->job_count)
                return 0;
            const cstate_job_entry &target = list->jobs[slot];
            *target_props = kind_props((int32_t)target.kind);
            return hdr(target.descriptor)->index;
        };

        for (uint32_t j = 0; j < entry.count; ++j) {
            uint8_t *job = entry.descriptor + 256u * j;
            const uint32_t view = entry.view + j;
            /* A dependency on "the last tiler (or pre-pass) job" names the one
             * before this job, never the job itself. */
            const uint32_t previous_tiler_kind = c->last_tiler_kind;
            const uint32_t previous_tiler_index = c->last_tiler_index;
            const uint32_t previous_prepass_index = c->last_prepass_index;
            if (props & K_TILER_LAYER)
                bitset_mark(&c->tiler_layers, view);
            if (props & K_KIND8_LAYER)
                bitset_mark(&c->kind8_layers, view);
            c->kind7_count += (props & K_COUNT7) != 0;
            if ((props & K_BARRIER) && c->barrier_pending) {
                hdr(job)->flags |= CFRAME_JOB_FLAG_BARRIER;
                c->barrier_pending = 0;
                history_restart(c, job);
            }

            if (chain_index == CFRAME_CHAIN_MAIN) {
                /* A combined job's vertex side reads and writes memory when
                 * the job runs: held back behind the window it would run after
                 * vertex and compute jobs appended later (a capture writing
                 * the block it reads). The held tiler jobs go ahead of it
                 * instead, which keeps the order of the primitives. */
                if ((props & K_WINDOW_IF_HELD) && main->window_count > 0)
                    cframe_job_chains_flush_window(c);
                insert_main(c, entry, e, job, (props & K_WINDOW) != 0);
                prepass->next_index = main->next_index;
                if (props & K_LAST_TILER) {
                    c->last_tiler_kind = (uint32_t)kind;
                    c->last_tiler_index = hdr(job)->index;
                }
            } else {
                cframe_chain *chain = &c->chains[chain_index];
                append_tail(chain, job);
                take_index(chain, job);
                if (chain_index == CFRAME_CHAIN_PREPASS) {
                    cframe_job_chains_forget_index(c, hdr(job)->index);
                    c->last_prepass_index = hdr(job)->index;
                    main->next_index = prepass->next_index;
                }
            }

            /* Both dependencies and their family bits are worked out first and
             * written once: the header is GPU memory the CPU only writes. */
            auto dependency = [&](int32_t slot, uint8_t family_bit, uint8_t *family) -> uint16_t {
                uint32_t index;
                uint16_t target_props = (uint16_t)chain_index;
                if (slot == -2) {
                    if (chain_index == CFRAME_CHAIN_PREPASS) {
                        index = previous_prepass_index;
                    } else {
                        index = previous_tiler_index;
                        target_props = kind_props((int32_t)previous_tiler_kind);
                    }
                } else {
                    index = on_entry(slot, &target_props);
                }
                if ((target_props & K_CHAIN) != chain_index || index == 0)
                    return 0;
                if ((props & target_props & (K_FAMILY_TILER | K_FAMILY_COMBINED)) != 0)
                    *family |= family_bit;
                return (uint16_t)index;
            };
            uint8_t family = 0;
            const uint16_t first = dependency(entry.dependencies[0], CFRAME_JOB_FLAG_FAMILY_1, &family);
            const uint16_t second = dependency(entry.dependencies[1], CFRAME_JOB_FLAG_FAMILY_2, &family);
            cframe_job_header *h = hdr(job);
            h->dependency[0] = first;
            h->dependency[1] = second;
            h->flags = (uint8_t)((h->flags & ~(CFRAME_JOB_FLAG_FAMILY_1 | CFRAME_JOB_FLAG_FAMILY_2)) | family);
        }
    }
}

} // namespace

void cframe_job_chains_append_entry(cframe_job_chains *c, cstate_job_list *list, uint32_t e)
{
    append_entries(c, list, e, e + 1);
}

void cframe_job_chains_append_list(cframe_job_chains *c, cstate_job_list *list)
{
    append_entries(c, list, 0, list->job_count);
}

void cframe_job_chains_flush_window(cframe_job_chains *chains)
{
    cframe_chain *main = &chains->chains[CFRAME_CHAIN_MAIN];
    if (!main->window_count)
        return;
    if (main->tail)
        link(main->tail, main->window_head);
    else
        main->head = main->window_head;
    main->tail = main->window_tail;
    main->window_head = main->window_tail = nullptr;
    main->window_count = 0;
}

void cframe_job_chains_merge_prepass(cframe_job_chains *chains)
{
    cframe_chain *main = &chains->chains[CFRAME_CHAIN_MAIN];
    cframe_chain *prepass = &chains->chains[CFRAME_CHAIN_PREPASS];
    if (bitset_any(&chains->kind8_layers) && prepass->head) {
        link(prepass->tail, main->head);
        if (main->head)
            hdr(main->head)->dependency[0] = (uint16_t)chains->last_prepass_index;
        else
            main->tail = prepass->tail;
        main->head = prepass->head;
        for (uint32_t w = 0; w < 8; ++w)
            chains->tiler_layers.words[w] |= chains->kind8_layers.words[w];
    }
    chain_clear(prepass);
    prepass->next_index = main->next_index;
    chains->last_prepass_index = 0;
    bitset_clear(&chains->kind8_layers);
}

int cframe_job_chains_pad_distances(cframe_job_chains *c)
{
    if (!c->distance_check || !c->reordered)
        return CFRAME_OK;
    cframe_chain *main = &c->chains[CFRAME_CHAIN_MAIN];
    uint32_t p = 0;
    uint8_t *prev = nullptr;
    for (uint8_t *x = main->head; x; prev = x, x = next_of(x)) {
        const uint32_t xi = hdr(x)->index;
        if (xi >= CFRAME_SCOREBOARD) { /* past the scoreboard: only counted */
            p++;
            continue;
        }
        cframe_scoreboard_entry &s = c->scoreboard[xi];
        uint8_t *a = s.awaited;
        if (a && hdr(a)->index < CFRAME_SCOREBOARD) {
            cframe_scoreboard_entry &as = c->scoreboard[hdr(a)->index];
            if (!as.done) {
                const uint16_t d = (uint16_t)(p - as.position);
                if (d >= 9) {
                    hdr(a)->flags &= (uint8_t)~CFRAME_JOB_FLAG_WAIT;
                } else if (d >= 2) {
                    for (uint32_t n = 0; n < 9u - d; ++n) {
                        uint8_t *nj = null_job(c);
                        if (!nj)
                            return CFRAME_ERROR_OUT_OF_MEMORY;
                        link(nj, x);
                        if (prev)
                            link(prev, nj);
                        else
                            main->head = nj;
                        prev = nj;
                        p++;
                    }
                    hdr(a)->flags &= (uint8_t)~CFRAME_JOB_FLAG_WAIT;
                }
                as.done = 1;
            }
            s.awaited = nullptr;
        }
        s.position = (uint16_t)p;
        p++;
    }
    return CFRAME_OK;
}

int cframe_job_chains_finish(cframe_job_chains *chains)
{
    cframe_job_chains_flush_window(chains);
    cframe_job_chains_merge_prepass(chains);
    return cframe_job_chains_pad_distances(chains);
}

cframe_chain_record *cframe_job_chains_new_record(cframe_job_chains *chains, uint8_t *head)
{
    void *p = cmem_transient_alloc(&chains->memory->host_alloc, 64);
    if (!p)
        return nullptr;
    memset(p, 0, 64);
    cframe_chain_record *record = static_cast<cframe_chain_record *>(p);
    record->job_chain = (uint64_t)(uintptr_t)head;
    return record;
}

void cframe_chain_record_init_null(cframe_chain_record *record, uint8_t *job)
{
    memset(record, 0, sizeof(*record));
    memset(job, 0, sizeof(cframe_job_header));
    hdr(job)->type = CFRAME_JOB_NULL;
    record->job_chain = (uint64_t)(uintptr_t)job;
}

int cframe_chain_record_new(cframe_frame_memory *memory, uint8_t *head, uint8_t flag_a, uint8_t compressed,
                            uint8_t flag_b, cframe_chain_record **out)
{
    *out = nullptr;
    void *p = cmem_transient_alloc(&memory->host_alloc, 64);
    if (!p)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    memset(p, 0, 64);
    cframe_chain_record *record = static_cast<cframe_chain_record *>(p);
    record->job_chain = (uint64_t)(uintptr_t)head;
    uint32_t requirements = CFRAME_REQ_FRAGMENT;
    if (compressed)
        requirements |= CFRAME_REQ_COMPRESSED;
    if (flag_a)
        requirements |= CFRAME_REQ_FLAG_A;
    if (flag_b)
        requirements |= CFRAME_REQ_FLAG_B;
    record->requirements = requirements;
    *out = record;
    return CFRAME_OK;
}
