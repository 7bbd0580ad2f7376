/* Counts of a compiled program's clauses, read back from its container's
 * bytes with the simulator's decoder: every code block is walked clause by
 * clause from its first quadword, so a count is also a check that the code
 * decodes. Shared by the tool that prints the internal programs' figures and
 * the corpus tests. */
#ifndef ZUNO_SIM_CLAUSE_CENSUS_H
#define ZUNO_SIM_CLAUSE_CENSUS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/backend/target/zuno_backend_isa.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "platform/sim/zuno_sim_clause.h"

struct sim_clause_census {
    uint64_t blocks = 0;  /* code blocks (entry points and variants) */
    uint64_t clauses = 0;
    uint64_t tuples = 0;
    uint64_t nops = 0;    /* unit positions holding a NOP, two a tuple */
    void add(const sim_clause_census &o)
    {
        blocks += o.blocks;
        clauses += o.clauses;
        tuples += o.tuples;
        nops += o.nops;
    }
    double tuples_per_clause() const { return clauses ? double(tuples) / double(clauses) : 0.0; }
    double nop_share() const { return tuples ? 50.0 * double(nops) / double(tuples) : 0.0; } /* percent */
};

/* Walks one code block (without the data a program keeps after its code):
 * clauses from its first byte, and the zero quadwords that pad a function
 * to where the next one starts or end the block. "" or where and why the
 * walk stopped. */
inline std::string sim_census_code(const uint8_t *code, size_t size, sim_clause_census &out)
{
    static const uint32_t no_row = kestrin_isa_opcode_count();
    size_t at = 0;
    ++out.blocks;
    while (at < size) {
        zuno_sim_clause c;
        std::string error;
        if (size - at < 16 || !zuno_sim_decode_clause(code + at, size - at, c, error) || !c.quadwords)
            return "byte " + std::to_string(at) + ": " +
                   (!error.empty() ? error : size - at < 16 ? "a partial quadword" : "a clause of no quadwords");
        if (!c.tuple_count) {
            at += 16;
            continue;
        }
        ++out.clauses;
        out.tuples += c.tuple_count;
        for (const zuno_sim_tuple &t : c.tuples) {
            if (t.fma_opcode == no_row || t.add_opcode == no_row)
                return "byte " + std::to_string(at) + ": a tuple no row decodes";
            out.nops += strstr(zuno_sim_opcode_name(t.fma_opcode), "NOP") != nullptr;
            out.nops += strstr(zuno_sim_opcode_name(t.add_opcode), "NOP") != nullptr;
        }
        at += 16 * size_t(c.quadwords);
    }
    return "";
}

/* Calls `each` with every code block of every stage block of a container
 * (its code without the data kept after it) until it returns a problem.
 * "" or why not. */
inline std::string sim_each_code_block(const void *bytes, size_t size,
                                       const std::function<std::string(const uint8_t *, size_t)> &each)
{
    std::vector<void *> blocks;
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(
        &stream,
        [](void *user, size_t n) -> void * {
            void *p = calloc(1, n ? n : 1);
            if (p)
                static_cast<std::vector<void *> *>(user)->push_back(p);
            return p;
        },
        [](void *, void *) {}, [](cmpbe_chunk_stream *, int, const char *) {}, bytes, size);
    stream.user_data = &blocks;
    cmpbe_chunk_QCF2 *root = nullptr;
    std::string problem;
    if (cmpbe_chunk_read_QCF2(&stream, &root) != 0 || !root)
        problem = "the container does not read back";
    const cmpbe_chunk_CMMN *commons[] = {
        !root || !root->cver ? nullptr : &root->cver->cmmn, !root || !root->ctsc ? nullptr : &root->ctsc->cmmn,
        !root || !root->ctse ? nullptr : &root->ctse->cmmn, !root || !root->cgeo ? nullptr : &root->cgeo->cmmn,
        !root || !root->cfra ? nullptr : &root->cfra->cmmn, !root || !root->ccom ? nullptr : &root->ccom->cmmn,
    };
    for (const cmpbe_chunk_CMMN *common : commons)
        for (uint32_t e = 0; common && problem.empty() && e < common->nof_ebin; ++e) {
            const cmpbe_chunk_EBIN &entry = common->ebin[e];
            /* The code ends where the data it keeps after it starts. */
            const uint32_t end = entry.data_section_offset && entry.data_section_offset < entry.objc.size
                                     ? entry.data_section_offset
                                     : entry.objc.size;
            problem = each(entry.objc.data, end);
            if (!problem.empty())
                problem = "code block " + std::to_string(e) + ", " + problem;
        }
    for (void *p : blocks)
        free(p);
    return problem;
}

/* Every code block of every stage block of a container. "" or why not. */
inline std::string sim_census_container(const void *bytes, size_t size, sim_clause_census &out)
{
    return sim_each_code_block(bytes, size,
                               [&out](const uint8_t *code, size_t n) { return sim_census_code(code, n, out); });
}

#endif
