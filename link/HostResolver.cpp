/*
 * Runs one DNS-SD browse and any number of resolve jobs, all moved on by maintain(). Seam handlers
 * only record: the browse handler edits hostList and changes and sets browseEnded, and a job's
 * handlers fill its answer or addresses. maintain() then restarts a failed browse after the
 * schedule's delay, prunes hosts a restarted browse has not announced again, and steps each job
 * from resolving to lookingUp to done. Finished jobs stay in jobs, marked done, until
 * takeResolutions() erases them, and nextMaintenanceMs() tells the owner when to call maintain()
 * again.
 */
#include "link/HostResolver.h"

#include <algorithm>
#include <utility>

namespace tessarin::ombrant
{
//==============================================================================
// One resolve and the address lookup after it. Handlers only record; advance() acts.
struct HostResolver::Job
{
    enum class Step
    {
        resolving,
        lookingUp,
        done,
    };
    Resolution result;
    Step step = Step::resolving;
    // Zero when no operation is open: a failed start, or one already cancelled.
    DnsSdApi::Operation op = 0;
    // Absolute clock time, set to start plus resolveMs, then replaced by the lookup's own
    // deadline.
    double deadline = 0.0;
    double lookupMs = 0.0;
    // Set once, when the first address arrives.
    std::optional<double> graceEnds;

    // Only the first resolve reply is kept; later ones are ignored.
    bool answered = false;
    DnsSdApi::ResolveAnswer answer;
    // Sticky: once a reply says finished, it stays set.
    bool finished = false;
};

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
    for (auto& [request, job] : jobs)
        api.cancel(job->op);
    jobs.clear();
    if (browseOp != 0)
        api.cancel(browseOp);
    browseOp = 0;
}

//==============================================================================
void HostResolver::maintain()
{
    // One clock reading per pass, so every comparison below uses the same moment.
    const double now = clock();
    // Done jobs are skipped here and wait for takeResolutions().
    for (auto& [request, job] : jobs)
        if (job->step != Job::Step::done)
            advance(*job, now);

    // A failure the handler recorded is turned into a cancel and a scheduled restart here.
    if (browseOp != 0 && browseEnded)
        endBrowse(now);

    if (browseOp == 0)
    {
        // nextStartAt starts at 0.0, so the first pass starts the browse at once for any clock at
        // or past zero.
        if (now >= nextStartAt)
            startBrowse(now);
        return;
    }

    // Checked on every pass once the browse is healthyBrowseMs old, not just once.
    if (now - startedAt >= healthyBrowseMs)
        schedule.reset();

    if (pruneAt && now >= *pruneAt)
    {
        // Cleared first, so each restart prunes at most once.
        pruneAt.reset();
        const auto stale = std::remove_if(hostList.begin(), hostList.end(),
                                          [this](const DiscoveredHost& host)
                                          { return seenSinceRestart.count(host.name) == 0; });
        for (auto it = stale; it != hostList.end(); ++it)
            changes.withdrawn.push_back(it->name);
        if (stale != hostList.end())
            changes.hosts = true;
        hostList.erase(stale, hostList.end());
        // Emptied so names seen now do not count for a later restart.
        seenSinceRestart.clear();
    }
}

void HostResolver::restartNow()
{
    // A running browse that has not failed is left alone.
    if (browseOp != 0 && !browseEnded)
        return;
    schedule.reset();
    nextStartAt = clock();
    maintain();
}

std::optional<double> HostResolver::nextMaintenanceMs() const
{
    std::optional<double> next;
    // Keeps the earliest time offered, or the first one if none was offered yet.
    const auto consider = [&next](double when) { next = next ? std::min(*next, when) : when; };
    if (browseOp == 0)
        consider(nextStartAt);
    else if (pruneAt)
        consider(*pruneAt);
    // Replies are acted on by the maintain() that follows every wait; only deadlines need a time.
    for (const auto& [request, job] : jobs)
        if (job->step != Job::Step::done)
            consider(job->graceEnds ? std::min(job->deadline, *job->graceEnds) : job->deadline);
    return next;
}

void HostResolver::startBrowse(double nowMs)
{
    browseEnded = false;
    browseOp = api.browse(serviceType,
                          [this](const DnsSdApi::BrowseEvent& event) { onBrowseEvent(event); });
    // A browse that cannot start is reported like one that ended, and is retried after the
    // schedule's delay.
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
    // Reported the same way as a browse that could not start.
    changes.browseFailed = true;
    nextStartAt = nowMs + schedule.nextDelayMs();
}

void HostResolver::onBrowseEvent(const DnsSdApi::BrowseEvent& event)
{
    // Events after a failure are dropped until endBrowse() clears the flag.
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
    // Set for both added and removed; a failure returns before reaching here.
    changes.hosts = true;
}

HostResolver::Changes HostResolver::takeChanges()
{
    Changes taken = std::move(changes);
    // Emptied explicitly, so the next taker sees only changes made after this call.
    changes = {};
    return taken;
}

void HostResolver::startResolve(std::uint64_t request, const DiscoveredHost& target,
                                double resolveMs, double lookupMs)
{
    // Reusing a request number replaces the earlier job.
    cancelResolve(request);
    // Held by unique_ptr so that the references the handlers keep stay valid when the map changes.
    auto job = std::make_unique<Job>();
    auto& j = *job;
    j.result.request = request;
    j.result.host = target;
    j.lookupMs = lookupMs;
    j.deadline = clock() + resolveMs;
    j.op = api.resolve(target.name, serviceType, target.domain.empty() ? "local." : target.domain,
                       [&j](const DnsSdApi::ResolveAnswer& reply)
                       {
                           if (!j.answered)
                               j.answer = reply;
                           j.answered = true;
                       });
    // Stored before a failed start is finished, so that job too stays as done until
    // takeResolutions() erases it.
    jobs.emplace(request, std::move(job));
    if (j.op == 0)
        finish(j, Resolution::Outcome::resolveFailed);
}

void HostResolver::cancelResolve(std::uint64_t request)
{
    auto it = jobs.find(request);
    if (it == jobs.end())
        return;
    api.cancel(it->second->op);
    jobs.erase(it);
}

std::vector<HostResolver::Resolution> HostResolver::takeResolutions()
{
    // Erased here, not in finish(): finish() runs from advance() while maintain() is looping over
    // jobs.
    for (auto it = jobs.begin(); it != jobs.end();)
        it = it->second->step == Job::Step::done ? jobs.erase(it) : std::next(it);
    return std::exchange(resolutions, {});
}

void HostResolver::finish(Job& job, Resolution::Outcome outcome)
{
    api.cancel(job.op);
    job.op = 0;
    job.step = Job::Step::done;
    job.result.outcome = outcome;
    // The result moves out; the job stays behind with step done.
    resolutions.push_back(std::move(job.result));
}

void HostResolver::advance(Job& job, double nowMs)
{
    if (job.step == Job::Step::resolving)
    {
        if (!job.answered)
        {
            if (nowMs >= job.deadline)
                finish(job, Resolution::Outcome::resolveFailed);
            return;
        }
        // The resolve is cancelled once any answer is in, whether or not that answer is usable.
        api.cancel(job.op);
        job.op = 0;
        const auto& answer = job.answer;
        // A reply that is not ok, has no host target or has port 0 fails the resolve.
        if (!answer.ok || answer.hostTarget.empty() || answer.port == 0)
            return finish(job, Resolution::Outcome::resolveFailed);
        job.result.host.host = answer.hostTarget;
        job.result.host.port = answer.port;

        job.step = Job::Step::lookingUp;
        // The lookup gets its own deadline from now, e.g. now 1500 and lookupMs 2000 give 3500.
        job.deadline = nowMs + job.lookupMs;
        auto& addresses = job.result.addresses;
        auto& finished = job.finished;
        job.op = api.lookupAddresses(
            answer.hostTarget,
            [&addresses, &finished](const DnsSdApi::AddressAnswer& reply)
            {
                // Only non-empty addresses not already listed are added.
                if (!reply.address.empty() &&
                    std::find(addresses.begin(), addresses.end(), reply.address) == addresses.end())
                    addresses.push_back(reply.address);
                finished = finished || reply.finished;
            });
        if (job.op == 0)
            return finish(job, Resolution::Outcome::lookupFailed);
    }

    // Reached in the same pass right after the lookup starts, so the grace and deadline checks
    // apply at once.
    if (job.step == Job::Step::lookingUp)
    {
        // A host without an address of the other family may never say so: once one address is
        // in, the rest get a short grace rather than the whole deadline.
        if (!job.result.addresses.empty() && !job.graceEnds)
            job.graceEnds = nowMs + addressGraceMs;
        // E.g. a first address at 1000 sets the grace end to 1200; at 1200 the job finishes as
        // resolved with the addresses it has by then.
        const bool graceOver = job.graceEnds && nowMs >= *job.graceEnds;
        if (job.finished || graceOver || nowMs >= job.deadline)
            // Addresses that arrived in time are worth trying even if more were expected.
            finish(job, job.result.addresses.empty() ? Resolution::Outcome::lookupFailed
                                                     : Resolution::Outcome::resolved);
    }
}

} // namespace tessarin::ombrant
