/*
 * Sets up the auto-annotation fixtures by running ffmpeg as a child process and by reading /proc.
 * make_video and reference_frames start ffmpeg through run_program, which waits for the child and
 * gives back its exit code. reference_frames then reads the NUT file it made back through
 * libavformat as timed packets. VideoServer serves a directory on a loopback port chosen by the
 * system, from its own listening thread; its held route keeps each response open until release()
 * sets a flag shared under a mutex. child_processes and open_descriptors scan /proc, and
 * annotation_request fills a fixed request around a given URL.
 */
#include "video_fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Declared here so that posix_spawnp can pass this process's own environment to ffmpeg.
extern char** environ;

namespace kestrova::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, so the edited pattern
  // becomes the directory's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "kp-video-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The p variant looks up args[0] on PATH. A spawn failure and a death by signal both give -1, so
  // a caller cannot tell them apart.
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other error gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // For example, exit(1) gives 1, and a child killed by SIGKILL gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void make_video(const std::filesystem::path& path, int frames, int rate, const std::string& size) {
  // lavfi's testsrc generates the frames, so no input file is needed, and -y overwrites an
  // existing file. For example, frames=5 at rate=10 gives half a second of video.
  const int status = run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=" + size + ":rate=" + std::to_string(rate), "-frames:v",
                                  std::to_string(frames), "-c:v", "mpeg4", "-f", "matroska", path.string()});
  // Inside this void function ASSERT_EQ returns only from make_video. The caller keeps running
  // unless it checks for a fatal failure.
  ASSERT_EQ(status, 0) << "ffmpeg could not make " << path;
}

std::vector<ReferenceFrame> reference_frames(const std::filesystem::path& video, const std::filesystem::path& scratch) {
  // For example, "clip.mkv" gives "clip-reference.nut" in `scratch`.
  const std::filesystem::path nut = scratch / (video.stem().string() + "-reference.nut");
  // -copyts keeps the input's timestamps, and mjpeg turns each frame into one self-contained
  // packet. -write_index 0 leaves the NUT index out, which is why opening the file logs about a
  // missing index.
  const int status = run_program({"ffmpeg", "-loglevel", "error", "-y", "-i", video.string(), "-map", "v:0",
                                  "-copyts", "-codec", "mjpeg", "-f", "nut", "-write_index", "0", nut.string()});
  if (status != 0) throw std::runtime_error("ffmpeg could not make the reference stream");
  AVFormatContext* format = nullptr;
  // Opened as a file, the stream has no index to find: say nothing of it.
  av_log_set_level(AV_LOG_FATAL);
  if (avformat_open_input(&format, nut.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open the reference stream");
  std::vector<ReferenceFrame> frames;
  AVPacket* packet = av_packet_alloc();
  // Each packet that is read must be unreferenced before the next read reuses the same AVPacket.
  while (av_read_frame(format, packet) >= 0) {
    if (packet->size > 0) {
      const AVRational tb = format->streams[packet->stream_index]->time_base;
      // Exact for the small timestamps of the test videos.
      const long double ms = static_cast<long double>(packet->pts) * tb.num * 1000 / tb.den;
      // Adding 0.5 before truncation rounds non-negative times to the nearest millisecond, e.g.
      // 299.6 becomes 300.
      frames.push_back({static_cast<std::int64_t>(ms + 0.5L), std::string(reinterpret_cast<char*>(packet->data),
                                                                           static_cast<std::size_t>(packet->size))});
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return frames;
}

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

VideoServer::VideoServer(std::filesystem::path dir) : dir_(std::move(dir)), server_(std::make_unique<httplib::Server>()) {
  // The pattern needs two path segments, so it never competes with the single-segment route below.
  server_->Get(R"(/held/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The file is read once per request and shared by every call of the provider. A file that
    // cannot be opened yields an empty body.
    auto content = std::make_shared<std::string>(read_file(dir_ / std::string(req.matches[1])));
    // The provider is called again and again for one response, so its "already sent" state lives
    // on the heap and is shared by the copies of the lambda.
    auto sent = std::make_shared<bool>(false);
    // The first call writes the whole file. Later calls wait up to 100 ms for release, so each
    // call returns to httplib. Returning true without done() keeps the chunked response open.
    res.set_chunked_content_provider("video/x-matroska", [this, content, sent](std::size_t, httplib::DataSink& sink) {
      if (!*sent) {
        *sent = true;
        return sink.write(content->data(), content->size());
      }
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return released_; });
      if (released_) sink.done();
      return true;
    });
  });
  server_->Get(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::filesystem::path file = dir_ / std::string(req.matches[1]);
    // A missing file gets a bare 404 with no body.
    if (!std::filesystem::exists(file)) {
      res.status = 404;
      return;
    }
    res.set_content(read_file(file), "video/x-matroska");
  });
  // The port is bound before the listening thread starts, so url() is valid as soon as the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the video server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

VideoServer::~VideoServer() {
  // Releasing first ends the held streams, so their handler threads can finish. Only then are the
  // server stopped and the listening thread joined.
  release();
  server_->stop();
  thread_.join();
}

std::string VideoServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string VideoServer::held_url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/held/" + name;
}

void VideoServer::release() {
  {
    std::lock_guard lk(mu_);
    // The flag is never reset, so once released, every held stream, present or future, ends after
    // sending its file.
    released_ = true;
  }
  // Notifying after the lock is dropped wakes each waiting provider, which then sees released_
  // under the mutex.
  cv_.notify_all();
}

std::vector<ChildInfo> child_processes() {
  std::vector<ChildInfo> children;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process that exits between the listing and this read leaves stat unreadable and is
    // skipped.
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    const auto open = stat.find('(');
    // The last ')' bounds the name, since the name may itself contain ')'. For example, "42 (a) b)
    // S 7 …" gives name "a) b", state S and ppid 7.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) children.push_back({static_cast<pid_t>(std::stol(name)), state, stat.substr(open + 1, close - open - 1)});
  }
  return children;
}

std::vector<int> open_descriptors(pid_t pid) {
  const std::filesystem::path dir =
      pid == 0 ? std::filesystem::path("/proc/self/fd") : std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::vector<int> fds;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be opened (for example, a process that
  // has exited) gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) fds.push_back(std::stoi(entry.path().filename()));
  // Directory order is unspecified, so the numbers are sorted to give stable comparisons.
  std::sort(fds.begin(), fds.end());
  return fds;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  {
    // The scope closes the stream, flushing the script to disk before its permissions change and
    // before anything runs it.
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
  }
  // Replaces the mode with read, write and execute for the owner only.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

kestrova_grpc::AutoAnnotationRequest annotation_request(const std::string& task_id, const std::string& url,
                                                        const std::string& authorization) {
  kestrova_grpc::AutoAnnotationRequest request;
  // A single input, whose video is referenced by URL.
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(url);
  auto* task = request.mutable_task();
  task->set_id(task_id);
  task->set_user_id("task-user");
  task->set_app_id("task-app");
  task->mutable_input_source()->set_id("input-1");
  // A single worker, naming model version "mv-1".
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("mv-1");
  request.set_authorization_value(authorization);
  return request;
}

}  // namespace kestrova::testing
