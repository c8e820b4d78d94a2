// Idle cost: processor time and resident memory of the logged-in client doing nothing but its
// one-second timer and its polling, against a minimal Qt Widgets program that shows one window
// and runs a one-second timer, all in the same run and side by side, offscreen.
//
// Starts parlox-server on a free loopback port with the demo accounts, and these programs,
// each with a home of its own:
//   - the baseline, three times (the goals use the median);
//   - the client logged in as 10001 with no history;
//   - the client logged in as 10002 with a history of 10,000 messages with 10001, shown in an
//     open conversation (written through the storage classes before the start);
//   - the client logged in as an account with one friend, and as one with 1,000 friends
//     (added to the server's database before the start).
// After all are up and a settling time, it measures each process over the same window.
//
//   bench_idle [--smoke] [seconds]   (default 60; PARLOX_SERVER_BINARY names another server
//                                     binary; a smoke run: 1 s after 1 s, 300 records,
//                                     100 friends, goals not enforced)
//
// Goals: processor time at most 2x the baseline's; resident memory at most twice the
// baseline's plus the size of the loaded history; the client with 1,000 friends at most 1.5x
// the processor time of the one with a single friend. Exits 1 when a goal is missed.
#include "bench/common/benchutil.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

int historyRecords()
{
    return BenchUtil::pick(300, 10000);
}
int manyFriends()
{
    return BenchUtil::pick(100, 1000);
}
// Accounts of the friend-list runs, with their friends numbered right after them.
constexpr int OneFriendAccount = 40000;
constexpr int ManyFriendsAccount = 50000;
// The start-up tasks (own state, friend list, remarks, first poll) run in the first ticks,
// and the composer's caret rests 10 s after the last input (the log-in): idle is what comes
// after both.
int settleSeconds()
{
    return BenchUtil::pick(1, 15);
}

long long nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000LL + t.tv_nsec / 1000000;
}

struct Child {
    pid_t pid = -1;
    int out = -1; // read end of its standard output
    std::string seen;
};

std::vector<std::string> environmentFor(const std::string& home)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s(*e);
        if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0
            || s.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        env.push_back(s);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
    env.push_back("XDG_RUNTIME_DIR=" + home);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    return env;
}

Child spawn(const std::vector<std::string>& args, const std::string& home)
{
    Child child;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> envStrings = environmentFor(home);
    std::vector<char*> env;
    for (auto& s : envStrings)
        env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        child.pid = -1;
        return child;
    }
    child.out = pipeFds[0];
    return child;
}

// Reads the child's output until it contains text; false on time-out or end of output.
bool waitFor(Child& child, const std::string& text, int timeoutMs)
{
    const long long end = nowMs() + timeoutMs;
    while (child.seen.find(text) == std::string::npos) {
        const long long left = end - nowMs();
        if (left <= 0)
            return false;
        pollfd p { child.out, POLLIN, 0 };
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(child.out, buf, sizeof buf);
        if (n <= 0)
            return false;
        child.seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int runToEnd(
    const std::vector<std::string>& args, const std::string& home, std::string* output = nullptr)
{
    Child child = spawn(args, home);
    if (child.pid < 0)
        return -1;
    waitFor(child, "\x01never", 60000);
    close(child.out);
    if (output)
        *output = child.seen;
    int status = 0;
    waitpid(child.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(Child& child)
{
    if (child.pid <= 0)
        return;
    kill(child.pid, SIGTERM);
    const long long end = nowMs() + 10000;
    int status = 0;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (nowMs() > end) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            break;
        }
        usleep(20000);
    }
    if (child.out >= 0)
        close(child.out);
    child.pid = -1;
}

std::string readFile(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Processor time (user + system) of a process, per thread, in milliseconds: the run time of
// each live thread (nanoseconds, /proc/<pid>/task/<tid>/schedstat). The difference of two
// readings counts each thread from its first reading (or its start) to the second; the
// process's tick count (/proc/<pid>/stat, 10 ms steps) is kept as a cross-check.
struct CpuReading {
    std::map<std::string, double> threadsMs;
    std::map<std::string, std::string> threadNames;
    double ticksMs = 0;
    double since(const CpuReading& start) const
    {
        double ms = 0;
        for (const auto& [tid, value] : threadsMs) {
            const auto before = start.threadsMs.find(tid);
            ms += value - (before == start.threadsMs.end() ? 0 : before->second);
        }
        return ms;
    }
    // The same per thread name ("QNetworkAccessM", "Qt bearer threa", the program's own).
    std::map<std::string, double> byName(const CpuReading& start) const
    {
        std::map<std::string, double> out;
        for (const auto& [tid, value] : threadsMs) {
            const auto before = start.threadsMs.find(tid);
            const auto name = threadNames.find(tid);
            out[name == threadNames.end() ? tid : name->second] +=
                value - (before == start.threadsMs.end() ? 0 : before->second);
        }
        return out;
    }
};

CpuReading cpuMs(pid_t pid)
{
    CpuReading reading;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* dir = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string s = readFile(base + "/task/" + e->d_name + "/schedstat");
            reading.threadsMs[e->d_name] = std::strtod(s.c_str(), nullptr) / 1e6;
            std::string name = readFile(base + "/task/" + e->d_name + "/comm");
            name.erase(name.find_last_not_of('\n') + 1);
            reading.threadNames[e->d_name] = name;
        }
        closedir(dir);
    }
    const std::string stat = readFile(base + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos) {
        // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
        const char* p = stat.c_str() + paren + 2;
        unsigned long long values[13] = {};
        char state = 0;
        if (std::sscanf(p, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state,
                &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                &values[7], &values[8], &values[9], &values[10], &values[11])
            == 13) {
            reading.ticksMs = (values[10] + values[11]) * 1000.0 / sysconf(_SC_CLK_TCK);
        }
    }
    return reading;
}

// A field of /proc/<pid>/status in kibibytes ("VmRSS", "VmHWM").
long statusKiB(pid_t pid, const char* field)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    const size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size());
}

long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

struct Measured {
    const char* name = "";
    Child child;
    std::string home;
    CpuReading cpuStart;
    double cpu = 0;
    double cpuTicks = 0; // the same from the tick count, 10 ms steps
    std::map<std::string, double> cpuByThread;
    long rssKiB = 0;
    long peakKiB = 0;
    long historyBytes = 0;
};

} // namespace

int main(int argc, char* argv[])
{
    BenchUtil::takeSmokeFlag(argc, argv);
    const int seconds =
        argc > 1 ? std::max(BenchUtil::pick(1, 5), std::atoi(argv[1])) : BenchUtil::pick(1, 60);
    BenchUtil::printMachine();
    const std::string parlox = IDLE_PARLOX;
    const std::string minimal = IDLE_MINIMAL;
    // The server of this build, or another one named in the environment (as for the tests).
    const char* serverOverride = std::getenv("PARLOX_SERVER_BINARY");
    const std::string server = serverOverride && *serverOverride ? serverOverride : IDLE_SERVER;

    char rootTemplate[] = "/tmp/parlox-bench-idle-XXXXXX";
    const char* rootDir = mkdtemp(rootTemplate);
    if (!rootDir) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string root = rootDir;
    const std::string db = root + "/server.db";
    int status = 2;
    Child serverChild;
    std::string historyFile; // the history program names the file it wrote
    // Three baselines: a program this quiet costs a few tens of milliseconds a minute, so one
    // measurement of it is noisy; the goals use the median.
    std::vector<Measured> runs(7);
    runs[0].name = "minimal Qt window, 1 s timer";
    runs[0].home = root + "/minimal";
    runs[3].name = "minimal, second";
    runs[3].home = root + "/minimal2";
    runs[4].name = "minimal, third";
    runs[4].home = root + "/minimal3";
    runs[1].name = "parlox, no history";
    runs[1].home = root + "/alice";
    const std::string historyName = "parlox, " + std::to_string(historyRecords()) + " records";
    runs[2].name = historyName.c_str();
    runs[2].home = root + "/bob";
    runs[5].name = "parlox, 1 friend";
    runs[5].home = root + "/onefriend";
    const std::string manyName = "parlox, " + std::to_string(manyFriends()) + " friends";
    runs[6].name = manyName.c_str();
    runs[6].home = root + "/manyfriends";
    const std::string oneFriendID = std::to_string(OneFriendAccount);
    const std::string manyFriendsID = std::to_string(ManyFriendsAccount);
    for (Measured& m : runs)
        mkdir(m.home.c_str(), 0700);

    if (runToEnd({ server, "demo-seed", "--db", db }, root) != 0) {
        std::fprintf(stderr, "cannot seed the server's database\n");
    } else if (runToEnd({ parlox, "--history", "10002", "10001", std::to_string(historyRecords()) },
                   runs[2].home, &historyFile)
        != 0) {
        std::fprintf(stderr, "cannot write the history\n");
    } else if (runToEnd({ parlox, "--friends", db, oneFriendID, "1" }, root) != 0
        || runToEnd({ parlox, "--friends", db, manyFriendsID, std::to_string(manyFriends()) }, root)
            != 0) {
        std::fprintf(stderr, "cannot add the friend-list accounts\n");
    } else {
        serverChild = spawn({ server, "serve", "--db", db, "--listen", "127.0.0.1:0" }, root);
        if (serverChild.pid < 0 || !waitFor(serverChild, "\n", 15000)) {
            std::fprintf(stderr, "the server did not start: %s\n", serverChild.seen.c_str());
        } else {
            const std::string line = serverChild.seen.substr(0, serverChild.seen.find('\n'));
            const std::string address = line.substr(line.rfind(' ') + 1);

            // The size of the history the client loads: the file as written.
            historyFile = historyFile.substr(0, historyFile.find('\n'));
            runs[2].historyBytes = fileSize(historyFile);
            for (int i : { 0, 3, 4 })
                runs[i].child = spawn({ minimal }, runs[i].home);
            runs[1].child = spawn({ parlox, address, "10001", "alice1" }, runs[1].home);
            runs[2].child = spawn({ parlox, address, "10002", "bob2" }, runs[2].home);
            runs[5].child =
                spawn({ parlox, address, oneFriendID, "pw" + oneFriendID }, runs[5].home);
            runs[6].child =
                spawn({ parlox, address, manyFriendsID, "pw" + manyFriendsID }, runs[6].home);
            bool up = true;
            for (Measured& m : runs) {
                if (m.child.pid < 0 || !waitFor(m.child, "ready\n", 30000)) {
                    std::fprintf(stderr, "%s did not come up\n", m.name);
                    up = false;
                }
            }
            if (up) {
                sleep(static_cast<unsigned>(settleSeconds()));
                for (Measured& m : runs)
                    m.cpuStart = cpuMs(m.child.pid);
                sleep(static_cast<unsigned>(seconds));
                for (Measured& m : runs) {
                    const CpuReading end = cpuMs(m.child.pid);
                    m.cpu = end.since(m.cpuStart);
                    m.cpuTicks = end.ticksMs - m.cpuStart.ticksMs;
                    m.cpuByThread = end.byName(m.cpuStart);
                    m.rssKiB = statusKiB(m.child.pid, "VmRSS");
                    m.peakKiB = statusKiB(m.child.pid, "VmHWM");
                }
                status = 0;
            }
            for (Measured& m : runs)
                stop(m.child);
        }
        stop(serverChild);
    }
    const std::string cleanup = "rm -rf '" + root + "'";
    [[maybe_unused]] const int ignored = std::system(cleanup.c_str());
    if (status != 0)
        return BenchUtil::CheckFailed;

    const auto median3 = [&runs](auto field) {
        std::vector<double> v { double(runs[0].*field), double(runs[3].*field),
            double(runs[4].*field) };
        std::sort(v.begin(), v.end());
        return v[1];
    };
    const double baseCpuMs = median3(&Measured::cpu);
    const double baseRssKiB = median3(&Measured::rssKiB);
    std::printf("idle over %d s after %d s of settling, offscreen platform, side by side:\n",
        seconds, settleSeconds());
    std::printf("  %-30s %9s %9s %7s %9s %9s %9s\n", "", "CPU ms", "(ticks)", "CPU %", "RSS MiB",
        "peak MiB", "history");
    for (const Measured& m : runs) {
        std::printf("  %-30s %9.1f %9.0f %6.2f%% %9.1f %9.1f %8.2fM\n", m.name, m.cpu, m.cpuTicks,
            m.cpu / (seconds * 10.0), m.rssKiB / 1024.0, m.peakKiB / 1024.0,
            m.historyBytes / 1048576.0);
        for (const auto& [name, ms] : m.cpuByThread)
            std::printf("      thread %-22s %9.1f\n", name.c_str(), ms);
    }
    bool met = true;
    std::printf("  baseline (median of the three minimal programs): CPU %.1f ms, RSS %.1f MiB\n",
        baseCpuMs, baseRssKiB / 1024.0);
    // A baseline below a millisecond would make any ratio meaningless: count at least 1 ms.
    const double baseCpu = std::max(baseCpuMs, 1.0);
    for (size_t i = 1; i <= 2; ++i) {
        const Measured& m = runs[i];
        const double cpuRatio = m.cpu / baseCpu;
        const double rssLimit = 2.0 * baseRssKiB + m.historyBytes / 1024.0;
        const double rssRatio = m.rssKiB / baseRssKiB;
        const bool cpuMet = cpuRatio <= 2.0;
        const bool rssMet = m.rssKiB <= rssLimit;
        std::printf("  %s: CPU %.2fx (goal at most 2x) %s; RSS %.2fx, %.1f MiB against at most "
                    "%.1f MiB (2x baseline + history) %s\n",
            m.name, cpuRatio, cpuMet ? "met" : "MISSED", rssRatio, m.rssKiB / 1024.0,
            rssLimit / 1024.0, rssMet ? "met" : "MISSED");
        met = met && cpuMet && rssMet;
    }
    // The friend list: answers twice a minute, remarks once, and the list drawn, for 1,000
    // rows against one. Counted from 1 ms as the baseline.
    const double friendsRatio = runs[6].cpu / std::max(runs[5].cpu, 1.0);
    const bool friendsMet = friendsRatio <= 1.5;
    std::printf("  %s against %s: CPU %.2fx (goal at most 1.5x) %s\n", runs[6].name, runs[5].name,
        friendsRatio, friendsMet ? "met" : "MISSED");
    met = met && friendsMet;
    return BenchUtil::goalStatus(met);
}
