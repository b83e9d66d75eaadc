// The window rendered offscreen: card, status light, logo and the themed controls in place.
#include "EditorRig.h"
#include "PixelCheck.h"

#include "tools/make-logo/LogoArt.h"

#include <OmbrantBinaryData.h>

#include <gtest/gtest.h>

using namespace tessarin::ombrant;

using namespace OmbrantPalette;
using pixels::pixelIs;
using pixels::pixelNear;

namespace
{
// The card at a few spots with nothing else on them, worked out by hand from its three layers on
// the 480 x 292 window: a gradient down the card from kPanel.brighter(0.07) = 0x252a34 at the top
// to kPanel.darker(0.14) = 0x131821 at the bottom; kBlue at alpha 0x1c from the top-left corner,
// fading out towards (0.9, 0.6) of the way across and down; black rising to 0x38 over the
// bottom 28 %. The renderer's blending rounds down at each layer, so the pixels come out up to
// two levels darker than the exact values written here.
constexpr int cardSlack = 3;

struct Spot
{
    int x, y;
    juce::uint32 argb;
};

const Spot cardSpots[] = {
    {14, 60, 0xff243044},   // left margin near the top: the glow at its strongest
    {14, 150, 0xff1f2a3d},  // left margin halfway down: the glow fading
    {460, 150, 0xff1c212a}, // right margin halfway down: past the glow's end
    {240, 152, 0xff1d2533}, // the gap below the host row
    {14, 240, 0xff172132},  // left margin, into the bottom shade
    {240, 266, 0xff121923}, // the empty band below the last row
    {240, 282, 0xff111621}, // near the bottom edge
    {470, 280, 0xff10141b}, // shade and no glow: the darkest corner
};

// Row 52 of the card behind the status light (the card changes by under a level across it).
const juce::Colour cardBehindLight(0xff222833);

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

    for (const auto& spot : cardSpots)
        EXPECT_TRUE(pixelNear(image, spot.x, spot.y, juce::Colour(spot.argb), cardSlack));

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

// The light is centred on (417, 53) and checked along pixel row 52, which spans 0 to 1 px above
// the centre line. Radii, alpha and colours are worked out by hand for each level:
//   idle: dot and halo both 7 px in radius, kMuted at 0x8c over kBlueSoft at 0x59;
//   active: glow = sqrt(min(2.8 * level, 1)), dot radius 7 + 2.5 glow in kGood, halo radius
//   9.5 + 10 glow in kGood at alpha 255 * (0.18 + 0.42 glow), rounded.
// The cases run in order of rising level, as the meter takes a higher peak at once.
TEST(EditorPaint, StatusLightFollowsTransmitConnectionAndLevel)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    rig.processor->prepareToPlay(48000.0, 512);

    // Each blended layer can come out a level darker than the exact value: up to four of them
    // lie under the light's pixels.
    const int slack = 4;
    const juce::uint32 idle = 0xff526176; // kMuted at 0x8c over kBlueSoft at 0x59 over the card

    struct Case
    {
        const char* what;
        bool transmit, connected;
        float amplitude; // of a block played first; 0 plays none
        juce::uint32 dot;
        float dotRadius;
        juce::uint32 ring; // kGood at the halo's alpha over the card; 0 when no halo shows
        float haloRadius;
        int ringPixel, outsidePixel; // offsets from the centre, wholly in the ring and beyond it
    };
    const Case cases[] = {
        {"transmit off: idle", false, true, 0.0f, idle, 7.0f, 0, 0, -1, 8},
        {"active, silent: glow 0, halo alpha 0x2e", true, true, 0.0f, 0xff22c55e, 7.0f, 0xff22443b,
         9.5f, 8, 10},
        {"level 0.25 / 2.8: glow 0.5, halo alpha 0x63", true, true, 0.25f / 2.8f, 0xff22c55e, 8.25f,
         0xff226544, 14.5f, 11, 15},
        {"level 0.81 / 2.8: glow 0.9, halo alpha 0x8e", true, true, 0.81f / 2.8f, 0xff22c55e, 9.25f,
         0xff227f4b, 18.5f, 13, 19},
        {"level 0.9 saturates: glow 1, halo alpha 0x99", true, true, 0.9f, 0xff22c55e, 9.5f,
         0xff22864d, 19.5f, 13, 20},
        {"transmit off again at a high level", false, true, 0.0f, idle, 7.0f, 0, 0, -1, 8},
        {"transmit on but not connected", true, false, 0.0f, idle, 7.0f, 0, 0, -1, 8},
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
        const auto at = [&](int offset) { return image.getPixelAt(417 + offset, 52); };
        EXPECT_TRUE(pixelNear(image, 417, 52, juce::Colour(c.dot), slack));
        EXPECT_TRUE(pixelNear(image, 417 + c.outsidePixel, 52, cardBehindLight, slack));
        if (c.ring != 0)
        {
            EXPECT_TRUE(pixelNear(image, 417 + c.ringPixel, 52, juce::Colour(c.ring), slack));
        }

        // Where an edge falls, to a few hundredths of a pixel: the whole pixels inside it plus
        // the covered share of the two around it. The rasteriser's antialiasing reads a little
        // short of the true circle.
        const auto edge = [&](float radius, juce::Colour inside, juce::Colour outside)
        {
            const int k = (int)radius;
            return (float)(k - 1) + pixels::fractionBetween(at(k - 1), outside, inside) +
                   pixels::fractionBetween(at(k), outside, inside);
        };
        const auto beyondDot = c.ring != 0 ? at(c.ringPixel) : at(c.outsidePixel);
        EXPECT_NEAR(edge(c.dotRadius, at(0), beyondDot), c.dotRadius, 0.15f) << "dot";
        if (c.ring != 0)
        {
            EXPECT_NEAR(edge(c.haloRadius, at(c.ringPixel), at(c.outsidePixel)), c.haloRadius,
                        0.15f)
                << "halo";
        }
    }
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
    EXPECT_TRUE(pixelNear(image, 26, 24, juce::Colour(0xff263246), cardSlack));
    EXPECT_TRUE(pixelNear(image, 81, 79, juce::Colour(0xff222d40), cardSlack));
    EXPECT_TRUE(pixelNear(image, 86, 52, juce::Colour(0xff242f42), cardSlack));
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
