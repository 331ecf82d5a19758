#include "transcoder/transcoder_impl.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "transcoder/ffmpeg_glue.h"
#include "transcoder/log_format.h"
#include "transcoder/recode_stream_transcoder.h"
#include "transcoder/temp_path.h"

namespace tc {

namespace {

constexpr int kImplSourceBufferSize = 32768;
constexpr int kImplSinkBufferSize = 1048576;
// Packets read ahead of the transcoder tasks, over all streams: a source faster than the encoders
// waits instead of filling memory.
constexpr std::size_t kImplMaxQueuedPackets = 512;
// Only the protocols a camera or media source needs: never local files or container tricks.
constexpr const char* kImplProtocolWhitelist = "http,https,tls,tcp,udp,rtp";
constexpr auto kImplWaitSlice = std::chrono::milliseconds(100);

// FFmpeg's interrupt callback: a C frame that only reads an atomic.
int implInterrupted(void* opaque) noexcept { return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0; }

// The HLS muxer keeps the segment it is making in memory and opens its file through the output's
// io_open once it ends: the gate hears the boundary there, before the file exists, and the write
// task counts the next segment's bytes from there (both on the write task's thread).
struct ImplOutputOpens {
    SegmentGate* gate = nullptr;
    int (*open)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
    std::uint64_t segmentBytes = 0;  // of the packets given to the muxer since the boundary
};

int implGatedOpen(AVFormatContext* context, AVIOContext** io, const char* url, int flags, AVDictionary** options) noexcept {
    auto* opens = static_cast<ImplOutputOpens*>(context->opaque);
    if ((flags & AVIO_FLAG_WRITE) && url && std::string_view(url).ends_with(".ts")) {
        bool proceed = false;
        try {
            proceed = opens->gate->segmentStarting();
        } catch (const std::exception& error) {
            logf(tc::LogLevelError, "Segment gate failed: %1%", error.what());
        } catch (...) {
        }
        if (!proceed) return AVERROR_EXIT;
        opens->segmentBytes = 0;
    }
    return opens->open(context, io, url, flags, options);
}

struct ImplDictionary {
    explicit ImplDictionary(const std::map<std::string, std::string>& options) {
        for (const auto& [name, value] : options) ff::check(av_dict_set(&dictionary, name.c_str(), value.c_str(), 0));
    }
    ~ImplDictionary() { av_dict_free(&dictionary); }
    AVDictionary* dictionary = nullptr;
};

void implLogStartTimes(const AVFormatContext* context) {
    logf(tc::LogLevelInfo, "Format start time: %1% (%2%)", context->start_time, context->start_time / 1000000.0);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        logf(tc::LogLevelInfo, "Stream %1% start time: %2% (%3%)", i, stream->start_time,
             static_cast<double>(stream->start_time) * stream->time_base.num / stream->time_base.den);
    }
}

// Sessions running in the process: the last to end gives the memory its encoders freed back to
// the system (malloc keeps it in the arenas of the threads that had it otherwise).
std::atomic<int> implRunningSessions{0};

// Runs `body` on a detached thread; the future reports its end and its exception.
std::future<void> implLaunch(std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    std::future<void> future = task.get_future();
    std::thread(std::move(task)).detach();
    return future;
}

}  // namespace

// Everything one session owns; members are released in reverse order: stream transcoders, output
// (trailer once the header is written), output I/O, input, input I/O.
//
// The steps before the tasks make every member; while the tasks run, each member has one writer:
// - the read task: the input and its I/O (FFmpeg's, on that thread alone); the target rates
//   (atomics, no lock); each stream's input queue (queuePacket, queueEndOfStream) and readDone,
//   under workLock; readToEnd, read by runTasks once every task has ended;
// - the transcoder tasks: a stream's work, taken under workLock (takeWork) and run outside it, its
//   output queue under the stream's own lock; outputUnits under outputLock (outputProgressed);
//   liveTranscoderTasks (an atomic, set by runTasks before they start) as each ends;
// - the write task: the output, its I/O and outputOpens (the muxer's, on that thread alone);
//   writeFailed (an atomic, no lock).
// The stream table itself and the stream counts do not change while the tasks run.
struct TranscoderImpl::Session {
    ff::SourceHostConfinement inputOpens;  // outlives the input, which calls it
    ImplOutputOpens outputOpens;  // and this the output
    ff::AvioContextPtr inputAvio;
    ff::InputContextPtr input;
    ff::AvioContextPtr outputAvio;
    struct Output {
        AVFormatContext* context = nullptr;
        bool headerWritten = false;
        ~Output() {
            if (!context) return;
            if (headerWritten) av_write_trailer(context);
            avformat_free_context(context);
        }
    } output;
    std::vector<std::unique_ptr<StreamTranscoder>> owned;
    std::map<int, StreamTranscoder*> table;
    std::int32_t videoCount = 0, audioCount = 0, textCount = 0;
    std::atomic<std::int32_t> videoTargetRate{0}, audioTargetRate{0};
    std::mutex workLock;
    std::condition_variable workSignal;
    // The transcoder tasks count every unit done here, for the write task to wait on: it reads the
    // count before it looks at the streams, so no unit done after the look goes unheard.
    std::mutex outputLock;
    std::condition_variable outputSignal;
    std::atomic<std::uint64_t> outputUnits{0};
    std::atomic<bool> readDone{false};
    std::atomic<bool> writeFailed{false};
    std::atomic<int> liveTranscoderTasks{0};
    bool readToEnd = false;  // the input ended, not a stop

    ~Session() {
        table.clear();
        owned.clear();
    }

    void outputProgressed() {
        {
            std::lock_guard<std::mutex> guard(outputLock);
            ++outputUnits;
        }
        outputSignal.notify_all();
    }
    void waitForOutput(std::uint64_t seen) {
        std::unique_lock<std::mutex> guard(outputLock);
        outputSignal.wait_for(guard, kImplWaitSlice, [&] { return outputUnits != seen; });
    }

    bool queuesEmpty() {
        for (auto& [index, stream] : table)
            if (stream->queuedEntries() > 0) return false;
        return true;
    }
    std::size_t queuedPackets() {
        std::size_t total = 0;
        for (auto& [index, stream] : table) total += stream->queuedEntries();
        return total;
    }
};

TranscoderImpl::TranscoderImpl(TranscoderOptions options) : options(std::move(options)) {}

TranscoderImpl::~TranscoderImpl() {
    stopRequested = true;
    waitForStop();
}

void TranscoderImpl::setTempPath(std::string path) { tempPath = std::make_shared<TempPath>(std::move(path)); }

void TranscoderImpl::start(std::shared_ptr<TranscoderCallback> callback) {
    // The task keeps the transcoder alive while it runs, and no longer: the stored task outlives
    // the session in runFuture.
    runFuture = implLaunch([self = shared_from_this(), callback = std::move(callback)]() mutable {
        const std::shared_ptr<TranscoderImpl> keptAlive = std::move(self);
        keptAlive->sessionThread = std::this_thread::get_id();
        const std::shared_ptr<TranscoderCallback> doneCallback = std::move(callback);
        struct Done {
            TranscoderCallback* callback;
            ~Done() {
                if (callback) callback->done();
            }
        } done{doneCallback.get()};
        log(tc::LogLevelInfo, "Transcoding session starting");
        ++implRunningSessions;
        try {
            keptAlive->run();
            log(tc::LogLevelInfo, "Transcoding session complete");
        } catch (const std::exception& error) {
            logf(tc::LogLevelError, "Transcoding terminated with exception: %1%", error.what());
        }
        keptAlive->opened(TranscoderOpening::FAILED);  // when it never opened
        if (--implRunningSessions == 0) malloc_trim(0);
    }).share();
}

void TranscoderImpl::opened(TranscoderOpening state) {
    {
        std::lock_guard<std::mutex> guard(openingLock);
        if (opening != TranscoderOpening::PENDING) return;
        opening = state;
    }
    openingSignal.notify_all();
}

TranscoderOpening TranscoderImpl::waitForOpen(double seconds) {
    std::unique_lock<std::mutex> guard(openingLock);
    openingSignal.wait_for(guard, std::chrono::duration<double>(std::max(seconds, 0.0)),
                           [this] { return opening != TranscoderOpening::PENDING; });
    return opening;
}

bool TranscoderImpl::isRunning() {
    return runFuture.valid() && runFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void TranscoderImpl::abandon() {
    abandoned = true;
    stopRequested = true;
}

void TranscoderImpl::stop(bool wait) {
    stopRequested = true;
    if (wait) waitForStop();
}

void TranscoderImpl::waitForStop() {
    // The session's own thread lets go of the transcoder last, and cannot wait for itself.
    if (sessionThread == std::this_thread::get_id()) return;
    if (runFuture.valid()) runFuture.wait();
}

void TranscoderImpl::run() {
    Session session;
    openInput(session);
    const std::string outputName = openOutput(session);
    const bool videoReencoded = makeStreamTranscoders(session);
    writeHeader(session, outputName, videoReencoded);
    runTasks(session);
}

void TranscoderImpl::openInput(Session& session) {
    AVIOContext* inputIo = nullptr;
    if (auto* avio = dynamic_cast<AvioContextTranscoderSource*>(source.get())) {
        inputIo = avio->context();
    } else if (source) {
        session.inputAvio = ff::make_avio_context(kImplSourceBufferSize, false, source.get(), &ff::source_read_packet, nullptr, nullptr);
        inputIo = session.inputAvio.get();
    }
    {
        std::map<std::string, std::string> inputOptions{{"rtsp_transport", "tcp"}, {"timeout", std::to_string(10 * 1000000)}};
        // The confinement installed below refuses redirects on every open.
        if (sourceUrl) inputOptions["protocol_whitelist"] = kImplProtocolWhitelist;
        // A playlist naming the source's host by its name is read by a new connection for each
        // segment: the reader would try the connection to the address first, and fail each time.
        if (sourceUrl && !sourceHostName.empty()) inputOptions["http_persistent"] = "0";
        ImplDictionary dictionary(inputOptions);
        AVFormatContext* input = avformat_alloc_context();
        if (!input) throw ff::exception(AVERROR(ENOMEM));
        input->pb = inputIo;
        input->interrupt_callback = {&implInterrupted, &stopRequested};
        if (sourceUrl) session.inputOpens.install(input, *sourceUrl, sourceHostName);
        // On failure FFmpeg frees the context itself.
        ff::check(avformat_open_input(&input, sourceUrl ? sourceUrl->c_str() : nullptr, nullptr, &dictionary.dictionary));
        session.input.reset(input);
    }
    AVFormatContext* input = session.input.get();
    ff::check(avformat_find_stream_info(input, nullptr));
    // A live stream has neither (RTSP, an HTTP stream without a length).
    sourceFinite = (input->duration != AV_NOPTS_VALUE && input->duration > 0) || (input->pb && avio_size(input->pb) > 0);
    const std::string inputName = sourceUrl ? redactedUrl(*sourceUrl) : source ? source->name() : "(unknown)";
    av_dump_format(input, 0, inputName.c_str(), 0);
    implLogStartTimes(input);
}

std::string TranscoderImpl::openOutput(Session& session) {
    const char* muxerName = nullptr;
    switch (options.container.type) {
        case ContainerType::HLS: muxerName = "hls"; break;
        case ContainerType::MP4: muxerName = "mp4"; break;
        case ContainerType::MPEGTS: muxerName = "mpegts"; break;
        default: throw std::invalid_argument((boost::format("Bad ContainerType: %1%") % static_cast<int>(options.container.type)).str());
    }
    const AVOutputFormat* muxer = av_guess_format(muxerName, nullptr, nullptr);
    if (!muxer) throw std::invalid_argument("Failed to find muxer");
    session.output.context = ff::make_output_context(muxer).release();
    AVFormatContext* output = session.output.context;
    std::string outputName;
    if (muxer->flags & AVFMT_NOFILE) {
        if (!tempPath) throw std::invalid_argument("Muxer requires temp path, but none provided");
        if (std::string_view(muxer->name) != "hls") throw std::logic_error("not implemented");
        outputName = tempPath->path();
        av_freep(&output->url);
        output->url = av_strdup((std::filesystem::path(tempPath->path()) / "playlist.m3u8").c_str());
        if (!output->url) throw ff::exception(AVERROR(ENOMEM));
        if (segmentGate) {
            session.outputOpens = {segmentGate.get(), output->io_open};
            output->opaque = &session.outputOpens;
            output->io_open = &implGatedOpen;
        }
    } else {
        if (!sink) throw std::invalid_argument("Muxer requires sink, but none provided");
        outputName = sink->name();
        if (auto* avio = dynamic_cast<AvioContextTranscoderSink*>(sink.get())) {
            output->pb = avio->context();
        } else {
            session.outputAvio = ff::make_avio_context(kImplSinkBufferSize, true, sink.get(), nullptr, &ff::sink_write_packet, nullptr);
            output->pb = session.outputAvio.get();
        }
    }
    return outputName;
}

// Video first, then audio, then text.
bool TranscoderImpl::makeStreamTranscoders(Session& session) {
    AVFormatContext* input = session.input.get();
    AVFormatContext* output = session.output.context;
    const auto configure = [&](AVMediaType kind, StreamSelection selection) {
        std::vector<std::unique_ptr<StreamTranscoder>> made;
        const auto walk = [&](std::size_t limit) {
            for (unsigned i = 0; i < input->nb_streams && made.size() < limit; ++i) {
                if (input->streams[i]->codecpar->codec_type != kind) continue;
                try {
                    made.push_back(makeStreamTranscoder(input, static_cast<int>(i), output, options));
                } catch (const std::runtime_error& error) {
                    logf(tc::LogLevelWarning, "Failed to configure %1% stream at index %2%: %3%", av_get_media_type_string(kind), i, error.what());
                }
            }
        };
        if (selection == StreamSelection::FIRST) {
            const AVCodec* decoder = nullptr;
            const int found = av_find_best_stream(input, kind, -1, -1, &decoder, 0);
            if (found < 0) {
                logf(tc::LogLevelWarning, "Failed to find %1% stream: %2%", av_get_media_type_string(kind), ff::error_string(found));
            } else {
                try {
                    made.push_back(makeStreamTranscoder(input, found, output, options));
                } catch (const std::runtime_error& error) {
                    logf(tc::LogLevelWarning, "Failed to configure %1% stream at index %2%: %3%", av_get_media_type_string(kind), found, error.what());
                    walk(1);
                }
            }
        } else if (selection == StreamSelection::ALL) {
            walk(SIZE_MAX);
        }
        return made;
    };
    auto video = configure(AVMEDIA_TYPE_VIDEO, options.video.streamSelection);
    const bool videoReencoded =
        std::any_of(video.begin(), video.end(), [](const auto& stream) { return dynamic_cast<RecodeStreamTranscoder*>(stream.get()); });
    auto audio = configure(AVMEDIA_TYPE_AUDIO, options.audio.streamSelection);
    auto text = configure(AVMEDIA_TYPE_SUBTITLE, options.text.streamSelection);
    session.videoCount = static_cast<std::int32_t>(video.size());
    session.audioCount = static_cast<std::int32_t>(audio.size());
    session.textCount = static_cast<std::int32_t>(text.size());
    for (auto* list : {&video, &audio, &text})
        for (auto& stream : *list) {
            session.table[stream->sourceIndex] = stream.get();
            session.owned.push_back(std::move(stream));
        }
    return videoReencoded;
}

void TranscoderImpl::writeHeader(Session& session, const std::string& outputName, bool videoReencoded) {
    AVFormatContext* output = session.output.context;
    const AVOutputFormat* muxer = output->oformat;
    std::map<std::string, std::string> muxerOptions;
    if (std::string_view(muxer->name) == "mp4") muxerOptions["movflags"] = "frag_keyframe";
    if (std::string_view(muxer->name) == "hls") {
        const ContainerOptions& container = options.container;
        if (container.firstChunkIndex) muxerOptions["start_number"] = std::to_string(*container.firstChunkIndex);
        if (container.chunkDuration) {
            char duration[32];
            std::snprintf(duration, sizeof duration, "%.*g", 9, static_cast<double>(*container.chunkDuration));
            muxerOptions["hls_time"] = duration;
        }
        // A finite source's segments all stay listed and on disk: a player reads them at its own
        // pace, however far ahead the transcode has got.
        if (sourceFinite) muxerOptions["hls_list_size"] = "0";
        else if (container.chunkCount) muxerOptions["hls_list_size"] = std::to_string(*container.chunkCount);
        // The encoder places a key frame there (a copied stream has only the source's).
        if (videoReencoded && container.chunkDuration.value_or(2.0f) > firstHlsChunkSeconds)
            muxerOptions["hls_init_time"] = std::to_string(firstHlsChunkSeconds);
        muxerOptions["hls_base_url"] = container.playlistUrlPrefix.value_or("");
        muxerOptions["hls_segment_filename"] = tempPath->path() + "/%d.ts";
        if (!sourceFinite) muxerOptions["hls_flags"] = "delete_segments";
    }
    {
        ImplDictionary dictionary(muxerOptions);
        ff::check(avformat_write_header(output, &dictionary.dictionary));
        session.output.headerWritten = true;
    }
    opened(TranscoderOpening::OPEN);
    av_dump_format(output, 0, outputName.c_str(), 1);
    implLogStartTimes(output);
}

void TranscoderImpl::runTasks(Session& session) {
    std::vector<std::future<void>> tasks;
    tasks.push_back(implLaunch([this, &session] { readTask(session); }));

    const unsigned hardware = std::thread::hardware_concurrency();
    const int taskCount = std::max(1, static_cast<int>(std::min<std::size_t>(hardware, session.table.size())));
    session.liveTranscoderTasks = taskCount;
    for (int i = 0; i < taskCount; ++i) {
        tasks.push_back(implLaunch([this, &session, number = i + 1, taskCount] { transcoderTask(session, number, taskCount); }));
    }

    tasks.push_back(implLaunch([this, &session] { writeTask(session); }));

    std::exception_ptr failure;
    for (auto& task : tasks) task.wait();
    for (auto& task : tasks) {
        try {
            task.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    sourceFinished = session.readToEnd && sourceFinite && !stopRequested;
}

void TranscoderImpl::readTask(Session& session) {
    AVFormatContext* input = session.input.get();
    const auto endOfInput = [&] {
        log(tc::LogLevelVerbose, "Transcode session read task sending EOS to all streams");
        {
            std::lock_guard<std::mutex> guard(session.workLock);
            for (auto& [index, stream] : session.table) stream->queueEndOfStream();
            session.readDone = true;
        }
        session.workSignal.notify_all();
    };
    try {
        log(tc::LogLevelVerbose, "Transcode session read task started");
        while (!stopRequested && !session.writeFailed) {
            if (sink && !sink->isOpen()) {
                log(tc::LogLevelInfo, "The sink has closed; abandoning the session");
                abandon();
                break;
            }
            if (const std::int32_t requested = requestedBitRate.exchange(0)) {
                const BitRateSplit split = splitBitRate(requested, session.videoCount, session.audioCount, session.textCount);
                session.videoTargetRate = split.video;
                session.audioTargetRate = split.audio;
                const std::int64_t videoTotal = std::int64_t{session.videoCount} * split.video;
                const std::int64_t audioTotal = std::int64_t{session.audioCount} * split.audio;
                const std::int64_t minimum = split.overhead + videoTotal + audioTotal;
                if (requested < minimum)
                    logf(tc::LogLevelWarning, "Estimated minimum total bitrate (%1%) is greater than requested bitrate (%2%). Estimated mux overhead = %3%, video = %4%, audio = %5%",
                         minimum, requested, split.overhead, videoTotal, audioTotal);
            }
            {
                std::unique_lock<std::mutex> guard(session.workLock);
                while (session.queuedPackets() >= kImplMaxQueuedPackets && !stopRequested)
                    session.workSignal.wait_for(guard, kImplWaitSlice);
            }
            ff::PacketPtr packet = ff::make_packet();
            const int result = av_read_frame(input, packet.get());
            if (result == AVERROR_EOF) {
                log(tc::LogLevelInfo, "av_read_frame returned EOF; done reading from demux");
                session.readToEnd = true;
                break;
            }
            if (result < 0) {
                if (stopRequested) break;  // interrupted by stop()
                log(tc::LogLevelWarning, "av_read_frame failed fetching packet from demux");
                throw ff::exception(result);
            }
            const auto found = session.table.find(packet->stream_index);
            if (found == session.table.end()) continue;
            {
                std::lock_guard<std::mutex> guard(session.workLock);
                found->second->queuePacket(packet.get());
            }
            session.workSignal.notify_all();
        }
        endOfInput();
        log(tc::LogLevelVerbose, "Transcode session read task done");
    } catch (const std::exception& error) {
        logf(tc::LogLevelError, "Transcode session read task aborting with exception: %1%", error.what());
        stopRequested = true;
        endOfInput();
        throw;
    }
}

void TranscoderImpl::transcoderTask(Session& session, int number, int taskCount) {
    struct Leaving {
        Session& session;
        ~Leaving() {
            --session.liveTranscoderTasks;
            session.outputProgressed();
        }
    } leaving{session};
    try {
        logf(tc::LogLevelVerbose, "Transcode session transcoder task %1% of %2% started", number, taskCount);
        for (;;) {
            std::future<void> unit;
            StreamTranscoder* stream = nullptr;
            {
                std::unique_lock<std::mutex> guard(session.workLock);
                for (;;) {
                    if (abandoned) {
                        logf(tc::LogLevelVerbose, "Transcode session transcoder task %1% of %2% abandoned", number, taskCount);
                        return;
                    }
                    for (const AVMediaType pass : {AVMEDIA_TYPE_SUBTITLE, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_UNKNOWN}) {
                        for (auto& [index, candidate] : session.table) {
                            if (pass != AVMEDIA_TYPE_UNKNOWN && candidate->mediaType() != pass) continue;
                            unit = candidate->takeWork();
                            if (unit.valid()) {
                                stream = candidate;
                                break;
                            }
                        }
                        if (stream) break;
                    }
                    if (stream) break;
                    // Done once the input has ended and every queue is drained (or nobody
                    // will take the output any more).
                    if ((session.readDone && session.queuesEmpty()) || session.writeFailed) {
                        logf(tc::LogLevelVerbose, "Transcode session transcoder task %1% of %2% done", number, taskCount);
                        return;
                    }
                    session.workSignal.wait_for(guard, kImplWaitSlice);
                }
            }
            const AVMediaType type = stream->mediaType();
            if (type == AVMEDIA_TYPE_AUDIO && session.audioTargetRate) stream->setBitRate(session.audioTargetRate);
            if (type == AVMEDIA_TYPE_VIDEO && session.videoTargetRate) stream->setBitRate(session.videoTargetRate);
            unit.get();
            unit = {};
            session.outputProgressed();
            session.workSignal.notify_all();
        }
    } catch (const std::exception& error) {
        logf(tc::LogLevelError, "Transcode session transcoder task %1% of %2% aborting with exception: %3%", number, taskCount, error.what());
        stopRequested = true;
        throw;
    }
}

void TranscoderImpl::writeTask(Session& session) {
    AVFormatContext* output = session.output.context;
    try {
        log(tc::LogLevelVerbose, "Transcode session write task started");
        std::map<int, std::int64_t> lastDts;
        const int flags = output->oformat->flags;
        const auto writeInOrder = [&](ff::PacketPtr packet) {
            const int target = packet->stream_index;
            if (!(flags & AVFMT_NOTIMESTAMPS)) {
                const auto last = lastDts.find(target);
                if (packet->dts == AV_NOPTS_VALUE) {
                    logf(tc::LogLevelWarning, "Transcode session write task dropping packet for stream %1% with no DTS", target);
                    return;
                } else if (last == lastDts.end()) {
                    lastDts[target] = packet->dts;
                } else if (!(flags & AVFMT_TS_NEGATIVE) && packet->pts < 0) {
                    logf(tc::LogLevelWarning, "Transcode session write task dropping packet for stream %1% with PTS %2% < 0", target, packet->pts);
                    return;
                } else if (packet->dts < last->second) {
                    logf(tc::LogLevelWarning, "Transcode session write task dropping packet for stream %1% with DTS %2% < previous DTS %3%",
                         target, packet->dts, last->second);
                    return;
                } else if (packet->dts == last->second && !(flags & AVFMT_TS_NONSTRICT)) {
                    logf(tc::LogLevelWarning, "Transcode session write task dropping packet for stream %1% with DTS %2% == previous DTS %3%",
                         target, packet->dts, last->second);
                    return;
                } else {
                    last->second = packet->dts;
                }
            }
            const int size = packet->size;  // the muxer takes the packet
            ff::check(av_interleaved_write_frame(output, packet.get()));
            // The open segment counts as it grows, not only once it ends: a source whose
            // timestamps never reach the next boundary would make one segment of all of it.
            ImplOutputOpens& opens = session.outputOpens;
            if (opens.gate && !opens.gate->segmentGrowing(opens.segmentBytes += static_cast<std::uint64_t>(size))) {
                log(tc::LogLevelInfo, "The segment gate has ended the output; abandoning the session");
                abandon();
            }
        };
        for (;;) {
            // Read before the look: packets pushed by a task that has since ended are seen.
            const std::uint64_t unitsSeen = session.outputUnits;
            const bool transcodersDone = session.liveTranscoderTasks == 0;
            // The streams go to the muxer in time order, the earliest packet of all first: a
            // stream drained whole before the next would leave the others behind by as much as
            // was queued (all of a file read while the output waited), and the muxer would cut
            // chunks without them. A stream with input still queued and no output yet may
            // have the earliest packet to come: it is waited for.
            StreamTranscoder* earliest = nullptr;
            std::int64_t earliestTime = 0;
            bool awaited = false;
            for (auto& [index, stream] : session.table) {
                if (const std::optional<std::int64_t> time = stream->nextPacketTime()) {
                    if (!earliest || *time < earliestTime) {
                        earliest = stream;
                        earliestTime = *time;
                    }
                } else if (stream->queuedEntries() > 0) {
                    awaited = true;
                }
            }
            if (abandoned) {
                log(tc::LogLevelVerbose, "Transcode session write task abandoned");
                return;
            }
            if (earliest && (!awaited || transcodersDone)) {
                if (ff::PacketPtr packet = earliest->nextPacket()) writeInOrder(std::move(packet));
                continue;
            }
            if (!earliest && transcodersDone) {
                log(tc::LogLevelVerbose, "Transcode session write task done");
                return;
            }
            session.waitForOutput(unitsSeen);
        }
    } catch (const std::exception& error) {
        if (abandoned || (sink && !sink->isOpen())) {
            // Its gate ended the output, or its reader has gone: nobody wants what is left.
            if (!abandoned) log(tc::LogLevelInfo, "The sink has closed; abandoning the session");
            logf(tc::LogLevelVerbose, "Transcode session write task abandoned: %1%", error.what());
            abandon();
            session.writeFailed = true;
            session.workSignal.notify_all();
            return;
        }
        logf(tc::LogLevelError, "Transcode session write task aborting with exception: %1%", error.what());
        stopRequested = true;
        session.writeFailed = true;
        session.workSignal.notify_all();
        throw;
    }
}

}  // namespace tc
