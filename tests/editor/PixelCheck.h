#pragma once

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>

namespace tessarin::ombrant
{

// Helpers for comparing rendered pixels with the colours the theme defines.
namespace pixels
{
inline std::string hex(juce::Colour c)
{
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << c.getARGB();
    return s.str();
}

inline juce::Image render(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    draw(g);
    return image;
}

// Within `tolerance` on each of alpha, red, green and blue.
inline ::testing::AssertionResult near(juce::Colour actual, juce::Colour expected, int tolerance)
{
    const int d[] = {actual.getAlpha() - expected.getAlpha(), actual.getRed() - expected.getRed(),
                     actual.getGreen() - expected.getGreen(),
                     actual.getBlue() - expected.getBlue()};
    for (const int v : d)
        if (std::abs(v) > tolerance)
            return ::testing::AssertionFailure()
                   << hex(actual) << " is not within " << tolerance << " of " << hex(expected);
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult pixelNear(const juce::Image& image, int x, int y,
                                            juce::Colour expected, int tolerance)
{
    auto result = near(image.getPixelAt(x, y), expected, tolerance);
    if (!result)
        result << " at (" << x << ", " << y << ")";
    return result;
}

inline ::testing::AssertionResult pixelIs(const juce::Image& image, int x, int y,
                                          juce::Colour expected)
{
    return pixelNear(image, x, y, expected, 0);
}

// The colour a two-stop linear gradient running down from y0 to y1 gives the pixel row y.
inline juce::Colour verticalGradientAt(juce::Colour top, juce::Colour bottom, float y0, float y1,
                                       int y)
{
    const float t = juce::jlimit(0.0f, 1.0f, ((float)y + 0.5f - y0) / (y1 - y0));
    return top.interpolatedWith(bottom, t);
}

// How far `c` lies from `outer` towards `inner`, 0 to 1, on the channel where the two differ
// most: the share of an antialiased pixel that a shape in `inner` covers over `outer`.
inline float fractionBetween(juce::Colour c, juce::Colour outer, juce::Colour inner)
{
    const int channels[3][3] = {{c.getRed(), outer.getRed(), inner.getRed()},
                                {c.getGreen(), outer.getGreen(), inner.getGreen()},
                                {c.getBlue(), outer.getBlue(), inner.getBlue()}};
    int best = 0;
    for (int i = 1; i < 3; ++i)
        if (std::abs(channels[i][2] - channels[i][1]) >
            std::abs(channels[best][2] - channels[best][1]))
            best = i;
    const auto& [value, from, to] = channels[best];
    if (to == from)
        return 0.0f;
    return juce::jlimit(0.0f, 1.0f, (float)(value - from) / (float)(to - from));
}

// Pixels in the rectangle for which the predicate holds.
inline int count(const juce::Image& image, juce::Rectangle<int> area,
                 const std::function<bool(juce::Colour)>& predicate)
{
    int n = 0;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (predicate(image.getPixelAt(x, y)))
                ++n;
    return n;
}

// An opaque-ish pixel close to the colour's hue: for shapes whose edges are antialiased.
inline std::function<bool(juce::Colour)> like(juce::Colour target, int tolerance = 24)
{
    return [target, tolerance](juce::Colour c)
    {
        return c.getAlpha() > 0xc0 && std::abs(c.getRed() - target.getRed()) <= tolerance &&
               std::abs(c.getGreen() - target.getGreen()) <= tolerance &&
               std::abs(c.getBlue() - target.getBlue()) <= tolerance;
    };
}
} // namespace pixels
} // namespace tessarin::ombrant
