/* The link's checks on hand-built programs: resource limits at their
 * boundaries (with the limits the GLES layer passes), vertex attribute
 * placement and its messages, and transform-feedback resolution with its
 * rule and limit lines. */
#include <algorithm>
#include <map>

#include "gles/linker/src/zuno_link_attributes.h"
#include "gles/linker/src/zuno_link_limits.h"
#include "gles/linker/src/zuno_link_xfb.h"
#include "gles/linker/tests/link_test_util.h"

class link_checks_test : public link_log_test {
protected:
    link_trees t;
    link_program program;
    link_limits limits = link_gles_limits();
    std::deque<std::vector<link_symbol *>> arrays;

    void SetUp() override
    {
        link_log_test::SetUp();
        memset(&program, 0, sizeof(program));
        program.context = ctx;
    }
    link_program_list list(std::vector<link_symbol *> symbols)
    {
        arrays.push_back(std::move(symbols));
        return { (uint32_t)arrays.back().size(), (uint32_t)arrays.back().size(), arrays.back().data() };
    }
    link_symbol *vec(const char *name, uint32_t n, uint8_t stages)
    {
        link_symbol *s = t.node(LINK_TYPE_FLOAT, name, stages);
        s->basic.vector_size = n;
        return s;
    }
    link_symbol *mat(const char *name, uint32_t columns, uint32_t rows, uint8_t stages)
    {
        link_symbol *s = t.node(LINK_TYPE_MATRIX, name, stages);
        s->matrix.columns = columns;
        s->matrix.rows = rows;
        s->matrix.scalar_size = 2;
        s->location_count = columns;
        return s;
    }
    int limits_check(uint32_t language = 2)
    {
        link_log_clear(&log);
        return link_check_resource_limits(&program, &limits, &log, language);
    }
};

TEST_F(link_checks_test, type_counts_and_uniform_limits_at_the_boundary)
{
    link_symbol *m3 = mat("m", 3, 3, 0x02);
    link_symbol *arr = t.array("a", m3, 8);
    EXPECT_EQ(link_type_component_count(arr), 72u);
    EXPECT_EQ(link_type_vector_count(arr), 24u);

    program.stage_mask = 0x22;
    std::vector<link_symbol *> uniforms;
    for (int i = 0; i < 1024; ++i)
        uniforms.push_back(vec("u", 4, 0x02));
    program.uniforms = list(uniforms);
    EXPECT_EQ(limits_check(), 0) << text();
    uniforms.push_back(vec("u", 4, 0x02));
    program.uniforms = list(uniforms);
    EXPECT_EQ(limits_check(), 3);
    EXPECT_EQ(text(), "L0005 The number of vertex uniform components (4100) is greater than the maximum number allowed "
                      "(4096).\nL0005 The number of vertex uniform vectors (1025) is greater than the maximum number "
                      "allowed (1024).\n");

    /* An array size from a container cannot wrap the sum below the limit. */
    link_symbol *huge = t.array("h", vec("e", 4, 0x20), 0x40000000u);
    program.uniforms = list({ huge });
    EXPECT_EQ(limits_check(), 3);
    EXPECT_NE(text().find("The number of fragment uniform components (4294967295)"), std::string::npos) << text();

    /* Explicit locations against the location limit. */
    link_symbol *located = vec("x", 1, 0x20);
    located->explicit_location = 1020;
    located->location_count = 8;
    program.uniforms = list({ located });
    EXPECT_EQ(limits_check(), 3);
    EXPECT_EQ(text(), "L0005 Explicit location 1027 for uniform 'x' exceeds limit.\n");
    located->location_count = 4;
    EXPECT_EQ(limits_check(), 0) << text();
}

/* The rows of every stage and the combined rows, over a program of one
 * stage that holds one resource of each kind: a vec3 uniform, a block of
 * one vec4, a sampler, an image, a storage block and a counter. With every
 * other limit lifted, each row links at the stage's usage and fails one
 * below it with one line; rows the GLES layer sets to 0 (an image in a
 * vertex shader) are among them. */
TEST_F(link_checks_test, every_stage_row_at_its_boundary)
{
    struct row_case {
        uint32_t first_row; /* + stage */
        uint64_t usage;
    } rows[] = {
        { 0, 3 },  /* uniform components: the vec3 */
        { 6, 1 },  /* uniform vectors */
        { 12, 1 }, /* uniform blocks */
        { 18, 7 }, /* combined components: the vec3 and the block's vec4 */
        { 24, 1 }, /* samplers */
        { 30, 1 }, /* images */
        { 36, 1 }, /* storage blocks */
        { 42, 1 }, /* counter buffers */
        { 48, 1 }, /* counters */
    };
    const std::map<uint32_t, uint64_t> combined = { { 66, 1 }, { 67, 1 }, { 68, 1 }, { 69, 1 }, { 70, 1 }, { 71, 1 } };
    uint32_t checked = 0;
    for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage) {
        const uint8_t bit = (uint8_t)(1u << stage);
        memset(&program, 0, sizeof(program));
        program.context = ctx;
        program.stage_mask = bit;
        link_symbol *member = vec("m", 4, bit);
        link_symbol *block = t.aggregate(LINK_TYPE_BLOCK, "B", { member });
        block->active_stages = bit;
        block->block.block_stride = 16;
        link_symbol *storage = t.aggregate(LINK_TYPE_BLOCK, "S", { vec("d", 4, bit) });
        storage->active_stages = bit;
        storage->block.block_stride = 16;
        link_symbol *sampler = t.node(LINK_TYPE_SAMPLER, "s", bit);
        sampler->sampler_type = 1;
        link_symbol *image = t.node(LINK_TYPE_SAMPLER, "i", bit);
        image->sampler_type = 80;
        link_symbol *counter = t.node(LINK_TYPE_ATOMIC_COUNTER, "c", bit);
        counter->binding = 0;
        program.uniforms = list({ vec("u", 3, bit) });
        program.uniform_blocks = list({ block });
        program.samplers = list({ sampler });
        program.images = list({ image });
        program.storage_blocks = list({ storage });
        program.atomic_counters = list({ counter });
        std::map<uint32_t, uint64_t> table = combined;
        for (const row_case &r : rows)
            table[r.first_row + stage] = r.usage;
        for (const auto &row : table) {
            for (uint32_t w = 0; w < LINK_LIMIT_COUNT; ++w)
                limits.words[w] = UINT32_MAX;
            limits.words[row.first] = (uint32_t)row.second;
            EXPECT_EQ(limits_check(), 0) << "stage " << stage << " row " << row.first << ": " << text();
            limits.words[row.first] = (uint32_t)row.second - 1;
            EXPECT_EQ(limits_check(), 3) << "stage " << stage << " row " << row.first;
            const std::string line = text();
            EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "stage " << stage << " row " << row.first
                                                                    << ": " << line;
            if (row.first < 54) {
                EXPECT_NE(line.find(link_stage_name(stage)), std::string::npos) << row.first << ": " << line;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 6u * (9u + 6u));
    limits = link_gles_limits();
}

TEST_F(link_checks_test, blocks_counters_interfaces_and_work_groups)
{
    program.stage_mask = 0x22;
    link_symbol *block = t.aggregate(LINK_TYPE_BLOCK, "B", { vec("m", 4, 0x20) });
    block->block.block_stride = 16384;
    program.uniform_blocks = list({ block });
    EXPECT_EQ(limits_check(), 0) << text();
    block->block.block_stride = 16385;
    EXPECT_EQ(limits_check(), 3);
    EXPECT_EQ(text(), "L0005 Max uniform block size exceeded.\n");
    block->active_stages = 0;
    EXPECT_EQ(limits_check(), 0) << text();
    program.uniform_blocks = list({});

    /* Binding points are container data: 8, 70, 100 and the largest are
     * more points, never an index past a table; a point two stages use is
     * a buffer of each. */
    std::vector<link_symbol *> counters;
    for (int32_t binding : { 0, 8, 100, 100, 70, INT32_MAX }) {
        link_symbol *c = t.node(LINK_TYPE_ATOMIC_COUNTER, "c", 0x20);
        c->binding = binding;
        counters.push_back(c);
    }
    counters[3]->active_stages = 0x22;
    program.atomic_counters = list(counters);
    limits.words[42 + 5] = 5;
    limits.words[42 + 1] = 1;
    limits.words[48 + 1] = 1;
    limits.words[70] = 6;
    EXPECT_EQ(limits_check(), 0) << text();
    limits.words[42 + 5] = 4;
    limits.words[70] = 5;
    EXPECT_EQ(limits_check(), 3);
    EXPECT_EQ(text(), " The number of fragment atomic counter buffers (5) is greater than the maximum number allowed "
                      "(4).\n The number of combined atomic counter buffers (6) is greater than the maximum number "
                      "allowed (5).\n");
    limits = link_gles_limits();
    program.atomic_counters = list({});

    /* 64 varying components between vertex and fragment beside the
     * position: every exceeded interface limit with the language's code. */
    std::vector<link_symbol *> varyings = { vec("gl_Position", 4, 0x02) };
    for (int i = 0; i < 16; ++i)
        varyings.push_back(vec("v", 4, 0x22));
    link_program_list v = list(varyings);
    program.pair_count = 1;
    program.varyings[0] = { v.count, v.count, v.symbols, LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT };
    const auto lines = [](const std::string &code) {
        return code + " The number of vertex shader output components (68) is greater than the maximum number "
                      "allowed (64).\n" +
               code + " The number of fragment shader input components (64) is greater than the maximum number "
                      "allowed (60).\n" +
               code + " The number of vertex and fragment shader varying components (64) is greater than the "
                      "maximum number allowed (60).\n";
    };
    EXPECT_EQ(limits_check(1), 3);
    EXPECT_EQ(text(), lines("L0006"));
    EXPECT_EQ(limits_check(2), 3);
    EXPECT_EQ(text(), lines("L0004"));
    /* At the limits: 15 vec4 varyings and the position. */
    program.varyings[0].count = 16;
    EXPECT_EQ(limits_check(2), 0) << text();
    program.pair_count = 0;

    program.stage_mask = 0x01;
    program.local_size[0] = 16;
    program.local_size[1] = 16;
    program.local_size[2] = 1;
    EXPECT_EQ(limits_check(), 3);
    EXPECT_EQ(text(), " Max number of total work group invocations exceeded.\n");
    program.local_size[0] = 129;
    program.local_size[1] = 1;
    EXPECT_EQ(limits_check(), 3);
    EXPECT_EQ(text(), " Work group size for dimension X is too big.\n Max number of total work group invocations "
                      "exceeded.\n");
}

TEST_F(link_checks_test, attribute_placement_and_its_messages)
{
    cutils_dict bindings;
    cutils_dict_init(&bindings, nullptr, nullptr, nullptr); /* keys are literals: nothing to copy */
    const auto check = [&](std::initializer_list<link_symbol *> symbols, uint32_t language) {
        link_symbol_list l = t.list(symbols);
        link_log_clear(&log);
        return link_check_attribute_locations(ctx, &l, cutils_dict_count(&bindings) ? &bindings : nullptr, &log,
                                              language, &limits);
    };
    const auto attribute = [&](const char *name, uint32_t address, uint32_t columns = 0) {
        link_symbol *s = columns ? mat(name, columns, 4, 0x02) : vec(name, 4, 0x02);
        s->address = address;
        return s;
    };
    limits.words[74] = 8;

    /* Bound to one location: ESSL 3 refuses, ESSL 1.00 lets them alias. */
    cutils_dict_insert(&bindings, "a", (void *)(uintptr_t)2, 0);
    cutils_dict_insert(&bindings, "b", (void *)(uintptr_t)2, 0);
    EXPECT_EQ(check({ attribute("a", 0), attribute("b", 1) }, 2), 3);
    EXPECT_EQ(text(), " Attribute aliasing not permitted\n");
    EXPECT_EQ(check({ attribute("a", 0), attribute("b", 1) }, 1), 0) << text();
    /* ESSL 3 refuses it also for inputs the shader never reads (they get
     * no location), and for one read and one not; a binding of its own is
     * no aliasing, nor are bindings to different locations. */
    const auto unread = [&](const char *name) {
        link_symbol *s = attribute(name, 0);
        s->active_stages = s->allocated_stages = s->used_stages = 0;
        return s;
    };
    EXPECT_EQ(check({ unread("a"), unread("b") }, 2), 3);
    EXPECT_EQ(text(), " Attribute aliasing not permitted\n");
    EXPECT_EQ(check({ attribute("a", 0), unread("b") }, 2), 3);
    EXPECT_EQ(check({ unread("a"), unread("b") }, 1), 0) << text();
    EXPECT_EQ(check({ unread("a"), attribute("c", 0) }, 2), 0) << text();
    cutils_dict_insert(&bindings, "b", (void *)(uintptr_t)3, 0);
    EXPECT_EQ(check({ unread("a"), unread("b") }, 2), 0) << text();
    cutils_dict_clear(&bindings);

    /* First fit, widest first: a mat4 and four vec4s fill eight locations. */
    EXPECT_EQ(check({ attribute("m", 0, 4), attribute("p", 4), attribute("q", 5), attribute("r", 6),
                      attribute("s", 7) },
                    2),
              0)
        << text();
    /* Bound attributes at 1 and 5 leave no four free locations in a row. */
    cutils_dict_insert(&bindings, "b", (void *)(uintptr_t)1, 0);
    cutils_dict_insert(&bindings, "c", (void *)(uintptr_t)5, 0);
    EXPECT_EQ(check({ attribute("m", 0, 4), attribute("b", 4), attribute("c", 5) }, 2), 3);
    EXPECT_EQ(text(), "L0003 Not able to fit attributes\n");
    EXPECT_EQ(check({ attribute("m", 0, 4), attribute("b", 4), attribute("c", 5) }, 1), 3);
    EXPECT_EQ(text(), "L0004 Not able to fit attributes\n");
    cutils_dict_clear(&bindings);

    /* Explicit locations: the limit, and an address far past the tables
     * refused before anything is written. */
    link_symbol *e = attribute("e", 0);
    e->explicit_location = 8;
    EXPECT_EQ(check({ e }, 2), 3);
    EXPECT_EQ(text(), " Explicit location '8' assigned to vertex input 'e' is larger than the max supported value, "
                      "'7'\n\n");
    e->explicit_location = 1;
    e->address = 2u << 20;
    EXPECT_EQ(check({ e }, 2), 3);
    EXPECT_EQ(text(), "L0003 Attribute e exceeded the maximum attribute size\n");

    /* Built-ins use the second range. */
    EXPECT_EQ(check({ attribute("gl_VertexID", 9) }, 2), 0) << text();
    EXPECT_EQ(check({ attribute("v", 9) }, 2), 3);
    EXPECT_EQ(text(), "L0003 Attribute v exceeded the maximum attribute size\n");

    link_symbol_list masks = t.list({ attribute("x", 33), attribute("m", 2, 2) });
    EXPECT_EQ(link_attribute_mask(&masks), (1u << 1) | (1u << 2) | (1u << 3));
    cutils_dict_term(&bindings);
}

TEST_F(link_checks_test, transform_feedback_names_rules_and_limits)
{
    const uint32_t V = LINK_SLOT_VERTEX;
    link_symbol *pos = vec("gl_zuno_XFB_Position", 4, 0x02);
    link_symbol *a = t.array("a", vec("", 1, 0x02), 4);
    link_symbol *st = t.aggregate(LINK_TYPE_STRUCT, "s", { vec("m", 1, 0x02) });
    st->active_stages = st->allocated_stages = st->declared_stages = st->used_stages = 0x02;
    link_symbol *m4 = mat("m4", 4, 4, 0x02);
    link_symbol *v4 = vec("v4", 4, 0x02);
    link_symbol *outputs[] = { pos, a, st, m4, v4 };
    int32_t slot = 0;
    for (link_symbol *s : outputs) {
        s->stage_location[V] = slot;
        s->assigned_location = slot;
        slot += (int32_t)s->location_count;
    }
    link_xfb_varyings record = {};
    const auto build = [&](std::vector<const char *> names, uint32_t mode, bool with_limits = true) {
        link_xfb_request request = { (uint32_t)names.size(), names.data(), mode };
        link_log_clear(&log);
        return link_xfb_varyings_build(ctx, &record, outputs, 5, V, &request, with_limits ? &limits : nullptr, &log);
    };

    ASSERT_EQ(build({ "gl_Position", "a[1]" }, 0), 0) << text();
    EXPECT_EQ(pos->semantics, (uint32_t)LINK_SEM_POSITION);
    EXPECT_EQ(record.first_locations[1], 2);
    EXPECT_EQ(record.last_locations[1], 2);

    const struct {
        std::vector<const char *> names;
        uint32_t mode;
        const char *log;
    } cases[] = {
        { { "a", "a[1]" }, 0,
          " An entry of the transform feedback varying array is an element of an array which is already captured: "
          "a[1] iscontained in a.\n" },
        { { "a[1]", "a[1]" }, 0,
          " More than one entry in the transform feedback varying array refers to the same output variable a[1].\n" },
        { { "s" }, 0,
          " Variable s specified in the transform feedback varying array is of type struct.\nStruct members must be "
          "specified individually.\n" },
        { { "nothing" }, 0,
          " Variable specified in the transform feedback varyings array is not declared as an output in the vertex "
          "shader.\n" },
        { { "v4", "m4" }, 0, nullptr },
        { { "v4", "a[0]", "a[1]", "a[2]", "a[3]" }, 1,
          " The number of variables specified in varyings is 5 and is greater than the constant "
          "GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_ATTRIBS = 4.\n" },
    };
    for (const auto &k : cases) {
        EXPECT_EQ(build(k.names, k.mode), k.log ? 3 : 0) << k.names[0];
        EXPECT_EQ(text(), k.log ? k.log : "") << k.names[0];
        if (k.log) {
            EXPECT_EQ(record.count, 0u) << "the record is released";
        }
    }
    limits.words[86] = 16;
    EXPECT_EQ(build({ "v4", "m4" }, 0), 3);
    EXPECT_EQ(text(), " The total number of components to capture is 20 and is greater than theconstant "
                      "GL_MAX_TRANSFORM_FEEDBACK_INTERLEAVED_COMPONENTS = 16.\n");

    /* Without limits nothing is validated; an unresolved name keeps no
     * symbol and no location. */
    ASSERT_EQ(build({ "v4", "nothing" }, 0, false), 0);
    EXPECT_EQ(record.symbols[1], nullptr);
    EXPECT_EQ(record.first_locations[1], -1);
    EXPECT_EQ(record.last_locations[1], -1);
    link_xfb_record_free(&record);
}

/* What the queries answer for what a program lacks: a captured range's
 * ends and the locations beside them, bindings of array elements and of
 * an unbound image, a location at the end of the map, and the counter
 * buffers of a program without counters. */
TEST_F(link_checks_test, queries_give_their_not_found_values)
{
    const uint32_t V = LINK_SLOT_VERTEX;
    link_symbol *v4 = vec("v4", 4, 0x02);
    link_symbol *m4 = mat("m4", 4, 4, 0x02);
    link_symbol *outputs[] = { v4, m4 };
    v4->stage_location[V] = v4->assigned_location = 3;
    m4->stage_location[V] = m4->assigned_location = 4;
    link_xfb_varyings record = {};
    std::vector<const char *> names = { "m4", "missing" };
    link_xfb_request request = { (uint32_t)names.size(), names.data(), 0 };
    ASSERT_EQ(link_xfb_varyings_build(ctx, &record, outputs, 2, V, &request, nullptr, &log), 0) << text();
    ASSERT_EQ(record.first_locations[0], 4);
    ASSERT_EQ(record.last_locations[0], 7);
    const struct {
        int64_t location;
        int captured;
    } captured[] = { { 3, 0 }, { 4, 1 }, { 7, 1 }, { 8, 0 }, { -1, 0 } };
    for (const auto &c : captured)
        EXPECT_EQ(link_xfb_location_captured(&record, c.location), c.captured) << c.location;
    record.count = 1; /* without the unresolved name, whose range is -1..-1 */
    EXPECT_EQ(link_xfb_location_captured(&record, 8), 0);
    link_xfb_record_free(&record);
    const link_xfb_varyings empty = {};
    EXPECT_EQ(link_xfb_location_captured(&empty, 4), 0);
    EXPECT_EQ(link_xfb_location_captured(nullptr, 4), 0);

    /* An image array of 4 bound at 2, then an unbound image. */
    link_symbol *images = t.array("imgs", t.node(LINK_TYPE_SAMPLER, ""), 4);
    images->binding = 2;
    link_symbol *unbound = t.node(LINK_TYPE_SAMPLER, "img");
    link_symbol *image_symbols[] = { images, unbound };
    link_location_entry entries[5] = {};
    for (int32_t i = 0; i < 5; ++i)
        entries[i].location = 10 + i;
    link_resource_table table = {};
    table.symbols = image_symbols;
    table.symbol_count = 2;
    table.locations = entries;
    table.location_count = 5;
    const struct {
        uint64_t entry;
        int found;
        int32_t binding;
    } bindings[] = { { 0, 1, 2 }, { 3, 1, 5 }, { 4, 1, 0 }, { 5, 0, -7 } };
    for (const auto &b : bindings) {
        int32_t binding = -7;
        EXPECT_EQ(link_table_get_binding(&table, b.entry, &binding), b.found) << b.entry;
        EXPECT_EQ(binding, b.binding) << b.entry;
    }
    EXPECT_EQ(link_symbols_get_location(&table, 4), 14);
    EXPECT_EQ(link_symbols_get_location(&table, 5), -1) << "the map's size";
    table.locations = nullptr;
    EXPECT_EQ(link_symbols_get_location(&table, 5), 5) << "no map: the location itself";

    link_resource_summary none = {};
    EXPECT_EQ(link_atomic_buffer_binding(&none, 0), -1);
    EXPECT_EQ(link_atomic_buffer_counter_count(&none, 0), -1);
    EXPECT_EQ(link_atomic_buffer_data_size(&none, 0), 0u);
    EXPECT_EQ(link_atomic_buffer_referenced_by(&none, 0, LINK_SLOT_FRAGMENT), 0);
    EXPECT_EQ(link_atomic_buffer_max_counters(&none), 0u);
    EXPECT_EQ(link_atomic_buffer_index_of_binding(&none, 0), -1);
    link_atomic_buffer buffers[2] = { { 2, 8, 3, 0x20 }, { 1, 4, 0, 0x02 } };
    none.atomic_buffers = buffers;
    none.atomic_buffer_count = 2;
    EXPECT_EQ(link_atomic_buffer_index_of_binding(&none, 0), 1);
    EXPECT_EQ(link_atomic_buffer_binding(&none, 2), -1) << "one past the last buffer";
    EXPECT_EQ(link_atomic_buffer_referenced_by(&none, 1, LINK_SLOT_VERTEX), 1);
    EXPECT_EQ(link_atomic_buffer_referenced_by(&none, 1, LINK_SLOT_FRAGMENT), 0);
}
