/*
 * Runs a line's replies through one parser and spreads the results over the members found in the
 * last reply's records. parse() stores the records and picks the reader before it runs the parser,
 * which calls back into this object as its delegate and its activity state. Feedback and status
 * walk MembersWanting, which asks one member per group whether the device is wanted. Setters go to
 * all attached members, while getters ask the reader and give an empty or default value when it is
 * gone.
 */
#include "activities/SharedReplyParse.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "activities/ActivityController.h"
#include "activities/ReceivedFeedbackReport.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"

std::shared_ptr<SharedReplyParse> SharedReplyParse::make(const std::shared_ptr<CommandController>& line, std::uint64_t view) {
    std::shared_ptr<SharedReplyParse> made(new SharedReplyParse(line, view));
    // The parser needs a weak pointer to this object, which exists only once a shared_ptr owns it,
    // so the parser is made here and not in the constructor.
    made->parser_ = CommandParser::commandParserWithDelegate(made.get(), std::weak_ptr<FeedbackActivityState>(made), feedbackRoutingTable());
    return made;
}

SharedReplyParse::SharedReplyParse(const std::shared_ptr<CommandController>& line, std::uint64_t view) : line_(line), view_(view) {
    // Made on a thread without a run loop, loop_ stays empty, and releaseOnItsLoop then drops its
    // hold on the calling thread.
    if (RunLoop* loop = RunLoop::current()) loop_ = loop->shared_from_this();
}

SharedReplyParse::~SharedReplyParse() {
    // The parser was given this object as a plain delegate pointer and is itself shared, so it is
    // detached before the pointer goes stale.
    if (parser_) parser_->detach();
}

bool SharedReplyParse::isFor(const CommandController& line, std::uint64_t view) const { return view_ == view && isForLine(line); }

// Compares identity, not contents. Once the line is gone the lock gives null, which equals no
// controller's address, so a dead line matches nothing.
bool SharedReplyParse::isForLine(const CommandController& line) const { return line_.lock().get() == &line; }

void SharedReplyParse::releaseOnItsLoop(std::shared_ptr<SharedReplyParse> parse) {
    if (!parse) return;
    const std::shared_ptr<RunLoop> loop = parse->loop_.lock();
    // On the right loop, or with the loop gone, returning is enough: the by-value parameter gives
    // up its hold on this thread.
    if (!loop || loop->isCurrent()) return;
    // The hold moves into the block, so nothing is kept here that could be the last one. `loop` is
    // a separate strong pointer and stays usable after the move.
    loop->perform([parse = std::move(parse)]() mutable { parse.reset(); });
}

bool SharedReplyParse::parse(const std::shared_ptr<LineRecord>& record, const std::shared_ptr<LineRecord>& other, CommandController& line,
                             const Value& received, const Value& commandName, const Value& params, const Value& device) {
    // Both records must be in place before the parser runs, because its callbacks walk them
    // through Members.
    record_ = record;
    other_ = other;
    // The member read from stays while it is one.
    const std::shared_ptr<ActivityController> current = reader_.lock();
    // The reply's own record is asked first, and `other` only when that gives no reader. With
    // neither, reader_ becomes empty and the getters answer with their defaults.
    std::shared_ptr<ActivityController> chosen = record ? record->readerOfView(view_, current, readerRank_) : nullptr;
    if (!chosen && other) chosen = other->readerOfView(view_, current, readerRank_);
    reader_ = chosen;
    return parser_->commandControllerReceived(line, received, commandName, params, device);
}

SharedReplyParse::Members::Members(const SharedReplyParse& parse) {
    if (!parse.record_) return;
    first_.emplace(*parse.record_, LineRecord::Walk::Of::view, parse.view_);
    if (!parse.other_) return;
    second_.emplace(*parse.other_, LineRecord::Walk::Of::view, parse.view_);
    a_ = first_->next();
    b_ = second_->next();
}

const LineRecord::Met* SharedReplyParse::Members::merged() {
    // Both records in order; a member of both (the same place) once. Kept here: a walk's next
    // batch takes the place of what it handed out.
    if (!a_ && !b_) return nullptr;
    // Takes the lower rank, and `a_` on a tie. With ranks 1, 3 in the first record and 2, 3 in the
    // second it hands out 1, 2, 3: at the tie the first record's 3 is taken and both walks step
    // on.
    if (a_ && (!b_ || !(*b_->rank < *a_->rank))) {
        met_ = *a_;
        // The tie is tested before `a_` moves on, since the next batch replaces what `a_` points
        // to.
        if (b_ && !(*a_->rank < *b_->rank)) b_ = second_->next();
        a_ = first_->next();
    } else {
        met_ = *b_;
        b_ = second_->next();
    }
    return &met_;
}

template <typename State>
class SharedReplyParse::MembersWanting {
public:
    // The device's line is looked up once for all of them.
    MembersWanting(const SharedReplyParse& parse, const Value& device)
        : members_(parse), line_(device.asDictionary() ? TovrinApplication::shared().controllerForDevice(device, false) : nullptr) {}
    // The next one (its group's state in `state`); nothing at the end. Mostly a member of the group
    // met last: that one is found at once.
    ActivityController* next(State*& state) {
        for (;;) {
            if (at_ == batch_.end() && !nextBatch()) return nullptr;
            const LineRecord::Met& met = *at_++;
            // Group 0 marks a member alone, so it never shares the remembered answer or state of
            // the one before it.
            if (met.group != 0 && last_ && last_->group == met.group) {
                // A group's answer says nothing about detachment, so that is checked for each
                // member.
                if (!last_->wants || met.controller->detached()) continue;
                state = &last_->state;
                return met.controller;
            }
            if (ActivityController* controller = firstOfGroup(met, state)) return controller;
        }
    }

private:
    // `state` starts value-initialised: false for bool, no pass for an optional one. It lives as
    // long as the walk, which is how a lead's decision reaches its followers.
    struct Seen {
        std::uint64_t group;
        bool wants;
        State state;
    };
    // Without a controller for the device nobody can want it, so the walk ends before any record
    // is read.
    bool nextBatch() {
        if (!line_) return false;
        batch_ = members_.batch();
        at_ = batch_.begin();
        return at_ != batch_.end();
    }
    // A member of another group than the last one met: its group's answer is found, or asked of it.
    ActivityController* firstOfGroup(const LineRecord::Met& met, State*& state) {
        ActivityController* const controller = met.controller;
        // Checked before the group is asked, so a detached member never answers for the others.
        if (controller->detached()) return nullptr;
        if (met.group == 0) {
            state = nullptr;
            return controller->wantsFeedbackFromController(line_.get()) ? controller : nullptr;
        }
        const auto seen = std::find_if(groups_.begin(), groups_.end(), [&](const Seen& known) { return known.group == met.group; });
        // Growing groups_ can move its elements. last_ is set again in the same step, but a state
        // pointer from an earlier next() may be stale, so callers use only the latest.
        last_ = seen != groups_.end() ? &*seen : &groups_.emplace_back(Seen{met.group, controller->wantsFeedbackFromController(line_.get()), State{}});
        state = &last_->state;
        return last_->wants ? controller : nullptr;
    }

    Members members_;
    std::span<const LineRecord::Met> batch_;
    // Equal to the end of the empty batch, so the first next() fetches one.
    std::span<const LineRecord::Met>::iterator at_ = batch_.end();
    std::shared_ptr<CommandController> line_;
    // Mostly one group: no allocation for a few.
    boost::container::small_vector<Seen, 2> groups_;
    Seen* last_ = nullptr;
};

template <typename Set>
void SharedReplyParse::forEachAttached(Set&& set) {
    Members members(*this);
    for (std::span<const LineRecord::Met> batch; !(batch = members.batch()).empty();)
        for (const LineRecord::Met& met : batch)
            if (!met.controller->detached()) set(*met.controller);
}

// --- CommandParserDelegate ---

bool SharedReplyParse::wantsFeedbackForDevice(const Value& device) {
    // Required by next() but not read: the first taker settles the answer.
    bool* group;
    return MembersWanting<bool>(*this, device).next(group) != nullptr;
}

// A group's first member on its loop decides, leads and hands its decision to the others of its
// group, which follow it; members are visited as they are found: a feedback makes no list of them.
void SharedReplyParse::incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) {
    using Pass = ActivityController::FeedbackPass;
    const ReceivedFeedbackReport report(device);
    MembersWanting<std::optional<Pass>> wanting(*this, device);
    std::optional<Pass>* pass = nullptr;
    while (ActivityController* controller = wanting.next(pass)) {
        // A decision already made for the group is tested first, so later members follow it and do
        // not decide again.
        if (pass && *pass) {
            controller->followFeedback(**pass);
        } else if (!controller->onItsLoop()) {
            // The group's slot stays empty here, so its next member that is on its own loop can
            // still lead.
            controller->incomingFeedback(code, value, device, params);  // decided on its own loop
        } else {
            std::optional<Pass> alone;
            // Binds to the group's slot when there is one, so followers see the decision. A member
            // alone uses the local, which ends with this turn.
            std::optional<Pass>& led = pass ? *pass : alone;
            // The decision gets an empty value for a device that is not a dictionary, while the
            // pass keeps the device as it came.
            led.emplace(code, value, device, params, controller->decideFeedback(code, device.asDictionary() ? device : Value(), params));
            controller->leadFeedback(*led);
        }
    }
}

void SharedReplyParse::updateStatus(std::int64_t status, const Value& value, const Value& lastCommand) {
    MembersWanting<bool> wanting(*this, lastCommand.objectForKey("device"));
    bool* group;
    while (ActivityController* controller = wanting.next(group)) controller->updateStatus(status, value, lastCommand);
}

// --- FeedbackActivityState ---

Value SharedReplyParse::device() const {
    // The lock holds the reader alive for the length of the call; the other getters do the same.
    const auto controller = reader();
    return controller ? controller->device() : Value();
}

Array SharedReplyParse::devices() const {
    const auto controller = reader();
    return controller ? controller->devices() : Array::make();
}

Value SharedReplyParse::receiverDevice() const {
    const auto controller = reader();
    return controller ? controller->receiverDevice() : Value();
}

std::int64_t SharedReplyParse::receiverZone() const {
    const auto controller = reader();
    return controller ? controller->receiverZone() : 0;
}

Value SharedReplyParse::progressDevice() const {
    const auto controller = reader();
    return controller ? controller->progressDevice() : Value();
}

Value SharedReplyParse::guideDevice() const {
    const auto controller = reader();
    return controller ? controller->guideDevice() : Value();
}

Value SharedReplyParse::shadowDevice() const {
    const auto controller = reader();
    return controller ? controller->shadowDevice() : Value();
}

GuideDelegate* SharedReplyParse::guideDelegate() const {
    const auto controller = reader();
    return controller ? controller->guideDelegate() : nullptr;
}

void SharedReplyParse::guideFeedback(const Value& value, std::int32_t code, const Value& device) {
    // Goes to every attached member of the view, without asking whether it wants the device.
    forEachAttached([&](ActivityController& controller) { controller.guideFeedback(value, code, device); });
}

void SharedReplyParse::guidePopPlaylist() {
    forEachAttached([&](ActivityController& controller) { controller.guidePopPlaylist(); });
}

std::shared_ptr<TovrinCodeSet> SharedReplyParse::receiverCodeSet() const {
    const auto controller = reader();
    return controller ? controller->receiverCodeSet() : nullptr;
}

Value SharedReplyParse::tunerArray() const {
    const auto controller = reader();
    return controller ? controller->tunerArray() : Value();
}

void SharedReplyParse::setTunerArray(const Value& tunerArray) {
    forEachAttached([&](ActivityController& controller) { controller.setTunerArray(tunerArray); });
}

void SharedReplyParse::updateDevice(const Value& device) {
    forEachAttached([&](ActivityController& controller) { controller.updateDevice(device); });
}

void SharedReplyParse::refreshDevice(std::string_view deviceUUID) {
    forEachAttached([&](ActivityController& controller) { controller.refreshDevice(deviceUUID); });
}

std::int64_t SharedReplyParse::receiverOnStatus() const {
    const auto controller = reader();
    return controller ? controller->receiverOnStatus() : 0;
}

void SharedReplyParse::setReceiverOnStatus(std::int64_t status) {
    forEachAttached([&](ActivityController& controller) { controller.setReceiverOnStatus(status); });
}

bool SharedReplyParse::receiverColdShutdown() const {
    const auto controller = reader();
    return controller && controller->receiverColdShutdown();
}

void SharedReplyParse::resetReceiverFeedback() {
    forEachAttached([&](ActivityController& controller) { controller.resetReceiverFeedback(); });
}

double SharedReplyParse::dbVolume() const {
    const auto controller = reader();
    // Without a reader the answer is -1000.0, not 0 as for the zone and the on status.
    return controller ? controller->dbVolume() : -1000.0;
}

std::string SharedReplyParse::receiverModeName() const {
    const auto controller = reader();
    return controller ? controller->receiverModeName() : std::string();
}

std::string SharedReplyParse::receiverInputName() const {
    const auto controller = reader();
    return controller ? controller->receiverInputName() : std::string();
}

bool SharedReplyParse::showMediaDisplay() const {
    const auto controller = reader();
    return controller && controller->showMediaDisplay();
}
