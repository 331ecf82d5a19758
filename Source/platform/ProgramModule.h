#pragma once
// Opens a module that is part of this program (a shared object built with it, such as
// tovrin-transcoder.so) the one safe way: the file of that name beside the running executable, else
// the path the build put it at. Never a path from the environment or a request, and never a search
// of the library path.
//
//   std::string whyNot;
//   const ProgramModule opened = openProgramModule("tovrin-x.so", TOVRIN_X_MODULE_PATH, "tovrin_x_module",
//       [](void* entry, const std::string& path, std::string& whyNot) { ... }, whyNot);
//   if (opened.entry) ... call the entry, found in opened.path
//
// `accept` is given each opened candidate's entry symbol; it checks the module (its version, the
// sizes of the types it shares) and, refusing it, adds its reason to whyNot. An accepted module
// stays open for the life of the process (its threads and objects may outlive any caller); a
// refused one is closed and the next candidate tried. Nothing found: no entry, with every
// candidate's reason in whyNot ("path: missing; ...").

#include <functional>
#include <string>

struct ProgramModule {
    void* entry = nullptr;  // the entry symbol; nullptr when no candidate was accepted
    std::string path;
};

using ProgramModuleCheck = std::function<bool(void* entry, const std::string& path, std::string& whyNot)>;

ProgramModule openProgramModule(const std::string& fileName, const std::string& buildPath, const char* entrySymbol,
                                const ProgramModuleCheck& accept, std::string& whyNot);
