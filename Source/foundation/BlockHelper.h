#pragma once
// BlockHelper: one vocabulary for running a callback on the main queue, on the default global
// queue or on a given run loop, now or after a delay. Callable from any thread; an empty callback
// (or a missing run loop) does nothing.
//
//   mainQueueBlock(fn)              on the main thread: runs fn before returning; elsewhere: queues
//                                   it on the main queue and returns.
//   mainQueueBlockSync(fn)          on the main thread: runs fn at once; elsewhere: runs it on the main
//                                   queue and waits (the main loop must be running).
//   mainQueueBlock(fn, delay)       on the main queue after the delay; never inside the call, even
//                                   with delay 0 on the main thread.
//   defaultQueueBlock(fn[, delay])  on the default global queue (DispatchQueue::global()).
//   defaultQueueBlockSync(fn)       on the default global queue, while the caller waits.
//   runLoopBlock(loop, fn)          the caller's own loop: runs fn before returning; another loop:
//                                   as runLoopBlockAsync.
//   runLoopBlockAsync(loop, fn)     as runLoopAfterDelay with delay 0, also on the loop's own thread.
//   runLoopAfterDelay(loop, d, fn)  a one-shot Timer of d seconds on the loop; fn runs on its thread.
//
// Queue delays are seconds times 1e9, truncated to nanoseconds. Delayed callbacks cannot be taken
// back: one that belongs to an object captures a weak_ptr and returns when the object has gone.

#include <functional>

class RunLoop;

class BlockHelper {
public:
    using Block = std::function<void()>;

    static void mainQueueBlock(Block block);
    static void mainQueueBlockSync(const Block& block);
    static void mainQueueBlock(Block block, double afterDelay);
    static void defaultQueueBlock(Block block);
    static void defaultQueueBlockSync(const Block& block);
    static void defaultQueueBlock(Block block, double afterDelay);
    static void runLoopBlock(RunLoop* runLoop, Block block);
    static void runLoopBlockAsync(RunLoop* runLoop, Block block);
    static void runLoopAfterDelay(RunLoop* runLoop, double delay, Block block);
};
