#pragma once

#include "link/DnsSdApi.h"
#include "link/HostResolver.h"
#include "link/OmbrantProtocol.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tessarin::ombrant
{

// DNS-SD for every link in the process, on a thread of its own. A DNS-SD client library may
// block for many seconds on a daemon that is alive but not answering, so this thread is the only
// one that calls into it: links read what it found and ask it to resolve, and never wait on it.
//
// The process's service (one daemon connection and one browse, however many plug-in instances
// run) starts with its first subscription and stops with its last. Stopping never waits for the
// thread: one stuck in the daemon is left to finish and free what it owns, and unloading the
// module waits for it, so no code of ours runs after the module is gone.
class DiscoveryService
{
public:
    using Resolution = HostResolver::Resolution;

    // What happened since the last take().
    struct Update
    {
        struct Event
        {
            bool announced = true; // else withdrawn
            DiscoveredHost host;   // only the name for a withdrawal
        };
        std::vector<Event> events;                        // in the order they came
        std::optional<std::vector<DiscoveredHost>> hosts; // the whole list, when it changed
        bool browseFailed = false;
        std::vector<Resolution> resolutions;
    };

    // One link's view of the service. Every call returns at once; thread-safe.
    class Subscription
    {
    public:
        ~Subscription();

        Update take();
        // Resolves the host and looks up its addresses; the answer comes in a later take(),
        // unless cancelled. Each step gives up at its own deadline.
        std::uint64_t resolve(const DiscoveredHost& host, double resolveMs, double lookupMs);
        void cancel(std::uint64_t request);
        // Restarts a failed browse at once.
        void refresh();

        // Both defined with the service; only it makes subscriptions.
        struct Core;
        struct Mailbox;
        Subscription(std::shared_ptr<Core> core, std::shared_ptr<Mailbox> mailbox);

    private:
        std::shared_ptr<Core> core;
        std::shared_ptr<Mailbox> mailbox;

        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
    };

    // `wake` is called on the service's thread whenever there is something to take(); it must
    // not block. It is never called once the subscription is destroyed.
    using Wake = std::function<void()>;
    // Called on the service's thread when it starts, since a backend may reach for its daemon.
    using MakeBackend = std::function<std::unique_ptr<DnsSdApi>()>;

    // Starts its thread with the first subscription and stops it with the last; outlives them.
    explicit DiscoveryService(MakeBackend makeBackend);
    ~DiscoveryService();

    // The process's service, over the platform's backend.
    static DiscoveryService& process();

    std::unique_ptr<Subscription> subscribe(Wake wake);
    // A service of its own over a backend the caller keeps alive until the subscription is gone;
    // its thread is joined when the subscription goes, so the backend must never block (tests).
    static std::unique_ptr<Subscription> subscribeTo(DnsSdApi& api, Wake wake);

    // Threads of stopped services still running (a daemon call that has not returned yet).
    static int stillRunning();

private:
    MakeBackend makeBackend;
    std::shared_ptr<Subscription::Core> running; // while it has subscribers

    DiscoveryService(const DiscoveryService&) = delete;
    DiscoveryService& operator=(const DiscoveryService&) = delete;
};

} // namespace tessarin::ombrant
