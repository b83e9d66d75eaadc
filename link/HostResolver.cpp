#include "link/HostResolver.h"

#include <algorithm>

namespace tessarin::ombrant
{
namespace
{
// Each wait is cut into slices no longer than this, so that a stop is seen promptly.
constexpr int sliceMs = 100;

int sliceUntil(double deadlineMs, double nowMs)
{
    return (int)std::clamp(deadlineMs - nowMs, 1.0, (double)sliceMs);
}
} // namespace

HostResolver::HostResolver(DnsSdApi& dnsSd, std::uint32_t jitterSeed, Clock clockToUse)
    : api(dnsSd), clock(std::move(clockToUse)), schedule(jitterSeed)
{
}

HostResolver::~HostResolver()
{
    stop();
}

void HostResolver::stop()
{
    if (browseOp != 0)
        api.cancel(browseOp);
    browseOp = 0;
}

//==============================================================================
void HostResolver::maintain()
{
    const double now = clock();
    if (browseOp != 0 && browseEnded)
        endBrowse(now);

    if (browseOp == 0)
    {
        if (now >= nextStartAt)
            startBrowse(now);
        return;
    }

    if (now - startedAt >= healthyBrowseMs)
        schedule.reset();

    if (pruneAt && now >= *pruneAt)
    {
        pruneAt.reset();
        const auto stale = std::remove_if(hostList.begin(), hostList.end(),
                                          [this](const DiscoveredHost& host)
                                          { return seenSinceRestart.count(host.name) == 0; });
        for (auto it = stale; it != hostList.end(); ++it)
            changes.withdrawn.push_back(it->name);
        if (stale != hostList.end())
            changes.hosts = true;
        hostList.erase(stale, hostList.end());
        seenSinceRestart.clear();
    }
}

void HostResolver::restartNow()
{
    if (browseOp != 0 && !browseEnded)
        return;
    schedule.reset();
    nextStartAt = clock();
    maintain();
}

std::optional<double> HostResolver::nextMaintenanceMs() const
{
    if (browseOp == 0)
        return nextStartAt;
    if (pruneAt)
        return *pruneAt;
    return std::nullopt;
}

void HostResolver::startBrowse(double nowMs)
{
    browseEnded = false;
    browseOp = api.browse(serviceType,
                          [this](const DnsSdApi::BrowseEvent& event) { onBrowseEvent(event); });
    if (browseOp == 0)
    {
        changes.browseFailed = true;
        nextStartAt = nowMs + schedule.nextDelayMs();
        return;
    }
    startedAt = nowMs;
    // The hosts found before stay listed until the new browse has had time to announce them.
    if (everStarted && !hostList.empty())
    {
        seenSinceRestart.clear();
        pruneAt = nowMs + staleAfterRestartMs;
    }
    everStarted = true;
}

void HostResolver::endBrowse(double nowMs)
{
    api.cancel(browseOp);
    browseOp = 0;
    browseEnded = false;
    pruneAt.reset();
    changes.browseFailed = true;
    nextStartAt = nowMs + schedule.nextDelayMs();
}

void HostResolver::onBrowseEvent(const DnsSdApi::BrowseEvent& event)
{
    if (browseEnded)
        return;
    switch (event.kind)
    {
    case DnsSdApi::BrowseEvent::Kind::failed:
        browseEnded = true;
        return;
    case DnsSdApi::BrowseEvent::Kind::added:
    {
        DiscoveredHost entry;
        entry.name = event.name;
        if (!event.domain.empty())
            entry.domain = event.domain;
        // A service seen on a second interface only refreshes its domain; order is first seen.
        auto existing = std::find_if(hostList.begin(), hostList.end(),
                                     [&](const auto& host) { return host.name == entry.name; });
        if (existing != hostList.end())
            existing->domain = entry.domain;
        else
            hostList.push_back(entry);
        if (pruneAt)
            seenSinceRestart.insert(entry.name);
        changes.announced.push_back(entry);
        break;
    }
    case DnsSdApi::BrowseEvent::Kind::removed:
        hostList.erase(std::remove_if(hostList.begin(), hostList.end(),
                                      [&](const auto& host) { return host.name == event.name; }),
                       hostList.end());
        changes.withdrawn.push_back(event.name);
        break;
    }
    changes.hosts = true;
}

std::optional<DiscoveredHost> HostResolver::find(const std::string& name) const
{
    for (const auto& host : hostList)
        if (host.name == name)
            return host;
    return std::nullopt;
}

HostResolver::Changes HostResolver::takeChanges()
{
    Changes taken = std::move(changes);
    changes = {};
    return taken;
}

//==============================================================================
bool HostResolver::resolve(DiscoveredHost& target, double deadlineMs, const SliceWait& wait)
{
    DnsSdApi::ResolveAnswer answer;
    bool answered = false;
    const auto op =
        api.resolve(target.name, serviceType, target.domain.empty() ? "local." : target.domain,
                    [&](const DnsSdApi::ResolveAnswer& reply)
                    {
                        if (!answered)
                            answer = reply;
                        answered = true;
                    });
    if (op == 0)
        return false;
    for (double now = clock(); !answered && now < deadlineMs; now = clock())
        if (!wait(sliceUntil(deadlineMs, now)))
            break;
    api.cancel(op);

    if (!answered || !answer.ok || answer.hostTarget.empty() || answer.port == 0)
        return false;
    target.host = answer.hostTarget;
    target.port = answer.port;
    return true;
}

std::vector<std::string> HostResolver::lookupAddresses(const std::string& hostName,
                                                       double deadlineMs, const SliceWait& wait)
{
    std::vector<std::string> addresses;
    bool finished = false;
    const auto op = api.lookupAddresses(
        hostName,
        [&](const DnsSdApi::AddressAnswer& reply)
        {
            if (!reply.address.empty() &&
                std::find(addresses.begin(), addresses.end(), reply.address) == addresses.end())
                addresses.push_back(reply.address);
            finished = finished || reply.finished;
        });
    if (op == 0)
        return {};
    // A host without an address of the other family may never say so: once one address is in,
    // the rest get a short grace rather than the whole deadline.
    std::optional<double> graceEnds;
    for (double now = clock(); !finished && now < deadlineMs; now = clock())
    {
        if (!addresses.empty() && !graceEnds)
            graceEnds = now + addressGraceMs;
        if (graceEnds && now >= *graceEnds)
            break;
        const double until = graceEnds ? std::min(deadlineMs, *graceEnds) : deadlineMs;
        if (!wait(sliceUntil(until, now)))
            break;
    }
    api.cancel(op);
    // Addresses that arrived before the deadline are worth trying even if more were expected.
    return addresses;
}

} // namespace tessarin::ombrant
