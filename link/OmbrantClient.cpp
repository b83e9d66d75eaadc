#include "link/OmbrantClient.h"

#include "link/TcpConnector.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <random>

namespace tessarin::ombrant
{

using tessarin::ombrant::ChannelInfo;
using tessarin::ombrant::ClientSession;
using tessarin::ombrant::DiscoveredHost;
using tessarin::ombrant::FrameCodec;

namespace
{
// Longest single wait of an idle pass; passes are woken early by frames, requests and bytes.
constexpr int idleWaitMs = 50;
// Bytes taken from the socket in one pass before the worker goes on to its other duties.
constexpr size_t maxReceivePerPass = 1 << 20;

std::uint32_t freshSeed()
{
    return std::random_device{}();
}
} // namespace

// One flag per hook: at most one posted call per hook is waiting at any time, so a host that
// floods small frames cannot grow the message queue.
struct OmbrantClient::Notifications
{
    std::atomic<bool> alive{true};
    std::atomic<bool> pending[3] = {false, false, false};

    void post(OmbrantClient* client, int index, std::function<void()> OmbrantClient::*hook)
    {
        if (pending[index].exchange(true))
            return;
        juce::MessageManager::callAsync(
            [self = client->notifications, client, index, hook]
            {
                // Cleared first, so a change made by the hook itself is posted again.
                self->pending[index].store(false);
                // Destruction runs on the message thread too, so this cannot change under us.
                if (!self->alive.load())
                    return;
                if (auto& callback = client->*hook)
                    callback();
            });
    }
};

OmbrantClient::DiscoveryChoice OmbrantClient::borrowing(DnsSdApi& api)
{
    return {[&api](DiscoveryService::Wake onNews)
            { return DiscoveryService::subscribeTo(api, std::move(onNews)); }};
}

OmbrantClient::DiscoveryChoice OmbrantClient::processWide()
{
    return {[](DiscoveryService::Wake onNews)
            { return DiscoveryService::process().subscribe(std::move(onNews)); }};
}

OmbrantClient::OmbrantClient() : OmbrantClient(processWide()) {}

OmbrantClient::OmbrantClient(DnsSdApi& api) : OmbrantClient(borrowing(api)) {}

OmbrantClient::OmbrantClient(DnsSdApi* api)
    : OmbrantClient(api != nullptr ? borrowing(*api) : processWide())
{
}

OmbrantClient::OmbrantClient(DiscoveryService& service)
    : OmbrantClient(DiscoveryChoice{[&service](DiscoveryService::Wake onNews)
                                    { return service.subscribe(std::move(onNews)); }})
{
}

OmbrantClient::OmbrantClient(DiscoveryChoice choice)
    : juce::Thread("TessarinOmbrantClient"), subscribeToDiscovery(std::move(choice.subscribe)),
      session(freshSeed()), notifications(std::make_shared<Notifications>())
{
}

OmbrantClient::~OmbrantClient()
{
    notifications->alive.store(false);
    disconnect();
    signalThreadShouldExit();
    wake.signal();
    // The worker never waits on DNS-SD, and no wait of its outlasts a slice of at most 100 ms,
    // so this returns promptly and the thread is never killed.
    waitForThreadToExit(-1);
    // Never waits for the discovery thread either: one stuck in the daemon is left to finish.
    discovery.reset();
}

void OmbrantClient::startWorker()
{
    if (isThreadRunning())
        return;
    if (discovery == nullptr)
        discovery = subscribeToDiscovery([this] { wake.signal(); });
    startThread(juce::Thread::Priority::normal);
}

double OmbrantClient::nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

//==============================================================================
// Message thread

void OmbrantClient::startBrowsing()
{
    notifyConnectionChanged();
    if (!isThreadRunning())
    {
        startWorker();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        refreshRequest = true;
        // Set with the request, so the worker never clears it for a request it has not taken.
        hostRequestWaiting.store(true);
    }
    wake.signal();
}

bool OmbrantClient::retargetLocked(const std::string& name)
{
    if (name == requestedHostName)
        return false;
    requestedHostName = name;
    if (channels.empty())
        return false;
    channels.clear();
    channelsChanges.fetch_add(1, std::memory_order_release);
    return true;
}

void OmbrantClient::connectToHost(const DiscoveredHost& host)
{
    bool channelsCleared = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        hostRequest = {HostRequest::Kind::connect, host};
        hostChangePending = true;
        hostRequestWaiting.store(true);
        channelsCleared = retargetLocked(host.name);
        connected.store(false); // the audio thread stops queueing for the old host at once
    }
    if (channelsCleared)
        notifyChannelsChanged();
    notifyConnectionChanged();
    startWorker();
    wake.signal();
}

void OmbrantClient::setSavedHostName(const std::string& name)
{
    bool channelsCleared = false, hostChanged = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        DiscoveredHost host;
        host.name = name;
        hostRequest = {HostRequest::Kind::restore, host};
        hostRequestWaiting.store(true);
        hostChanged = name != requestedHostName;
        channelsCleared = retargetLocked(name);
        if (hostChanged)
        {
            hostChangePending = true;
            connected.store(false);
        }
    }
    if (channelsCleared)
        notifyChannelsChanged();
    if (hostChanged)
        notifyConnectionChanged();
    wake.signal();
}

void OmbrantClient::disconnect()
{
    bool channelsCleared = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        hostRequest = {HostRequest::Kind::disconnect, {}};
        hostChangePending = true;
        hostRequestWaiting.store(true);
        channelsCleared = retargetLocked({});
        connected.store(false);
    }
    if (channelsCleared)
        notifyChannelsChanged();
    wake.signal();
}

bool OmbrantClient::isConnected() const
{
    return connected.load();
}

std::vector<DiscoveredHost> OmbrantClient::getHosts() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return hosts;
}

std::vector<ChannelInfo> OmbrantClient::getChannels() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return channels;
}

void OmbrantClient::selectChannel(const juce::String& channelId)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        selectRequest = channelId;
        wantedChannelId = channelId;
    }
    wake.signal();
}

juce::String OmbrantClient::getWantedChannel() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return wantedChannelId;
}

//==============================================================================
// Audio thread

bool OmbrantClient::queueAudioFrame(std::uint32_t sequence, const std::uint8_t* packet,
                                    std::size_t size) noexcept
{
    tessarin::ombrant::FrameHeader header;
    header.sequence = sequence;
    return enqueue(header, packet, size);
}

bool OmbrantClient::queueAudioFrame(const OpusQueuedFrame& frame) noexcept
{
    return enqueue(frame, frame.payload.data(), frame.payload.size());
}

bool OmbrantClient::enqueue(const tessarin::ombrant::FrameHeader& header,
                            const std::uint8_t* packet, std::size_t size) noexcept
{
    if (!frameQueue.push(header, packet, size))
        return false;
    // The worker wakes to send at once rather than at the end of its wait.
    wake.signal();
    return true;
}

//==============================================================================
// Worker

void OmbrantClient::run()
{
    while (!threadShouldExit())
    {
        absorbDiscovery(nowMs());
        takeRequests(nowMs());

        if (!connection.isOpen())
            advanceAttempt(nowMs());

        if (connection.isOpen())
            exchange();
        // After the read, so that a frame already waiting counts before a deadline is judged.
        session.tick(nowMs());
        if (connection.isOpen() && !session.isConnected())
            connection.close();

        publish();
        waitForWork();
    }

    connection.close();
    if (resolving)
        discovery->cancel(resolving->request);
}

void OmbrantClient::takeRequests(double now)
{
    HostRequest request;
    std::optional<juce::String> select;
    bool refresh = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        std::swap(request, hostRequest);
        std::swap(select, selectRequest);
        std::swap(refresh, refreshRequest);
        hostChangePending = false;
        hostRequestWaiting.store(false);
    }

    switch (request.kind)
    {
    case HostRequest::Kind::connect:
        session.connectTo(request.host, now);
        break;
    case HostRequest::Kind::restore:
    {
        const auto& name = request.host.name;
        const auto listed = std::find_if(knownHosts.begin(), knownHosts.end(),
                                         [&](const DiscoveredHost& h) { return h.name == name; });
        session.restoreHost(name,
                            listed != knownHosts.end() ? std::optional<DiscoveredHost>(*listed)
                                                       : std::nullopt,
                            now);
        break;
    }
    case HostRequest::Kind::disconnect:
        session.disconnect();
        break;
    case HostRequest::Kind::none:
        break;
    }
    if (refresh)
    {
        // A refresh tries at once: an attempt still waiting for its resolve starts over.
        if (resolving)
        {
            discovery->cancel(resolving->request);
            resolving.reset();
            resolved.reset();
            session.attemptAbandoned(now);
        }
        session.refresh(now);
        discovery->refresh();
    }
    if (select)
        session.selectChannel(*select);
}

void OmbrantClient::absorbDiscovery(double now)
{
    auto update = discovery->take();
    for (const auto& event : update.events)
    {
        if (event.announced)
            session.hostAnnounced(event.host, now);
        else
            session.hostWithdrawn(event.host.name);
    }
    for (auto& resolution : update.resolutions)
        if (resolving && resolution.request == resolving->request)
            resolved = std::move(resolution);
    if (update.hosts)
    {
        knownHosts = *update.hosts;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            hosts.swap(*update.hosts);
            hostsChanges.fetch_add(1, std::memory_order_release);
        }
        notifyHostsChanged();
    }
    if (update.browseFailed)
        notifyConnectionChanged();
}

void OmbrantClient::advanceAttempt(double now)
{
    // A request has moved the session on: the resolve under way is for nothing now.
    if (resolving && session.phase() != ClientSession::Phase::connecting)
    {
        discovery->cancel(resolving->request);
        resolving.reset();
        resolved.reset();
    }

    if (!resolving)
    {
        if (auto target = session.attemptDue(now))
        {
            session.attemptStarted(now);
            // The service gives up at its own deadlines; this one only covers a service held up
            // by its daemon.
            resolving = Resolving{discovery->resolve(*target, resolveTimeoutMs, lookupTimeoutMs),
                                  now + resolveTimeoutMs + lookupTimeoutMs + 1000.0};
        }
        return;
    }

    if (resolved)
    {
        const auto answer = std::move(*resolved);
        resolved.reset();
        resolving.reset();
        using Outcome = DiscoveryService::Resolution::Outcome;
        if (answer.outcome == Outcome::resolved)
            connect(answer);
        else
            session.attemptFailed(answer.outcome == Outcome::lookupFailed
                                      ? ClientSession::Failure::lookupFailed
                                      : ClientSession::Failure::resolveFailed,
                                  now);
        return;
    }

    if (now >= resolving->deadlineMs)
    {
        discovery->cancel(resolving->request);
        resolving.reset();
        session.attemptFailed(ClientSession::Failure::resolveFailed, now);
    }
}

void OmbrantClient::connect(const DiscoveryService::Resolution& answer)
{
    publish(); // the window shows the attempt while the connect runs

    tessarin::ombrant::TcpConnector connector;
    auto result = connector.connect(
        answer.addresses, answer.host.port, [this] { return attemptShouldStop(); },
        connectTimeoutMs);
    if (result.outcome == tessarin::ombrant::TcpConnector::Outcome::connected)
    {
        connection = tessarin::ombrant::TcpConnection(result.fd);
        session.connectionOpened(nowMs());
    }
    else if (attemptShouldStop())
        session.attemptAbandoned(nowMs());
    else
        session.attemptFailed(ClientSession::Failure::connectFailed, nowMs());
}

bool OmbrantClient::attemptShouldStop() const
{
    return threadShouldExit() || hostRequestWaiting.load();
}

void OmbrantClient::exchange()
{
    frameQueue.drain(
        [this](const tessarin::ombrant::FrameQueue::Slot& frame)
        {
            const FrameCodec::AudioHeader header{frame.sampleRate, frame.channels,
                                                 frame.frameSamples, frame.sequence};
            session.appendAudio(header, frame.payload.data(), frame.size);
        });

    flush();
    receive();
    flush(); // a Pong, or a select the host's list called for, leaves in the same pass
    if (session.isConnected() && connection.ackStalled(nowMs()))
        session.connectionLost(ClientSession::Failure::pathStalled, nowMs());
}

void OmbrantClient::flush()
{
    const auto& out = session.output();
    if (out.empty() || !session.isConnected())
        return;
    if (connection.send(out.data(), out.size()))
        session.outputSent();
    else
        session.connectionLost(ClientSession::Failure::sendFailed, nowMs());
}

void OmbrantClient::receive()
{
    std::uint8_t buffer[4096];
    size_t taken = 0;
    // A host that never stops sending cannot hold the worker here.
    while (session.isConnected() && taken < maxReceivePerPass)
    {
        using Status = tessarin::ombrant::TcpConnection::Received::Status;
        const auto result = connection.receive(buffer, sizeof(buffer));
        if (result.status == Status::wouldBlock)
            break;
        if (result.status == Status::closedByPeer)
            session.connectionLost(ClientSession::Failure::closedByHost, nowMs());
        else if (result.status == Status::failed)
            session.connectionLost(ClientSession::Failure::readFailed, nowMs());
        else
        {
            taken += result.bytes;
            session.receive(buffer, result.bytes, nowMs());
        }
    }
    const auto highWater = session.receiveBuffer().highWater();
    if (highWater > receiveHighWater.load(std::memory_order_relaxed))
        receiveHighWater.store(highWater, std::memory_order_relaxed);
}

void OmbrantClient::publish()
{
    const auto changes = session.takeChanges();
    channelsHeldBack = channelsHeldBack || changes.channels;
    std::optional<std::vector<ChannelInfo>> list;
    if (channelsHeldBack)
        list = session.channels(); // copied outside the lock
    bool channelsPublished = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A host request still waiting has already cleared the flag for the audio thread.
        connected.store(session.isConnected() && !hostChangePending);
        // Nor may the old host's list come back after such a request emptied it: it is
        // published once the session has taken the request.
        if (list && hostRequest.kind == HostRequest::Kind::none)
        {
            channels.swap(*list);
            channelsChanges.fetch_add(1, std::memory_order_release);
            channelsHeldBack = false;
            channelsPublished = true;
        }
        if (!selectRequest)
            wantedChannelId = session.wantedChannel();
    }
    if (channelsPublished)
        notifyChannelsChanged();
    if (changes.connection)
        notifyConnectionChanged();
}

void OmbrantClient::waitForWork()
{
    double until = nowMs() + idleWaitMs;
    if (auto due = session.nextAttemptMs())
        until = std::min(until, *due);
    if (auto due = session.nextTimerMs())
        until = std::min(until, *due);
    if (resolving)
        until = std::min(until, resolving->deadlineMs);
    const int timeout = (int)std::clamp(until - nowMs(), 0.0, (double)idleWaitMs);

    pollfd entries[2] = {};
    PollCount count = 0;
    if (isValidSocket(wake.fd()))
        entries[count++] = {wake.fd(), POLLIN, 0};
    if (connection.isOpen())
        entries[count++] = {connection.fd(), POLLIN, 0};
    if (count == 0)
    {
        juce::Thread::sleep(timeout); // nothing to wait on: pace the loop rather than spin
        return;
    }
    pollSockets(entries, count, timeout);
    if (isValidSocket(wake.fd()) && entries[0].revents != 0)
        wake.consume();
}

//==============================================================================
void OmbrantClient::notifyHostsChanged()
{
    notifications->post(this, 0, &OmbrantClient::onHostsChanged);
}

void OmbrantClient::notifyChannelsChanged()
{
    notifications->post(this, 1, &OmbrantClient::onChannelsChanged);
}

void OmbrantClient::notifyConnectionChanged()
{
    notifications->post(this, 2, &OmbrantClient::onConnectionChanged);
}
} // namespace tessarin::ombrant
