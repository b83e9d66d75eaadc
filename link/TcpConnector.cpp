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
} // namespace

TcpConnector::Result TcpConnector::connect(const std::vector<std::string>& addresses,
                                           std::uint16_t port,
                                           const std::function<bool()>& shouldStop, int timeoutMs)
{
    Result last;
    for (const auto& address : addresses)
    {
        auto result = attempt(address, port, shouldStop, timeoutMs);
        if (result.outcome == Outcome::connected || result.outcome == Outcome::abandoned)
            return result;
        // Text that is no address says less about the host than a real attempt that failed.
        if (result.outcome != Outcome::noAddress || last.outcome == Outcome::noAddress)
            last = std::move(result);
    }
    return last;
}

TcpConnector::Result TcpConnector::attempt(const std::string& address, std::uint16_t port,
                                           const std::function<bool()>& shouldStop, int timeoutMs)
{
    SocketAddress target;
    if (!parseAddress(address, port, target))
        return {Outcome::noAddress, invalidSocket, 0, address};

    int type = SOCK_STREAM;
#if defined(SOCK_CLOEXEC)
    type |= SOCK_CLOEXEC; // a host that forks must not hand the link to its child
#endif
    const SocketHandle fd = api.socket(target.storage.ss_family, type, 0);
    if (!isValidSocket(fd))
    {
        const int error = lastSocketError(); // EAFNOSUPPORT where there is no IPv6, for one
        return {outcomeOf(error), invalidSocket, error, address};
    }

    const auto fail = [&](Outcome outcome, int error)
    {
        api.close(fd);
        return Result{outcome, invalidSocket, error, address};
    };

    if (api.setNonBlocking(fd, true) != 0)
        return fail(Outcome::unreachable, lastSocketError());

    if (api.connect(fd, target.get(), target.length) != 0)
    {
        // After EINTR the handshake carries on by itself, just as after EINPROGRESS.
        const int started = lastSocketError();
        if (started != socketError::inProgress && started != socketError::interrupted)
            return fail(outcomeOf(started), started);

        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            if (shouldStop && shouldStop())
                return fail(Outcome::abandoned, 0);
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (remaining <= 0)
                return fail(Outcome::timedOut, socketError::timedOut);

            pollfd entry{fd, POLLOUT, 0};
            const int ready = api.poll(
                &entry, 1, static_cast<int>(std::min<decltype(remaining)>(sliceMs, remaining)));
            if (ready < 0 && lastSocketError() != socketError::interrupted)
                return fail(Outcome::unreachable, lastSocketError());
            if (ready > 0 && entry.revents != 0)
                break;
        }

        int error = 0;
        socklen_t length = sizeof(error);
        if (api.getSocketOption(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = lastSocketError();
        if (error != 0)
            return fail(outcomeOf(error), error);
    }

    // Without keepalive the link still carries audio, only a silent host is noticed later; that
    // is no reason to throw away a connection that has just succeeded.
    configureLinkSocket(fd, api);
    return {Outcome::connected, fd, 0, address};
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
#endif
#if defined(SO_NOSIGPIPE)
    set(SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
    return ok;
}

} // namespace tessarin::ombrant
