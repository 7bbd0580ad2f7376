/* An application that leaks its device and destroys its instance, as
 * vulkaninfo does when it stops on an error: the loader then unloads the
 * driver, and no thread of the driver may be left running its unmapped code.
 * Exits 0 when every "zuno-" thread is gone soon after. */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <vulkan/vulkan.h>

/* The number of threads of this process whose name starts with "zuno-". */
static int driver_threads(void)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    for (struct dirent *e; (e = readdir(dir));) {
        if (e->d_name[0] == '.')
            continue;
        char path[16 + sizeof(e->d_name) + 8], name[32] = "";
        snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        if (fgets(name, sizeof(name), f) && strncmp(name, "zuno-", 5) == 0)
            ++count;
        fclose(f);
    }
    closedir(dir);
    return count;
}

/* Polls the count for up to two seconds until it is 0 (want_none) or above
 * 0: threads name themselves once they run, and a joined thread's entry may
 * linger in /proc for a moment. Returns the last count. */
static int await_driver_threads(int want_none)
{
    int count = driver_threads();
    for (int i = 0; i < 200 && (want_none ? count != 0 : count <= 0); ++i) {
        const struct timespec ms10 = { 0, 10 * 1000 * 1000 };
        nanosleep(&ms10, NULL);
        count = driver_threads();
    }
    return count;
}

int main(void)
{
    VkInstanceCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO };
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&ci, NULL, &instance) != VK_SUCCESS) {
        fprintf(stderr, "vk_loader_leak: no instance\n");
        return 1;
    }
    uint32_t count = 1;
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    vkEnumeratePhysicalDevices(instance, &count, &pd);
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue = { .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO };
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci = { .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO };
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &queue;
    VkDevice device = VK_NULL_HANDLE;
    if (!pd || vkCreateDevice(pd, &dci, NULL, &device) != VK_SUCCESS) {
        fprintf(stderr, "vk_loader_leak: no device\n");
        return 1;
    }
    if (await_driver_threads(0) <= 0) {
        fprintf(stderr, "vk_loader_leak: the device runs no thread to check\n");
        return 1;
    }
    vkDestroyInstance(instance, NULL); /* the device is leaked */

    const int left = await_driver_threads(1);
    if (left == 0)
        return 0;
    fprintf(stderr, "vk_loader_leak: %d driver threads outlived the driver\n", left);
    return 1;
}
