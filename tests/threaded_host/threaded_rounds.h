// Rounds of split_image() then merge_files() from many threads at once,
// as a multi-threaded host program runs them: shared by the library's test
// and by a host program built against the installed package.
#ifndef PARSE_LOGO_BIN_TESTS_THREADED_ROUNDS_H
#define PARSE_LOGO_BIN_TESTS_THREADED_ROUNDS_H

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "parse_logo_bin.hpp"

namespace threaded_rounds {

inline std::string image_of(int thread) {
  std::string content(64 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(
        (i * 131 + static_cast<std::size_t>(thread) * 7) >> 3);
  return content;
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `threads` threads of `rounds` rounds each under `root`: the first
// eight in directories of their own, the others two to a directory, with
// images of their own there, so that they take turns on the directory's
// lock and temporary file. After each operation the thread calls `check`,
// if given: what it returns is what went wrong in that thread. Returns what
// went wrong, or "" when every image came back whole with nothing beside it.
inline std::string run(const std::filesystem::path& root, int threads,
                       int rounds,
                       const std::function<std::string()>& check = {}) {
  namespace fs = std::filesystem;
  std::vector<fs::path> images;
  for (int thread = 0; thread < threads; ++thread) {
    fs::path dir =
        root / ("dir" + std::to_string(thread < 8 ? thread : 8 + thread / 2));
    fs::create_directories(dir);
    images.push_back(dir / ("image" + std::to_string(thread) + ".bin"));
    std::ofstream(images.back(), std::ios::binary) << image_of(thread);
  }
  std::vector<std::string> failures(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int thread = 0; thread < threads; ++thread) {
    workers.emplace_back([&, thread] {
      const fs::path& image = images[static_cast<std::size_t>(thread)];
      fs::path header = fs::path(image).replace_extension(".header");
      try {
        std::string& failure = failures[static_cast<std::size_t>(thread)];
        for (int round = 0; round < rounds && failure.empty(); ++round) {
          parse_logo_bin::split_image(image, header);
          if (check) failure = check();
          parse_logo_bin::merge_files(header, image);
          if (check && failure.empty()) failure = check();
        }
      } catch (const parse_logo_bin::Error& error) {
        failures[static_cast<std::size_t>(thread)] = error.what();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::string report;
  for (int thread = 0; thread < threads; ++thread) {
    const std::string& failure = failures[static_cast<std::size_t>(thread)];
    if (!failure.empty())
      report += "thread " + std::to_string(thread) + ": " + failure + "\n";
    if (read_all(images[static_cast<std::size_t>(thread)]) != image_of(thread))
      report += "thread " + std::to_string(thread) + ": image not whole\n";
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory() &&
        entry.path().filename().string().rfind("image", 0) != 0)
      report += entry.path().string() + " is left\n";
  }
  return report;
}

}  // namespace threaded_rounds

#endif  // PARSE_LOGO_BIN_TESTS_THREADED_ROUNDS_H
