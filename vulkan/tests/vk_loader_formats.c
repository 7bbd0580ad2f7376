/* The format capabilities as an application sees them through the Vulkan
 * loader: the properties of every core format and of the six supported
 * YCbCr formats against the capability table, both query forms, and a few
 * image-format queries. The test points the loader at libzuno's manifest
 * only; a second run puts the Khronos validation layer in between, which
 * must have nothing to say. Exits 0 when every answer is as expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Holds the expected answers in one table and compares them with what the physical device reports.
   main makes an instance, takes one physical device and fetches two extension functions, then
   walks the table and queries each row that queried() lets through, first in the plain form and
   then in the 2KHR form. After the loop come fixed image queries whose answers are written out in
   the code. A failed check only adds to the shared failures counter, so one run reports many
   mismatches, while a missing instance, device or function ends the program at once. */
static int failures;

/* The condition is evaluated exactly once, so a Vulkan call may stand inside it. The do-while
   wrapper makes the macro a single statement, and execution continues after a failure. */
#define CHECK(cond, name)                                                           \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "vk_loader_formats: %s: check failed: %s\n", name, #cond); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

/* One mask, features, serves for both linear and optimal tiling; buffer is compared with the
   buffer features and samples with the sample counts of a sampled image. */
struct feature_row {
    VkFormat format;
    const char *name;
    uint32_t features, buffer, samples;
};

/* The macro turns each entry of the included list into an initializer and also stringizes the
   format name, which labels that row's failures. */
static const struct feature_row rows[] = {
#define VKP_FEATURES(name, features, buffer, samples) \
    { VK_FORMAT_##name, #name, features, buffer, samples },
#include "vk_format_features.def"
#undef VKP_FEATURES
};

/* Core formats and the YCbCr formats that have rows. */
static int queried(VkFormat f)
{
    /* The values 0 to 184 are the core range, VK_FORMAT_UNDEFINED included, which makes 185. The
       second range covers six consecutive extension values, so 185 + 6 gives the 191 that main
       expects. */
    return (uint32_t)f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK ||
           ((uint32_t)f >= VK_FORMAT_G8B8G8R8_422_UNORM &&
            (uint32_t)f <= VK_FORMAT_G8_B8R8_2PLANE_422_UNORM);
}

int main(void)
{
    const char *enabled[] = { "VK_KHR_get_physical_device_properties2" };
    VkApplicationInfo app = { .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO };
    app.pApplicationName = "vk_loader_formats";
    /* With a 1.0 instance the properties2 queries come from the enabled extension, which is why
       they are looked up below under their KHR names. */
    app.apiVersion = VK_MAKE_VERSION(1, 0, 0);
    VkInstanceCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO };
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = 1;
    ci.ppEnabledExtensionNames = enabled;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&ci, NULL, &instance) != VK_SUCCESS) {
        fprintf(stderr, "vk_loader_formats: no instance\n");
        return 1;
    }
    /* There is room for one device only. The handle starts null and is what decides whether a
       device was found. */
    uint32_t count = 1;
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    vkEnumeratePhysicalDevices(instance, &count, &pd);
    if (!pd) {
        fprintf(stderr, "vk_loader_formats: no physical device\n");
        return 1;
    }
    PFN_vkGetPhysicalDeviceFormatProperties2KHR format2 =
        (PFN_vkGetPhysicalDeviceFormatProperties2KHR)vkGetInstanceProcAddr(
            instance, "vkGetPhysicalDeviceFormatProperties2KHR");
    PFN_vkGetPhysicalDeviceImageFormatProperties2KHR image2 =
        (PFN_vkGetPhysicalDeviceImageFormatProperties2KHR)vkGetInstanceProcAddr(
            instance, "vkGetPhysicalDeviceImageFormatProperties2KHR");
    CHECK(format2 && image2, "proc addresses");
    /* Both pointers are called further down, so the program cannot go on without them. */
    if (!format2 || !image2)
        return 1;

    unsigned checked = 0, supported = 0;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const struct feature_row *r = &rows[i];
        if (!queried(r->format))
            continue;
        VkFormatProperties p;
        /* The fill pattern makes a field that the driver leaves unwritten read as 0xA5A5A5A5
           instead of a plausible zero. */
        memset(&p, 0xA5, sizeof(p));
        vkGetPhysicalDeviceFormatProperties(pd, r->format, &p);
        CHECK(p.linearTilingFeatures == r->features, r->name);
        CHECK(p.optimalTilingFeatures == r->features, r->name);
        CHECK(p.bufferFeatures == r->buffer, r->name);
        VkFormatProperties2KHR p2 = { .sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2_KHR };
        format2(pd, r->format, &p2);
        /* A bytewise comparison works because VkFormatProperties is three 32-bit masks with no
           padding. */
        CHECK(memcmp(&p2.formatProperties, &p, sizeof(p)) == 0, r->name);
        ++checked;

        /* A sampled 2D optimal image for every format that samples. */
        if (!(r->features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
            continue;
        VkImageFormatProperties ip;
        const VkResult res = vkGetPhysicalDeviceImageFormatProperties(
            pd, r->format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
            VK_IMAGE_USAGE_SAMPLED_BIT, 0, &ip);
        CHECK(res == VK_SUCCESS, r->name);
        if (res == VK_SUCCESS) {
            CHECK(ip.maxExtent.width == 8192 && ip.maxExtent.depth == 1, r->name);
            /* Either the sample mask of the row or single sampling alone is accepted here. */
            CHECK(ip.sampleCounts == r->samples || ip.sampleCounts == VK_SAMPLE_COUNT_1_BIT,
                  r->name);
            ++supported;
        }
    }
    /* Guards against a table that lost or gained rows, which the loop by itself would not notice. */
    CHECK(checked == 191, "every core and supported YCbCr format");
    printf("vk_loader_formats: %u formats, %u sampled image formats\n", checked, supported);

    /* A multisampled colour attachment, and one with storage. */
    VkImageFormatProperties ip;
    CHECK(vkGetPhysicalDeviceImageFormatProperties(
              pd, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0, &ip) == VK_SUCCESS,
          "colour attachment");
    /* 0x1D is 1 + 4 + 8 + 16, so 1, 4, 8 and 16 samples are expected and 2 is not. */
    CHECK(ip.sampleCounts == 0x1D, "colour attachment");
    CHECK(vkGetPhysicalDeviceImageFormatProperties(
              pd, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_STORAGE_BIT, 0,
              &ip) == VK_SUCCESS,
          "storage");
    /* Adding storage usage to the same format must reduce the answer to one sample. */
    CHECK(ip.sampleCounts == VK_SAMPLE_COUNT_1_BIT, "storage");
    /* An unsupported format has to be refused with this exact error, not with a success and empty
       limits. */
    CHECK(vkGetPhysicalDeviceImageFormatProperties(
              pd, VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
              VK_IMAGE_USAGE_SAMPLED_BIT, 0, &ip) == VK_ERROR_FORMAT_NOT_SUPPORTED,
          "BC1");

    /* The 2KHR form with a YCbCr format. */
    VkSamplerYcbcrConversionImageFormatPropertiesKHR ycbcr = {
        .sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_IMAGE_FORMAT_PROPERTIES_KHR };
    VkImageFormatProperties2KHR out = { .sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2_KHR };
    /* The chained structure starts with a descriptor count of zero, so the 1 checked below can
       only come from the query having followed pNext. */
    out.pNext = &ycbcr;
    VkPhysicalDeviceImageFormatInfo2KHR info = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2_KHR };
    info.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    info.type = VK_IMAGE_TYPE_2D;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    CHECK(image2(pd, &info, &out) == VK_SUCCESS, "YCbCr image");
    CHECK(out.imageFormatProperties.maxMipLevels == 1, "YCbCr image");
    CHECK(ycbcr.combinedImageSamplerDescriptorCount == 1, "YCbCr image");

    vkDestroyInstance(instance, NULL);
    if (failures)
        fprintf(stderr, "vk_loader_formats: %d checks failed\n", failures);
    /* The count is folded to 0 or 1 because an exit status commonly keeps only eight bits, where
       256 failures would look like success. */
    return failures ? 1 : 0;
}
