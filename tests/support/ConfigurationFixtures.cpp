#include "support/ConfigurationFixtures.h"

#include "config/TovrinConfiguration.h"

void installHubConfiguration(const MutableArray& rooms, std::initializer_list<std::pair<std::string_view, Value>> moreEntries) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    configuration.setCurrentTovrinData(Value());
    MutableDictionary document = MutableDictionary::make({{"version", 74}, {"sync", 10}, {"home", "H-1"}, {"rooms", rooms}});
    for (const auto& [key, value] : moreEntries) document.setObject(value, key);
    configuration.setCurrentTovrinData(document);
}

void setDocumentValue(const Value& value, std::string_view key) {
    TovrinConfiguration::Edit edit(TovrinConfiguration::shared(), "setDocumentValue");
    edit.root().setObject(value, key);
}
