#pragma once

#include <juce_graphics/juce_graphics.h>

namespace tessarin::ombrant
{

// The window's colours, shared by the editor's painting and its look and feel.
namespace OmbrantPalette
{
inline const juce::Colour kPanel{0xff161c26};    // editor and popup-menu background
inline const juce::Colour kInk{0xffe8eef8};      // normal text
inline const juce::Colour kMuted{0xff7a8aa0};    // secondary text, idle status light
inline const juce::Colour kBlue{0xff3b82f6};     // accent: buttons, arrows, ticks, highlight
inline const juce::Colour kBlueDeep{0xff2563eb}; // pressed button
inline const juce::Colour kBlueSoft{0xff1e3a5f}; // editor border, idle status halo
inline const juce::Colour kStroke{0xff2a3548};   // outlines
inline const juce::Colour kField{0xff0f141c};    // combo-box field
inline const juce::Colour kGood{0xff22c55e};     // Transmit on, active status light
inline const juce::Colour kTrackOff{0xff2a3344}; // switch track when off
} // namespace OmbrantPalette
} // namespace tessarin::ombrant
