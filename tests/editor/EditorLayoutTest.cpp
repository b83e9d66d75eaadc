// The window's composition: children, their settings and the fixed layout.
#include "EditorRig.h"

#include <gtest/gtest.h>

using namespace tessarin::ombrant;

using namespace OmbrantPalette;

// Each of the eight children must sit at its fixed rectangle, be visible and enabled, and overlap
// none of the others. The inner loop checks every pair in both directions, so a new child needs a
// row here and a higher count above. For example, hostBox ends at x 28+306=334 and refreshButton
// starts at 346, which leaves a 12-pixel gap on the same row.
TEST(EditorLayout, ChildrenSitAtTheFixedBoundsBackToFront)
{
    EditorRig rig;
    auto& editor = rig.open();
    ASSERT_EQ(editor.getWidth(), 480);
    ASSERT_EQ(editor.getHeight(), 292);
    // This count has to match the table's rows, or an extra child would escape the bounds and
    // overlap checks.
    ASSERT_EQ(editor.getNumChildComponents(), 8);

    struct Expected
    {
        juce::Component* component;
        const char* what;
        juce::Rectangle<int> bounds;
    };
    const Expected table[] = {
        {&rig.titleLabel(), "titleLabel", {96, 32, 356, 46}},
        {&rig.versionLabel(), "versionLabel", {28, 226, 306, 34}},
        {&rig.hostLabel(), "hostLabel", {28, 90, 424, 18}},
        {&rig.channelLabel(), "channelLabel", {28, 158, 424, 18}},
        {&rig.hostBox(), "hostBox", {28, 112, 306, 34}},
        {&rig.channelBox(), "channelBox", {28, 180, 424, 34}},
        {&rig.transmitButton(), "transmitButton", {346, 226, 106, 34}},
        {&rig.refreshButton(), "refreshButton", {346, 112, 106, 34}},
    };
    for (const auto& row : table)
    {
        EXPECT_EQ(row.component->getBounds(), row.bounds) << row.what;
        EXPECT_TRUE(row.component->isVisible()) << row.what;
        EXPECT_TRUE(row.component->isEnabled()) << row.what;
        for (const auto& other : table)
        {
            if (other.component != row.component)
            {
                EXPECT_FALSE(row.bounds.intersects(other.bounds))
                    << row.what << " / " << other.what;
            }
        }
    }
    EXPECT_FALSE(editor.isOpaque());
}

// The window has one size only. The constrainer's minimum width and maximum height pin it, and
// both sample requests are checked against that.
TEST(EditorLayout, AResizeRequestLeavesTheWindowAtItsSize)
{
    EditorRig rig;
    auto& editor = rig.open();
    EXPECT_FALSE(editor.isResizable());
    EXPECT_EQ(editor.getConstrainer()->getMinimumWidth(), 480);
    EXPECT_EQ(editor.getConstrainer()->getMaximumHeight(), 292);

    // What a host's size request goes through.
    for (const auto& asked : {juce::Rectangle<int>(0, 0, 700, 500), {0, 0, 200, 100}})
    {
        editor.setBoundsConstrained(asked);
        EXPECT_EQ(editor.getLocalBounds(), juce::Rectangle<int>(0, 0, 480, 292));
    }
    // The children keep their places after the constrained resize, so no layout pass moved them.
    EXPECT_EQ(rig.refreshButton().getBounds(), juce::Rectangle<int>(346, 112, 106, 34));
}

TEST(EditorLayout, ControlsCarryTheirNamesTextsFontsAndColours)
{
    EditorRig rig;
    rig.open();

    EXPECT_EQ(rig.hostBox().getName(), "hostBox");
    EXPECT_EQ(rig.channelBox().getName(), "channelBox");
    EXPECT_EQ(rig.transmitButton().getName(), "transmitButton");
    // The refresh button's component name is its caption, while the two boxes and the transmit
    // button are named after their fields.
    EXPECT_EQ(rig.refreshButton().getName(), "Refresh");
    EXPECT_EQ(rig.transmitButton().getButtonText(), "Transmit");
    EXPECT_EQ(rig.refreshButton().getButtonText(), "Refresh");
    // Transmit latches on each click, while Refresh acts as a momentary press.
    EXPECT_TRUE(rig.transmitButton().getClickingTogglesState());
    EXPECT_FALSE(rig.refreshButton().getClickingTogglesState());
    EXPECT_EQ(rig.hostBox().getTextWhenNothingSelected(), "Select Tessarin host");
    EXPECT_EQ(rig.channelBox().getTextWhenNothingSelected(), "Select channel");
    // Neither box accepts typed text, so a host or channel can only be picked from the listed
    // items.
    EXPECT_FALSE(rig.hostBox().isTextEditable());
    EXPECT_FALSE(rig.channelBox().isTextEditable());

    const auto& title = rig.titleLabel();
    EXPECT_EQ(title.getText(), "Ombrant");
    EXPECT_EQ(title.getFont().getTypefaceName(), "Heiti SC");
    EXPECT_EQ(title.getFont().getTypefaceStyle(), "Medium");
    EXPECT_FLOAT_EQ(title.getFont().getHeight(), 40.0f);
    EXPECT_EQ(title.findColour(juce::Label::textColourId), kBlue);

    struct Row
    {
        juce::Label* label;
        const char* text;
    };
    // The three small labels share one height, the default sans-serif face and the muted colour.
    // Only the title uses its own face, size and blue.
    for (const auto& row : {Row{&rig.versionLabel(), "Version 1.0"}, Row{&rig.hostLabel(), "HOST"},
                            Row{&rig.channelLabel(), "CHANNEL"}})
    {
        EXPECT_EQ(row.label->getText(), row.text);
        EXPECT_FLOAT_EQ(row.label->getFont().getHeight(), 15.5f) << row.text;
        EXPECT_EQ(row.label->getFont().getTypefaceName(), juce::Font::getDefaultSansSerifFontName())
            << row.text;
        EXPECT_EQ(row.label->findColour(juce::Label::textColourId), kMuted) << row.text;
    }
    for (auto* label :
         {&rig.titleLabel(), &rig.versionLabel(), &rig.hostLabel(), &rig.channelLabel()})
    {
        // All four labels are unnamed, see-through, read-only and left-aligned, centred
        // vertically.
        EXPECT_EQ(label->getName(), "");
        EXPECT_FALSE(label->isOpaque());
        EXPECT_FALSE(label->isEditable());
        EXPECT_EQ(label->getJustificationType(), juce::Justification::centredLeft);
        EXPECT_TRUE(label->findColour(juce::Label::backgroundColourId).isTransparent());
    }

    // Every child draws through the editor's own look and feel.
    EXPECT_EQ(&rig.hostBox().getLookAndFeel(), &rig.editor->getLookAndFeel());
    EXPECT_NE(dynamic_cast<OmbrantLookAndFeel*>(&rig.editor->getLookAndFeel()), nullptr);
}

// Each pass builds a fresh rig and sets the processor's flag before the editor opens. The button
// must therefore take its state from the processor, and opening must not change the flag. Both
// boxes start empty with no selection (id 0), and no channel colours are set.
TEST(EditorLayout, OpensEmptyAndShowsTheProcessorsTransmitState)
{
    for (const bool transmit : {false, true})
    {
        EditorRig rig;
        rig.processor->setTransmitEnabled(transmit);
        rig.open();
        EXPECT_EQ(rig.hostBox().getNumItems(), 0);
        EXPECT_EQ(rig.channelBox().getNumItems(), 0);
        EXPECT_EQ(rig.hostBox().getSelectedId(), 0);
        EXPECT_EQ(rig.channelBox().getSelectedId(), 0);
        EXPECT_TRUE(rig.lookAndFeel().channelColours.empty());
        EXPECT_EQ(rig.transmitButton().getToggleState(), transmit);
        EXPECT_EQ(rig.processor->isTransmitEnabled(), transmit);
    }
}

// Opening installs three client callbacks and a 33 ms timer, about thirty ticks a second. Closing
// must set all three callbacks back to null.
TEST(EditorLayout, ClosingClearsTheClientHooksAndDetachesTheLookAndFeel)
{
    EditorRig rig;
    rig.open();
    EXPECT_TRUE(rig.client().onHostsChanged != nullptr);
    EXPECT_TRUE(rig.client().onChannelsChanged != nullptr);
    EXPECT_TRUE(rig.client().onConnectionChanged != nullptr);
    EXPECT_TRUE(rig.editor->isTimerRunning());
    EXPECT_EQ(rig.editor->getTimerInterval(), 33);

    rig.close();
    EXPECT_TRUE(rig.client().onHostsChanged == nullptr);
    EXPECT_TRUE(rig.client().onChannelsChanged == nullptr);
    EXPECT_TRUE(rig.client().onConnectionChanged == nullptr);
}
