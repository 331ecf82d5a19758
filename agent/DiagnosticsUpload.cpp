/*
 * Moves an upload request to the main queue, reads the encrypted log there and hands it to an
 * injected starter, whose callbacks record the size, delete the log on success and release the
 * guard. Both entry points share the guard and the start step, and differ in whether they alert or
 * only log. The guard and the announced total are plain fields, because the code that changes them
 * is meant to run on the main thread alone. Callbacks hold the uploader weakly, so a pending
 * upload does not keep it alive.
 */
#include "agent/DiagnosticsUpload.h"

#include "codesets/SupportFileManager.h"
#include "config/TovrinApplication.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

DiagnosticsUpload& DiagnosticsUpload::shared() {
    static const std::shared_ptr<DiagnosticsUpload> uploader = make();
    return *uploader;
}

std::shared_ptr<DiagnosticsUpload> DiagnosticsUpload::make(UploadStarter starter, AlertHook alert) {
    // The default starter looks up the shared manager when an upload starts, not here, so creating
    // an uploader does not touch the manager.
    if (!starter) {
        starter = [](const Bytes& data, std::function<void(std::int64_t)> totalBytes, std::function<void(std::uint64_t)> bytesSent,
                     std::function<void(bool)> completion) {
            return SupportFileManager::shared().uploadTovrinLog(data, std::nullopt, std::move(totalBytes), std::move(bytesSent),
                                                                std::move(completion));
        };
    }
    if (!alert) {
        alert = [](const std::string& message, const std::string& title) {
            TovrinApplication::shared().showAlertMessage(message, title);
        };
    }
    // The constructor is private, which rules out make_shared; the object must still be owned by a
    // shared_ptr, since weak_from_this gives an empty pointer otherwise and requests would then do
    // nothing.
    return std::shared_ptr<DiagnosticsUpload>(new DiagnosticsUpload(std::move(starter), std::move(alert)));
}

DiagnosticsUpload::UploadStarter DiagnosticsUpload::starterForManager(std::shared_ptr<SupportFileManager> manager) {
    // The closure owns a share of the manager, which therefore lives at least as long as the
    // starter.
    return [manager = std::move(manager)](const Bytes& data, std::function<void(std::int64_t)> totalBytes,
                                          std::function<void(std::uint64_t)> bytesSent, std::function<void(bool)> completion) {
        return manager->uploadTovrinLog(data, std::nullopt, std::move(totalBytes), std::move(bytesSent), std::move(completion));
    };
}

DiagnosticsUpload::DiagnosticsUpload(UploadStarter starter, AlertHook alert)
    : starter_(std::move(starter)), alert_(std::move(alert)) {}

void DiagnosticsUpload::uploadLog(bool showAlert) {
    std::weak_ptr<DiagnosticsUpload> weak = weak_from_this();
    // A request still queued when the uploader is destroyed is dropped, because the lock then
    // fails.
    BlockHelper::mainQueueBlock([weak, showAlert] {
        if (const auto self = weak.lock()) self->uploadLogOnMain(showAlert);
    });
}

void DiagnosticsUpload::uploadLogForHandset() {
    std::weak_ptr<DiagnosticsUpload> weak = weak_from_this();
    BlockHelper::mainQueueBlock([weak] {
        if (const auto self = weak.lock()) self->uploadLogForHandsetOnMain();
    });
}

void DiagnosticsUpload::start(const Bytes& data, std::function<void(std::int64_t)> totalBytes,
                              std::function<void(std::uint64_t)> bytesSent, std::function<void(bool)> completion) {
    // Once the starter returns true, clearing the guard is up to the completion: a starter that
    // accepts the data but never calls it would block every later request.
    if (starter_(data, std::move(totalBytes), std::move(bytesSent), std::move(completion))) return;
    // Refused without a callback (another upload of the manager's runs): nothing will clear the
    // guard later, so it is cleared now.
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextObjectStore, "uploadLog: upload refused, another upload is running");
    logSendTotal_ = 0;
    uploadingLog_ = false;
}

void DiagnosticsUpload::uploadLogOnMain(bool showAlert) {
    if (uploadingLog_) return;
    uploadingLog_ = true;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextObjectStore, "uploadLog: starting");

    const std::optional<Bytes> data = TovrinLog::shared().logFileDataEncrypted(false);
    if (!data || data->empty()) {
        // The guard is still set while the alert hook runs, so a request made from inside the hook
        // is ignored.
        alert_(noDiagnosticsMessage, noDiagnosticsTitle);
        uploadingLog_ = false;
        return;
    }

    std::weak_ptr<DiagnosticsUpload> weak = weak_from_this();
    start(
        *data,
        [weak](std::int64_t total) {
            if (const auto self = weak.lock()) self->logSendTotal_ = total;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextObjectStore, "uploadLog: send length %ld", static_cast<long>(total));
        },
        [](std::uint64_t) {},
        [weak, showAlert](bool success) {
            const auto self = weak.lock();
            if (!self) return;
            if (success) {
                TovrinLog::shared().deleteLogFile();
                // With a total of 4096 announced and showAlert true, success raises the alert;
                // with a total of 0, or none announced, it stays silent.
                if (self->logSendTotal_ != 0 && showAlert) self->alert_(uploadCompleteMessage, uploadCompleteTitle);
            }
            // Without this reset, a later upload that announced no size would see the old total
            // and alert.
            self->logSendTotal_ = 0;
            self->uploadingLog_ = false;
        });
}

void DiagnosticsUpload::uploadLogForHandsetOnMain() {
    if (uploadingLog_) return;
    uploadingLog_ = true;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextObjectStore, "uploadLog: starting");

    // The size is checked first so that an empty log is reported as such and no encrypted copy is
    // requested; missing data further down gets its own log line.
    if (TovrinLog::shared().logFileSize() == 0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextObjectStore, "uploadLog: empty log");
        uploadingLog_ = false;
        return;
    }
    const std::optional<Bytes> data = TovrinLog::shared().logFileDataEncrypted(false);
    if (!data || data->empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextObjectStore, "uploadLog: missing encrypted log data");
        uploadingLog_ = false;
        return;
    }

    std::weak_ptr<DiagnosticsUpload> weak = weak_from_this();
    start(
        *data,
        [](std::int64_t total) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextObjectStore, "uploadLog: bytes total %ld", static_cast<long>(total));
        },
        [](std::uint64_t sent) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextObjectStore, "uploadLog: bytes sent %ld", static_cast<long>(sent));
        },
        [weak](bool success) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextObjectStore, "uploadLog: complete, success %@", success ? "yes" : "no");
            // Deletion does not depend on the uploader still existing, unlike in the user's
            // upload; only the guard needs it.
            if (success) TovrinLog::shared().deleteLogFile();
            if (const auto self = weak.lock()) self->uploadingLog_ = false;
        });
}
