/*
 * Checks the account service handlers one way in at a time: the root `acc:u0` answers by command
 * number, the user id, the user list written into an output buffer, the nickname read from
 * `RAVOVE_USER_NAME`, the IProfile, IManagerForApplication and IAsyncContext objects, and then the
 * same requests sent as real messages through `sm:`. `Call` runs one handler on a request and
 * keeps its reply, and `stderr_of` captures what the handler logs. The environment variable is
 * process-wide state, so each test that sets it unsets it again before it ends.
 */
#include "services/account.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/service_call.h"

using namespace svctest;

namespace {

// The 16 bytes `ACC_USER_ID` must hold. The other tests compare reply data and guest buffers
// against it byte by byte.
const uint8_t kUserId[16] = {'Q', 'u', 'i', 'n', 't', 'r', 'e', 'l', 1, 0, 0, 0, 0, 0, 0, 1};

// Sets or clears the variable, calls `acc_nickname` and returns its text up to the first zero
// byte. Every byte after that zero must also be zero.
std::string nickname_with(const char* env) {
    if (env)
        setenv("RAVOVE_USER_NAME", env, 1);
    else
        unsetenv("RAVOVE_USER_NAME");
    char name[ACC_NICKNAME_SIZE];
    // `'#'` marks each byte that `acc_nickname` leaves unwritten, so the zero-padding check below
    // can catch it.
    memset(name, '#', sizeof name);
    acc_nickname(name);
    for (size_t i = strlen(name); i < sizeof name; i++) EXPECT_EQ(name[i], 0) << i;  // zero-padded
    return name;
}

}  // namespace

TEST(Account, UserIdIsFixed) { EXPECT_EQ(memcmp(ACC_USER_ID, kUserId, 16), 0); }

// Each row pairs a root command with its expected reply size, data and log line. Commands 7 and 99
// get the generic 16-byte zero answer and log `(ok)`, while the known commands log nothing.
TEST(Account, RootAnswers) {
    struct Case {
        uint32_t command;
        uint32_t size;       // reply data size
        const uint8_t* data;  // expected bytes, or null for all zero
        const char* log;     // expected log line, or null for none
    } cases[] = {
        {0, 4, (const uint8_t*)"\1\0\0\0", nullptr},
        {4, 16, kUserId, nullptr},
        {51, 16, kUserId, nullptr},
        {50, 1, nullptr, nullptr},
        {150, 1, nullptr, nullptr},
        {100, 0, nullptr, nullptr},
        {140, 0, nullptr, nullptr},
        {2, 0, nullptr, nullptr},   // no output buffer: nothing written
        {7, 16, nullptr, "[acc] acc:u0 cmd 7 (ok)\n"},
        {99, 16, nullptr, "[acc] acc:u0 cmd 99 (ok)\n"},
    };
    for (const Case& c : cases) {
        Call call;
        std::string log = stderr_of([&] { call.run(ipc_service_acc_u0, c.command); });
        EXPECT_EQ(call.reply.result, 0u) << c.command;
        ASSERT_EQ(call.reply.data_size, c.size) << c.command;
        // A null `data` means every byte of the reply must be zero.
        for (uint32_t i = 0; i < c.size; i++) EXPECT_EQ(call.reply.data[i], c.data ? c.data[i] : 0) << c.command;
        EXPECT_EQ(call.reply.out_object_count, 0) << c.command;
        EXPECT_EQ(log, c.log ? c.log : "") << c.command;
    }
}

TEST(Account, UserExistence) {
    Call call;
    std::string log = stderr_of([&] { call.run(ipc_service_acc_u0, 1, kUserId, 16); });
    EXPECT_EQ(call.reply.data_size, 1u);
    EXPECT_EQ(call.u8(0), 1);
    EXPECT_EQ(log, "");

    uint8_t zero[16] = {};
    log = stderr_of([&] { call.run(ipc_service_acc_u0, 1, zero, 16); });
    EXPECT_EQ(call.reply.data_size, 1u);
    EXPECT_EQ(call.u8(0), 0);
    EXPECT_EQ(log, "[acc] GetUserExistence: 00000000000000000000000000000000 is not the user\n");

    // The second 8 bytes come first, each half as a little-endian number.
    uint8_t other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Bytes 9..16 read little-endian give `100f0e0d0c0b0a09` and are printed first, followed by
    // `0807060504030201` from bytes 1..8.
    log = stderr_of([&] { call.run(ipc_service_acc_u0, 1, other, 16); });
    EXPECT_EQ(call.u8(0), 0);
    EXPECT_EQ(log, "[acc] GetUserExistence: 100f0e0d0c0b0a090807060504030201 is not the user\n");
}

// Each of the four list commands is run with several output buffer sizes. The buffer starts as
// `0xAA` so that any byte the handler writes beyond the buffer's size shows up.
TEST(Account, UserListFillsTheOutputBufferWithinItsSize) {
    reserve_guest();
    struct Case {
        uint64_t size;
        bool id;
    } cases[] = {{8, false}, {15, false}, {16, true}, {40, true}, {0, false}};
    for (uint32_t command : {2u, 3u, 131u, 141u}) {
        for (const Case& c : cases) {
            uint8_t* buf = guest(SCRATCH);
            memset(buf, 0xAA, 64);
            Call call;
            call.out_buffer(SCRATCH, c.size);
            call.run(ipc_service_acc_u0, command);
            EXPECT_EQ(call.reply.data_size, 0u);
            for (uint64_t i = 0; i < 64; i++) {
                // For size 40, byte 20 must be 0 and byte 50 must stay `0xAA`. For size 15 the id
                // does not fit, so bytes 0..14 are only zeroed.
                uint8_t want = i >= c.size ? 0xAA : (c.id && i < 16) ? kUserId[i] : 0;
                ASSERT_EQ(buf[i], want) << command << " size " << c.size << " byte " << i;
            }
        }
    }
}

// With the variable unset the name is `"Player"`, and an empty value stays empty. At most 31 bytes
// are kept, and a multi-byte UTF-8 character that would be cut is dropped whole.
TEST(Account, Nickname) {
    EXPECT_EQ(nickname_with(nullptr), "Player");
    EXPECT_EQ(nickname_with(""), "");
    EXPECT_EQ(nickname_with("Mario"), "Mario");
    std::string fits(31, 'n');
    EXPECT_EQ(nickname_with(fits.c_str()), fits);
    std::string longer = std::string(40, 'x');
    EXPECT_EQ(nickname_with(longer.c_str()), std::string(31, 'x'));
    // 30 letters and a two-byte character: the character would be cut, so it goes.
    std::string two = std::string(30, 'a') + "\xC3\xA9" + "z";
    EXPECT_EQ(nickname_with(two.c_str()), std::string(30, 'a'));
    // 29 letters and the two-byte character fit exactly.
    std::string exact = std::string(29, 'a') + "\xC3\xA9" + "zz";
    EXPECT_EQ(nickname_with(exact.c_str()), std::string(29, 'a') + "\xC3\xA9");
    // A three-byte character that starts at byte 30.
    std::string three = std::string(30, 'a') + "\xE2\x82\xAC";
    EXPECT_EQ(nickname_with(three.c_str()), std::string(30, 'a'));
    // Clears the variable so that later tests see the default name again.
    unsetenv("RAVOVE_USER_NAME");
}

// The expected profile base is laid out as the user id at 0, a u64 edit time of 1600000000 at 16
// and the nickname at 24, with every other byte zero.
TEST(Account, ProfileBase) {
    reserve_guest();
    setenv("RAVOVE_USER_NAME", "Luigi", 1);
    uint8_t want[ACC_PROFILE_BASE_SIZE] = {};
    memcpy(want, kUserId, 16);
    uint64_t edited = 1600000000;
    memcpy(want + 16, &edited, 8);
    memcpy(want + 24, "Luigi", 5);

    // Root command 5 hands back the IProfile object. The later calls run on that object through
    // `self`.
    ServiceObject* profile = nullptr;
    {
        Call root;
        root.run(ipc_service_acc_u0, 5);
        profile = root.object();
        ASSERT_NE(profile, nullptr);
        EXPECT_STREQ(profile->name, "IProfile");
        EXPECT_EQ(profile->handler, acc_profile);
    }
    for (uint32_t command : {0u, 1u}) {
        uint8_t* buf = guest(SCRATCH);
        memset(buf, 0xAA, 0x80);
        Call call;
        call.self = profile;
        call.out_buffer(SCRATCH, 0x40);
        call.run(acc_profile, command);
        ASSERT_EQ(call.reply.data_size, ACC_PROFILE_BASE_SIZE);
        EXPECT_EQ(memcmp(call.reply.data, want, sizeof want), 0) << command;
        // The out buffer covers only `0x40` of the `0x80` bytes, so bytes past it must stay `0xAA`
        // for both commands.
        for (int i = 0; i < 0x80; i++)  // Get zero-fills the user data buffer, GetBase leaves it
            ASSERT_EQ(buf[i], command == 0 && i < 0x40 ? 0 : 0xAA) << command << " " << i;
    }
    Call call;
    call.run(acc_profile, 10);
    EXPECT_EQ(call.reply.data_size, 4u);
    EXPECT_EQ(call.u32(0), 0u);
    std::string log = stderr_of([&] { call.run(acc_profile, 3); });
    EXPECT_EQ(call.reply.data_size, 0u);
    EXPECT_EQ(log, "[acc] IProfile cmd 3 (ok)\n");
    unsetenv("RAVOVE_USER_NAME");
}

// This test calls `acc_manager_answer` directly with each online state. Online, commands 2, 141
// and 150 return an IAsyncContext, 3 and 142 answer a zero u32, and 130 answers a fixed u64.
// Offline, those commands, like the unknown command 9, fall through to the logged 16-byte answer
// and touch neither buffer.
TEST(Account, ManagerOnlineAndOffline) {
    reserve_guest();
    struct Case {
        bool online;
        uint32_t command;
        uint32_t size;
        bool object;    // an IAsyncContext
        uint64_t value;  // the first u64 of the data (first u32 for size 4)
        bool logs;
    } cases[] = {
        {true, 0, 0, false, 0, false},     {false, 0, 0, false, 0, false},
        {true, 2, 0, true, 0, false},      {true, 141, 0, true, 0, false},
        {true, 150, 0, true, 0, false},    {true, 3, 4, false, 0, false},
        {true, 142, 4, false, 0, false},   {true, 130, 8, false, 0x1234567890ABCDEFull, false},
        {true, 9, 16, false, 0, true},     {false, 2, 16, false, 0, true},
        {false, 141, 16, false, 0, true},  {false, 3, 16, false, 0, true},
        {false, 130, 16, false, 0, true},
    };
    for (const Case& c : cases) {
        uint8_t* first = guest(SCRATCH);
        uint8_t* second = guest(SCRATCH + 0x100);
        memset(first, 0xAA, 0x20);
        memset(second, 0xBB, 0x20);
        Call call;
        call.out_buffer(SCRATCH, 0x20);
        call.out_buffer(SCRATCH + 0x100, 0x20);
        call.req.command = c.command;
        call.req.type = 4;
        call.req.data = call.args;
        std::string log = stderr_of([&] { acc_manager_answer(c.online, &call.req, &call.reply); });
        std::string what = std::to_string(c.online) + "/" + std::to_string(c.command);
        EXPECT_EQ(call.reply.data_size, c.size) << what;
        EXPECT_EQ(call.object() != nullptr, c.object) << what;
        if (c.object) {
            EXPECT_EQ(call.object()->handler, acc_async_context) << what;
        }
        if (c.size == 4) {
            EXPECT_EQ(call.u32(0), (uint32_t)c.value) << what;
        }
        if (c.size >= 8) {
            EXPECT_EQ(call.u64(0), c.value) << what;
        }
        EXPECT_EQ(log, c.logs ? "[acc] IManagerForApplication cmd " + std::to_string(c.command) + " (ok)\n" : "")
            << what;
        // Only an online 3, 142 or 130 zeroes the first buffer, and only 130 also zeroes the
        // second. For example, online 130 with `first` and `second` must both read 0.
        bool fills_first = c.online && (c.command == 3 || c.command == 142 || c.command == 130);
        bool fills_second = c.online && c.command == 130;
        for (int i = 0; i < 0x20; i++) {
            ASSERT_EQ(first[i], fills_first ? 0 : 0xAA) << what;
            ASSERT_EQ(second[i], fills_second ? 0 : 0xBB) << what;
        }
    }
}

// Command 1 answers the same 8-byte value, `0xCAFE`, whether the manager is online or offline.
TEST(Account, ManagerAnswersTheAccountIdInBothStates) {
    for (bool online : {true, false}) {
        Call call;
        call.req.command = 1;
        call.req.data = call.args;
        acc_manager_answer(online, &call.req, &call.reply);
        EXPECT_EQ(call.reply.data_size, 8u);
        EXPECT_EQ(call.u64(0), 0xCAFEull);
    }
}

// Every command 0 copies out a handle to a new event object that is already signalled, so a wait
// on it returns 0 at once. Command 2 answers one byte of 1, and command 1 answers nothing.
TEST(Account, AsyncContextEventsAreNewAndSignalled) {
    reserve_guest();
    Call call;
    call.run(acc_async_context, 0);
    ASSERT_EQ(call.reply.copy_count, 1);
    KernelHandle first = call.reply.copy_handles[0];
    call.run(acc_async_context, 0);
    ASSERT_EQ(call.reply.copy_count, 1);
    KernelHandle second = call.reply.copy_handles[0];
    EXPECT_NE(first, second);
    KernelObject* a = kernel_handle_get(first);
    KernelObject* b = kernel_handle_get(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->kind, (uint32_t)KOBJ_EVENT);
    EXPECT_EQ(a->signaled, 1);
    EXPECT_EQ(b->signaled, 1);
    Guest g;
    EXPECT_EQ(g.poll(first), 0u);  // a wait returns at once

    call.run(acc_async_context, 2);
    EXPECT_EQ(call.reply.data_size, 1u);
    EXPECT_EQ(call.u8(0), 1);
    call.run(acc_async_context, 1);
    EXPECT_EQ(call.reply.data_size, 0u);
    EXPECT_EQ(call.reply.copy_count, 0);
}

// The whole road: "sm:" gives a session on "acc:u0", its sub-interfaces come
// back as sessions, and the answers arrive in the message buffer.
TEST(Account, RequestsThroughTheIpcPath) {
    reserve_guest();
    setenv("RAVOVE_USER_NAME", "Peach", 1);
    Guest g;
    KernelHandle acc = g.open("acc:u0");
    ASSERT_NE(acc, 0u);

    // Command 0 counts the users: the first u32 of the reply data must be 1. `svc` starts as 1 so
    // the test can check that the send sets it to 0.
    TestIpcRequest count;
    count.command = 0;
    uint64_t svc = 1;
    TestIpcReply r = g.send(acc, count, &svc);
    EXPECT_EQ(svc, 0u);
    EXPECT_EQ(r.magic, 0x4F434653u);
    EXPECT_EQ(r.result, 0u);
    ASSERT_GE(r.data.size(), 4u);
    EXPECT_EQ(r.data_u32(0), 1u);

    TestIpcRequest exists;
    exists.command = 1;
    exists.arg_bytes(kUserId, 16);
    r = g.send(acc, exists);
    ASSERT_GE(r.data.size(), 1u);
    EXPECT_EQ(r.data[0], 1);

    // The user list into a receive buffer in guest memory.
    memset(guest(SCRATCH), 0xAA, 64);
    TestIpcRequest list;
    list.command = 2;
    // A 32-byte receive buffer gets the id in bytes 0..15 and zeros in 16..31. Byte 32 lies
    // outside the buffer and keeps its `0xAA`.
    list.b.push_back({SCRATCH, 32});
    r = g.send(acc, list);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(memcmp(guest(SCRATCH), kUserId, 16), 0);
    for (int i = 16; i < 32; i++) EXPECT_EQ(guest(SCRATCH)[i], 0);
    EXPECT_EQ(guest(SCRATCH)[32], 0xAA);

    // Root command 5 returns the profile as a new session. Its command 1 replies with the base,
    // and the nickname at offset 24 is the `"Peach"` set above.
    KernelHandle profile = g.object(acc, 5);
    ASSERT_NE(profile, 0u);
    TestIpcRequest base;
    base.command = 1;
    r = g.send(profile, base);
    ASSERT_GE(r.data.size(), ACC_PROFILE_BASE_SIZE);
    EXPECT_EQ(memcmp(r.data.data(), kUserId, 16), 0);
    EXPECT_STREQ((const char*)r.data.data() + 24, "Peach");

    // Root command 101 returns the manager, and manager command 2 returns the async context. That
    // context's command 0 copies out a signalled event handle.
    KernelHandle manager = g.object(acc, 101);
    ASSERT_NE(manager, 0u);
    KernelHandle async = g.object(manager, 2);
    ASSERT_NE(async, 0u);
    TestIpcRequest event;
    event.command = 0;
    r = g.send(async, event);
    ASSERT_EQ(r.copies.size(), 1u);
    EXPECT_EQ(g.poll(r.copies[0]), 0u);
    unsetenv("RAVOVE_USER_NAME");
}
