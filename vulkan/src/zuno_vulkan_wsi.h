/* Presentation: the window-system platform interface, the swapchain core
 * every platform's swapchain class derives from, and the queue service
 * platforms use to wait for a present's semaphores.
 *
 * The library itself has no window-system platform: both lookups of the
 * platform seam answer none, so no surface query reaches a platform and no
 * swapchain can be created. Tests install a platform of their own through
 * vkp_wsi_set_ops.
 *
 * Threads and locks: acquire and present run on the application's threads,
 * each swapchain's present thread shows queued images. Image states, the
 * ring's indices, the ring's fill and the discarded marks are guarded by the
 * swapchain's `lock`; the ancestor and descendant links of all swapchains
 * by one process-wide link mutex, which is taken before any swapchain's
 * `lock` and never while waiting on a fence, a counter or a semaphore. The
 * free-image counter has its own mutex, a leaf. */
#ifndef ZUNO_VULKAN_WSI_H
#define ZUNO_VULKAN_WSI_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "vulkan/zuno_vulkan.h"

/* ---- Counting semaphore with a timed wait ------------------------------ */

struct vkp_wsi_counter {
    uint8_t initialised;
    uint32_t count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;            /* waits run on CLOCK_MONOTONIC */
};

/* VK_SUCCESS, or VK_ERROR_OUT_OF_HOST_MEMORY with nothing left to term. */
VkResult vkp_wsi_counter_init(vkp_wsi_counter *counter, uint32_t count);
void vkp_wsi_counter_term(vkp_wsi_counter *counter);
/* Takes one unit: VK_SUCCESS; VK_NOT_READY at once with timeout 0 and no
 * unit; VK_TIMEOUT when the timeout (ns) passes; UINT64_MAX waits forever. */
VkResult vkp_wsi_counter_wait(vkp_wsi_counter *counter, uint64_t timeout);
void vkp_wsi_counter_post(vkp_wsi_counter *counter);

/* ---- Swapchain core ----------------------------------------------------- */

enum vkp_swapchain_image_state : uint32_t {
    VKP_IMAGE_NONE = 0,             /* before create_image */
    VKP_IMAGE_ACQUIRED = 1,         /* the application's */
    VKP_IMAGE_QUEUED = 2,           /* submitted for presentation, not shown yet */
    VKP_IMAGE_DISPLAYED = 3,        /* on the display */
    VKP_IMAGE_FREE = 4,
    /* Presented while out of date: out of circulation until the present
     * thread has seen its fence signal, then free. */
    VKP_IMAGE_DISCARDED = 5,
};

struct vkp_swapchain_image {
    uint64_t platform;              /* the platform's own handle */
    VkImage image;
    uint32_t state;                 /* a vkp_swapchain_image_state */
    VkFence fence;                  /* signalled when the present's waits have passed */
    uint8_t released;               /* release_image has run for it */
};

/* The window-system-independent base of every swapchain. A platform
 * derives its class, supplies the operations below and, in its
 * destructor, runs vkp_swapchain_teardown and then vkp_wsi_counter_term
 * on `free_images`. */
class vkp_swapchain {
public:
    explicit vkp_swapchain(const VkAllocationCallbacks *allocator);
    vkp_swapchain(const vkp_swapchain &) = delete;
    vkp_swapchain &operator=(const vkp_swapchain &) = delete;
    /* Destroys in place; the storage is the creator's to return. */
    virtual ~vkp_swapchain();

    /* Platform set-up before the images are made. */
    virtual void platform_init(VkDevice device, const VkSwapchainCreateInfoKHR *info) = 0;
    /* Creates one image and its fence; leaves the record in state free. */
    virtual VkResult create_image(const VkImageCreateInfo *info, vkp_swapchain_image *image) = 0;
    /* An image was queued for presentation through `queue`. */
    virtual void on_image_queued(vkp_swapchain_image *image, VkQueue queue) = 0;
    /* Puts image `index` on the display; runs on the present thread. */
    virtual void present_image(uint32_t index) = 0;
    /* Releases one image's platform resources; the core calls it at most
     * once per image. The base's does nothing. */
    virtual void release_image(vkp_swapchain_image *image);

    pthread_t thread;
    uint8_t valid;                  /* atomic: set by init, cleared by a failed fence wait */
    sem_t present_request;          /* one post per queued present; one without an entry stops */
    vkp_wsi_counter free_images;
    sem_t first_presented;          /* posted once the first image is on the display */
    uint8_t thread_started;         /* the two semaphores exist */
    uint8_t thread_running;         /* `thread` exists and must be joined */
    uint8_t first_present_pending;
    uint32_t *ring;
    uint32_t ring_read;
    uint32_t ring_write;
    uint32_t ring_size;
    uint32_t ring_fill;             /* entries queued and not yet taken */
    uint32_t image_count;
    vkp_swapchain_image *images;
    const VkAllocationCallbacks *callbacks; /* null: malloc and free */
    VkSurfaceKHR surface;
    vkp_swapchain *descendant;
    vkp_swapchain *ancestor;
    VkDevice device;
    pthread_mutex_t lock;
    uint32_t pins;                  /* link mutex: others waiting on this one's counter or semaphore */
};

void vkp_swapchain_construct(vkp_swapchain *sc, const VkAllocationCallbacks *allocator);
/* Everything made on failure stays for the platform's destructor. */
VkResult vkp_swapchain_init(vkp_swapchain *sc, VkDevice device,
                            const VkSwapchainCreateInfoKHR *info);
void vkp_swapchain_teardown(vkp_swapchain *sc);
VkResult vkp_swapchain_get_images(vkp_swapchain *sc, uint32_t *count, VkImage *images);
VkResult vkp_swapchain_acquire(vkp_swapchain *sc, uint64_t timeout, VkSemaphore semaphore,
                               VkFence fence, uint32_t *index);
VkResult vkp_swapchain_present(vkp_swapchain *sc, VkQueue queue, const VkPresentInfoKHR *info,
                               uint32_t index);
/* Releases the free images and records the replacement (caller holds the
 * link mutex, as vkp_swapchain_init does). */
void vkp_swapchain_retire(vkp_swapchain *sc, vkp_swapchain *replacement);
/* Waits until every queued present has been shown. */
void vkp_swapchain_wait_pending(vkp_swapchain *sc);
void vkp_swapchain_clear_ancestor(vkp_swapchain *sc);
void vkp_swapchain_clear_descendant(vkp_swapchain *sc);

/* Test hook: the creation step of vkp_swapchain_init that fails as if the
 * system refused it (0: none). */
enum vkp_swapchain_step : uint32_t {
    VKP_SWAPCHAIN_STEP_NONE = 0,
    VKP_SWAPCHAIN_STEP_COUNTER,
    VKP_SWAPCHAIN_STEP_PRESENT_REQUEST,
    VKP_SWAPCHAIN_STEP_FIRST_PRESENTED,
    VKP_SWAPCHAIN_STEP_THREAD,
    VKP_SWAPCHAIN_STEP_COUNT,
};
extern uint32_t vkp_swapchain_fail_step;

/* ---- Window-system platforms -------------------------------------------- */

/* The platform behind a surface: the three surface queries. */
class vkp_wsi_platform {
public:
    virtual VkResult get_surface_capabilities(VkPhysicalDevice pd, VkSurfaceKHR surface,
                                              VkSurfaceCapabilitiesKHR *capabilities) = 0;
    virtual VkResult get_surface_formats(VkPhysicalDevice pd, VkSurfaceKHR surface,
                                         uint32_t *count, VkSurfaceFormatKHR *formats) = 0;
    virtual VkResult get_surface_present_modes(VkPhysicalDevice pd, VkSurfaceKHR surface,
                                               uint32_t *count, VkPresentModeKHR *modes) = 0;

protected:
    ~vkp_wsi_platform() = default;
};

/* The seam of the two platform lookups. create_swapchain returns a
 * constructed swapchain object in storage from `allocator` (object scope)
 * or from malloc when it is null, or null. */
struct vkp_wsi_ops {
    vkp_wsi_platform *(*get_surface_platform)(VkSurfaceKHR surface);
    vkp_swapchain *(*create_swapchain)(VkSurfaceKHR surface, const VkAllocationCallbacks *allocator);
};

/* Replaces the table (null restores the library's, which knows no
 * platform) and returns the previous one. For tests: not synchronised with
 * calls in flight. */
const vkp_wsi_ops *vkp_wsi_set_ops(const vkp_wsi_ops *ops);

vkp_wsi_platform *vkp_wsi_get_surface_platform(VkSurfaceKHR surface);
vkp_swapchain *vkp_wsi_create_swapchain(VkSurfaceKHR surface,
                                        const VkAllocationCallbacks *allocator);

/* A sync file (new descriptor in *fd) that signals once the queue has
 * passed the semaphores' waits; the semaphores' payloads are consumed. */
VkResult vkp_queue_export_wait_fence(VkQueue queue, uint32_t count, const VkSemaphore *semaphores,
                                     int32_t *fd);

#endif
