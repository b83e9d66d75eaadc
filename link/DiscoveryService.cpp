/*
 * Runs DNS-SD browsing and resolving on one background thread per Core, which owns the backend and
 * a HostResolver. Subscriptions push resolve, cancel and refresh requests into their Core under
 * its mutex and signal its WakeSignal. serve() drains the requests on each pass, runs the
 * resolver, copies host changes into every Mailbox and each resolution into the Mailbox that
 * asked, then calls that mailbox's wake. attach() adds a mailbox and starts the thread for the
 * first subscriber. The last Subscription's destructor sets `stopping` and either joins the thread
 * or hands it to RetiredThreads, which joins threads once they have finished.
 */
#include "link/DiscoveryService.h"

#include "link/WakeSignal.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tessarin::ombrant
{

namespace
{
// Longest wait of an idle pass; requests wake the thread at once.
constexpr int idleWaitMs = 250;

// Steady-clock milliseconds. It serves as the resolver's clock, and its address also serves to
// identify this module when pinning it on Windows.
double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Threads of stopped services that may still be inside a daemon call. They own what they free,
// so they are never killed; the module is not unloaded under them.
// Set once the registry below is gone (unload or exit): a subscription a host releases from
// its own static destructors after that joins its thread itself. Trivially destructible, so it
// is still readable then.
std::atomic<bool> retiredGone{false};

// Holds the threads of stopped services together with their `finished` flags, so that running()
// can count those still inside a daemon call.
class RetiredThreads
{
public:
    // retiredGone is set before anything else, so that a subscription destroyed after this point
    // joins its own thread instead of calling into this object. On Windows the threads are
    // detached and not joinable, so nothing is joined here.
    ~RetiredThreads()
    {
        retiredGone.store(true);
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& entry : threads)
            if (entry.thread.joinable())
                entry.thread.join();
    }

    // Reaping first keeps the list from growing with threads that have already ended.
    void add(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reapLocked();
#if defined(_WIN32)
        // Joining from DllMain would deadlock on the loader lock, so the module stays loaded
        // for the life of the process instead, and the thread runs to its end on its own.
        HMODULE self = nullptr;
        // The PIN flag keeps the module loaded until the process exits. The address of nowMs picks
        // out this module.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&nowMs), &self);
        thread.detach();
#endif
        // On Windows the entry only keeps the `finished` flag for counting, because the thread is
        // already detached.
        threads.push_back({std::move(thread), std::move(finished)});
    }

    int running()
    {
        std::lock_guard<std::mutex> lock(mutex);
        reapLocked();
        return static_cast<int>(threads.size());
    }

private:
    struct Entry
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Drops the entries whose thread has set `finished`. serve() stores that flag as its last
    // step, so join() waits only for the thread to return.
    void reapLocked()
    {
        for (auto it = threads.begin(); it != threads.end();)
        {
            if (!it->finished->load())
            {
                ++it;
                continue;
            }
            if (it->thread.joinable())
                it->thread.join(); // about to return: the flag is its last store
            it = threads.erase(it);
        }
    }

    std::mutex mutex;
    std::vector<Entry> threads;
};

// A function-local static, built on first use. Its destructor runs during static destruction.
RetiredThreads& retiredThreads()
{
    static RetiredThreads threads;
    return threads;
}
} // namespace

//==============================================================================
struct DiscoveryService::Subscription::Mailbox
{
    std::mutex mutex;
    Update pending;
    Wake wake; // cleared by the subscription's destructor, under the mutex
};

// Shared by the service thread and every subscription. The thread's lambda holds a shared_ptr, so
// the Core stays alive until serve() returns even after the last subscription is gone.
struct DiscoveryService::Subscription::Core
{
    struct Request
    {
        enum class Kind
        {
            resolve,
            cancel,
            refresh,
        };
        Kind kind = Kind::refresh;
        std::uint64_t id = 0;
        DiscoveredHost host;
        double resolveMs = 0.0;
        double lookupMs = 0.0;
        std::weak_ptr<Mailbox> replyTo;
    };

    DiscoveryService::MakeBackend makeBackend;
    // Set only by subscribeTo(). When set, serve() uses it and never calls makeBackend.
    DnsSdApi* borrowed = nullptr;
    // Clears its `running` when the last subscriber goes; null for a subscribeTo() service.
    std::shared_ptr<Core>* ownerSlot = nullptr;

    WakeSignal wake;
    std::thread thread;
    // Shared with the RetiredThreads entry, so the flag can be read after the thread has been
    // handed over.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

    std::mutex mutex; // guards what follows
    bool stopping = false;
    int subscribers = 0;
    std::vector<std::shared_ptr<Mailbox>> mailboxes;
    std::vector<Request> requests;
    std::vector<DiscoveredHost> hosts; // as last published
    // Starts at 1 and is only incremented under `mutex`, so ids are unique within one Core across
    // all of its subscriptions. serve() routes answers by these ids.
    std::uint64_t nextRequest = 1;

    // The push happens under the lock and the signal outside it, so the thread may wake and find
    // the request already queued.
    void request(Request r)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(std::move(r));
        }
        wake.signal();
    }
};

namespace
{
using Core = DiscoveryService::Subscription::Core;
using Mailbox = DiscoveryService::Subscription::Mailbox;
using Update = DiscoveryService::Update;

// Guards subscribing and unsubscribing, and each service's `running`.
std::mutex registryMutex;

// A null wake means the subscription's destructor has run. That destructor clears wake under this
// same mutex, so wake is never called once that step has passed.
void deliver(Mailbox& box, const std::function<void(Update&)>& add)
{
    std::lock_guard<std::mutex> lock(box.mutex);
    if (!box.wake)
        return; // unsubscribed
    add(box.pending);
    box.wake();
}

// When no backend is borrowed, it is built here, on the service thread.
void serve(const std::shared_ptr<Core>& core)
{
    juce::Thread::setCurrentThreadName("OmbrantDNS-SD");
    std::unique_ptr<DnsSdApi> owned;
    DnsSdApi* api = core->borrowed;
    if (api == nullptr)
    {
        owned = core->makeBackend();
        api = owned.get();
    }
    {
        HostResolver resolver(*api, std::random_device{}(), &nowMs);
        // Maps each request id to the mailbox that asked. Weak pointers let the answer for a
        // destroyed subscription be dropped.
        std::map<std::uint64_t, std::weak_ptr<Mailbox>> routes;
        for (;;)
        {
            std::vector<Core::Request> requests;
            {
                std::lock_guard<std::mutex> lock(core->mutex);
                // `stopping` is checked before the requests are taken, so requests still queued at
                // stop are never carried out.
                if (core->stopping)
                    break;
                // The swap takes every queued request at once and leaves the Core's queue empty,
                // so the lock is held only briefly.
                requests.swap(core->requests);
            }
            for (auto& r : requests)
            {
                switch (r.kind)
                {
                case Core::Request::Kind::resolve:
                    routes[r.id] = r.replyTo;
                    resolver.startResolve(r.id, r.host, r.resolveMs, r.lookupMs);
                    break;
                case Core::Request::Kind::cancel:
                    routes.erase(r.id);
                    resolver.cancelResolve(r.id);
                    break;
                case Core::Request::Kind::refresh:
                    resolver.restartNow();
                    break;
                }
            }

            resolver.maintain();
            auto changes = resolver.takeChanges();
            std::vector<std::shared_ptr<Mailbox>> boxes;
            {
                std::lock_guard<std::mutex> lock(core->mutex);
                // The list is stored under the Core mutex so that attach() can replay a consistent
                // list to a late subscriber.
                if (changes.hosts)
                    core->hosts = resolver.hosts();
                // Copying the mailboxes lets deliver() run without holding the Core mutex.
                boxes = core->mailboxes;
            }
            if (changes.hosts || changes.browseFailed || !changes.announced.empty() ||
                !changes.withdrawn.empty())
                for (auto& box : boxes)
                    deliver(*box,
                            [&](Update& update)
                            {
                                // Withdrawals are appended before announcements, and `hosts` is
                                // replaced by the whole list. browseFailed is ORed, so a failure
                                // stays visible until the next take().
                                for (const auto& name : changes.withdrawn)
                                {
                                    DiscoveredHost host;
                                    host.name = name;
                                    update.events.push_back({false, host});
                                }
                                for (const auto& host : changes.announced)
                                    update.events.push_back({true, host});
                                if (changes.hosts)
                                    update.hosts = resolver.hosts();
                                update.browseFailed = update.browseFailed || changes.browseFailed;
                            });
            // A resolution with no route was cancelled and is dropped. The route is erased after
            // use, so each answer is delivered at most once.
            for (auto& resolution : resolver.takeResolutions())
            {
                auto route = routes.find(resolution.request);
                if (route == routes.end())
                    continue;
                if (auto box = route->second.lock())
                    deliver(*box, [&](Update& update)
                            { update.resolutions.push_back(std::move(resolution)); });
                routes.erase(route);
            }

            // The wait lasts at most idleWaitMs and is shorter when the resolver is due sooner.
            // For example, if maintenance is due in 40 ms the thread waits 40 ms; if it is already
            // overdue the clamp gives 0.
            double until = nowMs() + idleWaitMs;
            if (auto due = resolver.nextMaintenanceMs())
                until = std::min(until, *due);
            // The wake fd is passed only when it is a valid socket. Without it, a request waits
            // until the current wait ends, at most idleWaitMs.
            DnsSdApi::ExtraFd extra{core->wake.fd(), false};
            api->wait((int)std::clamp(until - nowMs(), 0.0, (double)idleWaitMs), &extra,
                      isValidSocket(extra.fd) ? 1 : 0);
            if (extra.ready)
                core->wake.consume();
        }
        // The resolver leaves scope before `owned` is reset, so it is gone before the backend it
        // uses is destroyed.
        resolver.stop(); // may wait on a stuck daemon: only this thread is held up
    }
    owned.reset();
    core->finished->store(true);
}

} // namespace

//==============================================================================
DiscoveryService::Subscription::Subscription(std::shared_ptr<Core> c, std::shared_ptr<Mailbox> m)
    : core(std::move(c)), mailbox(std::move(m))
{
}

// Clearing wake first stops any further calls into the subscriber. The locks are taken registry
// first, then the Core, which is the same order subscribe() and attach() use.
DiscoveryService::Subscription::~Subscription()
{
    {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        mailbox->wake = nullptr;
    }
    std::thread thread;
    {
        std::lock_guard<std::mutex> registry(registryMutex);
        std::lock_guard<std::mutex> lock(core->mutex);
        auto& boxes = core->mailboxes;
        boxes.erase(std::remove(boxes.begin(), boxes.end(), mailbox), boxes.end());
        // Other subscribers remain, so the thread keeps running.
        if (--core->subscribers > 0)
            return;
        core->stopping = true;
        // Clearing the service's `running` makes the next subscribe() build a fresh Core.
        if (core->ownerSlot != nullptr)
            core->ownerSlot->reset();
        thread = std::move(core->thread);
    }
    // The signal is sent after `stopping` is set, so the woken thread sees it and leaves its loop.
    core->wake.signal();
    if (core->borrowed != nullptr || retiredGone.load())
        thread.join(); // the caller's backend must outlive the thread; or nothing else will
    else
        retiredThreads().add(std::move(thread), core->finished);
}

DiscoveryService::Update DiscoveryService::Subscription::take()
{
    std::lock_guard<std::mutex> lock(mailbox->mutex);
    // Hands over everything gathered and leaves an empty Update in its place.
    return std::exchange(mailbox->pending, {});
}

std::uint64_t DiscoveryService::Subscription::resolve(const DiscoveredHost& host, double resolveMs,
                                                      double lookupMs)
{
    Core::Request r;
    r.kind = Core::Request::Kind::resolve;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        r.id = core->nextRequest++;
    }
    r.host = host;
    r.resolveMs = resolveMs;
    r.lookupMs = lookupMs;
    r.replyTo = mailbox;
    const auto id = r.id;
    core->request(std::move(r));
    return id;
}

void DiscoveryService::Subscription::cancel(std::uint64_t request)
{
    Core::Request r;
    r.kind = Core::Request::Kind::cancel;
    r.id = request;
    core->request(std::move(r));
}

void DiscoveryService::Subscription::refresh()
{
    Core::Request r;
    r.kind = Core::Request::Kind::refresh;
    core->request(std::move(r));
}

//==============================================================================
namespace
{
std::unique_ptr<DiscoveryService::Subscription> attach(const std::shared_ptr<Core>& core,
                                                       DiscoveryService::Wake wake);
}

DiscoveryService::DiscoveryService(MakeBackend make) : makeBackend(std::move(make)) {}

// `ownerSlot` is nulled so that a subscription outliving the service never writes into this
// destroyed member.
DiscoveryService::~DiscoveryService()
{
    std::lock_guard<std::mutex> registry(registryMutex);
    jassert(running == nullptr); // subscriptions must not outlive their service
    if (running != nullptr)
        running->ownerSlot = nullptr;
}

// The object is built with placement new into static storage, and its destructor never runs.
DiscoveryService& DiscoveryService::process()
{
    // Never destroyed: a plug-in instance the host leaks may still unsubscribe at exit. Built in
    // static storage rather than on the heap, so unloading the module leaves no allocation behind.
    alignas(DiscoveryService) static unsigned char storage[sizeof(DiscoveryService)];
    static auto* service = new (storage) DiscoveryService([] { return DnsSdApi::makeSystem(); });
    return *service;
}

// The same Core is reused while it has subscribers. ownerSlot points back at `running` so that the
// last subscription can clear it.
std::unique_ptr<DiscoveryService::Subscription> DiscoveryService::subscribe(Wake wake)
{
    std::lock_guard<std::mutex> registry(registryMutex);
    if (running == nullptr)
    {
        running = std::make_shared<Core>();
        running->makeBackend = makeBackend;
        running->ownerSlot = &running;
    }
    return attach(running, std::move(wake));
}

// Each call gets a Core of its own with no ownerSlot, and so a thread of its own.
std::unique_ptr<DiscoveryService::Subscription> DiscoveryService::subscribeTo(DnsSdApi& api,
                                                                              Wake wake)
{
    auto core = std::make_shared<Core>();
    core->borrowed = &api;
    std::lock_guard<std::mutex> registry(registryMutex);
    return attach(core, std::move(wake));
}

int DiscoveryService::stillRunning()
{
    return retiredThreads().running();
}

namespace
{
// Under registryMutex.
std::unique_ptr<DiscoveryService::Subscription> attach(const std::shared_ptr<Core>& core,
                                                       DiscoveryService::Wake wake)
{
    // A mailbox that joins late has every known host queued as an announcement, and the full list
    // set. The thread starts only when the subscriber count goes from 0 to 1.
    auto box = std::make_shared<Mailbox>();
    box->wake = std::move(wake);
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->mailboxes.push_back(box);
        // A late subscriber hears of every host already known, as if announced now.
        if (!core->hosts.empty())
        {
            for (const auto& host : core->hosts)
                box->pending.events.push_back({true, host});
            box->pending.hosts = core->hosts;
        }
        if (core->subscribers++ == 0)
            core->thread = std::thread([core] { serve(core); });
    }
    return std::unique_ptr<DiscoveryService::Subscription>(
        new DiscoveryService::Subscription(core, box));
}
} // namespace

} // namespace tessarin::ombrant
