#pragma once

#include "link/DnsSdApi.h"
#include "link/WakeSignal.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessarin::ombrant
{

// A scripted DNS-SD daemon. The test thread scripts it while a discovery thread calls into it;
// replies are queued and delivered from inside wait(), as the real backends do, and a wake pipe
// ends a wait at once when something is queued.
//
// Like a real daemon it keeps the set of announced names: a browse started later (a restart
// after a failure) is told of each of them.
class FakeDnsSd final : public DnsSdApi
{
public:
    struct ResolveAnswer
    {
        std::string hostTarget = "127.0.0.1";
        std::uint16_t port = 0;
        bool ok = true;
    };
    struct ResolveCall
    {
        std::string name;
        std::string domain;
    };

    FakeDnsSd();
    ~FakeDnsSd() override;

    // A name comes (or goes) for every running browse and every later one.
    void announce(const std::string& name, const std::string& domain = "local.");
    void withdraw(const std::string& name);
    // Delivered as given to the running browse (the next one if none runs), leaving the set of
    // announced names alone: an empty domain, a removal of a name never announced.
    void rawBrowseEvent(const BrowseEvent& event);
    // While set, browse() returns 0, as when no daemon is reachable.
    void failBrowse(bool fail);
    // The running browse is told `failed`, as on a daemon restart, and hears nothing more.
    void endBrowse();
    // While set the daemon answers nothing: replies stay queued and calls still succeed.
    void setSilent(bool silent);
    // While set every call into the seam blocks until it is cleared, as a client library's calls
    // do on a daemon that is alive but stopped.
    void wedge(bool wedged);
    // Calls blocked by wedge() right now.
    int blockedCalls() const;

    // How resolves of a name answer, now and later; a name without an answer never replies.
    void answerResolve(const std::string& name, ResolveAnswer answer);
    // The addresses a lookup of a target gives, followed by `finished`; a target without an
    // answer never replies, and an empty list finishes with no address. Numeric addresses
    // answer themselves.
    void answerAddress(const std::string& target, const std::string& address);
    void answerAddresses(const std::string& target, std::vector<std::string> addresses);

    // A backend for a service to own, whose calls all come here; this fake must outlive it.
    std::unique_ptr<DnsSdApi> lend();

    bool browseStarted() const; // a browse runs and has not been cancelled
    int browseStarts() const;   // browses started so far, failed attempts aside
    std::vector<ResolveCall> resolveCalls() const;
    // Operations started and not cancelled, the browse included.
    int liveOperations() const;

    Operation browse(const std::string& serviceType, BrowseHandler handler) override;
    Operation resolve(const std::string& name, const std::string& serviceType,
                      const std::string& domain, ResolveHandler handler) override;
    Operation lookupAddresses(const std::string& hostName, AddressHandler handler) override;
    void cancel(Operation operation) override;
    void wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount) override;

private:
    struct Op
    {
        BrowseHandler onBrowse;
        DnsSdApi::ResolveHandler onResolve;
        AddressHandler onAddress;
        std::string name;      // resolved name, looked-up target
        bool ended = false;    // a browse after `failed`
        bool answered = false; // a resolve or lookup that has replied
    };
    struct Reply
    {
        enum class Kind
        {
            browse,
            resolve,
            address,
        };
        Operation operation = 0;
        Kind kind = Kind::browse;
        BrowseEvent browse;
        DnsSdApi::ResolveAnswer resolve;
        AddressAnswer address;
    };

    // All with the mutex held.
    void queue(Operation operation, Reply reply);
    void queueBrowseEvent(const BrowseEvent& event);
    void answerResolveCall(Operation operation, Op& op);
    void answerLookup(Operation operation, Op& op);
    void holdWhileWedged();

    mutable std::mutex mutex;
    WakeSignal wake; // readable while replies are queued
    std::map<Operation, Op> operations;
    Operation lastOperation = 0;
    std::deque<Reply> replies;
    std::vector<std::pair<std::string, std::string>> announced; // name, domain; in order
    std::vector<BrowseEvent> rawEvents;                         // waiting for a browse
    std::map<std::string, ResolveAnswer> resolveAnswers;
    std::map<std::string, std::vector<std::string>> addressAnswers;
    std::vector<ResolveCall> resolves;
    bool browseFails = false;
    bool silent = false;
    int browses = 0;
    bool wedged = false;
    int blocked = 0;
    std::condition_variable unwedged;
};
} // namespace tessarin::ombrant
