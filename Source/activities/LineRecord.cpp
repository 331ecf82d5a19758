/*
 * Keeps one line's members in order in several chains at once (all of them, those of each view,
 * those of each group), so that a change finds its place by rank and mends only the neighbours.
 * Changes take the lock and go through the Locked helpers, which need it held. A walk counts
 * itself in walkers_ and copies members out in batches under the lock. While walks are counted, a
 * removed member leaves its group but stays in the other chains marked gone, and the readers skip
 * it. The end of the last walk erases the marked ones.
 */
#include "activities/LineRecord.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace {

// Group numbers of every record: a walk over two records' members tells their groups apart.
std::atomic<std::uint64_t> lastGroupNumber{0};

}  // namespace

LineRecord::~LineRecord() = default;

bool LineRecord::MemberOrder::operator()(const Member* a, const Member* b) const {
    // Members of equal rank are told apart by joined: without it the index would refuse a
    // replacement while the gone member it replaces is still linked.
    return a->rank < b->rank || (a->rank == b->rank && a->joined < b->joined);
}
// Against a bare rank, joined does not count, so equal_range gives a gone holder and its
// replacement together.
bool LineRecord::MemberOrder::operator()(const Member* a, const Rank& b) const { return a->rank < b; }
bool LineRecord::MemberOrder::operator()(const Rank& a, const Member* b) const { return a < b->rank; }

// The member's rank and joined must be set before this and stay as they are while it is linked,
// since the index orders by them. Where there is no neighbour on a side, the chain's own first or
// last is set instead.
void LineRecord::Chain::link(Member& member, Links Member::*links) {
    const auto at = index.insert(&member).first;
    Member* const previous = at == index.begin() ? nullptr : *std::prev(at);
    Member* const next = std::next(at) == index.end() ? nullptr : *std::next(at);
    member.*links = Links{previous, next};
    (previous ? (previous->*links).next : first) = &member;
    (next ? (next->*links).previous : last) = &member;
}

void LineRecord::Chain::unlink(Member& member, Links Member::*links) {
    index.erase(&member);
    const Links around = std::exchange(member.*links, Links{});
    (around.previous ? (around.previous->*links).next : first) = around.next;
    (around.next ? (around.next->*links).previous : last) = around.previous;
}

// --- Changes ---

namespace {

// Whether a member is the first of its view that has not left it: the view's taker stands there.
template <typename Member, typename Links>
bool firstStanding(const Member& member, Links Member::*links) {
    // Gone members ahead do not count, as takers() skips them too.
    for (const Member* before = (member.*links).previous; before; before = (before->*links).previous)
        if (!before->gone) return false;
    return true;
}

}  // namespace

void LineRecord::add(const Rank& rank, std::shared_ptr<ActivityController> controller, std::uint64_t view, bool hubRelay) {
    if (!controller) return;
    // Declared before the lock, so destroyed after it: a controller whose last hold was the
    // record's is destroyed with the lock free.
    std::vector<std::shared_ptr<ActivityController>> released;
    std::lock_guard lock(lock_);
    // A rank's member taken by another moves the takers, whichever view either is of.
    bool replaced = false;
    if (Member* held = findLocked(rank)) {
        retireLocked(*held, released);
        replaced = true;
    }
    Member& member = storage_.emplace_back();
    member.self = std::prev(storage_.end());
    member.rank = rank;
    member.controller = std::move(controller);
    member.view = view;
    member.hubRelay = hubRelay;
    // Set before linking, which orders by it. A walk that began at a count of 5 leaves out the
    // member that gets 6 here.
    member.joined = ++added_;
    member.met = Met{member.controller.get(), &member.rank, 0};
    all_.link(member, &Member::inAll);
    views_[view].link(member, &Member::inView);
    // In a view whose first standing member has order 3, a new one of order 9 in the same table
    // leaves the takers as they were, while one of order 1 becomes the view's place.
    if (replaced || view == 0 || firstStanding(member, &Member::inView)) takersChangedLocked();
    placeLocked(member, member.controller->feedbackRolesVersion());
}

void LineRecord::remove(const Rank& rank) {
    std::vector<std::shared_ptr<ActivityController>> released;
    std::lock_guard lock(lock_);
    Member* member = findLocked(rank);
    if (!member) return;
    // Asked before retiring, since the answer is read from the member's links and retiring may
    // free it.
    if (member->view == 0 || firstStanding(*member, &Member::inView)) takersChangedLocked();
    retireLocked(*member, released);
}

void LineRecord::rolesMoved(const Rank& rank) {
    std::lock_guard lock(lock_);
    if (Member* member = findLocked(rank)) {
        const std::uint64_t version = member->controller->feedbackRolesVersion();
        // A walk may have met the member first and placed it at this version already.
        if (!placedAt(*member, version)) placeLocked(*member, version);
    }
}

bool LineRecord::empty() const {
    std::lock_guard lock(lock_);
    for (const Member* member = all_.first; member; member = member->inAll.next)
        if (!member->gone) return false;
    return true;
}

LineRecord::Member* LineRecord::findLocked(const Rank& rank) const {
    const auto [from, to] = all_.index.equal_range(rank);
    for (auto it = from; it != to; ++it)
        if (!(*it)->gone) return *it;
    return nullptr;
}

// The group is left at once, even during a walk, because a group's first member is taken as its
// lead without a look at gone. The other chains must wait: a walk may have stopped at this very
// member and will go on from its links.
void LineRecord::retireLocked(Member& member, std::vector<std::shared_ptr<ActivityController>>& released) {
    leaveGroupLocked(member);
    if (walkers_ == 0) return eraseLocked(member, released);
    member.gone = true;
    leaving_.push_back(&member);
}

void LineRecord::eraseLocked(Member& member, std::vector<std::shared_ptr<ActivityController>>& released) {
    all_.unlink(member, &Member::inAll);
    if (const auto view = views_.find(member.view); view != views_.end()) {
        view->second.unlink(member, &Member::inView);
        if (!view->second.first) views_.erase(view);
    }
    released.push_back(std::move(member.controller));
    // Comes last, since it destroys the member that the lines above still read.
    storage_.erase(member.self);
}

// --- Groups ---

void LineRecord::placeLocked(Member& member, std::uint64_t version) {
    // The version was read before the roles: a change between leaves the member placed at the older one.
    ActivityController::FeedbackRoles roles = member.controller->feedbackRoles();
    member.placedAt = version;
    // Roles can move and still be alike: the member then keeps its group and number, and only the
    // stamp is renewed.
    if (member.group && member.group->hubRelay == member.hubRelay && member.group->roles.alike(roles)) return;
    leaveGroupLocked(member);
    const std::size_t hash = roles.hash() ^ (member.hubRelay ? 0x9e3779b97f4a7c15ull : 0);
    Group* joined = nullptr;
    if (!roles.frontEnd) {
        // The hash only narrows the search. Groups of different roles can share one, so hubRelay
        // and the roles are compared again.
        const auto [from, to] = groups_.equal_range(hash);
        for (auto it = from; it != to && !joined; ++it)
            if (it->second.hubRelay == member.hubRelay && it->second.roles.alike(roles)) joined = &it->second;
    }
    if (!joined) {
        // A rehash does not move the map's elements, so the members' pointers to the group hold
        // until it is erased.
        joined = &groups_.emplace(hash, Group{})->second;
        // Counts from 1, because 0 is what a member alone in its group shows.
        joined->number = lastGroupNumber.fetch_add(1, std::memory_order_relaxed) + 1;
        joined->hash = hash;
        joined->roles = std::move(roles);
        joined->hubRelay = member.hubRelay;
    }
    member.group = joined;
    joined->members.link(member, &Member::inGroup);
    groupChangedLocked(*joined, &member);
}

// For a group numbered 7: A alone shows 0; when B joins, both are set to 7; when C joins, only C
// is written. When C leaves, A and B get 7 again, and when B leaves, A goes back to 0. The cost is
// therefore the same for any size of group.
void LineRecord::groupChangedLocked(Group& group, Member* joined) {
    Member* const first = group.members.first;
    if (!first) return;
    const bool many = first->inGroup.next != nullptr;
    if (joined) joined->met.group = many ? group.number : 0;
    // Only a group of one or two changes what its others show: one alone, or two together.
    if (many && first->inGroup.next->inGroup.next) return;
    for (Member* member = first; member; member = member->inGroup.next) member->met.group = many ? group.number : 0;
}

void LineRecord::leaveGroupLocked(Member& member) {
    Group* group = std::exchange(member.group, nullptr);
    if (!group) return;
    group->members.unlink(member, &Member::inGroup);
    member.met.group = 0;
    if (group->members.first) return groupChangedLocked(*group);
    // The group is found by address among those of its hash: erasing by the hash itself would also
    // drop other groups that share it.
    const auto [from, to] = groups_.equal_range(group->hash);
    for (auto it = from; it != to; ++it)
        if (&it->second == group) {
            groups_.erase(it);
            return;
        }
}

// --- Reading ---

std::vector<std::shared_ptr<ActivityController>> LineRecord::controllers() const {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<ActivityController>> found;
    found.reserve(all_.index.size());
    for (const Member* member = all_.first; member; member = member->inAll.next)
        if (!member->gone) found.push_back(member->controller);
    return found;
}

bool LineRecord::shownByOtherThan(const ActivityController& controller) const {
    std::lock_guard lock(lock_);
    for (const Member* member = all_.first; member; member = member->inAll.next)
        if (!member->gone && member->controller.get() != &controller && !member->controller->detached()) return true;
    return false;
}

std::vector<LineRecord::Taker> LineRecord::takers() const {
    std::lock_guard lock(lock_);
    std::vector<Taker> found;
    // The views come in no particular order, hence the sort below. With members a and b in view 0
    // and c and d in view 5, the takers are a, b and c.
    for (const auto& [view, chain] : views_) {
        for (const Member* member = chain.first; member; member = member->inView.next) {
            if (member->gone) continue;
            found.push_back({member->rank, view == 0 ? member->controller : nullptr, view});
            if (view != 0) break;
        }
    }
    std::sort(found.begin(), found.end(), [](const Taker& a, const Taker& b) { return a.rank < b.rank; });
    return found;
}

std::shared_ptr<ActivityController> LineRecord::readerOfView(std::uint64_t view, const std::shared_ptr<ActivityController>& current,
                                                             Rank& rank) const {
    std::lock_guard lock(lock_);
    const auto found = views_.find(view);
    if (found == views_.end()) return nullptr;
    const Chain& chain = found->second;
    // The rank is only a quick way to find the reader: a replacement may hold it now, so the
    // controller itself is compared too.
    if (current && !current->detached()) {
        const auto [from, to] = chain.index.equal_range(rank);
        for (auto it = from; it != to; ++it)
            if (!(*it)->gone && (*it)->controller == current) return current;
    }
    for (const Member* member = chain.first; member; member = member->inView.next)
        if (!member->gone && !member->controller->detached()) {
            rank = member->rank;
            return member->controller;
        }
    return nullptr;
}

// --- Walks ---

// Every member of every walk comes through here: kept to a few loads when its placing holds.
inline LineRecord::Met LineRecord::metLocked(Member& member) {
    const std::uint64_t version = member.controller->feedbackRolesVersion();
    if (!placedAt(member, version)) [[unlikely]]
        placeLocked(member, version);
    return member.met;
}

LineRecord::Walk::Walk(LineRecord& record, Of of, std::uint64_t view) : record_(record), ofView_(of == Of::view) {
    std::lock_guard lock(record.lock_);
    // From here until the walk is destroyed, removals only mark members, which keeps at_ and the
    // pointers in the batch good without the lock.
    ++record.walkers_;
    began_ = record.added_;
    if (of == Of::all) {
        at_ = record.all_.first;
    } else if (of == Of::view) {
        if (const auto found = record.views_.find(view); found != record.views_.end()) at_ = found->second.first;
    } else {
        // Groups hold no member that left: each one's first is the lead. Taken before any is met,
        // since meeting one may place it anew; mostly a few, kept in the batch itself.
        boost::container::small_vector<Member*, kBatch> firsts;
        for (auto& [hash, group] : record.groups_) firsts.push_back(group.members.first);
        // Up to 32 leads go straight into the batch and need no fill(). With 40, all go to leads_,
        // and fill() hands out 32 and then 8.
        Met* const met = firsts.size() <= kBatch ? batch_ : (leads_.resize(firsts.size()), leads_.data());
        for (std::size_t i = 0; i < firsts.size(); ++i) met[i] = record.metLocked(*firsts[i]);
        // The groups come in hash order, so the leads are put back in rank order.
        std::sort(met, met + firsts.size(), [](const Met& a, const Met& b) { return *a.rank < *b.rank; });
        if (met == batch_) filled_ = firsts.size();
    }
}

LineRecord::Walk::~Walk() { record_.walkEnded(); }

template <LineRecord::Links LineRecord::Member::*links>
void LineRecord::Walk::fillAlong() {
    // While walks are under way nothing leaves the chains: the place stays good between batches.
    Member* at = at_;
    std::size_t filled = 0;
    const std::uint64_t began = began_;
    for (; at && filled < kBatch; at = (at->*links).next)
        if (!at->gone && at->joined <= began) batch_[filled++] = record_.metLocked(*at);
    at_ = at;
    filled_ = filled;
}

bool LineRecord::Walk::fill() {
    taken_ = filled_ = 0;
    if (leadsTaken_ < leads_.size()) {
        while (leadsTaken_ < leads_.size() && filled_ < kBatch) batch_[filled_++] = leads_[leadsTaken_++];
        return true;
    }
    if (!at_) return false;
    std::lock_guard lock(record_.lock_);
    if (ofView_) fillAlong<&Member::inView>();
    else fillAlong<&Member::inAll>();
    // Filling stops only at a full batch or at the chain's end, so an empty batch means the end,
    // even when the last members were all gone or too new.
    return filled_ > 0;
}

void LineRecord::walkEnded() {
    std::vector<std::shared_ptr<ActivityController>> released;
    std::lock_guard lock(lock_);
    if (--walkers_ > 0) return;
    // These left their groups when they were retired, so only the other chains and the storage
    // remain to be cleared.
    for (Member* member : leaving_) eraseLocked(*member, released);
    leaving_.clear();
}
