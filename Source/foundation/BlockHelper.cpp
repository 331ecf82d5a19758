/*
 * Passes callbacks to the main queue, the default global queue or a timer on a run loop. The
 * queueing calls take the block by value and move it along, since it outlives the call; the
 * waiting calls borrow it by reference. Run loop calls end in runLoopAfterDelay, unless the loop
 * is the caller's own.
 */
#include "foundation/BlockHelper.h"

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/ThreadHelpers.h"
#include "platform/Timer.h"

void BlockHelper::mainQueueBlock(Block block) {
    // Calling an empty std::function throws, so it is turned away here, before it can reach a
    // queue.
    if (!block) return;
    if (isMainThread()) {
        block();
    } else {
        DispatchQueue::main().async(std::move(block));
    }
}

void BlockHelper::mainQueueBlockSync(const Block& block) {
    if (!block) return;
    DispatchQueue::main().sync(block);  // runs inline on the main thread
}

void BlockHelper::mainQueueBlock(Block block, double afterDelay) {
    if (!block) return;
    DispatchQueue::main().asyncAfter(afterDelay, std::move(block));
}

void BlockHelper::defaultQueueBlock(Block block) {
    if (!block) return;
    DispatchQueue::global().async(std::move(block));
}

void BlockHelper::defaultQueueBlockSync(const Block& block) {
    if (!block) return;
    DispatchQueue::global().sync(block);
}

void BlockHelper::defaultQueueBlock(Block block, double afterDelay) {
    if (!block) return;
    DispatchQueue::global().asyncAfter(afterDelay, std::move(block));
}

void BlockHelper::runLoopBlock(RunLoop* runLoop, Block block) {
    if (!runLoop || !block) return;
    if (runLoop->isCurrent()) {
        block();
    } else {
        runLoopAfterDelay(runLoop, 0, std::move(block));
    }
}

// Needs no check of its own: runLoopAfterDelay turns away a null loop and an empty block.
void BlockHelper::runLoopBlockAsync(RunLoop* runLoop, Block block) { runLoopAfterDelay(runLoop, 0, std::move(block)); }

void BlockHelper::runLoopAfterDelay(RunLoop* runLoop, double delay, Block block) {
    if (!runLoop || !block) return;
    // A one-shot timer invalidates itself after its callback.
    Timer::scheduledTimer(*runLoop, delay, false, [block = std::move(block)](Timer&) { block(); });
}
