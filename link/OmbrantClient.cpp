#include "link/OmbrantClient.h"

#include "link/TcpConnector.h"

#include <juce_events/juce_events.h>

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

OmbrantClient::OmbrantClient() : OmbrantClient(DnsSdApi::makeSystem(), nullptr) {}

OmbrantClient::OmbrantClient(DnsSdApi& api) : OmbrantClient(nullptr, &api) {}

OmbrantClient::OmbrantClient(DnsSdApi* api)
    : OmbrantClient(api != nullptr ? nullptr : DnsSdApi::makeSystem(), api)
{
}

OmbrantClient::OmbrantClient(std::unique_ptr<DnsSdApi> owned, DnsSdApi* api)
    : juce::Thread("TessarinOmbrantClient"), ownedDnsSd(std::move(owned)),
      dnsSd(api != nullptr ? *api : *ownedDnsSd), session(freshSeed()),
      resolver(dnsSd, freshSeed(), &OmbrantClient::nowMs),
      notifications(std::make_shared<Notifications>())
{
}

OmbrantClient::~OmbrantClient()
{
    notifications->alive.store(false);
    disconnect();
    signalThreadShouldExit();
    wake.signal();
    // Never killed: every wait on the worker is sliced, so it ends within a slice.
    waitForThreadToExit(-1);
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
        startThread(juce::Thread::Priority::normal);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        refreshRequest = true;
    }
    hostRequestWaiting.store(true);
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
        channelsCleared = retargetLocked(host.name);
        connected.store(false); // the audio thread stops queueing for the old host at once
    }
    hostRequestWaiting.store(true);
    if (channelsCleared)
        notifyChannelsChanged();
    notifyConnectionChanged();
    if (!isThreadRunning())
        startThread(juce::Thread::Priority::normal);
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
        hostChanged = name != requestedHostName;
        channelsCleared = retargetLocked(name);
        if (hostChanged)
        {
            hostChangePending = true;
            connected.store(false);
        }
    }
    hostRequestWaiting.store(true);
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
        channelsCleared = retargetLocked({});
        connected.store(false);
    }
    hostRequestWaiting.store(true);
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
        resolver.maintain();
        absorbDiscovery(nowMs());
        takeRequests(nowMs());

        if (!connection.isOpen())
            if (auto target = session.attemptDue(nowMs()))
                attempt(*target);

        if (connection.isOpen())
            exchange();
        if (connection.isOpen() && !session.isConnected())
            connection.close();

        publish();
        waitForWork();
    }

    connection.close();
    resolver.stop();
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
        session.restoreHost(request.host.name, resolver.find(request.host.name), now);
        break;
    case HostRequest::Kind::disconnect:
        session.disconnect();
        break;
    case HostRequest::Kind::none:
        break;
    }
    if (refresh)
    {
        session.refresh(now);
        resolver.restartNow();
    }
    if (select)
        session.selectChannel(*select);
}

void OmbrantClient::absorbDiscovery(double now)
{
    auto changes = resolver.takeChanges();
    for (const auto& name : changes.withdrawn)
        session.hostWithdrawn(name);
    for (const auto& host : changes.announced)
        session.hostAnnounced(host, now);
    if (changes.hosts)
    {
        auto list = resolver.hosts(); // copied outside the lock
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            hosts.swap(list);
            hostsChanges.fetch_add(1, std::memory_order_release);
        }
        notifyHostsChanged();
    }
    if (changes.browseFailed)
        notifyConnectionChanged();
}

void OmbrantClient::attempt(const DiscoveredHost& target)
{
    session.attemptStarted(nowMs());
    publish();

    const auto wait = [this](int maxMs) { return waitSlice(maxMs); };
    const auto giveUp = [this](ClientSession::Failure failure)
    {
        if (attemptShouldStop())
            session.attemptAbandoned(nowMs());
        else
            session.attemptFailed(failure, nowMs());
    };

    DiscoveredHost resolved = target;
    if (!resolver.resolve(resolved, nowMs() + resolveTimeoutMs, wait))
        return giveUp(ClientSession::Failure::resolveFailed);

    const auto addresses = resolver.lookupAddresses(resolved.host, nowMs() + lookupTimeoutMs, wait);
    if (addresses.empty() || attemptShouldStop())
        return giveUp(ClientSession::Failure::lookupFailed);

    tessarin::ombrant::TcpConnector connector;
    auto result = connector.connect(
        addresses, resolved.port, [this] { return attemptShouldStop(); }, connectTimeoutMs);
    if (result.outcome != tessarin::ombrant::TcpConnector::Outcome::connected)
        return giveUp(ClientSession::Failure::connectFailed);

    connection = tessarin::ombrant::TcpConnection(result.fd);
    session.connectionOpened(nowMs());
}

bool OmbrantClient::waitSlice(int maxMs)
{
    DnsSdApi::ExtraFd extra{wake.fd(), false};
    dnsSd.wait(maxMs, &extra, isValidSocket(extra.fd) ? 1 : 0);
    if (extra.ready)
        wake.consume();
    // The host list stays current through a long resolve.
    absorbDiscovery(nowMs());
    return !attemptShouldStop();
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
    if (auto due = resolver.nextMaintenanceMs())
        until = std::min(until, *due);
    const int timeout = (int)std::clamp(until - nowMs(), 0.0, (double)idleWaitMs);

    DnsSdApi::ExtraFd extras[2];
    size_t count = 0;
    if (isValidSocket(wake.fd()))
        extras[count++] = {wake.fd(), false};
    if (connection.isOpen())
        extras[count++] = {connection.fd(), false};
    dnsSd.wait(timeout, extras, count);
    if (count > 0 && extras[0].fd == wake.fd() && extras[0].ready)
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
