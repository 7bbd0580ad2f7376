/* Struct bodies and interface blocks: member lists with their name rules,
 * blocks with and without instance names (whose members then become
 * global variables), and the redeclaration of the built-in gl_PerVertex
 * blocks. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

// Records the failure in the log and returns 0, so that a caller can report it and leave in one
// return statement.
static int cmpbepp_oom(cmpbep_essl_parser *parser)
{
    cmpbep_log_set_out_of_memory(parser->log);
    return 0;
}

// Compares a name that carries its own length with a terminated one. The lengths must match before
// the bytes are compared, so "gl_PerVertexA" does not pass for "gl_PerVertex", and a null text
// gives 0.
static int cmpbepp_is(const char *text, uint32_t length, const char *name)
{
    return text && strlen(name) == length && memcmp(name, text, length) == 0;
}

/* What a block member starts from: the block's qualifiers that apply to
 * every member. */
static void cmpbepp_member_layout(cmpbep_essl_layout *layout, const cmpbep_essl_layout *block)
{
    cmpbep_essl_layout_init(layout);
    // Each macro stands for two numbers, which is why a single name fills a pair. The loop hands
    // both to the getter and the setter, copying one field at a time.
    static const uint32_t fields[][2] = {
        {CMPBEP_ESSL_LAYOUT_PACKING},       {CMPBEP_ESSL_LAYOUT_AUXILIARY}, {CMPBEP_ESSL_LAYOUT_MEMORY},
        {CMPBEP_ESSL_LAYOUT_ROW_MAJOR},     {CMPBEP_ESSL_LAYOUT_INTERPOLATION},
    };
    for (const auto &f : fields)
        cmpbep_essl_layout_set(layout, f[0], f[1], cmpbep_essl_layout_get(block, f[0], f[1]));
    // The block's qualifier word is taken over only in its storage bits and in the bits from the
    // format shift upwards. The assignment replaces the member's whole word, so another bit that
    // members should inherit has to be added to this mask.
    const uint32_t kept = CMPBEP_ESSL_QUALIFIER_STORAGE_MASK | (~0u << CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT);
    layout->qualifiers = block->qualifiers & kept;
}

// Prepares the state that lives across all declarations of one member list. The owner's name must
// be set before this call, because the gl_PerVertex test is made here once and not repeated for
// each member.
int cmpbep_essl_member_reader_init(cmpbep_essl_parser *parser, cmpbep_essl_member_reader *reader, uint32_t context,
                                   cmpbep_essl_type *owner, cmpbep_essl_member **members)
{
    *members = nullptr;
    *reader = {};
    reader->owner = owner;
    // The tail starts at the caller's list head, so the first member is linked by the same code as
    // later ones and the list keeps source order.
    reader->tail = members;
    reader->context = context;
    reader->per_vertex = cmpbepp_is(owner->name, owner->name_length, "gl_PerVertex");
    if (!(reader->names = cmpbep_strdict_new(parser->private_arena)))
        return cmpbepp_oom(parser);
    return 1;
}

// Reads the names that follow one type up to the semicolon, as in "float a, b[2];", and appends a
// member for each. It can be called again for the next declaration with the same reader, which
// carries the index, the tail and the names seen so far. Returns 0 after a report or when memory
// ran out.
int cmpbep_essl_member_reader_names(cmpbep_essl_parser *parser, cmpbep_essl_member_reader *reader,
                                    cmpbep_essl_type *type, const cmpbep_essl_layout *layout)
{
    for (;;) {
        // The token's text is fetched before the identifier is consumed, as the following peek
        // would already see the bracket, comma or semicolon.
        cmpbep_essl_token_value name;
        cmpbep_essl_parser_peek(parser, &name);
        if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_IDENTIFIER))
            return 0;
        // Members of gl_PerVertex have built-in names such as gl_Position, which the language
        // reserves, so the check made on ordinary names is left out for them.
        if (!reader->per_vertex)
            cmpbep_essl_parser_check_name(parser, name.text, name.length);
        // Every name starts again from the declared type. In "float a[2], b;" the dimension
        // therefore stays with a, and b remains a plain float.
        cmpbep_essl_type *member_type = type;
        if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACKET &&
            !(member_type = cmpbep_essl_parse_array_dimensions(parser, type)))
            return 0;
        // The test runs on the finished type and not on the brackets, so it finds "float[2] a[3]"
        // as well as "float a[2][3]": both end as an array whose element is an array. Versions
        // above 300 let these through.
        if (parser->lang->version <= CMPBEP_ESSL_VERSION_300 && cmpbep_essl_type_is_array(member_type) &&
            member_type->element && cmpbep_essl_type_is_array(member_type->element)) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Arrays of arrays are prohibited.\n");
            return 0;
        }
        // The dictionary belongs to the reader, so "float a; int a;" is caught just like "float a,
        // a;". The report's wording depends on whether a struct or a block is being read.
        if (cmpbep_strdict_contains(reader->names, name.text, (int32_t)name.length)) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0024, parser->position,
                              reader->context == CMPBEP_ESSL_DECL_STRUCT_MEMBER
                                  ? "Duplicate struct member '%.*s'\n"
                                  : "Duplicate interface block member '%.*s'\n",
                              (int)name.length, name.text);
            return 0;
        }
        cmpbep_essl_member *member = cmpbep_essl_member_new(parser->private_arena, member_type, layout, name.text,
                                                            name.length, reader->owner, parser->line);
        if (!member || !cmpbep_strdict_insert(reader->names, name.text, (int32_t)name.length, member))
            return cmpbepp_oom(parser);
        // The index runs on through all declarations of the list: "float a, b; int c;" numbers the
        // members 0, 1 and 2.
        member->index = reader->index++;
        *reader->tail = reader->last = member;
        // From here the next member is linked behind this one, without a walk along the list.
        reader->tail = &member->next;
        if (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_COMMA)
            break;
        cmpbep_essl_parser_consume(parser);
    }
    return cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_SEMICOLON);
}

int cmpbep_essl_member_reader_end(cmpbep_essl_parser *parser, cmpbep_essl_member_reader *reader)
{
    /* The unsized last member of a buffer block is sized at run time. */
    const cmpbep_essl_type *owner = reader->owner;
    // Only the final member of the whole list can qualify, so this runs once the closing brace is
    // in sight. An empty list leaves last null and nothing is changed.
    cmpbep_essl_member *last = reader->last;
    if (last && owner->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK && owner->block_storage == CMPBEP_ESSL_BLOCK_BUFFER &&
        last->type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY && !last->type->size_expr) {
        // The flag is set on a copy, because the type object may also be in use elsewhere, and
        // those uses must not become run-time sized along with this member.
        cmpbep_essl_type *copy = cmpbep_essl_type_copy(parser->private_arena, last->type);
        if (!copy)
            return cmpbepp_oom(parser);
        copy->runtime_sized = 1;
        last->type = copy;
    }
    return 1;
}

// Reads declarations up to the closing brace, which it leaves for the caller; the opening brace
// must already be consumed. An empty list succeeds with a null member list, so a caller that wants
// at least one member has to test for that itself.
int cmpbep_essl_parse_member_list(cmpbep_essl_parser *parser, uint32_t context, cmpbep_essl_type *owner,
                                  cmpbep_essl_member **members, const cmpbep_essl_layout *block_layout)
{
    cmpbep_essl_member_reader reader;
    if (!cmpbep_essl_member_reader_init(parser, &reader, context, owner, members))
        return 0;
    while (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_RBRACE) {
        // The layout is built anew for each declaration, so a qualifier written on one member does
        // not carry over to the next. Block members begin with what the block passes down, struct
        // members with the initial layout.
        cmpbep_essl_layout layout;
        if (context == CMPBEP_ESSL_DECL_BLOCK_MEMBER)
            cmpbepp_member_layout(&layout, block_layout);
        else
            cmpbep_essl_layout_init(&layout);
        /* A struct defined in a member is read whole, nested definitions
         * and all, by the qualifier parser. */
        cmpbep_essl_type *type = cmpbep_essl_parse_qualifiers(parser, context, &layout);
        if (!type)
            return 0;
        if (type->kind == CMPBEP_ESSL_KIND_UNKNOWN) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                              "Unexpected storage qualifier for struct member\n");
            return 0;
        }
        if (!cmpbep_essl_member_reader_names(parser, &reader, type, &layout))
            return 0;
    }
    return cmpbep_essl_member_reader_end(parser, &reader);
}

// Sets the owner's depth to one more than that of its deepest member: members at 0 and 2 give 3,
// and an owner without members gets 1. The member list must be complete by then, and the members'
// own types must have their depth, since it is read and not computed recursively.
int cmpbep_essl_parser_set_member_nesting(cmpbep_essl_parser *parser, cmpbep_essl_type *owner)
{
    uint32_t deepest = 0;
    for (const cmpbep_essl_member *m = owner->members; m; m = m->next)
        if (m->type->nesting > deepest)
            deepest = m->type->nesting;
    owner->nesting = deepest + 1;
    if (owner->nesting <= CMPBEP_ESSL_NESTING_LIMIT)
        return 1;
    cmpbep_essl_parser_report_nesting(parser);
    return 0;
}

/* The block's type name in its storage kind's dictionary and the scope. */
static int cmpbepp_declare_block_name(cmpbep_essl_parser *parser, cmpbep_essl_type *block)
{
    // There is one dictionary for each block storage, so an input and an output block of the same
    // name are not duplicates of each other, while two uniform blocks are.
    cmpbep_strdict *names = parser->block_names[block->block_storage];
    // A repeated name is reported but does not end the function; only a failed allocation or
    // insertion returns 0.
    if (cmpbep_strdict_contains(names, block->name, (int32_t)block->name_length))
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0024, parser->position, "Symbol '%.*s' redeclared\n",
                          (int)block->name_length, block->name);
    cmpbep_essl_symbol *symbol = cmpbep_essl_symbol_new_kind7(parser->private_arena, block->name,
                                                              (int32_t)block->name_length, block,
                                                              (int32_t)parser->position);
    if (!symbol || !cmpbep_strdict_insert(names, block->name, (int32_t)block->name_length, symbol) ||
        !cmpbep_symtab_insert(parser->scope, block->name, (int32_t)block->name_length, symbol))
        return cmpbepp_oom(parser);
    return 1;
}

/* A block without instance name: a variable named like the block, and one
 * global variable per member, reached through the block. */
static int cmpbepp_declare_unnamed_block(cmpbep_essl_parser *parser, cmpbep_essl_type *block, cmpbep_essl_node *list,
                                         const cmpbep_essl_layout *layout, cmpbep_essl_symbol **variable)
{
    // The block's own variable has to come first, because every member is then recorded as
    // belonging to it.
    const cmpbep_essl_token_value name = {block->name, block->name_length};
    if (!cmpbep_essl_parser_declare_variable(parser, list, name, block, layout, nullptr, variable))
        return 0;
    for (cmpbep_essl_member *m = block->members; m; m = m->next) {
        // Only the current scope is searched. A clash is reported and that member skipped, so the
        // members after it are still declared and checked.
        if (cmpbep_symtab_lookup_local(parser->scope, m->name, (int32_t)m->name_length)) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0024, parser->position, "Symbol '%.*s' redeclared\n",
                              (int)m->name_length, m->name);
            continue;
        }
        cmpbep_essl_symbol *member;
        if (!cmpbep_essl_parser_declare_variable(parser, list, {m->name, m->name_length}, m->type, &m->layout, nullptr,
                                                 &member))
            return 0;
        // The built-in number moves from the member to its variable here. A redeclaration of
        // gl_PerVertex reads it back from the same field.
        member->extra_c = (int32_t)m->builtin_id;
        // Maps the member's name to the block's variable, which is how later code gets from a bare
        // member name to the block that holds it.
        if (!cmpbep_strdict_insert(parser->layout->block_members, m->name, (int32_t)m->name_length, *variable))
            return cmpbepp_oom(parser);
    }
    return 1;
}

/* How gl_PerVertex is redeclared in this stage for this block storage: 0
 * not at all (an ordinary block), 1 without instance name, 2 with the
 * instance name gl_in or gl_out. */
static int cmpbepp_per_vertex_form(const cmpbep_essl_parser *parser, uint32_t storage)
{
    // A vertex shader writes one set of outputs and so uses the form without instance name.
    // Tessellation control has arrays on both sides, gl_in and gl_out. Evaluation and geometry
    // read the gl_in array but write a single unnamed set.
    const int in = storage == CMPBEP_ESSL_BLOCK_INPUT, out = storage == CMPBEP_ESSL_BLOCK_OUTPUT;
    switch (parser->stage->kind) {
    case CMPBEP_STAGE_VERTEX: return out ? 1 : 0;
    case CMPBEP_STAGE_TESS_CONTROL: return in || out ? 2 : 0;
    case CMPBEP_STAGE_TESS_EVAL:
    case CMPBEP_STAGE_GEOMETRY: return in ? 2 : out ? 1 : 0;
    default: return 0;
    }
}

/* The redeclaration of a built-in gl_PerVertex block whose variable (the
 * block, or gl_in / gl_out) is `builtin`. 1, or 0 after a report. */
static int cmpbepp_redeclare_per_vertex(cmpbep_essl_parser *parser, cmpbep_essl_type *block, cmpbep_essl_node *list,
                                        cmpbep_essl_layout *layout, int with_instance, cmpbep_essl_symbol *builtin)
{
    // The instance name follows from the storage alone. It is worked out in both forms, but
    // matters only when the block is redeclared with an instance.
    const char *instance = block->block_storage == CMPBEP_ESSL_BLOCK_INPUT ? "gl_in" : "gl_out";
    const char *redeclared = with_instance ? instance : "gl_PerVertex";
    // gl_in and gl_out are arrays of the block, so the block type is their element; without an
    // instance the variable has the block type itself.
    const cmpbep_essl_type *original = with_instance ? cmpbep_essl_type_element(builtin->type) : builtin->type;
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_LBRACE) ||
        !cmpbep_essl_parse_member_list(parser, CMPBEP_ESSL_DECL_BLOCK_MEMBER, block, &block->members, layout) ||
        !cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_RBRACE) ||
        !cmpbep_essl_parser_set_member_nesting(parser, block))
        return 0;
    // This token is kept past the checks: in the instance form its text names the new variable
    // after the token itself has been consumed.
    cmpbep_essl_token_value next;
    const uint32_t next_kind = cmpbep_essl_parser_peek(parser, &next);
    if (with_instance && (next_kind != CMPBEP_ESSL_TOK_IDENTIFIER || !cmpbepp_is(next.text, next.length, instance))) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "interface block '%s' must be redeclared using its instance name\n", "gl_PerVertex");
        return 0;
    }
    if (!with_instance && next_kind != CMPBEP_ESSL_TOK_SEMICOLON) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "Interface block '%s' cannot be a named block\n", "gl_PerVertex");
        return 0;
    }
    // The flag sits on the variable made by an earlier redeclaration. That variable took the
    // built-in's place in the scope, so the caller's lookup finds it the second time and the
    // attempt is refused here.
    if (builtin->kind_bits & CMPBEP_ESSL_SYMBOL_REDECLARED) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0022, parser->position,
                          "Symbol '%s' redeclared more than once\n", redeclared);
        return 0;
    }
    if (!original || original->block_storage != block->block_storage) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0006, parser->position,
                          "Illegal interface block type for redeclaration of '%s'\n", redeclared);
        return 0;
    }

    /* Every member must be one of the original block's, declared alike and
     * not used yet. */
    for (cmpbep_essl_member *m = block->members; m; m = m->next) {
        const cmpbep_essl_type *type = nullptr;
        const cmpbep_essl_layout *qualifiers = nullptr;
        // With an instance, use is recorded on gl_in or gl_out as a whole, so the array symbol
        // stands for all members. Without one, each member has its own variable, and the branch
        // below switches to that.
        const cmpbep_essl_symbol *used = builtin;
        uint32_t builtin_id = 0;
        if (with_instance) {
            const cmpbep_essl_member *first = original->members;
            if (first && first->name_length == m->name_length && memcmp(first->name, m->name, m->name_length) == 0) {
                type = first->type;
                qualifiers = &first->layout;
                builtin_id = first->builtin_id;
            }
        } else if (cmpbep_strdict_lookup(parser->layout->block_members, m->name, (int32_t)m->name_length) == builtin) {
            // The member must belong to this very block variable before its global variable is
            // trusted for type, layout and built-in number. A name that fails either lookup leaves
            // type null and is reported below as foreign to the block.
            const cmpbep_essl_symbol *variable = static_cast<const cmpbep_essl_symbol *>(
                cmpbep_symtab_lookup_local(parser->global_scope, m->name, (int32_t)m->name_length));
            if (variable) {
                type = variable->type;
                qualifiers = &variable->layout;
                builtin_id = (uint32_t)variable->extra_c;
                used = variable;
            }
        }
        if (!type) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0006, parser->position,
                              "Member not part of the original block '%s'\n", redeclared);
            return 0;
        }
        // Expressions parsed earlier may hold the old symbol, which is about to be taken out of
        // the scope, so a redeclaration is accepted only before the first use.
        if (cmpbep_essl_symbol_referenced(used)) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0022, parser->position,
                              "Symbol '%.*s' is already referred to and cannot be redeclared\n", (int)m->name_length,
                              m->name);
            return 0;
        }
        if (!cmpbep_essl_type_equal(m->type, type, CMPBEP_ESSL_TYPE_EQ_SIGNEDNESS)) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0006, parser->position,
                              "Member of the original block '%s' declared with different type\n", redeclared);
            return 0;
        }
        /* Every qualifier group but interpolation and precision. */
        if (!cmpbep_essl_layout_equal(&m->layout, qualifiers, 0x3ff5)) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0006, parser->position,
                              "Member of the original block '%s' declared with different qualifiers\n", redeclared);
            return 0;
        }
        // Without this number the new member would be an ordinary variable; the unnamed form
        // passes it on when the members are declared again.
        m->builtin_id = builtin_id;
        /* Redeclared built-ins keep the precision they were declared
         * with (the precision pass leaves them alone): a member written
         * without one takes the built-in member's type. */
        if (!cmpbep_essl_type_innermost_precision(m->type))
            m->type = const_cast<cmpbep_essl_type *>(type);
    }

    block->name = "gl_PerVertex";
    block->name_length = 12;
    if (!with_instance) {
        /* The new block and its members replace the built-in ones. */
        for (const cmpbep_essl_member *m = original->members; m; m = m->next) {
            // The removal follows the original's member list, not the new one, so members left out
            // of the redeclaration are no longer found by name. It must precede the declaration
            // below, which would otherwise report each old name as a clash.
            cmpbep_symtab_remove(parser->global_scope, m->name, (int32_t)m->name_length);
            cmpbep_strdict_remove(parser->layout->block_members, m->name, (int32_t)m->name_length);
        }
        cmpbep_symtab_remove(parser->global_scope, "gl_PerVertex", 12);
        cmpbep_essl_symbol *variable;
        if (!cmpbepp_declare_unnamed_block(parser, block, list, layout, &variable))
            return 0;
        variable->kind_bits |= CMPBEP_ESSL_SYMBOL_REDECLARED;
        // The new variable takes over the built-in number of the one it replaces.
        variable->extra_c = builtin->extra_c;
        return 1;
    }

    /* gl_in[] or gl_out[] anew, an array of the new block. */
    block->instance_name = 1;
    // The old array has to leave the scope first, because the new one is declared there under the
    // same name.
    cmpbep_symtab_remove(parser->scope, instance, (int32_t)strlen(instance));
    cmpbep_essl_parser_consume(parser); /* the instance name */
    cmpbep_essl_type *type = nullptr;
    if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACKET &&
        !(type = cmpbep_essl_parse_array_dimensions(parser, block)))
        return 0;
    // Exactly one dimension is accepted. "gl_in" without brackets leaves type null, and
    // "gl_in[][]" has an array as its element instead of the block; both are refused.
    if (!type || type->element != block) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "interface block '%s' redeclared with invalid type\n", "gl_PerVertex");
        return 0;
    }
    cmpbep_essl_symbol *variable;
    if (!cmpbep_essl_parser_declare_variable(parser, list, {next.text, next.length}, type, layout, nullptr, &variable))
        return 0;
    variable->kind_bits |= CMPBEP_ESSL_SYMBOL_REDECLARED;
    variable->extra_c = builtin->extra_c;
    return 1;
}

// Entered with the storage and the qualifiers already read and the block's name next. An ordinary
// block leaves the token after the closing brace unread: a semicolon, or the instance name, whose
// variable is then for the caller to declare.
int cmpbep_essl_parse_interface_block(cmpbep_essl_parser *parser, cmpbep_essl_type *block, cmpbep_essl_node *list,
                                      cmpbep_essl_layout *layout)
{
    cmpbep_essl_token_value name;
    cmpbep_essl_parser_peek(parser, &name);
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_IDENTIFIER))
        return 0;
    block->name = name.text;
    block->name_length = name.length;
    // A block in an inner scope is reported, but it is still read to its end so that parsing can
    // go on behind it.
    if (parser->scope != parser->global_scope)
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "Error declaring interface block '%.*s', interface blocks can be declared only at global "
                          "scope",
                          (int)name.length, name.text);

    if (cmpbepp_is(name.text, name.length, "gl_PerVertex")) {
        const int form = cmpbepp_per_vertex_form(parser, block->block_storage);
        const char *variable = form == 2 ? (block->block_storage == CMPBEP_ESSL_BLOCK_INPUT ? "gl_in" : "gl_out")
                                         : "gl_PerVertex";
        // The lookup is made only when this stage has a built-in form for the storage. If it has
        // none, or the built-in was not declared, the block goes through the ordinary path,
        // including the name check.
        cmpbep_essl_symbol *builtin = form ? static_cast<cmpbep_essl_symbol *>(cmpbep_symtab_lookup_local(
                                                 parser->global_scope, variable, (int32_t)strlen(variable)))
                                           : nullptr;
        if (builtin)
            return cmpbepp_redeclare_per_vertex(parser, block, list, layout, form == 2, builtin);
    }

    cmpbep_essl_parser_check_name(parser, name.text, name.length);
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_LBRACE) ||
        !cmpbep_essl_parse_member_list(parser, CMPBEP_ESSL_DECL_BLOCK_MEMBER, block, &block->members, layout) ||
        !cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_RBRACE))
        return 0;
    // An empty block is an error in the log only; its name is still declared below.
    if (!block->members)
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Interface block '%.*s' has no members\n",
                          (int)name.length, name.text);
    if (!cmpbep_essl_parser_set_member_nesting(parser, block))
        return 0;
    // Whatever follows the brace other than a semicolon counts as an instance name: "} b;" gives 1
    // and "};" gives 0. The token is only looked at.
    block->instance_name = cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_SEMICOLON;
    if (!cmpbepp_declare_block_name(parser, block))
        return 0;
    if (block->instance_name)
        return 1;
    cmpbep_essl_symbol *variable;
    return cmpbepp_declare_unnamed_block(parser, block, list, layout, &variable);
}
