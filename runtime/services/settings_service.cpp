/*
 * Answers the system settings services from fixed tables. ipc_service_set gives the player's
 * language from settings_language_code and lists codes from SET_LANGUAGE_CODES, each as 8
 * NUL-padded bytes. ipc_service_set_sys copies the record built by set_firmware_version into the
 * game's buffer. Unknown commands are logged and answered with 16 zero bytes.
 */
#include "services/settings_service.h"

#include <cstring>

#include "ipc/ipc.h"
#include "diag/log.h"
#include "config/settings.h"

const char* const SET_LANGUAGE_CODES[SET_LANGUAGE_COUNT] = {
    "ja", "en-US", "fr", "de", "it", "es", "zh-CN", "ko", "nl", "pt", "ru", "zh-TW", "en-GB", "fr-CA", "es-419",
    "zh-Hans", "zh-Hant", "pt-BR",
};

namespace {

// Commands 1 and 3 offer only the first 15 codes, "ja" through "es-419"; commands 5 and 6 use all
// SET_LANGUAGE_COUNT (18).
constexpr int SET_AVAILABLE_LANGUAGES = 15;

// A language code as the game reads it: 8 bytes, NUL-padded (never more).
void language_code_bytes(const char* code, uint8_t out[8]) {
    memset(out, 0, 8);
    // strnlen caps the copy at 8, so "es-419" gets two NUL pads, and a code of 8 or more
    // characters would carry none.
    memcpy(out, code, strnlen(code, 8));
}

// Writes the first count codes into the output buffer, as many as fit whole;
// answers the number written.
void reply_language_codes(const IpcRequest* req, IpcReply* reply, int count) {
    IpcBuffer out;
    uint32_t written = 0;
    if (ipc_out_buffer(req, 0, &out)) {
        // Only whole 8-byte slots count: a 20-byte buffer fits 2, so count drops to 2 and the
        // reply is 2; with no output buffer the reply is 0.
        uint64_t fit = out.size / 8;
        if (fit < (uint64_t)count) count = (int)fit;
        for (int i = 0; i < count; i++) language_code_bytes(SET_LANGUAGE_CODES[i], (uint8_t*)out.address + 8 * i);
        written = (uint32_t)count;
    }
    ipc_reply_u32(reply, 0, written);
}

}  // namespace

void set_firmware_version(SetFirmwareVersion* out) {
    // The memset leaves micro and every unset byte zero and ends both version texts, which are
    // copied without their NUL.
    memset(out, 0, sizeof *out);
    out->major = 8;
    out->minor = 1;
    out->revision_major = 8;
    out->revision_minor = 1;
    memcpy(out->platform_version, "8.1.0", 5);
    memcpy(out->display_version, "8.1.0-1.0", 9);
}

void ipc_service_set(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    uint8_t code[8];
    switch (req->command) {
    case 0:
        language_code_bytes(settings_language_code(), code);
        ipc_reply_put(reply, 0, code, 8);
        break;
    case 1:
        reply_language_codes(req, reply, SET_AVAILABLE_LANGUAGES);
        break;
    case 2: {
        uint32_t index = ipc_request_u32(req, 0);
        if (index < SET_LANGUAGE_COUNT) {
            language_code_bytes(SET_LANGUAGE_CODES[index], code);
            ipc_reply_put(reply, 0, code, 8);
        } else {
            // An index of SET_LANGUAGE_COUNT or more gets 8 zero bytes in place of a code.
            ipc_reply_u64(reply, 0, 0);
        }
        break;
    }
    case 3:
        ipc_reply_u32(reply, 0, SET_AVAILABLE_LANGUAGES);
        break;
    case 4:
        ipc_reply_u32(reply, 0, 1);
        break;
    case 5:
        reply_language_codes(req, reply, SET_LANGUAGE_COUNT);
        break;
    case 6:
        ipc_reply_u32(reply, 0, SET_LANGUAGE_COUNT);
        break;
    case 8:
        ipc_reply_u8(reply, 0, 0);
        break;
    default:
        rt_log("[set] cmd %u (ok)\n", req->command);
        ipc_reply_zeros(reply, 16);
    }
}

void ipc_service_set_sys(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 3:
    case 4: {
        IpcBuffer out;
        if (ipc_out_buffer(req, 0, &out)) {
            SetFirmwareVersion record;
            set_firmware_version(&record);
            // A buffer smaller than the record gets what fits, never more.
            uint64_t n = out.size < sizeof record ? out.size : sizeof record;
            if (n) memcpy((void*)out.address, &record, n);
        }
        break;
    }
    case 23:
        ipc_reply_u32(reply, 0, 1);
        break;
    default:
        rt_log("[set:sys] cmd %u (ok)\n", req->command);
        ipc_reply_zeros(reply, 16);
    }
}

SVC_BINDING("set", ipc_service_set);
SVC_BINDING("set:sys", ipc_service_set_sys);
