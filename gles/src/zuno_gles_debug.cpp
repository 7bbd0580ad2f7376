/* KHR_debug output: the per-group message filter, delivery to the callback or
 * the message log, the debug entry points' operations and object labels. */
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "memory/zuno_cmem.h"
#include "gles/src/zuno_gles_priv.h"

// Decides which debug messages reach the application, hands them to its callback or keeps them in
// a fixed ring log, and stores object labels. The state lives in the context as a stack of debug
// groups, and only the top group's masks and id filters decide what is delivered. A push copies
// the parent's controls into the next slot and a pop drops them, so a control change lasts until
// its group ends. GL errors are tested against a bitmap of message ids, while other messages go
// through a category mask that per-id filters can override. glesp_debug_init must run before the
// rest, and glesp_debug_term frees the filters.
static_assert(GLES_DEBUG_MESSAGE_BITS == GLES_MESSAGE_COUNT, "one filter bit per message id");
static_assert(GLES_DEBUG_MAX_MESSAGE_LENGTH == GLES_MESSAGE_MAX_LENGTH, "message length limit");
static_assert(GLES_DEBUG_CATEGORY_BITS == 216, "category mask");

// An id filter's mask holds five bits per type: four severity bits at 5t to 5t+3 and an
// explicit-enable bit at 5t+4. The default sets the severity bits and leaves the explicit bits
// clear, so for type index 2 bits 10 to 13 are set and bit 14 is not. Such a filter neither drops
// nor forces a message.
static constexpr uint64_t glesp_default_filter_mask(void)
{
    uint64_t mask = 0;
    for (uint32_t t = 0; t < GLES_DEBUG_TYPE_COUNT; ++t)
        mask |= (uint64_t)0xF << (5 * t);
    return mask;
}
static_assert(GLES_DEBUG_FILTER_DEFAULT_MASK == glesp_default_filter_mask(), "default id filter");

#define GLESP_SOURCE_BITS ((1u << GLES_DEBUG_SOURCE_COUNT) - 1)
#define GLESP_TYPE_BITS ((1u << GLES_DEBUG_TYPE_COUNT) - 1)
#define GLESP_SEVERITY_BITS ((1u << GLES_DEBUG_SEVERITY_COUNT) - 1)
#define GLESP_GROUP_TOP_MAX (GLES_DEBUG_MAX_GROUP_STACK_DEPTH - 1)

// Countdown that makes one allocation fail: at 3 the next two succeed and the third returns null,
// after which the counter rests at 0 and has no effect.
int glesp_debug_fail_alloc;

// Filters and label copies are both allocated here, so the countdown runs across the two kinds
// together.
static void *glesp_debug_alloc(gles_context *ctx, size_t size)
{
    if (glesp_debug_fail_alloc != 0 && --glesp_debug_fail_alloc == 0)
        return nullptr;
    return cmem_heap_alloc(ctx->heap, size);
}

// Slot 0 is the default group, which is never popped, so there is always a current group.
static inline gles_debug_group *glesp_current_group(gles_context *ctx)
{
    return &ctx->debug_state.groups[ctx->debug_state.group_top];
}

static inline int glesp_output_on(const gles_context *ctx)
{
    return (ctx->capabilities & GLES_CAP_DEBUG_OUTPUT) != 0;
}

// The argument must not be 0, for which __builtin_ctz is undefined; the callers test for that or
// loop only while bits remain.
static inline uint32_t glesp_bit_index(uint32_t bits)
{
    return (uint32_t)__builtin_ctz(bits);
}

static inline int glesp_test_bit(const uint32_t *words, uint32_t bit)
{
    return (words[bit / 32] >> (bit % 32)) & 1u;
}

static inline void glesp_put_bit(uint32_t *words, uint32_t bit, int on)
{
    if (on)
        words[bit / 32] |= 1u << (bit % 32);
    else
        words[bit / 32] &= ~(1u << (bit % 32));
}

// Numbers the combinations with severity varying fastest, then type, then source. With nine types
// and four severities, source index 4, type index 4 and severity index 2 give (4 * 9 + 4) * 4 + 2
// = 162. The order must stay the same for whoever sets and tests the mask.
static inline uint32_t glesp_category_bit(uint32_t source, uint32_t type, uint32_t severity)
{
    return (source * GLES_DEBUG_TYPE_COUNT + type) * GLES_DEBUG_SEVERITY_COUNT + severity;
}

/* An id beyond the message table has no bit, so nothing can turn it off. */
static inline int glesp_message_enabled(const gles_debug_group *g, uint32_t id)
{
    return id >= GLES_DEBUG_MESSAGE_BITS || glesp_test_bit(g->message_mask, id);
}

/* ---- GL enums and attribute bits ---- */

/* The bit of a GL enum, GLES_DEBUG_ANY for GL_DONT_CARE, 0 when invalid. */
static uint32_t glesp_source_bits(GLenum source)
{
    if (source == GL_DONT_CARE)
        return GLES_DEBUG_ANY;
    // GL numbers the sources consecutively, so the distance from API is the bit index: THIRD_PARTY
    // is three past API and gives 1 << 3 = 8.
    if (source >= GL_DEBUG_SOURCE_API && source <= GL_DEBUG_SOURCE_OTHER)
        return 1u << (source - GL_DEBUG_SOURCE_API);
    return 0;
}

static uint32_t glesp_type_bits(GLenum type)
{
    if (type == GL_DONT_CARE)
        return GLES_DEBUG_ANY;
    if (type >= GL_DEBUG_TYPE_ERROR && type <= GL_DEBUG_TYPE_OTHER)
        return 1u << (type - GL_DEBUG_TYPE_ERROR);
    // GL's values for the marker and group types do not follow on from OTHER, so they need a range
    // of their own; PUSH_GROUP becomes the marker bit shifted left by one.
    if (type >= GL_DEBUG_TYPE_MARKER && type <= GL_DEBUG_TYPE_POP_GROUP)
        return GLES_DEBUG_TYPE_MARKER << (type - GL_DEBUG_TYPE_MARKER);
    return 0;
}

static uint32_t glesp_severity_bits(GLenum severity)
{
    if (severity == GL_DONT_CARE)
        return GLES_DEBUG_ANY;
    if (severity >= GL_DEBUG_SEVERITY_HIGH && severity <= GL_DEBUG_SEVERITY_LOW)
        return 1u << (severity - GL_DEBUG_SEVERITY_HIGH);
    // NOTIFICATION lies outside the consecutive HIGH to LOW range in GL's numbering and is mapped
    // by itself.
    if (severity == GL_DEBUG_SEVERITY_NOTIFICATION)
        return GLES_DEBUG_SEVERITY_NOTIFICATION;
    return 0;
}

/* Back to GL enums: a single bit gives its enum; anything else (several
 * bits, from an insert with GL_DONT_CARE) gives API, ERROR and HIGH. */
static GLenum glesp_source_enum(uint32_t bits)
{
    if (bits != 0 && (bits & (bits - 1)) == 0 && bits <= GLES_DEBUG_SOURCE_OTHER)
        return GL_DEBUG_SOURCE_API + glesp_bit_index(bits);
    return GL_DEBUG_SOURCE_API;
}

static GLenum glesp_type_enum(uint32_t bits)
{
    if (bits == 0 || (bits & (bits - 1)) != 0 || bits > GLES_DEBUG_TYPE_POP_GROUP)
        return GL_DEBUG_TYPE_ERROR;
    if (bits < GLES_DEBUG_TYPE_MARKER)
        return GL_DEBUG_TYPE_ERROR + glesp_bit_index(bits);
    // Dividing by the marker bit moves the upper types down to index 0 and up, which undoes the
    // shift in glesp_type_bits.
    return GL_DEBUG_TYPE_MARKER + glesp_bit_index(bits / GLES_DEBUG_TYPE_MARKER);
}

static GLenum glesp_severity_enum(uint32_t bits)
{
    switch (bits) {
    case GLES_DEBUG_SEVERITY_MEDIUM: return GL_DEBUG_SEVERITY_MEDIUM;
    case GLES_DEBUG_SEVERITY_LOW: return GL_DEBUG_SEVERITY_LOW;
    case GLES_DEBUG_SEVERITY_NOTIFICATION: return GL_DEBUG_SEVERITY_NOTIFICATION;
    default: return GL_DEBUG_SEVERITY_HIGH;
    }
}

// Expects a single type bit; a combination of bits matches no case and gives an empty name.
const char *glesp_debug_type_name(uint32_t type)
{
    switch (type) {
    case GLES_DEBUG_TYPE_ERROR: return "Error";
    case GLES_DEBUG_TYPE_DEPRECATED_BEHAVIOR:
    case GLES_DEBUG_TYPE_UNDEFINED_BEHAVIOR:
    case GLES_DEBUG_TYPE_PORTABILITY: return "Warning";
    case GLES_DEBUG_TYPE_PERFORMANCE: return "Performance";
    case GLES_DEBUG_TYPE_OTHER:
    case GLES_DEBUG_TYPE_MARKER:
    case GLES_DEBUG_TYPE_PUSH_GROUP:
    case GLES_DEBUG_TYPE_POP_GROUP: return "Information";
    default: return "";
    }
}

/* ---- Set-up ---- */

void glesp_debug_init(gles_context *ctx)
{
    // The filter list heads are overwritten without freeing their nodes, so a context that already
    // holds filters has to go through glesp_debug_term first. Output starts enabled only on a
    // debug context, and synchronous output starts disabled on both kinds.
    gles_debug_state *d = &ctx->debug_state;
    ctx->capabilities &= ~(GLES_CAP_DEBUG_OUTPUT | GLES_CAP_DEBUG_OUTPUT_SYNCHRONOUS);
    if (ctx->debug)
        ctx->capabilities |= GLES_CAP_DEBUG_OUTPUT;
    d->callback = nullptr;
    d->user_param = nullptr;
    d->group_top = 0;

    gles_debug_group *g = &d->groups[0];
    // Only the default group needs its masks filled in, because a push copies both masks into the
    // slot it enters.
    cutils_bitarray_set_range(g->message_mask, 0, GLES_DEBUG_MESSAGE_BITS,
                              ARRAY_SIZE(g->message_mask));
    cutils_bitarray_set_range(g->category_mask, 0, GLES_DEBUG_CATEGORY_BITS,
                              ARRAY_SIZE(g->category_mask));
    /* LOW-severity messages are off until the application asks for them. */
    const uint32_t low = glesp_bit_index(GLES_DEBUG_SEVERITY_LOW);
    for (uint32_t s = 0; s < GLES_DEBUG_SOURCE_COUNT; ++s)
        for (uint32_t t = 0; t < GLES_DEBUG_TYPE_COUNT; ++t)
            glesp_put_bit(g->category_mask, glesp_category_bit(s, t, low), 0);

    // The lists of every slot must start empty, not just those of slot 0: a push appends to the
    // next slot's lists and glesp_debug_term walks them all.
    for (gles_debug_group &group : d->groups)
        for (cutils_dlist &list : group.filters)
            list = cutils_dlist{ nullptr, nullptr };

    d->log_write = 0;
    d->log_read = 0;
    // Equal read and write indexes mean either an empty or a full log, and this flag tells the two
    // apart.
    d->log_empty = 1;
}

// Each node is unlinked before it is freed and the list ends up empty, so a second call on the
// same list does nothing.
static void glesp_free_filters(cutils_dlist *list)
{
    while (list->first != nullptr)
        cmem_heap_free(CUTILS_CONTAINER_OF(cutils_dlist_pop_front(list), gles_debug_id_filter, link));
}

void glesp_debug_term(gles_context *ctx)
{
    for (gles_debug_group &group : ctx->debug_state.groups)
        for (cutils_dlist &list : group.filters)
            glesp_free_filters(&list);
}

/* ---- Delivery ---- */

/* "Type:entry point::text" into `out` (GLES_DEBUG_MAX_MESSAGE_LENGTH bytes),
 * cut to fit; the number of characters written. */
static uint32_t glesp_format_api_message(const gles_context *ctx, char *out, const char *type_name,
                                         uint32_t length, const char *text)
{
    // The third field is always empty, which yields the double colon: an error in an entry point
    // named glEnable reads "Error:glEnable::text". The precision limits how much of the text is
    // read, so it needs no terminator.
    const char *entry = gles_get_entrypoint_name(ctx->entrypoint_id);
    int n = cutils_cstr_snprintf(out, GLES_DEBUG_MAX_MESSAGE_LENGTH, "%s:%s:%s:%.*s", type_name,
                                 entry != nullptr ? entry : "", "", (int)length, text);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // The result can exceed what fitted, since it counts the characters the whole message would
    // need; it is clamped to the characters before the terminator.
    return (uint32_t)n < GLES_DEBUG_MAX_MESSAGE_LENGTH ? (uint32_t)n
                                                       : GLES_DEBUG_MAX_MESSAGE_LENGTH - 1;
}

/* Hands a finished message (NUL-terminated text of `length` characters) to
 * the callback, or appends it to the log unless the log is full. */
static void glesp_deliver(gles_context *ctx, GLenum source, GLenum type, uint32_t id,
                          GLenum severity, uint32_t length, const char *text)
{
    gles_debug_state *d = &ctx->debug_state;
    // With a callback set the log is left untouched, and the text is only lent to the callback: it
    // sits in the sender's local buffer.
    if (d->callback != nullptr) {
        d->callback(source, type, id, severity, (GLsizei)length, text, d->user_param);
        return;
    }
    if (d->log_write == d->log_read && !d->log_empty)
        return; /* full: a new message is dropped, never an old one */
    gles_debug_log_entry *e = &d->log[d->log_write];
    e->source = source;
    e->type = type;
    e->id = id;
    e->severity = severity;
    // Both senders cut the text to at most GLES_DEBUG_MAX_MESSAGE_LENGTH - 1 characters, which
    // leaves room for the terminator.
    memcpy(e->text, text, length);
    e->text[length] = '\0';
    // Must be cleared on each append: when the write index then wraps onto the read index, the log
    // counts as full and not as empty.
    d->log_empty = 0;
    d->log_write = (d->log_write + 1) % GLES_DEBUG_MAX_LOGGED_MESSAGES;
}

// GL errors are tested against the message bitmap alone; neither the category mask nor the id
// filters are looked at. gles_debug_message_control therefore has to update the bitmap when it
// changes API errors of high severity.
void glesp_debug_report_error(gles_context *ctx, uint32_t message_id, uint32_t length,
                              const char *text)
{
    if (!glesp_output_on(ctx) || !glesp_message_enabled(glesp_current_group(ctx), message_id))
        return;
    char buf[GLES_DEBUG_MAX_MESSAGE_LENGTH];
    uint32_t n = glesp_format_api_message(ctx, buf, "Error", length, text);
    glesp_deliver(ctx, GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, message_id,
                  GL_DEBUG_SEVERITY_HIGH, n, buf);
}

/* Every (source, type, severity) combination of the message is enabled. */
static int glesp_category_enabled(const gles_debug_group *g, uint32_t source, uint32_t type,
                                  uint32_t severity)
{
    // Each step s &= s - 1 clears the lowest set bit, so 0b1010 visits indexes 1 and 3. A message
    // with several bits needs every combination on: one whose severities include LOW is not
    // enabled while LOW is still off from the start.
    for (uint32_t s = source & GLESP_SOURCE_BITS; s != 0; s &= s - 1)
        for (uint32_t t = type & GLESP_TYPE_BITS; t != 0; t &= t - 1)
            for (uint32_t v = severity & GLESP_SEVERITY_BITS; v != 0; v &= v - 1)
                if (!glesp_test_bit(g->category_mask,
                                    glesp_category_bit(glesp_bit_index(s), glesp_bit_index(t),
                                                       glesp_bit_index(v))))
                    return 0;
    return 1;
}

// An id occurs at most once in a list, because glesp_debug_set_id_filter searches before it
// appends; the first match is the only one.
static gles_debug_id_filter *glesp_find_filter(const cutils_dlist *list, uint32_t id)
{
    for (cutils_dlist_item *it = list->first; it != nullptr; it = it->next) {
        gles_debug_id_filter *f = CUTILS_CONTAINER_OF(it, gles_debug_id_filter, link);
        if (f->id == id)
            return f;
    }
    return nullptr;
}

/* The type index a message is filtered under: its lowest type bit (ERROR for
 * a message inserted with GL_DONT_CARE, matching how it is delivered). */
static uint32_t glesp_filter_type_index(uint32_t type)
{
    uint32_t bits = type & GLESP_TYPE_BITS;
    return bits != 0 ? glesp_bit_index(bits) : 0;
}

/* What the id filter of a list says: -1 drop, 1 deliver whatever the
 * category mask says, 0 leave it to the category mask. */
static int glesp_filter_decision(const cutils_dlist *list, uint32_t id, uint32_t type,
                                 uint32_t severity)
{
    const gles_debug_id_filter *f = glesp_find_filter(list, id);
    if (f == nullptr)
        return 0;
    uint32_t t = glesp_filter_type_index(type);
    // The severity bits are moved to the type's five-bit group: type index 4 with severity bit 2
    // tests bit 21. If any wanted bit is missing the message is dropped, even when the explicit
    // bit is set.
    uint64_t wanted = (uint64_t)(severity & GLESP_SEVERITY_BITS) << (5 * t);
    if ((f->mask & wanted) != wanted)
        return -1;
    return (f->mask >> (5 * t + 4)) & 1u ? 1 : 0;
}

void glesp_debug_message(gles_context *ctx, uint32_t source, uint32_t type, uint32_t id,
                         uint32_t severity, uint32_t length, const char *text)
{
    if (!glesp_output_on(ctx))
        return;
    const gles_debug_group *g = glesp_current_group(ctx);
    int enabled;
    // Bit 0 stands for API, ERROR and HIGH in the three masks, so this holds only when all three
    // are present: a GL error, which is looked up by its id and not by category.
    if (source & type & severity & 1u) {
        if (!glesp_message_enabled(g, id))
            return;
        enabled = 1;
    } else {
        enabled = glesp_category_enabled(g, source, type, severity);
    }

    // Id filters exist only for application and third-party messages. The third-party list is
    // asked only when the application list left the matter open.
    int decision = 0;
    if (source & GLES_DEBUG_SOURCE_APPLICATION)
        decision = glesp_filter_decision(&g->filters[GLES_DEBUG_FILTER_APPLICATION], id, type,
                                         severity);
    if (decision == 0 && (source & GLES_DEBUG_SOURCE_THIRD_PARTY))
        decision = glesp_filter_decision(&g->filters[GLES_DEBUG_FILTER_THIRD_PARTY], id, type,
                                         severity);
    // An id enabled explicitly is delivered although its category is off, and a dropped id stays
    // silent although its category is on.
    if (decision < 0 || (decision == 0 && !enabled))
        return;

    char buf[GLES_DEBUG_MAX_MESSAGE_LENGTH];
    uint32_t n;
    // The comparison is for equality: only a message whose sole source is the API gets the type
    // and entry-point prefix, while application text is passed on as given.
    if (source == GLES_DEBUG_SOURCE_API) {
        n = glesp_format_api_message(ctx, buf, glesp_debug_type_name(type), length, text);
    } else {
        n = length < GLES_DEBUG_MAX_MESSAGE_LENGTH ? length : GLES_DEBUG_MAX_MESSAGE_LENGTH - 1;
        // The text may be null when the length is 0, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (n != 0)
            memcpy(buf, text, n);
        buf[n] = '\0';
    }
    glesp_deliver(ctx, glesp_source_enum(source), glesp_type_enum(type), id,
                  glesp_severity_enum(severity), n, buf);
}

/* ---- Filter maintenance ---- */

int glesp_debug_set_id_filter(gles_context *ctx, cutils_dlist *list, uint32_t type, uint32_t id,
                              int enabled)
{
    // The type must be a single one, as only its five-bit group is changed;
    // gles_debug_message_control refuses a wildcard type together with ids.
    const uint32_t t = glesp_filter_type_index(type);
    const uint64_t severities = (uint64_t)0xF << (5 * t);
    const uint64_t explicit_bit = (uint64_t)1 << (5 * t + 4);
    gles_debug_id_filter *f = glesp_find_filter(list, id);
    if (f != nullptr) {
        // Enabling sets the severities as well as the explicit bit, so the id is delivered
        // whatever the category mask says. Disabling clears all five bits, which makes the filter
        // drop the id for this type.
        if (enabled)
            f->mask |= severities | explicit_bit;
        else
            f->mask &= ~(severities | explicit_bit);
        return 1;
    }
    f = static_cast<gles_debug_id_filter *>(glesp_debug_alloc(ctx, sizeof(*f)));
    if (f == nullptr) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    f->id = id;
    // Starting from the default leaves the other types of this id to the category mask. Disabling
    // an id for type index 4 clears bits 20 to 23 only.
    f->mask = GLES_DEBUG_FILTER_DEFAULT_MASK;
    if (enabled)
        f->mask |= explicit_bit;
    else
        f->mask &= ~severities;
    cutils_dlist_push_back(list, &f->link);
    return 1;
}

// Carries a category-wide change into the id filters that already exist. The explicit bits stay as
// they are: turning a severity off drops even an explicitly enabled id at that severity, and
// turning it on again restores what the explicit bit says. Type index 3 with severity bit 2
// changes bit 17.
void glesp_debug_update_id_filters(cutils_dlist *list, uint32_t type, uint32_t severity,
                                   int enabled)
{
    uint64_t bits = 0;
    for (uint32_t t = type & GLESP_TYPE_BITS; t != 0; t &= t - 1)
        bits |= (uint64_t)(severity & GLESP_SEVERITY_BITS) << (5 * glesp_bit_index(t));
    for (cutils_dlist_item *it = list->first; it != nullptr; it = it->next) {
        gles_debug_id_filter *f = CUTILS_CONTAINER_OF(it, gles_debug_id_filter, link);
        if (enabled)
            f->mask |= bits;
        else
            f->mask &= ~bits;
    }
}

/* ---- Entry-point operations ---- */

void gles_debug_message_callback(gles_context *ctx, GLDEBUGPROC callback, const void *userParam)
{
    // Messages already logged stay in the log and are not replayed to a new callback; a null
    // callback sends later messages to the log again.
    ctx->debug_state.callback = callback;
    ctx->debug_state.user_param = userParam;
}

void gles_debug_message_control(gles_context *ctx, GLenum source, GLenum type, GLenum severity,
                                GLsizei count, const GLuint *ids, GLboolean enabled)
{
    const uint32_t s = glesp_source_bits(source);
    const uint32_t t = glesp_type_bits(type);
    const uint32_t v = glesp_severity_bits(severity);
    if (s == 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, 246);
        return;
    }
    if (t == 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, 247);
        return;
    }
    if (v == 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, 248);
        return;
    }
    if (count < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 17);
        return;
    }
    const int on = enabled != GL_FALSE;
    // Only the current group changes, so popping it brings back the parent's settings.
    gles_debug_group *g = glesp_current_group(ctx);

    // A zero count, or a null id array, selects whole categories and is handled further down.
    if (count > 0 && ids != nullptr) {
        // An id is meaningful only within one source and one type and covers all severities, so
        // both must be named and the severity must be GL_DONT_CARE.
        if (s == GLES_DEBUG_ANY || t == GLES_DEBUG_ANY || v != GLES_DEBUG_ANY) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, 249);
            return;
        }
        for (GLsizei i = 0; i < count; ++i) {
            // API errors use the id bitmap and ignore ids beyond it; the two application sources
            // use filter nodes. For other combinations the ids are accepted without effect.
            if (s == GLES_DEBUG_SOURCE_API && t == GLES_DEBUG_TYPE_ERROR) {
                if (ids[i] < GLES_DEBUG_MESSAGE_BITS)
                    glesp_put_bit(g->message_mask, ids[i], on);
            } else if (s == GLES_DEBUG_SOURCE_APPLICATION || s == GLES_DEBUG_SOURCE_THIRD_PARTY) {
                uint32_t which = s == GLES_DEBUG_SOURCE_APPLICATION ? GLES_DEBUG_FILTER_APPLICATION
                                                                     : GLES_DEBUG_FILTER_THIRD_PARTY;
                /* Out of memory: the ids before this one stay applied. */
                if (!glesp_debug_set_id_filter(ctx, &g->filters[which], t, ids[i], on))
                    return;
            }
        }
        return;
    }

    // glesp_debug_report_error reads only the id bitmap, so it has to follow this category. The
    // whole bitmap is rewritten, which discards earlier choices for single ids.
    if ((s & GLES_DEBUG_SOURCE_API) && (t & GLES_DEBUG_TYPE_ERROR) &&
        (v & GLES_DEBUG_SEVERITY_HIGH)) {
        if (on)
            cutils_bitarray_set_range(g->message_mask, 0, GLES_DEBUG_MESSAGE_BITS,
                                      ARRAY_SIZE(g->message_mask));
        else
            memset(g->message_mask, 0, sizeof(g->message_mask));
    }
    // Wildcards are masked down to the existing bits before the loops. One source and one severity
    // with any type changes nine bits, one per type.
    for (uint32_t sb = s & GLESP_SOURCE_BITS; sb != 0; sb &= sb - 1)
        for (uint32_t tb = t & GLESP_TYPE_BITS; tb != 0; tb &= tb - 1)
            for (uint32_t vb = v & GLESP_SEVERITY_BITS; vb != 0; vb &= vb - 1)
                glesp_put_bit(g->category_mask,
                              glesp_category_bit(glesp_bit_index(sb), glesp_bit_index(tb),
                                                 glesp_bit_index(vb)),
                              on);
    // These are two separate tests because a wildcard source has to update both lists.
    if (s & GLES_DEBUG_SOURCE_APPLICATION)
        glesp_debug_update_id_filters(&g->filters[GLES_DEBUG_FILTER_APPLICATION], t, v, on);
    if (s & GLES_DEBUG_SOURCE_THIRD_PARTY)
        glesp_debug_update_id_filters(&g->filters[GLES_DEBUG_FILTER_THIRD_PARTY], t, v, on);
}

/* The length of an application's message: the given one, or for a negative
 * one the text's own (counted up to the limit). 0 after recording a message
 * that is too long. A null text counts as empty. */
static int glesp_message_length(gles_context *ctx, GLsizei length, const GLchar *text,
                                uint32_t *out)
{
    size_t n;
    if (text == nullptr)
        n = 0;
    else if (length < 0)
        n = cutils_cstr_strnlen(text, GLES_DEBUG_MAX_MESSAGE_LENGTH);
    else
        n = (size_t)length;
    // The limit includes the terminator, so the longest accepted message is one character shorter.
    // A text with no terminator within the limit counts as exactly the limit and is refused here
    // too.
    if (n >= GLES_DEBUG_MAX_MESSAGE_LENGTH) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 250);
        return 0;
    }
    *out = (uint32_t)n;
    return 1;
}

// GL_DONT_CARE is not accepted as a source, so glesp_source_bits gives exactly one bit after this
// check.
static int glesp_is_application_source(GLenum source)
{
    return source == GL_DEBUG_SOURCE_THIRD_PARTY || source == GL_DEBUG_SOURCE_APPLICATION;
}

void gles_debug_message_insert(gles_context *ctx, GLenum source, GLenum type, GLuint id,
                               GLenum severity, GLsizei length, const GLchar *buf)
{
    if (!glesp_output_on(ctx))
        return; /* not even the arguments are checked */
    if (!glesp_is_application_source(source)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, 246);
        return;
    }
    const uint32_t t = glesp_type_bits(type);
    if (t == 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, 247);
        return;
    }
    const uint32_t v = glesp_severity_bits(severity);
    if (v == 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, 248);
        return;
    }
    uint32_t n;
    if (!glesp_message_length(ctx, length, buf, &n))
        return;
    // Type and severity may still be wildcards here; such a message is delivered as ERROR or HIGH
    // respectively.
    glesp_debug_message(ctx, glesp_source_bits(source), t, id, v, n, buf);
}

uint32_t glesp_debug_get_logged_count(const gles_context *ctx)
{
    const gles_debug_state *d = &ctx->debug_state;
    if (d->log_write == d->log_read)
        return d->log_empty ? 0 : GLES_DEBUG_MAX_LOGGED_MESSAGES;
    // The subtraction is unsigned and may wrap below zero; the remainder is still right when the
    // log size is a power of two. In a log of 256 entries, write index 2 and read index 254 give
    // 4.
    return (d->log_write - d->log_read) % GLES_DEBUG_MAX_LOGGED_MESSAGES;
}

uint32_t glesp_debug_get_next_length(const gles_context *ctx)
{
    const gles_debug_state *d = &ctx->debug_state;
    if (glesp_debug_get_logged_count(ctx) == 0)
        return 0;
    // Counts the terminator, as the lengths from gles_get_debug_message_log do, so 0 can only mean
    // an empty log.
    return (uint32_t)cutils_cstr_strnlen(d->log[d->log_read].text, GLES_DEBUG_MAX_MESSAGE_LENGTH) +
           1;
}

uint32_t glesp_debug_get_group_depth(const gles_context *ctx)
{
    // The default group counts, so the depth is 1 before any push.
    return ctx->debug_state.group_top + 1;
}

GLuint gles_get_debug_message_log(gles_context *ctx, GLuint count, GLsizei bufSize,
                                  GLenum *sources, GLenum *types, GLuint *ids,
                                  GLenum *severities, GLsizei *lengths, GLchar *messageLog)
{
    // The size matters only when there is a buffer to fill; without one it is ignored and messages
    // are still taken from the log.
    if (bufSize < 0 && messageLog != nullptr) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 40);
        return 0;
    }
    gles_debug_state *d = &ctx->debug_state;
    uint32_t logged = glesp_debug_get_logged_count(ctx);
    uint32_t wanted = count < logged ? count : logged;
    size_t used = 0;
    GLuint done = 0;
    for (; done < wanted; ++done) {
        const gles_debug_log_entry *e = &d->log[d->log_read];
        size_t length = cutils_cstr_strnlen(e->text, GLES_DEBUG_MAX_MESSAGE_LENGTH);
        if (messageLog != nullptr) {
            // used never exceeds bufSize, so the subtraction cannot wrap. With 10 bytes, a message
            // of 5 characters takes 6 and leaves 4; a following one of 4 characters needs 5 and
            // ends the loop.
            if (length + 1 > (size_t)bufSize - used)
                break; /* the rest stays in the log */
            memcpy(messageLog + used, e->text, length);
            messageLog[used + length] = '\0';
            used += length + 1;
        }
        if (sources != nullptr)
            sources[done] = e->source;
        if (types != nullptr)
            types[done] = e->type;
        if (ids != nullptr)
            ids[done] = e->id;
        if (severities != nullptr)
            severities[done] = e->severity;
        if (lengths != nullptr)
            lengths[done] = (GLsizei)(length + 1);
        // Advancing the index is what removes the entry. While the indexes differ the empty flag
        // is not consulted, and the next append clears it again, so setting it after every entry
        // does no harm in a partly read log.
        d->log_read = (d->log_read + 1) % GLES_DEBUG_MAX_LOGGED_MESSAGES;
        d->log_empty = 1; /* only meaningful once the read index meets the write index */
    }
    return done;
}

/* Copies a group's filter lists into an empty group; on failure frees what
 * it copied and returns 0. */
static int glesp_copy_filters(gles_context *ctx, const gles_debug_group *from, gles_debug_group *to)
{
    for (uint32_t which = 0; which < ARRAY_SIZE(from->filters); ++which) {
        for (cutils_dlist_item *it = from->filters[which].first; it != nullptr; it = it->next) {
            const gles_debug_id_filter *f = CUTILS_CONTAINER_OF(it, gles_debug_id_filter, link);
            gles_debug_id_filter *copy =
                static_cast<gles_debug_id_filter *>(glesp_debug_alloc(ctx, sizeof(*copy)));
            if (copy == nullptr) {
                // Both lists of the target are freed, not just the one being filled, which is why
                // the target has to be empty on entry.
                for (cutils_dlist &list : to->filters)
                    glesp_free_filters(&list);
                return 0;
            }
            // The nodes are duplicated rather than shared, so changes inside the new group do not
            // reach the parent and a pop can free its own nodes.
            copy->id = f->id;
            copy->mask = f->mask;
            cutils_dlist_push_back(&to->filters[which], &copy->link);
        }
    }
    return 1;
}

void gles_push_debug_group(gles_context *ctx, GLenum source, GLuint id, GLsizei length,
                           const GLchar *message)
{
    gles_debug_state *d = &ctx->debug_state;
    if (!glesp_is_application_source(source)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, 246);
        return;
    }
    // group_top is an index, not a count: with a depth of 64 the top may reach 63, so 63 groups
    // fit above the default one.
    if (d->group_top >= GLESP_GROUP_TOP_MAX) {
        gles_set_error(ctx, GLES_STACK_OVERFLOW, 252);
        return;
    }
    uint32_t n;
    if (!glesp_message_length(ctx, length, message, &n))
        return;

    const gles_debug_group *current = &d->groups[d->group_top];
    gles_debug_group *next = &d->groups[d->group_top + 1];
    // This is the last step that can fail and it comes before group_top moves, so a failed push
    // leaves the stack as it was.
    if (!glesp_copy_filters(ctx, current, next)) {
        gles_set_error_from_result(ctx, 2);
        return;
    }
    memcpy(next->message_mask, current->message_mask, sizeof(next->message_mask));
    memcpy(next->category_mask, current->category_mask, sizeof(next->category_mask));
    ++d->group_top;
    next->id = id;
    next->source = glesp_source_bits(source);
    /* Exactly the message that was given, so that the pop repeats it (and
     * an unterminated text with a length is never read past its end). */
    if (n != 0)
        memcpy(next->message, message, n);
    next->message[n] = '\0';
    // The new group is already current, but its controls are still plain copies of the parent's,
    // so the announcement is filtered as the parent would filter it.
    glesp_debug_message(ctx, next->source, GLES_DEBUG_TYPE_PUSH_GROUP, id,
                        GLES_DEBUG_SEVERITY_NOTIFICATION, n, next->message);
}

void gles_pop_debug_group(gles_context *ctx)
{
    gles_debug_state *d = &ctx->debug_state;
    if (d->group_top == 0) {
        gles_set_error(ctx, GLES_STACK_UNDERFLOW, 253);
        return;
    }
    gles_debug_group *g = &d->groups[d->group_top];
    /* Leave the group first: the pop announcement is filtered by the
     * restored parent's controls, so a group that silenced its own messages
     * still reports that it ended. Its id, source and message stay in the
     * slot above the top until the next push. */
    for (cutils_dlist &list : g->filters)
        glesp_free_filters(&list);
    --d->group_top;
    glesp_debug_message(ctx, g->source, GLES_DEBUG_TYPE_POP_GROUP, g->id,
                        GLES_DEBUG_SEVERITY_NOTIFICATION,
                        (uint32_t)cutils_cstr_strnlen(g->message, GLES_DEBUG_MAX_MESSAGE_LENGTH),
                        g->message);
}

int gles_debug_get_pointer(gles_context *ctx, GLenum pname, void **params)
{
    // Returns 0 and leaves *params alone for any other name, so the caller chooses which error to
    // record.
    switch (pname) {
    case GL_DEBUG_CALLBACK_FUNCTION:
        *params = reinterpret_cast<void *>(ctx->debug_state.callback);
        return 1;
    case GL_DEBUG_CALLBACK_USER_PARAM:
        *params = const_cast<void *>(ctx->debug_state.user_param);
        return 1;
    default:
        return 0;
    }
}

void gles_get_pointerv(gles_context *ctx, GLenum pname, void **params)
{
    if (params == nullptr) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 61);
        return;
    }
    if (!gles_debug_get_pointer(ctx, pname, params))
        gles_set_error(ctx, GLES_INVALID_ENUM, 11);
}

/* ---- Object labels ---- */

int glesp_label_new(gles_context *ctx, GLsizei length, const GLchar *label, char **out)
{
    *out = nullptr;
    // There are three outcomes: 0 with an error recorded, 1 with a new copy in *out that the
    // caller owns, and 1 with *out null, which means the object's label is to be removed.
    size_t size;
    if (length >= 0)
        size = (size_t)length + 1;
    else if (label != nullptr)
        size = cutils_cstr_strnlen(label, GLES_DEBUG_MAX_LABEL_LENGTH) + 1;
    else
        return 1; /* no label: remove the object's one */
    // size includes the terminator, so a label may have at most GLES_DEBUG_MAX_LABEL_LENGTH - 1
    // characters. The check precedes the null test, so an excessive length is an error even
    // without a label.
    if (size > GLES_DEBUG_MAX_LABEL_LENGTH) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 251);
        return 0;
    }
    if (label == nullptr)
        return 1;
    char *copy = static_cast<char *>(glesp_debug_alloc(ctx, size));
    if (copy == nullptr) {
        /* The object keeps the label it has. */
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    // Copies only the characters and adds the terminator itself, since a label given with a length
    // need not have one.
    memcpy(copy, label, size - 1);
    copy[size - 1] = '\0';
    *out = copy;
    return 1;
}

void gles_label_replace(gles_context *ctx, char **slot, gles_label_args *args)
{
    // Takes ownership of the label out of the arguments, so that the caller's own free afterwards
    // cannot release a string the object now holds. A null slot records an error and the label is
    // freed here.
    char *label = args->label;
    args->label = nullptr;
    if (slot == nullptr) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 52);
        cmem_heap_free(label);
        return;
    }
    // The old label is freed first, and a null new label then leaves the object without one.
    cmem_heap_free(*slot);
    *slot = label;
}

void gles_label_copy_out(gles_context *ctx, char **slot, gles_label_args *args)
{
    if (slot == nullptr) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 52);
        return;
    }
    GLchar *buffer = args->buffer;
    if (buffer != nullptr && args->buf_size < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 40);
        return;
    }
    const char *label = *slot;
    // Without a buffer this full length is what gets reported, so an application can ask for the
    // size first; an unlabelled object reports 0.
    size_t length = label != nullptr ? cutils_cstr_strnlen(label, GLES_DEBUG_MAX_LABEL_LENGTH) : 0;
    if (buffer != nullptr) {
        if (args->buf_size == 0) {
            length = 0; /* no room even for the NUL: nothing is written */
        } else {
            // Cuts the label to leave room for the terminator: a 7-character label in a 4-byte
            // buffer writes 3 characters and reports 3. Unlike the message log's lengths, this one
            // leaves the terminator out.
            if (length > (size_t)args->buf_size - 1)
                length = (size_t)args->buf_size - 1;
            if (length != 0)
                memcpy(buffer, label, length);
            buffer[length] = '\0';
        }
    }
    if (args->length != nullptr)
        *args->length = (GLsizei)length;
}

/* Hands the label work to the hook of the identifier's object kind; 0 for an
 * identifier that names no kind. */
static int glesp_label_dispatch(gles_context *ctx, GLenum identifier, GLuint name,
                                gles_label_args *args, gles_label_fn fn)
{
    // The return value covers the identifier only. A hook that finds no object for the name can
    // pass fn a null slot, and fn then records the error.
    switch (identifier) {
    case GL_TEXTURE: gles_shared_name_label(ctx, GLES_SHARED_NAMES_TEXTURE, name, args, fn); break;
    case GL_SAMPLER: gles_shared_name_label(ctx, GLES_SHARED_NAMES_SAMPLER, name, args, fn); break;
    case GL_VERTEX_ARRAY: gles_vertex_array_label(ctx, name, args, fn); break;
    case GL_BUFFER: gles_buffer_label(ctx, name, args, fn); break;
    case GL_FRAMEBUFFER: gles_framebuffer_label(ctx, name, args, fn); break;
    case GL_RENDERBUFFER: gles_renderbuffer_label(ctx, name, args, fn); break;
    case GL_SHADER: gles_shader_label(ctx, name, args, fn); break;
    case GL_PROGRAM: gles_program_label(ctx, name, args, fn); break;
    case GL_QUERY: gles_query_label(ctx, name, args, fn); break;
    case GL_PROGRAM_PIPELINE: gles_program_pipeline_label(ctx, name, args, fn); break;
    case GL_TRANSFORM_FEEDBACK: gles_transform_feedback_label(ctx, name, args, fn); break;
    default: return 0;
    }
    return 1;
}

void gles_object_label(gles_context *ctx, GLenum identifier, GLuint name, GLsizei length,
                       const GLchar *label)
{
    gles_label_args args = {};
    // The label is checked and copied before the identifier is looked at, so a label that is too
    // long is reported ahead of a bad identifier.
    if (!glesp_label_new(ctx, length, label, &args.label))
        return;
    if (!glesp_label_dispatch(ctx, identifier, name, &args, gles_label_replace))
        gles_set_error(ctx, GLES_INVALID_ENUM, 245);
    cmem_heap_free(args.label); /* not taken: a bad identifier, or a hook that never called */
}

void gles_get_object_label(gles_context *ctx, GLenum identifier, GLuint name, GLsizei bufSize,
                           GLsizei *length, GLchar *label)
{
    // Here the label argument is the output buffer and goes into the last member; the first one,
    // the label to store, stays null because gles_label_copy_out does not use it.
    gles_label_args args = { nullptr, bufSize, length, label };
    if (!glesp_label_dispatch(ctx, identifier, name, &args, gles_label_copy_out))
        gles_set_error(ctx, GLES_INVALID_ENUM, 245);
}

void gles_object_ptr_label(gles_context *ctx, const void *ptr, GLsizei length, const GLchar *label)
{
    gles_label_args args = {};
    if (!glesp_label_new(ctx, length, label, &args.label))
        return;
    // Sync objects are named by pointer and not by number, so there is no identifier to dispatch
    // on. A label that gles_label_replace took is null in the arguments by the time of the free
    // below.
    gles_sync_label(ctx, (GLsync)const_cast<void *>(ptr), &args, gles_label_replace);
    cmem_heap_free(args.label);
}

void gles_get_object_ptr_label(gles_context *ctx, const void *ptr, GLsizei bufSize,
                               GLsizei *length, GLchar *label)
{
    gles_label_args args = { nullptr, bufSize, length, label };
    gles_sync_label(ctx, (GLsync)const_cast<void *>(ptr), &args, gles_label_copy_out);
}
