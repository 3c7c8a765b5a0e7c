// Texts and paths that name a thing of the host system. Every message, path and
// program name that differs between the system this runtime was first written
// for and Linux is taken from this one table.
#pragma once

// The Vulkan loader library, opened at run time.
inline constexpr const char* PLAT_VULKAN_LOADER = "libvulkan.so.1";

// Where the per-user data lives: $XDG_DATA_HOME, else this below $HOME.
inline constexpr const char* PLAT_USER_DATA_ENV = "XDG_DATA_HOME";
inline constexpr const char* PLAT_USER_DATA_UNDER_HOME = ".local/share";

// Outside programs, always started with an argument vector.
inline constexpr const char* PLAT_CURL = "/usr/bin/curl";
inline constexpr const char* PLAT_TAR = "/usr/bin/bsdtar";
inline constexpr const char* PLAT_PYTHON = "/usr/bin/python3";
inline constexpr const char* PLAT_CC = "/usr/bin/cc";

// The system fonts folder.
inline constexpr const char* PLAT_FONTS_DIR = "/usr/share/fonts";
// Substitutes for the console's standard font: two CJK collections (regular,
// then a heavier weight), whose faces cover Latin, kana, kanji and Hangul,
// and a Latin sans-serif font.
inline constexpr const char* PLAT_FONT_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* PLAT_FONT_CJK_REGULAR = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
inline constexpr const char* PLAT_FONT_CJK_MEDIUM = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";

// The message for a missing graphics driver: the driver pages of the three
// graphics-card makers, the advice line about old drivers, and the help page
// opened when the player answers yes.
inline constexpr const char* PLAT_DRIVER_PAGE_NVIDIA = "https://www.nvidia.com/en-us/drivers/unix/";
inline constexpr const char* PLAT_DRIVER_PAGE_AMD = "https://www.amd.com/en/support/download/linux-drivers.html";
inline constexpr const char* PLAT_DRIVER_PAGE_INTEL =
    "https://www.intel.com/content/www/us/en/support/articles/000005520/graphics.html";
inline constexpr const char* PLAT_DRIVER_ADVICE =
    "The Vulkan driver of an older distribution is often too old: install your distribution's "
    "newest Mesa Vulkan drivers or the card maker's driver. Remote desktops and most virtual "
    "machines have no Vulkan driver: start the game on the PC itself.";
inline constexpr const char* PLAT_VULKAN_HELP_PAGE = "https://wiki.archlinux.org/title/Vulkan";
inline constexpr const char* PLAT_VULKAN_HELP_HOST = "wiki.archlinux.org";

