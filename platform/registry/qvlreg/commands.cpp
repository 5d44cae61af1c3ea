/*
 * Runs the qvlreg commands (query, add, delete, export, import) on the machine hive through the
 * registry calls on HKEY_LOCAL_MACHINE. RunQvlreg picks the command from args[0]; each command
 * reads its switches with ParseOptions and its key with KeyArgument, then opens, reads or writes
 * keys through Key handles. Every error travels as a thrown Failure, which RunQvlreg prints quoted
 * on `err` with exit code 1. Add and import wrap their writes in InOneTransaction so they commit
 * together or not at all, export reads the whole tree in one read transaction, and query and
 * delete call the registry directly.
 */
#include "platform/registry/qvlreg/commands.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>

#include "platform/text/quote.h"
#include "platform/win32/registry.h"
#include "platform/registry/machine_hive.h"
#include "platform/registry/qvlreg/reg_file.h"

namespace qvl::qvlreg {
namespace {

// Printed on `out` when help is asked for, and on `err` when no arguments are given at all.
constexpr char kUsage[] =
    "usage:\n"
    "  qvlreg query KEY [/v NAME]\n"
    "  qvlreg add KEY [/v NAME [/t REG_DWORD|REG_SZ|REG_BINARY] [/d DATA]] [/f]\n"
    "  qvlreg delete KEY [/v NAME] [/f]\n"
    "  qvlreg export KEY FILE [/y]\n"
    "  qvlreg import FILE\n"
    "KEY starts with HKEY_LOCAL_MACHINE or HKLM, e.g.\n"
    "  qvlreg add HKLM\\System\\CurrentControlSet\\Services\\QvlPwr /v GlobalRwCache /t REG_DWORD /d 1\n";

// The only exception the commands throw; transaction bodies catch it to roll back, then throw it
// again once the transaction has ended.
struct Failure {
  std::string message;
};

// A whole-string, case-insensitive match, used for commands, switches, type names and confirmation
// answers.
bool Is(const std::string& arg, const char* name) { return strcasecmp(arg.c_str(), name) == 0; }

// Maps registry return codes to short text; any other code shows as its number, e.g. "error 87".
std::string ErrorText(LONG rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_BAD_PATHNAME: return "invalid key or value name";
    case ERROR_BADDB: return "the registry hive cannot be used";
    case ERROR_REGISTRY_IO_FAILED: return "the registry hive failed";
    case ERROR_KEY_DELETED: return "the key was deleted meanwhile";
    default: return "error " + std::to_string(rc);
  }
}

// Unknown types show as their number, e.g. "type 11".
std::string TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "type " + std::to_string(type);
  }
}

// Two uppercase digits per byte with no separators, e.g. {0x01, 0xFF} gives "01FF"; the 4-byte
// buffer holds two digits and the terminator.
std::string HexBytes(const std::vector<BYTE>& data) {
  std::string text;
  char byte[4];
  for (BYTE b : data) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    text += byte;
  }
  return text;
}

// A value as the query shows it: numbers in hex and decimal.
std::string ShowData(DWORD type, const std::vector<BYTE>& data) {
  // Decoded little-endian and only when exactly four bytes long: bytes 01 00 00 00 show as "0x1
  // (1)". A dword of another size falls through to hex with a note.
  if (type == REG_DWORD && data.size() == 4) {
    DWORD v = DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
    char text[40];
    std::snprintf(text, sizeof text, "0x%x (%u)", v, v);
    return text;
  }
  // Cut at the first NUL, so the stored terminator and anything after it are not shown.
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::string text(data.begin(), data.end());
    return text.substr(0, text.find('\0'));
  }
  // Trailing NULs are dropped and inner ones shown as \0, so "a\0b\0\0" shows as a\0b.
  if (type == REG_MULTI_SZ) {
    std::string text(data.begin(), data.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::string shown;
    for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
  }
  std::string hex = HexBytes(data);
  if (type == REG_DWORD) hex += " (" + std::to_string(data.size()) + " bytes, not a dword)";
  return hex;
}

// An empty path is the root itself.
std::string ShowKey(const std::string& path) {
  return path.empty() ? std::string(kRootName) : std::string(kRootName) + "\\" + path;
}

// An empty name is the key's default value.
std::string ShowName(const std::string& name) { return name.empty() ? "(Default)" : name; }

// Keys, names and file names as messages quote them: they come from the
// command line, a file or the hive, and may hold anything.
std::string Q(std::string_view text) { return text::Quote(text); }
// Quote after turning the path or name into its shown form, so the root and the default value also
// read clearly in messages.
std::string KeyQ(const std::string& path) { return Q(ShowKey(path)); }
std::string NameQ(const std::string& name) { return Q(ShowName(name)); }

// An open key, closed when the scope ends.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Closes any handle held before handing out the slot, so one Key can be reopened again and again
  // (as Import does for each key section) without leaking handles.
  HKEY* out() {
    Close();
    return &handle_;
  }
  HKEY get() const { return handle_; }
  void Close() {
    if (handle_ != nullptr) RegCloseKey(handle_);
    handle_ = nullptr;
  }

 private:
  HKEY handle_ = nullptr;
};

// `path` is below the root, as KeyArgument returns it.
LONG OpenKey(const std::string& path, REGSAM access, Key* key) {
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, key->out());
}

// The first call only asks for the size; the loop then reads into a buffer of that size, and when
// the value grew in between (ERROR_MORE_DATA) it retries with the newly reported size. The final
// resize trims to the bytes actually returned. A failing first call, such as a missing value, is
// returned unchanged.
LONG ReadValue(HKEY key, const std::string& name, DWORD* type, std::vector<BYTE>* data) {
  DWORD size = 0;
  LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size);
  while (rc == ERROR_SUCCESS) {
    data->resize(size);
    rc = RegQueryValueExA(key, name.c_str(), nullptr, type, data->data(), &size);
    if (rc == ERROR_MORE_DATA) {
      rc = ERROR_SUCCESS;  // grew meanwhile
      continue;
    }
    data->resize(size);
    break;
  }
  return rc;
}

// The i-th value of `key`, growing the buffers as needed.
LONG EnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data) {
  // Both buffers start at 256 each call. On ERROR_MORE_DATA a larger reported data size means the
  // data buffer was short; otherwise the name must have been, so its buffer grows fourfold before
  // retrying.
  std::vector<char> name_buffer(256);
  data->resize(256);
  while (true) {
    DWORD name_size = static_cast<DWORD>(name_buffer.size());
    DWORD data_size = static_cast<DWORD>(data->size());
    LONG rc = RegEnumValueA(key, index, name_buffer.data(), &name_size, nullptr, type, data->data(), &data_size);
    if (rc == ERROR_MORE_DATA) {
      if (data_size > data->size()) {
        data->resize(data_size);
      } else {
        name_buffer.resize(name_buffer.size() * 4);
      }
      continue;
    }
    if (rc == ERROR_SUCCESS) {
      name->assign(name_buffer.data(), name_size);
      data->resize(data_size);
    }
    return rc;
  }
}

LONG EnumKey(HKEY key, DWORD index, std::string* name) {
  // Room for the longest key name the hive allows plus a terminator.
  char buffer[registry::Hive::kMaxKeyNameLength + 1];
  DWORD size = sizeof buffer;
  LONG rc = RegEnumKeyExA(key, index, buffer, &size, nullptr, nullptr, nullptr, nullptr);
  if (rc == ERROR_SUCCESS) name->assign(buffer, size);
  return rc;
}

// The prompt goes to `err`. End of input counts as No and ends the prompt line; trailing carriage
// returns and spaces are stripped, so "yes\r" from a file with CRLF line endings still counts.
// Only y or yes, in any case, is a Yes.
bool Confirm(const std::string& question, std::istream& in, std::ostream& err) {
  err << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) {
    err << "\n";
    return false;
  }
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return Is(answer, "y") || Is(answer, "yes");
}

// Runs `body` as one write transaction of the machine hive.
void InOneTransaction(const std::function<void()>& body) {
  // The Failure has to be caught inside the body, because only returning false makes Transact roll
  // back; its message is carried out and thrown again afterwards.
  std::shared_ptr<registry::Hive> hive = registry::MachineHive();
  std::string failure;
  registry::HiveStatus status = hive->Transact(registry::TxKind::kWrite, [&] {
    try {
      body();
      return true;
    } catch (const Failure& f) {
      failure = f.message;
      return false;
    }
  });
  // The body's own message goes first: after it, the status is only kAborted and would hide the
  // real reason.
  if (!failure.empty()) throw Failure{failure};
  if (status == registry::HiveStatus::kUnavailable) throw Failure{"the registry hive cannot be used"};
  if (status != registry::HiveStatus::kOk) throw Failure{"the registry hive failed; nothing was changed"};
}

// Filled by ParseOptions; the has_ flags tell a switch given with an empty argument apart from one
// not given.
struct Options {
  std::vector<std::string> positional;
  bool has_value = false;
  std::string value;
  std::string type;
  bool has_data = false;
  std::string data;
  bool force = false;
  bool overwrite_file = false;
};

// args[0] is the command and is skipped. `allowed` is a space-separated list of switch names, and
// wrapping both sides in spaces makes the match whole-word: name "t" against "v t d f" looks for "
// t " in " v t d f ". A switch given twice keeps the later argument.
Options ParseOptions(const std::vector<std::string>& args, const char* allowed) {
  Options o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Switches are one or two letters, so a file path like /tmp/x.reg stays an argument.
    bool is_switch = a.size() >= 2 && a.size() <= 3 && (a[0] == '/' || a[0] == '-') &&
                     std::isalpha(static_cast<unsigned char>(a[1]));
    if (!is_switch) {
      o.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((std::string(" ") + allowed + " ").find(" " + name + " ") == std::string::npos) {
      throw Failure{"unknown switch " + Q(a) + " for " + Q(args[0])};
    }
    // Takes the next argument whatever it looks like, so "/d /x" sets the data to "/x".
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw Failure{Q(a) + " needs an argument"};
      return args[++i];
    };
    if (name == "v") {
      o.has_value = true;
      o.value = next();
    } else if (name == "t") {
      o.type = next();
    } else if (name == "d") {
      o.has_data = true;
      o.data = next();
    } else if (name == "f") {
      o.force = true;
    } else if (name == "y") {
      o.overwrite_file = true;
    }
  }
  return o;
}

// The positional count must match exactly; the first is the key with its root name, and what comes
// back is the path below the root.
std::string KeyArgument(const Options& o, std::size_t count) {
  if (o.positional.size() != count) throw Failure{"wrong number of arguments (qvlreg /? shows how)"};
  std::string path, why;
  if (!ParseRootedKey(o.positional[0], &path, &why)) throw Failure{"bad key " + Q(o.positional[0]) + ": " + why};
  return path;
}

// Output is collected and written only at the end, so a failure part way prints nothing to `out`.
// With /v only that value is shown; otherwise every value, then each subkey's full path after a
// blank line.
void Query(const std::vector<std::string>& args, std::ostream& out) {
  Options o = ParseOptions(args, "v");
  std::string path = KeyArgument(o, 1);
  Key key;
  LONG rc = OpenKey(path, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
  std::ostringstream text;
  text << ShowKey(path) << "\n";
  if (o.has_value) {
    DWORD type = 0;
    std::vector<BYTE> data;
    rc = ReadValue(key.get(), o.value, &type, &data);
    if (rc != ERROR_SUCCESS) throw Failure{"value " + NameQ(o.value) + " of " + KeyQ(path) + ": " + ErrorText(rc)};
    text << "    " << ShowName(o.value) << "    " << TypeName(type) << "    " << ShowData(type, data) << "\n";
    out << text.str();
    return;
  }
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  // Any result other than ERROR_NO_MORE_ITEMS that ends the loop is a real error, checked below.
  for (DWORD i = 0; (rc = EnumValue(key.get(), i, &name, &type, &data)) == ERROR_SUCCESS; ++i) {
    text << "    " << ShowName(name) << "    " << TypeName(type) << "    " << ShowData(type, data) << "\n";
  }
  if (rc != ERROR_NO_MORE_ITEMS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
  for (DWORD i = 0; (rc = EnumKey(key.get(), i, &name)) == ERROR_SUCCESS; ++i) {
    text << "\n" << ShowKey(path.empty() ? name : path + "\\" + name) << "\n";
  }
  if (rc != ERROR_NO_MORE_ITEMS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
  out << text.str();
}

// Every character is checked first, so strtoull never sees a sign or leading space it would
// accept. "0x" alone is not a hex prefix (length not above 2) and fails as decimal; "" fails;
// "4294967296" fails the range check; "0xFFFFFFFF" gives 4294967295.
std::uint32_t ParseDword(const std::string& text) {
  const char* s = text.c_str();
  bool hex = text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const char* digits = hex ? s + 2 : s;
  bool ok = *digits != '\0';
  for (const char* p = digits; *p && ok; ++p) ok = hex ? std::isxdigit(static_cast<unsigned char>(*p)) != 0
                                                       : std::isdigit(static_cast<unsigned char>(*p)) != 0;
  errno = 0;
  unsigned long long value = ok ? std::strtoull(digits, nullptr, hex ? 16 : 10) : 0;
  if (!ok || errno == ERANGE || value > 0xFFFFFFFFull) {
    throw Failure{"/d " + Q(text) + " is not a number from 0 to 4294967295 (or 0x0 to 0xFFFFFFFF)"};
  }
  return static_cast<std::uint32_t>(value);
}

// All data is checked and encoded before anything is written, so a bad /t or /d changes nothing.
void Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  Options o = ParseOptions(args, "v t d f");
  std::string path = KeyArgument(o, 1);
  if (!o.has_value && (!o.type.empty() || o.has_data)) throw Failure{"/t and /d need /v NAME"};

  DWORD type = REG_SZ;
  std::vector<BYTE> data;
  if (o.has_value) {
    // No /t means REG_SZ. The string is stored with its terminating NUL, so a value without /d
    // holds a single zero byte.
    if (o.type.empty() || Is(o.type, "REG_SZ")) {
      data.assign(o.data.begin(), o.data.end());
      data.push_back(0);
    } else if (Is(o.type, "REG_DWORD")) {
      if (!o.has_data) throw Failure{"a REG_DWORD needs /d VALUE"};
      std::uint32_t v = ParseDword(o.data);
      type = REG_DWORD;
      // Stored little-endian, the same order ShowData decodes.
      data = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
    } else if (Is(o.type, "REG_BINARY")) {
      type = REG_BINARY;
      // Odd lengths are refused; "01FF" becomes {0x01, 0xFF} and an empty /d gives zero bytes.
      // Each pair is checked as hex digits before stoul converts it.
      if (o.data.size() % 2 != 0) throw Failure{"/d of a REG_BINARY takes pairs of hex digits, e.g. 01FF"};
      for (std::size_t i = 0; i < o.data.size(); i += 2) {
        std::string pair = o.data.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
          throw Failure{"/d of a REG_BINARY takes pairs of hex digits, e.g. 01FF"};
        }
        data.push_back(static_cast<BYTE>(std::stoul(pair, nullptr, 16)));
      }
    } else {
      throw Failure{"unsupported type " + Q(o.type) + " (REG_DWORD, REG_SZ or REG_BINARY)"};
    }

    // The overwrite prompt happens only when the key opens, the value exists and /f was not given.
    // This check runs outside the write transaction.
    Key existing;
    if (OpenKey(path, KEY_QUERY_VALUE, &existing) == ERROR_SUCCESS &&
        RegQueryValueExA(existing.get(), o.value.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        !o.force && !Confirm("Value " + NameQ(o.value) + " exists, overwrite", in, err)) {
      throw Failure{"cancelled; nothing was changed"};
    }
  }

  // The key is created (even without /v) and the value set in one transaction, so either both land
  // or neither does.
  InOneTransaction([&] {
    Key key;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
    if (o.has_value) {
      rc = RegSetValueExA(key.get(), o.value.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
      if (rc != ERROR_SUCCESS) throw Failure{"value " + NameQ(o.value) + ": " + ErrorText(rc)};
    }
  });
  out << "The operation completed successfully.\n";
}

// The key is opened first, so a missing key is reported before any prompt. Neither branch runs in
// a transaction of its own.
void Delete(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  Options o = ParseOptions(args, "v f");
  std::string path = KeyArgument(o, 1);
  Key key;
  LONG rc = OpenKey(path, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
  if (o.has_value) {
    rc = RegQueryValueExA(key.get(), o.value.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) throw Failure{"value " + NameQ(o.value) + " of " + KeyQ(path) + ": " + ErrorText(rc)};
    if (!o.force && !Confirm("Delete the value " + NameQ(o.value) + " of " + KeyQ(path), in, err)) {
      throw Failure{"cancelled; nothing was changed"};
    }
    // Only reached after the value was found and the deletion confirmed (or forced).
    rc = RegDeleteValueA(key.get(), o.value.c_str());
  } else {
    if (path.empty()) throw Failure{"HKEY_LOCAL_MACHINE itself cannot be deleted"};
    if (!o.force && !Confirm("Delete " + KeyQ(path) + " and everything below it", in, err)) {
      throw Failure{"cancelled; nothing was changed"};
    }
    // The handle is released before the tree it points into is deleted.
    key.Close();
    rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  }
  if (rc != ERROR_SUCCESS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
  out << "The operation completed successfully.\n";
}

// Writes the key line, its values and a blank line, then each subkey depth-first. Subkey names are
// collected and the handle closed before recursing, so open handles do not pile up down the tree.
// A name with a line break cannot be written as one line of the file and stops the export.
void ExportKey(const std::string& path, std::string* text) {
  Key key;
  LONG rc = OpenKey(path, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
  if (!FormatKeyLine(path, text)) throw Failure{KeyQ(path) + ": a key name with a line break cannot be exported"};
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  for (DWORD i = 0; (rc = EnumValue(key.get(), i, &name, &type, &data)) == ERROR_SUCCESS; ++i) {
    if (!FormatValueLine(name, type, data, text)) {
      throw Failure{KeyQ(path) + ": a value name with a line break cannot be exported"};
    }
  }
  if (rc != ERROR_NO_MORE_ITEMS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
  *text += "\n";
  std::vector<std::string> subkeys;
  for (DWORD i = 0; (rc = EnumKey(key.get(), i, &name)) == ERROR_SUCCESS; ++i) subkeys.push_back(name);
  if (rc != ERROR_NO_MORE_ITEMS) throw Failure{KeyQ(path) + ": " + ErrorText(rc)};
  key.Close();
  for (const std::string& subkey : subkeys) ExportKey(path.empty() ? subkey : path + "\\" + subkey, text);
}

void Export(const std::vector<std::string>& args, std::ostream& out) {
  Options o = ParseOptions(args, "y");
  std::string path = KeyArgument(o, 2);
  const std::string& file = o.positional[1];
  std::error_code ec;
  // An existing file is refused before the hive is read, unless /y.
  if (!o.overwrite_file && std::filesystem::exists(file, ec)) {
    throw Failure{Q(file) + " exists; add /y to replace it"};
  }
  // Read the whole tree at one moment.
  std::string text = "REGEDIT4\n\n";
  // The text is built in memory and the file written only after the read transaction succeeded, so
  // a failed read leaves any existing file untouched.
  std::string failure;
  auto hive = registry::MachineHive();
  registry::HiveStatus status = hive->Transact(registry::TxKind::kRead, [&] {
    try {
      ExportKey(path, &text);
      return true;
    } catch (const Failure& f) {
      failure = f.message;
      return false;
    }
  });
  if (!failure.empty()) throw Failure{failure};
  if (status != registry::HiveStatus::kOk) throw Failure{"the registry hive cannot be read"};
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  stream.close();
  // Checked after close so a failure while flushing is caught too; errno is what the failing call
  // left.
  if (!stream) throw Failure{"cannot write " + Q(file) + ": " + std::strerror(errno)};
  out << "The operation completed successfully.\n";
}

void Import(const std::vector<std::string>& args, std::ostream& out) {
  // Import takes no switches: any switch is refused as unknown.
  Options o = ParseOptions(args, "");
  if (o.positional.size() != 1) throw Failure{"wrong number of arguments (qvlreg /? shows how)"};
  const std::string& file = o.positional[0];
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw Failure{"cannot read " + Q(file) + ": " + std::strerror(errno)};
  std::stringstream buffer;
  buffer << stream.rdbuf();

  // The whole file is parsed before anything is written; a parse error names its line and nothing
  // is imported.
  std::vector<RegEntry> entries;
  RegFileError error;
  if (!ParseRegFile(buffer.str(), &entries, &error)) {
    throw Failure{Q(file) + ":" + std::to_string(error.line) + ": " + error.message + "; nothing was imported"};
  }
  InOneTransaction([&] {
    // Values go to the key of the most recent key section, held in this one handle.
    Key key;
    for (const RegEntry& entry : entries) {
      auto fail = [&](LONG rc) {
        throw Failure{Q(file) + ":" + std::to_string(entry.line) + ": " + ErrorText(rc) + "; nothing was imported"};
      };
      LONG rc = ERROR_SUCCESS;
      switch (entry.kind) {
        case RegEntry::kKey:
          rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, entry.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_WRITE, nullptr, key.out(), nullptr);
          break;
        case RegEntry::kDeleteKey:
          key.Close();
          rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, entry.key.c_str());
          // Deleting a key or value that is already absent is not an error, so such lines can be
          // imported again.
          if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
          break;
        case RegEntry::kValue:
          rc = RegSetValueExA(key.get(), entry.name.c_str(), 0, entry.type, entry.data.data(),
                              static_cast<DWORD>(entry.data.size()));
          break;
        case RegEntry::kDeleteValue:
          rc = RegDeleteValueA(key.get(), entry.name.c_str());
          if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
          break;
      }
      // Throwing inside the transaction rolls back every entry already applied.
      if (rc != ERROR_SUCCESS) fail(rc);
    }
  });
  out << "The operation completed successfully.\n";
}

}  // namespace

// Help in any argument (/?, -h, --help) or "help" as the command prints the usage on `out` with
// exit code 0; no arguments prints it on `err` with exit code 1. Otherwise 0 on success and 1
// after any Failure.
int RunQvlreg(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // Help anywhere, after a command too, asks for the usage.
  const bool help = !args.empty() && (Is(args[0], "help") || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                                        return Is(a, "/?") || Is(a, "-h") || Is(a, "--help");
                                      }));
  if (args.empty() || help) {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 1 : 0;
  }
  try {
    const std::string& command = args[0];
    if (Is(command, "query")) {
      Query(args, out);
    } else if (Is(command, "add")) {
      Add(args, in, out, err);
    } else if (Is(command, "delete")) {
      Delete(args, in, out, err);
    } else if (Is(command, "export")) {
      Export(args, out);
    } else if (Is(command, "import")) {
      Import(args, out);
    } else {
      throw Failure{"unknown command " + Q(command)};
    }
  } catch (const Failure& failure) {
    // Every piece of outside text was quoted where it went in; this keeps
    // any that was missed from reaching the terminal raw.
    err << "qvlreg: " << text::Quote(failure.message, 4000) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qvl::qvlreg
