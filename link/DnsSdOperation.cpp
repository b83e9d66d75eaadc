/*
 * Sends an ended operation's last reply through the handler that matches its kind: a failed browse
 * event, a resolve that is not ok, or an empty finished lookup.
 */
#include "link/DnsSdOperation.h"

namespace tessarin::ombrant
{

void DnsSdOperation::fail() const
{
    switch (kind)
    {
    case Kind::browse:
    {
        DnsSdApi::BrowseEvent event;
        event.kind = DnsSdApi::BrowseEvent::Kind::failed;
        onBrowse(event);
        break;
    }
    case Kind::resolve:
        onResolve(DnsSdApi::ResolveAnswer{});
        break;
    case Kind::lookup:
        onAddress({{}, true});
        break;
    }
}
} // namespace tessarin::ombrant
