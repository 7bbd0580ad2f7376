/* The simulated DRM device: capabilities, dumb buffers and PRIME. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/sim/tests/sim_test_util.h"

// Drives the simulated DRM device through raw ioctl numbers, with local structs laid out as the
// records those calls take. One buffer is followed through its life: created, exported as a
// descriptor, imported back to its handle, closed, then mapped by the GPU device through the
// descriptor that remains. Later steps reuse the earlier results, so their order matters.
struct drm_create_dumb {
    uint32_t height, width, bpp, flags, handle, pitch;
    uint64_t size;
};
// One record serves both directions: export reads handle and flags and fills fd, import reads fd
// and fills handle.
struct drm_prime {
    uint32_t handle, flags;
    int32_t fd;
};

TEST(sim_drm, dumb_buffers_and_prime)
{
    const base_platform_ops *ops = zuno_sim_ops();
    int drm = zuno_sim_drm_open();
    ASSERT_GE(drm, 0);
    uint64_t cap[2] = { 5, 0 };   /* PRIME */
    ASSERT_EQ(ops->drm_ioctl(drm, 0xc010640cul, cap), 0);
    EXPECT_EQ(cap[1], 3u);
    cap[0] = 1;                   /* dumb buffers */
    ASSERT_EQ(ops->drm_ioctl(drm, 0xc010640cul, cap), 0);
    EXPECT_EQ(cap[1], 1u);

    drm_create_dumb d = { 10, 112, 32, 0, 0, 0, 0 };
    ASSERT_EQ(ops->drm_ioctl(drm, 0xc02064b2ul, &d), 0);
    EXPECT_NE(d.handle, 0u);
    // 112 pixels of 4 bytes make 448 bytes a row, so ten rows need 4480 bytes.
    EXPECT_EQ(d.pitch, 448u);
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 1u);

    drm_prime p = { d.handle, O_CLOEXEC, -1 };
    ASSERT_EQ(ops->drm_ioctl(drm, 0xc00c642dul, &p), 0);
    ASSERT_GE(p.fd, 0);
    EXPECT_TRUE(fcntl(p.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_GE(lseek(p.fd, 0, SEEK_END), (off_t)(448 * 10));

    /* The same buffer gets back its handle. */
    drm_prime back = { 0, 0, p.fd };
    ASSERT_EQ(ops->drm_ioctl(drm, 0xc00c642eul, &back), 0);
    EXPECT_EQ(back.handle, d.handle);
    uint32_t close_rec[2] = { d.handle, 0 };
    ASSERT_EQ(ops->drm_ioctl(drm, 0x40086409ul, close_rec), 0);
    // The import added no second reference to the handle, so one close ended it and repeating it
    // fails.
    EXPECT_EQ(ops->drm_ioctl(drm, 0x40086409ul, close_rec), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);

    /* The dma-buf outlives the handle and imports into the GPU device. */
    int dev = ops->open("/dev/zuno0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(dev, 0);
    base_kernel_mem_import imp = {};
    imp.in.flags = 0x3 | 0x4000;
    // The field carries the address of the descriptor, not its value, so p.fd must stay in place
    // during the call.
    imp.in.phandle = (uint64_t)(uintptr_t)&p.fd;
    imp.in.type = BASE_MEM_IMPORT_TYPE_DMA_BUF;
    ASSERT_EQ(ops->ioctl(dev, BASE_IOCTL_MEM_IMPORT, &imp), 0);
    // 4480 bytes do not fit one 4096-byte page, hence two.
    EXPECT_EQ(imp.out.va_pages, 2u);
    uint8_t *gpu_view = static_cast<uint8_t *>(
        ops->mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, dev, imp.out.gpu_va));
    ASSERT_NE(gpu_view, MAP_FAILED);
    uint8_t *cpu_view = static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, p.fd, 0));
    ASSERT_NE(cpu_view, MAP_FAILED);
    // A write through the GPU mapping must show in the CPU mapping, which proves both reach the
    // same memory.
    gpu_view[100] = 0x7e;
    EXPECT_EQ(cpu_view[100], 0x7e);
    munmap(cpu_view, 4096);
    ops->munmap(gpu_view, 2 * 4096);
    ops->close(dev);
    close(p.fd);

    drm_create_dumb zero = { 0, 16, 32, 0, 0, 0, 0 };
    EXPECT_EQ(ops->drm_ioctl(drm, 0xc02064b2ul, &zero), -1);

    base_drm_set_version v = { 1, 1, -1, -1 };
    EXPECT_EQ(ops->drm_set_interface_version(drm, &v), 0);
    char *busid = ops->drm_get_busid(drm);
    ASSERT_NE(busid, nullptr);
    EXPECT_STREQ(busid, "platform:zuno-sim");
    ops->drm_free(busid);
    EXPECT_EQ(ops->close(drm), 0);

    /* Opening a DRM node path gives a simulated DRM descriptor too. */
    int card = ops->open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(card, 0);
    ASSERT_EQ(ops->drm_ioctl(card, 0xc02064b2ul, &d), 0);
    EXPECT_EQ(ops->close(card), 0);
    // The handle made on card was not closed explicitly; closing the descriptor released its
    // buffer.
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);
}
