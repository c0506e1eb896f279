// The video URL of an auto-annotation task: which URLs the task accepts, and the form in which
// one is logged.
#pragma once

#include <string>
#include <string_view>

namespace kestrova_protocol::detail {

// True for an http or https URL with a host and no byte at or below 0x20 or 0x7f (which
// would reach ffmpeg's request line). Anything else (a local path, file:, pipe:, concat: and
// every other protocol of ffmpeg) is refused.
bool is_accepted_video_url(std::string_view url);

// The URL without its user information, query and fragment (which may carry credentials or
// a signature). User information runs up to the last '@' before the first '?' or '#', even
// when it holds a '/'; an '@' after a '?' or '#' may end user information that holds one of
// them, so only the scheme is shown then.
std::string loggable_video_url(std::string_view url);

// The URL as ffmpeg is given it: its scheme in lower case (ffmpeg knows its protocols by
// lower-case names only), the rest as it is.
std::string with_lower_case_scheme(std::string_view url);

// `text` (a line of ffmpeg's) with `url` in its loggable form wherever it appears, and every
// other URL in it (a word holding "://", up to the next blank; right after a quote, up to the
// closing quote on its line, blanks included) as well. A URL that may have been cut shows its
// scheme only: one holding a control byte, one that begins as `url` does and parts from it
// inside its user information, and, when `ended` is false (the text is a line cut short, or
// the end of the child's output came before its newline), one that runs to the end of the
// text, which a URL after a quote without its closing one does.
std::string without_url_secrets(std::string_view text, std::string_view url, bool ended = true);

}  // namespace kestrova_protocol::detail
