// What the rsync benchmarks do alike: whole text files written and read,
// and the argument and environment vectors of a program they start with
// posix_spawn.
#ifndef ORBA_BENCH_BENCH_FILES_H_
#define ORBA_BENCH_BENCH_FILES_H_

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orba_bench {

// Writes text as the whole of path and gives it mode; false when it cannot.
inline bool WriteTextFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

// The whole of path; "" when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// argv and envp for posix_spawn of args: the environment is PATH=/usr/bin:/bin
// and LC_ALL=C, with RSYNC_PASSWORD when password is not empty. The vectors
// point into the object: keep it until the program is started.
class SpawnVectors {
 public:
  SpawnVectors(const std::vector<std::string>& args, const std::string& password)
      : args_(args), env_text_{"PATH=/usr/bin:/bin", "LC_ALL=C"} {
    for (std::string& arg : args_) argv_.push_back(&arg[0]);
    argv_.push_back(nullptr);
    if (!password.empty()) env_text_.push_back("RSYNC_PASSWORD=" + password);
    for (std::string& item : env_text_) env_.push_back(&item[0]);
    env_.push_back(nullptr);
  }
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* env() const { return env_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> env_;
};

}  // namespace orba_bench

#endif  // ORBA_BENCH_BENCH_FILES_H_
