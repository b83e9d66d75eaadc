// The window following the client and the processor, driven through the real client with
// scripted DNS-SD and a scripted host.
#include "EditorRig.h"

#include "link/FrameCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace tessarin::ombrant;

using tessarin::ombrant::ChannelInfo;
using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;

namespace
{
juce::StringArray textsOf(const juce::ComboBox& box)
{
    juce::StringArray texts;
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.add(box.getItemText(i));
    return texts;
}

// The ID of the item showing `text`, as a menu opened now would offer it; 0 when none does.
int idOf(const juce::ComboBox& box, const juce::String& text)
{
    for (int i = 0; i < box.getNumItems(); ++i)
        if (box.getItemText(i) == text)
            return box.getItemId(i);
    return 0;
}

// What the framework does when an item of a menu is clicked: the menu has closed, and the
// box is set to the clicked ID with an asynchronous change notification.
void clickMenuItem(juce::ComboBox& box, int id)
{
    box.hidePopup();
    box.setSelectedId(id, juce::sendNotificationAsync);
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

TEST(EditorRefresh, HostBoxListsNamedHostsAndSelectsTheSavedName)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Alpha", "", "Bravo", "Charlie"}, 4));
    ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 3; }));
    EXPECT_EQ(textsOf(rig.hostBox()), juce::StringArray({"Alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(rig.hostBox().getSelectedId(), 0);
    EXPECT_EQ(rig.hostBox().getText(), "");

    // The user picks Bravo: the processor saves it and the next refresh keeps it selected.
    clickMenuItem(rig.hostBox(), idOf(rig.hostBox(), "Bravo"));
    ASSERT_TRUE(pumpUntil([&] { return rig.processor->getSelectedHostName() == "Bravo"; }));
    rig.editor->timerCallback();
    EXPECT_EQ(rig.hostBox().getText(), "Bravo");
}

TEST(EditorRefresh, TheHostBoxShowsTheSavedHostOrNothing)
{
    EditorRig rig;
    // Saved before anything is listed, as a restored project does.
    rig.processor->setSelectedHostName("Bravo");
    rig.open();
    ASSERT_TRUE(rig.announce({"Alpha", "Charlie"}, 2));
    ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 2; }));
    EXPECT_EQ(rig.hostBox().getText(), "");

    struct Step
    {
        bool announce; // else withdraw
        const char* name;
        size_t listed;
        juce::String shown;
    };
    // Once Bravo is withdrawn, no other host stands in at its place.
    const Step steps[] = {
        {true, "Bravo", 3, "Bravo"},  {false, "Bravo", 2, ""}, {true, "Bravo", 3, "Bravo"},
        {false, "Alpha", 2, "Bravo"}, {false, "Bravo", 1, ""},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(juce::String(step.announce ? "announce " : "withdraw ") + step.name);
        if (step.announce)
        {
            rig.dns.answerResolve(step.name, {"127.0.0.1", rig.host.port()});
            rig.dns.announce(step.name);
        }
        else
        {
            rig.dns.withdraw(step.name);
        }
        ASSERT_TRUE(pumpUntil([&] { return rig.client().getHosts().size() == step.listed; }));
        ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == (int)step.listed; }));
        EXPECT_EQ(rig.hostBox().getText(), step.shown);
        EXPECT_EQ(rig.processor->getSelectedHostName(), "Bravo");
    }
}

// Host names come off the network as bytes: one that is not UTF-8 still shows as some text, and
// a pick saves and reaches that very host, whatever the box could show of its name.
TEST(EditorRefresh, AHostNamedInMalformedUtf8ShowsAndIsReachedWhenPicked)
{
    const std::string names[] = {
        "Caf\xc3\xa9", // well-formed, for comparison
        "\xff\xfe",    // bytes that never start a character
        "Caf\xc3",     // a sequence cut short
        "\xc0\xaf",    // an overlong '/'
    };
    for (const auto& name : names)
    {
        SCOPED_TRACE(::testing::PrintToString(name));
        EditorRig rig;
        rig.open();
        ASSERT_TRUE(rig.announce({"Alpha", name}, 2));
        ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 2; }));
        ASSERT_EQ(rig.hostBox().getItemText(0), "Alpha");
        const int id = rig.hostBox().getItemId(1);
        const auto shown = rig.hostBox().getItemText(1);
        EXPECT_TRUE(shown.containsNonWhitespaceChars());

        clickMenuItem(rig.hostBox(), id);
        ASSERT_TRUE(deliverQueued());
        // Resolved under the very bytes it was announced with, and connected.
        const bool reached = rig.host.accept();
        EXPECT_TRUE(reached) << "saved as " << rig.processor->getSelectedHostName();
        EXPECT_TRUE(reached && rig.host.nextFrameOf(FrameType::Hello));
        const auto resolves = rig.dns.resolveCalls();
        EXPECT_TRUE(!resolves.empty() && resolves.back().name == name);
        // Saved as that host: the next tick still selects it.
        rig.editor->timerCallback();
        EXPECT_EQ(rig.hostBox().getSelectedId(), id);
        EXPECT_EQ(rig.hostBox().getText(), shown);
    }
}

// A click on a menu opened before the list changed: it picks the host the user saw, never
// another one, and a host that has gone changes nothing. The list may change again between the
// click and its notification.
TEST(EditorRefresh, AStaleHostMenuPicksByNameOrNothing)
{
    struct Case
    {
        const char* clicked;
        bool refreshBeforeNotification;
        juce::String saved;
    };
    const Case cases[] = {
        {"Charlie", false, "Charlie"}, {"Bravo", false, "Bravo"},
        {"Alpha", false, "Delta"}, // gone while the menu was open
        {"Charlie", true, "Charlie"},  {"Alpha", true, "Delta"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.clicked) + (c.refreshBeforeNotification ? ", refreshed" : ""));
        EditorRig rig;
        rig.open();
        ASSERT_TRUE(rig.announce({"Alpha", "Bravo", "Charlie", "Delta"}, 4));
        ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 4; }));
        rig.processor->setSelectedHostName("Delta");

        // The menu is opened on [Alpha, Bravo, Charlie, Delta]; then Alpha goes.
        const int clickedId = idOf(rig.hostBox(), c.clicked);
        ASSERT_TRUE(rig.withdraw("Alpha", 3));
        ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 3; }));

        clickMenuItem(rig.hostBox(), clickedId);
        if (c.refreshBeforeNotification)
        {
            rig.editor->timerCallback();
            rig.client().onHostsChanged();
        }
        ASSERT_TRUE(deliverQueued());
        EXPECT_EQ(rig.processor->getSelectedHostName(), c.saved);
        EXPECT_EQ(rig.hostBox().getText(), c.saved);
    }
}

TEST(EditorRefresh, ChannelItemsTextsAndColourKeys)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4));

    // The nameless channel gets no item.
    EXPECT_EQ(textsOf(rig.channelBox()), juce::StringArray({"Stage [ST]", "Stage", "Hall"}));
    EXPECT_EQ(rig.channelBox().getSelectedId(), 0);

    const std::map<juce::String, juce::Colour> colours = {
        {"Stage [ST]", juce::Colour(0xff0033ff)},
        {"Stage", juce::Colour(0xff808080)},
        {"", juce::Colour(0xff3373f2)}, // the nameless channel is keyed like any other
        {"Hall", juce::Colour(0xffff0000)},
    };
    EXPECT_EQ(rig.lookAndFeel().channelColours, colours);

    // A repeated id is listed once, as its last entry.
    ASSERT_TRUE(rig.sendChannels(
        R"({"channels":[{"id":"a","name":"First"},{"id":"b","name":"B"},{"id":"a","name":"Again"}]})",
        3));
    EXPECT_EQ(textsOf(rig.channelBox()), juce::StringArray({"B", "Again"}));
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
    clickMenuItem(rig.channelBox(), idOf(rig.channelBox(), "Hall"));
    ASSERT_TRUE(pumpUntil([&] { return rig.processor->getSelectedChannelId() == "hall"; }));
    EXPECT_TRUE(hostIsAskedToSelect(rig.host, "hall"));
    rig.editor->timerCallback();
    EXPECT_EQ(rig.channelBox().getText(), "Hall");
}

// The channel menu was opened on four channels; then the list changed under it.
TEST(EditorRefresh, AStaleChannelMenuPicksByIdOrNothing)
{
    struct Case
    {
        const char* clicked;
        const char* newList;
        size_t listed;
        juce::String saved;
    };
    const Case cases[] = {
        // Hall moved from fourth to first place: still Hall.
        {"Hall", R"({"channels":[{"id":"hall","name":"Hall"},{"id":"st","name":"Stage"}]})", 2,
         "hall"},
        // Hall has gone: the saved channel stays.
        {"Hall", R"({"channels":[{"id":"st","name":"Stage"}]})", 1, "st"},
        // Renamed, same id: the id is what counts.
        {"Hall", R"({"channels":[{"id":"st","name":"Stage"},{"id":"hall","name":"Big Hall"}]})", 2,
         "hall"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.newList);
        EditorRig rig;
        rig.open();
        ASSERT_TRUE(rig.announce({"Studio"}, 1));
        ASSERT_TRUE(rig.connectTo("Studio"));
        ASSERT_TRUE(rig.sendChannels(fourChannels, 4));
        rig.processor->setSelectedChannelId("st");

        const int clickedId = idOf(rig.channelBox(), c.clicked);
        ASSERT_TRUE(rig.sendChannels(c.newList, c.listed));
        clickMenuItem(rig.channelBox(), clickedId);
        ASSERT_TRUE(deliverQueued());
        EXPECT_EQ(rig.processor->getSelectedChannelId(), c.saved);
        EXPECT_EQ(rig.client().getWantedChannel(), c.saved);
    }
}

// The channel list belongs to the host being reached: a switch empties it at once, and a host
// that cannot be reached never shows the old host's channels.
TEST(EditorRefresh, SwitchingToAnUnreachableHostEmptiesTheChannelsAtOnce)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4));
    ASSERT_EQ(rig.channelBox().getNumItems(), 3);

    // Nothing listens where Nowhere resolves to.
    ScriptedHost nowhere;
    nowhere.closeListener();
    rig.dns.answerResolve("Nowhere", {"127.0.0.1", nowhere.port()});
    rig.dns.announce("Nowhere");
    ASSERT_TRUE(pumpUntil([&] { return rig.hostBox().getNumItems() == 2; }));

    clickMenuItem(rig.hostBox(), idOf(rig.hostBox(), "Nowhere"));
    ASSERT_TRUE(pumpUntil([&] { return rig.processor->getSelectedHostName() == "Nowhere"; }));
    // Before the worker has even taken the request.
    EXPECT_EQ(rig.channelBox().getNumItems(), 0);
    EXPECT_TRUE(rig.client().getChannels().empty());
    EXPECT_TRUE(rig.host.peerClosed());

    // Through a failed attempt and the first retry, nothing comes back.
    const auto triedNowhere = [&]
    {
        const auto calls = rig.dns.resolveCalls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const auto& call) { return call.name == "Nowhere"; });
    };
    ASSERT_TRUE(pumpUntil([&] { return triedNowhere() >= 2; }, 10000));
    ASSERT_TRUE(deliverQueued());
    rig.editor->timerCallback();
    EXPECT_EQ(rig.channelBox().getNumItems(), 0);
    EXPECT_EQ(rig.channelBox().getText(), "");
    EXPECT_EQ(rig.hostBox().getText(), "Nowhere");
    EXPECT_FALSE(rig.client().isConnected());
}

// A restored project names a host and a channel: the same ones keep the connection, another
// host replaces it at once and is reached once it is announced.
TEST(EditorRefresh, RecallKeepsTheSameHostAndSwitchesToAnother)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));
    rig.processor->setSelectedChannelId("st");
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4));
    ASSERT_EQ(rig.channelBox().getText(), "Stage [ST]");

    auto restore = [&](const char* host, const char* channel)
    {
        const auto block = TessarinOmbrantProcessor::makeStateBlock(host, channel, true);
        rig.processor->setStateInformation(block.getData(), (int)block.getSize());
    };

    restore("Studio", "st");
    pumpMessages(100);
    EXPECT_FALSE(rig.host.peerClosed(300)) << "the same host was reconnected";
    EXPECT_TRUE(rig.client().isConnected());
    EXPECT_EQ(rig.channelBox().getText(), "Stage [ST]");
    EXPECT_EQ(rig.hostBox().getText(), "Studio");

    // Annex is not listed yet: Studio is dropped at once, and the window shows no host.
    restore("Annex", "hall");
    EXPECT_FALSE(rig.client().isConnected());
    EXPECT_TRUE(rig.client().getChannels().empty());
    EXPECT_TRUE(rig.host.peerClosed());
    rig.editor->timerCallback();
    EXPECT_EQ(rig.hostBox().getText(), "");
    EXPECT_EQ(rig.channelBox().getNumItems(), 0);
    EXPECT_FALSE(rig.host.accept(300)) << "reconnected to the old host";

    // Once Annex is announced it is reached, and asked for the restored channel.
    ASSERT_TRUE(rig.announce({"Annex"}, 2));
    ASSERT_TRUE(rig.host.accept());
    ASSERT_TRUE(rig.host.nextFrameOf(FrameType::Hello));
    EXPECT_TRUE(hostIsAskedToSelect(rig.host, "hall"));
    ASSERT_TRUE(pumpUntil([&] { return rig.client().isConnected(); }));
    EXPECT_TRUE(pumpUntil([&] { return rig.hostBox().getText() == "Annex"; }));
    EXPECT_EQ(rig.processor->getSelectedHostName(), "Annex");
}

TEST(EditorRefresh, TheTimerRebuildsABoxOnlyWhenItsListOrTheSavedChoiceChanged)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Studio"}, 1));
    ASSERT_TRUE(rig.connectTo("Studio"));

    // A new list is seen by the tick even with its notification still queued.
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4, false));
    rig.editor->timerCallback();
    EXPECT_EQ(rig.channelBox().getNumItems(), 3);

    // Nothing changed: the box is left as it is, marker included.
    rig.channelBox().addItem("marker", 100000);
    rig.editor->timerCallback();
    EXPECT_EQ(rig.channelBox().getNumItems(), 4);

    // A saved choice made elsewhere (a restored project) rebuilds it.
    rig.processor->setSelectedChannelId("hall");
    rig.editor->timerCallback();
    EXPECT_EQ(textsOf(rig.channelBox()), juce::StringArray({"Stage [ST]", "Stage", "Hall"}));
    EXPECT_EQ(rig.channelBox().getText(), "Hall");
}

TEST(EditorRefresh, ReopenedWindowShowsTheSameSelections)
{
    EditorRig rig;
    rig.open();
    ASSERT_TRUE(rig.announce({"Alpha", "Studio"}, 2));
    ASSERT_TRUE(rig.connectTo("Studio"));
    ASSERT_TRUE(rig.sendChannels(fourChannels, 4));
    clickMenuItem(rig.channelBox(), idOf(rig.channelBox(), "Stage"));
    ASSERT_TRUE(pumpUntil([&] { return rig.processor->getSelectedChannelId() == "s2"; }));

    rig.close();
    rig.open();
    EXPECT_EQ(rig.hostBox().getText(), "Studio");
    EXPECT_EQ(rig.channelBox().getText(), "Stage");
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
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000;
    while (rig.client().getHosts().size() < 2 &&
           juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep(5);
    ASSERT_EQ(rig.client().getHosts().size(), 2u);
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
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000;
    while ((rig.client().getHosts().size() < 2 || rig.client().getChannels().size() < 4) &&
           juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep(5);
    ASSERT_EQ(rig.client().getHosts().size(), 2u);
    ASSERT_EQ(rig.client().getChannels().size(), 4u);
    rig.close();
    pumpMessages(100); // would run freed components' refreshes if the hooks were still set

    // A window opened afterwards starts from the client's current state.
    rig.open();
    EXPECT_EQ(rig.hostBox().getNumItems(), 2);
    EXPECT_EQ(rig.channelBox().getNumItems(), 3);
}
