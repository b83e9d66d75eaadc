#pragma once

#include <juce_graphics/juce_graphics.h>

#include <utility>

// The product mark: a crescent (the shadow in the name) speaking out as two sound waves, with
// a green live dot, on a blue tile. Drawn in code so that resources/logo.png can be remade
// exactly; the editor shows it at 56 x 56 inside a rounded square.
namespace tessarin::ombrant::logo
{
constexpr int size = 256;

inline juce::Image draw()
{
    juce::Image image(juce::Image::RGB, size, size, true);
    juce::Graphics g(image);
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);

    const juce::Colour top(0xff4a8dff), bottom(0xff142a66);
    const juce::ColourGradient tile(top, 0.0f, 0.0f, bottom, (float)size, (float)size, false);
    g.setGradientFill(tile);
    g.fillAll();

    // A soft light from the top left gives the tile some depth.
    const juce::ColourGradient light(juce::Colours::white.withAlpha(0.22f), 40.0f, 24.0f,
                                     juce::Colours::white.withAlpha(0.0f), 150.0f, 170.0f, true);
    g.setGradientFill(light);
    g.fillAll();

    const juce::Point<float> centre(96.0f, 132.0f);
    const float moon = 66.0f;

    // The disc casts a shadow, then the bite out of it is filled with the tile itself so the
    // crescent needs no path subtraction.
    juce::Path disc;
    disc.addEllipse(centre.x - moon, centre.y - moon, moon * 2.0f, moon * 2.0f);
    juce::DropShadow(juce::Colours::black.withAlpha(0.35f), 18, {4, 8}).drawForPath(g, disc);
    g.setColour(juce::Colours::white);
    g.fillPath(disc);

    const float bite = 54.0f;
    const juce::Point<float> biteCentre(centre.x + 30.0f, centre.y - 12.0f);
    for (const auto& layer : {tile, light})
    {
        g.setGradientFill(layer);
        g.fillEllipse(biteCentre.x - bite, biteCentre.y - bite, bite * 2.0f, bite * 2.0f);
    }

    // Two waves leaving the crescent's opening.
    struct Wave
    {
        float radius, halfAngle, alpha;
    };
    for (const auto& w : {Wave{74.0f, 0.62f, 0.95f}, Wave{102.0f, 0.6f, 0.6f}})
    {
        juce::Path wave;
        wave.addCentredArc(biteCentre.x, biteCentre.y, w.radius, w.radius, 0.0f,
                           juce::MathConstants<float>::halfPi - w.halfAngle,
                           juce::MathConstants<float>::halfPi + w.halfAngle, true);
        g.setColour(juce::Colours::white.withAlpha(w.alpha));
        g.strokePath(wave, juce::PathStrokeType(15.0f, juce::PathStrokeType::curved,
                                                juce::PathStrokeType::rounded));
    }

    // The live dot sits in the crescent's mouth, like the editor's status light.
    const juce::Colour green(0xff22c55e);
    const juce::Point<float> dotCentre(biteCentre.x + 4.0f, biteCentre.y + 4.0f);
    for (const auto& [radius, alpha] : {std::pair{24.0f, 0.35f}, std::pair{17.0f, 1.0f}})
    {
        g.setColour(green.withAlpha(alpha));
        g.fillEllipse(dotCentre.x - radius, dotCentre.y - radius, radius * 2.0f, radius * 2.0f);
    }

    return image;
}
} // namespace tessarin::ombrant::logo
