#pragma once
// DiagnosticsUpload: sends the hub's log to the maker's support storage (SupportFileManager) and
// deletes the log file once it has arrived. Two operations start an upload:
//
//   DiagnosticsUpload::shared().uploadLog(true);      // the user's send-diagnostics button: alerts
//   DiagnosticsUpload::shared().uploadLogForHandset(); // a handset asked through the local API:
//                                                      // log lines only, no user interface
//
//   AgentAppDelegate::uploadLog(showAlert) and VeltisHub::uploadLog() call these.
//
// Both share one guard, uploadingLog(): while an upload started by either runs, a second request
// from either does nothing (so a double press starts one upload). The guard is cleared at every
// end: the completion, an empty log, or an upload the support-file manager would not start (it
// refuses without calling back while another upload of its own runs); then the next request may
// start.
//
// User upload: an empty log shows "No Diagnostics" / "There are no diagnostics to send at this
// time."; success shows "Upload Complete" / "Diagnostics have been successfully uploaded." when
// asked to (showAlert) and the size was announced; a failure shows nothing and keeps the log.
// Handset upload: an empty log only logs "uploadLog: empty log".
//
// Alerts go through the hook given at creation (by default TovrinApplication::showAlertMessage,
// which reaches the shell's user-interface port).
//
// Threads: the operations may be called from any thread; they run on the main queue (inline when
// already on the main thread), where the support-file manager also reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class SupportFileManager;

class DiagnosticsUpload : public std::enable_shared_from_this<DiagnosticsUpload> {
public:
    using AlertHook = std::function<void(const std::string& message, const std::string& title)>;
    // Starts an upload of the data; returns false when it was not started (no callback follows then).
    using UploadStarter = std::function<bool(const Bytes& data, std::function<void(std::int64_t)> totalBytes,
                                             std::function<void(std::uint64_t)> bytesSent,
                                             std::function<void(bool)> completion)>;

    static constexpr const char* noDiagnosticsTitle = "No Diagnostics";
    static constexpr const char* noDiagnosticsMessage = "There are no diagnostics to send at this time.";
    static constexpr const char* uploadCompleteTitle = "Upload Complete";
    static constexpr const char* uploadCompleteMessage = "Diagnostics have been successfully uploaded.";

    // The process's one uploader, over SupportFileManager::shared() and TovrinApplication's alerts.
    static DiagnosticsUpload& shared();
    // An uploader of its own: `starter` empty means SupportFileManager::shared(), `alert` empty
    // means TovrinApplication::shared().showAlertMessage.
    static std::shared_ptr<DiagnosticsUpload> make(UploadStarter starter = {}, AlertHook alert = {});
    // The starter that hands uploads to a given manager, with no prefix.
    static UploadStarter starterForManager(std::shared_ptr<SupportFileManager> manager);

    void uploadLog(bool showAlert);
    void uploadLogForHandset();

    bool uploadingLog() const { return uploadingLog_; }  // main thread
    std::int64_t logSendTotal() const { return logSendTotal_; }

    DiagnosticsUpload(const DiagnosticsUpload&) = delete;
    DiagnosticsUpload& operator=(const DiagnosticsUpload&) = delete;

private:
    DiagnosticsUpload(UploadStarter starter, AlertHook alert);

    void uploadLogOnMain(bool showAlert);
    void uploadLogForHandsetOnMain();
    // Hands the data to the starter; clears the guard when it refuses.
    void start(const Bytes& data, std::function<void(std::int64_t)> totalBytes, std::function<void(std::uint64_t)> bytesSent,
               std::function<void(bool)> completion);

    UploadStarter starter_;
    AlertHook alert_;
    // Main thread only.
    bool uploadingLog_ = false;
    std::int64_t logSendTotal_ = 0;
};
