#pragma once
// Code sets and devices for the remote-layout tests, and a one-line form of a button item that a
// golden layout can be written in:
//   2001 vr-power >POWER ON |POWER OFF feed=5      type, image, actions (">"), second-state actions ("|")
//   2002 vr-volup >VOLUME UP(-1)                   repeat in brackets
//   2001 'Input' prefix=INPUT                      name in quotes
// Keys no item of the generator should carry show as "?key".

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "codesets/TovrinCodeSet.h"
#include "platform/Value.h"

std::shared_ptr<TovrinCodeSet> remoteCodeSet(const char* uuid, std::initializer_list<const char*> commands,
                                             Dictionary metadata = Dictionary::make(), Dictionary codes = Dictionary::make());
Dictionary remoteDevice(std::initializer_list<std::pair<std::string_view, Value>> entries);
std::string renderRemoteItem(const Value& item);
std::vector<std::string> renderRemoteButtons(const Dictionary& layout);
std::vector<std::string> remoteFlags(const Dictionary& layout);
