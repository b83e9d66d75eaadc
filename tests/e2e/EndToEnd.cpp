// The whole chain: the built bundle in the headless runner, streaming through the real DNS-SD
// daemon and loopback TCP to the reference host. Each case uses a service name of its own.
#include "link/TimingHeadroom.h"
#include "support/StoppedDaemon.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
constexpr int skipExitCode = 77;
const juce::File sourceDir(OMBRANT_SOURCE_DIR);
juce::File workDir;
juce::File clip;
double clipSeconds = 0.0;

// The bundle built with the tests, or another one (an installed copy) named in
// OMBRANT_E2E_BUNDLE.
juce::File bundle()
{
    const auto chosen = juce::SystemStats::getEnvironmentVariable("OMBRANT_E2E_BUNDLE", {});
    if (chosen.isNotEmpty())
        return juce::File(chosen);
    // <bundle>.vst3/Contents/<arch>/<name>.so
    return juce::File(OMBRANT_VST3_BINARY)
        .getParentDirectory()
        .getParentDirectory()
        .getParentDirectory();
}

double nowS()
{
    return juce::Time::getMillisecondCounterHiRes() / 1000.0;
}

class Child
{
public:
    // `quietCompat`: keep avahi's compatibility-layer warning quiet (for the reference host,
    // which registers through that layer); the plug-in side must not need it.
    Child(std::vector<std::string> args, const juce::File& out, const juce::File& err,
          bool quietCompat = true)
    {
        std::vector<char*> env;
        static char quiet[] = "AVAHI_COMPAT_NOWARN=1";
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "AVAHI_COMPAT_NOWARN=", 20) != 0)
                env.push_back(*e);
        if (quietCompat)
            env.push_back(quiet);
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.getFullPathName().toRawUTF8(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.getFullPathName().toRawUTF8(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Child()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    bool started() const { return pid > 0; }
    pid_t id() const { return pid; }

    // The exit code, or -1 when it had to be killed or died of a signal.
    int wait(double timeoutS)
    {
        const double deadline = nowS() + timeoutS;
        while (pid > 0)
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (nowS() > deadline)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    int stop(double timeoutS)
    {
        if (pid > 0)
            ::kill(pid, SIGTERM);
        return wait(timeoutS);
    }

private:
    pid_t pid = -1;
};

bool waitForText(const juce::File& file, const juce::String& text, double timeoutS)
{
    const double deadline = nowS() + timeoutS;
    while (!file.loadFileAsString().contains(text))
    {
        if (nowS() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

juce::var readJson(const juce::File& file)
{
    return juce::JSON::parse(file.loadFileAsString());
}

std::string uniqueName(const juce::String& tag)
{
    return ("ombrant-e2e-" + juce::String(::getpid()) + "-" + tag).toStdString();
}

// A reference host announced under `name`, recording into `dir`.
std::unique_ptr<Child> startHost(const std::string& name, const juce::File& dir)
{
    dir.createDirectory();
    auto host = std::make_unique<Child>(
        std::vector<std::string>{OMBRANT_TESTHOST_EXE, "--name", name, "--out-dir",
                                 dir.getFullPathName().toStdString(), "--reference",
                                 clip.getFullPathName().toStdString(), "--summary",
                                 dir.getChildFile("host.json").getFullPathName().toStdString(),
                                 "--ping-interval", "0.5", "--verbose"},
        dir.getChildFile("host.out"), dir.getChildFile("host.log"));
    EXPECT_TRUE(host->started());
    EXPECT_TRUE(
        waitForText(dir.getChildFile("host.log"), "registered \"" + juce::String(name), 10.0))
        << dir.getChildFile("host.log").loadFileAsString();
    return host;
}

std::unique_ptr<Child> startRunner(const std::string& host, int rate, int block, double tailS,
                                   const juce::File& dir)
{
    return std::make_unique<Child>(
        std::vector<std::string>{
            OMBRANT_RUN_EXE, "--plugin", bundle().getFullPathName().toStdString(), "--host", host,
            "--channel", "stage", "--input", clip.getFullPathName().toStdString(), "--rate",
            std::to_string(rate), "--block", std::to_string(block), "--lead-in", "1.5", "--tail",
            std::to_string(tailS), "--report",
            dir.getChildFile("run.json").getFullPathName().toStdString()},
        dir.getChildFile("run.out"), dir.getChildFile("run.log"), false);
}

juce::int64 number(const juce::var& value)
{
    return (juce::int64)value;
}

struct StreamCase
{
    int rate;
    int block;
};

// How a case reads in ctest's list and gtest's output.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.rate << " Hz in blocks of " << c.block;
}

class EndToEnd : public ::testing::TestWithParam<StreamCase>
{
};
} // namespace

TEST_P(EndToEnd, StreamsTheClipToTheHostIntact)
{
    const auto [rate, block] = GetParam();
    const auto name = uniqueName(juce::String(rate) + "-" + juce::String(block));
    const auto dir = workDir.getChildFile(name);

    auto host = startHost(name, dir);
    auto runner = startRunner(name, rate, block, 0.5, dir);
    ASSERT_EQ(runner->wait(60.0), 0) << dir.getChildFile("run.log").loadFileAsString();
    ASSERT_EQ(host->stop(30.0), 0) << dir.getChildFile("host.log").loadFileAsString();
    // The plug-in talks to avahi natively: no compatibility-layer warning in a DAW's console.
    EXPECT_FALSE(dir.getChildFile("run.log").loadFileAsString().containsIgnoreCase("bonjour"))
        << dir.getChildFile("run.log").loadFileAsString();

    const auto summary = readJson(dir.getChildFile("host.json"));
    const auto run = readJson(dir.getChildFile("run.json"));
    SCOPED_TRACE(juce::JSON::toString(summary).toStdString());
    ASSERT_EQ(summary["connections"], juce::var(1));
    const auto session = summary["sessions"][0];

    EXPECT_EQ(run["restoredState"]["host"], juce::var(juce::String(name)));
    EXPECT_EQ(number(run["blocks"]), number(run["blocksPlanned"]));
    EXPECT_TRUE((bool)session["hello"]["exact"]);
    EXPECT_EQ(summary["selectedChannel"], juce::var("stage"));

    EXPECT_EQ(number(session["sequenceGaps"]), 0);
    EXPECT_EQ(number(session["duplicateFrames"]), 0);
    EXPECT_EQ(number(session["outOfOrderFrames"]), 0);
    EXPECT_EQ(number(session["decodeErrors"]), 0);
    EXPECT_EQ(number(session["headerMismatches"]), 0);
    EXPECT_EQ(number(session["firstSequence"]), 0);
    const auto frames = number(session["frames"]);
    EXPECT_EQ(frames, number(session["lastSequence"]) + 1);
    // Every frame of the stream from the connection on: never more than the stream holds, and
    // at least the clip and its tail, since the link is up within the lead-in.
    EXPECT_LE(frames, number(run["framesIfConnectedThroughout"]));
    EXPECT_GE(frames, (juce::int64)std::floor((clipSeconds + 0.5) * 50.0) - 1);
    EXPECT_GE(number(session["pongs"]), 1);

    const double correlation = summary["correlation"];
    EXPECT_GE(correlation, 0.9);
    // The received audio runs behind the clip by what is left of the lead-in plus the codec's
    // delay: never ahead of it.
    EXPECT_GT(number(session["correlation"]["lagSamples"]), 0);
    RecordProperty("correlation", juce::String(correlation, 4).toStdString());
    std::printf("%d Hz / %d: %lld frames, correlation %.4f, lag %.1f ms, jitter %.1f ms\n", rate,
                block, (long long)frames, correlation, (double)session["correlation"]["lagMs"],
                (double)session["jitterMs"]);
}

INSTANTIATE_TEST_SUITE_P(Rates, EndToEnd,
                         ::testing::Values(StreamCase{44100, 512}, StreamCase{48000, 64},
                                           StreamCase{96000, 512}, StreamCase{44100, 1024}),
                         [](const ::testing::TestParamInfo<StreamCase>& test) {
                             return "r" + std::to_string(test.param.rate) + "_b" +
                                    std::to_string(test.param.block);
                         });

TEST(EndToEndRestart, ThePlugInFollowsItsHostThroughARestartWithoutATimingGlitch)
{
    const auto name = uniqueName("restart");
    const auto dirA = workDir.getChildFile(name + "-a");
    const auto dirB = workDir.getChildFile(name + "-b");
    constexpr int rate = 48000, block = 512;

    auto first = startHost(name, dirA);
    auto runner = startRunner(name, rate, block, 7.0, dirA);
    ASSERT_TRUE(waitForText(dirA.getChildFile("host.log"), "first Audio frame", 10.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(first->stop(30.0), 0);

    // Same name, new process, new port.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto second = startHost(name, dirB);
    const double announced = nowS();
    ASSERT_TRUE(waitForText(dirB.getChildFile("host.log"), "first Audio frame", 10.0));
    const double reconnectS = nowS() - announced;
    EXPECT_LT(reconnectS, 4.0);

    ASSERT_EQ(runner->wait(60.0), 0) << dirA.getChildFile("run.log").loadFileAsString();
    ASSERT_EQ(second->stop(30.0), 0);

    const auto before = readJson(dirA.getChildFile("host.json"))["sessions"][0];
    const auto summary = readJson(dirB.getChildFile("host.json"));
    const auto after = summary["sessions"][0];
    const auto run = readJson(dirA.getChildFile("run.json"));
    SCOPED_TRACE(juce::JSON::toString(summary).toStdString());
    SCOPED_TRACE(juce::JSON::toString(run).toStdString());

    EXPECT_GT(number(before["frames"]), 20);
    EXPECT_EQ(number(before["sequenceGaps"]), 0);
    ASSERT_EQ(summary["connections"], juce::var(1));
    EXPECT_EQ(after["selectedChannel"], juce::var("stage"));
    EXPECT_GT(number(after["frames"]), 100);
    EXPECT_EQ(number(after["sequenceGaps"]), 0);
    // The same instance carries on: its frame counter continues where the first host left.
    EXPECT_GT(number(after["firstSequence"]), number(before["lastSequence"]));
    const double sinceAnnounced =
        (double)after["firstAudioAt"] - (double)summary["service"]["registeredAt"];
    EXPECT_LT(sinceAnnounced, 4.0);

    // The audio thread never waited on the network: every block played, processBlock took a
    // small part of the period on average and never anything like a connect or resolve (which
    // take seconds), and the stream ended when the clock said. A single call may still lose its
    // core to other work on a loaded or sanitizer build; per-call timing is the benchmarks' job.
    EXPECT_EQ(number(run["blocks"]), number(run["blocksPlanned"]));
    EXPECT_LT((double)run["processMs"]["mean"], (double)run["periodMs"] / 4);
    EXPECT_LT((double)run["processMs"]["max"], 500.0);
    EXPECT_NEAR((double)run["wallSeconds"], (double)run["streamedSeconds"], 0.25);
    std::printf("restart: streaming %.2f s after the announcement, first host %lld frames, "
                "second %lld frames, processBlock max %.3f ms, lateness max %.3f ms, %lld "
                "overrun(s)\n",
                sinceAnnounced, (long long)number(before["frames"]),
                (long long)number(after["frames"]), (double)run["processMs"]["max"],
                (double)run["latenessMs"]["max"], (long long)number(run["overruns"]));
}

TEST(EndToEndDaemonRestart, ThePlugInStreamsAgainAfterTheDaemonRestarts)
{
    const auto name = uniqueName("daemon");
    const auto dirA = workDir.getChildFile(name + "-a");
    const auto dirB = workDir.getChildFile(name + "-b");

    auto first = startHost(name, dirA);
    auto runner = startRunner(name, 48000, 512, 10.0, dirA);
    ASSERT_TRUE(waitForText(dirA.getChildFile("host.log"), "first Audio frame", 10.0));

    // Every DNS-SD client loses the daemon: the reference host ends with it, as a host that
    // cannot announce itself would.
    const auto restart = sourceDir.getChildFile("scripts/dnssd-restart.sh").getFullPathName();
    ASSERT_EQ(std::system(("\"" + restart + "\" >&2").toRawUTF8()), 0);
    first->stop(15.0);

    auto second = startHost(name, dirB);
    const double announced = nowS();
    ASSERT_TRUE(waitForText(dirB.getChildFile("host.log"), "first Audio frame", 10.0))
        << dirA.getChildFile("run.log").loadFileAsString();
    const double reconnectS = nowS() - announced;

    ASSERT_EQ(runner->wait(60.0), 0) << dirA.getChildFile("run.log").loadFileAsString();
    ASSERT_EQ(second->stop(30.0), 0);
    const auto summary = readJson(dirB.getChildFile("host.json"));
    SCOPED_TRACE(juce::JSON::toString(summary).toStdString());
    ASSERT_EQ(summary["connections"], juce::var(1));
    const auto after = summary["sessions"][0];
    EXPECT_EQ(after["selectedChannel"], juce::var("stage"));
    EXPECT_GT(number(after["frames"]), 100);
    EXPECT_EQ(number(after["sequenceGaps"]), 0);
    EXPECT_LT(reconnectS, 4.0);
    std::printf("daemon restart: streaming again %.2f s after the host was announced\n",
                reconnectS);
}

// A daemon that is alive but answers nothing (an mDNS storm on a venue network does that) costs
// an established stream nothing, and the plug-in closed while it is stopped does not hold the
// DAW's message thread.
TEST(EndToEndDaemonStopped, TheStreamGoesOnAndThePlugInClosesPromptlyWhileTheDaemonIsStopped)
{
    using tessarin::ombrant::StoppedDaemon;
    constexpr double stoppedS = 30.0;
    const auto name = uniqueName("stopped");
    const auto dir = workDir.getChildFile(name);
    const pid_t daemon = StoppedDaemon::daemonPid();
    ASSERT_GT(daemon, 0) << "/run/avahi-daemon/pid names no running avahi-daemon";

    // The stream ends, and the runner destroys the plug-in, a few seconds before the daemon
    // resumes.
    const double tailS = stoppedS - 4.0 - 1.5 - clipSeconds;
    auto host = startHost(name, dir);
    auto runner = startRunner(name, 48000, 512, tailS, dir);
    ASSERT_TRUE(waitForText(dir.getChildFile("host.log"), "first Audio frame", 10.0))
        << dir.getChildFile("run.log").loadFileAsString();

    const auto report = dir.getChildFile("run.json");
    bool reportedWhileStopped = false, stoppedThroughout = true;
    int threadsLeftInTheDaemon = 0;
    double resumedAt = 0.0;
    {
        // The watchdog resumes the daemon should this process die or hang.
        StoppedDaemon stopped((int)(stoppedS + 15.0) * 1000, daemon);
        ASSERT_TRUE(stopped.engaged());
        const double since = nowS();
        while (nowS() - since < stoppedS)
        {
            stoppedThroughout = stoppedThroughout && StoppedDaemon::state(daemon) == 'T';
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        reportedWhileStopped = report.existsAsFile();
        // The runner has destroyed the plug-in, and the discovery thread it left is still
        // waiting in the daemon, to finish once it answers.
        threadsLeftInTheDaemon = StoppedDaemon::threadsWaitingOnIt(runner->id(), "OmbrantDNS-SD");
        resumedAt = nowS();
    }
    EXPECT_NE(StoppedDaemon::state(daemon), 'T');
    ASSERT_EQ(runner->wait(60.0), 0) << dir.getChildFile("run.log").loadFileAsString();
    const double exitAfterResumeS = nowS() - resumedAt;
    ASSERT_EQ(host->stop(30.0), 0) << dir.getChildFile("host.log").loadFileAsString();

    const auto summary = readJson(dir.getChildFile("host.json"));
    const auto run = readJson(report);
    SCOPED_TRACE(juce::JSON::toString(summary).toStdString());
    SCOPED_TRACE(juce::JSON::toString(run).toStdString());
    EXPECT_TRUE(stoppedThroughout);
    EXPECT_TRUE(reportedWhileStopped) << "the runner had not finished while the daemon was stopped";
    EXPECT_EQ(threadsLeftInTheDaemon, 1);

    ASSERT_EQ(summary["connections"], juce::var(1));
    const auto session = summary["sessions"][0];
    EXPECT_EQ(number(run["blocks"]), number(run["blocksPlanned"]));
    EXPECT_EQ(number(session["sequenceGaps"]), 0);
    EXPECT_EQ(number(session["outOfOrderFrames"]), 0);
    EXPECT_EQ(number(session["firstSequence"]), 0);
    const auto frames = number(session["frames"]);
    EXPECT_EQ(frames, number(session["lastSequence"]) + 1);
    // The whole stream from the connection on, most of it while the daemon was stopped.
    EXPECT_GE(frames, (juce::int64)std::floor((clipSeconds + tailS) * 50.0) - 1);

    const double destroyMs = run["destroyMs"];
    EXPECT_LT(destroyMs, 500.0 * tessarin::ombrant::timingHeadroom);
    std::printf("daemon stopped %.0f s: %lld frames, %lld gap(s), %d connection(s); plug-in "
                "destroyed in %.1f ms with the daemon stopped; the runner exited %.2f s after the "
                "daemon resumed\n",
                stoppedS, (long long)frames, (long long)number(session["sequenceGaps"]),
                (int)summary["connections"], destroyMs, exitAfterResumeS);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases (ctest's discovery, at build time) needs no daemon and no clip.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);

    const auto scripts = sourceDir.getChildFile("scripts");
    const auto up = scripts.getChildFile("dnssd-up.sh").getFullPathName();
    if (std::system(("\"" + up + "\" >&2").toRawUTF8()) != 0)
    {
        std::printf("SKIPPED: no DNS-SD daemon could be reached or started\n");
        return skipExitCode;
    }

    workDir = juce::File(OMBRANT_E2E_WORK_DIR).getChildFile(juce::String(::getpid()));
    workDir.deleteRecursively();
    workDir.createDirectory();
    clip = workDir.getChildFile("clip.wav");
    const auto make = scripts.getChildFile("make-clip.sh").getFullPathName();
    int result = 1;
    if (std::system(("\"" + make + "\" \"" + clip.getFullPathName() +
                     "\" \"Tessarin Ombrant. One, two, three, four.\" >&2")
                        .toRawUTF8()) == 0)
    {
        juce::WavAudioFormat wav;
        if (std::unique_ptr<juce::AudioFormatReader> reader{
                wav.createReaderFor(clip.createInputStream().release(), true)})
            clipSeconds = (double)reader->lengthInSamples / reader->sampleRate;
        result = RUN_ALL_TESTS();
    }
    else
        std::printf("cannot make the clip\n");

    const auto down = scripts.getChildFile("dnssd-down.sh").getFullPathName();
    [[maybe_unused]] const int downResult = std::system(("\"" + down + "\" >&2").toRawUTF8());
    if (result == 0)
        workDir.deleteRecursively();
    return result;
}
