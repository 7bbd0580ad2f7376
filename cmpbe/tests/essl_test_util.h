/* A GLSL ES front end over test sources: log, language context, lexer and
 * preprocessor on the test arena, and the token list as readable rows. */
#ifndef ZUNO_CMPBE_ESSL_TEST_UTIL_H
#define ZUNO_CMPBE_ESSL_TEST_UTIL_H

#include <pthread.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe_test_util.h"

/* Shader stages by their short names. */
enum : uint32_t {
    VERT = CMPBEP_STAGE_VERTEX,
    FRAG = CMPBEP_STAGE_FRAGMENT,
    COMP = CMPBEP_STAGE_COMPUTE,
    TESC = CMPBEP_STAGE_TESS_CONTROL,
    TESE = CMPBEP_STAGE_TESS_EVAL,
    GEOM = CMPBEP_STAGE_GEOMETRY,
};

/* One parser token as "kind:text@line" (line mapped by the log). */
struct essl_tok {
    uint32_t kind;
    std::string text;
    uint32_t line;
    bool operator==(const essl_tok &o) const { return kind == o.kind && text == o.text && line == o.line; }
};

inline std::ostream &operator<<(std::ostream &os, const essl_tok &t)
{
    return os << cmpbep_essl_token_name(t.kind) << "(" << t.kind << "):'" << t.text << "'@" << t.line;
}

class essl_test : public arena_test {
protected:
    std::string source; /* the concatenation, kept alive for the lexer */
    std::vector<int32_t> lengths;
    cmpbep_log log;
    cmpbep_essl_lang_context language = {};
    cmpbep_essl_lexer lexer;
    cmpbep_essl_pp pp;

    /* Log and lexer over the strings; 1 when both came up. */
    int start_lexer(const std::vector<std::string> &strings)
    {
        source.clear();
        lengths.clear();
        for (const std::string &s : strings) {
            source += s;
            lengths.push_back((int32_t)s.size());
        }
        if (!cmpbep_log_init(&log, &pool, source.data(), lengths.data(), (uint32_t)lengths.size()))
            return 0;
        return cmpbep_essl_lexer_init(&lexer, &pool, &pool, &log, &language, source.data(), lengths.data(),
                                      (uint32_t)lengths.size());
    }
    int start(const std::vector<std::string> &strings, const char *preamble = nullptr)
    {
        return start_lexer(strings) &&
               cmpbep_essl_pp_init(&pp, &pool, &pool, &log, &lexer, &language, preamble,
                                   preamble ? (uint32_t)strlen(preamble) : 0);
    }
    /* Preprocesses the strings; the parser's tokens without the final end
     * of file (checked to be there, once). */
    std::vector<essl_tok> run(const std::vector<std::string> &strings, const char *preamble = nullptr)
    {
        std::vector<essl_tok> out;
        EXPECT_EQ(start(strings, preamble), 1);
        EXPECT_EQ(cmpbep_essl_pp_run(&pp), 1);
        return tokens();
    }
    std::vector<essl_tok> tokens()
    {
        std::vector<essl_tok> out;
        int eof = 0;
        for (const cmpbep_essl_token *t = pp.output; t; t = t->next) {
            if (t->kind == CMPBEP_ESSL_TOK_EOF) {
                eof++;
                EXPECT_EQ(t->next, nullptr) << "end of file is the last token";
                continue;
            }
            uint32_t string, line;
            cmpbep_log_map_position(&log, t->offset, &string, &line);
            out.push_back({t->kind, std::string(t->value.text, t->value.length), line});
        }
        EXPECT_EQ(eof, 1);
        return out;
    }
    std::string log_text()
    {
        std::string s(cmpbep_log_get_length(&log), '\0');
        uint64_t n = cmpbep_log_copy_text(&log, s.data(), s.size());
        s.resize(n);
        return s;
    }
};

/* What a shell command prints on its standard output (peer programs). */
inline std::string essl_read_command(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

/* Runs `fn` on a thread with a stack of `bytes`, as small as an
 * application's compile thread may have, so that recursion input can
 * drive shows as a crash instead of passing on the main thread's stack. */
template <class F> void essl_run_on_stack(size_t bytes, F fn)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attr, [](void *f) -> void * { (*static_cast<F *>(f))(); return nullptr; }, &fn);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

/* The front end's context over test sources, for the phases after the
 * token stream: the stage descriptor with default options, the log, and
 * the context whose private arena the fixture releases. */
class essl_front_test : public arena_test {
protected:
    cmpbe_options options;
    cmpbep_shader_desc *stage = nullptr;
    cmpbep_log log;
    cmpbep_essl_context *ctx = nullptr;

    void TearDown() override
    {
        if (ctx)
            cmpbep_essl_context_release(ctx);
        arena_test::TearDown();
    }
    /* A context for a stage over the sources (a fresh one each call). */
    cmpbep_essl_context *make(uint32_t stage_kind, const std::vector<std::string> &sources = {""})
    {
        if (ctx)
            cmpbep_essl_context_release(ctx);
        cmpbe_options_init(&options);
        stage = cmpbep_shader_desc_new(&pool, stage_kind, &options);
        std::vector<const char *> strings;
        std::vector<int32_t> lengths;
        for (const std::string &s : sources) {
            strings.push_back(s.data());
            lengths.push_back((int32_t)s.size());
        }
        ctx = stage ? cmpbep_essl_context_new(&pool, stage, &log, strings.data(), lengths.data(),
                                              (uint32_t)strings.size(), nullptr, 0)
                    : nullptr;
        return ctx;
    }
    /* Compiles the sources with memory failing after 0, 1, 2, ... blocks
     * (at most `limit`) until a compile completes; `check` sees each
     * program and whether that compile completed. 1 when one completed;
     * every attempt must give its blocks back. */
    template <typename F>
    int compile_failing_at_every_step(uint32_t stage_kind, const std::vector<std::string> &sources, int limit,
                                      F check)
    {
        for (int blocks = 0; blocks < limit; ++blocks) {
            cmpbep_pool_free_all(&pool);
            cmpbep_allocator_init(&allocator, test_alloc, test_free);
            if (!cmpbep_pool_init(&pool, 0, &allocator))
                return 0;
            fail_after(blocks);
            ctx = nullptr;
            make(stage_kind, sources);
            int completed = 0;
            if (ctx) {
                cmpbep_essl_program *p = cmpbep_essl_compile(ctx);
                completed = !allocator.out_of_memory;
                check(p, completed);
                cmpbep_essl_context_release(ctx);
                ctx = nullptr;
            } else {
                EXPECT_EQ(allocator.out_of_memory, 1u) << blocks;
            }
            fail_after(-1);
            if (completed)
                return 1;
        }
        return 0;
    }
    /* Parses and checks a whole shader; the log holds what it reported and
     * `checked` whether the phases passed. */
    int checked = 0;
    void check(const std::string &source, uint32_t stage_kind = FRAG)
    {
        checked = 0;
        ASSERT_TRUE(make(stage_kind, {source}));
        cmpbep_essl_program *program;
        checked = cmpbep_essl_run_phases(ctx, CMPBEP_ESSL_PHASE_CHECK, &program);
    }
    cmpbep_essl_symbol *global(const char *name)
    {
        return static_cast<cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup(ctx->lang->global_scope, name, (int32_t)strlen(name)));
    }
    std::string log_text()
    {
        std::string s(cmpbep_log_get_length(&log), '\0');
        s.resize(cmpbep_log_copy_text(&log, s.data(), s.size()));
        return s;
    }
};

/* A syntax tree as compact text for tests of the tree rewrites: operators
 * by their symbols where they have one, else by number ("u7", "b60",
 * "bi95"); swizzles as lane digits; constants by value. */
inline std::string essl_tree_text(const cmpbep_essl_node *n)
{
    if (!n)
        return "_";
    auto sym = [](const void *p) {
        const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(p);
        return s ? std::string(s->name, (size_t)s->name_length) : std::string("?");
    };
    auto list = [](const cmpbep_essl_node *node, uint32_t from, const char *sep) {
        std::string out;
        for (uint32_t i = from; i < node->child_count; ++i)
            out += (i > from ? sep : "") + essl_tree_text(node->children[i]);
        return out;
    };
    const uint32_t op = n->op.op;
    switch (cmpbep_essl_node_kind(n)) {
    case CMPBEP_ESSL_NODE_VARIABLE: return sym(n->value.slots[0].ptr);
    case CMPBEP_ESSL_NODE_CONSTANT: {
        std::string out;
        const uint32_t count = n->type ? cmpbep_essl_type_component_count(n->type) : 1;
        for (uint32_t i = 0; i < count; ++i) {
            char buf[32];
            if (n->type && cmpbep_essl_type_innermost_kind(n->type) == CMPBEP_ESSL_KIND_FLOAT)
                snprintf(buf, sizeof(buf), "%g", n->value.slots[i].f64);
            else
                snprintf(buf, sizeof(buf), "%lld", (long long)n->value.slots[i].s64);
            out += (i ? "," : "") + std::string(buf);
        }
        return count > 1 ? "<" + out + ">" : out;
    }
    case CMPBEP_ESSL_NODE_UNARY:
        if (op == CMPBEP_ESSL_OP_SWIZZLE) {
            std::string lanes;
            uint32_t used = 16;
            while (used && n->value.lanes[used - 1] == 0xff)
                used--;
            for (uint32_t i = 0; i < used; ++i)
                lanes += n->value.lanes[i] == 0xff ? '_' : (char)('0' + n->value.lanes[i]);
            return essl_tree_text(n->children[0]) + "." + lanes;
        }
        if (op == CMPBEP_ESSL_OP_MEMBER) {
            const cmpbep_essl_member *m = static_cast<const cmpbep_essl_member *>(n->value.slots[1].ptr);
            return essl_tree_text(n->children[0]) + "." + (m ? std::string(m->name, m->name_length) : "?");
        }
        return "(u" + std::to_string(op) + " " + essl_tree_text(n->children[0]) + ")";
    case CMPBEP_ESSL_NODE_BINARY: {
        static const struct {
            uint32_t op;
            const char *text;
        } names[] = {{12, "+"}, {13, "-"}, {14, "*"}, {15, "/"}, {23, "=="}, {24, "!="}, {25, "<"},
                     {35, "==f"}, {36, "!=f"}, {50, ","}, {51, "&&"}, {52, "||"}};
        if (op == CMPBEP_ESSL_OP_INDEX)
            return essl_tree_text(n->children[0]) + "[" + essl_tree_text(n->children[1]) + "]";
        std::string name = "b" + std::to_string(op);
        for (const auto &e : names)
            if (e.op == op)
                name = e.text;
        return "(" + essl_tree_text(n->children[0]) + " " + name + " " + essl_tree_text(n->children[1]) + ")";
    }
    case CMPBEP_ESSL_NODE_ASSIGN:
        return "(" + essl_tree_text(n->children[0]) + (op == 61 ? " = " : " a" + std::to_string(op) + " ") +
               essl_tree_text(n->children[1]) + ")";
    case CMPBEP_ESSL_NODE_BUILTIN_OP: return "bi" + std::to_string(op) + "(" + list(n, 0, ", ") + ")";
    case CMPBEP_ESSL_NODE_CALL: return sym(n->value.slots[0].ptr) + "(" + list(n, 0, ", ") + ")";
    case CMPBEP_ESSL_NODE_CONSTRUCTOR: return "ctor(" + list(n, 0, ", ") + ")";
    case CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR: return "struct(" + list(n, 0, ", ") + ")";
    case CMPBEP_ESSL_NODE_CONVERSION: return "cvt(" + list(n, 0, ", ") + ")";
    case CMPBEP_ESSL_NODE_COMBINE: return "combine(" + list(n, 0, ", ") + ")";
    case CMPBEP_ESSL_NODE_TYPE: return "undef";
    case CMPBEP_ESSL_NODE_SELECTION: return "(" + list(n, 0, " ? ") + ")";
    case CMPBEP_ESSL_NODE_RETURN: return n->child_count && n->children[0] ? "return " + list(n, 0, "") : "return";
    case CMPBEP_ESSL_NODE_DECLARATION:
        return "decl " + sym(n->op.ptr) + (n->child_count && n->children[0] ? " = " + list(n, 0, "") : "");
    case CMPBEP_ESSL_NODE_BLOCK: return "{" + list(n, 0, "; ") + "}";
    case CMPBEP_ESSL_NODE_FOR: return "for(" + list(n, 0, "; ") + ")";
    case CMPBEP_ESSL_NODE_IF: return "if(" + list(n, 0, "; ") + ")";
    default: return "k" + std::to_string(cmpbep_essl_node_kind(n)) + "(" + list(n, 0, ", ") + ")";
    }
}

#endif
