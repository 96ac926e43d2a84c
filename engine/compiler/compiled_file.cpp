#include "engine/compiler/compiled_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/base/tracing.hpp"
#include "engine/compiler/extract.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kLogTarget = "quorvel_compiler::compiler";

std::string system_error_text(int error) { return std::system_category().message(error); }

// The last component of `path`, skipping trailing separators and "." components; empty when
// there is none (the path is empty, "/", or ends in "..").
std::string_view file_name(std::string_view path) {
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      path.remove_suffix(1);
      continue;
    }
    if (last == "..") return {};
    return last;
  }
  return {};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, giving close's errno (0 on success): a failed close can mean lost data.
  int close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Gives 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Devices, pipes and sockets cannot be replaced by renaming (and must not be): write to them
// the way an in-place write would.
int write_in_place(const std::string& path, std::string_view data) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (const int error = write_all(fd.get(), data); error != 0) return error;
  return fd.close();
}

// Writes `data` to a temporary file beside `target` and renames it over `target`. Gives 0 or
// the errno of the step that failed; the temporary file never survives a failure.
int write_atomically(const std::string& path, std::string_view data) {
  // The system would take the path only up to a NUL byte, which names another file.
  if (path.find('\0') != std::string::npos) return EINVAL;
  std::string target = path;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    // An in-place write goes through a symbolic link; keep that, and keep the link.
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  // The answers open(2) would give, without creating a temporary file first.
  if (target.empty()) return ENOENT;
  if (target.back() == '/' || file_name(target).empty()) return EISDIR;
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) return EISDIR;
  if (exists && !S_ISREG(info.st_mode)) return write_in_place(target, data);

  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // A short stem keeps the temporary name within NAME_MAX whatever the target's length.
  const std::string stem = std::string(file_name(target)).substr(0, 64);
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd_value = -1;
  for (int attempt = 0; attempt < 100 && fd_value < 0; ++attempt) {
    temporary = directory + "." + stem + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1));
    fd_value = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_value < 0 && errno != EEXIST) return errno;
  }
  if (fd_value < 0) return EEXIST;
  FileDescriptor fd(fd_value);

  int error = 0;
  if (exists && S_ISREG(info.st_mode)) {
    // Truncating in place would keep the file's permissions; so does replacing it.
    if (::fchmod(fd.get(), info.st_mode & 07777) != 0) error = errno;
    if (error == 0 && ::fchown(fd.get(), info.st_uid, info.st_gid) != 0) {
      // Ignoring errors on purpose: only root can give a file away, and the new owner is fine.
    }
  }
  if (error == 0) error = write_all(fd.get(), data);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (const int close_error = fd.close(); error == 0) error = close_error;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

Result<std::string> compile(const std::string& spec_path, const std::optional<std::string>& output,
                            const ScriptLimits& limits) {
  auto text = read_whole_file(spec_path, true);
  if (!text) return std::unexpected(std::move(text.error()));
  auto ir = evaluate_workflow_script(*text, "@" + spec_path, "Compile error: ", limits);
  if (!ir) return std::unexpected(std::move(ir.error()));
  // A caller that has given up must not find a file written afterwards.
  if (limits.stop != nullptr && limits.stop->load()) {
    return fail("Compile error: script evaluation stopped");
  }

  // A readable script path names a file, so appending gives its last component plus ".bin".
  const std::string output_path = output ? *output : spec_path + ".bin";

  std::string json;
  try {
    json = workflow_ir_to_indented_json(*ir);
  } catch (const std::exception& e) {
    return fail(std::string("IR serialization error: ") + e.what());
  }
  if (const int error = write_atomically(output_path, json); error != 0) {
    return fail("Cannot write " + output_path + ": " + system_error_text(error));
  }
  trace::event(trace::Level::Info, kLogTarget, "Compiled to " + output_path);
  return output_path;
}

}  // namespace

bool is_compiled_workflow_path(std::string_view path) {
  const std::string_view name = file_name(path);
  if (name.ends_with(".quorvel.bin")) return true;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "bin";
}

Result<std::string> compile_workflow_file(const std::string& spec_path,
                                          const std::optional<std::string>& output, bool embed,
                                          const ScriptLimits& limits) {
  (void)embed;  // accepted for the Python signature; nothing depends on it
  try {
    return compile(spec_path, output, limits);
  } catch (const std::exception& e) {
    return fail(std::string("Compile error: ") + e.what());
  }
}

Result<WorkflowIr> load_workflow_file(const std::string& path, const ScriptLimits& limits,
                                      ScriptName name) {
  if (!is_compiled_workflow_path(path)) return parse_workflow_file(path, limits, name);
  try {
    auto bytes = read_whole_file(path, false);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto ir = workflow_ir_from_json(*bytes);
    if (!ir) return fail("Invalid bytecode (JSON IR) in " + path + ": " + ir.error().message);
    return ir;
  } catch (const std::exception& e) {
    return fail("Cannot read " + path + ": " + e.what());
  }
}

}  // namespace quorvel
