#pragma once
// SharedReplyParse: one parse of a device line's replies for all the keyed controllers (command
// sessions, trigger runs, hub relay) that see the line alike. A press without a kept session makes
// a controller each time, and they live for seconds: each parsing every reply of a chatty device
// would make the line's cost grow with the presses.
//
//   auto shared = SharedReplyParse::make(line, view);        // once per line and view
//   bool goOn = shared->parse(record, nullptr, line, received, name, params, device);
//
// Its parser keeps one line buffer and one set of family states for the line and view, whichever
// members come and go. Its members are those of the view in the line's record (LineRecord.h),
// read there at each use. What the parser emits goes to each member that wants the device, as its
// own parser's would; what it sets on its activity (tuner list, device records, receiver state,
// guide results) is set on every member; what it reads of its activity comes from one member, the
// same one reply after reply while it stays a member.
//
// Each feedback goes to the members in order, group by group (LineRecord: members of equal roles):
// the first of a group that wants the device leads, deciding and handling it in full (events, the
// feedback cache, the pure controller's copy); the others of its group follow
// (ActivityController::followFeedback), each applying the lead's decision to its own state only.
// A member alone in its group leads for itself.
//
// Threads: made and fed on the line's loop; released on that loop too (releaseOnItsLoop), so
// that no family callback of its parser runs while it goes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "activities/ActivityController.h"
#include "activities/LineRecord.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"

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
    bool isForLine(const CommandController& line) const;
    bool lineGone() const { return line_.expired(); }
    // Drops the last hold on `parse` on the loop it was made on (at once when that is this one, or
    // when that loop has ended).
    static void releaseOnItsLoop(std::shared_ptr<SharedReplyParse> parse);

    // `record`: the record of the reply's device line, whose members of the view take the reply;
    // `other`, when given, the receiving line's, whose members of the view take it too.
    bool parse(const std::shared_ptr<LineRecord>& record, const std::shared_ptr<LineRecord>& other, CommandController& line,
               const Value& received, const Value& commandName, const Value& params, const Value& device);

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
    // The view's members in the records of the last reply, in order (a member of both once).
    class Members {
    public:
        explicit Members(const SharedReplyParse& parse);
        // The next ones (none at the end), good until the next call.
        std::span<const LineRecord::Met> batch() {
            if (!second_) return first_ ? first_->batch() : std::span<const LineRecord::Met>();
            const LineRecord::Met* met = merged();
            return met ? std::span<const LineRecord::Met>(met, 1) : std::span<const LineRecord::Met>();
        }

    private:
        const LineRecord::Met* merged();
        std::optional<LineRecord::Walk> first_, second_;
        const LineRecord::Met *a_ = nullptr, *b_ = nullptr;
        LineRecord::Met met_{};
    };
    // Those of them still attached whose line for a device is one of theirs, each with the walk's
    // state of its group (nothing for a member alone in it): a group's answer is its first's.
    template <typename State>
    class MembersWanting;
    // Calls set(controller) for each attached member, in order.
    template <typename Set>
    void forEachAttached(Set&& set);

    std::weak_ptr<CommandController> line_;
    std::uint64_t view_;
    std::weak_ptr<RunLoop> loop_;
    std::shared_ptr<CommandParser> parser_;
    // The records of the last reply, read by the feedback it brings (and by a family's later call).
    std::shared_ptr<LineRecord> record_, other_;
    std::weak_ptr<ActivityController> reader_;
    LineRecord::Rank readerRank_;
};
