// Benchmark harness: runs two commands N times each, alternating A, B, A, B,
// so that load on the machine falls on both alike, and prints the total wall
// time of each side in nanoseconds ("A_NS B_NS"). Each run is started with
// posix_spawn straight from this small process, so the harness adds little
// beyond what the measured program itself costs to start. In the arguments,
// "{}" is replaced by the run's index.
//
// Usage: bench_alternate N COMMAND-A... -- COMMAND-B...
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> with_index(const std::vector<std::string>& argv, long i) {
  std::vector<std::string> out;
  for (std::string a : argv) {
    for (auto pos = a.find("{}"); pos != std::string::npos; pos = a.find("{}", pos)) {
      std::string n = std::to_string(i);
      a.replace(pos, 2, n);
      pos += n.size();
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Runs the command to its end; its wall time in nanoseconds, or -1 when it
// could not start or did not exit with 0.
long long run(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: bench_alternate N COMMAND-A... -- COMMAND-B...\n", stderr);
    return 64;
  }
  long n = std::strtol(argv[1], nullptr, 10);
  std::vector<std::string> a, b;
  bool second = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--" && !second) second = true;
    else (second ? b : a).push_back(arg);
  }
  if (n <= 0 || a.empty() || b.empty()) {
    std::fputs("usage: bench_alternate N COMMAND-A... -- COMMAND-B...\n", stderr);
    return 64;
  }
  long long total_a = 0, total_b = 0;
  for (long i = 0; i < n; ++i) {
    long long ta = run(with_index(a, i));
    long long tb = run(with_index(b, i));
    if (ta < 0 || tb < 0) {
      std::fprintf(stderr, "bench_alternate: run %ld failed (%s)\n", i, ta < 0 ? a[0].c_str() : b[0].c_str());
      return 1;
    }
    total_a += ta;
    total_b += tb;
  }
  std::printf("%lld %lld\n", total_a, total_b);
  return 0;
}
