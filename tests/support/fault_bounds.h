// Time bounds of the fault cases: no byte for 5 s inside a begun frame is a lost connection,
// and a receiver first waits up to the frame wait (1 s) for a frame to begin. The margin is
// what a loaded machine may add; a lower bound keeps a little room for timer granularity.
#pragma once

namespace quv::test {

inline constexpr long long kStallMs = 5000;
inline constexpr long long kFrameWaitMs = 1000;
inline constexpr long long kFaultMarginMs = 2000;
inline constexpr long long kStallLowMs = kStallMs - 100;
inline constexpr long long kStallHighMs = kStallMs + kFrameWaitMs + kFaultMarginMs;
inline constexpr long long kFrameWaitLowMs = kFrameWaitMs - 50;
inline constexpr long long kFrameWaitHighMs = kFrameWaitMs + kFaultMarginMs;

}  // namespace quv::test
