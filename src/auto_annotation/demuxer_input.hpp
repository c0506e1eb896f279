// The demuxer of an auto-annotation task: libavformat reading the child's NUT stream through
// the task's reader of the pipe (a custom I/O context; the format is NUT, never probed).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace kestrova_protocol::detail {

class PipeReader;

// True when libavformat can demux the child's stream (its NUT demuxer is there). Only looks
// the demuxer up; opens nothing.
bool nut_demuxer_available();

// Throws std::runtime_error once `reader`'s reads were refused (PipeReader::refuse_reads): the
// stream is given up.
void throw_if_refused(const PipeReader& reader);

// One packet, valid until the next call of Demuxer::next.
struct Packet {
  std::string_view bytes;
  std::optional<std::int64_t> pts;  // none: the packet has no presentation timestamp
  int time_base_num = 0;
  int time_base_den = 1;
};

// Scoped: closing it (destruction) leaves the reader open.
class Demuxer {
 public:
  explicit Demuxer(PipeReader& reader);
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Opens the stream as NUT. False when the stream ended before its first byte (an empty
  // video: nothing to demux) or its reads were ended (PipeReader::end_reads); throws
  // std::runtime_error when it cannot be opened otherwise.
  bool open();
  // The next packet of any stream, in the order delivered; none at the end of the stream,
  // and none once the reads were ended. Throws std::runtime_error on an error of the stream
  // or of its reader, and once the reads were refused.
  std::optional<Packet> next();

 private:
  static int read_packet(void* opaque, std::uint8_t* buffer, int size);
  [[noreturn]] void fail(const char* what, int averror);

  PipeReader& reader_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::uint64_t bytes_read_ = 0;
  bool reader_closed_ = false;
  bool ended_ = false;  // a read met PipeReader::Status::ended
  std::exception_ptr read_error_;
};

}  // namespace kestrova_protocol::detail
