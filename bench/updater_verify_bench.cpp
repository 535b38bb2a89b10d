// Verifying a 200 MB update archive: the updater's own check (the key and
// signature decoded, the archive hashed piece by piece as the download does,
// the pre-hashed signature and the global signature verified) beside `minisign -V` on the same
// files, in the same run. Target: at least 0.9 times minisign's throughput.
// Then the whole download of that archive from a local HTTPS server, as the
// updater does it, and the memory it takes beside the archive's size. Target:
// growth below 8 MiB.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "updater/download.hpp"
#include "updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = runtime::updater::minisign;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = std::size_t{200} << 20U;
constexpr int kRuns = 5;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// The peak resident set since the call, as the kernel resets it.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The archive through updater::download from the tests' HTTPS server: the
// growth of the resident set's peak over what was resident before.
int download_memory(const fs::path& dir, const fs::path& archive, const std::string& pub_b64,
                    const std::string& sig_b64) {
  const std::string serve = (fs::path(VELMOR_SOURCE_DIR) / "bench/updater_serve.py").string();
  int to_server[2];
  int from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    ::close(to_server[1]);  // the server's input ends when the bench closes its end
    ::close(from_server[0]);
    ::execlp("python3", "python3", serve.c_str(), archive.c_str(), dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);
  std::string line;
  char c = 0;
  while (::read(from_server[0], &c, 1) == 1 && c != '\n') line += c;
  const auto space = line.find(' ');
  int status = 1;
  if (space != std::string::npos) {
    namespace up = runtime::updater;
    up::Update update;
    update.manifest.version_text = "1.6.0";
    update.artifact.url = "https://updates.velmor.test/desktop/archive.tar.gz";
    update.artifact.signature = sig_b64;
    update.bundle = dir / "Velmor Desktop.app";
    update.proxy = line.substr(0, space);
    up::Settings settings;
    settings.pubkey = pub_b64;
    settings.ca_file = line.substr(space + 1);
    const up::ProgressSink progress = [](const nlohmann::json&) {};
    const double mb = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    fmt::print("download a {:.0f} MB archive into its staged file and verify it\n", mb);
    status = 0;
    // The first run also loads libcurl and its TLS library; the second is the download alone.
    for (const char* run : {"first (libraries loaded)", "second"}) {
      const std::uint64_t resident = status_bytes("VmRSS");
      reset_peak();
      const auto start = Clock::now();
      auto file = up::download(update, {}, settings, progress);
      const double seconds = seconds_since(start);
      const std::uint64_t peak = status_bytes("VmHWM");
      if (!file) {
        std::fprintf(stderr, "download failed: %s\n", file.error().message.c_str());
        status = 1;
        break;
      }
      const double growth = static_cast<double>(peak > resident ? peak - resident : 0) / (1 << 20);
      fmt::print("  {:<26} memory growth {:6.1f} MiB for {:.0f} MiB  ({:.2f} s)\n", run, growth, mb,
                 seconds);
      if (std::string_view(run) == "second") {
        fmt::print("  growth             {:8.1f} MiB  target < 8 MiB: {}\n", growth,
                   growth < 8 ? "within target" : "over target");
      }
    }
  }
  ::close(to_server[1]);
  ::close(from_server[0]);
  int ignored = 0;
  ::waitpid(pid, &ignored, 0);
  return status;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "velmor-verify-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path archive = dir / "archive.tar.gz";
  const fs::path key = fs::path(VELMOR_SOURCE_DIR) / "tests/e2e/data/updater-test.key";
  const fs::path pub = fs::path(VELMOR_SOURCE_DIR) / "tests/e2e/data/updater-test.pub";
  {
    std::vector<char> data(kSize);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = random();
      std::copy_n(reinterpret_cast<const char*>(&v), 8, data.data() + i);
    }
    std::ofstream(archive, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
  }
  if (run("minisign -S -q -s '" + key.string() + "' -m '" + archive.string() +
          "' -t 'version:1.6.0' </dev/null") != 0) {
    std::fprintf(stderr, "minisign could not sign\n");
    fs::remove_all(dir);
    return 1;
  }
  const std::string pub_text = read_file(pub);
  const std::string sig_text = read_file(archive.string() + ".minisig");
  const std::string pub_b64 =
      ms::encode_base64({reinterpret_cast<const std::uint8_t*>(pub_text.data()), pub_text.size()});
  const std::string sig_b64 =
      ms::encode_base64({reinterpret_cast<const std::uint8_t*>(sig_text.data()), sig_text.size()});

  std::vector<double> ours;
  std::vector<double> theirs;
  const std::string verify =
      "minisign -V -q -p '" + pub.string() + "' -m '" + archive.string() + "'";
  for (int i = 0; i < kRuns; ++i) {
    // Alternating, so that both see the same cache and machine load.
    auto start = Clock::now();
    // The body in pieces, hashed as they come, as the download does and as
    // minisign reads its file.
    auto k = ms::decode_public_key(pub_b64);
    auto s = ms::decode_signature(sig_b64);
    if (!k || !s) return 1;
    ms::Verifier verifier(*k, *s);
    const int fd = ::open(archive.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    std::vector<std::uint8_t> buffer(std::size_t{64} << 10U);
    for (ssize_t n = 0; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      verifier.update({buffer.data(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
    auto ok = verifier.finish();
    ours.push_back(seconds_since(start));
    if (!ok) {
      std::fprintf(stderr, "verification failed: %s\n", ok.error().message.c_str());
      return 1;
    }
    start = Clock::now();
    if (run(verify) != 0) {
      std::fprintf(stderr, "minisign -V failed\n");
      return 1;
    }
    theirs.push_back(seconds_since(start));
  }
  const int downloaded = download_memory(dir, archive, pub_b64, sig_b64);
  fs::remove_all(dir);
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double mb = static_cast<double>(kSize) / (1 << 20);
  const double ours_rate = mb / ours[kRuns / 2];
  const double theirs_rate = mb / theirs[kRuns / 2];
  fmt::print("verify a {:.0f} MB archive, median of {} runs\n", mb, kRuns);
  fmt::print("  updater check      {:8.1f} MB/s  ({:.3f} s)\n", ours_rate, ours[kRuns / 2]);
  fmt::print("  minisign -V        {:8.1f} MB/s  ({:.3f} s)\n", theirs_rate, theirs[kRuns / 2]);
  const double ratio = ours_rate / theirs_rate;
  // The wording scripts/bench collects.
  fmt::print("  ratio              {:8.2f} x  target >= 0.90: {}\n", ratio,
             ratio >= 0.9 ? "within target" : "over target");
  return downloaded;
}
