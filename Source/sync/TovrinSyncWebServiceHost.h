#pragma once
// The web service's host for the sync service (WebServiceSyncHost): the pairing announcements, the
// configuration package and the events of the sync stream. The file that makes the sync service
// installs it when the program starts, so that a program that has the service has the host:
//   [[maybe_unused]] const bool syncServiceServesWebService = installWebServiceSyncHost();

bool installWebServiceSyncHost();
