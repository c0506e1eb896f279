// The video URL of an auto-annotation task: which URLs the task accepts, and the form in which
// one is logged.
#pragma once

#include <string>
#include <string_view>

namespace kestrova_protocol::detail {

// True for an http or https URL with a host. Anything else (a local path, file:, pipe:,
// concat: and every other protocol of ffmpeg) is refused.
bool is_accepted_video_url(std::string_view url);

// The URL without its user information, query and fragment (which may carry credentials or
// a signature).
std::string loggable_video_url(std::string_view url);

}  // namespace kestrova_protocol::detail
