// The applet services "appletOE": the game runs as the foreground application
// under the applet manager. Its proxy and sub-interfaces, the applet message
// queue with the one message queued at start, the launch parameter handed out
// once per boot, storages, and library applets that end at once (the error
// applet's report becomes an on-screen notice).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/ipc.h"

struct KernelEvent;

// Results.
constexpr uint32_t AM_RESULT_NO_MESSAGE = 0x680;  // the message queue is empty
constexpr uint32_t AM_RESULT_NO_DATA = 0x480;     // no launch parameter or applet output

// The message queued at the first request of a boot (focus state changed).
constexpr uint32_t AM_MESSAGE_FOCUS = 15;
constexpr int AM_QUEUE_MAX = 16;

// A storage; an IStorage object and the accessors opened from it share one.
constexpr uint64_t AM_STORAGE_MAX = 0xFFFFFF;  // larger (and 0) sizes give an empty storage
struct AmStorage {
    uint8_t* data;  // zero-filled host buffer, null when size is 0
    uint64_t size;
};

// The launch parameter's storage.
constexpr uint64_t AM_LAUNCH_PARAM_SIZE = 136;
constexpr uint64_t AM_LAUNCH_PARAM_MAGIC = 0x1C79497CAull;  // the magic, then the u32 1

// The error applet's id; its argument as the game pushes it in.
constexpr uint32_t AM_APPLET_ERROR = 14;
// Texts: the runtime's own (with room for the online hint), and the hook's buffer.
constexpr size_t AM_ERROR_TEXT_MAX = 600;
constexpr size_t AM_ERROR_NOTICE_MAX = 900;
constexpr size_t AM_ERROR_HOOK_TEXT_SIZE = 400;

// A new storage of the size (kept for 1 to AM_STORAGE_MAX bytes, else 0).
// Storages are never freed.
AmStorage* am_storage_new(uint64_t size);
// Copies from src into the storage at offset; from the storage at offset into
// dst. Each copies at most size bytes and never past the storage's end (an
// offset at or past the end copies nothing). Returns the bytes copied.
uint64_t am_storage_write(AmStorage* storage, uint64_t offset, const void* src, uint64_t size);
uint64_t am_storage_read(const AmStorage* storage, uint64_t offset, void* dst, uint64_t size);

// The text shown for an error-applet argument of size bytes (cut to
// out_size - 1 bytes, NUL-terminated; nothing for out_size 0).
void am_error_text(const uint8_t* arg, uint64_t size, char* out, size_t out_size);
// Logs the error's text and shows it as a notice: the integration hook's text
// for 15 s when it gives one, else (from a short-lived thread) the text with a
// hint about online errors for 12 s.
void am_error_applet_show(const uint8_t* arg, uint64_t size);

// The handlers.
void ipc_service_appletoe(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_application_proxy(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_common_state_getter(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_self_controller(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_window_controller(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_library_applet_creator(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_application_functions(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_library_applet_accessor(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_storage(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_storage_accessor(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void am_generic(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// This boot's message event (null before the first "appletOE" request) and
// the number of queued messages.
KernelEvent* am_message_event();
int am_message_count();

// Reset hook: forgets the message event and its handles, empties the queue
// and clears the launch-parameter flag.
void am_reset();
