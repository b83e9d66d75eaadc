/*
 * Builds and tears down a throwaway Linux network namespace for tests, making every change by
 * running iproute2's ip as a child process. The constructor first deletes namespaces left by dead
 * test processes. It then picks an IPv4 /30 and an IPv6 /64 that no local address uses, creates
 * the namespace and a veth pair, and addresses both ends; a failing step removes what was made.
 * Later calls change the inside end through ip -n, and runInside runs test code within the
 * namespace.
 */
#include "support/NetNamespace.h"

#if defined(__linux__)

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tessarin::ombrant
{

namespace
{
// Each namespace made here is named this prefix, then the creating process id, a dash and a
// serial; removeStale relies on that shape to recover the pid.
constexpr const char* namePrefix = "ombrant-";
constexpr int blackHoleTable = 231;

std::string ipPath()
{
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH"))
    {
        std::stringstream parts(path);
        std::string folder;
        while (std::getline(parts, folder, ':'))
            folders.push_back(folder);
    }
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        folders.push_back(folder);
    for (const auto& folder : folders)
        if (!folder.empty() && ::access((folder + "/ip").c_str(), X_OK) == 0)
            return folder + "/ip";
    return {};
}

// Runs `ip` with these arguments; its exit status, with what it printed in `output`.
int runIp(const std::vector<std::string>& args, std::string& output)
{
    const auto path = ipPath();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2];
    // The pipe is close-on-exec, so the child keeps only the copies that dup2 makes as its stdout
    // and stderr, which do not inherit that flag; both streams land in one output string.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    output.clear();
    char buffer[512];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof(buffer))) != 0;)
    {
        if (got > 0)
            output.append(buffer, (std::size_t)got);
        else if (errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    if (spawned != 0)
        return -1;
    int status = 0;
    // Retries when a signal interrupts waitpid; a child killed by a signal counts as -1, the same
    // as a failure to run.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ip(const std::vector<std::string>& args)
{
    std::string output;
    if (runIp(args, output) != 0)
    {
        std::string command = "ip";
        for (const auto& arg : args)
            command += " " + arg;
        throw std::runtime_error("NetNamespace: '" + command + "' failed: " + output);
    }
}

// Namespaces left behind by test processes that are gone (a crash, a kill).
void removeStale()
{
    std::string list;
    if (runIp({"netns", "list"}, list) != 0)
        return;
    std::stringstream lines(list);
    std::string line;
    while (std::getline(lines, line))
    {
        // The first word of a line is the name; "ombrant-4242-0 (id: 3)" gives "ombrant-4242-0",
        // and strtol below reads 4242, stopping at the dash.
        const auto name = line.substr(0, line.find(' '));
        if (name.rfind(namePrefix, 0) != 0)
            continue;
        const long pid =
            std::strtol(name.c_str() + std::char_traits<char>::length(namePrefix), nullptr, 10);
        // Signal 0 only probes for the process, and only ESRCH means it is gone, so a live process
        // of another user (EPERM) keeps its namespace. Deletion errors are ignored.
        if (pid > 0 && ::kill((pid_t)pid, 0) != 0 && errno == ESRCH)
        {
            std::string ignored;
            runIp({"netns", "del", name}, ignored);
        }
    }
}

// A subnet counts as taken when ip lists any local address in it, and also when ip itself fails.
bool inUse(const std::string& subnet)
{
    std::string output;
    return runIp({"-o", "addr", "show", "to", subnet}, output) != 0 || !output.empty();
}
} // namespace

std::string NetNamespace::unavailableReason()
{
    if (::geteuid() != 0)
        return "needs root to make a network namespace";
    if (ipPath().empty())
        return "needs iproute2's ip";
    return {};
}

NetNamespace::NetNamespace()
{
    static std::atomic<int> made{0};
    const int serial = made++;
    const auto pid = std::to_string(::getpid());
    nsName = namePrefix + pid + "-" + std::to_string(serial);
    // Interface names have at most 15 characters.
    outsideLink = "omb" + pid + "o" + std::to_string(serial % 100);
    insideLink = "omb" + pid + "i" + std::to_string(serial % 100);

    removeStale();
    try
    {
        // A /30 and a /64 no address of this machine is in; the process and the serial spread
        // concurrent runs apart.
        int index = (int)((::getpid() * 16 + serial) % 16384);
        for (int tries = 0;; ++tries, index = (index + 1) % 16384)
        {
            const std::string base = "10.231." + std::to_string(index / 64) + ".";
            const int host = (index % 64) * 4;
            char prefix6[64];
            std::snprintf(prefix6, sizeof(prefix6), "fd4f:6d62:6e74:%x::", index);
            if (tries == 64)
                throw std::runtime_error("NetNamespace: no free subnet in 10.231.0.0/16");
            if (inUse(base + std::to_string(host) + "/30") || inUse(std::string(prefix6) + "/64"))
                continue;
            outside4 = base + std::to_string(host + 1);
            inside4 = base + std::to_string(host + 2);
            outside6 = std::string(prefix6) + "1";
            inside6 = std::string(prefix6) + "2";
            break;
        }

        // The namespace must exist before the inside link can move into it, and the inside end is
        // configured only after the move, through insideIp.
        ip({"netns", "add", nsName});
        ip({"link", "add", outsideLink, "type", "veth", "peer", "name", insideLink});
        ip({"link", "set", insideLink, "netns", nsName});
        ip({"addr", "add", outside4 + "/30", "dev", outsideLink});
        // No duplicate address detection: the addresses are usable at once.
        ip({"addr", "add", outside6 + "/64", "dev", outsideLink, "nodad"});
        ip({"link", "set", outsideLink, "up"});
        insideIp({"addr", "add", inside4 + "/30", "dev", insideLink});
        insideIp({"addr", "add", inside6 + "/64", "dev", insideLink, "nodad"});
        insideIp({"link", "set", "lo", "up"});
        insideIp({"link", "set", insideLink, "up"});
    }
    catch (...)
    {
        remove();
        throw;
    }
}

NetNamespace::~NetNamespace()
{
    remove();
}

void NetNamespace::insideIp(std::vector<std::string> args)
{
    args.insert(args.begin(), {"-n", nsName});
    ip(args);
}

void NetNamespace::setInsideLinkUp(bool up)
{
    insideIp({"link", "set", insideLink, up ? "up" : "down"});
}

void NetNamespace::blackHole(const std::string& insideAddress)
{
    const bool v6 = insideAddress.find(':') != std::string::npos;
    const std::string family = v6 ? "-6" : "-4";
    const std::string table = std::to_string(blackHoleTable);
    // Preference 100 puts this rule ahead of the main table's; each call adds one rule sending
    // traffic from that source to the private table.
    insideIp({family, "rule", "add", "from", insideAddress, "table", table, "pref", "100"});
    // The blackhole default route is added once per family and shared by every address blackholed
    // in that family.
    if (!blackHoleTables[v6])
    {
        insideIp({family, "route", "add", "blackhole", "default", "table", table});
        blackHoleTables[v6] = true;
    }
}

void NetNamespace::runInside(const std::function<void()>& fn)
{
    std::exception_ptr failure;
    // setns changes only the calling thread's namespace, so the work runs on a fresh thread that
    // ends afterwards, leaving the test thread where it was.
    std::thread inside(
        [&]
        {
            try
            {
                const int fd = ::open(("/var/run/netns/" + nsName).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                {
                    if (fd >= 0)
                        ::close(fd);
                    throw std::runtime_error("NetNamespace: cannot enter " + nsName);
                }
                ::close(fd);
                fn();
            }
            catch (...)
            {
                // An exception cannot cross threads directly: it is captured here and rethrown on
                // the caller after join.
                failure = std::current_exception();
            }
        });
    inside.join();
    if (failure)
        std::rethrow_exception(failure);
}

void NetNamespace::remove() noexcept
{
    std::string ignored;
    // Deleting the namespace takes its end of the pair with it, and so the other end too; the
    // link is deleted by name in case it never made it into the namespace.
    runIp({"netns", "del", nsName}, ignored);
    runIp({"link", "del", outsideLink}, ignored);
}

} // namespace tessarin::ombrant

#endif
