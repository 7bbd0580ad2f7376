/* The loader of compiled shaders: reads a compiled-shader container with the
 * container reader, keeps the parsed tree and every table made from it in
 * one arena owned by the record, and copies the code into GPU memory. */
#include "gles/zuno_gles_binary.h"
#include "gles/src/zuno_gles_binary_priv.h"

#include <string.h>

#include "common_context/zuno_cctx.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "opencl/compiler/zuno_clcc.h"

int gles_binary_fail_at;

namespace {

/* Alignment of the code in GPU memory (log2). */
const uint32_t glesp_code_align = 7;
/* Symbol names are compared up to this many bytes. */
const size_t glesp_name_limit = 1024;
/* Argument symbols are named this, followed by the argument's index. */
const char glesp_param_prefix[] = "kernel_param_";
/* Bits of a symbol's flags. */
const uint32_t glesp_symbol_active = 0x4;
/* Register locations of the executable that hold constants, not symbols. */
const uint16_t glesp_immediate16 = 0xFFFE;
const uint16_t glesp_immediate32 = 0xFFFF;
/* Job set-up has room for this many fast-access uniform words. */
const uint64_t glesp_max_push_words = 64;
/* The shader state holds the compute preload in bits 0-14, the push-word
 * count from bit 15 on. Bit 15 of the compiled word is the second
 * descriptor layout's "makes subroutine calls" bit, which names no
 * preloaded register: the state word leaves it out, as the linkers of
 * the other stages do. */
const uint16_t glesp_preload_state_bits = 0x7FFF;

/* An arena of heap blocks, freed together. */
struct glesp_block {
    glesp_block *next;
    uint64_t padding;
};
struct glesp_arena {
    cmem_heap *heap;
    glesp_block *blocks;
    bool failed;
    const char *read_error; /* the container reader's first message */
};

/* Whether the loader's next allocation is the one a test makes fail. */
bool glesp_alloc_fails()
{
    return gles_binary_fail_at != 0 && --gles_binary_fail_at == 0;
}

void *glesp_heap_alloc(cmem_heap *heap, size_t size)
{
    return glesp_alloc_fails() ? nullptr : cmem_heap_alloc(heap, size);
}

void *glesp_arena_alloc(void *user, size_t size)
{
    glesp_arena *arena = static_cast<glesp_arena *>(user);
    glesp_block *block = static_cast<glesp_block *>(glesp_heap_alloc(arena->heap, sizeof(glesp_block) + size));
    if (!block) {
        arena->failed = true;
        return nullptr;
    }
    block->next = arena->blocks;
    arena->blocks = block;
    void *memory = block + 1;
    memset(memory, 0, size);
    return memory;
}

void glesp_arena_free_all(glesp_arena *arena)
{
    while (arena->blocks) {
        glesp_block *next = arena->blocks->next;
        cmem_heap_free(arena->blocks);
        arena->blocks = next;
    }
}

/* The reader's messages are static texts: the first one says why. */
void glesp_stream_error(cmpbe_chunk_stream *stream, int, const char *message)
{
    glesp_arena *arena = static_cast<glesp_arena *>(stream->user_data);
    if (arena && !arena->read_error)
        arena->read_error = message;
}

/* Container kinds of image and sampler handles, and the argument code each
 * becomes. */
struct glesp_sampled_code {
    uint32_t container_kind;
    uint32_t code;
};
const glesp_sampled_code glesp_sampled_codes[] = {
#define GLES_SAMPLED_KIND(container_kind, code) { container_kind, code },
#include "gles/src/zuno_gles_binary_kinds.def"
#undef GLES_SAMPLED_KIND
};

char *glesp_text(glesp_arena *arena, const cmpbe_chunk_STRI &text)
{
    char *out = static_cast<char *>(glesp_arena_alloc(arena, (size_t)text.size + 1));
    if (out && text.size)
        memcpy(out, text.data, text.size);
    return out;
}

/* The index n of a symbol named "kernel_param_<n>", or -1. */
int64_t glesp_param_index(const char *name)
{
    const size_t prefix = sizeof(glesp_param_prefix) - 1;
    if (strncmp(name, glesp_param_prefix, prefix) != 0 || !name[prefix])
        return -1;
    int64_t n = 0;
    for (const char *at = name + prefix; *at; ++at) {
        if (*at < '0' || *at > '9' || n > 0xFFFF)
            return -1;
        n = n * 10 + (*at - '0');
    }
    return n > 0xFFFF ? -1 : n;
}

uint32_t glesp_symbol_size(const cmpbe_chunk_SYMB &symbol)
{
    return symbol.symd ? symbol.symd->size : 0;
}

/* The symbol table from the uniform symbols: names, sizes, locations.
 * GLES_BINARY_OK, GLES_BINARY_OUT_OF_MEMORY, or GLES_BINARY_NO_KERNEL when
 * the active symbols' sizes add up past what a symbol index can hold: the
 * sizes come from the application, and every index the lookup reports
 * must be a real one. */
uint32_t glesp_read_symbols(glesp_arena *arena, const cmpbe_chunk_SSYM &uniforms, gles_binary_shader *shader)
{
    gles_binary_symbol *symbols = static_cast<gles_binary_symbol *>(
        glesp_arena_alloc(arena, sizeof(gles_binary_symbol) * (uniforms.count ? uniforms.count : 1)));
    if (!symbols)
        return GLES_BINARY_OUT_OF_MEMORY;
    uint64_t active_total = 0;
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        const cmpbe_chunk_SYMB &in = uniforms.symb[i];
        gles_binary_symbol &out = symbols[i];
        out.name = glesp_text(arena, in.name);
        if (!out.name)
            return GLES_BINARY_OUT_OF_MEMORY;
        out.size = glesp_symbol_size(in);
        out.active = (in.flags & glesp_symbol_active) ? 1 : 0;
        if (out.active) {
            active_total += out.size;
            if (active_total > (uint64_t)INT32_MAX)
                return GLES_BINARY_NO_KERNEL;
        }
        out.location.buffer = in.binding == 0xFFFF ? -1 : (int32_t)in.binding;
        out.location.offset = in.location;
        if (in.nof_rloc) {
            gles_binary_sublocation *pieces = static_cast<gles_binary_sublocation *>(
                glesp_arena_alloc(arena, sizeof(gles_binary_sublocation) * in.nof_rloc));
            if (!pieces)
                return GLES_BINARY_OUT_OF_MEMORY;
            for (uint32_t r = 0; r < in.nof_rloc; ++r)
                pieces[r] = { in.rloc[r].reg_offset, in.rloc[r].size, in.rloc[r].uni_offset };
            out.location.sublocation_count = in.nof_rloc;
            out.location.sublocations = pieces;
        }
        if (in.sini) {
            out.init_words = in.sini->values;
            out.init_word_count = in.sini->count;
        }
    }
    shader->symbols.count = uniforms.count;
    shader->symbols.symbols = symbols;
    return GLES_BINARY_OK;
}

/* The argument table: every "kernel_param_<n>" of the uniform, image and
 * sampler tables at row n. False with *status for a container whose
 * arguments do not form one table. */
bool glesp_read_args(glesp_arena *arena, const cmpbe_chunk_CMMN &common, gles_binary_shader *shader,
                     uint32_t *status)
{
    const cmpbe_chunk_SSYM *tables[] = { &common.suni, &common.simg, &common.ssmp };
    int64_t highest = -1;
    for (const cmpbe_chunk_SSYM *table : tables)
        for (uint32_t i = 0; i < table->count; ++i) {
            char name[64] = "";
            const cmpbe_chunk_STRI &text = table->symb[i].name;
            if (text.size >= sizeof(name))
                continue;
            memcpy(name, text.data, text.size);
            const int64_t n = glesp_param_index(name);
            if (n > highest)
                highest = n;
        }
    const uint32_t count = (uint32_t)(highest + 1);
    gles_binary_arg *args =
        static_cast<gles_binary_arg *>(glesp_arena_alloc(arena, sizeof(gles_binary_arg) * (count ? count : 1)));
    bool *seen = static_cast<bool *>(glesp_arena_alloc(arena, count ? count : 1));
    if (!args || !seen) {
        *status = GLES_BINARY_OUT_OF_MEMORY;
        return false;
    }
    for (const cmpbe_chunk_SSYM *table : tables)
        for (uint32_t i = 0; i < table->count; ++i) {
            const cmpbe_chunk_SYMB &symbol = table->symb[i];
            char name[64] = "";
            if (symbol.name.size >= sizeof(name))
                continue;
            memcpy(name, symbol.name.data, symbol.name.size);
            const int64_t n = glesp_param_index(name);
            if (n < 0)
                continue;
            if (seen[n]) {
                *status = GLES_BINARY_NO_KERNEL;
                return false;
            }
            seen[n] = true;
            gles_binary_arg &arg = args[n];
            arg.used = (symbol.flags & glesp_symbol_active) ? 1 : 0;
            arg.descriptor_index = 0;
            if (table == &common.suni) {
                arg.code = GLES_BINARY_ARG_TYPED;
                arg.type = &symbol.type;
                arg.size = glesp_symbol_size(symbol);
                continue;
            }
            const uint32_t kind = symbol.type.tpsa ? symbol.type.tpsa->kind : 0xFFFFFFFFu;
            bool known = false;
            for (const glesp_sampled_code &row : glesp_sampled_codes)
                if (row.container_kind == kind) {
                    arg.code = row.code;
                    known = true;
                }
            if (!known || (table == &common.ssmp) != (arg.code == GLES_BINARY_ARG_SAMPLER)) {
                *status = GLES_BINARY_NO_KERNEL;
                return false;
            }
            /* An image or sampler is found by its symbol's address, the
             * hardware index the code names it by; one without an address
             * is not read by the kernel. */
            if (symbol.address == GLES_BINARY_NO_ADDRESS)
                arg.used = 0; /* no descriptor: index 0 */
            else if (symbol.address > 0xFFFFu) {
                *status = GLES_BINARY_NO_KERNEL;
                return false;
            } else
                arg.descriptor_index = symbol.address;
        }
    for (uint32_t n = 0; n < count; ++n)
        if (!seen[n]) {
            *status = GLES_BINARY_NO_KERNEL;
            return false;
        }
    shader->arg_count = count;
    shader->args = args;
    return true;
}

/* The field a relocation kind patches. */
struct glesp_relocation_kind {
    uint32_t kind;
    uint32_t start_bit;
    uint32_t width;
    uint32_t low16_addend;
    uint32_t carry_bit; /* 0: no second field */
};
const glesp_relocation_kind glesp_relocation_kinds[] = {
#define GLES_RELOCATION_KIND(kind, start_bit, width, low16_addend, carry_bit) \
    { kind, start_bit, width, low16_addend, carry_bit },
#include "gles/src/zuno_gles_relocation_kinds.def"
#undef GLES_RELOCATION_KIND
};
/* Width of the field that takes the carry of kinds patching 16 bits. */
const uint32_t glesp_carry_width = 8;

const glesp_relocation_kind *glesp_relocation_kind_of(uint32_t kind)
{
    for (const glesp_relocation_kind &row : glesp_relocation_kinds)
        if (row.kind == kind)
            return &row;
    return nullptr;
}

/* Bit fields of the code: bit n is bit n % 8 of byte n / 8, which is the
 * numbering of the code's little-endian words. */
uint64_t glesp_bits_get(const uint8_t *code, uint64_t bit, uint32_t width)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint64_t at = bit + i;
        value |= (uint64_t)((code[at >> 3] >> (at & 7)) & 1u) << i;
    }
    return value;
}

void glesp_bits_set(uint8_t *code, uint64_t bit, uint32_t width, uint64_t value)
{
    for (uint32_t i = 0; i < width; ++i) {
        const uint64_t at = bit + i;
        const uint8_t mask = (uint8_t)(1u << (at & 7));
        if ((value >> i) & 1u)
            code[at >> 3] |= mask;
        else
            code[at >> 3] &= (uint8_t)~mask;
    }
}

/* Checks every code relocation before anything is patched: each must be of
 * a known kind and every bit it patches must lie inside the code (the
 * entries come from the application through the program binary). */
uint32_t glesp_check_relocations(const cmpbe_chunk_EBIN &binary)
{
    if (!binary.grel)
        return GLES_BINARY_OK;
    const uint64_t code_bits = (uint64_t)binary.objc.size * 8;
    for (uint32_t i = 0; i < binary.grel->nof_global_relo; ++i) {
        const cmpbe_chunk_RELO &entry = binary.grel->relo[i];
        if (entry.section_idx != 0)
            continue;
        const glesp_relocation_kind *row = glesp_relocation_kind_of(entry.kind);
        if (!row)
            return GLES_BINARY_NO_KERNEL;
        const uint64_t first = (uint64_t)entry.offset * 8;
        if ((((uint64_t)entry.offset + 8) & ~7ull) > binary.objc.size)
            return GLES_BINARY_NO_KERNEL;
        if (first + row->start_bit + row->width > code_bits)
            return GLES_BINARY_NO_KERNEL;
        if (row->carry_bit && first + row->carry_bit + glesp_carry_width > code_bits)
            return GLES_BINARY_NO_KERNEL;
    }
    return GLES_BINARY_OK;
}

/* Patches the checked relocations of the code's own section with the code's
 * GPU address. */
void glesp_apply_relocations(const cmpbe_chunk_GREL &relocations, uint64_t address, uint8_t *code)
{
    for (uint32_t i = 0; i < relocations.nof_global_relo; ++i) {
        const cmpbe_chunk_RELO &entry = relocations.relo[i];
        const glesp_relocation_kind *row = glesp_relocation_kind_of(entry.kind);
        if (entry.section_idx != 0 || !row || !row->width)
            continue;
        const uint64_t first = (uint64_t)entry.offset * 8;
        const uint64_t addend = row->low16_addend ? (address & 0xFFFFu) : address;
        const uint64_t sum = glesp_bits_get(code, first + row->start_bit, row->width) + addend;
        const uint64_t mask = row->width == 64 ? ~0ull : (1ull << row->width) - 1;
        glesp_bits_set(code, first + row->start_bit, row->width, sum & mask);
        if (!row->carry_bit)
            continue;
        const uint64_t carry = (sum >> 16) & 1u;
        const uint64_t high = (uint64_t)((int64_t)address >> 16);
        const uint64_t field = glesp_bits_get(code, first + row->carry_bit, glesp_carry_width);
        glesp_bits_set(code, first + row->carry_bit, glesp_carry_width, (field + high + carry) & 0xFFu);
    }
}

/* The compiler's target for fix-ups: 64-bit addresses on the GPU the
 * containers are built for by default. */
const clcc_target_key glesp_fixup_target = { 64, 0x130000 };

/* Writes the value of every uniform the externals dictionary names (the
 * dictionary holds a pointer to each 64-bit value) into the parsed code at the symbol's fix-up points, before the code is uploaded.
 * Fix-ups the compiler refuses (an unknown kind, a field past the code, a
 * target that cannot patch) make the binary unusable. */
uint32_t glesp_apply_fixups(cctx_context *ctx, const cmpbe_chunk_CMMN &common, cmpbe_chunk_EBIN &binary,
                            const cutils_dict *externals)
{
    if (!externals || !binary.objc.data || !binary.objc.size)
        return GLES_BINARY_OK;
    for (uint32_t i = 0; i < common.suni.count; ++i) {
        const cmpbe_chunk_SYMB &symbol = common.suni.symb[i];
        char name[glesp_name_limit + 1];
        if (!symbol.nof_fixp || symbol.name.size == 0 || symbol.name.size > glesp_name_limit)
            continue;
        memcpy(name, symbol.name.data, symbol.name.size);
        name[symbol.name.size] = 0;
        void *value = nullptr;
        if (!cutils_dict_contains(externals, name) || cutils_dict_lookup(externals, name, &value) != 0 || !value)
            continue;
        clcc_relocation *list = static_cast<clcc_relocation *>(
            glesp_heap_alloc(&ctx->cpom.heap, sizeof(clcc_relocation) * (size_t)symbol.nof_fixp));
        if (!list)
            return GLES_BINARY_OUT_OF_MEMORY;
        for (uint32_t f = 0; f < symbol.nof_fixp; ++f) {
            const cmpbe_chunk_FIXP &fixup = symbol.fixp[f];
            list[f] = { fixup.kind, fixup.offset, fixup.value, (uint8_t)(fixup.needs_high ? 1 : 0), {} };
        }
        const uint32_t status = clcc_patch_relocations(&glesp_fixup_target, list, symbol.nof_fixp,
                                                       *static_cast<const uint64_t *>(value), binary.objc.data,
                                                       binary.objc.size);
        cmem_heap_free(list);
        if (status != 0)
            return GLES_BINARY_NO_KERNEL;
    }
    return GLES_BINARY_OK;
}

uint32_t glesp_upload_code(cctx_context *ctx, gles_binary_shader *shader, const cmpbe_chunk_EBIN &binary)
{
    const cmpbe_chunk_OBJC &code = binary.objc;
    const uint64_t size = code.size ? code.size : 1;
    if (glesp_alloc_fails() || cmem_hmem_alloc(&ctx->cpom.code_heap, &shader->code, size, glesp_code_align) != 0)
        return GLES_BINARY_OUT_OF_GPU_MEMORY;
    cmem_mapping mapping = {};
    if (cmem_hmem_map(&shader->code, &mapping) != 0) {
        cmem_hmem_free(&shader->code);
        return GLES_BINARY_OUT_OF_MEMORY;
    }
    shader->shader_address = shader->code.gpu_va;
    uint8_t *cpu = static_cast<uint8_t *>(mapping.cpu);
    if (code.size) {
        memcpy(cpu, code.data, code.size);
        if (binary.grel && shader->shader_address)
            glesp_apply_relocations(*binary.grel, shader->shader_address, cpu);
    }
    cmem_mapping_sync_to_gpu(&mapping);
    cmem_mapping_unmap(&mapping);
    return GLES_BINARY_OK;
}

/* Rounds up to a multiple of 16 in 64 bits: sizes near 4 GiB stay large. */
uint64_t glesp_round16(uint64_t value)
{
    return (value + 15) & ~15ull;
}

/* The code record and what job set-up reads from it: the fast-access
 * uniform words, the compute preload and the header flags. */
uint32_t glesp_read_code_record(const cmpbe_chunk_CCOM &compute, const cmpbe_chunk_EBIN &binary,
                                gles_binary_shader *shader)
{
    const cmpbe_chunk_FSHA &header = binary.fsha;
    /* nof_rmu counts the 8-byte register slots the code reads: one push
     * word each. */
    const uint64_t push_words = header.nof_rmu;
    if (push_words > glesp_max_push_words)
        return GLES_BINARY_NO_KERNEL;
    const uint16_t preload = binary.ktne && binary.ktne->spdc ? binary.ktne->spdc->preload_compute : 0;
    gles_binary_code_record &record = shader->code_record;
    record.offset_units = (uint32_t)(glesp_round16(header.offset) / 16);
    record.tls_units = (uint32_t)(glesp_round16(header.tls_size) / 16);
    record.workgroup_local_size = compute.kern.workgroup_local_size;
    record.fast_uniform_bytes = header.nof_rmu;
    record.register_count = header.nof_reg;
    record.flags = header.flags;
    record.preload = preload;
    shader->push_word_count = (uint32_t)push_words;
    shader->state_value = preload & glesp_preload_state_bits;
    shader->flags = header.flags;
    return GLES_BINARY_OK;
}

/* Constants the code expects in fast-access uniform registers: 16-bit ones
 * take the range's uniform offset, 32-bit ones its size and uniform offset
 * as the upper and lower halves. They are also the push values job set-up
 * writes. */
bool glesp_read_immediates(glesp_arena *arena, const cmpbe_chunk_EBIN &binary, gles_binary_shader *shader)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < binary.nof_rloc; ++i)
        if (binary.rloc[i].sym_idx == glesp_immediate16 || binary.rloc[i].sym_idx == glesp_immediate32)
            ++count;
    if (!count)
        return true;
    gles_binary_immediate *immediates =
        static_cast<gles_binary_immediate *>(glesp_arena_alloc(arena, sizeof(gles_binary_immediate) * count));
    gles_binary_push_value *values =
        static_cast<gles_binary_push_value *>(glesp_arena_alloc(arena, sizeof(gles_binary_push_value) * count));
    uint8_t *bytes = static_cast<uint8_t *>(glesp_arena_alloc(arena, (size_t)4 * count));
    if (!immediates || !values || !bytes)
        return false;
    uint32_t n = 0;
    for (uint32_t i = 0; i < binary.nof_rloc; ++i) {
        const cmpbe_chunk_RLOC &entry = binary.rloc[i];
        if (entry.sym_idx == glesp_immediate16)
            immediates[n] = { entry.uni_offset, entry.reg_offset, 2 };
        else if (entry.sym_idx == glesp_immediate32)
            immediates[n] = { (uint32_t)entry.size << 16 | entry.uni_offset, entry.reg_offset, 4 };
        else
            continue;
        uint8_t *data = bytes + 4 * n;
        for (uint32_t b = 0; b < 4; ++b)
            data[b] = (uint8_t)(immediates[n].value >> (8 * b));
        values[n] = { immediates[n].register_offset, immediates[n].width, data };
        ++n;
    }
    shader->immediate_count = count;
    shader->immediates = immediates;
    shader->push_value_count = count;
    shader->push_values = values;
    return true;
}

/* Samplers the kernel declares with a value: every sampler symbol with an
 * address, an opaque type and an initialiser. */
bool glesp_read_constant_samplers(glesp_arena *arena, const cmpbe_chunk_SSYM &samplers, gles_binary_shader *shader)
{
    uint32_t count = 0;
    for (uint32_t pass = 0; pass < 2; ++pass) {
        gles_binary_constant_sampler *out = nullptr;
        if (pass == 1) {
            if (!count)
                return true;
            out = static_cast<gles_binary_constant_sampler *>(
                glesp_arena_alloc(arena, sizeof(gles_binary_constant_sampler) * count));
            if (!out)
                return false;
            shader->constant_samplers = out;
            shader->constant_sampler_count = count;
        }
        uint32_t n = 0;
        for (uint32_t i = 0; i < samplers.count; ++i) {
            const cmpbe_chunk_SYMB &symbol = samplers.symb[i];
            if (symbol.address == GLES_BINARY_NO_ADDRESS || !symbol.type.tpsa || !symbol.sini || !symbol.sini->count)
                continue;
            if (out)
                out[n] = { symbol.address, symbol.sini->values[0] };
            ++n;
        }
        count = n;
    }
    return true;
}

/* Register ranges of the uniform symbols must stay inside the uniform
 * buffer their address names: argument bytes are written through them. */
bool glesp_ranges_fit(const cmpbe_chunk_CMMN &common)
{
    for (uint32_t i = 0; i < common.suni.count; ++i) {
        const cmpbe_chunk_SYMB &symbol = common.suni.symb[i];
        const uint32_t bank = symbol.address >> 16;
        if (symbol.address == GLES_BINARY_NO_ADDRESS || bank >= common.ubuf.count)
            continue;
        const uint64_t buffer = glesp_round16(common.ubuf.sizes[bank]);
        for (uint32_t r = 0; r < symbol.nof_rloc; ++r) {
            const cmpbe_chunk_RLOC &range = symbol.rloc[r];
            if ((uint64_t)(symbol.address & 0xFFFFu) + range.uni_offset + range.size > buffer)
                return false;
        }
    }
    return true;
}

} // namespace

uint32_t gles_binary_shader_load(cctx_context *ctx, gles_binary_shader **out, const void *data,
                                 cutils_dict *externals, uint64_t size, const char **reason)
{
    *out = nullptr;
    if (reason)
        *reason = nullptr;
    glesp_arena arena = { &ctx->cpom.heap, nullptr, false, nullptr };
    gles_binary_shader *shader =
        static_cast<gles_binary_shader *>(glesp_heap_alloc(&ctx->cpom.heap, sizeof(gles_binary_shader)));
    if (!shader)
        return GLES_BINARY_OUT_OF_MEMORY;
    memset(shader, 0, sizeof(*shader));

    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, glesp_arena_alloc, nullptr, glesp_stream_error, data,
                                 size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (size_t)size);
    stream.user_data = &arena;
    cmpbe_chunk_QCF2 *root = nullptr;
    uint32_t status = GLES_BINARY_OK;
    if (!data || !size || cmpbe_chunk_read_QCF2(&stream, &root) != 0) {
        status = arena.failed ? GLES_BINARY_OUT_OF_MEMORY : GLES_BINARY_NO_KERNEL;
        if (reason && status == GLES_BINARY_NO_KERNEL)
            *reason = arena.read_error ? arena.read_error : "no container";
    } else if (!root->ccom || root->ccom->cmmn.nof_ebin == 0)
        status = GLES_BINARY_NO_KERNEL;
    if (status != GLES_BINARY_OK) {
        glesp_arena_free_all(&arena);
        cmem_heap_free(shader);
        return status;
    }

    const cmpbe_chunk_CCOM &compute = *root->ccom;
    const cmpbe_chunk_CMMN &common = compute.cmmn;
    const cmpbe_chunk_EBIN &binary = common.ebin[0];
    shader->root = root;
    shader->work_registers = binary.fsha.nof_reg;
    shader->register_flag = binary.fsha.nof_reg > 32 ? 0 : 1;
    shader->private_memory = binary.fsha.tls_size;
    shader->static_local_size = compute.kern.workgroup_local_size;
    shader->uniform_buffer_count = common.ubuf.count;
    shader->resource_counts[0] = (uint16_t)common.ubuf.count;
    shader->resource_counts[1] = (uint16_t)common.simg.count;
    shader->resource_counts[2] = (uint16_t)common.ssmp.count;
    if (compute.kern.workgroup_size) {
        shader->has_required_size = 1;
        shader->required_size[0] = compute.kern.workgroup_size->x;
        shader->required_size[1] = compute.kern.workgroup_size->y;
        shader->required_size[2] = compute.kern.workgroup_size->z;
    }
    if (compute.kern.thread_limit_hint) {
        shader->has_thread_limit = 1;
        shader->thread_limit = compute.kern.thread_limit_hint;
    }
    int64_t *sizes = static_cast<int64_t *>(
        glesp_arena_alloc(&arena, sizeof(int64_t) * (common.ubuf.count ? common.ubuf.count : 1)));
    shader->name = glesp_text(&arena, compute.kern.name);
    status = !sizes || !shader->name ? GLES_BINARY_OUT_OF_MEMORY : glesp_read_symbols(&arena, common.suni, shader);
    if (status == GLES_BINARY_OK)
        status = gles_binary_build_tables(common, glesp_arena_alloc, &arena, shader);
    if (status == GLES_BINARY_OK)
        status = gles_binary_fill_bindings(common, glesp_arena_alloc, &arena, shader);
    if (status == GLES_BINARY_OK)
        status = gles_binary_build_kernel_args(compute.kern, glesp_arena_alloc, &arena, shader);
    if (status == GLES_BINARY_OK && !glesp_ranges_fit(common))
        status = GLES_BINARY_NO_KERNEL;
    if (status == GLES_BINARY_OK)
        status = glesp_read_code_record(compute, binary, shader);
    if (status == GLES_BINARY_OK && (!glesp_read_immediates(&arena, binary, shader) ||
                                     !glesp_read_constant_samplers(&arena, common.ssmp, shader)))
        status = GLES_BINARY_OUT_OF_MEMORY;
    if (status == GLES_BINARY_OK)
        status = glesp_apply_fixups(ctx, common, common.ebin[0], externals);
    if (status == GLES_BINARY_OK)
        status = glesp_check_relocations(binary);
    if (status == GLES_BINARY_OK && glesp_read_args(&arena, common, shader, &status))
        status = glesp_upload_code(ctx, shader, binary);
    if (status != GLES_BINARY_OK) {
        glesp_arena_free_all(&arena);
        cmem_heap_free(shader);
        return status;
    }
    for (uint32_t i = 0; i < common.ubuf.count; ++i)
        sizes[i] = (int64_t)glesp_round16(common.ubuf.sizes[i]);
    shader->uniform_buffer_sizes = sizes;

    glesp_arena *kept = static_cast<glesp_arena *>(glesp_heap_alloc(&ctx->cpom.heap, sizeof(glesp_arena)));
    if (!kept) {
        cmem_hmem_free(&shader->code);
        glesp_arena_free_all(&arena);
        cmem_heap_free(shader);
        return GLES_BINARY_OUT_OF_MEMORY;
    }
    *kept = arena;
    shader->arena = kept;
    shader->count = 1;
    *out = shader;
    return GLES_BINARY_OK;
}

const gles_binary_symbol *gles_binary_shader_find_symbol(const gles_binary_symbol_table *table, const char *name,
                                                         int32_t *index)
{
    /* 64-bit sum: a loaded table keeps it within int32_t, a table built
     * otherwise reports -1 rather than a wrapped index. */
    uint64_t before = 0;
    for (uint32_t i = 0; i < table->count; ++i) {
        const gles_binary_symbol &symbol = table->symbols[i];
        if (cutils_cstr_strncmp(symbol.name, name, glesp_name_limit) == 0) {
            if (index)
                *index = symbol.active && before <= (uint64_t)INT32_MAX ? (int32_t)before : -1;
            return &symbol;
        }
        if (symbol.active)
            before += symbol.size;
    }
    if (index)
        *index = -1;
    return nullptr;
}

void gles_binary_shader_retain(gles_binary_shader *shader)
{
    __atomic_add_fetch(&shader->count, 1, __ATOMIC_RELAXED);
}

void gles_binary_shader_release(gles_binary_shader *shader)
{
    if (!shader || __atomic_sub_fetch(&shader->count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    cmem_hmem_free(&shader->code);
    glesp_arena *arena = static_cast<glesp_arena *>(shader->arena);
    glesp_arena_free_all(arena);
    cmem_heap_free(arena);
    cmem_heap_free(shader);
}

const gles_binary_location *gles_binary_uniform_location(const gles_binary_symbol *symbol)
{
    return &symbol->location;
}
