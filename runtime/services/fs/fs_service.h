// The file system service "fsp-srv" and its interfaces. The handlers follow
// the IPC core's handler contract (ipc.h).
#pragma once

#include <cstdint>

struct ServiceObject;
struct IpcRequest;
struct IpcReply;

// The service entry.
void ipc_service_fsp_srv(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// A new IFileSystem object on "<save folder>/<name>" (folders created as
// needed); null with the result for the game when the folder's path does not
// fit or the folder is a symbolic link.
ServiceObject* fs_mount_host_dir(const char* name, uint32_t* result);

// IFileSystem, IFile and IDirectory. Objects opened by the game release their
// descriptor or folder stream when the game closes them.
void fs_file_system(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void fs_file(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void fs_directory(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// IStorage's Read (command 0: the image offset at 0, the size at 8, the
// output buffer): the guest bytes to fill, the size cut to the buffer, and the
// offset. False with the reply's result set when there is no output buffer;
// *size is 0 when there is nothing to read or the bytes are not all in guest
// memory.
bool fs_storage_read_target(const IpcRequest* req, IpcReply* reply, uint8_t** destination, uint64_t* size,
                            uint64_t* offset);

// The game's RomFS: prepares the storage on the first call of a boot and
// returns a new IStorage(romfs) object.
ServiceObject* fs_romfs_open();
void fs_romfs_storage(ServiceObject* self, IpcRequest* req, IpcReply* reply);
