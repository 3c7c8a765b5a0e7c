/*
 * Serves the SDK's controller reads by building a fresh NpadState on every call and copying it
 * into guest memory. npad_state_build stamps each state from one sampling counter shared by all
 * ids and read forms. It then sends npad id 0 to build_player1, which merges keyboard, host pad 1,
 * touch, scripted input and the game hooks, and ids 1 to 3 to build_other_player. publish writes
 * the sampling number last. Bound style-set events live in g_npad under kernel_lock until
 * hid_reset forgets them.
 */
#include "services/input/npad_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "cpu/dispatch.h"
#include "cpu/guest_read.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "diag/watch.h"
#include "game/boot_state.h"
#include "game/hooks.h"
#include "kernel/kernel.h"
#include "menu/menu.h"
#include "menu/touch_controls.h"
#include "platform/env_settings.h"
#include "services/input/host_input.h"
#include "services/input/pad_script.h"
#include "services/input/scripted_input.h"
#include "services/input/touch_screen.h"

namespace {

constexpr int kStyleEventsMax = 16;
constexpr int kStatesMax = 16;
// Bits 12-15 of the button word; stick_bits puts each stick's directions at 16-19 and 20-23 in the
// same left, up, right, down order.
constexpr uint64_t kDpadBits = 0xF000;  // left, up, right, down
constexpr uint64_t kLeft = 1ull << 12, kUp = 1ull << 13, kRight = 1ull << 14, kDown = 1ull << 15;

// The *_logs counters cap how often each handler logs; all counters are atomics because several
// guest threads may read the pads at once.
struct NpadControl {
    std::atomic<uint64_t> sampling{0};
    std::atomic<int32_t> read_logs{0};
    std::atomic<uint64_t> last_logged{0};
    std::atomic<int32_t> states_logs{0};
    std::atomic<int32_t> style_logs{0};
    std::atomic<uint64_t> watched{0};
    // The style-set update events of this boot, by their writable handles
    // (which only this code holds): under kernel_lock, and emptied by the
    // reset hook, so no event of an ended boot is ever signalled.
    KernelHandle style_events[kStyleEventsMax];
    int style_event_count = 0;
};
NpadControl g_npad;

uint8_t guest_read_u8(uint64_t addr) {
    uint8_t v;
    guest_read(addr, &v, 1);
    return v;
}

// Clamps symmetrically, so sums of several sources never wrap and -32768 is never produced.
int32_t clamp_stick(int64_t v) { return v > 32767 ? 32767 : v < -32767 ? -32767 : (int32_t)v; }

// Deflections past 16000 become digital direction bits: lx = -20000 sets bit 16 and ly = 20000
// sets bit 17, while exactly 16000 sets nothing.
uint64_t stick_bits(int32_t lx, int32_t ly, int32_t rx, int32_t ry) {
    uint64_t b = 0;
    if (lx < -16000) b |= 1ull << 16;
    if (ly > 16000) b |= 1ull << 17;
    if (lx > 16000) b |= 1ull << 18;
    if (ly < -16000) b |= 1ull << 19;
    if (rx < -16000) b |= 1ull << 20;
    if (ry > 16000) b |= 1ull << 21;
    if (rx > 16000) b |= 1ull << 22;
    if (ry < -16000) b |= 1ull << 23;
    return b;
}

// Player is 1-based, so npad id n is checked as player n + 1.
bool player_has_pad(int player) { return g_host_input.pads[player - 1].load() != nullptr; }

// Leaves the zeroed, disconnected state unless the matching host pad exists or id 1 has input2
// enabled; a running pad script also keeps these players disconnected. While the menu captures
// input they read connected but neutral. Only id 1 adds the scripted second-player buttons and
// left stick.
void build_other_player(NpadState* st, uint32_t id) {
    int slot = (int)id - 1;
    if (!player_has_pad((int)id + 1) && !(id == 1 && input2_enabled())) return;
    if (pad_script_active()) return;
    st->attributes = 1;
    if (menu_captures_input()) return;
    const HostPadValues& v = g_host_input.players[slot];
    uint64_t b = v.buttons.load();
    int64_t lx = v.lx.load(), ly = v.ly.load();
    if (id == 1) {
        b |= g_scripted_input.p2_buttons.load();
        lx += g_scripted_input.p2_lx.load();
        ly += g_scripted_input.p2_ly.load();
    }
    st->lx = clamp_stick(lx);
    st->ly = clamp_stick(ly);
    st->rx = v.rx.load();
    st->ry = v.ry.load();
    st->buttons = b | stick_bits(st->lx, st->ly, st->rx, st->ry);
}

// Only the first address seen is kept, as id_addr - 8. The watch range is set once, when unset and
// QUINTREL_WATCH_PAD is given; its hex offsets count from id_addr - 0xA0, so the defaults cover
// id_addr + 8 to id_addr + 0x40.
void watch_controller(uint64_t id_addr) {
    NpadControl& n = g_npad;
    uint64_t expected = 0;
    n.watched.compare_exchange_strong(expected, id_addr - 8);
    const char* env = env_get("QUINTREL_WATCH_PAD");
    if (watch_range.start != 0 || !env) return;
    unsigned first = 0xA8, second = 0xE0;
    sscanf(env, "%x,%x", &first, &second);
    watch_range = {id_addr + first - 0xA0, id_addr + second - 0xA0};
    rt_log("[input] watching controller object %llx\n", (unsigned long long)(id_addr - 8));
}

// A running pad script supplies the whole state, its buttons with neutral sticks, and the poll
// hooks do not run.
void build_player1(GuestContext* ctx, NpadState* st, uint64_t id_addr, bool single) {
    ScriptedInput& sc = g_scripted_input;
    HostInputState& h = g_host_input;
    if (pad_script_active()) {
        st->buttons = pad_script_buttons();
        st->attributes = 1;
        return;
    }
    uint64_t frame = presented_frame_number();
    hook_npad_poll_1(ctx, frame);
    hook_npad_poll_2(ctx, frame);
    hook_npad_poll_3(ctx, frame);
    hook_npad_poll_4(ctx, frame);
    hook_npad_poll_5(ctx, frame);
    hook_npad_poll_6(ctx, frame);
    if (single) watch_controller(id_addr);

    // The touch controls count whenever the input is not captured, scripted
    // runs included: a scripted touch presses them like a finger.
    bool captured = menu_captures_input() || hook_input_blocked() || input_automation_gate();
    uint64_t scripted = sc.p1_buttons.load();
    uint64_t touch = 0;
    int32_t touch_x = 0, touch_y = 0;
    if (!captured) touchpad_read_state(input_pad_connected(), &touch, &touch_x, &touch_y);
    uint64_t b = captured ? scripted
                          : ((h.keyboard.buttons.load() | h.pad1.buttons.load() | touch) & hook_npad_button_mask()) |
                                scripted;

    InputOverrides& o = g_input_overrides;
    uint64_t over = o.buttons.load();
    // Only counts reads where an override in force overlaps the scripted buttons; the state is
    // unchanged.
    if (frame < o.buttons_until.load() && over != 0 && (over & scripted) != 0) o.poll_hits.fetch_add(1);

    int32_t lx, ly, rx, ry;
    if (captured) {
        lx = clamp_stick(sc.p1_lx.load());
        ly = clamp_stick(sc.p1_ly.load());
        rx = clamp_stick(sc.p1_rx.load());
        ry = clamp_stick(sc.p1_ry.load());
    } else {
        lx = clamp_stick((int64_t)h.keyboard.lx.load() + h.pad1.lx.load() + touch_x + sc.p1_lx.load());
        ly = clamp_stick((int64_t)h.keyboard.ly.load() + h.pad1.ly.load() + touch_y + sc.p1_ly.load());
        rx = clamp_stick((int64_t)h.keyboard.rx.load() + h.pad1.rx.load() + sc.p1_rx.load());
        ry = clamp_stick((int64_t)h.keyboard.ry.load() + h.pad1.ry.load() + sc.p1_ry.load());
        // Mirroring negates lx and swaps the d-pad left and right bits; the right stick and up and
        // down stay.
        bool mirrored = hook_mirror_input();
        if (mirrored) {
            lx = -lx;
            uint64_t swapped = ((b & kLeft) ? kRight : 0) | ((b & kRight) ? kLeft : 0);
            b = (b & ~(kLeft | kRight)) | swapped;
        }
        // With dpad_move on and the left stick within 8000 of centre (8000 squared is 64000000),
        // the d-pad drives the stick at full deflection, read before the mask, so mirroring is
        // applied to x here. A diagonal uses 23170 per axis, about 32767 over the square root of
        // two: up and right give lx = ly = 23170.
        if (g_settings.dpad_move && (int64_t)lx * lx + (int64_t)ly * ly < 64000000) {
            uint64_t d = (h.keyboard.buttons.load() | h.pad1.buttons.load() | scripted) & kDpadBits;
            int x = ((d & kRight) ? 1 : 0) - ((d & kLeft) ? 1 : 0);
            int y = ((d & kUp) ? 1 : 0) - ((d & kDown) ? 1 : 0);
            if (mirrored) x = -x;
            if (x != 0 || y != 0) {
                int32_t m = x != 0 && y != 0 ? 23170 : 32767;
                lx = x * m;
                ly = y * m;
            }
        }
    }
    // Added after mirroring and masking, so these bits are neither; hook_npad_filter may still
    // change buttons and sticks last.
    b |= touch_lr_pulse();
    b |= stick_bits(lx, ly, rx, ry);
    b = hook_npad_filter(b, &lx, &ly, &rx, &ry);
    st->buttons = b;
    if (b != g_npad.last_logged.exchange(b) && env_get("QUINTREL_INPUT"))
        rt_log("[input] id %#x buttons %#llx (sampling %lld, lr %llx)\n", 0u, (unsigned long long)b,
               (long long)g_npad.sampling.load(), (unsigned long long)ctx->x[30]);
    st->lx = lx;
    st->ly = ly;
    hook_npad_sampled(lx);
    st->rx = rx;
    st->ry = ry;
    st->attributes = 1;
}

// Writes a built state into the game's record: the content first, the
// sampling number last, so a reader that goes by the sampling number never
// takes half of an update for a new one.
void publish(uint64_t addr, const NpadState& st) {
    // The memcpy covers the 32 bytes after the sampling field; the release store then orders them
    // before the new number.
    auto* dst = reinterpret_cast<NpadState*>(static_cast<uintptr_t>(addr));
    memcpy(reinterpret_cast<uint8_t*>(dst) + 8, reinterpret_cast<const uint8_t*>(&st) + 8, sizeof st - 8);
    std::atomic_ref<int64_t>(dst->sampling).store(st.sampling, std::memory_order_release);
}

uint32_t read_id(uint64_t id_addr) { return guest_read_u32(id_addr); }

// A bad output or id range writes nothing and takes no sampling number.
void get_npad_state(GuestContext* ctx) {
    uint64_t out = ctx->x[0], id_addr = ctx->x[1];
    if (!plat_guest_range_contains(out, sizeof(NpadState)) || !plat_guest_range_contains(id_addr, 4)) return;
    NpadState st;
    npad_state_build(ctx, &st, read_id(id_addr), id_addr, true);
    publish(out, st);
}

// A count below 1 or a bad range returns 0 in x0; otherwise at most 16 entries are written and
// their number returned. One state is built per call, and entry k gets its sampling number minus
// k, floored at 0: for sampling 10 and count 3, entries 2, 1 and 0 get 8, 9 and 10.
void get_npad_states(GuestContext* ctx) {
    uint64_t out = ctx->x[0], id_addr = ctx->x[2];
    int32_t count = (int32_t)ctx->x[1];
    if (count < 1 || !plat_guest_range_contains(id_addr, 4)) {
        ctx->x[0] = 0;
        return;
    }
    int n = count < kStatesMax ? count : kStatesMax;
    if (!plat_guest_range_contains(out, sizeof(NpadState) * (uint64_t)n)) {
        ctx->x[0] = 0;
        return;
    }
    uint32_t id = read_id(id_addr);
    NpadState st;
    npad_state_build(ctx, &st, id, id_addr, false);
    // Oldest first: the newest entry (0) is the last one written.
    for (int k = n - 1; k >= 0; k--) {
        NpadState e = st;
        e.sampling = st.sampling - k > 0 ? st.sampling - k : 0;
        publish(out + sizeof(NpadState) * (uint64_t)k, e);
    }
    if (id == 0 && g_npad.states_logs.fetch_add(1) < 4)
        rt_log("[input] GetNpadStates id %#x count %d lr %llx\n", 0u, n, (unsigned long long)ctx->x[30]);
    ctx->x[0] = (uint64_t)n;
}

// Style 1 for id 0, for ids 1 to 3 only under build_other_player's pad test, and 0 for any other
// id.
void get_npad_style_set(GuestContext* ctx) {
    uint32_t id = guest_read_u32(ctx->x[0]);
    uint64_t style = 0;
    if (id == 0) style = 1;
    else if (id <= 3) style = player_has_pad((int)id + 1) || (id == 1 && input2_enabled()) ? 1 : 0;
    if (g_npad.style_logs.fetch_add(1) < 4) rt_log("[input] GetNpadStyleSet id %#x\n", id);
    ctx->x[0] = style;
}

// The event is signalled at once so the first wait finds it set. Only 16 writable handles are kept
// per boot; past that the handle is closed and the event is never signalled again. The readable
// handle goes to the guest's own SDK function, resolved by symbol, with the game's system event
// and clear mode.
void bind_style_set_update_event(GuestContext* ctx) {
    NpadControl& n = g_npad;
    uint64_t system_event = ctx->x[1], clear_mode = ctx->x[2];
    KernelHandle writable = 0, readable = 0;
    KernelEvent* event = kernel_event_create_hle(&writable, &readable);
    kernel_lock();
    kernel_event_signal(&event->head);
    bool kept = n.style_event_count < kStyleEventsMax;
    if (kept) n.style_events[n.style_event_count++] = writable;
    kernel_unlock();
    if (!kept) kernel_handle_close(writable);
    static const char* const kAttach =
        "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";
    uint64_t attach = guest_symbol_resolve(kAttach);
    ctx->x[0] = system_event;
    ctx->x[1] = readable;
    ctx->x[2] = 0;
    ctx->x[3] = clear_mode;
    guest_call(ctx, attach);
    rt_log("[input] style set update event bound\n");
}

void initialize_vibration_device(GuestContext*) {}

// The count is clamped to 0..2; the two handles differ only in their low bit and carry the id's
// low byte at bits 8-15. A bad output range returns 0.
void get_vibration_device_handles(GuestContext* ctx) {
    int32_t count = (int32_t)ctx->x[1];
    uint32_t id = guest_read_u32(ctx->x[2]);
    uint32_t handles[2] = {0x03000000u + ((id & 0xFF) << 8), 0x03000000u + ((id & 0xFF) << 8) + 1};
    int n = count < 0 ? 0 : count > 2 ? 2 : count;
    if (n > 0 && plat_guest_range_contains(ctx->x[0], 4ull * n))
        memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(ctx->x[0])), handles, 4ull * n);
    else n = 0;
    ctx->x[0] = (uint64_t)n;
}

void get_vibration_device_info(GuestContext* ctx) {
    uint32_t handle = guest_read_u32(ctx->x[1]);
    uint32_t info[2] = {1, handle & 1};
    if (plat_guest_range_contains(ctx->x[0], sizeof info))
        memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(ctx->x[0])), info, sizeof info);
}

// Counts player 1 plus each connected extra pad; a maximum of 0 means no cap, so pads for players
// 2 and 3 with max 2 give 2. x0 is always 0.
void show_controller_support(GuestContext* ctx) {
    uint64_t result = ctx->x[0], arg = ctx->x[1];
    uint8_t range[2] = {0, 0};
    if (arg) guest_read(arg, range, sizeof range);
    int min = range[0], max = range[1];
    int players = 1 + (player_has_pad(2) || input2_enabled() ? 1 : 0) + (player_has_pad(3) ? 1 : 0) +
                  (player_has_pad(4) ? 1 : 0);
    if (max >= 1 && players > max) players = max;
    if (result && plat_guest_range_contains(result, 8)) {
        int32_t info[2] = {players, 0};
        memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(result)), info, sizeof info);
    }
    rt_log("[hid] controller support (players %d..%d): %d player(s)%s\n", min, max, players,
           players < min ? " - fewer than the game asks for" : "");
    ctx->x[0] = 0;
}

}  // namespace

// The five styles share one layout, so one handler serves all of them.
HLE_BINDING("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj", get_npad_state);
HLE_BINDING("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj", get_npad_state);
HLE_BINDING("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj", get_npad_state);
HLE_BINDING("_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj", get_npad_state);
HLE_BINDING("_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj", get_npad_state);
HLE_BINDING("_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj", get_npad_states);
HLE_BINDING("_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyDualStateEiRKj", get_npad_states);
HLE_BINDING("_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyLeftStateEiRKj", get_npad_states);
HLE_BINDING("_ZN2nn3hid13GetNpadStatesEPNS0_17NpadHandheldStateEiRKj", get_npad_states);
HLE_BINDING("_ZN2nn3hid13GetNpadStatesEPNS0_17NpadJoyRightStateEiRKj", get_npad_states);
HLE_BINDING("_ZN2nn3hid15GetNpadStyleSetERKj", get_npad_style_set);
HLE_BINDING("_ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE",
            bind_style_set_update_event);
HLE_BINDING("_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE", initialize_vibration_device);
HLE_BINDING("_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
            "12NpadStyleTagEEE",
            get_vibration_device_handles);
HLE_BINDING("_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE",
            get_vibration_device_info);
HLE_BINDING("_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE",
            show_controller_support);

// Ids outside 0 to 3 and early returns read disconnected with zero buttons but still a fresh
// sampling number. Logs on reads 1, 601, 1201 and so on, at most six times.
void npad_state_build(GuestContext* ctx, NpadState* st, uint32_t id, uint64_t id_addr, bool single) {
    NpadControl& n = g_npad;
    memset(st, 0, sizeof *st);
    uint64_t s = n.sampling.fetch_add(1) + 1;
    st->sampling = (int64_t)s;
    if (s % 600 == 1 && n.read_logs.fetch_add(1) < 6)
        rt_log("[input] GetNpadState id %#x lr %llx\n", id, (unsigned long long)ctx->x[30]);
    if (id >= 1 && id <= 3) build_other_player(st, id);
    else if (id == 0) build_player1(ctx, st, id_addr, single);
}

// Handles are looked up under the lock; any that no longer names an event is skipped.
void npad_style_events_signal() {
    NpadControl& n = g_npad;
    kernel_lock();
    for (int i = 0; i < n.style_event_count; i++) {
        KernelObject* obj = kernel_handle_get(n.style_events[i]);
        if (obj && obj->kind == KOBJ_EVENT) kernel_event_signal(obj);
    }
    kernel_unlock();
}

uint64_t npad_watched_object() { return g_npad.watched.load(); }

// Controller slots k = 0 to 8 are 72 bytes apart and player pointers 16; a null player pointer
// logs 0 without reading through it.
void npad_dump_controllers(uint64_t mgr) {
    rt_log("[pad] mgr %llx 4e0=%u 4e4=%u 4e8=%u 548=%#x 54c..=%02x %02x %02x 56c=%02x\n", (unsigned long long)mgr,
           guest_read_u32(mgr + 0x4E0), guest_read_u32(mgr + 0x4E4), guest_read_u32(mgr + 0x4E8),
           guest_read_u32(mgr + 0x548), guest_read_u8(mgr + 0x54C), guest_read_u8(mgr + 0x54D),
           guest_read_u8(mgr + 0x54E), guest_read_u8(mgr + 0x56C));
    for (int k = 0; k <= 8; k++) {
        uint64_t c = mgr + 72ull * k;
        uint64_t player = guest_read_u64(mgr + 16ull * k);
        rt_log("[pad]  ctl%d id %#x style %#x btn %#x conn %d %d | player %llx [8]=%u\n", k,
               guest_read_u32(c + 0xA0), guest_read_u32(c + 0xA4), (int32_t)guest_read_u32(c + 0xAC),
               guest_read_u8(c + 0xDC), guest_read_u8(c + 0xDD), (unsigned long long)player,
               player ? guest_read_u32(player + 8) : 0u);
    }
}

// Handles are dropped without closing; watched returns to 0 so the next boot's first read sets it
// again.
void hid_reset() {
    NpadControl& n = g_npad;
    n.watched.store(0);
    kernel_lock();
    n.style_event_count = 0;  // the kernel reset that follows frees them
    kernel_unlock();
}
RESET_HOOK(hid_reset, 3);
