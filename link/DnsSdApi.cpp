#include "link/DnsSdApi.h"

namespace
{
// Every call goes on all interfaces (index 0) with no flags.
class SystemDnsSd final : public DnsSdApi
{
public:
    DNSServiceErrorType browse(DNSServiceRef* ref, const char* regType,
                               DNSServiceBrowseReply callback, void* context) override
    {
        return DNSServiceBrowse(ref, 0, 0, regType, nullptr, callback, context);
    }

    DNSServiceErrorType resolve(DNSServiceRef* ref, const char* name, const char* regType,
                                const char* domain, DNSServiceResolveReply callback,
                                void* context) override
    {
        return DNSServiceResolve(ref, 0, 0, name, regType, domain, callback, context);
    }

    DNSServiceErrorType queryRecord(DNSServiceRef* ref, const char* fullName, std::uint16_t rrType,
                                    DNSServiceQueryRecordReply callback, void* context) override
    {
        return DNSServiceQueryRecord(ref, 0, 0, fullName, rrType, kDNSServiceClass_IN, callback,
                                     context);
    }

    int sockFd(DNSServiceRef ref) override { return DNSServiceRefSockFD(ref); }
    DNSServiceErrorType processResult(DNSServiceRef ref) override
    {
        return DNSServiceProcessResult(ref);
    }
    void deallocate(DNSServiceRef ref) override { DNSServiceRefDeallocate(ref); }
};
} // namespace

DnsSdApi& DnsSdApi::system()
{
    static SystemDnsSd instance;
    return instance;
}
