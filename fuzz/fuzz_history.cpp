// Arbitrary bytes as the status page's kept history. A blob is taken
// whole or not at all: a refused one leaves the store empty; one taken
// writes back out, and what it wrote is taken again with the same series.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "status/status_history.h"
#include "status/status_store.h"

namespace {

const int64_t kWallMs = 1797649800000;  // 2026-12-19 03:10:00 UTC
const int64_t kMonoMs = 7 * 60000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    status_store_reset();
    int result = status_history_decode(data, size, kWallMs, kMonoMs);
    if (result != STATUS_HISTORY_OK) {
        if (status_series_count() != 0)
            abort();
        return 0;
    }
    const int series = status_series_count();
    std::vector<uint8_t> out(size * 4 + 64 + static_cast<size_t>(series) * 64);
    int64_t n = status_history_encode(out.data(), out.size(), kWallMs, kMonoMs);
    if (n < 0)
        abort();
    status_store_reset();
    if (status_history_decode(out.data(), static_cast<size_t>(n), kWallMs, kMonoMs) !=
            STATUS_HISTORY_OK ||
        status_series_count() != series)
        abort();
    status_store_reset();
    return 0;
}
