#pragma once
// What the trigger tests share: the hub's trigger controller on a clock the test moves, a time
// zone set for one test, local dates, and the count of triggers run (from the log).
//
//   class MyTest : public TriggerTest {};
//   clock = localDate(2026, 3, 28, 6, 0);        // in the fixture's zone, Europe/Berlin
//   setTriggers({dailyTrigger("T-1", 7 * 3600)});
//   clock = localDate(2026, 3, 28, 7, 0);  triggers().fireDueTimeTriggers();

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ActivityFixtures.h"
#include "activities/TriggerController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/SyncStreamListeners.h"
#include "support/LogCapture.h"

// TZ for the life of the object (and tzset, which the C library's local-time calls need).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// The instant that the wall clock of the current zone shows as these fields.
inline Date localDate(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(std::mktime(&fields)));
}

// "2026-03-29 07:00:00 CEST": what the wall clock of the current zone shows.
inline std::string localText(Date date) {
    const auto seconds = static_cast<std::time_t>(date.timeIntervalSince1970());
    std::tm fields{};
    localtime_r(&seconds, &fields);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &fields);
    return text;
}

inline Dictionary tvPowerAction() { return Dictionary::make({{"deviceuuid", "D-TV"}, {"command", "POWER ON"}}); }

inline Value timeTrigger(const char* uuid, const Value& time, const Value& repeats = Value()) {
    MutableDictionary trigger = MutableDictionary::make(
        {{"uuid", uuid}, {"type", "time"}, {"time", time}, {"actions", Value(Array::make({Value(tvPowerAction())}))}});
    if (!repeats.isNil()) trigger.setObject(repeats, "repeats");
    return Value(trigger.copy());
}

class TriggerTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        // Every trigger edit is a granule that the hub announces to sync peers from a queue of its
        // own, possibly after the test ended: these tests record no sync events.
        SyncStreamListeners::setNotificationBlock(nullptr);
        triggers().resetForTesting();
        triggers().setClock([this] { return clock; });
    }
    void TearDown() override {
        TovrinConfiguration::shared().updateTriggers(Array::make());
        triggers().setClock({});
        triggers().resetForTesting();
        ActivityTest::TearDown();
    }

    static TriggerController& triggers() { return TovrinApplication::shared().triggerController(); }
    static void setTriggers(const std::vector<Value>& records) { TovrinConfiguration::shared().updateTriggers(Array::make(records)); }
    static Value storedTrigger(const char* uuid) { return TriggerController::triggerWithUUID(uuid); }
    std::optional<std::string> armedText(const std::string& uuid) const {
        const auto armed = triggers().armedTimeTriggers();
        const auto found = armed.find(uuid);
        if (found == armed.end()) return std::nullopt;
        return localText(found->second);
    }
    // Triggers run since the capture began.
    static std::size_t runs(const LogCapture& log) {
        const std::string text = log.text();
        std::size_t count = 0;
        for (std::size_t at = text.find("triggerMatched: matched trigger"); at != std::string::npos;
             at = text.find("triggerMatched: matched trigger", at + 1))
            ++count;
        return count;
    }

    ScopedTimeZone zone{"Europe/Berlin"};
    Date clock;
};
