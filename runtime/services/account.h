// The account service "acc:u0": the one user the game ever sees, with a
// fixed id and a nickname from the environment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/ipc.h"

// The user id, the same in every boot: "Quintrel" then 01 00 00 00 00 00 00 01.
extern const uint8_t ACC_USER_ID[16];

// The profile base answered by the profile calls: user id, last edit time
// (u64 ACC_LAST_EDIT_TIME) and the nickname (NUL-terminated, zero-padded).
constexpr size_t ACC_PROFILE_BASE_SIZE = 56;
constexpr size_t ACC_NICKNAME_SIZE = 32;
constexpr uint64_t ACC_LAST_EDIT_TIME = 1600000000;

// The nickname: $RAVOVE_USER_NAME, or "Player" when it is not set, cut to at
// most ACC_NICKNAME_SIZE - 1 bytes without splitting a UTF-8 character.
// Writes it NUL-terminated and zero-padded into all ACC_NICKNAME_SIZE bytes.
void acc_nickname(char out[ACC_NICKNAME_SIZE]);
void acc_profile_base(uint8_t out[ACC_PROFILE_BASE_SIZE]);

// The handlers: the root object and its sub-interfaces.
void ipc_service_acc_u0(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void acc_profile(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void acc_manager_for_application(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void acc_async_context(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// IManagerForApplication's answer with online use available or not (the
// handler asks the network configuration).
void acc_manager_answer(bool online, IpcRequest* req, IpcReply* reply);
