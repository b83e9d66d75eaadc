// A reference intercom host for trying the plug-in without an intercom system: announces
// itself by DNS-SD, offers channels, answers selections, pings, and records what it hears.
#include "tools/common/AudioTools.h"
#include "tools/common/Correlation.h"
#include "tools/ombrant-testhost/ChannelCatalog.h"
#include "tools/ombrant-testhost/HostSession.h"
#include "tools/ombrant-testhost/HostSummary.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <arpa/inet.h>
#include <dns_sd.h>
#include <fcntl.h>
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
#include <limits>
#include <list>
#include <memory>

using namespace tessarin::ombrant;
using namespace tessarin::ombrant::testhost;

namespace
{
constexpr const char* serviceType = "_tsombrant._tcp";
constexpr int exitUsage = 2;
constexpr int exitNoDnsSd = 3;

struct Options
{
    juce::String name = "Ombrant Test Host";
    int port = 0;
    juce::String channelsFile;
    double pingIntervalS = 1.0;
    double seconds = 0.0;
    juce::String outDir = ".";
    juce::String reference;
    double maxLagS = 10.0;
    juce::String summaryFile;
    bool verbose = false;
};

void printUsage()
{
    std::fprintf(stderr,
                 "usage: ombrant-testhost [options]\n"
                 "  --name NAME            DNS-SD service name (default \"Ombrant Test Host\")\n"
                 "  --port N               TCP port, 0 for any free one (default 0)\n"
                 "  --channels FILE        channel list JSON ({\"channels\": [...]} or [...])\n"
                 "  --ping-interval S      seconds between Pings, 0 for none (default 1)\n"
                 "  --seconds N            stop after N seconds (default: at SIGINT/SIGTERM)\n"
                 "  --out-dir DIR          where the received WAV files go (default .)\n"
                 "  --reference WAV        correlate the received audio with it (first 60 s)\n"
                 "  --max-lag S            alignment search window, seconds (default 10)\n"
                 "  --summary FILE         also write the JSON summary there\n"
                 "  --verbose              one line per event on stderr\n");
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        const bool hasValue = i + 1 < argc;
        auto value = [&] { return juce::String(argv[++i]); };
        if (arg == "--verbose")
            options.verbose = true;
        else if (arg == "--help" || arg == "-h")
            return false;
        else if (!juce::StringArray{"--name", "--port", "--channels", "--ping-interval",
                                    "--seconds", "--out-dir", "--reference", "--max-lag",
                                    "--summary"}
                      .contains(arg))
        {
            std::fprintf(stderr, "ombrant-testhost: unknown option %s\n", argv[i]);
            return false;
        }
        else if (!hasValue)
        {
            std::fprintf(stderr, "ombrant-testhost: %s needs a value\n", argv[i]);
            return false;
        }
        else if (arg == "--name")
            options.name = value();
        else if (arg == "--port")
            options.port = value().getIntValue();
        else if (arg == "--channels")
            options.channelsFile = value();
        else if (arg == "--ping-interval")
            options.pingIntervalS = value().getDoubleValue();
        else if (arg == "--seconds")
            options.seconds = value().getDoubleValue();
        else if (arg == "--out-dir")
            options.outDir = value();
        else if (arg == "--reference")
            options.reference = value();
        else if (arg == "--max-lag")
            options.maxLagS = value().getDoubleValue();
        else if (arg == "--summary")
            options.summaryFile = value();
    }
    if (options.name.isEmpty() || options.port < 0 || options.port > 65535 ||
        options.pingIntervalS < 0.0 || options.seconds < 0.0 || options.maxLagS < 0.0)
    {
        std::fprintf(stderr, "ombrant-testhost: an option is out of range\n");
        return false;
    }
    return true;
}

// Signals reach the poll loop through a pipe.
int signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    const auto saved = errno;
    const auto byte = (char)signal;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

double startMs = 0.0;
double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes() - startMs;
}

bool verbose = false;
void event(const juce::String& text)
{
    if (verbose)
        std::fprintf(stderr, "[%8.3f] %s\n", nowMs() / 1000.0, text.toRawUTF8());
}

struct Registration
{
    juce::String name;
    bool done = false;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    double atMs = -1.0;
};

void DNSSD_API registerReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                             const char* name, const char*, const char*, void* context)
{
    auto& registration = *static_cast<Registration*>(context);
    registration.done = true;
    registration.error = error;
    if (error == kDNSServiceErr_NoError && name != nullptr)
    {
        registration.name = juce::String::fromUTF8(name);
        registration.atMs = nowMs();
    }
}

struct Connection
{
    int fd = -1;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::String wavPath;
    std::unique_ptr<HostSession> session;
    juce::MemoryBlock outbox;
};

juce::String sanitise(const juce::String& name)
{
    juce::String out;
    for (auto c : name)
        out += juce::String::charToString(
            juce::CharacterFunctions::isLetterOrDigit(c) || c == '-' || c == '.' ? c : '_');
    return out;
}

void openWav(Connection& connection, const juce::File& dir, const juce::String& service, int id)
{
    const auto file = dir.getChildFile(sanitise(service) + "-" + juce::String(id) + ".wav");
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
    {
        std::fprintf(stderr, "ombrant-testhost: cannot write %s\n",
                     file.getFullPathName().toRawUTF8());
        return;
    }
    juce::WavAudioFormat wav;
    connection.writer.reset(
        wav.createWriterFor(stream.get(), ReceivedAudio::sampleRate, 1, 24, {}, 0));
    if (connection.writer != nullptr)
    {
        stream.release(); // the writer owns it now
        connection.wavPath = file.getFullPathName();
    }
}

// Sends what the socket takes now; the rest waits for POLLOUT. False when the peer is gone.
bool flush(Connection& connection)
{
    if (connection.session != nullptr)
    {
        const auto fresh = connection.session->takeOutput();
        connection.outbox.append(fresh.getData(), fresh.getSize());
    }
    while (connection.outbox.getSize() > 0)
    {
        const auto sent = ::send(connection.fd, connection.outbox.getData(),
                                 connection.outbox.getSize(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        connection.outbox.removeSection(0, (size_t)sent);
    }
    return true;
}

juce::String peerName(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return juce::String(text) + ":" + juce::String(ntohs(address.sin_port));
}

int openListener(int port, int& boundPort)
{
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(fd);
        return -1;
    }
    boundPort = ntohs(address.sin_port);
    return fd;
}

void compareWithReference(std::vector<ConnectionReport>& reports, const Options& options)
{
    // Bounded so that an hour-long session ends in a moment: the first minute of the
    // reference, and of each recording only the part that can line up with it.
    constexpr double maxReferenceS = 60.0;
    tools::Clip clip;
    juce::String error;
    if (!tools::readAudioFile(
            juce::File::getCurrentWorkingDirectory().getChildFile(options.reference), clip, error,
            maxReferenceS))
    {
        std::fprintf(stderr, "ombrant-testhost: reference: %s\n", error.toRawUTF8());
        return;
    }
    const auto mono = tools::mixToMono(clip.audio);
    const auto reference =
        tools::resample(mono.data(), mono.size(), clip.sampleRate, ReceivedAudio::sampleRate);
    const double maxReceivedS =
        (double)reference.size() / ReceivedAudio::sampleRate + options.maxLagS;
    for (auto& report : reports)
    {
        tools::Clip received;
        if (report.wavPath.isEmpty() || report.audio.samplesWritten == 0 ||
            !tools::readAudioFile(juce::File(report.wavPath), received, error, maxReceivedS))
            continue;
        report.alignment =
            tools::alignWithTimeScale(tools::mixToMono(received.audio), reference,
                                      (std::size_t)(options.maxLagS * ReceivedAudio::sampleRate));
    }
}

// The few lines a person reads first; the JSON above has everything.
void printDigest(const juce::var& summary, const std::vector<ConnectionReport>& reports)
{
    const auto& totals = summary["totals"];
    const auto selected = summary["selectedChannel"];
    std::fprintf(stderr,
                 "ombrant-testhost: summary: %d connection(s), %lld frame(s), %lld sequence "
                 "gap(s), %lld duplicate(s), %lld out of order, %d pong(s), selected channel %s\n",
                 (int)summary["connections"], (long long)(juce::int64)totals["frames"],
                 (long long)(juce::int64)totals["sequenceGaps"],
                 (long long)(juce::int64)totals["duplicateFrames"],
                 (long long)(juce::int64)totals["outOfOrderFrames"], (int)totals["pongs"],
                 selected.isVoid() ? "none" : ("\"" + selected.toString() + "\"").toRawUTF8());
    for (const auto& report : reports)
    {
        if (report.alignment.has_value() && report.alignment->alignment.valid)
        {
            const auto& a = *report.alignment;
            const double lagMs = 1000.0 * (double)a.alignment.lag / ReceivedAudio::sampleRate;
            std::fprintf(stderr,
                         "ombrant-testhost: connection %d: correlation with the reference %.4f "
                         "(the received audio %s %.1f ms %s; time scale %.6f)\n",
                         report.session.id, a.alignment.correlation,
                         lagMs >= 0.0 ? "runs" : "starts", std::abs(lagMs),
                         lagMs >= 0.0 ? "behind it" : "into it", a.timeScale);
        }
        if (report.wavPath.isNotEmpty())
            std::fprintf(stderr, "ombrant-testhost: connection %d: received audio in %s\n",
                         report.session.id, report.wavPath.toRawUTF8());
    }
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options))
    {
        printUsage();
        return exitUsage;
    }
    verbose = options.verbose;
    startMs = juce::Time::getMillisecondCounterHiRes();

    auto catalog = ChannelCatalog::makeDefault();
    if (options.channelsFile.isNotEmpty())
    {
        juce::String error;
        const auto file =
            juce::File::getCurrentWorkingDirectory().getChildFile(options.channelsFile);
        if (!file.existsAsFile() ||
            !ChannelCatalog::fromJson(file.loadFileAsString(), catalog, error))
        {
            std::fprintf(stderr, "ombrant-testhost: %s: %s\n", file.getFullPathName().toRawUTF8(),
                         error.isEmpty() ? "cannot read" : error.toRawUTF8());
            return exitUsage;
        }
    }
    const auto outDir = juce::File::getCurrentWorkingDirectory().getChildFile(options.outDir);
    if (!outDir.createDirectory())
    {
        std::fprintf(stderr, "ombrant-testhost: cannot create %s\n",
                     outDir.getFullPathName().toRawUTF8());
        return 1;
    }

    if (::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return 1;
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int port = 0;
    const int listener = openListener(options.port, port);
    if (listener < 0)
    {
        std::fprintf(stderr, "ombrant-testhost: cannot listen on port %d: %s\n", options.port,
                     std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "ombrant-testhost: listening on TCP port %d\n", port);

    Registration registration;
    DNSServiceRef registerRef = nullptr;
    const auto registerError = DNSServiceRegister(
        &registerRef, 0, 0, options.name.toRawUTF8(), serviceType, nullptr, nullptr,
        htons((std::uint16_t)port), 0, nullptr, &registerReply, &registration);
    if (registerError != kDNSServiceErr_NoError || registerRef == nullptr)
    {
        std::fprintf(stderr,
                     "ombrant-testhost: DNS-SD registration failed (error %d); is avahi-daemon "
                     "running? (scripts/dnssd-up.sh starts one)\n",
                     (int)registerError);
        ::close(listener);
        return exitNoDnsSd;
    }
    const int dnssdFd = DNSServiceRefSockFD(registerRef);

    RunInfo run;
    run.port = port;
    run.referencePath = options.reference;
    std::list<Connection> connections;
    std::vector<ConnectionReport> finished;
    int nextId = 1;
    const double deadlineMs =
        options.seconds > 0.0 ? options.seconds * 1000.0 : std::numeric_limits<double>::infinity();
    const double pingIntervalMs = options.pingIntervalS * 1000.0;

    auto finish = [&](Connection& connection, const juce::String& reason)
    {
        connection.session->close(reason, nowMs());
        if (connection.fd >= 0)
            ::close(connection.fd);
        connection.fd = -1;
        connection.writer.reset(); // completes the WAV header
        finished.push_back({connection.session->stats(), connection.session->audio(),
                            connection.wavPath, std::nullopt});
        std::fprintf(stderr, "ombrant-testhost: connection %d closed (%s), %llu frame(s)\n",
                     connection.session->stats().id, reason.toRawUTF8(),
                     (unsigned long long)connection.session->audio().frames);
    };

    int exitCode = 0;
    for (;;)
    {
        const double now = nowMs();
        if (now >= deadlineMs)
        {
            run.stoppedBy = "--seconds";
            break;
        }
        double wakeMs = std::min(deadlineMs, now + 200.0);
        for (auto& connection : connections)
            wakeMs = std::min(wakeMs, connection.session->nextTickMs());

        std::vector<pollfd> fds;
        fds.push_back({signalPipe[0], POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({dnssdFd, POLLIN, 0});
        for (auto& connection : connections)
            fds.push_back({connection.fd,
                           (short)(POLLIN | (connection.outbox.getSize() > 0 ? POLLOUT : 0)), 0});

        const int timeout = (int)std::clamp(std::ceil(wakeMs - now), 0.0, 200.0);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        {
            std::fprintf(stderr, "ombrant-testhost: poll: %s\n", std::strerror(errno));
            exitCode = 1;
            run.stoppedBy = "error";
            break;
        }

        if ((fds[0].revents & POLLIN) != 0)
        {
            char signal = 0;
            [[maybe_unused]] const auto n = ::read(signalPipe[0], &signal, 1);
            run.stoppedBy = signal == SIGINT ? "SIGINT" : "SIGTERM";
            break;
        }

        if ((fds[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        {
            const auto error = DNSServiceProcessResult(registerRef);
            if (error != kDNSServiceErr_NoError)
            {
                std::fprintf(stderr, "ombrant-testhost: DNS-SD connection lost (error %d)\n",
                             (int)error);
                exitCode = exitNoDnsSd;
                run.stoppedBy = "DNS-SD error";
                break;
            }
            if (registration.done)
            {
                registration.done = false;
                if (registration.error != kDNSServiceErr_NoError)
                {
                    std::fprintf(stderr, "ombrant-testhost: DNS-SD registration failed (%d)\n",
                                 (int)registration.error);
                    exitCode = exitNoDnsSd;
                    run.stoppedBy = "DNS-SD error";
                    break;
                }
                run.serviceName = registration.name;
                run.registeredMs = registration.atMs;
                std::fprintf(stderr, "ombrant-testhost: registered \"%s\" as %s on port %d\n",
                             registration.name.toRawUTF8(), serviceType, port);
            }
        }

        size_t index = 3;
        for (auto it = connections.begin(); it != connections.end(); ++index)
        {
            auto& connection = *it;
            const auto revents = fds[index].revents;
            juce::String closeReason;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                char buffer[65536];
                for (int reads = 0; reads < 16; ++reads)
                {
                    const auto n = ::recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                    if (n > 0)
                    {
                        if (!connection.session->receive(buffer, (size_t)n, nowMs()))
                        {
                            closeReason = "protocol error";
                            break;
                        }
                        continue;
                    }
                    if (n == 0)
                        closeReason = "closed by the plug-in";
                    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        closeReason = "receive failed: " + juce::String(std::strerror(errno));
                    break;
                }
            }
            if (closeReason.isEmpty())
            {
                connection.session->tick(nowMs());
                if (!flush(connection))
                    closeReason = "send failed: " + juce::String(std::strerror(errno));
            }
            if (closeReason.isNotEmpty())
            {
                finish(connection, closeReason);
                it = connections.erase(it);
            }
            else
            {
                ++it;
            }
        }

        // After the sockets polled above, so that the indices into fds still match.
        if ((fds[1].revents & POLLIN) != 0)
        {
            for (;;)
            {
                sockaddr_in peer{};
                socklen_t length = sizeof(peer);
                const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                auto& connection = connections.emplace_back();
                connection.fd = fd;
                const int id = nextId++;
                openWav(connection, outDir,
                        run.serviceName.isNotEmpty() ? run.serviceName : options.name, id);
                auto* writer = connection.writer.get();
                connection.session = std::make_unique<HostSession>(
                    id, peerName(peer), catalog, pingIntervalMs,
                    [writer](const float* samples, int count)
                    {
                        if (writer != nullptr)
                            writer->writeFromFloatArrays(&samples, 1, count);
                    },
                    event, nowMs());
                std::fprintf(stderr, "ombrant-testhost: connection %d from %s\n", id,
                             peerName(peer).toRawUTF8());
            }
        }
    }

    for (auto& connection : connections)
        finish(connection, "host stopped");
    connections.clear();
    DNSServiceRefDeallocate(registerRef); // withdraws the announcement
    ::close(listener);
    run.endedMs = nowMs();
    if (run.serviceName.isEmpty())
        run.serviceName = options.name;

    if (options.reference.isNotEmpty())
        compareWithReference(finished, options);

    const auto summaryObject = makeSummary(run, finished);
    const auto summary = juce::JSON::toString(summaryObject, false, 6);
    std::printf("%s\n", summary.toRawUTF8());
    std::fflush(stdout);
    if (options.summaryFile.isNotEmpty())
        juce::File::getCurrentWorkingDirectory()
            .getChildFile(options.summaryFile)
            .replaceWithText(summary + "\n");
    printDigest(summaryObject, finished);
    return exitCode;
}
