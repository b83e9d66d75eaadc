/*
 * Themes the editor through LookAndFeel_V4 overrides. The constructor maps palette colours onto
 * JUCE colour IDs, which the draw methods read back through findColour. The draw methods paint
 * shadowed, gradient-filled rounded shapes for buttons, a switch-style toggle, popup menus and
 * combo boxes. Components get special drawing only by name: "transmitButton" turns green while
 * toggled on, and "channelBox" gets a colour swatch and a shifted label. channelColours links menu
 * item texts, and the channel box's shown text, to swatch colours; only texts present as keys get
 * a swatch.
 */
#pragma once

#include "editor/OmbrantPalette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <map>

namespace tessarin::ombrant
{

// Dark theme with a blue accent for the editor, its controls and the menus they open.
// The Transmit button and the channel box are recognised by their component names.
class OmbrantLookAndFeel : public juce::LookAndFeel_V4
{
public:
    // Channel item text -> channel colour, refilled by the editor on every channel refresh.
    std::map<juce::String, juce::Colour> channelColours;

    OmbrantLookAndFeel()
    {
        using namespace OmbrantPalette;
        setColour(juce::ComboBox::backgroundColourId, kField);
        setColour(juce::ComboBox::outlineColourId, kStroke);
        setColour(juce::ComboBox::arrowColourId, kBlue);
        setColour(juce::ComboBox::textColourId, kInk);
        setColour(juce::ComboBox::buttonColourId, kField);
        setColour(juce::PopupMenu::backgroundColourId, kPanel);
        setColour(juce::PopupMenu::textColourId, kInk);
        // An alpha of 0x47 out of 255, about 28% opacity, so the blue highlight tints the panel
        // instead of hiding it.
        setColour(juce::PopupMenu::highlightedBackgroundColourId,
                  kBlue.withAlpha(juce::uint8(0x47)));
        setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
        setColour(juce::TextButton::buttonColourId, kBlue);
        setColour(juce::TextButton::buttonOnColourId, kBlueDeep);
        setColour(juce::TextButton::textColourOffId, juce::Colours::white);
        setColour(juce::TextButton::textColourOnId, juce::Colours::white);
        setColour(juce::ToggleButton::textColourId, kInk);
        setColour(juce::Label::textColourId, kInk);
    }

    // The passed colour is ignored: every button is blue, the Transmit button green while on.
    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                              bool shouldDrawButtonAsHighlighted,
                              bool shouldDrawButtonAsDown) override
    {
        using namespace OmbrantPalette;
        // Only a toggled-on button named "transmitButton" is green; every other button uses the
        // blue palette.
        const bool green = button.getName() == "transmitButton" && button.getToggleState();

        juce::Colour base = green ? kGood : kBlue;
        // Pressed takes precedence over highlighted, so a hovered button that is held down draws
        // as pressed.
        if (shouldDrawButtonAsDown)
            base = green ? kGood.darker(0.18f) : kBlueDeep;
        else if (shouldDrawButtonAsHighlighted)
            base = base.brighter(0.08f);

        // A pressed button sits lower: a closer, fainter shadow and a flatter gradient.
        const bool down = shouldDrawButtonAsDown;
        const auto shadowAlpha = juce::uint8(down ? 0x1a : 0x47);
        const float shadowOffset = down ? 1.0f : 2.0f;
        const auto top = base.brighter(down ? 0.02f : 0.14f);
        const auto bottom = base.darker(down ? 0.06f : 0.16f);
        const auto rimAlpha = juce::uint8(down ? 0x0f : 0x2e);

        // One pixel less than the size, with shapes drawn at a 0.5 offset, so 1 px strokes land on
        // pixel centres inside the bounds; the clamp keeps zero-sized buttons from going negative.
        const float w = (float)std::max(button.getWidth() - 1, 0);
        const float h = (float)std::max(button.getHeight() - 1, 0);

        g.setColour(juce::Colours::black.withAlpha(shadowAlpha));
        // The shadow is the body's shape shifted down, painted first so the body covers all of it
        // except the bottom edge.
        g.fillRoundedRectangle(0.5f, shadowOffset, w, h, 6.0f);

        g.setGradientFill(juce::ColourGradient(top, 0.5f, 0.5f, bottom, 0.5f, h + 0.5f, false));
        g.fillRoundedRectangle(0.5f, 0.5f, w, h, 6.0f);

        // A faint white rim inset about a pixel gives a highlight edge; the dark outline after it
        // is drawn last, so it sits on top.
        g.setColour(juce::Colours::white.withAlpha(rimAlpha));
        g.drawRoundedRectangle(1.1f, 1.1f, std::max(w - 1.2f, 0.0f), std::max(h - 1.2f, 0.0f), 6.0f,
                               1.0f);

        g.setColour(juce::Colours::black.withAlpha(juce::uint8(0x47)));
        g.drawRoundedRectangle(0.5f, 0.5f, w, h, 6.0f, 1.0f);
    }

    // The button-height argument is ignored; text buttons always use a 15 pt font.
    juce::Font getTextButtonFont(juce::TextButton&, int) override { return juce::Font(15.0f); }

    // A switch: rounded track, white thumb, label to its right.
    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool, bool) override
    {
        using namespace OmbrantPalette;
        const bool on = button.getToggleState();
        // Centres the 24 px track vertically. Example: a 30 px tall button gives y = 3.
        const float y = (float)(button.getHeight() - 24) * 0.5f;

        g.setColour(on ? kBlue : kTrackOff);
        g.fillRoundedRectangle(0.0f, y, 42.0f, 24.0f, 12.0f);

        g.setColour(juce::Colours::white);
        // A 20 px thumb with a 2 px margin: x = 2 when off and x = 20 when on, ending at 40 inside
        // the 42 px track.
        g.fillEllipse(on ? 20.0f : 2.0f, y + 2.0f, 20.0f, 20.0f);

        g.setColour(button.findColour(juce::ToggleButton::textColourId));
        g.setFont(juce::Font(16.0f));
        // The label starts at x = 52, a 10 px gap past the track.
        g.drawText(
            button.getButtonText(),
            juce::Rectangle<int>(52, 0, std::max(button.getWidth() - 54, 0), button.getHeight()),
            juce::Justification::centredLeft, false);
    }

    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override
    {
        using namespace OmbrantPalette;
        const float fw = (float)width, fh = (float)height;
        // Filling the whole area first keeps the corners outside the rounded shape in panel colour
        // rather than transparent.
        g.fillAll(kPanel);

        g.setGradientFill(juce::ColourGradient(kPanel.brighter(0.08f), 0.0f, 0.0f,
                                               kPanel.darker(0.12f), 0.0f, fh, false));
        g.fillRoundedRectangle(0.5f, 0.5f, fw - 1.0f, fh - 1.0f, 8.0f);

        g.setColour(juce::Colours::white.withAlpha(juce::uint8(0x14)));
        g.drawRoundedRectangle(1.0f, 1.0f, std::max(fw - 2.0f, 0.0f), std::max(fh - 2.0f, 0.0f),
                               8.0f, 1.0f);

        g.setColour(kStroke.brighter(0.2f));
        g.drawRoundedRectangle(0.5f, 0.5f, fw - 1.0f, fh - 1.0f, 8.0f, 1.0f);
    }

    // Sub-menu arrows, shortcut texts and icons are deliberately not drawn: the editor's
    // menus are flat lists of hosts and channels.
    void drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                           bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                           const juce::String& text, const juce::String& shortcutKeyText,
                           const juce::Drawable* icon, const juce::Colour* textColour) override
    {
        if (isSeparator)
        {
            // Separators are delegated to the base class; only regular items are drawn here.
            juce::LookAndFeel_V4::drawPopupMenuItem(g, area, true, isActive, isHighlighted,
                                                    isTicked, hasSubMenu, text, shortcutKeyText,
                                                    icon, textColour);
            return;
        }

        // r is the item inset by 1 px on each side, used for the highlight and the tick.
        const juce::Rectangle<int> r(area.getX() + 1, area.getY() + 1,
                                     std::max(area.getWidth() - 2, 0),
                                     std::max(area.getHeight() - 2, 0));

        if (isActive && isHighlighted)
        {
            g.setColour(findColour(juce::PopupMenu::highlightedBackgroundColourId));
            g.fillRoundedRectangle(r.toFloat(), 4.0f);
        }

        auto colour =
            textColour != nullptr ? *textColour : findColour(juce::PopupMenu::textColourId);
        // Inactive items keep 40% of their alpha. Example: 255 becomes 102.
        if (!isActive)
            colour = colour.withAlpha(
                juce::uint8(std::min(255, juce::roundToInt((float)colour.getAlpha() * 0.4f))));

        juce::Rectangle<int> textArea(area.getX() + 9, r.getY(), std::max(area.getWidth() - 18, 0),
                                      r.getHeight());

        // The lookup needs an exact text match; items without a key get no swatch and no indent.
        const auto known = channelColours.find(text);
        if (known != channelColours.end())
        {
            // A 10 px circle centred in a slot of up to 14 px (offset 2 when the slot is full),
            // followed by a 6 px gap before the text.
            const int slot = std::min(14, textArea.getWidth());
            const juce::Rectangle<float> swatch((float)(textArea.getX() + (slot - 10) / 2),
                                                (float)(r.getY() + (r.getHeight() - 10) / 2), 10.0f,
                                                10.0f);
            g.setColour(known->second);
            g.fillEllipse(swatch);
            g.setColour(known->second.darker(0.15f).withAlpha(juce::uint8(0x80)));
            g.drawEllipse(swatch, 1.0f);

            textArea.removeFromLeft(slot);
            textArea.removeFromLeft(std::min(6, textArea.getWidth()));
        }

        g.setColour(colour);
        g.setFont(juce::Font(15.5f));
        g.drawFittedText(text, textArea, juce::Justification::centredLeft, 1);

        if (isTicked)
        {
            // The tick overlays the text's right end rather than shortening it.
            const int slot = std::min(18, r.getWidth());
            // Centres the 10 px tick in an 18 px slot at r's right edge. Example: r.getRight() =
            // 200 gives tx = 200 − 18 + 4 = 186.
            const float tx = (float)(r.getRight() - slot + (slot - 10) / 2);
            const float ty = (float)(r.getY() + (r.getHeight() - 10) / 2);
            juce::Path tick;
            tick.startNewSubPath(tx, ty + 5.0f);
            tick.lineTo(tx + 4.5f, ty + 9.0f);
            tick.lineTo(tx + 10.0f, ty + 1.0f);
            g.setColour(OmbrantPalette::kBlue);
            g.strokePath(tick, juce::PathStrokeType(1.8f, juce::PathStrokeType::curved,
                                                    juce::PathStrokeType::rounded));
        }
    }

    // The box's own background and outline colours are not used: the field is always themed.
    void drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int buttonW, int,
                      juce::ComboBox& box) override
    {
        using namespace OmbrantPalette;
        // W and H are the full size, used for the divider and arrow; w and h are one less, for the
        // shapes drawn at the 0.5 offset.
        const float W = (float)width, H = (float)height;
        const float w = (float)std::max(width - 1, 0);
        const float h = (float)std::max(height - 1, 0);

        g.setColour(juce::Colours::black.withAlpha(juce::uint8(0x4c)));
        g.fillRoundedRectangle(0.5f, 1.9f, w, h, 6.0f);

        g.setGradientFill(juce::ColourGradient(kField.brighter(0.1f), 0.5f, 0.5f,
                                               kField.darker(0.18f), 0.5f, h + 0.5f, false));
        g.fillRoundedRectangle(0.5f, 0.5f, w, h, 6.0f);

        // A dark band fading to transparent over the top 7 px, at most 8 px tall, makes the field
        // look recessed.
        g.setGradientFill(juce::ColourGradient(juce::Colours::black.withAlpha(juce::uint8(0x38)),
                                               1.5f, 1.5f, juce::Colours::transparentBlack, 1.5f,
                                               8.5f, false));
        g.fillRoundedRectangle(1.5f, 1.5f, std::max(w - 2.0f, 0.0f),
                               std::min(std::max(h - 2.0f, 0.0f), 8.0f), 5.0f);

        g.setColour(juce::Colours::white.withAlpha(juce::uint8(0x0f)));
        g.drawRoundedRectangle(1.3f, 1.3f, std::max(w - 1.6f, 0.0f), std::max(h - 1.6f, 0.0f), 6.0f,
                               1.0f);

        g.setColour(kStroke.brighter(0.15f).withAlpha(juce::uint8(0xf2)));
        g.drawRoundedRectangle(0.5f, 0.5f, w, h, 6.0f, 1.0f);

        // The swatch is drawn only once a channel is selected (id above 0) and its text is a key
        // in channelColours; it sits at x = 10, left of the label that starts at 28.
        if (box.getName() == "channelBox" && box.getSelectedId() > 0)
        {
            const auto known = channelColours.find(box.getText());
            if (known != channelColours.end())
            {
                const juce::Rectangle<float> swatch(10.0f, H * 0.5f - 5.0f, 10.0f, 10.0f);
                g.setColour(known->second);
                g.fillEllipse(swatch);
                g.setColour(known->second.brighter(0.15f).withAlpha(juce::uint8(0x8c)));
                g.drawEllipse(swatch, 1.0f);
            }
        }

        // The divider marks where the buttonW-wide arrow area begins.
        const float divider = W - (float)buttonW;
        g.setColour(juce::Colours::white.withAlpha(juce::uint8(0x0d)));
        g.drawLine(divider, 7.0f, divider, H - 7.0f, 1.0f);

        juce::Path arrow;
        // A chevron from 8 px inside each side of the arrow area at 38% of the height down to its
        // centre at 62%. Example: H = 30 gives y values of 11.4 and 18.6.
        arrow.startNewSubPath(divider + 8.0f, 0.38f * H);
        arrow.lineTo(divider + (float)(buttonW / 2), 0.62f * H);
        arrow.lineTo(W - 8.0f, 0.38f * H);
        g.setColour(box.findColour(juce::ComboBox::arrowColourId));
        g.strokePath(arrow, juce::PathStrokeType(1.6f, juce::PathStrokeType::mitered,
                                                 juce::PathStrokeType::butt));
    }

    juce::Font getComboBoxFont(juce::ComboBox&) override { return juce::Font(15.5f); }

    // The channel box leaves room on the left for its swatch; both end 28 px short of the
    // right edge, where the arrow button goes.
    void positionComboBoxText(juce::ComboBox& box, juce::Label& label) override
    {
        const bool channel = box.getName() == "channelBox";
        const int left = channel ? 28 : 10;
        const int inset = channel ? 56 : 38;
        // Example: a 200 px wide box puts the channel label at 28..172 and any other box's label
        // at 10..172.
        label.setBounds(left, 1, box.getWidth() - inset, box.getHeight() - 2);
        // The label takes the combo box font, which getLabelFont then returns when the placeholder
        // is drawn.
        label.setFont(getComboBoxFont(box));
    }

    // As the base draws it, but where the text label sits: the framework's own version ignores
    // the label's position, which would put the placeholder under the channel swatch's slot.
    void drawComboBoxTextWhenNothingSelected(juce::Graphics& g, juce::ComboBox& box,
                                             juce::Label& label) override
    {
        // The placeholder uses the text colour at half its alpha.
        g.setColour(findColour(juce::ComboBox::textColourId).withMultipliedAlpha(0.5f));
        const auto font = label.getLookAndFeel().getLabelFont(label);
        g.setFont(font);
        // The label's bounds, in the box's coordinates, minus its border: the same place the
        // selected text would occupy.
        const auto area = getLabelBorderSize(label).subtractedFrom(label.getBounds());
        // Allows as many lines as whole font heights fit in the area, and never fewer than one.
        g.drawFittedText(box.getTextWhenNothingSelected(), area, label.getJustificationType(),
                         std::max(1, (int)((float)area.getHeight() / font.getHeight())),
                         label.getMinimumHorizontalScale());
    }

    // Returns the label's own font, so the font set in positionComboBoxText is the one used when
    // the text is drawn.
    juce::Font getLabelFont(juce::Label& label) override { return label.getFont(); }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OmbrantLookAndFeel)
};
} // namespace tessarin::ombrant
