// Time bounds of the tests, each defined once. A receiver first waits up to the frame wait
// (1 s) for a frame to begin, and no byte for 5 s inside a begun frame is a lost connection;
// a lookup waits in slices of 250 ms. What ends "at once" must end well under the wait it is
// set against. The margin is what a loaded machine (parallel tests, sanitizers, Wine) may add;
// a lower bound keeps a little room for timer granularity.
#pragma once

namespace quv::test {

inline constexpr long long kStallMs = 5000;
inline constexpr long long kFrameWaitMs = 1000;
inline constexpr long long kFaultMarginMs = 2000;
inline constexpr long long kStallLowMs = kStallMs - 100;
inline constexpr long long kStallHighMs = kStallMs + kFrameWaitMs + kFaultMarginMs;
inline constexpr long long kFrameWaitLowMs = kFrameWaitMs - 50;
inline constexpr long long kFrameWaitHighMs = kFrameWaitMs + kFaultMarginMs;

// At once against one 250 ms lookup slice: a data line's answers and releases.
inline constexpr long long kAtOnceMs = 200;
// At once against the frame wait: a receive or a broadcast that fails instead of waiting.
inline constexpr long long kAtOnceBeforeFrameWaitMs = 500;

}  // namespace quv::test
