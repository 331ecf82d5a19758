#pragma once
// Sony Blu-ray players over HTTP: the XML status document becomes the show title, the running time
// and a disc logo in the activity's now-playing list.

#include <string_view>

#include "feedback/FeedbackFamily.h"

class SonyBluRayStatusFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // The status groups of a document: group name -> {field -> value}, all texts; a repeated name adds
    // to its own group. A document that breaks off keeps the groups read up to the fault; an empty
    // text gives an empty dictionary.
    static Dictionary statusGroups(std::string_view xml);
};
