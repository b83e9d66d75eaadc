#pragma once

#include "link/DnsSdApi.h"
#include "link/OmbrantProtocol.h"
#include "link/RetrySchedule.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// Discovery over the DNS-SD seam, on the one thread that owns the seam: the browse and the list of
// announced hosts, the browse's recovery after the daemon fails or restarts, and the resolves and
// address lookups of hosts to connect to. Nothing here waits: wait() on the seam delivers the
// replies, and maintain() acts on them and on the clock.
class HostResolver
{
public:
    // After a restarted browse has run this long, hosts it has not announced are gone.
    static constexpr double staleAfterRestartMs = 5000.0;
    // A browse that has run this long resets the restart schedule.
    static constexpr double healthyBrowseMs = 10000.0;
    // How long the address lookup waits for more addresses after the first.
    static constexpr double addressGraceMs = 200.0;

    using Clock = std::function<double()>;

    HostResolver(DnsSdApi& api, std::uint32_t jitterSeed, Clock clock);
    ~HostResolver();

    // Starts the browse when due (at once the first time, on the retry schedule after a
    // failure), notices a failed browse, and drops hosts a restarted browse did not announce.
    void maintain();
    // Restarts a failed browse at once.
    void restartNow();
    // Cancels every operation, resolves included; the list stays as it is.
    void stop();

    // When maintain() next has something to do (a browse restart, a prune, a resolve's
    // deadline), if anything is scheduled.
    std::optional<double> nextMaintenanceMs() const;

    const std::vector<DiscoveredHost>& hosts() const noexcept { return hostList; }

    struct Changes
    {
        bool hosts = false;        // a browse reply arrived or a stale host was dropped
        bool browseFailed = false; // the browse could not start or has ended
        std::vector<DiscoveredHost> announced;
        std::vector<std::string> withdrawn;
    };
    Changes takeChanges();

    // The resolve of a listed host's name to its host target and port, then the lookup of that
    // target's addresses, run side by side for any number of requests and driven by maintain().
    struct Resolution
    {
        enum class Outcome
        {
            resolved,
            resolveFailed,
            lookupFailed,
        };
        std::uint64_t request = 0;
        Outcome outcome = Outcome::resolveFailed;
        DiscoveredHost host; // host target and port filled in when resolved
        std::vector<std::string> addresses;
    };
    // Each step gives up at its own deadline, taken from these.
    void startResolve(std::uint64_t request, const DiscoveredHost& target, double resolveMs,
                      double lookupMs);
    void cancelResolve(std::uint64_t request);
    std::vector<Resolution> takeResolutions();

private:
    struct Job;
    void advance(Job& job, double nowMs);
    void finish(Job& job, Resolution::Outcome outcome);

    void onBrowseEvent(const DnsSdApi::BrowseEvent& event);
    void startBrowse(double nowMs);
    void endBrowse(double nowMs);

    DnsSdApi& api;
    Clock clock;
    RetrySchedule schedule;
    DnsSdApi::Operation browseOp = 0;
    bool browseEnded = false; // set by the handler; acted on in maintain()
    bool everStarted = false;
    double nextStartAt = 0.0; // when not browsing
    double startedAt = 0.0;
    std::optional<double> pruneAt;
    std::set<std::string> seenSinceRestart;

    std::vector<DiscoveredHost> hostList;
    Changes changes;

    std::map<std::uint64_t, std::unique_ptr<Job>> jobs;
    std::vector<Resolution> resolutions;
};

} // namespace tessarin::ombrant
