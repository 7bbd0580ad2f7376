/* Pragmas: the text of a #pragma directive read for the pragmas the
 * compiler knows (STDGL invariant(all), debug, optimize and the driver's
 * disable_vertex_shader_output_rewrites and disable_alpha_to_coverage);
 * every other pragma is ignored, as the language asks. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

/* A reading position in a pragma's text. */
struct cmpbepp_cursor {
    // The unread text is the range from p up to, but not including, end. It need not finish with a
    // zero byte, so the cursor compares p with end and never looks for a terminator.
    const char *p;
    const char *end;

    void skip_blanks()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f'))
            ++p;
    }
    /* Takes `word` when the text continues with it. */
    bool take(const char *word)
    {
        const size_t n = strlen(word);
        // The length is tested first so that memcmp cannot read past end. On a mismatch p stays
        // where it was, which lets the caller try another word at the same place.
        if ((size_t)(end - p) < n || memcmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    }
};

static bool cmpbepp_is(const char *text, uint32_t length, const char *word)
{
    return strlen(word) == length && memcmp(text, word, length) == 0;
}

static bool cmpbepp_starts_with(const char *text, uint32_t length, const char *word)
{
    const size_t n = strlen(word);
    return length >= n && memcmp(text, word, n) == 0;
}

// The text must already begin with the name, because reading starts at text + name_length without
// a check. "optimize ( off )" stores 0 and returns 1. With "debug(on) x" the cursor stops at the
// x, so a warning is logged, *result is left alone and 0 is returned.
int cmpbep_essl_pragma_on_off(cmpbep_log *log, const char *text, uint32_t length, const char *name,
                              uint32_t name_length, uint32_t position, uint32_t *result)
{
    cmpbepp_cursor c = {text + name_length, text + length};
    uint32_t value = 0;
    c.skip_blanks();
    bool ok = c.take("(");
    c.skip_blanks();
    if (ok && c.take("off"))
        value = 0;
    else if (ok && c.take("on"))
        value = 1;
    else
        ok = false;
    c.skip_blanks();
    ok = ok && c.take(")");
    c.skip_blanks();
    if (!ok || c.p != c.end) {
        cmpbep_log_report_warning(log, CMPBEP_ESSL_LOG_P0001, position, "'#pragma %.*s (on/off)' is specified incorrectly\n",
                                  (int)name_length, name);
        return 0;
    }
    if (result)
        *result = value;
    return 1;
}

/* STDGL invariant ( all ), blanks allowed between the words. */
static bool cmpbepp_invariant_all(const char *text, uint32_t length)
{
    cmpbepp_cursor c = {text, text + length};
    if (!c.take("STDGL"))
        return false;
    c.skip_blanks();
    if (!c.take("invariant"))
        return false;
    c.skip_blanks();
    if (!c.take("("))
        return false;
    c.skip_blanks();
    if (!c.take("all"))
        return false;
    c.skip_blanks();
    if (!c.take(")"))
        return false;
    c.skip_blanks();
    return c.p == c.end;
}

int cmpbep_essl_pragma(cmpbep_essl_lang_context *lang, const char *text, uint32_t length, uint32_t position)
{
    if (cmpbepp_is(text, length, "disable_vertex_shader_output_rewrites")) {
        lang->disable_output_rewrites = 1;
        return 1;
    }
    if (cmpbepp_is(text, length, "disable_alpha_to_coverage")) {
        lang->disable_alpha_to_coverage = 1;
        return 1;
    }
    if (cmpbepp_starts_with(text, length, "STDGL")) {
        if (!cmpbepp_invariant_all(text, length))
            return 1; /* another STDGL pragma: not ours to read */
        // The report does not end the function: the flag below is still set and 1 is returned.
        if (lang->version > CMPBEP_ESSL_VERSION_100 && lang->stage && lang->stage->kind == CMPBEP_STAGE_FRAGMENT)
            cmpbep_log_report(lang->log, CMPBEP_ESSL_LOG_P0001, position,
                              "'#pragma STDGL invariant (all)' declaration can't be used in fragment shaders\n");
        lang->invariant_all = 1;
        return 1;
    }
    if (cmpbepp_starts_with(text, length, "debug"))
        return cmpbep_essl_pragma_on_off(lang->log, text, length, "debug", 5, position, nullptr);
    if (cmpbepp_starts_with(text, length, "optimize")) {
        // Needs no initial value: it is read only after the parser returned 1, and by then the
        // parser has stored it.
        uint32_t on;
        if (!cmpbep_essl_pragma_on_off(lang->log, text, length, "optimize", 8, position, &on))
            return 0;
        if (lang->stage && lang->stage->options)
            lang->stage->options->optimization_level = on ? 2 : 0;
        return 1;
    }
    return 1;
}
