// Random CDBs against every device type and mutated machine files against the
// loader. Checks the answers keep their shape; the sanitizers catch the rest.
// Usage: emulation_fuzz [iterations]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "emulation/machine.h"

using namespace qvl::emulation;

namespace {

// Failed checks from both fuzzers; main turns a nonzero count into exit code 1.
int failures = 0;

// Records the failure and goes on, so one run reports every broken input, not just the first.
void Expect(bool condition, const char* what) {
  if (!condition) {
    ++failures;
    std::fprintf(stderr, "fuzz: %s\n", what);
  }
}

void FuzzDevices(std::mt19937& random, int iterations) {
  // The demo machine has adapters 0 and 1 only, so adapter 2 and the absent targets drawn below
  // also exercise the selection-timeout answer.
  auto machine = Machine::Demo();
  std::uniform_int_distribution<int> byte(0, 255);
  const std::uint8_t opcodes[] = {0x00, 0x03, 0x08, 0x0A, 0x12, 0x15, 0x1A, 0x1B, 0x1E, 0x25, 0x28, 0x2A};
  for (int i = 0; i < iterations; ++i) {
    // CDBs of 0 to 12 bytes, empty and short ones included; three times in four the first byte is
    // replaced by a listed opcode, so most inputs carry a known opcode rather than a random byte.
    std::vector<std::uint8_t> cdb(static_cast<std::size_t>(random() % 13));
    for (auto& b : cdb) b = static_cast<std::uint8_t>(byte(random));
    if (!cdb.empty() && random() % 4 != 0) cdb[0] = opcodes[random() % std::size(opcodes)];
    std::vector<std::uint8_t> out(static_cast<std::size_t>(random() % 600));
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(random));
    CommandRequest request;
    request.cdb = cdb;
    request.dataOut = out;
    // Buffer sizes from 0 to 69999, drawn apart from the data-out length and the CDB's own length
    // fields, so the three often disagree.
    request.transferLength = static_cast<std::uint32_t>(random() % 70000);
    // Virtual time advances 100 ms per command, so spin-ups started by random START STOP commands
    // can finish during the run.
    request.nowMs = i * 100;
    const auto adapter = static_cast<std::uint8_t>(random() % 3);
    const auto target = static_cast<std::uint8_t>(random() % 16);
    const auto lun = static_cast<std::uint8_t>(random() % 3);
    const auto result = machine->Execute(adapter, target, lun, request);
    // These are the answer shapes the tool relies on: no more data than the buffer holds, sense
    // only with CHECK CONDITION and then 18 bytes of fixed format (response code 70h), and no data
    // when the host status says the command never arrived.
    Expect(result.data.size() <= request.transferLength, "data beyond the initiator's buffer");
    if (result.status == 0x02) Expect(result.sense.size() == 18 && result.sense[0] == 0x70, "malformed sense");
    if (result.status != 0x02) Expect(result.sense.empty(), "sense without CHECK CONDITION");
    if (result.hostStatus != 0) Expect(result.data.empty(), "data from a command that never arrived");
  }
}

void FuzzLoader(std::mt19937& random, int iterations, const std::string& seedText) {
  // Characters that make up JSON tokens, so mutated text tends to stay near valid and reach the
  // loader's field checks, not only its syntax errors.
  const std::string alphabet = "{}[],:\"0123456789xtruefalsn -";
  for (int i = 0; i < iterations; ++i) {
    std::string text = seedText;
    // One to four edits, each deleting 1 to 8 characters, inserting one or replacing one; an empty
    // text takes no edits.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, 1 + random() % 8); break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        default: text[at] = alphabet[random() % alphabet.size()]; break;
      }
    }
    std::string error;
    auto machine = Machine::FromJson(text, error);
    // A refused file must still explain itself in one non-empty line.
    Expect(machine != nullptr || (!error.empty() && error.find('\n') == std::string::npos),
           "a refused file without a one-line error");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument each fuzzer gets 10000 inputs; std::atoi returns 0 for a non-number, which
  // runs none.
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 10000;
  // The fixed seed replays the same inputs on every run with the same iteration count.
  std::mt19937 random(12345);
  FuzzDevices(random, iterations);
  std::ifstream file(QVL_EMULATION_MACHINES_DIR "/demo.json");
  std::ostringstream text;
  text << file.rdbuf();
  // A missing file records a failure, and the loader fuzz then runs on empty text.
  Expect(!text.str().empty(), "demo.json not found");
  FuzzLoader(random, iterations, text.str());
  // Each fuzzer handles that many inputs, hence the factor of two.
  std::printf("fuzz: %d inputs, %d faults\n", 2 * iterations, failures);
  return failures == 0 ? 0 : 1;
}
