#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tessarin::ombrant
{

// An Xvfb on a free display for tests that open real windows, stopped with the object.
//
// A test runs its body in a child process of itself with DISPLAY pointing at the server, so that
// the framework in the test process (which may already have given up on a missing display) is
// never asked to connect:
//
//     TEST(Suite, Name) { VirtualDisplay::runTest([] { ...open windows, assert... }); }
class VirtualDisplay
{
public:
    VirtualDisplay();
    ~VirtualDisplay();

    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":<n>", or empty when no server could be started.
    const std::string& name() const { return displayName; }

    // The whole body of the current test: in the child, `body` runs; in the parent, the test is
    // run again as that child on a fresh server and passes when the child passes. It skips when
    // Xvfb or libX11 is not installed. `childOutput`, when given, receives what the child printed.
    static void runTest(const std::function<void()>& body, std::string* childOutput = nullptr,
                        int timeoutMs = 90000);

private:
    struct ChildRun
    {
        int status = -1; // the child's exit status; -1 when it was killed or crashed
        std::string output;
        bool passed() const;
    };

    // Runs the current test in a child process on a fresh server and returns how it ended, or
    // nothing (with the reason in `missing`) when Xvfb or libX11 is not installed.
    static std::optional<ChildRun> runCurrentTest(std::string& missing, int timeoutMs);

    void start(const std::string& program, int number);
    void stop();

    std::string displayName;
    int pid = -1;
};
} // namespace tessarin::ombrant
