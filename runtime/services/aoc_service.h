// The add-on content service ("aoc:u"): the game has no add-on content.
#pragma once

#include "cpu/registry.h"

void ipc_service_aoc_u(ServiceObject* self, IpcRequest* req, IpcReply* reply);
