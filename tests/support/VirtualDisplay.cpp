/*
 * Runs the current test again as a child of the test binary on a private Xvfb server, and judges
 * it from outside. The parent starts Xvfb on a random display number and confirms it over a pipe.
 * It then interns the window manager atoms over its own connection and spawns itself with a gtest
 * filter and a marker variable, which makes runTest run the body. The child's stdout and stderr go
 * to a temporary log. The server stops when the VirtualDisplay leaves scope, after the child has
 * been reaped.
 */
#include "support/VirtualDisplay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

// Last: X11's macros (Bool, None, Status) would break the headers above.
#include "support/Xlib.h"

// POSIX leaves this declaration to the program; spawn copies every entry except DISPLAY into each
// child's environment.
extern char** environ;

namespace tessarin::ombrant
{

namespace
{
// runCurrentTest puts this into the child's environment, and runTest checks it to choose between
// running the body and spawning a child.
constexpr const char* childFlag = "OMBRANT_VIRTUAL_DISPLAY_CHILD";

// The framework looks these up without creating them and then uses them in window
// properties: on a bare server with no window manager that is a BadAtom error, which ends the
// process. A window manager would have created them; interning them is enough.
const char* const windowManagerAtoms[] = {
    "WM_PROTOCOLS",
    "WM_TAKE_FOCUS",
    "WM_DELETE_WINDOW",
    "WM_CHANGE_STATE",
    "WM_STATE",
    "_NET_WM_PING",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_ALLOWED_ACTIONS",
    "_NET_WM_ACTION_RESIZE",
    "_NET_WM_ACTION_FULLSCREEN",
    "_NET_WM_ACTION_MINIMIZE",
    "_NET_WM_ACTION_CLOSE",
    "_NET_FRAME_EXTENTS",
    "_NET_WORKAREA",
    "_MOTIF_WM_HINTS",
};

// Returns the first existing file with that name in a PATH directory. /usr/bin:/bin is used when
// PATH is unset, /usr/bin is always tried last, and empty entries are skipped.
std::optional<std::string> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    juce::StringArray dirs;
    dirs.addTokens(path != nullptr ? path : "/usr/bin:/bin", ":", "");
    dirs.add("/usr/bin");
    for (const auto& dir : dirs)
    {
        const auto file = juce::File(dir).getChildFile(name);
        if (dir.isNotEmpty() && file.existsAsFile())
            return file.getFullPathName().toStdString();
    }
    return std::nullopt;
}

// Starts args[0] by its full path, since posix_spawn does no PATH search, and returns the pid or
// -1. The child's environment is extraEnv followed by the parent's entries without DISPLAY, so the
// only display a child can see is one passed in extraEnv.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::string& outputFile)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0)
            envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // File actions apply in order, so descriptor 2 becomes a copy of the freshly opened output
    // file, not of the parent's stderr.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the process; past the timeout it is killed. The exit status, or -1.
int waitFor(pid_t pid, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        juce::Thread::sleep(20);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

// Low display numbers are avoided: a process without DISPLAY falls back to :0, and must not
// find (and then lose) this server.
VirtualDisplay::VirtualDisplay()
{
    const auto xvfb = findProgram("Xvfb");
    juce::Random random;
    // Up to 20 numbers in 200..4199 are tried, stopping at the first one Xvfb confirms; with no
    // Xvfb found, none is tried and name() stays empty.
    for (int attempt = 0; xvfb && attempt < 20 && displayName.empty(); ++attempt)
        start(*xvfb, 200 + random.nextInt(4000));
}

VirtualDisplay::~VirtualDisplay()
{
    stop();
}

// Xvfb writes the display number to the pipe once it accepts connections, and exits at once
// when the number is taken.
void VirtualDisplay::start(const std::string& program, int number)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid = spawn({program, ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                 "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                {}, "/dev/null");
    // Closing the parent's copy of the write end lets read see end of file as soon as Xvfb exits,
    // instead of waiting out the 10 s poll.
    close(fds[1]);
    std::string written;
    pollfd p{fds[0], POLLIN, 0};
    // Stops at a newline, at end of file or after 10 s without data; a failed spawn skips the loop
    // and leaves written empty.
    while (pid > 0 && poll(&p, 1, 10000) > 0)
    {
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        written += c;
    }
    close(fds[0]);
    // Example: for number 1234, Xvfb writes 1234 and a newline, written is "1234" and the name
    // becomes ":1234". Anything else, including nothing, stops the server so the constructor can
    // try another number.
    if (written == std::to_string(number))
        displayName = ":" + written;
    else
        stop();
}

void VirtualDisplay::stop()
{
    // SIGTERM gets 5 s before waitFor escalates to SIGKILL. Resetting pid makes a later call, such
    // as the destructor's after a failed start, do nothing.
    if (pid > 0)
    {
        kill(pid, SIGTERM);
        waitFor(pid, 5000);
        pid = -1;
    }
}

bool VirtualDisplay::ChildRun::passed() const
{
    // Exit status 0 alone is not enough: a child whose filter matched no test prints a summary of
    // 0 tests and does not pass.
    return status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos;
}

void VirtualDisplay::runTest(const std::function<void()>& body, std::string* childOutput,
                             int timeoutMs)
{
    if (std::getenv(childFlag) != nullptr)
    {
        body();
        return;
    }
    std::string missing;
    const auto run = runCurrentTest(missing, timeoutMs);
    if (!run)
        GTEST_SKIP() << missing;
    EXPECT_TRUE(run->passed()) << "the run on the virtual display failed:\n" << run->output;
    if (childOutput != nullptr)
        *childOutput = run->output;
}

std::optional<VirtualDisplay::ChildRun> VirtualDisplay::runCurrentTest(std::string& missing,
                                                                       int timeoutMs)
{
    if (!findProgram("Xvfb"))
    {
        missing = "Xvfb is not installed";
        return std::nullopt;
    }
    Xlib x;
    if (!x.usable())
    {
        missing = "libX11 is not installed";
        return std::nullopt;
    }

    ChildRun run;
    VirtualDisplay screen;
    if (screen.name().empty())
    {
        run.output = "Xvfb did not start";
        return run;
    }
    Display* display = x.openDisplay(screen.name().c_str());
    if (display == nullptr)
    {
        run.output = "cannot open " + screen.name();
        return run;
    }
    // With False the server creates each atom that does not exist yet. The sync waits until it has
    // handled them, before the child starts.
    for (const auto* atom : windowManagerAtoms)
        x.internAtom(display, atom, False);
    x.sync(display, False);

    const auto log = juce::File::createTempFile(".log");
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For a test Suite.Name this is --gtest_filter=Suite.Name, so the child runs only the current
    // test.
    const auto filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const pid_t child =
        spawn({self.getFullPathName().toStdString(), filter},
              {"DISPLAY=" + screen.name(), std::string(childFlag) + "=1", "AVAHI_COMPAT_NOWARN=1"},
              log.getFullPathName().toStdString());
    if (child > 0)
        run.status = waitFor(child, timeoutMs);
    x.closeDisplay(display);
    run.output = child > 0 ? log.loadFileAsString().toStdString() : "the child did not start";
    log.deleteFile();
    return run;
}
} // namespace tessarin::ombrant
