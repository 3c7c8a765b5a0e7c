// The Mii database service ("mii:e", "mii:u") and the player's Mii: the one
// Mii of the database comes from mii.charinfo in the data folder, else from
// the provider the online services install, else it is the default Mii built
// from the player's name. A background thread puts the current Mii where the
// game kept copies of the default one.
#pragma once

#include <cstddef>
#include <cstdint>

// The console's Mii record.
constexpr size_t MII_CHARINFO_SIZE = 88;
struct MiiCharInfo {
    uint8_t bytes[MII_CHARINFO_SIZE];  // create id 0-15, nickname 16-35 (UTF-16), 0 at 36-37, appearance 38-87
};
static_assert(sizeof(MiiCharInfo) == 88, "CharInfo is 88 bytes");

// Writes the player's Mii; returns true when it did.
typedef bool (*MiiProvider)(MiiCharInfo* out);

// The default Mii for a UTF-8 name ("Player" when null or empty): at most 10
// UTF-16 units of it, characters above U+FFFF as "?".
void mii_build_default(MiiCharInfo* out, const char* name);
// Whether 88 bytes are a valid CharInfo by the checks the database makes.
bool mii_charinfo_valid(const uint8_t* bytes, size_t size);
// Installs the provider (null removes it).
void mii_set_provider(MiiProvider provider);
// The database's Mii now; returns its FNV-1a 64 hash.
uint64_t mii_current(MiiCharInfo* out);

// Starts the heal thread, at most once per process and not when
// $RAVOVE_MII_NO_HEAL is set. It runs until the process ends.
void mii_heal_start();
// One pass of the heal thread: where a writable region holds a copy of the
// default Mii (create id and appearance; any nickname), the current Mii is
// written over it. Nothing while a reboot is under way. Returns the count.
int mii_heal_pass(const MiiCharInfo* default_mii, const MiiCharInfo* current);

// Root objects of "mii:e" and "mii:u", and "mii:IDatabaseService".
void ipc_service_mii_e(struct ServiceObject* self, struct IpcRequest* req, struct IpcReply* reply);
void ipc_service_mii_u(struct ServiceObject* self, struct IpcRequest* req, struct IpcReply* reply);
void mii_database_service(struct ServiceObject* self, struct IpcRequest* req, struct IpcReply* reply);
