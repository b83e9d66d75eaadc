#include "support/FakeDnsSd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

struct FakeDnsSd::Reference
{
    int pipeFds[2] = {-1, -1};
    std::deque<std::function<void()>> replies;

    Reference()
    {
        if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
    }
    ~Reference()
    {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
};

FakeDnsSd::FakeDnsSd() = default;
FakeDnsSd::~FakeDnsSd() = default;

FakeDnsSd::Reference& FakeDnsSd::of(DNSServiceRef ref)
{
    return *reinterpret_cast<Reference*>(ref);
}

FakeDnsSd::Reference* FakeDnsSd::create()
{
    references.push_back(std::make_unique<Reference>());
    return references.back().get();
}

void FakeDnsSd::deliver(Reference& ref, std::function<void()> reply)
{
    ref.replies.push_back(std::move(reply));
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(ref.pipeFds[1], &byte, 1);
}

void FakeDnsSd::failBrowse(DNSServiceErrorType error)
{
    std::lock_guard<std::mutex> lock(mutex);
    browseFailure = error;
}

void FakeDnsSd::browseEvent(const std::string& name, bool add, const char* domain,
                            DNSServiceErrorType error)
{
    std::lock_guard<std::mutex> lock(mutex);
    browseEvents.push_back(
        {name, add, domain != nullptr ? std::optional<std::string>(domain) : std::nullopt, error});
    flushBrowseEvents();
}

void FakeDnsSd::flushBrowseEvents()
{
    if (browseRef == nullptr)
        return;
    for (auto& event : browseEvents)
        deliver(*browseRef,
                [callback = browseCallback, context = browseContext, event]
                {
                    callback(nullptr, event.add ? kDNSServiceFlagsAdd : 0, 1, event.error,
                             event.name.c_str(), "_tsombrant._tcp.",
                             event.domain ? event.domain->c_str() : nullptr, context);
                });
    browseEvents.clear();
}

void FakeDnsSd::answerResolve(const std::string& name, ResolveAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex);
    resolveAnswers[name] = std::move(answer);
}

void FakeDnsSd::answerAddress(const std::string& target, const std::string& ipv4)
{
    std::lock_guard<std::mutex> lock(mutex);
    addressAnswers[target] = ipv4;
}

bool FakeDnsSd::browseStarted() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return browseRef != nullptr;
}

std::vector<FakeDnsSd::ResolveCall> FakeDnsSd::resolveCalls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return resolves;
}

int FakeDnsSd::liveReferences() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return (int)references.size();
}

DNSServiceErrorType FakeDnsSd::browse(DNSServiceRef* ref, const char*,
                                      DNSServiceBrowseReply callback, void* context)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (browseFailure)
        return *browseFailure;
    browseRef = create();
    browseCallback = callback;
    browseContext = context;
    *ref = reinterpret_cast<DNSServiceRef>(browseRef);
    flushBrowseEvents();
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType FakeDnsSd::resolve(DNSServiceRef* ref, const char* name, const char*,
                                       const char* domain, DNSServiceResolveReply callback,
                                       void* context)
{
    std::lock_guard<std::mutex> lock(mutex);
    resolves.push_back({name, domain != nullptr ? domain : "(null)"});
    auto* reference = create();
    *ref = reinterpret_cast<DNSServiceRef>(reference);
    const auto answer = resolveAnswers.find(name);
    if (answer != resolveAnswers.end())
        deliver(*reference,
                [callback, context, a = answer->second]
                {
                    callback(nullptr, 0, 1, a.error, "full.name.",
                             a.nullTarget ? nullptr : a.hostTarget.c_str(), htons(a.port), 0,
                             nullptr, context);
                });
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType FakeDnsSd::queryRecord(DNSServiceRef* ref, const char* fullName, std::uint16_t,
                                           DNSServiceQueryRecordReply callback, void* context)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto* reference = create();
    *ref = reinterpret_cast<DNSServiceRef>(reference);
    const auto answer = addressAnswers.find(fullName);
    if (answer != addressAnswers.end())
    {
        in_addr address{};
        ::inet_pton(AF_INET, answer->second.c_str(), &address);
        deliver(*reference,
                [callback, context, address, name = answer->first]
                {
                    callback(nullptr, kDNSServiceFlagsAdd, 1, kDNSServiceErr_NoError, name.c_str(),
                             kDNSServiceType_A, kDNSServiceClass_IN, 4, &address, 120, context);
                });
    }
    return kDNSServiceErr_NoError;
}

int FakeDnsSd::sockFd(DNSServiceRef ref)
{
    return of(ref).pipeFds[0];
}

DNSServiceErrorType FakeDnsSd::processResult(DNSServiceRef ref)
{
    auto& reference = of(ref);
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> lock(mutex);
        char drain[64];
        while (::read(reference.pipeFds[0], drain, sizeof(drain)) > 0)
        {
        }
        ready.swap(reference.replies);
    }
    // Outside the lock: the replies call back into the client, which may take its own locks.
    for (auto& reply : ready)
        reply();
    return kDNSServiceErr_NoError;
}

void FakeDnsSd::deallocate(DNSServiceRef ref)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto* reference = &of(ref);
    if (reference == browseRef)
        browseRef = nullptr;
    references.erase(std::remove_if(references.begin(), references.end(),
                                    [&](const auto& r) { return r.get() == reference; }),
                     references.end());
}
