// The window rendered offscreen: card, status light, logo and the themed controls in place.
#include "EditorRig.h"
#include "PixelCheck.h"

#include "tools/make-logo/LogoArt.h"

#include <OmbrantBinaryData.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace tessarin::ombrant;

using namespace OmbrantPalette;
using pixels::pixelIs;
using pixels::pixelNear;

namespace
{
// The card's three background layers at a pixel with nothing else on it: the base gradient
// down the card, the blue glow from the top-left corner and the shade along the bottom.
juce::Colour cardAt(int x, int y)
{
    const float w = 479.0f, h = 291.0f, right = w + 0.5f, bottom = h + 0.5f;
    const float px = (float)x + 0.5f, py = (float)y + 0.5f;

    auto colour = juce::Colour(0xff252a34)
                      .interpolatedWith(juce::Colour(0xff131821), juce::jlimit(0.0f, 1.0f, py / h));

    const float dx = 0.9f * right - 0.5f, dy = 0.6f * bottom - 0.5f;
    const float t =
        juce::jlimit(0.0f, 1.0f, ((px - 0.5f) * dx + (py - 0.5f) * dy) / (dx * dx + dy * dy));
    colour = colour.overlaidWith(kBlue.withAlpha((float)0x1c / 255.0f * (1.0f - t)));

    const float shade = 0.28f * h;
    if (py > bottom - shade)
        colour = colour.overlaidWith(
            juce::Colours::black.withAlpha((float)0x38 / 255.0f * (py - (bottom - shade)) / shade));
    return colour;
}

// One block at a constant amplitude through the processor, which sets its level from it.
void play(TessarinOmbrantProcessor& processor, float amplitude)
{
    juce::AudioBuffer<float> block(2, 512);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill(block.getWritePointer(ch), amplitude, 512);
    juce::MidiBuffer midi;
    processor.processBlock(block, midi);
}
} // namespace

TEST(EditorPaint, CardCornersBackgroundAndBorder)
{
    EditorRig rig;
    rig.open();
    const auto image = rig.snapshot();

    for (const auto corner : {juce::Point<int>(0, 0), {479, 0}, {0, 291}, {479, 291}, {2, 2}})
        EXPECT_EQ(image.getPixelAt(corner.x, corner.y).getAlpha(), 0)
            << corner.x << ", " << corner.y;

    // Free spots of the card: margins, gaps between rows, the empty band at the bottom.
    for (const auto spot : {juce::Point<int>(14, 150),
                            {460, 150},
                            {14, 60},
                            {240, 152},
                            {14, 240},
                            {240, 266},
                            {240, 282},
                            {470, 280}})
        EXPECT_TRUE(pixelNear(image, spot.x, spot.y, cardAt(spot.x, spot.y), 3));

    // The 1 px border on each edge: half-covered by the card, blue-grey.
    for (const auto edge : {juce::Point<int>(240, 0), {0, 146}, {479, 146}, {240, 291}})
    {
        const auto c = image.getPixelAt(edge.x, edge.y);
        EXPECT_GT(c.getAlpha(), 0x40) << edge.x << ", " << edge.y;
        EXPECT_LT(c.getAlpha(), 0xd0) << edge.x << ", " << edge.y;
        EXPECT_GT(c.getBlue(), c.getRed() + 10) << edge.x << ", " << edge.y;
    }
}

TEST(EditorPaint, TransmitButtonBlueWhenOffGreenWhenOn)
{
    EditorRig rig;
    rig.open();
    const auto at = [](int row) { return 226 + row; };
    const auto off = rig.snapshot();
    rig.processor->setTransmitEnabled(true);
    rig.editor->timerCallback();
    const auto on = rig.snapshot();

    for (const int row : {5, 17, 28})
    {
        EXPECT_TRUE(
            pixelNear(off, 350, at(row),
                      pixels::verticalGradientAt(juce::Colour(0xff5391f7), juce::Colour(0xff3270d4),
                                                 0.5f, 33.5f, row),
                      2));
        EXPECT_TRUE(
            pixelNear(on, 350, at(row),
                      pixels::verticalGradientAt(juce::Colour(0xff3dcc71), juce::Colour(0xff1da951),
                                                 0.5f, 33.5f, row),
                      2));
        // Refresh never turns green.
        EXPECT_TRUE(
            pixelNear(on, 350, 112 + row,
                      pixels::verticalGradientAt(juce::Colour(0xff5391f7), juce::Colour(0xff3270d4),
                                                 0.5f, 33.5f, row),
                      2));
    }
}

// The light is centred on (417, 53). Probes at distances 0, 8.5 and 17.5 to the right, and
// 24.5 (outside the largest halo). The cases run in order of rising level.
TEST(EditorPaint, StatusLightFollowsTransmitConnectionAndLevel)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    rig.processor->prepareToPlay(48000.0, 512);

    const auto card = [](int x) { return cardAt(x, 52); };
    const auto idleCentre = card(417)
                                .overlaidWith(kBlueSoft.withAlpha(juce::uint8(0x59)))
                                .overlaidWith(kMuted.withAlpha(juce::uint8(0x8c)));
    const auto faintHalo = card(425).overlaidWith(kGood.withAlpha(juce::uint8(0x2e)));
    const auto fullHalo = card(434).overlaidWith(kGood.withAlpha(juce::uint8(0x99)));

    struct Case
    {
        const char* what;
        bool transmit, connected;
        float amplitude; // of a block played first; 0 plays none
        juce::Colour centre, at8, at17;
    };
    const Case cases[] = {
        {"transmit off: muted dot over blue-grey halo, 14 px", false, true, 0.0f, idleCentre,
         card(425), card(434)},
        {"active and silent: 14 px dot, 19 px halo at 0x2E", true, true, 0.0f, kGood, faintHalo,
         card(434)},
        {"saturated: 19 px dot, 39 px halo at 0x99", true, true, 0.9f, kGood, kGood, fullHalo},
        {"transmit on but not connected looks idle", true, false, 0.0f, idleCentre, card(425),
         card(434)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (!c.connected)
        {
            rig.host.closeConnection();
            ASSERT_TRUE(pumpUntil([&] { return !rig.client().isConnected(); }));
        }
        rig.processor->setTransmitEnabled(c.transmit);
        if (c.amplitude > 0.0f)
            play(*rig.processor, c.amplitude);

        const auto image = rig.snapshot();
        EXPECT_TRUE(pixelNear(image, 416, 52, c.centre, 3));
        EXPECT_TRUE(pixelNear(image, 425, 52, c.at8, 3));
        EXPECT_TRUE(pixelNear(image, 434, 52, c.at17, 3));
        EXPECT_TRUE(pixelNear(image, 441, 52, card(441), 3));
    }
}

TEST(EditorPaint, StatusLightGlowGrowsWithTheSquareRootOfTheLevel)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    rig.processor->prepareToPlay(48000.0, 512);
    rig.processor->setTransmitEnabled(true);
    play(*rig.processor, 0.1f);

    const float level = rig.processor->getInputLevel();
    ASSERT_GT(level, 0.05f);
    ASSERT_LT(level, 0.2f);
    const float glow = std::sqrt(level * 2.8f);
    const float haloRadius = 7.0f + 2.5f + 10.0f * glow;
    const float dotRadius = (14.0f + 5.0f * glow) * 0.5f;
    const auto alpha = (juce::uint8)juce::roundToInt((0.18f + 0.42f * glow) * 255.0f);

    // A probe clear of the dot's edge and well inside the halo's.
    const int x = 417 + juce::roundToInt((dotRadius + haloRadius) * 0.5f);
    ASSERT_GT((float)(x - 417) - 0.5f, dotRadius + 1.0f);
    ASSERT_LT((float)(x - 417) + 1.5f, haloRadius);
    const auto image = rig.snapshot();
    EXPECT_TRUE(pixelNear(image, x, 52, cardAt(x, 52).overlaidWith(kGood.withAlpha(alpha)), 3));
    EXPECT_TRUE(pixelIs(image, 416, 52, kGood));
}

TEST(EditorPaint, ChannelBoxShowsTheSwatchOnlyWhileAChannelIsSelected)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    ASSERT_TRUE(rig.sendChannels(
        R"({"channels":[{"id":"1","name":"Stage","colorR":1,"colorG":0,"colorB":0}]})", 1));

    // Swatch centre: channel box at (28, 180), ellipse (10, 12, 10, 10).
    const auto swatchArea = juce::Rectangle<int>(38, 192, 10, 10);
    const auto red = pixels::like(juce::Colour(0xffff0000), 10);
    EXPECT_EQ(pixels::count(rig.snapshot(), swatchArea, red), 0);

    rig.channelBox().setSelectedId(1, juce::sendNotificationSync);
    auto image = rig.snapshot();
    EXPECT_TRUE(pixelIs(image, 43, 197, juce::Colour(0xffff0000)));
    EXPECT_GT(pixels::count(image, swatchArea, red), 40);

    // The host box never shows one.
    EXPECT_EQ(pixels::count(image, rig.hostBox().getBounds(), red), 0);
}

TEST(EditorPaint, LogoFillsTheRoundedSquareAtTheTopLeft)
{
    EditorRig rig;
    rig.open();
    const auto image = rig.snapshot();
    const auto logo = logo::draw();

    // (54, 52) shows logo pixel ((54.5 - 26) / 0.21875, (52.5 - 24) / 0.21875) = (130, 130),
    // inside the logo's flat green dot.
    EXPECT_TRUE(pixelNear(image, 54, 52, logo.getPixelAt(130, 130), 6));
    EXPECT_TRUE(pixelNear(image, 30, 50, logo.getPixelAt(18, 118), 12));
    // Rounded corners of the square show the card; outside the square is card again.
    EXPECT_TRUE(pixelNear(image, 26, 24, cardAt(26, 24), 3));
    EXPECT_TRUE(pixelNear(image, 81, 79, cardAt(81, 79), 3));
    EXPECT_TRUE(pixelNear(image, 86, 52, cardAt(86, 52), 3));
}

TEST(EditorPaint, EmbeddedLogoIsTheGeneratorsPicture)
{
    const auto embedded = juce::ImageFileFormat::loadFrom(OmbrantBinaryData::logo_png,
                                                          OmbrantBinaryData::logo_pngSize);
    ASSERT_TRUE(embedded.isValid());
    ASSERT_EQ(embedded.getWidth(), 256);
    ASSERT_EQ(embedded.getHeight(), 256);
    EXPECT_FALSE(embedded.hasAlphaChannel());

    // resources/logo.png is remade with ombrant-make-logo; it must not drift from the code.
    const auto drawn = logo::draw();
    int differing = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            if (embedded.getPixelAt(x, y) != drawn.getPixelAt(x, y))
                ++differing;
    EXPECT_EQ(differing, 0);
}

TEST(EditorPaint, ZeroSizedEditorDrawsNothing)
{
    EditorRig rig;
    rig.open();
    rig.processor->setTransmitEnabled(true);
    rig.editor->setSize(0, 0);
    const auto image = pixels::render(120, 120, [&](juce::Graphics& g) { rig.editor->paint(g); });
    EXPECT_EQ(pixels::count(image, image.getBounds(), [](auto c) { return c.getAlpha() > 0; }), 0);
}
