// Start-up time: from spawning the process to the first expose of its first window, for
// parlox (the log-in window) and for a minimal Qt Widgets program, both offscreen, measured
// alternately in the same run. Prints the medians and their ratio; exits 1 when the ratio
// is above the goal of 1.3. The processor time each launch used (user and system, until it
// exited right after the expose) is printed too: on a busy machine it varies less than the
// wall-clock time.
//   bench_startup [--smoke] [launches of each, default 21; 1 for a smoke run] [program]
// A program named after the count is launched in place of parlox's start-up program (to
// compare builds of it, linked differently say, against the same baseline).
#include "bench/common/benchutil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Each launch runs one program under a throwaway home directory and reads a monotonic timestamp
// from the child's standard output, so the interval spans two processes but one clock. The main
// routine launches each program once untimed, then in alternating pairs, and compares the medians.
// A negative time means a failed launch and ends the run with status 2, distinct from 1 for a
// missed goal.
extern char** environ;

namespace {

// CLOCK_MONOTONIC is system-wide, so a reading taken here can be subtracted from one the child
// takes on the same clock.
long long nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

constexpr double Goal = 1.3;

struct Launch {
    double shownMs = -1; // from spawn to the child's reported first expose; -1: it failed
    double cpuMs = 0; // the child's processor time, user and system
};

Launch launch(const std::string& program, const std::string& home)
{
    Launch result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string s(*e);
        if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0
            || s.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        envStrings.push_back(s);
    }
    envStrings.push_back("HOME=" + home);
    envStrings.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    envStrings.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    envStrings.push_back("XDG_RUNTIME_DIR=" + home);
    envStrings.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> env;
    for (auto& s : envStrings)
        env.push_back(s.data());
    env.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = { arg0.data(), nullptr };

    pid_t pid;
    const long long start = nowNs();
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    const long long shown = std::atoll(text.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || shown <= start)
        return result;
    result.shownMs = (shown - start) / 1e6;
    result.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return result;
}

// Takes a copy to sort and needs at least one element. With 21 values it returns v[10]; with 4,
// the mean of v[1] and v[2].
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char* argv[])
{
    BenchUtil::takeSmokeFlag(argc, argv);
    const std::string parlox = argc > 2 ? argv[2] : STARTUP_PARLOX;
    const std::string minimal = STARTUP_MINIMAL;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : BenchUtil::pick(1, 21);
    BenchUtil::printMachine();

    char homeTemplate[] = "/tmp/parlox-bench-startup-XXXXXX";
    const char* home = mkdtemp(homeTemplate);
    if (!home) {
        std::perror("mkdtemp");
        return 2;
    }

    // One warm-up each so that both start from a warm page cache.
    if (launch(parlox, home).shownMs < 0 || launch(minimal, home).shownMs < 0) {
        std::fprintf(stderr, "a start-up program failed to show its window\n");
        return BenchUtil::CheckFailed;
    }
    std::vector<double> a, b, cpuA, cpuB;
    for (int i = 0; i < rounds; ++i) {
        const Launch x = launch(parlox, home);
        const Launch y = launch(minimal, home);
        if (x.shownMs < 0 || y.shownMs < 0) {
            std::fprintf(stderr, "a start-up program failed in round %d\n", i);
            return BenchUtil::CheckFailed;
        }
        a.push_back(x.shownMs);
        b.push_back(y.shownMs);
        cpuA.push_back(x.cpuMs);
        cpuB.push_back(y.cpuMs);
    }
    std::string cleanup = std::string("rm -rf '") + home + "'";
    [[maybe_unused]] const int ignored = std::system(cleanup.c_str());

    const double ma = median(a);
    const double mb = median(b);
    const double ratio = ma / mb;
    std::printf("start-up to first window shown, offscreen, median of %d runs:\n", rounds);
    std::printf("  parlox log-in window      %8.1f ms   processor %6.1f ms\n", ma, median(cpuA));
    std::printf("  minimal Qt Widgets window %8.1f ms   processor %6.1f ms\n", mb, median(cpuB));
    std::printf("  ratio %.2fx (goal at most %.2fx); processor time ratio %.2fx\n", ratio, Goal,
        median(cpuA) / median(cpuB));
    return BenchUtil::goalStatus(ratio <= Goal);
}
