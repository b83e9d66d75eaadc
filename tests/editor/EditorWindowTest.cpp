// The built bundle's window opened by a VST3 host on a real X server (Xvfb), screenshotted and
// compared with offscreen renders: as it opens, and while hosts come and go on the real DNS-SD
// daemon.
#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "support/BuiltBundle.h"
#include "support/FakeDnsSd.h"
#include "support/HostedVst3.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

// Last: X11's macros (Bool, None, Status) would break the headers above.
#include "support/Xlib.h"

using namespace tessarin::ombrant;

namespace
{
// A copy of a window's pixels, opaque, in the framework's image form.
juce::Image grab(Xlib& x, Display* display, unsigned long window, int width, int height)
{
    x.sync(display, False);
    XImage* shot =
        x.getImage(display, window, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    juce::Image image(juce::Image::ARGB, width, height, true);
    if (shot == nullptr)
        return {};
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px)
            image.setPixelAt(px, py,
                             juce::Colour((juce::uint32)(XGetPixel(shot, px, py) | 0xff000000u)));
    XDestroyImage(shot);
    return image;
}

// Pixels well inside the rounded card, where the window shows only the editor's own drawing.
bool insideCard(int x, int y)
{
    const int inset = 4, radius = 12;
    if (x < inset || y < inset || x >= 480 - inset || y >= 292 - inset)
        return false;
    const int cx = x < radius ? radius : (x >= 480 - radius ? 479 - radius : x);
    const int cy = y < radius ? radius : (y >= 292 - radius ? 291 - radius : y);
    const int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= (radius - inset) * (radius - inset);
}

struct Mismatch
{
    int count = 0;
    int firstX = -1, firstY = -1;
    juce::Colour window, render;
};

// Pixel differences inside the card, within `area`.
Mismatch compareCard(const juce::Image& window, const juce::Image& render,
                     juce::Rectangle<int> area = {0, 0, 480, 292})
{
    Mismatch m;
    for (int y = 0; y < 292; ++y)
        for (int x = 0; x < 480; ++x)
        {
            if (!insideCard(x, y) || !area.contains(x, y))
                continue;
            const auto a = window.getPixelAt(x, y), b = render.getPixelAt(x, y);
            if (std::abs(a.getRed() - b.getRed()) > 2 ||
                std::abs(a.getGreen() - b.getGreen()) > 2 ||
                std::abs(a.getBlue() - b.getBlue()) > 2)
            {
                if (m.count++ == 0)
                {
                    m.firstX = x;
                    m.firstY = y;
                    m.window = a;
                    m.render = b;
                }
            }
        }
    return m;
}

void writePng(const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}

// The child's part: host the bundle, open its window, grab it and compare.
void openHostedWindowAndCompare()
{
    Xlib x;
    ASSERT_TRUE(x.usable());
    Display* display = x.openDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    // The same picture offscreen: a fresh processor shows no host, no channel, Transmit off.
    FakeDnsSd dns;
    juce::Image render;
    {
        TessarinOmbrantProcessor processor(dns);
        TessarinOmbrantEditor editor(processor);
        render = editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
    }

    juce::String error;
    auto instance = hostBuiltBundle(48000.0, 512, error);
    ASSERT_NE(instance, nullptr) << error;

    std::unique_ptr<juce::AudioProcessorEditor> window(instance->createEditorIfNeeded());
    ASSERT_NE(window, nullptr);
    window->setTopLeftPosition(0, 0);
    window->addToDesktop(0);
    window->setVisible(true);

    // The view reports the plug-in's fixed size and the host sizes its window to it.
    ASSERT_TRUE(pumpUntil([&] { return window->getWidth() == 480 && window->getHeight() == 292; }));
    const auto handle = (unsigned long)window->getWindowHandle();
    ASSERT_NE(handle, 0u);

    // Painting arrives through the run loop; wait until the window shows the render.
    juce::Image shot;
    Mismatch mismatch;
    pumpUntil(
        [&]
        {
            shot = grab(x, display, handle, 480, 292);
            mismatch = compareCard(shot, render);
            return shot.isValid() && mismatch.count == 0;
        },
        15000);
    const auto artefacts = juce::File::getSpecialLocation(juce::File::tempDirectory);
    if (mismatch.count > 0 && shot.isValid())
    {
        writePng(shot, artefacts.getChildFile("ombrant-window.png"));
        writePng(render, artefacts.getChildFile("ombrant-render.png"));
    }
    ASSERT_TRUE(shot.isValid());
    EXPECT_EQ(mismatch.count, 0) << "first at (" << mismatch.firstX << ", " << mismatch.firstY
                                 << "): window " << mismatch.window.toDisplayString(true)
                                 << ", render " << mismatch.render.toDisplayString(true)
                                 << "; pictures in " << artefacts.getFullPathName();

    // The host asks for a larger window: the plug-in keeps its size and its picture.
    window->setSize(700, 500);
    pumpMessages(500);
    const auto larger = grab(x, display, handle, 700, 500);
    ASSERT_TRUE(larger.isValid());
    EXPECT_EQ(compareCard(larger, render).count, 0);
    const auto beyond = larger.getPixelAt(600, 400);
    EXPECT_EQ(beyond.getARGB(), 0xff000000u) << "the plug-in's card grew into the host's area";

    window.reset();
    instance.reset();
    pumpMessages(50);
    x.closeDisplay(display);
}
} // namespace

TEST(EditorWindow, OpensInAHostedWindowUnderXvfbAndMatchesTheOffscreenRender)
{
    VirtualDisplay::runTest(openHostedWindowAndCompare);
}

namespace
{
// The window offscreen with `host` listed and saved, or with no host; `hostBox` is where the
// host box sits.
juce::Image renderShowingHost(const std::string& host, juce::Rectangle<int>& hostBox)
{
    FakeDnsSd dns;
    TessarinOmbrantProcessor processor(dns);
    if (!host.empty())
    {
        dns.announce(host);
        pumpUntil([&] { return processor.getClient().getHosts().size() == 1; });
        processor.setSelectedHostName(juce::String::fromUTF8(host.c_str()));
    }
    TessarinOmbrantEditor editor(processor);
    hostBox = editor.getChildComponent(4)->getBounds();
    return editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
}

// The child's part: a project names host B; the window is opened and closed while A, B and C
// are announced and withdrawn, and its host box must show B or the prompt, never another host.
void watchTheHostBoxWhileHostsComeAndGo()
{
    Xlib x;
    ASSERT_TRUE(x.usable());
    Display* display = x.openDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    const auto tag = std::to_string(::getpid());
    const std::string nameA = "Window A " + tag, nameB = "Window B " + tag,
                      nameC = "Window C " + tag;
    juce::Rectangle<int> area;
    const auto prompt = renderShowingHost({}, area);
    const auto showingB = renderShowingHost(nameB, area);

    juce::String error;
    auto instance = hostBuiltBundle(48000.0, 512, error);
    ASSERT_NE(instance, nullptr) << error;
    auto* component = vst3ComponentOf(*instance);
    ASSERT_NE(component, nullptr);
    ASSERT_TRUE(restoreState(*component,
                             TessarinOmbrantProcessor::makeStateBlock(nameB.c_str(), {}, false)));

    std::unique_ptr<juce::AudioProcessorEditor> window;
    auto open = [&]
    {
        window.reset(instance->createEditorIfNeeded());
        window->setTopLeftPosition(0, 0);
        window->addToDesktop(0);
        window->setVisible(true);
        return pumpUntil([&] { return window->getWidth() == 480 && window->getHeight() == 292; });
    };
    auto close = [&]
    {
        window.reset();
        pumpMessages(50);
    };
    int shots = 0;
    auto shows = [&](const juce::Image& expected, const char* what) -> ::testing::AssertionResult
    {
        juce::Image shot;
        Mismatch mismatch;
        const bool matched = pumpUntil(
            [&]
            {
                shot = grab(x, display, (unsigned long)window->getWindowHandle(), 480, 292);
                mismatch = compareCard(shot, expected, area);
                return shot.isValid() && mismatch.count == 0;
            },
            10000);
        if (matched)
            return ::testing::AssertionSuccess();
        const auto dir = juce::File::getSpecialLocation(juce::File::tempDirectory);
        const auto name = "ombrant-hosts-" + juce::String(++shots);
        writePng(shot, dir.getChildFile(name + "-window.png"));
        writePng(expected, dir.getChildFile(name + "-render.png"));
        return ::testing::AssertionFailure()
               << "the host box does not show " << what << ": first difference at ("
               << mismatch.firstX << ", " << mismatch.firstY << "); pictures "
               << dir.getChildFile(name).getFullPathName() << "-*.png";
    };

    ScriptedHost hostA, hostB, hostC;
    ASSERT_TRUE(open());
    ASSERT_TRUE(hostA.registerService(nameA) && hostC.registerService(nameC));
    EXPECT_TRUE(shows(prompt, "the prompt, B not being listed"));
    pumpMessages(1000); // A and C are listed by now
    EXPECT_TRUE(shows(prompt, "the prompt, with A and C listed"));

    ASSERT_TRUE(hostB.registerService(nameB));
    EXPECT_TRUE(shows(showingB, "B once announced"));
    hostB.deregisterService();
    EXPECT_TRUE(shows(prompt, "the prompt after B went, rather than a host in its place"));

    // Closed and reopened while the hosts change.
    close();
    ASSERT_TRUE(hostB.registerService(nameB));
    hostA.deregisterService();
    ASSERT_TRUE(open());
    EXPECT_TRUE(shows(showingB, "B in a reopened window"));
    close();
    hostB.deregisterService();
    ASSERT_TRUE(open());
    EXPECT_TRUE(shows(prompt, "the prompt in a window reopened after B went"));
    close();

    instance.reset();
    pumpMessages(50);
    x.closeDisplay(display);
}
} // namespace

TEST(EditorWindow, TheHostBoxShowsTheSavedHostOrThePromptWhileHostsComeAndGo)
{
    VirtualDisplay::runTest(watchTheHostBoxWhileHostsComeAndGo);
}
