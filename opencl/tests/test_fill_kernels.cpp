/* clEnqueueFillBuffer and clEnqueueFillImage as kernel commands of the
 * driver's embedded fill kernels, run on the simulated GPU: exact bytes
 * inside the region and untouched bytes around it, every job interpreted,
 * and the same bytes as the host fill (the reference path) over seeded
 * patterns, regions and colours for every pattern size, image kind and
 * listed format. */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "opencl/tests/compute_test_util.h"
#include "opencl/tests/image_test_util.h"

namespace {

// Adds the choice of fill path to the compute fixture. zcl_fill_on_host is false on the GPU path
// and true only while on_host runs, so a test can hand the same enqueue to both helpers and
// compare the memory afterwards.
class opencl_fill : public opencl_compute {
protected:
    // A gtest ASSERT leaves only the function it stands in, so one that fails inside on_host
    // returns with the switch still set. Clearing it here keeps the GPU fills of the next test off
    // the host path.
    void TearDown() override
    {
        zcl_fill_on_host = false;
        opencl_compute::TearDown();
    }
    /* Runs `fill` (one enqueue) on the GPU path and checks that it ran as
     * interpreted compute jobs. */
    template <typename F>
    void on_gpu(F fill)
    {
        // Counted before and after, because a test calls this helper many times on the same fd and
        // only the difference belongs to this fill.
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        ASSERT_EQ(fill(), CL_SUCCESS);
        // The enqueue may return before its job has run; the counts mean something only once the
        // queue is finished.
        ASSERT_EQ(clFinish(queue), CL_SUCCESS);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        // Starts empty, so it also reads as "no message" below if nothing is written to it.
        char message[256] = "";
        zuno_sim_last_clause_message(message, sizeof(message));
        // A fill may take more than one job, so the modelled count only has to grow. The
        // unmodelled count must not move at all: one such job would mean that part of the fill was
        // not interpreted.
        EXPECT_GT(after.modelled, before.modelled) << message;
        EXPECT_EQ(after.unmodelled, before.unmodelled) << message;
        EXPECT_EQ(message[0], '\0') << message;
    }
    /* The same through the host fill. */
    template <typename F>
    void on_host(F fill)
    {
        // Held until clFinish returns, so the command meets the same setting whether it is looked
        // at on enqueue or on execution.
        zcl_fill_on_host = true;
        ASSERT_EQ(fill(), CL_SUCCESS);
        ASSERT_EQ(clFinish(queue), CL_SUCCESS);
        zcl_fill_on_host = false;
    }
    // Takes over the caller's reference: the event is released here, so the handle must not be
    // used after the call. That lets a test reuse one variable for the event of its next enqueue.
    cl_command_type type_of(cl_event event)
    {
        // Zero is no command type, so a failed query cannot pass the caller's comparison by
        // chance.
        cl_command_type type = 0;
        EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
        EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
        return type;
    }
};

} // namespace

/* A buffer fill and an image fill of known values: GPU jobs that write
 * exactly the region, events of the fill types, and one built-in program
 * for both fills. An empty fill succeeds without a job. */
TEST_F(opencl_fill, fills_run_as_gpu_jobs_of_the_embedded_kernels)
{
    // 0xee does not occur in the pattern, so a stray write next to the region shows up as a
    // changed byte.
    std::vector<uint8_t> bytes(256, 0xee);
    cl_mem target = buffer_of(bytes.data(), bytes.size());
    const uint8_t pattern[4] = { 1, 2, 3, 4 };
    cl_event done = nullptr;
    // Offset 16 and size 64 are both multiples of the pattern size 4, as OpenCL demands. The fill
    // covers bytes 16 to 79, which is 16 copies of the pattern.
    on_gpu([&] { return clEnqueueFillBuffer(queue, target, pattern, 4, 16, 64, 0, nullptr, &done); });
    EXPECT_EQ(type_of(done), (cl_command_type)CL_COMMAND_FILL_BUFFER);
    // Fetched only after the first fill and kept, so that the pointer can be compared again after
    // the image fill.
    zcl_program *builtin = zcl_context_from(context)->builtin_program;
    ASSERT_NE(builtin, nullptr);
    read(target, bytes.data(), bytes.size());
    // The index needs no correction for the offset because 16 is a multiple of 4: byte 16 gets
    // pattern[0] and byte 79 gets pattern[3].
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], i >= 16 && i < 80 ? pattern[i % 4] : 0xee) << "byte " << i;

    const cl_image_format format = { CL_RGBA, CL_UNSIGNED_INT8 };
    cl_image_desc desc = desc_of(CL_MEM_OBJECT_IMAGE2D, 4, 3);
    std::vector<uint8_t> initial(4 * 3 * 4, 0x5a);
    // OpenCL errors are zero or negative, so 1 makes the check below fail if the call never writes
    // its error code.
    cl_int err = 1;
    // CL_MEM_READ_ONLY limits what the application's kernels may do with the image, not the
    // enqueue commands, so the fill must still succeed although a kernel carries it out.
    cl_mem image = clCreateImage(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, &format, &desc, initial.data(),
                                 &err);
    ASSERT_EQ(err, CL_SUCCESS);
    buffers.push_back(image);
    // 300 does not fit an 8-bit channel and saturates to 255, the 0xff in the last byte expected
    // below.
    const cl_uint colour[4] = { 9, 8, 7, 300 };
    const size_t origin[3] = { 1, 1, 0 }, region[3] = { 2, 2, 1 };
    on_gpu([&] { return clEnqueueFillImage(queue, image, colour, origin, region, 0, nullptr, &done); });
    EXPECT_EQ(type_of(done), (cl_command_type)CL_COMMAND_FILL_IMAGE);
    EXPECT_EQ(zcl_context_from(context)->builtin_program, builtin) << "made once";
    uint8_t texels[3][4][4];
    const size_t all[3] = { 4, 3, 1 }, zero[3] = { 0, 0, 0 };
    // The zero pitches mean tightly packed rows, 16 bytes each here, which is the layout of the
    // texels array.
    ASSERT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, zero, all, 0, 0, texels, 0, nullptr, nullptr), CL_SUCCESS);
    for (size_t y = 0; y < 3; ++y)
        for (size_t x = 0; x < 4; ++x) {
            // y has no upper bound because the region ends at row 1 + 2 = 3, the height of the
            // image.
            const bool inside = x >= 1 && x < 3 && y >= 1;
            EXPECT_EQ(memcmp(texels[y][x], inside ? "\x09\x08\x07\xff" : "\x5a\x5a\x5a\x5a", 4), 0)
                << "texel " << x << ", " << y;
        }

    // Taken after the image fill has finished, so its jobs cannot be counted against the empty
    // fill.
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
    // A size of zero still yields an event, and the event still has the buffer fill type.
    ASSERT_EQ(clEnqueueFillBuffer(queue, target, pattern, 4, 128, 0, 0, nullptr, &done), CL_SUCCESS);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    EXPECT_EQ(type_of(done), (cl_command_type)CL_COMMAND_FILL_BUFFER);
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, before.modelled) << "nothing to fill";
}

/* Every pattern size over seeded offsets and sizes (in patterns), in a
 * buffer and in a sub-buffer: the GPU fill writes the bytes the host fill
 * writes, the pattern repeated over the region and nothing around it. */
TEST_F(opencl_fill, buffer_fills_match_the_host_fill)
{
    cl_uint align_bits = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_MEM_BASE_ADDR_ALIGN, sizeof(align_bits), &align_bits, nullptr),
              CL_SUCCESS);
    // The device reports the alignment in bits. A sub-buffer origin must be a multiple of it in
    // bytes, so this is the smallest origin above zero that is allowed.
    const size_t sub_origin = align_bits / 8;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // Leaves room around the 4096 bytes that may be filled. A sub-buffer has sub_origin bytes
    // before and after it; with 1024 bits that is 128 bytes on each side and 4352 in total.
    // Without a sub-buffer the spare bytes all lie behind the fill range.
    const size_t total = 4096 + 2 * sub_origin;
    for (size_t pattern_size = 1; pattern_size <= 128; pattern_size *= 2)
        for (int sub = 0; sub < 2; ++sub) {
            SCOPED_TRACE(testing::Message() << "pattern size " << pattern_size << (sub ? ", sub-buffer" : ""));
            std::vector<uint8_t> pattern(pattern_size), initial(total);
            for (uint8_t &b : pattern)
                b = (uint8_t)random();
            for (uint8_t &b : initial)
                b = (uint8_t)random();
            const size_t base = sub ? sub_origin : 0, span = 4096 / pattern_size;
            // Counted in patterns, so offset and size are always multiples of the pattern size.
            // The count is at least 1 and the fill ends within the span: at pattern size 128 the
            // span is 32, and first = 30 leaves a count of 1 or 2.
            const size_t first = random() % span, count = 1 + random() % (span - first);
            // Two buffers with the same start bytes, the first for the GPU fill and the second for
            // the host fill.
            cl_mem roots[2] = { buffer_of(initial.data(), total), buffer_of(initial.data(), total) };
            // These stay the whole buffers unless sub is set. The results are read through roots
            // in both cases, since a read of the sub-buffer could not show a write outside it.
            cl_mem targets[2] = { roots[0], roots[1] };
            if (sub)
                for (cl_mem &m : targets) {
                    const cl_buffer_region r = { base, 4096 };
                    cl_int err = 1;
                    m = clCreateSubBuffer(m, CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
                    ASSERT_EQ(err, CL_SUCCESS);
                    buffers.push_back(m);
                }
            const size_t offset = first * pattern_size, size = count * pattern_size;
            // The offset counts from the start of the target, so for a sub-buffer the bytes lie at
            // base + offset in the root.
            on_gpu([&] {
                return clEnqueueFillBuffer(queue, targets[0], pattern.data(), pattern_size, offset, size, 0, nullptr,
                                           nullptr);
            });
            on_host([&] {
                return clEnqueueFillBuffer(queue, targets[1], pattern.data(), pattern_size, offset, size, 0, nullptr,
                                           nullptr);
            });
            std::vector<uint8_t> gpu(total), host(total);
            read(roots[0], gpu.data(), total);
            read(roots[1], host.data(), total);
            for (size_t i = 0; i < total; ++i) {
                const bool inside = i >= base + offset && i < base + offset + size;
                // The host result is held against the definition of a fill first, so the reference
                // is itself checked before the GPU bytes are compared with it. Counting the
                // pattern from base instead of base + offset gives the same phase, as offset is a
                // multiple of the pattern size. The index is evaluated only inside the region,
                // where i - base cannot wrap.
                ASSERT_EQ(host[i], inside ? pattern[(i - base) % pattern_size] : initial[i]) << "host, byte " << i;
                ASSERT_EQ(gpu[i], host[i]) << "byte " << i;
            }
        }
}

namespace {

// Unused entries of size are 1, so their product is the texel count and the array also serves as
// the region of a full read. dimensions says how many leading entries may vary in a fill, with
// layers counted as one: a 1D array has 2.
struct image_kind {
    cl_mem_object_type type;
    size_t size[3];   /* width, height or layers, depth or layers */
    uint32_t dimensions;
};

const image_kind image_kinds[] = {
    { CL_MEM_OBJECT_IMAGE1D, { 9, 1, 1 }, 1 },
    { CL_MEM_OBJECT_IMAGE1D_BUFFER, { 64, 1, 1 }, 1 }, /* rows of whole pitch units */
    { CL_MEM_OBJECT_IMAGE1D_ARRAY, { 9, 3, 1 }, 2 },
    { CL_MEM_OBJECT_IMAGE2D, { 9, 5, 1 }, 2 },
    { CL_MEM_OBJECT_IMAGE2D_ARRAY, { 9, 5, 3 }, 3 },
    { CL_MEM_OBJECT_IMAGE3D, { 9, 5, 3 }, 3 },
};

// Decides how the fill colour is to be built: clEnqueueFillImage takes integers for these channel
// types and floats for the others, the normalised and packed ones included.
bool is_integer(cl_channel_type type)
{
    switch (type) {
    case CL_SIGNED_INT8:
    case CL_SIGNED_INT16:
    case CL_SIGNED_INT32:
    case CL_UNSIGNED_INT8:
    case CL_UNSIGNED_INT16:
    case CL_UNSIGNED_INT32: return true;
    default: return false;
    }
}

/* The bits of texel byte `b` that hold channel values: the unused top
 * bits of the packed formats are left open by OpenCL. */
uint8_t defined_bits(cl_channel_type type, size_t b)
{
    // Three channels of 5 bits use 15 of 16 bits, so bit 7 of the upper byte is open.
    if (type == CL_UNORM_SHORT_555 && b == 1)
        return 0x7f;
    // Three channels of 10 bits use 30 of 32 bits, so the top two bits of the last byte are open.
    if (type == CL_UNORM_INT_101010 && b == 3)
        return 0x3f;
    return 0xff;
}

} // namespace

/* Every image kind and every format the device lists for it, seeded
 * regions and colours (floats across and beyond each format's range, and
 * integers that saturate): the GPU fill stores the texels the host fill
 * stores inside the region and leaves every texel around it alone. */
TEST_F(opencl_fill, image_fills_match_the_host_fill_for_every_listed_format)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // Values at the ends of the normalised ranges, beyond them, and between two steps: 0.5 times
    // 255 is 127.5, which has to be rounded the same way on both paths.
    const float specials[] = { 0.0f, 1.0f, -1.0f, 2.0f, 0.5f, 0.003f, 0.25f, -0.75f, 65504.0f };
    for (const image_kind &kind : image_kinds) {
        cl_uint count = 0;
        ASSERT_EQ(clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, kind.type, 0, nullptr, &count), CL_SUCCESS);
        std::vector<cl_image_format> formats(count);
        ASSERT_EQ(clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, kind.type, count, formats.data(), nullptr),
                  CL_SUCCESS);
        // Without this an empty format list would let the image kind pass with nothing tested.
        ASSERT_GT(count, 0u);
        for (const cl_image_format &format : formats) {
            SCOPED_TRACE(testing::Message() << "image type " << std::hex << kind.type << ", format "
                                            << format.image_channel_order << "/" << format.image_channel_data_type);
            // The driver's own format holds distances from the first OpenCL order, CL_R, and the
            // first type, CL_SNORM_INT8. CL_RGBA with CL_UNSIGNED_INT8 becomes 5 and 10.
            const zcl_image_format f = { format.image_channel_order - 0x10B0u, format.image_channel_data_type - 0x10D0u };
            const size_t element = zcl_image_element_size(f);
            const size_t texels = kind.size[0] * kind.size[1] * kind.size[2];
            std::vector<uint8_t> initial(texels * element);
            for (uint8_t &b : initial)
                b = (uint8_t)random();
            cl_mem images[2] = {};
            for (cl_mem &image : images) {
                cl_image_desc desc = desc_of(kind.type, kind.size[0]);
                // The layer count comes from a different entry for each array kind: size[1] for 1D
                // arrays, size[2] for 2D arrays. The last branch serves 2D images too and gives
                // them a depth of 1.
                if (kind.type == CL_MEM_OBJECT_IMAGE1D_ARRAY)
                    desc.image_array_size = kind.size[1];
                else if (kind.type == CL_MEM_OBJECT_IMAGE2D_ARRAY)
                    desc.image_height = kind.size[1], desc.image_array_size = kind.size[2];
                else if (kind.type != CL_MEM_OBJECT_IMAGE1D && kind.type != CL_MEM_OBJECT_IMAGE1D_BUFFER)
                    desc.image_height = kind.size[1], desc.image_depth = kind.size[2];
                cl_int err = 1;
                // An image of this kind uses the storage of its buffer, so the start bytes go into
                // the buffer instead of the image call. Each pass makes a buffer of its own; with
                // a shared one the two fills would write the same memory.
                if (kind.type == CL_MEM_OBJECT_IMAGE1D_BUFFER) {
                    desc.buffer = buffer_of(initial.data(), initial.size());
                    image = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
                } else {
                    image = clCreateImage(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &desc,
                                          initial.data(), &err);
                }
                ASSERT_EQ(err, CL_SUCCESS);
                buffers.push_back(image);
            }
            // Dimensions the kind lacks keep origin 0 and region 1, the values OpenCL requires for
            // them.
            size_t origin[3] = { 0, 0, 0 }, region[3] = { 1, 1, 1 };
            for (uint32_t d = 0; d < kind.dimensions; ++d) {
                origin[d] = random() % kind.size[d];
                // Never empty and never past the edge: with size 9 and origin 7 the region is 1 or
                // 2.
                region[d] = 1 + random() % (kind.size[d] - origin[d]);
            }
            uint32_t colour[4];
            for (uint32_t &c : colour) {
                if (is_integer(format.image_channel_data_type)) {
                    c = (uint32_t)random();
                    // Half of the values keep all 32 bits and mostly saturate in narrow channels.
                    // The others stay below 300, around the 8-bit limit, where 255 still fits and
                    // 299 does not.
                    c = random() % 2 ? c : c % 300;
                } else {
                    float v = random() % 2 ? specials[random() % (sizeof specials / sizeof *specials)]
                                           : std::uniform_real_distribution<float>(-0.25f, 1.25f)(random);
                    // The array carries raw bits, so the float's bytes are copied and not
                    // converted to an integer.
                    memcpy(&c, &v, 4);
                }
            }
            on_gpu([&] { return clEnqueueFillImage(queue, images[0], colour, origin, region, 0, nullptr, nullptr); });
            on_host([&] { return clEnqueueFillImage(queue, images[1], colour, origin, region, 0, nullptr, nullptr); });
            std::vector<uint8_t> gpu(initial.size()), host(initial.size());
            const size_t zero[3] = { 0, 0, 0 };
            ASSERT_EQ(clEnqueueReadImage(queue, images[0], CL_TRUE, zero, kind.size, 0, 0, gpu.data(), 0, nullptr,
                                         nullptr),
                      CL_SUCCESS);
            ASSERT_EQ(clEnqueueReadImage(queue, images[1], CL_TRUE, zero, kind.size, 0, 0, host.data(), 0, nullptr,
                                         nullptr),
                      CL_SUCCESS);
            for (size_t t = 0; t < texels; ++t) {
                // Texels are packed with x running fastest. In a 9 x 5 x 3 image texel 50 is at x
                // = 50 % 9 = 5, y = 5 % 5 = 0 and z = 5 / 5 = 1.
                const size_t at[3] = { t % kind.size[0], t / kind.size[0] % kind.size[1],
                                       t / kind.size[0] / kind.size[1] };
                bool inside = true;
                // Can run over all three dimensions for every kind, as an unused one has position
                // 0, origin 0 and region 1.
                for (uint32_t d = 0; d < 3; ++d)
                    inside = inside && at[d] >= origin[d] && at[d] < origin[d] + region[d];
                for (size_t b = 0; b < element; ++b) {
                    const size_t i = t * element + b;
                    // Outside the region every bit must survive, the open ones too, so this
                    // comparison uses no mask.
                    if (!inside) {
                        ASSERT_EQ(gpu[i], initial[i]) << "outside, texel " << t << " byte " << b;
                    }
                    const uint8_t mask = defined_bits(format.image_channel_data_type, b);
                    // Made for texels outside the region as well, which ties the host result there
                    // to the start bytes.
                    ASSERT_EQ(gpu[i] & mask, host[i] & mask) << "texel " << t << " byte " << b << ", colour " << std::hex
                                               << colour[0] << " " << colour[1] << " " << colour[2] << " "
                                               << colour[3];
                }
            }
        }
    }
}

/* Memory that declares external resources (words every GPU job using it
 * must carry) is refused by both fills, before anything is enqueued. */
TEST_F(opencl_fill, fills_refuse_memory_with_external_resources)
{
    cl_mem buffer = buffer_of(nullptr, 64);
    const cl_image_format format = { CL_RGBA, CL_UNORM_INT8 };
    cl_image_desc desc = desc_of(CL_MEM_OBJECT_IMAGE2D, 4, 4);
    cl_int err = 1;
    cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    buffers.push_back(image);
    const uint32_t pattern = 7;
    const float colour[4] = { 1, 0, 0, 1 };
    const size_t origin[3] = { 0, 0, 0 }, region[3] = { 1, 1, 1 };
    for (cl_mem m : { buffer, image }) {
        // The count alone is raised, with no words stored behind it; that is enough for the fills
        // to refuse.
        ASSERT_NE(zcl_mem_from(m)->external, nullptr);
        zcl_mem_from(m)->external->count = 1;
    }
    // All other arguments are valid, 64 bytes being 16 whole patterns, so the declared resources
    // are what gives the error.
    EXPECT_EQ(clEnqueueFillBuffer(queue, buffer, &pattern, 4, 0, 64, 0, nullptr, nullptr), CL_INVALID_OPERATION);
    EXPECT_EQ(clEnqueueFillImage(queue, image, colour, origin, region, 0, nullptr, nullptr), CL_INVALID_OPERATION);
    // Set back because the objects outlive the test body's use of them and no words belong to the
    // count.
    for (cl_mem m : { buffer, image })
        zcl_mem_from(m)->external->count = 0;
    // A fill that gets as far as launching leaves a built-in program in the context, so a null
    // pointer shows that both calls stopped earlier.
    EXPECT_EQ(zcl_context_from(context)->builtin_program, nullptr) << "nothing was launched";
}
