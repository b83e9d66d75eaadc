/*
 * Builds the JSON summary printed when the host exits: one object for the registered service,
 * run-wide totals summed over every connection, and one object per connection with its Hello,
 * selection, sequence, timing, ping and correlation figures. makeSummary walks the reports once,
 * adding up totals, tracking the selected channel and the connection with the most frames, and
 * converting each report through connectionObject. Times and unset values share one rule: negative
 * milliseconds become JSON null, and everything else becomes seconds.
 */
#include "tools/ombrant-testhost/HostSummary.h"

#include "tools/ombrant-testhost/ReceivedAudio.h"

namespace tessarin::ombrant::testhost
{
namespace
{
// Rounds to whole milliseconds before dividing, so 1234.6 ms gives 1.235. The -1 markers for
// "never happened", such as closedMs on a session still open or firstAudioMs with no audio, come
// out as null.
juce::var seconds(double ms)
{
    if (ms < 0.0)
        return {};
    return std::round(ms) / 1000.0;
}

// Rounds half away from zero at the given decimal place: 0.123456 with 3 places becomes 123.456,
// then 123, then 0.123.
double rounded(double value, int places)
{
    const double scale = std::pow(10.0, places);
    return std::round(value * scale) / scale;
}

// Unsigned counters are stored as juce::int64 so they go into the JSON as integers.
juce::var count(std::uint64_t value)
{
    return (juce::int64)value;
}

juce::var statsObject(const tools::RunningStats& stats)
{
    // The raw DynamicObject is reference counted, and the returned var takes ownership of it, as
    // with every object built in this file.
    auto* object = new juce::DynamicObject();
    object->setProperty("count", count(stats.count()));
    object->setProperty("mean", rounded(stats.mean(), 3));
    object->setProperty("stddev", rounded(stats.stddev(), 3));
    object->setProperty("max", rounded(stats.max(), 3));
    return object;
}

juce::var alignmentObject(const tools::ScaledAlignment& scaled)
{
    const auto& alignment = scaled.alignment;
    auto* object = new juce::DynamicObject();
    object->setProperty("value", rounded(alignment.correlation, 4));
    object->setProperty("lagSamples", (juce::int64)alignment.lag);
    // The lag is converted from 48 kHz samples: a lag of 480 samples is 10 ms, and a negative lag
    // stays negative.
    object->setProperty("lagMs",
                        rounded(1000.0 * (double)alignment.lag / ReceivedAudio::sampleRate, 2));
    // An overlap of 96000 samples becomes 2.0 seconds.
    object->setProperty("overlapSeconds",
                        rounded((double)alignment.overlap / ReceivedAudio::sampleRate, 3));
    object->setProperty("timeScale", rounded(scaled.timeScale, 6));
    object->setProperty("windowsUsed", scaled.windowsUsed);
    return object;
}

juce::var connectionObject(const ConnectionReport& report)
{
    const auto& s = report.session;
    const auto& a = report.audio;
    auto* object = new juce::DynamicObject();
    object->setProperty("id", s.id);
    object->setProperty("peer", s.peer);
    object->setProperty("openedAt", seconds(s.openedMs));
    object->setProperty("closedAt", seconds(s.closedMs));
    object->setProperty("closedBy", s.closeReason);

    auto* hello = new juce::DynamicObject();
    hello->setProperty("received", s.hello.received);
    // protocolVersion is already a var, so it stays void until a Hello sets it. The name and role
    // below are forced to null without a Hello, so empty strings are not reported.
    hello->setProperty("protocolVersion", s.hello.protocolVersion);
    hello->setProperty("clientName",
                       s.hello.received ? juce::var(s.hello.clientName) : juce::var());
    hello->setProperty("role", s.hello.received ? juce::var(s.hello.role) : juce::var());
    hello->setProperty("exact", s.hello.exact);
    hello->setProperty("count", s.hello.count);
    object->setProperty("hello", hello);

    // Both "no selection made" and "the plug-in selected no channel" (an empty name with
    // hasSelection) are written as null.
    object->setProperty("selectedChannel", s.hasSelection && s.selectedChannel.isNotEmpty()
                                               ? juce::var(s.selectedChannel)
                                               : juce::var());
    object->setProperty("selectRequests", s.selectRequests);
    object->setProperty("selectRejected", s.selectRejected);

    object->setProperty("frames", count(a.frames));
    object->setProperty("audioBytes", count(a.audioBytes));
    object->setProperty("bytesReceived", count(s.bytesReceived));
    // Sequence numbers only mean something once a frame has arrived, so they are null before the
    // first frame.
    object->setProperty("firstSequence",
                        a.anyFrame ? juce::var((juce::int64)a.firstSequence) : juce::var());
    object->setProperty("lastSequence",
                        a.anyFrame ? juce::var((juce::int64)a.lastSequence) : juce::var());
    object->setProperty("sequenceGaps", count(a.sequenceGaps));
    object->setProperty("missingFrames", count(a.missingFrames));
    object->setProperty("duplicateFrames", count(a.duplicateFrames));
    object->setProperty("outOfOrderFrames", count(a.outOfOrderFrames));
    object->setProperty("sequenceJumps", count(a.sequenceJumps));
    object->setProperty("decodeErrors", count(a.decodeErrors));
    object->setProperty("headerMismatches", count(a.headerMismatches));
    object->setProperty("malformedAudio", s.malformedAudio);
    object->setProperty("firstAudioAt", seconds(s.firstAudioMs));
    // samplesWritten includes the silence written for missing and undecodable frames, so this is
    // the length of the recorded timeline, not only decoded audio.
    object->setProperty("receivedSeconds",
                        rounded((double)a.samplesWritten / ReceivedAudio::sampleRate, 3));
    object->setProperty("interArrivalMs", statsObject(a.interArrivalMs));
    object->setProperty("jitterMs", rounded(a.jitterMs, 3));

    object->setProperty("pingsSent", s.pingsSent);
    object->setProperty("pongs", s.pongs);
    object->setProperty("unansweredPongs", s.unansweredPongs);
    object->setProperty("roundTripMs", statsObject(s.roundTripMs));

    object->setProperty("unexpectedFrames", s.unexpectedFrames);
    object->setProperty("unknownFrames", s.unknownFrames);
    object->setProperty("protocolError", s.protocolError);
    object->setProperty("wav",
                        report.wavPath.isNotEmpty() ? juce::var(report.wavPath) : juce::var());
    // Alignment is only reported when a comparison ran and found a valid match. Otherwise it is
    // null.
    object->setProperty("correlation",
                        report.alignment.has_value() && report.alignment->alignment.valid
                            ? alignmentObject(*report.alignment)
                            : juce::var());
    return object;
}
} // namespace

juce::var makeSummary(const RunInfo& run, const std::vector<ConnectionReport>& connections)
{
    auto* service = new juce::DynamicObject();
    service->setProperty("name", run.serviceName);
    service->setProperty("type", serviceType);
    service->setProperty("port", run.port);
    service->setProperty("registeredAt", seconds(run.registeredMs));

    std::uint64_t frames = 0, gaps = 0, missing = 0, duplicates = 0, late = 0;
    int pongs = 0;
    juce::var selected;
    const ConnectionReport* busiest = nullptr;
    juce::Array<juce::var> list;
    for (const auto& report : connections)
    {
        frames += report.audio.frames;
        gaps += report.audio.sequenceGaps;
        missing += report.audio.missingFrames;
        duplicates += report.audio.duplicateFrames;
        late += report.audio.outOfOrderFrames;
        pongs += report.session.pongs;
        // The last connection in vector order that made a selection decides the run's selected
        // channel. A later connection that selected nothing sets it back to null.
        if (report.session.hasSelection)
            selected = report.session.selectedChannel.isNotEmpty()
                           ? juce::var(report.session.selectedChannel)
                           : juce::var();
        // The strict comparison keeps the earliest connection when frame counts tie. With no
        // connections, busiest stays null and the correlation below is null.
        if (busiest == nullptr || report.audio.frames > busiest->audio.frames)
            busiest = &report;
        list.add(connectionObject(report));
    }

    auto* totals = new juce::DynamicObject();
    totals->setProperty("frames", count(frames));
    totals->setProperty("sequenceGaps", count(gaps));
    totals->setProperty("missingFrames", count(missing));
    totals->setProperty("duplicateFrames", count(duplicates));
    totals->setProperty("outOfOrderFrames", count(late));
    totals->setProperty("pongs", pongs);

    auto* summary = new juce::DynamicObject();
    summary->setProperty("service", service);
    // endedMs defaults to 0, so a run without an end time reports 0 rather than null.
    summary->setProperty("runSeconds", seconds(run.endedMs));
    summary->setProperty("stoppedBy", run.stoppedBy);
    summary->setProperty("connections", (int)connections.size());
    summary->setProperty("selectedChannel", selected);
    summary->setProperty("totals", totals);
    summary->setProperty("reference", run.referencePath.isNotEmpty() ? juce::var(run.referencePath)
                                                                     : juce::var());
    // The figure for the connection that carried the most audio.
    summary->setProperty("correlation",
                         busiest != nullptr && busiest->alignment.has_value() &&
                                 busiest->alignment->alignment.valid
                             ? juce::var(rounded(busiest->alignment->alignment.correlation, 4))
                             : juce::var());
    summary->setProperty("sessions", list);
    return summary;
}

} // namespace tessarin::ombrant::testhost
