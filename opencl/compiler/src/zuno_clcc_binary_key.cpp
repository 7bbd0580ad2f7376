/* The key that seals the modules of program binaries.
 *
 * LLVM's bitcode reader trusts its input: some damaged modules end the
 * process, others make it read through bad pointers. A plain digest only
 * catches accidents (anyone can write a matching one), so a module's digest
 * is an HMAC under a secret of the user's: 32 random bytes kept in the
 * user's cache directory, readable by the user alone. Binaries then load
 * for the user who saved them; bytes from anywhere else never reach the
 * reader. Without a usable directory the key lives for the process only. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "opencl/compiler/zuno_clcc_binary.h"

namespace {

constexpr const char *CLCCP_KEY_FILE = "program-binary-key";

bool clccp_random(uint8_t *out, size_t size)
{
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        size -= (size_t)got;
    }
    return true;
}

/* A file or directory of ours that nobody else may change or read. */
bool clccp_private(const struct stat &st, mode_t type)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool clccp_read_key(const std::string &path, uint8_t key[CLCC_BINARY_KEY_SIZE])
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && clccp_private(st, S_IFREG) && st.st_size == (off_t)CLCC_BINARY_KEY_SIZE &&
                    read(fd, key, CLCC_BINARY_KEY_SIZE) == (ssize_t)CLCC_BINARY_KEY_SIZE;
    close(fd);
    return ok;
}

/* A new key written beside its final name and linked into place, so that
 * racing processes agree on the first one linked. */
bool clccp_create_key(const std::string &directory, const std::string &path, uint8_t key[CLCC_BINARY_KEY_SIZE])
{
    uint8_t fresh[CLCC_BINARY_KEY_SIZE];
    if (!clccp_random(fresh, sizeof fresh))
        return false;
    std::string temporary = directory + "/" + CLCCP_KEY_FILE + ".XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = fchmod(fd, 0600) == 0 && write(fd, fresh, sizeof fresh) == (ssize_t)sizeof fresh &&
                         fsync(fd) == 0;
    close(fd);
    const bool linked = written && link(temporary.c_str(), path.c_str()) == 0;
    unlink(temporary.c_str());
    if (linked) {
        memcpy(key, fresh, sizeof fresh);
        return true;
    }
    return clccp_read_key(path, key);
}

/* The user's cache directory for the driver: $XDG_CACHE_HOME/zuno, or
 * ~/.cache/zuno. Empty for set-id programs and when nothing is set. */
std::string clccp_key_directory()
{
    const char *cache = secure_getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache && cache[0] == '/') {
        base = cache;
    } else {
        const char *home = secure_getenv("HOME");
        if (!home || home[0] != '/')
            return std::string();
        base = std::string(home) + "/.cache";
    }
    mkdir(base.c_str(), 0700);
    return base + "/zuno";
}

uint8_t clccp_key[CLCC_BINARY_KEY_SIZE];
bool clccp_key_usable;
std::once_flag clccp_key_once;

} // namespace

bool clcc_binary_key_load(const char *directory, uint8_t key[CLCC_BINARY_KEY_SIZE])
{
    if (!directory || directory[0] != '/')
        return false;
    const std::string dir = directory;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !clccp_private(st, S_IFDIR))
        return false;
    const std::string path = dir + "/" + CLCCP_KEY_FILE;
    if (clccp_read_key(path, key))
        return true;
    /* Only a missing key is made anew: one that is there but unusable
     * (another owner, open to others, the wrong size) is left alone. */
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT)
        return false;
    return clccp_create_key(dir, path, key);
}

const uint8_t *clcc_binary_key()
{
    std::call_once(clccp_key_once, [] {
        const std::string directory = clccp_key_directory();
        clccp_key_usable = (!directory.empty() && clcc_binary_key_load(directory.c_str(), clccp_key)) ||
                           clccp_random(clccp_key, sizeof clccp_key);
    });
    return clccp_key_usable ? clccp_key : nullptr;
}

void clcc_binary_set_key(const uint8_t key[CLCC_BINARY_KEY_SIZE])
{
    clcc_binary_key();
    memcpy(clccp_key, key, CLCC_BINARY_KEY_SIZE);
    clccp_key_usable = true;
}
