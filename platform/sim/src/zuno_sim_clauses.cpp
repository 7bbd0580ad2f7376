/* Compute jobs of compiled clauses: the clause interpreter.
 *
 * The program is decoded before anything runs: every clause statically
 * reachable from the code address (fall-through and the PC-relative
 * targets of branches), each through the clause decoder, every
 * instruction's row and semantics class checked. A job whose code holds an
 * undecodable clause or an instruction the interpreter does not model is
 * left unmodelled with nothing written, its opcodes counted.
 *
 * Threads then run one work-group at a time, each until it ends or reaches
 * a barrier; the work-group goes on once every thread waits at the barrier.
 * Memory is read through and written into an overlay of GPU pages that is
 * committed only when the whole job ends without a fault. Every access is
 * checked against the one allocation it starts in (or the null window,
 * which reads zeros and drops writes), every register index and step
 * count bounded: the code is never trusted. */
#include <stdio.h>
#include <string.h>

#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "compiler/backend/target/zuno_backend_isa.h"
#include "platform/sim/src/zuno_sim_attributes.h"
#include "platform/sim/src/zuno_sim_images.h"
#include "platform/sim/src/zuno_sim_priv.h"
#include "platform/sim/src/zuno_sim_shading.h"
#include "platform/sim/src/zuno_sim_texture.h"
#include "platform/sim/src/zuno_sim_uniform_buffers.h"
#include "platform/sim/zuno_sim_clause.h"
#include "platform/sim/zuno_sim_semantics.h"

namespace {

enum : uint32_t {
    JOB_DCD = 64,
    DCD_UNIFORM_BUFFERS = 24,
    DCD_TEXTURES = 32,
    DCD_RESOURCE_TABLES = 32, /* the same word, on GPUs with resource tables */
    DCD_SAMPLERS = 40,
    DCD_PUSH = 48,
    DCD_SHADER_STATE = 56,
    DCD_ATTRIBUTE_BUFFERS = 64,
    DCD_ATTRIBUTES = 72,
    DCD_VARYING_BUFFERS = 80,
    DCD_VARYINGS = 88,
    DCD_LOCAL_STORAGE = 112,
    /* The local-storage descriptor. */
    LSD_TLS_CODE = 0,
    LSD_WLS_WORD = 4,
    LSD_TLS = 8,
    LSD_WLS = 16,
    LSD_BYTES = 24,
    WLS_NONE = 31,
    /* Memory segments (the values of the segment field). */
    SEG_GLOBAL = 0,
    SEG_PRIVATE = 1,
    SEG_LOCAL = 2,
    SEG_PRELOAD = 3,
    STATE_PRELOAD = 48,
    STATE_SECONDARY_PRELOAD = 52,
    STATE_SECONDARY_CODE = 56,
    STATE_MESSAGE_PRELOADS = 60, /* a fragment program's two message preload descriptors */
    CLAUSE_MAX_BYTES = 128,      /* 8 quadwords: the decoder reads no more */
    MAX_CLAUSES = 65536,
    MAX_LOCAL_INVOCATIONS = 1024,
    LANE_READS = 4096,           /* the cross-lane reads a compute thread makes in a run */
    LANE_RUNS = 64,              /* the runs of a work-group whose cross-lane reads do not settle */
    REGISTERS = 64,
    FAU_SLOTS = 64,
    PAGE = 4096,
    /* Header fields. */
    HDR_FLOW_SHIFT = 11,
    HDR_FLOW_EOS = 0, /* flow value 0 ("eos:br_uncond"); an all-zero quadword ends too */
    HDR_DWB_SHIFT = 24,
    HDR_DS_SHIFT = 32,
    HDR_STAGING_SHIFT = 18, /* six bits: the data register of the message */
    HDR_FTZ_SHIFT = 5,      /* two bits: the flush-to-zero mode, 0 for IEEE */
    HDR_FTZ_HSA = 2,        /* "ftz_hsa", the mode modelled besides IEEE */
    /* FAU-RAM indices that are no clause constant. */
    FAU_ZERO = 0,
    FAU_LANE_ID = 1,
    FAU_WARP_ID = 2,
    FAU_CORE_ID = 3,
    FAU_SAMPLE_POSITIONS = 6, /* "sample": the fragment job's sample position table */
    FAU_UNIFORM = 0x80,
    /* A thread's operand file past its registers. */
    FILE_SAME_FMA = REGISTERS,
    FILE_TEMP_FMA = REGISTERS + 2,
    FILE_TEMP_ADD = REGISTERS + 4,
    FILE_LANE_ID = REGISTERS + 6,
    FILE_WARP_ID = REGISTERS + 7,
    FILE_ZERO = REGISTERS + 8,
    FILE_SAMPLE_POSITIONS = REGISTERS + 9, /* two words */
    FILE_WORDS = REGISTERS + 11,
    /* The "nan_propagate" field of the float maxima, read through their
     * modifier lists. */
    FIELD_FMAX_NAN = 37,
    /* Modifier ids the interpreter reads. */
    MOD_H0 = 91,
    MOD_H1 = 94,
};

/* The preload word's bits and the registers they fill (the compiler's
 * descriptor bits, resource roles and role registers; a test holds this
 * copy to the compiler's). */
struct preload_bit {
    uint32_t bit;
    uint32_t reg;
    uint32_t what; /* 0-2 global id x-z, 3-5 work-group id x-z, 6 local id x | y << 16, 7 local id z */
};
constexpr preload_bit preload_bits[] = {
    { 0x1000, 60, 0 }, { 0x2000, 61, 1 }, { 0x4000, 62, 2 }, { 0x200, 57, 3 },
    { 0x400, 58, 4 },  { 0x800, 59, 5 },  { 0x80, 55, 6 },   { 0x100, 56, 7 },
};
/* Message preload descriptors: a varying load (bit 0) or a
 * varying-texture read (bit 1), and the bits the simulator models of
 * each. A read's bit 14 (`skip`) lets the unit leave the read out on
 * lanes that are not live, whose results nothing uses: the simulator
 * reads on every lane, which the bit allows. */
constexpr uint16_t MESSAGE_PRELOAD_LOAD = 0x1, MESSAGE_PRELOAD_LOAD_BITS = 0x1BF1;
constexpr uint16_t MESSAGE_PRELOAD_TEXTURE = 0x2, MESSAGE_PRELOAD_TEXTURE_BITS = 0xC3F2;
constexpr uint32_t preload_known = 0x1000 | 0x2000 | 0x4000 | 0x200 | 0x400 | 0x800 | 0x80 | 0x100;
/* Bit 6 of a compute program's preload word says its code enters other
 * code (a no-stack call): it preloads no register. */
constexpr uint32_t PRELOAD_CALLS = 0x40;

/* What one source reads, resolved at decode time. */
enum src_kind : uint8_t {
    SRC_VALUE,      /* a constant (clause constant, inline immediate, zero) */
    SRC_REG,        /* register reg */
    SRC_REG_LOW,    /* its low 16 bits */
    SRC_REG_HIGH,   /* its high 16 bits */
    SRC_REG64,      /* registers reg, reg + 1 */
    SRC_SAME_FMA,   /* this tuple's FMA result */
    SRC_TEMP_FMA,   /* the previous tuple's FMA result */
    SRC_TEMP_ADD,   /* the previous tuple's ADD result */
    SRC_UNIFORM,    /* FAU word reg (a 64-bit clause: words reg, reg + 1) */
    SRC_LANE_ID,
    SRC_WARP_ID,
    SRC_SPECIAL,    /* a special FAU value the interpreter gives no value (reads 0): index reg */
    SRC_SAMPLE_POSITIONS, /* a fragment thread's sample position table address (reg: the word a
                           * 32-bit clause reads) */
};
struct src_desc {
    uint8_t kind;
    uint8_t reg;
    uint64_t value;
};

/* A source read from a thread's operand file: source `k` is
 * (file[lo] | file[hi] << 32) >> shift, masked. */
struct operand_read {
    uint8_t k;
    uint8_t lo, hi;
    uint8_t shift;
    uint64_t mask;
};

/* What the interpreter does for a unit. */
enum op_kind : uint8_t {
    OP_IDLE,        /* nothing (no instruction, or a no-operation) */
    OP_EVAL,        /* the semantics library computes it (branches too) */
    OP_ACCESS,      /* a load or store message */
    OP_SEGMENT,     /* a segment's base added or taken off */
    OP_BARRIER,
    OP_FENCE,
    OP_CALL,        /* a call through the link register: to a code address */
    OP_RETURN,      /* a return: to a code address */
    OP_JUMP_TO,     /* a jump to the code address in a register */
    OP_ATOMIC,      /* an atomic's operation (its tuple's ADD part sends it) */
    OP_TEXEL_HANDLE, /* the handle of an image's texel, to the data register */
    OP_TEXEL_STORE, /* the data register stored converted through a texel handle */
    OP_TEXEL_LOAD,  /* the texel behind a handle, converted, to the data register */
    OP_ATTR_LOAD,   /* a vertex attribute, to the data register */
    OP_ATTR_HANDLE, /* the store handle of a varying, to three result registers */
    OP_VIEWPORT,    /* a position transformed and stored for the vertex */
    OP_TEXTURE,     /* a sampled read, to the data register */
    OP_FRAGMENT,    /* a fragment-unit message or discard (zuno_sim_fragment_messages.cpp) */
    OP_LANE_READ,   /* a compute thread's cross-lane read of its warp */
};

/* The kinds that send a message: they may read registers past their
 * sources (a data register, an atomic pair's high word). */
inline bool sends_message(uint8_t kind)
{
    return kind == OP_ACCESS || kind == OP_ATOMIC || (kind >= OP_TEXEL_HANDLE && kind <= OP_FRAGMENT);
}

/* A register a unit's result goes to: word `half` of the result, shifted
 * left by `shift`, the bits of `mask` written. */
struct reg_target {
    uint8_t reg;
    uint8_t half;
    uint8_t shift;
    uint32_t mask;
};

/* One unit's instruction, resolved at decode time: what it reads, what it
 * does and where its result goes. */
struct unit_op {
    const kestrin_isa_row *row = nullptr; /* null: no instruction (the unit is idle) */
    uint32_t sem = 0;
    uint32_t word = 0;
    uint8_t segment = 0;        /* of an access or a segment address */
    uint8_t preserve_null = 0;  /* of a segment address */
    int64_t target = -1;        /* a branch's clause index, or -1 */
    src_desc src[6] = {};       /* what source slot 3 + k reads */
    uint64_t values[6] = {};    /* the constant sources' values (others 0) */
    operand_read dynamic[6] = {}; /* the sources read when the unit runs */
    uint8_t dynamic_count = 0;
    uint8_t kind = OP_IDLE;     /* op_kind */
    uint8_t wide = 0;           /* 64-bit sources and result */
    uint8_t wide_target = 0;    /* a call or return to a 64-bit address */
    uint8_t atomic = 0;         /* an atomic's operation (ATOMIC_ADD to ATOMIC_CMPXCHG) */
    uint8_t atomic_one = 0;     /* an atomic whose operand is 1 */
    uint8_t atomic_returns = 0; /* the words of its old value that go to atomic_reg on (0 to 2) */
    uint8_t atomic_reg = 0;
    uint8_t atomic_bytes = 4;   /* the memory it updates: a word or a pair */
    uint8_t atomic_high = 0;    /* a pair's operand: the register of its high word */
    uint8_t fau = 0;            /* a blend: its descriptor's special FAU index */
    uint8_t attr_format = 0;    /* an attribute load's register format (SIMP_ATTR_*), a varying
                                 * handle's value kind (SIMP_IMAGE_VALUE_*), the components a
                                 * viewport transform reads */
    uint8_t named_vertex = 0;   /* a position store naming its vertex in R58 and R59 */
    uint8_t sampling = 0;       /* a varying load's sample field (VARYING_AT_*) */
    uint8_t update = 0;         /* a varying load's update field (VARYING_STORE..) */
    uint16_t width = 0;         /* the row's width in bits */
    uint8_t lane_group = 0;     /* a cross-lane read: the lanes it reads among (0: a fragment
                                 * quad's plain read) */
    bool lane_xor = false;      /* the lane operand flips bits of the reader's own lane */
    uint32_t lane_fill = 0;     /* what a lane no thread runs gives */
    uint32_t bytes = 0;         /* of an access */
    uint8_t write_count = 0;
    uint8_t write_past = 0;     /* a result register lies past R63: faults when run */
    reg_target writes[8] = {};
    uint64_t mods = 0;          /* the word's modifiers: the instruction's own */
    uint64_t src_mods[6] = {};  /* and source slot 3 + k's */
};

struct clause_rec {
    uint64_t address;
    zuno_sim_clause c;
    uint32_t waits;             /* the header's wait bitmap */
    uint32_t slot;              /* its messages' dependency slot */
    uint32_t staging;           /* the first 32-bit register of its message data */
    std::vector<unit_op> ops;   /* 2 per tuple: FMA, ADD */
    std::vector<uint8_t> tuple; /* per tuple: its TUPLE_* flags */
    uint32_t steps;             /* what a run of the clause counts against the step budget */
    uint64_t next;              /* the fall-through clause's address */
    int64_t next_index;         /* its index, or -1 (end of shader) */
    std::vector<std::pair<uint32_t, uint64_t>> targets; /* op, branch target address */
    bool eos;
    bool falls;                 /* may go on at the next clause */
    bool flush = false;         /* header mode "ftz_hsa": binary32 denormals are zeros */
    /* A tuple after the message's writes a register the message reads or
     * writes late (its data register, an atomic's old value): the order
     * of the two is not the hardware's to keep, so the clause faults. */
    bool clobbers_message_data = false;
};

/* What a tuple needs when it runs, worked out once at decode: whether a
 * unit runs something, whether a result comes through the handle words (a
 * varying handle or a tile-buffer access), whether a unit writes (or
 * faults writing) a register. */
enum : uint8_t { TUPLE_BUSY = 1, TUPLE_HANDLE = 2, TUPLE_WRITES = 4 };

enum class outcome { done, unmodelled, fault };

struct program {
    std::vector<clause_rec> clauses;
    std::map<uint64_t, uint32_t> index;
    std::map<uint32_t, uint64_t> unmodelled; /* opcode (count: no row) -> instructions */
    std::string message;
    bool vertex = false;        /* a vertex shader: the attribute unit's messages are modelled */
    bool fragment = false;      /* a fragment shader: the fragment unit's messages are modelled */
    bool lane_reads = false;    /* compute code that reads across its warp */
    bool fragment_atomics = false; /* a fragment shader with atomics (fragment_atomic_apply) */
    /* A fragment shader that stores to memory, or that may enter code
     * that does (a jump): its job commits the stores once it has run. */
    bool fragment_stores = false;
    bool fragment_jumps = false;
};

/* The source index that holds a branch's target. */
int target_source(uint32_t sem)
{
    switch (sem) {
    case KS_BRANCH: return 2;
    case KS_BRANCHZ:
    case KS_BRANCHC: return 1;
    case KS_JUMP: return 0;
    default: return -1;
    }
}

bool is_branch(uint32_t sem)
{
    return target_source(sem) >= 0;
}

/* Whether the semantics library evaluates the class (in the flush-to-zero
 * mode when `flush`). */
bool library_class(uint32_t sem, bool flush = false)
{
    zuno_sim_sem_op op{};
    op.sem = sem;
    op.width = 32;
    op.nsrc = 6;
    op.flush_f32 = flush;
    uint64_t v;
    return zuno_sim_sem_eval(&op, &v) != ZUNO_SIM_SEM_UNSUPPORTED;
}

/* Loads and stores, of an address, of a base plus an offset, or of an
 * offset in a uniform buffer or in a buffer of a resource table. */
bool access_class(uint32_t sem)
{
    return sem == KS_LOAD || sem == KS_STORE || sem == KS_LOAD_BI || sem == KS_STORE_BI || sem == KS_LOAD_UBO ||
           sem == KS_LOAD_SRT;
}

bool load_class(uint32_t sem)
{
    return sem == KS_LOAD || sem == KS_LOAD_BI || sem == KS_LOAD_UBO || sem == KS_LOAD_SRT;
}

/* A segment's base added to or taken from an address. */
bool segment_class(uint32_t sem)
{
    return sem == KS_SEG_ADD_LO || sem == KS_SEG_ADD_HI || sem == KS_SEG_SUB_LO || sem == KS_SEG_SUB_HI;
}

/* Calls and returns through the link register. */
bool call_class(uint32_t sem)
{
    return sem == KS_CALL_LINK || sem == KS_RETURN;
}

/* The number of sources of a row: the selectors its fixed bits leave. */
uint32_t row_sources(const kestrin_isa_row *row)
{
    uint32_t n = 0;
    while (n < 4 && !((row->FixedMask >> (3 * n)) & 7))
        ++n;
    return n;
}

/* The operations of the atomic parts: the read-modify-writes' field
 * values (0 to 7), then the exchanges, which have parts of their own. */
enum : uint8_t { ATOMIC_UMAX = 7, ATOMIC_XCHG = 8, ATOMIC_CMPXCHG = 9 };

/* An atomic's part: the instruction that names the operation. */
bool atomic_part(uint32_t sem)
{
    return sem == KS_ATOM || sem == KS_ATOM_XCHG || sem == KS_ATOM_CMPXCHG;
}

/* The messages that send an atomic: a compare-exchange's with the
 * clause's data register, every other atomic's without. */
bool atomic_send(uint32_t sem)
{
    return sem == KS_ATOM_SEND || sem == KS_ATOM_SEND_STAGED;
}

/* An image texel's handle, and the store and load through one. */
bool image_class(uint32_t sem)
{
    return sem == KS_LEA_TEX_F32 || sem == KS_LEA_TEX_F16 || sem == KS_LEA_TEX_S32 || sem == KS_LEA_TEX_U32 ||
           sem == KS_ST_CVT || sem == KS_LD_CVT;
}

/* An atomic's operation part and the message that sends it. */
bool atomic_class(uint32_t sem)
{
    return atomic_part(sem) || atomic_send(sem);
}

/* The attribute unit's messages of vertex shaders. */
bool attribute_class(uint32_t sem)
{
    return sem == KS_LD_ATTR || sem == KS_LEA_ATTR || sem == KS_VIEWPORT || sem == KS_ST_CVT_POSITION;
}

/* The attribute unit's messages a compute shader sends: loads and varying
 * handles at the vertex it names. */
bool explicit_attribute_class(uint32_t sem)
{
    return sem == KS_LD_ATTR || sem == KS_LEA_ATTR;
}

/* What an attribute message's row names in its suffix: a load's register
 * format, a varying handle's value kind, the position components of a
 * viewport transform. */
uint32_t attribute_format(uint32_t sem, uint32_t opcode)
{
    const char *name = zuno_sim_opcode_name(opcode);
    const size_t n = strlen(name);
    const char kind = n >= 3 ? name[n - 3] : 'f';
    if (sem == KS_VIEWPORT)
        return strstr(name, "Z0W1") ? 2 : strstr(name, "W1") ? 3 : 4;
    if (sem == KS_LEA_ATTR)
        return strstr(name, "SATTR")   ? SIMP_IMAGE_VALUE_S32
               : strstr(name, "UATTR") ? SIMP_IMAGE_VALUE_U32
               : strstr(name, "f16")   ? SIMP_IMAGE_VALUE_F16
                                       : SIMP_IMAGE_VALUE_F32;
    return kind == 's' ? SIMP_ATTR_S32 : kind == 'u' ? SIMP_ATTR_U32 : SIMP_ATTR_F32;
}

/* The fragment unit's messages and discard, of fragment shaders (and of
 * the blend shaders their blends run), and the tile-buffer accesses. */
bool tile_class(uint32_t sem)
{
    return sem == KS_LD_TILE || sem == KS_ST_TILE;
}

bool fragment_class(uint32_t sem)
{
    return sem == KS_LD_VAR || sem == KS_LD_VAR_SPECIAL || sem == KS_ATEST || sem == KS_BLEND || sem == KS_ZS_EMIT ||
           sem == KS_DISCARD || sem == KS_CLPER || tile_class(sem);
}

/* Field descriptors of the fragment messages: a varying load's sample
 * and update modes, a flat load's combination, depth and stencil
 * output. */
enum : uint32_t {
    FIELD_VARYING_SAMPLE = 30,
    /* The sample field: the pixel centre; the centroid and a sample, at
     * the sample position table's entry the second source names (bits
     * 24.. and 16..21); the explicit position the second source gives. */
    VARYING_AT_CENTRE = 0,
    VARYING_AT_CENTROID = 1,
    VARYING_AT_SAMPLE = 2,
    VARYING_AT_EXPLICIT = 3,
    /* The update field: what a load does with the unit's hidden state,
     * the position the last storing load interpolated at. */
    FIELD_VARYING_UPDATE = 31,
    VARYING_STORE = 0,
    VARYING_RETRIEVE = 1,
    VARYING_CONDITIONAL = 2,
    VARYING_CLOBBER = 3,
    FIELD_FLAT_MODE = 32, /* 0 the provoking vertex, 1 "and", 2 "or" */
    FIELD_EMIT_Z = 33,
    FIELD_EMIT_STENCIL = 34,
    FIELD_VARYING_SPECIAL = 95, /* a system load's value: 0 depth, 1 1 / w, 2 the point coordinate */
    FIELD_TEXTURE_LOD = 38,     /* a varying-texture read's level: 0 the base level, 1 computed */
    /* A lane-mask cross-lane read's lanes taken together (0: 2, 1: 4,
     * 2: 8), the value a lane no thread runs gives (lane_fill), and how
     * the lane operand names the lane (0 its number in the group, 1 the
     * bits it flips in the reader's). */
    FIELD_LANE_GROUP = 101,
    FIELD_LANE_FILL = 102,
    FIELD_LANE_MODE = 103,
};

/* The fill patterns of a cross-lane read, by the field's value: zero, all
 * ones, integer 1 (one and two halves), the signed extremes of words,
 * halves and bytes, float and half 1.0, and float and half infinities. */
constexpr uint32_t lane_fill[16] = {
    0x00000000u, 0xFFFFFFFFu, 0x00000001u, 0x00010001u, 0x80000000u, 0x7FFFFFFFu, 0x80008000u, 0x7FFF7FFFu,
    0x80808080u, 0x7F7F7F7Fu, 0x3F800000u, 0x3C003C00u, 0xFF800000u, 0x7F800000u, 0xFC00FC00u, 0x7C007C00u,
};

/* The texture unit's sampled reads (a varying-texture read's coordinates
 * come from the varying unit). */
bool texture_class(uint32_t sem)
{
    return sem == KS_TEXC || sem == KS_TEXS || sem == KS_TEXS_LOD || sem == KS_VAR_TEX;
}

/* The memory fence: a message that completes once every memory message
 * the thread sent before it has completed. */
bool fence_class(uint32_t sem)
{
    return sem == KS_FENCE;
}

bool modelled_class(uint32_t sem)
{
    if (access_class(sem) || segment_class(sem) || call_class(sem) || sem == KS_CALL || atomic_class(sem) ||
        image_class(sem) ||
        texture_class(sem) ||
        sem == KS_BARRIER || fence_class(sem) ||
        sem == KS_NOP ||
        is_branch(sem))
        return true;
    if (sem == KS_NONE)
        return false;
    return library_class(sem);
}

/* The value of descriptor `desc` in `word`, or -1 when the row places no
 * such field in its word. */
int32_t word_field(const kestrin_isa_row *row, uint32_t word, uint32_t desc)
{
    const kestrin_isa_lists *l = kestrin_isa_lists_of(row->Inst);
    const kestrin_isa_tables *t = kestrin_isa_get_tables();
    const uint32_t bits = row->Unit == 1 ? 23 : 20;
    for (uint32_t k = 0; k < 7; ++k)
        for (uint32_t i = 0; i < l->field_count[k]; ++i) {
            const kestrin_isa_field_placement &p = t->field_placements[l->field_start[k] + i];
            const kestrin_isa_field_desc_row *d = kestrin_isa_field_desc_at(p.Desc);
            if (p.Desc != desc || p.DestBit >= bits || !d)
                continue;
            return int32_t((word >> p.DestBit) & ((1u << d->Width) - 1));
        }
    return -1;
}

/* Fields whose modifiers the semantics library reads from the lists the
 * word gives (kestrin_isa_word_modifiers). */
bool read_through_lists(uint32_t desc)
{
    switch (desc) {
    case KESTRIN_ISA_FIELD_INT_CONDITION:
    case KESTRIN_ISA_FIELD_FLOAT_CONDITION:
    case KESTRIN_ISA_FIELD_COMPARE_RESULT:
    case KESTRIN_ISA_FIELD_MUX_MODE:
    case KESTRIN_ISA_FIELD_CLZ_MASK:
    case KESTRIN_ISA_FIELD_SOURCE_LANE:
    case KESTRIN_ISA_FIELD_ROUNDING:
    case KESTRIN_ISA_FIELD_FREXP_FORM:
    case KESTRIN_ISA_FIELD_FREXP_NEG:
    case KESTRIN_ISA_FIELD_CLAMP:
    case KESTRIN_ISA_FIELD_ZERO_PRODUCT:
    case KESTRIN_ISA_FIELD_SATURATE:
    case KESTRIN_ISA_FIELD_FLOG_FUNCTION:
    case KESTRIN_ISA_FIELD_FLOG_PART:
    case KESTRIN_ISA_FIELD_FEXP_FORM:
    case KESTRIN_ISA_FIELD_POW_MODE:
    case KESTRIN_ISA_FIELD_BRANCH_ANY:
    case KESTRIN_ISA_FIELD_SOURCE_ABS:
    case KESTRIN_ISA_FIELD_SCALE_LEFT:
    case KESTRIN_ISA_FIELD_ROUND_ZERO:
    case KESTRIN_ISA_FIELD_LDEXP_INF:
    case KESTRIN_ISA_FIELD_SOURCE_NEG:
    case KESTRIN_ISA_FIELD_SINCOS_SCALE:
    case KESTRIN_ISA_FIELD_TABLE_OFFSET:
    case KESTRIN_ISA_FIELD_THIRD_HIGH:
    case KESTRIN_ISA_FIELD_THIRD_LOW:
    case KESTRIN_ISA_FIELD_HALF_SWIZZLE:
    case KESTRIN_ISA_FIELD_BYTE_SWIZZLE:
    case KESTRIN_ISA_FIELD_HALF_ABS_PAIR:
    case FIELD_FMAX_NAN:
        return true;
    default:
        return false;
    }
}

/* Half-precision lanes converted to 32-bit integers: their half pick,
 * rounding and lane travel in the word through derived fields, which the
 * word's modifier lists read back. */
bool half_conversion_class(uint32_t sem)
{
    return sem == KS_CVT_F16_S32 || sem == KS_CVT_F16_U32;
}

bool derived_field(uint32_t desc)
{
    const kestrin_isa_field_desc_row *d = kestrin_isa_field_desc_at(desc);
    return d && d->Kind == 1;
}

/* Whether the row places a field of descriptor `desc` in slot 9 + k. */
bool has_placement(const kestrin_isa_row *row, uint32_t k, uint32_t desc)
{
    const kestrin_isa_lists *l = kestrin_isa_lists_of(row->Inst);
    const kestrin_isa_tables *t = kestrin_isa_get_tables();
    for (uint32_t i = 0; i < l->field_count[k]; ++i)
        if (t->field_placements[l->field_start[k] + i].Desc == desc)
            return true;
    return false;
}

/* Whether a field descriptor is a membership flag (the encoder sets it
 * when the tuple's other instruction is one of a list). */
bool membership_field(uint32_t desc)
{
    const kestrin_isa_field_desc_row *d = kestrin_isa_field_desc_at(desc);
    return d && d->Kind == 5;
}

/* The row's membership flags in its unit's word, for slot 9 + k, and
 * whether all of them are set. */
uint32_t membership_flags(const kestrin_isa_row *row, uint32_t word, uint32_t k, bool *all_set)
{
    const kestrin_isa_lists *l = kestrin_isa_lists_of(row->Inst);
    const kestrin_isa_tables *t = kestrin_isa_get_tables();
    const uint32_t bits = row->Unit == 1 ? 23 : 20;
    uint32_t n = 0;
    *all_set = true;
    for (uint32_t i = 0; i < l->field_count[k]; ++i) {
        const kestrin_isa_field_placement &p = t->field_placements[l->field_start[k] + i];
        if (p.DestBit >= bits || !membership_field(p.Desc))
            continue;
        ++n;
        *all_set &= (word >> p.DestBit & 1) != 0;
    }
    return n;
}

/* Whether the word holds a field the interpreter does not read: every
 * field but the memory segment of an access or a segment address, the
 * null-keeping flag of the latter, and the fields read through the word's
 * modifier lists. A field placed above the unit's word (23 bits FMA, 20
 * ADD) never reaches the bytes: the instruction runs as its default
 * encoding says. */
bool has_fields(const kestrin_isa_row *row)
{
    const kestrin_isa_lists *l = kestrin_isa_lists_of(row->Inst);
    const kestrin_isa_tables *t = kestrin_isa_get_tables();
    const uint32_t bits = row->Unit == 1 ? 23 : 20;
    const bool access = access_class(row->Semantics), segment = segment_class(row->Semantics);
    const bool atomic = atomic_part(row->Semantics);
    for (uint32_t k = 0; k < 7; ++k)
        for (uint32_t i = 0; i < l->field_count[k]; ++i) {
            const kestrin_isa_field_placement &p = t->field_placements[l->field_start[k] + i];
            const bool read = ((access || segment || atomic) && p.Desc == KESTRIN_ISA_FIELD_SEGMENT) ||
                              (segment && p.Desc == KESTRIN_ISA_FIELD_PRESERVE_NULL) ||
                              (row->Semantics == KS_ATOM && p.Desc == KESTRIN_ISA_FIELD_ATOMIC_OP) ||
                              (atomic_send(row->Semantics) && membership_field(p.Desc)) ||
                              (half_conversion_class(row->Semantics) && derived_field(p.Desc)) ||
                              (row->Semantics == KS_LD_VAR &&
                               (p.Desc == FIELD_VARYING_SAMPLE || p.Desc == FIELD_VARYING_UPDATE ||
                                p.Desc == FIELD_FLAT_MODE)) ||
                              (row->Semantics == KS_LD_VAR_SPECIAL &&
                               (p.Desc == FIELD_VARYING_SAMPLE || p.Desc == FIELD_VARYING_UPDATE ||
                                p.Desc == FIELD_VARYING_SPECIAL)) ||
                              (row->Semantics == KS_ZS_EMIT &&
                               (p.Desc == FIELD_EMIT_Z || p.Desc == FIELD_EMIT_STENCIL)) ||
                              (row->Semantics == KS_VAR_TEX &&
                               (p.Desc == FIELD_VARYING_UPDATE || p.Desc == FIELD_TEXTURE_LOD)) ||
                              (row->Semantics == KS_CLPER && (p.Desc == FIELD_LANE_GROUP || p.Desc == FIELD_LANE_FILL ||
                                                                 p.Desc == FIELD_LANE_MODE));
            if (p.DestBit < bits && !read && !read_through_lists(p.Desc))
                return true;
        }
    return false;
}

/* The bits of the row's word that its modifier fields fill. */
uint32_t field_bits(const kestrin_isa_row *row)
{
    const kestrin_isa_lists *l = kestrin_isa_lists_of(row->Inst);
    const kestrin_isa_tables *t = kestrin_isa_get_tables();
    const uint32_t bits = row->Unit == 1 ? 23 : 20;
    uint32_t mask = 0;
    for (uint32_t k = 0; k < 7; ++k)
        for (uint32_t i = 0; i < l->field_count[k]; ++i) {
            const kestrin_isa_field_placement &p = t->field_placements[l->field_start[k] + i];
            const kestrin_isa_field_desc_row *d = kestrin_isa_field_desc_at(p.Desc);
            if (p.DestBit < bits && d)
                mask |= uint32_t(((1ull << d->Width) - 1) << p.DestBit);
        }
    return mask;
}

/* The port (bit position in the unit's word) of source slot 3 + k and the
 * width of an inline immediate there (0 for a selector); `placed`: an
 * operand constraint says so. */
void source_port(uint32_t opcode, uint32_t k, uint32_t *port, uint32_t *inline_width, bool *placed = nullptr)
{
    *port = 3 * k;
    *inline_width = 0;
    if (placed)
        *placed = false;
    const kestrin_isa_lists *l = kestrin_isa_lists_of(opcode);
    const kestrin_isa_tables *t = kestrin_isa_get_tables();
    for (uint32_t i = 0; i < l->constraint_count; ++i) {
        const kestrin_isa_constraint &c = t->constraints[l->constraint_start + i];
        if (c.Slot != 3 + k)
            continue;
        if (c.PortA < 128)
            *port = c.PortA;
        *inline_width = c.FixedWidth;
        if (placed)
            *placed = true;
    }
}

/* The constant value that source k of a unit of the clause at `address`
 * reads, when it reads one. */
bool constant_source(const zuno_sim_clause &c, uint64_t address, uint32_t tuple, uint32_t unit, uint32_t opcode, uint32_t word, uint32_t k,
                     uint64_t *value)
{
    uint32_t port, width;
    source_port(opcode, k, &port, &width);
    if (width)
        return false;
    const uint32_t sel = (word >> port) & 7;
    if (sel != 4 && sel != 5)
        return false;
    (void)unit;
    if (c.tuples[tuple].fau == FAU_ZERO) {
        *value = 0;
        return true;
    }
    return zuno_sim_constant_value(c, address, tuple, sel == 5, *value);
}

src_desc resolve_source(const zuno_sim_clause &c, uint64_t address, uint32_t t, uint32_t u, uint32_t opcode, uint32_t word, uint32_t k)
{
    src_desc d{ SRC_VALUE, 0, 0 };
    uint32_t port, width;
    bool placed;
    source_port(opcode, k, &port, &width, &placed);
    if (port >= 32)
        return d;
    /* A selector of the row's sources has none of its bits fixed or
     * filled by a field: beyond the row's sources the slot reads 0. */
    const kestrin_isa_row *row = kestrin_isa_row_of(opcode);
    if (!placed && row && ((row->FixedMask | field_bits(row)) >> port & 7))
        return d;
    if (width) {
        d.value = width >= 32 ? uint32_t(word >> port) : (word >> port) & ((1u << width) - 1);
        return d;
    }
    const zuno_sim_tuple &tu = c.tuples[t];
    const uint32_t sel = (word >> port) & 7;
    if (sel <= 2) {
        const zuno_sim_reg_slot &s = tu.slots[sel];
        if (!s.used || s.write)
            return d;
        if (c.is64) {
            const uint32_t r = 2u * s.reg;
            d.kind = s.part == 1 ? SRC_REG64 : SRC_REG;
            d.reg = uint8_t(s.part == 4 ? r + 1 : r);
        } else {
            d.kind = s.part == 1 ? SRC_REG : s.part == 2 ? SRC_REG_LOW : SRC_REG_HIGH;
            d.reg = s.reg;
        }
    } else if (sel == 3) {
        d.kind = u == 0 ? SRC_VALUE : SRC_SAME_FMA;
    } else if (sel == 6 || sel == 7) {
        d.kind = sel == 6 ? SRC_TEMP_FMA : SRC_TEMP_ADD;
    } else if (!zuno_sim_constant_value(c, address, t, sel == 5, d.value)) {
        const uint32_t f = tu.fau;
        d.value = 0;
        if (f >= FAU_UNIFORM && f - FAU_UNIFORM < FAU_SLOTS) {
            d.kind = SRC_UNIFORM;
            d.reg = uint8_t(2 * (f - FAU_UNIFORM) + (!c.is64 && sel == 5));
        } else if (f == FAU_LANE_ID || f == FAU_WARP_ID) {
            d.kind = f == FAU_LANE_ID ? SRC_LANE_ID : SRC_WARP_ID;
        } else if (f == FAU_SAMPLE_POSITIONS) {
            /* The table's address: whole in a 64-bit clause, else the
             * word the selector names. */
            d.kind = SRC_SAMPLE_POSITIONS;
            d.reg = uint8_t(!c.is64 && sel == 5);
        } else if (f != FAU_ZERO && f < FAU_UNIFORM) {
            d.kind = SRC_SPECIAL;
            d.reg = uint8_t(f);
        }
    }
    return d;
}

/* What a decoded unit does when it runs, and the registers its result
 * goes to through the register block of the next tuple (the first
 * tuple's for the last). */
void resolve_execution(const zuno_sim_clause &c, uint32_t t, uint32_t unit, unit_op &op)
{
    const uint32_t sem = op.sem;
    op.width = op.row->Width;
    op.wide = c.is64 && op.row->Is64;
    op.bytes = op.row->Width / 8;
    op.wide_target = call_class(sem) && row_sources(op.row) >= 3;
    op.kind = sem == KS_NOP                ? OP_IDLE
              : access_class(sem)        ? OP_ACCESS
              : segment_class(sem)       ? OP_SEGMENT
              : sem == KS_BARRIER        ? OP_BARRIER
              : fence_class(sem)         ? OP_FENCE
              : sem == KS_CALL_LINK      ? OP_CALL
              : sem == KS_RETURN         ? OP_RETURN
              : atomic_part(sem)         ? OP_ATOMIC
              : atomic_send(sem)         ? OP_IDLE
              : sem == KS_ST_CVT         ? OP_TEXEL_STORE
              : sem == KS_LD_CVT         ? OP_TEXEL_LOAD
              : image_class(sem)         ? OP_TEXEL_HANDLE
              : sem == KS_LD_ATTR        ? OP_ATTR_LOAD
              : sem == KS_LEA_ATTR       ? OP_ATTR_HANDLE
              : sem == KS_VIEWPORT       ? OP_VIEWPORT
              : sem == KS_ST_CVT_POSITION ? OP_VIEWPORT
              : texture_class(sem)       ? OP_TEXTURE
              : fragment_class(sem)      ? OP_FRAGMENT
                                         : OP_EVAL;
    op.write_count = 0;
    op.write_past = 0;
    op.dynamic_count = 0;
    for (uint32_t k = 0; k < 6; ++k)
        op.values[k] = op.src[k].kind == SRC_VALUE ? (op.wide ? op.src[k].value : uint32_t(op.src[k].value)) : 0;
    if (op.kind == OP_IDLE || op.kind == OP_ACCESS || op.kind == OP_BARRIER || op.kind == OP_FENCE ||
        op.kind == OP_TEXEL_HANDLE ||
        op.kind == OP_TEXEL_STORE || op.kind == OP_TEXEL_LOAD || op.kind == OP_ATTR_LOAD || op.kind == OP_VIEWPORT ||
        op.kind == OP_TEXTURE || sem == KS_LD_VAR || sem == KS_LD_VAR_SPECIAL || sem == KS_DISCARD || is_branch(sem))
        return;
    /* A varying's handle is three words and a tile-buffer load up to four,
     * written at once from the first register the block names. */
    const uint32_t words = op.kind == OP_ATTR_HANDLE ? 3 : sem == KS_LD_TILE ? op.width / 32u : op.wide ? 2 : 1;
    auto add = [&](uint32_t reg, uint32_t half, uint32_t shift, uint32_t mask) {
        if (reg >= REGISTERS) {
            op.write_past = 1;
            return;
        }
        op.writes[op.write_count++] = { uint8_t(reg), uint8_t(half), uint8_t(shift), mask };
    };
    for (const zuno_sim_reg_slot &s : c.tuples[(t + 1) % c.tuple_count].slots) {
        if (!s.used || !s.write || s.unit != unit)
            continue;
        if (c.is64) {
            const uint32_t r = 2u * s.reg;
            if (s.part == 1 && sem == KS_LD_TILE) {
                for (uint32_t w = 0; w < words; ++w)
                    add(r + w, w, 0, ~0u);
            } else if (s.part == 1) {
                add(r, 0, 0, ~0u);
                add(r + 1, 1, 0, ~0u);
            } else {
                add(s.part == 2 ? r : r + 1, 0, 0, ~0u);
            }
        } else if (s.part != 1) {
            const uint32_t shift = s.part == 4 ? 16 : 0;
            add(s.reg, 0, shift, 0xFFFFu << shift);
        } else {
            for (uint32_t w = 0; w < words; ++w)
                add(s.reg + w, w, 0, ~0u);
        }
    }
}

/* Reads up to a clause's bytes at `address`: as many whole quadwords as
 * lie in GPU memory. */
size_t read_code(uint64_t address, uint8_t *bytes)
{
    size_t n = 0;
    while (n < CLAUSE_MAX_BYTES && simp_gpu_access(address + n, bytes + n, 16, false) == 0)
        n += 16;
    return n;
}

/* The code address a 32-bit address word names from a clause at `from`:
 * the word replaces the low half of the clause's address. */
uint64_t code_address(uint64_t from, uint32_t word)
{
    return (from & ~0xFFFFFFFFull) | word;
}

/* Where a call or return goes: source 1 holds the low word of the target
 * (the rest of the clause's address kept), or in the three-source form
 * the high word, source 2 the low word. */
uint64_t flow_target(uint64_t from, bool wide, const uint64_t *src)
{
    return wide ? uint32_t(src[2]) | uint64_t(uint32_t(src[1])) << 32 : code_address(from, uint32_t(src[1]));
}

/* Where a call goes when its target is a clause constant (both words in
 * the three-source form), for decoding it before anything runs. */
bool static_call_target(const clause_rec &rec, uint32_t t, uint32_t u, uint32_t opcode, uint32_t word,
                        const unit_op &op, uint64_t *address)
{
    if (op.sem != KS_CALL_LINK)
        return false;
    uint64_t src[3] = {};
    for (uint32_t k = 1; k < 1 + (op.wide_target ? 2u : 1u); ++k)
        if (!constant_source(rec.c, rec.address, t, u, opcode, word, k, &src[k]))
            return false;
    *address = flow_target(rec.address, op.wide_target, src);
    return true;
}

/* Whether a returning atomic part's old value goes to whole registers: one
 * (a pair's low word, the high word to the next register), or in a 64-bit
 * clause a pair's two. */
bool whole_register_result(const unit_op &op)
{
    auto whole = [](const reg_target &r) { return r.mask == ~0u && !r.shift; };
    if (op.write_count == 1)
        return whole(op.writes[0]) && op.writes[0].reg + (op.atomic_bytes == 8 ? 1u : 0u) < uint32_t(REGISTERS);
    return op.write_count == 2 && op.atomic_bytes == 8 && whole(op.writes[0]) && whole(op.writes[1]) &&
           op.writes[0].half == 0 && op.writes[1].half == 1 && op.writes[1].reg == op.writes[0].reg + 1;
}

/* An atomic is one tuple: its operation in the FMA part, the message that
 * sends it in the ADD part. Either alone (the message alone is an
 * exchange the interpreter does not model), or a returning part whose
 * old value does not go to whole registers, is refused. */
/* The registers a message reads or writes after its tuple (its data
 * register, from the header, and an atomic's old value) are [lo, hi) and
 * [alo, ahi); whether a later tuple of its clause writes one of them.
 * The extent of the data register is the instruction's width, so a wider
 * register than the message touches is never taken for it. */
bool clobbers_message_data(const clause_rec &rec)
{
    uint32_t lo = 0, hi = 0, alo = 0, ahi = 0, from = ~0u;
    for (uint32_t i = 0; i < rec.ops.size() && from == ~0u; ++i) {
        const unit_op &op = rec.ops[i];
        uint32_t words = 0;
        switch (op.kind) {
        case OP_ACCESS: words = (op.bytes + 3) / 4; break;
        case OP_ATOMIC:
            words = op.atomic == ATOMIC_CMPXCHG ? 2 * op.atomic_bytes / 4 : 0;
            alo = op.atomic_reg, ahi = alo + op.atomic_returns;
            break;
        case OP_TEXEL_HANDLE: words = 3; break;
        case OP_TEXEL_STORE:
        case OP_TEXEL_LOAD:
        case OP_ATTR_LOAD:
        case OP_TEXTURE: words = op.width / 32 ? (op.width / 32 < 4 ? op.width / 32 : 4) : 1; break;
        default: continue;
        }
        lo = rec.staging, hi = words ? lo + words : lo;
        from = i / 2 + 1;
    }
    for (uint32_t i = 2 * from; from != ~0u && i < rec.ops.size(); ++i)
        for (uint32_t w = 0; w < rec.ops[i].write_count; ++w) {
            const uint32_t r = rec.ops[i].writes[w].reg;
            if ((r >= lo && r < hi) || (r >= alo && r < ahi))
                return true;
        }
    return false;
}

template <typename Refuse> void check_atomic_tuples(const clause_rec &rec, program &p, Refuse &refuse)
{
    for (uint32_t t = 0; t < rec.c.tuple_count; ++t) {
        const unit_op &fma = rec.ops[2 * t], &add = rec.ops[2 * t + 1];
        const bool part = fma.row && atomic_part(fma.sem), send = add.row && atomic_send(add.sem);
        /* A compare-exchange's values come with the data register. */
        const bool paired = part && send && (fma.sem == KS_ATOM_CMPXCHG) == (add.sem == KS_ATOM_SEND_STAGED);
        if (part == send && (!part || (paired && (fma.write_count == 0 || whole_register_result(fma)))))
            continue;
        for (const unit_op *op : { &fma, &add })
            if (op->row && atomic_class(op->sem)) {
                ++p.unmodelled[op->row->Inst];
                refuse(std::string("instruction not modelled: ") + zuno_sim_opcode_name(op->row->Inst) +
                       (part == send && paired ? " (its old value to parts of registers)" : " (without its partner)"));
            }
    }
}

/* An atomic part's operation and width, and where a pair's operand keeps
 * its high word: the register after the one its slot reads (the low
 * word). A pair's operand that is no register is not modelled. */
bool decode_atomic_part(unit_op &op, uint32_t word)
{
    if (op.sem == KS_ATOM) {
        const int32_t operation = word_field(op.row, word, KESTRIN_ISA_FIELD_ATOMIC_OP);
        if (operation < 0 || operation > ATOMIC_UMAX)
            return false;
        op.atomic = uint8_t(operation);
        op.atomic_one = row_sources(op.row) == 2;
    } else {
        op.atomic = op.sem == KS_ATOM_XCHG ? ATOMIC_XCHG : ATOMIC_CMPXCHG;
    }
    if (op.row->Width != 32 && op.row->Width != 64)
        return false;
    op.atomic_bytes = uint8_t(op.row->Width / 8);
    /* A compare-exchange reads the data register instead. */
    if (op.atomic_bytes == 4 || op.atomic_one || op.atomic == ATOMIC_CMPXCHG)
        return true;
    const src_desc &d = op.src[2];
    if ((d.kind != SRC_REG && d.kind != SRC_REG64) || d.reg + 1u >= REGISTERS)
        return false;
    op.atomic_high = uint8_t(d.reg + 1);
    return true;
}

/* What a fragment program's instruction needs beyond its row: the form
 * of a varying load's or blend's registers, a blend's descriptor, whether
 * a depth-and-stencil output writes depth and stencil. Why the instruction is not
 * run, or null. */
const char *fragment_decode(unit_op &op, uint32_t opcode, uint32_t word)
{
    const uint32_t sem = op.sem;
    /* The threads' stores stay in the job's view until the whole job has
     * run, then are committed (a pilot entered from the pilot pass fills
     * its draw's uniforms so); a helper lane's are dropped. Their atomics
     * reach memory at once (fragment_atomic_apply). Converting stores
     * (image stores) go the way of the other stores; barriers are not
     * modelled. */
    if (sem == KS_BARRIER)
        return "barriers in a fragment shader";
    const char *name = zuno_sim_opcode_name(opcode);
    for (uint32_t k = 0; k < 6; ++k) {
        if (op.src[k].kind != SRC_SPECIAL)
            continue;
        const uint32_t f = op.src[k].reg;
        const bool datum = sem == KS_ATEST && f == 5;
        const bool descriptor = sem == KS_BLEND && f >= 8 && f < 16;
        if (!datum && !descriptor)
            return "a special value the simulator does not model";
        if (descriptor)
            op.fau = uint8_t(f);
    }
    if (sem == KS_LD_VAR) {
        if (strstr(name, "FLAT")) {
            if (word_field(op.row, word, FIELD_FLAT_MODE) > 0)
                return "flat varying loads that combine the three vertices";
            op.attr_format = uint8_t(SIMP_SHADE_FLAT);
            return nullptr;
        }
        op.attr_format = uint8_t(strstr(name, "f16") ? SIMP_SHADE_F16 : SIMP_SHADE_F32);
        const int sampling = word_field(op.row, word, FIELD_VARYING_SAMPLE);
        op.sampling = uint8_t(sampling > 0 ? sampling & 3 : 0); /* a two-bit field; -1 without it */
        const int update = word_field(op.row, word, FIELD_VARYING_UPDATE);
        op.update = uint8_t(update > 0 ? update & 3 : 0);
    }
    if (sem == KS_LD_VAR_SPECIAL) {
        const int which = word_field(op.row, word, FIELD_VARYING_SPECIAL);
        if (which < 0 || which > 2)
            return "a system varying load of no value the varying unit knows";
        op.attr_format = uint8_t(which);
    }
    if (sem == KS_BLEND) {
        if (!op.fau)
            return "a blend without its descriptor";
        /* The FRAG form reads the colour from the colour registers, the CO
         * form (SPIR-V modules) where it is: both name it in source 0. */
        op.attr_format = uint8_t(strstr(name, "f16") ? SIMP_SHADE_F16 : SIMP_SHADE_F32);
    }
    if (sem == KS_ZS_EMIT) {
        /* Bit 0: the depth is written, bit 1: the stencil. */
        op.attr_format = uint8_t((word_field(op.row, word, FIELD_EMIT_Z) > 0 ? 1u : 0u) |
                                 (word_field(op.row, word, FIELD_EMIT_STENCIL) > 0 ? 2u : 0u));
    }
    return nullptr;
}

outcome decode_program(uint64_t start, program &p)
{
    std::vector<uint64_t> work{ start };
    const size_t first = p.clauses.size();
    bool unmodelled = false;
    auto refuse = [&](const std::string &why) {
        if (p.message.empty())
            p.message = why;
        unmodelled = true;
    };
    while (!work.empty()) {
        const uint64_t address = work.back();
        work.pop_back();
        if (p.index.count(address))
            continue;
        if (p.clauses.size() >= MAX_CLAUSES)
            return refuse("more than 65536 clauses"), outcome::unmodelled;
        uint8_t bytes[CLAUSE_MAX_BYTES];
        const size_t n = read_code(address, bytes);
        clause_rec rec;
        rec.address = address;
        std::string error;
        if (address % 16 || !zuno_sim_decode_clause(bytes, n, rec.c, error)) {
            char line[96];
            snprintf(line, sizeof(line), "undecodable clause at 0x%llx: ", (unsigned long long)address);
            refuse(line + (address % 16 ? std::string("not 16-byte aligned") : error));
            continue;
        }
        const uint32_t ftz = uint32_t(rec.c.header >> HDR_FTZ_SHIFT) & 3;
        rec.flush = ftz == HDR_FTZ_HSA;
        if (ftz && !rec.flush) {
            /* IEEE and "ftz_hsa" are modelled: a clause in another
             * flush-to-zero mode would give results the GPU does not. */
            char line[96];
            snprintf(line, sizeof(line), "flush-to-zero mode %u not modelled (clause at 0x%llx)",
                     unsigned((rec.c.header >> HDR_FTZ_SHIFT) & 3), (unsigned long long)address);
            refuse(line);
        }
        const uint64_t flow = (rec.c.header >> HDR_FLOW_SHIFT) & 7;
        rec.eos = flow == HDR_FLOW_EOS;
        rec.waits = uint32_t(rec.c.header >> HDR_DWB_SHIFT) & 0xFF;
        rec.slot = uint32_t(rec.c.header >> HDR_DS_SHIFT) & 7;
        const uint32_t staging = uint32_t(rec.c.header >> HDR_STAGING_SHIFT) & 0x3F;
        rec.staging = rec.c.is64 ? 2 * staging : staging;
        rec.next = address + 16ull * rec.c.quadwords;
        for (uint32_t t = 0; t < rec.c.tuple_count; ++t)
            for (uint32_t u = 0; u < 2; ++u) {
                const zuno_sim_tuple &tu = rec.c.tuples[t];
                const uint32_t opcode = u ? tu.add_opcode : tu.fma_opcode;
                const uint32_t word = u ? tu.add_word : tu.fma_word;
                unit_op op;
                op.row = kestrin_isa_row_of(opcode);
                op.word = word;
                for (uint32_t k = 0; k < 6 && op.row; ++k)
                    op.src[k] = resolve_source(rec.c, address, t, u, opcode, word, k);
                if (!op.row || op.row->Unit != u + 1) {
                    ++p.unmodelled[kestrin_isa_opcode_count()];
                    refuse("a word of no instruction");
                    rec.ops.push_back(op);
                    continue;
                }
                op.sem = op.row->Semantics;
                uint32_t unread = 0, n;
                op.mods = kestrin_isa_word_modifiers(opcode, word, 6, &n);
                unread += n;
                for (uint32_t k = 0; k < 6; ++k) {
                    op.src_mods[k] = kestrin_isa_word_modifiers(opcode, word, k, &n);
                    unread += n;
                }
                if (atomic_send(op.sem)) {
                    /* Its flag naming the FMA part as an atomic one is
                     * read: set, the tuple sends that atomic. */
                    bool set;
                    const uint32_t flags = membership_flags(op.row, word, 6, &set);
                    unread -= flags <= unread ? flags : unread;
                    if (!flags || !set)
                        ++unread;
                }
                const bool message = access_class(op.sem) || image_class(op.sem);
                const bool attribute = attribute_class(op.sem);
                const bool texture = texture_class(op.sem);
                const bool fragment = p.fragment && fragment_class(op.sem);
                /* Compute threads read across their warp (run_job runs a
                 * work-group until the reads settle). */
                const bool lane_read = !p.fragment && !p.vertex && op.sem == KS_CLPER;
                /* A fragment program reads memory views of its own draw
                 * (the pilot pass's table) as compute code does. */
                const bool compute = !p.vertex && explicit_attribute_class(op.sem) &&
                                     (!p.fragment || op.sem == KS_LD_ATTR);
                if (!(modelled_class(op.sem) || (p.vertex && attribute) || compute || fragment || lane_read) ||
                    has_fields(op.row) ||
                    unread || (message && (op.row->Width < 8 || op.row->Width > 128 || op.row->Width % 8)) ||
                    (op.row->Width > 32 && !message && !attribute && !texture && !fragment && !atomic_part(op.sem) &&
                     !op.row->Is64)) {
                    ++p.unmodelled[opcode];
                    refuse(std::string("instruction not modelled: ") + zuno_sim_opcode_name(opcode));
                } else if (rec.flush && library_class(op.sem) && !library_class(op.sem, true)) {
                    ++p.unmodelled[opcode];
                    refuse(std::string("instruction not modelled in the flush-to-zero mode: ") +
                           zuno_sim_opcode_name(opcode));
                }
                if (p.fragment) {
                    p.fragment_atomics |= atomic_class(op.sem);
                    p.fragment_stores |= op.sem == KS_STORE || op.sem == KS_STORE_BI || op.sem == KS_ST_CVT;
                    if (const char *why = fragment_decode(op, opcode, word)) {
                        ++p.unmodelled[opcode];
                        refuse(why);
                    }
                }
                if (half_conversion_class(op.sem) && has_placement(op.row, 6, KESTRIN_ISA_FIELD_LANE) &&
                    (zuno_sim_list_has(op.mods, MOD_H0) || zuno_sim_list_has(op.mods, MOD_H1))) {
                    /* A 16-bit lane of the result: not modelled. */
                    ++p.unmodelled[opcode];
                    refuse(std::string("instruction not modelled: ") + zuno_sim_opcode_name(opcode));
                }
                if (atomic_part(op.sem) && !decode_atomic_part(op, word)) {
                    ++p.unmodelled[opcode];
                    refuse(std::string("instruction not modelled: ") + zuno_sim_opcode_name(opcode));
                }
                if (message || segment_class(op.sem) || atomic_part(op.sem)) {
                    const int32_t segment = word_field(op.row, word, KESTRIN_ISA_FIELD_SEGMENT);
                    const int32_t keep = word_field(op.row, word, KESTRIN_ISA_FIELD_PRESERVE_NULL);
                    op.segment = uint8_t(segment > 0 ? uint32_t(segment) : uint32_t(SEG_GLOBAL));
                    op.preserve_null = uint8_t(keep > 0);
                }
                resolve_execution(rec.c, t, u, op);
                if (op.sem == KS_CLPER) {
                    /* The plain read names a lane of the whole warp (of
                     * compute code) or of the quad (of a fragment's). */
                    const int32_t group = word_field(op.row, word, FIELD_LANE_GROUP);
                    const int32_t fill = word_field(op.row, word, FIELD_LANE_FILL);
                    op.lane_group = uint8_t(group < 0 ? (p.fragment ? 0u : simp_warp_width())
                                            : group == 0 ? 2u : group == 1 ? 4u : 8u);
                    op.lane_fill = fill < 0 ? 0u : lane_fill[fill & 15];
                    op.lane_xor = word_field(op.row, word, FIELD_LANE_MODE) > 0;
                }
                if (lane_read) {
                    p.lane_reads = true;
                    op.kind = OP_LANE_READ;
                }
                if (attribute) {
                    op.attr_format = uint8_t(attribute_format(op.sem, opcode));
                    op.named_vertex = uint8_t(op.sem == KS_ST_CVT_POSITION ||
                                              strstr(zuno_sim_opcode_name(opcode), "R58R59") != nullptr);
                }
                uint64_t v;
                if (op.sem == KS_JUMP && !constant_source(rec.c, address, t, u, opcode, word, 0, &v)) {
                    /* A jump to a computed address: the address, not a
                     * PC-relative offset, is in its source. */
                    op.kind = OP_JUMP_TO;
                } else if (op.sem == KS_CALL) {
                    /* A call without a stack enters the code at the
                     * address in its register (a jumpQXR): run as a jump
                     * there, the code it enters ending the thread. The
                     * return address the hardware keeps is not modelled,
                     * nor a call to a clause constant. */
                    if (constant_source(rec.c, address, t, u, opcode, word, 0, &v)) {
                        ++p.unmodelled[opcode];
                        refuse("a call to a clause constant");
                    }
                    op.kind = OP_JUMP_TO;
                    p.fragment_jumps |= p.fragment;
                } else if (static_call_target(rec, t, u, opcode, word, op, &v)) {
                    work.push_back(v);
                } else if (is_branch(op.sem)) {
                    if (!constant_source(rec.c, address, t, u, opcode, word, uint32_t(target_source(op.sem)), &v)) {
                        ++p.unmodelled[opcode];
                        refuse("a branch to a computed address");
                    } else {
                        const int64_t rel = rec.c.is64 ? int64_t(v) : int64_t(int32_t(uint32_t(v)));
                        rec.targets.push_back({ uint32_t(rec.ops.size()), address + uint64_t(rel) });
                        work.push_back(address + uint64_t(rel));
                    }
                }
                rec.ops.push_back(op);
            }
        check_atomic_tuples(rec, p, refuse);
        for (unit_op &op : rec.ops)
            if (op.row && atomic_part(op.sem) && op.write_count) {
                /* The old value comes with the message, not as a result. */
                op.atomic_returns = op.atomic_bytes / 4;
                op.atomic_reg = op.writes[0].reg;
                op.write_count = 0;
            }
        rec.clobbers_message_data = clobbers_message_data(rec);
        for (uint32_t t = 0; t < rec.c.tuple_count; ++t) {
            uint8_t flags = 0;
            for (uint32_t u = 0; u < 2; ++u) {
                const unit_op &op = rec.ops[2 * t + u];
                if (op.kind != OP_IDLE)
                    flags |= TUPLE_BUSY;
                if (op.kind == OP_ATTR_HANDLE || op.sem == KS_LD_TILE || op.sem == KS_ST_TILE)
                    flags |= TUPLE_HANDLE;
                if (op.write_count || op.write_past)
                    flags |= TUPLE_WRITES;
            }
            rec.tuple.push_back(flags);
        }
        rec.steps = 1 + 2 * rec.c.tuple_count;
        /* A clause that always leaves (a jump or return) has no
         * fall-through to decode: a function's last clause may end the
         * code. */
        rec.falls = !rec.eos;
        for (const unit_op &op : rec.ops)
            if (op.row && (op.sem == KS_JUMP || op.sem == KS_RETURN))
                rec.falls = false;
        if (rec.falls)
            work.push_back(rec.next);
        p.index[address] = uint32_t(p.clauses.size());
        p.clauses.push_back(std::move(rec));
    }
    if (unmodelled)
        return outcome::unmodelled;
    /* Addresses to indices (every target was decoded above). */
    for (size_t k = first; k < p.clauses.size(); ++k) {
        clause_rec &rec = p.clauses[k];
        rec.next_index = rec.falls ? int64_t(p.index.at(rec.next)) : -1;
        for (const auto &t : rec.targets)
            rec.ops[t.first].target = int64_t(p.index.at(t.second));
    }
    return outcome::done;
}

/* The null address and the page it starts: no allocation reaches it.
 * Code with robust buffer access sends an access that leaves its buffer
 * there; the memory system reads it as zeros and drops what is written
 * (stores and atomics), as it does for any access inside the page. */
constexpr uint64_t NULL_WINDOW = 0x8000000000000000ull, NULL_WINDOW_BYTES = PAGE;

bool in_null_window(uint64_t address, uint64_t size)
{
    return address >= NULL_WINDOW && size <= NULL_WINDOW_BYTES && address - NULL_WINDOW <= NULL_WINDOW_BYTES - size;
}

/* Accesses of jobs of clauses to the null window since the last reset. */
static uint64_t simp_null_accesses;

/* GPU memory as the job sees it: pages read on first touch, writes kept
 * until the job ends. Recently touched pages and allocations are cached:
 * a kernel streams through a few arrays at once. */
struct overlay {
    struct page {
        uint8_t data[PAGE];
        uint8_t dirty[PAGE / 8];
        bool written = false;
    };
    enum : uint32_t { PAGE_CACHE = 16, ALLOC_CACHE = 4 };
    std::unordered_map<uint64_t, page> pages;
    uint64_t cached_number[PAGE_CACHE];
    page *cached[PAGE_CACHE] = {};
    struct range {
        uint64_t lo = 1, hi = 0; /* an allocation's first and last byte */
    };
    range allocs[ALLOC_CACHE];
    uint32_t next_alloc = 0;
    uint64_t null_accesses = 0; /* counted once the job's writes are committed */

    overlay()
    {
        for (uint64_t &n : cached_number)
            n = ~0ull;
    }
    page *touch(uint64_t number)
    {
        const uint32_t way = uint32_t(number % PAGE_CACHE);
        if (cached_number[way] == number)
            return cached[way];
        auto it = pages.find(number);
        if (it == pages.end()) {
            page &p = pages[number];
            memset(p.dirty, 0, sizeof(p.dirty));
            if (simp_gpu_access(number * PAGE, p.data, PAGE, false) != 0) {
                pages.erase(number);
                return nullptr;
            }
            it = pages.find(number);
        }
        cached_number[way] = number;
        cached[way] = &it->second;
        return cached[way];
    }
    /* Whether [address, address + size) lies in one allocation, or in
     * the null window. */
    bool inside(uint64_t address, uint64_t size)
    {
        if (size == 0 || address + size < address)
            return false;
        if (in_null_window(address, size))
            return true;
        for (const range &r : allocs)
            if (address >= r.lo && address + size - 1 <= r.hi)
                return true;
        simp_alloc *a = simp_alloc_containing(address);
        if (!a || simp_alloc_containing(address + size - 1) != a)
            return false;
        allocs[next_alloc] = { a->va, a->va + a->va_pages * SIMP_PAGE - 1 };
        next_alloc = (next_alloc + 1) % ALLOC_CACHE;
        return true;
    }
    /* An access of the null window: true after counting it. */
    bool null_access(uint64_t address, uint32_t size)
    {
        if (!size || !in_null_window(address, size))
            return false;
        ++null_accesses;
        return true;
    }
    bool access(uint64_t address, void *buffer, uint32_t size, bool write)
    {
        if (null_access(address, size)) {
            if (!write)
                memset(buffer, 0, size);
            return true;
        }
        if (!inside(address, size))
            return false;
        uint8_t *b = static_cast<uint8_t *>(buffer);
        while (size) {
            page *p = touch(address / PAGE);
            if (!p)
                return false;
            const uint32_t off = uint32_t(address % PAGE);
            const uint32_t n = size < PAGE - off ? size : PAGE - off;
            if (write) {
                memcpy(p->data + off, b, n);
                for (uint32_t i = off; i < off + n; ++i)
                    p->dirty[i / 8] |= uint8_t(1u << (i % 8));
                p->written = true;
            } else {
                memcpy(b, p->data + off, n);
            }
            address += n;
            b += n;
            size -= n;
        }
        return true;
    }
    bool write(uint64_t address, const void *data, uint32_t size)
    {
        return access(address, const_cast<void *>(data), size, true);
    }
    /* The view as it is, to go back to (a work-group run again). */
    struct state {
        std::unordered_map<uint64_t, page> pages;
        uint64_t null_accesses = 0;
    };
    void save(state &s) const
    {
        s.pages = pages;
        s.null_accesses = null_accesses;
    }
    void restore(const state &s)
    {
        pages = s.pages;
        null_accesses = s.null_accesses;
        for (uint64_t &n : cached_number)
            n = ~0ull;
    }
    bool commit()
    {
        for (auto &entry : pages) {
            page &p = entry.second;
            if (!p.written)
                continue;
            for (uint32_t i = 0; i < PAGE;) {
                if (!(p.dirty[i / 8] >> (i % 8) & 1)) {
                    ++i;
                    continue;
                }
                uint32_t j = i;
                while (j < PAGE && (p.dirty[j / 8] >> (j % 8) & 1))
                    ++j;
                if (simp_gpu_access(entry.first * PAGE + i, p.data + i, j - i, true) != 0)
                    return false;
                i = j;
            }
        }
        return true;
    }
};

/* The next clause of a thread is the one at j.computed_target. */
constexpr int64_t NEXT_COMPUTED = -2;

/* A message's effect held back until a clause's wait on its slot: a load's
 * words for its data register, or a store's bytes for memory. */
struct pending_message {
    uint8_t slot;
    uint8_t reg;       /* a load: the first data register */
    uint8_t words;     /* a load: the words it gives; 0 for a store */
    uint8_t atomic;    /* an atomic: its operation + 1 (the `words` of its old value to `reg` on) */
    uint32_t bytes;    /* a store: the bytes it writes at `address`; an atomic: those it updates */
    uint64_t address;
    uint32_t data[8];  /* an atomic: its operand (or compared value) in data[0-1], a new value in data[2-3] */
};
static_assert(sizeof(pending_message) == 48, "a pending message is a small record");
/* The `atomic` of a pending memory fence, which writes nothing. */
enum : uint8_t { PENDING_FENCE = 0xFF };

struct thread_state {
    /* The registers, then what else a source reads: this tuple's FMA
     * result, the previous tuple's FMA and ADD results (two words each),
     * "lane_id", "warp_id" and a zero word. */
    uint32_t regs[FILE_WORDS];
    int64_t clause;             /* index, -1 when ended */
    bool at_barrier;
    std::vector<pending_message> pending;
    uint64_t private_base;      /* the thread's slice of the thread storage */
    simp_shade_lane *lane = nullptr; /* a fragment thread's fragment */
    /* A compute thread: its index in the work-group, and what it offered
     * at each cross-lane read it reached in this run. */
    uint32_t index = 0;
    std::vector<uint32_t> offered;
    /* A blend shader entered from the clause that ends the shader: the
     * thread ends when it returns to `blend_return` (the low word). */
    bool blend_ends = false;
    uint32_t blend_return = 0;
    /* A fragment thread's varying unit state: the position (as a varying
     * load's explicit one) the last load that stored it interpolated at. */
    bool varying_kept = false;
    uint32_t varying_at = 0;

    /* Starts thread `n` of a job at its first clause, with cleared
     * registers and its lane and warp by the GPU's warp of `width` lanes
     * (the compiler serializes a divergent access over those lanes). */
    void start(uint32_t n, uint32_t width, uint64_t tls, uint64_t tls_slice)
    {
        memset(regs, 0, sizeof(regs));
        regs[FILE_LANE_ID] = n % width;
        regs[FILE_WARP_ID] = n / width;
        clause = 0;
        at_barrier = false;
        pending.clear();
        private_base = tls + uint64_t(n) * tls_slice;
    }
};

/* A segment's bytes in GPU memory: offsets below `size` from `base`. */
struct segment_window {
    uint64_t base = 0;
    uint64_t size = 0;
};

struct job_context {
    program *p;
    overlay mem;
    /* The local-storage descriptor's storage: the work-group local
     * storage (instances of wls_size bytes; none when wls_instances is 0),
     * the thread storage (slices of tls_slice bytes; none when 0), and the
     * push area as the preload segment. */
    uint64_t wls = 0, wls_size = 0, wls_instances = 0;
    uint64_t tls = 0, tls_slice = 0;
    segment_window preload;
    segment_window local;       /* the running work-group's instance */
    uint64_t attributes = 0;    /* the attribute array (image attribute words) */
    uint64_t attribute_buffers = 0; /* the attribute-buffer array (image records) */
    uint64_t uniform_buffers = 0;   /* the uniform-buffer table */
    uint64_t resource_tables = 0;   /* the resource-table directory */
    simp_texture_tables textures{}; /* the texture and sampler descriptor tables */
    const simp_vertex_tables *vertex = nullptr; /* a vertex job's tables, or a compute job's */
    const simp_shade_draw *shade = nullptr;     /* a fragment thread's draw */
    /* A compute work-group's threads as its previous run left them: the
     * cross-lane reads of this run read their offers. */
    const std::vector<uint32_t> *previous_offers = nullptr;
    uint32_t group_threads = 0;
    uint32_t warp_width = 16;
    bool lane_reads = false; /* a thread of this run read across its warp */
    uint32_t fau[2 * FAU_SLOTS];
    uint32_t fau_words = 0; /* the words of `fau` the job pushed */
    uint64_t budget;
    uint64_t steps;
    uint64_t computed_target;   /* where a call, return or jump of the running clause goes */
    /* A blend that enters a blend shader: the colour its first registers
     * take when the clause ends. */
    uint32_t entry_colour[4];
    uint32_t entry_words = 0;
    bool strict;
    std::string message;
    uint32_t fault_code = ZUNO_SIM_CODE_JOB_FAULT; /* the event code of a fault */

    outcome fault(const char *why, uint32_t code = ZUNO_SIM_CODE_JOB_FAULT)
    {
        message = why;
        fault_code = code;
        return outcome::fault;
    }
};

/* One register write. */
struct reg_write {
    uint32_t reg;   /* 32-bit register number */
    uint32_t value;
    uint32_t mask;  /* bits written */
};

/* Register writes held back: of one tuple, its two units' results
 * through at most four block slots of at most two words each (24 room
 * enough); of a clause's messages, at most eight words each of its eight
 * tuples. */
template <uint32_t Room> struct write_list_of {
    reg_write w[Room];
    uint32_t n = 0;
    void push(uint32_t reg, uint32_t value, uint32_t mask) { w[n++] = { reg, value, mask }; }
};
using write_list = write_list_of<24>;
using late_list = write_list_of<64>;

template <uint32_t Room> void land(thread_state &th, write_list_of<Room> &writes)
{
    for (uint32_t i = 0; i < writes.n; ++i) {
        const reg_write &w = writes.w[i];
        th.regs[w.reg] = (th.regs[w.reg] & ~w.mask) | (w.value & w.mask);
    }
    writes.n = 0;
}

/* The value atomic `operation` leaves in memory of `bits` bits that held
 * `old`, for operand (or compared value) `a` and new value `b`. */
template <typename T> T atomic_result(uint32_t operation, T old, T a, T b)
{
    using S = typename std::make_signed<T>::type;
    switch (operation) {
    case 0: return T(old + a);
    case 1: return old & a;
    case 2: return old | a;
    case 3: return old ^ a;
    case 4: return S(old) < S(a) ? old : a;
    case 5: return S(old) > S(a) ? old : a;
    case 6: return old < a ? old : a;
    case ATOMIC_UMAX: return old > a ? old : a;
    case ATOMIC_XCHG: return a;
    default: return old == a ? b : old;
    }
}

/* The word or pair (`bytes`) in `words` after atomic `operation` with the
 * operands in `data`; the value before in `old`. */
void atomic_update(uint32_t operation, uint32_t bytes, const uint32_t *data, uint32_t words[2], uint64_t &old)
{
    old = words[0] | uint64_t(words[1]) << 32;
    if (bytes == 4) {
        words[0] = atomic_result<uint32_t>(operation, words[0], data[0], data[2]);
    } else {
        const uint64_t v = atomic_result<uint64_t>(operation, old, data[0] | uint64_t(data[1]) << 32,
                                                   data[2] | uint64_t(data[3]) << 32);
        words[0] = uint32_t(v);
        words[1] = uint32_t(v >> 32);
    }
}

/* Runs atomic `operation` on the word or pair (`bytes`) at `address` with
 * the operands in `data`: the old value in `old`. Nothing else of the
 * thread's work group runs between its read and its write. */
bool atomic_apply(job_context &j, uint32_t operation, uint64_t address, uint32_t bytes, const uint32_t *data,
                  uint64_t &old)
{
    uint32_t words[2] = {};
    if (j.mem.null_access(address, bytes)) {
        old = 0;
        return true;
    }
    if (!j.mem.access(address, words, bytes, false)) {
        j.message = "an atomic outside GPU memory";
        return false;
    }
    atomic_update(operation, bytes, data, words, old);
    if (!j.mem.write(address, words, bytes)) {
        j.message = "an atomic outside GPU memory";
        return false;
    }
    return true;
}

/* An atomic of a fragment thread. The fragment job's threads write no
 * memory through the job's overlay, which it never commits, and every draw
 * of the frame has an overlay of its own: the atomic reads and writes GPU
 * memory itself, so the frame's draws and quads count in one place, in
 * shading order. A helper lane's atomic reads the old value and writes
 * nothing. */
bool fragment_atomic_apply(const thread_state &th, job_context &j, uint32_t operation, uint64_t address,
                           uint32_t bytes, const uint32_t *data, uint64_t &old)
{
    uint32_t words[2] = {};
    if (j.mem.null_access(address, bytes)) {
        old = 0;
        return true;
    }
    if (!j.mem.inside(address, bytes) || simp_gpu_access(address, words, bytes, false) != 0) {
        j.message = "an atomic outside GPU memory";
        return false;
    }
    atomic_update(operation, bytes, data, words, old);
    if (th.lane && th.lane->helper)
        return true;
    if (simp_gpu_access(address, words, bytes, true) != 0) {
        j.message = "an atomic outside GPU memory";
        return false;
    }
    return true;
}

bool apply_atomic(const thread_state &th, job_context &j, uint32_t operation, uint64_t address, uint32_t bytes,
                  const uint32_t *data, uint64_t &old)
{
    return j.shade ? fragment_atomic_apply(th, j, operation, address, bytes, data, old)
                   : atomic_apply(j, operation, address, bytes, data, old);
}

/* A store a fragment's helper lane makes outside its own thread storage:
 * it changes nothing (the registers a blend shader keeps in thread
 * storage are the helper's own, read back by it). */
bool helper_store(const thread_state &th, const job_context &j, uint64_t address)
{
    return th.lane && th.lane->helper && !(address >= th.private_base && address - th.private_base < j.tls_slice);
}

bool apply_message(thread_state &th, job_context &j, const pending_message &m)
{
    if (m.atomic) {
        uint64_t old;
        if (!apply_atomic(th, j, m.atomic - 1, m.address, m.bytes, m.data, old))
            return false;
        for (uint32_t w = 0; w < m.words; ++w)
            th.regs[m.reg + w] = uint32_t(old >> (32 * w));
        return true;
    }
    for (uint32_t w = 0; w < m.words; ++w)
        th.regs[m.reg + w] = m.data[w];
    if (m.bytes && !helper_store(th, j, m.address) && !j.mem.write(m.address, m.data, m.bytes)) {
        j.message = "a store outside GPU memory";
        return false;
    }
    return true;
}

/* Applies, in issue order, the thread's messages whose slot is in
 * `wait_mask`. */
bool flush_messages(thread_state &th, job_context &j, uint32_t wait_mask)
{
    pending_message *const queue = th.pending.data();
    const size_t count = th.pending.size();
    /* The usual wait: one message, due. */
    if (count == 1 && queue[0].atomic != PENDING_FENCE && (wait_mask >> queue[0].slot & 1)) {
        const pending_message m = queue[0];
        th.pending.clear();
        return apply_message(th, j, m);
    }
    /* A fence completes once every message sent before it has: waiting on
     * it completes those too, whatever their slots. */
    size_t ordered = 0;
    for (size_t i = 0; i < count; ++i)
        if (queue[i].atomic == PENDING_FENCE && (wait_mask >> queue[i].slot & 1))
            ordered = i;
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        const pending_message m = queue[i];
        if (!(i < ordered || wait_mask >> m.slot & 1))
            queue[kept++] = m;
        else if (m.atomic != PENDING_FENCE && !apply_message(th, j, m))
            return false;
    }
    th.pending.resize(kept);
    return true;
}

/* The GPU address of a segment's start for a thread: 0 for global memory. */
uint64_t segment_base(const thread_state &th, const job_context &j, uint32_t segment)
{
    switch (segment) {
    case SEG_PRIVATE: return th.private_base;
    case SEG_LOCAL: return j.local.base;
    case SEG_PRELOAD: return j.preload.base;
    default: return 0;
    }
}

/* Turns an access's address in its segment into a GPU address: an
 * offset below the segment window's size, every byte of the access
 * inside it; the preload segment is read-only. False (the job's message
 * set) otherwise. */
bool segment_address(const thread_state &th, job_context &j, uint32_t segment, bool write, uint32_t bytes,
                     uint64_t &address)
{
    if (segment == SEG_GLOBAL)
        return true;
    segment_window w;
    const char *what = "";
    switch (segment) {
    case SEG_PRIVATE:
        w = { th.private_base, j.tls_slice };
        what = "a private access outside the thread's storage";
        break;
    case SEG_LOCAL:
        w = j.local;
        what = "a work-group-local access outside the work-group's storage";
        break;
    default:
        w = j.preload;
        what = write ? "a store to the preload segment" : "a preload access outside the push area";
        if (write)
            w.size = 0;
        break;
    }
    if (address >= w.size || bytes > w.size - address) {
        j.message = what;
        j.fault_code = ZUNO_SIM_CODE_TRANSLATION_FAULT;
        return false;
    }
    address += w.base;
    return true;
}

/* The message a tuple issues (one unit at most sends one). */
struct issued {
    bool load;
    uint32_t words;     /* a load's data words; an atomic's result words (0 to 2) */
    uint32_t bytes;     /* a store's bytes */
    uint64_t address;
    uint32_t data[8];   /* a dual texture read gives up to eight words */
    uint32_t atomic;    /* an atomic: its operation + 1 */
    uint32_t reg;       /* an atomic's result register */
};

/* Runs a load or store: reads memory (a load) or the data register (a
 * store) now; the effect follows as the timing mode says. */
outcome issue_access(const thread_state &th, job_context &j, const clause_rec &rec, const unit_op &op,
                     const uint64_t *src, uint64_t &result, issued &m)
{
    const uint32_t bytes = op.bytes;
    const bool loads = load_class(op.sem);
    const uint32_t a = loads ? 0 : 1;
    uint64_t address = uint32_t(src[a]) | uint64_t(uint32_t(src[a + 1])) << 32;
    if (op.sem == KS_LOAD_BI || op.sem == KS_STORE_BI)
        address += uint64_t(int64_t(int32_t(uint32_t(src[a + 2]))));
    const char *why = nullptr;
    if (op.sem == KS_LOAD_UBO &&
        !simp_uniform_buffer_address(j.uniform_buffers, uint32_t(src[1]), uint32_t(src[0]), bytes, &address, &why))
        return j.fault(why);
    if (op.sem == KS_LOAD_SRT && !simp_resource_table_address(j.resource_tables, uint32_t(src[2]), uint32_t(src[1]),
                                                              uint32_t(src[0]), bytes, &address, &why))
        return j.fault(why);
    if (!segment_address(th, j, op.segment, !loads, bytes, address))
        return outcome::fault;
    m.load = loads;
    m.atomic = 0;
    m.address = address;
    m.data[0] = m.data[1] = m.data[2] = m.data[3] = 0;
    const uint32_t words = (bytes + 3) / 4;
    if (rec.staging + words > REGISTERS)
        return j.fault(loads ? "a register write past the register file" : "a store of data past the register file");
    if (loads) {
        if (!j.mem.access(address, m.data, bytes, false))
            return j.fault("a load outside GPU memory", ZUNO_SIM_CODE_TRANSLATION_FAULT);
        m.words = words;
        m.bytes = 0;
        result = m.data[0] | uint64_t(m.data[1]) << 32;
        return outcome::done;
    }
    if (!j.mem.inside(address, bytes))
        return j.fault("a store outside GPU memory", ZUNO_SIM_CODE_TRANSLATION_FAULT);
    /* The value stored is the clause's data register. */
    memcpy(m.data, th.regs + rec.staging, bytes);
    m.words = 0;
    m.bytes = bytes;
    return outcome::done;
}

/* Issues an atomic on the word or pair at its address (in the segment its
 * word names): the operation runs when the message's effect becomes
 * visible, as a store's would; the old value then goes to the registers
 * the FMA part's result names, if any. Its operands are read now: a pair's
 * high word from the register after its slot's one, a compare-exchange's
 * compared and new values from the clause's data register on. */
outcome issue_atomic(const thread_state &th, job_context &j, const clause_rec &rec, const unit_op &op,
                     const uint64_t *src, issued &m)
{
    const uint32_t bytes = op.atomic_bytes;
    uint64_t address = uint32_t(src[0]) | uint64_t(uint32_t(src[1])) << 32;
    if (!segment_address(th, j, op.segment, true, bytes, address))
        return outcome::fault;
    if (address % bytes)
        return j.fault("a misaligned atomic", ZUNO_SIM_CODE_ALIGN_FAULT);
    if (!j.mem.inside(address, bytes))
        return j.fault("an atomic outside GPU memory", ZUNO_SIM_CODE_TRANSLATION_FAULT);
    m.load = false;
    m.atomic = op.atomic + 1u;
    m.address = address;
    m.bytes = bytes;
    m.words = op.atomic_returns;
    m.reg = op.atomic_reg;
    m.data[0] = op.atomic_one ? 1 : uint32_t(src[2]);
    m.data[1] = bytes == 8 && !op.atomic_one ? th.regs[op.atomic_high] : 0;
    m.data[2] = m.data[3] = 0;
    if (op.atomic == ATOMIC_CMPXCHG) {
        const uint32_t words = bytes / 4;
        if (rec.staging + 2 * words > REGISTERS)
            return j.fault("an atomic's data past the register file");
        for (uint32_t w = 0; w < words; ++w) {
            m.data[w] = th.regs[rec.staging + w];
            m.data[2 + w] = th.regs[rec.staging + words + w];
        }
    }
    return outcome::done;
}

/* The handle of an image's texel for the data register: its words follow
 * as a load's do. */
outcome issue_texel_handle(const clause_rec &rec, job_context &j, const unit_op &op, const uint64_t *src, issued &m)
{
    const uint32_t kind = op.sem == KS_LEA_TEX_F16   ? SIMP_IMAGE_VALUE_F16
                          : op.sem == KS_LEA_TEX_S32 ? SIMP_IMAGE_VALUE_S32
                          : op.sem == KS_LEA_TEX_U32 ? SIMP_IMAGE_VALUE_U32
                                                     : SIMP_IMAGE_VALUE_F32;
    if (rec.staging + 3 > REGISTERS)
        return j.fault("a register write past the register file");
    m = issued{};
    if (const char *why = simp_image_texel_handle(j.attributes, j.attribute_buffers, uint32_t(src[2]),
                                                  uint32_t(src[0]), uint32_t(src[1]), kind, m.data))
        return j.fault(why);
    m.load = true;
    m.words = 3;
    return outcome::done;
}

/* Where a fragment thread's varying load (`sampling` and `update` its
 * fields, `second` its second source) interpolates, as an explicit
 * position: a retrieving load where the last storing load did; else the
 * centre, the sample position table's entry the second source names for
 * the centroid (bits 24..29) and a sample (bits 16..21), or the explicit
 * position the source is, which a storing load then keeps. */
outcome varying_position(thread_state &th, job_context &j, uint32_t sampling, uint32_t update, uint32_t second,
                         uint32_t &at)
{
    if (update == VARYING_RETRIEVE) {
        if (!th.varying_kept) {
            j.message = "a varying load retrieving a position no load stored";
            return outcome::unmodelled;
        }
        at = th.varying_at;
        return outcome::done;
    }
    at = second;
    if (sampling == VARYING_AT_CENTRE) {
        at = 0x00800080u;
    } else if (sampling != VARYING_AT_EXPLICIT) {
        const uint32_t entry = sampling == VARYING_AT_CENTROID ? (second >> 24) & 63u : (second >> 16) & 63u;
        const simp_shade_result r = simp_shade_sample_position(*j.shade, entry, &at);
        if (r.fault)
            return j.fault(r.fault);
        if (r.unmodelled) {
            j.message = r.unmodelled;
            return outcome::unmodelled;
        }
    }
    th.varying_kept = update != VARYING_CLOBBER;
    th.varying_at = at;
    return outcome::done;
}

/* The coordinate derivatives of a read at a computed level: each thread
 * of the quad offers its `n` coordinates at cross-lane exchanges of its
 * own, as KS_CLPER does, and takes its neighbours' from the quad's
 * previous run (simp_shader_run_quad runs the quad until the offers
 * settle). Lane i lies at (i & 1, i >> 1) in its quad. */
outcome texture_gradients(const thread_state &th, job_context &j, const uint32_t *coords, uint32_t n,
                          simp_texture_gradients &g)
{
    if (!th.lane) {
        j.message = "a computed level of detail outside a fragment quad";
        return outcome::unmodelled;
    }
    simp_shade_lane &lane = *th.lane;
    const uint32_t first = lane.exchanges;
    if (first + n > SIMP_SHADE_EXCHANGES) {
        j.message = "more cross-lane reads than the simulator keeps";
        return outcome::unmodelled;
    }
    lane.exchanges += n;
    const uint32_t me = th.regs[FILE_LANE_ID] & 3u;
    float c[4][3] = {};
    for (uint32_t a = 0; a < n; ++a) {
        lane.offered[first + a] = coords[a];
        for (uint32_t k = 0; k < 4; ++k) {
            const simp_shade_lane &from = lane.quad[k];
            const uint32_t bits = k == me ? coords[a] : first + a < from.exchanges ? from.offered[first + a] : 0u;
            c[k][a] = simp_as_float(bits);
        }
    }
    g = simp_texture_gradients{};
    for (uint32_t a = 0; a < n; ++a) {
        g.dx[a] = c[me | 1u][a] - c[me & ~1u][a];
        g.dy[a] = c[me | 2u][a] - c[me & ~2u][a];
    }
    return outcome::done;
}

/* What the texture unit gave: a fault, an unmodelled read, or `words`
 * data words to land as a load's. */
outcome texture_delivered(job_context &j, const simp_texture_outcome &o, uint32_t words, issued &m)
{
    if (o.fault)
        return j.fault(o.fault);
    if (o.unmodelled) {
        j.message = o.unmodelled;
        return outcome::unmodelled;
    }
    m.load = true;
    m.words = words;
    return outcome::done;
}

/* A sampled read: the texture unit's components to the data register as
 * a load's words. */
outcome issue_texture(thread_state &th, const clause_rec &rec, job_context &j, const unit_op &op,
                      const uint64_t *src, issued &m)
{
    if (op.sem == KS_TEXC && simp_texture_is_dual(uint32_t(src[2]))) {
        /* Two texels, one tuple: the row's width holds both. */
        const uint32_t words = op.bytes / 4;
        if (words < 1 || words > 8 || rec.staging + words > REGISTERS)
            return j.fault("a texture read past the register file");
        const uint32_t s[3] = { uint32_t(src[0]), uint32_t(src[1]), uint32_t(src[2]) };
        simp_texture_gradients gradients;
        if (th.lane) {
            const outcome got = texture_gradients(th, j, s, 2, gradients);
            if (got != outcome::done)
                return got;
        }
        m = issued{};
        const simp_texture_outcome o =
            simp_texture_dual(j.textures, s, th.lane ? &gradients : nullptr, rec.staging, words, m.data);
        return texture_delivered(j, o, words, m);
    }
    if (op.sem == KS_VAR_TEX) {
        /* The varying's first two components, interpolated at the
         * fragment's centre or where the unit's state says, sampled with
         * sampler and image s1. */
        const uint32_t words = op.bytes / 4;
        if ((words != 2 && words != 4) || rec.staging + words > REGISTERS)
            return j.fault("a texture read past the register file");
        if (!th.lane || !j.shade) {
            j.message = "a varying-texture read outside a fragment shader";
            return outcome::unmodelled;
        }
        uint32_t coords[4] = {}, at = 0;
        const int update = word_field(op.row, op.word, FIELD_VARYING_UPDATE);
        const outcome placed =
            varying_position(th, j, VARYING_AT_CENTRE, uint32_t(update > 0 ? update & 3 : 0), 0, at);
        if (placed != outcome::done)
            return placed;
        const simp_shade_result r =
            simp_shade_varying(*j.shade, *th.lane, uint32_t(src[0]), SIMP_SHADE_F32, 2, coords, &at);
        if (r.fault)
            return j.fault(r.fault);
        if (r.unmodelled) {
            j.message = r.unmodelled;
            return outcome::unmodelled;
        }
        const uint32_t s[4] = { coords[0], coords[1], uint32_t(src[1]), uint32_t(src[1]) };
        simp_texture_gradients gradients;
        const bool computed = word_field(op.row, op.word, FIELD_TEXTURE_LOD) == 1;
        if (computed) {
            const outcome got = texture_gradients(th, j, s, 2, gradients);
            if (got != outcome::done)
                return got;
        }
        m = issued{};
        const simp_texture_outcome o =
            simp_texture_texs(j.textures, s, false, computed ? &gradients : nullptr, words, m.data);
        return texture_delivered(j, o, words, m);
    }
    /* A row of five to seven words reads its extra operands from the
     * tuple it writes: the texel comes back in the first four. */
    const uint32_t words = op.sem == KS_TEXC && op.bytes > 16 && op.bytes <= 28 ? 4 : op.bytes / 4;
    if (words < 1 || words > 4 || rec.staging + words > REGISTERS)
        return j.fault("a texture read past the register file");
    uint32_t s[10] = { uint32_t(src[0]), uint32_t(src[1]), uint32_t(src[2]), uint32_t(src[3]), 0, 0, 0, 0, 0, 0 };
    uint32_t args = op.sem == KS_TEXC ? row_sources(op.row) - 3 : 0;
    /* Two to seven extra operands come packed in the words of the register
     * tuple the extra source names. */
    const src_desc &extra = op.src[3];
    const uint32_t packed = args == 1 ? simp_texture_texc_operands(s[2]) : 0;
    if (packed >= 2 && packed <= 7) {
        if ((extra.kind != SRC_REG && extra.kind != SRC_REG64) || extra.reg + packed > REGISTERS)
            return j.fault("a texture read's packed operands not in registers");
        for (uint32_t k = 0; k < packed; ++k)
            s[3 + k] = th.regs[extra.reg + k];
        args = packed;
    }
    /* A computed level reads the quad's x and y (and a 3D image's z). */
    simp_texture_gradients gradients;
    const bool computed = op.sem == KS_TEXS_LOD || (op.sem == KS_TEXC && simp_texture_texc_computes_level(s[2]));
    /* The short cube sample shares the 2D one's class; its row says it. */
    const bool cube = strstr(zuno_sim_opcode_name(op.row->Inst), "TEXS_CUBE") != nullptr;
    if (computed) {
        /* A cube read's s carries the face in its top bits: the
         * derivatives are those of the face coordinates, in [0, 1] on
         * each face (a quad across an edge differences two faces'). */
        const bool face = cube || (op.sem == KS_TEXC && ((s[2] >> 18) & 3u) == 0u);
        const uint32_t coords[3] = { face ? (s[0] & 0x1FFFFFFFu) | 0x20000000u : s[0], s[1], s[3] };
        const uint32_t n = op.sem == KS_TEXC && ((s[2] >> 18) & 3u) == 3u ? 3 : 2;
        const outcome got = texture_gradients(th, j, coords, n, gradients);
        if (got != outcome::done)
            return got;
    }
    const simp_texture_gradients *g = computed ? &gradients : nullptr;
    m = issued{};
    const simp_texture_outcome o = op.sem == KS_TEXC ? simp_texture_texc(j.textures, s, args, g, words, m.data)
                                                     : simp_texture_texs(j.textures, s, cube, g, words, m.data);
    return texture_delivered(j, o, words, m);
}

/* A converting store: the data register's value (the row's width of it)
 * converted as the handle in the registers of source 1 says. */
outcome issue_texel_store(const thread_state &th, const clause_rec &rec, job_context &j, const unit_op &op,
                          issued &m)
{
    const src_desc &h = op.src[1];
    if (h.kind != SRC_REG && h.kind != SRC_REG64)
        return j.fault("a texel handle not in registers");
    if (h.reg + 3u > REGISTERS || rec.staging + op.bytes / 4 > REGISTERS || op.bytes % 4 || op.bytes > 16)
        return j.fault("a store of data past the register file");
    uint32_t value[4] = {};
    memcpy(value, th.regs + rec.staging, op.bytes);
    const uint32_t handle[3] = { th.regs[h.reg], th.regs[h.reg + 1], th.regs[h.reg + 2] };
    m = issued{};
    uint8_t bytes[16];
    if (handle[2] & SIMP_ATTR_HANDLE) {
        /* A varying's handle; the null format stores nothing. */
        m.address = handle[0] | uint64_t(handle[1]) << 32;
        m.bytes = simp_varying_encode(handle, value, op.bytes / 4, bytes);
        if (m.bytes && !j.mem.inside(m.address, m.bytes))
            return j.fault("a store outside GPU memory", ZUNO_SIM_CODE_TRANSLATION_FAULT);
        memcpy(m.data, bytes, m.bytes);
        return outcome::done;
    }
    if (handle[2] & SIMP_IMAGE_NULL_HANDLE)
        return outcome::done; /* an unused image unit: nothing is stored */
    const uint32_t n = simp_image_encode_texel(handle, value, bytes);
    if (!n)
        return j.fault("a store through a texel handle of no conversion");
    m.address = handle[0] | uint64_t(handle[1]) << 32;
    if (!j.mem.inside(m.address, n))
        return j.fault("a store outside GPU memory", ZUNO_SIM_CODE_TRANSLATION_FAULT);
    memcpy(m.data, bytes, n);
    m.bytes = n;
    return outcome::done;
}

/* A read without a sampler: the texel behind the handle in the registers
 * of source 0, converted as the handle says, to the data register as a
 * load's words. */
outcome issue_texel_load(const thread_state &th, const clause_rec &rec, job_context &j, const unit_op &op,
                         issued &m)
{
    const src_desc &h = op.src[0];
    if (h.kind != SRC_REG && h.kind != SRC_REG64)
        return j.fault("a texel handle not in registers");
    const uint32_t words = op.bytes / 4;
    if (h.reg + 3u > REGISTERS || words < 1 || words > 4 || rec.staging + words > REGISTERS)
        return j.fault("a texel load past the register file");
    const uint32_t handle[3] = { th.regs[h.reg], th.regs[h.reg + 1], th.regs[h.reg + 2] };
    if (handle[2] & SIMP_ATTR_HANDLE)
        return j.fault("a texel load through a varying's handle");
    if (handle[2] & SIMP_IMAGE_NULL_HANDLE) {
        /* An unused image unit reads 0. */
        m = issued{};
        m.load = true;
        m.words = words;
        return outcome::done;
    }
    const uint64_t address = handle[0] | uint64_t(handle[1]) << 32;
    const uint32_t element = handle[2] >> 24;
    uint8_t bytes[16];
    if (!element || element > sizeof(bytes))
        return j.fault("a load through a texel handle of no conversion");
    if (!j.mem.access(address, bytes, element, false))
        return j.fault("a load outside GPU memory", ZUNO_SIM_CODE_TRANSLATION_FAULT);
    m = issued{};
    if (simp_image_decode_value(handle, bytes, m.data) != words)
        return j.fault("a load through a texel handle of another value width");
    m.load = true;
    m.words = words;
    return outcome::done;
}

/* The attribute unit's messages of a vertex thread (its vertex and
 * instance in sources 0 and 1 or, for the viewport transform, in the index
 * registers R61 and R62). */
outcome attribute_outcome(job_context &j, const simp_attr_result &r)
{
    if (r.fault)
        return j.fault(r.fault);
    if (r.unmodelled) {
        j.message = r.unmodelled;
        return outcome::unmodelled;
    }
    return outcome::done;
}

/* The table operand of an attribute load naming the secondary table. */
constexpr uint32_t SECONDARY_ATTRIBUTE_TABLE = 61;

outcome issue_attribute_load(const clause_rec &rec, job_context &j, const unit_op &op, const uint64_t *src, issued &m)
{
    const uint32_t words = op.bytes / 4;
    if (words < 1 || words > 4 || rec.staging + words > REGISTERS)
        return j.fault("an attribute load past the register file");
    /* The stage's own table, or the secondary one its varying stores
     * write (a compute job reading back what it stored). */
    const uint32_t table = uint32_t(src[3]);
    if (table != 0xFFFFFFFFu && table != SECONDARY_ATTRIBUTE_TABLE) {
        j.message = "an attribute load from another table than the stage's own or the secondary one";
        return outcome::unmodelled;
    }
    /* A fragment thread's own table is its varyings, and the other one
     * its draw's attribute table (the memory views it reads). */
    simp_vertex_tables tables = *j.vertex;
    if ((table == SECONDARY_ATTRIBUTE_TABLE) != (j.shade != nullptr)) {
        tables.attributes = tables.varyings;
        tables.attribute_buffers = tables.varying_buffers;
    }
    m = issued{};
    const outcome o = attribute_outcome(j, simp_attribute_load(tables, uint32_t(src[0]), uint32_t(src[1]),
                                                               uint32_t(src[2]), op.attr_format, words, m.data));
    m.load = true;
    m.words = words;
    return o;
}

/* The table operand of a store handle naming the primary attribute table. */
constexpr uint32_t PRIMARY_ATTRIBUTE_TABLE = 60;

outcome issue_varying_handle(job_context &j, const unit_op &op, const uint64_t *src, uint32_t handle[3])
{
    /* The stage's own table, or (a compute thread writing a memory view,
     * as the internal programs do) the attribute table the loads read. */
    const uint32_t table = uint32_t(src[3]);
    if (table != 0xFFFFFFFFu && table != PRIMARY_ATTRIBUTE_TABLE) {
        j.message = "a varying store to another table than the stage's own";
        return outcome::unmodelled;
    }
    simp_vertex_tables tables = *j.vertex;
    if (table == PRIMARY_ATTRIBUTE_TABLE) {
        tables.varyings = tables.attributes;
        tables.varying_buffers = tables.attribute_buffers;
    }
    return attribute_outcome(j, simp_varying_handle(tables, uint32_t(src[0]), uint32_t(src[1]),
                                                    uint32_t(src[2]), op.attr_format, handle));
}

/* The pixel formats of a position slot (four 32-bit floats) that a
 * position variant's converting store names, by descriptor version. */
constexpr uint32_t POSITION_FORMAT_V6 = 0x105E688u, POSITION_FORMAT_V7 = 0x105E000u;

/* A position transformed and stored for its vertex (the index registers,
 * or R58 and R59 in a position variant that names its vertex there), or
 * a position variant's position stored as it is, converted by the format
 * word it names, in the vertex's slot. */
outcome issue_viewport(const thread_state &th, const clause_rec &rec, job_context &j, const unit_op &op,
                       const uint64_t *src, issued &m)
{
    const src_desc &s = op.src[0];
    const uint32_t vertex = op.named_vertex ? th.regs[58] : th.regs[61];
    const uint32_t instance = op.named_vertex ? th.regs[59] : th.regs[62];
    if (op.sem == KS_ST_CVT_POSITION) {
        const uint32_t format = uint32_t(src[3]);
        if (format != POSITION_FORMAT_V6 && format != POSITION_FORMAT_V7) {
            j.message = "a position store of a format the position buffer does not hold";
            return outcome::unmodelled;
        }
        /* The value is the clause's data register, as a converting store's. */
        if (rec.staging + 4u > REGISTERS)
            return j.fault("a store of data past the register file");
        m = issued{};
        if (!simp_position_slot(*j.vertex, vertex, instance, &m.address))
            return j.fault("a position outside the position buffer");
        memcpy(m.data, th.regs + rec.staging, 16);
        m.bytes = 16;
        return outcome::done;
    }
    /* The position: x, y, z, w; x, y, z with w 1; or x, y with z 0, w 1. */
    const uint32_t given = op.attr_format;
    if ((s.kind != SRC_REG && s.kind != SRC_REG64) || s.reg + given > REGISTERS)
        return j.fault("a position not in registers");
    uint32_t p[4] = { 0, 0, 0, 0x3F800000u };
    memcpy(p, th.regs + s.reg, 4 * given);
    m = issued{};
    if (!simp_viewport_transform(*j.vertex, vertex, instance, p, j.fau, &m.address, m.data))
        return j.fault("a transformed position outside the position buffer");
    m.bytes = 16;
    return outcome::done;
}

/* The `count` registers from the one source `s` reads, or null when it
 * reads no register or the run passes the register file. */
const uint32_t *register_run(const thread_state &th, const src_desc &s, uint32_t count)
{
    if ((s.kind != SRC_REG && s.kind != SRC_REG64) || s.reg + count > REGISTERS)
        return nullptr;
    return th.regs + s.reg;
}

/* A fragment-unit message or discard of a fragment thread: a varying
 * load gives its data register's words as a load does, a tile-buffer load
 * its words to `words`; the alpha test and depth output give the coverage
 * the thread goes on with; a blend through a blend shader's descriptor
 * goes on in the blend shader (`next`), its return address the result. */
outcome issue_fragment(thread_state &th, const clause_rec &rec, job_context &j, const unit_op &op,
                       const uint64_t *src, uint64_t &result, issued &m, bool &sent, uint32_t words[4],
                       int64_t &next)
{
    simp_shade_lane &lane = *th.lane;
    simp_shade_result r{ nullptr, nullptr };
    switch (op.sem) {
    case KS_LD_VAR: {
        const uint32_t words = op.width / 32u;
        if (words < 1 || words > 4 || rec.staging + words > REGISTERS)
            return j.fault("a varying load past the register file");
        m = issued{};
        uint32_t at = 0;
        if (op.attr_format == SIMP_SHADE_FLAT) {
            th.varying_kept = false; /* flat loads keep no position */
        } else {
            const outcome placed = varying_position(th, j, op.sampling, op.update, uint32_t(src[1]), at);
            if (placed != outcome::done)
                return placed;
        }
        r = simp_shade_varying(*j.shade, lane, uint32_t(src[0]), op.attr_format, words, m.data, &at);
        m.load = true;
        m.words = words;
        sent = true;
        break;
    }
    case KS_LD_VAR_SPECIAL: {
        const uint32_t words = op.width / 32u;
        if (words != 2 || rec.staging + words > REGISTERS)
            return j.fault("a system varying load past the register file");
        m = issued{};
        r = simp_shade_system(*j.shade, lane, op.attr_format, m.data);
        m.load = true;
        m.words = words;
        sent = true;
        break;
    }
    case KS_CLPER: {
        /* The n-th cross-lane read of each thread meets the other
         * threads' n-th: the value comes from what the named lane offered
         * there in the quad's previous run (simp_shader_run_quad runs the
         * quad again until every offer is the one read). */
        const uint32_t n = lane.exchanges++;
        if (n >= SIMP_SHADE_EXCHANGES) {
            j.message = "more cross-lane reads than the simulator keeps";
            return outcome::unmodelled;
        }
        lane.offered[n] = uint32_t(src[0]);
        /* A lane-mask read names a lane of its group, which holds the
         * quad (lanes 0 to 3) and in a group of eight also lanes no thread
         * runs (the quad's warp holds it alone): those give the fill. */
        uint32_t at = uint32_t(src[1]) & 3u;
        if (op.lane_group) {
            const uint32_t me = th.regs[FILE_LANE_ID] & 3u, group = op.lane_group;
            const uint32_t l = uint32_t(src[1]) % group, own = me % group;
            at = me - own + (op.lane_xor ? own ^ l : l);
            if (at >= 4) {
                result = op.lane_fill;
                break;
            }
        }
        const simp_shade_lane &from = lane.quad[at];
        result = n < from.exchanges ? from.offered[n] : 0u;
        break;
    }
    case KS_ATEST: result = simp_shade_atest(*j.shade, lane, uint32_t(src[0]), uint32_t(src[1])); break;
    case KS_DISCARD:
        if (uint32_t(src[0]))
            lane.discarded = true;
        break;
    case KS_BLEND: {
        const uint32_t regs = op.attr_format == SIMP_SHADE_F16 ? 2 : 4;
        const uint32_t *colour = register_run(th, op.src[0], regs);
        if (!colour)
            return j.fault("a blended colour not in registers");
        simp_shade_jump jump;
        r = simp_shade_blend(*j.shade, lane, op.fau - 8u, colour, op.attr_format, uint32_t(src[1]), &jump);
        result = 0;
        if (jump.taken) {
            /* The blend shader takes the colour in its first registers
             * and returns to the address the blend leaves in its
             * destination; from the clause that ends the shader, its
             * return ends the thread. */
            memcpy(j.entry_colour, colour, regs * sizeof(uint32_t));
            j.entry_words = regs;
            j.computed_target = code_address(rec.address, jump.code);
            result = jump.back;
            next = NEXT_COMPUTED;
            th.blend_ends = rec.eos;
            th.blend_return = jump.back;
        }
        break;
    }
    case KS_LD_TILE:
    case KS_ST_TILE: {
        /* The three words that name the access are one register run: the
         * load's only source, the store's second. */
        const bool load = op.sem == KS_LD_TILE;
        const uint32_t count = op.width / 32u;
        const uint32_t *access = register_run(th, op.src[load ? 0 : 1], 3);
        const uint32_t *value = load ? nullptr : register_run(th, op.src[0], count);
        if (!access || (!load && !value) || count < 1 || count > 4)
            return j.fault("a tile-buffer access not in registers");
        r = load ? simp_shade_tile_load(*j.shade, lane, access, count, words)
                 : simp_shade_tile_store(*j.shade, lane, access, count, value);
        result = words[0] | uint64_t(words[1]) << 32;
        break;
    }
    case KS_ZS_EMIT:
        if (op.attr_format & 1u)
            simp_shade_depth(lane, uint32_t(src[0]), uint32_t(src[2]));
        if (op.attr_format & 2u)
            simp_shade_stencil(lane, uint32_t(src[1]), uint32_t(src[2]));
        result = uint32_t(src[2]);
        break;
    default: break;
    }
    if (r.fault)
        return j.fault(r.fault);
    if (r.unmodelled) {
        j.message = r.unmodelled;
        return outcome::unmodelled;
    }
    return outcome::done;
}

/* Fixes each source of the program (its clauses from `first` on) for this
 * job: the push words' values become constants, the rest reads of a
 * thread's operand file. False when a source reads past the `words` the
 * job pushed: that FAU word holds whatever was there before, which the
 * interpreter does not model (reading it as 0 hid missing uniforms). */
bool bind_sources(program &p, const uint32_t *fau, uint32_t words, size_t first = 0)
{
    for (size_t c = first; c < p.clauses.size(); ++c) {
        clause_rec &rec = p.clauses[c];
        for (unit_op &op : rec.ops) {
            op.dynamic_count = 0;
            const uint64_t width = op.wide ? ~0ull : 0xFFFFFFFFull;
            for (uint32_t k = 0; k < 6; ++k) {
                const src_desc &sd = op.src[k];
                operand_read r{ uint8_t(k), sd.reg, FILE_ZERO, 0, width };
                switch (sd.kind) {
                case SRC_VALUE:
                case SRC_SPECIAL: continue;
                case SRC_UNIFORM:
                    if (sd.reg + (rec.c.is64 ? 2u : 1u) > words)
                        return false;
                    op.values[k] = (rec.c.is64 ? fau[sd.reg] | uint64_t(fau[sd.reg + 1]) << 32 : fau[sd.reg]) & width;
                    continue;
                case SRC_REG_LOW: r.mask = 0xFFFF; break;
                case SRC_REG_HIGH: r.shift = 16, r.mask = 0xFFFF; break;
                case SRC_REG64: r.hi = uint8_t(sd.reg + 1); break;
                case SRC_SAME_FMA: r.lo = FILE_SAME_FMA, r.hi = FILE_SAME_FMA + 1; break;
                case SRC_TEMP_FMA: r.lo = FILE_TEMP_FMA, r.hi = FILE_TEMP_FMA + 1; break;
                case SRC_TEMP_ADD: r.lo = FILE_TEMP_ADD, r.hi = FILE_TEMP_ADD + 1; break;
                case SRC_LANE_ID: r.lo = FILE_LANE_ID; break;
                case SRC_WARP_ID: r.lo = FILE_WARP_ID; break;
                case SRC_SAMPLE_POSITIONS:
                    r.lo = uint8_t(FILE_SAMPLE_POSITIONS + sd.reg), r.hi = FILE_SAMPLE_POSITIONS + 1;
                    break;
                default: break;
                }
                op.dynamic[op.dynamic_count++] = r;
            }
        }
    }
    return true;
}

/* The clause at a code address a call, return or jump computed: decoded
 * (with what it reaches) on first use, as the program start was. An
 * address that holds no code faults the job; zeros or code the
 * interpreter does not model leave the job unmodelled, nothing written. */
outcome enter_clause(job_context &j, uint64_t address, int64_t &index)
{
    program &p = *j.p;
    const auto it = p.index.find(address);
    if (it != p.index.end()) {
        index = it->second;
        return outcome::done;
    }
    uint8_t probe[16];
    if (address % 16 || simp_gpu_access(address, probe, sizeof(probe), false) != 0)
        return j.fault("a call, return or jump to an address that holds no code", ZUNO_SIM_CODE_INVALID_PC);
    /* Zeros are code never written (a program without compiled code, as
     * the job's own start is judged), not a clause that ends the thread. */
    bool empty = true;
    for (uint8_t b : probe)
        empty &= b == 0;
    if (empty) {
        j.message = "a call, return or jump into code of zeros (no compiled code)";
        return outcome::unmodelled;
    }
    const size_t first = p.clauses.size();
    if (decode_program(address, p) != outcome::done) {
        j.message = p.message;
        return outcome::unmodelled;
    }
    if (!bind_sources(p, j.fau, j.fau_words, first)) {
        j.message = "a uniform word the job did not push";
        return outcome::unmodelled;
    }
    index = p.index.at(address);
    return outcome::done;
}

/* Where a return or a jump through a register to `target` goes on: the
 * thread ends when a blend shader entered from the shader's last clause
 * returns; else at the target. */
int64_t blend_shader_return(thread_state &th, uint64_t target)
{
    if (!th.blend_ends || uint32_t(target) != th.blend_return)
        return NEXT_COMPUTED;
    th.blend_ends = false;
    return -1;
}

/* A compute thread's n-th cross-lane read meets the n-th of the other
 * threads of its warp: it offers its value and takes what the named lane
 * offered there in the work-group's previous run (run_job runs the
 * work-group again, from its start, until every offer is the one read).
 * The named lane is one of the reader's group of `lane_group` lanes; a
 * lane no thread runs gives the fill pattern. */
outcome lane_read(thread_state &th, job_context &j, const unit_op &op, const uint64_t *src, uint64_t &result)
{
    if (th.offered.size() >= LANE_READS) {
        j.message = "more cross-lane reads than the simulator keeps";
        return outcome::unmodelled;
    }
    const uint32_t n = uint32_t(th.offered.size());
    th.offered.push_back(uint32_t(src[0]));
    j.lane_reads = true;
    const uint32_t group = op.lane_group < j.warp_width ? op.lane_group : j.warp_width;
    const uint32_t lane = uint32_t(src[1]) % group, own = th.index % group;
    const uint32_t from = th.index - own + (op.lane_xor ? own ^ lane : lane);
    if (from >= j.group_threads) {
        result = op.lane_fill;
        return outcome::done;
    }
    const std::vector<uint32_t> &offers = j.previous_offers[from];
    result = n < offers.size() ? offers[n] : 0u;
    return outcome::done;
}

/* Runs one thread until it ends, waits at a barrier or faults. Kept out
 * of line: its loop is the interpreter's hot path. */
__attribute__((noinline)) outcome run_thread(thread_state &th, job_context &j)
{
    /* Not cleared: every field an evaluation reads is set before it. */
    zuno_sim_sem_op e;
    e.nsrc = 6;
    j.entry_words = 0;
    uint32_t *const file = th.regs;
    while (th.clause >= 0) {
        /* Looked up for each clause: entering one may grow the list. */
        const clause_rec &rec = j.p->clauses[size_t(th.clause)];
        j.steps += rec.steps;
        if (j.steps > j.budget)
            return j.fault("the job ran past its step budget (a runaway loop?)", ZUNO_SIM_CODE_TIMED_OUT);
        if (rec.clobbers_message_data)
            return j.fault("a tuple writes a register its clause's message reads or writes after it is sent");
        int64_t next = rec.next_index;
        bool barrier = false;
        /* No previous tuple: its results read 0. */
        memset(file + FILE_SAME_FMA, 0, (FILE_LANE_ID - FILE_SAME_FMA) * sizeof(uint32_t));
        write_list writes;                  /* the previous tuple's, landing after this tuple's reads */
        late_list late;                     /* the messages' register results: at the clause's end */
        const uint8_t *const tuple = rec.tuple.data();
        const uint32_t tuples = rec.c.tuple_count;
        for (uint32_t t = 0; t < tuples; ++t) {
            const uint8_t flags = tuple[t];
            if (!(flags & TUPLE_BUSY)) {
                /* Nothing runs: the previous writes land, no results. */
                land(th, writes);
                memset(file + FILE_TEMP_FMA, 0, (FILE_LANE_ID - FILE_TEMP_FMA) * sizeof(uint32_t));
                continue;
            }
            const unit_op *const ops = &rec.ops[2 * t];
            uint64_t result[2] = { 0, 0 };
            uint32_t handle[4]; /* a varying handle's or tile-buffer access's words */
            if (flags & TUPLE_HANDLE)
                memset(handle, 0, sizeof(handle));
            issued m;
            bool sent = false, fence = false;
            for (uint32_t u = 0; u < 2; ++u) {
                if (u == 1) {
                    file[FILE_SAME_FMA] = uint32_t(result[0]);
                    file[FILE_SAME_FMA + 1] = uint32_t(result[0] >> 32);
                }
                const unit_op &op = ops[u];
                if (op.kind == OP_IDLE)
                    continue;
                uint64_t *src = e.src;
                memcpy(src, op.values, sizeof(op.values));
                for (uint32_t i = 0; i < op.dynamic_count; ++i) {
                    const operand_read &r = op.dynamic[i];
                    src[r.k] = ((file[r.lo] | uint64_t(file[r.hi]) << 32) >> r.shift) & r.mask;
                }
                /* A message reads its data register once the previous
                 * tuple's writes have landed (the tuple's register block
                 * commits them), never its own tuple's results. Every
                 * source of the tuple is read by the ADD part's turn; an
                 * FMA part sees them landed on a copy. */
                uint32_t kept[REGISTERS];
                const bool staged = writes.n && sends_message(op.kind);
                if (staged && u == 1) {
                    land(th, writes);
                } else if (staged) {
                    memcpy(kept, th.regs, sizeof(kept));
                    write_list copy = writes;
                    land(th, copy);
                }
                switch (op.kind) {
                case OP_ACCESS:
                    if (issue_access(th, j, rec, op, src, result[u], m) != outcome::done)
                        return outcome::fault;
                    sent = true;
                    break;
                case OP_SEGMENT: {
                    const uint64_t address = uint32_t(src[0]) | uint64_t(uint32_t(src[1])) << 32;
                    const uint64_t base = segment_base(th, j, op.segment);
                    const bool add = op.sem == KS_SEG_ADD_LO || op.sem == KS_SEG_ADD_HI;
                    uint64_t v = add ? address + base : address - base;
                    if (op.preserve_null && address == 0)
                        v = 0;
                    result[u] = op.sem == KS_SEG_ADD_HI || op.sem == KS_SEG_SUB_HI ? v >> 32 : uint32_t(v);
                    break;
                }
                case OP_BARRIER: barrier = true; break;
                case OP_FENCE: fence = true; break;
                case OP_LANE_READ: {
                    const outcome o = lane_read(th, j, op, src, result[u]);
                    if (o != outcome::done)
                        return o;
                    break;
                }
                case OP_ATOMIC:
                    if (issue_atomic(th, j, rec, op, src, m) != outcome::done)
                        return outcome::fault;
                    sent = true;
                    break;
                case OP_TEXEL_HANDLE:
                    if (issue_texel_handle(rec, j, op, src, m) != outcome::done)
                        return outcome::fault;
                    sent = true;
                    break;
                case OP_TEXEL_STORE:
                    if (issue_texel_store(th, rec, j, op, m) != outcome::done)
                        return outcome::fault;
                    sent = true;
                    break;
                case OP_TEXEL_LOAD:
                    if (issue_texel_load(th, rec, j, op, m) != outcome::done)
                        return outcome::fault;
                    sent = true;
                    break;
                case OP_ATTR_LOAD: {
                    const outcome o = issue_attribute_load(rec, j, op, src, m);
                    if (o != outcome::done)
                        return o;
                    sent = true;
                    break;
                }
                case OP_ATTR_HANDLE: {
                    const outcome o = issue_varying_handle(j, op, src, handle);
                    if (o != outcome::done)
                        return o;
                    break;
                }
                case OP_VIEWPORT:
                {
                    const outcome o = issue_viewport(th, rec, j, op, src, m);
                    if (o != outcome::done)
                        return o;
                }
                    sent = true;
                    break;
                case OP_TEXTURE: {
                    const outcome o = issue_texture(th, rec, j, op, src, m);
                    if (o != outcome::done)
                        return o;
                    sent = true;
                    break;
                }
                case OP_FRAGMENT: {
                    const outcome o = issue_fragment(th, rec, j, op, src, result[u], m, sent, handle, next);
                    if (o != outcome::done)
                        return o;
                    break;
                }
                case OP_CALL:
                case OP_RETURN:
                    j.computed_target = flow_target(rec.address, op.wide_target, src);
                    result[u] = op.kind == OP_CALL ? uint32_t(rec.next) : src[0];
                    next = op.kind == OP_RETURN ? blend_shader_return(th, j.computed_target) : NEXT_COMPUTED;
                    break;
                case OP_JUMP_TO:
                    j.computed_target = op.wide ? src[0] : code_address(rec.address, uint32_t(src[0]));
                    next = blend_shader_return(th, j.computed_target);
                    break;
                default: {
                    e.sem = op.sem;
                    e.width = op.width;
                    e.is64 = op.wide;
                    e.flush_f32 = rec.flush;
                    e.mods = op.mods;
                    memcpy(e.src_mods, op.src_mods, sizeof(e.src_mods));
                    uint64_t out = 0;
                    const uint32_t status = zuno_sim_sem_eval(&e, &out);
                    if (status == ZUNO_SIM_SEM_BRANCH) {
                        if (out)
                            next = op.target;
                    } else if (status == ZUNO_SIM_SEM_VALUE) {
                        result[u] = out;
                    } else if (status == ZUNO_SIM_SEM_UNSUPPORTED) {
                        return j.fault("an instruction the semantics library refused");
                    }
                    break;
                }
                }
                if (staged && u == 0)
                    memcpy(th.regs, kept, sizeof(kept));
            }
            /* The previous tuple's writes land now, after this tuple's
             * reads; this tuple's go through the next tuple's register
             * block (the first tuple's for the last). Nothing reads
             * between the last tuple's writes and the clause's end, so
             * those land at once. */
            land(th, writes);
            const bool direct = t + 1 == tuples;
            auto put = [&th, &writes, direct](uint32_t reg, uint32_t value, uint32_t mask) {
                if (direct)
                    th.regs[reg] = (th.regs[reg] & ~mask) | (value & mask);
                else
                    writes.push(reg, value, mask);
            };
            for (uint32_t u = 0; (flags & TUPLE_WRITES) && u < 2; ++u) {
                const unit_op &op = ops[u];
                if (op.write_past)
                    return j.fault("a register write past the register file");
                for (uint32_t w = 0; w < op.write_count; ++w) {
                    const reg_target &r = op.writes[w];
                    const uint32_t value = op.kind == OP_ATTR_HANDLE || op.sem == KS_LD_TILE
                                               ? handle[r.half]
                                               : uint32_t(result[u] >> (32 * r.half));
                    put(r.reg, value << r.shift, r.mask);
                }
            }
            if (fence && j.strict) {
                /* The fence is the clause's message, pending on its slot;
                 * without strict timing every message is done at once. */
                pending_message pm{};
                pm.slot = uint8_t(rec.slot);
                pm.atomic = PENDING_FENCE;
                th.pending.push_back(pm);
            }
            if (sent) {
                if (j.strict && direct && th.pending.empty() && !m.atomic && !m.bytes && (rec.waits >> rec.slot & 1)) {
                    /* The usual load: the clause's own wait lands it, next
                     * after the writes above, before anything reads. */
                    for (uint32_t w = 0; w < m.words; ++w)
                        th.regs[rec.staging + w] = m.data[w];
                } else if (j.strict) {
                    pending_message pm;
                    pm.slot = uint8_t(rec.slot);
                    pm.reg = uint8_t(m.atomic ? m.reg : rec.staging);
                    pm.words = uint8_t(m.words);
                    pm.atomic = uint8_t(m.atomic);
                    pm.bytes = m.bytes;
                    pm.address = m.address;
                    memcpy(pm.data, m.data, sizeof(pm.data));
                    th.pending.push_back(pm);
                } else if (m.atomic) {
                    uint64_t old;
                    if (!apply_atomic(th, j, m.atomic - 1, m.address, m.bytes, m.data, old))
                        return outcome::fault;
                    for (uint32_t w = 0; w < m.words; ++w)
                        late.push(m.reg + w, uint32_t(old >> (32 * w)), ~0u);
                } else if (m.load) {
                    for (uint32_t w = 0; w < m.words; ++w)
                        late.push(rec.staging + w, m.data[w], ~0u);
                } else if (m.bytes && !helper_store(th, j, m.address) && !j.mem.write(m.address, m.data, m.bytes)) {
                    return j.fault("a store outside GPU memory", ZUNO_SIM_CODE_TRANSLATION_FAULT);
                }
            }
            /* The next tuple's view of this one's results (the next
             * clause starts from zeros). */
            if (!direct) {
                file[FILE_TEMP_FMA] = uint32_t(result[0]);
                file[FILE_TEMP_FMA + 1] = uint32_t(result[0] >> 32);
                file[FILE_TEMP_ADD] = uint32_t(result[1]);
                file[FILE_TEMP_ADD + 1] = uint32_t(result[1] >> 32);
            }
        }
        land(th, writes);
        land(th, late);
        /* A clause's wait bitmap holds back the clause after it: the
         * messages it names complete before the next clause runs. The
         * usual wait, one load due, lands here. */
        if (j.strict && !th.pending.empty()) {
            const pending_message &pm = th.pending[0];
            if (th.pending.size() == 1 && !pm.atomic && !pm.bytes && (rec.waits >> pm.slot & 1)) {
                for (uint32_t w = 0; w < pm.words; ++w)
                    th.regs[pm.reg + w] = pm.data[w];
                th.pending.clear();
            } else if (!flush_messages(th, j, rec.waits)) {
                return outcome::fault;
            }
        }
        if (j.entry_words) {
            memcpy(th.regs, j.entry_colour, j.entry_words * sizeof(uint32_t));
            j.entry_words = 0;
        }
        if (next == NEXT_COMPUTED) {
            const outcome entered = enter_clause(j, j.computed_target, next);
            if (entered != outcome::done)
                return entered;
        }
        th.clause = next;
        if (th.clause < 0 && !th.pending.empty() && !flush_messages(th, j, 0xFF))
            return outcome::fault;
        if (barrier) {
            /* A barrier orders the thread's memory accesses. */
            if (!flush_messages(th, j, 0xFF))
                return outcome::fault;
            if (th.clause >= 0) {
                th.at_barrier = true;
                return outcome::done;
            }
        }
    }
    return outcome::done;
}

/* Reads the local-storage descriptor at `address` (none at 0): the
 * work-group storage of (2b + 1) x 2^(c - 1) bytes an instance, 2^e
 * instances (e 31: none), and thread storage slices of 16 << code bytes
 * (the size class counts 16-byte units, as every driver path sizes its
 * thread storage). */
bool local_storage(uint64_t address, job_context &j)
{
    if (!address)
        return true;
    uint8_t lsd[LSD_BYTES];
    if (simp_gpu_access(address, lsd, sizeof(lsd), false) != 0)
        return false;
    const uint32_t code = simp_field<uint32_t>(lsd, LSD_TLS_CODE) & 0x1F;
    const uint32_t wls = simp_field<uint32_t>(lsd, LSD_WLS_WORD);
    const uint32_t e = wls & 0x1F, b = (wls >> 5) & 3, c = (wls >> 8) & 0x1F;
    j.tls = simp_field<uint64_t>(lsd, LSD_TLS);
    j.tls_slice = j.tls ? 16ull << code : 0;
    j.wls = simp_field<uint64_t>(lsd, LSD_WLS);
    if (j.wls && e != WLS_NONE) {
        j.wls_size = (uint64_t(2 * b + 1) << c) >> 1;
        j.wls_instances = 1ull << e;
    }
    return true;
}

struct dims {
    uint64_t local[3];
    uint64_t groups[3];
};

outcome run_job(job_context &j, const dims &d, uint32_t preload)
{
    const uint64_t local = uint64_t(d.local[0]) * d.local[1] * d.local[2];
    const uint32_t width = simp_warp_width();
    j.warp_width = width;
    std::vector<thread_state> threads(local);
    /* Code that reads across its warp runs each work-group until every
     * thread offers at each read what the previous run offered, from the
     * memory view the work-group started with. */
    std::vector<std::vector<uint32_t>> previous(j.p->lane_reads ? local : 0);
    overlay::state start;
    j.previous_offers = previous.data();
    j.group_threads = uint32_t(local);
    for (uint64_t gz = 0; gz < d.groups[2]; ++gz)
        for (uint64_t gy = 0; gy < d.groups[1]; ++gy)
            for (uint64_t gx = 0; gx < d.groups[0]; ++gx) {
                const uint32_t lsx = uint32_t(d.local[0]), lsy = uint32_t(d.local[1]), lsz = uint32_t(d.local[2]);
                /* The work-group's instance of the local storage. */
                j.local = {};
                if (j.wls_instances) {
                    const uint64_t group = gx + d.groups[0] * (gy + d.groups[1] * gz);
                    j.local = { j.wls + (group % j.wls_instances) * j.wls_size, j.wls_size };
                }
                if (j.p->lane_reads) {
                    j.mem.save(start);
                    for (std::vector<uint32_t> &offers : previous)
                        offers.clear();
                }
                for (uint32_t run = 0;; ++run) {
                    uint32_t n = 0;
                    for (uint32_t lz = 0; lz < lsz; ++lz)
                        for (uint32_t ly = 0; ly < lsy; ++ly)
                            for (uint32_t lx = 0; lx < lsx; ++lx, ++n) {
                                thread_state &th = threads[n];
                                th.start(n, width, j.tls, j.tls_slice);
                                th.pending.reserve(8);
                                th.index = n;
                                th.offered.clear();
                                const uint32_t values[8] = { uint32_t(gx * lsx + lx), uint32_t(gy * lsy + ly),
                                                             uint32_t(gz * lsz + lz), uint32_t(gx), uint32_t(gy),
                                                             uint32_t(gz),
                                                             lx | ly << 16, lz };
                                for (const preload_bit &b : preload_bits)
                                    if (preload & b.bit)
                                        th.regs[b.reg] = values[b.what];
                            }
                    j.lane_reads = false;
                    for (;;) {
                        for (thread_state &th : threads)
                            if (th.clause >= 0 && !th.at_barrier) {
                                const outcome ran = run_thread(th, j);
                                if (ran != outcome::done)
                                    return ran;
                            }
                        uint32_t waiting = 0, ended = 0;
                        for (const thread_state &th : threads)
                            th.clause < 0 ? ++ended : waiting += th.at_barrier;
                        if (ended == threads.size())
                            break;
                        if (ended) {
                            return j.fault("a barrier that not every thread of the work-group reaches (deadlock)",
                                           ZUNO_SIM_CODE_BARRIER_FAULT);
                        }
                        for (thread_state &th : threads)
                            th.at_barrier = false;
                    }
                    if (!j.lane_reads)
                        break;
                    bool settled = run > 0;
                    for (uint64_t i = 0; settled && i < local; ++i)
                        settled = threads[i].offered == previous[i];
                    if (settled)
                        break;
                    if (run + 1 == LANE_RUNS) {
                        j.message = "cross-lane reads of a work-group that do not settle";
                        return outcome::unmodelled;
                    }
                    for (uint64_t i = 0; i < local; ++i)
                        previous[i].swap(threads[i].offered);
                    j.mem.restore(start);
                }
            }
    return outcome::done;
}

} // namespace

/* What the interpreter left unrun, by opcode (the last entry: words of no
 * instruction), and the message of the last job it refused or faulted. */
static uint64_t simp_unmodelled[SIMP_OPCODE_LIMIT + 1];
static char simp_clause_message[256];

static void simp_set_message(const std::string &why)
{
    snprintf(simp_clause_message, sizeof(simp_clause_message), "%s", why.c_str());
}

const char *simp_clauses_message(void)
{
    return simp_clause_message;
}

void simp_clauses_reset(void)
{
    memset(simp_unmodelled, 0, sizeof(simp_unmodelled));
    simp_clause_message[0] = 0;
    simp_null_accesses = 0;
}

namespace {

/* What a job of clauses needs before its threads run: the decoded program
 * and a context with the push words and the draw descriptor's tables. */
struct prepared {
    program p;
    job_context j;
    uint32_t preload = 0;
};

uint32_t clause_fault(const char *stage, const std::string &why, uint32_t code = ZUNO_SIM_CODE_JOB_FAULT)
{
    simp_set_message(why);
    simp_job_set_fault(code);
    fprintf(stderr, "zuno-sim: %s job faulted: %s\n", stage, why.c_str());
    return uint32_t(SIMP_COMPUTE_FAULT);
}

uint32_t clause_unmodelled(const std::string &why)
{
    simp_set_message(why);
    return uint32_t(SIMP_COMPUTE_UNMODELLED);
}

/* Counts what decoding refused, once (code reached only through a
 * computed address is decoded while the job runs). */
void count_refused(program &p)
{
    for (const auto &e : p.unmodelled)
        simp_unmodelled[e.first < SIMP_OPCODE_LIMIT ? e.first : SIMP_OPCODE_LIMIT] += e.second;
    p.unmodelled.clear();
}

/* Reads the shader state and decodes the code of the job's draw
 * descriptor; SIMP_COMPUTE_DONE when its threads may run. `known`: the
 * preload bits the stage models. `entered`, when given, is code a thread
 * of the job jumps into (a pilot): decoded in place of the state's, with
 * the job's push words and tables, and nothing preloaded. */
uint32_t prepare_job(const char *stage, const uint8_t *job_bytes, uint32_t known, bool vertex, prepared &out,
                     bool fragment = false, const uint64_t *entered = nullptr, bool secondary = false)
{
    simp_clause_message[0] = 0;
    const uint64_t state = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_SHADER_STATE);
    uint8_t rsd[64];
    if (simp_gpu_access(state, rsd, sizeof(rsd), false) != 0)
        return clause_fault(stage, "the shader state is not GPU memory");
    const uint64_t code = entered ? *entered : simp_field<uint64_t>(rsd, secondary ? uint32_t(STATE_SECONDARY_CODE) : 0u);
    uint8_t first[16];
    if (simp_gpu_access(code, first, sizeof(first), false) != 0)
        return clause_fault(stage, "the code address is not GPU memory");
    bool empty = true;
    for (uint8_t b : first)
        empty &= b == 0;
    if (empty)
        return clause_unmodelled("no compiled code");
    const uint32_t word = simp_field<uint32_t>(rsd, uint32_t(secondary ? STATE_SECONDARY_PRELOAD : STATE_PRELOAD));
    const uint32_t calls = vertex || fragment ? 0 : PRELOAD_CALLS;
    const uint32_t preload = entered ? 0 : word & 0x7FFFu & ~calls, push_words = (word >> 15) & 0x7Fu;
    /* A kernel may preload nothing; a word without push words either is
     * one the runtime never wrote. */
    if (!word && !entered)
        return clause_unmodelled("the shader state has no preload word");
    if (preload & ~known)
        return clause_unmodelled("a preloaded value the simulator does not model");
    program &p = out.p;
    p.vertex = vertex;
    p.fragment = fragment;
    const outcome decoded = decode_program(code, p);
    count_refused(p);
    if (decoded != outcome::done)
        return clause_unmodelled(p.message);
    job_context &j = out.j;
    j.p = &p;
    memset(j.fau, 0, sizeof(j.fau));
    const uint32_t slots = push_words < FAU_SLOTS ? push_words : FAU_SLOTS;
    if (slots && simp_gpu_access(simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_PUSH), j.fau, 8u * slots, false) != 0)
        return clause_fault(stage, "the push area is not GPU memory");
    if (!local_storage(simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_LOCAL_STORAGE), j))
        return clause_fault(stage, "the local-storage descriptor is not GPU memory");
    j.preload = { simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_PUSH), 8ull * push_words };
    j.attribute_buffers = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_ATTRIBUTE_BUFFERS);
    j.attributes = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_ATTRIBUTES);
    j.textures.textures = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_TEXTURES);
    j.textures.samplers = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_SAMPLERS);
    j.uniform_buffers = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_UNIFORM_BUFFERS);
    j.resource_tables = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_RESOURCE_TABLES);
    j.fau_words = 2u * slots;
    if (!bind_sources(p, j.fau, j.fau_words))
        return clause_unmodelled("a uniform word the job did not push");
    j.budget = simp.cfg.step_budget;
    j.steps = 0;
    j.strict = !simp.cfg.relaxed_timing;
    out.preload = preload;
    return SIMP_COMPUTE_DONE;
}

/* How a job's threads ended: its writes committed when they all did. */
uint32_t finish_job(const char *stage, prepared &r, outcome ran)
{
    count_refused(r.p);
    if (ran == outcome::unmodelled)
        return clause_unmodelled(r.j.message);
    if (ran != outcome::done)
        return clause_fault(stage, r.j.message, r.j.fault_code);
    if (!r.j.mem.commit())
        return clause_fault(stage, "the job's writes could not be committed");
    simp_null_accesses += r.j.mem.null_accesses;
    return SIMP_COMPUTE_DONE;
}

/* The vertex preloads: the index registers the attribute unit's messages
 * read (the compiler's vertex-index and instance-index roles), by the bits
 * of the simulated GPU's layout; on GPUs without message preload
 * descriptors also the vertex and instance a position variant names its
 * position by in R58 and R59. */
constexpr preload_bit descriptor_vertex_preload_bits[] = { { 0x1000, 61, 0 }, { 0x2000, 62, 1 } };
constexpr preload_bit index_vertex_preload_bits[] = { { 0x2000, 61, 0 }, { 0x4000, 62, 1 }, { 0x800, 58, 0 },
                                                      { 0x400, 59, 1 } };

struct vertex_preloads {
    const preload_bit *bits;
    uint32_t count, known;
};

vertex_preloads vertex_preloads_now()
{
    switch (simp_vertex_preload_layout()) {
    case SIMP_PRELOAD_DESCRIPTORS:
        return { descriptor_vertex_preload_bits, 2, 0x1000 | 0x2000 };
    case SIMP_PRELOAD_INDICES:
        return { index_vertex_preload_bits, 4, 0x2000 | 0x4000 | 0x800 | 0x400 };
    default:
        return { nullptr, 0, 0 };
    }
}

/* The fragment preloads: the cumulative coverage (the bit GLSL ES and
 * SPIR-V programs always carry, or the extended-fragment bit), the
 * rasterizer's coverage, the pixel position x | y << 16, the facing (bit 0
 * set for a back face) and the primitive id. */
constexpr preload_bit fragment_preload_bits[] = { { 0x80, 60, 0 }, { 0x1000, 60, 0 }, { 0x2000, 61, 1 },
                                                  { 0x800, 59, 2 },  { 0x400, 58, 3 },  { 0x200, 57, 4 } };
constexpr uint32_t fragment_preload_known = 0x80 | 0x1000 | 0x2000 | 0x800 | 0x400 | 0x200;

} // namespace

/* The library's fragment programs whose CPU models a shader switched to
 * models runs instead of their code (see simp_shader_prepare). */
constexpr int CRC_FLAGS_PILOT_PROGRAM = 18;
constexpr int MODIFY_DEPTH_PROGRAM = 34;

struct simp_shader {
    prepared r;
    int model = -1;     /* the library program modelled, or -1: the code runs */
    /* Whether the code leaves a quad's helper lanes unseen (helpers_unseen),
     * and the blend descriptors it names (bit n for descriptor n). */
    bool helpers_unseen = false;
    uint32_t blends = 0;
    /* The fragment preloads the code takes, in table order. */
    preload_bit preloads[sizeof(fragment_preload_bits) / sizeof(fragment_preload_bits[0])];
    uint32_t preload_count = 0;
    /* The shader state's two message preload descriptors (0: none): the
     * varying loads and varying-texture reads the varying unit runs
     * before the thread starts, into R0 and R4 on. */
    uint16_t messages[2] = { 0, 0 };
    /* The quad's thread, kept from quad to quad so that its message list
     * keeps its storage. */
    thread_state th;
    /* The draw's memory views, for the attribute loads of its code. */
    simp_vertex_tables tables;
};

/* Whether a quad's helper lanes cannot change what the quad leaves, so
 * that only its covered lanes need to run: code without branches, jumps,
 * calls or barriers (every lane runs the same clauses, so the same steps
 * and the same faults), without memory, texture, tile-buffer or
 * cross-lane messages, its varying loads naming their varyings by
 * constants; the fragment messages it sends do nothing for a helper. Its
 * blends through a blend shader (the draw's descriptors say) still run
 * the helpers. */
bool helpers_unseen(const program &p, uint32_t &blends)
{
    blends = 0;
    for (const clause_rec &rec : p.clauses)
        for (const unit_op &op : rec.ops) {
            if (op.kind == OP_IDLE || (op.kind == OP_EVAL && !is_branch(op.sem)))
                continue;
            if (op.kind != OP_FRAGMENT)
                return false;
            if (op.sem == KS_LD_VAR && op.src[0].kind != SRC_VALUE && op.src[0].kind != SRC_UNIFORM)
                return false;
            if (op.sem == KS_BLEND && op.fau >= 8 && op.fau - 8 < 32)
                blends |= 1u << (op.fau - 8);
            else if (op.sem == KS_BLEND)
                return false;
            else if (op.sem != KS_LD_VAR && op.sem != KS_LD_VAR_SPECIAL && op.sem != KS_ATEST &&
                     op.sem != KS_DISCARD && op.sem != KS_ZS_EMIT)
                return false;
        }
    return true;
}

static void bind_compute_tables(prepared &r, const uint8_t *job_bytes, simp_vertex_tables &tables);

uint32_t simp_shader_prepare(const uint8_t *descriptor, simp_shader **out)
{
    uint8_t job[JOB_DCD + 128] = {};
    memcpy(job + JOB_DCD, descriptor, 128);
    simp_shader *s = new (std::nothrow) simp_shader;
    if (!s)
        return clause_unmodelled("no memory for the fragment shader");
    /* Switched to models, the compiled modify_depth runs its model: every
     * covered sample's depth becomes 1.0, nothing else is written or
     * read. crc_flags_pilot's model reads and writes nothing. */
    uint64_t code = 0;
    if (zuno_sim_program_mode() == ZUNO_SIM_PROGRAMS_MODELS &&
        simp_gpu_access(simp_field<uint64_t>(descriptor, DCD_SHADER_STATE), &code, sizeof(code), false) == 0) {
        const int program = zuno_sim_program_of_code(code);
        if (program == MODIFY_DEPTH_PROGRAM || program == CRC_FLAGS_PILOT_PROGRAM) {
            s->model = program;
            *out = s;
            return SIMP_COMPUTE_DONE;
        }
    }
    const uint32_t ready = prepare_job("fragment", job, fragment_preload_known, false, s->r, true);
    if (ready != SIMP_COMPUTE_DONE) {
        delete s;
        return ready;
    }
    bind_compute_tables(s->r, job, s->tables);
    if (simp_gpu_access(simp_field<uint64_t>(descriptor, DCD_SHADER_STATE) + STATE_MESSAGE_PRELOADS, s->messages,
                        sizeof(s->messages), false) != 0) {
        delete s;
        return clause_fault("fragment", "the shader state is not GPU memory");
    }
    for (const uint16_t m : s->messages)
        if (m && (m & MESSAGE_PRELOAD_LOAD ? m & ~MESSAGE_PRELOAD_LOAD_BITS
                                           : !(m & MESSAGE_PRELOAD_TEXTURE) || m & ~MESSAGE_PRELOAD_TEXTURE_BITS)) {
            delete s;
            return clause_unmodelled("a message preload the simulator does not model");
        }
    s->helpers_unseen = helpers_unseen(s->r.p, s->blends);
    for (const preload_bit &b : fragment_preload_bits)
        if (s->r.preload & b.bit)
            s->preloads[s->preload_count++] = b;
    memset(s->th.regs, 0, sizeof(s->th.regs));
    *out = s;
    return SIMP_COMPUTE_DONE;
}

/* The position the varying unit samples a message preload of lane `i` at
 * (its home position: the lane's sample or the pixel's centre), in 1/256
 * of a pixel. */
static uint32_t preload_position(const simp_shade_draw &d, const simp_shade_lane &lane, uint32_t &at)
{
    at = 0x00800080u;
    if (!simp_varyings_home_per_sample())
        return SIMP_COMPUTE_DONE;
    const simp_shade_result r = simp_shade_sample_position(d, lane.sample_index & 63u, &at);
    if (r.fault)
        return clause_fault("fragment", r.fault);
    return r.unmodelled ? clause_unmodelled(r.unmodelled) : uint32_t(SIMP_COMPUTE_DONE);
}

/* Fills the registers of lane `me`'s thread with the results of the
 * shader's message preloads, as the varying unit delivers them before the
 * thread starts: a varying load (the varying of bits 4..8, halves at bit
 * 9, 1 + bits 11..12 components) or a varying-texture read (the varying
 * of bits 4..6 interpolated, sampled with image and sampler of bits 7..8,
 * halves at bit 9, at the base level when bit 15 is set, else at the
 * level the quad's coordinates give), the first into R0 on, the second
 * into R4 on. The position it sampled is the state later loads retrieve. */
static uint32_t run_message_preloads(simp_shader *s, const simp_shade_draw &d, simp_shade_lane lanes[4], uint32_t me,
                                     thread_state &th)
{
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t m = s->messages[k];
        if (!m)
            continue;
        uint32_t at = 0, out[4] = {};
        const uint32_t placed = preload_position(d, lanes[me], at);
        if (placed != SIMP_COMPUTE_DONE)
            return placed;
        uint32_t words;
        if (m & MESSAGE_PRELOAD_LOAD) {
            const bool half = m & 0x200u;
            const uint32_t components = ((m >> 11) & 3u) + 1u;
            words = half ? (components + 1u) / 2u : components;
            const simp_shade_result r = simp_shade_varying(d, lanes[me], (m >> 4) & 31u,
                                                           half ? SIMP_SHADE_F16 : SIMP_SHADE_F32, words, out, &at);
            if (r.fault)
                return clause_fault("fragment", r.fault);
            if (r.unmodelled)
                return clause_unmodelled(r.unmodelled);
        } else {
            words = m & 0x200u ? 2u : 4u;
            const uint32_t varying = (m >> 4) & 7u, image = (m >> 7) & 3u;
            const bool computed = !(m & 0x8000u);
            /* The coordinates of every lane of the quad where the level
             * is computed from them, else of this lane alone. */
            float c[4][2] = {};
            uint32_t coords[2] = {};
            for (uint32_t i = 0; i < 4; ++i) {
                if (!computed && i != me)
                    continue;
                uint32_t lane_at = 0, xy[2] = {};
                const uint32_t placed_lane = preload_position(d, lanes[i], lane_at);
                if (placed_lane != SIMP_COMPUTE_DONE)
                    return placed_lane;
                const simp_shade_result r = simp_shade_varying(d, lanes[i], varying, SIMP_SHADE_F32, 2, xy, &lane_at);
                if (r.fault)
                    return clause_fault("fragment", r.fault);
                if (r.unmodelled)
                    return clause_unmodelled(r.unmodelled);
                c[i][0] = simp_as_float(xy[0]);
                c[i][1] = simp_as_float(xy[1]);
                if (i == me)
                    memcpy(coords, xy, sizeof(coords));
            }
            simp_texture_gradients g{};
            for (uint32_t a = 0; computed && a < 2; ++a) {
                g.dx[a] = c[me | 1u][a] - c[me & ~1u][a];
                g.dy[a] = c[me | 2u][a] - c[me & ~2u][a];
            }
            const uint32_t src[4] = { coords[0], coords[1], image, image };
            const simp_texture_outcome o =
                simp_texture_texs(s->r.j.textures, src, false, computed ? &g : nullptr, words, out);
            if (o.fault)
                return clause_fault("fragment", o.fault);
            if (o.unmodelled)
                return clause_unmodelled(o.unmodelled);
        }
        memcpy(th.regs + (k ? 4 : 0), out, 4 * words);
        th.varying_kept = true;
        th.varying_at = at;
    }
    return SIMP_COMPUTE_DONE;
}

/* Runs of a quad after which its cross-lane reads must have settled: one
 * per chained derivative, and one that confirms. */
static constexpr uint32_t QUAD_RUNS = 8;

/* One run of the quad's threads in `run` (bit i for lane i) in lane
 * order; `steps`: those the last one ran. */
static uint32_t run_quad_once(simp_shader *s, const simp_shade_draw &d, simp_shade_lane lanes[4], uint32_t run,
                              uint64_t &steps)
{
    job_context &j = s->r.j;
    j.shade = &d;
    thread_state &th = s->th;
    for (uint32_t i = 0; i < 4; ++i) {
        if (!(run >> i & 1u))
            continue;
        simp_shade_lane &lane = lanes[i];
        /* The registers cleared; of the words past them, the tuple
         * results are zeroed by each clause and the rest set here. */
        memset(th.regs, 0, REGISTERS * sizeof(uint32_t));
        th.regs[FILE_ZERO] = 0;
        th.regs[FILE_LANE_ID] = i;
        th.regs[FILE_WARP_ID] = 0;
        th.regs[FILE_SAMPLE_POSITIONS] = uint32_t(d.sample_positions);
        th.regs[FILE_SAMPLE_POSITIONS + 1] = uint32_t(d.sample_positions >> 32);
        th.clause = 0;
        th.at_barrier = false;
        th.pending.clear();
        th.private_base = j.tls + uint64_t(i) * j.tls_slice;
        th.lane = &lane;
        th.blend_ends = false;
        th.varying_kept = false;
        /* A covered pixel's coverage is its sample's bit; a helper's none.
         * The rasterizer's word carries the sample's number at bit 16 and
         * the centroid's entry of the sample position table at bit 24. */
        const uint32_t covered = lane.helper ? 0u : lane.sample_bit;
        const uint32_t values[5] = { covered, covered | lane.sample_index << 16 | lane.centroid << 24,
                                     lane.x | lane.y << 16, d.front ? 0u : 1u, d.primitive_id };
        for (uint32_t k = 0; k < s->preload_count; ++k)
            th.regs[s->preloads[k].reg] = values[s->preloads[k].what];
        const uint32_t preloaded = run_message_preloads(s, d, lanes, i, th);
        if (preloaded != SIMP_COMPUTE_DONE)
            return preloaded;
        const uint64_t before = j.steps;
        outcome ran = run_thread(th, j);
        steps = j.steps - before;
        if (ran == outcome::done && th.clause >= 0) {
            j.message = "a barrier in a fragment shader";
            ran = outcome::unmodelled;
        }
        if (ran != outcome::done) {
            count_refused(s->r.p);
            return ran == outcome::unmodelled ? clause_unmodelled(j.message) : clause_fault("fragment", j.message, j.fault_code);
        }
    }
    return SIMP_COMPUTE_DONE;
}

/* Whether the quad's threads offered at every cross-lane read what the
 * previous run offered, which the reads returned. */
static bool quad_settled(const simp_shade_lane lanes[4], const simp_shade_lane previous[4])
{
    for (uint32_t i = 0; i < 4; ++i)
        if (lanes[i].exchanges != previous[i].exchanges ||
            memcmp(lanes[i].offered, previous[i].offered, sizeof(uint32_t) * lanes[i].exchanges) != 0)
            return false;
    return true;
}

/* What a run of a quad changes in a lane beside its colours and offers
 * (read only where `written` and `exchanges` say). */
struct lane_start {
    float depth;
    uint32_t written;
    uint8_t stencil;
    bool discarded, depth_emitted, stencil_emitted;
};

uint32_t simp_shader_run_quad(simp_shader *s, const simp_shade_draw &d, simp_shade_lane lanes[4])
{
    if (s->model == MODIFY_DEPTH_PROGRAM) {
        for (uint32_t i = 0; i < 4; ++i)
            simp_shade_depth(lanes[i], 0x3F800000u, lanes[i].sample_bit);
        return SIMP_COMPUTE_DONE;
    }
    if (s->model == CRC_FLAGS_PILOT_PROGRAM)
        return SIMP_COMPUTE_DONE;
    /* The first run goes on the lanes themselves, against a quad that
     * offered nothing: most quads never read across their lanes and are
     * done then. Only a quad that did runs again, from the lanes as they
     * came, against what its previous run offered. */
    static const simp_shade_lane nothing_offered[4] = {};
    uint32_t covered = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        lanes[i].exchanges = 0;
        lanes[i].quad = nothing_offered;
        covered |= uint32_t(!lanes[i].helper) << i;
    }
    /* Code that leaves helpers unseen runs the covered lanes alone (it
     * reads nothing across lanes: one run); each helper's steps, the same
     * as a covered lane's, still count against the job's budget. */
    bool covered_only = s->helpers_unseen && covered != 0;
    for (uint32_t b = s->blends; covered_only && b; b &= b - 1)
        covered_only = !simp_shade_blend_shader_named(d, uint32_t(__builtin_ctz(b)));
    if (covered_only) {
        uint64_t steps = 0;
        const uint32_t ran = run_quad_once(s, d, lanes, covered, steps);
        if (ran != SIMP_COMPUTE_DONE)
            return ran;
        job_context &j = s->r.j;
        j.steps += steps * uint64_t(4 - __builtin_popcount(covered));
        if (j.steps > j.budget) {
            j.fault("the job ran past its step budget (a runaway loop?)", ZUNO_SIM_CODE_TIMED_OUT);
            return clause_fault("fragment", j.message, j.fault_code);
        }
        return SIMP_COMPUTE_DONE;
    }
    lane_start start[4];
    for (uint32_t i = 0; i < 4; ++i) {
        const simp_shade_lane &l = lanes[i];
        start[i] = { l.depth, l.written, l.stencil, l.discarded, l.depth_emitted, l.stencil_emitted };
    }
    simp_shade_lane previous[4];
    for (uint32_t run = 0; run < QUAD_RUNS; ++run) {
        for (uint32_t i = 0; run > 0 && i < 4; ++i) {
            simp_shade_lane &l = lanes[i];
            l.depth = start[i].depth;
            l.written = start[i].written;
            l.stencil = start[i].stencil;
            l.discarded = start[i].discarded;
            l.depth_emitted = start[i].depth_emitted;
            l.stencil_emitted = start[i].stencil_emitted;
            l.exchanges = 0;
            l.quad = previous;
        }
        uint64_t steps = 0;
        const uint32_t ran = run_quad_once(s, d, lanes, 0xFu, steps);
        if (ran != SIMP_COMPUTE_DONE)
            return ran;
        const bool crossed = lanes[0].exchanges || lanes[1].exchanges || lanes[2].exchanges || lanes[3].exchanges;
        if (!crossed || (run > 0 && quad_settled(lanes, previous)))
            return SIMP_COMPUTE_DONE;
        /* Another run would repeat the atomics that reached memory. */
        if (s->r.p.fragment_atomics)
            return clause_unmodelled("atomics in a fragment shader whose quad reads across its lanes");
        for (uint32_t i = 0; i < 4; ++i)
            previous[i] = lanes[i];
    }
    return clause_unmodelled("cross-lane reads of a quad that do not settle");
}

bool simp_shader_side_effects(const simp_shader *s)
{
    return s->model < 0 && (s->r.p.fragment_stores || s->r.p.fragment_jumps || s->r.p.fragment_atomics);
}

uint32_t simp_shader_commit(simp_shader *s)
{
    if (s->model >= 0 || !s->r.p.fragment_stores)
        return SIMP_COMPUTE_DONE;
    if (!s->r.j.mem.commit())
        return clause_fault("fragment", "the job's stores could not be committed");
    simp_null_accesses += s->r.j.mem.null_accesses;
    return SIMP_COMPUTE_DONE;
}

void simp_shader_free(simp_shader *s)
{
    delete s;
}

/* A compute job's attribute and varying tables as its thread addresses
 * them (a fragment program's too): descriptors and attributes the job
 * stored itself read back as stored. */
static void bind_compute_tables(prepared &r, const uint8_t *job_bytes, simp_vertex_tables &tables)
{
    tables = simp_vertex_tables{};
    tables.attributes = r.j.attributes;
    tables.attribute_buffers = r.j.attribute_buffers;
    tables.varyings = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_VARYINGS);
    tables.varying_buffers = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_VARYING_BUFFERS);
    tables.read = [](void *view, uint64_t address, void *buffer, uint32_t size) {
        return static_cast<overlay *>(view)->access(address, buffer, size, false);
    };
    tables.view = &r.j.mem;
    r.j.vertex = &tables;
}

uint32_t simp_clauses_run(uint64_t job, const uint8_t *job_bytes)
{
    (void)job;
    prepared r;
    const uint32_t ready = prepare_job("compute", job_bytes, preload_known, false, r);
    if (ready != SIMP_COMPUTE_DONE)
        return ready;
    simp_vertex_tables tables;
    bind_compute_tables(r, job_bytes, tables);
    dims d;
    if (!simp_compute_dims(job_bytes, d.local, d.groups))
        return clause_fault("compute", "the invocation space's fields are out of order");
    if (d.local[0] * d.local[1] * d.local[2] > MAX_LOCAL_INVOCATIONS)
        return clause_unmodelled("a work-group larger than the simulator runs");
    return finish_job("compute", r, run_job(r.j, d, r.preload));
}

uint32_t simp_clauses_run_vertex(const uint8_t *job_bytes, const simp_vertex_tables &tables, uint32_t vertices,
                                 uint32_t instances, bool secondary)
{
    if (secondary) {
        uint64_t code = 0;
        const uint64_t state = simp_field<uint64_t>(job_bytes, JOB_DCD + DCD_SHADER_STATE);
        if (simp_gpu_access(state + STATE_SECONDARY_CODE, &code, sizeof(code), false) != 0)
            return clause_fault("vertex", "the shader state is not GPU memory");
        if (!code)
            return SIMP_COMPUTE_DONE;
    }
    prepared r;
    const vertex_preloads preloads = vertex_preloads_now();
    const uint32_t ready =
        prepare_job(secondary ? "varying" : "vertex", job_bytes, preloads.known, true, r, false, nullptr, secondary);
    if (ready != SIMP_COMPUTE_DONE)
        return ready;
    r.j.vertex = &tables;
    thread_state th;
    outcome ran = outcome::done;
    const uint32_t width = simp_warp_width();
    for (uint32_t n = 0; n < instances && ran == outcome::done; ++n)
        for (uint32_t i = 0; i < vertices && ran == outcome::done; ++i) {
            th.start(i, width, r.j.tls, r.j.tls_slice);
            const uint32_t values[2] = { tables.first_vertex + i, n };
            for (uint32_t k = 0; k < preloads.count; ++k)
                if (r.preload & preloads.bits[k].bit)
                    th.regs[preloads.bits[k].reg] = values[preloads.bits[k].what];
            ran = run_thread(th, r.j);
            if (ran == outcome::done && th.clause >= 0) {
                r.j.message = "a barrier in a vertex shader";
                ran = outcome::unmodelled;
            }
        }
    return finish_job("vertex", r, ran);
}

/* A pilot is entered by a no-stack call from a thread of the job that
 * serves it (drawcalls, compute_pilots, fragment_pilots): the call moves
 * only the program counter. The pilot runs as one thread in that job's
 * context (its push words, tables and thread storage, described by
 * `caller`, the job's 128-byte draw descriptor), with the call
 * descriptor's address at `call` as its argument (R0, R1), through which
 * it finds everything its draw gives it. Its code is where the jump goes:
 * the low word of the program descriptor's code address in the caller's
 * 4 GiB of code. What it stores lands in the draw's memory before the
 * draw's own jobs run. */
uint32_t simp_clauses_run_pilot(const uint8_t *caller, uint64_t shader_state, uint64_t call)
{
    uint8_t job[JOB_DCD + 128] = {};
    memcpy(job + JOB_DCD, caller, 128);
    uint64_t state[2];
    if (simp_gpu_access(simp_field<uint64_t>(job, JOB_DCD + DCD_SHADER_STATE), &state[0], 8, false) != 0 ||
        simp_gpu_access(shader_state, &state[1], 8, false) != 0)
        return clause_fault("pilot", "the shader state is not GPU memory");
    const uint64_t entered = code_address(state[0], uint32_t(state[1]));
    prepared r;
    const uint32_t ready = prepare_job("pilot", job, 0, false, r, false, &entered);
    if (ready != SIMP_COMPUTE_DONE)
        return ready;
    simp_vertex_tables tables;
    bind_compute_tables(r, job, tables);
    thread_state th;
    memset(th.regs, 0, sizeof(th.regs));
    th.regs[0] = uint32_t(call);
    th.regs[1] = uint32_t(call >> 32);
    th.clause = 0;
    th.at_barrier = false;
    th.private_base = r.j.tls;
    outcome ran = run_thread(th, r.j);
    if (ran == outcome::done && th.clause >= 0) {
        r.j.message = "a barrier in a pilot program";
        ran = outcome::unmodelled;
    }
    return finish_job("pilot", r, ran);
}

size_t zuno_sim_get_unmodelled_opcodes(uint32_t *opcodes, uint64_t *counts, size_t max)
{
    pthread_mutex_lock(&simp_lock);
    size_t n = 0;
    for (uint32_t op = 0; op <= SIMP_OPCODE_LIMIT; ++op) {
        if (!simp_unmodelled[op])
            continue;
        if (n < max) {
            if (opcodes)
                opcodes[n] = op < SIMP_OPCODE_LIMIT ? op : kestrin_isa_opcode_count();
            if (counts)
                counts[n] = simp_unmodelled[op];
        }
        ++n;
    }
    pthread_mutex_unlock(&simp_lock);
    return n;
}

int zuno_sim_vertex_preload_register(uint32_t bit, uint32_t *value)
{
    const vertex_preloads preloads = vertex_preloads_now();
    for (uint32_t k = 0; k < preloads.count; ++k)
        if (preloads.bits[k].bit == bit) {
            if (value)
                *value = preloads.bits[k].what;
            return int(preloads.bits[k].reg);
        }
    return -1;
}

int zuno_sim_fragment_preload_register(uint32_t bit, uint32_t *value)
{
    for (const preload_bit &b : fragment_preload_bits)
        if (b.bit == bit) {
            if (value)
                *value = b.what;
            return int(b.reg);
        }
    return -1;
}

int zuno_sim_preload_register(uint32_t bit, uint32_t *value)
{
    for (const preload_bit &b : preload_bits)
        if (b.bit == bit) {
            if (value)
                *value = b.what;
            return int(b.reg);
        }
    return -1;
}

uint64_t zuno_sim_null_accesses(void)
{
    pthread_mutex_lock(&simp_lock);
    const uint64_t n = simp_null_accesses;
    pthread_mutex_unlock(&simp_lock);
    return n;
}

int zuno_sim_last_clause_message(char *buffer, size_t size)
{
    pthread_mutex_lock(&simp_lock);
    const int n = int(strlen(simp_clause_message));
    if (buffer && size)
        snprintf(buffer, size, "%s", simp_clause_message);
    pthread_mutex_unlock(&simp_lock);
    return n;
}
