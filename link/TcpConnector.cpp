#include "link/TcpConnector.h"

#if defined(_WIN32)
#include <iphlpapi.h>
#else
#include <net/if.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

namespace tessarin::ombrant
{

namespace
{
// A host that vanishes without a FIN is noticed after about idle + count * interval seconds
// while the link is quiet. Keepalive does not probe while data is unacknowledged, so the user
// timeout bounds that case, which would otherwise wait out minutes of retransmissions.
[[maybe_unused]] constexpr int keepAliveIdleSeconds = 5;
[[maybe_unused]] constexpr int keepAliveIntervalSeconds = 1;
[[maybe_unused]] constexpr int keepAliveProbes = 5;
[[maybe_unused]] constexpr int userTimeoutMs = 10000;

#if defined(_WIN32)
// Windows 10 (1709 and later) takes the keepalive timing per socket under these numbers, and
// bounds retransmission in whole seconds (TCP_MAXRT); mingw's headers do not name them yet.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 3
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#endif

struct SocketAddress
{
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

bool parseScope(const std::string& scope, std::uint32_t& index)
{
    if (scope.empty())
        return false;
    const char* end = scope.data() + scope.size();
    const auto parsed = std::from_chars(scope.data(), end, index);
    if (parsed.ec == std::errc() && parsed.ptr == end)
        return true;
    // DNS-SD gives an index, but a name is what people type.
    index = ::if_nametoindex(scope.c_str());
    return index != 0;
}

bool parseAddress(const std::string& text, std::uint16_t port, SocketAddress& out)
{
    if (text.find('\0') != std::string::npos)
        return false;

    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.length = sizeof(sockaddr_in);
        return true;
    }

    out.storage = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    const auto percent = text.find('%');
    const std::string host = text.substr(0, percent);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1)
        return false;
    if (percent != std::string::npos)
    {
        std::uint32_t scope = 0;
        if (!parseScope(text.substr(percent + 1), scope))
            return false;
        v6->sin6_scope_id = scope;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return true;
}

TcpConnector::Outcome outcomeOf(int error)
{
    switch (error)
    {
    case socketError::refused:
    case socketError::reset: // a reset during the handshake is a refusal by another route
        return TcpConnector::Outcome::refused;
    case socketError::timedOut:
        return TcpConnector::Outcome::timedOut;
    default:
        return TcpConnector::Outcome::unreachable;
    }
}

struct Candidate
{
    std::string text;
    SocketAddress address;
};

// The first address's family first, then the families in turn, each in the order given.
std::vector<const Candidate*> interleaveFamilies(const std::vector<Candidate>& candidates)
{
    std::vector<const Candidate*> lead, other, ordered;
    for (const auto& candidate : candidates)
        (candidate.address.storage.ss_family == candidates.front().address.storage.ss_family
             ? lead
             : other)
            .push_back(&candidate);
    for (std::size_t i = 0; i < std::max(lead.size(), other.size()); ++i)
    {
        if (i < lead.size())
            ordered.push_back(lead[i]);
        if (i < other.size())
            ordered.push_back(other[i]);
    }
    return ordered;
}

struct Attempt
{
    SocketHandle fd = invalidSocket;
    const Candidate* candidate = nullptr;
};
} // namespace

TcpConnector::Result TcpConnector::connect(const std::vector<std::string>& addresses,
                                           std::uint16_t port,
                                           const std::function<bool()>& shouldStop, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    // What is reported if nothing connects. Text that is no address says less about the host
    // than a real attempt that failed, so any real failure replaces it.
    Result failure;
    std::vector<Candidate> candidates;
    for (const auto& text : addresses)
    {
        Candidate candidate{text, {}};
        if (parseAddress(text, port, candidate.address))
            candidates.push_back(std::move(candidate));
        else
            failure = {Outcome::noAddress, invalidSocket, 0, text};
    }
    const auto order = interleaveFamilies(candidates);

    std::vector<Attempt> running;
    std::vector<pollfd> waited;
    std::size_t next = 0;
    auto nextStartAt = Clock::now();

    const auto closeAll = [&]
    {
        for (const auto& attempt : running)
            if (isValidSocket(attempt.fd))
                api.close(attempt.fd);
        running.clear();
    };
    const auto failed = [&](const Candidate& candidate, int error)
    {
        failure = {outcomeOf(error), invalidSocket, error, candidate.text};
        nextStartAt = Clock::now(); // a failure hands over to the next address at once
    };
    const auto won = [&](SocketHandle fd, const Candidate& candidate)
    {
        for (const auto& attempt : running)
            if (attempt.fd != fd && isValidSocket(attempt.fd))
                api.close(attempt.fd);
        running.clear();
        // Without keepalive the link still carries audio, only a silent host is noticed later;
        // that is no reason to throw away a connection that has just succeeded.
        configureLinkSocket(fd, api);
        return Result{Outcome::connected, fd, 0, candidate.text};
    };

    for (;;)
    {
        if (shouldStop && shouldStop())
        {
            closeAll();
            return {Outcome::abandoned, invalidSocket, 0, {}};
        }

        while (next < order.size() && Clock::now() < deadline &&
               (running.empty() || Clock::now() >= nextStartAt))
        {
            const Candidate& candidate = *order[next++];
            int type = SOCK_STREAM;
#if defined(SOCK_CLOEXEC)
            type |= SOCK_CLOEXEC; // a host that forks must not hand the link to its child
#endif
            const SocketHandle fd = api.socket(candidate.address.storage.ss_family, type, 0);
            if (!isValidSocket(fd))
            {
                failed(candidate, lastSocketError()); // EAFNOSUPPORT where there is no IPv6
                continue;
            }
            if (api.setNonBlocking(fd, true) != 0)
            {
                const int error = lastSocketError();
                api.close(fd);
                failed(candidate, error);
                continue;
            }
            if (api.connect(fd, candidate.address.get(), candidate.address.length) == 0)
                return won(fd, candidate);
            // After EINTR the handshake carries on by itself, just as after EINPROGRESS.
            const int started = lastSocketError();
            if (started != socketError::inProgress && started != socketError::interrupted)
            {
                api.close(fd);
                failed(candidate, started);
                continue;
            }
            running.push_back({fd, &candidate});
            nextStartAt = Clock::now() + std::chrono::milliseconds(attemptDelayMs);
        }

        if (running.empty())
        {
            if (failure.outcome == Outcome::noAddress && next < order.size())
                failure = {Outcome::timedOut, invalidSocket, socketError::timedOut,
                           order[next]->text}; // a budget too short to start anything
            return failure;
        }

        const auto now = Clock::now();
        if (now >= deadline)
        {
            failure = {Outcome::timedOut, invalidSocket, socketError::timedOut,
                       running.front().candidate->text};
            closeAll();
            return failure;
        }
        auto until = deadline;
        if (next < order.size())
            until = std::min(until, nextStartAt);
        const auto waitMs = std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, sliceMs);

        waited.clear();
        for (const auto& attempt : running)
            waited.push_back({attempt.fd, POLLOUT, 0});
        const int ready = api.poll(waited.data(), static_cast<PollCount>(waited.size()),
                                   static_cast<int>(waitMs));
        if (ready < 0)
        {
            const int error = lastSocketError();
            if (error == socketError::interrupted)
                continue;
            failure = {Outcome::unreachable, invalidSocket, error, running.front().candidate->text};
            closeAll();
            return failure;
        }

        for (std::size_t i = 0; i < running.size(); ++i)
        {
            auto& attempt = running[i];
            if (waited[i].revents == 0)
                continue;
            int error = 0;
            socklen_t length = sizeof(error);
            if (api.getSocketOption(attempt.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = lastSocketError();
            if (error == 0)
                return won(attempt.fd, *attempt.candidate);
            api.close(attempt.fd);
            attempt.fd = invalidSocket;
            failed(*attempt.candidate, error);
        }
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [](const Attempt& attempt)
                                     { return !isValidSocket(attempt.fd); }),
                      running.end());
    }
}

bool configureLinkSocket(SocketHandle fd, SocketApi& api)
{
    bool ok = api.setNonBlocking(fd, true) == 0;
    const auto set = [&](int level, int name, int value)
    { ok = api.setSocketOption(fd, level, name, &value, sizeof(value)) == 0 && ok; };

    set(IPPROTO_TCP, TCP_NODELAY, 1);
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(TCP_KEEPIDLE)
    set(IPPROTO_TCP, TCP_KEEPIDLE, keepAliveIdleSeconds);
#elif defined(TCP_KEEPALIVE)
    set(IPPROTO_TCP, TCP_KEEPALIVE, keepAliveIdleSeconds); // the same option under Apple's name
#endif
#if defined(TCP_KEEPINTVL)
    set(IPPROTO_TCP, TCP_KEEPINTVL, keepAliveIntervalSeconds);
#endif
#if defined(TCP_KEEPCNT)
    set(IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
#endif
#if defined(TCP_USER_TIMEOUT)
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs);
#elif defined(TCP_MAXRT)
    set(IPPROTO_TCP, TCP_MAXRT, userTimeoutMs / 1000);
#elif defined(TCP_RXT_CONNDROPTIME)
    set(IPPROTO_TCP, TCP_RXT_CONNDROPTIME, userTimeoutMs / 1000); // Apple's, in seconds
#endif
#if defined(SO_NOSIGPIPE)
    set(SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
    return ok;
}

} // namespace tessarin::ombrant
