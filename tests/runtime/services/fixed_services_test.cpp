/*
 * Checks the fixed-answer service handlers (friend, hid, settings, local wireless, parental
 * control, add-on content) by calling them straight through the Call harness, and then again
 * through the guest's IPC path. The command table runs each Row through check_row, which compares
 * the result, the exact reply data, the zeroed tail, the copy handles of new events, the one
 * sub-object and the captured stderr. Later tests drive the stateful parts: language lists into an
 * output buffer, the firmware record, hid shared memory made once per boot, and the local wireless
 * state machine. A child process started with an environment variable checks the friend service's
 * optional logging. Tests reset shared state themselves with kernel_reset, the title id,
 * hid_svc_reset and g_settings.language before relying on it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "support/exit_status.h"
#include "support/service_call.h"
#include "services/aoc_service.h"
#include "services/friend_service.h"
#include "services/hid_service.h"
#include "services/ldn_service.h"
#include "services/pctl_service.h"
#include "services/settings_service.h"
#include "config/settings.h"
#include "support/test_child.h"

using namespace svctest;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }
// Little-endian bytes of v. Example: 31 gives {31, 0, 0, 0}.
std::vector<uint8_t> u32b(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
// Pads a language code with zeros to the 8 bytes a reply carries. strlen(s) must not exceed 8.
// Example: "en-US" is 5 bytes then 3 zeros.
std::vector<uint8_t> code8(const char* s) {
    std::vector<uint8_t> v(8, 0);
    memcpy(v.data(), s, strlen(s));
    return v;
}

// One command and what its reply must be.
struct Row {
    const char* what;
    IpcHandler handler;
    uint32_t command;
    std::vector<uint8_t> args;
    // Compared byte for byte, and the reply's data size must equal its length exactly.
    std::vector<uint8_t> data;  // the whole reply data (its size is the data size)
    uint32_t result;
    // Number of copy handles expected; each must name an event that is not signalled.
    int events;                 // copy handles of new, unsignalled events
    const char* object;         // name of the one sub-interface, or null
    // The handler the sub-object must carry when object is set.
    IpcHandler object_handler;
    // Found anywhere in the captured stderr. A null value means the call must log nothing at all.
    const char* log;            // a line the call logs, or null for none
};

void check_row(const Row& r, ServiceObject* self = nullptr) {
    SCOPED_TRACE(std::string(r.what) + " cmd " + std::to_string(r.command));
    Call call;
    // Capture starts before the call so any log line it prints is checked.
    testing::internal::CaptureStderr();
    call.self = self;
    call.run(r.handler, r.command, r.args.data(), (uint32_t)r.args.size());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(call.reply.result, r.result);
    // ASSERT here stops the memcmp below from reading past what the handler wrote.
    ASSERT_EQ(call.reply.data_size, r.data.size());
    if (!r.data.empty()) EXPECT_EQ(memcmp(call.reply.data, r.data.data(), r.data.size()), 0);
    // Every byte past the declared size must still be zero, which catches a handler that writes
    // more than it reports.
    for (size_t i = r.data.size(); i < sizeof call.reply.data; i++) ASSERT_EQ(call.reply.data[i], 0) << i;
    EXPECT_EQ(call.reply.move_count, 0);
    // ASSERT first, so the loop never reads copy handles the reply does not hold.
    ASSERT_EQ(call.reply.copy_count, r.events);
    for (int i = 0; i < r.events; i++) {
        KernelObject* obj = kernel_handle_get(call.reply.copy_handles[i]);
        ASSERT_TRUE(obj && obj->kind == KOBJ_EVENT);
        EXPECT_EQ(obj->signaled, 0);
    }
    if (r.object) {
        ASSERT_EQ(call.reply.out_object_count, 1);
        EXPECT_STREQ(call.reply.out_objects[0]->name, r.object);
        EXPECT_EQ(call.reply.out_objects[0]->handler, r.object_handler);
    } else {
        EXPECT_EQ(call.reply.out_object_count, 0);
    }
    if (r.log) {
        EXPECT_NE(log.find(r.log), std::string::npos) << log;
    } else {
        // The call must be silent, not just free of one particular line.
        EXPECT_EQ(log, "");
    }
}

// With QUINTREL_LOG_FRIEND set, the friend service logs the commands it
// answers with zeros.
[[maybe_unused]] const bool g_child = [] {
    // Runs during static initialisation, before any test. In the parent the mode is null and
    // nothing happens.
    const char* mode = test_child_mode();
    if (mode && !strcmp(mode, "friend-log")) {
        Call call;
        call.run(friend_service, 10101);
        // The exit code only reflects the 16-byte reply; the parent checks the log line in the
        // child's stderr.
        _exit(call.reply.data_size == 16 ? 0 : 1);
    }
    return mode != nullptr;
}();

ServiceObject* object_from(IpcHandler root, uint32_t command) {
    Call call;
    call.run(root, command);
    // Null unless the command returned exactly one sub-object.
    return call.reply.out_object_count == 1 ? call.reply.out_objects[0] : nullptr;
}

}  // namespace

TEST(FixedServices, CommandTable) {
    // Empties the handle table so the event handles the rows create start from a known state.
    kernel_reset();
    // The aoc:u command 5 row expects this title id plus 0x1000 as little-endian bytes:
    // 0x0100ABCD00001000 gives {00, 10, 00, 00, CD, AB, 00, 01}.
    kernel_set_title_id(0x0100ABCD00000000ull);
    // For set command 2, indices 18 and 0xFFFFFFFF lie past the 18 language codes and give 8 zero
    // bytes.
    const Row rows[] = {
        {"friend", friend_service_creator, 0, {}, {}, 0, 0, "friend:IFriendService", friend_service, nullptr},
        {"friend", friend_service_creator, 1, {}, {}, 0, 0, "friend:INotificationService", friend_notification_service,
         nullptr},
        {"friend", friend_service_creator, 2, {}, {}, 0, 0, "friend:IDaemonSuspendSessionService",
         friend_notification_service, nullptr},
        {"friend", friend_service_creator, 3, {}, {}, 0, 0, nullptr, nullptr, "[friend] IServiceCreator cmd 3 (ok)\n"},
        {"IFriendService", friend_service, 0, {}, {}, 0, 1, nullptr, nullptr, nullptr},
        {"IFriendService", friend_service, 10120, {}, bytes({1}), 0, 0, nullptr, nullptr, nullptr},
        {"IFriendService", friend_service, 10420, {}, bytes({1}), 0, 0, nullptr, nullptr, nullptr},
        {"IFriendService", friend_service, 10101, {}, zeros(16), 0, 0, nullptr, nullptr, nullptr},
        {"INotificationService", friend_notification_service, 0, {}, {}, 0, 1, nullptr, nullptr, nullptr},
        {"INotificationService", friend_notification_service, 1, {}, {}, 0, 0, nullptr, nullptr, nullptr},
        {"INotificationService", friend_notification_service, 2, {}, {}, 7801, 0, nullptr, nullptr, nullptr},
        {"INotificationService", friend_notification_service, 5, {}, {}, 0, 0, nullptr, nullptr,
         "[friend] INotificationService cmd 5 (ok)\n"},
        {"hid", ipc_service_hid, 0, {}, {}, 0, 0, "IAppletResource", hid_applet_resource, nullptr},
        {"hid", ipc_service_hid, 40, {}, {}, 0, 1, nullptr, nullptr, nullptr},
        {"hid", ipc_service_hid, 106, {}, {}, 0, 1, nullptr, nullptr, nullptr},
        {"hid", ipc_service_hid, 101, {}, u32b(31), 0, 0, nullptr, nullptr, nullptr},
        {"hid", ipc_service_hid, 102, {}, {}, 0, 0, nullptr, nullptr, nullptr},
        {"hid", ipc_service_hid, 120, {}, {}, 0, 0, nullptr, nullptr, nullptr},
        {"hid", ipc_service_hid, 121, {}, zeros(8), 0, 0, nullptr, nullptr, nullptr},
        {"hid", ipc_service_hid, 128, {}, {}, 0, 0, nullptr, nullptr, nullptr},
        {"hid", ipc_service_hid, 129, {}, zeros(8), 0, 0, nullptr, nullptr, nullptr},
        {"hid", ipc_service_hid, 200, {}, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 0, nullptr,
         nullptr, nullptr},
        {"hid", ipc_service_hid, 1000, {}, {}, 0, 0, nullptr, nullptr, nullptr},
        {"hid:sys", ipc_service_hid_sys, 7, {}, zeros(16), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 2, u32b(1), code8("en-US"), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 2, u32b(15), code8("zh-Hans"), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 2, u32b(17), code8("pt-BR"), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 2, u32b(18), zeros(8), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 2, u32b(0xFFFFFFFF), zeros(8), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 3, {}, u32b(15), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 4, {}, u32b(1), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 6, {}, u32b(18), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 8, {}, bytes({0}), 0, 0, nullptr, nullptr, nullptr},
        {"set", ipc_service_set, 9, {}, zeros(16), 0, 0, nullptr, nullptr, "[set] cmd 9 (ok)\n"},
        {"set:sys", ipc_service_set_sys, 3, {}, {}, 0, 0, nullptr, nullptr, nullptr},  // no buffer: nothing
        {"set:sys", ipc_service_set_sys, 23, {}, u32b(1), 0, 0, nullptr, nullptr, nullptr},
        {"set:sys", ipc_service_set_sys, 40, {}, zeros(16), 0, 0, nullptr, nullptr, "[set:sys] cmd 40 (ok)\n"},
        {"ldn:u", ipc_service_ldn_u, 0, {}, {}, 0, 0, "ldn:IUserLocalCommunicationService",
         ldn_user_local_communication, nullptr},
        {"ldn:u", ipc_service_ldn_u, 1, {}, {}, 0, 0, nullptr, nullptr, "[ldn] root cmd 1 (ok)\n"},
        {"pctl", ipc_service_pctl, 0, {}, {}, 0, 0, "IParentalControlService", pctl_service, nullptr},
        {"pctl", ipc_service_pctl, 1, {}, {}, 0, 0, "IParentalControlService", pctl_service, nullptr},
        {"pctl", ipc_service_pctl, 2, {}, {}, 0, 0, nullptr, nullptr, nullptr},
        {"IParentalControlService", pctl_service, 1018, {}, bytes({0}), 0, 0, nullptr, nullptr, nullptr},
        {"IParentalControlService", pctl_service, 1031, {}, bytes({0}), 0, 0, nullptr, nullptr, nullptr},
        {"IParentalControlService", pctl_service, 1035, {}, bytes({0}), 0, 0, nullptr, nullptr, nullptr},
        {"IParentalControlService", pctl_service, 1032, {}, u32b(0), 0, 0, nullptr, nullptr, nullptr},
        {"IParentalControlService", pctl_service, 1001, {}, zeros(16), 0, 0, nullptr, nullptr,
         "[pctl] IParentalControlService cmd 1001 (ok)\n"},
        {"aoc:u", ipc_service_aoc_u, 2, {}, u32b(0), 0, 0, nullptr, nullptr, nullptr},
        {"aoc:u", ipc_service_aoc_u, 3, {}, u32b(0), 0, 0, nullptr, nullptr, nullptr},
        {"aoc:u", ipc_service_aoc_u, 5, {}, bytes({0x00, 0x10, 0, 0, 0xCD, 0xAB, 0x00, 0x01}), 0, 0, nullptr, nullptr,
         nullptr},
        {"aoc:u", ipc_service_aoc_u, 8, {}, {}, 0, 1, nullptr, nullptr, nullptr},
        {"aoc:u", ipc_service_aoc_u, 7, {}, zeros(16), 0, 0, nullptr, nullptr, "[svc] aoc:u cmd 7 (ok)\n"},
    };
    // Rows share kernel state, so handles made by earlier rows stay allocated while later rows
    // run.
    for (const Row& r : rows) check_row(r);
}

TEST(FixedServices, FriendLogSwitch) {
    // The variable is set only in the child's environment, so this process's friend calls stay
    // silent.
    TestChildResult r = run_test_child("friend-log", {"QUINTREL_LOG_FRIEND=1"});
    EXPECT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_NE(r.err.find("[friend] IFriendService cmd 10101 (ok)\n"), std::string::npos) << r.err;
}

TEST(FixedServices, SettingsLanguageCodes) {
    const char* want[18] = {"ja", "en-US", "fr",    "de",     "it",      "es",      "zh-CN", "ko",    "nl",
                            "pt", "ru",    "zh-TW", "en-GB", "fr-CA",   "es-419", "zh-Hans", "zh-Hant", "pt-BR"};
    // A language's index is its position in SET_LANGUAGE_CODES; the order must not change.
    for (int i = 0; i < 18; i++) EXPECT_STREQ(SET_LANGUAGE_CODES[i], want[i]);

    // The settings' language, for auto and for a chosen one.
    g_settings.language = 0;
    Call call;
    call.run(ipc_service_set, 0);
    EXPECT_EQ(call.reply.data_size, 8u);
    EXPECT_EQ(memcmp(call.reply.data, code8(settings_language_code()).data(), 8), 0);
    EXPECT_STREQ((const char*)call.reply.data, "en-US");
    g_settings.language = 1;
    call.run(ipc_service_set, 0);
    // For a chosen language the reply is compared with settings_language_code() rather than a
    // fixed string.
    EXPECT_STREQ((const char*)call.reply.data, settings_language_code());
    // Restores the global so later tests see the default language.
    g_settings.language = 0;

    // Lists into the output buffer: whole codes only, never past its end.
    struct Case {
        uint32_t command;
        uint64_t size;
        uint32_t want;
    };
    // Only whole 8-byte codes are written. 40 bytes give 5 codes, 47 still give 5, and 7 give
    // none. Command 1 stops at 15 codes even with 200 bytes, while command 5 lists all 18. 144
    // bytes hold exactly 18, and 143 hold 17.
    const Case cases[] = {{1, 40, 5}, {1, 200, 15}, {1, 47, 5}, {1, 7, 0}, {1, 0, 0}, {5, 200, 18}, {5, 144, 18}, {5, 143, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " with " + std::to_string(c.size) + " bytes");
        uint8_t buf[256];
        // The 0xCC fill shows any byte written past the listed codes.
        memset(buf, 0xCC, sizeof buf);
        Call list;
        list.req.b[0] = {(uint64_t)buf, c.size};
        list.req.b_count = 1;
        list.run(ipc_service_set, c.command);
        EXPECT_EQ(list.reply.data_size, 4u);
        EXPECT_EQ(list.u32(0), c.want);
        for (uint32_t i = 0; i < c.want; i++) EXPECT_EQ(memcmp(buf + 8 * i, code8(want[i]).data(), 8), 0) << i;
        for (size_t i = 8 * c.want; i < sizeof buf; i++) ASSERT_EQ(buf[i], 0xCC) << "byte " << i;
    }
    // No output buffer at all: nothing written, 0.
    Call none;
    // Without a b buffer the count is 0 and nothing is written.
    none.run(ipc_service_set, 1);
    EXPECT_EQ(none.u32(0), 0u);
}

TEST(FixedServices, FirmwareVersionRecord) {
    for (uint32_t cmd : {3u, 4u}) {
        // 256 is exactly the record's size; 300 must still get only 256 bytes written; 100 gets a
        // truncated prefix; 0 gets nothing.
        for (uint64_t size : {256ull, 300ull, 100ull, 0ull}) {
            SCOPED_TRACE(std::to_string(cmd) + " with " + std::to_string(size));
            uint8_t buf[320];
            memset(buf, 0xCC, sizeof buf);
            Call call;
            call.req.c[0] = {(uint64_t)buf, size};
            call.req.c_count = 1;
            call.run(ipc_service_set_sys, cmd);
            EXPECT_EQ(call.reply.data_size, 0u);
            // The number of bytes the handler may write: the smaller of the buffer size and 256.
            uint64_t n = size < 256 ? size : 256;
            const uint8_t head[6] = {8, 1, 0, 0, 8, 1};
            for (uint64_t i = 0; i < n && i < 6; i++) EXPECT_EQ(buf[i], head[i]) << i;
            if (n == 256) {
                // The record's fields are checked only when the whole record fits. The bytes
                // between the header and each string are zero padding.
                for (int i = 6; i < 0x68; i++) ASSERT_EQ(buf[i], 0) << i;
                EXPECT_STREQ((const char*)buf + 0x68, "8.1.0");
                for (int i = 0x68 + 5; i < 0x80; i++) ASSERT_EQ(buf[i], 0) << i;
                EXPECT_STREQ((const char*)buf + 0x80, "8.1.0-1.0");
                for (int i = 0x80 + 9; i < 256; i++) ASSERT_EQ(buf[i], 0) << i;
            }
            // Nothing past n is touched, whatever the buffer's size.
            for (size_t i = n; i < sizeof buf; i++) ASSERT_EQ(buf[i], 0xCC) << "byte " << i;
        }
    }
}

TEST(FixedServices, ControllerSharedMemoryIsOnePerBoot) {
    kernel_reset();
    // Clears the per-boot shared memory, so the first command 0 call below makes a new one.
    hid_svc_reset();
    Call call;
    call.run(hid_applet_resource, 0);
    ASSERT_EQ(call.reply.copy_count, 1);
    KernelHandle h = call.reply.copy_handles[0];
    KernelObject* obj = kernel_handle_get(h);
    ASSERT_TRUE(obj && obj->kind == KOBJ_SHMEM);
    EXPECT_EQ(((KernelShmem*)obj)->size, 0x40000u);
    EXPECT_EQ(((KernelShmem*)obj)->on_map, nullptr);
    call.run(hid_applet_resource, 0);
    // A second request in the same boot returns the same handle rather than a new object.
    EXPECT_EQ(call.reply.copy_handles[0], h);
    // Command 1 answers with no handle and no data.
    call.run(hid_applet_resource, 1);
    EXPECT_EQ(call.reply.copy_count, 0);
    EXPECT_EQ(call.reply.data_size, 0u);
    hid_svc_reset();
    call.run(hid_applet_resource, 0);
    ASSERT_EQ(call.reply.copy_count, 1);
    // After hid_svc_reset the next request makes a different object.
    EXPECT_NE(kernel_handle_get(call.reply.copy_handles[0]), obj);
}

TEST(FixedServices, LocalWirelessStates) {
    kernel_reset();
    ServiceObject* obj = object_from(ipc_service_ldn_u, 0);
    ASSERT_NE(obj, nullptr);
    ServiceObject* other = object_from(ipc_service_ldn_u, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(obj->data, other->data);  // each object has its own state
    // Command 0 reports the object's current state as a u32.
    auto state_of = [](ServiceObject* o) {
        Call c;
        c.self = o;
        c.run(ldn_user_local_communication, 0);
        return c.u32(0);
    };
    struct Step {
        uint32_t command;
        uint32_t want_state;
        uint32_t result;
        const char* log;
    };
    // The walk: 400 gives 1, 200 gives 2, 202 fails and stays at 2, 201 returns to 1, 300 gives 4,
    // 303 fails and stays at 4, 304 returns to 1, 401 gives 0, and 402 gives 1 again. 500 only
    // logs and leaves the state at 1.
    const Step steps[] = {
        {400, 1, 0, "[ldn] initialized (no radio: networks never found)\n"},
        {200, 2, 0, nullptr},
        {202, 2, LDN_RESULT_NO_WIRELESS, "[ldn] cmd 202: no local wireless here\n"},
        {201, 1, 0, nullptr},
        {300, 4, 0, nullptr},
        {303, 4, LDN_RESULT_NO_WIRELESS, "[ldn] cmd 303: no local wireless here\n"},
        {304, 1, 0, nullptr},
        {401, 0, 0, nullptr},
        {402, 1, 0, "[ldn] initialized (no radio: networks never found)\n"},
        {500, 1, 0, "[ldn] cmd 500 (ok)\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        Call c;
        testing::internal::CaptureStderr();
        c.self = obj;
        c.run(ldn_user_local_communication, s.command);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.reply.result, s.result);
        EXPECT_EQ(c.reply.data_size, 0u);
        EXPECT_EQ(state_of(obj), s.want_state);
        if (s.log) {
            EXPECT_NE(log.find(s.log), std::string::npos) << log;
        }
    }
    // Calls on obj never change another object's state.
    EXPECT_EQ(state_of(other), 0u);

    // Fixed answers.
    Call c;
    c.self = obj;
    c.run(ldn_user_local_communication, 2);
    EXPECT_EQ(c.reply.data_size, 8u);
    c.self = obj;
    c.run(ldn_user_local_communication, 3);
    EXPECT_EQ(c.reply.data_size, 2u);

    // Output buffers are zero-filled within their sizes.
    uint8_t first[64], second[64];
    // Commands 1 and 101 zero both buffers and fail with LDN_RESULT_NO_WIRELESS. Commands 102 and
    // 103 zero only the first buffer and return 4 bytes of data.
    for (uint32_t cmd : {1u, 101u, 102u, 103u}) {
        SCOPED_TRACE(cmd);
        memset(first, 0xCC, sizeof first);
        memset(second, 0xCC, sizeof second);
        Call z;
        z.req.b[0] = {(uint64_t)first, 32};
        z.req.b[1] = {(uint64_t)second, 16};
        z.req.b_count = 2;
        z.self = obj;
        z.run(ldn_user_local_communication, cmd);
        bool both = cmd == 1 || cmd == 101;
        EXPECT_EQ(z.reply.result, both ? LDN_RESULT_NO_WIRELESS : 0u);
        EXPECT_EQ(z.reply.data_size, both ? 0u : 4u);
        // Zeroing stops at each buffer's declared size, so the bytes past 32 (or past 16) keep the
        // 0xCC fill.
        for (int i = 0; i < 64; i++) ASSERT_EQ(first[i], i < 32 ? 0 : 0xCC) << i;
        for (int i = 0; i < 64; i++) ASSERT_EQ(second[i], both && i < 16 ? 0 : 0xCC) << i;
    }

    // The object's event: made once, the same handle after that.
    c.self = obj;
    c.run(ldn_user_local_communication, 100);
    ASSERT_EQ(c.reply.copy_count, 1);
    KernelHandle h = c.reply.copy_handles[0];
    KernelObject* ev = kernel_handle_get(h);
    ASSERT_TRUE(ev && ev->kind == KOBJ_EVENT);
    c.self = obj;
    // The object's event is made on the first call; later calls return the same handle.
    c.run(ldn_user_local_communication, 100);
    EXPECT_EQ(c.reply.copy_handles[0], h);
    c.self = other;
    c.run(ldn_user_local_communication, 100);
    // Each object has its own event, so other gets a different handle.
    EXPECT_NE(c.reply.copy_handles[0], h);

    // The event keeps only the handle the game gets: a new object's event
    // leaves every other slot free.
    KernelEvent probe{};
    probe.head.kind = KOBJ_EVENT;
    // Allocating and closing a handle for a local event finds the slot the next allocation takes,
    // without keeping it.
    KernelHandle lowest_free = kernel_handle_alloc(&probe.head);
    kernel_handle_close(lowest_free);
    ServiceObject* third = object_from(ipc_service_ldn_u, 0);
    ASSERT_NE(third, nullptr);
    c.self = third;
    c.run(ldn_user_local_communication, 100);
    ASSERT_EQ(c.reply.copy_count, 1);
    ev = kernel_handle_get(c.reply.copy_handles[0]);
    ASSERT_TRUE(ev && ev->kind == KOBJ_EVENT);
    // The third object's event is held by only one handle.
    EXPECT_EQ(ev->refcount, 1);
    // The next allocation must still land on the slot found before the third object's event was
    // made.
    KernelHandle next = kernel_handle_alloc(&probe.head);
    EXPECT_EQ(next, lowest_free);
    kernel_handle_close(next);
}

// The game's road for each service: sm: GetService, then requests through
// supervisor call 0x21, buffers in guest memory.
TEST(FixedServices, RequestsThroughTheIpcPath) {
    // Resets the kernel and hid, and sets a title id, so the handles, the shared memory and the
    // aoc base below start from a known state.
    kernel_reset();
    hid_svc_reset();
    kernel_set_title_id(0x0100000000010000ull);
    // Guest memory must be reserved before buffers can be committed in it and passed in requests.
    ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    Guest g;
    uint64_t buf = GUEST_ALIAS_BASE + 0x20000;
    // Commits 512 bytes in guest memory for the output buffers used below.
    plat_commit(buf, 512);

    auto send = [&](KernelHandle h, uint32_t cmd, std::vector<uint8_t> args = {},
                    std::vector<TestIpcBuffer> b = {}) {
        TestIpcRequest req;
        req.command = cmd;
        req.args = args;
        req.b = b;
        // Starts nonzero so a call that never writes back the supervisor call's result fails the
        // check.
        uint64_t svc = 1;
        TestIpcReply r = g.send(h, req, &svc);
        EXPECT_EQ(svc, 0u);
        // Every reply must carry this magic in its header.
        EXPECT_EQ(r.magic, 0x4F434653u);
        return r;
    };

    // All five friend ports must lead to the same handlers.
    for (const char* name : {"friend:u", "friend:v", "friend:m", "friend:s", "friend:a"}) {
        SCOPED_TRACE(name);
        KernelHandle root = g.open(name);
        ASSERT_NE(root, 0u);
        KernelHandle fs = g.object(root, 0);
        ASSERT_NE(fs, 0u);
        TestIpcReply r = send(fs, 10120);
        ASSERT_GE(r.data.size(), 1u);
        EXPECT_EQ(r.data[0], 1);
        KernelHandle notes = g.object(root, 1);
        ASSERT_NE(notes, 0u);
        EXPECT_EQ(send(notes, 2).result, 7801u);
    }

    KernelHandle hid = g.open("hid");
    EXPECT_EQ(send(hid, 101).data_u32(0), 31u);
    KernelHandle applet = g.object(hid, 0);
    ASSERT_NE(applet, 0u);
    // Two requests on the applet resource in one boot must copy the same shared memory handle.
    TestIpcReply a1 = send(applet, 0), a2 = send(applet, 0);
    ASSERT_EQ(a1.copies.size(), 1u);
    ASSERT_EQ(a2.copies.size(), 1u);
    EXPECT_EQ(a1.copies[0], a2.copies[0]);
    TestIpcReply sys = send(g.open("hid:sys"), 3);
    EXPECT_EQ(sys.data, zeros(16));

    KernelHandle set = g.open("set");
    TestIpcReply code = send(set, 2, u32b(1));
    ASSERT_GE(code.data.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(code.data.begin(), code.data.begin() + 8), code8("en-US"));
    memset((void*)buf, 0xCC, 512);
    // A 40-byte guest buffer takes 5 codes: the fifth, "it", lands at offset 32, and byte 40 keeps
    // its fill.
    EXPECT_EQ(send(set, 1, {}, {{buf, 40}}).data_u32(0), 5u);
    EXPECT_EQ(memcmp((void*)(buf + 32), code8("it").data(), 8), 0);
    EXPECT_EQ(((uint8_t*)buf)[40], 0xCC);

    KernelHandle set_sys = g.open("set:sys");
    memset((void*)buf, 0xCC, 512);
    send(set_sys, 3, {}, {{buf, 256}});
    EXPECT_STREQ((const char*)buf + 0x80, "8.1.0-1.0");
    // The firmware record written into guest memory stops at 256 bytes.
    EXPECT_EQ(((uint8_t*)buf)[256], 0xCC);

    KernelHandle ldn_root = g.open("ldn:u");
    KernelHandle ldn = g.object(ldn_root, 0);
    ASSERT_NE(ldn, 0u);
    // Command 400 initializes the object, so the state query right after it reads 1.
    send(ldn, 400);
    EXPECT_EQ(send(ldn, 0).data_u32(0), 1u);
    EXPECT_EQ(send(ldn, 202).result, LDN_RESULT_NO_WIRELESS);

    // Each parental control port's first sub-object must answer command 1032 with a 4-byte zero.
    for (const char* name : {"pctl", "pctl:s", "pctl:a", "pctl:r"}) {
        SCOPED_TRACE(name);
        KernelHandle pctl = g.object(g.open(name), 0);
        ASSERT_NE(pctl, 0u);
        TestIpcReply r = send(pctl, 1032);
        EXPECT_EQ(r.data.size(), 4u);
        EXPECT_EQ(r.data_u32(0), 0u);
    }

    TestIpcReply base = send(g.open("aoc:u"), 5);
    ASSERT_EQ(base.data.size(), 8u);
    uint64_t id;
    memcpy(&id, base.data.data(), 8);
    // The base is the title id plus 0x1000: 0x0100000000010000 becomes 0x0100000000011000.
    EXPECT_EQ(id, 0x0100000000011000ull);
}
