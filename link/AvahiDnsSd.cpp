/*
 * Runs DNS-SD browsing, service resolution and host-address lookup through avahi's client library,
 * with a poll loop that turns only inside wait(). Each request becomes an Op that owns its avahi
 * browser or resolvers, is kept in the operations table, and is the context that avahi hands back
 * to the static functions in Replies. Those functions turn avahi events into handler calls and
 * count each one in handlerCalls. wait() iterates the loop through pollWith, which also polls the
 * caller's extra descriptors and caps avahi's timeout. Once anything was delivered or the deadline
 * passed, it keeps iterating without blocking until avahi reports no more work.
 */
#include "link/AvahiDnsSd.h"

#include "link/NumericAddress.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/simple-watch.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessarin::ombrant
{

namespace
{
using Clock = std::chrono::steady_clock;

// avahi dispatches one event per iteration; this bounds the non-blocking iterations that follow
// the first delivery.
constexpr int maxDrainRounds = 256;

// Any of these in revents marks an extra descriptor as ready, so a hung-up or invalid descriptor
// wakes the caller too instead of being polled forever.
constexpr short readyEvents = POLLIN | POLLHUP | POLLERR | POLLNVAL;

// Rounded down: a wait may end a little early, never late.
int msUntil(Clock::time_point when)
{
    // With 2.7 ms left this gives 2; a deadline already passed gives a negative count, clamped to
    // 0, and the upper clamp keeps the value within an int.
    const auto left = std::chrono::floor<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// An empty result means avahi could not print the address; the caller then reports nothing for
// this reply.
std::string addressText(const AvahiAddress& address, AvahiIfIndex interface)
{
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (avahi_address_snprint(text, sizeof(text), &address) == nullptr)
        return {};
    std::string result = text;
    // A link-local address is only usable together with the interface it was seen on.
    const auto* bytes = address.data.ipv6.address;
    // This tests for fe80::/10: first byte 0xfe, top two bits of the second byte 10. fe80::1 seen
    // on interface 3 becomes "fe80::1%3"; only a positive interface index is appended.
    if (address.proto == AVAHI_PROTO_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80 &&
        interface > 0)
        result += "%" + std::to_string(interface);
    return result;
}
} // namespace

// One browse, resolve or lookup. Its address is the callback context of every avahi object it
// creates, so it must not move while they live, and it frees them all when destroyed.
struct AvahiDnsSd::Op : DnsSdOperation
{
    // One address family of a lookup.
    struct Family
    {
        Op* op = nullptr;
        AvahiHostNameResolver* resolver = nullptr;
        // Set once this family's resolver has reported, found or not; the lookup ends only when
        // both have.
        bool answered = false;
    };

    Op(AvahiDnsSd& backend, Kind opKind) : DnsSdOperation(opKind), owner(backend)
    {
        for (auto& family : families)
            family.op = this;
    }
    ~Op()
    {
        if (browser != nullptr)
            avahi_service_browser_free(browser);
        if (resolver != nullptr)
            avahi_service_resolver_free(resolver);
        for (auto& family : families)
            if (family.resolver != nullptr)
                avahi_host_name_resolver_free(family.resolver);
    }

    AvahiDnsSd& owner;
    AvahiServiceBrowser* browser = nullptr;
    AvahiServiceResolver* resolver = nullptr;
    // Used only by a lookup: index 0 asks for IPv4, index 1 for IPv6.
    Family families[2];
    // Address texts already passed to the handler, so the same address reported again, for
    // instance by the other family or another interface, is given only once.
    std::set<std::string> given;
    // avahi reports a service once per interface and protocol it is seen on; it is gone when
    // the last of them is.
    std::map<std::pair<std::string, std::string>, std::set<std::pair<int, int>>> instances;
};

// The library's callbacks; nested so that they reach the backend's private members.
struct AvahiDnsSd::Replies
{
    // avahi's poll function for the simple-poll loop; the userdata is the backend that registered
    // it.
    static int poll(pollfd* fds, unsigned int count, int timeout, void* userdata)
    {
        return static_cast<AvahiDnsSd*>(userdata)->pollWith(fds, count, timeout);
    }

    static void client(AvahiClient*, AvahiClientState state, void* userdata)
    {
        // Acted on by wait() once the dispatch is over: the client cannot be freed from here.
        if (state == AVAHI_CLIENT_FAILURE)
            static_cast<AvahiDnsSd*>(userdata)->clientFailed = true;
    }

    // Every NEW event is passed on as added, even for a name already seen on another interface or
    // protocol, while removed is passed only when the last pair recorded for that name and domain
    // goes.
    static void browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char*, const char* domain,
                       AvahiLookupResultFlags, void* userdata)
    {
        auto& op = *static_cast<Op*>(userdata);
        // An operation that has been retired ignores events avahi still delivers.
        if (op.ended)
            return;
        BrowseEvent reply;
        if (event == AVAHI_BROWSER_FAILURE)
        {
            // The browse is retired before its handler hears of the failure, so any later event
            // for it is dropped.
            op.owner.operations.retire(op.id);
            reply.kind = BrowseEvent::Kind::failed;
        }
        else if (event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE)
        {
            if (name == nullptr)
                return;
            reply.name = name;
            reply.domain = domain != nullptr ? domain : "";
            const auto key = std::make_pair(reply.name, reply.domain);
            // operator[] makes an empty set for an unseen key; a REMOVE for it then finds nothing
            // known, the empty entry is erased and nothing is reported.
            auto& seenOn = op.instances[key];
            if (event == AVAHI_BROWSER_NEW)
            {
                seenOn.emplace(interface, protocol);
                reply.kind = BrowseEvent::Kind::added;
            }
            else
            {
                // Seen on (2, IPv4) and (2, IPv6): the first REMOVE leaves one pair and reports
                // nothing; the second empties the set, erases the key and reports removed.
                const bool known = seenOn.erase({interface, protocol}) != 0;
                const bool gone = seenOn.empty();
                if (gone)
                    op.instances.erase(key);
                if (!known || !gone)
                    return;
                reply.kind = BrowseEvent::Kind::removed;
            }
        }
        else
        {
            // Other browser events, such as ALL_FOR_NOW or CACHE_EXHAUSTED, are not passed on.
            return;
        }
        // wait() compares this counter with its starting value to learn that something was
        // delivered and stop blocking.
        ++op.owner.handlerCalls;
        op.onBrowse(reply);
    }

    static void resolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                        AvahiResolverEvent event, const char*, const char*, const char*,
                        const char* hostName, const AvahiAddress*, std::uint16_t port,
                        AvahiStringList*, AvahiLookupResultFlags, void* userdata)
    {
        auto& op = *static_cast<Op*>(userdata);
        if (op.ended)
            return;
        ResolveAnswer answer;
        // Success needs a non-empty host name and a nonzero port; anything else reaches the
        // handler with ok left false. Either way a resolve answers once and is retired.
        if (event == AVAHI_RESOLVER_FOUND && hostName != nullptr && *hostName != '\0' && port != 0)
        {
            answer.ok = true;
            answer.hostTarget = hostName;
            answer.port = port;
        }
        op.owner.operations.retire(op.id);
        ++op.owner.handlerCalls;
        op.onResolve(answer);
    }

    static void host(AvahiHostNameResolver*, AvahiIfIndex interface, AvahiProtocol,
                     AvahiResolverEvent event, const char*, const AvahiAddress* address,
                     AvahiLookupResultFlags, void* userdata)
    {
        // The context is the Family, not the Op, so the reply shows which of the two resolvers
        // answered.
        auto& family = *static_cast<Op::Family*>(userdata);
        auto& op = *family.op;
        if (op.ended)
            return;
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr)
        {
            const auto text = addressText(*address, interface);
            if (!text.empty() && op.given.insert(text).second)
            {
                ++op.owner.handlerCalls;
                op.onAddress({text, false});
            }
        }
        family.answered = true;
        // ended is checked again because the address handler just called may have cancelled the
        // lookup. The end marker is sent once, after both families have answered.
        if (op.ended || !op.families[0].answered || !op.families[1].answered)
            return;
        op.owner.operations.retire(op.id);
        ++op.owner.handlerCalls;
        op.onAddress({{}, true});
    }
};

// If the loop cannot be made, connect() always fails and wait() only polls the extra descriptors.
AvahiDnsSd::AvahiDnsSd() : loop(avahi_simple_poll_new())
{
    if (loop != nullptr)
        avahi_simple_poll_set_func(loop, &Replies::poll, this);
}

AvahiDnsSd::~AvahiDnsSd()
{
    // Every avahi object before the client that owns it, and the client before its loop.
    operations.clear();
    if (client != nullptr)
        avahi_client_free(client);
    if (loop != nullptr)
        avahi_simple_poll_free(loop);
}

// Returns whether a usable client exists, making one if there is none.
bool AvahiDnsSd::connect()
{
    // A failure already flagged but not yet handled by wait() makes this false, so no operation is
    // started on a dying client.
    if (client != nullptr)
        return !clientFailed;
    if (loop == nullptr)
        return false;
    clientFailed = false;
    int error = 0;
    // Without NO_FAIL: an absent daemon fails the operation at once rather than leaving it
    // waiting for a daemon that may never come; the caller retries.
    client = avahi_client_new(avahi_simple_poll_get(loop), static_cast<AvahiClientFlags>(0),
                              &Replies::client, this, &error);
    // The state callback can run inside avahi_client_new and report failure there; such a client
    // is dropped at once.
    if (client != nullptr && clientFailed)
    {
        avahi_client_free(client);
        client = nullptr;
    }
    // Cleared so that a failure seen during connecting is not acted on again by wait().
    clientFailed = false;
    return client != nullptr;
}

DnsSdApi::Operation AvahiDnsSd::browse(const std::string& serviceType, BrowseHandler handler)
{
    // Operation 0 means the request could not be started; no handler will be called for it.
    if (!handler || serviceType.empty() || !connect())
        return 0;
    auto op = std::make_unique<Op>(*this, Op::Kind::browse);
    op->onBrowse = std::move(handler);
    op->browser = avahi_service_browser_new(
        client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType.c_str(), nullptr,
        static_cast<AvahiLookupFlags>(0), &Replies::browse, op.get());
    // If avahi refused the browser, the Op is destroyed here and 0 returned.
    return op->browser != nullptr ? operations.add(std::move(op)) : 0;
}

DnsSdApi::Operation AvahiDnsSd::resolve(const std::string& name, const std::string& serviceType,
                                        const std::string& domain, ResolveHandler handler)
{
    if (!handler || name.empty() || serviceType.empty() || !connect())
        return 0;
    auto op = std::make_unique<Op>(*this, Op::Kind::resolve);
    op->onResolve = std::move(handler);
    // A browse reply may carry no domain; the service is then in the default one.
    const std::string where = domain.empty() ? "local" : domain;
    op->resolver =
        avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(),
                                   serviceType.c_str(), where.c_str(), AVAHI_PROTO_UNSPEC,
                                   static_cast<AvahiLookupFlags>(0), &Replies::resolve, op.get());
    return op->resolver != nullptr ? operations.add(std::move(op)) : 0;
}

DnsSdApi::Operation AvahiDnsSd::lookupAddresses(const std::string& hostName, AddressHandler handler)
{
    if (!handler || hostName.empty())
        return 0;
    // A numeric address needs no daemon: the operations table keeps it, and wait() hands it out
    // through deliverLiterals.
    if (isNumericAddress(hostName))
        return operations.addLiteral(hostName, std::move(handler));
    if (!connect())
        return 0;
    auto op = std::make_unique<Op>(*this, Op::Kind::lookup);
    op->onAddress = std::move(handler);
    // Each family gets its own resolver so that both IPv4 and IPv6 addresses can be reported.
    const AvahiProtocol protocols[2] = {AVAHI_PROTO_INET, AVAHI_PROTO_INET6};
    for (int i = 0; i < 2; ++i)
    {
        auto& family = op->families[i];
        family.resolver = avahi_host_name_resolver_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, hostName.c_str(), protocols[i],
            static_cast<AvahiLookupFlags>(0), &Replies::host, &family);
        // Returning here destroys the Op, which frees a resolver already made for the other
        // family.
        if (family.resolver == nullptr)
            return 0;
    }
    return operations.add(std::move(op));
}

void AvahiDnsSd::cancel(Operation operation)
{
    operations.retire(operation);
}

// Fails every live operation, counting each handler call so that the current wait() stops
// blocking.
void AvahiDnsSd::endAll()
{
    operations.retireEach([](const Op&) { return true; },
                          [this](Op& op)
                          {
                              ++handlerCalls;
                              op.fail();
                          });
}

int AvahiDnsSd::pollWith(pollfd* fds, unsigned count, int avahiTimeoutMs)
{
    auto& state = pollState;
    // avahi's descriptors come first and keep their indexes; the extras follow at index count + i.
    std::vector<pollfd> all(fds, fds + count);
    for (std::size_t i = 0; i < state.extraCount; ++i)
        all.push_back({state.extra[i].fd, POLLIN, 0});
    // avahi's own timeout is the earlier of its next timer and what wait() asked for; the
    // wait's limit is applied here since avahi never asks for less than 1 ms.
    const int timeout =
        avahiTimeoutMs < 0 ? state.limitMs : std::min(avahiTimeoutMs, state.limitMs);
    // With avahi asking for 500 ms and a limit of 40, this polls for 40; with avahi asking for -1
    // (no timer), it polls for the limit.
    const int result = ::poll(all.data(), all.size(), timeout);
    if (result < 0)
    {
        // avahi is shown no events, and an interrupted poll looks to it like a timeout.
        for (unsigned i = 0; i < count; ++i)
            fds[i].revents = 0;
        // wait() works out what is left of its time; avahi would poll again with all of it.
        return errno == EINTR ? 0 : -1;
    }
    // avahi has work when it asked not to block or when one of its own descriptors had events;
    // wait() stops draining once an iteration finds none.
    state.avahiWork = avahiTimeoutMs == 0;
    for (unsigned i = 0; i < count; ++i)
    {
        fds[i].revents = all[i].revents;
        state.avahiWork = state.avahiWork || all[i].revents != 0;
    }
    for (std::size_t i = 0; i < state.extraCount; ++i)
        if ((all[count + i].revents & readyEvents) != 0)
        {
            state.extra[i].ready = true;
            state.extraReady = true;
        }
    return result;
}

// Delivers replies for at most timeoutMs, returning early once something was delivered;
// extra[i].ready tells which extra descriptors became readable.
void AvahiDnsSd::wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount)
{
    for (std::size_t i = 0; i < extraCount; ++i)
        extra[i].ready = false;
    // A negative timeout counts as zero: one non-blocking pass.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const auto callsBefore = handlerCalls;
    operations.beginDispatch();
    // pollWith reaches the caller's extra array through pollState; it is reset before returning so
    // that nothing points at it afterwards.
    pollState = PollState{extra, extraCount, 0, false, false};

    // The daemon went away: every operation ends, and the next one connects afresh.
    const auto dropFailedClient = [this]
    {
        if (!clientFailed)
            return;
        endAll();
        operations.freeRetired();
        if (client != nullptr)
            avahi_client_free(client);
        client = nullptr;
        clientFailed = false;
    };

    // Numeric lookups are answered first; if any were, wake makes every following iteration
    // non-blocking.
    bool wake = operations.deliverLiterals();
    dropFailedClient();
    int drainRounds = 0;
    while (loop != nullptr)
    {
        const int left = msUntil(deadline);
        // Once something was delivered or the deadline has passed, iterations stop blocking and
        // only drain what avahi has ready.
        const bool draining = wake || left == 0;
        pollState.limitMs = draining ? 0 : left;
        pollState.avahiWork = false;
        // Never 0: a 0 that reaches the poll function then means avahi has work due at once.
        const int result = avahi_simple_poll_iterate(loop, std::max(pollState.limitMs, 1));
        dropFailedClient();
        // Operations retired by callbacks during this iteration are freed here, once avahi has
        // returned from its dispatch.
        operations.freeRetired();
        wake = wake || pollState.extraReady || handlerCalls != callsBefore;
        // A nonzero result means the loop failed or was told to quit; the wait ends.
        if (result != 0)
            break;
        // Draining ends on the first iteration in which avahi had no work, or after maxDrainRounds
        // iterations.
        if (draining && (!pollState.avahiWork || ++drainRounds >= maxDrainRounds))
            break;
    }
    // Without a loop there is nothing to iterate, so the extra descriptors are polled directly
    // until the deadline, unless a numeric answer already woke the caller.
    if (loop == nullptr && !wake)
    {
        std::vector<pollfd> fds;
        for (std::size_t i = 0; i < extraCount; ++i)
            fds.push_back({extra[i].fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), msUntil(deadline)) > 0)
            for (std::size_t i = 0; i < extraCount; ++i)
                extra[i].ready = (fds[i].revents & readyEvents) != 0;
    }

    pollState = PollState{};
    operations.endDispatch();
}
} // namespace tessarin::ombrant
