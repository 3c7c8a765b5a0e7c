// The parental control services ("pctl", "pctl:s", "pctl:a", "pctl:r"): no
// restrictions.
#pragma once

#include "cpu/registry.h"

void ipc_service_pctl(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void pctl_service(ServiceObject* self, IpcRequest* req, IpcReply* reply);
