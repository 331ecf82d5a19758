#pragma once
// useTemporaryHome: points TOVRIN_HOME at a fresh private folder for the rest of this process and
// removes the folder at exit, so that tests and benchmarks never touch a real home and can run in
// parallel. Calling it again keeps the same folder. Returns the folder (empty when none could be made).

#include <string>

const std::string& useTemporaryHome();
