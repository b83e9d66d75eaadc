#pragma once

#include <cstdint>
#include <string>

namespace tessarin::ombrant
{
// The DNS-SD service type intercom hosts announce.
inline constexpr const char* serviceType = "_tsombrant._tcp";

// One-byte type of a wire frame.
enum class FrameType : std::uint8_t
{
    Hello = 1,
    Ready = 2,
    ChannelList = 3,
    SelectChannel = 4,
    SelectResult = 5,
    Audio = 16,
    Error = 31,
    Ping = 32,
    Pong = 33,
};

// One announced host service. In the host list only name and domain are filled;
// host and port come from a resolve at connect time.
struct DiscoveredHost
{
    std::string name;
    std::string host;
    std::string domain = "local.";
    std::uint16_t port = 0;
};

// One talk channel of the connected host.
struct ChannelInfo
{
    std::string id;
    std::string name;
    std::string abbreviation;
    float colorR = 0.2f;
    float colorG = 0.45f;
    float colorB = 0.95f;
};

} // namespace tessarin::ombrant
