// Calendar conversions of the time services: a time in seconds since
// 1970-01-01 00:00 UTC to the calendar record the game reads, in UTC or in the
// host's local time zone (the host's own rules, from its zone files, decide
// about daylight saving), and a local calendar time back to seconds.
#pragma once

#include <cstddef>
#include <cstdint>

// The 32-byte calendar record as the game reads it.
struct TimeCalendar {
    uint16_t year;
    uint8_t month;   // 1-12
    uint8_t day;     // 1-31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t pad;     // 0
    uint32_t weekday;  // 0 = Sunday
    uint32_t yday;     // 0-365
    char zone[8];      // "UTC" or "LCL", NUL-padded
    uint32_t dst;      // the host's daylight-saving flag
    int32_t utc_offset;  // seconds: local calendar minus UTC calendar of the instant
};
static_assert(sizeof(TimeCalendar) == 32, "calendar record is 32 bytes");
static_assert(offsetof(TimeCalendar, weekday) == 8, "weekday");
static_assert(offsetof(TimeCalendar, yday) == 12, "day of the year");
static_assert(offsetof(TimeCalendar, zone) == 16, "zone name");
static_assert(offsetof(TimeCalendar, dst) == 24, "daylight-saving flag");
static_assert(offsetof(TimeCalendar, utc_offset) == 28, "offset");

// Fills out with the calendar of the instant, in UTC (zone "UTC", offset 0)
// or in the host's local time zone (zone "LCL"). False, with out zeroed, when
// the instant has no calendar the record can hold (a year outside 0-65535).
bool time_to_calendar(int64_t utc_seconds, bool local, TimeCalendar* out);

// The local calendar time (as the game sends it: u16 year, then month, day,
// hour, minute, second) as seconds since the epoch; the host decides about
// daylight saving. False when the host cannot convert it.
bool time_from_local_calendar(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                              uint8_t second, int64_t* out);
