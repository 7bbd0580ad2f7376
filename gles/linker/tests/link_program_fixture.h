/* What the program-level linker tests share: stage containers built from
 * fixture descriptions, written to bytes and linked through the driver
 * into a program the fixture releases. */
#ifndef ZUNO_LINK_PROGRAM_FIXTURE_H
#define ZUNO_LINK_PROGRAM_FIXTURE_H

#include <string.h>

#include <string>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/tests/link_test_util.h"

class link_program_test : public link_log_test {
protected:
    qcf2fx::arena fixtures;
    std::vector<uint8_t> bytes[LINK_SLOT_COUNT];
    link_program *program = nullptr;
    link_books baseline = {};
    /* A validating link checks the limits the GLES layer passes. */
    link_limits limits_storage = link_gles_limits();
    /* The varyings a link captures (none when null). */
    const link_xfb_request *xfb = nullptr;

    void SetUp() override
    {
        link_log_test::SetUp();
        /* The driver opens the link's chunk itself. */
        cmem_linear_chunk_release(chunk);
        chunk = nullptr;
        baseline = link_books_of(ctx);
    }
    void TearDown() override
    {
        link_program_release(program);
        program = nullptr;
        link_log_test::TearDown();
    }

    const link_limits *limits() const { return &limits_storage; }

    /* Containers for the validating target are built as 18.0.0. */
    void put(uint32_t slot, cmpbe_chunk_QCF2 *root)
    {
        if (root->vehw.core == cmpbe_chunk_VEHW_core_kq4)
            root->vehw.minor = 0;
        bytes[slot] = qcf2fx::write(root);
        ASSERT_FALSE(bytes[slot].empty());
    }
    uint8_t mask() const
    {
        uint8_t m = 0;
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
            if (!bytes[s].empty())
                m |= (uint8_t)(1u << s);
        return m;
    }
    /* Links the stages put so far into a fresh program (kept on success
     * and on failure, as the caller's entry would hold it). */
    int link(bool validating = false, bool with_log = true)
    {
        link_program_release(program);
        program = link_program_create(ctx, mask());
        if (!program)
            return 2;
        const void *containers[LINK_SLOT_COUNT] = {};
        uint64_t sizes[LINK_SLOT_COUNT] = {};
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            containers[s] = bytes[s].empty() ? nullptr : bytes[s].data();
            sizes[s] = bytes[s].size();
        }
        return link_program_link_driver(ctx, program, mask(), containers, sizes, nullptr, xfb,
                                        validating ? limits() : nullptr, with_log ? &log : nullptr, 0);
    }

    static cmpbe_chunk_SYMB *symb(cmpbe_chunk_SSYM &table, const char *name)
    {
        for (uint32_t i = 0; i < table.count; ++i)
            if (strcmp((const char *)table.symb[i].name.data, name) == 0)
                return &table.symb[i];
        return nullptr;
    }
    static void locate(cmpbe_chunk_SSYM &table, const char *name, uint16_t location)
    {
        cmpbe_chunk_SYMB *s = symb(table, name);
        ASSERT_NE(s, nullptr) << name;
        s->flags |= cmpbe_chunk_symbol_flags_EXPLICIT_LOCATION;
        s->location = location;
    }
    /* Makes `symbol` an array of `size` of its type (of `element` when
     * given) at `address`. */
    void arrayed(cmpbe_chunk_SYMB *symbol, uint32_t size, uint32_t address, const cmpbe_chunk_TYPE *element = nullptr)
    {
        cmpbe_chunk_TPAR *array = fixtures.make<cmpbe_chunk_TPAR>();
        array->array_size = size;
        array->element_type = element ? *element : symbol->type;
        symbol->type = cmpbe_chunk_TYPE{};
        symbol->type.tpar = array;
        symbol->address = address;
    }
    static void deactivate(cmpbe_chunk_SSYM &table, const char *name)
    {
        cmpbe_chunk_SYMB *s = symb(table, name);
        ASSERT_NE(s, nullptr) << name;
        s->flags &= (uint8_t)~(cmpbe_chunk_symbol_flags_ACTIVE | cmpbe_chunk_symbol_flags_IS_SYNTACTICALLY_USED);
        s->address = 0xffffffffu;
    }

    static const link_symbol *find(const link_program_list &list, const char *name)
    {
        for (uint32_t i = 0; i < list.count; ++i)
            if (strcmp(list.symbols[i]->name, name) == 0)
                return list.symbols[i];
        return nullptr;
    }
    static std::vector<std::string> names(const link_program_list &list)
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list.count; ++i)
            out.push_back(list.symbols[i]->name);
        return out;
    }
    /* The user-visible locations of a symbol's map entries. */
    static std::vector<int32_t> locations(const link_location_map &map, const link_symbol *s)
    {
        std::vector<int32_t> out;
        if (!s || s->assigned_location < 0)
            return out;
        for (uint32_t k = 0; k < s->location_count && (uint64_t)s->assigned_location + k < map.count; ++k)
            out.push_back(map.entries[s->assigned_location + k].location);
        return out;
    }
};

#endif
