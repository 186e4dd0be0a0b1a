#pragma once
// How much longer than on an idle machine a test may wait for something
// that must happen: TAVRIX_TEST_TIME_SCALE in the environment (a number
// from 1 to 20; scripts/test.sh sets it from the machine's cores), 1 when
// it is not set or not such a number.
//
// Only the upper bounds of waits for an event grow with it: a wait ends as
// soon as its event comes, so an idle machine runs as fast as before and a
// busy one gets the time it needs. What a test asserts stays as it is; a
// bound that the gateway itself must keep (a request's time limit, say) is
// never scaled, only the slack a test adds for its own scheduling.
#include <cstdlib>

inline double test_time_scale()
{
    static const double scale = [] {
        const char* text = getenv("TAVRIX_TEST_TIME_SCALE");
        if (!text || !*text)
            return 1.0;
        char* end = nullptr;
        double value = strtod(text, &end);
        if (*end != '\0' || !(value >= 1.0) || value > 20.0)
            return 1.0;
        return value;
    }();
    return scale;
}

// The bound of a wait for an event, in seconds, for this machine.
inline double scaled_seconds(double seconds) { return seconds * test_time_scale(); }
