/* Checks of the instructions that describe the module rather than a function
 * body: names, extensions, the memory model, entry points, execution modes,
 * capabilities, types and variables. */
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_priv.h"

/* ---- Capabilities ------------------------------------------------------ */

void spirv_capability_set(SpirvParser *parser, uint32_t capability)
{
    // One bit per capability in 64-bit words: 4433 lands in word 69, bit 17. Numbers from 8192 up
    // are dropped silently, as the array has no room for them.
    if (capability < 8192)
        parser->capabilities[capability / 64] |= 1ull << (capability % 64);
}

bool spirv_capability_test(const SpirvParser *parser, uint32_t capability)
{
    // The range test must come first, since it keeps the index inside the array. A number too
    // large to be stored reads as not set.
    return capability < 8192 && (parser->capabilities[capability / 64] >> (capability % 64)) & 1;
}

/* The capability each one directly implies (the grammar's dependencies);
 * adding follows the chain. */
static uint32_t spirvp_implied_capability(uint32_t capability)
{
    // Each capability has at most one parent here, and the links must stay free of cycles, because
    // spirv_capability_add walks them until the end marker.
    switch (capability) {
    case 1:
        return 0; /* Shader: Matrix */
    case 2: case 3: case 21: case 25: case 27: case 28: case 29: case 30: case 31: case 32: case 33: case 35:
    case 37: case 40: case 41: case 42: case 43: case 45: case 46: case 48: case 49: case 50: case 51: case 52:
    case 53: case 55: case 56: case 4439: case 4441:
        return 1; /* Shader */
    case 23:
        return 3; /* Tessellation */
    case 24: case 54:
        return 2; /* Geometry */
    case 34:
        return 45; /* SampledCubeArray */
    case 36:
        return 37; /* SampledRect */
    case 44:
        return 43; /* Sampled1D */
    case 47:
        return 46; /* SampledBuffer */
    case 7: case 8: case 13: case 17: case 19: case 20: case 39:
        return 6; /* Kernel */
    case 9:
        return 8; /* Float16Buffer */
    case 14: case 15:
        return 13; /* ImageBasic */
    case 12:
        return 11; /* Int64 */
    case 38:
        return 4; /* Addresses */
    case 4434:
        return 4433; /* StorageBuffer16BitAccess */
    default:
        // The end marker cannot be 0, because 0 is itself a capability (Matrix).
        return UINT32_MAX;
    }
}

void spirv_capability_add(SpirvParser *parser, uint32_t capability)
{
    // Adding 24 sets 24, 2, 1 and 0 in turn; adding 9 sets 9, 8 and 6. Tests can therefore ask for
    // a parent without knowing which child was declared.
    for (uint32_t c = capability; c != UINT32_MAX; c = spirvp_implied_capability(c))
        spirv_capability_set(parser, c);
}

// Selects the declared capabilities that get recorded. One outside the list can still become set
// as the parent of a listed one, as 6 does through 7.
static bool spirvp_capability_recorded(uint32_t c)
{
    return c <= 5 || c == 7 || c == 8 || c == 9 || c == 13 || c == 14 || c == 15 || c == 22 || c == 24 ||
           c == 25 || (c >= 28 && c <= 31) || c == 34 || c == 35 || c == 40 || (c >= 42 && c <= 53) || c == 55 ||
           c == 56 || c == 4427 || (c >= 4433 && c <= 4437) || c == 4439 || c == 4441;
}

int spirv_handle_capability(SpirvParser *parser, const uint32_t *operands)
{
    if (spirvp_capability_recorded(operands[0]))
        spirv_capability_add(parser, operands[0]);
    // A capability that is not recorded is no error, so the module goes on parsing.
    return 1;
}

/* ---- Entry points and execution modes ---------------------------------- */

bool spirv_stage_of_execution_model(const SpirvParser *parser, uint32_t model, uint32_t *stage)
{
    (void)parser;
    // Indexed by execution model. Models 5 and 6 both map to stage 4, so the stage alone does not
    // tell them apart, and the entry point's model is kept as well.
    static const uint32_t stages[7] = { 1, 5, 6, 7, 2, 4, 4 };
    // An unknown model leaves *stage unwritten, so callers must test the result before using it.
    if (model > 6)
        return false;
    *stage = stages[model];
    return true;
}

// The position of each model bit equals the execution model's number, which lets
// spirv_execution_mode_check shift a mask by entry_model. The composite masks are built from those
// bits.
enum : uint32_t {
    // Stands for no capability needed; 0 would not do, since it is a real capability number.
    CMPBEP_CAP_NONE = UINT32_MAX,
    CMPBEP_MODELS_ANY = 0,
    CMPBEP_M_VERTEX = 1u << 0,
    CMPBEP_M_TESS_CONTROL = 1u << 1,
    CMPBEP_M_TESS_EVAL = 1u << 2,
    CMPBEP_M_GEOMETRY = 1u << 3,
    CMPBEP_M_FRAGMENT = 1u << 4,
    CMPBEP_M_GL_COMPUTE = 1u << 5,
    CMPBEP_M_KERNEL = 1u << 6,
    CMPBEP_M_TESS = CMPBEP_M_TESS_CONTROL | CMPBEP_M_TESS_EVAL,
};

// What one execution mode demands. The capability test and the model test are independent, and
// both must pass.
struct spirvp_mode_rule {
    uint32_t capability;
    // A second capability that satisfies the rule just as well, for modes shared by geometry and
    // tessellation; CMPBEP_CAP_NONE when there is no such choice.
    uint32_t alternative;
    uint32_t models; /* bit per execution model; 0 = any */
};

/* Execution modes 0..31; larger modes carry no requirement here. */
static const spirvp_mode_rule spirvp_mode_rules[32] = {
    { 2, CMPBEP_CAP_NONE, CMPBEP_M_GEOMETRY },                                /* 0 Invocations */
    { 3, CMPBEP_CAP_NONE, CMPBEP_M_TESS },                                    /* 1 SpacingEqual */
    { 3, CMPBEP_CAP_NONE, CMPBEP_M_TESS },                                    /* 2 SpacingFractionalEven */
    { 3, CMPBEP_CAP_NONE, CMPBEP_M_TESS },                                    /* 3 SpacingFractionalOdd */
    { 3, CMPBEP_CAP_NONE, CMPBEP_M_TESS },                                    /* 4 VertexOrderCw */
    { 3, CMPBEP_CAP_NONE, CMPBEP_M_TESS },                                    /* 5 VertexOrderCcw */
    { 1, CMPBEP_CAP_NONE, CMPBEP_M_FRAGMENT },                                /* 6 PixelCenterInteger */
    { 1, CMPBEP_CAP_NONE, CMPBEP_M_FRAGMENT },                                /* 7 OriginUpperLeft */
    { 1, CMPBEP_CAP_NONE, CMPBEP_M_FRAGMENT },                                /* 8 OriginLowerLeft */
    { 1, CMPBEP_CAP_NONE, CMPBEP_M_FRAGMENT },                                /* 9 EarlyFragmentTests */
    { 3, CMPBEP_CAP_NONE, CMPBEP_M_TESS },                                    /* 10 PointMode */
    { 53, CMPBEP_CAP_NONE, CMPBEP_MODELS_ANY },                               /* 11 Xfb */
    { 1, CMPBEP_CAP_NONE, CMPBEP_M_FRAGMENT },                                /* 12 DepthReplacing */
    { CMPBEP_CAP_NONE, CMPBEP_CAP_NONE, CMPBEP_MODELS_ANY },                  /* 13 */
    { 1, CMPBEP_CAP_NONE, CMPBEP_M_FRAGMENT },                                /* 14 DepthGreater */
    { 1, CMPBEP_CAP_NONE, CMPBEP_M_FRAGMENT },                                /* 15 DepthLess */
    { 1, CMPBEP_CAP_NONE, CMPBEP_M_FRAGMENT },                                /* 16 DepthUnchanged */
    { CMPBEP_CAP_NONE, CMPBEP_CAP_NONE, CMPBEP_M_GL_COMPUTE | CMPBEP_M_KERNEL }, /* 17 LocalSize */
    { 6, CMPBEP_CAP_NONE, CMPBEP_M_KERNEL },                                  /* 18 LocalSizeHint */
    { 2, CMPBEP_CAP_NONE, CMPBEP_M_GEOMETRY },                                /* 19 InputPoints */
    { 2, CMPBEP_CAP_NONE, CMPBEP_M_GEOMETRY },                                /* 20 InputLines */
    { 2, CMPBEP_CAP_NONE, CMPBEP_M_GEOMETRY },                                /* 21 InputLinesAdjacency */
    { 2, 3, CMPBEP_M_TESS | CMPBEP_M_GEOMETRY },                              /* 22 Triangles */
    { 2, CMPBEP_CAP_NONE, CMPBEP_M_GEOMETRY },                                /* 23 InputTrianglesAdjacency */
    { 3, CMPBEP_CAP_NONE, CMPBEP_M_TESS },                                    /* 24 Quads */
    { 3, CMPBEP_CAP_NONE, CMPBEP_M_TESS },                                    /* 25 Isolines */
    { 2, 3, CMPBEP_M_TESS | CMPBEP_M_GEOMETRY },                              /* 26 OutputVertices */
    { 2, CMPBEP_CAP_NONE, CMPBEP_M_GEOMETRY },                                /* 27 OutputPoints */
    { 2, CMPBEP_CAP_NONE, CMPBEP_M_GEOMETRY },                                /* 28 OutputLineStrip */
    { 2, CMPBEP_CAP_NONE, CMPBEP_M_GEOMETRY },                                /* 29 OutputTriangleStrip */
    { 6, CMPBEP_CAP_NONE, CMPBEP_M_KERNEL },                                  /* 30 VecTypeHint */
    { 6, CMPBEP_CAP_NONE, CMPBEP_M_KERNEL },                                  /* 31 ContractionOff */
};

// Checks a mode against the capabilities and the entry model recorded so far, so the capabilities
// and the entry point must have been handled before.
bool spirv_execution_mode_check(SpirvParser *parser, uint32_t mode)
{
    // Keeps the index inside the 32-entry table; larger modes pass unchecked.
    if (mode >= 32)
        return true;
    const spirvp_mode_rule &rule = spirvp_mode_rules[mode];
    // Mode 22 (Triangles) in a module with Tessellation but not Geometry fails the test for 2,
    // then passes through its alternative 3.
    if (rule.capability != CMPBEP_CAP_NONE && !spirv_capability_test(parser, rule.capability) &&
        (rule.alternative == CMPBEP_CAP_NONE || !spirv_capability_test(parser, rule.alternative)))
        return spirvp_fail(parser, "Required capability not set for execution mode '%u'.\n", mode);
    // The model mask for Triangles is 14, so model 2 passes (14 >> 2 is odd) and model 4 fails.
    // The bound on entry_model is needed because shifting a 32-bit value by 32 or more is
    // undefined.
    if (rule.models && !(parser->entry_model < 32 && (rule.models >> parser->entry_model) & 1))
        return spirvp_fail(parser, "Required execution model not set for execution mode '%u'.\n", mode);
    return true;
}

int spirv_handle_execution_mode(SpirvParser *parser, const uint32_t *operands)
{
    // Modes of other entry points are ignored, as are those met before an entry point was chosen,
    // while entry_function is still 0.
    if (operands[0] != parser->entry_function || parser->entry_function == 0)
        return 1;
    if (!spirv_execution_mode_check(parser, operands[1]))
        return 0;
    // The callback receives the full operand list, including the function id, and its result
    // decides whether parsing goes on.
    return parser->on_execution_mode(operands);
}

// Operands are the execution model, the function id, the name as a packed string and then the
// interface ids. Several entry points may be declared; the one matching the requested stage and
// name is chosen.
int spirv_handle_entry_point(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t model = operands[0];
    uint32_t stage = 0;
    if (!spirv_stage_of_execution_model(parser, model, &stage))
        return spirvp_fail(parser, "Unrecognized execution model '%d'\n", (int)model);
    uint32_t function = operands[1];
    if (!spirvp_check_bound(parser, function))
        return 0;
    uint32_t name_words = 0;
    const char *name = spirvp_string(parser, operands, 2, &name_words);
    if (!name)
        return 0;
    // An entry point that was not asked for is no error: its function is marked to be skipped.
    // With no requested name, that happens to every entry point.
    if (stage != parser->stage || !parser->entry_name || strcmp(name, parser->entry_name) != 0) {
        parser->ids[function].skip = 1;
        return 1;
    }
    // Nonzero means an earlier declaration already matched, so the choice would be ambiguous.
    if (parser->entry_function != 0)
        return spirvp_fail(parser, "Two entry points with the same name and execution model declared\n");
    parser->entry_function = function;
    parser->entry_model = model;
    // The pointer leads into the instruction's own words, so these must outlive its use. With 7
    // operands and the name "main", which fills two words with its terminator, 3 interface ids
    // remain.
    parser->interface_ids = operands + 2 + name_words;
    parser->interface_count = parser->operand_count - 2 - name_words;
    return 1;
}

/* ---- Names, extensions, memory model ----------------------------------- */

int spirv_handle_name(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t id = operands[0];
    if (!spirvp_check_bound(parser, id))
        return 0;
    const char *name = spirvp_string(parser, operands, 1, nullptr);
    if (!name)
        return 0;
    cmpbe_spirv_id *rec = &parser->ids[id];
    // A second name is refused rather than replacing the first.
    if (rec->name)
        return spirvp_fail(parser, "Op id %d already has a name (%s)\n", (int)id, rec->name);
    rec->name = name;
    return 1;
}

// Makes room for count members in the two parallel arrays of names and decorations. member_slots
// is the number in use and member_capacity the number allocated; slots do not shrink. Callers must
// have checked count against CMPBE_SPIRV_MAX_MEMBERS.
bool spirv_grow_member_arrays(SpirvParser *parser, uint32_t struct_id, uint32_t count)
{
    cmpbe_spirv_id *rec = &parser->ids[struct_id];
    if (count <= rec->member_slots)
        return true;
    if (count > rec->member_capacity) {
        /* Grown geometrically: members named or decorated one by one in
         * ascending order must not cost quadratic memory. */
        uint32_t capacity = rec->member_capacity * 2;
        // Capacity 4 and count 5 give 8; capacity 4 and count 20 give 20, and the first member of
        // an empty record gives 1.
        if (capacity < count)
            capacity = count;
        // Doubling may overshoot the limit. Clamping still leaves room for count because callers
        // keep count within the same limit.
        if (capacity > CMPBE_SPIRV_MAX_MEMBERS)
            capacity = CMPBE_SPIRV_MAX_MEMBERS;
        const char **names = (const char **)cmpbep_pool_alloc(parser->parse_pool, (uint64_t)capacity * sizeof *names);
        cmpbe_spirv_decoration_set *sets = (cmpbe_spirv_decoration_set *)cmpbep_pool_alloc(
            parser->parse_pool, (uint64_t)capacity * sizeof *sets);
        // The record is changed after both allocations succeeded, so a failure leaves the old
        // arrays in place.
        if (!names || !sets)
            return false;
        // Only the slots in use are copied. The rest are not written here, while
        // spirv_handle_member_name takes a null name as unnamed, so the code counts on zeroed pool
        // memory.
        if (rec->member_slots) {
            memcpy(names, rec->value.member_names, rec->member_slots * sizeof *names);
            memcpy(sets, rec->member_decorations, rec->member_slots * sizeof *sets);
        }
        rec->value.member_names = names;
        rec->member_decorations = sets;
        rec->member_capacity = capacity;
    }
    // The cast loses nothing as long as the caller has checked the member count.
    rec->member_slots = (uint16_t)count;
    return true;
}

/* Member indices are kept in 16 bits: one past the last must still fit. */
bool spirvp_check_member_count(SpirvParser *parser, uint32_t count)
{
    if (count <= CMPBE_SPIRV_MAX_MEMBERS)
        return true;
    return spirvp_fail(parser, "Structure with %u members is too large\n", count);
}

// Operands are the structure id, the member index and the name. Names usually come before the
// structure's type, so the arrays may be created here, ahead of spirv_handle_type.
int spirv_handle_member_name(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t id = operands[0];
    if (!spirvp_check_bound(parser, id))
        return 0;
    const char *name = spirvp_string(parser, operands, 2, nullptr);
    uint32_t index = operands[1];
    // An index of UINT32_MAX plus one would wrap to 0 and pass the check, so indices at or above
    // the limit are replaced by a count that is sure to fail.
    if (!name || !spirvp_check_member_count(parser, index >= CMPBE_SPIRV_MAX_MEMBERS ? UINT32_MAX : index + 1))
        return 0;
    // Growing to index + 1 lets members be named in any order; the slots in between stay unnamed
    // until their own instruction arrives.
    if (!spirv_grow_member_arrays(parser, id, index + 1))
        return spirv_report_out_of_memory(parser);
    cmpbe_spirv_id *rec = &parser->ids[id];
    if (rec->value.member_names[index])
        return spirvp_fail(parser, "Op id %d already has already a named member (%s)\n", (int)id,
                           rec->value.member_names[index]);
    rec->value.member_names[index] = name;
    return 1;
}

int spirv_handle_extension(SpirvParser *parser, const uint32_t *operands)
{
    const char *name = spirvp_string(parser, operands, 0, nullptr);
    if (!name)
        return 0;
    // The callback decides which extensions are accepted; a refusal ends parsing with an error.
    if (!parser->on_extension(name))
        return spirvp_fail(parser, "Extension '%s' not supported\n", name);
    return 1;
}

int spirv_handle_ext_inst_import(SpirvParser *parser, const uint32_t *operands)
{
    const char *name = spirvp_string(parser, operands, 1, nullptr);
    if (!name)
        return 0;
    // The callback gets the result id along with the name, so it can tie the set to the id that
    // later extended instructions refer to.
    if (!parser->on_ext_inst_import(operands[0], name))
        return spirvp_fail(parser, "Extended set '%s' not recognized\n", name);
    return 1;
}

// Operand 2 is the id of the imported set and operand 3 the number of the instruction within it.
int spirv_handle_ext_inst(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t set = operands[2];
    if (!spirvp_check_bound(parser, set))
        return 0;
    const cmpbe_spirv_id *rec = &parser->ids[set];
    // This must come before value.ext_inst is read, because for a structure the same value field
    // carries member names instead of a handler.
    if (rec->opcode != CMPBEP_SPV_OP_EXT_INST_IMPORT)
        return spirvp_fail(parser, "Extended instruction set id %u is not an OpExtInstImport\n", set);
    // A set without a handler and a handler that refuses the instruction end in the same message.
    // The set's name is printed from the import record, where it follows the result id.
    if (!rec->value.ext_inst || !rec->value.ext_inst(parser, operands, parser->operand_count))
        return spirvp_fail(parser, "%s: Extended instruction '%d' not recognized\n",
                           (const char *)(rec->operands + 1), (int)operands[3]);
    return 1;
}

int spirv_handle_memory_model(SpirvParser *parser, const uint32_t *operands)
{
    if (parser->memory_model != 0)
        return spirvp_fail(parser, "Addressing model already specified\n");
    // Operand 0, the addressing model, is not kept.
    parser->memory_model = operands[1];
    return 1;
}

/* ---- Types and variables ----------------------------------------------- */

int spirv_handle_type(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t id = operands[0];
    // The opcode is read from the id's record, not from the operands, so the record must be filled
    // in before this call.
    if (parser->ids[id].opcode == CMPBEP_SPV_OP_TYPE_STRUCT) {
        // Operand 0 is the structure's own id and the rest are member types: 4 operands mean 3
        // members.
        uint32_t members = parser->operand_count - 1;
        if (!spirvp_check_member_count(parser, members))
            return 0;
        // Gives undecorated and unnamed members a slot too. If names or decorations have already
        // grown the arrays far enough, this changes nothing.
        if (!spirv_grow_member_arrays(parser, id, members))
            return spirv_report_out_of_memory(parser);
    }
    return parser->on_type(id);
}

// Sorts storage classes into four kinds: 0 for uniform data and push constants, 1 for storage
// buffers, 2 for inputs and 3 for the rest.
uint32_t spirv_storage_class_kind(uint32_t storage_class, const cmpbe_spirv_decoration_set *block_decorations)
{
    switch (storage_class) {
    case 1:
        return 2;
    case 2:
        // The older way to declare a storage buffer is class Uniform with BufferBlock on the
        // structure, so that pairing gives the same kind as class 12. Without decorations the
        // result is 0.
        return block_decorations && (block_decorations->flags >> CMPBEP_SPV_DEC_BUFFER_BLOCK) & 1 ? 1 : 0;
    case 9:
        return 0;
    case 12:
        return 1;
    default:
        return 3;
    }
}

/* The record of a type id named by another record, bound-checked. */
static const cmpbe_spirv_id *spirvp_type_record(SpirvParser *parser, uint32_t id)
{
    return spirvp_check_bound(parser, id) ? &parser->ids[id] : nullptr;
}

static int spirvp_check_uniform_variable(SpirvParser *parser, uint32_t type, uint32_t variable)
{
    const cmpbe_spirv_id *t = spirvp_type_record(parser, type);
    if (!t)
        return 0;
    if (t->opcode != CMPBEP_SPV_OP_TYPE_POINTER)
        return spirvp_fail(parser, "The type of an OpVariable (id %u) has to be OpTypePointer\n", type);
    // A pointer type's operands are its own id, the storage class and the type pointed to.
    uint32_t pointee = t->operands[2];
    const cmpbe_spirv_id *b = spirvp_type_record(parser, pointee);
    if (!b)
        return 0;
    /* Arrays of blocks are looked through. Element types come before their
     * array in a module, which also ends the walk on a cyclic one. */
    while (b->opcode == CMPBEP_SPV_OP_TYPE_ARRAY) {
        const cmpbe_spirv_id *e = spirvp_type_record(parser, b->operands[1]);
        if (!e)
            return 0;
        // Operands point into the module's words, so comparing addresses compares positions. An
        // element without operands has no definition yet. Leaving the loop here is not an error in
        // itself: the decoration tests below then apply to the array.
        if (!e->operands || e->operands >= b->operands)
            break;
        b = e;
    }
    // The two decorations exclude each other and exactly one is required, hence the two separate
    // failures below.
    uint64_t flags = b->decorations.flags;
    bool block = (flags >> CMPBEP_SPV_DEC_BLOCK) & 1, buffer_block = (flags >> CMPBEP_SPV_DEC_BUFFER_BLOCK) & 1;
    if (!block && !buffer_block)
        return spirvp_fail(parser,
                           "The struct with id '%u' pointed to by the 'Uniform' pointer '%u' must be decorated "
                           "with either 'Block' or 'BufferBlock'\n",
                           pointee, type);
    if (block && buffer_block)
        return spirvp_fail(parser, "The struct with id '%u' is decorated with both 'Block' and 'BufferBlock'\n",
                           pointee);
    const cmpbe_spirv_decoration_set *v = &parser->ids[variable].decorations;
    // A missing binding or set gives a warning, not a failure, so the variable is still passed on.
    if (!spirv_decorations_has(v, CMPBEP_SPV_DEC_BINDING) || !spirv_decorations_has(v, CMPBEP_SPV_DEC_DESCRIPTOR_SET))
        spirvp_warn(parser, "Expected Binding and DescriptorSet decoration for variables in storage class 'Uniform'\n");
    return 1;
}

// Called when an input or output has no Location. It fails on a malformed type, while a missing
// BuiltIn merely warns.
static int spirvp_check_interface_variable(SpirvParser *parser, uint32_t type, uint32_t variable)
{
    // Indexed without a bound check because spirv_handle_variable has already made one.
    const cmpbe_spirv_id *t = &parser->ids[type];
    if (t->opcode != CMPBEP_SPV_OP_TYPE_POINTER)
        return spirvp_fail(parser, "The type of an OpVariable (id %u) has to be OpTypePointer\n", type);
    const cmpbe_spirv_id *p = spirvp_type_record(parser, t->operands[2]);
    if (!p)
        return 0;
    // Looks through one array level, as with per-vertex arrays of blocks. An array of anything but
    // a structure stays as it is, and the test below then finds no block.
    if (p->opcode == CMPBEP_SPV_OP_TYPE_ARRAY) {
        const cmpbe_spirv_id *e = spirvp_type_record(parser, p->operands[1]);
        if (!e)
            return 0;
        if (e->opcode == CMPBEP_SPV_OP_TYPE_STRUCT)
            p = e;
    }
    // The first member stands for the whole block. The slot count is tested first, since an empty
    // structure has no member decorations to read.
    bool builtin_block = p->opcode == CMPBEP_SPV_OP_TYPE_STRUCT && p->member_slots > 0 &&
                         spirv_decorations_has(&p->member_decorations[0], CMPBEP_SPV_DEC_BUILTIN);
    if (!spirv_decorations_has(&parser->ids[variable].decorations, CMPBEP_SPV_DEC_BUILTIN) && !builtin_block)
        spirvp_warn(parser, "The Variable (id %u) is an Input/Output, but has no location and is not a BuiltIn\n",
                    variable);
    return 1;
}

int spirv_handle_variable(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t type = operands[0], variable = operands[1], storage = operands[2];
    if (storage == 10)
        return spirvp_fail(parser, "Atomic counters not supported\n");
    // The uniform check bounds the type id itself, which is why the explicit check appears only in
    // the other branch.
    if (storage == 2) {
        if (!spirvp_check_uniform_variable(parser, type, variable))
            return 0;
    } else {
        if (!spirvp_check_bound(parser, type))
            return 0;
        if (parser->ids[type].opcode == CMPBEP_SPV_OP_TYPE_VOID)
            return spirvp_fail(parser, "Void cannot be a variable type\n");
        // Inputs count in any stage, outputs in all but stage 2, which is the fragment stage. An
        // interface variable with a Location needs no further check.
        bool interface = storage == 1 || (storage == 3 && parser->stage != 2);
        if (interface && !spirv_decorations_has(&parser->ids[variable].decorations, CMPBEP_SPV_DEC_LOCATION) &&
            !spirvp_check_interface_variable(parser, type, variable))
            return 0;
    }
    // Reached once the checks have passed. The callback takes the variable before the type, the
    // reverse of the operand order.
    return parser->on_variable(variable, type, storage);
}
