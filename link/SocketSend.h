#pragma once

#include "link/SocketPlatform.h"

#include <cstddef>

namespace tessarin::ombrant
{

// One non-blocking send of a whole buffer on a connected TCP socket. True only when every byte
// was taken. A connection the peer has closed gives false and never raises SIGPIPE, which would
// otherwise end the whole host process.
bool sendWithoutSignal(SocketHandle socketHandle, const void* data, std::size_t size);

// Marks a socket so that no send on it raises SIGPIPE, where the platform needs a socket option
// for that rather than a send flag.
void suppressSigPipe(SocketHandle socketHandle);

} // namespace tessarin::ombrant
