/* The JSON compile context: the reader's dialect and messages, its bounds
 * on hostile texts (deep nesting, huge integers and exponents), correct
 * rounding; the state reader's members, indexed forms and refusals; and
 * the offline interface compiling a SPIR-V stage against a context. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "cmpbe/spirv/zuno_cmpbe_json.h"
#include "cmpbe/zuno_cmpbe_offline.h"

namespace {

// Feeds small JSON texts to the parser and compares the status, the logged messages and the values
// read back. The fixture joins one allocator, pool, log and parser: parse() starts a new log and
// parser on the same pool, then messages() reads that log and first() the resulting tree. The
// state reader tests run cmpbep_json_read_spirv_state on the same parser, so a parse has to come
// first and both steps report to one log. Most tests walk a table of texts with an expected
// message and an optional check of the result. The last test does without the fixture and goes
// through zunooc_compile instead.
struct json_test : ::testing::Test {
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbep_log log;
    cmpbe_json_parser parser;

    void SetUp() override
    {
        cmpbep_allocator_init(&allocator, spirv_test_alloc, spirv_test_free);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
    }
    void TearDown() override { cmpbep_pool_free_all(&pool); }
    int parse(const std::string &text)
    {
        // The log starts empty for each text, so messages() shows only what the latest parse, and
        // any state read after it, has reported. The pool is not reset here: trees of earlier
        // texts stay allocated until TearDown.
        EXPECT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
        cmpbep_json_parser_init(&parser, &pool, &log);
        // The length is passed along with the pointer, so texts with a NUL inside reach the parser
        // whole.
        return cmpbep_json_parse(&parser, text.data(), (int32_t)text.size());
    }
    /* The messages without their position prefix. */
    std::string messages() const
    {
        std::string s = spirv_log_text(&log), out;
        // Each round takes one line with its newline and drops everything up to and including the
        // seven characters of "JSN01: ". A line without that code is kept whole, so an unexpected
        // message still shows up in the comparison. A last line with no newline is taken to the
        // end of the text and ends the loop.
        for (size_t at = 0; at < s.size();) {
            const size_t end = s.find('\n', at);
            const std::string line = s.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
            const size_t code = line.find("JSN01: ");
            out += code == std::string::npos ? line : line.substr(code + 7);
            at = end == std::string::npos ? s.size() : end + 1;
        }
        return out;
    }
    /* The first member's value. */
    const cmpbe_json_value *first() const
    {
        // The result is null both for a refused text, which leaves no root, and for an empty
        // object, which has a root without children.
        return parser.root ? parser.root->value.children : nullptr;
    }
};

/* Texts, the status and message they give, and for accepted ones a check
 * of the first member's value. */
TEST_F(json_test, the_dialect_reads_its_values_and_refuses_with_its_messages)
{
    struct json_case {
        std::string text;
        int status;
        const char *message;
        // Left empty where the text is refused, as there is no tree to look at.
        std::function<bool(const cmpbe_json_value *)> check;
    };
    // The value is captured by copy because the returned check is stored in the table and runs
    // long after this call. It also tests for null first, since first() gives null when a text was
    // refused.
    auto integer = [](int64_t v) {
        return [v](const cmpbe_json_value *x) { return x && x->kind == CMPBE_JSON_INTEGER && x->value.integer == v; };
    };
    auto number = [](double v) {
        return [v](const cmpbe_json_value *x) {
            // Comparing the bytes rather than using == demands the exact double: neighbouring
            // roundings fail, and so would a zero of the wrong sign.
            return x && x->kind == CMPBE_JSON_FLOAT && memcmp(&x->value.number, &v, sizeof v) == 0;
        };
    };
    // Some rows fix limits that are easy to break. A backslash does not escape a quote, so the
    // string x\"y ends at the inner quote and the y after it is taken for a bad separator. An
    // exponent is read after 2 but not after 2.5. Rows with a NUL give std::string an explicit
    // length, because its constructor from a plain literal would stop at the NUL: 8 characters of
    // object, the NUL and 7 of garbage make 16.
    const json_case cases[] = {
        {"[1]", 3, "", nullptr},
        {"x{}", 3, "", nullptr},
        {" {}", 0, "", [](const cmpbe_json_value *x) { return x == nullptr; }},
        {"{\"a\": [1, 2,], \"b\": {\"c\": true,},}", 0, "",
         [](const cmpbe_json_value *x) {
             // Siblings are linked through next in text order: children is the 1, its next is the
             // 2, and the array's own next is member b. The trailing commas add no extra element.
             return x->kind == CMPBE_JSON_ARRAY && x->value.children->next->value.integer == 2 &&
                    x->next->kind == CMPBE_JSON_OBJECT && x->next->value.children->value.boolean == 1;
         }},
        {"{\"a\": \"x\\\"y\"}", 3, "Invalid object separator: 'y'.\n", nullptr},
        {"{\"s\": \"a b\"}", 0, "",
         [](const cmpbe_json_value *x) {
             return x->kind == CMPBE_JSON_STRING && std::string(x->value.string.chars, x->value.string.length) == "a b" &&
                    std::string(x->name, x->name_length) == "s";
         }},
        {"{\"a\": 2e3}", 0, "", number(2000.0)},
        {"{\"a\": 2.5e3}", 3, "Error parsing floating point value.\n", nullptr},
        {"{\"a\": 0x1F}", 0, "", integer(31)},
        {"{\"a\": -7}", 0, "", integer(-7)},
        {"{\"a\": +7}", 3, "Error parsing integer value.\n", nullptr},
        {"{\"a\": tru}", 3, "Booleans can only have values 'true' or 'false'.\n", nullptr},
        {"{\"a\": truex1}", 3, "Error parsing boolean value.\n", nullptr},
        {"{\"a\": True}", 3, "Unable to parse value.\n", nullptr},
        {"{\"a\": null}", 3, "Unable to parse value.\n", nullptr},
        {"{\"a\": -}", 0, "", integer(0)},
        {"{\"a\": 1.2.3}", 3, "Unable to parse value.\n", nullptr},
        {"{\"a\": \"x\ny\"}", 3, "String lacks closing '\"'.\n", nullptr},
        {"{\"a\" 1}", 3, "Missing name separator ':'.\n", nullptr},
        {"{,}", 3, "String lacks opening '\"'.\n", nullptr},
        {"{\"a\": 1", 3, "Object missing closing '}'.\n", nullptr},
        {"{\"a\": [1", 3, "Array lacks closing ']'.\n", nullptr},
        {"{\"a\": [1 2]}", 3, "Invalid object separator: '2'.\n", nullptr},
        {"{\"a\":", 3, "Unexpected end of input.\n", nullptr},
        /* Integers are checked, not wrapped; hexadecimal keeps 64 bits. */
        {"{\"a\": 9223372036854775807}", 0, "", integer(INT64_MAX)},
        {"{\"a\": -9223372036854775808}", 0, "", integer(INT64_MIN)},
        {"{\"a\": 9223372036854775808}", 3, "Error parsing integer value.\n", nullptr},
        {"{\"a\": 0xFFFFFFFFFFFFFFFF}", 0, "", integer(-1)},
        {"{\"a\": 0x10000000000000000}", 3, "Error parsing integer value.\n", nullptr},
        /* Correct rounding: 0.3 is the double nearest to it. */
        {"{\"a\": 0.3}", 0, "", number(0.3)},
        {"{\"a\": -2.}", 0, "", number(-2.0)},
        /* Exponents past the range are infinity or zero at once. */
        {"{\"a\": 1e9999999999999999999}", 0, "", number(INFINITY)},
        {"{\"a\": -1e9999999999999999999}", 0, "", number(-INFINITY)},
        {"{\"a\": 1e-9999999999999999999}", 0, "", number(0.0)},
        /* A NUL ends the text like its end. */
        {std::string("{\"a\": 1}\0garbage", 16), 0, "", integer(1)},
        {std::string("{\"a\": \"x\0\"}", 11), 3, "String lacks closing '\"'.\n", nullptr},
    };
    for (const json_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.status);
        EXPECT_EQ(messages(), c.message);
        // The root is set exactly when the text is accepted; the state reader relies on a missing
        // root to report a failed parse.
        EXPECT_EQ(parser.root != nullptr, c.status == 0);
        if (c.check && c.status == 0) {
            EXPECT_TRUE(c.check(first()));
        }
    }
}

/* 64 levels are read; the 65th is refused; a run of 100,000 brackets is
 * refused at once, without a deep recursion. */
TEST_F(json_test, nesting_is_bounded)
{
    // The enclosing object counts as a level too, so n arrays make n + 1 levels: 63 arrays reach
    // the limit of 64 and 64 arrays pass it.
    auto nested = [](uint32_t arrays) {
        return "{\"a\": " + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_EQ(parse(nested(CMPBE_JSON_MAX_DEPTH - 1)), 0) << messages();
    EXPECT_EQ(parse(nested(CMPBE_JSON_MAX_DEPTH)), 3);
    EXPECT_EQ(messages(), "Nesting too deep.\n");
    const auto start = std::chrono::steady_clock::now();
    // The brackets are never closed, so the expected message also shows that the depth is checked
    // on the way in, before the missing ends are noticed.
    EXPECT_EQ(parse("{\"a\": " + std::string(100000, '[')), 3);
    EXPECT_EQ(messages(), "Nesting too deep.\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

/* Contexts, what they set in a zeroed state, or the message refusing them. */
TEST_F(json_test, the_compile_context_fills_the_state_record)
{
    struct context_case {
        const char *members; /* inside "cmpbe_spirv_state" */
        const char *message;
        std::function<bool(const cmpbe_spirv_state &)> check;
    };
    // Follows a pointer that the reader fills in, so it may only be used once a read has
    // succeeded; the loop below runs the checks only then.
    auto set0 = [](const cmpbe_spirv_state &s) { return &s.resource_layout->cmpbe_layout[0]; };
    // The rows show that max_bindings has to come before the arrays it sizes: with 2, indices 0
    // and 1 are accepted, while a third element or bindings[2] is refused. An element can be given
    // in a list or by an indexed name such as bindings[3], under the same bound. Where a plain
    // member is repeated, as viewport_count is, the last value stays.
    const context_case cases[] = {
        {"\"resource_layout\": {\"cmpbe_layout\": [{\"max_bindings\": 2, \"bindings\": [5, 6], \"samplers\": [-1]}]}",
         "",
         [&](const cmpbe_spirv_state &s) {
             // One sampler is given for two bindings, so the second reads as zero; yuv_data is
             // never named and stays null.
             return set0(s)->max_bindings == 2 && set0(s)->bindings[0] == 5 && set0(s)->bindings[1] == 6 &&
                    set0(s)->samplers[0] == -1 && set0(s)->samplers[1] == 0 && !set0(s)->yuv_data;
         }},
        {"\"resource_layout\": {\"cmpbe_layout\": [{\"bindings\": [5], \"max_bindings\": 2}]}",
         "Array size 'max_bindings' cannot be zero.\n", nullptr},
        {"\"resource_layout\": {\"cmpbe_layout\": [{\"max_bindings\": 2, \"bindings\": [1, 2, 3]}]}",
         "Field 'bindings' array elements require an integer value.\n", nullptr},
        {"\"resource_layout\": {\"cmpbe_layout\": [{\"max_bindings\": 2, \"bindings[2]\": 1}]}",
         "Field 'bindings' array elements require an integer value.\n", nullptr},
        /* A later max_bindings resizes the arrays made before it. */
        {"\"resource_layout\": {\"cmpbe_layout[1]\": {\"max_bindings\": 2, \"bindings\": [1, 2], \"max_bindings\": 4, "
         "\"bindings[3]\": 9}}",
         "",
         [](const cmpbe_spirv_state &s) {
             // Size 2 holds 1 and 2; growing to 4 keeps both and clears the new entries, after
             // which bindings[3] takes the 9 and bindings[2] remains 0.
             const cmpbe_set_layout &l = s.resource_layout->cmpbe_layout[1];
             return l.max_bindings == 4 && l.bindings[0] == 1 && l.bindings[1] == 2 && l.bindings[2] == 0 &&
                    l.bindings[3] == 9;
         }},
        {"\"resource_layout\": {\"cmpbe_layout\": [{\"max_bindings\": 65537}]}",
         "Field 'max_bindings' is out of range.\n", nullptr},
        {"\"resource_layout\": {\"cmpbe_layout\": [{\"max_bindings\": -1}]}", "Field 'max_bindings' is out of range.\n",
         nullptr},
        {"\"resource_layout\": {\"cmpbe_layout\": [{}, {}, {}, {}, {}]}",
         "Field 'cmpbe_layout' array elements require an object value.\n", nullptr},
        {"\"resource_layout\": {\"cmpbe_layout[4]\": {}}", "Field 'cmpbe_layout' array elements require an object value.\n",
         nullptr},
        {"\"resource_layout\": {\"cmpbe_layout\": [{\"max_bindings\": 1, \"yuv_data\": [{\"color_conversion\": 2, "
         "\"range_expansion\": 1, \"bit_depth\": 10, \"swizzle\": {\"r\": 3, \"g\": 2, \"b\": 1, \"a\": 0, \"x\": 9}}]}]}",
         "",
         [&](const cmpbe_spirv_state &s) {
             // The swizzle members r, g, b and a go to indices 0 to 3, whatever their values; the
             // unknown member x is ignored.
             const cmpbe_ycbcr &y = set0(s)->yuv_data[0];
             return y.color_conversion == 2 && y.range_expansion == 1 && y.bit_depth == 10 && y.swizzle[0] == 3 &&
                    y.swizzle[1] == 2 && y.swizzle[2] == 1 && y.swizzle[3] == 0;
         }},
        {"\"resource_layout\": {\"cmpbe_layout\": [{\"max_bindings\": 1, \"yuv_data\": [{\"swizzle\": {\"g\": 1.0}}]}]}",
         "Field 'g' requires an integer value.\n", nullptr},
        {"\"need_blend_shader\": [true, false, true, true, true, true, true, true, true]",
         "Field 'need_blend_shader' array elements require a boolean value.\n", nullptr},
        {"\"need_blend_shader\": [true, false, true]", "",
         [](const cmpbe_spirv_state &s) {
             // A short list leaves the remaining entries as they were, here zero from the cleared
             // state.
             return s.need_blend_shader[0] == 1 && s.need_blend_shader[1] == 0 && s.need_blend_shader[2] == 1 &&
                    s.need_blend_shader[3] == 0;
         }},
        {"\"blend_state\": [{\"blend_color\": [1, 0, 0, 1]}]",
         "Field 'blend_color' array elements have a floating point value.\n", nullptr},
        {"\"blend_state\": [{}, {\"mrt\": 196609, \"bits[3]\": 7, \"blend_color\": [0.5, 0.25]}]", "",
         [](const cmpbe_spirv_state &s) {
             // The value 196609 is 3 * 65536 + 1, so the part from bit 16 up gives target_index 3
             // and the lowest bit gives multi_target 1. An empty object still creates its entry,
             // while entry 2, never mentioned, stays null. Both colours are exact in a float,
             // which makes == sound here.
             const blend_shader_state *b = s.blend_state[1];
             return !s.blend_state[2] && s.blend_state[0] && b && b->target_index == 3 && b->multi_target == 1 &&
                    b->bits[0] == 0 && b->bits[3] == 7 && b->blend_color[0] == 0.5f && b->blend_color[1] == 0.25f;
         }},
        {"\"blend_state\": [{\"bits\": [1, 2, 3, 4, 5]}]", "Field 'bits' array elements have an integer value.\n",
         nullptr},
        {"\"blend_state[8]\": {}", "Field 'blend_state' array elements require an object value.\n", nullptr},
        {"\"subpass_info\": {\"output_to_physical\": [255, 3], \"input_physical_render_target\": [-3, 7], "
         "\"physical_format\": [1, 2]}",
         "",
         [](const cmpbe_spirv_state &s) {
             // The rows around this one mark the ranges: an output takes 3 or 255 but not 8, and
             // an input goes down to -3 but not to -4.
             const cmpbe_subpass_info *p = s.subpass_info;
             return p->output_to_physical[0] == 255 && p->output_to_physical[1] == 3 &&
                    p->input_physical_render_target[0] == -3 && p->input_physical_render_target[1] == 7 &&
                    p->physical_format[1] == 2;
         }},
        {"\"subpass_info\": {\"output_to_physical\": [8]}", "Field 'output_to_physical' is out of range.\n", nullptr},
        {"\"subpass_info\": {\"input_physical_render_target\": [-4]}",
         "Field 'input_physical_render_target' is out of range.\n", nullptr},
        {"\"subpass_info\": {\"input_physical_render_target\": [0, 0, 0, 0, 0, 0, 0, 0, 0]}",
         "Field 'input_physical_render_target' array elements require an integer value.\n", nullptr},
        {"\"subpass_info\": {\"physical_format[9]\": 1}",
         "Field 'physical_format' array elements require an integer value.\n", nullptr},
        {"\"subpass_info\": 1", "Field 'subpass_info' requires an object value.\n", nullptr},
        {"\"viewport_count\": \"x\"", "Field 'viewport_count' requires an integer value.\n", nullptr},
        {"\"viewport_count\": 2, \"is_alpha_to_coverage_enabled\": true, \"viewport_count\": 3", "",
         [](const cmpbe_spirv_state &s) { return s.viewport_count == 3 && s.is_alpha_to_coverage_enabled == 1; }},
        {"\"is_alpha_to_coverage_enabled\": 1", "Field 'is_alpha_to_coverage_enabled' requires a boolean value.\n",
         nullptr},
    };
    for (const context_case &c : cases) {
        SCOPED_TRACE(c.members);
        // The parse has to succeed even for rows that expect a message, so that a refusal can only
        // come from the state reader.
        ASSERT_EQ(parse(std::string("{\"cmpbe_spirv_state\": {") + c.members + "}}"), 0) << messages();
        // A cleared state for each row keeps values and pointers of the previous row out of the
        // checks for zero and null.
        cmpbe_spirv_state state = {};
        const int r = cmpbep_json_read_spirv_state(&parser, &state);
        // An empty message stands for success; a row with a message expects status 3.
        EXPECT_EQ(r, c.message[0] ? 3 : 0);
        EXPECT_EQ(messages(), c.message);
        if (c.check && r == 0) {
            EXPECT_TRUE(c.check(state));
        }
    }

    /* The top level: other members are ignored, the state member must be
     * an object, and without a parsed root nothing is read. */
    cmpbe_spirv_state state = {};
    // A value other than zero shows that the next read leaves the state untouched, which a cleared
    // state could not tell apart from being reset.
    state.viewport_count = 5;
    ASSERT_EQ(parse("{\"other\": 1}"), 0);
    EXPECT_EQ(cmpbep_json_read_spirv_state(&parser, &state), 0);
    EXPECT_EQ(state.viewport_count, 5);
    ASSERT_EQ(parse("{\"cmpbe_spirv_state\": 1}"), 0);
    EXPECT_EQ(cmpbep_json_read_spirv_state(&parser, &state), 3);
    EXPECT_EQ(messages(), "Type 'cmpbe_spirv_state' requires an object value.\n");
    // This parse is refused without a message of its own, so the log checked below holds just the
    // state reader's line.
    EXPECT_EQ(parse("[]"), 3);
    EXPECT_EQ(cmpbep_json_read_spirv_state(&parser, &state), 3);
    EXPECT_EQ(messages(), "Top-level object is missing.\n");
}

/* A text that keeps changing a set's size costs the arena about twice the
 * largest arrays, not their size for every change; entries dropped by a
 * shrink come back cleared. */
uint64_t json_bytes_taken = 0;

TEST_F(json_test, resizing_a_set_again_and_again_stays_bounded)
{
    // The pool made by SetUp has to go back through the allocator it came from before that
    // allocator is replaced. TearDown then frees the new pool.
    cmpbep_pool_free_all(&pool);
    cmpbep_allocator_init(&allocator,
                          [](uint32_t size) -> void * {
                              // Bytes are added on each allocation and never taken off on free, so
                              // this is the total requested, not the amount in use. The lambda
                              // captures nothing, which lets it serve as a plain function pointer;
                              // that is why the counter lives outside the test.
                              json_bytes_taken += size;
                              return malloc(size);
                          },
                          free);
    ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
    std::string members = "\"max_bindings\": 65536, \"bindings[0]\": 7, \"bindings[65535]\": 3, "
                          "\"samplers[1]\": 1, \"yuv_data[2]\": {\"bit_depth\": 8}";
    // Every round shrinks the set to one entry and grows it back, so the text ends at the full
    // size of 65536.
    for (int i = 0; i < 300; ++i)
        members += ", \"max_bindings\": 1, \"max_bindings\": 65536";
    ASSERT_EQ(parse("{\"cmpbe_spirv_state\": {\"resource_layout\": {\"cmpbe_layout[0]\": {" + members + "}}}}"), 0);
    // Cleared after the parse, so that the memory for the large tree itself is not counted against
    // the reader.
    json_bytes_taken = 0;
    cmpbe_spirv_state state = {};
    ASSERT_EQ(cmpbep_json_read_spirv_state(&parser, &state), 0) << messages();
    // The limit is 16777216 bytes. New arrays for each of the 300 growths would exceed it even at
    // one byte per entry, as 300 * 65536 is 19660800.
    EXPECT_LT(json_bytes_taken, 16u << 20);
    const cmpbe_set_layout &set = state.resource_layout->cmpbe_layout[0];
    EXPECT_EQ(set.max_bindings, 65536u);
    // Index 0 lies within the smallest size, 1, and so keeps its 7 throughout. The entries checked
    // below were all cut off by the first shrink and must read as zero, not as their old values.
    EXPECT_EQ(set.bindings[0], 7);
    EXPECT_EQ(set.bindings[65535], 0);
    EXPECT_EQ(set.samplers[1], 0);
    EXPECT_EQ(set.yuv_data[2].bit_depth, 0u);
}

/* The offline interface compiles a SPIR-V stage against its context, and
 * a refused context fails the call with the reader's lines. */
TEST(json_offline, a_spirv_compile_reads_its_context)
{
    SPIRV_REQUIRE_TOOLS();
    const std::vector<uint32_t> words = spirv_assemble(
        "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint GLCompute %main \"main\"\n"
        "OpExecutionMode %main LocalSize 1 1 1\n%void = OpTypeVoid\n%fn = OpTypeFunction %void\n"
        "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpReturn\nOpFunctionEnd\n");
    ASSERT_FALSE(words.empty());
    // The length is given in bytes, four to a word. The string is a named variable because the
    // pairs below keep a pointer to its characters.
    const std::string length = std::to_string(words.size() * 4);
    // The three contexts are a valid one, one with a wrong type that the state reader refuses, and
    // one cut short that the parser refuses.
    for (const char *context : {"{\"cmpbe_spirv_state\": {\"viewport_count\": 1}}",
                                "{\"cmpbe_spirv_state\": {\"viewport_count\": true}}", "{\"cmpbe_spirv_state\": {"}) {
        SCOPED_TRACE(context);
        // Names and values alternate in one flat array, and pair_count is set to the number of
        // strings, 10 for five names with their values.
        const char *pairs[] = {"compiler_type", "openglessl", "shader_type",  "compute", "spirv",
                               "true",          "spirv_binary_length", length.c_str(), "context_json", context};
        zunooc_request request = {};
        request.source = words.data();
        request.pair_count = 10;
        request.pairs = pairs;
        zunooc_outputs outputs = {};
        // Only the valid context contains this ending; the second closes with true}} and the third
        // never closes.
        const bool good = strstr(context, "1}}") != nullptr;
        EXPECT_EQ(zunooc_compile(&request, &outputs), good ? ZUNOOC_OK : ZUNOOC_BAD_REQUEST);
        if (good) {
            EXPECT_EQ(outputs.error_count, 0u);
        } else {
            // This must stop the test on failure, as the lines after it read errors[0].
            ASSERT_EQ(outputs.error_count, 1u);
            EXPECT_NE(strstr(outputs.errors[0], "JSN01: "), nullptr) << outputs.errors[0];
            // The line arrives as the reader logged it, with its code and closing newline.
            EXPECT_EQ(outputs.errors[0][strlen(outputs.errors[0]) - 1], '\n');
        }
        zunooc_release_outputs(&outputs);
    }
}

} // namespace
