/* The link log: coded lines, exact growth, the out-of-memory state, the
 * info-log copy and the serialised form with its refusals. */
#include <string.h>

#include <string>

#include "gles/linker/tests/link_test_util.h"

// Capacity is checked after each add because growth reserves just what the line needs, with no
// slack for later lines.
TEST_F(link_log_test, lines_in_order_with_exact_growth)
{
    link_log_add(&log, "L0005", "Too many uniform locations.");
    // 5 for the code, 27 for the message, and 3 for the space between them, the newline and the
    // terminator.
    EXPECT_EQ(log.capacity, 5u + 27u + 3u);
    link_log_add(&log, "L0005", "Max uniform block size exceeded.");
    EXPECT_EQ(text(), "L0005 Too many uniform locations.\nL0005 Max uniform block size exceeded.\n");
    EXPECT_EQ(link_log_get_length(&log), text().size());
    EXPECT_EQ(log.capacity, log.length + 1);

    link_log_clear(&log);
    // An empty code still leaves its separating space.
    link_log_add(&log, "", "X");
    EXPECT_EQ(text(), " X\n");

    link_log_clear(&log);
    // Takes a counted string and adds only the newline, with no code or space in front.
    link_log_append_line(&log, "abc", 3);
    EXPECT_EQ(text(), "abc\n");
    /* Raw bytes land only in reserved room. */
    link_log_append_raw(&log, "zz", 2);
    EXPECT_EQ(text(), "abc\n");
    // The append above found the buffer exactly full and changed nothing. With 2 bytes reserved
    // the same call succeeds, and adds no newline.
    ASSERT_EQ(link_log_reserve(&log, 2), 0);
    link_log_append_raw(&log, "zz", 2);
    EXPECT_EQ(text(), "abc\nzz");
    EXPECT_EQ(link_log_reserve(&log, 0), 0);
}

TEST_F(link_log_test, formatted_message_is_cut_at_1535_characters)
{
    const std::string long_message(2000, 'm');
    // The limit covers the formatted message alone. Code, space and newline come on top, so the
    // line is 5 + 1 + 1535 + 1 = 1542 characters.
    link_log_addf(&log, "L0007", "%s", long_message.c_str());
    const std::string expected = "L0007 " + std::string(1535, 'm') + "\n";
    EXPECT_EQ(text(), expected);
    link_log_clear(&log);
    link_log_addf(&log, "L0003", "Type mismatch on %s (%d).", "color", 3);
    EXPECT_EQ(text(), "L0003 Type mismatch on color (3).\n");
}

TEST_F(link_log_test, out_of_memory_state)
{
    link_log_add(&log, "L0001", "first");
    linkp_fail_alloc = 1;
    link_log_add(&log, "L0001", "second");
    // Allocation works again from here on, so the later adds are refused by the log's state and
    // not by the allocator. The fixed text has also replaced "first".
    linkp_fail_alloc = 0;
    EXPECT_EQ(text(), LINK_LOG_OUT_OF_MEMORY_TEXT);
    EXPECT_EQ(link_log_get_length(&log), 44u);
    link_log_add(&log, "L0001", "third");
    link_log_addf(&log, "L0001", "%s", "fourth");
    link_log_append_line(&log, "fifth", 5);
    EXPECT_EQ(text(), LINK_LOG_OUT_OF_MEMORY_TEXT);
    // Reserving keeps reporting 2 in this state, even for one byte.
    EXPECT_EQ(link_log_reserve(&log, 1), 2);

    // Only the 8-byte count is written, and it is 0: the fixed text isn't serialised.
    EXPECT_EQ(link_log_serialized_size(&log), 8u);
    link_blob_writer *writer = link_blob_writer_create(&ctx->cpom.heap, 64);
    ASSERT_EQ(link_log_write(&log, writer), 1);
    size_t size;
    const uint8_t *bytes = static_cast<const uint8_t *>(link_blob_writer_data(writer, &size));
    ASSERT_EQ(size, 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    link_blob_writer_destroy(writer);

    // Clearing ends the state. The text is null until the next add, which works normally.
    link_log_clear(&log);
    EXPECT_EQ(link_log_get_text(&log), nullptr);
    EXPECT_EQ(link_log_get_length(&log), 0u);
    link_log_add(&log, "L0002", "after");
    EXPECT_EQ(text(), "L0002 after\n");
}

TEST_F(link_log_test, copy_out_as_an_info_log_query)
{
    link_log_append_raw(&log, "x", 1); /* nothing reserved: dropped */
    ASSERT_EQ(link_log_reserve(&log, 3), 0);
    link_log_append_raw(&log, "abc", 3);
    struct copy_case {
        size_t size;
        const char *text;
        size_t length;
    };
    // The size includes the terminator: 2 gives "a", 4 just holds "abc", and 10 copies no more
    // than there is. Size 0 must write nothing, not even a terminator, which the '#' fill makes
    // visible.
    const copy_case cases[] = { { 0, "", 0 }, { 2, "a", 1 }, { 10, "abc", 3 }, { 4, "abc", 3 } };
    for (const copy_case &c : cases) {
        char buffer[16];
        memset(buffer, '#', sizeof(buffer));
        // A value no case expects, so a call that leaves the length unset is noticed.
        size_t length = 99;
        link_log_copy_text(&log, c.size, &length, buffer);
        EXPECT_EQ(length, c.length) << c.size;
        if (c.size == 0)
            EXPECT_EQ(buffer[0], '#');
        else
            EXPECT_STREQ(buffer, c.text) << c.size;
    }
    size_t length = 99;
    // Without a buffer the length is still reported.
    link_log_copy_text(&log, 10, &length, nullptr);
    EXPECT_EQ(length, 3u);

    link_log_clear(&log);
    // Filled beforehand, so the empty string has to come from the call: a cleared log still writes
    // a terminator.
    char buffer[4] = "zzz";
    link_log_copy_text(&log, 4, &length, buffer);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
}

TEST_F(link_log_test, write_and_read_round_trip)
{
    link_log_add(&log, "L0004", "Too many vertex shader outputs.");
    const size_t size = link_log_serialized_size(&log);
    // An 8-byte count, the text and its terminator: 8 + 38 + 1 = 47.
    EXPECT_EQ(size, 8 + text().size() + 1);
    link_blob_writer *writer = link_blob_writer_create(&ctx->cpom.heap, size);
    ASSERT_EQ(link_log_write(&log, writer), 1);
    size_t written;
    const uint8_t *data = static_cast<const uint8_t *>(link_blob_writer_data(writer, &written));
    ASSERT_EQ(written, size);
    // The count includes the terminator, so it is 39 here and fits the lowest byte, leaving the
    // other seven at 0.
    EXPECT_EQ(data[0], text().size() + 1); /* little-endian count */
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(data[i], 0);

    link_log restored;
    link_log_init(&restored, ctx);
    link_log_set_out_of_memory(&restored); /* a successful read leaves it */
    link_blob_reader *reader = link_blob_reader_create(&ctx->cpom.heap, data, written);
    ASSERT_EQ(link_log_read(&restored, reader), 1);
    EXPECT_STREQ(link_log_get_text(&restored), text().c_str());
    EXPECT_EQ(link_log_get_length(&restored), text().size());
    // Adding to the restored log shows that its length and buffer agree and that it accepts lines
    // again.
    link_log_add(&restored, "L0005", "next");
    EXPECT_EQ(std::string(link_log_get_text(&restored)), text() + "L0005 next\n");
    link_blob_reader_destroy(reader);
    link_log_clear(&restored);

    /* A log too big for its writer reports the short write. */
    link_blob_writer *small = link_blob_writer_create(&ctx->cpom.heap, 12);
    EXPECT_EQ(link_log_write(&log, small), 0);
    link_blob_writer_destroy(small);
    // Destroyed last, because data points into the writer's buffer and the reader was made over
    // it.
    link_blob_writer_destroy(writer);
}

TEST_F(link_log_test, bad_blobs_leave_the_log_as_it_was)
{
    link_log_add(&log, "L0001", "kept");
    const std::string kept = text();
    // The first 8 bytes are the count. It claims 20 bytes where only 10 follow.
    std::vector<uint8_t> count_20_over_10(8, 0);
    count_20_over_10[0] = 20;
    count_20_over_10.insert(count_20_over_10.end(), 10, 'a');
    // The count of 3 fits the bytes present, but the last of them isn't 0.
    std::vector<uint8_t> no_terminator(8, 0);
    no_terminator[0] = 3;
    no_terminator.insert(no_terminator.end(), { 'a', 'b', 'c' });
    /* On a 32-bit build this count would be cut to 16 bytes. */
    std::vector<uint8_t> huge(8, 0);
    huge[0] = 16;
    // Byte 4 adds 2^32, so the count is 4294967312 with 16 bytes behind it.
    huge[4] = 1;
    huge.insert(huge.end(), 16, 'a');
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        { "four_bytes", { 1, 0, 0, 0 } },
        { "count_20_over_10", count_20_over_10 },
        { "no_terminator", no_terminator },
        { "huge_count", huge },
    };
    // The log already holds a line, so a read that changed it before finding the blob bad would
    // show in the text or the length.
    for (const auto &c : cases) {
        link_blob_reader *reader = reader_of(c.bytes);
        EXPECT_EQ(link_log_read(&log, reader), 0) << c.name;
        EXPECT_EQ(text(), kept) << c.name;
        EXPECT_EQ(log.length, kept.size()) << c.name;
        link_blob_reader_destroy(reader);
    }

    /* A count of 0 succeeds and changes nothing; a failed allocation fails
     * the read and changes nothing either. */
    const std::vector<uint8_t> empty(8, 0);
    link_blob_reader *reader = reader_of(empty);
    EXPECT_EQ(link_log_read(&log, reader), 1);
    EXPECT_EQ(text(), kept);
    link_blob_reader_destroy(reader);
    std::vector<uint8_t> good(8, 0);
    // Valid in itself, "z" and a terminator, so only the failed allocation can make this read
    // fail.
    good[0] = 2;
    good.insert(good.end(), { 'z', 0 });
    reader = reader_of(good);
    // Set after the reader exists, so that the read is what meets the failure.
    linkp_fail_alloc = 1;
    EXPECT_EQ(link_log_read(&log, reader), 0);
    linkp_fail_alloc = 0;
    EXPECT_EQ(text(), kept);
    link_blob_reader_destroy(reader);
}
