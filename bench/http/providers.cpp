// HTTP throughput of the provider layer, without the executor: N chat completions started at
// once through one OpenAiProvider against an OpenAI-compatible server, and the CPU time this
// process spent per request. Run by bench/http/run.py, which starts the server.
//
//   bench_http_providers --base-url http://127.0.0.1:PORT [--requests N] [--rounds N]
//                        [--warmup N] [--threads N] [--fd-limit N] [--retries N]
//
// Each round starts N completions at once and waits for all of them; CPU time is this
// process's (every thread: runtime, HTTP client, libcurl). Prints one JSON object: requests,
// rounds, ok, errors, first_error, and per round seconds, requests_per_second and
// cpu_us_per_request and cpu_us_per_success (lists), thread_cpu_ms by thread, fd_limit, peak_fds (with
// --fd-limit), peak_rss_mb.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "engine/base/json.hpp"
#include "engine/base/runtime.hpp"
#include "engine/providers/openai_family.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

struct Options {
  std::string base_url;
  int requests = 2000;
  int rounds = 1;
  int warmup = 200;
  std::size_t threads = 0;
  long fd_limit = 0;  // 0: leave the limit alone
  unsigned retries = 0;
};

struct Tally {
  int ok = 0;
  int errors = 0;
  std::string first_error;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t open_fds() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// CPU time of each thread of this process so far, by thread name.
Json thread_cpu_ms() {
  Json out = Json::object();
  const double tick_ms = 1000.0 / sysconf(_SC_CLK_TCK);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    const std::string name =
        line.substr(open + 1, close - open - 1) + "/" + task.path().filename().string();
    out[name] = (utime + stime) * tick_ms;
  }
  return out;
}

// Starts `count` completions at once and waits for all of them.
Tally run_wave(Runtime& runtime, std::shared_ptr<const Provider> provider, int count,
               unsigned retries) {
  struct Wave {
    std::mutex mu;
    std::condition_variable done;
    int left;
    Tally tally;
  };
  auto wave = std::make_shared<Wave>();
  wave->left = count;
  for (int i = 0; i < count; ++i) {
    ChatRequest request;
    request.model = "gpt-4o-mini";
    request.messages = {{Role::User, "Say hello to task " + std::to_string(i)}};
    request.max_tokens = 512;
    request.policy.max_retries = retries;
    net::co_spawn(runtime.executor(), provider->complete(std::move(request)),
                  [wave, provider](std::exception_ptr error, ProviderResult result) {
                    std::lock_guard lock(wave->mu);
                    if (!error && result) {
                      ++wave->tally.ok;
                    } else {
                      ++wave->tally.errors;
                      if (wave->tally.first_error.empty()) {
                        wave->tally.first_error =
                            error ? describe_exception(error) : result.error().message;
                      }
                    }
                    if (--wave->left == 0) wave->done.notify_all();
                  });
  }
  std::unique_lock lock(wave->mu);
  wave->done.wait(lock, [&] { return wave->left == 0; });
  return wave->tally;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--base-url") o.base_url = value;
    if (flag == "--requests") o.requests = std::stoi(value);
    if (flag == "--warmup") o.warmup = std::stoi(value);
    if (flag == "--rounds") o.rounds = std::stoi(value);
    if (flag == "--threads") o.threads = std::stoul(value);
    if (flag == "--fd-limit") o.fd_limit = std::stol(value);
    if (flag == "--retries") o.retries = static_cast<unsigned>(std::stoul(value));
  }
  if (o.base_url.empty()) {
    std::cerr << "usage: bench_http_providers --base-url URL [--requests N] [--warmup N] "
                 "[--threads N] [--fd-limit N]\n";
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (options.fd_limit > 0) {
    limit.rlim_cur = static_cast<rlim_t>(options.fd_limit);
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  Runtime runtime(options.threads);
  auto provider = std::make_shared<OpenAiProvider>("sk-bench", options.base_url, "openai");

  // Counting descriptors costs CPU time of its own: only the descriptor check samples them.
  std::atomic<bool> sampling{options.fd_limit > 0};
  std::atomic<std::size_t> peak_fds{open_fds()};
  std::thread sampler([&] {
    while (sampling) {
      peak_fds = std::max(peak_fds.load(), open_fds());
      std::this_thread::sleep_for(2ms);
    }
  });

  if (options.warmup > 0) run_wave(runtime, provider, options.warmup, options.retries);
  Tally tally;
  Json seconds = Json::array(), rates = Json::array(), cpu_us = Json::array(),
       cpu_us_success = Json::array();
  for (int round = 0; round < options.rounds; ++round) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const Tally wave = run_wave(runtime, provider, options.requests, options.retries);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    tally.ok += wave.ok;
    tally.errors += wave.errors;
    if (tally.first_error.empty()) tally.first_error = wave.first_error;
    seconds.push_back(wall);
    rates.push_back(options.requests / wall);
    cpu_us.push_back(cpu * 1e6 / options.requests);
    cpu_us_success.push_back(cpu * 1e6 / std::max(1, wave.ok));
  }
  sampling = false;
  sampler.join();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  Json out = Json::object();
  out["thread_cpu_ms"] = thread_cpu_ms();
  out["requests"] = options.requests;
  out["rounds"] = options.rounds;
  out["ok"] = tally.ok;
  out["errors"] = tally.errors;
  out["first_error"] = tally.first_error;
  out["seconds"] = seconds;
  out["requests_per_second"] = rates;
  out["cpu_us_per_request"] = cpu_us;
  out["cpu_us_per_success"] = cpu_us_success;
  if (options.fd_limit > 0) out["peak_fds"] = peak_fds.load();
  out["fd_limit"] = static_cast<long>(limit.rlim_cur);
  out["peak_rss_mb"] = usage.ru_maxrss / 1024.0;
  std::cout << out.dump() << std::endl;
  return tally.errors == 0 ? 0 : 1;
}
