/* The link-cache fuzz target's checks as a test: every seed input, then
 * forged link records re-sealed with their size and digest (cut at every
 * word, one word flipped at every position). Each input aborts the
 * process if a link fails or a hit differs from the record it read. */
#include <dirent.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

/* Input byte 0 for a patch of the program blob's record, re-sealed. */
const uint8_t RECORD_PATCH = 20;
/* Past the pair's record: a cut or flip there leaves it as stored. */
const uint32_t RECORD_REACH = 8192;

std::vector<uint8_t> patch(uint32_t length, uint32_t offset, const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> in = { RECORD_PATCH };
    for (uint32_t v : { length, offset })
        for (int k = 0; k < 4; ++k)
            in.push_back((uint8_t)(v >> (8 * k)));
    in.insert(in.end(), bytes.begin(), bytes.end());
    return in;
}

void run(const std::vector<uint8_t> &in)
{
    LLVMFuzzerTestOneInput(in.data(), in.size());
}

} // namespace

TEST(link_cache_corpus, every_seed_runs_clean)
{
    DIR *dir = opendir(ZUNO_LINK_CACHE_CORPUS);
    ASSERT_NE(dir, nullptr);
    size_t seeds = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream file(std::string(ZUNO_LINK_CACHE_CORPUS) + "/" + e->d_name, std::ios::binary);
        run(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
        ++seeds;
    }
    closedir(dir);
    EXPECT_GT(seeds, 10u);
}

TEST(link_cache_corpus, a_resealed_record_cut_or_flipped_is_a_miss_or_the_record_it_says)
{
    for (uint32_t n = 0; n < RECORD_REACH; n += 4)
        run(patch(n, 0, {}));
    /* Index, count and offset words: low bits, a sign bit, all ones. */
    for (uint32_t at = 0; at < RECORD_REACH; at += 4)
        for (const std::vector<uint8_t> &x :
             { std::vector<uint8_t>{ 1 }, std::vector<uint8_t>{ 0, 0, 0, 0x80 }, std::vector<uint8_t>{ 0xff, 0xff, 0xff, 0xff } })
            run(patch(0xffffffffu, at, x));
}
