#pragma once
// The text the guide hands to the listings search for a TV episode: the series title and the
// episode title, the series' year left out when the title ends with " (yyyy)" on one line.
//
//   searchFilterForSeries("Harbour Lights (2005)", "Pilot")   -> "Harbour Lights Pilot"
//   searchFilterForSeries("Harbour Lights(2005)", "Pilot")    -> "Harbour Lights(2005) Pilot"
//   searchFilterForSeries("Harbour Lights", "")               -> nothing
//
// It needs no listings client: the guide, below the listings, builds it itself. Any thread.

#include <optional>
#include <string>

std::optional<std::string> searchFilterForSeries(const std::optional<std::string>& series, const std::optional<std::string>& episode);
