// The built bundle's window opened by a VST3 host on a real X server (Xvfb), screenshotted and
// compared with the offscreen render.
//
// The test starts its own Xvfb on a free display and runs itself again in a child process with
// DISPLAY pointing there, so that the framework in this process (which may already have given
// up on a missing display) is never asked to connect.
#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "support/FakeDnsSd.h"
#include "support/MessagePump.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace
{
constexpr const char* childFlag = "OMBRANT_EDITOR_WINDOW_CHILD";

// Xlib, loaded at run time as the framework loads it, so the test binary needs no X library
// to link and can skip where none is installed.
struct Xlib
{
    void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    decltype(&::XOpenDisplay) openDisplay = load<decltype(&::XOpenDisplay)>("XOpenDisplay");
    decltype(&::XCloseDisplay) closeDisplay = load<decltype(&::XCloseDisplay)>("XCloseDisplay");
    decltype(&::XInternAtom) internAtom = load<decltype(&::XInternAtom)>("XInternAtom");
    decltype(&::XGetImage) getImage = load<decltype(&::XGetImage)>("XGetImage");
    decltype(&::XSync) sync = load<decltype(&::XSync)>("XSync");

    template <typename F> F load(const char* name)
    {
        return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
    }

    bool usable() const { return openDisplay && closeDisplay && internAtom && getImage && sync; }
};

// The framework looks these up without creating them and then uses them in window
// properties: on a bare server with no window manager that is a BadAtom error, which ends the
// process. A window manager would have created them; interning them is enough.
const char* const windowManagerAtoms[] = {
    "WM_PROTOCOLS",
    "WM_TAKE_FOCUS",
    "WM_DELETE_WINDOW",
    "WM_CHANGE_STATE",
    "WM_STATE",
    "_NET_WM_PING",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_ALLOWED_ACTIONS",
    "_NET_WM_ACTION_RESIZE",
    "_NET_WM_ACTION_FULLSCREEN",
    "_NET_WM_ACTION_MINIMIZE",
    "_NET_WM_ACTION_CLOSE",
    "_NET_FRAME_EXTENTS",
    "_NET_WORKAREA",
    "_MOTIF_WM_HINTS",
};

std::optional<std::string> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    juce::StringArray dirs;
    dirs.addTokens(path != nullptr ? path : "/usr/bin:/bin", ":", "");
    dirs.add("/usr/bin");
    for (const auto& dir : dirs)
    {
        const auto file = juce::File(dir).getChildFile(name);
        if (dir.isNotEmpty() && file.existsAsFile())
            return file.getFullPathName().toStdString();
    }
    return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::string& outputFile = {})
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0)
            envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty())
    {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the process; past the timeout it is killed. The exit status, or -1.
int waitFor(pid_t pid, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        juce::Thread::sleep(20);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An Xvfb on a free display, stopped with the object. Low display numbers are avoided: a
// process without DISPLAY falls back to :0, and must not find (and then lose) this server.
class VirtualDisplay
{
public:
    explicit VirtualDisplay(const std::string& program)
    {
        juce::Random random;
        for (int attempt = 0; attempt < 20 && name.empty(); ++attempt)
            start(program, 200 + random.nextInt(4000));
    }

    ~VirtualDisplay() { stop(); }

    std::string name;

private:
    // Xvfb writes the display number to the pipe once it accepts connections, and exits at
    // once when the number is taken.
    void start(const std::string& program, int number)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = spawn({program, ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                     "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                    {}, "/dev/null");
        close(fds[1]);
        std::string written;
        pollfd p{fds[0], POLLIN, 0};
        while (pid > 0 && poll(&p, 1, 10000) > 0)
        {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            written += c;
        }
        close(fds[0]);
        if (written == std::to_string(number))
            name = ":" + written;
        else
            stop();
    }

    void stop()
    {
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitFor(pid, 5000);
            pid = -1;
        }
    }

    pid_t pid = -1;
};

juce::File bundleDir()
{
    // <bundle>.vst3/Contents/<arch>/<name>.so
    return juce::File(OMBRANT_VST3_BINARY)
        .getParentDirectory()
        .getParentDirectory()
        .getParentDirectory();
}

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

Mismatch compareCard(const juce::Image& window, const juce::Image& render)
{
    Mismatch m;
    for (int y = 0; y < 292; ++y)
        for (int x = 0; x < 480; ++x)
        {
            if (!insideCard(x, y))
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

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundleDir().getFullPathName());
    ASSERT_EQ(found.size(), 1);
    juce::String error;
    auto instance = format.createInstanceFromDescription(*found[0], 48000.0, 512, error);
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
    if (std::getenv(childFlag) != nullptr)
    {
        openHostedWindowAndCompare();
        return;
    }

    const auto xvfb = findProgram("Xvfb");
    if (!xvfb)
        GTEST_SKIP() << "Xvfb is not installed";
    Xlib x;
    if (!x.usable())
        GTEST_SKIP() << "libX11 is not installed";

    VirtualDisplay screen(*xvfb);
    ASSERT_FALSE(screen.name.empty()) << "Xvfb did not start";

    Display* display = x.openDisplay(screen.name.c_str());
    ASSERT_NE(display, nullptr) << screen.name;
    for (const auto* atom : windowManagerAtoms)
        x.internAtom(display, atom, False);
    x.sync(display, False);

    const auto log = juce::File::createTempFile(".log");
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const pid_t child =
        spawn({self.getFullPathName().toStdString(), filter},
              {"DISPLAY=" + screen.name, std::string(childFlag) + "=1", "AVAHI_COMPAT_NOWARN=1"},
              log.getFullPathName().toStdString());
    ASSERT_GT(child, 0);
    const int status = waitFor(child, 90000);
    x.closeDisplay(display);

    const auto output = log.loadFileAsString();
    log.deleteFile();
    EXPECT_EQ(status, 0) << "the hosted window run failed:\n" << output;
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output;
}
