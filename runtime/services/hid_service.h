// The controller service's IPC side ("hid", "hid:sys"): fixed answers and a
// shared-memory block nobody writes (the controller state reaches the game
// through the SDK's controller functions instead).
#pragma once

#include "cpu/registry.h"

void ipc_service_hid(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void hid_applet_resource(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ipc_service_hid_sys(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// Reset hook: the next boot's first ask makes a new shared-memory block.
void hid_svc_reset();
