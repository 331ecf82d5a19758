#pragma once
// RecentRecords: answers remembered by the identity of immutable records (device records of the
// published configuration). A record that cannot change keeps the answer it had, so asking again
// about the very same record costs a pointer test instead of reading its keys.
//
//   RecentRecords<bool, 4> answers;
//   if (const bool* known = answers.find(record)) return *known;
//   const bool answer = ...read the record...;
//   answers.remember(record, answer);   // ignored for a mutable record
//
// Only immutable records are remembered (a mutable one may change under its holder). The handles
// held keep the records alive, so a remembered node's address is never reused by another record.
// The oldest entry makes room for a new one. Not locked: its owner guards it.

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/Value.h"

template <class Answer, std::size_t Capacity>
class RecentRecords {
public:
    const Answer* find(const Dictionary& record) const {
        for (const Slot& slot : slots_) {
            if (slot.record.isIdenticalTo(record)) return &slot.answer;
        }
        return nullptr;
    }

    void remember(const Dictionary& record, Answer answer) {
        if (record.isMutable()) return;
        if (slots_.size() < Capacity) {
            slots_.push_back(Slot{record, std::move(answer)});
            return;
        }
        slots_[next_] = Slot{record, std::move(answer)};
        next_ = (next_ + 1) % Capacity;
    }

    void clear() {
        slots_.clear();
        next_ = 0;
    }

private:
    struct Slot {
        Dictionary record;
        Answer answer;
    };
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
};
