// SDL2 virtual gamepads for the input tests: an Xbox 360 pad (045e:028e), a
// PlayStation 4 pad (054c:09cc) and a Switch Pro pad (057e:2009), whose
// joystick buttons 0-3 are the face buttons south, east, west and north, and
// every other joystick button n is gamepad button n and axis n gamepad axis n.
// Needs SDL's events and gamepads started (sdl_input_start) with the dummy
// video driver.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/plat_input.h"

// Starts SDL's video (the dummy driver: the keyboard's key map, no window),
// event queue and gamepads, with the runtime's input hints.
inline void sdl_input_start() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    plat_input_hints();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
}

// Nintendo: labels A east, B south, X north, Y west.
enum class PadKind { Xbox, PlayStation, Nintendo };

// The mappings SDL2's own database gives Nintendo-style pads, one for each
// setting of the button-label hint (SDL keeps the one whose condition holds):
// by labels, gamepad A is the east button; by positions, the south one.
inline void add_nintendo_mappings(int device_index, const char* name) {
    char guid[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(device_index), guid, sizeof guid);
    const char* rest = "back:b4,guide:b5,start:b6,leftstick:b7,rightstick:b8,leftshoulder:b9,rightshoulder:b10,"
                       "dpup:b11,dpdown:b12,dpleft:b13,dpright:b14,misc1:b15,leftx:a0,lefty:a1,rightx:a2,righty:a3,"
                       "lefttrigger:a4,righttrigger:a5";
    char m[1024];
    snprintf(m, sizeof m, "%s,%s,a:b1,b:b0,x:b3,y:b2,%s,hint:SDL_GAMECONTROLLER_USE_BUTTON_LABELS:=1,", guid, name,
             rest);
    EXPECT_GE(SDL_GameControllerAddMapping(m), 0) << SDL_GetError();
    snprintf(m, sizeof m, "%s,%s,a:b0,b:b1,x:b2,y:b3,%s,hint:!SDL_GAMECONTROLLER_USE_BUTTON_LABELS:=1,", guid, name,
             rest);
    EXPECT_GE(SDL_GameControllerAddMapping(m), 0) << SDL_GetError();
}

struct VirtualPad {
    int device_index = -1;
    SDL_Joystick* joystick = nullptr;  // opened to drive it
    uint32_t id = 0;                   // instance id

    explicit VirtualPad(PadKind kind) {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = 6;
        d.nbuttons = 21;
        d.vendor_id = kind == PadKind::Xbox ? 0x045e : kind == PadKind::PlayStation ? 0x054c : 0x057e;
        d.product_id = kind == PadKind::Xbox ? 0x028e : kind == PadKind::PlayStation ? 0x09cc : 0x2009;
        d.button_mask = (1u << 21) - 1;
        d.axis_mask = 0x3F;
        // No "Xbox" in the name: SDL2 would give such a pad its XInput mapping.
        d.name = kind == PadKind::Xbox          ? "Virtual pad 045e:028e"
                 : kind == PadKind::PlayStation ? "Virtual pad 054c:09cc"
                                                : "Virtual pad 057e:2009";
        device_index = SDL_JoystickAttachVirtualEx(&d);
        EXPECT_GE(device_index, 0) << SDL_GetError();
        if (kind == PadKind::Nintendo) add_nintendo_mappings(device_index, d.name);
        joystick = SDL_JoystickOpen(device_index);
        EXPECT_NE(joystick, nullptr) << SDL_GetError();
        id = (uint32_t)SDL_JoystickInstanceID(joystick);
        // A virtual axis starts at 0, which a trigger reads as half pressed.
        axis(4, -32768);
        axis(5, -32768);
    }
    ~VirtualPad() { detach(); }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    void button(int b, bool down) {
        SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0);
        SDL_JoystickUpdate();
    }
    void axis(int a, int16_t v) {
        SDL_JoystickSetVirtualAxis(joystick, a, v);
        SDL_JoystickUpdate();
    }
    void detach() {
        if (!joystick) return;
        // The device index of this pad now (earlier pads may have gone).
        int n = SDL_NumJoysticks();
        for (int i = 0; i < n; i++)
            if ((uint32_t)SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
        SDL_JoystickClose(joystick);
        joystick = nullptr;
    }
};

// Waits (about 2 s at most) for an event that done answers true for, handing
// every event to each first when given. SDL reports a virtual pad's changes at
// a later pump, so polling once is not enough. False when none came.
inline bool pump_until(const std::function<bool(const PlatEvent&)>& done,
                       const std::function<void(const PlatEvent&)>& each = nullptr) {
    PlatEvent e{};
    for (int i = 0; i < 1000; i++) {
        if (!plat_event_wait(&e, 2)) continue;
        if (each) each(e);
        if (done(e)) return true;
    }
    return false;
}
