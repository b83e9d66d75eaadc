// How long destroying a plug-in instance, and its link client alone, holds the message thread,
// with the DNS-SD daemon answering and with it stopped by SIGSTOP (alive, answering nothing:
// every call into it waits for D-Bus's 25 s). Each round makes N instances on the process's
// discovery service, browsing, each then looking for a host nobody announces, so resolves are
// under way or, with the daemon stopped, the discovery thread is stuck in the daemon; then it
// destroys them one by one and times each. The last of a round stops the discovery service.
// Needs the real daemon (scripts/dnssd-up.sh) and the right to stop it; without them, says so
// and exits cleanly.
//
//   --rounds N        rounds of each case (default 5)
//   --instances N     instances per round (default 8)
//   --markdown FILE   also write the table there
#include "link/DiscoveryService.h"
#include "link/OmbrantClient.h"
#include "plugin/PluginProcessor.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"
#include "support/StoppedDaemon.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace tessarin::ombrant;

namespace
{
// The watchdog resumes the daemon by then, whatever happens here.
constexpr int stopLimitMs = 20000;

std::string uniqueName(const char* tag)
{
    static int counter = 0;
    return "ombrant-teardown-" + std::to_string(::getpid()) + "-" + tag + "-" +
           std::to_string(++counter);
}

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// A whole plug-in instance, or its link client alone.
struct Instance
{
    std::unique_ptr<TessarinOmbrantProcessor> processor;
    std::unique_ptr<OmbrantClient> client;

    explicit Instance(bool wholePlugIn)
    {
        if (wholePlugIn)
            processor = std::make_unique<TessarinOmbrantProcessor>(); // browses at once
        else
        {
            client = std::make_unique<OmbrantClient>();
            client->startBrowsing();
        }
    }

    OmbrantClient& link() { return processor ? processor->getClient() : *client; }

    bool lists(const std::string& name)
    {
        const auto hosts = link().getHosts();
        return std::any_of(hosts.begin(), hosts.end(),
                           [&](const auto& h) { return h.name == name; });
    }

    // Time on this (the message) thread, in ms.
    double destroy()
    {
        const double start = nowMs();
        processor.reset();
        client.reset();
        return nowMs() - start;
    }
};

struct Case
{
    const char* object;
    bool wholePlugIn;
    bool daemonStopped;
    std::vector<double> all;  // every destruction, ms
    std::vector<double> last; // the last of each round
    std::string failure;
};

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[(size_t)(q * (double)(values.size() - 1) + 0.5)];
}

int discoveryThreadsInTheDaemon()
{
    return StoppedDaemon::threadsWaitingOnIt(::getpid(), "OmbrantDNS-SD");
}

// One round; false (with the reason in the case) when it could not be set up as described.
bool runRound(Case& c, const std::string& present, pid_t daemon, int count)
{
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < count; ++i)
        instances.push_back(std::make_unique<Instance>(c.wholePlugIn));
    if (!pumpUntil([&] { return instances.front()->lists(present); }, 10000))
    {
        c.failure = "the browse did not list the announced host";
        return false;
    }
    std::unique_ptr<StoppedDaemon> stopped;
    if (c.daemonStopped)
    {
        stopped = std::make_unique<StoppedDaemon>(stopLimitMs, daemon);
        if (!stopped->engaged())
        {
            c.failure = "could not stop the daemon (not root?)";
            return false;
        }
    }
    for (auto& instance : instances)
    {
        DiscoveredHost nowhere;
        nowhere.name = uniqueName("nowhere");
        instance->link().connectToHost(nowhere);
    }
    if (c.daemonStopped)
    {
        if (!pumpUntil([] { return discoveryThreadsInTheDaemon() == 1; }, 5000))
        {
            c.failure = "the discovery thread never waited on the stopped daemon";
            return false;
        }
    }
    else
        pumpMessages(200); // the resolves are under way in the daemon

    for (size_t i = 0; i < instances.size(); ++i)
    {
        const double ms = instances[i]->destroy();
        c.all.push_back(ms);
        if (i + 1 == instances.size())
            c.last.push_back(ms);
    }
    stopped.reset();
    if (!pumpUntil([] { return DiscoveryService::stillRunning() == 0; }, 60000))
    {
        c.failure = "a discovery thread did not finish after the daemon resumed";
        return false;
    }
    return true;
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}
} // namespace

int main(int argc, char** argv)
{
    int rounds = 5, count = 8;
    std::string markdownPath;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--instances") == 0 && i + 1 < argc)
            count = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc)
            markdownPath = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: %s [--rounds N] [--instances N] [--markdown FILE]\n",
                         argv[0]);
            return 2;
        }
    }

    // The main thread is the message thread, as in a DAW.
    const juce::ScopedJuceInitialiser_GUI juceInit;
    std::string text = "Destroying an instance on the message thread, the DNS-SD daemon answering "
                       "and stopped by SIGSTOP:\n\n";
    const auto finish = [&](int status)
    {
        std::fputs(("\n" + text).c_str(), stdout);
        if (!markdownPath.empty())
            std::ofstream(markdownPath) << text;
        return status;
    };

    ScriptedHost present;
    const auto presentName = uniqueName("present");
    const pid_t daemon = StoppedDaemon::daemonPid();
    if (!present.registerService(presentName) || daemon <= 0)
    {
        text += "skipped: no DNS-SD daemon answers (scripts/dnssd-up.sh starts one)\n";
        return finish(0);
    }

    std::vector<Case> cases = {{"link client", false, false, {}, {}, {}},
                               {"link client", false, true, {}, {}, {}},
                               {"plug-in instance", true, false, {}, {}, {}},
                               {"plug-in instance", true, true, {}, {}, {}}};
    for (auto& c : cases)
        for (int round = 0; round < rounds && c.failure.empty(); ++round)
            if (runRound(c, presentName, daemon, count))
                std::printf("%s, daemon %s, round %d: max %.3f ms\n", c.object,
                            c.daemonStopped ? "stopped" : "answering", round + 1,
                            *std::max_element(c.all.end() - count, c.all.end()));

    text += "| destroyed | daemon | destructions | median (ms) | max (ms) | the last of each "
            "round, which stops the discovery service: max (ms) |\n|---|---|---|---|---|---|\n";
    for (const auto& c : cases)
    {
        text += std::string("| ") + c.object + " | " +
                (c.daemonStopped ? "stopped (SIGSTOP)" : "answering") + " | ";
        if (!c.failure.empty())
            text += "failed: " + c.failure + " | | | |\n";
        else
            text += std::to_string(c.all.size()) + " | " + format("%.3f", quantile(c.all, 0.5)) +
                    " | " + format("%.3f", quantile(c.all, 1.0)) + " | " +
                    format("%.3f", quantile(c.last, 1.0)) + " |\n";
    }
    text += "\n" + std::to_string(rounds) + " rounds of " + std::to_string(count) +
            " instances each on the process's discovery service.\n";
    const bool failed =
        std::any_of(cases.begin(), cases.end(), [](const Case& c) { return !c.failure.empty(); });
    return finish(failed ? 1 : 0);
}
