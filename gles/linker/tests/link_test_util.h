/* What the linker's tests share: a full common context over the simulated
 * device with one linear chunk open (as a link has), the import of one
 * symbol table through both arena passes, and the books of the memory
 * module that tell whether anything was left behind. */
#ifndef ZUNO_LINK_TEST_UTIL_H
#define ZUNO_LINK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "gles/linker/src/zuno_link_priv.h"
#include "gles/linker/src/zuno_link_variant.h"
#include "platform/sim/zuno_sim.h"

/* The limits every GLES link passes. */
/* A binary cache in memory that records each `get` (its key, and whether
 * it was a size query) and counts the stores. */
struct link_memory_cache {
    /* Keys and values are raw bytes held with an explicit length, so embedded zeros are kept. */
    std::map<std::string, std::string> entries;
    std::vector<std::pair<std::string, bool>> gets;
    int sets = 0;
    /* Hands out this object's address as the user pointer. A copy of the struct would still point
       at the original, so use it in place. */
    link_cache_callbacks callbacks{ set, get, this };

    static void set(const void *key, int32_t key_size, const void *data, int32_t size, void *user)
    {
        link_memory_cache *c = static_cast<link_memory_cache *>(user);
        /* Counts calls, not entries: storing the same key twice raises this to 2 while the map
           keeps one entry, the later data. */
        ++c->sets;
        c->entries[std::string(static_cast<const char *>(key), (size_t)key_size)] =
            std::string(static_cast<const char *>(data), (size_t)size);
    }
    static int32_t get(const void *key, int32_t key_size, void *buffer, int32_t size, void *user)
    {
        link_memory_cache *c = static_cast<link_memory_cache *>(user);
        const std::string k(static_cast<const char *>(key), (size_t)key_size);
        /* Recorded before the lookup, so misses show up in the list too. */
        c->gets.emplace_back(k, buffer == nullptr);
        auto it = c->entries.find(k);
        if (it == c->entries.end())
            return 0;
        if (!buffer)
            return (int32_t)it->second.size();
        /* Copies no more than the caller's buffer holds and returns the bytes copied: a 10-byte
           entry read with size 4 gives 4. A miss returns 0. */
        const size_t n = (size_t)size < it->second.size() ? (size_t)size : it->second.size();
        memcpy(buffer, it->second.data(), n);
        return (int32_t)n;
    }
};

inline const link_limits &link_gles_limits()
{
    /* The macro drops the word and keeps the value, so a value's position in the .def file alone
       decides its index in the table. */
    static const link_limits limits = { {
#define GLES_LINK_LIMIT(word, value) value,
#include "gles/src/zuno_gles_link_limits.def"
#undef GLES_LINK_LIMIT
    } };
    return limits;
}

/* Base fixture that owns the context, the open linear chunk and the committed arena blocks, and
   gives them back in TearDown in reverse order of dependence. */
class link_test : public ::testing::Test {
protected:
    cctx_context *ctx = nullptr;
    cmem_linear_chunk *chunk = nullptr;
    std::vector<void *> blocks; /* arena blocks the test committed */

    void SetUp() override
    {
        /* The simulated platform has to be in place before the context is created on top of it. */
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
        ctx = cctx_create_default();
        ASSERT_NE(ctx, nullptr);
        chunk = cmem_linear_chunk_begin(&ctx->cpom.linear);
        ASSERT_NE(chunk, nullptr);
    }
    void TearDown() override
    {
        /* This switch is global; clearing it keeps a failure set up by one test from reaching the
           next. */
        linkp_fail_alloc = 0;
        /* The blocks go back before the context that they were allocated through is released. */
        for (void *b : blocks)
            cmem_heap_free(b);
        /* A derived fixture may already have released the chunk and set it to null, as
           link_program_test does. */
        if (chunk)
            cmem_linear_chunk_release(chunk);
        cctx_release(ctx);
        base_platform_set_ops(nullptr);
    }

    /* One table through the count pass, the commit and the fill pass. */
    int import_table(const cmpbe_chunk_SSYM *table, link_symbol_list *list, uint32_t stage, uint8_t flags,
                     link_log *log)
    {
        link_arena arena;
        link_arena_reset(&arena, ctx);
        arena.stage = stage;
        arena.flags = flags;
        /* The first pass only sizes the arena. Both passes must get the same table, list and
           flags, or the fill would not match the committed size. */
        int status = link_import_symbol_table(ctx, &arena, table, list, log);
        if (status != 0)
            return status;
        void *block = nullptr;
        status = link_arena_commit(ctx, &arena, &block);
        if (status != 0)
            return status;
        /* Recorded before the fill pass, so TearDown frees the block even if that pass fails.
           Imported symbols stay valid until then. */
        blocks.push_back(block);
        return link_import_symbol_table(ctx, &arena, table, list, log);
    }
};

/* The same with a log on the context. */
class link_log_test : public link_test {
protected:
    link_log log;
    void SetUp() override
    {
        /* The base comes first because the log is bound to the context; TearDown clears the log
           before the context goes. */
        link_test::SetUp();
        link_log_init(&log, ctx);
    }
    void TearDown() override
    {
        link_log_clear(&log);
        link_test::TearDown();
    }
    std::string text() const
    {
        const char *t = link_log_get_text(&log);
        /* A log without text reads as an empty string, so tests can compare it directly. */
        return t ? std::string(t) : std::string();
    }
    /* `blob` as a reader (destroyed by the caller). */
    link_blob_reader *reader_of(const std::vector<uint8_t> &blob)
    {
        /* The reader uses the context's heap, so it has to be destroyed before TearDown. */
        return link_blob_reader_create(&ctx->cpom.heap, blob.data(), blob.size());
    }
};

/* Live bytes of the linker's memory channels and the base allocator's
 * blocks and providers. */
struct link_books {
    /* In the order of the channel table in link_books_of. */
    int64_t channel_bytes[3];
    size_t blocks, providers;
    /* A snapshot from before an operation equals one from after it when the operation left no net
       change in any of these figures. */
    bool operator==(const link_books &o) const
    {
        return channel_bytes[0] == o.channel_bytes[0] && channel_bytes[1] == o.channel_bytes[1] &&
               channel_bytes[2] == o.channel_bytes[2] && blocks == o.blocks && providers == o.providers;
    }
};

/* Counts by walking the links; the caller holds whatever lock guards the list. */
static inline size_t link_test_list_length(const cutils_dlist *list)
{
    size_t n = 0;
    for (const cutils_dlist_item *it = list->first; it; it = it->next)
        ++n;
    return n;
}

/* Each bucket is read atomically but the sum is not one atomic snapshot, so compare books only
   while no other thread allocates. The two lists are counted under the allocator's mutex. */
static inline link_books link_books_of(cctx_context *ctx)
{
    static const uint32_t channels[3] = { 1, 11, 12 };
    link_books b = {};
    for (int i = 0; i < 3; ++i)
        for (const cmem_histogram_bucket &bucket : ctx->channel_histograms[channels[i]].buckets)
            b.channel_bytes[i] += __atomic_load_n(&bucket.bytes, __ATOMIC_SEQ_CST);
    cmem_base_allocator *ba = &ctx->mem.base_alloc;
    pthread_mutex_lock(&ba->mutex);
    b.blocks = link_test_list_length(&ba->blocks);
    b.providers = link_test_list_length(&ba->providers);
    pthread_mutex_unlock(&ba->mutex);
    return b;
}

/* The first n bytes of a variant's uploaded code, read back through its
 * mapping (whose address must be the variant's). */
inline std::vector<uint8_t> link_test_read_code(const link_stage_variant &v, size_t n)
{
    /* Mapping takes a non-const handle, so a copy is used and the variant stays untouched. */
    cmem_hmem_handle handle = v.code_memory;
    cmem_mapping mapping;
    EXPECT_EQ(cmem_hmem_map(&handle, &mapping), 0);
    if (!mapping.cpu)
        return {};
    /* Makes the device's view of the bytes visible to the CPU, so it has to come before the copy. */
    cmem_mapping_sync_range_to_cpu(&mapping, mapping.cpu, n);
    EXPECT_EQ(mapping.gpu_va, v.code_address);
    /* Copied out while the mapping is still open; n must not exceed the mapped size. */
    std::vector<uint8_t> out(static_cast<uint8_t *>(mapping.cpu), static_cast<uint8_t *>(mapping.cpu) + n);
    cmem_mapping_unmap(&mapping);
    return out;
}

/* Nodes and lists that live as long as the test. */
class link_trees {
public:
    link_symbol *node(uint32_t kind, const char *name, uint8_t stages = 0x20)
    {
        nodes_.emplace_back();
        /* Earlier node pointers stay valid because a deque does not move its elements when it
           grows at the end. */
        link_symbol *s = &nodes_.back();
        memset(s, 0, sizeof(*s));
        /* After the zero fill, locations, block index and binding are set to -1, since 0 would be
           a real value. */
        for (int32_t &l : s->stage_location)
            l = -1;
        s->kind = kind;
        names_.emplace_back(name ? name : "");
        /* Points into the string's own buffer, which stays put for the same reason as the nodes. */
        s->name = &names_.back()[0];
        s->explicit_location = -1;
        s->assigned_location = -1;
        s->block_index = -1;
        s->binding = -1;
        s->active_stages = s->allocated_stages = s->declared_stages = s->used_stages = stages;
        s->location_count = 1;
        if (kind <= LINK_TYPE_UINT) {
            s->basic.vector_size = 1;
            s->basic.scalar_size = 2;
        }
        return s;
    }
    link_symbol *array(const char *name, link_symbol *element, uint32_t length)
    {
        link_symbol *a = node(LINK_TYPE_ARRAY, name, element->active_stages);
        a->array.element = element;
        a->array.length = a->array.length_copy = length;
        /* A length of 0 counts as one element: an element of 4 locations gives 12 for length 3 and
           4 for length 0. */
        a->location_count = element->location_count * (length ? length : 1);
        return a;
    }
    link_symbol *aggregate(uint32_t kind, const char *name, std::initializer_list<link_symbol *> members)
    {
        link_symbol *s = node(kind, name);
        /* The initializer list's storage ends with the call, so the member pointers are copied
           into a vector that lives as long as this object. */
        members_.emplace_back(members);
        /* Replaces the 1 that node() sets, so the sum covers the members only and an empty
           aggregate has 0. */
        s->location_count = 0;
        for (link_symbol *m : members)
            s->location_count += m->location_count;
        if (kind == LINK_TYPE_BLOCK) {
            s->block.member_count = (uint32_t)members.size();
            s->block.members = members_.back().data();
        } else {
            s->structure.member_count = (uint32_t)members.size();
            s->structure.members = members_.back().data();
        }
        return s;
    }
    link_symbol_list list(std::initializer_list<link_symbol *> symbols)
    {
        refs_.emplace_back();
        for (link_symbol *s : symbols) {
            link_symbol_ref r = {};
            r.symbol = s;
            refs_.back().push_back(r);
        }
        link_symbol_list l = {};
        /* Taken after the loop, because push_back may move the vector's storage. */
        l.entries = refs_.back().data();
        l.count = l.capacity = refs_.back().size();
        return l;
    }

private:
    std::deque<link_symbol> nodes_;
    std::deque<std::string> names_;
    std::deque<std::vector<link_symbol *>> members_;
    std::deque<std::vector<link_symbol_ref>> refs_;
};

#endif
