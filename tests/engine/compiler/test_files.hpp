#pragma once

// A scratch directory for one test, removed with everything in it afterwards.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ir/workflow_ir.hpp"

namespace quorvel::testing {

// Traversal order of the declaration tables is the interpreter's hash order: compare sorted.
inline WorkflowIr sorted(WorkflowIr ir) {
  std::sort(ir.tasks.begin(), ir.tasks.end(),
            [](const TaskIr& a, const TaskIr& b) { return a.id < b.id; });
  std::sort(ir.plugins.begin(), ir.plugins.end(),
            [](const PluginRef& a, const PluginRef& b) { return a.name < b.name; });
  return ir;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string path(std::string_view relative) const { return path_ + "/" + std::string(relative); }

  // Writes `content` to `relative`, creating parent directories; gives the full path.
  std::string write(std::string_view relative, std::string_view content) const {
    const std::string full = path(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

  // Names of the entries directly inside the directory, sorted.
  std::vector<std::string> entries(std::string_view relative = "") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path(relative))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace quorvel::testing
