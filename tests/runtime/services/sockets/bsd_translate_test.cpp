/*
 * Tests that bsd_errno_from_host turns host errno values into the guest's numbers and that
 * bsd_sockopt_to_host turns guest level/option pairs into host ones. Guest numbers pass through
 * unchanged, some host-only errors take a guest error, and anything else becomes 5. Option pairs
 * the guest sends either yield a host pair or are refused with false.
 */
#include "services/sockets/bsd_translate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

TEST(BsdTranslate, ErrnoTable) {
    // The guest's numbers, written out as the console numbers them.
    const uint32_t known[] = {4,  5,  9,  11, 13, 14, 22,  24,  88,  89,  90,  91,  92,  93,  95,  97, 98,
                              99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 110, 111, 112, 113, 114, 115};
    for (uint32_t e : known) EXPECT_EQ(bsd_errno_from_host((int)e), e) << e;
    // 11 is already in the known list, so this checks that EWOULDBLOCK lands on the same guest
    // number.
    EXPECT_EQ(bsd_errno_from_host(EWOULDBLOCK), 11u);
    // Host-only errors take the guest's error for the same case.
    const struct {
        int host;
        uint32_t guest;
    } host_only[] = {
        {EPIPE, 104}, {ENOMEM, 105}, {ENOSR, 105}, {ENFILE, 24}, {EPERM, 13}, {EPROTO, 103}, {ENONET, 100},
        {ESOCKTNOSUPPORT, 91}, {EPFNOSUPPORT, 97},
    };
    for (const auto& c : host_only) EXPECT_EQ(bsd_errno_from_host(c.host), c.guest) << c.host;
    // Zero, negative, out-of-range and unlisted numbers all fall back to 5.
    for (int other : {0, 2, 109, 116, 125, -1, 100000}) EXPECT_EQ(bsd_errno_from_host(other), 5u) << other;
}

TEST(BsdTranslate, SocketOptionTable) {
    struct Case {
        uint32_t level, option;
        bool passed;
        // These host values are checked only when passed is true.
        int host_level, host_option;
    } cases[] = {
        {0xFFFF, 0x4, true, SOL_SOCKET, SO_REUSEADDR},  {0xFFFF, 0x200, true, SOL_SOCKET, SO_REUSEADDR},
        {0xFFFF, 0x8, true, SOL_SOCKET, SO_KEEPALIVE},  {0xFFFF, 0x20, true, SOL_SOCKET, SO_BROADCAST},
        {0xFFFF, 0x80, true, SOL_SOCKET, SO_LINGER},    {0xFFFF, 0x100, true, SOL_SOCKET, SO_OOBINLINE},
        {0xFFFF, 0x1001, true, SOL_SOCKET, SO_SNDBUF},  {0xFFFF, 0x1002, true, SOL_SOCKET, SO_RCVBUF},
        {0xFFFF, 0x1007, true, SOL_SOCKET, SO_ERROR},   {0xFFFF, 0x1008, true, SOL_SOCKET, SO_TYPE},
        {6, 1, true, IPPROTO_TCP, TCP_NODELAY},         {0, 3, true, IPPROTO_IP, IP_TOS},
        {0, 4, true, IPPROTO_IP, IP_TTL},               {0xFFFF, 0x1005, false, 0, 0},
        {0xFFFF, 0x1006, false, 0, 0},                  {0xFFFF, 0x2, false, 0, 0},
        {6, 2, false, 0, 0},                            {0, 1, false, 0, 0},
        {1, 0x4, false, 0, 0},                          {0xFFFF, 0x1009, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The -7 sentinels show that a refused pair leaves both outputs unwritten, as the two
        // checks below require.
        int level = -7, option = -7;
        EXPECT_EQ(bsd_sockopt_to_host(c.level, c.option, &level, &option), c.passed) << c.level << "/" << c.option;
        EXPECT_EQ(level, c.passed ? c.host_level : -7) << c.level << "/" << c.option;
        EXPECT_EQ(option, c.passed ? c.host_option : -7) << c.level << "/" << c.option;
    }
}

}  // namespace
