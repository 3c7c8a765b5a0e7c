// The system settings services ("set", "set:sys"): the language of the
// player's settings, the console's language list and firmware 8.1.0.
#pragma once

#include <cstdint>

#include "cpu/registry.h"

constexpr int SET_LANGUAGE_COUNT = 18;
// The language codes in the console's order.
extern const char* const SET_LANGUAGE_CODES[SET_LANGUAGE_COUNT];

// The 256-byte firmware version record.
struct SetFirmwareVersion {
    uint8_t major, minor, micro, pad0, revision_major, revision_minor;
    uint8_t zero[98];
    char platform_version[24];  // at 0x68
    char display_version[128];  // at 0x80
};
static_assert(sizeof(SetFirmwareVersion) == 256, "firmware record is 256 bytes");
static_assert(__builtin_offsetof(SetFirmwareVersion, platform_version) == 0x68, "version text");
static_assert(__builtin_offsetof(SetFirmwareVersion, display_version) == 0x80, "display version");

void set_firmware_version(SetFirmwareVersion* out);

void ipc_service_set(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ipc_service_set_sys(ServiceObject* self, IpcRequest* req, IpcReply* reply);
