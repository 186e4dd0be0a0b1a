/*
 * Looks each path up at the moment of the call, a non-empty environment variable winning over the
 * path compiled in. The gateway and source macros must be defined by the build; the other three
 * paths become an empty string without theirs.
 */
#pragma once
#include <cstdlib>

// Paths of the programs and files under test. An environment variable of
// the same name overrides each.
inline const char* kit_path(const char* envName, const char* builtIn)
{
    // The result may point into the environment itself, so changing that variable later can
    // invalidate it.
    const char* fromEnv = getenv(envName);
    return fromEnv && *fromEnv ? fromEnv : builtIn;
}

inline const char* gateway_path() { return kit_path("TAVRIX_HTTP", TAVRIX_HTTP_PATH); }
inline const char* source_dir() { return kit_path("TAVRIX_SOURCE_DIR", TAVRIX_SOURCE_PATH); }
#ifdef TAVRIX_SIM_PATH
inline const char* sim_path() { return kit_path("TAVRIX_SIM", TAVRIX_SIM_PATH); }
#else
inline const char* sim_path() { return kit_path("TAVRIX_SIM", ""); }
#endif
#ifdef TAVRIX_CLOCKSHIM_PATH
inline const char* clockshim_path() { return kit_path("TAVRIX_CLOCKSHIM", TAVRIX_CLOCKSHIM_PATH); }
#else
inline const char* clockshim_path() { return kit_path("TAVRIX_CLOCKSHIM", ""); }
#endif
#ifdef TAVRIX_IOSHIM_PATH
inline const char* ioshim_path() { return kit_path("TAVRIX_IOSHIM", TAVRIX_IOSHIM_PATH); }
#else
inline const char* ioshim_path() { return kit_path("TAVRIX_IOSHIM", ""); }
#endif
