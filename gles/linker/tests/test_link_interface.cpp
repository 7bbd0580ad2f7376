/* Interface matching through the link driver: fixture vertex and fragment
 * stages that disagree in one declaration, each with the whole log the
 * link writes; and the pairs that must still link. */
#include <functional>
#include <string>
#include <vector>

#include "gles/linker/tests/link_program_fixture.h"

namespace {

// Each test shapes a vertex and fragment pair that agrees by default, links it and compares the
// status and, in the table-driven tests, the entire log text. Control runs through link_pair: the
// descriptions are altered first, the containers are built from them, the built chunks may be
// altered again, and both are put in their slots before linking. The fixture base holds the
// program, the container bytes and the log, and a link leaves them behind for the test to read.
// One test relies on this by linking the same bytes a second time through the driver call itself.
const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;
const uint32_t INT = cmpbe_chunk_TPGE_scalar_type_SINT;

// One row of a test table. A change that the descriptions can express goes in shape; one that
// needs the finished symbol tables, such as a precision, a location or an inactive symbol, goes in
// edit. link_pair reads these two members alone, and the test compares the rest.
struct interface_case {
    const char *what;
    // Null gives an empty std::function, which link_pair tests for because calling an empty one
    // throws.
    std::function<void(qcf2fx::vertex_desc &, qcf2fx::fragment_desc &)> shape;
    std::function<void(cmpbe_chunk_QCF2 *, cmpbe_chunk_QCF2 *)> edit;
    int status;
    // The full expected text, so an extra or missing line fails the row. It may be null when the
    // test examines the log itself, but then it must not be compared with text(), as a std::string
    // cannot be compared with a null pointer.
    const char *log;
};

} // namespace

class link_interface_test : public link_program_test {
protected:
    // Returns the link status and leaves the log for text(). The caller compares both, since
    // nothing is checked here.
    int link_pair(const interface_case &k)
    {
        qcf2fx::vertex_desc vd;
        vd.attributes = { { "a_position", FLOAT, 4 } };
        // The rows address these by index as well as by name: varyings[0] is v_color and
        // varyings[1] is v_uv, in both stages. Reordering them would change which variable a row
        // breaks and so the names in its expected log.
        vd.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
        vd.uniforms = { { "u_tint", FLOAT, 3 } };
        vd.core = cmpbe_chunk_VEHW_core_kq4;
        qcf2fx::fragment_desc fd;
        fd.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
        fd.outputs = { { "o_color", FLOAT, 4 } };
        fd.uniforms = { { "u_tint", FLOAT, 3 } };
        fd.core = cmpbe_chunk_VEHW_core_kq4;
        // Must come before the containers are built, because the builders take their declarations
        // from vd and fd.
        if (k.shape)
            k.shape(vd, fd);
        cmpbe_chunk_QCF2 *v = qcf2fx::vertex(fixtures, vd);
        cmpbe_chunk_QCF2 *f = qcf2fx::fragment(fixtures, fd);
        // Works on the built chunks and has to precede put, so that the slots receive the altered
        // symbols.
        if (k.edit)
            k.edit(v, f);
        put(LINK_SLOT_VERTEX, v);
        put(LINK_SLOT_FRAGMENT, f);
        // Clearing just before the link keeps text() to the lines of this pair, though the tables
        // run many pairs through one fixture.
        link_log_clear(&log);
        return link(true);
    }
    // Finds the type record of a named symbol so that a row can change it in place. It gives null
    // for a name the table lacks, and the rows write through the result unchecked, so they must
    // name a symbol that the descriptions declare.
    static cmpbe_chunk_TPGE *tpge(cmpbe_chunk_SSYM &table, const char *name)
    {
        cmpbe_chunk_SYMB *s = symb(table, name);
        return s ? s->type.tpge : nullptr;
    }
};

TEST_F(link_interface_test, mismatched_declarations_and_their_logs)
{
    const interface_case cases[] = {
        { "matching pair", nullptr, nullptr, 0, "" },
        { "vec3 against vec4",
          [](qcf2fx::vertex_desc &v, qcf2fx::fragment_desc &) { v.varyings[0].vector_size = 3; }, nullptr, 3,
          "L0008 The fragment floating-point variable v_color does not match the vertex variable v_color.\n"
          "\tThe vector size does not match.\n" },
        { "int against float varying",
          [](qcf2fx::vertex_desc &, qcf2fx::fragment_desc &f) { f.varyings[1].scalar_type = INT; }, nullptr, 3,
          "L0008 The fragment integer variable v_uv does not match the vertex variable v_uv.\n"
          "\tThe data type does not match.\n" },
        { "uniform precision used in both stages", nullptr,
          [](cmpbe_chunk_QCF2 *v, cmpbe_chunk_QCF2 *f) {
              // Both stages keep u_tint active here, so high against medium precision is an error
              // even though type and size agree.
              tpge(v->cver->cmmn.suni, "u_tint")->precision = cmpbe_chunk_TPGE_precision_HIGHP;
              tpge(f->cfra->cmmn.suni, "u_tint")->precision = cmpbe_chunk_TPGE_precision_MEDIUMP;
          },
          3,
          "L0001 The fragment floating-point variable u_tint does not match the vertex variable u_tint.\n"
          "\tThe precision does not match.\n" },
        { "uniform precision used in one stage", nullptr,
          [](cmpbe_chunk_QCF2 *v, cmpbe_chunk_QCF2 *f) {
              // The same precision difference as in the row before, but with the fragment symbol
              // made inactive the link has to succeed with an empty log. The two rows together pin
              // the check to uniforms used in both stages.
              tpge(v->cver->cmmn.suni, "u_tint")->precision = cmpbe_chunk_TPGE_precision_HIGHP;
              tpge(f->cfra->cmmn.suni, "u_tint")->precision = cmpbe_chunk_TPGE_precision_MEDIUMP;
              deactivate(f->cfra->cmmn.suni, "u_tint");
          },
          0, "" },
        { "uniform array sizes",
          [](qcf2fx::vertex_desc &v, qcf2fx::fragment_desc &f) {
              // Same name, type and vector size, with 4 elements against 5, so the array size is
              // the sole difference the log can report.
              v.uniforms.push_back({ "u_k", FLOAT, 1, 0, 4 });
              f.uniforms.push_back({ "u_k", FLOAT, 1, 0, 5 });
          },
          nullptr, 3,
          "L0001 The fragment array variable u_k does not match the vertex variable u_k.\n"
          "\tThe array size does not match.\n" },
        { "fragment input the vertex stage lacks",
          [](qcf2fx::vertex_desc &, qcf2fx::fragment_desc &f) { f.varyings.push_back({ "v_extra", FLOAT, 1 }); },
          nullptr, 3, "L0007 Fragment shader uses a varying v_extra that has not been declared in the vertex shader.\n" },
        { "declared but inactive fragment input",
          [](qcf2fx::vertex_desc &, qcf2fx::fragment_desc &f) { f.varyings.push_back({ "v_extra", FLOAT, 1 }); },
          [](cmpbe_chunk_QCF2 *, cmpbe_chunk_QCF2 *f) { deactivate(f->cfra->cmmn.sinp, "v_extra"); }, 0, "" },
        { "two outputs at one location", nullptr,
          [](cmpbe_chunk_QCF2 *v, cmpbe_chunk_QCF2 *) {
              // Both outputs belong to the vertex stage, so this conflict lies within one
              // interface and not between the two stages.
              locate(v->cver->cmmn.sout, "v_color", 2);
              locate(v->cver->cmmn.sout, "v_uv", 2);
          },
          3,
          "L0008 The floating-point variable v_color and the floating-point variable v_uv are both declared with "
          "location 2.\n" },
        { "two locations shared, lines by the first then the second variable",
          [](qcf2fx::vertex_desc &v, qcf2fx::fragment_desc &) {
              for (const char *name : { "v_a", "v_b", "v_c" })
                  v.varyings.push_back({ name, FLOAT, 1 });
          },
          [](cmpbe_chunk_QCF2 *v, cmpbe_chunk_QCF2 *) {
              // In declaration order the locations are v_color 2, v_uv 1, v_a 2, v_b 1, v_c 2.
              // Three variables at location 2 give three pairs and two at location 1 give one,
              // four lines in all. Sorting by first and then second variable puts the v_uv and v_b
              // line between the location 2 lines, which grouping by location would not do.
              locate(v->cver->cmmn.sout, "v_color", 2);
              locate(v->cver->cmmn.sout, "v_uv", 1);
              locate(v->cver->cmmn.sout, "v_a", 2);
              locate(v->cver->cmmn.sout, "v_b", 1);
              locate(v->cver->cmmn.sout, "v_c", 2);
          },
          3,
          "L0008 The floating-point variable v_color and the floating-point variable v_a are both declared with "
          "location 2.\n"
          "L0008 The floating-point variable v_color and the floating-point variable v_c are both declared with "
          "location 2.\n"
          "L0008 The floating-point variable v_uv and the floating-point variable v_b are both declared with "
          "location 1.\n"
          "L0008 The floating-point variable v_a and the floating-point variable v_c are both declared with "
          "location 2.\n" },
    };
    for (const interface_case &k : cases) {
        // EXPECT lets the remaining rows run after a failure; the row's name and the actual log
        // identify which one failed.
        EXPECT_EQ(link_pair(k), k.status) << k.what << "\n" << text();
        EXPECT_EQ(text(), k.log) << k.what;
    }
}

TEST_F(link_interface_test, internal_links_skip_the_checks)
{
    const interface_case mismatch = { "vec3 against vec4",
                                      [](qcf2fx::vertex_desc &v, qcf2fx::fragment_desc &) {
                                          v.varyings[0].vector_size = 3;
                                      },
                                      nullptr, 0, "" };
    // First shows that this pair is refused by the checked link, without which the success below
    // would prove nothing. The row's own status and log are not used.
    ASSERT_EQ(link_pair(mismatch), 3);
    // The second link starts from a newly created program, so nothing from the failed one carries
    // over. The new program replaces the old in the fixture's member.
    link_program_release(program);
    program = link_program_create(ctx, mask());
    ASSERT_NE(program, nullptr);
    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        // Passes on the bytes that link_pair left in the slots, with null and size 0 for a stage
        // that was not filled.
        containers[s] = bytes[s].empty() ? nullptr : bytes[s].data();
        sizes[s] = bytes[s].size();
    }
    link_log_clear(&log);
    // The same containers that just gave status 3 must give 0 through this call.
    EXPECT_EQ(link_program_link_driver(ctx, program, mask(), containers, sizes, nullptr, nullptr, nullptr, &log, 0),
              0)
        << text();
}

/* A container declaring every output at one location gets a bounded log:
 * the pairs grow with the square of the outputs. */
TEST_F(link_interface_test, duplicate_location_lines_are_bounded)
{
    const interface_case k = {
        "sixty outputs at location 3",
        [](qcf2fx::vertex_desc &v, qcf2fx::fragment_desc &) {
            // The container is built after this lambda has returned, so the strings are static to
            // keep the name pointers valid until then. All names are added before any c_str() is
            // taken, because a growing vector moves its strings and would leave earlier pointers
            // dangling.
            static std::vector<std::string> names;
            names.clear();
            for (int i = 0; i < 60; ++i)
                names.push_back("v_" + std::to_string(i));
            for (const std::string &name : names)
                v.varyings.push_back({ name.c_str(), FLOAT, 1 });
        },
        [](cmpbe_chunk_QCF2 *v, cmpbe_chunk_QCF2 *) {
            // v_color and v_uv are left out, so 60 outputs share location 3 and make 60 * 59 / 2 =
            // 1,770 pairs.
            for (int i = 0; i < 60; ++i)
                locate(v->cver->cmmn.sout, ("v_" + std::to_string(i)).c_str(), 3);
        },
        3, nullptr
    };
    EXPECT_EQ(link_pair(k), 3);
    const std::string log = text();
    size_t lines = 0;
    // Each conflict line ends in one newline, so the count is the number of lines; a closing note
    // about omitted pairs would make it 1,025 and fail.
    for (char c : log)
        lines += c == '\n';
    EXPECT_EQ(lines, 1024u) << "1,770 pairs, the first 1,024 written";
    EXPECT_EQ(log.substr(0, log.find('\n') + 1),
              "L0008 The floating-point variable v_0 and the floating-point variable v_1 are both declared with "
              "location 3.\n");
}

/* A uniform and a member of a block without an instance name share the
 * global namespace: an equal declaration of both, or equal members of two
 * such blocks, is a conflict; differing ones and named blocks are not. */
TEST_F(link_interface_test, block_members_that_conflict_with_uniforms_and_other_blocks)
{
    using shape = std::function<void(qcf2fx::vertex_desc &, qcf2fx::fragment_desc &)>;
    // Builds a shape that gives the vertex stage these blocks. The list is captured by value
    // because the returned function runs long after the call that made it.
    const auto blocks = [](std::vector<qcf2fx::block> list) -> shape {
        return [list](qcf2fx::vertex_desc &v, qcf2fx::fragment_desc &) {
            v.uniform_blocks = list;
            // Numbers the bindings from 1, so two blocks get 1 and 2 and never share one; a row
            // then tests member names alone.
            for (size_t i = 0; i < v.uniform_blocks.size(); ++i)
                v.uniform_blocks[i].binding = (uint16_t)(i + 1);
        };
    };
    // Wraps another shape and adds the uniform to the fragment stage. As the blocks are in the
    // vertex stage, these conflicts are found across stages, not within one shader.
    const auto with_uniform = [](shape s, qcf2fx::variable u) -> shape {
        return [s, u](qcf2fx::vertex_desc &v, qcf2fx::fragment_desc &f) {
            s(v, f);
            f.uniforms.push_back(u);
        };
    };
    // The last row fixes the search order. Block A has y (2 components) and z; B's y has 3
    // components and differs, C has an equal z, and D an equal y. The log names C, so later blocks
    // are taken in turn against all of A's members; following A's y through every block first
    // would reach D. It also holds one line, though D conflicts too.
    const interface_case cases[] = {
        { "a uniform and an equal member", with_uniform(blocks({ { "B", "", 0, { { "x", FLOAT, 1 } } } }), { "x", FLOAT, 1 }),
          nullptr, 3,
          "Validate:  Shaders use a uniform variable x that conflicts with the member of the uniform block B which "
          "have no instance object.\n" },
        { "a uniform and a member of another type",
          with_uniform(blocks({ { "B", "", 0, { { "x", INT, 1 } } } }), { "x", FLOAT, 1 }), nullptr, 0, "" },
        { "a uniform and a member of a named block",
          with_uniform(blocks({ { "B", "b", 0, { { "x", FLOAT, 1 } } } }), { "x", FLOAT, 1 }), nullptr, 0, "" },
        { "equal members of two blocks",
          blocks({ { "A", "", 0, { { "y", FLOAT, 2 } } }, { "B", "", 0, { { "z", FLOAT, 1 }, { "y", FLOAT, 2 } } } }),
          nullptr, 3,
          "Validate:  Shaders use a uniform block with no instance object A that conflicts with the member of the "
          "uniform block B which have no instance object.\n" },
        { "members of two blocks that differ",
          blocks({ { "A", "", 0, { { "y", FLOAT, 2 } } }, { "B", "", 0, { { "y", FLOAT, 3 } } } }), nullptr, 0, "" },
        { "one of the two blocks named",
          blocks({ { "A", "", 0, { { "y", FLOAT, 2 } } }, { "B", "b", 0, { { "y", FLOAT, 2 } } } }), nullptr, 0, "" },
        /* Past members of the name that do not conflict, to the first that does. */
        { "a uniform and the second block's equal member",
          with_uniform(blocks({ { "A", "", 0, { { "x", INT, 1 } } }, { "B", "", 0, { { "w", FLOAT, 4 }, { "x", FLOAT, 1 } } } }),
                       { "x", FLOAT, 1 }),
          nullptr, 3,
          "Validate:  Shaders use a uniform variable x that conflicts with the member of the uniform block B which "
          "have no instance object.\n" },
        { "the first of two later blocks with an equal member",
          blocks({ { "A", "", 0, { { "y", FLOAT, 2 }, { "z", FLOAT, 1 } } },
                   { "B", "", 0, { { "y", FLOAT, 3 } } },
                   { "C", "", 0, { { "z", FLOAT, 1 } } },
                   { "D", "", 0, { { "y", FLOAT, 2 } } } }),
          nullptr, 3,
          "Validate:  Shaders use a uniform block with no instance object A that conflicts with the member of the "
          "uniform block C which have no instance object.\n" },
    };
    for (const interface_case &k : cases) {
        EXPECT_EQ(link_pair(k), k.status) << k.what << "\n" << text();
        EXPECT_EQ(text(), k.log) << k.what;
    }
}
