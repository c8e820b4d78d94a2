#pragma once

// Timing helpers shared by the benchmarks (header only; include it by path from the project
// root). Each benchmark keeps its own round limits: short bodies want many rounds, large
// files few.
//
// Every benchmark also has a smoke run: a tiny size, one round, every check still on. The
// test run starts each benchmark that way, so that one which no longer works fails there;
// the full runs stay on demand (scripts/bench.sh). A smoke run's figures mean nothing, so a
// missed goal never fails it, only a broken check does. Exit codes: 0 fine, 1 a goal missed
// (full runs only), 2 a check failed or the benchmark could not run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace BenchUtil {

constexpr int GoalMissed = 1;
constexpr int CheckFailed = 2;

// Wall-clock time the body takes, in seconds.
inline double seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count();
}

// Whether this is a smoke run: "--smoke" on the command line (see takeSmokeFlag) or
// PARLOX_BENCH_SMOKE=1 in the environment.
inline bool smoke()
{
    const char* value = std::getenv("PARLOX_BENCH_SMOKE");
    return value && std::strcmp(value, "1") == 0;
}

// Removes "--smoke" from the arguments, wherever it stands, and records it in the
// environment, where smoke() and every child the benchmark starts find it. Call it first
// thing in main(), before the arguments are read.
inline void takeSmokeFlag(int& argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            ::setenv("PARLOX_BENCH_SMOKE", "1", 1);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
}

// The value for a smoke run or for a full one.
template<typename T>
T pick(T smokeValue, T fullValue)
{
    return smoke() ? smokeValue : fullValue;
}

// Whether to run timing round number `round` (from 0), given the time the rounds before it
// took in all: at least minRounds, then more until they took minSeconds, never more than
// maxRounds. The best of many rounds is what survives a busy machine. A smoke run has one.
inline bool anotherRound(int round, double total, int minRounds, int maxRounds, double minSeconds)
{
    if (smoke())
        return round < 1;
    return round < maxRounds && (round < minRounds || total < minSeconds);
}

// Cores of the machine, and those this process may run on (fewer under a CPU mask).
inline int onlineCores()
{
    return int(::sysconf(_SC_NPROCESSORS_ONLN));
}

inline int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : onlineCores();
}

// The first line of every benchmark's report: figures only compare on a machine like it.
inline void printMachine()
{
    const int online = onlineCores(), usable = usableCores();
    if (usable == online)
        std::printf("machine: %d cores", online);
    else
        std::printf("machine: %d cores, %d usable by this process", online, usable);
    std::printf("%s\n", smoke() ? "; smoke run: tiny sizes, one round, goals not enforced" : "");
    std::fflush(stdout);
}

// The exit code for the goals: a smoke run never fails on them.
inline int goalStatus(bool goalsMet)
{
    return goalsMet || smoke() ? 0 : GoalMissed;
}

// A listening TCP socket on a free loopback port, for a bare server of a benchmark; -1 on
// failure. The port is written to `port`.
inline int listenOnLoopback(int& port, int backlog = 4)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace BenchUtil
