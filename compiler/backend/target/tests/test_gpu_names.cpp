/* The GPU family index every per-family table of the back end is laid out
 * by. */
#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

TEST(backend_gpu_names, family_index_of_processor_names)
{
    struct name_case {
        const char *name;
        size_t length; /* 0: strlen */
        int32_t index;
    };
    static const name_case cases[] = {
        { "kq9", 0, 0 },      { "kq4", 0, 1 },       { "kq6", 0, 2 },       { "kq2", 0, 3 },
        { "kq7", 0, 4 },      { "kq1", 0, 5 },       { "kq5", 0, 6 },       { "kq3", 0, 7 },
        { "kq3.r1p1", 0, 7 }, { "kq2.r0p3", 0, 3 },  { "kq6.r1p0", 0, 2 },  { "kq1.r0p1..x", 0, 5 },
        { "kq3.", 0, 7 },     { "kq8", 0, -1 },      { "kq10", 0, -1 },     { "KQ3", 0, -1 },
        { "kq3x", 0, -1 },    { "kq", 0, -1 },       { "", 0, -1 },         { ".kq3", 0, -1 },
        { "kq3x", 3, 7 },     /* the length counts, not a terminator */
    };
    for (const name_case &c : cases)
        EXPECT_EQ(kestrinGPUIndex(StringRef(c.name, c.length ? c.length : strlen(c.name))), c.index) << c.name;

    ArrayRef<StringRef> names = kestrinGPUNames();
    ASSERT_EQ(names.size(), 8u);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(kestrinGPUIndex(names[i]), int32_t(i));
}

TEST(backend_gpu_names, every_processor_of_the_target_has_a_family)
{
    /* The processor table is the subtarget's own: walk every name it could
     * hold and keep those it accepts. */
    unsigned processors = 0;
    for (unsigned family = 0; family <= 12; ++family)
        for (int revision = -1; revision < 16; ++revision) {
            std::string name = "kq" + std::to_string(family);
            if (revision >= 0)
                name += ".r" + std::to_string(revision / 4) + "p" + std::to_string(revision % 4);
            if (!KestrinSubtarget::isValidGPU(name))
                continue;
            ++processors;
            const int32_t index = kestrinGPUIndex(name);
            EXPECT_TRUE(index >= 0 && index < 8) << name;
            kestrin_fixture machine("kestrin---qcf2", name.c_str());
            ASSERT_TRUE(machine.tm);
            EXPECT_EQ(kestrinSubtargetGPUIndex(machine.subtarget()), index) << name;
        }
    EXPECT_EQ(processors, 24u);
    /* A machine made without a processor name runs as kq1. */
    kestrin_fixture unnamed("kestrin---qcf2", "");
    ASSERT_TRUE(unnamed.tm);
    EXPECT_EQ(kestrinSubtargetGPUIndex(unnamed.subtarget()), 5);
}
