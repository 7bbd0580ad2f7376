/* The shared fixture and the tool client of the instrumentation tests. */
#include "cinstr/tests/cinstr_test_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Moves the process into a private network namespace during static initialisation, then supplies
// the fixture and the socket client the tests build on. SetUp drops inherited ZUNO settings,
// enters a new scratch directory and installs the simulator's operations; TearDown ends the
// context, removes those operations and deletes the directory, in that order. Client reads wait in
// poll before each recv, and read_packet and read_until both rest on read_exact, so silence from
// the peer ends in false and not in a hang.
extern char **environ;

/* The endpoint's abstract name is scoped by the network namespace, so two
 * test processes (or a profiling tool, or another checkout's tests) would
 * take each other's endpoint. Each test process gets a network namespace of
 * its own before any thread starts; an unprivileged user first enters a user
 * namespace mapping its own ids, so files and peer credentials keep them. */
static bool cinstr_test_write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
}

static bool cinstr_test_private_network(void)
{
    // A process with the privilege for this stays in its user namespace, so other user ids remain
    // mapped for a test that switches user.
    if (unshare(CLONE_NEWNET) == 0)
        return true;
    // Read before the unshare: in a new user namespace that has no map yet, both calls report the
    // overflow id.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    char map[64];
    // Inside id, outside id, count: user 1000 writes "1000 1000 1".
    snprintf(map, sizeof(map), "%u %u 1\n", (unsigned)uid, (unsigned)uid);
    bool ok = cinstr_test_write_file("/proc/self/uid_map", map);
    // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this step
    // must come between the two maps.
    cinstr_test_write_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof(map), "%u %u 1\n", (unsigned)gid, (unsigned)gid);
    return cinstr_test_write_file("/proc/self/gid_map", map) && ok;
}

// Runs before main, while the process has one thread; unshare with CLONE_NEWUSER fails in a
// multithreaded process.
static const bool cinstr_test_isolated = cinstr_test_private_network();

int cinstr_test_connect_once(void)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays zero, which marks an abstract name. connect gets the full structure size,
    // so the trailing zeros belong to the name and the listener must bind with the same length.
    memcpy(addr.sun_path + 1, CINSTR_ENDPOINT_NAME, strlen(CINSTR_ENDPOINT_NAME));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool cinstr_test_tool::connect_endpoint()
{
    disconnect();
    return zuno_test_poll([&] { return (fd = cinstr_test_connect_once()) >= 0; }, 10);
}

void cinstr_test_tool::disconnect()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool cinstr_test_tool::read_exact(void *buffer, size_t n, int ms)
{
    uint8_t *p = static_cast<uint8_t *>(buffer);
    while (n > 0) {
        struct pollfd pfd = { fd, POLLIN, 0 };
        // The limit applies to each wait and starts again after a partial receive, so the whole
        // call may last longer than ms.
        if (poll(&pfd, 1, ms) <= 0)
            return false;
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

bool cinstr_test_tool::read_packet(cinstr_test_packet *packet, int ms)
{
    uint8_t header[8];
    if (!read_exact(header, 8, ms))
        return false;
    packet->word = cinstr_test_u32(header);
    // The header's second word is the payload size in bytes; zero means that nothing follows, and
    // the packet is complete.
    packet->payload.resize(cinstr_test_u32(header + 4));
    return packet->payload.empty() || read_exact(packet->payload.data(), packet->payload.size(), ms);
}

bool cinstr_test_tool::read_until(uint32_t word, cinstr_test_packet *packet, int ms)
{
    // Packets with another word are overwritten by the next read and lost to the caller.
    while (read_packet(packet, ms))
        if (packet->word == word)
            return true;
    return false;
}

bool cinstr_test_tool::send_bytes(const void *data, size_t n)
{
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test process.
    return send(fd, data, n, MSG_NOSIGNAL) == (ssize_t)n;
}

bool cinstr_test_tool::closed_by_peer(int ms)
{
    uint8_t byte;
    struct pollfd pfd = { fd, POLLIN, 0 };
    // Pending bytes are thrown away one at a time until end of stream; a receive error also counts
    // as closed.
    for (;;) {
        if (poll(&pfd, 1, ms) <= 0)
            return false;
        ssize_t got = recv(fd, &byte, 1, 0);
        if (got <= 0)
            return true;
    }
}

std::vector<std::string> cinstr_test_thread_names(void)
{
    std::vector<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (FILE *f = fopen(path.c_str(), "r")) {
            char name[32] = {};
            if (fgets(name, sizeof(name), f)) {
                name[strcspn(name, "\n")] = 0;
                names.push_back(name);
            }
            fclose(f);
        }
    }
    closedir(d);
    return names;
}

bool cinstr_test_has_thread(const char *name)
{
    // Linux keeps 15 characters of a thread name: "zuno-cinstr-hwcf" has 16 and is listed as
    // "zuno-cinstr-hwc".
    std::string wanted = std::string(name).substr(0, 15);
    for (const std::string &n : cinstr_test_thread_names())
        if (n == wanted)
            return true;
    return false;
}

void cinstr_test::SetUp()
{
    /* Without a namespace of its own (a host that allows neither kind) the
     * test shares the host-wide name as it did before: ctest's lock still
     * keeps this suite's processes apart, other processes may not be. */
    static bool warned = false;
    if (!cinstr_test_isolated && !warned) {
        warned = true;
        fprintf(stderr, "note: no private network namespace; the endpoint name is shared with the host\n");
    }
    // Names are collected first because unsetenv shifts the entries of environ, and a loop that
    // removed as it went would skip some.
    std::vector<std::string> names;
    for (char **e = environ; e && *e; ++e)
        if (strncmp(*e, "ZUNO", 4) == 0)
            names.push_back(std::string(*e, strcspn(*e, "=")));
    for (const std::string &n : names)
        unsetenv(n.c_str());
    unsetenv("TEST_NAME");
    unsetenv("INSTR_OUTPUT_DIR");
    setenv("ZUNO_CONFIG", "/nonexistent/zuno_config", 1);
    cdbg_env_reload();

    char tmpl[] = "/tmp/zuno_cinstr_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd = cwd;
    ASSERT_EQ(chdir(dir.c_str()), 0);

    base_platform_set_ops(zuno_sim_ops());
    zuno_sim_reset();
}

void cinstr_test::TearDown()
{
    if (ctx)
        destroy_context(ctx);
    ctx = nullptr;
    base_platform_set_ops(nullptr);
    // The process leaves the scratch directory before deleting it; if it can't, the directory
    // stays.
    if (chdir(old_cwd.c_str()) == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        int ignored = system(cmd.c_str());
        (void)ignored;
    }
}

void cinstr_test::write_file(const char *name, const char *content)
{
    FILE *f = fopen(name, "w");
    ASSERT_NE(f, nullptr) << name;
    fputs(content, f);
    fclose(f);
}

void cinstr_test::set_setting(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    cdbg_env_reload();
    cinstr_settings_reload();
}

cctx_context *cinstr_test::make_context()
{
    // calloc leaves everything outside the base context zero, and destroy_context pairs it with
    // free.
    cctx_context *c = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    if (c && !base_context_create(&c->base, 1)) {
        free(c);
        return nullptr;
    }
    return c;
}

void cinstr_test::destroy_context(cctx_context *c)
{
    base_context_term(&c->base);
    free(c);
}
