/*
 * Serves "acc:u0" with a single fixed user, ACC_USER_ID. The root handler answers the count,
 * existence and list commands and hands out IProfile and IManagerForApplication objects. The
 * manager's answers depend on whether online use is available, and it hands out IAsyncContext
 * objects that report done at once. Root and manager answer unknown commands by logging them and
 * replying with 16 zero bytes.
 */
#include "services/account.h"

#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "diag/log.h"
#include "net/netcfg.h"
#include "platform/env_settings.h"

const uint8_t ACC_USER_ID[16] = {'Q', 'u', 'i', 'n', 't', 'r', 'e', 'l', 1, 0, 0, 0, 0, 0, 0, 1};

namespace {

bool online_available() { return net_online_available(); }

uint64_t account_id() {
    uint64_t id = 0;
    // A failed lookup still yields 0, never a partly written id.
    if (!net_account_id(&id)) id = 0;
    return id;
}

// Zero-fills the n-th output buffer (nothing for a missing or empty one) and
// returns it.
IpcBuffer zero_out_buffer(const IpcRequest* req, int n) {
    IpcBuffer out;
    // A missing or empty buffer is left alone, and the returned size lets callers check room.
    if (ipc_out_buffer(req, n, &out) && out.size) memset((void*)out.address, 0, out.size);
    return out;
}

void new_async_context(IpcReply* reply) {
    ipc_reply_push_object(reply, ipc_service_new("IAsyncContext", acc_async_context, nullptr));
}

}  // namespace

void acc_nickname(char out[ACC_NICKNAME_SIZE]) {
    memset(out, 0, ACC_NICKNAME_SIZE);
    const char* name = env_get("RAVOVE_USER_NAME");
    if (!name) name = "Player";
    // strnlen stops at ACC_NICKNAME_SIZE, so a long name is never scanned to its end.
    size_t n = strnlen(name, ACC_NICKNAME_SIZE);
    if (n > ACC_NICKNAME_SIZE - 1) {
        // Cut before the character that holds the first byte left out, so
        // that no UTF-8 character is split.
        n = ACC_NICKNAME_SIZE - 1;
        while (n > 0 && ((uint8_t)name[n] & 0xC0) == 0x80) n--;
    }
    // out was zeroed first, so the nickname stays NUL-terminated and padded.
    memcpy(out, name, n);
}

void acc_profile_base(uint8_t out[ACC_PROFILE_BASE_SIZE]) {
    memset(out, 0, ACC_PROFILE_BASE_SIZE);
    // Layout: bytes 0–15 are the id, 16–23 are the edit time in host byte order and 24–55 are the
    // nickname, 56 bytes in all.
    memcpy(out, ACC_USER_ID, 16);
    uint64_t edited = ACC_LAST_EDIT_TIME;
    memcpy(out + 16, &edited, 8);
    acc_nickname((char*)out + 24);
}

void ipc_service_acc_u0(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:  // user count
        ipc_reply_u32(reply, 0, 1);
        break;
    case 1: {  // GetUserExistence
        uint8_t id[16];
        ipc_request_read(req, 0, id, 16);
        // On a mismatch, the log shows bytes 8–15 and then bytes 0–7, each read as a host-order
        // u64.
        bool ours = memcmp(id, ACC_USER_ID, 16) == 0;
        if (!ours) {
            uint64_t lo, hi;
            memcpy(&lo, id, 8);
            memcpy(&hi, id + 8, 8);
            rt_log("[acc] GetUserExistence: %016llx%016llx is not the user\n", (unsigned long long)hi,
                   (unsigned long long)lo);
        }
        ipc_reply_u8(reply, 0, ours ? 1 : 0);
        break;
    }
    case 2:  // the user lists
    case 3:
    case 131:
    case 141: {
        IpcBuffer out = zero_out_buffer(req, 0);
        // The list holds one entry only if there is room for a whole id; a smaller buffer stays
        // all zeros.
        if (out.size >= 16) memcpy((void*)out.address, ACC_USER_ID, 16);
        break;
    }
    case 4:  // the last opened and the selected user
    case 51:
        ipc_reply_put(reply, 0, ACC_USER_ID, 16);
        break;
    case 5:
        ipc_reply_push_object(reply, ipc_service_new("IProfile", acc_profile, nullptr));
        break;
    case 50:
    case 150:
        ipc_reply_u8(reply, 0, 0);
        break;
    case 100:
    case 140:
        break;
    case 101:
    case 130:
        ipc_reply_push_object(reply,
                              ipc_service_new("IManagerForApplication", acc_manager_for_application, nullptr));
        break;
    default:
        rt_log("[acc] acc:u0 cmd %u (ok)\n", req->command);
        ipc_reply_zeros(reply, 16);
        break;
    }
}

void acc_profile(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    uint8_t base[ACC_PROFILE_BASE_SIZE];
    switch (req->command) {
    case 0:  // Get: the base, and the user data buffer zero-filled
        // Only the zero-fill matters here; the returned buffer is not used.
        zero_out_buffer(req, 0);
        acc_profile_base(base);
        ipc_reply_put(reply, 0, base, sizeof base);
        break;
    case 1:  // GetBase
        acc_profile_base(base);
        ipc_reply_put(reply, 0, base, sizeof base);
        break;
    case 10:
    case 11:
        ipc_reply_u32(reply, 0, 0);
        break;
    default:
        rt_log("[acc] IProfile cmd %u (ok)\n", req->command);
        break;
    }
}

void acc_manager_answer(bool online, IpcRequest* req, IpcReply* reply) {
    uint32_t cmd = req->command;
    // Command 0 replies with nothing and is not logged.
    if (cmd == 0) return;
    if (cmd == 1) {
        ipc_reply_u64(reply, 0, account_id());
        return;
    }
    // When offline, these commands fall through to the log-and-zeros answer below.
    if (online) {
        switch (cmd) {
        case 2:
        case 141:
        case 150:
            new_async_context(reply);
            return;
        case 3:
        case 142:
            zero_out_buffer(req, 0);
            ipc_reply_u32(reply, 0, 0);
            return;
        case 130:
            zero_out_buffer(req, 0);
            zero_out_buffer(req, 1);
            ipc_reply_u64(reply, 0, 0x1234567890ABCDEFull);
            return;
        default:
            break;
        }
    }
    rt_log("[acc] IManagerForApplication cmd %u (ok)\n", cmd);
    ipc_reply_zeros(reply, 16);
}

void acc_manager_for_application(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    // Availability is read on each request, so a change is seen by objects already handed out.
    acc_manager_answer(online_available(), req, reply);
}

void acc_async_context(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:  // GetSystemEvent: a new event, already signalled (the task is done)
        // The event is created already signalled, so a waiter returns at once.
        ipc_reply_new_event(reply, true);
        break;
    case 2:  // HasDone
        ipc_reply_u8(reply, 0, 1);
        break;
    default:
        break;
    }
}

// Binds the service name "acc:u0" to the root handler.
SVC_BINDING("acc:u0", ipc_service_acc_u0);
