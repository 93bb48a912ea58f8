// Paths and the text of the system's calls: UTF-8 everywhere in the host,
// wide characters where they reach Windows.
#pragma once

#include <filesystem>
#include <string>

namespace mphost {

// Paths are UTF-8 everywhere in the host; on Windows they reach the system
// through its wide-character calls.
std::filesystem::path filePath(const std::string& utf8);
// The full path of a file, as given relative to the working folder.
std::string absolutePath(const std::string& utf8);
#if defined(_WIN32)
std::wstring wideText(const std::string& utf8);
std::string utf8Text(const std::wstring& wide);
#endif

// The last part of a path, after its last slash or backslash.
std::string fileNameOf(const std::string& path);

// A file name as Windows compares it: its ASCII letters lowered.
std::string caseBlindName(std::string name);

// The full path of the running executable.
std::string executablePath();

// The command that runs this program again from the shell that started it:
// as it was invoked, or under Wine "wine /its/unix/path/mphost.exe".
std::string commandOfThisProgram(const std::string& invokedAs);

// The full path of fileName in the folder of the running executable.
std::string besideExecutable(const std::string& fileName);

}  // namespace mphost
