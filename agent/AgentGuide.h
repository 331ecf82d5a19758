#pragma once
// The activity guides' start-up: every guide gets the headless view (it keeps the rows and logs
// what a window would show), the guides and the DVR parsers read the live favourites from the
// channel guides, and the DVR parsers ask the guide for the channel it tuned last.

class AgentGuide {
public:
    // Once, before activity controllers are made.
    static void installIntoLowerLayers();
};
