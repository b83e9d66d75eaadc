#pragma once

#include "link/DnsSdApi.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A scripted DNS-SD backend. Replies are queued by the test thread and delivered from
// processResult on the client's worker, as the real library does; each reference has a pipe
// whose read end is its descriptor, so the worker's select() sees them like real replies.
class FakeDnsSd final : public DnsSdApi
{
public:
    struct ResolveAnswer
    {
        std::string hostTarget = "127.0.0.1";
        std::uint16_t port = 0;
        DNSServiceErrorType error = kDNSServiceErr_NoError;
        bool nullTarget = false;
    };

    FakeDnsSd();
    ~FakeDnsSd() override;

    // Makes browse() fail, as when no DNS-SD daemon is reachable.
    void failBrowse(DNSServiceErrorType error);

    // A browse reply; delivered at once when the browse runs, else when it starts.
    void browseEvent(const std::string& name, bool add, const char* domain = "local.",
                     DNSServiceErrorType error = kDNSServiceErr_NoError);
    void announce(const std::string& name, const char* domain = "local.")
    {
        browseEvent(name, true, domain);
    }
    void withdraw(const std::string& name) { browseEvent(name, false); }

    // How resolve() answers for a name. A name without an answer never gets a reply.
    void answerResolve(const std::string& name, ResolveAnswer answer);
    // The A record a query for a target name returns; without one the query never answers.
    void answerAddress(const std::string& target, const std::string& ipv4);

    bool browseStarted() const;
    struct ResolveCall
    {
        std::string name;
        std::string domain;
    };
    std::vector<ResolveCall> resolveCalls() const;
    // References created and not yet deallocated, the browse included.
    int liveReferences() const;

    DNSServiceErrorType browse(DNSServiceRef* ref, const char* regType,
                               DNSServiceBrowseReply callback, void* context) override;
    DNSServiceErrorType resolve(DNSServiceRef* ref, const char* name, const char* regType,
                                const char* domain, DNSServiceResolveReply callback,
                                void* context) override;
    DNSServiceErrorType queryRecord(DNSServiceRef* ref, const char* fullName, std::uint16_t rrType,
                                    DNSServiceQueryRecordReply callback, void* context) override;
    int sockFd(DNSServiceRef ref) override;
    DNSServiceErrorType processResult(DNSServiceRef ref) override;
    void deallocate(DNSServiceRef ref) override;

private:
    struct Reference;
    Reference* create();
    void deliver(Reference& ref, std::function<void()> reply); // with mutex held
    static Reference& of(DNSServiceRef ref);

    mutable std::mutex mutex;
    struct BrowseEvent
    {
        std::string name;
        bool add = true;
        std::optional<std::string> domain;
        DNSServiceErrorType error = kDNSServiceErr_NoError;
    };
    void flushBrowseEvents(); // with mutex held

    std::optional<DNSServiceErrorType> browseFailure;
    Reference* browseRef = nullptr;
    DNSServiceBrowseReply browseCallback = nullptr;
    void* browseContext = nullptr;
    std::vector<BrowseEvent> browseEvents; // waiting for the browse to start
    std::map<std::string, ResolveAnswer> resolveAnswers;
    std::map<std::string, std::string> addressAnswers;
    std::vector<ResolveCall> resolves;
    std::vector<std::unique_ptr<Reference>> references;
};
