#pragma once

#include <dns_sd.h>

#include <cstdint>

// The DNS-SD calls the client makes, behind one seam so tests can script the replies.
// The system implementation forwards each call unchanged to dns_sd.h.
class DnsSdApi
{
public:
    virtual ~DnsSdApi() = default;

    virtual DNSServiceErrorType browse(DNSServiceRef* ref, const char* regType,
                                       DNSServiceBrowseReply callback, void* context) = 0;
    virtual DNSServiceErrorType resolve(DNSServiceRef* ref, const char* name, const char* regType,
                                        const char* domain, DNSServiceResolveReply callback,
                                        void* context) = 0;
    // Address lookup of a resolved target, answered over DNS-SD so that it can be abandoned.
    virtual DNSServiceErrorType queryRecord(DNSServiceRef* ref, const char* fullName,
                                            std::uint16_t rrType,
                                            DNSServiceQueryRecordReply callback, void* context) = 0;
    virtual int sockFd(DNSServiceRef ref) = 0;
    virtual DNSServiceErrorType processResult(DNSServiceRef ref) = 0;
    virtual void deallocate(DNSServiceRef ref) = 0;

    // The process-wide system implementation.
    static DnsSdApi& system();
};
