// COM names over made-up port folders. The input's first line is the name to resolve; each
// further line makes an entry: "d NAME" a device file in the made-up system's dev folder,
// "u NAME TYPE" one with its UART type in sys/class/tty, "p NAME" a link in the port folder to a
// device that is there, "g NAME" one to a device that has gone. Whatever the folders hold, a
// listed port resolves to its own path, a resolved name is the port of its number, and a path
// stays a path.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "serial/com_name.h"
#include "serial/ports.h"

namespace {

namespace fs = std::filesystem;

// One folder for the whole run, emptied before each input, and removed when the run ends
// (libFuzzer and the replay end by exit, which runs this destructor).
class RunFolder {
 public:
  RunFolder() {
    std::string pattern = (fs::temp_directory_path() / "com-names-fuzz-XXXXXX").string();
    fuzz::Check(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    path_ = pattern;
  }
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& Root() {
  static const RunFolder root;
  return root.path();
}

// An entry name of a made-up folder: one path component.
bool UsableName(std::string_view name) {
  return !name.empty() && name.size() <= 24 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string_view NextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

void MakeEntry(std::string_view line, const fs::path& system, const fs::path& ports) {
  if (line.size() < 3 || line[1] != ' ') return;
  std::string_view name = line.substr(2);
  std::string type = "4";
  if (line[0] == 'u') {
    const std::size_t blank = name.find(' ');
    if (blank == std::string_view::npos) return;
    type = std::string(name.substr(blank + 1));
    name = name.substr(0, blank);
  }
  if (!UsableName(name)) return;
  std::error_code error;
  switch (line[0]) {
    case 'd':
    case 'u':
      std::ofstream(system / "dev" / name).put('x');
      if (line[0] == 'u') {
        fs::create_directories(system / "sys/class/tty" / name, error);
        std::ofstream(system / "sys/class/tty" / name / "type") << type;
      }
      break;
    case 'p':
      std::ofstream(system / "dev" / name).put('x');
      fs::create_symlink(system / "dev" / name, ports / name, error);
      break;
    case 'g':
      fs::create_symlink(system / "gone" / name, ports / name, error);
      break;
    default:
      break;
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void CheckSource(const serial::PortMapSource& source, std::string_view name) {
  const std::vector<serial::PortEntry> listed = serial::ListPorts(source);
  unsigned last = 0;
  for (const serial::PortEntry& port : listed) {
    const std::optional<unsigned> number = serial::ComPortNumber(port.name);
    fuzz::Check(number.has_value() && *number > last, "listed out of COM number order");
    last = *number;
    fuzz::Check(serial::ResolvePortName(port.name, source) == port.path,
                "a listed port resolves elsewhere");
  }
  if (!source.portDir) fuzz::Check(last == listed.size(), "the system's ports are not COM1..n");

  const std::optional<std::string> resolved = serial::ResolvePortName(name, source);
  const std::optional<std::string> toOpen = serial::PathToOpen(name, source);
  const std::optional<unsigned> number = serial::ComPortNumber(name);
  // The device prefix aside, the port map reads COM names as every layer does.
  if (!name.starts_with("\\\\.\\"))
    fuzz::Check(serial::ComNumber(name) == number, "the port map reads a COM name otherwise");
  if (name.find('/') != std::string_view::npos) {
    fuzz::Check(resolved == std::string(name) && toOpen == resolved, "a path did not stay one");
    return;
  }
  if (!number) {
    fuzz::Check(!resolved && !toOpen, "a name without a COM number resolved");
    return;
  }
  const std::string canonical = serial::ComName(*number);
  fuzz::Check(serial::ComNumber(canonical) == number, "a COM name does not read back its number");
  const std::string lower = Lower(name);
  fuzz::Check(lower == Lower(canonical) || lower == "\\\\.\\" + Lower(canonical),
              "a COM number read from a name that is not its canonical form");
  fuzz::Check(serial::ResolvePortName(canonical, source) == resolved,
              "a name resolves otherwise than its canonical form");
  if (source.portDir) {
    const std::string entry = *source.portDir + "/com" + std::to_string(*number);
    fuzz::Check(toOpen == entry, "the path to open is not the folder's entry");
    std::error_code error;
    fuzz::Check(resolved == (fs::is_symlink(entry, error) || fs::exists(entry, error)
                                 ? std::optional<std::string>(entry)
                                 : std::nullopt),
                "resolved although the folder has no entry, or not although it has");
  } else {
    const bool listedHere = *number <= listed.size();
    fuzz::Check(resolved == (listedHere ? std::optional(listed[*number - 1].path) : std::nullopt),
                "a system port resolves otherwise than its place in the list");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = Root();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) fs::remove_all(entry, error);
  const fs::path system = root / "system";
  const fs::path ports = root / "ports";
  fs::create_directories(system / "dev", error);
  fs::create_directories(system / "sys/class/tty", error);
  fs::create_directories(ports, error);

  std::string_view rest = fuzz::Text(data, size);
  const std::string_view name = NextLine(rest);
  for (int entries = 0; !rest.empty() && entries < 16; ++entries)
    MakeEntry(NextLine(rest), system, ports);

  serial::PortMapSource folder;
  folder.portDir = ports.string();
  CheckSource(folder, name);
  serial::PortMapSource machine;
  machine.systemRoot = system;
  CheckSource(machine, name);
  return 0;
}
