/* The swapchain core: image bookkeeping, the ring of queued presents, the
 * counter of free images and one present thread per swapchain, which waits
 * for each queued image's fence and hands the image to the platform.
 *
 * A swapchain replaced through oldSwapchain keeps presenting until its
 * descendant has an image queued or shown; from then on its presents are
 * discarded and report VK_ERROR_OUT_OF_DATE_KHR. The descendant shows its
 * first image only after the ancestor's queued images have been shown.
 *
 * Whoever waits on another swapchain's counter or semaphore pins it under
 * the link mutex; a swapchain's teardown unlinks it and then waits until
 * nothing pins it before its semaphores go away. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cdbg/zuno_cdbg.h"
#include "osu/zuno_osu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_wsi.h"

// Names the one step of vkp_swapchain_init that is to fail on request. Nothing here resets it, so
// a value stays in force for later swapchains until it is changed.
uint32_t vkp_swapchain_fail_step = VKP_SWAPCHAIN_STEP_NONE;

// Guards the ancestor and descendant links and the pins of all swapchains. Where both are needed
// it is taken before a swapchain's own lock, never after; the reverse order could deadlock.
static pthread_mutex_t vkpp_links = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t vkpp_links_changed = PTHREAD_COND_INITIALIZER;

static bool vkpp_step_fails(vkp_swapchain_step step)
{
    // Relaxed is enough, since no other data is published through this word.
    return __atomic_load_n(&vkp_swapchain_fail_step, __ATOMIC_RELAXED) == step;
}

/* ---- Counter -------------------------------------------------------------- */

VkResult vkp_wsi_counter_init(vkp_wsi_counter *counter, uint32_t count)
{
    counter->count = count;
    pthread_condattr_t attr;
    // The forced failure is tested first, so that taking it leaves no attribute object behind.
    if (vkpp_step_fails(VKP_SWAPCHAIN_STEP_COUNTER) || pthread_condattr_init(&attr) != 0)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // The condition must run on the monotonic clock, because vkp_wsi_counter_wait computes its
    // deadlines from that clock.
    const bool made = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(&counter->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!made)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    if (pthread_mutex_init(&counter->mutex, nullptr) != 0) {
        pthread_cond_destroy(&counter->cond);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Set last, so that vkp_wsi_counter_term does nothing for a counter whose initialisation
    // failed; the failure paths above have already undone their own work.
    counter->initialised = 1;
    return VK_SUCCESS;
}

void vkp_wsi_counter_term(vkp_wsi_counter *counter)
{
    if (!counter->initialised)
        return;
    pthread_cond_destroy(&counter->cond);
    pthread_mutex_destroy(&counter->mutex);
    counter->initialised = 0;
}

// Takes one unit, blocking for at most timeout nanoseconds. With the count at zero, a timeout of 0
// gives VK_NOT_READY at once, UINT64_MAX waits without limit, and other values end in VK_TIMEOUT.
// A unit that is already there is taken whatever the timeout.
VkResult vkp_wsi_counter_wait(vkp_wsi_counter *counter, uint64_t timeout)
{
    VkResult result = VK_SUCCESS;
    pthread_mutex_lock(&counter->mutex);
    if (counter->count == 0 && timeout == 0) {
        result = VK_NOT_READY;
    } else if (timeout == UINT64_MAX) {
        while (counter->count == 0)
            pthread_cond_wait(&counter->cond, &counter->mutex);
    } else if (counter->count == 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // An absolute deadline, computed once: a wakeup that finds no unit goes back to sleep
        // without extending the total wait.
        const struct timespec deadline = osup_deadline_after(now, timeout);
        while (counter->count == 0) {
            // The count is tested again after ETIMEDOUT, so a unit posted just as the time ran out
            // is still taken.
            if (pthread_cond_timedwait(&counter->cond, &counter->mutex, &deadline) == ETIMEDOUT &&
                counter->count == 0) {
                result = VK_TIMEOUT;
                break;
            }
        }
    }
    if (result == VK_SUCCESS)
        --counter->count;
    pthread_mutex_unlock(&counter->mutex);
    return result;
}

void vkp_wsi_counter_post(vkp_wsi_counter *counter)
{
    pthread_mutex_lock(&counter->mutex);
    ++counter->count;
    // One unit can satisfy one waiter, so waking a single thread is enough.
    pthread_cond_signal(&counter->cond);
    pthread_mutex_unlock(&counter->mutex);
}

/* ---- Storage ---------------------------------------------------------------- */

static void *vkpp_alloc(const vkp_swapchain *sc, size_t size, size_t alignment)
{
    // Without callbacks malloc serves the request and the alignment is not passed on; the
    // alignments asked for here, 4 and 8, are within what malloc gives. The choice must match
    // vkpp_free, so callbacks may not change while a block lives.
    if (sc->callbacks)
        return sc->callbacks->pfnAllocation(sc->callbacks->pUserData, size, alignment,
                                            VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    return malloc(size);
}

static void vkpp_free(const vkp_swapchain *sc, void *block)
{
    if (!block)
        return;
    if (sc->callbacks)
        sc->callbacks->pfnFree(sc->callbacks->pUserData, block);
    else
        free(block);
}

/* ---- Construction -------------------------------------------------------- */

vkp_swapchain::vkp_swapchain(const VkAllocationCallbacks *allocator)
{
    vkp_swapchain_construct(this, allocator);
}

// Does not stop the thread or free the arrays; vkp_swapchain_teardown has to do that beforehand.
vkp_swapchain::~vkp_swapchain() = default;

void vkp_swapchain::release_image(vkp_swapchain_image *)
{
}

// Puts the object in a state that teardown can handle even if init fails early or never runs: null
// arrays, no links, no pins, and both thread flags clear. valid stays 0 until init has finished,
// so acquires are refused before then.
void vkp_swapchain_construct(vkp_swapchain *sc, const VkAllocationCallbacks *allocator)
{
    sc->thread = pthread_t();
    sc->valid = 0;
    sc->free_images.initialised = 0;
    sc->free_images.count = 0;
    sc->thread_started = 0;
    sc->thread_running = 0;
    sc->first_present_pending = 1;
    sc->ring = nullptr;
    sc->ring_read = sc->ring_write = sc->ring_size = sc->ring_fill = 0;
    sc->image_count = 0;
    sc->images = nullptr;
    sc->callbacks = allocator;
    sc->surface = VK_NULL_HANDLE;
    sc->descendant = nullptr;
    sc->ancestor = nullptr;
    sc->device = VK_NULL_HANDLE;
    pthread_mutex_init(&sc->lock, nullptr);
    sc->pins = 0;
}

/* ---- Present thread -------------------------------------------------------- */

static uint32_t vkpp_count_state(const vkp_swapchain *sc, uint32_t state)
{
    // The caller holds the swapchain's lock, otherwise states could change during the count.
    uint32_t n = 0;
    for (uint32_t i = 0; i < sc->image_count; ++i)
        n += sc->images[i].state == state;
    return n;
}

// Acquired and discarded images do not count, so a replacement that has merely acquired an image
// does not yet make its ancestor out of date. Takes sc->lock itself; callers may hold vkpp_links
// but not that lock.
static bool vkpp_has_queued_or_shown(vkp_swapchain *sc)
{
    pthread_mutex_lock(&sc->lock);
    bool found = false;
    for (uint32_t i = 0; i < sc->image_count && !found; ++i)
        found = sc->images[i].state == VKP_IMAGE_QUEUED || sc->images[i].state == VKP_IMAGE_DISPLAYED;
    pthread_mutex_unlock(&sc->lock);
    return found;
}

/* Caller holds sc->lock. */
static void vkpp_release(vkp_swapchain *sc, vkp_swapchain_image *image)
{
    if (image->released)
        return;
    // The flag makes a second call harmless: retiring, the present thread and teardown can each
    // reach the same image. release_image runs under sc->lock, so an implementation must not take
    // that lock.
    image->released = 1;
    sc->release_image(image);
}

// After this returns, sc may already be torn down by a thread that was waiting for the pin, so the
// caller must not touch it again.
static void vkpp_unpin(vkp_swapchain *sc)
{
    pthread_mutex_lock(&vkpp_links);
    --sc->pins;
    // One condition serves all swapchains, so each waiter has to wake and check its own pins; a
    // single signal could go to the wrong one.
    pthread_cond_broadcast(&vkpp_links_changed);
    pthread_mutex_unlock(&vkpp_links);
}

/* Units of `sc` still to come before all its queued presents are shown:
 * every image but the shown one and those the application holds. */
static uint32_t vkpp_pending_units(vkp_swapchain *sc)
{
    pthread_mutex_lock(&sc->lock);
    const uint32_t held = vkpp_count_state(sc, VKP_IMAGE_ACQUIRED);
    // With 3 images, one shown, one queued and one acquired, 3 - 1 - 1 = 1 unit is awaited: the
    // one posted when the queued image replaces the shown one. The comparison keeps the unsigned
    // subtraction from wrapping, as with 1 image that is acquired, where the result is 0.
    const uint32_t n = sc->image_count > held + 1 ? sc->image_count - 1 - held : 0;
    pthread_mutex_unlock(&sc->lock);
    return n;
}

// The units are taken for good and not posted back, so this suits a swapchain that is being
// replaced or torn down; a later acquire would find them missing.
static void vkpp_wait_units(vkp_swapchain *sc, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        (void)vkp_wsi_counter_wait(&sc->free_images, UINT64_MAX);
}

/* Before this swapchain's first image is shown, the ancestor's queued
 * images are. */
static void vkpp_wait_for_ancestor(vkp_swapchain *sc)
{
    // Reading the link and pinning happen in one critical section, so the ancestor's teardown
    // cannot pass its pin check in between. The mutex is dropped before the wait, which can last
    // as long as the ancestor's presents take.
    pthread_mutex_lock(&vkpp_links);
    vkp_swapchain *ancestor = sc->ancestor;
    if (ancestor)
        ++ancestor->pins;
    pthread_mutex_unlock(&vkpp_links);
    if (!ancestor)
        return;
    if (ancestor->images)
        vkpp_wait_units(ancestor, vkpp_pending_units(ancestor));
    vkpp_unpin(ancestor);
}

static void *vkpp_present_thread(void *arg)
{
    vkp_swapchain *sc = static_cast<vkp_swapchain *>(arg);
    osup_thread_setname("zuno-vk-present");
    for (;;) {
        // One request is posted per ring entry, plus one for the stop, so each wakeup takes at
        // most one entry.
        osup_sem_wait(&sc->present_request);
        pthread_mutex_lock(&sc->lock);
        if (sc->ring_fill == 0) {
            /* Only the stop request comes without an entry. */
            pthread_mutex_unlock(&sc->lock);
            break;
        }
        const uint32_t i = sc->ring[sc->ring_read];
        sc->ring_read = (sc->ring_read + 1) % sc->ring_size;
        --sc->ring_fill;
        VkFence fence = sc->images[i].fence;
        pthread_mutex_unlock(&sc->lock);

        // Waits without the lock, so that acquires and further presents go on while the GPU
        // finishes.
        if (vkWaitForFences(sc->device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
            // The swapchain is marked broken before the unit is posted: an acquire blocked on the
            // counter then wakes, sees valid cleared and fails instead of sleeping on. The image
            // is neither shown nor freed.
            __atomic_store_n(&sc->valid, 0, __ATOMIC_RELEASE);
            vkp_wsi_counter_post(&sc->free_images);
            continue;
        }

        pthread_mutex_lock(&sc->lock);
        vkp_swapchain_image *image = &sc->images[i];
        // An image discarded by vkp_swapchain_present is never shown. It still gives back a unit,
        // so waits on the counter keep adding up.
        if (image->state == VKP_IMAGE_DISCARDED) {
            vkpp_release(sc, image);
            image->state = VKP_IMAGE_FREE;
            pthread_mutex_unlock(&sc->lock);
            vkp_wsi_counter_post(&sc->free_images);
            continue;
        }
        const bool first = sc->first_present_pending != 0;
        pthread_mutex_unlock(&sc->lock);

        if (first) {
            // Called with no lock held, since it takes vkpp_links, which must come before
            // sc->lock.
            vkpp_wait_for_ancestor(sc);
            sc->present_image(i);
            pthread_mutex_lock(&sc->lock);
            image->state = VKP_IMAGE_DISPLAYED;
            sc->first_present_pending = 0;
            pthread_mutex_unlock(&sc->lock);
            /* The shown image stays out of circulation: no unit. */
            sem_post(&sc->first_presented);
            continue;
        }
        sc->present_image(i);
        pthread_mutex_lock(&sc->lock);
        // The new image is already with the platform, so the one shown before it can go. With
        // image 0 shown and image 1 presented, 0 becomes free, 1 becomes displayed, and the unit
        // posted below stands for image 0.
        for (uint32_t d = sc->image_count; d-- > 0;)
            if (sc->images[d].state == VKP_IMAGE_DISPLAYED) {
                sc->images[d].state = VKP_IMAGE_FREE;
                // Retiring released the images that were free at that moment; those that come free
                // afterwards are released here.
                if (sc->descendant)
                    vkpp_release(sc, &sc->images[d]);
                break;
            }
        image->state = VKP_IMAGE_DISPLAYED;
        pthread_mutex_unlock(&sc->lock);
        // Posted after the state change, so that an acquire woken by this unit finds the free
        // image.
        vkp_wsi_counter_post(&sc->free_images);
    }
    return nullptr;
}

/* ---- Initialisation and teardown ----------------------------------------------- */

VkResult vkp_swapchain_init(vkp_swapchain *sc, VkDevice device,
                            const VkSwapchainCreateInfoKHR *info)
{
    // On failure, what was built so far stays in place, and the fields record how far it got so
    // that teardown can undo it. Apart from the first semaphore below, nothing is undone here.
    sc->device = device;
    sc->surface = info->surface;
    if (info->presentMode != VK_PRESENT_MODE_FIFO_KHR &&
        info->presentMode != VK_PRESENT_MODE_FIFO_RELAXED_KHR)
        return VK_ERROR_INITIALIZATION_FAILED;
    if (info->minImageCount == 0)
        return VK_ERROR_INITIALIZATION_FAILED;
    // Keeps the size computed below from overflowing where size_t is 32 bits wide.
    if (info->minImageCount > SIZE_MAX / sizeof(vkp_swapchain_image))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    sc->images = static_cast<vkp_swapchain_image *>(
        vkpp_alloc(sc, sizeof(vkp_swapchain_image) * info->minImageCount, 8));
    if (!sc->images)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    sc->image_count = info->minImageCount;
    sc->platform_init(device, info);
    // Comes after platform_init and before the next possible return, so a teardown after a later
    // failure meets zeroed entries for images that were never created. It also wipes anything
    // platform_init wrote to them.
    memset(sc->images, 0, sizeof(vkp_swapchain_image) * sc->image_count);

    sc->ring = static_cast<uint32_t *>(vkpp_alloc(sc, sizeof(uint32_t) * sc->image_count, 4));
    if (!sc->ring)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    sc->ring_read = sc->ring_write = sc->ring_fill = 0;
    // One slot per image is enough as long as an image is not presented again before the thread
    // has taken its entry.
    sc->ring_size = sc->image_count;

    VkImageCreateInfo image = {};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = info->imageFormat;
    image.extent = { info->imageExtent.width, info->imageExtent.height, 1 };
    image.mipLevels = 1;
    image.arrayLayers = info->imageArrayLayers;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = info->imageUsage;
    image.sharingMode = info->imageSharingMode;
    image.queueFamilyIndexCount = info->queueFamilyIndexCount;
    image.pQueueFamilyIndices = info->pQueueFamilyIndices;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

    // Starts at the number of images, since none is acquired or shown yet.
    VkResult result = vkp_wsi_counter_init(&sc->free_images, sc->image_count);
    if (result != VK_SUCCESS)
        return result;
    for (uint32_t i = 0; i < sc->image_count; ++i) {
        result = sc->create_image(&image, &sc->images[i]);
        if (result != VK_SUCCESS)
            return result;
    }

    if (vkpp_step_fails(VKP_SWAPCHAIN_STEP_PRESENT_REQUEST) ||
        osup_sem_init(&sc->present_request, 0) != 0)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    if (vkpp_step_fails(VKP_SWAPCHAIN_STEP_FIRST_PRESENTED) ||
        osup_sem_init(&sc->first_presented, 0) != 0) {
        // thread_started is still 0 here, so teardown would not end this semaphore.
        osup_sem_term(&sc->present_request);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Set before the thread is created, because it records that both semaphores exist.
    // thread_running alone says that there is a thread to join; if creation fails, teardown ends
    // the semaphores without joining.
    sc->thread_started = 1;
    if (vkpp_step_fails(VKP_SWAPCHAIN_STEP_THREAD) ||
        osup_thread_create(&sc->thread, vkpp_present_thread, sc) != 0)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    sc->thread_running = 1;

    // Linked last, after the steps that can fail, so the old swapchain never points to a
    // half-built one. The thread already runs, but it sleeps until a first present and so cannot
    // miss the ancestor.
    if (info->oldSwapchain) {
        vkp_swapchain *old = reinterpret_cast<vkp_swapchain *>(info->oldSwapchain);
        pthread_mutex_lock(&vkpp_links);
        pthread_mutex_lock(&sc->lock);
        sc->ancestor = old;
        pthread_mutex_unlock(&sc->lock);
        vkp_swapchain_retire(old, sc);
        pthread_mutex_unlock(&vkpp_links);
    }
    __atomic_store_n(&sc->valid, 1, __ATOMIC_RELEASE);
    return VK_SUCCESS;
}

// The link is written with both vkpp_links, held by init, and sc->lock held, so a reader needs
// just one of them. Queued and shown images are left alone and released as the present thread
// frees them.
void vkp_swapchain_retire(vkp_swapchain *sc, vkp_swapchain *replacement)
{
    pthread_mutex_lock(&sc->lock);
    for (uint32_t i = 0; i < sc->image_count; ++i)
        if (sc->images[i].state == VKP_IMAGE_FREE)
            vkpp_release(sc, &sc->images[i]);
    sc->descendant = replacement;
    pthread_mutex_unlock(&sc->lock);
}

void vkp_swapchain_wait_pending(vkp_swapchain *sc)
{
    // A swapchain whose init stopped early may have no working counter to wait on.
    if (sc->free_images.initialised && sc->images)
        vkpp_wait_units(sc, vkpp_pending_units(sc));
}

void vkp_swapchain_clear_ancestor(vkp_swapchain *sc)
{
    pthread_mutex_lock(&sc->lock);
    sc->ancestor = nullptr;
    pthread_mutex_unlock(&sc->lock);
}

void vkp_swapchain_clear_descendant(vkp_swapchain *sc)
{
    pthread_mutex_lock(&sc->lock);
    sc->descendant = nullptr;
    pthread_mutex_unlock(&sc->lock);
}

void vkp_swapchain_teardown(vkp_swapchain *sc)
{
    /* A descendant that has queued an image waits for this one's queued
     * presents itself, and shows its first image after them: wait for
     * that. Otherwise unlink it first, so that it never waits on this
     * counter, and wait for the presents here. */
    pthread_mutex_lock(&vkpp_links);
    vkp_swapchain *descendant = sc->descendant;
    // thread_started is tested first because it shows that the descendant's semaphores exist.
    const bool follow = descendant && descendant->thread_started &&
                        vkpp_has_queued_or_shown(descendant);
    if (follow) {
        // Keeps the descendant's first_presented semaphore alive while this thread waits on it
        // outside the mutex.
        ++descendant->pins;
    } else if (descendant) {
        vkp_swapchain_clear_ancestor(descendant);
        vkp_swapchain_clear_descendant(sc);
    }
    pthread_mutex_unlock(&vkpp_links);
    if (follow) {
        osup_sem_wait(&descendant->first_presented);
        /* Whoever else waits for it later finds it posted. */
        sem_post(&descendant->first_presented);
        vkpp_unpin(descendant);
    } else if (sc->thread_running) {
        vkp_swapchain_wait_pending(sc);
    }

    /* The present thread drains the ring (discarded presents included)
     * before it ends. */
    if (sc->thread_running) {
        // A request without a ring entry. With two presents still queued, the thread wakes for
        // both and finds the ring empty on the third wakeup. No present may run alongside
        // teardown, or its entry would be taken for this request.
        sem_post(&sc->present_request);
        pthread_join(sc->thread, nullptr);
        sc->thread_running = 0;
    }

    // Cuts the links that remain, including the one to a descendant that was waited for above. The
    // neighbours' pointers are cleared before this swapchain's own, which are needed to reach
    // them.
    pthread_mutex_lock(&vkpp_links);
    if (sc->descendant)
        vkp_swapchain_clear_ancestor(sc->descendant);
    if (sc->ancestor)
        vkp_swapchain_clear_descendant(sc->ancestor);
    vkp_swapchain_clear_ancestor(sc);
    vkp_swapchain_clear_descendant(sc);
    // With the links gone no new pin can be taken, so the count can just fall. The wait gives up
    // vkpp_links, which vkpp_unpin needs.
    while (sc->pins != 0)
        pthread_cond_wait(&vkpp_links_changed, &vkpp_links);
    pthread_mutex_unlock(&vkpp_links);

    if (sc->thread_started) {
        osup_sem_term(&sc->present_request);
        osup_sem_term(&sc->first_presented);
        sc->thread_started = 0;
    }
    if (sc->images) {
        pthread_mutex_lock(&sc->lock);
        // Images released earlier are skipped by their flag. After a failed init this also passes
        // entries that were never created, so release_image has to accept a zeroed one.
        for (uint32_t i = 0; i < sc->image_count; ++i)
            vkpp_release(sc, &sc->images[i]);
        pthread_mutex_unlock(&sc->lock);
        vkpp_free(sc, sc->images);
        sc->images = nullptr;
    }
    vkpp_free(sc, sc->ring);
    sc->ring = nullptr;
    pthread_mutex_destroy(&sc->lock);
}

/* ---- Images, acquire and present ---------------------------------------------- */

VkResult vkp_swapchain_get_images(vkp_swapchain *sc, uint32_t *count, VkImage *images)
{
    if (!images) {
        *count = sc->image_count;
        return VK_SUCCESS;
    }
    // With room for 2 handles and 3 images, two are written, count becomes 2 and the result is
    // VK_INCOMPLETE.
    const uint32_t n = *count < sc->image_count ? *count : sc->image_count;
    for (uint32_t i = 0; i < n; ++i)
        images[i] = sc->images[i].image;
    *count = n;
    return n < sc->image_count ? VK_INCOMPLETE : VK_SUCCESS;
}

static bool vkpp_valid(const vkp_swapchain *sc)
{
    // Pairs with the release stores in init and the present thread: whoever sees the flag set also
    // sees the finished swapchain.
    return __atomic_load_n(&sc->valid, __ATOMIC_ACQUIRE) != 0;
}

VkResult vkp_swapchain_acquire(vkp_swapchain *sc, uint64_t timeout, VkSemaphore semaphore,
                               VkFence fence, uint32_t *index)
{
    if (!vkpp_valid(sc))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Holding a unit reserves an image but does not say which one; the search below picks the
    // lowest free index.
    const VkResult waited = vkp_wsi_counter_wait(&sc->free_images, timeout);
    if (waited != VK_SUCCESS)
        return waited;
    /* A swapchain that broke while this call waited gives the unit back,
     * so that later acquires fail rather than block. */
    if (!vkpp_valid(sc)) {
        vkp_wsi_counter_post(&sc->free_images);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    pthread_mutex_lock(&sc->lock);
    uint32_t i = 0;
    while (i < sc->image_count && sc->images[i].state != VKP_IMAGE_FREE)
        ++i;
    // A unit without a free image is given back, so the count is the same as before the failed
    // call.
    if (i == sc->image_count) {
        pthread_mutex_unlock(&sc->lock);
        vkp_wsi_counter_post(&sc->free_images);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    sc->images[i].state = VKP_IMAGE_ACQUIRED;
    pthread_mutex_unlock(&sc->lock);

    if (fence) {
        /* A fence that cannot be signalled would never signal: the image
         * goes back and the acquire fails. */
        vkp_fence *f = reinterpret_cast<vkp_fence *>(fence);
        if (vkp_sync_payload_set(&f->payload, 1) != VKP_OK) {
            (void)cdbg_failure_get_count();
            pthread_mutex_lock(&sc->lock);
            sc->images[i].state = VKP_IMAGE_FREE;
            pthread_mutex_unlock(&sc->lock);
            vkp_wsi_counter_post(&sc->free_images);
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    // Signalled after the last step that can fail, so a failed acquire leaves the semaphore
    // untouched. It can be signalled at once because a free image is no longer on display.
    if (semaphore)
        vkp_semaphore_signal_now(vkp_semaphore_from_handle(semaphore));
    *index = i;
    return VK_SUCCESS;
}

/* The descendant has an image queued or shown (caller holds nothing). */
static bool vkpp_out_of_date(vkp_swapchain *sc)
{
    // The mutex is held across the look at the descendant, whose teardown must take it to unlink
    // itself and so cannot finish meanwhile.
    pthread_mutex_lock(&vkpp_links);
    const bool stale = sc->descendant && vkpp_has_queued_or_shown(sc->descendant);
    pthread_mutex_unlock(&vkpp_links);
    return stale;
}

VkResult vkp_swapchain_present(vkp_swapchain *sc, VkQueue queue, const VkPresentInfoKHR *info,
                               uint32_t index)
{
    if (index >= sc->image_count)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Decided once, before the submit, and used for both the image state and the result. A stale
    // present still submits, so its wait semaphores are consumed as for a normal one.
    const bool stale = vkpp_out_of_date(sc);
    vkp_swapchain_image *image = &sc->images[index];

    /* Waited for at the top of the pipe: nothing runs before the waits. */
    VkPipelineStageFlags local[16];
    VkPipelineStageFlags *stages = local;
    const uint32_t waits = info->pWaitSemaphores ? info->waitSemaphoreCount : 0;
    if (waits > 16) {
        stages = static_cast<VkPipelineStageFlags *>(
            vkpp_alloc(sc, sizeof(VkPipelineStageFlags) * waits, 4));
        if (!stages)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < waits; ++i)
        stages[i] = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    // A submit without command buffers: its fence signals once the wait semaphores have, and that
    // is what the present thread waits for.
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = waits;
    submit.pWaitSemaphores = info->pWaitSemaphores;
    submit.pWaitDstStageMask = stages;
    VkResult result = vkResetFences(sc->device, 1, &image->fence);
    if (result == VK_SUCCESS)
        result = vkQueueSubmit(queue, 1, &submit, image->fence);
    if (stages != local)
        vkpp_free(sc, stages);
    // Nothing has been queued yet, so the image keeps its state and the thread is not woken.
    if (result != VK_SUCCESS)
        return result;

    pthread_mutex_lock(&sc->lock);
    image->state = stale ? VKP_IMAGE_DISCARDED : VKP_IMAGE_QUEUED;
    // The entry must be in the ring before the request is posted, since the thread takes an empty
    // ring for the stop request. With 3 slots, a write at slot 2 moves the position back to 0.
    sc->ring[sc->ring_write] = index;
    sc->ring_write = (sc->ring_write + 1) % sc->ring_size;
    ++sc->ring_fill;
    pthread_mutex_unlock(&sc->lock);
    sem_post(&sc->present_request);
    if (stale)
        return VK_ERROR_OUT_OF_DATE_KHR;
    // Runs without the lock and after the thread was woken, so the image may already be on display
    // by then.
    sc->on_image_queued(image, queue);
    return VK_SUCCESS;
}
