/*
 * Reads and writes the REGEDIT4 text form of registry changes. ParseRegFile splits the text into
 * physical lines and requires the REGEDIT4 header. It then turns each [KEY], [-KEY] and value line
 * into a RegEntry, in file order; each value takes the key of the nearest header above it, and
 * ParseRootedKey and ParseData check the parts. On the writing side, FormatKeyLine and
 * FormatValueLine append lines to the caller's string, choosing the quoted, dword or hex form that
 * reads back as the same bytes. Outside text shown in error messages goes through text::Quote.
 */
#include "platform/registry/qvlreg/reg_file.h"

#include <strings.h>

#include <cstdio>

#include "platform/registry/hive.h"
#include "platform/registry/reg_types.h"
#include "platform/text/quote.h"

namespace qvl::qvlreg {
namespace {

// Strips spaces and tabs at both ends and a trailing '\r', so CRLF files parse like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size test comes first, so strncasecmp never reads past either view, and neither view needs
  // a terminating NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Gives -1 for any non-hex character; every caller tests for a negative result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits as a 32-bit number; `bad` is the first digit that is not
// one, or nullptr when the text is empty or too long.
bool ParseHex32(std::string_view digits, std::uint32_t* value, const char** bad) {
  *bad = nullptr;
  // More than 8 digits cannot fit in 32 bits. In this case and the empty case `bad` stays nullptr,
  // so the caller can tell a wrong length from a bad digit.
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t v = 0;
  // `c` is a reference, so `&c` below points into the caller's text and stays valid as long as
  // that text does.
  for (const char& c : digits) {
    if (HexDigit(c) < 0) {
      *bad = &c;
      return false;
    }
    // Each digit shifts in four bits; "1a" gives 0x1, then 0x1 << 4 | 0xa = 0x1a.
    v = v << 4 | static_cast<std::uint32_t>(HexDigit(c));
  }
  *value = v;
  return true;
}

// Reads a quoted string at the start of `s` (past the opening quote) up to
// its closing quote; \\ and \" are the only escapes.
bool ReadQuoted(std::string_view* s, std::string* out, std::string* why) {
  out->clear();
  // Starts at 1 because the caller has already checked that index 0 is the opening quote.
  std::size_t i = 1;
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == '"') {
      // On success, `s` is left just past the closing quote, so the caller sees only what follows.
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s->size() || ((*s)[i + 1] != '\\' && (*s)[i + 1] != '"')) {
        *why = "unknown escape in a quoted string (only \\\\ and \\\" are allowed)";
        return false;
      }
      // Skips the backslash and keeps the escaped character; `a\"b` reads as a, ", b.
      c = (*s)[++i];
    }
    out->push_back(c);
    ++i;
  }
  *why = "missing closing quote";
  return false;
}

bool ParseHexBytes(std::string_view list, std::vector<std::uint8_t>* bytes, std::string* why) {
  bytes->clear();
  list = Trim(list);
  // An empty list, as in "hex:", yields zero bytes and succeeds.
  if (list.empty()) return true;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    // Each item must hold one or two hex digits: "1" becomes 0x01 and "ff" becomes 255. A trailing
    // comma, as in "01,", leaves an empty last item and fails.
    if (item.empty() || item.size() > 2 || HexDigit(item[0]) < 0 ||
        (item.size() == 2 && HexDigit(item[1]) < 0)) {
      *why = "bad byte \"" + text::Quote(item) + "\" in a hex list";
      return false;
    }
    bytes->push_back(static_cast<std::uint8_t>(item.size() == 1 ? HexDigit(item[0])
                                                                : HexDigit(item[0]) * 16 + HexDigit(item[1])));
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// The data after '=' of a value line.
bool ParseData(std::string_view data, RegEntry* entry, std::string* why) {
  data = Trim(data);
  // "-" only marks the value for deletion; the entry's type and data are left as they were.
  if (data == "-") {
    entry->kind = RegEntry::kDeleteValue;
    return true;
  }
  entry->kind = RegEntry::kValue;
  if (!data.empty() && data.front() == '"') {
    std::string text;
    if (!ReadQuoted(&data, &text, why)) return false;
    // Only spaces or tabs may follow the closing quote.
    if (!Trim(data).empty()) {
      *why = "unexpected text after the closing quote";
      return false;
    }
    entry->type = REG_SZ;
    entry->data.assign(text.begin(), text.end());
    // The string is stored with a terminating zero byte, so "ab" becomes 61 62 00; IsPlainString
    // expects this shape when writing.
    entry->data.push_back(0);
    return true;
  }
  if (data.size() >= 6 && EqualsNoCase(data.substr(0, 6), "dword:")) {
    std::uint32_t value = 0;
    const char* bad = nullptr;
    if (!ParseHex32(data.substr(6), &value, &bad)) {
      *why = bad == nullptr ? std::string("a dword needs 1 to 8 hex digits")
                            : "bad hex digit '" + text::Quote(std::string_view(bad, 1)) + "' in a dword";
      return false;
    }
    entry->type = REG_DWORD;
    // The data is stored little-endian: dword:12345678 becomes 78 56 34 12.
    entry->data = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                   std::uint8_t(value >> 24)};
    return true;
  }
  // Requiring at least 4 characters guarantees that `rest` is not empty when front() is read
  // below.
  if (data.size() >= 4 && EqualsNoCase(data.substr(0, 3), "hex")) {
    std::string_view rest = data.substr(3);
    entry->type = REG_BINARY;
    // "hex(N)" replaces the REG_BINARY type with N; "hex(7):61,00" gives type 7 and leaves
    // ":61,00".
    if (rest.front() == '(') {
      std::size_t close = rest.find(')');
      // Without a ')' the digits are empty and ParseHex32 fails, so remove_prefix(close + 1) only
      // runs once a ')' has been found.
      std::string_view digits = close == rest.npos ? std::string_view() : rest.substr(1, close - 1);
      std::uint32_t type = 0;
      const char* bad = nullptr;
      if (!ParseHex32(digits, &type, &bad)) {
        *why = "bad type in hex(...)";
        return false;
      }
      entry->type = type;
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != ':') {
      *why = "expected ':' after hex";
      return false;
    }
    return ParseHexBytes(rest.substr(1), &entry->data, why);
  }
  *why = "unrecognised value data (expected \"text\", dword:, hex:, hex(N): or -)";
  return false;
}

// Produces the only two escapes that ReadQuoted accepts, so written names and strings read back
// unchanged.
void AppendEscaped(const std::string& text, std::string* out) {
  for (char c : text) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
}

// A line break inside a name or path would split the line it is written on, so the formatters
// refuse such text.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A REG_SZ that reads back as the same bytes from "..." form.
bool IsPlainString(std::uint32_t type, const std::vector<std::uint8_t>& data) {
  // Needs exactly one zero byte, at the end, and no CR or LF. For example 61 00 62 00 is not plain
  // because the inner zero would be lost; it is written as hex(1) instead.
  if (type != REG_SZ || data.empty() || data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0 || data[i] == '\r' || data[i] == '\n') return false;
  }
  return true;
}

}  // namespace

bool ParseRootedKey(std::string_view text, std::string* path, std::string* why) {
  auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  // The root is the text up to the first backslash; "HKLM" alone has no backslash and gives the
  // empty path.
  std::size_t cut = text.find('\\');
  std::string_view root = text.substr(0, cut);
  if (!EqualsNoCase(root, kRootName) && !EqualsNoCase(root, "HKLM")) {
    return fail("keys start with HKEY_LOCAL_MACHINE or HKLM");
  }
  std::string_view rest = cut == text.npos ? std::string_view() : text.substr(cut + 1);
  std::vector<std::string_view> names;
  // When SplitKeyPath rejects the rest, the loop below walks the names again to say which one is
  // at fault.
  if (!registry::SplitKeyPath(rest, &names)) {
    // Say which name is wrong: the first empty or too long one, else depth.
    std::string_view after = root;
    // A single trailing backslash is accepted, so it is dropped before the walk.
    if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    for (std::size_t level = 0;; ++level) {
      std::size_t end = rest.find('\\');
      std::string_view name = rest.substr(0, end);
      // "HKLM\A\\B" reaches an empty name after "A" and is reported that way.
      if (name.empty()) {
        return fail("an empty key name after \"" + text::Quote(after) + "\" (two backslashes in a row)");
      }
      if (name.size() > registry::Hive::kMaxKeyNameLength) {
        return fail("the key name \"" + text::Quote(name, 40) + "\" is longer than " +
                    std::to_string(registry::Hive::kMaxKeyNameLength) + " characters");
      }
      if (level >= registry::Hive::kMaxDepth) {
        return fail("more than " + std::to_string(registry::Hive::kMaxDepth) + " levels");
      }
      // The last name passed every check, so no more specific reason is available.
      if (end == std::string_view::npos) return fail("malformed key path");
      after = name;
      rest.remove_prefix(end + 1);
    }
  }
  // Joins the names with single backslashes, giving a path with no leading or trailing backslash.
  path->clear();
  for (std::string_view name : names) {
    if (!path->empty()) path->push_back('\\');
    path->append(name);
  }
  return true;
}

bool ParseRegFile(std::string_view text, std::vector<RegEntry>* entries, RegFileError* error) {
  entries->clear();
  // Skips a UTF-8 byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  // Physical lines, numbered from 1.
  std::vector<std::string_view> lines;
  // Splits on '\n' only; each line's '\r' is removed by Trim later. A final newline adds no empty
  // line, because the loop stops once the text is used up.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  auto fail = [&](int line, std::string message) {
    error->line = line;
    error->message = std::move(message);
    return false;
  };

  std::size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i == lines.size() || Trim(lines[i]) != "REGEDIT4") {
    return fail(static_cast<int>(i == lines.size() ? 1 : i + 1), "the file must start with REGEDIT4");
  }
  ++i;

  bool in_key = false;  // values may follow a [KEY] header, not a [-KEY] one
  std::string key;
  for (; i < lines.size(); ++i) {
    const int line_number = static_cast<int>(i + 1);
    std::string_view line = Trim(lines[i]);
    // A ';' counts as a comment only at the start of a trimmed line.
    if (line.empty() || line.front() == ';') continue;

    if (line.front() == '[') {
      if (line.back() != ']') return fail(line_number, "a key line must end with ']'");
      std::string_view inner = line.substr(1, line.size() - 2);
      // A leading '-' inside the brackets asks for the key to be deleted.
      bool remove = !inner.empty() && inner.front() == '-';
      if (remove) inner.remove_prefix(1);
      RegEntry entry;
      entry.line = line_number;
      std::string why;
      if (!ParseRootedKey(inner, &entry.key, &why)) {
        return fail(line_number, "bad key \"" + text::Quote(inner) + "\": " + why);
      }
      // "[-HKLM]" parses to the empty path, and the root itself cannot be removed.
      if (remove && entry.key.empty()) return fail(line_number, "HKEY_LOCAL_MACHINE itself cannot be deleted");
      entry.kind = remove ? RegEntry::kDeleteKey : RegEntry::kKey;
      // After a [-KEY] header, value lines fail until the next [KEY] header.
      in_key = !remove;
      key = entry.key;
      entries->push_back(std::move(entry));
      continue;
    }

    if (line.front() == '"' || line.front() == '@') {
      // A hex list goes on while its lines end with a backslash.
      std::string joined(line);
      // Each continuation line is trimmed before it is joined, so the two-space indent that
      // FormatValueLine writes disappears: "01,\" followed by "  02" gives "01,02". The entry
      // keeps the number of its first line.
      while (!joined.empty() && joined.back() == '\\' && i + 1 < lines.size()) {
        joined.pop_back();
        joined.append(Trim(lines[++i]));
      }
      if (!in_key) return fail(line_number, "a value must follow a [key] line");
      RegEntry entry;
      entry.line = line_number;
      entry.key = key;
      std::string_view rest(joined);
      std::string why;
      // '@' names the default value, and entry.name stays empty.
      if (rest.front() == '@') {
        rest.remove_prefix(1);
      } else if (!ReadQuoted(&rest, &entry.name, &why)) {
        return fail(line_number, "value name: " + why);
      }
      rest = Trim(rest);
      if (rest.empty() || rest.front() != '=') return fail(line_number, "expected '=' after the value name");
      if (!ParseData(rest.substr(1), &entry, &why)) return fail(line_number, why);
      entries->push_back(std::move(entry));
      continue;
    }
    // Any other line, such as a bare word, stops the parse.
    return fail(line_number, "unrecognised line \"" + text::Quote(line) + "\"");
  }
  return true;
}

bool FormatKeyLine(const std::string& path, std::string* out) {
  if (HasLineBreak(path)) return false;
  *out += "[";
  *out += kRootName;
  // The empty path writes the bare "[HKEY_LOCAL_MACHINE]".
  if (!path.empty()) *out += "\\" + path;
  *out += "]\n";
  return true;
}

bool FormatValueLine(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data,
                     std::string* out) {
  if (HasLineBreak(name)) return false;
  std::string line;
  // The empty name is the default value and is written as "@=".
  if (name.empty()) {
    line = "@=";
  } else {
    line = "\"";
    AppendEscaped(name, &line);
    line += "\"=";
  }
  if (IsPlainString(type, data)) {
    line += "\"";
    // Drops the terminating zero byte that ParseData adds back when it reads the string.
    AppendEscaped(std::string(data.begin(), data.end() - 1), &line);
    *out += line + "\"\n";
    return true;
  }
  // A REG_DWORD whose data is not exactly 4 bytes falls through to the hex(4) form.
  if (type == REG_DWORD && data.size() == 4) {
    char digits[16];
    // Rebuilds the value little-endian: bytes 01 00 00 00 print as dword:00000001. data[3] is cast
    // first so the shift by 24 stays unsigned.
    std::snprintf(digits, sizeof digits, "dword:%08x",
                  data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24);
    *out += line + digits + "\n";
    return true;
  }
  if (type == REG_BINARY) {
    line += "hex:";
  } else {
    char prefix[24];
    // Any type other than REG_BINARY keeps its number, for example "hex(7):".
    std::snprintf(prefix, sizeof prefix, "hex(%x):", type);
    line += prefix;
  }
  // Wrapped as the platform's editor does: ",\" at the end, two spaces in.
  for (std::size_t i = 0; i < data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    line += byte;
    if (i + 1 < data.size()) {
      line += ",";
      // Once a line passes 76 characters after a comma, it ends with a backslash and the next line
      // starts with two spaces. The last byte has no comma after it, so a list never ends with a
      // continuation.
      if (line.size() > 76) {
        *out += line + "\\\n";
        line = "  ";
      }
    }
  }
  *out += line + "\n";
  return true;
}

}  // namespace qvl::qvlreg
