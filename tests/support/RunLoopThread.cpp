/*
 * Hands a new thread's run loop to the constructing thread, and ends it through a callback posted
 * to that loop.
 */
#include "support/RunLoopThread.h"

#include <semaphore>

#include "platform/RunLoop.h"

RunLoopThread::RunLoopThread() {
    std::binary_semaphore started{0};
    thread_ = std::thread([this, &started] {
        loop_ = RunLoop::current();
        started.release();
        loop_->run();
        loop_->runForInterval(0.3);
    });
    // Without this wait, loop() could dereference a pointer not yet set.
    started.acquire();
}

RunLoopThread::~RunLoopThread() {
    if (!thread_.joinable()) return;
    loop_->perform([loop = loop_] { loop->stop(); });
    join();
}

void RunLoopThread::join() {
    if (thread_.joinable()) thread_.join();
}
