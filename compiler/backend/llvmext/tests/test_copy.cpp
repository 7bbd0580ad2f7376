/* The deep copies of container records: every fixture container copied and
 * compared with its source through the printer and the writer, the copy
 * proven to live in the pool alone, the string and list rules, and a pool
 * that fails at every allocation in turn. */
#include <gtest/gtest.h>

#include <ctype.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compiler/backend/llvmext/tests/llvmext_test_util.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

void *heap_malloc(void *, size_t size)
{
    return malloc(size);
}
void heap_free(void *, void *ptr)
{
    free(ptr);
}

/* A container read into allocations that the test can find again. */
struct source_tree {
    std::vector<std::pair<uint8_t *, size_t>> blocks;
    cmpbe_chunk_QCF2 *root = nullptr;

    static void *track(void *user, size_t size)
    {
        void *p = malloc(size);
        static_cast<source_tree *>(user)->blocks.emplace_back(static_cast<uint8_t *>(p), size);
        return p;
    }
    explicit source_tree(const std::vector<uint8_t> &bytes)
    {
        cmpbe_chunk_stream s;
        cmpbe_chunk_read_stream_init(&s, track, heap_free, nullptr, bytes.data(), bytes.size());
        s.user_data = this;
        EXPECT_EQ(cmpbe_chunk_read_QCF2(&s, &root), 0);
    }
    ~source_tree()
    {
        for (auto &b : blocks)
            free(b.first);
    }
    /* Overwrites every byte of the tree. */
    void poison()
    {
        for (auto &b : blocks)
            memset(b.first, 0xA5, b.second);
    }
};

template <typename T>
std::vector<uint8_t> written(int (*write)(cmpbe_chunk_stream *, const T *), const T *record)
{
    cmpbe_chunk_stream s;
    EXPECT_EQ(cmpbe_chunk_stream_init(&s, heap_malloc, heap_free, nullptr), 0);
    EXPECT_EQ(write(&s, record), 0);
    std::vector<uint8_t> bytes(s.data, s.data + s.available);
    cmpbe_chunk_stream_destroy(&s);
    return bytes;
}

std::string printed(const cmpbe_chunk_QCF2 *root)
{
    cmpbe_chunk_stream s;
    EXPECT_EQ(cmpbe_chunk_stream_init(&s, heap_malloc, heap_free, nullptr), 0);
    EXPECT_EQ(cmpbe_chunk_print_QCF2(&s, root), 0);
    std::string text(reinterpret_cast<const char *>(s.data), s.available);
    cmpbe_chunk_stream_destroy(&s);
    return text;
}

/* The printed text with each object name's address replaced by its rank of
 * first appearance; the addresses go to `addresses`. Names are an
 * identifier, "_" and at least six hex digits. */
std::string normalised(const std::string &text, std::vector<uintptr_t> *addresses)
{
    std::string out;
    std::map<std::string, size_t> ranks;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i + 1;
        if (text[i] == '_' && i > 0 && isalnum((unsigned char)text[i - 1])) {
            while (j < text.size() && isxdigit((unsigned char)text[j]) && !isupper((unsigned char)text[j]))
                ++j;
            if (j - i - 1 >= 6 && (j == text.size() || (!isalnum((unsigned char)text[j]) && text[j] != '_'))) {
                std::string hex = text.substr(i + 1, j - i - 1);
                auto it = ranks.find(hex);
                if (it == ranks.end()) {
                    it = ranks.emplace(hex, ranks.size()).first;
                    addresses->push_back((uintptr_t)strtoull(hex.c_str(), nullptr, 16));
                }
                out += "_#" + std::to_string(it->second);
                i = j;
                continue;
            }
            j = i + 1;
        }
        out += text[i];
        i = j;
    }
    return out;
}

bool in_pool(const mempool &pool, uintptr_t address)
{
    for (const cmpbep_pool_block *b = pool.current; b; b = b->link)
        if (address >= (uintptr_t)b->data && address < (uintptr_t)b->data + b->size)
            return true;
    return false;
}

/* Every function record and symbol record of a container. */
void collect(const cmpbe_chunk_QCF2 *root, std::vector<const cmpbe_chunk_EBIN *> &ebins,
             std::vector<const cmpbe_chunk_SYMB *> &symbols)
{
    auto add_symbols = [&](const cmpbe_chunk_SSYM &list) {
        for (u32 i = 0; i < list.count; ++i)
            symbols.push_back(&list.symb[i]);
    };
    const cmpbe_chunk_CMMN *commons[] = {
        root->ccom ? &root->ccom->cmmn : nullptr, root->cfra ? &root->cfra->cmmn : nullptr,
        root->cver ? &root->cver->cmmn : nullptr, root->ctsc ? &root->ctsc->cmmn : nullptr,
        root->ctse ? &root->ctse->cmmn : nullptr, root->cgeo ? &root->cgeo->cmmn : nullptr,
    };
    for (const cmpbe_chunk_CMMN *c : commons) {
        if (!c)
            continue;
        for (const cmpbe_chunk_SSYM *list : { &c->sinp, &c->sout, &c->suni, &c->simg, &c->ssmp, &c->s3bo })
            add_symbols(*list);
        for (u32 i = 0; i < c->nof_ebin; ++i)
            ebins.push_back(&c->ebin[i]);
    }
    if (root->cble) {
        add_symbols(root->cble->suni);
        add_symbols(root->cble->svar);
        ebins.push_back(&root->cble->ebin);
    }
}

} // namespace

/* Printed alike (object names aside), written alike, every object of the
 * copy inside the pool, and the copy unchanged when every byte of the
 * source is overwritten. */
TEST(chunk_copy, fixture_copies_match_their_sources_and_share_nothing)
{
    std::vector<qcf2fx::named> fixtures = qcf2fx::all();
    ASSERT_GE(fixtures.size(), 10u);
    for (const qcf2fx::named &fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        counting_reset();
        source_tree source(fixture.bytes);
        ASSERT_NE(source.root, nullptr);
        counted_pool p;
        cmpbe_chunk_QCF2 *copy = static_cast<cmpbe_chunk_QCF2 *>(kestrin_pool_alloc(&p.pool, sizeof(*copy)));
        ASSERT_EQ(cmpbe_chunk_copy_QCF2(copy, source.root, &p.pool), 1);

        std::vector<uintptr_t> source_names, copy_names;
        const std::string copy_text = printed(copy);
        EXPECT_EQ(normalised(copy_text, &copy_names), normalised(printed(source.root), &source_names));
        EXPECT_EQ(copy_names.size(), source_names.size());
        EXPECT_GE(copy_names.size(), 7u); /* the smallest container has 7 objects */
        for (uintptr_t address : copy_names)
            EXPECT_TRUE(in_pool(p.pool, address)) << std::hex << address;
        EXPECT_EQ(written(cmpbe_chunk_write_QCF2, copy), fixture.bytes);

        std::vector<const cmpbe_chunk_EBIN *> ebins;
        std::vector<const cmpbe_chunk_SYMB *> symbols;
        collect(source.root, ebins, symbols);
        for (const cmpbe_chunk_EBIN *ebin : ebins) {
            auto *c = static_cast<cmpbe_chunk_EBIN *>(kestrin_pool_alloc(&p.pool, sizeof(cmpbe_chunk_EBIN)));
            ASSERT_EQ(cmpbe_chunk_copy_EBIN(c, ebin, &p.pool), 1);
            EXPECT_EQ(written(cmpbe_chunk_write_EBIN, c), written(cmpbe_chunk_write_EBIN, ebin));
        }
        for (const cmpbe_chunk_SYMB *symbol : symbols) {
            auto *c = static_cast<cmpbe_chunk_SYMB *>(kestrin_pool_alloc(&p.pool, sizeof(cmpbe_chunk_SYMB)));
            ASSERT_EQ(cmpbe_chunk_copy_SYMB(c, symbol, &p.pool), 1);
            EXPECT_EQ(written(cmpbe_chunk_write_SYMB, c), written(cmpbe_chunk_write_SYMB, symbol));
        }

        source.poison();
        EXPECT_EQ(printed(copy), copy_text);
    }
}

TEST(chunk_copy, strings_are_padded_to_whole_words_with_a_zero_after_the_text)
{
    struct string_case {
        const char *text;
        uint64_t buffer;
    };
    const string_case cases[] = { { "abcde", 8 }, { "abcd", 8 }, { "abc", 4 }, { "", 4 } };
    for (const string_case &c : cases) {
        SCOPED_TRACE(c.text);
        counting_reset();
        counted_pool p(1); /* every request of 2 bytes or more gets a chunk of exactly its size */
        std::string text = c.text;
        cmpbe_chunk_SYMB source = {};
        source.name = cmpbe_chunk_STRI{ (u32)text.size(), reinterpret_cast<u8 *>(&text[0]) };
        cmpbe_chunk_SYMB copy = {};
        ASSERT_EQ(cmpbe_chunk_copy_STRI(&copy.name, &source.name, &p.pool), 1);
        EXPECT_EQ(counting().asked.back(), 32 + c.buffer);
        EXPECT_EQ(copy.name.size, text.size());
        ASSERT_NE(copy.name.data, nullptr);
        EXPECT_NE(copy.name.data, source.name.data);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(copy.name.data), copy.name.size), text);
        for (uint64_t i = text.size(); i < c.buffer; ++i)
            EXPECT_EQ(copy.name.data[i], 0) << i;
    }
}

TEST(chunk_copy, lists_optionals_and_nested_types)
{
    counting_reset();
    qcf2fx::arena a;
    counted_pool p;

    /* An empty list copies to a valid empty allocation. */
    cmpbe_chunk_SSYM empty = {};
    cmpbe_chunk_SSYM empty_copy = {};
    ASSERT_EQ(cmpbe_chunk_copy_SSYM(&empty_copy, &empty, &p.pool), 1);
    EXPECT_EQ(empty_copy.count, 0u);
    EXPECT_NE(empty_copy.symb, nullptr);

    /* An array of 2 arrays of 3 structures { float x; float y[4]; }. */
    cmpbe_chunk_TPST *st = a.make<cmpbe_chunk_TPST>();
    st->type_name = a.stri("S");
    st->nof_members = 2;
    st->tpse = a.make<cmpbe_chunk_TPSE>(2);
    st->tpse[0].name = a.stri("x");
    st->tpse[0].type.tpge = a.make<cmpbe_chunk_TPGE>();
    st->tpse[1].name = a.stri("y");
    st->tpse[1].type.tpar = a.make<cmpbe_chunk_TPAR>();
    st->tpse[1].type.tpar->array_size = 4;
    st->tpse[1].type.tpar->element_type.tpge = st->tpse[0].type.tpge;
    cmpbe_chunk_TPAR *inner = a.make<cmpbe_chunk_TPAR>();
    inner->array_size = 3;
    inner->element_type.tpst = st;
    cmpbe_chunk_TPAR *outer = a.make<cmpbe_chunk_TPAR>();
    outer->array_size = 2;
    outer->element_type.tpar = inner;
    cmpbe_chunk_SYMB symbol = {};
    symbol.name = a.stri("s");
    symbol.type.tpar = outer;

    cmpbe_chunk_SYMB copy = {};
    ASSERT_EQ(cmpbe_chunk_copy_SYMB(&copy, &symbol, &p.pool), 1);
    EXPECT_EQ(copy.symd, nullptr); /* absent stays absent */
    EXPECT_EQ(copy.sini, nullptr);
    const cmpbe_chunk_TPAR *o = copy.type.tpar;
    ASSERT_TRUE(o && o != outer && o->array_size == 2);
    const cmpbe_chunk_TPAR *i = o->element_type.tpar;
    ASSERT_TRUE(i && i != inner && i->array_size == 3);
    const cmpbe_chunk_TPST *s = i->element_type.tpst;
    ASSERT_TRUE(s && s != st && s->nof_members == 2 && s->tpse != st->tpse);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->tpse[1].name.data)), "y");
    const cmpbe_chunk_TPAR *y = s->tpse[1].type.tpar;
    ASSERT_TRUE(y && y != st->tpse[1].type.tpar && y->array_size == 4);
    EXPECT_TRUE(y->element_type.tpge && y->element_type.tpge != st->tpse[0].type.tpge);
    EXPECT_NE(s->tpse[0].type.tpge, y->element_type.tpge); /* each use gets its own copy */
    EXPECT_EQ(kestrinSymbolLocationCount(&copy), kestrinSymbolLocationCount(&symbol));
}

TEST(chunk_copy, a_failed_pool_stops_the_copy_at_its_first_string)
{
    counting_reset();
    counted_pool p;
    const long calls = counting().calls;
    p.allocator.out_of_memory = 1;
    std::string name = "name";
    cmpbe_chunk_SYMB source = {};
    source.name = cmpbe_chunk_STRI{ 4, reinterpret_cast<u8 *>(&name[0]) };
    source.address = 7;
    cmpbe_chunk_SYMB copy = {};
    EXPECT_EQ(cmpbe_chunk_copy_SYMB(&copy, &source, &p.pool), 0);
    EXPECT_EQ(copy.name.data, nullptr);
    EXPECT_EQ(copy.address, 0u); /* nothing after the string was copied */
    EXPECT_EQ(counting().calls, calls);
}

/* A pool whose k-th chunk request fails, for every k until the copy needs
 * no more: each copy before that reports failure, nothing crashes, and
 * terminating the pool gives every chunk back. Chunks of 8 bytes make
 * nearly every allocation a chunk request. */
TEST(chunk_copy, pool_failure_at_every_allocation)
{
    qcf2fx::arena a;
    const cmpbe_chunk_QCF2 *source = qcf2fx::every_block(a);
    long k = 1;
    for (;; ++k) {
        counting_reset(k);
        int copied;
        {
            counted_pool p(8);
            auto *copy = static_cast<cmpbe_chunk_QCF2 *>(kestrin_pool_alloc(&p.pool, sizeof(cmpbe_chunk_QCF2)));
            copied = copy ? cmpbe_chunk_copy_QCF2(copy, source, &p.pool) : 0;
            EXPECT_EQ(copied == 0, counting().calls >= k) << k;
        }
        EXPECT_EQ(counting().outstanding, 0) << k;
        if (copied)
            break;
    }
    EXPECT_GT(k, 100); /* the tree needs that many chunks at least */
}
