#include "activities/SharedReplyParse.h"

#include <algorithm>
#include <optional>

#include "activities/ActivityController.h"
#include "activities/ReceivedFeedbackReport.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"

std::shared_ptr<SharedReplyParse> SharedReplyParse::make(const std::shared_ptr<CommandController>& line, std::uint64_t view) {
    std::shared_ptr<SharedReplyParse> made(new SharedReplyParse(line, view));
    made->parser_ = CommandParser::commandParserWithDelegate(made.get(), std::weak_ptr<FeedbackActivityState>(made), feedbackRoutingTable());
    return made;
}

SharedReplyParse::SharedReplyParse(const std::shared_ptr<CommandController>& line, std::uint64_t view)
    : line_(line), lineAddress_(line.get()), view_(view) {
    if (RunLoop* loop = RunLoop::current()) loop_ = loop->shared_from_this();
}

SharedReplyParse::~SharedReplyParse() {
    if (parser_) parser_->detach();
}

bool SharedReplyParse::isFor(const CommandController& line, std::uint64_t view) const {
    return lineAddress_ == &line && view_ == view && !line_.expired();
}

void SharedReplyParse::releaseOnItsLoop(std::shared_ptr<SharedReplyParse> parse) {
    if (!parse) return;
    const std::shared_ptr<RunLoop> loop = parse->loop_.lock();
    if (!loop || loop->isCurrent()) return;
    loop->perform([parse = std::move(parse)]() mutable { parse.reset(); });
}

// The members change rarely against the replies: an unchanged list keeps what is known of them.
void SharedReplyParse::setMembers(const std::vector<std::shared_ptr<ActivityController>>& members) {
    const std::vector<Member>& kept = *members_;
    const bool unchanged = members.size() == kept.size() &&
                           std::equal(members.begin(), members.end(), kept.begin(), [](const auto& given, const Member& member) { return given == member.controller; });
    if (!unchanged) {
        auto next = std::make_shared<std::vector<Member>>();
        next->reserve(members.size());
        for (const auto& controller : members) {
            const auto known = std::find_if(kept.begin(), kept.end(), [&](const Member& member) { return member.controller == controller; });
            next->push_back(known != kept.end() ? *known : Member{controller});
        }
        members_ = std::move(next);
    }
    const std::shared_ptr<ActivityController> current = reader();
    if (!current || std::find(members.begin(), members.end(), current) == members.end())
        reader_ = members.empty() ? std::weak_ptr<ActivityController>() : members.front();
}

void SharedReplyParse::dropEndedMembersSoon(const std::shared_ptr<SharedReplyParse>& parse) {
    if (!parse || parse->dropAsked_.exchange(true)) return;
    const std::shared_ptr<RunLoop> loop = parse->loop_.lock();
    if (!loop) return;  // nothing runs there any more: the members go with the parse
    loop->perform([weak = std::weak_ptr<SharedReplyParse>(parse)] {
        if (const std::shared_ptr<SharedReplyParse> held = weak.lock()) held->dropEndedMembers();
    });
}

void SharedReplyParse::dropEndedMembers() {
    dropAsked_.store(false);
    const auto ended = [](const Member& member) { return member.controller->detached() || member.controller.use_count() == 1; };
    if (std::none_of(members_->begin(), members_->end(), ended)) return;
    auto next = std::make_shared<std::vector<Member>>(*members_);
    std::erase_if(*next, ended);
    members_ = std::move(next);
}

bool SharedReplyParse::parse(CommandController& line, const Value& received, const Value& commandName, const Value& params,
                             const Value& device) {
    return parser_->commandControllerReceived(line, received, commandName, params, device);
}

// An ended member is held only until it is dropped: it counts as gone.
std::vector<std::shared_ptr<ActivityController>> SharedReplyParse::liveMembers() const {
    std::vector<std::shared_ptr<ActivityController>> live;
    live.reserve(members_->size());
    for (const auto& member : *members_)
        if (!member.controller->detached()) live.push_back(member.controller);
    return live;
}

bool SharedReplyParse::alikeFirst(Member& member, const ActivityController& controller, const ActivityController& first) {
    if (&controller == &first) return true;
    const std::uint64_t version = controller.feedbackRolesVersion(), firstVersion = first.feedbackRolesVersion();
    if (member.first != &first || member.version != version || member.firstVersion != firstVersion) {
        member.alikeFirst = controller.seesFeedbackAlike(first);
        member.first = &first;
        member.version = version;
        member.firstVersion = firstVersion;
    }
    return member.alikeFirst;
}

// The device's line is looked up once for all members, not once by each; members alike the first
// live one share its answer.
template <typename Visit>
void SharedReplyParse::forEachMemberWanting(const Value& device, Visit&& visit) {
    if (!device.asDictionary()) return;
    const std::shared_ptr<CommandController> line = TovrinApplication::shared().controllerForDevice(device, false);
    if (!line) return;
    const ActivityController* first = nullptr;
    bool firstWants = false;
    std::uint64_t firstVersion = 0;
    // The list as it stands: one told anew while a member is visited leaves this one, and the
    // members it holds, as they are.
    const std::shared_ptr<std::vector<Member>> members = members_;
    for (Member& member : *members) {
        ActivityController* const controller = member.controller.get();
        if (controller->detached()) continue;
        bool alike = true;
        if (!first) {
            first = controller;
            firstVersion = first->feedbackRolesVersion();
            firstWants = controller->wantsFeedbackFromController(line.get());
        } else {
            // Mostly known: neither's roles moved since it was last compared with this first.
            const bool known = member.first == first && member.firstVersion == firstVersion && member.version == controller->feedbackRolesVersion();
            alike = known ? member.alikeFirst : alikeFirst(member, *controller, *first);
        }
        // Visited from one place, so that the visit is made part of the walk.
        if (alike ? firstWants : controller->wantsFeedbackFromController(line.get())) visit(*controller, alike);
    }
}

std::vector<SharedReplyParse::Wanting> SharedReplyParse::membersWanting(const Value& device) {
    std::vector<Wanting> wanting;
    forEachMemberWanting(device, [&](ActivityController& controller, bool alike) { wanting.push_back({controller.shared_from_this(), alike}); });
    return wanting;
}

// --- CommandParserDelegate ---

// Asked before each feedback: the first member that wants it answers, without a list of them all.
bool SharedReplyParse::wantsFeedbackForDevice(const Value& device) {
    if (!device.asDictionary()) return false;
    const std::shared_ptr<CommandController> line = TovrinApplication::shared().controllerForDevice(device, false);
    if (!line) return false;
    const ActivityController* first = nullptr;
    const std::shared_ptr<std::vector<Member>> members = members_;
    for (Member& member : *members) {
        const ActivityController* const controller = member.controller.get();
        if (controller->detached()) continue;
        if (first && alikeFirst(member, *controller, *first)) continue;  // it answers as the first did: no
        if (controller->wantsFeedbackFromController(line.get())) return true;
        if (!first) first = controller;
    }
    return false;
}

// Worked out once by the first member that wants it, when it sees the devices as the first live
// member does; every member alike it then only applies it. Members are visited as they are found:
// a reply's feedback makes no list of them.
void SharedReplyParse::incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) {
    const ReceivedFeedbackReport report(device);
    FeedbackWalk walk;
    walk.code = code;
    walk.value = &value;
    walk.device = &device;
    walk.params = &params;
    // The first found leads. Once it has decided, most of the others follow it: that case is
    // asked first, and kept short.
    forEachMemberWanting(device, [&](ActivityController& controller, bool alike) {
        if (!walk.decision || !alike) return leadOrHandle(controller, alike, walk);
        if (const RunLoop* loop = controller.ownerLoop(); loop != walk.checkedLoop) {
            walk.checkedLoop = loop;
            walk.onCheckedLoop = loop->isCurrent();
        }
        if (walk.volumeTaken && walk.onCheckedLoop && controller.followsWithVolumeOnly(*walk.decision)) controller.takeVolume(*walk.decision, walk.logged);
        else controller.followFeedback(code, value, device, params, *walk.decision, walk.onCheckedLoop);
    });
}

void SharedReplyParse::leadOrHandle(ActivityController& controller, bool alike, FeedbackWalk& walk) {
    if (!walk.found) {
        walk.found = true;
        walk.leads = alike && controller.onItsLoop();
    }
    const Value& device = *walk.device;
    if (!walk.leads || !alike) return controller.incomingFeedback(walk.code, *walk.value, device, *walk.params);
    walk.decision = controller.decideFeedback(walk.code, device.asDictionary() ? device : Value(), *walk.params);
    controller.leadFeedback(walk.code, *walk.value, device, *walk.params, *walk.decision);
    const ActivityController::FeedbackDecision& decision = *walk.decision;
    walk.volumeTaken = walk.code == FeedbackVolume && decision.known && decision.taken && decision.applies && decision.volume;
}

void SharedReplyParse::updateStatus(std::int64_t status, const Value& value, const Value& lastCommand) {
    for (const Wanting& member : membersWanting(lastCommand.objectForKey("device"))) member.controller->updateStatus(status, value, lastCommand);
}

// --- FeedbackActivityState ---

Value SharedReplyParse::device() const {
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
    for (const auto& controller : liveMembers()) controller->guideFeedback(value, code, device);
}

void SharedReplyParse::guidePopPlaylist() {
    for (const auto& controller : liveMembers()) controller->guidePopPlaylist();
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
    for (const auto& controller : liveMembers()) controller->setTunerArray(tunerArray);
}

void SharedReplyParse::updateDevice(const Value& device) {
    for (const auto& controller : liveMembers()) controller->updateDevice(device);
}

void SharedReplyParse::refreshDevice(std::string_view deviceUUID) {
    for (const auto& controller : liveMembers()) controller->refreshDevice(deviceUUID);
}

std::int64_t SharedReplyParse::receiverOnStatus() const {
    const auto controller = reader();
    return controller ? controller->receiverOnStatus() : 0;
}

void SharedReplyParse::setReceiverOnStatus(std::int64_t status) {
    for (const auto& controller : liveMembers()) controller->setReceiverOnStatus(status);
}

bool SharedReplyParse::receiverColdShutdown() const {
    const auto controller = reader();
    return controller && controller->receiverColdShutdown();
}

void SharedReplyParse::resetReceiverFeedback() {
    for (const auto& controller : liveMembers()) controller->resetReceiverFeedback();
}

double SharedReplyParse::dbVolume() const {
    const auto controller = reader();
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
