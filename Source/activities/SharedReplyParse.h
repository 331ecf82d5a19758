#pragma once
// SharedReplyParse: one parse of a device line's replies for all the keyed controllers (command
// sessions, trigger runs, hub relay) that see the line alike. A press without a kept session makes
// a controller each time, and they live for seconds: each parsing every reply of a chatty device
// would make the line's cost grow with the presses.
//
//   auto shared = SharedReplyParse::make(line, view);        // once per line and view
//   shared->setMembers(membersForThisReply);                  // in routing order
//   bool goOn = shared->parse(line, received, name, params, device);
//
// Its parser keeps one line buffer and one set of family states for the line and view, whichever
// members come and go. What the parser emits goes to each member that wants the device, as its
// own parser's would; what it sets on its activity (tuner list, device records, receiver state,
// guide results) is set on every member; what it reads of its activity comes from one member, the
// same one reply after reply while it stays a member.
//
// Members that see their devices alike (ActivityController::seesFeedbackAlike, kept per member
// while neither's roles change) decide the same for each feedback: whether they want the device,
// and how the feedback applies. The first member that wants a feedback works that out and sends
// what goes out of it (events, the feedback cache, the pure controller's copy); the others alike
// only apply it to their own state. A member that sees the devices otherwise handles it in full.
//
// Threads: made, fed and told its members on the line's loop; released on that loop too
// (releaseOnItsLoop), so that no family callback of its parser runs while it goes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "activities/ActivityController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"

class CommandController;
class RunLoop;

class SharedReplyParse final : public CommandParserDelegate, public FeedbackActivityState {
public:
    // `view` names the members' common view of their devices (the manager's number for it).
    static std::shared_ptr<SharedReplyParse> make(const std::shared_ptr<CommandController>& line, std::uint64_t view);
    ~SharedReplyParse() override;
    SharedReplyParse(const SharedReplyParse&) = delete;
    SharedReplyParse& operator=(const SharedReplyParse&) = delete;

    bool isFor(const CommandController& line, std::uint64_t view) const;
    bool isForLine(const CommandController& line) const { return lineAddress_ == &line; }
    bool lineGone() const { return line_.expired(); }
    // Drops the last hold on `parse` on the loop it was made on (at once when that is this one, or
    // when that loop has ended).
    static void releaseOnItsLoop(std::shared_ptr<SharedReplyParse> parse);

    // Held by the parse until a later list leaves them out, or until they end (dropEndedMembersSoon):
    // a reply's walk over them takes no hold of its own.
    void setMembers(const std::vector<std::shared_ptr<ActivityController>>& members);
    // A controller has left the manager's tables: on its loop, `parse` lets go of the members that
    // have ended (detached, or held by nothing else), so that none outlives its session for long.
    // From any thread; one request at a time.
    static void dropEndedMembersSoon(const std::shared_ptr<SharedReplyParse>& parse);
    bool parse(CommandController& line, const Value& received, const Value& commandName, const Value& params, const Value& device);

    // --- CommandParserDelegate: to each member that wants the device ---
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override;
    void updateStatus(std::int64_t status, const Value& value, const Value& lastCommand) override;
    bool wantsFeedbackForDevice(const Value& device) override;

    // --- FeedbackActivityState: read from one member, set on all ---
    Value device() const override;
    Array devices() const override;
    Value receiverDevice() const override;
    std::int64_t receiverZone() const override;
    Value progressDevice() const override;
    Value guideDevice() const override;
    Value shadowDevice() const override;
    GuideDelegate* guideDelegate() const override;
    void guideFeedback(const Value& value, std::int32_t code, const Value& device) override;
    void guidePopPlaylist() override;
    std::shared_ptr<TovrinCodeSet> receiverCodeSet() const override;
    Value tunerArray() const override;
    void setTunerArray(const Value& tunerArray) override;
    void updateDevice(const Value& device) override;
    void refreshDevice(std::string_view deviceUUID) override;
    std::int64_t receiverOnStatus() const override;
    void setReceiverOnStatus(std::int64_t status) override;
    bool receiverColdShutdown() const override;
    void resetReceiverFeedback() override;
    double dbVolume() const override;
    std::string receiverModeName() const override;
    std::string receiverInputName() const override;
    bool showMediaDisplay() const override;

private:
    SharedReplyParse(const std::shared_ptr<CommandController>& line, std::uint64_t view);
    std::shared_ptr<ActivityController> reader() const { return reader_.lock(); }
    struct Member {
        std::shared_ptr<ActivityController> controller;
        // Whether it sees the devices as the first live member does, at both one's roles' versions.
        std::uint64_t version = 0, firstVersion = 0;
        const ActivityController* first = nullptr;
        bool alikeFirst = false;
    };
    struct Wanting {
        std::shared_ptr<ActivityController> controller;
        bool alikeFirst = false;
    };
    // Live members whose line for `device` is one of theirs, in order.
    std::vector<Wanting> membersWanting(const Value& device);
    // Calls visit(controller, alikeFirst) for each of them, in order.
    template <typename Visit>
    void forEachMemberWanting(const Value& device, Visit&& visit);
    std::vector<std::shared_ptr<ActivityController>> liveMembers() const;
    // One feedback's walk over the members (incomingFeedback): who leads, and what it decided.
    struct FeedbackWalk {
        std::int32_t code = 0;
        const Value *value = nullptr, *device = nullptr, *params = nullptr;
        bool found = false, leads = false;
        std::optional<ActivityController::FeedbackDecision> decision;
        // The decision's volume in the format it was read in: a follower in that format only takes it.
        bool volumeTaken = false;
        bool logged = TovrinLogGate::passes(TovrinLogLevelDebug);  // the followers' debug lines
        // Whether the followers' loop is this thread's, asked once per loop (mostly one for all).
        const RunLoop* checkedLoop = nullptr;
        bool onCheckedLoop = true;
    };
    // A member that does not follow a decision made already: the first found, or one that sees
    // the devices otherwise. Apart from the followers' walk, which it would only make longer.
    static void leadOrHandle(ActivityController& controller, bool alike, FeedbackWalk& walk);
    bool alikeFirst(Member& member, const ActivityController& controller, const ActivityController& first);

    std::weak_ptr<CommandController> line_;
    const CommandController* lineAddress_;
    std::uint64_t view_;
    std::weak_ptr<RunLoop> loop_;
    std::shared_ptr<CommandParser> parser_;
    void dropEndedMembers();
    // Replaced whole when told anew: a walk keeps the list it started on.
    std::shared_ptr<std::vector<Member>> members_ = std::make_shared<std::vector<Member>>();
    std::weak_ptr<ActivityController> reader_;
    std::atomic<bool> dropAsked_{false};
};
