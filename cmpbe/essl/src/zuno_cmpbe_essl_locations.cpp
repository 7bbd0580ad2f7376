/* Interface location checks after the checker: the locations of input and
 * output block members, and the render-target slots of a fragment
 * shader's outputs, which its yuv output and its written local storage
 * block compete for.
 *
 * Location masks are 64 bits wide and a member's location count saturates
 * at 64: a member covering more than 32 locations still overlaps every
 * member after it that it covers. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

// Checks declared locations for one shader stage, with cmpbep_essl_check_interface_locations as
// the entry. It first walks the stage's interface blocks; for a fragment shader,
// cmpbepp_fragment_outputs then runs two passes over the outputs. The first lets a written local
// storage block take slot 0, the second claims slots for regular outputs through
// cmpbep_essl_record_output_location. The slot kind and holder tables in the checker carry state
// between those calls, and nothing here clears them. A check returns 0 to stop after logging the
// reason. The slot count, 8 with the extension usable and 4 otherwise, also bounds the index into
// those tables.
uint32_t cmpbep_essl_max_fragment_outputs(const cmpbep_essl_lang_context *lang)
{
    return cmpbep_essl_extension_usable(lang, CMPBEP_ESSL_EXT_QXR_increased_rt) ? 8 : 4;
}

static int cmpbepp_is_block(const cmpbep_essl_symbol *symbol)
{
    // Arrays are peeled first, so an array of blocks counts as a block just like a single one. A
    // symbol with no type yields 0.
    const cmpbep_essl_type *inner = cmpbep_essl_strip_arrays(symbol->type);
    return inner && inner->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
}

/* Locations a type occupies (scalars and vectors 1, matrices a column
 * each), saturating at 64. */
static uint64_t cmpbepp_location_count(const cmpbep_essl_type *type)
{
    if (!type)
        return 0;
    uint64_t n = 0;
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_STRUCT:
    case CMPBEP_ESSL_KIND_INTERFACE_BLOCK:
        // The sum stops growing once it reaches 64. Each member adds at most 64, so n stays below
        // 128 here and the clamp at the end brings it down to 64.
        for (const cmpbep_essl_member *m = type->members; m && n < 64; m = m->next)
            n += cmpbepp_location_count(m->type);
        break;
    case CMPBEP_ESSL_KIND_ARRAY:
    // The recursion multiplies the levels: an array of 3 four-column matrices gives 3 * (4 * 1) =
    // 12. The widening cast comes before the product, and the element's count is already clamped
    // to 64.
    case CMPBEP_ESSL_KIND_MATRIX: n = (uint64_t)type->count * cmpbepp_location_count(type->element); break;
    case CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY:
        n = (uint64_t)cmpbep_essl_array_size(type) * cmpbepp_location_count(type->element);
        break;
    default: n = 1; break;
    }
    return n > 64 ? 64 : n;
}

/* The locations l .. l + n - 1 as bits, cut at 64. */
static uint64_t cmpbepp_location_mask(uint64_t location, uint64_t count)
{
    // Shifting a 64-bit value by 64 or more is undefined, so a start past the mask has to leave
    // here with no bits.
    if (location >= 64 || !count)
        return 0;
    // A count of 64 gets its own case because 1ull << 64 is undefined. For location 3 and count 2
    // the bits are 0x3, shifted to 0x18, which is locations 3 and 4.
    const uint64_t bits = count >= 64 ? ~0ull : (1ull << count) - 1;
    return bits << location;
}

static uint32_t cmpbepp_highest_bit64(uint64_t value)
{
    // Counts how often the value can be halved before it is gone: 0x18 gives 4. Zero gives 0 as
    // well, so the result only means something for a non-zero value.
    uint32_t bit = 0;
    while (value >>= 1)
        bit++;
    return bit;
}

static int cmpbepp_report_maximum(cmpbep_essl_checker *checker, uint32_t position, uint64_t location, uint32_t limit)
{
    // The limit is exclusive and the message shows the largest accepted value, hence limit - 1.
    // The location is capped because it is 64 bits wide and printed with %d.
    cmpbep_log_report(checker->log, cmpbep_essl_log_s(59), position,
                      "Invalid layout qualifier ('location = %d', maximum allowed value is %d)'\n",
                      location > INT32_MAX ? INT32_MAX : (int)location, (int)limit - 1);
    return 0;
}

// The symbol must have a block type, possibly inside arrays, since its members are read without a
// null test; the caller filters with cmpbepp_is_block. Every message carries the position of the
// block's symbol, not of the member concerned. A block without members passes.
int cmpbep_essl_check_block_locations(cmpbep_essl_checker *checker, const cmpbep_essl_symbol *symbol, uint32_t limit)
{
    const cmpbep_essl_type *block = cmpbep_essl_strip_arrays(symbol->type);
    const uint32_t position = (uint32_t)symbol->position;
    const cmpbep_essl_member *first = block->members;
    if (!first)
        return 1;
    const uint64_t unset = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    const int block_located = symbol->layout.location != unset;
    // With no location on the block, the first member decides for the rest: if it has none, no
    // later member may have one, and there is nothing to compare.
    if (!block_located && first->layout.location == unset) {
        for (const cmpbep_essl_member *m = first->next; m; m = m->next)
            if (m->layout.location != unset) {
                cmpbep_log_report(checker->log, cmpbep_essl_log_s(60), position,
                                  "Location must not be specified for any of the member because the first member "
                                  "does not have a location specified.\n");
                return 0;
            }
        return 1;
    }
    uint64_t used = 0;
    // Holds the next location for a member without its own. In a block at location 2, a
    // three-column matrix takes 2 to 4 and the following vector gets 5. A member with its own
    // location moves the count too: after a vector at 7, the next one defaults to 8.
    uint64_t running = block_located ? symbol->layout.location : 0;
    for (const cmpbep_essl_member *m = first; m; m = m->next) {
        uint64_t location = m->layout.location;
        if (location == unset) {
            // Counting on is possible only from a location on the block itself. Without one, the
            // first member is known to have a location here, so each of the others needs one too.
            if (!block_located) {
                cmpbep_log_report(checker->log, cmpbep_essl_log_s(60), position,
                                  "Location must be specified for all members because the first member has a "
                                  "location specified.\n");
                return 0;
            }
            location = running;
        }
        // Applies to counted locations as well as written ones. With limit 15, a block at 14
        // holding a three-column matrix and then a vector fails on the vector, whose location
        // comes out as 17.
        if (location >= limit)
            return cmpbepp_report_maximum(checker, position, location, limit);
        const uint64_t count = cmpbepp_location_count(m->type);
        const uint64_t mask = cmpbepp_location_mask(location, count);
        // The location named in the message is the highest one shared: a member at 3 and 4 over an
        // earlier one at 2 to 4 reports 4.
        if (mask & used)
            cmpbep_log_report(checker->log, cmpbep_essl_log_s(59), position,
                              "Invalid layout qualifier ('location = %u' specified earlier in the block).'\n",
                              cmpbepp_highest_bit64(mask & used));
        used |= mask;
        running = location + count;
    }
    return 1;
}

/* ---- Fragment outputs ------------------------------------------------------------------------------ */

static int cmpbepp_is_local_storage(const cmpbep_essl_symbol *symbol)
{
    const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
    return (storage & (CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT)) != 0;
}

/* Written by the shader: the variable, or for a block without instance
 * name any of its members' variables. */
static int cmpbepp_is_assigned(const cmpbep_essl_checker *checker, const cmpbep_essl_symbol *symbol)
{
    if (cmpbep_essl_symbol_assigned(symbol))
        return 1;
    const cmpbep_essl_type *block = cmpbep_essl_strip_arrays(symbol->type);
    // Members of a block without instance name are visible as globals of their own, so a write may
    // be recorded on them and not on the block. With an instance name, the test of the symbol
    // itself is final.
    if (!block || block->kind != CMPBEP_ESSL_KIND_INTERFACE_BLOCK || block->instance_name || !checker->global_scope)
        return 0;
    for (const cmpbep_essl_member *m = block->members; m; m = m->next) {
        const cmpbep_essl_symbol *member = static_cast<const cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup_local(checker->global_scope, m->name, (int32_t)m->name_length));
        // The lookup goes by name and may return the symbol passed in, which has already been
        // tested.
        if (member && member != symbol && cmpbep_essl_symbol_assigned(member))
            return 1;
    }
    return 0;
}

static int cmpbepp_report_both_written(cmpbep_essl_checker *checker, const cmpbep_essl_symbol *output,
                                       const char *name, uint32_t name_length, const cmpbep_essl_symbol *block)
{
    cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_L0001, (uint32_t)output->position,
                      "It is an error to write to the regular output variable '%.*s' and the local storage block '%s'\n",
                      (int)name_length, name, block->name);
    return 0;
}

static int cmpbepp_report_multiple(cmpbep_essl_checker *checker, const cmpbep_essl_symbol *output)
{
    cmpbep_log_report(checker->log, cmpbep_essl_log_s(60), (uint32_t)output->position,
                      "Multiple output variables defined. Location must be specified for all outputs.\n");
    return 0;
}

// Claims one slot for one output or one element of it, and returns 1 if the output may stand, even
// when it takes no slot. The kind tells whether the location was written in the shader or assumed
// to be 0.
int cmpbep_essl_record_output_location(cmpbep_essl_checker *checker, const cmpbep_essl_symbol *output,
                                       const char *name, uint32_t name_length, uint64_t location, uint32_t kind)
{
    const uint32_t maximum = cmpbep_essl_max_fragment_outputs(checker->lang);
    const uint32_t position = (uint32_t)output->position;
    // Has to come first, because the location indexes the slot tables below.
    if (location >= maximum) {
        cmpbep_log_report(checker->log, cmpbep_essl_log_s(59), position,
                          "Invalid layout qualifier ('location = %d', maximum allowed value is %d) for variable '%.*s'\n",
                          location > INT32_MAX ? INT32_MAX : (int)location, (int)maximum - 1, (int)name_length, name);
        return 0;
    }
    const int assigned = cmpbepp_is_assigned(checker, output);
    if (checker->output_slot_kind[location] != CMPBEP_ESSL_SLOT_FREE) {
        const cmpbep_essl_symbol *holder = checker->output_slot_holder[location];
        /* An output never written does not compete with the local
         * storage block for its slot. */
        if (cmpbepp_is_local_storage(holder))
            return assigned ? cmpbepp_report_both_written(checker, output, name, name_length, holder) : 1;
        // If either side merely defaulted to 0, the clash comes from a missing location, so the
        // message asks for locations instead of naming a duplicate.
        if (checker->output_slot_kind[location] == CMPBEP_ESSL_SLOT_IMPLICIT || kind == CMPBEP_ESSL_SLOT_IMPLICIT)
            return cmpbepp_report_multiple(checker, output);
        cmpbep_log_report(checker->log, cmpbep_essl_log_s(59), position,
                          "Invalid layout qualifier ('location = %d') for variable '%.*s'. Same location value was "
                          "used earlier\n",
                          (int)location, (int)name_length, name);
        return 0;
    }
    // A local storage block is entered in slot 0 alone but competes with outputs at every
    // location. An output at location 2 finds its own slot free and is still caught here.
    const cmpbep_essl_symbol *slot0 = checker->output_slot_holder[0];
    if (checker->output_slot_kind[0] != CMPBEP_ESSL_SLOT_FREE && slot0 && cmpbepp_is_local_storage(slot0))
        return assigned ? cmpbepp_report_both_written(checker, output, name, name_length, slot0) : 1;
    // Outputs with an internal name pass the checks above but leave the slot free for others.
    if (cmpbep_essl_name_is_internal(output))
        return 1;
    checker->output_slot_kind[location] = (uint8_t)kind;
    checker->output_slot_holder[location] = output;
    return 1;
}

/* Checks the fragment shader's outputs against the render-target slots. */
static int cmpbepp_fragment_outputs(cmpbep_essl_checker *checker)
{
    const uint32_t count = cmpbep_ptrset_count(&checker->outputs);
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &checker->outputs);
    while (const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(cmpbep_ptrset_iter_next(&it))) {
        const uint32_t storage = cmpbep_essl_layout_storage(&s->layout);
        if (storage == CMPBEP_ESSL_STORAGE_OUT && cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_YUV)) {
            // The count covers the whole output set, local storage blocks included. A single yuv
            // output or an array of one passes; an array of two is refused even when it is the
            // only output.
            if (count < 2 && !(s->type->kind == CMPBEP_ESSL_KIND_ARRAY && s->type->count >= 2)) {
                checker->layout->yuv_output = 1;
                continue;
            }
            cmpbep_log_report(checker->log, cmpbep_essl_log_s(60), (uint32_t)s->position,
                              "Illegal to declare multiple fragment outputs when using the 'yuv' layout qualifier.\n");
            return 0;
        }
        if (cmpbepp_is_local_storage(s)) {
            if (cmpbepp_is_assigned(checker, s)) {
                // The claim must be in place before the second pass, whose outputs look for it in
                // slot 0. An unwritten block claims nothing, so regular outputs are then recorded
                // as usual.
                checker->output_slot_kind[0] = CMPBEP_ESSL_SLOT_EXPLICIT;
                checker->output_slot_holder[0] = s;
            }
            break;
        }
    }
    const uint32_t maximum = cmpbep_essl_max_fragment_outputs(checker->lang);
    cmpbep_ptrset_iter_init(&it, &checker->outputs);
    while (cmpbep_essl_symbol *s = static_cast<cmpbep_essl_symbol *>(cmpbep_ptrset_iter_next(&it))) {
        const uint32_t storage = cmpbep_essl_layout_storage(&s->layout);
        if (storage != CMPBEP_ESSL_STORAGE_OUT && storage != CMPBEP_ESSL_STORAGE_INOUT)
            continue;
        // Remembered before the location is replaced by 0, since an assumed 0 and a written 0 are
        // judged differently.
        const int unset = s->layout.location == CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
        const uint64_t location = unset ? 0 : s->layout.location;
        const uint32_t kind = unset ? CMPBEP_ESSL_SLOT_IMPLICIT : CMPBEP_ESSL_SLOT_EXPLICIT;
        const uint32_t name_length = (uint32_t)s->name_length;
        if (cmpbepp_is_block(s)) {
            // Members without a location of their own claim no slot.
            for (const cmpbep_essl_member *m = cmpbep_essl_strip_arrays(s->type)->members; m; m = m->next)
                if (m->layout.location != CMPBEP_ESSL_LAYOUT_UNSET_SLOT &&
                    !cmpbep_essl_record_output_location(checker, s, m->name, m->name_length, m->layout.location, kind))
                    return 0;
        } else if (s->type->kind == CMPBEP_ESSL_KIND_ARRAY) {
            /* Past the slots every element fails at once: stop there. */
            for (uint64_t i = 0; i < s->type->count; ++i)
                if (!cmpbep_essl_record_output_location(checker, s, s->name, name_length, location + i, kind))
                    return 0;
        } else if (!cmpbep_essl_record_output_location(checker, s, s->name, name_length, location, kind)) {
            return 0;
        }
        // A lone output needs no location, even as an array that fills several slots with the
        // implicit kind.
        if (count > 1) {
            uint32_t explicit_slots = 0, implicit_slots = 0;
            for (uint32_t i = 0; i < maximum; ++i) {
                explicit_slots += checker->output_slot_kind[i] == CMPBEP_ESSL_SLOT_EXPLICIT;
                implicit_slots += checker->output_slot_kind[i] == CMPBEP_ESSL_SLOT_IMPLICIT;
            }
            // Catches mixes that never meet in one slot: an output without location takes slot 0
            // and another declares location 1, giving one implicit and one explicit slot. Two
            // implicit slots arise from an array without location.
            if (implicit_slots >= 2 || (implicit_slots == 1 && explicit_slots))
                return cmpbepp_report_multiple(checker, s);
        }
        // Stored on the symbol once its checks have passed, so later readers find 0 in place of
        // the unset marker.
        if (unset)
            s->layout.location = 0;
    }
    return 1;
}

int cmpbep_essl_check_interface_locations(cmpbep_essl_checker *checker)
{
    const uint32_t stage = checker->stage->kind;
    if (stage == CMPBEP_STAGE_COMPUTE)
        return 1;
    const int fragment = stage == CMPBEP_STAGE_FRAGMENT;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, fragment ? &checker->inputs : &checker->outputs);
    // Fragment shaders have their input blocks checked, other stages their output blocks. The
    // highest start accepted for a member is 14 for fragment inputs and 15 for the other stages'
    // outputs.
    while (const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(cmpbep_ptrset_iter_next(&it)))
        if (cmpbepp_is_block(s) && !cmpbep_essl_check_block_locations(checker, s, fragment ? 15 : 16))
            return 0;
    return fragment ? cmpbepp_fragment_outputs(checker) : 1;
}
