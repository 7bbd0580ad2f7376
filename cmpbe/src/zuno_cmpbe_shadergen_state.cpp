/* Field encoders, hashes and equality of the fixed-function shader keys. */
#include "cmpbe/zuno_cmpbe_shadergen_state.h"

#include "cdbg/zuno_cdbg.h"

// Packs bit fields into the word arrays that serve as keys of fixed-function vertex and fragment
// shaders, and hashes and compares those keys. The encoders check each field first; a value wider
// than its mask or a word index past the key ends in an error message and an abort, before
// anything is written. Hash and equality look at the same words: the two leading ones, and for
// fragments also those of the enabled units. A change to one must be made in the other, or equal
// keys could hash differently.
[[noreturn]] static void cmpbep_shadergen_field_overflow(const char *location, const char *function)
{
    cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "CMPBE", location, function, "%s",
                     "(value & ~mask) == 0");
    cdbg_fatal_abort();
}

// The mask is given unshifted, and value must already fit it, or its extra bits would spill into
// neighbouring fields. Shift 4, mask 0xF and value 3 turn 0xFFFF into 0xFF3F.
static inline void cmpbep_shadergen_put(uint32_t *word, uint32_t shift, uint32_t mask, uint32_t value)
{
    *word = (*word & ~(mask << shift)) | (value << shift);
}

void vertex_shadergen_encode(cmpbe_shadergen_vertex_state *key, uint32_t word, uint32_t shift, uint32_t mask,
                             uint32_t value)
{
    // Both causes print the same mask text, so a word index out of range also shows up as that
    // message.
    if (__builtin_expect((value & ~mask) != 0 || word >= CMPBE_SHADERGEN_VERTEX_WORDS, 0))
        cmpbep_shadergen_field_overflow("In file: ./cmpbe/cmpbe_shadergen_state  line: 104", __func__);
    cmpbep_shadergen_put(&key->words[word], shift, mask, value);
}

void fragment_shadergen_encode(cmpbe_shadergen_fragment_state *key, uint32_t word, uint32_t shift,
                               uint32_t mask, uint32_t value)
{
    if (__builtin_expect((value & ~mask) != 0 || word >= CMPBE_SHADERGEN_FRAGMENT_WORDS, 0))
        cmpbep_shadergen_field_overflow("In file: ./cmpbe/cmpbe_shadergen_state  line: 343", __func__);
    cmpbep_shadergen_put(&key->words[word], shift, mask, value);
}

/* The byte hash of the cache: FNV-1a's step with its own start value, the
 * last byte not multiplied. The state is carried across calls so that the
 * words of one key hash as one sequence. */
namespace {
struct cmpbep_key_hash {
    uint32_t h = 0x050C5D1Fu;
    bool pending = false; /* a byte was folded in and still owes its multiply */

    void word(uint32_t w)
    {
        // Bytes are taken lowest first by shifting, so the hash does not depend on the host's byte
        // order.
        for (uint32_t i = 0; i < 4; ++i) {
            // The multiply owed by the previous byte is paid here, also across calls: two words
            // are eight bytes and take seven multiplies.
            if (pending)
                h *= 0x01000193u;
            h ^= (w >> (8 * i)) & 0xFFu;
            pending = true;
        }
    }
};
} // namespace

uint32_t vertex_shadergen_hash(const cmpbe_shadergen_vertex_state *key)
{
    cmpbep_key_hash hash;
    hash.word(key->words[CMPBE_SG_V0]);
    hash.word(key->words[CMPBE_SG_V1]);
    return hash.h;
}

static inline int cmpbep_unit_enabled(uint32_t f0, uint32_t unit)
{
    // Each unit has two bits in the first word, and any non-zero pair enables it. With f0 = 0x24,
    // unit 0 is off while units 1 and 2 are on, with values 1 and 2.
    return ((f0 >> (2u * unit)) & 3u) != 0;
}

uint32_t fragment_shadergen_hash(const cmpbe_shadergen_fragment_state *key)
{
    cmpbep_key_hash hash;
    uint32_t f0 = key->words[CMPBE_SG_F0];
    hash.word(f0);
    hash.word(key->words[CMPBE_SG_F1]);
    for (uint32_t u = 0; u < CMPBE_SHADERGEN_UNITS; ++u) {
        // Words of a disabled unit may hold leftovers; skipping them lets keys that differ only
        // there share one hash.
        if (!cmpbep_unit_enabled(f0, u))
            continue;
        hash.word(key->words[CMPBE_SG_UNIT_W0(u)]);
        hash.word(key->words[CMPBE_SG_UNIT_W1(u)]);
    }
    return hash.h;
}

int vertex_shadergen_equal(const cmpbe_shadergen_vertex_state *a, const cmpbe_shadergen_vertex_state *b)
{
    return a->words[CMPBE_SG_V0] == b->words[CMPBE_SG_V0] && a->words[CMPBE_SG_V1] == b->words[CMPBE_SG_V1];
}

int fragment_shadergen_equal(const cmpbe_shadergen_fragment_state *a, const cmpbe_shadergen_fragment_state *b)
{
    uint32_t f0 = a->words[CMPBE_SG_F0];
    if (f0 != b->words[CMPBE_SG_F0] || a->words[CMPBE_SG_F1] != b->words[CMPBE_SG_F1])
        return 0;
    for (uint32_t u = 0; u < CMPBE_SHADERGEN_UNITS; ++u) {
        // Testing the units of a is enough, because the first words were found equal above and so
        // both keys enable the same units.
        if (cmpbep_unit_enabled(f0, u) && (a->words[CMPBE_SG_UNIT_W0(u)] != b->words[CMPBE_SG_UNIT_W0(u)] ||
                                           a->words[CMPBE_SG_UNIT_W1(u)] != b->words[CMPBE_SG_UNIT_W1(u)]))
            return 0;
    }
    return 1;
}
