// Arbitrary bytes as a restored project state: reading must never crash, and whatever it
// accepts must survive a write and a second read unchanged.
#include "plugin/StateBlock.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20))
        return 0;
    const auto state = tessarin::ombrant::StateBlock::read(data, (int)size);
    if (!state)
        return 0;
    const auto block = state->write();
    const auto again = tessarin::ombrant::StateBlock::read(block.getData(), (int)block.getSize());
    if (!again || again->host != state->host || again->channel != state->channel ||
        again->transmit != state->transmit)
        std::abort();
    if (again->write() != block)
        std::abort();
    return 0;
}
