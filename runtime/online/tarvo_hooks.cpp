// The course server's hooks on the game's profile functions, the Mii provider
// and the player the TLS service's stream rewriting asks about, installed once
// per process before main. The hooks act only while the course server is on.
#include <cstdint>

#include "cpu/dispatch.h"
#include "online/tarvo_account.h"
#include "online/tarvo_config.h"
#include "online/tarvo_mii.h"
#include "online/tarvo_profile.h"
#include "services/mii_service.h"
#include "services/ssl/ssl_service.h"

namespace {

// The supported release's profile functions in its main module.
constexpr uint64_t kGetUsers = 0x70014D2F00ull;         // fetches player profiles for the maker page
constexpr uint64_t kRegisterUser = 0x70014CE500ull;
constexpr uint64_t kSyncUserProfile = 0x70014CEF40ull;
// Where the profile upload record keeps its Mii, from the object in x0.
constexpr uint64_t kRegisterMii = 0x73878;
constexpr uint64_t kSyncMii = 0x73910;

void tarvo_hook_get_users(GuestContext* ctx) {
    uint64_t list = ctx->x[0];
    guest_call_orig(ctx, kGetUsers);
    if (tarvo_is_on()) tarvo_play_history(ctx, list, ctx->x[0]);
}

void upload_fix(GuestContext* ctx, uint64_t offset, const char* label) {
    uint64_t object = ctx->x[0];
    if (object && object <= UINT64_MAX - offset && tarvo_is_on()) tarvo_profile_upload_fix(object + offset, label);
}

void tarvo_hook_register_user(GuestContext* ctx) {
    upload_fix(ctx, kRegisterMii, "registration");
    guest_call_orig(ctx, kRegisterUser);
}

void tarvo_hook_sync_profile(GuestContext* ctx) {
    upload_fix(ctx, kSyncMii, "profile sync");
    guest_call_orig(ctx, kSyncUserProfile);
}

// What the TLS service's stream rewriting asks of the player.
constexpr SslPlayerSource kSslPlayer = {tarvo_maker_code_digits, tarvo_fix_blank_mii};

struct TarvoRegisterHooks {
    TarvoRegisterHooks() {
        mii_set_provider(tarvo_fetch_player_mii);
        ssl_player_source_register(&kSslPlayer);
        override_register(kGetUsers, tarvo_hook_get_users, "mod: GetUsers (maker page): TARVO's Play History");
        override_register(kRegisterUser, tarvo_hook_register_user,
                          "mod: RegisterUser: the player's Mii from TARVO when the game's is blank");
        override_register(kSyncUserProfile, tarvo_hook_sync_profile,
                          "mod: SyncUserProfile: the player's Mii from TARVO when the game's is blank");
    }
};
TarvoRegisterHooks tarvo_register_hooks;

}  // namespace
