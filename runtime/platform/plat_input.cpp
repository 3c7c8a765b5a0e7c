// SDL2 behind the input layer's event and gamepad calls (plat_input.h).
//
// What SDL2 lacks is filled in here: key events carry no keyboard id (a
// pushed one travels in the event's two padding bytes), a gamepad's "added"
// event names a device index (turned into its instance id), wheel amounts
// come from the precise fields with a flipped direction undone, and times are
// milliseconds (made nanoseconds).
#include "platform/plat_input.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <cstring>

namespace {

constexpr uint32_t kWindowIdsScanned = 64;  // SDL2 numbers its windows from 1 and has no list

// Widens to 64 bits before multiplying, because SDL2's millisecond stamps are 32-bit and the
// product overflows 32 bits quickly: 5000 ms becomes 5,000,000,000 ns, already above 2^32.
uint64_t ms_to_ns(uint32_t ms) { return (uint64_t)ms * 1000000ull; }

// Rebuilds the keyboard id that plat_event_push split into padding2 (low byte) and padding3 (high
// byte): 0x0102 travels as 0x02 and 0x01 and comes back as 0x0102. Only 16 bits fit. Zero means no
// id was pushed, as with SDL's own key events, so PLAT_KEYBOARD_ID is used; a pushed id of 0
// therefore also reads back as PLAT_KEYBOARD_ID.
void from_key(const SDL_KeyboardEvent& k, PlatEvent* out) {
    out->type = k.type == SDL_KEYDOWN ? PLAT_EVENT_KEY_DOWN : PLAT_EVENT_KEY_UP;
    out->window_id = k.windowID;
    uint32_t id = (uint32_t)k.padding2 | ((uint32_t)k.padding3 << 8);
    out->key.which = id ? id : PLAT_KEYBOARD_ID;
    out->key.scancode = (uint32_t)k.keysym.scancode;
    out->key.key = k.keysym.sym;
    out->key.mod = k.keysym.mod;
    out->key.down = k.state == SDL_PRESSED;
    out->key.repeat = k.repeat != 0;
}

// The whole PlatEvent is zeroed first. That leaves window_id at 0 for events without a window, and
// leaves union bytes that a case does not write at zero rather than stale.
void convert(const SDL_Event& e, PlatEvent* out) {
    memset(out, 0, sizeof *out);
    out->timestamp_ns = ms_to_ns(e.common.timestamp);
    switch (e.type) {
    case SDL_QUIT: out->type = PLAT_EVENT_QUIT; break;
    case SDL_WINDOWEVENT:
        out->type = PLAT_EVENT_WINDOW;
        out->window_id = e.window.windowID;
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: from_key(e.key, out); break;
    // snprintf always NUL-terminates, cutting the copied text to fit the 32-byte text field.
    case SDL_TEXTEDITING:
        out->type = PLAT_EVENT_TEXT_EDITING;
        out->window_id = e.edit.windowID;
        snprintf(out->text.text, sizeof out->text.text, "%s", e.edit.text);
        break;
    case SDL_TEXTINPUT:
        out->type = PLAT_EVENT_TEXT_INPUT;
        out->window_id = e.text.windowID;
        snprintf(out->text.text, sizeof out->text.text, "%s", e.text.text);
        break;
    case SDL_MOUSEMOTION:
        out->type = PLAT_EVENT_MOUSE_MOTION;
        out->window_id = e.motion.windowID;
        // SDL2 reports mouse positions and motion as integers, so these floats never carry a
        // fraction here.
        out->motion = {e.motion.which, e.motion.state, (float)e.motion.x, (float)e.motion.y,
                       (float)e.motion.xrel, (float)e.motion.yrel};
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        out->type = e.type == SDL_MOUSEBUTTONDOWN ? PLAT_EVENT_MOUSE_BUTTON_DOWN : PLAT_EVENT_MOUSE_BUTTON_UP;
        out->window_id = e.button.windowID;
        out->button = {e.button.which, e.button.button, e.button.state == SDL_PRESSED, e.button.clicks,
                       (float)e.button.x, (float)e.button.y};
        break;
    case SDL_MOUSEWHEEL: {
        out->type = PLAT_EVENT_MOUSE_WHEEL;
        out->window_id = e.wheel.windowID;
        // A flipped device reports reversed amounts, so they are negated back. A flipped preciseY
        // of 1.5 becomes y = -1.5. The precise fields are used so fractional scrolling is kept.
        float sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
        out->wheel = {e.wheel.which, e.wheel.preciseX * sign, e.wheel.preciseY * sign};
        break;
    }
    case SDL_JOYAXISMOTION:
        out->type = PLAT_EVENT_JOYSTICK_AXIS;
        out->jaxis = {(uint32_t)e.jaxis.which, e.jaxis.axis, e.jaxis.value};
        break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
        out->type = e.type == SDL_JOYBUTTONDOWN ? PLAT_EVENT_JOYSTICK_BUTTON_DOWN : PLAT_EVENT_JOYSTICK_BUTTON_UP;
        out->jbutton = {(uint32_t)e.jbutton.which, e.jbutton.button, e.jbutton.state == SDL_PRESSED};
        break;
    // SDL's joystick-added event names a device index, not an instance id. It is converted here so
    // the added event and all later events for the device carry the same id. An index that is no
    // longer valid comes back from SDL as -1, which reads as 0xFFFFFFFF.
    case SDL_JOYDEVICEADDED:
        out->type = PLAT_EVENT_JOYSTICK_ADDED;
        out->device.which = (uint32_t)SDL_JoystickGetDeviceInstanceID(e.jdevice.which);
        break;
    // Gamepad axis and button events reuse the joystick jaxis and jbutton layouts; only the type
    // tells them apart.
    case SDL_CONTROLLERAXISMOTION:
        out->type = PLAT_EVENT_GAMEPAD_AXIS;
        out->jaxis = {(uint32_t)e.caxis.which, e.caxis.axis, e.caxis.value};
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        out->type = e.type == SDL_CONTROLLERBUTTONDOWN ? PLAT_EVENT_GAMEPAD_BUTTON_DOWN : PLAT_EVENT_GAMEPAD_BUTTON_UP;
        out->jbutton = {(uint32_t)e.cbutton.which, e.cbutton.button, e.cbutton.state == SDL_PRESSED};
        break;
    case SDL_CONTROLLERDEVICEADDED:
        out->type = PLAT_EVENT_GAMEPAD_ADDED;
        out->device.which = (uint32_t)SDL_JoystickGetDeviceInstanceID(e.cdevice.which);
        break;
    // Removal events already carry the instance id, so no lookup is needed, and none would work
    // for a device that is gone.
    case SDL_CONTROLLERDEVICEREMOVED:
        out->type = PLAT_EVENT_GAMEPAD_REMOVED;
        out->device.which = (uint32_t)e.cdevice.which;
        break;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
        out->type = e.type == SDL_FINGERDOWN ? PLAT_EVENT_FINGER_DOWN
                    : e.type == SDL_FINGERUP ? PLAT_EVENT_FINGER_UP
                                             : PLAT_EVENT_FINGER_MOTION;
        out->window_id = e.tfinger.windowID;
        out->tfinger = {(uint64_t)e.tfinger.touchId, (uint64_t)e.tfinger.fingerId, e.tfinger.x, e.tfinger.y,
                        e.tfinger.dx, e.tfinger.dy, e.tfinger.pressure};
        break;
    default: out->type = PLAT_EVENT_OTHER; break;
    }
}

// A nonzero id is looked up directly. Zero means the first window: ids 1 to kWindowIdsScanned are
// probed in order and the lowest live one is returned.
SDL_Window* window_by_id(uint32_t id) {
    if (id) return SDL_GetWindowFromID(id);
    for (uint32_t i = 1; i <= kWindowIdsScanned; i++)
        if (SDL_Window* w = SDL_GetWindowFromID(i)) return w;
    return nullptr;
}

// Device indices shift as pads come and go, so the index is searched for on every call rather than
// stored. The result is -1 when no connected device has this instance id.
int device_index_of(uint32_t instance_id) {
    int n = SDL_NumJoysticks();
    for (int i = 0; i < n; i++)
        if ((uint32_t)SDL_JoystickGetDeviceInstanceID(i) == instance_id) return i;
    return -1;
}

// Any SDL controller type not listed here maps to PLAT_GAMEPAD_OTHER.
PlatGamepadType from_sdl_type(SDL_GameControllerType t) {
    switch (t) {
    case SDL_CONTROLLER_TYPE_XBOX360: return PLAT_GAMEPAD_XBOX360;
    case SDL_CONTROLLER_TYPE_XBOXONE: return PLAT_GAMEPAD_XBOXONE;
    case SDL_CONTROLLER_TYPE_PS3: return PLAT_GAMEPAD_PS3;
    case SDL_CONTROLLER_TYPE_PS4: return PLAT_GAMEPAD_PS4;
    case SDL_CONTROLLER_TYPE_PS5: return PLAT_GAMEPAD_PS5;
    default: return PLAT_GAMEPAD_OTHER;
    }
}

// PlatGamepad is never defined. Its pointers are the SDL_GameController handles returned by
// plat_gamepad_open, cast back here.
SDL_GameController* sdl(PlatGamepad* pad) { return reinterpret_cast<SDL_GameController*>(pad); }

}  // namespace

bool plat_event_poll(PlatEvent* out) {
    SDL_Event e;
    if (!SDL_PollEvent(&e)) return false;
    convert(e, out);
    return true;
}

// Returns false both on timeout and on error, leaving out untouched.
bool plat_event_wait(PlatEvent* out, int timeout_ms) {
    SDL_Event e;
    if (!SDL_WaitEventTimeout(&e, timeout_ms)) return false;
    convert(e, out);
    return true;
}

// Only the types handled below are queued; any other type returns false without pushing. The
// event's timestamp_ns is not copied into the SDL event.
bool plat_event_push(const PlatEvent& ev) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    switch (ev.type) {
    case PLAT_EVENT_KEY_DOWN:
    case PLAT_EVENT_KEY_UP:
        e.type = ev.type == PLAT_EVENT_KEY_DOWN ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = ev.window_id;
        e.key.state = ev.type == PLAT_EVENT_KEY_DOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = ev.key.repeat;
        // These two bytes are where from_key reads the keyboard id back from.
        e.key.padding2 = (Uint8)(ev.key.which & 0xFF);
        e.key.padding3 = (Uint8)((ev.key.which >> 8) & 0xFF);
        e.key.keysym.scancode = (SDL_Scancode)ev.key.scancode;
        e.key.keysym.sym = ev.key.key;
        e.key.keysym.mod = ev.key.mod;
        break;
    case PLAT_EVENT_TEXT_INPUT:
        e.type = SDL_TEXTINPUT;
        e.text.windowID = ev.window_id;
        snprintf(e.text.text, sizeof e.text.text, "%s", ev.text.text);
        break;
    case PLAT_EVENT_MOUSE_MOTION:
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = ev.window_id;
        e.motion.which = ev.motion.which;
        e.motion.state = ev.motion.state;
        // The float positions are truncated toward zero: 10.7 is pushed as 10.
        e.motion.x = (Sint32)ev.motion.x;
        e.motion.y = (Sint32)ev.motion.y;
        e.motion.xrel = (Sint32)ev.motion.xrel;
        e.motion.yrel = (Sint32)ev.motion.yrel;
        break;
    case PLAT_EVENT_MOUSE_BUTTON_DOWN:
    case PLAT_EVENT_MOUSE_BUTTON_UP:
        e.type = ev.type == PLAT_EVENT_MOUSE_BUTTON_DOWN ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = ev.window_id;
        e.button.which = ev.button.which;
        e.button.button = ev.button.button;
        e.button.state = ev.type == PLAT_EVENT_MOUSE_BUTTON_DOWN ? SDL_PRESSED : SDL_RELEASED;
        // A click count of 0 is pushed as 1.
        e.button.clicks = ev.button.clicks ? ev.button.clicks : 1;
        e.button.x = (Sint32)ev.button.x;
        e.button.y = (Sint32)ev.button.y;
        break;
    case PLAT_EVENT_MOUSE_WHEEL:
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = ev.window_id;
        e.wheel.which = ev.wheel.which;
        // Both the precise and the integer fields are set. convert reads only the precise ones, so
        // an amount of 0.5 survives the round trip even though the integer field holds 0.
        e.wheel.preciseX = ev.wheel.x;
        e.wheel.preciseY = ev.wheel.y;
        e.wheel.x = (Sint32)ev.wheel.x;
        e.wheel.y = (Sint32)ev.wheel.y;
        // NORMAL keeps convert from negating the amounts a second time.
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        break;
    case PLAT_EVENT_GAMEPAD_AXIS:
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.which = (SDL_JoystickID)ev.jaxis.which;
        e.caxis.axis = ev.jaxis.axis;
        e.caxis.value = ev.jaxis.value;
        break;
    case PLAT_EVENT_GAMEPAD_BUTTON_DOWN:
    case PLAT_EVENT_GAMEPAD_BUTTON_UP:
        e.type = ev.type == PLAT_EVENT_GAMEPAD_BUTTON_DOWN ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.which = (SDL_JoystickID)ev.jbutton.which;
        e.cbutton.button = ev.jbutton.button;
        e.cbutton.state = ev.type == PLAT_EVENT_GAMEPAD_BUTTON_DOWN ? SDL_PRESSED : SDL_RELEASED;
        break;
    case PLAT_EVENT_FINGER_DOWN:
    case PLAT_EVENT_FINGER_UP:
    case PLAT_EVENT_FINGER_MOTION:
        e.type = ev.type == PLAT_EVENT_FINGER_DOWN ? SDL_FINGERDOWN
                 : ev.type == PLAT_EVENT_FINGER_UP ? SDL_FINGERUP
                                                   : SDL_FINGERMOTION;
        e.tfinger.windowID = ev.window_id;
        e.tfinger.touchId = (SDL_TouchID)ev.tfinger.touch_id;
        e.tfinger.fingerId = (SDL_FingerID)ev.tfinger.finger_id;
        e.tfinger.x = ev.tfinger.x;
        e.tfinger.y = ev.tfinger.y;
        e.tfinger.dx = ev.tfinger.dx;
        e.tfinger.dy = ev.tfinger.dy;
        e.tfinger.pressure = ev.tfinger.pressure;
        break;
    case PLAT_EVENT_QUIT: e.type = SDL_QUIT; break;
    default: return false;
    }
    // SDL_PushEvent returns 1 when queued, 0 when an event filter dropped the event, and a
    // negative value on error.
    return SDL_PushEvent(&e) == 1;
}

void plat_input_hints() {
    // SDL3 reports positions; SDL2 reports the labels of Nintendo-style pads
    // unless told not to, which would swap A/B and X/Y against the bindings.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
}

uint64_t plat_input_ticks_ms() { return SDL_GetTicks64(); }

// The counter is multiplied by 1e9 in 128 bits before dividing. A counter of 3e12 at 1e9 ticks per
// second gives 3e21, above the 64-bit limit of about 1.8e19. A zero frequency falls back to
// millisecond ticks.
uint64_t plat_input_ticks_ns() {
    uint64_t freq = SDL_GetPerformanceFrequency();
    if (freq == 0) return SDL_GetTicks64() * 1000000ull;
    return (uint64_t)((unsigned __int128)SDL_GetPerformanceCounter() * 1000000000u / freq);
}

uint16_t plat_key_mods() { return (uint16_t)SDL_GetModState(); }

// Out-of-range scancodes are rejected before the cast to SDL_Scancode, and a missing name becomes
// "".
const char* plat_scancode_name(uint32_t scancode) {
    if (scancode >= SDL_NUM_SCANCODES) return "";
    const char* name = SDL_GetScancodeName((SDL_Scancode)scancode);
    return name ? name : "";
}

// SDL_SCANCODE_UNKNOWN is mapped to 0, which is also what a null or empty name gives.
uint32_t plat_scancode_from_name(const char* name) {
    if (!name || !*name) return 0;
    SDL_Scancode s = SDL_GetScancodeFromName(name);
    return s == SDL_SCANCODE_UNKNOWN ? 0 : (uint32_t)s;
}

int32_t plat_key_from_scancode(uint32_t scancode) {
    if (scancode >= SDL_NUM_SCANCODES) return 0;
    return SDL_GetKeyFromScancode((SDL_Scancode)scancode);
}

uint32_t plat_scancode_from_key(int32_t key) { return (uint32_t)SDL_GetScancodeFromKey(key); }

// Both sizes are clamped to at least 1, so callers can divide by them. They are 1 x 1 without
// video or without a matching window.
void plat_window_size(uint32_t window_id, int* w, int* h) {
    int ww = 0, hh = 0;
    if (SDL_WasInit(SDL_INIT_VIDEO))
        if (SDL_Window* win = window_by_id(window_id)) SDL_GetWindowSize(win, &ww, &hh);
    *w = ww < 1 ? 1 : ww;
    *h = hh < 1 ? 1 : hh;
}

// Only widths are compared. A 1280-unit window drawn at 2560 pixels gives 2.0, and a zero size on
// either side gives 1.0. Vulkan windows are measured with the Vulkan drawable size, others with
// SDL's pixel size.
float plat_window_pixel_density(uint32_t window_id) {
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return 1.0f;
    SDL_Window* win = window_by_id(window_id);
    if (!win) return 1.0f;
    int ww = 0, wh = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(win, &ww, &wh);
    if (SDL_GetWindowFlags(win) & SDL_WINDOW_VULKAN)
        SDL_Vulkan_GetDrawableSize(win, &dw, &dh);
    else
        SDL_GetWindowSizeInPixels(win, &dw, &dh);
    return ww > 0 && dw > 0 ? (float)dw / (float)ww : 1.0f;
}

void plat_text_input_set(bool on) {
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
    if (on)
        SDL_StartTextInput();
    else
        SDL_StopTextInput();
}

bool plat_text_input_active() { return SDL_WasInit(SDL_INIT_VIDEO) && SDL_IsTextInputActive(); }

// SDL's string is copied with strdup so the caller frees it with free() and not SDL_free. SDL_free
// of a null pointer does nothing.
char* plat_clipboard_text() {
    char* sdl = SDL_WasInit(SDL_INIT_VIDEO) && SDL_HasClipboardText() ? SDL_GetClipboardText() : nullptr;
    char* copy = strdup(sdl ? sdl : "");
    SDL_free(sdl);
    return copy;
}

// A null text is set as the empty string.
bool plat_clipboard_set(const char* text) {
    return SDL_WasInit(SDL_INIT_VIDEO) && SDL_SetClipboardText(text ? text : "") == 0;
}

void plat_window_set_fullscreen(uint32_t window_id, bool fullscreen) {
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
    if (SDL_Window* win = window_by_id(window_id))
        SDL_SetWindowFullscreen(win, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

bool plat_window_in_play(uint32_t window_id) {
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
    SDL_Window* win = window_by_id(window_id);
    if (!win) return false;
    uint32_t f = SDL_GetWindowFlags(win);
    // A minimised window can keep input focus, so both flags are checked.
    return (f & SDL_WINDOW_INPUT_FOCUS) && !(f & SDL_WINDOW_MINIMIZED);
}

uint32_t plat_window_focus_id() {
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return 0;
    SDL_Window* w = SDL_GetMouseFocus();
    if (!w) w = SDL_GetKeyboardFocus();
    if (!w) w = window_by_id(0);
    return w ? SDL_GetWindowID(w) : 0;
}

uint32_t plat_window_first_id() {
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return 0;
    SDL_Window* w = window_by_id(0);
    return w ? SDL_GetWindowID(w) : 0;
}

void plat_window_set_title(uint32_t window_id, const char* title) {
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
    if (SDL_Window* w = window_by_id(window_id)) SDL_SetWindowTitle(w, title);
}

// Joysticks that SDL does not treat as game controllers are skipped, so the count can be lower
// than SDL_NumJoysticks. No more than max ids are ever written.
int plat_gamepads_list(uint32_t* ids, int max) {
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return 0;
    int n = SDL_NumJoysticks(), count = 0;
    for (int i = 0; i < n && count < max; i++)
        if (SDL_IsGameController(i)) ids[count++] = (uint32_t)SDL_JoystickGetDeviceInstanceID(i);
    return count;
}

// Works on device indices, so the pad need not be open. A pad no longer connected reports
// PLAT_GAMEPAD_OTHER.
PlatGamepadType plat_gamepad_type_of(uint32_t instance_id) {
    int index = device_index_of(instance_id);
    return index < 0 ? PLAT_GAMEPAD_OTHER : from_sdl_type(SDL_GameControllerTypeForIndex(index));
}

// Returns null when the id is not connected or is a plain joystick. A handle that is returned is
// released with plat_gamepad_close.
PlatGamepad* plat_gamepad_open(uint32_t instance_id) {
    int index = device_index_of(instance_id);
    if (index < 0 || !SDL_IsGameController(index)) return nullptr;
    return reinterpret_cast<PlatGamepad*>(SDL_GameControllerOpen(index));
}

void plat_gamepad_close(PlatGamepad* pad) {
    if (pad) SDL_GameControllerClose(sdl(pad));
}

// The instance id of an open pad is the same one its events carry in which.
uint32_t plat_gamepad_id(PlatGamepad* pad) {
    return (uint32_t)SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(sdl(pad)));
}

const char* plat_gamepad_name(PlatGamepad* pad) {
    const char* name = SDL_GameControllerName(sdl(pad));
    return name ? name : "(unnamed gamepad)";
}

PlatGamepadType plat_gamepad_type(PlatGamepad* pad) { return from_sdl_type(SDL_GameControllerGetType(sdl(pad))); }

// Buttons outside 0 to PLAT_GAMEPAD_BUTTONS - 1 read as unpressed without asking SDL.
bool plat_gamepad_button(PlatGamepad* pad, int button) {
    if (button < 0 || button >= PLAT_GAMEPAD_BUTTONS) return false;
    return SDL_GameControllerGetButton(sdl(pad), (SDL_GameControllerButton)button) != 0;
}

int16_t plat_gamepad_axis(PlatGamepad* pad, int axis) {
    // Axes outside SDL's range read as 0.
    if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return 0;
    return SDL_GameControllerGetAxis(sdl(pad), (SDL_GameControllerAxis)axis);
}
