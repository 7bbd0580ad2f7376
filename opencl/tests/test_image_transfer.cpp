/* Image transfers, maps and fills through the API, byte for byte: random
 * regions of every image kind and host-pointer mode against a plain texel
 * model with guard bytes, the commands' argument checks, and fill values. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <random>
#include <vector>

#include "opencl/src/zuno_opencl_priv.h"
#include "opencl/tests/image_test_util.h"

namespace {

// Gives each test its own context and command queue on one GPU device. The queue is created with
// no properties, so it runs commands in order: the tests enqueue copies, fills and unmaps without
// events and rely on a later blocking read to see their results. Tests that inherit the fixture
// use the three handles directly and release their own images and buffers before they end.
class opencl_image_transfer : public ::testing::Test {
protected:
    // The ASSERT macros return from here at the first failure, and gtest then skips the test body,
    // so a body can take the three handles as valid.
    void SetUp() override
    {
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
        cl_int err;
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        ASSERT_NE(context, nullptr);
        queue = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_NE(queue, nullptr);
    }
    // EXPECT rather than ASSERT lets the context still be released when releasing the queue
    // reports an error.
    void TearDown() override
    {
        EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    }
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
};

/* The texels of an image as the API sees them: x, then rows (layers of 1D
 * arrays), then slices (depth or layers of 2D arrays), tightly packed. */
struct model {
    // Extents in texels, with 1 for an axis the image kind lacks, so the same triple also serves
    // as the region of a whole-image transfer. A 1D array keeps its layers on the second axis.
    size_t dims[3];
    size_t element;
    std::vector<uint8_t> bytes;
    // Returns the first byte of a texel and checks no bounds, so callers must stay inside dims.
    // With dims 9, 5, 4 and 4-byte texels, at(2, 1, 3) is byte ((3 * 5 + 1) * 9 + 2) * 4 = 584.
    // Texels of one row are contiguous, which is what lets a whole row be copied or compared from
    // a single pointer.
    uint8_t *at(size_t x, size_t y, size_t z) { return &bytes[((z * dims[1] + y) * dims[0] + x) * element]; }
};

// A texel box in the form the image commands take: both arrays are passed to the API as they are.
// On each axis region is at least 1 and origin + region stays within the image.
struct box {
    size_t origin[3];
    size_t region[3];
};

/* A random box the image kind accepts. */
box random_box(std::mt19937 &rng, const model &m)
{
    // The size is drawn before the position because it limits the position: on an axis of 13, a
    // region of 5 leaves origins 0 to 8. An axis of extent 1 can only give region 1 at origin 0,
    // which is what the API demands of axes an image kind doesn't have.
    box b;
    for (int i = 0; i < 3; ++i) {
        b.region[i] = 1 + rng() % m.dims[i];
        b.origin[i] = rng() % (m.dims[i] - b.region[i] + 1);
    }
    return b;
}

// Takes one draw per byte and keeps its low 8 bits. The generator is shared with the choice of
// boxes and commands, so filling a different number of bytes changes everything drawn afterwards.
void random_bytes(std::mt19937 &rng, uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = (uint8_t)rng();
}

const uint8_t guard = 0xA5;

// w, h, d and array go into the image descriptor, with 0 where the kind has no such field. dims
// describes the same image to the model, with 1 instead of 0, and the two must agree: the
// whole-image reads and writes use dims as their region.
struct kind_case {
    cl_mem_object_type type;
    size_t w, h, d, array;
    size_t dims[3];
};
const kind_case kinds[] = {
    { CL_MEM_OBJECT_IMAGE2D, 13, 7, 0, 0, { 13, 7, 1 } },
    { CL_MEM_OBJECT_IMAGE2D, 16, 6, 0, 0, { 16, 6, 1 } }, /* rows that may follow each other */
    { CL_MEM_OBJECT_IMAGE3D, 9, 5, 4, 0, { 9, 5, 4 } },
    { CL_MEM_OBJECT_IMAGE2D_ARRAY, 9, 5, 0, 3, { 9, 5, 3 } },
    { CL_MEM_OBJECT_IMAGE1D, 37, 0, 0, 0, { 37, 1, 1 } },
    { CL_MEM_OBJECT_IMAGE1D_ARRAY, 21, 0, 0, 4, { 21, 4, 1 } },
    { CL_MEM_OBJECT_IMAGE1D_BUFFER, 64, 0, 0, 0, { 64, 1, 1 } },
};
// Texels here run from 1 byte up to 16 for CL_RGBA with CL_FLOAT. A larger texel, or a wider 1D
// buffer image, would also need the fixed 64 * 16 byte backing buffers below to grow.
const cl_image_format formats[] = {
    { CL_RGBA, CL_UNORM_INT8 }, { CL_RGB, CL_UNORM_INT8 },      { CL_RGB, CL_UNORM_SHORT_565 },
    { CL_R, CL_UNSIGNED_INT8 }, { CL_RGBA, CL_FLOAT },          { CL_A, CL_UNORM_INT8 },
};

/* Every transfer and map on random boxes matches the model; reads leave
 * the bytes around their rows alone. */
TEST_F(opencl_image_transfer, random_transfers_and_maps_match_a_texel_model)
{
    // A fixed seed makes every run draw the same sequence, so the combination and step printed by
    // the traces can be reached again.
    std::mt19937 rng(96);
    for (const kind_case &k : kinds) {
        for (const cl_image_format &format : formats) {
            // Mode 0 creates the image without host memory, 1 copies from a host pointer and 2
            // uses the host memory itself. Images on a buffer take their texels from that buffer,
            // so they run in mode 0 only.
            for (int mode = 0; mode < 3; ++mode) {
                if (k.type == CL_MEM_OBJECT_IMAGE1D_BUFFER && mode != 0)
                    continue;
                // CL_MEM_READ_ONLY restricts kernels, not host commands, so the writes, copies and
                // maps below still apply to the CL_A images.
                cl_mem_flags flags = format.image_channel_order == CL_A ? CL_MEM_READ_ONLY : CL_MEM_READ_WRITE;
                SCOPED_TRACE(testing::Message() << "type " << k.type << " order " << format.image_channel_order
                                                << " type " << format.image_channel_data_type << " mode " << mode);
                model m;
                memcpy(m.dims, k.dims, sizeof(m.dims));
                // The helper takes channel order and data type as offsets from the first enum
                // value of each group, not as the API constants: CL_RGBA, 0x10B5, is passed as 5.
                m.element = zcl_image_element_size({ format.image_channel_order - 0x10B0u,
                                                     format.image_channel_data_type - 0x10D0u });
                m.bytes.resize(m.dims[0] * m.dims[1] * m.dims[2] * m.element);
                random_bytes(rng, m.bytes.data(), m.bytes.size());
                cl_image_desc desc = desc_of(k.type, k.w, k.h, k.d, k.array);
                // A copy separate from the model. In mode 2 the image is created on this memory,
                // and if it were the model's own vector, a wrong write could change the expected
                // bytes along with the image. It must also outlive the image, which is released at
                // the end of this iteration.
                std::vector<uint8_t> host(m.bytes);
                cl_mem backing_buffer = nullptr;
                if (k.type == CL_MEM_OBJECT_IMAGE1D_BUFFER) {
                    // Sized for 64 texels of 16 bytes whatever the format, so smaller formats
                    // cover only the front: 1-byte texels use 64 of the 1024 bytes. The buffer
                    // copies init on creation, so the vector may go out of scope straight after.
                    std::vector<uint8_t> init(64 * 16);
                    memcpy(init.data(), host.data(), host.size());
                    backing_buffer = clCreateBuffer(context, CL_MEM_COPY_HOST_PTR, init.size(), init.data(), nullptr);
                    desc.buffer = backing_buffer;
                } else if (mode == 1) {
                    flags |= CL_MEM_COPY_HOST_PTR;
                } else if (mode == 2) {
                    flags |= CL_MEM_USE_HOST_PTR;
                }
                // Starts at a value other than CL_SUCCESS, so a create call that left it unwritten
                // would fail the check.
                cl_int err = 1;
                cl_mem image = clCreateImage(context, flags, &format, &desc,
                                             (mode != 0 && !backing_buffer) ? host.data() : nullptr, &err);
                ASSERT_EQ(err, CL_SUCCESS);
                // An image created without a host pointer or buffer has undefined contents, so it
                // is loaded here to match the model. The null origin is expected to act as 0, 0,
                // 0.
                if (mode == 0 && !backing_buffer) {
                    const size_t all[3] = { m.dims[0], m.dims[1], m.dims[2] };
                    ASSERT_EQ(clEnqueueWriteImage(queue, image, CL_TRUE, nullptr, all, 0, 0, m.bytes.data(), 0,
                                                  nullptr, nullptr), CL_SUCCESS);
                }
                /* The second image has storage of its own. */
                cl_mem other_buffer = nullptr;
                // The descriptor still names the first buffer. Without a new one both images would
                // share their bytes, and writes to the first would change the source of the
                // copies.
                if (backing_buffer) {
                    other_buffer = clCreateBuffer(context, 0, 64 * 16, nullptr, nullptr);
                    desc.buffer = other_buffer;
                }
                // The host-pointer flags are masked out because no pointer is passed, and the API
                // rejects those flags with a null one.
                cl_mem other = clCreateImage(context, flags & ~(cl_mem_flags)(CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR),
                                             &format, &desc, nullptr, &err);
                ASSERT_EQ(err, CL_SUCCESS);
                // Starts with the same texels as the first image and then stays fixed, since the
                // steps use the second image only as a source. The first image drifts away from it
                // as steps change it, so later copies bring in bytes that differ from what was
                // there.
                model other_model = m;
                {
                    const size_t all[3] = { m.dims[0], m.dims[1], m.dims[2] };
                    ASSERT_EQ(clEnqueueWriteImage(queue, other, CL_TRUE, nullptr, all, 0, 0, other_model.bytes.data(),
                                                  0, nullptr, nullptr), CL_SUCCESS);
                }
                // The extra 256 bytes leave room to move even a copy of the whole image to
                // different offsets. The buffer is zeroed through a write because a new buffer's
                // contents are undefined and the steps compare all of it.
                const size_t buffer_size = m.bytes.size() + 256;
                cl_mem buffer = clCreateBuffer(context, 0, buffer_size, nullptr, nullptr);
                std::vector<uint8_t> buffer_model(buffer_size, 0);
                ASSERT_EQ(clEnqueueWriteBuffer(queue, buffer, CL_TRUE, 0, buffer_size, buffer_model.data(), 0,
                                               nullptr, nullptr), CL_SUCCESS);
                // Image and model carry over from step to step, so a texel damaged by one command
                // can show up in a later step's read or map, or in the full read after the loop.
                for (int step = 0; step < 24; ++step) {
                    box b = random_box(rng, m);
                    const size_t row = b.region[0] * m.element;
                    SCOPED_TRACE(testing::Message() << "step " << step << " origin " << b.origin[0] << ","
                                                    << b.origin[1] << "," << b.origin[2] << " region " << b.region[0]
                                                    << "," << b.region[1] << "," << b.region[2]);
                    // Cases 0 to 3 each take one of six values and default takes the other two, so
                    // maps are drawn twice as often as any other command.
                    switch (rng() % 6) {
                    case 0: { /* write with loose pitches */
                        // Adds up to four whole texels of padding per row, which keeps the pitch a
                        // multiple of the texel size. A 1D array drops the padding again: its rows
                        // are layers, and with a slice pitch of 0 they are laid out one tight row
                        // after another.
                        size_t pitch = row + rng() % 5 * m.element;
                        bool layered = k.type == CL_MEM_OBJECT_IMAGE3D || k.type == CL_MEM_OBJECT_IMAGE2D_ARRAY;
                        if (k.type == CL_MEM_OBJECT_IMAGE1D_ARRAY)
                            pitch = row;
                        // Only kinds with real slices may pass a slice pitch; the others need 0.
                        // The 0 to 2 extra bytes make slices that are not a whole number of rows
                        // apart. For a 5x2x3 box of 4-byte texels with pitch 28 and slice 57, span
                        // is 3 * 57 + 1 = 172, and the last row ends at 2 * 57 + 28 + 20 = 162.
                        size_t slice = layered ? pitch * b.region[1] + rng() % 3 : 0;
                        size_t span = (layered ? slice * b.region[2] : pitch * b.region[1]) + 1;
                        std::vector<uint8_t> src(span);
                        random_bytes(rng, src.data(), span);
                        ASSERT_EQ(clEnqueueWriteImage(queue, image, CL_TRUE, b.origin, b.region, pitch, slice,
                                                      src.data(), 0, nullptr, nullptr), CL_SUCCESS);
                        size_t step_slice = layered ? slice : pitch * b.region[1];
                        for (size_t z = 0; z < b.region[2]; ++z)
                            for (size_t y = 0; y < b.region[1]; ++y)
                                memcpy(m.at(b.origin[0], b.origin[1] + y, b.origin[2] + z),
                                       &src[z * step_slice + y * pitch], row);
                        break;
                    }
                    case 1: { /* read between guard bytes */
                        // One texel of padding per row gives a gap that the read must leave alone.
                        // The vector is sized with this pitch before 1D arrays tighten it, so for
                        // them it has more room than the read uses. A 5x2x3 box of 4-byte texels
                        // gives 16 + 24 * 6 + 16 = 176 bytes.
                        size_t pitch = row + m.element;
                        std::vector<uint8_t> dst(16 + pitch * b.region[1] * b.region[2] + 16, guard);
                        bool layered = k.type == CL_MEM_OBJECT_IMAGE3D || k.type == CL_MEM_OBJECT_IMAGE2D_ARRAY;
                        if (k.type == CL_MEM_OBJECT_IMAGE1D_ARRAY)
                            pitch = row;
                        ASSERT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, b.origin, b.region, pitch,
                                                     layered ? pitch * b.region[1] : 0, dst.data() + 16, 0, nullptr,
                                                     nullptr), CL_SUCCESS);
                        for (size_t z = 0; z < b.region[2]; ++z)
                            for (size_t y = 0; y < b.region[1]; ++y) {
                                // Slices follow each other without a gap in dst, since the slice
                                // pitch passed is exactly region[1] rows. That makes z * region[1]
                                // + y a running row number.
                                const uint8_t *got = &dst[16 + (z * b.region[1] + y) * pitch];
                                ASSERT_EQ(memcmp(got, m.at(b.origin[0], b.origin[1] + y, b.origin[2] + z), row), 0);
                                // Checks the padding between the end of this row and the start of
                                // the next. For 1D arrays pitch equals row, so nothing is
                                // compared.
                                for (size_t g = row; g < pitch; ++g)
                                    ASSERT_EQ(got[g], guard);
                            }
                        for (size_t g = 0; g < 16; ++g)
                            ASSERT_EQ(dst[g], guard);
                        for (size_t g = dst.size() - 16; g < dst.size(); ++g)
                            ASSERT_EQ(dst[g], guard);
                        break;
                    }
                    case 2: { /* copy from the other image */
                        // The copy needs one size for both sides, so the drawn region is replaced
                        // by b's. The origin is then drawn again, because the first one only
                        // fitted the discarded region.
                        box to = random_box(rng, m);
                        memcpy(to.region, b.region, sizeof(to.region));
                        for (int i = 0; i < 3; ++i)
                            to.origin[i] = rng() % (m.dims[i] - b.region[i] + 1);
                        ASSERT_EQ(clEnqueueCopyImage(queue, other, image, b.origin, to.origin, b.region, 0, nullptr,
                                                     nullptr), CL_SUCCESS);
                        for (size_t z = 0; z < b.region[2]; ++z)
                            for (size_t y = 0; y < b.region[1]; ++y)
                                memcpy(m.at(to.origin[0], to.origin[1] + y, to.origin[2] + z),
                                       other_model.at(b.origin[0], b.origin[1] + y, b.origin[2] + z), row);
                        break;
                    }
                    case 3: { /* through a buffer and back */
                        // The API packs image rows in a buffer without gaps, so a box takes
                        // exactly row * region[1] * region[2] bytes. The offset may be any byte at
                        // which that still fits: 40 bytes in a 620-byte buffer allow offsets 0 to
                        // 580.
                        size_t bytes = row * b.region[1] * b.region[2];
                        size_t offset = rng() % (buffer_size - bytes + 1);
                        ASSERT_EQ(clEnqueueCopyImageToBuffer(queue, other, buffer, b.origin, b.region, offset, 0,
                                                             nullptr, nullptr), CL_SUCCESS);
                        for (size_t z = 0; z < b.region[2]; ++z)
                            for (size_t y = 0; y < b.region[1]; ++y)
                                memcpy(&buffer_model[offset + (z * b.region[1] + y) * row],
                                       other_model.at(b.origin[0], b.origin[1] + y, b.origin[2] + z), row);
                        // Reads back the range just written, with no event between the two copies:
                        // the in-order queue provides the dependency. The texels started in the
                        // second image, so this changes the first one instead of rewriting its own
                        // contents.
                        ASSERT_EQ(clEnqueueCopyBufferToImage(queue, buffer, image, offset, b.origin, b.region, 0,
                                                             nullptr, nullptr), CL_SUCCESS);
                        for (size_t z = 0; z < b.region[2]; ++z)
                            for (size_t y = 0; y < b.region[1]; ++y)
                                memcpy(m.at(b.origin[0], b.origin[1] + y, b.origin[2] + z),
                                       &buffer_model[offset + (z * b.region[1] + y) * row], row);
                        // Compares the whole buffer and not just the copied range, so a copy that
                        // spilled outside it is caught too.
                        std::vector<uint8_t> got(buffer_size);
                        ASSERT_EQ(clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, buffer_size, got.data(), 0, nullptr,
                                                      nullptr), CL_SUCCESS);
                        ASSERT_TRUE(got == buffer_model);
                        break;
                    }
                    default: { /* map, check, write through the pointer, unmap */
                        // Unlike the reads and writes, a map reports its own pitches, and the rows
                        // below are located from them. The pitch has to span a full image row even
                        // for a narrow box, because the pointer addresses the box inside the whole
                        // image's layout.
                        size_t pitch = 0, slice = 0;
                        cl_int e = 1;
                        uint8_t *p = static_cast<uint8_t *>(clEnqueueMapImage(queue, image, CL_TRUE,
                                                                              CL_MAP_READ | CL_MAP_WRITE, b.origin,
                                                                              b.region, &pitch, &slice, 0, nullptr,
                                                                              nullptr, &e));
                        ASSERT_EQ(e, CL_SUCCESS);
                        ASSERT_GE(pitch, m.dims[0] * m.element);
                        if (k.type == CL_MEM_OBJECT_IMAGE1D_ARRAY) {
                            ASSERT_EQ(slice, pitch);
                        }
                        // 1D arrays keep their layers on the y axis, and their layer step is the
                        // slice pitch, just checked to equal the row pitch. For kinds with a
                        // single slice z stays 0, so the value of slice doesn't matter there.
                        size_t layer = k.type == CL_MEM_OBJECT_IMAGE1D_ARRAY ? pitch : slice;
                        for (size_t z = 0; z < b.region[2]; ++z)
                            for (size_t y = 0; y < b.region[1]; ++y) {
                                uint8_t *r = p + z * slice + y * (k.type == CL_MEM_OBJECT_IMAGE1D_ARRAY ? layer : pitch);
                                uint8_t *texels = m.at(b.origin[0], b.origin[1] + y, b.origin[2] + z);
                                // Compares before overwriting, so this also checks what the
                                // earlier steps left in the image. Bytes are compared instead of
                                // values because random contents of a float image can be NaN, and
                                // transfers must keep the exact bits.
                                ASSERT_EQ(memcmp(r, texels, row), 0);
                                random_bytes(rng, r, row);
                                memcpy(texels, r, row);
                            }
                        // The mapped bytes count as written only after the unmap. It is enqueued
                        // without waiting, and p must not be used from here on; the next command
                        // on the queue comes after it.
                        ASSERT_EQ(clEnqueueUnmapMemObject(queue, image, p, 0, nullptr, nullptr), CL_SUCCESS);
                        break;
                    }
                    }
                }
                // Reading everything finds changes outside the boxes that the steps looked at. It
                // also blocks until the queue has caught up, so host is no longer in use by a
                // command when this iteration frees it.
                std::vector<uint8_t> all_bytes(m.bytes.size());
                const size_t all[3] = { m.dims[0], m.dims[1], m.dims[2] };
                ASSERT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, nullptr, all, 0, 0, all_bytes.data(), 0, nullptr,
                                             nullptr), CL_SUCCESS);
                ASSERT_TRUE(all_bytes == m.bytes);
                for (cl_mem mem : { image, other, buffer })
                    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
                if (backing_buffer) {
                    EXPECT_EQ(clReleaseMemObject(backing_buffer), CL_SUCCESS);
                    EXPECT_EQ(clReleaseMemObject(other_buffer), CL_SUCCESS);
                }
            }
        }
    }
}

/* A USE_HOST_PTR image's memory holds what a map returns and what an
 * unmap wrote, and an image on a buffer shares the buffer's bytes. */
TEST_F(opencl_image_transfer, host_memory_and_buffers_share_the_texels)
{
    const cl_image_format rgba8 = { CL_RGBA, CL_UNORM_INT8 };
    // 8 x 4 texels of 4 bytes, so a row is 32 bytes and the whole image 128.
    std::vector<uint8_t> host(8 * 4 * 4);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = (uint8_t)i;
    cl_image_desc d = desc_of(CL_MEM_OBJECT_IMAGE2D, 8, 4, 0, 0);
    cl_int err = 1;
    cl_mem image = clCreateImage(context, CL_MEM_USE_HOST_PTR, &rgba8, &d, host.data(), &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const uint32_t texel = 0xDEADBEEF;
    // Texel (2, 1) lies at byte 1 * 32 + 2 * 4 = 40 of the host memory, which is the offset
    // expected of the mapped pointer.
    const size_t origin[3] = { 2, 1, 0 }, one[3] = { 1, 1, 1 };
    ASSERT_EQ(clEnqueueWriteImage(queue, image, CL_TRUE, origin, one, 0, 0, &texel, 0, nullptr, nullptr), CL_SUCCESS);
    size_t pitch = 0;
    // Maps for writing only and still reads through the pointer. That holds because CL_MAP_WRITE,
    // unlike the invalidating map flag, presents the current contents.
    uint8_t *p = static_cast<uint8_t *>(clEnqueueMapImage(queue, image, CL_TRUE, CL_MAP_WRITE, origin, one, &pitch,
                                                          nullptr, 0, nullptr, nullptr, &err));
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(pitch, 32u);
    EXPECT_EQ(p, host.data() + 32 + 8);
    uint32_t seen = 0;
    memcpy(&seen, p, 4);
    EXPECT_EQ(seen, texel);
    const uint32_t written = 0x01020304;
    memcpy(p, &written, 4);
    ASSERT_EQ(clEnqueueUnmapMemObject(queue, image, p, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, origin, one, 0, 0, &seen, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(seen, written);
    // The first unmap ended the mapping, so the same pointer is no longer one the image knows.
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, image, p, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);

    /* 2D on a buffer: rows at the pitch the buffer was laid out with. */
    std::vector<uint8_t> bytes(64 * 4 * 2);
    // Gives the bytes a pattern that exposes a wrong pitch. The second image row starts at byte
    // 256, which holds 0; if rows were taken as tightly packed it would start at byte 12, which
    // holds 84.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (uint8_t)(i * 7);
    cl_mem buffer = clCreateBuffer(context, CL_MEM_COPY_HOST_PTR, bytes.size(), bytes.data(), &err);
    d = desc_of(CL_MEM_OBJECT_IMAGE2D, 3, 2, 0, 0);
    d.buffer = buffer;
    cl_mem on = clCreateImage(context, 0, &rgba8, &d, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    size_t row_pitch = 0;
    EXPECT_EQ(clGetImageInfo(on, CL_IMAGE_ROW_PITCH, sizeof(row_pitch), &row_pitch, nullptr), CL_SUCCESS);
    // Three texels need 12 bytes, but rows on the buffer are expected 256 bytes apart. The
    // descriptor leaves the pitch to the implementation, and two such rows fill the 512-byte
    // buffer exactly.
    EXPECT_EQ(row_pitch, 256u) << "the width rounds up to the pitch alignment";
    std::vector<uint8_t> got(3 * 4 * 2);
    const size_t all[3] = { 3, 2, 1 };
    ASSERT_EQ(clEnqueueReadImage(queue, on, CL_TRUE, nullptr, all, 0, 0, got.data(), 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(memcmp(got.data(), bytes.data(), 12), 0);
    EXPECT_EQ(memcmp(got.data() + 12, bytes.data() + 256, 12), 0);
    // Texel (2, 1) is the last one in the second row, at byte 256 + 2 * 4 of the buffer. Reading
    // those four bytes through the buffer shows that the image write reached the shared storage.
    ASSERT_EQ(clEnqueueWriteImage(queue, on, CL_TRUE, origin, one, 0, 0, &texel, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueReadBuffer(queue, buffer, CL_TRUE, 256 + 8, 4, &seen, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(seen, texel);
    EXPECT_EQ(clReleaseMemObject(on), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
}

/* Host pitches of 256 MiB and more (rows) and 2 GiB and more (slices) are
 * legal: the transfer runs in pieces the copy engine can describe. The
 * host memory is a sparse mapping: only the rows touched take pages. */
TEST_F(opencl_image_transfer, huge_host_pitches_are_transferred_in_pieces)
{
    const cl_image_format rgba8 = { CL_RGBA, CL_UNORM_INT8 };
    // A slice_pitch of 0 is passed to the API unchanged and means that slices follow directly
    // after height rows.
    struct pitch_case {
        cl_mem_object_type type;
        size_t width, height, depth;
        uint64_t row_pitch, slice_pitch;
    };
    // The 3D case spaces its slices three row pitches apart while having only two rows, so slice
    // and row pitch can't be confused.
    std::vector<pitch_case> cases = {
        { CL_MEM_OBJECT_IMAGE2D, 5, 3, 1, (uint64_t)1 << 28, 0 },
        { CL_MEM_OBJECT_IMAGE3D, 4, 2, 2, (uint64_t)1 << 28, (uint64_t)3 << 28 },
    };
    // With three slices 2 GiB apart the last one starts at 4 GiB, an offset that a 32-bit size_t
    // can't hold.
    if (sizeof(size_t) == 8)
        cases.push_back({ CL_MEM_OBJECT_IMAGE3D, 4, 2, 3, 64, (uint64_t)1 << 31 });
    for (const pitch_case &c : cases) {
        SCOPED_TRACE(c.row_pitch);
        const uint64_t slice = c.slice_pitch ? c.slice_pitch : c.row_pitch * c.height;
        // Runs from the first byte to the last byte touched, without padding after the final row.
        // The 2D case gives 2 * 2^28 + 20 bytes, a little over 512 MiB for three rows of 20 bytes.
        const size_t span = (size_t)(slice * (c.depth - 1) + c.row_pitch * (c.height - 1) + c.width * 4);
        // Anonymous pages read as zero and take memory once touched, and MAP_NORESERVE asks the
        // system not to set swap aside for the full span.
        void *mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        uint8_t *host = static_cast<uint8_t *>(mapped);
        auto row_at = [&](size_t y, size_t z) { return host + z * slice + y * c.row_pitch; };
        // The added 1 keeps every pattern byte above zero, and the largest, 15 + 16 + 128 + 1 =
        // 160, doesn't wrap. A transfer that picked up an untouched part of the mapping would
        // bring zeros and fail the comparison.
        for (size_t z = 0; z < c.depth; ++z)
            for (size_t y = 0; y < c.height; ++y)
                for (size_t i = 0; i < c.width * 4; ++i)
                    row_at(y, z)[i] = (uint8_t)(i + 16 * y + 64 * z + 1);
        cl_image_desc d = desc_of(c.type, c.width, c.height, c.depth, 0);
        cl_int err = 1;
        cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE, &rgba8, &d, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        const size_t origin[3] = { 0, 0, 0 }, region[3] = { c.width, c.height, c.depth };
        EXPECT_EQ(clEnqueueWriteImage(queue, image, CL_TRUE, origin, region, (size_t)c.row_pitch,
                                      (size_t)c.slice_pitch, host, 0, nullptr, nullptr),
                  CL_SUCCESS);
        // The tight read-back separates the two directions: it checks the huge-pitch write by
        // itself and then serves as the reference for the huge-pitch read below.
        std::vector<uint8_t> tight(c.width * c.height * c.depth * 4);
        ASSERT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, origin, region, 0, 0, tight.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        for (size_t z = 0; z < c.depth; ++z)
            for (size_t y = 0; y < c.height; ++y)
                EXPECT_EQ(memcmp(&tight[((z * c.height) + y) * c.width * 4], row_at(y, z), c.width * 4), 0)
                    << y << " " << z;
        /* And back into the sparse rows, one texel in from each edge. */
        for (size_t z = 0; z < c.depth; ++z)
            for (size_t y = 0; y < c.height; ++y)
                memset(row_at(y, z), 0, c.width * 4);
        // Leaves out the first and last column and the top row, while the bottom row and all
        // slices stay in. For the 5x3 image that is a 3x2 region.
        const size_t inner_origin[3] = { 1, 1, 0 }, inner[3] = { c.width - 2, c.height - 1, c.depth };
        EXPECT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, inner_origin, inner, (size_t)c.row_pitch,
                                     (size_t)c.slice_pitch, host, 0, nullptr, nullptr),
                  CL_SUCCESS);
        // Host rows count from the region's origin, not the image's, hence y + 1 and the extra 4
        // bytes on the tight side. In the 5x3 case host row 0 is compared with tight bytes 24 to
        // 35.
        for (size_t z = 0; z < c.depth; ++z)
            for (size_t y = 0; y < inner[1]; ++y)
                EXPECT_EQ(memcmp(row_at(y, z), &tight[((z * c.height) + y + 1) * c.width * 4 + 4], inner[0] * 4), 0)
                    << y << " " << z;
        // The rows were cleared before the read and the image holds no zero bytes, so a nonzero
        // byte here means that the read ran past its 12 or 8 bytes.
        EXPECT_EQ(row_at(0, 0)[inner[0] * 4], 0u) << "nothing past the region's row";
        EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
        // The transfers on this memory were blocking, so none is still using it when it is
        // unmapped.
        munmap(mapped, span);
    }
    /* What can never work is refused at once: rows past the address space. */
    cl_image_desc d = desc_of(CL_MEM_OBJECT_IMAGE2D, 4, 3, 0, 0);
    cl_int err = 1;
    cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE, &rgba8, &d, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // Holds one row only, so the commands must be refused before they touch memory. Two pitches of
    // SIZE_MAX / 2 reach SIZE_MAX - 1, and the 16 bytes of the third row then pass the end of the
    // address space.
    uint8_t texels[16] = {};
    const size_t origin[3] = { 0, 0, 0 }, region[3] = { 4, 3, 1 };
    EXPECT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, origin, region, SIZE_MAX / 2, 0, texels, 0, nullptr, nullptr),
              CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueWriteImage(queue, image, CL_TRUE, origin, region, SIZE_MAX / 2, 0, texels, 0, nullptr,
                                  nullptr),
              CL_INVALID_VALUE);
    EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
}

TEST_F(opencl_image_transfer, commands_check_their_arguments)
{
    const cl_image_format rgba8 = { CL_RGBA, CL_UNORM_INT8 };
    // One object per property under test: a 2D image, a 1D array of four layers, a plain 1D image,
    // one the host may only write, one of another format with the same size, and a buffer.
    cl_image_desc d2 = desc_of(CL_MEM_OBJECT_IMAGE2D, 8, 8, 0, 0);
    cl_image_desc a1 = desc_of(CL_MEM_OBJECT_IMAGE1D_ARRAY, 8, 0, 0, 4);
    cl_image_desc i1 = desc_of(CL_MEM_OBJECT_IMAGE1D, 8, 0, 0, 0);
    cl_mem image = clCreateImage(context, 0, &rgba8, &d2, nullptr, nullptr);
    cl_mem array = clCreateImage(context, 0, &rgba8, &a1, nullptr, nullptr);
    cl_mem line = clCreateImage(context, 0, &rgba8, &i1, nullptr, nullptr);
    cl_mem write_only = clCreateImage(context, CL_MEM_HOST_WRITE_ONLY, &rgba8, &d2, nullptr, nullptr);
    const cl_image_format r8 = { CL_R, CL_UNORM_INT8 };
    cl_mem red = clCreateImage(context, 0, &r8, &d2, nullptr, nullptr);
    cl_mem buffer = clCreateBuffer(context, 0, 1024, nullptr, nullptr);
    ASSERT_TRUE(image && array && line && write_only && red && buffer);
    std::vector<uint8_t> host(4096);
    // On the 8x8 image a 2x2 box at far would reach 9 on both axes. From origin zero, a copy to
    // overlap shares texel (1, 1) with its source, while one to apart shares nothing. flat0 has a
    // depth of 0, which makes the region empty.
    const size_t zero[3] = { 0, 0, 0 }, two[3] = { 2, 2, 1 }, flat0[3] = { 2, 2, 0 };
    const size_t far[3] = { 7, 7, 0 }, one_line[3] = { 0, 1, 0 }, l2[3] = { 2, 1, 1 };
    const size_t overlap[3] = { 1, 1, 0 }, apart[3] = { 4, 4, 0 };
    void *p = host.data();
    // Keeps the result next to the expected code. The calls run while the table is being
    // initialised, in the order written, and the comparisons follow once all of them have
    // returned.
    struct row {
        const char *what;
        cl_int got, code;
    };
    // A 2x2 box of 4-byte texels has 8-byte rows, so a row pitch of 4 is too short, and it needs
    // 16 buffer bytes, so offset 1010 would end at 1026 of 1024. For the 1D array the slice pitch
    // of 16 conflicts with the row pitch of 8. The few CL_SUCCESS rows mark where a check must not
    // trigger, such as writing to an image that only refuses host reads.
    const row rows[] = {
        { "read: bad queue", clEnqueueReadImage(nullptr, image, CL_TRUE, zero, two, 0, 0, p, 0, nullptr, nullptr),
          CL_INVALID_COMMAND_QUEUE },
        { "read: a buffer", clEnqueueReadImage(queue, buffer, CL_TRUE, zero, two, 0, 0, p, 0, nullptr, nullptr),
          CL_INVALID_MEM_OBJECT },
        { "read: no pointer", clEnqueueReadImage(queue, image, CL_TRUE, zero, two, 0, 0, nullptr, 0, nullptr, nullptr),
          CL_INVALID_VALUE },
        { "read: empty region", clEnqueueReadImage(queue, image, CL_TRUE, zero, flat0, 0, 0, p, 0, nullptr, nullptr),
          CL_INVALID_VALUE },
        { "read: short row pitch", clEnqueueReadImage(queue, image, CL_TRUE, zero, two, 4, 0, p, 0, nullptr, nullptr),
          CL_INVALID_IMAGE_SIZE },
        { "read: 2D slice pitch", clEnqueueReadImage(queue, image, CL_TRUE, zero, two, 0, 64, p, 0, nullptr, nullptr),
          CL_INVALID_VALUE },
        { "read: 1D array slice pitch", clEnqueueReadImage(queue, array, CL_TRUE, zero, l2, 8, 16, p, 0, nullptr, nullptr),
          CL_INVALID_IMAGE_SIZE },
        { "read: outside", clEnqueueReadImage(queue, image, CL_TRUE, far, two, 0, 0, p, 0, nullptr, nullptr),
          CL_INVALID_VALUE },
        { "read: 1D second origin", clEnqueueReadImage(queue, line, CL_TRUE, one_line, l2, 0, 0, p, 0, nullptr, nullptr),
          CL_INVALID_VALUE },
        { "read: host write-only", clEnqueueReadImage(queue, write_only, CL_TRUE, zero, two, 0, 0, p, 0, nullptr, nullptr),
          CL_INVALID_OPERATION },
        { "write: host write-only", clEnqueueWriteImage(queue, write_only, CL_TRUE, zero, two, 0, 0, p, 0, nullptr, nullptr),
          CL_SUCCESS },
        { "copy: formats differ", clEnqueueCopyImage(queue, image, red, zero, zero, two, 0, nullptr, nullptr),
          CL_IMAGE_FORMAT_MISMATCH },
        { "copy: overlap", clEnqueueCopyImage(queue, image, image, zero, overlap, two, 0, nullptr, nullptr),
          CL_MEM_COPY_OVERLAP },
        { "copy: apart in one image", clEnqueueCopyImage(queue, image, image, zero, apart, two, 0, nullptr, nullptr),
          CL_SUCCESS },
        { "to buffer: offset past", clEnqueueCopyImageToBuffer(queue, image, buffer, zero, two, 1024, 0, nullptr, nullptr),
          CL_INVALID_VALUE },
        { "to buffer: too long", clEnqueueCopyImageToBuffer(queue, image, buffer, zero, two, 1010, 0, nullptr, nullptr),
          CL_INVALID_VALUE },
        { "to buffer: swapped", clEnqueueCopyImageToBuffer(queue, buffer, image, zero, two, 0, 0, nullptr, nullptr),
          CL_INVALID_MEM_OBJECT },
        { "from buffer: outside", clEnqueueCopyBufferToImage(queue, buffer, image, 0, far, two, 0, nullptr, nullptr),
          CL_INVALID_VALUE },
        { "fill: no colour", clEnqueueFillImage(queue, image, nullptr, zero, two, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "fill: no origin", clEnqueueFillImage(queue, image, p, nullptr, two, 0, nullptr, nullptr), CL_INVALID_VALUE },
        { "fill: outside", clEnqueueFillImage(queue, image, p, far, two, 0, nullptr, nullptr), CL_INVALID_VALUE },
    };
    for (const row &r : rows)
        EXPECT_EQ(r.got, r.code) << r.what;
    cl_int err = 1;
    size_t pitch = 0;
    // A map has to report the row pitch, so a null pointer for it is refused, and the call returns
    // null along with the error code.
    EXPECT_EQ(clEnqueueMapImage(queue, image, CL_TRUE, CL_MAP_READ, zero, two, nullptr, nullptr, 0, nullptr, nullptr,
                                &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueMapImage(queue, array, CL_TRUE, CL_MAP_READ, zero, l2, &pitch, nullptr, 0, nullptr, nullptr,
                                &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE) << "1D arrays report a slice pitch";
    EXPECT_EQ(clEnqueueMapImage(queue, write_only, CL_TRUE, CL_MAP_READ, zero, two, &pitch, nullptr, 0, nullptr,
                                nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);
    // Starts at a value the query can't be mistaken for returning, so the 0 below must come from
    // the call.
    cl_uint maps = 9;
    EXPECT_EQ(clGetMemObjectInfo(write_only, CL_MEM_MAP_COUNT, sizeof(maps), &maps, nullptr), CL_SUCCESS);
    EXPECT_EQ(maps, 0u) << "a refused map holds nothing";
    void *mapped = clEnqueueMapImage(queue, image, CL_TRUE, CL_MAP_READ, zero, two, &pitch, nullptr, 0, nullptr,
                                     nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // A mapped pointer belongs to the image it was mapped from. The refused call must also leave
    // that mapping in place, since the next line still unmaps it successfully.
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, red, mapped, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clEnqueueUnmapMemObject(queue, image, mapped, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    for (cl_mem m : { image, array, line, write_only, red, buffer })
        EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

/* ---- Fills ---- */

TEST_F(opencl_image_transfer, fills_write_the_colour_in_the_format_over_the_region_only)
{
    // color holds raw 32-bit patterns because the API reads the fill colour as float, signed or
    // unsigned depending on the format. texel lists the expected bytes in memory order, and its
    // length doubles as the texel size. tolerance applies per byte, so it only suits formats with
    // one byte per channel.
    struct row {
        cl_image_format format;
        cl_mem_flags flags;
        uint32_t color[4];
        std::vector<uint8_t> texel;
        int tolerance;
    };
    // Returns the float's bit pattern. Copying the bytes avoids reading a float through an integer
    // pointer, which the language doesn't allow.
    auto f = [](float v) {
        uint32_t u;
        memcpy(&u, &v, 4);
        return u;
    };
    // Integer channels saturate: 70000 becomes 65535 (FF FF) and -200 becomes -128 (0x80). In
    // CL_BGRA red lands in the third byte. The sRGB row encodes 0.5 to 188 but keeps alpha linear
    // at 128. Rows with tolerance 1 involve values between two steps, such as 0.5 * 255 = 127.5.
    // Texels wider than a byte are listed low byte first, so half-float 1.0, 0x3C00, is 00 3C.
    const row rows[] = {
        { { CL_RGBA, CL_UNORM_INT8 }, 0, { f(1.0f), f(0.0f), f(0.5f), f(0.25f) }, { 255, 0, 128, 64 }, 1 },
        { { CL_sRGBA, CL_UNORM_INT8 }, CL_MEM_READ_ONLY, { f(0.5f), f(0.5f), f(0.5f), f(0.5f) }, { 188, 188, 188, 128 }, 1 },
        { { CL_BGRA, CL_UNORM_INT8 }, 0, { f(1.0f), f(0.0f), f(0.0f), f(1.0f) }, { 0, 0, 255, 255 }, 0 },
        { { CL_A, CL_UNORM_INT8 }, CL_MEM_READ_ONLY, { f(0.0f), f(0.0f), f(0.0f), f(1.0f) }, { 255 }, 0 },
        { { CL_R, CL_HALF_FLOAT }, 0, { f(1.0f), 0, 0, 0 }, { 0x00, 0x3C }, 0 },
        { { CL_RGBA, CL_UNSIGNED_INT16 }, 0, { 1, 2, 70000, 4 }, { 1, 0, 2, 0, 0xFF, 0xFF, 4, 0 }, 0 },
        { { CL_RGBA, CL_SIGNED_INT8 }, 0, { (uint32_t)-200, 5, 127, (uint32_t)-1 }, { 0x80, 5, 127, 0xFF }, 0 },
        { { CL_RG, CL_FLOAT }, 0, { f(-2.5f), f(3.0f), 0, 0 }, { 0, 0, 0x20, 0xC0, 0, 0, 0x40, 0x40 }, 0 },
        { { CL_RGB, CL_UNORM_SHORT_565 }, 0, { f(1.0f), 0, 0, 0 }, { 0x00, 0xF8 }, 0 },
        { { CL_INTENSITY, CL_UNORM_INT8 }, 0, { f(0.25f), f(1.0f), f(1.0f), f(1.0f) }, { 64 }, 1 },
        { { CL_RG, CL_SNORM_INT8 }, 0, { f(-1.0f), f(0.5f), 0, 0 }, { 0x81, 64 }, 0 },
        { { CL_R, CL_SNORM_INT16 }, 0, { f(-2.0f), 0, 0, 0 }, { 0x00, 0x80 }, 0 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.format.image_channel_order << "/" << r.format.image_channel_data_type);
        const size_t element = r.texel.size();
        cl_image_desc d = desc_of(CL_MEM_OBJECT_IMAGE2D, 6, 5, 0, 0);
        // No expected texel contains 0x5A or a value within tolerance of it, so a texel the fill
        // missed can't pass as filled.
        std::vector<uint8_t> before(6 * 5 * element, 0x5A);
        cl_int err = 1;
        cl_mem image = clCreateImage(context, r.flags | CL_MEM_COPY_HOST_PTR, &r.format, &d, before.data(), &err);
        ASSERT_EQ(err, CL_SUCCESS);
        // Covers x 1 to 3 and y 2 to 3, 6 of the 30 texels, leaving at least one untouched texel
        // on every side.
        const size_t origin[3] = { 1, 2, 0 }, region[3] = { 3, 2, 1 };
        cl_event done = nullptr;
        // The fill returns before it has to be finished. Only the command type is read from the
        // event, and the blocking read further down is what waits for the result.
        ASSERT_EQ(clEnqueueFillImage(queue, image, r.color, origin, region, 0, nullptr, &done), CL_SUCCESS);
        cl_command_type type = 0;
        EXPECT_EQ(clGetEventInfo(done, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
        EXPECT_EQ(type, (cl_command_type)CL_COMMAND_FILL_IMAGE);
        EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
        std::vector<uint8_t> after(before.size());
        const size_t all[3] = { 6, 5, 1 };
        ASSERT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, nullptr, all, 0, 0, after.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        for (size_t y = 0; y < 5; ++y)
            for (size_t x = 0; x < 6; ++x) {
                const uint8_t *t = &after[(y * 6 + x) * element];
                bool inside = x >= 1 && x < 4 && y >= 2 && y < 4;
                for (size_t b = 0; b < element; ++b) {
                    if (inside)
                        EXPECT_NEAR(t[b], r.texel[b], r.tolerance) << x << "," << y << " byte " << b;
                    else
                        EXPECT_EQ(t[b], 0x5A) << x << "," << y;
                }
            }
        EXPECT_EQ(clReleaseMemObject(image), CL_SUCCESS);
    }
}

// Calls the colour helpers directly on the host, so it needs neither the fixture nor a device.
TEST(opencl_fill_color, srgb_encoding_and_alpha_exchange)
{
    auto u = [](float v) {
        uint32_t r;
        memcpy(&r, &v, 4);
        return r;
    };
    auto back = [](uint32_t v) {
        float r;
        memcpy(&r, &v, 4);
        return r;
    };
    // 0.5 takes the curved part of the encoding, 1.055 * 0.5^(1/2.4) - 0.055 = 0.7354. 0.001 lies
    // below the curve's threshold and is only multiplied by 12.92. NaN must come out as 0.
    const uint32_t in[4] = { u(0.5f), u(NAN), u(0.001f), u(0.5f) };
    uint32_t out[4];
    zcl_fill_color_linear_to_srgb(in, out);
    EXPECT_NEAR(back(out[0]), 0.7354f, 1e-4f);
    EXPECT_EQ(back(out[1]), 0.0f);
    EXPECT_FLOAT_EQ(back(out[2]), 12.92f * 0.001f);
    EXPECT_EQ(out[3], in[3]) << "alpha is not encoded";
    // Colours outside 0 to 1 are clamped before they are encoded. The alpha slot holds the plain
    // integer 7, which isn't checked here.
    const uint32_t over[4] = { u(2.0f), u(-1.0f), u(1.0f), 7 };
    zcl_fill_color_linear_to_srgb(over, out);
    EXPECT_EQ(back(out[0]), 1.0f);
    EXPECT_EQ(back(out[1]), 0.0f);
    // The swap only exchanges the first and fourth words, so small integers do as well as float
    // bit patterns and show where each word went.
    const uint32_t abcd[4] = { 1, 2, 3, 4 };
    zcl_fill_color_swap_ra(abcd, out);
    EXPECT_EQ(out[0], 4u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(out[2], 3u);
    EXPECT_EQ(out[3], 1u);
}

} // namespace
