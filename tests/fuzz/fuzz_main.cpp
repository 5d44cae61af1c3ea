// A plain driver for the LLVMFuzzerTestOneInput entries, for compilers without
// libFuzzer. It replays every file of the saved corpus, then feeds the entry
// inputs made by mutating that corpus: bit flips, interesting bytes, inserted
// and erased runs, truncations, copies within an input and splices with
// another corpus file. About half the time it mutates its own last input
// again, so a run drifts away from the seeds instead of staying one edit
// from them.
//
//   fuzz_NAME [--runs=N] [--seed=S] [--max-len=L] CORPUS_DIR_OR_FILE...
//
// QVL_FUZZ_RUNS and QVL_FUZZ_SEED, when set, replace --runs and --seed, so
// that one `QVL_FUZZ_RUNS=1000000 ctest -R fuzz` runs every entry long.
// QVL_FUZZ_SEED=random takes a fresh seed. A finding (a sanitizer report or
// a failed check in the entry) writes the input to crash-<entry>-<hash> in
// the working directory; passing that file alone replays it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// From the sanitizer runtime; absent in a build without sanitizers.
extern "C" [[gnu::weak]] void __sanitizer_set_death_callback(void (*callback)());

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input being run, for the crash handlers. Set before every call.
const std::uint8_t* g_current = nullptr;
std::size_t g_currentSize = 0;
char g_entry[64] = "fuzz";

// Writes the current input with async-signal-safe calls only.
void SaveCurrentInput() {
  if (g_current == nullptr) return;
  std::uint32_t hash = 2166136261u;  // FNV-1a: names the file by content
  for (std::size_t i = 0; i < g_currentSize; ++i) hash = (hash ^ g_current[i]) * 16777619u;
  char name[128];
  static const char kHex[] = "0123456789abcdef";
  std::size_t n = 0;
  for (const char* p = "crash-"; *p; ++p) name[n++] = *p;
  for (const char* p = g_entry; *p && n < 100; ++p) name[n++] = *p;
  name[n++] = '-';
  for (int shift = 28; shift >= 0; shift -= 4) name[n++] = kHex[(hash >> shift) & 0xF];
  name[n] = '\0';
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < g_currentSize) {
    const ssize_t w = ::write(fd, g_current + written, g_currentSize - written);
    if (w <= 0) break;
    written += static_cast<std::size_t>(w);
  }
  ::close(fd);
  const char kSaved[] = "fuzz: the input is saved as ";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kSaved, sizeof kSaved - 1);
  ignored = ::write(STDERR_FILENO, name, n);
  ignored = ::write(STDERR_FILENO, "\n", 1);
  g_current = nullptr;  // once, whichever handler runs first
}

void OnDeath() { SaveCurrentInput(); }

void OnSignal(int signal) {
  SaveCurrentInput();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

struct Options {
  unsigned long long runs = 20000;
  std::uint64_t seed = 1;
  std::size_t maxLen = 0;  // 0: twice the largest corpus file, at least 256
  std::vector<std::filesystem::path> inputs;
};

bool ParseCount(std::string_view text, unsigned long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const std::string copy(text);
  out = std::strtoull(copy.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

bool ParseSeed(std::string_view text, std::uint64_t& out) {
  if (text == "random") {
    out = (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    return true;
  }
  unsigned long long value = 0;
  if (!ParseCount(text, value)) return false;
  out = value;
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    unsigned long long value = 0;
    if (arg.starts_with("--runs=")) {
      if (!ParseCount(arg.substr(7), options.runs)) return false;
    } else if (arg.starts_with("--seed=")) {
      if (!ParseSeed(arg.substr(7), options.seed)) return false;
    } else if (arg.starts_with("--max-len=")) {
      if (!ParseCount(arg.substr(10), value) || value == 0) return false;
      options.maxLen = static_cast<std::size_t>(value);
    } else if (arg.starts_with("-")) {
      return false;
    } else {
      options.inputs.emplace_back(arg);
    }
  }
  if (const char* runs = std::getenv("QVL_FUZZ_RUNS"); runs != nullptr && *runs != '\0') {
    if (!ParseCount(runs, options.runs)) return false;
  }
  if (const char* seed = std::getenv("QVL_FUZZ_SEED"); seed != nullptr && *seed != '\0') {
    if (!ParseSeed(seed, options.seed)) return false;
  }
  return true;
}

bool ReadFile(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Every regular file named or found in a named folder, in name order so that
// a run is the same on every machine.
bool LoadCorpus(const std::vector<std::filesystem::path>& inputs, std::vector<Bytes>& corpus,
                bool& singleFile) {
  std::vector<std::filesystem::path> files;
  singleFile = inputs.size() == 1 && std::filesystem::is_regular_file(inputs[0]);
  for (const auto& input : inputs) {
    std::error_code ec;
    if (std::filesystem::is_directory(input, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(input, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(input, ec)) {
      files.push_back(input);
    } else {
      std::fprintf(stderr, "fuzz: %s is neither a file nor a folder\n", input.c_str());
      return false;
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    Bytes bytes;
    if (!ReadFile(file, bytes)) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", file.c_str());
      return false;
    }
    corpus.push_back(std::move(bytes));
  }
  return true;
}

// Runs one input from a heap block of exactly its size, so that a read one
// byte past the end is a sanitizer report and not a quiet read of slack.
void RunOne(const Bytes& input) {
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), block.get());
  g_current = block.get();
  g_currentSize = input.size();
  LLVMFuzzerTestOneInput(block.get(), input.size());
  g_current = nullptr;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<Bytes>& corpus, std::size_t maxLen)
      : random_(seed), corpus_(corpus), maxLen_(maxLen) {}

  Bytes Next() {
    // Carry on from the last input half the time, else start from a seed.
    if (last_.empty() || Below(2) == 0) last_ = Pick();
    const int edits = 1 + static_cast<int>(Below(4)) * static_cast<int>(Below(3) == 0 ? 4 : 1);
    for (int i = 0; i < edits; ++i) Mutate(last_);
    if (last_.size() > maxLen_) last_.resize(maxLen_);
    return last_;
  }

 private:
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random_() % n); }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(random_()); }

  Bytes Pick() {
    if (corpus_.empty()) return Bytes(Below(64));
    return corpus_[Below(corpus_.size())];
  }

  // Values that tend to sit on a boundary of a length or a count.
  std::uint8_t Interesting() {
    static constexpr std::uint8_t kValues[] = {0x00, 0x01, 0x02, 0x07, 0x08, 0x0F, 0x10, 0x1F, 0x20, 0x24,
                                               0x3F, 0x40, 0x7E, 0x7F, 0x80, 0xFE, 0xFF, '0',  '9',  '"',
                                               '\\', '\n', '\r', ':',  ',',  '[',  ']',  '{',  '}',  '-'};
    return kValues[Below(std::size(kValues))];
  }

  void Mutate(Bytes& b) {
    switch (Below(10)) {
      case 0:  // flip one bit
        if (!b.empty()) b[Below(b.size())] ^= static_cast<std::uint8_t>(1u << Below(8));
        break;
      case 1:  // a random byte
        if (!b.empty()) b[Below(b.size())] = Byte();
        break;
      case 2:  // a boundary value
        if (!b.empty()) b[Below(b.size())] = Interesting();
        break;
      case 3: {  // add or subtract a little (counts and lengths)
        if (b.empty()) break;
        auto& at = b[Below(b.size())];
        at = static_cast<std::uint8_t>(at + static_cast<int>(Below(9)) - 4);
        break;
      }
      case 4: {  // insert a few random or boundary bytes
        const std::size_t at = Below(b.size() + 1);
        const std::size_t n = 1 + Below(4);
        for (std::size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), Below(2) ? Byte() : Interesting());
        break;
      }
      case 5: {  // erase a run
        if (b.empty()) break;
        const std::size_t at = Below(b.size());
        const std::size_t n = 1 + Below(std::min<std::size_t>(16, b.size() - at));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 6:  // truncate
        b.resize(Below(b.size() + 1));
        break;
      case 7: {  // copy a run of the input elsewhere in it
        if (b.empty()) break;
        const std::size_t from = Below(b.size());
        const std::size_t n = 1 + Below(std::min<std::size_t>(32, b.size() - from));
        const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size() + 1)), run.begin(), run.end());
        break;
      }
      case 8: {  // splice: our head, another seed's tail
        const Bytes& other = corpus_.empty() ? b : corpus_[Below(corpus_.size())];
        const Bytes tail(other.begin() + static_cast<std::ptrdiff_t>(Below(other.size() + 1)), other.end());
        b.resize(Below(b.size() + 1));
        b.insert(b.end(), tail.begin(), tail.end());
        break;
      }
      default: {  // insert a run taken from another seed (its tokens and fields)
        if (corpus_.empty()) break;
        const Bytes& other = corpus_[Below(corpus_.size())];
        if (other.empty()) break;
        const std::size_t from = Below(other.size());
        const std::size_t n = 1 + Below(std::min<std::size_t>(24, other.size() - from));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size() + 1)), other.begin() + static_cast<std::ptrdiff_t>(from),
                 other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
    }
  }

  std::mt19937_64 random_;
  const std::vector<Bytes>& corpus_;
  std::size_t maxLen_;
  Bytes last_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string program = std::filesystem::path(argv[0]).filename().string();
  std::snprintf(g_entry, sizeof g_entry, "%s", program.c_str());
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--runs=N] [--seed=S|random] [--max-len=L] CORPUS...\n", program.c_str());
    return 2;
  }
  std::vector<Bytes> corpus;
  bool singleFile = false;
  if (!LoadCorpus(options.inputs, corpus, singleFile)) return 2;

  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(OnDeath);
  // The sanitizers report faults and signals themselves; a failed check in an
  // entry aborts.
  std::signal(SIGABRT, OnSignal);

  const auto start = std::chrono::steady_clock::now();
  for (const Bytes& input : corpus) RunOne(input);
  // One file alone is a reproduction: replay it and stop.
  const unsigned long long runs = singleFile ? 0 : options.runs;

  std::size_t maxLen = options.maxLen;
  if (maxLen == 0) {
    maxLen = 256;
    for (const Bytes& input : corpus) maxLen = std::max(maxLen, 2 * input.size());
  }
  Mutator mutator(options.seed, corpus, maxLen);
  for (unsigned long long i = 0; i < runs; ++i) {
    RunOne(mutator.Next());
    // A pulse for long runs, so that one stopped early still tells how far it came.
    if ((i + 1) % 100000 == 0) {
      const double sofar = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s: %llu inputs, %.0f s\n", program.c_str(), i + 1, sofar);
      std::fflush(stdout);
    }
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu corpus files and %llu mutated inputs (seed %llu), no finding, %.1f s\n", program.c_str(),
              corpus.size(), runs, static_cast<unsigned long long>(options.seed), seconds);
  return 0;
}
