#pragma once

#include <dlfcn.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Xlib, loaded at run time as the framework loads it, so the test binary needs no X library
// to link and can report where none is installed.
struct Xlib
{
    void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    decltype(&::XOpenDisplay) openDisplay = load<decltype(&::XOpenDisplay)>("XOpenDisplay");
    decltype(&::XCloseDisplay) closeDisplay = load<decltype(&::XCloseDisplay)>("XCloseDisplay");
    decltype(&::XInternAtom) internAtom = load<decltype(&::XInternAtom)>("XInternAtom");
    decltype(&::XGetImage) getImage = load<decltype(&::XGetImage)>("XGetImage");
    decltype(&::XSync) sync = load<decltype(&::XSync)>("XSync");

    template <typename F> F load(const char* name)
    {
        return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
    }

    bool usable() const { return openDisplay && closeDisplay && internAtom && getImage && sync; }
};
