#pragma once

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "support/FakeDnsSd.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// Runs everything already posted to the message thread: a marker posted now runs after it.
inline bool deliverQueued()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([done] { done->store(true); });
    return pumpUntil([&] { return done->load(); }, 10000);
}

// A processor on scripted DNS-SD whose hosts all resolve to one scripted host on loopback,
// and an editor on it. The editor's children are reached in the order the editor adds them.
struct EditorRig
{
    FakeDnsSd dns;
    ScriptedHost host;
    std::unique_ptr<TessarinOmbrantProcessor> processor;
    std::unique_ptr<TessarinOmbrantEditor> editor;

    EditorRig() { processor = std::make_unique<TessarinOmbrantProcessor>(dns); }

    ~EditorRig()
    {
        editor.reset();
        processor.reset();
        pumpMessages(1);
    }

    TessarinOmbrantEditor& open()
    {
        editor = std::make_unique<TessarinOmbrantEditor>(*processor);
        return *editor;
    }

    void close() { editor.reset(); }

    OmbrantClient& client() { return processor->getClient(); }

    template <typename T> T& child(int index)
    {
        auto* component = dynamic_cast<T*>(editor->getChildComponent(index));
        if (component == nullptr)
            throw std::runtime_error("unexpected child " + std::to_string(index));
        return *component;
    }

    juce::Label& titleLabel() { return child<juce::Label>(0); }
    juce::Label& versionLabel() { return child<juce::Label>(1); }
    juce::Label& hostLabel() { return child<juce::Label>(2); }
    juce::Label& channelLabel() { return child<juce::Label>(3); }
    juce::ComboBox& hostBox() { return child<juce::ComboBox>(4); }
    juce::ComboBox& channelBox() { return child<juce::ComboBox>(5); }
    juce::TextButton& transmitButton() { return child<juce::TextButton>(6); }
    juce::TextButton& refreshButton() { return child<juce::TextButton>(7); }

    OmbrantLookAndFeel& lookAndFeel()
    {
        return dynamic_cast<OmbrantLookAndFeel&>(editor->getLookAndFeel());
    }

    // Announces hosts, each resolving to the scripted host, and waits until the client lists
    // `expected` hosts.
    bool announce(const std::vector<std::string>& names, size_t expected)
    {
        for (const auto& name : names)
        {
            dns.answerResolve(name, {"127.0.0.1", host.port()});
            dns.announce(name);
        }
        return pumpUntil([&] { return client().getHosts().size() == expected; });
    }

    bool withdraw(const std::string& name, size_t expected)
    {
        dns.withdraw(name);
        return pumpUntil([&] { return client().getHosts().size() == expected; });
    }

    // Picks `name` through the processor, accepts the connection and reads the Hello.
    ::testing::AssertionResult connectTo(const std::string& name)
    {
        processor->setSelectedHostName(juce::String::fromUTF8(name.c_str()));
        if (!host.accept())
            return ::testing::AssertionFailure() << "no connection to the scripted host";
        if (!host.nextFrameOf(tessarin::ombrant::FrameType::Hello))
            return ::testing::AssertionFailure() << "no Hello";
        if (!pumpUntil([&] { return client().isConnected(); }))
            return ::testing::AssertionFailure() << "never connected";
        return ::testing::AssertionSuccess();
    }

    // Sends a channel list and waits until the client holds `expected` channels and an open
    // window shows them; with `deliver` false the client's notification is left queued and the
    // window as it was.
    bool sendChannels(const std::string& json, size_t expected, bool deliver = true)
    {
        host.send(tessarin::ombrant::FrameType::ChannelList, json);
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000;
        while (client().getChannels().size() != expected)
        {
            if (juce::Time::getMillisecondCounterHiRes() > deadline)
                return false;
            if (deliver)
                pumpMessages(5);
            else
                juce::Thread::sleep(5);
        }
        // The window's own tick: the worker posts its notification a moment after the list is
        // in, and on a busy machine that moment can outlast any fixed wait.
        if (deliver && editor != nullptr)
            editor->timerCallback();
        return true;
    }

    juce::Image snapshot()
    {
        return editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
    }
};
} // namespace tessarin::ombrant
