/*
 * Converts between seconds and calendar fields with the C library: gmtime_r or localtime_r fill
 * the record, timegm derives the local offset, and mktime turns a local calendar back into
 * seconds.
 */
#include "services/time_zone.h"

#include <cerrno>
#include <cstring>
#include <ctime>

bool time_to_calendar(int64_t utc_seconds, bool local, TimeCalendar* out) {
    memset(out, 0, sizeof *out);
    time_t t = (time_t)utc_seconds;
    struct tm tm_utc;
    struct tm tm_cal;
    // gmtime_r runs in both modes, so an instant the host cannot break down fails here first.
    if (!gmtime_r(&t, &tm_utc)) return false;
    if (local) {
        if (!localtime_r(&t, &tm_cal)) return false;
    } else {
        tm_cal = tm_utc;
    }
    // tm_year counts from 1900; the record holds a u16 year.
    long long year = (long long)tm_cal.tm_year + 1900;
    if (year < 0 || year > 65535) return false;
    out->year = (uint16_t)year;
    out->month = (uint8_t)(tm_cal.tm_mon + 1);
    out->day = (uint8_t)tm_cal.tm_mday;
    out->hour = (uint8_t)tm_cal.tm_hour;
    out->minute = (uint8_t)tm_cal.tm_min;
    out->second = (uint8_t)tm_cal.tm_sec;
    out->weekday = (uint32_t)tm_cal.tm_wday;
    out->yday = (uint32_t)tm_cal.tm_yday;
    memcpy(out->zone, local ? "LCL" : "UTC", 3);
    if (local) {
        out->dst = (uint32_t)(tm_cal.tm_isdst > 0 ? 1 : 0);
        // The local calendar read as if it were UTC, minus the instant itself.
        struct tm as_utc = tm_cal;
        as_utc.tm_isdst = 0;
        time_t local_as_utc = timegm(&as_utc);
        // Example: local 10:00 at an instant that is 09:00 UTC reads as 3600 seconds past the
        // instant, giving an offset of 3600.
        out->utc_offset = (int32_t)((int64_t)local_as_utc - utc_seconds);
    }
    return true;
}

bool time_from_local_calendar(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                              uint8_t second, int64_t* out) {
    struct tm tm_in;
    memset(&tm_in, 0, sizeof tm_in);
    tm_in.tm_year = (int)year - 1900;
    tm_in.tm_mon = (int)month - 1;
    tm_in.tm_mday = day;
    tm_in.tm_hour = hour;
    tm_in.tm_min = minute;
    tm_in.tm_sec = second;
    tm_in.tm_isdst = -1;  // the host's rules decide
    errno = 0;
    time_t t = mktime(&tm_in);
    // -1 is also a valid result, one second before the epoch, so it counts as a failure only when
    // mktime set errno.
    if (t == (time_t)-1 && errno != 0) return false;
    *out = (int64_t)t;
    return true;
}
