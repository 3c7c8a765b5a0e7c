// Values the setup shows or compares against: the supported game release's
// build ids and names, and the course server's site.
#pragma once

// The build id of the supported release's main module (32 hex digits). The
// test build reads this line to give its fixture modules the same id.
inline constexpr const char* kGameBuildIdSupported = "4f2c9a8e17d05b63a9e4c1f08d7b2e56";
// The base release 1.0.0's main module: 15 bytes, so 30 hex digits.
inline constexpr const char* kGameBuildIdBase = "a07e3d5c91b28f46e0d7c35a9b184f";
inline constexpr const char* kGameTitle = "Qarn Maker 2";
// Where the player exports the course-server configuration.
inline constexpr const char* kCourseServerSite = "https://tarvo.corvale.net";
// The setup screen's credit line and support link (its text and address).
inline constexpr const char* kSetupCreditLine = "An open runtime for the game you own";
inline constexpr const char* kSetupSupportText = "Stuck? Ask for help on GitHub";
inline constexpr const char* kSetupSupportHost = "github.com";
inline constexpr const char* kSetupSupportUrl = "https://github.com/corvale/corvale/issues";
