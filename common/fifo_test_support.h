// Tests only: runs code that may block opening a FIFO, and frees it if it does.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace talvex {

// Runs `run` on its own thread. When it has not returned within `bound`, each FIFO in `fifos`
// is opened for writing and closed again, over and over, until `run` returns: a reader stuck
// in its open then reads an empty file and goes on, so a failing test ends instead of
// hanging. True when `run` returned within the bound on its own.
inline bool returns_unaided(const std::function<void()>& run, const std::vector<std::filesystem::path>& fifos,
                            std::chrono::seconds bound = std::chrono::seconds(10)) {
  std::future<void> done = std::async(std::launch::async, run);
  if (done.wait_for(bound) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  done.get();
  return false;
}

}  // namespace talvex
