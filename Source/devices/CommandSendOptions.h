#pragma once
// How a command goes out (CommandController::sendCommand, sendRawCommand). A call names only what
// differs from a plain press: {.repeat = -1} holds it, {.postDelay = 0.5} lets the device settle.

struct CommandSendOptions {
    double postDelay = 0;      // seconds the queue waits after the command
    double repeat = 0;         // -1: held until endRepeat
    bool refresh = false;      // named commands: the held command again (its "#" code), not a new press
    bool togglePower = false;  // the device's power state flips with this command
};
