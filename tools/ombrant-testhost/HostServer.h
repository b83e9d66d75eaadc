#pragma once

#include "tools/ombrant-testhost/ChannelCatalog.h"
#include "tools/ombrant-testhost/HostSummary.h"

#include <juce_core/juce_core.h>

#include <dns_sd.h>

#include <limits>
#include <list>
#include <vector>

namespace tessarin::ombrant::testhost
{

// Exit codes beside exitUsage: scripts tell a missing DNS-SD daemon from other failures.
constexpr int exitFailure = 1;
constexpr int exitNoDnsSd = 3;

// The reference host's network side: the TCP listener, the DNS-SD announcement and the
// connections with their WAV files, served from one poll loop on the calling thread. What is
// said on a connection is its HostSession's business; this only moves bytes and keeps time.
class HostServer
{
public:
    struct Settings
    {
        juce::String name = "Ombrant Test Host"; // as asked for; the daemon may rename it
        int port = 0;                            // 0 for any free one
        double pingIntervalMs = 1000.0;
        double stopAfterMs = std::numeric_limits<double>::infinity();
        juce::File outDir;
        bool verbose = false; // one line per event on stderr
    };

    struct Outcome
    {
        int exitCode = 0;
        RunInfo run; // all but the reference, which is the caller's
        std::vector<ConnectionReport> connections;
    };

    // The host's clock starts here: every time it reports counts from construction.
    HostServer(Settings settings, ChannelCatalog catalog);
    ~HostServer();

    // Listens and asks the daemon to announce the service. 0, or the exit code of a failure
    // already reported on stderr.
    int start();

    // Serves until stopAfterMs, a byte on stopFd (the number of the signal that stopped the
    // host) or a DNS-SD failure; then closes every connection and withdraws the announcement.
    Outcome run(int stopFd);

private:
    struct Connection;

    static void DNSSD_API registerReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                        const char* name, const char*, const char*, void* context);
    double nowMs() const;
    void event(const juce::String& text) const;
    // False when the loop must end, with the outcome saying why.
    bool serviceDnsSd(Outcome& outcome);
    // Reads what arrived, lets the session tick and sends what it has: the reason to close
    // the connection, or empty.
    juce::String serve(Connection& connection, short revents);
    void acceptConnections();
    void finish(Connection& connection, const juce::String& reason, Outcome& outcome);

    const Settings settings;
    const ChannelCatalog catalog; // the sessions hold on to it
    const double startMs;
    int listener = -1;
    int port = 0;
    DNSServiceRef registerRef = nullptr;
    // What the daemon last answered, set from within DNSServiceProcessResult().
    bool registrationDone = false;
    DNSServiceErrorType registrationError = kDNSServiceErr_NoError;
    juce::String registeredName;
    juce::String serviceName; // as registered
    std::list<Connection> connections;
    int nextId = 1;

    JUCE_DECLARE_NON_COPYABLE(HostServer)
};

} // namespace tessarin::ombrant::testhost
