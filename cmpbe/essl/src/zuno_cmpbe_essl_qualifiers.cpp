/* Declaration qualifiers and type: everything of a declaration before the
 * declared names. The qualifier list is checked for order, repetition and
 * combination in its declaration context; the type is a basic type, a
 * struct name or a struct definition. A block storage keyword followed by a
 * new name hands the declaration over to the interface-block parser. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

// Reports an error at the parser's current position and gives null, so that a function returning a
// type can report and leave in one return statement. The message is passed through "%s", so a
// percent sign in it is printed as it stands.
static cmpbep_essl_type *cmpbepp_fail(cmpbep_essl_parser *parser, uint32_t kind, const char *message)
{
    cmpbep_log_report(parser->log, kind, parser->position, "%s", message);
    return nullptr;
}

// The counterpart of cmpbepp_fail for checks that return 1 or 0: the result is 0, which their
// callers take as "already reported, stop".
static int cmpbepp_refuse(cmpbep_essl_parser *parser, uint32_t kind, const char *message)
{
    cmpbep_log_report(parser->log, kind, parser->position, "%s", message);
    return 0;
}

// Running out of memory is recorded as a state of the log, not as an error at a source position.
// The caller sees the same null as after a report and unwinds the same way.
static cmpbep_essl_type *cmpbepp_oom(cmpbep_essl_parser *parser)
{
    cmpbep_log_set_out_of_memory(parser->log);
    return nullptr;
}

// Counts the set bits of a storage set. The checks compare the count with 1 to find conflicting
// qualifiers: in and out together give 2, while inout has a bit of its own and gives 1.
static uint32_t cmpbepp_bits(uint32_t set)
{
    return (uint32_t)__builtin_popcount(set);
}

/* The storage bit of a local-storage keyword, 0 for other tokens. */
static uint32_t cmpbepp_local_storage_bit(uint32_t kind)
{
    // The result serves both as the storage bit and as a yes/no answer, so a keyword added here is
    // also treated as one that may start an interface block.
    switch (kind) {
    case CMPBEP_ESSL_TOK_PIXEL_LOCALEXT: return CMPBEP_ESSL_STORAGE_PIXEL_LOCAL;
    case CMPBEP_ESSL_TOK_PIXEL_LOCAL_INEXT: return CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN;
    case CMPBEP_ESSL_TOK_PIXEL_LOCAL_OUTEXT: return CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT;
    default: return 0;
    }
}

/* Whether a block storage keyword followed by this token starts an
 * interface block: a name the scopes do not declare, or declare as a
 * block. */
static int cmpbepp_starts_block(const cmpbep_essl_parser *parser, uint32_t next, const cmpbep_essl_token_value &text)
{
    // A keyword followed by a type keyword or a further qualifier belongs to an ordinary
    // declaration, as in `uniform vec4 color`.
    if (next != CMPBEP_ESSL_TOK_IDENTIFIER)
        return 0;
    // The lookup tells `uniform Light l`, where Light is a known struct, from `uniform Light { ...
    // }`, where the name is new. The first finds a struct symbol and gives 0, the second finds
    // nothing and gives 1.
    const cmpbep_essl_symbol *symbol =
        static_cast<const cmpbep_essl_symbol *>(cmpbep_symtab_lookup(parser->scope, text.text, (int32_t)text.length));
    // A name already declared as a block also counts as a block start, so the declaration goes to
    // the block parser instead of being read as a variable of that type. A symbol without a type
    // does not count.
    return !symbol || (symbol->type && symbol->type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK);
}

/* The checks of an interface block's qualifiers, its keyword (not read)
 * being `keyword`. The unknown type, or null after a report. */
static cmpbep_essl_type *cmpbepp_block_qualifiers(cmpbep_essl_parser *parser, uint32_t context,
                                                  cmpbep_essl_layout *layout, uint32_t *mask, uint32_t keyword,
                                                  const cmpbep_essl_token_value &keyword_text)
{
    // Zero for uniform, buffer, in and out. The rest of the function uses it to separate the local
    // storage blocks from the other kinds.
    const uint32_t local_bit = cmpbepp_local_storage_bit(keyword);
    if (local_bit) {
        // Some format names are valid both for images and for local storage, and the mask keeps
        // them apart as shared until the use is known. The block keyword settles it, and the name
        // must count as a local format before the next test, or the default would overwrite it.
        if (*mask & CMPBEP_ESSL_LQ_SHARED_FORMAT)
            *mask = (*mask & ~CMPBEP_ESSL_LQ_SHARED_FORMAT) | CMPBEP_ESSL_LQ_LOCAL_FORMAT;
        // No format was named for this local storage block, so the parser's current default for
        // its kind is used.
        if (!(*mask & CMPBEP_ESSL_LQ_LOCAL_FORMAT)) {
            // Index into default_local_format: 1 for the input block, 2 for the output block, 0
            // for the combined one.
            const uint32_t which = local_bit == CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN    ? 1
                                   : local_bit == CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT ? 2
                                                                                      : 0;
            // The inner mask keeps the bits below the format shift and clears everything from the
            // shift upwards, so the format must be the topmost field of the word. With a shift of
            // 4, for instance, ~0u << 4 is 0xFFFFFFF0 and its complement keeps 0xF.
            layout->qualifiers = (layout->qualifiers & ~(~0u << CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT)) |
                                 (parser->default_local_format[which] << CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT);
        }
    }
    // At this point the set holds what was read before the keyword, plus whatever the layout
    // started with. The keyword itself is still unread and so is not in it.
    uint32_t storage = cmpbep_essl_layout_storage(layout);
    if (keyword == CMPBEP_ESSL_TOK_UNIFORM || keyword == CMPBEP_ESSL_TOK_BUFFER) {
        const uint32_t bit = keyword == CMPBEP_ESSL_TOK_UNIFORM ? CMPBEP_ESSL_STORAGE_UNIFORM : CMPBEP_ESSL_STORAGE_BUFFER;
        // In `uniform uniform Block` the first keyword is followed by another keyword and is read
        // as a plain qualifier. The second one starts the block and finds its bit already set
        // here.
        if (storage & bit)
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001, "Variable qualifier specified twice\n");
        // The keyword's bit is added now so that the count below also covers it: `buffer uniform
        // Block` arrives with one bit and leaves with two, which is refused.
        storage |= bit;
        cmpbep_essl_layout_set_storage(layout, storage);
    }

    // Layout names that an interface block may not carry, whatever its keyword. The table is
    // searched from the top, so when several apply the first row decides which message is
    // reported.
    static const struct {
        uint32_t bits;
        const char *message;
    } refused[] = {
        {CMPBEP_ESSL_LQ_EARLY_FRAGMENT_TESTS, "Interface blocks cannot have 'early_fragment_tests' qualifier\n"},
        {CMPBEP_ESSL_LQ_BLEND, "Interface blocks cannot have blend qualifiers\n"},
        {CMPBEP_ESSL_LQ_TESS_PRIMITIVE | CMPBEP_ESSL_LQ_INPUT_PRIMITIVE | CMPBEP_ESSL_LQ_OUTPUT_PRIMITIVE,
         "Interface blocks cannot have primitive mode qualifiers\n"},
        {CMPBEP_ESSL_LQ_SPACING, "Interface blocks cannot have vertex spacing qualifiers\n"},
        {CMPBEP_ESSL_LQ_ORDERING, "Interface blocks cannot have ordering qualifiers\n"},
        {CMPBEP_ESSL_LQ_POINT_MODE, "Interface blocks cannot have 'point_mode' qualifier\n"},
        {CMPBEP_ESSL_LQ_NUM_VIEWS, "Interface blocks cannot have 'num_views' qualifier\n"},
        {CMPBEP_ESSL_LQ_LOCAL_SIZE, "Interface blocks cannot have local size qualifier\n"},
        {CMPBEP_ESSL_LQ_OFFSET, "Interface blocks cannot have 'offset' qualifier\n"},
        {CMPBEP_ESSL_LQ_YUV, "Interface blocks cannot have 'yuv' qualifier\n"},
    };
    // Blocks do not nest: a block start met while reading the members of another block ends the
    // declaration.
    if (context == CMPBEP_ESSL_DECL_BLOCK_MEMBER)
        return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001, "Embedded interface block declaration is not allowed\n");
    if (cmpbepp_bits(storage) > 1)
        return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001, "Multiple interface block qualifiers specified\n");
    for (const auto &r : refused)
        if (*mask & r.bits)
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001, r.message);

    if (local_bit) {
        // A local storage block takes its format from the local set. A name that belongs to images
        // alone is refused, while a shared name was turned into a local format above and passes.
        if (*mask & CMPBEP_ESSL_LQ_IMAGE_FORMAT)
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_S0060,
                                "Image format layout qualifiers are illegal for local storage blocks\n");
        if (*mask & CMPBEP_ESSL_LQ_LOCATION)
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_S0060, "Local storage blocks cannot have 'location' qualifier\n");
    } else {
        // The other blocks take no format at all, so a shared name is refused here as well,
        // whichever meaning it might have had.
        if (*mask & (CMPBEP_ESSL_LQ_LOCAL_FORMAT | CMPBEP_ESSL_LQ_IMAGE_FORMAT | CMPBEP_ESSL_LQ_SHARED_FORMAT))
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_S0060,
                                "Format qualifiers are illegal for this type of interface block\n");
        if (keyword == CMPBEP_ESSL_TOK_UNIFORM && (*mask & CMPBEP_ESSL_LQ_LOCATION))
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001, "Uniform blocks cannot have 'location' qualifier\n");
        if (keyword == CMPBEP_ESSL_TOK_IN || keyword == CMPBEP_ESSL_TOK_OUT) {
            // Input and output blocks depend on the shader io blocks extension. The message quotes
            // the keyword as written in the source, which is what the keyword text is passed in
            // for.
            if (!cmpbep_essl_extension_usable(parser->lang, CMPBEP_ESSL_EXT_OES_shader_io_blocks)) {
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                                  "Invalid qualifier '%.*s' for interface block\n", (int)keyword_text.length,
                                  keyword_text.text);
                return nullptr;
            }
            // Matrix order, packing and binding describe memory behind a uniform or storage block,
            // which an input or output block does not have.
            if (*mask & (CMPBEP_ESSL_LQ_MATRIX | CMPBEP_ESSL_LQ_PACKING | CMPBEP_ESSL_LQ_BINDING))
                return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001,
                                    "Uniform/buffer storage qualifiers are not allowed for input/output blocks\n");
            // The notice comes after the refusals for this kind of block, so a block turned down
            // by them is not announced as a use of the extension.
            cmpbep_essl_extension_notice(parser->lang, "Extension '%s' used, '%s' interface block declared\n",
                                         CMPBEP_ESSL_EXT_OES_shader_io_blocks,
                                         keyword == CMPBEP_ESSL_TOK_IN ? "in" : "out", nullptr, parser->position);
        }
        if (keyword == CMPBEP_ESSL_TOK_BUFFER && (*mask & CMPBEP_ESSL_LQ_LOCATION))
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001, "Storage blocks cannot have 'location' qualifier\n");
    }
    // Uniform and storage blocks take the parser's defaults for whatever the list left open.
    // Packing and matrix order are filled in separately: a block that names its packing but no
    // matrix order keeps the former and gets the default of the latter.
    if (keyword == CMPBEP_ESSL_TOK_UNIFORM || keyword == CMPBEP_ESSL_TOK_BUFFER) {
        // The default arrays hold the value for uniform blocks at 0 and for storage blocks at 1.
        const uint32_t which = keyword == CMPBEP_ESSL_TOK_BUFFER;
        if (!(*mask & CMPBEP_ESSL_LQ_PACKING))
            cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_PACKING, parser->default_packing[which]);
        if (!(*mask & CMPBEP_ESSL_LQ_MATRIX))
            cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR, parser->default_row_major[which]);
    }
    // The new type is a marker, not the block's type. Its being non-null tells the callers that a
    // block follows, with the keyword still waiting to be read.
    cmpbep_essl_type *unknown = cmpbep_essl_type_alloc(parser->arena);
    return unknown ? unknown : cmpbepp_oom(parser);
}

/* The checks when the qualifier list has ended, before the type. `read` is
 * the storage the list itself named. 1, or 0 after a report. */
static int cmpbepp_check_list(cmpbep_essl_parser *parser, uint32_t context, cmpbep_essl_layout *layout,
                              uint32_t mask, uint32_t read)
{
    // This set also contains storage the layout held before the list was read, such as that of the
    // enclosing block for a member. The parameter `read` covers just the keywords of this list.
    const uint32_t storage = cmpbep_essl_layout_storage(layout);
    // One field holds the auxiliary qualifier: 0 for none, 1 for centroid, 2 for patch and 3 for
    // sample. The message table further down is indexed by the same numbers.
    const uint32_t aux = cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_AUXILIARY);
    const uint32_t io = CMPBEP_ESSL_STORAGE_IN | CMPBEP_ESSL_STORAGE_OUT;
    const uint32_t interface = CMPBEP_ESSL_STORAGE_UNIFORM | io | CMPBEP_ESSL_STORAGE_BUFFER;
    // With this extension inout is accepted on declarations outside a parameter list, and it may
    // then carry layout qualifiers too.
    const int fetch_v2 = cmpbep_essl_extension_usable(parser->lang, CMPBEP_ESSL_EXT_QXR_shader_framebuffer_fetch_v2);
#define CMPBEPP_REFUSE(cond, code, message)                                                                           \
    do {                                                                                                               \
        if (cond) {                                                                                                    \
            cmpbep_log_report(parser->log, code, parser->position, "%s", message);                                     \
            return 0;                                                                                                  \
        }                                                                                                              \
    } while (0)
    const uint32_t L1 = CMPBEP_ESSL_LOG_L0001;

    if (context == CMPBEP_ESSL_DECL_PARAMETER) {
        /* Only const and the directions: attribute, varying and uniform
         * parameters are no better than shared or buffer ones. */
        CMPBEPP_REFUSE(storage & ~(CMPBEP_ESSL_STORAGE_CONST | io | CMPBEP_ESSL_STORAGE_INOUT), L1,
                       "Storage qualifier not allowed in parameter declaration\n");
        CMPBEPP_REFUSE(aux == 1, L1, "Qualifier 'centroid' not allowed in parameter declaration\n");
        CMPBEPP_REFUSE(cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_INVARIANT), L1,
                       "Qualifier 'invariant' not allowed in parameter declaration\n");
        CMPBEPP_REFUSE(aux == 2, L1, "Qualifier 'patch' not allowed in parameter declaration\n");
        CMPBEPP_REFUSE(aux == 3, L1, "Qualifier 'sample' not allowed in parameter declaration\n");
        // const is taken out before counting because it may stand beside a direction: `const in`
        // leaves one bit and passes, while `in out` written as two words leaves two and is
        // refused.
        CMPBEPP_REFUSE(cmpbepp_bits(storage & ~CMPBEP_ESSL_STORAGE_CONST) > 1, L1,
                       "Multiple variable qualifiers specified\n");
    } else {
        // Tests `read` and not the whole set, so what is refused is a direction written in this
        // list, not one that the layout already held.
        CMPBEPP_REFUSE(parser->lang->version <= CMPBEP_ESSL_VERSION_100 && (read & (io | CMPBEP_ESSL_STORAGE_INOUT)),
                       L1, "Storage qualifier not allowed in GLSL ES version 100\n");
        CMPBEPP_REFUSE((storage & CMPBEP_ESSL_STORAGE_INOUT) && !fetch_v2, L1,
                       "Parameter qualifier only allowed in parameter declarations\n");
        // Outside parameters const counts as well, so `const uniform` is refused with two bits.
        // For a block member the set starts from the block's storage: naming uniform again in a
        // uniform block still gives one bit, naming buffer there gives two.
        CMPBEPP_REFUSE(cmpbepp_bits(storage) > 1, L1, "Multiple variable qualifiers specified\n");
        /* Members start from their block's storage, which for a pixel
         * local storage block is its keyword's. */
        const uint32_t local_storage = CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN |
                                       CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT;
        // The count above does not catch a member whose single bit is of the wrong sort, such as
        // const, attribute or varying, so the kinds a member may have are listed here.
        CMPBEPP_REFUSE(context == CMPBEP_ESSL_DECL_BLOCK_MEMBER && (storage & ~(interface | local_storage)), L1,
                       "Illegal qualifier for an interface block member\n");
    }

    if (context == CMPBEP_ESSL_DECL_VARIABLE) {
        // A set parser->function means the declaration stands inside a function, where variables
        // that form the shader's interface are refused. const is not among them, so local
        // constants pass.
        if (parser->function) {
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_ATTRIBUTE, CMPBEP_ESSL_LOG_S0045,
                           "Attribute declared inside a function\n");
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_IN, CMPBEP_ESSL_LOG_S0045,
                           "Input variable declared inside a function\n");
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_UNIFORM, CMPBEP_ESSL_LOG_S0046,
                           "Uniform variable declared inside a function\n");
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_BUFFER, CMPBEP_ESSL_LOG_S0046,
                           "Buffer variable declared inside a function\n");
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_VARYING, CMPBEP_ESSL_LOG_S0047,
                           "Varying declared inside a function\n");
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_OUT, CMPBEP_ESSL_LOG_S0047,
                           "Output variable declared inside a function\n");
        } else {
            // In a variable declaration buffer is refused at global scope too. A storage block
            // does not get this far, because the list ends at its keyword before these checks run.
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_BUFFER, L1,
                           "Buffer variable declared outside buffer storage block\n");
        }
    }

    const uint32_t S60 = CMPBEP_ESSL_LOG_S0060;
    // From here on the layout names are checked that belong to a standalone `layout(...) in;` or
    // `layout(...) out;`. A list that has come to these checks is followed by a type, so they are
    // refused in every context.
    CMPBEPP_REFUSE(mask & CMPBEP_ESSL_LQ_EARLY_FRAGMENT_TESTS, S60,
                   "'early_fragment_tests' layout qualifier is only allowed for standalone interface qualifier 'in'\n");
    CMPBEPP_REFUSE(mask & CMPBEP_ESSL_LQ_LOCAL_SIZE, S60,
                   "Local size layout qualifier is only allowed in compute shader for standalone interface qualifier "
                   "'in'\n");
    CMPBEPP_REFUSE(mask & (CMPBEP_ESSL_LQ_TESS_PRIMITIVE | CMPBEP_ESSL_LQ_INPUT_PRIMITIVE |
                           CMPBEP_ESSL_LQ_OUTPUT_PRIMITIVE),
                   S60, "Primitive mode layout qualifiers are only allowed for standalone interface qualifier 'in'\n");
    CMPBEPP_REFUSE(mask & CMPBEP_ESSL_LQ_SPACING, S60,
                   "Vertex spacing layout qualifiers are only allowed for standalone interface qualifier 'in'\n");
    CMPBEPP_REFUSE(mask & CMPBEP_ESSL_LQ_ORDERING, S60,
                   "Ordering layout qualifiers are only allowed for standalone interface qualifier 'in'\n");
    CMPBEPP_REFUSE(mask & CMPBEP_ESSL_LQ_POINT_MODE, S60,
                   "'point_mode' layout qualifier is only allowed for standalone interface qualifier 'in'\n");
    CMPBEPP_REFUSE(mask & CMPBEP_ESSL_LQ_BLEND, S60,
                   "Blend support layout qualifier is only allowed for standalone interface qualifier 'out'\n");
    CMPBEPP_REFUSE(mask & CMPBEP_ESSL_LQ_NUM_VIEWS, S60,
                   "'num_views' layout qualifier is only allowed for standalone interface qualifier 'in'\n");

    // yuv must be the sole layout name, on an out variable, in a fragment shader. `layout(yuv,
    // location = 0) out` fails the last of the three tests because the location bit remains once
    // the yuv bit is removed.
    if (mask & CMPBEP_ESSL_LQ_YUV) {
        CMPBEPP_REFUSE(parser->stage->kind != CMPBEP_STAGE_FRAGMENT, L1,
                       "The 'yuv' layout qualifier can only be used in fragment shaders\n");
        CMPBEPP_REFUSE(!(storage & CMPBEP_ESSL_STORAGE_OUT), L1,
                       "Only 'out' variables can be qualified with the 'yuv' layout\n");
        CMPBEPP_REFUSE(mask & ~CMPBEP_ESSL_LQ_YUV, L1,
                       "'out' variables qualified with 'yuv' may not have multiple layout qualifiers\n");
    }

    CMPBEPP_REFUSE((mask & CMPBEP_ESSL_LQ_LOCATION) && (storage & CMPBEP_ESSL_STORAGE_BUFFER), L1,
                   "Unexpected location qualifier for storage buffer\n");
    // Matrix order, packing and binding concern uniform and buffer memory, so they are refused as
    // soon as the storage has in or out. This also holds for block members that take in or out
    // from their block.
    CMPBEPP_REFUSE((mask & (CMPBEP_ESSL_LQ_MATRIX | CMPBEP_ESSL_LQ_PACKING | CMPBEP_ESSL_LQ_BINDING)) &&
                       (storage & io),
                   L1, "Unexpected qualifier on input/output variable\n");

    if (context == CMPBEP_ESSL_DECL_STRUCT_MEMBER) {
        // Binding and the image formats are let through here because the type is not known yet.
        // cmpbepp_check_type later refuses them when the member is not of a fitting type.
        CMPBEPP_REFUSE(mask & ~(CMPBEP_ESSL_LQ_BINDING | CMPBEP_ESSL_LQ_IMAGE_FORMAT | CMPBEP_ESSL_LQ_SHARED_FORMAT),
                       L1, "Unexpected layout qualifier on struct member\n");
        // A member's layout is initialised afresh before its list is read, so a non-zero set can
        // come from that list alone.
        CMPBEPP_REFUSE(storage, L1, "Unexpected storage qualifier for struct member\n");
    } else if (context != CMPBEP_ESSL_DECL_BLOCK_MEMBER) {
        // For variables and parameters a layout list needs storage that takes part in an
        // interface: `layout(location = 0) vec4 v` has none and is refused. inout serves as such
        // storage when the framebuffer fetch extension is usable.
        CMPBEPP_REFUSE(mask && !(storage & interface) && !((storage & CMPBEP_ESSL_STORAGE_INOUT) && fetch_v2), L1,
                       "Unexpected layout qualifier on non-interface variable\n");
    }

    // Parameters with an auxiliary qualifier have been refused earlier, so this concerns the other
    // contexts. A block member passes when in or out comes from its block.
    if (aux && !(storage & io)) {
        // Indexed by the auxiliary value. Entry 0 is a filler, since the table is used for
        // non-zero values only; a further auxiliary qualifier needs a new entry.
        static const char *const messages[] = {
            nullptr,
            "'centroid' qualifier can be used only with 'in' and 'out' qualifiers\n",
            "'patch' qualifier can be used only with 'in' and 'out' qualifiers\n",
            "'sample' qualifier can be used only with 'in' and 'out' qualifiers\n",
        };
        CMPBEPP_REFUSE(1, L1, messages[aux]);
    }

    if (context == CMPBEP_ESSL_DECL_BLOCK_MEMBER) {
        // Packing and binding apply to a block as a whole and have no meaning on one of its
        // members.
        CMPBEPP_REFUSE(mask & (CMPBEP_ESSL_LQ_PACKING | CMPBEP_ESSL_LQ_BINDING), L1,
                       "Unexpected layout qualifier for an interface block member\n");
        // A member may have a location of its own in input and output blocks, but not in uniform,
        // storage or pixel local blocks.
        CMPBEPP_REFUSE((mask & CMPBEP_ESSL_LQ_LOCATION) && !(storage & io), L1,
                       "Unexpected 'location' qualifier for an interface block member\n");
        // Formats are refused for uniform, storage and io blocks one after the other. What remains
        // are members of pixel local storage blocks, whose storage matches none of the three
        // tests.
        if (mask & (CMPBEP_ESSL_LQ_LOCAL_FORMAT | CMPBEP_ESSL_LQ_IMAGE_FORMAT | CMPBEP_ESSL_LQ_SHARED_FORMAT)) {
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_UNIFORM, S60,
                           "Format qualifiers are not allowed for uniform block members\n");
            CMPBEPP_REFUSE(storage & CMPBEP_ESSL_STORAGE_BUFFER, S60,
                           "Format qualifiers are not allowed for storage block members\n");
            CMPBEPP_REFUSE(storage & io, S60, "Format qualifiers are not allowed for io block members\n");
        }
    }
#undef CMPBEPP_REFUSE
    return 1;
}

/* A struct being defined, and the member declaration of the enclosing
 * definition that waits for it as its type. Definitions nested in members
 * are read on a chain of these instead of by recursion, so that the
 * nesting the input may reach costs no stack. */
struct cmpbepp_struct_level {
    // The level whose member declaration waits for this definition, or null for the outermost
    // struct. Closing a level goes back along this link.
    cmpbepp_struct_level *outer;
    // The struct type under construction. cmpbepp_struct_close returns this same object and
    // declares it under the struct's name.
    cmpbep_essl_type *type;
    // Kept until the closing brace, since the struct is declared only then. For an anonymous
    // struct it is an empty text of length 0, which can still be printed in messages.
    cmpbep_essl_token_value name;
    // Collects the members read so far into the type. It stays valid while a nested definition is
    // read, so the outer list goes on where it stopped.
    cmpbep_essl_member_reader members;
    /* The member declaration being read: its qualifiers, kept while a
     * struct defined in it is read. */
    cmpbep_essl_layout layout;
    // The layout names of the same member declaration, kept next to the layout because both are
    // needed again when the nested struct closes and its type is checked.
    uint32_t mask;
};

/* `struct`, the optional name and `{`: a new level over `outer`, or null
 * after a report. */
static cmpbepp_struct_level *cmpbepp_struct_open(cmpbep_essl_parser *parser, uint32_t context,
                                                 cmpbepp_struct_level *outer)
{
    // For the outermost struct the context is that of the declaration it stands in; nested ones
    // are opened as struct members.
    if (context == CMPBEP_ESSL_DECL_BLOCK_MEMBER) {
        cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001, "Structure definition is not allowed inside an interface block\n");
        return nullptr;
    }
    // A non-zero count means that another definition is open. The error is reported but reading
    // goes on, so that the rest of the source is still checked.
    if (parser->struct_definition) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "Embedded structure definition is not allowed\n");
        // Ends the parse when the count has reached the limit. The caller raises the count after a
        // successful open, so with a limit of N the struct at depth N is still opened and the next
        // one is refused.
        if (parser->struct_definition >= CMPBEP_ESSL_NESTING_LIMIT) {
            cmpbep_essl_parser_report_nesting(parser);
            return nullptr;
        }
    }
    cmpbep_essl_parser_consume(parser); /* struct */
    cmpbep_essl_token_value name = {"", 0};
    if (cmpbep_essl_parser_peek(parser, &name) == CMPBEP_ESSL_TOK_IDENTIFIER) {
        cmpbep_essl_parser_consume(parser);
        // The result is not looked at: whatever the check finds about the name, the definition is
        // read on.
        cmpbep_essl_parser_check_name(parser, name.text, name.length);
    } else {
        // Peeking has stored the text of whatever token came instead of a name, normally the
        // brace. Without this reset the struct would be declared under that text.
        name = {"", 0};
    }
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_LBRACE))
        return nullptr;
    // The type and the level come from two different arenas, the level from the private one.
    // Neither is freed here, also when a later step fails.
    cmpbep_essl_type *type = cmpbep_essl_type_alloc(parser->arena);
    cmpbepp_struct_level *level =
        static_cast<cmpbepp_struct_level *>(cmpbep_pool_alloc(parser->private_arena, sizeof(cmpbepp_struct_level)));
    if (!type || !level) {
        cmpbepp_oom(parser);
        return nullptr;
    }
    type->kind = CMPBEP_ESSL_KIND_STRUCT;
    // In the type an anonymous struct has a null name, unlike the empty text kept in the level.
    type->name = name.length ? name.text : nullptr;
    type->name_length = name.length;
    level->outer = outer;
    level->type = type;
    level->name = name;
    // The reader is given the address of the type's member list, which the closing step tests to
    // find a struct without members. The level's layout and mask are still unset here; the
    // definition loop fills them before each member.
    if (!cmpbep_essl_member_reader_init(parser, &level->members, CMPBEP_ESSL_DECL_STRUCT_MEMBER, type, &type->members))
        return nullptr;
    return level;
}

/* The closing `}` of a level whose members are read: the struct type,
 * declared under its name; null after a report. */
static cmpbep_essl_type *cmpbepp_struct_close(cmpbep_essl_parser *parser, const cmpbepp_struct_level *level)
{
    cmpbep_essl_type *type = level->type;
    const cmpbep_essl_token_value &name = level->name;
    cmpbep_essl_parser_consume(parser); /* } */
    // An empty struct is an error, but the type is still declared and returned, so later uses of
    // the name do not cause further reports.
    if (!type->members)
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Struct '%.*s' has no members\n",
                          (int)name.length, name.text);
    // Done after the last member, because the nesting of the struct depends on the finished member
    // list.
    if (!cmpbep_essl_parser_set_member_nesting(parser, type))
        return nullptr;
    // An anonymous struct has nothing to declare; its type is reachable through the declaration it
    // stands in.
    if (!name.length)
        return type;
    // A clash in the same scope is an error and the earlier symbol stays in place. The new type is
    // returned all the same, so the declaration that uses it can be read to its end.
    if (cmpbep_symtab_lookup_local(parser->scope, name.text, (int32_t)name.length)) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0024, parser->position, "Symbol '%.*s' redeclared\n",
                          (int)name.length, name.text);
        return type;
    }
    // The current scope has just been found free of the name, so a hit here comes from an outer
    // scope. Hiding it is allowed and gives a warning.
    if (cmpbep_symtab_lookup(parser->scope, name.text, (int32_t)name.length))
        cmpbep_log_report_warning(parser->log, CMPBEP_ESSL_LOG_S0024, parser->position,
                                  "Symbol '%.*s' hides declaration in the outer scope\n", (int)name.length, name.text);
    // The scope is recorded just for structs that are really declared. As this happens after the
    // members are read, a struct's name does not yet refer to it inside its own body.
    type->scope = parser->scope;
    // The symbol points to the very type object that is returned. Changing that object later would
    // change the meaning of the name, which is why cmpbepp_finish_type copies it before adding
    // qualifiers.
    cmpbep_essl_symbol *symbol =
        cmpbep_essl_symbol_new_kind7(parser->private_arena, name.text, (int32_t)name.length, type, (int32_t)parser->position);
    if (!symbol || !cmpbep_symtab_insert(parser->scope, name.text, (int32_t)name.length, symbol))
        return cmpbepp_oom(parser);
    return type;
}

// Image types that read as floating point. An image kind found neither here nor in
// cmpbepp_int_image is treated as unsigned by cmpbepp_check_type, so a new image kind must be
// entered in the right list.
static int cmpbepp_float_image(uint32_t kind)
{
    switch (kind) {
    case CMPBEP_ESSL_KIND_IMAGE2D:
    case CMPBEP_ESSL_KIND_IMAGE2DARRAY:
    case CMPBEP_ESSL_KIND_IMAGE3D:
    case CMPBEP_ESSL_KIND_IMAGECUBE:
    case CMPBEP_ESSL_KIND_IMAGECUBEARRAY:
    case CMPBEP_ESSL_KIND_IMAGEBUFFER: return 1;
    default: return 0;
    }
}

// Image types that read as signed integers; see cmpbepp_float_image for what happens to kinds in
// neither list.
static int cmpbepp_int_image(uint32_t kind)
{
    switch (kind) {
    case CMPBEP_ESSL_KIND_IIMAGE2D:
    case CMPBEP_ESSL_KIND_IIMAGE2DARRAY:
    case CMPBEP_ESSL_KIND_IIMAGE3D:
    case CMPBEP_ESSL_KIND_IIMAGECUBE:
    case CMPBEP_ESSL_KIND_IIMAGECUBEARRAY:
    case CMPBEP_ESSL_KIND_IIMAGEBUFFER: return 1;
    default: return 0;
    }
}

/* The checks of the type against the qualifiers; 1, or 0 after a report. */
static int cmpbepp_check_type(cmpbep_essl_parser *parser, uint32_t context, const cmpbep_essl_layout *layout,
                              uint32_t mask, const cmpbep_essl_type *type)
{
    const uint32_t kind = type->kind;
    const int image = cmpbep_essl_kind_is_image(kind);
    const uint32_t S60 = CMPBEP_ESSL_LOG_S0060;
    // A format named twice is judged only now, because it matters for images and the type is
    // unknown while the layout list is read.
    if (image && parser->duplicate_image_format)
        return cmpbepp_refuse(parser, S60, "Duplicate image format qualifier\n");
    // Gives a shared format name its meaning from the type: an image format for images, a local
    // storage format otherwise. The mask is a copy, so the caller's stays as it was.
    if (mask & CMPBEP_ESSL_LQ_SHARED_FORMAT)
        mask = (mask & ~CMPBEP_ESSL_LQ_SHARED_FORMAT) | (image ? CMPBEP_ESSL_LQ_IMAGE_FORMAT : CMPBEP_ESSL_LQ_LOCAL_FORMAT);
    if (!image && (mask & CMPBEP_ESSL_LQ_IMAGE_FORMAT))
        return cmpbepp_refuse(parser, S60, "Image format qualifiers can't be used for non-image types\n");
    // For an image just location, binding and a format are accepted. Everything else left in the
    // mask is refused.
    if (image && (mask & ~(CMPBEP_ESSL_LQ_LOCATION | CMPBEP_ESSL_LQ_BINDING | CMPBEP_ESSL_LQ_IMAGE_FORMAT)))
        return cmpbepp_refuse(parser, S60, "Invalid layout qualifier for image type\n");
    // Reported without stopping, so the declaration still gets its type. A shared format on a
    // non-image type ends up here outside blocks, since it was turned into a local format above.
    if (context != CMPBEP_ESSL_DECL_BLOCK_MEMBER &&
        (mask & (CMPBEP_ESSL_LQ_MATRIX | CMPBEP_ESSL_LQ_PACKING | CMPBEP_ESSL_LQ_LOCAL_FORMAT)))
        cmpbep_log_report(parser->log, S60, parser->position,
                          "Interface block layout qualifiers can't be used for non-block declarations\n");

    const uint32_t precision = cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_PRECISION);
    if (precision && kind == CMPBEP_ESSL_KIND_BOOL)
        return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_S0028, "Boolean variable can't have a precision qualifier\n");
    // Naming no precision is accepted for atomic_uint, as the test needs a non-zero value. An
    // explicit lowp or mediump is refused.
    if (precision && precision != CMPBEP_ESSL_PRECISION_HIGHP && kind == CMPBEP_ESSL_KIND_ATOMIC_UINT)
        return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_S0028, "'atomic_uint' type requires 'highp' precision qualifier.\n");
    if (context == CMPBEP_ESSL_DECL_STRUCT_MEMBER && (mask & CMPBEP_ESSL_LQ_BINDING) &&
        !cmpbep_essl_kind_is_sampler(kind) && !image)
        return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_L0001,
                             "Inside structures, 'binding' qualifier can be used only for samplers and image "
                             "variables.\n");

    const uint32_t storage = cmpbep_essl_layout_storage(layout);
    // The rules on format and access apply to images in structs and to uniform image variables.
    // Image parameters are not held to them.
    if (image && (context == CMPBEP_ESSL_DECL_STRUCT_MEMBER ||
                  (context == CMPBEP_ESSL_DECL_VARIABLE && (storage & CMPBEP_ESSL_STORAGE_UNIFORM)))) {
        // The format numbers are grouped by component type: 1 to 6 for floating point, 7 to 10 for
        // signed, 11 and up for unsigned images; 0 means that none was named.
        const uint32_t format = cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_IMAGE_FORMAT);
        if (!format)
            return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_S0001, "Image must specify a format layout qualifier.\n");
        if (cmpbepp_float_image(kind)) {
            const int r8 = cmpbep_essl_extension_usable(parser->lang, CMPBEP_ESSL_EXT_QXR_internal_r8_layout);
            // Format 8, for example, is refused on image2D as greater than 6 and accepted on
            // iimage2D as lying within 7 to 10. Format 1 belongs to the floating-point group but
            // needs the r8 extension.
            if (format > 6 || (format == 1 && !r8))
                return cmpbepp_refuse(parser, S60, "Invalid format qualifier used with floating-point image type\n");
        } else if (cmpbepp_int_image(kind)) {
            if (format < 7 || format > 10)
                return cmpbepp_refuse(parser, S60, "Invalid format qualifier used with integer image type\n");
        } else if (format < 11) {
            return cmpbepp_refuse(parser, S60, "Invalid format qualifier used with unsigned integer image type\n");
        }
        const uint32_t memory = cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_MEMORY);
        // The bits in 0x30 stand for readonly and writeonly, and one of them must be set. Formats
        // 4, 9 and 13, one from each group, are exempt and may be both read and written without a
        // qualifier.
        if (!(memory & 0x30) && format != 4 && format != 9 && format != 13)
            return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_S0001,
                                 "Image has to be qualified as 'readonly', 'writeonly' or both.\n");
    }
    if ((mask & CMPBEP_ESSL_LQ_OFFSET) && kind != CMPBEP_ESSL_KIND_ATOMIC_UINT)
        return cmpbepp_refuse(parser, S60, "'offset' layout qualifier is only allowed for 'atomic_uint' type\n");
    return 1;
}

/* The qualifier list of a declaration up to its type, checked for order,
 * repetition and combination in its context; the names of its layout
 * lists go to *mask. 1, with *block set to the unknown type when an
 * interface block follows instead of a type; 0 after a report. */
static int cmpbepp_qualifier_list(cmpbep_essl_parser *parser, uint32_t context, cmpbep_essl_layout *layout,
                                  uint32_t *mask, cmpbep_essl_type **block)
{
    *block = nullptr;
    // Cleared at the start of each list, so a duplicate in one declaration does not affect the
    // next. Lists nested in a struct definition also clear it for the outer declaration, whose
    // type is then a struct and not an image.
    parser->duplicate_image_format = 0;
    const uint32_t version = parser->lang->version;
    uint32_t read = 0; /* storage named by this list */
    uint32_t last_category = 0;
    /* A block member starts from its block's qualifiers and may name them
     * again: only what this list names counts as given twice. */
    const int member = context == CMPBEP_ESSL_DECL_BLOCK_MEMBER;
    // One bit per token category, so the categories used here must be numbered below 32.
    uint32_t named = 0; /* categories named by this list */
    cmpbep_essl_token_value text;
    for (;;) {
        const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
        const uint32_t category = parser->token_table[kind].category;
        // The qualifier categories form one contiguous range of numbers, and the first token
        // outside it ends the list. A new category must lie between these two bounds.
        if (category < CMPBEP_ESSL_TOKCAT_INVARIANT || category > CMPBEP_ESSL_TOKCAT_MEMORY)
            break;
        // Before version 310 the category numbers may not fall, so their numbering is also the
        // required order of qualifiers. Equal categories pass, which lets `const in` through;
        // repetition is judged in the switch below.
        if (version < CMPBEP_ESSL_VERSION_310 && category < last_category)
            return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_L0001,
                                "Qualifiers specified in incorrect order or the qualifier is not allowed for the "
                                "specified type\n");
        last_category = category;

        // Tested before the keyword is consumed, because the block parser has to find it still
        // unread. Below version 300 there are no blocks, and the keyword is read as an ordinary
        // qualifier.
        if (category == CMPBEP_ESSL_TOKCAT_STORAGE && version >= CMPBEP_ESSL_VERSION_300 &&
            (cmpbepp_local_storage_bit(kind) || kind == CMPBEP_ESSL_TOK_UNIFORM || kind == CMPBEP_ESSL_TOK_BUFFER ||
             kind == CMPBEP_ESSL_TOK_IN || kind == CMPBEP_ESSL_TOK_OUT)) {
            cmpbep_essl_token_value next;
            const uint32_t next_kind = cmpbep_essl_parser_peek_second(parser, &next);
            // When a block follows, the list ends here. cmpbepp_check_list is skipped, as
            // cmpbepp_block_qualifiers has its own set of rules.
            if (cmpbepp_starts_block(parser, next_kind, next)) {
                cmpbep_essl_token_value keyword;
                cmpbep_essl_parser_peek(parser, &keyword);
                *block = cmpbepp_block_qualifiers(parser, context, layout, mask, kind, keyword);
                return *block != nullptr;
            }
        }

        int32_t value;
        // Reads the keyword and gives its value: the number to store in the layout field, or the
        // bit to add for storage and memory qualifiers.
        if (!cmpbep_essl_parse_qualifier_keyword(parser, &value))
            return 0;
        // Meaningful for block members only, whose layout already holds the qualifiers of the
        // block. In a block declared `flat out`, a member may say flat once more, but not twice.
        // Other contexts test the layout itself.
        const int repeated = member ? (named >> category) & 1 : 0;
        named |= 1u << category;
        switch (category) {
        case CMPBEP_ESSL_TOKCAT_INVARIANT:
            // A repeated invariant is reported and reading goes on, since setting the flag again
            // changes nothing. Using it inside a function ends the declaration.
            if (cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_INVARIANT))
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                                  "invariant qualifier specified twice\n");
            if (parser->function)
                return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_S0035, "All uses of invariant must be at global scope\n");
            cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_INVARIANT, 1);
            break;
        case CMPBEP_ESSL_TOKCAT_PRECISE:
            if (cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_PRECISE))
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                                  "precise qualifier specified twice\n");
            cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_PRECISE, 1);
            break;
        case CMPBEP_ESSL_TOKCAT_INTERPOLATION:
            // The field holds one interpolation mode, so two different modes in one list, such as
            // `flat smooth`, are refused just like the same one twice.
            if (member ? repeated : cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION))
                return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_L0001, "Interpolation qualifier specified twice\n");
            cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION, (uint32_t)value);
            break;
        case CMPBEP_ESSL_TOKCAT_LAYOUT:
            // Several layout lists may appear in one declaration. Their names add up in the same
            // mask, and the first step that fails ends the list.
            if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_LPAREN) ||
                !cmpbep_essl_parse_layout_qualifiers(parser, layout, mask) ||
                !cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_RPAREN))
                return 0;
            break;
        case CMPBEP_ESSL_TOKCAT_AUXILIARY:
            // centroid, patch and sample share one field, so `centroid sample` counts as a
            // repetition too.
            if (member ? repeated : cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_AUXILIARY))
                return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_L0001, "Storage qualifier specified twice\n");
            cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_AUXILIARY, (uint32_t)value);
            break;
        case CMPBEP_ESSL_TOKCAT_STORAGE: {
            // This test must come before the conversion to unsigned: a value of -1 would become
            // 0xFFFFFFFF and set every storage bit.
            if (value <= 0) {
                /* No storage qualifier here: a local-storage keyword that
                 * starts no block, or `attribute`/`varying` after 1.00. */
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                                  "Qualifier '%.*s' is not allowed here\n", (int)text.length, text.text);
                return 0;
            }
            const uint32_t bit = (uint32_t)value;
            uint32_t storage = cmpbep_essl_layout_storage(layout);
            // A block member is compared with what its own list named, so it may repeat the
            // storage of its block. Elsewhere the layout's whole set is compared.
            if ((member ? read : storage) & bit)
                return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_L0001, "Variable qualifier specified twice\n");
            // Category order alone does not catch this, because const and the directions are both
            // storage qualifiers. Before version 310 `const in` passes, while in `in const` the
            // set `read` already holds in and const is refused.
            if (context == CMPBEP_ESSL_DECL_PARAMETER && version < CMPBEP_ESSL_VERSION_310 &&
                bit == CMPBEP_ESSL_STORAGE_CONST && read)
                return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_L0001, "'const' qualifier must be specified first\n");
            // Both sets grow together: `read` records what this list named, and the layout also
            // keeps what was there before.
            read |= bit;
            cmpbep_essl_layout_set_storage(layout, storage | bit);
            break;
        }
        case CMPBEP_ESSL_TOKCAT_PRECISION:
            if (cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_PRECISION))
                return cmpbepp_refuse(parser, CMPBEP_ESSL_LOG_L0001, "Precision specified twice\n");
            cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_PRECISION, (uint32_t)value);
            break;
        default: /* memory qualifiers may repeat */
            // The bits are combined, not replaced, so `coherent readonly` keeps both and a
            // repeated qualifier has no effect.
            cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_MEMORY,
                                   cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_MEMORY) | (uint32_t)value);
            break;
        }
    }

    return cmpbepp_check_list(parser, context, layout, *mask, read);
}

/* A basic type or the name of a struct type; null after a report. */
static cmpbep_essl_type *cmpbepp_named_type(cmpbep_essl_parser *parser)
{
    cmpbep_essl_token_value text;
    // Looks at the token without consuming it, so that the chosen reader below starts on it. The
    // text is kept for the message when the type turns out to be unknown.
    const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    cmpbep_essl_type *type = cmpbep_essl_type_alloc(parser->arena);
    if (!type)
        return cmpbepp_oom(parser);
    // An identifier can only be the name of a struct here, and anything else is tried as a type
    // keyword. Both readers fill in the freshly allocated type, so it can be qualified later
    // without a copy.
    const int ok = kind == CMPBEP_ESSL_TOK_IDENTIFIER ? cmpbep_essl_parse_struct_type_name(parser, type)
                                                      : cmpbep_essl_parse_type_specifier(parser, type);
    if (!ok)
        return nullptr;
    if (type->kind == CMPBEP_ESSL_KIND_UNKNOWN) {
        /* A type keyword of an extension that is not usable. */
        cmpbep_essl_parser_consume(parser);
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Typename expected, found '%.*s'\n",
                          (int)text.length, text.text);
        return nullptr;
    }
    return type;
}

/* The declared type checked against the qualifiers and qualified by them,
 * with the array dimensions that may follow it; `defined` when it is a
 * struct definition's own type. Null after a report. */
static cmpbep_essl_type *cmpbepp_finish_type(cmpbep_essl_parser *parser, uint32_t context,
                                             cmpbep_essl_layout *layout, uint32_t mask, cmpbep_essl_type *type,
                                             int defined)
{
    // The checks come first, so nothing is changed in the type or the layout of a declaration that
    // is refused.
    if (!cmpbepp_check_type(parser, context, layout, mask, type))
        return nullptr;

    /* A struct definition's type is also its name's: qualify a copy. */
    const uint32_t memory = cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_MEMORY);
    // A const parameter becomes a read-only type below, which is a second reason, besides memory
    // qualifiers, to copy the type of a struct definition. Without either, the struct's own type
    // is returned and shared.
    const int read_only = context == CMPBEP_ESSL_DECL_PARAMETER &&
                          (cmpbep_essl_layout_storage(layout) & CMPBEP_ESSL_STORAGE_CONST);
    if (defined && (memory || read_only) && !(type = cmpbep_essl_type_copy(parser->arena, type)))
        return cmpbepp_oom(parser);
    // For parameters the storage bits are turned into a direction and then cleared. `const in
    // float x` ends with a read-only type, direction 1 and none of these bits left.
    if (context == CMPBEP_ESSL_DECL_PARAMETER) {
        uint32_t storage = cmpbep_essl_layout_storage(layout);
        if (storage & CMPBEP_ESSL_STORAGE_CONST)
            type->qualifiers[0] |= CMPBEP_ESSL_TYPE_READ_ONLY;
        // The direction is 3 for inout, 2 for out and 1 for in. A parameter that names no
        // direction also gets 1, as it is an input by default.
        const uint32_t direction = (storage & CMPBEP_ESSL_STORAGE_INOUT) ? 3 : (storage & CMPBEP_ESSL_STORAGE_OUT) ? 2 : 1;
        cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_DIRECTION, direction);
        storage &= ~(CMPBEP_ESSL_STORAGE_CONST | CMPBEP_ESSL_STORAGE_IN | CMPBEP_ESSL_STORAGE_OUT |
                     CMPBEP_ESSL_STORAGE_INOUT);
        cmpbep_essl_layout_set_storage(layout, storage);
    }
    // The memory bits share this byte with the read-only flag, so their values must fit into eight
    // bits.
    type->qualifiers[0] |= (uint8_t)memory;

    /* From 300 es on array dimensions may follow the type. */
    if (parser->lang->version >= CMPBEP_ESSL_VERSION_300 &&
        cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACKET)
        return cmpbep_essl_parse_array_dimensions(parser, type);
    return type;
}

/* A struct definition from `struct` on, with the definitions nested in its
 * members (each reported as embedded and read all the same). The struct
 * type, or null after a report. */
static cmpbep_essl_type *cmpbepp_struct_definition(cmpbep_essl_parser *parser, uint32_t context)
{
    // The count on entry, put back when the definition fails at whatever depth.
    const uint32_t entry = parser->struct_definition;
    cmpbepp_struct_level *level = cmpbepp_struct_open(parser, context, nullptr);
    // Raised after the open, because cmpbepp_struct_open takes a non-zero count to mean that an
    // enclosing definition exists.
    if (level)
        parser->struct_definition++;
    // Each turn closes the current level, opens a nested one or reads one member declaration. For
    // `struct A { struct B { int x; } b; }` the count goes 1, 2, 1, 0 and so returns to its value
    // on entry.
    while (level) {
        cmpbep_essl_type *type;
        if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_RBRACE) {
            // Lowered before the closing step, so the count again describes the enclosing level
            // while that level's member declaration is finished.
            parser->struct_definition--;
            if (!(type = cmpbepp_struct_close(parser, level)))
                break;
            // The outermost type is returned without qualifiers. They belong to the declaration
            // around it, and cmpbep_essl_parse_qualifiers applies them with its own layout and
            // context.
            if (!(level = level->outer))
                return type;
            /* The member declaration that defined it goes on with its type. */
            if (!(type = cmpbepp_finish_type(parser, CMPBEP_ESSL_DECL_STRUCT_MEMBER, &level->layout, level->mask,
                                             type, 1)) ||
                !cmpbep_essl_member_reader_names(parser, &level->members, type, &level->layout))
                break;
            continue;
        }

        /* The next member declaration: a definition as its type opens the
         * next level, any other type is read here. */
        cmpbep_essl_layout_init(&level->layout);
        // Reset together with the layout, so qualifiers of one member do not carry over to the
        // next.
        level->mask = 0;
        cmpbep_essl_type *block;
        if (!cmpbepp_qualifier_list(parser, CMPBEP_ESSL_DECL_STRUCT_MEMBER, &level->layout, &level->mask, &block))
            break;
        // Inside a struct, something like `uniform Name` with an undeclared name looks like a
        // block start. The list returns the marker for it, and it is refused here, since the
        // list's own check of member storage has not run.
        if (block) {
            cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001, "Unexpected storage qualifier for struct member\n");
            break;
        }
        if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_STRUCT) {
            // The current level becomes the outer one of the new level and keeps its layout and
            // mask until that level closes. If the open fails, level is null and the loop is left.
            if (!(level = cmpbepp_struct_open(parser, CMPBEP_ESSL_DECL_STRUCT_MEMBER, level)))
                break;
            parser->struct_definition++;
            continue;
        }
        // A member of an ordinary type is complete in one turn: its type is read, checked and
        // qualified, then the declared names are added to the level's members.
        if (!(type = cmpbepp_named_type(parser)) ||
            !(type = cmpbepp_finish_type(parser, CMPBEP_ESSL_DECL_STRUCT_MEMBER, &level->layout, level->mask, type,
                                         0)) ||
            !cmpbep_essl_member_reader_names(parser, &level->members, type, &level->layout))
            break;
    }
    // Failures at any depth come here. Restoring the count undoes all levels still open at once,
    // and their memory stays with the arenas.
    parser->struct_definition = entry;
    return nullptr;
}

// Reads a declaration up to its names. The caller must set up the layout first, for a block member
// with its block's qualifiers, and finds the result in it afterwards. The type returned is fully
// qualified; a type of unknown kind means that an interface block follows, with its keyword
// unread; null means that an error or lack of memory has been recorded.
cmpbep_essl_type *cmpbep_essl_parse_qualifiers(cmpbep_essl_parser *parser, uint32_t context,
                                               cmpbep_essl_layout *layout)
{
    uint32_t mask = 0;
    cmpbep_essl_type *block;
    if (!cmpbepp_qualifier_list(parser, context, layout, &mask, &block))
        return nullptr;
    // The marker is returned as it is. There is no type to check or qualify yet, and the layout
    // already has the block's defaults.
    if (block)
        return block;
    // Must be determined before the type is read, as the struct keyword is consumed then. It tells
    // cmpbepp_finish_type that the type object is shared with the struct's name.
    const int defined = cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_STRUCT;
    cmpbep_essl_type *type = defined ? cmpbepp_struct_definition(parser, context) : cmpbepp_named_type(parser);
    return type ? cmpbepp_finish_type(parser, context, layout, mask, type, defined) : nullptr;
}
