#pragma once

#include <optional>
#include <string>

namespace tessarin::ombrant
{

// An Xvfb on a free display for tests that open real windows, stopped with the object.
//
// A test runs itself again in a child process with DISPLAY pointing at the server, so that the
// framework in the test process (which may already have given up on a missing display) is never
// asked to connect:
//
//     if (VirtualDisplay::isChild()) { ...open windows, assert...; return; }
//     std::string missing;
//     const auto run = VirtualDisplay::runCurrentTest(missing);
//     if (!run) GTEST_SKIP() << missing;
//     EXPECT_EQ(run->status, 0) << run->output;
class VirtualDisplay
{
public:
    VirtualDisplay();
    ~VirtualDisplay();

    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":<n>", or empty when no server could be started.
    const std::string& name() const { return displayName; }

    struct ChildRun
    {
        int status = -1; // the child's exit status; -1 when it was killed or crashed
        std::string output;
        bool passed() const;
    };

    // True in the child process that runCurrentTest started.
    static bool isChild();
    // Runs the current test in a child process on a fresh server and returns how it ended, or
    // nothing (with the reason in `missing`) when Xvfb or libX11 is not installed.
    static std::optional<ChildRun> runCurrentTest(std::string& missing, int timeoutMs = 90000);

private:
    void start(const std::string& program, int number);
    void stop();

    std::string displayName;
    int pid = -1;
};
} // namespace tessarin::ombrant
