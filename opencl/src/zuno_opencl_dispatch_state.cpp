/* Prepared dispatches of per-device kernels. Every dispatch state owns a
 * block of GPU memory holding one compute job with its uniform buffers,
 * push area, descriptors, local-storage descriptor and shader state, laid
 * out once per kernel (the layout) and addressed through the kernel's
 * binding table. The head of a kernel's pool, the master, receives every
 * argument write; an enqueue takes the master, prepares its jobs and hands
 * it to the GPU, while the next state is refreshed from it and becomes the
 * new master. */
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "common_context/zuno_cctx.h"
#include "base/zuno_base_gpu_job.h"
#include "gles/zuno_gles_binary.h"
#include "opencl/src/zuno_opencl_dispatch_priv.h"

/* The dispatch descriptor's addresses where the GPU reads them. */
static_assert(offsetof(gpu_compute_job, dcd) + offsetof(gpu_dcd, uniform_remap_table_address) == 88, "UBO table");
static_assert(offsetof(gpu_compute_job, dcd) + offsetof(gpu_dcd, rsd_address) == 120, "shader state");
// zclp_extra_job patches byte 176 of every job it copies by literal number, and byte 88 likewise,
// so a struct change that moved these fields must stop the build here.
static_assert(offsetof(gpu_compute_job, dcd) + offsetof(gpu_dcd, fbd_address) == 176, "local storage");
// zcl_dispatch_layout_compute places the first section right after the header area, so a larger
// job record would run into the UBO table.
static_assert(sizeof(gpu_compute_job) <= ZCL_JOB_HEADER_BYTES, "the job fits its header area");

namespace {

/* Names of the built-in rows, in row order. */
const char *const zclp_builtin_names[ZCL_BUILTIN_ROWS] = {
    "__bifl_global_offset_plus_hdsdv_offset",
    "__bifl_group_id_hardware_subdivision_offset",
    "__bifl_global_offset",
    "__bifl_global_size",
    "__bifl_local_size",
    "__bifl_enqueued_local_size",
    "__bifl_num_groups",
    "__bifl_work_dim",
    "__bifl_local_mem_size",
    "__bifl_private_mem_size",
    "__bifl_image_properties_table_ro",
    "__bifl_image_properties_table_w",
    "__bifl_sampler_array",
    "__bifl_printf_buffer",
    "__bifl_event_buffer",
    "__bifl_psv_struct_ptr",
    "__bifl_psv_const_init",
    "__bifl_default_cmd_queue",
    "__bifl_owner_payload",
    "__bifl_dse_commit_ptr",
};

// Rounds up by division, so `step` may be any nonzero value and need not be a power of two: 130
// with step 64 gives 193 / 64 * 64 = 192. The sum must stay below 2^32.
uint32_t zclp_align(uint32_t value, uint32_t step)
{
    return (value + step - 1) / step * step;
}

/* Read-only and writable image slots of a compiled argument code. */
void zclp_image_slots(uint32_t code, uint32_t *read_only, uint32_t *writable)
{
    *read_only = *writable = 0;
    // Codes outside 1 to 24 take no image slot, so callers may pass the code of any argument and
    // simply add the results.
    if (code == 0 || code > 24)
        return;
    // The codes run in groups of three: read-only, one writable slot, two writable slots. Code 4
    // gives access 1, code 5 gives 2 and code 6 gives 3.
    const uint32_t access = (code - 1) % 3 + 1;
    if (access == 1)
        *read_only = 1;
    else
        *writable = access == 2 ? 1 : 2;
}

} // namespace

// Numbers the attribute slot of image argument `index`, which must be below arg_count. A writable
// image uses its descriptor index directly. A read-only one goes behind the writable slots of all
// arguments: with 3 writable slots in total, descriptor index 0 lands in slot 3 + 0 + 1 = 4. The
// layout sizes its attribute tables by the same formula, so the two must change together.
uint32_t zcl_image_attribute_slot(const gles_binary_shader *compiled, uint32_t index)
{
    uint32_t r = 0, w = 0, writable = 0;
    // Unused arguments are counted as well, which keeps this total equal to the `writable` sum in
    // zcl_dispatch_layout_compute.
    for (uint32_t i = 0; i < compiled->arg_count; ++i) {
        zclp_image_slots(compiled->args[i].code, &r, &w);
        writable += w;
    }
    zclp_image_slots(compiled->args[index].code, &r, &w);
    const uint32_t descriptor = compiled->args[index].descriptor_index;
    return r ? writable + descriptor + 1 : descriptor;
}

const char *zcl_builtin_symbol_name(uint32_t index)
{
    // Null tells a caller that walks the rows by index that it has passed the last one.
    return index < ZCL_BUILTIN_ROWS ? zclp_builtin_names[index] : nullptr;
}

// Walks a cursor through the block and records where each section starts, as a byte offset from
// the block's start. Offset 0 lies in the job header and therefore means that the section is
// absent; the address builders and row writers test for it. The order matters too: what each job
// needs for itself comes before the end of the local-storage descriptor, and what the jobs of a
// state share comes after it.
uint32_t zcl_dispatch_layout_compute(const gles_binary_shader *compiled, zcl_dispatch_layout *out)
{
    memset(out, 0, sizeof(*out));
    /* Descriptors and property records sit at the index the code names
     * each image by (its descriptor index), so the tables reach one past
     * the highest index a read image uses. */
    uint32_t samplers = 0, read_only = 0, writable = 0, read_only_slots = 0, writable_slots = 0;
    for (uint32_t i = 0; i < compiled->arg_count; ++i) {
        const gles_binary_arg &arg = compiled->args[i];
        // Sampler arguments are counted whether used or not, since their descriptor index is later
        // checked against this total plus the constant samplers.
        if (arg.code == GLES_BINARY_ARG_SAMPLER) {
            ++samplers;
            continue;
        }
        uint32_t r = 0, w = 0;
        zclp_image_slots(arg.code, &r, &w);
        read_only += r;
        writable += w;
        // Only used images stretch the descriptor tables. One used read image with descriptor
        // index 2 gives 3 slots, so 96 bytes of descriptors with entries 0 and 1 left zero.
        if (arg.used && r)
            read_only_slots = std::max(read_only_slots, arg.descriptor_index + 1);
        // A two-slot image occupies its index and the next one: index 1 with w = 2 needs 3 slots.
        if (arg.used && w)
            writable_slots = std::max(writable_slots, arg.descriptor_index + w);
    }
    /* A read-only image's attribute slot, through which a read without a
     * sampler goes, follows every writable slot the kernel's arguments
     * can take (zcl_image_attribute_slot). */
    const uint32_t attribute_slots = std::max(writable_slots, read_only_slots ? writable + read_only_slots + 1 : 0);
    uint64_t ubo_bytes = 0;
    for (uint32_t i = 0; i < compiled->uniform_buffer_count; ++i) {
        // Sizes are signed in the compiled kernel; a negative one would turn into a huge unsigned
        // length in the sum below.
        if (compiled->uniform_buffer_sizes[i] < 0)
            return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
        ubo_bytes += (uint64_t)compiled->uniform_buffer_sizes[i];
    }
    // The cap on the sum makes the 32-bit casts and cursor additions below exact, and the cap on
    // the count comes before the loop that fills ubo_offsets.
    if (ubo_bytes > 0x10000000u || compiled->uniform_buffer_count > ZCL_MAX_UNIFORM_BUFFERS)
        return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
    out->ubo_count = compiled->uniform_buffer_count;
    out->read_only_count = read_only;
    out->writable_count = writable;
    out->read_only_descriptors = read_only_slots;
    out->writable_descriptors = writable_slots;
    out->sampler_count = compiled->constant_sampler_count + samplers;

    // A UBO table entry and a push word each take 8 bytes.
    const uint32_t ubo_table = 8 * out->ubo_count, push = 8 * compiled->push_word_count;
    uint32_t cursor = ZCL_JOB_HEADER_BYTES;
    if (ubo_table) {
        out->ubo_table = cursor;
        cursor += ubo_table;
    }
    // Table entries store the address divided by 16, so the uniform data area starts on a 16-byte
    // boundary.
    cursor = zclp_align(cursor, 16);
    if (ubo_bytes) {
        out->ubo_data = cursor;
        uint32_t at = 0;
        for (uint32_t i = 0; i < out->ubo_count; ++i) {
            out->ubo_offsets[i] = at;
            at += (uint32_t)compiled->uniform_buffer_sizes[i];
        }
        cursor += (uint32_t)ubo_bytes;
    }
    cursor = zclp_align(cursor, 16);
    if (push) {
        out->push = cursor;
        out->push_bytes = push;
        cursor += push;
    }
    // Extra job blocks are allocated and copied only up to the end of this descriptor. A section
    // that each job must own has to be placed above this point, a shared one below it.
    out->local_storage = zclp_align(cursor, 64);
    cursor = out->local_storage + ZCL_LOCAL_STORAGE_BYTES;
    if (read_only_slots) {
        out->read_only = out->local_storage + 64;
        cursor = out->read_only + 32 * read_only_slots;
    }
    if (out->sampler_count) {
        out->samplers = zclp_align(cursor, 32);
        cursor = out->samplers + 32 * out->sampler_count;
    }
    // Attribute-buffer records (32 bytes) and attribute words (8 bytes) are parallel tables: slot
    // n of one belongs to slot n of the other.
    if (attribute_slots) {
        out->writable = zclp_align(cursor, 32);
        cursor = out->writable + 32 * attribute_slots;
        out->attributes = zclp_align(cursor, 8);
        cursor = out->attributes + 8 * attribute_slots;
    }
    // Property records are indexed by descriptor index, not by argument order, hence the maximum
    // of count and slots. A single read image at index 2 gives max(1, 3) = 3 records, 84 bytes.
    if (read_only) {
        out->read_only_properties = zclp_align(cursor, 16);
        cursor = out->read_only_properties + 28 * std::max(read_only, read_only_slots);
    }
    if (writable) {
        out->writable_properties = zclp_align(cursor, 16);
        cursor = out->writable_properties + 28 * std::max(writable, writable_slots);
    }
    // The shader state closes the block, so `total` is also the end of the range that
    // zcl_dispatch_state_refresh copies.
    out->shader_state = zclp_align(cursor, 64);
    out->total = out->shader_state + ZCL_SHADER_STATE_BYTES;
    return ZCL_OK;
}

/* ---- Binding table ---- */

namespace {

/* Push pieces a binding table holds at most. */
const uint64_t zclp_max_pieces = 0x100000;

/* Where a value row's symbol is placed: its uniform node and its size in
 * bytes. The node is null unless the row is written: the symbol exists and
 * is active (and, for an argument, the kernel uses the argument) and the
 * compiled kernel places it (an address or register ranges). */
struct zclp_placement {
    // Borrowed from the compiled kernel's tables, so a placement is only good while that kernel
    // is.
    const gles_binary_type_node *node;
    uint32_t size;
};

// Looks the name up twice: in the symbol table for the size, and in the uniform type tree for the
// place. An empty result is not an error; it leads to a row with `used` 0, whose writes are
// ignored.
zclp_placement zclp_value_placement(const gles_binary_shader *compiled, const char *name, bool used)
{
    int32_t index = -1;
    const gles_binary_symbol *symbol = gles_binary_shader_find_symbol(&compiled->symbols, name, &index);
    if (!symbol || index < 0 || !used)
        return {};
    const gles_binary_type_node *node =
        gles_binary_find_node(&compiled->tables[GLES_BINARY_TABLE_UNIFORMS], name, nullptr);
    if (!node || !node->used || node->slot < 0)
        return {};
    return { node, symbol->size };
}

/* The binding entries of a placed node's leaves, or null when they are not
 * all inside the uniform bindings (or it has none). */
const gles_binary_binding *zclp_leaf_bindings(const gles_binary_shader *compiled, const gles_binary_type_node &node)
{
    const gles_binary_binding_array &bindings = compiled->bindings[GLES_BINARY_TABLE_UNIFORMS];
    // The sum is taken in 64 bits so that a large leaf count cannot wrap around and pass the
    // bound. Callers pass nodes whose slot was already checked to be non-negative.
    if ((uint64_t)(uint32_t)node.slot + node.leaf_count > bindings.count)
        return nullptr;
    return bindings.entries + node.slot;
}

/* Push pieces of a placed node: one per register range of its leaves. */
uint64_t zclp_piece_count(const gles_binary_shader *compiled, const gles_binary_type_node &node)
{
    // Leaves outside the bindings count as zero pieces here; zclp_value_row meets the same null
    // later and turns it into an error before it writes a piece.
    const gles_binary_binding *leaves = zclp_leaf_bindings(compiled, node);
    uint64_t count = 0;
    for (uint32_t i = 0; leaves && i < node.leaf_count; ++i)
        count += gles_binary_binding_range_count(&leaves[i]);
    return count;
}

/* A value row from a symbol's node: its bytes go to its address in its
 * uniform buffer (none: pushed only), and the parts its leaves' register
 * ranges name also go to the push area, through `pieces`. */
uint32_t zclp_value_row(const zcl_dispatch_layout &layout, const gles_binary_shader *compiled,
                        const zclp_placement &placement, zcl_binding_row *row, zcl_scatter *pieces)
{
    // Set before the early return, so a row without a placement still carries its type and merely
    // stays unused.
    row->type = ZCL_ROW_VALUE;
    const gles_binary_type_node *node = placement.node;
    if (!node)
        return ZCL_OK;
    row->used = 1;
    row->size = placement.size;
    // The address packs the buffer number in the high 16 bits and the byte offset in the low 16:
    // 0x00020010 is byte 16 of buffer 2. The whole value must fit in that buffer, or writing the
    // argument would spill into its neighbour.
    if (node->offset != GLES_BINARY_NO_ADDRESS) {
        const uint32_t bank = node->offset >> 16, offset = node->offset & 0xFFFFu;
        if (bank >= layout.ubo_count ||
            (uint64_t)offset + row->size > (uint64_t)compiled->uniform_buffer_sizes[bank])
            return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
        // Kept relative to the block so that one table serves every state and job of the kernel.
        // It is never 0, because the data lies past the header; a pushed-only row keeps 0, and
        // zcl_binding_row_write skips the uniform copy for it.
        row->offset = layout.ubo_data + layout.ubo_offsets[bank] + offset;
    }
    const gles_binary_binding *leaves = zclp_leaf_bindings(compiled, *node);
    // A node with no leaves is valid and has nothing to push; one that has leaves must have them
    // inside the bindings.
    if (!leaves && node->leaf_count)
        return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
    // Points into the table's own allocation, so a row's pieces are never freed separately.
    row->scatter = pieces;
    for (uint32_t i = 0; i < node->leaf_count; ++i) {
        const gles_binary_range *ranges = gles_binary_binding_ranges(&leaves[i]);
        for (uint32_t r = 0, n = gles_binary_binding_range_count(&leaves[i]); r < n; ++r) {
            const gles_binary_range &range = ranges[r];
            // Both ends of the copy are checked here: the destination inside the push area and the
            // source inside the value. A kernel that names registers but has no push area is
            // rejected as well.
            if (!layout.push || (uint64_t)range.register_offset + range.size > layout.push_bytes ||
                (uint64_t)range.uni_offset + range.size > row->size)
                return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
            // With the push area at 256, a range with register_offset 8, uni_offset 4 and size 4
            // copies value bytes 4 to 7 to block bytes 264 to 267.
            pieces[row->scatter_count++] = { layout.push + range.register_offset, range.uni_offset, range.size };
        }
    }
    return ZCL_OK;
}

/* The symbol name of argument row `i`, or null for a sampler or image. */
const char *zclp_arg_symbol(const gles_binary_shader *compiled, uint32_t i, char (&name)[32])
{
    // The null makes zcl_binding_table_build leave the placement empty; sampler and image rows are
    // then filled from their descriptor index instead.
    if (compiled->args[i].code != GLES_BINARY_ARG_TYPED)
        return nullptr;
    // The prefix, ten digits and the terminator need 24 bytes, so every 32-bit index fits.
    snprintf(name, sizeof(name), "kernel_param_%u", i);
    return name;
}

} // namespace

// Builds the table in two passes: the first finds each value row's placement and counts its push
// pieces, the second fills the rows. Rows and pieces share one allocation. Argument rows come
// first, built-in rows after them, an order zcl_dispatch_write_builtin depends on. The caller gets
// one reference and gives it up with zcl_binding_table_release; on failure `out` is not written.
uint32_t zcl_binding_table_build(cctx_context *ctx, const zcl_dispatch_layout &layout,
                                 const gles_binary_shader *compiled, zcl_binding_table **out)
{
    /* The value rows' placements first, to size the push pieces that follow
     * the rows in the table's block. */
    const uint32_t rows = compiled->arg_count + ZCL_BUILTIN_ROWS;
    zclp_placement *placements =
        static_cast<zclp_placement *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*placements) * rows));
    if (!placements)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    uint64_t piece_total = 0;
    for (uint32_t i = 0; i < rows; ++i) {
        char name[32];
        const char *symbol = i < compiled->arg_count ? zclp_arg_symbol(compiled, i, name)
                                                     : zclp_builtin_names[i - compiled->arg_count];
        // Built-in rows have no `used` flag of their own; whether the compiled kernel places their
        // symbol decides.
        const bool used = i >= compiled->arg_count || compiled->args[i].used != 0;
        placements[i] = symbol ? zclp_value_placement(compiled, symbol, used) : zclp_placement{};
        if (placements[i].node)
            piece_total += zclp_piece_count(compiled, *placements[i].node);
    }
    /* The loader bounds the ranges of a kernel; only rows naming one
     * symbol twice could pass the bound. */
    if (piece_total > zclp_max_pieces) {
        cmem_heap_free(placements);
        return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
    }
    // The rows are a trailing array, so the size counts from where they begin, and the pieces
    // start right behind the last row.
    const size_t row_bytes = offsetof(zcl_binding_table, rows) + sizeof(zcl_binding_row) * rows;
    const size_t bytes = row_bytes + sizeof(zcl_scatter) * (size_t)piece_total;
    zcl_binding_table *table = static_cast<zcl_binding_table *>(cmem_heap_alloc(&ctx->cl.heap, bytes));
    if (!table) {
        cmem_heap_free(placements);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    // Zero is the meaning of absent in every row field, so rows need only set what they have.
    memset(table, 0, bytes);
    table->count = 1;
    table->arg_count = compiled->arg_count;
    zcl_scatter *pieces = reinterpret_cast<zcl_scatter *>(reinterpret_cast<uint8_t *>(table) + row_bytes);
    uint32_t status = ZCL_OK;
    for (uint32_t i = 0; i < compiled->arg_count && status == ZCL_OK; ++i) {
        const gles_binary_arg &arg = compiled->args[i];
        zcl_binding_row &row = table->rows[i];
        if (arg.code == GLES_BINARY_ARG_TYPED) {
            status = zclp_value_row(layout, compiled, placements[i], &row, pieces);
            // Each row takes the next stretch of the piece area. The fill visits the same leaves
            // and ranges as the count in the first pass, so it ends within the space allocated.
            pieces += row.scatter_count;
            continue;
        }
        row.used = arg.used;
        if (arg.code == GLES_BINARY_ARG_SAMPLER) {
            row.type = ZCL_ROW_SAMPLER;
            /* A sampler the kernel never reads has no descriptor. */
            if (!arg.used)
                continue;
            const uint32_t index = arg.descriptor_index;
            // Sampler descriptors of arguments and constant samplers share one table and one index
            // space, and sampler_count covers both.
            if (index >= layout.sampler_count)
                status = ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
            else
                row.descriptor[0] = layout.samplers + 32 * index;
            continue;
        }
        uint32_t r = 0, w = 0;
        zclp_image_slots(arg.code, &r, &w);
        /* An image the kernel never reads has no descriptor. */
        const uint32_t index = arg.descriptor_index;
        /* The library finds an image's properties by the same index. A
         * read-only image also has one attribute slot, for reads without a
         * sampler: its attribute-buffer record in descriptor[1]. */
        const uint32_t slot = arg.used ? zcl_image_attribute_slot(compiled, i) : 0;
        // A read image spans two tables: its texture descriptor is found by descriptor index, its
        // attribute record and word by attribute slot. With 3 writable slots and index 0,
        // descriptor[0] is entry 0 of the read-only table and descriptor[1] is entry 4 of the
        // attribute-buffer table.
        if (r) {
            row.type = ZCL_ROW_READ_IMAGE;
            if (arg.used) {
                row.slots = 1;
                row.descriptor[0] = layout.read_only + 32 * index;
                row.descriptor[1] = layout.writable + 32 * slot;
                row.attribute[0] = layout.attributes + 8 * slot;
                row.properties = layout.read_only_properties + 28 * index;
            }
        } else {
            row.type = ZCL_ROW_WRITE_IMAGE;
            row.slots = arg.used ? (uint8_t)w : 0;
            // For a two-slot image at index 1 this fills slots 1 and 2, matching the three slots
            // the layout reserved for it. At most two entries are written, since w never exceeds
            // 2.
            for (uint32_t s = 0; s < row.slots; ++s) {
                row.descriptor[s] = layout.writable + 32 * (slot + s);
                row.attribute[s] = layout.attributes + 8 * (slot + s);
            }
            if (arg.used)
                row.properties = layout.writable_properties + 28 * index;
        }
    }
    // The piece pointer carries on from the argument rows, and the loop is skipped when one of
    // those has failed.
    for (uint32_t b = compiled->arg_count; b < rows && status == ZCL_OK; ++b) {
        status = zclp_value_row(layout, compiled, placements[b], &table->rows[b], pieces);
        pieces += table->rows[b].scatter_count;
    }
    // The rows have taken what they need from the placements, so they go on success and on failure
    // alike.
    cmem_heap_free(placements);
    if (status != ZCL_OK) {
        cmem_heap_free(table);
        return status;
    }
    *out = table;
    return ZCL_OK;
}

// Drops one reference. Whoever drops the last frees rows and pieces together, and the
// acquire-release order makes earlier uses by other threads complete before that. Null is
// accepted, which lets cleanup paths call it for a table that was never built.
void zcl_binding_table_release(zcl_binding_table *table)
{
    if (table && __atomic_sub_fetch(&table->count, 1, __ATOMIC_ACQ_REL) == 0)
        cmem_heap_free(table);
}

/* ---- GPU blocks ---- */

uint32_t zcl_gpu_block_alloc(zcl_context *context, uint64_t length, uint32_t align_log2, zcl_gpu_block *out)
{
    // Cleared first, so that a failed allocation leaves `cpu` null, the mark by which
    // zcl_gpu_block_free knows there is nothing to free.
    memset(out, 0, sizeof(*out));
    if (cmem_hmem_alloc(&context->heaps.normal, &out->handle, length, align_log2) != 0)
        return ZCL_ERR_OUT_OF_RESOURCES;
    if (cmem_hmem_map(&out->handle, &out->mapping) != 0) {
        cmem_hmem_free(&out->handle);
        return ZCL_ERR_OUT_OF_RESOURCES;
    }
    out->cpu = static_cast<uint8_t *>(out->mapping.cpu);
    out->gpu = out->handle.gpu_va;
    out->length = length;
    // Descriptors and property slots that nobody writes are thus read as zero, not as leftovers.
    memset(out->cpu, 0, (size_t)length);
    return ZCL_OK;
}

// Unmaps before it frees the memory behind the mapping, then clears the block, so a second call on
// the same block does nothing.
void zcl_gpu_block_free(zcl_gpu_block *block)
{
    if (!block->cpu)
        return;
    cmem_mapping_unmap(&block->mapping);
    cmem_hmem_free(&block->handle);
    memset(block, 0, sizeof(*block));
}

/* ---- Job blocks ---- */

static uint16_t zclp_job_index(cctx_context *ctx)
{
    // Keeps 14 bits of the counter and sets bit 14, so an index lies in 0x4000 to 0x7FFF and is
    // never 0. Counter 16385 gives 0x4001, the same as counter 1: indices repeat after 16384 jobs.
    // Relaxed order is enough because only the counter itself is shared.
    const uint32_t value = __atomic_add_fetch(&ctx->cmar.job_index, 1u, __ATOMIC_RELAXED);
    return (uint16_t)((value & 0x3FFFu) | 0x4000u);
}

/* Job header, invocation area and dispatch descriptor of a first block. */
static void zclp_init_job_header(zcl_dispatch_state *state, zcl_job_block *job)
{
    const zcl_dispatch_layout &layout = state->layout;
    uint8_t *cpu = job->block.cpu;
    const uint64_t gpu = job->block.gpu;
    memset(cpu, 0, ZCL_JOB_HEADER_BYTES);
    cpu[16] = ZCL_JOB_TYPE_COMPUTE;
    cpu[17] = layout.read_only ? 0x13 : 0x01;
    zcl_put16(cpu + 18, zclp_job_index(state->dk->cctx));
    gpu_compute_job record;
    // Copied out after the header bytes above were set, so they survive when the whole record is
    // written back below.
    memcpy(&record, cpu, sizeof(record));
    gpu_dcd &dcd = record.dcd;
    dcd.flags |= 0x02;
    // An absent section becomes a null address; without the test the GPU would be pointed at the
    // job header, which is offset 0.
    auto at = [gpu](uint32_t section) { return gpu_uvec2_make(section ? gpu + section : 0); };
    dcd.uniform_remap_table_address = at(layout.ubo_table);
    dcd.image_desc_ptr_table_address = at(layout.read_only);
    dcd.sample_array_address = at(layout.samplers);
    dcd.register_mapped_uniform_data_address = at(layout.push);
    dcd.rsd_address = at(layout.shader_state);
    dcd.primary_attr_buffer_array_address = dcd.secondary_attr_buffer_array_address = at(layout.writable);
    dcd.primary_attr_array_address = dcd.secondary_attr_array_address = at(layout.attributes);
    dcd.fbd_address = at(layout.local_storage);
    memcpy(cpu, &record, sizeof(record));
}

static void zclp_write_ubo_table(zcl_dispatch_state *state, zcl_job_block *job)
{
    const zcl_dispatch_layout &layout = state->layout;
    const gles_binary_shader *compiled = state->dk->compiled;
    for (uint32_t i = 0; i < layout.ubo_count; ++i) {
        const uint64_t address = job->block.gpu + layout.ubo_data + layout.ubo_offsets[i];
        const uint64_t size = (uint64_t)compiled->uniform_buffer_sizes[i];
        // The field holds the size in 16-byte units minus one: 40 bytes give 55 / 16 - 1 = 2. An
        // empty buffer is handled apart, since 0 - 1 would wrap and fill all 12 bits after the
        // mask.
        const uint64_t units = size ? (size + 15) / 16 - 1 : 0;
        // The low 12 bits are the size field and the address in 16-byte units starts at bit 12.
        // Address 0x10000 with 40 bytes gives 0x1000 << 12 | 2 = 0x1000002.
        zcl_put64(job->block.cpu + layout.ubo_table + 8 * i, (units & 0xFFFu) | (address / 16) << 12);
    }
}

// Writes the descriptor from the state's current `tls` and `wls`. Those hold the addresses of this
// state's own storage, so the descriptor is rebuilt for each job and never copied from another
// state. It has to run again after zcl_wls_resize, which changes only the state's fields.
void zcl_dispatch_write_local_storage(zcl_dispatch_state *state, zcl_job_block *job)
{
    uint8_t *lsd = job->block.cpu + state->layout.local_storage;
    memset(lsd, 0, ZCL_LOCAL_STORAGE_BYTES);
    const zcl_wls &wls = state->wls;
    zcl_put32(lsd, state->tls.size_code & 0x1Fu);
    // Without a WLS block the instance field is set to 31, whatever the stored exponent says.
    const uint32_t instance = wls.block.cpu ? wls.instance_exponent : 31u;
    // Instance exponent in bits 0 to 4, mantissa in bits 5 and 6, exponent in bits 8 to 12. For
    // 192 bytes (mantissa 1, exponent 7) and instance exponent 1 the word is 1 + 32 + 1792 =
    // 0x721.
    zcl_put32(lsd + 4, (instance & 0x1Fu) | (wls.mantissa & 3u) << 5 | (wls.exponent & 0x1Fu) << 8);
    zcl_put64(lsd + 8, state->tls.block.gpu);
    zcl_put64(lsd + 16, wls.block.gpu);
}

static void zclp_fill_shader_state(zcl_dispatch_state *state, zcl_job_block *job)
{
    const gles_binary_shader *compiled = state->dk->compiled;
    uint8_t *rsd = job->block.cpu + state->layout.shader_state;
    memset(rsd, 0, ZCL_SHADER_STATE_BYTES);
    zcl_put64(rsd, compiled->shader_address);
    // Four 16-bit counts fill bytes 8 to 15, just ahead of the uniform buffer count in byte 16.
    for (uint32_t i = 0; i < 4; ++i)
        zcl_put16(rsd + 8 + 2 * i, compiled->resource_counts[i]);
    rsd[16] = (uint8_t)compiled->uniform_buffer_count;
    rsd[17] = (uint8_t)(((compiled->flags & GLES_BINARY_FLAG_SHADER_STATE) ? 0x08 : 0) |
                        (compiled->work_registers <= 32 ? 0x20 : 0));
    zcl_put16(rsd + 18, 0x0800);
    // The push word count sits above the 15 bits of the state value: 6 words give 0x30000 in the
    // upper part.
    zcl_put32(rsd + 48, compiled->push_word_count << 15 | (compiled->state_value & 0x7FFFu));
}

/* The defaults of a block: section addresses in the built-in rows 10 to 12
 * and the kernel's constant push values. */
static void zclp_write_defaults(zcl_dispatch_state *state, zcl_job_block *job)
{
    const zcl_dispatch_layout &layout = state->layout;
    const uint64_t sections[3] = { layout.read_only_properties, layout.writable_properties, layout.samplers };
    // Relies on the three built-in rows being neighbours in the same order as `sections`. The
    // addresses depend on the block, which is why a refresh repeats this after copying bytes from
    // another state.
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t address = sections[i] ? job->block.gpu + sections[i] : 0;
        zcl_binding_row_write(state->bindings, state->bindings->arg_count + ZCL_BUILTIN_IMAGE_PROPERTIES_RO + i,
                              job, &address, 8);
    }
    const gles_binary_shader *compiled = state->dk->compiled;
    for (uint32_t i = 0; i < compiled->push_value_count && layout.push; ++i) {
        const gles_binary_push_value &value = compiled->push_values[i];
        // A constant that would reach past the push area is left out whole.
        if ((uint64_t)value.offset + value.length <= layout.push_bytes)
            memcpy(job->block.cpu + layout.push + value.offset, value.data, value.length);
    }
}

// Writes one argument or built-in value into one job block. The same row works for first and extra
// blocks because its offsets are relative and each copy is checked against the length of the
// block. An unused row is ignored.
void zcl_binding_row_write(const zcl_binding_table *table, uint32_t row_index, zcl_job_block *job, const void *bytes,
                           uint32_t size)
{
    const zcl_binding_row &row = table->rows[row_index];
    if (!row.used)
        return;
    /* Extra job blocks end after the local-storage descriptor: descriptors
     * and properties live in the first block only. */
    uint8_t *block = job->block.cpu;
    // For an extra block this is the shorter length, so a row that lies in the shared part fails
    // the checks below and is skipped there.
    const uint64_t length = job->block.length;
    const uint8_t *source = static_cast<const uint8_t *>(bytes);
    switch (row.type) {
    case ZCL_ROW_VALUE: {
        // A short write changes only the leading bytes of the value, and a long one is cut at the
        // row's size.
        const uint32_t n = size < row.size ? size : row.size;
        if (row.offset && (uint64_t)row.offset + n <= length)
            memcpy(block + row.offset, source, n);
        // A piece is copied only if the bytes given cover all of it. A 4-byte write to an 8-byte
        // row copies the piece for bytes 0 to 3 and skips the one for bytes 4 to 7, because 4 + 4
        // exceeds 4.
        for (uint32_t i = 0; i < row.scatter_count; ++i) {
            const zcl_scatter &piece = row.scatter[i];
            if ((uint64_t)piece.source_offset + piece.length <= n &&
                (uint64_t)piece.destination + piece.length <= length)
                memcpy(block + piece.destination, source + piece.source_offset, piece.length);
        }
        break;
    }
    case ZCL_ROW_SAMPLER:
        if ((uint64_t)row.descriptor[0] + 32 <= length)
            memcpy(block + row.descriptor[0], source, size < 32 ? size : 32);
        break;
    // Image rows need several records at once and are written through zcl_dispatch_write_image.
    default:
        break;
    }
}

/* A new job block after `previous`: its first bytes (up to the end of the
 * local-storage descriptor) copied, its own uniform data, push area and
 * local-storage descriptor addressed, everything after shared. */
static uint32_t zclp_extra_job(zcl_dispatch_state *state, zcl_job_block *previous, zcl_job_block **out)
{
    // `previous` must be the last job of the chain, because its link is overwritten below and any
    // job behind it would be lost. The shared addresses in the copied descriptor still point into
    // the state's first block, so that block has to outlive the extra ones.
    const zcl_dispatch_layout &layout = state->layout;
    const uint32_t length = layout.local_storage + ZCL_LOCAL_STORAGE_BYTES;
    zcl_job_block *job = static_cast<zcl_job_block *>(cmem_heap_alloc(&state->dk->cctx->cl.heap, sizeof(*job)));
    if (!job)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // Alignment 6 means 64 bytes, the largest step in the layout, so offsets aligned there are
    // aligned GPU addresses too.
    uint32_t status = zcl_gpu_block_alloc(state->dk->context, length, 6, &job->block);
    if (status != ZCL_OK) {
        cmem_heap_free(job);
        return status;
    }
    job->next = nullptr;
    memcpy(job->block.cpu, previous->block.cpu, length);
    const uint64_t base = job->block.gpu;
    /* Clear the header words the GPU writes and give a new index. */
    memset(job->block.cpu, 0, 16);
    zcl_put16(job->block.cpu + 18, zclp_job_index(state->dk->cctx));
    // Clears the link to the next job, which the copy took over from `previous`.
    zcl_put64(job->block.cpu + 24, 0);
    if (layout.ubo_table)
        zcl_put64(job->block.cpu + 88, base + layout.ubo_table);
    if (layout.push)
        zcl_put64(job->block.cpu + 112, base + layout.push);
    zcl_put64(job->block.cpu + 176, base + layout.local_storage);
    // The copied table still names the uniform data of `previous`; this one must name the block's
    // own, or both jobs would read the same values.
    zclp_write_ubo_table(state, job);
    // The chain exists twice: bytes 24 to 31 of the header link jobs by GPU address for the
    // hardware, and `next` links them for the CPU. The new job is linked only once its contents
    // are complete.
    zcl_put64(previous->block.cpu + 24, base);
    previous->next = job;
    *out = job;
    return ZCL_OK;
}

// Leaves the state with its first job alone. The first block must be mapped, since its link is
// written at the end.
void zcl_dispatch_free_extra_jobs(zcl_dispatch_state *state)
{
    zcl_job_block *job = state->first.next;
    while (job) {
        zcl_job_block *next = job->next;
        zcl_gpu_block_free(&job->block);
        cmem_heap_free(job);
        job = next;
    }
    state->first.next = nullptr;
    // Without this the GPU would follow the first job into freed memory.
    zcl_put64(state->first.block.cpu + 24, 0);
}

// Appends a job that starts as a copy of `after`, which must be the last of the state's chain. The
// state owns the new block.
uint32_t zcl_dispatch_add_job(zcl_dispatch_state *state, zcl_job_block *after, zcl_job_block **out)
{
    return zclp_extra_job(state, after, out);
}

/* ---- Local storage ---- */

/* The smallest (2b + 1) x 2^(c - 1), b in 0..3, that holds `size` (at
 * least 128): 128, 160, 192, 224, 256, 320, ... */
uint32_t zcl_wls_encode(uint64_t size, uint32_t *mantissa, uint32_t *exponent, uint64_t *encoded)
{
    // A request of 200 bytes ends at 224 = 7 x 2^5, so mantissa 3 and exponent 6: 192 is too
    // small, and 256 fits but is larger.
    if (size < 128)
        size = 128;
    uint64_t best = 0;
    for (uint32_t c = 1; c < 40; ++c)
        for (uint32_t b = 0; b < 4; ++b) {
            const uint64_t value = (uint64_t)(2 * b + 1) << (c - 1);
            // The search is exhaustive and keeps the smallest fit, so the order of the loops does
            // not matter.
            if (value >= size && (!best || value < best)) {
                best = value;
                *mantissa = b;
                *exponent = c;
            }
        }
    // Sizes beyond 32 bits are refused. The mantissa and exponent may have been overwritten by
    // then, so zcl_wls_resize passes locals and copies them after success.
    if (!best || best > 0xFFFFFFFFull)
        return ZCL_ERR_OUT_OF_RESOURCES;
    *encoded = best;
    return ZCL_OK;
}


// Both users of this count in the storage sizing replace 0 by 1, so that a block is never sized to
// zero bytes.
uint32_t zcl_gpu_core_count(cctx_context *ctx)
{
    return zcl_bit_length(ctx->base.gpu_props.prop_25);
}

/* Sizes the WLS for `encoded` bytes per work-group and `instances`
 * exponent: keeps an allocation at least as large, else makes a new one
 * (the old one goes after success; on failure nothing changes). */
uint32_t zcl_wls_resize(zcl_dispatch_state *state, uint64_t size)
{
    zcl_wls &wls = state->wls;
    // No local memory: the block goes and the parameters are cleared, after which
    // zcl_dispatch_write_local_storage writes a null address.
    if (size == 0) {
        zcl_gpu_block_free(&wls.block);
        wls.mantissa = wls.exponent = wls.instance_exponent = 0;
        wls.size = 0;
        return ZCL_OK;
    }
    uint32_t mantissa = 0, exponent = 0;
    uint64_t encoded = 0;
    uint32_t status = zcl_wls_encode(size, &mantissa, &exponent, &encoded);
    if (status != ZCL_OK)
        return status;
    const uint32_t cores = zcl_gpu_core_count(state->dk->cctx);
    // Every core needs room for all instances at once. With 4 cores, pending_instances 1 and 224
    // encoded bytes this is 4 x 2 x 224 = 1792. The caller sets pending_instances beforehand.
    const uint64_t needed = (uint64_t)(cores ? cores : 1) * ((uint64_t)1 << wls.pending_instances) * encoded;
    // A block that is large enough stays, even if the new need is smaller; only the parameters
    // below change.
    if (needed > wls.size || !wls.block.cpu) {
        zcl_gpu_block block;
        status = zcl_gpu_block_alloc(state->dk->context, needed, 12, &block);
        if (status != ZCL_OK)
            return status;
        zcl_gpu_block_free(&wls.block);
        wls.block = block;
        wls.size = needed;
    }
    wls.mantissa = mantissa;
    wls.exponent = exponent;
    wls.instance_exponent = wls.pending_instances;
    return ZCL_OK;
}

/* ---- States ---- */

static void zclp_state_free_contents(zcl_dispatch_state *state)
{
    // Freeing the extra jobs writes to the first block, which a state that failed early in
    // zclp_state_init does not have. The other steps accept members that were never allocated.
    if (state->first.block.cpu)
        zcl_dispatch_free_extra_jobs(state);
    zcl_gpu_block_free(&state->first.block);
    zcl_gpu_block_free(&state->wls.block);
    zcl_gpu_block_free(&state->tls.block);
    zcl_binding_table_release(state->bindings);
    state->bindings = nullptr;
}

static void zclp_state_destroy(zcl_dispatch_state *state)
{
    zclp_state_free_contents(state);
    // Only for states whose memory came from the heap on its own; after a failed zclp_state_init
    // the contents are already gone and the caller frees just the struct.
    cmem_heap_free(state);
}

/* A state of `dk` built from scratch: WLS, TLS, block, defaults. */
static uint32_t zclp_state_init(zcl_device_kernel *dk, const zcl_dispatch_layout &layout, zcl_binding_table *bindings,
                                zcl_dispatch_state *state)
{
    // Zeroed before anything can fail, so that the cleanup can tell what has been allocated. It
    // also leaves `pool` and `next` null for the caller to set.
    memset(state, 0, sizeof(*state));
    state->dk = dk;
    state->layout = layout;
    // The state holds a reference of its own, taken before the first step that can fail, because
    // zclp_state_free_contents drops it in every case.
    __atomic_add_fetch(&bindings->count, 1, __ATOMIC_RELAXED);
    state->bindings = bindings;
    const gles_binary_shader *compiled = dk->compiled;
    uint32_t status = ZCL_OK;

    /* Thread-local storage for the kernel's private memory. */
    const uint32_t v = compiled->private_memory;
    if (v) {
        // Rounds private memory up to a power of two and keeps the exponent: 100 bytes give the
        // bit length of 99, which is 7, so 128. The block then has 16 x 128 = 2048 bytes per
        // thread and core.
        const uint32_t code = v == 1 ? 0 : zcl_bit_length((uint64_t)v - 1);
        const uint64_t threads = dk->cctx->base.gpu_props.prop_16;
        const uint32_t cores = zcl_gpu_core_count(dk->cctx);
        state->tls.size_code = code;
        status = zcl_gpu_block_alloc(dk->context, threads * 16 * (cores ? cores : 1) * ((uint64_t)1 << code), 12,
                                     &state->tls.block);
    }
    /* Work-group local storage for the kernel's own local memory. */
    if (status == ZCL_OK && dk->local_base) {
        const uint32_t threads = dk->max_threads ? dk->max_threads : 1;
        // Instances are counted in groups of 128 threads. For 300 threads 299 / 128 + 1 = 3, whose
        // bit length is 2, so each core gets 2^2 = 4 instances.
        state->wls.pending_instances = zcl_bit_length((threads - 1) / 128 + 1);
        status = zcl_wls_resize(state, dk->local_base);
    }
    // The job block comes after both storages; any failure up to here ends in one cleanup, and the
    // steps from here on cannot fail.
    if (status == ZCL_OK)
        status = zcl_gpu_block_alloc(dk->context, layout.total, 6, &state->first.block);
    if (status != ZCL_OK) {
        zclp_state_free_contents(state);
        return status;
    }
    zcl_job_block *job = &state->first;
    zclp_init_job_header(state, job);
    zclp_write_ubo_table(state, job);
    for (uint32_t i = 0; i < compiled->constant_sampler_count; ++i) {
        const gles_binary_constant_sampler &sampler = compiled->constant_samplers[i];
        const uint32_t flags = sampler.flags;
        // The lowest set bit of 3 to 6 decides, and a sampler with none of them is treated like
        // one with bit 3.
        const uint32_t wrap = (flags & (1u << 3)) ? 11 : (flags & (1u << 4)) ? 9 : (flags & (1u << 5)) ? 8
                            : (flags & (1u << 6)) ? 12 : 11;
        const uint32_t filter = (flags & (1u << 7)) ? 0 : 3;
        // An index outside the table is skipped, which keeps the write off the sections behind it.
        if (sampler.index < layout.sampler_count)
            zcl_sampler_descriptor_fill(job->block.cpu + layout.samplers + 32 * sampler.index, flags & 1u, wrap,
                                        filter);
    }
    zclp_fill_shader_state(state, job);
    // Needs the TLS and WLS set up above, whose addresses and codes it packs.
    zcl_dispatch_write_local_storage(state, job);
    zclp_write_defaults(state, job);
    return ZCL_OK;
}

/* A copy of the master: same layout and bindings, own storage, the same
 * bytes in every job block. */
static uint32_t zclp_state_copy(zcl_dispatch_state *master, zcl_dispatch_state **out)
{
    zcl_device_kernel *dk = master->dk;
    zcl_dispatch_state *state = static_cast<zcl_dispatch_state *>(cmem_heap_alloc(&dk->cctx->cl.heap, sizeof(*state)));
    if (!state)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // The copy gets its own TLS, WLS and job block first; the refresh then only has to transfer
    // contents. A failure there needs the full destroy, while a failed init has already released
    // its contents.
    uint32_t status = zclp_state_init(dk, master->layout, master->bindings, state);
    if (status != ZCL_OK) {
        cmem_heap_free(state);
        return status;
    }
    status = zcl_dispatch_state_refresh(state, master);
    if (status != ZCL_OK) {
        zclp_state_destroy(state);
        return status;
    }
    *out = state;
    return ZCL_OK;
}

// Brings `state` to the contents of `master` without sharing storage: first the WLS, then the
// number of jobs, then the bytes. Anything that holds an address inside a state is skipped or
// written anew. Both must belong to the same kernel and table, since the copies assume equal
// layouts. The caller keeps argument writes away meanwhile, as zcl_dispatch_take does with the
// pool's lock.
uint32_t zcl_dispatch_state_refresh(zcl_dispatch_state *state, zcl_dispatch_state *master)
{
    if (state->dk != master->dk || state->bindings != master->bindings)
        return ZCL_ERR_OVERFLOW;
    /* The WLS follows the master's parameters. */
    if (master->wls.block.cpu) {
        // A larger block is kept, and the old one is freed only after the new one exists, so a
        // failed allocation leaves the state usable.
        if (state->wls.size < master->wls.size || !state->wls.block.cpu) {
            zcl_gpu_block block;
            uint32_t status = zcl_gpu_block_alloc(state->dk->context, master->wls.size, 12, &block);
            if (status != ZCL_OK)
                return status;
            zcl_gpu_block_free(&state->wls.block);
            state->wls.block = block;
            state->wls.size = master->wls.size;
        }
    } else {
        zcl_gpu_block_free(&state->wls.block);
        state->wls.size = 0;
    }
    state->wls.mantissa = master->wls.mantissa;
    state->wls.exponent = master->wls.exponent;
    state->wls.instance_exponent = master->wls.instance_exponent;
    // Copied as well, so that a later resize starts from the same instance count.
    state->wls.pending_instances = master->wls.pending_instances;

    /* Same number of job blocks as the master. */
    zcl_dispatch_free_extra_jobs(state);
    // Rebuilding the chain from one job avoids matching up old blocks. If it stops halfway, the
    // jobs added so far remain linked and the next refresh frees them.
    zcl_job_block *mine = &state->first;
    for (zcl_job_block *theirs = master->first.next; theirs; theirs = theirs->next) {
        zcl_job_block *added = nullptr;
        uint32_t status = zclp_extra_job(state, mine, &added);
        if (status != ZCL_OK)
            return status;
        mine = added;
    }
    const zcl_dispatch_layout &layout = state->layout;
    mine = &state->first;
    for (zcl_job_block *theirs = &master->first; theirs && mine; theirs = theirs->next, mine = mine->next) {
        /* The invocation area, uniform data and push area, then everything
         * after the local-storage descriptor (first block only). */
        memcpy(mine->block.cpu + 32, theirs->block.cpu + 32, 32);
        // Starts behind the UBO table on purpose: its entries are addresses into the master's
        // block. Uniform data and push area are adjacent, so one copy up to the local-storage
        // descriptor takes both.
        const uint32_t start = layout.ubo_data ? layout.ubo_data : layout.push;
        if (start)
            memcpy(mine->block.cpu + start, theirs->block.cpu + start, layout.local_storage - start);
        if (mine == &state->first) {
            const uint32_t after = layout.local_storage + ZCL_LOCAL_STORAGE_BYTES;
            memcpy(mine->block.cpu + after, theirs->block.cpu + after, layout.total - after);
        }
        // The master's descriptor names the master's TLS and WLS; running on those would make two
        // dispatches share scratch memory.
        zcl_dispatch_write_local_storage(state, mine);
    }
    // The uniform and push bytes just copied into the first block contain the master's section
    // addresses, so the state's own are put back. This must follow the copy.
    zclp_write_defaults(state, &state->first);
    return ZCL_OK;
}

/* ---- Pool ---- */

uint32_t zcl_dispatch_pool_create(zcl_device_kernel *dk)
{
    // Stays null until the pool is complete; the argument writers return early on null and
    // zcl_dispatch_take reports an error.
    dk->pool = nullptr;
    zcl_dispatch_pool *pool = static_cast<zcl_dispatch_pool *>(cmem_heap_alloc(&dk->cctx->cl.heap, sizeof(*pool)));
    if (!pool)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    memset(pool, 0, sizeof(*pool));
    if (pthread_mutex_init(&pool->mutex, nullptr) != 0) {
        cmem_heap_free(pool);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    zcl_dispatch_layout layout;
    uint32_t status = zcl_dispatch_layout_compute(dk->compiled, &layout);
    zcl_binding_table *bindings = nullptr;
    if (status == ZCL_OK)
        status = zcl_binding_table_build(dk->cctx, layout, dk->compiled, &bindings);
    zcl_dispatch_state *master = nullptr;
    if (status == ZCL_OK) {
        master = static_cast<zcl_dispatch_state *>(cmem_heap_alloc(&dk->cctx->cl.heap, sizeof(*master)));
        status = master ? zclp_state_init(dk, layout, bindings, master) : (uint32_t)ZCL_ERR_OUT_OF_HOST_MEMORY;
        if (status != ZCL_OK) {
            cmem_heap_free(master);
            master = nullptr;
        }
    }
    // The master took its own reference in zclp_state_init, so the builder's reference is dropped
    // on success and failure alike.
    zcl_binding_table_release(bindings);
    if (status != ZCL_OK) {
        pthread_mutex_destroy(&pool->mutex);
        cmem_heap_free(pool);
        return status;
    }
    // Lets the state find its way back in zcl_dispatch_state_release; zclp_state_init leaves it
    // null.
    master->pool = pool;
    pool->head = master;
    pool->length = 1;
    dk->pool = pool;
    return ZCL_OK;
}

// Frees the states that are in the pool. One that is still taken is not in the list, and its
// release would lock this pool's mutex, so all taken states must be back first.
void zcl_dispatch_pool_destroy(zcl_device_kernel *dk)
{
    zcl_dispatch_pool *pool = dk->pool;
    if (!pool)
        return;
    while (pool->head) {
        zcl_dispatch_state *state = pool->head;
        pool->head = state->next;
        zclp_state_destroy(state);
    }
    pthread_mutex_destroy(&pool->mutex);
    cmem_heap_free(pool);
    dk->pool = nullptr;
}

// Writes a value into every job of the master, because each job has its own uniform data and push
// area. States further down the pool stay stale until zcl_dispatch_take refreshes them. The lock
// keeps the head from changing during the write.
void zcl_dispatch_write_row(zcl_device_kernel *dk, uint32_t row, const void *bytes, uint32_t size)
{
    zcl_dispatch_pool *pool = dk->pool;
    if (!pool)
        return;
    pthread_mutex_lock(&pool->mutex);
    zcl_dispatch_state *master = pool->head;
    if (master)
        for (zcl_job_block *job = &master->first; job; job = job->next)
            zcl_binding_row_write(master->bindings, row, job, bytes, size);
    pthread_mutex_unlock(&pool->mutex);
}

void zcl_dispatch_write_image(zcl_device_kernel *dk, uint32_t index, const uint8_t properties[28],
                              const uint8_t texture[32], const uint8_t records[2][32], const uint64_t words[2])
{
    zcl_dispatch_pool *pool = dk->pool;
    if (!pool)
        return;
    pthread_mutex_lock(&pool->mutex);
    zcl_dispatch_state *master = pool->head;
    const zcl_binding_row &row = master->bindings->rows[index];
    // Image descriptors and properties are shared by all jobs of a state, so one write to the
    // first block is enough.
    uint8_t *block = master->first.block.cpu;
    if (row.used && (row.type == ZCL_ROW_READ_IMAGE || row.type == ZCL_ROW_WRITE_IMAGE)) {
        if (row.properties)
            memcpy(block + row.properties, properties, 28);
        const bool read_only = row.type == ZCL_ROW_READ_IMAGE;
        if (read_only && row.slots)
            memcpy(block + row.descriptor[0], texture, 32);
        // A read image has one slot, whose record goes to descriptor[1] because descriptor[0]
        // holds the texture. A writable image puts record s at descriptor[s].
        for (uint32_t s = 0; s < row.slots; ++s) {
            memcpy(block + row.descriptor[read_only ? 1 : s], records[s], 32);
            zcl_put64(block + row.attribute[s], words[s]);
        }
    }
    pthread_mutex_unlock(&pool->mutex);
}

void zcl_dispatch_write_arg(zcl_device_kernel *dk, uint32_t index, const void *bytes, uint32_t size)
{
    // An argument's index is its row number, as the table puts the arguments first.
    zcl_dispatch_write_row(dk, index, bytes, size);
}

void zcl_dispatch_write_builtin(zcl_device_kernel *dk, uint32_t builtin, const void *bytes, uint32_t size)
{
    // Built-in rows follow the arguments: with 3 arguments, built-in 2 is row 5.
    zcl_dispatch_write_row(dk, dk->arg_count + builtin, bytes, size);
}

// Takes the master for one enqueue and makes the next state the master with the same argument
// values, so later argument writes do not touch a dispatch that is on its way. The caller owns
// `out` until zcl_dispatch_state_release. On failure the pool keeps its old master and `out` is
// null.
uint32_t zcl_dispatch_take(zcl_device_kernel *dk, const zcl_ndrange *range, zcl_dispatch_state **out)
{
    *out = nullptr;
    zcl_dispatch_pool *pool = dk->pool;
    if (!pool)
        return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
    // Held until a new master is in place. An argument write in between would reach a state that
    // the refresh is just overwriting, and be lost.
    pthread_mutex_lock(&pool->mutex);
    zcl_dispatch_state *master = pool->head;
    pool->head = master->next;
    master->next = nullptr;
    pool->length--;
    // Jobs and WLS are settled before the refresh, which copies the job chain and the WLS size to
    // the next master.
    uint32_t status = zcl_dispatch_prepare_jobs(master, range);
    if (status == ZCL_OK)
        status = zcl_dispatch_size_wls(master, range);
    if (status == ZCL_OK && pool->head) {
        status = zcl_dispatch_state_refresh(pool->head, master);
    } else if (status == ZCL_OK) {
        /* The pool never stays without a master: argument writes made
         * while this dispatch runs would have nowhere to go. */
        zcl_dispatch_state *copy = nullptr;
        status = zclp_state_copy(master, &copy);
        if (status == ZCL_OK) {
            copy->pool = pool;
            pool->head = copy;
            pool->length++;
        }
    }
    if (status != ZCL_OK) {
        /* The master goes back with its argument values. */
        master->next = pool->head;
        pool->head = master;
        pool->length++;
        pthread_mutex_unlock(&pool->mutex);
        return status;
    }
    master->pool = pool;
    pthread_mutex_unlock(&pool->mutex);
    // The state is out of the pool by now, so argument writes can no longer reach it and the sync
    // needs no lock.
    for (zcl_job_block *job = &master->first; job; job = job->next)
        cmem_mapping_sync_to_gpu(&job->block.mapping);
    if (master->wls.block.cpu)
        cmem_mapping_sync_to_gpu(&master->wls.block.mapping);
    *out = master;
    return ZCL_OK;
}

// Returns a state after its dispatch; the GPU must be done with it, since its link is changed here
// and its memory may be reused or freed.
void zcl_dispatch_state_release(zcl_dispatch_state *state)
{
    zcl_dispatch_pool *pool = state->pool;
    zcl_job_block *last = &state->first;
    while (last->next)
        last = last->next;
    // Cuts whatever was chained behind the last job, so that the next use of this state ends with
    // its own jobs.
    zcl_put64(last->block.cpu + 24, 0);
    if (!pool) {
        zclp_state_destroy(state);
        return;
    }
    pthread_mutex_lock(&pool->mutex);
    // Goes in second place, never in front: the head holds the current argument values and this
    // state holds old ones. A pool of M, A becomes M, S, A, and S is refreshed from M when M is
    // taken.
    if (pool->head) {
        state->next = pool->head->next;
        pool->head->next = state;
    } else {
        state->next = nullptr;
        pool->head = state;
    }
    pool->length++;
    pthread_mutex_unlock(&pool->mutex);
}
