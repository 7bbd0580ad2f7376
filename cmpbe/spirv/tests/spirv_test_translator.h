/* A translator for tests, the fuzz target and the developer tool: the real
 * translator, with the callbacks of the parts not built yet accepted (an IR
 * function per SPIR-V function, ending in an exit block; everything else
 * passed over), so that types, constants, values and module metadata can
 * be checked on whole modules. */
#ifndef ZUNO_CMPBE_SPIRV_TEST_TRANSLATOR_H
#define ZUNO_CMPBE_SPIRV_TEST_TRANSLATOR_H

#include <functional>
#include <string>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"

struct spirv_test_translator : SpirvTranslator {
    /* Runs at the end of the entry point, inside the final walk. */
    std::function<void(spirv_test_translator &)> at_entry_end;

    int on_function(uint32_t id, int is_entry) override
    {
        const std::string name = is_entry ? "__start" : "_" + std::to_string(id);
        const char *copy = cmpbep_str_dup_n(shader->arena, name.c_str(), (int32_t)name.size());
        cmpbep_function *f = copy ? cmpbe_build_function(shader, 0, nullptr, copy, is_entry ? 1 : 0, 0, nullptr)
                                  : nullptr;
        if (!f)
            return spirv_report_out_of_memory(this);
        values[id].kind = SPIRV_VALUE_FUNCTION;
        values[id].value = f;
        ir_function = f;
        current_block = nullptr;
        return 1;
    }
    int on_function_end(int is_entry) override
    {
        if (ir_function) {
            cmpbep_block *exit = cmpbep_block_new(shader, ir_function);
            if (!exit || !cmpbep_block_set_terminator(shader, exit, CMPBE_TERM_KIND_EXIT, nullptr, nullptr, nullptr) ||
                (current_block &&
                 !cmpbep_block_set_terminator(shader, current_block, CMPBE_TERM_KIND_JUMP, nullptr, exit, nullptr)))
                return spirv_report_out_of_memory(this);
        }
        return SpirvTranslator::on_function_end(is_entry);
    }
    /* The extended instructions are passed over too. */
    static int accept_ext_inst(SpirvParser *, const uint32_t *, uint32_t) { return 1; }
    int on_ext_inst_import(uint32_t id, const char *name) override
    {
        if (!SpirvTranslator::on_ext_inst_import(id, name))
            return 0;
        ids[id].value.ext_inst = accept_ext_inst;
        return 1;
    }
    int on_access_chain(uint32_t) override { return 1; }
    int on_function_call(const uint32_t *, uint32_t) override { return 1; }
    int on_function_parameter(uint32_t, uint32_t, uint32_t) override { return 1; }
    int on_phi(const uint32_t *, uint32_t) override { return 1; }
    int on_return_value(uint32_t) override { return on_return(); }
    int on_variable(uint32_t, uint32_t, uint32_t) override { return 1; }
    int on_instruction(uint32_t, const uint32_t *, uint32_t) override { return 1; }
    int on_branch_conditional(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
    int on_phi_inputs(const uint32_t *, uint32_t, uint32_t) override { return 1; }
    int on_switch(const uint32_t *, uint32_t, uint32_t) override { return 1; }
    int on_entry_point_end() override
    {
        if (at_entry_end)
            at_entry_end(*this);
        return 1;
    }
};

#endif
