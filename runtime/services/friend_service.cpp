/*
 * Answers the friends services with empty results: no friends, no presence and no notifications.
 * The creator hands out a friend-service object or a notification-service object. The friend
 * service replies with a new event, a one-byte flag for two commands and sixteen zero bytes for
 * every other command. The notification service reports that no notification is waiting.
 */
#include "services/friend_service.h"

#include <cstdlib>

#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "diag/log.h"
#include "platform/env_settings.h"

namespace {

constexpr uint32_t FRIEND_RESULT_NO_NOTIFICATION = 7801;

// The variable is looked up on the first call only, so setting it later has no effect on logging.
bool friend_log_on() {
    static const bool on = env_get("QUINTREL_LOG_FRIEND") != nullptr;
    return on;
}

}  // namespace

void friend_service_creator(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:
        ipc_reply_push_object(reply, ipc_service_new("friend:IFriendService", friend_service, nullptr));
        break;
    case 1:
        ipc_reply_push_object(reply,
                              ipc_service_new("friend:INotificationService", friend_notification_service, nullptr));
        break;
    case 2:
        // The daemon-suspend session reuses the notification handler, so it answers every command
        // exactly as a notification service would.
        ipc_reply_push_object(
            reply, ipc_service_new("friend:IDaemonSuspendSessionService", friend_notification_service, nullptr));
        break;
    default:
        rt_log("[friend] IServiceCreator cmd %u (ok)\n", req->command);
    }
}

void friend_service(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:
        ipc_reply_new_event(reply, false);
        break;
    case 10120:
    case 10420:
        // These two commands get 1 in the reply's first byte.
        ipc_reply_u8(reply, 0, 1);
        break;
    default:
        if (friend_log_on()) rt_log("[friend] IFriendService cmd %u (ok)\n", req->command);
        // Unlike the other two handlers, unknown commands here are logged only when the variable
        // is set; the sixteen zero bytes give any query some output to read.
        ipc_reply_zeros(reply, 16);
    }
}

void friend_notification_service(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:
        ipc_reply_new_event(reply, false);
        break;
    case 1:
        // Command 1 succeeds with an empty reply.
        break;
    case 2:
        // Command 2 always fails with this result, so a caller asking for the next notification
        // never receives one.
        reply->result = FRIEND_RESULT_NO_NOTIFICATION;
        break;
    default:
        rt_log("[friend] INotificationService cmd %u (ok)\n", req->command);
    }
}

SVC_BINDING("friend:u", friend_service_creator);
SVC_BINDING("friend:v", friend_service_creator);
SVC_BINDING("friend:m", friend_service_creator);
SVC_BINDING("friend:s", friend_service_creator);
SVC_BINDING("friend:a", friend_service_creator);
