/* A translator for tests, the fuzz target and the developer tool: every
 * callback counts itself and, when recording, appends one line naming itself
 * and its arguments; the callback whose line starts with `refuse` fails. */
#ifndef ZUNO_CMPBE_SPIRV_MOCK_TRANSLATOR_H
#define ZUNO_CMPBE_SPIRV_MOCK_TRANSLATOR_H

#include <string.h>

#include <string>
#include <vector>

#include "cmpbe/spirv/zuno_cmpbe_spirv.h"

/* Turns a walk over a SPIR-V module into an ordered list of strings, building no IR. Each override
   formats its name and some of its arguments into one line, passes it to rec and returns rec's
   answer, so a test can compare the whole walk or make it fail at a chosen callback. Set recording
   and refuse before the walk starts. calls and count only grow, as nothing here resets them
   between walks. */
struct spirv_mock_translator : SpirvParser {
    std::vector<std::string> calls;
    uint64_t count = 0;
    bool recording = true;
    std::string refuse;
    int rec(const std::string &line)
    {
        /* Counts before the refusal check, so a refused callback is still counted and, when
           recording, is the last line added by that call. */
        ++count;
        if (recording)
            calls.push_back(line);
        /* A plain prefix match: "instruction 12" also refuses "instruction 128", and "function"
           also refuses function_call and function_end. An empty refuse would match every line,
           hence the separate test. */
        return refuse.empty() || line.compare(0, refuse.size(), refuse) != 0;
    }
    static std::string n(uint32_t v) { return std::to_string(v); }
    int on_access_chain(uint32_t id) override { return rec("access_chain " + n(id)); }
    int on_decoration(const uint32_t *d, uint32_t literals) override
    {
        /* d[1] is read only when there is a literal; further literals are left out, so decorations
           differing only there give the same line. */
        return rec("decoration " + n(d[0]) + (literals ? " " + n(d[1]) : ""));
    }
    int on_execution_mode(const uint32_t *o) override { return rec("execution_mode " + n(o[1])); }
    int on_extension(const char *name) override { return rec(std::string("extension ") + name); }
    /* Binds an accepting instruction translator to GLSL.std.450 only. */
    static int accept_ext_inst(SpirvParser *, const uint32_t *, uint32_t) { return 1; }
    int on_ext_inst_import(uint32_t id, const char *name) override
    {
        /* Bound before rec runs, so the entry stays set even when this import is refused; other
           sets leave ids[id] untouched. */
        if (strcmp(name, "GLSL.std.450") == 0)
            ids[id].value.ext_inst = accept_ext_inst;
        return rec("ext_inst_import " + n(id) + " " + name);
    }
    int on_function(uint32_t id, int is_entry) override { return rec("function " + n(id) + " " + n(is_entry)); }
    int on_function_call(const uint32_t *o, uint32_t) override { return rec("function_call " + n(o[2])); }
    int on_function_end(int is_entry) override { return rec("function_end " + n(is_entry)); }
    int on_function_parameter(uint32_t id, uint32_t type, uint32_t index) override
    {
        return rec("parameter " + n(id) + " " + n(type) + " " + n(index));
    }
    int on_kill() override { return rec("kill"); }
    int on_label(uint32_t id) override { return rec("label " + n(id)); }
    int on_phi(const uint32_t *o, uint32_t label) override { return rec("phi " + n(o[1]) + " in " + n(label)); }
    int on_return() override { return rec("return"); }
    int on_return_value(uint32_t id) override { return rec("return_value " + n(id)); }
    int on_type(uint32_t id) override { return rec("type " + n(id)); }
    int on_unreachable() override { return rec("unreachable"); }
    int on_variable(uint32_t id, uint32_t type, uint32_t sc) override
    {
        return rec("variable " + n(id) + " " + n(type) + " " + n(sc));
    }
    int on_begin_module() override { return rec("begin_module"); }
    int on_instruction(uint32_t opcode, const uint32_t *, uint32_t) override { return rec("instruction " + n(opcode)); }
    int on_branch(uint32_t from, uint32_t to) override { return rec("branch " + n(from) + " " + n(to)); }
    int on_branch_conditional(uint32_t from, uint32_t c, uint32_t t, uint32_t f) override
    {
        return rec("branch_conditional " + n(from) + " " + n(c) + " " + n(t) + " " + n(f));
    }
    int on_enter_function(uint32_t id) override { return rec("enter_function " + n(id)); }
    int on_enter_block(uint32_t id) override { return rec("enter_block " + n(id)); }
    int on_phi_inputs(const uint32_t *, uint32_t count, uint32_t id) override
    {
        /* The count parameter hides the member tally here: 4 for id 12 gives "phi_inputs 12 4". */
        return rec("phi_inputs " + n(id) + " " + n(count));
    }
    int on_switch(const uint32_t *, uint32_t count, uint32_t label) override
    {
        return rec("switch " + n(count) + " in " + n(label));
    }
    int on_layer_store() override { return rec("layer_store"); }
    int on_workgroup_size_constant(const uint32_t *o) override { return rec("workgroup_size " + n(o[1])); }
    int on_end_module_scan() override { return rec("end_module_scan"); }
    /* Refusing "end_module" also refuses end_module_scan, which shares the prefix. */
    int on_end_module() override { return rec("end_module"); }
    int on_entry_point_end() override { return rec("entry_point_end"); }
};

#endif
