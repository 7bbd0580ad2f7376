/* The SPIR-V binary parser: header checks, the module scan, the body walks of
 * the selected entry point's call tree and the final walk. */
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_priv.h"

#include <stdio.h>

// Turns a SPIR-V word stream into id records and callbacks on the parser object, in three passes
// over the same words. The first pass checks each instruction's length and records module-level
// results, functions and labels; the second starts at the entry function and follows calls through
// a queue; the third goes through the queued functions in module order and resolves phis. This
// table drives the first two passes and is indexed by opcode number, so the rows of the .def file
// must stay in numeric order without gaps. The later passes rely on the first for lengths, so they
// must not run before it.
const cmpbe_spirv_opcode_desc cmpbe_spirv_opcodes[CMPBE_SPIRV_OPCODE_COUNT] = {
#define CMPBEP_SPIRV_OP(op, form, kind, min, max, visit, handler) \
    { (form) | ((visit) ? CMPBE_SPIRV_OP_VISIT : 0u), CMPBE_SPIRV_KIND_##kind, min, max, handler },
#define CMPBEP_SPIRV_SKIP(op) { CMPBE_SPIRV_OP_SKIP, CMPBE_SPIRV_KIND_OTHER, 0, 0, nullptr },
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_opcodes.def"
#undef CMPBEP_SPIRV_OP
#undef CMPBEP_SPIRV_SKIP
};

enum : uint32_t { CMPBEP_SPIRV_LOG_KIND = 109 }; /* "SPV01" */

// Without a log the message is dropped, but the caller still returns its failure. Text beyond 511
// characters is cut off. The finished text is passed on through "%s", so a percent sign in it is
// not read as a format again.
static void spirvpv_report(SpirvParser *parser, bool warning, const char *format, va_list ap)
{
    if (!parser->log)
        return;
    char text[512];
    vsnprintf(text, sizeof text, format, ap);
    if (warning)
        cmpbep_log_report_warning(parser->log, CMPBEP_SPIRV_LOG_KIND, 0, "%s", text);
    else
        cmpbep_log_report(parser->log, CMPBEP_SPIRV_LOG_KIND, 0, "%s", text);
}

// Returns 0 so that a caller can report and fail in one statement, whether it returns int or bool.
int spirvp_fail(SpirvParser *parser, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    spirvpv_report(parser, false, format, ap);
    va_end(ap);
    return 0;
}

// Reports without a return value: a warning does not end the parse.
void spirvp_warn(SpirvParser *parser, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    spirvpv_report(parser, true, format, ap);
    va_end(ap);
}

int spirv_report_out_of_memory(SpirvParser *parser)
{
    if (parser->log)
        cmpbep_log_report(parser->log, CMPBEP_LOG_KIND_OUT_OF_MEMORY, 0, "Out of memory\n");
    return 0;
}

int spirv_report_internal_error(SpirvParser *parser)
{
    if (parser->log)
        cmpbep_log_report(parser->log, CMPBEP_LOG_KIND_INTERNAL, 0, "Internal compiler error\n");
    return 0;
}

// Valid ids run from 0 to id_bound - 1: with a bound of 10, id 9 passes and id 10 fails. The ids
// array has exactly id_bound records, so call this before indexing it with an id taken from the
// stream.
bool spirvp_check_bound(SpirvParser *parser, uint32_t id)
{
    if (id < parser->id_bound)
        return true;
    return spirvp_fail(parser, "Node id too large (%d > %d)\n", (int)id, (int)parser->id_bound);
}

// Returns a pointer into the instruction itself, so the text lives only as long as the word
// stream. It measures against parser->operand_count, which must already be set for this
// instruction. A start index past the last operand fails like a missing terminator.
const char *spirvp_string(SpirvParser *parser, const uint32_t *operands, uint32_t first, uint32_t *words)
{
    /* Characters are read byte-wise from the words, so the terminator must
     * be found before the instruction ends. */
    if (first < parser->operand_count) {
        const char *text = (const char *)(operands + first);
        size_t limit = (size_t)(parser->operand_count - first) * 4;
        const void *nul = memchr(text, 0, limit);
        if (nul) {
            // Counts the words the string occupies, terminator included: "abc" has its null at
            // byte 3 and takes 3 / 4 + 1 = 1 word, while "main" has it at byte 4 and takes 2.
            if (words)
                *words = (uint32_t)(((const char *)nul - text) / 4 + 1);
            return text;
        }
    }
    spirvp_fail(parser, "Literal string not terminated within its instruction\n");
    return nullptr;
}

// Keeps the log and arena pointers, so both must outlive the parser. The stream, the id table and
// the parse pool stay unset until cmpbep_spirv_parse supplies them.
void spirv_parser_init(SpirvParser *parser, cmpbep_pool *arena, const char *entry_name, cmpbep_log *log,
                       uint32_t stage, uint32_t hw_revision)
{
    parser->log = log;
    parser->entry_name = entry_name;
    parser->ids = nullptr;
    parser->arena = arena;
    parser->parse_pool = nullptr;
    parser->words = nullptr;
    parser->word_count = 0;
    parser->interface_ids = nullptr;
    parser->interface_count = 0;
    parser->memory_model = 0;
    parser->entry_model = 0;
    parser->stage = stage;
    parser->hw_revision = hw_revision;
    parser->id_bound = 0;
    parser->current_label = 0;
    parser->entry_function = 0;
    parser->current_function = 0;
    parser->parameter_index = 0;
    parser->operand_count = 0;
    parser->in_function = 0;
    memset(parser->capabilities, 0, sizeof parser->capabilities);
}

// Nothing is left to release here, because cmpbep_spirv_parse frees its own pool before it
// returns.
void spirv_parser_destroy(SpirvParser *parser)
{
    (void)parser;
}

/* Debug strings nothing reads still have to end inside their instruction,
 * so a later reader can take them as C strings. */
static bool spirvp_check_debug_string(SpirvParser *parser, uint32_t opcode, const uint32_t *operands)
{
    switch (opcode) {
    case 2:   /* OpSourceContinued */
    case 4:   /* OpSourceExtension */
    case 330: /* OpModuleProcessed */
        return spirvp_string(parser, operands, 0, nullptr) != nullptr;
    case 7: /* OpString */
        return spirvp_string(parser, operands, 1, nullptr) != nullptr;
    case 3: /* OpSource: the source text is optional */
        // The text would be operand 3, after language, version and file, so with fewer than four
        // operands there is none to check.
        return parser->operand_count < 4 || spirvp_string(parser, operands, 3, nullptr) != nullptr;
    default:
        return true;
    }
}

/* Records the result id of an instruction whose row names one. */
static bool spirvp_record_result(SpirvParser *parser, uint32_t opcode, const cmpbe_spirv_opcode_desc *row,
                                 const uint32_t *operands)
{
    // Form 1 has the result id as the first operand, form 2 has it second, after the result type.
    // Other forms define no id. A row without a minimum length is passed over, since nothing has
    // then shown that those operands exist.
    uint32_t form = row->flags & CMPBE_SPIRV_OP_FORM_MASK;
    if (row->min_words == 0 || (form != 1 && form != 2))
        return true;
    uint32_t id = form == 1 ? operands[0] : operands[1];
    if (!spirvp_check_bound(parser, id))
        return false;
    cmpbe_spirv_id *rec = &parser->ids[id];
    // Opcode 0 marks an id that is not yet defined, so a second definition is caught here. This
    // also means an instruction may be recorded in only one pass.
    if (rec->opcode != 0)
        return spirvp_fail(parser, "Redefining node id %d\n", (int)id);
    rec->opcode = opcode;
    rec->operand_count = parser->operand_count;
    // Points into the word stream instead of copying, so the words must stay in place while
    // records are in use.
    rec->operands = operands;
    rec->kind = row->kind;
    return true;
}

static bool spirvp_handle_and_visit(SpirvParser *parser, uint32_t opcode, const cmpbe_spirv_opcode_desc *row,
                                    const uint32_t *operands)
{
    // The handler runs before the callback, so on_instruction sees the state the handler left. If
    // the handler fails, the callback is not called.
    if (row->handler && !row->handler(parser, operands))
        return false;
    if ((row->flags & CMPBE_SPIRV_OP_VISIT) && !parser->on_instruction(opcode, operands, parser->operand_count))
        return false;
    return true;
}

/* The hooks of the module scan that look at instructions before the
 * function filter: workgroup-size constants and layer stores. */
static void spirvp_scan_hooks(SpirvParser *parser, uint32_t opcode, const uint32_t *operands)
{
    if (opcode == CMPBEP_SPV_OP_CONSTANT_COMPOSITE || opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_COMPOSITE) {
        // The hooks run before the result is recorded and its id checked, hence the bound test
        // here. An id out of range is merely ignored at this point. The lookup works because
        // SPIR-V places decorations ahead of constants.
        uint32_t id = operands[1];
        uint32_t builtin = 0;
        if (id < parser->id_bound &&
            spirv_decorations_find(&parser->ids[id].decorations, CMPBEP_SPV_DEC_BUILTIN, &builtin) &&
            builtin == 25 /* WorkgroupSize */)
            parser->on_workgroup_size_constant(operands);
    } else if (opcode == CMPBEP_SPV_OP_STORE && parser->stage == 7) {
        // Matches only a store straight to the variable, not one through an access chain. As this
        // runs ahead of the function filter, a store in a function the entry point never calls
        // counts too.
        uint32_t id = operands[0];
        uint32_t builtin = 0;
        if (id < parser->id_bound && parser->ids[id].opcode == CMPBEP_SPV_OP_VARIABLE &&
            spirv_decorations_find(&parser->ids[id].decorations, CMPBEP_SPV_DEC_BUILTIN, &builtin) &&
            builtin == 9 /* Layer */)
            parser->on_layer_store();
    }
}

static bool spirvp_module_scan(SpirvParser *parser)
{
    const uint32_t *words = parser->words;
    uint32_t count = parser->word_count;
    // The first five words are the header.
    uint32_t p = 5;
    while (p < count) {
        uint32_t w = words[p];
        // The low half of the first word is the opcode and the high half the length in words,
        // itself included: 0x00020013 is opcode 19 with length 2.
        uint32_t opcode = w & 0xffffu;
        uint32_t length = w >> 16;
        // A zero length would leave p where it is and loop forever.
        if (length == 0)
            return spirvp_fail(parser, "Opcode with an empty length\n");
        // Since p is below count, the subtraction cannot wrap. The later walks repeat no length
        // check and depend on this one.
        if (length > count - p)
            return spirvp_fail(parser, "SPIR-V word stream truncated at position %d\n", (int)p);
        const uint32_t *operands = words + p + 1;
        // Advances before any continue below, and leaves p at the word after the instruction,
        // which is what body_start needs.
        p += length;
        if (opcode >= CMPBE_SPIRV_OPCODE_COUNT || (cmpbe_spirv_opcodes[opcode].flags & CMPBE_SPIRV_OP_SKIP))
            continue;
        const cmpbe_spirv_opcode_desc *row = &cmpbe_spirv_opcodes[opcode];
        parser->operand_count = length - 1;
        // Both limits count the opcode word, so they are compared with length and not with
        // operand_count. Zero means no limit.
        if (row->min_words && length < row->min_words)
            return spirvp_fail(parser, "Opcode %d has less than %d parameters\n", (int)opcode, (int)row->min_words);
        if (row->max_words && length > row->max_words)
            return spirvp_fail(parser, "Opcode %d has more than %d parameters\n", (int)opcode, (int)row->max_words);
        if (!spirvp_check_debug_string(parser, opcode, operands))
            return false;
        spirvp_scan_hooks(parser, opcode, operands);
        if (opcode == CMPBEP_SPV_OP_FUNCTION) {
            // The id is used as an index on the next line, before spirvp_record_result makes its
            // own check.
            if (!spirvp_check_bound(parser, operands[1]))
                return false;
            parser->ids[operands[1]].value.body_start = p;
            if (parser->in_function)
                continue; /* met again by the body walk, which refuses it */
        } else if (parser->in_function && opcode != CMPBEP_SPV_OP_LABEL && opcode != CMPBEP_SPV_OP_FUNCTION_END) {
            continue;
        }
        // Inside a function only labels and the function end get this far. Labels must be recorded
        // now because the body walk does not record them; other body results wait until their
        // function is walked.
        if (!spirvp_record_result(parser, opcode, row, operands) || !spirvp_handle_and_visit(parser, opcode, row, operands))
            return false;
    }
    if (!parser->on_end_module_scan())
        return false;
    if (parser->in_function)
        return spirvp_fail(parser, "Function without an OpFunctionEnd\n");
    // Id 0 stands for no match.
    if (parser->entry_function == 0)
        return spirvp_fail(parser, "Could not find an entrypoint with the specified name and stage\n");
    // An entry point is declared ahead of the functions, so whether its id names one can be told
    // only after the whole scan.
    if (parser->ids[parser->entry_function].opcode != CMPBEP_SPV_OP_FUNCTION)
        return spirvp_fail(parser, "Node id %d is undefined\n", (int)parser->entry_function);
    return true;
}

/* A FIFO of function ids; each function enters it at most once. */
struct spirvp_queue {
    // Entries are never reused: ids are added at tail and taken at head, and the queue is empty
    // when the two meet.
    uint32_t *ids;
    uint32_t head;
    uint32_t tail;
};

static bool spirvp_walk_body(SpirvParser *parser, spirvp_queue *queue, uint32_t function)
{
    const uint32_t *words = parser->words;
    uint32_t count = parser->word_count;
    // Starts just after the OpFunction, so the parameters come first. The scan must have filled in
    // body_start.
    uint32_t p = parser->ids[function].value.body_start;
    parser->current_function = function;
    parser->parameter_index = 0;
    parser->in_function = 1;
    if (!parser->on_enter_function(function))
        return false;
    while (parser->in_function) {
        /* The scan checked every length and ended on a function end, so a
         * body cannot run off the stream; keep the bound anyway. */
        if (p >= count)
            return spirvp_fail(parser, "SPIR-V word stream truncated at position %d\n", (int)p);
        uint32_t opcode = words[p] & 0xffffu;
        uint32_t length = words[p] >> 16;
        const uint32_t *operands = words + p + 1;
        p += length;
        if (opcode >= CMPBE_SPIRV_OPCODE_COUNT || (cmpbe_spirv_opcodes[opcode].flags & CMPBE_SPIRV_OP_SKIP)) {
            /* Passing over an instruction of a body that runs would drop
             * its effect (an emitted stream vertex, a cleared flag) and
             * still report success; only OpNoLine says nothing. */
            if (opcode == CMPBEP_SPV_OP_NO_LINE)
                continue;
            return spirvp_fail(parser, "Opcode %u is not supported\n", opcode);
        }
        const cmpbe_spirv_opcode_desc *row = &cmpbe_spirv_opcodes[opcode];
        parser->operand_count = length - 1;
        if (opcode == CMPBEP_SPV_OP_FUNCTION_END) {
            parser->in_function = 0;
        } else if (opcode == CMPBEP_SPV_OP_LABEL) {
            parser->current_label = operands[0];
            if (!parser->on_enter_block(operands[0]))
                return false;
        } else {
            if (row->min_words && opcode == CMPBEP_SPV_OP_FUNCTION_CALL) {
                // Operands 0 and 1 are the result type and result id; operand 2 is the called
                // function.
                uint32_t callee = operands[2];
                if (!spirvp_check_bound(parser, callee))
                    return false;
                cmpbe_spirv_id *rec = &parser->ids[callee];
                // The scan has recorded every function by now, so a callee that stands later in
                // the module is found as well.
                if (rec->opcode != CMPBEP_SPV_OP_FUNCTION)
                    return spirvp_fail(parser, "Node id %d is undefined\n", (int)callee);
                // The flag is set on queuing, not on walking, so recursion and repeated calls add
                // nothing. If main calls f twice and f calls g, the queue holds main, f, g. A
                // second walk of a body would fail as a redefinition of its ids.
                if (!rec->queued) {
                    rec->queued = 1;
                    queue->ids[queue->tail++] = callee;
                }
            }
            if (!spirvp_record_result(parser, opcode, row, operands) ||
                !spirvp_handle_and_visit(parser, opcode, row, operands))
                return false;
        }
    }
    return true;
}

static bool spirvp_body_walks(SpirvParser *parser)
{
    /* Every function is queued once at most, and functions are no more than
     * one per five words. */
    spirvp_queue queue = {};
    // For 100 words this reserves 100 / 5 + 1 = 21 entries, or 84 bytes. spirvp_walk_body appends
    // without a bounds check and relies on this size.
    queue.ids = (uint32_t *)cmpbep_pool_alloc(parser->parse_pool, (uint64_t)(parser->word_count / 5 + 1) * 4);
    if (!queue.ids)
        return spirv_report_out_of_memory(parser);
    parser->ids[parser->entry_function].queued = 1;
    queue.ids[queue.tail++] = parser->entry_function;
    // The walk can add callees, so tail is read again on each turn and the loop ends when no new
    // function turns up.
    while (queue.head < queue.tail)
        if (!spirvp_walk_body(parser, &queue, queue.ids[queue.head++]))
            return false;
    return true;
}

// Runs after the body walks because a phi may name a value from a later block, as in a loop, and
// those results are recorded only by then. Functions come in module order here, not in call order.
static bool spirvp_final_walk(SpirvParser *parser)
{
    const uint32_t *words = parser->words;
    uint32_t count = parser->word_count;
    parser->in_function = 0;
    for (uint32_t p = 5; p < count;) {
        uint32_t opcode = words[p] & 0xffffu;
        uint32_t length = words[p] >> 16;
        const uint32_t *operands = words + p + 1;
        p += length;
        if (opcode >= CMPBE_SPIRV_OPCODE_COUNT || (cmpbe_spirv_opcodes[opcode].flags & CMPBE_SPIRV_OP_SKIP))
            continue;
        parser->operand_count = length - 1;
        if (opcode == CMPBEP_SPV_OP_FUNCTION) {
            parser->current_function = operands[1];
            // A function that was never reached leaves in_function at 0, so its labels and phis
            // are passed over.
            if (parser->ids[operands[1]].queued) {
                if (!parser->on_enter_function(operands[1]))
                    return false;
                parser->in_function = 1;
            }
        } else if (opcode == CMPBEP_SPV_OP_FUNCTION_END) {
            // Called at the end of the entry function's body, which need not be the last one in
            // the module.
            if (parser->current_function == parser->entry_function && !parser->on_entry_point_end())
                return false;
            parser->in_function = 0;
        } else if (opcode == CMPBEP_SPV_OP_PHI && parser->in_function) {
            if (!spirv_resolve_phi(parser, operands))
                return false;
        } else if (opcode == CMPBEP_SPV_OP_LABEL && parser->in_function) {
            parser->current_label = operands[0];
            if (!parser->on_enter_block(operands[0]))
                return false;
        }
    }
    return parser->on_end_module() != 0;
}

bool cmpbep_spirv_parse(SpirvParser *parser, const uint32_t *words, uint32_t word_count)
{
    /* Nothing past the header may be read before the header is known to be
     * there. */
    if (!words || word_count < 1 || words[0] != CMPBE_SPIRV_MAGIC)
        return spirvp_fail(parser, "SPIR-V header not recognized\n");
    if (word_count < 5)
        return spirvp_fail(parser, "SPIR-V word stream truncated at position %d\n", (int)word_count);
    // Accepts versions 1.0 to 1.3 with any low byte: 0x10300 passes and 0x10400 is refused.
    if (words[1] < 0x10000u || words[1] > 0x103FFu)
        return spirvp_fail(parser, "SPIR-V version 0x%x not recognized\n", words[1]);
    /* A valid module defines at most one id per two words; the bound is
     * capped before anything is allocated for it. */
    uint32_t bound = words[3];
    // The second limit ties the table to the input size: 100 words allow a bound of at most 1600.
    // The product is taken in 64 bits so that a large word count cannot wrap.
    if (bound > CMPBE_SPIRV_MAX_ID_BOUND || (uint64_t)bound > (uint64_t)word_count * 16)
        return spirvp_fail(parser, "SPIR-V id bound %u is too large\n", bound);

    // The pool object itself lives in the arena, while what is allocated from it is freed at the
    // end of this call.
    cmpbep_pool *pool = (cmpbep_pool *)cmpbep_pool_alloc(parser->arena, sizeof(cmpbep_pool));
    if (!pool || !cmpbep_pool_init(pool, 0, cmpbep_pool_get_allocator(parser->arena)))
        return spirv_report_out_of_memory(parser);
    parser->parse_pool = pool;
    parser->words = words;
    parser->word_count = word_count;
    parser->id_bound = bound;
    parser->in_function = 0;
    parser->entry_function = 0;
    // The extra byte keeps the request above zero when the bound is 0.
    parser->ids = (cmpbe_spirv_id *)cmpbep_pool_alloc(pool, (uint64_t)bound * sizeof(cmpbe_spirv_id) + 1);
    // The passes are chained with &&, so the first failure stops the rest but still reaches the
    // cleanup below.
    bool ok;
    if (!parser->ids)
        ok = spirv_report_out_of_memory(parser);
    else
        ok = parser->on_begin_module() && spirvp_module_scan(parser) && spirvp_body_walks(parser) &&
             spirvp_final_walk(parser);
    // Frees the id table and everything else taken from parse_pool, on success and failure alike.
    // Whatever a callback wants to keep beyond this call must be stored elsewhere.
    cmpbep_pool_free_all(pool);
    parser->parse_pool = nullptr;
    parser->ids = nullptr;
    return ok;
}
