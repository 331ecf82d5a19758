// Connecting: the entries a connection starts with, the host-name lookup, the one timer that is
// both connect and idle time-out, and what the socket reports.
#include <algorithm>
#include <cerrno>
#include <span>

#include "devices/CommandControllerConnection.h"
#include "foundation/CoalescedEvents.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringDisplay.h"
#include "foundation/StringValidation.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HomeNetwork.h"
#include "net/ResolveHostnameOperation.h"
#include "platform/Format.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

MutableDictionary entry(std::initializer_list<std::pair<std::string_view, Value>> values) {
    return MutableDictionary::make(values);
}

}  // namespace

// Settings are checked in a fixed order and the first failure is returned: connection type (code
// 1), address (code 2), port (code 3). An empty optional means the settings can be used. connect
// calls this before it changes any state, so a bad setting leaves the queue and the timers as they
// were.
std::optional<Error> CommandController::validateConnectionSettings() const {
    if (controllerType_ == TypeNone || controllerType_ == TypeHomeKit) {
        return Error(CommandController::errorDomain, 1, stringWithFormat("unknown connection method \"%@\"", method_));
    }
    if (redirectAddress_.value_or(address_).empty()) return Error(CommandController::errorDomain, 2, "device has no address");
    // A nonzero gcSerial_ decides the port alone: 1 gives 4999, 2 gives 5000, whatever altPort_
    // and port_ hold. Otherwise a nonzero altPort_ wins over port_. connectSocket repeats this
    // choice and narrows the result to 16 bits, so the two expressions must stay the same for the
    // range check below to cover the port really used.
    const std::int64_t port = gcSerial_ ? 4998 + gcSerial_ : (altPort_ ? altPort_ : port_);
    if (port < 1 || port > 65535) return Error(CommandController::errorDomain, 3, stringWithFormat("device port %lld is outside 1 to 65535", port));
    return std::nullopt;
}

// The caller's error is filled in before the delegate is called, so it is already set whatever the
// delegate does in response.
void CommandController::reportConnectFailure(const Error& error, Error* out) {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: cannot connect %@: %@", description(), addressPortType(), error.description);
    if (out) *out = error;
    if (CommandControllerDelegate* target = delegate()) target->commandControllerConnectFailed(*this, error);
}

// A relay controller counts as having a line although it owns no socket. connect therefore returns
// true for it at once and opens nothing.
bool CommandController::hasLine() const { return connection_->hasSocket() || controllerType_ == TypeRelay; }

// True means that a line exists or an attempt has started, not that the device has answered. The
// outcome of a TCP attempt comes later through socketDidOpen, socketConnectFailed, timeout or a
// failed address lookup. False means that nothing was started and the error is set.
bool CommandController::connect(Error* error) {
    if (isDetached_) {
        Error::set(error, CommandController::errorDomain, 8, "the line to the device was closed");
        return false;
    }
    // An existing socket is kept, even while it is still connecting. A caller that wants a new
    // connection must close the old one first, as timeout does.
    if (hasLine()) return true;
    if (std::optional<Error> invalid = validateConnectionSettings()) {
        reportConnectFailure(*invalid, error);
        return false;
    }
    // A reconnect still waiting on its spacing is overtaken by this attempt.
    cancelTimer(reconnectTimer_);
    forgetConnectCommands();  // a new connection: its connect commands go out again
    // Each attempt gets its own number, which the link carries and its callbacks hand back. A
    // callback whose number differs from the connection's current one is dropped: a late result of
    // attempt 7 cannot touch attempt 8.
    const std::uint64_t generation = ++connectionGeneration_;
    std::string problem;

    if (controllerType_ == TypeUDP) {
        if (!connection_->openUDP(generation, &problem)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: error creating socket", description());
            reportConnectFailure(Error(CommandController::errorDomain, 4, problem), error);
            return false;
        }
        openCompleted_ = true;  // datagrams need no connect
        // When a lookup is needed, its answer calls connectSocket instead. UDP returns before the
        // resetTimer call further down, so connect arms no connect time-out for it.
        if (!needsAddressLookup()) connectSocket();
        return true;
    }

    // openCompleted_ has to be false before resetTimer runs at the end: it selects the connect
    // time-out there, and a value left from the last connection would select the idle one.
    sslCompleted_ = openCompleted_ = isConnected_ = false;
    httpResponseCode_ = 0;
    // reconnectAfterSpacing measures from the start of an attempt, so a slow failure uses up some
    // or all of the spacing by itself.
    connectStart_ = std::chrono::steady_clock::now();
    // A redirect replaces the configured address here, in the validation and in the lookup alike,
    // so the TLS host name matches the host that is resolved.
    const std::string host = redirectAddress_.value_or(address_);
    if (!connection_->openTCP(generation, sslStream_, verifiesPeer(), host, clientCertPath_, clientCAPath_, &problem)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: error creating socket", description());
        reportConnectFailure(Error(CommandController::errorDomain, 4, problem), error);
        return false;
    }

    if (controllerType_ == TypeSocketIO || controllerType_ == TypeWebSocket) {
        if (controllerType_ == TypeSocketIO) {
            const std::string text = stringWithFormat(
                "GET /socket.io/1/?t=%.0f HTTP/1.1\r\nConnection: keep-alive\r\nHost: %@:%ld\r\nAccept-Encoding: gzip, deflate\r\n"
                "Accept-Language: en-us\r\nAccept: */*\r\nUser-Agent: %@\r\n\r\n",
                Date::now().timeIntervalSince1970(), host, altPort_ ? altPort_ : port_, std::string("Tovrin/0.1"));
            // Index 0 puts the opening request ahead of commands that were queued before the
            // connection existed.
            insertEntry(entry({{"command", text}, {"index", commandID_++}}), 0);
            keepAlive_ = true;
        }
        wsRandom_ = randomDataWithLength(16).value_or(Bytes(16, 0));
        // The opening request queues the authentication entries behind itself.
        if (controllerType_ == TypeWebSocket) addWSConnect(false);
        needsACK_ = true;
        wsEngaged_ = false;
    }

    if (controllerType_ != TypeHTTP && controllerType_ != TypeWebSocket && !authInline_) {
        // The number of authentication steps to come: 0, 1 or 2.
        authState_ = (auth1_ ? 1 : 0) + (auth2_ ? 1 : 0);
        if (authState_ != 0) {
            if (controllerType_ != TypeMindRPC) {
                // Both entries go in at index 0, so the second step is inserted first and ends up
                // behind the first. With both set and commandID_ at 40, AUTH 1 gets index 40, AUTH
                // 2 gets 41, and commandID_ moves on to 42 below.
                if (auth2_) insertEntry(entry({{"name", "AUTH 2"}, {"command", *auth2_}, {"index", commandID_ + 1}, {"priority", 100}}), 0);
                if (auth1_) insertEntry(entry({{"name", "AUTH 1"}, {"command", *auth1_}, {"index", commandID_}, {"priority", 100}}), 0);
                commandPending_ = true;
            }
            // The numbers are used up for TypeMindRPC too, although no entries are queued for it
            // here.
            commandID_ += static_cast<std::uint64_t>(authState_);
            // This undoes the commandPending_ set just above when authParse_ is on, so the order
            // of the two matters.
            if (authParse_) commandPending_ = false;
            needsACK_ = !authOpen_;
        }
    }

    // A login is queued only when a parameter is configured and no session ID is held yet. A
    // reconnect that still has its session ID skips it.
    loginState_ = loginParam_ && !loginSessionID_ ? 1 : 0;
    if (loginState_ == 1) {
        // Inserted at index 0 after the authentication entries, the login stands ahead of them in
        // the queue.
        insertEntry(entry({{"name", ".LOGIN FORMAT"}, {"command", loginCmd_.value_or("")}, {"param", *loginParam_}, {"index", commandID_}}), 0);
        needsACK_ = true;
        commandID_ += 1;
    }

    // The opening entries are all queued by now, so the connection finds them in place when it
    // opens. With a lookup still running, its callback makes this call.
    if (!needsAddressLookup()) connectSocket();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: connect: socket %@", description(), addressPortType());
    // openCompleted_ is false here, so this arms the connect time-out. It is armed whether or not
    // the host name is resolved yet, so the time spent on the lookup counts too.
    resetTimer(true);
    return true;
}

// True tells the caller to leave connectSocket to the lookup's callback. dottedAddress_ has three
// states: unset means not asked yet, an empty string means a lookup is running, and text is the
// address to use. An address written as IPv4 skips the lookup.
bool CommandController::needsAddressLookup() {
    const std::string host = redirectAddress_.value_or(address_);
    if (isValidIPV4AddressString(host)) {
        dottedAddress_ = host;
        return false;
    }
    if (!dottedAddress_) {
        // The empty string marks the lookup as running. A connect made before the answer arrives
        // then starts no second lookup, and the one answer serves the current socket.
        dottedAddress_ = std::string();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: resolving host %@", description(), host);
        std::weak_ptr<CommandController> weak = weak_from_this();
        std::weak_ptr<RunLoop> loop = runLoop_;
        // Answers are carried to the controller's run loop, and the fields change only there. Loop
        // and controller are held weakly, so a lookup that outlasts either of them, or a detached
        // controller, has its answer dropped.
        auto hop = [weak, loop](std::function<void(CommandController&)> work) {
            if (auto target = loop.lock()) {
                target->perform([weak, work = std::move(work)] {
                    if (auto self = weak.lock(); self && !self->isDetached_) work(*self);
                });
            }
        };
        auto operation = ResolveHostnameOperation::initWithHostname(
            host,
            [hop, host](ResolveHostnameOperation&, const std::optional<std::string>& ipv4, const std::optional<std::string>&) {
                hop([ipv4, host](CommandController& self) {
                    // The sockets are opened for IPv4 only, so a name that has just an IPv6
                    // address counts as failed.
                    if (!ipv4) {
                        self.dottedAddress_.reset();  // the next attempt asks again
                        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: address lookup failed", self.description());
                        self.failAndAbortCommand(Error(CommandController::errorDomain, 5, stringWithFormat("host %@ has no IPv4 address", host)));
                        return;
                    }
                    self.dottedAddress_ = *ipv4;
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: host %@ has IPv4 address %@", self.description(), host, *ipv4);
                    // The address is stored first and kept for later attempts. If the connection
                    // was closed during the lookup, connectSocket finds no socket and starts
                    // nothing.
                    self.connectSocket();
                });
            },
            [hop, host](ResolveHostnameOperation&) {
                hop([host](CommandController& self) {
                    self.dottedAddress_.reset();  // one failure must not stick to the name
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: address lookup failed", self.description());
                    self.failAndAbortCommand(Error(CommandController::errorDomain, 5, stringWithFormat("host %@ does not resolve", host)));
                });
            });
        ResolveHostnameOperationQueue::resolveHostname(operation);
        return true;
    }
    // Empty while a lookup is still running, so the caller goes on waiting. Once resolved, the
    // stored address is used without asking again.
    return dottedAddress_->empty();
}

bool CommandController::connectSocket() {
    // The socket may have been closed between connect and the answer of the lookup, so its
    // presence is checked again here.
    if (isDetached_ || !connection_->hasSocket()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: connectSocket aborted on detached/closed socket %@", description(), addressPortType());
        return false;
    }
    const std::int64_t port = gcSerial_ ? 4998 + gcSerial_ : (altPort_ ? altPort_ : port_);
    firstCommand_ = true;
    const std::string dotted = dottedAddress_.value_or("");
    std::weak_ptr<CommandController> weak = weak_from_this();
    // The handler holds the controller weakly and checks the generation, so a result for a link
    // that was closed or replaced meanwhile changes nothing. For UDP the call only records the
    // peer, and this handler is not run.
    connection_->connect(dotted, static_cast<std::uint16_t>(port), [weak](std::uint64_t generation, const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self || self->isDetached_ || generation != self->connection_->generation()) return;
        if (error) {
            self->socketConnectFailed(error.value());
        } else {
            self->socketDidOpen();
        }
    });
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: connecting %@ - %@", description(), addressPortType(), dotted);
    // UDP has no connect result to wait for, so the queue is started here instead of from
    // socketDidOpen.
    if (controllerType_ == TypeUDP) serviceOutput();
    return true;
}

// Refused or reset before the connection opened. The refusals count with the connect time-outs
// against the attempt limit, at which the queue is flushed (each command reported not sent); every
// third refusal in a row moves a port-hopping device to its next port.
void CommandController::socketConnectFailed(int errnoValue) {
    logSocketErrorFile("connect", errnoValue, true);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: failed to connect %@", description(), addressPortType());
    // The count is raised before the comparison, so the refusal that reaches the limit is itself
    // the one that hops.
    const bool hop = ++writeAttempts_ >= timings_.refusalsBeforePortHop;
    openAttempts_ += 1;
    if (openAttempts_ >= timings_.connectAttempts) {
        const Error error(CommandController::errorDomain, 11, stringWithFormat("%@ refused %ld connections in a row (%@)", addressPortType(), openAttempts_,
                                                             socketErrorName(errnoValue)));
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: giving up: %@", description(), error.description);
        if (CommandControllerDelegate* target = delegate()) target->commandControllerConnectFailed(*this, error);
        close(false);
        // Without this reset the very next failure would give up again at once.
        openAttempts_ = 0;  // the next command starts a fresh round of attempts
        // The hop is made on giving up as well, so the refused port is not where the next round
        // begins.
        if (hop) hopPort();
        return;
    }
    if (hop) {
        hopPort();
    } else {
        close(true);
    }
    reconnectAfterSpacing();
}

void CommandController::socketDidOpen() {
    // These are the steps for a usable line: run at once for plain TCP, and after the handshake
    // for TLS. Until then openCompleted_ stays false, so the connect time-out covers the handshake
    // too. The lambda holds a bare this, which is valid because the handshake callback locks the
    // controller before calling it.
    auto opened = [this] {
        openCompleted_ = isConnected_ = true;
        connectionProgressed_ = false;
        openAttempts_ = 0;
        // A port-hopping device keeps its count across a successful open, while for others an open
        // connection wipes it.
        writeAttempts_ = hasPortHop_ ? writeAttempts_ : 0;
        // openCompleted_ is now true, so the same timer changes from connect time-out to idle
        // time-out.
        resetTimer(true);
        std::weak_ptr<CommandController> weak = weak_from_this();
        connection_->startReading([weak](std::uint64_t generation, const boost::system::error_code& error, const Bytes& bytes) {
            auto self = weak.lock();
            if (!self || self->isDetached_ || generation != self->connection_->generation()) return;
            if (error) {
                // An orderly end of the stream is passed on as 0, which socketDidClose does not
                // log as a socket error.
                self->socketDidClose(error == boost::asio::error::eof ? 0 : error.value());
            } else {
                self->socketDidReceive(bytes);
            }
        });
        // A plug-in with a stage to run speaks first on every new connection (its probe), not only
        // when a command waits (a waiting command drives the stages from serviceOutput).
        const bool commandWaits = outputArray_.count() > 0 && !outputArray_.objectAtIndex(0).objectForKey("plugin").asBool().value_or(false);
        // A plug-in's own entry at the head does not count as a waiting command, so the steps
        // still run here in that case.
        if (plugin_ && !commandWaits && currentPluginStep() != PluginStep::None) runPluginSteps(Value());
        // The plug-in's steps may lead to the controller being detached, after which the queue
        // must not be served.
        if (isDetached_) return;
        serviceOutput();
    };
    if (!sslStream_) {
        opened();
        return;
    }
    std::weak_ptr<CommandController> weak = weak_from_this();
    connection_->handshake([weak, opened](std::uint64_t generation, const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self || self->isDetached_ || generation != self->connection_->generation()) return;
        if (error) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: %@ %@: openssl error %d %s", self->description(), std::string("SSL_connect"),
                             self->address_, error.value(), error.message());
            // The delegate hears of the failure, the connection is closed and the command at the
            // head is dropped. Commands behind it are scheduled again.
            self->failAndAbortCommand(Error(CommandController::errorDomain, 6, "TLS handshake failed: " + error.message()));
            return;
        }
        self->sslCompleted_ = true;
        opened();
    });
}

// The device closed an open connection. The command it was answering is not written again: HTTP
// steps past its request, other types report it not sent and drop it. What is still queued goes
// on a new connection on the same port, unless the device keeps closing connections that did
// nothing (no reply, no command done): those count against the attempt limit like refusals.
void CommandController::socketDidClose(int errnoValue) {
    if (errnoValue != 0) logSocketErrorFile("read", errnoValue, true);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: remote closed %@", description(), addressPortType());
    const bool http = controllerType_ == TypeHTTP || controllerType_ == TypeDACP;
    // An HTTP body without length ends with the connection (socketDidReceive is in CommandControllerReceiving.cpp).
    if (http && finishBodyAtClose()) return;
    if (plugin_) plugin_->pluginRemoteClosed();
    // connectionProgressed_ is cleared on each open, so it speaks for this connection only. One
    // that achieved something sets the count back to 0; with a limit of 3, three empty ones in a
    // row end the attempts.
    fruitlessCloses_ = connectionProgressed_ ? 0 : fruitlessCloses_ + 1;
    if (fruitlessCloses_ >= timings_.connectAttempts) {
        const Error error(CommandController::errorDomain, 12, stringWithFormat("%@ closed %ld connections in a row without answering", addressPortType(),
                                                             fruitlessCloses_));
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: giving up: %@", description(), error.description);
        fruitlessCloses_ = 0;
        if (CommandControllerDelegate* target = delegate()) target->commandControllerConnectFailed(*this, error);
        close(false);
        return;
    }
    // With a plug-in, a pending command is not settled here: the plug-in was told of the close
    // above, and the queue is kept.
    const bool pending = commandPending_ && !plugin_;
    if (pending && http) {
        close(true);
        settleWrittenHead(true);
    } else if (pending) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: remote closed without answering %@", description(),
                         lastCommand_ ? lastCommand_->objectForKey("name") : Value());
        // The overload without an error is used on purpose: the command is reported as failed, but
        // the delegate gets no connect failure, since the connection had been open.
        failAndAbortCommand();
    } else {
        close(true);
    }
    // With an empty queue there is nothing to reconnect for, and the line stays closed.
    if (outputArray_.count() > 0) reconnectAfterSpacing();
}

// Gives up the connection and the one command at the head of the queue. With an empty queue only
// the close happens.
void CommandController::failAndAbortCommand() {
    if (isDetached_) return;
    close(true);
    if (outputArray_.count() == 0) return;
    // The failed entry must still be at index 0 while the delegate is updated, so it is removed
    // only afterwards.
    updateDelegate(false);
    removeEntryAt(0);
    commandPending_ = false;
    // The remaining commands go out from a timer with no delay, not from inside this call, so the
    // caller's own work finishes first.
    if (outputArray_.count() > 0) scheduleOutputTimer(0);
}

// The delegate is told first and may detach the controller in response. The other overload checks
// for that again before it closes anything.
void CommandController::failAndAbortCommand(const Error& error) {
    if (isDetached_) return;
    if (CommandControllerDelegate* target = delegate()) target->commandControllerConnectFailed(*this, error);
    failAndAbortCommand();
}

// One timer serves two purposes, chosen by openCompleted_: the connect time-out before the line is
// open, the idle or plug-in time-out after. Passing false stops it. Without a socket the call does
// nothing.
void CommandController::resetTimer(bool arm) {
    if (!connection_->hasSocket()) return;
    double interval = 0;
    bool stops = !arm;
    if (arm && openCompleted_) {
        // noAutoClose_ leaves the interval at 0, and so may a plug-in. Anything not above 0 means
        // no time-out, and the timer is stopped below.
        if (!noAutoClose_) interval = plugin_ ? plugin_->pluginCommandTimeoutDuration() : timings_.idleTimeout;
        stops = interval <= 0;
    } else if (arm) {
        interval = isLocalAddress_ ? timings_.connectTimeoutAddress : timings_.connectTimeoutHost;
    }
    if (stops) {
        if (timeoutTimer_) timeoutTimer_->unschedule();
        timeoutArmed_ = false;
        return;
    }
    // The running timeout moves to the new date: the same as stopping it and starting another. A
    // later date is only noted (timeoutTimerFired waits for it); an earlier one moves the timer.
    const auto now = std::chrono::steady_clock::now();
    constexpr double kLongest = 1e9;  // as the run loop bounds a timer's delay
    timeoutDeadline_ =
        now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::min(interval, kLongest)));
    // Only the first arming and a move to an earlier date touch the run loop's timer. Ordinary
    // traffic pushes the deadline later, which costs no more than a stored value.
    if (!timeoutArmed_ || !timeoutTimer_ || timeoutDeadline_ < timeoutArmedFor_) {
        scheduleKeptTimer(timeoutTimer_, interval, &CommandController::timeoutTimerFired);
        timeoutArmedFor_ = timeoutDeadline_;
        timeoutArmed_ = true;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@ %p: resetTimer %@: reset to %f", description(), static_cast<const void*>(this),
                     addressPortType(), interval);
}

// An example: armed at second 0 for 10 seconds, then reset at second 4 for another 10, the
// deadline is 14 but the timer still fires at 10. It finds 4 seconds left, schedules itself for
// those, and only then does timeout run.
void CommandController::timeoutTimerFired() {
    timeoutArmed_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (timeoutDeadline_ > now) {
        timeoutTimer_->scheduleAfter(std::chrono::duration<double>(timeoutDeadline_ - now).count());
        timeoutArmedFor_ = timeoutDeadline_;
        timeoutArmed_ = true;
        return;
    }
    timeout();
}

void CommandController::timeout() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@ %p: timeout: %@", description(), static_cast<const void*>(this), addressPortType());
    cancelTimer(timeoutTimer_);
    // A queue run is already scheduled, so the connection is about to be used. It gets another
    // full interval instead of being closed.
    if (outputTimerArmed_.load()) {
        resetTimer(true);
        return;
    }
    if (plugin_) {
        // A reopen of a connection that never opened is one more connect attempt.
        const bool attemptsLeft = openCompleted_ || ++openAttempts_ < timings_.connectAttempts;
        std::optional<std::uint16_t> port = attemptsLeft ? plugin_->pluginShouldReopenForTimeout(openCompleted_) : std::nullopt;
        if (port) {
            altPort_ = *port;
            // The close has to come before connect, which would otherwise see the old socket and
            // return without opening a new one.
            close(true);
            connect();
        } else {
            openAttempts_ = 0;
            if (CommandControllerDelegate* target = delegate()) target->commandControllerConnectionTimedOutToAddress(*this, address_);
            close(false);
        }
        return;
    }
    if (openCompleted_) {
        close(false);  // idle
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: timeout: exceeded %@, #%ld", description(), addressPortType(), openAttempts_);
    // This counter is shared with socketConnectFailed, so refusals and time-outs add up towards
    // the same limit.
    openAttempts_ += 1;
    if (openAttempts_ >= timings_.connectAttempts) {
        if (CommandControllerDelegate* target = delegate()) target->commandControllerConnectionTimedOutToAddress(*this, address_);
        close(false);
        openAttempts_ = 0;  // the next command starts a fresh round of attempts
    } else {
        close(true);
        // No spacing is applied, unlike after a refusal: the connect time-out has already passed
        // since the last attempt.
        connect();
    }
}

// Keeps attempts at least reconnectSpacing apart, counted from start to start. With a spacing of 2
// seconds, an attempt begun 0.5 seconds ago leads to a wait of 1.5; one begun 5 seconds ago gives
// a negative rest, which is raised to 0. An earlier reconnect timer is replaced, so only one is
// pending.
void CommandController::reconnectAfterSpacing() {
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart_).count();
    const double wait = std::max(0.0, timings_.reconnectSpacing - since);
    cancelTimer(reconnectTimer_);
    reconnectTimer_ = makeTimer(wait, false, &CommandController::serviceOutput);
}

void CommandController::writeBytes(const Bytes& bytes, const char* label) {
    // The completion is made only for a write that waits or fails: most go out at once.
    const auto completionFor = [this, label]() -> Connection::Completion {
        // The labels are literals: kept as they are for a write that fails later.
        return [weak = weak_from_this(), labelText = label](std::uint64_t generation, const boost::system::error_code& error) {
            auto self = weak.lock();
            // Success needs no action here, and a failure on a link that has since been replaced
            // must not fail a command on the new one.
            if (!self || self->isDetached_ || generation != self->connection_->generation() || !error) return;
            if (error.category() == boost::asio::error::get_ssl_category()) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: %@ %@: openssl error %d %s", self->description(),
                                 std::string(labelText), self->address_, error.value(), error.message());
                // OpenSSL's codes are not errno values, so they are reported as the general
                // protocol error, which the errno-based handling can take.
                self->handleSocketWriteError(EPROTO);
                return;
            }
            self->logSocketErrorFile(labelText, error.value(), false);
            self->handleSocketWriteError(error.value());
        };
    };
    // A false return means that the unsent bytes would exceed the connection's limit and these
    // were not queued. Other failures arrive through the completion instead.
    if (!connection_->write(bytes, completionFor)) {
        // The device stopped reading: fail the command instead of piling up bytes.
        logSocketErrorFile(label, EAGAIN, true);
        handleSocketWriteError(EAGAIN);
    }
}

// --- Connection -------------------------------------------------------------------------------

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "config/TovrinApplication.h"
#include "foundation/DataHelpers.h"
#include "platform/Keychain.h"

namespace asio = boost::asio;

std::optional<std::string> CommandController::Connection::certificatePath(const std::string& name) {
    std::shared_ptr<TovrinCoreResources> resources = TovrinApplication::shared().resources();
    return resources ? resources->pathForResource(name, "pem") : std::nullopt;
}

// Decides from the text alone, with no lookup. Address literals are left to HomeNetwork; a name
// counts as home when it has no dot or ends in one of the local suffixes. So "printer" and
// "tv.local." are home, the latter after its final dot is removed, and "example.com" is not.
bool CommandController::Connection::isHomeNetworkHost(const std::string& host) {
    boost::system::error_code error;
    asio::ip::make_address(host, error);
    if (!error) return HomeNetwork::isHomeAddressLiteral(host);
    std::string name = host;
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.find('.') == std::string::npos) return true;
    for (const char* suffix : {".local", ".lan", ".home", ".home.arpa", ".internal"}) {
        const std::string_view tail(suffix);
        // The name must be longer than the suffix, so a bare ".local" with nothing before it does
        // not match.
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

// A missing item, a failed query and an empty value all give an empty optional, so callers have
// one case to handle for "not set".
std::optional<std::string> CommandController::keychainSetting(const char* service) {
    Value found;
    const OSStatus status = Keychain::shared().copyMatching(
        Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}, {Keychain::returnData, true}}),
        &found);
    if (status != errSecSuccess || !found.asData() || found.asData()->empty()) return std::nullopt;
    return stringFromBytes(*found.asData());
}

// The password callback must return a string, so an item that is not set becomes an empty
// password.
std::string CommandController::Connection::clientCertPass() { return keychainSetting(clientCertPassService).value_or(""); }

std::optional<std::string> CommandController::honeywellBase64Token() {
    const std::optional<std::string> secret = keychainSetting(honeywellClientSecretService);
    if (!secret) return std::nullopt;
    // The identifier and the secret are joined by a colon and encoded, the form that HTTP Basic
    // authentication uses. Without a stored secret there is no token at all, rather than one with
    // an empty half.
    return base64EncodedString(bytesFromString(std::string(honeywellClientID) + ":" + *secret));
}

bool CommandController::Connection::openTCP(std::uint64_t generation, bool tls, bool verifyPeer, const std::string& host,
                                            const std::optional<std::string>& certificate, const std::optional<std::string>& authority,
                                            std::string* problem) {
    // The new link is built aside and put in place only at the end. If a step that returns false
    // fails, the current link is unchanged. Nothing is sent to the device yet.
    auto fresh = std::make_shared<Link>(io);
    fresh->generation = generation;
    boost::system::error_code error;
    fresh->tcp.open(asio::ip::tcp::v4(), error);
    // Commands are small, and with Nagle's algorithm on, one could be held back until the previous
    // one is acknowledged.
    if (!error) fresh->tcp.set_option(asio::ip::tcp::no_delay(true), error);
    if (error) {
        *problem = error.message();
        return false;
    }
    if (tls) {
        // The context is kept for later connections and built again only when the verify setting
        // changes. The certificate and authority files are read at that point, not for each
        // connection.
        if (!sslContext || sslContextVerifies != verifyPeer) {
            sslContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            sslContextVerifies = verifyPeer;
            // A TLS write that could not finish is retried, perhaps with the same bytes at another
            // address. Without this mode OpenSSL rejects such a retry as an error.
            SSL_CTX_set_mode(sslContext->native_handle(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            if (verifyPeer) {
                sslContext->set_default_verify_paths(error);
                sslContext->set_verify_mode(asio::ssl::verify_peer);
            } else {
                // Home devices carry self-made certificates: accepted as they are.
                sslContext->set_verify_mode(asio::ssl::verify_none);
            }
            if (certificate) {
                // Set before the key is loaded, because an encrypted key asks for its password
                // during that load. The same PEM file supplies both the certificate chain and the
                // key.
                sslContext->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return clientCertPass(); });
                sslContext->use_certificate_chain_file(*certificate, error);
                if (!error) sslContext->use_private_key_file(*certificate, asio::ssl::context::pem, error);
                if (error) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "cc: SSL_use_certificate_file: %s", error.message());
            }
            if (authority) {
                sslContext->load_verify_file(*authority, error);
                if (error) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "cc: SSL_CTX_load_verify_locations: %s", error.message());
            }
        }
        // The stream works on the link's own TCP socket, so both share the lifetime of the link.
        fresh->tls.emplace(fresh->tcp, *sslContext);
        // OpenSSL keeps its errors in a queue per thread. One left over from the file loads above
        // could be taken for the result of a later operation.
        ERR_clear_error();
        // The server name extension carries host names only, so it is left out for an address
        // literal.
        if (!isValidIPV4AddressString(host)) SSL_set_tlsext_host_name(fresh->tls->native_handle(), host.c_str());
        // The certificate is compared with the configured host, not with the address it resolved
        // to.
        if (verifyPeer) fresh->tls->set_verify_callback(asio::ssl::host_name_verification(host));
    }
    link = std::move(fresh);
    return true;
}

bool CommandController::Connection::openUDP(std::uint64_t generation, std::string* problem) {
    auto fresh = std::make_shared<Link>(io);
    fresh->generation = generation;
    fresh->isUDP = true;
    boost::system::error_code error;
    fresh->udp.open(asio::ip::udp::v4(), error);
    if (error) {
        *problem = error.message();
        return false;
    }
    // The system refuses to send to a broadcast address unless the socket has this option.
    fresh->udp.set_option(asio::socket_base::broadcast(true), error);
    // Port 0 lets the system pick a free local port.
    fresh->udp.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), error);
    if (error) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "cc: connect:CFSocketSetAddress socket error: %s", error.message());
    link = std::move(fresh);
    return true;
}

// Expects a link from openTCP or openUDP. For UDP it only notes where datagrams go and never calls
// the completion, which is why connectSocket starts the queue itself.
void CommandController::Connection::connect(const std::string& dottedAddress, std::uint16_t port, Completion completion) {
    std::shared_ptr<Link> current = link;
    boost::system::error_code error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(dottedAddress, error);
    if (current->isUDP) {
        if (!error) current->udpPeer = asio::ip::udp::endpoint(address, port);
        return;
    }
    if (error) {
        // Posted rather than called, so the completion never runs before this method has returned.
        // The caller sees the same order as with a real connect.
        asio::post(io, [current, completion] { completion(current->generation, asio::error::host_not_found); });
        return;
    }
    // The handler holds the link, which keeps the socket alive until the result is in and supplies
    // the generation it was opened with.
    current->tcp.async_connect(asio::ip::tcp::endpoint(address, port), [current, completion](const boost::system::error_code& result) {
        completion(current->generation, result);
    });
}

// Needs a link opened with TLS whose TCP connect has succeeded, as the stream is used without a
// check.
void CommandController::Connection::handshake(Completion completion) {
    std::shared_ptr<Link> current = link;
    current->tls->async_handshake(asio::ssl::stream_base::client,
                                  [current, completion](const boost::system::error_code& result) { completion(current->generation, result); });
}

void CommandController::Connection::startReading(ReadHandler handler) {
    if (link && !link->isUDP) readNext(link, std::move(handler));
}

namespace {

// The end of a slice of `buffer` from `offset` of about `wanted` bytes: after the last line end
// ('\r' or '\n') before that, else after the first one past it, else the buffer's end. A slice
// never cuts a line in two.
std::size_t sliceEnd(std::span<const std::uint8_t> buffer, std::size_t offset, std::size_t wanted) {
    const auto isLineEnd = [](std::uint8_t byte) { return byte == '\r' || byte == '\n'; };
    const std::size_t end = std::min(buffer.size(), offset + wanted);
    if (end == buffer.size()) return end;
    // Searching backwards makes the slice as long as it can be within the wanted size. For
    // "AB\rCD\rEF" from offset 0 with 5 wanted, the result is 3, just after the first line end.
    // Either byte ends a line, so a "\r\n" pair can fall into two slices.
    for (std::size_t i = end; i > offset; --i)
        if (isLineEnd(buffer[i - 1])) return i;
    // No line ends within the wanted size, so the slice grows to take in the whole line: with 2
    // wanted in the same example the result is again 3.
    const auto next = std::find_if(buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.end(), isLineEnd);
    return next == buffer.end() ? buffer.size() : static_cast<std::size_t>(next - buffer.begin()) + 1;
}

}  // namespace

// The read from `offset`, slice by slice while the turn's time and bytes last; the rest on
// a later turn of the loop, so that a device that floods its line leaves the loop's other work (a press to another
// device) room between them. The next read starts once the last slice is handed over.
void CommandController::Connection::handOver(const std::weak_ptr<Connection>& weak, const std::shared_ptr<Link>& current,
                                             const ReadHandler& handler, std::size_t offset, std::size_t length) {
    using Clock = std::chrono::steady_clock;
    // The replies of one turn reach the handsets as one report: the latest of each kind
    // (CoalescedEvents), however finely the read is sliced.
    const CoalescedEvents::Scope oneTurn;
    const Clock::time_point start = Clock::now();
    // A view of the link's buffer, valid across turns because no new read is started until the
    // last slice has been handed over.
    const std::span<const std::uint8_t> read(current->readBuffer.data(), length);
    const std::size_t first = offset;
    // A short rest is handed over in one piece. Only a longer one begins with a small slice, whose
    // duration then sets the size of the following ones.
    std::size_t wanted = length - offset <= kWholeReadBytes ? length - offset : kReadSliceBytes;
    for (;;) {
        const std::size_t end = sliceEnd(read, offset, wanted);
        // Tells code that runs inside the handler whether more of the same read follows. It is
        // cleared as soon as the handler returns.
        if (const auto self = weak.lock()) self->readGoesOn = end < length;
        handler(current->generation, boost::system::error_code(), Bytes(read.begin() + static_cast<std::ptrdiff_t>(offset),
                                                                          read.begin() + static_cast<std::ptrdiff_t>(end)));
        // The handler may have closed this link (or the controller may be gone): go on only while it is live.
        const auto self = weak.lock();
        if (self) self->readGoesOn = false;
        if (!self || self->link != current) return;
        if (end == length) {
            // The next read overwrites the buffer, so it may start only here, after the last
            // slice.
            self->readNext(current, handler);
            return;
        }
        offset = end;
        const auto spent = Clock::now() - start;
        // Either budget ends the turn: the time, or the number of bytes since the turn began. The
        // rest is posted with its offset and gets a fresh budget.
        if (spent >= kReadTurn || offset - first >= kReadTurnBytes) {
            asio::post(self->io, [weak, current, handler, offset, length] {
                const auto live = weak.lock();
                if (live && live->link == current) handOver(weak, current, handler, offset, length);
            });
            return;
        }
        // As many bytes as the rest of the turn takes at the cost per byte so far.
        const auto perByte = std::max<Clock::duration::rep>(1, spent.count() / static_cast<Clock::duration::rep>(offset - first));
        // For instance, 1000 bytes that took 200 microseconds cost 200 nanoseconds each; with 800
        // microseconds left, 4000 more fit.
        const auto fits = static_cast<std::size_t>((kReadTurn - spent) / Clock::duration(perByte));
        // Never less than one normal slice, never more than the bytes left in this turn. The
        // subtraction cannot go below zero, because a turn that has used up its bytes has already
        // returned above.
        wanted = std::min(std::max(fits, kReadSliceBytes), first + kReadTurnBytes - offset);
    }
}

void CommandController::Connection::readNext(const std::shared_ptr<Link>& current, ReadHandler handler) {
    std::weak_ptr<Connection> weak = weak_from_this();
    auto done = [weak, current, handler](const boost::system::error_code& error, std::size_t length) {
        if (error) {
            // An aborted read is the result of closing the link on this side, so it is not
            // reported as a close by the device. After any error no further read is started.
            if (error != asio::error::operation_aborted) handler(current->generation, error, Bytes());
            return;
        }
        handOver(weak, current, handler, 0, length);
    };
    if (current->tls) {
        current->tls->async_read_some(asio::buffer(current->readBuffer), done);
    } else {
        current->tcp.async_read_some(asio::buffer(current->readBuffer), done);
    }
}

// Returns false only when the bytes would push the backlog over its limit, and then none of them
// are taken. With no link or nothing to send it returns true and does nothing. Send errors go to
// the completion, which completionFor makes only when one is needed.
bool CommandController::Connection::write(const Bytes& bytes, const std::function<Completion()>& completionFor) {
    if (!link || bytes.empty()) return true;
    std::shared_ptr<Link> current = link;
    if (current->isUDP) {
        boost::system::error_code error;
        current->udp.send_to(asio::buffer(bytes), current->udpPeer, 0, error);
        // A datagram that the socket cannot take right now is dropped without a report; other
        // errors reach the completion at once.
        if (error && error != asio::error::would_block) completionFor()(current->generation, error);
        return true;
    }
    if (current->pending.size() + bytes.size() > kMaximumPendingBytes) return false;
    std::size_t written = 0;
    // A direct send is allowed only while no queued write is running, or these bytes would
    // overtake the earlier ones. TLS data must pass through the stream to be encrypted, so it
    // always takes the queue.
    if (!current->writing && !current->tls) {
        // Most commands fit the socket at once: written here, without a trip through the loop.
        const ssize_t sent = ::send(current->tcp.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) return true;
        if (sent > 0) {
            // If the socket takes 600 of 1000 bytes, the remaining 400 are queued below and sent
            // in order by the loop.
            written = static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Reported before the caller counts the command sent: a line the device reset keeps
            // the command for the next connection.
            const boost::system::error_code error(errno, boost::system::system_category());
            completionFor()(current->generation, error);
            return true;
        }
    }
    current->pending.insert(current->pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.end());
    // A write already running picks up the new bytes when it ends, and a failure is then reported
    // through the completion that write was started with.
    if (!current->writing) writeNext(current, completionFor());
    return true;
}

void CommandController::Connection::writeNext(const std::shared_ptr<Link>& current, Completion completion) {
    if (current->pending.empty()) {
        current->writing = false;
        return;
    }
    current->writing = true;
    // The link outlives the write (the handler holds it), and nothing touches inFlight until it ends.
    current->inFlight.swap(current->pending);
    // After the swap, pending holds the bytes of the write before, already sent. Clearing drops
    // them but normally keeps the storage, so the two buffers take turns.
    current->pending.clear();
    std::weak_ptr<Connection> weak = weak_from_this();
    auto done = [weak, current, completion = std::move(completion)](const boost::system::error_code& error, std::size_t) {
        if (error) {
            current->writing = false;
            if (error != asio::error::operation_aborted) completion(current->generation, error);
            return;
        }
        auto self = weak.lock();
        // Goes on with whatever was queued during the write, but only while this link is still the
        // current one.
        if (self && self->link == current) {
            self->writeNext(current, completion);
        } else {
            current->writing = false;
        }
    };
    if (current->tls) {
        asio::async_write(*current->tls, asio::buffer(current->inFlight), std::move(done));
    } else {
        asio::async_write(current->tcp, asio::buffer(current->inFlight), std::move(done));
    }
}

void CommandController::Connection::close() {
    if (!link) return;
    // The link is taken out first, so a second close finds nothing to do and callbacks that
    // compare their link with the current one stop.
    std::shared_ptr<Link> current = std::move(link);
    current->pending.clear();  // bytes for a closed connection never reach the next one
    boost::system::error_code ignored;
    if (current->isUDP) {
        current->udp.close(ignored);
        return;
    }
    if (current->tls && current->tcp.is_open()) {
        // A quiet close_notify; the handlers still hold the link, so the stream stays valid.
        SSL_set_quiet_shutdown(current->tls->native_handle(), 1);
        SSL_shutdown(current->tls->native_handle());
    }
    // Errors are ignored here and below: shutdown fails on a socket that never connected, and it
    // must be closed all the same.
    current->tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    current->tcp.close(ignored);
}
