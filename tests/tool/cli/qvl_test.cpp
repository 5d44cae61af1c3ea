// qvl as a script runs it: a separate process on the demo machine, on
// virtual time, with a hive of the test's own. Each job's output and JSON,
// every refusal as one line on stderr with a non-zero exit, and what the
// cache job stores, read back with qvlreg.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/hive_fixture.h"

namespace {

// The result of one run of a program: its exit status and everything it wrote to stdout and
// stderr. exitCode is -1 when the process did not end by exiting, for example when a signal killed
// it, so no expectation of 0, 1 or 2 can match by accident.
struct Outcome {
  int exitCode;
  std::string out;
  std::string err;
};

// Reads a whole file into a string. A file that cannot be opened yields an empty string, so a run
// that wrote nothing compares equal to "".
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class QvlTest : public ::testing::Test {
 protected:
  // Runs one program through the shell with its environment set for that command only: virtual
  // time, the emulated ASPI layer, a daemon socket and a registry file inside the test's temporary
  // directory. args is pasted in unquoted, so callers quote paths themselves and may add
  // redirections such as "- </dev/null". stdout and stderr go to two fixed files that each run
  // overwrites, and both are read back after the run.
  Outcome Program(const char* path, const std::string& args) {
    const std::string out = dir_.File("out"), err = dir_.File("err");
    const std::string cmd = "QVL_VIRTUAL_TIME=1 QVL_ASPI=emulated QVLPWRD_SOCKET='" + (daemonSocket_.empty() ? NoDaemon() : daemonSocket_) + "' QVL_REGISTRY='" +
                            dir_.File("registry.db") +
                            "' '" + path + "' " + args + " >'" + out + "' 2>'" + err + "'";
    // std::system waits for the shell to finish, so both output files are complete when Slurp
    // reads them.
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }
  // qvl itself; its path comes from the build as QVL_PATH.
  Outcome Qvl(const std::string& args) { return Program(QVL_PATH, args); }
  std::string daemonSocket_;  // where qvl asks the daemon; empty: NoDaemon()
  // A socket path where no daemon answers.
  std::string NoDaemon() { return dir_.File("no-daemon.sock"); }
  // The last line that `power ADDR` prints when nothing listens at NoDaemon(). The socket file is
  // never created, so the connect error is "No such file or directory".
  std::string NoDaemonLine() {
    return "  qvlpwrd                  does not run (cannot reach " + NoDaemon() + ": No such file or directory)\n";
  }
  // qvlreg runs with the same QVL_REGISTRY, so it reads exactly what the qvl runs before it
  // stored.
  Outcome Qvlreg(const std::string& args) { return Program(QVLREG_PATH, args); }

  // Writes text to a file in the temporary directory, replacing any earlier file of that name, and
  // returns the full path for use on a command line.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    std::ofstream(path) << text;
    return path;
  }

  // gtest builds a new fixture for each test, so each test has its own dir_ and its own
  // registry.db. State is shared only between the steps of one test.
  qvl::test::TempDir dir_;
};

// What users and wrong paths feed --inhex: each input costs at most a
// bounded read, and gets one line on stderr that quotes at most a short,
// escaped excerpt of it, and exit 1.
TEST_F(QvlTest, HostileInhexInputsGetOneBoundedLine) {
  // The directory's own path. It is the prefix of every input path and also the "directory" input
  // itself.
  const std::string dir = dir_.File("");
  // Ten million bytes, far more than the 65536-byte limit that the expected line names.
  File("huge.hex", std::string(10'600'000, 'a'));
  // One word of 60000 characters. The expected line quotes only its first characters, then the
  // full size in parentheses.
  File("word.hex", "00 " + std::string(60'000, '6') + "\n");
  std::string binary;
  // All 256 byte values in order. The first word stops at 0x09, a tab, so it is the 9 bytes 00 to
  // 08; the excerpt shows six of them as \x escapes, then "(9 bytes)".
  for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
  File("binary.hex", binary);
  File("escape.hex", "03 00 00 00\n\x1b]0;pwned\x07 00\n");
  File("nul.hex", std::string("03 00\0 00 00\n", 13));
  // Three bytes, one short of the 4-byte header.
  File("short.hex", "02 00 00\n");
  // Header byte 3 claims an 8-byte block descriptor, but the data has only 6 bytes in total.
  File("descriptor.hex", "05 00 00 08 08 00\n");
  // A socket cannot be opened as a file, by root neither.
  const std::string socketPath = dir_.File("socket.hex");
  // A bound Unix socket leaves a socket file at socketPath. Opening it as a file fails with ENXIO,
  // "No such device or address".
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // If bind fails the test stops here, because the "unreadable" case needs the socket file to
  // exist.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const struct {
    const char* what;
    std::string input;  // after --inhex; may end with a redirection
    std::string line;   // after "qvl: "
  } cases[] = {
      {"endless", "/dev/zero", "/dev/zero: longer than 65536 bytes, more than any mode data written in hex"},
      {"huge", dir + "huge.hex", dir + "huge.hex: longer than 65536 bytes, more than any mode data written in hex"},
      {"one huge word", dir + "word.hex",
       dir + "word.hex: line 1: '666666666666666666666666...(60000 bytes)' is not a hex byte"},
      {"binary", dir + "binary.hex", dir + "binary.hex: line 1: '\\x00\\x01\\x02\\x03\\x04\\x05...(9 bytes)' is not a hex byte"},
      {"terminal escapes", dir + "escape.hex", dir + "escape.hex: line 2: '\\x1b]0;pwned\\x07' is not a hex byte"},
      {"NUL", dir + "nul.hex", dir + "nul.hex: line 1: '00\\x00' is not a hex byte"},
      {"directory", dir, dir + ": cannot read: Is a directory"},
      {"missing", dir + "missing.hex", dir + "missing.hex: cannot open: No such file or directory"},
      {"unreadable", socketPath, socketPath + ": cannot open: No such device or address"},
      {"short", dir + "short.hex", dir + "short.hex: 3 bytes, shorter than the 4-byte mode parameter header"},
      {"empty standard input", "- </dev/null", "standard input: 0 bytes, shorter than the 4-byte mode parameter header"},
      {"long block descriptor", dir + "descriptor.hex",
       dir + "descriptor.hex: the block descriptor length 8 runs past the 6 bytes of mode data"},
  };
  // Every input gets exit 1, exactly one stderr line prefixed "qvl: ", and nothing on stdout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The input follows --inhex unquoted, so the "- </dev/null" case becomes a shell redirection
    // of standard input.
    const Outcome r = Qvl("modes --type 0 --inhex " + c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "qvl: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
  ::close(fd);
}

// The dump another SCSI tool prints (address, bytes, ASCII column) and hex
// on standard input decode as the plain form does.
TEST_F(QvlTest, InhexReadsADumpWithAddressesAndStandardInput) {
  // The reference form: byte 0 is 0x0b, so 11 bytes follow it (12 in all). There is no block
  // descriptor, then a caching page of length 0, a control page with PS (8a) of length 1, and a
  // second caching page.
  const std::string plain = File("plain.hex", "0b 00 10 00 08 00 8a 01 00 08 01 00\n");
  // The same 12 bytes laid out as a dump: an address column, the bytes in a group of eight and a
  // group of four, then an ASCII column. The address and ASCII text must not be read as data
  // bytes.
  const std::string dump = File("dump.hex",
                                " 00     0b 00 10 00 08 00 8a 01  00 08 01 00                ............\n");
  // 0x13 counts 19 bytes after byte 0, 20 in all. That is 16 on the first dump line and 4 on the
  // line at address 10, which is hex for 16, so the decoder must join bytes across lines.
  const std::string longDump = File("long.hex",
      " 00     13 00 10 00 08 06 00 00  00 00 00 00 8a 01 00 08    ................\n"
      " 10     01 00 00 00                                         ....\n");
  // Every other form must produce exactly this stdout.
  const Outcome expected = Qvl("modes --type 0 --inhex '" + plain + "'");
  ASSERT_EQ(expected.exitCode, 0) << expected.err;
  EXPECT_NE(expected.out.find("0x0A - Control mode\n"), std::string::npos);
  // A dump from a file, plain hex on stdin, and a dump on stdin.
  for (const std::string& args : {"--inhex '" + dump + "'", "--inhex - <'" + plain + "'", "--inhex - <'" + dump + "'"}) {
    SCOPED_TRACE(args);
    const Outcome r = Qvl("modes --type 0 " + args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected.out);
  }
  const Outcome r = Qvl("modes --type 0 --inhex '" + longDump + "'");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("0x08 - Caching\n"), std::string::npos) << r.out;
}

// Each refusal is checked by exact text, so the message wording and the one-line rule are both
// fixed by this test.
TEST_F(QvlTest, EveryRefusalIsOneLineAndANonZeroExit) {
  // Byte 0 is 0x97, which is 151. The header therefore counts 151 + 1 = 152 bytes, against the 7
  // in the file.
  const std::string truncated = File("truncated.hex", "97 00 00 00 88 12 04\n");
  // Byte 0 is 3, so the header counts 4 bytes, but the file holds 7.
  const std::string oversized = File("oversized.hex", "03 00 00 00 08 01 00\n");
  const std::string notHex = File("nothex.hex", "03 00 00\n0x 00\n");
  std::string tooLong;
  // 257 bytes, one more than the 256 that MODE SENSE(6) returns.
  for (int i = 0; i < 257; ++i) tooLong += "00 ";
  const std::string huge = File("huge.hex", tooLong);
  const struct {
    std::string args;
    std::string line;
  } cases[] = {
      {"modes 0:9:0", "qvl: no device at 0:9:0 (see qvl scan)\n"},
      {"info 0:9:0", "qvl: no device at 0:9:0 (see qvl scan)\n"},
      {"info 2:0:0", "qvl: no host adapter 2 (see qvl scan)\n"},
      {"info 1:1:9:0", "qvl: no device that the transport reaches is at 1:1:9:0 (see qvl scan)\n"},
      {"info 0:0:8", "qvl: '0:0:8': LUN 8 is above the 7 that an adapter:target:LUN holds\n"},
      {"modes 0:0",
       "qvl: '0:0' is not a device address: give adapter:target:LUN (as qvl scan prints it), "
       "host:channel:target:LUN (as lsscsi prints it) or a device path such as /dev/sdb\n"},
      {"modes 1:3:0", "qvl: 1:3:0 is a processor device; its mode pages are not read\n"},
      {"modes 1:10:0", "qvl: 1:10:0 reports ANSI version 1; mode pages are read from version 2 on\n"},
      {"modes 0:4:0 --saved", "qvl: 0:4:0 refused MODE SENSE for saved values\n"},
      {"modes 0:0:0 --page 0x15", "qvl: page 0x15 is not in the mode data\n"},
      {"modes 0:0:0 --page 0x40", "qvl: '0x40' is not a page code (0 to 0x3E, or CODE/SUBPAGE)\n"},
      {"modes --inhex '" + truncated + "' --type 0",
       "qvl: " + truncated + ": the header counts 152 bytes, the file holds 7\n"},
      {"modes --inhex '" + oversized + "' --type 0",
       "qvl: " + oversized + ": 7 bytes, more than the 4 the header counts\n"},
      {"modes --inhex '" + notHex + "' --type 0", "qvl: " + notHex + ": line 2: '0x' is not a hex byte\n"},
      {"modes --inhex '" + huge + "' --type 0",
       "qvl: " + huge + ": more than the 256 bytes MODE SENSE(6) returns\n"},
      {"modes --inhex '" + notHex + "'", "qvl: --inhex needs --type N, the peripheral device type the data came from\n"},
      {"cache 0:5:0", "qvl: 0:5:0 is a tape; caches are shown for disks, write-once, CD-ROM and optical devices\n"},
      {"cache 0:4:0 --read on", "qvl: 0:4:0 does not provide Read/Write Cache support\n"},
      {"media 0:0:0 lock", "qvl: 0:0:0 has no removable medium\n"},
      {"media 0:3:0 lock", "qvl: 0:3:0 did not become ready; nothing was sent\n"},
  };
  // Refusals about devices or data exit 1 with the exact line and no stdout; usage errors below
  // exit 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Qvl(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
  // A command line not understood: one line naming what, exit 2.
  const struct {
    const char* args;
    const char* line;
  } usage[] = {
      {"frobnicate", "qvl: 'frobnicate' is not a job of qvl (see qvl --help)\n"},
      {"cache 0:0:0 --read maybe", "qvl: --read takes on or off, not 'maybe' (see qvl --help)\n"},
      {"power 0:0:0 sideways", "qvl: power takes an address, then down or up, or --json; not 'sideways' (see qvl --help)\n"},
      {"media 0:4:0 spin", "qvl: media takes lock, unlock or eject, not 'spin' (see qvl --help)\n"},
      {"scan --all", "qvl: scan takes --wake and --json, not '--all' (see qvl --help)\n"},
      {"modes 0:0:0 --page", "qvl: --page needs a value (see qvl --help)\n"},
  };
  for (const auto& u : usage) {
    SCOPED_TRACE(u.args);
    const Outcome r = Qvl(u.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, u.line);
    EXPECT_EQ(r.out, "");
  }
  // rfind with position 0 checks only whether stdout starts with "qvl ", so any version text after
  // that passes.
  const Outcome version = Qvl("--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("qvl ", 0), 0u) << version.out;
}

// Help is printed to stdout with exit 0 and an empty stderr, even where the words before it form a
// complete job, such as "power 0:0:0 down".
TEST_F(QvlTest, HelpAfterAnySubcommandPrintsTheUsage) {
  for (const char* args : {"--help", "help", "modes --help", "cache 0:0:0 -h", "media --help", "power --help",
                           "power 0:0:0 down --help", "spindown --help", "schedule 0:0:0 -h", "global --help"}) {
    SCOPED_TRACE(args);
    const Outcome r = Qvl(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("usage: qvl scan"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  // qvlscan has a usage text of its own.
  const Outcome scan = Program(QVLSCAN_PATH, "--help");
  EXPECT_EQ(scan.exitCode, 0);
  EXPECT_NE(scan.out.find("usage: qvlscan"), std::string::npos);
}

// The JSON and the plain text of `qvl scan` must match qvlscan's byte for byte. The JSON check
// also requires that the first device of the first adapter is a disk.
TEST_F(QvlTest, ScanPrintsWhatQvlscanPrints) {
  const Outcome qvl = Qvl("scan --json");
  ASSERT_EQ(qvl.exitCode, 0) << qvl.err;
  const Outcome qvlscan = Program(QVLSCAN_PATH, "--json");
  EXPECT_EQ(qvl.out, qvlscan.out);
  EXPECT_EQ(nlohmann::json::parse(qvl.out)["adapters"][0]["devices"][0]["typeName"], "disk");
  EXPECT_EQ(Qvl("scan").out, Program(QVLSCAN_PATH, "").out);
}

TEST_F(QvlTest, InfoPrintsTheDeviceInformationRows) {
  // The expected capacity works out as 8388608 blocks × 512 bytes = 4294967296 bytes, shown in
  // decimal units as 4.29 GB.
  const Outcome disk = Qvl("info 0:0:0");
  ASSERT_EQ(disk.exitCode, 0) << disk.err;
  // Capabilities 32h: 16-bit wide, synchronous, tagged queuing.
  EXPECT_EQ(disk.out,
            "ARDENT   AR-4300N        \n"
            "Revision: 0412\n"
            "SCSI ID: 0  LUN: 0\n"
            "  Media type                               Fixed\n"
            "Standards compliance\n"
            "  ISO version                               0\n"
            "  ECMA version                              0\n"
            "  ANSI version                              2\n"
            "Device Capabilities\n"
            "  Relative addressing mode                 No\n"
            "  Bus width                                16 bit\n"
            "  Synchronous data transfer                Yes\n"
            "  Linked commands                          No\n"
            "  Tagged command queing                    Yes\n"
            "  Soft reset alternative                   No\n"
            "Identity\n"
            "  Unit serial number                       3KB08Q42\n"
            "  NAA identifier                           naa.50014EE0A1B2C3D4\n"
            "  Capacity                                 8388608 blocks of 512 bytes (4.29 GB)\n");

  // The same with -v: every command on stderr, as sent and as answered,
  // the output unchanged.
  const Outcome verbose = Qvl("-v info 0:0:0");
  // -v changes only stderr; stdout stays byte-identical.
  EXPECT_EQ(verbose.out, disk.out);
  // The INQUIRY cdb has EVPD set and asks for page 0x80, the unit serial number, with an
  // allocation length of ff (255). READ CAPACITY(10) has opcode 25 and 8 bytes of data-in. The
  // test expects 0.000 ms because QVL_VIRTUAL_TIME=1 is set.
  for (const char* line : {"qvl: 0:0:0 INQUIRY (VPD) cdb: [12 01 80 00 ff 00], data-in 255 bytes\n",
                           "qvl: 0:0:0 READ CAPACITY(10) cdb: [25 00 00 00 00 00 00 00 00 00], data-in 8 bytes\n",
                           "qvl: 0:0:0 READ CAPACITY(10): GOOD, 0.000 ms\n"}) {
    EXPECT_NE(verbose.err.find(line), std::string::npos) << line << verbose.err;
  }
  // Without -v, a successful info writes nothing to stderr.
  EXPECT_EQ(disk.err, "");

  // The removable ZIP drive on adapter 0 and the ANSI-1 device on adapter 1,
  // as JSON: headings carry a null value.
  const struct {
    const char* address;
    const char* header;
    const char* media;
    const char* ansi;
  } cases[] = {{"0:2:0", "VORTAN   ZIP 100         ", "Removeable", " 2"},
               {"1:10:0", nullptr, nullptr, " 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Outcome r = Qvl(std::string("info ") + c.address + " --json");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["address"], c.address);
    ASSERT_EQ(json["header"].size(), 3u);
    if (c.header) {
      EXPECT_EQ(json["header"][0], c.header);
    }
    const auto& rows = json["rows"];
    // Twelve rows in the same order as the text: media type, one heading, three versions, another
    // heading, six capabilities. That puts the ANSI version at index 4. Identity data goes in its
    // own object, not in rows.
    ASSERT_EQ(rows.size(), 12u);
    if (c.media) {
      EXPECT_EQ(rows[0]["value"], c.media);
    }
    EXPECT_EQ(rows[1]["name"], "Standards compliance");
    EXPECT_TRUE(rows[1]["value"].is_null());
    EXPECT_EQ(rows[4]["name"], "ANSI version");
    EXPECT_EQ(rows[4]["value"], c.ansi);
    // Neither device has vital product data pages.
    EXPECT_TRUE(json["identity"]["serialNumber"].is_null());
    EXPECT_TRUE(json["identity"]["identifiers"].empty());
  }
  // The jaz drive without a cartridge: its capacity is not read, and nothing starts it.
  const Outcome jaz = Qvl("info 0:3:0 --json");
  ASSERT_EQ(jaz.exitCode, 0) << jaz.err;
  EXPECT_EQ(nlohmann::json::parse(jaz.out)["identity"]["capacity"]["notRead"],
            "not read: the disk is not ready (stopped?); it is not started for this");
}

TEST_F(QvlTest, ModesListsDecodesAndReadsBackItsOwnHex) {
  const Outcome list = Qvl("modes 0:0:0");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // Each page of the list with its rows below it, indented.
  std::string pages;
  // Only lines that do not start with two spaces are kept, so pages ends up holding the page
  // headings in order.
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0) pages += line + "\n";
  }
  EXPECT_EQ(pages,
            "0x01 - Read-write error recovery\n0x02 - Disconnect-reconnect\n0x03 - Format\n"
            "0x04 - Rigid disk geometry\n0x07 - Verify error recovery\n0x08 - Caching\n0x0A - Control mode\n"
            "0x0C - Notch and partition\n0x20 - Vendor specific\n");
  // The caching page's first row is Page saveable, so the heading and that row are adjacent in the
  // text.
  EXPECT_NE(list.out.find("0x08 - Caching\n  Page saveable                            Yes\n"), std::string::npos);

  // The disk at 1:0:0 keeps its read cache off in its saved values only.
  const struct {
    const char* values;
    const char* rcd;
  } kinds[] = {{"--current", "TRUE"}, {"--default", "FALSE"}, {"--saved", "TRUE"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.values);
    const Outcome page = Qvl(std::string("modes 1:0:0 --page 8 --json ") + k.values);
    ASSERT_EQ(page.exitCode, 0) << page.err;
    const auto json = nlohmann::json::parse(page.out);
    EXPECT_EQ(json["address"], "1:0:0");
    // The JSON names the values without the leading "--", so "--saved" becomes "saved".
    EXPECT_EQ(json["values"], std::string(k.values).substr(2));
    ASSERT_EQ(json["pages"].size(), 1u);
    EXPECT_EQ(json["pages"][0]["name"], "Caching");
    EXPECT_EQ(json["pages"][0]["rows"][0]["label"], "Page saveable");
    EXPECT_EQ(json["pages"][0]["rows"][1]["label"], "RCD");
    EXPECT_EQ(json["pages"][0]["rows"][1]["value"], k.rcd);
  }

  // What --hex prints, --inhex decodes to the same rows without a device.
  const Outcome hex = Qvl("modes 1:0:0 --hex");
  ASSERT_EQ(hex.exitCode, 0) << hex.err;
  // A leading "#" comment line is added, so --inhex must skip it and still give the same rows.
  const std::string saved = File("saved.hex", "# from a user's machine\n" + hex.out);
  const Outcome decoded = Qvl("modes --inhex '" + saved + "' --type 0 --page 8");
  const Outcome live = Qvl("modes 1:0:0 --page 8");
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  // The decode must match the live run exactly, including the RCD TRUE row checked next.
  EXPECT_EQ(decoded.out, live.out);
  EXPECT_NE(live.out.find("  RCD                                      TRUE\n"), std::string::npos) << live.out;
  // Another tool's dump, commas and all, of a reply with one short caching
  // page: a field past the page's end keeps its row without a value.
  const std::string other = File("other.hex", "0b,00,00,00\n88 06 05 00 ff ff 00 00\n");
  const Outcome short_ = Qvl("modes --inhex '" + other + "' --type 0 --json");
  ASSERT_EQ(short_.exitCode, 0) << short_.err;
  const auto rows = nlohmann::json::parse(short_.out)["pages"][0]["rows"];
  // Row 0 is Page saveable, taken from the PS bit.
  EXPECT_EQ(rows[0]["value"], "Yes");
  EXPECT_EQ(rows[3]["label"], "WCE");
  EXPECT_EQ(rows[3]["value"], "TRUE");
  // The last row lies past the page's 6 bytes, so it keeps its label and shows an empty value.
  EXPECT_EQ(rows.back()["value"], "");
}

TEST_F(QvlTest, CacheShowsTheStatesAndStoresWhatThePageStores) {
  Outcome show = Qvl("cache 1:0:0 --json");
  ASSERT_EQ(show.exitCode, 0) << show.err;
  auto json = nlohmann::json::parse(show.out);
  EXPECT_EQ(json["current"]["read"], "disabled");
  EXPECT_EQ(json["default"]["read"], "enabled");
  EXPECT_EQ(json["saved"]["read"], "disabled");
  EXPECT_EQ(json["changeable"]["write"], true);
  // nextStart is null until the cache job has stored something for this disk.
  EXPECT_TRUE(json["nextStart"].is_null());

  const Outcome set = Qvl("cache 1:0:0 --read on --write off");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  // The settings take effect at the next start, so the current values are not what is checked; the
  // registry is.
  EXPECT_EQ(set.out, "1:0:0: read cache enabled, write cache disabled at the next start\n");
  const Outcome stored = Qvlreg("query 'HKLM\\System\\CurrentControlSet\\Services\\QvlPwr\\ScsiPort1\\0001\\0000'");
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  // The stored senses are opposite: write off gives WriteCacheEnable 0, and read on gives
  // ReadCacheDisable 0.
  EXPECT_NE(stored.out.find("WriteCacheEnable    REG_DWORD    0x0 (0)"), std::string::npos) << stored.out;
  EXPECT_NE(stored.out.find("ReadCacheDisable    REG_DWORD    0x0 (0)"), std::string::npos) << stored.out;
  // A new show reads nextStart back from what the set stored.
  json = nlohmann::json::parse(Qvl("cache 1:0:0 --json").out);
  EXPECT_EQ(json["nextStart"]["read"], "enabled");
  EXPECT_EQ(json["nextStart"]["write"], "disabled");

  // A CD-ROM has no cache information: nothing is asked, nothing offered.
  json = nlohmann::json::parse(Qvl("cache 0:4:0 --json").out);
  // For a CD-ROM the job reports itself unsupported and asks for no values, so default is null.
  EXPECT_FALSE(json["supported"]);
  EXPECT_TRUE(json["default"].is_null());
}

TEST_F(QvlTest, MediaLocksUnlocksAndEjects) {
  const struct {
    const char* args;
    const char* out;
  } cases[] = {
      {"media 0:2:0 lock", "0:2:0: prevent medium removal sent\n"},
      {"media 0:2:0 unlock", "0:2:0: allow medium removal sent\n"},
      {"media 0:2:0 eject", "0:2:0: allow medium removal and eject sent\n"},
      // An empty drive is ejected all the same.
      {"media 0:3:0 eject", "0:3:0: allow medium removal and eject sent\n"},
  };
  // Each media job succeeds with one line naming what was sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Qvl(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// The power jobs store what the pages store, in the same keys and values;
// qvlreg reads them back.
class QvlPowerStoreTest : public QvlTest {
 protected:
  // The root key holds GlobalPowerEnable; each disk has a key below it.
  static constexpr char kRoot[] = "HKLM\\System\\CurrentControlSet\\Services\\QvlPwr";
  // The key of disk 0:0:0, where SpinDown, PowerDownTime and PowerUpTime are stored.
  static constexpr char kDisk[] = "HKLM\\System\\CurrentControlSet\\Services\\QvlPwr\\ScsiPort0\\0000\\0000";

  // The value as qvlreg shows it, or nothing when the key or value is absent.
  std::optional<std::uint32_t> Stored(const char* key, const std::string& name) {
    const Outcome r = Qvlreg(std::string("query '") + key + "' /v " + name);
    // qvlreg fails when the key or the value is missing; that counts as not stored, not as a test
    // failure.
    if (r.exitCode != 0) return std::nullopt;
    const std::string marker = name + "    REG_DWORD    ";
    const auto at = r.out.find(marker);
    // An exit of 0 without the value's line is a failure in its own right.
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) return std::nullopt;
    // Parses the hex figure after the type, for example "0x8000000f (…)". stoul in base 16 accepts
    // the 0x prefix and stops at the space.
    return std::uint32_t(std::stoul(r.out.substr(at + marker.size()), nullptr, 16));
  }

  // A power job that succeeds prints exactly out and nothing on stderr.
  void Run(const std::string& args, const std::string& out) {
    SCOPED_TRACE(args);
    const Outcome r = Qvl(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
};

TEST_F(QvlPowerStoreTest, EachJobStoresWhatThePageStores) {
  // The per-disk jobs are refused while global power management is off, so global is switched on
  // first.
  Run("global on", "global power management enabled from the next start\n");
  EXPECT_EQ(Stored(kRoot, "GlobalPowerEnable"), 1u);
  const struct {
    const char* args;
    const char* out;
    const char* name;
    std::uint32_t stored;
  } steps[] = {
      {"spindown 0:0:0 15", "0:0:0: spin down after 15 minutes from the next start\n", "SpinDown", 15u},
      // The box unticked: the minutes stay beside bit 31; ticked again by a number.
      {"spindown 0:0:0 off", "0:0:0: no automatic spin-down at the next start\n", "SpinDown", 0x8000000Fu},
      {"spindown 0:0:0 240", "0:0:0: spin down after 240 minutes from the next start\n", "SpinDown", 240u},
      // Zero minutes is stored as off, as the page's arrows store it.
      {"spindown 0:0:0 0", "0:0:0: no automatic spin-down at the next start\n", "SpinDown", 0x80000000u},
      {"schedule 0:0:0 --down 22:00 --up 6:00",
       "0:0:0: power down at 22:00 daily from the next start\n0:0:0: power up at 06:00 daily from the next start\n",
       "PowerDownTime", 88u},
      {"schedule 0:0:0 --up off", "0:0:0: no timed power up from the next start\n", "PowerUpTime", 0x80000018u},
      // Midnight is a time, not off.
      {"schedule 0:0:0 --down 00:00", "0:0:0: power down at 00:00 daily from the next start\n", "PowerDownTime", 0u},
      {"schedule 0:0:0 --down 23:45", "0:0:0: power down at 23:45 daily from the next start\n", "PowerDownTime", 95u},
  };
  for (const auto& s : steps) {
    Run(s.args, s.out);
    EXPECT_EQ(Stored(kDisk, s.name), s.stored) << s.args;
  }
  // The loop checks only the one named value per step. PowerUpTime still holds off with 06:00 kept
  // from the "--up off" step, because the later steps set only --down; 23:45 is 23 × 4 + 3 = 95.
  EXPECT_EQ(Stored(kDisk, "PowerUpTime"), 0x80000018u);

  // What `power ADDR` shows is what is stored; showing stores nothing.
  Run("power 0:0:0",
      "0:0:0 = 0:0:0:0\n"
      "  global power management  enabled\n"
      "  spin down after          off (0 minutes kept)\n"
      "  power down time          23:45\n"
      "  power up time            off (06:00 kept)\n" +
          NoDaemonLine());
  Run("spindown 0:0:0 30", "0:0:0: spin down after 30 minutes from the next start\n");
  const Outcome shown = Qvl("power 0:0:0 --json");
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  const auto json = nlohmann::json::parse(shown.out);
  EXPECT_EQ(json["address"], "0:0:0");
  EXPECT_EQ(json["kernelAddress"], "0:0:0:0");
  // No daemon listens at NoDaemon(), so running is false.
  EXPECT_EQ(json["daemon"]["running"], false);
  EXPECT_EQ(json["globalPowerEnable"]["stored"], 1);
  EXPECT_EQ(json["globalPowerEnable"]["enabled"], true);
  EXPECT_EQ(json["spinDown"]["stored"], 30);
  EXPECT_EQ(json["spinDown"]["on"], true);
  EXPECT_EQ(json["spinDown"]["minutes"], 30);
  EXPECT_EQ(json["powerDownTime"]["quarterHour"], 95);
  EXPECT_EQ(json["powerDownTime"]["time"], "23:45");
  EXPECT_EQ(json["powerUpTime"]["stored"], 0x80000018u);
  EXPECT_EQ(json["powerUpTime"]["on"], false);
  EXPECT_EQ(json["powerUpTime"]["time"], "06:00");

  // Another disk has its own key, with nothing in it yet.
  const Outcome other = Qvl("power 1:0:0 --json");
  ASSERT_EQ(other.exitCode, 0) << other.err;
  // 1:0:0 has no value in the registry; the JSON gives null rather than 0.
  EXPECT_TRUE(nlohmann::json::parse(other.out)["spinDown"]["stored"].is_null());
  EXPECT_EQ(Stored("HKLM\\System\\CurrentControlSet\\Services\\QvlPwr\\ScsiPort1\\0000\\0000", "SpinDown"),
            std::nullopt);

  // Switching global off changes only the root value. The disk's values stay stored and are still
  // shown below.
  Run("global off", "global power management disabled from the next start\n");
  EXPECT_EQ(Stored(kRoot, "GlobalPowerEnable"), 0u);
  Run("power 0:0:0",
      "0:0:0 = 0:0:0:0\n"
      "  global power management  disabled\n"
      "  spin down after          30 minutes\n"
      "  power down time          23:45\n"
      "  power up time            off (06:00 kept)\n" +
          NoDaemonLine());
}

// The disk key starts out absent in this fresh fixture, and no refused job may create it.
TEST_F(QvlPowerStoreTest, EveryRefusalStoresNothing) {
  // The same line appears whether global is stored as 0 or is absent altogether.
  const std::string off = "qvl: global power management is disabled; 'qvl global on' enables it\n";
  const struct {
    const char* global;  // run before: "on", "off" or nothing
    std::string args;
    std::string line;
  } cases[] = {
      {"on", "spindown 0:0:0 241", "qvl: '241' minutes is more than the 240 the page allows\n"},
      {"on", "spindown 0:0:0 -1", "qvl: '-1' is not a number of minutes: write 0 to 240, or off\n"},
      {"on", "spindown 0:0:0 0x10", "qvl: '0x10' is not a number of minutes: write 0 to 240, or off\n"},
      {"on", "schedule 0:0:0 --down 22:10", "qvl: '22:10' is not on a quarter hour: the minutes are 00, 15, 30 or 45\n"},
      {"on", "schedule 0:0:0 --up 06:00 --down 24:00",
       "qvl: '24:00' is not a time of day: write HH:MM from 00:00 to 23:45, or off\n"},
      {"on", "schedule 0:0:0 --down 2200", "qvl: '2200' is not a time of day: write HH:MM from 00:00 to 23:45, or off\n"},
      {"on", "spindown 0:9:0 10", "qvl: no device at 0:9:0 (see qvl scan)\n"},
      {"on", "schedule 0:4:0 --down 22:00", "qvl: 0:4:0 is a cdrom; power management is for disks\n"},
      {"on", "power 0:5:0", "qvl: 0:5:0 is a tape; power management is for disks\n"},
      {"on", "power 1:2:0 down", "qvl: 1:2:0 is a printer; power management is for disks\n"},
      {"off", "spindown 0:0:0 10", off},
      {"off", "schedule 0:0:0 --down 22:00", off},
      {"off", "power 0:0:0 up", off},
      {nullptr, "spindown 0:0:0 off", off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // With no global state given, the whole root key is deleted, so GlobalPowerEnable is absent
    // rather than 0.
    if (!c.global) Qvlreg(std::string("delete '") + kRoot + "' /f");
    else Run(std::string("global ") + c.global, std::string("global power management ") +
                                                          (std::string(c.global) == "on" ? "enabled" : "disabled") +
                                                          " from the next start\n");
    const Outcome r = Qvl(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
    // Not even the disk's key is made.
    EXPECT_NE(Qvlreg(std::string("query '") + kDisk + "'").exitCode, 0);
  }
  // A job without what it needs is a usage error.
  for (const char* args : {"schedule 0:0:0", "spindown 0:0:0", "power 0:0:0 sideways", "global", "global maybe"}) {
    SCOPED_TRACE(args);
    const Outcome r = Qvl(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("(see qvl --help)"), std::string::npos) << r.err;
    EXPECT_NE(Qvlreg(std::string("query '") + kDisk + "'").exitCode, 0);
  }
}

// With qvlpwrd running on the same store, `power ADDR` adds what the daemon
// holds of the disk, read through its socket; nothing is sent to the disk.
TEST_F(QvlPowerStoreTest, PowerShowsWhatTheRunningDaemonHolds) {
  Run("global on", "global power management enabled from the next start\n");
  Run("spindown 0:0:0 30", "0:0:0: spin down after 30 minutes from the next start\n");
  // From here on, every qvl run passes this socket in QVLPWRD_SOCKET instead of NoDaemon().
  daemonSocket_ = dir_.File("qvlpwrd.sock");
  // The daemon is given the same demo machine and the same registry.db, so it holds the spin-down
  // of 30 stored just above.
  qvl::test::DaemonProcess daemon({QVLPWRD_PATH, "run", "--machine", DEMO_MACHINE_JSON, "--registry",
                                   dir_.File("registry.db"), "--socket", daemonSocket_});
  ASSERT_TRUE(daemon.started());
  // The test does not run qvl until the daemon has printed its control socket line, so the query
  // cannot come before the socket exists.
  ASSERT_TRUE(daemon.ReadUntil("control socket " + daemonSocket_)) << daemon.said();

  const Outcome text = Qvl("power 0:0:0");
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("  qvlpwrd holds it         active, idle "), std::string::npos) << text.out;
  // 1800 s is the stored spin-down of 30 minutes × 60. The idle time before it varies, so only its
  // surroundings are matched.
  EXPECT_NE(text.out.find(" of 1800 s\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  start-stop cycles        "), std::string::npos) << text.out;
  const Outcome json = Qvl("power 0:0:0 --json");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["daemon"]["running"], true) << json.out;
  EXPECT_EQ(doc["daemon"]["disk"]["address"], "0:0:0:0");
  EXPECT_EQ(doc["daemon"]["disk"]["idleLimitSeconds"], 1800);
}

}  // namespace
