// Plays a sound file through the installed plug-in the way a DAW's audio thread would: the
// bundle is loaded through VST3 hosting, its project state restored, and blocks are fed at the
// pace of a sound card.
#include "plugin/StateBlock.h"
#include "tools/common/AudioTools.h"
#include "tools/common/MonotonicClock.h"
#include "tools/ombrant-run/BlockPacer.h"
#include "tools/ombrant-run/RunOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>

using namespace tessarin::ombrant;

namespace
{
// Set by SIGINT, SIGTERM or a quit request from the system; the stream thread checks it before
// each block, and the timer ends the run once it is set, with exit code 130.
std::atomic<bool> interrupted{false};
void onSignal(int)
{
    interrupted.store(true);
}

// What the DAW keeps for a VST3 instance: the component's state in the hosting layer's wrapper.
juce::MemoryBlock projectState(const juce::MemoryBlock& componentState)
{
    // The wrapper is an XML element holding the component state, base64-encoded, in an IComponent
    // child, packed with JUCE's XML-to-binary format; savedPluginState below unpacks the same
    // layout.
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(componentState.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(state, block);
    return block;
}

// The plug-in's own state block read back out of the instance, as a DAW would save it.
std::unique_ptr<juce::XmlElement> savedPluginState(juce::AudioPluginInstance& instance)
{
    // Unwraps in reverse of projectState: binary to XML, the IComponent text from base64, then
    // that block to XML again.
    juce::MemoryBlock saved;
    instance.getStateInformation(saved);
    const auto outer =
        juce::AudioProcessor::getXmlFromBinary(saved.getData(), (int)saved.getSize());
    // A missing or unparsable wrapper, a missing IComponent child or bad base64 gives null, and
    // the caller then records no restored state.
    if (outer == nullptr || outer->getChildByName("IComponent") == nullptr)
        return nullptr;
    juce::MemoryBlock component;
    if (!component.fromBase64Encoding(outer->getChildByName("IComponent")->getAllSubText()))
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary(component.getData(), (int)component.getSize());
}

// Feeds the instance block after block on the sound card's schedule.
class StreamThread : public juce::Thread
{
public:
    // Plans ceil(samples / blockSize) blocks, e.g. 100000 samples in blocks of 512 give 196, the
    // last one only partly filled.
    StreamThread(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& source,
                 double sampleRate, int blockSize)
        : juce::Thread("OmbrantRunAudio"), instance(plugin), audio(source),
          pacer(sampleRate, blockSize), block(blockSize),
          plannedBlocks(((std::uint64_t)source.getNumSamples() + (std::uint64_t)blockSize - 1) /
                        (std::uint64_t)blockSize)
    {
    }

    void run() override
    {
        juce::AudioBuffer<float> buffer(audio.getNumChannels(), block);
        juce::MidiBuffer midi;
        const auto start = monotonicNs();
        for (std::uint64_t k = 0; k < plannedBlocks; ++k)
        {
            // Checked once per block, so a stop request takes effect at the next block boundary.
            if (threadShouldExit() || interrupted.load())
                break;
            // Absolute sleep to block k's deadline from the start; when the thread is behind, the
            // deadline has already passed and the block runs at once, catching up without shifting
            // later deadlines.
            sleepUntil(start + pacer.deadlineNs(k));
            const auto began = monotonicNs() - start;

            const int offset = (int)(k * (std::uint64_t)block);
            // The last block may be short: 196 blocks of 512 over 100000 samples leave 100000 -
            // 195 * 512 = 160 for it, and the clear() below pads the rest with zeros.
            const int count = std::min(block, audio.getNumSamples() - offset);
            buffer.clear();
            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
                buffer.copyFrom(ch, 0, audio, ch, offset, count);
            instance.processBlock(buffer, midi);
            // The plug-in may have written MIDI into the buffer; clearing it keeps each block's
            // MIDI input empty.
            midi.clear();

            // Both times are relative to start, matching the pacer's deadlines; lateness is how
            // long after its deadline the block actually began.
            pacer.record(k, began, monotonicNs() - start);
            // Published through atomics for the timer's progress line on the message thread; the
            // pacer itself is read there only after the thread has stopped.
            blocksDone.store(k + 1);
            maxLatenessMs.store(pacer.latenessMs.max());
        }
        // Set when the plan runs out or a stop breaks the loop; the timer polls it to finish the
        // run.
        done.store(true);
    }

    juce::AudioPluginInstance& instance;
    const juce::AudioBuffer<float>& audio;
    runner::BlockPacer pacer;
    const int block;
    const std::uint64_t plannedBlocks;
    std::atomic<std::uint64_t> blocksDone{0};
    std::atomic<double> maxLatenessMs{0.0};
    std::atomic<bool> done{false};
};

class EditorWindow : public juce::DocumentWindow
{
public:
    // Takes ownership of the editor through setContentOwned, sizes the window to it, then centres
    // and shows it.
    explicit EditorWindow(juce::AudioProcessorEditor* editor)
        : juce::DocumentWindow("Tessarin Ombrant", juce::Colours::black,
                               juce::DocumentWindow::closeButton)
    {
        setUsingNativeTitleBar(true);
        setContentOwned(editor, true);
        setResizable(false, false);
        centreWithSize(getWidth(), getHeight());
        setVisible(true);
    }

    // Closing the window only hides it; the stream goes on to the end of the file.
    void closeButtonPressed() override { setVisible(false); }
};

// Keeps mean and max only, each rounded to three decimals (1.23456 ms becomes 1.235); the returned
// var holds the new object by reference count.
juce::var statsObject(const tools::RunningStats& stats)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("mean", std::round(stats.mean() * 1000.0) / 1000.0);
    object->setProperty("max", std::round(stats.max() * 1000.0) / 1000.0);
    return object;
}
// The runner is a JUCE application rather than a bare main(): only then does the framework
// prepare X11 for threads and keep a protocol error (a missing window manager, say) from
// ending the process, which the plug-in's window needs.
class RunnerApplication : public juce::JUCEApplication, private juce::Timer
{
public:
    const juce::String getApplicationName() override { return "ombrant-run"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}
    // A quit request from the system is treated like Ctrl-C: the stream stops at the next block
    // and the run still ends with a report.
    void systemRequestedQuit() override { interrupted.store(true); }

    void initialise(const juce::String&) override
    {
        // Handlers go in before anything is loaded, so a signal during loading or streaming sets
        // the flag rather than ending the process.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        // On failure the exit code is set and the application quits without starting the timer, so
        // timerCallback never runs without a stream.
        const int failure = start();
        if (failure != 0)
        {
            setApplicationReturnValue(failure);
            quit();
            return;
        }
        startTimer(50);
    }

    // Runs on every exit path, a failed start included; the audio thread is stopped before the
    // instance it calls into is released or destroyed, and the window holding the editor goes
    // before its processor.
    void shutdown() override
    {
        stopTimer();
        if (stream != nullptr)
            stream->stopThread(5000);
        window.reset();
        if (instance != nullptr)
            instance->releaseResources();
        instance.reset();
        stream.reset();
    }

private:
    // Everything up to the start of the stream; non-zero is the exit code of a failure.
    int start()
    {
        // Usage problems exit 2 with the reason, if any, and the usage text; --help gives an empty
        // problem and just the usage.
        juce::String problem;
        if (!runner::parseRunOptions(getCommandLineParameterArray(), options, problem))
        {
            if (problem.isNotEmpty())
                std::fprintf(stderr, "ombrant-run: %s\n", problem.toRawUTF8());
            std::fputs(runner::runUsage(), stderr);
            return runner::exitUsage;
        }
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        bundle = options.plugin.isNotEmpty()
                     ? cwd.getChildFile(options.plugin)
                     : juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                           .getChildFile(".vst3/Tessarin Ombrant.vst3");

        juce::String error;
        if (!tools::readAudioFile(cwd.getChildFile(options.input), clip, error))
        {
            std::fprintf(stderr, "ombrant-run: %s\n", error.toRawUTF8());
            return 1;
        }
        prepareStream();

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        // Lists the plug-in types in the bundle; the first one found is the one instantiated.
        format.findAllTypesForFile(found, bundle.getFullPathName());
        if (found.isEmpty())
        {
            std::fprintf(stderr, "ombrant-run: no VST3 plug-in in %s\n",
                         bundle.getFullPathName().toRawUTF8());
            return 1;
        }
        instance =
            format.createInstanceFromDescription(*found[0], options.rate, options.block, error);
        if (instance == nullptr)
        {
            std::fprintf(stderr, "ombrant-run: cannot create the plug-in: %s\n", error.toRawUTF8());
            return 1;
        }
        std::fprintf(stderr, "ombrant-run: loaded \"%s\" %s by %s from %s\n",
                     found[0]->name.toRawUTF8(), found[0]->version.toRawUTF8(),
                     found[0]->manufacturerName.toRawUTF8(), bundle.getFullPathName().toRawUTF8());

        // Restored the way a DAW opens a project, before playback starts.
        const auto project =
            projectState(StateBlock{options.host, options.channel, options.transmit}.write());
        // The state goes in before prepareToPlay, as a DAW opening a project would, and is then
        // read back out of the instance to record what the plug-in actually kept.
        instance->setStateInformation(project.getData(), (int)project.getSize());
        if (const auto restored = savedPluginState(*instance))
        {
            // Each value is copied into the report's restoredState as text, whatever type the
            // plug-in stored it as.
            for (const auto* key : {"host", "channel", "transmit"})
                state->setProperty(key, restored->getStringAttribute(key));
            std::fprintf(stderr, "ombrant-run: state host=\"%s\" channel=\"%s\" transmit=%s\n",
                         restored->getStringAttribute("host").toRawUTF8(),
                         restored->getStringAttribute("channel").toRawUTF8(),
                         restored->getStringAttribute("transmit").toRawUTF8());
        }
        instance->prepareToPlay(options.rate, options.block);

        if (options.editor)
        {
            // No DISPLAY variable means no X server to show a window on, so the editor is not
            // created.
            if (juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isEmpty())
                editorStatus = "skipped: no display";
            else if (auto* editor = instance->createEditorIfNeeded())
            {
                window = std::make_unique<EditorWindow>(editor);
                editorStatus = "shown";
            }
            else
                editorStatus = "skipped: the plug-in gave no editor";
            std::fprintf(stderr, "ombrant-run: editor %s\n", editorStatus.toRawUTF8());
        }

        // The thread keeps references to the instance and the stereo buffer, both owned here and
        // kept until the thread has been stopped.
        stream = std::make_unique<StreamThread>(*instance, stereo, options.rate, options.block);
        std::fprintf(stderr,
                     "ombrant-run: streaming %.2f s (%.2f s lead-in, %.2f s tail) in %llu blocks "
                     "of %d at %.0f Hz\n",
                     stereo.getNumSamples() / options.rate, options.leadInS, options.tailS,
                     (unsigned long long)stream->plannedBlocks, options.block, options.rate);
        wallStart = juce::Time::getMillisecondCounterHiRes();
        lastProgress = wallStart;
        // The pacing thread stands in for a sound card's callback; a real-time slot keeps it
        // on time when the machine is busy, where the system allows one.
        realtime = stream->startRealtimeThread(juce::Thread::RealtimeOptions{8, 0});
        // When the real-time request fails, the thread starts at the highest normal priority, and
        // the report's audioThread says which one ran.
        if (!realtime)
            stream->startThread(juce::Thread::Priority::highest);
        return 0;
    }

    // The file at the stream's rate, in stereo like the plug-in's default layout, between the
    // lead-in and the tail: a mono file goes to both sides, a wider one is folded to mono.
    void prepareStream()
    {
        juce::AudioBuffer<float> source = clip.audio;
        // Stereo and mono pass through; three or more channels are folded into one by mixToMono.
        if (source.getNumChannels() > 2)
        {
            const auto mono = tools::mixToMono(source);
            source.setSize(1, (int)mono.size());
            source.copyFrom(0, 0, mono.data(), (int)mono.size());
        }
        // Rates within a millionth of a hertz count as equal, e.g. a 44100 Hz file played at 48000
        // is resampled, a 48000 Hz one is not.
        const bool resampled = std::abs(clip.sampleRate - options.rate) > 1e-6;
        if (resampled)
            source = tools::resample(source, clip.sampleRate, options.rate);
        // Lead-in and tail become whole sample counts, e.g. 1.5 s at 48000 Hz is 72000 samples of
        // silence before the file.
        const int lead = (int)std::llround(options.leadInS * options.rate);
        const int tail = (int)std::llround(options.tailS * options.rate);
        stereo.setSize(2, lead + source.getNumSamples() + tail);
        stereo.clear();
        // Channel 0 takes source channel 0, and channel 1 takes source channel 1, or channel 0
        // again when the source is mono.
        for (int ch = 0; ch < 2; ++ch)
            stereo.copyFrom(ch, lead, source, std::min(ch, source.getNumChannels() - 1), 0,
                            source.getNumSamples());
        std::fprintf(stderr, "ombrant-run: %s, %.2f s at %.0f Hz%s\n", options.input.toRawUTF8(),
                     clip.audio.getNumSamples() / clip.sampleRate, clip.sampleRate,
                     resampled
                         ? (" (resampled to " + juce::String(options.rate, 0) + " Hz)").toRawUTF8()
                         : "");
    }

    // Once the stream is done or interrupted, tears down in order: stop the thread, close the
    // window, release and then destroy the instance, then report and quit.
    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        // Progress at most once a second, read from the atomics only, since the audio thread may
        // still be writing the pacer.
        if (options.verbose && now - lastProgress >= 1000.0)
        {
            lastProgress = now;
            std::fprintf(stderr, "ombrant-run: %6.2f s, %llu blocks, max lateness %.3f ms\n",
                         (now - wallStart) / 1000.0, (unsigned long long)stream->blocksDone.load(),
                         stream->maxLatenessMs.load());
        }
        if (!stream->done.load() && !interrupted.load())
            return;
        stopTimer();
        stream->stopThread(5000);
        const double wallSeconds = (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
        window.reset();
        instance->releaseResources();
        // Timed alone, as a DAW's message thread waits for it when a project closes.
        const double destroyStart = juce::Time::getMillisecondCounterHiRes();
        instance.reset();
        destroyMs = juce::Time::getMillisecondCounterHiRes() - destroyStart;
        report(wallSeconds);
        // 130 follows the shell convention for a process ended by SIGINT (128 + 2); it is used for
        // SIGTERM and system quit requests too.
        setApplicationReturnValue(interrupted.load() ? 130 : 0);
        quit();
    }

    void report(double wallSeconds)
    {
        const auto& pacer = stream->pacer;
        // Only blocks actually played count, so an interrupted run reports the shorter time: 100
        // blocks of 512 at 48000 Hz give about 1.067 s.
        const double streamedSeconds = (double)pacer.blocks * options.block / options.rate;
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        auto* input = new juce::DynamicObject();
        input->setProperty("path", cwd.getChildFile(options.input).getFullPathName());
        input->setProperty("sampleRate", clip.sampleRate);
        input->setProperty("channels", clip.audio.getNumChannels());
        input->setProperty(
            "seconds", std::round(clip.audio.getNumSamples() / clip.sampleRate * 1000.0) / 1000.0);

        auto* out = new juce::DynamicObject();
        out->setProperty("plugin", bundle.getFullPathName());
        out->setProperty("restoredState", state.get());
        out->setProperty("sampleRate", options.rate);
        out->setProperty("blockSize", options.block);
        out->setProperty("input", input);
        out->setProperty("leadInSeconds", options.leadInS);
        out->setProperty("tailSeconds", options.tailS);
        out->setProperty("blocksPlanned", (juce::int64)stream->plannedBlocks);
        out->setProperty("blocks", (juce::int64)pacer.blocks);
        out->setProperty("streamedSeconds", std::round(streamedSeconds * 1000.0) / 1000.0);
        out->setProperty("wallSeconds", std::round(wallSeconds * 1000.0) / 1000.0);
        out->setProperty("periodMs", std::round(pacer.periodMs() * 1000.0) / 1000.0);
        out->setProperty("latenessMs", statsObject(pacer.latenessMs));
        out->setProperty("processMs", statsObject(pacer.processingMs));
        out->setProperty("overruns", (juce::int64)pacer.overruns);
        out->setProperty("worstLatenessAtSeconds",
                         std::round(pacer.worstLatenessAtS * 1000.0) / 1000.0);
        out->setProperty("audioThread", realtime ? "real-time" : "normal priority");
        // Whole 20 ms frames in the stream: what the host receives if the link is up throughout.
        out->setProperty("framesIfConnectedThroughout",
                         (juce::int64)std::floor(streamedSeconds * 50.0));
        // How long destroying the plug-in instance held the message thread.
        out->setProperty("destroyMs", std::round(destroyMs * 1000.0) / 1000.0);
        out->setProperty("editor", editorStatus);
        out->setProperty("interrupted", interrupted.load());

        // Indented multi-line JSON with at most six decimal places; it goes to stdout while every
        // other message goes to stderr, so stdout carries the report alone.
        const auto text = juce::JSON::toString(juce::var(out), false, 6);
        std::printf("%s\n", text.toRawUTF8());
        std::fflush(stdout);
        if (options.reportFile.isNotEmpty())
            cwd.getChildFile(options.reportFile).replaceWithText(text + "\n");
        std::fprintf(stderr,
                     "ombrant-run: played %llu of %llu blocks in %.3f s; lateness max %.3f ms, "
                     "processBlock max %.3f ms, %llu overrun(s); destroyed in %.3f ms\n",
                     (unsigned long long)pacer.blocks, (unsigned long long)stream->plannedBlocks,
                     wallSeconds, pacer.latenessMs.max(), pacer.processingMs.max(),
                     (unsigned long long)pacer.overruns, destroyMs);
    }

    runner::RunOptions options;
    juce::File bundle;
    tools::Clip clip;
    juce::AudioBuffer<float> stereo;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    // Filled from the read-back state and placed in the report; it stays empty if that read
    // failed.
    juce::DynamicObject::Ptr state = new juce::DynamicObject();
    juce::String editorStatus = "off";
    std::unique_ptr<EditorWindow> window;
    std::unique_ptr<StreamThread> stream;
    bool realtime = false;
    double wallStart = 0.0;
    double lastProgress = 0.0;
    double destroyMs = 0.0;
};
} // namespace

// Makes the JUCE application the program's entry point; the command line reaches start() through
// getCommandLineParameterArray.
START_JUCE_APPLICATION(RunnerApplication)
