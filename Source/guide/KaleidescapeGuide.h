#pragma once
// KaleidescapeGuide: the Kaleidescape family of an activity's guide. The player's web interface
// (the activity's shadow device) reports its movies (32009) and one movie's details (32012);
// the movies become one searchable list of large-artwork rows, and a chosen row plays the movie or
// asks for its details.
//
//   if (KaleidescapeGuide::isKaleidescapeSource(guide)) KaleidescapeGuide(guide).kaleidescapeIncMovies(list);
//
// Threads: the guide's.

#include <cstdint>
#include <string>

#include "config/KnownCodeSets.h"
#include "platform/Value.h"

class GuideDelegate;

class KaleidescapeGuide {
public:
    explicit KaleidescapeGuide(GuideDelegate& guide) : guide_(guide) {}

    static bool isKaleidescapeSource(const GuideDelegate& guide);
    static Array kaleidescapeRows(const Value& movies);

    void kaleidescapeIncMovies(const Value& movies);
    void kaleidescapeIncMovie(const Value& details);
    // No row: the player is powered on and its web interface (the shadow device) asked for the
    // movies; always true (a row opens nothing here: "open" asks for its details).
    bool kaleidescapeSelectedPlaylist(const Value& row, std::int64_t index);
    void kaleidescapePlaylistCommand(const std::string& command, const Array& rows);

private:
    void send(const std::string& command, const Value& device, const Dictionary& params) const;

    GuideDelegate& guide_;
};
