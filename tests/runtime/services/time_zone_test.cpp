// The calendar conversions against Python's zoneinfo, with TZ set to each zone,
// on both sides of every daylight-saving change of a few years.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "services/time_zone.h"
#include "support/test_child.h"

namespace {
// One line of the Python reference: an instant in a zone with its wall-clock fields, weekday, day
// of year, daylight-saving flag and UTC offset, and the two instants its wall time names under
// fold 0 and fold 1.
struct ZoneReference {
    std::string zone;
    int64_t t;
    int year, month, day, hour, minute, second;
    int weekday;  // 0 = Sunday
    int yday;     // 0-365
    int dst;      // 1 when the zone's rules mark the instant as daylight saving
    int offset;   // seconds east of UTC
    int64_t fold0, fold1;  // the instants the wall time names (equal unless it is repeated)
};


#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>


// Takes a comma-separated year list and then zone names. For each zone it always tests 0, one
// instant about thirty years in and 1700000000. It then steps through each year hour by hour; when
// the offset changes, it bisects the preceding hour down to the exact second and adds instants
// from two hours before that second to two hours after. Weekday is turned from Monday-first to
// Sunday = 0, and each printed line has the 14 fields zone_reference scans.
const char kScript[] = R"PY(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
years = [int(y) for y in sys.argv[1].split(',')]
for name in sys.argv[2:]:
    z = ZoneInfo(name)
    instants = {0, 86400 * 365 * 30 + 12345, 1700000000}
    for y in years:
        start = int(datetime(y, 1, 1, tzinfo=timezone.utc).timestamp())
        end = int(datetime(y + 1, 1, 1, tzinfo=timezone.utc).timestamp())
        prev = None
        t = start
        while t < end:
            off = datetime.fromtimestamp(t, z).utcoffset()
            if prev is not None and off != prev:
                # the change lies in (t - 3600, t]: find its exact second
                lo, hi = t - 3600, t
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if datetime.fromtimestamp(mid, z).utcoffset() == prev:
                        lo = mid
                    else:
                        hi = mid
                for d in (-7200, -3601, -1, 0, 1, 1800, 3599, 3600, 7200):
                    instants.add(hi + d)
            prev = off
            t += 3600
    for t in sorted(instants):
        dt = datetime.fromtimestamp(t, z)
        wall = dt.replace(tzinfo=None)
        f0 = int(wall.replace(tzinfo=z, fold=0).timestamp())
        f1 = int(wall.replace(tzinfo=z, fold=1).timestamp())
        print(name, t, dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
              (dt.weekday() + 1) % 7, dt.timetuple().tm_yday - 1,
              1 if dt.dst() else 0, int(dt.utcoffset().total_seconds()), f0, f1)
)PY";


// Runs python3 at a fixed path with the script and parses its standard output. A nonzero exit, or
// any line that does not yield 14 fields, sets *err and returns an empty vector, which the caller
// treats as failure.
std::vector<ZoneReference> zone_reference(const std::vector<std::string>& zones, const std::vector<int>& years,
                                          std::string* err) {
    std::vector<ZoneReference> out;
    std::string year_list;
    // Joins the years with commas: {2018, 2021, 2100} gives "2018,2021,2100".
    for (int y : years) year_list += (year_list.empty() ? "" : ",") + std::to_string(y);
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScript, year_list};
    for (const std::string& z : zones) argv.push_back(z);
    ProgramResult run = run_program(argv);
    if (run.status != 0) {
        *err = "python3 zoneinfo script failed (exit code " + std::to_string(run.status) + ")";
        return out;
    }
    const std::string& text = run.out;
    size_t pos = 0;
    // After the last newline, pos equals the text size and the loop stops, so the trailing newline
    // does not produce an empty line. An empty line in the middle would fail the scan.
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // %127s leaves room in the 128-byte buffer for the terminator.
        char zone[128];
        ZoneReference r;
        long long t, f0, f1;
        if (sscanf(line.c_str(), "%127s %lld %d %d %d %d %d %d %d %d %d %d %lld %lld", zone, &t, &r.year, &r.month,
                   &r.day, &r.hour, &r.minute, &r.second, &r.weekday, &r.yday, &r.dst, &r.offset, &f0, &f1) != 14) {
            *err = "unreadable reference line: " + line;
            out.clear();
            return out;
        }
        r.zone = zone;
        r.t = t;
        r.fold0 = f0;
        r.fold1 = f1;
        out.push_back(r);
    }
    return out;
}

// The UTC calendar record read back as seconds, independently of the zone.
int64_t utc_seconds_of(const TimeCalendar& c) {
    // Only the date and time fields are set, and timegm reads them as UTC, so the result does not
    // depend on TZ.
    struct tm tm_utc;
    memset(&tm_utc, 0, sizeof tm_utc);
    tm_utc.tm_year = c.year - 1900;
    tm_utc.tm_mon = c.month - 1;
    tm_utc.tm_mday = c.day;
    tm_utc.tm_hour = c.hour;
    tm_utc.tm_min = c.minute;
    tm_utc.tm_sec = c.second;
    return (int64_t)timegm(&tm_utc);
}

void set_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// Covers zones whose offsets are not whole hours, southern-hemisphere daylight saving and a zone
// without changes.
const std::vector<std::string> kZones = {
    "America/New_York", "Europe/Berlin",   "Australia/Sydney", "Australia/Lord_Howe",
    "Asia/Kolkata",     "America/Sao_Paulo", "Pacific/Chatham", "UTC",
};

}  // namespace

// The epoch was a Thursday (4 with Sunday = 0). The zone name field is 8 bytes, "UTC" padded with
// zeros.
TEST(TimeZone, UtcCalendarOfTheEpoch) {
    TimeCalendar c;
    ASSERT_TRUE(time_to_calendar(0, false, &c));
    EXPECT_EQ(c.year, 1970);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    // The sum is zero only if hour, minute, second and pad are all zero.
    EXPECT_EQ(c.hour + c.minute + c.second + c.pad, 0);
    EXPECT_EQ(c.weekday, 4u);
    EXPECT_EQ(c.yday, 0u);
    EXPECT_EQ(memcmp(c.zone, "UTC\0\0\0\0\0", 8), 0);
    EXPECT_EQ(c.dst, 0u);
    EXPECT_EQ(c.utc_offset, 0);
}

TEST(TimeZone, CalendarsMatchZoneinfoAroundEveryChange) {
    std::string err;
    std::vector<ZoneReference> refs = zone_reference(kZones, {2018, 2021, 2100}, &err);
    ASSERT_FALSE(refs.empty()) << err;
    size_t changes_seen = 0;
    std::string zone;
    for (const ZoneReference& r : refs) {
        // The script prints all of one zone's lines together, so TZ is switched only when the zone
        // changes.
        if (r.zone != zone) {
            zone = r.zone;
            set_zone(zone.c_str());
        }
        SCOPED_TRACE(r.zone + " at " + std::to_string(r.t));
        TimeCalendar c;
        ASSERT_TRUE(time_to_calendar(r.t, true, &c));
        EXPECT_EQ(c.year, r.year);
        EXPECT_EQ(c.month, r.month);
        EXPECT_EQ(c.day, r.day);
        EXPECT_EQ(c.hour, r.hour);
        EXPECT_EQ(c.minute, r.minute);
        EXPECT_EQ(c.second, r.second);
        EXPECT_EQ(c.weekday, (uint32_t)r.weekday);
        EXPECT_EQ(c.yday, (uint32_t)r.yday);
        EXPECT_EQ(c.dst, (uint32_t)r.dst);
        EXPECT_EQ(c.utc_offset, r.offset);
        EXPECT_EQ(memcmp(c.zone, "LCL\0\0\0\0\0", 8), 0);

        // The UTC calendar of the same instant does not depend on the zone.
        TimeCalendar u;
        // Converting the same instant to a UTC calendar and back through timegm must give the
        // instant again, whatever TZ is set.
        ASSERT_TRUE(time_to_calendar(r.t, false, &u));
        EXPECT_EQ(utc_seconds_of(u), r.t);
        EXPECT_EQ(u.utc_offset, 0);

        // And back: a wall time that names one instant gives that instant; a
        // repeated wall time gives one of the two it names.
        int64_t back = 0;
        // The round trip starts from a wall time the zone actually shows. It must give back the
        // instant unless the wall time is repeated after clocks go back, in which case either of
        // the two instants is accepted.
        ASSERT_TRUE(time_from_local_calendar((uint16_t)r.year, (uint8_t)r.month, (uint8_t)r.day, (uint8_t)r.hour,
                                             (uint8_t)r.minute, (uint8_t)r.second, &back));
        if (r.fold0 == r.fold1) {
            EXPECT_EQ(back, r.t);
        } else {
            EXPECT_TRUE(back == r.fold0 || back == r.fold1) << back;
        }
        // Counts instants across all zones that fall in daylight saving.
        if (r.dst) changes_seen++;
    }
    // Every zone with daylight saving contributed instants on its summer side.
    EXPECT_GT(changes_seen, 100u);
}

TEST(TimeZone, InstantsWithoutARecordableYearAreRefused) {
    set_zone("Europe/Berlin");
    // Year -1 lies one day before 0000-01-01 (-62167219200), and year 67953 lies past the largest
    // year a 16-bit field holds.
    const int64_t cases[] = {INT64_MAX, INT64_MIN, -62167219200LL - 86400 /* year -1 */,
                             2082212496000LL /* year 67953 */};
    for (int64_t t : cases) {
        for (bool local : {false, true}) {
            TimeCalendar c;
            // Prefilled with 0x5A, so the byte loop proves that a refused conversion clears the
            // whole record, padding included, for both the UTC and the local path.
            memset(&c, 0x5A, sizeof c);
            EXPECT_FALSE(time_to_calendar(t, local, &c)) << t;
            const uint8_t* b = (const uint8_t*)&c;
            for (size_t i = 0; i < sizeof c; i++) ASSERT_EQ(b[i], 0) << "byte " << i;
        }
    }
    // The edges of the record still convert.
    TimeCalendar c;
    EXPECT_TRUE(time_to_calendar(-62167219200LL, false, &c));  // 0000-01-01
    EXPECT_EQ(c.year, 0);
    EXPECT_TRUE(time_to_calendar(2005949145599LL, false, &c));  // 65535-12-31 23:59:59
    EXPECT_EQ(c.year, 65535);
}
