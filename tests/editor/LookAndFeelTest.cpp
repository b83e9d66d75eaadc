// The theme's drawing routines, rendered offscreen and checked pixel by pixel.
#include "editor/OmbrantLookAndFeel.h"
#include "PixelCheck.h"

#include <gtest/gtest.h>

using namespace tessarin::ombrant;

using namespace OmbrantPalette;
using pixels::count;
using pixels::like;
using pixels::pixelIs;
using pixels::pixelNear;

namespace
{
// Passed to drawing routines that must ignore the colour they are given, and put into channel maps
// as a swatch colour, so any red in a render can be traced to one of those two sources.
const juce::Colour red(0xffff0000);

// Pairs a colour id, as `findColour` takes it, with the exact ARGB the theme must hold for it.
struct ColourSetting
{
    int id;
    juce::uint32 argb;
};

// Only strongly red, mostly opaque pixels pass, so faint antialiased fringes and blended
// neighbours stay out of the swatch bounds below.
bool reddish(juce::Colour c)
{
    return c.getAlpha() > 0x40 && c.getRed() > 0xc0 && c.getGreen() < 0x40 && c.getBlue() < 0x40;
}

// The smallest rectangle holding every reddish pixel: where a red swatch's solid part lies.
juce::Rectangle<int> reddishBounds(const juce::Image& image)
{
    // Starts empty; the first reddish pixel seeds a 1×1 rectangle and each later one widens it by
    // union. With no reddish pixel it stays empty, which the tests compare against a default
    // rectangle.
    juce::Rectangle<int> bounds;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (reddish(image.getPixelAt(x, y)))
                bounds = bounds.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1)
                                          : bounds.getUnion({x, y, 1, 1});
    return bounds;
}
} // namespace

// Every entry is an exact ARGB match, so a change to the theme's colour table must be made here as
// well. The channel map must start empty, so no item shows a swatch until a caller fills it.
TEST(LookAndFeel, ConstructorSetsTheColourTable)
{
    OmbrantLookAndFeel laf;
    const ColourSetting table[] = {
        {juce::ComboBox::backgroundColourId, 0xff0f141c},
        {juce::ComboBox::outlineColourId, 0xff2a3548},
        {juce::ComboBox::arrowColourId, 0xff3b82f6},
        {juce::ComboBox::textColourId, 0xffe8eef8},
        {juce::ComboBox::buttonColourId, 0xff0f141c},
        {juce::PopupMenu::backgroundColourId, 0xff161c26},
        {juce::PopupMenu::textColourId, 0xffe8eef8},
        {juce::PopupMenu::highlightedBackgroundColourId, 0x473b82f6},
        {juce::PopupMenu::highlightedTextColourId, 0xffffffff},
        {juce::TextButton::buttonColourId, 0xff3b82f6},
        {juce::TextButton::buttonOnColourId, 0xff2563eb},
        {juce::TextButton::textColourOffId, 0xffffffff},
        {juce::TextButton::textColourOnId, 0xffffffff},
        {juce::ToggleButton::textColourId, 0xffe8eef8},
        {juce::Label::textColourId, 0xffe8eef8},
    };
    for (const auto& setting : table)
        EXPECT_EQ(laf.findColour(setting.id).getARGB(), setting.argb)
            << "colour id 0x" << std::hex << setting.id;
    EXPECT_TRUE(laf.channelColours.empty());
}

// The button font must not depend on the passed height: 0, 20, 34 and 200 all expect 15. The label
// is given an unusual 23 px bold font so that returning the label's own font can be told apart
// from a theme default.
TEST(LookAndFeel, FontsHaveTheThemeHeights)
{
    OmbrantLookAndFeel laf;
    juce::TextButton button("b");
    juce::ComboBox box;
    juce::Label label;
    label.setFont(juce::Font(23.0f, juce::Font::bold));

    for (const int height : {0, 20, 34, 200})
        EXPECT_FLOAT_EQ(laf.getTextButtonFont(button, height).getHeight(), 15.0f) << height;
    EXPECT_FLOAT_EQ(laf.getComboBoxFont(box).getHeight(), 15.5f);
    EXPECT_EQ(laf.getLabelFont(label), label.getFont());
}

// Gradient ends of the button body, from the theme's table of states.
TEST(LookAndFeel, ButtonBodyFollowsNameToggleAndMouseState)
{
    // `name` is the component name the theme checks; `top` and `bottom` are the expected gradient
    // ends for that combination of toggle, hover and press.
    struct Case
    {
        const char* name;
        bool toggled, hovered, pressed;
        juce::uint32 top, bottom;
    };
    const Case cases[] = {
        {"Refresh", false, false, false, 0xff5391f7, 0xff3270d4},
        {"Refresh", false, true, false, 0xff5f99f7, 0xff3e77d4},
        {"Refresh", false, false, true, 0xff2966eb, 0xff225ddd},
        {"Refresh", false, true, true, 0xff2966eb, 0xff225ddd},  // pressed wins over hovered
        {"Refresh", true, false, false, 0xff5391f7, 0xff3270d4}, // only Transmit turns green
        {"transmitButton", false, false, false, 0xff5391f7, 0xff3270d4},
        {"transmitButton", false, true, false, 0xff5f99f7, 0xff3e77d4},
        {"transmitButton", false, false, true, 0xff2966eb, 0xff225ddd},
        {"transmitButton", true, false, false, 0xff3dcc71, 0xff1da951},
        {"transmitButton", true, true, false, 0xff4bcf7b, 0xff2bad5a},
        {"transmitButton", true, false, true, 0xff20a752, 0xff1a9c4a},
    };

    OmbrantLookAndFeel laf;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.name << " toggled " << c.toggled << " hovered "
                                        << c.hovered << " pressed " << c.pressed);
        // The button text stays "x" while the component name changes, so any difference between
        // cases comes from the name alone.
        juce::TextButton button("x");
        button.setName(c.name);
        button.setToggleState(c.toggled, juce::dontSendNotification);
        // The body is 34 px tall, and the 40 px image leaves six rows below it for the shadow.
        button.setSize(106, 34);
        // Room below the body for the shadow; the passed colour (red) must not matter.
        const auto image =
            pixels::render(106, 40,
                           [&](juce::Graphics& g)
                           { laf.drawButtonBackground(g, button, red, c.hovered, c.pressed); });

        // Sampled at x = 4, clear of the rim, the outline and the text.
        for (const int y : {4, 10, 17, 24, 29})
            EXPECT_TRUE(pixelNear(image, 4, y,
                                  pixels::verticalGradientAt(
                                      juce::Colour(c.top), juce::Colour(c.bottom), 0.5f, 33.5f, y),
                                  2));

        // A pressed button sits lower: its fainter shadow ends a pixel higher.
        const auto belowBody = image.getPixelAt(53, 34);
        // Row 34 is the first row below a 34 px body: an unpressed button's shadow still reaches
        // it at alpha 0x47, while a pressed one's does not.
        EXPECT_EQ(belowBody.getAlpha(), c.pressed ? 0 : 0x47);
        // No reddish pixel at all shows that the colour argument had no effect on the body.
        EXPECT_EQ(count(image, image.getBounds(), reddish), 0);
    }
}

// A 0×0 button must leave every pixel transparent, whether drawn up or down.
TEST(LookAndFeel, ButtonOfZeroSizeDrawsNothing)
{
    OmbrantLookAndFeel laf;
    juce::TextButton button("x");
    button.setSize(0, 0);
    for (const bool down : {false, true})
    {
        const auto image = pixels::render(
            20, 20,
            [&](juce::Graphics& g) { laf.drawButtonBackground(g, button, red, false, down); });
        EXPECT_EQ(count(image, image.getBounds(), [](auto c) { return c.getAlpha() > 0; }), 0)
            << "down " << down;
    }
}

TEST(LookAndFeel, ToggleButtonIsASwitch)
{
    OmbrantLookAndFeel laf;
    juce::ToggleButton toggle("Live");
    // Attached so that colour lookups made through the toggle reach this theme. It is detached at
    // the end, before the theme goes out of scope.
    toggle.setLookAndFeel(&laf);
    toggle.setSize(120, 30); // the track runs from y = 3 to 27

    for (const bool on : {false, true})
    {
        SCOPED_TRACE(on ? "on" : "off");
        toggle.setToggleState(on, juce::dontSendNotification);
        const auto image = pixels::render(
            120, 30, [&](juce::Graphics& g) { laf.drawToggleButton(g, toggle, true, true); });
        // The thumb sits left when off and right when on. `trackOnly` samples the half the thumb
        // has left, which must show the bare track colour.
        const int thumbCentre = on ? 30 : 12;
        const int trackOnly = on ? 10 : 32;
        EXPECT_TRUE(pixelIs(image, thumbCentre, 15, juce::Colours::white));
        EXPECT_TRUE(pixelIs(image, trackOnly, 15, on ? kBlue : kTrackOff));
        // Columns 42 to 51 form an empty gap between the switch and its label; the label's ink
        // must appear from column 52 on.
        EXPECT_EQ(count(image, {42, 0, 10, 30}, [](auto c) { return c.getAlpha() > 0; }), 0);
        EXPECT_GT(count(image, {52, 0, 68, 30}, like(kInk, 8)), 0) << "the label";
    }
    toggle.setLookAndFeel(nullptr);
}

TEST(LookAndFeel, PopupMenuBackgroundIsARoundedGradientPanel)
{
    OmbrantLookAndFeel laf;
    const auto image = pixels::render(
        200, 100, [&](juce::Graphics& g) { laf.drawPopupMenuBackground(g, 200, 100); });

    // Opposite corners must be exactly kPanel, while the interior follows the gradient across the
    // full 100 px height.
    EXPECT_TRUE(pixelIs(image, 0, 0, kPanel));
    EXPECT_TRUE(pixelIs(image, 199, 99, kPanel));
    for (const int y : {10, 50, 90})
        EXPECT_TRUE(pixelNear(image, 100, y,
                              pixels::verticalGradientAt(juce::Colour(0xff272c36),
                                                         juce::Colour(0xff131921), 0.0f, 100.0f, y),
                              2));
    // The outer outline in kStroke brighter(0.2) runs along the edge.
    EXPECT_TRUE(pixelNear(image, 100, 0, juce::Colour(0xff4d5666), 24));
}

namespace
{
// `what` only names the case in traces; items default to 200 px wide, active, unhighlighted and
// unticked.
struct MenuItem
{
    const char* what;
    juce::String text;
    int width = 200;
    bool active = true, highlighted = false, ticked = false;
};

// Draws one 30 px item with a sub-menu flag and shortcut text set, so the tests can check that the
// theme draws neither.
juce::Image drawItem(OmbrantLookAndFeel& laf, const MenuItem& item)
{
    return pixels::render(item.width, 30,
                          [&](juce::Graphics& g)
                          {
                              laf.drawPopupMenuItem(g, {0, 0, item.width, 30}, false, item.active,
                                                    item.highlighted, item.ticked, true, item.text,
                                                    "Ctrl+S", nullptr, nullptr);
                          });
}

// Columns are the outer loop, so the first hit is the leftmost column holding ink. Alpha is forced
// to opaque before comparing, so only the hue decides and antialiased text still counts; returns
// -1 when nothing matches.
int leftmostInk(const juce::Image& image)
{
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
        {
            // Text pixels keep the ink's hue at any coverage; the swatch is red.
            const auto c = image.getPixelAt(x, y);
            if (c.getAlpha() > 0x30 && like(kInk, 40)(c.withAlpha(juce::uint8(0xff))))
                return x;
        }
    return -1;
}

// The strongest alpha in `area`, or 0 when the area is empty or fully transparent.
int maxAlpha(const juce::Image& image, juce::Rectangle<int> area)
{
    int alpha = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            alpha = std::max(alpha, (int)image.getPixelAt(x, y).getAlpha());
    return alpha;
}
} // namespace

TEST(LookAndFeel, MenuItemShowsTheChannelSwatchOnlyForAKnownText)
{
    OmbrantLookAndFeel laf;
    laf.channelColours["Stage [ST]"] = red;

    // The swatch is a 10 px circle centred in a slot of up to 14 px at the text's left (x = 9),
    // so at x = 11 in a wide item; a 24 px item leaves a 6 px slot and the swatch overhangs it
    // by 2 px on each side, at x = 7. Vertically it is centred in the item's inner 28 px: y = 10.
    struct Case
    {
        MenuItem item;
        juce::Rectangle<int> swatch; // its solid pixels, empty for none
        int textFrom;                // first column of text, -1 for none
    };
    // The 24 px item still draws the swatch, but no text is expected at all, hence -1.
    const Case cases[] = {
        {{"known text", "Stage [ST]"}, {11, 10, 10, 10}, 29},
        {{"unknown text", "Foyer"}, {}, 9},
        {{"differs in case only", "stage [st]"}, {}, 9},
        {{"narrower than 32: slot shrinks, swatch stays 10 px", "Stage [ST]", 24},
         {7, 10, 10, 10},
         -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.item.what);
        const auto image = drawItem(laf, c.item);
        // Compared as strings so that a failure prints both rectangles.
        EXPECT_EQ(reddishBounds(image).toString(), c.swatch.toString());
        if (!c.swatch.isEmpty())
        {
            // Centre of a 10 px swatch at x 11 to 20 and y 10 to 19, which must be fully red.
            EXPECT_TRUE(pixelIs(image, c.swatch.getCentreX(), c.swatch.getCentreY(), red));
        }

        const int ink = leftmostInk(image);
        if (c.textFrom < 0)
        {
            EXPECT_EQ(ink, -1);
        }
        else
        {
            // Allows two columns of slack for where the first glyph's ink begins.
            EXPECT_GE(ink, c.textFrom);
            EXPECT_LE(ink, c.textFrom + 2);
        }
    }

    // The swatch follows the text, not the box that opened the menu: an empty map shows none.
    laf.channelColours.clear();
    EXPECT_EQ(count(drawItem(laf, {"cleared", "Stage [ST]"}), {0, 0, 200, 30}, reddish), 0);
}

TEST(LookAndFeel, MenuItemHighlightAndInactiveText)
{
    OmbrantLookAndFeel laf;
    struct Case
    {
        MenuItem item;
        int highlightAlpha; // at (4, 15), inside the item, left of the text
        int textAlphaMin, textAlphaMax;
    };
    const Case cases[] = {
        {{"active", "Hall", 200, true, false}, 0, 0xf0, 0xff},
        {{"active, highlighted", "Hall", 200, true, true}, 0x47, 0xf0, 0xff},
        // 40 % of the text colour's alpha, rounded: 102; no highlight at all.
        {{"inactive, highlighted", "Hall", 200, false, true}, 0, 95, 102},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.item.what);
        const auto image = drawItem(laf, c.item);
        const auto corner = image.getPixelAt(4, 15);
        EXPECT_EQ(corner.getAlpha(), c.highlightAlpha);
        if (c.highlightAlpha > 0)
        {
            EXPECT_TRUE(pixels::near(corner, kBlue.withAlpha(juce::uint8(0x47)), 3));
        }

        // Columns 9 to 68 cover the text "Hall"; the strongest alpha there measures how strongly
        // the text is drawn.
        const int text = maxAlpha(image, {9, 1, 60, 28});
        EXPECT_GE(text, c.textAlphaMin);
        EXPECT_LE(text, c.textAlphaMax);
        // No shortcut text and no sub-menu arrow at the right end.
        EXPECT_EQ(maxAlpha(image, {120, 1, 79, 28}), c.highlightAlpha);
    }
}

TEST(LookAndFeel, MenuItemTickSitsInTheRightmostSlot)
{
    OmbrantLookAndFeel laf;
    const auto blue = like(kBlue, 30);
    // The last 18 columns of a 200 px item, inside its one-pixel vertical inset.
    const juce::Rectangle<int> slot(181, 1, 18, 28);
    EXPECT_GT(count(drawItem(laf, {"ticked", "Hall", 200, true, false, true}), slot, blue), 6);
    EXPECT_EQ(count(drawItem(laf, {"not ticked", "Hall", 200, true, false, false}), slot, blue), 0);
}

// A swatch appears only when three things hold: the box is named "channelBox", an item is
// selected, and its text is a key in the channel map.
TEST(LookAndFeel, ComboBoxFieldSwatchOnlyInTheChannelBoxWithASelection)
{
    OmbrantLookAndFeel laf;
    laf.channelColours["Stage [ST]"] = red;

    struct Case
    {
        const char* what;
        const char* name;
        juce::String item;
        bool select;
        bool swatch;
    };
    const Case cases[] = {
        {"channel box, selected known text", "channelBox", "Stage [ST]", true, true},
        {"channel box, nothing selected", "channelBox", "Stage [ST]", false, false},
        {"channel box, selected unknown text", "channelBox", "Foyer", true, false},
        {"host box with a channel's text", "hostBox", "Stage [ST]", true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::ComboBox box;
        box.setLookAndFeel(&laf); // the arrow takes the box's own arrow colour
        box.setName(c.name);
        box.addItem(c.item, 1);
        box.setSelectedId(c.select ? 1 : 0, juce::dontSendNotification);
        box.setSize(424, 34);
        // A 424×34 box, not pressed, with its 28 px arrow button at x = 396. The image has two
        // spare rows beneath it.
        const auto image = pixels::render(
            424, 36,
            [&](juce::Graphics& g) { laf.drawComboBox(g, 424, 34, false, 396, 0, 28, 34, box); });

        // At x = 10, centred on the 34 px field.
        if (c.swatch)
        {
            EXPECT_TRUE(pixelIs(image, 15, 17, red));
        }
        // A 10 px swatch at x = 10, centred on the 34 px field: (34 − 10) / 2 = 12.
        EXPECT_EQ(
            reddishBounds(image).toString(),
            (c.swatch ? juce::Rectangle<int>(10, 12, 10, 10) : juce::Rectangle<int>()).toString());

        // The field's gradient, and the arrow in kBlue around its tip at (410, 21).
        EXPECT_TRUE(pixelNear(image, 200, 20,
                              pixels::verticalGradientAt(juce::Colour(0xff242930),
                                                         juce::Colour(0xff0c1017), 0.5f, 33.5f, 20),
                              2));
        // Blue must be high and at least 80 above red, which accepts the arrow's antialiased edges
        // but not the dark field.
        const auto blue = [](juce::Colour p)
        { return p.getBlue() > 0xa0 && p.getBlue() > p.getRed() + 80; };
        EXPECT_GT(count(image, {406, 16, 9, 7}, blue), 2);
    }
}

// Whatever the name, the label's right edge stops 28 px short of the box, clear of the arrow
// button: 424 − 28 = 396. Only the channel box also moves the text start from 10 to 28 for the
// swatch; an empty name behaves like the host box.
TEST(LookAndFeel, ComboBoxTextLeavesRoomForSwatchAndArrow)
{
    OmbrantLookAndFeel laf;
    struct Case
    {
        const char* name;
        int width;
        juce::Rectangle<int> bounds;
    };
    const Case cases[] = {
        {"channelBox", 424, {28, 1, 368, 32}},
        {"hostBox", 306, {10, 1, 268, 32}},
        {"", 306, {10, 1, 268, 32}},
    };
    for (const auto& c : cases)
    {
        juce::ComboBox box;
        box.setName(c.name);
        box.setSize(c.width, 34);
        juce::Label label;
        laf.positionComboBoxText(box, label);
        EXPECT_EQ(label.getBounds(), c.bounds) << c.name;
        EXPECT_EQ(label.getRight(), c.width - 28) << c.name;
        EXPECT_FLOAT_EQ(label.getFont().getHeight(), 15.5f) << c.name;
    }
}
