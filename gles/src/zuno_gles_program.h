/* Program and shader objects: one record for both kinds in one namespace
 * per share group (so a program and a shader never share a name), each
 * context's instance of a program through which it sees the program's
 * current link result, and the program state of contexts and share groups.
 *
 * Lock order: the program namespace's mutex, then an object's mutex (its
 * base mutex), then, for a program, the mutexes of its attached shaders.
 * The object mutex guards everything below the shared base. Dropping the
 * last reference of an object takes the namespace mutex (its name is
 * removed then), so nobody drops a reference that may be the last while
 * holding the namespace mutex or an object mutex. A context's instances
 * and name cache belong to its thread. */
#ifndef ZUNO_GLES_PROGRAM_H
#define ZUNO_GLES_PROGRAM_H

#include <stddef.h>
#include <stdint.h>

#include "cutils/dict/zuno_cutils_dict.h"
#include "gles/src/zuno_gles_gl.h"
#include "gles/src/zuno_gles_names.h"

struct gles_context;
struct link_cache_callbacks;
struct link_location_entry;
struct link_symbol;
struct link_program_instance;
struct link_limits;
struct link_program_input;
struct link_shader;

/* Shader stages: the kind of a shader, the index of a program's shader
 * slots and the linker shader's kind. */
enum gles_program_stage_code : uint32_t {
    GLES_STAGE_VERTEX = 0,
    GLES_STAGE_FRAGMENT = 1,
    GLES_STAGE_COMPUTE = 2,
    GLES_STAGE_TESS_CONTROL = 3,
    GLES_STAGE_TESS_EVALUATION = 4,
    GLES_STAGE_GEOMETRY = 5,
    GLES_STAGE_COUNT = 6,
};

enum gles_program_kind : uint32_t {
    GLES_PROGRAM_KIND_SHADER = 0,
    GLES_PROGRAM_KIND_PROGRAM = 1,
};

/* Message ids of the program and shader entry points. */
enum : uint32_t {
    GLES_PROGRAM_MSG_PROGRAM_UNKNOWN = 4,
    GLES_PROGRAM_MSG_ALREADY_ATTACHED = 5,
    GLES_PROGRAM_MSG_SAME_TYPE_ATTACHED = 6,
    GLES_PROGRAM_MSG_NOT_ATTACHED = 7,
    GLES_PROGRAM_MSG_NOT_LINKED = 8,
    GLES_PROGRAM_MSG_MAX_LENGTH = 9,
    GLES_PROGRAM_MSG_MAX_COUNT = 10,
    GLES_PROGRAM_MSG_PNAME = 11,
    GLES_PROGRAM_MSG_INDEX = 12,
    GLES_PROGRAM_MSG_RESERVED_PREFIX = 13,
    GLES_PROGRAM_MSG_NOT_PROGRAM = 14,
    GLES_PROGRAM_MSG_COUNT = 17,
    GLES_PROGRAM_MSG_SHADER_ZERO = 36,
    GLES_PROGRAM_MSG_PROGRAM_ZERO = 37,
    GLES_PROGRAM_MSG_SHADER_UNKNOWN = 38,
    GLES_PROGRAM_MSG_SHADER_TYPE = 39,
    GLES_PROGRAM_MSG_BUF_SIZE = 40,
    GLES_PROGRAM_MSG_NOT_SHADER = 44,
    GLES_PROGRAM_MSG_INPUT_NULL = 59,
    GLES_PROGRAM_MSG_OUTPUT_NULL = 61,
    GLES_PROGRAM_MSG_N_NEGATIVE = 64,
    GLES_PROGRAM_MSG_BINARY_FORMAT = 119,
    GLES_PROGRAM_MSG_NOT_SHADER_BINARY = 121,
    GLES_PROGRAM_MSG_LENGTH = 122,
    GLES_PROGRAM_MSG_MULTIPLE_SHADERS = 123,
    GLES_PROGRAM_MSG_BUFFER_MODE = 217,
    GLES_PROGRAM_MSG_SEPARATE_COUNT = 229,
    GLES_PROGRAM_MSG_NOT_BOOLEAN = 254,
    GLES_PROGRAM_MSG_NO_TESS_CONTROL = 283,
    GLES_PROGRAM_MSG_NO_TESS_EVALUATION = 284,
    GLES_PROGRAM_MSG_NO_GEOMETRY = 285,
    GLES_PROGRAM_MSG_XFB_CHANGE = 225,
    GLES_PROGRAM_MSG_XFB_LINK = 233,
};

/* Texture target classes of samplers (2D, cube, external, 3D, 2D array,
 * 2D multisample, 2D multisample array, cube array, buffer). */
#define GLES_SAMPLER_CLASSES 9u

/* Uniform blocks a program may have, and so bindings a result keeps. */
#define GLES_PROGRAM_MAX_UNIFORM_BLOCKS 72u
/* Uniform locations a program answers for. */
#define GLES_PROGRAM_MAX_LOCATIONS 1024u

/* What a uniform location holds. */
enum : uint32_t {
    GLES_UNIFORM_SAMPLER = 0,
    GLES_UNIFORM_IMAGE = 1,
    GLES_UNIFORM_SHADOWED = 2, /* a plain uniform with a shadow copy */
    GLES_UNIFORM_RESERVED = 4, /* claimed by an inactive uniform: ignored */
};

struct gles_uniform_value {
    uint32_t kind;
    uint32_t unit;                     /* samplers and images */
    uint32_t sampler_class;            /* samplers: the texture target class */
    const link_location_entry *entry;  /* the linker's location */
    uint8_t *shadow;                   /* components x 4 bytes, the values as set */
    /* The uploader cache of a plain uniform's location: the last request
     * that passed validation (count and shape) and what validating it
     * decided, so that the same request again goes straight to the copy.
     * cache_elements 0: nothing cached. */
    uint64_t cache_key;
    uint32_t cache_elements;
    uint32_t cache_mode;
    /* External samplers: what their colour-space rows last got, so that
     * a draw rewrites them (and makes the stages upload their uniforms
     * again) only when the unit's image asks for other rows. 0: never
     * written; else 1 + 2 x the conversion kind + 1 when the fragment
     * stage's two rows went packed for the fast transform. */
    uint32_t colour_rows;
};

/* Location -> value index (-1 for none), and the values. */
struct gles_uniform_value_map {
    int32_t *locations;
    uint32_t location_count;
    gles_uniform_value *values;
    uint32_t value_count;
    uint8_t *shadows; /* one block for every shadow */
};

/* Locations of the built-ins a link result may declare, in order. */
enum gles_builtin_location : uint32_t {
#define GLES_BUILTIN(id, name) GLES_BUILTIN_##id,
#include "gles/src/zuno_gles_builtin_names.def"
#undef GLES_BUILTIN
    GLES_BUILTIN_LOCATIONS
};

/* Flags of the location block. */
enum : uint32_t {
    GLES_BUILTIN_NEEDS_TEXTURE_SIZES = 0,
    GLES_BUILTIN_NEEDS_IMAGE_SIZES = 1,
    GLES_BUILTIN_HAS_NON_RMU_BUFFER = 2,
    GLES_BUILTIN_NEEDS_STAGE_ORDER = 3,
    GLES_BUILTIN_NEEDS_MULTISAMPLE = 4, /* some multisample location >= 0 */
    GLES_BUILTIN_NEEDS_COLOUR_SPACE = 5,
    GLES_BUILTIN_FLAGS = 6,
};

struct gles_builtin_block {
    int32_t locations[GLES_BUILTIN_LOCATIONS];
    uint8_t flags[GLES_BUILTIN_FLAGS];
    int32_t non_rmu_block; /* uniform block "gl_zuno_non_rmu_buffer", -1 when absent */
};

/* What a successful link produces; the link code owns its making. Starts
 * with its reference count, so gles_object_release drops it. */
struct gles_program_link_result {
    cutils_refcount ref;
    /* Bit u of class c: a sampler of class c reads texture unit u. */
    uint32_t unit_masks[GLES_SAMPLER_CLASSES];
    uint32_t sampler_classes; /* bit c: unit_masks[c] is not 0 */
    /* Transform feedback's view of the program: bit s for each stage s
     * (gles_program_stage_code) it has, the buffers its varyings are
     * captured into (0 to 4) and the bytes one vertex takes in each. */
    uint32_t stage_mask;
    uint32_t xfb_buffer_count;
    uint32_t xfb_strides[4];
    /* What a link through the linker adds (null and zero in stand-ins). */
    link_program_instance *instance; /* one reference: the uniform storage */
    link_program_input *input;       /* owned: keeps the stage containers */
    uint8_t separable;               /* separable requested at link time */
    uint8_t retrievable_hint;
    /* Two sampler classes read one unit (the draws refuse the program
     * while they do): worked out whenever the units change. */
    uint8_t samplers_overlap;
    /* The stage records were refreshed while the instance's storage had
     * made the changes below: until it makes another, the next refresh
     * finds them as they were left. */
    uint8_t stages_refreshed;
    uint32_t refreshed_changes;
    uint32_t block_count;            /* active uniform blocks, at most 72 */
    /* block_count, then the driver's own blocks behind them, which the
     * application never sees (the driver-word block at binding 72). */
    uint32_t block_entries;
    uint32_t block_bindings[GLES_PROGRAM_MAX_UNIFORM_BLOCKS];
    gles_uniform_value_map values;
    gles_builtin_block builtins;     /* the driver's own uniforms the draws fill */
    /* The viewport-transform serial the viewport built-ins were last
     * written for (valid once written). */
    uint32_t viewport_serial;
    uint8_t viewport_written;
    uint8_t padding2[3];
    /* The program binary glGetProgramBinary hands out (owned), or null. */
    uint8_t *binary;
    uint32_t binary_size;
};

/* A program or shader object of a share group. */
struct gles_program_object {
    gles_shared_object base; /* version: the change counter (links, binary loads) */
    uint32_t kind;           /* gles_program_kind */
    gles_object_namespace *ns; /* where the name lives; null until inserted and after the group's end */
    union {
        struct {
            uint32_t stage; /* gles_program_stage_code */
            uint8_t compile_status;
            uint8_t padding[3];
            uint32_t attach_count; /* atomic: programs whose slot holds the shader */
            link_shader *linker_shader; /* one reference, or null after a failed source update */
        } shader;
        struct {
            uint8_t validate_status;
            uint8_t binary_retrievable_hint;
            uint8_t padding[2];
            int32_t varying_count;   /* transform-feedback varyings for the next link */
            char **varying_names;    /* into one block, at varying_names[0] */
            uint32_t buffer_mode;    /* 1 separate attributes, 0 interleaved */
            gles_program_object *slots[GLES_STAGE_COUNT]; /* one shader reference each */
            cutils_dict attrib_bindings; /* name -> location (the pointer's value), own key copies */
            char *info_log;          /* NUL-terminated, or null */
            gles_program_link_result *link_result; /* one reference, or null */
            uint32_t separable_linked;
            uint32_t separable_requested;
        } program;
    };
};

/* One context's view of a program. */
struct gles_program_instance {
    gles_object_instance base; /* version: the program's change counter last taken over */
    gles_program_link_result *link_result; /* own reference, or null */
    uint32_t validation_stamp;
    uint32_t xfb_use;   /* non-zero while a transform feedback object uses the program */
    uint32_t separable; /* the program's separable-as-linked when the result was taken */
};

/* The slots of a program pipeline: the active program, then one per
 * stage. */
enum : uint32_t {
    GLES_PIPELINE_ACTIVE = 0,
    GLES_PIPELINE_VERTEX = 1,
    GLES_PIPELINE_TESS_CONTROL = 2,
    GLES_PIPELINE_TESS_EVALUATION = 3,
    GLES_PIPELINE_GEOMETRY = 4,
    GLES_PIPELINE_FRAGMENT = 5,
    GLES_PIPELINE_COMPUTE = 6,
    GLES_PIPELINE_SLOTS = 7,
};

/* A program pipeline object of one context. Each slot holds a reference on
 * its program instance and on the link result it had when installed. */
struct gles_pipeline {
    gles_shared_object base; /* the name's reference, the binding's, users' */
    uint32_t change_counter;
    gles_program_instance *programs[GLES_PIPELINE_SLOTS];
    gles_program_link_result *results[GLES_PIPELINE_SLOTS];
    uint32_t generations[GLES_PIPELINE_SLOTS]; /* the instance's version at installation */
    /* The stages joined into one draw-ready instance for draws and for
     * dispatches (one reference each, or null); rebuilt at the next use
     * after any change step. */
    link_program_instance *graphics_pipeline;
    link_program_instance *compute_pipeline;
    uint32_t pipeline_builds; /* how often either was built */
    uint32_t validate_status;
    uint32_t needs_validation;
    const char *info_log; /* a message-table text, never owned; null when empty */
    uint32_t info_log_length; /* the text's length + 1, or 0 */
};

/* The program state of a context. */
struct gles_program_context_state {
    gles_object_cache cache;              /* program instances of names 1 to 1023 */
    gles_program_instance *current;       /* one reference, or null */
    gles_program_link_result *current_result; /* one reference, or null */
    gles_object_namespace pipelines;      /* the context's program pipeline names */
    gles_pipeline *bound_pipeline;        /* one reference, or null */
    /* The driver words a draw last bound for the draws after it (the
     * block's address, 0: none), with the frame memory, its sequence and
     * frame id, and the uniform binding they went to: a later draw of the
     * same frame whose words are equal binds nothing new. */
    uint64_t shared_words;
    const struct cframe_frame_memory *shared_words_memory;
    uint32_t shared_words_frame[2];
    uint32_t shared_words_binding;
    uint8_t pipelines_ready;
    uint8_t padding[3];
};

/* Locations that glBindAttribLocation cannot give, bound in every new
 * program for the built-in vertex inputs. */
#define GLES_PROGRAM_VERTEX_ID_LOCATION 16u
#define GLES_PROGRAM_INSTANCE_ID_LOCATION 17u

/* A new object of `kind` (stage used for shaders) under a fresh name, with
 * one reference for the caller; null after recording GL_OUT_OF_MEMORY
 * (nothing left behind). */
gles_program_object *gles_program_object_create(gles_context *ctx, uint32_t kind, uint32_t stage);
/* The object named `name` of `kind` with a new reference, or null (errors
 * recorded when `report`). With `keep_locked` a successful lookup returns
 * with the namespace mutex held, for the caller to unlock. */
gles_program_object *gles_program_object_lookup(gles_context *ctx, GLuint name, uint32_t kind, int report,
                                                int keep_locked);
/* The calling context's instance of program `name` with a new reference,
 * made on first use; null (errors recorded when `report`). */
gles_program_instance *gles_program_instance_lookup(gles_context *ctx, GLuint name, int report);
/* Takes the program's link result over when the program changed since the
 * instance last looked and it has a result; a program without result
 * leaves the instance with its previous one. */
void gles_program_instance_sync(gles_program_instance *instance);
/* The same with the program's mutex held, whether or not it has a result. */
void gles_program_instance_refresh(gles_program_instance *instance);

/* The program an instance belongs to. */
static inline gles_program_object *gles_program_of(const gles_program_instance *instance)
{
    return reinterpret_cast<gles_program_object *>(instance->base.object);
}

/* 1 when no texture unit is read by samplers of two target classes. */
int gles_program_validate_samplers(const gles_program_link_result *result);

/* Linker objects on the context's common context: a shader of `stage`
 * with both GLES options set, and an empty link input; null without
 * memory. */
link_shader *gles_linker_shader_create(gles_context *ctx, uint32_t stage);
link_program_input *gles_linker_program_input_create(gles_context *ctx);
/* The application's blob cache as the linker calls it, or null when no
 * callbacks are registered; `storage` holds the record. */
const link_cache_callbacks *gles_program_cache_callbacks(gles_context *ctx, link_cache_callbacks *storage);

/* Replaces the program's info log (its mutex held) with a terminated copy
 * of `length` bytes of `text`; null or empty text clears it. 0 when the
 * copy cannot be made (the log is then empty). */
int gles_program_replace_info_log(gles_context *ctx, gles_program_object *program, const char *text, size_t length);
/* Sets the info log from a link-check code: 0 clears it, 1 copies the link
 * input's log, 2 to 16 the checks' texts. GL_OUT_OF_MEMORY when the copy
 * cannot be made. */
void gles_program_set_info_log(gles_context *ctx, gles_program_object *program, uint32_t code,
                               const link_program_input *input);
/* The resource limits every link is checked against. */
const link_limits *gles_program_link_limits(void);
/* Links the given linker shaders (indexed by gles_program_stage_code, null
 * where absent) of `program`, whose mutex and shaders' mutexes the caller
 * holds: 1 with a link result stored, 0 with the info log (and for memory
 * failures GL_OUT_OF_MEMORY) saying why. */
int gles_program_link(gles_context *ctx, gles_program_object *program, link_shader *const shaders[GLES_STAGE_COUNT],
                      const cutils_dict *bindings);
/* A result holding `instance` and `input` (both handed over), reference 1;
 * null without memory (nothing taken over then). */
gles_program_link_result *gles_program_link_result_create(gles_context *ctx, link_program_instance *instance,
                                                          link_program_input *input);
/* Builds the result's uniform value map from its program with the sampler
 * units and their class masks: 0, 2 without memory, 3 for a sampler of a
 * type without texture target. Frees a map (null members allowed). */
int gles_uniform_value_map_build(gles_context *ctx, gles_program_link_result *result);
/* glUniform1iv on sampler locations of a result that need not be current. */
void gles_uniform_set_sampler_units(gles_context *ctx, gles_program_link_result *result, GLint location,
                                    GLsizei count, const GLint *units);
/* The calling context's up-to-date link result of `program` (null when it
 * is not linked through the linker) with the instance's reference in
 * *instance, which is null after the lookup recorded its error. */
gles_program_link_result *gles_program_linked_result(gles_context *ctx, GLuint program,
                                                     gles_program_instance **instance);
/* After a successful link or binary load of `instance`'s program (its
 * mutex held): the instance takes the new result, and so does the context
 * when the program is its current one. */
void gles_program_link_adopted(gles_context *ctx, gles_program_instance *instance);

/* Program binaries: the blob's size limits and its header (magic, the size
 * N of what follows it, version, separable). The block of `tag` in a blob ("VRSN" and "SSEP" give
 * the header words): 1 with its payload and length, 0 for a malformed blob
 * or a missing block. */
#define GLES_PROGRAM_BINARY_MIN 8u
#define GLES_PROGRAM_BINARY_MAX 0x100000u
#define GLES_PROGRAM_BINARY_HEADER 16u
int gles_program_binary_find_block(const void *blob, uint64_t size, const char tag[4], const uint8_t **payload,
                                   uint32_t *length);
/* Inserts a BATT payload's bindings into `bindings`: 0, 1 for a malformed
 * payload, 2 without memory (bindings read so far stay). */
int gles_program_binary_read_bindings(const uint8_t *payload, uint32_t length, cutils_dict *bindings);
/* Writes the result's blob from its kept stage containers and `bindings`
 * (null for none): 0 without memory. */
int gles_program_binary_write(gles_context *ctx, gles_program_link_result *result, const cutils_dict *bindings);

/* Program pipelines. The pipeline named `name` with a new reference,
 * created on first use of a generated name: 1, or 0 after recording
 * GL_INVALID_OPERATION (unknown name) or GL_OUT_OF_MEMORY. */
int gles_pipeline_get_or_create(gles_context *ctx, GLuint name, gles_pipeline **out);
/* The existing pipeline named `name` with a new reference, or null. */
gles_pipeline *gles_pipeline_lookup(gles_context *ctx, GLuint name);
/* The change step: the status reads 0 until validation runs again. */
void gles_pipeline_changed(gles_pipeline *pipeline);
/* Releases and clears both cached stage pipelines. */
void gles_pipeline_release_stage_pipelines(gles_pipeline *pipeline);
/* Brings the installed instances up to their programs' latest links; a
 * slot whose link changed runs the change step. */
void gles_pipeline_refresh(gles_pipeline *pipeline);
/* An instance took a new link result: every pipeline of its context that
 * holds it stores the new result and runs the change step. */
void gles_pipeline_refresh_program(gles_context *ctx, gles_program_instance *instance);
/* Runs the checks, setting status and log; with `report` a failure also
 * records GL_INVALID_OPERATION with its message (draw and dispatch time). */
void gles_pipeline_validate(gles_context *ctx, gles_pipeline *pipeline, int report);
void gles_pipeline_validation_failed(gles_context *ctx, gles_pipeline *pipeline, int report, uint32_t message);

/* The GL type and array size of a linked symbol; 0 when it has none. */
int gles_uniform_type_to_gl(const struct link_symbol *symbol, GLenum *type, GLint *size);
/* The texture target class of a sampler type code, 255 for none. */
uint32_t gles_sampler_type_class(uint32_t code);
void gles_uniform_value_map_free(gles_uniform_value_map *map);

/* The info log of a link the linker accepted while the program cannot yet
 * hold uniform values. */
extern const char gles_program_link_unavailable_text[];

#endif
