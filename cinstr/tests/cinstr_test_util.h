/* What the instrumentation tests share: a common-context record with the
 * base context over the simulated device, a scratch working directory for
 * configuration files, and a profiling-tool client on the local endpoint.
 * Every test runs in its own process, so settings and the process-wide
 * service start fresh. */
#ifndef ZUNO_CINSTR_TEST_UTIL_H
#define ZUNO_CINSTR_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/zuno_base_platform.h"
#include "cinstr/src/zuno_cinstr_priv.h"
#include "common_context/zuno_cctx.h"
#include "platform/sim/zuno_sim.h"
#include "tests/zuno_test_wait.h"

/* One packet as a tool reads it: the stream word and the payload. */
struct cinstr_test_packet {
    uint32_t word;
    std::vector<uint8_t> payload;
};

/* A profiling tool connected to the endpoint. */
struct cinstr_test_tool {
    int fd = -1;
    ~cinstr_test_tool() { disconnect(); }
    /* Connects once the endpoint listens (bounded wait). */
    bool connect_endpoint();
    void disconnect();
    /* Reads exactly n bytes (false on end of stream or after `ms`). */
    bool read_exact(void *buffer, size_t n, int ms = 10000);
    bool read_packet(cinstr_test_packet *packet, int ms = 10000);
    /* Reads packets until one with `word` arrives. */
    bool read_until(uint32_t word, cinstr_test_packet *packet, int ms = 10000);
    bool send_bytes(const void *data, size_t n);
    /* True when the peer closed the connection within `ms`. */
    bool closed_by_peer(int ms = 10000);
};

/* Connects to the endpoint's abstract name once: the descriptor or -1. */
int cinstr_test_connect_once(void);

/* Names of this process's threads. */
std::vector<std::string> cinstr_test_thread_names(void);
bool cinstr_test_has_thread(const char *name);

/* Little-endian readers over a payload. */
static inline uint32_t cinstr_test_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline uint64_t cinstr_test_u64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
static inline uint16_t cinstr_test_u16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

class cinstr_test : public ::testing::Test {
public:
    std::string dir;
    std::string old_cwd;
    cctx_context *ctx = nullptr;

    void SetUp() override;
    void TearDown() override;
    /* Writes ./<name> in the scratch directory. */
    void write_file(const char *name, const char *content);
    /* Sets (or with null removes) a driver setting and re-reads settings. */
    void set_setting(const char *name, const char *value);
    /* A common-context record with just the base context (null on failure). */
    cctx_context *make_context();
    void destroy_context(cctx_context *c);
};

#endif
