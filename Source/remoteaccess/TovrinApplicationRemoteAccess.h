#pragma once
// The configuration's host for remote access (ConfigurationRemoteAccess): the cloud account, the
// relay to the hub, the hub's agent record and certificate. Each file of remote access that the
// configuration asks about installs it when the program starts, so that a program that has any of
// them has the host:
//   [[maybe_unused]] const bool accountsTellConfiguration = installConfigurationRemoteAccess();

bool installConfigurationRemoteAccess();
