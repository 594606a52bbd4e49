/*
 * Keeps the wanted application version in a small file and decides from it whether an install is
 * due. A version given on the command line beats the recorded one and is taken off the arguments.
 * It isn't stored here at that point: needsInstall compares the file with the requested pin, so
 * recording it before the install would hide the change. Only clearing the pin is written at once.
 */
#include "python/pin.h"

#include "common/fs.h"
#include "common/text.h"
#include "runtime/layout.h"

std::pair<std::string, std::vector<std::string>> kelvraPin(const std::string& installDir,
                                                           const std::vector<std::string>& args) {
  // `-v 1.2 gui` gives the pin "1.2" and leaves "gui"; with any other second word, `-v` stays
  // among the arguments.
  bool applies = args.size() >= 2 && args[0] == "-v" &&
                 (args[1] == "latest" || (!args[1].empty() && args[1][0] >= '0' && args[1][0] <= '9'));
  if (!applies) return {readPinnedKelvraVersion(installDir), args};
  std::string pin = args[1] == "latest" ? "" : args[1];
  if (pin.empty()) {
    if (auto removed = writePinnedKelvraVersion(installDir, ""); !removed)
      printError("clearing version pin: " + removed.error().message);
  }
  return {pin, std::vector<std::string>(args.begin() + 2, args.end())};
}

std::string readPinnedKelvraVersion(const std::string& installDir) {
  return trim(readFileOrEmpty(pinFilePath(installDir)));
}

Result<> writePinnedKelvraVersion(const std::string& installDir, const std::string& pin) {
  std::string path = pinFilePath(installDir);
  if (pin.empty()) return removeFile(path);
  if (auto made = makeDirs(dirName(path)); !made) return made;
  return writeFile(path, pin + "\n", 0644);
}

bool needsInstall(const std::string& installDir, const std::string& pin) {
  if (!pathExists(installedMarkerPath(installDir))) return true;
  // Without a pin, whatever version the marker stands for will do.
  if (pin.empty()) return false;
  return readPinnedKelvraVersion(installDir) != pin;
}

std::string requirementName(const std::string& arg) {
  // "kelvra[x]==1.2" is cut to "kelvra[x]", then to "kelvra".
  std::string name = arg.substr(0, arg.find_first_of("=; \t"));
  return name.substr(0, name.find('['));
}

void syncPinWithInstallSpec(const std::string& installDir, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "install") return;
  for (size_t i = 1; i < args.size(); ++i) {
    if (requirementName(args[i]) != "kelvra") continue;
    // "kelvra==1.2" records "1.2", while a bare "kelvra" clears the pin.
    size_t eq = args[i].find("==");
    std::string pin = eq == std::string::npos ? "" : args[i].substr(eq + 2);
    if (auto written = writePinnedKelvraVersion(installDir, pin); !written)
      printError("writing version pin: " + written.error().message);
    return;
  }
}
