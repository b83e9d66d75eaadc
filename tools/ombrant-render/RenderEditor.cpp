// Renders the plug-in window offscreen, with no display, to a PNG:
//   ombrant-render empty|listed|live OUTPUT.png
//
//   empty   no host found, nothing selected, Transmit off
//   listed  three hosts and four channels listed, a host and a channel selected
//   live    as listed, with Transmit on, connected, and the track playing
//
// The hosts and channels come from the real client, fed by the scripted DNS-SD and the
// scripted host that the tests use, so the picture shows what the plug-in really draws.
#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "support/FakeDnsSd.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"

#include <cmath>
#include <iostream>
#include <string>

using namespace tessarin::ombrant;

namespace
{
const char* const hostNames[] = {"Studio A", "FOH Desk", "Broadcast Truck"};

const char* const channelList = R"({"channels":[
    {"id":"stage","name":"Stage","abbreviation":"ST","colorR":0.94,"colorG":0.33,"colorB":0.31},
    {"id":"prod","name":"Production","abbreviation":"PR","colorR":0.98,"colorG":0.75,"colorB":0.14},
    {"id":"cam","name":"Cameras","abbreviation":"CAM","colorR":0.38,"colorG":0.65,"colorB":0.98},
    {"id":"foyer","name":"Foyer","colorR":0.2,"colorG":0.83,"colorB":0.6}]})";

bool connectAndList(TessarinOmbrantProcessor& processor, FakeDnsSd& dns, ScriptedHost& host)
{
    for (const auto* name : hostNames)
    {
        dns.answerResolve(name, {"127.0.0.1", host.port()});
        dns.announce(name);
    }
    auto& client = processor.getClient();
    if (!pumpUntil([&] { return client.getHosts().size() == std::size(hostNames); }))
        return false;

    processor.setSelectedHostName("FOH Desk");
    if (!host.accept() || !host.nextFrameOf(tessarin::ombrant::FrameType::Hello))
        return false;
    host.send(tessarin::ombrant::FrameType::ChannelList, channelList);
    if (!pumpUntil([&] { return client.isConnected() && client.getChannels().size() == 4; }))
        return false;
    processor.setSelectedChannelId("prod");
    return true;
}

// A few blocks of a tone at the given peak, so the status light shows a level.
void play(TessarinOmbrantProcessor& processor, float peak)
{
    processor.prepareToPlay(48000.0, 480);
    juce::AudioBuffer<float> block(2, 480);
    juce::MidiBuffer midi;
    for (int b = 0; b < 4; ++b)
    {
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const auto v = peak * std::sin(2.0f * juce::MathConstants<float>::pi * 440.0f *
                                           (float)(b * 480 + i) / 48000.0f);
            block.setSample(0, i, v);
            block.setSample(1, i, v);
        }
        processor.processBlock(block, midi);
    }
}
} // namespace

int main(int argc, char** argv)
{
    const std::string state = argc == 3 ? argv[1] : "";
    if (state != "empty" && state != "listed" && state != "live")
    {
        std::cerr << "usage: ombrant-render empty|listed|live OUTPUT.png\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI gui;
    const juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]);

    FakeDnsSd dns;
    ScriptedHost host;
    TessarinOmbrantProcessor processor(dns);
    if (state != "empty" && !connectAndList(processor, dns, host))
    {
        std::cerr << "ombrant-render: the scripted host did not come up\n";
        return 1;
    }
    if (state == "live")
    {
        processor.setTransmitEnabled(true);
        play(processor, 0.12f);
    }

    juce::Image image;
    {
        TessarinOmbrantEditor editor(processor);
        image = editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
    }
    out.deleteFile();
    juce::FileOutputStream stream(out);
    if (stream.failedToOpen() || !juce::PNGImageFormat().writeImageToStream(image, stream))
    {
        std::cerr << "ombrant-render: cannot write " << out.getFullPathName() << "\n";
        return 1;
    }
    return 0;
}
