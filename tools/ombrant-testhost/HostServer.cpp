/*
 * Runs the test host's network side on one thread: start() opens a TCP listener and asks the
 * DNS-SD daemon to announce it, and run() then drives everything from a single poll() loop. Each
 * pass waits for the stop descriptor, the listener, the daemon socket and every connection, but
 * for no longer than 200 ms or the next session tick. Each connection pairs a socket with a
 * HostSession, an outbox of unsent bytes and an optional mono WAV writer fed by the session's
 * audio sink. Closing a connection turns its session statistics into a ConnectionReport in the
 * Outcome, so start() must succeed before run().
 */
#include "tools/ombrant-testhost/HostServer.h"

#include "link/OmbrantProtocol.h"
#include "tools/ombrant-testhost/HostSession.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tessarin::ombrant::testhost
{

// One accepted peer; fd is set to -1 once finish() has closed it.
struct HostServer::Connection
{
    int fd = -1;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::String wavPath;
    // Declared after the writer so that it goes first: its sink writes through the writer.
    std::unique_ptr<HostSession> session;
    // Bytes the session produced that the socket has not taken yet; poll asks for POLLOUT only
    // while this is non-empty.
    juce::MemoryBlock outbox;
};

namespace
{
// Maps every character that is not a letter, digit, '-' or '.' to '_', so a service name cannot
// put path separators or spaces into the WAV file name: "Ombrant Test Host" becomes
// "Ombrant_Test_Host".
juce::String sanitise(const juce::String& name)
{
    juce::String out;
    for (auto c : name)
        out += juce::String::charToString(
            juce::CharacterFunctions::isLetterOrDigit(c) || c == '-' || c == '.' ? c : '_');
    return out;
}

// The writer, or null with the reason on stderr: the connection is then served unrecorded.
std::unique_ptr<juce::AudioFormatWriter> openWav(const juce::File& file)
{
    // JUCE opens an existing file for appending, so a WAV left by an earlier run is removed first
    // rather than having new data added after it.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
    {
        std::fprintf(stderr, "ombrant-testhost: cannot write %s\n",
                     file.getFullPathName().toRawUTF8());
        return nullptr;
    }
    juce::WavAudioFormat wav;
    // A mono, 24-bit file at the rate ReceivedAudio decodes to. If no writer is made, `stream`
    // still owns the file stream and closes it on return.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), ReceivedAudio::sampleRate, 1, 24, {}, 0));
    if (writer != nullptr)
        stream.release(); // the writer owns it now
    return writer;
}

juce::String peerName(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return juce::String(text) + ":" + juce::String(ntohs(address.sin_port));
}

int openListener(int port, int& boundPort)
{
    // Non-blocking, so acceptConnections() can loop on accept4 until the queue is empty without
    // ever blocking the poll loop.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY); // reachable from the LAN, not only loopback
    address.sin_port = htons((std::uint16_t)port);
    socklen_t length = sizeof(address);
    // getsockname reads the address back after binding because with port 0 only the kernel knows
    // which port was chosen; the listen backlog is 16.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(fd);
        return -1;
    }
    // E.g. --port 0 may come back as 40123, the port that start() then announces.
    boundPort = ntohs(address.sin_port);
    return fd;
}

// Sends what the socket takes now; the rest waits for POLLOUT. False when the peer is gone.
bool sendWhatFits(int fd, juce::MemoryBlock& outbox)
{
    // Partial sends remove exactly the bytes that went out, and the loop continues until the
    // outbox is empty or the socket refuses more.
    while (outbox.getSize() > 0)
    {
        const auto sent =
            ::send(fd, outbox.getData(), outbox.getSize(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket buffer or an interrupted call keeps the rest queued and reports success.
        // Any other error leaves errno for serve() to quote in its close reason.
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        outbox.removeSection(0, (size_t)sent);
    }
    return true;
}
} // namespace

// startMs is the zero of nowMs(), so every time in the Outcome and the sessions is relative to
// construction.
HostServer::HostServer(Settings hostSettings, ChannelCatalog channels)
    : settings(std::move(hostSettings)), catalog(std::move(channels)),
      startMs(juce::Time::getMillisecondCounterHiRes())
{
}

// After run() returns, the connections are gone, registerRef is null and listener is -1, so this
// cleanup matters when run() was never reached.
HostServer::~HostServer()
{
    for (auto& connection : connections)
        if (connection.fd >= 0)
            ::close(connection.fd);
    if (registerRef != nullptr)
        DNSServiceRefDeallocate(registerRef);
    if (listener >= 0)
        ::close(listener);
}

double HostServer::nowMs() const
{
    return juce::Time::getMillisecondCounterHiRes() - startMs;
}

void HostServer::event(const juce::String& text) const
{
    if (settings.verbose)
        std::fprintf(stderr, "[%8.3f] %s\n", nowMs() / 1000.0, text.toRawUTF8());
}

// Called from inside DNSServiceProcessResult(). It only records the answer, and serviceDnsSd()
// acts on it afterwards. `name` is the name the daemon actually registered, which can differ from
// the one asked for.
void DNSSD_API HostServer::registerReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                         const char* name, const char*, const char*, void* context)
{
    auto& server = *static_cast<HostServer*>(context);
    server.registrationDone = true;
    server.registrationError = error;
    if (error == kDNSServiceErr_NoError && name != nullptr)
        server.registeredName = juce::String::fromUTF8(name);
}

// The listener is opened before registering because the announcement needs the port actually
// bound. Registration is asynchronous: success here only means the request was accepted, and the
// daemon's answer arrives through registerReply() during run().
int HostServer::start()
{
    listener = openListener(settings.port, port);
    if (listener < 0)
    {
        std::fprintf(stderr, "ombrant-testhost: cannot listen on port %d: %s\n", settings.port,
                     std::strerror(errno));
        return exitFailure;
    }
    std::fprintf(stderr, "ombrant-testhost: listening on TCP port %d\n", port);

    const auto error = DNSServiceRegister(&registerRef, 0, 0, settings.name.toRawUTF8(),
                                          serviceType, nullptr, nullptr, htons((std::uint16_t)port),
                                          0, nullptr, &HostServer::registerReply, this);
    if (error != kDNSServiceErr_NoError || registerRef == nullptr)
    {
        std::fprintf(stderr,
                     "ombrant-testhost: DNS-SD registration failed (error %d); is avahi-daemon "
                     "running? (scripts/dnssd-up.sh starts one)\n",
                     (int)error);
        registerRef = nullptr;
        return exitNoDnsSd;
    }
    return 0;
}

// Each pass checks the stop time, computes how long it may sleep, polls, then handles stop,
// DNS-SD, connections and new connections in that order. The order matters because a stop request
// must end the loop before connections are served.
HostServer::Outcome HostServer::run(int stopFd)
{
    Outcome outcome;
    outcome.run.port = port;
    for (;;)
    {
        const double now = nowMs();
        if (now >= settings.stopAfterMs)
        {
            outcome.run.stoppedBy = "--seconds";
            break;
        }
        // Sleeps at most 200 ms, and less when the stop time or a session's next Ping is due
        // sooner. E.g. at now=1000 with a Ping due at 1050, wakeMs is 1050. With the Ping due at
        // 1350, wakeMs is 1200.
        double wakeMs = std::min(settings.stopAfterMs, now + 200.0);
        for (auto& connection : connections)
            wakeMs = std::min(wakeMs, connection.session->nextTickMs());

        // Rebuilt every pass because connections come and go. Index 0 is the stop descriptor, 1
        // the listener, 2 the daemon socket, and 3 onward the connections in list order.
        std::vector<pollfd> fds;
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({DNSServiceRefSockFD(registerRef), POLLIN, 0});
        for (auto& connection : connections)
            fds.push_back({connection.fd,
                           (short)(POLLIN | (connection.outbox.getSize() > 0 ? POLLOUT : 0)), 0});

        // Rounding up keeps the loop from waking a fraction early and spinning: a 0.4 ms remainder
        // becomes 1 ms. Overdue times clamp to 0.
        const int timeout = (int)std::clamp(std::ceil(wakeMs - now), 0.0, 200.0);
        // On EINTR every revents stays 0 from initialisation, so the pass only ticks the sessions.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        {
            std::fprintf(stderr, "ombrant-testhost: poll: %s\n", std::strerror(errno));
            outcome.exitCode = exitFailure;
            outcome.run.stoppedBy = "error";
            break;
        }

        // The byte read is the signal's number; anything other than SIGINT is reported as SIGTERM.
        if ((fds[0].revents & POLLIN) != 0)
        {
            char signal = 0;
            [[maybe_unused]] const auto n = ::read(stopFd, &signal, 1);
            outcome.run.stoppedBy = signal == SIGINT ? "SIGINT" : "SIGTERM";
            break;
        }
        if ((fds[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !serviceDnsSd(outcome))
            break;

        // `index` advances once per element whether or not it was erased, so fds[index] always
        // belongs to the connection at `it`.
        std::size_t index = 3;
        for (auto it = connections.begin(); it != connections.end(); ++index)
        {
            // Every connection is served even with no events, so Pings fall due and queued output
            // keeps draining on timeouts.
            const auto closeReason = serve(*it, fds[index].revents);
            if (closeReason.isNotEmpty())
            {
                finish(*it, closeReason, outcome);
                it = connections.erase(it);
            }
            else
            {
                ++it;
            }
        }

        // After the sockets polled above, so that the indices into fds still match.
        if ((fds[1].revents & POLLIN) != 0)
            acceptConnections();
    }

    // Connections still open at the end are closed with "host stopped", so every connection ever
    // accepted has a report.
    for (auto& connection : connections)
        finish(connection, "host stopped", outcome);
    connections.clear();
    DNSServiceRefDeallocate(registerRef); // withdraws the announcement
    registerRef = nullptr;
    ::close(listener);
    listener = -1;
    outcome.run.endedMs = nowMs();
    // Falls back to the requested name when the daemon never confirmed a registration.
    outcome.run.serviceName = serviceName.isNotEmpty() ? serviceName : settings.name;
    return outcome;
}

// DNSServiceProcessResult() reads the daemon's reply and may call registerReply() before it
// returns, so the flags are checked only after it. Clearing registrationDone means each reply is
// acted on once.
bool HostServer::serviceDnsSd(Outcome& outcome)
{
    const auto error = DNSServiceProcessResult(registerRef);
    if (error != kDNSServiceErr_NoError)
    {
        std::fprintf(stderr, "ombrant-testhost: DNS-SD connection lost (error %d)\n", (int)error);
        outcome.exitCode = exitNoDnsSd;
        outcome.run.stoppedBy = "DNS-SD error";
        return false;
    }
    if (!registrationDone)
        return true;
    registrationDone = false;
    if (registrationError != kDNSServiceErr_NoError)
    {
        std::fprintf(stderr, "ombrant-testhost: DNS-SD registration failed (%d)\n",
                     (int)registrationError);
        outcome.exitCode = exitNoDnsSd;
        outcome.run.stoppedBy = "DNS-SD error";
        return false;
    }
    // Later WAV files take this name; connections accepted before the confirmation use
    // settings.name.
    serviceName = registeredName;
    outcome.run.registeredMs = nowMs();
    std::fprintf(stderr, "ombrant-testhost: registered \"%s\" as %s on port %d\n",
                 serviceName.toRawUTF8(), serviceType, port);
    return true;
}

// Reads at most 16 × 64 KiB (1 MiB) per pass, so one busy peer cannot starve the others. poll is
// level-triggered, so unread data wakes the next pass at once.
juce::String HostServer::serve(Connection& connection, short revents)
{
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0)
    {
        char buffer[65536];
        for (int reads = 0; reads < 16; ++reads)
        {
            const auto n = ::recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0)
            {
                if (!connection.session->receive(buffer, (size_t)n, nowMs()))
                    return "protocol error";
                continue;
            }
            // An orderly shutdown by the peer. Bytes read earlier in this pass have already
            // reached the session.
            if (n == 0)
                return "closed by the plug-in";
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return "receive failed: " + juce::String(std::strerror(errno));
            // EAGAIN means the socket is drained for now and is not a failure.
            break;
        }
    }
    // Ticking after the reads means replies to the frames just received and any due Ping leave in
    // the same pass.
    connection.session->tick(nowMs());
    const auto fresh = connection.session->takeOutput();
    connection.outbox.append(fresh.getData(), fresh.getSize());
    if (!sendWhatFits(connection.fd, connection.outbox))
        return "send failed: " + juce::String(std::strerror(errno));
    return {};
}

// Accepts until accept4 fails; on the non-blocking listener that is EAGAIN once the queue is
// empty, and other errors also just end this round.
void HostServer::acceptConnections()
{
    for (;;)
    {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // A std::list keeps this reference valid while other connections are added or erased.
        auto& connection = connections.emplace_back();
        connection.fd = fd;
        // Ids start at 1 and are never reused within a run: the third connection to "Ombrant Test
        // Host" records to "Ombrant_Test_Host-3.wav" in outDir.
        const int id = nextId++;
        const auto wav = settings.outDir.getChildFile(
            sanitise(serviceName.isNotEmpty() ? serviceName : settings.name) + "-" +
            juce::String(id) + ".wav");
        connection.writer = openWav(wav);
        if (connection.writer != nullptr)
            connection.wavPath = wav.getFullPathName();
        // The sink captures the raw writer pointer. When the WAV could not be opened it is null
        // and samples are dropped, while the session still counts them.
        auto* writer = connection.writer.get();
        connection.session = std::make_unique<HostSession>(
            id, peerName(peer), catalog, settings.pingIntervalMs,
            [writer](const float* samples, int count)
            {
                if (writer != nullptr)
                    writer->writeFromFloatArrays(&samples, 1, count);
            },
            [this](const juce::String& text) { event(text); }, nowMs());
        std::fprintf(stderr, "ombrant-testhost: connection %d from %s\n", id,
                     peerName(peer).toRawUTF8());
    }
}

// Closes the session first so its stats carry the close time and reason before they are copied.
// The writer is reset before the report so the WAV on disk is complete. The report's last field is
// left empty here.
void HostServer::finish(Connection& connection, const juce::String& reason, Outcome& outcome)
{
    connection.session->close(reason, nowMs());
    if (connection.fd >= 0)
        ::close(connection.fd);
    // Marked closed so the destructor does not close the same descriptor again.
    connection.fd = -1;
    connection.writer.reset(); // completes the WAV header
    outcome.connections.push_back({connection.session->stats(), connection.session->audio(),
                                   connection.wavPath, std::nullopt});
    std::fprintf(stderr, "ombrant-testhost: connection %d closed (%s), %llu frame(s)\n",
                 connection.session->stats().id, reason.toRawUTF8(),
                 (unsigned long long)connection.session->audio().frames);
}

} // namespace tessarin::ombrant::testhost
