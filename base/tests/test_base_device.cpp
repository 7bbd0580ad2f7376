/* Device node, version handshake, device list across fork, base context
 * creation and termination, GPU properties and model names. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/tests/base_test_util.h"

using base_device = base_sim_test;

struct version_case {
    uint16_t kernel_major, kernel_minor;
    int result;
    uint16_t major_after, minor_after;
};
static const version_case version_cases[] = {
    { 11, 7, BASE_DEVICE_OPENED, 11, 7 },
    { 11, 9, BASE_DEVICE_OPENED, 11, 9 },            /* newer minor: accepted, adopted */
    { 11, 6, BASE_DEVICE_VERSION_MISMATCH, 11, 6 },  /* older minor */
    { 10, 7, BASE_DEVICE_VERSION_MISMATCH, 10, 7 },
    { 12, 7, BASE_DEVICE_VERSION_MISMATCH, 12, 7 },
    { 12, 0, BASE_DEVICE_VERSION_MISMATCH, 12, 0 },
};

TEST_F(base_device, version_handshake)
{
    for (const version_case &c : version_cases) {
        zuno_sim_set_version(c.kernel_major, c.kernel_minor);
        base_uk_version v = { 11, 7 };
        int32_t fd = 1234;
        testing::internal::CaptureStdout();
        int r = base_device_open(0, &v, &fd);
        std::string out = base_test_stdout_end();
        EXPECT_EQ(r, c.result) << c.kernel_major << "." << c.kernel_minor;
        EXPECT_EQ(v.major, c.major_after);
        EXPECT_EQ(v.minor, c.minor_after);
        if (r == BASE_DEVICE_OPENED) {
            EXPECT_GE(fd, 0);
            EXPECT_EQ(out, "");
            EXPECT_EQ(base_device_list_count(), 1u);
            base_device_close(&fd);
        } else {
            EXPECT_EQ(fd, -1);
            char expected[128];
            snprintf(expected, sizeof(expected),
                     "file /dev/zuno0 is not of a compatible version (user 11.7, kernel %d.%d)\n",
                     c.kernel_major, c.kernel_minor);
            EXPECT_EQ(out, expected);
        }
        EXPECT_EQ(base_device_list_count(), 0u);
    }
}

TEST_F(base_device, refuses_nodes_that_are_not_character_devices)
{
    for (int kind : { ZUNO_SIM_NODE_REGULAR, ZUNO_SIM_NODE_MISSING }) {
        zuno_sim_set_node(kind);
        base_uk_version v = { 11, 7 };
        int32_t fd = 77;
        testing::internal::CaptureStdout();
        EXPECT_EQ(base_device_open(0, &v, &fd), BASE_DEVICE_FAILED);
        EXPECT_EQ(base_test_stdout_end(), "");
        EXPECT_EQ(fd, 77);
        EXPECT_EQ(base_device_list_count(), 0u);
    }
    /* Only device 0 exists. */
    zuno_sim_set_node(ZUNO_SIM_NODE_CHAR);
    base_uk_version v = { 11, 7 };
    int32_t fd;
    EXPECT_EQ(base_device_open(1, &v, &fd), BASE_DEVICE_FAILED);
}

TEST_F(base_device, failed_handshake_request_closes_the_node)
{
    zuno_sim_fail_request(0, 1, 1, EIO);
    base_uk_version v = { 11, 7 };
    int32_t fd;
    EXPECT_EQ(base_device_open(0, &v, &fd), BASE_DEVICE_FAILED);
    EXPECT_EQ(base_device_list_count(), 0u);
}

TEST_F(base_device, close_leaves_unknown_descriptors_alone)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int32_t fd = p[0];
    base_device_close(&fd);
    EXPECT_NE(fcntl(p[0], F_GETFD), -1);
    close(p[0]);
    close(p[1]);
}

TEST_F(base_device, forked_child_closes_every_device_descriptor)
{
    base_uk_version v1 = { 11, 7 }, v2 = { 11, 7 };
    int32_t fd1, fd2;
    ASSERT_EQ(base_device_open(0, &v1, &fd1), BASE_DEVICE_OPENED);
    ASSERT_EQ(base_device_open(0, &v2, &fd2), BASE_DEVICE_OPENED);
    ASSERT_EQ(base_device_list_count(), 2u);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool closed1 = fcntl(fd1, F_GETFD) == -1 && errno == EBADF;
        bool closed2 = fcntl(fd2, F_GETFD) == -1 && errno == EBADF;
        _exit(closed1 && closed2 && base_device_list_count() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    /* The parent keeps its devices. */
    EXPECT_NE(fcntl(fd1, F_GETFD), -1);
    EXPECT_EQ(base_device_list_count(), 2u);
    base_device_close(&fd1);
    base_device_close(&fd2);
}

/* ---- Base context ----------------------------------------------------- */

TEST_F(base_device, context_create_reads_properties_and_term_releases_everything)
{
    base_context ctx = {};
    ASSERT_NE(base_context_create(&ctx, 1), 0);
    EXPECT_EQ(base_device_list_count(), 1u);
    EXPECT_NE(ctx.tracking_page, nullptr);
    EXPECT_EQ(ctx.flags, 1u);
    const base_gpu_props *p = base_get_gpu_props(&ctx);
    EXPECT_EQ(p->gpu_id, 0x7003u);
    EXPECT_EQ(p->group_count, 1u);
    EXPECT_EQ(p->core_groups[0].core_mask, 0xfu);
    EXPECT_EQ(p->core_groups[0].core_count, 4u);
    EXPECT_EQ(p->core_groups[1].core_count, 0u);
    EXPECT_EQ(p->prop_15, 1u);
    EXPECT_STREQ(base_get_gpu_model_name(&ctx), "Zuno-K5");
    /* Flags 1: the kernel receives context flags 0 (request 1 sent once). */
    EXPECT_EQ(zuno_sim_request_count(1), 1u);
    base_context_term(&ctx);
    EXPECT_EQ(base_device_list_count(), 0u);
    EXPECT_EQ(zuno_sim_atoms_in_flight(-1), 0u);
}

static int seen_open_flags;
static std::string seen_open_path;
static int recording_open(const char *path, int flags)
{
    seen_open_path = path;
    seen_open_flags = flags;
    return zuno_sim_ops()->open(path, flags);
}
static uint32_t seen_context_flags;
static int recording_ioctl(int fd, unsigned long request, void *arg)
{
    if (request == BASE_IOCTL_SET_FLAGS)
        seen_context_flags = static_cast<base_kernel_set_flags *>(arg)->create_flags;
    return zuno_sim_ops()->ioctl(fd, request, arg);
}

TEST_F(base_device, context_create_opens_device_0_and_sends_flag_bit_1_only)
{
    base_test_ops t;
    t.ops.open = recording_open;
    t.ops.ioctl = recording_ioctl;
    t.install();
    for (uint32_t flags : { 1u, 3u, 0x80000002u }) {
        seen_context_flags = 0xdead;
        base_context ctx = {};
        ASSERT_NE(base_context_create(&ctx, flags), 0);
        EXPECT_EQ(seen_open_path, "/dev/zuno0");
        EXPECT_EQ(seen_open_flags, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(seen_context_flags, flags & 2u) << flags;
        EXPECT_EQ(ctx.flags, flags);
        base_context_term(&ctx);
    }
}

struct stage_case {
    const char *what;
    unsigned request;   /* request to fail in the first pass only, or 256 */
    bool fail_mmap;
    const char *message;
};

static int fail_mmap_calls;
static void *failing_mmap(void *, size_t, int, int, int, uint64_t)
{
    fail_mmap_calls++;
    errno = ENOMEM;
    return MAP_FAILED;
}

TEST_F(base_device, context_create_reports_the_failing_stage_and_holds_nothing)
{
    static const stage_case cases[] = {
        { "open", 0, false,
          "Failed creating base context during opening of kernel driver.\nKernel module may not have been loaded\n" },
        { "tracking", 256, true, "Failed creating base context during memory mapping of tracking handle.\n" },
        { "flags", 1, false, "Failed creating base context during initializing of kernel context flags.\n" },
        { "props", 3, false, "Failed creating base context during allocation of GPU properties.\n" },
    };
    for (const stage_case &c : cases) {
        zuno_sim_reset();
        base_test_ops t;
        if (c.fail_mmap)
            t.ops.mmap = failing_mmap;
        t.install();
        if (c.request < 256)
            zuno_sim_fail_request(c.request, 1, 2, EIO); /* both passes */
        base_context ctx = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(base_context_create(&ctx, 1), 0) << c.what;
        EXPECT_EQ(base_test_stdout_end(), c.message) << c.what;
        EXPECT_EQ(base_device_list_count(), 0u) << c.what;
    }
}

TEST_F(base_device, version_mismatch_is_reported_in_both_passes)
{
    zuno_sim_set_version(11, 6);
    base_context ctx = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(base_context_create(&ctx, 1), 0);
    const char *version = "file /dev/zuno0 is not of a compatible version (user 11.7, kernel 11.6)\n";
    EXPECT_EQ(base_test_stdout_end(),
              std::string(version) + version +
                  "Failed creating base context during opening of kernel driver.\n"
                  "Kernel module may not have been loaded\n");
}

TEST_F(base_device, transient_failure_still_fails_and_releases_the_reporting_pass)
{
    /* Only the first pass sees the failure; the reporting pass gets through. */
    zuno_sim_fail_request(3, 1, 1, EIO);
    base_context ctx = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(base_context_create(&ctx, 1), 0);
    EXPECT_EQ(base_test_stdout_end(), "");
    EXPECT_EQ(base_device_list_count(), 0u);
}

TEST_F(base_device, compatibility_message_only_in_the_reporting_pass)
{
    const char *message =
        "ERROR: The DDK (built for 0x70030000 r0p0 status range [0..15]) is not compatible with this "
        "Zuno GPU device, /dev/zuno0 detected as 0x7003 r0p0 status 16.\n";
    base_gpu_props props = {};
    props.gpu_id = 0x7003;
    props.version_status = 15;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(base_gpu_compat_check(&props, true, 0));
    EXPECT_EQ(base_test_stderr_end(), "");
    props.version_status = 16;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(base_gpu_compat_check(&props, false, 0));
    EXPECT_TRUE(base_gpu_compat_check(&props, true, 0));
    EXPECT_EQ(base_test_stderr_end(), message);

    /* An incompatible GPU does not stop creation, and says nothing when
     * nothing else fails. */
    for (uint64_t id : { 0x6000ull, 0x7003ull }) {
        zuno_sim_set_property(1, id);
        zuno_sim_set_property(2, 16);
        base_context ctx = {};
        testing::internal::CaptureStderr();
        ASSERT_NE(base_context_create(&ctx, 1), 0);
        EXPECT_EQ(base_test_stderr_end(), "");
        base_context_term(&ctx);
    }
    /* With another failure, the reporting pass prints it. */
    zuno_sim_fail_request(1, 1, 2, EIO);
    base_context ctx = {};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(base_context_create(&ctx, 1), 0);
    base_test_stdout_end();
    EXPECT_EQ(base_test_stderr_end(), "");  /* the flags stage fails before the check */
}

TEST_F(base_device, property_list_parsing)
{
    /* id 1 (4 bytes), unknown id 200 (2 bytes), id 12 (8 bytes), id 8 given
     * 8 bytes for a 4-byte field, id 15 (1 byte), core masks of groups 0 and 2,
     * the tiler's level count (85, placed after the core masks), then a
     * truncated entry. */
    const uint8_t list[] = {
        (1 << 2) | 2, 0, 0, 0, 0x20, 0x06, 0, 0,
        (uint8_t)((200 << 2) | 1), 0, 0, 0, 0xff, 0xff,
        (12 << 2) | 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
        (8 << 2) | 3, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x99, 0x88, 0x77, 0x66,
        (15 << 2) | 0, 0, 0, 0, 3,
        0x03, 0x01, 0, 0, 0x3, 0, 0, 0, 0, 0, 0, 0,
        0x0b, 0x01, 0, 0, 0xf0, 0xf0, 0, 0, 0, 0, 0, 0x80,
        0x56, 0x01, 0, 0, 2, 0, 0, 0,
        (61 << 2) | 2, 0, 0, 0, 1, 0,   /* value cut short: ignored */
    };
    base_gpu_props p = {};
    base_gpu_props_parse(&p, list, sizeof(list));
    EXPECT_EQ(p.gpu_id, 0x620u);
    EXPECT_EQ(p.prop_12, 0x0807060504030201ull);
    EXPECT_EQ(p.prop_8, 0x11223344u);
    EXPECT_EQ(p.prop_15, 3u);
    EXPECT_EQ(p.core_groups[0].core_mask, 3u);
    EXPECT_EQ(p.core_groups[0].core_count, 2u);
    EXPECT_EQ(p.core_groups[2].core_mask, 0x800000000000f0f0ull);
    EXPECT_EQ(p.core_groups[2].core_count, 9u);
    EXPECT_EQ(p.tiler_levels, 2u);
    EXPECT_EQ(p.group_count, 0u);

    /* The same list read from the kernel. */
    zuno_sim_set_property_list(list, sizeof(list));
    base_context ctx = {};
    ASSERT_NE(base_context_create(&ctx, 1), 0);
    EXPECT_EQ(ctx.gpu_props.gpu_id, 0x620u);
    EXPECT_EQ(ctx.gpu_props.prop_8, 0x11223344u);
    EXPECT_STREQ(base_get_gpu_model_name(&ctx), "Zuno-P2");
    base_context_term(&ctx);
}

struct model_case {
    uint32_t gpu_id, group_count, core_group_count;
    uint64_t core_mask;
    const char *name;
};

TEST_F(base_device, model_names)
{
    static const model_case cases[] = {
        { 0x6956, 1, 1, 0xf, "Zuno-P1" },
        { 0x620, 1, 1, 0x3, "Zuno-P2" },
        { 0x620, 1, 1, 0xf, "Zuno-P3" },     /* one core group of 4 cores */
        { 0x620, 1, 2, 0xf, "Zuno-P4" },     /* two core groups */
        { 0x620, 1, 1, 0x1f, "Zuno-P4" },
        { 0x720, 1, 1, 0xf, "Zuno-P5" }, { 0x750, 1, 1, 0xf, "Zuno-P6" },
        { 0x820, 1, 1, 0xf, "Zuno-P7" }, { 0x830, 1, 1, 0xf, "Zuno-P8" },
        { 0x860, 1, 1, 0xf, "Zuno-P9" }, { 0x880, 1, 1, 0xf, "Zuno-P10" },
        { 0x6000, 1, 1, 0xf, "Zuno-K1" }, { 0x6001, 1, 1, 0xf, "Zuno-K2" },
        { 0x7000, 1, 1, 0xf, "Zuno-K3" }, { 0x7001, 1, 1, 0xf, "Zuno-K6" },
        { 0x7002, 1, 1, 0xf, "Zuno-K4" }, { 0x7003, 1, 1, 0xf, "Zuno-K5" },
        { 0x7ff3, 1, 1, 0xf, "Zuno-K5" },    /* only bits 0xf00f form the key */
        { 0x8000, 1, 1, 0xf, "Zuno-K7" }, { 0x8002, 1, 1, 0xf, "Zuno-K9" },
        { 0x9000, 1, 1, 0xf, "Zuno-K8" },
        { 0x1234, 1, 1, 0xf, "UNKNOWN" }, { 0x600, 1, 1, 0xf, "UNKNOWN" },
    };
    for (const model_case &c : cases) {
        zuno_sim_set_property(1, c.gpu_id);
        zuno_sim_set_property(61, c.group_count);
        zuno_sim_set_property(62, c.core_group_count);
        zuno_sim_set_property(64, c.core_mask);
        base_context ctx = {};
        ASSERT_NE(base_context_create(&ctx, 1), 0);
        EXPECT_STREQ(base_get_gpu_model_name(&ctx), c.name) << std::hex << c.gpu_id;
        base_context_term(&ctx);
    }
}

TEST_F(base_device, term_disables_enabled_counters)
{
    base_context ctx = {};
    ASSERT_NE(base_context_create(&ctx, 1), 0);
    ctx.counters_enabled = 1;
    base_context_term(&ctx);
    EXPECT_EQ(zuno_sim_request_count(9), 1u);
}

TEST_F(base_device, forked_child_leaves_the_parents_memory_alone)
{
    /* The child's copy of the descriptor goes away; the parent's memory and
     * the work it has in flight are not the child's to release. */
    base_context ctx = {};
    ASSERT_NE(base_context_create(&ctx, 1), 0);
    base_mem_handle h = base_mem_alloc(&ctx, 2, 2, 0, 0xf);
    ASSERT_NE(h, 0u);
    const uint32_t pattern = 0x5eed1234u;
    ASSERT_EQ(zuno_sim_gpu_write(BASE_MEM_HANDLE_ADDRESS(h) + 4096, &pattern, 4), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(base_device_list_count() == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    uint32_t seen = 0;
    ASSERT_EQ(zuno_sim_gpu_read(BASE_MEM_HANDLE_ADDRESS(h) + 4096, &seen, 4), 0);
    EXPECT_EQ(seen, pattern);
    base_mem_free(&ctx, h, 2);
    base_context_term(&ctx);
}
