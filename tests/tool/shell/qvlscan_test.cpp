/*
 * Runs the built qvlscan program as a child process through the shell and checks what it prints
 * for the emulated machine. RunQvlscan sets QVL_VIRTUAL_TIME and QVL_ASPI, sends stdout and stderr
 * to temporary files named after the process, reads both back with Slurp and removes them, so each
 * call returns one ScanRun. The tests parse the text with sscanf or the --json output with
 * nlohmann::json. They compare text with JSON and a machine file with the built-in demo, and they
 * check that each failure leaves a non-zero exit and one line on stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// One run's exit code and both output streams, each read in full from its temporary file.
struct ScanRun {
  int exitCode;
  std::string out;
  std::string err;
};

// The process id keeps runs in separate processes from sharing a file; e.g. name "out" in process
// 4242 gives TempDir() + "qvlscan_out_4242".
std::string TempPath(const char* name) {
  return testing::TempDir() + "qvlscan_" + name + "_" + std::to_string(::getpid());
}

// A file that cannot be opened yields an empty string, because the failed stream has nothing to
// insert.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs qvlscan with QVL_ASPI set to `aspi`.
ScanRun RunQvlscan(const std::string& aspi, const std::string& args = "") {
  // Both files are read and removed before the function returns, so every run starts without
  // output from an earlier run.
  std::string out = TempPath("out"), err = TempPath("err");
  // Virtual time: the demo's stopped disk spins up without a real wait.
  std::string cmd = "QVL_VIRTUAL_TIME=1 QVL_ASPI='" + aspi + "' '" QVLSCAN_PATH "' " + args + " >'" + out + "' 2>'" + err + "'";
  // std::system returns a wait status and not the program's exit code, so the next line decodes it
  // with WIFEXITED and WEXITSTATUS.
  int status = std::system(cmd.c_str());
  // -1 marks a child that ended without a normal exit, for example on a signal, so it is never
  // taken for an exit code the program chose.
  ScanRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// Splits on newlines; a trailing newline adds no empty line, and a last line without one is still
// kept.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Qvlscan, DemoMachineListsEveryAdapterAndDeviceInScanOrder) {
  ScanRun r = RunQvlscan("emulated");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());

  // Adapter lines start at column 0 and count up; device lines follow their
  // adapter in target, then LUN order.
  int adapters = 0, devices = 0, lastAdapter = -1, lastKey = -1;
  // Each line must be a note indented by six blanks, an "adapter N" heading or a device line; any
  // other shape stops the test at the device-line ASSERT and shows the line.
  for (const std::string& line : lines) {
    unsigned a, t, l;
    if (line.rfind("      ", 0) == 0) continue;  // a note on the device above
    if (std::sscanf(line.c_str(), "adapter %u", &a) == 1) {
      // lastAdapter starts at -1, so the first heading must be adapter 0 and each later one the
      // next number, with no gap.
      EXPECT_EQ(static_cast<int>(a), lastAdapter + 1);
      lastAdapter = static_cast<int>(a);
      // Resetting the key lets the next adapter's devices start again at target 0, LUN 0.
      lastKey = -1;
      ++adapters;
    } else {
      // The leading blank in the format skips the indentation of device lines.
      ASSERT_EQ(std::sscanf(line.c_str(), " %u:%u:%u", &a, &t, &l), 3) << line;
      EXPECT_EQ(static_cast<int>(a), lastAdapter);
      // Target times 8 plus LUN orders by target, then LUN, while LUNs stay below 8; e.g. 0:2:1
      // gives 17, which follows 0:1:7 at 15.
      int key = static_cast<int>(t * 8 + l);
      EXPECT_GT(key, lastKey) << line;
      lastKey = key;
      ++devices;
    }
  }
  EXPECT_EQ(adapters, 2);
  // At least 14 device lines across exactly 2 adapters.
  EXPECT_GE(devices, 14);
  for (const char* expected : {"type 0 disk", "type 1 tape", "type 2 printer", "type 3 processor",
                               "type 4 worm", "type 5 cdrom", "type 6 scanner", "type 7 optical",
                               "type 8 changer", "type 9 comms", "class zip", "class jaz",
                               "class hp", "write-cache enabled", "path 1"}) {
    // Each expected phrase only has to occur somewhere in the output, in any order.
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected;
  }
}

TEST(Qvlscan, JsonHasTheSameRecordsAsText) {
  ScanRun text = RunQvlscan("emulated");
  ScanRun json = RunQvlscan("emulated", "--json");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  int devices = 0;
  for (const auto& a : doc["adapters"]) devices += static_cast<int>(a["devices"].size());
  int textDevices = 0;
  unsigned a, t, l;
  // Adds 1 for each line where sscanf read three numbers; heading and note lines start with
  // letters after their blanks, so they add 0.
  for (const auto& line : Lines(text.out)) textDevices += std::sscanf(line.c_str(), " %u:%u:%u", &a, &t, &l) == 3;
  EXPECT_EQ(devices, textDevices);
  EXPECT_EQ(doc["adapters"].size(), 2u);
}

// The demo's stopped disk stays stopped unless --wake asks for it; every
// device shows its kernel address beside its ASPI address.
TEST(Qvlscan, AStoppedDiskIsStartedOnlyWithWake) {
  // The device line and its note must match byte for byte, including the padding inside the quoted
  // vendor and product strings.
  const std::string note =
      "  0:1:0  0:0:1:0 - -  type 0 disk       \"ARDENT  \" \"AR-2100N        \" \"0308\"  rmb 0  class none  "
      "write-cache not-read  read-cache not-read\n"
      "      caches not read: stopped (not ready, 04h/02h); --wake starts it to read the caches\n";
  ScanRun quiet = RunQvlscan("emulated");
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_NE(quiet.out.find(note), std::string::npos) << quiet.out;
  ScanRun woken = RunQvlscan("emulated", "--wake");
  ASSERT_EQ(woken.exitCode, 0) << woken.err;
  EXPECT_EQ(woken.out.find("caches not read"), std::string::npos) << woken.out;
  // After --wake the same device line is still listed, but its note is gone.
  EXPECT_NE(woken.out.find("  0:1:0  0:0:1:0 - -  type 0 disk"), std::string::npos) << woken.out;
  auto doc = nlohmann::json::parse(RunQvlscan("emulated", "--json").out);
  // The second device of adapter 0 is the stopped disk; the JSON gives it a kernel address but a
  // null device name.
  const auto& stopped = doc["adapters"][0]["devices"][1];
  EXPECT_EQ(stopped["kernelAddress"], "0:0:1:0");
  EXPECT_TRUE(stopped["device"].is_null());
  EXPECT_EQ(stopped["cacheNotRead"], "stopped (not ready, 04h/02h); --wake starts it to read the caches");
  // --version must begin its output with "qvlscan ", and an unknown option gives exactly this one
  // line on stderr.
  EXPECT_EQ(RunQvlscan("emulated", "--version").out.rfind("qvlscan ", 0), 0u);
  EXPECT_EQ(RunQvlscan("emulated", "--frobnicate").err,
            "qvlscan: '--frobnicate' is not an option of qvlscan (see qvlscan --help)\n");
}

TEST(Qvlscan, DemoMachineFileScansLikeTheBuiltInDemo) {
  ScanRun builtIn = RunQvlscan("emulated");
  ScanRun file = RunQvlscan(std::string("emulated:") + DEMO_MACHINE_JSON);
  ASSERT_EQ(file.exitCode, 0) << file.err;
  // The file-described machine must print the same text, byte for byte, as the built-in one.
  EXPECT_EQ(file.out, builtIn.out);
}

TEST(Qvlscan, BadMachineFileGivesOneClearErrorAndFails) {
  std::string path = TempPath("bad.json");
  // The trailing comma makes the JSON unreadable, so the run must fail, print nothing on stdout
  // and name the path in its single error line.
  std::ofstream(path) << "{ \"adapters\": [ { \"scsiId\": 7, } ] }";
  ScanRun r = RunQvlscan("emulated:" + path);
  std::remove(path.c_str());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
}

TEST(Qvlscan, MissingFileAndUnknownTransportAreReported) {
  // A path that does not exist and a transport name that is not known must each give a non-zero
  // exit and one error line.
  for (const char* aspi : {"emulated:/nonexistent/machine.json", "carrier-pigeon"}) {
    ScanRun r = RunQvlscan(aspi);
    EXPECT_NE(r.exitCode, 0) << aspi;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
}

TEST(Qvlscan, MissingLibraryIsNamed) {
  // A copy of qvlscan in a folder without the library, and no loader path.
  std::string dir = TempPath("alone");
  // Only the program and libqvl_win32.so are copied, and the loader path points only at that
  // folder, so the library that the program looks for at run time is out of reach.
  std::string cmd = "mkdir -p '" + dir + "' && cp '" QVLSCAN_PATH "' '" + dir + "/qvlscan' && "
                    "cp \"$(dirname '" QVLSCAN_PATH "')\"/libqvl_win32.so '" + dir + "/' && "
                    "LD_LIBRARY_PATH='" + dir + "' '" + dir + "/qvlscan' >'" + dir + "/out' 2>'" + dir + "/err'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(Slurp(dir + "/err").find("Required DLL not found: WNASPI32.DLL"), std::string::npos);
  // Removed only after the error text has been read.
  std::system(("rm -rf '" + dir + "'").c_str());
}

// QVL_ASPI set but empty counts as unset. On a machine without SCSI generic
// nodes the emulated machine answers, and never without saying so.
TEST(Qvlscan, FallbackToTheEmulatedMachineIsNeverSilent) {
  // When /dev/sg0 exists a real device answers, so there is no fallback to watch and the test is
  // skipped.
  if (std::filesystem::exists("/dev/sg0")) GTEST_SKIP() << "this machine has SCSI generic devices: no fallback to see";
  ScanRun r = RunQvlscan("");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  const auto lines = Lines(r.err);
  // The fallback writes one warning line that names the reason, the emulated machine and the
  // variable to set, while stdout still carries the scan.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("no SCSI generic nodes"), std::string::npos) << r.err;
  EXPECT_NE(lines[0].find("emulated machine instead"), std::string::npos) << r.err;
  EXPECT_NE(lines[0].find("QVL_ASPI"), std::string::npos) << r.err;
}

}  // namespace
