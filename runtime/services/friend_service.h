// The friends services ("friend:u", "friend:v", "friend:m", "friend:s",
// "friend:a"): the player has no friends and no notifications.
#pragma once

#include "cpu/registry.h"

void friend_service_creator(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void friend_service(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void friend_notification_service(ServiceObject* self, IpcRequest* req, IpcReply* reply);
