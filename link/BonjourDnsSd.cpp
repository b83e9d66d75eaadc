/*
 * Runs DNS-SD browsing, service resolution and host-address lookup through the dns_sd.h calls held
 * in the Calls table, which stays empty where the library cannot be loaded. Each Op owns one Query
 * per DNSServiceRef; the Query is the context handed back to the Replies callbacks and points at
 * its Op. Each round of wait() rebuilds a poll set from every live reference plus the caller's
 * extra descriptors, and calls DNSServiceProcessResult on each readable reference so the callbacks
 * run. It then ends address lookups that have been quiet for lookupQuiet. Once something was
 * delivered or the deadline passed, rounds stop blocking and end when no reference is readable.
 */
#include "link/BonjourDnsSd.h"

#include "link/LibraryFunction.h"
#include "link/NumericAddress.h"

#include <dns_sd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

namespace
{
using Clock = std::chrono::steady_clock;

// The addresses of a multi-homed host come in a burst: once both queries have answered, this
// long without another reply ends the lookup.
constexpr auto lookupQuiet = std::chrono::milliseconds(150);

// Rounds of non-blocking dispatch after the first delivery; bounds a wait against a descriptor
// that stays readable.
constexpr int maxDrainRounds = 64;

// Any of these in revents marks an extra descriptor as ready, so a hung-up or invalid descriptor
// also wakes the caller.
constexpr short readyEvents = POLLIN | POLLHUP | POLLERR | POLLNVAL;

// The dns_sd.h calls this backend makes: linked where the library is, and looked up at run time
// in Bonjour's dnssd.dll on Windows, which only some machines have.
struct Calls
{
    decltype(&::DNSServiceBrowse) browse = nullptr;
    decltype(&::DNSServiceResolve) resolve = nullptr;
    decltype(&::DNSServiceQueryRecord) queryRecord = nullptr;
    decltype(&::DNSServiceRefSockFD) sockFd = nullptr;
    decltype(&::DNSServiceProcessResult) processResult = nullptr;
    decltype(&::DNSServiceRefDeallocate) deallocate = nullptr;

    // All six calls are needed; one missing makes the whole backend unusable.
    bool complete() const
    {
        return browse && resolve && queryRecord && sockFd && processResult && deallocate;
    }
};

const Calls& calls()
{
#if defined(_WIN32)
    // Loaded on first use only; a function-local static is initialized once even when threads race
    // for it.
    static const Calls loaded = []
    {
        Calls c;
        // Never unloaded: its threads may outlive any one backend.
        if (const HMODULE dll = ::LoadLibraryW(L"dnssd.dll"))
        {
            loadFunction(dll, c.browse, "DNSServiceBrowse");
            loadFunction(dll, c.resolve, "DNSServiceResolve");
            loadFunction(dll, c.queryRecord, "DNSServiceQueryRecord");
            loadFunction(dll, c.sockFd, "DNSServiceRefSockFD");
            loadFunction(dll, c.processResult, "DNSServiceProcessResult");
            loadFunction(dll, c.deallocate, "DNSServiceRefDeallocate");
        }
        // A partly loaded table is replaced by an empty one, so isAvailable() is false.
        return c.complete() ? c : Calls{};
    }();
#else
    // Elsewhere the functions are linked, and the table is always complete.
    static const Calls loaded{&::DNSServiceBrowse,        &::DNSServiceResolve,
                              &::DNSServiceQueryRecord,   &::DNSServiceRefSockFD,
                              &::DNSServiceProcessResult, &::DNSServiceRefDeallocate};
#endif
    return loaded;
}

// Rounded down: a wait may end a little early, never late.
int msUntil(Clock::time_point when)
{
    // With 2.7 ms left this gives 2; a deadline already passed gives a negative count, clamped to
    // 0, and the upper clamp keeps the value within an int.
    const auto left = std::chrono::floor<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// Only an A record of 4 bytes or an AAAA record of 16 bytes gives text; any other type or size
// gives an empty string, which the caller ignores.
std::string addressText(std::uint16_t rrType, std::uint16_t length, const void* data,
                        std::uint32_t interfaceIndex)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (data == nullptr)
        return {};
    if (rrType == kDNSServiceType_A && length == 4)
        return ::inet_ntop(AF_INET, data, text, sizeof(text)) != nullptr ? text : "";
    if (rrType != kDNSServiceType_AAAA || length != 16 ||
        ::inet_ntop(AF_INET6, data, text, sizeof(text)) == nullptr)
        return {};
    std::string address = text;
    // A link-local address is only usable together with the interface it was seen on.
    const auto* bytes = static_cast<const unsigned char*>(data);
    // This tests for fe80::/10: first byte 0xfe, top two bits of the second byte 10. fe80::1 seen
    // on interface 5 becomes "fe80::1%5"; interface 0 adds nothing.
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80 && interfaceIndex != 0)
        address += "%" + std::to_string(interfaceIndex);
    return address;
}
} // namespace

// One DNSServiceRef and what it has reported; ref stays null when the library refused to create
// it.
struct BonjourDnsSd::Query
{
    Op* op = nullptr;
    DNSServiceRef ref = nullptr;
    bool answered = false;
    bool failed = false; // its reference is no longer polled
};

// One browse, resolve or lookup, with one query for the first two and two queries for a lookup.
struct BonjourDnsSd::Op : DnsSdOperation
{
    Op(BonjourDnsSd& backend, Kind opKind) : DnsSdOperation(opKind), owner(backend) {}
    // Only references that were actually created are deallocated, because a refused call leaves
    // ref null.
    ~Op()
    {
        for (auto& query : queries)
            if (query->ref != nullptr)
                calls().deallocate(query->ref);
    }

    // A new query whose address stays put, since it is the context of the replies.
    Query& addQuery()
    {
        // Each Query sits behind its own pointer, so growing the vector never moves a Query the
        // library holds as context.
        queries.push_back(std::make_unique<Query>());
        queries.back()->op = this;
        return *queries.back();
    }

    bool allAnswered() const
    {
        return std::all_of(queries.begin(), queries.end(), [](auto& q) { return q->answered; });
    }
    bool allFailed() const
    {
        return std::all_of(queries.begin(), queries.end(), [](auto& q) { return q->failed; });
    }

    BonjourDnsSd& owner;
    std::vector<std::unique_ptr<Query>> queries;
    std::set<std::string> given;
    // Set when the lookup starts and again at each answer; the lookup ends lookupQuiet after the
    // latest one, once every query has answered.
    Clock::time_point lastReply;
};

// The library's callbacks; nested so that they reach the backend's private members.
struct BonjourDnsSd::Replies
{
    // An error hands the query to processFailed. Otherwise, a reply with the Add flag is reported
    // as added and any other as removed.
    static void DNSSD_API browse(DNSServiceRef, DNSServiceFlags flags, std::uint32_t,
                                 DNSServiceErrorType error, const char* name, const char*,
                                 const char* domain, void* context)
    {
        auto& query = *static_cast<Query*>(context);
        auto& op = *query.op;
        if (op.ended)
            return;
        if (error != kDNSServiceErr_NoError)
        {
            op.owner.processFailed(op, query);
            return;
        }
        if (name == nullptr)
            return;
        BrowseEvent event;
        event.kind = (flags & kDNSServiceFlagsAdd) != 0 ? BrowseEvent::Kind::added
                                                        : BrowseEvent::Kind::removed;
        event.name = name;
        event.domain = domain != nullptr ? domain : "";
        ++op.owner.handlerCalls;
        op.onBrowse(event);
    }

    // The port arrives in network byte order. The resolve answers once and is retired whether or
    // not it succeeded.
    static void DNSSD_API resolve(DNSServiceRef, DNSServiceFlags, std::uint32_t,
                                  DNSServiceErrorType error, const char*, const char* hostTarget,
                                  std::uint16_t port, std::uint16_t, const unsigned char*,
                                  void* context)
    {
        auto& op = *static_cast<Query*>(context)->op;
        if (op.ended)
            return;
        ResolveAnswer answer;
        if (error == kDNSServiceErr_NoError && hostTarget != nullptr && *hostTarget != '\0' &&
            ntohs(port) != 0)
        {
            answer.ok = true;
            answer.hostTarget = hostTarget;
            answer.port = ntohs(port);
        }
        op.owner.operations.retire(op.id);
        ++op.owner.handlerCalls;
        op.onResolve(answer);
    }

    // Only replies with the Add flag yield addresses; a removal or an error still counts as an
    // answer from this query.
    static void DNSSD_API address(DNSServiceRef, DNSServiceFlags flags,
                                  std::uint32_t interfaceIndex, DNSServiceErrorType error,
                                  const char*, std::uint16_t rrType, std::uint16_t,
                                  std::uint16_t length, const void* data, std::uint32_t,
                                  void* context)
    {
        auto& query = *static_cast<Query*>(context);
        auto& op = *query.op;
        if (op.ended)
            return;
        if (error == kDNSServiceErr_NoError && (flags & kDNSServiceFlagsAdd) != 0)
        {
            const auto text = addressText(rrType, length, data, interfaceIndex);
            if (!text.empty() && op.given.insert(text).second)
            {
                ++op.owner.handlerCalls;
                op.onAddress({text, false});
            }
        }
        // Each reply, even a duplicate address, marks the query answered and restarts the quiet
        // period.
        op.owner.queryAnswered(op, query, error != kDNSServiceErr_NoError);
    }
};

BonjourDnsSd::BonjourDnsSd() = default;

bool BonjourDnsSd::isAvailable()
{
    return calls().complete();
}

BonjourDnsSd::~BonjourDnsSd() = default;

// Returning 0 destroys the Op, which deallocates any reference already created.
DnsSdApi::Operation BonjourDnsSd::add(std::unique_ptr<Op> op)
{
    for (auto& query : op->queries)
        if (query->ref == nullptr || calls().sockFd(query->ref) < 0)
            return 0;
    return operations.add(std::move(op));
}

DnsSdApi::Operation BonjourDnsSd::browse(const std::string& serviceType, BrowseHandler handler)
{
    if (!handler || serviceType.empty() || !isAvailable())
        return 0;
    auto op = std::make_unique<Op>(*this, Op::Kind::browse);
    op->onBrowse = std::move(handler);
    auto& query = op->addQuery();
    // Interface 0 and a null domain ask for every interface and the default domains.
    if (calls().browse(&query.ref, 0, 0, serviceType.c_str(), nullptr, &Replies::browse, &query) !=
        kDNSServiceErr_NoError)
        query.ref = nullptr;
    return add(std::move(op));
}

DnsSdApi::Operation BonjourDnsSd::resolve(const std::string& name, const std::string& serviceType,
                                          const std::string& domain, ResolveHandler handler)
{
    if (!handler || name.empty() || serviceType.empty() || !isAvailable())
        return 0;
    auto op = std::make_unique<Op>(*this, Op::Kind::resolve);
    op->onResolve = std::move(handler);
    auto& query = op->addQuery();
    // A browse reply may carry no domain; the service is then in the default one.
    const std::string where = domain.empty() ? "local." : domain;
    if (calls().resolve(&query.ref, 0, 0, name.c_str(), serviceType.c_str(), where.c_str(),
                        &Replies::resolve, &query) != kDNSServiceErr_NoError)
        query.ref = nullptr;
    return add(std::move(op));
}

DnsSdApi::Operation BonjourDnsSd::lookupAddresses(const std::string& hostName,
                                                  AddressHandler handler)
{
    if (!handler || hostName.empty())
        return 0;
    if (isNumericAddress(hostName))
        return operations.addLiteral(hostName, std::move(handler));
    if (!isAvailable())
        return 0;
    auto op = std::make_unique<Op>(*this, Op::Kind::lookup);
    op->onAddress = std::move(handler);
    // An A query and an AAAA query, so that both IPv4 and IPv6 addresses can be reported.
    for (const std::uint16_t rrType : {kDNSServiceType_A, kDNSServiceType_AAAA})
    {
        auto& query = op->addQuery();
        if (calls().queryRecord(&query.ref, 0, 0, hostName.c_str(), rrType, kDNSServiceClass_IN,
                                &Replies::address, &query) != kDNSServiceErr_NoError)
            query.ref = nullptr;
    }
    op->lastReply = Clock::now();
    return add(std::move(op));
}

void BonjourDnsSd::cancel(Operation operation)
{
    operations.retire(operation);
}

// A browse or resolve fails outright and its handler is told. A lookup only marks the query failed
// and answered, so its other query can still deliver.
void BonjourDnsSd::processFailed(Op& op, Query& query)
{
    if (op.ended)
        return;
    query.failed = true;
    // A lookup lives on while its other query may still answer.
    if (op.kind == Op::Kind::lookup)
    {
        queryAnswered(op, query, true);
        return;
    }
    operations.retire(op.id);
    ++handlerCalls;
    op.fail();
}

// A lookup ends here only when every query has failed, with the end marker alone. Example: A
// answers and AAAA fails. Not all failed, so the lookup ends later in finishQuietLookups, 150 ms
// after the last reply.
void BonjourDnsSd::queryAnswered(Op& op, Query& query, bool failed)
{
    if (op.ended)
        return;
    query.answered = true;
    query.failed = query.failed || failed;
    op.lastReply = Clock::now();
    if (op.allFailed())
    {
        operations.retire(op.id);
        ++handlerCalls;
        op.onAddress({{}, true});
    }
}

// Returns -1 when no lookup is waiting out its quiet period; otherwise the time until the earliest
// one is due. Example: last reply 100 ms ago gives 50; an overdue lookup gives 0.
int BonjourDnsSd::msUntilNextQuietLookup() const
{
    int soonest = -1;
    for (auto& [id, op] : operations.all())
        if (op->kind == Op::Kind::lookup && op->allAnswered())
        {
            // Rounded up, so that the lookup is quiet by the time the poll returns.
            const auto left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                   op->lastReply + lookupQuiet - Clock::now())
                                                   .count());
            soonest = std::max(0, soonest < 0 ? left : std::min(soonest, left));
        }
    return soonest;
}

// Ends every lookup whose queries have all answered and which has had no reply for lookupQuiet,
// telling each handler it is complete.
bool BonjourDnsSd::finishQuietLookups()
{
    const auto now = Clock::now();
    return operations.retireEach(
        [&](const Op& op) {
            return op.kind == Op::Kind::lookup && op.allAnswered() &&
                   now - op.lastReply >= lookupQuiet;
        },
        [this](Op& op)
        {
            ++handlerCalls;
            op.onAddress({{}, true});
        });
}

// Delivers replies for at most timeoutMs, returning early once something was delivered;
// extra[i].ready tells which extra descriptors became readable.
void BonjourDnsSd::wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount)
{
    for (std::size_t i = 0; i < extraCount; ++i)
        extra[i].ready = false;
    // A negative timeout counts as zero: one non-blocking round.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const auto callsBefore = handlerCalls;
    operations.beginDispatch();

    // Numeric lookups are answered first; if any were, every round that follows polls without
    // blocking.
    bool wake = operations.deliverLiterals();
    std::vector<pollfd> fds;
    std::vector<std::pair<Operation, Query*>> sources;
    int drainRounds = 0;
    for (;;)
    {
        const int left = msUntil(deadline);
        const bool draining = wake || left == 0;
        fds.clear();
        sources.clear();
        // Rebuilt each round, since callbacks may start, end or fail operations. A query marked
        // failed is no longer polled.
        for (auto& [id, op] : operations.all())
            for (auto& query : op->queries)
                if (!query->failed && query->ref != nullptr)
                {
                    fds.push_back({(SocketHandle)calls().sockFd(query->ref), POLLIN, 0});
                    sources.emplace_back(id, query.get());
                }
        // References occupy the first referenceCount entries and the extras follow, at
        // referenceCount + i.
        const std::size_t referenceCount = fds.size();
        for (std::size_t i = 0; i < extraCount; ++i)
            fds.push_back({extra[i].fd, POLLIN, 0});

        // The poll also ends when the next quiet lookup is due. Example: 1000 ms left and a lookup
        // due in 40 ms gives 40.
        int limit = draining ? 0 : left;
        const int quiet = msUntilNextQuietLookup();
        if (quiet >= 0)
            limit = std::min(limit, quiet);
        // An interrupted poll starts the round again with the time that is left; any other error
        // ends the wait.
        if (pollSockets(fds.data(), (PollCount)fds.size(), limit) < 0)
        {
            if (lastSocketError() == socketError::interrupted)
                continue;
            break;
        }

        for (std::size_t i = 0; i < extraCount; ++i)
            if ((fds[referenceCount + i].revents & readyEvents) != 0)
            {
                extra[i].ready = true;
                wake = true;
            }
        bool work = false;
        for (std::size_t i = 0; i < referenceCount; ++i)
        {
            if (fds[i].revents == 0)
                continue;
            work = true;
            // A reply earlier in this round may have ended the operation.
            auto* op = operations.find(sources[i].first);
            if (op == nullptr || op->ended)
                continue;
            auto& query = *sources[i].second;
            // A reference whose processing fails is marked failed, and later rounds no longer poll
            // it.
            if (calls().processResult(query.ref) != kDNSServiceErr_NoError)
                processFailed(*op, query);
        }
        finishQuietLookups();
        // Operations retired during the round are freed only here, after every reply of the round
        // has been processed.
        operations.freeRetired();
        wake = wake || handlerCalls != callsBefore;
        // Draining ends on the first round in which no reference was readable, or after
        // maxDrainRounds rounds.
        if (draining && (!work || ++drainRounds >= maxDrainRounds))
            break;
    }

    operations.endDispatch();
}
} // namespace tessarin::ombrant
