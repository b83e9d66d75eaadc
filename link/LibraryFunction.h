#pragma once

#if defined(_WIN32)
#include "link/SocketPlatform.h" // winsock2.h ahead of windows.h

#include <type_traits>

namespace tessarin::ombrant
{
// Fills `slot` with the function `name` of a DLL loaded at run time, or with null where that
// DLL lacks it: optional system features are looked up rather than linked, so the plug-in
// still loads where they are missing.
template <typename Function> void loadFunction(HMODULE dll, Function& slot, const char* name)
{
    static_assert(std::is_pointer_v<Function>);
    slot = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}
} // namespace tessarin::ombrant
#endif
