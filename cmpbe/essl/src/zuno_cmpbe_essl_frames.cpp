/* The statement frame stack: statements that have been opened and still
 * wait for parts of themselves, so that the statement parser nests
 * statements without recursing. Finished statements are attached to the
 * top frame; a frame with all its parts is closed into its node, which is
 * attached to the frame below in turn. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

static int cmpbepp_frames_oom(cmpbep_essl_parser *parser)
{
    cmpbep_log_set_out_of_memory(parser->log);
    return 0;
}

static cmpbep_essl_switch_record *cmpbepp_open_switch(const cmpbep_essl_parser *parser)
{
    return reinterpret_cast<cmpbep_essl_switch_record *>(parser->switches);
}

static int cmpbepp_is_label(uint32_t kind)
{
    return kind == CMPBEP_ESSL_TOK_CASE || kind == CMPBEP_ESSL_TOK_DEFAULT;
}

static int cmpbepp_is_loop(uint32_t kind)
{
    return kind == CMPBEP_ESSL_TOK_DO || kind == CMPBEP_ESSL_TOK_FOR || kind == CMPBEP_ESSL_TOK_WHILE;
}

/* The rules a case or default label must keep; each report lets the frame
 * be pushed all the same. */
static void cmpbepp_check_label(cmpbep_essl_parser *parser, uint32_t kind, const cmpbep_essl_node *list,
                                uint32_t position)
{
    cmpbep_log *log = parser->log;
    const char *spelling = cmpbep_essl_token_name(kind);
    cmpbep_essl_switch_record *record = cmpbepp_open_switch(parser);
    if (!record) {
        cmpbep_log_report(log, CMPBEP_ESSL_LOG_L0001, position, "%s label not within a switch statement\n", spelling);
        return;
    }
    if (!record->cases && !record->defaults && list && cmpbep_essl_node_child_count(list))
        cmpbep_log_report(log, CMPBEP_ESSL_LOG_L0001, position,
                          "no statements are allowed before first case statement\n");
    for (const cmpbep_essl_frame *f = parser->frames; f && f->kind != CMPBEP_ESSL_TOK_SWITCH; f = f->below)
        if (f->kind == CMPBEP_ESSL_TOK_IF || f->kind == CMPBEP_ESSL_TOK_ELSE || cmpbepp_is_loop(f->kind)) {
            cmpbep_log_report(log, CMPBEP_ESSL_LOG_L0001, position, "%s label can't be nested inside control flow\n",
                              spelling);
            break;
        }
    if (!parser->frames || parser->frames->kind != CMPBEP_ESSL_TOK_LBRACE)
        cmpbep_log_report(log, CMPBEP_ESSL_LOG_L0001, position, "Expected token '%s', found '%s'\n",
                          cmpbep_essl_token_name(CMPBEP_ESSL_TOK_LBRACE), spelling);
    if (kind == CMPBEP_ESSL_TOK_CASE) {
        record->cases++;
        return;
    }
    if (record->defaults)
        cmpbep_log_report(log, CMPBEP_ESSL_LOG_L0001, position, "multiple default labels in one switch\n");
    record->defaults++;
}

int cmpbep_essl_parser_push_frame(cmpbep_essl_parser *parser, cmpbep_pool *arena, uint32_t scope_flag,
                                  cmpbep_essl_node *list, uint32_t kind, cmpbep_symtab_scope *scope,
                                  uint32_t position, uint32_t line, uint32_t column)
{
    if (cmpbepp_is_label(kind))
        cmpbepp_check_label(parser, kind, list, position);
    /* The nesting limit counts statements inside statements; an `if` that
     * is an else branch continues its chain at the chain's depth. */
    const cmpbep_essl_frame *below = parser->frames;
    const int chained = below && kind == CMPBEP_ESSL_TOK_IF && below->kind == CMPBEP_ESSL_TOK_ELSE && !below->has[2];
    const uint32_t depth = below ? below->depth + (chained ? 0 : 1) : 0;
    if (depth > CMPBEP_ESSL_NESTING_LIMIT) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_F0003, position, "Nesting too deep. Maximum allowed depth is %u\n",
                          CMPBEP_ESSL_NESTING_LIMIT);
        return 0;
    }
    cmpbep_essl_frame *frame = static_cast<cmpbep_essl_frame *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_essl_frame)));
    if (!frame)
        return cmpbepp_frames_oom(parser);
    *frame = {};
    frame->below = parser->frames;
    frame->kind = kind;
    frame->scope_flag = scope_flag;
    frame->scope = scope;
    frame->list = list;
    frame->position = position;
    frame->line = line;
    frame->column = column;
    frame->depth = depth;
    parser->frames = frame;
    if (cmpbepp_is_loop(kind))
        parser->loop_depth++;
    return 1;
}

int cmpbep_essl_parser_attach_to_frame(cmpbep_essl_parser *parser, uint32_t kind, cmpbep_essl_node *child)
{
    cmpbep_essl_frame *top = parser->frames;
    uint32_t slot;
    switch (kind) {
    case CMPBEP_ESSL_TOK_DO: slot = 0; break;
    case CMPBEP_ESSL_TOK_IF:
    case CMPBEP_ESSL_TOK_WHILE:
    case CMPBEP_ESSL_TOK_SWITCH: slot = 1; break;
    case CMPBEP_ESSL_TOK_ELSE: slot = 2; break;
    case CMPBEP_ESSL_TOK_FOR: slot = 3; break;
    case CMPBEP_ESSL_TOK_CASE:
    case CMPBEP_ESSL_TOK_DEFAULT:
        return cmpbep_essl_node_append_child(parser->log, top->label, child, parser->private_arena);
    default:
        return !top->list || cmpbep_essl_node_append_child(parser->log, top->list, child, parser->private_arena);
    }
    top->parts[slot] = child;
    top->has[slot] = 1;
    return 1;
}

int cmpbep_essl_frame_complete(const cmpbep_essl_frame *frame)
{
    switch (frame->kind) {
    case CMPBEP_ESSL_TOK_DO: return frame->has[0] && frame->has[1];
    case CMPBEP_ESSL_TOK_IF:
    case CMPBEP_ESSL_TOK_WHILE:
    case CMPBEP_ESSL_TOK_SWITCH: return frame->has[1];
    case CMPBEP_ESSL_TOK_ELSE: return frame->has[1] && frame->has[2];
    case CMPBEP_ESSL_TOK_FOR: return frame->has[3];
    default: return 0;
    }
}

/* A switch's last label must have a statement under it. */
static void cmpbepp_check_switch_end(cmpbep_essl_parser *parser, const cmpbep_essl_frame *frame)
{
    const cmpbep_essl_node *body = frame->parts[1];
    if (!body || cmpbep_essl_node_kind(body) != CMPBEP_ESSL_NODE_BLOCK || !body->child_count)
        return;
    const cmpbep_essl_node *last = body->children[body->child_count - 1];
    if (!last)
        return;
    const uint32_t kind = cmpbep_essl_node_kind(last);
    if ((kind == CMPBEP_ESSL_NODE_CASE && last->child_count <= 1) ||
        (kind == CMPBEP_ESSL_NODE_DEFAULT && last->child_count == 0))
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, frame->position,
                          "no statement between a label and the end of the switch statement\n");
}

int cmpbep_essl_parser_close_top_frame(cmpbep_essl_parser *parser)
{
    cmpbep_essl_frame *frame = parser->frames;
    cmpbep_pool *nodes = parser->private_arena;
    cmpbep_essl_node **p = frame->parts;
    cmpbep_essl_node *node = nullptr;
    switch (frame->kind) {
    case CMPBEP_ESSL_TOK_DO: node = cmpbep_essl_node_new_do(nodes, p[0], p[1]); break;
    case CMPBEP_ESSL_TOK_IF: node = cmpbep_essl_node_new_if(nodes, p[0], p[1], nullptr); break;
    case CMPBEP_ESSL_TOK_ELSE: node = cmpbep_essl_node_new_if(nodes, p[0], p[1], p[2]); break;
    case CMPBEP_ESSL_TOK_FOR: node = cmpbep_essl_node_new_for(nodes, p[0], p[1], p[2], p[3]); break;
    case CMPBEP_ESSL_TOK_WHILE: node = cmpbep_essl_node_new_while(nodes, p[0], p[1]); break;
    case CMPBEP_ESSL_TOK_SWITCH:
        cmpbepp_check_switch_end(parser, frame);
        node = cmpbep_essl_node_new_switch(nodes, p[0], p[1]);
        if (parser->switches)
            parser->switches = parser->switches->next;
        break;
    default: node = frame->label; break;
    }
    if (!node)
        return cmpbepp_frames_oom(parser);
    node->source_offset = frame->position;
    node->source_word2 = frame->line;
    node->source_word3 = frame->column;
    parser->frames = frame->below;
    if (cmpbepp_is_loop(frame->kind))
        parser->loop_depth--;
    return cmpbep_essl_parser_attach_to_frame(parser, parser->frames->kind, node) ? 1 : cmpbepp_frames_oom(parser);
}

int cmpbep_essl_parser_close_frames(cmpbep_essl_parser *parser)
{
    const cmpbep_essl_frame *top = parser->frames;
    if (!top)
        return 0;
    const cmpbep_essl_node *list = top->list;
    /* do x(); while (c); else ...: the `;` belongs to the do-while, which
     * must stay open until the `else` has been seen. */
    if (top->kind == CMPBEP_ESSL_TOK_DO && cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_SEMICOLON &&
        cmpbep_essl_parser_peek_second(parser, nullptr) == CMPBEP_ESSL_TOK_ELSE)
        return 1;
    for (;;) {
        top = parser->frames;
        if (top->kind == CMPBEP_ESSL_TOK_NONE)
            return 0;
        if (top->kind == CMPBEP_ESSL_TOK_LBRACE || cmpbepp_is_label(top->kind))
            return 1;
        if (!cmpbep_essl_frame_complete(top))
            return 0;
        if (!cmpbep_essl_parser_close_top_frame(parser))
            return 0;
        if (parser->frames->list != list)
            return 1;
    }
}
