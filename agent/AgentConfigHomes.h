#pragma once
// The homes of the cloud account (configsync's TovrinConfigHomes) reach the configuration package
// of the sync layer and the cloud's REST client through this host, installed once at start-up:
//   installAgentConfigHomes();   also makes the homes' manager, which then observes log-in and out,
//                                and has a configuration reset empty the cloud's permitted customers
// The cloud client answers on the main loop; each answer is handed on from a queue of its own, so
// that saving a fetched home or comparing hash sets never runs on the loop presses use.

void installAgentConfigHomes();
