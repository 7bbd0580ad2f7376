/* Shader objects and program link inputs: what GLES shader and program
 * objects hold between compiles and links. */
#include <string.h>

#include "gles/linker/src/zuno_link_priv.h"

/* ---- Kinds ---- */

static const uint8_t linkp_kind_slots[] = { 1, 5, 0, 2, 3, 4 };
static const uint8_t linkp_kind_stage_codes[] = { 1, 5, 6, 2, 3, 4 };

uint32_t link_shader_kind_slot(uint32_t kind)
{
    return kind < ARRAY_SIZE(linkp_kind_slots) ? linkp_kind_slots[kind] : 0;
}

uint32_t link_shader_kind_stage_code(uint32_t kind)
{
    // No entry of the table is 0, so a result of 0 tells the caller that the kind is out of range.
    return kind < ARRAY_SIZE(linkp_kind_stage_codes) ? linkp_kind_stage_codes[kind] : 0;
}

/* ---- Shader objects ---- */

static void linkp_shader_destroy(cutils_refcount *ref)
{
    // Runs when the last reference goes. The count is embedded in the shader, so the shader's
    // address is recovered from that of the count.
    link_shader *shader = CUTILS_CONTAINER_OF(ref, link_shader, ref);
    cmem_heap_free(shader->source);
    cmem_heap_free(shader->lengths);
    // Has to come before the shader itself is freed, because it also writes the shader's fields.
    link_shader_drop_compiled_source(shader);
    cmem_heap_free(shader->ir);
    // A borrowed binary is left to its owner.
    if (shader->owns_binary)
        cmem_heap_free(shader->binary);
    cmem_heap_free(shader->info_log);
    cmem_heap_free(shader);
}

link_shader *link_shader_create(cctx_context *ctx, uint32_t kind, uint8_t deferred, uint8_t variant_bit)
{
    link_shader *shader = static_cast<link_shader *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_shader)));
    if (!shader)
        return nullptr;
    // Zeroing means a new shader has no source, binary or log and a compile_status of 0. It must
    // come before the fields below are set.
    memset(shader, 0, sizeof(*shader));
    shader->kind = kind;
    cutils_refcount_init(&shader->ref, linkp_shader_destroy);
    shader->deferred = deferred;
    shader->variant_bit = variant_bit;
    shader->hw_rev = link_device_hw_rev(ctx);
    return shader;
}

void link_shader_retain(link_shader *shader)
{
    cutils_refcount_retain(&shader->ref);
}

void link_shader_release(link_shader *shader)
{
    // Null is accepted here, which link_program_input_destroy relies on for its empty slots;
    // link_shader_retain needs a real shader.
    if (shader)
        cutils_refcount_release(&shader->ref);
}

/* Any change of the text a link keys: a kept cache key no longer holds. */
static void linkp_shader_text_changed(link_shader *shader)
{
    // Skips 0 on wrapping, so 0 is left to a shader whose text has not changed since it was
    // created.
    if (++shader->text_serial == 0)
        shader->text_serial = 1;
}

void link_shader_drop_compiled_source(link_shader *shader)
{
    // Dropping a kept text changes what link_shader_compile_text returns, since it falls back to
    // source. With nothing kept that answer stays the same, so the serial does too.
    if (shader->compiled_source)
        linkp_shader_text_changed(shader);
    cmem_heap_free(shader->compiled_source);
    cmem_heap_free(shader->compiled_lengths);
    shader->compiled_source = nullptr;
    shader->compiled_lengths = nullptr;
    shader->compiled_source_size = 0;
    shader->compiled_string_count = 0;
}

// Replaces the source with one joined copy of the strings plus their lengths. It returns 0 on
// success and 2 when memory runs out or the text is too large. The old source is gone or moved by
// then, so a failure leaves the shader with no source.
int link_shader_set_source(link_shader *shader, cctx_context *ctx, int32_t count, const char *const *strings,
                           const int32_t *lengths)
{
    linkp_shader_text_changed(shader);
    // The buffers move to the compiled fields without being copied. When a second source arrives
    // before a compile, compiled_source is already set, so the text in between is freed and the
    // one matching the usable code stays.
    if (shader->compile_status == 1 && shader->source && !shader->compiled_source) {
        /* The text of the usable code stays for links until a compile. */
        shader->compiled_source = shader->source;
        shader->compiled_source_size = shader->source_size;
        shader->compiled_lengths = shader->lengths;
        shader->compiled_string_count = shader->string_count;
    } else {
        cmem_heap_free(shader->source);
        cmem_heap_free(shader->lengths);
    }
    // The old pointers were either moved or freed above, so they must be cleared before any early
    // return.
    shader->source = nullptr;
    shader->lengths = nullptr;
    shader->source_size = 0;
    shader->string_count = 0;
    // No strings is a valid request: the source is simply empty afterwards.
    if (count < 1)
        return 0;

    uint32_t *own_lengths =
        static_cast<uint32_t *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)count * sizeof(uint32_t)));
    if (!own_lengths)
        return 2;
    size_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        size_t n = 0;
        // A missing lengths array or a negative length means the string ends at its terminator. A
        // null string counts as empty whatever length is given for it.
        if (strings[i])
            n = lengths && lengths[i] >= 0 ? (size_t)lengths[i] : strlen(strings[i]);
        /* Past 32 bits the lengths array cannot describe the text, and on
         * a 32-bit build the sum could wrap: treat it as exhausted memory. */
        const uint64_t length = n; /* 32 bits wide on a 32-bit build, where the first test cannot hold */
        // The 1 held back is the room for the terminator, so total + 1 below cannot wrap.
        if (length > UINT32_MAX || total > SIZE_MAX - 1 - n) {
            cmem_heap_free(own_lengths);
            return 2;
        }
        own_lengths[i] = (uint32_t)n;
        total += n;
    }
    char *text = static_cast<char *>(linkp_heap_alloc(&ctx->cpom.heap, total + 1));
    if (!text) {
        cmem_heap_free(own_lengths);
        return 2;
    }
    size_t at = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Skips empty strings, which may be null pointers that memcpy must not be given.
        if (own_lengths[i])
            memcpy(text + at, strings[i], own_lengths[i]);
        at += own_lengths[i];
    }
    text[total] = '\0';
    shader->source = text;
    shader->lengths = own_lengths;
    // The size includes the terminator: "ab" and "c" are stored as "abc" with size 4, and the
    // lengths 2 and 1 keep the boundary between them.
    shader->source_size = (uint64_t)total + 1;
    shader->string_count = (uint32_t)count;
    return 0;
}

void link_shader_set_binary(link_shader *shader, void *container, uint64_t size, uint8_t owns, uint32_t from_cache)
{
    // An owned binary is freed before the new one is stored, so container must not be the binary
    // the shader already owns. With a null container this leaves the shader without a binary and
    // with status 0.
    if (shader->owns_binary) {
        cmem_heap_free(shader->binary);
        shader->binary = nullptr;
        shader->binary_size = 0;
        shader->owns_binary = 0;
        shader->compile_status = 0;
        shader->binary_from_cache = 0;
    }
    if (!container)
        return;
    shader->binary = container;
    shader->binary_size = size;
    shader->owns_binary = owns;
    shader->binary_from_cache = from_cache;
    // This status is what makes link_shader_set_source keep the current text when a new source
    // arrives.
    shader->compile_status = 1;
}

void link_shader_set_ir(link_shader *shader, void *buffer, uint64_t size)
{
    // The shader takes over the new buffer: it is freed here at the next call or when the shader
    // is destroyed.
    cmem_heap_free(shader->ir);
    shader->ir = buffer;
    shader->ir_size = size;
}

uint32_t link_shader_get_compile_status(const link_shader *shader)
{
    return shader->compile_status;
}

const char *link_shader_get_info_log(const link_shader *shader, uint64_t *length)
{
    *length = shader->info_log_length;
    return shader->info_log;
}

// Returns the text that belongs to the usable code, which after a new source may differ from what
// link_shader_get_source gives. The pointers stay the shader's and last only until its text is
// replaced or dropped.
link_shader_text link_shader_compile_text(const link_shader *shader)
{
    if (shader->compiled_source)
        return { shader->compiled_source, shader->compiled_source_size, shader->compiled_lengths,
                 shader->compiled_string_count };
    return { shader->source, shader->source_size, shader->lengths, shader->string_count };
}

const char *link_shader_get_source(const link_shader *shader, uint64_t *size)
{
    *size = shader->source_size;
    return shader->source;
}

const void *link_shader_get_binary(const link_shader *shader, uint64_t *size)
{
    *size = shader->binary_size;
    return shader->binary;
}

const void *link_shader_get_ir(const link_shader *shader, uint64_t *size)
{
    *size = shader->ir_size;
    return shader->ir;
}

void link_shader_set_robust_access(link_shader *shader, uint8_t value)
{
    shader->robust_access = value;
}

void link_shader_set_force_one_view(link_shader *shader, uint8_t value)
{
    shader->force_one_view = value;
}

void link_shader_set_deferred(link_shader *shader, uint8_t value)
{
    shader->deferred = value;
}

void link_shader_set_variant_bit(link_shader *shader, uint8_t value)
{
    shader->variant_bit = value;
}

void link_shader_set_option(link_shader *shader, uint8_t value)
{
    shader->internal = value;
}

/* ---- Program link inputs ---- */

link_program_input *link_program_input_create(cctx_context *ctx)
{
    link_program_input *input =
        static_cast<link_program_input *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_program_input)));
    if (!input)
        return nullptr;
    memset(input, 0, sizeof(*input));
    // Follows the memset, which would otherwise wipe the log's initial state.
    link_log_init(&input->log, ctx);
    return input;
}

void link_program_input_destroy(link_program_input *input)
{
    if (!input)
        return;
    if (input->keep_binaries)
        link_program_input_clear_stage_binaries(input);
    // Gives back the reference that link_program_input_attach_shader took for each filled slot; a
    // shader held elsewhere lives on.
    for (link_shader *shader : input->slots)
        link_shader_release(shader);
    link_log_clear(&input->log);
    cmem_heap_free(input);
}

void link_program_input_attach_shader(link_program_input *input, link_shader *shader)
{
    const uint32_t slot = link_shader_kind_slot(shader->kind);
    /* Retained before the old one goes, so re-attaching a shader whose
     * last reference is this slot's keeps it alive. */
    link_shader_retain(shader);
    // A slot holds one shader, so a second one of the same kind replaces the first. The stage bit
    // is then already set and needs no change.
    if (input->slots[slot])
        link_shader_release(input->slots[slot]);
    else
        input->stage_mask |= (uint8_t)(1u << slot);
    input->slots[slot] = shader;
    // The inputs no longer match the last link, so its status is reset.
    input->link_status = 0;
}

void link_program_input_set_attrib_bindings(link_program_input *input, const cutils_dict *bindings)
{
    // Only the pointer is kept and link_program_input_destroy does not free it, so the dictionary
    // must outlive its use through this input. The varyings and limits below are held the same
    // way.
    input->attrib_bindings = bindings;
    input->link_status = 0;
}

void link_program_input_set_xfb_varyings(link_program_input *input, const link_xfb_request *varyings)
{
    input->xfb_varyings = varyings;
    input->link_status = 0;
}

void link_program_input_set_limits(link_program_input *input, const link_limits *limits)
{
    input->limits = limits;
    input->link_status = 0;
}

void link_program_input_set_separable(link_program_input *input, uint8_t value)
{
    input->separable = value;
}

void link_program_input_set_option(link_program_input *input, uint8_t value)
{
    input->internal = value;
}

uint8_t link_program_input_get_status(const link_program_input *input)
{
    return input->link_status;
}

const char *link_program_input_get_log(const link_program_input *input, size_t *length)
{
    *length = link_log_get_length(&input->log);
    return link_log_get_text(&input->log);
}

const void *link_program_input_get_stage_binary(const link_program_input *input, uint32_t slot, uint64_t *size)
{
    // A slot out of range gives null and size 0 instead of reading past the arrays.
    if (slot >= LINK_SLOT_COUNT) {
        *size = 0;
        return nullptr;
    }
    *size = input->kept_binary_sizes[slot];
    return input->kept_binaries[slot];
}

void link_program_input_clear_stage_binaries(link_program_input *input)
{
    // Forgets the pointers and sizes but does not free the memory they refer to.
    memset(input->kept_binaries, 0, sizeof(input->kept_binaries));
    memset(input->kept_binary_sizes, 0, sizeof(input->kept_binary_sizes));
}
