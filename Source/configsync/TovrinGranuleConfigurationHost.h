#pragma once
// The configuration's host for the granule layer (ConfigurationGranules): the configuration lock
// and the granules every change of the document goes through. The files of the granule layer that
// the configuration reaches install it when the program starts, so that the configuration and the
// granules always share one lock:
//   [[maybe_unused]] const bool granulesTellConfiguration = installConfigurationGranules();

bool installConfigurationGranules();
