// Clocks, medians, and the figures of a run as the modes print them.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "e2e.h"

namespace e2e {

// Counts from an arbitrary start and is not moved by changes to the wall clock, so only
// differences between two readings mean anything.
double monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double s)
{
    if (s <= 0)
        return;
    // nanosleep wants the nanoseconds below one second, so the whole seconds are split off: 1.25
    // becomes 1 s and 250000000 ns.
    timespec ts{static_cast<time_t>(s),
                static_cast<long>((s - std::floor(s)) * 1e9)};
    nanosleep(&ts, nullptr);
}

// Takes its own copy, so sorting leaves the caller's rounds in order. An even count averages the
// middle two: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double usage_cpu_seconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// 0.5 s over 10000 readings is 50 us; a run of no readings gives 0 instead of a division by zero.
double per_reading_us(double seconds, long readings)
{
    return readings > 0 ? seconds / static_cast<double>(readings) * 1e6 : 0.0;
}

// Each call adds one value to every vector, which is why empty() can look at rate alone.
void Series::add(const Figures& f)
{
    endToEnd.push_back(f.endToEndRate);
    switches.push_back(f.readings ? static_cast<double>(f.switches) /
                                        static_cast<double>(f.readings)
                                  : 0.0);
    rate.push_back(f.rate);
    cpuUs.push_back(per_reading_us(f.cpuSeconds, f.readings));
    userUs.push_back(per_reading_us(f.userSeconds, f.readings));
    // A peak for the whole process, so it is not divided by the readings.
    rssKib.push_back(static_cast<double>(f.maxRssKib));
    passUs.push_back(per_reading_us(f.passWall, f.readings));
    passCpuUs.push_back(per_reading_us(f.passCpu, f.readings));
}

void print_round(const char* what, const Figures& f)
{
    printf("  %-22s %8ld rd %10.0f rd/s %9.1f us cpu/rd (user %7.1f) %8ld KiB peak %6.2f cs/rd",
           what, f.readings, f.rate, per_reading_us(f.cpuSeconds, f.readings),
           per_reading_us(f.userSeconds, f.readings), f.maxRssKib,
           f.readings ? static_cast<double>(f.switches) / static_cast<double>(f.readings) : 0.0);
    if (f.endToEndRate > 0)
        printf(", end to end %.0f rd/s", f.endToEndRate);
    printf("\n");
}

void print_series(const char* key, const Series& s, bool rss)
{
    if (s.empty())
        return;
    printf("RESULT %s_readings_per_s %.0f\n", key, median(s.rate));
    // The median decides, not a single round: 0, 0 and 900 leave the line out.
    if (median(s.endToEnd) > 0)
        printf("RESULT %s_end_to_end_readings_per_s %.0f\n", key, median(s.endToEnd));
    printf("RESULT %s_cpu_us_per_reading %.1f\n", key, median(s.cpuUs));
    if (rss) {  // a process of ours, measured by wait4: more is known
        printf("RESULT %s_user_cpu_us_per_reading %.1f\n", key, median(s.userUs));
        printf("RESULT %s_context_switches_per_reading %.2f\n", key, median(s.switches));
    }
    if (rss)
        printf("RESULT %s_peak_rss_kib %.0f\n", key, median(s.rssKib));
}

// The child must have been waited for, since its usage is read here. Linux gives ru_maxrss in KiB,
// so it needs no scaling.
void take_usage(Figures& f, const ChildProcess& c)
{
    f.cpuSeconds = usage_cpu_seconds(c.usage);
    f.userSeconds = static_cast<double>(c.usage.ru_utime.tv_sec) +
                    static_cast<double>(c.usage.ru_utime.tv_usec) * 1e-6;
    f.maxRssKib = c.usage.ru_maxrss;
    f.switches = c.usage.ru_nvcsw + c.usage.ru_nivcsw;
}

}  // namespace e2e
