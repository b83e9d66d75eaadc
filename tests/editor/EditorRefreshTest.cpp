// The window following the client and the processor, driven through the real client with
// scripted DNS-SD and a scripted host.
#include "EditorRig.h"

#include "link/FrameCodec.h"

#include <gtest/gtest.h>

using tessarin::ombrant::ChannelInfo;
using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;

namespace
{
struct Item
{
    int id;
    juce::String text;
    bool operator==(const Item& o) const { return id == o.id && text == o.text; }
};

std::ostream& operator<<(std::ostream& os, const Item& item)
{
    return os << item.id << ":" << item.text;
}

std::vector<Item> itemsOf(const juce::ComboBox& box)
{
    std::vector<Item> items;
    for (int i = 0; i < box.getNumItems(); ++i)
        items.push_back({box.getItemId(i), box.getItemText(i)});
    return items;
}

std::string selectPayload(const juce::String& id)
{
    return FrameCodec::makeSelectChannelPayload(id).toString().toStdString();
}

// Whether the host is asked to select `id` (nothing for an empty id) before the client goes
// quiet. The client may send other select requests of its own first.
bool hostIsAskedToSelect(ScriptedHost& host, const juce::String& id)
{
    while (auto frame = host.nextFrameOf(FrameType::SelectChannel))
        if (frame->payload == selectPayload(id))
            return true;
    return false;
}

// Stage twice (with and without abbreviation), a nameless channel, then Hall.
const char* fourChannels = R"({"channels":[
    {"id":"st","name":"Stage","abbreviation":"ST","colorR":-0.5,"colorG":0.2,"colorB":2.0},
    {"id":"s2","name":"Stage","colorR":0.5,"colorG":0.5,"colorB":0.5},
    {"id":"blank","name":""},
    {"id":"hall","name":"Hall","colorR":1,"colorG":0,"colorB":0}]})";
} // namespace

TEST(EditorRefresh, ChannelColourClampsAndRounds)
{
    struct Case
    {
        float r, g, b;
        juce::uint32 argb;
    };
    const Case cases[] = {
        {-0.5f, 0.2f, 2.0f, 0xff0033ff},
        {0.5f, 0.0f, 1.0f, 0xff8000ff}, // 127.5 goes to the even 128
        {0.2f, 0.45f, 0.95f, 0xff3373f2},
    };
    for (const auto& c : cases)
    {
        ChannelInfo channel;
        channel.colorR = c.r;
        channel.colorG = c.g;
        channel.colorB = c.b;
        EXPECT_EQ(TessarinOmbrantEditor::channelColour(channel).getARGB(), c.argb)
            << c.r << " " << c.g << " " << c.b;
    }
}

TEST(EditorRefresh, HostBoxListsHostsByPositionAndSelectsTheSavedName)
{
    EditorRig rig;
    rig.open();
    // A nameless host gets no item but keeps its position's ID.
    ASSERT_TRUE(rig.announce({"Alpha", "", "Bravo", "Charlie"}, 4));
    ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 3; }));
    EXPECT_EQ(itemsOf(rig.hostBox()),
              (std::vector<Item>{{1, "Alpha"}, {3, "Bravo"}, {4, "Charlie"}}));
    EXPECT_EQ(rig.hostBox().getSelectedId(), 0);
    EXPECT_EQ(rig.hostBox().getText(), "");

    // The user picks Bravo: the processor saves it and the next refresh keeps it selected.
    rig.hostBox().setSelectedId(3, juce::sendNotificationSync);
    EXPECT_EQ(rig.processor->getSelectedHostName(), "Bravo");
    rig.editor->timerCallback();
    EXPECT_EQ(rig.hostBox().getSelectedId(), 3);
    EXPECT_EQ(rig.hostBox().getText(), "Bravo");
}

TEST(EditorRefresh, AVanishedHostKeepsItsItemIdWhileThatIdStillExists)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Alpha", "Bravo", "Charlie"}, 3));
    ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 3; }));
    rig.hostBox().setSelectedId(2, juce::sendNotificationSync);
    ASSERT_EQ(rig.processor->getSelectedHostName(), "Bravo");

    struct Step
    {
        const char* withdraw;
        size_t left;
        int selectedId;
        juce::String shown;
    };
    const Step steps[] = {
        {"Bravo", 2, 2, "Charlie"}, // ID 2 still exists: whichever host sits there now
        {"Charlie", 1, 0, ""},      // ID 2 is gone: nothing selected
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.withdraw);
        ASSERT_TRUE(rig.withdraw(step.withdraw, step.left));
        ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == (int)step.left; }));
        EXPECT_EQ(rig.hostBox().getSelectedId(), step.selectedId);
        EXPECT_EQ(rig.hostBox().getText(), step.shown);
        EXPECT_EQ(rig.processor->getSelectedHostName(), "Bravo");
    }
}

TEST(EditorRefresh, ChannelItemsTextsIdsAndColourKeys)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4));

    EXPECT_EQ(itemsOf(rig.channelBox()),
              (std::vector<Item>{{1, "Stage [ST]"}, {2, "Stage"}, {4, "Hall"}}));
    EXPECT_EQ(rig.channelBox().getSelectedId(), 0);

    const std::map<juce::String, juce::Colour> colours = {
        {"Stage [ST]", juce::Colour(0xff0033ff)},
        {"Stage", juce::Colour(0xff808080)},
        {"", juce::Colour(0xff3373f2)}, // the nameless channel is keyed like any other
        {"Hall", juce::Colour(0xffff0000)},
    };
    EXPECT_EQ(rig.lookAndFeel().channelColours, colours);
}

TEST(EditorRefresh, ChannelSelectionFollowsTheSavedIdOnly)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));

    // A saved id missing from the list shows nothing and stays saved.
    rig.processor->setSelectedChannelId("gone");
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4));
    EXPECT_EQ(rig.channelBox().getSelectedId(), 0);
    EXPECT_EQ(rig.processor->getSelectedChannelId(), "gone");

    // The user picks Hall: saved before the client is asked, so the next refresh selects it.
    rig.channelBox().setSelectedId(4, juce::sendNotificationSync);
    EXPECT_EQ(rig.processor->getSelectedChannelId(), "hall");
    EXPECT_TRUE(hostIsAskedToSelect(rig.host, "hall"));
    rig.editor->timerCallback();
    EXPECT_EQ(rig.channelBox().getSelectedId(), 4);
    EXPECT_EQ(rig.channelBox().getText(), "Hall");
}

TEST(EditorRefresh, APickBeyondAShrunkenListSelectsNoChannel)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4));
    rig.channelBox().setSelectedId(1, juce::sendNotificationSync);
    ASSERT_TRUE(hostIsAskedToSelect(rig.host, "st"));

    // The list shrinks to one channel while the box still offers Hall at ID 4.
    ASSERT_TRUE(rig.sendChannels(R"({"channels":[{"id":"st","name":"Stage"}]})", 1, false));
    ASSERT_EQ(rig.channelBox().getNumItems(), 3);
    rig.channelBox().setSelectedId(4, juce::sendNotificationSync);

    EXPECT_EQ(rig.processor->getSelectedChannelId(), "");
    EXPECT_TRUE(hostIsAskedToSelect(rig.host, {}));
}

TEST(EditorRefresh, ReopenedWindowShowsTheSameSelections)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Alpha", "Studio"}, 2));
    ASSERT_TRUE(rig.connectTo("Studio"));
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4));
    rig.channelBox().setSelectedId(2, juce::sendNotificationSync);

    rig.close();
    rig.open();
    EXPECT_EQ(rig.hostBox().getText(), "Studio");
    EXPECT_EQ(rig.hostBox().getSelectedId(), 2);
    EXPECT_EQ(rig.channelBox().getText(), "Stage");
    EXPECT_EQ(rig.channelBox().getSelectedId(), 2);
    EXPECT_EQ(rig.lookAndFeel().channelColours.size(), 4u);
}

TEST(EditorRefresh, TransmitFollowsTheProcessorAndTheButton)
{
    EditorRig rig;
    rig.open();

    // A change made by the processor (a restored project) shows on the next tick.
    rig.processor->setTransmitEnabled(true);
    rig.editor->timerCallback();
    EXPECT_TRUE(rig.transmitButton().getToggleState());
    EXPECT_TRUE(rig.processor->isTransmitEnabled());

    // A click flips the processor's flag.
    rig.transmitButton().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return !rig.processor->isTransmitEnabled(); }));
    EXPECT_FALSE(rig.transmitButton().getToggleState());
    rig.transmitButton().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return rig.processor->isTransmitEnabled(); }));
}

TEST(EditorRefresh, RefreshRebuildsTheHostBoxAtOnceAndReconnectsTheSavedHost)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));

    ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 1; }));

    // Rebuilt from the client's list when pressed, with its notification still queued.
    rig.dns.answerResolve("Annex", {"127.0.0.1", rig.host.port()});
    rig.dns.announce("Annex");
    while (rig.client().getHosts().size() < 2)
        juce::Thread::sleep(5);
    ASSERT_EQ(rig.hostBox().getNumItems(), 1);
    rig.refreshButton().onClick();
    EXPECT_EQ(rig.hostBox().getNumItems(), 2);

    // The host drops the link; the client stays unconnected until Refresh is pressed.
    rig.host.closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return !rig.client().isConnected(); }));
    EXPECT_FALSE(rig.host.accept(300));
    rig.refreshButton().onClick();
    ASSERT_TRUE(rig.host.accept());
    EXPECT_TRUE(rig.host.nextFrameOf(FrameType::Hello).has_value());
    EXPECT_TRUE(pumpUntil([&] { return rig.client().isConnected(); }));
    EXPECT_EQ(rig.processor->getSelectedHostName(), "Studio");
}

TEST(EditorRefresh, RefreshLeavesALiveConnectionAndAnUnlistedHostAlone)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    rig.refreshButton().onClick();
    pumpMessages(100);
    // A reconnection would close this socket first.
    EXPECT_FALSE(rig.host.peerClosed(300)) << "a connected client was reconnected";
    EXPECT_TRUE(rig.client().isConnected());

    // Saved host no longer listed: nothing to reconnect to.
    rig.host.closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return !rig.client().isConnected(); }));
    ASSERT_TRUE(rig.withdraw("Studio", 0));
    rig.refreshButton().onClick();
    EXPECT_FALSE(rig.host.accept(300));
}

TEST(EditorRefresh, ANotificationAfterTheWindowClosedTouchesNothing)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    pumpMessages(20);

    // Host, channel and connection notifications are queued, then the window closes.
    rig.dns.announce("Annex");
    rig.host.send(FrameType::ChannelList, fourChannels);
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 5000;
    while ((rig.client().getHosts().size() < 2 || rig.client().getChannels().size() < 4) &&
           juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep(5);
    ASSERT_EQ(rig.client().getChannels().size(), 4u);
    rig.close();
    pumpMessages(100); // would run freed components' refreshes if the hooks were still set

    // A window opened afterwards starts from the client's current state.
    rig.open();
    EXPECT_EQ(rig.hostBox().getNumItems(), 2);
    EXPECT_EQ(rig.channelBox().getNumItems(), 3);
}
