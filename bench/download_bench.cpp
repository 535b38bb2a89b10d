// The backend download beside curl, measured in one run: a large file from a
// loopback server saved to disk through download_backend_file (a headless
// application, the command's own thread), and the same file saved by
// `curl -o`, taking turns. Reports throughput and how far the resident memory
// of this process grows during each of its own transfers.
//
//   velmor_download_bench [--mib N] [--runs N] [--dir PATH]
//
// The server is a child process, so that its buffers are not counted: it
// answers every GET with N MiB whose byte i is i mod 251.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_download/backend_download.hpp"
#include "runtime/app.hpp"

// Compares the program's own download routine with the curl command by fetching the same generated
// file from a forked loopback server. Both servers are started before the application is built; a
// small warm-up transfer for each side comes first, then the two sides alternate on one target
// path that is removed after every measured transfer. Each saved file is checked before its time
// counts. Median rates and the largest memory growth are printed against targets, and a missed
// target does not change the exit status.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kMiB = std::size_t{1} << 20U;
// A multiple of 251, 1,028,096 bytes in all, so that a block sent right after another continues
// the sequence without a jump.
constexpr std::size_t kPatternBlock = std::size_t{251} * 4096;  // repeats the pattern exactly

struct Options {
  std::size_t mib = 1024;
  int runs = 5;
  fs::path dir = fs::temp_directory_path();
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: velmor_download_bench [--mib N] [--runs N] [--dir PATH]\n");
  std::exit(2);
}

// Every option needs a value, and a name without one ends in usage(), which exits. Text that is
// not a number converts to 0 and is caught by the range check at the end.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--mib") {
      options.mib = std::strtoull(value, nullptr, 10);
    } else if (arg == "--runs") {
      options.runs = std::atoi(value);
    } else if (arg == "--dir") {
      options.dir = value;
    } else {
      usage();
    }
  }
  if (options.mib == 0 || options.runs <= 0) usage();
  return options;
}

// --- the server child -------------------------------------------------------

void serve_forever(int listener, std::size_t bytes) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string block(kPatternBlock, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  for (;;) {
    // Serves one connection at a time. The loop has no exit, so the forked child never returns
    // into the parent's code; it runs until it is killed.
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    const std::string answer =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", bytes);
    // MSG_NOSIGNAL turns a client that has gone away into a failed send, which ends this answer,
    // instead of a SIGPIPE that would end the server.
    bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
    for (std::size_t sent = 0; ok && sent < bytes;) {
      const std::size_t n = std::min(block.size(), bytes - sent);
      const ssize_t written = ::send(fd, block.data(), n, MSG_NOSIGNAL);
      ok = written > 0;
      sent += ok ? static_cast<std::size_t>(written) : 0;
      if (ok && static_cast<std::size_t>(written) < n) {
        // A short send: rotate so the stream stays exact.
        std::rotate(block.begin(), block.begin() + written, block.end());
      }
    }
    ::close(fd);
  }
}

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

Server start_server(std::size_t bytes) {
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. Nothing has to be configured, and the two servers cannot collide.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::fprintf(stderr, "could not listen on loopback\n");
    std::exit(1);
  }
  // The socket is already listening at this point, so a connection made before the child reaches
  // accept waits in the queue. No ready message is needed.
  const pid_t pid = ::fork();
  if (pid == 0) serve_forever(listener, bytes);
  ::close(listener);
  return {pid, ntohs(addr.sin_port)};
}

// --- measuring --------------------------------------------------------------

// A field of /proc/self/status, in KiB.
std::size_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the name and one separator; strtoull then passes over blanks and stops at the unit.
    // The name must include its colon, as in "VmRSS:". An absent field yields 0.
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

void reset_peak_rss() {
  // Sets the recorded peak, VmHWM, back to the current resident size. Without it the peak would
  // still cover earlier transfers.
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Run {
  double seconds = 0;
  std::size_t rss_growth_kib = 0;  // program only
};

bool file_is_the_pattern(const fs::path& path, std::size_t bytes) {
  std::error_code error;
  // On failure file_size returns the largest possible value, so the comparison rejects a missing
  // file too.
  if (fs::file_size(path, error) != bytes || error) return false;
  std::ifstream in(path, std::ios::binary);
  // Spot checks across the file: the size is exact, the bytes in place.
  for (std::size_t offset = 0; offset < bytes; offset += bytes / 64 + 1) {
    in.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    in.get(c);
    // The cast matters where char is signed, as pattern values from 128 to 250 would otherwise
    // compare as negative.
    if (static_cast<unsigned char>(c) != offset % 251) return false;
  }
  return true;
}

std::optional<Run> run_program(const runtime::AppHandle& app, const std::string& url,
                               const fs::path& target, std::size_t bytes) {
  // The responder refers to this local promise, so the function must not return before the answer
  // has arrived; outcome.get() below ensures that and is also what stops the clock.
  std::promise<std::string> finished;  // empty: success; otherwise the error
  auto outcome = finished.get_future();
  runtime::Responder respond("download_backend_file", [&finished](bool ok, nlohmann::json value) {
    finished.set_value(ok ? std::string() : value.dump());
  });
  reset_peak_rss();
  const std::size_t before = status_kib("VmRSS:");
  const auto start = Clock::now();
  app_lib::backend_download::download_backend_file(app, {url, target.string(), std::nullopt},
                                                   std::move(respond));
  const std::string error = outcome.get();
  const double seconds = Seconds(Clock::now() - start).count();
  // Read before the file is checked, so the memory used for checking is not counted.
  const std::size_t peak = status_kib("VmHWM:");
  if (!error.empty()) {
    std::fprintf(stderr, "download failed: %s\n", error.c_str());
    return std::nullopt;
  }
  if (!file_is_the_pattern(target, bytes)) {
    std::fprintf(stderr, "the saved file is not the served one\n");
    return std::nullopt;
  }
  // The sizes are unsigned, so a peak below the starting value is reported as 0 instead of
  // wrapping round.
  return Run{seconds, peak > before ? peak - before : 0};
}

std::optional<Run> run_curl(const std::string& url, const fs::path& target, std::size_t bytes) {
  // The noproxy pattern "*" makes curl connect directly even when the environment names a proxy.
  std::vector<std::string> args{"curl", "--silent", "--show-error",  "--noproxy",
                                "*",    "-o",       target.string(), url};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The measured time includes curl's process start and exit, which weigh less the larger the file
  // is.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "curl could not be started\n");
    return std::nullopt;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = Seconds(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !file_is_the_pattern(target, bytes)) {
    std::fprintf(stderr, "curl failed\n");
    return std::nullopt;
  }
  return Run{seconds, 0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const std::size_t bytes = options.mib * kMiB;
  // The servers are forked while this process has only one thread.
  const Server server = start_server(bytes);
  const Server warm = start_server(8 * kMiB);
  const std::string url = fmt::format("http://127.0.0.1:{}/files/big.bin", server.port);
  const std::string warm_url = fmt::format("http://127.0.0.1:{}/w", warm.port);
  // The process id keeps two benchmarks running at once from writing to the same file.
  const fs::path target = options.dir / fmt::format("velmor-download-bench-{}.bin", ::getpid());

  auto built = runtime::Builder().build_headless(runtime::Context{}, runtime::Paths{});
  if (!built) return 1;
  const runtime::AppHandle app = built->handle();

  // One unrecorded transfer each: libraries loaded, caches warm.
  const auto cold = run_program(app, warm_url, target, 8 * kMiB);
  if (!cold || !run_curl(warm_url, target, 8 * kMiB)) return 1;
  fmt::print("warm-up: the process's first transfer (8 MiB) grew its RSS by {} KiB\n",
             cold->rss_growth_kib);
  ::kill(warm.pid, SIGKILL);
  ::waitpid(warm.pid, nullptr, 0);

  std::vector<double> program_rates;
  std::vector<double> curl_rates;
  std::size_t worst_growth = 0;
  // Sizes are given in MiB but rates in units of 10^6 bytes: 1024 MiB counts as about 1073.7 MB.
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("{} MiB from 127.0.0.1, {} runs each, alternating, saved to {}\n", options.mib,
             options.runs, options.dir.string());
  for (int i = 0; i < options.runs; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      // Even runs start with the program and odd ones with curl, so neither side always goes
      // first.
      const bool program_turn = (turn == 0) == (i % 2 == 0);
      auto run = program_turn ? run_program(app, url, target, bytes) : run_curl(url, target, bytes);
      // Removed before the result is looked at, so a failed transfer leaves no file behind and the
      // next one has to create its own.
      fs::remove(target);
      // The servers need no explicit kill on this path: they asked for SIGKILL on their parent's
      // death.
      if (!run) return 1;
      const double rate = mb / run->seconds;
      if (program_turn) {
        program_rates.push_back(rate);
        // Keeps the worst run, not the median, so a single transfer that buffers too much is
        // enough to miss the memory target.
        worst_growth = std::max(worst_growth, run->rss_growth_kib);
        fmt::print("  run {} program  {:8.1f} MB/s  {:6.2f} s  RSS growth {} KiB\n", i + 1, rate,
                   run->seconds, run->rss_growth_kib);
      } else {
        curl_rates.push_back(rate);
        fmt::print("  run {} curl -o  {:8.1f} MB/s  {:6.2f} s\n", i + 1, rate, run->seconds);
      }
    }
  }
  ::kill(server.pid, SIGKILL);
  ::waitpid(server.pid, nullptr, 0);

  const double program = median(program_rates);
  const double reference = median(curl_rates);
  // Rates, not times, are divided, so a value above 1 means the program was faster than curl.
  const double ratio = program / reference;
  const double growth_mib = static_cast<double>(worst_growth) / 1024.0;
  fmt::print("\n{:<28}{:>12}\n", "", "median MB/s");
  fmt::print("{:<28}{:>12.1f}\n", "download_backend_file", program);
  fmt::print("{:<28}{:>12.1f}\n", "curl -o (reference)", reference);
  fmt::print("{:<28}{:>12.2f}   target >= 0.90: {}\n", "ratio", ratio,
             ratio >= 0.9 ? "within target" : "under target");
  fmt::print("{:<28}{:>9.2f} MiB   target < 4 MiB: {}\n", "largest RSS growth", growth_mib,
             growth_mib < 4.0 ? "within target" : "over target");
  return 0;
}
