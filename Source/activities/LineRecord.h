#pragma once
// LineRecord: who shares one device line. The manager keeps one per line; its members are the
// controllers of the manager's tables that show a device of the line, one member per place a
// controller holds in those tables, in the order of activityControllers(). Who parses a reply,
// the walk of each feedback over a shared parse's members and the report of a written command
// read it. The manager changes it one member at a time (a member added, a member removed, a
// member's roles moved), and each change costs the same however many members the line has.
//
//   LineRecord record;
//   record.add(rank, controller, view, hubRelay);
//   for (LineRecord::Walk walk(record, LineRecord::Walk::Of::view, view); const LineRecord::Met* met = walk.next();) ...
//   record.rolesMoved(rank);
//   record.remove(rank);
//
// Groups
//   Members whose feedback roles are alike (ActivityController::FeedbackRoles::alike) and that are
//   both hub relays or neither are one group: every feedback and every report applies to them in
//   the same way. What freezes a group is its roles, taken from its first member when it is made:
//   a member belongs to it while its own roles are those. A member with a front end is a group of
//   its own, since the front end decides for itself.
//   A walk meets each group's members in order. The first it meets leads: it decides, handles in
//   full and sends out (the events, the feedback cache, the pure controller's copy, the status of a
//   report). Each later one follows: it applies what the lead decided to its own state (receiver
//   state, volume, tuners, feedback list, front end, guide, polling) and skips what the lead sent
//   out; of a report it applies only the sender's rules, which read its own receiver state.
//
// The stamp
//   A member is placed in its group at its controller's roles version (feedbackRolesVersion): the
//   manager places it anew whenever that version moves (rolesMoved), and a walk that meets it at
//   another version places it first. A placing made at version 0 (roles never set, which tells
//   nothing of them) never holds. Members are the record's own nodes; nothing the record keeps is
//   known by a controller's address, which a later controller may take.
//
// Threads
//   Changed and read under its own lock, never held while a member is called: a walk takes the
//   members in batches. A member removed while a walk is under way leaves the walk's order only
//   when the last walk ends (its controller held until then, so that a walk takes no hold of its
//   own); a member added during a walk is not met by it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "activities/ActivityController.h"

class LineRecord {
public:
    // Where a member stands in activityControllers(): its table (0 the single slots, 1 per
    // connection, 2 headless, 3 keyed), then its place there: the slot, the order the table took it
    // in, or a keyed one's key, as that table is ordered.
    struct Rank {
        int table = 0;
        std::uint64_t order = 0;
        std::string key;
        auto operator<=>(const Rank&) const = default;
    };

    LineRecord() = default;
    ~LineRecord();
    LineRecord(const LineRecord&) = delete;
    LineRecord& operator=(const LineRecord&) = delete;

    // --- Changes ---
    // `view`: the shared parse the member's replies go through (ActivityControllerManager's number
    // for it; 0: its own parser). A rank holds one member at a time.
    void add(const Rank& rank, std::shared_ptr<ActivityController> controller, std::uint64_t view, bool hubRelay);
    // Nothing when no member holds the rank.
    void remove(const Rank& rank);
    // The member's controller has new roles: it is placed anew.
    void rolesMoved(const Rank& rank);
    bool empty() const;
    // The manager has let the record go (its line has no members left): a route that kept it is
    // made anew, with the line's next record.
    void retire() { retired_.store(true, std::memory_order_release); }
    bool retired() const { return retired_.load(std::memory_order_acquire); }

    // --- Reading ---
    // Every member's controller, in order.
    std::vector<std::shared_ptr<ActivityController>> controllers() const;
    // Whether a member other than `controller` is still attached.
    bool shownByOtherThan(const ActivityController& controller) const;
    // Who takes the line's replies, in order: each member of view 0 with its own parser, and each
    // other view once, where its first member stands.
    struct Taker {
        Rank rank;
        std::shared_ptr<ActivityController> own;
        std::uint64_t view = 0;
    };
    std::vector<Taker> takers() const;
    // Moves whenever takers() would answer otherwise.
    std::uint64_t takersVersion() const { return takersVersion_.load(std::memory_order_acquire); }
    // The member of `view` a shared parse reads its activity's state from: `current` (at `rank`)
    // while it is still attached and a member of the view, else the view's first attached member,
    // whose rank `rank` becomes; nothing when the view has none.
    std::shared_ptr<ActivityController> readerOfView(std::uint64_t view, const std::shared_ptr<ActivityController>& current, Rank& rank) const;

    // A member as a walk meets it (left unset until then: a walk's batch is filled, not cleared).
    struct Met {
        ActivityController* controller;  // held by the record until the walk ends
        const Rank* rank;                // the same while the walk lasts
        // Its group's number, never another group's; 0 when no other member is in its group.
        std::uint64_t group;
    };

private:
    struct Member;
    struct Links {
        Member* previous = nullptr;
        Member* next = nullptr;
    };
    // By rank; a rank's member removed during a walk stands before the one that took the rank after it.
    struct MemberOrder {
        using is_transparent = void;
        bool operator()(const Member* a, const Member* b) const;
        bool operator()(const Member* a, const Rank& b) const;
        bool operator()(const Rank& a, const Member* b) const;
    };
    // Members in order: found by rank in the index, walked along their links.
    struct Chain {
        std::set<Member*, MemberOrder> index;
        Member* first = nullptr;
        Member* last = nullptr;
        void link(Member& member, Links Member::*links);
        void unlink(Member& member, Links Member::*links);
    };
    struct Group {
        std::uint64_t number = 0;
        std::size_t hash = 0;
        ActivityController::FeedbackRoles roles;
        bool hubRelay = false;
        Chain members;  // never one that left the record
    };
    struct Member {
        Rank rank;
        std::shared_ptr<ActivityController> controller;
        std::uint64_t view = 0;
        bool hubRelay = false;
        Group* group = nullptr;
        std::uint64_t placedAt = 0;  // the roles version it was placed at (the stamp)
        std::uint64_t joined = 0;    // the record's count of members added when it joined
        bool gone = false;           // removed during a walk: leaves the order when the last walk ends
        Links inAll, inView, inGroup;
        Met met;  // as walks meet it: kept with its group
        std::list<Member>::iterator self;
    };

public:
    // The members as they stood when the walk began, in order: all of them, those of one view,
    // or the first of each group (its lead, when it can lead).
    class Walk {
    public:
        enum class Of { all, view, leads };
        Walk(LineRecord& record, Of of, std::uint64_t view = 0);
        ~Walk();
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;
        // The next member; nothing at the end.
        const Met* next() { return taken_ < filled_ || fill() ? &batch_[taken_++] : nullptr; }
        // The next members at once, as many as come (none at the end): each stays good until the
        // walk's next call.
        std::span<const Met> batch() {
            if (taken_ == filled_ && !fill()) return {};
            const std::span<const Met> taken(batch_ + taken_, filled_ - taken_);
            taken_ = filled_;
            return taken;
        }

    private:
        // The next batch; false at the end.
        bool fill();
        template <Links Member::*links>
        void fillAlong();
        LineRecord& record_;
        bool ofView_;
        Member* at_ = nullptr;
        std::uint64_t began_ = 0;
        static constexpr std::size_t kBatch = 32;
        Met batch_[kBatch];
        std::size_t filled_ = 0, taken_ = 0;
        // Of a walk of the leads, those still to come.
        std::vector<Met> leads_;
        std::size_t leadsTaken_ = 0;
    };

private:
    // The stamp's rule: whether the member's placing holds at its controller's version.
    static bool placedAt(const Member& member, std::uint64_t version) { return member.group && version != 0 && member.placedAt == version; }
    // Places the member in its group, at its controller's roles `version` read before.
    void placeLocked(Member& member, std::uint64_t version);
    void leaveGroupLocked(Member& member);
    Member* findLocked(const Rank& rank) const;
    // Takes a member out of the walks' order (at once, or when the last walk ends).
    void retireLocked(Member& member, std::vector<std::shared_ptr<ActivityController>>& released);
    // Takes a member out of every chain; its controller goes to `released`, let go of after the lock.
    void eraseLocked(Member& member, std::vector<std::shared_ptr<ActivityController>>& released);
    void takersChangedLocked() { takersVersion_.store(takersVersion_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    Met metLocked(Member& member);
    // Its group's members as walks meet them, after the group took `joined` or lost one.
    static void groupChangedLocked(Group& group, Member* joined = nullptr);
    void walkEnded();

    mutable std::mutex lock_;
    std::list<Member> storage_;
    Chain all_;
    std::unordered_map<std::uint64_t, Chain> views_;
    std::unordered_multimap<std::size_t, Group> groups_;
    std::uint64_t added_ = 0;
    std::atomic<std::uint64_t> takersVersion_{0};
    std::atomic<bool> retired_{false};
    int walkers_ = 0;
    std::vector<Member*> leaving_;
};
