#pragma once
// The transcoder pipeline (see transcoder.h for its use). A session runs on a thread of its own
// with one read task (demultiplexing, with a bounded input queue), one transcoder task per stream
// up to the machine's threads, and one write task (interleaving, muxing). stop() lets the read
// task end the input: every stream is then drained and flushed and the trailer written, so a
// stopped output is complete; a stalled source read is interrupted at once. abandon(), and a sink
// that closes, end the session without draining: nobody will read what is left.
//
// A source is finite when it reports a duration or a size (a file, a recording); live otherwise.
// HLS output of a finite source keeps every segment in its playlist and on disk; a live one keeps
// chunkCount (5 when absent) and deletes older segments. A SegmentGate hears every segment
// boundary of HLS output, on the write task, before the ended segment's file opens, and the next
// segment's size after every packet; it may make the output wait there (for disk room) or end it.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>

#include "transcoder/transcoder.h"

namespace tc {

class SegmentGate {
public:
    virtual ~SegmentGate() = default;
    // False ends the session (as a failed write does).
    virtual bool segmentStarting() = 0;
    // After every packet given to the muxer: the bytes of the segment it is making so far (it
    // holds them until the segment ends). It may make the output wait; false ends the session
    // without draining it.
    virtual bool segmentGrowing(std::uint64_t) { return true; }
};

class TranscoderImpl : public Transcoder, public std::enable_shared_from_this<TranscoderImpl> {
public:
    explicit TranscoderImpl(TranscoderOptions options);
    ~TranscoderImpl() override;

    void setSource(std::shared_ptr<TranscoderSource> source) override { this->source = std::move(source); }
    void setSourceUrl(std::string url) override { sourceUrl = std::move(url); }
    void setSourceHostName(std::string name) override { sourceHostName = std::move(name); }
    void setSink(std::shared_ptr<TranscoderSink> sink) override { this->sink = std::move(sink); }
    void setTempPath(std::string path) override;
    void setTempPath(std::shared_ptr<TempPath> path) { tempPath = std::move(path); }
    void start(std::shared_ptr<TranscoderCallback> callback) override;
    bool isRunning() override;
    void stop(bool wait) override;
    void waitForStop() override;
    TranscoderOpening waitForOpen(double seconds) override;
    // The total bit rate to aim at; taken up by the running session (empty: no request).
    void setDynamicBitRate(std::optional<std::int32_t> bitRate) { requestedBitRate = bitRate.value_or(0); }
    void setSegmentGate(std::shared_ptr<SegmentGate> gate) { segmentGate = std::move(gate); }
    // Stops without draining or flushing what is queued; returns at once.
    void abandon();
    // Known once the input is open (before the first segment boundary).
    bool finiteSource() const { return sourceFinite; }
    // Set before done(): the run read a finite source to its end and wrote all of it, so running
    // it again would only repeat it.
    bool finishedSource() const { return sourceFinished; }

    struct Session;

private:
    void run();
    // The steps of a session, in order.
    // Opens the source and reads its streams; from here it is known whether the source is finite.
    void openInput(Session& session);
    // Makes the output of the container asked for, to the temporary folder (HLS) or the sink;
    // returns the name it goes by in the log.
    std::string openOutput(Session& session);
    // Makes a transcoder for each stream selected; returns whether a video stream is re-encoded.
    bool makeStreamTranscoders(Session& session);
    // Writes the container's header with the muxer's options; the transcoder is open from here.
    void writeHeader(Session& session, const std::string& outputName, bool videoReencoded);
    // Runs the read, transcoder and write tasks until all have ended and rethrows the first failure;
    // then records whether the whole source was written.
    void runTasks(Session& session);
    // The tasks, each on a thread of its own (the members each writes: at Session).
    // Demultiplexes the input into the streams' queues, as far ahead as they may hold, then queues
    // every stream's end.
    void readTask(Session& session);
    // Transcoder task `number` of `taskCount`: one unit of one stream's work at a time, subtitles
    // and audio first, until the input has ended and every queue is drained.
    void transcoderTask(Session& session, int number, int taskCount);
    // Gives the streams' output packets to the muxer, the earliest of all first.
    void writeTask(Session& session);
    void opened(TranscoderOpening state);

    const TranscoderOptions options;
    std::atomic<std::int32_t> requestedBitRate{0};
    std::shared_ptr<TranscoderSource> source;
    std::optional<std::string> sourceUrl;
    std::string sourceHostName;
    std::shared_ptr<TranscoderSink> sink;
    std::shared_ptr<TempPath> tempPath;
    std::shared_ptr<SegmentGate> segmentGate;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> abandoned{false};
    std::atomic<bool> sourceFinite{false};
    std::atomic<bool> sourceFinished{false};
    std::mutex openingLock;
    std::condition_variable openingSignal;
    TranscoderOpening opening = TranscoderOpening::PENDING;  // under openingLock
    std::shared_future<void> runFuture;
    std::atomic<std::thread::id> sessionThread;
};

}  // namespace tc
