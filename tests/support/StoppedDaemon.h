#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace tessarin::ombrant
{

// The DNS-SD daemon stopped with SIGSTOP: alive, so every call into it waits for an answer that
// does not come, as under an mDNS storm. The daemon is shared by everything on the machine, so
// it is resumed whatever happens: when this goes, by a watchdog process when the test process
// dies or is killed, and by the same watchdog at the latest after `limitMs`.
class StoppedDaemon
{
public:
    // The avahi-daemon serving the bus, by the pid file it writes; 0 when none runs.
    static pid_t daemonPid()
    {
        long pid = 0;
        if (!(std::ifstream("/run/avahi-daemon/pid") >> pid) || pid <= 0)
            return 0;
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
        return name == "avahi-daemon" ? (pid_t)pid : 0;
    }

    // The state letter of /proc/PID/stat ('T' while stopped); 0 when there is no such process.
    static char state(pid_t pid)
    {
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        const auto end = stat.rfind(") ");
        return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
    }

    // Threads of `process` named `threadName` inside a poll() longer than any wait of the
    // project's own (at most a few hundred ms): a blocking call waiting on the daemon (D-Bus
    // gives a call 25 s).
    static int threadsWaitingOnIt(pid_t process, const std::string& threadName)
    {
        const auto tasks = "/proc/" + std::to_string(process) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr)
            return 0;
        int waiting = 0;
        while (const dirent* entry = ::readdir(dir))
        {
            if (entry->d_name[0] == '.')
                continue;
            const auto task = tasks + "/" + entry->d_name;
            std::string name;
            std::getline(std::ifstream(task + "/comm"), name);
            if (name == threadName && pollTimeoutMs(process, task) > longestOwnWaitMs)
                ++waiting;
        }
        ::closedir(dir);
        return waiting;
    }

    explicit StoppedDaemon(int limitMs, pid_t pid = daemonPid()) : daemon(pid)
    {
        if (daemon <= 0)
            return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
        {
            daemon = 0;
            return;
        }
        watchdog = ::fork();
        if (watchdog == 0)
            watch(fds[0], daemon, limitMs); // never returns
        ::close(fds[0]);
        release = fds[1];
        if (watchdog < 0)
        {
            ::close(release);
            release = -1;
            daemon = 0;
            return;
        }
        ::kill(daemon, SIGSTOP);
        // The signal is delivered asynchronously: return once it has taken effect.
        for (int i = 0; i < 200 && state(daemon) != 'T'; ++i)
            ::usleep(10000);
    }

    ~StoppedDaemon() { resume(); }

    // True once the daemon is stopped: false when there was none, or no watchdog could start.
    bool engaged() const { return daemon > 0 && state(daemon) == 'T'; }
    pid_t pid() const { return daemon; }

    void resume()
    {
        if (daemon <= 0)
            return;
        ::kill(daemon, SIGCONT);
        const char done = 1;
        if (::write(release, &done, 1) != 1)
        {
            // The watchdog resumes it once more when it sees the pipe close: harmless.
        }
        ::close(release);
        ::waitpid(watchdog, nullptr, 0);
        daemon = 0;
    }

private:
    static constexpr double longestOwnWaitMs = 1000.0;

    // The timeout of the poll() or ppoll() the thread is in, in ms; negative when it is in
    // neither, infinite when it waits without one.
    static double pollTimeoutMs(pid_t process, const std::string& task)
    {
        std::string line;
        std::getline(std::ifstream(task + "/syscall"), line);
        std::istringstream fields(line);
        long number = -1;
        std::string arg[3];
        if (!(fields >> number >> arg[0] >> arg[1] >> arg[2]))
            return -1.0; // "running", or not inside a call
        const auto value = std::stoull(arg[2], nullptr, 16);
#if defined(SYS_poll)
        if (number == SYS_poll)
        {
            const int timeout = (int)(std::uint32_t)value;
            return timeout < 0 ? 1e18 : timeout;
        }
#endif
        if (number == SYS_ppoll)
        {
            if (value == 0)
                return 1e18;
            timespec limit{};
            const auto mem = "/proc/" + std::to_string(process) + "/mem";
            const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
            const bool read = fd >= 0 && ::pread(fd, &limit, sizeof(limit), (off_t)value) ==
                                             (ssize_t)sizeof(limit);
            if (fd >= 0)
                ::close(fd);
            return read ? limit.tv_sec * 1000.0 + limit.tv_nsec / 1e6 : -1.0;
        }
        return -1.0;
    }

    // The watchdog, in a child forked from a process with many threads: only async-signal-safe
    // calls, and none of the parent's descriptors but its end of the pipe, so that it keeps no
    // socket of a test open. A byte from the parent means it resumed the daemon itself; the end
    // of the pipe without one means it died.
    [[noreturn]] static void watch(int pipe, pid_t daemon, int limitMs)
    {
        ::dup2(pipe, 0);
        if (::close_range(1, ~0U, 0) != 0)
            for (int fd = 1; fd < 1024; ++fd)
                ::close(fd);
        pollfd entry{0, POLLIN, 0};
        char done = 0;
        if (::poll(&entry, 1, limitMs) <= 0 || ::read(0, &done, 1) != 1)
            ::kill(daemon, SIGCONT);
        ::_exit(0);
    }

    pid_t daemon = 0;
    pid_t watchdog = -1;
    int release = -1;
};
} // namespace tessarin::ombrant
