#pragma once

#include "link/DnsSdApi.h"
#include "link/OmbrantProtocol.h"
#include "link/RetrySchedule.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// Discovery over the DNS-SD seam, on the worker thread: the browse and the list of announced
// hosts, the browse's recovery after the daemon fails or restarts, and the resolve and address
// lookup of the host to connect to.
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
    // Waits at most maxMs for DNS-SD traffic (delivering it); false to abandon the operation.
    using SliceWait = std::function<bool(int maxMs)>;

    HostResolver(DnsSdApi& api, std::uint32_t jitterSeed, Clock clock);
    ~HostResolver();

    // Starts the browse when due (at once the first time, on the retry schedule after a
    // failure), notices a failed browse, and drops hosts a restarted browse did not announce.
    void maintain();
    // Restarts a failed browse at once.
    void restartNow();
    // Cancels every operation; the list stays as it is.
    void stop();

    bool isBrowsing() const noexcept { return browseOp != 0; }
    // When maintain() next has something to do, if anything is scheduled.
    std::optional<double> nextMaintenanceMs() const;

    const std::vector<DiscoveredHost>& hosts() const noexcept { return hostList; }
    std::optional<DiscoveredHost> find(const std::string& name) const;

    struct Changes
    {
        bool hosts = false;        // a browse reply arrived or a stale host was dropped
        bool browseFailed = false; // the browse could not start or has ended
        std::vector<DiscoveredHost> announced;
        std::vector<std::string> withdrawn;
    };
    Changes takeChanges();

    // The resolve and the address lookup, each waited in slices up to its deadline.
    bool resolve(DiscoveredHost& target, double deadlineMs, const SliceWait& wait);
    std::vector<std::string> lookupAddresses(const std::string& hostName, double deadlineMs,
                                             const SliceWait& wait);

private:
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
};

} // namespace tessarin::ombrant
