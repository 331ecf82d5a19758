#pragma once
// A run loop on a thread of its own, for the streams and peers a test or benchmark drives:
//   RunLoopThread server;
//   server.loop().perform([&] { ... });
//   server.loop().perform([&] { server.loop().stop(); });
//   server.join();
// Once its loop stops, the thread runs it 0.3 s more so that streams' shutdowns finish.
// Destroying it without join() stops the loop and joins.

#include <thread>

class RunLoop;

class RunLoopThread {
public:
    RunLoopThread();
    ~RunLoopThread();
    RunLoopThread(const RunLoopThread&) = delete;
    RunLoopThread& operator=(const RunLoopThread&) = delete;

    RunLoop& loop() const { return *loop_; }
    void join();

private:
    RunLoop* loop_ = nullptr;
    std::thread thread_;
};
