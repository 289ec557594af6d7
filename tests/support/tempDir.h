// A fresh directory for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvo {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes the file (and any directories it needs) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;
  // The whole content of a file in it.
  std::string read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace orvo
