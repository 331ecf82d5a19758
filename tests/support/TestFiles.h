#pragma once
// Whole-file reads and writes and shell commands for tests that check what was written on disk or
// compare with a real peer (python3, gzip, plistutil).
//
//   writeFile(path, bytes);                        creates or replaces the file
//   writeText(tempPath("check.py"), script);       the same with text
//   Bytes back = readFile(path);                   empty when the file is missing
//   std::string text = readText(path);             the same, as text
//   EXPECT_EQ(runCommand("gzip -t '" + path + "'"), 0);
//   entriesStartingWith(folder, "Tovrin.plist.corrupt-")   names of the folder's entries, sorted
//   fixturesDirectory() / "plist" / "x.plist"     recorded inputs in tests/fixtures
//   plistFixturePath("x.plist")                    the same, as text
//   readPropertyList(settings / "Tovrin.plist")   a stored property list, as a dictionary
//   writePropertyList(settings / "Tovrin.plist", home)   one written (binary), as a hub would
//   keptSecret(settings, service, account)         the text a keychain file there keeps, or nothing
//
// runCommand hands its text to the shell as it stands: quote paths yourself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);
void writeText(const std::filesystem::path& path, std::string_view text);
std::string readText(const std::filesystem::path& path);
// A file in this test process's own TOVRIN_HOME folder.
std::filesystem::path tempPath(const std::string& name);
// The property list in the file as a dictionary; empty when missing or not a dictionary.
Dictionary readPropertyList(const std::filesystem::path& path);
void writePropertyList(const std::filesystem::path& path, const Value& root);
std::optional<std::string> keptSecret(const std::filesystem::path& settings, const char* service, const char* account);
// tests/fixtures of this checkout; kept out of the compile flags so that clones share cached objects.
std::filesystem::path fixturesDirectory();
// A recorded property list of tests/fixtures/plist.
std::string plistFixturePath(const std::string& name);
std::vector<std::string> entriesStartingWith(const std::filesystem::path& directory, std::string_view prefix);
// The command's exit status (WEXITSTATUS of std::system).
int runCommand(const std::string& command);
