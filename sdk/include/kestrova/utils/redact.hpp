// The one text form in which messages are logged: secrets redacted.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace kestrova::utils {

inline constexpr const char* REDACTED_TEXT = "<redacted>";

// True for the field names that hold secrets: authorization_value, pat, token,
// session_token, api_key, password, secret, access_token.
bool is_secret_field_name(std::string_view name);

// Single-line protobuf text format in which every non-empty string or bytes field with a
// secret name, at any depth, reads "<redacted>". Unknown fields are left out.
std::string redacted_text(const google::protobuf::Message& message);

}  // namespace kestrova::utils
