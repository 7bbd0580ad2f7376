/* Program binaries: the "QPB1" blob every successful link writes (one
 * compiled container per linked stage and the attribute bindings),
 * glGetProgramBinary and glProgramBinary. The blob's reader is in
 * zuno_gles_program_blob.cpp; the stage payloads it finds are copied
 * before the linker keeps them. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

// Written as the third word of the blob and compared on load. A blob carrying another number is
// refused before its stage blocks are looked at, so a change to the layout needs a new number
// here.
constexpr uint32_t GLESP_BINARY_VERSION = 2;
constexpr uint32_t GLESP_MSG_OUTPUT_NULL = 61;
constexpr uint32_t GLESP_MSG_SIZE_NEGATIVE = 43;
constexpr uint32_t GLESP_MSG_OUTPUT_SMALL = 170;
constexpr uint32_t GLESP_MSG_BUF_SIZE_NEGATIVE = 40;
constexpr uint32_t GLESP_MSG_FORMAT = 120;

// Builds the word from single bytes, so p needs no alignment and the result is little-endian on
// every host. Blocks follow each other without padding, so a length word can start at an odd
// offset.
uint32_t glesp_read32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Returns the position after the word, so that the writers can chain their calls. The room must
// have been counted beforehand, as nothing is checked here.
uint8_t *glesp_write32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
    return p + 4;
}

// Adapts cmem_heap_alloc to the untyped heap pointer that cutils_dict_init takes.
void *glesp_heap_alloc(void *heap, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size);
}

uint8_t *glesp_write_tag(uint8_t *p, const char *tag)
{
    memcpy(p, tag, 4);
    return p + 4;
}

/* The stage blocks in blob order: tag and linker slot. */
struct glesp_stage_block {
    // The fifth char only holds the literal's NUL; four chars go into the blob.
    char tag[5];
    uint32_t slot;
    uint32_t stage; /* gles_program_stage_code */
};

// The row order is also the index order of the enum in glesp_read_stages, whose loops run over
// ranges such as VERT to FRAG. Moving a row without the enum would read one stage's payload as
// another's.
const glesp_stage_block glesp_stage_blocks[] = {
    { "COMP", LINK_SLOT_COMPUTE, GLES_STAGE_COMPUTE },
    { "VERT", LINK_SLOT_VERTEX, GLES_STAGE_VERTEX },
    { "CTRL", LINK_SLOT_TESS_CONTROL, GLES_STAGE_TESS_CONTROL },
    { "EVAL", LINK_SLOT_TESS_EVALUATION, GLES_STAGE_TESS_EVALUATION },
    { "GEOM", LINK_SLOT_GEOMETRY, GLES_STAGE_GEOMETRY },
    { "FRAG", LINK_SLOT_FRAGMENT, GLES_STAGE_FRAGMENT },
};

/* The padded length of a binding name: 1 to 4 NULs follow it. */
uint64_t glesp_padded(uint64_t length)
{
    // A length of 5 gives 8 and a length of 8 gives 12. The extra word in the second case matters,
    // because the reader refuses a name that has no NUL inside its padded length.
    return length + (4u - length % 4u);
}

// Must count exactly what glesp_write_bindings writes: one count word, then a tag, a length word
// and a location word (12 bytes) around each padded name. A single binding named "pos" takes 4 +
// 12 + 4 = 20 bytes; an empty dictionary takes 4.
uint64_t glesp_bindings_size(const cutils_dict *bindings)
{
    uint64_t size = 4;
    cutils_dict_iter it;
    cutils_dict_iter_init(&it, bindings);
    size_t length;
    void *value;
    while (cutils_dict_iter_next(&it, &length, &value))
        size += 12 + glesp_padded(length);
    return size;
}

uint8_t *glesp_write_bindings(uint8_t *p, const cutils_dict *bindings)
{
    p = glesp_write32(p, cutils_dict_count(bindings));
    cutils_dict_iter it;
    cutils_dict_iter_init(&it, bindings);
    size_t length;
    void *value;
    while (const char *name = cutils_dict_iter_next(&it, &length, &value)) {
        const uint64_t padded = glesp_padded(length);
        p = glesp_write_tag(p, "STRI");
        // The padded length is stored, not the name's own; the reader finds the real end with
        // strnlen.
        p = glesp_write32(p, (uint32_t)padded);
        memcpy(p, name, length);
        memset(p + length, 0, (size_t)(padded - length));
        p += padded;
        // The dictionary keeps the location itself in the value pointer, not the address of one.
        p = glesp_write32(p, (uint32_t)(uintptr_t)value);
    }
    return p;
}

} // namespace

// Returns 0 only when the allocation fails, which gles_program_link turns into a failed link. It
// reads result->separable, so that field must be set before the call.
int gles_program_binary_write(gles_context *ctx, gles_program_link_result *result, const cutils_dict *bindings)
{
    const link_program_input *input = result->input;
    const bool compute = input->kept_binaries[LINK_SLOT_COMPUTE] != nullptr;
    // Bindings go with a vertex stage only, which matches the reader: it demands a BATT block
    // beside VERT and ignores one elsewhere.
    const bool with_bindings = !compute && input->kept_binaries[LINK_SLOT_VERTEX] && bindings;
    uint64_t size = GLES_PROGRAM_BINARY_HEADER;
    // This condition has to select the same blocks as the writing loop below, or the copies would
    // run past the allocation or leave its tail unwritten.
    for (const glesp_stage_block &b : glesp_stage_blocks)
        if (input->kept_binaries[b.slot] && (compute == (b.slot == LINK_SLOT_COMPUTE)))
            size += 8 + input->kept_binary_sizes[b.slot];
    if (with_bindings)
        size += 8 + glesp_bindings_size(bindings);
    /* A blob that could not be read back is not written: the program
     * answers GL_PROGRAM_BINARY_LENGTH 0. */
    if (size > GLES_PROGRAM_BINARY_MAX)
        return 1;
    uint8_t *blob = static_cast<uint8_t *>(cmem_heap_alloc(ctx->heap, (size_t)size));
    if (!blob)
        return 0;
    uint8_t *p = glesp_write_tag(blob, "QPB1");
    // The stored length leaves out the tag and this word itself. A blob of 116 bytes stores 108,
    // and the reader insists that the stored value plus 8 equals the size it was given.
    p = glesp_write32(p, (uint32_t)(size - 8));
    p = glesp_write32(p, GLESP_BINARY_VERSION);
    p = glesp_write32(p, result->separable ? 1u : 0u);
    for (const glesp_stage_block &b : glesp_stage_blocks) {
        if (!input->kept_binaries[b.slot] || compute != (b.slot == LINK_SLOT_COMPUTE))
            continue;
        p = glesp_write_tag(p, b.tag);
        p = glesp_write32(p, (uint32_t)input->kept_binary_sizes[b.slot]);
        memcpy(p, input->kept_binaries[b.slot], (size_t)input->kept_binary_sizes[b.slot]);
        p += input->kept_binary_sizes[b.slot];
    }
    if (with_bindings) {
        p = glesp_write_tag(p, "BATT");
        p = glesp_write32(p, (uint32_t)glesp_bindings_size(bindings));
        p = glesp_write_bindings(p, bindings);
    }
    // The result owns the blob from here and frees it in glesp_link_result_destroy.
    result->binary = blob;
    result->binary_size = (uint32_t)size;
    return 1;
}

void gles_get_program_binary(gles_context *ctx, GLuint program, GLsizei bufSize, GLsizei *length,
                             GLenum *binaryFormat, void *binary)
{
    if (!binary || !binaryFormat) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    // Has to come before the size comparison below, where a negative bufSize cast to 64 bits would
    // pass as a huge buffer.
    if (bufSize < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE_NEGATIVE);
        return;
    }
    gles_program_object *p = gles_program_object_lookup(ctx, program, GLES_PROGRAM_KIND_PROGRAM, 1, 0);
    if (!p)
        return;
    // Held across the copy, since a link on another thread takes the same mutex before it detaches
    // the result that owns these bytes.
    pthread_mutex_lock(&p->base.mutex);
    const gles_program_link_result *result = p->program.link_result;
    uint32_t code = 0, message = 0;
    // A missing blob covers two cases: no successful link, and a link whose blob was over the size
    // limit.
    if (!result || !result->binary) {
        code = GLES_INVALID_OPERATION;
        message = GLES_PROGRAM_MSG_NOT_LINKED;
    } else if ((uint64_t)bufSize < result->binary_size) {
        code = GLES_INVALID_OPERATION;
        message = GLESP_MSG_OUTPUT_SMALL;
    } else {
        // The outputs are written on this path only, so a failed call leaves all three as they
        // were. The length pointer may be null.
        if (length)
            *length = (GLsizei)result->binary_size;
        *binaryFormat = GL_ZUNO_PROGRAM_BINARY_QXR;
        memcpy(binary, result->binary, result->binary_size);
    }
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (code)
        gles_set_error(ctx, code, message);
}

namespace {

/* The stages a blob holds, checked against the program's separable flag:
 * 0 with the linker shaders made (their payloads copied), else the GL
 * error's message (GL_INVALID_VALUE) or 1 for memory. */
struct glesp_binary_stages {
    // Indexed by GLES stage code, as gles_program_link expects, and not by blob order. The caller
    // releases the entries, also after a read that stopped halfway.
    link_shader *shaders[GLES_STAGE_COUNT];
    cutils_dict bindings;
    bool with_bindings;
};

// The separable argument is the flag the program had before the load, not the one in the blob. The
// caller must have initialised out->bindings and must terminate it whatever comes back.
uint32_t glesp_read_stages(gles_context *ctx, const uint8_t *blob, uint64_t size, uint32_t separable,
                           glesp_binary_stages *out)
{
    const uint8_t *payloads[6] = {};
    uint32_t lengths[6] = {};
    bool found[6] = {};
    // Each search starts at the first block and takes the first match, so a repeated tag is
    // ignored.
    for (uint32_t i = 0; i < 6; ++i)
        found[i] = gles_program_binary_find_block(blob, size, glesp_stage_blocks[i].tag, &payloads[i], &lengths[i]);
    const uint8_t *batt = nullptr;
    uint32_t batt_length = 0;
    const bool has_batt = gles_program_binary_find_block(blob, size, "BATT", &batt, &batt_length);
    enum { COMP, VERT, CTRL, EVAL, GEOM, FRAG };
    bool use[6] = {};
    if (found[COMP]) {
        use[COMP] = true;
    } else if (found[VERT]) {
        // A whole program needs a fragment stage, the bindings, and either both tessellation
        // stages or neither. VERT, CTRL, FRAG and BATT without EVAL is refused.
        if (!separable && (!found[FRAG] || !has_batt || found[CTRL] != found[EVAL]))
            return GLESP_MSG_FORMAT;
        if (separable && !has_batt)
            return GLESP_MSG_FORMAT;
        for (uint32_t i = VERT; i <= FRAG; ++i)
            use[i] = found[i];
        out->with_bindings = true;
    } else {
        // Without a vertex stage only a separable program is accepted, and it must hold at least
        // one other graphics stage.
        if (!separable || !(found[FRAG] || found[CTRL] || found[EVAL] || found[GEOM]))
            return GLESP_MSG_FORMAT;
        for (uint32_t i = CTRL; i <= FRAG; ++i)
            use[i] = found[i];
    }
    if (out->with_bindings) {
        const int read = gles_program_binary_read_bindings(batt, batt_length, &out->bindings);
        // The reader's 2 means memory and becomes 1 here; its 1 means malformed data and becomes
        // the format message.
        if (read)
            return read == 2 ? 1 : GLESP_MSG_FORMAT;
    }
    for (uint32_t i = 0; i < 6; ++i) {
        if (!use[i])
            continue;
        const uint32_t stage = glesp_stage_blocks[i].stage;
        link_shader *shader = gles_linker_shader_create(ctx, stage);
        // An empty block gets no copy, so a null copy counts as a failure only when the length is
        // not zero.
        void *copy = lengths[i] ? cmem_heap_alloc(ctx->heap, lengths[i]) : nullptr;
        if (!shader || (lengths[i] && !copy)) {
            link_shader_release(shader);
            cmem_heap_free(copy);
            return 1;
        }
        /* The application may free its buffer once the call returns; the
         * link keeps the stage containers, so they are copies it owns. */
        if (copy)
            memcpy(copy, payloads[i], lengths[i]);
        link_shader_set_binary(shader, copy, lengths[i], 1, 0);
        out->shaders[stage] = shader;
    }
    return 0;
}

} // namespace

// The checks up to the transform-feedback test leave the program's previous link in place. After
// them the old result is detached, so even a malformed blob leaves the program unlinked.
void gles_program_binary_load(gles_context *ctx, GLuint program, GLenum binaryFormat, const void *binary,
                              GLsizei length)
{
    if (binaryFormat != GL_ZUNO_PROGRAM_BINARY_QXR) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLES_PROGRAM_MSG_BINARY_FORMAT);
        return;
    }
    if (!binary) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);
        return;
    }
    if (length < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BUF_SIZE_NEGATIVE);
        return;
    }
    gles_program_instance *instance = gles_program_instance_lookup(ctx, program, 0);
    if (!instance) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_PROGRAM_UNKNOWN);
        return;
    }
    if (instance->xfb_use) {
        gles_object_release(&instance->base);
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_XFB_LINK);
        return;
    }
    gles_program_object *p = gles_program_of(instance);
    pthread_mutex_lock(&p->base.mutex);
    /* From here the program stays unlinked unless the blob links. */
    gles_program_link_result *old = p->program.link_result;
    p->program.link_result = nullptr;
    __atomic_add_fetch(&p->base.version, 1, __ATOMIC_ACQ_REL);
    gles_program_replace_info_log(ctx, p, nullptr, 0);

    const uint8_t *bytes = static_cast<const uint8_t *>(binary);
    const uint8_t *word = nullptr;
    uint32_t word_length = 0;
    glesp_binary_stages stages = {};
    // Set up before the first check of the blob, so that the cutils_dict_term below is valid on
    // every path.
    cutils_dict_init(&stages.bindings, ctx->heap, glesp_heap_alloc, cmem_heap_free);
    uint32_t code = 0, message = 0;
    // Finding VRSN also proves the magic, the size range and the length word, so the header can be
    // read once this succeeds.
    if (!gles_program_binary_find_block(bytes, (uint64_t)length, "VRSN", &word, &word_length) ||
        glesp_read32(word) != GLESP_BINARY_VERSION) {
        code = GLES_INVALID_VALUE;
        message = GLES_PROGRAM_MSG_BINARY_FORMAT;
    } else {
        const uint32_t read = glesp_read_stages(ctx, bytes, (uint64_t)length, p->program.separable_requested, &stages);
        if (read == 1) {
            code = GLES_OUT_OF_MEMORY;
            message = GLES_MSG_CPU_MEMORY;
        } else if (read) {
            code = GLES_INVALID_VALUE;
            message = read;
        }
    }
    if (!code) {
        gles_program_binary_find_block(bytes, (uint64_t)length, "SSEP", &word, &word_length);
        // Stored before the link because gles_program_link reads the flag from the program. Any
        // non-zero word becomes 1, and the flag keeps the blob's value even if the link then
        // fails.
        p->program.separable_requested = glesp_read32(word) ? 1u : 0u;
        // A failed link raises its own GL error or fills the info log, so code stays 0 here.
        if (gles_program_link(ctx, p, stages.shaders, stages.with_bindings ? &stages.bindings : nullptr))
            gles_program_link_adopted(ctx, instance);
    }
    for (link_shader *shader : stages.shaders)
        link_shader_release(shader);
    cutils_dict_term(&stages.bindings);
    pthread_mutex_unlock(&p->base.mutex);
    if (old)
        gles_object_release(old);
    gles_object_release(&instance->base);
    if (code)
        gles_set_error(ctx, code, message);
}
