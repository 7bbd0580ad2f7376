/* cmpbetool: a developer's look at the shader compiler.
 *
 *   cmpbetool essl [--stage S] [--stop-after preprocess|parse|check] FILE...
 *       compile GLSL ES files (the stage from the extension: .vert .frag
 *       .comp .tesc .tese .geom, or S, one of those words); print each log
 *       and the status (ok, invalid or out of memory)
 *   cmpbetool pp [--stage S] FILE
 *       print the preprocessed token stream of a GLSL ES file line for line
 *       (the form `glslangValidator -E` prints: each token on the line it
 *       came from, one blank between tokens, a "#line N S" line where the
 *       numbering jumps); the log goes to stderr
 *   cmpbetool corpus [--root DIR] [--known TABLE] [--write-known TABLE [--reason TEXT]] [--compile N [--shard I/N]]
 *                    [--skip FILE]... PATH...
 *       compile a corpus and compare with what each file expects. A PATH is
 *       a directory of piglit-style files (a [config] block with
 *       expect_result, glsl_version, require_extensions) or a list file of
 *       "pass|fail <stage> <path>" lines. Paths are relative to DIR. Prints
 *       the files that disagree and the agreement. With --known, a table of
 *       known differences ("<path> <reason>" lines), the run fails only
 *       when a file disagrees that the table does not name or one it names
 *       agrees now; --write-known writes the current differences as such a
 *       table (keeping the reasons of --known; new lines get TEXT, or what
 *       happened).
 *       Exit 77 (skipped) when DIR does not exist.
 *       With --compile N the files expected to compile go through the
 *       compile entry with flag word N instead (with the shader stages of
 *       piglit's .shader_test files; a file refused only for its missing
 *       main() is left out as a program part); for N 1 to 3 each IR result
 *       is loaded back and every function verified. Prints each refused
 *       file with its first message and "compiled: a of b; front end
 *       refused: c; translation failed: d; IR refused: e", then the
 *       refusals by message. --shard I/N runs every N-th file from the
 *       I-th; --known and --write-known take a table of refused files.
 *       --skip leaves a file (its path under DIR) out of the run.
 *   cmpbetool ir compile FILE [--direct] [--hw REV] [--stop-after lir2llvm|ir-stage] [--print-llvm]
 *       compile IR text to the back end: through the module compile (mode
 *       0), or with --direct through lir2llvm and the hand-over on the
 *       loaded module. --stop-after lir2llvm stops after the translation,
 *       ir-stage after the IR stage of the pipeline of the stage's kind
 *       (the hand-over's builder, without code generation); both run
 *       LLVM's verifier. Prints "verified" (or "compiled, N bytes") or the
 *       first message; --print-llvm prints the LLVM module last seen.
 *   cmpbetool ir eval FILE [--function NAME] [--budget N]
 *       run a function (the first without --function) on the IR evaluator
 *       with a node budget (128 by default) and no callbacks; print each
 *       result's lanes in hex and "finished: yes" or "finished: no".
 *   cmpbetool ir run PASS[,PASS...] FILE
 *       load IR text, run the named passes in order (the pass table's
 *       names), every rule of the verifier after each, and print the IR;
 *       the first failing pass or broken rule is named on stderr.
 *   cmpbetool ir check [--strict]|print|roundtrip|binary|text FILE...
 *       load IR in either form (text, or a "KIR" binary buffer) and:
 *       check: report every message of the parser and loader and ok or
 *       refused; --strict also applies the verifier's signature and type
 *       rules (as the steps that change IR do in verifying builds) and
 *       names the first broken one;
 *       print: write the module as text to standard output;
 *       roundtrip: print, load the print, print again, in text and in
 *       binary, and say whether the prints agree;
 *       binary / text: write the module in that form to FILE.kir.bin /
 *       FILE.kir.txt beside the input.
 *   cmpbetool compile [--flags N] [--stage S] [--hw REV] [--plain] [--variant W]... [--option ID=V]...
 *                     [-o OUT] FILE...
 *       run the files, one stage each (several form one program), through
 *       the compile entry with flag word N (default 7: source to binary;
 *       each --option sets compiler option ID, a CMPBE_OPTION_* number, to
 *       V for every stage; the Vulkan internal programs build with 13=1 and
 *       10=1);
 *       bit 0 clear reads IR text). The stage comes from S, the file's
 *       extension or, for IR text, its header (SPIR-V modules, .spv, need
 *       S or a name NAME.STAGE.spv). Prints the status and per
 *       stage the error and warning counts, the output size and the log;
 *       the IR text of an IR result goes to standard output, or with -o
 *       every output to OUT (OUT.<i> for several stages).
 *   cmpbetool spirv FILE [--stage S] [--entry NAME]
 *       parse a SPIR-V module (either byte order) for the entry point NAME
 *       ("main" by default) of stage S (vert frag comp tesc tese geom;
 *       default comp) with a translator that only counts its callbacks;
 *       print the log, the callback count and ok or refused.
 *   cmpbetool spirv FILE [--stage S] [--entry NAME] --translate [--early] [--spec ID=VALUE ...]
 *                  [--context FILE.json]
 *       translate the entry point into a new shader, the specialization
 *       constant of each SpecId ID taking VALUE (4 bytes, or 8 when it needs
 *       them), against the pipeline state of a JSON compile context (its
 *       refusals are printed and end the run); with --early run the SPIR-V early segment after it, the IR
 *       verifier after each pass; print the log and, when all succeeds, the
 *       IR text after every function passed the IR verifier. Exit 0 only
 *       then.
 */
#include <dirent.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/llvm/src/zuno_cmpbe_llvm_backend_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/spirv/tests/spirv_mock_translator.h"
#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "gles/linker/src/zuno_link_program.h"
#include "platform/sim/zuno_sim.h"
#include "platform/sim/tests/sim_clause_census.h"
#include "cmpbe/spirv/zuno_cmpbe_json.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"

int cmpbep_run_lir2llvm(cmpbep_pass_context *ctx);

namespace {

const int exit_skipped = 77;

void *tool_alloc(uint32_t size)
{
    return malloc(size ? size : 1);
}

bool read_file(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        out->append(buffer, n);
    fclose(f);
    return true;
}

const struct {
    const char *name;
    uint32_t kind;
} stage_names[] = {
    {"vert", CMPBEP_STAGE_VERTEX},         {"frag", CMPBEP_STAGE_FRAGMENT},     {"comp", CMPBEP_STAGE_COMPUTE},
    {"tesc", CMPBEP_STAGE_TESS_CONTROL}, {"tese", CMPBEP_STAGE_TESS_EVAL}, {"geom", CMPBEP_STAGE_GEOMETRY},
};

uint32_t stage_of_word(const std::string &word)
{
    for (const auto &s : stage_names)
        if (word == s.name)
            return s.kind;
    return 0;
}

uint32_t stage_of_path(const std::string &path)
{
    /* A SPIR-V module named for its stage, as NAME.tesc.spv. */
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".spv") == 0)
        return stage_of_path(path.substr(0, path.size() - 4));
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? 0 : stage_of_word(path.substr(dot + 1));
}

enum status { status_ok, status_invalid, status_out_of_memory };

struct outcome {
    status result;
    std::string log;
};

/* Runs the front end over one source up to a phase; `look` sees the
 * context before it is released. */
template <typename F> outcome run_front_end(const std::string &source, uint32_t stage_kind, uint32_t last_phase, F look)
{
    outcome out = {status_out_of_memory, ""};
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, tool_alloc, free);
    cmpbep_pool pool;
    if (!cmpbep_pool_init(&pool, 0, &allocator))
        return out;
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_log log;
    cmpbep_shader_desc *stage = cmpbep_shader_desc_new(&pool, stage_kind, &options);
    const char *text = source.data();
    const int32_t length = (int32_t)source.size();
    cmpbep_essl_context *ctx =
        stage ? cmpbep_essl_context_new(&pool, stage, &log, &text, &length, 1, nullptr, 0) : nullptr;
    if (ctx) {
        cmpbep_essl_program *program;
        const int ok = cmpbep_essl_run_phases(ctx, last_phase, &program);
        out.result = ok ? status_ok : cmpbep_log_error_count(&log) ? status_invalid : status_out_of_memory;
        out.log.resize(cmpbep_log_get_length(&log));
        out.log.resize(cmpbep_log_copy_text(&log, out.log.data(), out.log.size()));
        look(ctx, &log);
        cmpbep_essl_context_release(ctx);
    }
    cmpbep_pool_free_all(&pool);
    return out;
}

outcome compile(const std::string &source, uint32_t stage_kind, uint32_t last_phase)
{
    return run_front_end(source, stage_kind, last_phase, [](cmpbep_essl_context *, cmpbep_log *) {});
}

/* The preprocessed tokens of one source, line for line: each token on the
 * line it came from, a "#line N S" line where the numbering jumps back, to
 * another source string, or further ahead than the source has lines (only
 * a #line directive does that, and blank lines for it would be as many as
 * its number). */
outcome preprocess(const std::string &source, uint32_t stage_kind, std::string *out)
{
    const uint64_t source_lines = 1 + (uint64_t)std::count(source.begin(), source.end(), '\n');
    return run_front_end(source, stage_kind, CMPBEP_ESSL_PHASE_PREPROCESS,
                         [out, source_lines](cmpbep_essl_context *ctx, cmpbep_log *log) {
        const uint32_t version = ctx->lang->version;
        uint32_t string = 0, line = 1;
        if (version >= CMPBEP_ESSL_VERSION_300)
            *out += std::string("#version ") + cmpbep_essl_version_name(version) + " es";
        int line_empty = version < CMPBEP_ESSL_VERSION_300;
        for (const cmpbep_essl_token *t = ctx->pp.output; t && t->kind != CMPBEP_ESSL_TOK_EOF; t = t->next) {
            uint32_t s, l;
            cmpbep_log_map_position(log, t->offset, &s, &l);
            if (s != string || l < line || l - line > source_lines) {
                *out += "\n#line " + std::to_string(l) + " " + std::to_string(s) + "\n";
                string = s;
                line = l;
                line_empty = 1;
            }
            for (; line < l; ++line) {
                *out += "\n";
                line_empty = 1;
            }
            if (!line_empty)
                *out += " ";
            out->append(t->value.text, t->value.length);
            line_empty = 0;
        }
        *out += "\n";
    });
}

const char *status_name(status s)
{
    return s == status_ok ? "ok" : s == status_invalid ? "invalid" : "out of memory";
}

int run_essl(int argc, char **argv)
{
    uint32_t forced_stage = 0, last_phase = CMPBEP_ESSL_PHASE_ALL;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stage" && i + 1 < argc) {
            if (!(forced_stage = stage_of_word(argv[++i]))) {
                fprintf(stderr, "essl: unknown stage %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--stop-after" && i + 1 < argc) {
            const std::string phase = argv[++i];
            last_phase = phase == "preprocess" ? (uint32_t)CMPBEP_ESSL_PHASE_PREPROCESS
                         : phase == "parse"    ? (uint32_t)CMPBEP_ESSL_PHASE_PARSE
                         : phase == "check"    ? (uint32_t)CMPBEP_ESSL_PHASE_CHECK
                                               : 0u;
            if (!last_phase) {
                fprintf(stderr, "essl: unknown phase %s\n", phase.c_str());
                return 2;
            }
        } else {
            files.push_back(arg);
        }
    }
    int failures = 0;
    for (const std::string &path : files) {
        std::string source;
        const uint32_t stage = forced_stage ? forced_stage : stage_of_path(path);
        if (!stage || !read_file(path, &source)) {
            fprintf(stderr, "%s: %s\n", path.c_str(), stage ? "cannot read" : "unknown stage (use --stage)");
            failures++;
            continue;
        }
        const outcome o = compile(source, stage, last_phase);
        printf("%s:\n%sstatus: %s\n", path.c_str(), o.log.c_str(), status_name(o.result));
        failures += o.result != status_ok;
    }
    return failures ? 1 : 0;
}

/* ---- Corpus ------------------------------------------------------------------ */

struct corpus_file {
    std::string path; /* relative to the root */
    uint32_t stage;
    bool expect_pass;
    bool links; /* the test links the shader ([config] check_link: true) */
    std::string source;
};

std::string trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t\r") + 1 - a);
}

/* The lines of a text, trimmed. */
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(trim(text.substr(at, nl - at)));
        at = nl + 1;
    }
    return lines;
}

/* The version mask of a [config] glsl_version, 0 for no GLSL ES version. */
uint32_t es_version(const std::string &version)
{
    /* "3.00" and "3.00 es" name the same version. */
    const std::string v = version.size() > 3 && version.compare(version.size() - 3, 3, " es") == 0
                              ? version.substr(0, version.size() - 3)
                              : version;
    return v == "1.00" ? (uint32_t)CMPBEP_ESSL_VERSION_100
           : v == "3.00" ? (uint32_t)CMPBEP_ESSL_VERSION_300
           : v == "3.10" ? (uint32_t)CMPBEP_ESSL_VERSION_310
           : v == "3.20" ? (uint32_t)CMPBEP_ESSL_VERSION_320
                         : 0u;
}

/* Whether the front end's extension table knows the extension at the version. */
bool extension_known(const std::string &name, uint32_t version)
{
    for (uint32_t id = 1; id < CMPBEP_ESSL_EXTENSION_COUNT; ++id)
        if (name == cmpbep_essl_extension_display_name(id, 0) && cmpbep_essl_extension_allowed_in(id, version))
            return true;
    return false;
}

/* Piglit puts its [config] comment before `#version`, which a 3.x shader
 * must have on its first line: the line moves to the top. */
std::string version_first(const std::string &source)
{
    size_t at = 0;
    while (at < source.size()) {
        const size_t end = source.find('\n', at);
        const std::string line = source.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string t = trim(line);
        if (t.size() > 1 && t[0] == '#' && trim(t.substr(1)).compare(0, 7, "version") == 0) {
            if (at == 0)
                return source;
            std::string rest = source.substr(0, at) + (end == std::string::npos ? "" : source.substr(end + 1));
            return line + "\n" + rest;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return source;
}

/* Reads a piglit-style compiler test: false when it is none or does not
 * apply to this front end (*why says which). */
bool load_piglit_file(const std::string &root, const std::string &rel, corpus_file *out, std::string *why)
{
    out->path = rel;
    out->stage = stage_of_path(rel);
    if (!out->stage || !read_file(root + "/" + rel, &out->source))
        return *why = "not a shader", false;
    const size_t start = out->source.find("[config]"), end = out->source.find("[end config]");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return *why = "no [config]", false;
    std::map<std::string, std::string> config;
    for (std::string line : lines_of(out->source.substr(start + 8, end - start - 8))) {
        while (!line.empty() && (line[0] == '/' || line[0] == '*'))
            line = trim(line.substr(1));
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            config[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    const uint32_t version = es_version(config["glsl_version"]);
    if (!version)
        return *why = "not GLSL ES", false;
    const std::string expect = config["expect_result"];
    if (expect != "pass" && expect != "fail")
        return *why = "no expected result", false;
    out->expect_pass = expect == "pass";
    out->links = config["check_link"] == "true";
    std::string requirements = config["require_extensions"];
    for (size_t p = 0; p < requirements.size();) {
        const size_t q = requirements.find_first_of(" \t", p);
        const std::string word = requirements.substr(p, q == std::string::npos ? std::string::npos : q - p);
        p = q == std::string::npos ? requirements.size() : requirements.find_first_not_of(" \t", q);
        if (p == std::string::npos)
            p = requirements.size();
        if (word.empty())
            continue;
        const bool negated = word[0] == '!';
        if (extension_known(negated ? word.substr(1) : word, version) == negated)
            return *why = "extension requirement " + word, false;
    }
    out->source = version_first(out->source);
    return true;
}

/* The shader stages of a piglit shader_runner test ([vertex shader],
 * [fragment shader], [compute shader]) that requires GLSL ES: one corpus
 * file each, named "<path>:<stage>", expected to compile and link. The
 * runner puts "#version N" ("N es" from 3.00) before a stage that has no
 * #version line;
 * generated stages ("[vertex shader passthrough]") have no source. */
bool load_shader_test(const std::string &root, const std::string &rel, std::vector<corpus_file> *out, std::string *why)
{
    std::string text;
    if (!read_file(root + "/" + rel, &text))
        return *why = "not a shader", false;
    const std::vector<std::string> lines = lines_of(text);
    std::string version;
    for (const std::string &line : lines)
        if (line.compare(0, 8, "GLSL ES ") == 0) {
            const size_t digit = line.find_first_of("0123456789");
            if (digit != std::string::npos)
                version = trim(line.substr(digit));
        }
    if (!es_version(version))
        return *why = "not GLSL ES", false;
    const std::string version_line =
        "#version " + version.substr(0, 1) + version.substr(2) + (version == "1.00" ? "\n" : " es\n");
    corpus_file *f = nullptr;
    size_t at = 0;
    for (const std::string &line : lines) {
        const size_t here = at;
        at = text.find('\n', at);
        at = at == std::string::npos ? text.size() : at + 1;
        if (line.empty() || line[0] != '[') {
            if (f)
                f->source += text.substr(here, at - here);
            continue;
        }
        f = nullptr;
        const uint32_t stage = line == "[vertex shader]"     ? CMPBEP_STAGE_VERTEX
                               : line == "[fragment shader]" ? CMPBEP_STAGE_FRAGMENT
                               : line == "[compute shader]"  ? CMPBEP_STAGE_COMPUTE
                                                             : 0u;
        if (!stage)
            continue;
        out->push_back(corpus_file{rel + ":" + line.substr(1, line.find(' ') - 1), stage, true, true, ""});
        f = &out->back();
    }
    for (corpus_file &c : *out)
        if (c.path.compare(0, rel.size() + 1, rel + ":") == 0) {
            c.source = version_first(c.source);
            if (trim(c.source).compare(0, 8, "#version") != 0)
                c.source = version_line + c.source;
        }
    return true;
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Every file under a directory, relative to the root, sorted. */
void list_directory(const std::string &root, const std::string &rel, std::vector<std::string> *out)
{
    DIR *d = opendir((root + "/" + rel).c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string child = rel + "/" + name;
        if (is_directory(root + "/" + child))
            list_directory(root, child, out);
        else
            out->push_back(child);
    }
}

/* "pass|fail <stage> <path>" lines; '#' starts a comment. */
bool load_list(const std::string &root, const std::string &list, std::vector<corpus_file> *out)
{
    std::string text;
    if (!read_file(list, &text))
        return false;
    for (const std::string &line : lines_of(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        char expect[16], stage[16], path[4096];
        corpus_file f;
        if (sscanf(line.c_str(), "%15s %15s %4095s", expect, stage, path) != 3 || !(f.stage = stage_of_word(stage)) ||
            (strcmp(expect, "pass") != 0 && strcmp(expect, "fail") != 0)) {
            fprintf(stderr, "%s: malformed line: %s\n", list.c_str(), line.c_str());
            return false;
        }
        f.path = path;
        f.expect_pass = strcmp(expect, "pass") == 0;
        f.links = true;
        if (!read_file(root + "/" + f.path, &f.source)) {
            fprintf(stderr, "%s: cannot read %s\n", list.c_str(), f.path.c_str());
            return false;
        }
        out->push_back(f);
    }
    return true;
}

/* The known differences: path -> reason. */
bool load_known(const std::string &path, std::map<std::string, std::string> *known)
{
    std::string text;
    if (!read_file(path, &text))
        return false;
    for (const std::string &line : lines_of(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.find_first_of(" \t");
        (*known)[line.substr(0, space)] = space == std::string::npos ? "" : trim(line.substr(space));
    }
    return true;
}

/* Whether the log's only errors are "Missing main()" (L0009). */
bool only_missing_main(const std::string &log)
{
    uint32_t missing = 0, errors = 0;
    for (const std::string &line : lines_of(log)) {
        const size_t code = line.find(": ");
        if (code == std::string::npos || line.compare(code + 2, 7, "Warning") == 0)
            continue;
        const size_t end = line.find(": ", code + 2);
        if (end == std::string::npos || end - code - 2 != 5)
            continue;
        errors++;
        missing += line.compare(code + 2, 5, "L0009") == 0;
    }
    return missing && missing == errors;
}

/* ---- The compile entry ------------------------------------------------------------ */

void tool_free(void *p) { free(p); }

/* The API kind of a compiler stage kind. */
uint32_t api_kind(uint32_t compiler_kind)
{
    switch (compiler_kind) {
    case CMPBEP_STAGE_VERTEX:
        return CMPBE_API_STAGE_VERTEX;
    case CMPBEP_STAGE_TESS_CONTROL:
        return CMPBE_API_STAGE_TESS_CONTROL;
    case CMPBEP_STAGE_TESS_EVAL:
        return CMPBE_API_STAGE_TESS_EVALUATION;
    case CMPBEP_STAGE_GEOMETRY:
        return CMPBE_API_STAGE_GEOMETRY;
    case CMPBEP_STAGE_FRAGMENT:
        return CMPBE_API_STAGE_FRAGMENT;
    case CMPBEP_STAGE_COMPUTE:
        return CMPBE_API_STAGE_COMPUTE;
    default:
        return 0;
    }
}

/* The stage an IR text's header names, or 0. */
uint32_t stage_of_ir_text(const std::string &text)
{
    static const char *const kinds[] = {"", "vertex_shader", "fragment_shader", "blend_shader", "compute_shader",
                                        "tessellation_control_shader", "tessellation_evaluation_shader",
                                        "geometry_shader"};
    const size_t at = text.find("kind = ");
    if (at == std::string::npos)
        return 0;
    const std::string word = text.substr(at + 7, text.find_first_of(" ,}", at + 7) - at - 7);
    for (uint32_t k = 1; k < 8; ++k)
        if (word == kinds[k])
            return k;
    return 0;
}

/* Loads an IR result back and verifies every function: "" or why not. */
std::string reload_and_verify(const cmpbe_compile_result *r)
{
    std::string messages;
    cmpbep_shader *shader = cmpbep_irtext_load_buffer(r->binary, (uint32_t)r->binary_size, tool_alloc, tool_free, nullptr);
    if (!shader)
        return "the IR result does not load";
    for (cmpbep_function_cell *c = shader->module->functions; c && messages.empty(); c = c->next) {
        char message[256];
        if (!cmpbep_ir_verify_function(c->function, message, sizeof(message)))
            messages = std::string(c->function->name) + ": " + message;
    }
    cmpbep_shader_destroy(shader);
    return messages;
}

/* An "ID=VALUE" option setting into `options`; false when it is none. */
bool set_option(const char *setting, cmpbe_options *options)
{
    char *end = nullptr;
    const uint32_t id = (uint32_t)strtoul(setting, &end, 0);
    return end && *end == '=' && cmpbe_options_set(options, id, (uint32_t)strtoul(end + 1, nullptr, 0));
}

int run_compile(int argc, char **argv)
{
    uint32_t flags = 7, forced_stage = 0;
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.alloc = tool_alloc;
    ctx.free = tool_free;
    std::vector<cmpbe_variant_request> variants;
    std::string out_path;
    std::vector<std::string> paths;
    cmpbe_options options;
    cmpbe_options_init(&options);
    bool with_options = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--option" && i + 1 < argc) {
            if (!set_option(argv[++i], &options)) {
                fprintf(stderr, "compile: not an option setting: %s\n", argv[i]);
                return 2;
            }
            with_options = true;
        } else if (arg == "--flags" && i + 1 < argc)
            flags = (uint32_t)strtoul(argv[++i], nullptr, 0);
        else if (arg == "--stage" && i + 1 < argc)
            forced_stage = stage_of_word(argv[++i]);
        else if (arg == "--hw" && i + 1 < argc)
            ctx.hw_rev = (uint32_t)strtoul(argv[++i], nullptr, 0);
        else if (arg == "--plain")
            ctx.plain_ir_text = 1;
        else if (arg == "--variant" && i + 1 < argc)
            variants.push_back({(uint32_t)strtoul(argv[++i], nullptr, 0), nullptr, 0});
        else if (arg == "-o" && i + 1 < argc)
            out_path = argv[++i];
        else
            paths.push_back(arg);
    }
    if (paths.empty() || paths.size() > CMPBE_MAX_STAGES) {
        fprintf(stderr, "usage: cmpbetool compile [--flags N] [--stage S] [--hw REV] [--plain] [--variant W]... "
                        "[--option ID=V]... [-o OUT] FILE...\n");
        return 2;
    }
    /* SPIR-V modules (.spv) go to the SPIR-V front end; their stage comes
     * from --stage. */
    const auto is_spv = [](const std::string &p) { return p.size() > 4 && p.compare(p.size() - 4, 4, ".spv") == 0; };
    ctx.spirv = std::all_of(paths.begin(), paths.end(), is_spv) ? 1 : 0;
    std::vector<std::string> sources(paths.size());
    std::vector<const void *> pointers;
    std::vector<uint64_t> lengths;
    std::vector<uint32_t> kinds;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!read_file(paths[i], &sources[i])) {
            fprintf(stderr, "compile: cannot read %s\n", paths[i].c_str());
            return 2;
        }
        uint32_t stage = forced_stage ? forced_stage : stage_of_path(paths[i]);
        if (!stage && !(flags & 1))
            stage = stage_of_ir_text(sources[i]);
        if (!stage) {
            fprintf(stderr, "compile: no stage for %s (use --stage)\n", paths[i].c_str());
            return 2;
        }
        pointers.push_back(sources[i].data());
        lengths.push_back(sources[i].size());
        kinds.push_back(api_kind(stage));
    }
    std::vector<cmpbe_stage_input> inputs(paths.size());
    memset(inputs.data(), 0, inputs.size() * sizeof(cmpbe_stage_input));
    for (cmpbe_stage_input &input : inputs)
        input.options = with_options ? &options : nullptr;
    cmpbe_compile_result *results = nullptr;
    const int status = cmpbe_compile_program(&ctx, (uint32_t)paths.size(), pointers.data(), lengths.data(),
                                             inputs.data(), kinds.data(), flags, (uint32_t)variants.size(),
                                             variants.empty() ? nullptr : variants.data(), &results);
    printf("status: %d\n", status);
    int failed = status != 0;
    for (uint32_t i = 0; results && i < results[0].count; ++i) {
        const cmpbe_compile_result &r = results[i];
        printf("stage %u (%s): %u errors, %u warnings, %llu bytes\n", i, i < paths.size() ? paths[i].c_str() : "-",
               r.error_count, r.warning_count, (unsigned long long)r.binary_size);
        if (r.info_log && *r.info_log)
            printf("%s", r.info_log);
        if (!r.binary)
            continue;
        if (!out_path.empty()) {
            const std::string path = results[0].count == 1 ? out_path : out_path + "." + std::to_string(i);
            FILE *f = fopen(path.c_str(), "wb");
            if (!f || fwrite(r.binary, 1, (size_t)r.binary_size, f) != r.binary_size) {
                fprintf(stderr, "compile: cannot write %s\n", path.c_str());
                failed = 1;
            }
            if (f)
                fclose(f);
        } else if (!(flags & 4) && ctx.plain_ir_text) {
            fwrite(r.binary, 1, (size_t)r.binary_size, stdout);
        }
    }
    cmpbe_free_compile_results(results);
    return failed;
}

/* The first message of a log without its severity and source position
 * ("ERROR: 0:12: ..."), so that refusals group by what they say. */
std::string first_log_message(const std::string &log)
{
    std::string line = log.substr(0, log.find('\n'));
    const size_t colon = line.find(": ");
    if (colon != std::string::npos && colon < 12 && line.compare(0, 5, "ERROR") == 0)
        line = line.substr(colon + 2);
    size_t at = 0;
    while (at < line.size() && (isdigit((unsigned char)line[at]) || line[at] == ':'))
        ++at;
    if (at && at < line.size() && line[at] == ' ')
        line = line.substr(at + 1);
    return line.empty() ? std::string("(no message)") : line;
}

/* ---- clauses ---- */

/* One GLSL ES stage through the compile entry (flag word 7, as `compile`
 * runs it) into its container's bytes; false with the log when it fails. */
bool compile_stage(const std::string &source, uint32_t stage, const cmpbe_options *options, std::string *bytes,
                   std::string *log)
{
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.alloc = tool_alloc;
    ctx.free = tool_free;
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    input.options = options;
    cmpbe_compile_result *results = nullptr;
    const int status =
        cmpbe_compile_shader(&ctx, source.data(), source.size(), &input, api_kind(stage), 7, 0, nullptr, &results);
    const bool made = status == 0 && results && results[0].binary;
    if (made)
        bytes->assign(static_cast<const char *>(results[0].binary), (size_t)results[0].binary_size);
    else if (results && results[0].info_log)
        *log = results[0].info_log;
    cmpbe_free_compile_results(results);
    return made;
}

/* FNV-1a of a container's bytes: two runs print the same word exactly
 * when they made the same bytes. */
uint64_t bytes_digest(const std::string &bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

/*   cmpbetool clauses [--option ID=V]... [--twice] FILE...
 *       every clause of each program decoded from its container's bytes
 *       (a .qcf2 file as it is, any other file compiled first, its stage
 *       from its extension): clauses, tuples and NOP positions a file and
 *       in all. With --twice each source is compiled a second time and must
 *       give the same bytes. Fails when any code does not decode. */
int run_clauses(int argc, char **argv)
{
    cmpbe_options options;
    cmpbe_options_init(&options);
    bool with_options = false, twice = false;
    std::vector<std::string> paths;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--option" && i + 1 < argc) {
            if (!set_option(argv[++i], &options)) {
                fprintf(stderr, "clauses: not an option setting: %s\n", argv[i]);
                return 2;
            }
            with_options = true;
        } else if (arg == "--twice")
            twice = true;
        else
            paths.push_back(arg);
    }
    if (paths.empty()) {
        fprintf(stderr, "usage: cmpbetool clauses [--option ID=V]... [--twice] FILE...\n");
        return 2;
    }
    sim_clause_census total;
    size_t failed = 0;
    for (const std::string &path : paths) {
        std::string text, bytes, log;
        const bool container = path.size() > 5 && path.compare(path.size() - 5, 5, ".qcf2") == 0;
        const uint32_t stage = container ? 0 : stage_of_path(path);
        std::string problem;
        if (!read_file(path, &text))
            problem = "cannot read it";
        else if (container)
            bytes = text;
        else if (!stage)
            problem = "no stage for it";
        else if (!compile_stage(text, stage, with_options ? &options : nullptr, &bytes, &log))
            problem = "does not compile: " + first_log_message(log);
        else if (twice) {
            std::string again;
            if (!compile_stage(text, stage, with_options ? &options : nullptr, &again, &log) || again != bytes)
                problem = "a second compile gives other bytes";
        }
        sim_clause_census census;
        if (problem.empty())
            problem = sim_census_container(bytes.data(), bytes.size(), census);
        if (!problem.empty()) {
            printf("%s: %s\n", path.c_str(), problem.c_str());
            ++failed;
            continue;
        }
        printf("%s: %llu clauses, %llu tuples, %llu NOPs, bytes %016llx\n", path.c_str(),
               (unsigned long long)census.clauses, (unsigned long long)census.tuples,
               (unsigned long long)census.nops, (unsigned long long)bytes_digest(bytes));
        total.add(census);
    }
    printf("programs: %zu, %zu failed; clauses: %llu, tuples: %llu, %.3f tuples per clause, %.2f%% of the "
           "positions NOPs\n",
           paths.size(), failed, (unsigned long long)total.clauses, (unsigned long long)total.tuples,
           total.tuples_per_clause(), total.nop_share());
    return failed ? 1 : 0;
}


/* The corpus through the compile entry with flag word `flags`: one file of
 * every `shard_count` from `shard`, of those expected to compile. A file the
 * front end refuses only for its missing main() is a part of a program,
 * not a shader, and is left out. With a table of known refusals, the run
 * fails only when a file is refused that the table does not name or one it
 * names compiles now; `write_path` receives the current refusals. */
int run_corpus_compile(const std::vector<corpus_file> &files, uint32_t flags, uint32_t shard, uint32_t shard_count,
                       const std::map<std::string, std::string> *known, const std::string &write_path)
{
    uint32_t total = 0, compiled = 0, front_end = 0, translation = 0, ir_refused = 0, parts = 0, failing = 0;
    std::map<std::string, uint32_t> missing, refusals;
    std::map<std::string, std::string> refused; /* path -> first message */
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.alloc = tool_alloc;
    ctx.free = tool_free;
    for (size_t i = 0; i < files.size(); ++i) {
        const corpus_file &f = files[i];
        if (i % shard_count != shard)
            continue;
        if (!f.expect_pass) {
            failing++;
            continue;
        }
        cmpbe_stage_input input;
        memset(&input, 0, sizeof(input));
        cmpbe_compile_result *results = nullptr;
        const int status = cmpbe_compile_shader(&ctx, f.source.data(), f.source.size(), &input, api_kind(f.stage),
                                                flags, 0, nullptr, &results);
        const std::string log = results && results[0].info_log ? results[0].info_log : "";
        const bool ir_result = status == 0 && flags >= 1 && flags <= 3 && results[0].binary;
        std::string why = ir_result ? reload_and_verify(&results[0]) : "";
        cmpbe_free_compile_results(results);
        if (status != 0 && !f.links && only_missing_main(log)) {
            parts++;
            continue;
        }
        total++;
        if (ir_result) {
            if (why.empty()) {
                compiled++;
                continue;
            }
            ir_refused++;
            why = "IR refused: " + why;
        } else if (status == 0) {
            compiled++;
            continue;
        } else if (log.find("cannot be translated yet") != std::string::npos) {
            /* Tallied by the builder or construct the message names. */
            translation++;
            const size_t open = log.find('\'');
            const size_t close = open == std::string::npos ? open : log.find('\'', open + 1);
            why = close == std::string::npos ? first_log_message(log) : log.substr(open + 1, close - open - 1);
            missing[why]++;
            why = "not translated: " + why;
        } else {
            front_end++;
            why = first_log_message(log);
            refusals[why]++;
        }
        refused[f.path] = why;
    }
    int changes = 0;
    for (const auto &r : refused) {
        const bool expected = !known || known->count(r.first);
        printf("%s %s: %s\n", expected ? "refused" : "newly refused", r.first.c_str(), r.second.c_str());
        changes += !expected;
    }
    if (known)
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i].expect_pass && i % shard_count == shard && known->count(files[i].path) &&
                !refused.count(files[i].path)) {
                printf("compiles now %s (table: %s)\n", files[i].path.c_str(), known->at(files[i].path).c_str());
                changes++;
            }
    printf("compiled: %u of %u; front end refused: %u; translation failed: %u; IR refused: %u "
           "(left out: %u expected to fail, %u program parts)\n",
           compiled, total, front_end, translation, ir_refused, failing, parts);
    for (const auto &m : missing)
        printf("  not translated yet: %s (%u)\n", m.first.c_str(), m.second);
    /* Every other refusal by its first message, most frequent first. */
    std::vector<std::pair<uint32_t, std::string>> by_count;
    for (const auto &m : refusals)
        by_count.emplace_back(m.second, m.first);
    std::sort(by_count.begin(), by_count.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (const auto &m : by_count)
        printf("  refused (%u): %s\n", m.first, m.second.c_str());
    if (!write_path.empty()) {
        FILE *out = fopen(write_path.c_str(), "w");
        if (!out) {
            fprintf(stderr, "corpus: cannot write %s\n", write_path.c_str());
            return 2;
        }
        fprintf(out, "# Shaders of the corpus the compile entry still refuses, one a line with the\n"
                     "# first message. Written by cmpbetool corpus --compile N --write-known.\n");
        for (const auto &r : refused)
            fprintf(out, "%s %s\n", r.first.c_str(), r.second.c_str());
        fclose(out);
    }
    return changes == 0 ? 0 : 1;
}

int run_corpus(int argc, char **argv)
{
    std::string root = ".", known_path, write_path, reason;
    std::vector<std::string> paths;
    std::set<std::string> skip;
    int compile_flags = -1;
    uint32_t shard = 0, shard_count = 1;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--skip" && i + 1 < argc)
            skip.insert(argv[++i]);
        else if (arg == "--compile" && i + 1 < argc)
            compile_flags = (int)strtoul(argv[++i], nullptr, 0);
        else if (arg == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (arg == "--shard" && i + 1 < argc) {
            if (sscanf(argv[++i], "%u/%u", &shard, &shard_count) != 2 || shard >= shard_count) {
                fprintf(stderr, "corpus: --shard takes I/N with I below N\n");
                return 2;
            }
        }
        else if (arg == "--known" && i + 1 < argc)
            known_path = argv[++i];
        else if (arg == "--write-known" && i + 1 < argc)
            write_path = argv[++i];
        else if (arg == "--reason" && i + 1 < argc)
            reason = argv[++i];
        else
            paths.push_back(arg);
    }
    if (!is_directory(root)) {
        printf("corpus: %s not found, skipped\n", root.c_str());
        return exit_skipped;
    }
    std::map<std::string, std::string> known;
    if (!known_path.empty() && !load_known(known_path, &known)) {
        fprintf(stderr, "corpus: cannot read %s\n", known_path.c_str());
        return 2;
    }

    std::vector<corpus_file> files;
    uint32_t skipped = 0;
    for (const std::string &p : paths) {
        if (is_directory(root + "/" + p)) {
            std::vector<std::string> names;
            list_directory(root, p, &names);
            for (const std::string &name : names) {
                corpus_file f;
                std::string why;
                if (compile_flags >= 0 && name.size() > 12 &&
                    name.compare(name.size() - 12, 12, ".shader_test") == 0) {
                    if (!load_shader_test(root, name, &files, &why) && why != "not a shader")
                        skipped++;
                } else if (load_piglit_file(root, name, &f, &why))
                    files.push_back(f);
                else if (why != "not a shader")
                    skipped++;
            }
        } else if (!load_list(root, p[0] == '/' ? p : root + "/" + p, &files)) {
            return 2;
        }
    }

    /* A file left out drops every stage of it. */
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const corpus_file &f) { return skip.count(f.path.substr(0, f.path.find(':'))) != 0; }),
                files.end());

    if (compile_flags >= 0)
        return run_corpus_compile(files, (uint32_t)compile_flags, shard, shard_count,
                                  known_path.empty() ? nullptr : &known, write_path);

    std::map<std::string, std::string> differences; /* path -> what happened */
    uint32_t agree = 0;
    for (const corpus_file &f : files) {
        const outcome o = compile(f.source, f.stage, CMPBEP_ESSL_PHASE_ALL);
        if (o.result == status_out_of_memory) {
            differences[f.path] = "ran out of memory";
            continue;
        }
        /* A test that only compiles passes what GL leaves to the link: the
         * front end reports a missing main() with its link code. */
        const bool passed = o.result == status_ok || (!f.links && only_missing_main(o.log));
        if (passed == f.expect_pass) {
            agree++;
            continue;
        }
        const size_t first_line = o.log.find('\n');
        differences[f.path] = std::string(passed ? "passed" : "failed: ") +
                              (passed ? "" : o.log.substr(0, first_line == std::string::npos ? o.log.size() : first_line));
    }

    int changes = 0;
    for (const auto &d : differences) {
        const bool expected = known.count(d.first) != 0;
        printf("%s %s (%s)\n", expected ? "known" : "disagrees", d.first.c_str(), d.second.c_str());
        changes += !expected;
    }
    std::set<std::string> present;
    for (const corpus_file &f : files)
        present.insert(f.path);
    for (const auto &k : known)
        if (present.count(k.first) && !differences.count(k.first)) {
            printf("agrees now %s (table: %s)\n", k.first.c_str(), k.second.c_str());
            changes++;
        }
    printf("agreement: %u of %zu files (%u skipped)\n", agree, files.size(), skipped);

    if (!write_path.empty()) {
        FILE *f = fopen(write_path.c_str(), "w");
        if (!f) {
            fprintf(stderr, "corpus: cannot write %s\n", write_path.c_str());
            return 2;
        }
        fprintf(f, "# Known differences of the GLSL ES front end from the corpus's expected results:\n"
                   "# one file a line, with the reason. Written by cmpbetool corpus --write-known.\n");
        for (const auto &d : differences)
            fprintf(f, "%s %s\n", d.first.c_str(),
                    known.count(d.first) ? known[d.first].c_str() : reason.empty() ? d.second.c_str() : reason.c_str());
        fclose(f);
    }
    return known_path.empty() || changes == 0 ? 0 : 1;
}

int run_pp(int argc, char **argv)
{
    uint32_t stage = 0;
    std::string path;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stage" && i + 1 < argc) {
            if (!(stage = stage_of_word(argv[++i]))) {
                fprintf(stderr, "pp: unknown stage %s\n", argv[i]);
                return 2;
            }
        } else if (path.empty()) {
            path = arg;
        } else {
            fprintf(stderr, "pp: one file at a time\n");
            return 2;
        }
    }
    if (!stage)
        stage = stage_of_path(path);
    std::string source, out;
    if (path.empty() || !stage || !read_file(path, &source)) {
        fprintf(stderr, "pp: %s: %s\n", path.c_str(), !stage ? "unknown stage (use --stage)" : "cannot read");
        return 2;
    }
    const outcome o = preprocess(source, stage, &out);
    fputs(out.c_str(), stdout);
    fprintf(stderr, "%sstatus: %s\n", o.log.c_str(), status_name(o.result));
    return o.result == status_ok ? 0 : 1;
}

/* ---- IR text ---------------------------------------------------------------- */

void *ir_alloc(uint32_t size) { return malloc(size ? size : 1); }
void ir_free(void *p) { free(p); }

void ir_collect(cmpbep_irtext_parser *, const char *format, va_list args)
{
    vfprintf(stdout, format, args);
}

cmpbep_shader *ir_load(const std::string &bytes, bool report)
{
    return cmpbep_irtext_load_buffer_reporting(bytes.data(), (uint32_t)bytes.size(), ir_alloc, ir_free, nullptr,
                                               report ? ir_collect : nullptr, nullptr);
}

bool ir_print(cmpbep_shader *shader, uint32_t mode, std::string *out)
{
    uint32_t size = 0;
    void *text = cmpbep_irtext_print_shader(shader, &size, mode, ir_alloc, ir_free);
    if (!text)
        return false;
    out->assign(static_cast<const char *>(text), size);
    free(text);
    return true;
}

/* The print of a load of `bytes` in `mode`, or false. */
bool ir_reprint(const std::string &bytes, uint32_t mode, std::string *out)
{
    cmpbep_shader *shader = ir_load(bytes, false);
    const bool ok = shader && ir_print(shader, mode, out);
    cmpbep_shader_destroy(shader);
    return ok;
}

/* The first line of the shader's log, or empty. */
std::string ir_compile_first_message(cmpbep_log *log)
{
    std::string text(cmpbep_log_get_length(log) + 1, '\0');
    text.resize(cmpbep_log_copy_text(log, &text[0], text.size()));
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

/* LLVM's verifier on the module; its first complaint, or empty. */
std::string ir_compile_verify(llvm::Module &module)
{
    std::string problems;
    llvm::raw_string_ostream out(problems);
    if (!llvm::verifyModule(module, &out))
        return std::string();
    out.flush();
    return "the LLVM module does not verify: " + problems.substr(0, problems.find('\n'));
}

int run_ir_compile(int argc, char **argv)
{
    bool direct = false, print_llvm = false;
    uint32_t hw_rev = 0;
    std::string stop_after, path;
    bool unknown = false;
    for (int i = 0; i < argc && !unknown; ++i) {
        const std::string arg = argv[i];
        if (arg == "--direct")
            direct = true;
        else if (arg == "--print-llvm")
            print_llvm = true;
        else if (arg == "--hw" && i + 1 < argc)
            hw_rev = (uint32_t)strtoul(argv[++i], nullptr, 0);
        else if (arg == "--stop-after" && i + 1 < argc)
            stop_after = argv[++i];
        else if (path.empty() && arg.compare(0, 2, "--") != 0)
            path = arg;
        else
            unknown = true;
    }
    if (unknown || path.empty() || (!stop_after.empty() && stop_after != "lir2llvm" && stop_after != "ir-stage")) {
        fprintf(stderr, "usage: cmpbetool ir compile FILE [--direct] [--hw REV] [--stop-after lir2llvm|ir-stage] "
                        "[--print-llvm]\n");
        return 2;
    }
    std::string bytes;
    if (!read_file(path, &bytes)) {
        fprintf(stderr, "%s: cannot read\n", path.c_str());
        return 2;
    }
    cmpbep_shader *shader = ir_load(bytes, true);
    if (!shader) {
        printf("%s: refused\n", path.c_str());
        return 1;
    }
    cmpbep_log log{};
    if (!cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0)) {
        cmpbep_shader_destroy(shader);
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    shader->log = &log;
    if (hw_rev)
        cmpbep_shader_options_set_hw_rev(cmpbep_shader_get_options(shader), hw_rev);

    std::string message;
    uint64_t compiled = 0;
    bool reached = false; /* the back end produced its output */
    cmpbep_bitstream output{};
    if (!cmpbep_bitstream_init(&output, shader->arena)) {
        message = "out of memory";
    } else if (!direct && stop_after.empty()) {
        cmpbep_module_compile_request request{};
        request.output = &output;
        request.mode = CMPBEP_COMPILE_FULL;
        cmpbep_module_output *result = cmpbep_compile_module(shader, &request);
        if (!result || result->status != 0)
            message = result ? ir_compile_first_message(&log) : std::string("out of memory");
        else
            reached = true;
        cmpbep_module_output_free(result);
    } else {
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        auto module = [&] { return static_cast<llvm::Module *>(shader->llvm_module); };
        if (!cmpbep_run_lir2llvm(&ctx) || !module())
            message = ir_compile_first_message(&log);
        else if (stop_after == "lir2llvm")
            message = ir_compile_verify(*module());
        else if (stop_after == "ir-stage" && !cmpbep_backend_run_ir_stage(shader, message))
            message = message.substr(0, message.find('\n'));
        else if (stop_after == "ir-stage")
            message = ir_compile_verify(*module());
        else if (!cmpbep_backend_compile(shader->arena, &ctx, nullptr, shader->desc, shader->module, &output,
                                         cmpbep_shader_get_options(shader)))
            message = ir_compile_first_message(&log);
        else
            reached = true;
    }
    if (reached)
        compiled = cmpbep_bitstream_byte_length(&output);
    if (message.empty() && !reached && stop_after.empty())
        message = "the compile failed without a message";
    if (print_llvm && shader->llvm_module) {
        llvm::raw_fd_ostream out(fileno(stdout), false);
        static_cast<llvm::Module *>(shader->llvm_module)->print(out, nullptr);
    }
    if (!message.empty())
        printf("%s: %s\n", path.c_str(), message.c_str());
    else if (reached)
        printf("%s: compiled, %llu bytes\n", path.c_str(), (unsigned long long)compiled);
    else
        printf("%s: verified\n", path.c_str());
    cmpbep_shader_destroy(shader);
    return message.empty() ? 0 : 1;
}

/* `ir eval FILE [--function NAME] [--budget N]`: runs the function (the
 * module's first without --function) on the evaluator without callbacks
 * and prints each result's lanes in hex and whether the run finished. */
int run_ir_eval(int argc, char **argv)
{
    const char *path = nullptr, *name = nullptr;
    uint32_t budget = 128;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--function" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--budget" && i + 1 < argc) {
            char *end = nullptr;
            const unsigned long long value = strtoull(argv[++i], &end, 0);
            if (!*argv[i] || *end || value > 0xffffffffull) {
                fprintf(stderr, "ir eval: bad budget %s\n", argv[i]);
                return 2;
            }
            budget = (uint32_t)value;
        } else if (!path) {
            path = argv[i];
        } else {
            fprintf(stderr, "usage: cmpbetool ir eval FILE [--function NAME] [--budget N]\n");
            return 2;
        }
    }
    std::string bytes;
    if (!path || !read_file(path, &bytes)) {
        fprintf(stderr, "%s: cannot read\n", path ? path : "ir eval");
        return 2;
    }
    cmpbep_shader *shader = ir_load(bytes, true);
    if (!shader) {
        fprintf(stderr, "%s: refused\n", path);
        return 1;
    }
    cmpbep_function *function = nullptr;
    for (cmpbep_function_cell *c = shader->module->functions; c && !function; c = c->next)
        if (!name || (c->function->name && strcmp(c->function->name, name) == 0))
            function = c->function;
    if (!function) {
        fprintf(stderr, "%s: no function %s\n", path, name ? name : "");
        cmpbep_shader_destroy(shader);
        return 1;
    }
    cmpbep_node *results[CMPBEP_EVAL_VIEWS] = {};
    uint32_t not_finished = 1;
    const int ok = cmpbep_eval_function(shader, shader->arena, function, CMPBEP_EVAL_VIEWS, results, budget,
                                        &not_finished, nullptr, nullptr, nullptr, nullptr);
    for (uint32_t i = 0; ok && !not_finished && i < CMPBEP_EVAL_VIEWS && results[i]; ++i) {
        const cmpbep_node *r = results[i];
        const uint32_t code = cmpbep_type_element_size_code(r->type);
        const uint32_t width = cmpbep_size_code_bytes(code);
        printf("result %u:", i);
        for (uint32_t lane = 0; lane < cmpbep_type_vector_size(r->type); ++lane)
            printf(" 0x%0*llx", (int)(2 * width), (unsigned long long)cmpbep_node_const_lane_bits(r, lane));
        printf("\n");
    }
    printf("finished: %s\n", !ok ? "no (out of memory)" : not_finished ? "no" : "yes");
    cmpbep_shader_destroy(shader);
    return ok ? 0 : 1;
}

/* `ir run PASS[,PASS...] FILE`: loads IR text, runs the named passes in
 * order with every rule of the verifier after each, and prints the IR. */
int run_ir_run(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: cmpbetool ir run PASS[,PASS...] FILE\n");
        return 2;
    }
    std::vector<const cmpbe_pass_desc *> passes;
    for (const char *at = argv[0];;) {
        const char *comma = strchr(at, ',');
        const std::string name = comma ? std::string(at, (size_t)(comma - at)) : std::string(at);
        const cmpbe_pass_desc *pass = cmpbep_pass_find(name.c_str());
        if (!pass) {
            fprintf(stderr, "ir run: no pass %s\n", name.c_str());
            return 2;
        }
        passes.push_back(pass);
        if (!comma)
            break;
        at = comma + 1;
    }
    std::string bytes;
    if (!read_file(argv[1], &bytes)) {
        fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 2;
    }
    cmpbep_shader *shader = ir_load(bytes, true);
    if (!shader) {
        fprintf(stderr, "%s: refused\n", argv[1]);
        return 1;
    }
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    int status = 0;
    for (const cmpbe_pass_desc *pass : passes) {
        if (!cmpbep_pass_run(&ctx, pass)) {
            std::string message = ir_compile_first_message(shader->log);
            fprintf(stderr, "%s: pass %s failed%s%s\n", argv[1], pass->name, message.empty() ? "" : ": ",
                    message.c_str());
            status = 1;
            break;
        }
        for (cmpbep_function_cell *c = ctx.module->functions; c && !status; c = c->next) {
            char rule[256];
            if (!cmpbep_ir_verify_function_rules(c->function, CMPBEP_VERIFY_ALL, rule, sizeof(rule))) {
                fprintf(stderr, "%s: IR broken after %s in function %s: %s\n", argv[1], pass->name,
                        c->function->name, rule);
                status = 1;
            }
        }
        if (status)
            break;
    }
    std::string text;
    if (!status && !ir_print(shader, CMPBEP_IRTEXT_MODE_TEXT, &text)) {
        fprintf(stderr, "%s: cannot print\n", argv[1]);
        status = 1;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    cmpbep_shader_destroy(shader);
    return status;
}

int run_ir(int argc, char **argv)
{
    if (argc >= 1 && std::string(argv[0]) == "run")
        return run_ir_run(argc - 1, argv + 1);
    if (argc >= 1 && std::string(argv[0]) == "compile")
        return run_ir_compile(argc - 1, argv + 1);
    if (argc >= 1 && std::string(argv[0]) == "eval")
        return run_ir_eval(argc - 1, argv + 1);
    if (argc < 2) {
        fprintf(stderr, "usage: cmpbetool ir check [--strict]|print|roundtrip|binary|text FILE...\n"
                        "       cmpbetool ir compile FILE [--direct] [--hw REV] [--stop-after lir2llvm|ir-stage] "
                        "[--print-llvm]\n"
                        "       cmpbetool ir eval FILE [--function NAME] [--budget N]\n"
                        "       cmpbetool ir run PASS[,PASS...] FILE\n");
        return 2;
    }
    const std::string command = argv[0];
    int first = 1;
    const bool strict = command == "check" && std::string(argv[1]) == "--strict";
    if (strict)
        ++first;
    int status = 0;
    for (int i = first; i < argc; ++i) {
        std::string bytes;
        if (!read_file(argv[i], &bytes)) {
            fprintf(stderr, "%s: cannot read\n", argv[i]);
            status = 1;
            continue;
        }
        if (command == "check") {
            cmpbep_shader *shader = ir_load(bytes, true);
            bool sound = shader != nullptr;
            for (cmpbep_function_cell *c = shader && strict ? shader->module->functions : nullptr; c && sound;
                 c = c->next) {
                char rule[256];
                sound = cmpbep_ir_verify_function_rules(c->function, CMPBEP_VERIFY_ALL, rule, sizeof(rule));
                if (!sound)
                    printf("Function %s refused: %s\n", c->function->name, rule);
            }
            printf("%s: %s\n", argv[i], sound ? "ok" : "refused");
            status |= sound ? 0 : 1;
            cmpbep_shader_destroy(shader);
        } else if (command == "print") {
            std::string text;
            if (!ir_reprint(bytes, CMPBEP_IRTEXT_MODE_TEXT, &text)) {
                fprintf(stderr, "%s: refused\n", argv[i]);
                status = 1;
                continue;
            }
            fwrite(text.data(), 1, text.size(), stdout);
        } else if (command == "roundtrip") {
            /* A print, once loaded and printed again, gives itself back in
             * both forms and across them. */
            std::string t1, t2, b1, b2, tb;
            const bool ok = ir_reprint(bytes, CMPBEP_IRTEXT_MODE_TEXT, &t1) &&
                            ir_reprint(t1, CMPBEP_IRTEXT_MODE_TEXT, &t2) &&
                            ir_reprint(t1, CMPBEP_IRTEXT_MODE_BINARY, &b1) &&
                            ir_reprint(b1, CMPBEP_IRTEXT_MODE_BINARY, &b2) &&
                            ir_reprint(b1, CMPBEP_IRTEXT_MODE_TEXT, &tb);
            const bool same = ok && t1 == t2 && b1 == b2 && tb == t1;
            printf("%s: %s\n", argv[i], !ok ? "refused" : same ? "stable" : "differs");
            status |= same ? 0 : 1;
        } else if (command == "binary" || command == "text") {
            std::string out;
            const bool binary = command == "binary";
            if (!ir_reprint(bytes, binary ? CMPBEP_IRTEXT_MODE_BINARY : CMPBEP_IRTEXT_MODE_TEXT, &out)) {
                fprintf(stderr, "%s: refused\n", argv[i]);
                status = 1;
                continue;
            }
            const std::string path = std::string(argv[i]) + (binary ? ".bin" : ".txt");
            FILE *f = fopen(path.c_str(), "wb");
            if (!f || fwrite(out.data(), 1, out.size(), f) != out.size()) {
                fprintf(stderr, "%s: cannot write\n", path.c_str());
                status = 1;
            }
            if (f)
                fclose(f);
        } else {
            fprintf(stderr, "unknown ir command %s\n", command.c_str());
            return 2;
        }
    }
    return status;
}

/* The translation through the SPIR-V front end's entry, its log, and the
 * verified IR. */
/* The SPIR-V early segment over a translated shader, every function
 * verified after each pass: the problems of the first pass that broke one,
 * or "". */
std::string run_spirv_early(cmpbep_shader *shader)
{
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    const uint32_t level = cmpbep_shader_get_options(shader)->optimization_level;
    for (const cmpbe_pipeline_entry *e = cmpbep_spirv_pipeline_early(); e->pass; ++e) {
        if (e->min_level > level)
            continue;
        if (e->condition && !e->condition(&ctx, e->pass)) {
            ++ctx.pass_counter;
            continue;
        }
        if (!cmpbep_pass_run(&ctx, e->pass))
            return std::string("pass ") + e->pass->name + " failed\n";
        std::string problems;
        for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
            char message[256];
            if (!cmpbep_ir_verify_function(c->function, message, sizeof(message)))
                problems += std::string("after ") + e->pass->name + ", " + c->function->name + ": " + message + "\n";
        }
        if (!problems.empty())
            return problems;
    }
    return "";
}

int translate_spirv(const char *path, const std::vector<uint32_t> &words, uint32_t stage, const char *entry,
                    const cmpbe_spirv_specialization *spec, const cmpbe_spirv_state *state, cmpbep_log &log,
                    bool early)
{
    cmpbep_shader_request request = {};
    request.alloc = tool_alloc;
    request.free = tool_free;
    request.stage_kind = stage;
    request.log = &log;
    cmpbep_shader *shader = cmpbep_spirv_new_shader(&request);
    if (!shader) {
        fprintf(stderr, "spirv: out of memory\n");
        return 2;
    }
    shader->spirv_state = state;
    bool ok = cmpbep_spirv_translate(shader, words.data(), (uint32_t)words.size(), entry, spec) == 0;
    std::string problems;
    for (cmpbep_function_cell *c = shader->module->functions; ok && c; c = c->next) {
        char message[256];
        if (!cmpbep_ir_verify_function(c->function, message, sizeof(message))) {
            problems += std::string(c->function->name) + ": " + message + "\n";
            ok = false;
        }
    }
    if (ok && early) {
        problems = run_spirv_early(shader);
        ok = problems.empty();
    }
    std::string text(cmpbep_log_get_length(&log), '\0');
    cmpbep_log_copy_text(&log, &text[0], text.size());
    printf("%s%s", text.c_str(), problems.c_str());
    std::string ir;
    if (ok && ir_print(shader, CMPBEP_IRTEXT_MODE_TEXT, &ir))
        printf("%s", ir.c_str());
    printf("%s: %s\n", path, ok ? "translated" : "refused");
    cmpbep_shader_destroy(shader);
    return ok ? 0 : 1;
}

int run_spirv(int argc, char **argv)
{
    static const struct {
        const char *word;
        uint32_t stage;
    } stages[] = { { "vert", 1 }, { "frag", 2 }, { "comp", 4 }, { "tesc", 5 }, { "tese", 6 }, { "geom", 7 } };
    const char *path = nullptr, *entry = "main", *context = nullptr;
    uint32_t stage = 4;
    bool translate = false, early = false;
    std::vector<cmpbe_spirv_spec_entry> spec_entries;
    std::vector<uint8_t> spec_data;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--translate") {
            translate = true;
        } else if (arg == "--early") {
            early = true;
        } else if (arg == "--spec" && i + 1 < argc) {
            const std::string item = argv[++i];
            const size_t eq = item.find('=');
            if (eq == std::string::npos) {
                fprintf(stderr, "spirv: --spec takes ID=VALUE, not %s\n", item.c_str());
                return 2;
            }
            const uint64_t value = strtoull(item.c_str() + eq + 1, nullptr, 0);
            const uint32_t bytes = value <= UINT32_MAX || (int64_t)value >= INT32_MIN ? 4 : 8;
            const uint32_t id = (uint32_t)strtoul(item.c_str(), nullptr, 0);
            spec_entries.push_back(cmpbe_spirv_spec_entry{id, (uint32_t)spec_data.size(), bytes});
            spec_data.resize(spec_data.size() + bytes);
            memcpy(&spec_data[spec_data.size() - bytes], &value, bytes);
        } else if (arg == "--stage" && i + 1 < argc) {
            const std::string word = argv[++i];
            stage = 0;
            for (const auto &s : stages)
                if (word == s.word)
                    stage = s.stage;
            if (!stage) {
                fprintf(stderr, "spirv: unknown stage %s\n", word.c_str());
                return 2;
            }
        } else if (arg == "--entry" && i + 1 < argc) {
            entry = argv[++i];
        } else if (arg == "--context" && i + 1 < argc) {
            context = argv[++i];
        } else {
            path = argv[i];
        }
    }
    std::string bytes;
    if (!path || !read_file(path, &bytes)) {
        fprintf(stderr, "usage: cmpbetool spirv FILE [--stage S] [--entry NAME] [--translate [--early] [--spec ID=VALUE ...] "
                        "[--context FILE.json]]\n");
        return 2;
    }
    std::string json;
    if (context && !read_file(context, &json)) {
        fprintf(stderr, "spirv: cannot read %s\n", context);
        return 2;
    }
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty())
        memcpy(words.data(), bytes.data(), words.size() * 4);
    if (!words.empty() && words[0] == __builtin_bswap32(CMPBE_SPIRV_MAGIC))
        cmpbe_spirv_swap_endianness(words.data(), words.size());
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, tool_alloc, free);
    cmpbep_pool pool;
    cmpbep_log log;
    if (!cmpbep_pool_init(&pool, 0, &allocator) || !cmpbep_log_init(&log, &pool, nullptr, nullptr, 0)) {
        fprintf(stderr, "spirv: out of memory\n");
        return 2;
    }
    if (translate) {
        cmpbe_spirv_specialization spec = {};
        spec.map_entry_count = (uint32_t)spec_entries.size();
        spec.map_entries = spec_entries.data();
        spec.data_size = spec_data.size();
        spec.data = spec_data.data();
        cmpbe_spirv_state state = {};
        if (context) {
            cmpbe_json_parser parser;
            cmpbep_json_parser_init(&parser, &pool, &log);
            int r = json.size() > INT32_MAX ? 3 : cmpbep_json_parse(&parser, json.data(), (int32_t)json.size());
            if (r == 0)
                r = cmpbep_json_read_spirv_state(&parser, &state);
            if (r != 0) {
                std::string text(cmpbep_log_get_length(&log), '\0');
                cmpbep_log_copy_text(&log, &text[0], text.size());
                printf("%s%s: the compile context is refused\n", text.c_str(), context);
                cmpbep_pool_free_all(&pool);
                return 1;
            }
        }
        const int status = translate_spirv(path, words, stage, entry, spec_entries.empty() ? nullptr : &spec,
                                           context ? &state : nullptr, log, early);
        cmpbep_pool_free_all(&pool);
        return status;
    }
    spirv_mock_translator t;
    t.recording = false;
    spirv_parser_init(&t, &pool, entry, &log, stage, 0);
    const bool ok = cmpbep_spirv_parse(&t, words.data(), (uint32_t)words.size());
    spirv_parser_destroy(&t);
    std::string text(cmpbep_log_get_length(&log), '\0');
    cmpbep_log_copy_text(&log, &text[0], text.size());
    printf("%s", text.c_str());
    printf("%s: %llu callbacks, %s\n", path, (unsigned long long)t.count, ok ? "ok" : "refused");
    cmpbep_pool_free_all(&pool);
    return ok ? 0 : 1;
}

/* ---- link ---- */

const char *const link_slot_words[LINK_SLOT_COUNT] = { "comp", "vert", "tesc", "tese", "geom", "frag" };

/* The slot a container's stage block names, or LINK_SLOT_NONE. */
void *link_tree_alloc(void *user, size_t size)
{
    void *p = calloc(1, size ? size : 1);
    if (p)
        static_cast<std::vector<void *> *>(user)->push_back(p);
    return p;
}

void link_tree_free(void *, void *) {}

void link_tree_error(cmpbe_chunk_stream *, int, const char *) {}

uint32_t link_slot_of_container(const std::string &bytes)
{
    std::vector<void *> blocks;
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, link_tree_alloc, link_tree_free, link_tree_error, bytes.data(),
                                 bytes.size());
    stream.user_data = &blocks;
    cmpbe_chunk_QCF2 *root = nullptr;
    uint32_t slot = LINK_SLOT_NONE;
    if (cmpbe_chunk_read_QCF2(&stream, &root) == 0 && root) {
        slot = root->ccom ? LINK_SLOT_COMPUTE
               : root->cver ? LINK_SLOT_VERTEX
               : root->ctsc ? LINK_SLOT_TESS_CONTROL
               : root->ctse ? LINK_SLOT_TESS_EVALUATION
               : root->cgeo ? LINK_SLOT_GEOMETRY
               : root->cfra ? LINK_SLOT_FRAGMENT
                            : LINK_SLOT_NONE;
    }
    for (void *p : blocks)
        free(p);
    return slot;
}

void link_dump_list(const char *title, const link_program_list &list, const link_location_map *map,
                    uint32_t table_kind)
{
    printf("%s: %u (%u active)\n", title, list.count, list.active_count);
    for (uint32_t i = 0; i < list.count; ++i) {
        const link_symbol *s = list.symbols[i];
        printf("  %s: kind %u, active 0x%02x, stored 0x%02x, map %d", s->name, s->kind, s->active_stages,
               s->allocated_stages, s->assigned_location);
        if (s->block_index >= 0)
            printf(", block %d", s->block_index);
        if (map && s->assigned_location >= 0) {
            printf(", locations");
            for (uint32_t k = 0; k < s->location_count && (uint64_t)s->assigned_location + k < map->count; ++k)
                printf(" %d", map->entries[s->assigned_location + k].location);
        }
        printf("\n");
    }
    if (!map)
        return;
    for (uint64_t e = 0; e < map->count; ++e) {
        const link_location_entry &entry = map->entries[e];
        printf("  entry %llu: location %d, stages 0x%02x", (unsigned long long)e, entry.location, entry.stage_mask);
        for (uint32_t st = 0; st < LINK_SLOT_COUNT; ++st) {
            if (!(entry.stage_mask & (1u << st)))
                continue;
            if (entry.entry_kind == LINK_ENTRY_UNIFORM) {
                const link_uniform_record *r = static_cast<const link_uniform_record *>(entry.stage_records[st]);
                printf(", %s: type %u size %u buffer %u offset %u%s%s", link_slot_words[st], r->type, r->size,
                       r->buffer, r->offset, r->padded ? " padded" : "", r->register_mapped ? " in registers" : "");
            } else if (entry.entry_kind == LINK_ENTRY_BLOCK) {
                printf(", %s: slot %d", link_slot_words[st], link_location_entry_block_slot(&entry, st));
            } else {
                printf(", %s: %lld", link_slot_words[st], (long long)link_location_entry_value(&entry, st));
            }
        }
        printf("\n");
    }
    (void)table_kind;
}

void link_dump_names(const char *title, const link_resource_table &table)
{
    printf("%s names (longest %llu):", title,
           (unsigned long long)link_symbols_max_name_length(table.symbols, table.symbol_count));
    char name[1100];
    for (uint32_t n = 0; n < table.entry_count; ++n) {
        uint32_t offset = 0;
        if (link_symbols_name_of_index(table.symbols, table.symbol_count, table.kind, n, name, sizeof(name),
                                       &offset))
            printf(" %s@%u", name, offset);
    }
    printf("\n");
}

void link_dump(const link_program *p)
{
    printf("stages 0x%02x, language %u, pairs %llu, views %u\n", p->stage_mask, p->language,
           (unsigned long long)p->pair_count, p->num_views);
    const link_location_record &loc = p->locations;
    link_dump_list("uniforms", p->uniforms, &loc.uniforms, LINK_TABLE_UNIFORMS);
    link_dump_list("uniform blocks", p->uniform_blocks, &loc.uniform_blocks, LINK_TABLE_UNIFORM_BLOCKS);
    link_dump_list("storage blocks", p->storage_blocks, &loc.storage_blocks, LINK_TABLE_STORAGE_BLOCKS);
    link_dump_list("samplers", p->samplers, &loc.samplers, LINK_TABLE_SAMPLERS);
    link_dump_list("images", p->images, &loc.images, LINK_TABLE_IMAGES);
    link_dump_list("atomic counters", p->atomic_counters, nullptr, LINK_TABLE_ATOMIC_COUNTERS);
    link_dump_list("inputs", p->inputs, &loc.inputs, LINK_TABLE_INPUTS);
    link_dump_list("outputs", p->outputs, &loc.outputs, LINK_TABLE_OUTPUTS);
    for (uint32_t i = 0; i < p->pair_count && i < LINK_PAIR_MAX; ++i) {
        const link_program_pair &pair = p->varyings[i];
        const std::string title = std::string("varyings ") + link_slot_words[pair.producer] + " to " +
                                  link_slot_words[pair.consumer];
        const link_program_list list = { pair.count, pair.active_count, pair.symbols };
        link_dump_list(title.c_str(), list, &loc.varyings[i], LINK_TABLE_VARYINGS);
    }
    static const char *const titles[LINK_SUMMARY_TABLES] = { "uniforms", "images", "samplers", "uniform blocks",
                                                             "storage blocks", "atomic counters", "inputs",
                                                             "outputs", "varyings" };
    for (uint32_t k = 0; k < LINK_SUMMARY_TABLES; ++k)
        if (p->summary->tables[k].entry_count)
            link_dump_names(titles[k], p->summary->tables[k]);
}

/* The binary cache of `cmpbetool link --cache DIR`: one file per key,
 * named by the key in hexadecimal. */
struct directory_cache {
    std::string directory;

    std::string path_of(const void *key, int32_t key_size) const
    {
        std::string path = directory + "/";
        static const char digits[] = "0123456789abcdef";
        for (int32_t i = 0; i < key_size; ++i) {
            const uint8_t b = static_cast<const uint8_t *>(key)[i];
            path += digits[b >> 4];
            path += digits[b & 15];
        }
        return path;
    }
    static void set(const void *key, int32_t key_size, const void *data, int32_t size, void *user)
    {
        const directory_cache *c = static_cast<const directory_cache *>(user);
        if (FILE *f = fopen(c->path_of(key, key_size).c_str(), "wb")) {
            fwrite(data, 1, (size_t)size, f);
            fclose(f);
        }
    }
    static int32_t get(const void *key, int32_t key_size, void *buffer, int32_t size, void *user)
    {
        const directory_cache *c = static_cast<const directory_cache *>(user);
        std::string data;
        if (!read_file(c->path_of(key, key_size), &data) || data.size() > INT32_MAX)
            return 0;
        if (!buffer)
            return (int32_t)data.size();
        const size_t n = std::min((size_t)size, data.size());
        memcpy(buffer, data.data(), n);
        return (int32_t)n;
    }
};

/* The linker's shader kind of a source path's extension, or UINT32_MAX. */
uint32_t link_kind_of_path(const std::string &path)
{
    static const struct {
        const char *extension;
        uint32_t kind;
    } kinds[] = {
        { ".vert", LINK_SHADER_VERTEX },       { ".frag", LINK_SHADER_FRAGMENT },
        { ".comp", LINK_SHADER_COMPUTE },      { ".tesc", LINK_SHADER_TESS_CONTROL },
        { ".tese", LINK_SHADER_TESS_EVALUATION }, { ".geom", LINK_SHADER_GEOMETRY },
    };
    const size_t dot = path.rfind('.');
    for (const auto &k : kinds)
        if (dot != std::string::npos && path.compare(dot, std::string::npos, k.extension) == 0)
            return k.kind;
    return UINT32_MAX;
}

/* The stage sections of a piglit shader test and its link expectation
 * (1 success, 0 error, -1 none): false for a section this tool cannot
 * link (a stage given twice, a generated pass-through shader). */
bool read_shader_test(const std::string &text, std::string sources[LINK_SLOT_COUNT], uint32_t kinds[LINK_SLOT_COUNT],
                      uint8_t *mask, int *expect)
{
    static const struct {
        const char *section;
        uint32_t kind;
    } sections[] = {
        { "[vertex shader]", LINK_SHADER_VERTEX },
        { "[fragment shader]", LINK_SHADER_FRAGMENT },
        { "[compute shader]", LINK_SHADER_COMPUTE },
        { "[tessellation control shader]", LINK_SHADER_TESS_CONTROL },
        { "[tessellation evaluation shader]", LINK_SHADER_TESS_EVALUATION },
        { "[geometry shader]", LINK_SHADER_GEOMETRY },
    };
    *mask = 0;
    *expect = -1;
    std::string *current = nullptr;
    bool in_test = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            current = nullptr;
            in_test = line.compare(0, 6, "[test]") == 0;
            bool known = in_test || line.compare(0, 9, "[require]") == 0;
            for (const auto &sec : sections) {
                if (line.compare(0, strlen(sec.section), sec.section) != 0)
                    continue;
                if (line.size() != strlen(sec.section))
                    return false; /* a pass-through or other generated shader */
                const uint32_t slot = link_shader_kind_slot(sec.kind);
                if (*mask & (1u << slot))
                    return false;
                *mask |= (uint8_t)(1u << slot);
                kinds[slot] = sec.kind;
                current = &sources[slot];
                known = true;
            }
            if (!known && line.compare(0, 7, "[vertex") == 0)
                return false;
            continue;
        }
        if (current)
            *current += line + "\n";
        else if (in_test && line.compare(0, 12, "link success") == 0)
            *expect = 1;
        else if (in_test && line.compare(0, 10, "link error") == 0)
            *expect = 0;
    }
    return *mask != 0;
}

/*   cmpbetool link --containers FILE... [--internal] [--cache DIR] [--dump]
 *   cmpbetool link SOURCE... [--internal] [--cache DIR] [--dump]
 *       link QCF2 containers (one per stage, the stage taken from each
 *       container), or GLSL ES sources (the stage from the extension, each
 *       compiled as glCompileShader does and the program's code made at
 *       link time), through the program link entry with the GLES limits
 *       (with --internal as the driver's own programs link, unchecked);
 *       --cache keeps compiles and programs in DIR, one file per key.
 *       Prints "cache hit" when the program came from the cache, then
 *       "linked" or the link log, and with --dump the program's lists,
 *       location maps with their per-stage records, and resource names.
 *   cmpbetool link T.shader_test [...]
 *       links a piglit shader test's stage sections and checks its
 *       "link success" or "link error" expectation. */
int run_link(int argc, char **argv)
{
    std::vector<std::string> paths;
    bool dump = false, containers = false, internal = false;
    directory_cache cache_dir;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dump")
            dump = true;
        else if (arg == "--internal")
            internal = true;
        else if (arg == "--containers")
            containers = true;
        else if (arg == "--cache" && i + 1 < argc)
            cache_dir.directory = argv[++i];
        else
            paths.push_back(arg);
    }
    if (paths.empty()) {
        fprintf(stderr, "usage: cmpbetool link [--containers] FILE... [--internal] [--cache DIR] [--dump]\n");
        return 2;
    }
    std::string bytes[LINK_SLOT_COUNT];
    uint32_t kinds[LINK_SLOT_COUNT] = {};
    uint8_t mask = 0;
    int expect = -1;
    const bool shader_test = paths.size() == 1 && paths[0].size() > 12 &&
                             paths[0].compare(paths[0].size() - 12, 12, ".shader_test") == 0;
    if (shader_test) {
        std::string text;
        if (!read_file(paths[0], &text) || !read_shader_test(text, bytes, kinds, &mask, &expect)) {
            fprintf(stderr, "link: %s has no stage sections this tool links\n", paths[0].c_str());
            return 2;
        }
        paths.clear();
    }
    for (const std::string &path : paths) {
        std::string data;
        if (!read_file(path, &data)) {
            fprintf(stderr, "link: cannot read %s\n", path.c_str());
            return 2;
        }
        const uint32_t kind = containers ? UINT32_MAX : link_kind_of_path(path);
        const uint32_t slot = containers ? link_slot_of_container(data)
                              : kind == UINT32_MAX ? LINK_SLOT_NONE
                                                   : link_shader_kind_slot(kind);
        if (slot >= LINK_SLOT_COUNT || (mask & (1u << slot))) {
            fprintf(stderr, "link: %s is no %s of a free stage\n", path.c_str(), containers ? "container" : "shader");
            return 2;
        }
        mask |= (uint8_t)(1u << slot);
        bytes[slot] = data;
        kinds[slot] = kind;
    }
    if (containers) /* the container's own stage names the kind */
        for (uint32_t kind = LINK_SHADER_VERTEX; kind <= LINK_SHADER_GEOMETRY; ++kind)
            if (mask & (1u << link_shader_kind_slot(kind)))
                kinds[link_shader_kind_slot(kind)] = kind;
    base_platform_set_ops(zuno_sim_ops());
    cctx_context *ctx = cctx_create_default();
    link_program_input *input = ctx ? link_program_input_create(ctx) : nullptr;
    if (!input) {
        fprintf(stderr, "link: no context\n");
        cctx_release(ctx);
        return 2;
    }
    const link_cache_callbacks callbacks = { directory_cache::set, directory_cache::get, &cache_dir };
    const link_cache_callbacks *cache = cache_dir.directory.empty() ? nullptr : &callbacks;
    static const link_limits gles_limits = { {
#define GLES_LINK_LIMIT(word, value) value,
#include "gles/src/zuno_gles_link_limits.def"
#undef GLES_LINK_LIMIT
    } };
    int result = 1;
    bool compiled_all = true;
    for (uint32_t slot = 0; slot < LINK_SLOT_COUNT && result == 1; ++slot) {
        if (!(mask & (1u << slot)))
            continue;
        /* Sources compile as GLES shaders do: deferred, code at link time. */
        link_shader *shader = link_shader_create(ctx, kinds[slot], containers ? 0 : 1, 1);
        if (!shader) {
            result = 2;
            break;
        }
        link_shader_set_option(shader, internal);
        if (containers) {
            link_shader_set_binary(shader, &bytes[slot][0], bytes[slot].size(), 0, 0);
        } else {
            const char *text = bytes[slot].c_str();
            if (link_shader_set_source(shader, ctx, 1, &text, nullptr) != 0 ||
                link_shader_compile(ctx, shader, cache) != 0) {
                result = 2;
            } else if (link_shader_get_compile_status(shader) != 1) {
                uint64_t n = 0;
                const char *log = link_shader_get_info_log(shader, &n);
                printf("compile failed\n%.*s", (int)n, log ? log : "");
                compiled_all = false;
                result = 3;
            }
        }
        link_program_input_attach_shader(input, shader);
        link_shader_release(shader);
    }
    if (result == 1) {
        link_program_input_set_option(input, internal);
        if (!internal)
            link_program_input_set_limits(input, &gles_limits);
        link_program *program = nullptr;
        const int status = link_program_link(ctx, input, &program, cache);
        if (input->cache_hit)
            printf("cache hit\n");
        if (status == 0 && program) {
            printf("linked\n");
            if (dump)
                link_dump(program);
            result = 0;
        } else {
            size_t n = 0;
            const char *text = link_program_input_get_log(input, &n);
            printf("status %d\n%.*s", status, (int)n, text ? text : "");
        }
        link_program_release(program);
    } else if (result == 2) {
        printf("status 2\n");
        result = 1;
    } else {
        result = 1;
    }
    /* A shader test says whether it links; a shader that does not compile
     * meets neither expectation. */
    if (expect >= 0) {
        const bool met = compiled_all && (expect == 1) == (result == 0);
        printf("expected link %s: %s\n", expect ? "success" : "error", met ? "as expected" : "NOT as expected");
        result = met ? 0 : 1;
    }
    link_program_input_destroy(input);
    cctx_release(ctx);
    base_platform_set_ops(nullptr);
    return result;
}

} // namespace

/* Prints the shader `build` makes (given a log) as IR after the early
 * segment, then the size of what the whole compile (`generate`) gives. */
/* Why the whole compile of a generated shader failed: its log. */
void print_full_compile_log(cmpbep_shader *(*build)(const void *, uint32_t, cmpbep_log *), const void *input,
                            uint32_t hw)
{
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, ir_alloc, ir_free);
    cmpbep_pool pool;
    cmpbep_log log;
    cmpbep_bitstream stream;
    if (!cmpbep_pool_init(&pool, 0, &allocator))
        return;
    if (cmpbep_log_init(&log, &pool, nullptr, nullptr, 0) && cmpbep_bitstream_init(&stream, &pool)) {
        if (cmpbep_shader *shader = build(input, hw, &log)) {
            cmpbep_module_compile_request request{};
            request.output = &stream;
            request.mode = CMPBEP_COMPILE_FULL;
            cmpbep_module_output_free(cmpbep_compile_module(shader, &request));
            cmpbep_shader_destroy(shader);
        }
        std::string text(cmpbep_log_get_length(&log) + 1, '\0');
        text.resize(cmpbep_log_copy_text(&log, text.data(), text.size()));
        fputs(text.c_str(), stderr);
    }
    cmpbep_pool_free_all(&pool);
}

int print_generated(const char *what, cmpbep_shader *(*build)(const void *, uint32_t, cmpbep_log *),
                    void *(*generate)(const void *, uint32_t *, uint32_t), const void *input, uint32_t hw)
{
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, ir_alloc, ir_free);
    cmpbep_pool pool;
    cmpbep_log log;
    if (!cmpbep_pool_init(&pool, 0, &allocator) || !cmpbep_log_init(&log, &pool, nullptr, nullptr, 0))
        return 1;
    cmpbep_shader *shader = build(input, hw, &log);
    bool printed = false;
    std::string text;
    if (shader) {
        cmpbep_module_compile_request request{};
        request.mode = CMPBEP_COMPILE_EARLY_ONLY;
        cmpbep_module_output *out = cmpbep_compile_module(shader, &request);
        printed = out && out->status == 0 && ir_print(shader, CMPBEP_IRTEXT_MODE_TEXT, &text);
        cmpbep_module_output_free(out);
        cmpbep_shader_destroy(shader);
    }
    cmpbep_pool_free_all(&pool);
    if (!printed) {
        fprintf(stderr, shader ? "%s: the early segment failed\n" : "%s: no shader for this state (refused)\n", what);
        return 1;
    }
    fputs(text.c_str(), stdout);
    uint32_t size = 0;
    void *binary = generate(input, &size, hw);
    printf(binary ? "binary: %u bytes\n" : "binary: none (the back end did not compile it)\n", size);
    free(binary);
    if (!binary)
        print_full_compile_log(build, input, hw);
    return 0;
}

cmpbep_shader *build_ff(const void *key, uint32_t hw, cmpbep_log *log)
{
    return cmpbep_ff_build_shader(static_cast<const cmpbe_shadergen_fragment_state *>(key), hw, ir_alloc, ir_free,
                                  log);
}

cmpbep_shader *build_blend(const void *state, uint32_t hw, cmpbep_log *log)
{
    return cmpbep_blend_build_shader(static_cast<const blend_shader_state *>(state), hw, ir_alloc, ir_free, log);
}

void *generate_ff_words(const void *key, uint32_t *size, uint32_t hw)
{
    return cmpbe_fixed_function_shader_generate(static_cast<const cmpbe_shadergen_fragment_state *>(key), size, hw,
                                                ir_alloc, ir_free);
}

void *generate_blend_words(const void *state, uint32_t *size, uint32_t hw)
{
    return cmpbe_blend_shader_generate(static_cast<const blend_shader_state *>(state), size, hw, ir_alloc, ir_free);
}

/* `ff-fragment KEY... [--hw REV]`: up to 18 key words (F0, F1, then each
 * unit's W0 and W1; missing words are 0). */
int run_ff_fragment(int argc, char **argv)
{
    cmpbe_shadergen_fragment_state key{};
    uint32_t hw = 0, words = 0;
    bool bad = argc == 0;
    for (int i = 0; i < argc && !bad; ++i) {
        char *end = nullptr;
        if (!strcmp(argv[i], "--hw") && i + 1 < argc) {
            hw = (uint32_t)strtoul(argv[++i], nullptr, 0);
        } else if (words < CMPBE_SHADERGEN_FRAGMENT_WORDS) {
            key.words[words++] = (uint32_t)strtoul(argv[i], &end, 0);
            bad = !end || *end;
        } else {
            bad = true;
        }
    }
    if (bad) {
        fprintf(stderr, "usage: cmpbetool ff-fragment F0 F1 [W0 W1]... [--hw REV]\n");
        return 2;
    }
    return print_generated("ff-fragment", build_ff, generate_ff_words, &key, hw);
}

/* `blend BITS0 BITS1 BITS2 BITS3 [--colour R,G,B,A] [--target N] [--hw REV]`:
 * the blend shader of the state as IR after the early segment, then what
 * the whole compile gives. */
int run_blend(int argc, char **argv)
{
    blend_shader_state state{};
    uint32_t hw = 0;
    int words = 0;
    for (int i = 0; i < argc; ++i) {
        char *end = nullptr;
        if (!strcmp(argv[i], "--colour") && i + 1 < argc) {
            if (sscanf(argv[++i], "%f,%f,%f,%f", &state.blend_color[0], &state.blend_color[1], &state.blend_color[2],
                       &state.blend_color[3]) != 4)
                words = -1;
        } else if (!strcmp(argv[i], "--target") && i + 1 < argc) {
            state.target_index = (uint16_t)strtoul(argv[++i], nullptr, 0);
        } else if (!strcmp(argv[i], "--hw") && i + 1 < argc) {
            hw = (uint32_t)strtoul(argv[++i], nullptr, 0);
        } else if (words >= 0 && words < 4) {
            state.bits[words++] = (uint32_t)strtoul(argv[i], &end, 0);
            if (!end || *end)
                words = -1;
        } else {
            words = -1;
        }
    }
    if (words != 4) {
        fprintf(stderr, "usage: cmpbetool blend BITS0 BITS1 BITS2 BITS3 [--colour R,G,B,A] [--target N] [--hw REV]\n");
        return 2;
    }
    return print_generated("blend", build_blend, generate_blend_words, &state, hw);
}

/* `ff-vertex W0 W1`: the prebuilt pieces the vertex key selects, in
 * stitching order, with the attributes and registers they need. */
int run_ff_vertex(int argc, char **argv)
{
    cmpbe_shadergen_vertex_state key{};
    bool bad = argc != 2;
    for (int i = 0; i < argc && !bad; ++i) {
        char *end = nullptr;
        key.words[i] = (uint32_t)strtoul(argv[i], &end, 0);
        bad = !end || *end;
    }
    if (bad) {
        fprintf(stderr, "usage: cmpbetool ff-vertex W0 W1\n");
        return 2;
    }
    cmpbep_ff_vertex_selection selection;
    if (!cmpbep_ff_vertex_select(&key, &selection)) {
        fprintf(stderr, "ff-vertex: the key selects a missing piece\n");
        return 1;
    }
    static const char *const rows[5] = { "transform", "lighting", "point size", "fog", "clip plane" };
    for (uint32_t i = 0; i < selection.count; ++i) {
        const cmpbep_ff_piece_info &piece = selection.pieces[i];
        if (piece.row < 5)
            printf("piece %u: %s, column %u\n", i, rows[piece.row], piece.column);
        else
            printf("piece %u: texture unit row %u, column %u\n", i, piece.row, piece.column);
    }
    printf("attributes: 0x%x\nregisters: %u\n", selection.attribute_mask, selection.registers);
    printf("binary: none (the vertex pieces are not compiled yet)\n");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "essl") == 0)
        return run_essl(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "corpus") == 0)
        return run_corpus(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "pp") == 0)
        return run_pp(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "ir") == 0)
        return run_ir(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "compile") == 0)
        return run_compile(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "clauses") == 0)
        return run_clauses(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "spirv") == 0)
        return run_spirv(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "link") == 0)
        return run_link(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "blend") == 0)
        return run_blend(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "ff-fragment") == 0)
        return run_ff_fragment(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "ff-vertex") == 0)
        return run_ff_vertex(argc - 2, argv + 2);
    fprintf(stderr, "usage: cmpbetool essl [--stage S] [--stop-after preprocess|parse|check] FILE...\n"
                    "       cmpbetool pp [--stage S] FILE\n"
                    "       cmpbetool corpus [--root DIR] [--known TABLE] [--write-known TABLE [--reason TEXT]] "
                    "[--compile N [--shard I/N]] [--skip FILE]... PATH...\n"
                    "       cmpbetool compile [--flags N] [--stage S] [--hw REV] [--plain] [--variant W]... "
                    "[--option ID=V]... [-o OUT] FILE...\n"
                    "       cmpbetool clauses [--option ID=V]... [--twice] FILE...\n"
                    "       cmpbetool ir check [--strict]|print|roundtrip|binary|text FILE...\n"
                    "       cmpbetool spirv FILE [--stage S] [--entry NAME]\n"
                    "       cmpbetool link [--containers] FILE... [--internal] [--cache DIR] [--dump]\n"
                    "       cmpbetool blend BITS0 BITS1 BITS2 BITS3 [--colour R,G,B,A] [--target N] [--hw REV]\n"
                    "       cmpbetool ff-fragment F0 F1 [W0 W1]... [--hw REV]\n"
                    "       cmpbetool ff-vertex W0 W1\n");
    return 2;
}
