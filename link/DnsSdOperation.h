#pragma once

#include "link/DnsSdApi.h"

namespace tessarin::ombrant
{

// What every backend's operation holds beyond its library objects. Not copyable: its address is
// the context the library's replies come back with.
struct DnsSdOperation
{
    enum class Kind
    {
        browse,
        resolve,
        lookup,
    };

    explicit DnsSdOperation(Kind operationKind) : kind(operationKind) {}

    // The last reply of an operation that has ended for good: `failed` for a browse, a resolve
    // that is not ok, `finished` for a lookup.
    void fail() const;

    const Kind kind;
    DnsSdApi::Operation id = 0;
    bool ended = false; // replies that still arrive are dropped
    DnsSdApi::BrowseHandler onBrowse;
    DnsSdApi::ResolveHandler onResolve;
    DnsSdApi::AddressHandler onAddress;

    DnsSdOperation(const DnsSdOperation&) = delete;
    DnsSdOperation& operator=(const DnsSdOperation&) = delete;
};
} // namespace tessarin::ombrant
