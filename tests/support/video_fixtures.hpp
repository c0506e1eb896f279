// Fixtures of the auto-annotation tests: small videos made with ffmpeg in a temporary
// directory, served over loopback HTTP, the packets ffmpeg makes of them, the process's
// children, and access to a task's internals.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_grpc/service.pb.h"
#include "kestrova_protocol/auto_annotation_task.hpp"

namespace httplib {
class Server;
}

namespace kestrova_protocol::detail {

// Reaches a task's internals from tests.
struct AutoAnnotationTaskAccess {
  static utils::Batcher<kestrova_grpc::Annotation>& batcher(AutoAnnotationTask& t) { return t.batcher_; }
  static bool started(const AutoAnnotationTask& t) { return t.ffmpeg_ != nullptr; }
  static bool has_thread(const AutoAnnotationTask& t) { return t.thread_.joinable(); }
  static bool worker_running(const AutoAnnotationTask& t) { return t.worker_running(); }
  static ChildProcess* child(const AutoAnnotationTask& t) { return t.ffmpeg_.get(); }
  static void set_kill_after(AutoAnnotationTask& t, std::chrono::duration<double> d) { t.kill_after_ = d; }
};

}  // namespace kestrova_protocol::detail

namespace kestrova::testing {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program (found on PATH, no shell) and gives its exit status (-1 if a signal ended it).
int run_program(const std::vector<std::string>& argv);

// A test-pattern video of `frames` frames at `rate` per second, `size` pixels (e.g. "32x24"),
// in Matroska (which ffmpeg reads as a stream, without seeking). Fails the test on error.
void make_video(const std::filesystem::path& path, int frames, int rate = 10, const std::string& size = "32x24");

// The packets that the task's ffmpeg command line makes of `video` (a local file): their
// presentation times in milliseconds and their bytes, in order.
struct ReferenceFrame {
  std::int64_t time_ms;
  std::string bytes;
};
std::vector<ReferenceFrame> reference_frames(const std::filesystem::path& video, const std::filesystem::path& scratch);

// Serves the files of a directory on 127.0.0.1: "/<name>" whole, and "/held/<name>" as a
// stream that sends the file and then stays open (a video that goes on) until release() or
// the end of the server.
class VideoServer {
 public:
  explicit VideoServer(std::filesystem::path dir);
  ~VideoServer();
  VideoServer(const VideoServer&) = delete;
  VideoServer& operator=(const VideoServer&) = delete;

  std::string url(const std::string& name) const;
  std::string held_url(const std::string& name) const;
  void release();

 private:
  std::filesystem::path dir_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The children of this process (zombies included): pid, state letter and command name.
struct ChildInfo {
  pid_t pid;
  char state;
  std::string name;
};
std::vector<ChildInfo> child_processes();

// The descriptors that process `pid` holds open, by number. For this process (0) the list
// includes the descriptor with which it was read.
std::vector<int> open_descriptors(pid_t pid = 0);

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// An auto-annotation request for the video at `url`: task `task_id` of user "task-user" in app
// "task-app", input "input-1", worker model version "mv-1", authorization `authorization`.
kestrova_grpc::AutoAnnotationRequest annotation_request(const std::string& task_id, const std::string& url,
                                                        const std::string& authorization = "task-pat-secret");

}  // namespace kestrova::testing
