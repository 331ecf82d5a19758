#pragma once
// FakeTovrinLogHost: the application above the log, as a foundation test wants it. Installed while
// it lives (the host before is put back at its end); the fields are read at each question.
//
//   FakeTovrinLogHost host;
//   host.widget = true;     // lines go to the widget's log file

#include "foundation/TovrinLog.h"

class FakeTovrinLogHost final : public TovrinLogHost {
public:
    FakeTovrinLogHost() : before_(TovrinLog::host()) { TovrinLog::setHost(this); }
    ~FakeTovrinLogHost() override { TovrinLog::setHost(before_); }
    FakeTovrinLogHost(const FakeTovrinLogHost&) = delete;
    FakeTovrinLogHost& operator=(const FakeTovrinLogHost&) = delete;

    bool diagnostics = false;
    bool widget = false;
    bool hosting = false;

    bool collectingDiagnostics() override { return diagnostics; }
    bool isWidget() const override { return widget; }
    bool hostsWidget() const override { return hosting; }

private:
    TovrinLogHost* before_;
};
