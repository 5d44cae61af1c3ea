// qvlreg as its user sees it: the text it prints, the hive it leaves.
#include "platform/registry/qvlreg/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/qvlreg/reg_file.h"
#include "platform/registry/reg_types.h"
#include "support/hive_fixture.h"
#include "support/child_process.h"

namespace qvl::qvlreg {
namespace {

using test::TempHive;

struct Outcome {
  int code;
  std::string out, err;
};

// Runs qvlreg in-process through RunQvlreg, feeding `input` as its standard input; with the
// default empty input any prompt reads end-of-input, which the tests below expect to count as a
// refusal.
Outcome Cmd(std::vector<std::string> args, const std::string& input = {}) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = RunQvlreg(args, in, out, err);
  return {code, out.str(), err.str()};
}

// Binary mode keeps the bytes exactly as written, so exported text is compared byte for byte, line
// endings included.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written with the short root HKLM; query output spells the root out as HKEY_LOCAL_MACHINE.
constexpr char kKey[] = "HKLM\\System\\CurrentControlSet\\Services\\QvlPwr";

// Each test gets a fresh TempHive; values set straight through hive_.hive() show up in qvlreg
// exports, so the commands and the fixture work on the same hive.
class Qvlreg : public ::testing::Test {
 protected:
  // The whole hive as .reg text: what a user could see of it.
  std::string Snapshot() {
    // The same snapshot file is reused on every call, so /y is needed: export refuses to replace
    // an existing file without it.
    std::string file = hive_.dir().File("snapshot.reg");
    Outcome run = Cmd({"export", "HKLM", file, "/y"});
    EXPECT_EQ(run.code, 0) << run.err;
    return ReadFile(file);
  }

  TempHive hive_;
};

// Type names match without regard to case ("reg_dword"), and /t defaults to REG_SZ. A DWORD prints
// as lower-case hex and unsigned decimal: 0x8000000A is 0x80000000 + 10 = 2147483648 + 10 =
// 2147483658. Binary data prints as upper-case hex digits.
TEST_F(Qvlreg, AddAndQueryShowTypesAndNumbersInHexAndDecimal) {
  EXPECT_EQ(Cmd({"add", kKey, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "0x8000000A"}).code, 0);
  EXPECT_EQ(Cmd({"add", kKey, "/v", "GlobalRwCache", "/t", "reg_dword", "/d", "1"}).code, 0);
  EXPECT_EQ(Cmd({"add", kKey, "/v", "Name", "/d", "Quorvel adapter"}).code, 0);
  EXPECT_EQ(Cmd({"add", kKey, "/v", "Bytes", "/t", "REG_BINARY", "/d", "00ff10"}).code, 0);
  EXPECT_EQ(Cmd({"add", std::string(kKey) + "\\ScsiPort0"}).code, 0);

  // The value name matches without regard to case, and the line shows the name as typed
  // ("spindown"), not as stored.
  Outcome one = Cmd({"query", kKey, "/v", "spindown"});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out,
            "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\QvlPwr\n"
            "    spindown    REG_DWORD    0x8000000a (2147483658)\n");

  // Values print in the order they were added; each subkey follows after a blank line, as its full
  // path.
  Outcome all = Cmd({"query", kKey});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out,
            "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\QvlPwr\n"
            "    SpinDown    REG_DWORD    0x8000000a (2147483658)\n"
            "    GlobalRwCache    REG_DWORD    0x1 (1)\n"
            "    Name    REG_SZ    Quorvel adapter\n"
            "    Bytes    REG_BINARY    00FF10\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\QvlPwr\\ScsiPort0\n");
}

// --help, /? or -h anywhere, even after a command and its key, prints usage to standard output
// with exit code 0 and nothing on standard error; rfind(…, 0) == 0 checks that the output starts
// with "usage:".
TEST(QvlregHelp, HelpAfterAnyCommandPrintsTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"/?"}, {"query", "--help"}, {"add", "HKLM\\A", "-h"}, {"export", "/?"}};
  for (const auto& args : cases) {
    const Outcome r = Cmd(args);
    EXPECT_EQ(r.code, 0) << args.back();
    EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
}

// The DWORD cases bound /d to 0..0xFFFFFFFF with no sign or stray digits: -1, 4294967296 (2^32),
// the 33-bit 0x1FFFFFFFF and "12a" all get "is not a number". A doubled backslash in a key is
// named by the part before the empty name.
TEST_F(Qvlreg, RefusesBadInputClearlyAndChangesNothing) {
  // Gives the hive a value, so a refusal that deleted anything would show up in the snapshot
  // comparison.
  ASSERT_EQ(Cmd({"add", kKey, "/v", "Keep", "/t", "REG_DWORD", "/d", "5"}).code, 0);
  const std::string before = Snapshot();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "-1"}, "is not a number"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "4294967296"}, "is not a number"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "0x1FFFFFFFF"}, "is not a number"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD", "/d", "12a"}, "is not a number"},
      {{"add", kKey, "/v", "X", "/t", "REG_DWORD"}, "needs /d"},
      {{"add", kKey, "/v", "X", "/t", "REG_BINARY", "/d", "abc"}, "pairs of hex digits"},
      {{"add", kKey, "/v", "X", "/t", "REG_QWORD", "/d", "1"}, "unsupported type"},
      {{"add", "HKCU\\Software", "/v", "X", "/d", "1"}, "bad key"},
      {{"add", std::string(kKey) + "\\\\Twice", "/v", "X"}, "an empty key name after \"QvlPwr\""},
      {{"add", "HKLM\\A\\\\B"}, "bad key HKLM\\A\\\\B: an empty key name after \"A\""},
      {{"add", "HKLM\\\\A"}, "an empty key name after \"HKLM\""},
      {{"add", kKey, "/d", "1"}, "need /v"},
      {{"add", kKey, "/q"}, "unknown switch"},
      {{"query", kKey, "/v", "Missing"}, "not found"},
      {{"query", std::string(kKey) + "\\Missing"}, "not found"},
      {{"delete", kKey, "/v", "Missing", "/f"}, "not found"},
      {{"delete", "HKLM", "/f"}, "cannot be deleted"},
      {{"export", std::string(kKey) + "\\Missing", hive_.dir().File("x.reg")}, "not found"},
      {{"import", hive_.dir().File("no-such.reg")}, "cannot read"},
      {{"frobnicate"}, "unknown command"},
      {{"query"}, "wrong number of arguments"},
  };
  for (const Case& c : cases) {
    Outcome run = Cmd(c.args);
    // Each refusal exits with 1; the command and expected fragment go into the failure text to
    // tell the cases apart.
    EXPECT_EQ(run.code, 1) << c.args[0] << " " << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Every message starts with the "qvlreg: " prefix.
    EXPECT_EQ(run.err.rfind("qvlreg: ", 0), 0u) << run.err;
  }
  // None of the refused commands changed the hive.
  EXPECT_EQ(Snapshot(), before);
}

// A prompt goes to standard error. Empty input, "n", "no" and anything else all cancel; "Yes" and
// "y" accept; /f skips the prompt. Values read back as 10 = 0xa, 20 = 0x14, 30 = 0x1e.
TEST_F(Qvlreg, ReplacingOrDeletingAsksUnlessForced) {
  ASSERT_EQ(Cmd({"add", kKey, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "10"}).code, 0);
  ASSERT_EQ(Cmd({"add", std::string(kKey) + "\\ScsiPort0\\0000"}).code, 0);

  for (const char* answer : {"", "n\n", "no\n", "whatever\n"}) {
    Outcome run = Cmd({"add", kKey, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "20"}, answer);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("Value SpinDown exists, overwrite (Yes/No)?"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cancelled"), std::string::npos) << run.err;
  }
  EXPECT_NE(Cmd({"query", kKey, "/v", "SpinDown"}).out.find("0xa (10)"), std::string::npos);
  EXPECT_EQ(Cmd({"add", kKey, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "20"}, "Yes\n").code, 0);
  EXPECT_NE(Cmd({"query", kKey, "/v", "SpinDown"}).out.find("0x14 (20)"), std::string::npos);
  EXPECT_EQ(Cmd({"add", kKey, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "30", "/f"}).code, 0);
  EXPECT_NE(Cmd({"query", kKey, "/v", "SpinDown"}).out.find("0x1e (30)"), std::string::npos);

  EXPECT_EQ(Cmd({"delete", kKey, "/v", "SpinDown"}, "n\n").code, 1);
  // Deleting a whole key also asks first, and end-of-input refuses it.
  EXPECT_EQ(Cmd({"delete", kKey}).code, 1);  // no answer at all
  EXPECT_EQ(Cmd({"query", kKey, "/v", "SpinDown"}).code, 0);
  EXPECT_EQ(Cmd({"delete", kKey, "/v", "SpinDown"}, "y\n").code, 0);
  EXPECT_EQ(Cmd({"query", kKey, "/v", "SpinDown"}).code, 1);
  // A forced key delete removes its subkeys (ScsiPort0 and its child 0000) but leaves the parent
  // Services key.
  EXPECT_EQ(Cmd({"delete", kKey, "/f"}).code, 0);
  EXPECT_EQ(Cmd({"query", std::string(kKey) + "\\ScsiPort0"}).code, 1);
  EXPECT_EQ(Cmd({"query", "HKLM\\System\\CurrentControlSet\\Services"}).code, 0);
}

TEST_F(Qvlreg, ExportAndImportRoundTripAKeyTree) {
  // Every kind of value the format has to carry, in two levels.
  const std::string sub = std::string(kKey) + "\\ScsiPort0\\0000\\0500";
  ASSERT_EQ(Cmd({"add", kKey, "/v", "GlobalPowerEnable", "/t", "REG_DWORD", "/d", "1"}).code, 0);
  // Quotes and backslashes in both name and data must come back out of the export escaped with a
  // backslash each (see the expected line below).
  ASSERT_EQ(Cmd({"add", kKey, "/v", "With \"quotes\" \\ and backslash", "/d", "C:\\path \"x\""}).code, 0);
  // The empty name is the key's default value, exported as @.
  ASSERT_EQ(Cmd({"add", kKey, "/v", "", "/d", "default value"}).code, 0);
  ASSERT_EQ(Cmd({"add", kKey, "/v", "Empty", "/t", "REG_BINARY", "/d", ""}).code, 0);
  ASSERT_EQ(Cmd({"add", sub, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "0x8000000a"}).code, 0);
  std::string long_hex;
  // Each of the 100 rounds appends two hex digits, giving 200 digits = 100 bytes, long enough that
  // the exported hex list wraps with ",\" continuations.
  for (int i = 0; i < 100; ++i) long_hex += "0123456789abcdef"[i % 16] + std::string(1, "fedcba9876543210"[i % 16]);
  ASSERT_EQ(Cmd({"add", sub, "/v", "Long", "/t", "REG_BINARY", "/d", long_hex}).code, 0);
  // Types qvlreg add does not make, straight through the hive.
  registry::Hive& h = hive_.hive();
  registry::Hive::KeyId key;
  // substr(5) drops "HKLM\\" (five characters), leaving the path from the hive root.
  ASSERT_EQ(h.OpenKey(registry::Hive::kRootKey, sub.substr(5), &key), registry::HiveStatus::kOk);
  // Six bytes a,0,b,c,0,0; the literal's own trailing NUL is not counted, which is why the export
  // reads hex(7):61,00,62,63,00,00.
  ASSERT_EQ(h.SetValue(key, "Multi", REG_MULTI_SZ, "a\0bc\0\0", 6), registry::HiveStatus::kOk);
  // A REG_DWORD of only three bytes, which the round trip has to carry unchanged.
  ASSERT_EQ(h.SetValue(key, "ShortDword", REG_DWORD, "\1\2\3", 3), registry::HiveStatus::kOk);
  // Four bytes: 'a', newline, 'b' and the terminating NUL.
  ASSERT_EQ(h.SetValue(key, "TextWithBreak", REG_SZ, "a\nb", 4), registry::HiveStatus::kOk);

  const std::string file = hive_.dir().File("qvlpwr.reg");
  ASSERT_EQ(Cmd({"export", kKey, file}).code, 0);
  const std::string exported = ReadFile(file);
  // The export starts with the REGEDIT4 header, a blank line and the key's full name in brackets.
  EXPECT_EQ(exported.rfind("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\QvlPwr]\n", 0), 0u)
      << exported;
  EXPECT_NE(exported.find("\"GlobalPowerEnable\"=dword:00000001\n"), std::string::npos);
  EXPECT_NE(exported.find("\"SpinDown\"=dword:8000000a\n"), std::string::npos);
  EXPECT_NE(exported.find("\"With \\\"quotes\\\" \\\\ and backslash\"=\"C:\\\\path \\\"x\\\"\"\n"), std::string::npos);
  EXPECT_NE(exported.find("@=\"default value\"\n"), std::string::npos);
  EXPECT_NE(exported.find("\"Multi\"=hex(7):61,00,62,63,00,00\n"), std::string::npos);
  EXPECT_NE(exported.find(",\\\n  "), std::string::npos);  // the long list wraps
  EXPECT_EQ(Cmd({"export", kKey, file}).code, 1);       // will not replace a file unasked

  // After a forced delete and an import, the whole hive exports byte for byte as before, including
  // the types added straight through the hive.
  const std::string before = Snapshot();
  ASSERT_EQ(Cmd({"delete", kKey, "/f"}).code, 0);
  EXPECT_NE(Snapshot(), before);
  Outcome import = Cmd({"import", file});
  ASSERT_EQ(import.code, 0) << import.err;
  EXPECT_EQ(Snapshot(), before);

  // Importing over what is there changes values, keeps the rest.
  std::ofstream(file, std::ios::trunc) << "REGEDIT4\n\n[" << "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\"
                                       << "QVLPWR]\n\"globalpowerenable\"=dword:0\n\"Empty\"=-\n";
  // The key name QVLPWR and value name globalpowerenable match the existing ones without regard to
  // case; the stored spelling is kept, dword:0 with one digit is accepted, and "Empty"=- deletes
  // that value.
  ASSERT_EQ(Cmd({"import", file}).code, 0);
  Outcome query = Cmd({"query", kKey});
  EXPECT_NE(query.out.find("GlobalPowerEnable    REG_DWORD    0x0 (0)"), std::string::npos) << query.out;
  EXPECT_EQ(query.out.find("Empty"), std::string::npos) << query.out;
}

TEST_F(Qvlreg, AMalformedRegFileIsRefusedWithItsLineAndChangesNothing) {
  ASSERT_EQ(Cmd({"add", kKey, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "10"}).code, 0);
  const std::string before = Snapshot();
  const std::string good = "[HKEY_LOCAL_MACHINE\\New\\Key]\n\"A\"=dword:00000001\n";
  struct Case {
    std::string text;
    int line;
    const char* message;
  } cases[] = {
      {"REGEDIT5\n\n" + good, 1, "must start with REGEDIT4"},
      {"\n\n", 1, "must start with REGEDIT4"},
      {"REGEDIT4\n\"A\"=dword:1\n", 2, "must follow a [key]"},
      {"REGEDIT4\n" + good + "\"B\"=dword:0000000g\n", 4, "bad hex digit"},
      {"REGEDIT4\n" + good + "\"B\"=dword:123456789\n", 4, "1 to 8 hex digits"},
      {"REGEDIT4\n" + good + "\"B=dword:1\n", 4, "missing closing quote"},
      {"REGEDIT4\n" + good + "\"B\"=\"unterminated\n", 4, "missing closing quote"},
      {"REGEDIT4\n" + good + "\"B\"=\"bad \\n escape\"\n", 4, "unknown escape"},
      {"REGEDIT4\n" + good + "\"B\"=hex:01,2g3\n", 4, "bad byte"},
      {"REGEDIT4\n" + good + "\"B\"=hex:01,02,\\\n  03,zz\n\"C\"=dword:1\n", 4, "bad byte"},
      {"REGEDIT4\n" + good + "\"B\"=word:1\n", 4, "unrecognised value data"},
      {"REGEDIT4\n" + good + "\"B\" dword:1\n", 4, "expected '='"},
      {"REGEDIT4\n" + good + "[HKEY_CURRENT_USER\\Software]\n", 4, "bad key"},
      {"REGEDIT4\n" + good + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 4, "an empty key name after \"A\""},
      {"REGEDIT4\n" + good + "[HKEY_LOCAL_MACHINE\\A\n", 4, "must end with ']'"},
      {"REGEDIT4\n" + good + "[-HKEY_LOCAL_MACHINE]\n", 4, "cannot be deleted"},
      {"REGEDIT4\n" + good + "[-HKEY_LOCAL_MACHINE\\New]\n\"A\"=dword:1\n", 5, "must follow a [key]"},
      {"REGEDIT4\n" + good + "just words\n", 4, "unrecognised line"},
  };
  // The same file is truncated and rewritten for each case.
  for (const Case& c : cases) {
    const std::string file = hive_.dir().File("bad.reg");
    std::ofstream(file, std::ios::trunc) << c.text;
    Outcome run = Cmd({"import", file});
    EXPECT_EQ(run.code, 1) << c.text;
    // The message names the file and the line as "path:line: ".
    EXPECT_NE(run.err.find(file + ":" + std::to_string(c.line) + ": "), std::string::npos) << c.text << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.text << run.err;
  }
  // None of the refused files changed the hive.
  EXPECT_EQ(Snapshot(), before);

  // A file that parses but fails part-way through its changes (a value name
  // too long for the hive) leaves nothing of its earlier changes behind.
  const std::string file = hive_.dir().File("half.reg");
  std::ofstream(file, std::ios::trunc) << "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\QvlPwr]\n"
                                       << good << "\"" << std::string(17000, 'n') << "\"=dword:1\n";
  Outcome run = Cmd({"import", file});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find(file + ":6: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nothing was imported"), std::string::npos) << run.err;
  EXPECT_EQ(Snapshot(), before);
}

// `esc` holds the control bytes ESC (0x1b) and BEL (0x07), and `huge` is 200000 characters.
// Messages must show such bytes as \x1b and \x07 text and stay short.
TEST_F(Qvlreg, OutsideTextInMessagesIsEscapedAndBounded) {
  const std::string esc = "\x1b]0;owned\x07\x1b[31m";
  const std::string huge(200000, 'h');
  const std::string good = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n";
  struct Case {
    const char* what;
    std::string file;                // imported when not empty
    std::vector<std::string> args;   // run otherwise
    std::string shown;               // part of the message
  } cases[] = {
      {"a line of escapes", good + esc + "\n", {}, "unrecognised line \"\\x1b]0;owned\\x07\\x1b[31m\""},
      {"a long line", good + huge + "\n", {}, "unrecognised line \"hhhh"},
      {"a long key line", good + "[" + huge + "]\n", {}, "bad key \"hhhh"},
      {"a bad byte", good + "\"v\"=hex:01," + esc + "\n", {}, "bad byte \"\\x1b]0;owned"},
      {"a bad dword digit", good + "\"v\"=dword:\x1b\n", {}, "bad hex digit '\\x1b'"},
      {"a long key argument", {}, {"query", "HKLM\\" + esc + "\\" + huge}, "bad key HKLM\\\\x1b]0;owned"},
      {"a missing key", {}, {"query", "HKLM\\" + esc}, "HKEY_LOCAL_MACHINE\\\\x1b]0;owned\\x07\\x1b[31m: not found"},
      {"a value name", {}, {"query", "HKLM", "/v", esc + huge}, "value \\x1b]0;owned"},
      {"a data argument", {}, {"add", "HKLM\\K", "/v", "x", "/t", "REG_DWORD", "/d", esc}, "/d \\x1b]0;"},
      {"a command", {}, {esc + huge}, "unknown command \\x1b]0;"},
  };
  for (const Case& c : cases) {
    Outcome run;
    // A case with file text is imported; one without runs its arguments directly.
    if (!c.file.empty()) {
      const std::string file = hive_.dir().File("hostile.reg");
      // Binary mode writes the control bytes unchanged.
      std::ofstream(file, std::ios::trunc | std::ios::binary) << c.file;
      run = Cmd({"import", file});
    } else {
      run = Cmd(c.args);
    }
    EXPECT_EQ(run.code, 1) << c.what;
    EXPECT_NE(run.err.find(c.shown), std::string::npos) << c.what << ": " << run.err.substr(0, 300);
    // No raw ESC or BEL byte may reach standard error.
    EXPECT_EQ(run.err.find_first_of(std::string("\x1b\x07", 2)), std::string::npos) << c.what;
    // Even with 200000-character input, the message stays under 1000 bytes.
    EXPECT_LT(run.err.size(), 1000u) << c.what;
  }
}

// ParseRegFile accepts a UTF-8 byte-order mark, CRLF endings, comment and blank lines, the HKLM
// short root, and a trailing backslash in a key ("A\\B\\" gives "A\\B"). It also takes DWORD: in
// any case with one digit (A gives 10, little-endian), single-digit and spaced hex bytes, and
// continuations. That yields eight entries: the key, @, Dword, Bin, Typed, Empty, Gone and the key
// deletion.
TEST(RegFile, ReadsEveryFormOfLine) {
  const std::string text =
      "\xEF\xBB\xBFREGEDIT4\r\n"
      "; a comment\r\n"
      "\r\n"
      "[HKLM\\A\\B\\]\r\n"
      "@=\"default\"\r\n"
      "\"Dword\"=DWORD:A\r\n"
      "\"Bin\"=hex:1,02, ff ,\\\r\n"
      "    10\r\n"
      "\"Typed\"=hex(2):41,00\r\n"
      "\"Empty\"=hex:\r\n"
      "\"Gone\"=-\r\n"
      "[-HKEY_LOCAL_MACHINE\\Old]\r\n";
  std::vector<RegEntry> entries;
  RegFileError error;
  ASSERT_TRUE(ParseRegFile(text, &entries, &error)) << error.line << ": " << error.message;
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].kind, RegEntry::kKey);
  // Keys are stored without their root.
  EXPECT_EQ(entries[0].key, "A\\B");
  EXPECT_EQ(entries[0].line, 4);
  EXPECT_EQ(entries[1].name, "");
  EXPECT_EQ(entries[1].type, REG_SZ);
  // REG_SZ data includes the terminating zero byte.
  EXPECT_EQ(entries[1].data, (std::vector<std::uint8_t>{'d', 'e', 'f', 'a', 'u', 'l', 't', 0}));
  EXPECT_EQ(entries[2].type, REG_DWORD);
  EXPECT_EQ(entries[2].data, (std::vector<std::uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(entries[3].type, REG_BINARY);
  EXPECT_EQ(entries[3].data, (std::vector<std::uint8_t>{1, 2, 0xFF, 0x10}));
  // hex(2) carries type 2, REG_EXPAND_SZ.
  EXPECT_EQ(entries[4].type, REG_EXPAND_SZ);
  EXPECT_EQ(entries[4].line, 9);  // after the continued line
  EXPECT_TRUE(entries[5].data.empty());
  EXPECT_EQ(entries[6].kind, RegEntry::kDeleteValue);
  EXPECT_EQ(entries[6].name, "Gone");
  EXPECT_EQ(entries[7].kind, RegEntry::kDeleteKey);
  EXPECT_EQ(entries[7].key, "Old");
}

// Runs the built program as a child process; `run` puts QVLREG_PATH first in the argument list and
// collects standard error in the "err" file.
TEST(QvlregProgram, RoundTripsThroughTheProgramItself) {
  TempHive hive;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QVLREG_PATH);
    return test::RunProgram(args, hive.dir().File("err"));
  };
  ASSERT_EQ(run({"add", kKey, "/v", "GlobalRwCache", "/t", "REG_DWORD", "/d", "1"}).code, 0);
  const std::string file = hive.dir().File("k.reg");
  ASSERT_EQ(run({"export", kKey, file}).code, 0);
  ASSERT_EQ(run({"delete", kKey, "/f"}).code, 0);
  auto gone = run({"query", kKey, "/v", "GlobalRwCache"});
  EXPECT_EQ(gone.code, 1);
  ASSERT_EQ(run({"import", file}).code, 0);
  auto back = run({"query", kKey, "/v", "GlobalRwCache"});
  EXPECT_EQ(back.code, 0);
  EXPECT_NE(back.out.find("GlobalRwCache    REG_DWORD    0x1 (1)"), std::string::npos) << back.out;

  // With no arguments the program exits with 1 and prints usage to standard error, unlike --help,
  // which exits with 0.
  auto usage = run({});
  EXPECT_EQ(usage.code, 1);
  EXPECT_NE(usage.err.find("qvlreg query KEY"), std::string::npos);
}

}  // namespace
}  // namespace qvl::qvlreg
