/*
 * Implements the scripted DNS-SD daemon. Test-side calls record announcements and answers under
 * the mutex and queue replies, while the seam calls from a discovery thread register operations in
 * a map keyed by increasing ids. Each queued reply signals the wake pipe; wait() polls it with any
 * extra descriptors, then takes the whole queue and runs each reply's handler only if its
 * operation is still in the map. Answers are stored, so a resolve or lookup started later still
 * replies, and a later browse hears every announced name. While wedged, every seam call blocks in
 * holdWhileWedged.
 */
#include "support/FakeDnsSd.h"

#include "link/NumericAddress.h"

#include <algorithm>
#include <stdexcept>

namespace tessarin::ombrant
{

namespace
{
DnsSdApi::BrowseEvent browseEvent(DnsSdApi::BrowseEvent::Kind kind, const std::string& name,
                                  const std::string& domain)
{
    DnsSdApi::BrowseEvent event;
    event.kind = kind;
    event.name = name;
    event.domain = domain;
    return event;
}
} // namespace

FakeDnsSd::FakeDnsSd()
{
    // The wake signal is what ends a wait early, so the fake refuses to exist without one.
    if (!isValidSocket(wake.fd()))
        throw std::runtime_error("no wake signal");
}

FakeDnsSd::~FakeDnsSd() = default;

// Every reply passes through here, so the wake is signalled for each one, even while silent.
void FakeDnsSd::queue(Operation operation, Reply reply)
{
    reply.operation = operation;
    replies.push_back(std::move(reply));
    wake.signal();
}

void FakeDnsSd::queueBrowseEvent(const BrowseEvent& event)
{
    // Each running browse that has not ended gets its own copy keyed to its id; with none running
    // the event is dropped.
    for (auto& [id, op] : operations)
        if (op.onBrowse && !op.ended)
        {
            Reply reply;
            reply.browse = event;
            queue(id, std::move(reply));
        }
}

void FakeDnsSd::announce(const std::string& name, const std::string& domain)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::pair<std::string, std::string> entry(name, domain);
    // Only an exact name and domain pair is a duplicate; the same name in another domain is a new
    // entry.
    if (std::find(announced.begin(), announced.end(), entry) != announced.end())
        return; // a daemon says nothing of a service that has not changed
    announced.push_back(entry);
    queueBrowseEvent(browseEvent(BrowseEvent::Kind::added, name, domain));
}

void FakeDnsSd::withdraw(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Every domain's entry for the name goes, each with its own removed event; a name never
    // announced queues nothing.
    for (auto it = announced.begin(); it != announced.end();)
    {
        if (it->first != name)
        {
            ++it;
            continue;
        }
        queueBrowseEvent(browseEvent(BrowseEvent::Kind::removed, it->first, it->second));
        it = announced.erase(it);
    }
}

void FakeDnsSd::rawBrowseEvent(const BrowseEvent& event)
{
    std::lock_guard<std::mutex> lock(mutex);
    // An ended browse counts as not running, so the event waits in rawEvents for the next browse()
    // call.
    const bool running =
        std::any_of(operations.begin(), operations.end(),
                    [](const auto& entry) { return entry.second.onBrowse && !entry.second.ended; });
    if (running)
        queueBrowseEvent(event);
    else
        rawEvents.push_back(event);
}

void FakeDnsSd::failBrowse(bool fail)
{
    std::lock_guard<std::mutex> lock(mutex);
    browseFails = fail;
}

void FakeDnsSd::endBrowse()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The failed event reaches only browses not yet ended, and all are then marked ended, so a
    // second endBrowse queues nothing.
    queueBrowseEvent(browseEvent(BrowseEvent::Kind::failed, {}, {}));
    for (auto& [id, op] : operations)
        if (op.onBrowse)
            op.ended = true;
}

void FakeDnsSd::setSilent(bool quiet)
{
    std::lock_guard<std::mutex> lock(mutex);
    silent = quiet;
    // A wait that ran while silent consumed the earlier wake, so signalling again lets the next
    // wait deliver the held replies at once.
    if (!silent && !replies.empty())
        wake.signal();
}

void FakeDnsSd::answerResolveCall(Operation operation, Op& op)
{
    const auto answer = resolveAnswers.find(op.name);
    // The answered flag keeps each resolve to one reply even when answerResolve is called again
    // for the name.
    if (answer == resolveAnswers.end() || op.answered)
        return;
    op.answered = true;
    Reply reply;
    reply.kind = Reply::Kind::resolve;
    reply.resolve.ok = answer->second.ok;
    reply.resolve.hostTarget = answer->second.hostTarget;
    reply.resolve.port = answer->second.port;
    queue(operation, std::move(reply));
}

void FakeDnsSd::answerLookup(Operation operation, Op& op)
{
    std::vector<std::string> addresses;
    // A numeric name answers with itself; an unknown target stays unanswered until answerAddresses
    // names it.
    if (isNumericAddress(op.name))
        addresses.push_back(op.name);
    else if (const auto answer = addressAnswers.find(op.name); answer != addressAnswers.end())
        addresses = answer->second;
    else
        return;
    if (op.answered)
        return;
    op.answered = true;
    // Two addresses queue three replies, the last with an empty address and finished set; an empty
    // list queues only that one.
    addresses.emplace_back(); // the `finished` that ends the list
    for (std::size_t i = 0; i < addresses.size(); ++i)
    {
        Reply reply;
        reply.kind = Reply::Kind::address;
        reply.address.address = addresses[i];
        reply.address.finished = i + 1 == addresses.size();
        queue(operation, std::move(reply));
    }
}

void FakeDnsSd::answerResolve(const std::string& name, ResolveAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Stored first so later resolves of the name reply too; running ones not yet answered reply
    // now.
    resolveAnswers[name] = std::move(answer);
    for (auto& [id, op] : operations)
        if (op.onResolve && op.name == name)
            answerResolveCall(id, op);
}

void FakeDnsSd::answerAddress(const std::string& target, const std::string& address)
{
    answerAddresses(target, {address});
}

void FakeDnsSd::answerAddresses(const std::string& target, std::vector<std::string> addresses)
{
    std::lock_guard<std::mutex> lock(mutex);
    addressAnswers[target] = std::move(addresses);
    // Running lookups of the target that have not replied answer now; answered ones keep their old
    // list.
    for (auto& [id, op] : operations)
        if (op.onAddress && op.name == target)
            answerLookup(id, op);
}

std::unique_ptr<DnsSdApi> FakeDnsSd::lend()
{
    // Lent only forwards to the fake and owns nothing, so the service may delete it without ending
    // the fake.
    struct Lent final : DnsSdApi
    {
        explicit Lent(FakeDnsSd& f) : fake(f) {}
        Operation browse(const std::string& type, BrowseHandler handler) override
        {
            return fake.browse(type, std::move(handler));
        }
        Operation resolve(const std::string& name, const std::string& type,
                          const std::string& domain, ResolveHandler handler) override
        {
            return fake.resolve(name, type, domain, std::move(handler));
        }
        Operation lookupAddresses(const std::string& host, AddressHandler handler) override
        {
            return fake.lookupAddresses(host, std::move(handler));
        }
        void cancel(Operation operation) override { fake.cancel(operation); }
        void wait(int timeoutMs, ExtraFd* extra, std::size_t count) override
        {
            fake.wait(timeoutMs, extra, count);
        }
        FakeDnsSd& fake;
    };
    return std::make_unique<Lent>(*this);
}

void FakeDnsSd::wedge(bool wedge)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        wedged = wedge;
    }
    // Every blocked seam call wakes and rechecks wedged under the lock.
    unwedged.notify_all();
}

int FakeDnsSd::blockedCalls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return blocked;
}

void FakeDnsSd::holdWhileWedged()
{
    std::unique_lock<std::mutex> lock(mutex);
    // The condition wait releases the mutex, so blockedCalls and wedge still run while callers are
    // held here.
    ++blocked;
    unwedged.wait(lock, [this] { return !wedged; });
    --blocked;
}

bool FakeDnsSd::browseStarted() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Any browse in the map counts, ended ones too, until it is cancelled.
    return std::any_of(operations.begin(), operations.end(),
                       [](const auto& entry) { return bool(entry.second.onBrowse); });
}

int FakeDnsSd::browseStarts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return browses;
}

std::vector<FakeDnsSd::ResolveCall> FakeDnsSd::resolveCalls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return resolves;
}

int FakeDnsSd::liveOperations() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(operations.size());
}

DnsSdApi::Operation FakeDnsSd::browse(const std::string&, BrowseHandler handler)
{
    holdWhileWedged();
    std::lock_guard<std::mutex> lock(mutex);
    // A refused browse returns 0 and is not counted in browses.
    if (browseFails || !handler)
        return 0;
    const auto id = ++lastOperation;
    operations[id].onBrowse = std::move(handler);
    ++browses;
    // Announced names come first, in announcement order, then held raw events, which are delivered
    // once and cleared.
    for (const auto& [name, domain] : announced)
    {
        Reply reply;
        reply.browse = browseEvent(BrowseEvent::Kind::added, name, domain);
        queue(id, std::move(reply));
    }
    for (const auto& event : rawEvents)
    {
        Reply reply;
        reply.browse = event;
        queue(id, std::move(reply));
    }
    rawEvents.clear();
    return id;
}

DnsSdApi::Operation FakeDnsSd::resolve(const std::string& name, const std::string&,
                                       const std::string& domain, ResolveHandler handler)
{
    holdWhileWedged();
    std::lock_guard<std::mutex> lock(mutex);
    // A resolve with a handler is recorded before any answer, so resolveCalls also lists resolves
    // that never replied.
    if (!handler)
        return 0;
    resolves.push_back({name, domain});
    const auto id = ++lastOperation;
    auto& op = operations[id];
    op.onResolve = std::move(handler);
    op.name = name;
    answerResolveCall(id, op);
    return id;
}

DnsSdApi::Operation FakeDnsSd::lookupAddresses(const std::string& hostName, AddressHandler handler)
{
    holdWhileWedged();
    std::lock_guard<std::mutex> lock(mutex);
    if (!handler)
        return 0;
    const auto id = ++lastOperation;
    auto& op = operations[id];
    op.onAddress = std::move(handler);
    op.name = hostName;
    answerLookup(id, op);
    return id;
}

void FakeDnsSd::cancel(Operation operation)
{
    holdWhileWedged();
    std::lock_guard<std::mutex> lock(mutex);
    // Queued replies for the id stay queued and are skipped when wait() finds no operation.
    operations.erase(operation);
}

void FakeDnsSd::wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount)
{
    holdWhileWedged();
    // The wake pipe is index 0, so extra[i] pairs with fds[i + 1].
    std::vector<pollfd> fds{{wake.fd(), POLLIN, 0}};
    for (std::size_t i = 0; i < extraCount; ++i)
        fds.push_back({extra[i].fd, POLLIN, 0});
    // A negative timeout becomes 0, a poll that does not wait; replies due while not silent also
    // make it 0.
    int timeout = std::max(timeoutMs, 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!silent && !replies.empty())
            timeout = 0;
    }
    // A failed poll reports every extra descriptor not ready; a hang-up or error counts as ready
    // so its owner reads and sees it.
    const bool polled = pollSockets(fds.data(), (PollCount)fds.size(), timeout) >= 0;
    for (std::size_t i = 0; i < extraCount; ++i)
        extra[i].ready = polled && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;

    std::deque<Reply> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        wake.consume();
        // The wake is consumed even while silent, and the replies stay queued for a later wait.
        if (!silent)
            due.swap(replies);
    }
    // Each handler is called without the lock: it may take the client's locks, which the test
    // thread may hold while it scripts.
    for (const auto& reply : due)
    {
        Op target;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = operations.find(reply.operation);
            if (found == operations.end())
                continue; // cancelled
            // The Op is copied so its handler runs without the lock, and a cancel from inside a
            // handler cannot remove it mid-call.
            target = found->second;
        }
        switch (reply.kind)
        {
        case Reply::Kind::browse:
            target.onBrowse(reply.browse);
            break;
        case Reply::Kind::resolve:
            target.onResolve(reply.resolve);
            break;
        case Reply::Kind::address:
            target.onAddress(reply.address);
            break;
        }
    }
}
} // namespace tessarin::ombrant
