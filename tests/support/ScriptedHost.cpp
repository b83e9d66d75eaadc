/*
 * Acts as the test-side peer of the link protocol over TCP: it listens on loopback or a given
 * numeric address, accepts one connection at a time, and exchanges length-prefixed frames.
 * Incoming bytes collect in received until cutFrame can split off a whole frame. Frames skipped by
 * nextFrameOf wait in heldBack and are served first by every later read; closeConnection clears
 * both buffers and the end-of-stream flag. Outside Windows it can also announce the listener
 * through DNS-SD, waiting for the daemon's reply.
 */
#include "support/ScriptedHost.h"

#include "support/LoopbackSocket.h"

#include <chrono>
#include <stdexcept>

namespace tessarin::ombrant
{

namespace
{
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool pollIn(SocketHandle fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    return pollSockets(&entry, 1, timeoutMs) > 0;
}

// An option value as the platform's setsockopt takes it.
template <typename T> const char* option(const T& value)
{
    // Windows' setsockopt takes the value as const char*, and a char pointer also converts to the
    // void pointer POSIX expects, so one cast serves both.
    return reinterpret_cast<const char*>(&value);
}
} // namespace

ScriptedHost::ScriptedHost()
{
    listener = bindLoopback(listenPort);
    if (!isValidSocket(listener) || ::listen(listener, 4) != 0)
        throw std::runtime_error("ScriptedHost: cannot listen on loopback");
}

ScriptedHost::ScriptedHost(const std::string& listenAddress)
{
    // Zeroed storage leaves port 0, so the system picks a free port; getsockname then reads back
    // which one for listenPort.
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    socklen_t length = 0;
    if (::inet_pton(AF_INET, listenAddress.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    }
    else if (::inet_pton(AF_INET6, listenAddress.c_str(), &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    }
    else
        throw std::runtime_error("ScriptedHost: not a numeric address: " + listenAddress);

    listener = ::socket(storage.ss_family, SOCK_STREAM, 0);
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    if (!isValidSocket(listener) || ::bind(listener, raw, length) != 0 ||
        ::getsockname(listener, raw, &length) != 0 || ::listen(listener, 4) != 0)
    {
        closeListener();
        throw std::runtime_error("ScriptedHost: cannot listen on " + listenAddress);
    }
    listenPort = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

ScriptedHost::~ScriptedHost()
{
    deregisterService();
    closeConnection();
    closeListener();
}

bool ScriptedHost::accept(int timeoutMs)
{
    // Closing first also discards the old connection's buffered bytes, held frames and end flag.
    closeConnection();
    if (!isValidSocket(listener) || !pollIn(listener, timeoutMs))
        return false;
    connection = ::accept(listener, nullptr, nullptr);
    if (isValidSocket(connection))
    {
        // Without delay, each small frame is sent at once instead of being held to merge with
        // later writes.
        const int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, option(on), sizeof(on));
    }
    return isValidSocket(connection);
}

void ScriptedHost::closeConnection()
{
    if (isValidSocket(connection))
        closeSocket(connection);
    connection = invalidSocket;
    received.clear();
    heldBack.clear();
    peerEnded = false;
}

void ScriptedHost::resetConnection()
{
    if (isValidSocket(connection))
    {
        // A linger of zero seconds makes the close drop unsent data and send a reset instead of a
        // FIN.
        const linger abortive{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, option(abortive), sizeof(abortive));
    }
    closeConnection();
}

void ScriptedHost::abortSends()
{
    if (!isValidSocket(connection))
        return;
#if defined(_WIN32)
    ::shutdown(connection, SD_BOTH);
#else
    ::shutdown(connection, SHUT_RDWR);
#endif
}

// Set on the listener because accepted sockets take the listener's buffer size.
void ScriptedHost::setReceiveBuffer(int bytes)
{
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, option(bytes), sizeof(bytes));
}

void ScriptedHost::closeListener()
{
    if (isValidSocket(listener))
        closeSocket(listener);
    listener = invalidSocket;
}

std::string ScriptedHost::frameBytes(std::uint8_t type, const std::string& payload)
{
    // The big-endian length counts the type byte plus the payload; payload "abc" with type 7 gives
    // 00 00 00 04 07 'a' 'b' 'c'.
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::string bytes;
    bytes.push_back(static_cast<char>(length >> 24));
    bytes.push_back(static_cast<char>(length >> 16));
    bytes.push_back(static_cast<char>(length >> 8));
    bytes.push_back(static_cast<char>(length));
    bytes.push_back(static_cast<char>(type));
    return bytes + payload;
}

void ScriptedHost::send(FrameType type, const std::string& payload)
{
    sendRaw(frameBytes(static_cast<std::uint8_t>(type), payload));
}

void ScriptedHost::sendRaw(const std::string& bytes)
{
    size_t offset = 0;
#if defined(_WIN32)
    constexpr int flags = 0;
#else
    // With MSG_NOSIGNAL, a write to a closed peer returns an error instead of raising SIGPIPE in
    // the test process.
    constexpr int flags = MSG_NOSIGNAL;
#endif
    while (isValidSocket(connection) && offset < bytes.size())
    {
        const auto n =
            ::send(connection, bytes.data() + offset, (int)(bytes.size() - offset), flags);
        if (n <= 0)
            return;
        offset += (size_t)n;
    }
}

bool ScriptedHost::readSome(int timeoutMs)
{
    if (!isValidSocket(connection) || peerEnded || !pollIn(connection, timeoutMs))
        return false;
    char buffer[65536];
    const auto n = ::recv(connection, buffer, (int)sizeof(buffer), 0);
    // Zero means an orderly close and a negative value an error; either ends the stream, and every
    // later read then returns false without polling.
    if (n <= 0)
    {
        peerEnded = true;
        return false;
    }
    received.append(buffer, (size_t)n);
    return true;
}

std::optional<ScriptedHost::Frame> ScriptedHost::cutFrame()
{
    if (received.size() < 5)
        return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(received.data());
    const std::uint32_t length = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                 (std::uint32_t(b[2]) << 8) | b[3];
    // A zero length cannot hold even the type byte, so it is a protocol violation rather than an
    // incomplete frame.
    if (length == 0)
        throw std::runtime_error("ScriptedHost: client sent a zero-length frame");
    // With length 4, eight bytes are needed; until they arrive, the partial frame stays buffered
    // for the next call.
    if (received.size() < 4 + (size_t)length)
        return std::nullopt;
    Frame frame{b[4], received.substr(5, length - 1)};
    received.erase(0, 4 + (size_t)length);
    return frame;
}

std::optional<ScriptedHost::Frame> ScriptedHost::nextFrame(int timeoutMs)
{
    if (!heldBack.empty())
    {
        auto frame = heldBack.front();
        heldBack.erase(heldBack.begin());
        return frame;
    }
    const auto deadline = nowMs() + timeoutMs;
    for (;;)
    {
        if (auto frame = cutFrame())
            return frame;
        const auto remaining = deadline - nowMs();
        // The remaining time shrinks with each read, so several partial reads together stay within
        // timeoutMs.
        if (remaining <= 0 || !readSome((int)remaining))
            return cutFrame();
    }
}

std::optional<ScriptedHost::Frame> ScriptedHost::nextFrameOf(FrameType type, int timeoutMs)
{
    // Held frames are searched first, so a match that arrived earlier is returned without reading.
    for (size_t i = 0; i < heldBack.size(); ++i)
        if (heldBack[i].is(type))
        {
            auto frame = heldBack[i];
            heldBack.erase(heldBack.begin() + (long)i);
            return frame;
        }
    const auto deadline = nowMs() + timeoutMs;
    std::vector<Frame> others;
    std::optional<Frame> found;
    for (;;)
    {
        if (auto frame = cutFrame())
        {
            if (frame->is(type))
            {
                found = frame;
                break;
            }
            others.push_back(*frame);
            continue;
        }
        const auto remaining = deadline - nowMs();
        if (remaining <= 0 || !readSome((int)remaining))
            break;
    }
    // Skipped frames go after those already held, keeping arrival order for later reads, whether
    // or not a match was found.
    heldBack.insert(heldBack.end(), others.begin(), others.end());
    return found;
}

std::vector<ScriptedHost::Frame> ScriptedHost::framesUntilQuiet(int quietMs)
{
    std::vector<Frame> frames;
    frames.swap(heldBack);
    for (;;)
    {
        while (auto frame = cutFrame())
            frames.push_back(*frame);
        // The quiet period restarts on every read that gets data; this returns once a whole
        // quietMs passes with nothing, or the stream ends.
        if (!readSome(quietMs))
            return frames;
    }
}

bool ScriptedHost::peerClosed(int timeoutMs)
{
    const auto deadline = nowMs() + timeoutMs;
    while (!peerEnded)
    {
        const auto remaining = deadline - nowMs();
        if (remaining <= 0)
            return false;
        // A false read without peerEnded means a timeout; bytes read while waiting stay in
        // received for later frame reads.
        if (!readSome((int)remaining) && !peerEnded)
            return false;
    }
    return true;
}

#if !defined(_WIN32)
namespace
{
struct RegisterResult
{
    bool finished = false;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
};

void DNSSD_API registerReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*,
                             const char*, const char*, void* context)
{
    // The context is the RegisterResult of the waiting registerService call; the reply only
    // records the outcome.
    auto& result = *static_cast<RegisterResult*>(context);
    result.error = error;
    result.finished = true;
}
} // namespace

bool ScriptedHost::registerService(const std::string& name, int timeoutMs)
{
    deregisterService();
    RegisterResult result;
    if (DNSServiceRegister(&registration, 0, 0, name.c_str(), serviceType, nullptr, nullptr,
                           htons(listenPort), 0, nullptr, &registerReply,
                           &result) != kDNSServiceErr_NoError ||
        registration == nullptr)
    {
        // Cleared so that deregisterService never hands a handle from a failed call to
        // DNSServiceRefDeallocate.
        registration = nullptr;
        return false;
    }
    const auto deadline = nowMs() + timeoutMs;
    // The daemon's socket is polled in 100 ms slices, and each reply is processed, which runs
    // registerReply, until the reply comes or the deadline passes; a processing error stops the
    // wait.
    while (!result.finished && nowMs() < deadline)
    {
        const int fd = DNSServiceRefSockFD(registration);
        if (fd < 0 ||
            (pollIn(fd, 100) && DNSServiceProcessResult(registration) != kDNSServiceErr_NoError))
            break;
    }
    // The callback's context is a local: no later reply may reach it.
    if (!result.finished || result.error != kDNSServiceErr_NoError)
    {
        deregisterService();
        return false;
    }
    return true;
}

void ScriptedHost::deregisterService()
{
    if (registration != nullptr)
        DNSServiceRefDeallocate(registration);
    registration = nullptr;
}
#else
// No DNS-SD library to announce through (Windows, where the tests script DNS-SD instead).
bool ScriptedHost::registerService(const std::string&, int)
{
    return false;
}

void ScriptedHost::deregisterService() {}
#endif
} // namespace tessarin::ombrant
