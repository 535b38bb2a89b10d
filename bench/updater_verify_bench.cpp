// Verifying a 200 MB update archive: the updater's own check (the key and
// signature decoded, the archive hashed piece by piece as the download does,
// the pre-hashed signature and the global signature verified) beside `minisign -V` on the same
// files, in the same run. Target: at least 0.9 times minisign's throughput.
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
  return 0;
}
