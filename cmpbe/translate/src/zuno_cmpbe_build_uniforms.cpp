/* Reads of the side data the driver hands a shader: built-in uniforms,
 * the 32-byte entries of the shader resource table, and the storage-buffer
 * descriptors in whichever layout the hardware and options choose. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* Resource-table entry fields by byte offset. */
enum : uint32_t {
    // The entry index is multiplied by this size. Some fields below share an offset because the
    // same bytes are read differently for different uses. The loaders do not check the entry's
    // kind, so the caller must pick the one that suits the entry.
    SRT_ENTRY_BYTES = 32,
    SRT_KIND = 3,
    SRT_BUFFER_SIZE = 4,
    SRT_SIZE_X = 4,
    SRT_SIZE_Y = 6,
    SRT_BUFFER_ADDRESS = 8,
    SRT_GENERIC = 8,
    // Read as 16 bits, of which the low four hold the level count minus one.
    SRT_LEVELS = 10,
    // Read as 16 bits, of which the top three hold the base-2 logarithm of the sample count.
    SRT_SAMPLES = 12,
    SRT_SIZE_LAST = 24,
    SRT_SIZE_Z = 28,
};

/* The space of buffer addresses the descriptors hold. */
constexpr uint32_t buffer_space = CMPBEP_AS_GLOBAL;

cmpbe_type int_type(uint32_t size_code, uint32_t lanes = 1)
{
    return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, size_code, lanes);
}

cmpbe_type i32() { return int_type(CMPBEP_SIZE_CODE_32); }

cmpbep_node *const_i32(cmpbep_shader *shader, cmpbep_block *block, int64_t value)
{
    return cmpbep_node_new_const_int(shader, block, value, 1, CMPBEP_SIZE_CODE_32);
}

/* The value of integer kind, at least 32 bits wide: a non-integer is
 * reinterpreted at its own width, a narrower one zero-extended. */
cmpbep_node *to_index(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value)
{
    if (!value)
        return nullptr;
    // The kind is changed first and the width second, so the bits of a narrow non-integer survive
    // before they are widened. Zero-extension keeps a large index positive: 16-bit 0xFFFF becomes
    // 65535.
    if (cmpbep_type_kind(value->type) != CMPBEP_TYPE_KIND_INT)
        value = cmpbep_node_new_op1(shader, block, CMPBE_OP_BITCAST,
                                    cmpbep_type_with_kind(value->type, CMPBEP_TYPE_KIND_INT), value);
    if (value && cmpbep_type_element_size_code(value->type) < CMPBEP_SIZE_CODE_32)
        value = cmpbep_node_new_op1(shader, block, CMPBE_OP_ZEXT,
                                    cmpbep_type_with_element_size(value->type, CMPBEP_SIZE_CODE_32), value);
    return value;
}

/* LD_UNIFORM of `type` at byte `offset` of entry `entry` of table `table`. */
cmpbep_node *srt_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry, cmpbep_node *table,
                      uint32_t offset, cmpbe_type type)
{
    // In this mode the caller's table is ignored and table 0 is used, so even a null table is
    // accepted.
    if (cmpbep_shader_get_options(shader)->essl_on_spirv)
        table = const_i32(shader, block, 0);
    if (table && cmpbep_type_element_size_code(table->type) < CMPBEP_SIZE_CODE_32)
        table = cmpbep_node_new_op1(shader, block, CMPBE_OP_ZEXT,
                                    cmpbep_type_with_element_size(table->type, CMPBEP_SIZE_CODE_32), table);
    entry = to_index(shader, block, entry);
    cmpbep_node *stride = const_i32(shader, block, SRT_ENTRY_BYTES);
    // The byte address is entry * 32 + offset: entry 3 with offset 8 gives 104. The arithmetic is
    // in 32 bits, which is why the entry went through to_index first.
    cmpbep_node *scaled = entry && stride ? cmpbep_node_new_op2(shader, block, CMPBE_OP_MUL, i32(), entry, stride)
                                          : nullptr;
    cmpbep_node *field = const_i32(shader, block, offset);
    cmpbep_node *address =
        scaled && field ? cmpbep_node_new_op2(shader, block, CMPBE_OP_ADD, i32(), scaled, field) : nullptr;
    cmpbep_node *base = table ? cmpbep_node_new_op1(shader, block, CMPBE_OP_KTN_METADATA_OF, i32(), table) : nullptr;
    // Failures of the steps above are gathered here, so callers see either the finished load or
    // null.
    if (!address || !base)
        return nullptr;
    return cmpbep_node_new_op2(shader, block, CMPBE_OP_LD_UNIFORM, type, base, address);
}

/* op(value, constant of value's width). */
cmpbep_node *with_constant(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbep_node *value,
                           int64_t constant)
{
    // Passing null through lets calls be nested, as the level count does with its AND and ADD.
    if (!value)
        return nullptr;
    // The constant has a single lane, so `value` should be a scalar. Taking the value's width
    // keeps 8-bit and 16-bit fields in their own type.
    cmpbep_node *c =
        cmpbep_node_new_const_int(shader, block, constant, 1, cmpbep_type_element_size_code(value->type));
    return c ? cmpbep_node_new_op2(shader, block, op, value->type, value, c) : nullptr;
}

/* The image size vector with elements of the result's width. */
cmpbep_node *image_size(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry, cmpbep_node *table,
                        cmpbe_type type, uint32_t dimensions, int last_lane)
{
    const uint32_t lanes = cmpbep_type_vector_size(type);
    // A single-lane result is the X size alone; `dimensions` and `last_lane` play no part.
    if (lanes <= 1)
        return srt_load(shader, block, entry, table, SRT_SIZE_X, type);
    const cmpbe_type scalar = cmpbep_type_with_vector_size(type, 1);
    // Offset 0 can mark an empty lane because no size field lies at byte 0.
    uint32_t offsets[4] = {SRT_SIZE_X, 0, 0, 0}; /* 0: no source, the lane reads 0 */
    if (dimensions > 1)
        offsets[1] = SRT_SIZE_Y;
    if (dimensions > 2)
        offsets[2] = SRT_SIZE_Z;
    // Comes after the dimension checks so that it wins over them. Three lanes with two dimensions
    // give offsets {4, 6, 24}; two lanes with two dimensions give {4, 24}, the Y size being
    // replaced. Without last_lane, the first case gives {4, 6, 0} and its third lane reads 0.
    if (last_lane && lanes <= 4)
        offsets[lanes - 1] = SRT_SIZE_LAST;
    cmpbep_node *parts[4] = {};
    uint64_t pattern = 0;
    for (uint32_t i = 0; i < lanes && i < 4; ++i) {
        cmpbep_node *value = offsets[i] ? srt_load(shader, block, entry, table, offsets[i], scalar)
                                        : cmpbep_node_new_const_splat_typed(shader, block, scalar, 0);
        if (!value)
            return nullptr;
        /* Lane i of the result takes lane 0 of the scalar; the rest empty. */
        uint64_t select = ~0ull;
        // Clearing byte i makes it name lane 0 of the scalar, while 0xFF leaves a lane empty. For
        // i = 1 the low four bytes of the selector are 0xFFFF00FF.
        select &= ~(0xffull << (8 * i));
        parts[i] = cmpbep_node_new_swizzle(shader, block, type, select, ~0ull, value);
        if (!parts[i])
            return nullptr;
        // Byte i names parts[i] as the source of lane i, so three lanes build up 0x020100.
        pattern |= (uint64_t)i << (8 * i);
    }
    return cmpbep_node_new_vector_combine(shader, block, type, pattern, 0, lanes < 4 ? lanes : 4, parts);
}

/* The table operand of a buffer's resource-table entry, or null where the
 * source language has none. */
cmpbep_node *buffer_table(cmpbep_shader *shader, cmpbep_block *block, cmpbep_symbol *buffer)
{
    // The buffer's metadata is not needed on this path; it is read just for SPIR-V sources below.
    // A language that is neither gets null, which callers must treat as a failure.
    if (shader->source_language == CMPBEP_BACKEND_GLES || cmpbep_shader_get_options(shader)->essl_on_spirv)
        return cmpbep_shader_select_constant(shader, block, 3, nullptr);
    if (shader->source_language != CMPBEP_BACKEND_SPIRV)
        return nullptr;
    return const_i32(shader, block, cmpbep_meta_get_int(buffer->metadata, "srt_index"));
}

// Looks at lane 0 alone, which is enough for a scalar index. A null index answers 0, and so does
// an index whose value is not a constant.
int is_zero_constant(const cmpbep_node *index)
{
    if (!index || index->op != CMPBE_OP_CONSTANT)
        return 0;
    return cmpbep_node_const_lane_bits(index, 0) == 0;
}

} // namespace

/* ---- Built-in uniforms ------------------------------------------------------------------------------- */

cmpbep_node *cmpbep_essl2ir_load_builtin_uniform(cmpbep_shader *shader, cmpbep_block *block, uint32_t id,
                                                 cmpbep_node *offset, cmpbe_type type)
{
    cmpbep_symbol *s = cmpbep_module_get_builtin(shader, id);
    if (!s)
        return nullptr;
    cmpbep_node *base =
        cmpbep_node_new_buffer_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, s->kind), s);
    cmpbep_node *at = cmpbep_node_new_offset_of(shader, block, i32(), s);
    // The table index is recorded on the symbol as part of building the load, and a failure to
    // record it fails the whole load.
    if (!base || !at || !cmpbep_meta_set_int_default(s->metadata, "srt_index", 4))
        return nullptr;
    // An optional byte offset added to the uniform's own position; null means the start. A narrow
    // offset is sign-extended, unlike an entry index, so 16-bit 0xFFFC means -4 and not 65532.
    if (offset) {
        if (cmpbep_type_element_size_code(offset->type) < CMPBEP_SIZE_CODE_32)
            offset = cmpbep_node_new_op1(shader, block, CMPBE_OP_SEXT,
                                         cmpbep_type_with_element_size(offset->type, CMPBEP_SIZE_CODE_32), offset);
        at = offset ? cmpbep_node_new_op2(shader, block, CMPBE_OP_ADD, i32(), at, offset) : nullptr;
        if (!at)
            return nullptr;
    }
    return cmpbep_node_new_op2(shader, block, CMPBE_OP_LD_UNIFORM, type, base, at);
}

// Makes the descriptor set number of a SPIR-V symbol its resource-table index, the value
// buffer_table later reads back. Returns the result of the metadata write.
int cmpbep_spirv_set_srt_index(cmpbep_symbol *symbol)
{
    return cmpbep_meta_set_int_default(symbol->metadata, "srt_index",
                                       cmpbep_meta_get_int(symbol->metadata, "spirv.descriptor_set"));
}

/* ---- Resource-table entries ------------------------------------------------------------------------------ */

cmpbep_node *cmpbep_build_srt_entry_kind(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                         cmpbep_node *table)
{
    // The kind is the top two bits of the byte, so the result is 0 to 3: a byte of 0xC5 gives 3.
    // It stays an 8-bit value.
    return with_constant(shader, block, CMPBE_OP_LSHR,
                         srt_load(shader, block, entry, table, SRT_KIND, int_type(CMPBEP_SIZE_CODE_8)), 6);
}

cmpbep_node *cmpbep_build_srt_buffer_size(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                          cmpbep_node *table)
{
    return srt_load(shader, block, entry, table, SRT_BUFFER_SIZE, i32());
}

// Loads a 64-bit pointer from byte 8 of the entry; the byte size read by the function above lies
// before it, at byte 4.
cmpbep_node *cmpbep_build_srt_buffer_address(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                             cmpbep_node *table)
{
    return srt_load(shader, block, entry, table, SRT_BUFFER_ADDRESS,
                    cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, buffer_space));
}

// Reads the same byte 8 as the buffer address, but in whatever type the caller asks for.
cmpbep_node *cmpbep_build_builtin_uniform_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                               cmpbep_node *table, cmpbe_type type)
{
    return srt_load(shader, block, entry, table, SRT_GENERIC, type);
}

cmpbep_node *cmpbep_build_srt_level_count(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                          cmpbep_node *table)
{
    cmpbep_node *word = srt_load(shader, block, entry, table, SRT_LEVELS, int_type(CMPBEP_SIZE_CODE_16));
    // The stored number is one less than the count, so four bits cover 1 to 16 levels: a low
    // nibble of 11 means 12 levels.
    return with_constant(shader, block, CMPBE_OP_ADD, with_constant(shader, block, CMPBE_OP_AND, word, 15), 1);
}

cmpbep_node *cmpbep_build_srt_sample_count(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                           cmpbep_node *table)
{
    cmpbep_node *word = srt_load(shader, block, entry, table, SRT_SAMPLES, int_type(CMPBEP_SIZE_CODE_16));
    // Leaves the three top bits, 0 to 7. A word of 0x4000 gives 2, and 1 << 2 is 4 samples; the
    // largest possible result is 128.
    cmpbep_node *log2 = with_constant(shader, block, CMPBE_OP_LSHR, word, 13);
    // Made 16 bits wide to match the shift count, whose type is also the type of the result.
    cmpbep_node *one = cmpbep_node_new_const_int(shader, block, 1, 1, CMPBEP_SIZE_CODE_16);
    return log2 && one ? cmpbep_node_new_op2(shader, block, CMPBE_OP_SHL, log2->type, one, log2) : nullptr;
}

cmpbep_node *cmpbep_build_srt_image_size(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                         cmpbep_node *table, cmpbe_type type, uint32_t dimensions, int last_lane)
{
    return image_size(shader, block, entry, table, type, dimensions, last_lane);
}

// Returns 32-bit sizes while reading the entry's fields as 16-bit values. Other element widths go
// straight to image_size.
cmpbep_node *cmpbep_build_srt_image_size_wide(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                              cmpbep_node *table, cmpbe_type type, uint32_t dimensions,
                                              int last_lane)
{
    if (cmpbep_type_element_size_code(type) != CMPBEP_SIZE_CODE_32)
        return image_size(shader, block, entry, table, type, dimensions, last_lane);
    // X lies at byte 4 and Y at byte 6, so each must be read as 16 bits: a 32-bit read at byte 4
    // would take in Y as well. Zero-extension then keeps a size of 40000 from turning negative.
    cmpbep_node *narrow = image_size(shader, block, entry, table,
                                     cmpbep_type_with_element_size(type, CMPBEP_SIZE_CODE_16), dimensions, last_lane);
    return narrow ? cmpbep_node_new_op1(shader, block, CMPBE_OP_ZEXT, type, narrow) : nullptr;
}

/* ---- Storage-buffer descriptors ------------------------------------------------------------------------- */

cmpbep_node *cmpbep_build_ssbo_descriptor_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                               cmpbep_symbol *buffer, int want_address)
{
    const int paged = cmpbep_shader_get_options(shader)->paged_uniforms != 0;
    const cmpbe_type address_type = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, buffer_space);
    // On this path the descriptor is an entry of the resource table, and a null index means entry
    // 0. The builtin symbols used below are not touched.
    if (paged && cmpbep_shader_query_hw59(shader)) {
        cmpbep_node *table = buffer_table(shader, block, buffer);
        cmpbep_node *entry = index ? index : const_i32(shader, block, 0);
        if (!table || !entry)
            return nullptr;
        return want_address ? cmpbep_build_srt_buffer_address(shader, block, entry, table)
                            : cmpbep_build_srt_buffer_size(shader, block, entry, table);
    }
    // When uniforms are paged, addresses and sizes come from two different builtins, 1 and 2.
    // Otherwise builtin 1 holds both in one record.
    const bool records = want_address || !paged; /* gl_zuno_SSBO: address, then the size word */
    cmpbep_symbol *s = cmpbep_module_get_builtin(shader, records ? 1 : 2);
    if (!s)
        return nullptr;
    cmpbep_node *offset = cmpbe_build_offset_of(shader, block, i32(), s);
    // For index 3, the unpaged address lies at 3 * 16 = 48 and its size at 48 + 8 = 56. Paged, the
    // address lies at 3 * 8 = 24 in builtin 1 and the size at 3 * 4 = 12 in builtin 2. Each is
    // added to the symbol's own offset.
    const int64_t record = records ? (paged ? 8 : 16) : 4;
    // A null index means the first record and needs no arithmetic. The index goes into the 32-bit
    // multiply as it is, so on this path the caller must supply a 32-bit integer; the
    // resource-table path widens it in to_index.
    if (offset && index) {
        cmpbep_node *scale = const_i32(shader, block, record);
        cmpbep_node *scaled = scale ? cmpbe_build_op2(shader, block, CMPBE_OP_MUL, i32(), index, scale) : nullptr;
        offset = scaled ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, i32(), offset, scaled) : nullptr;
    }
    // Reached just for the 16-byte records: with paged uniforms, `records` is set only when the
    // address is wanted, so the 8-byte records never get this step.
    if (offset && records && !want_address) {
        cmpbep_node *size_word = const_i32(shader, block, 8);
        offset = size_word ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, i32(), offset, size_word) : nullptr;
    }
    cmpbep_node *base =
        cmpbe_build_buffer_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_UNIFORM), s);
    if (!offset || !base)
        return nullptr;
    // The address is loaded as a 64-bit pointer and the size as a 32-bit integer, so the caller
    // must know which one it asked for.
    return cmpbe_build_op2(shader, block, CMPBE_OP_LD_UNIFORM, want_address ? address_type : i32(), base, offset);
}

// Turns a constant index of 0 into null. The result is the same descriptor, without a multiply and
// an add that would contribute nothing.
cmpbep_node *cmpbep_build_ssbo_descriptor_load_indexed(cmpbep_shader *shader, cmpbep_block *block,
                                                       cmpbep_node *index, cmpbep_symbol *buffer, int want_address)
{
    return cmpbep_build_ssbo_descriptor_load(shader, block, is_zero_constant(index) ? nullptr : index, buffer,
                                             want_address);
}

/* The array's element count, or that minus one. */
static cmpbep_node *cmpbepp_ssbo_count(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                       uint32_t stride, uint32_t array_offset, cmpbep_symbol *buffer, int last)
{
    // What this word means depends on the mode: a size in bytes with paged uniforms, a finished
    // element count without them. The branch below treats the two differently.
    cmpbep_node *size = cmpbep_build_ssbo_descriptor_load_indexed(shader, block, index, buffer, 0);
    if (!size)
        return nullptr;
    cmpbep_node *count;
    if (cmpbep_shader_get_options(shader)->paged_uniforms) {
        /* Bytes past the array's start, never negative, in whole elements. */
        cmpbep_node *start = const_i32(shader, block, array_offset);
        // With size 100, array offset 16 and stride 12 this gives 84, and 84 / 12 = 7 elements.
        // With size 8 it gives -8, which the signed maximum turns into 0; left alone, the unsigned
        // divide would take it for a huge count.
        cmpbep_node *past = start ? cmpbe_build_op2(shader, block, CMPBE_OP_SUB, i32(), size, start) : nullptr;
        cmpbep_node *zero = const_i32(shader, block, 0);
        cmpbep_node *bytes = past && zero ? cmpbe_build_op2(shader, block, CMPBE_OP_SMAX, i32(), past, zero) : nullptr;
        // The divide needs a stride other than 0. It rounds down, so a partial element at the end
        // is not counted.
        cmpbep_node *element = const_i32(shader, block, stride);
        count = bytes && element ? cmpbe_build_op2(shader, block, CMPBE_OP_UDIV, i32(), bytes, element) : nullptr;
    } else {
        /* The frame builder writes the array's element count into the size
         * word (from the bound range's size and the array's stride). */
        count = size;
    }
    // A caller wanting the length is done here. For the last index one is subtracted below, so 7
    // elements give 6, while a count of 0 wraps to 0xFFFFFFFF.
    if (!count || !last)
        return count;
    cmpbep_node *one = const_i32(shader, block, 1);
    return one ? cmpbe_build_op2(shader, block, CMPBE_OP_SUB, i32(), count, one) : nullptr;
}

// The stride and array_offset matter only with paged uniforms; otherwise the stored count is
// returned as it is.
cmpbep_node *cmpbep_build_ssbo_array_length(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                            uint32_t stride, uint32_t array_offset, cmpbep_symbol *buffer)
{
    return cmpbepp_ssbo_count(shader, block, index, stride, array_offset, buffer, 0);
}

// Shares the count code with the length above, so the two always differ by one for the same
// arguments.
cmpbep_node *cmpbep_build_ssbo_array_last_index(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                                uint32_t stride, uint32_t array_offset, cmpbep_symbol *buffer)
{
    return cmpbepp_ssbo_count(shader, block, index, stride, array_offset, buffer, 1);
}
