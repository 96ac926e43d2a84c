#include "tests/support/tls_standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

namespace {

namespace fs = std::filesystem;

// Starts `argv` with its output silenced; returns the child's id.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's stdout and stderr go to /dev/null, and its stdin is still inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void run_to_end(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal counts as failure, the same as a nonzero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
}

}  // namespace

TlsStandIn::TlsStandIn() {
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the created folder's path.
  std::string pattern = (fs::temp_directory_path() / "quorvel-tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  cert_ = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  try {
    run_to_end({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert_});
  } catch (...) {
    // server_ is still -1 here, so stop() only removes the folder.
    stop();
    throw;
  }

  const std::string script = (fs::path(__FILE__).parent_path() / "standin.py").string();
  const std::string port_file = dir_ + "/port";
  server_ = spawn({"python3", script, "--port-file", port_file, "--tls-cert", cert_, "--tls-key",
                   key, "--name", "tls"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    // An empty or half-written file fails the read, so the loop retries every 20 ms.
    if (in >> port_ && port_ > 0) return;
    int status = 0;
    // A child that already exited is reaped here and forgotten, so stop() sends no signal to a
    // reused id.
    if (waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("the HTTPS stand-in did not start");
}

TlsStandIn::~TlsStandIn() { stop(); }

void TlsStandIn::stop() {
  if (server_ > 0) {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

std::string TlsStandIn::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace quorvel::testing
