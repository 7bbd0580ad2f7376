/* libFuzzer target: the GLSL ES scanner and the preprocessor's token stream
 * over arbitrary bytes, the way a web page can hand them to the driver.
 *
 * The first input byte picks how the rest is cut into source strings (bits
 * 0-2: up to 7 cuts) and whether the driver's preamble runs (bit 3). Each
 * run checks the token list's invariants (or, when preprocessing ended,
 * that the log says why) and gives every block back. The seeds reach every
 * directive, macro expansion and conditional section. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

static void *fuzz_alloc(uint32_t size)
{
    return malloc(size ? size : 1);
}

static const char fuzz_preamble[] = "#version 300 es\nprecision highp float;\n#foo\n";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    const uint8_t mode = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const uint32_t length = (uint32_t)(size - 1);

    /* Cut points taken from the text's own bytes, so strings vary. */
    int32_t lengths[8];
    uint32_t count = 0, used = 0;
    const uint32_t cuts = mode & 7;
    for (uint32_t i = 0; i < cuts && used < length; ++i) {
        uint32_t n = (uint8_t)text[used] % (length - used + 1);
        lengths[count++] = (int32_t)n;
        used += n;
    }
    lengths[count++] = (int32_t)(length - used);

    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, fuzz_alloc, free);
    cmpbep_pool pool;
    if (!cmpbep_pool_init(&pool, 0, &allocator))
        return 0;
    cmpbep_log log;
    cmpbep_essl_lang_context language = {};
    cmpbep_essl_lexer lexer;
    cmpbep_essl_pp pp;
    int ok = cmpbep_log_init(&log, &pool, text, lengths, count) &&
             cmpbep_essl_lexer_init(&lexer, &pool, &pool, &log, &language, text, lengths, count) &&
             cmpbep_essl_pp_init(&pp, &pool, &pool, &log, &lexer, &language, (mode & 8) ? fuzz_preamble : nullptr,
                                 (mode & 8) ? (uint32_t)strlen(fuzz_preamble) : 0) &&
             cmpbep_essl_pp_run(&pp);
    if (ok) {
        /* One end-of-file token, last; every position inside the source
         * (or just past it, for the line end splicing adds). */
        uint32_t eofs = 0;
        const cmpbep_essl_token *last = nullptr;
        for (const cmpbep_essl_token *t = pp.output; t; t = t->next) {
            last = t;
            eofs += t->kind == CMPBEP_ESSL_TOK_EOF;
            if (t->kind >= CMPBEP_ESSL_TOKEN_COUNT || t->offset > length + 2 ||
                t->kind == CMPBEP_ESSL_TOK_WHITESPACE || t->kind == CMPBEP_ESSL_TOK_NEWLINE)
                abort();
            if (t->value.length && !t->value.text)
                abort();
            uint32_t string, line;
            cmpbep_log_map_position(&log, t->offset, &string, &line);
        }
        if (eofs != 1 || !last || last->kind != CMPBEP_ESSL_TOK_EOF)
            abort();
    } else if (!cmpbep_log_error_count(&log)) {
        abort(); /* a run that fails says why */
    }
    char buffer[256];
    cmpbep_log_copy_text(&log, buffer, sizeof(buffer));
    cmpbep_pool_free_all(&pool);
    return 0;
}
