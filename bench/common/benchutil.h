#pragma once

// Timing helpers shared by the benchmarks (header only; include it by path from the project
// root). Each benchmark keeps its own round limits: short bodies want many rounds, large
// files few.

#include <chrono>
#include <functional>

namespace BenchUtil {

// Wall-clock time the body takes, in seconds.
inline double seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count();
}

// Whether to run timing round number `round` (from 0), given the time the rounds before it
// took in all: at least minRounds, then more until they took minSeconds, never more than
// maxRounds. The best of many rounds is what survives a busy machine.
inline bool anotherRound(int round, double total, int minRounds, int maxRounds, double minSeconds)
{
    return round < maxRounds && (round < minRounds || total < minSeconds);
}

} // namespace BenchUtil
