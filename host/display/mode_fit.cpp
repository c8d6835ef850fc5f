/*
 * Stateless arithmetic behind mode commits: picking a listed mode for a requested size, limiting
 * and vetting the rate asked of it, and rounding fractional rates. Inputs are only read, and the
 * lookups answer with an index into the span given, or nothing.
 */
#include "host/display/mode_fit.h"

#include <algorithm>
#include <cmath>

namespace quillspring {
namespace {

constexpr uint64_t kLargeModePixels = 2'500'000;
constexpr uint32_t kLargeModeMaxHz = 60;
constexpr uint32_t kMaxPlausibleHz = 1000;

} // namespace

std::optional<size_t> BestFitIndex(std::span<const DisplayMode> modes, uint32_t width,
                                   uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    const double aspect = static_cast<double>(width) / height;
    const double area = static_cast<double>(width) * height;
    double bestScore = 1e9;
    double bestDiff = 1e18;
    std::optional<size_t> best;
    for (size_t i = 0; i < modes.size(); ++i) {
        const DisplayMode& m = modes[i];
        if (m.width == 0 || m.height == 0) continue;
        const double r = static_cast<double>(m.width) / m.height;
        // The larger ratio over the smaller, so 1 means the same aspect whichever side is wider.
        // For example, a 1920x1080 request scores 2400x1080 at 2.222/1.778 = 1.25.
        const double score = std::max(r, aspect) / std::min(r, aspect);
        const double diff = std::fabs(static_cast<double>(m.width) * m.height - area);
        // A score within 1e-6 of the best counts as a tie, settled by the smaller area difference.
        // An equal difference keeps the earlier mode because the comparison is strict.
        if (bestScore - 1e-6 > score || (score < bestScore + 1e-6 && diff < bestDiff)) {
            bestScore = score;
            bestDiff = diff;
            best = i;
        }
    }
    return best;
}

uint32_t CapRefresh(uint32_t width, uint32_t height, uint32_t refreshHz) {
    const uint64_t pixels = uint64_t{width} * height;
    // The product is taken in 64 bits. Exactly 2,500,000 pixels is not capped, while 3840x2160 is
    // 8,294,400, so 120 Hz becomes 60.
    return pixels > kLargeModePixels && refreshHz > kLargeModeMaxHz ? kLargeModeMaxHz : refreshHz;
}

bool IsPlausibleRefresh(uint32_t refreshHz) {
    return refreshHz != 0 && refreshHz <= kMaxPlausibleHz;
}

std::vector<uint32_t> RefreshCandidates(uint32_t requestedHz, uint32_t modeHz) {
    if (requestedHz == modeHz) return {requestedHz};
    return {requestedHz, modeHz};
}

uint32_t NearestRational(uint32_t numerator, uint32_t denominator) {
    if (denominator == 0) return 0;
    // Rounds half up in 64 bits so that adding the half cannot overflow: (59940 + 500) / 1000 =
    // 60.
    return static_cast<uint32_t>((uint64_t{numerator} + denominator / 2) / denominator);
}

std::optional<size_t> FindModeIndex(std::span<const DisplayMode> modes, uint32_t width,
                                    uint32_t height, uint32_t refreshHz) {
    std::optional<size_t> lowest;
    for (size_t i = 0; i < modes.size(); ++i) {
        const DisplayMode& m = modes[i];
        if (m.width != width || m.height != height) continue;
        // An exact rate returns at once. A refreshHz of 0 never matches, so it always yields the
        // lowest rate of that size.
        if (refreshHz != 0 && m.refreshHz == refreshHz) return i;
        if (!lowest || m.refreshHz < modes[*lowest].refreshHz) lowest = i;
    }
    return lowest;
}

} // namespace quillspring
