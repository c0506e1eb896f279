// The demuxer of a task's NUT stream: libavformat reading through the pipe's reader.
#include "auto_annotation/demuxer_input.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auto_annotation/child_process.hpp"

namespace kestrova_protocol::detail {

namespace {

constexpr int IO_BUFFER_SIZE = 64 * 1024;
// The first bytes of every NUT stream.
constexpr std::string_view NUT_ID("nut/multimedia container\0", 25);

std::string av_error_text(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return text;
}

constexpr const char* READER_CLOSED_TEXT = "The video stream's pipe was closed: the task was stopped.";

}  // namespace

bool nut_demuxer_available() { return av_find_input_format("nut") != nullptr; }

void throw_if_refused(const PipeReader& reader) {
  if (reader.reads_refused()) throw std::runtime_error(READER_CLOSED_TEXT);
}

Demuxer::Demuxer(PipeReader& reader) : reader_(reader) {}

Demuxer::~Demuxer() {
  av_packet_free(&packet_);
  if (format_) avformat_close_input(&format_);
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int Demuxer::read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<Demuxer*>(opaque);
  try {
    const auto r = self->reader_.read(buffer, static_cast<std::size_t>(size));
    switch (r.status) {
      case PipeReader::Status::data:
        self->bytes_read_ += r.size;
        return r.size > 0 ? static_cast<int>(r.size) : AVERROR(EAGAIN);
      case PipeReader::Status::eof:
        return AVERROR_EOF;
      case PipeReader::Status::ended:
        self->ended_ = true;
        return AVERROR_EOF;
      case PipeReader::Status::closed:
        self->reader_closed_ = true;
        return AVERROR(EBADF);
      case PipeReader::Status::timeout:
        break;
    }
    return AVERROR(EIO);
  } catch (...) {
    // Kept for the caller of libavformat: an error must not unwind through it.
    self->read_error_ = std::current_exception();
    return AVERROR(EIO);
  }
}

void Demuxer::fail(const char* what, int averror) {
  if (read_error_) std::rethrow_exception(read_error_);
  if (reader_closed_) throw std::runtime_error(READER_CLOSED_TEXT);
  throw std::runtime_error(std::string(what) + ": " + av_error_text(averror));
}

bool Demuxer::open() {
  packet_ = av_packet_alloc();
  if (!packet_) throw std::bad_alloc();
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
  if (!buffer) throw std::bad_alloc();
  io_ = avio_alloc_context(buffer, IO_BUFFER_SIZE, /*write_flag=*/0, this, &Demuxer::read_packet, nullptr, nullptr);
  if (!io_) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  // Only the format the child is told to write: a probe would let the child's output choose
  // the demuxer, and some open files or URLs of their own.
  const AVInputFormat* nut = av_find_input_format("nut");
  if (!nut) throw std::runtime_error("libavformat has no NUT demuxer.");
  // The stream must begin as NUT does, with its identification: the demuxer would look for
  // its header through the whole of any other stream, and would report an empty one. What is
  // read ahead stays in the buffer, which is then read again from its start.
  std::array<unsigned char, NUT_ID.size()> id{};
  int r = avio_read(io_, id.data(), static_cast<int>(id.size()));
  if (r == 0) {
    r = AVERROR_EOF;
  } else if (r > 0) {
    const bool is_nut = r == static_cast<int>(id.size()) && std::memcmp(id.data(), NUT_ID.data(), id.size()) == 0;
    r = is_nut ? static_cast<int>(avio_seek(io_, 0, SEEK_SET)) : AVERROR_INVALIDDATA;
  }
  if (r >= 0) {
    format_ = avformat_alloc_context();
    if (!format_) throw std::bad_alloc();
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure it frees the context.
    r = avformat_open_input(&format_, "", nut, nullptr);
    if (r < 0) format_ = nullptr;
  }
  if (r < 0) {
    if (ended_ || (!read_error_ && !reader_closed_ && bytes_read_ == 0)) return false;
    fail("Could not open the video stream", r);
  }
  return true;
}

std::optional<Packet> Demuxer::next() {
  av_packet_unref(packet_);
  // Given up by a stop without waiting, or ended by an orderly one: no further packet, not
  // even one that libavformat still holds whole; one read after the end may be cut short.
  throw_if_refused(reader_);
  if (ended_ || reader_.reads_ended()) return std::nullopt;
  const int r = av_read_frame(format_, packet_);
  throw_if_refused(reader_);
  if (ended_) return std::nullopt;
  if (r < 0) {
    if (r == AVERROR_EOF && !read_error_ && !reader_closed_) return std::nullopt;
    fail("Reading the video stream failed", r);
  }
  const AVStream* stream = format_->streams[packet_->stream_index];
  Packet packet;
  packet.bytes = std::string_view(reinterpret_cast<const char*>(packet_->data), static_cast<std::size_t>(packet_->size));
  if (packet_->pts != AV_NOPTS_VALUE) packet.pts = packet_->pts;
  packet.time_base_num = stream->time_base.num;
  packet.time_base_den = stream->time_base.den;
  return packet;
}

}  // namespace kestrova_protocol::detail
