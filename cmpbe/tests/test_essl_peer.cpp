/* The token stream of real shaders against a peer front end's preprocessed
 * output (glslangValidator -E, run as a separate program): the same tokens
 * with the same texts on the same lines. Skipped where the tool is absent. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "essl_test_util.h"

struct peer_shader {
    const char *file; /* the extension names the stage */
    const char *source;
};

static const peer_shader peer_shaders[] = {
    {"textured.vert",
     "attribute vec4 a_position;\n"
     "attribute vec2 a_texcoord;\n"
     "uniform mat4 u_mvp; // model-view-projection\n"
     "varying vec2 v_texcoord;\n"
     "void main()\n"
     "{\n"
     "    v_texcoord = a_texcoord * vec2(1.0, -1.0) + vec2(0.0, 1.);\n"
     "    gl_Position = u_mvp * a_position;\n"
     "}\n"},
    {"lit.frag",
     "#version 300 es\n"
     "precision mediump float;\n"
     "/* Two lights,\n"
     "   one of them a spot light. */\n"
     "in vec3 v_normal; in vec3 v_view;\n"
     "uniform vec4 u_light_col\\\n"
     "or[2];\n"
     "uniform highp float u_cutoff;\n"
     "out vec4 frag_color;\n"
     "const int N = 0x2;\n"
     "float spot(vec3 l) { return smoothstep(u_cutoff, u_cutoff + .05e0, l.z); }\n"
     "void main() {\n"
     "    vec3 c = vec3(0);\n"
     "    for (int i = 0; i < N; ++i) {\n"
     "        c += u_light_color[i].rgb * max(dot(normalize(v_normal), vec3(0.0, 0.0, 1.0)), 0.0);\n"
     "    }\n"
     "    uint bits = 0xffu >> 4u; int mode = 017 % 5;\n"
     "    frag_color = vec4(c * spot(v_view) * 1.5f, float(bits & 1u) + 2.5e-1);\n"
     "    frag_color.a -= float(__LINE__ + __VERSION__ + GL_ES) * 0.0;\n"
     "}\n"},
    {"blur.comp",
     "#version 310 es\n"
     "layout(local_size_x = 16, local_size_y = 16) in;\n"
     "layout(binding = 0, rgba8) readonly uniform highp image2D u_src;\n"
     "layout(binding = 1, rgba8) writeonly uniform highp image2D u_dst;\n"
     "shared vec4 tile[16][16];\n"
     "void main() {\n"
     "    ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
     "    tile[gl_LocalInvocationID.y][gl_LocalInvocationID.x] = imageLoad(u_src, p);\n"
     "    barrier();\n"
     "    vec4 s = tile[gl_LocalInvocationID.y][(gl_LocalInvocationID.x + 1u) & 15u];\n"
     "    imageStore(u_dst, p, (s + tile[gl_LocalInvocationID.y][gl_LocalInvocationID.x]) * 0.5);\n"
     "}\n"},
};

static std::string read_command(const std::string &command)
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

class essl_peer : public essl_test {
protected:
    std::vector<essl_tok> stream(const std::string &text)
    {
        cmpbep_pool_free_all(&pool);
        EXPECT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        language = {};
        std::vector<essl_tok> t = run({text});
        EXPECT_EQ(log_text(), "") << text;
        return t;
    }
};

TEST_F(essl_peer, token_streams_match_glslang)
{
    if (system("command -v glslangValidator >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "glslangValidator is not installed";
    char dir[] = "/tmp/zuno_essl_peer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const peer_shader &s : peer_shaders) {
        SCOPED_TRACE(s.file);
        std::string path = std::string(dir) + "/" + s.file;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(s.source, f);
        fclose(f);
        std::string peer = read_command("glslangValidator -E " + path + " 2>/dev/null");
        unlink(path.c_str());
        ASSERT_FALSE(peer.empty());
        /* The peer's output is preprocessed text; read back through the
         * same token stream it must give the same tokens on the same lines. */
        std::vector<essl_tok> ours = stream(s.source);
        uint32_t version = language.version;
        std::vector<essl_tok> theirs = stream(peer);
        EXPECT_EQ(language.version, version);
        EXPECT_EQ(ours, theirs) << peer;
        EXPECT_GT(ours.size(), 20u);
    }
    rmdir(dir);
}
